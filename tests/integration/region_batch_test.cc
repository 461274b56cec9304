// Batch creation and deletion of an entity's regions against a real `tessaron` leading over a real
// etcd (seeded by qz_seeder and `tarn_sim seed`: space 1 with three slot servers on their own loopback
// addresses), the slot servers simulated in the test process and registered with their streams open:
// records and the serial-number index, one CreateSlotRegion per slot, retries that create only the
// missing indexes, failed and silent slot servers whose regions the deletion worker removes later, and
// deletion that leaves other entities alone.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "kv/tessaron/coordinator_keys.h"
#include "kv/tessaron/master_db.h"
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

// Addresses of this process's own, so that no other test's peers answer for them and other checkouts
// running the same test listen elsewhere.
const std::vector<std::string> kMembers = {sim::OwnLoopbackIp(1) + ":9050", sim::OwnLoopbackIp(2) + ":9050",
                                           sim::OwnLoopbackIp(3) + ":9050"};

// Whether a message's short text holds `field: value` as a whole field.
bool HasNumber(const std::string& text, const std::string& field, int64_t value) {
  const std::string wanted = field + ": " + std::to_string(value);
  for (size_t at = text.find(wanted); at != std::string::npos; at = text.find(wanted, at + 1)) {
    const bool starts = at == 0 || text[at - 1] == ' ' || text[at - 1] == '\n';
    const size_t end = at + wanted.size();
    const bool ends = end == text.size() || text[end] == ' ' || text[end] == '\n';
    if (starts && ends) return true;
  }
  return false;
}

class RegionBatchTest : public MasterClusterTest {
 protected:
  // The leader (slot-server request time-out 2 s) and the three members, each with its slots ready.
  void Join() {
    Seed();
    std::string members;
    for (const std::string& m : kMembers) members += (members.empty() ? "" : ",") + m;
    const ToolRun seeded = RunTool(TARN_SIM_PATH, {"seed", "--slotservers=" + members, "--etcd=" + etcd_->endpoint()});
    ASSERT_EQ(seeded.status, 0) << seeded.err;
    const int port = FreePort();
    master_ = StartMaster(port, {port}, {"timeout_ms = 2000", "connect_timeout_ms = 1000"});
    ASSERT_TRUE(WaitUntilLeads(*master_, seconds(20))) << master_->Logs();
    for (const std::string& member : kMembers) {
      sim::SlotServerSim::Options options;
      peers_.push_back(std::make_unique<sim::SlotServerSim>(member, std::vector<std::string>{master_->address()},
                                                            options));
      ASSERT_TRUE(peers_.back()->Start().Ok()) << member;
    }
    kv::qz::MasterDB db(client_);
    std::map<uint32_t, kv::qz::SlotViewData> views;
    ASSERT_TRUE(db.ReadSpaceSlotViews(&views).Ok());
    for (const kv::qz::ServerSlots& entry : views[1].servers) {
      for (int slot : entry.slots) owner_[slot] = entry.server.addr.as_str();
    }
    ASSERT_FALSE(owner_.empty());
    for (const auto& [slot, server] : owner_) {
      ASSERT_TRUE(Eventually([&] { return Get(keys::kSlotStates + std::to_string(slot)) == "ready"; }, seconds(20)))
          << server << " slot " << slot << "\n" << master_->Logs();
    }
  }

  sim::SlotServerSim* Peer(const std::string& address) {
    for (auto& peer : peers_) {
      if (peer->name() == address) return peer.get();
    }
    return nullptr;
  }

  // Every member gets the same knob.
  void SetKnobAll(const std::string& knob) {
    for (auto& peer : peers_) ASSERT_TRUE(peer->SetKnob(knob).Ok()) << knob;
  }

  template <typename Request, typename Response>
  void Call(void (slotmasterpb::RegionService_Stub::*method)(google::protobuf::RpcController*, const Request*,
                                                             Response*, google::protobuf::Closure*),
            const Request& request, Response* response, int timeout_ms = 20000) {
    rpc::ChannelOptions options;
    options.timeout_ms = timeout_ms;
    options.max_retry = 0;
    rpc::Channel channel;
    ASSERT_EQ(channel.Init(master_->address(), &options), 0);
    slotmasterpb::RegionService_Stub stub(&channel);
    rpc::Controller cntl;
    (stub.*method)(&cntl, &request, response, nullptr);
    ASSERT_FALSE(cntl.Failed()) << cntl.ErrorText();
  }

