// The region service's handlers over the in-memory coordinator, called over this runtime: the guards of
// every handler in their order, client keys under their own prefix, the entity lock (status and the
// release of any lock but a newer snapshot's), a deletion refused while the entity is being created, a
// deletion's regions leaving the region map and the GC task table, the space list and capacity queries,
// and a peer that sends garbage; the guards of the query and version handlers and the requests of a
// hostile client to them; region reads answered when their read completes, not on the handler's thread.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <future>
#include <limits>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/clock.h"
#include "common/coordinator/future.h"
#include "common/eventually_testutil.h"
#include "common/log/log_capture_testutil.h"
#include "common/log/log_limit.h"
#include "common/sync_point.h"
#include "kv/tessaron/coordinator_keys.h"
#include "kv/tessaron/gc_task_mgr.h"
#include "kv/tessaron/kvserver_register_service.h"
#include "kv/tessaron/master_db.h"
#include "kv/tessaron/peer_request.h"
#include "kv/tessaron/region_service.h"
#include "kv/tessaron/registry_testutil.h"
#include "kv/tessaron/space/space_config.h"
#include "kv/tessaron/space/space_mgr.h"
#include "kv/tessaron/tessaron.h"
#include "kv/tessaron/tessaron_conf.h"
#include "kv/tessaron/testing/gc_tasks_testutil.h"
#include "kv/tessaron/testing/master_settings_testutil.h"
#include "rpc/closure.h"
#include "rpc/controller.h"

namespace quarn {
namespace tarn {
namespace kv {
namespace qz {
namespace {

namespace coord = common::coordinator;
using Stub = slotmasterpb::RegionService_Stub;
constexpr char kClient[] = "127.0.0.7";

class RegionBatchRpcTest : public testutil::RegistryOverFakeTest {
 protected:
  void SetUp() override {
    RegistryOverFakeTest::SetUp();
    service_ = std::make_shared<RegionServiceImpl>(fake_);
    service_->set_register_service(&registration_);
    registration_.set_coordinator(fake_);
    Tessaron::GetInstance()->set_region_service(service_);
    Serve(service_.get());
  }

  void TearDown() override {
    RegistryOverFakeTest::TearDown();
    Tessaron::GetInstance()->set_region_service(nullptr);
    ASSERT_TRUE(Tessaron::GetInstance()->SetControlSwitch("on").Ok());
  }

  // Spaces `ids` without data pools.
  void StoreSpaces(const std::vector<uint32_t>& ids) {
    MasterDB db(fake_);
    for (uint32_t id : ids) {
      SpaceConfig config;
      config.space_id = id;
      config.space_name = "space" + std::to_string(id);
      config.meta_fs = "DBFS";
      config.meta_pool_id = 3;
      config.create_init();
      ASSERT_TRUE(db.WriteSpaceConfig(config).Ok());
    }
  }

  // Every expected slot server counts as registered, as the registration service finds on a new leader.
  void AllRegistered() {
    fake_->Set(keys::kRegisterSlotServer + std::string("127.0.0.1:9050"), "normal");
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    ASSERT_TRUE(registration_.UpdateSlotServerHeartBeatTimeInMem(ts.tv_sec));
    ASSERT_TRUE(registration_.all_slotservers_registered());
  }

  template <typename Request, typename Response>
  Response Call(void (Stub::*method)(google::protobuf::RpcController*, const Request*, Response*,
                                     google::protobuf::Closure*),
                const Request& request) {
    Response response;
    EXPECT_EQ(CallFrom(method, kClient, request, &response), std::nullopt);
    return response;
  }

  slotmasterpb::Error Create(const std::string& entity, int64_t initial_version = 0, int indexes = 1) {
    slotmasterpb::CreateRegionBatchRequest request;
    request.set_pool_id(1);
    request.set_entity_id(entity);
    request.set_initial_version(initial_version);
    for (int i = 0; i < indexes; ++i) request.add_region_index(i);
    return Call(&Stub::CreateRegionBatch, request).header().err();
  }
  slotmasterpb::Error Delete(const std::string& entity) {
    slotmasterpb::DeleteRegionBatchRequest request;
    request.set_entity_id(entity);
    return Call(&Stub::DeleteRegionBatch, request).header().err();
  }
  slotmasterpb::Error PutKey(const std::string& key, const std::string& value) {
    slotmasterpb::PutKeyRequest request;
    request.set_key(key);
    request.set_value(value);
    return Call(&Stub::PutKey, request).header().err();
  }
  // PutKey of key "k" with `value_bytes` bytes from the client address `ip`.
  slotmasterpb::Error PutKeyFrom(const std::string& ip, size_t value_bytes) {
    slotmasterpb::PutKeyRequest request;
    request.set_key("k");
    request.set_value(std::string(value_bytes, 'v'));
    slotmasterpb::PutKeyResponse response;
    EXPECT_EQ(CallFrom(&Stub::PutKey, ip, request, &response), std::nullopt);
    return response.header().err();
  }
  // Leads, every slot server registered, with the client-key budgets on the clock `now_ns`.
  void LeadOnKeyClock(std::atomic<int64_t>* now_ns) {
    service_->set_client_key_clock_for_testing([now_ns] { return now_ns->load(); });
    BecomeLeader();
    AllRegistered();
  }
  slotmasterpb::GetKeyResponse GetKey(const std::string& key) {
    slotmasterpb::GetKeyRequest request;
    request.set_key(key);
    return Call(&Stub::GetKey, request);
  }
  slotmasterpb::GetEntityVersionLockStatusResponse LockStatus(const std::string& entity) {
    slotmasterpb::GetEntityVersionLockStatusRequest request;
    request.set_entity_id(entity);
    return Call(&Stub::GetEntityVersionLockStatus, request);
  }
  slotmasterpb::Error Release(const std::string& entity) {
    slotmasterpb::ReleaseUpdateEntityVersionLockRequest request;
    request.set_entity_id(entity);
    return Call(&Stub::ReleaseUpdateEntityVersionLock, request).header().err();
  }
  slotmasterpb::GetSpacesCapacityInfoResponse Capacities(const std::vector<int32_t>& ids) {
    slotmasterpb::GetSpacesCapacityInfoRequest request;
    for (int32_t id : ids) request.add_space_ids(id);
    return Call(&Stub::GetSpacesCapacityInfo, request);
  }
  slotmasterpb::ListSpacesInfoResponse ListSpaces() {
    return Call(&Stub::ListSpacesInfo, slotmasterpb::ListSpacesInfoRequest());
  }

