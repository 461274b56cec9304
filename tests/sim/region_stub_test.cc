// The master's slot-server stubs and the region service's fan-out against simulated slot servers on
// loopback (in process): one CreateSlotRegion per slot, failures queueing every region of the batch for
// deletion, the delete codes that count as success, each batch call's fold into its context, the
// configured time-outs, and the simulated region service's knobs.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/log/log_capture_testutil.h"
#include "kv/tessaron/ks_stub.h"
#include "kv/tessaron/region_service.h"
#include "kv/tessaron/testing/fake_coordinator_testutil.h"
#include "rpc/channel.h"
#include "tests/sim/sim_testutil.h"
#include "tests/sim/slot_server_sim.h"

namespace quarn {
namespace tarn {
namespace sim {
namespace {

using kv::qz::KsStub;
using kv::qz::RegionInfo;
using kv::qz::RegionServiceImpl;

// A slot server that only serves.
std::unique_ptr<SlotServerSim> Serving(const std::string& ip) {
  SlotServerSim::Options options;
  options.join = false;
  // Port 0 leaves the choice of port to the system, so tests take the server's address from name()
  // once it has started and never write it out.
  auto sim = std::make_unique<SlotServerSim>(ip + ":0",
                                             std::vector<std::string>{}, options);
  // EXPECT and not ASSERT, because a fatal assertion can stand only in a function that returns
  // void.
  EXPECT_TRUE(sim->Start().Ok());
  return sim;
}

// Keeps the order of received(), which is what lets the tests below take back() as the latest call
// of a method.
std::vector<std::string> Requests(const SlotServerSim& sim, const std::string& method) {
  std::vector<std::string> texts;
  for (const SimPeer::Received& r : sim.received()) {
    if (r.kind == SimPeer::Received::Kind::kRequest && r.method == method) texts.push_back(r.text);
  }
  return texts;
}

// The batch calls are handed the address of a context on the test's stack and count batch_count
// down as their answers come. Results are therefore read only after this wait, which polls every 5
// ms for at most 20 s.
template <typename Context>
void Drain(Context& ctx) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (ctx.batch_count.load() > 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(ctx.batch_count.load(), 0);
}

class RegionFanOutTest : public ::testing::Test {
 protected:
  void SetUp() override {
    a_ = Serving("127.0.1.1");
    b_ = Serving("127.0.1.2");
    fake_ = std::make_shared<kv::qz::testutil::FakeCoordinator>();
    service_ = std::make_unique<RegionServiceImpl>(fake_);
    // Slot 5 belongs to a_, slot 9 to b_, and the empty string stands for a slot without a server.
    // The lambda reads the members at each lookup, so both servers must outlive the service.
    service_->set_slot_owner_lookup_for_testing([this](int32_t slot) {
      return slot == 5 ? a_->name() : slot == 9 ? b_->name() : std::string();
    });
  }

  RegionInfo Region(const std::string& id, int64_t sn, int32_t slot) {
    RegionInfo region;
    region.region_id = id;
    region.region_sn = sn;
    region.slot_sn = slot;
    return region;
  }

