// The discovery service, the performance store behind the report handlers and the key-value layer
// status gathering of a master in this process over a real etcd: refusals by a master that does not
// lead, the slot views of two spaces and of the index servers, client and slot-server reports as
// simulated clients and slot servers send them, and the status report with its failures.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "common/configs.h"
#include "kv/tessaron/coordinator_keys.h"
#include "kv/tessaron/discovery_service.h"
#include "kv/tessaron/indexserver_register_service.h"
#include "kv/tessaron/integration/master_fakes_testutil.h"
#include "kv/tessaron/kvlayer_status_service.h"
#include "kv/tessaron/kvserver_register_service.h"
#include "kv/tessaron/master_db.h"
#include "kv/tessaron/perf_stat_info.h"
#include "kv/tessaron/proto/master_reply.h"
#include "kv/tessaron/space/space_config.h"
#include "kv/tessaron/space/space_mgr.h"
#include "kv/tessaron/tessaron.h"
#include "kv/tessaron/tessaron_conf.h"
#include "rpc/channel.h"
#include "rpc/controller.h"
#include "rpc/server.h"

namespace quarn {
namespace tarn {
namespace kv {
namespace qz {
namespace {

using std::chrono::milliseconds;

// Compared in full with each refusal's message; the first test also pins its length at 60
// characters, so a change here needs that number changed too.
constexpr char kNotLeaderText[] = "this tessaron is not leader, please contact leader tessaron.";

// Tests that need a leader store their etcd keys first and then call Serve(true), so the
// leadership starts over data already in place. Requests go through channel_ to the services on
// server_, and what the reports left behind is read directly from perf_, the store that slots_ was
// given.
class DiscoveryStatusEtcdTest : public testutil::MasterOverEtcdTest {
 protected:
  void SetUp() override {
    MasterOverEtcdTest::SetUp();
    Tessaron* tessaron = Tessaron::GetInstance();
    tessaron->set_stop_signal([] {});
    // The registry is one per process and may still lead from the previous test. The empty stop
    // signal is installed first, so that ending that leadership here does not stop the test
    // process.
    if (tessaron->IsLeader()) tessaron->StopOnFault("test set-up: the previous test's leadership ends");
    // Made anew for each test, so a setting changed by one test, such as the reporter cap, does
    // not reach the next.
    configs_ = std::make_unique<common::Configs>("tessaron");
  }

  void TearDown() override {
    // The index service holds a raw pointer to slots_, so its heartbeat thread is joined before
    // slots_ is wound down. The null checks cover a test that ended before Serve had made the
    // services.
    if (index_) index_->HeartBeatCheckJoin();
    // The server does not own its services, so it is stopped and joined while they still exist and
    // before the slot service's own threads end.
    if (server_.IsRunning()) {
      server_.Stop();
      server_.Join();
    }
    if (slots_) {
      slots_->HeartBeatCheckJoin();
      slots_->StopSlotStateWriter();
    }
    // This static pointer would outlive slots_, which goes away with the fixture, and would dangle
    // in the next test.
    Tessaron::ss_rg_service_ = nullptr;
    // The process path is cleared before the file is removed, so it does not go on naming a
    // deleted file. conf_path_ is empty when the test never called WriteConfig.
    common::SetProcessConfigPath("");
    if (!conf_path_.empty()) std::remove(conf_path_.c_str());
    const std::string none;
    MasterConfig::GetInstance()->Init("tessaron", &none);  // the defaults again (that path may be absent)
    MasterOverEtcdTest::TearDown();
  }

