// The slot-server registration service against the in-memory coordinator, served over this runtime's
// RPC to callers on their own loopback addresses: the repeat filter and the balance delay as tables of
// cases, the slot maps, the background slot-state writer against failing puts, registration,
// keep-alive and unregistration with their refusals (leader, claimed address, repeats, no space,
// index-server callers), the heartbeat checker recording a silence once, the seeding on becoming
// leader, the pool version, and a peer that sends garbage.
#include "kv/tessaron/kvserver_register_service.h"

#include <arpa/inet.h>
#include <gflags/gflags.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <functional>
#include <future>
#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/eventually_testutil.h"
#include "common/log/log_capture_testutil.h"
#include "kv/tessaron/coordinator_keys.h"
#include "kv/tessaron/master_db.h"
#include "kv/tessaron/migrate_slots_service.h"
#include "kv/tessaron/peer_request.h"
#include "kv/tessaron/proto/master_reply.h"
#include "kv/tessaron/qz_server_main.h"
#include "kv/tessaron/registry_testutil.h"
#include "kv/tessaron/space/slot_view_data.h"
#include "kv/tessaron/space/space_config.h"
#include "kv/tessaron/space/space_mgr.h"
#include "kv/tessaron/tessaron.h"
#include "rpc/controller.h"
#include "rpc/endpoint.h"
#include "rpc/flags.h"
#include "rpc/stream.h"
#include "kv/tessaron/stream_table.h"
#include "kv/tessaron/tessaron_conf.h"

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

using common::testutil::Eventually;

class RegisterServiceTest : public testutil::RegistryOverFakeTest {
 protected:
  void SetUp() override {
    RegistryOverFakeTest::SetUp();
    configs_.qz_keepalive_ttl_ms = kLeaseMs;
    service_ = std::make_shared<SlotServerRegisterService>();
    service_->set_configs(&configs_);
    service_->set_coordinator(fake_);
    service_->set_steady_now([this] { return now_; });
    // No slot balance: its thread's stop would wait for a cycle of real seconds.
    fake_->Set(keys::kAutoBalanceSwitch, "false");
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
    // A fault task goes on after its fault is written (the slots go down): it must not outlive service_.
    WaitForQueuedTasks();
  }

  // Space 1 at view version 7 with each (server, slots) of `servers`, and the data pools `pools`.
  void SeedSpace(const std::vector<std::pair<std::string, std::set<int>>>& servers, const std::vector<int>& pools) {
    SlotViewData view;
    view.version = 7;
    for (const auto& [address, slots] : servers) {
      view.servers.push_back(ServerSlots{ServerStatus{ServerAddress(address)}, slots});
    }
    StoreSpaceOne(view);
    for (int pool : pools) fake_->Set(std::string(keys::kDataPools) + std::to_string(pool), std::to_string(pool));
    pool_revision_ = fake_->revision();
  }

  // Space 1 with kServerA {1,2,3} and kServerB {4,5,6} at view version 7, and data pools 4 and 5.
  void SeedSpace() { SeedSpace({{kServerA, {1, 2, 3}}, {kServerB, {4, 5, 6}}}, {4, 5}); }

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
  // The puts fail until the test clears them: a caller that waited for its write would not return at all.
  const Clock::time_point start = Clock::now();
  service_->UpdateSlotsStatus(slots, "down");
  service_->UpdateSlotsStatus(slots, "ready");
  EXPECT_LT(Clock::now() - start, milliseconds(10000));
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
      {"another host's address", "127.0.0.2", "10.1.1.1:9050", 13203, nullptr},
      {"a server of no space", "127.0.0.9", "127.0.0.9:9050", 13248, "this slotserver not found in any space."},
      {"role slot server on the index port", "127.0.0.9", "127.0.0.9:9070", 13248, nullptr},
  };
  const std::vector<std::string> keys_before = fake_->Keys();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const slotmasterpb::RegisterResponse response = Register(c.from, c.host);
    EXPECT_EQ(response.header().err().code(), c.code);
    if (c.msg != nullptr) {
      EXPECT_EQ(response.header().err().msg(), c.msg);
    }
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

