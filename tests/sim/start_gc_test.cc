// Starting GC on simulated slot servers (in process, loopback) with the registry over the in-memory
// coordinator: the refreshed registrations and their refusals, a space GC reaching every slot server of
// the view and failing by name when one fails, a region GC sent to the owner of the region's slot, the
// region-id check before any read, the level mapping, a dropped stub after an RPC failure, the lines
// each kind of call logs, and the management platform's start.
#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "common/log/log_capture_testutil.h"
#include "kv/tessaron/coordinator_keys.h"
#include "kv/tessaron/gcservice_manage_platform.h"
#include "kv/tessaron/kvserver_register_service.h"
#include "kv/tessaron/master_db.h"
#include "kv/tessaron/space/space_config.h"
#include "kv/tessaron/space/space_mgr.h"
#include "kv/tessaron/start_gc.h"
#include "kv/tessaron/tessaron.h"
#include "kv/tessaron/tessaron_conf.h"
#include "kv/tessaron/testing/fake_coordinator_testutil.h"
#include "slotserverrpc.pb.h"
#include "tests/sim/registry_sim_testutil.h"
#include "tests/sim/sim_testutil.h"
#include "tests/sim/slot_server_sim.h"

namespace quarn {
namespace tarn {
namespace sim {
namespace {

using kv::qz::ServerAddress;
using kv::qz::StartGc;
using kv::qz::Tessaron;

constexpr char kGcServer[] = "127.0.3.50:9061";

std::unique_ptr<SlotServerSim> Serving(const std::string& ip) {
  SlotServerSim::Options options;
  options.join = false;
  auto sim = std::make_unique<SlotServerSim>(ip + ":0",
                                             std::vector<std::string>{}, options);
  EXPECT_TRUE(sim->Start().Ok());
  return sim;
}

template <typename Request>
std::vector<Request> Received(const SlotServerSim& sim, const std::string& method) {
  std::vector<Request> requests;
  for (const SimPeer::Received& r : sim.received()) {
    if (r.kind != SimPeer::Received::Kind::kRequest || r.method != method) continue;
    Request request;
    EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(r.text, &request)) << r.text;
    requests.push_back(request);
  }
  return requests;
}

class StartGcTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(testutil::RegistryOverFake(fake_, "start_gc_test"));
    registration_ = std::make_shared<kv::qz::SlotServerRegisterService>();
    registration_->set_coordinator(fake_);
    start_gc_ = std::make_shared<StartGc>(64, fake_);
  }

  void TearDown() override { Tessaron::ss_rg_service_ = nullptr; }

  // Leader; space 1 has the slot servers in its view, each registered "normal", and one GC server.
  void Lead(const std::vector<SlotServerSim*>& slot_servers) {
    ASSERT_EQ(Tessaron::GetInstance()->BecomeLeader("127.0.0.1:9001"), 0);
    // Only the slot lookup is needed of it (leading with it would also want the data pools).
    Tessaron::ss_rg_service_ = registration_.get();
    std::vector<ServerAddress> addresses;
    for (SlotServerSim* sim : slot_servers) {
      addresses.emplace_back(sim->name());
      fake_->Set(std::string(kv::qz::keys::kRegisterSlotServer) + sim->name(), "normal");
    }
    ASSERT_TRUE(Tessaron::GetInstance()->space_mgr()->AddSlotServerInternal(1, addresses).Ok());
    fake_->Set(std::string(kv::qz::keys::kRegisterGcServer) + kGcServer, "normal");
  }

  // Region `region_sn` with id `region_id` stored and placed in a slot of the view; its owner.
  std::string PlaceRegion(int64_t region_sn, const std::string& region_id) {
    kv::qz::SpaceMgr* space_mgr = Tessaron::GetInstance()->space_mgr();
    std::vector<kv::qz::RegionInfo> regions(1);
    regions[0].region_sn = region_sn;
    regions[0].region_id = region_id;
    EXPECT_TRUE(space_mgr->AssginSlotToRegion(1, {}, &regions).Ok());
    int slot = -1;
    EXPECT_TRUE(space_mgr->QueryRegionSlot(region_sn, &slot));
    slotmasterpb::RegionStatus record;
    record.set_region_id(region_id);
    record.set_region_sn(region_sn);
    fake_->Set(std::string(kv::qz::keys::kRegions) + "1_" + region_id, record.SerializeAsString());
    fake_->Set(std::string(kv::qz::keys::kRegionSn) + std::to_string(region_sn), region_id);
    return registration_->QuerySlotBelongsToWhichSlotServer(slot, false);
  }

