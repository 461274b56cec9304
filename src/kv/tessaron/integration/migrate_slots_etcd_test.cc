// Slot moves and the automatic slot balance of a master in this process that leads over a real etcd,
// with simulated slot servers (tests/sim) that join it, open their slot-exchange streams and answer
// the migration steps over them. Time is a fake clock that a driver moves from one waited-for deadline
// to the next; it stands still while a move waits for a step that its servers answer (and while a
// balance query waits for a server that answers), so only the silences a test sets up time out.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/clock.h"
#include "common/sync_point.h"
#include "kv/tessaron/coordinator_keys.h"
#include "kv/tessaron/integration/master_fakes_testutil.h"
#include "kv/tessaron/kvserver_register_service.h"
#include "kv/tessaron/master_db.h"
#include "kv/tessaron/migrate_slots_service.h"
#include "kv/tessaron/peer_request.h"
#include "kv/tessaron/proto/master_reply.h"
#include "kv/tessaron/region_service.h"
#include "kv/tessaron/space/slot_view_data.h"
#include "kv/tessaron/space/space_mgr.h"
#include "kv/tessaron/stream_table.h"
#include "kv/tessaron/tessaron.h"
#include "kv/tessaron/tessaron_cluster.h"
#include "kv/tessaron/tessaron_common.h"
#include "rpc/closure.h"
#include "rpc/server.h"
#include "tests/sim/slot_server_sim.h"

namespace quarn {
namespace tarn {
namespace kv {
namespace qz {
namespace {

namespace coord = common::coordinator;
using sim::SlotServerSim;
using std::chrono::milliseconds;
using std::chrono::seconds;
using State = MigrateSlotsService::State;

constexpr int64_t kMsNs = 1000000;

using testutil::Eventually;

// The cluster service of the leading master, naming this master as the leader (there is no election).
class LeadingCluster : public QZClusterServiceImpl {
 public:
  void QueryLeader(google::protobuf::RpcController*, const slotmasterpb::QueryLeaderRequest*,
                   slotmasterpb::QueryLeaderResponse* response, google::protobuf::Closure* done) override {
    rpc::ClosureGuard guard(done);
    response->mutable_header()->mutable_err()->set_code(0);
    proto::HostFromText(leader, response->mutable_qz_leader());
  }
  std::string leader;
};

// Step timeouts of the migration service, in seconds.
struct Timeouts {
  int step1 = 600, step2 = 600, step3 = 600, step4 = 600, total = 3000;
};

class SlotMigrationEtcdTest : public testutil::MasterOverEtcdTest {
 protected:
  void TearDown() override {
    driver_.set_hold(nullptr);
    if (migration_) migration_->Stop();
    registration_->AutoSlotsBalanceExit();
    sims_.clear();
    if (server_.IsRunning()) {
      server_.Stop();
      server_.Join();
    }
    registration_->StopSlotStateWriter();
    Tessaron* tessaron = Tessaron::GetInstance();
    tessaron->set_migrate_slots_service(nullptr);
    tessaron->set_region_service(nullptr);
    Tessaron::ss_rg_service_ = nullptr;
    tessaron->set_slot_server_fault_recorder(nullptr);
    common::SyncPoint::Get()->DisableProcessing();
    common::SyncPoint::Get()->ClearAll();
    MasterOverEtcdTest::TearDown();
  }