  SlotServerRegisterService registration_;
  std::shared_ptr<RegionServiceImpl> service_;
};

TEST_F(RegionBatchRpcTest, GuardsInTheirOrder) {
  StoreSpaces({1});
  Tessaron::GetInstance()->SetLeaderValue("127.0.0.9:9001");
  // What each handler answers in one state of the master.
  struct Handler {
    const char* name;
    std::function<slotmasterpb::Error()> call;
    bool registration_guard;
    bool control_guard;
  };
  const std::vector<Handler> handlers = {
      {"CreateRegionBatch", [&] { return Create(""); }, true, true},
      {"DeleteRegionBatch", [&] { return Delete(""); }, true, true},
      {"PutKey", [&] { return PutKey("a", "x"); }, true, false},
      {"GetKey", [&] { return GetKey("a").header().err(); }, true, false},
      {"Release", [&] { return Release("vol1"); }, true, false},
      {"LockStatus", [&] { return LockStatus("vol1").header().err(); }, false, false},
      {"ListSpaces", [&] { return ListSpaces().header().err(); }, true, false},
      {"Capacities", [&] { return Capacities({1}).header().err(); }, true, false},
  };
  // A follower names the leader, whatever the request.
  for (const Handler& h : handlers) EXPECT_EQ(h.call().code(), 13212) << h.name;
  slotmasterpb::CreateRegionBatchRequest request;
  const slotmasterpb::CreateRegionBatchResponse refused = Call(&Stub::CreateRegionBatch, request);
  EXPECT_EQ(refused.header().err().msg(), "this tessaron is not leader, please contact leader tessaron.");
  EXPECT_EQ(refused.header().new_leader().port(), 9001);
  EXPECT_EQ(refused.header().new_leader().addr(), inet_addr("127.0.0.9"));

  BecomeLeader();
  const int64_t revision = fake_->revision();
  for (const Handler& h : handlers) {
    const slotmasterpb::Error err = h.call();
    if (h.registration_guard) {
      EXPECT_EQ(err.code(), 13205) << h.name;
      EXPECT_EQ(err.msg(), "Not all kvservers are register ok, please check the kvservers.") << h.name;
    } else {
      EXPECT_EQ(err.code(), 0) << h.name;
    }
  }
  AllRegistered();
  ASSERT_TRUE(Tessaron::GetInstance()->SetControlSwitch("off").Ok());
  for (const Handler& h : handlers) {
    const slotmasterpb::Error err = h.call();
    if (h.control_guard) {
      EXPECT_EQ(err.code(), 13235) << h.name;  // before the empty entity id is looked at
      EXPECT_EQ(err.msg(), "Current cluster forbid management operation.") << h.name;
    } else {
      EXPECT_NE(err.code(), 13235) << h.name;
    }
  }
  ASSERT_TRUE(Tessaron::GetInstance()->SetControlSwitch("on").Ok());

  // Then the request's own checks, before anything is queued or written.
  struct Case {
    std::string entity;
    int64_t initial_version;
    int indexes;
    const char* msg;
  };
  const std::vector<Case> cases = {
      {"", 0, 1, "entity_id can't be empty."},
      {"vol1", -1, 1, "initial_version can't less than zero."},
      {"a_b", 0, 1, "entity_id is invalid parameter."},
      {"a/b", 0, 1, "entity_id is invalid parameter."},
      {std::string(129, 'v'), 0, 1, "entity_id is invalid parameter."},
      {"vol1", 0, RegionServiceImpl::kMaxBatchRegions + 1,
       "region_index is invalid parameter: at most 65536 regions."},
  };
  const int64_t before = fake_->revision();
  for (const Case& c : cases) {
    const slotmasterpb::Error err = Create(c.entity, c.initial_version, c.indexes);
    EXPECT_EQ(err.code(), 13203) << c.msg;
    EXPECT_EQ(err.msg(), c.msg);
  }
  EXPECT_EQ(Delete("").msg(), "entity_id can't be empty.");
  EXPECT_EQ(Delete("a_b").msg(), "entity_id is invalid parameter.");
  EXPECT_EQ(fake_->revision(), before);
  EXPECT_GE(before, revision);
}

// Writes answered 11907 "outcome unknown": the serial-number bound counts only when it reads back as
// written (a bound that did not go in would let the next leader hand the numbers out again); a batch
// of plain puts is sent once more, which leaves the keys as the first send would have.
TEST_F(RegionBatchRpcTest, WritesOfUnknownOutcome) {
  using OpKind = testutil::FakeCoordinator::OpKind;
  const coord::Error unknown(11907, "outcome unknown");
  int64_t sn = 0;
  fake_->FailNext(OpKind::kPut, 1, unknown);
  common::Error err = service_->AssignRegionSn(sn);
  EXPECT_EQ(std::abs(err.Code()), 11907);
  EXPECT_NE(std::string(err.Message()).find(keys::kCurrentMaxRegionSn), std::string::npos) << err;
  EXPECT_EQ(fake_->Value(keys::kCurrentMaxRegionSn), std::nullopt);
  fake_->ApplyThenFailNext(OpKind::kPut, 1, unknown);
  ASSERT_TRUE(service_->AssignRegionSn(sn).Ok());
  EXPECT_EQ(fake_->Value(keys::kCurrentMaxRegionSn), std::to_string(RegionServiceImpl::kRegionSnStep));

  const std::string record = keys::kRegions + std::string("1_1_vol9_0");
  const int txns = fake_->Requests(OpKind::kTxn);
  fake_->FailNext(OpKind::kTxn, 1, unknown);
  ASSERT_TRUE(service_->CoordinatorBatchPutOp({KeyValue{record, "r"}}, "vol9").Ok());
  EXPECT_EQ(fake_->Value(record), "r");
  EXPECT_EQ(fake_->Requests(OpKind::kTxn) - txns, 2);
  fake_->FailNext(OpKind::kTxn, 2, unknown);
  EXPECT_EQ(std::abs(service_->CoordinatorBatchPutOp({KeyValue{record, "s"}}, "vol9").Code()), 11907);
  EXPECT_EQ(fake_->Value(record), "r");
}

// A large creation's record write that outlives the task's deadline: the write fails, and the undoing
// still deletes every record written so far and queues every region for deletion (it must not be cut
// short by the deadline that failed the write, or the records would stay without their index).
TEST_F(RegionBatchRpcTest, ARecordWriteCutShortByTheTaskDeadlineIsUndoneWhole) {
  constexpr int kRegions = 300;  // three transactions of records, three of the index
  auto clock = std::make_shared<common::FakeClock>();
  Tessaron::GetInstance()->set_task_clock_for_testing(clock);
  std::shared_ptr<void> restore(nullptr, [](void*) { Tessaron::GetInstance()->set_task_clock_for_testing(nullptr); });
  std::vector<RegionInfo> infos(kRegions);
  for (int i = 0; i < kRegions; ++i) {
    infos[i].region_id = RegionIdOf("vol5", i);
    infos[i].region_sn = 1000 + i;
    infos[i].region_size = 4096;
    infos[i].slot_sn = 1 + i % 4;
  }
  fake_->HoldThenApplyNextTxns(100000);
  std::atomic<bool> started{false};
  std::atomic<bool> done{false};
  common::Error written;
  std::thread writer([&] {
    Tessaron::GetInstance()->RunUnderTaskDeadline([&] {
      started = true;
      written = service_->WriteRegionsInfoCoordinator(infos, 0, "vol5");
    });
    done = true;
  });
  // The writer waits on a held transaction (or has finished): it sends every transaction of a round
  // (the records, then the index) before it waits, so all of them are held by then. A waiter counted
  // with fewer held may be the writer leaving its last wait, about to send the next round.
  const int round = static_cast<int>((kRegions + RegionServiceImpl::kMaxTxnOps - 1) / RegionServiceImpl::kMaxTxnOps);
  auto blocked = [&](int held) {
    return common::testutil::Eventually(
        [&] { return done.load() || (fake_->HeldRequests() >= held && clock->Waiters() > 0); });
  };
  ASSERT_TRUE(common::testutil::Eventually([&] { return started.load(); }));
  ASSERT_TRUE(blocked(round));
  fake_->ReleaseHeld();  // the records go in
  ASSERT_TRUE(blocked(round));
  ASSERT_FALSE(done.load());
  clock->AdvanceNs(Tessaron::GetInstance()->task_call_budget_ns() + 1);  // and the deadline passes
  // Released before the writer has seen the clock move, its wait would end with the answers instead;
  // once it has, it undoes with transactions of its own, held beside the index's.
  ASSERT_TRUE(common::testutil::Eventually([&] { return done.load() || fake_->HeldRequests() > round; }));
  while (!done.load()) {
    ASSERT_TRUE(blocked(1));  // the undoing's rounds may be smaller
    fake_->ReleaseHeld();
  }
  writer.join();
  fake_->ClearQueuedFaults();
  fake_->ReleaseHeld();
  EXPECT_FALSE(written.Ok());
  EXPECT_NE(std::string(written.Message()).find(coord::future::kCallDeadlinePassed), std::string::npos) << written;
  int records = 0;
  int queued = 0;
  for (const std::string& key : fake_->Keys()) {
    records += key.rfind(keys::kRegions + std::string("1_1_vol5_"), 0) == 0 ? 1 : 0;
    queued += key.rfind(keys::kNeedDeleteRegion, 0) == 0 ? 1 : 0;
  }
  EXPECT_EQ(records, 0);
  EXPECT_EQ(queued, kRegions);
}

// A snapshot whose every transaction (the lock, the version rewrite, the version list) is applied but
// answered 11907 succeeds once, as the first answer would have; a lock take that was not applied
// answers 11907 and leaves no lock.
TEST_F(RegionBatchRpcTest, ASnapshotWhoseTransactionsHaveUnknownOutcomes) {
  using OpKind = testutil::FakeCoordinator::OpKind;
  const coord::Error unknown(11907, "outcome unknown");
  BecomeLeader();
  AllRegistered();
  for (const char* entity : {"vol1", "vol2", "vol3"}) {
    slotmasterpb::RegionStatus record;
    RegionServiceImpl::ToRegionStatus(std::string("1_") + entity + "_0", 10, 4096, 0,
                                      slotmasterpb::RegionStatus::READY, &record, 1, 4);
    fake_->Set(keys::kRegions + std::string("1_1_") + entity + "_0", record.SerializeAsString());
  }
  auto snapshot = [&](const std::string& entity) {
    slotmasterpb::UpdateEntityVersionForSnapshotRequest request;
    request.set_entity_id(entity);
    request.add_region_indexs(0);
    slotmasterpb::UpdateEntityVersionForSnapshotResponse response;
    EXPECT_EQ(CallFrom(&Stub::UpdateEntityVersionForSnapshot, kClient, request, &response), std::nullopt);
    return response;
  };
  const int before = fake_->Requests(OpKind::kTxn);
  const slotmasterpb::UpdateEntityVersionForSnapshotResponse plain = snapshot("vol2");
  ASSERT_EQ(plain.header().err().code(), 0) << plain.header().err().msg();
  const int txns = fake_->Requests(OpKind::kTxn) - before;
  ASSERT_GE(txns, 2);

  fake_->ApplyThenFailNext(OpKind::kTxn, txns, unknown);
  const slotmasterpb::UpdateEntityVersionForSnapshotResponse settled = snapshot("vol1");
  EXPECT_EQ(settled.header().err().code(), 0) << settled.header().err().msg();
  EXPECT_EQ(settled.entity_version(), plain.entity_version());
  EXPECT_EQ(fake_->Value(keys::kEntityLock + std::string("vol1")), "snapshot");
  EXPECT_EQ(fake_->Requests(OpKind::kTxn) - before, 2 * txns);

  fake_->FailNext(OpKind::kTxn, 1, unknown);
  const slotmasterpb::UpdateEntityVersionForSnapshotResponse lost = snapshot("vol3");
  EXPECT_EQ(std::abs(lost.header().err().code()), 11907) << lost.header().err().msg();
  EXPECT_EQ(fake_->Value(keys::kEntityLock + std::string("vol3")), std::nullopt);
}

TEST_F(RegionBatchRpcTest, ClientKeysLiveUnderTheirOwnPrefix) {
  BecomeLeader();
  AllRegistered();
  EXPECT_EQ(PutKey("a", "x").code(), 0);
  EXPECT_EQ(fake_->Value("/tarn/qz/client_keys/a"), "x");
  EXPECT_EQ(GetKey("a").value(), "x");
  EXPECT_EQ(GetKey("never").header().err().code(), 0);
  EXPECT_EQ(GetKey("never").value(), "");
  // Whatever a client writes stays below the prefix: the master's own keys are out of reach.
  fake_->Set(keys::kControlSwitch, "on");
  EXPECT_EQ(PutKey(keys::kControlSwitch, "off").code(), 0);
  EXPECT_EQ(fake_->Value(keys::kControlSwitch), "on");
  EXPECT_EQ(GetKey(keys::kControlSwitch).value(), "off");

  const std::string binary("v\0w\xc3\xa9", 5);  // a NUL and a two-byte character
  EXPECT_EQ(PutKey(std::string(512, 'k'), binary).code(), 0);
  EXPECT_EQ(GetKey(std::string(512, 'k')).value(), binary);
  for (const std::string& bad : {std::string(), std::string(513, 'k'), std::string("a\0b", 3)}) {
    EXPECT_EQ(PutKey(bad, "x").code(), 13203) << bad.size();
    EXPECT_EQ(PutKey(bad, "x").msg(), "key is invalid parameter.");
    EXPECT_EQ(GetKey(bad).header().err().code(), 13203) << bad.size();
  }
}

// What GetKey logs of the value it read (bounded and escaped: a client's bytes), and how the control
// switch's refusal names the switch.
TEST_F(RegionBatchRpcTest, LinesOfAKeyReadAndOfTheSwitchRefusal) {
  BecomeLeader();
  AllRegistered();
  ASSERT_EQ(PutKey("a", std::string("x\ny\0z", 5)).code(), 0);
  ASSERT_EQ(PutKey("long", std::string(1000, 'v')).code(), 0);
  struct Case {
    const char* key;
    const char* severity;
    std::string line;
  };
  const std::vector<Case> reads = {
      {"a", "info", "GetKey request key:a from coordinator, value:x\\x0Ay\\x00z"},
      {"long", "info", "GetKey request key:long from coordinator, value:" + std::string(256, 'v') + "...(1000 bytes)"},
      {"never", "info", "GetKey request key:never from coordinator, value:"},
  };
  for (const Case& c : reads) {
    common::testutil::LogCapture capture;
    GetKey(c.key);
    EXPECT_EQ(testutil::LinesAt(capture, c.severity, c.line), 1) << c.key;
    for (const std::string& record : capture.Records()) EXPECT_EQ(record.find('\n'), std::string::npos) << record;
  }
  fake_->FailKey(testutil::FakeCoordinator::OpKind::kGet, "/tarn/qz/client_keys/a", coord::Error(14, "unavailable"));
  {
    common::testutil::LogCapture capture;
    EXPECT_NE(GetKey("a").header().err().code(), 0);
    EXPECT_EQ(testutil::LinesAt(capture, "error", "GetKey request key:a from coordinator failed, value:,err code:-14,err msg:unavailable"),
              1);
  }

  ASSERT_TRUE(Tessaron::GetInstance()->SetControlSwitch("off").Ok());
  const std::vector<std::pair<std::function<void()>, std::string>> switches = {
      {[&] { Delete("vol1"); }, "Current cluster cluster switch:0, forbid to DeleteRegionBatch."},
      {[&] { Create("vol1"); }, "Current cluster control switch:0, forbid to CreateRegionBatch."},
  };
  for (const auto& [call, line] : switches) {
    common::testutil::LogCapture capture;
    call();
    EXPECT_EQ(testutil::LinesAt(capture, "info", line), 1) << line;
  }
}

// A client whose snapshot lock ran out releases late, after another client's snapshot took the lock:
// that lock stays until its own client releases it, and the late release is answered as refused.
// Once that lease ran out too and a GC update holds the lock, the same release frees it.
TEST_F(RegionBatchRpcTest, ALateReleaseLeavesANewerSnapshotsLock) {
  BecomeLeader();
  AllRegistered();
  slotmasterpb::RegionStatus record;
  RegionServiceImpl::ToRegionStatus("1_vol1_0", 10, 4096, 0, slotmasterpb::RegionStatus::READY, &record, 1, 4);
  fake_->Set(keys::kRegions + std::string("1_1_vol1_0"), record.SerializeAsString());
  const std::string key = keys::kEntityLock + std::string("vol1");
  constexpr char kOther[] = "127.0.0.8";
  slotmasterpb::UpdateEntityVersionForSnapshotRequest snapshot;
  snapshot.set_entity_id("vol1");
  snapshot.add_region_indexs(0);
  slotmasterpb::UpdateEntityVersionForSnapshotResponse taken;
  ASSERT_EQ(CallFrom(&Stub::UpdateEntityVersionForSnapshot, kClient, snapshot, &taken), std::nullopt);
  ASSERT_EQ(taken.header().err().code(), 0) << taken.header().err().msg();
  ASSERT_EQ(fake_->Value(key), "snapshot");
  // The first lease runs out; the other client's snapshot takes the lock.
  ASSERT_TRUE(fake_->Revoke(7001).Get().error.Ok());
  ASSERT_EQ(fake_->Value(key), std::nullopt);
  ASSERT_EQ(CallFrom(&Stub::UpdateEntityVersionForSnapshot, kOther, snapshot, &taken), std::nullopt);
  ASSERT_EQ(taken.header().err().code(), 0) << taken.header().err().msg();
  slotmasterpb::ReleaseUpdateEntityVersionLockRequest release;
  release.set_entity_id("vol1");
  slotmasterpb::ReleaseUpdateEntityVersionLockResponse released;
  ASSERT_EQ(CallFrom(&Stub::ReleaseUpdateEntityVersionLock, kClient, release, &released), std::nullopt);
  EXPECT_EQ(released.header().err().code(), 13228);
  EXPECT_EQ(released.header().err().msg(),
            "entity:vol1 snapshot lock was granted to 127.0.0.8 (lease 7002), not released for 127.0.0.7");
  EXPECT_EQ(fake_->Value(key), "snapshot");
  ASSERT_EQ(CallFrom(&Stub::ReleaseUpdateEntityVersionLock, kOther, release, &released), std::nullopt);
  EXPECT_EQ(released.header().err().code(), 0);
  EXPECT_EQ(fake_->Value(key), std::nullopt);

  // The other client's next lease runs out without a release; a GC update takes the lock.
  ASSERT_EQ(CallFrom(&Stub::UpdateEntityVersionForSnapshot, kOther, snapshot, &taken), std::nullopt);
  ASSERT_EQ(taken.header().err().code(), 0) << taken.header().err().msg();
  ASSERT_TRUE(fake_->Revoke(7003).Get().error.Ok());
  fake_->Set(key, "gc");
  ASSERT_EQ(CallFrom(&Stub::ReleaseUpdateEntityVersionLock, kClient, release, &released), std::nullopt);
  EXPECT_EQ(released.header().err().code(), 0) << released.header().err().msg();
  EXPECT_EQ(fake_->Value(key), std::nullopt);
}

using testutil::MasterSettings;

TEST_F(RegionBatchRpcTest, ClientKeysAreBoundedInSizeAndNumber) {
  BecomeLeader();
  AllRegistered();
  MasterSettings settings;
  settings.Set("qz_client_key_max_value_bytes", "8");
  settings.Set("qz_client_key_max_count", "2");
  struct Case {
    std::string key;
    size_t value_bytes;
    int32_t code;
  };
  // A value at the limit and one past it; the key count at the limit, one past it, and a rewrite there.
  for (const Case& c : {Case{"a", 8, 0}, Case{"b", 9, 13203}, Case{"b", 1, 0}, Case{"c", 1, 13203},
                        Case{"a", 2, 0}}) {
    const int64_t revision = fake_->revision();
    EXPECT_EQ(PutKey(c.key, std::string(c.value_bytes, 'v')).code(), c.code) << c.key << " " << c.value_bytes;
    if (c.code != 0) {
      EXPECT_EQ(fake_->revision(), revision);
    }
  }
  EXPECT_EQ(GetKey("a").value(), "vv");
  EXPECT_EQ(fake_->Value("/tarn/qz/client_keys/c"), std::nullopt);
}

// A client rewriting keys as fast as it can: each client IP has a write budget refilled per second,
// holding at most one second's worth or one largest value; past it PutKey is refused before any
// coordinator read or request line, and nothing is written, while other clients keep theirs.
TEST_F(RegionBatchRpcTest, ClientKeyWritesAreBoundedInBytesPerSecondPerClient) {
  std::atomic<int64_t> now_ns{1'000'000'000};
  LeadOnKeyClock(&now_ns);
  MasterSettings settings;
  settings.Set("qz_client_key_write_bytes_per_sec", "1024");
  settings.Set("qz_client_key_max_value_bytes", "4000");
  struct Case {
    int64_t advance_ms;
    const char* ip;
    size_t value_bytes;  // written with the one-byte key
    int32_t code;
  };
  const Case cases[] = {
      {0, kClient, 3999, 0},        // a whole burst: the largest value
      {0, kClient, 1, 2004},        // nothing left
      {0, "127.0.0.8", 3999, 0},    // another client has its own
      {500, kClient, 511, 0},       // half a second refills half the rate, exactly
      {0, kClient, 1, 2004},
      {10000, kClient, 3999, 0},    // a long pause refills no more than the burst
      {0, kClient, 1, 2004},
      {10000, kClient, 4001, 13203},  // too large for any budget: charged one burst, refused for its size
      {0, kClient, 1, 2004},
  };
  for (const Case& c : cases) {
    now_ns += c.advance_ms * 1'000'000;
    const int64_t revision = fake_->revision();
    const int reads = fake_->Requests(testutil::FakeCoordinator::OpKind::kGet);
    common::testutil::LogCapture logs;
    EXPECT_EQ(PutKeyFrom(c.ip, c.value_bytes).code(), c.code) << c.ip << " " << c.value_bytes;
    if (c.code != 0) {
      EXPECT_EQ(fake_->revision(), revision);
    }
    if (c.code == 2004) {
      EXPECT_EQ(fake_->Requests(testutil::FakeCoordinator::OpKind::kGet), reads);
    }
    EXPECT_EQ(logs.Count("Received PutKey request"), c.code == 2004 ? 0 : 1);
  }
}

// A client spread over many source addresses, each within its own budget, is held to the budget of all
// clients together: the coordinator's history grows no faster than qz_client_key_total_write_bytes_per_sec
// however many addresses write. A refusal charges neither budget.
TEST_F(RegionBatchRpcTest, ClientKeyWritesOfManyAddressesAreBoundedTogether) {
  std::atomic<int64_t> now_ns{1'000'000'000};
  LeadOnKeyClock(&now_ns);
  MasterSettings settings;
  settings.Set("qz_client_key_write_bytes_per_sec", "1024");
  settings.Set("qz_client_key_max_value_bytes", "4000");
  settings.SetAsFile("qz_client_key_total_write_bytes_per_sec", "8000");
  const std::string total_refusal =
      "client keys are written faster than 8000 bytes per second over all clients "
      "(qz_client_key_total_write_bytes_per_sec)";
  // Each address writes one whole burst of its own (a 3999-byte value under a one-byte key).
  auto put_from = [this](const std::string& ip) { return PutKeyFrom(ip, 3999); };
  auto address = [](int k) { return "127.0.8." + std::to_string(k); };
  struct Round {
    int64_t advance_ms;
    int first, last;  // addresses 127.0.8.<first..last>, each once
    int written;      // how many of them are written; the rest are refused by the total budget
  };
  const Round rounds[] = {
      {0, 1, 200, 2},      // the whole burst of all clients is two values
      {500, 3, 200, 1},    // half a second refills half of it
      {500, 4, 4, 1},      // refused twice above without being charged: its own budget is whole
      {10000, 1, 200, 2},  // a long pause refills no more than the burst
  };
  for (const Round& r : rounds) {
    now_ns += r.advance_ms * 1'000'000;
    const int64_t revision = fake_->revision();
    int written = 0;
    for (int k = r.first; k <= r.last; ++k) {
      const slotmasterpb::Error err = put_from(address(k));
      if (err.code() == 0) {
        ++written;
        continue;
      }
      EXPECT_EQ(err.code(), 2004) << address(k);
      if (err.msg() != total_refusal) {
        // Only an address that wrote this second may be past its own budget.
        EXPECT_EQ(err.msg(), "client " + address(k) +
                                 " writes client keys faster than 1024 bytes per second "
                                 "(qz_client_key_write_bytes_per_sec)");
      }
    }
    EXPECT_EQ(written, r.written) << "round at +" << r.advance_ms << " ms";
    EXPECT_EQ(fake_->revision() - revision, r.written);
  }

  // A client past its own budget charges nothing to the budget of all.
  now_ns += 10'000'000'000;
  EXPECT_EQ(put_from(address(7)).code(), 0);
  EXPECT_EQ(put_from(address(7)).msg(),
            "client 127.0.8.7 writes client keys faster than 1024 bytes per second (qz_client_key_write_bytes_per_sec)");
  EXPECT_EQ(put_from(address(8)).code(), 0);
  EXPECT_EQ(put_from(address(9)).msg(), total_refusal);
}

// While the coordinator refuses every write (its database full), each refused PutKey says so to its
// client, and the log holds a bounded line, never the value (whose newlines would forge lines).
TEST_F(RegionBatchRpcTest, AClientKeyWriteThatFailsLogsNoValue) {
  BecomeLeader();
  AllRegistered();
  fake_->FailKey(testutil::FakeCoordinator::OpKind::kPut, "/tarn/qz/client_keys/k",
                 coord::Error(8, "etcdserver: mvcc: database space exceeded"));
  common::testutil::LogCapture logs;
  const std::string value = "line\n[error] forged " + std::string(1000, 'v');
  for (int i = 0; i < 20; ++i) {
    const slotmasterpb::Error err = PutKey("k", value);
    EXPECT_NE(err.code(), 0);
    EXPECT_NE(err.msg().find("database space exceeded"), std::string::npos) << err.msg();
  }
  EXPECT_EQ(logs.Count("forged"), 0);
  EXPECT_GT(logs.Count("Write DB: /tarn/qz/client_keys/k value:" + std::to_string(value.size()) + " bytes err:"), 0);
  EXPECT_LT(logs.Count("Write DB: "), 20);
}

TEST_F(RegionBatchRpcTest, DeletingAVersionOfAnEntityWithoutRegionsWritesNothing) {
  BecomeLeader();
  AllRegistered();
  fake_->Set(keys::kRegions + std::string("1_1_vol1_0"), "record");
  fake_->Set(keys::kRegions + std::string("1_1_vol10_lease"), "not a region record");
  struct Case {
    const char* entity;
    int64_t pool_id;
    int64_t version;
    int32_t code;
  };
  // The pool id is not read and a version not in the list removes nothing: neither is refused.
  for (const Case& c : {Case{"vol1", 1, 3, 0}, Case{"vol2", 1, 3, 13201}, Case{"vol10", 1, 3, 13201},
                        Case{"vol1", 1, -1, 0},
                        Case{"vol1", std::numeric_limits<int64_t>::min(), 3, 0},
                        Case{"vol1", -1, 0, 0},
                        Case{"vol9", std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::min(),
                             13201}}) {
    slotmasterpb::DeleteEntityVersionRequest request;
    request.set_entity_id(c.entity);
    request.set_pool_id(c.pool_id);
    request.set_entity_version(c.version);
    const int64_t revision = fake_->revision();
    EXPECT_EQ(Call(&Stub::DeleteEntityVersion, request).header().err().code(), c.code) << c.entity << " " << c.version;
    EXPECT_EQ(fake_->revision() == revision, c.code != 0) << c.entity;
  }
  EXPECT_EQ(fake_->Value(keys::kSnapshotVersionsList + std::string("vol2")), std::nullopt);
}

TEST_F(RegionBatchRpcTest, RegionListIsBoundedInSizeAndPerClient) {
  BecomeLeader();
  AllRegistered();
  MasterSettings settings;
  settings.Set("qz_region_list_max_regions", "3");
  settings.Set("qz_region_list_max_calls_per_client", "1");
  slotmasterpb::RegionStatus status;
  for (int i = 0; i < 3; ++i) {
    status.set_region_id("1_vol1_" + std::to_string(i));
    fake_->Set(keys::kRegions + std::string("1_1_vol1_") + std::to_string(i), status.SerializeAsString());
  }
  const slotmasterpb::ListRegionRequest list;
  const slotmasterpb::ListRegionResponse at_limit = Call(&Stub::RegionList, list);
  EXPECT_EQ(at_limit.header().err().code(), 0);
  EXPECT_EQ(at_limit.region_status_size(), 3);
  fake_->Set(keys::kRegions + std::string("1_1_vol1_3"), status.SerializeAsString());
  const slotmasterpb::ListRegionResponse past = Call(&Stub::RegionList, list);
  EXPECT_EQ(past.header().err().code(), 13117);
  EXPECT_EQ(past.region_status_size(), 0);

  if (!common::SyncPoint::Compiled()) GTEST_SKIP() << "built without sync points";
  // A second call of the same client while the first is under way is refused; the first still answers.
  int32_t nested = -1;
  std::atomic<bool> once{false};
  common::SyncPoint::Get()->SetCallback("RegionServiceImpl::RegionList:Counted", [&](void*) {
    if (once.exchange(true)) return;
    nested = Call(&Stub::RegionList, list).header().err().code();
  });
  common::SyncPoint::Get()->EnableProcessing();
  settings.Set("qz_region_list_max_regions", "4");
  const slotmasterpb::ListRegionResponse first = Call(&Stub::RegionList, list);
  common::SyncPoint::Get()->DisableProcessing();
  common::SyncPoint::Get()->ClearAll();
  EXPECT_EQ(nested, 2004);
  EXPECT_EQ(first.header().err().code(), 0);
  EXPECT_EQ(first.region_status_size(), 4);
  EXPECT_EQ(Call(&Stub::RegionList, list).header().err().code(), 0);  // the count went back
}

// Many clients each within their own limit: RegionList and GetImage together are bounded over the
// whole master, and a call refused for that leaves the count as it was.
TEST_F(RegionBatchRpcTest, RegionReadsAreBoundedOverAllClients) {
  if (!common::SyncPoint::Compiled()) GTEST_SKIP() << "built without sync points";
  BecomeLeader();
  AllRegistered();
  MasterSettings settings;
  settings.Set("qz_region_read_max_calls", "1");
  slotmasterpb::RegionStatus status;
  status.set_region_id("1_vol1_0");
  fake_->Set(keys::kRegions + std::string("1_1_vol1_0"), status.SerializeAsString());
  slotmasterpb::GetImageRequest image;
  image.set_entity_id("vol1");
  image.set_pool_id(1);
  auto nested_list = [this](const char* ip) {
    slotmasterpb::ListRegionResponse response;
    EXPECT_EQ(CallFrom(&Stub::RegionList, ip, slotmasterpb::ListRegionRequest(), &response), std::nullopt);
    return response.header().err();
  };
  auto nested_image = [this, &image](const char* ip) {
    slotmasterpb::GetImageResponse response;
    EXPECT_EQ(CallFrom(&Stub::GetImage, ip, image, &response), std::nullopt);
    return response.header().err();
  };
  struct Case {
    const char* point;  // the call under way when the nested one comes
    std::function<slotmasterpb::Error(const char*)> nested;
  };
  const Case cases[] = {
      {"RegionServiceImpl::RegionList:Counted", nested_list},
      {"RegionServiceImpl::RegionList:Counted", nested_image},
      {"RegionServiceImpl::GetImage:Counted", nested_list},
      {"RegionServiceImpl::GetImage:Counted", nested_image},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.point);
    slotmasterpb::Error nested;
    std::atomic<bool> once{false};
    common::SyncPoint::Get()->SetCallback(c.point, [&](void*) {
      if (!once.exchange(true)) nested = c.nested("127.0.0.8");
    });
    common::SyncPoint::Get()->EnableProcessing();
    const int32_t first = std::string(c.point).find("GetImage") != std::string::npos
                              ? Call(&Stub::GetImage, image).header().err().code()
                              : Call(&Stub::RegionList, slotmasterpb::ListRegionRequest()).header().err().code();
    common::SyncPoint::Get()->DisableProcessing();
    common::SyncPoint::Get()->ClearAll();
    EXPECT_EQ(first, 0);
    EXPECT_EQ(nested.code(), 2004);
    EXPECT_EQ(nested.msg(), "too many RegionList and GetImage calls at once (qz_region_read_max_calls)");
  }
  EXPECT_EQ(nested_image("127.0.0.8").code(), 0);  // the count went back
  EXPECT_EQ(nested_list("127.0.0.9").code(), 0);
}

// Any client releases whatever lock the entity holds, a GC update's included; an absent lock is
// released too.
TEST_F(RegionBatchRpcTest, ReleaseFreesWhateverLockTheEntityHolds) {
  BecomeLeader();
  AllRegistered();
  using Status = slotmasterpb::GetEntityVersionLockStatusResponse;
  struct Case {
    const char* value;  // nullptr: no lock key
    bool lock;
    Status::LockType type;
  };
  for (const Case& c : std::vector<Case>{{nullptr, false, Status::kUknown},
                                         {"snapshot", true, Status::kSnapshot},
                                         {"gc", true, Status::kGc},
                                         {"other", false, Status::kUknown}}) {
    SCOPED_TRACE(c.value ? c.value : "absent");
    const std::string key = keys::kEntityLock + std::string("vol1");
    if (c.value != nullptr) fake_->Set(key, c.value);
    const Status status = LockStatus("vol1");
    EXPECT_EQ(status.header().err().code(), 0);
    EXPECT_EQ(status.lock(), c.lock);
    EXPECT_EQ(status.lock_type(), c.type);
    EXPECT_EQ(Release("vol1").code(), 0);
    EXPECT_EQ(fake_->Value(key), std::nullopt);
  }
}

TEST_F(RegionBatchRpcTest, DeletionWaitsForACreationOfTheEntity) {
  BecomeLeader();
  AllRegistered();
  ASSERT_TRUE(service_->AddToCreatingEntities("vol1").Ok());
  const slotmasterpb::Error busy = Delete("vol1");
  EXPECT_EQ(busy.code(), 13226);
  EXPECT_EQ(busy.msg(), "region is creating");
  EXPECT_EQ(Delete("vol2").code(), 0);  // nothing to delete
  service_->EraseFromCreatingEntities("vol1");
  EXPECT_EQ(Delete("vol1").code(), 0);
  EXPECT_FALSE(service_->IsCreating("vol1"));
}

// Once a deletion succeeds the leader's region map no longer holds the entity's regions (nor counts
// them), and the GC task table keeps no record of them and hands out no task for them; the regions of
// other entities keep both.
TEST_F(RegionBatchRpcTest, ADeletedEntitysRegionsLeaveTheMapAndTheGcTable) {
  constexpr char kSlotServer[] = "127.0.0.1:9050";
  constexpr char kGc[] = "127.0.0.21:9061";
  LeadSpaceOne();
  AllRegistered();
  SpaceMgr* spaces = Tessaron::GetInstance()->space_mgr();
  GcTaskMgr* tasks = Tessaron::GetInstance()->gc_task_mgr();
  ASSERT_TRUE(spaces->AddSlotServerInternal(1, {ServerAddress(kSlotServer)}).Ok());
  const std::map<std::string, std::vector<int64_t>> entities = {
      {"vol1", {101, 102, 103}}, {"vol2", {201, 202}}, {"vol3", {301}}};
  // Each entity as its creation leaves it: placed in space 1's region map, its records stored; each
  // region with a queued task of the GC server, as its listing named it.
  int64_t listed_task = 1;
  for (const auto& [entity, region_sns] : entities) {
    std::vector<RegionInfo> regions;
    for (size_t index = 0; index < region_sns.size(); ++index) {
      RegionInfo region;
      region.region_id = "1_" + entity + "_" + std::to_string(index);
      region.region_sn = region_sns[index];
      region.region_size = 10;
      regions.push_back(region);
    }
    spaces->AddRegionMapSlots(1, 1, 1);
    ASSERT_TRUE(spaces->AssginSlotToRegion(1, {}, &regions).Ok());
    std::vector<KeyValue> stored;  // the records and their index entries alike
    RegionServiceImpl::CreationRecords(regions, 1, &stored, &stored);
    for (const KeyValue& kv : stored) fake_->Set(kv.key, kv.value);
    for (int64_t region_sn : region_sns) testutil::ListGcTask(tasks, kGc, listed_task++, region_sn, 0);
  }
  auto region_count = [spaces] {
    uint32_t count = 0;
    int64_t size = 0;
    EXPECT_TRUE(spaces->CountSpaceRegionUsage(1, &count, &size).Ok());
    return count;
  };
  ASSERT_EQ(region_count(), 6u);
  ASSERT_EQ(tasks->QueuedTasks(kGc), 6u);

  struct Step {
    const char* entity;
    uint32_t regions_left;
    size_t queued_left;
  };
  const Step steps[] = {{"vol1", 3, 3}, {"vol1", 3, 3}, {"vol3", 2, 2}};
  std::set<std::string> deleted;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.entity);
    const slotmasterpb::Error answer = Delete(step.entity);
    ASSERT_EQ(answer.code(), 0) << answer.msg();
    deleted.insert(step.entity);
    EXPECT_EQ(region_count(), step.regions_left);
    EXPECT_EQ(tasks->QueuedTasks(kGc), step.queued_left);
    const std::set<int64_t> of_gc = tasks->GcServerRegions(kGc);
    for (const auto& [entity, region_sns] : entities) {
      const bool gone = deleted.count(entity) != 0;
      for (int64_t region_sn : region_sns) {
        SCOPED_TRACE(region_sn);
        EXPECT_EQ(GcTaskMgr::RegionHeld(region_sn), !gone);
        EXPECT_EQ(tasks->RegionTasks(region_sn).empty(), gone);
        EXPECT_EQ(of_gc.count(region_sn) == 0, gone);
        std::string gc_server;
        int64_t task_id = 0;
        const int64_t ids = tasks->current_task_id();
        const common::Error asked = tasks->AddNewGcTask(region_sn, kSlotServer, &gc_server, &task_id);
        if (gone) {
          EXPECT_EQ(asked.Code(), -13201) << asked;
          EXPECT_EQ(tasks->current_task_id(), ids);
          continue;
        }
        EXPECT_TRUE(asked.Ok()) << asked;
        EXPECT_EQ(gc_server, kGc);
        // Back to one queued task for the region, as before the ask.
        tasks->UpdateTaskInfo(region_sn, kGc, task_id, slotmasterpb::ReportGcTaskStatusRequest::kStatusDone, 0, 1);
      }
    }
  }
  // A listing that still names a deleted region's task does not bring it back.
  gcservicepb::ListGCJobsResponse jobs;
  gcservicepb::GcTaskInfo* task = jobs.add_task_infos();
  task->set_task_id(1);
  task->set_region_sn(101);
  tasks->UpdateGcServerTaskInfo(kGc, jobs, 0);
  EXPECT_TRUE(tasks->RegionTasks(101).empty());
  EXPECT_EQ(tasks->QueuedTasks(kGc), 2u);
}

// A creation admitted as leader waits for its start while the master's leadership ends (its lease ran
// out): when it starts it writes nothing and the client hears "not leader".
TEST_F(RegionBatchRpcTest, AQueuedCreationAfterLeadershipEndsAnswersNotLeader) {
  BecomeLeader();
  AllRegistered();
  constexpr char kEntity[] = "vol9";
  // The creation waits at its start until the test lets it go.
  std::promise<void> waiting;
  std::promise<void> go;
  std::shared_future<void> gate = go.get_future().share();
  common::SyncPoint::Get()->SetCallback("RegionServiceImpl::CreateRegionsThread:Start", [&waiting, gate](void*) {
    waiting.set_value();
    gate.wait();
  });
  common::SyncPoint::Get()->EnableProcessing();
  common::testutil::LogCapture capture;
  const int64_t before = fake_->revision();
  slotmasterpb::Error answer;
  std::thread client([&] { answer = Create(kEntity); });
  waiting.get_future().wait();
  Tessaron::GetInstance()->StopOnFault("test: the election lease ran out");
  go.set_value();
  client.join();
  common::SyncPoint::Get()->DisableProcessing();
  common::SyncPoint::Get()->ClearAll();
  EXPECT_EQ(answer.code(), 13212);
  EXPECT_EQ(answer.msg(), "this tessaron is not leader, please contact leader tessaron.");
  EXPECT_EQ(fake_->revision(), before);
  EXPECT_FALSE(service_->IsCreating(kEntity));
  EXPECT_EQ(capture.Count("CreateRegionBatch entity_id:vol9 was admitted as leader, but this tessaron no longer leads"), 1);
}

// Two creations of one entity at once run one after the other: the second waits while the first
// reads (its read held, then failed), and is then answered as a lone creation is, not "region is
// creating" (this fixture has no space to place regions in: a lone creation fails at the selection).
TEST_F(RegionBatchRpcTest, CreationsOfOneEntityRunOneAfterTheOther) {
  BecomeLeader();
  AllRegistered();
  fake_->HoldNext(testutil::FakeCoordinator::OpKind::kGet, 1);
  slotmasterpb::Error first;
  std::thread first_client([&] { first = Create("vol5", 0, 4); });
  ASSERT_TRUE(common::testutil::Eventually([&] { return fake_->HeldRequests() == 1; }));
  ASSERT_TRUE(service_->IsCreating("vol5"));
  common::testutil::LogCapture capture;
  slotmasterpb::Error second;
  std::thread second_client([&] { second = Create("vol5", 0, 4); });
  ASSERT_TRUE(capture.WaitFor("Received CreateRegionBatch request"));
  fake_->ReleaseHeld();
  first_client.join();
  second_client.join();
  EXPECT_EQ(first.code(), -1) << first.msg();
  const slotmasterpb::Error lone = Create("vol6", 0, 4);
  EXPECT_NE(std::abs(second.code()), 13226) << second.msg();
  EXPECT_EQ(second.code(), lone.code()) << second.msg();
  EXPECT_FALSE(service_->IsCreating("vol5"));
}

// Reads of many records run a few at a time: beside them, reads of few records never wait behind
// hundreds of large answers on the service's one coordinator channel.
TEST_F(RegionBatchRpcTest, BulkReadsRunAFewAtATime) {
  BecomeLeader();
  AllRegistered();
  constexpr int kRegions = 200;  // past one transaction of gets
  for (int i = 0; i < kRegions; ++i) {
    slotmasterpb::RegionStatus status;
    status.set_region_id("1_bulk_" + std::to_string(i));
    status.set_region_sn(1000 + i);
    fake_->Set(std::string(keys::kRegions) + "1_1_bulk_" + std::to_string(i), status.SerializeAsString());
  }
  constexpr int kCalls = RegionServiceImpl::kBulkReadsAtOnce + 12;
  fake_->HoldNext(testutil::FakeCoordinator::OpKind::kGet, kCalls);
  slotmasterpb::ComputerEntityVersionsCapacityRequest request;
  request.set_entity_id("bulk");
  for (int i = 0; i < kRegions; ++i) request.add_region_indexs_info()->set_region_index(i);
  {
    std::vector<std::thread> callers;
    // However the case ends: the held reads and those still to come fail, and the callers end.
    struct End {
      testutil::FakeCoordinator* fake;
      std::vector<std::thread>* callers;
      ~End() {
        fake->ClearQueuedFaults();
        fake->FailNext(testutil::FakeCoordinator::OpKind::kGet, kCalls, coord::Error(-1, "failed by the test"));
        fake->ReleaseHeld();
        for (std::thread& caller : *callers) caller.join();
      }
    } end{fake_.get(), &callers};
    for (int i = 0; i < kCalls; ++i) {
      callers.emplace_back([&] { Call(&Stub::ComputerEntityVersionsCapacity, request); });
    }
    ASSERT_TRUE(common::testutil::Eventually([&] {
      return fake_->HeldRequests() == RegionServiceImpl::kBulkReadsAtOnce &&
             service_->BulkReads() ==
                 std::make_pair(RegionServiceImpl::kBulkReadsAtOnce, kCalls - RegionServiceImpl::kBulkReadsAtOnce);
    }));
  }
  // Each call that ended gave its turn back.
  EXPECT_EQ(service_->BulkReads(), std::make_pair(0, 0));
}

// A deletion whose leadership ends while it reads the entity's regions writes nothing: no deletion
// queue entry, the records stay; the client hears "not leader".
TEST_F(RegionBatchRpcTest, ADeletionThatLosesLeadershipBeforeItsFirstWriteAnswersNotLeader) {
  BecomeLeader();
  AllRegistered();
  slotmasterpb::RegionStatus status;
  status.set_region_id("1_vol3_0");
  status.set_region_sn(11);
  status.set_slot_sn(2);
  status.set_region_version(1);
  const std::string record = std::string(keys::kRegions) + "1_1_vol3_0";
  fake_->Set(record, status.SerializeAsString());
  fake_->Set(std::string(keys::kRegionSn) + "11", "1_vol3_0");
  std::atomic<bool> stopped{false};
  fake_->SetRangeHook([&](const coord::Op& request, coord::RangeResult*) {
    if (request.Key().string().rfind(std::string(keys::kRegions) + "1_1_vol3", 0) == 0 && !stopped.exchange(true)) {
      Tessaron::GetInstance()->StopOnFault("test: the election lease ran out");
    }
  });
  const int64_t before = fake_->revision();
  const slotmasterpb::Error answer = Delete("vol3");
  fake_->SetRangeHook(nullptr);
  ASSERT_TRUE(stopped.load());
  EXPECT_EQ(answer.code(), 13212);
  EXPECT_EQ(fake_->revision(), before);
  EXPECT_EQ(fake_->Value(std::string(keys::kNeedDeleteRegion) + "11"), std::nullopt);
  EXPECT_TRUE(fake_->Value(record).has_value());
}

// A read admitted as leader whose coordinator answer comes back after the master stopped leading is
// refused as not leader: its successor may write from then on, so the answer could be stale. Each read
// first answers 0 while the master leads, so the refusal is the stop's.
TEST_F(RegionBatchRpcTest, AReadAnsweredAfterLeadershipEndsIsRefusedAsNotLeader) {
  AllRegistered();
  slotmasterpb::RegionStatus region;
  region.set_region_id("1_vol3_0");
  region.set_region_sn(11);
  region.set_slot_sn(2);
  region.set_region_version(1);
  fake_->Set(std::string(keys::kRegions) + "1_1_vol3_0", region.SerializeAsString());
  fake_->Set(std::string(keys::kRegionSn) + "11", "1_vol3_0");
  fake_->Set(std::string(keys::kClientKeys) + "k1", "v1");
  slotmasterpb::GetRegionRequest get;
  get.set_region_id("1_vol3_0");
  slotmasterpb::QueryRegionVersionRequest version;
  version.set_region_id("1_vol3_0");
  slotmasterpb::QueryRegionSnVersionRequest by_sn;
  by_sn.set_pool_id(1);
  by_sn.set_region_sn(11);
  slotmasterpb::GetImageRequest image;
  image.set_entity_id("vol3");
  struct Case {
    const char* name;
    std::function<int()> call;  // the answer's code
  };
  const std::vector<Case> cases = {
      {"GetRegion", [&] { return Call(&Stub::GetRegion, get).header().err().code(); }},
      {"QueryRegionVersion", [&] { return Call(&Stub::QueryRegionVersion, version).header().err().code(); }},
      {"QueryRegionSnVersion", [&] { return Call(&Stub::QueryRegionSnVersion, by_sn).header().err().code(); }},
      {"GetImage", [&] { return Call(&Stub::GetImage, image).header().err().code(); }},
      {"RegionList",
       [&] { return Call(&Stub::RegionList, slotmasterpb::ListRegionRequest()).header().err().code(); }},
      {"GetKey", [&] { return GetKey("k1").header().err().code(); }},
      {"GetEntityVersionLockStatus", [&] { return LockStatus("vol3").header().err().code(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BecomeLeader();
    ASSERT_EQ(c.call(), 0);
    std::atomic<bool> stopped{false};
    fake_->SetRangeHook([&](const coord::Op&, coord::RangeResult*) {
      if (!stopped.exchange(true)) Tessaron::GetInstance()->StopOnFault("test: the election lease ran out");
    });
    common::testutil::LogCapture capture;
    EXPECT_EQ(c.call(), 13212);
    fake_->SetRangeHook(nullptr);
    EXPECT_TRUE(stopped.load());
    EXPECT_EQ(capture.Count(std::string(c.name) + " read as leader, but this tessaron no longer leads"), 1);
  }
}

// Operators follow a request by its intake line: the latency since the request arrived and the start
// tick (or, for the space listing, the queue latency and the cost).
TEST_F(RegionBatchRpcTest, IntakeLinesCarryLatencyAndStartTick) {
  BecomeLeader();
  AllRegistered();
  const std::string from = R"(\] from KVClient ?127\.0\.0\.7:\d+)";
  const std::string times = R"(, latency:\d+ us, start_tick:?\d+)";
  struct Case {
    const char* name;
    std::function<void()> call;
    std::string start;  // the one line that begins so
    std::string pattern;
  };
  slotmasterpb::GetRegionRequest get;
  get.set_region_id("1_vol1_0");
  slotmasterpb::GetImageRequest image;
  image.set_entity_id("vol1");
  slotmasterpb::StartEntityRollbackRequest rollback;
  rollback.set_entity_id("vol1");
  rollback.add_region_indexs(0);
  slotmasterpb::GetEntityRollbackStatusRequest status;
  status.set_entity_id("vol1");
  status.add_region_indexs(0);
  slotmasterpb::CopyEntityVersionRequest copy;
  copy.set_source_entity_id("vol1");
  copy.set_target_entity_id("vol2");
  copy.add_region_indexs(0);
  const std::vector<Case> cases = {
      {"CreateRegionBatch", [&] { EXPECT_EQ(Create("", 0, 2).code(), 13203); }, "Received CreateRegionBatch",
       R"(Received CreateRegionBatch request\[log_id=\d+)" + from +
           R"(, pool_id:1, input space id:1, entity_id:, region size:0, this CreateRegionBatch, will create 2 )"
           R"(region\(s\), \(attached=\))" + times},
      {"DeleteRegionBatch", [&] { EXPECT_EQ(Delete("vol1").code(), 0); }, "Received DeleteRegionBatch",
       R"(Received DeleteRegionBatch request\[log_id=\d+)" + from +
           R"(pool_id:1, entity_id:vol1, region_key_prefix:/tarn/qz/regions/vol1 \(attached=\))" + times},
      {"ListSpacesInfo", [&] { EXPECT_EQ(ListSpaces().header().err().code(), 0); }, "remote<",
       R"(remote<127\.0\.0\.7:\d+>: latency=\d+us cost=\d+us\.)"},
      {"GetRegion", [&] { Call(&Stub::GetRegion, get); }, "Received GetRegion",
       R"(Received GetRegion request\[log_id=\d+)" + from + R"(,pool id:1, region_key:\S+ \(attached=\))" + times},
      {"GetImage", [&] { Call(&Stub::GetImage, image); }, "Received GetImage",
       R"(Received GetImage request\[log_id=\d+)" + from + R"(, entity_id:vol1, entity_key:\S+ \(attached=\))" +
           times},
      {"StartEntityRollback", [&] { Call(&Stub::StartEntityRollback, rollback); }, "Received start rollback",
       R"(Received start rollback request\[log_id=\d+)" + from +
           R"( pool_id:1, entity_id:vol1, will rollback 1 region\(s\), \(attached=\))" + times},
      {"GetEntityRollbackStatus", [&] { Call(&Stub::GetEntityRollbackStatus, status); },
       "Received GetEntityRollbackStatus",
       R"(Received GetEntityRollbackStatus request\[log_id=\d+)" + from +
           R"( pool_id:1, entity_id:vol1, region count:1, \(attached=\))" + times},
      {"CopyEntityVersion", [&] { Call(&Stub::CopyEntityVersion, copy); }, "Received Copy Region",
       R"(Received Copy Region request\[log_id=\d+)" + from +
           R"( source_pool_id:0\(1\), target_pool_id:0\(1\), source_entity_id:vol1, target_entity_id:vol2, will )"
           R"(copy 1 region\(s\), \(attached=\))" + times},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    common::testutil::LogCapture logs;
    c.call();
    int found = 0;
    for (const std::string& record : logs.Messages()) {
      // A rate-limited line begins with its limiter's "[max/interval:count] " marker.
      const std::string message = std::regex_replace(record, std::regex(R"(^\[\d+/\d+:\d+\] )"), "");
      if (message.rfind(c.start, 0) != 0) continue;
      ++found;
      EXPECT_TRUE(std::regex_match(message, std::regex(c.pattern))) << message;
    }
    EXPECT_EQ(found, 1);
  }
}

// A client calling at full speed cannot flood the log: per handler thread, each request line passes at
// most kRequestLogLines times per window of kRequestLogWindowS seconds, and the lines that pass carry
// the limiter's marker.
TEST_F(RegionBatchRpcTest, RequestLinesAreRateLimitedPerCallSite) {
  BecomeLeader();
  AllRegistered();
  slotmasterpb::RegionStatus region;
  region.set_region_id("1_vol4_0");
  region.set_region_sn(12);
  region.set_slot_sn(2);
  region.set_region_version(1);
  fake_->Set(std::string(keys::kRegions) + "1_1_vol4_0", region.SerializeAsString());
  slotmasterpb::GetRegionRequest get;
  get.set_region_id("1_vol4_0");
  slotmasterpb::GetImageRequest image;
  image.set_entity_id("vol1");
  slotmasterpb::GetEntityRollbackStatusRequest status;
  status.set_entity_id("vol1");
  status.add_region_indexs(0);
  // Each case's line must not have been written just before by another case: the budget is the call
  // site's, whatever the text.
  const std::vector<testutil::Flood> cases = {
      // Not only the request lines: what a call's work logs at info, here the read of a key never written
      // and the answer of a region read.
      {"GetKeyValueFromCoordinator key:/tarn/qz/client_keys/absent not exist.",
       testutil::Repeated([&] { GetKey("absent"); })},
      {",get region_id:1_vol4_0,input region_id:1_vol4_0", testutil::Repeated([&] { Call(&Stub::GetRegion, get); })},
      {"Received GetImage request[", testutil::Repeated([&] { Call(&Stub::GetImage, image); })},
      {"Received DeleteRegionBatch request[", testutil::Repeated([&] { EXPECT_EQ(Delete("vol1").code(), 0); })},
      {"Received GetEntityRollbackStatus request[",
       testutil::Repeated([&] { Call(&Stub::GetEntityRollbackStatus, status); })},
      {"forbid to DeleteRegionBatch.",
       [&] {
         ASSERT_TRUE(Tessaron::GetInstance()->SetControlSwitch("off").Ok());
         testutil::Repeated([&] { Delete("vol1"); })();
       }},
  };
  for (const testutil::Flood& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(testutil::RateLimitedFlood(c.line, c.calls), "");
  }
}

TEST_F(RegionBatchRpcTest, SpaceListAndCapacities) {
  BecomeLeader();
  AllRegistered();
  EXPECT_EQ(ListSpaces().infos_size(), 0);
  StoreSpaces({1, 2});
  BecomeLeader();
  const slotmasterpb::ListSpacesInfoResponse spaces = ListSpaces();
  ASSERT_EQ(spaces.infos_size(), 2);
  EXPECT_EQ((std::set<std::string>{spaces.infos(0).space_name(), spaces.infos(1).space_name()}),
            (std::set<std::string>{"space1", "space2"}));
  EXPECT_TRUE(service_->IsSpaceIdValid(2));
  EXPECT_FALSE(service_->IsSpaceIdValid(0));

  // Spaces without pools answer at once, on the handler's thread: one entry each, in request order.
  const slotmasterpb::GetSpacesCapacityInfoResponse both = Capacities({2, 1});
  EXPECT_EQ(both.header().err().code(), 0);
  ASSERT_EQ(both.infos_size(), 2);
  EXPECT_EQ(both.infos(0).space_id(), 2);
  EXPECT_EQ(both.infos(1).space_id(), 1);
  EXPECT_EQ(both.infos(1).total_capacity(), 0);
  // A repeated id is one query and one entry per mention.
  const slotmasterpb::GetSpacesCapacityInfoResponse repeated = Capacities({1, 2, 1});
  ASSERT_EQ(repeated.infos_size(), 3);
  EXPECT_EQ(repeated.infos(2).space_id(), 1);
  const slotmasterpb::GetSpacesCapacityInfoResponse unknown = Capacities({1, 99});
  EXPECT_EQ(unknown.header().err().code(), -13242);
  EXPECT_EQ(unknown.infos_size(), 0);
}

TEST_F(RegionBatchRpcTest, APeerThatSendsGarbage) {
  BecomeLeader();
  AllRegistered();
  ASSERT_NO_FATAL_FAILURE(SendGarbage());
  // Entity ids and keys that would reach other keys of the master are refused; the service still serves.
  EXPECT_EQ(Create("../regions/1_1_x").code(), 13203);
  EXPECT_EQ(PutKey(std::string(64 * 1024, 'k'), "x").code(), 13203);
  EXPECT_EQ(PutKey("a", "x").code(), 0);
}

TEST_F(RegionBatchRpcTest, QueryAndVersionHandlersGuardInTheirOrder) {
  Tessaron::GetInstance()->SetLeaderValue("127.0.0.9:9001");
  struct Handler {
    const char* name;
    std::function<slotmasterpb::ResponseHeader()> call;
    bool registration_guard;
    bool control_guard;
  };
  slotmasterpb::GetRegionRequest get;
  get.set_region_id("1_vol1_0");
  slotmasterpb::QueryRegionSnVersionRequest by_sn;
  by_sn.set_region_sn(1);
  slotmasterpb::GetImageRequest image;
  image.set_entity_id("vol1");
  slotmasterpb::UpdateEntityVersionRequest update;
  update.set_entity_id("vol1");
  update.add_region_indexs(0);
  slotmasterpb::UpdateRegionVersionForGcRequest gc;
  gc.set_region_sn(1);
  slotmasterpb::UpdateEntityVersionForSnapshotRequest snapshot;
  snapshot.set_entity_id("vol1");
  snapshot.add_region_indexs(0);
  slotmasterpb::DeleteEntityVersionRequest forget;
  forget.set_entity_id("vol1");
  slotmasterpb::SetRegionVersionRequest set;
  set.set_region_id("1_vol1_0");
  const std::vector<Handler> handlers = {
      {"RegionList", [&] { return Call(&Stub::RegionList, slotmasterpb::ListRegionRequest()).header(); }, true,
       false},
      {"GetRegion", [&] { return Call(&Stub::GetRegion, get).header(); }, true, false},
      {"QueryRegionSnVersion", [&] { return Call(&Stub::QueryRegionSnVersion, by_sn).header(); }, true, false},
      {"GetImage", [&] { return Call(&Stub::GetImage, image).header(); }, false, false},
      {"SetRegionVersion", [&] { return Call(&Stub::SetRegionVersion, set).header(); }, true, false},
      {"UpdateEntityVersion", [&] { return Call(&Stub::UpdateEntityVersion, update).header(); }, true, false},
      {"UpdateRegionVersionForGc", [&] { return Call(&Stub::UpdateRegionVersionForGc, gc).header(); }, true, false},
      {"UpdateEntityVersionForSnapshot", [&] { return Call(&Stub::UpdateEntityVersionForSnapshot, snapshot).header(); },
       true, true},
      {"DeleteEntityVersion", [&] { return Call(&Stub::DeleteEntityVersion, forget).header(); }, true, true},
  };
  for (const Handler& h : handlers) {
    const slotmasterpb::ResponseHeader header = h.call();
    EXPECT_EQ(header.err().code(), 13212) << h.name;
    EXPECT_EQ(header.new_leader().port(), 9001) << h.name;
  }
  BecomeLeader();
  for (const Handler& h : handlers) {
    const slotmasterpb::Error err = h.call().err();
    if (h.registration_guard) {
      EXPECT_EQ(err.code(), 13205) << h.name;
    } else {
      EXPECT_EQ(err.code(), 13232) << h.name;  // past the guards: an entity without regions
    }
  }
  AllRegistered();
  ASSERT_TRUE(Tessaron::GetInstance()->SetControlSwitch("off").Ok());
  const int64_t revision = fake_->revision();
  for (const Handler& h : handlers) {
    const slotmasterpb::Error err = h.call().err();
    if (h.control_guard) {
      EXPECT_EQ(err.code(), 13235) << h.name;
    } else {
      EXPECT_NE(err.code(), 13235) << h.name;
    }
  }
  EXPECT_EQ(fake_->revision(), revision);
}

void CountRun(int* runs) { ++*runs; }

// GetRegion and QueryRegionVersion start their coordinator read and return; the answer, and `done`,
// come when the read completes, on the thread that completes it. Their thread is often an RPC event
// loop that also reads the slot servers' keep-alive streams and other clients: a handler that waited
// there for the round trip would hold all of them. (One that waits gives up at once under the passed
// deadline below and answers 13207 before the read is released.)
TEST_F(RegionBatchRpcTest, RegionReadsAnswerWhenTheirReadCompletes) {
  BecomeLeader();
  AllRegistered();
  slotmasterpb::RegionStatus record;
  record.set_region_id("1_vol1_0");
  record.set_region_sn(7);
  record.set_region_version(5);
  fake_->Set(keys::kRegions + std::string("1_1_vol1_0"), record.SerializeAsString());
  slotmasterpb::GetRegionRequest get;
  get.set_region_id("9_vol1_0");  // a client's first part may be anything; the answer names the client's id
  slotmasterpb::GetRegionResponse got;
  slotmasterpb::QueryRegionVersionRequest query;
  query.set_region_id("1_vol1_0");
  slotmasterpb::QueryRegionVersionResponse queried;
  struct Handler {
    const char* name;
    std::function<void(rpc::Controller*, google::protobuf::Closure*)> call;
    std::function<slotmasterpb::ResponseHeader()> header;
    std::function<void()> check_record;
  };
  const std::vector<Handler> handlers = {
      {"GetRegion",
       [&](rpc::Controller* cntl, google::protobuf::Closure* done) {
         got.Clear();
         service_->GetRegion(cntl, &get, &got, done);
       },
       [&] { return got.header(); },
       [&] {
         EXPECT_EQ(got.region_status().region_sn(), 7);
         EXPECT_EQ(got.region_status().region_version(), 5);
         EXPECT_EQ(got.region_status().region_id(), "9_vol1_0");
       }},
      {"QueryRegionVersion",
       [&](rpc::Controller* cntl, google::protobuf::Closure* done) {
         queried.Clear();
         service_->QueryRegionVersion(cntl, &query, &queried, done);
       },
       [&] { return queried.header(); }, [&] { EXPECT_EQ(queried.region_version(), 5); }},
  };
  auto clock = std::make_shared<common::FakeClock>();
  for (const Handler& h : handlers) {
    fake_->HoldNext(testutil::FakeCoordinator::OpKind::kGet, 1);
    int runs = 0;
    rpc::Controller cntl;
    {
      coord::future::CallDeadline passed(clock, clock->NowNs());
      h.call(&cntl, rpc::NewCallback(&CountRun, &runs));
    }
    EXPECT_EQ(runs, 0) << h.name << " answered before its read completed: " << h.header().err().code() << " "
                       << h.header().err().msg();
    ASSERT_EQ(fake_->HeldRequests(), 1) << h.name;
    fake_->ReleaseHeld();
    EXPECT_EQ(runs, 1) << h.name;
    EXPECT_EQ(h.header().err().code(), -1) << h.name;
    EXPECT_EQ(h.header().err().msg(), "held request released") << h.name;

    // A read answered at once completes the call on this thread, with the record.
    rpc::Controller again;
    h.call(&again, rpc::NewCallback(&CountRun, &runs));
    EXPECT_EQ(runs, 2) << h.name;
    EXPECT_EQ(h.header().err().code(), 0) << h.name << " " << h.header().err().msg();
    h.check_record();
  }
}

TEST_F(RegionBatchRpcTest, HostileQueriesAndVersionRequestsAreRefusedBeforeAnyKey) {
  BecomeLeader();
  AllRegistered();
  ASSERT_NO_FATAL_FAILURE(SendGarbage());
  const int64_t revision = fake_->revision();
  for (const std::string& id : {std::string("1_../x_0"), std::string("1_a\nb_0"), std::string(64 * 1024, '_'),
                                std::string("1_") + std::string(200, 'v') + "_0"}) {
    slotmasterpb::GetRegionRequest get;
    get.set_region_id(id);
    EXPECT_EQ(Call(&Stub::GetRegion, get).header().err().msg(), "region_id is invalid parameter.");
    slotmasterpb::SetRegionVersionRequest set;
    set.set_region_id(id);
    EXPECT_EQ(Call(&Stub::SetRegionVersion, set).header().err().code(), 13203);
  }
  slotmasterpb::UpdateEntityVersionRequest update;
  update.set_entity_id("vol1");
  for (int i = 0; i <= RegionServiceImpl::kMaxBatchRegions; ++i) update.add_region_indexs(i);
  EXPECT_EQ(Call(&Stub::UpdateEntityVersion, update).header().err().msg(),
            "region_index is invalid parameter: at most 65536 regions.");
  slotmasterpb::UpdateEntityVersionForSnapshotRequest snapshot;
  snapshot.set_entity_id("vol1");
  *snapshot.mutable_region_indexs() = update.region_indexs();
  EXPECT_EQ(Call(&Stub::UpdateEntityVersionForSnapshot, snapshot).header().err().code(), 13203);
  slotmasterpb::UpdateRegionVersionForGcRequest gc;
  gc.set_region_sn(std::numeric_limits<int64_t>::max());
  gc.set_version_inc(std::numeric_limits<int32_t>::min());
  EXPECT_EQ(Call(&Stub::UpdateRegionVersionForGc, gc).header().err().msg(), "input version is invalid.");
  EXPECT_EQ(fake_->revision(), revision);
  EXPECT_EQ(service_->GetUpdateVersionState(), 0);
}

TEST_F(RegionBatchRpcTest, ListedReadsThatFailAnswerTheCoordinatorsCodeAndWriteNothing) {
  using OpKind = testutil::FakeCoordinator::OpKind;
  BecomeLeader();
  AllRegistered();
  for (int index = 0; index < 300; ++index) {
    const std::string region_id = "1_vol1_" + std::to_string(index);
    slotmasterpb::RegionStatus record;
    RegionServiceImpl::ToRegionStatus(region_id, 100 + index, 4096, 0, slotmasterpb::RegionStatus::READY, &record, 1,
                                      4);
    fake_->Set(keys::kRegions + std::string("1_") + region_id, record.SerializeAsString());
  }
  auto update = [this](int count) {
    slotmasterpb::UpdateEntityVersionRequest request;
    request.set_entity_id("vol1");
    for (int index = 0; index < count; ++index) request.add_region_indexs(index);
    return Call(&Stub::UpdateEntityVersion, request).header().err();
  };
  const coord::Error down(-14, "coordinator unavailable");
  // One region is one get, two a transaction of gets, 200 a range read of the entity's records.
  struct Case {
    int count;
    OpKind kind;
    bool broken;
    int32_t code;
  };
  for (const Case& c : {Case{1, OpKind::kGet, false, -14}, Case{2, OpKind::kTxn, false, -14},
                        Case{200, OpKind::kGet, false, -14}, Case{2, OpKind::kTxn, true, 13207},
                        Case{200, OpKind::kGet, true, 13207}}) {
    const int64_t revision = fake_->revision();
    if (c.broken) {
      fake_->BreakNext(c.kind, 1);
    } else {
      fake_->FailNext(c.kind, 1, down);
    }
    const slotmasterpb::Error err = update(c.count);
    EXPECT_EQ(err.code(), c.code) << c.count;
    if (!c.broken) {
      EXPECT_EQ(err.msg(), "coordinator unavailable") << c.count;
    }
    EXPECT_EQ(fake_->revision(), revision) << c.count;
    fake_->ClearQueuedFaults();
  }
  // A range page that says there is more but holds nothing: every listed region is read in transactions.
  fake_->SetRangeHook([](const coord::Op& request, coord::RangeResult* answer) {
    if (request.Limit() == 0) return;
    answer->kvs.clear();
    answer->more = true;
  });
  EXPECT_EQ(update(200).code(), 0);
  fake_->SetRangeHook(nullptr);
  slotmasterpb::RegionStatus raised;
  ASSERT_TRUE(raised.ParseFromString(*fake_->Value(keys::kRegions + std::string("1_1_vol1_199"))));
  EXPECT_EQ(raised.region_version(), 5);
}

}  // namespace
}  // namespace qz
}  // namespace kv
}  // namespace tarn
}  // namespace quarn
