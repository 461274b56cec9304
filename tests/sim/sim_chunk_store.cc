// An in-memory chunk store behind the stream file-system client's bridge; see sim_chunk_store.h.
#include "tests/sim/sim_chunk_store.h"

#include <algorithm>

#include "tests/sim/knobs.h"

namespace quarn {
namespace tarn {
namespace sim {

namespace {

// The chunk client's own codes (sent negative).
constexpr int32_t kPoolNotOpened = -error::kCcPoolIsNotOpened;
constexpr int32_t kNoSuchChunk = -error::kCsChunkIsNotExist;
constexpr int32_t kSealed = -error::kCsChunkIsAlreadySealed12132;
constexpr int32_t kWrongOffset = -error::kCsOffsetDoesNotMatchCurrentChunkLength;

}  // namespace

void SimChunkStore::AddPool(const store::cc::PoolInfo& pool) { pools_[pool.pool_id] = pool; }

common::Error SimChunkStore::SetKnob(const std::string& setting) {
  std::string name, value;
  SplitKnobSetting(setting, &name, &value);
  // Resets the script only. Pools, chunks and the recorded calls stay, and completions already
  // queued keep the failure code they drew.
  if (name == "clear") {
    fail_.clear();
    fail_next_.clear();
    refuse_.clear();
    // The largest value means reads are not cut short; landed_ at 0 means a failing append stores
    // nothing.
    short_read_ = UINT64_MAX;
    landed_ = 0;
    return common::Error();
  }
  if (name == "landed") {
    if (!ParseKnobUint(value, UINT32_MAX, &landed_)) return InvalidKnob("landed takes a byte count: " + value);
    return common::Error();
  }
  if (name == "short") {
    uint64_t n = 0;
    if (!ParseKnobUint(value, UINT32_MAX, &n)) return InvalidKnob("short takes a byte count: " + value);
    short_read_ = n;
    return common::Error();
  }
  std::string op, number;
  int32_t code = 0;
  // The value has the form <op>:<code>. The op is not checked here and must match a name passed to
  // Queue, such as ReadChunk, to have an effect.
  if ((name != "fail" && name != "refuse" && name != "failnext") || !SplitKnobPair(value, &op, &number) ||
      !ParseKnobInt32(number, &code)) {
    return InvalidKnob("unknown chunk-store setting '" + setting + "'");
  }
  if (name == "failnext") {
    // Codes for one op line up and are spent one per call.
    if (code != 0) fail_next_[op].push_back(code);
    return common::Error();
  }
  auto& table = name == "fail" ? fail_ : refuse_;
  if (code == 0) {
    table.erase(op);
  } else {
    table[op] = code;
  }
  return common::Error();
}

// A refusal is returned by the call itself, so nothing is queued and the callback never runs. A
// failure instead arrives later in ctx->ret.
int32_t SimChunkStore::Refusal(const std::string& op) const {
  const auto it = refuse_.find(op);
  return it == refuse_.end() ? 0 : it->second;
}

// One-time codes go before the standing one, and asking uses them up. With failnext codes -5 and
// -6 and a fail code of -7, successive calls get -5, -6, -7, -7.
int32_t SimChunkStore::Failure(const std::string& op) {
  if (auto next = fail_next_.find(op); next != fail_next_.end() && !next->second.empty()) {
    const int32_t code = next->second.front();
    next->second.pop_front();
    return code;
  }
  const auto it = fail_.find(op);
  return it == fail_.end() ? 0 : it->second;
}

template <typename Ctx>
int SimChunkStore::Queue(const std::string& op, Ctx* ctx, const std::function<int32_t(bool failing)>& work) {
  // Checked before Failure, so a refused call does not spend a failnext code.
  if (const int32_t refused = Refusal(op); refused != 0) return refused;
  // The code is drawn when the call is made, but the work runs in ProcessCompletion and sees the
  // chunks as they are then. The caller must keep ctx alive until its callback.
  const int32_t scripted = Failure(op);
  pending_.push_back([ctx, work, scripted] {
    // The work runs even when a failure is scripted: a failing SealChunk still seals and a failing
    // AllocChunk still makes its chunks, with the scripted code replacing the result.
    const int32_t r = work(scripted != 0);
    ctx->ret = scripted != 0 ? scripted : r;
    // Comes last, as the callback may release ctx.
    if (ctx->callback) ctx->callback(ctx);
  });
  return 0;
}

int SimChunkStore::ProcessCompletion(uint32_t max_count) {
  int done = 0;
  while (!pending_.empty() && static_cast<uint32_t>(done) < max_count) {
    // Taken off the queue before it runs, because its callback may queue further calls. Those run
    // in this same loop if max_count allows.
    auto completion = std::move(pending_.front());
    pending_.pop_front();
    completion();
    ++done;
  }
  return done;
}

int SimChunkStore::AioOpenPool(store::cc::AioOpenPoolContext* ctx) {
  return Queue("OpenPool", ctx, [this, ctx](bool /*failing*/) {
    const auto it = pools_.find(static_cast<uint32_t>(ctx->pool_id));
    if (it == pools_.end()) return kPoolNotOpened;
    ctx->pool_info = it->second;
    return 0;
  });
}

int SimChunkStore::AioAllocChunk(store::cc::AioAllocChunkContext* ctx) {
  return Queue("AllocChunk", ctx, [this, ctx](bool /*failing*/) {
    const uint32_t pool = static_cast<uint32_t>(ctx->pool_id);
    if (pools_.count(pool) == 0) return kPoolNotOpened;
    for (uint32_t i = 0; i < ctx->count; ++i) {
      // The pool's low 8 bits form the top byte and the counter starts at 1, so the first chunk of
      // pool 3 is 0x0300000000000001. Ids stay apart as long as pools differ in those 8 bits.
      const uint64_t id = (static_cast<uint64_t>(pool & 0xFF) << 56) | ++next_chunk_[pool];
      chunks_[id] = Chunk();
      ctx->chunk_ids.push_back(id);
    }
    return 0;
  });
}

int SimChunkStore::AioSealChunk(store::cc::AioSealChunkContext* ctx) {
  return Queue("SealChunk", ctx, [this, ctx](bool /*failing*/) {
    const auto it = chunks_.find(ctx->chunk_id);
    if (it == chunks_.end()) return kNoSuchChunk;
    // Sealing a sealed chunk succeeds again and reports the same length.
    it->second.sealed = true;
    ctx->length = static_cast<uint32_t>(it->second.data.size());
    return 0;
  });
}

int SimChunkStore::AioQueryChunk(store::cc::AioQueryChunkContext* ctx) {
  return Queue("QueryChunk", ctx, [this, ctx](bool /*failing*/) {
    const auto it = chunks_.find(ctx->chunk_id);
    if (it == chunks_.end()) return kNoSuchChunk;
    ctx->info.chunk_id = ctx->chunk_id;
    ctx->info.length = static_cast<uint32_t>(it->second.data.size());
    ctx->info.is_sealed = it->second.sealed;
    return 0;
  });
}

// Takes effect at once, past queue and knobs, and replaces a chunk of the same id. It does not
// advance next_chunk_, so choose an id that allocation will not reach.
void SimChunkStore::PutChunk(uint64_t chunk_id, std::string data, bool sealed) {
  chunks_[chunk_id] = Chunk{std::move(data), sealed};
}

int SimChunkStore::ClearAllocatedChunk(uint64_t chunk_id) {
  // Recorded even when refused. This call answers directly, so only the refuse knob applies to it.
  cleared_.push_back(chunk_id);
  return Refusal("ClearAllocatedChunk");
}

int SimChunkStore::AioReadChunk(store::cc::AioReadChunkContext* ctx) {
  // Recorded at submission, refused calls included. Reads and appends push to io_flags_ and ios_
  // together, so equal indexes describe the same call.
  io_flags_.push_back(ctx->io_flag);
  ios_.push_back(Io{"ReadChunk", ctx->chunk_id, ctx->offset, ctx->length});
  return Queue("ReadChunk", ctx, [this, ctx](bool /*failing*/) {
    const auto it = chunks_.find(ctx->chunk_id);
    if (it == chunks_.end()) return kNoSuchChunk;
    const std::string& data = it->second.data;
    // A read at or past the end succeeds without data.
    if (ctx->offset < data.size()) {
      // The smallest of three limits: for a 10-byte chunk, offset 6, length 8 and short=3, min(8,
      // 4, 3) gives 3 bytes, still with success.
      const uint64_t n = std::min<uint64_t>({ctx->length, data.size() - ctx->offset, short_read_});
      // A read whose bytes cannot be had fails as the chunk client's would.
      if (ctx->data.append(data.data() + ctx->offset, n) != 0) return -error::kCcNewObjectMemError;
    }
    return 0;
  });
}

int SimChunkStore::AioAppendChunk(store::cc::AioAppendChunkContext* ctx) {
  io_flags_.push_back(ctx->io_flag);
  ios_.push_back(Io{"AppendChunk", ctx->chunk_id, ctx->offset, ctx->data.size()});
  return Queue("AppendChunk", ctx, [this, ctx](bool failing) {
    const auto it = chunks_.find(ctx->chunk_id);
    if (it == chunks_.end()) return kNoSuchChunk;
    if (it->second.sealed) return kSealed;
    // Compared with the length at completion, not at submission. Of two appends queued at offset 0
    // of an empty chunk, the second gets kWrongOffset once the first has stored bytes.
    if (ctx->offset != store::cc::kAppendAnywhere && ctx->offset != it->second.data.size()) return kWrongOffset;
    std::string bytes;
    ctx->data.copy_to(&bytes);
    // A failing append may still leave its first bytes behind: with landed=30, an append of 100
    // bytes stores 30 and reports the scripted code. The min keeps resize from padding a shorter
    // append with zeros.
    if (failing) bytes.resize(std::min<uint64_t>(bytes.size(), landed_));
    it->second.data += bytes;
    ctx->chunk_len = static_cast<uint32_t>(it->second.data.size());
    return 0;
  });
}

}  // namespace sim
}  // namespace tarn
}  // namespace quarn
