// Sync points: callbacks see the argument, a successor waits for its predecessor, counts, and
// nothing happens while processing is off.
#include "common/sync_point.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace quarn {
namespace tarn {
namespace common {
namespace {

class SyncPointTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!SyncPoint::Compiled()) GTEST_SKIP() << "built without TARN_SYNC_POINTS";
  }
};

TEST_F(SyncPointTest, CallbackSeesTheArgumentOnlyWhileEnabled) {
  int seen = 0;
  SyncPoint::Get()->SetCallback("Test:Arg", [&seen](void* arg) { seen += *static_cast<int*>(arg); });
  int value = 5;
  TARN_SYNC_POINT_ARG("Test:Arg", &value);  // not enabled yet
  EXPECT_EQ(seen, 0);
  {
    SyncPointScope scope;
    TARN_SYNC_POINT_ARG("Test:Arg", &value);
    TARN_SYNC_POINT_ARG("Test:Arg", &value);
    EXPECT_EQ(seen, 10);
    EXPECT_EQ(SyncPoint::Get()->Count("Test:Arg"), 2);
  }
  // The scope cleared the callback.
  SyncPoint::Get()->EnableProcessing();
  TARN_SYNC_POINT_ARG("Test:Arg", &value);
  SyncPoint::Get()->DisableProcessing();
  SyncPoint::Get()->ClearAll();
  EXPECT_EQ(seen, 10);
}

TEST_F(SyncPointTest, SuccessorWaitsForItsPredecessor) {
  SyncPointScope scope;
  SyncPoint::Get()->LoadDependency({{"Test:First", "Test:Second"}});
  std::vector<std::string> order;
  std::mutex mu;
  std::thread second([&] {
    TARN_SYNC_POINT("Test:Second");
    std::lock_guard<std::mutex> lock(mu);
    order.push_back("second");
  });
  // The other thread is held at its point however long this one takes.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  {
    std::lock_guard<std::mutex> lock(mu);
    order.push_back("first");
  }
  TARN_SYNC_POINT("Test:First");
  second.join();
  EXPECT_EQ(order, (std::vector<std::string>{"first", "second"}));
}

TEST_F(SyncPointTest, WaitForCountSeesPassesOfOtherThreads) {
  SyncPointScope scope;
  std::thread passer([] {
    for (int i = 0; i < 3; ++i) TARN_SYNC_POINT("Test:Pass");
  });
  EXPECT_TRUE(SyncPoint::Get()->WaitForCount("Test:Pass", 3));
  passer.join();
  EXPECT_FALSE(SyncPoint::Get()->WaitForCount("Test:Pass", 4, 10));
}

}  // namespace
}  // namespace common
}  // namespace tarn
}  // namespace quarn