TEST_F(RegisterServiceTest, ARepeatWithinASecondGetsAnEmptyReplyAndChangesNothing) {
  Lead();
  const std::string key = std::string(keys::kRegisterSlotServer) + kServerA;
  ASSERT_EQ(Register("127.0.0.2", kServerA).header().err().code(), 0);
  fake_->Set(key, "out");  // a repeat that were handled would write "normal" again
  now_ += milliseconds(300);
  const slotmasterpb::RegisterResponse repeated = Register("127.0.0.2", kServerA);
  EXPECT_FALSE(repeated.has_header());
  EXPECT_EQ(repeated.ByteSizeLong(), 0u);
  EXPECT_EQ(fake_->Value(key), "out");
  // More than a second after the last call let through, the call is handled again.
  now_ += milliseconds(1200);
  const slotmasterpb::RegisterResponse again = Register("127.0.0.2", kServerA);
  EXPECT_EQ(again.header().err().code(), 0);
  EXPECT_EQ(again.header().view_version().view_version(), 7);
  EXPECT_EQ(fake_->Value(key), "normal");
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

// Reports as a hostile host sends them: one IP claiming many ports, each with a large report; a report
// of very many threads; connection lists that name another host or carry a huge text. What the master
// keeps stays within its byte budgets, and what it refuses it answers 13203.
TEST_F(RegisterServiceTest, ReportsAreBoundedInBytesAndSpeakForTheirCallerOnly) {
  common::Configs budgets("tessaron");
  budgets.qz_perf_max_reporter_bytes = 64 << 10;
  budgets.qz_perf_max_table_bytes = 256 << 10;
  auto store = std::make_shared<PerfStat>(budgets);
  service_->set_perf_stat(store);
  Lead();
  auto report = [this](const std::string& host, int threads, size_t padding) {
    slotmasterpb::ReportPerformanceRequest request;
    proto::HostFromText(host, request.mutable_host());
    for (int i = 0; i < threads; ++i) request.add_thread_stat()->set_worker_index(i);
    request.add_net_stat()->set_stat_dump(std::string(padding, 'd'));
    slotmasterpb::ReportPerformanceResponse response;
    const std::optional<std::string> failed =
        CallFrom(&slotmasterpb::RegisterService_Stub::ReportPerformance, "127.0.0.2", request, &response);
    EXPECT_FALSE(failed.has_value()) << *failed;
    return response.header().err().code();
  };
  for (int port = 1; port <= 40; ++port) {
    ASSERT_EQ(report("127.0.0.2:" + std::to_string(port), 1, 40 << 10), 0) << port;
  }
  EXPECT_LE(store->ServerPerfBytes(), budgets.qz_perf_max_table_bytes);
  std::string dump;
  ASSERT_TRUE(store->GetAllPerfInfo(dump).Ok());
  EXPECT_EQ(dump.find("\"127.0.0.2:1\""), std::string::npos);
  EXPECT_NE(dump.find("\"127.0.0.2:40\""), std::string::npos);

  common::testutil::LogCapture logs;
  EXPECT_EQ(report(kServerA, 200000, 0), 13203);
  EXPECT_EQ(logs.Count("report perf info thread size"), 0);
  ASSERT_TRUE(store->GetAllPerfInfo(dump).Ok());
  EXPECT_EQ(dump.find(kServerA), std::string::npos);

  auto connections = [this](const char* local, size_t global) {
    slotmasterpb::ReportConnectionsRequest request;
    slotmasterpb::NetworkConnection* conn = request.add_connections();
    proto::HostFromText(local, conn->mutable_local());
    proto::HostFromText("127.0.0.1:9001", conn->mutable_peer());
    request.set_net_global_stat(std::string(global, 'g'));
    slotmasterpb::ReportConnectionsResponse response;
    const std::optional<std::string> failed =
        CallFrom(&slotmasterpb::RegisterService_Stub::ReportConnections, "127.0.0.2", request, &response);
    EXPECT_FALSE(failed.has_value()) << *failed;
    return response.header().err().code();
  };
  EXPECT_EQ(connections("127.0.0.9:9050", 10), 13203);
  EXPECT_EQ(connections(kServerA, 2 << 20), 13203);
  EXPECT_EQ(store->ConnectionBytes(), 0u);
  EXPECT_EQ(connections(kServerA, 10), 0);
  store->GetServerNetConnectInfo(dump);
  EXPECT_NE(dump.find("\"local\":\"127.0.0.2:9050\""), std::string::npos) << dump;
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

// A departure of a server that left already writes nothing, moves nothing and logs nothing: a server
// leaving in a loop would otherwise add a revision and a line per call.
TEST_F(RegisterServiceTest, RepeatedUnregistersOfAServerThatLeftWriteNothing) {
  Lead();
  service_->set_leading([] { return true; });
  ASSERT_EQ(Register("127.0.0.2", kServerA).header().err().code(), 0);
  ASSERT_EQ(Register("127.0.0.3", kServerB).header().err().code(), 0);
  ASSERT_EQ(Unregister("127.0.0.3", kServerB).header().err().code(), 0);
  ASSERT_TRUE(service_->FlushSlotStates(milliseconds(10000)));
  const int64_t revision = fake_->revision();
  const int64_t version = Tessaron::GetInstance()->space_mgr()->GetViewVersion(1);
  common::testutil::LogCapture logs;
  for (int i = 0; i < 300; ++i) {
    const slotmasterpb::UnregisterResponse response = Unregister("127.0.0.3", kServerB);
    ASSERT_EQ(response.header().err().code(), 0) << i << " " << response.header().err().msg();
    ASSERT_EQ(response.header().view_version().view_version(), version) << i;
  }
  ASSERT_TRUE(service_->FlushSlotStates(milliseconds(10000)));
  EXPECT_EQ(fake_->revision(), revision);
  EXPECT_EQ(Tessaron::GetInstance()->space_mgr()->GetViewVersion(1), version);
  EXPECT_EQ(fake_->Value(std::string(keys::kRegisterSlotServer) + kServerB), "out");
  EXPECT_EQ(service_->GetFaultOrOutInfo(kServerB)->count, 1);
  int offline_lines = 0;
  for (const std::string& record : logs.Records()) {
    offline_lines += record.find("fault or offline already") != std::string::npos ? 1 : 0;
  }
  EXPECT_EQ(offline_lines, 0);
}

// Unregisters that come while the server's departure is written are answered with it: one departure
// is written, however many calls overlap it (a server leaving again and again beside a slow
// coordinator wrote its record and its slots' states once per overlapping call).
TEST_F(RegisterServiceTest, UnregistersWhileTheDepartureIsWrittenAreThatDeparture) {
  Lead();
  service_->set_leading([] { return true; });
  ASSERT_EQ(Register("127.0.0.2", kServerA).header().err().code(), 0);
  ASSERT_EQ(Register("127.0.0.3", kServerB).header().err().code(), 0);
  ASSERT_TRUE(service_->FlushSlotStates(milliseconds(10000)));
  constexpr int kThreads = 8;
  constexpr int kCallsEach = 20;
  std::atomic<int> failed{0};
  std::vector<std::thread> leaving;
  for (int t = 0; t < kThreads; ++t) {
    leaving.emplace_back([&] {
      for (int i = 0; i < kCallsEach; ++i) {
        if (Unregister("127.0.0.3", kServerB).header().err().code() != 0) failed.fetch_add(1);
      }
    });
  }
  for (std::thread& thread : leaving) thread.join();
  ASSERT_TRUE(service_->FlushSlotStates(milliseconds(10000)));
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(fake_->Value(std::string(keys::kRegisterSlotServer) + kServerB), "out");
  EXPECT_EQ(service_->GetFaultOrOutInfo(kServerB)->count, 1);
}

// A running move hears of its server's departure before anything else is looked up: a target that is
// in no space (it left it meanwhile) still ends the move.
TEST_F(RegisterServiceTest, UnregisterTellsARunningMoveFirst) {
  Lead();
  constexpr char kStray[] = "127.0.0.9:9050";
  auto migration = std::make_shared<MigrateSlotsService>(60, 60, 60, 60, 600);
  migration->SetTask(4, kServerB, kStray);
  migration->SetTaskState(MigrateSlotsService::kMigrateIn);
  Tessaron::GetInstance()->set_migrate_slots_service(migration);
  EXPECT_EQ(Unregister("127.0.0.9", kStray).header().err().code(), 13248);
  Tessaron::GetInstance()->set_migrate_slots_service(nullptr);
  EXPECT_TRUE(migration->CheckTargetServerIfFaultInMigrate());
  EXPECT_FALSE(migration->CheckFromServerIfFaultInMigrate());
}

// The process stood still for longer than the election lease: its first pass after that sees every
// server silent, which it is not; it writes no fault, and the clocks restart once leadership is
// confirmed. A silence that begins after the pause is still found, pass by pass.
TEST_F(RegisterServiceTest, APassAfterAPauseTakesNoFaultDecisionAndRestartsTheClocks) {
  Lead();
  service_->set_leading([] { return true; });
  bool leads = false;
  int confirms = 0;
  service_->heartbeat_pause_guard().set_lease_seconds([] { return 6; });
  service_->heartbeat_pause_guard().set_confirm([&] {
    ++confirms;
    return leads ? common::Error() : common::Error(error::kQzCurrentTessaronIsNotLeader);
  });
  ASSERT_EQ(Register("127.0.0.2", kServerA).header().err().code(), 0);
  const int64_t t = *service_->HeartbeatTime(kServerA);
  const std::string key = std::string(keys::kRegisterSlotServer) + kServerA;
  service_->HeartBeatPass(t, "2026-01-01T00:00:00");
  ASSERT_TRUE(service_->FlushSlotStates(milliseconds(10000)));
  const int puts = fake_->Requests(OpKind::kPut);

  // 20 s later, far past the lease (2 s) and its grace; the coordinator cannot confirm at first.
  service_->HeartBeatPass(t + 20, "2026-01-01T00:00:20");
  service_->HeartBeatPass(t + 21, "2026-01-01T00:00:21");
  EXPECT_EQ(confirms, 2);
  EXPECT_EQ(*service_->HeartbeatTime(kServerA), t);
  leads = true;
  service_->HeartBeatPass(t + 22, "2026-01-01T00:00:22");
  EXPECT_EQ(confirms, 3);
  EXPECT_EQ(*service_->HeartbeatTime(kServerA), t + 22);
  std::this_thread::sleep_for(milliseconds(200));
  EXPECT_EQ(fake_->Value(key), "normal");
  EXPECT_EQ(fake_->Requests(OpKind::kPut), puts);

  // From the restarted clock on, a real silence: judged after the lease and its grace, as always.
  for (int64_t now = t + 23; now <= t + 27; ++now) {
    service_->HeartBeatPass(now, "2026-01-01T00:00:" + std::to_string(now - t));
  }
  ASSERT_TRUE(Eventually([&] { return fake_->Value(key) == "fault@2026-01-01T00:00:27"; }));
  EXPECT_EQ(confirms, 3);
}

// While this master's RPC loops could not read, a server's keep-alives may wait unread: that time is
// no silence of the server's. A server silent only while the loops were held is never judged; its
// silence counts from when they read again, and is judged then as always.
TEST_F(RegisterServiceTest, TimeTheLoopsCouldNotReadIsNoSilence) {
  Lead();
  service_->set_leading([] { return true; });
  int64_t held_us = 0;
  service_->heartbeat_pause_guard().set_held_us([&] { return held_us; });
  ASSERT_EQ(Register("127.0.0.2", kServerA).header().err().code(), 0);
  const int64_t t = *service_->HeartbeatTime(kServerA);
  const std::string key = std::string(keys::kRegisterSlotServer) + kServerA;
  auto text = [t](int64_t now) { return "2026-01-01T00:00:" + std::to_string(now - t); };
  service_->HeartBeatPass(t, text(t));
  // Ten seconds with the loops held the whole time: far past the lease (2 s) and its grace (3 s).
  for (int64_t now = t + 1; now <= t + 10; ++now) {
    held_us += 1'000'000;
    service_->HeartBeatPass(now, text(now));
  }
  ASSERT_TRUE(service_->FlushSlotStates(milliseconds(10000)));
  EXPECT_EQ(fake_->Value(key), "normal");
  EXPECT_EQ(*service_->HeartbeatTime(kServerA), t + 10);
  // Read again from t + 10: handled at 5 s of silence.
  for (int64_t now = t + 11; now <= t + 14; ++now) service_->HeartBeatPass(now, text(now));
  ASSERT_TRUE(service_->FlushSlotStates(milliseconds(10000)));
  EXPECT_EQ(fake_->Value(key), "normal");
  service_->HeartBeatPass(t + 15, text(t + 15));
  EXPECT_TRUE(Eventually([&] { return fake_->Value(key) == "fault@" + text(t + 15); }));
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

// A silence whose slots could not be listed is not recorded: the next pass writes the fault again and
// marks the slots down then.
TEST_F(RegisterServiceTest, ASilenceWhoseSlotsCouldNotBeListedIsHandledAgain) {
  Lead();
  service_->set_leading([] { return true; });
  const std::string key = std::string(keys::kRegisterSlotServer) + kServerA;
  EXPECT_FALSE(service_->HandleSpaceFaultSlotServer(2, kServerA, "2026-01-01T00:00:05", 5, 5).Ok());  // no space 2
  EXPECT_EQ(fake_->Value(key), "fault@2026-01-01T00:00:05");
  service_->HandleSpaceFaultSlotServer(1, kServerA, "2026-01-01T00:00:06", 6, 6);
  EXPECT_EQ(fake_->Value(key), "fault@2026-01-01T00:00:06");
  ASSERT_TRUE(service_->FlushSlotStates(milliseconds(10000)));
  for (int slot : {1, 2, 3}) EXPECT_EQ(SlotState(slot), "down") << slot;
  EXPECT_EQ(service_->GetFaultOrOutInfo(kServerA)->count, 1);
}

// One write and its log lines; an answer of unknown outcome is settled by reading the key back.
TEST_F(RegisterServiceTest, WriteDBLogsItsOutcome) {
  common::testutil::LogCapture capture;
  EXPECT_TRUE(service_->WriteDB("/tarn/qz/w", "v"));
  EXPECT_EQ(capture.Count("debug|Write DB Key: /tarn/qz/w value:v success"), 1);
  fake_->FailNext(OpKind::kPut, 1, coord::Error(14, "unavailable"));
  EXPECT_FALSE(service_->WriteDB("/tarn/qz/w", "x"));
  EXPECT_EQ(capture.Count("error|Write DB Key: /tarn/qz/w, value:x failed, Error: code="), 1);
  fake_->ApplyThenFailNext(OpKind::kPut, 1, coord::Error(11907, "outcome unknown"));
  EXPECT_TRUE(service_->WriteDB("/tarn/qz/w", "y"));
  EXPECT_EQ(fake_->Value("/tarn/qz/w"), "y");
  fake_->BreakNext(OpKind::kPut, 1);
  EXPECT_FALSE(service_->WriteDB("/tarn/qz/w", "z"));
  EXPECT_EQ(capture.Count("error|Update slot: /tarn/qz/w value:zexception:Broken promise"), 1);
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
  ASSERT_NO_FATAL_FAILURE(SendGarbage());
  // A request without a host names 0.0.0.0:0, which is not the caller.
  slotmasterpb::RegisterRequest bare;
  bare.set_role(slotmasterpb::slot_server);
  slotmasterpb::RegisterResponse response;
  CallFrom(&slotmasterpb::RegisterService_Stub::Register, "127.0.0.2", bare, &response);
  EXPECT_EQ(response.header().err().code(), 13203);
  EXPECT_EQ(Register("127.0.0.2", kServerA).header().err().code(), 0);
}

TEST_F(RegisterServiceTest, TheReservedDescriptorsAdmitTheClusterServersHostsOnly) {
  Lead();
  gflags::FlagSaver saver;
  FLAGS_rpc_max_connections = 1;  // one connection for others; every further one needs the reserve
  server_.Stop();
  server_.Join();
  rpc::ServerOptions options;
  const uint32_t init_host = inet_addr("127.0.0.7");
  options.is_known_peer = [init_host](const rpc::EndPoint& remote) {
    return IsClusterServerHost(remote.ip.s_addr, {init_host});
  };
  ASSERT_EQ(server_.Start("127.0.0.1:0", &options), 0);
  // Whether a keep-alive of `host` from `from`, on a connection of its own, is answered at all.
  auto answered = [](rpc::Channel* channel, const std::string& host) {
    slotmasterpb::RegisterService_Stub stub(channel);
    slotmasterpb::KeepAliveRequest request;
    proto::HostFromText(host, request.mutable_host());
    slotmasterpb::KeepAliveResponse response;
    rpc::Controller cntl;
    stub.KeepAlive(&cntl, &request, &response, nullptr);
    return !cntl.Failed();
  };
  // A stranger holds the one connection for others.
  std::unique_ptr<rpc::Channel> stranger = ChannelFrom("127.0.0.9");
  ASSERT_NE(stranger, nullptr);
  ASSERT_TRUE(answered(stranger.get(), "127.0.0.9:9050"));
  const struct {
    const char* from;
    const char* host;
    bool answered;
  } cases[] = {
      {"127.0.0.8", "127.0.0.8:9050", false},  // unknown
      {"127.0.0.2", kServerA, true},           // a slot server of the space model
      {"127.0.0.3", "127.0.0.3:9051", true},   // another port of a slot server's host
      {"127.0.0.7", "127.0.0.7:9050", true},   // an initial slot server's host
  };
  for (const auto& c : cases) {
    std::unique_ptr<rpc::Channel> channel = ChannelFrom(c.from);
    ASSERT_NE(channel, nullptr);
    EXPECT_EQ(answered(channel.get(), c.host), c.answered) << c.from;
  }
}

// ---- slot-exchange streams ----

using Command = slotmasterpb::ExchangeSlotsResponse;
constexpr char kServerC[] = "127.0.0.4:9050";  // slots 7, 8, 9 in the three-server space

// A slot server calling at full speed, or sending one call with many entries, cannot flood the log:
// each line a call writes once per call or once per entry passes at most kRequestLogLines times per
// window on each handler thread, and the lines that pass carry the limiter's marker.
TEST_F(RegisterServiceTest, LinesOfRepeatedCallsAndOfEachEntryAreRateLimited) {
  Lead();
  auto with_slots = [](auto request, int slot, slotmasterpb::SlotStatus_State state) {
    request.set_role(slotmasterpb::slot_server);
    for (uint64_t i = 0; i < testutil::kFloodCalls; ++i) {
      slotmasterpb::SlotStatus* status = request.add_server_slot_status();
      status->set_slot_sn(slot);
      status->set_state(state);
    }
    return request;
  };
  slotmasterpb::RegisterRequest many_slots;
  proto::HostFromText(kServerA, many_slots.mutable_host());
  many_slots = with_slots(many_slots, 1, slotmasterpb::SlotStatus_State_READY);
  slotmasterpb::KeepAliveRequest foreign_slots;
  proto::HostFromText(kServerA, foreign_slots.mutable_host());
  foreign_slots = with_slots(foreign_slots, 99, slotmasterpb::SlotStatus_State_READY);
  // In order: kServerB never registers; kServerA registers once with many entries, then repeats.
  const std::vector<testutil::Flood> cases = {
      {"so the heartbeat is invalid.", testutil::Repeated([&] { KeepAlive("127.0.0.3", kServerB); })},
      {"is Not in any space, no need to Unregister.",
       testutil::Repeated([&] { Unregister("127.0.0.9", "127.0.0.9:9050"); })},
      {" Register, report slot:1",
       [&] {
         slotmasterpb::RegisterResponse response;
         ASSERT_FALSE(CallFrom(&slotmasterpb::RegisterService_Stub::Register, "127.0.0.2", many_slots, &response));
         ASSERT_EQ(response.header().err().code(), 0);
       }},
      {"call Register just past", testutil::Repeated([&] { Register("127.0.0.2", kServerA); })},
      {"Keepalive, report slot:99, status:3, should be takeover by:",
       [&] {
         slotmasterpb::KeepAliveResponse response;
         ASSERT_FALSE(CallFrom(&slotmasterpb::RegisterService_Stub::KeepAlive, "127.0.0.2", foreign_slots, &response));
         ASSERT_EQ(response.header().err().code(), 0);
       }},
  };
  for (const testutil::Flood& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(testutil::RateLimitedFlood(c.line, c.calls), "");
  }
}

// One server's end of its slot-exchange stream: opens it with ExchangeSlots from the server's own
// loopback address, records every command and writes reports.
class StreamClient : public rpc::StreamInputHandler {
 public:
  ~StreamClient() override { Close(); }

  int on_received_messages(rpc::StreamId, rpc::IOBuf* const messages[], size_t size) override {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [this] { return !blocked_ || closed_; });
    for (size_t i = 0; i < size; ++i) {
      Command command;
      EXPECT_TRUE(command.ParseFromString(messages[i]->to_string()));
      commands_.push_back(command);
    }
    cv_.notify_all();
    return 0;
  }
  void on_idle_timeout(rpc::StreamId) override {}
  // A blocked client reads nothing (and frees no window) until unblocked.
  void Block(bool blocked) {
    std::lock_guard<std::mutex> lock(mu_);
    blocked_ = blocked;
    cv_.notify_all();
  }
  void on_closed(rpc::StreamId) override {
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }

  // The reply; its stream is open when the reply's code is 0.
  slotmasterpb::ExchangeSlotsResponse Open(testutil::RegistryOverFakeTest* test, rpc::Channel* channel,
                                           const std::string& host, bool with_status = true) {
    (void)test;
    return testutil::OpenExchangeStream(channel, slotmasterpb::slot_server, host, with_status, this, &id_);
  }

  int Write(const slotmasterpb::ExchangeSlotsRequest& report) { return WriteRaw(report.SerializeAsString()); }
  int WriteRaw(const std::string& bytes) {
    rpc::IOBuf buf;
    buf.append(bytes);
    return rpc::StreamWrite(id_, buf);
  }
  // A stream keep-alive, and its answer awaited: every command the master wrote while handling what
  // was sent before it has arrived by then.
  bool Sync() {
    size_t answers = 0;
    {
      std::lock_guard<std::mutex> lock(mu_);
      for (const Command& c : commands_) answers += c.has_keepalive() ? 1 : 0;
    }
    slotmasterpb::ExchangeSlotsRequest ping;
    ping.mutable_keepalive();
    if (Write(ping) != 0) return false;
    return WaitFor([answers](const std::vector<Command>& commands) {
      size_t n = 0;
      for (const Command& c : commands) n += c.has_keepalive() ? 1 : 0;
      return n > answers;
    });
  }
  bool WaitFor(const std::function<bool(const std::vector<Command>&)>& done,
               milliseconds limit = milliseconds(10000)) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return done(commands_); });
  }
  bool WaitClosed() {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, milliseconds(10000), [&] { return closed_; });
  }
  // Waits until `n` commands (keep-alive answers left out) arrived since the last Take.
  bool WaitNew(size_t n) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, milliseconds(10000), [&] {
      size_t fresh = 0;
      for (size_t i = taken_; i < commands_.size(); ++i) fresh += commands_[i].has_keepalive() ? 0 : 1;
      return fresh >= n;
    });
  }
  // The commands received since the last call, keep-alive answers left out.
  std::vector<Command> Take() {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<Command> taken;
    for (size_t i = taken_; i < commands_.size(); ++i) {
      if (!commands_[i].has_keepalive()) taken.push_back(commands_[i]);
    }
    taken_ = commands_.size();
    return taken;
  }
  void Close() {
    if (id_ == rpc::INVALID_STREAM_ID) return;
    rpc::StreamClose(id_);
    WaitClosed();
    id_ = rpc::INVALID_STREAM_ID;
  }
  rpc::StreamId id() const { return id_; }

 private:
  rpc::StreamId id_ = rpc::INVALID_STREAM_ID;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Command> commands_;  // guarded by mu_
  size_t taken_ = 0;               // guarded by mu_
  bool closed_ = false;            // guarded by mu_
  bool blocked_ = false;           // guarded by mu_
};

