// Region and entity versions against a leading master over a real etcd: entity version updates and
// their exclusion of slot migration, GC version updates under the entity lock, snapshots and their
// version lists, the leases of the entity lock (none left behind by a call that does not keep the
// lock), and the compared writes that keep racing writers from losing a version or a list entry (the
// races are placed with sync points).
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "common/coordinator/builder.h"
#include "common/coordinator/etcd/etcd_lease.h"
#include "common/log/log_capture_testutil.h"
#include "common/log/log_limit.h"
#include "common/sync_point.h"
#include "kv/tessaron/coordinator_keys.h"
#include "kv/tessaron/integration/region_fixture_testutil.h"
#include "kv/tessaron/tessaron.h"
#include "rpc/controller.h"

namespace quarn {
namespace tarn {
namespace kv {
namespace qz {
namespace {

namespace coord = common::coordinator;
using common::SyncPoint;

// Sends version requests to a leading master's region service and checks answers, region records,
// version lists and locks in etcd. Entity updates exclude each other by a flag in the service and
// slot moves by the migration claim; GC updates and snapshots exclude each other by the entity's
// lock key. Writers that can still meet compare what they read and start over when it changed.
// Lead() comes before the requests, and a snapshot that succeeds keeps its lock until Release.
// Races are staged by running the rival call from a sync point callback inside the first one.
class RegionVersionsEtcdTest : public testutil::RegionServiceOverEtcdTest {
 protected:
  // The sync points are shared by the tests of the process, and the callbacks hold references to
  // locals of a test body that has ended by now. They have to go before the base takes the service
  // down, or a later hit would call into a dead frame.
  void TearDown() override {
    SyncPoint::Get()->DisableProcessing();
    SyncPoint::Get()->ClearAll();
    RegionServiceOverEtcdTest::TearDown();
  }

  // The answer's entity_version is the highest version found before the raise, one less than what
  // is stored afterwards.
  slotmasterpb::UpdateEntityVersionResponse Update(const std::string& entity, const std::vector<int32_t>& indexes) {
    slotmasterpb::UpdateEntityVersionRequest request;
    request.set_entity_id(entity);
    for (int32_t index : indexes) request.add_region_indexs(index);
    return Call(&RegionServiceImpl::UpdateEntityVersion, request);
  }

  // Names the region by serial number: the service finds the region id under the number's own key
  // and the record through that id.
  slotmasterpb::UpdateRegionVersionForGcResponse Gc(int64_t sn, int32_t inc) {
    slotmasterpb::UpdateRegionVersionForGcRequest request;
    request.set_region_sn(sn);
    request.set_version_inc(inc);
    return Call(&RegionServiceImpl::UpdateRegionVersionForGc, request);
  }

  slotmasterpb::SetRegionVersionResponse SetVersion(const std::string& region_id, int64_t version) {
    slotmasterpb::SetRegionVersionRequest request;
    request.set_region_id(region_id);
    request.set_region_version(version);
    return Call(&RegionServiceImpl::SetRegionVersion, request);
  }

  // `last` is the newest version the client has confirmed; list entries above it are dropped.
  // After a success the entity stays locked, so a second call for it needs Release first.
  slotmasterpb::UpdateEntityVersionForSnapshotResponse Snapshot(const std::string& entity,
                                                                const std::vector<int32_t>& indexes,
                                                                int64_t last) {
    slotmasterpb::UpdateEntityVersionForSnapshotRequest request;
    request.set_entity_id(entity);
    for (int32_t index : indexes) request.add_region_indexs(index);
    request.set_last_entity_version(last);
    return Call(&RegionServiceImpl::UpdateEntityVersionForSnapshot, request);
  }

  slotmasterpb::DeleteEntityVersionResponse DeleteVersion(const std::string& entity, int64_t version) {
    slotmasterpb::DeleteEntityVersionRequest request;
    request.set_entity_id(entity);
    request.set_entity_version(version);
    return Call(&RegionServiceImpl::DeleteEntityVersion, request);
  }

  // An absent list and an empty one both come back empty; a test that must tell them apart counts
  // the keys with KeysUnder.
  std::vector<int64_t> List(const std::string& entity) {
    std::vector<int64_t> versions;
    EXPECT_TRUE(service_->GetSnapshotVersionsListFromCoordinator(entity, versions).Ok());
    return versions;
  }

  // Passing -1 in place of a read revision stores the list without a comparison, so it can replace
  // a list that is already there.
  void StoreList(const std::string& entity, const std::vector<int64_t>& versions) {
    bool conflict = false;
    ASSERT_TRUE(service_->PutSnapshotVersionsListToCoordinator(entity, versions, -1, &conflict).Ok());
  }

  // The record must exist, as the result of Record is dereferenced at once.
  int64_t Version(const std::string& entity, int index) { return Record(entity, index)->region_version(); }

  // The value tells what kind of call holds the lock, "snapshot" or "gc"; an empty string means
  // that it is free.
  std::string Lock(const std::string& entity) { return Etcdctl(keys::kEntityLock + entity); }

