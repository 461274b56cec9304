// The runtime's one time base for latencies and deadlines measured in microseconds.
#pragma once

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

}  // namespace rpc
}  // namespace tarn
}  // namespace quarn
