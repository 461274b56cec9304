// A standby's read-ahead of the region records against a real etcd: what the region read takes from it
// equals what reading every record gives, up to a write made just before the read; where the copy
// cannot tell (keys whose hashes collide, two records of one sn, a copy behind the coordinator) the
// region read reads the records itself.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "common/coordinator/builder.h"
#include "common/coordinator/client.h"
#include "common/coordinator/etcd/etcd_fixture_testutil.h"
#include "common/coordinator/op.h"
#include "common/log/log_capture_testutil.h"
#include "common/sync_point.h"
#include "kv/tessaron/coordinator_keys.h"
#include "kv/tessaron/master_db.h"
#include "kv/tessaron/region_read_ahead.h"
#include "kv/tessaron/tessaron_common.h"
#include "slotmasterrpc.pb.h"
#include "tarn_log.h"

namespace quarn {
namespace tarn {
namespace kv {
namespace qz {
namespace {

namespace coord = common::coordinator;
using common::coordinator::etcd::testing::EtcdServer;
using common::testutil::LogCapture;
using Fields = std::tuple<int64_t, int32_t, int64_t>;

constexpr char kLoaded[] = "region read-ahead: following the changes";
constexpr char kTaken[] = "region records from the read-ahead";
constexpr char kNotUsed[] = "region read-ahead not used";

std::string Record(int64_t sn, int32_t slot) {
  slotmasterpb::RegionStatus status;
  status.set_region_id("1_e_" + std::to_string(sn));
  status.set_region_sn(sn);
  status.set_slot_sn(slot);
  status.set_region_size(sn * 3);
  return status.SerializeAsString();
}

std::string Key(int64_t entity, int index) {
  return std::string(keys::kRegions) + "1_1_vol" + std::to_string(entity) + "_" + std::to_string(index);
}

std::vector<Fields> Sorted(const std::vector<RegionSlotInfo>& records) {
  std::vector<Fields> out;
  for (const RegionSlotInfo& r : records) out.emplace_back(r.region_sn, r.slot_sn, r.region_size);
  std::sort(out.begin(), out.end());
  return out;
}

class RegionReadAheadEtcdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.Start()) << server_.last_error();
    client_ = coord::Builder("etcd", server_.endpoint()).NewClient();
    ASSERT_NE(client_, nullptr);
  }

  void Put(const std::string& key, const std::string& value) {
    const coord::PutResult put = client_->kv()->Put(ToBytes(key), ToBytes(value), {}).Get();
    ASSERT_TRUE(put.error.Ok()) << put.error;
  }
  void Delete(const std::string& key) {
    const coord::DeleteRangeResult deleted = client_->kv()->Delete(ToBytes(key), {}).Get();
    ASSERT_TRUE(deleted.error.Ok()) << deleted.error;
  }

  // 40 entities of 10 records, one record that does not parse, a region lease key, and keys just
  // outside the prefix on either side.
  void Seed() {
    for (int64_t entity = 0; entity < 40; ++entity) {
      std::vector<coord::Op> puts;
      std::vector<std::pair<std::string, std::string>> kvs;
      for (int i = 0; i < 10; ++i) kvs.emplace_back(Key(entity, i), Record(entity * 10 + i + 1, 1 + i));
      for (const auto& [key, value] : kvs) puts.push_back(coord::Op::OpPut(ToBytes(key), ToBytes(value)));
      const coord::OpResult done = client_->kv()->Do(coord::Op::OpTxn(puts)).Get();
      ASSERT_TRUE(done.GetTxnResult().error.Ok()) << done.GetTxnResult().error;
    }
    Put(Key(99, 0), "\xff\xff not a record");
    Put(std::string(keys::kRegions) + "lease/1_1_vol7", "held");
    ASSERT_TRUE(IsRegionLeaseKey(std::string(keys::kRegions) + "lease/1_1_vol7"));
    Put("/tarn/qz/regions.", Record(9001, 1));
    Put("/tarn/qz/regions0", Record(9002, 1));
  }

  // Changes of every kind: a record moved to another slot, records deleted, new ones, a record
  // deleted and written again with other fields, a lease key gone; the last write right before the
  // caller's read.
  void Change() {
    Put(Key(3, 3), Record(34, 60));
    for (int i = 0; i < 10; ++i) Delete(Key(5, i));
    for (int i = 0; i < 10; ++i) Put(Key(41, i), Record(1000 + i, 7));
    Delete(Key(8, 1));
    Put(Key(8, 1), Record(2000, 9));
    Delete(std::string(keys::kRegions) + "lease/1_1_vol7");
    Put(Key(42, 0), Record(3000, 11));
  }