// One SlotStatus per (slot, state), added to `statuses`.
void AddStates(const std::vector<std::pair<int, int>>& states,
               google::protobuf::RepeatedPtrField<slotmasterpb::SlotStatus>* statuses) {
  for (const auto& [slot, state] : states) {
    slotmasterpb::SlotStatus* status = statuses->Add();
    status->set_slot_sn(slot);
    status->set_state(static_cast<slotmasterpb::SlotStatus_State>(state));
  }
}

slotmasterpb::ExchangeSlotsRequest Report(uint64_t call_id, std::vector<std::pair<int, int>> states) {
  slotmasterpb::ExchangeSlotsRequest report;
  report.set_call_id(call_id);
  report.set_role(slotmasterpb::slot_server);
  AddStates(states, report.mutable_slot_status());
  return report;
}

// "load <slot>" (to the receiver), "close <slot>", "query <slot>", "view <slots>" with the call id.
std::string Describe(const Command& command) {
  std::string slots;
  auto list = [&slots](const auto& sns) {
    for (int i = 0; i < sns.size(); ++i) slots += (i ? "," : "") + std::to_string(sns.Get(i));
  };
  std::string kind;
  if (command.has_migrate_slot()) {
    kind = command.migrate_slot().has_to_server() ? "load " : "close ";
    if (command.migrate_slot().has_from_server()) kind = "from? ";
    list(command.migrate_slot().slot_sn());
  } else if (command.has_get_slot_status()) {
    kind = "query ";
    list(command.get_slot_status().slot_sn());
  } else if (command.has_update_slot_view()) {
    kind = "view ";
    list(command.update_slot_view().slot_sn());
  } else {
    kind = "other ";
  }
  return kind + slots + " call " + std::to_string(command.call_id());
}

