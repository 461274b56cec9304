// The stack on a vhost-user device: DPDK's net_vhost port in this process, whose guest is DPDK's
// net_virtio_user in a child process. The two negotiate checksum offload. The guest is the TCP peer: it
// takes a 64 MiB stream from the stack, compares it byte for byte and checks every segment's IPv4 and TCP
// checksum (completing it first where a segment came with its checksum left to the device); its own
// segments go out with their checksum left to the device, so they reach the stack marked as verified data
// whose checksum field holds only the pseudo-header's sum, as a virtio peer's do. (The stack's own
// checksums are computed in software here: this port offers TCP but not IPv4 checksum offload, and the
// stack offloads the two together.) The port offers multi-segment transmit, which every data segment takes.
//
// The guest's memory must be shared with the vhost side, so the child runs on hugepages (the test skips
// without a hugetlbfs or root). The child is forked before anything of DPDK starts here, so the test needs a
// process of its own (ctest gives it one).
#define ALLOW_EXPERIMENTAL_API  // rte_eth_dev_conf_get
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <rte_arp.h>
#include <rte_eal.h>
#include <rte_ethdev.h>
#include <rte_ip.h>
#include <rte_mbuf.h>
#include <rte_tcp.h>
#include <sys/socket.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "network/tcpstack/api.h"
#include "network/tcpstack/config.h"
#include "network/tcpstack/core.h"
#include "network/tcpstack/core_testutil.h"
#include "network/tcpstack/dpdk_module.h"
#include "network/tcpstack/io_module.h"
#include "network/tcpstack/log_testutil.h"
#include "network/tcpstack/testing/eal_env.h"
#include "network/tcpstack/ustk_phbuf.h"

namespace quarn::tarn::tcpstack {
namespace {

using Clock = std::chrono::steady_clock;

constexpr uint64_t kTotal = 64ull << 20;
constexpr uint16_t kPeerPort = 5201;
constexpr long kHugetlbfsMagic = 0x958458f6;

// What the guest saw, sent to the test through a pipe.
struct PeerReport {
  uint64_t bytes = 0;               // stream bytes taken in order
  uint64_t first_bad = UINT64_MAX;  // first stream offset that differs from the pattern
  uint64_t tcp_frames = 0;          // TCP segments for the peer
  uint64_t needs_csum = 0;          // of them, with the checksum left to the device
  uint64_t bad_l4 = 0;              // TCP checksum wrong (after completing it where the device had to)
  uint64_t bad_ip = 0;              // IPv4 header checksum wrong
  uint64_t resets = 0;
  int error = 0;  // non-zero: the guest could not run; text says why
  char text[160] = {};
};

// The guest side: a TCP receiver on a virtio-user port, driven frame by frame.
class Guest {
 public:
  explicit Guest(uint16_t port) : port_(port) {
    rte_eth_macaddr_get(port, &mac_);
    ip_ = inet_addr("198.18.0.2");
  }

  int Setup(PeerReport* r) {
    pool_ = rte_pktmbuf_pool_create("guest_pool", 8191, 256, 0, RTE_MBUF_DEFAULT_BUF_SIZE, rte_socket_id());
    if (pool_ == nullptr) return Fail(r, "no mbuf pool");
    rte_eth_dev_info info{};
    if (rte_eth_dev_info_get(port_, &info) != 0) return Fail(r, "no device information");
    if (!(info.rx_offload_capa & RTE_ETH_RX_OFFLOAD_TCP_CKSUM) || !(info.tx_offload_capa & RTE_ETH_TX_OFFLOAD_TCP_CKSUM)) {
      return Fail(r, "the guest offers no checksum offload");
    }
    rte_eth_conf conf{};
    // Checksum offload both ways: the guest accepts segments whose checksum the device is to complete, and
    // its own segments go to the stack with the checksum left to the device.
    conf.rxmode.offloads = RTE_ETH_RX_OFFLOAD_TCP_CKSUM;
    conf.txmode.offloads = RTE_ETH_TX_OFFLOAD_TCP_CKSUM;
    if (rte_eth_dev_configure(port_, 1, 1, &conf) != 0) return Fail(r, "configure failed");
    if (rte_eth_rx_queue_setup(port_, 0, 1024, rte_socket_id(), nullptr, pool_) != 0) return Fail(r, "rx queue");
    if (rte_eth_tx_queue_setup(port_, 0, 1024, rte_socket_id(), nullptr) != 0) return Fail(r, "tx queue");
    if (rte_eth_dev_start(port_) != 0) return Fail(r, "start failed");
    return 0;
  }

