// Tests of the per-thread local timer.
#include "common/local_timer.h"

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/perf_clock.h"

namespace quarn {
namespace tarn {
namespace common {
namespace {

// Records every call as "run:<id>" or "cancel:<id>"; `on_run` may act on the timer from inside Run.
class RecordingContext : public LocalTimerContext {
 public:
  // Keeps only the pointer, so the vector must outlive every call made through this context.
  explicit RecordingContext(std::vector<std::string>* calls) : calls_(calls) {}
  void Run(uint64_t id) override {
    calls_->push_back("run:" + std::to_string(id));
    // The call is recorded first, so whatever the hook triggers appears after it in the list.
    if (on_run) on_run(id);
  }
  void Cancel(uint64_t id) override { calls_->push_back("cancel:" + std::to_string(id)); }

  std::function<void(uint64_t)> on_run;

 private:
  std::vector<std::string>* calls_;
};

// Each test starts and ends with a fresh instance on its thread.
class LocalTimerTest : public ::testing::Test {
 protected:
  // The instance belongs to the thread, not to the fixture: without this, pending timers and the
  // id counter would carry over between tests on one thread, and checks for id 1 would fail.
  void SetUp() override { LocalTimer::Destroy(); }
  void TearDown() override { LocalTimer::Destroy(); }

  // Looked up on each call, so a test that calls Destroy gets the new instance and not a dangling
  // pointer.
  LocalTimer* timer() { return LocalTimer::GetInstance(); }
  // One millisecond back, so small additions such as d + 10 ns are still due at the next Process.
  static uint64_t PastNs() { return PerfClock::FioNow() - 1000000; }

