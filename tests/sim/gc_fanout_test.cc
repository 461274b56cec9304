// The master's GC-server client and fan-outs against simulated GC servers on loopback (in process), the
// registry over the in-memory coordinator: the job listing at leadership and once per period filling
// the task table, stopping all GC (header errors, silence and unreachable servers end the pass with a
// failure within the call time-out, and the GC switch stays), the batch stop keeping the entry of a
// region without a slot, and the simulated GC server's knobs.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "common/log/log_capture_testutil.h"
#include "kv/tessaron/coordinator_keys.h"
#include "kv/tessaron/gc_stub.h"
#include "kv/tessaron/gc_task_mgr.h"
#include "kv/tessaron/master_db.h"
#include "kv/tessaron/space/space_config.h"
#include "kv/tessaron/space/space_mgr.h"
#include "kv/tessaron/tessaron.h"
#include "kv/tessaron/tessaron_conf.h"
#include "kv/tessaron/testing/fake_coordinator_testutil.h"
#include "kv/tessaron/testing/gc_tasks_testutil.h"
#include "tests/sim/gc_server_sim.h"
#include "tests/sim/registry_sim_testutil.h"
#include "tests/sim/sim_testutil.h"

namespace quarn {
namespace tarn {
namespace sim {
namespace {

using kv::qz::GcTaskMgr;
using kv::qz::ServerAddress;
using kv::qz::Tessaron;

// The master's call time-out in these tests: timeout_ms less 500.
constexpr int kCallTimeoutMs = 1000;

// Binds port 0, so the system picks a free port and tests read the real address from name(). The
// helper returns a value, so it can only use EXPECT: a sim that failed to start is still returned
// and the test runs on with the failure noted.
std::unique_ptr<GcServerSim> Serving(const std::string& ip) {
  GcServerSim::Options options;
  // Without joining, no background thread registers or keeps alive, so the empty master list is
  // enough; tests hand the address to the master through Lead instead.
  options.join = false;
  auto sim = std::make_unique<GcServerSim>(ip + ":0",
                                           std::vector<std::string>{}, options);
  EXPECT_TRUE(sim->Start().Ok());
  return sim;
}

std::vector<std::string> Requests(const GcServerSim& sim, const std::string& method) {
  std::vector<std::string> texts;
  for (const SimPeer::Received& r : sim.received()) {
    // The kind is checked as well as the method, so a recorded reply or stream message of the same
    // name is not counted as a request.
    if (r.kind == SimPeer::Received::Kind::kRequest && r.method == method) texts.push_back(r.text);
  }
  return texts;
}

// How many captured records ("<severity>|<message>") match `pattern` whole.
int Matching(common::testutil::LogCapture& capture, const std::string& pattern) {
  // In this regex dialect "." does not match a line break, so a pattern ending in ".*" misses a
  // record whose tail spans several lines.
  const std::regex re(pattern);
  int n = 0;
  for (const std::string& record : capture.Records()) n += std::regex_match(record, re) ? 1 : 0;
  return n;
}

gcservicepb::GcTaskInfo Task(int64_t task_id, int64_t region_sn) {
  gcservicepb::GcTaskInfo task;
  task.set_task_id(task_id);
  task.set_region_sn(region_sn);
  task.set_status(gcservicepb::GcTaskInfo::kStatusDoing);
  return task;
}

class GcFanOutTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kv::qz::MasterConfig* config = kv::qz::MasterConfig::GetInstance();
    // A fatal failure inside a helper only leaves that helper; the wrapper makes SetUp stop as
    // well.
    ASSERT_NO_FATAL_FAILURE(testutil::RegistryOverFake(fake_, "gc_fanout_test"));
    std::string err;
    // 1000 + 500 = 1500 is set here, which leaves the 1000 ms call time-out that the timing test
    // below counts with.
    ASSERT_TRUE(config->ConfigSetValue("timeout_ms", std::to_string(kCallTimeoutMs + 500), &err)) << err;
    ASSERT_TRUE(config->ConfigSetValue("connect_timeout_ms", "700", &err)) << err;
  }

  GcTaskMgr& mgr() { return *Tessaron::GetInstance()->gc_task_mgr(); }

