// Test helpers for coroutines: an environment that the test thread drives by hand (queued jobs, timers
// on a fake clock, a switch that refuses jobs) and a coroutine built from a callable.
//
// Threading: ManualEnv::Run and Refuse may be called from any thread; everything else of ManualEnv
// belongs to the thread that drives it (the environment's thread).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "common/coroutine.h"

namespace quarn {
namespace tarn {
namespace common {
namespace coroutine {
namespace testutil {

class ManualEnv : public CoroutineEnv {
 public:
  ManualEnv() = default;
  ManualEnv(const ManualEnv&) = delete;
  ManualEnv& operator=(const ManualEnv&) = delete;

  int AddTimer(std::function<void()>&& fn, unsigned ms) override;
  // 0 and queued, or the refusal code set with Refuse (the job is dropped).
  int Run(std::function<void()>&& fn) override;

  // A non-zero code makes Run refuse every job with it; 0 accepts again.
  void Refuse(int code);
  // Runs queued jobs, also those queued meanwhile, until none is left; how many ran.
  int RunPending();
  // Waits until a job is queued, then runs it; false after `timeout` (a safety net, never a pace).
  bool WaitAndRunOne(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Waits until Run has refused `count` jobs in all; false after `timeout`.
  bool WaitForRefusals(int count, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Moves the fake clock on by `ms` and fires the timers that are due, earliest first.
  void AdvanceMs(unsigned ms);
  // Timers armed and not fired yet.
  size_t PendingTimers() const { return timers_.size(); }
  // The delay of every AddTimer so far, in order.
  const std::vector<unsigned>& TimerDelays() const { return delays_; }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;  // protected by mu_
  int refuse_code_ = 0;                     // protected by mu_
  int refused_ = 0;                         // protected by mu_

  // Environment's thread only.
  uint64_t now_ms_ = 0;
  uint64_t seq_ = 0;
  std::map<std::pair<uint64_t, uint64_t>, std::function<void()>> timers_;  // (deadline, seq) -> fn
  std::vector<unsigned> delays_;
};

// Runs a callable as its body.
class FnCoroutine : public CoroutineBase {
 public:
  using Body = std::function<int(CoroutineBase*)>;
  explicit FnCoroutine(Body body) : body_(std::move(body)) {}
  int CoEntry(std::weak_ptr<CoroutineBase>) override { return body_(this); }

 private:
  Body body_;
};

inline std::shared_ptr<CoroutineBase> MakeCo(FnCoroutine::Body body) {
  return std::make_shared<FnCoroutine>(std::move(body));
}

}  // namespace testutil
}  // namespace coroutine
}  // namespace common
}  // namespace tarn
}  // namespace quarn