  std::shared_ptr<kv::qz::testutil::FakeCoordinator> fake_ = std::make_shared<kv::qz::testutil::FakeCoordinator>();
  std::shared_ptr<kv::qz::SlotServerRegisterService> registration_;
  std::shared_ptr<StartGc> start_gc_;
};

TEST_F(StartGcTest, LevelsZeroAndOneStayAnyOtherIsDeep) {
  const std::pair<int, int> cases[] = {{0, 0}, {1, 1}, {2, 2}, {3, 2}, {5, 2}, {100, 2}, {-1, 2}};
  for (const auto& [asked, sent] : cases) EXPECT_EQ(StartGc::gc_level_to_requestGC_level(asked), sent) << asked;
}

TEST_F(StartGcTest, SpaceGcReachesEverySlotServerAndNamesFailures) {
  auto a = Serving("127.0.3.1");
  auto b = Serving("127.0.3.2");
  Lead({a.get(), b.get()});
  ASSERT_TRUE(start_gc_->StartSpaceGC(1, 5).Ok());
  for (SlotServerSim* sim : {a.get(), b.get()}) {
    const auto sent = Received<slotserverpb::StartFullGcRequest>(*sim, "StartFullGc");
    ASSERT_EQ(sent.size(), 1u) << sim->name();
    EXPECT_EQ(sent[0].pool_id(), 1);
    EXPECT_EQ(sent[0].gc_level(), slotserverpb::kDeep);
  }
  // One answers an error: the others are still asked, and the failure names it.
  ASSERT_TRUE(b->SetKnob("code=StartFullGc:13190").Ok());
  const common::Error failed = start_gc_->StartSpaceGC(1, 1);
  EXPECT_EQ(failed.Code(), -13190);
  const std::string message = failed.Message();
  EXPECT_NE(message.find("gc space start failed on 1 of 2 slot servers: "), std::string::npos) << message;
  EXPECT_NE(message.find(b->name()), std::string::npos) << message;
  EXPECT_EQ(message.find(a->name()), std::string::npos) << message;
  EXPECT_EQ(Received<slotserverpb::StartFullGcRequest>(*a, "StartFullGc").size(), 2u);
  EXPECT_EQ(Received<slotserverpb::StartFullGcRequest>(*a, "StartFullGc")[1].gc_level(), slotserverpb::kIdle);
  // An answer with an error keeps the stub.
  EXPECT_TRUE(start_gc_->HasStub(b->name()));
  // Space 0 and an unknown space.
  EXPECT_EQ(start_gc_->StartSpaceGC(0, 0).Code(), -13259);
  EXPECT_EQ(start_gc_->StartSpaceGC(9, 0).Code(), -13242);
}

TEST_F(StartGcTest, RefusedWithoutActiveSlotOrGcServers) {
  auto a = Serving("127.0.3.3");
  Lead({a.get()});
  fake_->Set(std::string(kv::qz::keys::kRegisterGcServer) + kGcServer, "fault");
  common::Error err = start_gc_->StartSpaceGC(1, 0);
  EXPECT_EQ(err.Code(), -13218);
  EXPECT_STREQ(err.Message(), "no active gcserver for gc task.");
  fake_->Set(std::string(kv::qz::keys::kRegisterSlotServer) + a->name(), "Normal");
  err = start_gc_->StartSpaceGC(1, 0);
  EXPECT_EQ(err.Code(), -13220);
  EXPECT_STREQ(err.Message(), "no active slotservers for gc task.");
  EXPECT_EQ(start_gc_->StartRegionGC(0, "1_disk_0").Code(), -13220);
  EXPECT_TRUE(Received<slotserverpb::StartFullGcRequest>(*a, "StartFullGc").empty());
}

TEST_F(StartGcTest, RegionGcGoesToTheOwnerOfItsSlot) {
  auto a = Serving("127.0.3.4");
  auto b = Serving("127.0.3.5");
  Lead({a.get(), b.get()});
  const std::string owner = PlaceRegion(70, "1_disk7_0");
  ASSERT_FALSE(owner.empty());
  ASSERT_TRUE(start_gc_->StartRegionGC(0, "1_disk7_0").Ok());
  SlotServerSim* asked = owner == a->name() ? a.get() : b.get();
  SlotServerSim* other = owner == a->name() ? b.get() : a.get();
  const auto sent = Received<slotserverpb::NewGcRequest>(*asked, "NewGc");
  ASSERT_EQ(sent.size(), 1u);
  int slot = -1;
  ASSERT_TRUE(Tessaron::GetInstance()->space_mgr()->QueryRegionSlot(70, &slot));
  EXPECT_EQ(sent[0].pool_id(), 3);  // the space's meta pool
  EXPECT_EQ(sent[0].slot_sn(), slot);
  EXPECT_EQ(sent[0].region_sn(), 70);
  EXPECT_EQ(sent[0].gc_level(), slotserverpb::kNormal);
  EXPECT_EQ(sent[0].gc_host(), "");
  EXPECT_EQ(sent[0].task_id(), 0);
  EXPECT_TRUE(Received<slotserverpb::NewGcRequest>(*other, "NewGc").empty());

  // The owner's answer with an error comes back as it is.
  ASSERT_TRUE(asked->SetKnob("code=NewGc:13227").Ok());
  EXPECT_EQ(start_gc_->StartRegionGC(2, "1_disk7_0").Code(), -13227);

  common::Error err = start_gc_->StartRegionGC(0, "1_nosuch_0");
  EXPECT_EQ(err.Code(), -13201);
  EXPECT_STREQ(err.Message(), "region id does not exist.");
  fake_->Set(std::string(kv::qz::keys::kRegions) + "1_1_bad_0", "\xff\xff");
  EXPECT_EQ(start_gc_->StartRegionGC(0, "1_bad_0").Code(), -13203);
  // A region id that is no id is refused before anything is read.
  for (const std::string& id : {std::string("1_x/y_1"), std::string("1_x"), std::string("1_a_b_c"),
                                std::string("1_") + std::string(300, 'a') + "_1"}) {
    err = start_gc_->StartRegionGC(0, id);
    EXPECT_EQ(err.Code(), -13203) << id;
    EXPECT_STREQ(err.Message(), "region_id is invalid parameter.");
  }
  // A record whose region is in no region map.
  slotmasterpb::RegionStatus record;
  record.set_region_sn(999);
  fake_->Set(std::string(kv::qz::keys::kRegions) + "1_1_gone_0", record.SerializeAsString());
  err = start_gc_->StartRegionGC(0, "1_gone_0");
  EXPECT_EQ(err.Code(), -13204);
  EXPECT_STREQ(err.Message(), "Query region_sn:999 's slot not exist, maybe deleted.");
}

TEST_F(StartGcTest, RpcFailureDropsTheStubAndTheNextStartMakesIt) {
  auto a = Serving("127.0.3.6");
  Lead({a.get()});
  ASSERT_TRUE(start_gc_->StartSpaceGC(1, 0).Ok());
  ASSERT_TRUE(start_gc_->HasStub(a->name()));
  const std::string name = a->name();
  a->Stop();
  EXPECT_FALSE(start_gc_->StartSpaceGC(1, 0).Ok());
  EXPECT_FALSE(start_gc_->HasStub(name));
  // Inactive in the registrations and without a stub: skipped with 13204.
  fake_->Set(std::string(kv::qz::keys::kRegisterSlotServer) + name, "fault");
  fake_->Set(std::string(kv::qz::keys::kRegisterSlotServer) + "127.0.3.7:9100", "normal");
  const common::Error err = start_gc_->StartSpaceGC(1, 0);
  EXPECT_EQ(err.Code(), -13204);
  EXPECT_NE(std::string(err.Message()).find(name + ",connect failed."), std::string::npos) << err.Message();
}

TEST_F(StartGcTest, ManagePlatformStartsOnTheLeaderOnly) {
  kv::qz::GCServiceForManagePlatform service;
  service.set_start_gc(start_gc_);
  slotmasterpb::StartSpaceGCRequest request;
  request.set_space_id(1);
  request.set_gc_level(0);
  slotmasterpb::StartSpaceGCResponse response;
  rpc::Controller cntl;
  Tessaron::GetInstance()->SetLeaderValue("127.0.0.9:8200");
  service.StartSpaceGC(&cntl, &request, &response, nullptr);
  EXPECT_EQ(response.header().err().code(), 13212);
  EXPECT_EQ(response.header().new_leader().port(), 8200u);

  auto a = Serving("127.0.3.8");
  Lead({a.get()});
  fake_->Set(std::string(kv::qz::keys::kRegisterSlotServer) + a->name(), "out");
  response.Clear();
  service.StartSpaceGC(&cntl, &request, &response, nullptr);
  EXPECT_EQ(response.header().err().code(), -13220);
  EXPECT_EQ(response.header().err().msg(), "no active slotservers for gc task.");
  fake_->Set(std::string(kv::qz::keys::kRegisterSlotServer) + a->name(), "normal");
  response.Clear();
  service.StartSpaceGC(&cntl, &request, &response, nullptr);
  EXPECT_EQ(response.header().err().code(), 0);
  EXPECT_EQ(Received<slotserverpb::StartFullGcRequest>(*a, "StartFullGc").size(), 1u);
}

TEST_F(StartGcTest, GcInfoOfRegionsFromTheirOwners) {
  auto a = Serving("127.0.3.11");
  auto b = Serving("127.0.3.12");
  Lead({a.get(), b.get()});
  // Regions until each server owns at least one.
  std::map<std::string, int64_t> owned;
  for (int64_t sn = 80; sn < 120 && owned.size() < 2; ++sn) owned.emplace(PlaceRegion(sn, "1_d" + std::to_string(sn) + "_0"), sn);
  ASSERT_EQ(owned.size(), 2u);
  SlotServerSim* failing = b.get();
  const int64_t kept_sn = owned[a->name()];
  slotserverpb::GetGcInfoResponse info;
  info.mutable_cur_info()->set_valid_data_num(10);
  info.mutable_cur_info()->set_gc_join_queue_time(1000);
  info.set_region_size(4096);
  a->gc_service().SetGcInfo(kept_sn, info);

  std::string out;
  ASSERT_TRUE(start_gc_->GetRegionSnGcInfo(kept_sn, true, &out).Ok());
  EXPECT_NE(out.find("\"region_id\":\"1_d" + std::to_string(kept_sn) + "_0\""), std::string::npos) << out;
  EXPECT_NE(out.find("\"slot_server\":\"" + a->name() + "\""), std::string::npos) << out;
  EXPECT_NE(out.find("\"valid_data_num\":10"), std::string::npos) << out;
  out.clear();
  ASSERT_TRUE(start_gc_->GetRegionGcInfo("1_d" + std::to_string(kept_sn) + "_0", false, &out).Ok());
  EXPECT_NE(out.find("\"region_size\": \"4096\""), std::string::npos) << out;

  // A slot server answering an error: a one-region request fails with it; a space request leaves its
  // regions out and still succeeds.
  ASSERT_TRUE(failing->SetKnob("code=GetGcInfo:13224").Ok());
  EXPECT_EQ(start_gc_->GetRegionSnGcInfo(owned[b->name()], true, &out).Code(), -13224);
  std::vector<kv::qz::GcInfoTuple> rows;
  ASSERT_TRUE(start_gc_->GetPoolGcInfo(1, &rows).Ok());
  ASSERT_FALSE(rows.empty());
  for (size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(std::get<1>(rows[i]), a->name());
    if (i > 0) {
      EXPECT_LT(std::get<0>(rows[i - 1]).region_sn(), std::get<0>(rows[i]).region_sn());
    }
  }
  out.clear();
  ASSERT_TRUE(start_gc_->GetSpaceRegionsValidDataVolume(1, true, &out).Ok());
  EXPECT_EQ(out, "{\"valid_data_volume\":\"40 KB\",\"valid_data_volume_without_snap\":\"0 KB\"}");
  EXPECT_EQ(start_gc_->GetPoolGcInfo(1, true, 3, &out).Code(), -1);
  // The page check comes before the gathering's failure, counting no row: page 1 gets the gathering's
  // failure, a later page the page error with a count of 0.
  fake_->Set(std::string(kv::qz::keys::kRegisterGcServer) + kGcServer, "fault");
  EXPECT_EQ(start_gc_->GetPoolGcInfo(1, true, 1, &out).Code(), -13218);
  const common::Error page_first = start_gc_->GetPoolGcInfo(1, true, 2, &out);
  EXPECT_EQ(page_first.Code(), -1);
  EXPECT_STREQ(page_first.Message(), "input page not right, please check, total region count:0");
  fake_->Set(std::string(kv::qz::keys::kRegisterGcServer) + kGcServer, "normal");
  EXPECT_EQ(start_gc_->GetPoolGcInfo(9, true, 1, &out).Code(), -13242);
  // A region id is read as given: one with a "/" names a record that does not exist.
  EXPECT_EQ(start_gc_->GetRegionGcInfo("1_x/y_1", true, &out).Code(), -13201);
  EXPECT_EQ(start_gc_->GetRegionGcInfo("1_none_0", true, &out).Code(), -13201);
  const common::Error unknown = start_gc_->GetRegionSnGcInfo(5000, true, &out);
  EXPECT_EQ(unknown.Code(), -13204);
  EXPECT_STREQ(unknown.Message(), "Query region_sn:5000 's slot not exist, maybe deleted.");
}

// Each kind of slot-server call writes its own lines at its own levels: a missing stub, a call that
// fails at the RPC level, a slot server's refusal, and a success.
const std::regex kLimitMarker(R"(^(\w+\|)\[\d+/\d+:\d+\] )");

TEST_F(StartGcTest, EachCallLogsItsOwnLinesAtItsLevels) {
  auto a = Serving("127.0.3.14");
  Lead({a.get()});
  const std::string owner = PlaceRegion(70, "1_disk7_0");
  ASSERT_EQ(owner, a->name());
  int slot = -1;
  ASSERT_TRUE(Tessaron::GetInstance()->space_mgr()->QueryRegionSlot(70, &slot));
  const std::string s = std::to_string(slot);
  const std::string region = "Assign region:70 slotserver:" + owner + ", GC task to gcserver:";
  const std::string region_where = ", space id:1 meta pool_id:3slot:" + s;
  const std::string info = "Assign region:70 to slotserver:" + owner + ", get GC info failed";
  const std::string info_where = "space_id:1, meta pool_id:3, slot:" + s;
  const std::string full = "StartFullGc on slotserver:" + owner;
  const std::string no_stub = "slot server:" + owner + ",connect failed.";
  std::vector<kv::qz::GcInfoTuple> rows;
  const std::function<common::Error()> new_gc = [&] { return start_gc_->NotifySlotServerStartGC(70, 0); };
  const std::function<common::Error()> full_gc = [&] { return start_gc_->NotifySlotServerStartFullGC(1, 0, owner); };
  const std::function<common::Error()> gc_info = [&] { return start_gc_->NotifySlotServerGetGCInfo(70, &rows, ""); };
  struct Case {
    const char* knob;  // nullptr: before any stub is made
    std::function<common::Error()> call;
    std::string head;  // "<severity>|<text>" the record begins with
    std::string tail;  // and ends with, after the controller's error text; empty: the record is head
  };
  const Case cases[] = {
      {nullptr, new_gc, "error|" + no_stub, ""},
      {nullptr, full_gc, "warning|" + no_stub, ""},
      {nullptr, gc_info, "error|" + no_stub, ""},
      {"code=NewGc:0", new_gc, "info|" + region + " success, pool_id:3slot:" + s, ""},
      {"code=NewGc:13227", new_gc,
       "error|" + region + ", failed error code:13227,error msg:NewGc scripted to answer 13227" + region_where, ""},
      {"fail=NewGc:2001", new_gc, "error|" + region + ", failed,", region_where},
      {"code=StartFullGc:0", full_gc, "info|" + full + " success, pool_id:1", ""},
      {"code=StartFullGc:13190", full_gc,
       "warning|" + full + ", failed err code:13190,err msg:StartFullGc scripted to answer 13190, pool_id:1", ""},
      {"fail=StartFullGc:2001", full_gc, "warning|" + full + " failed,", ", pool_id:1"},
      {"code=GetGcInfo:13224", gc_info,
       "warning|" + info + ", err code:13224,err msg:GetGcInfo scripted to answer 13224, " + info_where, ""},
      {"fail=GetGcInfo:2001", gc_info, "warning|" + info + ",", info_where},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.head);
    if (c.knob != nullptr) {
      ASSERT_TRUE(a->SetKnob(c.knob).Ok());
      std::vector<std::string> slot_servers, gc_servers;
      ASSERT_TRUE(start_gc_->GetSlotServerAndGcServer(&slot_servers, &gc_servers).Ok());
    }
    common::testutil::LogCapture capture;
    c.call();
    bool found = false;
    for (std::string record : capture.Records()) {
      // The lines are rate-limited per call site: their "[max/interval:n] " marker is no part of the text.
      record = std::regex_replace(record, kLimitMarker, "$1");
      if (c.tail.empty() ? record == c.head
                         : record.size() > c.head.size() + c.tail.size() && record.rfind(c.head, 0) == 0 &&
                               record.compare(record.size() - c.tail.size(), c.tail.size(), c.tail) == 0) {
        found = true;
      }
    }
    EXPECT_TRUE(found) << ::testing::PrintToString(capture.Records());
    if (c.knob != nullptr) {
      const std::string knob = c.knob;
      ASSERT_TRUE(a->SetKnob(knob.substr(0, knob.rfind(':')) + ":0").Ok());
    }
  }
}

TEST_F(StartGcTest, SpaceWithoutRegionsHasNoGcInfo) {
  auto a = Serving("127.0.3.13");
  Lead({a.get()});
  std::string out;
  const common::Error err = start_gc_->GetGcStaticsInfo(1, true, &out);
  EXPECT_EQ(err.Code(), -13224);
  EXPECT_STREQ(err.Message(), "No region exists, no need to get GC info");
  EXPECT_EQ(out, "");
}

}  // namespace
}  // namespace sim
}  // namespace tarn
}  // namespace quarn
