// Becoming leader and the leader observation against the in-memory coordinator: the restore in order
// with the entity locks of earlier leaders gone before the leader flag is set, the stop (SIGTERM)
// without leadership on every failed step, what each observed leader value does, and no leadership
// after the master stopped itself.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "common/log/log_capture_testutil.h"
#include "kv/tessaron/coordinator_keys.h"
#include "kv/tessaron/master_db.h"
#include "kv/tessaron/registry_testutil.h"
#include "kv/tessaron/space/space_mgr.h"
#include "kv/tessaron/tessaron.h"

namespace quarn {
namespace tarn {
namespace kv {
namespace qz {
namespace {

using common::testutil::LogCapture;
using OpKind = testutil::FakeCoordinator::OpKind;

// The storage clients the master links in (chunk store, stream file system) look for their masters on
// threads of their own, whatever the master does: their records say nothing of its steps.
const std::set<std::string> kClientChannels = {"chunkclient", "streamfsclient"};
namespace coord = common::coordinator;

class BecomeLeaderTest : public testutil::RegistryOverFakeTest {
 protected:
  void SetUp() override {
    RegistryOverFakeTest::SetUp();
    SpaceConfig config;
    config.space_id = 1;
    config.space_name = "default";
    config.create_init();
    ASSERT_TRUE(MasterDB(fake_).WriteSpaceConfig(config).Ok());
    fake_->Set(std::string(keys::kEntityLock) + "pool1/entity-a", "held");
    fake_->Set(std::string(keys::kEntityLock) + "pool1/entity-b", "held");
  }

  bool LocksLeft() const {
    for (const std::string& key : fake_->Keys()) {
      if (key.rfind(keys::kEntityLock, 0) == 0) return true;
    }
    return false;
  }

