// Open chunks and the replicated append; see chunk.h.
#include "store/client/chunkclient/chunk.h"

#include <memory>

#include "common/assertion.h"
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
constexpr int kConnectFail = -error::kCcConnectFail;
constexpr int kWrongParameters = -error::kCcWrongParameters;
constexpr int kExceedChunkLength = -error::kCcExceedChunkLength;
constexpr int kChunkIsAppending = -error::kCcChunkIsAppending;
constexpr int kLastAppendError = -error::kCcLastAppendChunkError;
constexpr int kPoolDeleted = -error::kCmPoolIsAlreadyDeleted;
constexpr int kNotEnoughShard = -error::kCcNotEnoughChunkShard;
constexpr int kDiskFull = -error::kCsChunkDiskIsFull;
constexpr int kNeedSeal = -error::kCcChunkNeedSeal;
constexpr uint8_t kPolicyRep = 2;  // store::PROTECT_POLICY_REP
}  // namespace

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
  timer_id_ = 0;
  TARN_LOG(chunkclient_logger, info) << " chunk=" << chunk_id_ << " not append for 24 hours, will recycle it";
  pool_->ClearChunk(chunk_id_);
}

int Chunk::CheckAppend(const AioAppendChunkContext* ctx) const {
  if (ctx->offset != kAppendAnywhere && ctx->offset != writed_length_) {
    TARN_LOG(chunkclient_logger, warning) << " chunk=" << chunk_id_ << " request offset mismatch, can not append"
                                          << " writed_length_=" << writed_length_ << " req offset=" << ctx->offset;
    return kWrongParameters;
  }
  const uint64_t size = ctx->data.size();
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
  if (last_append_error_) {
    TARN_LOG(chunkclient_logger, warning) << " chunk=" << chunk_id_ << " last append error, can't append now";
    return kLastAppendError;
  }
  return 0;
}

int RepChunk::AioAppendChunk(AioAppendChunkContext* ctx) {
  const uint64_t start = common::PerfClock::FioNow();
  if (int r = CheckAppend(ctx)) return r;
  ChunkClientImpl* engine = ChunkClientImpl::p_instance;
  CDMAPInterface* map = engine->cdmap();
  const uint32_t pg_id = map->GetPGIdByChunkId(chunk_id_);
  if (pg_id == 0) {
    TARN_LOG(chunkclient_logger, warning) << "can not find pg, chunk_id=" << chunk_id_;
    return kPoolDeleted;
  }
  std::vector<ProtectLevel>* levels = nullptr;
  const uint32_t level_cnt = map->GetProtectInfoByPGId(pg_id, &levels);
  if (!Pool::IsServedLevel(chunk_id_, level_cnt, levels, kPolicyRep)) return kNotEnoughShard;
  const ProtectLevel level = (*levels)[level_cnt - 1];
  PGBackend* backend = pool_->GetPGBackend(pg_id, levels, level_cnt);
  if (backend == nullptr) return kNotEnoughShard;
  const std::vector<ShardInfoS>& shards = backend->active_shards();
  const size_t copies = static_cast<size_t>(level.data_shard_cnt) + level.parity_shard_cnt;
  if (shards.empty() || shards.size() != copies) {
    TARN_LOG(chunkclient_logger, warning) << " chunk=" << chunk_id_ << " pg_id=" << pg_id << " has "
                                          << shards.size() << " active shards for " << copies
                                          << " copies, can not append";
    return kNotEnoughShard;
  }
  const bool brpc = pool_->UseBrpc();

  auto* req = new ReplicaChunkIORequest;
  req->op_ = OP_APPEND;
  req->chunk_id = chunk_id_;
  req->offset = static_cast<uint32_t>(writed_length_);
  req->data_length = static_cast<uint32_t>(ctx->data.size());
  req->meta_length = static_cast<uint32_t>(ctx->meta.size());
  req->logical_chunk_size = static_cast<uint32_t>(writed_length_ + ctx->data.size());
  req->shard_index = kReplicaShardIndex;
  req->io_flag = ctx->io_flag;
  req->priority = ctx->service_type & 0xFF;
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
      r = engine->cs_client()->SendReplicaAppendChunkRequestWithBrpc(
          req, ctx->data, ctx->meta, target,
          [gate](int result, ReplicaChunkIORequest* request, rpc::Controller* cntl,
                 ::store::ChunkIOResponse* response) {
            if (!gate->Deliver([&](ChunkClientImpl* e) { e->ReceiveAppendChunkResponse(result, request, cntl, response); })) {
              delete response;
              delete cntl;
            }
          });
      if (r != 0) gate->Deliver([](ChunkClientImpl*) {});
    } else {
      r = engine->cs_client()->SendReplicaAppendChunkRequest(req, ctx->data, ctx->meta, target);
    }
    if (r != 0) owner->ReceiveReplicaAppendReply(kConnectFail, req);
    TARN_LOG(chunkclient_logger, debug) << " chunk_id=" << chunk_id_ << " idx=" << i << " ret=" << r;
  }
  is_appending_ = true;
  const uint64_t now = common::PerfClock::FioNow();
  owner->AddSendAppendIOReqLat(SecondWindow::NowSecond(), now > start ? now - start : 0);
  return 0;
}

void Chunk::HandleReplicaAppendReply(int status, ReplicaChunkIORequest* req) {
  if (status != 0) {
    ++req->failed_cnt;
    req->last_error = status;
  } else {
    ++req->success_cnt;
  }
  if (req->success_cnt + req->failed_cnt < req->replica_cnt) return;

  AioAppendChunkContext* ctx = req->user_ctx;
  const bool success = req->success_cnt == req->replica_cnt;
  if (success) {
    writed_length_ += req->data_length;
    ctx->ret = 0;
    ctx->chunk_len = static_cast<uint32_t>(writed_length_);
    TARN_LOG(chunkclient_logger, debug) << " chunk=" << chunk_id_ << " length=" << ctx->chunk_len;
  } else {
    ctx->ret = req->last_error == kDiskFull ? kDiskFull : kNeedSeal;
    last_append_error_ = true;
  }
  is_appending_ = false;
  pool_->engine()->AddMaxShardAppendReplyLat(SecondWindow::NowSecond(), req->rpc_latency_ns);
  delete req;
  // The callback may give the chunk back (or start its next append): everything this object needs is
  // taken before it runs.
  Pool* pool = pool_;
  const uint64_t chunk_id = chunk_id_;
  const bool clear = clear_pending_;
  clear_pending_ = false;
  ctx->callback(ctx);
  if (clear) pool->ClearChunk(chunk_id);
}

void Chunk::HandleAppendChunkResponse(int status, SingleChunkIORequest* req, void* /*arg*/) {
  TARN_LOG(chunkclient_logger, warning) << " chunk=" << chunk_id_ << " erasure-coded append reply r=" << status
                                        << " for a chunk that sent none; dropped";
  (void)req;
}

}  // namespace cc
}  // namespace store
}  // namespace tarn
}  // namespace quarn