  int32_t Create(int64_t space, const std::string& entity, const std::vector<int32_t>& indexes,
                 int64_t initial_version = 0) {
    slotmasterpb::CreateRegionBatchRequest request;
    request.set_pool_id(space);
    request.set_entity_id(entity);
    request.set_region_size(1 << 20);
    request.set_initial_version(initial_version);
    for (int32_t index : indexes) request.add_region_index(index);
    slotmasterpb::CreateRegionBatchResponse response;
    Call(&slotmasterpb::RegionService_Stub::CreateRegionBatch, request, &response);
    return response.header().err().code();
  }

  int32_t Delete(const std::string& entity) {
    slotmasterpb::DeleteRegionBatchRequest request;
    request.set_pool_id(7);
    request.set_entity_id(entity);
    slotmasterpb::DeleteRegionBatchResponse response;
    Call(&slotmasterpb::RegionService_Stub::DeleteRegionBatch, request, &response);
    return response.header().err().code();
  }

  // The stored record of region `index` of `entity`; nothing when absent or unparsable.
  std::optional<slotmasterpb::RegionStatus> Record(const std::string& entity, int index) {
    const std::optional<std::string> value =
        Get(keys::kRegions + std::string("1_1_") + entity + "_" + std::to_string(index));
    slotmasterpb::RegionStatus status;
    if (!value || !status.ParseFromString(*value)) return std::nullopt;
    return status;
  }

  std::vector<std::string> Requests(const std::string& server, const std::string& method) {
    std::vector<std::string> texts;
    for (const sim::SimPeer::Received& r : Peer(server)->received()) {
      if (r.kind == sim::SimPeer::Received::Kind::kRequest && r.method == method) texts.push_back(r.text);
    }
    return texts;
  }

  size_t RequestCount(const std::string& method) {
    size_t count = 0;
    for (const std::string& member : kMembers) count += Requests(member, method).size();
    return count;
  }

  std::vector<std::string> QueueKeys() {
    std::vector<std::string> queued;
    for (const auto& kv : GetPrefix(keys::kNeedDeleteRegion)) queued.push_back(kv.key.string());
    return queued;
  }

  MasterProcess* master_ = nullptr;
  std::vector<std::unique_ptr<sim::SlotServerSim>> peers_;
  std::map<int, std::string> owner_;
};

