// The etcd fixture's first start when a port it chose free is taken before etcd binds it (another test
// process, or an outgoing connection's local port, got it meanwhile): the server or the whole cluster
// moves to fresh ports and serves. A caller's compaction setting replaces the fixture's, and a paused
// server outlives the orphaning of the process group that started it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/coordinator/etcd/etcd_fixture_testutil.h"

namespace quarn {
namespace tarn {
namespace common {
namespace coordinator {
namespace etcd {
namespace {

using testing::EtcdCluster;
using testing::EtcdServer;

// A listening socket on 127.0.0.1:port for as long as it lives: etcd cannot bind that port.
class TakenPort {
 public:
  explicit TakenPort(int port) : port_(port) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    ok_ = fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 && listen(fd_, 1) == 0;
  }
  TakenPort(const TakenPort&) = delete;
  TakenPort& operator=(const TakenPort&) = delete;
  ~TakenPort() {
    if (fd_ >= 0) close(fd_);
  }
  bool ok() const { return ok_; }
  int port() const { return port_; }

 private:
  int port_;
  int fd_ = -1;
  bool ok_ = false;
};

int PeerPort(const std::string& peer_url) { return std::stoi(peer_url.substr(peer_url.rfind(':') + 1)); }

struct TakenCase {
  const char* name;
  bool peer;  // the peer port is taken, else the client port
};

constexpr TakenCase kTakenCases[] = {{"client port", false}, {"peer port", true}};

TEST(EtcdFixtureTest, AServerWhosePortWasTakenStartsOnFreshPorts) {
  for (const TakenCase& c : kTakenCases) {
    SCOPED_TRACE(c.name);
    EtcdServer server;
    TakenPort taken(c.peer ? PeerPort(server.peer_url()) : server.client_port());
    ASSERT_TRUE(taken.ok());
    ASSERT_TRUE(server.Start()) << server.last_error();
    EXPECT_TRUE(server.running());
    EXPECT_NE(c.peer ? PeerPort(server.peer_url()) : server.client_port(), taken.port());
  }
}

TEST(EtcdFixtureTest, AClusterWithAMemberWhosePortWasTakenStartsOnFreshPorts) {
  for (const TakenCase& c : kTakenCases) {
    SCOPED_TRACE(c.name);
    EtcdCluster cluster(3);
    EtcdServer& last = cluster.member(2);
    TakenPort taken(c.peer ? PeerPort(last.peer_url()) : last.client_port());
    ASSERT_TRUE(taken.ok());
    ASSERT_TRUE(cluster.Start()) << cluster.last_error();
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(cluster.member(i).running()) << i;
    EXPECT_NE(c.peer ? PeerPort(last.peer_url()) : last.client_port(), taken.port());
    // The members formed one cluster on their new ports.
    int leader = -1;
    for (int i = 0; i < 100 && leader < 0; ++i) {
      leader = cluster.LeaderIndex();
      if (leader < 0) usleep(100 * 1000);
    }
    EXPECT_GE(leader, 0) << "no member reports a leader";
  }
}

// etcd's command line, one argument each, as the kernel has it.
std::vector<std::string> CommandLine(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  size_t start = 0;
  for (size_t end; (end = all.find('\0', start)) != std::string::npos; start = end + 1) {
    args.push_back(all.substr(start, end - start));
  }
  return args;
}

std::vector<std::string> CompactionArgs(pid_t pid) {
  std::vector<std::string> out;
  for (const std::string& arg : CommandLine(pid)) {
    if (arg.rfind("--auto-compaction-", 0) == 0) out.push_back(arg);
  }
  return out;
}

// A campaign that reads the whole history at its end runs its members without compaction: the
// fixture's own periodic compaction is not added beside the caller's setting (etcd would take the last).
TEST(EtcdFixtureTest, ACallersCompactionSettingReplacesTheFixtures) {
  EtcdCluster cluster(3, {}, {"--auto-compaction-retention=0"});
  ASSERT_TRUE(cluster.Start()) << cluster.last_error();
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(CompactionArgs(cluster.member(i).pid()), std::vector<std::string>{"--auto-compaction-retention=0"})
        << "member " << i;
  }
  EtcdServer plain;
  ASSERT_TRUE(plain.Start()) << plain.last_error();
  EXPECT_EQ(CompactionArgs(plain.pid()),
            (std::vector<std::string>{"--auto-compaction-mode=periodic", "--auto-compaction-retention=5m"}));
}

// The leader of a session of its own (setsid) with a starter in a group of its own that starts a
// server, pauses it and tells the leader to end, which orphans the starter's group. The starter waits
// until the test has reaped the leader (`reaped`: the leader's exit, and with it the orphaning, is then
// complete), looks whether the orphaning woke or ended the paused server, resumes it and waits until it
// answers; it writes to `result` 'a' (it stood still through the orphaning and answers once resumed),
// 'w' (the orphaning woke it), 'd' (it died), 'n' (it did not answer once resumed), 'r' (no word of the
// reaping) or 'e' (it did not start). Runs in a fresh image of the test binary, before anything in it
// started gRPC threads (the starter's fork would not carry them).
[[noreturn]] void LeadAnOrphanedStarter(int result, int reaped) {
  if (setsid() < 0) _exit(2);
  int go[2];
  if (pipe(go) != 0) _exit(2);
  const pid_t starter = fork();
  if (starter < 0) _exit(2);
  if (starter == 0) {
    close(go[0]);
    if (setpgid(0, 0) != 0) _exit(2);
    // The starter outlives the SIGHUP its own group gets; the server's handler is reset by exec.
    struct sigaction hup = {};
    hup.sa_handler = [](int) {};
    sigaction(SIGHUP, &hup, nullptr);
    char verdict = 'e';
    {
      EtcdServer server;
      if (server.Start()) {
        server.Pause();  // returns once every thread of it has stopped
        verdict = 'r';
        pollfd told = {reaped, POLLIN, 0};
        char x = 0;
        if (write(go[1], "x", 1) == 1 && poll(&told, 1, 60 * 1000) == 1 && read(reaped, &x, 1) == 1) {
          // The orphaning's SIGHUP and SIGCONT went out while the leader exited, before the test could
          // reap it; a SIGCONT is recorded at once, before the woken server runs.
          siginfo_t woken = {};
          const int looked =
              waitid(P_PID, static_cast<id_t>(server.pid()), &woken, WEXITED | WCONTINUED | WNOHANG | WNOWAIT);
          if (looked == 0 && woken.si_pid == server.pid()) {
            verdict = woken.si_code == CLD_CONTINUED ? 'w' : 'd';
          } else {
            server.Resume();
            verdict = server.WaitUntilAnswering(std::chrono::seconds(20)) ? 'a' : 'n';
          }
        }
      }
    }
    _exit(write(result, &verdict, 1) == 1 ? 0 : 3);
  }
  close(go[1]);
  char x = 0;
  (void)!read(go[0], &x, 1);
  _exit(0);  // the starter's group is orphaned now
}

// "<result fd>:<reaped fd>" for the fresh image that leads the starter.
constexpr char kOrphanRole[] = "TARN_TEST_ORPHANED_STARTER_FDS";

// A paused server stays up when the process group of the process that started it is orphaned (its
// last member with a parent elsewhere in the session ends, as when the shell that started a test run in
// the background exits): the kernel then sends SIGHUP, which ends etcd, and SIGCONT to every member of a
// group that holds a stopped process.
TEST(EtcdFixtureTest, APausedServerOutlivesItsStartersGroupBeingOrphaned) {
  if (const char* fds = std::getenv(kOrphanRole)) {
    int result = -1, reaped = -1;
    if (std::sscanf(fds, "%d:%d", &result, &reaped) != 2) _exit(2);
    LeadAnOrphanedStarter(result, reaped);
  }
  int result[2];
  ASSERT_EQ(pipe(result), 0);
  // A socket, so that telling a starter that is gone already raises no SIGPIPE.
  int reaped[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, reaped), 0);
  const std::string fds = std::to_string(result[1]) + ":" + std::to_string(reaped[0]);
  const std::string filter = "--gtest_filter=EtcdFixtureTest.APausedServerOutlivesItsStartersGroupBeingOrphaned";
  const pid_t leader = fork();
  ASSERT_GE(leader, 0);
  if (leader == 0) {
    close(result[0]);
    close(reaped[1]);
    setenv(kOrphanRole, fds.c_str(), 1);
    execl("/proc/self/exe", "etcd_fixture_orphan", filter.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  close(result[1]);
  close(reaped[0]);
  int status = 0;
  ASSERT_EQ(waitpid(leader, &status, 0), leader);
  EXPECT_EQ(send(reaped[1], "x", 1, MSG_NOSIGNAL), 1);
  close(reaped[1]);
  pollfd ready = {result[0], POLLIN, 0};
  ASSERT_EQ(poll(&ready, 1, 120 * 1000), 1);
  char verdict = 0;
  ASSERT_EQ(read(result[0], &verdict, 1), 1);
  close(result[0]);
  const std::map<char, const char*> why = {
      {'w', "the orphaning of its starter's group woke the paused server (SIGCONT, with SIGHUP)"},
      {'d', "the paused server died with its group's orphaning"},
      {'n', "the server did not answer once resumed"},
      {'r', "the starter was not told that its leader had been reaped"},
      {'e', "the server did not start"},
  };
  EXPECT_EQ(verdict, 'a') << (why.count(verdict) != 0 ? why.at(verdict) : "the starter ended without a verdict");
}

}  // namespace
}  // namespace etcd
}  // namespace coordinator
}  // namespace common
}  // namespace tarn
}  // namespace quarn
