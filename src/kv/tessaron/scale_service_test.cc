// Scale tasks over the in-memory coordinator: the checks' answers on every outcome (record, none,
// read failure, broken promise), task creation and its id clash, the runs of expand and shrink tasks
// and what they write, listings, and ScaleTask's loads and writes.
#include "kv/tessaron/scale_service.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "common/eventually_testutil.h"
#include "kv/tessaron/scale_task.h"
#include "kv/tessaron/testing/fake_coordinator_testutil.h"

namespace quarn {
namespace tarn {
namespace kv {
namespace qz {
namespace {

using testutil::FakeCoordinator;
using Kind = FakeCoordinator::OpKind;
namespace coord = common::coordinator;

// The prefixes are written out rather than taken from the key constants, so a change of the stored
// key format makes these tests fail.
constexpr char kReg[] = "/tarn/qz/register/ks/";
constexpr char kExpand[] = "/tarn/qz/expandtask/";
constexpr char kShrink[] = "/tarn/qz/shrinktask/";

class ScaleServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_ = std::make_shared<FakeCoordinator>();
    service_.set_client(fake_);
    // The clock reads `now_ms_` at each call, so a test moves time by changing the field. As long
    // as it does not, every creation starts from the same millisecond, which is how id clashes are
    // produced.
    service_.set_clock_for_testing([this] { return now_ms_; });
  }

