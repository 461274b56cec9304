// The thread-safe chunk client; see safechunkclientimpl.h.
#include "store/client/chunkclient/safechunkclientimpl.h"

#include <chrono>
#include <memory>
#include <utility>

#include "common/local_timer.h"
#include "common/sync_point.h"
#include "tarn_log.h"

namespace quarn {
namespace tarn {
namespace store {
namespace cc {

namespace {

constexpr size_t kJobNodes = 1024;
constexpr uint32_t kIdlePasses = 1000;
// The longest idle wait: every source of work signals the thread or is a deadline of the engine, so
// this only bounds what an unforeseen one could cost. A 1 s bound woke an idle master twice between
// each two of the engine's 3 s asks, for nothing.
constexpr uint64_t kMaxIdleWaitNs = 60ULL * 1000 * 1000 * 1000;
constexpr int kRefused = -1;

// The stack record a synchronous call waits on; the context's user_data points at it.
struct SyncWaiter {
  std::mutex mutex;
  std::condition_variable cond;
  bool done = false;
};

template <typename Ctx>
void WakeSyncWaiter(Ctx* ctx) {
  auto* waiter = static_cast<SyncWaiter*>(ctx->user_data);
  std::lock_guard<std::mutex> lock(waiter->mutex);
  waiter->done = true;
  waiter->cond.notify_one();
}

// Submits `ctx` with `submit` and waits for its callback; the operation's code.
template <typename Ctx, typename SubmitFn>
int WaitFor(Ctx* ctx, SubmitFn submit) {
  SyncWaiter waiter;
  ctx->user_data = &waiter;
  ctx->callback = WakeSyncWaiter<Ctx>;
  // Held from before the submission, so the callback cannot signal before this thread waits.
  std::unique_lock<std::mutex> lock(waiter.mutex);
  const int r = submit(ctx);
  if (r != 0) return r;
  waiter.cond.wait(lock, [&waiter] { return waiter.done; });
  return ctx->ret;
}

}  // namespace

SafeChunkClientImpl::SafeChunkClientImpl(const std::vector<std::string>& cm_addr_list)
    : ChunkClientImpl(cm_addr_list, 0, true), jobs_(kJobNodes) {
  is_stoped_ = false;
  worker_ = std::thread([this] { WorkingLoop(); });
}

SafeChunkClientImpl::~SafeChunkClientImpl() {
  {
    std::lock_guard<std::mutex> lock(job_mutex_);
    is_stoped_ = true;
    has_job_ = 1;
    job_cond_.notify_one();
  }
  TARN_SYNC_POINT("SafeChunkClientImpl::Stopping");
  if (worker_.joinable()) worker_.join();
}

void SafeChunkClientImpl::WorkingLoop() {
  worker_id_ = std::this_thread::get_id();
  const int r = ChunkClientImpl::Init(ChunkClientOptions::GetInstance());
  TARN_LOG(chunkclient_logger, info) << " work thread start ret=" << r << " is_stoped=" << is_stoped_.load();
  // Kept alive on a failed Init (a library never ends its host process): the engine refuses every
  // operation with -12308, which reaches the callers of this client.
  if (r != 0) {
    TARN_LOG(chunkclient_logger, error) << " chunk client engine failed to start, ret=" << r
                                        << "; every chunk operation of this client fails with -12308";
  }
  // A failed Init leaves an engine that refuses every operation (-12308): queued and later jobs still
  // complete their contexts through it until the owner destroys the client.
  uint32_t idle = 0;
  while (!is_stoped_) {
    if (idle >= kIdlePasses) {
      std::lock_guard<std::mutex> lock(job_mutex_);
      has_job_ = 0;
    }
    if (Process() > 0) {
      idle = 0;
      continue;
    }
    if (++idle <= kIdlePasses) continue;
    // Kept apart from the fixed 10 ms wait: the thread sleeps until the engine's next timer, ask or
    // record log is due (or a submitter signals), so an idle master is not woken a hundred times a
    // second; everything the engine does on its own is still done when due.
    uint64_t idle_wait_ns = IdleNs(kMaxIdleWaitNs);
    TARN_SYNC_POINT_ARG("SafeChunkClientImpl::IdleWait", &idle_wait_ns);
    const auto idle_wait = std::chrono::nanoseconds(idle_wait_ns);
    bool woken = false;
    {
      std::unique_lock<std::mutex> lock(job_mutex_);
      if (has_job_ == 0 && !is_stoped_ && idle_wait.count() > 0) job_cond_.wait_for(lock, idle_wait);
      woken = has_job_ != 0;
    }
    // The empty passes follow work only: after a quiet wait the thread makes one pass and waits
    // again, instead of spinning through 1000 passes after every wait, which kept an idle master busy.
    idle = woken ? 0 : kIdlePasses;
  }
  // Stopping: take no more jobs; the queued operations are dropped (none goes out), each completing
  // its context once with -1, so that no caller waits for ever; then the engine waits for the calls in
  // flight (about 2 s for the chunk masters) so that each of their contexts completes once too.
  accepting_ = false;
  while (submitting_.load() != 0) std::this_thread::yield();
  dropping_ = true;
  Job* queued = nullptr;
  while (jobs_.pop(queued)) {
    queued->job();
    delete queued;
  }
  Drain();
  Job* job = nullptr;
  while (jobs_.pop(job)) {  // what callbacks queued during the drain was refused; nothing is left
    job->job();
    delete job;
  }
  common::LocalTimer::Destroy();
}

uint32_t SafeChunkClientImpl::Process() {
  uint32_t ran = 0;
  Job* job = nullptr;
  while (jobs_.pop(job)) {
    job->job();
    delete job;
    ++ran;
  }
  return ran + ProcessCompletion(10);
}

void SafeChunkClientImpl::Wake() {
  std::lock_guard<std::mutex> lock(job_mutex_);
  if (has_job_ == 0) {
    has_job_ = 1;
    job_cond_.notify_one();
  }
}

int SafeChunkClientImpl::SubmitJob(Job* job) {
  submitting_.fetch_add(1);
  if (!accepting_.load() || !jobs_.push(job)) {
    submitting_.fetch_sub(1);
    delete job;
    return kRefused;
  }
  submitting_.fetch_sub(1);
  Wake();
  return 0;
}

bool SafeChunkClientImpl::SubmitAsyncJob(Job* job) {
  const bool queued = ChunkClientImpl::SubmitAsyncJob(job);
  TARN_LOG(chunkclient_logger, trace) << " SafeChunkClient SubmitAsyncJob";
  Wake();
  return queued;
}

bool SafeChunkClientImpl::SubmitAsyncManageJob(Job* job) {
  const bool queued = ChunkClientImpl::SubmitAsyncManageJob(job);
  TARN_LOG(chunkclient_logger, trace) << " SafeChunkClient SubmitAsyncManageJob";
  Wake();
  return queued;
}

bool SafeChunkClientImpl::OnWorkingThread(const char* operation) const {
  if (std::this_thread::get_id() != worker_id_.load()) return false;
  TARN_LOG(chunkclient_logger, error) << " SafeChunkClient " << operation
                                      << " called on its own working thread (from a callback); refused";
  return true;
}

template <typename Ctx>
int SafeChunkClientImpl::Submit(void (SafeChunkClientImpl::*deal)(Ctx*), Ctx* ctx) {
  auto* job = new Job;
  job->job = [this, deal, ctx] {
    if (dropping_) {  // queued when the client stopped: never started
      ctx->ret = kRefused;
      ctx->callback(ctx);
      return;
    }
    (this->*deal)(ctx);
  };
  return SubmitJob(job);
}

template <typename Ctx>
void SafeChunkClientImpl::Deal(int r, Ctx* ctx) {
  if (r == 0) return;  // the engine calls back from ProcessCompletion
  ctx->ret = r;
  ctx->callback(ctx);
}

void SafeChunkClientImpl::DealAioListPoolsInfo(AioListPoolsInfoContext* ctx) {
  Deal(ChunkClientImpl::AioListPoolsInfo(ctx), ctx);
}
void SafeChunkClientImpl::DealAioOpenPool(AioOpenPoolContext* ctx) { Deal(ChunkClientImpl::AioOpenPool(ctx), ctx); }
void SafeChunkClientImpl::DealAioAllocChunk(AioAllocChunkContext* ctx) {
  Deal(ChunkClientImpl::AioAllocChunk(ctx), ctx);
}
void SafeChunkClientImpl::DealAioGetPoolsCap(AioGetPoolsCapContext* ctx) {
  Deal(ChunkClientImpl::AioGetPoolsCap(ctx), ctx);
}
void SafeChunkClientImpl::DealAioDeleteChunk(AioDeleteChunkContext* ctx) {
  Deal(ChunkClientImpl::AioDeleteChunk(ctx), ctx);
}
void SafeChunkClientImpl::DealAioSealChunk(AioSealChunkContext* ctx) { Deal(ChunkClientImpl::AioSealChunk(ctx), ctx); }
void SafeChunkClientImpl::DealAioQueryChunk(AioQueryChunkContext* ctx) {
  Deal(ChunkClientImpl::AioQueryChunk(ctx), ctx);
}
void SafeChunkClientImpl::DealAioReadChunk(AioReadChunkContext* ctx) { Deal(ChunkClientImpl::AioReadChunk(ctx), ctx); }
void SafeChunkClientImpl::DealAioAppendChunk(AioAppendChunkContext* ctx) {
  Deal(ChunkClientImpl::AioAppendChunk(ctx), ctx);
}
void SafeChunkClientImpl::DealAioSetChunkAttr(AioSetChunkAttrContext* ctx) { Deal(kRefused, ctx); }

int SafeChunkClientImpl::AioListPoolsInfo(AioListPoolsInfoContext* ctx) {
  return Submit(&SafeChunkClientImpl::DealAioListPoolsInfo, ctx);
}
int SafeChunkClientImpl::AioOpenPool(AioOpenPoolContext* ctx) { return Submit(&SafeChunkClientImpl::DealAioOpenPool, ctx); }
int SafeChunkClientImpl::AioAllocChunk(AioAllocChunkContext* ctx) {
  return Submit(&SafeChunkClientImpl::DealAioAllocChunk, ctx);
}
int SafeChunkClientImpl::AioGetPoolsCap(AioGetPoolsCapContext* ctx) {
  return Submit(&SafeChunkClientImpl::DealAioGetPoolsCap, ctx);
}
int SafeChunkClientImpl::AioDeleteChunk(AioDeleteChunkContext* ctx) {
  return Submit(&SafeChunkClientImpl::DealAioDeleteChunk, ctx);
}
int SafeChunkClientImpl::AioSealChunk(AioSealChunkContext* ctx) {
  return Submit(&SafeChunkClientImpl::DealAioSealChunk, ctx);
}
int SafeChunkClientImpl::AioQueryChunk(AioQueryChunkContext* ctx) {
  return Submit(&SafeChunkClientImpl::DealAioQueryChunk, ctx);
}
int SafeChunkClientImpl::AioSetChunkAttr(AioSetChunkAttrContext* ctx) {
  return Submit(&SafeChunkClientImpl::DealAioSetChunkAttr, ctx);
}
int SafeChunkClientImpl::AioReadChunk(AioReadChunkContext* ctx) {
  return Submit(&SafeChunkClientImpl::DealAioReadChunk, ctx);
}
int SafeChunkClientImpl::AioAppendChunk(AioAppendChunkContext* ctx) {
  return Submit(&SafeChunkClientImpl::DealAioAppendChunk, ctx);
}

// ---- synchronous operations ----

int SafeChunkClientImpl::ListPoolsInfo(std::vector<PoolInfo>* pools) {
  if (OnWorkingThread("ListPoolsInfo")) return kRefused;
  AioListPoolsInfoContext ctx;
  const int r = WaitFor(&ctx, [this](AioListPoolsInfoContext* c) { return AioListPoolsInfo(c); });
  if (r == 0) *pools = std::move(ctx.pools);
  return r;
}

int SafeChunkClientImpl::GetCapicityInfo(const std::vector<uint32_t>& pool_ids, CapicityInfo* info) {
  if (OnWorkingThread("GetCapicityInfo")) return kRefused;
  AioGetPoolsCapContext ctx;
  ctx.pool_ids = pool_ids;
  const int r = WaitFor(&ctx, [this](AioGetPoolsCapContext* c) { return AioGetPoolsCap(c); });
  if (r == 0) *info = ctx.cap_info;
  return r;
}

int SafeChunkClientImpl::OpenPool(uint64_t pool_id, PoolInfo* info) {
  if (OnWorkingThread("OpenPool")) return kRefused;
  AioOpenPoolContext ctx;
  ctx.pool_id = pool_id;
  const int r = WaitFor(&ctx, [this](AioOpenPoolContext* c) { return AioOpenPool(c); });
  if (r == 0 && info != nullptr) *info = ctx.pool_info;
  return r;
}

int SafeChunkClientImpl::AllocChunk(uint64_t pool_id, uint32_t count, std::vector<uint64_t>* chunk_ids) {
  if (OnWorkingThread("AllocChunk")) return kRefused;
  AioAllocChunkContext ctx;
  ctx.pool_id = pool_id;
  ctx.count = count;
  const int r = WaitFor(&ctx, [this](AioAllocChunkContext* c) { return AioAllocChunk(c); });
  if (r == 0) *chunk_ids = std::move(ctx.chunk_ids);
  return r;
}

int SafeChunkClientImpl::DeleteChunk(uint64_t chunk_id) {
  if (OnWorkingThread("DeleteChunk")) return kRefused;
  AioDeleteChunkContext ctx;
  ctx.chunk_id = chunk_id;
  return WaitFor(&ctx, [this](AioDeleteChunkContext* c) { return AioDeleteChunk(c); });
}

int SafeChunkClientImpl::SealChunk(uint64_t chunk_id, uint32_t length) { return SealChunk(chunk_id, length, nullptr); }

int SafeChunkClientImpl::SealChunk(uint64_t chunk_id, uint32_t length, uint32_t* sealed_length) {
  if (OnWorkingThread("SealChunk")) return kRefused;
  AioSealChunkContext ctx;
  ctx.chunk_id = chunk_id;
  ctx.length = length;
  const int r = WaitFor(&ctx, [this](AioSealChunkContext* c) { return AioSealChunk(c); });
  if (r == 0 && sealed_length != nullptr) *sealed_length = ctx.length;
  return r;
}

int SafeChunkClientImpl::QueryChunk(uint64_t chunk_id, ChunkInfo* info) {
  if (OnWorkingThread("QueryChunk")) return kRefused;
  AioQueryChunkContext ctx;
  ctx.chunk_id = chunk_id;
  const int r = WaitFor(&ctx, [this](AioQueryChunkContext* c) { return AioQueryChunk(c); });
  if (r == 0 && info != nullptr) *info = ctx.info;
  return r;
}

int SafeChunkClientImpl::ReadChunk(uint64_t chunk_id, uint32_t offset, uint32_t length, bool meta_only,
                                   common::IOSlice* data, common::IOSlice* meta) {
  if (OnWorkingThread("ReadChunk")) return kRefused;
  AioReadChunkContext ctx;
  ctx.chunk_id = chunk_id;
  ctx.offset = offset;
  ctx.length = length;
  ctx.io_flag = meta_only ? kIoFlagMetaOnly : 0;
  ctx.service_type = 0;
  const int r = WaitFor(&ctx, [this](AioReadChunkContext* c) { return AioReadChunk(c); });
  if (r == 0 && data != nullptr) *data = std::move(ctx.data);
  if (r == 0 && meta != nullptr) *meta = std::move(ctx.meta);
  return r;
}

int SafeChunkClientImpl::AppendChunk(uint64_t chunk_id, const common::IOSlice& data, const common::IOSlice& meta,
                                     uint32_t* chunk_len) {
  if (OnWorkingThread("AppendChunk")) return kRefused;
  AioAppendChunkContext ctx;
  ctx.chunk_id = chunk_id;
  ctx.data = data;
  ctx.meta = meta;
  ctx.offset = kAppendAnywhere;
  const int r = WaitFor(&ctx, [this](AioAppendChunkContext* c) { return AioAppendChunk(c); });
  if (r == 0 && chunk_len != nullptr) *chunk_len = ctx.chunk_len;
  return r;
}

int SafeChunkClientImpl::SetChunkAttr(uint64_t /*chunk_id*/, std::map<std::string, std::string> /*attrs*/) {
  TARN_LOG(chunkclient_logger, error) << "safe chunkclient do not support set chunk attr";
  return kRefused;
}

// ---- SafeChunkClient ----

// Kept: the engine and its working thread stop with the facade; left running they would call back into
// callers that are gone.
SafeChunkClient::~SafeChunkClient() { delete impl_; }

int SafeChunkClient::Init() {
  delete impl_;
  // The engine initialises on its own thread (its leader ask may wait on silent masters): the caller's
  // start goes on at once, and operations queued meanwhile run once the engine is up.
  impl_ = new SafeChunkClientImpl(ChunkClientOptions::GetInstance()->cm_addr_list);
  return 0;
}

#define TARN_SAFE_FORWARD(call)        \
  if (impl_ == nullptr) return kRefused; \
  return impl_->call

int SafeChunkClient::ListPoolsInfo(std::vector<PoolInfo>* pools) { TARN_SAFE_FORWARD(ListPoolsInfo(pools)); }
int SafeChunkClient::GetCapicityInfo(const std::vector<uint32_t>& pool_ids, CapicityInfo* info) {
  TARN_SAFE_FORWARD(GetCapicityInfo(pool_ids, info));
}
int SafeChunkClient::AllocChunk(uint64_t pool_id, uint32_t count, std::vector<uint64_t>* chunk_ids) {
  TARN_SAFE_FORWARD(AllocChunk(pool_id, count, chunk_ids));
}
int SafeChunkClient::OpenPool(uint64_t pool_id, PoolInfo* info) { TARN_SAFE_FORWARD(OpenPool(pool_id, info)); }
int SafeChunkClient::OpenPool(uint64_t pool_id) { TARN_SAFE_FORWARD(OpenPool(pool_id, nullptr)); }
int SafeChunkClient::DeleteChunk(uint64_t chunk_id) { TARN_SAFE_FORWARD(DeleteChunk(chunk_id)); }
int SafeChunkClient::SealChunk(uint64_t chunk_id, uint32_t length) { TARN_SAFE_FORWARD(SealChunk(chunk_id, length)); }
int SafeChunkClient::SealChunk(uint64_t chunk_id, uint32_t length, uint32_t* sealed_length) {
  TARN_SAFE_FORWARD(SealChunk(chunk_id, length, sealed_length));
}
int SafeChunkClient::QueryChunk(uint64_t chunk_id, ChunkInfo* info) { TARN_SAFE_FORWARD(QueryChunk(chunk_id, info)); }
int SafeChunkClient::ReadChunk(uint64_t chunk_id, uint32_t offset, uint32_t length, bool flag, common::IOSlice* data,
                               common::IOSlice* meta) {
  TARN_SAFE_FORWARD(ReadChunk(chunk_id, offset, length, flag, data, meta));
}
int SafeChunkClient::AppendChunk(uint64_t chunk_id, const common::IOSlice& data, const common::IOSlice& meta,
                                 uint32_t* chunk_len) {
  TARN_SAFE_FORWARD(AppendChunk(chunk_id, data, meta, chunk_len));
}
int SafeChunkClient::SetChunkAttr(uint64_t chunk_id, std::map<std::string, std::string> attrs) {
  TARN_SAFE_FORWARD(SetChunkAttr(chunk_id, std::move(attrs)));
}
int SafeChunkClient::AioListPoolsInfo(AioListPoolsInfoContext* ctx) { TARN_SAFE_FORWARD(AioListPoolsInfo(ctx)); }
int SafeChunkClient::AioOpenPool(AioOpenPoolContext* ctx) { TARN_SAFE_FORWARD(AioOpenPool(ctx)); }
int SafeChunkClient::AioAllocChunk(AioAllocChunkContext* ctx) { TARN_SAFE_FORWARD(AioAllocChunk(ctx)); }
int SafeChunkClient::AioGetPoolsCap(AioGetPoolsCapContext* ctx) { TARN_SAFE_FORWARD(AioGetPoolsCap(ctx)); }
int SafeChunkClient::AioDeleteChunk(AioDeleteChunkContext* ctx) { TARN_SAFE_FORWARD(AioDeleteChunk(ctx)); }
int SafeChunkClient::AioSealChunk(AioSealChunkContext* ctx) { TARN_SAFE_FORWARD(AioSealChunk(ctx)); }
int SafeChunkClient::AioQueryChunk(AioQueryChunkContext* ctx) { TARN_SAFE_FORWARD(AioQueryChunk(ctx)); }
int SafeChunkClient::AioSetChunkAttr(AioSetChunkAttrContext* ctx) { TARN_SAFE_FORWARD(AioSetChunkAttr(ctx)); }
int SafeChunkClient::AioReadChunk(AioReadChunkContext* ctx) { TARN_SAFE_FORWARD(AioReadChunk(ctx)); }
int SafeChunkClient::AioAppendChunk(AioAppendChunkContext* ctx) { TARN_SAFE_FORWARD(AioAppendChunk(ctx)); }

#undef TARN_SAFE_FORWARD

}  // namespace cc
}  // namespace store
}  // namespace tarn
}  // namespace quarn
