// The log filter and default handler, the monotonic clock's test offset, the invariant frequency from a
// cpuinfo fixture and the counter clock's conversion.
#include "network/transport/perf_clock.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "network/transport/internal.h"
#include "network/transport/transport_testutil.h"

namespace quarn::tarn::transport {
namespace {

using testutil::CpuInfo;
using testutil::LogCapture;
using testutil::SysTree;

// Checks the library's log front end and its clocks against controlled input. The log tests push
// lines through one macro with a fixed function, path and line number, then read them back from a
// LogCapture or from captured stdout. The frequency tests point the library's system root at a
// tree with a made-up cpuinfo, and the cycle tests set a known counter rate before they convert.
// Log level, clock offset, system root and counter rate belong to the process, so a test that
// changes one can affect the next; the counter rate stays as the last test left it.
#define LOG_AT(level, ...) NetLogRedirect("caller", "/src/dir/file.c", 42, (level), __VA_ARGS__)

TEST(NetLogTest, TheThresholdDropsLowerLevels) {
  LogCapture log;
  // The threshold itself passes: info falls below warning and is dropped, so two of the three
  // lines arrive.
  SetNetLogLevels(YV_LOG_WARNING);
  EXPECT_EQ(GetNetLogLevels(), YV_LOG_WARNING);
  LOG_AT(YV_LOG_INFO, "info %d\n", 1);
  LOG_AT(YV_LOG_WARNING, "warning %d\n", 2);
  LOG_AT(YV_LOG_FATAL, "fatal %d\n", 3);
  auto lines = log.Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].text, "warning 2\n");
  // The macro passes a full path; only the part after the last slash is kept.
  EXPECT_EQ(lines[0].file, "file.c");
  EXPECT_EQ(lines[0].line, 42);
  EXPECT_EQ(lines[0].function, "caller");
  EXPECT_EQ(lines[1].level, YV_LOG_FATAL);
}

TEST(NetLogTest, DisabledLoggingDropsEverythingANullHandlerKeepsTheOldOne) {
  LogCapture log;
  // A null handler is refused rather than installed, so the capture still receives the next line.
  SetNetLogHandler(nullptr);
  LOG_AT(YV_LOG_ERROR, "kept\n");
  EnableNetLog(false);
  LOG_AT(YV_LOG_FATAL, "dropped\n");
  EnableNetLog(true);
  EXPECT_EQ(log.Count("kept\n"), 1);
  EXPECT_EQ(log.Count("dropped\n"), 0);
  // A file without directories passes as it is.
  NetLogRedirect("f", "plain.c", 1, YV_LOG_ERROR, "x\n");
  EXPECT_EQ(log.Lines().back().file, "plain.c");
}

TEST(NetLogTest, TheDefaultHandlerWritesOneLineWithTimeThreadLevelAndPlace) {
  int old = GetNetLogLevels();
  SetNetLogLevels(YV_LOG_TRACE);
  // Level 9 lies beyond the named levels: its line is still written, with empty brackets in place
  // of a name.
  struct Case {
    int level;
    const char* name;
  } cases[] = {{0, "trace"}, {1, "debug"}, {2, "info"}, {3, "warning"}, {4, "error"}, {5, "fatal"}, {9, ""}};
  for (const Case& c : cases) {
    ::testing::internal::CaptureStdout();
    LOG_AT(c.level, "message %s\n", "text");
    fflush(stdout);
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_THAT(out, ::testing::MatchesRegex("\\[[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\\] "
                                             "\\[0x[0-9a-f]{16}\\] \\[" +
                                             std::string(c.name) +
                                             "\\] \\[file\\.c:42\\] \\[caller\\(\\)\\] message text\n"));
  }
  // The threshold outlives the test, and trace would make later tests noisy.
  SetNetLogLevels(old);
}

TEST(MonotonicClockTest, TheTestOffsetMovesEveryReading) {
  struct timespec before, shifted;
  ASSERT_EQ(yv_clock_monotonic(&before), 0);
  yv_clock_set_test_offset_ns(5000000000);
  ASSERT_EQ(yv_clock_monotonic(&shifted), 0);
  // Taken back as soon as the second reading is done, so later tests see the real clock.
  yv_clock_set_test_offset_ns(0);
  EXPECT_GE(yv_timespec_ns(&shifted) - yv_timespec_ns(&before), 5000000000u);
  // The difference is the five seconds plus the time that passed between the two readings, for
  // which this leaves up to one second.
  EXPECT_LT(yv_timespec_ns(&shifted) - yv_timespec_ns(&before), 6000000000u);
}

// Each test gets its own tree as the system root. TearDown sets the root again, so that no later
// test looks below a tree that went with its fixture.
class CpuFrequencyTest : public ::testing::Test {
 protected:
  void SetUp() override { yv_set_sys_root(sys_.root().c_str()); }
  void TearDown() override { yv_set_sys_root(""); }
  SysTree sys_;
};

