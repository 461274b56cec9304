// The POSIX transport where ports and addresses are the test's own: each test makes network namespaces
// joined by a veth pair (198.18.0.0/24 only inside them), so that the listening range 65408-65535 is free and
// a server can sit behind a real link. Needs root; skips otherwise.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "network/transport/internal.h"
#include "network/transport/posix_peer_testutil.h"
#include "network/transport/tcp_internal.h"
#include "network/transport/transport_testutil.h"
#include "tests/netns/netns_testutil.h"

namespace quarn::tarn::transport {
namespace {

namespace netns = quarn::tarn::testing::netns;

// Options for a POSIX-only context bound to `ip`, a dotted IPv4 address that inet_pton stores in
// network byte order.
InitOptions Options(const char* ip, int workers) {
  InitOptions o = testutil::GoodOptions(YV_TRANSPORT_POSIX_MASK);
  o.worker_num = static_cast<uint32_t>(workers);
  o.domains[0].io_depth = 256;
  o.domains[1].io_depth = 256;
  inet_pton(AF_INET, ip, o.ip_addr[0]);
  return o;
}

class PosixNetnsTest : public testutil::ContextTest {
 protected:
  // Without the needed rights the skip comes before the pair is made, and the test body does not
  // run. TearDown still does, with pair_ null, where reset does nothing.
  void SetUp() override {
    ContextTest::SetUp();
    std::string why;
    if (!netns::Available(&why)) GTEST_SKIP() << why;
    std::string error;
    pair_ = netns::VethPair::Create("198.18.0.2/24", &error);
    ASSERT_NE(pair_, nullptr) << error;
  }
  // The context is torn down before the pair, so the namespaces outlive what the base class still
  // has to close in them.
  void TearDown() override {
    ContextTest::TearDown();
    pair_.reset();
  }
  std::unique_ptr<netns::VethPair> pair_;
};

// Workers 0 and 1 serve the server kind and get the first two ports of the range, the second
// moving up because the first is taken. Worker 2 is a client only, and its port stays 0.
TEST_F(PosixNetnsTest, ServerWorkersListenFromTheFirstPortOfTheRange) {
  ASSERT_TRUE(netns::VethPair::RunIn(pair_->kernel_ns(), [&] {
    InitOptions o = Options("198.18.0.2", 3);
    ASSERT_EQ(YvInit(&o, testutil::kGoodMask), 0);
    yv_ctx* ctx = get_yv_ctx();
    const uint16_t services[] = {YV_SERVICE_SERVER, YV_SERVICE_SERVER, YV_SERVICE_CLIENT};
    for (uint16_t w = 0; w < 3; w++) {
      WorkerInitOptions wo{services[w]};
      ASSERT_EQ(YvWorkerInit(w, &wo), 0);
    }
    auto port = [&](int w) { return tcp_wrk_priv(&ctx->workers[w], YV_PRIV_KERNEL_TCP)->listen_port; };
    EXPECT_EQ(port(0), 65408);
    EXPECT_EQ(port(1), 65409);
    EXPECT_EQ(port(2), 0);
    for (uint16_t w = 0; w < 3; w++) YvWorkerExit(w);
    YvExit();
  }));
}

TEST_F(PosixNetnsTest, AWorkerFindsNoFreePortWhenAllAreTaken) {
  ASSERT_TRUE(netns::VethPair::RunIn(pair_->kernel_ns(), [&] {
    std::vector<int> taken;
    // Takes all 128 ports of the range. The zeroed address is the wildcard, so it also covers
    // 198.18.0.2. The counter is an int because a uint16_t would wrap after 65535 and the loop
    // would not end.
    for (int port = 65408; port <= 65535; port++) {
      int fd = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<uint16_t>(port));
      ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0) << port;
      taken.push_back(fd);
    }
    InitOptions o = Options("198.18.0.2", 1);
    ASSERT_EQ(YvInit(&o, testutil::kGoodMask), 0);
    WorkerInitOptions wo{YV_SERVICE_SERVER};
    // The search runs past the last port and stops at 65536, the number in the log line. The
    // failed start leaves worker 0 free to be started again as a client below.
    EXPECT_EQ(YvWorkerInit(0, &wo), YV_ERR_SOCK_CTX);
    EXPECT_TRUE(log_.Contains("failed to bind sock because of the listen port exceed range.<port:65536"));
    // A worker that does not serve the server kind needs no port.
    WorkerInitOptions client{YV_SERVICE_CLIENT};
    EXPECT_EQ(YvWorkerInit(0, &client), 0);
    YvWorkerExit(0);
    YvExit();
    for (int fd : taken) close(fd);
  }));
}

