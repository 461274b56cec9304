// Ethernet, IPv4, ICMP, ARP and route lookup on crafted frames: a core's manager whose I/O module is a
// recorder (transmit buffers from a test pool, no device checksums), ports and tables set in CONFIG, and
// the kernel's ARP and route files read from fixtures.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <rte_arp.h>
#include <rte_ether.h>
#include <rte_icmp.h>
#include <rte_ip.h>
#include <rte_mbuf.h>
#include <rte_tcp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "network/tcpstack/arp.h"
#include "network/tcpstack/config.h"
#include "network/tcpstack/core.h"
#include "network/tcpstack/dpdk_module.h"
#include "network/tcpstack/io_module.h"
#include "network/tcpstack/ip.h"
#include "network/tcpstack/log_testutil.h"
#include "network/tcpstack/neighbour.h"
#include "network/tcpstack/with_eal/eal_testutil.h"

namespace quarn::tarn::tcpstack {
namespace {

using testutil::SyslogCapture;
using Bytes = std::vector<uint8_t>;

constexpr uint8_t kOurMac[6] = {0x02, 0, 0, 0, 0, 0x01};
constexpr uint8_t kOtherPortMac[6] = {0x02, 0, 0, 0, 0, 0x02};
constexpr uint8_t kPeerMac[6] = {0x02, 0, 0, 0, 0, 0x10};
constexpr uint8_t kStrangerMac[6] = {0x02, 0, 0, 0, 0, 0x66};

uint32_t Ip(const char* s) { return inet_addr(s); }

Bytes Ether(const uint8_t* dst, const uint8_t* src, uint16_t type, const Bytes& payload) {
  Bytes f(14);
  memcpy(f.data(), dst, 6);
  memcpy(f.data() + 6, src, 6);
  f[12] = static_cast<uint8_t>(type >> 8);
  f[13] = static_cast<uint8_t>(type);
  f.insert(f.end(), payload.begin(), payload.end());
  return f;
}

// An IPv4 packet with a correct header checksum.
Bytes Ipv4(uint32_t src, uint32_t dst, uint8_t proto, const Bytes& payload, uint16_t frag = RTE_IPV4_HDR_DF_FLAG) {
  Bytes p(20);
  auto* h = reinterpret_cast<rte_ipv4_hdr*>(p.data());
  h->version_ihl = RTE_IPV4_VHL_DEF;
  h->total_length = htons(static_cast<uint16_t>(20 + payload.size()));
  h->fragment_offset = htons(frag);
  h->time_to_live = 64;
  h->next_proto_id = proto;
  h->src_addr = src;
  h->dst_addr = dst;
  h->hdr_checksum = rte_ipv4_cksum(h);
  p.insert(p.end(), payload.begin(), payload.end());
  return p;
}

Bytes Echo(uint16_t id, uint16_t seq, const std::string& data, uint8_t type = RTE_IP_ICMP_ECHO_REQUEST) {
  Bytes m(8);
  m[0] = type;
  m[4] = static_cast<uint8_t>(id >> 8);
  m[5] = static_cast<uint8_t>(id);
  m[6] = static_cast<uint8_t>(seq >> 8);
  m[7] = static_cast<uint8_t>(seq);
  for (char c : data) m.push_back(static_cast<uint8_t>(c));
  uint16_t ck = static_cast<uint16_t>(~rte_raw_cksum(m.data(), m.size()));
  memcpy(&m[2], &ck, 2);
  return m;
}

// A 60-byte ARP frame (the message and its padding).
Bytes Arp(uint16_t op, const uint8_t* sha, uint32_t sip, uint32_t tip, const uint8_t* eth_dst = nullptr) {
  Bytes a(46, 0);
  auto* h = reinterpret_cast<rte_arp_hdr*>(a.data());
  h->arp_hardware = htons(RTE_ARP_HRD_ETHER);
  h->arp_protocol = htons(RTE_ETHER_TYPE_IPV4);
  h->arp_hlen = 6;
  h->arp_plen = 4;
  h->arp_opcode = htons(op);
  memcpy(h->arp_data.arp_sha.addr_bytes, sha, 6);
  h->arp_data.arp_sip = sip;
  h->arp_data.arp_tip = tip;
  static const uint8_t kBcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
  return Ether(eth_dst != nullptr ? eth_dst : kBcast, sha, RTE_ETHER_TYPE_ARP, a);
}

// The I/O module the manager uses here: transmit buffers come from a test pool and are kept for the test.
struct Recorder {
  static rte_mbuf* GetWptr(thread_context*, int port, int queue, uint16_t length) {
    if (refuse) return nullptr;
    rte_mbuf* m = rte_pktmbuf_alloc(pool);
    if (m == nullptr) return nullptr;
    m->data_len = length;
    m->pkt_len = length;
    sent.push_back({port, queue, m});
    return m;
  }
  static int DevIoctl(thread_context*, int, int, int, void*) { return -1; }
  struct Out {
    int port;
    int queue;
    rte_mbuf* m;
  };
  static void Clear() {
    for (Out& o : sent) rte_pktmbuf_free(o.m);
    sent.clear();
  }
  static inline rte_mempool* pool = nullptr;
  static inline std::vector<Out> sent;
  static inline bool refuse = false;
};

dpdk_module_func RecorderModule() {
  dpdk_module_func f{};
  f.get_wptr = Recorder::GetWptr;
  f.dev_ioctl = Recorder::DevIoctl;
  return f;
}

Bytes Data(const rte_mbuf* m) {
  const auto* p = rte_pktmbuf_mtod(m, const uint8_t*);
  return Bytes(p, p + m->data_len);
}

void WriteFile(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

constexpr const char* kRouteHeader =
    "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";
constexpr const char* kArpHeader = "IP address       HW type     Flags       HW address            Mask     Device\n";

class NetProtoTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_EQ(testutil::StartNullPorts(), 0);
    ASSERT_EQ(ustk_queue_dynfield_register(), 0);
    Recorder::pool = rte_pktmbuf_pool_create("net_proto_test", 2047, 0, 0, 2048, SOCKET_ID_ANY);
    ASSERT_NE(Recorder::pool, nullptr);
    small_pool_ = rte_pktmbuf_pool_create("net_proto_small", 63, 0, 0, RTE_PKTMBUF_HEADROOM + 200, SOCKET_ID_ANY);
    ASSERT_NE(small_pool_, nullptr);
  }

