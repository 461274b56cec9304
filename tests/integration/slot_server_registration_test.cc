// Slot-server registration against a real `tessaron` (lease qz_keepalive_ttl_ms 2000) and a real etcd
// seeded by qz_seeder and `tarn_sim seed` (space 1: ports 9050, 9051, 9052 of this process's own loopback
// address, so that other checkouts running the same test listen elsewhere), with simulated slot
// servers in the test process: registration and its refusals, keep-alives and the pool version, a
// silent server recorded fault once, an unregistration answered after the view dropped the server,
// and the answers of a master that does not lead.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "kv/tessaron/coordinator_keys.h"
#include "kv/tessaron/master_db.h"
#include "kv/tessaron/proto/master_reply.h"
#include "kv/tessaron/space/slot_view_data.h"
#include "rpc/channel.h"
#include "rpc/controller.h"
#include "rpc/stream.h"
#include "slotmasterrpc.pb.h"
#include "tests/integration/master_process_testutil.h"
#include "tests/sim/slot_server_sim.h"

namespace quarn {
namespace tarn {
namespace integration {
namespace {

namespace keys = kv::qz::keys;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

const std::string kHost = sim::OwnLoopbackIp(1);
const std::vector<std::string> kMembers = {kHost + ":9050", kHost + ":9051", kHost + ":9052"};

class SlotServerRegistrationTest : public MasterClusterTest {
 protected:
  // The cluster, space 1 with kMembers, and one master leading with a 2-second lease.
  MasterProcess* StartLeader(const std::vector<int>& ports) {
    Seed();
    const ToolRun seeded = RunTool(
        TARN_SIM_PATH, {"seed", "--slotservers=" + kMembers[0] + "," + kMembers[1] + "," + kMembers[2],
                        "--etcd=" + etcd_->endpoint()});
    EXPECT_EQ(seeded.status, 0) << seeded.out << seeded.err;
    MasterProcess* first = nullptr;
    for (int port : ports) {
      MasterProcess* master = StartMaster(port, ports, {"qz_keepalive_ttl_ms = 2000"});
      if (first == nullptr) first = master;
      // One at a time, so that the first one leads.
      if (master == first) {
        EXPECT_TRUE(WaitUntilLeads(*master, seconds(20))) << master->Logs();
      }
    }
    return first;
  }

  // Space 1's slot view as etcd holds it.
  kv::qz::SlotViewData View() {
    kv::qz::MasterDB db(client_);
    std::map<uint32_t, kv::qz::SlotViewData> views;
    EXPECT_TRUE(db.ReadSpaceSlotViews(&views).Ok());
    return views[1];
  }

  std::set<int> SlotsOf(const kv::qz::SlotViewData& view, const std::string& server) {
    for (const kv::qz::ServerSlots& entry : view.servers) {
      if (entry.server.addr.as_str() == server) return entry.slots;
    }
    return {};
  }

  std::optional<common::coordinator::KeyValue> KeyValueOf(const std::string& key) {
    for (const auto& kv : GetPrefix(key)) {
      if (kv.key.string() == key) return kv;
    }
    return std::nullopt;
  }

  // Returns once the leader's heartbeat check has run `passes` whole passes that began after the call. A
  // pass first takes up a changed pool version (which keep-alive answers then carry) and then checks the
  // heartbeats: a rewrite of a pool record seen by `peer` shows that a pass began after it, and the next
  // one seen shows that pass has ended.
  void WaitForHeartbeatPasses(sim::SlotServerSim& peer, int passes) {
    const std::vector<common::coordinator::KeyValue> pools = GetPrefix(keys::kDataPools);
    ASSERT_FALSE(pools.empty());
    for (int i = 0; i <= passes; ++i) {
      // The same pool again: a new revision, the pools unchanged.
      const common::coordinator::PutResult put =
          client_->kv()->Put(pools.front().key, pools.front().value, {}).Get();
      ASSERT_TRUE(put.error.Ok()) << put.error;
      slotmasterpb::KeepAliveResponse alive;
      ASSERT_TRUE(Eventually(
          [&] { return peer.CallKeepAlive(&alive) == 0 && alive.pool_version() == put.revision; }, seconds(20)))
          << alive.ShortDebugString() << " put at " << put.revision;
    }
  }

