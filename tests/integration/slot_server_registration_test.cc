// Slot-server registration against a real `tessaron` (lease qz_keepalive_ttl_ms 2000) and a real etcd
// seeded by qz_seeder and `tarn_sim seed` (space 1: 127.0.0.1:9050, :9051, :9052), with simulated slot
// servers in the test process: registration and its refusals, keep-alives and the pool version, a
// silent server recorded fault once, an unregistration answered after the view dropped the server,
// and the answers of a master that does not lead.
#include <gtest/gtest.h>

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

const std::vector<std::string> kMembers = {"127.0.0.1:9050", "127.0.0.1:9051", "127.0.0.1:9052"};

bool Eventually(const std::function<bool()>& done, milliseconds limit) {
  const auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(milliseconds(50));
  }
  return done();
}

class SlotServerRegistrationTest : public MasterClusterTest {
 protected:
  // The cluster, space 1 with kMembers, and one master leading with a 2-second lease.
  MasterProcess* StartLeader(const std::vector<int>& ports) {
    Seed();
    const ToolRun seeded = RunTool(
        TARN_SIM_PATH, {"seed", "--slotservers=127.0.0.1:9050,127.0.0.1:9051,127.0.0.1:9052",
                        "--etcd=" + etcd_->endpoint()});
    EXPECT_EQ(seeded.status, 0) << seeded.out;
    MasterProcess* first = nullptr;
    for (int port : ports) {
      MasterProcess* master = StartMaster(port, ports, {"qz_keepalive_ttl_ms = 2000"});
      if (first == nullptr) first = master;
      // One at a time, so that the first one leads.
      if (master == first) EXPECT_TRUE(WaitUntilLeads(*master, seconds(20))) << master->Logs();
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
  std::unique_ptr<sim::SlotServerSim> peer = Peer("127.0.0.1:9050", {master->address()}, false);

  slotmasterpb::KeepAliveResponse alive;
  ASSERT_EQ(peer->CallKeepAlive(&alive), 0);
  EXPECT_EQ(alive.header().err().code(), 0);
  EXPECT_EQ(alive.ttl_ms(), 0);

  slotmasterpb::RegisterResponse reg;
  ASSERT_EQ(peer->CallRegister(&reg), 0);
  EXPECT_EQ(reg.header().err().code(), 0) << reg.header().err().msg();
  EXPECT_EQ(reg.header().view_version().view_version(), View().version);
  EXPECT_EQ(Get(RegisterKey("127.0.0.1:9050")), "normal");

  ASSERT_EQ(peer->CallRegister(&reg), 0);
  EXPECT_EQ(reg.header().err().code(), 13203);
  EXPECT_EQ(reg.header().err().msg(), "Register repeated within 1 second, retry later");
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
  ASSERT_EQ(added.status, 0) << added.out;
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

  std::unique_ptr<sim::SlotServerSim> stranger = Peer("127.0.0.1:9059", {master->address()}, false);
  ASSERT_EQ(stranger->CallRegister(&reg), 0);
  EXPECT_EQ(reg.header().err().code(), 13248);
  EXPECT_EQ(reg.header().err().msg(), "this slotserver not found in any space.");
  EXPECT_FALSE(Get(RegisterKey("127.0.0.1:9059")).has_value());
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

  // :9051 falls silent: fault after lease + 3 s, every slot the view gives it down. No server has
  // opened its stream, so the view stays and the record is not written again.
  ASSERT_TRUE(peers[1]->knobs().Set("pause_keepalive").Ok());
  const std::string fault_key = RegisterKey("127.0.0.1:9051");
  const std::regex fault_text("fault@\\d{4}-\\d{2}-\\d{2}T\\d{2}:\\d{2}:\\d{2}");
  ASSERT_TRUE(Eventually(
      [&] {
        const std::optional<std::string> value = Get(fault_key);
        return value && std::regex_match(*value, fault_text);
      },
      seconds(7)))
      << Get(fault_key).value_or("(none)");
  for (int slot : SlotsOf(before, "127.0.0.1:9051")) {
    EXPECT_TRUE(Eventually([&] { return Get(keys::kSlotStates + std::to_string(slot)) == std::optional<std::string>("down"); },
                           seconds(5)))
        << slot;
  }
  const int64_t version = KeyValueOf(fault_key)->version;
  std::this_thread::sleep_for(seconds(5));
  EXPECT_EQ(KeyValueOf(fault_key)->version, version);
  EXPECT_EQ(View().version, before.version);

  // :9052 leaves: its slots down, its record out, answered once the view dropped it.
  slotmasterpb::UnregisterResponse left;
  ASSERT_EQ(peers[2]->Unregister(&left), 0);
  EXPECT_EQ(left.header().err().code(), 0) << left.header().err().msg();
  EXPECT_EQ(left.header().view_version().view_version(), before.version + 1);
  EXPECT_EQ(Get(RegisterKey("127.0.0.1:9052")), "out");
  const std::set<int> gone = SlotsOf(before, "127.0.0.1:9052");
  ASSERT_FALSE(gone.empty());
  for (int slot : gone) {
    EXPECT_TRUE(Eventually([&] { return Get(keys::kSlotStates + std::to_string(slot)) == std::optional<std::string>("down"); },
                           seconds(5)))
        << slot;
  }
  EXPECT_TRUE(SlotsOf(View(), "127.0.0.1:9052").empty());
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
  rpc::str2endpoint("127.0.0.1", 0, &options.local_side);
  rpc::Channel channel;
  ASSERT_EQ(channel.Init(follower->address(), &options), 0);
  slotmasterpb::RegisterService_Stub stub(&channel);
  auto refused = [&](auto method, auto request, auto response) {
    kv::proto::HostFromText("127.0.0.1:9050", request.mutable_host());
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
  EXPECT_FALSE(Get(RegisterKey("127.0.0.1:9050")).has_value());

  // A simulated slot server that knows only the follower registers with the leader.
  std::unique_ptr<sim::SlotServerSim> peer = Peer("127.0.0.1:9050", {follower->address()}, true);
  ASSERT_TRUE(Eventually([&] { return peer->registered(); }, seconds(20))) << leader->Logs();
  EXPECT_EQ(Get(RegisterKey("127.0.0.1:9050")), "normal");

  rpc::Channel to_leader;
  ASSERT_EQ(to_leader.Init(leader->address(), &options), 0);
  slotmasterpb::RegisterService_Stub leader_stub(&to_leader);
  rpc::Controller cntl;
  slotmasterpb::ReportPerformanceRequest report;
  kv::proto::HostFromText("127.0.0.1:9050", report.mutable_host());
  slotmasterpb::ReportPerformanceResponse answer;
  leader_stub.ReportPerformance(&cntl, &report, &answer, nullptr);
  ASSERT_FALSE(cntl.Failed()) << cntl.ErrorText();
  EXPECT_EQ(answer.header().err().code(), 0);
  EXPECT_EQ(answer.interval_sec(), 60u);
}

}  // namespace
}  // namespace integration
}  // namespace tarn
}  // namespace quarn
