// The slot-server registration service against the in-memory coordinator, served over this runtime's
// RPC to callers on their own loopback addresses: the repeat filter and the balance delay as tables of
// cases, the slot maps, the background slot-state writer against failing puts, registration,
// keep-alive and unregistration with their refusals (leader, claimed address, repeats, no space,
// index-server callers), the heartbeat checker recording a silence once, the seeding on becoming
// leader, the pool version, and a peer that sends garbage.
#include "kv/tessaron/kvserver_register_service.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "kv/tessaron/coordinator_keys.h"
#include "kv/tessaron/master_db.h"
#include "kv/tessaron/proto/master_reply.h"
#include "kv/tessaron/registry_testutil.h"
#include "kv/tessaron/space/slot_view_data.h"
#include "kv/tessaron/space/space_config.h"
#include "kv/tessaron/space/space_mgr.h"
#include "kv/tessaron/tessaron.h"
#include "rpc/controller.h"
#include "rpc/endpoint.h"

namespace quarn {
namespace tarn {
namespace kv {
namespace qz {
namespace {

using OpKind = testutil::FakeCoordinator::OpKind;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;
namespace coord = common::coordinator;

constexpr char kServerA[] = "127.0.0.2:9050";  // slots 1, 2, 3
constexpr char kServerB[] = "127.0.0.3:9050";  // slots 4, 5, 6
constexpr int64_t kLeaseMs = 2000;

// Polls `done` until it holds; false after a safety timeout.
bool Eventually(const std::function<bool()>& done, milliseconds limit = milliseconds(10000)) {
  const auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(milliseconds(10));
  }
  return done();
}

int64_t MonotonicNow() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec;
}

class RegisterServiceTest : public testutil::RegistryOverFakeTest {
 protected:
  void SetUp() override {
    RegistryOverFakeTest::SetUp();
    configs_.qz_keepalive_ttl_ms = kLeaseMs;
    service_ = std::make_shared<SlotServerRegisterService>();
    service_->set_configs(&configs_);
    service_->set_coordinator(fake_);
    service_->set_steady_now([this] { return now_; });
    Tessaron::ss_rg_service_ = service_.get();
    Tessaron::GetInstance()->set_slot_server_fault_recorder(service_);
    Serve(service_.get());
  }

  void TearDown() override {
    RegistryOverFakeTest::TearDown();
    Tessaron::ss_rg_service_ = nullptr;
    Tessaron::GetInstance()->set_slot_server_fault_recorder(nullptr);
    service_->HeartBeatCheckJoin();
    service_->StopSlotStateWriter();
  }

  // Space 1 with kServerA {1,2,3} and kServerB {4,5,6} at view version 7, and data pools 4 and 5.
  void SeedSpace() {
    SlotViewData view;
    view.version = 7;
    view.servers.push_back(ServerSlots{ServerStatus{ServerAddress(kServerA)}, {1, 2, 3}});
    view.servers.push_back(ServerSlots{ServerStatus{ServerAddress(kServerB)}, {4, 5, 6}});
    StoreSpaceOne(view);
    fake_->Set(std::string(keys::kDataPools) + "4", "4");
    fake_->Set(std::string(keys::kDataPools) + "5", "5");
    pool_revision_ = fake_->revision();
  }

  void Lead() {
    SeedSpace();
    BecomeLeader();
  }

  // One call of `method` from `from` naming `host`, as a slot server (or in `role`).
  template <typename Request, typename Response>
  Response Send(void (slotmasterpb::RegisterService_Stub::*method)(google::protobuf::RpcController*,
                                                                   const Request*, Response*,
                                                                   google::protobuf::Closure*),
                const std::string& from, const std::string& host,
                slotmasterpb::RequestRole role = slotmasterpb::slot_server) {
    Request request;
    proto::HostFromText(host, request.mutable_host());
    request.set_role(role);
    Response response;
    const std::optional<std::string> failed = CallFrom(method, from, request, &response);
    EXPECT_FALSE(failed.has_value()) << *failed;
    return response;
  }

