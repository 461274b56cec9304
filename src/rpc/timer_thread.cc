// TimerThread: ordered deadlines under one mutex, one thread waiting for the earliest.
#include "rpc/timer_thread.h"

#include <pthread.h>

#include "rpc/adaptive_mutex.h"

namespace quarn {
namespace tarn {
namespace rpc {

TimerThread::TimerThread() {
  MakeAdaptive(&mu_);
  thread_ = std::thread([this] {
    pthread_setname_np(pthread_self(), "rpc_timer");
    Run();
  });
}

TimerThread::~TimerThread() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

TimerThread::TaskId TimerThread::Schedule(std::function<void()> fn, Clock::time_point when) {
  bool earliest;
  TaskId id;
  {
    std::lock_guard<std::mutex> lock(mu_);
    id = next_id_++;
    earliest = tasks_.empty() || when < tasks_.begin()->first.first;
    tasks_.emplace(Key(when, id), std::move(fn));
    deadlines_.emplace(id, when);
  }
  if (earliest) cv_.notify_one();
  return id;
}

bool TimerThread::Unschedule(TaskId id) {
  std::function<void()> fn;  // destroyed outside the lock
  std::lock_guard<std::mutex> lock(mu_);
  auto it = deadlines_.find(id);
  if (it == deadlines_.end()) return false;
  auto task = tasks_.find(Key(it->second, id));
  fn = std::move(task->second);
  tasks_.erase(task);
  deadlines_.erase(it);
  return true;
}

void TimerThread::Run() {
  std::unique_lock<std::mutex> lock(mu_);
  while (!stop_) {
    if (tasks_.empty()) {
      cv_.wait(lock);
      continue;
    }
    auto first = tasks_.begin();
    Clock::time_point when = first->first.first;
    if (Clock::now() < when) {
      cv_.wait_until(lock, when);
      continue;
    }
    std::function<void()> fn = std::move(first->second);
    deadlines_.erase(first->first.second);
    tasks_.erase(first);
    lock.unlock();
    fn();
    fn = nullptr;
    lock.lock();
  }
}

}  // namespace rpc
}  // namespace tarn
}  // namespace quarn
