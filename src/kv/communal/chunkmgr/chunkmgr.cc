// The pool-metadata service, its cache, the stand-ins and the factory; see chunkmgr.h.
#include "kv/communal/chunkmgr/chunkmgr.h"

#include <boost/thread/locks.hpp>

#include "common/assertion.h"
#include "common/error.h"
#include "kv/communal/chunkmgr/context.h"
#include "tarn_log.h"

namespace quarn {
namespace tarn {
namespace kv {
namespace communal {
namespace chunkmgr {

namespace {

// Negated because results in this module are 0 or a negative code.
constexpr int kUnimplemented = -error::kUnimplemented;

}  // namespace

// Completes before returning, on the caller's thread, so a caller must not hold a lock that its
// callback also takes.
void ChunkMgrMockBase::UpdatePoolInfoCache(unsigned int /*max_age_ms*/,
                                           const std::function<void(int)>& callback) {
  callback(kUnimplemented);
}

int ChunkMgrMockBase::GetCachedPoolInfos(const std::set<int>& /*pool_ids*/,
                                         std::vector<PoolInfo>* /*infos*/) {
  return kUnimplemented;
}

// Unlike QueryPoolCap below, the callback gets a non-null pointer along with the error. It points
// at a local object, so it must not be kept after the callback returns.
void ChunkMgrMockBase::QueryPool(int /*pool_id*/, const std::function<void(int, const PoolInfo*)>& callback) {
  const PoolInfo empty;
  callback(kUnimplemented, &empty);
}

void ChunkMgrMockBase::QueryPoolCap(const std::set<int>& /*pool_ids*/,
                                    const std::function<void(int, const CapicityInfo*)>& callback) {
  callback(kUnimplemented, nullptr);
}

void UnavailableChunkMgr::ListPool(const std::function<void(int, const std::vector<PoolInfo>&)>& callback) {
  callback(kUnimplemented, std::vector<PoolInfo>());
}

int UnavailableChunkMgr::ListPoolSync(std::vector<PoolInfo>* /*infos*/) { return kUnimplemented; }

// ---- PoolInfoCache ----

void PoolInfoCache::receive(int ret, const std::vector<PoolInfo>& infos) {
  // The upgrade lock is held to the end. It admits shared readers while the callbacks run, but no
  // writer, so no waiter can join the list between the loop and the clear and be dropped without
  // an answer.
  boost::upgrade_lock<boost::shared_mutex> lock(mutex_);
  if (ret == 0) {
    boost::upgrade_to_unique_lock<boost::shared_mutex> write(lock);
    for (const PoolInfo& info : infos) pool_infos_[static_cast<int>(info.pool_id)] = info;
    // Set only on success: a failed listing leaves the old time, so it does not make the cache
    // look fresher.
    update_time_ = std::chrono::steady_clock::now();
  }
  for (const std::function<void(int)>& callback : callbacks_) callback(ret);
  boost::upgrade_to_unique_lock<boost::shared_mutex> write(lock);
  callbacks_.clear();
}

bool PoolInfoCache::list_pool_info(const std::set<int>& ids, std::vector<PoolInfo>* infos) const {
  TARN_ASSERT(infos);
  boost::shared_lock<boost::shared_mutex> lock(mutex_);
  *infos = unsafe_filter(ids);
  // The ids are distinct and each yields at most one entry, so equal sizes mean that none was
  // missing. With ids {3, 5, 9} and 5 not cached, two entries face three ids: the result is false,
  // and the two found stay in *infos.
  return ids.empty() || infos->size() == ids.size();
}

std::vector<PoolInfo> PoolInfoCache::unsafe_filter(const std::set<int>& ids) const {
  std::vector<PoolInfo> out;
  if (ids.empty()) {
    for (const auto& entry : pool_infos_) out.push_back(entry.second);
    return out;
  }
  for (int id : ids) {
    auto it = pool_infos_.find(id);
    if (it != pool_infos_.end()) out.push_back(it->second);
  }
  return out;
}

// ---- completion functions ----

namespace {

using ListPoolFunctor = std::function<void(int, const std::vector<PoolInfo>&)>;
using QueryPoolFunctor = std::function<void(int, const PoolInfo*)>;
using QueryPoolCapFunctor = std::function<void(int, const CapicityInfo*)>;

// Functor must be the exact type the context was created with, since the static_cast from
// user_data is unchecked.
template <typename Context, typename Functor, typename Result>
void Complete(Context* context, const Result& result_of) {
  TARN_ASSERT(context);
  auto* ctx = static_cast<FunctorContext<Context, Functor>*>(context->user_data);
  TARN_ASSERT(ctx && ctx->callback);
  TARN_ASSERT(&ctx->aio_context == context);
  // Takes ownership before the call, so the record is freed even if the callback throws. The
  // result lies inside that record, which is why it is freed only after the callback returns.
  std::unique_ptr<FunctorContext<Context, Functor>> owned(ctx);
  ctx->callback(context->ret, result_of(context));
}

}  // namespace

void CompleteListPoolFunctor(store::cc::AioListPoolsInfoContext* context) {
  Complete<store::cc::AioListPoolsInfoContext, ListPoolFunctor>(
      context, [](store::cc::AioListPoolsInfoContext* c) -> const std::vector<PoolInfo>& { return c->pools; });
}

void CompleteQueryPoolFunctor(store::cc::AioOpenPoolContext* context) {
  Complete<store::cc::AioOpenPoolContext, QueryPoolFunctor>(
      context, [](store::cc::AioOpenPoolContext* c) -> const PoolInfo* { return &c->pool_info; });
}

void CompleteQueryPoolCapFunctor(store::cc::AioGetPoolsCapContext* context) {
  Complete<store::cc::AioGetPoolsCapContext, QueryPoolCapFunctor>(
      context, [](store::cc::AioGetPoolsCapContext* c) -> const CapicityInfo* { return &c->cap_info; });
}

// ---- ChunkMgrImpl ----

common::InitOnceFunctional ChunkMgrImpl::s_init_once_([] { return store::cc::ChunkClient::GlobalInit(12); },
                                                      [] { store::cc::ChunkClient::GlobalFinit(); });

namespace {
// The answer to any request that finds client_ null, as it is after Shutdown.
constexpr int kShutDown = -1;
}  // namespace

ChunkMgrImpl::ChunkMgrImpl()
    : client_(std::make_unique<store::cc::SafeChunkClient>()), cache_(std::make_shared<PoolInfoCache>()) {}

ChunkMgrImpl::~ChunkMgrImpl() = default;

int ChunkMgrImpl::Init() {
  store::cc::ChunkClientSetUseBrpc();
  const int r = s_init_once_.Initialize();
  if (r != 0) {
    TARN_LOG(chunkclient_logger, error) << " chunk client set-up failed, r=" << r;
    return r;
  }
  if (!client_) return kShutDown;
  const int client = client_->Init();
  if (client != 0) TARN_LOG(chunkclient_logger, error) << " chunk client start failed, r=" << client;
  return client;
}

void ChunkMgrImpl::Shutdown() {
  // The client stops here, not with the destructor: its worker reads the options the set-up's release
  // below frees. Later requests answer -1.
  client_.reset();
  s_init_once_.Shutdown();
}

int ChunkMgrImpl::ListPoolSync(std::vector<PoolInfo>* infos) {
  return client_ ? client_->ListPoolsInfo(infos) : kShutDown;
}

// The context belongs to the completion function from here on. When the request is refused,
// nothing else will complete it, so the function is called directly with the refusal code, on the
// caller's thread. QueryPool and QueryPoolCap follow the same pattern.
void ChunkMgrImpl::ListPool(const std::function<void(int, const std::vector<PoolInfo>&)>& callback) {
  auto* context = NewFunctorContext<store::cc::AioListPoolsInfoContext>(callback);
  context->callback = CompleteListPoolFunctor;
  const int r = client_ ? client_->AioListPoolsInfo(context) : kShutDown;
  if (r != 0) {
    context->ret = r;
    CompleteListPoolFunctor(context);
  }
}

void ChunkMgrImpl::QueryPool(int pool_id, const std::function<void(int, const PoolInfo*)>& callback) {
  // Checked before a context exists, so there is nothing to free on this path.
  if (pool_id < 1) {
    callback(-22, nullptr);
    return;
  }
  auto* context = NewFunctorContext<store::cc::AioOpenPoolContext>(callback);
  context->pool_id = static_cast<uint64_t>(static_cast<int64_t>(pool_id));
  context->callback = CompleteQueryPoolFunctor;
  const int r = client_ ? client_->AioOpenPool(context) : kShutDown;
  if (r != 0) {
    context->ret = r;
    CompleteQueryPoolFunctor(context);
  }
}

void ChunkMgrImpl::QueryPoolCap(const std::set<int>& pool_ids,
                                const std::function<void(int, const CapicityInfo*)>& callback) {
  auto* context = NewFunctorContext<store::cc::AioGetPoolsCapContext>(callback);
  for (int id : pool_ids) context->pool_ids.push_back(static_cast<uint32_t>(id));
  context->callback = CompleteQueryPoolCapFunctor;
  const int r = client_ ? client_->AioGetPoolsCap(context) : kShutDown;
  if (r != 0) {
    context->ret = r;
    CompleteQueryPoolCapFunctor(context);
  }
}

void ChunkMgrImpl::UpdatePoolInfoCache(unsigned int max_age_ms, const std::function<void(int)>& callback) {
  std::function<void(int)> waiter = [callback](int ret) { callback(ret); };
  bool starts_refresh = false;
  {
    // Exclusive, because the age check and the joining of the waiting list must be one step with
    // respect to receive.
    boost::unique_lock<boost::shared_mutex> lock(cache_->mutex_);
    const int64_t age_ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - cache_->update_time_)
            .count();
    // The cast comes before the multiplication because 32-bit arithmetic would wrap from 4295 ms
    // upwards. With max_age_ms 500 the limit is 500000000 ns: a refresh 300 ms ago counts as
    // fresh, one 600 ms ago does not.
    if (age_ns <= static_cast<int64_t>(max_age_ms) * 1000000) {
      waiter(0);
      return;
    }
    cache_->callbacks_.push_back(std::move(waiter));
    // Only the caller that finds the list empty starts a listing. If three calls arrive while the
    // cache is stale, the sizes are 1, 2 and 3, and the last two just wait for the first one's
    // result.
    starts_refresh = cache_->callbacks_.size() == 1;
  }
  if (!starts_refresh) return;
  std::shared_ptr<PoolInfoCache> cache = cache_;
  // Called after the lock is released: a refused listing completes inside ListPool, and receive
  // then locks the same mutex on this thread. The lambda captures the cache and not this object,
  // which may be gone when the result arrives.
  ListPool([cache](int ret, const std::vector<PoolInfo>& infos) { cache->receive(ret, infos); });
}

int ChunkMgrImpl::GetCachedPoolInfos(const std::set<int>& pool_ids, std::vector<PoolInfo>* infos) {
  // On -1, *infos still holds the descriptions that were found.
  return cache_->list_pool_info(pool_ids, infos) ? 0 : -1;
}

Factory* Factory::GetInstance() {
  // Never destroyed: managers held by static objects hand themselves back during static destruction.
  static Factory* instance = new Factory();
  return instance;
}

}  // namespace chunkmgr
}  // namespace communal
}  // namespace kv
}  // namespace tarn
}  // namespace quarn
