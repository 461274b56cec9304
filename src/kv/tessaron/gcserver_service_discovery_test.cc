// GC-server discovery over the in-memory coordinator: the refusals in their order (GC switch, no GC
// server registered, a slot server naming another host, a GC server that has not listed its jobs),
// the sticky assignment with consecutive task ids, the choice of the least-loaded GC server, no task
// (and no coordinator read) for a region the master does not hold, nothing taken for a caller outside
// every space, the limit on the lines of such calls, the bound on one GC server's queued tasks, and
// what its listings make count as queued.
#include "kv/tessaron/gcserver_service_discovery.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "kv/tessaron/coordinator_keys.h"
#include "kv/tessaron/gc_task_mgr.h"
#include "kv/tessaron/proto/master_reply.h"
#include "kv/tessaron/registry_testutil.h"
#include "kv/tessaron/space/space_mgr.h"
#include "kv/tessaron/tessaron.h"
#include "kv/tessaron/tessaron_common.h"
#include "kv/tessaron/testing/gc_tasks_testutil.h"

namespace quarn {
namespace tarn {
namespace kv {
namespace qz {
namespace {

constexpr char kSlotIp[] = "127.0.0.7";
constexpr char kSlotServer[] = "127.0.0.7:9100";
constexpr char kGcA[] = "127.0.0.21:9061";
constexpr char kGcB[] = "127.0.0.22:9061";
// Regions the tests ask for; Lead gives them records.
constexpr int64_t kHeld[] = {1, 2, 3, 4, 5, 10, 11, 12, 70};

class GcServerDiscoveryTest : public testutil::RegistryOverFakeTest {
 protected:
  void SetUp() override {
    RegistryOverFakeTest::SetUp();
    service_.set_coordinator_client(fake_);
    Serve(&service_);
  }

  // Leader; space 1 holds the slot server and the GC servers, all registered "normal".
  void Lead(const std::vector<std::string>& gc_servers) {
    LeadSpaceOne();
    SpaceMgr* spaces = Tessaron::GetInstance()->space_mgr();
    ASSERT_TRUE(spaces->AddSlotServerInternal(1, {ServerAddress(kSlotServer)}).Ok());
    std::vector<ServerAddress> addresses;
    for (const std::string& server : gc_servers) {
      addresses.emplace_back(server);
      fake_->Set(std::string(keys::kRegisterGcServer) + server, "normal");
    }
    ASSERT_TRUE(spaces->AddGcServerInternal(1, addresses).Ok());
    for (const ServerAddress& address : addresses) {
      ASSERT_TRUE(spaces->UpdateGcServerStatus(address, kServerState_Normal).Ok());
    }
    testutil::HoldRegions(std::vector<int64_t>(std::begin(kHeld), std::end(kHeld)));
  }

  // Reads of the GC-server registrations so far.
  int RegistrationReads() const {
    int reads = 0;
    for (const common::coordinator::Op& op : fake_->GetRequests()) {
      reads += op.Key().string() == keys::kRegisterGcServer ? 1 : 0;
    }
    return reads;
  }

  // A job list of `gc_server` naming, for each region of first..last, `per_region` tasks of one status.
  static void List(const std::string& gc_server, int64_t first, int64_t last, int per_region, int status) {
    gcservicepb::ListGCJobsResponse jobs;
    std::vector<int64_t> regions;
    for (int64_t sn = first; sn <= last; ++sn) {
      regions.push_back(sn);
      for (int k = 0; k < per_region; ++k) {
        gcservicepb::GcTaskInfo* task = jobs.add_task_infos();
        task->set_task_id(sn * 10 + k);
        task->set_region_sn(sn);
        task->set_status(static_cast<gcservicepb::GcTaskInfo::Status>(status));
      }
    }
    testutil::HoldRegions(regions);
    Tessaron::GetInstance()->gc_task_mgr()->UpdateGcServerTaskInfo(gc_server, jobs, 1);
  }

  static void Answered(const std::string& gc_server) {
    Tessaron::GetInstance()->gc_task_mgr()->UpdateGcServerTaskInfo(gc_server, gcservicepb::ListGCJobsResponse(), 1);
  }

