// Tests of PerfLogger's point numbering and recording.
#include "common/perf_logger.h"

#include <gtest/gtest.h>

namespace quarn {
namespace tarn {
namespace common {
namespace {

TEST(PerfLoggerTest, IdsMapToPointsFromTheFirstId) {
  PerfLogger logger("x", 3, 10, 4);  // ids 3..6
  EXPECT_EQ(logger.point(2), nullptr);
  EXPECT_EQ(logger.point(3), &logger.points[0]);
  EXPECT_EQ(logger.point(6), &logger.points[3]);
  EXPECT_EQ(logger.point(7), nullptr);
  logger.Open(7);  // no point: ignored
  logger.Record(2, 5);
  for (const PerfPoint& p : logger.points) EXPECT_EQ(p.issued + p.count, 0u);
}

TEST(PerfLoggerTest, RecordKeepsCountTotalMaximumAndBin) {
  PerfLogger logger("x", 0, 15, 14);
  logger.Open(12);
  logger.Record(12, 700);
  logger.Record(12, 20000);
  logger.Record(12, 300);  // smaller: the maximum stays
  const PerfPoint& p = *logger.point(12);
  EXPECT_EQ(p.issued, 1u);
  EXPECT_EQ(p.count, 3u);
  EXPECT_EQ(p.sum, 21000u);
  EXPECT_EQ(p.max, 20000u);
  EXPECT_EQ(p.bins[PerfPoint::PlatVal2Idx(20000)], 1u);
  EXPECT_EQ(p.bins[300], 1u);
  EXPECT_EQ(logger.point(11)->count, 0u);
  EXPECT_TRUE(logger.enabled);
}

}  // namespace
}  // namespace common
}  // namespace tarn
}  // namespace quarn