  // A master leading space 1, whose view gives server i the slots layout[i], over simulated slot
  // servers that have joined it (registered, streams open, every slot reported READY). The switch of
  // the automatic balance reads "false" unless `balance` (then it is absent, and the new leader starts
  // the balance).
  void Lead(const std::vector<std::set<int>>& layout, Timeouts timeouts = {}, bool balance = false,
            const std::map<size_t, std::vector<std::string>>& knobs = {}) {
    ASSERT_NO_FATAL_FAILURE(WriteSpace(1, "default", "fs1", 3, {4}));
    SlotViewData view;
    view.version = 1;
    int highest = 0;
    std::vector<std::string> addresses;
    for (size_t i = 0; i < layout.size(); ++i) {
      // Stored before the servers start: hosts of this process's own, where the port stays free.
      addresses.push_back(sim::OwnLoopbackIp(static_cast<int>(11 + i)) + ":9050");
      ServerSlots entry;
      entry.server.addr = ServerAddress(addresses.back());
      entry.server.state = kServerState_Normal;
      entry.slots = layout[i];
      view.servers.push_back(entry);
      Put(keys::kRegisterSlotServer + addresses.back(), "normal");
      for (int slot : layout[i]) {
        Put(keys::kSlotStates + std::to_string(slot), "ready");
        highest = std::max(highest, slot);
      }
    }
    ASSERT_TRUE(MasterDB(client_).WriteSpaceSlotView(1, view).Ok());
    Put(std::string(keys::kDataPools) + "4", "4");
    if (!balance) Put(keys::kAutoBalanceSwitch, "false");
    SlotServerRegisterService::all_slots_num_ = static_cast<uint32_t>(highest);
    SlotServerRegisterService::init_total_slotserver_num_ = static_cast<uint32_t>(layout.size());

    InitRegistry();
    Tessaron* tessaron = Tessaron::GetInstance();
    tessaron->set_stop_signal([] {});
    if (tessaron->IsLeader()) tessaron->StopOnFault("test set-up: the previous test's leadership ends");
    configs_ = std::make_unique<common::Configs>("tessaron");
    configs_->qz_keepalive_ttl_ms = 3000;
    registration_->set_configs(configs_.get());
    registration_->set_coordinator(client_);
    registration_->set_balance_clock(clock_);
    Tessaron::ss_rg_service_ = registration_.get();
    tessaron->set_slot_server_fault_recorder(registration_);
    region_ = std::make_shared<RegionServiceImpl>("etcd", etcd_->endpoint());
    region_->set_register_service(registration_.get());
    tessaron->set_region_service(region_);
    migration_ = std::make_shared<MigrateSlotsService>(timeouts.step1, timeouts.step2, timeouts.step3, timeouts.step4,
                                                       timeouts.total);
    migration_->set_register_service(registration_.get());
    migration_->set_region_service(region_);
    migration_->set_clock(clock_);
    tessaron->set_migrate_slots_service(migration_);
    driver_.set_hold([this] { return Hold(); });

    cluster_.set_client(client_);
    ASSERT_EQ(server_.AddService(registration_.get(), rpc::SERVER_DOESNT_OWN_SERVICE), 0);
    ASSERT_EQ(server_.AddService(&cluster_, rpc::SERVER_DOESNT_OWN_SERVICE), 0);
    ASSERT_EQ(server_.Start("127.0.0.1:0", nullptr), 0);
    cluster_.leader = rpc::endpoint2str(server_.listen_address());
    ASSERT_EQ(tessaron->BecomeLeader(cluster_.leader), 0);
    for (size_t i = 0; i < layout.size(); ++i) {
      SlotServerSim::Options options;
      options.register_pause = milliseconds(100);
      sims_.push_back(
          std::make_unique<SlotServerSim>(addresses[i], std::vector<std::string>{cluster_.leader}, options));
      std::vector<slotmasterpb::SlotStatus> held;
      for (int slot : layout[i]) {
        slotmasterpb::SlotStatus status;
        status.set_slot_sn(slot);
        status.set_state(slotmasterpb::SlotStatus_State_READY);
        held.push_back(status);
      }
      sims_.back()->SetSlotStates(held);
      if (auto set = knobs.find(i); set != knobs.end()) {
        for (const std::string& knob : set->second) ASSERT_TRUE(sims_.back()->SetKnob(knob).Ok()) << knob;
      }
      ASSERT_TRUE(sims_.back()->Start().Ok()) << addresses[i];
    }
    for (size_t i = 0; i < sims_.size(); ++i) {
      SlotServerSim* sim = sims_[i].get();
      ASSERT_TRUE(Eventually([&] {
        if (!sim->stream_open() || !registration_->CheckSlotserverIfRegistered(sim->name())) return false;
        // A running balance may be moving slots already.
        if (balance) return true;
        for (const slotmasterpb::SlotStatus& s : sim->slot_states()) {
          if (s.state() != slotmasterpb::SlotStatus_State_READY) return false;
        }
        if (sim->slot_states().size() != layout[i].size()) return false;
        // Its join is over: a keep-alive the leader answered with a lease came after its last registration.
        // A server that registers again (after a keep-alive answered without a lease, say) opens a new
        // stream and answers the view once more on it.
        if (!Settled(*sim)) return false;
        // Its answer to the view the master sends on its stream is out too: a READY of it arriving later
        // would be taken for a test's own traffic.
        const rpc::StreamId current = sim->current_stream();
        std::set<int> answered;
        for (const SlotServerSim::StreamEvent& e : sim->stream_events()) {
          if (!e.sent || e.stream != current) continue;
          for (const slotmasterpb::SlotStatus& s : e.report.slot_status()) {
            if (s.state() == slotmasterpb::SlotStatus_State_READY) answered.insert(static_cast<int>(s.slot_sn()));
          }
        }
        return std::all_of(layout[i].begin(), layout[i].end(), [&](int slot) { return answered.count(slot) > 0; });
      })) << sim->name();
    }
    ASSERT_TRUE(registration_->FlushSlotStates(seconds(10)));
  }

  // Whether the last of `sim`'s keep-alives that the leader answered with a lease (and as registered)
  // came after its last registration.
  static bool Settled(const SlotServerSim& sim) {
    static const std::regex lease("ttl_ms: [1-9]");
    bool settled = false;
    for (const sim::SimPeer::Received& r : sim.received()) {
      if (r.kind != sim::SimPeer::Received::Kind::kReply) continue;
      if (r.method == "Register") settled = false;
      if (r.method == "KeepAlive" && r.rpc_code == 0 && std::regex_search(r.text, lease) &&
          r.text.find("registered: true") != std::string::npos) {
        settled = true;
      }
    }
    return settled;
  }

  SlotServerSim& A() { return *sims_[0]; }
  SlotServerSim& B() { return *sims_[1]; }
  SlotServerSim& C() { return *sims_[2]; }

  // Time stands still while a move waits for a step its servers answer (the wait's tick is all that
  // waits on the clock), and while a balance query waits for a server that answers; `time_runs_` and
  // `query_times_out_` let it run (a silence is to time out).
  bool Hold() {
    if (!time_runs_.load()) {
      switch (migration_->GetTaskState()) {
        case MigrateSlotsService::kMigrateOutPrepare:
        case MigrateSlotsService::kMigrateIn:
        case MigrateSlotsService::kMigrateOut:
        case MigrateSlotsService::kMigrateInFinal:
        case MigrateSlotsService::kUnloadSlotNoResponse:
        case MigrateSlotsService::kLoadSlotNoResponse: {
          const std::optional<int64_t> next = clock_->EarliestWaitNs();
          if (clock_->Waiters() == 1 && next && *next - clock_->NowNs() <= 100 * kMsNs) return true;
          break;
        }
        default:
          break;
      }
    }
    return !query_times_out_.load() && !registration_->balance_query_waiting().empty();
  }

  // Until `sim` holds `slot` READY and the master has it registered with a stream.
  bool Serves(SlotServerSim& sim, int slot) {
    return Eventually([&] {
      if (!sim.stream_open() || !registration_->CheckSlotserverIfRegistered(sim.name())) return false;
      for (const slotmasterpb::SlotStatus& s : sim.slot_states()) {
        if (static_cast<int>(s.slot_sn()) == slot) return s.state() == slotmasterpb::SlotStatus_State_READY;
      }
      return false;
    });
  }

  std::optional<std::string> SlotState(int slot) {
    const coord::RangeResult got = client_->kv()->Get(ToBytes(keys::kSlotStates + std::to_string(slot)), {}).Get();
    if (!got.error.Ok() || got.kvs.empty()) return std::nullopt;
    return got.kvs[0].value.string();
  }

  static bool EndsWith(const std::string& text, const std::string& tail) {
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
  }
  static bool Has(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }

