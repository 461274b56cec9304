// The index-server registry of a master in this process that leads over a real etcd, with simulated
// index servers on loopback (qz_keepalive_ttl_ms 2000): registration records and keep-alive answers,
// the slot sent to the stored view's owner and the newcomer's empty entry, a silent server declared
// fault (its slot down and moved; alone, declared again on every pass), a record written once however
// often its server registers, no stream for a server that has
// not registered and no stream entry left by one that left, a registration at a new leader that its
// restore of the tables does not undo, DOWN reports, slot reports
// and missing slots, the load check's calls and answers, a stored view that does not parse, and the
// claimed-host checks of role-5 requests.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "kv/tessaron/coordinator_keys.h"
#include "kv/tessaron/indexserver_register_service.h"
#include "kv/tessaron/integration/master_fakes_testutil.h"
#include "kv/tessaron/kvserver_register_service.h"
#include "kv/tessaron/master_db.h"
#include "kv/tessaron/proto/master_reply.h"
#include "kv/tessaron/space/space_config.h"
#include "kv/tessaron/stream_table.h"
#include "kv/tessaron/tessaron.h"
#include "rpc/server.h"
#include "tests/sim/index_member_sim.h"

namespace quarn {
namespace tarn {
namespace kv {
namespace qz {
namespace {

namespace coord = common::coordinator;
using sim::IndexMemberSim;
using std::chrono::milliseconds;

constexpr int kSlot = 5;

using testutil::Eventually;

class IndexServerEtcdTest : public testutil::MasterOverEtcdTest {
 protected:
  void TearDown() override {
    sims_.clear();
    if (index_) index_->HeartBeatCheckJoin();
    if (server_.IsRunning()) {
      server_.Stop();
      server_.Join();
    }
    if (slots_) {
      slots_->HeartBeatCheckJoin();
      slots_->StopSlotStateWriter();
    }
    Tessaron::ss_rg_service_ = nullptr;
    MasterOverEtcdTest::TearDown();
  }

  // The stored view before leadership: `owners` hold kSlot (the first) or nothing, at `version`.
  void StoreView(const std::vector<std::string>& owners, int64_t version) {
    slotmasterpb::SlotSlotServerViewPb view;
    view.set_view_version(version);
    for (size_t i = 0; i < owners.size(); ++i) {
      slotmasterpb::SlotServerSlotsPb* entry = view.add_slotservers_slots();
      proto::HostFromText(owners[i], entry->mutable_host());
      if (i == 0) entry->add_slot_sn(kSlot);
    }
    Put(keys::kIndexServerView, view.SerializeAsString());
  }

  // A master leading with one space and one data pool; the registry's options as given. `before_lead`
  // runs once the registry exists, before the master becomes leader.
  void Lead(IndexServerRegisterService::Options options = {}, const std::function<void()>& before_lead = nullptr) {
    SpaceConfig space;
    space.space_id = 1;
    space.space_name = "default";
    space.meta_fs = "fs1";
    space.meta_pool_id = 11;
    space.create_init();
    ASSERT_TRUE(MasterDB(client_).WriteSpaceConfig(space).Ok());
    Put(std::string(keys::kDataPools) + "4", "4");
    // No slot balance: its thread's stop would wait for a cycle of real seconds.
    Put(keys::kAutoBalanceSwitch, "false");
    InitRegistry(client_);
    Tessaron* tessaron = Tessaron::GetInstance();
    tessaron->set_stop_signal([] {});
    if (tessaron->IsLeader()) tessaron->StopOnFault("test set-up: the previous test's leadership ends");
    configs_ = std::make_unique<common::Configs>("tessaron");
    configs_->qz_keepalive_ttl_ms = 2000;
    slots_ = std::make_shared<SlotServerRegisterService>();
    slots_->set_configs(configs_.get());
    slots_->set_coordinator(client_);
    index_ = std::make_shared<IndexServerRegisterService>(configs_.get(), options);
    ASSERT_TRUE(index_->worker_ready());
    index_->set_client(client_);
    index_->set_ss_rg_service(slots_.get());
    slots_->set_idxs_rg_service(index_);
    SlotServerRegisterService::all_slots_num_ = 8;
    Tessaron::ss_rg_service_ = slots_.get();
    ASSERT_EQ(server_.AddService(slots_.get(), rpc::SERVER_DOESNT_OWN_SERVICE), 0);
    ASSERT_EQ(server_.AddService(&leader_, rpc::SERVER_DOESNT_OWN_SERVICE), 0);
    ASSERT_EQ(server_.Start("127.0.0.1:0", nullptr), 0);
    leader_.leader = rpc::endpoint2str(server_.listen_address());
    if (before_lead) before_lead();
    ASSERT_EQ(tessaron->BecomeLeader(leader_.leader), 0);
    index_->HeartBeatCheckStart();
  }

