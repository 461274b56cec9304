// IOSlice <-> IOBuf bridges.
#include "common/buffer/iobuf.h"

#include <string_view>

#include "common/assertion.h"

namespace quarn {
namespace tarn {
namespace common {
namespace buffer {

namespace {

// The free callback of a referencing block: destroys its keeper, which drops the keeper's reference to
// the IOBuf block.
void DeleteKeeper(void* arg) {
  if (arg == nullptr) return;
  rpc::IOBuf* keeper = static_cast<rpc::IOBuf*>(arg);
  keeper->clear();
  delete keeper;
}

}  // namespace

rpc::IOBuf CopyToIOBuf(const IOSlice& slice) {
  rpc::IOBuf buf;
  const size_t n = slice.backing_block_num();
  for (size_t i = 0; i < n; ++i) {
    const IOPiece area = slice.backing_block(i);
    buf.append(area.data, area.size);
  }
  return buf;
}

int CopyFromIOBuf(const rpc::IOBuf& buf, IOSlice* out) {
  // Gathered apart, so that a copy that runs out of blocks leaves nothing of itself in *out.
  IOSlice copy;
  const size_t n = buf.backing_block_num();
  for (size_t i = 0; i < n; ++i) {
    const std::string_view area = buf.backing_block(i);
    if (copy.append(area.data(), area.size()) != 0) return -1;
  }
  out->append(std::move(copy));
  return 0;
}

IOSlice RefFromIOBuf(const rpc::IOBuf& buf) {
  IOSlice slice;
  size_t position = 0;
  const size_t n = buf.backing_block_num();
  for (size_t i = 0; i < n; ++i) {
    const std::string_view block = buf.backing_block(i);
    if (block.empty()) continue;  // nothing to keep, and a keeper of it would hold no block
    rpc::IOBuf* pbuf = new rpc::IOBuf;
    buf.append_to(pbuf, block.size(), position);
    TARN_ASSERT(pbuf->backing_block_num() == 1);
    TARN_ASSERT(pbuf->backing_block(0).data() == block.data());
    TARN_ASSERT(pbuf->backing_block(0).size() == block.size());
    TARN_ASSERT(pbuf->fetch1() == block.data());
    slice.append_user_data(const_cast<char*>(block.data()), block.size(), &DeleteKeeper, pbuf);
    position += block.size();
  }
  return slice;
}

}  // namespace buffer
}  // namespace common
}  // namespace tarn
}  // namespace quarn