  int64_t LargestPoolRevision() {
    int64_t largest = 0;
    for (const auto& kv : GetPrefix(keys::kDataPools)) largest = std::max(largest, kv.mod_revision);
    return largest;
  }

  static std::unique_ptr<sim::SlotServerSim> Peer(const std::string& address, const std::vector<std::string>& masters,
                                                  bool join) {
    sim::SlotServerSim::Options options;
    options.join = join;
    auto peer = std::make_unique<sim::SlotServerSim>(address, masters, options);
    EXPECT_TRUE(peer->Start().Ok()) << address;
    return peer;
  }
};

std::string RegisterKey(const std::string& server) { return keys::kRegisterSlotServer + server; }

TEST_F(SlotServerRegistrationTest, RegisterKeepAliveAndTheirRefusals) {
  const int port = FreePort();
  MasterProcess* master = StartLeader({port});
  std::unique_ptr<sim::SlotServerSim> peer = Peer(kMembers[0], {master->address()}, false);

  slotmasterpb::KeepAliveResponse alive;
  ASSERT_EQ(peer->CallKeepAlive(&alive), 0);
  EXPECT_EQ(alive.header().err().code(), 0);
  EXPECT_EQ(alive.ttl_ms(), 0);

  slotmasterpb::RegisterResponse reg;
  const auto first_sent = Clock::now();
  ASSERT_EQ(peer->CallRegister(&reg), 0);
  EXPECT_EQ(reg.header().err().code(), 0) << reg.header().err().msg();
  EXPECT_EQ(reg.header().view_version().view_version(), View().version);
  EXPECT_EQ(Get(RegisterKey(kMembers[0])), "normal");

  // Again within a second of the first one's handling: an empty reply. The window itself is pinned on a
  // fake clock by the registration service's unit tests; here, when a busy machine took a second or more
  // from the first call to the second's answer, the second may have been handled again.
  ASSERT_EQ(peer->CallRegister(&reg), 0);
  if (Clock::now() - first_sent < seconds(1)) {
    EXPECT_FALSE(reg.has_header());
    EXPECT_EQ(reg.ByteSizeLong(), 0u);
  } else if (reg.has_header()) {
    EXPECT_EQ(reg.header().err().code(), 0) << reg.header().err().msg();
  }
  ASSERT_TRUE(peer->knobs().Set("claim_host=10.1.1.1:9050").Ok());
  ASSERT_EQ(peer->CallRegister(&reg), 0);
  EXPECT_EQ(reg.header().err().code(), 13203);
  EXPECT_FALSE(Get(RegisterKey("10.1.1.1:9050")).has_value());
  ASSERT_TRUE(peer->knobs().Set("claim_host=").Ok());

  ASSERT_EQ(peer->CallKeepAlive(&alive), 0);
  EXPECT_EQ(alive.ttl_ms(), 2000);
  EXPECT_EQ(alive.pool_version(), LargestPoolRevision());

  // A data pool added while the master leads raises the version.
  const std::string conf = WriteConf(FreePort(), {});
  const ToolRun added = RunTool(QZ_SEEDER_PATH, {"seed", "--pool=3 6"}, {"TARN_CONF=" + conf});
  ASSERT_EQ(added.status, 0) << added.out << added.err;
  const int64_t pool_6 = KeyValueOf(std::string(keys::kDataPools) + "6")->mod_revision;
  EXPECT_TRUE(Eventually(
      [&] { return peer->CallKeepAlive(&alive) == 0 && alive.pool_version() == pool_6; }, seconds(5)))
      << alive.ShortDebugString();
  // Deleting that pool moves the version on, to the deletion's revision.
  const common::coordinator::DeleteRangeResult deleted =
      client_->kv()->Delete(kv::qz::ToBytes(std::string(keys::kDataPools) + "6"), {}).Get();
  ASSERT_TRUE(deleted.error.Ok());
  EXPECT_TRUE(Eventually(
      [&] { return peer->CallKeepAlive(&alive) == 0 && alive.pool_version() == deleted.revision; }, seconds(5)))
      << alive.ShortDebugString() << " deleted at " << deleted.revision;

  std::unique_ptr<sim::SlotServerSim> stranger = Peer(kHost + ":9059", {master->address()}, false);
  ASSERT_EQ(stranger->CallRegister(&reg), 0);
  EXPECT_EQ(reg.header().err().code(), 13248);
  EXPECT_EQ(reg.header().err().msg(), "this slotserver not found in any space.");
  EXPECT_FALSE(Get(RegisterKey(stranger->name())).has_value());
}

TEST_F(SlotServerRegistrationTest, ASilentServerIsRecordedFaultOnceAndAnUnregisteredOneGoesOut) {
  const int port = FreePort();
  MasterProcess* master = StartLeader({port});
  std::vector<std::unique_ptr<sim::SlotServerSim>> peers;
  for (const std::string& member : kMembers) peers.push_back(Peer(member, {master->address()}, true));
  for (const auto& peer : peers) {
    ASSERT_TRUE(Eventually([&] { return Get(RegisterKey(peer->name())) == std::optional<std::string>("normal"); },
                           seconds(20)))
        << peer->name() << master->Logs();
  }
  const kv::qz::SlotViewData before = View();

  // :9051 falls silent: fault after lease + 3 s, every slot the view gives it down. Every server has
  // opened its stream, so the view drops it (once) and the record is not written again.
  ASSERT_TRUE(peers[1]->knobs().Set("pause_keepalive").Ok());
  const std::string fault_key = RegisterKey(kMembers[1]);
  const std::regex fault_text("fault@\\d{4}-\\d{2}-\\d{2}T\\d{2}:\\d{2}:\\d{2}");
  ASSERT_TRUE(Eventually(
      [&] {
        const std::optional<std::string> value = Get(fault_key);
        return value && std::regex_match(*value, fault_text);
      },
      seconds(7)))
      << Get(fault_key).value_or("(none)");
  // Its slots go to the others, which open them: each ends "ready" again.
  for (int slot : SlotsOf(before, kMembers[1])) {
    EXPECT_TRUE(Eventually([&] { return Get(keys::kSlotStates + std::to_string(slot)) == std::optional<std::string>("ready"); },
                           seconds(10)))
        << slot;
  }
  // Passes of the heartbeat check that find it still silent leave the record alone.
  const int64_t version = KeyValueOf(fault_key)->version;
  ASSERT_NO_FATAL_FAILURE(WaitForHeartbeatPasses(*peers[0], 3));
  EXPECT_EQ(KeyValueOf(fault_key)->version, version);
  EXPECT_EQ(View().version, before.version + 1);
  EXPECT_TRUE(SlotsOf(View(), kMembers[1]).empty());

  // :9051 comes back (it registers again); then :9052 leaves: its slots down, its record out,
  // answered once the view dropped it.
  ASSERT_TRUE(peers[1]->knobs().Set("pause_keepalive=off").Ok());
  ASSERT_TRUE(Eventually([&] { return Get(fault_key) == std::optional<std::string>("normal"); }, seconds(10)))
      << master->Logs();
  const int64_t version_before_leaving = View().version;
  slotmasterpb::UnregisterResponse left;
  ASSERT_EQ(peers[2]->Unregister(&left), 0);
  EXPECT_EQ(left.header().err().code(), 0) << left.header().err().msg();
  EXPECT_EQ(left.header().view_version().view_version(), version_before_leaving + 1);
  EXPECT_EQ(Get(RegisterKey(kMembers[2])), "out");
  const std::set<int> gone = SlotsOf(before, kMembers[2]);
  ASSERT_FALSE(gone.empty());
  EXPECT_TRUE(SlotsOf(View(), kMembers[2]).empty());
  for (int slot : gone) {
    EXPECT_TRUE(Eventually([&] { return Get(keys::kSlotStates + std::to_string(slot)) == std::optional<std::string>("ready"); },
                           seconds(10)))
        << slot;
  }
}

TEST_F(SlotServerRegistrationTest, AFollowerNamesTheLeaderAndPeersFollowIt) {
  const std::vector<int> ports = {FreePort(), FreePort()};
  MasterProcess* leader = StartLeader(ports);
  MasterProcess* follower = masters_.back().get();
  ASSERT_NE(leader, follower);
  ASSERT_EQ(WaitForLeader({leader, follower}, seconds(20)), leader->address());

  // Straight to the follower: refused, naming the leader.
  rpc::ChannelOptions options;
  options.timeout_ms = 3000;
  rpc::str2endpoint(kHost.c_str(), 0, &options.local_side);
  rpc::Channel channel;
  ASSERT_EQ(channel.Init(follower->address(), &options), 0);
  slotmasterpb::RegisterService_Stub stub(&channel);
  auto refused = [&](auto method, auto request, auto response) {
    kv::proto::HostFromText(kMembers[0], request.mutable_host());
    rpc::Controller cntl;
    (stub.*method)(&cntl, &request, &response, nullptr);
    ASSERT_FALSE(cntl.Failed()) << cntl.ErrorText();
    EXPECT_EQ(response.header().err().code(), 13212);
    EXPECT_EQ(kv::proto::HostToText(response.header().new_leader()), leader->address());
  };
  refused(&slotmasterpb::RegisterService_Stub::Register, slotmasterpb::RegisterRequest(),
          slotmasterpb::RegisterResponse());
  refused(&slotmasterpb::RegisterService_Stub::KeepAlive, slotmasterpb::KeepAliveRequest(),
          slotmasterpb::KeepAliveResponse());
  refused(&slotmasterpb::RegisterService_Stub::Unregister, slotmasterpb::UnregisterRequest(),
          slotmasterpb::UnregisterResponse());
  EXPECT_FALSE(Get(RegisterKey(kMembers[0])).has_value());

  // A simulated slot server that knows only the follower registers with the leader.
  std::unique_ptr<sim::SlotServerSim> peer = Peer(kMembers[0], {follower->address()}, true);
  ASSERT_TRUE(Eventually([&] { return peer->registered(); }, seconds(20))) << leader->Logs();
  EXPECT_EQ(Get(RegisterKey(kMembers[0])), "normal");

  rpc::Channel to_leader;
  ASSERT_EQ(to_leader.Init(leader->address(), &options), 0);
  slotmasterpb::RegisterService_Stub leader_stub(&to_leader);
  rpc::Controller cntl;
  slotmasterpb::ReportPerformanceRequest report;
  kv::proto::HostFromText(kMembers[0], report.mutable_host());
  slotmasterpb::ReportPerformanceResponse answer;
  leader_stub.ReportPerformance(&cntl, &report, &answer, nullptr);
  ASSERT_FALSE(cntl.Failed()) << cntl.ErrorText();
  EXPECT_EQ(answer.header().err().code(), 0);
  EXPECT_EQ(answer.interval_sec(), 60u);
}

// ---- the slot-exchange stream ----

using Command = slotmasterpb::ExchangeSlotsResponse;

// The commands `peer` received, as "<payload> <slots> call <id>" ("load" for a migrate_slot naming
// the receiver, "close" for one without a host).
std::vector<std::string> Commands(const sim::SlotServerSim& peer) {
  std::vector<std::string> out;
  for (const Command& c : peer.stream_commands()) {
    std::string kind;
    std::string slots;
    auto list = [&slots](const auto& sns) {
      for (int i = 0; i < sns.size(); ++i) slots += (i ? "," : "") + std::to_string(sns.Get(i));
    };
    if (c.has_migrate_slot()) {
      kind = c.migrate_slot().has_to_server()
                 ? "load(" + kv::proto::HostToText(c.migrate_slot().to_server()) + ")"
                 : (c.migrate_slot().has_from_server() ? "migrate" : "close");
      list(c.migrate_slot().slot_sn());
    } else if (c.has_get_slot_status()) {
      kind = "query";
      list(c.get_slot_status().slot_sn());
    } else if (c.has_update_slot_view()) {
      kind = "view";
      list(c.update_slot_view().slot_sn());
    } else if (c.has_keepalive()) {
      continue;
    } else {
      kind = "other";
    }
    out.push_back(kind + " " + slots + " call " + std::to_string(c.call_id()));
  }
  return out;
}

bool Has(const std::vector<std::string>& commands, const std::string& wanted, size_t from = 0) {
  for (size_t i = from; i < commands.size(); ++i) {
    if (commands[i] == wanted) return true;
  }
  return false;
}

class SlotExchangeTest : public SlotServerRegistrationTest {
 protected:
  // The leader and the three members, each with its stream open and its slots ready.
  void Join() {
    master_ = StartLeader({FreePort()});
    ASSERT_NE(master_, nullptr);
    for (const std::string& member : kMembers) peers_.push_back(Peer(member, {master_->address()}, true));
    view_ = View();
    for (const auto& peer : peers_) {
      const std::set<int> slots = SlotsOf(view_, peer->name());
      ASSERT_FALSE(slots.empty()) << peer->name();
      for (int slot : slots) {
        ASSERT_TRUE(Eventually([&] { return SlotKey(slot) == "ready"; }, seconds(20)))
            << peer->name() << " slot " << slot << "\n" << master_->Logs();
      }
    }
  }
  std::string SlotKey(int slot) { return Get(keys::kSlotStates + std::to_string(slot)).value_or(""); }

