// LocalTimer: one-shot timers owned by one thread and fired by that thread's own polling loop.
//
// Threading: each thread has its own instance behind a thread-local pointer (GetInstance), so nothing
// takes a lock; every operation on an instance must run on its owning thread. Work for another
// thread's timers travels through that thread's own queues.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <unordered_map>
#include <utility>

#include "common/perf_clock.h"

namespace quarn {
namespace tarn {
namespace common {

// The callback of a timer; not owned by the timer. Exactly one of Run (the timer fired) and Cancel
// (it was cancelled) is called per timer, and neither when the instance is destroyed. A context may
// free itself inside either call.
class LocalTimerContext {
 public:
  virtual ~LocalTimerContext() = default;
  virtual void Run(uint64_t id) = 0;
  virtual void Cancel(uint64_t id) = 0;
};

// Deadlines are nanoseconds of the timers' clock, Now(): PerfClock::FioNow plus a test-only offset that
// is 0 in production. Ids start at 1 per instance and are never reused by it. Timers armed for the same
// deadline fire in arming order: each moves to the first free nanosecond at or after its deadline.
class LocalTimer {
 public:
  // The timers' clock in nanoseconds; users whose time-outs run on these timers read their time here.
  static uint64_t Now() { return PerfClock::FioNow() + test_offset_ns_.load(std::memory_order_relaxed); }
  // Test-only: moves the clock forward by `ns` for every thread; ResetTestOffset puts it back.
  static void AdvanceForTest(uint64_t ns) { test_offset_ns_.fetch_add(ns, std::memory_order_relaxed); }
  static void ResetTestOffset() { test_offset_ns_.store(0, std::memory_order_relaxed); }

  // The calling thread's instance, created on its first call.
  static LocalTimer* GetInstance();
  // Frees the calling thread's instance and its pending timers without calling their contexts; the
  // next GetInstance creates a fresh one. A thread that ends without calling it has its instance freed
  // the same way.
  static void Destroy();

  LocalTimer(const LocalTimer&) = delete;
  LocalTimer& operator=(const LocalTimer&) = delete;

  // Relative to now.
  uint64_t StartTimer(uint64_t ms, LocalTimerContext* context);
  uint64_t StartTimerUs(uint64_t us, LocalTimerContext* context);
  // Absolute points of the clock.
  uint64_t StartTimerAt(uint64_t ms, LocalTimerContext* context);
  uint64_t StartTimerAtUs(uint64_t us, LocalTimerContext* context);
  uint64_t StartTimerAtInternal(uint64_t ns, LocalTimerContext* context);
  uint64_t StartTimerInternal(uint64_t ns, LocalTimerContext* context);

  // Calls the context's Cancel(id) when `id` is pending; does nothing otherwise.
  void CancelTimer(uint64_t id);
  bool Exist(uint64_t id) const;
  // The pending timer's deadline in ns; 0 when `id` is not pending.
  uint64_t GetTimestampNs(uint64_t id) const;
  // The earliest pending deadline in ns; 0 when no timer is pending.
  uint64_t NextDeadlineNs() const { return deadlines_.empty() ? 0 : deadlines_.begin()->first; }
  // Fires every timer due now, in deadline order. Timers armed or cancelled by a Run act on a later
  // pass: all due timers are taken out before the first Run.
  void Process();

 private:
  LocalTimer() = default;
  ~LocalTimer() = default;

  std::unordered_map<uint64_t, uint64_t> ids_;                             // id -> deadline
  std::map<uint64_t, std::pair<uint64_t, LocalTimerContext*>> deadlines_;  // deadline -> (id, context)
  uint64_t next_id_ = 1;

  static thread_local LocalTimer* p_instance;
  static inline std::atomic<uint64_t> test_offset_ns_{0};
};

}  // namespace common
}  // namespace tarn
}  // namespace quarn
