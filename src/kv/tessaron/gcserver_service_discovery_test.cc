// GC-server discovery over the in-memory coordinator: the refusals in their order (GC switch, no GC
// server registered, a slot server naming another host, a GC server that has not listed its jobs),
// the sticky assignment with consecutive task ids, and the choice of the least-loaded GC server.
#include "kv/tessaron/gcserver_service_discovery.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kv/tessaron/coordinator_keys.h"
#include "kv/tessaron/gc_task_mgr.h"
#include "kv/tessaron/proto/master_reply.h"
#include "kv/tessaron/registry_testutil.h"
#include "kv/tessaron/space/space_mgr.h"
#include "kv/tessaron/tessaron.h"
#include "kv/tessaron/tessaron_common.h"
#include "kv/tessaron/testing/gc_tasks_testutil.h"

namespace quarn {
namespace tarn {
namespace kv {
namespace qz {
namespace {

constexpr char kSlotIp[] = "127.0.0.7";
constexpr char kSlotServer[] = "127.0.0.7:9100";
constexpr char kGcA[] = "127.0.0.21:9061";
constexpr char kGcB[] = "127.0.0.22:9061";

class GcServerDiscoveryTest : public testutil::RegistryOverFakeTest {
 protected:
  void SetUp() override {
    RegistryOverFakeTest::SetUp();
    service_.set_coordinator_client(fake_);
    Serve(&service_);
  }

  // Leader; space 1 holds the slot server and the GC servers, all registered "normal".
  void Lead(const std::vector<std::string>& gc_servers) {
    LeadSpaceOne();
    SpaceMgr* spaces = Tessaron::GetInstance()->space_mgr();
    ASSERT_TRUE(spaces->AddSlotServerInternal(1, {ServerAddress(kSlotServer)}).Ok());
    std::vector<ServerAddress> addresses;
    for (const std::string& server : gc_servers) {
      addresses.emplace_back(server);
      fake_->Set(std::string(keys::kRegisterGcServer) + server, "normal");
    }
    ASSERT_TRUE(spaces->AddGcServerInternal(1, addresses).Ok());
    for (const ServerAddress& address : addresses) {
      ASSERT_TRUE(spaces->UpdateGcServerStatus(address, kServerState_Normal).Ok());
    }
  }

  static void Answered(const std::string& gc_server) {
    Tessaron::GetInstance()->gc_task_mgr()->UpdateGcServerTaskInfo(gc_server, gcservicepb::ListGCJobsResponse(), 1);
  }

  slotmasterpb::GetGCServerInfoResponse Ask(int64_t region_sn, const std::string& claim = kSlotServer) {
    slotmasterpb::GetGCServerInfoRequest request;
    proto::HostFromText(claim, request.mutable_host());
    request.set_region_sn(region_sn);
    slotmasterpb::GetGCServerInfoResponse response;
    EXPECT_EQ(CallFrom(&slotmasterpb::GCServerDiscovery_Stub::GetGCServerInfo, kSlotIp, request, &response),
              std::nullopt);
    return response;
  }

  static std::string Chosen(const slotmasterpb::GetGCServerInfoResponse& response) {
    return proto::HostToText(response.gc_server());
  }