TEST_F(RegionBatchTest, CreationRecordsRegionsOnTheirSlotServersAndRetriesCreateOnlyTheMissing) {
  ASSERT_NO_FATAL_FAILURE(Join());
  ASSERT_EQ(Create(1, "vol9", {0, 1, 2}), 0) << master_->Logs();

  // Per owner, the slots of its new regions and their serial numbers.
  std::map<std::string, std::map<int, std::set<int64_t>>> placed;
  for (int index = 0; index < 3; ++index) {
    const std::optional<slotmasterpb::RegionStatus> record = Record("vol9", index);
    ASSERT_TRUE(record) << index;
    EXPECT_EQ(record->state(), slotmasterpb::RegionStatus::READY);
    EXPECT_EQ(record->region_version(), 1);
    EXPECT_EQ(record->region_id(), "1_vol9_" + std::to_string(index));
    EXPECT_EQ(Get(keys::kRegionSn + std::to_string(record->region_sn())), "1_vol9_" + std::to_string(index));
    ASSERT_EQ(owner_.count(record->slot_sn()), 1u);
    placed[owner_[record->slot_sn()]][record->slot_sn()].insert(record->region_sn());
  }
  for (const std::string& member : kMembers) {
    const std::vector<std::string> requests = Requests(member, "CreateSlotRegion");
    ASSERT_EQ(requests.size(), placed[member].size()) << member;
    for (const auto& [slot, sns] : placed[member]) {
      bool found = false;
      for (const std::string& text : requests) {
        if (!HasNumber(text, "slot_sn", slot)) continue;
        found = true;
        for (int64_t sn : sns) EXPECT_TRUE(HasNumber(text, "region_sn", sn)) << text;
      }
      EXPECT_TRUE(found) << member << " slot " << slot;
    }
  }

  // A retry naming space 5 creates 3 and 4 only, in space 1 (the entity's space).
  const size_t calls = RequestCount("CreateSlotRegion");
  ASSERT_EQ(Create(5, "vol9", {0, 1, 2, 3, 4}), 0) << master_->Logs();
  for (int index = 3; index < 5; ++index) {
    const std::optional<slotmasterpb::RegionStatus> record = Record("vol9", index);
    ASSERT_TRUE(record) << index;
    EXPECT_EQ(owner_.count(record->slot_sn()), 1u);
  }
  EXPECT_LE(RequestCount("CreateSlotRegion"), calls + 2);
  size_t regions_sent = 0;
  for (const std::string& member : kMembers) {
    for (const std::string& text : Requests(member, "CreateSlotRegion")) {
      for (size_t at = text.find("region_sn: "); at != std::string::npos; at = text.find("region_sn: ", at + 1)) {
        ++regions_sent;
      }
    }
  }
  EXPECT_EQ(regions_sent, 5u);

  // "vol10"'s records are no records of "vol1": a new vol1 creates all its indexes.
  ASSERT_EQ(Create(1, "vol10", {0, 1}), 0);
  ASSERT_EQ(Create(1, "vol1", {0, 1}), 0);
  EXPECT_TRUE(Record("vol1", 0));
  EXPECT_TRUE(Record("vol1", 1));
  EXPECT_TRUE(Record("vol10", 1));

  // Deleting vol1 leaves vol10 and queues vol1's two regions.
  const slotmasterpb::RegionStatus vol1_0 = *Record("vol1", 0);
  SetKnobAll("code=DeleteRegion:-13152");  // keeps the queue visible until the test has looked
  ASSERT_EQ(Delete("vol1"), 0);
  EXPECT_FALSE(Record("vol1", 0));
  EXPECT_FALSE(Record("vol1", 1));
  EXPECT_FALSE(Get(keys::kRegionSn + std::to_string(vol1_0.region_sn())));
  EXPECT_TRUE(Record("vol10", 0));
  EXPECT_EQ(Get(keys::kNeedDeleteRegion + std::to_string(vol1_0.region_sn())), std::to_string(vol1_0.slot_sn()));
  EXPECT_EQ(QueueKeys().size(), 2u);
  SetKnobAll("code=DeleteRegion:0");
  EXPECT_TRUE(Eventually([&] { return QueueKeys().empty(); }, seconds(10))) << master_->Logs();
  // Deleting it again finds nothing.
  EXPECT_EQ(Delete("vol1"), 0);
}

TEST_F(RegionBatchTest, FailedAndSilentSlotServersLeaveQueuedRegionsThatTheWorkerDeletes) {
  ASSERT_NO_FATAL_FAILURE(Join());
  // An operator's malformed entry is passed over, and stays.
  Put(keys::kNeedDeleteRegion + std::string("abc"), "1");
  SetKnobAll("code=DeleteRegion:-13152");
  SetKnobAll("code=CreateSlotRegion:-13150");
  EXPECT_EQ(Create(1, "vol2", {0, 1, 2, 3}), -13150);
  for (int index = 0; index < 4; ++index) EXPECT_FALSE(Record("vol2", index)) << index;
  EXPECT_EQ(QueueKeys().size(), 5u);

  // Once the servers delete, the worker empties the queue but for the malformed entry.
  SetKnobAll("code=DeleteRegion:0");
  const std::vector<std::string> malformed = {keys::kNeedDeleteRegion + std::string("abc")};
  EXPECT_TRUE(Eventually([&] { return QueueKeys() == malformed; }, seconds(10))) << master_->Logs();
  EXPECT_GE(RequestCount("DeleteRegion"), 4u);

  // A server that never answers fails the batch with the stub's time-out, and its regions are queued;
  // the master keeps serving.
  SetKnobAll("code=CreateSlotRegion:0");
  SetKnobAll("code=DeleteRegion:-13152");
  SetKnobAll("silent=CreateSlotRegion");
  const auto start = Clock::now();
  const int32_t timed_out = Create(1, "vol3", {0, 1});
  EXPECT_EQ(timed_out, -1008);  // the RPC runtime's time-out
  EXPECT_LT(Clock::now() - start, seconds(15));
  EXPECT_FALSE(Record("vol3", 0));
  EXPECT_EQ(QueueKeys().size(), 3u);
  SetKnobAll("silent=");
  ASSERT_EQ(Create(1, "vol3", {0, 1}), 0) << master_->Logs();
  EXPECT_TRUE(Record("vol3", 1));
  EXPECT_FALSE(master_->WaitExit(milliseconds(10)).has_value());
}

}  // namespace
}  // namespace integration
}  // namespace tarn
}  // namespace quarn
