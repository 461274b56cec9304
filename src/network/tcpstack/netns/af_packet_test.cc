// The stack on a real wire: DPDK's af_packet device on one end of a veth pair whose other end the kernel owns
// in a namespace of its own, with libpcap there to read and write raw frames. Also an undrained net_ring
// port, the one device that stops taking packets. af_packet has one queue pair, no RSS, no flow API and no
// checksum offloads: these tests run one core on one queue.
//
// The namespaces, DPDK and phbuf come up once per process (the test thread enters the stack's namespace
// before DPDK probes af_packet); the stack's pools stay until the process ends, so each process starts the
// stack successfully once: ctest runs every test in a process of its own.
#include "network/tcpstack/netns/af_packet_fixture.h"

namespace quarn::tarn::tcpstack {
namespace {

constexpr size_t kFrameLen = 60;

// A raw frame of the test's own ether type, numbered n.
std::string Frame(const std::string& dst, const std::string& src, int n) {
  std::string f(kFrameLen, '\0');
  memcpy(f.data(), dst.data(), 6);
  memcpy(f.data() + 6, src.data(), 6);
  f[12] = static_cast<char>(kTestEtherType >> 8);
  f[13] = static_cast<char>(kTestEtherType & 0xFF);
  snprintf(f.data() + 14, kFrameLen - 14, "tarn wire frame %d", n);
  return f;
}

unsigned PoolSize(const char* name) {
  const rte_mempool* mp = rte_mempool_lookup(name);
  return mp != nullptr ? mp->size : 0;
}

TEST_F(AfPacketTest, StartsOnTheVethAndStopsAgain) {
  ASSERT_EQ(Start({0}, "net_af_packet0", /*tx_data_pool=*/true), 0);
  EXPECT_EQ(log_.Count("Setup dpdk device, name:veth_ustk, ifidx:0, ip:198.18.0.1, netmask:255.255.255.0"), 1);
  EXPECT_EQ(PoolSize("mbuf_pool_rx-0-0"), 4096u);
  EXPECT_EQ(PoolSize("mbuf_pool_tx-0"), 8192u);
  EXPECT_EQ(PoolSize("mbuf_pool_tx_data-0"), 8192u);
  EXPECT_EQ(PoolSize("mbuf_tx_payload-0"), 8192u);
  EXPECT_EQ(PoolSize("mbuf_snd_seg-0"), 1024u);
  EXPECT_EQ(PoolSize("mbuf_rcv_seg-0"), 8192u);
  EXPECT_EQ(log_.Count("port0 change mtu from"), 1) << "af_packet offers no TSO";
  EXPECT_EQ(log_.Count("Checking link status..........\n"), 1);
  EXPECT_EQ(log_.Count("Port 0 Link Up - speed "), 1);
  EXPECT_EQ(log_.Count("RPC: Listening on socket: " + conf_.rpc_path()), 1);

  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", conf_.rpc_path().c_str());
  EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0) << "the management socket listens";
  close(fd);

