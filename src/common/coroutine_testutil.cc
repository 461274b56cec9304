// Test helpers for coroutines (see coroutine_testutil.h).
#include "common/coroutine_testutil.h"

namespace quarn {
namespace tarn {
namespace common {
namespace coroutine {
namespace testutil {

// Holds jobs and timers until the driving thread asks for them, so a test decides when each
// callback runs. Run appends to a mutex-guarded queue and wakes waiters; RunPending and
// WaitAndRunOne take jobs from its front. Timers bypass queue and lock: AdvanceMs calls them
// directly.
int ManualEnv::AddTimer(std::function<void()>&& fn, unsigned ms) {
  delays_.push_back(ms);
  // seq_ keeps keys unique, so timers with equal deadlines all stay in the map and fire in the
  // order added.
  timers_.emplace(std::make_pair(now_ms_ + ms, seq_++), std::move(fn));
  return 0;
}

int ManualEnv::Run(std::function<void()>&& fn) {
  std::unique_lock<std::mutex> lock(mu_);
  if (refuse_code_ != 0) {
    int code = refuse_code_;
    ++refused_;
    cv_.notify_all();
    // Destroying the captures may run code that calls Run again, which would deadlock on mu_ if
    // still held.
    lock.unlock();
    fn = nullptr;  // drops what the job holds, as a refusing environment does
    return code;
  }
  jobs_.push_back(std::move(fn));
  cv_.notify_all();
  return 0;
}

void ManualEnv::Refuse(int code) {
  std::lock_guard<std::mutex> lock(mu_);
  refuse_code_ = code;
}

int ManualEnv::RunPending() {
  int ran = 0;
  for (;;) {
    std::function<void()> job;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (jobs_.empty()) return ran;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    // Called without mu_, so the job may itself call Run.
    job();
    ++ran;
  }
}

bool ManualEnv::WaitAndRunOne(std::chrono::milliseconds timeout) {
  std::function<void()> job;
  {
    std::unique_lock<std::mutex> lock(mu_);
    if (!cv_.wait_for(lock, timeout, [this] { return !jobs_.empty(); })) return false;
    job = std::move(jobs_.front());
    jobs_.pop_front();
  }
  job();
  return true;
}

bool ManualEnv::WaitForRefusals(int count, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return refused_ >= count; });
}

void ManualEnv::AdvanceMs(unsigned ms) {
  // The clock jumps first: from 0, AdvanceMs(100) fires a timer due at 30, and a 50 ms timer it
  // adds is due at 150, not 80.
  now_ms_ += ms;
  while (!timers_.empty() && timers_.begin()->first.first <= now_ms_) {
    std::function<void()> fn = std::move(timers_.begin()->second);
    timers_.erase(timers_.begin());
    fn();
  }
}

}  // namespace testutil
}  // namespace coroutine
}  // namespace common
}  // namespace tarn
}  // namespace quarn
