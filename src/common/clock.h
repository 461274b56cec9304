// Clock: the time base of code whose behaviour depends on elapsed time (lease deadlines, keep-alive
// schedules, retry pauses), injectable so that tests drive time instead of sleeping.
//
// Real() is the process's steady clock. FakeClock stands still until a test moves it; every wait and
// timer measured on it follows the moves, so a test of a 3-second lease runs in milliseconds.
// ClockDriver moves a FakeClock on by itself for tests whose code waits on it from threads of its own:
// time jumps from one waited-for deadline to the next, and stands still while the test says so (while
// a peer's answer is on its way, say), so a timeout fires only when nothing the test awaits is pending.
//
// Threading: every operation of both clocks may be called from any thread at once.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <utility>

namespace quarn {
namespace tarn {
namespace common {

class Clock {
 public:
  virtual ~Clock() = default;

  // Nanoseconds of a monotonic time base; only differences are meaningful.
  virtual int64_t NowNs() = 0;

  // Waits on `cv` (with `lock` held on entry and on return) until `stop()` holds or this clock has
  // reached `deadline_ns`. Whoever changes what `stop` reads notifies `cv` under the lock. Returns
  // stop().
  virtual bool WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, int64_t deadline_ns,
                         const std::function<bool()>& stop) = 0;

  // Takes `fire` to call once `delay_ns` of this clock have passed, on the thread that moves the clock,
  // and returns true; or returns false without taking it, when the clock moves with real time and the
  // caller's own real timer does the job (the real clock).
  virtual bool CallAfter(int64_t delay_ns, std::function<void()> fire) { return false; }

  // The process's steady clock, shared.
  static const std::shared_ptr<Clock>& Real();
};

class RealClock : public Clock {
 public:
  int64_t NowNs() override;
  bool WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, int64_t deadline_ns,
                 const std::function<bool()>& stop) override;
};

// A clock that moves only when told. Waiters look at it at least every millisecond of real time, so a
// move reaches them within that; timers fire inside Advance, on the caller's thread, earliest first,
// each seeing NowNs() at its own due time.
class FakeClock : public Clock {
 public:
  explicit FakeClock(int64_t start_ns = 1000000000LL) : now_ns_(start_ns) {}
  FakeClock(const FakeClock&) = delete;
  FakeClock& operator=(const FakeClock&) = delete;

  int64_t NowNs() override { return now_ns_.load(std::memory_order_acquire); }
  bool WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, int64_t deadline_ns,
                 const std::function<bool()>& stop) override;
  bool CallAfter(int64_t delay_ns, std::function<void()> fire) override;

  // Moves the clock on by `ns` (not backwards), firing the timers that come due on the way.
  void AdvanceNs(int64_t ns);
  template <typename Rep, typename Period>
  void Advance(std::chrono::duration<Rep, Period> d) {
    AdvanceNs(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count());
  }
  // Timers taken and not fired yet.
  size_t PendingTimers() const;
  // Threads inside WaitUntil now, and the earliest deadline one of them waits for.
  size_t Waiters() const;
  std::optional<int64_t> EarliestWaitNs() const;

 private:
  std::atomic<int64_t> now_ns_;
  mutable std::mutex waiters_mu_;
  std::multiset<int64_t> waits_;  // protected by waiters_mu_: the deadlines of the threads waiting
  // Serialises Advance, so that timers fire in order and the clock never jumps past one that is due.
  std::mutex advance_mu_;
  mutable std::mutex timers_mu_;
  uint64_t timer_seq_ = 0;                                                 // protected by timers_mu_
  std::map<std::pair<int64_t, uint64_t>, std::function<void()>> timers_;  // protected by timers_mu_
};

// Drives a FakeClock from a thread of its own: whenever a thread waits on the clock and `hold` (when
// given) answers false, the clock moves on to the earliest deadline waited for. Real time only paces
// the driver's look (about once a millisecond); what happens is decided by the waits and `hold`.
// `hold` runs on the driver's thread under the driver's lock (set_hold waits for a test under way) and
// must not wait on the clock itself.
class ClockDriver {
 public:
  explicit ClockDriver(std::shared_ptr<FakeClock> clock, std::function<bool()> hold = nullptr);
  ~ClockDriver();
  ClockDriver(const ClockDriver&) = delete;
  ClockDriver& operator=(const ClockDriver&) = delete;

  // Replaces the hold test (null: never hold).
  void set_hold(std::function<bool()> hold);
  FakeClock& clock() { return *clock_; }
  // Nanoseconds the driver has moved the clock on since it started.
  int64_t DrivenNs() const { return clock_->NowNs() - start_ns_; }
  // Waits until no thread waits on the clock (every loop that pauses on it has ended); false after
  // `limit` of real time (a safety net against a loop that never ends).
  bool WaitUntilIdle(std::chrono::milliseconds limit);

 private:
  void Run();

  const std::shared_ptr<FakeClock> clock_;
  const int64_t start_ns_;
  std::mutex mu_;
  std::function<bool()> hold_;  // protected by mu_
  bool stop_ = false;           // protected by mu_
  std::thread thread_;
};

}  // namespace common
}  // namespace tarn
}  // namespace quarn
