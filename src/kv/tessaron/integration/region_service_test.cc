// The region service's coordinator routines against a real etcd: batched transactions and what they
// cost in revisions, the operation cap, the deletion queue, serial numbers across leaders and a
// failed bound write, region record lookups with their one record filter, snapshot version lists with
// their compare-and-write, and the entity id check.
#include "kv/tessaron/region_service.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/coordinator/builder.h"
#include "kv/tessaron/coordinator_keys.h"
#include "kv/tessaron/integration/master_fakes_testutil.h"
#include "kv/tessaron/tessaron.h"

namespace quarn {
namespace tarn {
namespace kv {
namespace qz {
namespace {

namespace coord = common::coordinator;

// Runs RegionServiceImpl over the base fixture's etcd and judges each call by what it leaves in
// the store as well as by its answer. The service has a client of its own to the same endpoint;
// the fixture's helpers write and read beside it, so a test can plant a record, call the service
// and look at the keys directly. Costs are measured in etcd revisions, which works only while
// nothing else writes. The two suites at the end check ids and keys by plain function calls and
// need no etcd.
class RegionServiceTest : public testutil::MasterOverEtcdTest {
 protected:
  void SetUp() override {
    // A fatal assertion in the base only returns from the base's function; without the wrapper
    // this SetUp would go on and use etcd_ after a failed start.
    ASSERT_NO_FATAL_FAILURE(MasterOverEtcdTest::SetUp());
    service_ = std::make_unique<RegionServiceImpl>("etcd", etcd_->endpoint());
    // The constructor returns no error, so a client that could not be made shows here and not in
    // some test's first call.
    ASSERT_NE(service_->client(), nullptr);
  }

  // A range answer carries the revision of the whole store, whatever keys it matched. A read
  // leaves it alone and a writing transaction raises it by one however many keys it writes, so the
  // difference of two calls counts the transactions between them.
  int64_t Revision() {
    const coord::RangeResult any = client_->kv()->Get(ToBytes("/tarn/"), {coord::OpOption::WithPrefix()}).Get();
    return any.revision;
  }

  // Writes the record past the service, under the key the service looks up: region "1_vol1_0"
  // lands at "/tarn/qz/regions/1_1_vol1_0".
  void PutRecord(const std::string& region_id, int64_t sn, int32_t slot) {
    slotmasterpb::RegionStatus status;
    RegionServiceImpl::ToRegionStatus(region_id, sn, 4096, 0, slotmasterpb::RegionStatus::READY, &status, slot, 1);
    Put(keys::kRegions + std::string("1_") + region_id, status.SerializeAsString());
  }