  slotmasterpb::GetGCServerInfoResponse Ask(int64_t region_sn, const std::string& claim = kSlotServer) {
    slotmasterpb::GetGCServerInfoRequest request;
    proto::HostFromText(claim, request.mutable_host());
    request.set_region_sn(region_sn);
    slotmasterpb::GetGCServerInfoResponse response;
    EXPECT_EQ(CallFrom(&slotmasterpb::GCServerDiscovery_Stub::GetGCServerInfo, kSlotIp, request, &response),
              std::nullopt);
    return response;
  }

  static std::string Chosen(const slotmasterpb::GetGCServerInfoResponse& response) {
    return proto::HostToText(response.gc_server());
  }

  GCServerDiscoveryImpl service_;
};

TEST_F(GcServerDiscoveryTest, RefusalsInOrder) {
  // Switched off before leading (nothing to stop yet); the leader reads the switch back.
  ASSERT_TRUE(Tessaron::GetInstance()->SetGcSwitch("off").Ok());
  Lead({kGcA});
  GcTaskMgr* tasks = Tessaron::GetInstance()->gc_task_mgr();
  ASSERT_FALSE(Tessaron::GetInstance()->GetGcSwitch());
  const int64_t before = tasks->current_task_id();
  slotmasterpb::GetGCServerInfoResponse response = Ask(70);
  EXPECT_EQ(response.header().err().code(), 13237);
  EXPECT_EQ(response.header().err().msg(), "Now forbid gc...");
  ASSERT_TRUE(Tessaron::GetInstance()->SetGcSwitch("on").Ok());

  // Another host than the connection's.
  EXPECT_EQ(Ask(70, "127.0.0.8:9100").header().err().code(), 13203);

  fake_->Set(std::string(keys::kRegisterGcServer) + kGcA, "fault");
  response = Ask(70);
  EXPECT_EQ(response.header().err().code(), 13218);
  EXPECT_EQ(response.header().err().msg(), "no active gcserver for gc task.");
  EXPECT_EQ(tasks->current_task_id(), before);  // no id consumed by these
  fake_->Set(std::string(keys::kRegisterGcServer) + kGcA, "normal");

  // Not listed yet: refused, but the id is gone.
  response = Ask(70);
  EXPECT_EQ(response.header().err().code(), -13263);
  EXPECT_EQ(response.header().err().msg(), "cluster no active gcserver for gc task.");
  EXPECT_EQ(tasks->current_task_id(), before + 1);
  EXPECT_TRUE(tasks->RegionTasks(70).empty());
}

TEST_F(GcServerDiscoveryTest, RegionStaysWithItsServerUnderNextIds) {
  Lead({kGcA});
  Answered(kGcA);
  const slotmasterpb::GetGCServerInfoResponse first = Ask(70);
  ASSERT_EQ(first.header().err().code(), 0) << first.header().err().msg();
  EXPECT_EQ(Chosen(first), kGcA);
  const slotmasterpb::GetGCServerInfoResponse second = Ask(70);
  ASSERT_EQ(second.header().err().code(), 0);
  EXPECT_EQ(Chosen(second), kGcA);
  EXPECT_EQ(second.task_id(), first.task_id() + 1);
  const std::vector<GcTaskInfo> ring = Tessaron::GetInstance()->gc_task_mgr()->RegionTasks(70);
  ASSERT_EQ(ring.size(), 2u);
  EXPECT_EQ(ring[1].task_id, second.task_id());
  EXPECT_EQ(ring[1].gc_level, -1);
}

TEST_F(GcServerDiscoveryTest, NewRegionGoesToTheLeastLoadedServer) {
  Lead({kGcA, kGcB});
  Answered(kGcA);
  Answered(kGcB);
  GcTaskMgr* tasks = Tessaron::GetInstance()->gc_task_mgr();
  // A carries 3 regions, B 1 (as they listed them).
  for (int64_t region : {1, 2, 3}) testutil::ListGcTask(tasks, kGcA, 100 + region, region);
  testutil::ListGcTask(tasks, kGcB, 200, 4);
  EXPECT_EQ(Chosen(Ask(10)), kGcB);
  EXPECT_EQ(Chosen(Ask(11)), kGcB);  // 2 against 3
  EXPECT_EQ(tasks->GcServerRegions(kGcB).size(), 3u);
  // 3 against 3: the lower address.
  EXPECT_EQ(Chosen(Ask(12)), kGcA);
}

TEST_F(GcServerDiscoveryTest, SlotServerInNoSpace) {
  Lead({kGcA});
  Answered(kGcA);
  slotmasterpb::GetGCServerInfoRequest request;
  proto::HostFromText("127.0.0.9:9100", request.mutable_host());
  request.set_region_sn(5);
  slotmasterpb::GetGCServerInfoResponse response;
  ASSERT_EQ(CallFrom(&slotmasterpb::GCServerDiscovery_Stub::GetGCServerInfo, "127.0.0.9", request, &response),
            std::nullopt);
  EXPECT_EQ(response.header().err().code(), -13248);
}

// A host that is no slot server of a space, asking for a region with or without records, is refused
// before anything is taken: no task id, no record, nothing counted against the region's GC server, and
// so it cannot fill that server's queue; the same host once added to the space gets its tasks.
TEST_F(GcServerDiscoveryTest, ACallerOutsideEverySpaceTakesNothing) {
  Lead({kGcA});
  Answered(kGcA);
  GcTaskMgr* tasks = Tessaron::GetInstance()->gc_task_mgr();
  testutil::ListGcTask(tasks, kGcA, 7, 70, 0);
  static constexpr char kOutsider[] = "127.0.0.9:9100";
  auto ask = [this](int64_t region_sn) {
    slotmasterpb::GetGCServerInfoRequest request;
    proto::HostFromText(kOutsider, request.mutable_host());
    request.set_region_sn(region_sn);
    slotmasterpb::GetGCServerInfoResponse response;
    EXPECT_EQ(CallFrom(&slotmasterpb::GCServerDiscovery_Stub::GetGCServerInfo, "127.0.0.9", request, &response),
              std::nullopt);
    return response;
  };
  struct Case {
    const char* what;
    int64_t region_sn;
  };
  const Case cases[] = {{"a region with records", 70}, {"a region without records", 5}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const GcTaskMgr::TableSize before = tasks->Size();
    const int64_t ids = tasks->current_task_id();
    for (int call = 0; call < 200; ++call) {
      const slotmasterpb::GetGCServerInfoResponse response = ask(c.region_sn);
      ASSERT_EQ(response.header().err().code(), -13248);
      ASSERT_EQ(response.header().err().msg(), "cluster no active gcserver for gc task.");
      ASSERT_FALSE(response.has_gc_server());
      ASSERT_EQ(response.task_id(), 0);
    }
    EXPECT_EQ(tasks->Size(), before);
    EXPECT_EQ(tasks->current_task_id(), ids);
    EXPECT_EQ(tasks->QueuedTasks(kGcA), 1u);
  }
  ASSERT_TRUE(Tessaron::GetInstance()->space_mgr()->AddSlotServerInternal(1, {ServerAddress(kOutsider)}).Ok());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const slotmasterpb::GetGCServerInfoResponse response = ask(c.region_sn);
    EXPECT_EQ(response.header().err().code(), 0) << response.header().err().msg();
    EXPECT_EQ(Chosen(response), kGcA);
  }
}

// A slot server naming regions that exist nowhere is refused at once: no id, no table entry, and no
// read of the GC-server registrations.
TEST_F(GcServerDiscoveryTest, ARegionTheMasterDoesNotHoldGetsNoTask) {
  Lead({kGcA});
  Answered(kGcA);
  GcTaskMgr* tasks = Tessaron::GetInstance()->gc_task_mgr();
  testutil::ListGcTask(tasks, kGcA, 7, 70);
  const GcTaskMgr::TableSize before = tasks->Size();
  const int64_t ids = tasks->current_task_id();
  const int reads = RegistrationReads();
  for (int64_t sn = 100000; sn < 102000; ++sn) {
    const slotmasterpb::GetGCServerInfoResponse response = Ask(sn);
    ASSERT_EQ(response.header().err().code(), 13201) << sn;
    ASSERT_EQ(response.header().err().msg(), "region not exists");
    ASSERT_FALSE(response.has_gc_server());
  }
  EXPECT_EQ(tasks->Size(), before);
  EXPECT_EQ(tasks->current_task_id(), ids);
  EXPECT_EQ(RegistrationReads(), reads);
  // The table's own check, for a call that gets past the handler's.
  std::string gc_server;
  int64_t task_id = 0;
  EXPECT_EQ(tasks->AddNewGcTask(100000, kSlotServer, &gc_server, &task_id).Code(), -13201);
  EXPECT_EQ(tasks->current_task_id(), ids);
  // A region it holds still costs its read and gets its task.
  EXPECT_EQ(Ask(70).header().err().code(), 0);
  EXPECT_EQ(RegistrationReads(), reads + 1);
}

// A slot server asking at full speed for regions that exist nowhere cannot flood the log: each line
// such a call writes passes under its call site's limit.
TEST_F(GcServerDiscoveryTest, LinesOfCallsForUnknownRegionsAreRateLimited) {
  Lead({kGcA});
  const std::vector<testutil::Flood> cases = {
      {"slot_sn space id NOT found.", testutil::Repeated([this] { Ask(100000); })},
      {"not exists, from slotserver:", testutil::Repeated([this] { Ask(100001); })},
  };
  for (const testutil::Flood& flood : cases) {
    EXPECT_EQ(testutil::RateLimitedFlood(flood.line, flood.calls), "") << flood.line;
  }
}

// No GC server is handed more than the bound of queued tasks: a new region goes to another server of
// the space while one has room, a region of a full server waits until that server reports progress,
// and with every server full a new region is refused.
TEST_F(GcServerDiscoveryTest, AGcServerWithAFullQueueTakesNoMoreTasks) {
  constexpr int64_t kBound = static_cast<int64_t>(GcTaskMgr::kMaxQueuedTasksPerGcServer);
  static_assert(kBound % 5 == 0, "the set-up fills rings of five");
  Lead({kGcA, kGcB});
  Answered(kGcA);
  Answered(kGcB);
  GcTaskMgr* tasks = Tessaron::GetInstance()->gc_task_mgr();
  // A: one task short of the bound, in full rings of queued tasks but four; B: one region more than A,
  // every task done.
  constexpr int64_t kFullRings = kBound / 5 - 1;
  List(kGcA, 1000, 999 + kFullRings, 5, 0);
  List(kGcA, 1000 + kFullRings, 1003 + kFullRings, 1, 0);
  List(kGcB, 100000, 100004 + kFullRings, 1, 2);
  ASSERT_EQ(tasks->QueuedTasks(kGcA), GcTaskMgr::kMaxQueuedTasksPerGcServer - 1);
  ASSERT_LT(tasks->GcServerRegions(kGcA).size(), tasks->GcServerRegions(kGcB).size());
  testutil::HoldRegions({200001, 200002, 200003});

  struct Step {
    const char* what;
    int64_t region_sn;
    int code;
    const char* server;  // chosen, on success
    size_t queued_a;     // afterwards
  };
  const Step steps[] = {
      {"a new region goes to the least loaded, A, which reaches the bound", 200001, 0, kGcA, kBound},
      {"A is full: the next new region goes to B", 200002, 0, kGcB, kBound},
      {"A's region with room in its ring waits", 200001, -13218, "", kBound},
      {"A's full ring of queued tasks: one queued task for another", 1000, 0, kGcA, kBound},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    const int64_t ids = tasks->current_task_id();
    const size_t ring = tasks->RegionTasks(step.region_sn).size();
    const slotmasterpb::GetGCServerInfoResponse response = Ask(step.region_sn);
    EXPECT_EQ(response.header().err().code(), step.code) << response.header().err().msg();
    if (step.code == 0) {
      EXPECT_EQ(Chosen(response), step.server);
      EXPECT_EQ(response.task_id(), ids + 1);
    } else {
      EXPECT_EQ(tasks->current_task_id(), ids);
      EXPECT_EQ(tasks->RegionTasks(step.region_sn).size(), ring);
    }
    EXPECT_EQ(tasks->QueuedTasks(kGcA), step.queued_a);
  }
  // A reports the task of 200001 done: it takes one more.
  const std::vector<GcTaskInfo> ring = tasks->RegionTasks(200001);
  ASSERT_EQ(ring.size(), 1u);
  tasks->UpdateTaskInfo(200001, kGcA, ring[0].task_id, slotmasterpb::ReportGcTaskStatusRequest::kStatusDone, 0, 1);
  EXPECT_EQ(tasks->QueuedTasks(kGcA), GcTaskMgr::kMaxQueuedTasksPerGcServer - 1);
  EXPECT_EQ(Ask(200001).header().err().code(), 0);
  EXPECT_EQ(tasks->QueuedTasks(kGcA), GcTaskMgr::kMaxQueuedTasksPerGcServer);

  // B full as well: a new region has no GC server (its id is spent, as for the other refusals of a
  // new region).
  List(kGcB, 300000, 299998 + kBound, 1, 0);
  ASSERT_EQ(tasks->QueuedTasks(kGcB), GcTaskMgr::kMaxQueuedTasksPerGcServer);
  const int64_t ids = tasks->current_task_id();
  const slotmasterpb::GetGCServerInfoResponse refused = Ask(200003);
  EXPECT_EQ(refused.header().err().code(), -13218);
  EXPECT_EQ(refused.header().err().msg(), "cluster no active gcserver for gc task.");
  EXPECT_EQ(tasks->current_task_id(), ids + 1);
  EXPECT_TRUE(tasks->RegionTasks(200003).empty());
}

// A GC server that lists more queued tasks than the bound has each of them recorded, so that each of
// those regions stays with it: a request for one waits for that server (-13218) rather than going to
// another server while the first still has the task.
TEST_F(GcServerDiscoveryTest, ARegionListedPastTheBoundStaysWithItsLister) {
  constexpr int64_t kBound = static_cast<int64_t>(GcTaskMgr::kMaxQueuedTasksPerGcServer);
  Lead({kGcA, kGcB});
  Answered(kGcA);
  Answered(kGcB);
  GcTaskMgr* tasks = Tessaron::GetInstance()->gc_task_mgr();
  List(kGcA, 1000, 1000 + kBound, 1, 0);
  EXPECT_EQ(tasks->QueuedTasks(kGcA), GcTaskMgr::kMaxQueuedTasksPerGcServer + 1);
  EXPECT_EQ(tasks->GcServerRegions(kGcA).size(), static_cast<size_t>(kBound + 1));
  for (int64_t region_sn : {int64_t{1000}, 1000 + kBound}) {
    SCOPED_TRACE(region_sn);
    ASSERT_EQ(tasks->RegionTasks(region_sn).size(), 1u);
    const slotmasterpb::GetGCServerInfoResponse response = Ask(region_sn);
    EXPECT_EQ(response.header().err().code(), -13218);
    EXPECT_FALSE(response.has_gc_server());
    EXPECT_EQ(tasks->RegionTasks(region_sn).size(), 1u);
  }
  EXPECT_TRUE(tasks->GcServerRegions(kGcB).empty());
  // A new region has room on B.
  EXPECT_EQ(Chosen(Ask(70)), kGcB);
}

// The answer to the latest listing is the truth about its server's queue for the tasks handed out
// before that listing was sent and those learnt from the server: a queued task it leaves out stops
// counting, one handed out after the listing was sent still counts, and a task it names again counts
// again; an older listing's answer uncounts nothing.
TEST_F(GcServerDiscoveryTest, TheLatestListingDecidesWhatCountsAsQueued) {
  Lead({kGcA});
  Answered(kGcA);
  GcTaskMgr* tasks = Tessaron::GetInstance()->gc_task_mgr();
  std::map<int64_t, int64_t> handed;  // region -> task id
  auto hand_out = [&](int64_t region_sn) {
    const slotmasterpb::GetGCServerInfoResponse response = Ask(region_sn);
    ASSERT_EQ(response.header().err().code(), 0) << response.header().err().msg();
    handed[region_sn] = response.task_id();
  };
  for (int64_t region_sn : {1, 2, 3}) hand_out(region_sn);
  // A queued task the master learnt of from its server, whatever its id: no later listing names it.
  testutil::ListGcTask(tasks, kGcA, 1000000, 5, 0);
  ASSERT_EQ(tasks->QueuedTasks(kGcA), 4u);

  struct Step {
    const char* what;
    bool new_listing;             // a listing is sent first (its calls reach no server here)
    std::vector<int64_t> after;   // regions handed a task after the listing was sent
    bool older_answer;            // answered under the listing before the latest
    std::vector<int64_t> listed;  // regions whose handed task the answer names, queued
    size_t queued;                // afterwards
  };
  const std::vector<Step> steps = {
      {"names 1; 2 and 3 never arrived; 4 is on its way", true, {4}, false, {1}, 2},
      {"an older answer naming nothing", false, {}, true, {}, 2},
      {"names 2 late; 1 and 4 are gone", true, {}, false, {2}, 1},
      {"names 1, 2, 3, 4 again", false, {}, false, {1, 2, 3, 4}, 4},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    if (step.new_listing) tasks->QueryAllGcServersGcTasks();
    for (int64_t region_sn : step.after) hand_out(region_sn);
    gcservicepb::ListGCJobsResponse jobs;
    for (int64_t region_sn : step.listed) {
      gcservicepb::GcTaskInfo* task = jobs.add_task_infos();
      task->set_task_id(handed.at(region_sn));
      task->set_region_sn(region_sn);
      task->set_status(gcservicepb::GcTaskInfo::kStatusQueueing);
    }
    const int64_t query = tasks->list_query_id() - (step.older_answer ? 1 : 0);
    tasks->UpdateGcServerTaskInfo(kGcA, jobs, query);
    EXPECT_EQ(tasks->QueuedTasks(kGcA), step.queued);
    // What is left out keeps its record: the region stays with its server.
    for (const auto& [region_sn, task_id] : handed) {
      const std::vector<GcTaskInfo> ring = tasks->RegionTasks(region_sn);
      ASSERT_EQ(ring.size(), 1u) << region_sn;
      EXPECT_EQ(ring[0].task_id, task_id);
      EXPECT_EQ(ring[0].status, 0);
    }
  }
}

// Tasks handed out that never reach their GC server (the slot server went away) fill its queue to the
// bound; its next listing, which names none of them, frees the queue.
TEST_F(GcServerDiscoveryTest, AQueueOfTasksThatNeverArrivedClearsAtTheNextListing) {
  constexpr int64_t kBound = static_cast<int64_t>(GcTaskMgr::kMaxQueuedTasksPerGcServer);
  Lead({kGcA});
  Answered(kGcA);
  GcTaskMgr* tasks = Tessaron::GetInstance()->gc_task_mgr();
  std::vector<int64_t> regions;
  for (int64_t sn = 1000; sn < 1000 + kBound; ++sn) regions.push_back(sn);
  testutil::HoldRegions(regions);
  for (int64_t region_sn : regions) {
    std::string gc_server;
    int64_t task_id = 0;
    ASSERT_TRUE(tasks->AddNewGcTask(region_sn, kSlotServer, &gc_server, &task_id).Ok()) << region_sn;
  }
  ASSERT_EQ(tasks->QueuedTasks(kGcA), GcTaskMgr::kMaxQueuedTasksPerGcServer);
  EXPECT_EQ(Ask(70).header().err().code(), -13218);

  tasks->QueryAllGcServersGcTasks();
  tasks->UpdateGcServerTaskInfo(kGcA, gcservicepb::ListGCJobsResponse(), tasks->list_query_id());
  EXPECT_EQ(tasks->QueuedTasks(kGcA), 0u);
  const slotmasterpb::GetGCServerInfoResponse response = Ask(70);
  EXPECT_EQ(response.header().err().code(), 0) << response.header().err().msg();
  EXPECT_EQ(Chosen(response), kGcA);
  // Region 1000 stays with A: its next task goes there too.
  EXPECT_EQ(Chosen(Ask(1000)), kGcA);
}

TEST_F(GcServerDiscoveryTest, NotLeaderNamesTheLeader) {
  Tessaron::GetInstance()->SetLeaderValue("127.0.0.9:8200");
  const slotmasterpb::GetGCServerInfoResponse response = Ask(70);
  EXPECT_EQ(response.header().err().code(), 13212);
  EXPECT_EQ(response.header().new_leader().port(), 8200u);
}

TEST_F(GcServerDiscoveryTest, SurvivesGarbage) {
  SendGarbage();
  Tessaron::GetInstance()->SetLeaderValue("127.0.0.9:8200");
  EXPECT_EQ(Ask(70).header().err().code(), 13212);
}

}  // namespace
}  // namespace qz
}  // namespace kv
}  // namespace tarn
}  // namespace quarn
