// Whole-entity operations of the region service against a leading master over a real etcd, with
// simulated slot servers and GC servers on loopback: stopping the GC tasks of an entity's regions,
// entity rollback (also across a restart of the master), entity copy, the capacity queries and the
// chunk-scan results.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "kv/tessaron/coordinator_keys.h"
#include "kv/tessaron/gc_stub.h"
#include "kv/tessaron/gc_task_mgr.h"
#include "kv/tessaron/integration/region_fixture_testutil.h"
#include "kv/tessaron/tessaron.h"
#include "kv/tessaron/testing/gc_tasks_testutil.h"
#include "rpc/controller.h"
#include "tests/sim/gc_server_sim.h"

namespace quarn {
namespace tarn {
namespace kv {
namespace qz {
namespace {

using sim::GcServerSim;

// Drives entity-wide calls of the region service and checks each from up to three sides: the
// answer, the keys left in etcd, and the requests the simulated servers recorded. The usual course
// is to store region records, take leadership, list GC tasks, script the simulators with SetKnob
// and then issue calls through the helpers that build the requests. A region's sn alone decides
// its slot and so which simulator hears of it, so the numbers given to PutRecord fix the grouping
// under test. The simulators' request records grow during a test, so later counts include earlier
// calls.
class RegionEntityEtcdTest : public testutil::RegionServiceOverEtcdTest {
 protected:
  void SetUp() override {
    // A fatal assertion only leaves the function it stands in. The wrapper makes a failed base
    // setup end this one too, before the GC servers are started.
    ASSERT_NO_FATAL_FAILURE(RegionServiceOverEtcdTest::SetUp());
    gc_a_ = testutil::ServingGcServer("127.0.26.21");
    gc_b_ = testutil::ServingGcServer("127.0.26.22");
  }

  void TearDown() override {
    // Tessaron is a singleton and keeps its switch from one test to the next. Several tests end
    // with it "off"; without this line the calls of the next test would be refused with 13235.
    Tessaron::GetInstance()->SetControlSwitch("on");
    gc_a_.reset();
    gc_b_.reset();
    RegionServiceOverEtcdTest::TearDown();
  }

  // Leads with the polls of the fan-outs shortened.
  void LeadFast() {
    // A fatal failure in here returns from this helper only, so the tests wrap their call of it in
    // the same macro.
    ASSERT_NO_FATAL_FAILURE(Lead());
  }

  // A GC task of `gc` on the region, as its job list names it.
  static void GcTask(int64_t region_sn, const GcServerSim& gc) {
    // The third argument is the sn times ten, so region 12 is listed with 120 and two regions of a
    // test never share a number.
    testutil::ListGcTask(Tessaron::GetInstance()->gc_task_mgr(), gc.name(), region_sn * 10, region_sn);
  }

  // Sends the indexes as given, neither sorted nor checked for repeats, so a test can pass a list
  // that does not match the entity's regions.
  slotmasterpb::StartEntityRollbackResponse Start(const std::string& entity, const std::vector<int32_t>& indexes) {
    slotmasterpb::StartEntityRollbackRequest request;
    request.set_entity_id(entity);
    for (int32_t index : indexes) request.add_region_indexs(index);
    return Call(&RegionServiceImpl::StartEntityRollback, request);
  }

  // One poll of a rollback. The call does the work as well as reporting on it: it stops GC, sends
  // the rollback to the slot servers and, once every region has finished, writes the new versions.
  // Tests therefore repeat it with the same pair of versions until it answers ROLLBACK_FINISH.
  slotmasterpb::GetEntityRollbackStatusResponse Status(const std::string& entity, const std::vector<int32_t>& indexes,
                                                       int64_t rollback_version, int64_t new_version) {
    slotmasterpb::GetEntityRollbackStatusRequest request;
    request.set_entity_id(entity);
    for (int32_t index : indexes) request.add_region_indexs(index);
    request.set_rollback_version(rollback_version);
    request.set_new_version(new_version);
    return Call(&RegionServiceImpl::GetEntityRollbackStatus, request);
  }

  slotmasterpb::CopyEntityVersionResponse Copy(const std::string& source, const std::string& target,
                                               const std::vector<int32_t>& indexes) {
    slotmasterpb::CopyEntityVersionRequest request;
    request.set_source_entity_id(source);
    request.set_target_entity_id(target);
    // The source version is fixed, so the tests store their source regions at version 4 to match.
    request.set_source_entity_version(4);
    for (int32_t index : indexes) request.add_region_indexs(index);
    return Call(&RegionServiceImpl::CopyEntityVersion, request);
  }

  // Reads the stored record back and dereferences it unchecked, so it is meant for regions the
  // test has put there itself.
  int64_t Version(const std::string& entity, int index) { return Record(entity, index)->region_version(); }

  // The version-capacity measurements both slot servers were sent so far.
  size_t Measurements() const {
    // Counts how often the field name occurs in the text of the recorded requests, once per region
    // measured, so one request carrying two regions adds two. The search string has to match the
    // field name as printed, spelling included. The sum covers the whole test so far; for a single
    // call take the difference before and after it.
    size_t count = 0;
    for (const sim::SlotServerSim* sim : {a_.get(), b_.get()}) {
      for (const std::string& text : Requests(*sim, "GetRegionsVersionCapacity")) {
        for (size_t at = text.find("capacity_paremeters"); at != std::string::npos;
             at = text.find("capacity_paremeters", at + 1)) {
          ++count;
        }
      }
    }
    return count;
  }