  // Space `id` with `servers` ("ip:port" and slots) in a view of `version`.
  void StoreSpace(uint32_t id, int64_t version, const std::vector<std::pair<std::string, std::set<int>>>& servers) {
    SpaceConfig space;
    space.space_id = id;
    // Name, file system and meta pool follow from the id, which keeps two spaces apart: id 2 gives
    // "space2", "fs2" and meta pool 12.
    space.space_name = "space" + std::to_string(id);
    space.meta_fs = "fs" + std::to_string(id);
    space.meta_pool_id = 10 + id;
    space.create_init();
    ASSERT_TRUE(MasterDB(client_).WriteSpaceConfig(space).Ok());
    SlotViewData view;
    view.version = version;
    for (const auto& server : servers) view.servers.push_back(ServerSlots{ServerStatus{ServerAddress(server.first)}, server.second});
    ASSERT_TRUE(MasterDB(client_).WriteSpaceSlotView(id, view).Ok());
  }

  // The stored index-server view: each entry's server and slots.
  void StoreIndexView(int64_t version, const std::vector<std::pair<std::string, std::vector<int>>>& servers) {
    slotmasterpb::SlotSlotServerViewPb view;
    view.set_view_version(version);
    for (const auto& server : servers) {
      // A server without slots still gets an entry, and slots keep the order given, which the
      // status report's JSON shows later. An empty `servers` still stores a view with its version,
      // unlike a key that was never written.
      slotmasterpb::SlotServerSlotsPb* entry = view.add_slotservers_slots();
      proto::HostFromText(server.first, entry->mutable_host());
      for (int slot : server.second) entry->add_slot_sn(slot);
    }
    Put(keys::kIndexServerView, view.SerializeAsString());
  }

  // The services on a server of this process: registration and discovery over one performance store;
  // with `lead`, this master becomes leader first.
  void Serve(bool lead) {
    // The asserts in this helper return from Serve only, so callers wrap it in
    // ASSERT_NO_FATAL_FAILURE to keep a half-built master from being tested.
    Put(std::string(keys::kDataPools) + "4", "4");
    InitRegistry(client_);
    slots_ = std::make_shared<SlotServerRegisterService>();
    slots_->set_configs(configs_.get());
    slots_->set_coordinator(client_);
    index_ = std::make_shared<IndexServerRegisterService>(configs_.get());
    ASSERT_TRUE(index_->worker_ready());
    index_->set_client(client_);
    // The two registration services refer to each other: the index service takes a raw pointer,
    // the slot service a shared one. Both links are set before the server starts, so no request
    // meets a service without its partner.
    index_->set_ss_rg_service(slots_.get());
    slots_->set_idxs_rg_service(index_);
    // Built from configs_ at this point, so a test that changes a performance setting must do so
    // before Serve.
    perf_ = std::make_shared<PerfStat>(*configs_);
    slots_->set_perf_stat(perf_);
    Tessaron::ss_rg_service_ = slots_.get();
    discovery_.set_client(client_);
    discovery_.set_ss_rg_service(slots_.get());
    // The fixture owns both services; handing over ownership would have the server delete them a
    // second time.
    ASSERT_EQ(server_.AddService(slots_.get(), rpc::SERVER_DOESNT_OWN_SERVICE), 0);
    ASSERT_EQ(server_.AddService(&discovery_, rpc::SERVER_DOESNT_OWN_SERVICE), 0);
    // Port 0 lets the system pick a free port. The real address is known only after Start, and
    // both the channel and the leader's name are taken from it.
    ASSERT_EQ(server_.Start("127.0.0.1:0", nullptr), 0);
    ASSERT_EQ(channel_.Init(rpc::endpoint2str(server_.listen_address()), nullptr), 0);
    // A master that does not lead is still fully wired and reachable, so a refusal in the tests
    // comes from the handlers and not from a missing service.
    if (!lead) return;
    ASSERT_EQ(Tessaron::GetInstance()->BecomeLeader(rpc::endpoint2str(server_.listen_address())), 0);
    // The test goes on only once the index service reports itself drained, with 5000 ms allowed,
    // so that its checks do not race with work begun by the new leadership.
    ASSERT_TRUE(index_->Drain(milliseconds(5000)));
  }

