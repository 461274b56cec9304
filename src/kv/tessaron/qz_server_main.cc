// The master's process object; see qz_server_main.h.
#include "kv/tessaron/qz_server_main.h"

#include <arpa/inet.h>
#include <gflags/gflags.h>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <utility>

#include "common/coordinator/builder.h"
#include "common/error.h"
#include "kv/tessaron/cluster_bootstrap.h"
#include "kv/tessaron/election/leader_fence.h"
#include "kv/tessaron/election/tessaron_election.h"
#include "kv/tessaron/kvlayer_status_service.h"
#include "kv/tessaron/master_db.h"
#include "kv/tessaron/migrate_slots_service.h"
#include "kv/tessaron/scale_service.h"
#include "kv/tessaron/space/space_mgr.h"
#include "kv/tessaron/tessaron.h"
#include "kv/tessaron/tessaron_conf.h"
#include "kv/tessaron/view_version.h"
#include "rpc/endpoint.h"
#include "tarn_log.h"

// MasterConfig::Init takes this flag's address in QZServerMain::Init, which the constructor runs,
// so the command line must be parsed before a QZServerMain is made.
DEFINE_string(conf, "", "default tarn config file path.");

namespace quarn {
namespace tarn {
namespace kv {
namespace qz {

namespace coord = common::coordinator;

namespace {

// The only coordinator backend with the leases and elections that leadership rests on.
constexpr char kElectionBackend[] = "etcd";

// Entries without the blanks around them: "a:9001, b:9001" names b as "b:9001". The host is then
// matched exactly, not by containment, which would take 10.0.0.1 for a master at 10.0.0.15.
std::vector<std::string> Split(const std::string& text) {
  // The result holds at least one entry: an empty text gives one empty string. Empty entries are
  // kept as well, so "a, b," has commas at 1 and 4 and gives "a", "b" and "". Callers that cannot
  // use an empty entry must skip it themselves.
  std::vector<std::string> parts;
  size_t begin = 0;
  while (true) {
    const size_t comma = text.find(',', begin);
    std::string part = text.substr(begin, comma == std::string::npos ? std::string::npos : comma - begin);
    const size_t first = part.find_first_not_of(" \t");
    const size_t last = part.find_last_not_of(" \t");
    // For an entry of blanks alone, first is npos, and substr(npos) would throw std::out_of_range,
    // so that case gives an empty string directly.
    parts.push_back(first == std::string::npos ? std::string() : part.substr(first, last - first + 1));
    if (comma == std::string::npos) return parts;
    begin = comma + 1;
  }
}

}  // namespace

// The fixed list is tried first, and the space model is asked when the list does not hold the
// address. The list compares as it stands because both sides are in network byte order.
bool IsClusterServerHost(uint32_t ip, const std::vector<uint32_t>& init_hosts) {
  if (std::find(init_hosts.begin(), init_hosts.end(), ip) != init_hosts.end()) return true;
  const SpaceMgr* spaces = Tessaron::GetInstance()->space_mgr();
  // The space model is asked in host byte order, hence the ntohl. Without a space manager the
  // answer is no.
  return spaces != nullptr && spaces->HasServerOnHost(ntohl(ip));
}

QZServerMain::QZServerMain(int argc, const char* const* argv, BuildVersion build) : build_(build) {
  // The answer is dropped: the call is here for its side effect, the quit-signal handlers, which
  // must be in place before Init starts its long work.
  rpc::Server::IsAskedToQuit();
  // A constructor cannot return the result, so Init leaves it in status_, where Start checks it
  // before doing anything.
  Init(argc, argv);
}

QZServerMain::~QZServerMain() { Term(); }

int QZServerMain::ChooseLocalEndpoint(const std::string& local_ip, int64_t port,
                                      const std::string& qz_addr_list, const std::string& data_network_addr,
                                      std::string* endpoint) {
  if (!local_ip.empty()) {
    *endpoint = local_ip + ":" + std::to_string(port);
    return 0;
  }
  const std::vector<std::string> masters = Split(qz_addr_list);
  for (const std::string& local : Split(data_network_addr)) {
    // A trailing comma in both lists would otherwise make an empty local address equal an empty
    // master host, and the endpoint would become ":9001".
    if (local.empty()) continue;
    for (const std::string& master : masters) {
      // An entry without a colon is compared whole, since find then returns npos and substr takes
      // the full text.
      if (master.substr(0, master.find(':')) == local) {
        *endpoint = local + ":" + std::to_string(port);
        return 0;
      }
    }
  }
  // *endpoint is left as it was, so the caller must look at the result before using it.
  return -1;
}

// Depends on endpoint_ and configs_, so it is usable once GetQZLocalEndpoint has succeeded.
// InitServices gives the name to the command service and Start gives it to the CLI service; both
// come from here so that they agree.
std::string QZServerMain::LocalCommandModule() const {
  return cli::CliService::ModuleName(endpoint_, Split(configs_->qz_addr_list));
}

// The order follows what each step needs. The endpoint comes from the configuration,
// GetSystemSlotNum builds client_, the slot server list is read through that client, and the
// registry is initialised with it. The index-server view then needs both the server list and the
// registry's master_db, and InitServices needs the counts read earlier.
int QZServerMain::Init(int /*argc*/, const char* const* /*argv*/) {
  try {
    Logger::Init(TESSARON);
  } catch (const std::exception& e) {
    // Nothing can be logged yet: the operator learns why on standard error.
    std::fprintf(stderr, "tessaron: logging cannot start: %s\n", e.what());
    status_ = -1;
    return status_;
  }
  TARN_LOG(qz_logger, info) << "<<<<<<<<<<<<<<<<<<<<";
  TARN_LOG(qz_logger, info) << "tessaron:" << endpoint_ << " starting...";
  TARN_LOG(qz_logger, info) << "tessaron version: " << build_.version << " (\"" << build_.commit << "\")";

  MasterConfig* master_config = MasterConfig::GetInstance();
  const common::Error configured = master_config->Init("tessaron", &FLAGS_conf);
  if (!configured.Ok()) {
    std::fprintf(stderr, "tessaron: %s\n", configured.Message());
    status_ = -1;
    return status_;
  }
  // Set once the configuration has loaded. The steps below dereference it without a check, so none
  // of them may move above this line.
  configs_ = master_config->configs();

  if ((status_ = GetQZLocalEndpoint()) != 0) return status_;
  int32_t slot_num = 0;
  if ((status_ = GetSystemSlotNum(&slot_num)) != 0) return status_;
  int32_t init_slot_server_num = 0;
  if ((status_ = GetInitSlotServerListFromEtcd(&init_slot_server_num)) != 0) return status_;

  Tessaron* tessaron = Tessaron::GetInstance();
  // A provisional value, one past the slot count: 1024 slots give 1025. InitSlotIndexServerView
  // replaces it when the view it loads carries a slot of its own.
  tessaron->SetIndexserverSlot(slot_num + 1);
  if (!tessaron->Init(client_)) {
    TARN_LOG(qz_logger, error) << "Init tessaron instance:" << endpoint_ << " failed";
    status_ = -1;
    return status_;
  }
  GetIndexServerList();
  if ((status_ = InitSlotIndexServerView(index_servers_)) != 0) return status_;
  if ((status_ = InitServices(slot_num, init_slot_server_num)) != 0) return status_;
  // Must follow InitServices, which hands ViewVersion its coordinator client.
  status_ = ViewVersion::GetInstance().Init();
  return status_;
}

// WrapKV passes ownership of the client's key-value object to the lambda and takes back the fenced
// one. The lambda holds its own reference to the fence. leader_fence_ must be set before this is
// called, or a null fence would be captured.
void QZServerMain::FenceWrites(coord::Client* client) const {
  client->WrapKV([fence = leader_fence_](std::unique_ptr<coord::KV> kv) {
    return LeaderFence::Wrap(fence, std::move(kv));
  });
}

int QZServerMain::GetQZLocalEndpoint() {
  if (configs_->qz_local_ip.empty()) {
    TARN_LOG(qz_logger, info) << "qz_addr_list=" << configs_->qz_addr_list
                              << ", local_addr_list=" << configs_->data_network_addr;
  }
  if (ChooseLocalEndpoint(configs_->qz_local_ip, configs_->qz_port, configs_->qz_addr_list,
                          configs_->data_network_addr, &endpoint_) != 0) {
    TARN_LOG(qz_logger, error) << "local ip is not find";
    return -1;
  }
  if (configs_->qz_local_ip.empty()) {
    TARN_LOG(qz_logger, info) << " Get local tessaron endpoint:" << endpoint_;
  } else {
    TARN_LOG(qz_logger, info) << "local tessaron endpoint:" << endpoint_;
  }
  return 0;
}

// Does more than read the count: it also builds client_, creates the fence and registers it with
// the registry. Every step that uses client_ therefore has to come after it.
int QZServerMain::GetSystemSlotNum(int32_t* slot_num) {
  coordinator_addr_ = configs_->qz_db_addr_list;
  const std::string& type = configs_->qz_db_type;
  // Refused before a client is built, so a wrong backend shows up as a clear start-up error rather
  // than as a failed election later.
  if (type != kElectionBackend) {
    TARN_LOG(qz_logger, error) << "qz_db_type " << type << " is not supported by the master: its election "
                               << "needs the leases of the \"" << kElectionBackend << "\" coordinator";
    return -1;
  }
  client_ = coord::Builder(type, coordinator_addr_).NewClient();
  if (!client_) {
    TARN_LOG(qz_logger, error) << "Get coordinator_client failed, coordinator_type:" << type
                               << ", coordinator_addr_:" << coordinator_addr_;
    return -1;
  }
  // Every later write of this master goes through the fence, before the client is shared.
  leader_fence_ = std::make_shared<LeaderFence>();
  // Captures nothing and reaches the registry through its singleton. The fence is shared and can
  // outlive this object, so a captured `this` could dangle.
  leader_fence_->set_on_lost([](const std::string& why) {
    // As a lost lease's: this master learnt that it no longer holds the election.
    Tessaron::GetInstance()->StopOnFault("tessaron write fenced: " + why + ", need exit and restart to choose leader",
                                         boost::log::trivial::warning);
  });
  FenceWrites(client_.get());
  Tessaron::GetInstance()->set_leader_fence(leader_fence_);
  return ReadSlotCount(client_->kv(), coordinator_addr_, slot_num);
}

int QZServerMain::GetInitSlotServerListFromEtcd(int32_t* init_slot_server_num) {
  const int result = ReadInitSlotServers(client_->kv(), coordinator_addr_, &init_slot_servers_);
  // The count is written on success alone; on failure the caller's value stays and Init ends with
  // the error.
  if (result == 0) *init_slot_server_num = static_cast<int32_t>(init_slot_servers_.size());
  return result;
}

void QZServerMain::GetIndexServerList() {
  // Appends to index_servers_ instead of replacing it, so it relies on the list being empty. Init
  // calls it once.
  const std::vector<std::string> servers = IndexServersOf(init_slot_servers_);
  index_servers_.insert(index_servers_.end(), servers.begin(), servers.end());
}

int QZServerMain::InitSlotIndexServerView(std::vector<std::string>& index_servers) {
  Tessaron* tessaron = Tessaron::GetInstance();
  IndexServerView view;
  const int result = LoadOrCreateIndexServerView(client_->kv(), tessaron->master_db(), index_servers, &view);
  if (result != 0) return result;
  index_server_view_ = std::move(view.servers);
  index_view_version_ = view.version;
  // A slot of 0 means the view brings none, and the provisional slot_num + 1 set by Init stays in
  // force.
  if (view.slot != 0) tessaron->SetIndexserverSlot(view.slot);
  return 0;
}

// Wires the services to each other, to client_ and to the registry, then adds them to server_,
// which Start opens later. A failure returns at once and leaves the earlier wiring in place; Term
// takes this object's raw pointers back out of the registry.
int QZServerMain::InitServices(int32_t slot_num, int32_t init_slot_server_num) {
  // Kept for Start, which passes it to LeaderObserve.
  election_ttl_ = configs_->qz_keep_lease_for_election;
  TARN_LOG(qz_logger, info) << " read config file, coodinator_type: " << configs_->qz_db_type
                            << ", coodinator_addr: " << coordinator_addr_
                            << ", slotserver heartbeat timeout:" << configs_->qz_keepalive_ttl_ms
                            << ", slotserver permanent failurre time:"
                            << configs_->qz_ss_permanent_failure_time
                            << ", gc server heartbeat timeout:" << configs_->qz_gc_keepalive_ttl_ms;
  ViewVersion::GetInstance().set_client(client_);

  // A borrowed pointer; slot_server_register_service_ keeps ownership. That member exists from
  // construction on, which is why Stop and Term use it without a null check, unlike the
  // index-server service made below.
  SlotServerRegisterService* registration = slot_server_register_service_.get();
  registration->set_configs(configs_);
  registration->set_coordinator(client_);
  // These two are static members, so they hold for the whole process and not just for this service
  // object.
  SlotServerRegisterService::all_slots_num_ = static_cast<uint32_t>(slot_num);
  SlotServerRegisterService::init_total_slotserver_num_ = static_cast<uint32_t>(init_slot_server_num);
  Tessaron::ss_rg_service_ = registration;
  index_server_register_service_ = std::make_shared<IndexServerRegisterService>(configs_);
  if (!index_server_register_service_->worker_ready()) {
    TARN_LOG(qz_logger, error) << "index server registry cannot start its worker";
    return -1;
  }
  index_server_register_service_->set_client(client_);
  index_server_register_service_->set_ss_rg_service(registration);
  // The two registration services refer to each other. This side shares ownership, while the other
  // got a raw pointer above, so they do not keep each other alive.
  registration->set_idxs_rg_service(index_server_register_service_);
  Tessaron::GetInstance()->set_slot_server_fault_recorder(slot_server_register_service_);
  region_service_ = std::make_shared<RegionServiceImpl>(configs_->qz_db_type, coordinator_addr_);
  // Checked here because FenceWrites dereferences this client a few lines below.
  if (region_service_->client() == nullptr) {
    TARN_LOG(qz_logger, error) << "region service coordinator client not built, coordinator_addr:"
                               << coordinator_addr_;
    return -1;
  }
  // The region service built its own client from the type and address, so fencing client_ does not
  // cover it. Without this call its writes would go past the leadership check.
  FenceWrites(region_service_->client());
  region_service_->set_slot_num(slot_num);
  region_service_->set_register_service(registration);
  Tessaron::GetInstance()->set_region_service(region_service_);
  auto migration = std::make_shared<MigrateSlotsService>(
      static_cast<int32_t>(configs_->migrate_step1_timeout), static_cast<int32_t>(configs_->migrate_step2_timeout),
      static_cast<int32_t>(configs_->migrate_step3_timeout), static_cast<int32_t>(configs_->migrate_step4_timeout),
      static_cast<int32_t>(configs_->migrate_total_timeout));
  migration->set_register_service(registration);
  migration->set_region_service(region_service_);
  // Moved into the registry, with no member kept here. Stop finds it again through
  // Tessaron::migrate_slots_service().
  Tessaron::GetInstance()->set_migrate_slots_service(std::move(migration));
  auto scale_service = std::make_shared<ScaleService>();
  scale_service->set_client(client_);
  Tessaron::GetInstance()->set_scale_service(std::move(scale_service));
  auto kvlayer_status_service = std::make_shared<KVLayerStatusService>();
  kvlayer_status_service->set_client(client_);
  Tessaron::GetInstance()->set_kvlayer_status_service(std::move(kvlayer_status_service));
  perf_stat_ = std::make_shared<PerfStat>(*configs_);
  registration->set_perf_stat(perf_stat_);
  DiscoveryServiceImpl::all_slots_num_ = slot_num;
  discovery_service_.set_coordinator_type(configs_->qz_db_type);
  discovery_service_.set_coordinator_addr_list(configs_->qz_db_addr_list);
  discovery_service_.set_client(client_);
  discovery_service_.set_ss_rg_service(registration);
  scale_task_ = std::make_shared<ScaleTask>(client_);

  auto election = std::make_shared<TessaronElection>();
  election->set_coordinator_client(client_);
  // The election is only prepared here. Start fetches it from the registry and begins it once the
  // RPC server is up.
  Tessaron::GetInstance()->set_election(election);
  cluster_service_.set_client(client_);
  gc_server_service_.set_configs(configs_);
  gc_server_service_.set_keepalive_ttl_ms(configs_->qz_gc_keepalive_ttl_ms);
  gc_server_service_.set_coordinator_client(client_);
  gc_server_discovery_.set_coordinator_client(client_);
  start_gc_ = std::make_shared<StartGc>(slot_num, client_);
  gc_manage_platform_.set_start_gc(start_gc_);
  command_service_.set_start_gc(start_gc_);
  command_service_.set_perf_stat(perf_stat_);
  command_service_.set_local_command_module(LocalCommandModule());

  // The element type is spelled out because the pointers have different types, from which no
  // common list type could be deduced.
  for (google::protobuf::Service* service : std::initializer_list<google::protobuf::Service*>{
           registration, &discovery_service_, region_service_.get(), &cluster_service_,
           &gc_server_service_, &gc_server_discovery_, &command_service_}) {
    // The server must not delete these: they are members or held by shared pointers here. They
    // have to outlive its running, which Term ensures by stopping and joining the server before
    // the members are destroyed.
    const int added = server_.AddService(service, rpc::SERVER_DOESNT_OWN_SERVICE);
    if (added != 0) return added;
  }
  Tessaron::gcs_rg_service_ = &gc_server_service_;
  TARN_LOG(qz_logger, info) << "tessaron:" << endpoint_ << " init services success";
  return 0;
}

// Opens the port first, then begins the election, then the background checks, and last the local
// commands. A failed election thus returns before any of the checks has started.
int QZServerMain::Start() {
  if (status_ != 0) return status_;
  server_.MaxConcurrencyOf("slotmasterpb.GCServerService", "ReportGcTaskStatus") = "auto";
  server_.MaxConcurrencyOf("slotmasterpb.GCServerDiscovery", "GetGCServerInfo") = "auto";
  if (RegionServiceImpl::AddLanes(&server_) != 0) return -1;
  rpc::ServerOptions options;
  // The descriptors a flood of other clients cannot take are for the console's callers (loopback and
  // the `cluster_network` subnet) and the hosts of the cluster's own servers.
  std::vector<uint32_t> init_hosts;
  for (const std::string& host : init_slot_servers_) {
    rpc::ip_t ip;
    // Entries that do not parse as an address are skipped without an error; such a host can still
    // be recognised through the space model. s_addr is in network byte order, as
    // IsClusterServerHost expects.
    if (rpc::str2ip(host.c_str(), &ip) == 0) init_hosts.push_back(ip.s_addr);
  }
  // The list is captured by value because the check runs after Start's local copy is gone. It is
  // fixed from here on, while the space model is asked on each call, so servers that join later
  // can count too.
  options.is_known_peer = [init_hosts](const rpc::EndPoint& remote) {
    return ConsoleCallerAllowedNow(remote.ip.s_addr) || IsClusterServerHost(remote.ip.s_addr, init_hosts);
  };
  // On failure nothing else has been started yet, so there is nothing for StopStarted to undo.
  if (server_.Start(endpoint_, &options) != 0) {
    TARN_LOG(qz_logger, fatal) << "tessaron server " << endpoint_ << " start failed";
    return -1;
  }

  // Until it leads, this master keeps a copy of the region records, so that a win restores them from
  // memory instead of reading them all.
  if (MasterDB* db = Tessaron::GetInstance()->master_db()) db->StartRegionReadAhead(endpoint_);
  TessaronElection* election = Tessaron::GetInstance()->election();
  // Set before the first election call, so that a failure in any of the steps below still makes
  // Stop join the lease and election work.
  election_started_ = true;
  std::shared_ptr<coord::Election> election_object;
  // Fills election_object through the reference. Each later step runs only if the one before
  // succeeded: observe, keep the lease, hand the object over, then start the election.
  common::Error err = election->LeaderObserve(client_, election_object, election_ttl_, endpoint_);
  if (err.Ok()) err = election->KeepLeaderLeaseStart();
  if (err.Ok()) {
    election->SetElection(std::move(election_object), endpoint_);
    err = election->LeaderElectionStart();
    if (!err.Ok()) TARN_LOG(qz_logger, error) << "tessaron leader election start failed, error=" << err;
  }
  if (!err.Ok()) {
    status_ = err.Code();
    StopStarted();
    return status_;
  }

  slot_server_register_service_->HeartBeatCheckStart();
  slot_server_register_service_->FixDownSlotsThreadStart();
  slot_server_register_service_->DeleteRegionsThreadStart();
  index_server_register_service_->HeartBeatCheckStart();
  gc_server_service_.HeartBeatCheckStart();
  // Made once this master holds its port, which its queue's name is made of where masters share a
  // host.
  cli_service_ = std::make_unique<cli::CliService>(LocalCommandModule());
  const common::Error cli_started = cli_service_->Start();
  if (!cli_started.Ok()) {
    // The master serves without its local commands: a live process (another master alone on this host,
    // a local cluster's first master) or another user's file holds the name.
    TARN_LOG(qz_logger, warning) << "tessaron local command queue " << cli_service_->queue_name()
                                 << " not started: " << cli_started;
  }
  TARN_LOG(qz_logger, info) << "tessaron:" << endpoint_ << " started, local commands on "
                            << cli_service_->queue_name();
  return 0;
}

// Stop does not touch server_, so the RPC server that this failed Start opened is shut down here,
// and Join waits until it has ended.
void QZServerMain::StopStarted() {
  Stop();
  server_.Stop();
  server_.Join();
}

int QZServerMain::Run() {
  server_.RunUntilAskedToQuit();
  Stop();
  TARN_LOG(qz_logger, info) << "tessaron stopped.";
  TARN_LOG(qz_logger, info) << "tessaron version: " << build_.version << " (\"" << build_.commit << "\")";
  TARN_LOG(qz_logger, info) << ">>>>>>>>>>>>>>>>>>>>";
  // Read after Stop has joined the threads, so a fault recorded while they were ending still sets
  // the exit status.
  return Tessaron::GetInstance()->stopped_on_fault() ? 1 : 0;
}

// Also runs from StopStarted, before any HeartBeatCheckStart has been called, so the joins below
// must cope with threads that were never started.
void QZServerMain::Stop() {
  // A local command waiting on the coordinator gives up now and answers its failure; Term joins.
  if (cli_service_) cli_service_->Stop();
  if (election_started_) {
    TessaronElection* election = Tessaron::GetInstance()->election();
    election->KeepLeaderLeaseJoin();
    election->LeaderElectionJoin();
  }
  // A move in progress ends its wait and resend loops first, so a balance pass waiting on it returns.
  if (MigrateSlotsService* migration = Tessaron::GetInstance()->migrate_slots_service()) migration->Stop();
  slot_server_register_service_->HeartBeatCheckJoin();
  slot_server_register_service_->FixDownSlotsThreadStop();
  slot_server_register_service_->DeleteRegionsThreadStop();
  slot_server_register_service_->StopSlotStateWriter();
  slot_server_register_service_->AutoSlotsBalanceExit();
  if (index_server_register_service_) {
    index_server_register_service_->HeartBeatCheckStop();
    index_server_register_service_->HeartBeatCheckJoin();
    // Its worker's coordinator waits give up now: a coordinator that stopped answering must not hold
    // the exit.
    index_server_register_service_->Shutdown();
  }
  gc_server_service_.HeartBeatCheckStop();
  gc_server_service_.HeartBeatCheckJoin();
}

// The destructor runs this whether or not Stop ran. After an orderly Run it repeats several joins;
// after a failed start-up, when Run is not reached, it is the sole cleanup, so each step has to
// allow for both cases.
void QZServerMain::Term() {
  if (server_.IsRunning()) {
    // The server goes first, so that no request is still using the services while the pointers to
    // them are cleared below.
    server_.Stop(0);
    server_.Join();
  }
  // The registry outlives this object: it must not reach the service after it is gone.
  if (Tessaron::ss_rg_service_ == slot_server_register_service_.get()) {
    Tessaron::ss_rg_service_ = nullptr;
    Tessaron::GetInstance()->set_slot_server_fault_recorder(nullptr);
  }
  // Cleared only while it still points at this object's service, so that a pointer set by another
  // owner is left alone.
  if (Tessaron::gcs_rg_service_ == &gc_server_service_) Tessaron::gcs_rg_service_ = nullptr;
  // leader_fence_ is null when start-up ended before the coordinator client was built; the
  // registry's fence is then not touched.
  if (leader_fence_ && Tessaron::GetInstance()->leader_fence() == leader_fence_) {
    Tessaron::GetInstance()->set_leader_fence(nullptr);
  }
  gc_server_service_.HeartBeatCheckJoin();
  slot_server_register_service_->HeartBeatCheckJoin();
  slot_server_register_service_->FixDownSlotsThreadStop();
  slot_server_register_service_->DeleteRegionsThreadStop();
  slot_server_register_service_->StopSlotStateWriter();
  // Null when start-up ended before InitServices made it, for instance because no local endpoint
  // matched.
  if (index_server_register_service_) index_server_register_service_->Shutdown();
  if (cli_service_) {
    // Stop is repeated for the case where Term runs without an earlier Stop; Join would otherwise
    // wait for a service that was not told to end.
    cli_service_->Stop();
    cli_service_->Join();
  }
}

}  // namespace qz
}  // namespace kv
}  // namespace tarn
}  // namespace quarn