  slotmasterpb::RegisterResponse Register(const std::string& from, const std::string& host) {
    return Send(&slotmasterpb::RegisterService_Stub::Register, from, host);
  }
  slotmasterpb::KeepAliveResponse KeepAlive(const std::string& from, const std::string& host) {
    return Send(&slotmasterpb::RegisterService_Stub::KeepAlive, from, host);
  }
  slotmasterpb::UnregisterResponse Unregister(const std::string& from, const std::string& host) {
    return Send(&slotmasterpb::RegisterService_Stub::Unregister, from, host);
  }

  std::string SlotState(int slot) { return fake_->Value(keys::kSlotStates + std::to_string(slot)).value_or(""); }

  common::Configs configs_{"tessaron"};
  std::shared_ptr<SlotServerRegisterService> service_;
  Clock::time_point now_ = Clock::time_point(std::chrono::hours(1));
  int64_t pool_revision_ = 0;
};

TEST_F(RegisterServiceTest, RepeatFilterLetsOneCallPerSecondThrough) {
  struct Step {
    int64_t at_ms;  // since the first call
    bool filtered;
  };
  const Step steps[] = {{0, false}, {500, true}, {1000, true}, {1200, false}, {2100, true}, {2201, false}};
  const Clock::time_point start = now_;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.at_ms);
    now_ = start + milliseconds(step.at_ms);
    EXPECT_EQ(service_->IfSlotserverRegisterRecent(kServerA), step.filtered);
  }
  // Each address and each call kind has its own window.
  EXPECT_FALSE(service_->IfSlotserverRegisterRecent(kServerB));
  EXPECT_FALSE(service_->IfSlotserverExchangedRecent(kServerA));
}

TEST_F(RegisterServiceTest, DelayBeforeBalanceGrowsWithEvents) {
  struct Case {
    int64_t lease_ms;
    int events;
    int delay;
  };
  const Case cases[] = {{12000, 0, 12}, {12000, 1, 60}, {12000, 4, 240}, {12000, 5, 300}, {12000, 9, 300},
                        {999, 0, 0},    {999, 3, 0},    {2500, 0, 2}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.lease_ms) + " ms, " + std::to_string(c.events) + " events");
    configs_.qz_keepalive_ttl_ms = static_cast<int>(c.lease_ms);
    service_->set_configs(&configs_);
    const std::string address = "10.0.0." + std::to_string(++n) + ":9050";
    for (int i = 0; i < c.events; ++i) service_->IncreaseSlotserverFaultOrOutInfo(address, "fault");
    EXPECT_EQ(service_->GetDelayTime(address), c.delay);
  }
}

TEST_F(RegisterServiceTest, SlotMapsKeepTheirFirstOrLatestTimes) {
  const Clock::time_point t0 = now_;
  service_->AddUpSlotToMap(7);
  service_->AddHeatbeatDownSlotToMap(7);
  now_ = t0 + milliseconds(100);
  service_->AddUpSlotToMap(7);           // keeps the first UP time
  service_->AddHeatbeatDownSlotToMap(7);  // keeps the first down time, leaves UP alone
  EXPECT_EQ(service_->UpSince(7), t0);
  EXPECT_EQ(service_->DownSince(7), t0);
  now_ = t0 + milliseconds(200);
  service_->AddDownSlotToMap(7);  // restarts the down time and drops the UP time
  EXPECT_EQ(service_->DownSince(7), t0 + milliseconds(200));
  EXPECT_FALSE(service_->UpSince(7).has_value());
  EXPECT_TRUE(service_->ExistDownSlot());
  service_->DeleteDownSlotFromMap(7);
  EXPECT_FALSE(service_->ExistDownSlot());

  EXPECT_FALSE(service_->NoNeedQuerySlotStatus(9));
  service_->SetNoNeedQuerySlotStatus(9);
  EXPECT_TRUE(service_->NoNeedQuerySlotStatus(9));
  service_->SetNeedQuerySlotStatus(9);
  EXPECT_FALSE(service_->NoNeedQuerySlotStatus(9));

  slotmasterpb::SlotStatus ready;
  ready.set_slot_sn(1);
  ready.set_state(slotmasterpb::SlotStatus_State_READY);
  EXPECT_TRUE(service_->GetSlotServerReportSlotsStatus(kServerA).empty());
  service_->AddSlotServerReportSlotStatus(kServerA, {ready, ready});
  service_->AddSlotServerReportSlotStatus(kServerA, {ready});  // replaces, not adds
  EXPECT_EQ(service_->GetSlotServerReportSlotsStatus(kServerA).size(), 1u);
  service_->ClearSlotServerReportSlotStatus();
  EXPECT_TRUE(service_->GetSlotServerReportSlotsStatus(kServerA).empty());
}

