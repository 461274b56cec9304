// ThreadPoolPthread: the thread pool built on Thread workers, optionally bound one per CPU of a mask,
// with a watchdog that aborts the process when a worker stays inside one task for too long.
//
// Threading: as ThreadPool. The watchdog runs once a second on the pool's own SafeTimer thread and
// touches the workers only through their locked accessors and their semaphore.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "common/safe_timer.h"
#include "common/thread_pool/thread_pool.h"
#include "common/thread_pool/thread_pthread.h"

namespace quarn {
namespace tarn {
namespace common {

// Lifecycle: constructed (timer thread running, no workers) -> TPInit (workers serving, watchdog
// armed) -> TPStop (workers ended; the watchdog keeps running and skips them) -> destroyed.
//
// The watchdog: a serving worker that has not fed it (after a task or a wake-up) for `timeout_secs_`
// whole seconds or more is logged as "Thread#<tid> block for <n> secs" with its kernel stack, the log
// is flushed, and the worker is sent SIGABRT, which ends the process. A timeout of 0 never fires.
class ThreadPoolPthread : public ThreadPool {
 public:
  // Starts the timer thread; no workers yet.
  ThreadPoolPthread();
  ~ThreadPoolPthread() override;

  using ThreadPool::TPInit;
  int TPSubmitAsync(TaskFunc func, void* arg) override;
  int TPSubmitAsyncHighPri(TaskFunc func, void* arg) override;
  int TPSubmitAsync(uint32_t index, TaskFunc func, void* arg) override;
  int TPSubmitAsyncHighPri(uint32_t index, TaskFunc func, void* arg) override;
  int TPStop() override;
  // Call once. Also false when the configured timeout cannot be read (a configuration file that was
  // named explicitly is missing or broken) and when called a second time.
  bool TPInit(uint32_t thread_cnt, uint64_t cpu_mask, uint32_t timeout_secs, bool use_fifo) override;

  // One watchdog pass (runs on the timer thread): InspectWorkers, then the next pass is armed.
  void WatchDog();
  // Looks at every serving worker that is not waiting for work, flags the one stuck past the timeout
  // and posts each of them; returns how many it posted. `now_for_test` stands in for the monotonic
  // clock when given.
  uint32_t InspectWorkers(const struct timespec* now_for_test);
  // Whether worker `index` is serving and waiting for work.
  bool WorkerWaiting(uint32_t index);
  // Logs the kernel stack of thread `tid` when the system lets us read it.
  void StackTrace(uint64_t tid);

  uint32_t thread_cnt() const { return thread_cnt_.load(std::memory_order_acquire); }
  uint64_t timeout_secs() const { return timeout_secs_; }

 private:
  int Submit(uint32_t index, TaskFunc func, void* arg, bool high);
  int SubmitAny(TaskFunc func, void* arg, bool high);
  // The watchdog timeout for a TPInit argument of 0; false when the configuration cannot be read.
  static bool ConfiguredTimeout(uint64_t* timeout_secs);
  void ArmWatchdog();

  // Set by TPInit before the workers exist, constant afterwards.
  uint64_t cpu_mask_ = 0;
  bool use_fifo_ = false;
  uint64_t timeout_secs_ = 120;
  std::unique_ptr<Thread[]> threads_;
  // Published (release) after threads_ is filled; submitters read it (acquire) before touching
  // threads_, so a pool that is not initialised refuses work instead of dividing by zero.
  std::atomic<uint32_t> thread_cnt_{0};

  // Round-robin counter of the submissions without index; shared by both priorities.
  std::atomic<uint32_t> next_thread_{0};

  SafeTimer timer_;
};

// One watchdog pass; every pass uses a new context, which the timer deletes after it ran.
class ThreadPoolWatchdogContext : public Context {
 public:
  explicit ThreadPoolWatchdogContext(ThreadPoolPthread* pool) : pool_(pool) {}
  void Finish(int) override { pool_->WatchDog(); }

 private:
  ThreadPoolPthread* pool_;
};

}  // namespace common
}  // namespace tarn
}  // namespace quarn
