// Tests of the process-wide log rate limiter, driven by a fake clock.
#include "common/log/log_limit.h"

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace quarn {
namespace tarn {
namespace common {
namespace {

std::atomic<int64_t> g_fake_now{0};
int64_t FakeNow() { return g_fake_now.load(); }

constexpr uint64_t kUntouched = 777;

// One call: the reported number, or -1 when the call was dropped.
int64_t Call(LogLimitRecorder* rec, std::string_view file, int line, int64_t interval, uint64_t max) {
  uint64_t n = kUntouched;
  if (rec->ShouldLimit(file, line, interval, max, &n)) {
    EXPECT_EQ(n, kUntouched) << "a dropped call must not report";
    return -1;
  }
  return static_cast<int64_t>(n);
}

class LogLimitTest : public ::testing::Test {
 protected:
  void SetUp() override { g_fake_now = 100000; }
  LogLimitRecorder rec_{&FakeNow};
};

TEST_F(LogLimitTest, SixtyTenPassesTenOfTwentyFiveThenReportsTheWholeWindow) {
  for (int i = 1; i <= 25; ++i) {
    EXPECT_EQ(Call(&rec_, "a.cc", 7, 60, 10), i <= 10 ? i : -1) << "call " << i;
    if (i % 5 == 0) g_fake_now += 2;  // the calls spread over part of the minute
  }
  g_fake_now = 100000 + 59;
  EXPECT_EQ(Call(&rec_, "a.cc", 7, 60, 10), -1) << "the window lasts 60 whole seconds";
  g_fake_now = 100000 + 60;
  EXPECT_EQ(Call(&rec_, "a.cc", 7, 60, 10), 27) << "26 calls of the old window plus this one";
  EXPECT_EQ(Call(&rec_, "a.cc", 7, 60, 10), 2);
}

TEST_F(LogLimitTest, WindowOpensAtTheFirstCallAfterTheLastOneRanOut) {
  EXPECT_EQ(Call(&rec_, "a.cc", 1, 10, 1), 1);
  EXPECT_EQ(Call(&rec_, "a.cc", 1, 10, 1), -1);
  g_fake_now += 25;  // a gap of more than one window: no fixed grid
  EXPECT_EQ(Call(&rec_, "a.cc", 1, 10, 1), 3);
  g_fake_now += 9;
  EXPECT_EQ(Call(&rec_, "a.cc", 1, 10, 1), -1);
  g_fake_now += 1;
  EXPECT_EQ(Call(&rec_, "a.cc", 1, 10, 1), 3) << "the opening call and the dropped one, plus this one";
}

TEST_F(LogLimitTest, NoLimitForZeroOrNegativeInterval) {
  for (int64_t interval : {0, -5}) {
    for (int i = 0; i < 50; ++i) {
      EXPECT_EQ(Call(&rec_, "a.cc", 3, interval, 1), static_cast<int64_t>(kUntouched));
    }
  }
}

TEST_F(LogLimitTest, MaxCountZeroBehavesAsOne) {
  EXPECT_EQ(Call(&rec_, "a.cc", 3, 60, 0), 1);
  EXPECT_EQ(Call(&rec_, "a.cc", 3, 60, 0), -1);
  g_fake_now += 60;
  EXPECT_EQ(Call(&rec_, "a.cc", 3, 60, 0), 3);
}

TEST_F(LogLimitTest, CallSitesAreIndependentAndKeyedByText) {
  const std::string other_copy_of_a = "a.cc";  // equal text at another address is the same file
  EXPECT_EQ(Call(&rec_, "a.cc", 1, 60, 1), 1);
  EXPECT_EQ(Call(&rec_, other_copy_of_a, 1, 60, 1), -1);
  EXPECT_EQ(Call(&rec_, "a.cc", 2, 60, 1), 1);
  EXPECT_EQ(Call(&rec_, "b.cc", 1, 60, 1), 1);
}

TEST_F(LogLimitTest, ClockBelowTheIntervalStillLetsTheFirstCallThrough) {
  g_fake_now = 5;  // a machine just booted
  EXPECT_EQ(Call(&rec_, "a.cc", 1, 60, 2), 1);
  EXPECT_EQ(Call(&rec_, "a.cc", 1, 60, 2), 2);
  EXPECT_EQ(Call(&rec_, "a.cc", 1, 60, 2), -1);
}

// `threads` threads that make `calls_each` calls at one call site at once; the calls that passed.
int PassedFromThreads(int threads, int calls_each, const std::function<bool()>& call) {
  std::atomic<int> passed{0};
  std::atomic<int> ready{0};
  std::vector<std::thread> running;
  for (int t = 0; t < threads; ++t) {
    running.emplace_back([&] {
      ready.fetch_add(1);
      while (ready.load() < threads) std::this_thread::yield();  // all start together
      for (int i = 0; i < calls_each; ++i) {
        if (call()) passed.fetch_add(1);
      }
    });
  }
  for (std::thread& t : running) t.join();
  return passed.load();
}

// One budget per call site for the whole process, however many threads run it: a worker pool that
// grows to hundreds of threads must not multiply a limited line.
TEST(LogShouldLimitTest, OneBudgetPerCallSiteForTheWholeProcess) {
  for (int threads : {1, 8, 64}) {
    SCOPED_TRACE(threads);
    const int line = 1000 + threads;  // a call site of its own per case
    const int passed = PassedFromThreads(threads, 25, [line] {
      uint64_t n = 0;
      return !LogShouldLimit("process_wide.cc", line, 3600, 10, &n);
    });
    EXPECT_EQ(passed, 10);
  }
}

TEST_F(LogLimitTest, EveryWindowHasOneBudgetWhateverTheThreads) {
  for (int threads : {1, 8, 64}) {
    SCOPED_TRACE(threads);
    const int line = 2000 + threads;
    auto call = [this, line] {
      uint64_t n = 0;
      return !rec_.ShouldLimit("windows.cc", line, 60, 10, &n);
    };
    EXPECT_EQ(PassedFromThreads(threads, 25, call), 10);
    g_fake_now += 60;  // the next window: the call that opens it is one of its ten
    EXPECT_EQ(PassedFromThreads(threads, 25, call), 10);
    uint64_t n = 0;
    g_fake_now += 60;
    ASSERT_FALSE(rec_.ShouldLimit("windows.cc", line, 60, 10, &n));
    EXPECT_EQ(n, static_cast<uint64_t>(threads * 25 + 1)) << "every call of the window before, plus this one";
  }
}

TEST(LogLimitRecorderTest, CallSitesPastTheTableShareOneBudget) {
  g_fake_now = 100000;
  LogLimitRecorder rec(&FakeNow, 2);
  EXPECT_EQ(Call(&rec, "a.cc", 1, 60, 1), 1);
  EXPECT_EQ(Call(&rec, "a.cc", 2, 60, 1), 1);
  EXPECT_EQ(Call(&rec, "a.cc", 3, 60, 1), 1) << "the first site past the table opens the shared budget";
  EXPECT_EQ(Call(&rec, "b.cc", 1, 60, 1), -1) << "and every later one counts against it";
  EXPECT_EQ(Call(&rec, "a.cc", 3, 60, 1), -1);
  EXPECT_EQ(Call(&rec, "a.cc", 1, 60, 1), -1) << "the sites in the table keep their own";
  EXPECT_EQ(Call(&rec, "a.cc", 2, 60, 1), -1);
  g_fake_now += 60;
  EXPECT_EQ(Call(&rec, "a.cc", 2, 60, 1), 3) << "its two calls of the window before, plus this one";
}

TEST(MakeLimitStrTest, Formats) {
  EXPECT_EQ(MakeLimitStr(60, 10, 3), "[10/60:3]");
  EXPECT_EQ(MakeLimitStr(10, 1, 1), "[1/10:1]");
  EXPECT_EQ(MakeLimitStr(0, 10, 3), "");
  EXPECT_EQ(MakeLimitStr(-1, 10, 3), "");
}

TEST(LogLimitRecorderTest, ClockIsWholeMonotonicSeconds) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  const int64_t now = LogLimitRecorder::GetTimeS();
  EXPECT_GE(now, ts.tv_sec);
  EXPECT_LE(now, ts.tv_sec + 1);
}

}  // namespace
}  // namespace common
}  // namespace tarn
}  // namespace quarn