  void SetUp() override {
    root_ = "/tmp/ustk_net_proto_" + std::to_string(getpid());
    mkdir(root_.c_str(), 0700);
    mkdir((root_ + "/proc").c_str(), 0700);
    mkdir((root_ + "/proc/net").c_str(), 0700);
    WriteFile(root_ + "/proc/net/route", kRouteHeader);
    WriteFile(root_ + "/proc/net/arp", kArpHeader);
    ustk_neigh_set_proc_root(root_.c_str());

    ASSERT_NO_FATAL_FAILURE(Configure());
    saved_tx_pool_ = pktmbuf_tx_hdr_pool[0];
    pktmbuf_tx_hdr_pool[0] = Recorder::pool;

    ctx_.cpu = 0;
    ctx_.queues = queues_;
    ctx_.queue_cnt = 1;
    mgr_.ctx = &ctx_;
    mgr_.iom = &module_;
  }

  // One core on CPU 0, two ports (198.18.0.1/24 and 10.9.0.1/24) and empty kernel mirrors.
  static void Configure() {
    ustk_init_params params = {};
    CPU_SET(0, &params.cpu_set);
    ASSERT_EQ(LoadConfiguration(&params), 0);
    AddPort(0, "ustk0", "198.18.0.1", 24, kOurMac);
    AddPort(1, "ustk1", "10.9.0.1", 24, kOtherPortMac);
    ASSERT_EQ(init_neighbour(), 0);
  }

  // Routing and ARP tables as start-up builds them; route.conf only when given.
  void LoadTables(const std::string& routes = "") {
    if (!routes.empty()) {
      WriteFile(root_ + "/route.conf", routes);
      CONFIG.route_file = strdup((root_ + "/route.conf").c_str());
    }
    ASSERT_EQ(SetRoutingTable(), 0);
    ASSERT_EQ(SetARPTable(), 0);
  }

  void TearDown() override {
    Recorder::Clear();
    Recorder::refuse = false;
    pktmbuf_tx_hdr_pool[0] = saved_tx_pool_;
    UnloadConfiguration();
    ustk_neigh_set_proc_root(nullptr);
    ustk_arp_set_ping_program(nullptr);
    std::string cmd = "rm -rf " + root_;
    ASSERT_EQ(system(cmd.c_str()), 0);
  }

  static void AddPort(int ifindex, const char* name, const char* ip, int prefix, const uint8_t* mac) {
    eth_entry& e = CONFIG.eths[CONFIG.eths_num++];
    memset(&e, 0, sizeof(e));
    snprintf(e.name, sizeof(e.name), "%s", name);
    memcpy(e.haddr, mac, 6);
    e.ifindex = ifindex;
    e.ip_addr = Ip(ip);
    e.netmask = ustk_prefix_to_mask(prefix);
    e.flags = ETH_ACTIVE;
  }

  void AddStaticArp(const char* ip, const uint8_t* mac) {
    arp_entry& e = CONFIG.arp_table[CONFIG.arp_num++];
    e.ip = Ip(ip);
    e.prefix = 32;
    e.mask = UINT32_MAX;
    e.masked = e.ip;
    memcpy(e.haddr, mac, 6);
  }

  void Receive(const Bytes& frame, uint32_t rss = 0, uint64_t csum_flags = 0) {
    rte_mbuf* m = rte_pktmbuf_alloc(Recorder::pool);
    ASSERT_NE(m, nullptr);
    if (!frame.empty()) {
      char* p = rte_pktmbuf_append(m, static_cast<uint16_t>(frame.size()));
      ASSERT_NE(p, nullptr);
      memcpy(p, frame.data(), frame.size());
    }
    m->hash.rss = rss;
    m->ol_flags |= RTE_MBUF_F_RX_RSS_HASH | csum_flags;
    ProcessPacket(&mgr_, 0, cur_ts_, m);
    rte_pktmbuf_free(m);
  }

