// The GC-server registry, the GC task ids, the job listing and the stop-all fan-out of a master in this
// process that leads over a real etcd, with simulated GC servers on loopback: registration needs a
// space and the caller's own address, silence past the (shortened) threshold is recorded once and
// undone by the next keep-alive, writes against a stopped etcd leave the server watched or faulty
// until a later call succeeds, ids never repeat across leaders or failed bound writes, a job list of
// regions that exist nowhere or of another server's tasks changes nothing, and switching GC off
// reaches every GC server.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/coordinator/builder.h"
#include "common/coordinator/etcd/etcd_fixture_testutil.h"
#include "kv/tessaron/coordinator_keys.h"
#include "kv/tessaron/gc_server_service.h"
#include "kv/tessaron/gc_task_mgr.h"
#include "kv/tessaron/integration/master_fakes_testutil.h"
#include "kv/tessaron/master_db.h"
#include "kv/tessaron/proto/master_reply.h"
#include "kv/tessaron/space/space_config.h"
#include "kv/tessaron/space/space_mgr.h"
#include "kv/tessaron/tessaron.h"
#include "kv/tessaron/testing/gc_tasks_testutil.h"
#include "rpc/closure.h"
#include "rpc/server.h"
#include "tests/sim/gc_server_sim.h"

namespace quarn {
namespace tarn {
namespace kv {
namespace qz {
namespace {

namespace coord = common::coordinator;
using common::coordinator::etcd::testing::EtcdServer;
using sim::GcServerSim;
using testutil::Eventually;


class GcServerEtcdTest : public testutil::MasterOverEtcdTest {
 protected:
  void TearDown() override {
    sims_.clear();
    service_.HeartBeatCheckJoin();
    if (server_.IsRunning()) {
      server_.Stop();
      server_.Join();
    }
    Tessaron::gcs_rg_service_ = nullptr;
    MasterOverEtcdTest::TearDown();
  }

  // The registry over `client` leading with space 1 (no GC server yet) and the service served.
  void Lead(std::shared_ptr<coord::Client> client) {
    SpaceConfig space;
    space.space_id = 1;
    space.space_name = "default";
    space.meta_fs = "fs1";
    space.meta_pool_id = 11;
    space.create_init();
    ASSERT_TRUE(MasterDB(client).WriteSpaceConfig(space).Ok());
    InitRegistry(client);
    Tessaron* tessaron = Tessaron::GetInstance();
    tessaron->set_stop_signal([] {});
    if (tessaron->IsLeader()) tessaron->StopOnFault("test set-up: the previous test's leadership ends");
    configs_ = std::make_unique<common::Configs>("tessaron");
    service_.set_configs(configs_.get());
    service_.set_coordinator_client(client);
    Tessaron::gcs_rg_service_ = &service_;
    ASSERT_EQ(server_.AddService(&service_, rpc::SERVER_DOESNT_OWN_SERVICE), 0);
    ASSERT_EQ(server_.AddService(&leader_, rpc::SERVER_DOESNT_OWN_SERVICE), 0);
    ASSERT_EQ(server_.Start("127.0.0.1:0", nullptr), 0);
    leader_.leader = rpc::endpoint2str(server_.listen_address());
    ASSERT_EQ(tessaron->BecomeLeader(leader_.leader), 0);
  }

  GcServerSim* NewSim(const std::string& ip, bool join) {
    GcServerSim::Options options;
    options.join = join;
    options.register_pause = std::chrono::milliseconds(100);
    options.keepalive_period = std::chrono::milliseconds(200);
    // A write against a stopped etcd takes a while to fail; the reply must still arrive.
    options.call_timeout_ms = 20000;
    sims_.push_back(std::make_unique<GcServerSim>(ip + ":0",
                                                  std::vector<std::string>{leader_.leader}, options));
    EXPECT_TRUE(sims_.back()->Start().Ok());
    return sims_.back().get();
  }

  common::Error AddToSpace(const std::vector<std::string>& servers) {
    std::vector<ServerAddress> addresses;
    for (const std::string& s : servers) addresses.emplace_back(s);
    auto promise = std::make_shared<std::promise<common::Error>>();
    std::future<common::Error> added = promise->get_future();
    Tessaron::GetInstance()->space_mgr()->AddGcServerList(
        1, addresses, [promise](common::Error err) { promise->set_value(std::move(err)); });
    return added.get();
  }