  void Poll(PeerReport* r) {
    rte_mbuf* burst[32];
    uint16_t n = rte_eth_rx_burst(port_, 0, burst, 32);
    for (uint16_t i = 0; i < n; i++) {
      frame_.resize(burst[i]->pkt_len);
      const void* p = rte_pktmbuf_read(burst[i], 0, burst[i]->pkt_len, frame_.data());
      if (p != frame_.data()) memcpy(frame_.data(), p, burst[i]->pkt_len);
      Handle(burst[i]->ol_flags, r);
      rte_pktmbuf_free(burst[i]);
    }
  }

 private:
  static int Fail(PeerReport* r, const char* why) {
    r->error = 1;
    snprintf(r->text, sizeof(r->text), "%s", why);
    return -1;
  }

  void Handle(uint64_t ol_flags, PeerReport* r) {
    if (frame_.size() < sizeof(rte_ether_hdr)) return;
    auto* eth = reinterpret_cast<rte_ether_hdr*>(frame_.data());
    if (eth->ether_type == htons(RTE_ETHER_TYPE_ARP)) return HandleArp();
    if (eth->ether_type != htons(RTE_ETHER_TYPE_IPV4)) return;
    if (frame_.size() < sizeof(rte_ether_hdr) + sizeof(rte_ipv4_hdr)) return;
    auto* ip = reinterpret_cast<rte_ipv4_hdr*>(eth + 1);
    size_t ihl = rte_ipv4_hdr_len(ip);
    size_t total = ntohs(ip->total_length);
    if (ip->dst_addr != ip_ || ip->next_proto_id != IPPROTO_TCP) return;
    if (total < ihl + sizeof(rte_tcp_hdr) || sizeof(rte_ether_hdr) + total > frame_.size()) return;
    if (rte_raw_cksum(ip, ihl) != 0xFFFF) r->bad_ip++;
    auto* tcp = reinterpret_cast<rte_tcp_hdr*>(reinterpret_cast<uint8_t*>(ip) + ihl);
    size_t l4_len = total - ihl;
    r->tcp_frames++;
    if ((ol_flags & RTE_MBUF_F_RX_L4_CKSUM_MASK) == RTE_MBUF_F_RX_L4_CKSUM_NONE) {
      // Complete the checksum over the segment from the TCP header on, as the device would: right only
      // when the field held the pseudo-header's sum.
      r->needs_csum++;
      tcp->cksum = static_cast<uint16_t>(~rte_raw_cksum(tcp, l4_len));
    }
    if (rte_ipv4_udptcp_cksum_verify(ip, tcp) != 0) {
      if (r->bad_l4++ == 0) {
        snprintf(r->text, sizeof(r->text), "bad TCP checksum: seq %u, %zu bytes, flags 0x%x, offload flags 0x%llx",
                 ntohl(tcp->sent_seq), l4_len, tcp->tcp_flags, static_cast<unsigned long long>(ol_flags));
      }
      return;  // a device drops what fails its checksum
    }
    stack_mac_ = eth->src_addr;
    HandleTcp(ip, tcp, l4_len, r);
  }

  void HandleArp() {
    if (frame_.size() < sizeof(rte_ether_hdr) + sizeof(rte_arp_hdr)) return;
    auto* arp = reinterpret_cast<rte_arp_hdr*>(frame_.data() + sizeof(rte_ether_hdr));
    if (arp->arp_opcode != htons(RTE_ARP_OP_REQUEST) || arp->arp_data.arp_tip != ip_) return;
    rte_mbuf* m = rte_pktmbuf_alloc(pool_);
    if (m == nullptr) return;
    auto* eth = rte_pktmbuf_mtod(m, rte_ether_hdr*);
    auto* out = reinterpret_cast<rte_arp_hdr*>(eth + 1);
    eth->dst_addr = arp->arp_data.arp_sha;
    eth->src_addr = mac_;
    eth->ether_type = htons(RTE_ETHER_TYPE_ARP);
    out->arp_hardware = htons(RTE_ARP_HRD_ETHER);
    out->arp_protocol = htons(RTE_ETHER_TYPE_IPV4);
    out->arp_hlen = RTE_ETHER_ADDR_LEN;
    out->arp_plen = 4;
    out->arp_opcode = htons(RTE_ARP_OP_REPLY);
    out->arp_data.arp_sha = mac_;
    out->arp_data.arp_sip = ip_;
    out->arp_data.arp_tha = arp->arp_data.arp_sha;
    out->arp_data.arp_tip = arp->arp_data.arp_sip;
    m->data_len = m->pkt_len = sizeof(rte_ether_hdr) + sizeof(rte_arp_hdr);
    Send(m);
  }

