// ChunkClientWrapper: the stream file-system client's one road to the chunk store. The file layer and its
// coroutines hold only this interface; the implementation over the chunk client (and its choice of RDMA
// or RPC transport) sits behind it, and tests put an in-memory chunk store there. Aio* operations start
// a request and return at once (non-zero: refused, no callback will come); the implementation completes
// the context later from ProcessCompletion on the same thread. Codes are the chunk client's (negative).
//
// Thread safety: an instance belongs to the thread that drives ProcessCompletion.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/error.h"
#include "store/client/chunkclient/libchunkclient.h"

namespace quarn {
namespace tarn {
namespace streamfs {
namespace client {

class ChunkClientWrapper {
 public:
  virtual ~ChunkClientWrapper() = default;

  virtual int Init() = 0;
  // One drive step: completes up to `max_count` finished requests (their callbacks run here).
  virtual int ProcessCompletion(uint32_t max_count) = 0;

  virtual int AioOpenPool(store::cc::AioOpenPoolContext* ctx) = 0;
  virtual int AioAllocChunk(store::cc::AioAllocChunkContext* ctx) = 0;
  virtual int AioSealChunk(store::cc::AioSealChunkContext* ctx) = 0;
  virtual int AioQueryChunk(store::cc::AioQueryChunkContext* ctx) = 0;
  virtual int AioReadChunk(store::cc::AioReadChunkContext* ctx) = 0;
  virtual int AioAppendChunk(store::cc::AioAppendChunkContext* ctx) = 0;
  // An implementation without it answers 12614 "op is not support, illeagal parameter".
  virtual int ClearAllocatedChunk(uint64_t /*chunk_id*/) {
    return -error::kMdsOpIsNotSupportIlleagalParameter;
  }
};

using cc_wrapper_ref_t = std::shared_ptr<ChunkClientWrapper>;

// The chunk client's read and append flag that marks background I/O.
inline constexpr uint64_t kIoBackground = 0x10;

}  // namespace client
}  // namespace streamfs
}  // namespace tarn
}  // namespace quarn