  ustk_destroy();
  started_ = false;
  EXPECT_NE(access(conf_.rpc_path().c_str(), F_OK), 0) << "the socket file is gone";
}

TEST_F(AfPacketTest, ADeviceWithOneQueueRefusesTwoCoresAndStartsOne) {
  EXPECT_EQ(Start({0, 1}, "net_af_packet0"), -1);
  EXPECT_EQ(log_.Count("nic hw queue num(1) less-than cpu num(2).\n"), 1);
  EXPECT_EQ(log_.Count("Failed to load io module.\n"), 1);
  ASSERT_EQ(Start({0}, "net_af_packet0"), 0);
  EXPECT_EQ(CONFIG.num_queues, 1);
}

TEST_F(AfPacketTest, FramesCrossTheVethIntactBothWays) {
  ASSERT_EQ(Start({0}, "net_af_packet0"), 0);
  mctx_t mctx = ustk_create_context(0);
  ASSERT_NE(mctx, nullptr);
  thread_context* ctx = g_pctx[0];
  const dpdk_module_func* io = current_iomodule_func;
  const std::string stack_mac = PortMac(kWirePort);
  const std::string kernel_mac = pair_->KernelMac();
  ASSERT_EQ(stack_mac, pair_->StackMac()) << "af_packet takes the interface's address";

  EXPECT_EQ(io->send_pkts(ctx, kWirePort, 0), 0);
  EXPECT_EQ(io->dev_ioctl(ctx, kWirePort, 0, CMD_TX_IP_CKSUM, nullptr), -1);
  std::vector<std::string> sent;
  for (int i = 0; i < 3; i++) {
    rte_mbuf* m = io->get_wptr(ctx, kWirePort, 0, kFrameLen);
    ASSERT_NE(m, nullptr);
    sent.push_back(Frame(kernel_mac, stack_mac, i));
    memcpy(rte_pktmbuf_mtod(m, char*), sent.back().data(), kFrameLen);
    ustk_mbuf_set_queue(m, 0);
  }
  EXPECT_EQ(io->send_pkts(ctx, kWirePort, 0), 3);
  EXPECT_EQ(Captured(3, std::chrono::seconds(2)), sent);

  std::vector<std::string> injected;
  for (int i = 10; i < 13; i++) {
    injected.push_back(Frame(stack_mac, kernel_mac, i));
    ASSERT_EQ(pcap_inject(pcap_, injected.back().data(), kFrameLen), static_cast<int>(kFrameLen));
  }
  std::vector<std::string> received;
  auto deadline = Clock::now() + std::chrono::seconds(2);
  while (received.size() < injected.size() && Clock::now() < deadline) {
    int n = io->recv_pkts(ctx, kWirePort, 0);
    for (int k = 0; k < n; k++) {
      rte_mbuf* m = io->get_rptr(ctx, kWirePort, k, 0);
      ASSERT_NE(m, nullptr);
      EXPECT_EQ(m->hash.rss, 0u) << "no hash from af_packet: the packet carries its queue";
      if (m->data_len >= 14 && rte_be_to_cpu_16(rte_pktmbuf_mtod(m, rte_ether_hdr*)->ether_type) == kTestEtherType) {
        received.emplace_back(rte_pktmbuf_mtod(m, const char*), m->data_len);
      }
    }
    if (n == 0) usleep(1000);
  }
  EXPECT_EQ(received, injected);
  ustk_destroy_context(mctx);
}

TEST_F(AfPacketTest, SendGivesUpOnAPortThatStopsTakingPackets) {
  // net_ring has no address of its own: registration would skip it.
  rte_ether_addr mac = {{0x02, 0x00, 0x00, 0x00, 0x00, 0x01}};
  ASSERT_EQ(rte_eth_dev_mac_addr_add(kRingPort, &mac, 0), 0);
  ASSERT_EQ(Start({0}, nullptr), 0);
  EXPECT_EQ(log_.Count("Port 1 Link Up"), 1);
  mctx_t mctx = ustk_create_context(0);
  ASSERT_NE(mctx, nullptr);
  thread_context* ctx = g_pctx[0];
  const dpdk_module_func* io = current_iomodule_func;
  rte_mempool* hdr_pool = rte_mempool_lookup("mbuf_pool_tx-0");
  ASSERT_NE(hdr_pool, nullptr);

  // Nobody reads the ring: it fills, then every burst is refused.
  std::vector<int> taken;
  auto start = Clock::now();
  for (int round = 0; round < 4; round++) {
    for (int i = 0; i < USTK_MAX_PKT_BURST; i++) {
      rte_mbuf* m = io->get_wptr(ctx, kRingPort, 0, kFrameLen);
      ASSERT_NE(m, nullptr);
      memcpy(rte_pktmbuf_mtod(m, char*), Frame(std::string(6, '\xff'), PortMac(kRingPort), i).data(), kFrameLen);
      ustk_mbuf_set_queue(m, 0);
    }
    taken.push_back(io->send_pkts(ctx, kRingPort, 0));
  }
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(1));
  ASSERT_EQ(taken.size(), 4u);
  EXPECT_EQ(taken[0], USTK_MAX_PKT_BURST);
  EXPECT_EQ(taken[3], 0);
  int total = taken[0] + taken[1] + taken[2] + taken[3];
  EXPECT_EQ(ustk_io_tx_dropped(ctx, kRingPort, 0), static_cast<uint64_t>(4 * USTK_MAX_PKT_BURST - total));
  int short_rounds = 0;
  for (int t : taken) short_rounds += t < USTK_MAX_PKT_BURST ? 1 : 0;
  EXPECT_GE(short_rounds, 2);
  EXPECT_EQ(log_.Count("rest dropped"), short_rounds);
  // What the device refused went back to the pool: the ring and the two transmit tables hold the rest.
  EXPECT_EQ(rte_mempool_in_use_count(hdr_pool), static_cast<unsigned>(total + 2 * USTK_MAX_PKT_BURST));
  ustk_destroy_context(mctx);
}

TEST_F(AfPacketTest, SlotsThatCannotBeRefilledAreFilledLater) {
  rte_ether_addr mac = {{0x02, 0x00, 0x00, 0x00, 0x00, 0x01}};
  ASSERT_EQ(rte_eth_dev_mac_addr_add(kRingPort, &mac, 0), 0);
  ASSERT_EQ(Start({0}, nullptr), 0);
  mctx_t mctx = ustk_create_context(0);
  ASSERT_NE(mctx, nullptr);
  thread_context* ctx = g_pctx[0];
  const dpdk_module_func* io = current_iomodule_func;
  rte_mempool* hdr_pool = rte_mempool_lookup("mbuf_pool_tx-0");
  ASSERT_NE(hdr_pool, nullptr);

  std::vector<rte_mbuf*> sent;
  for (int i = 0; i < 4; i++) {
    rte_mbuf* m = io->get_wptr(ctx, kRingPort, 0, kFrameLen);
    ASSERT_NE(m, nullptr);
    ustk_mbuf_set_queue(m, 0);
    sent.push_back(m);
  }
  // The core's pool runs dry while the ring keeps what it was sent.
  std::vector<rte_mbuf*> held;
  for (rte_mbuf* m; (m = rte_pktmbuf_alloc(hdr_pool)) != nullptr;) held.push_back(m);
  EXPECT_EQ(io->send_pkts(ctx, kRingPort, 0), 4);
  EXPECT_EQ(log_.Count("cpu 0 failed to allocate wmbuf[1][0] on port device.\n"), 1);
  EXPECT_EQ(io->get_wptr(ctx, kRingPort, 0, kFrameLen), nullptr) << "no buffer, not one the ring holds";

  for (rte_mbuf* m : held) rte_pktmbuf_free(m);
  for (int i = 0; i < 8; i++) {
    rte_mbuf* m = io->get_wptr(ctx, kRingPort, 0, kFrameLen);
    ASSERT_NE(m, nullptr) << i;
    EXPECT_EQ(std::count(sent.begin(), sent.end(), m), 0) << i << ": a buffer the ring still holds";
    ustk_mbuf_set_queue(m, 0);
  }
  EXPECT_EQ(io->send_pkts(ctx, kRingPort, 0), 8);
  ustk_destroy_context(mctx);
}