  GCServerDiscoveryImpl service_;
};

TEST_F(GcServerDiscoveryTest, RefusalsInOrder) {
  // Switched off before leading (nothing to stop yet); the leader reads the switch back.
  ASSERT_TRUE(Tessaron::GetInstance()->SetGcSwitch("off").Ok());
  Lead({kGcA});
  GcTaskMgr* tasks = Tessaron::GetInstance()->gc_task_mgr();
  ASSERT_FALSE(Tessaron::GetInstance()->GetGcSwitch());
  const int64_t before = tasks->current_task_id();
  slotmasterpb::GetGCServerInfoResponse response = Ask(70);
  EXPECT_EQ(response.header().err().code(), 13237);
  EXPECT_EQ(response.header().err().msg(), "Now forbid gc...");
  ASSERT_TRUE(Tessaron::GetInstance()->SetGcSwitch("on").Ok());

  // Another host than the connection's.
  EXPECT_EQ(Ask(70, "127.0.0.8:9100").header().err().code(), 13203);

  fake_->Set(std::string(keys::kRegisterGcServer) + kGcA, "fault");
  response = Ask(70);
  EXPECT_EQ(response.header().err().code(), 13218);
  EXPECT_EQ(response.header().err().msg(), "no active gcserver for gc task.");
  EXPECT_EQ(tasks->current_task_id(), before);  // no id consumed by these
  fake_->Set(std::string(keys::kRegisterGcServer) + kGcA, "normal");

  // Not listed yet: refused, but the id is gone.
  response = Ask(70);
  EXPECT_EQ(response.header().err().code(), -13263);
  EXPECT_EQ(response.header().err().msg(), "cluster no active gcserver for gc task.");
  EXPECT_EQ(tasks->current_task_id(), before + 1);
  EXPECT_TRUE(tasks->RegionTasks(70).empty());
}

TEST_F(GcServerDiscoveryTest, RegionStaysWithItsServerUnderNextIds) {
  Lead({kGcA});
  Answered(kGcA);
  const slotmasterpb::GetGCServerInfoResponse first = Ask(70);
  ASSERT_EQ(first.header().err().code(), 0) << first.header().err().msg();
  EXPECT_EQ(Chosen(first), kGcA);
  const slotmasterpb::GetGCServerInfoResponse second = Ask(70);
  ASSERT_EQ(second.header().err().code(), 0);
  EXPECT_EQ(Chosen(second), kGcA);
  EXPECT_EQ(second.task_id(), first.task_id() + 1);
  const std::vector<GcTaskInfo> ring = Tessaron::GetInstance()->gc_task_mgr()->RegionTasks(70);
  ASSERT_EQ(ring.size(), 2u);
  EXPECT_EQ(ring[1].task_id, second.task_id());
  EXPECT_EQ(ring[1].gc_level, -1);
}

TEST_F(GcServerDiscoveryTest, NewRegionGoesToTheLeastLoadedServer) {
  Lead({kGcA, kGcB});
  Answered(kGcA);
  Answered(kGcB);
  GcTaskMgr* tasks = Tessaron::GetInstance()->gc_task_mgr();
  // A carries 3 regions, B 1 (as they listed them).
  for (int64_t region : {1, 2, 3}) testutil::ListGcTask(tasks, kGcA, 100 + region, region);
  testutil::ListGcTask(tasks, kGcB, 200, 4);
  EXPECT_EQ(Chosen(Ask(10)), kGcB);
  EXPECT_EQ(Chosen(Ask(11)), kGcB);  // 2 against 3
  EXPECT_EQ(tasks->GcServerRegions(kGcB).size(), 3u);
  // 3 against 3: the lower address.
  EXPECT_EQ(Chosen(Ask(12)), kGcA);
}

TEST_F(GcServerDiscoveryTest, SlotServerInNoSpace) {
  Lead({kGcA});
  Answered(kGcA);
  slotmasterpb::GetGCServerInfoRequest request;
  proto::HostFromText("127.0.0.9:9100", request.mutable_host());
  request.set_region_sn(5);
  slotmasterpb::GetGCServerInfoResponse response;
  ASSERT_EQ(CallFrom(&slotmasterpb::GCServerDiscovery_Stub::GetGCServerInfo, "127.0.0.9", request, &response),
            std::nullopt);
  EXPECT_EQ(response.header().err().code(), -13248);
}

TEST_F(GcServerDiscoveryTest, NotLeaderNamesTheLeader) {
  Tessaron::GetInstance()->SetLeaderValue("127.0.0.9:8200");
  const slotmasterpb::GetGCServerInfoResponse response = Ask(70);
  EXPECT_EQ(response.header().err().code(), 13212);
  EXPECT_EQ(response.header().new_leader().port(), 8200u);
}

TEST_F(GcServerDiscoveryTest, SurvivesGarbage) {
  SendGarbage();
  Tessaron::GetInstance()->SetLeaderValue("127.0.0.9:8200");
  EXPECT_EQ(Ask(70).header().err().code(), 13212);
}

}  // namespace
}  // namespace qz
}  // namespace kv
}  // namespace tarn
}  // namespace quarn