  // Stored or reused before a server starts: a port on this process's own host, which no other process
  // takes meanwhile.
  static std::string NewAddress() {
    const std::string ip = sim::OwnLoopbackIp(1);
    return ip + ":" + std::to_string(sim::FreeLoopbackPort(ip));
  }

  // An index server at `address` (a new one when empty); `join`: it registers and keeps alive itself.
  IndexMemberSim* NewSim(bool join, const std::vector<std::string>& knobs = {}, std::string address = "") {
    IndexMemberSim::Options options;
    options.join = join;
    options.register_pause = milliseconds(100);
    options.keepalive_period = milliseconds(300);
    if (address.empty()) address = NewAddress();
    sims_.push_back(std::make_unique<IndexMemberSim>(address, std::vector<std::string>{leader_.leader}, options));
    for (const std::string& knob : knobs) EXPECT_TRUE(sims_.back()->SetKnob(knob).Ok()) << knob;
    EXPECT_TRUE(sims_.back()->Start().Ok());
    return sims_.back().get();
  }

  // Where the stored view puts each server: address -> slots; and its version.
  std::map<std::string, std::vector<int>> StoredView(int64_t* version = nullptr) {
    std::map<std::string, std::vector<int>> servers;
    const coord::RangeResult got = client_->kv()->Get(ToBytes(keys::kIndexServerView), {}).Get();
    if (!got.error.Ok() || got.kvs.empty()) return servers;
    slotmasterpb::SlotSlotServerViewPb view;
    EXPECT_TRUE(view.ParseFromString(got.kvs[0].value.string()));
    for (const slotmasterpb::SlotServerSlotsPb& entry : view.slotservers_slots()) {
      servers[proto::HostToText(entry.host())].assign(entry.slot_sn().begin(), entry.slot_sn().end());
    }
    if (version != nullptr) *version = view.view_version();
    return servers;
  }

  // The migrate_slot commands `sim` received, as (slots, to_server) texts.
  static std::vector<std::string> Migrations(const IndexMemberSim& sim) {
    std::vector<std::string> seen;
    for (const slotmasterpb::ExchangeSlotsResponse& command : sim.stream_commands()) {
      if (!command.has_migrate_slot()) continue;
      std::string text;
      for (int32_t slot : command.migrate_slot().slot_sn()) text += std::to_string(slot) + ",";
      seen.push_back(text + "->" + proto::HostToText(command.migrate_slot().to_server()));
    }
    return seen;
  }

  static std::string Moved(const IndexMemberSim& sim) { return std::to_string(kSlot) + ",->" + sim.name(); }

  std::pair<std::string, int64_t> Read(const std::string& key) {
    const coord::RangeResult got = client_->kv()->Get(ToBytes(key), {}).Get();
    if (!got.error.Ok() || got.kvs.empty()) return {"", 0};
    return {got.kvs[0].value.string(), got.kvs[0].version};
  }
  static std::string Record(const IndexMemberSim& sim) { return keys::kRegisterIndexServer + sim.name(); }
  static std::string SlotKey() { return keys::kSlotStates + std::to_string(kSlot); }

