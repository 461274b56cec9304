// A real etcd server for tests: one single-member etcd (/usr/bin/etcd, or $TARN_ETCD_BIN) on free
// loopback ports with its data in a temporary directory, started, stopped, paused (SIGSTOP), resumed
// and restarted (same ports, same data) by the test.
//
// Use from any module's tests: link the test binary with the CMake target tarn_etcd_fixture, give it
// the ctest label "etcd" (`ctest -L etcd` / `-LE etcd` select such tests), and start one server per
// fixture:
//
//   EtcdServer etcd;
//   ASSERT_TRUE(etcd.Start()) << etcd.last_error() << " (log: " << etcd.log_path() << ")";
//   auto client = coordinator::Builder("etcd", etcd.endpoint()).NewClient();
//
// Timing that is not about a real etcd (deadlines, renewals, pauses) is better tested on a FakeClock
// (common/clock.h) against the in-process fakes of etcd_fake_server_testutil.h, in the unit tests.
//
// Not thread-safe: one test thread drives it. The server is killed and its directory removed when
// the object goes, and the server dies with the test process (parent-death signal), so a crashed
// test leaves no etcd behind.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace quarn {
namespace tarn {
namespace common {
namespace coordinator {
namespace etcd {
namespace testing {

// True when process `pid` holds a socket listening on 127.0.0.1:`port`: tells a server started by the
// test from another process's that took a port chosen free a moment before.
bool ListensOn(pid_t pid, int port);

class EtcdServer {
 public:
  // extra_args are added to etcd's command line (e.g. "--auth-token-ttl=2"). One that sets
  // "--auto-compaction-retention" replaces the fixture's own compaction settings ("=0": no compaction,
  // for a test that reads the whole history however long it runs).
  explicit EtcdServer(std::vector<std::string> extra_args = {});
  EtcdServer(const EtcdServer&) = delete;
  EtcdServer& operator=(const EtcdServer&) = delete;
  ~EtcdServer();

  // Starts etcd and waits until it answers a gRPC request (or timeout passes); false on failure, with
  // the reason in last_error() and etcd's own output in log_path().
  bool Start(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // SIGTERM, then SIGKILL when it has not exited within a few seconds; waits for the process.
  void Stop();
  // SIGSTOP / SIGCONT: the process holds its sockets but answers nothing while paused. Pause returns
  // once every thread of etcd has stopped.
  void Pause();
  void Resume();
  // SIGKILL, and waits for the process: a member that dies at once, as in a crash.
  void Kill();
  // Stop, then Start on the same ports and data directory.
  bool Restart(std::chrono::milliseconds timeout = std::chrono::seconds(20));

  bool running() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  // "127.0.0.1:<client port>".
  std::string endpoint() const;
  int client_port() const { return client_port_; }
  const std::string& data_dir() const { return data_dir_; }
  const std::string& log_path() const { return log_path_; }
  const std::string& last_error() const { return last_error_; }

  // For EtcdCluster: the member's name and etcd's --initial-cluster text (empty: a cluster of one).
  void SetMember(std::string name, std::string initial_cluster);
  // More loopback addresses the client port listens on beside 127.0.0.1 (from the next start on): a
  // test that drops the traffic to one of them cuts only the clients it gave that address.
  void SetExtraClientHosts(std::vector<std::string> hosts) { extra_client_hosts_ = std::move(hosts); }
  std::string peer_url() const;
  // Starts the process without waiting for it to serve; WaitUntilAnswering waits.
  bool Launch();
  bool WaitUntilAnswering(std::chrono::milliseconds timeout);

 private:
  friend class EtcdCluster;
  // A first start that fails (a port chosen free was taken before etcd bound it) is tried again on fresh
  // ports this many times in all.
  static constexpr int kFirstStartAttempts = 3;

  bool StartOnce(std::chrono::milliseconds timeout);
  // Before a first start: new free ports and an empty data directory, for a start that lost a port.
  void MoveToFreshPorts();

  std::vector<std::string> extra_args_;
  std::vector<std::string> extra_client_hosts_;
  std::string name_ = "tarn-test";
  std::string initial_cluster_;
  std::string base_dir_;  // temporary directory: data/ and etcd.log
  std::string data_dir_;
  std::string log_path_;
  int client_port_ = 0;
  int peer_port_ = 0;
  pid_t pid_ = -1;
  bool started_once_ = false;  // ports are fixed from the first successful start on
  std::string last_error_;
};

// Several etcd members on loopback ports forming one new cluster, each as an EtcdServer (Kill one to
// make the others elect a new leader). Not thread-safe, as EtcdServer.
class EtcdCluster {
 public:
  // extra_client_hosts: as EtcdServer::SetExtraClientHosts, for every member; extra_args: as
  // EtcdServer's, for every member.
  explicit EtcdCluster(int members = 3, std::vector<std::string> extra_client_hosts = {},
                       std::vector<std::string> extra_args = {});
  EtcdCluster(const EtcdCluster&) = delete;
  EtcdCluster& operator=(const EtcdCluster&) = delete;

  // Starts every member and waits until each answers; false with last_error() on failure. Ports are
  // fixed once it succeeded (read them after it).
  bool Start(std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // "127.0.0.1:a,127.0.0.1:b,...": the client endpoints of every member.
  std::string endpoints() const;
  // The running member that is the leader (asked with etcdctl), or -1 when none says so.
  int LeaderIndex() const;
  EtcdServer& member(int i) { return *members_[static_cast<size_t>(i)]; }
  const std::string& last_error() const { return last_error_; }

 private:
  bool StartOnce(std::chrono::milliseconds timeout);

  std::vector<std::unique_ptr<EtcdServer>> members_;
  std::string last_error_;
};

}  // namespace testing
}  // namespace etcd
}  // namespace coordinator
}  // namespace common
}  // namespace tarn
}  // namespace quarn
