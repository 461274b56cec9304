// TCP through the socket API against the Linux kernel's TCP: the kernel peer 198.18.0.2 in its namespace,
// kernel sockets opened there (used non-blocking from the test thread, which also drives the one stack core),
// libpcap on the kernel's veth end recording every TCP frame of both sides. Loss comes from the I/O module's
// drop seam, time from the loop's clock seam.
#include "network/tcpstack/netns/tcp_kernel_fixture.h"

namespace quarn::tarn::tcpstack {
namespace {

// Our SYN and SYN/ACK: MSS 1460, timestamps, window scale 7, never SACK-permitted.
void ExpectOurSynOptions(const Wire& w) {
  EXPECT_EQ(w.options.substr(0, 4), std::string("\x02\x04\x05\xb4", 4));
  EXPECT_TRUE(HasOption(w.options, 8)) << "timestamps";
  EXPECT_NE(w.options.find(std::string("\x03\x03\x07", 3)), std::string::npos) << "window scale 7";
  EXPECT_FALSE(HasOption(w.options, 4)) << "no SACK-permitted";
}

// Both directions at once on one connection, 10 MB each, byte patterns checked, our sequence numbers wrapping;
// nothing is resent when nothing is lost. Then the stack closes first: FIN_WAIT_1, FIN_WAIT_2, and after the
// kernel's FIN TIME_WAIT, which lasts tcp_timewait.
TEST_F(TcpKernelTest, TenMegabytesEachWayThenTheStackClosesFirst) {
  ASSERT_NO_FATAL_FAILURE(StartCore());
  ustk_tcp_set_next_isn(0xFFFFF000);
  int sock = -1, conn = -1;
  ASSERT_NO_FATAL_FAILURE(Connect(8080, &sock, &conn));
  tcp_stream* s = Entry(sock)->stream;
  ASSERT_NE(s, nullptr);

  std::vector<Wire> syn = Frames(true, TCP_FLAG_SYN);
  ASSERT_EQ(syn.size(), 1u);
  EXPECT_EQ(syn[0].seq, 0xFFFFF000u);
  ExpectOurSynOptions(syn[0]);
  tcp_info info = KernelInfo(conn);
  EXPECT_EQ(s->sndvar->mss, 1460) << "the kernel's MSS";
  EXPECT_EQ(s->sndvar->wscale_peer, info.tcpi_rcv_wscale) << "the kernel's window scale";
  EXPECT_TRUE(s->flags & TCP_FL_SAW_TIMESTAMP);
  EXPECT_EQ(info.tcpi_snd_wscale, 7);
  EXPECT_TRUE(info.tcpi_options & TCPI_OPT_TIMESTAMPS);
  EXPECT_FALSE(info.tcpi_options & TCPI_OPT_SACK);
  sockaddr_in me{}, peer{};
  socklen_t len = sizeof(me);
  ASSERT_EQ(ustk_getsockname(mctx_, sock, reinterpret_cast<sockaddr*>(&me), &len), 0);
  EXPECT_EQ(me.sin_addr.s_addr, kUs);
  len = sizeof(peer);
  ASSERT_EQ(ustk_getpeername(mctx_, sock, reinterpret_cast<sockaddr*>(&peer), &len), 0);
  EXPECT_EQ(peer.sin_addr.s_addr, kPeer);
  EXPECT_EQ(ntohs(peer.sin_port), 8080);

  constexpr uint64_t kTotal = 10u << 20;
  uint64_t sent = 0, got = 0, ksent = 0, kgot = 0;
  bool bad_at_stack = false, bad_at_kernel = false;
  std::vector<char> buf(1 << 16);
  auto deadline = Clock::now() + std::chrono::seconds(60);
  while ((got < kTotal || kgot < kTotal) && Clock::now() < deadline) {
    if (sent < kTotal) {
      size_t n = std::min<uint64_t>(buf.size(), kTotal - sent);
      for (size_t i = 0; i < n; i++) buf[i] = Pattern(sent + i, 1);
      ssize_t w = ustk_write(mctx_, sock, buf.data(), n);
      if (w > 0) sent += static_cast<uint64_t>(w);
    }
    if (ksent < kTotal) {
      size_t n = std::min<uint64_t>(buf.size(), kTotal - ksent);
      for (size_t i = 0; i < n; i++) buf[i] = Pattern(ksent + i, 2);
      ssize_t w = write(conn, buf.data(), n);
      if (w > 0) ksent += static_cast<uint64_t>(w);
    }
    Pump();
    ssize_t r;
    while ((r = ustk_recv(mctx_, sock, buf.data(), buf.size(), 0)) > 0) {
      for (ssize_t i = 0; i < r && !bad_at_stack; i++) bad_at_stack = buf[i] != Pattern(got + i, 2);
      got += static_cast<uint64_t>(r);
    }
    while ((r = read(conn, buf.data(), buf.size())) > 0) {
      for (ssize_t i = 0; i < r && !bad_at_kernel; i++) bad_at_kernel = buf[i] != Pattern(kgot + i, 1);
      kgot += static_cast<uint64_t>(r);
    }
  }
  EXPECT_EQ(got, kTotal);
  EXPECT_EQ(kgot, kTotal);
  EXPECT_FALSE(bad_at_stack);
  EXPECT_FALSE(bad_at_kernel);
  ASSERT_TRUE(PumpUntil([&] { return s->sndvar->snd_una == s->snd_nxt; }));
  EXPECT_GT(s->snd_nxt - 0xFFFFF000u, kTotal) << "our sequence numbers wrapped";
  EXPECT_LT(s->snd_nxt, 0xFFFFF000u);
  // Nothing resent: no data segment of ours starts below the end of one sent before it.
  int resent = 0;
  uint32_t end = 0;
  bool first = true;
  for (const Wire& w : Frames(true)) {
    if (w.len == 0) continue;
    if (!first && TCP_SEQ_LT(w.seq, end)) resent++;
    if (first || TCP_SEQ_GT(w.seq + w.len, end)) end = w.seq + w.len;
    first = false;
  }
  EXPECT_EQ(resent, 0);
  EXPECT_EQ(s->sndvar->max_nrtx, 0u);
  EXPECT_EQ(s->cnt.fast_retrans, 0u);
  EXPECT_EQ(KernelInfo(conn).tcpi_total_retrans, 0u);
  pcap_stat ps{};
  if (pcap_stats(pcap_, &ps) == 0) {
    EXPECT_EQ(ps.ps_drop, 0u) << "the capture missed frames";
  }

  // The stack closes first.
  ASSERT_EQ(ustk_close(mctx_, sock), 0);
  std::vector<uint8_t> states;
  auto watch = [&] {
    if (mgr_->flow_cnt == 0) return true;
    if (states.empty() || states.back() != s->state) states.push_back(s->state);
    return false;
  };
  ASSERT_TRUE(PumpUntil([&] { watch(); return s->state == TCP_ST_FIN_WAIT_2; }));
  EXPECT_EQ(read(conn, buf.data(), buf.size()), 0) << "the kernel saw our FIN";
  KernelClose(conn);
  Clock::time_point tw_start;
  ASSERT_TRUE(PumpUntil([&] { watch(); return s->state == TCP_ST_TIME_WAIT; }));
  tw_start = Clock::now();
  ASSERT_TRUE(PumpUntil(watch, std::chrono::seconds(3)));
  auto lasted = Clock::now() - tw_start;
  EXPECT_EQ(states, (std::vector<uint8_t>{TCP_ST_ESTABLISHED, TCP_ST_FIN_WAIT_1, TCP_ST_FIN_WAIT_2, TCP_ST_TIME_WAIT}));
  EXPECT_GE(lasted, std::chrono::milliseconds(950)) << "tcp_timewait is 1 s";
  EXPECT_LT(lasted, std::chrono::milliseconds(2000));
  ExpectPoolsFull();
}

// The kernel connects to a stack listener; the accepted socket is non-blocking and the stream holds the
// kernel's options. The kernel closes first: CLOSE_WAIT, end of data, our close through LAST_ACK to CLOSED.
// A port without listener refuses.
TEST_F(TcpKernelTest, KernelConnectsToAStackListenerAndClosesFirst) {
  ASSERT_NO_FATAL_FAILURE(StartCore());
  int l = ustk_socket(mctx_, AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = Addr(kUs, 7000);
  ASSERT_EQ(ustk_bind(mctx_, l, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  ASSERT_EQ(ustk_listen(mctx_, l, 4), 0);
  int client = KernelSocket();
  ASSERT_GE(client, 0);
  EXPECT_EQ(connect(client, reinterpret_cast<sockaddr*>(&a), sizeof(a)), -1);
  EXPECT_EQ(errno, EINPROGRESS);
  // A blocking accept on the core's own thread runs the core while it waits.
  sockaddr_in peer{};
  socklen_t len = sizeof(peer);
  int id = ustk_accept(mctx_, l, reinterpret_cast<sockaddr*>(&peer), &len);
  ASSERT_GE(id, 0);
  EXPECT_EQ(peer.sin_addr.s_addr, kPeer);
  EXPECT_TRUE(Entry(id)->opts & USTK_SOCK_NONBLOCK);
  tcp_stream* s = Entry(id)->stream;
  ASSERT_NE(s, nullptr);
  int err = -1;
  socklen_t elen = sizeof(err);
  ASSERT_TRUE(PumpUntil([&] {
    pollfd p{client, POLLOUT, 0};
    return poll(&p, 1, 0) == 1;
  }));
  ASSERT_EQ(getsockopt(client, SOL_SOCKET, SO_ERROR, &err, &elen), 0);
  EXPECT_EQ(err, 0);
  // The accept ran the core itself: the capture is read here.
  ASSERT_TRUE(PumpUntil([&] { return !Frames(true, TCP_FLAG_SYN | TCP_FLAG_ACK).empty(); }));
  std::vector<Wire> synack = Frames(true, TCP_FLAG_SYN | TCP_FLAG_ACK);
  ASSERT_EQ(synack.size(), 1u);
  ExpectOurSynOptions(synack[0]);
  tcp_info info = KernelInfo(client);
  EXPECT_EQ(s->sndvar->mss, 1460);
  EXPECT_EQ(s->sndvar->wscale_peer, info.tcpi_rcv_wscale);
  EXPECT_EQ(s->sndvar->wscale_mine, 7);
  EXPECT_TRUE(s->flags & TCP_FL_SAW_TIMESTAMP);
  EXPECT_EQ(info.tcpi_snd_wscale, 7);

  ASSERT_EQ(write(client, "hello", 5), 5);
  char buf[16] = {};
  ssize_t n = -1;
  ASSERT_TRUE(PumpUntil([&] { return (n = ustk_recv(mctx_, id, buf, sizeof(buf), 0)) > 0; }));
  EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), "hello");

  KernelClose(client);
  ASSERT_TRUE(PumpUntil([&] { return s->state == TCP_ST_CLOSE_WAIT; }));
  EXPECT_EQ(ustk_recv(mctx_, id, buf, sizeof(buf), 0), 0) << "end of data";
  ASSERT_EQ(ustk_close(mctx_, id), 0);
  std::vector<uint8_t> states;
  ASSERT_TRUE(PumpUntil([&] {
    if (mgr_->flow_cnt == 0) return true;
    if (states.empty() || states.back() != s->state) states.push_back(s->state);
    return false;
  }));
  EXPECT_EQ(states, (std::vector<uint8_t>{TCP_ST_CLOSE_WAIT, TCP_ST_LAST_ACK}));
  EXPECT_EQ(s->state, TCP_ST_CLOSED);
  EXPECT_EQ(s->close_reason, TCP_PASSIVE_CLOSE);
  EXPECT_EQ(log_.Count("Not ACK of FIN"), 0);

  int refused = KernelSocket();
  sockaddr_in other = Addr(kUs, 7001);
  EXPECT_EQ(connect(refused, reinterpret_cast<sockaddr*>(&other), sizeof(other)), -1);
  int rerr = 0;
  ASSERT_TRUE(PumpUntil([&] {
    pollfd p{refused, POLLOUT, 0};
    if (poll(&p, 1, 0) != 1) return false;
    socklen_t rl = sizeof(rerr);
    getsockopt(refused, SOL_SOCKET, SO_ERROR, &rerr, &rl);
    return true;
  }));
  EXPECT_EQ(rerr, ECONNREFUSED);
  ASSERT_EQ(ustk_close(mctx_, l), 0);
  Pump();
  ExpectPoolsFull();
}

// A peer without window scaling: we take none either, and our windows go out unscaled.
TEST_F(TcpKernelTest, WithoutScalingInThePeerOurWindowsGoUnscaled) {
  ASSERT_NO_FATAL_FAILURE(StartCore());
  ASSERT_EQ(::quarn::tarn::testing::netns::RunProgram({"ip", "netns", "exec", pair_->kernel_ns(), "sysctl", "-qw",
                                                      "net.ipv4.tcp_window_scaling=0"}),
            0);
  int l = ustk_socket(mctx_, AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = Addr(kUs, 7000);
  ASSERT_EQ(ustk_bind(mctx_, l, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  ASSERT_EQ(ustk_listen(mctx_, l, 4), 0);
  int client = KernelSocket();
  connect(client, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  int id = ustk_accept(mctx_, l, nullptr, nullptr);
  ASSERT_GE(id, 0);
  tcp_stream* s = Entry(id)->stream;
  EXPECT_EQ(s->sndvar->wscale_mine, 0);
  EXPECT_EQ(s->sndvar->wscale_peer, 0);
  // The accept ran the core itself: the capture is read here.
  ASSERT_TRUE(PumpUntil([&] { return !Frames(true, TCP_FLAG_SYN | TCP_FLAG_ACK).empty(); }));
  std::vector<Wire> synack = Frames(true, TCP_FLAG_SYN | TCP_FLAG_ACK);
  ASSERT_EQ(synack.size(), 1u);
  // The SYN/ACK keeps its length but offers no window scale to a peer that offered none.
  EXPECT_FALSE(HasOption(synack[0].options, 3));
  EXPECT_EQ(synack[0].options.size(), 20u);
  // Data makes us acknowledge with our receive window, as it is: at most 65535.
  ASSERT_TRUE(PumpUntil([&] {
    pollfd p{client, POLLOUT, 0};
    return poll(&p, 1, 0) == 1;
  }));
  std::string data(3000, 'w');
  ASSERT_EQ(write(client, data.data(), data.size()), 3000);
  ASSERT_TRUE(PumpUntil([&] {
    for (const Wire& w : Frames(true, TCP_FLAG_ACK)) {
      if (!(w.flags & TCP_FLAG_SYN) && w.ack == s->rcvvar->irs + 1 + 3000) return true;
    }
    return false;
  }));
  uint32_t want = std::min<uint32_t>(s->rcvvar->rcv_wnd, 65535);
  EXPECT_EQ(Frames(true, TCP_FLAG_ACK).back().window, want);
  EXPECT_GT(want, 10000u) << "unscaled, not a window 128 times too small";
  ASSERT_EQ(ustk_close(mctx_, id), 0);
  ASSERT_EQ(ustk_close(mctx_, l), 0);
  KernelClose(client);
  ASSERT_TRUE(PumpUntil([&] { return mgr_->flow_cnt == 0; }));
  ExpectPoolsFull();
}

// Both close at once: our first FIN is lost, the kernel's FIN finds us in FIN_WAIT_1 (CLOSING), and the
// resent FIN ends both sides.
TEST_F(TcpKernelTest, BothClosingAtOnceGoThroughClosing) {
  ASSERT_NO_FATAL_FAILURE(StartCore());
  int sock = -1, conn = -1;
  ASSERT_NO_FATAL_FAILURE(Connect(8081, &sock, &conn));
  tcp_stream* s = Entry(sock)->stream;
  static std::atomic<int> fins{0};
  fins = 0;
  ustk_io_set_drop([](int tx, const rte_mbuf* m) {
    if (!tx || m->pkt_len < 54) return false;
    const auto* t = rte_pktmbuf_mtod_offset(m, const rte_tcp_hdr*, 34);
    return (t->tcp_flags & TCP_FLAG_FIN) && ++fins == 1;
  });
  ASSERT_EQ(ustk_close(mctx_, sock), 0);
  ASSERT_TRUE(PumpUntil([&] { return fins.load() == 1; }));
  EXPECT_EQ(s->state, TCP_ST_FIN_WAIT_1);
  KernelClose(conn);
  std::vector<uint8_t> states;
  ASSERT_TRUE(PumpUntil(
      [&] {
        if (mgr_->flow_cnt == 0) return true;
        if (states.empty() || states.back() != s->state) states.push_back(s->state);
        return false;
      },
      std::chrono::seconds(6)));
  ASSERT_GE(states.size(), 2u);
  EXPECT_EQ(states[0], TCP_ST_FIN_WAIT_1);
  EXPECT_EQ(states[1], TCP_ST_CLOSING);
  EXPECT_EQ(states.back(), TCP_ST_TIME_WAIT);
  EXPECT_GE(fins.load(), 2);
  ExpectPoolsFull();
}

// A kernel reset (SO_LINGER 0) shows as ECONNRESET; a connect to a kernel port nobody listens on fails with
// ECONNRESET.
TEST_F(TcpKernelTest, ResetsShowAsConnectionReset) {
  ASSERT_NO_FATAL_FAILURE(StartCore());
  int sock = -1, conn = -1;
  ASSERT_NO_FATAL_FAILURE(Connect(8082, &sock, &conn));
  linger lg{1, 0};
  ASSERT_EQ(setsockopt(conn, SOL_SOCKET, SO_LINGER, &lg, sizeof(lg)), 0);
  KernelClose(conn);
  int value = -1;
  socklen_t len = sizeof(value);
  ASSERT_TRUE(PumpUntil([&] {
    return ustk_getsockopt(mctx_, sock, SOL_SOCKET, SO_ERROR, &value, &len) == 0 && value != 0;
  }));
  EXPECT_EQ(value, ECONNRESET);
  char buf[8];
  EXPECT_EQ(ustk_recv(mctx_, sock, buf, sizeof(buf), 0), -1);
  EXPECT_EQ(errno, ENOTCONN);
  EXPECT_EQ(ustk_close(mctx_, sock), 0);
  ASSERT_TRUE(PumpUntil([&] { return mgr_->flow_cnt == 0; }));
  ExpectPoolsFull();

  // A blocking connect to a closed port, on the core's own thread: it runs the core and reports the reset.
  int c = ustk_socket(mctx_, AF_INET, SOCK_STREAM, 0);
  sockaddr_in to = Addr(kPeer, 9);
  errno = 0;
  EXPECT_EQ(ustk_connect(mctx_, c, reinterpret_cast<sockaddr*>(&to), sizeof(to)), -1);
  EXPECT_EQ(errno, ECONNRESET);
  value = -1;
  EXPECT_EQ(ustk_getsockopt(mctx_, c, SOL_SOCKET, SO_ERROR, &value, &len), 0);
  EXPECT_EQ(value, ECONNRESET);
  EXPECT_EQ(ustk_close(mctx_, c), 0);
  ASSERT_TRUE(PumpUntil([&] { return mgr_->flow_cnt == 0; }));
  ExpectPoolsFull();
}

// Loss: the 20th data segment, dropped once, goes again on the kernel's third duplicate ACK before any
// timeout; the last segment of a burst, dropped, goes again after the computed rto (at least 200 ms).
TEST_F(TcpKernelTest, LostSegmentsAreResentByDuplicateAcksOrAfterTheRto) {
  ASSERT_NO_FATAL_FAILURE(StartCore());
  int sock = -1, conn = -1;
  ASSERT_NO_FATAL_FAILURE(Connect(8083, &sock, &conn));
  tcp_stream* s = Entry(sock)->stream;
  static std::atomic<int> data_segments{0};
  static std::atomic<uint32_t> dropped_seq{0};
  data_segments = 0;
  ustk_io_set_drop([](int tx, const rte_mbuf* m) {
    if (!tx || m->pkt_len < 54) return false;
    const auto* ip = rte_pktmbuf_mtod_offset(m, const rte_ipv4_hdr*, 14);
    const auto* t = rte_pktmbuf_mtod_offset(m, const rte_tcp_hdr*, 34);
    int payload = ntohs(ip->total_length) - 20 - (t->data_off >> 4) * 4;
    if (ip->next_proto_id != IPPROTO_TCP || payload <= 0 || ++data_segments != 20) return false;
    dropped_seq = ntohl(t->sent_seq);
    return true;
  });
  constexpr uint64_t kFirst = 2u << 20;
  EXPECT_EQ(StreamToKernel(sock, conn, kFirst, std::chrono::seconds(10)), kFirst);
  EXPECT_FALSE(kernel_bad_);
  ASSERT_GE(data_segments.load(), 20);
  EXPECT_GE(s->cnt.fast_retrans, 1u);
  EXPECT_EQ(s->sndvar->max_nrtx, 0u) << "no retransmission timeout";
  // On the wire: the kernel acknowledged up to the hole at least four times (one ACK, three duplicates)
  // before the segment appeared.
  int acks_at_hole = 0;
  Clock::time_point resent;
  bool found = false;
  for (const Wire& w : wire_) {
    if (w.from_stack && w.len > 0 && w.seq == dropped_seq.load()) {
      resent = w.at;
      found = true;
      break;
    }
    if (!w.from_stack && w.len == 0 && w.ack == dropped_seq.load()) acks_at_hole++;
  }
  ASSERT_TRUE(found);
  EXPECT_GE(acks_at_hole, 4);

  // The last segment of a burst: nothing follows it to make duplicates.
  ASSERT_TRUE(PumpUntil([&] { return s->sndvar->snd_una == s->snd_nxt; }));
  static std::atomic<uint32_t> burst_end{0};
  static std::atomic<int64_t> drop_ns{0}, resend_ns{0};
  burst_end = s->snd_nxt + 10 * 1448;
  drop_ns = 0;
  resend_ns = 0;
  ustk_io_set_drop([](int tx, const rte_mbuf* m) {
    if (!tx || m->pkt_len < 54) return false;
    const auto* ip = rte_pktmbuf_mtod_offset(m, const rte_ipv4_hdr*, 14);
    const auto* t = rte_pktmbuf_mtod_offset(m, const rte_tcp_hdr*, 34);
    int payload = ntohs(ip->total_length) - 20 - (t->data_off >> 4) * 4;
    if (ip->next_proto_id != IPPROTO_TCP || payload <= 0 || ntohl(t->sent_seq) + payload != burst_end) return false;
    int64_t now = Clock::now().time_since_epoch().count();
    if (drop_ns == 0) {
      drop_ns = now;
      return true;
    }
    if (resend_ns == 0) resend_ns = now;
    return false;
  });
  uint64_t target = kFirst + 10 * 1448;
  uint32_t rto = 0;
  auto deadline = Clock::now() + std::chrono::seconds(5);
  std::vector<char> buf(1 << 16);
  while (kernel_got_ < target && Clock::now() < deadline) {
    WriteSome(sock, target);
    Pump();
    if (drop_ns != 0 && resend_ns == 0) rto = s->sndvar->rto;
    ReadKernel(conn, buf);
  }
  EXPECT_EQ(kernel_got_, target);
  EXPECT_FALSE(kernel_bad_);
  ASSERT_NE(drop_ns.load(), 0);
  ASSERT_NE(resend_ns.load(), 0);
  auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::duration(resend_ns - drop_ns));
  EXPECT_GE(rto, 200u);
  EXPECT_GE(gap.count(), static_cast<int64_t>(rto) - 5) << "rto " << rto;
  EXPECT_LE(gap.count(), static_cast<int64_t>(rto) + 100) << "rto " << rto;
  EXPECT_EQ(s->sndvar->max_nrtx, 1u);
  ASSERT_EQ(ustk_close(mctx_, sock), 0);
  KernelClose(conn);
  ASSERT_TRUE(PumpUntil([&] { return mgr_->flow_cnt == 0; }));
  ExpectPoolsFull();
}

// The loop's clock, moved by the test.
uint32_t g_fake_ms = 0;
uint32_t FakeClock() { return g_fake_ms; }

// Every kernel frame lost: resends of the one outstanding segment follow rto x 2^n, capped at x 128, and the
// sixteenth is the last before the "exceed TCP_MAX_RTX<16>" notice.
TEST_F(TcpKernelTest, UnansweredDataBacksOffAndGivesUpAfterSixteenResends) {
  ASSERT_NO_FATAL_FAILURE(StartCore());
  int sock = -1, conn = -1;
  ASSERT_NO_FATAL_FAILURE(Connect(8084, &sock, &conn));
  tcp_stream* s = Entry(sock)->stream;
  g_fake_ms = mgr_->cur_ts + 1;
  ustk_set_clock_ms(FakeClock);
  // One exchange first, so the rto rests on a measured round trip.
  ASSERT_EQ(ustk_write(mctx_, sock, "x", 1), 1);
  const uint32_t start = g_fake_ms;
  const auto real_start = Clock::now();
  char one;
  bool read_it = false;
  ASSERT_TRUE(PumpUntil([&] {
    g_fake_ms = start + static_cast<uint32_t>(
                            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - real_start).count());
    read_it = read_it || read(conn, &one, 1) == 1;
    return read_it && s->sndvar->snd_una == s->snd_nxt;
  }));
  ASSERT_GT(s->rcvvar->rttvar, 0u);
  static std::vector<uint32_t> sends;
  sends.clear();
  ustk_io_set_drop([](int tx, const rte_mbuf* m) {
    if (m->pkt_len < 54) return false;
    const auto* ip = rte_pktmbuf_mtod_offset(m, const rte_ipv4_hdr*, 14);
    if (ip->next_proto_id != IPPROTO_TCP) return false;
    if (!tx) return true;
    const auto* t = rte_pktmbuf_mtod_offset(m, const rte_tcp_hdr*, 34);
    if (ntohs(ip->total_length) - 20 - (t->data_off >> 4) * 4 > 0) sends.push_back(g_ustk[0]->cur_ts);
    return false;
  });
  const uint32_t base = (s->rcvvar->srtt >> 3) + s->rcvvar->rttvar;
  ASSERT_EQ(ustk_write(mctx_, sock, "0123456789", 10), 10);
  for (int i = 0; i < 400000 && ((i & 1023) != 0 || log_.Count("exceed TCP_MAX_RTX<16>") == 0); i++) {
    g_fake_ms++;
    Pump();
  }
  EXPECT_EQ(log_.Count("exceed TCP_MAX_RTX<16>"), 1);
  ASSERT_EQ(sends.size(), 17u) << "the segment and sixteen resends";
  for (size_t n = 2; n < sends.size(); n++) {
    uint32_t want = base << std::min<size_t>(n - 1, TCP_MAX_BACKOFF);
    EXPECT_NEAR(static_cast<double>(sends[n] - sends[n - 1]), want, 2.0) << "resend " << n;
  }
  EXPECT_EQ(s->sndvar->nrtx, TCP_MAX_RTX);
  int so_error = -1;
  socklen_t so_len = sizeof(so_error);
  EXPECT_EQ(ustk_getsockopt(mctx_, sock, SOL_SOCKET, SO_ERROR, &so_error, &so_len), 0);
  EXPECT_EQ(so_error, ETIMEDOUT) << "the application is told the connection is gone";
  // The kernel answers again and, with our bytes unread, resets at its close: the stream still goes.
  ustk_io_set_drop(nullptr);
  ASSERT_EQ(ustk_close(mctx_, sock), 0);
  KernelClose(conn);
  for (int i = 0; i < 20000 && mgr_->flow_cnt != 0; i++) {
    g_fake_ms++;
    Pump();
  }
  EXPECT_EQ(mgr_->flow_cnt, 0u);
}

// Flow control against a kernel reader that stops: its window closes, the stack sends nothing but probes
// (ACKs at snd_nxt - 1, at least 501 ms apart) and resumes once the kernel reads. A stack reader that stops
// advertises 0 and announces the window again once it has read more than one segment.
TEST_F(TcpKernelTest, ClosedWindowsAreProbedAndReopened) {
  ASSERT_NO_FATAL_FAILURE(StartCore());
  int sock = -1, conn = -1;
  ASSERT_NO_FATAL_FAILURE(Connect(8085, &sock, &conn, 4096));
  tcp_stream* s = Entry(sock)->stream;
  constexpr uint64_t kTotal = 4u << 20;
  ASSERT_TRUE(PumpUntil([&] {
    WriteSome(sock, kTotal);
    return s->sndvar->peer_wnd == 0 && s->sndvar->snd_una == s->snd_nxt;
  }));
  size_t from = wire_.size();
  auto until = Clock::now() + std::chrono::milliseconds(2300);
  while (Clock::now() < until) {
    WriteSome(sock, kTotal);
    Pump();
  }
  std::vector<Wire> ours;
  for (size_t i = from; i < wire_.size(); i++) {
    if (wire_[i].from_stack) ours.push_back(wire_[i]);
  }
  ASSERT_GE(ours.size(), 3u);
  for (size_t i = 0; i < ours.size(); i++) {
    EXPECT_EQ(ours[i].len, 0u) << i;
    EXPECT_EQ(ours[i].seq, s->snd_nxt - 1) << i;
    if (i > 0) {
      EXPECT_GE(ours[i].loop_ms - ours[i - 1].loop_ms, 501u) << i;
    }
  }
  // The kernel reads: the window opens and everything arrives.
  EXPECT_EQ(StreamToKernel(sock, conn, kTotal, std::chrono::seconds(20)), kTotal);
  EXPECT_FALSE(kernel_bad_);

  // The other way: the stack stops reading.
  std::vector<char> buf(1 << 16);
  uint64_t ksent = 0;
  auto zero_window = [&] {
    for (size_t i = from; i < wire_.size(); i++) {
      if (wire_[i].from_stack && wire_[i].window == 0 && !(wire_[i].flags & TCP_FLAG_SYN)) return true;
    }
    return false;
  };
  from = wire_.size();
  ASSERT_TRUE(PumpUntil([&] {
    for (size_t i = 0; i < buf.size(); i++) buf[i] = Pattern(ksent + i, 4);
    ssize_t w = write(conn, buf.data(), buf.size());
    if (w > 0) ksent += static_cast<uint64_t>(w);
    return zero_window();
  }));
  EXPECT_EQ(s->need_wnd_adv, 1);
  auto window_opened = [&](size_t since) {
    for (size_t i = since; i < wire_.size(); i++) {
      if (wire_[i].from_stack && wire_[i].window > 0) return true;
    }
    return false;
  };
  uint64_t got = 0;
  bool bad = false;
  auto take = [&](size_t n) {
    ssize_t r = ustk_recv(mctx_, sock, buf.data(), n, 0);
    for (ssize_t i = 0; i < r && !bad; i++) bad = buf[i] != Pattern(got + i, 4);
    if (r > 0) got += static_cast<uint64_t>(r);
    return r;
  };
  size_t mark = wire_.size();
  ASSERT_EQ(take(s->sndvar->eff_mss - 100), s->sndvar->eff_mss - 100);
  for (int i = 0; i < 20; i++) Pump();
  EXPECT_FALSE(window_opened(mark)) << "less than a segment is not announced";
  ASSERT_EQ(take(200), 200);
  ASSERT_TRUE(PumpUntil([&] { return window_opened(mark); }, std::chrono::milliseconds(100)));
  ASSERT_TRUE(PumpUntil([&] {
    while (take(buf.size()) > 0) {
    }
    return got == ksent;
  }, std::chrono::seconds(10)));
  EXPECT_FALSE(bad);
  ASSERT_EQ(ustk_close(mctx_, sock), 0);
  KernelClose(conn);
  ASSERT_TRUE(PumpUntil([&] { return mgr_->flow_cnt == 0; }));
  ExpectPoolsFull();
}

// No peer at all, on the clock seam: the SYN goes at 0, 1, 3, 7, 15, 31, 63 and 127 s, and a blocking connect
// fails at 191 s with ETIMEDOUT, which SO_ERROR repeats.
TEST_F(TcpKernelTest, AnUnansweredConnectGivesUpAfterTheSynRetries) {
  ASSERT_NO_FATAL_FAILURE(StartCore());
  static std::vector<uint32_t> syns;
  syns.clear();
  ustk_io_set_drop([](int tx, const rte_mbuf* m) {
    if (m->pkt_len < 54) return false;
    const auto* ip = rte_pktmbuf_mtod_offset(m, const rte_ipv4_hdr*, 14);
    if (ip->next_proto_id != IPPROTO_TCP) return false;
    const auto* t = rte_pktmbuf_mtod_offset(m, const rte_tcp_hdr*, 34);
    if (tx && (t->tcp_flags & TCP_FLAG_SYN)) syns.push_back(g_ustk[0]->cur_ts);
    return true;
  });
  static uint32_t ms;
  ms = mgr_->cur_ts + 1;
  ustk_set_clock_ms([] { return ms++; });
  int c = ustk_socket(mctx_, AF_INET, SOCK_STREAM, 0);
  sockaddr_in to = Addr(kPeer, 8086);
  errno = 0;
  EXPECT_EQ(ustk_connect(mctx_, c, reinterpret_cast<sockaddr*>(&to), sizeof(to)), -1);
  EXPECT_EQ(errno, ETIMEDOUT);
  uint32_t failed_at = mgr_->cur_ts;
  ASSERT_EQ(syns.size(), 8u);
  std::vector<uint32_t> at;
  for (uint32_t t : syns) at.push_back((t - syns[0] + 500) / 1000);
  EXPECT_EQ(at, (std::vector<uint32_t>{0, 1, 3, 7, 15, 31, 63, 127}));
  EXPECT_NEAR(static_cast<double>(failed_at - syns[0]), 191000.0, 5.0);
  EXPECT_EQ(log_.Count("SYN retries<8> exceed maximum retries<7>"), 1);
  int value = 0;
  socklen_t len = sizeof(value);
  EXPECT_EQ(ustk_getsockopt(mctx_, c, SOL_SOCKET, SO_ERROR, &value, &len), 0);
  EXPECT_EQ(value, ETIMEDOUT);
  EXPECT_EQ(ustk_close(mctx_, c), 0);
  Pump();
  ExpectPoolsFull();
}

}  // namespace
}  // namespace quarn::tarn::tcpstack
