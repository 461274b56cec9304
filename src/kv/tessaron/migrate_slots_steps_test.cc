// Slot moves against the in-memory coordinator: a registry that leads space 1 (A holds 1, 2, 3, 7; B
// holds 4, 5, 6), the registration service, and two scripted slot servers behind the migration's stream
// seams that answer each command on a thread of their own through the registration service's report
// hand-over. Time is a fake clock that a driver moves from one waited-for deadline to the next, so step
// timeouts of seconds pass in tens of milliseconds of real time; tests that expect no timeout use a
// minute per step.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/clock.h"
#include "common/eventually_testutil.h"
#include "common/sync_point.h"
#include "kv/tessaron/coordinator_keys.h"
#include "kv/tessaron/kvserver_register_service.h"
#include "kv/tessaron/master_db.h"
#include "kv/tessaron/migrate_slots_service.h"
#include "kv/tessaron/proto/master_reply.h"
#include "kv/tessaron/registry_testutil.h"
#include "kv/tessaron/space/slot_view_data.h"
#include "kv/tessaron/space/space_mgr.h"
#include "kv/tessaron/tessaron.h"
#include "kv/tessaron/tessaron_common.h"

namespace quarn {
namespace tarn {
namespace kv {
namespace qz {
namespace {

using S = slotmasterpb::SlotStatus_State;
constexpr char kA[] = "127.0.0.2:9050";
constexpr char kB[] = "127.0.0.3:9050";
constexpr char kC[] = "127.0.0.4:9050";  // in no space
constexpr char kD[] = "127.0.0.5:9050";  // a third server in the balance tests

const char* NameOf(const std::string& server) { return server == kA ? "A" : server == kB ? "B" : "D"; }

std::string Kind(const slotmasterpb::ExchangeSlotsResponse& c) {
  if (c.has_scale_migrate_out_prepare()) return "out_prepare";
  if (c.has_scale_migrate_in()) return "migrate_in";
  if (c.has_scale_migrate_out()) return "migrate_out";
  if (c.has_scale_migrate_in_final()) return "in_final";
  if (c.has_migrate_slot()) return c.migrate_slot().has_to_server() ? "load" : "unload";
  return "other";
}

int SlotOf(const slotmasterpb::ExchangeSlotsResponse& c) {
  if (c.has_scale_migrate_out_prepare()) return c.scale_migrate_out_prepare().slot_sn();
  if (c.has_scale_migrate_in()) return c.scale_migrate_in().slot_sn();
  if (c.has_scale_migrate_out()) return c.scale_migrate_out().slot_sn();
  if (c.has_scale_migrate_in_final()) return c.scale_migrate_in_final().slot_sn();
  if (c.has_migrate_slot() && c.migrate_slot().slot_sn_size() > 0) return c.migrate_slot().slot_sn(0);
  return -1;
}

// The Host a step command carries, as text.
std::string ToOf(const slotmasterpb::ExchangeSlotsResponse& c) {
  const slotmasterpb::Host* h = nullptr;
  if (c.has_scale_migrate_out_prepare()) h = &c.scale_migrate_out_prepare().to();
  if (c.has_scale_migrate_in()) h = &c.scale_migrate_in().to();
  if (c.has_scale_migrate_out()) h = &c.scale_migrate_out().to();
  if (c.has_scale_migrate_in_final()) h = &c.scale_migrate_in_final().to();
  if (c.has_migrate_slot() && c.migrate_slot().has_to_server()) h = &c.migrate_slot().to_server();
  if (h == nullptr) return "";
  return proto::HostToText(*h);
}

// A scripted answer: silence, or a state with a code.
struct Answer {
  bool silent = false;
  S state = slotmasterpb::SlotStatus_State_READY;
  int code = 0;
  bool late = false;  // held back and handed over just before the server's next answer
};

class MigrationStepsTest : public testutil::RegistryOverFakeTest {
 protected:
  void SetUp() override {
    RegistryOverFakeTest::SetUp();
    register_ = std::make_shared<SlotServerRegisterService>();
    register_->set_coordinator(fake_);
    Tessaron::ss_rg_service_ = register_.get();
    // On the driven clock from the start: the stop below waits for the thread's cycle under way.
    register_->set_balance_clock(clock_);
    const SlotViewData view = View();
    LeadSpaceOne(view, {4});
    // Becoming leader started the balance (no switch stored); these tests start it when they want it.
    register_->AutoSlotsBalanceExit();
    for (const ServerSlots& server : view.servers) {
      ASSERT_TRUE(Tessaron::GetInstance()->space_mgr()->UpdateSlotServerStatus(1, server.server.addr,
                                                                               kServerState_Normal).Ok());
      for (int slot : server.slots) register_->UpdateSlotState(slot, slotmasterpb::SlotStatus_State_READY);
    }
    peer_ = std::thread([this] { PeerLoop(); });
  }

