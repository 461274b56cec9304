// Tests of the IOSlice <-> IOBuf bridges: copies are independent of their source, and a referencing slice
// keeps the IOBuf memory alive exactly as long as some slice needs it.
#include "common/buffer/iobuf.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/buffer/block_budget_testutil.h"

namespace quarn {
namespace tarn {
namespace common {
namespace buffer {
namespace {

// IOBuf blocks over caller memory whose release is observed.
struct ObservedBlocks {
  static int freed;
  static void Free(void*) { ++freed; }
  std::vector<std::string> parts{"first-", "second block-", "third"};

  rpc::IOBuf Make() {
    rpc::IOBuf buf;
    for (std::string& p : parts) EXPECT_EQ(buf.append_user_data(&p[0], p.size(), &Free), 0);
    return buf;
  }
};
int ObservedBlocks::freed = 0;

TEST(IOBufBridgeTest, EmptyBuffers) {
  EXPECT_TRUE(RefFromIOBuf(rpc::IOBuf()).empty());
  IOSlice none;
  EXPECT_EQ(CopyFromIOBuf(rpc::IOBuf(), &none), 0);
  EXPECT_TRUE(none.empty());
  EXPECT_TRUE(CopyToIOBuf(IOSlice()).empty());
}

TEST(IOBufBridgeTest, CopiesRoundTripAndStandAlone) {
  std::string text(100000, '\0');
  for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>(i * 7);
  IOSlice slice;
  ASSERT_EQ(slice.append(text), 0);
  rpc::IOBuf buf = CopyToIOBuf(slice);
  EXPECT_EQ(buf.to_string(), text);
  slice.clear();
  EXPECT_EQ(buf.to_string(), text);

  IOSlice back;
  ASSERT_EQ(CopyFromIOBuf(buf, &back), 0);
  buf.clear();
  EXPECT_EQ(back.to_string(), text);

  // Without the blocks for all of it, nothing is copied.
  {
    const testutil::ScopedBlockBudget budget(2);
    IOSlice kept;
    kept.append_user_data(const_cast<char*>("kept"), 4, nullptr, nullptr);
    EXPECT_EQ(CopyFromIOBuf(CopyToIOBuf(back), &kept), -1);
    EXPECT_EQ(kept.size(), 4u);
  }

  ObservedBlocks blocks;
  ObservedBlocks::freed = 0;
  IOSlice copied;
  ASSERT_EQ(CopyFromIOBuf(blocks.Make(), &copied), 0);
  EXPECT_EQ(ObservedBlocks::freed, 3);  // the copy does not hold the source's memory
  EXPECT_EQ(copied.to_string(), "first-second block-third");
}

TEST(IOBufBridgeTest, ReferenceKeepsMemoryUntilTheLastSliceGoes) {
  ObservedBlocks blocks;
  ObservedBlocks::freed = 0;
  IOSlice ref;
  {
    rpc::IOBuf source = blocks.Make();
    ref = RefFromIOBuf(source);
  }
  EXPECT_EQ(ObservedBlocks::freed, 0);
  ASSERT_EQ(ref.piece_count(), 3u);
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(ref.backing_block(i).data, blocks.parts[i].data());  // no copy
  EXPECT_EQ(ref.to_string(), "first-second block-third");

  IOSlice part;
  ref.append_to(&part, 8, 3);  // shares the first two blocks
  IOSlice copy(ref);
  ref.clear();
  EXPECT_EQ(ObservedBlocks::freed, 0);
  copy.clear();
  EXPECT_EQ(ObservedBlocks::freed, 1);  // only the third block is unreferenced now
  EXPECT_EQ(part.to_string(), "st-secon");
  part.clear();
  EXPECT_EQ(ObservedBlocks::freed, 3);
}

TEST(IOBufBridgeTest, ReferenceToPartOfABlock) {
  std::string text(5000, 'r');
  rpc::IOBuf source;
  source.append(text);
  source.pop_front(100);
  source.pop_back(100);
  IOSlice ref = RefFromIOBuf(source);
  EXPECT_EQ(ref.size(), 4800u);
  EXPECT_EQ(ref.fetch1(), source.fetch1());
  source.clear();
  EXPECT_EQ(ref.to_string(), std::string(4800, 'r'));
}

}  // namespace
}  // namespace buffer
}  // namespace common
}  // namespace tarn
}  // namespace quarn