// A device without multi-segment transmit (af_xdp) sends only a chain's first buffer: the frame reaches the
// device in one buffer, joined in place when the header buffer has the room, else copied into one from the
// transmit data pool, else dropped and counted. A device that takes chains gets the chain as it was. net_ring
// hands the sent buffers back on receive, so what the device was given is read back whole.
TEST_F(AfPacketTest, AChainedFrameReachesADeviceWithoutMultiSegmentTransmitInOneBuffer) {
  rte_ether_addr mac = {{0x02, 0x00, 0x00, 0x00, 0x00, 0x01}};
  ASSERT_EQ(rte_eth_dev_mac_addr_add(kRingPort, &mac, 0), 0);
  ASSERT_EQ(Start({0}, nullptr, /*tx_data_pool=*/true), 0);
  mctx_t mctx = ustk_create_context(0);
  ASSERT_NE(mctx, nullptr);
  thread_context* ctx = g_pctx[0];
  const dpdk_module_func* io = current_iomodule_func;
  rte_mempool* data_pool = pktmbuf_tx_data_pool[0];
  ASSERT_NE(data_pool, nullptr);
  const uint64_t capa = ustk_dev_info[kRingPort].tx_offload_capa;
  struct Case {
    const char* what;
    bool multi_segs;      // the device takes chains
    uint16_t payload;     // bytes in the chained payload buffer; 0: as many as the header buffer has room for
    bool data_pool;       // the core has its transmit data pool
    uint16_t want_segs;   // 0: dropped
    bool same_buffer;     // the device got the header buffer itself
  } cases[] = {
      {"a device that takes chains", true, 1000, true, 2, true},
      {"a short payload joins in the header buffer", false, 0, true, 1, true},
      {"a full payload is copied into one buffer", false, 1400, true, 1, false},
      {"nowhere to join it: dropped", false, 1400, false, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ustk_dev_info[kRingPort].tx_offload_capa =
        c.multi_segs ? (capa | RTE_ETH_TX_OFFLOAD_MULTI_SEGS) : (capa & ~RTE_ETH_TX_OFFLOAD_MULTI_SEGS);
    pktmbuf_tx_data_pool[0] = c.data_pool ? data_pool : nullptr;
    rte_mbuf* head = io->get_wptr(ctx, kRingPort, 0, kFrameLen);
    ASSERT_NE(head, nullptr);
    uint16_t len = c.payload != 0 ? c.payload : rte_pktmbuf_tailroom(head);
    ASSERT_GT(len, 0);
    std::string frame = Frame(std::string(6, '\xff'), PortMac(kRingPort), len);
    frame.resize(kFrameLen + len);
    for (size_t i = kFrameLen; i < frame.size(); i++) frame[i] = static_cast<char>(i * 7 + len);
    memcpy(rte_pktmbuf_mtod(head, char*), frame.data(), kFrameLen);
    ustk_mbuf_set_queue(head, 0);
    rte_mbuf* payload = rte_pktmbuf_alloc(data_pool);
    ASSERT_NE(payload, nullptr);
    char* p = rte_pktmbuf_append(payload, len);
    ASSERT_NE(p, nullptr);
    memcpy(p, frame.data() + kFrameLen, len);
    ASSERT_EQ(rte_pktmbuf_chain(head, payload), 0);
    uint64_t dropped = ustk_io_tx_dropped(ctx, kRingPort, 0);
    int sent = io->send_pkts(ctx, kRingPort, 0);
    pktmbuf_tx_data_pool[0] = data_pool;
    if (c.want_segs == 0) {
      EXPECT_EQ(sent, 0);
      EXPECT_EQ(ustk_io_tx_dropped(ctx, kRingPort, 0), dropped + 1);
      EXPECT_EQ(log_.Count("cpu 0 port 1: 1 chained frames could not be joined for a device without "
                           "multi-segment transmit, dropped\n"),
                1);
      continue;
    }
    ASSERT_EQ(sent, 1);
    ASSERT_EQ(io->recv_pkts(ctx, kRingPort, 0), 1);
    rte_mbuf* got = io->get_rptr(ctx, kRingPort, 0, 0);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(got->nb_segs, c.want_segs);
    ASSERT_EQ(got->pkt_len, frame.size());
    EXPECT_EQ(got == head, c.same_buffer);
    std::string buf(frame.size(), '\0');
    const void* bytes = rte_pktmbuf_read(got, 0, got->pkt_len, buf.data());
    ASSERT_NE(bytes, nullptr);
    EXPECT_EQ(std::string(static_cast<const char*>(bytes), frame.size()), frame);
  }
  ustk_dev_info[kRingPort].tx_offload_capa = capa;
  ustk_destroy_context(mctx);
}

TEST_F(AfPacketTest, APacketHashedToAnotherQueueIsReportedAndStillDelivered) {
  // net_ring hands the sent buffers themselves back on receive, so a test can give them the hash a NIC
  // would. Two cores share the port range: the queue is (hash & 127) mod 2.
  rte_ether_addr mac = {{0x02, 0x00, 0x00, 0x00, 0x00, 0x01}};
  ASSERT_EQ(rte_eth_dev_mac_addr_add(kRingPort, &mac, 0), 0);
  StackConfDir shared("198.18.0.1", 24, "veth_ustk", "  s_hash = \"enable\";");
  ASSERT_EQ(Start({0, 1}, "net_ring0", false, &shared), 0);
  mctx_t mctx = ustk_create_context(0);
  ASSERT_NE(mctx, nullptr);
  ASSERT_EQ(mctx->queues[0], 0);
  thread_context* ctx = g_pctx[0];
  const dpdk_module_func* io = current_iomodule_func;
  const uint32_t hashes[] = {2, 3, 128};  // queues 0, 1, 0
  for (uint32_t hash : hashes) {
    rte_mbuf* m = io->get_wptr(ctx, kRingPort, 0, kFrameLen);
    ASSERT_NE(m, nullptr);
    ustk_mbuf_set_queue(m, 0);
    m->ol_flags |= RTE_MBUF_F_RX_RSS_HASH;
    m->hash.rss = hash;
  }
  ASSERT_EQ(io->send_pkts(ctx, kRingPort, 0), 3);
  ASSERT_EQ(io->recv_pkts(ctx, kRingPort, 0), 3);
  for (int k = 0; k < 3; k++) {
    rte_mbuf* m = io->get_rptr(ctx, kRingPort, k, 0);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->hash.rss, hashes[k]) << "the NIC's hash is kept";
  }
  EXPECT_EQ(log_.Count("pkt hash<hash.rss:3<queue_idx:1>> doesn't match to queue<queue:0>\n"), 1);
  EXPECT_EQ(log_.Count("doesn't match"), 1);
  ustk_destroy_context(mctx);
}


