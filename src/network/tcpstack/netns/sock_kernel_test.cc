// Event polling and the "phtcp" socket layer against the Linux kernel's TCP: the events a kernel peer causes,
// the table's listen and connect, and the socket layer's echo server serving kernel clients of the peer's
// namespace.
#include "network/tcpstack/eventpoll.h"
#include "network/tcpstack/netns/tcp_kernel_fixture.h"
#include "network/tcpstack/sock.h"
#include "network/tcpstack/sock_echo_testutil.h"

namespace quarn::tarn::tcpstack {
namespace {

class SockKernelTest : public TcpKernelTest {
 protected:
  int Register(int ep, int id, uint32_t events, uint64_t data) {
    ustk_epoll_event ev{events, data};
    return ustk_epoll_ctl(mctx_, ep, USTK_EPOLL_CTL_ADD, id, &ev);
  }

  // Pumps the core and collects what the epoll returns until want(events) or the time is up.
  std::vector<ustk_epoll_event> WaitFor(int ep, const std::function<bool(const std::vector<ustk_epoll_event>&)>& want) {
    std::vector<ustk_epoll_event> got;
    PumpUntil([&] {
      ustk_epoll_event out[16];
      int n = ustk_epoll_wait(mctx_, ep, out, 16, 0);
      for (int i = 0; i < n; i++) got.push_back(out[i]);
      return want(got);
    });
    return got;
  }

  // Everything the epoll returns within a few rounds of the core.
  std::vector<ustk_epoll_event> Drain(int ep) {
    std::vector<ustk_epoll_event> got;
    for (int round = 0; round < 20; round++) {
      Pump();
      ustk_epoll_event out[16];
      int n = ustk_epoll_wait(mctx_, ep, out, 16, 0);
      for (int i = 0; i < n; i++) got.push_back(out[i]);
    }
    return got;
  }

  int SocketsInUse() {
    int n = 0;
    for (int i = 0; i < CONFIG.max_concurrency; i++) n += GetSocket(mctx_, i)->type != USTK_SOCK_UNUSED;
    return n;
  }

