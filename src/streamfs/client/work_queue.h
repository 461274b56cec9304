// The work that reaches the stream file-system client's polling thread and the results that leave it:
// - WorkQueue: two bounded lock-free job queues (priority 0, the client's own work: coroutine starts and
//   resumptions, 65536 jobs; priority 1, operations of caller threads, 512 jobs) and the thread's
//   timers; the polling loop drains it, priority 0 first.
// - TimerCtx: a one-shot timer that runs a function on the polling thread.
// - SyncToAsyncHelper: lets a caller thread block until an operation on the polling thread completes.
//
// Thread safety: SubmitJob from any thread (lock-free, bounded: a full queue refuses instead of
// growing). Process, AddTimer and the timers run on the polling thread only. The queue is destroyed on
// the polling thread or after that thread has ended; pending timers are freed with it.
#pragma once

#include <boost/lockfree/queue.hpp>

#include <array>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "common/local_timer.h"

namespace quarn {
namespace tarn {
namespace streamfs {
namespace client {

class AsyncContext;
class WorkQueue;

enum JobPrio : int { kJobPrioInternal = 0, kJobPrioUser = 1 };

// Queue capacity per priority, in jobs.
size_t JobPrioCapacity(JobPrio prio);

class TimerCtx : public common::LocalTimerContext {
 public:
  TimerCtx(WorkQueue* queue, std::function<void()> fn) : queue_(queue), fn_(std::move(fn)) {}
  // Calls the function, then frees this context.
  void Run(uint64_t timer_id) override;
  // Frees this context without calling the function.
  void Cancel(uint64_t timer_id) override;

 private:
  WorkQueue* queue_;
  std::function<void()> fn_;
};

class WorkQueue {
 public:
  static constexpr int kPrioCount = 2;

  WorkQueue();
  ~WorkQueue();
  WorkQueue(const WorkQueue&) = delete;
  WorkQueue& operator=(const WorkQueue&) = delete;

  // False when the priority has no queue or its queue is full (callers answer 12530 "Client is busy.").
  bool SubmitJob(const std::function<void()>& job, JobPrio prio);
  // Fires the thread's due timers, then makes `max_jobs` passes, each running one priority-0 job, or
  // one priority-1 job when priority 0 is empty. Returns how many jobs ran.
  uint64_t Process(uint64_t max_jobs);
  // Drops every queued job and pending timer without running them; called once the polling thread has
  // ended (or on it).
  void Clear();
  // Arms a one-shot timer on the calling (polling) thread; returns its id.
  uint64_t AddTimer(uint64_t delay_ms, const std::function<void()>& fn);

 private:
  friend class TimerCtx;
  using Queue = boost::lockfree::queue<std::function<void()>*>;

  std::array<std::unique_ptr<Queue>, kPrioCount> queues_;
  // Armed timers not yet run or cancelled, and the thread they were armed on.
  std::unordered_map<uint64_t, TimerCtx*> timers_;
  std::thread::id timer_thread_;
};

class SyncToAsyncHelper {
 public:
  // Clears `done` and makes the context's completion resume this helper (the old callback is dropped).
  void SetResumeCBToAsyncCtx(AsyncContext* ctx);
  void Resume();
  // Returns once Resume has run (at once when it already has).
  void WaitCond();

 private:
  std::condition_variable cond_;
  std::mutex mutex_;
  bool done_ = false;
};

}  // namespace client
}  // namespace streamfs
}  // namespace tarn
}  // namespace quarn