  void Release(const std::string& entity) {
    slotmasterpb::ReleaseUpdateEntityVersionLockRequest request;
    request.set_entity_id(entity);
    EXPECT_EQ(Call(&RegionServiceImpl::ReleaseUpdateEntityVersionLock, request).header().err().code(), 0);
  }
};

TEST_F(RegionVersionsEtcdTest, AnEntityUpdateRaisesEveryRegionAboveTheHighest) {
  ASSERT_NO_FATAL_FAILURE(Lead());
  PutRecord("vol9", 0, 10, 4, 55);
  PutRecord("vol9", 1, 11, 7);
  PutRecord("vol9", 2, 12, 5);

  // A repeated index is read once and written once.
  const slotmasterpb::UpdateEntityVersionResponse raised = Update("vol9", {0, 1, 2, 1});
  EXPECT_EQ(raised.header().err().code(), 0);
  // The versions were 4, 7 and 5. The answer is the highest, 7, and all three regions get 8, so
  // the one at 4 jumps by four.
  EXPECT_EQ(raised.entity_version(), 7);
  for (int index : {0, 1, 2}) EXPECT_EQ(Version("vol9", index), 8) << index;
  // An update changes the version and carries the rest of the record over, unlike a snapshot,
  // which zeroes the object size.
  EXPECT_EQ(Record("vol9", 0)->object_size(), 55);
  EXPECT_EQ(Record("vol9", 0)->state(), slotmasterpb::RegionStatus::READY);

  // A missing region: nothing written, and the flag is down again at once.
  const slotmasterpb::UpdateEntityVersionResponse missing = Update("vol9", {0, 1, 3});
  EXPECT_EQ(missing.header().err().code(), 13201);
  EXPECT_EQ(missing.header().err().msg(), "region key:/tarn/qz/regions/1_1_vol9_3,does not exist.");
  EXPECT_EQ(Version("vol9", 0), 8);
  EXPECT_EQ(service_->GetUpdateVersionState(), 0);
  // The same refusal again, and not 13228, confirms that the failed call did not leave its flag
  // up.
  EXPECT_EQ(Update("vol9", {0, 1, 3}).header().err().code(), 13201);
  EXPECT_EQ(Update("vol9", {}).header().err().code(), 13203);
  EXPECT_EQ(Update("vol_9", {0}).header().err().code(), 13203);

  // While a slot move is claimed or its task state is set: refused.
  ASSERT_TRUE(migration_->ClaimRun());
  EXPECT_EQ(Update("vol9", {0}).header().err().code(), 13230);
  EXPECT_EQ(Update("vol9", {0}).header().err().msg(), "tessaron is doing migrate slot.");
  migration_->EndRun();
  // The task state refuses updates by itself, with no claim held.
  migration_->SetTaskState(MigrateSlotsService::kMigrateIn);
  EXPECT_EQ(Update("vol9", {0}).header().err().code(), 13230);
  migration_->SetTaskState(MigrateSlotsService::kTaskNotStart);
  // Still 8 from the first update: none of the refused calls wrote.
  EXPECT_EQ(Version("vol9", 0), 8);
}

TEST_F(RegionVersionsEtcdTest, ASecondUpdateWhileOneRunsIsRefused) {
  if (!SyncPoint::Compiled()) GTEST_SKIP() << "built without sync points";
  ASSERT_NO_FATAL_FAILURE(Lead());
  PutRecord("vol9", 0, 10, 4);
  slotmasterpb::UpdateEntityVersionResponse second;
  // Runs while the first update is admitted and has not finished. The inner update is refused
  // before it gets to this point; were it admitted, the callback would enter itself again.
  SyncPoint::Get()->SetCallback("RegionServiceImpl::UpdateEntityVersion:Admitted", [&](void*) {
    EXPECT_EQ(service_->GetUpdateVersionState(), 1);
    EXPECT_FALSE(migration_->ClaimRun());  // no run starts under a running update
    second = Update("vol9", {0});
  });
  SyncPoint::Get()->EnableProcessing();
  EXPECT_EQ(Update("vol9", {0}).header().err().code(), 0);
  EXPECT_EQ(second.header().err().code(), 13228);
  EXPECT_EQ(second.header().err().msg(), "tessaron is doing UpdateEntityVersion task.");
  EXPECT_EQ(service_->GetUpdateVersionState(), 0);
  // Raised once, from 4 to 5, by the outer update alone.
  EXPECT_EQ(Version("vol9", 0), 5);
}

TEST_F(RegionVersionsEtcdTest, AnUpdateTakingOverAnOldFlagNeverClearsItUnderTheOther) {
  if (!SyncPoint::Compiled()) GTEST_SKIP() << "built without sync points";
  ASSERT_NO_FATAL_FAILURE(Lead());
  PutRecord("vol9", 0, 10, 4);
  PutRecord("vol8", 0, 11, 4);
  // The service's clock is replaced by this counter, in nanoseconds, so that the flag can age
  // without waiting.
  std::atomic<int64_t> now{1'000'000'000'000};
  service_->set_update_version_clock_for_testing([&] { return now.load(); });
  int passes = 0;
  slotmasterpb::UpdateEntityVersionResponse late, later;
  SyncPoint::Get()->SetCallback("RegionServiceImpl::UpdateEntityVersion:Admitted", [&](void*) {
    // The update started from here is admitted as well and passes this point again; only the first
    // pass may start others.
    if (++passes != 1) return;
    now += 11'000'000'000;  // the first update has run for 11 s: a new one takes the flag over
    late = Update("vol8", {0});
    EXPECT_EQ(service_->GetUpdateVersionState(), 1);  // the first still runs
    now += 9'000'000'000;  // 9 s after the takeover
    // This is 20 s after the first admission but 9 s after the takeover, and it is refused: a
    // takeover starts the flag's age anew. The update that took over has ended by now, yet the
    // flag stays up for the first one.
    later = Update("vol8", {0});
  });
  SyncPoint::Get()->EnableProcessing();
  EXPECT_EQ(Update("vol9", {0}).header().err().code(), 0);
  EXPECT_EQ(late.header().err().code(), 0);
  EXPECT_EQ(later.header().err().code(), 13228);
  EXPECT_EQ(service_->GetUpdateVersionState(), 0);
  // Raised once, by the update that took the flag over; the refused one left it alone.
  EXPECT_EQ(Version("vol8", 0), 5);
}

TEST_F(RegionVersionsEtcdTest, AnUpdateAndARunClaimStartedTogetherNeverBothProceed) {
  if (!SyncPoint::Compiled()) GTEST_SKIP() << "built without sync points";
  ASSERT_NO_FATAL_FAILURE(Lead());
  PutRecord("vol9", 0, 10, 4);
  SyncPoint* sp = SyncPoint::Get();
  // The claim starts once the update heads for its admission; the update, admitted, holds on until
  // the claim is decided. Whichever takes the admission first, the other is refused.
  sp->LoadDependency({{"MigrateSlotsService::AdmitUnlessMigrating:Start", "MigrateSlotsService::ClaimRun:Start"},
                      {"MigrateSlotsService::ClaimRun:Start", "MigrateSlotsService::AdmitUnlessMigrating:Locked"},
                      {"MigrateSlotsService::ClaimRun:Done", "RegionServiceImpl::UpdateEntityVersion:Admitted"}});
  sp->EnableProcessing();
  std::atomic<bool> claimed{false};
  slotmasterpb::UpdateEntityVersionResponse update;
  std::thread claimer([&] { claimed = migration_->ClaimRun(); });
  std::thread updater([&] { update = Update("vol9", {0}); });
  updater.join();
  claimer.join();
  // The dependencies were meant for two threads; the calls below run on one and go without them.
  sp->DisableProcessing();
  sp->ClearAll();
  const bool updated = update.header().err().code() == 0;
  // Exactly one of the two must win, so the values have to differ; equal ones would mean that both
  // went ahead or that both were refused.
  EXPECT_NE(claimed.load(), updated) << update.header().err().msg();
  if (!updated) {
    EXPECT_EQ(update.header().err().code(), 13230);
  }
  EXPECT_EQ(Version("vol9", 0), updated ? 5 : 4);
  // A claim won by the thread is still held and would make the next ClaimRun fail.
  if (claimed) migration_->EndRun();

  // The other order: the claimed run refuses the update.
  ASSERT_TRUE(migration_->ClaimRun());
  EXPECT_EQ(Update("vol9", {0}).header().err().code(), 13230);
  migration_->EndRun();
  // The refused update has left nothing behind that would keep a run from starting.
  EXPECT_TRUE(migration_->ClaimRun());
  migration_->EndRun();
}

TEST_F(RegionVersionsEtcdTest, GcRaisesByItsIncrementUnderTheEntityLock) {
  ASSERT_NO_FATAL_FAILURE(Lead());
  struct Case {
    int32_t inc;
    int code;
    int64_t version;  // stored afterwards, from 9
  };
  // The new version is the old one plus one plus the increment: from 9, 0 gives 10, 3 gives 13 and
  // -1 leaves 9. Anything below -1 would lower the version and is refused.
  for (const Case& c : std::vector<Case>{{0, 0, 10}, {3, 0, 13}, {-1, 0, 9}, {-2, 13203, 9}}) {
    // Written anew in each round, so that every case starts from 9.
    PutRecord("vol9", 0, 10, 9, 66);
    const slotmasterpb::UpdateRegionVersionForGcResponse answer = Gc(10, c.inc);
    EXPECT_EQ(answer.header().err().code(), c.code) << c.inc;
    if (c.code == 0) {
      // A GC answer carries the version now stored, where an entity update answers with the one
      // before the raise.
      EXPECT_EQ(answer.region_version(), c.version) << c.inc;
    } else {
      EXPECT_EQ(answer.header().err().msg(), "input version is invalid.");
    }
    EXPECT_EQ(Version("vol9", 0), c.version) << c.inc;
    // The lock is gone after a refused increment just as after a successful one.
    EXPECT_EQ(Lock("vol9"), "") << c.inc;
  }
  EXPECT_EQ(Record("vol9", 0)->object_size(), 66);

  Put(keys::kEntityStatus + std::string("vol9"), "rollbacking");
  const slotmasterpb::UpdateRegionVersionForGcResponse rolling = Gc(10, 0);
  EXPECT_EQ(rolling.header().err().code(), 13228);
  EXPECT_EQ(rolling.header().err().msg(), "tessaron is handling rollback task.");
  EXPECT_EQ(Lock("vol9"), "");
  Put(keys::kEntityStatus + std::string("vol9"), "normal");

  Put(keys::kEntityLock + std::string("vol9"), "snapshot");
  const slotmasterpb::UpdateRegionVersionForGcResponse locked = Gc(10, 0);
  EXPECT_EQ(locked.header().err().code(), 13228);
  EXPECT_EQ(locked.header().err().msg(), "tessaron is doing UpdateEntityVersionForSnapshot task.");
  // The refused GC must not remove a lock that it did not take.
  EXPECT_EQ(Lock("vol9"), "snapshot");
  // Planted by hand and without a lease, the lock would stay for good and spoil the checks below.
  client_->kv()->Delete(ToBytes(keys::kEntityLock + std::string("vol9")), {}).Get();

  Put(keys::kRegionSn + std::string("11"), "1_vol9_0");  // an index that points at another sn's record
  Put(keys::kRegionSn + std::string("12"), "1_vol_9_0");
  // The index for 11 leads to a record that holds serial number 10, so the number is compared
  // after the read; without that, the GC would raise another region's version. The id under 12 has
  // four fields. Nothing is stored under 13, which gives the same message as a malformed id.
  EXPECT_EQ(Gc(11, 0).header().err().msg(), "region_sn is not equal get from etcd.");
  EXPECT_EQ(Gc(12, 0).header().err().msg(), "region_id is invalid parameter.");
  EXPECT_EQ(Gc(13, 0).header().err().msg(), "region_id is invalid parameter.");
  EXPECT_EQ(Gc(0, 0).header().err().msg(), "region_sn <= 0, invalid parameter.");
  EXPECT_EQ(Lock("vol9"), "");
  EXPECT_EQ(Version("vol9", 0), 9);
}

TEST_F(RegionVersionsEtcdTest, AVersionSetBetweenAGcReadAndWriteMakesTheGcRedo) {
  if (!SyncPoint::Compiled()) GTEST_SKIP() << "built without sync points";
  ASSERT_NO_FATAL_FAILURE(Lead());
  PutRecord("vol9", 0, 10, 9);
  int passes = 0;
  // The callback stands between the GC's read and its compared write. Setting a version goes
  // through although the GC holds the entity lock, so it is the comparison, not the lock, that
  // protects this write.
  SyncPoint::Get()->SetCallback("RegionServiceImpl::UpdateRegionVersionForGc:Read", [&](void*) {
    if (++passes == 1) {
      EXPECT_EQ(SetVersion("3_vol9_0", 20).header().err().code(), 0);
    }
  });
  SyncPoint::Get()->EnableProcessing();
  const slotmasterpb::UpdateRegionVersionForGcResponse redone = Gc(10, 0);
  EXPECT_EQ(redone.header().err().code(), 0);
  // The first pass read 9 and would have written 10 over the 20. The comparison fails, the second
  // pass reads 20 and stores 21.
  EXPECT_EQ(redone.region_version(), 21);
  EXPECT_EQ(Version("vol9", 0), 21);
  EXPECT_EQ(passes, 2);

  // A record that changes at every read: after the redos the GC gets 13228 and its lock is gone.
  SyncPoint::Get()->SetCallback("RegionServiceImpl::UpdateRegionVersionForGc:Read", [&](void*) {
    // After the first pass this stores the same 30 again, and the GC still sees a change: a
    // comparison of versions alone would let the second pass through and store 31.
    EXPECT_EQ(SetVersion("3_vol9_0", 30).header().err().code(), 0);
  });
  const slotmasterpb::UpdateRegionVersionForGcResponse gave_up = Gc(10, 0);
  EXPECT_EQ(gave_up.header().err().code(), 13228);
  EXPECT_EQ(gave_up.header().err().msg(), "region version changed concurrently, please retry.");
  EXPECT_EQ(Version("vol9", 0), 30);
  EXPECT_EQ(Lock("vol9"), "");

  // The lock of a GC whose lease ran out went to another holder meanwhile: the GC leaves it alone.
  SyncPoint::Get()->SetCallback("RegionServiceImpl::UpdateRegionVersionForGc:Read", [&](void*) {
    // Overwrites the lock under a lease of its own, as a new holder would. The region's record is
    // unchanged, so the GC's write still succeeds; its unlock must notice that the lock is no
    // longer its own.
    const int64_t other = client_->Grant(20).Get().id;
    client_->kv()
        ->Put(ToBytes(keys::kEntityLock + std::string("vol9")), ToBytes("snapshot"), {coord::OpOption::WithLease(other)})
        .Get();
  });
  EXPECT_EQ(Gc(10, 0).region_version(), 31);
  EXPECT_EQ(Lock("vol9"), "snapshot");
}

// A raw client's flood of snapshots and GC updates that never take the entity lock, or drop it, leaves
// etcd's live leases where they were (each lease granted for the lock is revoked again), answers what
// the lock's order of checks answers, and keeps the lease service's lines within their limit; so does
// a snapshot that keeps its lock until its client releases it.
TEST_F(RegionVersionsEtcdTest, CallsThatDoNotKeepTheEntityLockLeaveNoLease) {
  ASSERT_NO_FATAL_FAILURE(Lead());
  PutRecord("vol9", 0, 10, 4);
  PutRecord("locked", 0, 30, 4);
  // These locks are put without a lease, so they neither run out during the flood nor add to the
  // count of live leases.
  Put(keys::kEntityLock + std::string("locked"), "snapshot");
  // A lock on an entity without any region: a snapshot of it answers 13228 and not 13201, which
  // shows that the lock is tried before the regions are read.
  Put(keys::kEntityLock + std::string("lockedgone"), "gc");
  PutRecord("rolling", 0, 40, 4);
  Put(keys::kEntityStatus + std::string("rolling"), "rollbacking");
  Put(keys::kRegionSn + std::string("20"), "1_gone_0");  // a serial number whose record is gone
  struct Case {
    const char* what;
    std::function<slotmasterpb::Error(int call)> call;
    int32_t code;
    std::string msg;
  };
  // The text names the snapshot task whatever holds the lock; the one planted as "gc" gives it
  // too.
  const std::string held = "tessaron is doing UpdateEntityVersionForSnapshot task.";
  const std::vector<Case> cases = {
      {"snapshot of an entity that exists nowhere",
       [&](int i) { return Snapshot("nowhere" + std::to_string(i), {0}, 0).header().err(); }, 13201, ""},
      {"snapshot whose second region is missing", [&](int) { return Snapshot("vol9", {0, 5}, 0).header().err(); },
       13201, "region key:/tarn/qz/regions/1_1_vol9_5,does not exist."},
      {"snapshot while the lock is held", [&](int) { return Snapshot("locked", {0}, 0).header().err(); }, 13228,
       held},
      {"snapshot without regions while a lock is held",
       [&](int) { return Snapshot("lockedgone", {0}, 0).header().err(); }, 13228, held},
      {"snapshot kept, then released", [&](int) {
         const slotmasterpb::Error err = Snapshot("vol9", {0}, 0).header().err();
         // Without the release the second call would find the first one's lock and answer 13228.
         Release("vol9");
         return err;
       }, 0, ""},
      {"GC update of a serial number whose record is gone", [&](int) { return Gc(20, 0).header().err(); }, 13201,
       "region key:/tarn/qz/regions/1_1_gone_0,does not exist."},
      {"GC update of a serial number nothing names", [&](int) { return Gc(99, 0).header().err(); }, 13203,
       "region_id is invalid parameter."},
      {"GC update while the lock is held", [&](int) { return Gc(30, 0).header().err(); }, 13228, held},
      {"GC update while rolling back", [&](int) { return Gc(40, 0).header().err(); }, 13228,
       "tessaron is handling rollback task."},
      {"GC update", [&](int) { return Gc(10, 0).header().err(); }, 0, ""},
  };
  constexpr int kCalls = 40;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const size_t before = LiveLeases();
    common::testutil::LogCapture logs;
    const int64_t first_s = common::LogLimitRecorder::GetTimeS();
    for (int i = 0; i < kCalls; ++i) {
      const slotmasterpb::Error err = c.call(i);
      ASSERT_EQ(err.code(), c.code) << err.msg();
      // The "nowhere" case has an empty message because its text changes with the number of the
      // call; it is put together here.
      if (c.code == 13201 && c.msg.empty()) {
        EXPECT_EQ(err.msg(), "region key:/tarn/qz/regions/1_1_nowhere" + std::to_string(i) + "_0,does not exist.");
      } else if (!c.msg.empty()) {
        EXPECT_EQ(err.msg(), c.msg);
      }
    }
    // Leases of earlier tests may run out meanwhile; none of these calls' may stay.
    EXPECT_LE(LiveLeases(), before);
    // The seconds touched, counting both ends: a run from second 100 to second 102 touches three.
    // With a window of at least one second this is no fewer than the windows in which lines could
    // be logged.
    const uint64_t windows = static_cast<uint64_t>(common::LogLimitRecorder::GetTimeS() - first_s + 1);
    // A line written under a log limit carries its limit and window in this form; a grant line
    // without it was logged outside the limit.
    const std::string marker = "[" + std::to_string(coord::etcd::EtcdLease::kCallLogLines) + "/" +
                               std::to_string(coord::etcd::EtcdLease::kCallLogWindowS) + ":";
    uint64_t grants = 0;
    uint64_t unlimited = 0;
    for (const std::string& record : logs.FullRecords()) {
      if (record.find("Grant ttl:") == std::string::npos) continue;
      ++grants;
      unlimited += record.find(marker) == std::string::npos;
    }
    EXPECT_EQ(unlimited, 0u);
    EXPECT_LE(grants, windows * coord::etcd::EtcdLease::kCallLogLines);
  }
  EXPECT_EQ(Lock("vol9"), "");
  EXPECT_EQ(Lock("locked"), "snapshot");
  // 4 + 40 + 40 = 84. Only the released snapshots and the plain GC updates raise the version, by
  // one a call; the other cases on this entity must not have written.
  EXPECT_EQ(Version("vol9", 0), 4 + kCalls + kCalls);  // the kept snapshots and the GC updates
  // A snapshot of a missing entity takes the lock first, so its key has to be removed again.
  EXPECT_TRUE(KeysUnder(keys::kEntityLock + std::string("nowhere")).empty());
}

TEST_F(RegionVersionsEtcdTest, SetRegionVersionAndSetEntityRegionsVersionWriteTheGivenVersion) {
  ASSERT_NO_FATAL_FAILURE(Lead());
  PutRecord("vol9", 3, 10, 9, 12);
  // The first field of the id plays no part in finding the record: "5_vol9_3" reaches the one
  // stored as "1_vol9_3", which keeps its own id.
  EXPECT_EQ(SetVersion("5_vol9_3", 2).header().err().code(), 0);  // an explicit set may lower
  EXPECT_EQ(Version("vol9", 3), 2);
  EXPECT_EQ(Record("vol9", 3)->region_id(), "1_vol9_3");
  EXPECT_EQ(Record("vol9", 3)->object_size(), 12);
  EXPECT_EQ(SetVersion("5_vol9_4", 2).header().err().code(), 13201);
  // Two fields only, so this is a bad parameter and not a missing region.
  EXPECT_EQ(SetVersion("5_vol9", 2).header().err().code(), 13203);

  PutRecord("vol9", 4, 11, 9);
  slotmasterpb::GetEntityRollbackStatusRequest request;
  request.set_entity_id("vol9");
  request.add_region_indexs(3);
  request.add_region_indexs(4);
  slotmasterpb::Error err;
  rpc::Controller cntl;
  ASSERT_TRUE(service_->SetEntityRegionsVersion(&cntl, &request, &err, 6).Ok());
  EXPECT_EQ(Version("vol9", 3), 6);
  EXPECT_EQ(Version("vol9", 4), 6);
  // Region 5 does not exist. The two that do stay at 6, so all the listed regions are read before
  // the first is written.
  request.add_region_indexs(5);
  EXPECT_EQ(service_->SetEntityRegionsVersion(&cntl, &request, &err, 7).Code(), -13201);
  EXPECT_EQ(Version("vol9", 3), 6);
}

TEST_F(RegionVersionsEtcdTest, ASnapshotZeroesObjectSizesAndRecordsItsVersion) {
  ASSERT_NO_FATAL_FAILURE(Lead());
  PutRecord("vol9", 0, 10, 4, 100);
  PutRecord("vol9", 1, 11, 7, 200);
  PutRecord("vol9", 2, 12, 5);

  const slotmasterpb::UpdateEntityVersionForSnapshotResponse first = Snapshot("vol9", {0, 1, 2}, 0);
  EXPECT_EQ(first.header().err().code(), 0);
  // The snapshot's version is the highest before the raise. It is what the client gets and what
  // goes into the list, while the regions move on to 8.
  EXPECT_EQ(first.entity_version(), 7);
  for (int index : {0, 1, 2}) EXPECT_EQ(Version("vol9", index), 8);
  // A snapshot does not carry the object sizes over.
  for (int index : {0, 1, 2}) EXPECT_EQ(Record("vol9", index)->object_size(), 0) << index;
  EXPECT_EQ(List("vol9"), std::vector<int64_t>{7});
  EXPECT_EQ(Lock("vol9"), "snapshot");

  // The client that asks again is refused like any other, even when it names the right last
  // version: the lock is not tied to the entity's caller.
  const slotmasterpb::UpdateEntityVersionForSnapshotResponse again = Snapshot("vol9", {0}, 7);
  EXPECT_EQ(again.header().err().code(), 13228);
  EXPECT_EQ(again.header().err().msg(), "tessaron is doing UpdateEntityVersionForSnapshot task.");
  Release("vol9");

  // Versions the client never confirmed (above its last) go before the new one is added.
  StoreList("vol9", {3, 5, 6, 7, 9});
  // With a last version of 5, the entries 6, 7 and 9 go and 3 and 5 stay. The regions stood at 8,
  // which is added, and they are raised to 9.
  EXPECT_EQ(Snapshot("vol9", {0}, 5).entity_version(), 8);
  EXPECT_EQ(List("vol9"), (std::vector<int64_t>{3, 5, 8}));
  Release("vol9");
  // A last version of 0 confirms nothing, so the whole old list goes and only the new 9 is left.
  EXPECT_EQ(Snapshot("vol9", {0}, 0).entity_version(), 9);
  EXPECT_EQ(List("vol9"), std::vector<int64_t>{9});
  Release("vol9");

  // A missing region: nothing written, no lock left.
  const slotmasterpb::UpdateEntityVersionForSnapshotResponse missing = Snapshot("vol9", {0, 5}, 9);
  EXPECT_EQ(missing.header().err().code(), 13201);
  // 10 is the result of the snapshot before; region 0 exists but is not raised when region 5 is
  // missing.
  EXPECT_EQ(Version("vol9", 0), 10);
  EXPECT_EQ(Lock("vol9"), "");
  EXPECT_EQ(List("vol9"), std::vector<int64_t>{9});

  EXPECT_EQ(Snapshot("vol9", {}, 0).header().err().code(), 13203);
  ASSERT_TRUE(migration_->ClaimRun());
  EXPECT_EQ(Snapshot("vol9", {0}, 9).header().err().code(), 13230);
  migration_->EndRun();
  // The switch belongs to the one Tessaron instance of the process and has to be turned on again,
  // or later calls would be refused with 13235 too.
  ASSERT_TRUE(Tessaron::GetInstance()->SetControlSwitch("off").Ok());
  EXPECT_EQ(Snapshot("vol9", {0}, 9).header().err().code(), 13235);
  EXPECT_EQ(DeleteVersion("vol9", 9).header().err().code(), 13235);
  ASSERT_TRUE(Tessaron::GetInstance()->SetControlSwitch("on").Ok());
  // Neither the migration claim nor the switch may leave the entity locked when it refuses a
  // snapshot.
  EXPECT_EQ(Lock("vol9"), "");
}

TEST_F(RegionVersionsEtcdTest, ASnapshotAndADeletionRacingOnTheListKeepBoth) {
  if (!SyncPoint::Compiled()) GTEST_SKIP() << "built without sync points";
  ASSERT_NO_FATAL_FAILURE(Lead());
  PutRecord("vol9", 0, 10, 6);
  StoreList("vol9", {3, 5});
  int passes = 0;
  // The callback stands between the snapshot's read of the list and its compared write, and the
  // deletion changes the list just then.
  SyncPoint::Get()->SetCallback("RegionServiceImpl::UpdateEntityVersionForSnapshot:ListRead", [&](void*) {
    if (++passes == 1) {
      EXPECT_EQ(DeleteVersion("vol9", 3).header().err().code(), 0);
    }
  });
  SyncPoint::Get()->EnableProcessing();
  EXPECT_EQ(Snapshot("vol9", {0}, 5).entity_version(), 6);
  // The first pass read {3, 5} and would have stored {3, 5, 6}, bringing the deleted 3 back. The
  // comparison fails, the second pass reads {5} and adds 6.
  EXPECT_EQ(List("vol9"), (std::vector<int64_t>{5, 6}));
  EXPECT_EQ(passes, 2);

  // Deletion alone: every copy of the version goes; an entity with regions but without a list gets an
  // empty one; an entity without regions is refused and gets nothing.
  PutRecord("vol8", 0, 11, 6);
  StoreList("vol8", {4, 2, 4});
  EXPECT_EQ(DeleteVersion("vol8", 4).header().err().code(), 0);
  EXPECT_EQ(List("vol8"), std::vector<int64_t>{2});
  PutRecord("vol6", 0, 12, 6);
  EXPECT_EQ(DeleteVersion("vol6", 4).header().err().code(), 0);
  // The empty string fits an absent key as well as an empty list; the count of keys on the next
  // line settles it.
  EXPECT_EQ(Etcdctl(keys::kSnapshotVersionsList + std::string("vol6")), "");
  EXPECT_EQ(KeysUnder(keys::kSnapshotVersionsList + std::string("vol6")).size(), 1u);
  EXPECT_EQ(DeleteVersion("vol7", 4).header().err().code(), 13201);
  EXPECT_EQ(KeysUnder(keys::kSnapshotVersionsList + std::string("vol7")).size(), 0u);
}

TEST_F(RegionVersionsEtcdTest, ManyRegionsAreWrittenInTransactionsOf128) {
  ASSERT_NO_FATAL_FAILURE(Lead());
  std::vector<int32_t> indexes;
  for (int32_t i = 0; i < 300; ++i) {
    // The versions run from 0 to 6, so the highest is found in many records and all of them end at
    // 7.
    PutRecord("big", i, 1000 + i, i % 7);
    indexes.push_back(i);
  }
  const int64_t before = Revision();
  const slotmasterpb::UpdateEntityVersionResponse raised = Update("big", indexes);
  EXPECT_EQ(raised.header().err().code(), 0);
  EXPECT_EQ(raised.entity_version(), 6);
  // 300 records fill two transactions and part of a third. Exactly three revisions also means that
  // the update writes nothing else to etcd: its flag lives in the service.
  EXPECT_EQ(Revision() - before, 3);
  EXPECT_EQ(Version("big", 299), 7);
}

TEST_F(RegionVersionsEtcdTest, AnEntityUpdateCostsWhatItDistinctlyAsks) {
  ASSERT_NO_FATAL_FAILURE(Lead());
  PutRecord("vol9", 0, 10, 4);
  // The counters run on from call to call and are cleared before each one that is measured.
  service_requests_->Clear();
  EXPECT_EQ(Update("vol9", {0}).entity_version(), 4);
  const int64_t once = service_requests_->RoundTrips();
  service_requests_->Clear();
  // Two hundred times the same index must cost the round trips of one, and raise the version by
  // one, from 5 to 6.
  const slotmasterpb::UpdateEntityVersionResponse repeated = Update("vol9", std::vector<int32_t>(200, 0));
  EXPECT_EQ(repeated.header().err().code(), 0);
  EXPECT_EQ(repeated.entity_version(), 5);
  EXPECT_EQ(Version("vol9", 0), 6);
  EXPECT_EQ(service_requests_->RoundTrips(), once);

  // 2,000 distinct regions of a 2,000-region entity: their reads take a few round trips, their writes
  // a transaction per kMaxTxnOps records.
  ASSERT_NO_FATAL_FAILURE(PutRecords("big", 2000, 1000));
  // The highest version sits in the last record alone, so region 0 can get 9 only if all the reads
  // are done before the first write.
  PutRecord("big", 1999, 2999, 8);
  std::vector<int32_t> all;
  for (int32_t index = 0; index < 2000; ++index) all.push_back(index);
  // The division drops the remainder and the added one stands for the last, partly filled
  // transaction.
  const int64_t transactions = 2000 / static_cast<int64_t>(RegionServiceImpl::kMaxTxnOps) + 1;
  service_requests_->Clear();
  const slotmasterpb::UpdateEntityVersionResponse every = Update("big", all);
  EXPECT_EQ(every.header().err().code(), 0);
  EXPECT_EQ(every.entity_version(), 8);
  EXPECT_EQ(Version("big", 0), 9);
  EXPECT_EQ(Version("big", 1999), 9);
  // As many round trips again as the writes need are left for the reads and checks, far fewer than
  // one read per region.
  EXPECT_LE(service_requests_->RoundTrips(), 2 * transactions);

  // The last 300 of them: only what is asked is read and written.
  std::vector<int32_t> last;
  for (int32_t index = 1700; index < 2000; ++index) last.push_back(index);
  service_requests_->Clear();
  const slotmasterpb::UpdateEntityVersionResponse some = Update("big", last);
  EXPECT_EQ(some.header().err().code(), 0);
  EXPECT_EQ(some.entity_version(), 9);
  EXPECT_EQ(Version("big", 1700), 10);
  // The neighbour just below the asked range keeps its 9.
  EXPECT_EQ(Version("big", 1699), 9);
  // Reading the whole entity and picking the wanted records out of it would give 2,000 pairs or
  // more.
  EXPECT_LT(service_requests_->pairs_read, 2000);
}

TEST_F(RegionVersionsEtcdTest, AListedReadTakesOnlyTheEntitysOwnRecords) {
  ASSERT_NO_FATAL_FAILURE(Lead());
  // "ab" has regions 0 to 149, "abc" 0 to 299: a read of 200 indexes of "ab" ranges over its records.
  ASSERT_NO_FATAL_FAILURE(PutRecords("ab", 150, 1000));
  // "abc" does have a region 150, so a read that mixed up the two entities could hide the gap in
  // "ab".
  ASSERT_NO_FATAL_FAILURE(PutRecords("abc", 300, 2000));
  std::vector<int32_t> indexes;
  for (int32_t index = 0; index < 200; ++index) indexes.push_back(index);
  const slotmasterpb::UpdateEntityVersionResponse missing = Update("ab", indexes);
  EXPECT_EQ(missing.header().err().code(), 13201);
  // The first missing index in the order asked is the one named; 151 to 199 are missing as well.
  EXPECT_EQ(missing.header().err().msg(), "region key:/tarn/qz/regions/1_1_ab_150,does not exist.");
  EXPECT_EQ(Version("ab", 0), 1);

  // The first listed region that does not parse answers, before a missing one listed after it.
  Put(keys::kRegions + std::string("1_1_ab_7"), "garbage");
  // Index 3 now comes first and again later, so the order of the list has to hold with a repeat in
  // it. Region 7 is met before the missing 150, and its parse error is the answer.
  indexes.insert(indexes.begin(), 3);
  const slotmasterpb::UpdateEntityVersionResponse bad = Update("ab", indexes);
  EXPECT_EQ(bad.header().err().code(), 13203);
  EXPECT_EQ(bad.header().err().msg(), "Parse region_status error.");
  // Region 3 parses and is listed first, but nothing is written once any listed region fails.
  EXPECT_EQ(Version("ab", 3), 1);
  EXPECT_EQ(Version("abc", 3), 1);
}

}  // namespace
}  // namespace qz
}  // namespace kv
}  // namespace tarn
}  // namespace quarn
