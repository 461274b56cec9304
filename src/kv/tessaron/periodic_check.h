// PeriodicCheck: a thread of its own that runs a check at once and then once per period until it is
// stopped. The registries' heartbeat checkers (slot, index and GC servers) run on one each: a stop
// must end the thread within one pass, not after the rest of a pause, so that a leader that steps
// down or a process that ends does not wait out a period.
//
// Thread safety: Start and Join are called by the owner's controlling thread (not from the check);
// Stop may be called from any thread, the check's own included.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace quarn {
namespace tarn {
namespace kv {
namespace qz {

class PeriodicCheck {
 public:
  PeriodicCheck() = default;
  // Joins the thread when it still runs.
  ~PeriodicCheck();
  PeriodicCheck(const PeriodicCheck&) = delete;
  PeriodicCheck& operator=(const PeriodicCheck&) = delete;

  // Starts the thread: `check` at once, then again each time `period` has passed since the last one
  // ended. Nothing when a thread is already there (running, or stopped and not yet joined). A stop
  // requested before the start is forgotten.
  void Start(std::chrono::milliseconds period, std::function<void()> check);
  // Asks the thread to end: a pause ends at once, a running check is not interrupted. Does not wait.
  void Stop();
  // Stop, then waits for the thread (at once when none was started).
  void Join();

 private:
  void Run(std::chrono::milliseconds period, const std::function<void()>& check);

  std::mutex mu_;
  std::condition_variable stopped_cv_;  // with mu_, wakes the pause on a stop
  bool stop_ = false;                   // protected by mu_
  std::thread thread_;                  // touched only by the controlling thread
};

}  // namespace qz
}  // namespace kv
}  // namespace tarn
}  // namespace quarn
