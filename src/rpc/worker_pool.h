// WorkerPool: the threads that run server handlers, asynchronous completions and stream callbacks.
// Handlers here block on the coordinator and on peers for seconds, so a fixed pool could be starved
// by blocked handlers while completions that would unblock them wait in the queue. The pool keeps
// `min_threads` workers and adds workers, up to `max_threads`, whenever queued tasks make no progress
// because every worker is busy. Workers above the minimum leave after a long idle period.
//
// Every worker owns a queue. A worker takes from its own queue first and, when that is empty,
// steals from the others; a task submitted from a worker goes to that worker's queue, one from any
// other thread to the queues in turn. A worker that finds nothing parks on a futex of its own: the
// idle state costs no CPU. Wake-ups are rationed: a submitter wakes a parked worker only when no
// worker is searching for work, and a searching worker that finds a task wakes the next one only
// when more tasks wait, so a burst is picked up by a chain of wake-ups instead of by all at once. A
// searching worker re-scans (spins) only while the count of queued tasks says work is there.
//
// A monitor thread watches queued tasks: when none was taken for a stall window (2 ms), it wakes
// parked workers (one per waiting task), or, with none parked, adds workers (a few per window).
// While the pool is busy the monitor looks once per window on its own timer; only after a quiet
// spell does it sleep until the next submission wakes it, so submitters rarely signal it.
//
// Thread safety: Submit may be called from any thread, including from a task.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace quarn {
namespace tarn {
namespace rpc {

// A task the pool runs without boxing it: the per-call paths embed one in the object the task works
// on. Run is called once, on a worker, and may delete the object.
class PoolTask {
 public:
  virtual void Run() = 0;

 protected:
  ~PoolTask() = default;

 private:
  friend class WorkerPool;
  friend class PoolTaskList;
  PoolTask* next_ = nullptr;
  uint64_t batch_ = 0;  // the batch it was submitted with (for TakeBack); 0 when none
};

// Tasks handed over together (FIFO). Does not own them.
class PoolTaskList {
 public:
  void push_back(PoolTask* task) {
    task->next_ = nullptr;
    if (tail_ == nullptr) {
      head_ = task;
    } else {
      tail_->next_ = task;
    }
    tail_ = task;
    ++size_;
  }
  // The last task, taken off the list; null when empty.
  PoolTask* pop_back();
  bool empty() const { return head_ == nullptr; }
  size_t size() const { return size_; }

 private:
  friend class WorkerPool;
  PoolTask* head_ = nullptr;
  PoolTask* tail_ = nullptr;
  size_t size_ = 0;
};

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
  // Queues several tasks at once (an event loop hands over everything one read produced).
  void SubmitBatch(std::vector<Task>* tasks);
  // The same for tasks that are not boxed; the pool does not own them (they delete themselves).
  void Submit(PoolTask* task);
  void SubmitBatch(PoolTaskList* tasks);
  // Where a batch went, so that its submitter can take back what no worker has started.
  struct BatchTicket {
    void* queue = nullptr;
    uint64_t id = 0;
  };
  void SubmitBatch(PoolTaskList* tasks, BatchTicket* ticket);
  // The oldest task of the ticket's batch that is still queued, taken off the pool (the caller runs
  // it); null when none is, or when other tasks wait before it.
  PoolTask* TakeBack(const BatchTicket& ticket);
  // A boxed task as a PoolTask (for lists that mix both kinds).
  static PoolTask* Box(Task task);
  // Runs a task as a worker does: what it throws is logged, not propagated.
  static void RunGuarded(PoolTask* task);

  int thread_count() const { return threads_.load(std::memory_order_acquire); }

 private:
  struct Worker;
  static thread_local Worker* tls_worker_;
  static thread_local const WorkerPool* tls_pool_;

  // Returns the queue the tasks went to.
  Worker* Push(PoolTask* head, PoolTask* tail, size_t n);
  // Wakes a parked worker when nobody searches for work; the woken one searches.
  void MaybeWake();
  bool WakeOne();
  void WakeAll();
  void MaybeWakeMonitor();
  void StartWorker();
  void WorkerLoop(Worker* self);
  PoolTask* PopFrom(Worker* w);
  // Own queue first, then the others'.
  PoolTask* FindTask(Worker* self);
  // Parks until woken; false when this worker is to leave (idle too long above the minimum, or the
  // pool stops with nothing queued). *counted_down: it left threads_ already.
  bool Park(Worker* self, bool* counted_down);
  uint64_t TotalTaken() const;
  void MonitorLoop();

  // Constant after construction.
  const int min_threads_;
  const std::function<int()> max_threads_;
  const std::chrono::milliseconds stall_window_;
  const std::chrono::seconds idle_exit_;

  // Slots of workers: filled up to slot_count_, never freed before destruction (a stealer may look
  // into the queue of a worker that has just left; a new worker reuses a free slot).
  static constexpr int kMaxSlots = 1024;
  std::unique_ptr<std::atomic<Worker*>[]> slots_;
  std::atomic<int> slot_count_{0};

  std::atomic<int64_t> queued_{0};    // tasks in the queues (transiently ahead of them)
  std::atomic<int> searching_{0};     // workers looking for tasks (woken ones included)
  std::atomic<int> threads_{0};
  std::atomic<uint32_t> next_queue_{0};
  std::atomic<uint64_t> next_batch_{1};
  std::atomic<bool> stop_{false};

  // Parked workers (LIFO: the one parked last has the warmest cache). Protected by idle_mu_.
  std::mutex idle_mu_;
  std::vector<Worker*> idle_;
  std::atomic<int> num_idle_{0};  // mirror of idle_.size()

  // Protected by mu_: growth, the monitor's sleep, the destructor's wait.
  mutable std::mutex mu_;
  std::condition_variable monitor_cv_;  // the monitor waits here for possible starvation
  std::condition_variable exit_cv_;     // the destructor waits here for workers to leave
  std::atomic<bool> monitor_armed_{false};
  int live_ = 0;  // threads not yet past their last use of the pool

  std::thread monitor_;

  static constexpr int kMaxGrowth = 4;  // workers added per stall window
  // Windows without a task taken or waiting before the monitor sleeps until the next submission. A
  // busy pool takes tasks in every window and keeps the monitor on its timer; an idle one is looked at
  // once per submission (at rest a master submits a few times a second).
  static constexpr int kMonitorQuietLooks = 1;
  // The sleeping monitor's longest wait; every submission that finds it asleep signals it, so this only
  // bounds a wake-up lost to a fault, and an idle pool is not woken once a second for it.
  static constexpr std::chrono::seconds kMonitorSafetyNet{30};
};

}  // namespace rpc
}  // namespace tarn
}  // namespace quarn
