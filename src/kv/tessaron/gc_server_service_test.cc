// The GC-server registry over the in-memory coordinator: the guards (leader, caller's address, space),
// registration and keep-alive with the fault-table restore, the heartbeat check at its thresholds,
// unregistration, the restore from the registration keys, and a peer that sends garbage.
#include "kv/tessaron/gc_server_service.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/eventually_testutil.h"
#include "common/log/log_capture_testutil.h"
#include "kv/tessaron/coordinator_keys.h"
#include "kv/tessaron/gc_task_mgr.h"
#include "kv/tessaron/peer_request.h"
#include "kv/tessaron/proto/master_reply.h"
#include "kv/tessaron/registry_testutil.h"
#include "kv/tessaron/space/space_mgr.h"
#include "kv/tessaron/tessaron.h"
#include "kv/tessaron/testing/gc_tasks_testutil.h"

namespace quarn {
namespace tarn {
namespace kv {
namespace qz {
namespace {

using common::testutil::LogCapture;
using OpKind = testutil::FakeCoordinator::OpKind;
namespace coord = common::coordinator;

constexpr char kIp[] = "127.0.0.5";
constexpr char kServer[] = "127.0.0.5:9060";

// How many captured records of `severity` end in `text` (a rate-limited line carries a marker first).
int Logged(LogCapture& capture, const std::string& severity, const std::string& text) {
  int n = 0;
  for (const std::string& record : capture.Records()) {
    n += record.rfind(severity + "|", 0) == 0 && record.size() >= text.size() &&
                 record.compare(record.size() - text.size(), text.size(), text) == 0
             ? 1
             : 0;
  }
  return n;
}

class GcServerServiceTest : public testutil::RegistryOverFakeTest {
 protected:
  void SetUp() override {
    RegistryOverFakeTest::SetUp();
    configs_ = std::make_unique<common::Configs>("tessaron");
    configs_->qz_gc_keepalive_ttl_ms = 10000;
    configs_->qz_keepalive_ttl_ms = 12000;
    service_.set_configs(configs_.get());
    service_.set_coordinator_client(fake_);
    Serve(&service_);
  }

  // Leader with space 1 holding kServer.
  void Lead() {
    LeadSpaceOne();
    ASSERT_TRUE(Tessaron::GetInstance()->space_mgr()->AddGcServerInternal(1, {ServerAddress(kServer)}).Ok());
  }

  static slotmasterpb::Host HostOf(const std::string& text) {
    slotmasterpb::Host host;
    proto::HostFromText(text, &host);
    return host;
  }

  slotmasterpb::ResponseHeader Register(const std::string& from = kIp, const std::string& claim = kServer) {
    slotmasterpb::GCServerRegisterRequest request;
    *request.mutable_host() = HostOf(claim);
    slotmasterpb::GCServerRegisterResponse response;
    EXPECT_EQ(CallFrom(&slotmasterpb::GCServerService_Stub::Register, from, request, &response), std::nullopt);
    return response.header();
  }

  slotmasterpb::GCServerKeepAliveResponse KeepAlive() {
    slotmasterpb::GCServerKeepAliveRequest request;
    *request.mutable_host() = HostOf(kServer);
    slotmasterpb::GCServerKeepAliveResponse response;
    EXPECT_EQ(CallFrom(&slotmasterpb::GCServerService_Stub::KeepAlive, kIp, request, &response), std::nullopt);
    return response;
  }

  slotmasterpb::ResponseHeader UnRegister(const std::string& claim = kServer) {
    slotmasterpb::UnRegisterRequest request;
    *request.mutable_host() = HostOf(claim);
    slotmasterpb::UnRegisterResponse response;
    EXPECT_EQ(CallFrom(&slotmasterpb::GCServerService_Stub::UnRegister, kIp, request, &response), std::nullopt);
    return response.header();
  }

  slotmasterpb::GetRegionStatusResponse RegionStatus(int64_t region_sn, const std::string& from = kIp,
                                                     const std::string& claim = kServer) {
    slotmasterpb::GetRegionStatusRequest request;
    *request.mutable_host() = HostOf(claim);
    request.set_region_sn(region_sn);
    slotmasterpb::GetRegionStatusResponse response;
    EXPECT_EQ(CallFrom(&slotmasterpb::GCServerService_Stub::GetRegionStatus, from, request, &response), std::nullopt);
    return response;
  }

  slotmasterpb::SnapShotVersionListResponse SnapshotVersions(int64_t region_sn, const std::string& from = kIp,
                                                             const std::string& claim = kServer) {
    slotmasterpb::SnapShotVersionListRequest request;
    *request.mutable_host() = HostOf(claim);
    request.set_region_sn(region_sn);
    slotmasterpb::SnapShotVersionListResponse response;
    EXPECT_EQ(CallFrom(&slotmasterpb::GCServerService_Stub::GetSnapShotVersionList, from, request, &response),
              std::nullopt);
    return response;
  }

  // A status report of `host` from `from`; its answer code.
  int32_t Report(const std::string& from, const std::string& host, int64_t task_id, int64_t region_sn,
                 slotmasterpb::ReportGcTaskStatusRequest::Status status) {
    slotmasterpb::ReportGcTaskStatusRequest request;
    *request.mutable_host() = HostOf(host);
    request.set_task_id(task_id);
    request.set_region_sn(region_sn);
    request.set_status(status);
    slotmasterpb::ReportGcTaskStatusResponse response;
    EXPECT_EQ(CallFrom(&slotmasterpb::GCServerService_Stub::ReportGcTaskStatus, from, request, &response),
              std::nullopt);
    return response.header().err().code();
  }

