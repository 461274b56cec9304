// Helpers of the multi-process tests: one etcd per test suite (the coordinator's fixture), a working
// directory per test with configuration and log settings per master, real `tessaron` processes started
// and signalled by pid, the seeding tools run to completion, RPC calls to the masters from a chosen
// loopback address, and local commands to them.
//
// Every master a test starts has a local command queue of its own: a master alone in its qz_addr_list
// would be "tessaron", a name of the whole machine (another test's lone master, another checkout's, a
// local cluster's first master), so the configuration lists beside it an address of its host where
// nothing listens (port 1), and its queue is "tessaron-<port>", named after the port it holds. A test of
// the name "tessaron" itself calls HoldLoneMasterName first: its lone masters are then alone, and the
// machine-wide lock of the local cluster keeps every other user of the name away while the test runs.
// The suite's tests of that name run one at a time through ctest (tests/integration/CMakeLists.txt), so
// none of them waits for another; a holder from outside the suite makes them skip at once.
//
// Thread safety: driven by the test thread, except QueryLoop's own thread.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/cli/localcli_queue.h"
#include "common/coordinator/client.h"
#include "common/coordinator/etcd/etcd_fixture_testutil.h"
#include "common/tool_runner_testutil.h"
#include "slotmasterrpc.pb.h"

namespace quarn {
namespace tarn {
namespace integration {

// Programs run to completion (seeders, tools) and started apart (masters, scripts) go through the
// shared test runner.
using common::testutil::RunTool;
using common::testutil::Spawn;
using common::testutil::ToolRun;

// A port on 127.0.0.1 that nobody listens on right now.
int FreePort();

// Polls `done` every 50 ms until it is true or `limit` has passed; its last answer.
bool Eventually(const std::function<bool()>& done, std::chrono::milliseconds limit);

// One `tessaron` process: its configuration file, its log directory, its pid, its local command module.
class MasterProcess {
 public:
  MasterProcess(std::string conf_path, std::string log_dir, int port, std::string module);
  // SIGKILL when it still runs. A master that was killed cannot remove its local command queue: what
  // it left is removed here, unless a live process holds the name.
  ~MasterProcess();
  MasterProcess(const MasterProcess&) = delete;
  MasterProcess& operator=(const MasterProcess&) = delete;

  // Starts `tessaron --conf=<conf_path>` plus `extra_args`, standard output and error into the log
  // directory.
  bool Start(const std::vector<std::string>& extra_args = {});
  // True once it listens on its port; false when it exits first (left to WaitExit to reap) or after
  // `timeout`.
  bool WaitListening(std::chrono::milliseconds timeout);
  void Signal(int sig);
  // The exit status once it has exited within `timeout`; nothing otherwise (it keeps running).
  std::optional<int> WaitExit(std::chrono::milliseconds timeout);
  bool running() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  int port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  // The module of its local command queue (`tarn <module> ...`).
  const std::string& module() const { return module_; }
  // Every log file of the master and its standard output and error, concatenated.
  std::string Logs() const;

 private:
  const std::string conf_path_;
  const std::string log_dir_;
  const int port_;
  const std::string module_;
  pid_t pid_ = -1;
};

// `tarn <module> <words...>` as the tarn tool sends it, from this process, with a reply wait of 3 s:
// "<code>:<answer>".
std::string LocalCommand(const std::string& module, const std::vector<std::string>& words);

// `expand --query` to each of `modules` every 200 ms from a thread of its own, as an operator's
// script might send it, until destroyed; the answers are not looked at.
class QueryLoop {
 public:
  explicit QueryLoop(std::vector<std::string> modules);
  ~QueryLoop();
  QueryLoop(const QueryLoop&) = delete;
  QueryLoop& operator=(const QueryLoop&) = delete;

  // Commands sent so far, answered or not.
  int sent() const { return sent_.load(); }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<int> sent_{0};
  std::thread thread_;
};

// One `expand --query` written into the queue of `module` by this process itself, with a reply queue
// of its own: for a test that must know the master has taken the command before it goes on.
class QueryInFlight {
 public:
  explicit QueryInFlight(const std::string& module);
  QueryInFlight(const QueryInFlight&) = delete;
  QueryInFlight& operator=(const QueryInFlight&) = delete;