  void HandleTcp(const rte_ipv4_hdr* ip, const rte_tcp_hdr* tcp, size_t l4_len, PeerReport* r) {
    if (tcp->dst_port != htons(kPeerPort)) return;
    const uint8_t flags = tcp->tcp_flags;
    const size_t hdr = (tcp->data_off >> 4) * 4u;
    if (hdr < sizeof(rte_tcp_hdr) || hdr > l4_len) return;
    const uint32_t seq = ntohl(tcp->sent_seq);
    if (flags & RTE_TCP_RST_FLAG) {
      r->resets++;
      return;
    }
    if (flags & RTE_TCP_SYN_FLAG) {
      stack_ip_ = ip->src_addr;
      stack_port_ = tcp->src_port;
      isn_ = seq;
      rcv_nxt_ = seq + 1;
      scale_ = HasWindowScale(reinterpret_cast<const uint8_t*>(tcp) + sizeof(rte_tcp_hdr), hdr - sizeof(rte_tcp_hdr));
      snd_nxt_ = kIss + 1;
      SendSegment(kIss, RTE_TCP_SYN_FLAG | RTE_TCP_ACK_FLAG, true);
      return;
    }
    const uint8_t* payload = reinterpret_cast<const uint8_t*>(tcp) + hdr;
    uint32_t len = static_cast<uint32_t>(l4_len - hdr);
    // Take what is new of an in-order or overlapping segment; anything after a hole waits for a resend.
    int32_t behind = static_cast<int32_t>(rcv_nxt_ - seq);
    if (behind >= 0 && static_cast<uint32_t>(behind) <= len) {
      for (uint32_t i = static_cast<uint32_t>(behind); i < len; i++) {
        uint64_t at = r->bytes + (i - static_cast<uint32_t>(behind));
        if (r->first_bad == UINT64_MAX && payload[i] != static_cast<uint8_t>(testutil::StreamByte(at))) r->first_bad = at;
      }
      uint32_t fresh = len - static_cast<uint32_t>(behind);
      r->bytes += fresh;
      rcv_nxt_ += fresh;
      if ((flags & RTE_TCP_FIN_FLAG) && !fin_) {
        fin_ = true;
        rcv_nxt_ += 1;
        SendSegment(snd_nxt_, RTE_TCP_FIN_FLAG | RTE_TCP_ACK_FLAG, false);
        snd_nxt_ += 1;
        return;
      }
    }
    if (len > 0 || (flags & RTE_TCP_FIN_FLAG)) SendSegment(snd_nxt_, RTE_TCP_ACK_FLAG, false);
  }

  static bool HasWindowScale(const uint8_t* o, size_t n) {
    for (size_t i = 0; i < n;) {
      if (o[i] == 0) break;
      if (o[i] == 1) {
        i++;
        continue;
      }
      if (i + 1 >= n || o[i + 1] < 2) break;
      if (o[i] == 3) return true;
      i += o[i + 1];
    }
    return false;
  }