  // Leads, gives `regions` records (the task table keeps tasks of held regions only), then adds the
  // GC servers to space 1.
  void Lead(const std::vector<std::string>& gc_servers, const std::vector<int64_t>& regions = {}) {
    // Leadership comes before the regions and the servers. A failed ASSERT in here leaves only
    // Lead, not the test that called it.
    ASSERT_EQ(Tessaron::GetInstance()->BecomeLeader("127.0.0.1:9001"), 0);
    if (!regions.empty()) kv::qz::testutil::HoldRegions(regions);
    std::vector<ServerAddress> addresses;
    for (const std::string& server : gc_servers) addresses.emplace_back(server);
    if (addresses.empty()) return;
    ASSERT_TRUE(Tessaron::GetInstance()->space_mgr()->AddGcServerInternal(1, addresses).Ok());
  }

  // Shared with the registry, so a test can read back through Value what the master stored. Each
  // test gets a new fixture and with it an empty coordinator.
  std::shared_ptr<kv::qz::testutil::FakeCoordinator> fake_ = std::make_shared<kv::qz::testutil::FakeCoordinator>();
};

// Region 70 is given six tasks and the table is expected to hold 2 to 6: task 1 gives way, so five
// remain for the region. Region 71 shows that the tasks of the second server arrive in the same
// table.
TEST_F(GcFanOutTest, JobListsAtLeadershipAndEveryPeriodFillTheTable) {
  auto a = Serving("127.0.2.1");
  auto b = Serving("127.0.2.2");
  a->gc_service().SetTasks(1, {Task(1, 70), Task(2, 70), Task(3, 70), Task(4, 70), Task(5, 70), Task(6, 70)});
  b->gc_service().SetTasks(1, {Task(7, 71)});
  // Set before Lead, so the short period already holds when leadership begins and two listings fit
  // easily into the 10 seconds waited below.
  mgr().set_list_period(std::chrono::milliseconds(200));
  // The first listing at leadership finds no GC server yet (none added); the periodic ones find both.
  Lead({a->name(), b->name()}, {70, 71});
  for (GcServerSim* sim : {a.get(), b.get()}) {
    // A recorded request shows that the master asked, not that it has stored the answer. Waiting
    // for the second listing leaves the first answer a whole period to reach the table.
    EXPECT_TRUE(sim->WaitFor(
        [](const std::vector<SimPeer::Received>& got) {
          int lists = 0;
          for (const SimPeer::Received& r : got) lists += r.method == "ListGCJobs" ? 1 : 0;
          return lists >= 2;
        },
        std::chrono::seconds(10)))
        << sim->name();
  }
  std::vector<int64_t> ids;
  for (const kv::qz::GcTaskInfo& info : mgr().RegionTasks(70)) ids.push_back(info.task_id);
  EXPECT_EQ(ids, (std::vector<int64_t>{2, 3, 4, 5, 6}));
  EXPECT_EQ(mgr().RegionTasks(71).size(), 1u);
  EXPECT_TRUE(mgr().Responded(a->name()));
  EXPECT_TRUE(mgr().Responded(b->name()));
  // A lower bound, since the periodic listing keeps running and may have gone past the second
  // round by now.
  EXPECT_GE(mgr().list_query_id(), 2);
}

TEST_F(GcFanOutTest, StopAllFailsOnAHeaderErrorAndTheSwitchStays) {
  auto a = Serving("127.0.2.3");
  auto b = Serving("127.0.2.4");
  auto c = Serving("127.0.2.5");
  Lead({a->name(), b->name(), c->name()});
  // The RPC itself succeeds and only the reply header carries 5, so this covers the master's check
  // of the header rather than its handling of a failed call.
  ASSERT_TRUE(b->SetKnob("code=StopAllGCTasks:5").Ok());
  common::Error err;
  {
    common::testutil::LogCapture capture;
    err = Tessaron::GetInstance()->SetGcSwitch("off");
    // One of three servers fails, hence an error count of 1, and the whole pass must leave a
    // single summary record. The bar is escaped because it separates severity and message here and
    // would otherwise mean "or".
    EXPECT_EQ(Matching(capture, "error\\|CallGCServerStopAlljobs thread_id:[0-9]+failed, error count:1 error code:5, "
                                "error msg:.*"),
              1);
  }
  // Errors carry their codes negated.
  EXPECT_EQ(err.Code(), -5);
  EXPECT_TRUE(Tessaron::GetInstance()->GetGcSwitch());
  // The key must be absent, not merely "on": a failed pass may not write the switch to the
  // coordinator at all.
  EXPECT_FALSE(fake_->Value(kv::qz::keys::kGcSwitch).has_value());
  // All three servers are asked once: the error of one does not keep the others from getting their
  // call.
  for (GcServerSim* sim : {a.get(), b.get(), c.get()}) EXPECT_EQ(Requests(*sim, "StopAllGCTasks").size(), 1u);

  // The same request now succeeds, which shows that a failed pass leaves nothing behind that
  // blocks a retry.
  ASSERT_TRUE(b->SetKnob("clear").Ok());
  ASSERT_TRUE(Tessaron::GetInstance()->SetGcSwitch("off").Ok());
  EXPECT_FALSE(Tessaron::GetInstance()->GetGcSwitch());
  EXPECT_EQ(fake_->Value(kv::qz::keys::kGcSwitch), std::optional<std::string>("off"));
}

TEST_F(GcFanOutTest, SilentAndUnreachableServersEndThePassWithinTheCallTimeout) {
  auto a = Serving("127.0.2.6");
  auto silent = Serving("127.0.2.7");
  // The port was free when it was asked for and nothing is started on it, so connecting to it
  // fails, while the silent peer accepts the call and gives no reply.
  const std::string nobody = "127.0.2.8:" + std::to_string(testutil::FreePort("127.0.2.8"));
  Lead({a->name(), silent->name(), nobody});
  ASSERT_TRUE(silent->SetKnob("silent=StopAllGCTasks").Ok());
  const auto start = std::chrono::steady_clock::now();
  // Calls the fan-out directly instead of going through SetGcSwitch, so that only the pass itself
  // is timed.
  const common::Error err = mgr().StopAllGcServersGcTasks();
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_FALSE(err.Ok());
  // The bound is 4 x 1000 = 4000 ms: it proves that the pass ends and leaves slack for a slow
  // machine, but does not pin an exact duration.
  EXPECT_LT(took, std::chrono::milliseconds(kCallTimeoutMs * 4));
  EXPECT_EQ(Requests(*a, "StopAllGCTasks").size(), 1u);
}

TEST_F(GcFanOutTest, AServerWithoutAClientCountsAsAFailedCall) {
  Lead({});
  kv::qz::StopAllGcContext ctx;
  // Announces one call, as the owner does before starting it. If the failed start also counted it
  // down, the owner would account for the same call twice.
  ctx.batch_count.exchange(1);
  const common::Error err = mgr().CallGCServerStopAlljobs("not an address", &ctx);
  EXPECT_FALSE(err.Ok());
  // Nothing was started, so nothing touches the context; the owner counts it (StopAllGcServersGcTasks).
  EXPECT_EQ(ctx.batch_count.load(), 1);
  EXPECT_EQ(ctx.err_count.load(), 0);
}

// One entry per region in the given order: a region the space model does not place keeps its entry as
// slot 0, region 0.
TEST_F(GcFanOutTest, BatchStopSendsARegionWithoutASlotAsAnEmptyEntry) {
  auto a = Serving("127.0.2.9");
  Lead({a->name()});
  kv::qz::SpaceMgr* space_mgr = Tessaron::GetInstance()->space_mgr();
  space_mgr->AddRegionMapSlots(1, 0, 15);
  std::vector<kv::qz::RegionInfo> regions(1);
  regions[0].region_sn = 101;
  ASSERT_TRUE(space_mgr->AssginSlotToRegion(1, {}, &regions).Ok());
  int slot = -1;
  // The space model chooses the slot, so the test asks for it and builds the expected request from
  // the answer instead of assuming a number.
  ASSERT_TRUE(space_mgr->QueryRegionSlot(101, &slot));

  std::shared_ptr<kv::qz::GcStub> stub;
  ASSERT_TRUE(mgr().GetGCStub(a->name(), &stub).Ok());
  kv::qz::StopGCTasksBatchContext ctx;
  ctx.entity_id = "entity-1";
  // Must be set before the call starts: the reply counts it down, and the wait below takes 0 to
  // mean finished.
  ctx.batch_count.exchange(1);
  // The unplaced region 999 comes first, so dropping its entry would move 101 to the front and the
  // comparison would fail.
  std::vector<int64_t> sns{999, 101};
  stub->StopGCTasksBatch(4, sns, &ctx);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (ctx.batch_count.load() > 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(ctx.batch_count.load(), 0);
  EXPECT_EQ(ctx.err_count.load(), 0);
  gcservicepb::StopGCTasksRequest expected;
  expected.set_pool_id(4);
  // Added with no field set; it holds the place of region 999.
  expected.add_slot_region_info();
  gcservicepb::SlotRegionInfo* placed = expected.add_slot_region_info();
  placed->set_slot_sn(slot);
  placed->set_region_sn(101);
  EXPECT_EQ(Requests(*a, "StopGCTasks"), std::vector<std::string>{expected.ShortDebugString()});
  // The same client serves the next call; a header error counts without replacing the text.
  std::shared_ptr<kv::qz::GcStub> again;
  ASSERT_TRUE(mgr().GetGCStub(a->name(), &again).Ok());
  EXPECT_EQ(again, stub);
  ASSERT_TRUE(a->SetKnob("code=StopGCTasks:7").Ok());
  kv::qz::StopGCTasksBatchContext failing;
  failing.batch_count.exchange(1);
  stub->StopGCTasksBatch(4, sns, &failing);
  // Still the deadline taken before the first wait, so both waits share the same 10 seconds.
  while (failing.batch_count.load() > 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(failing.err_count.load(), 1);
  EXPECT_EQ(failing.err_code, 7);
  EXPECT_EQ(failing.err_msg, "ok");
}

TEST_F(GcFanOutTest, KnobsOfTheSimulatedGcServer) {
  // This sim is not started, so although its options ask it to join, no thread runs; knobs and
  // name work without a listening port.
  GcServerSim sim("127.0.2.10", {}, GcServerSim::Options{});
  EXPECT_EQ(sim.name(), "127.0.2.10:9060");
  for (const char* good : {"code=StopAllGCTasks:5", "delay=ListGCJobs:20", "task=3:77", "silent=ListGCJobs"}) {
    EXPECT_TRUE(sim.SetKnob(good).Ok()) << good;
  }
  // The peer's own knobs come first, grouped as code, delay and task, and the common ones follow.
  EXPECT_EQ(sim.KnobsText(), "code=StopAllGCTasks:5 delay=ListGCJobs:20 task=3:77 silent=ListGCJobs");
  // In turn: a code without a value, a delay above 60000, a task id that is no number, a task
  // without a region, and a name that neither the service nor the common knobs take.
  for (const char* bad : {"code=StopAllGCTasks", "delay=ListGCJobs:70000", "task=x:1", "task=1", "bogus=1"}) {
    EXPECT_FALSE(sim.SetKnob(bad).Ok()) << bad;
  }
  ASSERT_TRUE(sim.SetKnob("clear").Ok());
  EXPECT_EQ(sim.KnobsText(), "");
}

TEST_F(GcFanOutTest, LiveTaskQueryShowsOnlyTheFailureWhenAServerFails) {
  auto a = Serving("127.0.2.21");
  auto b = Serving("127.0.2.22");
  a->gc_service().SetTasks(1, {Task(11, 90)});
  b->gc_service().SetTasks(1, {Task(12, 91)});
  Lead({a->name(), b->name()});
  std::string out;
  mgr().CmdQueryDoingGcTasks(&out, 1);
  EXPECT_NE(out.find("\"task_id\": \"11\""), std::string::npos) << out;
  EXPECT_NE(out.find("\"task_id\": \"12\""), std::string::npos) << out;
  EXPECT_NE(out.find("\"gc_server\": \"" + b->name() + "\""), std::string::npos) << out;

  ASSERT_TRUE(b->SetKnob("fail=ListGCJobs:1008").Ok());
  // Emptied so that the tasks printed by the first query cannot reach the checks below.
  out.clear();
  common::testutil::LogCapture capture;
  mgr().CmdQueryDoingGcTasks(&out, 1);
  EXPECT_EQ(Matching(capture, "error\\|cmd CallGCServerQueryGcTasks thread_id:[0-9]+failed, error count:1 error "
                              "code:1008, error msg:.*"),
            1);
  // rfind with position 0 tests for a prefix: the output must begin with the failure text.
  EXPECT_EQ(out.rfind("cmd query gc tasks failed, error code:1008, error msg:", 0), 0u) << out;
  // Server a still answers with task 11, yet its result must not be shown beside the failure.
  EXPECT_EQ(out.find("task_id"), std::string::npos) << out;
}

}  // namespace
}  // namespace sim
}  // namespace tarn
}  // namespace quarn
