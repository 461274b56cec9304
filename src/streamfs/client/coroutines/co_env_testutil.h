// ThreadEnv: a coroutine environment on a thread of its own, as the client's polling thread is, for the
// call coroutines' tests: jobs in order, timers by deadline, Call runs one coroutine to its end.
//
// Thread safety: Run, AddTimer and Call from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "common/coroutine.h"

namespace quarn {
namespace tarn {
namespace streamfs {
namespace client {
namespace testutil {

class ThreadEnv : public common::coroutine::CoroutineEnv {
 public:
  ThreadEnv();
  ~ThreadEnv() override;
  int AddTimer(std::function<void()>&& fn, unsigned ms) override;
  int Run(std::function<void()>&& fn) override;
  // Runs `co` to its end on the environment's thread; its result.
  int Call(std::shared_ptr<common::coroutine::CoroutineBase> co);

 private:
  void Loop();

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  std::multimap<std::chrono::steady_clock::time_point, std::function<void()>> timers_;
  bool stop_ = false;
  std::thread thread_;
};

// Jobs and timers run only when the test says (on the test's thread); Run can be told to refuse, as a
// full work queue does.
class ManualEnv : public common::coroutine::CoroutineEnv {
 public:
  int AddTimer(std::function<void()>&& fn, unsigned ms) override;
  int Run(std::function<void()>&& fn) override;
  // Runs queued jobs until none is left.
  void Drain();
  // Runs the oldest timer, then drains; false when no timer is armed.
  bool FireTimer();
  size_t timers() const { return timers_.size(); }

  // Run answers this code (0: accepts).
  int refuse_run = 0;

 private:
  std::deque<std::function<void()>> jobs_;
  std::deque<std::function<void()>> timers_;
};

}  // namespace testutil
}  // namespace client
}  // namespace streamfs
}  // namespace tarn
}  // namespace quarn
