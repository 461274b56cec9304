// The etcd fixture's first start when a port it chose free is taken before etcd binds it (another test
// process, or an outgoing connection's local port, got it meanwhile): the server or the whole cluster
// moves to fresh ports and serves.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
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

}  // namespace
}  // namespace etcd
}  // namespace coordinator
}  // namespace common
}  // namespace tarn
}  // namespace quarn
