// Tests of the per-thread log rate limiter, driven by a fake clock.
#include "common/log/log_limit.h"

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace quarn {
namespace tarn {
namespace common {
namespace {

int64_t g_fake_now = 0;
int64_t FakeNow() { return g_fake_now; }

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

TEST(LogShouldLimitTest, EachThreadHasItsOwnAllowance) {
  auto run = [](int* passed) {
    for (int i = 0; i < 25; ++i) {
      uint64_t n = 0;
      if (!LogShouldLimit("per_thread.cc", 9, 3600, 10, &n)) ++*passed;
    }
  };
  int passed_a = 0;
  int passed_b = 0;
  std::thread a(run, &passed_a);
  std::thread b(run, &passed_b);
  a.join();
  b.join();
  EXPECT_EQ(passed_a, 10);
  EXPECT_EQ(passed_b, 10);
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