  void SendSegment(uint32_t seq, uint8_t flags, bool syn_options) {
    rte_mbuf* m = rte_pktmbuf_alloc(pool_);
    if (m == nullptr) return;
    const size_t opt = syn_options ? 8 : 0;
    auto* eth = rte_pktmbuf_mtod(m, rte_ether_hdr*);
    auto* ip = reinterpret_cast<rte_ipv4_hdr*>(eth + 1);
    auto* tcp = reinterpret_cast<rte_tcp_hdr*>(ip + 1);
    eth->dst_addr = stack_mac_;
    eth->src_addr = mac_;
    eth->ether_type = htons(RTE_ETHER_TYPE_IPV4);
    memset(ip, 0, sizeof(*ip));
    ip->version_ihl = RTE_IPV4_VHL_DEF;
    ip->total_length = htons(static_cast<uint16_t>(sizeof(*ip) + sizeof(*tcp) + opt));
    ip->time_to_live = 64;
    ip->next_proto_id = IPPROTO_TCP;
    ip->src_addr = ip_;
    ip->dst_addr = stack_ip_;
    memset(tcp, 0, sizeof(*tcp));
    tcp->src_port = htons(kPeerPort);
    tcp->dst_port = stack_port_;
    tcp->sent_seq = htonl(seq);
    tcp->recv_ack = htonl(rcv_nxt_);
    tcp->data_off = static_cast<uint8_t>(((sizeof(*tcp) + opt) / 4) << 4);
    tcp->tcp_flags = flags;
    // A receive window of 4 MiB where the stack scales windows, else the largest unscaled one.
    tcp->rx_win = htons(syn_options || !scale_ ? 65535 : static_cast<uint16_t>((4u << 20) >> kScale));
    if (syn_options) {
      uint8_t* o = reinterpret_cast<uint8_t*>(tcp + 1);
      const uint8_t mss[4] = {2, 4, 0x05, 0xB4};  // 1460
      memcpy(o, mss, 4);
      const uint8_t ws[4] = {1, 3, 3, kScale};
      memcpy(o + 4, ws, 4);
      if (!scale_) memset(o + 4, 1, 4);  // no scaling unless the stack asked for it
    }
    ip->hdr_checksum = rte_ipv4_cksum(ip);
    m->data_len = m->pkt_len = static_cast<uint32_t>(sizeof(*eth) + sizeof(*ip) + sizeof(*tcp) + opt);
    m->l2_len = sizeof(*eth);
    m->l3_len = sizeof(*ip);
    m->ol_flags = RTE_MBUF_F_TX_IPV4 | RTE_MBUF_F_TX_TCP_CKSUM;
    tcp->cksum = rte_ipv4_phdr_cksum(ip, m->ol_flags);
    Send(m);
  }

  void Send(rte_mbuf* m) {
    // The ring drains as the stack's side takes frames; a full one is retried, never dropped.
    for (int tries = 0; tries < 1000000; tries++) {
      if (rte_eth_tx_burst(port_, 0, &m, 1) == 1) return;
    }
    rte_pktmbuf_free(m);
  }

