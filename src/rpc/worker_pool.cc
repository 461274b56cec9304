// WorkerPool: queue, workers that come and go, and the monitor that adds workers on starvation.
#include "rpc/worker_pool.h"

#include <pthread.h>

#include <algorithm>
#include <exception>

#include "rpc/adaptive_mutex.h"
#include "rpc/log.h"

namespace quarn {
namespace tarn {
namespace rpc {

WorkerPool::WorkerPool(int min_threads, std::function<int()> max_threads,
                       std::chrono::milliseconds stall_window, std::chrono::seconds idle_exit)
    : min_threads_(std::max(1, min_threads)),
      max_threads_(std::move(max_threads)),
      stall_window_(stall_window),
      idle_exit_(idle_exit) {
  MakeAdaptive(&mu_);
  std::lock_guard<std::mutex> lock(mu_);
  for (int i = 0; i < min_threads_; ++i) StartWorkerLocked();
  monitor_ = std::thread([this] {
    pthread_setname_np(pthread_self(), "rpc_pool_mon");
    MonitorLoop();
  });
}

WorkerPool::~WorkerPool() {
  std::unique_lock<std::mutex> lock(mu_);
  stop_ = true;
  work_cv_.notify_all();
  monitor_cv_.notify_all();
  exit_cv_.wait(lock, [this] { return threads_ == 0; });
  lock.unlock();
  monitor_.join();
}

int WorkerPool::thread_count() const {
  std::lock_guard<std::mutex> lock(mu_);
  return threads_;
}

void WorkerPool::StartWorkerLocked() {
  ++threads_;
  // Workers are detached: they leave on their own when idle, and the destructor waits for the count.
  std::thread([this] {
    pthread_setname_np(pthread_self(), "rpc_worker");
    WorkerLoop();
  }).detach();
}

void WorkerPool::WakeLocked(size_t added, bool* notify_worker, bool* notify_monitor) {
  queued_.store(queue_.size(), std::memory_order_release);
  // A spinning worker takes the task without a wake-up; woken workers wake the next one themselves
  // when more is queued, so a batch costs the submitter one wake-up at most.
  *notify_worker = idle_ > 0 && spinning_.load(std::memory_order_acquire) == 0;
  // The monitor watches every time tasks are waiting (see MonitorLoop).
  *notify_monitor = monitor_waiting_ && added > 0;
  if (*notify_monitor) monitor_waiting_ = false;
}

void WorkerPool::Submit(Task task) {
  bool notify_worker;
  bool notify_monitor;
  {
    std::lock_guard<std::mutex> lock(mu_);
    queue_.push_back(std::move(task));
    WakeLocked(1, &notify_worker, &notify_monitor);
  }
  if (notify_worker) work_cv_.notify_one();
  if (notify_monitor) monitor_cv_.notify_one();
}

void WorkerPool::SubmitBatch(std::vector<Task>* tasks) {
  if (tasks->empty()) return;
  bool notify_worker;
  bool notify_monitor;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (Task& t : *tasks) queue_.push_back(std::move(t));
    WakeLocked(tasks->size(), &notify_worker, &notify_monitor);
  }
  tasks->clear();
  if (notify_worker) work_cv_.notify_one();
  if (notify_monitor) monitor_cv_.notify_one();
}

bool WorkerPool::SpinForWork() {
  // Under load the next task comes within microseconds; sleeping and being woken costs more than
  // that, for this thread and for the submitter.
  if (spinning_.fetch_add(1, std::memory_order_acq_rel) >= kMaxSpinners) {
    spinning_.fetch_sub(1, std::memory_order_acq_rel);
    return false;
  }
  bool found = false;
  for (int i = 0; i < kSpinRounds; ++i) {
    if (queued_.load(std::memory_order_acquire) > 0) {
      found = true;
      break;
    }
    __builtin_ia32_pause();
  }
  spinning_.fetch_sub(1, std::memory_order_acq_rel);
  return found;
}

void WorkerPool::WorkerLoop() {
  std::unique_lock<std::mutex> lock(mu_);
  while (true) {
    if (queue_.empty()) {
      if (stop_) break;
      lock.unlock();
      bool found = SpinForWork();
      lock.lock();
      if (found || !queue_.empty() || stop_) continue;
      ++idle_;
      auto ready = [this] { return stop_ || !queue_.empty(); };
      bool timed_out = false;
      if (threads_ > min_threads_) {
        timed_out = !work_cv_.wait_for(lock, idle_exit_, ready);
      } else {
        work_cv_.wait(lock, ready);
      }
      --idle_;
      if (timed_out && threads_ > min_threads_) break;
      continue;
    }
    Task task = std::move(queue_.front());
    queue_.pop_front();
    queued_.store(queue_.size(), std::memory_order_release);
    ++dequeued_;
    if (!queue_.empty()) {
      // More waiting than the busy workers will soon take: wake one more. Fewer are left to the busy
      // ones; should those block, the monitor sees the stall and wakes or adds workers.
      int spinning = spinning_.load(std::memory_order_acquire);
      int busy = threads_ - idle_ - spinning;
      if (idle_ > 0 && spinning == 0 && static_cast<int>(queue_.size()) > busy) work_cv_.notify_one();
      // Tasks left behind: this worker may be the last free one about to block.
      if (monitor_waiting_) {
        monitor_waiting_ = false;
        monitor_cv_.notify_one();
      }
    }
    lock.unlock();
    try {
      task();
    } catch (const std::exception& e) {
      RPC_LOG_LIMITED(ERROR) << "task of the rpc worker pool threw: " << e.what();
    } catch (...) {
      RPC_LOG_LIMITED(ERROR) << "task of the rpc worker pool threw";
    }
    task = nullptr;  // captured state goes before the lock is taken again
    lock.lock();
  }
  --threads_;
  exit_cv_.notify_all();
}

void WorkerPool::MonitorLoop() {
  std::unique_lock<std::mutex> lock(mu_);
  while (!stop_) {
    // Armed until a submitter or a worker that leaves tasks behind wakes it (and disarms it, so that
    // a busy pool wakes the monitor at most once per stall window); the time-out is a safety net.
    monitor_waiting_ = true;
    monitor_cv_.wait_for(lock, stall_window_ * 50);
    monitor_waiting_ = false;
    do {
      // Tasks may be waiting: give the busy workers a moment before concluding that they are blocked.
      uint64_t seen = dequeued_;
      monitor_cv_.wait_for(lock, stall_window_);
      if (stop_) return;
      if (queue_.empty() || dequeued_ != seen) continue;
      if (idle_ > 0) {
        // Tasks were left to busy workers that are blocked: the sleeping ones take them now.
        work_cv_.notify_all();
        continue;
      }
      int cap = max_threads_ ? max_threads_() : threads_;
      // A few at a time: a stall may also be this process being descheduled, which more threads
      // would not cure. A long stall grows the pool window after window.
      int add = std::min({static_cast<int>(queue_.size()), cap - threads_, kMaxGrowth});
      for (int i = 0; i < add; ++i) StartWorkerLocked();
      if (add > 0) {
        RPC_LOG(INFO) << "rpc worker pool grew by " << add << " to " << threads_ << " threads";
      } else {
        // At the cap: nothing to do but wait for a worker, so look again less often.
        monitor_cv_.wait_for(lock, stall_window_ * 50);
      }
    } while (!stop_ && !queue_.empty());
  }
}

}  // namespace rpc
}  // namespace tarn
}  // namespace quarn