TEST_F(RegisterServiceTest, SpaceSlotQueriesCombineTheViewAndTheDownRecord) {
  Lead();
  EXPECT_EQ(service_->QuerySlotBelongsToWhichSlotServer(2, false), kServerA);
  EXPECT_EQ(service_->QuerySlotBelongsToWhichSlotServer(6, true), kServerB);
  EXPECT_EQ(service_->QuerySlotBelongsToWhichSlotServer(99, false), "");

  for (int slot = 1; slot <= 6; ++slot) service_->UpdateSlotState(slot, slotmasterpb::SlotStatus_State_READY);
  EXPECT_FALSE(service_->SpaceExistUndefineSlot(1));
  service_->UpdateSlotState(5, slotmasterpb::SlotStatus_State_UNDEFINED);
  EXPECT_TRUE(service_->SpaceExistUndefineSlot(1));
  EXPECT_FALSE(service_->SpaceExistUndefineSlot(77));

  std::vector<int> down = {42};
  EXPECT_TRUE(service_->GetSpaceDownSlots(1, &down));
  EXPECT_TRUE(down.empty());
  EXPECT_FALSE(service_->SpaceExistDownSlot(1));
  service_->AddDownSlotToMap(99);  // a slot of no space does not count
  EXPECT_FALSE(service_->SpaceExistDownSlot(1));
  service_->AddDownSlotToMap(5);
  EXPECT_TRUE(service_->SpaceExistDownSlot(1));
  EXPECT_TRUE(service_->GetSpaceDownSlots(1, &down));
  EXPECT_EQ(down, std::vector<int>{5});
  EXPECT_FALSE(service_->GetSpaceDownSlots(77, &down));
  EXPECT_TRUE(down.empty());
  EXPECT_FALSE(service_->SpaceExistDownSlot(77));

  EXPECT_EQ(service_->GetRegisteredSlotserverString(), "");
  service_->AddSlotserverToRegisteredSet(kServerA);
  service_->AddSlotserverToRegisteredSet(kServerB);
  const std::string both = service_->GetRegisteredSlotserverString();
  EXPECT_TRUE(both == std::string(kServerA) + ", " + kServerB + ", " ||
              both == std::string(kServerB) + ", " + kServerA + ", ")
      << both;
  EXPECT_EQ(service_->GetSpaceRegisteredSlotserverSize(1), 2u);
  service_->SetSlotserverNotRegistered(kServerB);
  EXPECT_EQ(service_->GetSpaceRegisteredSlotserverSize(1), 1u);
  service_->ClearRegisteredSet();
  EXPECT_EQ(service_->GetRegisteredSlotserverSize(), 0u);
}

TEST_F(RegisterServiceTest, SlotStatesReturnAtOnceAndTheNewestReachesTheCoordinator) {
  service_->set_leading([] { return true; });
  std::vector<int> slots;
  for (int slot = 1; slot <= 24; ++slot) {
    slots.push_back(slot);
    fake_->FailKey(OpKind::kPut, keys::kSlotStates + std::to_string(slot), coord::Error(-1, "etcd is down"));
  }
  const Clock::time_point start = Clock::now();
  service_->UpdateSlotsStatus(slots, "down");
  service_->UpdateSlotsStatus(slots, "ready");
  EXPECT_LT(Clock::now() - start, milliseconds(500));
  // Every slot's put failed at least once; nothing was written.
  ASSERT_TRUE(Eventually([&] { return fake_->Requests(OpKind::kPut) >= 24; }));
  EXPECT_EQ(SlotState(1), "");
  for (int slot : slots) fake_->FailKey(OpKind::kPut, keys::kSlotStates + std::to_string(slot), coord::Error());
  ASSERT_TRUE(service_->FlushSlotStates(milliseconds(15000)));
  for (int slot : slots) EXPECT_EQ(SlotState(slot), "ready") << slot;
}