  // The stub, request and response types are all deduced from the method pointer, so one helper
  // serves both the discovery and the registration service. The null closure makes the call
  // synchronous, so the response is complete on return.
  template <typename Stub, typename Request, typename Response>
  Response Call(void (Stub::*method)(google::protobuf::RpcController*, const Request*, Response*,
                                     google::protobuf::Closure*),
                const Request& request) {
    Stub stub(&channel_);
    rpc::Controller cntl;
    Response response;
    (stub.*method)(&cntl, &request, &response, nullptr);
    // Only a failed transport or call counts here; a refusal travels in the response header and
    // passes. EXPECT is used because ASSERT cannot return from a function with a result, so after
    // a failure the caller gets whatever the response holds.
    EXPECT_FALSE(cntl.Failed()) << cntl.ErrorText();
    return response;
  }

  slotmasterpb::ReportClientStatDataResponse Report(const std::string& key, int64_t timestamp, int role) {
    slotmasterpb::ReportClientStatDataRequest request;
    request.set_unique_key(key);
    request.set_timestamp(timestamp);
    // The timestamp doubles as the payload, so a stored record can be traced to its report:
    // timestamp 101 sends {"n":101}.
    request.set_perf_data("{\"n\":" + std::to_string(timestamp) + "}");
    // Taken as an int so that tests can send numbers beyond the 0 and 1 whose reports they read
    // back, such as 7.
    request.set_role(static_cast<slotmasterpb::ReportClientStatDataRequest::ClientRole>(role));
    return Call(&slotmasterpb::DiscoveryService_Stub::ReportClientStatData, request);
  }

  // A configuration file naming `masters`, made the process's and read as the master reads it.
  void WriteConfig(const std::string& masters) {
    // The process id keeps test processes running side by side from overwriting each other's file.
    // TearDown uses the stored path to remove it.
    conf_path_ = ::testing::TempDir() + "discovery_status_" + std::to_string(::getpid()) + ".conf";
    std::ofstream file(conf_path_);
    file << "[tessaron]\nqz_addr_list = " << masters << "\n";
    // Closing flushes the text to disk before Init reads it.
    file.close();
    // Setting the path matters as well as the Init below, because gathering the status reads the
    // file again.
    common::SetProcessConfigPath(conf_path_);
    ASSERT_TRUE(MasterConfig::GetInstance()->Init("tessaron", &conf_path_).Ok());
  }

  // Two masters alive of three configured, two index servers with a view and slot states.
  void StoreStatus() {
    WriteConfig("127.0.0.1:7001,127.0.0.1:7002,127.0.0.1:7003");
    Put(std::string(keys::kLeaderStatus) + "7587", "127.0.0.1:7001");
    Put(std::string(keys::kLeaderStatus) + "7588", "127.0.0.1:7003");
    Put(std::string(keys::kRegisterIndexServer) + "127.0.0.21:9070", "normal");
    Put(std::string(keys::kRegisterIndexServer) + "127.0.0.22:9070", "fault");
    // Slot 40 gets no state key below and is reported "down", just like slot 3, whose state says
    // so. The unsorted order 17, 3, 40 tells the JSON report, which keeps it, from the text
    // report, which sorts within a state.
    StoreIndexView(6, {{"127.0.0.21:9070", {17, 3, 40}}, {"127.0.0.22:9070", {8}}});
    Put(std::string(keys::kSlotStates) + "17", "ready");
    Put(std::string(keys::kSlotStates) + "3", "down");
    Put(std::string(keys::kSlotStates) + "8", "ready");
  }

