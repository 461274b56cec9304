// The TCP-against-Linux fixture: the kernel peer 198.18.0.2 in its namespace, kernel sockets opened there
// (used non-blocking from the test thread, which also drives the one stack core), libpcap on the kernel's
// veth end recording every TCP frame of both sides. Shared by the TCP and the socket-layer wire tests.
#pragma once

#include <fcntl.h>
#include <netinet/tcp.h>

#include <map>

#include "network/tcpstack/api.h"
#include "network/tcpstack/memory_mgt.h"
#include "network/tcpstack/netns/af_packet_fixture.h"
#include "network/tcpstack/tcp_timer.h"

namespace quarn::tarn::tcpstack {
namespace {

const uint32_t kPeer = inet_addr("198.18.0.2");
const uint32_t kUs = inet_addr("198.18.0.1");

// One TCP segment seen on the wire.
struct Wire {
  bool from_stack = false;
  uint32_t seq = 0;
  uint32_t ack = 0;
  uint8_t flags = 0;
  uint16_t window = 0;
  uint32_t len = 0;  // payload bytes
  std::string options;
  uint16_t sport = 0;
  uint16_t dport = 0;
  Clock::time_point at;
  uint32_t loop_ms = 0;  // the stack's clock when the test read it
};

inline bool HasOption(const std::string& opts, uint8_t kind) {
  for (size_t i = 0; i < opts.size();) {
    uint8_t k = static_cast<uint8_t>(opts[i]);
    if (k == 0) break;
    if (k == 1) {
      i++;
      continue;
    }
    if (k == kind) return true;
    if (i + 1 >= opts.size() || static_cast<uint8_t>(opts[i + 1]) < 2) break;
    i += static_cast<uint8_t>(opts[i + 1]);
  }
  return false;
}

inline char Pattern(uint64_t i, int salt) { return static_cast<char>((i * 131 + (i >> 13) + salt) & 0xFF); }

inline sockaddr_in Addr(uint32_t ip, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = ip;
  return a;
}

class TcpKernelTest : public AfPacketTest {
 protected:
  void TearDown() override {
    ustk_io_set_drop(nullptr);
    ustk_set_clock_ms(nullptr);
    for (int fd : kernel_fds_) close(fd);
    if (mctx_ != nullptr) ustk_destroy_context(mctx_);
    AfPacketTest::TearDown();
  }

  // Starts the stack on CPU 0 with the wire port, and the core's context.
  void StartCore(const std::string& extra = "") {
    StartCoreWith("  txmbuf_pool_size = 8192;\n  sock_rcv_seg = 8192;\n  rxmbuf_pool_size = 4096;\n  tcp_timewait = 1;\n"
                  "  sndbuf = 262144;\n  rcvbuf = 262144;\n" + extra);
  }
  // As StartCore, with these lines of the global section in place of the usual ones.
  void StartCoreWith(const std::string& global, int port_min = 30720, int port_max = 32767) {
    conf_tcp_ = std::make_unique<StackConfDir>("198.18.0.1", 24, "veth_ustk", global, port_min, port_max);
    ASSERT_EQ(Start({0}, "net_af_packet0", true, conf_tcp_.get()), 0);
    mctx_ = ustk_create_context(0);
    ASSERT_NE(mctx_, nullptr);
    mgr_ = g_ustk[0];
    stack_mac_ = PortMac(kWirePort);
    free_flows_ = rte_mempool_avail_count(mgr_->tcp->flow_pool);
    free_rv_ = rte_mempool_avail_count(mgr_->tcp->rv_pool);
    free_sv_ = rte_mempool_avail_count(mgr_->tcp->sv_pool);
    pcap_pkthdr* hdr = nullptr;
    const u_char* data = nullptr;
    while (pcap_next_ex(pcap_, &hdr, &data) == 1) {
    }
  }

  // A kernel socket made in the kernel's namespace, non-blocking, closed at the end of the test.
  int KernelSocket() {
    int fd = -1;
    netns::RunIn(pair_->kernel_ns(), [&] { fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0); });
    if (fd >= 0) kernel_fds_.push_back(fd);
    return fd;
  }
  int KernelListener(uint16_t port) {
    int fd = KernelSocket();
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in a = Addr(kPeer, port);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || listen(fd, 8) != 0) return -1;
    return fd;
  }
  void KernelClose(int fd) {
    close(fd);
    kernel_fds_.erase(std::remove(kernel_fds_.begin(), kernel_fds_.end(), fd), kernel_fds_.end());
  }

  // One run of the core, then every TCP frame libpcap has for us.
  void Pump() {
    phtcp_run_stack(mctx_);
    pcap_pkthdr* hdr = nullptr;
    const u_char* data = nullptr;
    while (pcap_next_ex(pcap_, &hdr, &data) == 1) {
      if (hdr->caplen < 54 || data[12] != 0x08 || data[13] != 0x00 || data[23] != IPPROTO_TCP) continue;
      const auto* ip = reinterpret_cast<const rte_ipv4_hdr*>(data + 14);
      int ihl = (ip->version_ihl & 0x0F) * 4;
      const auto* th = reinterpret_cast<const rte_tcp_hdr*>(data + 14 + ihl);
      int hl = (th->data_off >> 4) * 4;
      if (14u + ihl + hl > hdr->caplen) continue;
      Wire w;
      w.from_stack = memcmp(data + 6, stack_mac_.data(), 6) == 0;
      w.seq = ntohl(th->sent_seq);
      w.ack = ntohl(th->recv_ack);
      w.flags = th->tcp_flags;
      w.window = ntohs(th->rx_win);
      w.len = static_cast<uint32_t>(ntohs(ip->total_length) - ihl - hl);
      w.options.assign(reinterpret_cast<const char*>(th) + 20, static_cast<size_t>(hl - 20));
      w.sport = ntohs(th->src_port);
      w.dport = ntohs(th->dst_port);
      w.at = Clock::now();
      w.loop_ms = mgr_->cur_ts;
      wire_.push_back(w);
    }
  }

