// The stack on a device with transmit offloads: DPDK's tap device in a namespace of the test's own, whose
// kernel end (the tap interface itself) is the peer. The tap device offers IPv4 and TCP checksum offload,
// TSO and multi-segment transmit, the paths every real NIC takes; the kernel verifies each segment it gets.
//
// The namespace, DPDK and phbuf come up once per process, and the stack starts once per process: ctest runs
// every test in a process of its own.
#define ALLOW_EXPERIMENTAL_API  // rte_eth_dev_conf_get
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <rte_ethdev.h>
#include <rte_mbuf.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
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
#include "tests/netns/netns_testutil.h"

namespace quarn::tarn::tcpstack {
namespace {

namespace netns = ::quarn::tarn::testing::netns;
using Clock = std::chrono::steady_clock;

// A counter of the kernel's TCP statistics in the calling thread's namespace ("InCsumErrors", "InErrs").
long long KernelTcpCounter(const std::string& name) {
  std::ifstream snmp("/proc/thread-self/net/snmp");
  std::string names, values;
  while (std::getline(snmp, names)) {
    if (names.rfind("Tcp: ", 0) != 0 || !std::getline(snmp, values)) continue;
    std::istringstream n(names), v(values);
    std::string key, value;
    while (n >> key && v >> value) {
      if (key == name) return std::stoll(value);
    }
  }
  return -1;
}

// Frames handed to the device with the offloads asked for, seen through the transmit seam.
struct OffloadCount {
  static bool See(int tx, const rte_mbuf* m) {
    if (!tx) return false;
    if (m->ol_flags & RTE_MBUF_F_TX_TCP_CKSUM) cksum++;
    if (m->ol_flags & RTE_MBUF_F_TX_TCP_SEG) tso++;
    if (m->nb_segs > 1) chained++;
    return false;
  }
  static inline uint64_t cksum = 0, tso = 0, chained = 0;
};

class TapOffloadTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!netns::Available(&skip_)) return;
    ns_ = "tarn_tap_" + std::to_string(getpid());
    tap_ = "ttap" + std::to_string(getpid() % 100000);
    ASSERT_EQ(netns::RunProgram({"ip", "netns", "add", ns_}), 0);
    ASSERT_EQ(netns::VethPair::Enter(ns_), 0);
    tcpstack::testing::EalOptions options;
    options.memory_mib = 1024;
    options.vdevs = {"net_tap0,iface=" + tap_};
    ASSERT_EQ(tcpstack::testing::StartEal(options), 0);
    ASSERT_EQ(tcpstack::testing::PortOf("net_tap0"), 0);
    ASSERT_EQ(phtcp_phbuf_init(1ULL << 30, nullptr), 0);
  }
  static void TearDownTestSuite() {
    if (ns_.empty()) return;
    netns::VethPair::Enter("");
    netns::RunProgram({"ip", "netns", "del", ns_});
  }
  void SetUp() override {
    if (!skip_.empty()) GTEST_SKIP() << skip_;
  }
  void TearDown() override {
    ustk_io_set_drop(nullptr);
    if (mctx_ != nullptr) ustk_destroy_context(mctx_);
    if (started_) ustk_destroy();
  }

  // The kernel's end of the tap gets the peer's address once the stack has started the device.
  void Start() {
    conf_ = std::make_unique<testutil::StackConfDir>(
        "198.18.0.1", 24, tap_,
        "  txmbuf_pool_size = 8192;\n  sock_rcv_seg = 8192;\n  rxmbuf_pool_size = 4096;\n  tcp_timewait = 1;\n"
        "  sndbuf = 262144;\n  rcvbuf = 262144;\n");
    // The tap device's flow rules need the kernel's multiq qdisc, which a test machine may lack: the NIC's
    // own hashing steers instead (one queue here).
    ustk_port_has_flow_api = [](uint16_t) { return 0; };
    ustk_init_params params = conf_->Params({0}, "net_tap0");
    params.no_tx_data_pool = 0;
    ASSERT_EQ(ustk_init(&params), 0);
    started_ = true;
    mctx_ = ustk_create_context(0);
    ASSERT_NE(mctx_, nullptr);
    ASSERT_EQ(netns::RunProgram({"ip", "addr", "add", "198.18.0.2/24", "dev", tap_}), 0);
    ASSERT_EQ(netns::RunProgram({"ip", "link", "set", tap_, "up"}), 0);
  }

  static inline std::string skip_;
  static inline std::string ns_;
  static inline std::string tap_;
  std::unique_ptr<testutil::StackConfDir> conf_;
  mctx_t mctx_ = nullptr;
  bool started_ = false;
  testutil::SyslogCapture log_;
};

