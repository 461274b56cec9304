// The runtime's one time base for latencies and deadlines measured in microseconds.
#pragma once

#include <time.h>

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

// Milliseconds of the coarse monotonic clock (a few ms of resolution, very cheap): activity stamps.
inline int64_t CoarseMonotonicMs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

}  // namespace rpc
}  // namespace tarn
}  // namespace quarn