  MasterProcess* master_ = nullptr;
  std::vector<std::unique_ptr<sim::SlotServerSim>> peers_;
  kv::qz::SlotViewData view_;
};

TEST_F(SlotExchangeTest, EveryServerGetsItsSlotsAndDownSlotsAreRepaired) {
  Join();
  for (const auto& peer : peers_) {
    slotmasterpb::SpaceConfig config;
    ASSERT_TRUE(peer->space_config(&config));
    bool found = false;
    for (const Command& c : peer->stream_commands()) {
      if (!c.has_update_slot_view()) continue;
      found = true;
      EXPECT_EQ(c.call_id(), 0u);
      EXPECT_EQ(c.update_slot_view().view_version(), view_.version);
      EXPECT_EQ(c.update_slot_view().meta_pool(), config.meta_pool_id());
      EXPECT_EQ(c.update_slot_view().meta_fs(), config.meta_fs());
      const std::set<int> expected = SlotsOf(view_, peer->name());
      EXPECT_EQ(std::vector<int>(c.update_slot_view().slot_sn().begin(), c.update_slot_view().slot_sn().end()),
                std::vector<int>(expected.begin(), expected.end()));
    }
    EXPECT_TRUE(found) << peer->name();
  }

  // Its own server reports slot n DOWN: "down", then after more than 3 s a load order (call 0) to it,
  // and its READY makes the slot ready again.
  sim::SlotServerSim& a = *peers_[0];
  const int n = *SlotsOf(view_, a.name()).begin();
  size_t seen = Commands(a).size();
  const auto reported = Clock::now();
  ASSERT_TRUE(a.SetKnob("hold=" + std::to_string(n) + ":DOWN").Ok());
  ASSERT_TRUE(Eventually([&] { return SlotKey(n) == "down"; }, seconds(15)));
  const std::string load = "load(" + a.name() + ") " + std::to_string(n) + " call 0";
  ASSERT_TRUE(Eventually([&] { return Has(Commands(a), load, seen); }, seconds(15))) << master_->Logs();
  EXPECT_GT(Clock::now() - reported, milliseconds(3000));
  EXPECT_TRUE(Eventually([&] { return SlotKey(n) == "ready"; }, seconds(15)));

  // Another server claims slot n READY: it is told to close it (call 1, no host).
  sim::SlotServerSim& b = *peers_[1];
  seen = Commands(b).size();
  ASSERT_TRUE(b.SetKnob("hold=" + std::to_string(n) + ":READY").Ok());
  EXPECT_TRUE(Eventually([&] { return Has(Commands(b), "close " + std::to_string(n) + " call 1", seen); },
                         seconds(15)));

  // A server forgets a slot of its view: after more than 3 s it is asked (call id 4 or more); left
  // unanswered, it is asked again with the next id after 30 passes; its empty answer brings the load.
  const int m = *SlotsOf(view_, b.name()).rbegin();
  seen = Commands(b).size();
  ASSERT_TRUE(b.SetKnob("silent=get_slot_status").Ok());
  const auto forgotten = Clock::now();
  ASSERT_TRUE(b.SetKnob("forget=" + std::to_string(m)).Ok());
  uint64_t first_id = 0;
  auto query_id = [&](size_t from, uint64_t above) -> uint64_t {
    const std::vector<Command> commands = b.stream_commands();
    for (size_t i = 0; i < commands.size(); ++i) {
      const Command& c = commands[i];
      if (c.has_get_slot_status() && c.get_slot_status().slot_sn_size() == 1 &&
          c.get_slot_status().slot_sn(0) == m && c.call_id() > above && i >= from) {
        return c.call_id();
      }
    }
    return 0;
  };
  const size_t all_seen = b.stream_commands().size();
  ASSERT_TRUE(Eventually([&] { return (first_id = query_id(all_seen, 0)) != 0; }, seconds(15)))
      << master_->Logs();
  const auto first_asked = Clock::now();
  EXPECT_GT(first_asked - forgotten, milliseconds(3000));
  EXPECT_GE(first_id, 4u);
  ASSERT_TRUE(b.SetKnob("silent=").Ok());
  uint64_t second_id = 0;
  ASSERT_TRUE(Eventually([&] { return (second_id = query_id(all_seen, first_id)) != 0; }, seconds(15)));
  EXPECT_EQ(second_id, first_id + 1);
  EXPECT_GT(Clock::now() - first_asked, milliseconds(2500));
  EXPECT_TRUE(Eventually([&] { return Has(Commands(b), "load(" + b.name() + ") " + std::to_string(m) + " call 0", seen); },
                         seconds(15)));
  EXPECT_TRUE(Eventually([&] { return SlotKey(m) == "ready"; }, seconds(15)));
}

TEST_F(SlotExchangeTest, LostStreamsAreReopenedAndStrangersRefused) {
  Join();
  sim::SlotServerSim& a = *peers_[0];
  // The stream dropped: the master keeps the server registered (its keep-alives still answer registered
  // true), and the server opens a new stream, which gets the view.
  size_t seen = Commands(a).size();
  const size_t replies_seen = a.received().size();
  ASSERT_TRUE(a.SetKnob("drop_stream").Ok());
  ASSERT_TRUE(Eventually(
      [&] {
        const std::vector<std::string> commands = Commands(a);
        for (size_t i = seen; i < commands.size(); ++i) {
          if (commands[i].rfind("view ", 0) == 0) return true;
        }
        return false;
      },
      seconds(15)))
      << master_->Logs();
  const std::vector<sim::SimPeer::Received> received = a.received();
  for (size_t i = replies_seen; i < received.size(); ++i) {
    if (received[i].method != "KeepAlive" || received[i].text.find("ttl_ms: 2000") == std::string::npos) continue;
    EXPECT_NE(received[i].text.find("registered: true"), std::string::npos) << received[i].text;
  }
  ASSERT_TRUE(a.SetKnob("drop_stream=off").Ok());
  ASSERT_TRUE(Eventually([&] { return a.stream_open(); }, seconds(15)));

  // After reopen, reports on the old stream change no slot key.
  const rpc::StreamId old = a.current_stream();
  ASSERT_TRUE(a.SetKnob("reopen").Ok());
  ASSERT_TRUE(Eventually([&] { return a.current_stream() != old && a.current_stream() != rpc::INVALID_STREAM_ID; },
                         seconds(15)));
  const int n = *SlotsOf(view_, a.name()).begin();
  ASSERT_TRUE(Eventually([&] { return SlotKey(n) == "ready"; }, seconds(15)));
  // The master reads the report and drops it (it says so in its log) instead of applying it.
  auto drops = [&] {
    const std::string logs = master_->Logs();
    const std::string line = "is no slot server's current stream, dropped";
    size_t count = 0;
    for (size_t at = logs.find(line); at != std::string::npos; at = logs.find(line, at + 1)) ++count;
    return count;
  };
  const size_t drops_before = drops();
  ASSERT_EQ(a.ReportOn(old, 0, n, slotmasterpb::SlotStatus_State_DOWN), 0);
  EXPECT_TRUE(Eventually([&] { return drops() > drops_before; }, seconds(15))) << master_->Logs();
  EXPECT_EQ(SlotKey(n), "ready");

  // A request without slot_status, or one from another host claiming :9051, is refused with 13203
  // and its stream closed; :9051 keeps its stream.
  sim::SlotServerSim& b = *peers_[1];
  for (const auto& [from, with_status] : std::vector<std::pair<std::string, bool>>{{"127.0.0.1", false},
                                                                                   {"127.0.0.5", true}}) {
    rpc::ChannelOptions options;
    options.timeout_ms = 3000;
    rpc::str2endpoint(from.c_str(), 0, &options.local_side);
    rpc::Channel channel;
    ASSERT_EQ(channel.Init(master_->address(), &options), 0);
    slotmasterpb::RegisterService_Stub stub(&channel);
    struct Closed : rpc::StreamInputHandler {
      std::atomic<bool> closed{false};
      int on_received_messages(rpc::StreamId, rpc::IOBuf* const[], size_t) override { return 0; }
      void on_idle_timeout(rpc::StreamId) override {}
      void on_closed(rpc::StreamId) override { closed = true; }
    } handler;
    rpc::Controller cntl;
    rpc::StreamOptions stream_options;
    stream_options.handler = &handler;
    rpc::StreamId id = rpc::INVALID_STREAM_ID;
    ASSERT_EQ(rpc::StreamCreate(&id, cntl, &stream_options), 0);
    slotmasterpb::ExchangeSlotsRequest request;
    request.set_role(slotmasterpb::slot_server);
    if (with_status) kv::proto::HostFromText(b.name(), request.add_slot_status()->mutable_host());
    slotmasterpb::ExchangeSlotsResponse response;
    stub.ExchangeSlots(&cntl, &request, &response, nullptr);
    ASSERT_FALSE(cntl.Failed()) << cntl.ErrorText();
    EXPECT_EQ(response.header().err().code(), 13203) << from;
    EXPECT_TRUE(Eventually([&] { return handler.closed.load(); }, seconds(15))) << from;
  }
  seen = Commands(b).size();
  const std::string claimed = std::to_string(*SlotsOf(view_, a.name()).begin());
  ASSERT_TRUE(b.SetKnob("hold=" + claimed + ":READY").Ok());
  EXPECT_TRUE(Eventually([&] { return Has(Commands(b), "close " + claimed + " call 1", seen); }, seconds(15)));
}

}  // namespace
}  // namespace integration
}  // namespace tarn
}  // namespace quarn
