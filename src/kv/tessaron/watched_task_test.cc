// Tasks on the registry's watched pool against a stalled coordinator: the pool's watchdog ends the
// process once a task runs for thread_timeout_secs, so a task's coordinator waits share one deadline
// well below that, and a task whose answer never comes fails with a clear error instead.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "common/clock.h"
#include "common/coordinator/future.h"
#include "common/eventually_testutil.h"
#include "common/thread_pool/thread_pool_pthread.h"
#include "kv/tessaron/registry_testutil.h"
#include "kv/tessaron/space/space_mgr.h"
#include "kv/tessaron/tessaron.h"

namespace quarn {
namespace tarn {
namespace kv {
namespace qz {
namespace {

using OpKind = testutil::FakeCoordinator::OpKind;
using common::testutil::Eventually;

class WatchedTaskTest : public testutil::RegistryOverFakeTest {
 protected:
  void SetUp() override {
    RegistryOverFakeTest::SetUp();
    LeadSpaceOne();
    Tessaron::GetInstance()->set_task_clock_for_testing(clock_);
  }
  void TearDown() override {
    Tessaron::GetInstance()->set_task_clock_for_testing(nullptr);
    fake_->ReleaseHeld();
    RegistryOverFakeTest::TearDown();
  }

  // The outcome of one space change; a safety net of 10 s against a task that never ends.
  std::optional<common::Error> Modify(const std::map<std::string, std::string>& attributes,
                                      const std::function<void()>& meanwhile = nullptr) {
    auto outcome = std::make_shared<std::promise<common::Error>>();
    std::future<common::Error> done = outcome->get_future();
    Tessaron::GetInstance()->space_mgr()->ModifySpaceConfig(
        1, attributes, [outcome](common::Error err) { outcome->set_value(std::move(err)); });
    if (meanwhile) meanwhile();
    if (done.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return std::nullopt;
    return done.get();
  }

  std::shared_ptr<common::FakeClock> clock_ = std::make_shared<common::FakeClock>();
};

TEST_F(WatchedTaskTest, TheTaskDeadlineIsWellBelowTheWatchdog) {
  auto* pool = dynamic_cast<common::ThreadPoolPthread*>(Tessaron::GetInstance()->thread_pool());
  ASSERT_NE(pool, nullptr);
  ASSERT_GT(pool->timeout_secs(), 0u);
  EXPECT_GT(Tessaron::GetInstance()->task_call_budget_ns(), 0);
  EXPECT_LE(Tessaron::GetInstance()->task_call_budget_ns(),
            static_cast<int64_t>(pool->timeout_secs()) * 1'000'000'000LL / 2);
}

// The change's write hangs: at the task's deadline the change fails with the deadline's text, the
// space keeps its configuration, and the queue takes the next change at once.
TEST_F(WatchedTaskTest, ASpaceChangeWhoseWriteHangsFailsAtTheTaskDeadline) {
  SpaceConfig before;
  ASSERT_TRUE(Tessaron::GetInstance()->space_mgr()->GetSpaceConfig(1, &before).Ok());
  fake_->HoldNext(OpKind::kPut, 1);
  const std::optional<common::Error> failed = Modify({{"cpu_model", "m1"}}, [&] {
    ASSERT_TRUE(Eventually([&] { return fake_->HeldRequests() == 1 && clock_->Waiters() == 1; }));
    clock_->AdvanceNs(Tessaron::GetInstance()->task_call_budget_ns());
  });
  ASSERT_TRUE(failed.has_value()) << "the task outlived its deadline";
  EXPECT_FALSE(failed->Ok());
  EXPECT_NE(std::string(failed->Message()).find(common::coordinator::future::kCallDeadlinePassed),
            std::string::npos)
      << failed->Message();
  SpaceConfig after;
  ASSERT_TRUE(Tessaron::GetInstance()->space_mgr()->GetSpaceConfig(1, &after).Ok());
  EXPECT_EQ(after.cpu_model, before.cpu_model);
  EXPECT_EQ(after.version, before.version);

  const std::optional<common::Error> next = Modify({{"cpu_model", "m2"}});
  ASSERT_TRUE(next.has_value());
  EXPECT_TRUE(next->Ok()) << next->Message();
}

}  // namespace
}  // namespace qz
}  // namespace kv
}  // namespace tarn
}  // namespace quarn
