// The sync-point facility (see sync_point.h).
#include "common/sync_point.h"

#include <chrono>

namespace quarn {
namespace tarn {
namespace common {

// Lets tests order threads at named points through one process-wide object. A thread passing a
// point goes through Process: it waits for the point's predecessors, runs a callback if one is
// set, then records the pass and wakes the waiters. One mutex guards the maps, and one condition
// variable serves successors, WaitForCount and the clearing calls that wait for running callbacks
// to end. That sharing is why wake-ups use notify_all.
SyncPoint* SyncPoint::Get() {
  // Never destroyed: points may be passed by threads that outlive static destruction.
  static SyncPoint* const kInstance = new SyncPoint();
  return kInstance;
}

void SyncPoint::LoadDependency(const std::vector<std::pair<std::string, std::string>>& predecessor_successor) {
  std::lock_guard<std::mutex> lock(mu_);
  predecessors_.clear();
  passed_.clear();
  for (const auto& edge : predecessor_successor) predecessors_[edge.second].push_back(edge.first);
  cv_.notify_all();
}

void SyncPoint::SetCallback(const std::string& point, std::function<void(void*)> callback) {
  std::lock_guard<std::mutex> lock(mu_);
  callbacks_[point] = std::move(callback);
}

void SyncPoint::ClearCallback(const std::string& point) {
  std::unique_lock<std::mutex> lock(mu_);
  // A callback that is running still uses its function object.
  cv_.wait(lock, [this] { return callbacks_running_ == 0; });
  callbacks_.erase(point);
}

void SyncPoint::ClearAll() {
  std::unique_lock<std::mutex> lock(mu_);
  // Called from a callback, this would never return, since that callback is itself counted in
  // callbacks_running_.
  cv_.wait(lock, [this] { return callbacks_running_ == 0; });
  predecessors_.clear();
  callbacks_.clear();
  counts_.clear();
  passed_.clear();
  cv_.notify_all();
}

void SyncPoint::EnableProcessing() { enabled_.store(true, std::memory_order_release); }

void SyncPoint::DisableProcessing() {
  // The flag changes first. Taking mu_ before notifying ensures that a waiter which just read the
  // old flag is already asleep and gets the wake-up.
  enabled_.store(false, std::memory_order_release);
  // Threads waiting for a predecessor are let go.
  std::lock_guard<std::mutex> lock(mu_);
  cv_.notify_all();
}

int SyncPoint::Count(const std::string& point) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = counts_.find(point);
  return it == counts_.end() ? 0 : it->second;
}

bool SyncPoint::WaitForCount(const std::string& point, int count, int64_t timeout_ms) {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] {
    auto it = counts_.find(point);
    return it != counts_.end() && it->second >= count;
  });
}

void SyncPoint::Process(const char* point, void* arg) {
  if (!enabled_.load(std::memory_order_acquire)) return;
  const std::string name(point);
  std::unique_lock<std::mutex> lock(mu_);
  auto deps = predecessors_.find(name);
  if (deps != predecessors_.end()) {
    // Copied because the wait releases mu_, and LoadDependency or ClearAll may then destroy the
    // stored vector.
    const std::vector<std::string> needed = deps->second;
    cv_.wait(lock, [&] {
      if (!enabled_.load(std::memory_order_acquire)) return true;
      for (const std::string& p : needed) {
        if (passed_.count(p) == 0) return false;
      }
      return true;
    });
  }
  auto cb = callbacks_.find(name);
  if (cb != callbacks_.end()) {
    // Copied so that SetCallback can replace the entry while mu_ is released for the call.
    std::function<void(void*)> callback = cb->second;
    ++callbacks_running_;
    lock.unlock();
    callback(arg);
    lock.lock();
    --callbacks_running_;
  }
  // Recorded after the callback returns, so a successor is not let through while the predecessor's
  // first callback still runs.
  passed_.insert(name);
  ++counts_[name];
  cv_.notify_all();
}

}  // namespace common
}  // namespace tarn
}  // namespace quarn
