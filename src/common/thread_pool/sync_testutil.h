// Sync points for tests of the runtime threads: a gate that holds tasks until opened and a counter
// that can be waited for. Waits carry a generous timeout as a safety net so that a broken build fails
// instead of hanging; they never pace a test.
//
// Thread safety: every member may be called from any thread.
#pragma once

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

namespace quarn {
namespace tarn {
namespace common {
namespace testutil {

constexpr std::chrono::seconds kSafetyTimeout{20};

class Gate {
 public:
  void Open() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
    cond_.notify_all();
  }
  // True once opened; false after the safety timeout.
  bool Wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    return cond_.wait_for(lock, kSafetyTimeout, [this] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cond_;
  bool open_ = false;
};

class Counter {
 public:
  void Add(int64_t n = 1) {
    std::lock_guard<std::mutex> lock(mutex_);
    value_ += n;
    cond_.notify_all();
  }
  int64_t Get() {
    std::lock_guard<std::mutex> lock(mutex_);
    return value_;
  }
  // True once the value has reached `target`; false after the safety timeout.
  bool WaitFor(int64_t target) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cond_.wait_for(lock, kSafetyTimeout, [&] { return value_ >= target; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cond_;
  int64_t value_ = 0;
};

inline std::string CurrentThreadName() {
  char name[32] = {0};
  pthread_getname_np(pthread_self(), name, sizeof(name));
  return name;
}

}  // namespace testutil
}  // namespace common
}  // namespace tarn
}  // namespace quarn