  std::shared_ptr<FakeCoordinator> fake_;
  ScaleService service_;
  int64_t now_ms_ = 1700000000123;
};

// Runs the service's parsers and those of scale_task.h over the same keys, so the two pairs cannot
// drift apart unnoticed. The key ending in "//" has six tokens with the last two empty; the one
// without an id has five and loses its address too.
TEST(ScaleTaskKeyTest, AddressAndIdAreTokensFourAndFive) {
  struct Case {
    std::string key, address, id;
  };
  for (const Case& c : std::vector<Case>{
           {"/tarn/qz/shrinktask/10.0.0.1:80/1700000000123", "10.0.0.1:80", "1700000000123"},
           {"/tarn/qz/expandtask/10.0.0.1:80/7", "10.0.0.1:80", "7"},
           {"/tarn/qz/expandtask//", "", ""},
           {"/tarn/qz/expandtask/10.0.0.1:80", "", ""},  // five tokens
           {"", "", ""},
       }) {
    EXPECT_EQ(get_ip_port_from_task_key(c.key), c.address) << c.key;
    EXPECT_EQ(get_task_id_from_task_key(c.key), c.id) << c.key;
    EXPECT_EQ(GetSlotServerFromTaskKey(c.key), c.address) << c.key;
    EXPECT_EQ(GetTaskIdFromTaskKey(c.key), c.id) << c.key;
  }
}

TEST_F(ScaleServiceTest, RegistrationChecksOnEveryOutcome) {
  // Per registration state: in cluster, doing shrink (address check), in fault.
  struct Case {
    const char* state;  // nullptr: no record
    bool in_cluster, doing_shrink, fault;
  };
  // The last row is the one to remember: without a record the server is not in the cluster, yet it
  // counts both as doing shrink and as in fault.
  for (const Case& c : std::vector<Case>{{"normal", true, false, false},
                                         {"shrink", true, true, false},
                                         {"out", true, false, false},
                                         {"fault@1700000000", true, false, true},
                                         {"expand", true, false, false},
                                         {nullptr, false, true, true}}) {
    // A new coordinator for each row, so that the row without a record does not find the
    // registration of the row before.
    auto fake = std::make_shared<FakeCoordinator>();
    service_.set_client(fake);
    if (c.state != nullptr) fake->Set(std::string(kReg) + "10.0.0.1:80", c.state);
    // A marker value: it shows below that the fault check leaves the message alone when it finds
    // no fault.
    std::string msg = "kept";
    EXPECT_EQ(service_.CheckSlotServerIfInCluster("10.0.0.1:80"), c.in_cluster) << c.state;
    EXPECT_EQ(service_.CheckIfDoingShrinkTask(std::string("10.0.0.1:80")), c.doing_shrink) << c.state;
    EXPECT_EQ(service_.CheckSlotServerIfFault("10.0.0.1:80", msg), c.fault) << c.state;
    if (c.state == nullptr) {
      EXPECT_EQ(msg, "slotserver 10.0.0.1:80 NOT exists.");
    }
    if (!c.fault) {
      EXPECT_EQ(msg, "kept");
    }
  }

  // Read failures and broken promises: in-cluster false, doing-shrink true, fault false.
  service_.set_client(fake_);
  // Three failures, one for each of the three checks that follow, as each does a single read.
  fake_->FailNext(Kind::kGet, 3, coord::Error(14, "unavailable"));
  std::string msg;
  EXPECT_FALSE(service_.CheckSlotServerIfInCluster("10.0.0.1:80"));
  EXPECT_TRUE(service_.CheckIfDoingShrinkTask(std::string("10.0.0.1:80")));
  EXPECT_FALSE(service_.CheckSlotServerIfFault("10.0.0.1:80", msg));
  EXPECT_EQ(msg, "Get slotservers:10.0.0.1:80 status failed, Error: code=14, msg=unavailable");
  // The same three answers are expected when the reads throw instead of returning an error. The
  // message differs: after an exception it is a fixed text, and the exception's own words go to
  // the log.
  fake_->BreakNext(Kind::kGet, 3);
  EXPECT_FALSE(service_.CheckSlotServerIfInCluster("10.0.0.1:80"));
  EXPECT_TRUE(service_.CheckIfDoingShrinkTask(std::string("10.0.0.1:80")));
  EXPECT_FALSE(service_.CheckSlotServerIfFault("10.0.0.1:80", msg));
  EXPECT_EQ(msg, "Get all slotservers exception");
}

TEST_F(ScaleServiceTest, TemporaryFaultNeedsAServerInFaultWithoutItsMarker) {
  std::string msg;
  // With nothing registered the check already answers true, so an empty cluster blocks an
  // expansion.
  EXPECT_TRUE(service_.CheckIfHaveSlotserverTmpFault(msg));
  EXPECT_EQ(msg, "Current system no slotserver exists.");

  fake_->Set(std::string(kReg) + "10.0.0.1:80", "normal");
  fake_->Set(std::string(kReg) + "10.0.0.2:80", "fault");
  // The marker's value is empty, which shows that its presence is enough.
  fake_->Set("/tarn/qz/pf/ks/10.0.0.2:80", "");
  msg = "kept";
  EXPECT_FALSE(service_.CheckIfHaveSlotserverTmpFault(msg));
  EXPECT_EQ(msg, "kept");

  // Now two servers are in fault, and only the one without a marker is reported.
  fake_->Set(std::string(kReg) + "10.0.0.3:80", "fault@123");
  EXPECT_TRUE(service_.CheckIfHaveSlotserverTmpFault(msg));
  EXPECT_EQ(msg, "Slotserver 10.0.0.3:80 tmp fault, please retry after fixing the problem");

  fake_->FailKey(Kind::kGet, "/tarn/qz/pf/ks/10.0.0.2:80", coord::Error(14, "down"));
  EXPECT_TRUE(service_.CheckIfHaveSlotserverTmpFault(msg));
  EXPECT_EQ(msg, "Get slotserver 10.0.0.2:80 if permanent fault failed, Error: code=14, msg=down");
}

TEST_F(ScaleServiceTest, PendingShrinkTaskOfOneAddressOnly) {
  fake_->Set(std::string(kShrink) + "10.0.0.1:8080/1", "init");
  EXPECT_FALSE(service_.CheckShrinkTaskIfExists("10.0.0.1:80"));
  EXPECT_TRUE(service_.CheckShrinkTaskIfExists("10.0.0.1:8080"));
  fake_->Set(std::string(kShrink) + "10.0.0.1:80/1", "done");
  fake_->Set(std::string(kShrink) + "10.0.0.1:80/2", "failed");
  EXPECT_FALSE(service_.CheckShrinkTaskIfExists("10.0.0.1:80"));
  fake_->Set(std::string(kShrink) + "10.0.0.1:80/3", "doing");
  EXPECT_TRUE(service_.CheckShrinkTaskIfExists("10.0.0.1:80"));
  // This address has no tasks and would give false; the failed read alone turns the answer into
  // true.
  fake_->FailNext(Kind::kGet, 1, coord::Error(14, "down"));
  EXPECT_TRUE(service_.CheckShrinkTaskIfExists("10.0.0.2:80"));
}

TEST_F(ScaleServiceTest, CreationWritesInitUnderAFreshIdAndSkipsATakenOne) {
  std::string address = "10.0.0.1:80";
  EXPECT_EQ(service_.CreateExpandTask(address), 0);
  // The id ending in 123 is taken by the first call, so the second task lands on 124 although the
  // clock has not moved.
  EXPECT_EQ(service_.CreateExpandTask(address), 0);  // same millisecond
  EXPECT_EQ(fake_->Value(std::string(kExpand) + "10.0.0.1:80/1700000000123"), "init");
  EXPECT_EQ(fake_->Value(std::string(kExpand) + "10.0.0.1:80/1700000000124"), "init");

  // A failed transaction ends the creation at once instead of trying the next id, so no third key
  // may appear.
  fake_->FailNext(Kind::kTxn, 1, coord::Error(14, "down"));
  EXPECT_EQ(service_.CreateExpandTask(address), -1);
  EXPECT_EQ(fake_->Keys().size(), 2u);
}

TEST_F(ScaleServiceTest, ShrinkCreationRefusalsInOrder) {
  std::string address = "10.0.0.1:80";
  EXPECT_EQ(std::string(service_.CreateShrinkTask(address).Message()),
            "slotserver:10.0.0.1:80 NOT in cluster, no need to shrink this slotserver");
  fake_->Set(std::string(kReg) + address, "normal");
  // Creating the task leaves the registration at "normal", so the refusal of the next call can
  // come only from the task record.
  EXPECT_TRUE(service_.CreateShrinkTask(address).Ok());
  EXPECT_EQ(fake_->Value(std::string(kShrink) + "10.0.0.1:80/1700000000123"), "init");
  const common::Error again = service_.CreateShrinkTask(address);
  EXPECT_EQ(again.Code(), -1);
  EXPECT_EQ(std::string(again.Message()), "slotserver:10.0.0.1:80's shrink task already exist");
  // The task is finished and the state is "shrink", which gets past the second refusal and leaves
  // the third as the only one that applies.
  fake_->Set(std::string(kShrink) + "10.0.0.1:80/1700000000123", "done");
  fake_->Set(std::string(kReg) + address, "shrink");
  EXPECT_EQ(std::string(service_.CreateShrinkTask(address).Message()),
            "slotserver:10.0.0.1:80 is doing shrink task or already done shrink...");
}

TEST_F(ScaleServiceTest, TheRunPicksTheLastInitOrRefusesBehindADoing) {
  TaskInfo task;
  EXPECT_FALSE(service_.CheckIfDoingExpandTask(task));
  EXPECT_TRUE(task.task_id.empty());

  // Two pending tasks and a finished one with a higher id: the pick must be the last pending one,
  // ...002, not the last record.
  fake_->Set(std::string(kExpand) + "10.0.0.1:80/1700000000001", "init");
  fake_->Set(std::string(kExpand) + "10.0.0.1:80/1700000000002", "init");
  fake_->Set(std::string(kExpand) + "10.0.0.1:80/1700000000003", "done");
  // This key has just five tokens, so it yields neither address nor id and is skipped despite its
  // "init".
  fake_->Set(std::string(kExpand) + "short", "init");  // never picked
  EXPECT_FALSE(service_.CheckIfDoingExpandTask(task));
  EXPECT_EQ(task.task_id, "1700000000002");
  EXPECT_EQ(task.slotserver, "10.0.0.1:80");
  EXPECT_EQ(task.status, "init");

  fake_->Set(std::string(kExpand) + "10.0.0.9:80/1700000000000", "doing");
  EXPECT_TRUE(service_.CheckIfDoingExpandTask(task));
  EXPECT_EQ(task.slotserver, "10.0.0.9:80");
  // Without a registered server DoExpandTask would stop at the fault check and never reach the
  // running task.
  fake_->Set(std::string(kReg) + "10.0.0.1:80", "normal");
  EXPECT_EQ(std::string(service_.DoExpandTask().Message()), "now doing a expand task:10.0.0.9:80, please wait...");

  fake_->FailNext(Kind::kGet, 2, coord::Error(14, "down"));
  EXPECT_TRUE(service_.CheckIfDoingExpandTask(task));
  // The task found by the earlier call is gone: a failed read answers true but leaves an empty
  // task.
  EXPECT_EQ(task.slotserver, "");
}

TEST_F(ScaleServiceTest, ExpandRunWritesTheStateAndFinishesTheTask) {
  // A healthy server must exist so that the run passes the fault check and gets as far as finding
  // no task.
  fake_->Set(std::string(kReg) + "10.0.0.1:80", "normal");
  EXPECT_EQ(std::string(service_.DoExpandTask().Message()), "no expand task need to excute");

  // This address has no registration yet; the run itself writes the first one.
  std::string address = "10.0.0.2:80";
  ASSERT_EQ(service_.CreateExpandTask(address), 0);
  const std::string task_key = std::string(kExpand) + "10.0.0.2:80/1700000000123";
  EXPECT_TRUE(service_.DoExpandTask().Ok());
  EXPECT_EQ(fake_->Value(std::string(kReg) + address), "expand");
  EXPECT_EQ(fake_->Value(task_key), "done");
  EXPECT_EQ(std::string(service_.DoExpandTask().Message()), "no expand task need to excute");

  // A failed state write: the task ends "failed" and the run says what happened.
  now_ms_ += 10;
  // With the clock 10 ms further the new id ends in 133, so the finished task under 123 stays
  // apart from the one checked below.
  ASSERT_EQ(service_.CreateExpandTask(address), 0);
  // Only puts to the registration fail. The writes of "doing" and "failed" to the task key still
  // go through, which lets the run record its own failure.
  fake_->FailKey(Kind::kPut, std::string(kReg) + address, coord::Error(14, "down"));
  const common::Error failed = service_.DoExpandTask();
  EXPECT_EQ(failed.Code(), -1);
  EXPECT_EQ(std::string(failed.Message()), "Record doing expand task success, slotserver: 10.0.0.2:80, add slotserver to "
                              "cluster failed, slotserver: 10.0.0.2:80");
  EXPECT_EQ(fake_->Value(std::string(kExpand) + "10.0.0.2:80/1700000000133"), "failed");

  // A temporary fault anywhere refuses before any task record is read.
  fake_->Set(std::string(kReg) + "10.0.0.3:80", "fault");
  EXPECT_EQ(std::string(service_.DoExpandTask().Message()),
            "Slotserver 10.0.0.3:80 tmp fault, please retry after fixing the problem");
}

TEST_F(ScaleServiceTest, ShrinkRunOnHealthyFaultyAndFailingServers) {
  struct Case {
    const char* state;  // nullptr: no registration record
    bool fail_state_write;
    int code;
    const char* task_after;
  };
  // The first three rows all end in "done", with a missing registration treated like a fault. In
  // the last row the coordinator's code 14 comes back from the service's error as -14, while the
  // failures the service words itself carry -1.
  for (const Case& c : std::vector<Case>{{"normal", false, 0, "done"},
                                         {"fault", false, 0, "done"},
                                         {nullptr, false, 0, "done"},
                                         {"normal", true, -14, "failed"}}) {
    auto fake = std::make_shared<FakeCoordinator>();
    service_.set_client(fake);
    const std::string reg = std::string(kReg) + "10.0.0.1:80";
    if (c.state != nullptr) fake->Set(reg, c.state);
    const std::string task_key = std::string(kShrink) + "10.0.0.1:80/1700000000123";
    fake->Set(task_key, "init");
    if (c.fail_state_write) fake->FailKey(Kind::kPut, reg, coord::Error(14, "down"));
    const common::Error run = service_.DoShrinkTask();
    EXPECT_EQ(run.Code(), c.code) << run;
    EXPECT_EQ(fake->Value(task_key), c.task_after);
    if (!c.fail_state_write) {
      // Also holds for the row without a record: the run leaves a "shrink" registration where
      // there was none.
      EXPECT_EQ(fake->Value(reg), "shrink");
    }
  }
}

TEST_F(ScaleServiceTest, ListingsAppendEveryRecordAndPassFailuresOn) {
  // Stored in reverse order and with an unknown status: the listing must sort by key and pass the
  // word on unchanged.
  fake_->Set(std::string(kShrink) + "10.0.0.1:80/2", "weird");
  fake_->Set(std::string(kShrink) + "10.0.0.1:80/1", "init");
  // Starts with two entries to show that the listing appends: two old and two new make four, and
  // the new ones begin at index 2.
  std::vector<TaskInfo> tasks(2);
  ASSERT_TRUE(service_.QueryShrinkTask(tasks).Ok());
  ASSERT_EQ(tasks.size(), 4u);
  EXPECT_EQ(tasks[2].task_id, "1");
  EXPECT_EQ(tasks[3].status, "weird");

  fake_->FailNext(Kind::kGet, 1, coord::Error(14, "down"));
  const common::Error failed = service_.QueryExpandTask(tasks);
  EXPECT_EQ(failed.Code(), -14);
  EXPECT_EQ(std::string(failed.Message()), "down");
  // The failed query added nothing and removed nothing.
  EXPECT_EQ(tasks.size(), 4u);
}

// The master's stop ends a command's wait on a coordinator that answers nothing: the waiting call
// fails (each as it fails on a coordinator exception), and a later call fails without waiting.
TEST_F(ScaleServiceTest, StopEndsTheWaitOnAStalledCoordinator) {
  const std::string stopping = "tessaron is stopping, coordinator call abandoned";
  auto text = [](const common::Error& error) { return std::to_string(error.Code()) + " " + error.Message(); };
  struct Case {
    const char* what;
    Kind held;
    std::function<std::string(ScaleService&)> call;
    std::string answer;
  };
  // Each row holds back the kind of request its call sends first, so together they cover waits on
  // a read, a transaction and a put. The expected texts differ because some callers pass the
  // exception on while checks turn it into their fixed answer; the shrink creation thus reports
  // "NOT in cluster" for a server that is registered.
  const std::vector<Case> cases = {
      {"query", Kind::kGet,
       [&](ScaleService& service) {
         std::vector<TaskInfo> tasks;
         return text(service.QueryExpandTask(tasks));
       },
       "-1 " + stopping},
      {"expand creation", Kind::kTxn,
       [](ScaleService& service) {
         std::string address = "10.0.0.1:80";
         return std::to_string(service.CreateExpandTask(address));
       },
       "-1"},
      {"expand run", Kind::kGet, [&](ScaleService& service) { return text(service.DoExpandTask()); },
       "-1 Get all slotservers exception"},
      {"shrink creation", Kind::kGet,
       [&](ScaleService& service) {
         std::string address = "10.0.0.1:80";
         return text(service.CreateShrinkTask(address));
       },
       "-1 slotserver:10.0.0.1:80 NOT in cluster, no need to shrink this slotserver"},
      {"state write", Kind::kPut,
       [&](ScaleService& service) { return text(service.UpdateSlotServerStatus("10.0.0.1:80", "expand")); },
       "-1 " + stopping},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto fake = std::make_shared<FakeCoordinator>();
    fake->Set(std::string(kReg) + "10.0.0.1:80", "normal");
    ScaleService service;
    service.set_client(fake);
    fake->HoldNext(c.held, 1);
    // The answer of a call that must not wait once the service stopped. A safety net, not a pace:
    // without the stop the call would wait for the held answer for good, so the held requests are
    // released then.
    auto after_stop = [&fake](std::future<std::string>* answer) {
      const bool ended = answer->wait_for(std::chrono::seconds(10)) == std::future_status::ready;
      EXPECT_TRUE(ended) << "the call still waits after the stop";
      // Without the release get() would block for good, and so would the destructor of a future
      // made by std::async.
      if (!ended) fake->ReleaseHeld();
      return answer->get();
    };
    // The launch policy matters: a deferred call would start only when its result is asked for, so
    // no request would ever be held.
    std::future<std::string> answer = std::async(std::launch::async, [&] { return c.call(service); });
    // Stop must come while the request is pending. Stopping earlier would test only the case of a
    // call made after the stop, which follows below.
    ASSERT_TRUE(common::testutil::Eventually([&] { return fake->HeldRequests() == 1; }));
    service.Stop();
    EXPECT_EQ(after_stop(&answer), c.answer);
    // The held read shows that the later call does not depend on an answer: it has to fail through
    // the stop alone.
    fake->HoldNext(Kind::kGet, 1);
    std::future<std::string> later = std::async(std::launch::async, [&] {
      std::vector<TaskInfo> tasks;
      return text(service.QueryShrinkTask(tasks));
    });
    EXPECT_EQ(after_stop(&later), "-1 " + stopping);
    fake->ReleaseHeld();
  }
}

TEST_F(ScaleServiceTest, ScaleTaskLoadsAndWritesTheTaskOfOneAddress) {
  std::shared_ptr<coord::Client> client = fake_;
  ScaleTask scale_task(client);
  fake_->Set(std::string(kExpand) + "10.0.0.1:8000/9", "doing");
  fake_->Set(std::string(kExpand) + "10.0.0.1:800/1", "init");
  fake_->Set(std::string(kExpand) + "10.0.0.1:800/2", "init");
  EXPECT_FALSE(scale_task.CheckIfDoingExpandTask("10.0.0.1:800"));  // port 8000 is not seen
  EXPECT_EQ(scale_task.task_id(), "2");

  // The task loaded above belongs to port 800, so a call for another address must not touch the
  // registration.
  scale_task.PerformExpandTask("10.0.0.1:8000", "done");  // another address: nothing written
  EXPECT_FALSE(fake_->Value(std::string(kReg) + "10.0.0.1:8000").has_value());

  // The registration write fails, and the task record must then stay at "init" rather than claim
  // "done".
  fake_->FailKey(Kind::kPut, std::string(kReg) + "10.0.0.1:800", coord::Error(14, "down"));
  scale_task.PerformExpandTask("10.0.0.1:800", "done");
  EXPECT_EQ(fake_->Value(std::string(kExpand) + "10.0.0.1:800/2"), "init");
  // A default error takes the place of the failure set above, so the same call now succeeds. The
  // registration becomes "normal" here, while the service's own run writes "expand".
  fake_->FailKey(Kind::kPut, std::string(kReg) + "10.0.0.1:800", coord::Error());
  scale_task.PerformExpandTask("10.0.0.1:800", "done");
  EXPECT_EQ(fake_->Value(std::string(kReg) + "10.0.0.1:800"), "normal");
  EXPECT_EQ(fake_->Value(std::string(kExpand) + "10.0.0.1:800/2"), "done");

  fake_->Set(std::string(kShrink) + "10.0.0.1:800/5", "doing");
  // These two keys lie under the same address as the task but hold progress, not a status. Loading
  // must still settle on task 5, and finishing it removes both.
  fake_->Set(std::string(kShrink) + "10.0.0.1:800/doing_slot", "3");
  fake_->Set(std::string(kShrink) + "10.0.0.1:800/export_slots", "3,4");
  EXPECT_TRUE(scale_task.CheckIfDoingShrinkTask("10.0.0.1:800"));
  scale_task.PerformShrinkTask("10.0.0.1:800", "done");
  EXPECT_EQ(fake_->Value(std::string(kShrink) + "10.0.0.1:800/5"), "done");
  EXPECT_FALSE(fake_->Value(std::string(kShrink) + "10.0.0.1:800/doing_slot").has_value());
  EXPECT_FALSE(fake_->Value(std::string(kShrink) + "10.0.0.1:800/export_slots").has_value());

  // As in the service's address check, a missing record and a failed read both count as shrinking.
  EXPECT_TRUE(scale_task.CheckSlotServerIfInShrinkStatus("10.0.0.7:1"));  // no record
  fake_->Set(std::string(kReg) + "10.0.0.7:1", "normal");
  EXPECT_FALSE(scale_task.CheckSlotServerIfInShrinkStatus("10.0.0.7:1"));
  fake_->FailNext(Kind::kGet, 1, coord::Error(14, "down"));
  EXPECT_TRUE(scale_task.CheckSlotServerIfInShrinkStatus("10.0.0.7:1"));
}

}  // namespace
}  // namespace qz
}  // namespace kv
}  // namespace tarn
}  // namespace quarn
