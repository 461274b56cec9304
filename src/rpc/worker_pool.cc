// WorkerPool: queue, workers that come and go, and the monitor that adds workers on starvation.
#include "rpc/worker_pool.h"

#include <algorithm>
#include <exception>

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
  std::lock_guard<std::mutex> lock(mu_);
  for (int i = 0; i < min_threads_; ++i) StartWorkerLocked();
  monitor_ = std::thread([this] { MonitorLoop(); });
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
  std::thread([this] { WorkerLoop(); }).detach();
}

void WorkerPool::WakeLocked(size_t added, bool* notify_worker, bool* notify_monitor) {
  *notify_worker = idle_ > 0;
  *notify_monitor = monitor_waiting_ && static_cast<size_t>(idle_) < added;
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
  size_t n = tasks->size();
  bool notify_worker;
  bool notify_monitor;
  size_t wake = 0;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (Task& t : *tasks) queue_.push_back(std::move(t));
    WakeLocked(n, &notify_worker, &notify_monitor);
    wake = std::min(n, static_cast<size_t>(idle_));
  }
  tasks->clear();
  if (notify_worker) {
    if (wake >= static_cast<size_t>(n)) {
      for (size_t i = 0; i < wake; ++i) work_cv_.notify_one();
    } else {
      work_cv_.notify_all();
    }
  }
  if (notify_monitor) monitor_cv_.notify_one();
}

void WorkerPool::WorkerLoop() {
  std::unique_lock<std::mutex> lock(mu_);
  while (true) {
    if (queue_.empty()) {
      if (stop_) break;
      ++idle_;
      bool timed_out = !work_cv_.wait_for(lock, idle_exit_, [this] { return stop_ || !queue_.empty(); });
      --idle_;
      if (timed_out && threads_ > min_threads_) break;
      continue;
    }
    Task task = std::move(queue_.front());
    queue_.pop_front();
    ++dequeued_;
    // Tasks left behind and nobody idle: this worker may be the last free one about to block.
    if (!queue_.empty() && idle_ == 0 && monitor_waiting_) monitor_cv_.notify_one();
    lock.unlock();
    try {
      task();
    } catch (const std::exception& e) {
      RPC_LOG(ERROR) << "task of the rpc worker pool threw: " << e.what();
    } catch (...) {
      RPC_LOG(ERROR) << "task of the rpc worker pool threw";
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
    if (queue_.empty() || idle_ > 0) {
      monitor_waiting_ = true;
      // Woken by Submit and by workers when tasks wait with nobody idle; the time-out is a safety net.
      monitor_cv_.wait_for(lock, stall_window_ * 50);
      monitor_waiting_ = false;
      continue;
    }
    // Tasks wait and no worker is free: give the busy ones a moment to finish before concluding
    // that they are blocked.
    uint64_t seen = dequeued_;
    monitor_cv_.wait_for(lock, stall_window_);
    if (stop_) break;
    if (queue_.empty() || idle_ > 0 || dequeued_ != seen) continue;
    int cap = max_threads_ ? max_threads_() : threads_;
    int add = std::min(static_cast<int>(queue_.size()), cap - threads_);
    for (int i = 0; i < add; ++i) StartWorkerLocked();
    if (add > 0) {
      RPC_LOG(INFO) << "rpc worker pool grew by " << add << " to " << threads_ << " threads";
    } else {
      // At the cap: nothing to do but wait for a worker, so look again less often.
      monitor_cv_.wait_for(lock, stall_window_ * 50);
    }
  }
}

}  // namespace rpc
}  // namespace tarn
}  // namespace quarn