  // Space 1's view: A holds 1, 2, 3, 7 and B 4, 5, 6.
  virtual SlotViewData View() {
    SlotViewData view;
    view.version = 3;
    view.servers.push_back(ServerSlots{ServerStatus{ServerAddress(kA)}, {1, 2, 3, 7}});
    view.servers.push_back(ServerSlots{ServerStatus{ServerAddress(kB)}, {4, 5, 6}});
    return view;
  }

  void TearDown() override {
    register_->AutoSlotsBalanceExit();
    {
      std::lock_guard<std::mutex> lock(mu_);
      peer_stop_ = true;
    }
    cv_.notify_all();
    if (peer_.joinable()) peer_.join();
    Tessaron::GetInstance()->set_migrate_slots_service(nullptr);
    Tessaron::ss_rg_service_ = nullptr;
    register_->StopSlotStateWriter();
    RegistryOverFakeTest::TearDown();
  }

  // The service under test with the given timeouts (seconds).
  // Answers still on their way (to a resent command of the move before) reach the move they answered,
  // not this one.
  void MakeMigration(int step1, int step2, int step3, int step4, int total) {
    {
      std::unique_lock<std::mutex> lock(mu_);
      cv_.wait(lock, [this] { return inbox_.empty() && !answering_; });
    }
    migration_ = std::make_shared<MigrateSlotsService>(step1, step2, step3, step4, total);
    migration_->set_register_service(register_.get());
    migration_->set_leading([this] { return leading_.load(); });
    migration_->set_clock(clock_);
    migration_->set_stream_lookup([this](const std::string& server) -> rpc::StreamId {
      std::lock_guard<std::mutex> lock(mu_);
      if (server == kA && a_stream_open_) return 1;
      if (server == kB) return 2;
      if (server == kD) return 3;
      return rpc::INVALID_STREAM_ID;
    });
    migration_->set_command_writer([this](rpc::StreamId stream, const slotmasterpb::ExchangeSlotsResponse& command) {
      const std::string server = stream == 1 ? kA : stream == 2 ? kB : kD;
      std::lock_guard<std::mutex> lock(mu_);
      if (stream == 1 && !a_stream_open_) return EINVAL;
      std::string entry = "->" + std::string(NameOf(server)) + " " + Kind(command) + " " +
                          std::to_string(SlotOf(command));
      if (command.has_migrate_slot() && !command.migrate_slot().has_to_server()) {
        entry += " call " + std::to_string(command.call_id());
      }
      if (!ToOf(command).empty()) entry += " to " + std::string(NameOf(ToOf(command)));
      if (Kind(command) == "migrate_in") {
        entry += " view " + std::string(NameOf(register_->QuerySlotBelongsToWhichSlotServer(SlotOf(command), false)));
      }
      log_.push_back(entry);
      inbox_.emplace_back(server, command);
      cv_.notify_all();
      return 0;
    });
    Tessaron::GetInstance()->set_migrate_slots_service(migration_);
  }

  // How the server answers a command kind; the defaults answer every step as a slot server does.
  void Script(const std::string& server, const std::string& kind, Answer answer) {
    std::lock_guard<std::mutex> lock(mu_);
    script_[server + " " + kind] = answer;
  }

  std::vector<std::string> Log() {
    std::lock_guard<std::mutex> lock(mu_);
    return log_;
  }

  void PeerLoop() {
    std::unique_lock<std::mutex> lock(mu_);
    while (true) {
      cv_.wait(lock, [this] { return peer_stop_ || !inbox_.empty(); });
      if (peer_stop_) return;
      auto [server, command] = inbox_.front();
      inbox_.pop_front();
      Answer answer = Default(Kind(command));
      auto scripted = script_.find(server + " " + Kind(command));
      if (scripted != script_.end()) answer = scripted->second;
      if (answer.silent) {
        cv_.notify_all();
        continue;
      }
      slotmasterpb::SlotStatus status;
      status.set_slot_sn(SlotOf(command));
      status.set_state(answer.state);
      status.set_code(answer.code);
      if (answer.late) {
        late_[server].push_back({command.call_id(), status});
        cv_.notify_all();
        continue;
      }
      // A server answers on its stream in order, so what it held back goes first.
      std::vector<std::pair<uint64_t, slotmasterpb::SlotStatus>> answers = std::move(late_[server]);
      late_.erase(server);
      answers.emplace_back(command.call_id(), status);
      answering_ = true;
      for (const auto& [call_id, reported] : answers) {
        std::string entry = std::string(NameOf(server)) + "-> " +
                            slotmasterpb::SlotStatus_State_Name(reported.state()) + " " +
                            std::to_string(reported.slot_sn());
        if (call_id != 0) entry += " call " + std::to_string(call_id);
        log_.push_back(entry);
        lock.unlock();
        // The server echoes the call id of the command it answers.
        register_->CheckSlotIfMigrating(server, reported.slot_sn(), reported, call_id);
        lock.lock();
      }
      answering_ = false;
      cv_.notify_all();
    }
  }

