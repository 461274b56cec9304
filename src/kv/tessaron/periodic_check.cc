// The heartbeat checkers' thread; see periodic_check.h.
#include "kv/tessaron/periodic_check.h"

#include <utility>

namespace quarn {
namespace tarn {
namespace kv {
namespace qz {

PeriodicCheck::~PeriodicCheck() { Join(); }

void PeriodicCheck::Start(std::chrono::milliseconds period, std::function<void()> check) {
  // A finished thread stays joinable until it is joined, and assigning over a joinable std::thread
  // would terminate the process.
  if (thread_.joinable()) return;
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = false;
  }
  thread_ = std::thread([this, period, check = std::move(check)] { Run(period, check); });
}

void PeriodicCheck::Stop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
  }
  stopped_cv_.notify_all();
}

void PeriodicCheck::Join() {
  Stop();
  if (thread_.joinable()) thread_.join();
}

void PeriodicCheck::Run(std::chrono::milliseconds period, const std::function<void()>& check) {
  std::unique_lock<std::mutex> lock(mu_);
  while (!stop_) {
    // Released so that Stop can take mu_ while the check runs, even when the check itself calls
    // it.
    lock.unlock();
    check();
    lock.lock();
    // The predicate is tested before sleeping, so a stop made during the check skips the pause.
    stopped_cv_.wait_for(lock, period, [this] { return stop_; });
  }
}

}  // namespace qz
}  // namespace kv
}  // namespace tarn
}  // namespace quarn
