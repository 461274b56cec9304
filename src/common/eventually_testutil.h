// Eventually: a test's wait for what other threads or processes do. `done` is looked at every `poll`
// until it holds; false when it still does not after `limit` of real time. The limit is a safety net
// so that a broken build fails instead of hanging, never a pace: waits on driven time use the fake
// clocks and sync points instead.
//
// Thread safety: a plain function; `done` runs on the calling thread.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace quarn {
namespace tarn {
namespace common {
namespace testutil {

inline bool Eventually(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = std::chrono::seconds(15),
                       std::chrono::milliseconds poll = std::chrono::milliseconds(5)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(poll);
  }
  return done();
}

}  // namespace testutil
}  // namespace common
}  // namespace tarn
}  // namespace quarn