  static constexpr uint32_t kIss = 1000000;
  static constexpr uint8_t kScale = 7;
  uint16_t port_;
  rte_ether_addr mac_{};
  rte_ether_addr stack_mac_{};
  uint32_t ip_ = 0, stack_ip_ = 0;
  uint16_t stack_port_ = 0;
  uint32_t isn_ = 0, rcv_nxt_ = 0, snd_nxt_ = 0;
  bool scale_ = false, fin_ = false;
  rte_mempool* pool_ = nullptr;
  std::vector<uint8_t> frame_;
};

// The child: the guest's EAL on hugepages with the virtio-user port, serving the vhost-user socket that the
// test's vhost port connects to. It reports once the whole stream is in (or at its deadline) and runs until
// the test closes its end of ctrl_fd.
[[noreturn]] void RunGuest(const std::string& huge_dir, const std::string& sock, int report_fd, int ctrl_fd) {
  PeerReport r;
  tcpstack::testing::EalOptions options;
  options.huge_dir = huge_dir;
  options.single_file_segments = true;
  options.vdevs = {"net_virtio_user0,path=" + sock + ",server=1,queues=1,queue_size=1024"};
  int port = -1;
  if (tcpstack::testing::StartEal(options) != 0) {
    r.error = 1;
    snprintf(r.text, sizeof(r.text), "the guest's EAL did not start");
  } else if ((port = tcpstack::testing::PortOf("net_virtio_user0")) < 0) {
    r.error = 1;
    snprintf(r.text, sizeof(r.text), "no virtio-user port");
  }
  Guest guest(static_cast<uint16_t>(port < 0 ? 0 : port));
  bool reported = false;
  if (r.error == 0 && guest.Setup(&r) == 0) {
    // Guards against a hang only; nothing here measures time.
    auto deadline = Clock::now() + std::chrono::seconds(280);
    for (uint64_t round = 0;; round++) {
      guest.Poll(&r);
      if (!reported && (r.bytes >= kTotal || Clock::now() > deadline)) {
        (void)!write(report_fd, &r, sizeof(r));
        reported = true;
      }
      if ((round & 1023) == 0) {
        pollfd p{ctrl_fd, POLLIN, 0};
        if (poll(&p, 1, 0) > 0) break;  // the test closed its end
        if (Clock::now() > deadline + std::chrono::seconds(20)) break;
      }
    }
  }
  if (!reported) (void)!write(report_fd, &r, sizeof(r));
  _exit(0);
}

// Frames the stack got with their checksum left to the device, and frames it sent as chains, seen through
// the packet seam.
struct OffloadCount {
  static bool See(int tx, const rte_mbuf* m) {
    if (!tx && (m->ol_flags & RTE_MBUF_F_RX_L4_CKSUM_MASK) == RTE_MBUF_F_RX_L4_CKSUM_NONE) partial_in++;
    if (tx && m->nb_segs > 1) chained++;
    return false;
  }
  static inline uint64_t partial_in = 0, chained = 0;
};

long FreeHugepages() {
  std::ifstream in("/sys/kernel/mm/hugepages/hugepages-2048kB/free_hugepages");
  long n = -1;
  in >> n;
  return n;
}

class VhostOffloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* mount = getenv("TARN_TEST_HUGETLBFS");
    if (mount == nullptr || *mount == '\0') {
      GTEST_SKIP() << "TARN_TEST_HUGETLBFS is not set: the guest needs hugepages to share its memory "
                      "(scripts/test.sh mounts a hugetlbfs when run as root)";
    }
    struct statfs st;
    if (statfs(mount, &st) != 0 || static_cast<long>(st.f_type) != kHugetlbfsMagic) {
      GTEST_SKIP() << mount << " is not a hugetlbfs";
    }
    if (geteuid() != 0) GTEST_SKIP() << "the guest's EAL needs root for hugepages";
    if (FreeHugepages() < 64) GTEST_SKIP() << "only " << FreeHugepages() << " free 2 MiB hugepages";
    huge_dir_ = mount;
    char tmpl[] = "/tmp/tarn_vhost_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    sock_ = dir_ + "/vhost.sock";
  }
  void TearDown() override {
    ustk_io_set_drop(nullptr);
    if (mctx_ != nullptr) ustk_destroy_context(mctx_);
    if (started_) ustk_destroy();
    if (ctrl_fd_ >= 0) close(ctrl_fd_);
    if (child_ > 0) {
      // The guest ends when it sees its end of the pipe closed; one still waiting inside its EAL's start
      // for the vhost side (this test failed before that) never looks, and is killed after a grace period.
      int status = 0;
      auto give_up = Clock::now() + std::chrono::seconds(30);
      while (waitpid(child_, &status, WNOHANG) == 0) {
        if (Clock::now() > give_up) {
          kill(child_, SIGKILL);
          waitpid(child_, &status, 0);
          break;
        }
        poll(nullptr, 0, 10);
      }
    }
    if (report_fd_ >= 0) close(report_fd_);
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }

  void StartGuest() {
    int report[2], ctrl[2];
    ASSERT_EQ(pipe(report), 0);
    ASSERT_EQ(pipe(ctrl), 0);
    child_ = fork();
    ASSERT_GE(child_, 0);
    if (child_ == 0) {
      close(report[0]);
      close(ctrl[1]);
      RunGuest(huge_dir_, sock_, report[1], ctrl[0]);
    }
    close(report[1]);
    close(ctrl[0]);
    report_fd_ = report[0];
    ctrl_fd_ = ctrl[1];
    ASSERT_EQ(fcntl(report_fd_, F_SETFL, O_NONBLOCK), 0);
  }

  // The stack's port is the vhost side, a client of the guest's socket: it connects once the guest
  // listens and reconnects until then.
  void StartStack() {
    tcpstack::testing::EalOptions options;
    options.memory_mib = 1024;
    options.vdevs = {"net_vhost0,iface=" + sock_ + ",client=1"};
    ASSERT_EQ(tcpstack::testing::StartEal(options), 0);
    ASSERT_EQ(tcpstack::testing::PortOf("net_vhost0"), 0);
    ASSERT_EQ(phtcp_phbuf_init(1ULL << 30, nullptr), 0);
    conf_ = std::make_unique<testutil::StackConfDir>(
        "198.18.0.1", 24, "vhost0",
        "  txmbuf_pool_size = 8192;\n  sock_rcv_seg = 8192;\n  rxmbuf_pool_size = 4096;\n  tcp_timewait = 1;\n"
        "  sndbuf = 262144;\n  rcvbuf = 262144;\n");
    ustk_init_params params = conf_->Params({0}, "net_vhost0");
    params.no_tx_data_pool = 0;
    ASSERT_EQ(ustk_init(&params), 0);
    started_ = true;
    mctx_ = ustk_create_context(0);
    ASSERT_NE(mctx_, nullptr);
  }

