// The GC task table over the in-memory coordinator: task ids in blocks that never repeat (also when a
// bound cannot be written), the restore of the stored bound, the rings of the last five tasks per
// region, status reports, job lists, forgetting a GC server, and the grouping of regions to stop.
#include "kv/tessaron/gc_task_mgr.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "common/log/log_capture_testutil.h"
#include "kv/tessaron/coordinator_keys.h"
#include "kv/tessaron/registry_testutil.h"
#include "kv/tessaron/testing/gc_tasks_testutil.h"
#include "kv/tessaron/tessaron.h"

namespace quarn {
namespace tarn {
namespace kv {
namespace qz {
namespace {

using OpKind = testutil::FakeCoordinator::OpKind;
namespace coord = common::coordinator;

constexpr char kA[] = "127.0.0.5:9060";
constexpr char kB[] = "127.0.0.6:9060";

gcservicepb::ListGCJobsResponse Jobs(std::vector<std::pair<int64_t, int64_t>> tasks, int status = 1) {
  gcservicepb::ListGCJobsResponse response;
  response.set_space_id(1);
  for (const auto& [task_id, region_sn] : tasks) {
    gcservicepb::GcTaskInfo* info = response.add_task_infos();
    info->set_task_id(task_id);
    info->set_region_sn(region_sn);
    info->set_status(static_cast<gcservicepb::GcTaskInfo::Status>(status));
    info->set_gc_level(gcservicepb::kJobLevelDeep);
    info->set_version(9);
  }
  return response;
}

std::vector<int64_t> Ids(const std::vector<GcTaskInfo>& ring) {
  std::vector<int64_t> ids;
  for (const GcTaskInfo& info : ring) ids.push_back(info.task_id);
  return ids;
}

class GcTaskMgrTest : public testutil::RegistryOverFakeTest {
 protected:
  GcTaskMgr& mgr() { return *Tessaron::GetInstance()->gc_task_mgr(); }

  // The next id, or the error.
  common::Error Next(int64_t* id) {
    std::lock_guard<std::mutex> lock(mgr().mutex());
    return mgr().AssignTaskId(id);
  }