TEST_F(CpuFrequencyTest, FromCpuInfo) {
  const std::string both = "fpu tsc constant_tsc nonstop_tsc sse2";
  // The cpuinfo value is decimal MHz and the result is Hz, so 3.5 gives 3500000. Zero is expected
  // when either flag is missing, appears only as part of a longer word or stands under another
  // key, and when the MHz value is absent, not a number or too large.
  struct Case {
    std::string cpuinfo;
    uint64_t hz;
  } cases[] = {
      {CpuInfo("2400.000", both), 2400000000},
      {CpuInfo("2400.0000001", both), 2400000000},
      {CpuInfo("2400.0000009", both), 2400000000},  // decimals beyond the sixth are dropped, not rounded
      {CpuInfo("2400", both), 2400000000},
      {CpuInfo("3.5", both), 3500000},
      {CpuInfo("4800.123456", both), 4800123456},  // above 32 bits
      {CpuInfo("2400.000", "fpu tsc constant_tsc sse2"), 0},
      {CpuInfo("2400.000", "fpu tsc nonstop_tsc sse2"), 0},
      {CpuInfo("2400.000", "fpu constant_tsc nonstop_tsc_x"), 0},
      {"processor\t: 0\ncpu MHz\t\t: 2400.000\nbugs\t\t: constant_tsc nonstop_tsc\n", 0},
      {"processor\t: 0\nflags\t\t: " + both + "\n", 0},
      {CpuInfo("unknown", both), 0},
      {CpuInfo("99999999999999999999999.1", both), 0},
  };
  for (const Case& c : cases) {
    // The same file is rewritten for each case, so fetch_cpu_frequency has to read it afresh on
    // every call.
    sys_.Write("/proc/cpuinfo", c.cpuinfo);
    EXPECT_EQ(fetch_cpu_frequency(), c.hz) << c.cpuinfo;
  }
}

TEST_F(CpuFrequencyTest, NoCpuInfoGivesZero) { EXPECT_EQ(fetch_cpu_frequency(), 0u); }

TEST(CycleClockTest, ConversionFollowsTheRateAcrossTheSplitPoint) {
  yv_perf_clock_set_rate(2400000);  // 2.4 GHz
  ASSERT_EQ(yv_perf_cycles_per_msec(), 2400000u);
  // Each case is compared as a difference from this starting point, so the time since the rate was
  // set cancels out.
  uint64_t t0 = yv_rdtsc();
  uint64_t ns0 = yv_perf_cycles_to_ns(t0);
  // At 2400000 ticks per millisecond, 2400 ticks are 1000 ns. The tolerance is in nanoseconds too:
  // for two hours it is 8 ms, about one part in a million.
  struct Case {
    uint64_t cycles;
    uint64_t ns;
    uint64_t tolerance;
  } cases[] = {
      {2400, 1000, 2},
      {2400000000, 1000000000, 1000},
      // Two hours: beyond the low part's range (2^42 ticks), so the high part carries.
      {2400000ull * 7200000, 7200000000000ull, 8000000},
  };
  for (const Case& c : cases) {
    uint64_t ns = yv_perf_cycles_to_ns(t0 + c.cycles) - ns0;
    EXPECT_NEAR(static_cast<double>(ns), static_cast<double>(c.ns), static_cast<double>(c.tolerance))
        << c.cycles;
  }
}

TEST(CycleClockTest, InitKeepsACalibratedRateAndReadsTheFrequencyOnce) {
  SysTree sys;
  sys.Write("/proc/cpuinfo", CpuInfo("2400.000", "constant_tsc nonstop_tsc"));
  yv_set_sys_root(sys.root().c_str());
  // An unlikely rate, so a calibration run by mistake would show as a different value.
  yv_perf_clock_set_rate(1234567);
  LogCapture log;
  yv_perf_clock_init();
  EXPECT_EQ(yv_perf_cycles_per_msec(), 1234567u);
  // A frequency that is already known is kept, so this holds only if nothing earlier in the
  // process read another one.
  EXPECT_EQ(yv_perf_invariant_cpu_freq(), 2400000000u);
  EXPECT_FALSE(log.Contains("perf clock init failed"));
  yv_set_sys_root("");
}

TEST(CycleClockTest, CalibrationMeasuresTheCounter) {
  ASSERT_EQ(calibrate_cpu_clock(), 0);
  // Any real counter runs between 100 MHz and 10 GHz.
  EXPECT_GT(yv_perf_cycles_per_msec(), 100000u);
  // The rate is in ticks per millisecond, so 10000000 means 10 GHz.
  EXPECT_LT(yv_perf_cycles_per_msec(), 10000000u);
  uint64_t a = yv_perf_now_ns();
  uint64_t b = yv_perf_now_ns();
  // Equal readings are allowed, as both may fall on the same nanosecond.
  EXPECT_GE(b, a);
}

}  // namespace
}  // namespace quarn::tarn::transport
