// Port registration over real DPDK ports: a net_ring port (all-zero MAC) and a net_pcap port, both virtual
// devices of the EAL that the testing library starts.
#include "network/tcpstack/io_module.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <rte_ethdev.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <string>

#include "network/tcpstack/config.h"
#include "network/tcpstack/config_testutil.h"
#include "network/tcpstack/testing/eal_env.h"

namespace quarn::tarn::tcpstack {
namespace {

using testing::EalOptions;
using testing::PcapVdev;
using testing::PortOf;
using testing::StartEal;
using testutil::ConfigDirTest;

// Takes the address in network byte order, as the port table and routes hold it. inet_ntoa writes
// to a static buffer that its next call overwrites, so the text is copied into a string at once;
// that is what lets one EXPECT_EQ compare two results.
std::string Ip(uint32_t addr) {
  in_addr a;
  a.s_addr = addr;
  return inet_ntoa(a);
}

// Runs port registration against two live virtual ports. The EAL comes up once for the suite,
// while the port ids, the device information and an empty global configuration are renewed before
// each test.
class PortRegistrationTest : public ConfigDirTest {
 protected:
  static void SetUpTestSuite() {
    EalOptions options;
    options.memory_mib = 64;
    // TheEalStartsOncePerProcess asks for this same device list again and expects success, so a
    // change here must be made there too.
    options.vdevs = {"net_ring0", PcapVdev("net_pcap0")};
    ASSERT_EQ(StartEal(options), 0);
  }

  void SetUp() override {
    ConfigDirTest::SetUp();
    // Port ids are looked up by device name rather than assumed. PortOf gives -1 for an unknown
    // name, which the checks below turn into a failure before the value is cast to uint16_t.
    ring_ = PortOf("net_ring0");
    pcap_ = PortOf("net_pcap0");
    ASSERT_GE(ring_, 0);
    ASSERT_GE(pcap_, 0);
    ASSERT_EQ(rte_eth_dev_info_get(static_cast<uint16_t>(pcap_), &pcap_info_), 0);
    WriteGlobal("");
    ASSERT_EQ(Load(), 0);
    // Loading may log, and the tests count exact messages, so the log starts empty after the
    // set-up.
    log_.Clear();
  }

