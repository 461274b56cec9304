// The polling thread's job queues, timers and the synchronous bridge; see work_queue.h.
#include "streamfs/client/work_queue.h"

#include <new>
#include <vector>

#include "streamfs/client/async_context.h"

namespace quarn {
namespace tarn {
namespace streamfs {
namespace client {

size_t JobPrioCapacity(JobPrio prio) {
  static constexpr size_t kCapacity[WorkQueue::kPrioCount] = {65536, 512};
  return prio >= 0 && prio < WorkQueue::kPrioCount ? kCapacity[prio] : 0;
}

void TimerCtx::Run(uint64_t timer_id) {
  queue_->timers_.erase(timer_id);
  std::function<void()> fn = std::move(fn_);
  delete this;
  fn();
}

void TimerCtx::Cancel(uint64_t timer_id) {
  queue_->timers_.erase(timer_id);
  delete this;
}

WorkQueue::WorkQueue() {
  for (int prio = 0; prio < kPrioCount; ++prio) {
    const size_t capacity = JobPrioCapacity(static_cast<JobPrio>(prio));
    // The node pool is made up front; bounded pushes never add to it.
    if (capacity != 0) queues_[prio] = std::make_unique<Queue>(capacity);
  }
}

WorkQueue::~WorkQueue() { Clear(); }

void WorkQueue::Clear() {
  for (auto& queue : queues_) {
    if (!queue) continue;
    std::function<void()>* job = nullptr;
    while (queue->pop(job)) delete job;
  }
  // On the arming thread the timer instance still holds them: cancel there. Otherwise that thread has
  // ended and its timers were dropped without their contexts, which are freed here.
  std::vector<std::pair<uint64_t, TimerCtx*>> pending(timers_.begin(), timers_.end());
  const bool on_timer_thread = std::this_thread::get_id() == timer_thread_;
  for (const auto& [id, ctx] : pending) {
    if (on_timer_thread && common::LocalTimer::GetInstance()->Exist(id)) {
      common::LocalTimer::GetInstance()->CancelTimer(id);
    } else {
      timers_.erase(id);
      delete ctx;
    }
  }
}

bool WorkQueue::SubmitJob(const std::function<void()>& job, JobPrio prio) {
  if (prio < 0 || prio >= kPrioCount || !queues_[prio]) return false;
  auto* copy = new std::function<void()>(job);
  if (queues_[prio]->bounded_push(copy)) return true;
  delete copy;
  return false;
}

uint64_t WorkQueue::Process(uint64_t max_jobs) {
  common::LocalTimer::GetInstance()->Process();
  uint64_t ran = 0;
  for (uint64_t pass = 0; pass < max_jobs; ++pass) {
    std::function<void()>* job = nullptr;
    if (!queues_[kJobPrioInternal]->pop(job) && !queues_[kJobPrioUser]->pop(job)) continue;
    std::unique_ptr<std::function<void()>> owned(job);
    (*owned)();
    ++ran;
  }
  return ran;
}

uint64_t WorkQueue::AddTimer(uint64_t delay_ms, const std::function<void()>& fn) {
  timer_thread_ = std::this_thread::get_id();
  auto* ctx = new TimerCtx(this, fn);
  const uint64_t id = common::LocalTimer::GetInstance()->StartTimer(delay_ms, ctx);
  timers_[id] = ctx;
  return id;
}

void SyncToAsyncHelper::SetResumeCBToAsyncCtx(AsyncContext* ctx) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    done_ = false;
  }
  ctx->callback = [this](AsyncContext*, void*) { Resume(); };
}

void SyncToAsyncHelper::Resume() {
  std::lock_guard<std::mutex> lock(mutex_);
  done_ = true;
  cond_.notify_all();
}

void SyncToAsyncHelper::WaitCond() {
  std::unique_lock<std::mutex> lock(mutex_);
  cond_.wait(lock, [this] { return done_; });
}

}  // namespace client
}  // namespace streamfs
}  // namespace tarn
}  // namespace quarn
