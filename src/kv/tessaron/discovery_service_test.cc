// The discovery service over the in-memory coordinator: the refusal and its record on a master that
// does not lead, the answers of a leader without spaces or index servers, hostile input (garbage
// frames, oversized reports, attachments with control bytes) and the client text of a request that
// names no client.
#include "kv/tessaron/discovery_service.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "common/log/log_capture_testutil.h"
#include "kv/tessaron/coordinator_keys.h"
#include "kv/tessaron/kvserver_register_service.h"
#include "kv/tessaron/perf_stat_info.h"
#include "kv/tessaron/registry_testutil.h"
#include "kv/tessaron/tessaron.h"
#include "rpc/channel.h"
#include "rpc/controller.h"

namespace quarn {
namespace tarn {
namespace kv {
namespace qz {
namespace {

class DiscoveryServiceTest : public testutil::RegistryOverFakeTest {
 protected:
  void SetUp() override {
    RegistryOverFakeTest::SetUp();
    registration_ = std::make_shared<SlotServerRegisterService>();
    registration_->set_coordinator(fake_);
    perf_ = std::make_shared<PerfStat>(common::Configs("tessaron"));
    registration_->set_perf_stat(perf_);
    Tessaron::ss_rg_service_ = registration_.get();
    discovery_.set_ss_rg_service(registration_.get());
    // A leader needs a data pool to hand out its version.
    fake_->Set(std::string(keys::kDataPools) + "4", "4");
    Serve(&discovery_);
  }

  void TearDown() override {
    RegistryOverFakeTest::TearDown();
    Tessaron::ss_rg_service_ = nullptr;
    registration_->StopSlotStateWriter();
  }

  slotmasterpb::ReportClientStatDataResponse Report(const std::string& key, const std::string& perf, int role) {
    std::unique_ptr<rpc::Channel> channel = ChannelFrom("127.0.0.1");
    slotmasterpb::DiscoveryService_Stub stub(channel.get());
    rpc::Controller cntl;
    slotmasterpb::ReportClientStatDataRequest request;
    request.set_unique_key(key);
    request.set_perf_data(perf);
    request.set_role(static_cast<slotmasterpb::ReportClientStatDataRequest::ClientRole>(role));
    slotmasterpb::ReportClientStatDataResponse response;
    stub.ReportClientStatData(&cntl, &request, &response, nullptr);
    EXPECT_FALSE(cntl.Failed()) << cntl.ErrorText();
    return response;
  }

  std::shared_ptr<SlotServerRegisterService> registration_;
  std::shared_ptr<PerfStat> perf_;
  DiscoveryServiceImpl discovery_;
};

TEST_F(DiscoveryServiceTest, RefusalIsRecordedWithThisMastersSide) {
  common::testutil::LogCapture logs;
  slotmasterpb::QueryFlagResponse flags;
  ASSERT_FALSE(CallFrom(&slotmasterpb::DiscoveryService_Stub::QueryFlag, "127.0.0.1", slotmasterpb::QueryFlagRequest(),
                        &flags));
  EXPECT_EQ(flags.header().err().code(), 13212);
  const std::string side = "this tessaron:" + rpc::endpoint2str(server_.listen_address()) +
                           " is not leader, please contact leader tessaron";
  EXPECT_EQ(logs.Count(side), 1);
}

TEST_F(DiscoveryServiceTest, LeaderWithoutSpacesOrIndexServers) {
  BecomeLeader();
  slotmasterpb::GetAllSlotsViewResponse all;
  ASSERT_FALSE(CallFrom(&slotmasterpb::DiscoveryService_Stub::GetAllSlotsView, "127.0.0.1",
                        slotmasterpb::GetAllSlotsViewRequest(), &all));
  EXPECT_TRUE(all.header().has_err());
  EXPECT_EQ(all.header().err().code(), 0);
  EXPECT_EQ(all.view_version(), 0);
  EXPECT_EQ(all.all_slots_num(), 0);
  EXPECT_EQ(all.slotservers_slots_size(), 0);
  // No index-server registry: an empty view.
  slotmasterpb::GetIndexServerSlotsViewResponse index;
  ASSERT_FALSE(CallFrom(&slotmasterpb::DiscoveryService_Stub::GetIndexServerSlotsView, "127.0.0.1",
                        slotmasterpb::GetIndexServerSlotsViewRequest(), &index));
  EXPECT_EQ(index.header().err().code(), 0);
  EXPECT_EQ(index.all_slots_num(), 0);

  common::testutil::LogCapture logs;
  slotmasterpb::GetSingleSlotViewRequest request;
  request.set_slot_sn(3);
  slotmasterpb::GetSingleSlotViewResponse single;
  ASSERT_FALSE(CallFrom(&slotmasterpb::DiscoveryService_Stub::GetSingleSlotView, "127.0.0.1", request, &single));
  EXPECT_EQ(single.header().err().code(), 0);
  EXPECT_TRUE(single.has_slotserver());
  // A request without `slotclient` names 0.0.0.0:0.
  EXPECT_EQ(logs.Count("slot client(ip:port):0.0.0.0:0, slot:3"), 1);
  EXPECT_EQ(logs.Count("Get view info, slot:3 belongs to No slotserver, view version:0"), 1);
}

TEST_F(DiscoveryServiceTest, HostileInputLeavesTheServiceServing) {
  BecomeLeader();
  ASSERT_NO_FATAL_FAILURE(SendGarbage());
  common::testutil::LogCapture logs;
  // Control bytes of attachments and of reports are escaped in the records.
  {
    std::unique_ptr<rpc::Channel> channel = ChannelFrom("127.0.0.1");
    slotmasterpb::DiscoveryService_Stub stub(channel.get());
    rpc::Controller cntl;
    cntl.request_attachment().append(std::string("line\nforged"));
    slotmasterpb::GetSingleSlotViewRequest request;
    slotmasterpb::GetSingleSlotViewResponse response;
    stub.GetSingleSlotView(&cntl, &request, &response, nullptr);
    ASSERT_FALSE(cntl.Failed()) << cntl.ErrorText();
  }
  EXPECT_EQ(logs.Count("(attached=line\\x0Aforged)"), 1);
  EXPECT_EQ(Report("c\n1", "{\"a\":1}", 1).interval_sec(), 60u);
  EXPECT_EQ(logs.Count("unique_key:c\\x0A1"), 2);
  EXPECT_EQ(logs.Count("\nforged"), 0);
  // A report past the size limit is answered but not kept.
  const std::string huge(PerfStat::kMaxClientReportBytes + 1, ' ');
  const slotmasterpb::ReportClientStatDataResponse dropped = Report("big", huge, 0);
  EXPECT_EQ(dropped.header().err().code(), 0);
  EXPECT_EQ(dropped.interval_sec(), 60u);
  std::string out;
  ASSERT_TRUE(perf_->GetBlockDataPerfInfo(out).Ok());
  EXPECT_EQ(out, "[]");
  perf_->GetReportedPerfClients(out);
  EXPECT_EQ(out, R"([{"name":"c\n1"}])");
}

}  // namespace
}  // namespace qz
}  // namespace kv
}  // namespace tarn
}  // namespace quarn