TEST_F(RegisterServiceTest, RegisterWritesNormalAndAnswersTheViewVersion) {
  Lead();
  const slotmasterpb::RegisterResponse ok = Register("127.0.0.2", kServerA);
  EXPECT_EQ(ok.header().err().code(), 0);
  EXPECT_EQ(ok.header().view_version().view_version(), 7);
  EXPECT_EQ(ok.view_version(), 0);
  EXPECT_FALSE(ok.io_switch_off());
  EXPECT_EQ(fake_->Value(std::string(keys::kRegisterSlotServer) + kServerA), "normal");
  EXPECT_TRUE(service_->HeartbeatTime(kServerA).has_value());
  ServerState state = kServerState_Undefined;
  ASSERT_TRUE(Tessaron::GetInstance()->space_mgr()->QuerySlotServerStatus(1, ServerAddress(kServerA), &state).Ok());
  EXPECT_EQ(state, kServerState_Normal);
  ASSERT_TRUE(service_->GetFaultOrOutInfo(kServerA).has_value());
  EXPECT_EQ(service_->GetFaultOrOutInfo(kServerA)->count, 0);
}

TEST_F(RegisterServiceTest, RegisterRefusals) {
  Lead();
  ASSERT_EQ(Register("127.0.0.2", kServerA).header().err().code(), 0);
  struct Case {
    const char* name;
    const char* from;
    const char* host;
    int32_t code;
    const char* msg;  // null: not checked
  };
  const Case cases[] = {
      {"a repeat within a second", "127.0.0.2", kServerA, 13203, "Register repeated within 1 second, retry later"},
      {"another host's address", "127.0.0.2", "10.1.1.1:9050", 13203, nullptr},
      {"a server of no space", "127.0.0.9", "127.0.0.9:9050", 13248, "this slotserver not found in any space."},
      {"role slot server on the index port", "127.0.0.9", "127.0.0.9:9070", 13248, nullptr},
  };
  const std::vector<std::string> keys_before = fake_->Keys();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const slotmasterpb::RegisterResponse response = Register(c.from, c.host);
    EXPECT_EQ(response.header().err().code(), c.code);
    if (c.msg != nullptr) EXPECT_EQ(response.header().err().msg(), c.msg);
  }
  EXPECT_EQ(fake_->Keys(), keys_before);
  EXPECT_FALSE(service_->HeartbeatTime("127.0.0.9:9050").has_value());
  EXPECT_FALSE(service_->HeartbeatTime("10.1.1.1:9050").has_value());

  // Index servers (role index_server, or no role on port 9070) are not served by this build.
  for (auto [host, role] : {std::pair{"127.0.0.9:9070", slotmasterpb::legacy_client},
                            std::pair{"127.0.0.9:9071", slotmasterpb::index_server}}) {
    slotmasterpb::RegisterRequest request;
    proto::HostFromText(host, request.mutable_host());
    request.set_role(role);
    slotmasterpb::RegisterResponse response;
    EXPECT_TRUE(CallFrom(&slotmasterpb::RegisterService_Stub::Register, "127.0.0.9", request, &response))
        << host;
  }
}

TEST_F(RegisterServiceTest, FollowerRefusesEveryCallNamingTheLeader) {
  SeedSpace();
  Tessaron::GetInstance()->SetLeaderValue("127.0.0.7:9001");
  auto check = [](const slotmasterpb::ResponseHeader& header) {
    EXPECT_EQ(header.err().code(), 13212);
    EXPECT_EQ(proto::HostToText(header.new_leader()), "127.0.0.7:9001");
  };
  check(Register("127.0.0.2", kServerA).header());
  check(KeepAlive("127.0.0.2", kServerA).header());
  check(Unregister("127.0.0.2", kServerA).header());
  EXPECT_TRUE(fake_->Keys().size() > 0);
  EXPECT_FALSE(fake_->Value(std::string(keys::kRegisterSlotServer) + kServerA).has_value());

  slotmasterpb::ReportPerformanceRequest request;
  proto::HostFromText(kServerA, request.mutable_host());
  slotmasterpb::ReportPerformanceResponse response;
  CallFrom(&slotmasterpb::RegisterService_Stub::ReportPerformance, "127.0.0.2", request, &response);
  check(response.header());
  EXPECT_EQ(response.interval_sec(), 0u);
}