  static bool Has(const std::vector<ustk_epoll_event>& got, uint64_t data, uint32_t event) {
    for (const ustk_epoll_event& e : got) {
      if (e.data == data && e.events == event) return true;
    }
    return false;
  }
};

TEST_F(SockKernelTest, AKernelPeerCausesReadCloseAndRearmEvents) {
  ASSERT_NO_FATAL_FAILURE(StartCore());
  int ep = ustk_epoll_create1(mctx_, 0);
  ASSERT_GE(ep, 0);
  int lt = -1, lt_k = -1, et = -1, et_k = -1;
  ASSERT_NO_FATAL_FAILURE(Connect(9001, &lt, &lt_k));
  ASSERT_NO_FATAL_FAILURE(Connect(9002, &et, &et_k));
  ASSERT_EQ(Register(ep, lt, EPOLLIN | EPOLLRDHUP, 1), 0);
  ASSERT_EQ(Register(ep, et, EPOLLIN | EPOLLET, 2), 0);
  EXPECT_TRUE(Drain(ep).empty()) << "nothing to read yet";

  // Data gives EPOLLIN.
  ASSERT_EQ(write(lt_k, "0123456789", 10), 10);
  ASSERT_EQ(write(et_k, "0123456789", 10), 10);
  auto got = WaitFor(ep, [](const auto& g) { return Has(g, 1, EPOLLIN) && Has(g, 2, EPOLLIN); });
  ASSERT_TRUE(Has(got, 1, EPOLLIN));
  ASSERT_TRUE(Has(got, 2, EPOLLIN));

  // A read in part: the level-triggered socket is told again, the edge-triggered one is not.
  char buf[16];
  ASSERT_EQ(ustk_recv(mctx_, lt, buf, 4, 0), 4);
  ASSERT_EQ(ustk_recv(mctx_, et, buf, 4, 0), 4);
  got = Drain(ep);
  EXPECT_TRUE(Has(got, 1, EPOLLIN));
  EXPECT_FALSE(Has(got, 2, EPOLLIN));
  ASSERT_EQ(ustk_recv(mctx_, lt, buf, sizeof(buf), 0), 6);
  ASSERT_EQ(ustk_recv(mctx_, et, buf, sizeof(buf), 0), 6);
  EXPECT_TRUE(Drain(ep).empty());

  // The peer's FIN: EPOLLRDHUP where it was asked for, else EPOLLHUP.
  ASSERT_EQ(shutdown(lt_k, SHUT_WR), 0);
  ASSERT_EQ(shutdown(et_k, SHUT_WR), 0);
  got = WaitFor(ep, [](const auto& g) { return Has(g, 1, EPOLLRDHUP) && Has(g, 2, EPOLLHUP); });
  EXPECT_TRUE(Has(got, 1, EPOLLRDHUP));
  EXPECT_TRUE(Has(got, 2, EPOLLHUP));
  EXPECT_FALSE(Has(got, 1, EPOLLHUP));

  EXPECT_EQ(ustk_close(mctx_, lt), 0);
  EXPECT_EQ(ustk_close(mctx_, et), 0);
  EXPECT_EQ(ustk_close(mctx_, ep), 0);
  ASSERT_TRUE(PumpUntil([&] { return mgr_->flow_cnt == 0; }));
  ExpectPoolsFull();
}

TEST_F(SockKernelTest, ARefusedConnectIsAnErrorAndADrainedWindowIsWritable) {
  ASSERT_NO_FATAL_FAILURE(StartCore());
  int ep = ustk_epoll_create1(mctx_, 0);
  ASSERT_GE(ep, 0);

  // No listener on the kernel's port: its RST ends the connect.
  int refused = ustk_socket(mctx_, AF_INET, SOCK_STREAM, 0);
  ASSERT_EQ(ustk_setsock_nonblock(mctx_, refused), 0);
  sockaddr_in to = Addr(kPeer, 9);
  ASSERT_EQ(ustk_connect(mctx_, refused, reinterpret_cast<sockaddr*>(&to), sizeof(to)), -1);
  ASSERT_EQ(Register(ep, refused, EPOLLOUT, 7), 0);
  auto got = WaitFor(ep, [](const auto& g) { return Has(g, 7, EPOLLERR); });
  EXPECT_TRUE(Has(got, 7, EPOLLERR));

  // A send window that fills while the kernel does not read, then drains once it does.
  int s = -1, k = -1;
  ASSERT_NO_FATAL_FAILURE(Connect(9003, &s, &k, 8192));
  ASSERT_EQ(Register(ep, s, EPOLLOUT | EPOLLET, 8), 0);
  got = Drain(ep);
  EXPECT_TRUE(Has(got, 8, EPOLLOUT)) << "writable at registration";
  std::vector<char> data(16384, 'q');
  uint64_t queued = 0;
  auto deadline = Clock::now() + std::chrono::seconds(10);
  for (;;) {
    ASSERT_LT(Clock::now(), deadline) << "the send buffer never filled";
    ssize_t w = ustk_write(mctx_, s, data.data(), data.size());
    if (w > 0) queued += static_cast<uint64_t>(w);
    Pump();
    if (w < 0 && Entry(s)->stream->sndvar->snd_wnd == 0) break;
  }
  EXPECT_FALSE(Has(Drain(ep), 8, EPOLLOUT)) << "full";
  std::vector<char> sink(1 << 16);
  uint64_t read_total = 0;
  got = WaitFor(ep, [&](const auto& g) {
    ssize_t r;
    while ((r = read(k, sink.data(), sink.size())) > 0) read_total += static_cast<uint64_t>(r);
    return Has(g, 8, EPOLLOUT);
  });
  EXPECT_TRUE(Has(got, 8, EPOLLOUT)) << "the window drained after " << read_total << " of " << queued << " bytes";
  EXPECT_EQ(ustk_close(mctx_, refused), 0);
  EXPECT_EQ(ustk_close(mctx_, s), 0);
  EXPECT_EQ(ustk_close(mctx_, ep), 0);
}

TEST_F(SockKernelTest, PhtcpListensOnlyInsideTheCoresPortRangeAndConnectsInTheBackground) {
  ASSERT_NO_FATAL_FAILURE(StartCoreWith(
      "  txmbuf_pool_size = 8192;\n  sock_rcv_seg = 8192;\n  rxmbuf_pool_size = 4096;\n  tcp_timewait = 1;\n", 10000,
      20000));
  const net_impl* phtcp = sock_impl_find("phtcp");
  ASSERT_NE(phtcp, nullptr);
  // One core gets the largest power of two of ports from the configured start: 10000-18191.
  uint16_t lo = 0, hi = 0;
  ASSERT_EQ(sock_get_tport_range(phtcp, mctx_, &lo, &hi), 0);
  EXPECT_EQ(lo, 10000);
  EXPECT_EQ(hi, 18191);
  EXPECT_EQ(sock_get_tport_range(phtcp, nullptr, &lo, &hi), -1);
  log_.Clear();
  EXPECT_EQ(sock_listen(phtcp, "198.18.0.1", 80, mctx_), nullptr);
  EXPECT_EQ(log_.Count("tcp port 80 is not in the range 10000-18191 of cpu0"), 1);
  EXPECT_EQ(sock_listen(phtcp, "198.18.0.1", 18192, mctx_), nullptr);
  EXPECT_EQ(SocketsInUse(), 0) << "the stack sockets were closed again";
  EXPECT_EQ(sock_listen(phtcp, nullptr, 15000, mctx_), nullptr);
  sock* l = sock_listen(phtcp, "198.18.0.1", 18191, mctx_);
  ASSERT_NE(l, nullptr);
  EXPECT_EQ(l->net, phtcp);

  // A connect still in progress gives a socket.
  int kl = KernelListener(9004);
  ASSERT_GE(kl, 0);
  sock* c = sock_connect(phtcp, "198.18.0.2", 9004, "198.18.0.1", mctx_);
  ASSERT_NE(c, nullptr);
  EXPECT_FALSE(sock_is_connected(c));
  ASSERT_TRUE(PumpUntil([&] { return sock_is_connected(c); }));
  char local[64] = "", peer[64] = "";
  uint16_t lport = 0, pport = 0;
  ASSERT_EQ(sock_getaddr(c, local, sizeof(local), &lport, peer, sizeof(peer), &pport), 0);
  EXPECT_STREQ(local, "198.18.0.1");
  EXPECT_STREQ(peer, "198.18.0.2");
  EXPECT_EQ(pport, 9004);
  EXPECT_GE(lport, 10000);
  EXPECT_LE(lport, 18191);
  EXPECT_TRUE(sock_is_ipv4(c));
  EXPECT_FALSE(sock_is_ipv6(c));
  EXPECT_EQ(sock_close(c), 0);
  EXPECT_EQ(sock_close(l), 0);
  // An address that is not one gives no socket, and the stack socket is closed.
  EXPECT_EQ(sock_connect(phtcp, "198.18.0", 9004, nullptr, mctx_), nullptr);
  EXPECT_EQ(log_.Count("connect() failed"), 1);
}

// One echo server written on the socket layer serves 50 kernel clients of the peer's namespace over
// "phtcp", 1 MB each way per client; every byte returns, every socket closes, nothing is held afterwards.
TEST_F(SockKernelTest, TheEchoServerServesFiftyKernelClients) {
  conf_tcp_ = std::make_unique<StackConfDir>(
      "198.18.0.1", 24, "veth_ustk",
      "  txmbuf_pool_size = 16384;\n  sock_rcv_seg = 16384;\n  rxmbuf_pool_size = 16384;\n  tcp_timewait = 1;\n"
      "  sndbuf = 131072;\n  rcvbuf = 65536;\n");
  ustk_init_params params = conf_tcp_->Params({0}, "net_af_packet0");
  params.no_tx_data_pool = 0;
  const net_impl* phtcp = sock_library_init("phtcp", &params);
  ASSERT_NE(phtcp, nullptr);
  started_ = true;
  started_once_ = true;
  mctx_ = static_cast<mctx_t>(create_sock_context(phtcp, 0));
  ASSERT_NE(mctx_, nullptr);
  mgr_ = g_ustk[0];
  stack_mac_ = PortMac(kWirePort);

  testutil::SockEchoServer server(phtcp, mctx_);
  ASSERT_TRUE(server.Listen("198.18.0.1", 31000));
  testutil::EchoClients clients(50, 1 << 20);
  bool connected = false;
  ASSERT_TRUE(netns::RunIn(pair_->kernel_ns(), [&] { connected = clients.Connect(Addr(kUs, 31000)); }));
  ASSERT_TRUE(connected);
  auto deadline = Clock::now() + std::chrono::seconds(120);
  bool done = false;
  while (!(done && server.open() == 0) && Clock::now() < deadline) {
    server.Step();
    done = clients.Step();
  }
  EXPECT_EQ(clients.done(), 50);
  EXPECT_EQ(clients.bad(), 0);
  EXPECT_EQ(server.accepted(), 50);
  EXPECT_EQ(server.closed(), 50);
  EXPECT_EQ(server.echoed(), 50ull << 20);
  EXPECT_EQ(server.errors(), 0);
  server.Close();
  ASSERT_TRUE(PumpUntil([&] { return mgr_->flow_cnt == 0; }, std::chrono::seconds(10)));
  EXPECT_EQ(check_sock_res_leak(phtcp, mctx_), 0);
  EXPECT_EQ(SocketsInUse(), 0);
}

}  // namespace
}  // namespace quarn::tarn::tcpstack