std::vector<std::string> Describe(const std::vector<Command>& commands) {
  std::vector<std::string> out;
  for (const Command& c : commands) out.push_back(Describe(c));
  return out;
}

class StreamServiceTest : public RegisterServiceTest {
 protected:
  void SetUp() override {
    RegisterServiceTest::SetUp();
    service_->set_leading([] { return true; });
    service_->set_repair_sleep([](milliseconds) {});
  }
  void TearDown() override {
    clients_.clear();
    RegisterServiceTest::TearDown();
  }

  // Space 1 with A {1,2,3}, B {4,5,6}, C {7,8,9} at view version 7; leading.
  void LeadThree() {
    SeedSpace({{kServerA, {1, 2, 3}}, {kServerB, {4, 5, 6}}, {kServerC, {7, 8, 9}}}, {4});
    BecomeLeader();
  }

  // Opens `host`'s stream from its own address; null when refused.
  StreamClient* Open(const std::string& host) {
    const std::string ip = host.substr(0, host.find(':'));
    channels_.push_back(ChannelFrom(ip));
    auto client = std::make_unique<StreamClient>();
    const slotmasterpb::ExchangeSlotsResponse response = client->Open(this, channels_.back().get(), host);
    if (!response.has_header() || response.header().err().code() != 0) return nullptr;
    clients_.push_back(std::move(client));
    now_ += std::chrono::seconds(2);  // past the repeat filter for the next opening
    return clients_.back().get();
  }

  // Leads the two-server space with kServerA's stream open (and, when `registered`, its Register
  // answered) and the slot view it was first sent taken. Null, with a failure, when a step failed.
  StreamClient* LeadWithTheStreamOfA(bool registered = false) {
    Lead();
    StreamClient* a = Open(kServerA);
    if (a == nullptr) return nullptr;
    if (registered && Register("127.0.0.2", kServerA).header().err().code() != 0) {
      ADD_FAILURE() << "Register of " << kServerA << " refused";
      return nullptr;
    }
    if (!a->WaitNew(1)) {
      ADD_FAILURE() << "no slot view reached " << kServerA;
      return nullptr;
    }
    a->Take();
    return a;
  }

  // A keep-alive of slot server `host` reporting each (slot, state).
  static slotmasterpb::KeepAliveRequest KeepAliveReporting(const std::string& host,
                                                           const std::vector<std::pair<int, int>>& reports) {
    slotmasterpb::KeepAliveRequest request;
    proto::HostFromText(host, request.mutable_host());
    request.set_role(slotmasterpb::slot_server);
    AddStates(reports, request.mutable_server_slot_status());
    return request;
  }