  // Members are destroyed in reverse order, so the channel and server go before the services, and
  // the services before configs_, to which they were given raw pointers. Keep that order when
  // adding members.
  std::unique_ptr<common::Configs> configs_;
  std::shared_ptr<SlotServerRegisterService> slots_;
  std::shared_ptr<IndexServerRegisterService> index_;
  std::shared_ptr<PerfStat> perf_;
  DiscoveryServiceImpl discovery_;
  rpc::Server server_;
  rpc::Channel channel_;
  std::string conf_path_;
};

// Zero counts and absent fields are also what an empty response holds, so the code and message
// prove the refusal, while the other checks prove that no partial view comes with it.
TEST_F(DiscoveryStatusEtcdTest, AMasterThatDoesNotLeadRefusesEveryMethod) {
  ASSERT_NO_FATAL_FAILURE(Serve(false));
  ASSERT_EQ(std::string(kNotLeaderText).size(), 60u);
  auto refused = [](const slotmasterpb::ResponseHeader& header) {
    EXPECT_EQ(header.err().code(), 13212);
    EXPECT_EQ(header.err().msg(), kNotLeaderText);
    EXPECT_FALSE(header.has_new_leader());
    EXPECT_FALSE(header.has_view_version());
  };
  const slotmasterpb::GetAllSlotsViewResponse all =
      Call(&slotmasterpb::DiscoveryService_Stub::GetAllSlotsView, slotmasterpb::GetAllSlotsViewRequest());
  refused(all.header());
  EXPECT_EQ(all.view_version(), 0);
  EXPECT_EQ(all.all_slots_num(), 0);
  EXPECT_EQ(all.slotservers_slots_size(), 0);
  slotmasterpb::GetSingleSlotViewRequest single_request;
  single_request.set_slot_sn(1);
  const slotmasterpb::GetSingleSlotViewResponse single =
      Call(&slotmasterpb::DiscoveryService_Stub::GetSingleSlotView, single_request);
  refused(single.header());
  EXPECT_FALSE(single.has_slotserver());
  EXPECT_EQ(single.view_version(), 0);
  const slotmasterpb::GetIndexServerSlotsViewResponse index = Call(
      &slotmasterpb::DiscoveryService_Stub::GetIndexServerSlotsView, slotmasterpb::GetIndexServerSlotsViewRequest());
  refused(index.header());
  EXPECT_EQ(index.view_version(), 0);
  EXPECT_EQ(index.all_slots_num(), 0);
  EXPECT_EQ(index.indexservers_slots_size(), 0);
  // Role 1 is used because its reports can be read back with GetKvClientPerfInfo; the end of the
  // test shows that nothing was stored. The interval is 0 here, against 60 for an accepted report.
  const slotmasterpb::ReportClientStatDataResponse report = Report("client", 1, 1);
  refused(report.header());
  EXPECT_EQ(report.interval_sec(), 0u);
  const slotmasterpb::QueryFlagResponse flags =
      Call(&slotmasterpb::DiscoveryService_Stub::QueryFlag, slotmasterpb::QueryFlagRequest());
  refused(flags.header());
  EXPECT_FALSE(flags.stop_io());
  EXPECT_FALSE(flags.direct_read_chunk());
  std::string out;
  // An empty client list is a success with "[]", whereas GetAllPerfInfo answers an empty store
  // with an error.
  ASSERT_TRUE(perf_->GetKvClientPerfInfo(out).Ok());
  EXPECT_EQ(out, "[]");
}

// The stored versions 4 and 9 give one answer with version 9, and the slot total runs over both
// spaces: 3 + 1 + 2 = 6.
TEST_F(DiscoveryStatusEtcdTest, SlotViewsOfTwoSpacesAndOfTheIndexServers) {
  StoreSpace(1, 4, {{"127.0.0.11:9050", {1, 2, 3}}, {"127.0.0.12:9050", {4}}});
  StoreSpace(2, 9, {{"127.0.0.13:9050", {5, 6}}});
  StoreIndexView(7, {{"127.0.0.21:9070", {10, 11}}, {"127.0.0.22:9070", {}}, {"127.0.0.23:9070", {12}}});
  ASSERT_NO_FATAL_FAILURE(Serve(true));

  slotmasterpb::GetAllSlotsViewRequest all_request;
  proto::HostFromText("127.0.0.1:5000", all_request.mutable_slotclient());
  const slotmasterpb::GetAllSlotsViewResponse all =
      Call(&slotmasterpb::DiscoveryService_Stub::GetAllSlotsView, all_request);
  EXPECT_EQ(all.header().err().code(), 0);
  EXPECT_TRUE(all.header().has_err());
  EXPECT_EQ(all.view_version(), 9);
  EXPECT_EQ(all.all_slots_num(), 6);
  std::vector<std::string> listed;
  for (const slotmasterpb::SlotServerSlotsPb& entry : all.slotservers_slots()) {
    std::string text = proto::HostToText(entry.host()) + ":";
    for (int32_t slot : entry.slot_sn()) text += std::to_string(slot) + ",";
    listed.push_back(text);
  }
  const std::vector<std::string> space1 = {"127.0.0.11:9050:1,2,3,", "127.0.0.12:9050:4,"};
  const std::vector<std::string> space2 = {"127.0.0.13:9050:5,6,"};
  std::vector<std::string> expected;
  // The order of the spaces is taken from the registry rather than assumed; within a space the
  // servers must come in stored order.
  for (const auto& space : Tessaron::GetInstance()->space_mgr()->ListSpace()) {
    const std::vector<std::string>& servers = space.first == 1 ? space1 : space2;
    expected.insert(expected.end(), servers.begin(), servers.end());
  }
  EXPECT_EQ(listed, expected);

  slotmasterpb::GetSingleSlotViewRequest single_request;
  single_request.set_slot_sn(5);
  slotmasterpb::GetSingleSlotViewResponse single =
      Call(&slotmasterpb::DiscoveryService_Stub::GetSingleSlotView, single_request);
  EXPECT_EQ(single.header().err().code(), 0);
  EXPECT_EQ(proto::HostToText(single.slotserver()), "127.0.0.13:9050");
  EXPECT_EQ(single.view_version(), 9);
  // No space holds slot 99, yet the answer is a success: the server field is present with address
  // 0 and port 0. A client therefore has to look at the address, not at the presence of the field.
  single_request.set_slot_sn(99);
  single = Call(&slotmasterpb::DiscoveryService_Stub::GetSingleSlotView, single_request);
  EXPECT_EQ(single.header().err().code(), 0);
  ASSERT_TRUE(single.has_slotserver());
  EXPECT_EQ(single.slotserver().addr(), 0u);
  EXPECT_EQ(single.slotserver().port(), 0);
  EXPECT_EQ(single.view_version(), 9);

  const slotmasterpb::GetIndexServerSlotsViewResponse index = Call(
      &slotmasterpb::DiscoveryService_Stub::GetIndexServerSlotsView, slotmasterpb::GetIndexServerSlotsViewRequest());
  EXPECT_EQ(index.header().err().code(), 0);
  EXPECT_EQ(index.view_version(), 7);
  // Slots and servers both come to 3 by coincidence: the slots are 2 + 0 + 1, and the server
  // without slots still counts as an entry.
  EXPECT_EQ(index.all_slots_num(), 3);
  ASSERT_EQ(index.indexservers_slots_size(), 3);
  EXPECT_EQ(proto::HostToText(index.indexservers_slots(0).host()), "127.0.0.21:9070");
  EXPECT_EQ(index.indexservers_slots(0).slot_sn_size(), 2);
  EXPECT_EQ(index.indexservers_slots(1).slot_sn_size(), 0);

  // The switch is set on the registry directly and read back through the RPC; the other flag must
  // stay false.
  ASSERT_TRUE(Tessaron::GetInstance()->SetStopIoSwitch("true").Ok());
  const slotmasterpb::QueryFlagResponse flags =
      Call(&slotmasterpb::DiscoveryService_Stub::QueryFlag, slotmasterpb::QueryFlagRequest());
  EXPECT_EQ(flags.header().err().code(), 0);
  EXPECT_TRUE(flags.stop_io());
  EXPECT_FALSE(flags.direct_read_chunk());
}

TEST_F(DiscoveryStatusEtcdTest, ClientReportsReachTheStore) {
  StoreIndexView(1, {});
  ASSERT_NO_FATAL_FAILURE(Serve(true));
  std::string out = "untouched";
  const common::Error empty = perf_->GetAllPerfInfo(out);
  EXPECT_EQ(empty.Code(), -1);
  EXPECT_STREQ(empty.Message(), "has no perf data.");

  // The first report of a key gives no record of its own: 0 to 180 are 181 reports but leave the
  // 180 records 1 to 180, and 100 to 103 leave 101 to 103.
  for (int i = 0; i < 181; ++i) EXPECT_EQ(Report("vol-1", i, 0).interval_sec(), 60u);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(Report("kv-1", 100 + i, 1).interval_sec(), 60u);
  // An unfamiliar role is answered like the others, but its key appears in neither of the two
  // listings checked below.
  const slotmasterpb::ReportClientStatDataResponse other = Report("role-7", 1, 7);
  EXPECT_EQ(other.header().err().code(), 0);
  EXPECT_EQ(other.interval_sec(), 60u);

  ASSERT_TRUE(perf_->GetBlockDataPerfInfo(out).Ok());
  const boost::json::array blocks = boost::json::parse(out).as_array();
  ASSERT_EQ(blocks.size(), 1u);
  const boost::json::array& records = blocks[0].at("diff_perfs").as_array();
  ASSERT_EQ(records.size(), 180u);
  EXPECT_EQ(records.front().at("perf").at("n").as_int64(), 1);
  EXPECT_EQ(records.back().at("perf").at("n").as_int64(), 180);
  ASSERT_TRUE(perf_->GetKvClientPerfInfo(out).Ok());
  // The exact text fixes the field order and the types: the time stamp is a string, while the
  // reported data is embedded as JSON rather than as quoted text.
  EXPECT_EQ(out, R"([{"client":"kv-1","diff_perfs":[{"time_stamp":"101","perf":{"n":101}},)"
                 R"({"time_stamp":"102","perf":{"n":102}},{"time_stamp":"103","perf":{"n":103}}]}])");
}

TEST_F(DiscoveryStatusEtcdTest, ReporterCapEvictsTheOldestKey) {
  // Set before Serve, which builds the performance store from these settings.
  configs_->qz_perf_max_reporters = 3;
  StoreIndexView(1, {});
  ASSERT_NO_FATAL_FAILURE(Serve(true));
  // With a cap of 3, a, b and c fill the store. The second report of a makes b the one unheard for
  // longest, so d pushes out b; eviction by first report would have dropped a instead.
  for (const char* key : {"a", "b", "c", "a", "d"}) Report(key, 1, 1);
  std::string out;
  perf_->GetReportedPerfClients(out);
  std::vector<std::string> names;
  const boost::json::value reported = boost::json::parse(out);
  for (const boost::json::value& entry : reported.as_array()) {
    names.emplace_back(entry.at("name").as_string());
  }
  // Sorted because the order of the listing is not under test.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"a", "c", "d"}));
}

TEST_F(DiscoveryStatusEtcdTest, SlotServerReportsReachTheStore) {
  StoreIndexView(1, {});
  ASSERT_NO_FATAL_FAILURE(Serve(true));
  // These reports go to the registration service, not to discovery, and land in the same store.
  // The worker index 3 set here comes back as "thread_index" 3 under the host that reported it.
  slotmasterpb::ReportPerformanceRequest performance;
  proto::HostFromText("127.0.0.1:9050", performance.mutable_host());
  performance.add_thread_stat()->set_worker_index(3);
  const slotmasterpb::ReportPerformanceResponse answered =
      Call(&slotmasterpb::RegisterService_Stub::ReportPerformance, performance);
  EXPECT_EQ(answered.header().err().code(), 0);
  EXPECT_EQ(answered.interval_sec(), 60u);
  std::string out;
  ASSERT_TRUE(perf_->GetAllPerfInfo(out).Ok());
  const boost::json::value all = boost::json::parse(out);
  EXPECT_EQ(all.at("server_threads_perf").at(0).at("slotserver").as_string(), "127.0.0.1:9050");
  EXPECT_EQ(all.at("server_threads_perf").at(0).at("threads_perfs").at(0).at("thread_index").as_int64(), 3);

  slotmasterpb::ReportConnectionsRequest connections;
  slotmasterpb::NetworkConnection* conn = connections.add_connections();
  conn->set_conn_id(4);
  proto::HostFromText("127.0.0.1:9051", conn->mutable_local());
  proto::HostFromText("127.0.0.5:6000", conn->mutable_peer());
  // This text is not part of any connection; it comes back once, beside the list, while conn_id 4
  // becomes the "no." of its entry.
  connections.set_net_global_stat("global");
  EXPECT_EQ(Call(&slotmasterpb::RegisterService_Stub::ReportConnections, connections).interval_sec(), 60u);
  perf_->GetServerNetConnectInfo(out);
  EXPECT_EQ(out, R"({"role":"slotserver","all conns":[{"no.":4,"local":"127.0.0.1:9051","peer":"127.0.0.5:6000"}],)"
                 R"("net_global_stat":"global"})");
}

TEST_F(DiscoveryStatusEtcdTest, StatusReportAsJsonAndText) {
  StoreStatus();
  // Leadership is not needed here: the status is gathered from etcd, the configuration file and
  // this process's own registered set.
  ASSERT_NO_FATAL_FAILURE(Serve(false));
  // One slot server expected and one registered gives "Ok" in the last field. The count is static,
  // so the test sets it back to 0 at its end.
  SlotServerRegisterService::init_total_slotserver_num_ = 1;
  slots_->AddSlotserverToRegisteredSet("127.0.0.11:9050");
  KVLayerStatusService service;
  service.set_client(client_);
  KVLayerStatusInfo record;
  ASSERT_TRUE(service.GetKVLayerStatus(&record).Ok());
  // The leader is named by the caller; the report then shows this address as "leader" and the
  // other two as "backup".
  record.SetLeader("127.0.0.1:7001");
  boost::json::object object;
  record.DumpToJson(&object);
  EXPECT_EQ(boost::json::serialize(object),
            R"({"tessarons":[{"address":"127.0.0.1:7001","role":"leader","status":"normal"},)"
            R"({"address":"127.0.0.1:7002","role":"backup","status":"fault"},)"
            R"({"address":"127.0.0.1:7003","role":"backup","status":"normal"}],)"
            R"("indexservers":[{"address":"127.0.0.21:9070","status":"normal","slot_num":3,"slots":)"
            R"([{"slot":"17","status":"ready"},{"slot":"3","status":"down"},{"slot":"40","status":"down"}]},)"
            R"({"address":"127.0.0.22:9070","status":"fault","slot_num":1,"slots":[{"slot":"8","status":"ready"}]}],)"
            R"("index_view_version":6,"all_ks_register_to_leader":"Ok"})");
  std::ostringstream text;
  record.DumpToStream(text);
  // Slots are grouped by state here, so 17, 3, 40 becomes "down" {3, 40} and "ready" {17}. The
  // padding belongs to the expected text, so changing a column width breaks this check.
  EXPECT_EQ(text.str(),
            "\n tessaron list:\n"
            "    127.0.0.1:7001 leader     normal    \n"
            "    127.0.0.1:7002 backup     fault     \n"
            "    127.0.0.1:7003 backup     normal    \n"
            "\n index server list, view version: 6\n"
            "    127.0.0.21:9070 normal          3 slots:\n"
            "     down        2 slots: {3, 40}\n"
            "     ready       1 slots: {17}\n"
            "    127.0.0.22:9070 fault           1 slots:\n"
            "     ready       1 slots: {8}\n"
            "\n all ks register to leader: Ok\n");

  // Three expected against one registered changes only this field to "Not ok"; the gathering
  // itself still succeeds.
  SlotServerRegisterService::init_total_slotserver_num_ = 3;
  KVLayerStatusInfo short_of_servers;
  ASSERT_TRUE(service.GetKVLayerStatus(&short_of_servers).Ok());
  EXPECT_EQ(short_of_servers.all_ks_register_to_leader_, "Not ok");
  SlotServerRegisterService::init_total_slotserver_num_ = 0;
}

// Each step stores one more key, so each call gets one stage further: no live master, no index
// server, then no index view. A fresh record per call keeps earlier results out of the checks.
TEST_F(DiscoveryStatusEtcdTest, StatusFailures) {
  ASSERT_NO_FATAL_FAILURE(Serve(false));
  WriteConfig("127.0.0.1:7001");
  KVLayerStatusService service;
  service.set_client(client_);

  KVLayerStatusInfo no_master;
  common::Error err = service.GetKVLayerStatus(&no_master);
  EXPECT_EQ(err.Code(), -1);
  EXPECT_STREQ(err.Message(), "all tessaron fault.");

  // With one master alive, having no index server is a valid state that gives an empty list, not
  // an error.
  Put(std::string(keys::kLeaderStatus) + "1", "127.0.0.1:7001");
  KVLayerStatusInfo no_index_server;
  ASSERT_TRUE(service.GetKVLayerStatus(&no_index_server).Ok());
  EXPECT_TRUE(no_index_server.indexservers_.empty());

  // Once an index server is registered, the missing view turns from irrelevant into a failure.
  Put(std::string(keys::kRegisterIndexServer) + "127.0.0.21:9070", "normal");
  KVLayerStatusInfo no_view;
  err = service.GetKVLayerStatus(&no_view);
  EXPECT_EQ(err.Code(), -1);
  EXPECT_STREQ(err.Message(), "no indexserver-slots view exist");
}

// The file is read again into the running configuration: a "config set" of a key it holds is undone.
TEST_F(DiscoveryStatusEtcdTest, StatusReadsTheFileIntoTheRunningConfiguration) {
  StoreStatus();
  std::string err;
  // This comes after StoreStatus, whose WriteConfig loads the file and would overwrite the value.
  // The address on port 7009 is not in the file, so seeing it later would mean the file was not
  // read again.
  ASSERT_TRUE(MasterConfig::GetInstance()->ConfigSetValue("qz_addr_list", "127.0.0.1:7009", &err)) << err;
  ASSERT_NO_FATAL_FAILURE(Serve(false));
  KVLayerStatusService service;
  service.set_client(client_);
  KVLayerStatusInfo record;
  ASSERT_TRUE(service.GetKVLayerStatus(&record).Ok());
  // An ASSERT, since the next line indexes the first entry. Three masters can only come from the
  // file, as the running value had named one.
  ASSERT_EQ(record.tessarons_.size(), 3u);
  EXPECT_EQ(record.tessarons_[0].address_, "127.0.0.1:7001");
  // Reading the live value shows that the file was loaded into the running configuration itself
  // and not just into the report.
  std::string live;
  ASSERT_TRUE(MasterConfig::GetInstance()->ConfigGetValue("qz_addr_list", &live));
  EXPECT_EQ(live, "127.0.0.1:7001,127.0.0.1:7002,127.0.0.1:7003");
}

}  // namespace
}  // namespace qz
}  // namespace kv
}  // namespace tarn
}  // namespace quarn
