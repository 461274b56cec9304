// SimChunkStore: an in-memory chunk store behind the stream file-system client's chunk-client bridge,
// completing requests from ProcessCompletion as the chunk client does. Pools are opened from a table;
// chunk ids carry their pool id in the top byte; appends land only at the expected offset (the chunk's
// length) of an unsealed chunk; seal, query and read work on the stored bytes. Scripted by settings:
//   fail=<op>:<code>      the next completions of <op> carry <code> (negative, as the chunk client's)
//   failnext=<op>:<code>  only the next completion of <op> carries <code> (several queue up in order)
//   landed=<n>            an append that fails so still stores its first <n> bytes (default 0)
//   refuse=<op>:<code>    submissions of <op> are refused with <code> (no completion comes)
//   short=<n>             reads return at most <n> bytes
//   clear                 everything off
// <op> is OpenPool, AllocChunk, SealChunk, QueryChunk, ReadChunk or AppendChunk; refuse= also takes
// ClearAllocatedChunk (its answer, as the chunk client's). Every request's flag word is recorded, and
// every read and append with its chunk, offset and length; so is every chunk released.
//
// Thread safety: none; the owner's thread submits and drives completions, as with the chunk client.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "common/error.h"
#include "streamfs/client/chunk_client_wrapper.h"

namespace quarn {
namespace tarn {
namespace sim {

class SimChunkStore : public streamfs::client::ChunkClientWrapper {
 public:
  struct Chunk {
    std::string data;
    bool sealed = false;
  };
  struct Io {
    std::string op;  // ReadChunk or AppendChunk
    uint64_t chunk_id = 0;
    uint64_t offset = 0;
    uint64_t length = 0;
  };

  void AddPool(const store::cc::PoolInfo& pool);
  common::Error SetKnob(const std::string& setting);
  const std::map<uint64_t, Chunk>& chunks() const { return chunks_; }
  // A chunk with its bytes, as if written before.
  void PutChunk(uint64_t chunk_id, std::string data, bool sealed);
  const std::vector<Io>& ios() const { return ios_; }
  const std::vector<uint64_t>& cleared() const { return cleared_; }
  // The io_flag of every read and append, in order.
  const std::vector<uint64_t>& io_flags() const { return io_flags_; }
  size_t pending() const { return pending_.size(); }

  int Init() override { return 0; }
  int ProcessCompletion(uint32_t max_count) override;
  int AioOpenPool(store::cc::AioOpenPoolContext* ctx) override;
  int AioAllocChunk(store::cc::AioAllocChunkContext* ctx) override;
  int AioSealChunk(store::cc::AioSealChunkContext* ctx) override;
  int AioQueryChunk(store::cc::AioQueryChunkContext* ctx) override;
  int AioReadChunk(store::cc::AioReadChunkContext* ctx) override;
  int AioAppendChunk(store::cc::AioAppendChunkContext* ctx) override;
  int ClearAllocatedChunk(uint64_t chunk_id) override;

 private:
  // The refusal code for `op` (0: accepted) and the scripted completion code (0: none).
  int32_t Refusal(const std::string& op) const;
  // Takes a one-shot failure first.
  int32_t Failure(const std::string& op);
  // `work` learns whether a scripted failure will override its code.
  template <typename Ctx>
  int Queue(const std::string& op, Ctx* ctx, const std::function<int32_t(bool failing)>& work);

  std::map<uint32_t, store::cc::PoolInfo> pools_;
  std::map<uint64_t, Chunk> chunks_;
  std::map<uint32_t, uint64_t> next_chunk_;
  std::map<std::string, int32_t> fail_;
  std::map<std::string, int32_t> refuse_;
  std::map<std::string, std::deque<int32_t>> fail_next_;
  uint64_t landed_ = 0;
  std::vector<Io> ios_;
  std::vector<uint64_t> cleared_;
  uint64_t short_read_ = UINT64_MAX;
  std::vector<uint64_t> io_flags_;
  std::deque<std::function<void()>> pending_;
};

}  // namespace sim
}  // namespace tarn
}  // namespace quarn