// Echo requests from a raw ICMP socket in the kernel's namespace: id 0x4242, sequence 1..count, data "tarn
// ping <seq>". Returns the replies' (sequence, data) in arrival order, for up to `wait`.
std::vector<std::pair<int, std::string>> KernelPing(const std::string& ns, int count, std::chrono::milliseconds wait) {
  std::vector<std::pair<int, std::string>> replies;
  netns::RunIn(ns, [&] {
    int fd = socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
    if (fd < 0) return;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = inet_addr("198.18.0.1");
    for (int seq = 1; seq <= count; seq++) {
      std::string data = "tarn ping " + std::to_string(seq);
      std::string msg(8, '\0');
      msg[0] = ICMP_ECHO;
      msg[4] = 0x42;
      msg[5] = 0x42;
      msg[7] = static_cast<char>(seq);
      msg += data;
      uint16_t ck = static_cast<uint16_t>(~rte_raw_cksum(msg.data(), msg.size()));
      memcpy(&msg[2], &ck, 2);
      sendto(fd, msg.data(), msg.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
    }
    auto deadline = Clock::now() + wait;
    while (static_cast<int>(replies.size()) < count && Clock::now() < deadline) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 10) <= 0) continue;
      char buf[2048];
      ssize_t n = recv(fd, buf, sizeof(buf), 0);
      if (n < 28) continue;
      int ihl = (buf[0] & 0x0F) * 4;
      const auto* icmp = reinterpret_cast<const uint8_t*>(buf + ihl);
      if (n < ihl + 8 || icmp[0] != ICMP_ECHOREPLY || icmp[4] != 0x42 || icmp[5] != 0x42) continue;
      if (rte_raw_cksum(icmp, static_cast<size_t>(n - ihl)) != 0xFFFF) continue;
      replies.emplace_back(icmp[7], std::string(reinterpret_cast<const char*>(icmp + 8), static_cast<size_t>(n - ihl - 8)));
    }
    close(fd);
  });
  return replies;
}

// The kernel's own ping from its namespace, each size answered whole: the default 56 bytes and up to the MTU
// (1472 data bytes in a 1500-byte packet).
TEST_F(AfPacketTest, TheKernelsPingIsAnsweredUpToTheMtu) {
  ASSERT_EQ(Start({0}, "net_af_packet0", /*tx_data_pool=*/true), 0);
  mctx_t mctx = ustk_create_context(0);
  ASSERT_NE(mctx, nullptr);
  for (int size : {56, 1000, 1472}) {
    SCOPED_TRACE(size);
    std::atomic<bool> done{false};
    int rc = -1;
    std::string out;
    std::thread pinger([&] {
      rc = ::quarn::tarn::testing::netns::RunProgram({"ip", "netns", "exec", pair_->kernel_ns(), "ping", "-c", "3",
                                                      "-i", "0.2", "-W", "5", "-M", "do", "-s", std::to_string(size),
                                                      "198.18.0.1"},
                                                     &out);
      done = true;
    });
    while (!done) phtcp_run_stack(mctx);
    pinger.join();
    EXPECT_EQ(rc, 0) << out;
    EXPECT_NE(out.find("3 received"), std::string::npos) << out;
  }
  ustk_destroy_context(mctx);
}

// ARP frames the kernel's end saw leave the stack, for up to `wait`.
std::vector<std::string> CapturedArp(pcap_t* pcap, const std::string& stack_mac, std::chrono::milliseconds wait,
                                     const std::function<void()>& drive) {
  std::vector<std::string> frames;
  auto deadline = Clock::now() + wait;
  while (Clock::now() < deadline) {
    drive();
    pcap_pkthdr* hdr = nullptr;
    const u_char* data = nullptr;
    if (pcap_next_ex(pcap, &hdr, &data) == 1 && hdr->caplen >= 42 && data[12] == 0x08 && data[13] == 0x06 &&
        memcmp(data + 6, stack_mac.data(), 6) == 0) {
      frames.emplace_back(reinterpret_cast<const char*>(data), hdr->caplen);
    }
  }
  return frames;
}