  // Pumps until done() or the time is up; done()'s last answer.
  bool PumpUntil(const std::function<bool()>& done, std::chrono::milliseconds wait = std::chrono::seconds(5)) {
    auto deadline = Clock::now() + wait;
    while (!done()) {
      if (Clock::now() > deadline) return false;
      Pump();
    }
    return true;
  }

  std::vector<Wire> Frames(bool from_stack, uint8_t flags_all = 0) const {
    std::vector<Wire> out;
    for (const Wire& w : wire_) {
      if (w.from_stack == from_stack && (w.flags & flags_all) == flags_all) out.push_back(w);
    }
    return out;
  }

  ustk_socket_entry* Entry(int id) { return GetSocket(mctx_, id); }

  // A connection the stack opened to a kernel listener on port: the stack's socket and the kernel's (with
  // that receive buffer when rcvbuf > 0).
  void Connect(uint16_t port, int* sock, int* conn, int rcvbuf = 0) {
    int listener = KernelListener(port);
    ASSERT_GE(listener, 0);
    if (rcvbuf > 0) {
      ASSERT_EQ(setsockopt(listener, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof(rcvbuf)), 0);
    }
    *sock = ustk_socket(mctx_, AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(*sock, 0);
    ASSERT_EQ(ustk_setsock_nonblock(mctx_, *sock), 0);
    sockaddr_in to = Addr(kPeer, port);
    errno = 0;
    ASSERT_EQ(ustk_connect(mctx_, *sock, reinterpret_cast<sockaddr*>(&to), sizeof(to)), -1);
    ASSERT_EQ(errno, EINPROGRESS);
    ASSERT_TRUE(PumpUntil([&] { return ustk_sock_is_connected(mctx_, *sock) == 1; }));
    *conn = -1;
    ASSERT_TRUE(PumpUntil([&] { return (*conn = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK)) >= 0; }));
    kernel_fds_.push_back(*conn);
  }

  // Writes the pattern through the stack socket until the kernel has read total bytes (or the time is up),
  // checking each byte the kernel reads: the bytes it read.
  uint64_t StreamToKernel(int sock, int conn, uint64_t total, std::chrono::seconds wait) {
    std::vector<char> buf(1 << 16);
    auto deadline = Clock::now() + wait;
    while (kernel_got_ < total && Clock::now() < deadline) {
      WriteSome(sock, total);
      Pump();
      ReadKernel(conn, buf);
    }
    return kernel_got_;
  }
  void WriteSome(int sock, uint64_t total) {
    char buf[16384];
    while (stack_sent_ < total) {
      size_t n = std::min<uint64_t>(sizeof(buf), total - stack_sent_);
      for (size_t i = 0; i < n; i++) buf[i] = Pattern(stack_sent_ + i, 3);
      ssize_t w = ustk_write(mctx_, sock, buf, n);
      if (w <= 0) break;
      stack_sent_ += static_cast<uint64_t>(w);
    }
  }
  void ReadKernel(int conn, std::vector<char>& buf) {
    ssize_t r;
    while ((r = read(conn, buf.data(), buf.size())) > 0) {
      for (ssize_t i = 0; i < r && !kernel_bad_; i++) kernel_bad_ = buf[i] != Pattern(kernel_got_ + i, 3);
      kernel_got_ += static_cast<uint64_t>(r);
    }
  }

  // The pools hold what they held when the core started.
  void ExpectPoolsFull() {
    EXPECT_EQ(mgr_->flow_cnt, 0u);
    EXPECT_EQ(rte_mempool_avail_count(mgr_->tcp->flow_pool), free_flows_);
    EXPECT_EQ(rte_mempool_avail_count(mgr_->tcp->rv_pool), free_rv_);
    EXPECT_EQ(rte_mempool_avail_count(mgr_->tcp->sv_pool), free_sv_);
    EXPECT_EQ(ustk_check_res_leak(mctx_), 0) << "a local port is still taken";
  }

  static tcp_info KernelInfo(int fd) {
    tcp_info info{};
    socklen_t len = sizeof(info);
    getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len);
    return info;
  }

  std::unique_ptr<StackConfDir> conf_tcp_;
  mctx_t mctx_ = nullptr;
  ustk_manager* mgr_ = nullptr;
  std::string stack_mac_;
  std::vector<int> kernel_fds_;
  std::vector<Wire> wire_;
  unsigned free_flows_ = 0, free_rv_ = 0, free_sv_ = 0;
  uint64_t stack_sent_ = 0, kernel_got_ = 0;
  bool kernel_bad_ = false;
};

}  // namespace
}  // namespace quarn::tarn::tcpstack
