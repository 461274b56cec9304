// The fake clock: it moves only when told, its waits follow the moves, its timers fire in order at
// their own due times.
#include "common/clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

namespace quarn {
namespace tarn {
namespace common {
namespace {

constexpr int64_t kMs = 1000000;

TEST(FakeClockTest, MovesOnlyWhenAdvanced) {
  FakeClock clock(5 * kMs);
  EXPECT_EQ(clock.NowNs(), 5 * kMs);
  clock.Advance(std::chrono::milliseconds(7));
  EXPECT_EQ(clock.NowNs(), 12 * kMs);
  clock.AdvanceNs(-3);  // never backwards
  EXPECT_EQ(clock.NowNs(), 12 * kMs);
}

TEST(FakeClockTest, WaitEndsWhenTheClockHasMovedFarEnough) {
  FakeClock clock;
  std::mutex mu;
  std::condition_variable cv;
  std::atomic<bool> done{false};
  const int64_t deadline = clock.NowNs() + 100 * kMs;
  std::thread waiter([&] {
    std::unique_lock<std::mutex> lock(mu);
    EXPECT_FALSE(clock.WaitUntil(lock, cv, deadline, [] { return false; }));
    done = true;
  });
  clock.Advance(std::chrono::milliseconds(99));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // real time alone ends nothing
  EXPECT_FALSE(done.load());
  clock.Advance(std::chrono::milliseconds(1));
  waiter.join();
  EXPECT_TRUE(done.load());
}

TEST(FakeClockTest, WaitEndsAtOnceWhenStopped) {
  FakeClock clock;
  std::mutex mu;
  std::condition_variable cv;
  bool stop = false;
  const int64_t deadline = clock.NowNs() + 3600 * 1000 * kMs;
  std::thread waiter([&] {
    std::unique_lock<std::mutex> lock(mu);
    EXPECT_TRUE(clock.WaitUntil(lock, cv, deadline, [&] { return stop; }));
  });
  {
    std::lock_guard<std::mutex> lock(mu);
    stop = true;
  }
  cv.notify_all();
  waiter.join();
}

TEST(FakeClockTest, TimersFireInOrderAtTheirDueTimes) {
  FakeClock clock(0);
  std::vector<int64_t> fired;  // NowNs() seen by each timer
  ASSERT_TRUE(clock.CallAfter(30 * kMs, [&] { fired.push_back(clock.NowNs()); }));
  ASSERT_TRUE(clock.CallAfter(10 * kMs, [&] {
    fired.push_back(clock.NowNs());
    // A timer that takes another one due within the same advance.
    clock.CallAfter(5 * kMs, [&] { fired.push_back(clock.NowNs()); });
  }));
  clock.Advance(std::chrono::milliseconds(9));
  EXPECT_TRUE(fired.empty());
  clock.Advance(std::chrono::milliseconds(21));
  EXPECT_EQ(fired, (std::vector<int64_t>{10 * kMs, 15 * kMs, 30 * kMs}));
  EXPECT_EQ(clock.NowNs(), 30 * kMs);
  EXPECT_EQ(clock.PendingTimers(), 0u);
}

// The driver jumps to each waited-for deadline in turn, and only while nothing holds it.
TEST(ClockDriverTest, TimeJumpsFromWaitToWaitUnlessHeld) {
  auto clock = std::make_shared<FakeClock>();
  std::atomic<bool> hold{true};
  ClockDriver driver(clock, [&] { return hold.load(); });
  std::mutex mu;
  std::condition_variable cv;
  std::vector<int64_t> woke;  // driven time at each wake, in ms
  std::thread waiter([&] {
    std::unique_lock<std::mutex> lock(mu);
    for (int64_t pause : {100, 100, 500}) {
      clock->WaitUntil(lock, cv, clock->NowNs() + pause * kMs, [] { return false; });
      woke.push_back(driver.DrivenNs() / kMs);
    }
  });
  while (clock->Waiters() == 0) std::this_thread::yield();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(driver.DrivenNs(), 0);  // held: nothing moves, however long real time runs
  EXPECT_EQ(clock->EarliestWaitNs(), clock->NowNs() + 100 * kMs);
  hold = false;
  waiter.join();
  EXPECT_EQ(woke, (std::vector<int64_t>{100, 200, 700}));
  EXPECT_TRUE(driver.WaitUntilIdle(std::chrono::seconds(10)));
  EXPECT_EQ(clock->Waiters(), 0u);
}

// Destroyed at exit after the clock's own statics: reads the real clock then, as a client drained by a
// static destructor does. Run under the sanitizers, reading a destroyed clock there fails the process.
struct ReadsTheClockAtExit {
  ~ReadsTheClockAtExit() {
    if (armed && Clock::Real()->NowNs() <= 0) std::abort();
  }
  bool armed = false;
} reads_the_clock_at_exit;

TEST(RealClockTest, StaysUsableWhileTheProcessExits) {
  EXPECT_GT(Clock::Real()->NowNs(), 0);  // constructed after the object above: destroyed before it
  reads_the_clock_at_exit.armed = true;
}

TEST(RealClockTest, TakesNoTimersAndMovesForward) {
  const std::shared_ptr<Clock>& clock = Clock::Real();
  EXPECT_FALSE(clock->CallAfter(0, [] {}));
  const int64_t a = clock->NowNs();
  EXPECT_GE(clock->NowNs(), a);
}

}  // namespace
}  // namespace common
}  // namespace tarn
}  // namespace quarn