  static Answer Default(const std::string& kind) {
    if (kind == "out_prepare") return Answer{false, slotmasterpb::SlotStatus_State_READ_ONLY_DB, 0};
    if (kind == "migrate_in") return Answer{false, slotmasterpb::SlotStatus_State_PRE_READY, 0};
    if (kind == "migrate_out") return Answer{false, slotmasterpb::SlotStatus_State_STOPPED, 0};
    if (kind == "unload") return Answer{false, slotmasterpb::SlotStatus_State_DOWN, 0};
    return Answer{false, slotmasterpb::SlotStatus_State_READY, 0};
  }

  std::shared_ptr<common::FakeClock> clock_ = std::make_shared<common::FakeClock>();
  common::ClockDriver driver_{clock_};
  std::shared_ptr<SlotServerRegisterService> register_;
  std::shared_ptr<MigrateSlotsService> migration_;
  std::atomic<bool> leading_{true};

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::pair<std::string, slotmasterpb::ExchangeSlotsResponse>> inbox_;  // guarded by mu_
  std::vector<std::string> log_;                                                   // guarded by mu_
  std::map<std::string, Answer> script_;                                           // guarded by mu_
  std::map<std::string, std::vector<std::pair<uint64_t, slotmasterpb::SlotStatus>>> late_;  // guarded by mu_
  bool a_stream_open_ = true;                                                      // guarded by mu_
  bool peer_stop_ = false;                                                         // guarded by mu_
  bool answering_ = false;  // an answer is being handed over, outside mu_; guarded by mu_
  std::thread peer_;
};

TEST_F(MigrationStepsTest, MovesASlotInEightMessagesAndTheViewFollowsStepOne) {
  MakeMigration(60, 60, 60, 60, 300);
  const common::Error e = migration_->DoMigrateSlotsSmoothly({7}, kB);
  EXPECT_TRUE(e.Ok()) << e.Message();
  EXPECT_EQ(Log(), (std::vector<std::string>{"->A out_prepare 7 to A", "A-> READ_ONLY_DB 7",
                                             "->B migrate_in 7 to B view B", "B-> PRE_READY 7",
                                             "->A migrate_out 7 to A", "A-> STOPPED 7", "->B in_final 7 to B",
                                             "B-> READY 7"}));
  EXPECT_EQ(register_->QuerySlotBelongsToWhichSlotServer(7, false), kB);
  EXPECT_EQ(migration_->GetTaskState(), MigrateSlotsService::kTaskNotStart);
  EXPECT_FALSE(register_->CheckSlotIfInMigrateTask());
  EXPECT_FALSE(migration_->IsMigrating());
}

TEST_F(MigrationStepsTest, ASilentSourceInStepOneTimesOutAndBothServersUnload) {
  for (bool drop_a : {false, true}) {
    SCOPED_TRACE(drop_a ? "A's stream dropped after the command" : "A silent");
    MakeMigration(2, 2, 2, 2, 10);
    {
      std::lock_guard<std::mutex> lock(mu_);
      log_.clear();
      a_stream_open_ = true;
    }
    Script(kA, "out_prepare", Answer{true});
    // Silent clean-up unloads: the next round's log holds only its own messages.
    Script(kA, "unload", Answer{true});
    Script(kB, "unload", Answer{true});
    if (drop_a) {
      std::thread([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        std::lock_guard<std::mutex> lock(mu_);
        a_stream_open_ = false;
      }).detach();
    }
    const int64_t driven = driver_.DrivenNs();
    const common::Error e = migration_->DoMigrateSlotsSmoothly({7}, kB);
    // The step's two seconds passed on the injected clock.
    EXPECT_GE(driver_.DrivenNs() - driven, int64_t{2000000000});
    ASSERT_FALSE(e.Ok());
    EXPECT_EQ(e.Code(), -1);
    const std::string tail =
        "stuck state: step 1(load slot read_only mode) maybe from slotserver fault or handle migrate out prepare "
        "timeout.";
    const std::string message = e.Message();
    ASSERT_GE(message.size(), tail.size()) << message;
    EXPECT_EQ(message.substr(message.size() - tail.size()), tail) << message;
    const std::vector<std::string> log = Log();
    EXPECT_NE(std::find(log.begin(), log.end(), "->B unload 7 call 2"), log.end());
    if (!drop_a) {
      EXPECT_NE(std::find(log.begin(), log.end(), "->A unload 7 call 2"), log.end());
    }
    EXPECT_TRUE(register_->DownSince(7).has_value());
    EXPECT_EQ(migration_->GetTaskState(), MigrateSlotsService::kTaskNotStart);
    register_->DeleteDownSlotFromMap(7);
  }
}

// A failed move's clean-up unload is answered late, on the source's stream, while the next move of the
// slot waits for its step-1 answer: that DOWN answers the unload (call id 2), not step 1.
TEST_F(MigrationStepsTest, ALateCleanUpAnswerIsNoAnswerToTheNextMove) {
  MakeMigration(2, 2, 2, 2, 10);
  Script(kA, "out_prepare", Answer{true});
  Script(kA, "unload", Answer{false, slotmasterpb::SlotStatus_State_DOWN, 0, true});
  Script(kB, "unload", Answer{true});
  ASSERT_FALSE(migration_->DoMigrateSlotsSmoothly({7}, kB).Ok());
  register_->DeleteDownSlotFromMap(7);
  MakeMigration(60, 60, 60, 60, 300);
  {
    std::lock_guard<std::mutex> lock(mu_);
    script_.clear();
    log_.clear();
  }
  const common::Error e = migration_->DoMigrateSlotsSmoothly({7}, kB);
  EXPECT_TRUE(e.Ok()) << e.Message();
  const std::vector<std::string> log = Log();
  ASSERT_GE(log.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(log.begin(), log.begin() + 3),
            (std::vector<std::string>{"->A out_prepare 7 to A", "A-> DOWN 7 call 2", "A-> READ_ONLY_DB 7"}));
  EXPECT_EQ(register_->QuerySlotBelongsToWhichSlotServer(7, false), kB);
}

TEST_F(MigrationStepsTest, RefusalsBeforeAnyMessage) {
  MakeMigration(2, 2, 2, 2, 10);
  struct Case {
    const char* name;
    std::vector<int> slots;
    std::string target;
    std::function<void()> arrange;
    int code;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"target in no space", {7}, kC, [] {}, -13248, "slotsever 127.0.0.4:9050 is Not added to any space."},
      {"down slot", {7}, kB, [this] { register_->AddDownSlotToMap(2); }, -1,
       "Current cluster has down slots, for safe, please wait!"},
      {"target without stream", {7}, kA, [this] {
         std::lock_guard<std::mutex> lock(mu_);
         a_stream_open_ = false;
       },
       -1, "migrate slots target slotserver is not started or fault!"},
      {"run in progress", {7}, kB, [this] { ASSERT_TRUE(migration_->ClaimRun()); }, -1,
       "already had migrate slots task!"},
      {"slot of another space", {7, 99}, kB, [] {}, -13253,
       "slot:99 and slotserver:127.0.0.3:9050 do not belong to same space."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    const common::Error e = migration_->DoMigrateSlotsSmoothly(c.slots, c.target);
    EXPECT_EQ(e.Code(), c.code);
    EXPECT_EQ(std::string(e.Message()), c.message);
    EXPECT_TRUE(Log().empty());
    register_->DeleteDownSlotFromMap(2);
    migration_->EndRun();
    std::lock_guard<std::mutex> lock(mu_);
    a_stream_open_ = true;
  }
  EXPECT_FALSE(register_->CheckSlotIfInMigrateTask());
}

TEST_F(MigrationStepsTest, ASlotAlreadyOnTheTargetIsSkippedWhenUpAndReopenedWhenDown) {
  MakeMigration(60, 60, 60, 60, 300);
  fake_->Set(std::string(keys::kSlotStates) + "4", "ready");
  common::Error e = migration_->DoMigrateSlotsSmoothly({4, 7}, kB);
  EXPECT_EQ(e.Code(), -13229);
  EXPECT_EQ(register_->QuerySlotBelongsToWhichSlotServer(7, false), kB);

  // The leader's own state of slot 5 decides, not the stored one, which the background writer may not
  // have brought up to date (here its puts of slot 5 fail and keep the old value).
  using OpKind = testutil::FakeCoordinator::OpKind;
  const std::string key5 = std::string(keys::kSlotStates) + "5";
  fake_->FailKey(OpKind::kPut, key5, common::coordinator::Error(-1, "etcd is down"));
  struct Case {
    const char* name;
    std::optional<S> own;  // the leader's state (none: nothing reported to it yet)
    std::string stored;
    bool reopened;
  };
  const Case cases[] = {
      {"down, stored still ready", slotmasterpb::SlotStatus_State_DOWN, "ready", true},
      {"ready, stored still down", slotmasterpb::SlotStatus_State_READY, "down", false},
      {"nothing reported, stored down", std::nullopt, "down", true},
      {"nothing reported, stored ready", std::nullopt, "ready", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard<std::mutex> lock(mu_);
      log_.clear();
    }
    fake_->Set(key5, c.stored);
    if (c.own.has_value()) {
      register_->UpdateSlotState(5, *c.own);
    } else {
      Tessaron::GetInstance()->space_mgr()->UpdateSlotState(5, AdaptiveSlotState());
    }
    ASSERT_EQ(fake_->Value(key5).value_or(""), c.stored);
    e = migration_->DoMigrateSlotsSmoothly({5}, kB);
    if (c.reopened) {
      EXPECT_TRUE(e.Ok()) << e.Message();
      EXPECT_EQ(Log(),
                (std::vector<std::string>{"->B unload 5 call 2", "B-> DOWN 5 call 2", "->B load 5 to B", "B-> READY 5"}));
    } else {
      EXPECT_EQ(e.Code(), -13229);
      EXPECT_TRUE(Log().empty());
    }
  }
  fake_->FailKey(OpKind::kPut, key5, common::coordinator::Error());
}

TEST_F(MigrationStepsTest, ASourceReportedFaultyInStepOneFailsTheMove) {
  MakeMigration(5, 5, 5, 5, 20);
  Script(kA, "out_prepare", Answer{true});
  std::thread fault([this] {
    while (migration_->GetTaskState() != MigrateSlotsService::kMigrateOutPrepare || Log().empty()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    register_->CheckFaultServerIfMigrateServer(kA);
  });
  const common::Error e = migration_->DoMigrateSlotsSmoothly({7}, kB);
  fault.join();
  EXPECT_EQ(std::string(e.Message()), "migrate slot:7, from slotserver:127.0.0.2:9050 fault");
  EXPECT_EQ(register_->QuerySlotBelongsToWhichSlotServer(7, false), kA);
}

// A fault report for the server of a reschedule (source and target at once) notes the source's fault
// only: the wait runs on to the timeout of the state it is in.
TEST_F(MigrationStepsTest, AFaultReportDuringARescheduleEndsItByItsOwnTimeout) {
  MakeMigration(60, 60, 5, 60, 300);
  Script(kB, "unload", Answer{true});
  register_->UpdateSlotState(5, slotmasterpb::SlotStatus_State_DOWN);
  std::atomic<bool> hold{true};  // time stands still until the report is in
  driver_.set_hold([&hold] { return hold.load(); });
  std::future<common::Error> moved =
      std::async(std::launch::async, [this] { return migration_->DoMigrateSlotsSmoothly({5}, kB); });
  ASSERT_TRUE(common::testutil::Eventually(
      [this] { return migration_->GetTaskState() == MigrateSlotsService::kUnloadSlotNoResponse; }));
  register_->CheckFaultServerIfMigrateServer(kB);
  EXPECT_TRUE(migration_->CheckFromServerIfFaultInMigrate());
  EXPECT_FALSE(migration_->CheckTargetServerIfFaultInMigrate());
  hold.store(false);
  driver_.set_hold(nullptr);
  const common::Error e = moved.get();
  EXPECT_EQ(std::string(e.Message()),
            "migrate slot:5 from:127.0.0.3:9050 to slotserver:127.0.0.3:9050, task state:11, and not response 5 "
            "secods, stuck state: server unload slot no response, maybe fault");
}

// Failures in a step: the state the move ends in, its message and what each server was told.
TEST_F(MigrationStepsTest, StepFailuresEndTheMoveWithTheirMessage) {
  struct Case {
    const char* name;
    std::string server;
    std::string kind;
    Answer answer;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"source refuses step 1", kA, "out_prepare", Answer{false, slotmasterpb::SlotStatus_State_UP, -5},
       "migrate slot:7, from slotserver:127.0.0.2:9050 not ready, load slot by read-only(step 1) failed, return "
       "error:-5"},
      {"source DOWN in step 1", kA, "out_prepare", Answer{false, slotmasterpb::SlotStatus_State_DOWN, 0},
       "migrate slot:7, from slotserver:127.0.0.2:9050 load slot by read-only(step 1) failed, return error:0"},
      {"target DOWN in step 2", kB, "migrate_in", Answer{false, slotmasterpb::SlotStatus_State_DOWN, -7},
       "migrate slot:7, target slotserver:127.0.0.3:9050 load slot(step 2:kMigrateIn) failed, return error:-7"},
      {"target DOWN in step 4", kB, "in_final", Answer{false, slotmasterpb::SlotStatus_State_DOWN, -8},
       "migrate slot:7, target slotserver:127.0.0.3:9050 Replay WAL(step 4:MigrateInFinal) failed, return "
       "error:-8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MakeMigration(60, 60, 60, 60, 300);
    {
      std::lock_guard<std::mutex> lock(mu_);
      script_.clear();
    }
    Script(c.server, c.kind, c.answer);
    // Each case starts from A owning slot 7.
    if (register_->QuerySlotBelongsToWhichSlotServer(7, false) != kA) {
      std::promise<common::Error> moved;
      Tessaron::GetInstance()->space_mgr()->MigrateSlotChangeView(
          1, 7, ServerAddress(kB), ServerAddress(kA), [&moved](const common::Error& e) { moved.set_value(e); });
      ASSERT_TRUE(moved.get_future().get().Ok());
    }
    const common::Error e = migration_->DoMigrateSlotsSmoothly({7}, kB);
    EXPECT_EQ(e.Code(), -1);
    EXPECT_EQ(std::string(e.Message()), c.message);
    EXPECT_EQ(migration_->GetTaskState(), MigrateSlotsService::kTaskNotStart);
  }
}

TEST_F(MigrationStepsTest, ReportsOfOtherSlotsAndStrayPreReadyAreHandledApart) {
  MakeMigration(2, 2, 2, 2, 10);
  register_->SetMigrating(true);
  slotmasterpb::SlotStatus pre_ready;
  pre_ready.set_slot_sn(3);
  pre_ready.set_state(slotmasterpb::SlotStatus_State_PRE_READY);
  // No move: a PRE_READY is unloaded on its reporter, anything else dropped.
  register_->CheckSlotIfMigrating(kB, 3, pre_ready, 0);
  slotmasterpb::SlotStatus ready = pre_ready;
  ready.set_state(slotmasterpb::SlotStatus_State_READY);
  register_->CheckSlotIfMigrating(kB, 3, ready, 0);
  // A move of slot 7 in step 1: a report of slot 3, even READ_ONLY_DB from the source, changes nothing.
  migration_->SetTask(7, kA, kB);
  migration_->SetTaskState(MigrateSlotsService::kMigrateOutPrepare);
  slotmasterpb::SlotStatus read_only = pre_ready;
  read_only.set_state(slotmasterpb::SlotStatus_State_READ_ONLY_DB);
  register_->CheckSlotIfMigrating(kA, 3, read_only, 0);
  EXPECT_EQ(migration_->GetTaskState(), MigrateSlotsService::kMigrateOutPrepare);
  // The target's report of the right slot in step 1 changes nothing either.
  read_only.set_slot_sn(7);
  register_->CheckSlotIfMigrating(kB, 7, read_only, 0);
  EXPECT_EQ(migration_->GetTaskState(), MigrateSlotsService::kMigrateOutPrepare);
  // Without the run's flag nothing reaches the migration.
  register_->SetMigrating(false);
  register_->CheckSlotIfMigrating(kA, 7, read_only, 0);
  EXPECT_EQ(migration_->GetTaskState(), MigrateSlotsService::kMigrateOutPrepare);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::vector<std::string> log = Log();
  ASSERT_GE(log.size(), 1u);
  EXPECT_EQ(log[0], "->B unload 3 call 2");
  EXPECT_EQ(std::count_if(log.begin(), log.end(), [](const std::string& l) { return l[0] == '-'; }), 1);
  migration_->SetTaskState(MigrateSlotsService::kTaskNotStart);
}

TEST_F(MigrationStepsTest, LossOfLeadershipAndShutdownEndTheWait) {
  MakeMigration(50, 50, 50, 50, 200);
  Script(kA, "out_prepare", Answer{true});
  std::thread lose([this] {
    while (Log().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    leading_.store(false);
  });
  common::Error e = migration_->DoMigrateSlotsSmoothly({7}, kB);
  lose.join();
  EXPECT_EQ(e.Code(), -13212);
  EXPECT_EQ(std::string(e.Message()), "current tessaron not leader");
  leading_.store(true);

  // Shutdown with the real pauses: the wait ends long before the step's fifty seconds.
  migration_->set_clock(common::Clock::Real());
  {
    std::lock_guard<std::mutex> lock(mu_);
    log_.clear();
  }
  std::thread stop([this] {
    while (Log().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    migration_->Stop();
  });
  const auto start = std::chrono::steady_clock::now();
  e = migration_->DoMigrateSlotsSmoothly({7}, kB);
  stop.join();
  EXPECT_FALSE(e.Ok());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_FALSE(migration_->IsMigrating());
}

// ---- automatic balance ----

// Space 1 over A, B and D with the slot counts the test names; full servers answer the balance query
// with the slots the test chooses (or not at all) from a thread of their own, as a stream reader would.
// Time stands still while such an answer is on its way (the query's wait for it is a second of the clock
// the driver moves), and while the test freezes it outside a move (a move's pauses run on).
class AutoBalanceTest : public MigrationStepsTest {
 protected:
  void SetUp() override {
    MigrationStepsTest::SetUp();
    driver_.set_hold([this] {
      return answers_on_the_way_.load() > 0 || (frozen_.load() && !migration_->IsMigrating());
    });
  }

  SlotViewData View() override {
    SlotViewData view;
    view.version = 3;
    const std::vector<std::pair<const char*, std::set<int>>> servers = {{kA, a_}, {kB, b_}, {kD, d_}};
    for (const auto& [address, slots] : servers) view.servers.push_back(ServerSlots{ServerStatus{ServerAddress(address)}, slots});
    return view;
  }

  void TearDown() override {
    driver_.set_hold(nullptr);
    for (std::thread& t : repliers_) t.join();
    MigrationStepsTest::TearDown();
  }

  // The answer `from` gives when `asked` is queried (no entry: silence).
  void Offer(const std::string& asked, const std::string& from, std::vector<int> slots) {
    offers_[asked] = {from, std::move(slots)};
  }

  void AnswerQueries() {
    register_->set_balance_query_writer([this](const std::string& address,
                                               const slotmasterpb::ExchangeSlotsResponse& command) {
      queried_.push_back(std::string(NameOf(address)) + ":" +
                         std::to_string(command.query_balanced_slot_out().out_slot_num()));
      auto offer = offers_.find(address);
      if (offer == offers_.end()) return 0;
      const auto [from, slots] = offer->second;
      // The query holds the reply lock while it writes: the answer comes from another thread.
      answers_on_the_way_++;
      repliers_.emplace_back([this, from = from, slots = slots] {
        slotmasterpb::ReplyBalancedSlotOut reply;
        for (int slot : slots) reply.add_out_slot_sn(slot);
        register_->HandleQueryBalanceOutSlotRsp(from, reply, 9);
        answers_on_the_way_--;
      });
      return 0;
    });
  }

  std::set<int> SlotsOf(const std::string& server) {
    std::vector<int> slots;
    int64_t version = 0;
    EXPECT_TRUE(Tessaron::GetInstance()->space_mgr()->ListServerSlots(1, ServerAddress(server), &slots, &version).Ok());
    return std::set<int>(slots.begin(), slots.end());
  }

  std::set<int> a_, b_, d_;
  std::map<std::string, std::pair<std::string, std::vector<int>>> offers_;
  std::vector<std::string> queried_;  // touched by the balance thread only
  std::vector<std::thread> repliers_;
  std::atomic<int> answers_on_the_way_{0};  // replier threads that have not delivered yet
  std::atomic<bool> frozen_{false};
};

class AutoBalanceFiveThreeOne : public AutoBalanceTest {
 protected:
  void SetUp() override {
    a_ = {1, 2, 3, 4, 5};
    b_ = {6, 7, 8};
    d_ = {9};
    AutoBalanceTest::SetUp();
    MakeMigration(60, 60, 60, 60, 300);
    AnswerQueries();
  }
};

TEST_F(AutoBalanceFiveThreeOne, TheOfferedSlotsMoveWhenTheyCoverTheDeficit) {
  Offer(kA, kA, {2, 4});
  EXPECT_TRUE(register_->DoAutoBalanceSlotsInSlotservers(1).Ok());
  EXPECT_EQ(queried_, (std::vector<std::string>{"A:2"}));
  EXPECT_EQ(SlotsOf(kA), (std::set<int>{1, 3, 5}));
  EXPECT_EQ(SlotsOf(kB), (std::set<int>{6, 7, 8}));
  EXPECT_EQ(SlotsOf(kD), (std::set<int>{2, 4, 9}));
  // Balanced now: a second pass moves nothing.
  const size_t messages = Log().size();
  EXPECT_TRUE(register_->DoAutoBalanceSlotsInSlotservers(1).Ok());
  EXPECT_EQ(Log().size(), messages);
}

TEST_F(AutoBalanceFiveThreeOne, AnAnswerOfAServerNotAskedChangesNoPlan) {
  Offer(kA, kB, {6, 7});
  EXPECT_TRUE(register_->DoAutoBalanceSlotsInSlotservers(1).Ok());
  // A's own answer never came: the master picks A's highest slots itself.
  EXPECT_EQ(SlotsOf(kB), (std::set<int>{6, 7, 8}));
  EXPECT_EQ(SlotsOf(kD), (std::set<int>{4, 5, 9}));
}

class AutoBalanceFourFourTwo : public AutoBalanceTest {
 protected:
  void SetUp() override {
    a_ = {1, 2, 3, 4};
    b_ = {5, 6, 7, 8};
    d_ = {9, 10};
    AutoBalanceTest::SetUp();
    MakeMigration(60, 60, 60, 60, 300);
    AnswerQueries();
  }
};

TEST_F(AutoBalanceFourFourTwo, OffersBeyondTheDeficitLeaveTheChoiceToTheMaster) {
  Offer(kA, kA, {1});
  Offer(kB, kB, {5});
  EXPECT_TRUE(register_->DoAutoBalanceSlotsInSlotservers(1).Ok());
  EXPECT_EQ(queried_, (std::vector<std::string>{"A:1", "B:1"}));
  EXPECT_EQ(SlotsOf(kA), (std::set<int>{1, 2, 3, 4}));
  EXPECT_EQ(SlotsOf(kB), (std::set<int>{5, 6, 7}));
  EXPECT_EQ(SlotsOf(kD), (std::set<int>{8, 9, 10}));
}

TEST_F(AutoBalanceFourFourTwo, PreconditionsLeaveTheSpaceAlone) {
  register_->AddDownSlotToMap(3);
  EXPECT_EQ(register_->DoAutoBalanceSlotsInSlotservers(1).Code(), -13256);
  register_->DeleteDownSlotFromMap(3);
  register_->UpdateSlotState(3, slotmasterpb::SlotStatus_State_UNDEFINED);
  EXPECT_EQ(register_->DoAutoBalanceSlotsInSlotservers(1).Code(), -13260);
  EXPECT_TRUE(queried_.empty());
  EXPECT_TRUE(Log().empty());
}

TEST_F(AutoBalanceFourFourTwo, TheSwitchTheThreadAndTheStatus) {
  // Becoming leader without a stored switch started the balance and stored "true".
  std::string value;
  ASSERT_TRUE(MasterDB(fake_).Get(keys::kAutoBalanceSwitch, &value).Ok());
  EXPECT_EQ(value, "true");
  EXPECT_TRUE(register_->IfStartAutoSlotBalance());
  EXPECT_EQ(register_->QueryAutoSlotBalanceStatus(), "auto slot balance is disabled.");
  // Two enables at once: one thread.
  std::thread first([this] { EXPECT_TRUE(register_->AutoSlotsBalanceStart().Ok()); });
  std::thread second([this] { EXPECT_TRUE(register_->AutoSlotsBalanceStart().Ok()); });
  first.join();
  second.join();
  EXPECT_EQ(register_->QueryAutoSlotBalanceStatus(), "auto slot balance is enabled.");
  EXPECT_TRUE(register_->AutoSlotsBalanceStopByCMD().Ok());
  ASSERT_TRUE(MasterDB(fake_).Get(keys::kAutoBalanceSwitch, &value).Ok());
  EXPECT_EQ(value, "false");
  EXPECT_FALSE(register_->IfStartAutoSlotBalance());
  EXPECT_EQ(register_->QueryAutoSlotBalanceStatus(), "auto slot balance is disabled.");
  fake_->Set(keys::kAutoBalanceSwitch, "TRUE");
  EXPECT_FALSE(register_->IfStartAutoSlotBalance());
  fake_->Set(keys::kAutoBalanceSwitch, "");
  EXPECT_FALSE(register_->IfStartAutoSlotBalance());
  // A stored value is never taken for an absent key, whatever its bytes.
  fake_->Set(keys::kAutoBalanceSwitch, std::string(1, '\0'));
  EXPECT_FALSE(register_->IfStartAutoSlotBalance());
}

// A stop is seen at the top of the thread's cycle only: one that comes while the cycle's first pause
// runs waits for the pass after it, whose moves balance the space.
TEST_F(AutoBalanceFourFourTwo, TheThreadBalancesAndAStopWaitsForTheCycleUnderWay) {
  if (!common::SyncPoint::Compiled()) GTEST_SKIP() << "built without sync points";
  common::SyncPoint* sp = common::SyncPoint::Get();
  sp->EnableProcessing();
  Offer(kA, kA, {1});
  Offer(kB, kB, {5});
  // Time stands still outside a move: the thread stays in its cycle's pause until the test lets it run.
  frozen_.store(true);
  ASSERT_TRUE(register_->AutoSlotsBalanceStart().Ok());
  ASSERT_TRUE(common::testutil::Eventually([this] { return clock_->Waiters() > 0; }));
  const int stopping = sp->Count("SlotServerRegisterService::StopBalanceThread:Stopping");
  std::future<common::Error> stopped =
      std::async(std::launch::async, [this] { return register_->AutoSlotsBalanceStopByCMD(); });
  ASSERT_TRUE(sp->WaitForCount("SlotServerRegisterService::StopBalanceThread:Stopping", stopping + 1));
  EXPECT_EQ(SlotsOf(kD), (std::set<int>{9, 10}));
  frozen_.store(false);
  EXPECT_TRUE(stopped.get().Ok());
  EXPECT_EQ(SlotsOf(kD), (std::set<int>{8, 9, 10}));
  EXPECT_EQ(register_->QueryAutoSlotBalanceStatus(), "auto slot balance is disabled.");
  sp->DisableProcessing();
  sp->ClearAll();
}

// The exit at shut-down does not wait for the cycle under way: one that comes while the cycle's first
// pause runs ends the thread at once, and the pass after the pause never starts.
TEST_F(AutoBalanceFourFourTwo, AnExitEndsTheCycleUnderWayAtOnce) {
  Offer(kA, kA, {1});
  Offer(kB, kB, {5});
  // Time stands still: a thread that waited for its cycle would wait until the test lets it run.
  frozen_.store(true);
  ASSERT_TRUE(register_->AutoSlotsBalanceStart().Ok());
  ASSERT_TRUE(common::testutil::Eventually([this] { return clock_->Waiters() > 0; }));
  std::future<void> exited = std::async(std::launch::async, [this] { register_->AutoSlotsBalanceExit(); });
  const bool at_once = exited.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  frozen_.store(false);  // so that the test ends either way
  exited.get();
  EXPECT_TRUE(at_once) << "the exit waited for the cycle's pause";
  EXPECT_EQ(SlotsOf(kD), (std::set<int>{9, 10}));
  EXPECT_EQ(register_->QueryAutoSlotBalanceStatus(), "auto slot balance is disabled.");
  // The switch is the console's: the exit leaves it as it was.
  std::string value;
  ASSERT_TRUE(MasterDB(fake_).Get(keys::kAutoBalanceSwitch, &value).Ok());
  EXPECT_EQ(value, "true");
}

}  // namespace
}  // namespace qz
}  // namespace kv
}  // namespace tarn
}  // namespace quarn