TEST_F(RegisterServiceTest, KeepAliveAnswersTheLeaseOnlyToRegisteredServers) {
  Lead();
  const slotmasterpb::KeepAliveResponse before = KeepAlive("127.0.0.2", kServerA);
  EXPECT_EQ(before.header().err().code(), 0);
  EXPECT_EQ(before.ttl_ms(), 0);
  EXPECT_EQ(before.pool_version(), 0);  // nothing else is filled
  EXPECT_EQ(KeepAlive("127.0.0.2", "10.1.1.1:9050").header().err().code(), 13203);

  ASSERT_EQ(Register("127.0.0.2", kServerA).header().err().code(), 0);
  const slotmasterpb::KeepAliveResponse after = KeepAlive("127.0.0.2", kServerA);
  EXPECT_EQ(after.header().err().code(), 0);
  EXPECT_EQ(after.ttl_ms(), kLeaseMs);
  EXPECT_EQ(after.pool_version(), pool_revision_);
  EXPECT_FALSE(after.registered());  // no stream opened
  EXPECT_EQ(after.header().view_version().view_version(), 7);
  EXPECT_GT(after.space_config_version(), 0);

  slotmasterpb::ReportPerformanceRequest report;
  proto::HostFromText(kServerA, report.mutable_host());
  slotmasterpb::ReportPerformanceResponse answer;
  CallFrom(&slotmasterpb::RegisterService_Stub::ReportPerformance, "127.0.0.2", report, &answer);
  EXPECT_EQ(answer.header().err().code(), 0);
  EXPECT_EQ(answer.interval_sec(), 60u);
  proto::HostFromText("127.0.0.3:9050", report.mutable_host());
  CallFrom(&slotmasterpb::RegisterService_Stub::ReportPerformance, "127.0.0.2", report, &answer);
  EXPECT_EQ(answer.header().err().code(), 13203);
}

TEST_F(RegisterServiceTest, UnregisterMarksSlotsDownWritesOutAndAnswersAfterTheView) {
  Lead();
  service_->set_leading([] { return true; });
  ASSERT_EQ(Register("127.0.0.2", kServerA).header().err().code(), 0);
  ASSERT_EQ(Register("127.0.0.3", kServerB).header().err().code(), 0);
  const slotmasterpb::UnregisterResponse response = Unregister("127.0.0.3", kServerB);
  EXPECT_EQ(response.header().err().code(), 0) << response.header().err().msg();
  EXPECT_EQ(response.header().view_version().view_version(), 8);
  EXPECT_EQ(response.view_version(), 0);
  EXPECT_EQ(fake_->Value(std::string(keys::kRegisterSlotServer) + kServerB), "out");
  EXPECT_FALSE(service_->HeartbeatTime(kServerB).has_value());
  EXPECT_TRUE(service_->InFaultOrOut(kServerB));
  EXPECT_EQ(service_->GetFaultOrOutInfo(kServerB)->count, 1);
  ASSERT_TRUE(service_->FlushSlotStates(milliseconds(10000)));
  for (int slot : {4, 5, 6}) {
    EXPECT_EQ(SlotState(slot), "down") << slot;
    EXPECT_TRUE(service_->DownSince(slot).has_value()) << slot;
    EXPECT_FALSE(service_->NoNeedQuerySlotStatus(slot)) << slot;
  }
  // Its slots went to the other server of the space.
  std::vector<int> slots;
  int64_t version = 0;
  ASSERT_TRUE(Tessaron::GetInstance()
                  ->space_mgr()
                  ->ListServerSlots(1, ServerAddress(kServerA), &slots, &version)
                  .Ok());
  EXPECT_EQ(slots.size(), 6u);
  // A keep-alive of the server that left gets no lease.
  EXPECT_EQ(KeepAlive("127.0.0.3", kServerB).ttl_ms(), 0);
}

