// RPC_LOG_LIMITED: a call site that fires on every call is cut down to a few records per second.
#include "rpc/log.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

namespace quarn {
namespace tarn {
namespace rpc {
namespace {

TEST(RpcLogTest, LimitedCallSiteEmitsAFewRecordsPerSecondAndOthersAreUnaffected) {
  std::mutex mu;
  std::vector<std::string> records;
  SetLogSink(
      [&](int, const char*, int, const std::string& msg) {
        std::lock_guard<std::mutex> lock(mu);
        records.push_back(msg);
      },
      RPC_LOG_INFO);
  for (int i = 0; i < 1000; ++i) RPC_LOG_LIMITED(WARNING) << "per call " << i;
  size_t limited = records.size();
  // One window, or two when the loop crossed a second boundary.
  EXPECT_GE(limited, 1u);
  EXPECT_LE(limited, 2 * internal::kLogLimitPerSecond);
  EXPECT_EQ("per call 0", records.front());
  for (int i = 0; i < 50; ++i) RPC_LOG(WARNING) << "plain " << i;
  EXPECT_EQ(limited + 50, records.size());
  SetLogSink(nullptr);
}

}  // namespace
}  // namespace rpc
}  // namespace tarn
}  // namespace quarn
