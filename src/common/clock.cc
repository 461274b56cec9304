// The real and the fake clock (see clock.h).
#include "common/clock.h"

#include <algorithm>

namespace quarn {
namespace tarn {
namespace common {

const std::shared_ptr<Clock>& Clock::Real() {
  // Never destroyed: threads that end while the process exits (engines drained by static
  // destructors) still read the clock after the function statics constructed after them are gone.
  static const auto* const kReal = new std::shared_ptr<Clock>(std::make_shared<RealClock>());
  return *kReal;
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
  std::multiset<int64_t>::iterator wait;
  {
    std::lock_guard<std::mutex> waiting(waiters_mu_);
    wait = waits_.insert(deadline_ns);
  }
  bool stopped = false;
  while (!(stopped = stop())) {
    if (NowNs() >= deadline_ns) break;
    // Real time only paces the look at the fake clock; it never decides the outcome.
    cv.wait_for(lock, std::chrono::milliseconds(1));
  }
  std::lock_guard<std::mutex> waiting(waiters_mu_);
  waits_.erase(wait);
  return stopped;
}

size_t FakeClock::Waiters() const {
  std::lock_guard<std::mutex> waiting(waiters_mu_);
  return waits_.size();
}

std::optional<int64_t> FakeClock::EarliestWaitNs() const {
  std::lock_guard<std::mutex> waiting(waiters_mu_);
  if (waits_.empty()) return std::nullopt;
  return *waits_.begin();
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

ClockDriver::ClockDriver(std::shared_ptr<FakeClock> clock, std::function<bool()> hold)
    : clock_(std::move(clock)), start_ns_(clock_->NowNs()), hold_(std::move(hold)) {
  thread_ = std::thread([this] { Run(); });
}

ClockDriver::~ClockDriver() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
  }
  thread_.join();
}

void ClockDriver::set_hold(std::function<bool()> hold) {
  std::lock_guard<std::mutex> lock(mu_);
  hold_ = std::move(hold);
}

void ClockDriver::Run() {
  while (true) {
    bool held = false;
    std::optional<int64_t> next;
    {
      // The hold test runs under the lock: once set_hold has returned, the old test no longer runs.
      std::lock_guard<std::mutex> lock(mu_);
      if (stop_) return;
      next = clock_->EarliestWaitNs();
      held = next && *next > clock_->NowNs() && hold_ && hold_();
    }
    if (next && *next > clock_->NowNs() && !held) clock_->AdvanceNs(*next - clock_->NowNs());
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

bool ClockDriver::WaitUntilIdle(std::chrono::milliseconds limit) {
  // A loop between two of its pauses is briefly not waiting: idle means no waiter at any of a run of
  // looks, while the driver keeps moving the clock for whoever still waits.
  constexpr int kIdleLooks = 20;
  const auto end = std::chrono::steady_clock::now() + limit;
  int idle = 0;
  while (idle < kIdleLooks) {
    if (std::chrono::steady_clock::now() >= end) return false;
    idle = clock_->Waiters() == 0 ? idle + 1 : 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace common
}  // namespace tarn
}  // namespace quarn
