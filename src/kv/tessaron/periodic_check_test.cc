// The heartbeat checkers' thread: a check at once and again after each period, a stop that ends a
// pause at once (a period of an hour would otherwise hold the join), no check after the join, a
// start while a thread is there ignored, and a start after a stop running again.
#include "kv/tessaron/periodic_check.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace quarn {
namespace tarn {
namespace kv {
namespace qz {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;

// Counts the checks and lets the test wait for a count.
class Checks {
 public:
  void Count() {
    std::lock_guard<std::mutex> lock(mu_);
    ++count_;
    cv_.notify_all();
  }
  // Whether `count` checks ran within a safety timeout.
  bool WaitFor(int count) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(20), [&] { return count_ >= count; });
  }
  int count() {
    std::lock_guard<std::mutex> lock(mu_);
    return count_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int count_ = 0;
};

TEST(PeriodicCheck, ChecksAtOnceAndStopEndsThePause) {
  Checks checks;
  PeriodicCheck check;
  check.Start(hours(1), [&checks] { checks.Count(); });
  ASSERT_TRUE(checks.WaitFor(1));
  check.Join();
  EXPECT_EQ(checks.count(), 1);
}

TEST(PeriodicCheck, ChecksEachPeriodUntilJoined) {
  Checks checks;
  PeriodicCheck check;
  check.Start(milliseconds(1), [&checks] { checks.Count(); });
  ASSERT_TRUE(checks.WaitFor(3));
  check.Join();
  const int seen = checks.count();
  // Joined: no thread is left to check again.
  check.Join();
  EXPECT_EQ(checks.count(), seen);
}

TEST(PeriodicCheck, StartWhileAThreadIsThereIsIgnored) {
  Checks first;
  Checks second;
  PeriodicCheck check;
  check.Start(hours(1), [&first] { first.Count(); });
  ASSERT_TRUE(first.WaitFor(1));
  check.Start(milliseconds(1), [&second] { second.Count(); });
  // Stopped but not joined: the thread is still there.
  check.Stop();
  check.Start(milliseconds(1), [&second] { second.Count(); });
  check.Join();
  EXPECT_EQ(first.count(), 1);
  EXPECT_EQ(second.count(), 0);
}

TEST(PeriodicCheck, StartAfterAStopRunsAgain) {
  PeriodicCheck check;
  // A join of a thread never started, and a stop before the start, are forgotten by the start.
  check.Join();
  check.Stop();
  Checks checks;
  check.Start(hours(1), [&checks] { checks.Count(); });
  ASSERT_TRUE(checks.WaitFor(1));
  check.Join();
  check.Start(hours(1), [&checks] { checks.Count(); });
  EXPECT_TRUE(checks.WaitFor(2));
}

}  // namespace
}  // namespace qz
}  // namespace kv
}  // namespace tarn
}  // namespace quarn