TEST_F(RegisterServiceTest, ASilenceIsRecordedOnceAndExcludedOnlyWhenAllRegistered) {
  Lead();
  service_->set_leading([] { return true; });
  ASSERT_EQ(Register("127.0.0.2", kServerA).header().err().code(), 0);
  const int64_t t = *service_->HeartbeatTime(kServerA);
  const std::string key = std::string(keys::kRegisterSlotServer) + kServerA;

  // Lease 2 s: judged at 2 s of silence, handled from 5 s on.
  service_->CheckHeartBeatsOnce(t + 4, "2026-01-01T00:00:04");
  EXPECT_EQ(fake_->Value(key), "normal");
  service_->CheckHeartBeatsOnce(t + 5, "2026-01-01T00:00:05");
  ASSERT_TRUE(Eventually([&] { return fake_->Value(key) == "fault@2026-01-01T00:00:05"; }));
  // The fault task goes on after the write: the slots go down (and reach the writer) a little later.
  for (int slot : {1, 2, 3}) EXPECT_TRUE(Eventually([&] { return SlotState(slot) == "down"; })) << slot;
  ASSERT_TRUE(service_->FlushSlotStates(milliseconds(10000)));
  // No server has opened its stream (case c): not excluded, so the checker comes back to it ...
  EXPECT_FALSE(service_->InFaultOrOut(kServerA));
  const int puts = fake_->Requests(OpKind::kPut);
  service_->CheckHeartBeatsOnce(t + 6, "2026-01-01T00:00:06");
  // ... but the silence is not recorded again.
  std::this_thread::sleep_for(milliseconds(200));
  EXPECT_EQ(fake_->Value(key), "fault@2026-01-01T00:00:05");
  EXPECT_EQ(service_->GetFaultOrOutInfo(kServerA)->count, 1);
  EXPECT_EQ(fake_->Requests(OpKind::kPut), puts);

  // Once the space's servers have registered (case b) it is entered in the fault table.
  service_->AddSlotserverToRegisteredSet(kServerB);
  service_->CheckHeartBeatsOnce(t + 7, "2026-01-01T00:00:07");
  ASSERT_TRUE(Eventually([&] { return service_->InFaultOrOut(kServerA); }));
  EXPECT_EQ(fake_->Value(key), "fault@2026-01-01T00:00:05");

  // Registering again ends the silence: a later one is recorded anew.
  now_ += std::chrono::seconds(2);
  ASSERT_EQ(Register("127.0.0.2", kServerA).header().err().code(), 0);
  EXPECT_FALSE(service_->InFaultOrOut(kServerA));
  EXPECT_EQ(fake_->Value(key), "normal");
}

TEST_F(RegisterServiceTest, KeepAliveAfterTheLeaseKeepsTheClock) {
  Lead();
  ASSERT_EQ(Register("127.0.0.2", kServerA).header().err().code(), 0);
  const int64_t t = *service_->HeartbeatTime(kServerA);
  slotmasterpb::KeepAliveResponse response;
  service_->UpdateSlotServerHeartBeatTimeTick(kServerA, t + 1, &response);
  EXPECT_EQ(response.ttl_ms(), kLeaseMs);
  EXPECT_EQ(service_->HeartbeatTime(kServerA), t + 1);
  service_->UpdateSlotServerHeartBeatTimeTick(kServerA, t + 3, &response);
  EXPECT_EQ(response.ttl_ms(), 0);
  EXPECT_EQ(service_->HeartbeatTime(kServerA), t + 1);
}