  ServerState SpaceState(const std::string& server) {
    std::vector<ServerStatus> servers;
    EXPECT_TRUE(Tessaron::GetInstance()->space_mgr()->ListGcServer(1, &servers).Ok());
    for (const ServerStatus& s : servers) {
      if (s.addr.as_str() == server) return s.state;
    }
    return kServerState_Undefined;
  }

  static std::string Key(const std::string& server) { return keys::kRegisterGcServer + server; }

  // The value and the number of writes of `key` over `client`.
  static std::pair<std::string, int64_t> Read(coord::Client* client, const std::string& key) {
    const coord::RangeResult got = client->kv()->Get(ToBytes(key), {}).Get();
    if (!got.error.Ok() || got.kvs.empty()) return {"", 0};
    return {got.kvs[0].value.string(), got.kvs[0].version};
  }

  std::unique_ptr<common::Configs> configs_;
  GCServerServiceImpl service_;
  testutil::LeaderAnswer leader_;
  rpc::Server server_;
  std::vector<std::unique_ptr<GcServerSim>> sims_;
};

TEST_F(GcServerEtcdTest, RegistrationNeedsASpaceAndTheCallersOwnAddress) {
  ASSERT_NO_FATAL_FAILURE(Lead(client_));
  GcServerSim* gc = NewSim("127.0.3.1", false);
  slotmasterpb::GCServerRegisterResponse response;
  ASSERT_EQ(gc->CallRegister(&response), 0);
  EXPECT_EQ(response.header().err().code(), 13262);
  EXPECT_EQ(response.header().err().msg(), "this gcserver not found in any space.");
  EXPECT_EQ(Etcdctl(Key(gc->name())), "");

  ASSERT_TRUE(AddToSpace({gc->name()}).Ok());
  ASSERT_EQ(gc->CallRegister(&response), 0);
  EXPECT_EQ(response.header().err().code(), 0);
  EXPECT_EQ(Etcdctl(Key(gc->name())), "normal");
  EXPECT_EQ(SpaceState(gc->name()), kServerState_Normal);

  // One claiming 10.0.0.9 over loopback is refused; nothing is written for either address.
  GcServerSim* liar = NewSim("127.0.3.2", false);
  const std::string claimed = "10.0.0.9:" + std::to_string(liar->port());
  ASSERT_TRUE(AddToSpace({claimed}).Ok());
  ASSERT_TRUE(liar->SetKnob("claim_host=" + claimed).Ok());
  ASSERT_EQ(liar->CallRegister(&response), 0);
  EXPECT_EQ(response.header().err().code(), 13203);
  EXPECT_EQ(Etcdctl(Key(claimed)), "");
  EXPECT_EQ(SpaceState(claimed), kServerState_In);
}

TEST_F(GcServerEtcdTest, SilenceIsRecordedOnceAndTheNextKeepAliveUndoesIt) {
  ASSERT_NO_FATAL_FAILURE(Lead(client_));
  configs_->qz_gc_keepalive_ttl_ms = 500;
  configs_->qz_keepalive_ttl_ms = 1000;
  service_.set_fault_grace_ms(0);
  service_.set_check_period(std::chrono::milliseconds(100));
  service_.HeartBeatCheckStart();
  GcServerSim* gc = NewSim("127.0.3.3", true);
  ASSERT_TRUE(AddToSpace({gc->name()}).Ok());
  ASSERT_TRUE(Eventually([&] { return gc->registered(); }));
  std::shared_ptr<GcTaskMgr> tasks = Tessaron::GetInstance()->gc_task_mgr_shared();
  testutil::ListGcTask(tasks.get(), gc->name(), 4, 88);

  ASSERT_TRUE(gc->SetKnob("pause_keepalive").Ok());
  ASSERT_TRUE(Eventually([&] { return Read(client_.get(), Key(gc->name())).first == "fault"; }));
  const int64_t writes = Read(client_.get(), Key(gc->name())).second;
  // The key is written first; the space state and the task records follow on the checker's pass.
  EXPECT_TRUE(Eventually([&] { return SpaceState(gc->name()) == kServerState_Fault; }));
  EXPECT_TRUE(Eventually([&] { return tasks->RegionTasks(88).empty(); }));
  // Later passes skip it: no second write.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(Read(client_.get(), Key(gc->name())).second, writes);

  ASSERT_TRUE(gc->SetKnob("pause_keepalive=off").Ok());
  ASSERT_TRUE(Eventually([&] { return Read(client_.get(), Key(gc->name())).first == "normal"; }));
  EXPECT_TRUE(Eventually([&] { return !service_.FaultRecord(gc->name()).has_value(); }));
  EXPECT_EQ(SpaceState(gc->name()), kServerState_Normal);
}

TEST_F(GcServerEtcdTest, AStoppedEtcdLeavesTheServerWatchedOrFaultyUntilALaterCall) {
  EtcdServer own;
  ASSERT_TRUE(own.Start()) << own.last_error();
  std::shared_ptr<coord::Client> client = coord::Builder("etcd", own.endpoint()).NewClient();
  ASSERT_NE(client, nullptr);
  ASSERT_NO_FATAL_FAILURE(Lead(client));
  GcServerSim* gc = NewSim("127.0.3.4", false);
  ASSERT_TRUE(AddToSpace({gc->name()}).Ok());
  slotmasterpb::GCServerRegisterResponse registered;
  ASSERT_EQ(gc->CallRegister(&registered), 0);
  ASSERT_EQ(registered.header().err().code(), 0);
  const int64_t t0 = *service_.HeartbeatTime(gc->name());
  service_.CheckHeartBeatsOnce(t0 + 60);
  ASSERT_EQ(Read(client.get(), Key(gc->name())).first, "fault");

  own.Stop();
  // Each of the three calls below fails once the coordinator's call window has closed; they run side
  // by side, as calls of different peers would, so that the test waits that window out once.
  std::thread keepalive([&] {
    slotmasterpb::GCServerKeepAliveResponse alive;
    EXPECT_EQ(gc->CallKeepAlive(&alive), 0);
    EXPECT_NE(alive.header().err().code(), 0);
  });
  slotmasterpb::UnRegisterResponse left;
  std::thread unregister([&] {
    EXPECT_EQ(gc->CallUnRegister(&left), 0);
    EXPECT_NE(left.header().err().code(), 0);
  });
  // Ids: the bound write fails, so the id at the bound is not handed out.
  GcTaskMgr* tasks = Tessaron::GetInstance()->gc_task_mgr();
  {
    std::lock_guard<std::mutex> lock(tasks->mutex());
    int64_t id = 0;
    for (int i = 1; i < 1000; ++i) EXPECT_TRUE(tasks->AssignTaskId(&id).Ok());
    EXPECT_EQ(id, 999);
    EXPECT_FALSE(tasks->AssignTaskId(&id).Ok());
    EXPECT_EQ(id, 999);
  }
  keepalive.join();
  unregister.join();
  EXPECT_TRUE(service_.FaultRecord(gc->name()).has_value());
  EXPECT_TRUE(service_.HeartbeatTime(gc->name()).has_value());

  ASSERT_TRUE(own.Restart()) << own.last_error();
  ASSERT_TRUE(Eventually([&] {
    slotmasterpb::GCServerKeepAliveResponse again;
    return gc->CallKeepAlive(&again) == 0 && again.header().err().code() == 0;
  }));
  EXPECT_EQ(Read(client.get(), Key(gc->name())).first, "normal");
  EXPECT_FALSE(service_.FaultRecord(gc->name()).has_value());
  {
    std::lock_guard<std::mutex> lock(tasks->mutex());
    int64_t id = 0;
    ASSERT_TRUE(tasks->AssignTaskId(&id).Ok());
    EXPECT_EQ(id, 1000);
  }
  EXPECT_EQ(Read(client.get(), keys::kCurrentMaxGcTaskId).first, "2000");
  ASSERT_EQ(gc->CallUnRegister(&left), 0);
  EXPECT_EQ(left.header().err().code(), 0);
  EXPECT_EQ(Read(client.get(), Key(gc->name())).first, "out");
  EXPECT_FALSE(service_.HeartbeatTime(gc->name()).has_value());
}

TEST_F(GcServerEtcdTest, TaskIdsResumeAfterTheStoredBound) {
  ASSERT_NO_FATAL_FAILURE(Lead(client_));
  EXPECT_EQ(Etcdctl(keys::kCurrentMaxGcTaskId), "1000");
  GcTaskMgr* tasks = Tessaron::GetInstance()->gc_task_mgr();
  int64_t id = 0;
  {
    std::lock_guard<std::mutex> lock(tasks->mutex());
    ASSERT_TRUE(tasks->AssignTaskId(&id).Ok());
  }
  EXPECT_EQ(id, 1);
  Put(keys::kCurrentMaxGcTaskId, "5000");
  // The next leader: a fresh task manager restores from the stored bound.
  InitRegistry();
  tasks = Tessaron::GetInstance()->gc_task_mgr();
  ASSERT_TRUE(tasks->RestoreGcTaskId());
  EXPECT_EQ(Etcdctl(keys::kCurrentMaxGcTaskId), "6000");
  std::lock_guard<std::mutex> lock(tasks->mutex());
  ASSERT_TRUE(tasks->AssignTaskId(&id).Ok());
  EXPECT_EQ(id, 5001);
}

// A GC server of the space answering the listing with 100,000 regions that exist nowhere, and with
// another server's task and region, leaves the table as it was; its own fault later leaves the other
// server's ring.
TEST_F(GcServerEtcdTest, AJobListOfUnknownRegionsOrAnotherServersTasksChangesNothing) {
  ASSERT_NO_FATAL_FAILURE(Lead(client_));
  GcServerSim* owner = NewSim("127.0.3.7", false);
  GcServerSim* lister = NewSim("127.0.3.8", false);
  ASSERT_TRUE(AddToSpace({owner->name(), lister->name()}).Ok());
  std::shared_ptr<GcTaskMgr> tasks = Tessaron::GetInstance()->gc_task_mgr_shared();
  testutil::ListGcTask(tasks.get(), owner->name(), 4, 88, 0);
  auto task = [](int64_t task_id, int64_t region_sn, gcservicepb::GcTaskInfo::Status status) {
    gcservicepb::GcTaskInfo info;
    info.set_task_id(task_id);
    info.set_region_sn(region_sn);
    info.set_status(status);
    return info;
  };
  std::vector<gcservicepb::GcTaskInfo> listed{task(4, 88, gcservicepb::GcTaskInfo::kStatusDone),
                                              task(5, 88, gcservicepb::GcTaskInfo::kStatusQueueing)};
  for (int64_t sn = 1000000; sn < 1100000; ++sn) listed.push_back(task(sn, sn, gcservicepb::GcTaskInfo::kStatusDoing));
  lister->gc_service().SetTasks(1, std::move(listed));
  const GcTaskMgr::TableSize before = tasks->Size();

  tasks->QueryAllGcServersGcTasks();
  ASSERT_TRUE(Eventually([&] { return tasks->Responded(lister->name()); }));
  EXPECT_EQ(tasks->Size(), before);
  EXPECT_TRUE(tasks->GcServerRegions(lister->name()).empty());
  EXPECT_EQ(tasks->QueuedTasks(lister->name()), 0u);
  std::vector<GcTaskInfo> ring = tasks->RegionTasks(88);
  ASSERT_EQ(ring.size(), 1u);
  EXPECT_EQ(ring[0].gc_server, owner->name());
  EXPECT_EQ(ring[0].status, 0);

  tasks->CleanGcServerTaskInfo(lister->name());
  ring = tasks->RegionTasks(88);
  ASSERT_EQ(ring.size(), 1u);
  EXPECT_EQ(ring[0].gc_server, owner->name());
}

TEST_F(GcServerEtcdTest, SwitchingGcOffStopsEveryGcServer) {
  ASSERT_NO_FATAL_FAILURE(Lead(client_));
  GcServerSim* a = NewSim("127.0.3.5", false);
  GcServerSim* b = NewSim("127.0.3.6", false);
  ASSERT_TRUE(AddToSpace({a->name(), b->name()}).Ok());
  ASSERT_TRUE(b->SetKnob("code=StopAllGCTasks:5").Ok());
  EXPECT_FALSE(Tessaron::GetInstance()->SetGcSwitch("off").Ok());
  EXPECT_EQ(Etcdctl(keys::kGcSwitch), "");
  ASSERT_TRUE(b->SetKnob("clear").Ok());
  ASSERT_TRUE(Tessaron::GetInstance()->SetGcSwitch("off").Ok());
  EXPECT_EQ(Etcdctl(keys::kGcSwitch), "off");
  for (GcServerSim* sim : {a, b}) {
    int stops = 0;
    for (const sim::SimPeer::Received& r : sim->received()) stops += r.method == "StopAllGCTasks" ? 1 : 0;
    EXPECT_EQ(stops, 2) << sim->name();
  }
}

}  // namespace
}  // namespace qz
}  // namespace kv
}  // namespace tarn
}  // namespace quarn