  ServerState SpaceState() {
    std::vector<ServerStatus> servers;
    EXPECT_TRUE(Tessaron::GetInstance()->space_mgr()->ListGcServer(1, &servers).Ok());
    for (const ServerStatus& s : servers) {
      if (s.addr.as_str() == kServer) return s.state;
    }
    return kServerState_Undefined;
  }

  std::string Key(const std::string& server = kServer) const {
    return fake_->Value(std::string(keys::kRegisterGcServer) + server).value_or("");
  }

  void TearDown() override {
    service_.HeartBeatCheckJoin();
    RegistryOverFakeTest::TearDown();
  }

  std::unique_ptr<common::Configs> configs_;
  GCServerServiceImpl service_;
};

TEST_F(GcServerServiceTest, RefusalsChangeNothing) {
  // Not the leader: 13212 naming the leader.
  Tessaron::GetInstance()->SetLeaderValue("127.0.0.9:8200");
  slotmasterpb::ResponseHeader header = Register();
  EXPECT_EQ(header.err().code(), 13212);
  EXPECT_EQ(header.err().msg(), "this tessaron is not leader, please contact leader tessaron.");
  EXPECT_EQ(header.new_leader().port(), 8200u);

  LeadSpaceOne();
  // In no space.
  header = Register();
  EXPECT_EQ(header.err().code(), 13262);
  EXPECT_EQ(header.err().msg(), "this gcserver not found in any space.");
  EXPECT_EQ(KeepAlive().header().err().code(), 13262);
  EXPECT_EQ(UnRegister().err().code(), 13262);
  ASSERT_TRUE(Tessaron::GetInstance()->space_mgr()->AddGcServerInternal(1, {ServerAddress(kServer)}).Ok());
  // Claiming another host than the connection's.
  header = Register("127.0.0.6", kServer);
  EXPECT_EQ(header.err().code(), 13203);
  EXPECT_EQ(Key(), "");
  EXPECT_FALSE(service_.HeartbeatTime(kServer).has_value());
  EXPECT_EQ(SpaceState(), kServerState_In);
}

TEST_F(GcServerServiceTest, RegisterWritesNormalAndKeepAliveRefreshes) {
  Lead();
  EXPECT_EQ(Register().err().code(), 0);
  EXPECT_EQ(Key(), "normal");
  EXPECT_EQ(SpaceState(), kServerState_Normal);
  ASSERT_TRUE(service_.HeartbeatTime(kServer).has_value());
  const slotmasterpb::GCServerKeepAliveResponse alive = KeepAlive();
  EXPECT_EQ(alive.header().err().code(), 0);
  EXPECT_EQ(alive.ttl_ms(), 0);
  EXPECT_GT(alive.space_config_version(), 0);
  // A failed registration write (of a server that left: a registered one's Register writes nothing)
  // answers the coordinator's error.
  ASSERT_EQ(UnRegister().err().code(), 0);
  fake_->FailKey(OpKind::kPut, std::string(keys::kRegisterGcServer) + kServer, coord::Error(14, "unavailable"));
  const slotmasterpb::ResponseHeader failed = Register();
  EXPECT_EQ(failed.err().code(), 14);
  EXPECT_EQ(failed.err().msg(), "unavailable");
  // A broken coordinator call is 13207.
  fake_->FailKey(OpKind::kPut, std::string(keys::kRegisterGcServer) + kServer, coord::Error());
  fake_->BreakNext(OpKind::kPut, 1);
  const slotmasterpb::ResponseHeader broken = Register();
  EXPECT_EQ(broken.err().code(), 13207);
  EXPECT_EQ(broken.err().msg(), "coodinator exception.");
}

// A registration write answered 11907: applied, the registration stands; not applied, the server hears
// 11907 with the key's name.
TEST_F(GcServerServiceTest, ARegistrationOfUnknownOutcomeIsSettledByReadingTheKeyBack) {
  Lead();
  const coord::Error unknown(11907, "outcome unknown");
  fake_->FailNext(OpKind::kPut, 1, unknown);
  const slotmasterpb::ResponseHeader lost = Register();
  EXPECT_EQ(std::abs(lost.err().code()), 11907);
  EXPECT_NE(lost.err().msg().find(std::string(keys::kRegisterGcServer) + kServer), std::string::npos)
      << lost.err().msg();
  fake_->ApplyThenFailNext(OpKind::kPut, 1, unknown);
  EXPECT_EQ(Register().err().code(), 0);
  EXPECT_EQ(Key(), "normal");
}

TEST_F(GcServerServiceTest, HeartbeatThresholdsAndTheFaultRestore) {
  Lead();
  ASSERT_EQ(Register().err().code(), 0);
  const int64_t t0 = *service_.HeartbeatTime(kServer);
  std::shared_ptr<GcTaskMgr> tasks = Tessaron::GetInstance()->gc_task_mgr_shared();
  testutil::ListGcTask(tasks.get(), kServer, 3, 77);
  ASSERT_EQ(tasks->RegionTasks(77).size(), 1u);

  struct Step {
    int64_t silence_s;
    int warnings;
    const char* key;
  };
  // Warning from the GC keep-alive TTL (10 s), fault from the slot servers' TTL + grace (22 s).
  const Step steps[] = {{9, 0, "normal"}, {10, 1, "normal"}, {21, 1, "normal"}, {22, 1, "fault"}, {40, 0, "fault"}};
  for (const Step& step : steps) {
    SCOPED_TRACE(step.silence_s);
    LogCapture capture;
    service_.CheckHeartBeatsOnce(t0 + step.silence_s);
    EXPECT_EQ(capture.Count("gc server " + std::string(kServer) + " lose heartbeat:" + std::to_string(step.silence_s) +
                            " seconds, may be fault..."),
              step.warnings);
    EXPECT_EQ(Key(), step.key);
  }
  EXPECT_EQ(service_.FaultRecord(kServer), std::optional<std::string>("fault"));
  EXPECT_EQ(SpaceState(), kServerState_Fault);
  EXPECT_TRUE(tasks->RegionTasks(77).empty());

  // The restore's write fails: still in the fault table, so the next keep-alive writes again.
  fake_->FailKey(OpKind::kPut, std::string(keys::kRegisterGcServer) + kServer, coord::Error(14, "unavailable"));
  EXPECT_EQ(KeepAlive().header().err().code(), 14);
  EXPECT_TRUE(service_.FaultRecord(kServer).has_value());
  EXPECT_EQ(Key(), "fault");
  fake_->FailKey(OpKind::kPut, std::string(keys::kRegisterGcServer) + kServer, coord::Error());
  EXPECT_EQ(KeepAlive().header().err().code(), 0);
  EXPECT_EQ(Key(), "normal");
  EXPECT_FALSE(service_.FaultRecord(kServer).has_value());
  EXPECT_EQ(SpaceState(), kServerState_Normal);
}

// A pass after the process stood still past the election lease writes no fault; once leadership is
// confirmed the clocks restart there, and a silence from then on is judged as always.
TEST_F(GcServerServiceTest, APassAfterAPauseTakesNoFaultDecisionAndRestartsTheClocks) {
  Lead();
  int confirms = 0;
  service_.heartbeat_pause_guard().set_lease_seconds([] { return 6; });
  service_.heartbeat_pause_guard().set_confirm([&] {
    ++confirms;
    return common::Error();
  });
  ASSERT_EQ(Register().err().code(), 0);
  const int64_t t0 = *service_.HeartbeatTime(kServer);
  service_.HeartBeatPass(t0);
  service_.HeartBeatPass(t0 + 40);  // far past the fault threshold (22 s)
  EXPECT_EQ(confirms, 1);
  EXPECT_EQ(Key(), "normal");
  EXPECT_FALSE(service_.FaultRecord(kServer).has_value());
  EXPECT_EQ(*service_.HeartbeatTime(kServer), t0 + 40);
  for (int64_t now = t0 + 41; now < t0 + 62; ++now) service_.HeartBeatPass(now);
  EXPECT_EQ(Key(), "normal");
  service_.HeartBeatPass(t0 + 62);
  EXPECT_EQ(Key(), "fault");
  EXPECT_EQ(confirms, 1);
}

// Time this master's RPC loops could not read is no silence of the server's: silent only while they
// were held, it is never judged; from when they read again its silence is judged as always.
TEST_F(GcServerServiceTest, TimeTheLoopsCouldNotReadIsNoSilence) {
  Lead();
  int64_t held_us = 0;
  service_.heartbeat_pause_guard().set_held_us([&] { return held_us; });
  ASSERT_EQ(Register().err().code(), 0);
  const int64_t t0 = *service_.HeartbeatTime(kServer);
  service_.HeartBeatPass(t0);
  // Thirty seconds held, past the fault threshold (22 s).
  for (int64_t now = t0 + 1; now <= t0 + 30; ++now) {
    held_us += 1'000'000;
    service_.HeartBeatPass(now);
  }
  EXPECT_EQ(Key(), "normal");
  EXPECT_EQ(*service_.HeartbeatTime(kServer), t0 + 30);
  for (int64_t now = t0 + 31; now < t0 + 52; ++now) service_.HeartBeatPass(now);
  EXPECT_EQ(Key(), "normal");
  service_.HeartBeatPass(t0 + 52);
  EXPECT_EQ(Key(), "fault");
}

TEST_F(GcServerServiceTest, FailedFaultWriteIsRetriedNextPass) {
  Lead();
  ASSERT_EQ(Register().err().code(), 0);
  const int64_t t0 = *service_.HeartbeatTime(kServer);
  fake_->FailNext(OpKind::kPut, 1, coord::Error(14, "unavailable"));
  service_.CheckHeartBeatsOnce(t0 + 30);
  EXPECT_EQ(Key(), "normal");
  EXPECT_FALSE(service_.FaultRecord(kServer).has_value());
  service_.CheckHeartBeatsOnce(t0 + 31);
  EXPECT_EQ(Key(), "fault");
}

TEST_F(GcServerServiceTest, UnRegisterWritesOutOrStaysWatched) {
  Lead();
  ASSERT_EQ(Register().err().code(), 0);
  fake_->FailKey(OpKind::kPut, std::string(keys::kRegisterGcServer) + kServer, coord::Error(14, "unavailable"));
  EXPECT_EQ(UnRegister().err().code(), 14);
  EXPECT_TRUE(service_.HeartbeatTime(kServer).has_value());
  EXPECT_EQ(Key(), "normal");
  fake_->FailKey(OpKind::kPut, std::string(keys::kRegisterGcServer) + kServer, coord::Error());
  EXPECT_EQ(UnRegister().err().code(), 0);
  EXPECT_EQ(Key(), "out");
  EXPECT_FALSE(service_.HeartbeatTime(kServer).has_value());
  EXPECT_EQ(service_.FaultRecord(kServer), std::optional<std::string>("out"));
  EXPECT_EQ(SpaceState(), kServerState_Out);
  // A keep-alive of a server that left brings it back.
  EXPECT_EQ(KeepAlive().header().err().code(), 0);
  EXPECT_EQ(Key(), "normal");
  EXPECT_EQ(SpaceState(), kServerState_Normal);
}

// A call that would store the word the record holds already, as this leader wrote or listed it,
// writes nothing: a GC server calling in a loop would otherwise add a revision per call. One that
// changes the record writes it once.
TEST_F(GcServerServiceTest, RepeatedCallsWriteTheRecordOnlyWhenTheyChangeIt) {
  LeadSpaceOne();
  struct Case {
    const char* name;
    std::function<void(const std::string& server)> before;
    bool unregister;  // the repeated call: UnRegister, else Register
    int64_t writes;
    const char* key;
    bool watched;
  };
  const Case cases[] = {
      {"Registers of a registered server", [this](const std::string& s) { Register(kIp, s); }, false, 0, "normal",
       true},
      {"Registers of a server the restore listed normal",
       [this](const std::string& s) {
         fake_->Set(std::string(keys::kRegisterGcServer) + s, "normal");
         ASSERT_TRUE(service_.RestoreGCServerHeartBeatInfo(MonotonicSeconds()));
       },
       false, 0, "normal", true},
      {"Registers of a server judged faulty",
       [this](const std::string& s) {
         Register(kIp, s);
         service_.CheckHeartBeatsOnce(*service_.HeartbeatTime(s) + 60);
         ASSERT_EQ(Key(s), "fault");
       },
       false, 1, "normal", true},
      {"Registers of a server that left",
       [this](const std::string& s) {
         Register(kIp, s);
         UnRegister(s);
       },
       false, 1, "normal", true},
      {"UnRegisters of a server that left",
       [this](const std::string& s) {
         Register(kIp, s);
         UnRegister(s);
       },
       true, 0, "out", false},
      {"UnRegisters of a server the restore listed out",
       [this](const std::string& s) {
         fake_->Set(std::string(keys::kRegisterGcServer) + s, "out");
         ASSERT_TRUE(service_.RestoreGCServerHeartBeatInfo(MonotonicSeconds()));
       },
       true, 0, "out", false},
      {"UnRegisters of a registered server", [this](const std::string& s) { Register(kIp, s); }, true, 1, "out",
       false},
  };
  int port = 9100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string server = std::string(kIp) + ":" + std::to_string(++port);
    ASSERT_TRUE(Tessaron::GetInstance()->space_mgr()->AddGcServerInternal(1, {ServerAddress(server)}).Ok());
    c.before(server);
    const int64_t revision = fake_->revision();
    for (int i = 0; i < 300; ++i) {
      ASSERT_EQ((c.unregister ? UnRegister(server) : Register(kIp, server)).err().code(), 0) << i;
    }
    EXPECT_EQ(fake_->revision() - revision, c.writes);
    EXPECT_EQ(Key(server), c.key);
    EXPECT_EQ(service_.HeartbeatTime(server).has_value(), c.watched);
    EXPECT_EQ(service_.FaultRecord(server), c.watched ? std::nullopt : std::optional<std::string>("out"));
  }
}

// The calls that do write are bounded per address: a server registering and leaving in a loop has
// its writes refused 2004 past the bound, changing nothing, while another address is still served.
TEST_F(GcServerServiceTest, WritesOfTheRecordAreBoundedPerAddress) {
  Lead();
  const std::string neighbour = std::string(kIp) + ":9061";
  ASSERT_TRUE(Tessaron::GetInstance()->space_mgr()->AddGcServerInternal(1, {ServerAddress(neighbour)}).Ok());
  for (int i = 0; i < 5; ++i) {
    ASSERT_EQ((i % 2 == 0 ? Register() : UnRegister()).err().code(), 0) << i;
  }
  ASSERT_EQ(Key(), "normal");
  const int64_t revision = fake_->revision();
  const slotmasterpb::ResponseHeader refused = UnRegister();
  EXPECT_EQ(refused.err().code(), 2004);
  EXPECT_EQ(refused.err().msg(), "GC server 127.0.0.5:9060 unregisters more than 5 times in 10 seconds");
  EXPECT_EQ(fake_->revision(), revision);
  EXPECT_EQ(Key(), "normal");
  EXPECT_TRUE(service_.HeartbeatTime(kServer).has_value());
  EXPECT_EQ(SpaceState(), kServerState_Normal);
  // What changes nothing is still answered.
  EXPECT_EQ(Register().err().code(), 0);
  EXPECT_EQ(fake_->revision(), revision);
  EXPECT_EQ(Register(kIp, neighbour).err().code(), 0);
  EXPECT_EQ(Key(neighbour), "normal");
}

// UnRegisters sent while the first one's "out" is being written are that departure: each is answered
// when the write's outcome is known, with that outcome, and writes nothing and takes nothing of the
// address's writes. Answered 0 at once, a caller would take a departure that failed for done.
TEST_F(GcServerServiceTest, UnRegistersWhileTheDepartureIsWrittenGetItsOutcome) {
  Lead();
  struct Case {
    const char* name;
    bool lands;          // the held write takes effect when released; else it fails
    int32_t code;        // of every call
    const char* record;  // once all are answered
  };
  const Case cases[] = {
      {"the write fails", false, -1, "normal"},
      {"the write lands", true, 0, "out"},
  };
  constexpr int kMeanwhile = 8;  // more than the address's writes in a window
  int port = 9061;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string server = std::string(kIp) + ":" + std::to_string(++port);
    ASSERT_TRUE(Tessaron::GetInstance()->space_mgr()->AddGcServerInternal(1, {ServerAddress(server)}).Ok());
    ASSERT_EQ(Register(kIp, server).err().code(), 0);
    const int64_t revision = fake_->revision();
    if (c.lands) {
      fake_->HoldThenApplyNextPuts(1);
    } else {
      fake_->HoldNext(OpKind::kPut, 1);
    }
    LogCapture capture;
    slotmasterpb::ResponseHeader first;
    std::thread leaving([&] { first = UnRegister(server); });
    EXPECT_TRUE(common::testutil::Eventually([&] { return fake_->HeldRequests() == 1; }));
    std::vector<slotmasterpb::ResponseHeader> again(kMeanwhile);
    std::atomic<int> answered{0};
    std::vector<std::thread> repeating;
    for (slotmasterpb::ResponseHeader& header : again) {
      repeating.emplace_back([&] {
        header = UnRegister(server);
        answered.fetch_add(1);
      });
    }
    EXPECT_TRUE(common::testutil::Eventually([&] {
      return answered.load() != 0 ||
             capture.Count("while its departure is written: answered with it") == kMeanwhile;
    }));
    EXPECT_EQ(answered.load(), 0) << "answered before the write's outcome";
    EXPECT_EQ(fake_->revision(), revision);
    fake_->ReleaseHeld();
    leaving.join();
    for (std::thread& thread : repeating) thread.join();
    EXPECT_EQ(first.err().code(), c.code);
    for (const slotmasterpb::ResponseHeader& header : again) {
      EXPECT_EQ(header.err().code(), c.code);
      EXPECT_EQ(header.err().msg(), first.err().msg());
    }
    EXPECT_EQ(Key(server), c.record);
    EXPECT_EQ(fake_->revision() - revision, c.lands ? 1 : 0);
    if (!c.lands) {
      // The server has not left, and its next departure writes: the calls took none of its writes.
      EXPECT_EQ(UnRegister(server).err().code(), 0);
      EXPECT_EQ(Key(server), "out");
      EXPECT_EQ(fake_->revision(), revision + 1);
    }
  }
}

// A live server that leaves in a loop while it keeps alive: each keep-alive would bring it back and
// each departure write "out" again. Their writes share the bound; past it, a keep-alive leaves the
// server out and a departure changes nothing, so every call is still answered.
TEST_F(GcServerServiceTest, LeavingAndKeepingAliveInALoopWritesWithinTheBound) {
  Lead();
  const int64_t revision = fake_->revision();
  for (int i = 0; i < 100; ++i) {
    ASSERT_EQ(UnRegister().err().code(), 0) << i;
    ASSERT_EQ(KeepAlive().header().err().code(), 0) << i;
  }
  EXPECT_EQ(fake_->revision() - revision, static_cast<int64_t>(KnownRecords::kWritesPerWindow));
  EXPECT_EQ(Key(), "out");
  ASSERT_EQ(UnRegister().err().code(), 0);
  EXPECT_FALSE(service_.HeartbeatTime(kServer).has_value());
  EXPECT_EQ(service_.FaultRecord(kServer), std::optional<std::string>("out"));
  EXPECT_EQ(SpaceState(), kServerState_Out);
}

TEST_F(GcServerServiceTest, RestoreFollowsTheStoredValues) {
  LeadSpaceOne();
  struct Case {
    const char* server;
    const char* value;
    ServerState state;
    bool watched;
    const char* fault;
  };
  const Case cases[] = {
      {"127.0.0.11:9060", "fault", kServerState_Fault, false, "fault"},
      {"127.0.0.12:9060", "xfaulty", kServerState_Fault, false, "fault"},
      {"127.0.0.13:9060", "normal", kServerState_Normal, true, nullptr},
      {"127.0.0.14:9060", "in", kServerState_In, false, nullptr},
      {"127.0.0.15:9060", "normal ", kServerState_Out, false, "out"},
      {"127.0.0.16:9060", "", kServerState_Out, false, "out"},
  };
  SpaceMgr* space_mgr = Tessaron::GetInstance()->space_mgr();
  for (const Case& c : cases) {
    ASSERT_TRUE(space_mgr->AddGcServerInternal(1, {ServerAddress(c.server)}).Ok());
    fake_->Set(std::string(keys::kRegisterGcServer) + c.server, c.value);
  }
  for (int round = 0; round < 2; ++round) {
    ASSERT_TRUE(service_.RestoreGCServerHeartBeatInfo(500));
    std::vector<ServerStatus> servers;
    ASSERT_TRUE(space_mgr->ListGcServer(1, &servers).Ok());
    for (const Case& c : cases) {
      SCOPED_TRACE(c.server);
      EXPECT_EQ(service_.HeartbeatTime(c.server), c.watched ? std::optional<int64_t>(500) : std::nullopt);
      EXPECT_EQ(service_.FaultRecord(c.server),
                c.fault ? std::optional<std::string>(c.fault) : std::optional<std::string>());
      for (const ServerStatus& s : servers) {
        if (s.addr.as_str() == c.server) {
          EXPECT_EQ(s.state, c.state);
        }
      }
    }
  }
  // A failed read leaves the tables.
  fake_->FailNext(OpKind::kGet, 1, coord::Error(14, "unavailable"));
  EXPECT_FALSE(service_.RestoreGCServerHeartBeatInfo(900));
  EXPECT_EQ(service_.HeartbeatTime("127.0.0.13:9060"), std::optional<int64_t>(500));
}

// The pass at the start records the fault; the pause after it lasts an hour, so the join returns only
// because the stop ends it.
TEST_F(GcServerServiceTest, ThreadRecordsFaultsAndStopsPromptly) {
  configs_->qz_gc_keepalive_ttl_ms = 0;
  configs_->qz_keepalive_ttl_ms = 0;
  service_.set_fault_grace_ms(0);
  service_.set_check_period(std::chrono::hours(1));
  Lead();
  ASSERT_EQ(Register().err().code(), 0);
  service_.HeartBeatCheckStart();
  // Thresholds of 0: the first leading pass records the fault.
  EXPECT_TRUE(common::testutil::Eventually([this] { return Key() == "fault"; }));
  service_.HeartBeatCheckJoin();
}

TEST_F(GcServerServiceTest, GarbageFromAPeerLeavesTheServiceServing) {
  Lead();
  ASSERT_NO_FATAL_FAILURE(SendGarbage());
  // A request without a host names 0.0.0.0:0, which is not the caller.
  slotmasterpb::GCServerKeepAliveRequest bare;
  slotmasterpb::GCServerKeepAliveResponse response;
  CallFrom(&slotmasterpb::GCServerService_Stub::KeepAlive, kIp, bare, &response);
  EXPECT_EQ(response.header().err().code(), 13203);
  EXPECT_EQ(Register().err().code(), 0);
}

// ---- task reports and region queries ----

TEST_F(GcServerServiceTest, ReportGcTaskStatusGoesToTheTable) {
  Lead();
  GcTaskMgr* tasks = Tessaron::GetInstance()->gc_task_mgr();
  testutil::ListGcTask(tasks, kServer, 7, 70, 0);
  slotmasterpb::ReportGcTaskStatusRequest request;
  *request.mutable_host() = HostOf(kServer);
  request.set_task_id(7);
  request.set_region_sn(70);
  request.set_status(slotmasterpb::ReportGcTaskStatusRequest::kStatusDoing);
  request.set_gc_level(slotmasterpb::ReportGcTaskStatusRequest::kJobLevelDeep);
  request.set_version(12);
  slotmasterpb::ReportGcTaskStatusResponse response;
  ASSERT_EQ(CallFrom(&slotmasterpb::GCServerService_Stub::ReportGcTaskStatus, kIp, request, &response),
            std::nullopt);
  EXPECT_EQ(response.header().err().code(), 0);
  std::vector<GcTaskInfo> ring = tasks->RegionTasks(70);
  ASSERT_EQ(ring.size(), 1u);
  EXPECT_EQ(ring[0].gc_server, kServer);
  EXPECT_EQ(ring[0].status, 1);
  EXPECT_EQ(ring[0].gc_level, 2);
  EXPECT_EQ(ring[0].version, 12);
  std::string doing;
  tasks->CmdGetDoingGcTasks(&doing, 1);
  EXPECT_NE(doing.find("\"status\": \"doing\""), std::string::npos) << doing;
  EXPECT_NE(doing.find("\"region_sn\": \"70\""), std::string::npos) << doing;

  // From an address in no space, and claiming another host: refused, table unchanged.
  request.set_status(slotmasterpb::ReportGcTaskStatusRequest::kStatusDone);
  *request.mutable_host() = HostOf("127.0.0.6:9060");
  ASSERT_EQ(CallFrom(&slotmasterpb::GCServerService_Stub::ReportGcTaskStatus, "127.0.0.6", request, &response),
            std::nullopt);
  EXPECT_EQ(response.header().err().code(), 13262);
  EXPECT_EQ(response.header().err().msg(), "this gcserver not found in any space.");
  *request.mutable_host() = HostOf(kServer);
  ASSERT_EQ(CallFrom(&slotmasterpb::GCServerService_Stub::ReportGcTaskStatus, "127.0.0.6", request, &response),
            std::nullopt);
  EXPECT_EQ(response.header().err().code(), 13203);
  ring = tasks->RegionTasks(70);
  ASSERT_EQ(ring.size(), 1u);
  EXPECT_EQ(ring[0].status, 1);
}

// A GC server of the space that reports tasks it was never handed (a new region in every report, or
// another server's task) adds nothing to the table and changes nothing in it, however many it sends.
TEST_F(GcServerServiceTest, ReportsOfTasksNotHandedToTheReporterLeaveTheTable) {
  Lead();
  const std::string other = "127.0.0.6:9060";
  ASSERT_TRUE(Tessaron::GetInstance()->space_mgr()->AddGcServerInternal(1, {ServerAddress(other)}).Ok());
  GcTaskMgr* tasks = Tessaron::GetInstance()->gc_task_mgr();
  testutil::ListGcTask(tasks, other, 7, 70, 1);
  constexpr int64_t kReports = 2000;
  for (int64_t sn = 1000; sn < 1000 + kReports; ++sn) {
    ASSERT_EQ(Report(kIp, kServer, sn, sn, slotmasterpb::ReportGcTaskStatusRequest::kStatusDoing), 0) << sn;
  }
  // The answer is the same as for a task of its own.
  EXPECT_EQ(Report(kIp, kServer, 7, 70, slotmasterpb::ReportGcTaskStatusRequest::kStatusError), 0);
  EXPECT_TRUE(tasks->GcServerRegions(kServer).empty());
  for (int64_t sn : {int64_t{1000}, int64_t{1500}, 999 + kReports}) EXPECT_TRUE(tasks->RegionTasks(sn).empty()) << sn;
  std::string doing;
  tasks->CmdGetServerDoingGcTasks(kServer, &doing);
  EXPECT_EQ(doing, "");
  const std::vector<GcTaskInfo> ring = tasks->RegionTasks(70);
  ASSERT_EQ(ring.size(), 1u);
  EXPECT_EQ(ring[0].gc_server, other);
  EXPECT_EQ(ring[0].status, 1);
  // Its own server's report still counts.
  EXPECT_EQ(Report("127.0.0.6", other, 7, 70, slotmasterpb::ReportGcTaskStatusRequest::kStatusDone), 0);
  EXPECT_EQ(tasks->RegionTasks(70)[0].status, 2);
}

// Region status and snapshot versions are for the GC servers of a space: any other host, and one that
// claims a GC server's address from elsewhere, learns nothing, not even whether the region exists.
TEST_F(GcServerServiceTest, RegionQueriesAdmitOnlyGcServersOfASpace) {
  LeadSpaceOne();
  fake_->Set(std::string(keys::kRegionSn) + "70", "1_disk7_0");
  fake_->Set(std::string(keys::kEntityStatus) + "disk7", "gc_stopping");
  slotmasterpb::SnapshotVersionsListPb list;
  list.add_snapshot_versions(5);
  fake_->Set(std::string(keys::kSnapshotVersionsList) + "disk7", list.SerializeAsString());
  struct Case {
    const char* from;
    const char* claim;
    bool in_space;
    int32_t code;  // for both regions, the stored one (70) and one that does not exist (74)
  };
  const Case cases[] = {
      {kIp, kServer, false, 13262},
      {"127.0.0.7", "127.0.0.7:9060", false, 13262},
      {"127.0.0.6", kServer, true, 13203},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.from) + " as " + c.claim);
    if (c.in_space) {
      ASSERT_TRUE(Tessaron::GetInstance()->space_mgr()->AddGcServerInternal(1, {ServerAddress(kServer)}).Ok());
    }
    for (int64_t region_sn : {70, 74}) {
      const slotmasterpb::GetRegionStatusResponse status = RegionStatus(region_sn, c.from, c.claim);
      EXPECT_EQ(status.header().err().code(), c.code) << region_sn;
      EXPECT_EQ(static_cast<int>(status.region_status()), 0) << region_sn;
      const slotmasterpb::SnapShotVersionListResponse versions = SnapshotVersions(region_sn, c.from, c.claim);
      EXPECT_EQ(versions.header().err().code(), c.code) << region_sn;
      EXPECT_EQ(versions.version_size(), 0) << region_sn;
    }
  }
  // The GC server itself is answered.
  EXPECT_EQ(static_cast<int>(RegionStatus(70).region_status()), 1);
  EXPECT_EQ(SnapshotVersions(70).version_size(), 1);
}

TEST_F(GcServerServiceTest, RegionStatusFromTheEntityRecord) {
  Lead();
  fake_->Set(std::string(keys::kRegionSn) + "70", "1_disk7_0");
  fake_->Set(std::string(keys::kRegionSn) + "71", "1_disk8_0");
  fake_->Set(std::string(keys::kRegionSn) + "72", "1_disk9_0");
  fake_->Set(std::string(keys::kRegionSn) + "73", "1_a_b_0");
  fake_->Set(std::string(keys::kEntityStatus) + "disk7", "gc_stopping");
  fake_->Set(std::string(keys::kEntityStatus) + "disk9", "bogus");
  struct Case {
    int64_t region_sn;
    int32_t code;
    int status;
    std::string msg;
  };
  const Case cases[] = {
      {70, 0, 1, ""},
      {71, 0, 0, ""},  // no status key: normal
      {72, -13203, 0, "bogus"},
      {73, -13203, 0, "region_id is invalid parameter."},
      {74, -13201, 0, "region is not exist."},
      {-5, -13201, 0, "region is not exist."},
  };
  for (const Case& c : cases) {
    const slotmasterpb::GetRegionStatusResponse response = RegionStatus(c.region_sn);
    EXPECT_EQ(response.header().err().code(), c.code) << c.region_sn;
    EXPECT_NE(response.header().err().msg().find(c.msg), std::string::npos) << response.header().err().msg();
    EXPECT_EQ(static_cast<int>(response.region_status()), c.status) << c.region_sn;
  }
}

// A GC server calling at full speed cannot flood the log: each line a call writes passes at most
// kRequestLogLines times per window on each handler thread, and the lines that pass carry the
// limiter's marker.
TEST_F(GcServerServiceTest, LinesOfRepeatedCallsAreRateLimited) {
  LeadSpaceOne();  // kServer is in no space until the second case
  fake_->Set(std::string(keys::kRegionSn) + "70", "1_disk7_0");
  testutil::ListGcTask(Tessaron::GetInstance()->gc_task_mgr(), kServer, 7, 70);
  const std::vector<testutil::Flood> cases = {
      {"is Not added to any space.", testutil::Repeated([this] { Register(); })},
      {"GCserver get region status success, region_sn:70",
       [this] {
         ASSERT_TRUE(Tessaron::GetInstance()->space_mgr()->AddGcServerInternal(1, {ServerAddress(kServer)}).Ok());
         testutil::Repeated([this] { ASSERT_EQ(RegionStatus(70).header().err().code(), 0); })();
       }},
      {"this region is not exist, may be deleted.", testutil::Repeated([this] { RegionStatus(74); })},
      {"Get entity id failed, region sn:74", testutil::Repeated([this] { SnapshotVersions(74); })},
      {"get snapshot version list success, region sn :70", testutil::Repeated([this] { SnapshotVersions(70); })},
      {"report task id:7 region_sn:70, task status:0, gc level:0, version:0 sucess.",
       [this] {
         slotmasterpb::ReportGcTaskStatusRequest request;
         *request.mutable_host() = HostOf(kServer);
         request.set_task_id(7);
         request.set_region_sn(70);
         testutil::Repeated([&] {
           slotmasterpb::ReportGcTaskStatusResponse response;
           ASSERT_EQ(CallFrom(&slotmasterpb::GCServerService_Stub::ReportGcTaskStatus, kIp, request, &response),
                     std::nullopt);
           ASSERT_EQ(response.header().err().code(), 0);
         })();
       }},
  };
  for (const testutil::Flood& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(testutil::RateLimitedFlood(c.line, c.calls), "");
  }
}

TEST_F(GcServerServiceTest, SnapshotVersionsOfTheEntity) {
  Tessaron::GetInstance()->SetLeaderValue("127.0.0.9:8200");
  auto ask = [this](int64_t region_sn) { return SnapshotVersions(region_sn); };
  // Checked before the leader guard.
  slotmasterpb::SnapShotVersionListResponse response = ask(0);
  EXPECT_EQ(response.header().err().code(), 13203);
  EXPECT_EQ(response.header().err().msg(), "region_sn <= 0, invalid parameter.");
  EXPECT_EQ(ask(-1).header().err().code(), 13203);
  EXPECT_EQ(ask(70).header().err().code(), 13212);

  Lead();
  fake_->Set(std::string(keys::kRegionSn) + "70", "1_disk7_0");
  fake_->Set(std::string(keys::kRegionSn) + "71", "1_disk8_0");
  fake_->Set(std::string(keys::kRegionSn) + "72", "1_disk9_0");
  slotmasterpb::SnapshotVersionsListPb list;
  for (int64_t v : {5, 3, 9}) list.add_snapshot_versions(v);
  fake_->Set(std::string(keys::kSnapshotVersionsList) + "disk7", list.SerializeAsString());
  fake_->Set(std::string(keys::kSnapshotVersionsList) + "disk9", "\xff\xff\xff");
  response = ask(70);
  EXPECT_EQ(response.header().err().code(), 0);
  EXPECT_EQ(std::vector<int64_t>(response.version().begin(), response.version().end()),
            (std::vector<int64_t>{5, 3, 9}));
  response = ask(71);
  EXPECT_EQ(response.header().err().code(), 0);
  EXPECT_EQ(response.version_size(), 0);
  // The list's reads name their reader (asked on this thread, whose log limits no flood has used up).
  std::vector<int64_t> versions{1};
  {
    LogCapture capture;
    ASSERT_TRUE(service_.GetSnapshotVersionsListFromCoordinator("disk8", versions).Ok());
    EXPECT_TRUE(versions.empty());
    EXPECT_EQ(capture.Count("GetKeyValueFromCoordinator key:"), 0);
    EXPECT_EQ(Logged(capture, "info", "GetSnapshotVersionsListFromCoordinator key:" +
                                          std::string(keys::kSnapshotVersionsList) + "disk8 not exist."),
              1);
  }
  const std::string disk7 = std::string(keys::kSnapshotVersionsList) + "disk7";
  fake_->FailKey(OpKind::kGet, disk7, coord::Error(14, "unavailable"));
  {
    LogCapture capture;
    EXPECT_EQ(service_.GetSnapshotVersionsListFromCoordinator("disk7", versions).Code(), -14);
    EXPECT_EQ(Logged(capture, "error",
                     "GetSnapshotVersionsListFromCoordinator key:" + disk7 + ",err code:14,err msg:unavailable"),
              1);
  }
  fake_->FailKey(OpKind::kGet, disk7, coord::Error());
  response = ask(72);
  EXPECT_EQ(response.header().err().code(), -13203);
  EXPECT_NE(response.header().err().msg().find("/tarn/qz/snapshot_versons_list/disk9"), std::string::npos);
  EXPECT_EQ(ask(73).header().err().code(), -13201);
  fake_->FailNext(OpKind::kGet, 1, coord::Error(14, "unavailable"));
  response = ask(70);
  EXPECT_EQ(response.header().err().code(), -14);
}

}  // namespace
}  // namespace qz
}  // namespace kv
}  // namespace tarn
}  // namespace quarn