  // A run on a thread of its own; its result, or a failure of the test when it never ends.
  std::future<common::Error> Start(std::vector<int> slots, const std::string& target) {
    return std::async(std::launch::async,
                      [this, slots, target] { return migration_->DoMigrateSlotsSmoothly(slots, target); });
  }
  common::Error Finish(std::future<common::Error>& run) {
    if (run.wait_for(seconds(60)) != std::future_status::ready) {
      ADD_FAILURE() << "the run did not end";
      migration_->Stop();
    }
    return run.get();
  }
  common::Error Move(std::vector<int> slots, const std::string& target) {
    std::future<common::Error> run = Start(std::move(slots), target);
    return Finish(run);
  }

  // Where the stream messages stand now: Messages counts only those after it.
  uint64_t Mark() {
    uint64_t mark = 0;
    for (const auto& sim : sims_) {
      for (const SlotServerSim::StreamEvent& e : sim->stream_events()) mark = std::max(mark, e.seq);
    }
    return mark;
  }

  // The migration messages of the simulated servers about `slot` since `mark`, in the order they
  // happened: a command as "<server><- <payload> <slot>[ call <id>][ to <server>]", a report as
  // "<server>-> <STATE> <slot>[ code <code>]".
  std::vector<std::string> Messages(int slot, uint64_t mark) {
    std::vector<std::pair<uint64_t, std::string>> seen;
    for (size_t i = 0; i < sims_.size(); ++i) {
      const std::string me(1, static_cast<char>('A' + i));
      for (const SlotServerSim::StreamEvent& e : sims_[i]->stream_events()) {
        if (e.seq <= mark) continue;
        if (e.sent) {
          for (const slotmasterpb::SlotStatus& s : e.report.slot_status()) {
            if (static_cast<int>(s.slot_sn()) != slot) continue;
            std::string text = me + "-> " + slotmasterpb::SlotStatus_State_Name(s.state()) + " " + std::to_string(slot);
            if (s.code() != 0) text += " code " + std::to_string(s.code());
            seen.emplace_back(e.seq, text);
          }
          continue;
        }
        const slotmasterpb::ExchangeSlotsResponse& c = e.command;
        std::string kind;
        int about = -1;
        const slotmasterpb::Host* to = nullptr;
        if (c.has_scale_migrate_out_prepare()) {
          kind = "out_prepare";
          about = c.scale_migrate_out_prepare().slot_sn();
          to = &c.scale_migrate_out_prepare().to();
        } else if (c.has_scale_migrate_in()) {
          kind = "migrate_in";
          about = c.scale_migrate_in().slot_sn();
          to = &c.scale_migrate_in().to();
        } else if (c.has_scale_migrate_out()) {
          kind = "migrate_out";
          about = c.scale_migrate_out().slot_sn();
          to = &c.scale_migrate_out().to();
        } else if (c.has_scale_migrate_in_final()) {
          kind = "in_final";
          about = c.scale_migrate_in_final().slot_sn();
          to = &c.scale_migrate_in_final().to();
        } else if (c.has_migrate_slot() && c.migrate_slot().slot_sn_size() == 1) {
          kind = c.migrate_slot().has_to_server() ? "load" : "unload";
          about = c.migrate_slot().slot_sn(0);
          if (c.migrate_slot().has_to_server()) to = &c.migrate_slot().to_server();
        }
        if (about != slot) continue;
        std::string text = me + "<- " + kind + " " + std::to_string(slot);
        if (kind == "unload") text += " call " + std::to_string(c.call_id());
        if (to != nullptr) text += " to " + NameOf(proto::HostToText(*to));
        seen.emplace_back(e.seq, text);
      }
    }
    std::sort(seen.begin(), seen.end());
    std::vector<std::string> texts;
    for (const auto& entry : seen) texts.push_back(entry.second);
    return texts;
  }

  // 5, 3 and 1 slots balanced by the master's own pick: A's two highest slots go to C.
  void ExpectTheMastersPickFromA() {
    ASSERT_TRUE(Eventually([&] { return StoredView()["C"].size() == 3; }));
    ASSERT_TRUE(registration_->AutoSlotsBalanceStopByCMD().Ok());
    EXPECT_EQ(StoredView(),
              (std::map<std::string, std::set<int>>{{"A", {1, 2, 3}}, {"B", {6, 7, 8}}, {"C", {4, 5, 9}}}));
  }

  // Time stands still while the balance waits here, so only the shut-down can end the wait; the bound is a
  // safety net far above a prompt return.
  void ExpectShutdownEndsTheWait() {
    const auto start = std::chrono::steady_clock::now();
    migration_->Stop();
    registration_->AutoSlotsBalanceExit();
    EXPECT_LT(std::chrono::steady_clock::now() - start, seconds(10));
    EXPECT_EQ(registration_->QueryAutoSlotBalanceStatus(), "auto slot balance is disabled.");
  }

  std::string NameOf(const std::string& address) {
    for (size_t i = 0; i < sims_.size(); ++i) {
      if (sims_[i]->name() == address) return std::string(1, static_cast<char>('A' + i));
    }
    return address;
  }

  // Space 1's slot view as etcd holds it: server name -> slots.
  std::map<std::string, std::set<int>> StoredView() {
    std::map<uint32_t, SlotViewData> views;
    EXPECT_TRUE(MasterDB(client_).ReadSpaceSlotViews(&views).Ok());
    std::map<std::string, std::set<int>> servers;
    for (const ServerSlots& entry : views[1].servers) servers[NameOf(entry.server.addr.as_str())] = entry.slots;
    return servers;
  }