  std::vector<std::unique_ptr<rpc::Channel>> channels_;
  std::vector<std::unique_ptr<StreamClient>> clients_;
};

TEST_F(StreamServiceTest, OpeningAStreamRegistersTheServerAndSendsItsSlots) {
  Lead();
  StreamClient* a = Open(kServerA);
  ASSERT_NE(a, nullptr);
  EXPECT_TRUE(service_->CheckSlotserverIfRegistered(kServerA));
  EXPECT_NE(Tessaron::GetInstance()->stream_table()->GetStreamId(kServerA), rpc::INVALID_STREAM_ID);
  ASSERT_TRUE(a->WaitFor([](const std::vector<Command>& c) { return !c.empty(); }));
  const Command first = a->Take().front();
  ASSERT_TRUE(first.has_update_slot_view());
  EXPECT_EQ(first.call_id(), 0u);
  EXPECT_EQ(first.update_slot_view().view_version(), 7);
  EXPECT_EQ(first.update_slot_view().meta_pool(), 3);
  EXPECT_EQ(first.update_slot_view().meta_fs(), "DBFS");
  EXPECT_EQ(Describe(first), "view 1,2,3 call 0");
  // The stream keep-alive is answered with the lease.
  ASSERT_TRUE(a->Sync());
  EXPECT_EQ(service_->stream_handler_count(), 1u);
}

TEST_F(StreamServiceTest, ExchangeSlotsRefusals) {
  Lead();
  struct Case {
    const char* name;
    std::string from;
    std::string host;
    bool with_status;
    int32_t code;
  };
  const Case cases[] = {
      {"no slot_status", "127.0.0.2", kServerA, false, 13203},
      {"another server's host", "127.0.0.2", kServerB, true, 13203},
      {"server in no space", "127.0.0.9", "127.0.0.9:9050", true, 13248},
  };
  for (const Case& c : cases) {
    auto channel = ChannelFrom(c.from);
    StreamClient client;
    const slotmasterpb::ExchangeSlotsResponse reply = client.Open(this, channel.get(), c.host, c.with_status);
    EXPECT_EQ(reply.header().err().code(), c.code) << c.name;
    EXPECT_TRUE(client.WaitClosed()) << c.name;
    EXPECT_FALSE(service_->CheckSlotserverIfRegistered(c.host)) << c.name;
  }
  EXPECT_EQ(service_->stream_handler_count(), 0u);
  // The server whose host was claimed keeps its own stream. A repeat within a second gets an empty reply
  // and no stream; the table still holds the first stream.
  StreamClient* b = Open(kServerB);
  ASSERT_NE(b, nullptr);
  const rpc::StreamId first_stream = Tessaron::GetInstance()->stream_table()->GetStreamId(kServerB);
  now_ -= std::chrono::seconds(2);
  now_ += milliseconds(500);
  {
    auto again = ChannelFrom("127.0.0.3");
    StreamClient repeat;
    const slotmasterpb::ExchangeSlotsResponse repeated = repeat.Open(this, again.get(), kServerB);
    EXPECT_FALSE(repeated.has_header());
    EXPECT_EQ(repeated.ByteSizeLong(), 0u);
    EXPECT_TRUE(repeat.WaitClosed());
  }
  EXPECT_EQ(service_->stream_handler_count(), 1u);
  EXPECT_EQ(Tessaron::GetInstance()->stream_table()->GetStreamId(kServerB), first_stream);
  auto forged = ChannelFrom("127.0.0.2");
  StreamClient stranger;
  EXPECT_EQ(stranger.Open(this, forged.get(), kServerB).header().err().code(), 13203);
  EXPECT_TRUE(b->Sync());
  EXPECT_TRUE(service_->CheckSlotserverIfRegistered(kServerB));

  // A follower refuses naming the leader.
  Tessaron::GetInstance()->StopOnFault("test: leadership ends");
  StreamClient late;
  auto channel = ChannelFrom("127.0.0.2");
  EXPECT_EQ(late.Open(this, channel.get(), kServerA).header().err().code(), 13212);
}

TEST_F(StreamServiceTest, ClaimedAddressesLeaveNothingInTheRepeatFilters) {
  Lead();
  // One source claiming one port after another: each claim is refused by the space check, again when
  // repeated at once, and none stays behind in either filter.
  for (int port = 20000; port < 20000 + 64; ++port) {
    const std::string claimed = "127.0.0.9:" + std::to_string(port);
    SCOPED_TRACE(claimed);
    EXPECT_EQ(Register("127.0.0.9", claimed).header().err().code(), 13248);
    EXPECT_EQ(Register("127.0.0.9", claimed).header().err().code(), 13248);
    auto channel = ChannelFrom("127.0.0.9");
    StreamClient client;
    EXPECT_EQ(client.Open(this, channel.get(), claimed).header().err().code(), 13248);
    EXPECT_TRUE(client.WaitClosed());
  }
  EXPECT_EQ(service_->recent_call_entries(), 0u);

  // Servers let through are remembered for their window only, whichever address calls next.
  ASSERT_EQ(Register("127.0.0.2", kServerA).header().err().code(), 0);
  ASSERT_NE(Open(kServerB), nullptr);  // moves the clock 2 s on
  EXPECT_EQ(service_->recent_call_entries(), 2u);
  for (int n = 0; n < 1000; ++n) service_->IfSlotserverRegisterRecent("10.0.0.1:" + std::to_string(n));
  // kServerA's time, two seconds old by then, went with the first of them.
  EXPECT_EQ(service_->recent_call_entries(), 1001u);
  now_ += milliseconds(1001);
  EXPECT_FALSE(service_->IfSlotserverRegisterRecent(kServerA));
  EXPECT_FALSE(service_->IfSlotserverExchangedRecent(kServerC));
  EXPECT_EQ(service_->recent_call_entries(), 2u);  // kServerA's Register and kServerC's ExchangeSlots
}

TEST_F(StreamServiceTest, ClosingAStreamLeavesTheRegistrationAndAnOldStreamSpeaksForNobody) {
  Lead();
  StreamClient* first = Open(kServerA);
  ASSERT_NE(first, nullptr);
  StreamClient* second = Open(kServerA);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(service_->stream_handler_count(), 2u);
  // Reports on the replaced stream change nothing.
  ASSERT_EQ(first->Write(Report(0, {{1, 1}})), 0);
  ASSERT_EQ(first->Write(Report(0, {{2, 3}})), 0);
  std::this_thread::sleep_for(milliseconds(200));
  ASSERT_TRUE(second->Sync());
  EXPECT_FALSE(service_->DownSince(1).has_value());
  ASSERT_TRUE(service_->FlushSlotStates(milliseconds(10000)));
  EXPECT_EQ(SlotState(2), "");
  // Closing either stream, the current one too, leaves the server registered and its current stream in
  // the table: the server opens a new one when it sees the close, and commands written meanwhile fail.
  const rpc::StreamId current = Tessaron::GetInstance()->stream_table()->GetStreamId(kServerA);
  first->Close();
  ASSERT_TRUE(Eventually([&] { return service_->stream_handler_count() == 1; }));
  EXPECT_TRUE(service_->CheckSlotserverIfRegistered(kServerA));
  second->Close();
  ASSERT_TRUE(Eventually([&] { return service_->stream_handler_count() == 0; }));
  EXPECT_TRUE(service_->CheckSlotserverIfRegistered(kServerA));
  EXPECT_EQ(Tessaron::GetInstance()->stream_table()->GetStreamId(kServerA), current);
  ASSERT_EQ(Register("127.0.0.2", kServerA).header().err().code(), 0);
  EXPECT_TRUE(KeepAlive("127.0.0.2", kServerA).registered());
  EXPECT_NE(WriteExchangeCommand(current, slotmasterpb::ExchangeSlotsResponse()), 0);
}

