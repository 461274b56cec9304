// A pool's chunk operations; see pool.h.
#include "store/client/chunkclient/pool.h"

#include <algorithm>
#include <memory>
#include <new>
#include <string>
#include <utility>

#include "common/assertion.h"
#include "common/error.h"
#include "common/local_timer.h"
#include "common/perf_clock.h"
#include "store/client/chunkclient/chunkclientimpl.h"
#include "store/client/chunkclient/pgbackend.h"
#include "tarn_log.h"

namespace quarn {
namespace tarn {
namespace store {
namespace cc {

namespace {

// These codes are negated error:: values, because the methods below return 0 for success and a
// negative number for failure. A code compared with a reply's result therefore has to be one of
// these constants and not the bare enum value, which would never match.
constexpr int kIDontSupport = -error::kIDontSupport;
constexpr int kNotExist = -error::kCsChunkIsNotExist;
constexpr int kAlreadyDeleted = -error::kCsChunkIsAlreadyDeleted;
constexpr int kAlreadySealed = -error::kCsChunkIsAlreadySealed12132;
constexpr int kRecoveryTxnFail = -error::kCsChunkServerAcquireVerifyRecoveryTransactionFail;
constexpr int kPoolDeleted = -error::kCmPoolIsAlreadyDeleted;
constexpr int kNotEnoughShard = -error::kCcNotEnoughChunkShard;
constexpr int kNoChunkToAppend = -error::kCcNoChunkToBeAppended;
constexpr int kExceedChunkLength = -error::kCcExceedChunkLength;
constexpr int kWrongParameters = -error::kCcWrongParameters;
constexpr int kInflightIo = -error::kCcChunkHaveInflightingIo;
constexpr uint8_t kPolicyEC = 1;   // store::PROTECT_POLICY_EC
constexpr uint8_t kPolicyRep = 2;  // store::PROTECT_POLICY_REP
constexpr uint8_t kEcReedSolVan = 0;  // store::EC_REED_SOL_VAN
constexpr uint8_t kEcCauchy = 1;      // store::EC_CAUCHY
// AioReadChunk refuses a service_type above this value before it builds a plan or sends a request.
constexpr uint32_t kMaxPriority = 255;
// The budget WaitDone hands to ProcessCompletion in one step. It bounds one drive step, not the
// whole wait.
constexpr uint32_t kSyncPollBudget = 10;
// Empty drive steps a synchronous call makes before it sleeps, and its longest sleep between steps.
constexpr uint32_t kSyncSpinSteps = 64;
constexpr uint64_t kSyncMaxSleepNs = 10 * 1000 * 1000;

uint64_t NowNs() { return common::PerfClock::FioNow(); }

// Goes through the static p_instance, while the pool's methods otherwise use their own engine_.
// p_instance must therefore be set before a pool method that looks at the map runs, and the same
// holds for CsClient().
CDMAPInterface* Map() { return ChunkClientImpl::p_instance->cdmap(); }

// What a plain read holds so far; its meta counts 64 data bytes a byte for a meta-only read.
uint64_t ReadLength(const AioReadChunkContext* ctx) {
  // A meta-only read returns no data bytes to count, so its meta is scaled up to the data it
  // describes, which lets both kinds of read be compared with ctx->length. With 64 data bytes to a
  // meta byte, 64 bytes of meta count as 4096 bytes read.
  return (ctx->io_flag & kIoFlagMetaOnly) != 0 ? ctx->meta.size() << kFooterOrder : ctx->data.size();
}
ChunkServerClient* CsClient() { return ChunkClientImpl::p_instance->cs_client(); }

// A completion of a chunk-server call that reaches the engine (through `receive`, one of its hops) only
// while it lives: the call counts in flight on the engine's gate, which its teardown waits for.
template <typename Receive>
auto Gated(ChunkClientImpl* engine, Receive receive) {
  // The lambda holds its own shared_ptr to the gate, so the gate outlives the engine if a reply
  // comes late. Begin runs while the arguments of the send are still being built, so the call is
  // counted before a reply can arrive. One Begin needs exactly one Deliver: the completion makes
  // it, or Ungate does when the send is refused.
  std::shared_ptr<CallGate> gate = engine->call_gate();
  gate->Begin();
  return [gate, receive](auto... args) { gate->Deliver([&](ChunkClientImpl* e) { (e->*receive)(args...); }); };
}

// A send that returned non-zero: its completion never runs, so its count ends here.
void Ungate(ChunkClientImpl* engine) {
  // Deliver with an empty hop ends the count without telling the engine anything. The callers
  // below report the failed send themselves by calling the engine's Receive method right after
  // this.
  engine->call_gate()->Deliver([](ChunkClientImpl*) {});
}

// The synchronous forms: a context whose user_data points at itself until its callback clears it.
template <typename Ctx>
std::unique_ptr<Ctx> SyncContext() {
  // The context lives on the heap of the calling thread's unique_ptr and the callback frees
  // nothing, so the caller may still read ret and the results after WaitDone. If the asynchronous
  // form returns non-zero, the callback will not run: the caller must return at once and must not
  // wait, or it would loop forever.
  auto ctx = std::make_unique<Ctx>();
  ctx->user_data = ctx.get();
  ctx->callback = [](Ctx* c) { c->user_data = nullptr; };
  return ctx;
}

// A synchronous call drives the engine until its callback ran. After a few empty steps it sleeps until a
// reply is queued (the engine's next timer or ask at the latest): spinning there took a core from the
// threads that bring the replies, which on a busy machine cost more than the wake-up.
template <typename Ctx>
void WaitDone(ChunkClientImpl* engine, Ctx* ctx) {
  // There is no time limit here: the loop ends only when the context's callback clears user_data,
  // so an accepted call has to complete its context on every path. The idle count goes back to 0
  // whenever a step did some work. Empty steps 1 to 64 spin, and from the 65th on each empty step
  // sleeps for up to 10 ms.
  uint32_t idle = 0;
  while (ctx->user_data != nullptr) {
    if (engine->ProcessCompletion(kSyncPollBudget) != 0) {
      idle = 0;
    } else if (++idle > kSyncSpinSteps) {
      engine->WaitForJob(kSyncMaxSleepNs);
    }
  }
}

}  // namespace

// ---- state ----

Pool::Pool(uint64_t pool_id, ChunkClientImpl* engine) : pool_id_(pool_id), engine_(engine) {
  std::random_device device("default");
  // Seeds the engine that HandleAllocChunkResponse uses to shuffle newly allocated ids, so that
  // pools do not share one fixed order.
  random_engine_.seed(device());
  TARN_LOG(chunkclient_logger, debug) << "init pool: " << pool_id_;
}

// Ends the pool in a fixed order: waiting seals are completed first, then the cached chunks are
// returned to the engine, then the backends are deleted. Callbacks run from in here, so a caller
// must expect its seal to complete while the pool is being destroyed. The engine must still exist,
// since GiveBack uses its caches and counters.
Pool::~Pool() {
  common::LocalTimer* timer = common::LocalTimer::GetInstance();
  // A seal waiting for its retry would never complete: it completes with the last shard's error.
  std::set<RetrySealContext*> retries;
  // The set is swapped out before the walk because CancelTimer leads to RetrySealContext::Cancel,
  // which calls ForgetSealRetry on this pool. Walking seal_retries_ itself would let that call
  // change the set under the loop's iterator.
  retries.swap(seal_retries_);
  for (RetrySealContext* retry : retries) {
    // The group and the context are read out before the timer is cancelled, because cancelling
    // frees the retry that points to them. Neither belongs to the retry: the group is deleted at
    // the end of this round and the context goes back to its owner through the callback.
    ChunkGroupSealRequest* group = retry->group_req_;
    AioSealChunkContext* ctx = retry->seal_ctx_;
    timer->CancelTimer(retry->timer_id_);  // frees the retry
    ctx->ret = group->ret_;
    TARN_LOG(chunkclient_logger, warning) << "pool_id=" << pool_id_ << " closing, seal of chunk_id="
                                          << group->chunk_id_ << " ends with ret=" << group->ret_;
    ctx->callback(ctx);
    delete group;
  }
  for (auto& entry : chunks_) {
    Chunk* chunk = entry.second;
    // A timer id of 0 means that no timer is set. The timer holds a pointer to the chunk, so it
    // must be cancelled before GiveBack destroys the chunk. The map entry can stay until clear()
    // because nothing follows its pointer in between.
    if (chunk->timer_id() != 0) timer->CancelTimer(chunk->timer_id());
    GiveBack(chunk);
  }
  chunks_.clear();
  for (auto& entry : pg_backends_) delete entry.second;
  pg_backends_.clear();
}

int Pool::SetPoolInfo(const ::store::PoolInfo& info) {
  // Replaces the stored description as a whole. Backends built earlier are not touched by this;
  // their shard lists change through UpdatePGShards.
  pool_info_.CopyFrom(info);
  return 0;
}

void Pool::UpdatePGShards() {
  // Refreshes the shard lists of the backends cached so far. A placement group without a cached
  // backend needs nothing here, since GetPGBackend loads the shards when it creates one.
  for (auto& entry : pg_backends_) {
    TARN_LOG(chunkclient_logger, debug) << "pool UpdatePGShards, pool_id=" << pool_id_ << ", pg_id=" << entry.first;
    entry.second->UpdateActiveShardInfo(entry.first);
  }
}

bool Pool::UseBrpc() const {
  // Any one of three switches is enough: the engine's flag, the engine's own options if it has
  // them, or the process-wide options. SendRead asks again for each request, so the transport is
  // not fixed when a read is planned.
  const ChunkClientOptions* options = engine_->options();
  return engine_->use_brpc() || (options != nullptr && options->use_brpc) ||
         ChunkClientOptions::GetInstance()->use_brpc;
}

uint64_t Pool::IdleTimeoutMs() const {
  // The idle time after which a cached chunk's timer fires. Without options it is 86400000 ms,
  // which is 24 hours and matches the hint in AioAppendChunk's log.
  const ChunkClientOptions* options = engine_->options();
  return options != nullptr ? options->chunk_not_append_timeout_ms : 86400000;
}

uint64_t Pool::SealRetryIntervalMs() const {
  // How long HandleSealChunkResponse waits before it repeats a seal on the same shard after a
  // failed recovery transaction, 5 seconds if the engine has no options. The move to the next
  // shard uses a different, fixed delay.
  const ChunkClientOptions* options = engine_->options();
  return options != nullptr ? options->seal_txn_timeout_ms : 5000;
}

bool Pool::IsServedLevel(uint64_t chunk_id, uint32_t level_cnt, const std::vector<ProtectLevel>* levels,
                         uint8_t policy, bool single) {
  // Judges the last of the level_cnt levels. The vector must hold at least level_cnt entries, so
  // index level_cnt - 1 is valid for a caller that got true. A policy of 0 accepts both EC and
  // REP. With single set, a chunk with two or more levels is refused; query and seal pass false
  // because they need the shard addresses but no backend.
  if (level_cnt == 0 || levels == nullptr || levels->size() < level_cnt) {
    TARN_LOG(chunkclient_logger, warning) << "chunk_id=" << chunk_id << " has no protect level in the map";
    return false;
  }
  if (single && level_cnt != 1) {
    TARN_LOG(chunkclient_logger, warning) << "chunk_id=" << chunk_id << " has " << level_cnt
                                          << " protect levels, only one is served";
    return false;
  }
  const uint8_t actual = (*levels)[level_cnt - 1].protect_policy;
  if (actual != kPolicyEC && actual != kPolicyRep) {
    TARN_LOG(chunkclient_logger, warning) << "chunk_id=" << chunk_id << " has protect policy "
                                          << static_cast<uint32_t>(actual) << ", neither EC nor REP";
    return false;
  }
  if (policy != 0 && actual != policy) {
    TARN_LOG(chunkclient_logger, warning) << "chunk_id=" << chunk_id << " has protect policy "
                                          << static_cast<uint32_t>(actual) << ", not served here";
    return false;
  }
  return true;
}

// ---- chunk cache ----

Chunk* Pool::GetChunk(uint64_t chunk_id) const {
  // Looks only in the cache. A null result says that this client has not cached the chunk, not
  // that the chunk does not exist: delete, query and seal go on without it, while append refuses.
  auto it = chunks_.find(chunk_id);
  return it == chunks_.end() ? nullptr : it->second;
}

// Caches an open chunk for each id it can serve and carries on past the ones it cannot, so a
// non-zero result may still leave other ids of the list cached. An id that is cached already keeps
// its chunk and its state and is not an error.
int Pool::AddChunk(std::vector<uint64_t>* ids) {
  CDMAPInterface* map = Map();
  int ret = 0;
  for (uint64_t id : *ids) {
    // The top byte of a chunk id is its pool id. For example 0x0300000000000007 >> 56 is 3, so
    // pool 3 accepts this id and other pools refuse it.
    if ((id >> 56) != pool_id_) {
      TARN_LOG(chunkclient_logger, warning) << "chunk_id=" << id << " not cached: it belongs to pool_id="
                                            << (id >> 56) << ", not " << pool_id_;
      ret = kNotEnoughShard;
      continue;
    }
    std::vector<ProtectLevel>* levels = nullptr;
    const uint32_t level_cnt = map->GetProtectInfoByChunkId(id, &levels);
    if (!IsServedLevel(id, level_cnt, levels, 0)) {
      TARN_LOG(chunkclient_logger, warning) << "chunk_id=" << id << " not cached: its placement group is not served";
      ret = kNotEnoughShard;
      continue;
    }
    if (chunks_.count(id) != 0) {
      TARN_LOG(chunkclient_logger, warning) << "chunk_id=" << id << " is cached already, kept";
      continue;
    }
    // The first level decides the kind of the open chunk.
    const ProtectLevel& first = (*levels)[0];
    Chunk* chunk = nullptr;
    if (first.protect_policy == kPolicyRep) {
      // Take may hand out a used block or null, and in the second case fresh storage of the same
      // size is allocated. Because the object is built in place in such a block, it must be
      // released through GiveBack and not with a plain delete.
      void* block = engine_->rep_chunk_cache_.Take();
      if (block == nullptr) block = ::operator new(sizeof(RepChunk));
      chunk = new (block) RepChunk;
      ++engine_->rep_num_;
    } else {
      // The cache size is one stripe unit for each data and parity shard. With 4 data shards, 2
      // parity shards and a 4096-byte unit it is 6 * 4096 = 24576 bytes. The product is formed in
      // 64 bits and then capped at UINT32_MAX, so a large unit cannot wrap round to a small
      // buffer.
      const uint64_t cache_size =
          (static_cast<uint64_t>(first.data_shard_cnt) + first.parity_shard_cnt) * first.stripe_unit_size;
      void* block = engine_->ec_chunk_cache_.Take();
      if (block == nullptr) block = ::operator new(sizeof(ECChunk));
      chunk = new (block) ECChunk(static_cast<uint32_t>(std::min<uint64_t>(cache_size, UINT32_MAX)));
      ++engine_->ec_num_;
    }
    chunk->Init(this, id, map->GetChunkSizeByPoolId(pool8()));
    chunks_[id] = chunk;
    // The timer is started after the chunk is in the map and initialised, and its id is kept in
    // the chunk so that a later append can restart it and DropChunk can cancel it.
    chunk->set_timer_id(common::LocalTimer::GetInstance()->StartTimer(IdleTimeoutMs(), chunk));
  }
  return ret;
}

void Pool::GiveBack(Chunk* chunk) {
  // This cast and the pool_type() call both need a living object, so they come before the
  // destructor. The cast yields the address of the complete object, which is the address placement
  // new was given, even if Chunk is not at its start.
  void* block = dynamic_cast<void*>(chunk);  // the object's own storage, as Take handed it out
  const bool ec = chunk->pool_type() == ECChunk::kPoolType;
  chunk->~Chunk();
  --(ec ? engine_->ec_num_ : engine_->rep_num_);
  // The counter and the cache must belong to the same kind as the block, since RepChunk and
  // ECChunk blocks differ in type and the caches are kept apart. If Give returns false, the cache
  // did not take the block and its storage is released here with the counterpart of the operator
  // new in AddChunk.
  if (!(ec ? engine_->ec_chunk_cache_ : engine_->rep_chunk_cache_).Give(block)) ::operator delete(block);
}

void Pool::ClearChunk(uint64_t chunk_id) {
  // Used after a delete or a seal has completed. An unknown id is ignored, so clearing twice does
  // no harm. A chunk with an append under way is only marked, and the pointer in the map stays
  // valid until that append ends.
  auto it = chunks_.find(chunk_id);
  if (it == chunks_.end()) return;
  Chunk* chunk = it->second;
  if (chunk->is_appending()) {
    // Its append's replies still need the chunk; the append's completion clears it.
    TARN_LOG(chunkclient_logger, debug) << " chunk=" << chunk_id << " appending, cleared when the append completes";
    chunk->set_clear_pending();
    return;
  }
  DropChunk(it, " clear chunk=");
}

int Pool::ClearAllocatedChunk(uint64_t chunk_id) {
  // Differs from ClearChunk in how it treats a busy chunk: it returns kInflightIo and leaves no
  // mark, so the caller has to try again. An id that is not cached counts as success.
  auto it = chunks_.find(chunk_id);
  if (it == chunks_.end()) return 0;
  if (it->second->is_appending()) {
    TARN_LOG(chunkclient_logger, warning) << "chunk is appending, chunk id =" << chunk_id;
    return kInflightIo;
  }
  DropChunk(it, "clear chunk=");
  return 0;
}

void Pool::DropChunk(std::map<uint64_t, Chunk*>::iterator it, const char* record) {
  Chunk* chunk = it->second;
  // The order matters: the timer is cancelled while the chunk still exists, the key is logged
  // while the iterator is still valid, and the storage is given back last, once the map no longer
  // points to it. Callers must have checked that no append is under way.
  if (chunk->timer_id() != 0) {
    common::LocalTimer::GetInstance()->CancelTimer(chunk->timer_id());
    chunk->set_timer_id(0);
  }
  TARN_LOG(chunkclient_logger, debug) << record << it->first;
  chunks_.erase(it);
  GiveBack(chunk);
}

// ---- backends ----

PGBackend* Pool::GetPGBackend(uint32_t pg_id) const {
  auto it = pg_backends_.find(pg_id);
  return it == pg_backends_.end() ? nullptr : it->second;
}

PGBackend* Pool::GetPGBackend(uint32_t pg_id, std::vector<ProtectLevel>* levels, uint32_t protect_level_cnt) {
  // Returns the cached backend of the placement group or builds one from its single protect level.
  // The pool owns the result and deletes it in its destructor, so callers must not. Null means
  // that the group cannot be served, and ReadBackend turns it into kNotEnoughShard.
  if (protect_level_cnt != 1 || levels == nullptr || levels->empty()) return nullptr;
  if (PGBackend* cached = GetPGBackend(pg_id)) return cached;
  const ProtectLevel& level = (*levels)[protect_level_cnt - 1];
  PGBackend* backend = nullptr;
  if (level.protect_policy == kPolicyRep) {
    backend = new RepBackend(this, level.stripe_unit_size);
  } else {
    // Only the "isa" codes exist here; other code types get no backend and their chunks are refused.
    std::string technique;
    // An ec_type that matches neither line leaves technique empty. The factory is then not called,
    // r is set to -22, and the method logs and returns null.
    if (level.ec_type == kEcReedSolVan) technique = "reed_sol_van";
    if (level.ec_type == kEcCauchy) technique = "cauchy";
    common::ErasureCodeInterfaceRef ec_impl;
    const int r = technique.empty() ? -22
                                    : common::ErasureCodePluginRegistry::instance().factory(
                                          "isa", technique, level.data_shard_cnt, level.parity_shard_cnt, &ec_impl);
    // A zero stripe unit is refused together with a missing code, because an EC backend lays its
    // data out in units of that size. Nothing is cached on this path, so a later call tries again
    // with the levels it is given.
    if (r != 0 || ec_impl == nullptr || level.stripe_unit_size == 0) {
      TARN_LOG(chunkclient_logger, warning) << "pg_id=" << pg_id << " ec_type " << static_cast<uint32_t>(level.ec_type)
                                            << " k=" << static_cast<uint32_t>(level.data_shard_cnt)
                                            << " m=" << static_cast<uint32_t>(level.parity_shard_cnt)
                                            << " stripe_unit=" << level.stripe_unit_size
                                            << " has no erasure code, r=" << r;
      return nullptr;
    }
    ec_impl->init();
    backend = new ECBackend(this, std::move(ec_impl), level.data_shard_cnt, level.stripe_unit_size);
  }
  // The shard list is loaded before the backend is cached and returned, since the read paths
  // compare active_shards().size() with min_size straight away.
  backend->UpdateActiveShardInfo(pg_id);
  pg_backends_[pg_id] = backend;
  return backend;
}

// Returns the number of data bytes in one stripe, or a negative code if the map has no level for
// the group. A cached backend answers directly; otherwise the width is worked out from the map and
// no backend is created just for the question.
int Pool::GetStripeWidth(uint32_t pg_id) {
  if (PGBackend* backend = GetPGBackend(pg_id)) return static_cast<int>(backend->GetStripeWidth());
  std::vector<ProtectLevel>* levels = nullptr;
  const uint32_t level_cnt = Map()->GetProtectInfoByPGId(pg_id, &levels);
  if (level_cnt == 0 || levels == nullptr || levels->size() < level_cnt) {
    TARN_LOG(chunkclient_logger, warning) << "pg_id=" << pg_id << " has no protect level in the map";
    return kNotEnoughShard;
  }
  const ProtectLevel& level = (*levels)[level_cnt - 1];
  uint64_t width = 0;
  if (level.protect_policy == kPolicyEC) {
    // Parity does not count towards the width. With 4 data shards of 4096 bytes it is 16384,
    // whatever the number of parity shards, while a replicated group below has one unit.
    width = static_cast<uint64_t>(level.data_shard_cnt) * level.stripe_unit_size;
  } else if (level.protect_policy == kPolicyRep) {
    width = level.stripe_unit_size;
  }
  // The result type is int and negative values mean errors, so a width that does not fit is capped
  // at INT32_MAX and does not turn negative.
  return static_cast<int>(std::min<uint64_t>(width, INT32_MAX));
}

// ---- allocation ----

int Pool::AllocChunk(uint32_t count, std::vector<uint64_t>* ids) {
  ::store::ChunkAllocResponse reply;
  // The map version is sent along with the request, in both the synchronous and the asynchronous
  // form.
  const uint64_t version = Map()->GetCDMapVer(pool8());
  int ret = engine_->cm_client()->AllocChunk(version, static_cast<uint32_t>(pool_id_), count, &reply);
  if (ret != 0) TARN_LOG(chunkclient_logger, warning) << "AllocChunk error, ret = " << ret << " pool_id= " << pool_id_;
  // The ids in the reply are taken over even if the call reported an error, so the caller may get
  // ids together with a non-zero result. They are added behind what the vector already held, in
  // the order of the reply.
  std::vector<uint64_t> allocated(reply.chunk_id().begin(), reply.chunk_id().end());
  // Kept: an id AddChunk could not cache fails the allocation (-12301): no append of ours could reach it.
  if (AddChunk(&allocated) != 0) ret = kNotEnoughShard;
  ids->insert(ids->end(), allocated.begin(), allocated.end());
  TARN_LOG(chunkclient_logger, debug) << "Finish AllocChunk, ret = " << ret;
  return ret;
}

int Pool::AioAllocChunk(AioAllocChunkContext* ctx) {
  // The reply has one owner at a time. It belongs to this method until the call is accepted, then
  // to the completion, which passes it on to HandleAllocChunkResponse. It is deleted here if the
  // call is refused and in the completion if the gate no longer delivers.
  auto* reply = new ::store::ChunkAllocResponse;
  const uint64_t version = Map()->GetCDMapVer(pool8());
  // The engine's gate keeps a late reply away from an engine that is gone; a teardown that stops
  // waiting for the master fails the allocation with -12308 (the reply stays with the completion).
  std::shared_ptr<CallGate> gate = engine_->call_gate();
  // The ticket names this one call, and the function given to Begin is its substitute answer. A
  // ticket is settled once: after the substitute has run, Deliver with the same ticket returns
  // false, so the context is not completed twice and the late reply is only deleted.
  const uint64_t ticket = gate->Begin([ctx](ChunkClientImpl* e) {
    e->ReceiveAllocChunkResponse(-error::kCcConnectFail, nullptr, ctx);
  });
  const int r = engine_->cm_client()->AioAllocChunk(
      version, static_cast<uint32_t>(pool_id_), ctx->count, reply,
      [gate, ticket](int result, ::store::ChunkAllocResponse* response, void* user) {
        if (!gate->Deliver(ticket, [&](ChunkClientImpl* e) { e->ReceiveAllocChunkResponse(result, response, user); })) {
          delete response;
        }
      },
      ctx);
  // A refused call settles its ticket with an empty hop, so that the teardown neither waits for it
  // nor runs the substitute answer. The caller learns of the failure from the return value, and
  // its context is not completed.
  if (r != 0) {
    gate->Deliver(ticket, [](ChunkClientImpl*) {});
    TARN_LOG(chunkclient_logger, warning) << " AioAllocChunk error, ret = " << r;
    delete reply;
    return r;
  }
  TARN_LOG(chunkclient_logger, debug) << "Finish AioAllocChunk, ret = " << 0;
  return 0;
}

int Pool::HandleAllocChunkResponse(int status, ::store::ChunkAllocResponse* response, void* context) {
  // Takes ownership of the reply, which is null when the teardown gave up on the call; the
  // allocation then ends with no ids. This method fills ctx->chunk_ids and returns the final
  // status, but it does not run the context's callback, so that is left to its caller.
  std::unique_ptr<::store::ChunkAllocResponse> owned(response);
  auto* ctx = static_cast<AioAllocChunkContext*>(context);
  if (status != 0) TARN_LOG(chunkclient_logger, warning) << "HandleAllocChunkResponse error, ret = " << status;
  std::vector<uint64_t> ids;
  if (response != nullptr) ids.assign(response->chunk_id().begin(), response->chunk_id().end());
  // Shuffled before they are cached and handed over, so clients that use their ids from the front
  // do not follow the order of the master's reply. The synchronous AllocChunk keeps that order.
  std::shuffle(ids.begin(), ids.end(), random_engine_);
  for (uint64_t id : ids) TARN_LOG(chunkclient_logger, debug) << "alloc chunk_id=" << id;
  // Kept: an id AddChunk could not cache fails the allocation (-12301): no append of ours could reach it.
  if (AddChunk(&ids) != 0) status = kNotEnoughShard;
  ctx->chunk_ids = std::move(ids);
  TARN_LOG(chunkclient_logger, debug) << "Finish HandleAllocChunkResponse, ret = " << status;
  return status;
}

// ---- append and attributes ----

int Pool::AioAppendChunk(AioAppendChunkContext* ctx) {
  TARN_LOG(chunkclient_logger, debug) << "start AioAppendChunk, chunk_id = " << ctx->chunk_id;
  Chunk* chunk = GetChunk(ctx->chunk_id);
  if (chunk == nullptr) {
    TARN_LOG(chunkclient_logger, warning) << " chunk=" << ctx->chunk_id << ", chunk info not cached, can not append"
                                          << ", Reason maybe: chunk is 24h not append, chunk is sealed, chunk is deleted";
    return kNoChunkToAppend;
  }
  common::LocalTimer* timer = common::LocalTimer::GetInstance();
  // An append, even one that is refused below for empty data, restarts the idle time. The old
  // timer has to be cancelled first, since the chunk stores one timer id and a second running
  // timer could no longer be cancelled.
  if (chunk->timer_id() != 0) timer->CancelTimer(chunk->timer_id());
  chunk->set_timer_id(timer->StartTimer(IdleTimeoutMs(), chunk));
  if (ctx->data.empty()) return kWrongParameters;
  return chunk->AioAppendChunk(ctx);
}

int Pool::AppendChunk(uint64_t chunk_id, const common::IOSlice& data, const common::IOSlice& meta,
                      uint32_t* length) {
  // A synchronous append does not name the offset it expects: it passes kAppendAnywhere. If the
  // append was accepted, length receives ctx->chunk_len even when the result is an error, so the
  // return value must be looked at first.
  auto ctx = SyncContext<AioAppendChunkContext>();
  ctx->chunk_id = chunk_id;
  ctx->data = data;
  ctx->meta = meta;
  ctx->offset = kAppendAnywhere;
  if (int r = AioAppendChunk(ctx.get())) return r;
  WaitDone(engine_, ctx.get());
  if (length != nullptr) *length = ctx->chunk_len;
  return ctx->ret;
}

// Refused rather than 0: the attributes would go nowhere while success is reported, and an accepted
// asynchronous call would never complete its context.
int Pool::AioSetChunkAttr(AioSetChunkAttrContext* /*ctx*/) { return kIDontSupport; }

int Pool::SetChunkAttr(uint64_t /*chunk_id*/, const std::map<std::string, std::string>& /*attrs*/) {
  return kIDontSupport;
}

// ---- delete and query ----

std::vector<ShardInfoS> Pool::ShardsOf(uint64_t chunk_id, int32_t* error) {
  std::vector<ShardInfoS>* shards = nullptr;
  *error = 0;
  // Returns a copy, so callers can build their requests without holding on to the map's own
  // vector. The count is capped by the vector's real size. An empty result with error 0 means that
  // the map knows the chunk but lists no shards, and callers report that as kNotEnoughShard.
  const uint32_t n = Map()->GetAddrsByChunkId(chunk_id, &shards, error);
  if (*error != 0 || shards == nullptr) return {};
  return std::vector<ShardInfoS>(shards->begin(), shards->begin() + std::min<size_t>(n, shards->size()));
}

// Sends the delete to all shards at once and returns 0 as soon as the requests are built, even if
// each send failed. Those failures are counted like replies, and the outcome comes through
// ctx->ret. Non-zero is returned only before the group exists, and then the callback does not run.
int Pool::AioDeleteChunk(AioDeleteChunkContext* ctx) {
  const uint64_t chunk_id = ctx->chunk_id;
  Chunk* chunk = GetChunk(chunk_id);
  if (chunk != nullptr && chunk->is_appending()) {
    TARN_LOG(chunkclient_logger, warning) << "chunk is appending, chunk id=" << chunk_id;
    return kInflightIo;
  }
  int32_t error = 0;
  const std::vector<ShardInfoS> shards = ShardsOf(chunk_id, &error);
  if (error != 0) {
    TARN_LOG(chunkclient_logger, warning) << "chunk is not find pg, chunk id =" << chunk_id;
    // The map reports its error as a positive number here, so it is negated to fit the other
    // results.
    return -error;
  }
  if (shards.empty()) {
    TARN_LOG(chunkclient_logger, warning) << "not enough shard, chunk_id=" << chunk_id;
    return kNotEnoughShard;
  }
  auto* group = new ChunkGroupDeleteRequest(chunk_id);
  for (uint32_t i = 0; i < shards.size(); ++i) {
    auto* record = new SingleChunkDeleteRequest;
    record->chunk_id = chunk_id;
    CsClient()->GetControlLocalDiskAddr(shards[i], &record->address);
    record->record_index = i;
    group->AddSingleChunkDeleteRequest(record);
  }
  ChunkClientImpl* owner = engine_;
  // Copied: a fed-back failure is handled on a later job, never inside this loop.
  const std::vector<SingleChunkDeleteRequest*> records = group->sck_delete_req_list_;
  for (SingleChunkDeleteRequest* record : records) {
    const int r = CsClient()->AioDeleteChunk(record, Gated(owner, &ChunkClientImpl::ReceiveDeleteChunkResponse), ctx);
    if (r != 0) {
      Ungate(owner);
      TARN_LOG(chunkclient_logger, warning) << " AioDeleteChunk error, ret =" << r << " chunk_id=" << chunk_id
                                            << " index=" << record->record_index;
      // A send that failed still has to count as this shard's answer. Without it, success_cnt_ +
      // fail_cnt_ would never reach total_cnt_, and the context would never complete.
      owner->ReceiveDeleteChunkResponse(r, record, ctx);
    }
  }
  return 0;
}

void Pool::HandleDeleteChunkResponse(int result, SingleChunkDeleteRequest* request, void* context) {
  auto* ctx = static_cast<AioDeleteChunkContext*>(context);
  ChunkGroupDeleteRequest* group = request->group;
  // A shard that is deleted already counts as a success, so repeating a delete that had reached
  // some of the shards can end with 0.
  if (result == 0 || result == kAlreadyDeleted) {
    TARN_LOG(chunkclient_logger, debug) << "delete chunk shard sucessful, ret=" << result
                                        << ", chunk_id=" << request->chunk_id << ", request idx=" << request->record_index;
    ++group->success_cnt_;
  } else {
    ++group->fail_cnt_;
    TARN_LOG(chunkclient_logger, warning) << "delete chunk shard failed, ret=" << result
                                          << ", chunk_id=" << request->chunk_id
                                          << ", request idx=" << request->record_index;
    group->ret_ = result;
  }
  // The reply that makes the counts meet completes the delete. With three shards answering 0,
  // already deleted and an error, the counts are 2 and 1: the third reply completes it, and
  // ctx->ret is that error. If several shards fail, the last error to arrive is reported.
  if (group->success_cnt_ + group->fail_cnt_ < group->total_cnt_) return;
  ctx->ret = group->success_cnt_ == group->total_cnt_ ? 0 : group->ret_;
  delete group;
  // The id is copied because the callback may free the context. The cached chunk is cleared after
  // the callback, and also when some shards failed.
  const uint64_t chunk_id = ctx->chunk_id;
  ctx->callback(ctx);
  ClearChunk(chunk_id);
}

int Pool::DeleteChunk(uint64_t chunk_id) {
  auto ctx = SyncContext<AioDeleteChunkContext>();
  ctx->chunk_id = chunk_id;
  if (int r = AioDeleteChunk(ctx.get())) return r;
  WaitDone(engine_, ctx.get());
  return ctx->ret;
}

int Pool::AioQueryChunk(AioQueryChunkContext* ctx) {
  const uint64_t chunk_id = ctx->chunk_id;
  // Asks the shards one after another until one gives a definite answer. A chunk with several
  // protect levels is accepted, as a query needs addresses and no backend. A request is prepared
  // for each shard up front, but only the first is sent here.
  std::vector<ProtectLevel>* levels = nullptr;
  const uint32_t level_cnt = Map()->GetProtectInfoByChunkId(chunk_id, &levels);
  if (!IsServedLevel(chunk_id, level_cnt, levels, 0, false)) return kNotEnoughShard;
  int32_t error = 0;
  const std::vector<ShardInfoS> shards = ShardsOf(chunk_id, &error);
  if (error != 0) {
    TARN_LOG(chunkclient_logger, warning) << " chunk is not find pg, chunk id =" << chunk_id;
    return -error;
  }
  if (shards.empty()) {
    TARN_LOG(chunkclient_logger, warning) << " AioQueryChunk error, ret = " << kNotEnoughShard;
    return kNotEnoughShard;
  }
  auto* group = new ChunkGroupQueryRequest(chunk_id);
  for (const ShardInfoS& shard : shards) {
    auto* record = new SingleChunkQueryRequest;
    record->chunk_id = chunk_id;
    CsClient()->GetControlLocalDiskAddr(shard, &record->address);
    group->AddSingleChunkQueryRequest(record);
  }
  SingleChunkQueryRequest* first = group->GetSingleChunkQueryRequest(0);
  const int r =
      CsClient()->AioQueryChunk(first, Gated(engine_, &ChunkClientImpl::ReceiveQueryChunkResponse), ctx);
  if (r != 0) {
    Ungate(engine_);
    TARN_LOG(chunkclient_logger, warning) << "send query request failed, chunk_id = " << chunk_id << ", ret = " << r;
    // A failed first send goes through the same handler as a failed reply, which then moves on to
    // the next shard. The method therefore still returns 0, and the caller waits for its callback.
    engine_->ReceiveQueryChunkResponse(r, first, ctx);
  }
  return 0;
}

void Pool::SendQuery(SingleChunkQueryRequest* request, AioQueryChunkContext* ctx) {
  // Sends one prepared request. Since a failure is fed back as a reply, a row of unreachable
  // shards is worked through step by step until one answers or the group is used up.
  const int r =
      CsClient()->AioQueryChunk(request, Gated(engine_, &ChunkClientImpl::ReceiveQueryChunkResponse), ctx);
  if (r != 0) {
    Ungate(engine_);
    TARN_LOG(chunkclient_logger, warning) << " retry send query request failed, chunk_id = " << request->chunk_id
                                          << ", ret = " << r;
    engine_->ReceiveQueryChunkResponse(r, request, ctx);
    return;
  }
  TARN_LOG(chunkclient_logger, debug) << "chunk_id=" << request->chunk_id
                                      << ", send query request again, next_index=" << request->record_index;
}

void Pool::HandleQueryChunkResponse(int result, SingleChunkQueryRequest* request, void* context) {
  auto* ctx = static_cast<AioQueryChunkContext*>(context);
  ChunkGroupQueryRequest* group = request->group;
  if (result == 0) {
    TARN_LOG(chunkclient_logger, debug) << " GetChunkGroupQueryRequest sucessful, ret = " << 0
                                        << " index=" << request->record_index;
    ++group->success_cnt_;
    ctx->ret = 0;
    ctx->info = request->info;
    ctx->callback(ctx);
    delete group;
    return;
  }
  // This answer is final: the other shards are not asked after one of them says that the chunk
  // does not exist. Other errors lead on to the next shard.
  if (result == kNotExist) {
    ctx->ret = kNotExist;
    ctx->callback(ctx);
    delete group;
    return;
  }
  TARN_LOG(chunkclient_logger, warning) << "GetChunkGroupQueryRequest failed, ret=" << result
                                        << " chunk_id=" << request->chunk_id << " index=" << request->record_index;
  ++group->fail_cnt_;
  group->ret_ = result;
  if (group->success_cnt_ + group->fail_cnt_ == group->total_cnt_) {
    ctx->ret = result;
    ctx->callback(ctx);
    delete group;
    return;
  }
  // Shards are asked in order and one at a time, so the number of failures is also the index of
  // the next request. After shards 0 and 1 failed, fail_cnt_ is 2 and request 2 goes out. The
  // check above keeps the index below total_cnt_.
  SendQuery(group->GetSingleChunkQueryRequest(group->fail_cnt_), ctx);
}

int Pool::QueryChunk(uint64_t chunk_id, ChunkInfo* info) {
  auto ctx = SyncContext<AioQueryChunkContext>();
  ctx->chunk_id = chunk_id;
  if (int r = AioQueryChunk(ctx.get())) return r;
  WaitDone(engine_, ctx.get());
  // The info is copied out even if the query failed, in which case it is whatever the fresh
  // context held. Callers should use it only when the result is 0.
  if (info != nullptr) *info = ctx->info;
  return ctx->ret;
}

// ---- seal ----

int Pool::AioSealChunk(AioSealChunkContext* ctx) {
  const uint64_t chunk_id = ctx->chunk_id;
  Chunk* chunk = GetChunk(chunk_id);
  // A seal fixes the chunk's final length, so it is refused while an append of this client is
  // still under way. A chunk that is not cached here can be sealed all the same.
  if (chunk != nullptr && chunk->is_appending()) {
    TARN_LOG(chunkclient_logger, warning) << " chunk is appending, chunk id =" << chunk_id;
    return kInflightIo;
  }
  std::vector<ProtectLevel>* levels = nullptr;
  const uint32_t level_cnt = Map()->GetProtectInfoByChunkId(chunk_id, &levels);
  if (!IsServedLevel(chunk_id, level_cnt, levels, 0, false)) return kNotEnoughShard;
  const bool ec = (*levels)[level_cnt - 1].protect_policy == kPolicyEC;
  ctx->ret = 0;
  int32_t error = 0;
  const std::vector<ShardInfoS> shards = ShardsOf(chunk_id, &error);
  // A map error is not returned as such: ShardsOf gives an empty list in that case, so it ends
  // here as kNotEnoughShard like a chunk without shards.
  if (shards.empty()) {
    TARN_LOG(chunkclient_logger, warning) << "chunk have not enough shard, chunk_id=" << chunk_id << " size=" << 0;
    return kNotEnoughShard;
  }
  auto* group = new ChunkGroupSealRequest(chunk_id, true);
  for (uint32_t i = 0; i < shards.size(); ++i) {
    auto* record = new SingleChunkSealRequest;
    record->chunk_id = chunk_id;
    record->seal_length = ctx->length;
    CsClient()->GetControlLocalDiskAddr(shards[i], &record->address);
    // An erasure-coded shard is addressed by its index in the group. Replicas are interchangeable
    // and carry -1. record_index is something else: it is the position in this group's list and is
    // set for both kinds.
    record->shard_index = ec ? static_cast<int32_t>(shards[i].shard_idx) : -1;
    record->record_index = i;
    group->AddSingleChunkSealRequest(record);
  }
  // Only the first shard gets the request. HandleSealChunkResponse decides from its answer whether
  // the seal is finished or another shard has to be tried, so one shard's success ends the whole
  // seal.
  SendSealRequest(group, 0, ctx);
  TARN_LOG(chunkclient_logger, debug) << " Submit AioSealChunk Request, replica_size=" << shards.size()
                                      << " chunk_id=" << chunk_id << " begin_idx=" << 0 << " seal len=" << ctx->length;
  return 0;
}

void Pool::SendSealRequest(ChunkGroupSealRequest* group, uint32_t index, AioSealChunkContext* ctx) {
  SingleChunkSealRequest* request = group->GetSingleChunkSealRequest(index);
  ChunkClientImpl* owner = engine_;
  const int r = CsClient()->AioSealChunk(request, Gated(owner, &ChunkClientImpl::ReceiveSealChunkResponse), ctx);
  if (r != 0) {
    Ungate(owner);
    TARN_LOG(chunkclient_logger, warning) << " AioSealChunk error, ret =" << r << " chunk_id=" << request->chunk_id
                                          << " index=" << request->record_index;
    // The failure is handled as a reply of this shard, so the rules for retries and for the last
    // shard apply to it too. The request must not be used after this call.
    owner->ReceiveSealChunkResponse(r, request, ctx);
    return;
  }
  if (index != 0) {
    TARN_LOG(chunkclient_logger, debug) << " chunk_id=" << request->chunk_id
                                        << " Send Seal Zero Request again, next_index=" << index;
  }
}

void Pool::CompleteSeal(ChunkGroupSealRequest* group, AioSealChunkContext* ctx) {
  // The id is copied first because the callback may free the context. The cached chunk goes last,
  // on failure as well as success: after a seal attempt this client no longer appends to it
  // through the cache.
  const uint64_t chunk_id = ctx->chunk_id;
  ctx->callback(ctx);
  delete group;
  ClearChunk(chunk_id);
}

// Each reply ends the seal or leads to exactly one more send. Success, already sealed and the
// failure of the last shard complete it. A failed recovery transaction repeats the same shard
// after a delay, and other errors move to the next shard.
void Pool::HandleSealChunkResponse(int result, SingleChunkSealRequest* request, void* context) {
  auto* ctx = static_cast<AioSealChunkContext*>(context);
  ChunkGroupSealRequest* group = request->group;
  if (result == 0) {
    ++group->success_cnt_;
  } else {
    ++group->fail_cnt_;
    group->ret_ = result;
  }
  const uint32_t failed = group->fail_cnt_;
  const uint32_t total = group->total_cnt_;
  TARN_ASSERT(group->SealZero() == true);
  if (result == 0) {
    TARN_LOG(chunkclient_logger, debug) << "seal chunk success, chunk_id=" << ctx->chunk_id
                                        << " seal length=" << ctx->length << " sealed length=" << request->seal_length;
    ctx->ret = 0;
    // The caller's length is replaced by the length the shard reports. This matters for a seal
    // asked with length 0, where the caller learns the real length from here.
    ctx->length = static_cast<uint32_t>(request->seal_length);
    return CompleteSeal(group, ctx);
  }
  if (result == kAlreadySealed) {
    TARN_LOG(chunkclient_logger, warning) << "chunk already sealed, chunk_id=" << ctx->chunk_id
                                          << " sealed length=" << request->seal_length;
    // The length is filled in here as well, so a caller that finds the chunk sealed by someone
    // else still learns where it ends. The result stays kAlreadySealed, not 0.
    ctx->length = static_cast<uint32_t>(request->seal_length);
    ctx->ret = group->ret_;
    return CompleteSeal(group, ctx);
  }
  if (failed >= total) {
    TARN_LOG(chunkclient_logger, warning) << "seal chunk failed, chunk_id=" << ctx->chunk_id << " ret=" << group->ret_
                                          << " seal length=" << ctx->length;
    ctx->ret = group->ret_;
    return CompleteSeal(group, ctx);
  }
  common::LocalTimer* timer = common::LocalTimer::GetInstance();
  if (result == kRecoveryTxnFail) {
    TARN_ASSERT(group->FailedCount() > 0);
    // failed already counts this reply, so failed - 1 is the index of the shard that has just
    // answered. If shard 0 of three answers this way, failed is 1 and the retry goes to index 0
    // again.
    auto* retry = new RetrySealContext(this, ctx, group, failed - 1);
    const uint64_t interval = SealRetryIntervalMs();
    retry->timer_id_ = timer->StartTimer(interval, retry);
    // The set records the retries whose timers are pending, so that the destructor can find them
    // and complete their seals.
    seal_retries_.insert(retry);
    TARN_LOG(chunkclient_logger, info) << " get recovery txn failed, will retry seal at current shard, "
                                       << "retry internal_ms=" << interval << ", chunk_id=" << ctx->chunk_id
                                       << ", failed cnt=" << failed;
    // The repeat is the last chance: its failure completes the seal.
    group->fail_cnt_ = total - 1;
    return;
  }
  // With a given length the next shard is tried at once, and failed is its index. With length 0
  // the step to the next shard waits for a timer first.
  if (ctx->length != 0) return SendSealRequest(group, failed, ctx);
  auto* retry = new RetrySealContext(this, ctx, group, failed);
  retry->timer_id_ = timer->StartTimer(kSealZeroNextShardMs, retry);
  seal_retries_.insert(retry);
  TARN_LOG(chunkclient_logger, info) << " will retry seal at next shard after 1000ms chunk_id=" << ctx->chunk_id;
}

void RetrySealContext::Run(uint64_t /*id*/) {
  // The retry leaves the pool's set before it sends, since from here on the destructor must not
  // find it and cancel a timer that has fired. The object frees itself at the end, so it has to be
  // made with new and must not be touched after Run or Cancel.
  pool_->ForgetSealRetry(this);
  pool_->SendSealRequest(group_req_, next_index_, seal_ctx_);
  delete this;
}

void RetrySealContext::Cancel(uint64_t /*id*/) {
  // Drops the retry without completing the seal. The group and the context stay with whoever
  // cancelled the timer, as in the pool's destructor, which copies both pointers beforehand.
  pool_->ForgetSealRetry(this);
  delete this;
}

int Pool::SealChunk(uint64_t chunk_id, uint32_t length) {
  auto ctx = SyncContext<AioSealChunkContext>();
  ctx->chunk_id = chunk_id;
  ctx->length = length;
  if (int r = AioSealChunk(ctx.get())) return r;
  WaitDone(engine_, ctx.get());
  return ctx->ret;
}

// ---- reads ----

int Pool::ReadBackend(uint64_t chunk_id, PGBackend** backend, ProtectLevel* level) {
  CDMAPInterface* map = Map();
  // A placement group id of 0 means that the map no longer places the chunk, which is reported as
  // a deleted pool. On success level holds a copy of the group's single protect level and backend
  // points to an object the pool owns; on failure neither should be used.
  const uint32_t pg_id = map->GetPGIdByChunkId(chunk_id);
  if (pg_id == 0) return kPoolDeleted;
  std::vector<ProtectLevel>* levels = nullptr;
  const uint32_t level_cnt = map->GetProtectInfoByPGId(pg_id, &levels);
  if (!IsServedLevel(chunk_id, level_cnt, levels, 0)) return kNotEnoughShard;
  *level = (*levels)[level_cnt - 1];
  *backend = GetPGBackend(pg_id, levels, level_cnt);
  return *backend == nullptr ? kNotEnoughShard : 0;
}

int Pool::AioReadChunk(AioReadChunkContext* ctx) {
  const uint64_t start = NowNs();
  const uint64_t chunk_size = Map()->GetChunkSizeByPoolId(pool8());
  // The sum is formed in 64 bits. In 32 bits an offset of 4294967295 with a length of 1 would wrap
  // round to 0 and pass the check. A read may end exactly at the chunk size.
  if (static_cast<uint64_t>(ctx->offset) + ctx->length > chunk_size) return kExceedChunkLength;
  if (ctx->length == 0) return kWrongParameters;
  if (ctx->service_type > kMaxPriority) {
    TARN_LOG(chunkclient_logger, warning) << "chunk_id=" << ctx->chunk_id << " service_type=" << ctx->service_type
                                          << " above " << kMaxPriority;
    return kWrongParameters;
  }
  PGBackend* backend = nullptr;
  ProtectLevel level;
  if (int r = ReadBackend(ctx->chunk_id, &backend, &level)) return r;
  const size_t active = backend->active_shards().size();
  // Fewer active shards than the level's min_size means the read is refused before a plan is made,
  // so there is nothing to free on this path.
  if (level.min_size > active) {
    TARN_LOG(chunkclient_logger, warning) << "chunk_id=" << ctx->chunk_id << " have not enough shard, shard count="
                                          << active << " min shard count=" << static_cast<uint32_t>(level.min_size);
    return kNotEnoughShard;
  }
  ChunkGroupIORequest* plan = backend->GenerateChunkIORequest(ctx);
  // A null plan and an empty one are treated alike. An empty plan must not be accepted: no request
  // would go out, no reply would come, and the context would never complete.
  if (plan == nullptr) return kNotEnoughShard;
  if (plan->total_cnt_ == 0) {
    delete plan;
    return kNotEnoughShard;
  }
  TARN_LOG(chunkclient_logger, debug) << "chunk_id=" << ctx->chunk_id << " total request num=" << plan->total_cnt_;
  // Replicas are read one at a time, the next only when one fails; the shards of an erasure-coded stage
  // all at once.
  const uint32_t count = level.protect_policy == kPolicyRep ? 1 : plan->total_cnt_;
  for (uint32_t i = 0; i < count; ++i) SendRead(plan->GetSingleChunkIORequest(i), ctx);
  const uint64_t now = NowNs();
  // Records how long planning and sending took, not the read itself. The comparison guards the
  // unsigned subtraction, which would give a huge number if the clock did not move forward.
  engine_->AddSendReadIOReqLat(SecondWindow::NowSecond(), now > start ? now - start : 0);
  return 0;
}

void Pool::SendRead(SingleChunkIORequest* request, AioReadChunkContext* ctx) {
  ChunkClientImpl* owner = engine_;
  int r = 0;
  // The two transports differ in who counts the call. The RPC path is counted on the engine's gate
  // and must be released on a failed send, while the other path hands over a plain lambda that was
  // never counted, so calling Ungate there would upset the count.
  if (UseBrpc()) {
    r = CsClient()->AioReadChunkWithBrpc(request, Gated(owner, &ChunkClientImpl::ReceiveReadChunkResponse), ctx);
    if (r != 0) Ungate(owner);
  } else {
    // The network layer answers through the engine's dispatcher, polled by the engine itself.
    r = CsClient()->AioReadChunkWithRDMA(
        request, [owner](int result, SingleChunkIORequest* record, void* user) {
          owner->ReceiveReadChunkResponse(result, record, user);
        },
        ctx);
  }
  // Common to both transports: a failed send becomes a failed reply, so the group's counts stay
  // complete and a replica read can move on to the next replica.
  if (r != 0) owner->ReceiveReadChunkResponse(r, request, ctx);
}

void Pool::HandleReadChunkResponse(int result, SingleChunkIORequest* request, void* context) {
  auto* ctx = static_cast<AioReadChunkContext*>(context);
  // The request itself says which kind of read it belongs to. Type 1 is a replica read, and other
  // types go to the erasure-coded stage handling, which casts the group to the EC type.
  if (request->GetReqType() == 1) return HandleReadReplicaChunkResponse(result, request, ctx);
  HandleReadECChunkResponse(result, request, ctx);
}

void Pool::HandleReadReplicaChunkResponse(int result, SingleChunkIORequest* request, AioReadChunkContext* ctx) {
  ChunkGroupIORequest* group = request->group;
  group->max_shard_latency_ = std::max(group->max_shard_latency_, request->rpc_latency_ns);
  if (result != 0) {
    TARN_LOG(chunkclient_logger, warning) << "chunk_id=" << ctx->chunk_id << " read replica chunk failed, ret="
                                          << result << " retry cnt=" << group->fail_cnt_;
    group->ret_ = result;
    ++group->fail_cnt_;
    // Each replica adds one to either count, so the sum tells how many were tried. With three
    // replicas the first two failures lead to a retry, and the third completes the read with the
    // last error.
    if (group->fail_cnt_ + group->success_cnt_ < group->total_cnt_) return RetryReadReplica(group, ctx);
    TARN_LOG(chunkclient_logger, warning) << "chunk_id=" << ctx->chunk_id
                                          << " read replica chunk failed, ret=" << group->ret_;
    ctx->ret = group->ret_;
    engine_->AddMaxShardReadReplyLat(ReplySecond(request->send_time_ns, request->rpc_latency_ns),
                                     group->max_shard_latency_);
    ctx->callback(ctx);
    delete group;
    return;
  }
  PGBackend* backend = GetPGBackend(Map()->GetPGIdByChunkId(ctx->chunk_id));
  if (backend == nullptr) {
    // The map changed under the read and no longer names the chunk's placement group.
    return HandleReadReplicaChunkResponse(kNotEnoughShard, request, ctx);
  }
  backend->ConstructReadData(ctx, request);
  const uint64_t got = ReadLength(ctx);
  if (got >= ctx->length) {
    ++group->success_cnt_;
    ctx->ret = 0;
    ctx->callback(ctx);
    delete group;
    return;
  }
  ++group->fail_cnt_;
  const bool finished = group->fail_cnt_ + group->success_cnt_ == group->total_cnt_;
  TARN_LOG(chunkclient_logger, warning) << "chunk_id=" << ctx->chunk_id
                                        << " read data length less than expected, read data len=" << got
                                        << " expected data len=" << ctx->length
                                        << " read meta len=" << ctx->meta.size() << " is_finished=" << finished;
  if (!finished) {
    // The short data is dropped before the next replica is asked, so its bytes do not mix with the
    // next answer, whose length is measured on the same context.
    ctx->data.clear();
    ctx->meta.clear();
    return RetryReadReplica(group, ctx);
  }
  TARN_LOG(chunkclient_logger, warning) << "chunk_id=" << ctx->chunk_id
                                        << " read less but is finished, will callback, data length=" << got;
  // When the last replica also returns less than was asked, the data is delivered as it stands
  // with result 0. A caller must take the number of bytes from ctx->data and not assume that it
  // equals ctx->length.
  ctx->ret = 0;
  ctx->callback(ctx);
  delete group;
}

void Pool::RetryReadReplica(ChunkGroupIORequest* group, AioReadChunkContext* ctx) {
  // Replicas are read one at a time, so the failure count is the index of the first one not yet
  // tried. The caller must have increased fail_cnt_ and checked it against total_cnt_ before.
  const uint32_t index = group->fail_cnt_;
  TARN_LOG(chunkclient_logger, debug) << "chunk_id=" << ctx->chunk_id << " retry read replica chunk, cur_index="
                                      << index;
  SendRead(group->GetSingleChunkIORequest(index), ctx);
}

int Pool::ReadChunk(uint64_t chunk_id, uint32_t offset, uint32_t length, bool meta_only, common::IOSlice* data,
                    common::IOSlice* meta) {
  auto ctx = SyncContext<AioReadChunkContext>();
  ctx->chunk_id = chunk_id;
  ctx->offset = offset;
  ctx->length = length;
  ctx->io_flag = meta_only ? kIoFlagMetaOnly : 0;
  if (int r = AioReadChunk(ctx.get())) return r;
  WaitDone(engine_, ctx.get());
  // The outputs are written only on success, so a failed read leaves the caller's slices as they
  // were. Either pointer may be null.
  if (ctx->ret == 0) {
    if (data != nullptr) *data = ctx->data;
    if (meta != nullptr) *meta = ctx->meta;
  }
  return ctx->ret;
}

// ---- sparse reads ----

int Pool::CheckSparseReadContext(const AioSparseReadChunkContext* ctx) {
  // Checks the segments in one pass: none may be empty, their number and total size are limited,
  // and they must be sorted by offset without overlap. Segments that touch are accepted. Without
  // options the limits are 256 segments and 2097152 bytes, which is 2 MiB.
  const ChunkClientOptions* options = engine_->options();
  const uint32_t max_cnt = options != nullptr ? options->max_sparse_io_cnt : 256;
  const uint64_t max_size = options != nullptr ? options->max_sparse_io_size : 2097152;
  const auto& segments = ctx->segments;
  if (segments.empty()) return kWrongParameters;
  if (segments.size() > max_cnt) {
    TARN_LOG(chunkclient_logger, warning) << "sparse read io count is more than " << max_cnt
                                          << ", chunk_id=" << ctx->chunk_id;
    return kWrongParameters;
  }
  uint64_t total = 0;
  uint64_t end = 0;
  for (size_t i = 0; i < segments.size(); ++i) {
    const SparseReadSegment& segment = *segments[i];
    if (segment.length == 0) {
      TARN_LOG(chunkclient_logger, warning) << "sparse read context length is not allow 0, chunk_id="
                                            << ctx->chunk_id;
      return kWrongParameters;
    }
    total += segment.length;
    if (total > max_size) {
      TARN_LOG(chunkclient_logger, warning) << "sparse read io size is more than " << max_size
                                            << ", chunk_id=" << ctx->chunk_id;
      return kWrongParameters;
    }
    // Offset and length are added in 64 bits so the end cannot wrap. Because the segments are in
    // order, end holds the highest end of the whole list after the loop, and one comparison with
    // the chunk size is enough.
    end = static_cast<uint64_t>(segment.offset) + segment.length;
    if (i + 1 == segments.size()) break;
    const SparseReadSegment& next = *segments[i + 1];
    if (next.offset <= segment.offset) {
      TARN_LOG(chunkclient_logger, warning) << "sparse read context offset is not in order, chunk_id="
                                            << ctx->chunk_id << ", pre_start=" << segment.offset
                                            << ", offset=" << next.offset;
      return kWrongParameters;
    }
    // With a first segment at 0 of length 4096, a next offset of 4096 passes, 2048 is refused here
    // as an overlap, and 0 has already been refused above as out of order.
    if (next.offset < end) {
      TARN_LOG(chunkclient_logger, warning) << "sparse read context is not allow to recover, chunk_id="
                                            << ctx->chunk_id << ", pre_end=" << end << ", offset=" << next.offset;
      return kWrongParameters;
    }
  }
  const uint64_t chunk_size = Map()->GetChunkSizeByPoolId(pool8());
  if (end > chunk_size) {
    TARN_LOG(chunkclient_logger, warning) << "sparse read is exceed chunk max size " << chunk_size
                                          << ", chunk_id=" << ctx->chunk_id << ", pre_end=" << end;
    return kExceedChunkLength;
  }
  return 0;
}

int Pool::AioSparseReadChunk(AioSparseReadChunkContext* ctx) {
  if (int r = CheckSparseReadContext(ctx)) {
    TARN_LOG(chunkclient_logger, warning) << "check sparse read context failed, chunk_id=" << ctx->chunk_id
                                          << ", res=" << r;
    return r;
  }
  PGBackend* backend = nullptr;
  ProtectLevel level;
  if (int r = ReadBackend(ctx->chunk_id, &backend, &level)) return r;
  // Follows the same steps as AioReadChunk: enough active shards, then a plan that is neither null
  // nor empty, so that an accepted read is sure to have a request whose reply completes it.
  if (level.min_size > backend->active_shards().size()) return kNotEnoughShard;
  ChunkGroupSparseIORequest* plan = backend->GenerateChunkSparseIORequest(ctx);
  if (plan == nullptr) return kNotEnoughShard;
  if (plan->total_cnt_ == 0) {
    delete plan;
    return kNotEnoughShard;
  }
  TARN_LOG(chunkclient_logger, debug) << "sparse read chunk_id=" << ctx->chunk_id
                                      << " total request num=" << plan->total_cnt_;
  const uint64_t start = NowNs();
  // One request for a replicated group, where the others are spares, and the whole plan for an
  // erasure-coded one, where the data comes from several shards together.
  const uint32_t count = level.protect_policy == kPolicyRep ? 1 : plan->total_cnt_;
  for (uint32_t i = 0; i < count; ++i) SendSparseRead(plan->GetSparseIORequest(i), ctx);
  const uint64_t now = NowNs();
  engine_->AddSendReadIOReqLat(SecondWindow::NowSecond(), now > start ? now - start : 0);
  return 0;
}

void Pool::SendSparseRead(SparseChunkIORequest* request, AioSparseReadChunkContext* ctx) {
  // Sparse shard reads exist only as RPC calls, whatever transport the engine's other reads take.
  ChunkClientImpl* owner = engine_;
  const int r = CsClient()->AioSparseReadChunkWithBrpc(
      request, Gated(owner, &ChunkClientImpl::ReceiveSparseReadChunkResponse), ctx);
  if (r != 0) {
    Ungate(owner);
    owner->ReceiveSparseReadChunkResponse(r, request, ctx);
  }
}

void Pool::HandleSparseReadChunkResponse(int result, SparseChunkIORequest* request, void* context) {
  auto* ctx = static_cast<AioSparseReadChunkContext*>(context);
  if (request->is_ec) return HandleSparseReadECChunkResponse(result, request, ctx);
  HandleSparseReadReplicaChunkResponse(result, request, ctx);
}

void Pool::HandleSparseReadReplicaChunkResponse(int result, SparseChunkIORequest* request,
                                                AioSparseReadChunkContext* ctx) {
  ChunkGroupSparseIORequest* group = request->group;
  // Ends the read and frees the group, so it has to be the last thing done on a path. The result
  // is passed by value, which keeps complete(group->ret_) valid although the group is deleted
  // inside. Unlike a plain read, a sparse read may have no callback.
  auto complete = [&](int32_t ret) {
    ctx->ret = ret;
    if (ctx->callback) ctx->callback(ctx);
    delete group;
  };
  if (result != 0) {
    TARN_LOG(chunkclient_logger, warning) << "chunk_id=" << ctx->chunk_id << " sparse read replica chunk failed, ret="
                                          << result << " retry cnt=" << group->fail_cnt_;
    group->ret_ = result;
    ++group->fail_cnt_;
    if (group->fail_cnt_ + group->success_cnt_ < group->total_cnt_) {
      RetrySparseReadReplica(group, ctx);
      return;
    }
    TARN_LOG(chunkclient_logger, warning) << "chunk_id=" << ctx->chunk_id
                                          << " sparse read replica chunk failed, ret=" << group->ret_;
    return complete(group->ret_);
  }
  PGBackend* backend = GetPGBackend(Map()->GetPGIdByChunkId(ctx->chunk_id));
  if (backend == nullptr) return HandleSparseReadReplicaChunkResponse(kNotEnoughShard, request, ctx);
  backend->ConstructReadData(ctx, request);
  // What was read is counted on the group and not on the context, because the bytes are spread
  // over several segments. ConstructReadData must therefore have run for this reply before the
  // comparison.
  if (group->read_len_ >= group->expect_len_) {
    ++group->success_cnt_;
    return complete(0);
  }
  ++group->fail_cnt_;
  const bool finished = group->fail_cnt_ + group->success_cnt_ == group->total_cnt_;
  TARN_LOG(chunkclient_logger, warning) << "chunk_id=" << ctx->chunk_id
                                        << " sparse read data length less than expected, read len=" << group->read_len_
                                        << " expected len=" << group->expect_len_ << " is_finished=" << finished;
  if (!finished) {
    for (SparseReadSegment* segment : ctx->segments) {
      segment->data.clear();
      segment->meta.clear();
    }
    // The count has to go back to 0 together with the segments' contents. If it kept the short
    // answer's 3000 bytes of an expected 4096, the next replica would seem complete after another
    // 1096.
    group->read_len_ = 0;
    RetrySparseReadReplica(group, ctx);
    return;
  }
  TARN_LOG(chunkclient_logger, warning) << "chunk_id=" << ctx->chunk_id
                                        << " read less but is finished, will callback, read length=" << group->read_len_;
  complete(0);
}

int Pool::RetrySparseReadReplica(ChunkGroupSparseIORequest* group, AioSparseReadChunkContext* ctx) {
  // The same rule as in RetryReadReplica: the failure count is the index of the next replica. The
  // result is 0 in all cases, since a failed send comes back as a reply.
  const uint32_t index = group->fail_cnt_;
  TARN_LOG(chunkclient_logger, debug) << "chunk_id=" << ctx->chunk_id
                                      << " retry sparse read replica chunk, cur_index=" << index;
  SendSparseRead(group->GetSparseIORequest(index), ctx);
  return 0;
}

// ---- erasure-coded read stages ----

// The two kinds of erasure-coded read, as the stage handling sees them: their context, group and shard
// request, what the context holds against what was asked, how it is emptied and completed, and their
// records.
namespace {

// The plain read's side of the stage templates. It measures progress on the context, whose data
// and length describe one contiguous range. It must offer the same names as SparseECRead, because
// the templates call both through Read::.
struct PlainECRead {
  using Ctx = AioReadChunkContext;
  using Group = ECChunkGroupIORequest;
  using Reply = SingleChunkIORequest;
  static constexpr const char* kRetry = "retry read EC";