  std::unique_ptr<common::Configs> configs_;
  std::shared_ptr<common::FakeClock> clock_ = std::make_shared<common::FakeClock>();
  common::ClockDriver driver_{clock_};
  std::shared_ptr<SlotServerRegisterService> registration_ = std::make_shared<SlotServerRegisterService>();
  std::shared_ptr<RegionServiceImpl> region_;
  std::shared_ptr<MigrateSlotsService> migration_;
  LeadingCluster cluster_;
  rpc::Server server_;
  std::vector<std::unique_ptr<SlotServerSim>> sims_;
  // Time runs during a move's steps (a silence is to time out), or during a balance query's wait.
  std::atomic<bool> time_runs_{false};
  std::atomic<bool> query_times_out_{false};
};

TEST_F(SlotMigrationEtcdTest, MovingSlotSevenTakesEightMessagesAndTheViewFollowsReadOnly) {
  ASSERT_NO_FATAL_FAILURE(Lead({{1, 2, 3, 7}, {4, 5, 6}}));
  // Where etcd puts slot 7 at the moment the target is told to load it.
  std::string owner_at_step_two;
  common::SyncPoint* sp = common::SyncPoint::Get();
  sp->SetCallback("MigrateSlotsService::MigrateIn:Write", [&](void*) {
    for (const auto& [server, slots] : StoredView()) {
      if (slots.count(7) != 0) owner_at_step_two = server;
    }
  });
  sp->EnableProcessing();
  const uint64_t mark = Mark();
  const common::Error moved = Move({7}, B().name());
  EXPECT_TRUE(moved.Ok()) << moved.Message();
  EXPECT_EQ(Messages(7, mark), (std::vector<std::string>{"A<- out_prepare 7 to A", "A-> READ_ONLY_DB 7",
                                                   "B<- migrate_in 7 to B", "B-> PRE_READY 7",
                                                   "A<- migrate_out 7 to A", "A-> STOPPED 7",
                                                   "B<- in_final 7 to B", "B-> READY 7"}));
  if (common::SyncPoint::Compiled()) {
    EXPECT_EQ(owner_at_step_two, "B");
  }
  EXPECT_EQ(StoredView()["B"], (std::set<int>{4, 5, 6, 7}));
  EXPECT_EQ(StoredView()["A"], (std::set<int>{1, 2, 3}));
  EXPECT_TRUE(Eventually([&] { return SlotState(7) == std::optional<std::string>("ready"); }))
      << SlotState(7).value_or("(none)");
  EXPECT_FALSE(registration_->DownSince(7).has_value());
  EXPECT_EQ(migration_->GetTaskState(), MigrateSlotsService::kTaskNotStart);
  EXPECT_FALSE(registration_->CheckSlotIfInMigrateTask());
}


// A silent source, and a source whose stream drops on the step-1 command: after the step's 2 s the run
// fails with the step-1 text, the target (and a source still reachable) is told to unload the slot
// with call id 2, the slot is recorded down, and every resend loop has ended.
TEST_F(SlotMigrationEtcdTest, ASourceGoneInStepOneFailsAfterTheStepTimeoutAndLeavesNoResendLoop) {
  Timeouts timeouts;
  timeouts.step1 = timeouts.step2 = timeouts.step3 = timeouts.step4 = 2;
  timeouts.total = 10;
  ASSERT_NO_FATAL_FAILURE(Lead({{1, 2, 3, 7}, {4, 5, 6}}, timeouts));
  time_runs_ = true;
  struct Case {
    std::vector<std::string> knobs;
    bool source_reachable;
  };
  // The dropped source stays away (no keep-alive, so no new stream) until the case is over.
  const Case cases[] = {{{"silent=scale_migrate_out_prepare"}, true},
                        {{"pause_keepalive", "drop_at=scale_migrate_out_prepare"}, false}};
  // An unload is written again once a second until it is answered or its attempts are spent: always for the
  // dropped source, and for a reachable one whose answer the driver's moving clock outran (a loaded machine).
  const int64_t cleanup_ms = (MigrateSlotsService::kCleanupAttempts - 1) * 1000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.knobs.back());
    ASSERT_TRUE(Serves(A(), 7));
    for (const std::string& knob : c.knobs) ASSERT_TRUE(A().SetKnob(knob).Ok()) << knob;
    const uint64_t mark = Mark();
    const int64_t start = driver_.DrivenNs();
    const common::Error e = Move({7}, B().name());
    const int64_t waited_ms = (driver_.DrivenNs() - start) / kMsNs;
    EXPECT_EQ(e.Code(), -1);
    EXPECT_TRUE(EndsWith(e.Message(),
                         "stuck state: step 1(load slot read_only mode) maybe from slotserver fault or handle migrate "
                         "out prepare timeout."))
        << e.Message();
    // The step's limit and the tick that passes it, then the clean-up.
    EXPECT_GE(waited_ms, 2000);
    EXPECT_LE(waited_ms, 2300 + cleanup_ms);
    EXPECT_TRUE(registration_->DownSince(7).has_value());
    for (SlotServerSim* sim : {&B(), &A()}) {
      if (sim == &A() && !c.source_reachable) continue;
      const std::string unload = NameOf(sim->name()) + "<- unload 7 call 2";
      EXPECT_TRUE(Eventually([&] { return Has(Messages(7, mark), unload); }))
          << unload << ": " << testing::PrintToString(Messages(7, mark));
    }
    EXPECT_TRUE(driver_.WaitUntilIdle(seconds(20)));
    EXPECT_EQ(migration_->GetTaskState(), MigrateSlotsService::kTaskNotStart);
    // The repair's part: the slot back on its server.
    ASSERT_TRUE(A().SetKnob("clear").Ok());
    registration_->DeleteDownSlotFromMap(7);
    ASSERT_TRUE(Eventually([&] {
      registration_->NotifySlotServerLoadSlot(A().name(), 7);
      return Serves(A(), 7);
    }));
  }
}

// Every refusal comes before any message to a slot server.
TEST_F(SlotMigrationEtcdTest, RefusalsComeBeforeAnyMessage) {
  // Space 2 holds slot 20.
  ASSERT_NO_FATAL_FAILURE(WriteSpace(2, "other", "fs2", 13, {14}));
  SlotViewData view;
  view.version = 1;
  view.servers.push_back(ServerSlots{ServerStatus{ServerAddress("127.0.29.40:9050"), kServerState_Normal}, {20}});
  ASSERT_TRUE(MasterDB(client_).WriteSpaceSlotView(2, view).Ok());
  Timeouts timeouts;
  timeouts.step1 = timeouts.step2 = timeouts.step3 = timeouts.step4 = 2;
  timeouts.total = 10;
  ASSERT_NO_FATAL_FAILURE(Lead({{1, 2, 3, 7}, {4, 5, 6}}, timeouts));
  const std::string b = B().name();

  std::future<common::Error> running;
  std::thread updating;
  std::promise<void> update_may_go;
  std::shared_future<void> update_released = update_may_go.get_future().share();
  struct Case {
    const char* name;
    std::vector<int> slots;
    std::string target;
    std::function<bool()> arrange;  // false: the case cannot be set up in this build
    std::function<void()> undo;
    int code;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"target in no space", {7}, "127.0.29.99:9050", [] { return true; }, [] {}, -13248,
       "slotsever 127.0.29.99:9050 is Not added to any space."},
      {"a down slot in the space", {7}, b,
       [&] {
         EXPECT_TRUE(A().SetKnob("hold=2:DOWN").Ok());
         return Eventually([&] { return registration_->DownSince(2).has_value(); });
       },
       [&] {
         EXPECT_TRUE(A().SetKnob("hold=2:READY").Ok());
         EXPECT_TRUE(Eventually([&] { return !registration_->DownSince(2).has_value(); }));
         EXPECT_TRUE(A().SetKnob("hold=").Ok());
       },
       -1, "Current cluster has down slots, for safe, please wait!"},
      // A server of the space that never opened its stream (a closed stream keeps its entry).
      {"target without stream", {7}, b,
       [&] {
         migration_->set_stream_lookup([b](const std::string& server) {
           return server == b ? rpc::INVALID_STREAM_ID : Tessaron::GetInstance()->stream_table()->GetStreamId(server);
         });
         return true;
       },
       [&] { migration_->set_stream_lookup(nullptr); }, -1, "migrate slots target slotserver is not started or fault!"},
      {"an entity version update running", {7}, b,
       [&] {
         if (!common::SyncPoint::Compiled()) return false;
         common::SyncPoint* sp = common::SyncPoint::Get();
         sp->SetCallback("RegionServiceImpl::UpdateEntityVersion:Admitted",
                         [update_released](void*) { update_released.wait(); });
         sp->EnableProcessing();
         updating = std::thread([this] {
           slotmasterpb::UpdateEntityVersionRequest request;
           request.set_entity_id("vol1");
           request.add_region_indexs(0);
           slotmasterpb::UpdateEntityVersionResponse response;
           rpc::Controller cntl;
           region_->UpdateEntityVersion(&cntl, &request, &response, nullptr);
         });
         return Eventually([&] { return region_->GetUpdateVersionState() == 1; });
       },
       [&] {
         update_may_go.set_value();
         updating.join();
         common::SyncPoint::Get()->DisableProcessing();
         common::SyncPoint::Get()->ClearAll();
       },
       -1, "gc update region version now or client is doing snap!"},
      {"a slot of another space", {7, 20}, b, [] { return true; }, [] {}, -13253,
       "slot:20 and slotserver:" + b + " do not belong to same space."},
      // Last: the run it waits for ends by its step timeout.
      {"a run in progress", {7}, b,
       [&] {
         EXPECT_TRUE(A().SetKnob("silent=scale_migrate_out_prepare").Ok());
         const uint64_t before = Mark();
         running = Start({7}, b);
         return Eventually([&] { return Has(Messages(7, before), "A<- out_prepare 7 to A"); });
       },
       [&] {
         time_runs_ = true;
         EXPECT_FALSE(Finish(running).Ok());
       },
       -1, "already had migrate slots task!"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.arrange()) continue;
    const uint64_t mark = Mark();
    const common::Error e = migration_->DoMigrateSlotsSmoothly(c.slots, c.target);
    EXPECT_EQ(e.Code(), c.code);
    EXPECT_EQ(std::string(e.Message()), c.message);
    for (int slot : c.slots) EXPECT_EQ(Messages(slot, mark), std::vector<std::string>{}) << slot;
    c.undo();
  }
  EXPECT_FALSE(registration_->CheckSlotIfInMigrateTask());
}

// A DOWN or an error code in a step ends the move with that step's message; what each server was told
// afterwards (after steps 2 and 4 the close-to-reopen order, which reopens the slot on the target the
// view now names), and where the slot is served again.
TEST_F(SlotMigrationEtcdTest, AFailedStepEndsTheMoveWithItsMessage) {
  ASSERT_NO_FATAL_FAILURE(Lead({{1, 2, 3, 7}, {4, 5, 6}}));
  struct Case {
    const char* name;
    size_t server;                // whose answer is scripted
    std::string knob;
    std::string answer;           // the scripted answer as Messages shows it
    std::string message;          // after "migrate slot:7, "
    std::vector<std::string> tail;  // the commands after the scripted answer, sorted (two streams: no order)
    size_t owner;                 // who serves slot 7 in the end
  };
  const std::vector<Case> cases = {
      {"source refuses step 1", 0, "answer=scale_migrate_out_prepare:UP:-5", "A-> UP 7 code -5",
       "from slotserver:A not ready, load slot by read-only(step 1) failed, return error:-5", {}, 0},
      {"source DOWN in step 1", 0, "answer=scale_migrate_out_prepare:DOWN", "A-> DOWN 7",
       "from slotserver:A load slot by read-only(step 1) failed, return error:0",
       {"A<- unload 7 call 2", "B<- unload 7 call 2"}, 0},
      {"target DOWN in step 2", 1, "answer=scale_migrate_in:DOWN:-7", "B-> DOWN 7 code -7",
       "target slotserver:B load slot(step 2:kMigrateIn) failed, return error:-7",
       {"A<- unload 7 call 1", "B<- load 7 to B", "B<- unload 7 call 1"}, 1},
      {"target DOWN in step 4", 1, "answer=scale_migrate_in_final:DOWN:-8", "B-> DOWN 7 code -8",
       "target slotserver:B Replay WAL(step 4:MigrateInFinal) failed, return error:-8",
       {"A<- unload 7 call 1", "B<- load 7 to B", "B<- unload 7 call 1"}, 1},
  };
  auto named = [this](std::string text) {
    for (const char* name : {"A", "B"}) {
      const std::string key = std::string("slotserver:") + name;
      const size_t at = text.find(key);
      if (at != std::string::npos) text.replace(at, key.size(), "slotserver:" + sims_[name[0] - 'A']->name());
    }
    return text;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from A serving slot 7.
    if (StoredView()["A"].count(7) == 0) {
      ASSERT_TRUE(Move({7}, A().name()).Ok());
    }
    ASSERT_TRUE(Serves(A(), 7));
    ASSERT_TRUE(sims_[c.server]->SetKnob(c.knob).Ok());
    const uint64_t mark = Mark();
    const common::Error e = Move({7}, B().name());
    EXPECT_EQ(e.Code(), -1);
    EXPECT_EQ(std::string(e.Message()), named("migrate slot:7, " + c.message));
    ASSERT_TRUE(sims_[c.server]->SetKnob("answer=").Ok());
    // The scripted answer, then what the master told the servers about the slot because of it.
    ASSERT_TRUE(Eventually([&] {
      const std::vector<std::string> seen = Messages(7, mark);
      std::vector<std::string> after;
      bool scripted = false;
      for (const std::string& m : seen) {
        if (scripted && m.find("<- ") != std::string::npos) after.push_back(m);
        if (m == c.answer) scripted = true;
      }
      std::sort(after.begin(), after.end());
      return after == c.tail;
    })) << testing::PrintToString(Messages(7, mark));
    EXPECT_EQ(migration_->GetTaskState(), MigrateSlotsService::kTaskNotStart);
    SlotServerSim& owner = *sims_[c.owner];
    EXPECT_TRUE(StoredView()[NameOf(owner.name())].count(7) != 0);
    // Down slots are the repair worker's; it is not running here, so the test reopens the slot.
    registration_->DeleteDownSlotFromMap(7);
    ASSERT_TRUE(Eventually([&] {
      registration_->NotifySlotServerLoadSlot(owner.name(), 7);
      return Serves(owner, 7);
    }));
    ASSERT_TRUE(Eventually([&] { return !registration_->DownSince(7).has_value(); }));
  }
}

// A slot already on the target: skipped when up (the next one still moves, the run answers 13229),
// closed and reopened there when down.
TEST_F(SlotMigrationEtcdTest, ASlotOnTheTargetIsSkippedWhenUpAndReopenedWhenDown) {
  ASSERT_NO_FATAL_FAILURE(Lead({{1, 2, 3, 7}, {4, 5, 6}}));
  uint64_t mark = Mark();
  common::Error e = Move({4, 7}, B().name());
  EXPECT_EQ(e.Code(), -13229);
  EXPECT_EQ(std::string(e.Message()),
            "migrate slot(s) success, skip the slot(s) the from slotserver and target slotserver are the same");
  EXPECT_EQ(Messages(4, mark), std::vector<std::string>{});
  EXPECT_EQ(StoredView()["B"], (std::set<int>{4, 5, 6, 7}));

  // Slot 5 stored down by an earlier leader while B keeps reporting it ready to this one: the leader's
  // own state decides, so it stays where it is.
  ASSERT_TRUE(registration_->FlushSlotStates(seconds(10)));
  Put(keys::kSlotStates + std::string("5"), "down");
  mark = Mark();
  e = Move({5}, B().name());
  EXPECT_EQ(e.Code(), -13229);
  EXPECT_EQ(Messages(5, mark), std::vector<std::string>{});

  // Slot 5 down in this leader's own state (B's keep-alives held so that none reports it ready meanwhile):
  // closed and reopened on B.
  ASSERT_TRUE(B().SetKnob("pause_keepalive").Ok());
  registration_->UpdateSlotState(5, slotmasterpb::SlotStatus_State_DOWN);
  mark = Mark();
  e = Move({5}, B().name());
  EXPECT_TRUE(e.Ok()) << e.Message();
  ASSERT_TRUE(Eventually([&] { return Messages(5, mark).size() >= 5; }));
  EXPECT_EQ(Messages(5, mark), (std::vector<std::string>{"B<- unload 5 call 2", "B-> DOWN 5", "B<- load 5 to B",
                                                         "B-> UP 5", "B-> READY 5"}));
  ASSERT_TRUE(B().SetKnob("pause_keepalive=off").Ok());
}

// The heartbeat checker's fault handling of a silent source in step 1 ends the move as a source fault.
TEST_F(SlotMigrationEtcdTest, ASourceFoundFaultyInStepOneFailsTheMove) {
  ASSERT_NO_FATAL_FAILURE(Lead({{1, 2, 3, 7}, {4, 5, 6}}));
  ASSERT_TRUE(A().SetKnob("silent=scale_migrate_out_prepare").Ok());
  ASSERT_TRUE(A().SetKnob("pause_keepalive").Ok());
  const uint64_t mark = Mark();
  std::future<common::Error> run = Start({7}, B().name());
  ASSERT_TRUE(Eventually([&] { return !Messages(7, mark).empty(); }));
  // The move learns of the fault first; the handling goes on (the fault's record in etcd, the slots marked
  // down) on the space's worker with this fixture's registration, so the test waits for its end.
  auto handled = std::make_shared<std::promise<common::Error>>();
  std::future<common::Error> handling = handled->get_future();
  Tessaron::GetInstance()->space_mgr()->HandleSlotServerFault(1, A().name(), getCurrentTime(), MonotonicSeconds(), 10,
                                                              [handled](common::Error e) { handled->set_value(e); });
  const common::Error e = Finish(run);
  EXPECT_EQ(e.Code(), -1);
  EXPECT_EQ(std::string(e.Message()), "migrate slot:7, from slotserver:" + A().name() + " fault");
  EXPECT_EQ(Messages(7, mark).front(), "A<- out_prepare 7 to A");
  EXPECT_FALSE(Has(Messages(7, mark), "B<- migrate_in 7 to B"));
  EXPECT_EQ(migration_->GetTaskState(), MigrateSlotsService::kTaskNotStart);
  ASSERT_EQ(handling.wait_for(seconds(60)), std::future_status::ready);
  EXPECT_TRUE(handling.get().Ok());
}

// In the middle of a move (B holds 7 PRE_READY, the view gives 7 to B, A has stopped answering) the
// registration's own checks leave the moving slot to the move: a keep-alive listing it in a migration
// state, and a repair pass that finds it down for long.
TEST_F(SlotMigrationEtcdTest, TheRegistrationsChecksLeaveTheMovingSlotAlone) {
  Timeouts timeouts;
  timeouts.step3 = 2;
  ASSERT_NO_FATAL_FAILURE(Lead({{1, 2, 3, 7}, {4, 5, 6}}, timeouts));
  ASSERT_TRUE(A().SetKnob("silent=scale_migrate_out").Ok());
  const uint64_t mark = Mark();
  std::future<common::Error> run = Start({7}, B().name());
  ASSERT_TRUE(Eventually([&] { return Has(Messages(7, mark), "A<- migrate_out 7 to A"); }));
  for (SlotServerSim* sim : {&A(), &B()}) {
    slotmasterpb::KeepAliveResponse alive;
    ASSERT_EQ(sim->CallKeepAlive(&alive), 0);
    EXPECT_GT(alive.ttl_ms(), 0);
  }
  registration_->AddDownSlotToMap(7);
  registration_->set_steady_now([] { return std::chrono::steady_clock::now() + seconds(10); });
  registration_->set_repair_sleep([](milliseconds) {});
  const size_t commands = B().stream_commands().size();
  registration_->RescheduleDownSlots();
  // A stream keeps its order: once a close of a slot nobody holds has arrived, so has anything the
  // checks wrote before it.
  for (SlotServerSim* sim : {&A(), &B()}) {
    registration_->NotifySlotServerUnloadSlot("test barrier", sim->name(), 99);
    ASSERT_TRUE(Eventually([&] {
      const std::vector<slotmasterpb::ExchangeSlotsResponse> got = sim->stream_commands();
      return !got.empty() && got.back().has_migrate_slot() && got.back().migrate_slot().slot_sn(0) == 99;
    }));
  }
  EXPECT_EQ(Messages(7, mark), (std::vector<std::string>{"A<- out_prepare 7 to A", "A-> READ_ONLY_DB 7",
                                                         "B<- migrate_in 7 to B", "B-> PRE_READY 7",
                                                         "A<- migrate_out 7 to A"}));
  for (size_t i = commands; i < B().stream_commands().size(); ++i) {
    EXPECT_FALSE(B().stream_commands()[i].has_get_slot_status()) << B().stream_commands()[i].ShortDebugString();
  }
  registration_->DeleteDownSlotFromMap(7);
  time_runs_ = true;
  EXPECT_FALSE(Finish(run).Ok());
}

// ---- automatic balance ----

TEST_F(SlotMigrationEtcdTest, ANewLeaderStartsTheBalanceAndTheSwitchFollowsEnableAndDisable) {
  common::SyncPoint* sp = common::SyncPoint::Get();
  sp->EnableProcessing();
  ASSERT_NO_FATAL_FAILURE(Lead({{1, 2, 3}, {4, 5, 6}, {7, 8, 9}}, {}, /*balance=*/true));
  EXPECT_EQ(Etcdctl(keys::kAutoBalanceSwitch), "true");
  EXPECT_EQ(registration_->QueryAutoSlotBalanceStatus(), "auto slot balance is enabled.");
  EXPECT_TRUE(registration_->AutoSlotsBalanceStopByCMD().Ok());
  EXPECT_EQ(Etcdctl(keys::kAutoBalanceSwitch), "false");
  EXPECT_EQ(registration_->QueryAutoSlotBalanceStatus(), "auto slot balance is disabled.");
  EXPECT_FALSE(registration_->IfStartAutoSlotBalance());

  // Two enables at once: one thread.
  const int entered = sp->Count("SlotServerRegisterService::AutoBalanceSlotsInSlotservers:Enter");
  std::thread first([this] { EXPECT_TRUE(registration_->AutoSlotsBalanceStart().Ok()); });
  std::thread second([this] { EXPECT_TRUE(registration_->AutoSlotsBalanceStart().Ok()); });
  first.join();
  second.join();
  EXPECT_EQ(Etcdctl(keys::kAutoBalanceSwitch), "true");
  EXPECT_EQ(registration_->QueryAutoSlotBalanceStatus(), "auto slot balance is enabled.");
  if (common::SyncPoint::Compiled()) {
    ASSERT_TRUE(sp->WaitForCount("SlotServerRegisterService::AutoBalanceSlotsInSlotservers:Enter", entered + 1));
    // A few cycles of passes over the balanced space (nothing moves): no second thread came in.
    const int64_t since = driver_.DrivenNs();
    ASSERT_TRUE(Eventually([&] { return driver_.DrivenNs() - since > 30000 * kMsNs; }));
    EXPECT_EQ(sp->Count("SlotServerRegisterService::AutoBalanceSlotsInSlotservers:Enter"), entered + 1);
  }
  EXPECT_EQ(StoredView()["C"], (std::set<int>{7, 8, 9}));
  EXPECT_TRUE(registration_->AutoSlotsBalanceStopByCMD().Ok());
}

// 5, 3 and 1 slots; the full server offers two: exactly those move to the short one.
TEST_F(SlotMigrationEtcdTest, FiveThreeOneEndsThreeThreeThreeWithTheOfferedSlots) {
  ASSERT_NO_FATAL_FAILURE(
      Lead({{1, 2, 3, 4, 5}, {6, 7, 8}, {9}}, {}, /*balance=*/true, {{0, {"balance_out=2,4"}}}));
  ASSERT_TRUE(Eventually([&] { return StoredView()["C"].size() == 3; }));
  EXPECT_EQ(StoredView(), (std::map<std::string, std::set<int>>{{"A", {1, 3, 5}}, {"B", {6, 7, 8}}, {"C", {2, 4, 9}}}));
  ASSERT_TRUE(registration_->AutoSlotsBalanceStopByCMD().Ok());
  EXPECT_EQ(StoredView()["C"], (std::set<int>{2, 4, 9}));
}

// 4, 4 and 2 slots; each full server offers one for a deficit of one: the master picks, the highest
// slot of a server with 4.
TEST_F(SlotMigrationEtcdTest, FourFourTwoEndsThreeThreeFourWithTheMastersPick) {
  ASSERT_NO_FATAL_FAILURE(Lead({{1, 2, 3, 4}, {5, 6, 7, 8}, {9, 10}}, {}, /*balance=*/true));
  ASSERT_TRUE(Eventually([&] { return StoredView()["C"].size() == 3; }));
  ASSERT_TRUE(registration_->AutoSlotsBalanceStopByCMD().Ok());
  const std::map<std::string, std::set<int>> view = StoredView();
  const std::set<int>& c = view.at("C");
  ASSERT_EQ(c.size(), 3u);
  const int moved = *std::find_if(c.begin(), c.end(), [](int slot) { return slot != 9 && slot != 10; });
  ASSERT_TRUE(moved == 4 || moved == 8) << moved;
  EXPECT_EQ(view.at("A"), moved == 4 ? (std::set<int>{1, 2, 3}) : (std::set<int>{1, 2, 3, 4}));
  EXPECT_EQ(view.at("B"), moved == 8 ? (std::set<int>{5, 6, 7}) : (std::set<int>{5, 6, 7, 8}));
}

// Answers that no waiting query asked for change no plan: the master picks the full server's highest
// slots as if no answer had come.
TEST_F(SlotMigrationEtcdTest, AnOfferOfAServerNotAskedChangesNoPlan) {
  common::SyncPoint* sp = common::SyncPoint::Get();
  sp->EnableProcessing();
  ASSERT_NO_FATAL_FAILURE(Lead({{1, 2, 3, 4, 5}, {6, 7, 8}, {9}}, {}, /*balance=*/true,
                               {{0, {"silent=query_balanced_slot_out"}}}));
  // B offers while A's query waits (time stands still meanwhile).
  ASSERT_TRUE(Eventually([&] { return registration_->balance_query_waiting() == A().name(); }));
  const int handled = sp->Count("SlotServerRegisterService::HandleQueryBalanceOutSlotRsp:Done");
  ASSERT_EQ(B().OfferBalancedSlots({6, 7}), 0);
  if (common::SyncPoint::Compiled()) {
    ASSERT_TRUE(sp->WaitForCount("SlotServerRegisterService::HandleQueryBalanceOutSlotRsp:Done", handled + 1));
  }
  EXPECT_EQ(registration_->balance_query_waiting(), A().name());
  query_times_out_ = true;
  ExpectTheMastersPickFromA();
}

TEST_F(SlotMigrationEtcdTest, AnOfferAfterItsQueryGaveUpChangesNoPlan) {
  query_times_out_ = true;
  ASSERT_NO_FATAL_FAILURE(Lead({{1, 2, 3, 4, 5}, {6, 7, 8}, {9}}, {}, /*balance=*/true,
                               {{0, {"balance_out=2,4", "balance_out_delay=300"}}}));
  ExpectTheMastersPickFromA();
  // The offer came after all (and was dropped).
  EXPECT_TRUE(Eventually([&] {
    for (const SlotServerSim::StreamEvent& e : A().stream_events()) {
      if (e.sent && e.report.has_balanced_slot_out()) return true;
    }
    return false;
  }));
}

// An offer is checked against the view: a slot of another server (7 is B's) or one offered twice is left
// out, the offer then falls short of the deficit, and the master picks from the full server instead.
TEST_F(SlotMigrationEtcdTest, AnOfferOfAnotherServersSlotMovesNoneOfIt) {
  ASSERT_NO_FATAL_FAILURE(
      Lead({{1, 2, 3, 4, 5}, {6, 7, 8}, {9}}, {}, /*balance=*/true, {{0, {"balance_out=2,7"}}}));
  ExpectTheMastersPickFromA();
}

TEST_F(SlotMigrationEtcdTest, AnOfferThatRepeatsASlotMovesItOnceAtMost) {
  ASSERT_NO_FATAL_FAILURE(
      Lead({{1, 2, 3, 4, 5}, {6, 7, 8}, {9}}, {}, /*balance=*/true, {{0, {"balance_out=2,2"}}}));
  ExpectTheMastersPickFromA();
}

// Shut-down while the balance waits for a move (time standing still meanwhile): the move's wait and
// run end, the pass with them, and then the thread, as the process's stop orders them.
TEST_F(SlotMigrationEtcdTest, ShutdownDuringABalanceMoveEndsItsWait) {
  ASSERT_NO_FATAL_FAILURE(Lead({{1, 2, 3, 4, 5}, {6, 7, 8}, {9}}, {}, /*balance=*/true,
                               {{0, {"silent=scale_migrate_out_prepare"}}}));
  ASSERT_TRUE(Eventually([&] { return migration_->GetTaskState() == MigrateSlotsService::kMigrateOutPrepare; }));
  ExpectShutdownEndsTheWait();
  EXPECT_FALSE(migration_->IsMigrating());
  EXPECT_FALSE(registration_->CheckSlotIfInMigrateTask());
}

// A disable while the balance waits for an answer to its query (time standing still meanwhile) waits
// for the cycle under way: the query runs to its second, the master picks from the full server itself
// and moves the slots, and only then does the thread end.
TEST_F(SlotMigrationEtcdTest, ADisableDuringABalanceQueryWaitsForThePass) {
  if (!common::SyncPoint::Compiled()) GTEST_SKIP() << "built without sync points";
  common::SyncPoint* sp = common::SyncPoint::Get();
  sp->EnableProcessing();
  ASSERT_NO_FATAL_FAILURE(Lead({{1, 2, 3, 4, 5}, {6, 7, 8}, {9}}, {}, /*balance=*/true,
                               {{0, {"silent=query_balanced_slot_out"}}}));
  ASSERT_TRUE(Eventually([&] { return registration_->balance_query_waiting() == A().name(); }));
  const int stopping = sp->Count("SlotServerRegisterService::StopBalanceThread:Stopping");
  std::future<common::Error> stopped =
      std::async(std::launch::async, [this] { return registration_->AutoSlotsBalanceStopByCMD(); });
  ASSERT_TRUE(sp->WaitForCount("SlotServerRegisterService::StopBalanceThread:Stopping", stopping + 1));
  EXPECT_EQ(registration_->balance_query_waiting(), A().name());
  query_times_out_ = true;
  EXPECT_TRUE(stopped.get().Ok());
  EXPECT_EQ(StoredView(),
            (std::map<std::string, std::set<int>>{{"A", {1, 2, 3}}, {"B", {6, 7, 8}}, {"C", {4, 5, 9}}}));
  EXPECT_EQ(registration_->QueryAutoSlotBalanceStatus(), "auto slot balance is disabled.");
}
}  // namespace
}  // namespace qz
}  // namespace kv
}  // namespace tarn
}  // namespace quarn