TEST_F(StreamServiceTest, ReportsAreHandledByTheirCallIds) {
  StreamClient* a = LeadWithTheStreamOfA();
  ASSERT_NE(a, nullptr);
  constexpr int kUp = 2, kDown = 1, kReady = 3, kUndefined = 0;
  struct Case {
    const char* name;
    bool query_first;  // a query for slot 2 is outstanding (its id is "current")
    int64_t call_id;   // -1: the current query's id, -2: the one before it
    std::vector<std::pair<int, int>> states;
    std::vector<std::string> commands;  // what A receives
    std::string state2;                 // slot 2's key afterwards ("" untouched)
    bool down2;                         // slot 2 in the down record
    bool no_need_query2;
    bool returned;
  };
  const Case cases[] = {
      {"own DOWN", false, 0, {{2, kDown}}, {}, "down", true, true, false},
      {"DOWN after a reopening close: load again", false, 1, {{2, kDown}}, {"load 2 call 0"}, "", false, false,
       false},
      {"DOWN after a migration close: skipped", false, 2, {{2, kDown}}, {}, "", false, false, false},
      {"DOWN answering the query: close, recorded down", true, -1, {{2, kDown}}, {"close 2 call 1"}, "down",
       true, true, true},
      {"DOWN answering an older query: recorded down only", true, -2, {{2, kDown}}, {}, "down", true, true,
       false},
      {"nothing answering the query: load", true, -1, {}, {"load 2 call 0"}, "", false, false, true},
      {"nothing answering an older query", true, -2, {}, {}, "", false, false, false},
      {"nothing with call 1", true, 1, {}, {}, "", false, false, false},
      {"UNDEFINED after a reopening close: as DOWN", false, 1, {{2, kUndefined}}, {"load 2 call 0"}, "", false,
       false, false},
      {"UNDEFINED unsolicited: nothing", false, 0, {{2, kUndefined}}, {}, "", false, false, false},
      {"READY answering the query", true, -1, {{2, kReady}}, {}, "ready", false, false, true},
      {"UP answering the query", true, -1, {{2, kUp}}, {}, "", false, false, true},
      {"FINAL_LOAD_LOG and unknown states: nothing", false, 0, {{2, 6}, {2, 12}}, {}, "", false, false, false},
      {"a slot no space holds: ignored", false, 0, {{999, kDown}}, {}, "", false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake_->Set(keys::kSlotStates + std::string("2"), "");
    service_->DeleteDownSlotFromMap(2);
    service_->DeleteUpSlotFromMap(2);
    service_->SetNeedQuerySlotStatus(2);
    if (c.query_first) {
      service_->AddHeatbeatDownSlotToMap(2);
      now_ += std::chrono::seconds(4);
      // Passes until the query goes out (a returned or abandoned one first resets).
      const uint64_t before = service_->query_call_id();
      for (int i = 0; i < 40 && service_->query_call_id() == before; ++i) service_->RescheduleDownSlots();
      ASSERT_EQ(service_->query_call_id(), before + 1);
      ASSERT_TRUE(a->Sync());
      ASSERT_EQ(Describe(a->Take()), std::vector<std::string>{"query 2 call " + std::to_string(before + 1)});
      service_->DeleteDownSlotFromMap(2);
      ASSERT_FALSE(service_->query_returned());
    }
    const uint64_t id = c.call_id == -1   ? service_->query_call_id()
                        : c.call_id == -2 ? service_->query_call_id() - 1
                                          : static_cast<uint64_t>(c.call_id);
    ASSERT_EQ(a->Write(Report(id, c.states)), 0);
    ASSERT_TRUE(a->Sync());
    EXPECT_EQ(Describe(a->Take()), c.commands);
    ASSERT_TRUE(service_->FlushSlotStates(milliseconds(10000)));
    EXPECT_EQ(SlotState(2), c.state2);
    EXPECT_EQ(service_->DownSince(2).has_value(), c.down2);
    EXPECT_EQ(service_->NoNeedQuerySlotStatus(2), c.no_need_query2);
    EXPECT_EQ(service_->query_returned(), c.returned);
    EXPECT_FALSE(service_->DownSince(999).has_value());
    if (c.returned) service_->RescheduleDownSlots();  // an empty down record clears the answer
  }
}

TEST_F(StreamServiceTest, ABalanceOfferOnTheStreamIsLoggedWithItsStream) {
  StreamClient* a = LeadWithTheStreamOfA();
  ASSERT_NE(a, nullptr);
  common::testutil::LogCapture logs;
  slotmasterpb::ExchangeSlotsRequest offer;
  offer.mutable_balanced_slot_out()->add_out_slot_sn(2);
  ASSERT_EQ(a->Write(offer), 0);
  ASSERT_TRUE(a->Sync());
  const rpc::StreamId stream = Tessaron::GetInstance()->stream_table()->GetStreamId(kServerA);
  EXPECT_EQ(logs.Count(std::string("Slotserver:") + kServerA +
                       " response BalanceOutSlots request by stream:" + std::to_string(stream)),
            1);
  // No balance query waits: the offer is dropped.
  EXPECT_EQ(logs.Count(std::string("slotserver:") + kServerA + " balance out response by stream id:"), 1);
}

TEST_F(StreamServiceTest, GarbageOnTheStreamIsDroppedAndTheStreamServes) {
  Lead();
  StreamClient* a = Open(kServerA);
  ASSERT_NE(a, nullptr);
  const std::string full = Report(0, {{2, 1}}).SerializeAsString();
  ASSERT_EQ(a->WriteRaw(std::string("\xff\xff\xff\xff\x0f", 5)), 0);
  ASSERT_EQ(a->WriteRaw(full.substr(0, full.size() - 1)), 0);  // truncated
  ASSERT_EQ(a->WriteRaw(std::string(70000, '\x0a')), 0);
  ASSERT_EQ(a->WriteRaw(""), 0);
  ASSERT_TRUE(a->Sync());
  EXPECT_FALSE(service_->DownSince(2).has_value());
  // A batch with a keep-alive first still handles what follows it.
  slotmasterpb::ExchangeSlotsRequest ping;
  ping.mutable_keepalive();
  ASSERT_EQ(a->Write(ping), 0);
  ASSERT_EQ(a->Write(Report(0, {{2, 1}})), 0);
  EXPECT_TRUE(Eventually([&] { return service_->DownSince(2).has_value(); }));
}

TEST_F(StreamServiceTest, APeerThatNeverReadsLosesItsRegistrationNotTheMaster) {
  Lead();
  StreamClient* a = Open(kServerA);
  ASSERT_NE(a, nullptr);
  ASSERT_TRUE(a->WaitNew(1));
  a->Block(true);
  // The master's side fills the window the reader never frees; its writes then fail at once.
  const rpc::StreamId master_side = Tessaron::GetInstance()->stream_table()->GetStreamId(kServerA);
  rpc::IOBuf filler;
  filler.append(std::string(64 * 1024, 'x'));
  int written = 0;
  for (int i = 0; i < 1000 && written == 0; ++i) written = rpc::StreamWrite(master_side, filler);
  ASSERT_NE(written, 0);
  // Notices to it are only logged; its stream keep-alive cannot be answered, so it must reopen.
  service_->NotifySlotServerUnloadSlot("test", kServerA, 1);
  slotmasterpb::ExchangeSlotsRequest ping;
  ping.mutable_keepalive();
  ASSERT_EQ(a->Write(ping), 0);
  EXPECT_TRUE(Eventually([&] { return !service_->CheckSlotserverIfRegistered(kServerA); }));
  a->Block(false);
}

// A report whose handling waits (a migration step whose command write hangs) holds up its own stream
// only: another server's stream is still accepted and a third stream's close still goes through.
TEST_F(StreamServiceTest, AStalledReportDelaysNoOtherServersStream) {
  LeadThree();
  StreamClient* a = Open(kServerA);
  ASSERT_NE(a, nullptr);
  StreamClient* c = Open(kServerC);
  ASSERT_NE(c, nullptr);
  std::mutex mu;
  std::condition_variable cv;
  bool writing = false;  // guarded by mu: the step-3 write is under way
  bool release = false;  // guarded by mu
  auto migration = std::make_shared<MigrateSlotsService>(60, 60, 60, 60, 600);
  migration->set_register_service(service_.get());
  migration->set_leading([] { return true; });
  migration->set_stream_lookup([](const std::string&) { return rpc::StreamId{1}; });
  migration->set_command_writer([&](rpc::StreamId, const slotmasterpb::ExchangeSlotsResponse&) {
    std::unique_lock<std::mutex> lock(mu);
    writing = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
    return 0;
  });
  Tessaron::GetInstance()->set_migrate_slots_service(migration);
  auto unblock = [&] {
    std::lock_guard<std::mutex> lock(mu);
    release = true;
    cv.notify_all();
  };
  // Slot 4 moves from B to A; A answers step 2, and the step-3 command to B hangs on A's stream.
  ASSERT_TRUE(migration->ClaimRun());
  migration->SetTask(4, kServerB, kServerA);
  migration->SetTaskState(MigrateSlotsService::kMigrateIn);
  service_->SetMigrating(true);
  ASSERT_EQ(a->Write(Report(0, {{4, slotmasterpb::SlotStatus_State_PRE_READY}})), 0);
  {
    std::unique_lock<std::mutex> lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, milliseconds(10000), [&] { return writing; }));
  }
  std::promise<bool> opened;
  std::thread opener([&] { opened.set_value(Open(kServerB) != nullptr); });
  std::future<bool> b_open = opened.get_future();
  const bool answered = b_open.wait_for(milliseconds(10000)) == std::future_status::ready;
  const size_t handlers = service_->stream_handler_count();
  c->Close();
  const bool c_closed = Eventually([&] { return service_->stream_handler_count() == handlers - 1; });
  unblock();
  opener.join();
  EXPECT_TRUE(answered) << "ExchangeSlots waited for another stream's report";
  EXPECT_TRUE(b_open.get());
  EXPECT_TRUE(c_closed) << "a stream close waited for another stream's report";
  service_->SetMigrating(false);
  migration->Stop();
  migration->EndRun();
  ASSERT_TRUE(a->Sync());
  Tessaron::GetInstance()->set_migrate_slots_service(nullptr);
}

