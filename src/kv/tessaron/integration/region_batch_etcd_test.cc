// Batch creation and deletion, the deletion worker, the entity lock and the capacity queries of a region
// service that leads over a real etcd, with simulated slot servers on loopback owning the slots of
// space 1: repeated and existing indexes, unknown spaces, the master's space choice, the transactions
// a large batch costs, entries of the deletion queue that do not parse, and a GC update's lock that
// a release leaves alone.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/log/log_capture_testutil.h"
#include "kv/tessaron/coordinator_keys.h"
#include "kv/tessaron/integration/region_fixture_testutil.h"
#include "kv/tessaron/kvserver_register_service.h"
#include "kv/tessaron/master_db.h"
#include "kv/tessaron/region_service.h"
#include "kv/tessaron/registry_testutil.h"
#include "kv/tessaron/tessaron.h"
#include "rpc/closure.h"
#include "rpc/controller.h"
#include "tests/sim/slot_server_sim.h"

namespace quarn {
namespace tarn {
namespace kv {
namespace qz {
namespace {

using sim::SlotServerSim;

void Answered(std::promise<void>* answered) { answered->set_value(); }

using testutil::Eventually;

class RegionBatchEtcdTest : public testutil::RegionServiceOverEtcdTest {
 protected:
  slotmasterpb::ResponseHeader Delete(const std::string& entity) {
    slotmasterpb::DeleteRegionBatchRequest request;
    request.set_entity_id(entity);
    slotmasterpb::DeleteRegionBatchResponse response;
    rpc::Controller cntl;
    service_->DeleteRegionBatch(&cntl, &request, &response, nullptr);
    return response.header();
  }
};

// A creation names at info each region it places, each transaction it commits and each stored index it
// finds.
TEST_F(RegionBatchEtcdTest, CreationLinesNameEachRegionTransactionAndStoredIndex) {
  ASSERT_NO_FATAL_FAILURE(Lead());
  {
    common::testutil::LogCapture capture;
    ASSERT_TRUE(Create(1, "vol5", {0, 1}).Ok());
    for (int index : {0, 1}) {
      const std::string id = "1_vol5_" + std::to_string(index);
      EXPECT_EQ(testutil::LinesAt(capture, "info", "CreateRegionBatch region id:" + id + " ASSIGN region_sn:" +
                                       std::to_string(Record("vol5", index)->region_sn()) + ", belongs to slot:" +
                                       std::to_string(Record("vol5", index)->slot_sn()) + ", region size:"),
                1)
          << id;
    }
    // The records go in the placement's (shuffled) order.
    const auto committed = [&](int first, int last) {
      return testutil::LinesAt(capture, "info",
                               "CoordinatorBatchSliceOp op:put_batch index:1, entity_id:vol5, op_size:2, "
                               "start_key:/tarn/qz/regions/1_1_vol5_" + std::to_string(first) +
                                   ", end_key:/tarn/qz/regions/1_1_vol5_" + std::to_string(last) +
                                   " to coordinator success");
    };
    EXPECT_EQ(committed(0, 1) + committed(1, 0), 1);
  }
  common::testutil::LogCapture capture;
  ASSERT_TRUE(Create(1, "vol5", {1, 2}).Ok());
  EXPECT_EQ(testutil::LinesAt(capture, "info", "parse key:/tarn/qz/regions/1_1_vol5_0, entity id:vol5, index:0, stoi:0"), 1);
  EXPECT_EQ(testutil::LinesAt(capture, "info", "parse key:/tarn/qz/regions/1_1_vol5_1, entity id:vol5, index:1, stoi:1"), 1);
}

TEST_F(RegionBatchEtcdTest, CreationTakesEachMissingIndexOnce) {
  ASSERT_NO_FATAL_FAILURE(Lead());
  // A repeated index is created once; the initial version is stored.
  ASSERT_TRUE(Create(1, "vol1", {0, 0, 1}, 7).Ok());
  EXPECT_EQ(Record("vol1", 0)->region_version(), 7);
  EXPECT_EQ(Record("vol1", 1)->region_version(), 7);
  EXPECT_EQ(RegionsSent(*a_, "CreateSlotRegion") + RegionsSent(*b_, "CreateSlotRegion"), 2u);
  EXPECT_EQ(KeysUnder(keys::kRegionSn).size(), 2u);

  // Indexes that all exist create nothing; an unknown space is refused after numbering.
  EXPECT_TRUE(Create(1, "vol1", {1, 0}).Ok());
  EXPECT_EQ(RegionsSent(*a_, "CreateSlotRegion") + RegionsSent(*b_, "CreateSlotRegion"), 2u);
  EXPECT_EQ(Create(99, "vol2", {0}).Code(), -13242);
  EXPECT_EQ(Create(-5, "vol2", {0}).Code(), -13242);
  EXPECT_FALSE(service_->IsCreating("vol2"));

  // Space -1: the master chooses (space 1 is the only one); version 0 is stored as 1.
  ASSERT_TRUE(Create(-1, "vol3", {4}).Ok());
  ASSERT_TRUE(Record("vol3", 4));
  EXPECT_EQ(Record("vol3", 4)->region_version(), 1);
  EXPECT_GE(Record("vol3", 4)->slot_sn(), 1);
  EXPECT_LE(Record("vol3", 4)->slot_sn(), 6);

  // 300 new regions: three transactions of records, then three of index entries.
  std::vector<int32_t> many;
  for (int32_t i = 0; i < 300; ++i) many.push_back(i);
  const int64_t before = Revision();
  ASSERT_TRUE(Create(1, "big", many).Ok());
  EXPECT_EQ(Revision() - before, 6);
  EXPECT_TRUE(Record("big", 299));
}

TEST_F(RegionBatchEtcdTest, DeletionTakesOnlyTheEntitysRegionsInSixTransactions) {
  ASSERT_NO_FATAL_FAILURE(Lead());
  std::vector<int32_t> indexes;
  for (int32_t i = 0; i < 200; ++i) indexes.push_back(i);
  ASSERT_TRUE(Create(1, "vol1", indexes).Ok());
  ASSERT_TRUE(Create(1, "vol10", {0, 1}).Ok());
  const slotmasterpb::RegionStatus first = *Record("vol1", 0);

  const int64_t before = Revision();
  EXPECT_EQ(Delete("vol1").err().code(), 0);
  EXPECT_EQ(Revision() - before, 6);  // 200 queue entries, 200 records, 200 index entries: 126 + 74 each
  EXPECT_EQ(KeysUnder(keys::kNeedDeleteRegion).size(), 200u);
  EXPECT_EQ(Etcdctl(keys::kNeedDeleteRegion + std::to_string(first.region_sn())), std::to_string(first.slot_sn()));
  EXPECT_EQ(KeysUnder(keys::kRegions + std::string("1_1_vol1_")).size(), 0u);
  EXPECT_EQ(KeysUnder(keys::kRegionSn).size(), 2u);
  EXPECT_TRUE(Record("vol10", 1));

  const int64_t again = Revision();
  EXPECT_EQ(Delete("vol1").err().code(), 0);
  EXPECT_EQ(Revision(), again);
}

TEST_F(RegionBatchEtcdTest, TheWorkerPassesOverEntriesThatDoNotParse) {
  ASSERT_NO_FATAL_FAILURE(Lead());
  const std::string q = keys::kNeedDeleteRegion;
  // In key order: 41, 410, 42, 44, abc.
  Put(q + "41", "1");      // a_ deletes it
  Put(q + "410", "zz");    // not a slot: stays, and the pass goes on
  Put(q + "42", "4xyz");   // slot 4: b_ deletes it
  Put(q + "44", "77");     // no owner: stays after a pause
  Put(q + "abc", "1");     // not a serial number: stays
  ASSERT_TRUE(b_->SetKnob("code=DeleteRegion:-13153").Ok());  // "not found" is done too
  registration_.GetNeedDeleteRegionsAndDoRealDel();
  EXPECT_EQ(KeysUnder(q), (std::vector<std::string>{q + "410", q + "44", q + "abc"}));
  EXPECT_EQ(RegionsSent(*a_, "DeleteRegion"), 1u);
  EXPECT_EQ(RegionsSent(*b_, "DeleteRegion"), 1u);

  // A failing slot server keeps its entry for a later pass of the worker.
  ASSERT_TRUE(a_->SetKnob("code=DeleteRegion:-13152").Ok());
  Put(q + "45", "2");
  registration_.DeleteRegionsThreadStart();
  registration_.DeleteRegionsThreadStart();  // only logs
  EXPECT_TRUE(Eventually([&] { return RegionsSent(*a_, "DeleteRegion") >= 3; }));
  EXPECT_TRUE(Etcdctl(q + "45") == "2");
  ASSERT_TRUE(a_->SetKnob("code=DeleteRegion:0").Ok());
  EXPECT_TRUE(Eventually([&] { return Etcdctl(q + "45").empty(); }));
  registration_.DeleteRegionsThreadStop();
  EXPECT_EQ(KeysUnder(q), (std::vector<std::string>{q + "410", q + "44", q + "abc"}));
  EXPECT_TRUE(registration_.WriteDB("/tarn/qz/test/empty", ""));
  EXPECT_EQ(KeysUnder("/tarn/qz/test/"), std::vector<std::string>{"/tarn/qz/test/empty"});
}

TEST_F(RegionBatchEtcdTest, ReleaseFreesAGcLockAndCapacitiesComeFromTheChunkStore) {
  ASSERT_NO_FATAL_FAILURE(Lead());
  rpc::Controller cntl;
  slotmasterpb::ReleaseUpdateEntityVersionLockRequest release;
  release.set_entity_id("vol1");
  slotmasterpb::ReleaseUpdateEntityVersionLockResponse released;
  Put(keys::kEntityLock + std::string("vol1"), "gc");
  service_->ReleaseUpdateEntityVersionLock(&cntl, &release, &released, nullptr);
  EXPECT_EQ(released.header().err().code(), 0);
  EXPECT_EQ(Etcdctl(keys::kEntityLock + std::string("vol1")), "");
  Put(keys::kEntityLock + std::string("vol1"), "snapshot");
  service_->ReleaseUpdateEntityVersionLock(&cntl, &release, &released, nullptr);
  EXPECT_EQ(released.header().err().code(), 0);
  EXPECT_EQ(Etcdctl(keys::kEntityLock + std::string("vol1")), "");

  // The cluster as space 0 for an empty list; a space with pools answered by the chunk store.
  for (const std::vector<int32_t>& ids : {std::vector<int32_t>{}, std::vector<int32_t>{1}}) {
    slotmasterpb::GetSpacesCapacityInfoRequest request;
    for (int32_t id : ids) request.add_space_ids(id);
    slotmasterpb::GetSpacesCapacityInfoResponse response;
    std::promise<void> answered;
    service_->GetSpacesCapacityInfo(&cntl, &request, &response,
                                    rpc::NewCallback(&Answered, &answered));
    ASSERT_EQ(answered.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(response.header().err().code(), 0);
    ASSERT_EQ(response.infos_size(), 1);
    EXPECT_EQ(response.infos(0).space_id(), ids.empty() ? 0 : 1);
    EXPECT_EQ(response.cluster_total_capacity(), 9000);
    if (!ids.empty()) {
      EXPECT_EQ(response.infos(0).available_capacity(), 300);
    }
  }
}

TEST_F(RegionBatchEtcdTest, ASpaceChoiceThatDoesNotComeInTimeFailsTheBatch) {
  ASSERT_NO_FATAL_FAILURE(Lead());
  service_->set_select_space_timeout_for_testing(std::chrono::milliseconds(200));
  {
    std::lock_guard<std::mutex> lock(chunks_->mu);
    chunks_->hold_answers = true;
  }
  const common::Error late = Create(-1, "vol4", {0});
  EXPECT_EQ(late.Code(), -13207);
  EXPECT_FALSE(service_->IsCreating("vol4"));
  // The late answer places nothing: no slot server was asked and no region was written.
  chunks_->ReleaseHeldAnswers();
  EXPECT_EQ(RegionsSent(*a_, "CreateSlotRegion") + RegionsSent(*b_, "CreateSlotRegion"), 0u);
  EXPECT_TRUE(KeysUnder(keys::kRegions).empty());
  ASSERT_TRUE(Create(-1, "vol4", {0}).Ok());
  EXPECT_TRUE(Record("vol4", 0));
}

TEST_F(RegionBatchEtcdTest, AChunkScanAsksEverySlotServerOfEverySpace) {
  ASSERT_NO_FATAL_FAILURE(Lead());
  service_->ScanRegionChunk(77);
  for (SlotServerSim* sim : {a_.get(), b_.get()}) {
    auto started = [sim] {
      for (const sim::SimPeer::Received& r : sim->received()) {
        if (r.kind == sim::SimPeer::Received::Kind::kRequest && r.method == "StartScanRegionChunkAmount") return r.text;
      }
      return std::string();
    };
    EXPECT_TRUE(Eventually([&] { return !started().empty(); })) << sim->name();
    EXPECT_NE(started().find("region_chunk_limit: 77"), std::string::npos) << started();
  }
}

}  // namespace
}  // namespace qz
}  // namespace kv
}  // namespace tarn
}  // namespace quarn
