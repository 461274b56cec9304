// Helpers of the multi-process tests: one etcd per test suite (the coordinator's fixture), a working
// directory per test with configuration and log settings per master, real `tessaron` processes started
// and signalled by pid, the seeding tools run to completion, and RPC calls to the masters from a
// chosen loopback address.
//
// Thread safety: driven by the test thread.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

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

// One `tessaron` process: its configuration file, its log directory, its pid.
class MasterProcess {
 public:
  MasterProcess(std::string conf_path, std::string log_dir, int port);
  // SIGKILL when it still runs.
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
  // Every log file of the master and its standard output and error, concatenated.
  std::string Logs() const;

 private:
  const std::string conf_path_;
  const std::string log_dir_;
  const int port_;
  pid_t pid_ = -1;
};

// One etcd for the suite, wiped before each test; masters with their own configuration each.
class MasterClusterTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite();
  static void TearDownTestSuite();
  void SetUp() override;
  void TearDown() override;

  // Writes the configuration of a master on `port` among `ports` (qz_addr_list) and its log settings;
  // `extra` lines join the [tessaron] section. Returns the configuration's path.
  std::string WriteConf(int port, const std::vector<int>& ports, const std::vector<std::string>& extra = {});
  // A master over WriteConf(port, ports, extra), started; returned once it listens or has exited. A
  // port chosen free may be taken by another process before the master binds it: the master then
  // starts again on a fresh port (its address tells which), and later configurations list that one.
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
};

}  // namespace integration
}  // namespace tarn
}  // namespace quarn