  std::vector<Fields> ReadAll() {
    MasterDB plain(client_);
    std::vector<RegionSlotInfo> records;
    EXPECT_TRUE(plain.ReadRegionSlotMap(&records).Ok());
    return Sorted(records);
  }

  EtcdServer server_;
  std::shared_ptr<coord::Client> client_;
};

TEST_F(RegionReadAheadEtcdTest, TheRegionReadTakesWhatReadingEveryRecordGivesUpToTheLastWrite) {
  Seed();
  LogCapture capture;
  MasterDB standby(coord::Builder("etcd", server_.endpoint()).NewClient());
  standby.StartRegionReadAhead("127.0.0.1:9001");
  ASSERT_TRUE(capture.WaitFor(kLoaded));
  // The changes reach the copy only once the read has begun to wait for them.
  common::SyncPoint* sync = common::SyncPoint::Get();
  if (common::SyncPoint::Compiled()) {
    sync->LoadDependency({{"RegionReadAhead::Take:Waits", "RegionReadAhead::Apply"}});
    sync->EnableProcessing();
  }
  Change();
  std::vector<RegionSlotInfo> taken;
  ASSERT_TRUE(standby.ReadRegionSlotMap(&taken).Ok());
  sync->DisableProcessing();
  sync->ClearAll();
  EXPECT_EQ(capture.Count(kTaken), 1);
  EXPECT_EQ(capture.Count(kNotUsed), 0);
  const coord::RangeResult mark = client_->kv()->Get(ToBytes(keys::kRegionReadMark), {}).Get();
  ASSERT_EQ(mark.kvs.size(), 1u);
  EXPECT_EQ(mark.kvs.front().value.string(), "127.0.0.1:9001");
  const std::vector<Fields> read = ReadAll();
  EXPECT_EQ(read.size(), 40u * 10 - 10 + 10 + 1 + 1);
  EXPECT_EQ(Sorted(taken), read);
  // Taken once: the next read is the coordinator's.
  std::vector<RegionSlotInfo> again;
  ASSERT_TRUE(standby.ReadRegionSlotMap(&again).Ok());
  EXPECT_EQ(capture.Count(kTaken), 1);
  EXPECT_EQ(Sorted(again), read);
}

// The copy is not handed over where it could differ from the read; the read's result is then the
// coordinator's whatever the copy held.
TEST_F(RegionReadAheadEtcdTest, WhereTheCopyCannotTellTheRecordsAreRead) {
  struct Case {
    const char* name;
    RegionReadAhead::KeyHasher hasher;
    bool second_record_of_an_sn;
    bool mark_held_back;  // the watch does not deliver the mark's write within the wait
    bool taken;
  };
  const Case cases[] = {
      {"nothing in the way", &RegionReadAhead::DefaultKeyHash, false, false, true},
      {"two keys of one hash",
       [](std::string_view key) -> uint64_t {
         return key.find("vol17_") != std::string_view::npos ? 17 : std::hash<std::string_view>()(key);
       },
       false, false, false},
      {"two records of one sn", &RegionReadAhead::DefaultKeyHash, true, false, false},
      {"a copy behind the coordinator", &RegionReadAhead::DefaultKeyHash, false, true, false},
  };
  Seed();
  const std::vector<Fields> before = ReadAll();
  common::SyncPoint* sync = common::SyncPoint::Get();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.mark_held_back && !common::SyncPoint::Compiled()) continue;
    LogCapture capture;
    RegionReadAhead ahead(coord::Builder("etcd", server_.endpoint()).NewClient(), c.hasher);
    ahead.Start();
    ASSERT_TRUE(capture.WaitFor(kLoaded));
    if (c.second_record_of_an_sn) Put(Key(77, 0), Record(5, 3));
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    if (c.mark_held_back) {
      sync->SetCallback("RegionReadAhead::Apply", [released](void*) { released.wait(); });
      sync->EnableProcessing();
    }
    const std::optional<std::vector<RegionSlotInfo>> taken =
        ahead.Take("127.0.0.1:9001", std::chrono::milliseconds(200));
    if (c.mark_held_back) {
      release.set_value();
      sync->DisableProcessing();
      sync->ClearAll();
    }
    EXPECT_EQ(taken.has_value(), c.taken);
    EXPECT_EQ(capture.Count(kNotUsed), c.taken ? 0 : 1);
    if (taken) {
      EXPECT_EQ(Sorted(*taken), before);
    }
    if (c.second_record_of_an_sn) Delete(Key(77, 0));
  }
}

}  // namespace
}  // namespace qz
}  // namespace kv
}  // namespace tarn
}  // namespace quarn
