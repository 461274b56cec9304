// The runtime's one time base for latencies and deadlines measured in microseconds.
#pragma once

#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdint>

namespace quarn {
namespace tarn {
namespace rpc {

// Microseconds of the monotonic clock; only differences are meaningful.
inline int64_t MonotonicUs() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

namespace internal {
// Added to the coarse clock: tests move it forward to reach a server's connection time-outs without
// waiting for them in real time.
inline std::atomic<int64_t> g_coarse_clock_advance_ms{0};
}  // namespace internal

// Milliseconds of the coarse monotonic clock (a few ms of resolution, very cheap): activity stamps
// and a server's connection time-outs.
inline int64_t CoarseMonotonicMs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000 +
         internal::g_coarse_clock_advance_ms.load(std::memory_order_relaxed);
}

// Tests: moves the coarse clock forward by `ms` for the rest of the process.
inline void AdvanceCoarseClockForTest(int64_t ms) {
  internal::g_coarse_clock_advance_ms.fetch_add(ms, std::memory_order_relaxed);
}

}  // namespace rpc
}  // namespace tarn
}  // namespace quarn