  static uint64_t Held(const Ctx* ctx, const Group*) { return ReadLength(ctx); }
  static uint64_t Asked(const Ctx* ctx, const Group*) { return ctx->length; }
  static void Reset(Ctx* ctx, Group*) {
    ctx->data.clear();
    ctx->meta.clear();
  }
  static void Complete(Ctx* ctx, Group* group, int32_t ret) {
    ctx->ret = ret;
    // Set before the callback runs, so the group knows that its context is gone by the time the
    // next reply looks. From then on neither this code nor a later reply may use ctx.
    group->is_callback_ = true;
    ctx->callback(ctx);
  }
  static void NoteLatency(Group* group, const Reply* request) {
    group->max_shard_latency_ = std::max(group->max_shard_latency_, request->rpc_latency_ns);
  }
  static void Release(ChunkClientImpl* engine, Group* group, const Reply* request) {
    // Runs once per group, with its last reply. The latency passed on is the highest one
    // NoteLatency saw over the group's replies, and it is filed under the second in which the last
    // reply came.
    engine->AddMaxShardReadReplyLat(ReplySecond(request->send_time_ns, request->rpc_latency_ns),
                                    group->max_shard_latency_);
    delete group;
  }
  static void LogFailedReply(const Group* group, const Reply* request, int result) {
    TARN_LOG_LIMIT(chunkclient_logger, warning, 60, 20)
        << "read failed, chunk_id=" << request->chunk_id << ", shard_id=" << request->GetShardIndex()
        << ", ret=" << result << ", shard off=" << request->offset << ", shard len=" << request->data_length
        << ", curr not exist cnt=" << group->not_exist_cnt_;
  }
  static void LogEarlyShort(const Ctx* ctx, const Group* group) {
    TARN_LOG(chunkclient_logger, warning) << "chunk_id=" << ctx->chunk_id
                                          << " try to decode early, but data is less, read data len="
                                          << Held(ctx, group) << " expected data len=" << ctx->length
                                          << " read meta len=" << ctx->meta.size() << " aioctx->offset=" << ctx->offset
                                          << (group->decode_failed_ ? " a stripe was not rebuilt" : "");
  }
  static void LogFinished(const Group* group, const Reply* request) {
    TARN_LOG(chunkclient_logger, debug) << "chunk_id=" << request->chunk_id << " group_req="
                                        << static_cast<const void*>(group) << " is finished"
                                        << " total cnt=" << group->total_cnt_ << " fail cnt=" << group->fail_cnt_
                                        << " success cnt=" << group->success_cnt_
                                        << " not exist cnt=" << group->not_exist_cnt_;
  }
  static void LogConstructError(const Ctx* ctx, const Group* group, int r) {
    TARN_LOG(chunkclient_logger, warning) << "construct data error, not retry, chunk_id=" << ctx->chunk_id
                                          << " res=" << r << " aioctx->offset=" << ctx->offset
                                          << " aioctx->length=" << ctx->length
                                          << " curr read stage=" << group->read_stage_;
  }
  static void LogShort(const Ctx* ctx, const Group* group) {
    TARN_LOG(chunkclient_logger, warning) << "read chunk data length is less than expected, chunk_id=" << ctx->chunk_id
                                          << " real read data len=" << Held(ctx, group)
                                          << " expected data len=" << ctx->length
                                          << " real read meta len=" << ctx->meta.size()
                                          << " aioctx->offset=" << ctx->offset
                                          << " curr read stage=" << group->read_stage_
                                          << (group->decode_failed_ ? " a stripe was not rebuilt" : "");
  }
  static void LogRetryFailed(const Ctx* ctx, int r, bool after_short) {
    TARN_LOG(chunkclient_logger, info) << "retry read EC failed, chunk_id=" << ctx->chunk_id
                                       << (after_short ? " res=" : " ret=") << r;
  }
  static void LogStageThreeShort(const Ctx* ctx, int res) {
    TARN_LOG(chunkclient_logger, warning) << "read EC failed, chunk_id=" << ctx->chunk_id << " res=" << res
                                          << " aioctx->offset=" << ctx->offset << " aioctx->length=" << ctx->length;
  }
  static void LogNeedRetry(const Ctx* ctx) {
    TARN_LOG(chunkclient_logger, warning) << "read EC chunk not success yet, need retry, chunk_id=" << ctx->chunk_id
                                          << " next read stage=" << kReadStageAllShards;
  }
  static void LogFailed(const Ctx* ctx, const Group* group) {
    TARN_LOG(chunkclient_logger, warning) << "read EC chunk failed, chunk_id=" << ctx->chunk_id
                                          << " read stage=" << group->read_stage_ << " ret=" << group->ret_
                                          << " aioctx->offset=" << ctx->offset << " aioctx->length=" << ctx->length;
  }
};

// The sparse counterpart of PlainECRead. It measures on the group's read_len_ and expect_len_,
// because the bytes lie in many segments, and it keeps no latency figures, so NoteLatency does
// nothing and Release just deletes the group.
struct SparseECRead {
  using Ctx = AioSparseReadChunkContext;
  using Group = ECChunkGroupSparseIORequest;
  using Reply = SparseChunkIORequest;
  static constexpr const char* kRetry = "retry sparse read EC";

