// The whole start-up over the two net_null ports: configuration, management socket, port registration,
// pools, device set-up on two queues, contexts with their I/O tables, and shut-down. phbuf and the pools
// come up once per process, so each scenario runs in a forked child.
#include <gtest/gtest.h>
#include <rte_ether.h>
#include <rte_ip.h>
#include <rte_tcp.h>
#include <rte_mbuf.h>
#include <rte_mbuf_dyn.h>
#include <rte_mempool.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "network/tcpstack/config.h"
#include "network/tcpstack/core.h"
#include "network/tcpstack/core_testutil.h"
#include "network/tcpstack/dpdk_module.h"
#include "network/tcpstack/flow.h"
#include "network/tcpstack/io_module.h"
#include "network/tcpstack/log_testutil.h"
#include "network/tcpstack/phbuf_testutil.h"
#include "network/tcpstack/ustk_phbuf.h"
#include "network/tcpstack/with_eal/eal_testutil.h"

namespace quarn::tarn::tcpstack {
namespace {

using testutil::kGiB;
using testutil::StackConfDir;
using testutil::SyslogCapture;

bool IsSocket(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

unsigned PoolSize(const char* name) {
  const rte_mempool* mp = rte_mempool_lookup(name);
  return mp != nullptr ? mp->size : 0;
}

// Fills a transmit buffer as an Ethernet frame of the given type, tagged for queue.
void Frame(rte_mbuf* m, uint16_t ether_type, uint32_t queue) {
  auto* eth = rte_pktmbuf_mtod(m, rte_ether_hdr*);
  memset(eth, 0, m->data_len);
  eth->ether_type = rte_cpu_to_be_16(ether_type);
  ustk_mbuf_set_queue(m, queue);
}

class CoreStartTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_EQ(testutil::StartNullPorts(), 0); }
  StackConfDir conf_{"198.18.0.1", 24, "veth_ustk"};
};

TEST_F(CoreStartTest, StartsOnTwoCoresAndServesIoPerCore) {
  PHBUF_EXPECT_CHILD_PASSES([this] {
    SyslogCapture log;
    ASSERT_EQ(phtcp_phbuf_init(kGiB, nullptr), 0);
    ustk_init_params params = conf_.Params({2, 5}, testutil::kNullPort0);
    ASSERT_EQ(ustk_init(&params), 0);

    EXPECT_EQ(log.Count("Setup dpdk device, name:veth_ustk, ifidx:0, ip:198.18.0.1, netmask:255.255.255.0"), 1);
    EXPECT_EQ(log.Count("Setup dpdk device, name:veth_ustk, ifidx:1,"), 1) << "registered, not selected";
    EXPECT_TRUE(CONFIG.eths[0].flags & ETH_ACTIVE);
    EXPECT_FALSE(CONFIG.eths[1].flags & ETH_ACTIVE);
    EXPECT_EQ(CONFIG.num_queues, 2);
    EXPECT_EQ(PoolSize("mbuf_pool_rx-0-0"), 4096u);
    EXPECT_EQ(PoolSize("mbuf_pool_rx-0-1"), 4096u);
    EXPECT_EQ(PoolSize("mbuf_pool_rx-1-0"), 0u) << "no pools for a port that takes no part";
    for (int cpu : {2, 5}) {
      std::string c = std::to_string(cpu);
      EXPECT_EQ(PoolSize(("mbuf_pool_tx-" + c).c_str()), 4096u);
      EXPECT_EQ(PoolSize(("mbuf_pool_tx_data-" + c).c_str()), 0u) << "no_tx_data_pool";
      EXPECT_EQ(PoolSize(("mbuf_tx_payload-" + c).c_str()), 4096u);
      EXPECT_EQ(PoolSize(("mbuf_snd_seg-" + c).c_str()), 1024u);
      EXPECT_EQ(PoolSize(("mbuf_rcv_seg-" + c).c_str()), 4096u);
    }
    EXPECT_EQ(log.Count("Port 0 Link Up - speed"), 1);
    EXPECT_TRUE(IsSocket(conf_.rpc_path()));
    EXPECT_GE(ustk_queue_dynfield_offset, 0);

    mctx_t c2 = ustk_create_context(2);
    mctx_t c5 = ustk_create_context(5);
    ASSERT_NE(c2, nullptr);
    ASSERT_NE(c5, nullptr);
    ASSERT_EQ(c2->queue_cnt, 1);
    ASSERT_EQ(c5->queue_cnt, 1);
    EXPECT_EQ(c5->queues[0], 1);
    thread_context* t2 = g_pctx[2];
    thread_context* t5 = g_pctx[5];
    const dpdk_module_func* io = current_iomodule_func;
    EXPECT_EQ(g_ustk[2]->iom, io);

    // Transmit: 512 buffers per (port, queue), then none until a send.
    EXPECT_EQ(io->send_pkts(t2, 0, 0), 0) << "nothing taken";
    EXPECT_EQ(io->dev_ioctl(t2, 0, 0, CMD_TX_IP_CKSUM, nullptr), -1) << "no buffer taken";
    const char* driver = nullptr;
    EXPECT_EQ(io->dev_ioctl(t2, 0, 0, CMD_DRIVER_NAME, &driver), 0);
    EXPECT_STREQ(driver, "net_null");
    for (int i = 0; i < USTK_MAX_PKT_BURST; i++) {
      rte_mbuf* m = io->get_wptr(t2, 0, 0, 60);
      ASSERT_NE(m, nullptr) << i;
      EXPECT_EQ(m->data_len, 60);
      EXPECT_EQ(m->pkt_len, 60u);
      EXPECT_EQ(m->data_off, RTE_PKTMBUF_HEADROOM);
      Frame(m, RTE_ETHER_TYPE_IPV4, 0);
    }
    EXPECT_EQ(io->get_wptr(t2, 0, 0, 60), nullptr) << "the 513th";
    EXPECT_EQ(io->get_wptr(t5, 0, 0, 60), nullptr) << "queue 0 is core 2's";
    EXPECT_EQ(io->get_wptr(t2, 1, 0, 60), nullptr) << "port 1 takes no part";
    EXPECT_EQ(io->get_wptr(t2, 40, 0, 60), nullptr);
    EXPECT_EQ(io->get_wptr(t2, 0, 200, 60), nullptr);
    EXPECT_EQ(io->send_pkts(t2, 0, 0), USTK_MAX_PKT_BURST);
    EXPECT_EQ(io->send_pkts(t2, 0, 0), 0);
    EXPECT_EQ(log.Count("get pkt queue_idx"), 0);

    // A buffer tagged for another queue is reported and still sent; ARP goes anywhere.
    Frame(io->get_wptr(t5, 0, 1, 60), RTE_ETHER_TYPE_IPV4, 0);
    Frame(io->get_wptr(t5, 0, 1, 60), RTE_ETHER_TYPE_ARP, 0);
    EXPECT_EQ(io->send_pkts(t5, 0, 1), 2);
    EXPECT_EQ(log.Count("get pkt queue_idx:0; ctx queue:1, ip_proto:2048\n"), 1);

    // Receive: net_null hands out a full burst; without a hash from the NIC each packet carries its queue.
    int n = io->recv_pkts(t5, 0, 1);
    ASSERT_GT(n, 0);
    for (int k = 0; k < n; k++) {
      rte_mbuf* m = io->get_rptr(t5, 0, k, 1);
      ASSERT_NE(m, nullptr);
      EXPECT_TRUE(m->ol_flags & RTE_MBUF_F_RX_RSS_HASH);
      EXPECT_EQ(m->hash.rss, 1u);
    }
    EXPECT_EQ(io->get_rptr(t5, 0, n, 1), nullptr);
    // The burst goes back to its pool with the next receive, whether or not it was taken.
    rte_mempool* rx = rte_mempool_lookup("mbuf_pool_rx-0-1");
    for (int round = 0; round < 20; round++) ASSERT_GT(io->recv_pkts(t5, 0, 1), 0);
    EXPECT_GE(rte_mempool_avail_count(rx) + rte_mempool_in_use_count(rx), 4096u - USTK_MAX_PKT_BURST);
    EXPECT_LE(rte_mempool_in_use_count(rx), static_cast<unsigned>(USTK_MAX_PKT_BURST));

    // Device questions: net_null offers no checksum offloads.
    Frame(io->get_wptr(t2, 0, 0, 60), RTE_ETHER_TYPE_IPV4, 0);
    rte_ipv4_hdr ip{};
    ip.version_ihl = RTE_IPV4_VHL_DEF;
    for (int cmd : {CMD_TX_IP_CKSUM, CMD_TX_TCP_CKSUM, CMD_TX_TCPIP_CKSUM, CMD_TX_IP_CKSUM_SW,
                    CMD_RX_IP_CKSUM_CAPA, CMD_RX_TCP_CKSUM_CAPA, 3, 99}) {
      EXPECT_EQ(io->dev_ioctl(t2, 0, 0, cmd, &ip), -1) << cmd;
    }
    EXPECT_EQ(io->check_link_status(CONFIG.eths[0].ip_addr), 1);
    EXPECT_EQ(io->check_link_status(0x01020304), 0);

    ustk_destroy_context(c5);
    ustk_destroy_context(c2);
    ustk_destroy();
    EXPECT_FALSE(IsSocket(conf_.rpc_path()));
    EXPECT_EQ(log.Count("All USTK threads are joined.\n"), 1);
  });
}

// An IPv4 header followed by a TCP header without options, as IPv4 output hands them to the device commands.
struct Headers {
  rte_ipv4_hdr ip;
  rte_tcp_hdr tcp;
};

Headers MakeHeaders(uint16_t total_length) {
  Headers h{};
  h.ip.version_ihl = RTE_IPV4_VHL_DEF;
  h.ip.total_length = rte_cpu_to_be_16(total_length);
  h.ip.time_to_live = 64;
  h.ip.next_proto_id = IPPROTO_TCP;
  h.ip.src_addr = rte_cpu_to_be_32(0xC6120001);
  h.ip.dst_addr = rte_cpu_to_be_32(0xC6120002);
  h.tcp.data_off = 5 << 4;
  return h;
}

TEST_F(CoreStartTest, DeviceCommandsSetTheOffloadsTheDeviceOffers) {
  PHBUF_EXPECT_CHILD_PASSES([this] {
    SyslogCapture log;
    ASSERT_EQ(phtcp_phbuf_init(kGiB, nullptr), 0);
    ustk_init_params params = conf_.Params({2}, testutil::kNullPort0);
    ASSERT_EQ(ustk_init(&params), 0);
    mctx_t c = ustk_create_context(2);
    ASSERT_NE(c, nullptr);
    thread_context* t = g_pctx[2];
    const dpdk_module_func* io = current_iomodule_func;
    // net_null offers no offloads: the device information says what a NIC with them would.
    ustk_dev_info[0].tx_offload_capa |= RTE_ETH_TX_OFFLOAD_IPV4_CKSUM | RTE_ETH_TX_OFFLOAD_TCP_CKSUM;
    ustk_dev_info[0].rx_offload_capa |= RTE_ETH_RX_OFFLOAD_IPV4_CKSUM | RTE_ETH_RX_OFFLOAD_TCP_CKSUM;
    EXPECT_EQ(io->dev_ioctl(t, 0, 0, CMD_RX_IP_CKSUM_CAPA, nullptr), 0);
    EXPECT_EQ(io->dev_ioctl(t, 0, 0, CMD_RX_TCP_CKSUM_CAPA, nullptr), 0);
    uint16_t mtu = 0;
    ASSERT_EQ(rte_eth_dev_get_mtu(0, &mtu), 0);

    struct Case {
      const char* name;
      int cmd;
      uint16_t length;  // of the buffer taken
      bool tso_port;
      uint64_t flags;   // expected
      bool tcp_cksum;   // the pseudo-header sum is written
      uint16_t segsz;
    };
    const uint64_t ip_flags = RTE_MBUF_F_TX_IP_CKSUM | RTE_MBUF_F_TX_IPV4;
    const Case cases[] = {
        {"ip checksum", CMD_TX_IP_CKSUM, 54, false, ip_flags, false, 0},
        {"tcp checksum", CMD_TX_TCP_CKSUM, 54, false, RTE_MBUF_F_TX_TCP_CKSUM, true, 0},
        {"both, small", CMD_TX_TCPIP_CKSUM, 54, true, ip_flags | RTE_MBUF_F_TX_TCP_CKSUM, true, 0},
        {"both, 9000 bytes without TSO", CMD_TX_TCPIP_CKSUM, 9000, false, ip_flags | RTE_MBUF_F_TX_TCP_CKSUM, true,
         0},
        {"both, 9000 bytes with TSO", CMD_TX_TCPIP_CKSUM, 9000, true,
         ip_flags | RTE_MBUF_F_TX_TCP_CKSUM | RTE_MBUF_F_TX_TCP_SEG, true, static_cast<uint16_t>(mtu - 40)},
        {"ip checksum in software", CMD_TX_IP_CKSUM_SW, 54, false, ip_flags, false, 0},
    };
    for (const Case& k : cases) {
      SCOPED_TRACE(k.name);
      CONFIG.eths[0].flags = static_cast<uint16_t>(k.tso_port ? CONFIG.eths[0].flags | ETH_TSO
                                                              : CONFIG.eths[0].flags & ~ETH_TSO);
      rte_mbuf* m = io->get_wptr(t, 0, 0, k.length);
      ASSERT_NE(m, nullptr);
      Headers h = MakeHeaders(static_cast<uint16_t>(k.length - 14));
      ASSERT_EQ(io->dev_ioctl(t, 0, 0, k.cmd, &h.ip), 0);
      EXPECT_EQ(m->ol_flags & ~RTE_MBUF_F_EXTERNAL, k.flags);
      if (k.cmd != CMD_TX_TCP_CKSUM) {
        EXPECT_EQ(m->l2_len, 14u);
        EXPECT_EQ(m->l3_len, 20u);
      }
      EXPECT_EQ(m->tso_segsz, k.segsz);
      if (k.tcp_cksum) {
        EXPECT_EQ(h.tcp.cksum, rte_ipv4_phdr_cksum(&h.ip, m->ol_flags));
      }
      if (k.cmd == CMD_TX_IP_CKSUM_SW) {
        EXPECT_NE(h.ip.hdr_checksum, 0);
        EXPECT_EQ(rte_ipv4_cksum(&h.ip), 0) << "a header with its checksum sums to zero";
      }
      EXPECT_EQ(io->send_pkts(t, 0, 0), 1);
    }
    // Without the TCP checksum offload, the commands that need it refuse.
    ustk_dev_info[0].tx_offload_capa &= ~RTE_ETH_TX_OFFLOAD_TCP_CKSUM;
    ASSERT_NE(io->get_wptr(t, 0, 0, 54), nullptr);
    Headers h = MakeHeaders(40);
    EXPECT_EQ(io->dev_ioctl(t, 0, 0, CMD_TX_IP_CKSUM, &h.ip), 0);
    for (int cmd : {CMD_TX_TCP_CKSUM, CMD_TX_TCPIP_CKSUM, CMD_TX_IP_CKSUM_SW}) {
      EXPECT_EQ(io->dev_ioctl(t, 0, 0, cmd, &h.ip), -1) << cmd;
    }
    ustk_destroy_context(c);
    ustk_destroy();
  });
}

TEST_F(CoreStartTest, AFailedStartLeavesNothingThatRefusesTheNext) {
  PHBUF_EXPECT_CHILD_PASSES([this] {
    SyslogCapture log;
    ASSERT_EQ(phtcp_phbuf_init(kGiB, nullptr), 0);
    // A port file without its list fails the registration of port 0, after the management socket is up.
    StackConfDir bad("198.18.0.1", 24, "veth_ustk");
    {
      std::ofstream(bad.dir() + "/port.conf") << "nothing = 1;\n";
    }
    ustk_init_params params = bad.Params({2}, nullptr);
    EXPECT_EQ(ustk_init(&params), -1);
    EXPECT_EQ(log.Count("Error occured while seting the port 0.\n"), 1);
    EXPECT_FALSE(IsSocket(bad.rpc_path())) << "the management socket is closed again";
    EXPECT_EQ(CONFIG.nic_q_tcp_layout, nullptr);

    params = conf_.Params({2}, testutil::kNullPort0);
    ASSERT_EQ(ustk_init(&params), 0);
    EXPECT_TRUE(IsSocket(conf_.rpc_path()));
    ustk_destroy();
  });
}

TEST_F(CoreStartTest, TheCaptureStartsAfterTheRoutesAndTheArpTable) {
  PHBUF_EXPECT_CHILD_PASSES([this] {
    SyslogCapture log;
    ASSERT_EQ(phtcp_phbuf_init(kGiB, nullptr), 0);
    // The capture's timestamp field taken with another size: the capture cannot start.
    const rte_mbuf_dynfield taken = {"ustk_pcap_tsc", sizeof(uint32_t), alignof(uint32_t), 0};
    ASSERT_GE(rte_mbuf_dynfield_register(&taken), 0);
    ustk_init_params params = conf_.Params({2}, testutil::kNullPort0);
    EXPECT_EQ(ustk_init(&params), -1);
    const std::vector<std::string> messages = log.Messages();
    const auto at = [&messages](const std::string& text) {
      return std::find(messages.begin(), messages.end(), text) - messages.begin();
    };
    // The fixture's route and ARP files hold no tables: each step says so.
    const auto arp = at("Skip loading static ARP table\n");
    const auto pcap = at("Failed to init ustk pcap\n");
    ASSERT_LT(pcap, static_cast<std::ptrdiff_t>(messages.size()));
    EXPECT_LT(at("Skip loading static routing table\n"), arp);
    EXPECT_LT(arp, pcap) << "the routes and the ARP table are set before the capture starts";
  });
}

TEST_F(CoreStartTest, ADeviceSetUpFailureReleasesThePools) {
  PHBUF_EXPECT_CHILD_PASSES([this] {
    SyslogCapture log;
    ASSERT_EQ(phtcp_phbuf_init(kGiB, nullptr), 0);
    // A device that claims the flow API and then refuses isolation.
    ustk_port_has_flow_api = [](uint16_t) { return 1; };
    ustk_init_params params = conf_.Params({2}, testutil::kNullPort0);
    EXPECT_EQ(ustk_init(&params), -1);
    EXPECT_EQ(log.Count("failed configure flow, port:0, err:"), 1);
    EXPECT_EQ(log.Count("Failed to load io module.\n"), 1);
    EXPECT_EQ(rte_mempool_lookup("mbuf_pool_rx-0-0"), nullptr);
    EXPECT_EQ(rte_mempool_lookup("mbuf_pool_tx-2"), nullptr);
    EXPECT_EQ(rte_mempool_lookup("mbuf_rcv_seg-2"), nullptr);
    EXPECT_EQ(pktmbuf_tx_hdr_pool[2], nullptr);

    ustk_port_has_flow_api = [](uint16_t) { return 0; };
    ASSERT_EQ(ustk_init(&params), 0) << "the pools' names are free again";
    ustk_destroy();
  });
}

TEST_F(CoreStartTest, JumboMtuWithoutTsoKeepsJumboPoolsAndFallsBackTo1500) {
  PHBUF_EXPECT_CHILD_PASSES([] {
    SyslogCapture log;
    ASSERT_EQ(phtcp_phbuf_init(kGiB, nullptr), 0);
    StackConfDir jumbo("198.18.0.1", 24, "veth_ustk", "  mtu = 9000;");
    ustk_init_params params = jumbo.Params({2}, testutil::kNullPort0);
    ASSERT_EQ(ustk_init(&params), 0);
    const rte_mempool* rx = rte_mempool_lookup("jumbombuf_pool_rx-0-0");
    ASSERT_NE(rx, nullptr) << "receive pools are made before the device is asked";
    EXPECT_EQ(rx->elt_size, static_cast<uint32_t>(USTK_RX_JUMBO_MBUF_SIZE));
    EXPECT_EQ(rte_mempool_lookup("mbuf_pool_rx-0-0"), nullptr);
    EXPECT_EQ(log.Count("port0 change mtu from "), 1);
    EXPECT_EQ(log.Count(" to 1500,beacuse of not suporrt tso.\n"), 1);
    EXPECT_EQ(CONFIG.mtu, 1500);
    ustk_destroy();
  });
}

TEST_F(CoreStartTest, PortsAndQueuesBeyondTheTablesAreRefused) {
  PHBUF_EXPECT_CHILD_PASSES([this] {
    SyslogCapture log;
    ASSERT_EQ(phtcp_phbuf_init(kGiB, nullptr), 0);
    StackConfDir many("198.18.0.1", 24, "veth_ustk", "  queue_num = 129;");
    ustk_init_params params = many.Params({2}, testutil::kNullPort0);
    EXPECT_EQ(ustk_init(&params), -1);
    EXPECT_EQ(log.Count("129 hw queues configured, the stack serves at most 128\n"), 1);
    EXPECT_EQ(log.Count("Failed to load io module.\n"), 1);
  });
}

}  // namespace
}  // namespace quarn::tarn::tcpstack