TEST_F(RegisterServiceTest, SeedingOnBecomingLeaderReadsTheRegistrationWords) {
  SeedSpace();
  MasterDB db(fake_);
  SlotViewData view;
  view.version = 9;
  for (const char* server : {"127.0.0.2:9050", "127.0.0.3:9050", "127.0.0.4:9050", "127.0.0.5:9050"}) {
    view.servers.push_back(ServerSlots{ServerStatus{ServerAddress(server)}, {}});
  }
  ASSERT_TRUE(db.WriteSpaceSlotView(1, view).Ok());
  const std::string prefix = keys::kRegisterSlotServer;
  fake_->Set(prefix + "127.0.0.2:9050", "in");
  fake_->Set(prefix + "127.0.0.3:9050", "normal");
  fake_->Set(prefix + "127.0.0.4:9050", "fault@2026-01-01T00:00:00");
  fake_->Set(prefix + "127.0.0.5:9050", "out");
  fake_->Set(prefix + "127.0.0.6:9050", "normal");  // in no space
  BecomeLeader();
  SpaceMgr* spaces = Tessaron::GetInstance()->space_mgr();
  const std::pair<const char*, ServerState> expected[] = {{"127.0.0.2:9050", kServerState_In},
                                                          {"127.0.0.3:9050", kServerState_Normal},
                                                          {"127.0.0.4:9050", kServerState_Fault},
                                                          {"127.0.0.5:9050", kServerState_Offline}};
  for (const auto& [server, want] : expected) {
    ServerState state = kServerState_Undefined;
    ASSERT_TRUE(spaces->QuerySlotServerStatus(1, ServerAddress(server), &state).Ok()) << server;
    EXPECT_EQ(state, want) << server;
  }
  EXPECT_TRUE(service_->HeartbeatTime("127.0.0.3:9050").has_value());
  EXPECT_FALSE(service_->HeartbeatTime("127.0.0.2:9050").has_value());
  EXPECT_FALSE(service_->HeartbeatTime("127.0.0.6:9050").has_value());
  EXPECT_TRUE(service_->InFaultOrOut("127.0.0.4:9050"));
  EXPECT_FALSE(service_->all_slotservers_registered());
  EXPECT_EQ(service_->GetNeedCheckSlotserverSize(), 1u);
  EXPECT_EQ(service_->GetSpaceNeedCheckSlotserverSize(1), 1u);
  // A space that cannot be listed counts nothing.
  EXPECT_EQ(service_->GetSpaceNeedCheckSlotserverSize(77), 0u);
  EXPECT_EQ(service_->GetSpaceRegisteredSlotserverSize(0), 0u);
}

TEST_F(RegisterServiceTest, PoolVersionNeedsADataPool) {
  EXPECT_EQ(service_->InitPoolVersion("127.0.0.1:9001"), -1);
  EXPECT_EQ(service_->pool_version(), 0);
  fake_->Set(std::string(keys::kDataPools) + "4", "4");
  const int64_t first = fake_->revision();
  fake_->Set(std::string(keys::kDataPools) + "5", "5");
  fake_->Set(std::string(keys::kDataPools) + "4", "4");
  EXPECT_EQ(service_->InitPoolVersion("127.0.0.1:9001"), 0);
  EXPECT_EQ(service_->pool_version(), fake_->revision());
  EXPECT_GT(service_->pool_version(), first);
}

TEST_F(RegisterServiceTest, BecomingLeaderWithoutADataPoolStopsTheMaster) {
  EXPECT_EQ(Tessaron::GetInstance()->BecomeLeader("127.0.0.1:9001"), -1);
  EXPECT_FALSE(Tessaron::GetInstance()->IsLeader());
  EXPECT_EQ(stops_->load(), 1);
}

TEST_F(RegisterServiceTest, GarbageFromAPeerLeavesTheServiceServing) {
  Lead();
  const rpc::EndPoint listen = server_.listen_address();
  const std::string payloads[] = {
      std::string("\x00\x01garbage", 9),
      std::string("PRPC\x00\x00\x00\x10\x00\x00\x00\x20", 12),  // meta larger than body
      std::string("PRPC\x7f\xff\xff\xff\x00\x00\x00\x01", 12),  // a body it will never get
      std::string("PRPC\x00\x00\x00\x08\x00\x00\x00\x08", 12) + std::string(8, '\xff'),
  };
  for (const std::string& payload : payloads) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(listen.port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    ASSERT_EQ(send(fd, payload.data(), payload.size(), MSG_NOSIGNAL), static_cast<ssize_t>(payload.size()));
    close(fd);
  }
  // A request without a host names 0.0.0.0:0, which is not the caller.
  slotmasterpb::RegisterRequest bare;
  bare.set_role(slotmasterpb::slot_server);
  slotmasterpb::RegisterResponse response;
  CallFrom(&slotmasterpb::RegisterService_Stub::Register, "127.0.0.2", bare, &response);
  EXPECT_EQ(response.header().err().code(), 13203);
  EXPECT_EQ(Register("127.0.0.2", kServerA).header().err().code(), 0);
}

}  // namespace
}  // namespace qz
}  // namespace kv
}  // namespace tarn
}  // namespace quarn
