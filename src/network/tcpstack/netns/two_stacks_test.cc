// Two user-space stacks, each in a process of its own on one end of a veth pair (both ends inside
// namespaces): 100 MB each way at once through the "phtcp" socket layer, every byte checked. The processes
// are forked before anything of DPDK starts here, so this test needs a process of its own (ctest gives it
// one).
#include <gtest/gtest.h>

#include "network/tcpstack/netns/sock_peer_testutil.h"
#include "tests/netns/netns_testutil.h"

namespace quarn::tarn::tcpstack {
namespace {

namespace netns = ::quarn::tarn::testing::netns;
using testutil::SockJob;
using testutil::SockPeerProcess;
using testutil::SockPeerEnd;
using testutil::SockResult;
using testutil::SockWorkload;

TEST(TwoStacksTest, AHundredMegabytesEachWayBetweenTwoProcesses) {
  std::string why;
  if (!netns::Available(&why)) GTEST_SKIP() << why;
  std::string error;
  // The kernel keeps 198.18.0.2 on its end; the stack that shares that end answers for 198.18.0.3.
  std::unique_ptr<netns::VethPair> pair = netns::VethPair::Create("198.18.0.2/24", &error);
  ASSERT_NE(pair, nullptr) << error;
  constexpr uint64_t kBytes = 100ull << 20;
  SockJob job;
  job.workload = SockWorkload::kDuplex;
  job.port = 31000;
  job.server_ip = "198.18.0.3";
  job.bytes = kBytes;
  job.deadline = std::chrono::seconds(150);

  SockPeerEnd server_end{true, pair->kernel_ns(), pair->kernel_if(), "198.18.0.3"};
  SockPeerEnd client_end{true, pair->stack_ns(), pair->stack_if(), "198.18.0.1"};
  SockPeerProcess server, client;
  job.server = true;
  ASSERT_TRUE(server.Start(server_end, job));
  job.server = false;
  ASSERT_TRUE(client.Start(client_end, job));
  SockResult c = client.Wait(std::chrono::seconds(170));
  SockResult s = server.Wait(std::chrono::seconds(20));
  EXPECT_TRUE(c.ok) << c.error;
  EXPECT_TRUE(s.ok) << s.error;
  EXPECT_EQ(c.bytes, kBytes);
  EXPECT_EQ(s.bytes, kBytes);
  RecordProperty("client_seconds", std::to_string(c.seconds));
}

}  // namespace
}  // namespace quarn::tarn::tcpstack
