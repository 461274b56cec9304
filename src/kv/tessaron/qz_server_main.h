// QZServerMain: the master's process object. It owns the RPC server, the coordinator client and the
// services the master serves, and drives the process: start-up (logging, configuration, the local
// endpoint, the seeded cluster state, the Tessaron registry, the index-server slot view, the services,
// the view version), Start (RPC server, election, background threads), Run (wait for SIGINT or
// SIGTERM, then shut down in order) and the final Term.
//
// Both coordinator clients (its own and the region service's) write through one LeaderFence: before
// the election starts, the start-up writes pass; from then on only the leader's writes, each on its
// election key, and a write that finds the key gone stops the master as a lost election does.
//
// A start-up step that fails ends start-up with its status (0 good, -1 the master's own failure, else
// the failing component's code); the RPC server is then never started, and a Start that fails half
// way stops what it started. The exit status is 0 after an orderly stop (an outside SIGTERM or SIGINT)
// and 1 when the master stopped itself (Tessaron::StopOnFault).
//
// Thread safety: every member runs on the main thread; the quit-signal handlers are installed by the
// constructor, before anything else, so a SIGTERM during start-up is held until Run.
#pragma once

#include <gflags/gflags_declare.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/configs.h"
#include "common/coordinator/client.h"
#include "kv/tessaron/cmd/cli_service.h"
#include "kv/tessaron/command_service.h"
#include "kv/tessaron/discovery_service.h"
#include "kv/tessaron/election/leader_fence.h"
#include "kv/tessaron/gc_server_service.h"
#include "kv/tessaron/gcserver_service_discovery.h"
#include "kv/tessaron/gcservice_manage_platform.h"
#include "kv/tessaron/start_gc.h"
#include "kv/tessaron/indexserver_register_service.h"
#include "kv/tessaron/kvserver_register_service.h"
#include "kv/tessaron/perf_stat_info.h"
#include "kv/tessaron/region_service.h"
#include "kv/tessaron/scale_task.h"
#include "kv/tessaron/space/slot_view_data.h"
#include "kv/tessaron/tessaron_cluster.h"
#include "rpc/server.h"
#include "slotmasterrpc.pb.h"
#include "tarnconsole.pb.h"

DECLARE_string(conf);

namespace quarn {
namespace tarn {
namespace kv {
namespace qz {

// The build's version and commit, for the log lines. Only the program knows them, so that a new commit
// relinks the program alone.
struct BuildVersion {
  const char* version = "unknown";
  const char* commit = "unknown";
};

// Whether a caller at `ip` (IPv4, network byte order) is the host of a server of the cluster this
// master knows, from memory only: one of `init_hosts` (the initial slot servers' hosts, network byte
// order; their index servers run there too), or the host of a slot server or GC server of the
// registry's space model. Index servers known only by their registration do not count: any address
// may register one. With the console's rule, this decides which callers may use the RPC server's
// descriptors kept in reserve (rpc::ServerOptions::is_known_peer); any thread.
bool IsClusterServerHost(uint32_t ip, const std::vector<uint32_t>& init_hosts);

class QZServerMain {
 public:
  // Runs Init; the arguments are not read (gflags has parsed them).
  QZServerMain(int argc, const char* const* argv, BuildVersion build = BuildVersion());
  // Term, then the members.
  ~QZServerMain();
  QZServerMain(const QZServerMain&) = delete;
  QZServerMain& operator=(const QZServerMain&) = delete;

  int Init(int argc, const char* const* argv);
  // 0, or the status that ended start-up, or the failing step's.
  int Start();
  // Waits until the process is asked to quit, stops the server and the threads; 0, or 1 when the
  // master stopped itself.
  int Run();
  void Stop();
  void Term();

  int status() const { return status_; }
  const std::string& endpoint() const { return endpoint_; }
  // The RPC server with every service this master serves (added by Init).
  const rpc::Server& server() const { return server_; }

  // The listen endpoint: `local_ip`:`port` when local_ip is set; else the first data-network
  // address (comma-separated list) that equals the host of an entry of qz_addr_list ("ip:port",
  // comma-separated), with `port`. Empty entries never match. 0, or -1 when none matches.
  static int ChooseLocalEndpoint(const std::string& local_ip, int64_t port, const std::string& qz_addr_list,
                                 const std::string& data_network_addr, std::string* endpoint);

 private:
  int GetQZLocalEndpoint();
  int GetSystemSlotNum(int32_t* slot_num);
  int GetInitSlotServerListFromEtcd(int32_t* init_slot_server_num);
  void GetIndexServerList();
  int InitSlotIndexServerView(std::vector<std::string>& index_servers);
  int InitServices(int32_t slot_num, int32_t init_slot_server_num);
  // Undoes a Start that failed after the RPC server started.
  void StopStarted();
  // The local command channel's module name of this master (cli::CliService::ModuleName).
  std::string LocalCommandModule() const;
  // Puts the client's key-value object behind leader_fence_ (before the client is shared).
  void FenceWrites(common::coordinator::Client* client) const;

  const BuildVersion build_;
  int32_t status_ = 0;
  int64_t election_ttl_ = 0;
  std::string endpoint_;
  rpc::Server server_;
  std::shared_ptr<common::coordinator::Client> client_;
  // The fence of every write of client_ and of the region service's client; shared with the registry.
  std::shared_ptr<LeaderFence> leader_fence_;
  std::vector<std::string> init_slot_servers_;
  std::vector<std::string> index_servers_;
  std::string coordinator_addr_;
  // Shared with the registry (Tessaron::ss_rg_service_ and the space model's fault recorder) until Term.
  std::shared_ptr<SlotServerRegisterService> slot_server_register_service_ =
      std::make_shared<SlotServerRegisterService>();
  // Made by InitServices; held by the registration service too.
  std::shared_ptr<IndexServerRegisterService> index_server_register_service_;
  DiscoveryServiceImpl discovery_service_;
  // The one performance store of the process; the registration service holds it too.
  std::shared_ptr<PerfStat> perf_stat_;
  std::shared_ptr<RegionServiceImpl> region_service_;
  std::unique_ptr<cli::CliService> cli_service_;
  // Kept for the life of the process; nothing in the master runs its operations yet.
  std::shared_ptr<ScaleTask> scale_task_;
  GCServerServiceImpl gc_server_service_;
  GCServerDiscoveryImpl gc_server_discovery_;
  // Not served over RPC; shares start_gc_ with the console.
  GCServiceForManagePlatform gc_manage_platform_;
  std::shared_ptr<StartGc> start_gc_;
  std::vector<SlotServerSlots> index_server_view_;
  int64_t index_view_version_ = 1;
  TessaronCommandServiceImpl command_service_;
  QZClusterServiceImpl cluster_service_;
  // Held by MasterConfig; set by Init.
  common::Configs* configs_ = nullptr;
  // Whether Start began the election (so that a failed Start and Stop end it).
  bool election_started_ = false;
};

}  // namespace qz
}  // namespace kv
}  // namespace tarn
}  // namespace quarn