TEST_F(StreamServiceTest, KeepAliveSlotReportsAgainstTheView) {
  StreamClient* a = LeadWithTheStreamOfA(/*registered=*/true);
  ASSERT_NE(a, nullptr);
  service_->AddDownSlotToMap(1);
  // Own 1 READY: confirmed; B's 4 READY: closed on A; own 2 PRE_READY outside a migration: closed.
  slotmasterpb::KeepAliveRequest request = KeepAliveReporting(kServerA, {{1, 3}, {4, 3}, {2, 5}});
  slotmasterpb::KeepAliveResponse response;
  ASSERT_FALSE(CallFrom(&slotmasterpb::RegisterService_Stub::KeepAlive, "127.0.0.2", request, &response));
  EXPECT_TRUE(response.registered());
  ASSERT_TRUE(a->Sync());
  EXPECT_EQ(Describe(a->Take()), (std::vector<std::string>{"close 4 call 1", "close 2 call 1"}));
  EXPECT_FALSE(service_->DownSince(1).has_value());
  // 99 READY, a slot no server manages: closed on A, the warning naming an empty owner; 98 UP of no
  // server: not stamped.
  {
    common::testutil::LogCapture logs;
    request = KeepAliveReporting(kServerA, {{1, 3}, {99, 3}, {98, 2}});
    ASSERT_FALSE(CallFrom(&slotmasterpb::RegisterService_Stub::KeepAlive, "127.0.0.2", request, &response));
    ASSERT_TRUE(a->Sync());
    EXPECT_EQ(Describe(a->Take()), (std::vector<std::string>{"close 99 call 1"}));
    EXPECT_EQ(logs.Count(std::string("slotserver:") + kServerA +
                         " Keepalive, report slot:99, status:3, should be takeover by:"),
              1);
    EXPECT_EQ(logs.Count(std::string("Heatbeat view check, notify slotserver:") + kServerA +
                         " unload(close) slot: 99 first"),
              1);
    EXPECT_FALSE(service_->UpSince(98).has_value());
  }
  // As many reported as the view holds, though not the same ones: no missing-slot handling.
  EXPECT_FALSE(service_->DownSince(3).has_value());

  // Two reported, three in the view: the missing ones are down (first time kept) and await a query.
  request = KeepAliveReporting(kServerA, {{1, 3}, {5, 2}});  // B's 5 UP: still stamped
  ASSERT_FALSE(CallFrom(&slotmasterpb::RegisterService_Stub::KeepAlive, "127.0.0.2", request, &response));
  EXPECT_TRUE(service_->UpSince(5).has_value());
  EXPECT_TRUE(service_->DownSince(2).has_value());
  ASSERT_TRUE(service_->DownSince(3).has_value());
  const auto first_missed = *service_->DownSince(3);
  EXPECT_FALSE(service_->NoNeedQuerySlotStatus(3));
  now_ += std::chrono::seconds(5);
  ASSERT_FALSE(CallFrom(&slotmasterpb::RegisterService_Stub::KeepAlive, "127.0.0.2", request, &response));
  EXPECT_EQ(*service_->DownSince(3), first_missed);
}

// A healthy server repeats READY for each of its slots in every keep-alive: the leader keeps it in
// memory and writes nothing to the coordinator, however many keep-alives come.
TEST_F(StreamServiceTest, SteadyKeepAlivesKeepReadyInMemoryAndWriteNothing) {
  StreamClient* a = LeadWithTheStreamOfA(/*registered=*/true);
  ASSERT_NE(a, nullptr);
  ASSERT_TRUE(service_->FlushSlotStates(milliseconds(10000)));
  const int puts = fake_->Requests(OpKind::kPut);
  const int txns = fake_->Requests(OpKind::kTxn);
  const int64_t revision = fake_->revision();

  const slotmasterpb::KeepAliveRequest request = KeepAliveReporting(kServerA, {{1, 3}, {2, 3}, {3, 3}});
  for (int i = 0; i < 5; ++i) {
    slotmasterpb::KeepAliveResponse response;
    ASSERT_FALSE(CallFrom(&slotmasterpb::RegisterService_Stub::KeepAlive, "127.0.0.2", request, &response));
    ASSERT_TRUE(response.registered());
  }
  ASSERT_TRUE(service_->FlushSlotStates(milliseconds(10000)));
  EXPECT_EQ(fake_->Requests(OpKind::kPut), puts);
  EXPECT_EQ(fake_->Requests(OpKind::kTxn), txns);
  EXPECT_EQ(fake_->revision(), revision);
  EXPECT_EQ(SlotState(1), "");
  std::map<int, AdaptiveSlotState> states;
  ASSERT_TRUE(Tessaron::GetInstance()->space_mgr()->GetSpaceSlotStates(1, &states));
  for (int slot : {1, 2, 3}) {
    SCOPED_TRACE(slot);
    EXPECT_EQ(states[slot].state(), slotmasterpb::SlotStatus_State_READY);
  }
}

TEST_F(StreamServiceTest, AllocationWaitsForTheWholeSpaceAfterBecomingLeader) {
  LeadThree();
  for (const char* server : {kServerA, kServerB, kServerC}) service_->AddSlotserverToCheckSet(server);
  EXPECT_TRUE(service_->first_alloc_pending());
  SlotServerRegisterService::init_total_slotserver_num_ = 3;
  // The first two get their own slots (single allocations).
  StreamClient* a = Open(kServerA);
  StreamClient* b = Open(kServerB);
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(a->WaitFor([](const std::vector<Command>& cs) { return !cs.empty(); }));
  ASSERT_TRUE(b->WaitFor([](const std::vector<Command>& cs) { return !cs.empty(); }));
  EXPECT_EQ(Describe(a->Take()), std::vector<std::string>{"view 1,2,3 call 0"});
  EXPECT_EQ(Describe(b->Take()), std::vector<std::string>{"view 4,5,6 call 0"});
  EXPECT_TRUE(service_->first_alloc_pending());
  EXPECT_FALSE(service_->all_slotservers_registered());
  // The third completes the space: the whole view goes to all three.
  StreamClient* c = Open(kServerC);
  ASSERT_NE(c, nullptr);
  EXPECT_TRUE(service_->all_slotservers_registered());
  EXPECT_FALSE(service_->first_alloc_pending());
  for (StreamClient* client : {a, b}) {
    ASSERT_TRUE(client->WaitFor([](const std::vector<Command>& cs) { return cs.size() >= 2; }));
  }
  ASSERT_TRUE(c->WaitFor([](const std::vector<Command>& cs) { return !cs.empty(); }));
  EXPECT_EQ(Describe(a->Take()), std::vector<std::string>{"view 1,2,3 call 0"});
  EXPECT_EQ(Describe(b->Take()), std::vector<std::string>{"view 4,5,6 call 0"});
  EXPECT_EQ(Describe(c->Take()), std::vector<std::string>{"view 7,8,9 call 0"});
  // A fault after the whole-space step allocates nothing.
  service_->HandleAllocSlotsAccordingView(kServerA, rpc::INVALID_STREAM_ID);
  for (StreamClient* client : {a, b, c}) ASSERT_TRUE(client->Sync());
  for (StreamClient* client : {a, b, c}) EXPECT_TRUE(client->Take().empty());
  SlotServerRegisterService::init_total_slotserver_num_ = 0;
}

