// Sync points: named places in the code where a test can run a callback or make one thread wait for
// another, to reproduce an interleaving (a lease lost while a renewal is in flight, a watch reset
// during a campaign) without sleeping.
//
//   TARN_SYNC_POINT("EtcdLease::ExpiryPass:Done");
//   TARN_SYNC_POINT_ARG("EtcdLease::Loss", &lease_id);
//
// The points exist only in builds configured with TARN_SYNC_POINTS (on by default when the tests are
// built, see the README); otherwise the macros expand to nothing and cost nothing. In a build with
// them, a point costs one atomic load until a test enables processing.
//
// Test use:
//   SyncPoint* sp = SyncPoint::Get();
//   sp->LoadDependency({{"A:Done", "B:Start"}});  // a thread at B:Start waits until A:Done was passed
//   sp->SetCallback("C", [](void* arg) { ... });
//   sp->EnableProcessing();
//   ...
//   sp->DisableProcessing(); sp->ClearAll();      // or hold a SyncPointScope
//
// Threading: every operation may be called from any thread. Callbacks run on the thread that passes
// the point, without any lock of the facility held; a callback must not clear the facility.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace quarn {
namespace tarn {
namespace common {

class SyncPoint {
 public:
  static SyncPoint* Get();

  // Whether this build has the points compiled in; tests that need them skip otherwise.
  static constexpr bool Compiled() {
#if defined(TARN_SYNC_POINTS)
    return true;
#else
    return false;
#endif
  }

  SyncPoint(const SyncPoint&) = delete;
  SyncPoint& operator=(const SyncPoint&) = delete;

  // Replaces the dependencies: a thread reaching a successor waits until each of its predecessors
  // has been passed at least once since the last ClearAll or LoadDependency.
  void LoadDependency(const std::vector<std::pair<std::string, std::string>>& predecessor_successor);
  // Runs `callback` with the point's argument (null for TARN_SYNC_POINT) at every pass of `point`.
  void SetCallback(const std::string& point, std::function<void(void*)> callback);
  void ClearCallback(const std::string& point);
  // Drops dependencies, callbacks and pass counts.
  void ClearAll();

  void EnableProcessing();
  void DisableProcessing();

  // Passes of `point` since processing was enabled or the facility cleared.
  int Count(const std::string& point) const;
  // Waits until `point` was passed `count` times in all; false after `timeout_ms` of real time (a
  // safety net against a hung test, never a pace).
  bool WaitForCount(const std::string& point, int count, int64_t timeout_ms = 10000);

  // What the macros call.
  void Process(const char* point, void* arg);

 private:
  SyncPoint() = default;

  std::atomic<bool> enabled_{false};

  mutable std::mutex mu_;
  std::condition_variable cv_;
  // Protected by mu_.
  std::map<std::string, std::vector<std::string>> predecessors_;  // successor -> predecessors
  std::map<std::string, std::function<void(void*)>> callbacks_;
  std::map<std::string, int> counts_;
  std::set<std::string> passed_;
  int callbacks_running_ = 0;
};

// Enables processing for a test's scope and clears everything at its end.
class SyncPointScope {
 public:
  SyncPointScope() { SyncPoint::Get()->EnableProcessing(); }
  ~SyncPointScope() {
    SyncPoint::Get()->DisableProcessing();
    SyncPoint::Get()->ClearAll();
  }
  SyncPointScope(const SyncPointScope&) = delete;
  SyncPointScope& operator=(const SyncPointScope&) = delete;
};

}  // namespace common
}  // namespace tarn
}  // namespace quarn

#if defined(TARN_SYNC_POINTS)
#define TARN_SYNC_POINT(name) ::quarn::tarn::common::SyncPoint::Get()->Process((name), nullptr)
#define TARN_SYNC_POINT_ARG(name, arg) ::quarn::tarn::common::SyncPoint::Get()->Process((name), (arg))
#else
#define TARN_SYNC_POINT(name) static_cast<void>(0)
#define TARN_SYNC_POINT_ARG(name, arg) static_cast<void>(0)
#endif
