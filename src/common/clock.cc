// The real and the fake clock (see clock.h).
#include "common/clock.h"

#include <algorithm>

namespace quarn {
namespace tarn {
namespace common {

const std::shared_ptr<Clock>& Clock::Real() {
  static const std::shared_ptr<Clock> kReal = std::make_shared<RealClock>();
  return kReal;
}

int64_t RealClock::NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

bool RealClock::WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, int64_t deadline_ns,
                          const std::function<bool()>& stop) {
  return cv.wait_for(lock, std::chrono::nanoseconds(std::max<int64_t>(deadline_ns - NowNs(), 0)), stop);
}

bool FakeClock::WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, int64_t deadline_ns,
                          const std::function<bool()>& stop) {
  while (!stop()) {
    if (NowNs() >= deadline_ns) return false;
    // Real time only paces the look at the fake clock; it never decides the outcome.
    cv.wait_for(lock, std::chrono::milliseconds(1));
  }
  return true;
}

bool FakeClock::CallAfter(int64_t delay_ns, std::function<void()> fire) {
  std::lock_guard<std::mutex> lock(timers_mu_);
  timers_.emplace(std::make_pair(NowNs() + std::max<int64_t>(delay_ns, 0), timer_seq_++), std::move(fire));
  return true;
}

void FakeClock::AdvanceNs(int64_t ns) {
  std::lock_guard<std::mutex> advancing(advance_mu_);
  const int64_t target = NowNs() + std::max<int64_t>(ns, 0);
  for (;;) {
    std::function<void()> fire;
    {
      std::lock_guard<std::mutex> lock(timers_mu_);
      if (timers_.empty() || timers_.begin()->first.first > target) break;
      auto first = timers_.begin();
      now_ns_.store(std::max(NowNs(), first->first.first), std::memory_order_release);
      fire = std::move(first->second);
      timers_.erase(first);
    }
    // Outside the lock: a timer may take another one.
    fire();
  }
  now_ns_.store(target, std::memory_order_release);
}

size_t FakeClock::PendingTimers() const {
  std::lock_guard<std::mutex> lock(timers_mu_);
  return timers_.size();
}

}  // namespace common
}  // namespace tarn
}  // namespace quarn