  // Members are destroyed in reverse order: service_ goes first, while the servers its lookup
  // names still exist.
  std::unique_ptr<SlotServerSim> a_, b_;
  std::shared_ptr<kv::qz::testutil::FakeCoordinator> fake_;
  std::unique_ptr<RegionServiceImpl> service_;
};

TEST_F(RegionFanOutTest, OneCallPerSlotCarryingItsRegions) {
  // Regions 101 and 102 share slot 5 and must travel in one request to a_; 103 is alone in slot 9
  // and goes to b_.
  const std::vector<RegionInfo> regions{Region("1_vol1_0", 101, 5), Region("1_vol1_1", 102, 5),
                                        Region("1_vol1_2", 103, 9)};
  ASSERT_TRUE(service_->CallSlotServersCreateRegions("vol1", 7, 4096, regions).Ok());
  const std::vector<std::string> to_a = Requests(*a_, "CreateSlotRegion");
  ASSERT_EQ(to_a.size(), 1u);
  EXPECT_NE(to_a[0].find("region_sn: 101"), std::string::npos) << to_a[0];
  EXPECT_NE(to_a[0].find("region_sn: 102"), std::string::npos) << to_a[0];
  EXPECT_NE(to_a[0].find("initial_version: 7"), std::string::npos) << to_a[0];
  ASSERT_EQ(Requests(*b_, "CreateSlotRegion").size(), 1u);
  // Nothing may be queued for deletion when every slot succeeded.
  EXPECT_TRUE(fake_->Keys().empty());
  EXPECT_TRUE(service_->CallSlotServersCreateRegions("vol1", 7, 4096, {}).Ok());
}

TEST_F(RegionFanOutTest, AFailedSlotQueuesEveryRegionForDeletion) {
  // The three regions cover the three outcomes: a_ creates 101, b_ refuses 102 with -13150, and
  // 103 has no server to ask.
  ASSERT_TRUE(b_->SetKnob("code=CreateSlotRegion:-13150").Ok());
  const std::vector<RegionInfo> regions{Region("1_vol1_0", 101, 5), Region("1_vol1_1", 102, 9),
                                        Region("1_vol1_2", 103, 77)};  // slot 77 has no server
  const common::Error failed = service_->CallSlotServersCreateRegions("vol1", 1, 4096, regions);
  EXPECT_FALSE(failed.Ok());
  // The key ends in the region_sn and the value is its slot. Region 101 is queued too, although
  // its own slot server succeeded, because a failure anywhere gives up the whole batch.
  EXPECT_EQ(fake_->Value("/tarn/qz/need_delete/region/101"), "5");
  EXPECT_EQ(fake_->Value("/tarn/qz/need_delete/region/102"), "9");
  EXPECT_EQ(fake_->Value("/tarn/qz/need_delete/region/103"), "77");
}

TEST_F(RegionFanOutTest, DeleteCodesThatMeanGoneAreSuccess) {
  struct Case {
    int32_t code;
    int32_t want;
  };
  // Each pair is the code the server replies and the code the service must return. -13153 and
  // -13157 become 0, while -13152 passes through unchanged.
  for (const Case& c : std::vector<Case>{{0, 0}, {-13153, 0}, {-13157, 0}, {-13152, -13152}}) {
    ASSERT_TRUE(a_->SetKnob("code=DeleteRegion:" + std::to_string(c.code)).Ok());
    EXPECT_EQ(service_->CallSlotServerDeleteRegion(1, 42, 5).Code(), c.want) << c.code;
  }
  // Slot 77 has no owner, so the service answers with a code of its own; the -13152 still scripted
  // on a_ plays no part.
  EXPECT_EQ(service_->CallSlotServerDeleteRegion(1, 42, 77).Code(), -13227);

  // The stub alone returns the slot server's code.
  std::shared_ptr<KsStub> stub;
  ASSERT_TRUE(service_->GetKsStub(std::string(a_->name()), stub).Ok());
  std::shared_ptr<KsStub> again;
  // Slot 5 resolves through the lookup to the address used just above, so both overloads must end
  // at the same cached stub.
  ASSERT_TRUE(service_->GetKsStub(5, again).Ok());
  EXPECT_EQ(stub.get(), again.get());  // one stub per address
  // The service turned this same code into 0 above. Getting it back here shows that the
  // translation lies in the service, so direct users of the stub must handle these codes
  // themselves.
  ASSERT_TRUE(a_->SetKnob("code=DeleteRegion:-13153").Ok());
  EXPECT_EQ(stub->DeleteRegion(1, 42, 5).Code(), -13153);
}

TEST_F(RegionFanOutTest, BatchCallsFoldIntoTheirContexts) {
  std::shared_ptr<KsStub> stub;
  ASSERT_TRUE(service_->GetKsStub(std::string(a_->name()), stub).Ok());

  kv::qz::RegionBatchOpContext deletes;
  // The caller sets the number of calls before sending the first. Three calls follow, and the one
  // with an empty region list must count down like the others.
  deletes.batch_count = 3;
  ASSERT_TRUE(a_->SetKnob("code=DeleteSlotRegion:-13157").Ok());
  stub->DeleteRegionBatch(5, {1, 2}, &deletes);
  stub->DeleteRegionBatch(5, {}, &deletes);
  // The two answers come before the script changes.
  for (int i = 0; i < 2000 && deletes.batch_count.load() > 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // One is left for the call not yet sent. The loop above gives up after 2000 waits of 5 ms, about
  // 10 s, and this line then reports it.
  ASSERT_EQ(deletes.batch_count.load(), 1);
  ASSERT_TRUE(a_->SetKnob("code=DeleteSlotRegion:-13152").Ok());
  stub->DeleteRegionBatch(5, {3}, &deletes);
  Drain(deletes);
  // The first call's -13157 counts as success in a batch as well, so the single error is the third
  // call's -13152.
  EXPECT_EQ(deletes.err_count.load(), 1);
  EXPECT_EQ(deletes.err_code, -13152);

  // Status 3 means finished and 2 does not, so wherever both regions are asked for below, one of
  // the two counts as finished. These settings stay in force for the rest of the test.
  ASSERT_TRUE(a_->SetKnob("status=11:3").Ok());
  ASSERT_TRUE(a_->SetKnob("status=12:2").Ok());
  ASSERT_TRUE(a_->SetKnob("capacity=11:100").Ok());
  ASSERT_TRUE(a_->SetKnob("capacity=12:20").Ok());
  kv::qz::CopyRegionsVersionContext copies;
  copies.batch_count = 1;
  copies.asked = {11, 12};
  stub->CopyRegionsVersion(5, {{9, 1, "x", 11}, {9, 2, "x", 12}}, 4, &copies);
  Drain(copies);
  // Region 12 is still under way, which is not an error: the message stays "ok" and only the
  // finish count shows it.
  EXPECT_EQ(copies.region_finish_count.load(), 1);
  EXPECT_EQ(copies.err_msg, "ok");

  kv::qz::GetRegionsVersionCapacityContext versions;
  versions.batch_count = 1;
  kv::qz::RegionCapacityParameter first;
  first.region_sn = 11;
  // Given out of order and with a repeat; the request must carry 1 directly followed by 3.
  first.versions = {3, 1, 3};
  kv::qz::RegionCapacityParameter second;
  second.region_sn = 12;
  stub->GetRegionsVersionCapacity(5, {first, second}, &versions);
  Drain(versions);
  // 100 bytes for region 11 plus 20 for region 12, which counts although it names no versions.
  EXPECT_EQ(versions.capacity, 120);
  EXPECT_EQ(versions.region_finish_count.load(), 1);
  EXPECT_NE(Requests(*a_, "GetRegionsVersionCapacity").back().find("versions: 1 versions: 3"), std::string::npos);

  // Pairs a capacity type with the text its request must contain; for the empty type the text is
  // the field name, which must be absent.
  for (const auto& [type, sent] : std::map<std::string, std::string>{
           {"valid", "kValidCapacity"}, {"total", "kTotalCapacity"}, {"", "capacity_type"}}) {
    kv::qz::QueryCapacityContext capacity;
    capacity.batch_count = 1;
    stub->QueryCapacityBatch(5, {11, 12}, &capacity, type, {7});
    Drain(capacity);
    EXPECT_EQ(capacity.capacity, 120);
    const std::string text = Requests(*a_, "GetRegionsCapacity").back();
    if (type.empty()) {
      EXPECT_EQ(text.find(sent), std::string::npos) << text;  // kChunkCapacity is 0, not written
    } else {
      EXPECT_NE(text.find(sent), std::string::npos) << text;
    }
  }

  kv::qz::RollbackRegionsContext rollback;
  rollback.batch_count = 1;
  // "fail" is one of the peer's common knobs, not a region service setting. Region 11 still has
  // status 3, yet a failed call may add nothing to the finish count.
  ASSERT_TRUE(a_->SetKnob("fail=RollbackRegionsVersion:2001").Ok());
  stub->RollbackRegions(5, {11}, 1, 2, &rollback);
  Drain(rollback);
  EXPECT_EQ(rollback.err_count.load(), 1);
  EXPECT_EQ(rollback.region_finish_count.load(), 0);
}

TEST(KsStubTest, TimeOutsComeFromTheProcesssConfiguration) {
  // The process id keeps test processes that share a temporary directory from overwriting each
  // other's file.
  const std::string path = ::testing::TempDir() + "ks_stub_" + std::to_string(getpid()) + ".conf";
  {
    std::ofstream file(path);
    file << "[tessaron]\nconnect_timeout_ms = 1000\ntimeout_ms = 3000\n";
  }
  const char* saved = getenv("TARN_CONF");
  // Copied because setenv may invalidate the pointer getenv returned; afterwards saved only tells
  // whether the variable was set.
  const std::string saved_text = saved ? saved : "";
  setenv("TARN_CONF", path.c_str(), 1);
  auto sim = Serving("127.0.1.3");
  // Longer than the 2500 ms time-out expected below, so the call can end only by timing out.
  ASSERT_TRUE(sim->SetKnob("delay=DeleteRegion:3000").Ok());
  KsStub stub(sim->name());
  rpc::ChannelOptions options;
  // Must exist before Init, whose log line is counted below.
  common::testutil::LogCapture logs;
  ASSERT_TRUE(stub.Init(sim->name(), options).Ok());
  // Init writes the time-outs into the caller's options, and they are lower than the file's: 800
  // for 1000 and 2500 for 3000.
  EXPECT_EQ(options.connect_timeout_ms, 800);
  EXPECT_EQ(options.timeout_ms, 2500);
  EXPECT_EQ(logs.Count("timeout_ms: 2500, connect_timeout_ms: 800"), 1);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(stub.DeleteRegion(1, 1, 1).Ok());
  const auto waited = std::chrono::steady_clock::now() - start;
  // The window surrounds 2500 ms and closes before 3000 ms, so a call that used the file's value
  // or waited for the delayed reply would fail the test.
  EXPECT_GT(waited, std::chrono::milliseconds(2000));
  EXPECT_LT(waited, std::chrono::milliseconds(2950));
  // A variable that was unset is removed again rather than left empty, so later tests in this
  // process see the environment they started with.
  if (saved) {
    setenv("TARN_CONF", saved_text.c_str(), 1);
  } else {
    unsetenv("TARN_CONF");
  }
  unlink(path.c_str());
}

TEST(SimRegionServiceTest, KnobsAreCheckedAndListed) {
  SimRegionService service;
  bool mine = false;
  EXPECT_TRUE(service.SetKnob("code=CreateSlotRegion:-13150", &mine).Ok());
  EXPECT_TRUE(mine);
  // One above the largest delay accepted, 60000 ms.
  EXPECT_FALSE(service.SetKnob("delay=CreateSlotRegion:60001", &mine).Ok());
  EXPECT_FALSE(service.SetKnob("status=x:1", &mine).Ok());
  // A common knob: it is refused here with mine false, which tells the caller to try the peer's
  // own knobs.
  EXPECT_FALSE(service.SetKnob("fail=A:1", &mine).Ok());
  EXPECT_FALSE(mine);
  // The refused settings must have left no trace in the script.
  EXPECT_EQ(service.KnobsText(), "code=CreateSlotRegion:-13150");
  service.Clear();
  EXPECT_EQ(service.KnobsText(), "");
}

}  // namespace
}  // namespace sim
}  // namespace tarn
}  // namespace quarn
