// ChunkClientWrapper: the stream file-system client's one road to the chunk store. The file layer and its
// coroutines hold only this interface; the implementation over the chunk client (and its choice of RDMA
// or RPC transport) sits behind it, and tests put an in-memory chunk store there. Aio* operations start
// a request and return at once (non-zero: refused, no callback will come); the implementation completes
// the context later from ProcessCompletion on the same thread. Codes are the chunk client's (negative).
//
// CreateInstance makes the bridge the client's polling thread uses. Until the proxy over the chunk client
// is linked in, the process's bridge is the unavailable one (Init and every request answer 12614) unless
// a maker was installed (tests install the in-memory store). GlobalInit / GlobalFinit are the chunk
// client's process-wide set-up and teardown; GlobalInit fills the chunk client's options (file-system
// master list, RDMA switch) from the process's configuration, once per process.
//
// Thread safety: an instance belongs to the thread that drives ProcessCompletion. CreateInstance,
// SetInstanceMaker, GlobalInit and GlobalFinit may be called from any thread.
#pragma once

#include <cstdint>
#include <functional>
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

  static std::shared_ptr<ChunkClientWrapper> CreateInstance();
  // Replaces the maker of CreateInstance; an empty one restores the default.
  static void SetInstanceMaker(std::function<std::shared_ptr<ChunkClientWrapper>()> maker);
  static void GlobalInit(uint32_t n);
  static void GlobalFinit();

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

// The bridge of a process without a chunk client: nothing can be initialised or submitted.
class UnavailableChunkClientWrapper : public ChunkClientWrapper {
 public:
  int Init() override { return -error::kMdsOpIsNotSupportIlleagalParameter; }
  int ProcessCompletion(uint32_t /*max_count*/) override { return 0; }
  int AioOpenPool(store::cc::AioOpenPoolContext*) override { return Init(); }
  int AioAllocChunk(store::cc::AioAllocChunkContext*) override { return Init(); }
  int AioSealChunk(store::cc::AioSealChunkContext*) override { return Init(); }
  int AioQueryChunk(store::cc::AioQueryChunkContext*) override { return Init(); }
  int AioReadChunk(store::cc::AioReadChunkContext*) override { return Init(); }
  int AioAppendChunk(store::cc::AioAppendChunkContext*) override { return Init(); }
};

// The chunk client's read and append flag that marks background I/O.
inline constexpr uint64_t kIoBackground = 0x10;

}  // namespace client
}  // namespace streamfs
}  // namespace tarn
}  // namespace quarn