// The client on the stack's end of the pair, the server process behind the kernel's end.
TEST_F(PosixNetnsTest, MessagesCrossTheVethPairByteExact) {
  // The fixture gives an address only to the kernel's end, so the client's end needs its own in
  // the same subnet.
  ASSERT_EQ(netns::RunProgram(
                {"ip", "-n", pair_->stack_ns(), "addr", "add", "198.18.0.1/24", "dev", pair_->stack_if()}),
            0);
  const std::string kernel_ns = pair_->kernel_ns();
  testutil::ServerPeer peer({"198.18.0.2", 7000, 3, false}, [&] { netns::VethPair::Enter(kernel_ns); });
  ASSERT_TRUE(peer.WaitReady());
  testutil::PeerReport report;
  // The object is static so that the send callback, a lambda without captures, can reach it. It
  // therefore outlives one run of the test and is cleared first. Results are kept as a list for
  // each message so that a repeated completion shows up.
  struct Sent {
    std::mutex mu;
    std::map<uintptr_t, std::vector<uint32_t>> results;
  } static sent;
  sent.results.clear();
  ASSERT_TRUE(netns::VethPair::RunIn(pair_->stack_ns(), [&] {
    InitOptions o = Options("198.18.0.1", 2);
    ASSERT_EQ(YvInit(&o, testutil::kGoodMask), 0);
    yv_ctx* ctx = get_yv_ctx();
    // Room for the meta block and raw data of the work requests of both domains, plus 16 MiB. The
    // buffer is declared in this lambda and so lives until after YvExit.
    std::vector<char> mem(
        (yv_wr_total_num(ctx, 0) + yv_wr_total_num(ctx, 1)) * (ctx->meta_block + ctx->raw_len) + (16u << 20));
    ASSERT_GE(RegisterMems(mem.data(), mem.size()), 0);
    RegisterSendCallback(0, [](uint64_t, void* c, uint32_t ret) {
      std::lock_guard<std::mutex> l(sent.mu);
      sent.results[reinterpret_cast<uintptr_t>(c)].push_back(ret);
    });
    for (uint16_t w = 0; w < 2; w++) {
      WorkerInitOptions wo{YV_SERVICE_CLIENT};
      ASSERT_EQ(YvWorkerInit(w, &wo), 0);
    }
    // Polls both workers once. Each waiting loop below calls it, so that sends and completions go
    // on while the test waits.
    auto pump = [] {
      for (uint16_t w = 0; w < 2; w++) PollCompletion(w, YV_SERVICE_CLIENT, 0, 128);
    };
    EntityAddrT to{};
    inet_pton(AF_INET, "198.18.0.2", to.ip);
    to.port = htons(7000);
    ConnOptions co{1, YV_TRANSPORT_POSIX_MASK};
    uint64_t conn = OpenConnection(&to, &co, nullptr, nullptr);
    ASSERT_NE(conn, 0u);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!(yv_ep_flags(yv_ep_from_handle(ctx, conn)) & YV_EP_USABLE) &&
           std::chrono::steady_clock::now() < deadline)
      pump();
    const uint32_t total = 10000;
    // One meta buffer for each message, filled once and kept until after the exit, because a send
    // may complete long after SendMessage has returned.
    std::vector<std::string> metas(total, std::string(ctx->meta_block, '\0'));
    for (uint32_t seq = 0; seq < total; seq++) {
      // Six messages in a row cover each pair of the 2 local and 3 remote workers: seq 5 goes from
      // worker 1 to worker 2, and seq 6 starts again at 0 and 0.
      uint16_t w = static_cast<uint16_t>(seq % 2), r = static_cast<uint16_t>((seq / 2) % 3);
      testutil::FillPatternMeta(metas[seq].data(), seq, w, r);
      uint32_t len = testutil::CycleLen(seq);
      iovec iov[2] = {{metas[seq].data(), testutil::kPeerMetaLen},
                      {const_cast<char*>(testutil::PatternData(seq)), len}};
      // A message of length 0 has no payload part, so it is sent with the meta entry alone.
      BufVectorT msg{iov, len != 0 ? 2 : 1};
      Mode mode{0, 0, r};
      int ret, n = 0;
      // A full send queue is no failure: the loop polls to make room and tries again. The context
      // is seq + 1, so message 0 does not pass a null pointer.
      while ((ret = SendMessage(conn, w, &msg, 1, &mode, reinterpret_cast<void*>(uintptr_t{seq} + 1), &n)) ==
                 YV_ERR_SQ_FULL &&
             std::chrono::steady_clock::now() < deadline + std::chrono::seconds(30))
        pump();
      ASSERT_EQ(ret, 0) << seq;
    }
    deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
      pump();
      // The lock is taken after pump, not around it: the callback locks the same mutex, and a
      // std::mutex must not be locked twice by one thread.
      std::lock_guard<std::mutex> l(sent.mu);
      if (sent.results.size() == total || std::chrono::steady_clock::now() > deadline) break;
    }
    // A send completes once its bytes are in the socket; closing the connections while the peer still
    // reads could reset them, so the peer's count comes before the exit.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    do {
      pump();
      ASSERT_TRUE(peer.Report(&report));
    } while (report.ok + report.bad < total && std::chrono::steady_clock::now() < until);
    for (uint16_t w = 0; w < 2; w++) YvWorkerExit(w);
    YvExit();
  }));
  ASSERT_EQ(sent.results.size(), 10000u);
  // Each message must have exactly one result, and it must be 0; a second completion would make
  // the list {0, 0} and fail.
  for (const auto& [c, r] : sent.results) EXPECT_EQ(r, std::vector<uint32_t>{0}) << c;
  EXPECT_EQ(report.ok, 10000u);
  EXPECT_EQ(report.bad, 0u);
}

}  // namespace
}  // namespace quarn::tarn::transport
