// WorkerPool: the threads that run server handlers, asynchronous completions and stream callbacks.
// Handlers here block on the coordinator and on peers for seconds, so a fixed pool could be starved
// by blocked handlers while completions that would unblock them wait in the queue. The pool keeps
// `min_threads` workers and adds workers, up to `max_threads`, whenever queued tasks make no progress
// because every worker is busy. Workers above the minimum leave after a long idle period.
//
// Under load a worker that finds the queue empty spins briefly (at most two at a time) before it
// sleeps, and a worker that leaves tasks behind wakes one more only when more wait than the busy
// workers will soon take and nobody spins: wake-ups cost more than the short tasks they would start.
// A monitor thread watches queued tasks: when none was taken for a stall window (2 ms), it wakes the
// sleeping workers, or, with none asleep, adds workers (a few per window).
//
// Thread safety: Submit may be called from any thread, including from a task.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace quarn {
namespace tarn {
namespace rpc {

class WorkerPool {
 public:
  using Task = std::function<void()>;

  // `max_threads` is re-read through the function each time growth is considered, so that a setting
  // changed at run time applies.
  WorkerPool(int min_threads, std::function<int()> max_threads,
             std::chrono::milliseconds stall_window = std::chrono::milliseconds(2),
             std::chrono::seconds idle_exit = std::chrono::seconds(30));
  ~WorkerPool();  // runs what is queued, then joins every worker
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void Submit(Task task);
  // Queues several tasks under one lock (an event loop hands over everything one read produced).
  void SubmitBatch(std::vector<Task>* tasks);

  int thread_count() const;

 private:
  void StartWorkerLocked();
  void WorkerLoop();
  // Waits briefly for a task without sleeping; true when one was queued meanwhile.
  bool SpinForWork();
  void MonitorLoop();
  void WakeLocked(size_t added, bool* notify_worker, bool* notify_monitor);

  // Constant after construction.
  const int min_threads_;
  const std::function<int()> max_threads_;
  const std::chrono::milliseconds stall_window_;
  const std::chrono::seconds idle_exit_;

  // Protected by mu_.
  mutable std::mutex mu_;
  std::condition_variable work_cv_;     // workers wait here for tasks
  std::condition_variable monitor_cv_;  // the monitor waits here for possible starvation
  std::condition_variable exit_cv_;     // the destructor waits here for workers to leave
  std::deque<Task> queue_;
  uint64_t dequeued_ = 0;  // tasks taken so far: the monitor's measure of progress
  int threads_ = 0;
  int idle_ = 0;
  bool monitor_waiting_ = false;
  bool stop_ = false;

  // Mirrors of the state above, readable without mu_ by spinning workers and submitters.
  std::atomic<size_t> queued_{0};
  std::atomic<int> spinning_{0};

  std::thread monitor_;

  static constexpr int kSpinRounds = 20000;  // about 0.2 ms
  static constexpr int kMaxSpinners = 2;
  static constexpr int kMaxGrowth = 4;  // workers added per stall window
};

}  // namespace rpc
}  // namespace tarn
}  // namespace quarn
