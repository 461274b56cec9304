// A master in this process that serves the console over a real etcd (one per suite, emptied before
// each test), for table tests of the console commands. The master is wired as the process object
// wires it: the registry over the fake chunk and file-system managers of MasterOverEtcdTest; the slot
// server registration, region, cluster, GC-server and console services on one RPC server on
// 127.0.0.1; the migration, scale and status services, the performance store and the GC starter; a
// local command service of the test's own name, to which the console forwards; and a real election.
//
// The registry is one per process, so the other master of the pair is a rival candidate of the same
// election named "127.0.0.1:<free port>": Follow() lets the rival lead while this master stands by
// (the console then names the rival), Lead() lets this master win (the rival, if any, resigns first),
// and BecomeLeader runs on the election thread as in the real master. Before either, the test may
// store what the leader restores (Store* helpers, switch and space keys). The registry's coordinator
// client fails or holds chosen puts on request (registry_client_), for the switches' failed writes.
//
// Answers come through the RPC (Console) or through tarn_sim_console (ConsoleTool). A caller address
// outside loopback can be injected for the access check (InjectCallerIp; needs the sync points).
//
// Thread safety: driven by the test thread; the master's threads and the simulated peers run on their
// own.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/coordinator/client.h"
#include "common/tool_runner_testutil.h"
#include "kv/tessaron/cmd/cli_service.h"
#include "kv/tessaron/command_service.h"
#include "kv/tessaron/election/tessaron_election.h"
#include "kv/tessaron/gc_server_service.h"
#include "kv/tessaron/integration/master_fakes_testutil.h"
#include "kv/tessaron/integration/sim_peers_testutil.h"
#include "kv/tessaron/kvserver_register_service.h"
#include "kv/tessaron/migrate_slots_service.h"
#include "kv/tessaron/perf_stat_info.h"
#include "kv/tessaron/region_service.h"
#include "kv/tessaron/start_gc.h"
#include "kv/tessaron/tessaron_cluster.h"
#include "rpc/server.h"

namespace quarn {
namespace tarn {
namespace kv {
namespace qz {
namespace testutil {

// Runs tarn_sim_console against `address` with `words`, killed after `timeout`; its standard output
// without the one line feed the tool adds.
common::testutil::ToolRun RunConsoleTool(const std::string& address, const std::vector<std::string>& words,
                                         std::chrono::milliseconds timeout = std::chrono::minutes(2));

class ConsoleOverEtcdTest : public MasterOverEtcdTest {
 protected:
  static constexpr int32_t kSlotCount = 64;
  static constexpr int64_t kElectionTtl = 3;

  void SetUp() override;
  void TearDown() override;

  // ---- leadership ----
  void Follow();
  void Lead();

  // ---- answers ----
  // One request from 127.0.0.1 (or the injected address) through the RPC; the call must not fail.
  std::string Console(const std::vector<std::string>& words);
  // The same through tarn_sim_console; its exit status must be `status` (2: an error answer).
  std::string ConsoleTool(const std::vector<std::string>& words, int status = 0);
  // Requests seem to come from `ip` (dotted) until ClearInjectedCaller; false without sync points.
  bool InjectCallerIp(const std::string& ip);
  void ClearInjectedCaller();

  // ---- what the leader restores (before Follow or Lead) ----
  // Space `id` named `name` (meta file system "fs1", meta pool 3, data pools `pools`) with its slot view
  // (`servers`: "ip:port" and slots, state normal) and its GC servers (state "in").
  void StoreSpace(uint32_t id, const std::string& name, const std::vector<std::pair<std::string, std::set<int>>>& servers,
                  const std::vector<std::string>& gc_servers = {}, const std::vector<int32_t>& pools = {4});
  // A READY region record "1_<entity>_<index>" of `sn` and `version` on `slot`, and its sn index.
  void StoreRegion(const std::string& entity, int index, int64_t sn, int64_t version, int32_t slot);

  // "127.0.0.1:<port>" of this master's RPC server.
  const std::string& address() const { return address_; }
  // The rival's name; empty before Follow.
  const std::string& rival() const { return rival_; }
  const std::string& conf_path() const { return conf_path_; }
  // The module name of the local command service the console forwards to.
  const std::string& cli_module() const { return cli_module_; }

  // The registry's coordinator client: the suite's client, with chosen puts failing or held.
  std::shared_ptr<PutFailingClient> registry_client_;
  TessaronCommandServiceImpl console_;
  std::shared_ptr<SlotServerRegisterService> registration_;
  std::shared_ptr<RegionServiceImpl> region_service_;
  std::shared_ptr<MigrateSlotsService> migration_;
  std::shared_ptr<PerfStat> perf_stat_;
  std::shared_ptr<StartGc> start_gc_;
  GCServerServiceImpl gc_server_service_;
  QZClusterServiceImpl cluster_service_;
  // SIGTERMs the registry would have raised.
  std::shared_ptr<std::atomic<int>> stops_ = std::make_shared<std::atomic<int>>(0);

 private:
  void WriteConfig();
  void StartElection();

  rpc::Server server_;
  std::string address_;
  std::string conf_path_;
  std::string cli_module_;
  std::unique_ptr<cli::CliService> cli_;
  std::shared_ptr<common::coordinator::Client> election_client_;
  std::shared_ptr<TessaronElection> election_;
  bool election_started_ = false;
  std::string rival_;
  int64_t rival_lease_ = 0;
  std::shared_ptr<common::coordinator::Election> rival_election_;
  bool injected_ = false;
};

}  // namespace testutil
}  // namespace qz
}  // namespace kv
}  // namespace tarn
}  // namespace quarn
