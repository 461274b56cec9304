// Tests of the per-thread performance recorder.
#include "network/protocol/protocol_client.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <string>

#include "network/network_testutil.h"

namespace quarn {
namespace tarn {
namespace network {
namespace {

using testutil::RunOnThread;

TEST(PerfRecorderTest, MadeOnFirstUseWithFourteenPoints) {
  RunOnThread([] {
    EXPECT_FALSE(perf_logger_created());
    common::PerfLogger& p = perf_logger();
    EXPECT_TRUE(perf_logger_created());
    EXPECT_EQ(&perf_logger(), &p);
    EXPECT_EQ(p.name, std::to_string(static_cast<uint64_t>(pthread_self())));
    EXPECT_EQ(p.first_id, 0);
    EXPECT_EQ(p.end_id, 15);
    EXPECT_EQ(p.points.size(), 14u);
    EXPECT_TRUE(p.enabled);
    EXPECT_NE(p.point(kPerfPollInterval), nullptr);
    EXPECT_EQ(p.point(14), nullptr);
  });
  RunOnThread([] { EXPECT_FALSE(perf_logger_created()); });
}

TEST(PerfRecorderTest, ThreadsKeepSeparateFigures) {
  RunOnThread([] {
    perf_logger().Record(kPerfPoll, 500);
    perf_logger().Record(kPerfPoll, 900);
    perf_logger().Record(kPerfPoll, 100);
    RunOnThread([] {
      perf_logger().Record(kPerfPoll, 7);
      EXPECT_EQ(perf_logger().point(kPerfPoll)->count, 1u);
      EXPECT_EQ(perf_logger().point(kPerfPoll)->max, 7u);
    });
    const common::PerfPoint& p = *perf_logger().point(kPerfPoll);
    EXPECT_EQ(p.count, 3u);
    EXPECT_EQ(p.sum, 1500u);
    EXPECT_EQ(p.max, 900u);
  });
}

}  // namespace
}  // namespace network
}  // namespace tarn
}  // namespace quarn
