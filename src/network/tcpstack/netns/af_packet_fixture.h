// The stack on one end of a veth pair whose other end the kernel owns in a namespace of its own, with libpcap
// on the kernel's end: the fixture shared by the wire tests (device, protocols, TCP against Linux).
//
// The namespaces, DPDK and phbuf come up once per process (the test thread enters the stack's namespace
// before DPDK probes af_packet); the stack's pools stay until the process ends, so each process starts the
// stack successfully once: ctest runs every test in a process of its own.
#pragma once
#define ALLOW_EXPERIMENTAL_API  // rte_ipv4_udptcp_cksum_verify
#include <gtest/gtest.h>
#include <pcap/pcap.h>
#include <rte_ethdev.h>
#include <rte_ether.h>
#include <rte_mbuf.h>
#include <rte_mempool.h>
#include <netinet/ip_icmp.h>
#include <poll.h>
#include <rte_arp.h>
#include <rte_ip.h>
#include <rte_tcp.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <algorithm>
#include <functional>
#include <atomic>
#include <thread>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "network/tcpstack/config.h"
#include "network/tcpstack/core.h"
#include "network/tcpstack/core_testutil.h"
#include "network/tcpstack/dpdk_module.h"
#include "network/tcpstack/io_module.h"
#include "network/tcpstack/ip.h"
#include "network/tcpstack/arp.h"
#include "network/tcpstack/log_testutil.h"
#include "network/tcpstack/testing/eal_env.h"
#include "network/tcpstack/flow.h"
#include "network/tcpstack/tcp_in.h"
#include "network/tcpstack/tcp_out.h"
#include "network/tcpstack/tcp_stream.h"
#include "network/tcpstack/tcp_zc_buffer.h"
#include "network/tcpstack/socket.h"
#include "network/tcpstack/ustk_phbuf.h"
#include "tests/netns/netns_testutil.h"

namespace quarn::tarn::tcpstack {
namespace {

using netns = ::quarn::tarn::testing::netns::VethPair;
using testutil::StackConfDir;
using testutil::SyslogCapture;
using Clock = std::chrono::steady_clock;

constexpr uint16_t kTestEtherType = 0x88B5;  // local experimental: nothing else on the wire uses it
constexpr int kWirePort = 0;  // net_af_packet0
constexpr int kRingPort = 1;  // net_ring0

std::string PortMac(int port) {
  rte_ether_addr mac{};
  rte_eth_macaddr_get(static_cast<uint16_t>(port), &mac);
  return std::string(reinterpret_cast<const char*>(mac.addr_bytes), 6);
}

class AfPacketTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!::quarn::tarn::testing::netns::Available(&skip_)) return;
    std::string error;
    pair_ = netns::Create("198.18.0.2/24", &error).release();
    ASSERT_NE(pair_, nullptr) << error;
    // The capture handle is opened inside the kernel's namespace and stays bound to its interface.
    ASSERT_TRUE(netns::RunIn(pair_->kernel_ns(), [] {
      char err[PCAP_ERRBUF_SIZE] = "";
      pcap_ = pcap_create(pair_->kernel_if().c_str(), err);
      if (pcap_ == nullptr) return;
      pcap_set_snaplen(pcap_, 2048);
      pcap_set_immediate_mode(pcap_, 1);
      if (pcap_activate(pcap_) < 0 || pcap_setnonblock(pcap_, 1, err) != 0) {
        pcap_close(pcap_);
        pcap_ = nullptr;
      }
    }));
    ASSERT_NE(pcap_, nullptr);
    ASSERT_EQ(netns::Enter(pair_->stack_ns()), 0);
    tcpstack::testing::EalOptions options;
    options.memory_mib = 2600;  // a capture session reserves 32768 buffers of 65535 bytes (touched lazily)
    options.vdevs = {"net_af_packet0,iface=" + pair_->stack_if(), "net_ring0"};
    ASSERT_EQ(tcpstack::testing::StartEal(options), 0);
    ASSERT_EQ(tcpstack::testing::PortOf("net_af_packet0"), kWirePort);
    ASSERT_EQ(tcpstack::testing::PortOf("net_ring0"), kRingPort);
    ASSERT_EQ(phtcp_phbuf_init(1ULL << 30, nullptr), 0);
  }
  static void TearDownTestSuite() {
    if (pcap_ != nullptr) pcap_close(pcap_);
    pcap_ = nullptr;
    netns::Enter("");
    delete pair_;
    pair_ = nullptr;
  }
  void SetUp() override {
    if (!skip_.empty()) GTEST_SKIP() << skip_;
    if (started_once_) GTEST_SKIP() << "the stack starts once per process; run each test on its own";
  }
  void TearDown() override {
    if (started_) ustk_destroy();
  }

  // Starts the stack on the given CPUs over the devices named (null: all): ustk_init's result.
  int Start(std::initializer_list<int> cpus, const char* devices, bool tx_data_pool = false,
            const StackConfDir* conf = nullptr) {
    ustk_init_params params = (conf != nullptr ? *conf : conf_).Params(cpus, devices);
    params.no_tx_data_pool = tx_data_pool ? 0 : 1;
    int rc = ustk_init(&params);
    started_ = rc == 0;
    started_once_ = started_once_ || started_;
    return rc;
  }

  // Frames the kernel's end saw with the test's type, for up to `wait`.
  static std::vector<std::string> Captured(size_t want, std::chrono::milliseconds wait) {
    std::vector<std::string> frames;
    auto deadline = Clock::now() + wait;
    while (frames.size() < want && Clock::now() < deadline) {
      pcap_pkthdr* hdr = nullptr;
      const u_char* data = nullptr;
      int rc = pcap_next_ex(pcap_, &hdr, &data);
      if (rc == 1 && hdr->caplen >= 14 && data[12] == (kTestEtherType >> 8) && data[13] == (kTestEtherType & 0xFF)) {
        frames.emplace_back(reinterpret_cast<const char*>(data), hdr->caplen);
      } else if (rc != 1) {
        usleep(1000);
      }
    }
    return frames;
  }

  static inline std::string skip_;
  static inline netns* pair_ = nullptr;
  static inline pcap_t* pcap_ = nullptr;
  static inline bool started_once_ = false;

  SyslogCapture log_;
  StackConfDir conf_{"198.18.0.1", 24, "veth_ustk",
                     "  txmbuf_pool_size = 8192;\n  sock_rcv_seg = 8192;\n  rxmbuf_pool_size = 4096;"};
  bool started_ = false;
};

}  // namespace
}  // namespace quarn::tarn::tcpstack
