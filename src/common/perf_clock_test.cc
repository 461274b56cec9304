// Tests of PerfClock's calibration arithmetic, the /proc/cpuinfo reading, and GetTid.
#include "common/perf_clock.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "common/sysutils.h"

namespace quarn {
namespace tarn {
namespace common {
namespace {

TEST(PerfClockTest, ParamsFor24GHzCounter) {
  PerfClock::Params p = PerfClock::ComputeParams(2400000);
  EXPECT_EQ(p.clock_shift, 22u);
  EXPECT_EQ(p.clock_mult, 1747626u);
  EXPECT_EQ(p.max_cycles_shift, 42u);
  EXPECT_EQ(p.max_cycles_mask, (1ULL << 42) - 1);
  EXPECT_EQ(p.nsecs_for_max_cycles, 1832518680576ULL);

  auto to_ns = [&p](uint64_t ticks) {
    return PerfClock::CyclesToNsec(ticks, p.max_cycles_shift, p.nsecs_for_max_cycles, p.max_cycles_mask,
                                   p.clock_mult, p.clock_shift);
  };
  EXPECT_EQ(to_ns(2400000000ULL), 999999618ULL);           // one second
  EXPECT_EQ(to_ns(8640000000000ULL), 3599998626708ULL);    // one hour, split at 2^42
}

TEST(PerfClockTest, ParseCpuFrequency) {
  const std::string flags = "\nflags\t\t: fpu vme constant_tsc rep_good nonstop_tsc cpuid\n";
  struct Case {
    std::string text;
    int64_t hz;
  };
  const Case cases[] = {
      {"cpu MHz\t\t: 2394.374\n" + flags, 2394374000},
      {"cpu MHz\t\t: 2400\n" + flags, 2400000000},
      {"cpu MHz\t\t: \n" + flags, 0},
      {"cpu MHz\t\t: 1.1234567\n" + flags, 11234567},  // more than six decimals: no scaling
      {flags, 0},                                        // no frequency line
      {"cpu MHz\t\t: 2400\nflags\t\t: fpu constant_tsc\n", 0},  // not invariant
      {"cpu MHz\t\t: 2400\nflags\t\t: fpu nonstop_tsc\n", 0},
      {"cpu MHz\t\t: 2400\n", 0},  // no flags line
      // The flags must follow the "flags" word.
      {"constant_tsc nonstop_tsc\ncpu MHz\t\t: 2400\nflags\t\t: fpu\n", 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PerfClock::ParseCpuFrequency(c.text.data(), c.text.size()), c.hz) << c.text;
  }
}

TEST(PerfClockTest, CalibratedClockAdvances) {
  PerfClock::Init();
  PerfClock::Init();  // later calls do nothing
  uint64_t a = PerfClock::FioNow();
  uint64_t b = PerfClock::FioNow();
  EXPECT_LE(a, b);
  if (PerfClock::cycles_per_msec.load() != 0) {
    EXPECT_GT(PerfClock::clock_mult, 0u);
  }
}

TEST(SysutilsTest, GetTidIsTheKernelThreadId) {
  int tid = sysutils::GetTid();
  EXPECT_EQ(tid, static_cast<int>(syscall(SYS_gettid)));
  EXPECT_EQ(sysutils::GetTid(), tid);
  int other = 0;
  std::thread t([&other] { other = sysutils::GetTid(); });
  t.join();
  EXPECT_GT(other, 0);
  EXPECT_NE(other, tid);
}

}  // namespace
}  // namespace common
}  // namespace tarn
}  // namespace quarn