TEST_F(AfPacketTest, KernelPeerIsAnsweredAndResolved) {
  ASSERT_EQ(Start({0}, "net_af_packet0"), 0);
  mctx_t mctx = ustk_create_context(0);
  ASSERT_NE(mctx, nullptr);
  ustk_manager* mgr = g_ustk[0];
  const std::string kernel_mac = pair_->KernelMac();
  const std::string stack_mac = PortMac(kWirePort);
  const uint32_t peer = inet_addr("198.18.0.2"), us = inet_addr("198.18.0.1");
  auto drive = [&] { phtcp_run_stack(mctx); };

  // The kernel asks for our address first; its echoes come back with their identifier, sequence and data.
  std::atomic<bool> done{false};
  std::vector<std::pair<int, std::string>> replies;
  std::thread pinger([&] {
    replies = KernelPing(pair_->kernel_ns(), 3, std::chrono::seconds(5));
    done = true;
  });
  while (!done) drive();
  pinger.join();
  ASSERT_EQ(replies.size(), 3u);
  // Each echo answered once; the three wait together for the kernel's address request, and nothing
  // keeps their order on the way back.
  std::sort(replies.begin(), replies.end());
  for (int i = 0; i < 3; i++) {
    EXPECT_EQ(replies[i].first, i + 1);
    EXPECT_EQ(replies[i].second, "tarn ping " + std::to_string(i + 1));
  }
  const uint8_t* mac = nullptr;
  ASSERT_EQ(GetDestinationHWaddr(peer, 0, &mac), 0) << "the kernel's request taught its sender";
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(mac), 6), kernel_mac);
  ASSERT_EQ(CONFIG.arp_num, 1);
  EXPECT_EQ(CONFIG.arp_table[0].prefix, 32);
  EXPECT_EQ(CONFIG.arp_table[0].ip, peer);

  // Both sides forget: an output towards the kernel now has to ask.
  ASSERT_EQ(InitARPTable(), 0);
  ASSERT_EQ(::quarn::tarn::testing::netns::RunProgram(
                {"ip", "-n", pair_->kernel_ns(), "neigh", "flush", "dev", pair_->kernel_if()}),
            0);
  pcap_pkthdr* hdr = nullptr;
  const u_char* data = nullptr;
  while (pcap_next_ex(pcap_, &hdr, &data) == 1) {
  }
  ustk_ip_route route;
  ustk_ip_route_init(&route, us, peer, 0);
  uint64_t misses = mgr->nstat.tx_arp_miss;
  EXPECT_EQ(IPOutput(mgr, &route, 20, mgr->cur_ts), nullptr);
  EXPECT_EQ(mgr->nstat.tx_arp_miss, misses + 1);
  EXPECT_EQ(g_arpm.cnt, 1);
  std::vector<std::string> arp = CapturedArp(pcap_, stack_mac, std::chrono::milliseconds(500), drive);
  int requests = 0;
  for (const std::string& f : arp) {
    const auto* a = reinterpret_cast<const rte_arp_hdr*>(f.data() + 14);
    if (ntohs(a->arp_opcode) == RTE_ARP_OP_REQUEST && a->arp_data.arp_tip == peer) requests++;
  }
  EXPECT_EQ(requests, 1);
  EXPECT_EQ(g_arpm.cnt, 0) << "the kernel's reply ended the request";
  rte_mbuf* m = IPOutput(mgr, &route, 20, mgr->cur_ts);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(std::string(rte_pktmbuf_mtod(m, const char*), 6), kernel_mac);
  memset(rte_pktmbuf_mtod_offset(m, char*, 34), 0, 20);
  drive();
  ustk_destroy_context(mctx);
}


// TCP segments of the stack as the kernel's end captures them, and TCP with the kernel: handshake, data both
// ways with the byte pattern checked, and teardown.
std::vector<std::string> CapturedTcp(pcap_t* pcap, const std::string& src_mac, std::chrono::milliseconds wait,
                                     const std::function<void()>& drive, size_t want) {
  std::vector<std::string> frames;
  auto deadline = Clock::now() + wait;
  while (frames.size() < want && Clock::now() < deadline) {
    drive();
    pcap_pkthdr* hdr = nullptr;
    const u_char* data = nullptr;
    while (pcap_next_ex(pcap, &hdr, &data) == 1) {
      if (hdr->caplen >= 54 && data[12] == 0x08 && data[13] == 0x00 && data[23] == IPPROTO_TCP &&
          std::string(reinterpret_cast<const char*>(data) + 6, 6) == src_mac) {
        frames.emplace_back(reinterpret_cast<const char*>(data), hdr->caplen);
      }
    }
  }
  return frames;
}