  static uint64_t Held(const Ctx*, const Group* group) { return group->read_len_; }
  static uint64_t Asked(const Ctx*, const Group* group) { return group->expect_len_; }
  // Empties the segments and the counter together, since Held reads only the counter. Clearing one
  // without the other would make the next decode look longer or shorter than it is.
  static void Reset(Ctx* ctx, Group* group) {
    for (SparseReadSegment* segment : ctx->segments) {
      segment->data.clear();
      segment->meta.clear();
    }
    group->read_len_ = 0;
  }
  static void Complete(Ctx* ctx, Group* group, int32_t ret) {
    ctx->ret = ret;
    group->is_callback_ = true;
    if (ctx->callback) ctx->callback(ctx);
  }
  static void NoteLatency(Group*, const Reply*) {}
  static void Release(ChunkClientImpl*, Group* group, const Reply*) { delete group; }
  static void LogFailedReply(const Group*, const Reply* request, int result) {
    TARN_LOG(chunkclient_logger, info) << "sparse read failed, chunk_id=" << request->chunk_id
                                       << " shard_id=" << request->shard_id << " ret=" << result;
  }
  static void LogEarlyShort(const Ctx* ctx, const Group* group) {
    TARN_LOG(chunkclient_logger, warning) << "chunk_id=" << ctx->chunk_id
                                          << " try to decode early, but data is less, read len=" << group->read_len_
                                          << " expected len=" << group->expect_len_
                                          << (group->decode_failed_ ? " a stripe was not rebuilt" : "");
  }
  static void LogFinished(const Group* group, const Reply* request) {
    TARN_LOG(chunkclient_logger, debug) << "chunk_id=" << request->chunk_id << " is finished, total cnt="
                                        << group->total_cnt_ << " fail cnt=" << group->fail_cnt_
                                        << " success cnt=" << group->success_cnt_
                                        << " not exist cnt=" << group->not_exist_cnt_;
  }
  static void LogConstructError(const Ctx* ctx, const Group* group, int r) {
    TARN_LOG(chunkclient_logger, warning) << "construct data error, not retry, chunk_id=" << ctx->chunk_id
                                          << " res=" << r << " curr read stage=" << group->read_stage_;
  }
  static void LogShort(const Ctx* ctx, const Group* group) {
    TARN_LOG(chunkclient_logger, warning) << "read chunk data length is less than expected, chunk_id=" << ctx->chunk_id
                                          << " real read data len=" << group->read_len_
                                          << " expected data len=" << group->expect_len_
                                          << " curr read stage=" << group->read_stage_
                                          << (group->decode_failed_ ? " a stripe was not rebuilt" : "");
  }
  static void LogRetryFailed(const Ctx* ctx, int r, bool after_short) {
    if (after_short) {
      TARN_LOG(chunkclient_logger, warning) << "retry sparse read EC failed, chunk_id=" << ctx->chunk_id
                                            << " res=" << r;
    } else {
      TARN_LOG(chunkclient_logger, info) << "sparse retry read EC failed, chunk_id=" << ctx->chunk_id << " ret=" << r;
    }
  }
  static void LogStageThreeShort(const Ctx* ctx, int res) {
    TARN_LOG(chunkclient_logger, warning) << "sparse read EC failed, chunk_id=" << ctx->chunk_id << " res=" << res;
  }
  static void LogNeedRetry(const Ctx* ctx) {
    TARN_LOG(chunkclient_logger, warning) << "sparse read EC chunk not success yet, need retry, chunk_id="
                                          << ctx->chunk_id << " next read stage=" << kReadStageAllShards;
  }
  static void LogFailed(const Ctx* ctx, const Group* group) {
    TARN_LOG(chunkclient_logger, warning) << "sparse read EC chunk failed, chunk_id=" << ctx->chunk_id
                                          << " read stage=" << group->read_stage_ << " ret=" << group->ret_;
  }
};

// The overloads let the shared template start the right kind of retry from the type of the context
// alone. Both go to the stage that asks all shards, which is the last one.
int RetryStage(Pool* pool, AioReadChunkContext* ctx) { return pool->RetryReadEC(ctx, kReadStageAllShards); }
int RetryStage(Pool* pool, AioSparseReadChunkContext* ctx) {
  return pool->RetrySparseReadEC(ctx, kReadStageAllShards);
}

}  // namespace

void Pool::HandleReadECChunkResponse(int result, SingleChunkIORequest* request, AioReadChunkContext* ctx) {
  HandleECReadReply<PlainECRead>(result, request, ctx);
}

void Pool::HandleSparseReadECChunkResponse(int result, SparseChunkIORequest* request,
                                           AioSparseReadChunkContext* ctx) {
  HandleECReadReply<SparseECRead>(result, request, ctx);
}

// Once the read's context has been completed the caller may have freed it: later replies of the group
// only count and release, and never touch `ctx`.
template <typename Read>
void Pool::HandleECReadReply(int result, typename Read::Reply* request, typename Read::Ctx* ctx) {
  // Counts one shard's reply and decides what follows. While replies are outstanding it tries to
  // decode early; the last reply settles the stage, if that has not happened yet, and then frees
  // the group. The group therefore lives until its last reply, even when the caller got its data
  // long before.
  auto* group = static_cast<typename Read::Group*>(request->group);
  Read::NoteLatency(group, request);
  // The mark and the result are stored in the request before either path below can decode, so the
  // group's requests show which shards have answered and how.
  request->counted = true;
  request->result = result;
  if (result == 0) {
    ++group->success_cnt_;
  } else if (result == kNotExist || result == kAlreadyDeleted) {
    // A shard without the chunk has given a valid answer, so it counts as a success and is also
    // counted apart. For replies 0, not exist and an error the counts are success 2, not exist 1,
    // fail 1, and success + fail still equals the number of replies.
    ++group->not_exist_cnt_;
    ++group->success_cnt_;
  } else {
    Read::LogFailedReply(group, request, result);
    group->ret_ = result;
    ++group->fail_cnt_;
  }
  if (group->success_cnt_ + group->fail_cnt_ != group->total_cnt_) {
    DecodeEarly<Read>(group, request, ctx);
    return;
  }
  Read::LogFinished(group, request);
  // The stage may have been completed by an early decode, and then the context must not be touched
  // any more. If DecideFinishedStage started a retry, that retry has a group of its own, so this
  // one can be released in either case.
  if (!group->IsCallback()) DecideFinishedStage<Read>(result, group, request, ctx);
  Read::Release(engine_, group, request);
}

template <typename Read>
void Pool::DecodeEarly(typename Read::Group* group, typename Read::Reply* request, typename Read::Ctx* ctx) {
  // Tries to finish the read before the slow shards answer. Giving up here costs nothing, because
  // the last reply decides again with everything that has arrived by then.
  if (!group->IsSuccess() || group->IsCallback()) return;
  // If the two counts are equal, each success so far was a shard without the chunk, so there are
  // no bytes to decode yet although enough shards have answered.
  if (group->success_cnt_ == group->not_exist_cnt_) {
    TARN_LOG(chunkclient_logger, debug) << "chunk_id=" << request->chunk_id << " have no data to construct";
    return;
  }
  TARN_LOG(chunkclient_logger, debug) << "chunk_id=" << request->chunk_id
                                      << " response shard cnt is enough to construct read data, total cnt="
                                      << group->total_cnt_ << " fail cnt=" << group->fail_cnt_
                                      << " success cnt=" << group->success_cnt_
                                      << " not exist cnt=" << group->not_exist_cnt_;
  PGBackend* backend = GetPGBackend(Map()->GetPGIdByChunkId(request->chunk_id));
  if (backend == nullptr) return;  // the map no longer names the group: the finished stage decides
  const int r = backend->ConstructReadData(ctx, request);
  if (r != 0) {
    TARN_LOG(chunkclient_logger, warning) << "chunk_id=" << request->chunk_id << " try to decode early failed, ret="
                                          << r;
    return;
  }
  if (!group->decode_failed_ && Read::Held(ctx, group) == Read::Asked(ctx, group)) {
    TARN_LOG(chunkclient_logger, debug) << "chunk_id=" << request->chunk_id << " try to decode early success";
    Read::Complete(ctx, group, 0);
    return;
  }
  Read::LogEarlyShort(ctx, group);
  // An early decode that came out short is emptied again, so that the next attempt of this group
  // starts from nothing.
  Read::Reset(ctx, group);
}

template <typename Read>
void Pool::DecideFinishedStage(int result, typename Read::Group* group, typename Read::Reply* request,
                               typename Read::Ctx* ctx) {
  // Settles a stage in which all shards have answered. It checks in order for a missing chunk, too
  // few good answers, a decode error, complete data and short data. Each branch either completes
  // the context or hands it to a retry, and not both.
  if (group->not_exist_cnt_ == group->total_cnt_ && group->total_cnt_ >= group->not_exist_threshold_) {
    TARN_LOG(chunkclient_logger, warning) << "chunk_id=" << request->chunk_id << " is not exist";
    // A chunk counts as missing only when all shards of the stage say so and the stage asked at
    // least not_exist_threshold_ of them. A smaller stage cannot prove it and goes on below. The
    // result reported is that of the last reply, so it can be not exist or already deleted.
    group->ret_ = result;
    return Read::Complete(ctx, group, result);
  }
  const bool last_stage = group->read_stage_ >= kReadStageAllShards;
  auto retry = [&](bool after_short) {
    // When the retry is accepted, the context belongs to the new group and must not be completed
    // here. When it is refused, no new request went out, so the context is completed with the
    // retry's error; otherwise the caller would wait for ever.
    const int r = RetryStage(this, ctx);
    if (r != 0) {
      Read::LogRetryFailed(ctx, r, after_short);
      Read::Complete(ctx, group, r);
    }
  };
  if (!group->IsSuccess()) {
    TARN_ASSERT(group->IsCallback() == false);
    // Too few good answers in an earlier stage is not yet a failure, as shards that were not asked
    // may make up for it. Once all shards have been asked there is nothing left to try, and the
    // last shard error is returned.
    if (!last_stage) {
      Read::LogNeedRetry(ctx);
      return retry(false);
    }
    Read::LogFailed(ctx, group);
    return Read::Complete(ctx, group, group->ret_);
  }
  PGBackend* backend = GetPGBackend(Map()->GetPGIdByChunkId(request->chunk_id));
  // A placement group that has left the map is handled like a decode error. Such errors complete
  // the read at once and are not retried, whichever stage this is.
  const int r = backend != nullptr ? backend->ConstructReadData(ctx, request) : kNotEnoughShard;
  if (r != 0) {
    Read::LogConstructError(ctx, group, r);
    return Read::Complete(ctx, group, r);
  }
  if (!group->decode_failed_ && Read::Held(ctx, group) >= Read::Asked(ctx, group)) {
    return Read::Complete(ctx, group, 0);
  }
  Read::LogShort(ctx, group);
  if (!last_stage) {
    TARN_LOG(chunkclient_logger, warning) << Read::kRetry << ", chunk_id=" << request->chunk_id;
    // The context is emptied before the retry, because the next stage fills the same context and
    // its length is measured from there.
    Read::Reset(ctx, group);
    return retry(true);
  }
  // Kept for data integrity: short data is the chunk's end only when every shard answered and every
  // stripe was rebuilt; otherwise delivering it as success would hand back a truncated read.
  if (group->fail_cnt_ == 0 && !group->decode_failed_) {
    Read::LogStageThreeShort(ctx, 0);
    return Read::Complete(ctx, group, 0);
  }
  Read::LogStageThreeShort(ctx, kNotEnoughShard);
  // The partial data is removed before the error is reported, so a caller that ignores the result
  // does not find truncated bytes in the context.
  Read::Reset(ctx, group);
  Read::Complete(ctx, group, kNotEnoughShard);
}

int Pool::ECRetryBackend(uint64_t chunk_id, uint16_t read_stage, ECBackend** backend, std::set<int>* shards) {
  PGBackend* pg_backend = nullptr;
  ProtectLevel level;
  // Gathers what a second stage needs: the EC backend and the set of shards to read. The map is
  // looked up again, so a retry follows the placement of this moment and not that of the first
  // stage. The outputs are valid only if the result is 0.
  if (int r = ReadBackend(chunk_id, &pg_backend, &level)) return r;
  if (level.min_size > pg_backend->active_shards().size()) return kNotEnoughShard;
  *backend = dynamic_cast<ECBackend*>(pg_backend);
  // The dynamic_cast gives null for a replicated backend, for example if the group's policy is no
  // longer the one the read began with. Such a read ends with kNotEnoughShard.
  if (*backend == nullptr) return kNotEnoughShard;
  std::set<int> want;
  (*backend)->GetWantToReadShards(&want);
  if (read_stage != kReadStageAllShards) return kWrongParameters;
  const int ret = (*backend)->GetMinAvailToReadShards(want, true, false, shards);
  TARN_ASSERT(ret == 0);
  // A stage of fewer than k shards can never succeed, and one of none would never be answered.
  if (shards->size() < (*backend)->GetDataShardCnt()) {
    TARN_LOG(chunkclient_logger, warning) << "chunk_id=" << chunk_id << " have not enough shards";
    return kNotEnoughShard;
  }
  return 0;
}

int Pool::RetryReadEC(AioReadChunkContext* ctx, uint16_t read_stage) {
  ECBackend* backend = nullptr;
  std::set<int> shards;
  if (int r = ECRetryBackend(ctx->chunk_id, read_stage, &backend, &shards)) return r;
  // Makes a new group for the same context. The old group still exists at this point and is
  // released by HandleECReadReply after this method has returned.
  ChunkGroupIORequest* group = backend->GenerateAllShardsReadRequest(ctx, shards);
  TARN_LOG(chunkclient_logger, debug) << "chunk_id=" << ctx->chunk_id << " retry read, read stage="
                                      << group->read_stage_ << " total request num=" << group->total_cnt_;
  // The loop reads total_cnt_ from the group on each turn, so the group must outlive the loop. A
  // failed send must therefore not be handled inside SendRead itself but on a later step of the
  // engine.
  for (uint32_t i = 0; i < group->total_cnt_; ++i) SendRead(group->GetSingleChunkIORequest(i), ctx);
  return 0;
}

int Pool::RetrySparseReadEC(AioSparseReadChunkContext* ctx, uint16_t read_stage) {
  // The stage is checked before the map is asked. ECRetryBackend would refuse a wrong stage as
  // well, but only after its other checks, which could return a different error first.
  if (read_stage != kReadStageAllShards) return kWrongParameters;
  ECBackend* backend = nullptr;
  std::set<int> shards;
  if (int r = ECRetryBackend(ctx->chunk_id, read_stage, &backend, &shards)) return r;
  ChunkGroupSparseIORequest* group = backend->GenerateFullStripeSparseReadRequest(ctx, shards, read_stage);
  TARN_LOG(chunkclient_logger, debug) << "chunk_id=" << ctx->chunk_id << " retry sparse read, read stage="
                                      << read_stage << " total request num=" << group->total_cnt_;
  // All shards are asked at once, as in RetryReadEC. This is the last stage, so what these replies
  // bring decides the read for good.
  for (uint32_t i = 0; i < group->total_cnt_; ++i) SendSparseRead(group->GetSparseIORequest(i), ctx);
  return 0;
}

}  // namespace cc
}  // namespace store
}  // namespace tarn
}  // namespace quarn
