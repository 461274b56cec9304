// Open chunks and the replicated append; see chunk.h.
#include "store/client/chunkclient/chunk.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <utility>

#include "common/assertion.h"
#include "common/buffer/aligned.h"
#include "common/error.h"
#include "common/perf_clock.h"
#include "rpc/controller.h"
#include "store/client/chunkclient/chunkclientimpl.h"
#include "store/client/chunkclient/pgbackend.h"
#include "store/client/chunkclient/pool.h"
#include "tarn_log.h"

namespace quarn {
namespace tarn {
namespace store {
namespace cc {

namespace {
// The error codes are positive numbers, negated once here. Replies also carry negative results, so
// a status can be compared directly with a constant such as kDiskFull.
constexpr int kConnectFail = -error::kCcConnectFail;
constexpr int kWrongParameters = -error::kCcWrongParameters;
constexpr int kExceedChunkLength = -error::kCcExceedChunkLength;
constexpr int kChunkIsAppending = -error::kCcChunkIsAppending;
constexpr int kLastAppendError = -error::kCcLastAppendChunkError;
constexpr int kPoolDeleted = -error::kCmPoolIsAlreadyDeleted;
constexpr int kNotEnoughShard = -error::kCcNotEnoughChunkShard;
constexpr int kDiskFull = -error::kCsChunkDiskIsFull;
constexpr int kNeedSeal = -error::kCcChunkNeedSeal;
constexpr int kNewObjectMem = -error::kCcNewObjectMemError;
constexpr uint8_t kPolicyEC = 1;   // store::PROTECT_POLICY_EC
constexpr uint8_t kPolicyRep = 2;  // store::PROTECT_POLICY_REP
// The largest priority that fits in one byte.
constexpr uint32_t kMaxPriority = 255;
}  // namespace

// ---- stripe caches ----

CacheSlice::~CacheSlice() {
  // A slice without a buffer was not counted in the engine's totals, so it must not be subtracted
  // from them either.
  if (buffer_ == nullptr) return;
  common::AlignedFree(buffer_);
  if (ChunkClientImpl* engine = ChunkClientImpl::p_instance) {
    // Takes back exactly what Alloc added: one segment and its capacity.
    --engine->seg_num_;
    engine->seg_mem_ -= capacity_;
  }
}

bool CacheSlice::Alloc() {
  // Repeated calls are harmless: an existing buffer is kept and not counted a second time. This
  // lets every erasure-coded append ask for its caches.
  if (buffer_ != nullptr) return true;
  // A capacity of 0 still gets 64 bytes, so null can only mean that the allocation failed.
  buffer_ = static_cast<char*>(common::AlignedAlloc(64, capacity_ == 0 ? 64 : capacity_));
  if (buffer_ == nullptr) return false;
  if (ChunkClientImpl* engine = ChunkClientImpl::p_instance) {
    ++engine->seg_num_;
    engine->seg_mem_ += capacity_;
  }
  return true;
}

// Buffer, capacity and length move together. The destructor subtracts the capacity it finds beside
// the buffer, so exchanging the buffers alone would upset the engine's memory total when the
// capacities differ.
void CacheSlice::Swap(CacheSlice* other) {
  std::swap(buffer_, other->buffer_);
  std::swap(capacity_, other->capacity_);
  std::swap(length_, other->length_);
}

// Puts the chunk into the empty, idle state. It also clears `last_append_error_`, which a failed
// append sets and which blocks further appends.
void Chunk::Init(Pool* pool, uint64_t chunk_id, uint64_t max_chunk_length) {
  pool_ = pool;
  chunk_id_ = chunk_id;
  writed_length_ = 0;
  max_chunk_length_ = max_chunk_length;
  timer_id_ = 0;
  is_appending_ = false;
  last_append_error_ = false;
  clear_pending_ = false;
}

void Chunk::Run(uint64_t /*timer_id*/) {
  if (is_appending_) {
    // Freeing the chunk now would leave the append's replies without their chunk.
    timer_id_ = common::LocalTimer::GetInstance()->StartTimer(pool_->IdleTimeoutMs(), this);
    TARN_LOG(chunkclient_logger, info) << " chunk=" << chunk_id_ << " idle timer fired during an append, re-armed";
    return;
  }
  // Reset before ClearChunk: the timer has fired, and this object may not outlive the call that
  // recycles it.
  timer_id_ = 0;
  TARN_LOG(chunkclient_logger, info) << " chunk=" << chunk_id_ << " not append for 24 hours, will recycle it";
  pool_->ClearChunk(chunk_id_);
}

// Decides whether an append may start, without changing anything. The order of the tests fixes
// which error the caller sees: a wrong offset is reported as such even while another append is
// running.
int Chunk::CheckAppend(const AioAppendChunkContext* ctx) const {
  // kAppendAnywhere skips the comparison. Any other offset must equal the current length, so a
  // chunk gets neither holes nor overwrites.
  if (ctx->offset != kAppendAnywhere && ctx->offset != writed_length_) {
    TARN_LOG(chunkclient_logger, warning) << " chunk=" << chunk_id_ << " request offset mismatch, can not append"
                                          << " writed_length_=" << writed_length_ << " req offset=" << ctx->offset;
    return kWrongParameters;
  }
  const uint64_t size = ctx->data.size();
  // Filling the chunk to the last byte is allowed: with a maximum of 100 and 60 written, 40 more
  // bytes pass and 41 are refused.
  if (writed_length_ + size > max_chunk_length_) {
    TARN_LOG(chunkclient_logger, warning) << " chunk=" << chunk_id_ << " excceed max chunk length, can not append"
                                          << " writed_length_=" << writed_length_ << " will_append_length=" << size
                                          << " max_chunk_length=" << max_chunk_length_;
    return kExceedChunkLength;
  }
  if (is_appending_) {
    TARN_LOG(chunkclient_logger, warning) << " chunk=" << chunk_id_ << " is appending, can not append now";
    return kChunkIsAppending;
  }
  // After a failed append the copies or shards may differ in length, so nothing more is added
  // behind them.
  if (last_append_error_) {
    TARN_LOG(chunkclient_logger, warning) << " chunk=" << chunk_id_ << " last append error, can't append now";
    return kLastAppendError;
  }
  return 0;
}

// Finds the PG, protection level and backend for an append, shared by the replicated and the
// erasure-coded path. The outputs are meaningful only when it returns 0; on an error some of them
// may already have been written.
int Chunk::AppendBackend(uint8_t policy, uint32_t* pg_id, ProtectLevel* level, PGBackend** backend) {
  CDMAPInterface* map = ChunkClientImpl::p_instance->cdmap();
  *pg_id = map->GetPGIdByChunkId(chunk_id_);
  if (*pg_id == 0) {
    TARN_LOG(chunkclient_logger, warning) << "can not find pg, chunk_id=" << chunk_id_;
    return kPoolDeleted;
  }
  std::vector<ProtectLevel>* levels = nullptr;
  const uint32_t level_cnt = map->GetProtectInfoByPGId(*pg_id, &levels);
  // `policy` makes sure that a replicated chunk is not appended through an erasure-coded level, or
  // the reverse. The level used afterwards is the last one in the list.
  if (!Pool::IsServedLevel(chunk_id_, level_cnt, levels, policy)) return kNotEnoughShard;
  *level = (*levels)[level_cnt - 1];
  *backend = pool_->GetPGBackend(*pg_id, levels, level_cnt);
  return *backend == nullptr ? kNotEnoughShard : 0;
}

// Sends one copy of the data to each active shard and returns without waiting. A non-zero return
// means nothing was sent and the callback will not run; after a return of 0 the result, good or
// bad, comes through the callback.
int RepChunk::AioAppendChunk(AioAppendChunkContext* ctx) {
  const uint64_t start = common::PerfClock::FioNow();
  if (int r = CheckAppend(ctx)) return r;
  ChunkClientImpl* engine = ChunkClientImpl::p_instance;
  uint32_t pg_id = 0;
  ProtectLevel level;
  PGBackend* backend = nullptr;
  if (int r = AppendBackend(kPolicyRep, &pg_id, &level, &backend)) return r;
  const std::vector<ShardInfoS>& shards = backend->active_shards();
  // Every copy has to be reachable: a level with 3 data and 0 parity shards needs exactly 3 active
  // shards, and with 2 the append is refused before anything is sent.
  const size_t copies = static_cast<size_t>(level.data_shard_cnt) + level.parity_shard_cnt;
  if (shards.empty() || shards.size() != copies) {
    TARN_LOG(chunkclient_logger, warning) << " chunk=" << chunk_id_ << " pg_id=" << pg_id << " has "
                                          << shards.size() << " active shards for " << copies
                                          << " copies, can not append";
    return kNotEnoughShard;
  }
  const bool brpc = pool_->UseBrpc();

  // One request record serves all copies. It counts their answers and is deleted by
  // HandleReplicaAppendReply together with the last of them.
  auto* req = new ReplicaChunkIORequest;
  req->op_ = OP_APPEND;
  req->chunk_id = chunk_id_;
  req->offset = static_cast<uint32_t>(writed_length_);
  req->data_length = static_cast<uint32_t>(ctx->data.size());
  req->meta_length = static_cast<uint32_t>(ctx->meta.size());
  // The length the chunk will have if the append succeeds: 4096 bytes written plus 8192 new ones
  // gives offset 4096 and logical size 12288. `writed_length_` itself stays at 4096 until the
  // copies have answered.
  req->logical_chunk_size = static_cast<uint32_t>(writed_length_ + ctx->data.size());
  req->shard_index = kReplicaShardIndex;
  req->io_flag = ctx->io_flag;
  req->priority = ctx->service_type & 0xFF;
  // The number of answers to wait for. It must be set before the first send, because the reply
  // handler compares its counters with it.
  req->replica_cnt = static_cast<uint32_t>(shards.size());
  req->user_ctx = ctx;

  ChunkClientImpl* owner = pool_->engine();
  for (size_t i = 0; i < shards.size(); ++i) {
    LocalDiskAddress target;
    target.disk_id = shards[i].vdisk_id;
    target.shard_idx = shards[i].shard_idx;
    target.shard_ver = shards[i].shard_gen;
    int r = 0;
    if (brpc) {
      // Through the engine's gate: its teardown waits for the reply, and a reply that comes later
      // touches nothing but its own controller and response.
      std::shared_ptr<CallGate> gate = owner->call_gate();
      gate->Begin();
      // The callback holds its own reference to the gate, so the gate remains valid even if the
      // engine is torn down before the reply arrives. When Deliver refuses, the response and
      // controller have no other taker and are deleted in the callback.
      r = engine->cs_client()->SendReplicaAppendChunkRequestWithBrpc(
          req, ctx->data, ctx->meta, target,
          [gate](int result, ReplicaChunkIORequest* request, rpc::Controller* cntl,
                 ::store::ChunkIOResponse* response) {
            if (!gate->Deliver([&](ChunkClientImpl* e) { e->ReceiveAppendChunkResponse(result, request, cntl, response); })) {
              delete response;
              delete cntl;
            }
          });
      // Balances the Begin above for a send that did not start; otherwise the teardown would wait
      // for a reply that is not coming.
      if (r != 0) gate->Deliver([](ChunkClientImpl*) {});
    } else {
      r = engine->cs_client()->SendReplicaAppendChunkRequest(req, ctx->data, ctx->meta, target);
    }
    // A failed send counts as the answer of that copy. Without it the counters would stay below
    // replica_cnt and the append would not finish. The failure is queued, so `req` stays valid for
    // the rest of the loop.
    if (r != 0) owner->ReceiveReplicaAppendReply(kConnectFail, req);
    TARN_LOG(chunkclient_logger, debug) << " chunk_id=" << chunk_id_ << " idx=" << i << " ret=" << r;
  }
  is_appending_ = true;
  const uint64_t now = common::PerfClock::FioNow();
  // The values are unsigned, so a clock reading that is not later than the start counts as 0
  // instead of wrapping to a huge latency.
  owner->AddSendAppendIOReqLat(SecondWindow::NowSecond(), now > start ? now - start : 0);
  return 0;
}

// Collects the answers of all copies and finishes the append with the last one. For three copies
// answering 0, 0 and an error, the counters go 1+0, 2+0, 2+1; the third reaches replica_cnt and,
// with only two successes, the append fails.
void Chunk::HandleReplicaAppendReply(int status, ReplicaChunkIORequest* req) {
  if (status != 0) {
    ++req->failed_cnt;
    req->last_error = status;
  } else {
    ++req->success_cnt;
  }
  // An early error does not end the append: `req` is still used by the copies that have not
  // answered.
  if (req->success_cnt + req->failed_cnt < req->replica_cnt) return;

  AioAppendChunkContext* ctx = req->user_ctx;
  const bool success = req->success_cnt == req->replica_cnt;
  if (success) {
    // The length moves only when every copy holds the data, so a failed append leaves it where it
    // was.
    writed_length_ += req->data_length;
    ctx->ret = 0;
    ctx->chunk_len = static_cast<uint32_t>(writed_length_);
    TARN_LOG(chunkclient_logger, debug) << " chunk=" << chunk_id_ << " length=" << ctx->chunk_len;
  } else {
    // The last error received decides: a full disk is passed on as such, and anything else tells
    // the caller to seal the chunk.
    ctx->ret = req->last_error == kDiskFull ? kDiskFull : kNeedSeal;
    last_append_error_ = true;
  }
  // Cleared before the callback, which may start the next append and would otherwise be turned
  // away with kChunkIsAppending.
  is_appending_ = false;
  // Reads the times from `req`, so it has to precede the delete.
  pool_->engine()->AddMaxShardAppendReplyLat(ReplySecond(req->send_time_ns, req->rpc_latency_ns), req->rpc_latency_ns);
  delete req;
  CompleteAppend(ctx);
}

void Chunk::CompleteAppend(AioAppendChunkContext* ctx) {
  // The callback may give the chunk back (or start its next append): everything this object needs is
  // taken before it runs.
  Pool* pool = pool_;
  const uint64_t chunk_id = chunk_id_;
  // A clear requested for this chunk is carried out after the callback. The flag is copied and
  // reset first, because the member can no longer be relied on once the callback has run.
  const bool clear = clear_pending_;
  clear_pending_ = false;
  ctx->callback(ctx);
  if (clear) pool->ClearChunk(chunk_id);
}

// ---- erasure-coded append ----

bool ECChunk::AllocCache() {
  // Alloc stands on the left of each && so that it runs even after an earlier failure. A later
  // append then has to obtain only the buffers that are still missing.
  bool ok = data_cache_.Alloc();
  ok = meta_cache_.Alloc() && ok;
  ok = writing_data_cache_.Alloc() && ok;
  ok = writing_meta_cache_.Alloc() && ok;
  return ok;
}

// Checks everything an erasure-coded append needs from the map, the backend and the caller before
// a request is built. `*backend` is set only on success.
int ECChunk::PrepareAppend(const AioAppendChunkContext* ctx, PGBackend** backend) {
  uint32_t pg_id = 0;
  ProtectLevel level;
  PGBackend* found = nullptr;
  if (int r = AppendBackend(kPolicyEC, &pg_id, &level, &found)) return r;
  // Gives null when the PG's backend is of another kind; the test below treats that like a wrong
  // shard count. For a 4+2 level the backend must report 6 chunks.
  auto* ec = dynamic_cast<ECBackend*>(found);
  const uint32_t n = static_cast<uint32_t>(level.data_shard_cnt) + level.parity_shard_cnt;
  if (ec == nullptr || ec->GetChunkCnt() != n || ec->GetStripeWidth() == 0) {
    TARN_LOG(chunkclient_logger, warning) << " chunk=" << chunk_id_ << " pg_id=" << pg_id
                                          << " has no erasure-coded backend for " << n << " shards, can not append";
    return kNotEnoughShard;
  }
  const std::vector<ShardInfoS>& shards = ec->active_shards();
  bool in_order = shards.size() == n;
  // Position and shard index must agree, since shards are addressed by position later on. Six
  // shards in the order 0, 1, 3, 2, 4, 5 are refused although none is missing.
  for (uint32_t i = 0; in_order && i < n; ++i) in_order = shards[i].shard_idx == i;
  if (!in_order) {
    TARN_LOG(chunkclient_logger, warning) << " chunk=" << chunk_id_ << " pg_id=" << pg_id << " has "
                                          << shards.size() << " active shards for " << n << ", can not append";
    return kNotEnoughShard;
  }
  // Meta exists for whole stripe units only: an append with meta starts and ends on unit boundaries.
  const uint32_t u = ec->sinfo().stripe_unit;
  const uint64_t end = writed_length_ + ctx->data.size();
  // With a unit of 4096 and 4096 bytes written, 8192 bytes with meta end at 12288 and pass, while
  // 100 bytes end at 4196 and are refused. Data without meta may start and end anywhere.
  if (!ctx->meta.empty() && (writed_length_ % u != 0 || end % u != 0)) {
    TARN_LOG(chunkclient_logger, warning) << " chunk=" << chunk_id_ << " append with meta from " << writed_length_
                                          << " to " << end << " is not aligned to the stripe unit " << u;
    return kWrongParameters;
  }
  if (ctx->service_type > kMaxPriority) {
    TARN_LOG(chunkclient_logger, warning) << " chunk=" << chunk_id_ << " service_type=" << ctx->service_type
                                          << " above " << kMaxPriority;
    return kWrongParameters;
  }
  *backend = ec;
  return 0;
}

int ECChunk::AioAppendChunk(AioAppendChunkContext* ctx) {
  const uint64_t start = common::PerfClock::FioNow();
  // The outcome is kept back until CheckAppend has passed, so a bad offset or a busy chunk is
  // reported as that and not as a memory error.
  const bool cached = AllocCache();
  if (int r = CheckAppend(ctx)) return r;
  if (!cached) {
    TARN_LOG(chunkclient_logger, warning) << " chunk=" << chunk_id_ << " new object mem error, stripe caches";
    return kNewObjectMem;
  }
  PGBackend* backend = nullptr;
  if (int r = PrepareAppend(ctx, &backend)) return r;
  ChunkGroupIORequest* group = backend->GenerateChunkIORequest(ctx, this);
  if (group == nullptr) return kNewObjectMem;
  // Kept for the last reply, which needs the width to tell whether the append stayed within one
  // stripe.
  append_stripe_width_ = backend->GetStripeWidth();
  TARN_LOG(chunkclient_logger, debug) << "start AioAppendChunk, chunk_id = " << chunk_id_
                                      << ", aioctx->offset=" << ctx->offset << ", data length=" << ctx->data.size()
                                      << ", IsInBatchs=" << group->in_batches_
                                      << ", total request num=" << group->TotalCount();
  // Every answer, also of a send that fails at once, is queued: none is handled before this returns.
  SendShardRequests(group, 0, group->in_batches_ ? group->data_shards_num_ : group->TotalCount(), ctx);
  is_appending_ = true;
  const uint64_t now = common::PerfClock::FioNow();
  pool_->engine()->AddSendAppendIOReqLat(SecondWindow::NowSecond(), now > start ? now - start : 0);
  return 0;
}

// Sends the shards of the half-open range [from, to). With 4 data and 2 code shards in batches,
// the first call covers 0 to 3 and a second one, made from the reply handler, covers 4 and 5;
// without batches one call covers 0 to 5.
void Chunk::SendShardRequests(ChunkGroupIORequest* group, uint32_t from, uint32_t to, AioAppendChunkContext* ctx) {
  ChunkClientImpl* engine = ChunkClientImpl::p_instance;
  ChunkClientImpl* owner = pool_->engine();
  const bool brpc = pool_->UseBrpc();
  for (uint32_t i = from; i < to; ++i) {
    SingleChunkIORequest* request = group->GetSingleChunkIORequest(i);
    int r = 0;
    if (brpc) {
      std::shared_ptr<CallGate> gate = owner->call_gate();
      gate->Begin();
      r = engine->cs_client()->SendECAppendChunkRequestWithBrpc(
          request,
          [gate](int result, rpc::Controller* cntl, SingleChunkIORequest* record, ::store::ChunkIOResponse* response,
                 void* user) {
            if (!gate->Deliver([&](ChunkClientImpl* e) {
                  e->ReceiveAppendECChunkResponse(result, cntl, record, response, user);
                })) {
              delete response;
              delete cntl;
            }
          },
          ctx);
      // As in the replicated append, an immediate failure has to close the Begin itself.
      if (r != 0) gate->Deliver([](ChunkClientImpl*) {});
    } else {
      r = engine->cs_client()->SendECAppendChunkRequest(request, ctx);
    }
    // Queued as this shard's answer, so the group still reaches its full count.
    if (r != 0) owner->ReceiveECAppendReply(kConnectFail, request, ctx);
    TARN_LOG(chunkclient_logger, debug) << " chunk_id=" << chunk_id_ << " shard_idx=" << request->GetShardIndex()
                                        << " ret=" << r;
  }
}

// Counts the shard answers of an erasure-coded append and drives its next step: send the code
// shards, give up after a failed data batch, or complete the append. `arg` is the append context
// that was passed along with each send.
void Chunk::HandleAppendChunkResponse(int status, SingleChunkIORequest* req, void* arg) {
  ChunkGroupIORequest* group = req->group;
  auto* ctx = static_cast<AioAppendChunkContext*>(arg);
  // A reply outside a running append has no counters to update and no callback to run.
  if (group == nullptr || ctx == nullptr || !is_appending_) {
    TARN_LOG(chunkclient_logger, warning) << " chunk=" << chunk_id_ << " erasure-coded append reply r=" << status
                                          << " without an append in flight; dropped";
    return;
  }
  group->max_shard_latency_ = std::max(group->max_shard_latency_, req->rpc_latency_ns);
  if (status != 0) {
    TARN_LOG_LIMIT(chunkclient_logger, warning, 60, 1) << "append failed chunk_id=" << chunk_id_ << " r=" << status;
    ++group->fail_cnt_;
    // Later failures overwrite earlier ones, so the final result follows the last failing shard.
    group->ret_ = status;
  } else {
    ++group->success_cnt_;
  }
  TARN_LOG(chunkclient_logger, debug) << "ret=" << status << " chunk_id=" << chunk_id_
                                      << " handle response, finised=" << group->IsFinished();
  const uint32_t answered = group->success_cnt_ + group->fail_cnt_;
  // Computed before the branches below, which may delete the group this request belongs to.
  const int64_t reply_second = ReplySecond(req->send_time_ns, req->rpc_latency_ns);
  if (group->in_batches_ && answered == group->data_shards_num_) {
    TARN_ASSERT(group->IsFinished() == false);
    // From now on the group is judged by its total count. The flag must be cleared so that this
    // branch is entered once per append.
    group->in_batches_ = false;
    // For 4+2 in batches, four good answers send shards 4 and 5 and the count then runs on from 4
    // to 6. If one of the four failed, no code shard is sent. All requests sent so far have been
    // answered, so the group can be deleted here.
    if (group->fail_cnt_ == 0) {
      TARN_LOG(chunkclient_logger, debug) << "chunk_id=" << chunk_id_
                                          << " append data shards ok, send request to code shards, data shards num="
                                          << group->data_shards_num_ << " total shards num=" << group->TotalCount();
      SendShardRequests(group, group->data_shards_num_, group->TotalCount(), ctx);
      return;
    }
    TARN_LOG_LIMIT(chunkclient_logger, warning, 60, 1)
        << "chunk_id=" << chunk_id_ << " append data shards failed, stop send, failed cnt=" << group->fail_cnt_
        << " success cnt=" << group->success_cnt_ << " current logical chunk length=" << writed_length_;
    // The stripe tail prepared for this append is discarded. The data and meta caches still
    // describe the chunk at its old length, which has not changed.
    if (CacheSlice* writing = GetWritingDataCache()) writing->set_length(0);
    if (CacheSlice* writing = GetWritingMetaCache()) writing->set_length(0);
    pool_->engine()->AddMaxShardAppendReplyLat(static_cast<int64_t>(reply_second), group->max_shard_latency_);
    is_appending_ = false;
    last_append_error_ = true;
    ctx->ret = group->ret_ == kDiskFull ? kDiskFull : kNeedSeal;
    delete group;
    CompleteAppend(ctx);
    return;
  }
  // Failures wait as well: the group must outlive each request that is still on its way.
  if (answered < group->TotalCount()) return;

  int result = 0;
  if (group->IsSuccess()) {
    CacheSlice* data_cache = GetDataCache();
    const uint64_t old_length = writed_length_;
    // The chunk grows only after every shard has succeeded; `old_length` keeps the start of the
    // append for the stripe comparison.
    writed_length_ += ctx->data.size();
    if (data_cache != nullptr) {
      // The width the append was planned with: the backend need not be cached any more.
      const uint64_t width = append_stripe_width_;
      TARN_ASSERT(width > 0);
      CacheSlice* meta_cache = GetMetaCache();
      CacheSlice* writing = GetWritingDataCache();
      CacheSlice* writing_meta = GetWritingMetaCache();
      // Compares the stripe starts before and after the append. With a width of 16384, growing
      // from 4096 to 12288 stays in the stripe at 0, so the new bytes are added behind the cached
      // ones. Growing from 12288 to 20480 moves from stripe 0 to 16384, so the old tail is
      // obsolete and the writing caches take its place.
      if (writed_length_ - writed_length_ % width == old_length - old_length % width) {
        std::memcpy(data_cache->data() + data_cache->length(), writing->data(), writing->length());
        data_cache->set_length(data_cache->length() + writing->length());
        // Meta follows the data step by step, so that both caches describe the same part of the
        // stripe.
        std::memcpy(meta_cache->data() + meta_cache->length(), writing_meta->data(), writing_meta->length());
        meta_cache->set_length(meta_cache->length() + writing_meta->length());
      } else {
        // Exchanges the buffers without copying. The writing side now holds the old stripe, which
        // the reset further down discards.
        data_cache->Swap(writing);
        meta_cache->Swap(writing_meta);
      }
      TARN_LOG(chunkclient_logger, debug) << " chunkid=" << chunk_id_ << " writed_length_=" << writed_length_
                                          << " cache len = " << data_cache->length();
    }
  } else {
    TARN_LOG_LIMIT(chunkclient_logger, warning, 60, 1) << " chunk_id=" << chunk_id_ << " success_count="
                                                       << group->success_cnt_ << " fail_count=" << group->fail_cnt_;
    result = group->ret_ == kDiskFull ? kDiskFull : kNeedSeal;
    last_append_error_ = true;
  }
  // Runs after success and failure alike, so the next append starts with empty writing caches. A
  // chunk without stripe caches returns null here.
  if (CacheSlice* writing = GetWritingDataCache()) writing->set_length(0);
  if (CacheSlice* writing = GetWritingMetaCache()) writing->set_length(0);
  pool_->engine()->AddMaxShardAppendReplyLat(static_cast<int64_t>(reply_second), group->max_shard_latency_);
  delete group;
  // As in the replicated path, the chunk must be idle again before the callback runs.
  is_appending_ = false;
  ctx->ret = result;
  // After a failure this is the old length, since `writed_length_` was not advanced.
  ctx->chunk_len = static_cast<uint32_t>(writed_length_);
  TARN_LOG(chunkclient_logger, debug) << " chunk=" << chunk_id_ << " callback_complete, ret=" << result
                                      << " writed_length_=" << writed_length_;
  CompleteAppend(ctx);
}

}  // namespace cc
}  // namespace store
}  // namespace tarn
}  // namespace quarn