  int ring_ = -1;
  int pcap_ = -1;
  rte_eth_dev_info pcap_info_ = {};
};

TEST_F(PortRegistrationTest, RingPortWithZeroMacIsSkipped) {
  rte_eth_dev_info info = {};
  ASSERT_EQ(rte_eth_dev_info_get(static_cast<uint16_t>(ring_), &info), 0);
  // The port is passed as selected, yet a zero MAC still gives 0: the skip is no error, and only
  // the notice and the unchanged table tell it from a registration.
  EXPECT_EQ(setup_dpdk_device(static_cast<uint16_t>(ring_), 1, &info), 0);
  EXPECT_EQ(CONFIG.eths_num, 0);
  EXPECT_EQ(log_.Count("USTK NOTICE io_module.c:"), 1);
  EXPECT_EQ(log_.Count(":setup_device: port " + std::to_string(ring_) + " mac is 0x00.\n"), 1);
}

TEST_F(PortRegistrationTest, PcapPortIsRegisteredFromPortConf) {
  WriteFile("port.conf",
            "portinfo = (\n"
            "  { vlan_id = 3; ip = \"10.9.9.9\"; prefix = 8; ifname = \"old\"; },\n"
            "  { vlan_id = 7; ip = \"10.0.0.5\"; prefix = 24; ifname = \"pcap0\"; }\n"
            ");\n");
  ASSERT_EQ(setup_dpdk_device(static_cast<uint16_t>(pcap_), 1, &pcap_info_), 0);
  ASSERT_EQ(CONFIG.eths_num, 1);
  const eth_entry& e = CONFIG.eths[0];
  rte_ether_addr mac;
  ASSERT_EQ(rte_eth_macaddr_get(static_cast<uint16_t>(pcap_), &mac), 0);
  char mac_text[32];
  snprintf(mac_text, sizeof(mac_text), "%02x:%02x:%02x:%02x:%02x:%02x", mac.addr_bytes[0], mac.addr_bytes[1],
           mac.addr_bytes[2], mac.addr_bytes[3], mac.addr_bytes[4], mac.addr_bytes[5]);

  EXPECT_STREQ(e.name, "pcap0");
  EXPECT_EQ(e.vlan_id, 7);
  EXPECT_EQ(e.ifindex, pcap_);
  EXPECT_EQ(Ip(e.ip_addr), "10.0.0.5");
  EXPECT_EQ(Ip(e.netmask), "255.255.255.0");
  EXPECT_EQ(std::memcmp(e.haddr, mac.addr_bytes, 6), 0);
  EXPECT_EQ(e.flags, ETH_ACTIVE) << "selected; no TSO; not kernel-shared";
  EXPECT_EQ(log_.Count("USTK NOTICE io_module.c:"), 1);
  EXPECT_EQ(log_.Count(":setup_device: Setup dpdk device, name:pcap0, ifidx:" + std::to_string(pcap_) +
                       ", ip:10.0.0.5, netmask:255.255.255.0, mac:" + mac_text + "\n"),
            1);

  // The registered active port gets its interface route.
  ASSERT_EQ(SetRoutingTable(), 0);
  ASSERT_EQ(CONFIG.routes_num, 1);
  EXPECT_EQ(Ip(CONFIG.rtable[0].daddr), "10.0.0.0");
  EXPECT_EQ(CONFIG.rtable[0].prefix, 24);
  EXPECT_EQ(CONFIG.rtable[0].nif, pcap_);
}

TEST_F(PortRegistrationTest, FlagsFollowSelectionTsoAndDriver) {
  WriteFile("port.conf",
            "portinfo = ({ vlan_id = 0; ip = \"10.0.0.5\"; prefix = 24; ifname = \"pcap0\"; });\n");
  // Registration takes capabilities and driver name from the structure it is handed, so altered
  // copies let the one pcap port pose as other NICs.
  rte_eth_dev_info tso = pcap_info_;
  tso.tx_offload_capa |= RTE_ETH_TX_OFFLOAD_TCP_TSO;
  rte_eth_dev_info mlx = pcap_info_;
  mlx.driver_name = "mlx5_pci";

  // Registering the same port again appends another row, with no check for duplicates, so the four
  // calls of this test land in eths[0] to eths[3].
  ASSERT_EQ(setup_dpdk_device(static_cast<uint16_t>(pcap_), 0, &pcap_info_), 0);
  EXPECT_EQ(CONFIG.eths[0].flags, 0) << "not selected by the device filter";
  ASSERT_EQ(setup_dpdk_device(static_cast<uint16_t>(pcap_), 0, &tso), 0);
  EXPECT_EQ(CONFIG.eths[1].flags, 0) << "the NIC offers TSO but the configuration does not enable it";
  CONFIG.tso = 1;
  ASSERT_EQ(setup_dpdk_device(static_cast<uint16_t>(pcap_), 1, &tso), 0);
  EXPECT_EQ(CONFIG.eths[2].flags, ETH_TSO | ETH_ACTIVE);

  // No kernel interface has the pcap port's MAC: registered without addresses, and port.conf is not read.
  ASSERT_EQ(setup_dpdk_device(static_cast<uint16_t>(pcap_), 1, &mlx), 0);
  // CONFIG.tso is still 1 here, but mlx was copied from the unaltered information, so ETH_TSO
  // stays out. The kernel-shared flag comes from "mlx" in the driver name.
  EXPECT_EQ(CONFIG.eths[3].flags, ETH_ACTIVE | ETH_KERNEL_SHARED);
  EXPECT_EQ(CONFIG.eths[3].ip_addr, 0u);
  EXPECT_STREQ(CONFIG.eths[3].name, "");
}

TEST_F(PortRegistrationTest, TableFullSkipsOrFailsByTheDeviceFilter) {
  WriteFile("port.conf",
            "portinfo = ({ vlan_id = 0; ip = \"10.0.0.5\"; prefix = 24; ifname = \"pcap0\"; });\n");
  // Only the count is raised, to 31 of 32; the rows below it are not filled in. One more
  // registration then takes the last row.
  CONFIG.eths_num = USTK_MAX_ETH_ENTRY - 1;
  ASSERT_EQ(setup_dpdk_device(static_cast<uint16_t>(pcap_), 1, &pcap_info_), 0);
  EXPECT_EQ(CONFIG.eths_num, USTK_MAX_ETH_ENTRY) << "the 32nd port fits";

  const std::string full =
      "ethernet port init table is full (32), port " + std::to_string(pcap_) + " skipped\n";
  // With the table full, an unselected port is passed over with 0 while a selected one fails with
  // -1. Both log the same line, hence the count of 2.
  EXPECT_EQ(setup_dpdk_device(static_cast<uint16_t>(pcap_), 0, &pcap_info_), 0);
  EXPECT_EQ(setup_dpdk_device(static_cast<uint16_t>(pcap_), 1, &pcap_info_), -1);
  EXPECT_EQ(CONFIG.eths_num, USTK_MAX_ETH_ENTRY);
  EXPECT_EQ(log_.Count(full), 2);
}

TEST_F(PortRegistrationTest, MissingDeviceInformationFails) {
  EXPECT_EQ(setup_dpdk_device(static_cast<uint16_t>(pcap_), 1, nullptr), -1);
  EXPECT_EQ(log_.Count("port " + std::to_string(pcap_) + " info is null.\n"), 1);
}

TEST_F(PortRegistrationTest, PortConfFailures) {
  // The order matters: a port.conf written by one case stays for the next, so the case without a
  // file has to come first.
  struct Case {
    const char* text;  // null: no file
    int rc;
    const char* message;
  } cases[] = {
      {nullptr, -1, "Failed to read configuration file: "},
      {"other = ();\n", -1, "port info section not found"},
      {"portinfo = ();\n", 0, nullptr},
  };
  for (const Case& c : cases) {
    log_.Clear();
    if (c.text != nullptr) WriteFile("port.conf", c.text);
    EXPECT_EQ(setup_dpdk_device(static_cast<uint16_t>(pcap_), 1, &pcap_info_), c.rc) << c.message;
    if (c.message != nullptr) {
      EXPECT_EQ(log_.Count(c.message), 1) << c.message;
    }
  }
  // A count of 1 after three calls also shows that the two failing cases added no row.
  EXPECT_EQ(CONFIG.eths_num, 1) << "an empty list registers the port without addresses";
  EXPECT_EQ(CONFIG.eths[0].ip_addr, 0u);

  // The path is heap memory, so it is freed before being cleared; the null pointer is the input
  // under test and also leaves no dangling pointer in CONFIG.
  free(CONFIG.port_file);
  CONFIG.port_file = nullptr;
  log_.Clear();
  EXPECT_EQ(setup_dpdk_device(static_cast<uint16_t>(pcap_), 1, &pcap_info_), -1);
  EXPECT_EQ(log_.Count("Failed to get the port configuration file.\n"), 1);
}

TEST_F(PortRegistrationTest, IncompletePortConfEntryStopsReading) {
  struct Case {
    const char* second;
    const char* message;
    const char* ip;
    uint16_t vlan;
    const char* name;
  } cases[] = {
      {"{ ip = \"10.0.0.6\"; prefix = 24; ifname = \"b\"; }", "port info idx:1 missing vlan id.\n",
       "10.0.0.5", 1, "a"},
      {"{ vlan_id = 2; prefix = 24; ifname = \"b\"; }", "port info idx:1 missing IP address.\n", "10.0.0.5",
       2, "a"},
      {"{ vlan_id = 2; ip = \"10.0.0\"; prefix = 24; ifname = \"b\"; }",
       "port info\tidx:1 Invalid IP address:10.0.0\n", "10.0.0.5", 2, "a"},
      {"{ vlan_id = 2; ip = \"10.0.0.6\"; ifname = \"b\"; }", "port info idx:1 missing ip prefix.\n",
       "10.0.0.6", 2, "a"},
      {"{ vlan_id = 2; ip = \"10.0.0.6\"; prefix = 24; }", "port info idx:1 missing ifname.\n", "10.0.0.6", 2,
       "a"},
  };
  for (const Case& c : cases) {
    log_.Clear();
    // Starting from an empty table again makes each case write eths[0], the row checked below.
    CONFIG.eths_num = 0;
    WriteFile("port.conf", std::string("portinfo = (\n") +
                               "{ vlan_id = 1; ip = \"10.0.0.5\"; prefix = 24; ifname = \"a\"; },\n" +
                               c.second +
                               ",\n{ vlan_id = 3; ip = \"10.0.0.7\"; prefix = 24; ifname = \"c\"; }\n);\n");
    ASSERT_EQ(setup_dpdk_device(static_cast<uint16_t>(pcap_), 1, &pcap_info_), 0) << c.second;
    EXPECT_EQ(log_.Count(c.message), 1) << c.second;
    EXPECT_EQ(Ip(CONFIG.eths[0].ip_addr), c.ip) << c.second;
    EXPECT_EQ(CONFIG.eths[0].vlan_id, c.vlan) << c.second;
    EXPECT_STREQ(CONFIG.eths[0].name, c.name) << c.second;
  }
}

TEST_F(PortRegistrationTest, TheEalStartsOncePerProcess) {
  EalOptions same;
  same.vdevs = {"net_ring0", PcapVdev("net_pcap0")};
  EXPECT_EQ(StartEal(same), 0) << "the same devices: the running EAL serves";
  EalOptions other;
  other.vdevs = {"net_ring0"};
  // A running EAL cannot take on another device list, so a differing request is refused rather
  // than silently served with the old devices.
  EXPECT_EQ(StartEal(other), -EALREADY);
  EXPECT_EQ(PortOf("net_null9"), -1);
}

// The kernel-side lookup that mlx ports use, against whatever IPv4 interface this machine has.
TEST(KernelPortInfoTest, FindsTheInterfaceByItsMac) {
  ifaddrs* list = nullptr;
  ASSERT_EQ(getifaddrs(&list), 0);
  std::map<std::string, std::string> macs;
  // getifaddrs lists an interface's hardware address and its IPv4 address as separate entries, so
  // this first pass collects MACs by name for the second to join.
  for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    if (a->ifa_addr != nullptr && a->ifa_addr->sa_family == AF_PACKET) {
      auto* ll = reinterpret_cast<sockaddr_ll*>(a->ifa_addr);
      // The length is given explicitly because a MAC may contain zero bytes, which would end a C
      // string early.
      if (ll->sll_halen == 6) macs[a->ifa_name] = std::string(reinterpret_cast<char*>(ll->sll_addr), 6);
    }
  }
  std::string name, mac;
  uint32_t want_ip = 0, want_mask = 0;
  for (ifaddrs* a = list; a != nullptr && name.empty(); a = a->ifa_next) {
    if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET || a->ifa_netmask == nullptr) continue;
    auto it = macs.find(a->ifa_name);
    // An all-zero MAC, as loopback has, cannot identify an interface, and a name with a colon is
    // an alias label rather than the interface's own name.
    if (it == macs.end() || it->second == std::string(6, '\0') || std::strchr(a->ifa_name, ':') != nullptr)
      continue;
    name = a->ifa_name;
    mac = it->second;
    want_ip = reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr.s_addr;
    want_mask = reinterpret_cast<sockaddr_in*>(a->ifa_netmask)->sin_addr.s_addr;
  }
  // Name, MAC and addresses were copied out above, so nothing used below points into the list.
  freeifaddrs(list);
  if (name.empty()) GTEST_SKIP() << "no IPv4 interface with a hardware address here";

  uint32_t ip = 0, mask = 0;
  char found[64] = "";
  int mtu = 0;
  ASSERT_EQ(ustk_kernel_port_info(0, reinterpret_cast<const uint8_t*>(mac.data()), &ip, &mask, found,
                                  sizeof(found), &mtu),
            1);
  EXPECT_EQ(found, name);
  EXPECT_EQ(Ip(ip), Ip(want_ip));
  EXPECT_EQ(Ip(mask), Ip(want_mask));
  // This rules out both the initial 0 and the -1 that stands for an unreadable MTU.
  EXPECT_GT(mtu, 0);

  // The 0x02 in the first byte marks a locally administered address, so no vendor-assigned MAC can
  // equal it. Finding no interface gives 0, distinct from the -1 of a failed lookup.
  const uint8_t nobody[6] = {0x02, 0xde, 0xad, 0xbe, 0xef, 0x01};
  EXPECT_EQ(ustk_kernel_port_info(0, nobody, &ip, &mask, found, sizeof(found), &mtu), 0);
}

}  // namespace
}  // namespace quarn::tarn::tcpstack