  static inline rte_mempool* small_pool_ = nullptr;
  std::string root_;
  uint16_t queues_[1] = {0};
  thread_context ctx_{};
  ustk_manager mgr_{};
  dpdk_module_func module_ = RecorderModule();
  rte_mempool* saved_tx_pool_ = nullptr;
  uint32_t cur_ts_ = 5000;
  SyslogCapture log_;
};

TEST_F(NetProtoTest, CraftedFrames) {
  LoadTables();
  AddStaticArp("198.18.0.2", kPeerMac);
  const uint32_t peer = Ip("198.18.0.2"), us = Ip("198.18.0.1");

  Bytes bad_ip_cksum = Ipv4(peer, us, IPPROTO_ICMP, Echo(1, 1, "x"));
  bad_ip_cksum[10] ^= 0x40;
  Bytes bad_icmp = Echo(7, 9, "ping data");
  bad_icmp[8] ^= 1;
  Bytes v6 = Ipv4(peer, us, IPPROTO_TCP, Bytes(20));
  v6[0] = 0x65;
  Bytes long_ihl = Ipv4(peer, us, IPPROTO_TCP, Bytes(0));
  long_ihl[0] = 0x4F;  // 60-byte header in a 20-byte packet
  Bytes long_total = Ipv4(peer, us, IPPROTO_TCP, Bytes(20));
  long_total[2] = 0x05;  // claims more than arrived
  long_total[10] = long_total[11] = 0;
  {
    uint16_t ck = rte_ipv4_cksum(reinterpret_cast<rte_ipv4_hdr*>(long_total.data()));
    memcpy(&long_total[10], &ck, 2);
  }
  Bytes bad_arp_hlen = Arp(RTE_ARP_OP_REQUEST, kStrangerMac, Ip("198.18.0.7"), us);
  bad_arp_hlen[14 + 4] = 8;
  Bytes short_arp = Arp(RTE_ARP_OP_REQUEST, kStrangerMac, Ip("198.18.0.7"), us);
  short_arp.resize(14 + 20);

  struct Case {
    const char* name;
    Bytes frame;
    uint64_t csum_flags;
    uint64_t ustk_net_stats::*counter;  // the one counter that moves (null: none but frames)
    int frames_counted;                 // rx_frames
    int tcp_calls;
    int replies;
    int learned;  // arp_num
    uint64_t ustk_net_stats::*also = nullptr;  // a second counter that moves
  };
  const Case cases[] = {
      {"60-byte ARP request for us", Arp(RTE_ARP_OP_REQUEST, kStrangerMac, Ip("198.18.0.9"), us), 0, nullptr, 1, 0, 1,
       1},
      {"VLAN tag", Ether(kOurMac, kPeerMac, 0x8100, Bytes(46)), 0, &ustk_net_stats::rx_other_types, 1, 0, 0, 0},
      {"more fragments", Ether(kOurMac, kPeerMac, 0x0800, Ipv4(peer, us, IPPROTO_TCP, Bytes(20), RTE_IPV4_HDR_MF_FLAG)),
       0, &ustk_net_stats::rx_ip_frag, 1, 0, 0, 0},
      {"fragment offset", Ether(kOurMac, kPeerMac, 0x0800, Ipv4(peer, us, IPPROTO_TCP, Bytes(20), 3)), 0,
       &ustk_net_stats::rx_ip_frag, 1, 0, 0, 0},
      {"TCP for us", Ether(kOurMac, kPeerMac, 0x0800, Ipv4(peer, us, IPPROTO_TCP, Bytes(20))), 0,
       &ustk_net_stats::rx_ip, 1, 1, 0, 0},
      {"TCP for the other port's address", Ether(kOurMac, kPeerMac, 0x0800, Ipv4(peer, Ip("10.9.0.1"), IPPROTO_TCP, Bytes(20))),
       0, nullptr, 1, 0, 0, 0},
      {"bad header checksum", Ether(kOurMac, kPeerMac, 0x0800, bad_ip_cksum), 0, &ustk_net_stats::rx_ip_csum_err, 1,
       0, 0, 0},
      {"bad header checksum the NIC calls good", Ether(kOurMac, kPeerMac, 0x0800, bad_ip_cksum),
       RTE_MBUF_F_RX_IP_CKSUM_GOOD, &ustk_net_stats::rx_ip, 1, 0, 1, 0},
      {"bad header checksum the NIC calls verified but unfilled", Ether(kOurMac, kPeerMac, 0x0800, bad_ip_cksum),
       RTE_MBUF_F_RX_IP_CKSUM_NONE, &ustk_net_stats::rx_ip, 1, 0, 1, 0},
      {"good header the NIC calls bad", Ether(kOurMac, kPeerMac, 0x0800, Ipv4(peer, us, IPPROTO_TCP, Bytes(20))),
       RTE_MBUF_F_RX_IP_CKSUM_BAD, &ustk_net_stats::rx_ip_csum_err, 1, 0, 0, 0},
      {"echo with a corrupted ICMP checksum", Ether(kOurMac, kPeerMac, 0x0800, Ipv4(peer, us, IPPROTO_ICMP, bad_icmp)),
       0, &ustk_net_stats::rx_ip, 1, 0, 0, 0},
      {"ICMP shorter than its header", Ether(kOurMac, kPeerMac, 0x0800, Ipv4(peer, us, IPPROTO_ICMP, Bytes(3, 8))), 0,
       &ustk_net_stats::rx_ip, 1, 0, 0, 0},
      {"UDP", Ether(kOurMac, kPeerMac, 0x0800, Ipv4(peer, us, IPPROTO_UDP, Bytes(8))), 0,
       &ustk_net_stats::rx_ip_unsupported, 1, 0, 0, 0, &ustk_net_stats::rx_ip},
      {"IPv4 under 20 bytes", Ether(kOurMac, kPeerMac, 0x0800, Bytes(19, 0x45)), 0, &ustk_net_stats::rx_ip_hdr_err, 1,
       0, 0, 0},
      {"version 6", Ether(kOurMac, kPeerMac, 0x0800, v6), 0, &ustk_net_stats::rx_ip_hdr_err, 1, 0, 0, 0},
      {"header length past the packet", Ether(kOurMac, kPeerMac, 0x0800, long_ihl), 0, &ustk_net_stats::rx_ip_hdr_err,
       1, 0, 0, 0},
      {"total length past the packet", Ether(kOurMac, kPeerMac, 0x0800, long_total), 0,
       &ustk_net_stats::rx_ip_hdr_err, 1, 0, 0, 0},
      {"ARP request for an address not ours", Arp(RTE_ARP_OP_REQUEST, kStrangerMac, Ip("198.18.0.9"), Ip("198.18.0.77")),
       0, nullptr, 1, 0, 0, 0},
      {"unsolicited ARP reply", Arp(RTE_ARP_OP_REPLY, kStrangerMac, Ip("198.18.0.9"), us, kOurMac), 0, nullptr, 1, 0, 0,
       0},
      {"ARP with 8-byte hardware addresses", bad_arp_hlen, 0, nullptr, 1, 0, 0, 0},
      {"truncated ARP", short_arp, 0, nullptr, 1, 0, 0, 0},
      {"13 bytes", Bytes(13, 0x08), 0, nullptr, 0, 0, 0, 0},
      {"empty", Bytes(), 0, nullptr, 0, 0, 0, 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    ustk_net_stats before = mgr_.nstat;
    int arp_before = CONFIG.arp_num;
    Recorder::Clear();
    Receive(k.frame, 0, k.csum_flags);
    ustk_net_stats want = before;
    // Segments handed to TCP input (which has no engine here and only counts them).
    uint64_t tcp_calls = (mgr_.nstat.tcp_rx + mgr_.nstat.tcp_rx_hdr_err + mgr_.nstat.tcp_rx_csum_err) -
                         (before.tcp_rx + before.tcp_rx_hdr_err + before.tcp_rx_csum_err);
    want.tcp_rx = mgr_.nstat.tcp_rx;
    want.tcp_rx_hdr_err = mgr_.nstat.tcp_rx_hdr_err;
    want.tcp_rx_csum_err = mgr_.nstat.tcp_rx_csum_err;
    want.rx_frames += static_cast<uint64_t>(k.frames_counted);
    if (k.counter != nullptr) want.*(k.counter) += 1;
    if (k.also != nullptr) want.*(k.also) += 1;
    want.tx_frames += static_cast<uint64_t>(k.replies);
    EXPECT_EQ(memcmp(&mgr_.nstat, &want, sizeof(want)), 0)
        << "frames " << mgr_.nstat.rx_frames << " other " << mgr_.nstat.rx_other_types << " ip " << mgr_.nstat.rx_ip
        << " hdr " << mgr_.nstat.rx_ip_hdr_err << " csum " << mgr_.nstat.rx_ip_csum_err << " frag "
        << mgr_.nstat.rx_ip_frag << " unsup " << mgr_.nstat.rx_ip_unsupported << " tx " << mgr_.nstat.tx_frames;
    EXPECT_EQ(static_cast<int>(tcp_calls), k.tcp_calls);
    EXPECT_EQ(static_cast<int>(Recorder::sent.size()), k.replies);
    EXPECT_EQ(CONFIG.arp_num - arp_before, k.learned);
  }
  // The ARP request was answered from our port to the requester, and its sender learned as a /32.
  const arp_entry& learned = CONFIG.arp_table[1];
  EXPECT_EQ(learned.ip, Ip("198.18.0.9"));
  EXPECT_EQ(learned.prefix, 32);
  EXPECT_EQ(memcmp(learned.haddr, kStrangerMac, 6), 0);
}

TEST_F(NetProtoTest, ArpRequestIsAnsweredOnTheHashedQueue) {
  LoadTables();
  // Two queues of the core: the NIC hash 1 selects the second.
  uint16_t queues[2] = {3, 5};
  ctx_.queues = queues;
  ctx_.queue_cnt = 2;
  Receive(Arp(RTE_ARP_OP_REQUEST, kStrangerMac, Ip("198.18.0.9"), Ip("198.18.0.1")), 1);
  ASSERT_EQ(Recorder::sent.size(), 1u);
  EXPECT_EQ(Recorder::sent[0].queue, 5);
  EXPECT_EQ(Recorder::sent[0].port, 0);
  Bytes reply = Data(Recorder::sent[0].m);
  ASSERT_EQ(reply.size(), 60u);
  EXPECT_EQ(memcmp(reply.data(), kStrangerMac, 6), 0);
  EXPECT_EQ(memcmp(reply.data() + 6, kOurMac, 6), 0);
  const auto* a = reinterpret_cast<const rte_arp_hdr*>(reply.data() + 14);
  EXPECT_EQ(ntohs(a->arp_opcode), RTE_ARP_OP_REPLY);
  EXPECT_EQ(memcmp(a->arp_data.arp_sha.addr_bytes, kOurMac, 6), 0);
  EXPECT_EQ(a->arp_data.arp_sip, Ip("198.18.0.1"));
  EXPECT_EQ(memcmp(a->arp_data.arp_tha.addr_bytes, kStrangerMac, 6), 0);
  EXPECT_EQ(a->arp_data.arp_tip, Ip("198.18.0.9"));
  EXPECT_EQ(ustk_mbuf_queue(Recorder::sent[0].m), 5u);
}

TEST_F(NetProtoTest, EchoIsAnsweredWithItsIdentifierSequenceAndData) {
  LoadTables();
  AddStaticArp("198.18.0.2", kPeerMac);
  Receive(Ether(kOurMac, kPeerMac, 0x0800, Ipv4(Ip("198.18.0.2"), Ip("198.18.0.1"), IPPROTO_ICMP, Echo(0x1234, 7, "abcdefgh"))));
  ASSERT_EQ(Recorder::sent.size(), 1u);
  Bytes r = Data(Recorder::sent[0].m);
  ASSERT_EQ(r.size(), 14u + 20 + 16);
  EXPECT_EQ(memcmp(r.data(), kPeerMac, 6), 0);
  const auto* ip = reinterpret_cast<const rte_ipv4_hdr*>(r.data() + 14);
  EXPECT_EQ(ip->src_addr, Ip("198.18.0.1"));
  EXPECT_EQ(ip->dst_addr, Ip("198.18.0.2"));
  EXPECT_EQ(rte_raw_cksum(ip, 20), 0xFFFF) << "software header checksum";
  Bytes icmp(r.begin() + 34, r.end());
  EXPECT_EQ(icmp, Echo(0x1234, 7, "abcdefgh", RTE_IP_ICMP_ECHO_REPLY));
  // Our own echo request: the same layout with type 8.
  Recorder::Clear();
  ASSERT_EQ(RequestICMP(&mgr_, Ip("198.18.0.1"), Ip("198.18.0.2"), 0x1234, 7, reinterpret_cast<const uint8_t*>("abcdefgh"), 8), 0);
  ASSERT_EQ(Recorder::sent.size(), 1u);
  r = Data(Recorder::sent[0].m);
  EXPECT_EQ(Bytes(r.begin() + 34, r.end()), Echo(0x1234, 7, "abcdefgh"));
  // No transmit buffer: nothing is answered, and it is counted.
  Recorder::Clear();
  Recorder::refuse = true;
  uint64_t no_buffer = mgr_.nstat.tx_no_buffer;
  Receive(Ether(kOurMac, kPeerMac, 0x0800, Ipv4(Ip("198.18.0.2"), Ip("198.18.0.1"), IPPROTO_ICMP, Echo(1, 1, "x"))));
  EXPECT_EQ(mgr_.nstat.tx_no_buffer, no_buffer + 1);
  Recorder::refuse = false;
}

// Echoes up to the MTU are answered whole: what a header buffer does not hold follows in chained buffers, from
// the data pool, else from the header pool.
TEST_F(NetProtoTest, EchoesLargerThanAHeaderBufferAreAnsweredUpToTheMtu) {
  LoadTables();
  AddStaticArp("198.18.0.2", kPeerMac);
  pktmbuf_tx_hdr_pool[0] = small_pool_;
  ASSERT_EQ(ustk_io_tx_room(0), 200);
  rte_mempool* saved_data_pool = pktmbuf_tx_data_pool[0];
  struct Case {
    const char* name;
    size_t data;  // bytes after the ICMP header
    bool data_pool;
    uint16_t segs;
  } cases[] = {
      {"exactly the header room", 200 - 42, false, 1},
      {"one byte past it", 200 - 41, false, 2},
      {"ping -s 56", 56, false, 1},
      {"ping -s 1000, header pool", 1000, false, 1 + 3},
      {"ping -s 1472, header pool", 1472, false, 1 + 5},
      {"ping -s 1472, data pool", 1472, true, 2},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    pktmbuf_tx_data_pool[0] = k.data_pool ? Recorder::pool : nullptr;
    std::string data(k.data, '\0');
    for (size_t i = 0; i < k.data; i++) data[i] = static_cast<char>('a' + i % 23);
    Recorder::Clear();
    Receive(Ether(kOurMac, kPeerMac, 0x0800,
                  Ipv4(Ip("198.18.0.2"), Ip("198.18.0.1"), IPPROTO_ICMP, Echo(0x4242, 9, data))));
    ASSERT_EQ(Recorder::sent.size(), 1u);
    rte_mbuf* m = Recorder::sent[0].m;
    EXPECT_EQ(m->nb_segs, k.segs);
    ASSERT_EQ(m->pkt_len, 14u + 20 + 8 + k.data);
    Bytes copy(m->pkt_len);
    const auto* p = static_cast<const uint8_t*>(rte_pktmbuf_read(m, 0, m->pkt_len, copy.data()));
    ASSERT_NE(p, nullptr);
    Bytes r(p, p + m->pkt_len);
    const auto* ip = reinterpret_cast<const rte_ipv4_hdr*>(r.data() + 14);
    EXPECT_EQ(ntohs(ip->total_length), 20u + 8 + k.data);
    EXPECT_EQ(rte_raw_cksum(ip, 20), 0xFFFF);
    EXPECT_EQ(Bytes(r.begin() + 34, r.end()), Echo(0x4242, 9, data, RTE_IP_ICMP_ECHO_REPLY));
  }
  pktmbuf_tx_data_pool[0] = saved_data_pool;
}

TEST_F(NetProtoTest, GarbageFramesStayBounded) {
  LoadTables();
  AddStaticArp("198.18.0.2", kPeerMac);
  std::mt19937 rng(63);
  const Bytes seeds[] = {
      Ether(kOurMac, kPeerMac, 0x0800, Ipv4(Ip("198.18.0.2"), Ip("198.18.0.1"), IPPROTO_ICMP, Echo(1, 2, "zz"))),
      Ether(kOurMac, kPeerMac, 0x0800, Ipv4(Ip("198.18.0.2"), Ip("198.18.0.1"), IPPROTO_TCP, Bytes(20))),
      Arp(RTE_ARP_OP_REQUEST, kStrangerMac, Ip("198.18.0.9"), Ip("198.18.0.1")),
      Arp(RTE_ARP_OP_REPLY, kStrangerMac, Ip("198.18.0.9"), Ip("198.18.0.1")),
  };
  int before = log_.Count("");
  for (int i = 0; i < 20000; i++) {
    Bytes f = seeds[rng() % 4];
    f.resize(rng() % (f.size() + 8));
    for (int flips = rng() % 4; flips > 0 && !f.empty(); flips--) f[rng() % f.size()] = static_cast<uint8_t>(rng());
    Receive(f, rng());
    Recorder::Clear();
  }
  EXPECT_LE(CONFIG.arp_num, MAX_ARP_ENTRY);
  (void)before;
}

TEST_F(NetProtoTest, LearningStopsAtTheTableSize) {
  LoadTables();
  for (int i = 0; i < MAX_ARP_ENTRY + 50; i++) {
    uint32_t sender = htonl(0x0A000000U + static_cast<uint32_t>(i) + 1);  // 10.0.0.x, one each
    Receive(Arp(RTE_ARP_OP_REQUEST, kStrangerMac, sender, Ip("198.18.0.1")));
    Recorder::Clear();
  }
  EXPECT_EQ(CONFIG.arp_num, MAX_ARP_ENTRY);
  EXPECT_EQ(log_.Count("ARP table full"), 1) << "once until the next timer run";
  ARPTimer(&mgr_, cur_ts_);
  Receive(Arp(RTE_ARP_OP_REQUEST, kStrangerMac, Ip("198.18.0.200"), Ip("198.18.0.1")));
  EXPECT_EQ(log_.Count("ARP table full"), 2);
  EXPECT_EQ(CONFIG.arp_num, MAX_ARP_ENTRY);
}

TEST_F(NetProtoTest, RequestsArePendingOnceAndAReplyToThemTeaches) {
  LoadTables();
  const uint32_t target = Ip("198.18.0.5");
  RequestARP(&mgr_, target, 0, 0, cur_ts_);
  ASSERT_EQ(Recorder::sent.size(), 1u);
  Bytes req = Data(Recorder::sent[0].m);
  ASSERT_EQ(req.size(), 60u);
  EXPECT_EQ(Bytes(req.begin(), req.begin() + 6), Bytes(6, 0xff));
  const auto* a = reinterpret_cast<const rte_arp_hdr*>(req.data() + 14);
  EXPECT_EQ(ntohs(a->arp_opcode), RTE_ARP_OP_REQUEST);
  EXPECT_EQ(a->arp_data.arp_sip, Ip("198.18.0.1"));
  EXPECT_EQ(a->arp_data.arp_tip, target);
  EXPECT_EQ(Bytes(req.begin() + 42, req.end()), Bytes(18, 0));

  RequestARP(&mgr_, target, 0, 0, cur_ts_ + 1);
  EXPECT_EQ(Recorder::sent.size(), 1u) << "a second request for a pending address sends nothing";
  EXPECT_EQ(g_arpm.cnt, 1);

  Receive(Arp(RTE_ARP_OP_REPLY, kPeerMac, target, Ip("198.18.0.1"), kOurMac));
  EXPECT_EQ(g_arpm.cnt, 0);
  const uint8_t* mac = nullptr;
  ASSERT_EQ(GetDestinationHWaddr(target, 0, &mac), 0);
  EXPECT_EQ(memcmp(mac, kPeerMac, 6), 0);
  // A second reply from the same address, now with another MAC, changes nothing.
  Receive(Arp(RTE_ARP_OP_REPLY, kStrangerMac, target, Ip("198.18.0.1"), kOurMac));
  ASSERT_EQ(GetDestinationHWaddr(target, 0, &mac), 0);
  EXPECT_EQ(memcmp(mac, kPeerMac, 6), 0);
}

TEST_F(NetProtoTest, StaticEntriesAreNeverChangedByTraffic) {
  LoadTables();
  AddStaticArp("198.18.0.2", kPeerMac);
  Receive(Arp(RTE_ARP_OP_REQUEST, kStrangerMac, Ip("198.18.0.2"), Ip("198.18.0.1")));
  const uint8_t* mac = nullptr;
  ASSERT_EQ(GetDestinationHWaddr(Ip("198.18.0.2"), 0, &mac), 0);
  EXPECT_EQ(memcmp(mac, kPeerMac, 6), 0);
  EXPECT_EQ(CONFIG.arp_num, 1);
}

TEST_F(NetProtoTest, PendingRequestsTimeOutAfterOneSecond) {
  LoadTables();
  RequestARP(&mgr_, Ip("198.18.0.5"), 0, 0, 1000);
  RequestARP(&mgr_, Ip("198.18.0.6"), 0, 0, 1001);
  ARPTimer(&mgr_, 2001);
  EXPECT_EQ(log_.Count("[CPU 0] ARP request for 198.18.0.5 timed out."), 1);
  EXPECT_EQ(log_.Count("198.18.0.6 timed out"), 0) << "exactly 1000 ms stays";
  EXPECT_EQ(g_arpm.cnt, 1);
  ARPTimer(&mgr_, 2002);
  EXPECT_EQ(g_arpm.cnt, 0);
}

TEST_F(NetProtoTest, IpOutputAsksForAnUnknownNextHopAndUsesItOnceLearned) {
  LoadTables();
  ustk_ip_route route;
  ustk_ip_route_init(&route, Ip("198.18.0.1"), Ip("198.18.0.2"), 0);
  EXPECT_EQ(IPOutput(&mgr_, &route, 20, cur_ts_), nullptr);
  EXPECT_EQ(mgr_.nstat.tx_arp_miss, 1u);
  EXPECT_EQ(g_arpm.cnt, 1);
  ASSERT_EQ(Recorder::sent.size(), 1u);
  EXPECT_EQ(route.out_port, 0);
  EXPECT_EQ(route.via_gateway, 0);
  Receive(Arp(RTE_ARP_OP_REPLY, kPeerMac, Ip("198.18.0.2"), Ip("198.18.0.1"), kOurMac));
  Recorder::Clear();
  rte_mbuf* m = IPOutput(&mgr_, &route, 20, cur_ts_);
  ASSERT_NE(m, nullptr);
  Bytes f = Data(m);
  ASSERT_EQ(f.size(), 54u);
  EXPECT_EQ(memcmp(f.data(), kPeerMac, 6), 0);
  const auto* ip = reinterpret_cast<const rte_ipv4_hdr*>(f.data() + 14);
  EXPECT_EQ(ip->next_proto_id, IPPROTO_TCP);
  EXPECT_EQ(ntohs(ip->total_length), 40);
  EXPECT_EQ(ntohs(ip->fragment_offset), RTE_IPV4_HDR_DF_FLAG);
  EXPECT_EQ(rte_raw_cksum(ip, 20), 0xFFFF);
  EXPECT_EQ(route.ip_id, 1);
  EXPECT_EQ(mgr_.nstat.tx_ip, 1u);
}

TEST_F(NetProtoTest, RoutesThroughAGatewayAndNoRoute) {
  LoadTables("routes = ( { daddr = \"10.0.0.0\"; gwaddr = \"192.168.1.1\"; prefix = 8; ifname = \"ustk0\"; } );\n");
  ASSERT_EQ(CONFIG.default_route, nullptr);
  uint8_t gw = 0;
  uint32_t hop = 0;
  EXPECT_EQ(GetOutputInterface(Ip("10.1.2.3"), 0, &gw, &hop), 0);
  EXPECT_EQ(gw, 1);
  EXPECT_EQ(hop, Ip("192.168.1.1"));
  EXPECT_EQ(GetOutputInterface(Ip("172.16.0.1"), 0, &gw, &hop), -1);
  EXPECT_EQ(log_.Count("No route to 172.16.0.1, from 0.0.0.0"), 1);
  // A directly connected destination has no gateway.
  EXPECT_EQ(GetOutputInterface(Ip("10.9.0.7"), 0, &gw, &hop), 1);
  EXPECT_EQ(gw, 0);
}

TEST_F(NetProtoTest, KernelDefaultRouteOnlyWithoutAConfiguredOne) {
  // 10.0.0.1 as the kernel prints it: the address's bytes as a host-order hex word.
  WriteFile(root_ + "/proc/net/route", std::string(kRouteHeader) +
                                           "ustk0\t00000000\t0100000A\t0003\t0\t0\t0\t00000000\t0\t0\t0\n"
                                           "ustk1\t0000000B\t00000000\t0001\t0\t0\t0\t000000FF\t0\t0\t0\n"
                                           "ustk1\t0000000C\t00000000\t0000\t0\t0\t0\t000000FF\t0\t0\t0\n");
  LoadTables();
  ASSERT_NE(CONFIG.default_route, nullptr);
  EXPECT_EQ(CONFIG.default_route->gateway, Ip("10.0.0.1"));
  EXPECT_EQ(CONFIG.default_route->nif, 0);
  int port = -1;
  uint32_t hop = 1;
  EXPECT_EQ(find_outif_from_ip(Ip("11.0.0.5"), 0, &port, &hop), 0);
  EXPECT_EQ(port, 1);
  EXPECT_EQ(hop, 0u);
  EXPECT_EQ(find_outif_from_ip(Ip("12.0.0.5"), 0, &port, &hop), -1) << "a route that is down";
  UnloadConfiguration();

  // With a configured default route the kernel's is not taken.
  ASSERT_NO_FATAL_FAILURE(Configure());
  LoadTables("routes = ( { daddr = \"0.0.0.0\"; gwaddr = \"198.18.0.254\"; prefix = 0; ifname = \"ustk0\"; } );\n");
  ASSERT_NE(CONFIG.default_route, nullptr);
  EXPECT_EQ(CONFIG.default_route->gateway, Ip("198.18.0.254"));
}

TEST_F(NetProtoTest, KernelArpEntries) {
  WriteFile(root_ + "/proc/net/arp", std::string(kArpHeader) +
                                         "198.18.0.30      0x1         0x2         02:00:00:00:00:30     *        ustk0\n"
                                         "198.18.0.31      0x1         0x0         02:00:00:00:00:31     *        ustk0\n"
                                         "198.18.0.32 garbage\n" + std::string(2000, 'x') + "\n");
  LoadTables();
  const uint8_t* mac = nullptr;
  ASSERT_EQ(find_mac_from_ip(Ip("198.18.0.30"), &mac), 0);
  EXPECT_EQ(mac[5], 0x30);
  EXPECT_EQ(find_mac_from_ip(Ip("198.18.0.31"), &mac), -1) << "incomplete";
  const uint8_t* before = nullptr;
  ASSERT_EQ(find_mac_from_ip(Ip("198.18.0.30"), &before), 0);
  WriteFile(root_ + "/proc/net/arp", std::string(kArpHeader) +
                                         "198.18.0.30      0x1         0x2         02:00:00:00:00:3a     *        ustk0\n");
  sync_arp_neighbour();
  ASSERT_EQ(find_mac_from_ip(Ip("198.18.0.30"), &mac), 0);
  EXPECT_EQ(mac, before) << "updated in place";
  EXPECT_EQ(mac[5], 0x3a);
  EXPECT_EQ(log_.Count("update entry for ip:198.18.0.30"), 1);
}

TEST_F(NetProtoTest, KernelSharedPortPingsOnceAndReaps) {
  LoadTables();
  CONFIG.eths[0].flags |= ETH_KERNEL_SHARED;
  std::string marks = root_ + "/pings";
  std::string prog = root_ + "/fake_ping";
  WriteFile(prog, "#!/bin/sh\necho \"$1|$2|$3\" >> " + marks + "\n");
  chmod(prog.c_str(), 0700);
  ustk_arp_set_ping_program(prog.c_str());
  RequestARP(&mgr_, Ip("198.18.0.40"), 0, 0, cur_ts_);
  RequestARP(&mgr_, Ip("198.18.0.41"), 0, 0, cur_ts_);
  EXPECT_EQ(Recorder::sent.size(), 2u) << "both requests still go out";
  for (int i = 0; i < 500 && ustk_arp_ping_children() > 0; i++) {
    usleep(10000);
    ARPTimer(&mgr_, cur_ts_);
  }
  EXPECT_EQ(ustk_arp_ping_children(), 0);
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1) << "no child left";
  std::ifstream in(marks);
  std::string line, all;
  int lines = 0;
  while (std::getline(in, line)) {
    all = line;
    lines++;
  }
  EXPECT_EQ(lines, 1);
  EXPECT_EQ(all, "-c 1|198.18.0.40|") << "the arguments after the program's name";

  // A program that cannot run is reported.
  CONFIG.eths[1].flags |= ETH_KERNEL_SHARED;
  ustk_arp_set_ping_program((root_ + "/missing").c_str());
  RequestARP(&mgr_, Ip("10.9.0.40"), 1, 0, cur_ts_);
  EXPECT_EQ(log_.Count("Err on execve to ping -c 1 10.9.0.40"), 1);
}

}  // namespace
}  // namespace quarn::tarn::tcpstack