  std::unique_ptr<RegionServiceImpl> service_;
};

TEST_F(RegionServiceTest, BatchesOfTheCapCostOneRevisionEach) {
  constexpr int kCap = static_cast<int>(RegionServiceImpl::kMaxTxnOps);
  for (const int count : {0, kCap, kCap + 1, 2 * kCap}) {
    std::vector<KeyValue> kvs;
    for (int i = 0; i < count; ++i) {
      // The count is part of the key, so that the values read back below cannot be those of an
      // earlier round.
      kvs.push_back(KeyValue{"/tarn/test/" + std::to_string(count) + "/" + std::to_string(i), std::to_string(i)});
    }
    const int64_t before = Revision();
    ASSERT_TRUE(service_->CoordinatorBatchPutOp(kvs, "vol1").Ok()) << count;
    // Division rounded up: counts of 0, cap, cap + 1 and 2 * cap cost 0, 1, 2 and 2 revisions. An
    // empty batch must not send a transaction.
    EXPECT_EQ(Revision() - before, (count + kCap - 1) / kCap) << count;
    for (const KeyValue& kv : kvs) {
      std::string value;
      ASSERT_TRUE(service_->GetKeyValueFromCoordinator(kv.key, value).Ok());
      EXPECT_EQ(value, kv.value);
    }
  }
  std::vector<coord::Op> ops;
  // The loop includes kCap and so builds one operation too many. This call does not split its
  // input as the batch put does; it refuses, and the revision shows that no part was written.
  for (int i = 0; i <= kCap; ++i) ops.push_back(coord::Op::OpPut(ToBytes("/tarn/x" + std::to_string(i)), ToBytes("1")));
  const int64_t before = Revision();
  const common::Error refused = service_->CoordinatorBatchSliceOp(ops, "vol1", "put_batch", 1, "a", "b");
  EXPECT_EQ(refused.Code(), -1);
  EXPECT_EQ(std::string(refused.Message()), " over 126 operations in txn request");
  EXPECT_EQ(Revision(), before);

  // An absent key answers Ok with an empty string, so Ok alone does not tell a caller that the key
  // exists.
  std::string untouched;
  EXPECT_TRUE(service_->GetKeyValueFromCoordinator("/tarn/none", untouched).Ok());
  EXPECT_TRUE(untouched.empty());
}

TEST_F(RegionServiceTest, DeletionQueueThenRecordsGo) {
  PutRecord("1_vol1_0", 42, 7);
  RegionInfo region;
  region.region_id = "1_vol1_0";
  region.region_sn = 42;
  region.slot_sn = 7;
  ASSERT_TRUE(service_->RecordWillBeDeletedRegions(1, {region}).Ok());
  EXPECT_EQ(Etcdctl("/tarn/qz/need_delete/region/42"), "7");
  EXPECT_EQ(Etcdctl("/tarn/qz/regions/1_1_vol1_0"), "");
  Put("/tarn/qz/entity/lock/a", "1");
  Put("/tarn/qz/entity/lock/b", "1");
  ASSERT_TRUE(service_->DeletePrefixKeyFromCoordinator("/tarn/qz/entity/lock/").Ok());
  // The record's key is missing from the list too, which the empty string from Etcdctl above
  // cannot tell from a key with an empty value.
  EXPECT_EQ(Keys(), (std::vector<std::string>{"/tarn/qz/need_delete/region/42"}));
}

// The stored bound runs ahead of the numbers given out. A leader starts at the bound it finds,
// stores that plus 1000 and counts on from the old one; numbers left unused by a leader are
// skipped, not given out again.
TEST_F(RegionServiceTest, SerialNumbersNeverRepeatAcrossLeaders) {
  ASSERT_TRUE(service_->RestoreRegionSn());
  EXPECT_EQ(Etcdctl(keys::kCurrentMaxRegionSn), "1000");
  int64_t sn = 0;
  // Numbers 1 to 999 are below the bound and cost no write; 1000 equals it, so the bound goes to
  // 2000 before that number is returned.
  for (int64_t want = 1; want <= 999; ++want) {
    ASSERT_TRUE(service_->AssignRegionSn(sn).Ok());
    ASSERT_EQ(sn, want);
  }
  EXPECT_EQ(Etcdctl(keys::kCurrentMaxRegionSn), "1000");
  ASSERT_TRUE(service_->AssignRegionSn(sn).Ok());
  EXPECT_EQ(sn, 1000);
  EXPECT_EQ(Etcdctl(keys::kCurrentMaxRegionSn), "2000");

  // The next leader resumes above the stored bound.
  RegionServiceImpl next("etcd", etcd_->endpoint());
  ASSERT_TRUE(next.RestoreRegionSn());
  EXPECT_EQ(Etcdctl(keys::kCurrentMaxRegionSn), "3000");
  ASSERT_TRUE(next.AssignRegionSn(sn).Ok());
  EXPECT_EQ(sn, 2001);

  // A failed write of a raised bound fails the call and keeps the old bound; the next call writes again.
  Put(keys::kCurrentMaxRegionSn, "2");
  auto failing = std::make_shared<testutil::PutFailingClient>(coord::Builder("etcd", etcd_->endpoint()).NewClient());
  RegionServiceImpl flaky(failing);
  ASSERT_TRUE(flaky.RestoreRegionSn());  // bound 1002, last number 2
  // Numbers 3 to 1001 need no write; 1002 reaches the bound and does, which is where the put is
  // made to fail.
  for (int i = 0; i < 999; ++i) ASSERT_TRUE(flaky.AssignRegionSn(sn).Ok());
  EXPECT_EQ(sn, 1001);
  failing->FailNextPut(keys::kCurrentMaxRegionSn);
  EXPECT_FALSE(flaky.AssignRegionSn(sn).Ok());
  EXPECT_EQ(Etcdctl(keys::kCurrentMaxRegionSn), "1002");
  // 1002 is lost with the failed call, so the next number is 1003. The bound is raised from the
  // kept 1002 to 2002, not by two steps.
  ASSERT_TRUE(flaky.AssignRegionSn(sn).Ok());
  EXPECT_EQ(sn, 1003);
  EXPECT_EQ(Etcdctl(keys::kCurrentMaxRegionSn), "2002");

  // A value without leading digits fails the restore; one with them counts up to the first other
  // character, so "42abc" gives 42 + 1000. The stored value decides, not the higher bound this
  // instance held before.
  Put(keys::kCurrentMaxRegionSn, "x42");
  EXPECT_FALSE(next.RestoreRegionSn());
  Put(keys::kCurrentMaxRegionSn, "42abc");
  EXPECT_TRUE(next.RestoreRegionSn());
  EXPECT_EQ(Etcdctl(keys::kCurrentMaxRegionSn), "1042");
}

// The planted keys are near misses: "vol10" begins like "vol1", "1_1_vol1_a_0" even matches the
// prefix "1_1_vol1_", and "release1" contains "lease" without being a lease key.
TEST_F(RegionServiceTest, EntityListingsTakeExactlyTheEntitysRecords) {
  PutRecord("1_vol1_0", 10, 1);
  PutRecord("1_vol1_1", 11, 2);
  PutRecord("1_vol10_0", 20, 3);
  Put(keys::kRegions + std::string("1_1_vol1_a_0"), "");
  PutRecord("1_release1_0", 30, 4);
  Put(keys::kRegions + std::string("1_lease"), "not a record");

  // The vector starts with one element to show that the listing appends: the entity's two records
  // follow at indexes 1 and 2.
  std::vector<RegionInfo> infos(1);
  ASSERT_TRUE(service_->GetEntityRelatedRegionInfos(1, "vol1", infos).Ok());
  ASSERT_EQ(infos.size(), 3u);
  EXPECT_EQ(infos[1].region_id, "1_vol1_0");
  EXPECT_EQ(infos[2].region_sn, 11);
  std::vector<int64_t> sns;
  ASSERT_TRUE(service_->GetEntityRelatedRegionSns(1, "release1", sns).Ok());
  EXPECT_EQ(sns, std::vector<int64_t>{30});
  // This call replaces what the vector held: the 30 from before would otherwise make it five.
  ASSERT_TRUE(service_->GetAllRegions(&sns).Ok());
  EXPECT_EQ(sns.size(), 4u);  // every record; "lease" and an entity id with "_" are no records

  RegionInfo one;
  ASSERT_TRUE(service_->GetRegionInfoFromEtcd("1_vol1_1", &one).Ok());
  EXPECT_EQ(one.slot_sn, 2);
  EXPECT_EQ(service_->GetRegionInfoFromEtcd("1_vol9_0", &one).Code(), -13201);

  Put(keys::kRegions + std::string("1_1_vol1_1"), "garbage");
  const common::Error bad = service_->GetRegionInfoFromEtcd("1_vol1_1", &one);
  EXPECT_EQ(bad.Code(), -13203);
  EXPECT_EQ(std::string(bad.Message()), "Parse region_status error.");
  int64_t sn = 0, size = 0, object = 0, version = 0;
  int32_t slot = 0;
  // The overload that fills a slotmasterpb::Error gives the code without the sign: 13203 here,
  // -13203 in a common::Error.
  slotmasterpb::Error err;
  EXPECT_FALSE(service_->GetRegionInfoFromEtcd(keys::kRegions + std::string("1_1_vol1_1"), "1_vol1_1", &sn, &size,
                                               &object, &version, &slot, &err));
  EXPECT_EQ(err.code(), 13203);
  EXPECT_EQ(err.msg(), "Parse region_status error.");
  std::vector<RegionInfo> none;
  // One record that does not parse fails the whole listing; it is not skipped.
  EXPECT_EQ(service_->GetEntityRelatedRegionInfos(1, "vol1", none).Code(), -13203);
}

TEST_F(RegionServiceTest, SnapshotListsAreComparedOnWrite) {
  std::vector<int64_t> versions{3, 7, 7, 9};
  RegionServiceImpl::DeleteSnapshotVersion(7, versions);
  EXPECT_EQ(versions, (std::vector<int64_t>{3, 9}));
  // Versions above the given one go wherever they stand: with 4, the 5 and 6 before the 3 go as
  // well as the 7 after it.
  versions = {5, 6, 3, 7};
  RegionServiceImpl::DeleteFailedSnapshotVersion(4, versions);
  EXPECT_EQ(versions, std::vector<int64_t>{3});

  // An absent list clears the vector and gives revision 0, which as the compared revision of a
  // write means that the key must not exist yet.
  int64_t revision = -1;
  ASSERT_TRUE(service_->GetSnapshotVersionsListFromCoordinator("vol1", versions, &revision).Ok());
  EXPECT_TRUE(versions.empty());
  EXPECT_EQ(revision, 0);
  bool conflict = true;
  ASSERT_TRUE(service_->PutSnapshotVersionsListToCoordinator("vol1", {3, 7}, revision, &conflict).Ok());
  EXPECT_FALSE(conflict);
  ASSERT_TRUE(service_->GetSnapshotVersionsListFromCoordinator("vol1", versions, &revision).Ok());
  EXPECT_EQ(versions, (std::vector<int64_t>{3, 7}));

  // Another writer in between: the stale write is a conflict and the other list stays.
  ASSERT_TRUE(service_->PutSnapshotVersionsListToCoordinator("vol1", {3, 7, 8}, revision, &conflict).Ok());
  ASSERT_FALSE(conflict);
  // The revision is still that of the read before {3, 7, 8} was stored. A conflict comes back as
  // Ok with the flag set, so a caller has to check both.
  ASSERT_TRUE(service_->PutSnapshotVersionsListToCoordinator("vol1", {3}, revision, &conflict).Ok());
  EXPECT_TRUE(conflict);
  ASSERT_TRUE(service_->GetSnapshotVersionsListFromCoordinator("vol1", versions).Ok());
  EXPECT_EQ(versions, (std::vector<int64_t>{3, 7, 8}));

  ASSERT_TRUE(service_->PutSnapshotVersionsListToCoordinator("vol2", {}, 0, &conflict).Ok());
  ASSERT_TRUE(service_->GetSnapshotVersionsListFromCoordinator("vol2", versions).Ok());
  EXPECT_TRUE(versions.empty());
  // A list that does not parse is an error, so that a caller cannot take it for an entity without
  // snapshots.
  Put(keys::kSnapshotVersionsList + std::string("vol3"), "\xff\xff");
  EXPECT_EQ(service_->GetSnapshotVersionsListFromCoordinator("vol3", versions).Code(), -13203);
}

TEST(EntityIdTest, OneCheckForEveryHandler) {
  EXPECT_EQ(std::string(CheckEntityId("").Message()), "entity_id can't be empty.");
  // "_" separates the fields of a region key and "/" its path, so neither may occur in an id;
  // control characters, DEL among them, are refused too. The limit is 128 bytes.
  for (const std::string& bad : {std::string("vol_1"), std::string("a/b"), std::string("a\nb"),
                                 std::string(129, 'v'), std::string("a\x7f")}) {
    EXPECT_EQ(std::string(CheckEntityId(bad).Message()), "entity_id is invalid parameter.") << bad;
  }
  EXPECT_TRUE(CheckEntityId(std::string(128, 'v')).Ok());
  EXPECT_TRUE(CheckEntityId("vol1").Ok());
  // The last field must be a number: a negative one passes, an empty one does not.
  EXPECT_TRUE(IsEntityRegionKey("/tarn/qz/regions/1_1_vol1_-3", 1, "vol1"));
  EXPECT_FALSE(IsEntityRegionKey("/tarn/qz/regions/1_1_vol1_", 1, "vol1"));
  EXPECT_FALSE(IsRegionRecordKey("/tarn/qz/regions/1_lease", 1));
}

// A region id that becomes part of a key: three fields, no "/", kMaxRegionIdBytes at most.
TEST(RegionIdTest, KeyCheckAtItsLimit) {
  // "1_" and "_1" take four bytes, so the filler brings the id exactly to the limit.
  const std::string at_limit = "1_" + std::string(kMaxRegionIdBytes - 4, 'e') + "_1";
  ASSERT_EQ(at_limit.size(), kMaxRegionIdBytes);
  EXPECT_TRUE(CheckRegionIdForKey(at_limit).Ok());
  // Three fields are asked for, but the middle one may be empty.
  EXPECT_TRUE(CheckRegionIdForKey("1__1").Ok());
  for (const std::string& bad : {at_limit + "1", std::string("1_x/y_1"), std::string("1_x"), std::string("1_a_b_c")}) {
    const common::Error err = CheckRegionIdForKey(bad);
    EXPECT_EQ(err.Code(), -13203) << bad;
    EXPECT_STREQ(err.Message(), "region_id is invalid parameter.") << bad;
  }
}

}  // namespace
}  // namespace qz
}  // namespace kv
}  // namespace tarn
}  // namespace quarn