TEST_F(AfPacketTest, StackConnectsToAKernelListenerExchangesDataAndCloses) {
  ASSERT_EQ(Start({0}, "net_af_packet0", true), 0);
  mctx_t mctx = ustk_create_context(0);
  ASSERT_NE(mctx, nullptr);
  ustk_manager* mgr = g_ustk[0];
  const uint32_t peer = inet_addr("198.18.0.2"), us = inet_addr("198.18.0.1");
  int listener = -1;
  ASSERT_TRUE(netns::RunIn(pair_->kernel_ns(), [&] {
    listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(8080);
    a.sin_addr.s_addr = peer;
    if (bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || listen(listener, 4) != 0) {
      close(listener);
      listener = -1;
    }
  }));
  ASSERT_GE(listener, 0);
  pcap_pkthdr* hdr = nullptr;
  const u_char* data = nullptr;
  while (pcap_next_ex(pcap_, &hdr, &data) == 1) {
  }

  ustk_tcp_set_next_isn(0xFFFFF000);
  ustk_socket_entry app_socket{};  // stands for the application's socket
  tcp_stream* s = CreateTCPStream(mgr, &app_socket, 0, us, htons(40000), peer, htons(8080));
  ASSERT_NE(s, nullptr);
  s->state = TCP_ST_SYN_SENT;
  s->sndvar->cwnd = 1;
  s->rcvvar->rcv_wnd = 100000;
  AddtoControlList(mgr, s, mgr->cur_ts);
  auto drive = [&] { phtcp_run_stack(mctx); };
  const std::string stack_mac = PortMac(kWirePort);
  // The first try may only ask for the kernel's MAC; the SYN stays at the head until it is known.
  std::vector<std::string> frames = CapturedTcp(pcap_, stack_mac, std::chrono::seconds(3), drive, 1);
  ASSERT_EQ(frames.size(), 1u);
  const std::string& syn = frames[0];
  ASSERT_GE(syn.size(), 74u);
  const auto* iph = reinterpret_cast<const rte_ipv4_hdr*>(syn.data() + 14);
  const auto* th = reinterpret_cast<const rte_tcp_hdr*>(syn.data() + 34);
  EXPECT_EQ(th->data_off >> 4, 10) << "40 header bytes";
  EXPECT_EQ(th->tcp_flags, TCP_FLAG_SYN);
  EXPECT_EQ(ntohl(th->sent_seq), 0xFFFFF000u);
  EXPECT_EQ(ntohs(th->rx_win), 65535);
  const uint8_t opts[] = {2, 4, 0x05, 0xb4, 1, 1, 8, 10};
  EXPECT_EQ(memcmp(syn.data() + 54, opts, sizeof(opts)), 0);
  const uint8_t wscale[] = {1, 3, 3, 7};
  EXPECT_EQ(memcmp(syn.data() + 70, wscale, sizeof(wscale)), 0);
  EXPECT_EQ(rte_ipv4_udptcp_cksum_verify(iph, th), 0);
  EXPECT_EQ(rte_ipv4_cksum(iph), 0) << "header checksum over a valid header is 0 after the fold";

  // The kernel's listener answers our SYN (it accepted the checksum); its SYN/ACK establishes the stream
  // with the kernel's MSS, window scale and timestamps, and our ACK advertises 100000 bytes as 781.
  frames = CapturedTcp(pcap_, stack_mac, std::chrono::seconds(3), drive, 1);
  ASSERT_EQ(frames.size(), 1u);
  ASSERT_EQ(s->state, TCP_ST_ESTABLISHED);
  EXPECT_EQ(s->sndvar->mss, 1460);
  EXPECT_TRUE(s->flags & TCP_FL_SAW_TIMESTAMP);
  EXPECT_EQ(s->sndvar->cwnd, 2u * 1460);
  th = reinterpret_cast<const rte_tcp_hdr*>(frames[0].data() + 34);
  EXPECT_EQ(th->tcp_flags, TCP_FLAG_ACK);
  EXPECT_EQ(th->data_off >> 4, 8);
  EXPECT_EQ(ntohs(th->rx_win), 781);
  EXPECT_EQ(rte_ipv4_udptcp_cksum_verify(reinterpret_cast<const rte_ipv4_hdr*>(frames[0].data() + 14), th), 0);

  // The kernel accepts and sends; the stack takes the bytes in order.
  int conn = -1;
  auto deadline = Clock::now() + std::chrono::seconds(2);
  while (conn < 0 && Clock::now() < deadline) {
    drive();
    conn = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK);
  }
  ASSERT_GE(conn, 0);
  tcp_info info{};
  socklen_t info_len = sizeof(info);
  ASSERT_EQ(getsockopt(conn, IPPROTO_TCP, TCP_INFO, &info, &info_len), 0);
  EXPECT_EQ(s->sndvar->wscale_peer, info.tcpi_rcv_wscale);
  EXPECT_EQ(info.tcpi_snd_wscale, 7);
  EXPECT_EQ(info.tcpi_snd_mss, 1460u - 12);
  EXPECT_TRUE(info.tcpi_options & TCPI_OPT_TIMESTAMPS);
  EXPECT_FALSE(info.tcpi_options & TCPI_OPT_SACK);
  std::string sent(30000, '\0');
  for (size_t i = 0; i < sent.size(); i++) sent[i] = static_cast<char>(i * 31 + 7);
  ASSERT_EQ(write(conn, sent.data(), sent.size()), static_cast<ssize_t>(sent.size()));
  deadline = Clock::now() + std::chrono::seconds(3);
  while (s->rcvvar->rcvq == nullptr || s->rcvvar->rcvq->merged_len < sent.size()) {
    if (Clock::now() > deadline) break;
    drive();
  }
  ASSERT_NE(s->rcvvar->rcvq, nullptr);
  std::string got(sent.size(), '\0');
  ASSERT_EQ(dequeue_tcp_seg_copy(s->rcvvar->rcvq, reinterpret_cast<uint8_t*>(got.data()), static_cast<int>(got.size())),
            static_cast<int>(got.size()));
  EXPECT_EQ(got, sent);

  // The stack sends (as its send buffer frees up) and the kernel reads the same bytes; the 20th data
  // segment is lost once and goes again on the kernel's third duplicate ACK, before any timeout.
  static std::atomic<int> data_segments{0};
  data_segments = 0;
  ustk_io_set_drop([](int tx, const rte_mbuf* m) {
    if (!tx || m->pkt_len < 54) return false;
    const auto* ip = rte_pktmbuf_mtod_offset(m, const rte_ipv4_hdr*, 14);
    const auto* t = rte_pktmbuf_mtod_offset(m, const rte_tcp_hdr*, 34);
    if (ip->next_proto_id != IPPROTO_TCP || ntohs(t->dst_port) != 8080) return false;
    int payload = ntohs(ip->total_length) - 20 - (t->data_off >> 4) * 4;
    return payload > 0 && ++data_segments == 20;
  });
  std::string out(200000, '\0');
  for (size_t i = 0; i < out.size(); i++) out[i] = static_cast<char>(i * 17 + 3);
  size_t queued = 0;
  std::string back;
  deadline = Clock::now() + std::chrono::seconds(5);
  while (back.size() < out.size() && Clock::now() < deadline) {
    uint32_t room = zsock_snd_free_space(s->sndvar->sndq);
    if (queued < out.size() && room > 0) {
      uint32_t n = std::min<uint32_t>(room, static_cast<uint32_t>(out.size() - queued));
      int rc = queue_snd_buf_merge_copy(s->sndvar->sndq, reinterpret_cast<const uint8_t*>(out.data()) + queued, n, 0,
                                        1, s->sndvar->eff_mss);
      if (rc > 0) queued += static_cast<size_t>(rc);
      AddtoSendList(mgr, s);
    }
    drive();
    char buf[65536];
    ssize_t n = read(conn, buf, sizeof(buf));
    if (n > 0) back.append(buf, static_cast<size_t>(n));
  }
  ustk_io_set_drop(nullptr);
  EXPECT_TRUE(back == out) << back.size() << " of " << out.size() << " bytes";
  deadline = Clock::now() + std::chrono::seconds(2);
  while (s->sndvar->snd_una != s->snd_nxt && Clock::now() < deadline) drive();
  EXPECT_EQ(s->sndvar->snd_una, s->snd_nxt) << "everything acknowledged";
  EXPECT_LT(s->snd_nxt, 0xFFFFF000u) << "the sequence numbers wrapped";
  EXPECT_GE(data_segments.load(), 20);
  // The resend rewinds to the hole and sends what follows again (go-back-N); the kernel's duplicate ACKs
  // for those copies may trigger a second, spurious fast retransmission, never a timeout.
  EXPECT_GE(s->cnt.fast_retrans, 1u);
  EXPECT_EQ(s->sndvar->max_nrtx, 0u) << "no retransmission timeout";

  // The kernel closes first: CLOSE_WAIT; our close then goes through LAST_ACK to the end of the stream.
  close(conn);
  deadline = Clock::now() + std::chrono::seconds(2);
  while (s->state != TCP_ST_CLOSE_WAIT && Clock::now() < deadline) drive();
  ASSERT_EQ(s->state, TCP_ST_CLOSE_WAIT);
  s->socket = nullptr;
  s->sndvar->on_closeq = 1;
  ASSERT_EQ(StreamEnqueue(mgr->tcp->closeq, s), 0);
  deadline = Clock::now() + std::chrono::seconds(2);
  while (mgr->flow_cnt != 0 && Clock::now() < deadline) drive();
  EXPECT_EQ(mgr->flow_cnt, 0u);
  EXPECT_EQ(log_.Count("Not ACK of FIN"), 0);
  close(listener);
  ustk_destroy_context(mctx);
}