  std::string Bound() const { return fake_->Value(keys::kCurrentMaxGcTaskId).value_or(""); }
};

TEST_F(GcTaskMgrTest, IdsOfAFreshClusterAndTheirBlocks) {
  ASSERT_TRUE(mgr().RestoreGcTaskId());
  EXPECT_EQ(Bound(), "1000");
  int64_t id = 0;
  ASSERT_TRUE(Next(&id).Ok());
  EXPECT_EQ(id, 1);
  for (int64_t expected = 2; expected < 1000; ++expected) ASSERT_TRUE(Next(&id).Ok());
  EXPECT_EQ(id, 999);
  EXPECT_EQ(Bound(), "1000");
  ASSERT_TRUE(Next(&id).Ok());
  EXPECT_EQ(id, 1000);
  EXPECT_EQ(Bound(), "2000");
}

TEST_F(GcTaskMgrTest, AFailedBoundWriteHandsOutNoIdAndIdsNeverRepeat) {
  fake_->Set(keys::kCurrentMaxGcTaskId, "5000");
  ASSERT_TRUE(mgr().RestoreGcTaskId());
  EXPECT_EQ(Bound(), "6000");
  int64_t id = 0;
  ASSERT_TRUE(Next(&id).Ok());
  EXPECT_EQ(id, 5001);
  std::set<int64_t> handed{id};
  while (id < 5999) {
    ASSERT_TRUE(Next(&id).Ok());
    handed.insert(id);
  }
  fake_->FailKey(OpKind::kPut, keys::kCurrentMaxGcTaskId, coord::Error(14, "unavailable"));
  int64_t refused = -1;
  const common::Error err = Next(&refused);
  // MasterDB passes the coordinator's code on negated.
  EXPECT_EQ(err.Code(), -14);
  EXPECT_EQ(refused, -1);
  EXPECT_EQ(Bound(), "6000");
  EXPECT_EQ(mgr().current_task_id(), 5999);
  fake_->FailKey(OpKind::kPut, keys::kCurrentMaxGcTaskId, coord::Error());
  ASSERT_TRUE(Next(&id).Ok());
  EXPECT_EQ(id, 6000);
  EXPECT_TRUE(handed.insert(id).second);
  EXPECT_EQ(Bound(), "7000");
  // A new leader resumes after the stored bound.
  ASSERT_TRUE(mgr().RestoreGcTaskId());
  ASSERT_TRUE(Next(&id).Ok());
  EXPECT_EQ(id, 7001);
}

// A slot server's call for a GC task that gets its turn after this master's leadership ended is given
// no id and no GC server, and nothing is written.
TEST_F(GcTaskMgrTest, ATaskAskedForAfterLeadershipEndsGetsNothing) {
  ASSERT_TRUE(mgr().RestoreGcTaskId());
  const int64_t revision = fake_->revision();
  std::string gc_server = "none";
  int64_t task_id = -1;
  const common::Error refused = mgr().AddNewGcTask(7, "127.0.0.1:9050", &gc_server, &task_id);
  EXPECT_EQ(std::abs(refused.Code()), error::kCoordWriteFenced) << refused;
  EXPECT_EQ(gc_server, "none");
  EXPECT_EQ(task_id, -1);
  EXPECT_EQ(mgr().current_task_id(), 0);
  EXPECT_TRUE(mgr().RegionTasks(7).empty());
  EXPECT_EQ(fake_->revision(), revision);
}

TEST_F(GcTaskMgrTest, StoredBoundsThatDoAndDoNotParse) {
  struct Case {
    const char* stored;
    bool restored;
    const char* written;
  };
  const Case cases[] = {
      {"  5000abc", true, "6000"},
      {"abc", false, "abc"},
      {"99999999999999999999", false, "99999999999999999999"},
      {"9223372036854775807", false, "9223372036854775807"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    fake_->Set(keys::kCurrentMaxGcTaskId, c.stored);
    EXPECT_EQ(mgr().RestoreGcTaskId(), c.restored);
    EXPECT_EQ(Bound(), c.written);
  }
  fake_->Set(keys::kCurrentMaxGcTaskId, "10");
  fake_->FailNext(OpKind::kGet, 1, coord::Error(14, "unavailable"));
  EXPECT_FALSE(mgr().RestoreGcTaskId());
  fake_->FailNext(OpKind::kPut, 1, coord::Error(14, "unavailable"));
  EXPECT_FALSE(mgr().RestoreGcTaskId());
}

// The table's tests lead space 1, whose region map holds the regions they give tasks to.
class GcTaskTableTest : public GcTaskMgrTest {
 protected:
  void SetUp() override {
    GcTaskMgrTest::SetUp();
    LeadSpaceOne();
  }
};

TEST_F(GcTaskTableTest, JobListsFillRingsOfFive) {
  testutil::HoldRegions({50});
  mgr().UpdateGcServerTaskInfo(kA, Jobs({{1, 50}, {2, 50}, {3, 50}, {4, 50}, {5, 50}}, 0), 1);
  EXPECT_EQ(Ids(mgr().RegionTasks(50)), (std::vector<int64_t>{1, 2, 3, 4, 5}));
  EXPECT_EQ(mgr().QueuedTasks(kA), 5u);
  // A known id changes in place; a sixth pushes out the oldest (a queued one for a queued one).
  mgr().UpdateGcServerTaskInfo(kA, Jobs({{6, 50}}, 0), 2);
  mgr().UpdateGcServerTaskInfo(kA, Jobs({{3, 50}}, 2), 2);
  const std::vector<GcTaskInfo> ring = mgr().RegionTasks(50);
  EXPECT_EQ(Ids(ring), (std::vector<int64_t>{2, 3, 4, 5, 6}));
  EXPECT_EQ(ring[1].status, 2);
  EXPECT_EQ(ring[1].gc_server, kA);
  EXPECT_EQ(ring[4].gc_server, kA);
  EXPECT_EQ(mgr().QueuedTasks(kA), 4u);
  EXPECT_EQ(mgr().GcServerRegions(kA), (std::set<int64_t>{50}));
  // A report of the dropped id changes nothing.
  mgr().UpdateTaskInfo(50, kA, 1, slotmasterpb::ReportGcTaskStatusRequest_Status(3), 1, 1);
  EXPECT_EQ(Ids(mgr().RegionTasks(50)), (std::vector<int64_t>{2, 3, 4, 5, 6}));
  EXPECT_EQ(mgr().QueuedTasks(kA), 4u);
  // An empty list still answers.
  const std::string silent_one = "127.0.0.7:9060";
  mgr().UpdateGcServerTaskInfo(silent_one, Jobs({}), 3);
  EXPECT_TRUE(mgr().Responded(silent_one));
  mgr().CleanGcServerTaskInfo(kA);
  EXPECT_EQ(mgr().QueuedTasks(kA), 0u);
  std::lock_guard<std::mutex> lock(mgr().mutex());
  EXPECT_TRUE(mgr().ReturnFirstResponse(1, {}));
  EXPECT_TRUE(mgr().ReturnFirstResponse(1, {kA, silent_one}));
  EXPECT_FALSE(mgr().ReturnFirstResponse(1, {kA, "127.0.0.8:9060"}));
}

// A GC server that lists regions the master does not hold adds nothing, however many it lists; the
// summary line shows the count and only the first regions.
TEST_F(GcTaskTableTest, AListingOfRegionsTheMasterDoesNotHoldAddsNothing) {
  testutil::HoldRegions({60});
  mgr().UpdateGcServerTaskInfo(kA, Jobs({{7, 60}}), 1);
  const GcTaskMgr::TableSize before = mgr().Size();
  constexpr int64_t kListed = 100000;
  std::vector<std::pair<int64_t, int64_t>> unknown;
  for (int64_t i = 0; i < kListed; ++i) unknown.emplace_back(1000000 + i, 1000000 + i);
  common::testutil::LogCapture capture;
  for (int status : {0, 1}) mgr().UpdateGcServerTaskInfo(kB, Jobs(unknown, status), 2);
  EXPECT_EQ(mgr().Size(), before);
  EXPECT_TRUE(mgr().GcServerRegions(kB).empty());
  EXPECT_EQ(mgr().QueuedTasks(kB), 0u);
  EXPECT_TRUE(mgr().Responded(kB));
  std::string summary;
  for (const std::string& message : capture.Messages()) {
    if (message.find(std::string(" gc server:") + kB + " gc jobs return 100000 tasks, regions:") != std::string::npos) {
      summary = message;
    }
  }
  ASSERT_FALSE(summary.empty());
  const std::string head = summary.substr(0, 200);
  EXPECT_LT(summary.size(), 1024u) << head;
  EXPECT_NE(summary.find("regions:1000000,1000001,"), std::string::npos) << head;
  EXPECT_EQ(summary.substr(summary.size() - 16), ", and 99968 more") << head;
}

// A listing changes only its lister's own tasks: naming another server's task or region changes
// neither that record nor the lister's region set, so the lister's fault later leaves that ring.
TEST_F(GcTaskTableTest, AListingOfAnotherServersTasksLeavesThem) {
  testutil::HoldRegions({60, 61, 62});
  mgr().UpdateGcServerTaskInfo(kA, Jobs({{7, 60}}, 0), 1);
  // B names A's task (reported done), a new task of A's region, and one region of its own.
  mgr().UpdateGcServerTaskInfo(kB, Jobs({{7, 60}, {8, 60}}, 2), 2);
  mgr().UpdateGcServerTaskInfo(kB, Jobs({{9, 61}}, 0), 2);
  const std::vector<GcTaskInfo> ring = mgr().RegionTasks(60);
  ASSERT_EQ(ring.size(), 1u);
  EXPECT_EQ(ring[0].task_id, 7);
  EXPECT_EQ(ring[0].gc_server, kA);
  EXPECT_EQ(ring[0].status, 0);
  EXPECT_EQ(mgr().GcServerRegions(kB), (std::set<int64_t>{61}));
  EXPECT_EQ(mgr().QueuedTasks(kA), 1u);
  EXPECT_EQ(mgr().QueuedTasks(kB), 1u);

  mgr().CleanGcServerTaskInfo(kB);
  EXPECT_EQ(Ids(mgr().RegionTasks(60)), (std::vector<int64_t>{7}));
  EXPECT_TRUE(mgr().RegionTasks(61).empty());
  EXPECT_EQ(mgr().QueuedTasks(kB), 0u);
  // With its ring gone, 61 is refilled from whichever server lists it next.
  mgr().UpdateGcServerTaskInfo(kA, Jobs({{9, 61}}), 3);
  EXPECT_EQ(mgr().GcServerRegions(kA), (std::set<int64_t>{60, 61}));
}

// A listing records every task of its lister for the regions the master holds, queued ones past the
// bound too: the bound is for tasks the master hands out, while a listed task is one the server has,
// and leaving it out would let its region go to a second server.
TEST_F(GcTaskTableTest, AListingRecordsEveryTaskOfItsLister) {
  constexpr int64_t kBound = static_cast<int64_t>(GcTaskMgr::kMaxQueuedTasksPerGcServer);
  constexpr size_t kOver = GcTaskMgr::kMaxQueuedTasksPerGcServer + 1;
  std::vector<int64_t> regions;
  for (int64_t sn = 1; sn <= kBound + 3; ++sn) regions.push_back(sn);
  testutil::HoldRegions(regions);
  std::vector<std::pair<int64_t, int64_t>> queued;
  for (int64_t sn = 1; sn <= kBound + 1; ++sn) queued.emplace_back(sn, sn);
  mgr().UpdateGcServerTaskInfo(kA, Jobs(queued, 0), 1);
  EXPECT_EQ(mgr().QueuedTasks(kA), kOver);
  EXPECT_EQ(mgr().RegionTasks(kBound).size(), 1u);
  EXPECT_EQ(mgr().RegionTasks(kBound + 1).size(), 1u);
  EXPECT_EQ(mgr().GcServerRegions(kA).size(), kOver);
  struct Case {
    const char* server;
    int64_t task_id;
    int64_t region_sn;
    int status;
    size_t ring;      // records of the region afterwards
    size_t queued_a;  // afterwards
  };
  const Case cases[] = {
      {kA, kBound + 2, kBound + 2, 0, 1, kOver + 1},  // a new ring, queued
      {kA, 90001, 1, 0, 2, kOver + 2},                // appended to A's ring, queued
      {kA, kBound + 2, kBound + 2, 1, 1, kOver + 1},  // now doing
      {kA, 90002, 2, 2, 2, kOver + 1},                // done, appended to A's ring
      {kB, kBound + 3, kBound + 3, 0, 1, kOver + 1},  // another server's count
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.server) + " " + std::to_string(c.task_id));
    mgr().UpdateGcServerTaskInfo(c.server, Jobs({{c.task_id, c.region_sn}}, c.status), 2);
    EXPECT_EQ(mgr().RegionTasks(c.region_sn).size(), c.ring);
    EXPECT_EQ(mgr().QueuedTasks(kA), c.queued_a);
  }
  EXPECT_EQ(mgr().QueuedTasks(kB), 1u);
}

// A report changes only the reporter's own record of the task, and never adds a region or a record.
TEST_F(GcTaskTableTest, AReportChangesOnlyATaskHandedToItsSender) {
  testutil::HoldRegions({60, 61, 62});
  mgr().UpdateGcServerTaskInfo(kA, Jobs({{7, 60}}, 0), 1);
  struct Case {
    const char* server;
    int64_t region_sn;
    int64_t task_id;
    int reported;
    int status;  // of A's record of task 7 afterwards
  };
  const Case cases[] = {
      {kA, 60, 7, 1, 1},   // A's own task
      {kB, 60, 7, 3, 1},   // A's task, reported by B
      {kA, 60, 99, 3, 1},  // an id the region's ring does not hold
      {kA, 61, 7, 3, 1},   // a region without a ring
      {kB, 62, 70, 3, 1},  // a region without a ring, from a server with no task at all
      {kA, 60, 7, 2, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.server) + " " + std::to_string(c.region_sn) + "/" + std::to_string(c.task_id));
    mgr().UpdateTaskInfo(c.region_sn, c.server, c.task_id,
                         slotmasterpb::ReportGcTaskStatusRequest_Status(c.reported), 2, c.reported);
    const std::vector<GcTaskInfo> ring = mgr().RegionTasks(60);
    ASSERT_EQ(ring.size(), 1u);
    EXPECT_EQ(ring[0].gc_server, kA);
    EXPECT_EQ(ring[0].status, c.status);
    EXPECT_TRUE(mgr().RegionTasks(61).empty());
    EXPECT_TRUE(mgr().RegionTasks(62).empty());
    EXPECT_EQ(mgr().GcServerRegions(kA), (std::set<int64_t>{60}));
    EXPECT_TRUE(mgr().GcServerRegions(kB).empty());
  }
  EXPECT_EQ(mgr().RegionTasks(60)[0].gc_level, 2);
  EXPECT_EQ(mgr().RegionTasks(60)[0].version, 2);
}

TEST_F(GcTaskTableTest, ForgettingAServerAndRegionsToStop) {
  testutil::HoldRegions({60, 61, 62});
  mgr().UpdateGcServerTaskInfo(kA, Jobs({{7, 60}}), 1);
  mgr().UpdateGcServerTaskInfo(kB, Jobs({{8, 60}, {9, 61}, {10, 62}}), 1);

  std::vector<GCServersRegions> out;
  mgr().GetNeedStopGcServersRegions({62, 60, 61, 99}, &out);
  ASSERT_EQ(out.size(), 2u);
  for (const GCServersRegions& group : out) {
    if (group.gc_server == kA) {
      EXPECT_EQ(group.region_sns, (std::vector<int64_t>{60}));
    } else {
      EXPECT_EQ(group.gc_server, kB);
      EXPECT_EQ(group.region_sns, (std::vector<int64_t>{61, 62}));
    }
  }
  // Forgetting B drops every ring tied to it; A's region, which B listed too, stays.
  mgr().CleanGcServerTaskInfo(kB);
  EXPECT_EQ(Ids(mgr().RegionTasks(60)), (std::vector<int64_t>{7}));
  EXPECT_TRUE(mgr().RegionTasks(61).empty());
  EXPECT_TRUE(mgr().RegionTasks(62).empty());
  EXPECT_TRUE(mgr().GcServerRegions(kB).empty());
  EXPECT_TRUE(mgr().Responded(kB));
  const GcTaskMgr::TableSize left = mgr().Size();
  mgr().CleanGcServerTaskInfo("127.0.0.9:1");
  EXPECT_EQ(mgr().Size(), left);
}

// ---- console reports ----

using Status = slotmasterpb::ReportGcTaskStatusRequest_Status;

size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

TEST_F(GcTaskTableTest, DoingReportsCountEveryRecordTowardsThePage) {
  // Done and error records give no row.
  testutil::ListGcTask(&mgr(), "127.0.0.21:9061", 1, 7, Status::ReportGcTaskStatusRequest_Status_kStatusDone, 2, 5);
  testutil::ListGcTask(&mgr(), "127.0.0.21:9061", 4, 6, Status::ReportGcTaskStatusRequest_Status_kStatusError, 2, 5);
  std::string out;
  mgr().CmdGetDoingGcTasks(&out, 1);
  EXPECT_EQ(out, "");
  testutil::ListGcTask(&mgr(), "127.0.0.21:9061", 2, 8, Status::ReportGcTaskStatusRequest_Status_kStatusQueueing, 1,
                       6);
  testutil::ListGcTask(&mgr(), "127.0.0.21:90611", 3, 9, Status::ReportGcTaskStatusRequest_Status_kStatusDoing, 0, 7);
  mgr().CmdGetDoingGcTasks(&out, 1);
  EXPECT_EQ(Count(out, "\"status\": \"Queueing\""), 1u) << out;
  EXPECT_EQ(Count(out, "\"status\": \"doing\""), 1u) << out;
  EXPECT_NE(out.find("\"region_sn\": \"8\",\n    \"task_id\": \"2\",\n    \"gc_server\": \"127.0.0.21:9061\",\n"
                     "    \"level\": \"1\",\n    \"version\": \"6\""),
            std::string::npos)
      << out;
  // Only the exact address, not one it is a prefix of.
  out.clear();
  mgr().CmdGetServerDoingGcTasks("127.0.0.21:9061", &out);
  EXPECT_EQ(Count(out, "\"region_sn\""), 1u) << out;
  EXPECT_EQ(out.find("90611"), std::string::npos) << out;
}

TEST_F(GcTaskMgrTest, LiveRowsPageAtFiftyThousand) {
  std::vector<RetureGcTaskInfo> rows(50001);
  for (size_t i = 0; i < rows.size(); ++i) {
    rows[i].gc_server = "127.0.0.21:9061";
    rows[i].task_info.set_task_id(static_cast<int64_t>(i));
    rows[i].task_info.set_status(gcservicepb::GcTaskInfo::kStatusDone);
  }
  rows.back().task_info.set_status(gcservicepb::GcTaskInfo::kStatusDoing);
  std::string out;
  GcTaskMgr::FormatResult(rows, &out, 2);
  EXPECT_EQ(Count(out, "\"task_id\""), 1u);
  EXPECT_NE(out.find("\"task_id\": \"50000\""), std::string::npos) << out;
  out.clear();
  GcTaskMgr::FormatResult(rows, &out, 1);
  EXPECT_EQ(out, "");
}

TEST_F(GcTaskMgrTest, LiveQueryWithoutSpace) {
  std::string out;
  mgr().CmdQueryDoingGcTasks(&out, 1);
  EXPECT_EQ(out, "current cluster no space, can not query gc task.");
}

}  // namespace
}  // namespace qz
}  // namespace kv
}  // namespace tarn
}  // namespace quarn