TEST_F(TapOffloadTest, SixtyFourMebibytesReachTheKernelIntactWithEveryChecksumValid) {
  ASSERT_NO_FATAL_FAILURE(Start());
  // The device offers the transmit offloads, and the port was set up with them all.
  const uint64_t want = RTE_ETH_TX_OFFLOAD_IPV4_CKSUM | RTE_ETH_TX_OFFLOAD_TCP_CKSUM | RTE_ETH_TX_OFFLOAD_TCP_TSO |
                        RTE_ETH_TX_OFFLOAD_MULTI_SEGS;
  ASSERT_EQ(ustk_dev_info[0].tx_offload_capa & want, want);
  rte_eth_conf dev_conf{};
  ASSERT_EQ(rte_eth_dev_conf_get(0, &dev_conf), 0);
  EXPECT_EQ(dev_conf.txmode.offloads & want, want);
  OffloadCount::cksum = OffloadCount::tso = OffloadCount::chained = 0;
  ustk_io_set_drop(&OffloadCount::See);

  int listener = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(5201);
  at.sin_addr.s_addr = inet_addr("198.18.0.2");
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof(at)), 0);
  ASSERT_EQ(listen(listener, 4), 0);
  const long long csum_errors = KernelTcpCounter("InCsumErrors");
  const long long in_errors = KernelTcpCounter("InErrs");
  ASSERT_GE(csum_errors, 0);

  int sock = ustk_socket(mctx_, AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  ASSERT_EQ(ustk_setsock_nonblock(mctx_, sock), 0);
  ASSERT_EQ(ustk_connect(mctx_, sock, reinterpret_cast<sockaddr*>(&at), sizeof(at)), -1);
  ASSERT_EQ(errno, EINPROGRESS);
  int conn = -1;
  // Guards against a hang only; nothing here measures time.
  auto deadline = Clock::now() + std::chrono::seconds(60);
  while ((conn = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK)) < 0 && Clock::now() < deadline) {
    phtcp_run_stack(mctx_);
  }
  ASSERT_GE(conn, 0) << "the connection was made";
  while (ustk_sock_is_connected(mctx_, sock) != 1 && Clock::now() < deadline) phtcp_run_stack(mctx_);

  constexpr uint64_t kTotal = 64ull << 20;
  uint64_t sent = 0, got = 0;
  uint64_t first_bad = UINT64_MAX;
  std::vector<char> in(1 << 20);
  deadline = Clock::now() + std::chrono::seconds(240);
  while (got < kTotal && Clock::now() < deadline) {
    testutil::WriteStream(mctx_, sock, kTotal, &sent);
    phtcp_run_stack(mctx_);
    ssize_t r;
    while ((r = read(conn, in.data(), in.size())) > 0) {
      for (ssize_t i = 0; i < r && first_bad == UINT64_MAX; i++) {
        if (in[i] != testutil::StreamByte(got + i)) first_bad = got + i;
      }
      got += static_cast<uint64_t>(r);
    }
  }
  EXPECT_EQ(got, kTotal);
  EXPECT_EQ(first_bad, UINT64_MAX) << "the stream differs from byte " << first_bad;
  EXPECT_EQ(KernelTcpCounter("InCsumErrors"), csum_errors) << "a segment arrived with a bad checksum";
  EXPECT_EQ(KernelTcpCounter("InErrs"), in_errors);
  EXPECT_GT(OffloadCount::cksum, 0u) << "the checksums were left to the device";
  EXPECT_GT(OffloadCount::chained, 0u) << "data went out as chained buffers";
  ustk_io_set_drop(nullptr);
  EXPECT_EQ(ustk_close(mctx_, sock), 0);
  close(conn);
  close(listener);
  for (int i = 0; i < 2000; i++) phtcp_run_stack(mctx_);
}

}  // namespace
}  // namespace quarn::tarn::tcpstack