// A listener on every address of ours at `port`, registered for the test's lifetime.
struct TestListener {
  TestListener(ustk_manager* m, uint16_t port) : mgr(m) {
    l.acceptq = CreateStreamQueue(4);
    l.bound_port = htons(port);
    phtcp_listener_key_make(&key, 0, l.bound_port);
    ok = phtcp_flow_insert_listener(mgr, &key, &l) == 0;
  }
  ~TestListener() {
    phtcp_flow_remove_listener(mgr, &key);
    DestroyStreamQueue(l.acceptq);
  }
  ustk_manager* mgr;
  listen_ctx l{};
  phtcp_listener_key key{};
  bool ok = false;
};

// A kernel client connects to a stack listener: the stream completes into the accept queue, and a
// connect to a port without listener is refused.
TEST_F(AfPacketTest, KernelConnectsToAStackListener) {
  ASSERT_EQ(Start({0}, "net_af_packet0"), 0);
  mctx_t mctx = ustk_create_context(0);
  ASSERT_NE(mctx, nullptr);
  ustk_manager* mgr = g_ustk[0];
  auto listener = std::make_unique<TestListener>(mgr, 7000);
  ASSERT_TRUE(listener->ok);
  listen_ctx& l = listener->l;
  auto drive = [&] { phtcp_run_stack(mctx); };

  int results[2] = {-1, -1};
  int errs[2] = {0, 0};
  std::thread client([&] {
    netns::RunIn(pair_->kernel_ns(), [&] {
      for (int i = 0; i < 2; i++) {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(i == 0 ? 7000 : 7001);
        a.sin_addr.s_addr = inet_addr("198.18.0.1");
        timeval tv{3, 0};
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
        results[i] = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
        errs[i] = errno;
        close(fd);
      }
    });
  });
  auto deadline = Clock::now() + std::chrono::seconds(5);
  tcp_stream* s = nullptr;
  while (Clock::now() < deadline && (s == nullptr || results[1] == -1)) {
    drive();
    if (s == nullptr && (s = StreamDequeue(l.acceptq)) != nullptr) s->on_acceptq = 0;
    if (s != nullptr && errs[1] != 0) break;
  }
  client.join();
  EXPECT_EQ(results[0], 0);
  EXPECT_EQ(results[1], -1);
  EXPECT_EQ(errs[1], ECONNREFUSED);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->state == TCP_ST_ESTABLISHED || s->state == TCP_ST_CLOSE_WAIT || s->state == TCP_ST_CLOSED, true);
  EXPECT_EQ(s->sndvar->mss, 1460);
  EXPECT_EQ(s->sndvar->wscale_mine, 7);
  EXPECT_EQ(s->sndvar->ssthresh, 0u);
  DestroyTCPStream(mgr, s);
  listener.reset();
  drive();
  EXPECT_EQ(mgr->flow_cnt, 0u);
  ustk_destroy_context(mctx);
}

