// The console-serving master over etcd that the console tests share; see console_fixture_testutil.h.
#include "kv/tessaron/integration/console_fixture_testutil.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include "common/coordinator/builder.h"
#include "common/sync_point.h"
#include "kv/tessaron/coordinator_keys.h"
#include "kv/tessaron/kvlayer_status_service.h"
#include "kv/tessaron/master_db.h"
#include "kv/tessaron/scale_service.h"
#include "kv/tessaron/space/slot_view_data.h"
#include "kv/tessaron/space/space_config.h"
#include "kv/tessaron/tessaron.h"
#include "kv/tessaron/tessaron_conf.h"
#include "rpc/channel.h"
#include "rpc/controller.h"

namespace quarn {
namespace tarn {
namespace kv {
namespace qz {
namespace testutil {

namespace coord = common::coordinator;

namespace {

// InjectCallerIp hangs its callback on this point and writes a uint32_t through the argument, so
// the point must pass a pointer to one.
constexpr char kCallerPoint[] = "TessaronCommandServiceImpl::DealCommand:CallerIp";

}  // namespace

// The address goes first and each word becomes an argument of its own, so an address with
// {"config", "get"} makes three arguments.
common::testutil::ToolRun RunConsoleTool(const std::string& address, const std::vector<std::string>& words,
                                         std::chrono::milliseconds timeout) {
  std::vector<std::string> args = {address};
  args.insert(args.end(), words.begin(), words.end());
  common::testutil::ToolRun run = common::testutil::RunTool(TARN_SIM_CONSOLE_PATH, args, {}, timeout);
  // At most one newline is dropped: "a\n\n" comes back as "a\n". The empty check comes first
  // because back() on an empty string is undefined.
  if (!run.out.empty() && run.out.back() == '\n') run.out.pop_back();
  return run;
}

// Builds the master around the process-wide Tessaron instance but starts no election; a test does
// that through Follow or Lead.
void ConsoleOverEtcdTest::SetUp() {
  ASSERT_NO_FATAL_FAILURE(MasterOverEtcdTest::SetUp());
  Tessaron* tessaron = Tessaron::GetInstance();
  // The lambda holds a copy of the stops_ pointer and not the fixture, because the Tessaron
  // instance outlives the fixture and TearDown leaves this callback in place.
  tessaron->set_stop_signal([stops = stops_] { ++*stops; });
  if (tessaron->IsLeader()) tessaron->StopOnFault("test set-up: the previous test's leadership ends");
  // Follow and Lead poll this value, so one left by an earlier test must not be there when they
  // start to wait.
  tessaron->SetLeaderValue("");
  // Zeroed only now, so that a stop counted while the old leadership ended is not charged to this
  // test.
  stops_->store(0);

  // What a seeded cluster holds: a data pool (the pool version of a new leader), the slot count, and
  // automatic slot balance switched off so that no balance pass runs beside a test.
  Put(std::string(keys::kDataPools) + "4", "4");
  Put(keys::kAllSlotNum, std::to_string(kSlotCount));
  Put(keys::kAutoBalanceSwitch, "false");
  {
    // StoreSpace writes the same pair, fs1 and pool 3, into its spaces; change both together.
    std::lock_guard<std::mutex> lock(files_->mu);
    files_->meta_pool_of["fs1"] = 3;
  }

  // The server first: the configuration names its address.
  ASSERT_EQ(server_.AddService(&console_, rpc::SERVER_DOESNT_OWN_SERVICE), 0);
  registration_ = std::make_shared<SlotServerRegisterService>();
  // The server does not own its services, so they must stay alive until TearDown has stopped and
  // joined it.
  ASSERT_EQ(server_.AddService(registration_.get(), rpc::SERVER_DOESNT_OWN_SERVICE), 0);
  ASSERT_EQ(server_.AddService(&cluster_service_, rpc::SERVER_DOESNT_OWN_SERVICE), 0);
  ASSERT_EQ(server_.AddService(&gc_server_service_, rpc::SERVER_DOESNT_OWN_SERVICE), 0);
  region_service_ = std::make_shared<RegionServiceImpl>("etcd", etcd_->endpoint());
  ASSERT_NE(region_service_->client(), nullptr);
  ASSERT_EQ(server_.AddService(region_service_.get(), rpc::SERVER_DOESNT_OWN_SERVICE), 0);
  // Port 0 lets the system choose a free port, so the real address can be read only after Start
  // has succeeded.
  ASSERT_EQ(server_.Start("127.0.0.1:0", nullptr), 0);
  address_ = rpc::endpoint2str(server_.listen_address());
  // The second master of the configuration. No server is started on it here; Follow campaigns
  // under this name.
  rival_ = "127.0.0.1:" + std::to_string(FreePort("127.0.0.1"));
  ASSERT_NO_FATAL_FAILURE(WriteConfig());

  // The registry alone goes through this wrapper. The services below that are given client_ bypass
  // it, so what the wrapper does to a put does not reach them.
  registry_client_ = std::make_shared<PutFailingClient>(client_);
  InitRegistry(registry_client_);
  common::Configs* configs = MasterConfig::GetInstance()->configs();
  registration_->set_configs(configs);
  registration_->set_coordinator(client_);
  // These are static members and keep their values from test to test, so each set-up assigns them
  // again. The slot count must match the one stored in etcd above.
  SlotServerRegisterService::all_slots_num_ = kSlotCount;
  SlotServerRegisterService::init_total_slotserver_num_ = 0;
  // A raw pointer in a static member: it does not keep registration_ alive, and TearDown has to
  // clear it.
  Tessaron::ss_rg_service_ = registration_.get();
  tessaron->set_slot_server_fault_recorder(registration_);
  region_service_->set_slot_num(kSlotCount);
  region_service_->set_register_service(registration_.get());
  tessaron->set_region_service(region_service_);
  // The timeouts are handed over as plain numbers, so WriteConfig must have loaded the
  // configuration by this point.
  migration_ = std::make_shared<MigrateSlotsService>(
      static_cast<int32_t>(configs->migrate_step1_timeout), static_cast<int32_t>(configs->migrate_step2_timeout),
      static_cast<int32_t>(configs->migrate_step3_timeout), static_cast<int32_t>(configs->migrate_step4_timeout),
      static_cast<int32_t>(configs->migrate_total_timeout));
  migration_->set_register_service(registration_.get());
  migration_->set_region_service(region_service_);
  tessaron->set_migrate_slots_service(migration_);
  auto scale = std::make_shared<ScaleService>();
  scale->set_client(client_);
  tessaron->set_scale_service(std::move(scale));
  auto status = std::make_shared<KVLayerStatusService>();
  status->set_client(client_);
  tessaron->set_kvlayer_status_service(std::move(status));
  // The registration and the console share this one object.
  perf_stat_ = std::make_shared<PerfStat>(*configs);
  registration_->set_perf_stat(perf_stat_);
  cluster_service_.set_client(client_);
  gc_server_service_.set_configs(configs);
  gc_server_service_.set_keepalive_ttl_ms(configs->qz_gc_keepalive_ttl_ms);
  gc_server_service_.set_coordinator_client(client_);
  Tessaron::gcs_rg_service_ = &gc_server_service_;
  start_gc_ = std::make_shared<StartGc>(kSlotCount, client_);

  election_client_ = coord::Builder("etcd", etcd_->endpoint()).NewClient();
  ASSERT_NE(election_client_, nullptr);
  election_ = std::make_shared<TessaronElection>();
  election_->set_coordinator_client(election_client_);
  tessaron->set_election(election_);

  // The pid keeps test processes that run side by side apart. Tests within one process reuse the
  // name, so TearDown stops and joins the service before the next one starts. The console must be
  // given the same name.
  cli_module_ = "consoletest-" + std::to_string(getpid());
  cli_ = std::make_unique<cli::CliService>(cli_module_);
  const common::Error cli_started = cli_->Start();
  ASSERT_TRUE(cli_started.Ok()) << cli_started;
  console_.set_start_gc(start_gc_);
  console_.set_perf_stat(perf_stat_);
  console_.set_local_command_module(cli_module_);
}

// googletest also calls this when SetUp failed half way, hence the checks for members that may not
// have been created yet.
void ConsoleOverEtcdTest::TearDown() {
  ClearInjectedCaller();
  // The server goes first, so that no request is still running in the services while they are
  // taken apart below.
  if (server_.IsRunning()) {
    server_.Stop();
    server_.Join();
  }
  Tessaron* tessaron = Tessaron::GetInstance();
  // The election is joined before the leadership check, so that it cannot win the lead again after
  // the step-down.
  if (election_started_) {
    election_->KeepLeaderLeaseJoin();
    election_->LeaderElectionJoin();
  }
  if (tessaron->IsLeader()) tessaron->StopOnFault("test tear-down: leadership ends");
  if (migration_) migration_->Stop();
  if (registration_) {
    registration_->AutoSlotsBalanceExit();
    registration_->HeartBeatCheckJoin();
    registration_->FixDownSlotsThreadStop();
    registration_->DeleteRegionsThreadStop();
    registration_->StopSlotStateWriter();
  }
  gc_server_service_.HeartBeatCheckJoin();
  if (cli_) {
    cli_->Stop();
    cli_->Join();
  }
  // The static pointers and the Tessaron instance outlive the fixture. They let go of its services
  // only after the threads above have been joined.
  Tessaron::ss_rg_service_ = nullptr;
  Tessaron::gcs_rg_service_ = nullptr;
  tessaron->set_slot_server_fault_recorder(nullptr);
  tessaron->set_region_service(nullptr);
  tessaron->set_migrate_slots_service(nullptr);
  tessaron->set_scale_service(nullptr);
  tessaron->set_kvlayer_status_service(nullptr);
  tessaron->set_election(nullptr);
  // Zero means that no rival lease is held. Revoking removes the rival's leader key at once, where
  // an expiring lease would leave it for the next test to meet.
  if (rival_lease_ != 0) client_->Revoke(rival_lease_).Get();
  common::SetProcessConfigPath("");
  if (!conf_path_.empty()) std::remove(conf_path_.c_str());
  MasterOverEtcdTest::TearDown();
}

void ConsoleOverEtcdTest::WriteConfig() {
  conf_path_ = ::testing::TempDir() + "console_" + std::to_string(getpid()) + ".conf";
  {
    // The inner scope closes the stream, which flushes the text to disk before the file is read
    // below.
    std::ofstream file(conf_path_);
    file << "[tessaron]\nqz_db_addr_list = " << etcd_->endpoint() << "\nqz_addr_list = " << address_ << ","
         << rival_ << "\n";
  }
  common::SetProcessConfigPath(conf_path_);
  MasterConfig* config = MasterConfig::GetInstance();
  // True only for the first test of the process; later tests take the path below.
  if (config->configs() == nullptr) {
    const common::Error read = config->Init("tessaron", &conf_path_);
    ASSERT_TRUE(read.Ok()) << read;
    return;
  }
  // The object stays (the services of earlier tests in this process held it); only its values start
  // over, so that a "config set" of one test is gone in the next.
  std::unique_lock<std::shared_mutex> lock(config->lock());
  // The file sets just the two address lists, so the other values have to come from the defaults,
  // and the defaults must go in first. One exclusive lock spans both calls, so a reader that takes
  // the lock never sees defaults without the addresses.
  config->configs()->SetDefaultVal();
  config->configs()->ReadConfFile(conf_path_);
}

// LeaderObserve fills in the election object, which is handed over before the election loop
// starts.
void ConsoleOverEtcdTest::StartElection() {
  std::shared_ptr<coord::Election> object;
  ASSERT_TRUE(election_->LeaderObserve(election_client_, object, kElectionTtl, address_).Ok());
  ASSERT_TRUE(election_->KeepLeaderLeaseStart().Ok());
  election_->SetElection(std::move(object), address_);
  // Set before the last start: the lease keeper already runs, and TearDown must join it even if
  // LeaderElectionStart fails.
  election_started_ = true;
  ASSERT_TRUE(election_->LeaderElectionStart().Ok());
}

// The rival wins the leader key before this master's election starts, so the master finds the
// place taken and follows.
void ConsoleOverEtcdTest::Follow() {
  const coord::LeaseGrantResult lease = client_->Grant(30).Get();
  ASSERT_TRUE(lease.error.Ok()) << lease.error;
  // Recorded before the campaign, so that TearDown revokes the lease even if the campaign fails.
  rival_lease_ = lease.id;
  rival_election_ = client_->NewElection(keys::kLeader, lease.id);
  const coord::CampaignResult won = rival_election_->Campaign(rival_).Get();
  ASSERT_TRUE(won.error.Ok()) << won.error;
  ASSERT_NO_FATAL_FAILURE(StartElection());
  Tessaron* tessaron = Tessaron::GetInstance();
  ASSERT_TRUE(Eventually([&] { return tessaron->GetLeaderValue() == rival_; }, std::chrono::seconds(20)))
      << tessaron->GetLeaderValue();
  ASSERT_FALSE(tessaron->IsLeader());
}

// Works on a fresh fixture and after Follow. In the second case the revoked lease deletes the
// rival's key and the election already running takes over, so it is not started twice.
void ConsoleOverEtcdTest::Lead() {
  if (rival_lease_ != 0) {
    ASSERT_TRUE(client_->Revoke(rival_lease_).Get().error.Ok());
    rival_lease_ = 0;
  }
  if (!election_started_) {
    ASSERT_NO_FATAL_FAILURE(StartElection());
  }
  Tessaron* tessaron = Tessaron::GetInstance();
  ASSERT_TRUE(Eventually([&] { return tessaron->IsLeader(); }, std::chrono::seconds(20)))
      << "stops: " << stops_->load();
  ASSERT_TRUE(Eventually([&] { return tessaron->GetLeaderValue() == address_; }, std::chrono::seconds(20)));
}

// Sends the command over rpc without the tool's process. With no retries, a command that changes
// state is not sent again after a failure. The null callback makes the call synchronous, so the
// response can be read right after it.
std::string ConsoleOverEtcdTest::Console(const std::vector<std::string>& words) {
  rpc::ChannelOptions options;
  options.timeout_ms = 120000;
  options.max_retry = 0;
  rpc::Channel channel;
  EXPECT_EQ(channel.Init(address_, &options), 0);
  ::console::CommandRequest request;
  for (const std::string& word : words) request.add_command(word);
  ::console::CommandResponse response;
  rpc::Controller cntl;
  ::console::CommandService_Stub(&channel).DealCommand(&cntl, &request, &response, nullptr);
  EXPECT_FALSE(cntl.Failed()) << cntl.ErrorText();
  return response.result();
}

// The status is the exit code the test expects. Only standard output is returned; error output
// appears just in the failure message.
std::string ConsoleOverEtcdTest::ConsoleTool(const std::vector<std::string>& words, int status) {
  const common::testutil::ToolRun run = RunConsoleTool(address_, words);
  EXPECT_EQ(run.status, status) << run.out << run.err;
  return run.out;
}

// Returns false, with nothing changed, when sync points are not compiled in or the text is not a
// dotted IPv4 address; the test must check the result.
bool ConsoleOverEtcdTest::InjectCallerIp(const std::string& ip) {
  if (!common::SyncPoint::Compiled()) return false;
  in_addr addr{};
  if (inet_pton(AF_INET, ip.c_str(), &addr) != 1) return false;
  const uint32_t injected = addr.s_addr;
  common::SyncPoint* points = common::SyncPoint::Get();
  points->SetCallback(kCallerPoint, [injected](void* arg) { *static_cast<uint32_t*>(arg) = injected; });
  points->EnableProcessing();
  injected_ = true;
  return true;
}

// Does nothing unless an injection is active. ClearAll also drops callbacks that a test set itself
// on other points.
void ConsoleOverEtcdTest::ClearInjectedCaller() {
  if (!injected_) return;
  common::SyncPoint* points = common::SyncPoint::Get();
  points->DisableProcessing();
  points->ClearAll();
  injected_ = false;
}

// Writes the records straight to etcd without telling the running services.
void ConsoleOverEtcdTest::StoreSpace(uint32_t id, const std::string& name,
                                     const std::vector<std::pair<std::string, std::set<int>>>& servers,
                                     const std::vector<std::string>& gc_servers, const std::vector<int32_t>& pools) {
  MasterDB db(client_);
  SpaceConfig config;
  config.space_id = id;
  config.space_name = name;
  config.meta_fs = "fs1";
  config.meta_pool_id = 3;
  config.data_pools = pools;
  config.create_init();
  ASSERT_TRUE(db.WriteSpaceConfig(config).Ok());
  SlotViewData view;
  view.version = 1;
  // Slots are stored as given: neither overlaps between servers nor the range below kSlotCount is
  // checked.
  for (const auto& [address, slots] : servers) {
    ServerSlots entry;
    entry.server.addr = ServerAddress(address);
    entry.server.state = kServerState_Normal;
    entry.slots = slots;
    view.servers.push_back(entry);
  }
  ASSERT_TRUE(db.WriteSpaceSlotView(id, view).Ok());
  for (const std::string& gc : gc_servers) {
    // For space 7 and server "gc1" the key is the prefix followed by "7/gc1".
    Put(keys::kSpaceGcServers + std::to_string(id) + "/" + gc, "in");
  }
}

void ConsoleOverEtcdTest::StoreRegion(const std::string& entity, int index, int64_t sn, int64_t version,
                                      int32_t slot) {
  // Entity "5" with index 2 gives the region id "1_5_2". The region key adds "1_" once more and
  // ends in "1_1_5_2", while the record under the sn holds the plain id.
  const std::string region_id = "1_" + entity + "_" + std::to_string(index);
  slotmasterpb::RegionStatus status;
  RegionServiceImpl::ToRegionStatus(region_id, sn, 4096, 0, slotmasterpb::RegionStatus::READY, &status, slot,
                                    version);
  Put(keys::kRegions + std::string("1_") + region_id, status.SerializeAsString());
  Put(keys::kRegionSn + std::to_string(sn), region_id);
}

}  // namespace testutil
}  // namespace qz
}  // namespace kv
}  // namespace tarn
}  // namespace quarn