  std::unique_ptr<common::Configs> configs_;
  std::shared_ptr<SlotServerRegisterService> slots_;
  std::shared_ptr<IndexServerRegisterService> index_;
  testutil::LeaderAnswer leader_;
  rpc::Server server_;
  std::vector<std::unique_ptr<IndexMemberSim>> sims_;
};

TEST_F(IndexServerEtcdTest, RegisterKeepAliveAndUnregister) {
  StoreView({}, 1);
  ASSERT_NO_FATAL_FAILURE(Lead());
  IndexMemberSim* server = NewSim(false);
  slotmasterpb::RegisterResponse registered;
  ASSERT_EQ(server->CallRegister(&registered), 0);
  EXPECT_EQ(registered.header().err().code(), 0);
  EXPECT_EQ(Read(Record(*server)).first, "normal");

  slotmasterpb::KeepAliveResponse alive;
  ASSERT_EQ(server->CallKeepAlive(&alive), 0);
  EXPECT_EQ(alive.header().err().code(), 0);
  EXPECT_EQ(alive.ttl_ms(), 2000);
  EXPECT_TRUE(alive.registered());

  // A server without any record is refused without an error code.
  IndexMemberSim* stranger = NewSim(false);
  ASSERT_EQ(stranger->CallKeepAlive(&alive), 0);
  EXPECT_EQ(alive.header().err().code(), 0);
  EXPECT_EQ(alive.ttl_ms(), 0);
  EXPECT_FALSE(alive.registered());

  // The worker waits behind a task of this test, so the record "out" is there to be read before the
  // queued handling of the unregistration removes it.
  auto release = std::make_shared<std::promise<void>>();
  std::shared_future<void> released = release->get_future().share();
  ASSERT_TRUE(index_->Queue([released] { released.wait(); }));
  slotmasterpb::UnregisterResponse left;
  ASSERT_EQ(server->CallUnregister(&left), 0);
  EXPECT_EQ(left.header().err().code(), 0);
  EXPECT_EQ(Read(Record(*server)).first, "out");
  release->set_value();
  // Once the re-allocation has dropped its heartbeat record, its keep-alives are refused, and the record
  // of the server that left is gone.
  EXPECT_TRUE(Eventually([&] {
    slotmasterpb::KeepAliveResponse late;
    return server->CallKeepAlive(&late) == 0 && late.ttl_ms() == 0 && late.header().err().code() == 0;
  }));
  ASSERT_TRUE(index_->Drain(milliseconds(5000)));
  EXPECT_EQ(Read(Record(*server)).first, "");
}

// An index server registering again and again (300 calls of one port) writes its record once: the
// first call; the others find it "normal" as this leader wrote it and answer as the first did.
TEST_F(IndexServerEtcdTest, RegistersOfARegisteredPortWriteItsRecordOnce) {
  StoreView({}, 1);
  ASSERT_NO_FATAL_FAILURE(Lead());
  IndexMemberSim* server = NewSim(false);
  auto revision = [this] { return client_->kv()->Get(ToBytes(keys::kIndexServerView), {}).Get().revision; };
  const int64_t before = revision();
  for (int call = 0; call < 300; ++call) {
    slotmasterpb::RegisterResponse registered;
    ASSERT_EQ(server->CallRegister(&registered), 0);
    ASSERT_EQ(registered.header().err().code(), 0) << call << ": " << registered.header().err().msg();
  }
  EXPECT_EQ(Read(Record(*server)), std::make_pair(std::string("normal"), int64_t{1}));
  EXPECT_LE(revision() - before, 1);
  slotmasterpb::KeepAliveResponse alive;
  ASSERT_EQ(server->CallKeepAlive(&alive), 0);
  EXPECT_TRUE(alive.registered());
}

TEST_F(IndexServerEtcdTest, TheViewsOwnerGetsItsSlotAndANewcomerAnEmptyEntry) {
  const std::string owner_address = NewAddress();
  StoreView({owner_address}, 3);
  ASSERT_NO_FATAL_FAILURE(Lead());
  IndexMemberSim* owner = NewSim(false, {}, owner_address);
  slotmasterpb::RegisterResponse registered;
  ASSERT_EQ(owner->CallRegister(&registered), 0);
  slotmasterpb::ExchangeSlotsResponse opened;
  ASSERT_EQ(owner->OpenStream(&opened), 0);
  ASSERT_EQ(opened.header().err().code(), 0);
  ASSERT_TRUE(Eventually([&] { return !Migrations(*owner).empty(); }));
  EXPECT_EQ(Migrations(*owner), std::vector<std::string>{Moved(*owner)});

  IndexMemberSim* newcomer = NewSim(false);
  ASSERT_EQ(newcomer->CallRegister(&registered), 0);
  ASSERT_EQ(newcomer->OpenStream(&opened), 0);
  ASSERT_EQ(opened.header().err().code(), 0);
  int64_t version = 0;
  ASSERT_TRUE(Eventually([&] { return StoredView(&version).count(newcomer->name()) != 0; }));
  EXPECT_EQ(version, 4);
  EXPECT_EQ(StoredView(), (std::map<std::string, std::vector<int>>{{owner->name(), {kSlot}}, {newcomer->name(), {}}}));

  // Opening again changes nothing: no command, the same view and version.
  ASSERT_EQ(newcomer->OpenStream(&opened), 0);
  ASSERT_TRUE(index_->Drain(milliseconds(5000)));
  StoredView(&version);
  EXPECT_EQ(version, 4);
  EXPECT_TRUE(Migrations(*newcomer).empty());
  EXPECT_EQ(Migrations(*owner).size(), 1u);
}

// A new leader lists the registration records as it takes leadership and rebuilds its tables from them
// on the worker, after what is queued there: a server that registered with it in between opens its
// stream all the same.
TEST_F(IndexServerEtcdTest, AServerThatRegisteredBeforeTheNewLeadersRestoreRanOpensItsStream) {
  StoreView({}, 1);
  // Some record, so that the restore is queued.
  Put(keys::kRegisterIndexServer + NewAddress(), "fault");
  auto release = std::make_shared<std::promise<void>>();
  std::shared_future<void> released = release->get_future().share();
  ASSERT_NO_FATAL_FAILURE(Lead({}, [&] { ASSERT_TRUE(index_->Queue([released] { released.wait(); })); }));
  IndexMemberSim* server = NewSim(false);
  slotmasterpb::RegisterResponse registered;
  ASSERT_EQ(server->CallRegister(&registered), 0);
  ASSERT_EQ(registered.header().err().code(), 0);
  release->set_value();
  ASSERT_TRUE(index_->Drain(milliseconds(5000)));
  slotmasterpb::ExchangeSlotsResponse opened;
  ASSERT_EQ(server->OpenStream(&opened), 0);
  EXPECT_EQ(opened.header().err().code(), 0) << opened.header().err().msg();
  EXPECT_TRUE(Eventually([&] { return StoredView().count(server->name()) != 0; }));
}

// A server that has not registered opens no stream and is added to nothing: otherwise every port an
// address claims would stay in the view, the stream table and the heartbeat table.
TEST_F(IndexServerEtcdTest, AnUnregisteredServerOpensNoStream) {
  StoreView({}, 1);
  ASSERT_NO_FATAL_FAILURE(Lead());
  IndexMemberSim* stranger = NewSim(false);
  slotmasterpb::ExchangeSlotsResponse opened;
  ASSERT_EQ(stranger->OpenStream(&opened), 0);
  EXPECT_EQ(opened.header().err().code(), 13208);
  EXPECT_FALSE(stranger->stream_open());
  ASSERT_TRUE(index_->Drain(milliseconds(5000)));
  EXPECT_EQ(StoredView().count(stranger->name()), 0u);
  EXPECT_EQ(index_->heartbeat_table_size(), 0u);
  EXPECT_EQ(slots_->stream_handler_count(), 0u);

  slotmasterpb::RegisterResponse registered;
  ASSERT_EQ(stranger->CallRegister(&registered), 0);
  ASSERT_EQ(stranger->OpenStream(&opened), 0);
  EXPECT_EQ(opened.header().err().code(), 0);
  EXPECT_TRUE(Eventually([&] { return StoredView().count(stranger->name()) != 0; }));
}

// A server that leaves takes its stream-table entry with it: otherwise a host that registers, opens its
// stream and unregisters, port after port, would grow the table by an entry a port.
TEST_F(IndexServerEtcdTest, ALeavingServerTakesItsStreamEntryWithIt) {
  StoreView({}, 1);
  ASSERT_NO_FATAL_FAILURE(Lead());
  StreamTable* streams = Tessaron::GetInstance()->stream_table();
  const size_t before = streams->size();
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    IndexMemberSim* server = NewSim(false);
    slotmasterpb::RegisterResponse registered;
    ASSERT_EQ(server->CallRegister(&registered), 0);
    slotmasterpb::ExchangeSlotsResponse opened;
    ASSERT_EQ(server->OpenStream(&opened), 0);
    ASSERT_EQ(opened.header().err().code(), 0);
    EXPECT_EQ(streams->size(), before + 1);
    slotmasterpb::UnregisterResponse left;
    ASSERT_EQ(server->CallUnregister(&left), 0);
    EXPECT_EQ(left.header().err().code(), 0);
    EXPECT_EQ(streams->size(), before);
    EXPECT_EQ(streams->GetStreamId(server->name()), rpc::INVALID_STREAM_ID);
  }
}

TEST_F(IndexServerEtcdTest, ASilentServerIsFaultAndItsSlotMoves) {
  const std::string owner_address = NewAddress();
  StoreView({owner_address}, 1);
  ASSERT_NO_FATAL_FAILURE(Lead());
  IndexMemberSim* owner = NewSim(true, {}, owner_address);
  // The other server records the slot but never loads it, so its state stays as the fault left it.
  IndexMemberSim* other = NewSim(true, {"silent=migrate_slot"});
  ASSERT_TRUE(Eventually([&] { return Migrations(*owner).size() == 1 && StoredView().count(other->name()) != 0; }));

  ASSERT_TRUE(owner->SetKnob("pause_keepalive").Ok());
  const auto silent_since = std::chrono::steady_clock::now();
  ASSERT_TRUE(Eventually([&] { return Read(Record(*owner)).first == "fault"; }));
  // TTL + grace + one pass, and a second for the whole-second clock.
  EXPECT_LT(std::chrono::steady_clock::now() - silent_since, milliseconds(2000 + 3000 + 1000 + 1500));
  ASSERT_TRUE(Eventually([&] { return Migrations(*other) == std::vector<std::string>{Moved(*other)}; }));
  EXPECT_EQ(Read(SlotKey()).first, "down");
  ASSERT_TRUE(Eventually([&] { return StoredView().count(owner->name()) == 0; }));
  EXPECT_EQ(StoredView(), (std::map<std::string, std::vector<int>>{{other->name(), {kSlot}}}));
}

// Alone with its slot, a silent server is declared fault again on every pass: its record and its
// slot's state are written again, and the view keeps it until another index server can take the slot.
TEST_F(IndexServerEtcdTest, TheOnlyServerSilentIsDeclaredFaultOnEveryPass) {
  const std::string only_address = NewAddress();
  StoreView({only_address}, 1);
  ASSERT_NO_FATAL_FAILURE(Lead());
  IndexMemberSim* only = NewSim(true, {}, only_address);
  ASSERT_TRUE(Eventually([&] { return Read(Record(*only)).first == "normal"; }));
  ASSERT_TRUE(only->SetKnob("pause_keepalive").Ok());
  ASSERT_TRUE(Eventually([&] { return Read(Record(*only)).first == "fault"; }));
  const std::pair<std::string, int64_t> first = Read(Record(*only));
  ASSERT_TRUE(Eventually([&] { return Read(SlotKey()).first == "down"; }));
  const int64_t slot_writes = Read(SlotKey()).second;
  EXPECT_TRUE(Eventually([&] { return Read(Record(*only)).second != first.second; }));
  EXPECT_TRUE(Eventually([&] { return Read(SlotKey()).second != slot_writes; }));
  EXPECT_EQ(Read(Record(*only)).first, "fault");
  EXPECT_EQ(Read(SlotKey()).first, "down");
  EXPECT_EQ(StoredView(), (std::map<std::string, std::vector<int>>{{only->name(), {kSlot}}}));
}

TEST_F(IndexServerEtcdTest, ADownReportMovesTheSlotOrSendsItBack) {
  const std::string owner_address = NewAddress();
  StoreView({owner_address}, 1);
  ASSERT_NO_FATAL_FAILURE(Lead());
  IndexMemberSim* owner = NewSim(true, {}, owner_address);
  ASSERT_TRUE(Eventually([&] { return Migrations(*owner).size() == 1; }));
  ASSERT_TRUE(Eventually([&] { return owner->stream_open() && Read(Record(*owner)).first == "normal"; }));

  // Alone: the slot goes back to the reporter, the version one higher.
  int64_t before = 0;
  StoredView(&before);
  const size_t sent = Migrations(*owner).size();
  ASSERT_EQ(owner->ReportDown(kSlot), 0);
  ASSERT_TRUE(Eventually([&] { return Migrations(*owner).size() == sent + 1; }));
  EXPECT_EQ(Migrations(*owner).back(), Moved(*owner));
  int64_t after = 0;
  ASSERT_TRUE(Eventually([&] { return StoredView(&after).size() == 1 && after == before + 1; }));

  // With another server the slot moves there.
  IndexMemberSim* other = NewSim(true);
  ASSERT_TRUE(Eventually([&] { return other->stream_open() && StoredView().count(other->name()) != 0; }));
  ASSERT_EQ(owner->ReportDown(kSlot), 0);
  ASSERT_TRUE(Eventually([&] { return Migrations(*other) == std::vector<std::string>{Moved(*other)}; }));
  EXPECT_TRUE(Eventually([&] {
    return StoredView() == std::map<std::string, std::vector<int>>{{owner->name(), {}}, {other->name(), {kSlot}}};
  }));
  // A DOWN report for a slot it no longer holds changes nothing.
  StoredView(&before);
  ASSERT_EQ(owner->ReportDown(kSlot), 0);
  ASSERT_TRUE(index_->Drain(milliseconds(5000)));
  StoredView(&after);
  EXPECT_EQ(after, before);
}

TEST_F(IndexServerEtcdTest, SlotReportsUpdateStatesAndMissingSlotsGoDown) {
  const std::string owner_address = NewAddress();
  const std::string other_address = NewAddress();
  StoreView({owner_address, other_address}, 1);
  Put(SlotKey(), "up");
  Put(keys::kSlotStates + std::string("6"), "up");
  IndexServerRegisterService::Options options;
  options.not_found_window_s = 2;
  ASSERT_NO_FATAL_FAILURE(Lead(options));
  // The owner never loads its view slot and never answers the load check, so only its keep-alives
  // tell that the slot is missing; they report slot 6 READY, which the view does not give it: that
  // record stays as it is.
  IndexMemberSim* owner =
      NewSim(true, {"silent=migrate_slot", "silent=GetShardStatus", "hold=6:READY"}, owner_address);
  IndexMemberSim* other = NewSim(true, {"silent=migrate_slot"}, other_address);
  ASSERT_TRUE(Eventually([&] { return index_->HasSlotNotFound(kSlot); }));
  const auto first_report = std::chrono::steady_clock::now();
  ASSERT_TRUE(Eventually([&] { return Migrations(*other) == std::vector<std::string>{Moved(*other)}; }));
  // Past the window (more than 2 whole seconds after the first miss).
  EXPECT_GT(std::chrono::steady_clock::now() - first_report, milliseconds(2000));
  EXPECT_EQ(Read(SlotKey()).first, "down");
  ASSERT_TRUE(Eventually([&] {
    return StoredView() == std::map<std::string, std::vector<int>>{{owner->name(), {}}, {other->name(), {kSlot}}};
  }));
  EXPECT_EQ(Read(keys::kSlotStates + std::string("6")).first, "up");
}

TEST_F(IndexServerEtcdTest, TheLoadCheckAsksAboutLoadingSlots) {
  const std::string owner_address = NewAddress();
  const std::string other_address = NewAddress();
  StoreView({owner_address, other_address}, 1);
  Put(SlotKey(), "up");
  IndexServerRegisterService::Options options;
  options.not_found_window_s = 2;
  ASSERT_NO_FATAL_FAILURE(Lead(options));
  // It reports the slot UP (loading) in its keep-alives, and answers GetShardStatus with code 5.
  IndexMemberSim* owner = NewSim(true, {"silent=migrate_slot", "hold=5:UP", "code=GetShardStatus:5"}, owner_address);
  IndexMemberSim* other = NewSim(true, {"silent=migrate_slot"}, other_address);
  ASSERT_TRUE(Eventually([&] { return owner->shard_status_requests().size() >= 2; }));
  const auto first = std::chrono::steady_clock::now();
  ASSERT_TRUE(Eventually([&] { return owner->shard_status_requests().size() >= 5; }));
  // About once a second, each about kSlot alone.
  EXPECT_GT(std::chrono::steady_clock::now() - first, milliseconds(2000));
  for (const indexserverpb::ShardStatusRequest& asked : owner->shard_status_requests()) {
    ASSERT_EQ(asked.shard_id_size(), 1);
    EXPECT_EQ(asked.shard_id(0), kSlot);
  }
  EXPECT_TRUE(other->shard_status_requests().empty());
  // Answers with code 5 queued nothing, well past the window.
  EXPECT_TRUE(Migrations(*other).empty());
  EXPECT_TRUE(index_->ServerHasSlot(owner->name(), kSlot));

  // An answer that leaves the slot out leads to the down handling.
  ASSERT_TRUE(owner->SetKnob("code=GetShardStatus:0").Ok());
  ASSERT_TRUE(owner->SetKnob("omit=5").Ok());
  ASSERT_TRUE(Eventually([&] { return Migrations(*other) == std::vector<std::string>{Moved(*other)}; }));
  EXPECT_EQ(Read(SlotKey()).first, "down");
}

// One bad key stops no leader: the view takes what the parser produced (here nothing).
TEST_F(IndexServerEtcdTest, AStoredViewThatDoesNotParseIsLoadedAsFarAsItParses) {
  const std::string owner_address = NewAddress();
  StoreView({owner_address}, 6);
  ASSERT_NO_FATAL_FAILURE(Lead());
  ASSERT_TRUE(index_->Drain(milliseconds(5000)));
  ASSERT_EQ(index_->GetIndexViewVersion(), 6);
  Put(keys::kIndexServerView, std::string("\xff\xff\xff\xff", 4));
  EXPECT_EQ(index_->RenewEntireIndexServerViewFromCoordinator(), 0);
  ASSERT_TRUE(index_->Drain(milliseconds(5000)));
  EXPECT_EQ(index_->GetIndexViewVersion(), 0);
  EXPECT_FALSE(index_->ServerHasSlot(owner_address, kSlot));
}

TEST_F(IndexServerEtcdTest, RoleFiveRequestsMustComeFromTheClaimedHost) {
  StoreView({}, 1);
  ASSERT_NO_FATAL_FAILURE(Lead());
  IndexMemberSim* liar = NewSim(false, {"claim_host=10.0.0.9:9070"});
  slotmasterpb::RegisterResponse registered;
  ASSERT_EQ(liar->CallRegister(&registered), 0);
  EXPECT_EQ(registered.header().err().code(), 13203);
  slotmasterpb::KeepAliveResponse alive;
  ASSERT_EQ(liar->CallKeepAlive(&alive), 0);
  EXPECT_EQ(alive.header().err().code(), 13203);
  slotmasterpb::UnregisterResponse left;
  ASSERT_EQ(liar->CallUnregister(&left), 0);
  EXPECT_EQ(left.header().err().code(), 13203);
  slotmasterpb::ExchangeSlotsResponse opened;
  ASSERT_EQ(liar->OpenStream(&opened), 0);
  EXPECT_EQ(opened.header().err().code(), 13203);
  EXPECT_FALSE(liar->stream_open());
  EXPECT_EQ(Read(keys::kRegisterIndexServer + std::string("10.0.0.9:9070")).first, "");
  ASSERT_TRUE(index_->Drain(milliseconds(5000)));
  EXPECT_EQ(StoredView().size(), 0u);
}

TEST_F(IndexServerEtcdTest, AHostileIndexServerChangesNothingItDoesNotHold) {
  const std::string owner_address = NewAddress();
  StoreView({owner_address}, 1);
  ASSERT_NO_FATAL_FAILURE(Lead());
  IndexMemberSim* owner = NewSim(true, {}, owner_address);
  IndexMemberSim* hostile = NewSim(true);
  ASSERT_TRUE(Eventually([&] { return hostile->stream_open() && StoredView().count(hostile->name()) != 0; }));
  int64_t version = 0;
  StoredView(&version);
  // Garbage, truncated messages and DOWN reports for slots it does not hold, in a burst.
  EXPECT_EQ(hostile->WriteRaw(std::string(1000, '\xff')), 0);
  slotmasterpb::ExchangeSlotsRequest report;
  report.set_role(slotmasterpb::index_server);
  for (int slot : {kSlot, -5, 2147483647}) {
    slotmasterpb::SlotStatus* status = report.add_slot_status();
    status->set_slot_sn(slot);
    status->set_state(slotmasterpb::SlotStatus_State_DOWN);
    proto::HostFromText(hostile->name(), status->mutable_host());
  }
  const std::string bytes = report.SerializeAsString();
  EXPECT_EQ(hostile->WriteRaw(bytes.substr(0, bytes.size() / 2)), 0);
  for (int i = 0; i < 2000; ++i) hostile->WriteRaw(bytes);
  // Reports of slots the cluster does not have, in its keep-alives.
  for (int slot : {0, 10, 100000, -1}) ASSERT_TRUE(hostile->SetKnob("hold=" + std::to_string(slot) + ":READY").Ok());
  slotmasterpb::KeepAliveResponse alive;
  ASSERT_EQ(hostile->CallKeepAlive(&alive), 0);
  EXPECT_EQ(alive.header().err().code(), 0);
  ASSERT_TRUE(index_->Drain(milliseconds(20000)));
  // The owner keeps its slot, the view its version, and no state record names a foreign slot.
  int64_t after = 0;
  EXPECT_EQ(StoredView(&after).at(owner->name()), std::vector<int>{kSlot});
  EXPECT_EQ(after, version);
  for (int slot : {0, 10, 100000, -1, -5, 2147483647}) {
    EXPECT_EQ(Read(keys::kSlotStates + std::to_string(slot)).first, "") << slot;
  }
  // And both are still served.
  ASSERT_EQ(owner->CallKeepAlive(&alive), 0);
  EXPECT_EQ(alive.ttl_ms(), 2000);
}

TEST_F(IndexServerEtcdTest, ShutdownEndsCoordinatorWaits) {
  StoreView({}, 1);
  ASSERT_NO_FATAL_FAILURE(Lead());
  ASSERT_TRUE(index_->Drain(milliseconds(5000)));
  // A coordinator that stops answering: the register's write waits, up to the coordinator call's fifteen
  // seconds but for the shut-down; the bounds below are a third of that.
  etcd_->Pause();
  slotmasterpb::RegisterResponse registered;
  std::thread caller([&] { index_->Register(&registered, NewAddress()); });
  std::this_thread::sleep_for(milliseconds(300));
  const auto start = std::chrono::steady_clock::now();
  index_->Shutdown();
  caller.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, milliseconds(5000));
  EXPECT_EQ(registered.header().err().code(), 13207);
  // Work queued afterwards gives up at once too.
  const auto queued = std::chrono::steady_clock::now();
  ASSERT_TRUE(index_->Queue([this] { index_->UpdateSlotState(kSlot, slotmasterpb::SlotStatus_State_DOWN); }));
  ASSERT_TRUE(index_->Drain(milliseconds(10000)));
  EXPECT_LT(std::chrono::steady_clock::now() - queued, milliseconds(5000));
  etcd_->Resume();
}

}  // namespace
}  // namespace qz
}  // namespace kv
}  // namespace tarn
}  // namespace quarn
