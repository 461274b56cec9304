// Tests of PerfPoint's bins, percentiles, slowest-percent test and reset.
#include "common/perf_point.h"

#include <gtest/gtest.h>

#include <memory>

namespace quarn {
namespace tarn {
namespace common {
namespace {

// What an owner does inline for each completed operation.
void Record(PerfPoint& p, uint64_t v) {
  // Leaves `issued` alone, so tests that depend on it set it by hand.
  p.sum += v;
  ++p.count;
  if (v > p.max) p.max = v;
  ++p.bins[PerfPoint::PlatVal2Idx(v)];
}

TEST(PerfPointTest, BinExamples) {
  struct Case {
    uint64_t value;
    uint32_t index;
    uint64_t representative;
  };
  // The rows sit on the layout's edges: 16384 and 16385 share the first bin that is two values
  // wide, and the last three rows share the final bin. That bin is 2^20 wide, so its midpoint is
  // 2^34 - 2^19 = 17179344896.
  const Case cases[] = {
      {0, 0, 0},
      {16383, 16383, 16383},
      {16384, 16384, 16385},
      {16385, 16384, 16385},
      {20000, 18192, 20001},
      {1000000, 64777, 1000032},
      {1000000000, 146330, 999981056},
      {(1ULL << 34) - 1, 0x2BFFF, 17179344896},
      {1ULL << 34, 0x2BFFF, 17179344896},
      {~0ULL, 0x2BFFF, 17179344896},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PerfPoint::PlatVal2Idx(c.value), c.index) << c.value;
    EXPECT_EQ(PerfPoint::PlatIdx2Val(c.index), c.representative) << c.value;
  }
}

TEST(PerfPointTest, RepresentativeStaysInItsBin) {
  for (uint64_t v = 0; v < 16384; ++v) ASSERT_EQ(PerfPoint::PlatIdx2Val(PerfPoint::PlatVal2Idx(v)), v);
  // Growing by about half each step cannot jump over a power of two, so every group of bins is
  // visited.
  for (uint64_t v = 16384; v < (1ULL << 34); v = v * 3 / 2 + 7) {
    uint32_t index = PerfPoint::PlatVal2Idx(v);
    ASSERT_EQ(PerfPoint::PlatVal2Idx(PerfPoint::PlatIdx2Val(index)), index) << v;
  }
}

TEST(PerfPointTest, IsP99) {
  auto p = std::make_unique<PerfPoint>();
  for (uint64_t v = 1; v <= 100; ++v) Record(*p, v);
  // 100 samples are too few for a verdict, so even the largest value, or one far beyond it, is
  // refused.
  EXPECT_FALSE(p->IsP99(100));
  EXPECT_FALSE(p->IsP99(1ULL << 40));

  p = std::make_unique<PerfPoint>();
  for (uint64_t v = 1; v <= 256; ++v) Record(*p, v);
  // One percent of 256 is 2.56, so the scan from the top needs three samples (256, 255, 254) and
  // stops at bin 254.
  EXPECT_FALSE(p->IsP99(253));
  EXPECT_TRUE(p->IsP99(254));
  EXPECT_TRUE(p->IsP99(1000));
}

TEST(PerfPointTest, StatsAndPercentiles) {
  auto p = std::make_unique<PerfPoint>();
  for (int i = 0; i < 1000; ++i) Record(*p, 500);
  // Two more than were recorded, to show that `issued` is reported as it stands.
  p->issued = 1002;
  PerfStat stat;
  p->GetPerfStat(stat);
  EXPECT_EQ(stat.avg, 500u);
  EXPECT_EQ(stat.max, 500u);
  EXPECT_EQ(stat.count, 1000u);
  EXPECT_EQ(stat.issued, 1002u);
  for (uint64_t v : stat.percentiles) EXPECT_EQ(v, 500u);

  p = std::make_unique<PerfPoint>();
  for (uint64_t v = 1; v <= 100; ++v) Record(*p, v);
  uint64_t out[5];
  p->CalcPercent(out);
  EXPECT_EQ(out[0], 50u);
  EXPECT_EQ(out[1], 90u);
  EXPECT_EQ(out[2], 99u);
  // The target for p99.9 is 99.9 samples, which 99 do not reach, so the scan goes on to bin 100.
  EXPECT_EQ(out[3], 100u);
  EXPECT_EQ(out[4], 100u);

  p = std::make_unique<PerfPoint>();
  p->GetPerfStat(stat);
  EXPECT_EQ(stat.avg, 0u);
  // With no samples every target is 0, and the scan never leaves bin 0.
  for (uint64_t v : stat.percentiles) EXPECT_EQ(v, 0u);
}

TEST(PerfPointTest, StaleReadStaysInsideTheTable) {
  // count raised by a writer whose bin update is not yet visible: every bin is consumed and the
  // remaining percentiles repeat the last one.
  auto p = std::make_unique<PerfPoint>();
  Record(*p, 1ULL << 40);
  // The first target is 25 samples but the bins hold one, so the scan runs through the whole table
  // for p50 already.
  p->count = 50;
  uint64_t out[5];
  p->CalcPercent(out);
  for (uint64_t v : out) EXPECT_EQ(v, 17179344896u);
}

TEST(PerfPointTest, ResetKeepsOperationsInFlight) {
  auto p = std::make_unique<PerfPoint>();
  p->issued = 10;
  for (int i = 0; i < 7; ++i) Record(*p, 1000);
  p->Reset();
  // 10 started less 7 recorded leaves 3 in flight.
  EXPECT_EQ(p->issued, 3u);
  EXPECT_EQ(p->count, 0u);
  EXPECT_EQ(p->sum, 0u);
  EXPECT_EQ(p->max, 0u);
  EXPECT_EQ(p->bins[PerfPoint::PlatVal2Idx(1000)], 0u);

  p->issued = 5;
  for (int i = 0; i < 7; ++i) Record(*p, 1);
  p->Reset();
  // 7 recorded against 5 started must give 0, not a wrapped difference.
  EXPECT_EQ(p->issued, 0u);
}

}  // namespace
}  // namespace common
}  // namespace tarn
}  // namespace quarn