// A cluster that has more slot servers registered than it started with (servers added since) opens
// the region service at the next exchange; it must not wait for an exact count it has passed.
TEST_F(StreamServiceTest, MoreServersThanAtStartUpStillOpenTheRegionService) {
  LeadThree();
  SlotServerRegisterService::init_total_slotserver_num_ = 2;
  service_->AddSlotserverToRegisteredSet(kServerB);
  service_->AddSlotserverToRegisteredSet(kServerC);
  EXPECT_FALSE(service_->all_slotservers_registered());
  ASSERT_NE(Open(kServerA), nullptr);  // three registered now
  EXPECT_TRUE(service_->all_slotservers_registered());
  SlotServerRegisterService::init_total_slotserver_num_ = 0;
}

TEST_F(StreamServiceTest, AServerThatListedSlotsMakesTheViewCheckRunFirst) {
  LeadThree();
  for (const char* server : {kServerA, kServerB, kServerC}) service_->AddSlotserverToCheckSet(server);
  // B listed A's slot 1 READY at registration; so did A.
  slotmasterpb::SlotStatus listed;
  listed.set_slot_sn(1);
  listed.set_state(slotmasterpb::SlotStatus_State_READY);
  service_->AddSlotServerReportSlotStatus(kServerB, {listed});
  service_->AddSlotServerReportSlotStatus(kServerA, {listed});
  common::testutil::LogCapture logs;
  StreamClient* a = Open(kServerA);
  StreamClient* b = Open(kServerB);
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(a->WaitNew(1));
  ASSERT_TRUE(b->WaitNew(1));
  a->Take();
  b->Take();
  StreamClient* c = Open(kServerC);
  ASSERT_NE(c, nullptr);
  ASSERT_TRUE(a->WaitNew(2));
  ASSERT_TRUE(b->WaitNew(2));
  // The closes come first (from the check), then the whole view.
  EXPECT_EQ(Describe(a->Take()), (std::vector<std::string>{"close 1 call 1", "view 1,2,3 call 0"}));
  EXPECT_EQ(Describe(b->Take()), (std::vector<std::string>{"close 1 call 1", "view 4,5,6 call 0"}));
  EXPECT_TRUE(service_->DownSince(1).has_value());
  // The check found the owner's own listing of the slot.
  EXPECT_EQ(logs.Count(std::string("View check slotserver:") + kServerA + " report slot:1 status:3"), 1);
  EXPECT_EQ(logs.Count("not report slot..."), 0);
}

TEST_F(StreamServiceTest, RepairPassRules) {
  StreamClient* a = LeadWithTheStreamOfA();
  ASSERT_NE(a, nullptr);
  // Down exactly 3 s: nothing yet.
  service_->AddDownSlotToMap(2);
  service_->SetNoNeedQuerySlotStatus(2);
  now_ += std::chrono::seconds(3);
  service_->RescheduleDownSlots();
  ASSERT_TRUE(a->Sync());
  EXPECT_TRUE(a->Take().empty());
  // Longer, reported down by its own server: one direct load, and the flag goes back to query first.
  now_ += milliseconds(1);
  service_->RescheduleDownSlots();
  ASSERT_TRUE(a->Sync());
  EXPECT_EQ(Describe(a->Take()), std::vector<std::string>{"load 2 call 0"});
  EXPECT_FALSE(service_->NoNeedQuerySlotStatus(2));
  // A direct notice and a query in one pass: no query in that pass.
  service_->AddDownSlotToMap(3);
  service_->SetNoNeedQuerySlotStatus(3);
  now_ += std::chrono::seconds(4);
  const uint64_t id = service_->query_call_id();
  service_->RescheduleDownSlots();
  ASSERT_TRUE(a->Sync());
  EXPECT_EQ(Describe(a->Take()), std::vector<std::string>{"load 3 call 0"});
  EXPECT_EQ(service_->query_call_id(), id);
  // Then a query with the next call id, unanswered: 29 passes only count, the 30th gives up, and the
  // next pass asks again with the next id.
  service_->RescheduleDownSlots();
  ASSERT_TRUE(a->Sync());
  std::vector<std::string> got = Describe(a->Take());
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].substr(0, 6), "query ");
  EXPECT_EQ(got[0].substr(got[0].find(" call ")), " call " + std::to_string(id + 1));
  EXPECT_EQ(service_->reschedule_cycle_count(), 1u);
  for (int pass = 0; pass < 29; ++pass) service_->RescheduleDownSlots();
  EXPECT_EQ(service_->reschedule_cycle_count(), 0u);
  ASSERT_TRUE(a->Sync());
  EXPECT_TRUE(a->Take().empty());
  service_->RescheduleDownSlots();
  ASSERT_TRUE(a->Sync());
  got = Describe(a->Take());
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].substr(got[0].find(" call ")), " call " + std::to_string(id + 2));

  // Long UP with nothing down: closed on its owner after the configured time (read at every check),
  // except the slot being migrated, whatever its age.
  service_->DeleteDownSlotFromMap(2);
  service_->DeleteDownSlotFromMap(3);
  service_->AddUpSlotToMap(1);
  service_->AddUpSlotToMap(2);
  auto migration = std::make_shared<MigrateSlotsService>(60, 60, 60, 60, 600);
  migration->SetTask(2, kServerA, kServerB);
  migration->SetTaskState(MigrateSlotsService::kMigrateIn);
  Tessaron::GetInstance()->set_migrate_slots_service(migration);
  now_ += std::chrono::seconds(51);
  service_->CheckAndFixLongTimeUpSlots();
  Tessaron::GetInstance()->set_migrate_slots_service(nullptr);
  ASSERT_TRUE(a->Sync());
  EXPECT_EQ(Describe(a->Take()), std::vector<std::string>{"close 1 call 1"});
  service_->DeleteUpSlotFromMap(2);
  {
    std::unique_lock<std::shared_mutex> guard(MasterConfig::GetInstance()->lock());
    configs_.long_time_no_ready_slot_timeout = 100;
  }
  service_->CheckAndFixLongTimeUpSlots();
  ASSERT_TRUE(a->Sync());
  EXPECT_TRUE(a->Take().empty());
}

TEST_F(StreamServiceTest, NoticesFollowTheView) {
  StreamClient* a = LeadWithTheStreamOfA();
  ASSERT_NE(a, nullptr);
  service_->NotifySlotServerLoadSlot(kServerA, 5);  // B's slot: nothing
  service_->NotifySlotServerLoadSlot(kServerA, 2);
  service_->NotifySlotServerUnloadSlot("test", kServerA, 5);
  service_->NotifySlotServerLoadSlot(kServerB, 5);  // B has no stream: logged
  ASSERT_TRUE(a->Sync());
  const std::vector<Command> got = a->Take();
  ASSERT_EQ(Describe(got), (std::vector<std::string>{"load 2 call 0", "close 5 call 1"}));
  EXPECT_EQ(proto::HostToText(got[0].migrate_slot().to_server()), kServerA);
  EXPECT_FALSE(got[1].migrate_slot().has_to_server());
  EXPECT_FALSE(got[1].migrate_slot().has_from_server());
}

}  // namespace
}  // namespace qz
}  // namespace kv
}  // namespace tarn
}  // namespace quarn