  std::vector<std::string> calls_;
  RecordingContext context_{&calls_};
};

TEST_F(LocalTimerTest, TimerFiresAtTheNextProcessNotWhenArmed) {
  // A zero delay sets the deadline to the current time, yet StartTimer itself never calls Run.
  uint64_t id = timer()->StartTimer(0, &context_);
  EXPECT_EQ(id, 1u);
  EXPECT_TRUE(calls_.empty());
  EXPECT_TRUE(timer()->Exist(id));
  timer()->Process();
  EXPECT_EQ(calls_, (std::vector<std::string>{"run:1"}));
  EXPECT_FALSE(timer()->Exist(id));
  timer()->Process();
  EXPECT_EQ(calls_.size(), 1u);  // once only
}

TEST_F(LocalTimerTest, FutureTimerWaits) {
  uint64_t id = timer()->StartTimer(3600 * 1000, &context_);
  // The same hour as above in microseconds. 3,600,000,000 does not fit a 32-bit int, hence the
  // ULL.
  uint64_t id_us = timer()->StartTimerUs(3600ULL * 1000 * 1000, &context_);
  timer()->Process();
  EXPECT_TRUE(calls_.empty());
  EXPECT_TRUE(timer()->Exist(id));
  EXPECT_GT(timer()->GetTimestampNs(id), PerfClock::FioNow());
  EXPECT_GT(timer()->GetTimestampNs(id_us), PerfClock::FioNow());
}

TEST_F(LocalTimerTest, TimersFireInDeadlineThenArmingOrder) {
  const uint64_t d = PastNs();
  // Armed first but due last, which shows that the deadline outranks arming order. The gap of 10
  // leaves room for the shifted d + 1 and d + 2 below.
  uint64_t late = timer()->StartTimerAtInternal(d + 10, &context_);
  uint64_t first = timer()->StartTimerAtInternal(d, &context_);
  uint64_t second = timer()->StartTimerAtInternal(d, &context_);
  uint64_t third = timer()->StartTimerAtInternal(d, &context_);
  EXPECT_EQ(timer()->GetTimestampNs(first), d);
  EXPECT_EQ(timer()->GetTimestampNs(second), d + 1);
  EXPECT_EQ(timer()->GetTimestampNs(third), d + 2);
  EXPECT_EQ(timer()->GetTimestampNs(late), d + 10);
  timer()->Process();
  EXPECT_EQ(calls_, (std::vector<std::string>{"run:" + std::to_string(first), "run:" + std::to_string(second),
                                              "run:" + std::to_string(third),
                                              "run:" + std::to_string(late)}));
}

// Absolute times are only scaled, with no current time added: 5 ms is 5,000,000 ns and 7 us is
// 7,000 ns.
TEST_F(LocalTimerTest, AbsoluteUnitsConvertToNanoseconds) {
  uint64_t ms = timer()->StartTimerAt(5, &context_);
  uint64_t us = timer()->StartTimerAtUs(7, &context_);
  EXPECT_EQ(timer()->GetTimestampNs(ms), 5000000u);
  EXPECT_EQ(timer()->GetTimestampNs(us), 7000u);
}

TEST_F(LocalTimerTest, CancelCallsCancelOnceAndOnlyForPendingTimers) {
  uint64_t pending = timer()->StartTimer(3600 * 1000, &context_);
  uint64_t fired = timer()->StartTimerAtInternal(PastNs(), &context_);
  timer()->Process();
  // Drops the "run" entry of the fired timer, so that the later size check counts cancellations
  // alone.
  calls_.clear();
  timer()->CancelTimer(pending);
  EXPECT_EQ(calls_, (std::vector<std::string>{"cancel:" + std::to_string(pending)}));
  timer()->CancelTimer(pending);  // already cancelled
  timer()->CancelTimer(fired);    // already fired
  timer()->CancelTimer(999);      // never issued
  timer()->Process();
  EXPECT_EQ(calls_.size(), 1u);
  EXPECT_FALSE(timer()->Exist(pending));
  EXPECT_EQ(timer()->GetTimestampNs(pending), 0u);
}

TEST_F(LocalTimerTest, RunActsOnLaterPassesOnly) {
  const uint64_t d = PastNs();
  uint64_t a = timer()->StartTimerAtInternal(d, &context_);
  uint64_t b = timer()->StartTimerAtInternal(d + 5, &context_);
  uint64_t rearmed = 0;
  context_.on_run = [&](uint64_t id) {
    // Both timers and the rearmed one share this context, so without the filter each run would
    // cancel and arm again.
    if (id != a) return;
    timer()->CancelTimer(b);  // collected in this pass already: finds nothing, b still runs
    rearmed = timer()->StartTimer(0, &context_);
  };
  timer()->Process();
  EXPECT_EQ(calls_, (std::vector<std::string>{"run:" + std::to_string(a), "run:" + std::to_string(b)}));
  context_.on_run = nullptr;
  // The rearmed timer entered the map after the first pass had taken its due timers, so only this
  // second pass can fire it.
  timer()->Process();
  EXPECT_EQ(calls_.back(), "run:" + std::to_string(rearmed));
}

TEST_F(LocalTimerTest, TestOffsetMovesTheClockOfEveryThread) {
  uint64_t id = timer()->StartTimer(3600 * 1000, &context_);
  const uint64_t before = LocalTimer::Now();
  // One hour in nanoseconds, the delay of the timer above, so that timer becomes due without
  // waiting.
  LocalTimer::AdvanceForTest(3600ULL * 1000000000);
  timer()->Process();
  EXPECT_EQ(calls_, (std::vector<std::string>{"run:" + std::to_string(id)}));
  uint64_t seen = 0;
  std::thread t([&] { seen = LocalTimer::Now(); });
  t.join();
  EXPECT_GE(seen, before + 3600ULL * 1000000000);
  // The offset is shared by all threads and Destroy does not touch it, so it has to be put back
  // here or later tests would run on a shifted clock.
  LocalTimer::ResetTestOffset();
  EXPECT_LT(LocalTimer::Now(), before + 3600ULL * 1000000000);
}

// One timer is already due and one is an hour away; neither gets Run or Cancel. Id 1 afterwards
// shows that the counter lives in the instance.
TEST_F(LocalTimerTest, DestroyDropsTimersSilentlyAndRestartsIds) {
  timer()->StartTimerAtInternal(PastNs(), &context_);
  timer()->StartTimer(3600 * 1000, &context_);
  LocalTimer::Destroy();
  EXPECT_TRUE(calls_.empty());
  EXPECT_EQ(timer()->StartTimer(0, &context_), 1u);
}

TEST_F(LocalTimerTest, EachThreadHasItsOwnInstance) {
  uint64_t here = timer()->StartTimer(3600 * 1000, &context_);
  uint64_t there = 0;
  LocalTimer* other = nullptr;
  std::thread t([&] {
    std::vector<std::string> calls;
    RecordingContext ctx(&calls);
    other = LocalTimer::GetInstance();
    there = other->StartTimer(3600 * 1000, &ctx);
    // Frees the pending timer while ctx, which it points to, still exists.
    LocalTimer::Destroy();
  });
  t.join();
  EXPECT_EQ(here, 1u);
  EXPECT_EQ(there, 1u);
  // Only addresses are compared, as the other instance is already freed. This thread's instance
  // was alive the whole time, so the two could not have shared an address.
  EXPECT_NE(other, timer());
}

}  // namespace
}  // namespace common
}  // namespace tarn
}  // namespace quarn