  bool TakeReport(PeerReport* r) { return read(report_fd_, r, sizeof(*r)) == static_cast<ssize_t>(sizeof(*r)); }

  std::string huge_dir_, dir_, sock_;
  pid_t child_ = -1;
  int report_fd_ = -1, ctrl_fd_ = -1;
  std::unique_ptr<testutil::StackConfDir> conf_;
  mctx_t mctx_ = nullptr;
  bool started_ = false;
  testutil::SyslogCapture log_;
};

TEST_F(VhostOffloadTest, SixtyFourMebibytesReachTheGuestIntactAndTheGuestsOffloadedSegmentsAreTaken) {
  ASSERT_NO_FATAL_FAILURE(StartGuest());
  ASSERT_NO_FATAL_FAILURE(StartStack());
  // The device offers TCP checksum offload and multi-segment transmit, and the port was set up with both.
  const uint64_t want = RTE_ETH_TX_OFFLOAD_TCP_CKSUM | RTE_ETH_TX_OFFLOAD_MULTI_SEGS;
  ASSERT_EQ(ustk_dev_info[0].tx_offload_capa & want, want);
  rte_eth_conf dev_conf{};
  ASSERT_EQ(rte_eth_dev_conf_get(0, &dev_conf), 0);
  EXPECT_EQ(dev_conf.txmode.offloads & want, want);
  OffloadCount::partial_in = OffloadCount::chained = 0;
  ustk_io_set_drop(&OffloadCount::See);

  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(kPeerPort);
  at.sin_addr.s_addr = inet_addr("198.18.0.2");
  int sock = ustk_socket(mctx_, AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  ASSERT_EQ(ustk_setsock_nonblock(mctx_, sock), 0);
  ASSERT_EQ(ustk_connect(mctx_, sock, reinterpret_cast<sockaddr*>(&at), sizeof(at)), -1);
  ASSERT_EQ(errno, EINPROGRESS);
  PeerReport r;
  bool reported = false;
  // Guards against a hang only; nothing here measures time. The stack's SYN is resent until the guest,
  // which comes up beside it, answers.
  auto deadline = Clock::now() + std::chrono::seconds(120);
  while (ustk_sock_is_connected(mctx_, sock) != 1 && Clock::now() < deadline) {
    phtcp_run_stack(mctx_);
    if ((reported = TakeReport(&r))) break;
  }
  ASSERT_FALSE(reported && r.error != 0) << r.text;
  ASSERT_EQ(ustk_sock_is_connected(mctx_, sock), 1) << "the connection was made";

  uint64_t sent = 0;
  deadline = Clock::now() + std::chrono::seconds(240);
  while (!reported && Clock::now() < deadline) {
    testutil::WriteStream(mctx_, sock, kTotal, &sent);
    phtcp_run_stack(mctx_);
    reported = TakeReport(&r);
  }
  ASSERT_TRUE(reported) << "the guest reported";
  ASSERT_EQ(r.error, 0) << r.text;
  EXPECT_EQ(r.bytes, kTotal);
  EXPECT_EQ(r.first_bad, UINT64_MAX) << "the stream differs from byte " << r.first_bad;
  EXPECT_EQ(r.bad_l4, 0u) << r.text;
  EXPECT_EQ(r.bad_ip, 0u);
  EXPECT_EQ(r.resets, 0u);
  EXPECT_GT(OffloadCount::partial_in, 0u) << "the guest's segments came with their checksum left to the device";
  RecordProperty("segments_with_device_checksum_at_the_guest", std::to_string(r.needs_csum));
  EXPECT_GT(OffloadCount::chained, 0u) << "data went out as chained buffers";
  ustk_io_set_drop(nullptr);
  EXPECT_EQ(ustk_close(mctx_, sock), 0);
  for (int i = 0; i < 2000; i++) phtcp_run_stack(mctx_);
}

}  // namespace
}  // namespace quarn::tarn::tcpstack