  std::unique_ptr<GcServerSim> gc_a_, gc_b_;
};

// Regions: sn % 6 + 1 is the slot; slots 1-3 are a_'s, 4-6 b_'s.

TEST_F(RegionEntityEtcdTest, GcStopSendsOneRequestPerGcServerAndLooksEveryRegionUp) {
  // The sns are picked so that the regions fall into different slots: 10 % 6 + 1 = 5, 12 % 6 + 1 =
  // 1, 13 % 6 + 1 = 2 and 14 % 6 + 1 = 3. Region 14 gets no GC task at first; it is kept for the
  // unusable address at the end.
  PutRecord("vol9", 0, 10, 1);  // slot 5
  PutRecord("vol9", 1, 12, 1);  // slot 1
  PutRecord("vol9", 2, 13, 1);  // slot 2
  PutRecord("vol9", 3, 14, 1);
  ASSERT_NO_FATAL_FAILURE(LeadFast());
  GcTask(10, *gc_a_);
  GcTask(12, *gc_a_);
  GcTask(13, *gc_b_);

  // The first region lies in no space: the others are stopped all the same.
  EXPECT_TRUE(service_->StopEntityRelatedGCTasksBatch(1, "vol9", {999, 13, 12, 10}).Ok());
  const std::vector<std::string> to_a = Requests(*gc_a_, "StopGCTasks");
  const std::vector<std::string> to_b = Requests(*gc_b_, "StopGCTasks");
  // Four regions were passed, but the calls are grouped by GC server: 10 and 12 share one request
  // to gc_a_, 13 goes to gc_b_, and 999 appears in neither.
  ASSERT_EQ(to_a.size(), 1u);
  ASSERT_EQ(to_b.size(), 1u);
  EXPECT_NE(to_a[0].find("region_sn: 10"), std::string::npos) << to_a[0];
  EXPECT_NE(to_a[0].find("region_sn: 12"), std::string::npos) << to_a[0];
  EXPECT_EQ(to_a[0].find("region_sn: 13"), std::string::npos) << to_a[0];
  EXPECT_NE(to_b[0].find("region_sn: 13"), std::string::npos) << to_b[0];
  EXPECT_EQ(to_b[0].find("999"), std::string::npos) << to_b[0];

  // No region with a task, or no region at all: success without a call.
  EXPECT_TRUE(service_->StopEntityRelatedGCTasksBatch(1, "vol9", {}).Ok());
  EXPECT_TRUE(service_->StopEntityRelatedGCTasksBatch(1, "vol9", {999}).Ok());
  EXPECT_EQ(Requests(*gc_a_, "StopGCTasks").size() + Requests(*gc_b_, "StopGCTasks").size(), 2u);

  // One GC server answering an error fails the batch with its code; the other was asked all the same.
  ASSERT_TRUE(gc_b_->SetKnob("code=StopGCTasks:7").Ok());
  // The GC server's 7 comes back negated as -7. Regions 10 and 13 belong to different servers, so
  // the second request seen at gc_a_ shows that the failing group did not hold back the other one.
  const common::Error failed = service_->StopEntityRelatedGCTasksBatch(1, "vol9", {10, 13});
  EXPECT_EQ(failed.Code(), -7);
  EXPECT_EQ(std::string(failed.Message()), "stop gc failed");
  EXPECT_EQ(Requests(*gc_a_, "StopGCTasks").size(), 2u);

  // An address that cannot be used for a channel fails its group.
  testutil::ListGcTask(Tessaron::GetInstance()->gc_task_mgr(), "not an address", 5, 14);
  ASSERT_TRUE(gc_b_->SetKnob("code=StopGCTasks:0").Ok());
  // Region 14 is listed under a name no channel can be opened to, while gc_b_ answers normally
  // again. The batch fails for 14 and still reaches gc_b_ for 13, its third request after the
  // first batch and the one answered with an error.
  EXPECT_FALSE(service_->StopEntityRelatedGCTasksBatch(1, "vol9", {14, 13}).Ok());
  EXPECT_EQ(Requests(*gc_b_, "StopGCTasks").size(), 3u);
}

// A region the space model no longer places (deleted since the stop was grouped) keeps its entry in the
// request, in its place, as slot 0, region 0.
TEST_F(RegionEntityEtcdTest, AStopBatchSendsARegionWithoutSlotAsSlotZeroRegionZero) {
  PutRecord("vol9", 0, 10, 1);  // slot 5
  ASSERT_NO_FATAL_FAILURE(LeadFast());
  GcStub stub(gc_a_->name());
  rpc::ChannelOptions options;
  ASSERT_TRUE(stub.Init(gc_a_->name(), options).Ok());
  StopGCTasksBatchContext ctx;
  // The stub is called directly here, so the test has to do the caller's part: the count must hold
  // the number of batches before the call is issued, since WaitAll waits for that many to report.
  ctx.batch_count.store(1);
  std::vector<int64_t> regions = {998, 10};
  stub.StopGCTasksBatch(1, regions, &ctx);
  ctx.WaitAll();
  EXPECT_EQ(ctx.err_count.load(), 0);
  const std::vector<std::string> sent = Requests(*gc_a_, "StopGCTasks");
  ASSERT_EQ(sent.size(), 1u);
  // The text form leaves out fields that are zero, so the entry for 998 prints as empty braces. It
  // stays ahead of region 10 because the entries follow the order of the list passed in; dropping
  // it would shift the others.
  EXPECT_EQ(sent[0], "pool_id: 1 slot_region_info { } slot_region_info { slot_sn: 5 region_sn: 10 }");
}

TEST_F(RegionEntityEtcdTest, StartRollbackAnswersTheNextVersionAndChecksTheCountFirst) {
  PutRecord("vol9", 0, 12, 3);
  PutRecord("vol9", 1, 10, 6);
  PutRecord("vol8", 0, 14, 1);
  PutRecord("vol8", 1, 15, 1);
  PutRecord("vol8", 2, 16, 1);
  ASSERT_NO_FATAL_FAILURE(LeadFast());
  // The answer is one above the highest version among the regions: the stored versions are 3 and
  // 6, so the rollback gets 7.
  const slotmasterpb::StartEntityRollbackResponse started = Start("vol9", {0, 1});
  EXPECT_EQ(started.header().err().code(), 0);
  EXPECT_EQ(started.entity_version(), 7);
  // The key prefix is joined to a std::string because two character literals cannot be added.
  EXPECT_EQ(Etcdctl(keys::kEntityStatus + std::string("vol9")), "rollbacking");

  Put(keys::kEntityStatus + std::string("vol8"), "normal");
  // vol8 has three regions and only two are named, so the request is refused. The count is checked
  // before anything is written, which is why the status put just above is still "normal"
  // afterwards.
  const slotmasterpb::StartEntityRollbackResponse refused = Start("vol8", {0, 1});
  EXPECT_EQ(refused.header().err().code(), 13258);
  EXPECT_EQ(refused.header().err().msg(), "invalid regions input, please check entity's regions");
  EXPECT_EQ(Etcdctl(keys::kEntityStatus + std::string("vol8")), "normal");

  // With no regions the highest version counts as 0, and the next is 1. The empty list passes the
  // count check because the entity has no regions either.
  EXPECT_EQ(Start("none", {}).entity_version(), 1);
  EXPECT_EQ(Start("", {}).header().err().code(), 13203);
  ASSERT_TRUE(Tessaron::GetInstance()->SetControlSwitch("off").Ok());
  EXPECT_EQ(Start("vol9", {0, 1}).header().err().code(), 13235);
}

TEST_F(RegionEntityEtcdTest, RollbackStopsGcOnceFinishesWhenAllRegionsDidAndRemembersWhichRollbackRan) {
  PutRecord("vol9", 0, 12, 5);  // slot 1, a_
  PutRecord("vol9", 1, 10, 6);  // slot 5, b_
  ASSERT_NO_FATAL_FAILURE(LeadFast());
  GcTask(12, *gc_a_);
  GcTask(10, *gc_b_);
  ASSERT_EQ(Start("vol9", {0, 1}).entity_version(), 7);

  // Every region must have reached the version to roll back to. Region 0 is at 5 and 6 is asked
  // for, so the call is refused although region 1, at 6, would qualify.
  const slotmasterpb::GetEntityRollbackStatusResponse bad = Status("vol9", {0, 1}, 6, 7);  // 5 is below 6
  EXPECT_EQ(bad.header().err().code(), 13203);
  EXPECT_EQ(bad.header().err().msg(), "input version is invalid.");
  EXPECT_EQ(Status("vol9", {0}, 4, 7).header().err().code(), 13258);
  // Both refusals came before any slot server was called, so a bad request cannot leave some of
  // the regions rolled back.
  EXPECT_TRUE(Requests(*a_, "RollbackRegionsVersion").empty());

  ASSERT_TRUE(a_->SetKnob("status=12:2").Ok());  // still processing
  // Region 10 on b_ is done and region 12 on a_ is not, so the entity as a whole is still rolling
  // back. No version is written for the finished one either: versions change for all regions
  // together or not at all.
  const slotmasterpb::GetEntityRollbackStatusResponse running = Status("vol9", {0, 1}, 4, 7);
  EXPECT_EQ(running.header().err().code(), 0);
  EXPECT_EQ(running.status(), slotmasterpb::ROLLBACKING);
  EXPECT_EQ(Version("vol9", 0), 5);
  EXPECT_EQ(Version("vol9", 1), 6);
  // The stop is recorded in etcd, and later polls go by this key. That is how repeated calls of
  // Status avoid stopping the GC tasks again.
  EXPECT_EQ(Etcdctl(keys::kEntityGcStatus + std::string("vol9")), "gc_stopped");
  EXPECT_EQ(Requests(*gc_a_, "StopGCTasks").size(), 1u);
  EXPECT_EQ(Requests(*gc_b_, "StopGCTasks").size(), 1u);
  const std::vector<std::string> sent = Requests(*b_, "RollbackRegionsVersion");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_NE(sent[0].find("rollback_version: 4"), std::string::npos) << sent[0];
  EXPECT_NE(sent[0].find("new_version: 7"), std::string::npos) << sent[0];

  // b_ reports a_'s region in place of its own: one region finished twice is not two.
  ASSERT_TRUE(a_->SetKnob("status=12:3").Ok());
  ASSERT_TRUE(b_->SetKnob("report_as=10:12").Ok());
  // a_ now reports region 12 finished and b_ reports 12 too, instead of 10. A plain count of
  // finished answers would give 2 of 2 and end the rollback while nobody has vouched for region
  // 10, so the finished regions have to be matched by sn.
  EXPECT_EQ(Status("vol9", {0, 1}, 4, 7).status(), slotmasterpb::ROLLBACKING);
  ASSERT_TRUE(b_->SetKnob("clear").Ok());

  const slotmasterpb::GetEntityRollbackStatusResponse done = Status("vol9", {0, 1}, 4, 7);
  EXPECT_EQ(done.header().err().code(), 0);
  EXPECT_EQ(done.status(), slotmasterpb::ROLLBACK_FINISH);
  // Both regions end at one version, one above the new version of the rollback: 7 + 1 = 8,
  // whatever they had before (5 and 6).
  EXPECT_EQ(Version("vol9", 0), 8);
  EXPECT_EQ(Version("vol9", 1), 8);
  EXPECT_EQ(Etcdctl(keys::kEntityStatus + std::string("vol9")), "normal");
  EXPECT_EQ(Etcdctl(keys::kEntityGcStatus + std::string("vol9")), "normal");
  // The pair of rollback version and new version is kept after the entity is back to "normal".
  // From the status alone a finished rollback could not be told from one that never ran.
  EXPECT_EQ(Etcdctl(keys::kEntityRollback + std::string("vol9")), "4,7");
  // GC was stopped by the first request only.
  EXPECT_EQ(Requests(*gc_a_, "StopGCTasks").size(), 1u);
  EXPECT_EQ(Requests(*gc_b_, "StopGCTasks").size(), 1u);

  // The first round asks the service that ran the rollback, the second a fresh one with nothing in
  // memory. The same pair must be answered as finished both times, and the pair 1, 2 refused with
  // 13234 both times.
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(Status("vol9", {0, 1}, 4, 7).status(), slotmasterpb::ROLLBACK_FINISH) << round;
    const slotmasterpb::GetEntityRollbackStatusResponse other = Status("vol9", {0, 1}, 1, 2);
    EXPECT_EQ(other.header().err().code(), 13234) << round;
    EXPECT_EQ(other.status(), slotmasterpb::NORMAL) << round;
    // A new master knows the rollback from the coordinator alone.
    service_ = std::make_shared<RegionServiceImpl>("etcd", etcd_->endpoint());
    // The replacement needs the same wiring as the first service, and the singleton has to be
    // pointed at it, or it would go on holding the old one.
    service_->set_register_service(&registration_);
    Tessaron::GetInstance()->set_region_service(service_);
  }
  // A "normal" entity that never rolled back has nothing finished to report.
  Put(keys::kEntityStatus + std::string("never"), "normal");
  // Here the status key says "normal" but no finished pair is stored, so the request is refused
  // rather than taken for a rollback that has completed.
  EXPECT_EQ(Status("never", {}, 1, 2).header().err().code(), 13234);
}

TEST_F(RegionEntityEtcdTest, ARollbackSlotCallThatFailsAnswersItsCodeAndChangesNoVersion) {
  PutRecord("vol9", 0, 12, 5);
  PutRecord("vol9", 1, 10, 6);
  ASSERT_NO_FATAL_FAILURE(LeadFast());
  ASSERT_EQ(Start("vol9", {0, 1}).header().err().code(), 0);
  ASSERT_TRUE(b_->SetKnob("code=RollbackRegionsVersion:-13160").Ok());
  // The slot server's code is passed on unchanged, sign included. The entity stays "rollbacking",
  // since a failed call does not end the rollback.
  const slotmasterpb::GetEntityRollbackStatusResponse failed = Status("vol9", {0, 1}, 4, 7);
  EXPECT_EQ(failed.header().err().code(), -13160);
  EXPECT_EQ(failed.status(), slotmasterpb::NORMAL);
  EXPECT_EQ(Version("vol9", 1), 6);
  EXPECT_EQ(Etcdctl(keys::kEntityStatus + std::string("vol9")), "rollbacking");
}

TEST_F(RegionEntityEtcdTest, CopyCallsOneSlotServerPerTargetSlotAndRestoresGcOnlyWhenComplete) {
  for (int index = 0; index < 3; ++index) PutRecord("src", index, 20 + index, 4);
  // The requests are grouped by the slot of the target region, not of the source. Targets 10 and
  // 16 both fall into slot 5 (10 % 6 = 16 % 6 = 4) and 13 into slot 2, so three copies take two
  // calls.
  PutRecord("dst", 0, 10, 1);  // slot 5, b_
  PutRecord("dst", 1, 16, 1);  // slot 5, b_
  PutRecord("dst", 2, 13, 1);  // slot 2, a_
  ASSERT_NO_FATAL_FAILURE(LeadFast());
  // One task lies on a source region (21) and one on a target region (13), at different GC
  // servers, so the counts further down show that GC is stopped for both entities.
  GcTask(21, *gc_a_);
  GcTask(13, *gc_b_);

  ASSERT_TRUE(b_->SetKnob("status=16:2").Ok());  // kProcessing_Copy
  // An unfinished region is not an error: the answer carries code 0 and progress as 2 of 3, and
  // the caller has to compare the two numbers to see whether the copy is complete.
  const slotmasterpb::CopyEntityVersionResponse partial = Copy("src", "dst", {0, 1, 2});
  EXPECT_EQ(partial.header().err().code(), 0);
  EXPECT_EQ(partial.success_region_indexs_num(), 2);
  EXPECT_EQ(partial.region_indexs_num(), 3);
  // GC must stay stopped on both entities while a copy is still running. The loop variable is a
  // std::string so that it can be appended to the key prefix.
  for (const std::string entity : {"src", "dst"}) {
    EXPECT_EQ(Etcdctl(keys::kEntityStatus + entity), "gc_stopped") << entity;
    EXPECT_EQ(Etcdctl(keys::kEntityGcStatus + entity), "gc_stopped") << entity;
  }
  const std::vector<std::string> to_b = Requests(*b_, "CopyRegionsVersion");
  ASSERT_EQ(to_b.size(), 1u);
  // Within a request the regions go out in ascending order here, 10 before 16. The source's
  // address travels along because source and target may sit on different slot servers: 20 % 6 + 1
  // = 3 is one of a_'s slots while the target is on b_.
  EXPECT_LT(to_b[0].find("region_sn: 10"), to_b[0].find("region_sn: 16")) << to_b[0];
  EXPECT_NE(to_b[0].find("source_region_sn: 20"), std::string::npos) << to_b[0];
  EXPECT_NE(to_b[0].find("source_slot_addr: \"" + a_->name()), std::string::npos) << to_b[0];  // sn 20: slot 3
  ASSERT_EQ(Requests(*a_, "CopyRegionsVersion").size(), 1u);
  EXPECT_EQ(Requests(*gc_a_, "StopGCTasks").size(), 1u);
  EXPECT_EQ(Requests(*gc_b_, "StopGCTasks").size(), 1u);

  ASSERT_TRUE(b_->SetKnob("clear").Ok());
  const slotmasterpb::CopyEntityVersionResponse complete = Copy("src", "dst", {0, 1, 2});
  EXPECT_EQ(complete.header().err().code(), 0);
  EXPECT_EQ(complete.success_region_indexs_num(), 3);
  EXPECT_EQ(complete.region_indexs_num(), 3);
  // Only a complete copy sets both keys of both entities back to "normal".
  for (const std::string entity : {"src", "dst"}) {
    EXPECT_EQ(Etcdctl(keys::kEntityStatus + entity), "normal") << entity;
    EXPECT_EQ(Etcdctl(keys::kEntityGcStatus + entity), "normal") << entity;
  }
  // The repeat found GC stopped on both and did not stop it again.
  EXPECT_EQ(Requests(*gc_a_, "StopGCTasks").size(), 1u);

  // A repeated index is sent once and counts twice: the copy completes, GC runs again.
  const slotmasterpb::CopyEntityVersionResponse repeated = Copy("src", "dst", {2, 2});
  // Success is counted per index in the request, not per region. Region 13 finishes once and index
  // 2 is listed twice, giving 2 of 2; counting the region once would give 1 of 2 and leave GC
  // stopped for good.
  EXPECT_EQ(repeated.header().err().code(), 0);
  EXPECT_EQ(repeated.success_region_indexs_num(), 2);
  EXPECT_EQ(repeated.region_indexs_num(), 2);
  const std::string once = Requests(*a_, "CopyRegionsVersion").back();
  const size_t first = once.find("region_sn: 13");
  ASSERT_NE(first, std::string::npos) << once;
  EXPECT_EQ(once.find("region_sn: 13", first + 1), std::string::npos) << once;
  for (const std::string entity : {"src", "dst"}) {
    EXPECT_EQ(Etcdctl(keys::kEntityGcStatus + entity), "normal") << entity;
  }
  // Not finished, a repeated index counts for none of its entries.
  ASSERT_TRUE(a_->SetKnob("status=13:2").Ok());
  // Index 2 (region 13) is unfinished and listed twice, index 0 (region 10) is finished, so the
  // answer is 1 of 3.
  const slotmasterpb::CopyEntityVersionResponse unfinished = Copy("src", "dst", {2, 0, 2});
  EXPECT_EQ(unfinished.header().err().code(), 0);
  EXPECT_EQ(unfinished.success_region_indexs_num(), 1);
  EXPECT_EQ(unfinished.region_indexs_num(), 3);
}

TEST_F(RegionEntityEtcdTest, ACopyReadsAndSendsARepeatedIndexOnce) {
  PutRecord("src", 0, 20, 4);
  PutRecord("dst", 0, 13, 1);  // slot 2, a_
  ASSERT_NO_FATAL_FAILURE(LeadFast());
  // Each call finds GC running on both entities (the one before finished) and stops it again.
  service_requests_->Clear();
  const slotmasterpb::CopyEntityVersionResponse copied = Copy("src", "dst", {0});
  EXPECT_EQ(copied.success_region_indexs_num(), 1);
  const int64_t once = service_requests_->RoundTrips();
  // The simulators' records cannot be reset between the two calls, so this is the baseline taken
  // off the later count, whereas the etcd round trips are cleared before each call.
  const size_t sent = RegionsSent(*a_, "CopyRegionsVersion");
  service_requests_->Clear();
  const slotmasterpb::CopyEntityVersionResponse repeated = Copy("src", "dst", std::vector<int32_t>(200, 0));
  EXPECT_EQ(repeated.header().err().code(), 0);
  EXPECT_EQ(repeated.success_region_indexs_num(), 200);
  EXPECT_EQ(repeated.region_indexs_num(), 200);
  // Listing index 0 two hundred times costs exactly what listing it once does; only the two counts
  // in the answer grow with the list.
  EXPECT_EQ(service_requests_->RoundTrips(), once);
  EXPECT_EQ(RegionsSent(*a_, "CopyRegionsVersion") - sent, 2u);  // the target and its source, once
  EXPECT_EQ(Etcdctl(keys::kEntityGcStatus + std::string("dst")), "normal");
}

TEST_F(RegionEntityEtcdTest, CopyToAMissingTargetRegionCallsNoSlotServer) {
  for (int index = 0; index < 3; ++index) PutRecord("src", index, 20 + index, 4);
  PutRecord("dst", 0, 10, 1);
  PutRecord("dst", 1, 16, 1);
  ASSERT_NO_FATAL_FAILURE(LeadFast());
  // Index 2 has no target record. Indexes 0 and 1 could have been copied, yet no slot server is
  // called: all regions are resolved before the first copy goes out.
  const slotmasterpb::CopyEntityVersionResponse failed = Copy("src", "dst", {0, 1, 2});
  EXPECT_EQ(failed.header().err().code(), -13201);
  EXPECT_EQ(failed.header().err().msg(), "get region info from etcd failed.");
  // The order of steps shows in the keys. GC of the source was stopped before the missing target
  // was noticed, and the target's key was never written.
  EXPECT_EQ(Etcdctl(keys::kEntityGcStatus + std::string("src")), "gc_stopped");
  EXPECT_EQ(Etcdctl(keys::kEntityGcStatus + std::string("dst")), "");
  EXPECT_TRUE(Requests(*a_, "CopyRegionsVersion").empty());
  EXPECT_TRUE(Requests(*b_, "CopyRegionsVersion").empty());

  ASSERT_TRUE(Tessaron::GetInstance()->SetControlSwitch("off").Ok());
  EXPECT_EQ(Copy("src", "dst", {0}).header().err().code(), 13235);
}

TEST_F(RegionEntityEtcdTest, VersionCapacityGroupsBySlotAndReportsProgress) {
  PutRecord("vol9", 0, 12, 1);  // slot 1, a_
  PutRecord("vol9", 1, 10, 1);  // slot 5, b_
  PutRecord("vol9", 2, 16, 1);  // slot 5, b_
  PutRecord("base", 0, 14, 1);  // slot 3, a_
  ASSERT_NO_FATAL_FAILURE(LeadFast());
  for (const char* knob : {"capacity=12:100"}) ASSERT_TRUE(a_->SetKnob(knob).Ok());
  for (const char* knob : {"capacity=10:20", "capacity=16:3"}) ASSERT_TRUE(b_->SetKnob(knob).Ok());

  // Builds the request with the versions unsorted and one repeated, and makes index 0 a clone of
  // region 0 of "base" at version 2. The other indexes are plain.
  auto ask = [this](const std::vector<int32_t>& indexes) {
    slotmasterpb::ComputerEntityVersionsCapacityRequest request;
    request.set_entity_id("vol9");
    for (int64_t version : {5, 3, 5}) request.add_versions(version);
    for (int32_t index : indexes) {
      auto* info = request.add_region_indexs_info();
      info->set_region_index(index);
      if (index == 0) {
        info->set_clone(true);
        info->set_clone_version(2);
        info->set_clone_region_index(0);
      }
    }
    request.set_clone_entity_id("base");
    return Call(&RegionServiceImpl::ComputerEntityVersionsCapacity, request);
  };

  const slotmasterpb::ComputerEntityVersionsCapacityResponse all = ask({0, 1, 2});
  EXPECT_EQ(all.header().err().code(), 0);
  // 100 for region 12, 20 for region 10 and 3 for region 16.
  EXPECT_EQ(all.capacity(), 123);
  EXPECT_EQ(all.status(), slotmasterpb::kFinish);
  const std::vector<std::string> to_b = Requests(*b_, "GetRegionsVersionCapacity");
  // Regions 10 and 16 share slot 5 and so one request.
  ASSERT_EQ(to_b.size(), 1u);
  EXPECT_NE(to_b[0].find("versions: 3 versions: 5 }"), std::string::npos) << to_b[0];  // [5, 3, 5] sent as [3, 5]
  EXPECT_LT(to_b[0].find("region_sn: 10"), to_b[0].find("region_sn: 16")) << to_b[0];
  const std::vector<std::string> to_a = Requests(*a_, "GetRegionsVersionCapacity");
  ASSERT_EQ(to_a.size(), 1u);
  EXPECT_NE(to_a[0].find("clone_region_sn: 14"), std::string::npos) << to_a[0];
  EXPECT_NE(to_a[0].find("clone_slot_addr: \"" + a_->name() + "\""), std::string::npos) << to_a[0];

  ASSERT_TRUE(b_->SetKnob("status=16:2").Ok());  // processing
  const slotmasterpb::ComputerEntityVersionsCapacityResponse processing = ask({0, 1, 2});
  // One unfinished region makes the whole answer kProcessing. The capacity it has reported so far
  // is included, so the sum may be read as a running total.
  EXPECT_EQ(processing.status(), slotmasterpb::kProcessing);
  EXPECT_EQ(processing.capacity(), 123);
  ASSERT_TRUE(b_->SetKnob("status=16:3").Ok());  // finished again
  ASSERT_TRUE(b_->SetKnob("status=10:1").Ok());  // in error: not finished, its capacity still counts
  const slotmasterpb::ComputerEntityVersionsCapacityResponse in_error = ask({0, 1, 2});
  EXPECT_EQ(in_error.header().err().code(), 0);
  EXPECT_EQ(in_error.status(), slotmasterpb::kProcessing);
  EXPECT_EQ(in_error.capacity(), 123);

  // An empty list is valid: nothing is left to measure, so the answer is finished with capacity 0.
  const slotmasterpb::ComputerEntityVersionsCapacityResponse none = ask({});
  EXPECT_EQ(none.header().err().code(), 0);
  EXPECT_EQ(none.capacity(), 0);
  EXPECT_EQ(none.status(), slotmasterpb::kFinish);

  const size_t calls = Requests(*a_, "GetRegionsVersionCapacity").size();
  const slotmasterpb::ComputerEntityVersionsCapacityResponse missing = ask({1, 7, 2});
  EXPECT_EQ(missing.header().err().code(), 13201);
  EXPECT_NE(missing.header().err().msg().find("1_1_vol9_7"), std::string::npos) << missing.header().err().msg();
  EXPECT_EQ(missing.status(), slotmasterpb::kInit);
  EXPECT_EQ(Requests(*a_, "GetRegionsVersionCapacity").size(), calls);

  ASSERT_TRUE(a_->SetKnob("code=GetRegionsVersionCapacity:-13160").Ok());
  // One failing server fails the whole query. What b_ measured for region 10 is dropped, so a
  // partial sum is never mistaken for the capacity.
  const slotmasterpb::ComputerEntityVersionsCapacityResponse failed = ask({0, 1});
  EXPECT_EQ(failed.header().err().code(), -13160);
  EXPECT_EQ(failed.capacity(), 0);
  EXPECT_EQ(failed.status(), slotmasterpb::kInit);
}

// One call of ComputerEntityVersionsCapacity for `entity` with `entries` (index, clone, clone version,
// clone index) and clone entity `clone_entity`, versions 5, 3, 5.
struct CapacityEntry {
  int32_t index;
  // The defaults describe a plain region, so an entry written as {7} asks for index 7 without a
  // clone.
  bool clone = false;
  int64_t clone_version = 0;
  int32_t clone_index = 0;
};

// The clone entity is set even when no entry is a clone, which lets a test check that an unusable
// one does no harm as long as nothing refers to it.
slotmasterpb::ComputerEntityVersionsCapacityRequest CapacityRequest(const std::string& entity,
                                                                    const std::vector<CapacityEntry>& entries,
                                                                    const std::string& clone_entity = "base") {
  slotmasterpb::ComputerEntityVersionsCapacityRequest request;
  request.set_entity_id(entity);
  for (int64_t version : {5, 3, 5}) request.add_versions(version);
  for (const CapacityEntry& entry : entries) {
    auto* info = request.add_region_indexs_info();
    info->set_region_index(entry.index);
    info->set_clone(entry.clone);
    info->set_clone_version(entry.clone_version);
    info->set_clone_region_index(entry.clone_index);
  }
  request.set_clone_entity_id(clone_entity);
  return request;
}

TEST_F(RegionEntityEtcdTest, VersionCapacityAnswersCountEveryEntryAndSendEachMeasurementOnce) {
  PutRecord("vol9", 0, 12, 1);  // slot 1, a_
  PutRecord("vol9", 1, 10, 1);  // slot 5, b_
  PutRecord("vol9", 2, 16, 1);  // slot 5, b_
  PutRecord("base", 0, 14, 1);  // slot 3, a_
  PutRecord("base", 1, 15, 1);  // slot 4, b_
  // A record that exists but cannot be parsed, to be told apart from index 7, which has no record
  // at all.
  Put(keys::kRegions + std::string("1_1_vol9_5"), "garbage");
  ASSERT_NO_FATAL_FAILURE(LeadFast());
  ASSERT_TRUE(a_->SetKnob("capacity=12:100").Ok());
  // Region 16 stays unfinished for the whole table, so each case that measures index 2 has to
  // answer kProcessing.
  for (const char* knob : {"capacity=10:20", "capacity=16:3", "status=16:2"}) ASSERT_TRUE(b_->SetKnob(knob).Ok());

  const CapacityEntry plain0{0}, plain1{1}, plain2{2};
  const CapacityEntry clone_v2{0, true, 2, 0}, clone_v3{0, true, 3, 0}, clone_src1{0, true, 2, 1};
  const CapacityEntry plain0_other_fields{0, false, 9, 1};  // a plain entry's clone fields ask nothing
  // One row of the table: what is asked, the full answer expected and how many measurements may
  // reach the slot servers.
  struct Case {
    const char* name;
    std::vector<CapacityEntry> entries;
    std::string clone_entity;
    int32_t code;
    std::string msg;
    int64_t capacity;
    slotmasterpb::ComputerEntityVersionsStatusType status;
    size_t sent;  // measurements sent to the slot servers
  };
  // Each entry adds its capacity, but equal ones are measured once. Entries 1, 2, 1, 1 give 20 + 3
  // + 20 + 20 = 63 from two measurements. The six entries on index 0 give 600 from four, as clones
  // differ by version and by source index while a plain entry ignores its clone fields. Errors are
  // reported for the first bad entry in request order, so 7 is named and not 8, and a clone's
  // missing source comes before a later missing region. On an error nothing is measured.
  const std::vector<Case> cases = {
      {"repeated region", {plain0, plain0, plain0}, "base", 0, "", 300, slotmasterpb::kFinish, 1},
      {"repeats of two regions of one slot", {plain1, plain2, plain1, plain1}, "base", 0, "", 63,
       slotmasterpb::kProcessing, 2},
      {"an unfinished region repeated", {plain2, plain2}, "base", 0, "", 6, slotmasterpb::kProcessing, 1},
      {"clones by version and source", {clone_v2, clone_v2, clone_v3, clone_src1, plain0, plain0_other_fields},
       "base", 0, "", 600, slotmasterpb::kFinish, 4},
      {"a missing region", {plain0, {7}, {8}, plain0}, "base", 13201,
       "region key:/tarn/qz/regions/1_1_vol9_7,does not exist.", 0, slotmasterpb::kInit, 0},
      {"a missing source", {plain1, {0, true, 2, 9}, {8}}, "base", 13201,
       "region key:/tarn/qz/regions/1_1_base_9,does not exist.", 0, slotmasterpb::kInit, 0},
      {"a region that does not parse", {plain0, {5}, {7}}, "base", 13203, "Parse region_status error.", 0,
       slotmasterpb::kInit, 0},
      {"a missing region before a clone of an unusable entity", {{7}, clone_v2}, "ba_se", 13201,
       "region key:/tarn/qz/regions/1_1_vol9_7,does not exist.", 0, slotmasterpb::kInit, 0},
      {"a clone of an unusable entity", {plain0, clone_v2}, "ba_se", 13203, "entity_id is invalid parameter.", 0,
       slotmasterpb::kInit, 0},
      {"no entry", {}, "ba_se", 0, "", 0, slotmasterpb::kFinish, 0},
  };
  for (const Case& c : cases) {
    // The count runs over all cases so far, so each case is judged by the difference it makes.
    const size_t sent = Measurements();
    const slotmasterpb::ComputerEntityVersionsCapacityResponse answer =
        Call(&RegionServiceImpl::ComputerEntityVersionsCapacity, CapacityRequest("vol9", c.entries, c.clone_entity));
    EXPECT_EQ(answer.header().err().code(), c.code) << c.name;
    EXPECT_EQ(answer.header().err().msg(), c.msg) << c.name;
    EXPECT_EQ(answer.capacity(), c.capacity) << c.name;
    EXPECT_EQ(answer.status(), c.status) << c.name;
    EXPECT_EQ(Measurements() - sent, c.sent) << c.name;
  }
}

TEST_F(RegionEntityEtcdTest, AVersionCapacityCostsWhatItDistinctlyAsks) {
  PutRecord("one", 0, 12, 1);  // slot 1, a_
  ASSERT_NO_FATAL_FAILURE(LeadFast());
  ASSERT_TRUE(a_->SetKnob("capacity=12:100").Ok());
  auto ask = [this](const std::string& entity, const std::vector<int32_t>& indexes) {
    std::vector<CapacityEntry> entries;
    // The counters are cleared after the setup and right before the call, so they hold the cost of
    // this one request.
    for (int32_t index : indexes) entries.push_back({index});
    service_requests_->Clear();
    return Call(&RegionServiceImpl::ComputerEntityVersionsCapacity, CapacityRequest(entity, entries));
  };

  // Index 0 of a one-region entity listed 200 times: one read, one measurement, the capacity of 200.
  const slotmasterpb::ComputerEntityVersionsCapacityResponse repeated = ask("one", std::vector<int32_t>(200, 0));
  EXPECT_EQ(repeated.header().err().code(), 0);
  // 200 entries of 100 each: the single measurement is multiplied by the number of entries naming
  // it.
  EXPECT_EQ(repeated.capacity(), 20000);
  EXPECT_EQ(repeated.status(), slotmasterpb::kFinish);
  EXPECT_EQ(service_requests_->RoundTrips(), 1);
  EXPECT_EQ(Measurements(), 1u);

  // 2,000 distinct regions of a 2,000-region entity: a few round trips.
  ASSERT_NO_FATAL_FAILURE(PutRecords("big", 2000, 1000));
  std::vector<int32_t> all;
  for (int32_t index = 0; index < 2000; ++index) all.push_back(index);
  // Records of "big" start at sn 1000, so sn 1999 is index 999. The knob goes to both simulators
  // so that the test need not work out which of them holds that region. The other regions report
  // nothing, and any sum with index 999 in it comes to 7.
  for (sim::SlotServerSim* sim : {a_.get(), b_.get()}) ASSERT_TRUE(sim->SetKnob("capacity=1999:7").Ok());  // index 999
  const slotmasterpb::ComputerEntityVersionsCapacityResponse every = ask("big", all);
  EXPECT_EQ(every.header().err().code(), 0);
  EXPECT_EQ(every.capacity(), 7);
  EXPECT_EQ(every.status(), slotmasterpb::kFinish);
  // The reads are batched by the number of operations allowed in a transaction; the 1 added covers
  // the remainder left by the integer division.
  EXPECT_LE(service_requests_->RoundTrips(), 2000 / static_cast<int64_t>(RegionServiceImpl::kMaxTxnOps) + 1);
  // Two of them, or 300: reads of what is asked, not of the whole entity.
  const slotmasterpb::ComputerEntityVersionsCapacityResponse two = ask("big", {999, 5});
  EXPECT_EQ(two.capacity(), 7);
  EXPECT_EQ(service_requests_->RoundTrips(), 1);
  // Exactly the two records asked for are read, although the entity has 2,000.
  EXPECT_EQ(service_requests_->pairs_read, 2);
  std::vector<int32_t> last;
  for (int32_t index = 1700; index < 2000; ++index) last.push_back(index);
  // Index 999 lies apart from the block 1700 to 1999, so the 301 regions are not one contiguous
  // range. Reading the whole entity to serve them would break the limit on pairs below.
  last.push_back(999);
  const slotmasterpb::ComputerEntityVersionsCapacityResponse some = ask("big", last);
  EXPECT_EQ(some.header().err().code(), 0);
  EXPECT_EQ(some.capacity(), 7);
  EXPECT_LE(service_requests_->RoundTrips(), 301 / static_cast<int64_t>(RegionServiceImpl::kMaxTxnOps) + 2);
  EXPECT_LT(service_requests_->pairs_read, 2000);
}

TEST_F(RegionEntityEtcdTest, EntityAndRegionCapacityQueries) {
  PutRecord("vol9", 0, 12, 1);  // slot 1, a_
  PutRecord("vol9", 1, 10, 1);  // slot 5, b_
  PutRecord("vol9", 2, 16, 1);  // slot 5, b_
  ASSERT_NO_FATAL_FAILURE(LeadFast());
  ASSERT_TRUE(a_->SetKnob("capacity=12:100").Ok());
  for (const char* knob : {"capacity=10:20", "capacity=16:3"}) ASSERT_TRUE(b_->SetKnob(knob).Ok());

  // Starts at a value no query returns, so that a 0 found later was really written by the call.
  int64_t capacity = -1;
  ASSERT_TRUE(service_->QueryCloudDiskCapacity(1, "vol9", &capacity, "chunk").Ok());
  EXPECT_EQ(capacity, 123);
  EXPECT_EQ(Requests(*b_, "GetRegionsCapacity").size(), 1u);
  ASSERT_TRUE(service_->QueryCloudDiskCapacity(1, "empty", &capacity, "total").Ok());
  EXPECT_EQ(capacity, 0);
  // Another pool holds no regions: capacity 0, and no slot server is asked.
  capacity = -1;
  ASSERT_TRUE(service_->QueryCloudDiskCapacity(2, "vol9", &capacity, "chunk").Ok());
  EXPECT_EQ(capacity, 0);
  EXPECT_EQ(Requests(*b_, "GetRegionsCapacity").size(), 1u);

  // The name is made of pool, entity and region index, so this is index 1 of vol9, region 10.
  // Index 8 below has no record and fails.
  ASSERT_TRUE(service_->QueryRegionCapacity("1_vol9_1", &capacity, "chunk").Ok());
  EXPECT_EQ(capacity, 20);
  ASSERT_TRUE(service_->QueryRegionCapacity("1_vol9_1", &capacity, "valid").Ok());
  EXPECT_EQ(capacity, 20);
  EXPECT_FALSE(service_->QueryRegionCapacity("1_vol9_8", &capacity, "chunk").Ok());

  capacity = -1;
  ASSERT_TRUE(b_->SetKnob("code=GetRegionsCapacity:-13160").Ok());
  EXPECT_EQ(service_->QueryCloudDiskCapacity(1, "vol9", &capacity, "valid").Code(), -13160);
  // On an error the output is left as it was. The code alone tells whether the value may be used.
  EXPECT_EQ(capacity, -1);

  ASSERT_TRUE(Tessaron::GetInstance()->SetControlSwitch("off").Ok());
  for (const char* type : {"chunk", "valid", "total"}) {
    // Called directly, the service gives the refusal as a negative code, while the responses of
    // the calls above carry it as 13235.
    EXPECT_EQ(service_->QueryCloudDiskCapacity(1, "vol9", &capacity, type).Code(), -13235) << type;
  }
}

TEST_F(RegionEntityEtcdTest, ChunkScanResultsRenderOneBlockPerSpace) {
  // No region records are stored: the rows of the result come from what the slot servers report,
  // here the regions named by the two knobs.
  ASSERT_NO_FATAL_FAILURE(LeadFast());
  ASSERT_TRUE(a_->SetKnob("capacity=12:100").Ok());
  ASSERT_TRUE(b_->SetKnob("capacity=10:20").Ok());
  std::string result;
  service_->GetScanRegionChunkResult(&result);
  const std::string head = "space:1, error:0, finished:true:\n\n";
  ASSERT_EQ(result.substr(0, head.size()), head) << result;
  ASSERT_EQ(result.back(), '\n');
  size_t at = 0;
  for (const char* column : {"SLOTSERVER", "SLOT SN", "REGION SN", "CHUNK AMOUNT", "GC CHUNK AMOUNT"}) {
    const size_t found = result.find(column, at);
    ASSERT_NE(found, std::string::npos) << column << " in " << result;
    // Each search starts where the last column was found, which fixes the order as well as the
    // presence. "CHUNK AMOUNT" is also part of "GC CHUNK AMOUNT"; were the GC column first, the
    // plain name would match inside it and the search for the GC column from there would fail.
    at = found;
  }
  EXPECT_NE(result.find(a_->name()), std::string::npos) << result;
  EXPECT_NE(result.find("100"), std::string::npos) << result;
  EXPECT_NE(result.find(b_->name()), std::string::npos) << result;

  ASSERT_TRUE(b_->SetKnob("code=GetRegionChunkAmount:-13160").Ok());
  service_->GetScanRegionChunkResult(&result);
  // The string still held the first result, and finding the header at position 0 shows that it is
  // replaced, not appended to. The scan counts as finished in spite of the error; the rows of the
  // failing server are simply absent.
  EXPECT_EQ(result.rfind("space:1, error:1", 0), 0u) << result;
  EXPECT_NE(result.find(", finished:true:\n\n"), std::string::npos) << result;
  EXPECT_EQ(result.find(b_->name()), std::string::npos) << result;

  slotserverpb::GetResultOfRegionChunkAmountResponse reply;
  auto* amount = reply.add_amount();
  amount->set_slot_sn(4);
  amount->set_region_sn(10);
  amount->set_chunk_amount(7);
  amount->set_gc_chunk_amount(2);
  // The second server's reply is empty and adds no row, so the array holds one object per reported
  // region and not one per server.
  const boost::json::array rows = RegionChunkInfoToJson({{1, "10.0.0.1:80", reply}, {1, "10.0.0.2:80", {}}});
  EXPECT_EQ(boost::json::serialize(rows),
            R"([{"slotserver":"10.0.0.1:80","slot_sn":4,"region_sn":10,"chunk_amount":7,"gc_chunk_amount":2}])");
}

}  // namespace
}  // namespace qz
}  // namespace kv
}  // namespace tarn
}  // namespace quarn
