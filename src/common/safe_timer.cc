// SafeTimer (see safe_timer.h).
#include "common/safe_timer.h"

#include "common/assertion.h"

SafeTimer::SafeTimer() { thread_ = std::thread(&SafeTimer::TimerThread, this); }

SafeTimer::~SafeTimer() { ShutDown(); }

Context* SafeTimer::AddEventAt(Clock::time_point when, Context* ctx) {
  if (ctx == nullptr) return nullptr;
  std::unique_lock<std::mutex> lock(mutex_);
  if (stop_) {
    lock.unlock();
    delete ctx;
    return nullptr;
  }
  TARN_ASSERT(events_.count(ctx) == 0);
  // A multimap inserts after the entries with an equal key, which keeps insertion order among them.
  Schedule::iterator it = schedule_.emplace(when, ctx);
  events_.emplace(ctx, it);
  if (it == schedule_.begin()) cond_.notify_all();
  return ctx;
}

Context* SafeTimer::AddEventAfter(int32_t ms, Context* ctx) {
  return AddEventAt(Clock::now() + std::chrono::milliseconds(ms), ctx);
}

bool SafeTimer::CancelEvent(Context* ctx) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = events_.find(ctx);
  if (it == events_.end()) return false;
  schedule_.erase(it->second);
  events_.erase(it);
  delete ctx;
  return true;
}

void SafeTimer::CancelAllEvents() {
  std::lock_guard<std::mutex> lock(mutex_);
  CancelAllLocked();
}

void SafeTimer::CancelAllLocked() {
  for (auto& event : events_) delete event.first;
  events_.clear();
  schedule_.clear();
}

void SafeTimer::ShutDown() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Setting the flag and emptying the schedule under one hold leaves no window in which a running
    // callback could add an event that is then neither run nor deleted.
    stop_ = true;
    CancelAllLocked();
    cond_.notify_all();
  }
  if (thread_.joinable()) {
    TARN_ASSERT(thread_.get_id() != std::this_thread::get_id());
    thread_.join();
  }
}

void SafeTimer::TimerThread() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stop_) {
    while (!schedule_.empty() && schedule_.begin()->first <= Clock::now()) {
      Schedule::iterator first = schedule_.begin();
      Context* ctx = first->second;
      events_.erase(ctx);
      schedule_.erase(first);
      lock.unlock();
      ctx->Complete(0);
      lock.lock();
    }
    if (stop_) break;
    if (schedule_.empty()) {
      cond_.wait(lock);
    } else {
      // A copy: the entry may be cancelled while the thread waits.
      Clock::time_point due = schedule_.begin()->first;
      cond_.wait_until(lock, due);
    }
  }
}