// Crafted segments from a raw socket in the kernel's namespace: malformed headers and options, and floods of
// SYNs and RSTs beyond max_concurrency at a stack listener. The core keeps looping, the counters move, and
// the stream pools are full again once the streams are gone.
TEST_F(AfPacketTest, HostileSegmentsFromTheKernelSideLeaveTheCoreRunning) {
  ASSERT_EQ(Start({0}, "net_af_packet0"), 0);
  mctx_t mctx = ustk_create_context(0);
  ASSERT_NE(mctx, nullptr);
  ustk_manager* mgr = g_ustk[0];
  const unsigned free_flows = rte_mempool_avail_count(mgr->tcp->flow_pool);
  auto listener = std::make_unique<TestListener>(mgr, 7000);
  ASSERT_TRUE(listener->ok);
  listen_ctx& l = listener->l;
  auto drive = [&] { phtcp_run_stack(mctx); };

  struct Seg {
    uint16_t sport;
    uint8_t flags;
    std::vector<uint8_t> options;
    int doff;     // -1: from the options
    int cut = 0;  // bytes of the header left out of the packet
  };
  std::vector<Seg> segs = {
      {1, TCP_FLAG_SYN, {30, 0, 2, 4}, -1},
      {2, TCP_FLAG_SYN, {1, 30, 1, 1}, -1},
      {3, TCP_FLAG_ACK, {}, 4},
      {4, TCP_FLAG_ACK, {1, 1, 8, 10, 0, 0, 0, 1, 0, 0, 0, 0}, -1, 8},
      {5, TCP_FLAG_SYN, {1, 3, 3, 255}, -1},
      {6, TCP_FLAG_SYN, {2, 4, 0, 0}, -1},
  };
  for (uint16_t p = 100; p < 300; p++) segs.push_back({p, TCP_FLAG_SYN, {}, -1});
  for (uint16_t p = 100; p < 300; p++) segs.push_back({p, TCP_FLAG_RST, {}, -1});
  const ustk_net_stats before = mgr->nstat;
  const uint64_t loops = mgr->loop_cnt;
  std::atomic<int> sent{0};
  std::atomic<bool> done{false};
  // The stack runs while the kernel sends (it answers the kernel's ARP request on the way); the sender
  // paces itself so the packet ring does not overflow.
  std::thread sender([&] {
    netns::RunIn(pair_->kernel_ns(), [&] {
    int fd = socket(AF_INET, SOCK_RAW, IPPROTO_RAW);
    if (fd < 0) return;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = inet_addr("198.18.0.1");
    for (const Seg& g : segs) {
      uint8_t pkt[80] = {};
      auto* iph = reinterpret_cast<rte_ipv4_hdr*>(pkt);
      auto* th = reinterpret_cast<rte_tcp_hdr*>(pkt + 20);
      size_t tcp_len = 20 + g.options.size() - static_cast<size_t>(g.cut);
      iph->version_ihl = 0x45;
      iph->time_to_live = 64;
      iph->next_proto_id = IPPROTO_TCP;
      iph->total_length = htons(static_cast<uint16_t>(20 + tcp_len));
      iph->src_addr = inet_addr("198.18.0.2");
      iph->dst_addr = to.sin_addr.s_addr;
      th->src_port = htons(g.sport);
      th->dst_port = htons(7000);
      th->sent_seq = htonl(1000);
      th->tcp_flags = g.flags;
      th->rx_win = htons(1000);
      int doff = g.doff >= 0 ? g.doff : static_cast<int>((20 + g.options.size()) / 4);
      th->data_off = static_cast<uint8_t>(doff << 4);
      if (!g.options.empty()) memcpy(pkt + 40, g.options.data(), g.options.size());
      th->cksum = TCPCalcChecksum(th, static_cast<uint16_t>(tcp_len), iph->src_addr, iph->dst_addr);
      if (sendto(fd, pkt, 20 + tcp_len, 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)) > 0) sent++;
      usleep(500);
    }
    close(fd);
    });
    done = true;
  });
  while (!done) drive();
  sender.join();
  ASSERT_EQ(sent.load(), static_cast<int>(segs.size()));
  auto deadline = Clock::now() + std::chrono::seconds(3);
  while (mgr->nstat.tcp_rx + mgr->nstat.tcp_rx_hdr_err - before.tcp_rx - before.tcp_rx_hdr_err < segs.size() &&
         Clock::now() < deadline) {
    drive();
  }
  EXPECT_EQ(mgr->nstat.tcp_rx_hdr_err - before.tcp_rx_hdr_err, 2u);
  EXPECT_GE(mgr->nstat.tcp_rx - before.tcp_rx, segs.size() - 2);  // and the kernel's RSTs to our SYN/ACKs
  EXPECT_GT(mgr->loop_cnt, loops);
  EXPECT_LE(mgr->flow_cnt, static_cast<uint32_t>(CONFIG.max_concurrency));
  tcp_stream* odd = StreamDequeue(l.acceptq);
  EXPECT_EQ(odd, nullptr) << "nothing completed a handshake";
  // The kernel resets each SYN/ACK (it has no socket for them); a half-open stream marked reset goes at its
  // next retransmission timeout.
  deadline = Clock::now() + std::chrono::seconds(4);
  while (mgr->flow_cnt != 0 && Clock::now() < deadline) drive();
  EXPECT_EQ(mgr->flow_cnt, 0u);
  listener.reset();
  EXPECT_EQ(rte_mempool_avail_count(mgr->tcp->flow_pool), free_flows);
  ustk_destroy_context(mctx);
}

}  // namespace
}  // namespace quarn::tarn::tcpstack