  static coord::LeaderResult Observed(const std::string& value) {
    coord::LeaderResult result;
    result.kv.key = ToBytes("/tarn/qz/leader/694d7c");
    result.kv.value = ToBytes(value);
    return result;
  }
};

TEST_F(BecomeLeaderTest, RestoresStateDropsEntityLocksThenLeads) {
  fake_->Set(keys::kGcSwitch, "off");
  fake_->Set(keys::kStopIoSwitch, "true");
  fake_->Set("/tarn/qz/entity/locks", "next to the prefix");
  Tessaron* tessaron = Tessaron::GetInstance();
  LogCapture capture;
  ASSERT_EQ(tessaron->BecomeLeader("127.0.0.1:9001"), 0);
  EXPECT_TRUE(tessaron->IsLeader());
  EXPECT_EQ(stops_->load(), 0);
  EXPECT_FALSE(LocksLeft());
  EXPECT_EQ(fake_->Value("/tarn/qz/entity/locks"), "next to the prefix");
  EXPECT_EQ(tessaron->space_mgr()->ListSpace().size(), 1u);
  EXPECT_FALSE(tessaron->GetGcSwitch());
  EXPECT_TRUE(tessaron->GetStopIoSwitch());
  EXPECT_TRUE(tessaron->GetControlSwitch());
  EXPECT_TRUE(tessaron->GetServerIoSwitch());
  EXPECT_FALSE(tessaron->GetDirectReadChunkFlag());
  EXPECT_EQ(capture.Count("Now tessaron :127.0.0.1:9001 is Leader, need load spaces view in mem..."), 1);
  EXPECT_EQ(capture.Count("===Now tessaron:127.0.0.1:9001 is leader, updating memory data..."), 1);
  // Each step of the restore says how long it took.
  for (const char* step : {"pool version and registration sets", "spaces, views and regions", "index-server view and heartbeat clocks",
                           "region serial number and GC task id", "balance start and switches", "GC-server tables",
                           "entity locks"}) {
    EXPECT_EQ(capture.Count(std::string("BecomeLeader step ") + step + " took "), 1) << step;
  }
  EXPECT_EQ(capture.Count("BecomeLeader restore took "), 1);
  // Requests are served from the flag on: the locks went before it.
  const std::vector<std::string> messages = capture.Messages();
  const auto deleted =
      std::find(messages.begin(), messages.end(), "Deleted 2 entity locks under /tarn/qz/entity/lock/");
  const auto leads =
      std::find(messages.begin(), messages.end(), "Tessaron:127.0.0.1:9001 leads, cluster state restored");
  ASSERT_NE(deleted, messages.end());
  ASSERT_NE(leads, messages.end());
  EXPECT_LT(deleted, leads);
}

TEST_F(BecomeLeaderTest, EveryFailedStepStopsWithoutLeading) {
  struct Case {
    const char* name;
    std::function<void(testutil::FakeCoordinator*)> fault;
    const char* logged;
    bool spaces_loaded;
  };
  const Case cases[] = {
      {"a stored space that does not parse",
       [](testutil::FakeCoordinator* fake) { fake->Set(std::string(keys::kSpaceConfig) + "7", "\xff\xff"); },
       "Leader tessaron :127.0.0.1:9001 load spaces view failed, err code:-13203", false},
      {"spaces not readable",
       [](testutil::FakeCoordinator* fake) {
         fake->FailKey(OpKind::kGet, keys::kSpaceConfig, coord::Error(14, "unavailable"));
       },
       "Leader tessaron :127.0.0.1:9001 load spaces view failed, err code:-14, err msg:unavailable, need "
       "exit "
       "to restart...",
       false},
      {"the gc task id bound not writable",
       [](testutil::FakeCoordinator* fake) {
         fake->FailKey(OpKind::kPut, keys::kCurrentMaxGcTaskId, coord::Error(14, "unavailable"));
       },
       "===Now tessaron:127.0.0.1:9001 is leader, updating memory gc task id failed", true},
      {"a switch not readable",
       [](testutil::FakeCoordinator* fake) {
         fake->FailKey(OpKind::kGet, keys::kControlSwitch, coord::Error(14, "unavailable"));
       },
       "get control switch value failed, Error: code=14, msg=unavailable", true},
      {"entity locks not deletable",
       [](testutil::FakeCoordinator* fake) {
         fake->FailKey(OpKind::kDelete, keys::kEntityLock, coord::Error(14, "unavailable"));
       },
       "Leader tessaron :127.0.0.1:9001 delete prefix key:/tarn/qz/entity/lock/ failed, err code:-14, "
       "msg:unavailable",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    fake_ = std::make_shared<testutil::FakeCoordinator>();
    SetUp();
    c.fault(fake_.get());
    Tessaron* tessaron = Tessaron::GetInstance();
    LogCapture capture;
    EXPECT_EQ(tessaron->BecomeLeader("127.0.0.1:9001"), -1);
    EXPECT_FALSE(tessaron->IsLeader());
    EXPECT_EQ(stops_->load(), 1);
    EXPECT_TRUE(tessaron->stopped_on_fault());
    // The failure's own line, at error level, is the stop's last word: no generic line follows it.
    EXPECT_EQ(capture.Count(c.logged), 1);
    std::vector<std::string> serious;
    for (const std::string& record : capture.RecordsExcept(kClientChannels)) {
      if (record.rfind("error|", 0) == 0 || record.rfind("warning|", 0) == 0) serious.push_back(record);
    }
    ASSERT_FALSE(serious.empty());
    EXPECT_EQ(serious.back().rfind(std::string("error|") + c.logged, 0), 0u) << serious.back();
    EXPECT_EQ(capture.Count("restore switches failed"), 0);
    // The locks stay until every restore step has succeeded.
    EXPECT_TRUE(LocksLeft());
    EXPECT_EQ(!tessaron->space_mgr()->ListSpace().empty(), c.spaces_loaded);
  }
}

TEST_F(BecomeLeaderTest, ObservedLeaderValues) {
  Tessaron* tessaron = Tessaron::GetInstance();
  tessaron->tessaron_election_observe_callback(Observed("127.0.0.1:9001"), "127.0.0.1:9001");
  EXPECT_EQ(tessaron->GetLeaderValue(), "127.0.0.1:9001");
  EXPECT_EQ(stops_->load(), 0);

  // A master that does not lead only learns the new name.
  tessaron->tessaron_election_observe_callback(Observed("127.0.0.1:9002"), "127.0.0.1:9001");
  EXPECT_EQ(tessaron->GetLeaderValue(), "127.0.0.1:9002");
  EXPECT_EQ(stops_->load(), 0);

  // An error changes nothing.
  coord::LeaderResult failed = Observed("10.9.9.9:1");
  failed.error = coord::Error(14, "unavailable");
  LogCapture capture;
  tessaron->tessaron_election_observe_callback(failed, "127.0.0.1:9001");
  EXPECT_EQ(tessaron->GetLeaderValue(), "127.0.0.1:9002");
  EXPECT_EQ(capture.Count("tessaron_election_observe error code:14,err msg:unavailable"), 1);

  // Its own name again does not make a master lead; becoming leader does.
  tessaron->tessaron_election_observe_callback(Observed("127.0.0.1:9001"), "127.0.0.1:9001");
  EXPECT_FALSE(tessaron->IsLeader());
  BecomeLeader("127.0.0.1:9001");
  tessaron->tessaron_election_observe_callback(Observed("127.0.0.1:9001"), "127.0.0.1:9001");
  EXPECT_TRUE(tessaron->IsLeader());
  EXPECT_EQ(stops_->load(), 0);

  // The leader seeing another master named stops.
  tessaron->tessaron_election_observe_callback(Observed("127.0.0.1:9003"), "127.0.0.1:9001");
  EXPECT_FALSE(tessaron->IsLeader());
  EXPECT_EQ(stops_->load(), 1);
  EXPECT_EQ(tessaron->GetLeaderValue(), "127.0.0.1:9003");
  EXPECT_EQ(capture.Count(
                "warning|========Current tessaron:127.0.0.1:9001 change from leader to NOT leader ============="),
            1);
  const std::vector<std::string> records = capture.RecordsExcept(kClientChannels);
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records.back(),
            "warning|========Current tessaron:127.0.0.1:9001 change from leader to NOT leader =============")
      << "nothing follows the stop's own line";
}

TEST_F(BecomeLeaderTest, AMasterThatStoppedItselfSinceItsCampaignBeganDoesNotLead) {
  Tessaron* tessaron = Tessaron::GetInstance();
  // The lease ran out while etcd did not answer; the campaign, still waiting, then won with that lease.
  const uint64_t at_campaign = tessaron->stop_count();
  tessaron->StopOnFault("test: the election lease ran out");
  LogCapture capture;
  EXPECT_EQ(tessaron->BecomeLeader("127.0.0.1:9001", at_campaign), -1);
  EXPECT_FALSE(tessaron->IsLeader());
  EXPECT_EQ(capture.Count("Tessaron:127.0.0.1:9001 won the election after it stopped itself; it does not lead"), 1);
  EXPECT_EQ(capture.Count("leads, cluster state restored"), 0);

  // A stop while the restore runs (here while a switch is read) keeps the flag down too.
  const uint64_t at_restore = tessaron->stop_count();
  fake_->SetRangeHook([tessaron](const coord::Op& request, coord::RangeResult*) {
    if (request.Key().string() == keys::kGcSwitch) tessaron->StopOnFault("test: the lease ran out during the restore");
  });
  EXPECT_EQ(tessaron->BecomeLeader("127.0.0.1:9001", at_restore), -1);
  EXPECT_FALSE(tessaron->IsLeader());
  EXPECT_EQ(stops_->load(), 2);
  fake_->SetRangeHook(nullptr);
}

}  // namespace
}  // namespace qz
}  // namespace kv
}  // namespace tarn
}  // namespace quarn