  // The command went into the queue.
  bool sent() const { return sent_; }
  // The receiver has taken it off its queue (and runs it, or has).
  bool Taken() const;
  // "<code>:<answer>" once the answer came within `wait`; "" otherwise.
  std::string Answer(std::chrono::milliseconds wait);

 private:
  const std::string queue_name_;
  std::unique_ptr<common::cli::Queue> reply_;
  bool sent_ = false;
};

// The lock that anything using a fixed name of the local cluster holds (scripts/hostile-figures.sh and a
// local cluster under `flock`, and the suite's tests of the name "tessaron"): its first master's queue
// name "tessaron" is one of them.
constexpr char kLocalClusterLock[] = "/tmp/tarn-local-cluster.lock";

// One etcd for the suite, wiped before each test; masters with their own configuration each.
class MasterClusterTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite();
  static void TearDownTestSuite();
  void SetUp() override;
  void TearDown() override;

  // Writes the configuration of a master on `port` among `ports` (qz_addr_list, with the address where
  // nothing listens beside a lone master) and its log settings; `extra` lines join the [tessaron]
  // section. Returns the configuration's path.
  std::string WriteConf(int port, const std::vector<int>& ports, const std::vector<std::string>& extra = {});
  // The qz_addr_list entries of a master among `ports`.
  std::vector<std::string> MasterList(const std::vector<int>& ports) const;
  // Whether `master` (at `address`) found its queue name held by a live process; waits for the end of
  // its start-up.
  bool QueueNameTaken(const MasterProcess& master, const std::string& address);
  // Takes the machine-wide lock of the local cluster (kLocalClusterLock), held until the test ends;
  // masters alone in `ports` are then alone in their qz_addr_list too, with the queue name "tessaron".
  // "" once held; otherwise why the test cannot have the name, at once and holding nothing: another
  // process holds the lock, or the queue name itself (a local cluster started without the lock).
  std::string HoldLoneMasterName();
  // A master over WriteConf(port, ports, extra), started; returned once it listens and has made its
  // local command queue, or has exited. A port chosen free may be taken by another process before the
  // master binds it, and a process on another address may hold the same port and the queue name made
  // of it: the master then starts again on a fresh port (its address tells which), and later
  // configurations list that one.
  MasterProcess* StartMaster(int port, const std::vector<int>& ports,
                             const std::vector<std::string>& extra = {});
  // qz_seeder: 64 slots, slot server 127.0.0.1, pools "3 4,5".
  void Seed();

  // The leader a master names, "" when it cannot.
  std::string QueryLeader(const MasterProcess& master);
  // GetSpaceConfig to `master`, connecting from `from_ip`.
  slotmasterpb::GetSpaceConfigResponse GetSpaceConfig(const MasterProcess& master, const std::string& from_ip,
                                                      const std::string& host,
                                                      slotmasterpb::RequestRole role);
  slotmasterpb::QueryPoolInfoResponse QueryPoolInfo(const MasterProcess& master);
  // Waits until some master answers QueryLeader naming a leader that all answering masters agree on;
  // "" after `timeout`.
  std::string WaitForLeader(const std::vector<MasterProcess*>& masters, std::chrono::milliseconds timeout);

  // Waits until `master` serves as leader (its leader guard no longer refuses); false after `timeout`.
  bool WaitUntilLeads(const MasterProcess& master, std::chrono::milliseconds timeout);

  void Put(const std::string& key, const std::string& value);
  std::optional<std::string> Get(const std::string& key);
  std::vector<common::coordinator::KeyValue> GetPrefix(const std::string& prefix);

  static common::coordinator::etcd::testing::EtcdServer* etcd_;
  std::shared_ptr<common::coordinator::Client> client_;
  std::string dir_;
  std::vector<std::unique_ptr<MasterProcess>> masters_;
  std::map<int, int> moved_ports_;  // a port another process took -> the one its master got instead
  int lone_name_lock_ = -1;          // the local cluster's lock while HoldLoneMasterName holds it
};

}  // namespace integration
}  // namespace tarn
}  // namespace quarn
