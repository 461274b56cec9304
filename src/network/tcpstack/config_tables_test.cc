// The static routing table ("route.conf" over the active ports) and the static ARP table ("arp.conf").
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "network/tcpstack/config.h"
#include "network/tcpstack/config_testutil.h"

namespace quarn::tarn::tcpstack {
namespace {

using testutil::ConfigDirTest;

std::string Ip(uint32_t addr) {
  in_addr a;
  a.s_addr = addr;
  return inet_ntoa(a);
}

std::string Route(const std::string& daddr, const std::string& gw, int prefix, const std::string& ifname) {
  return "{ daddr = \"" + daddr + "\"; gwaddr = \"" + gw + "\"; prefix = " + std::to_string(prefix) +
         "; ifname = \"" + ifname + "\"; }";
}

std::string List(const char* name, const std::vector<std::string>& entries) {
  std::string out = std::string(name) + " = (\n";
  for (size_t i = 0; i < entries.size(); i++) out += (i > 0 ? ",\n" : "") + entries[i];
  return out + "\n);\n";
}

class RoutingTableTest : public ConfigDirTest {
 protected:
  void SetUp() override {
    ConfigDirTest::SetUp();
    WriteGlobal("");
    ASSERT_EQ(Load(), 0);
    log_.Clear();
  }

  // "daddr/prefix via gateway dev nif" per entry, in table order.
  std::vector<std::string> Table() {
    std::vector<std::string> out;
    for (int i = 0; i < CONFIG.routes_num; i++) {
      const route_entry& r = CONFIG.rtable[i];
      out.push_back(Ip(r.daddr) + "/" + std::to_string(r.prefix) + " via " + Ip(r.gateway) + " dev " +
                    std::to_string(r.nif));
    }
    return out;
  }
};

TEST_F(RoutingTableTest, InterfaceRoutesThenFileRoutesWithTheDefaultLast) {
  AddPort("p0", 0, "192.168.7.10", 16, true);
  AddPort("p1", 1, "10.9.0.5", 24, true);
  AddPort("p2", 2, "172.16.0.1", 24, false);
  WriteFile(
      "route.conf",
      List("routes", {Route("0.0.0.0", "10.9.0.1", 0, "p1"), Route("10.1.0.0", "10.9.0.2", 24, "p1"),
                      Route("10.8.0.0", "10.9.0.3", 16, "p0"), Route("10.2.0.0", "10.9.0.4", 24, "p2")}));
  ASSERT_EQ(SetRoutingTable(), 0);

  EXPECT_EQ(Table(),
            (std::vector<std::string>{"10.9.0.0/24 via 0.0.0.0 dev 1", "192.168.0.0/16 via 0.0.0.0 dev 0",
                                      "10.1.0.0/24 via 10.9.0.2 dev 1", "10.2.0.0/24 via 10.9.0.4 dev 2",
                                      "10.8.0.0/16 via 10.9.0.3 dev 0", "0.0.0.0/0 via 10.9.0.1 dev 1"}));
  ASSERT_NE(CONFIG.default_route, nullptr);
  EXPECT_EQ(CONFIG.default_route, &CONFIG.rtable[5]);
  EXPECT_EQ(Ip(CONFIG.rtable[0].src_ip), "10.9.0.5");
  EXPECT_EQ(Ip(CONFIG.rtable[3].src_ip), "172.16.0.1");
  EXPECT_EQ(Ip(CONFIG.rtable[3].mask), "255.255.255.0");
  EXPECT_TRUE(CONFIG.eths[2].flags & ETH_ACTIVE) << "a static route activates its port";
}

TEST_F(RoutingTableTest, DefaultRouteIsEnrolledLast) {
  AddPort("p0", 0, "10.0.0.2", 24, false);
  WriteFile("route.conf",
            List("routes", {Route("0.0.0.0", "10.0.0.1", 0, "p0"), Route("10.1.0.0", "10.0.0.1", 24, "p0"),
                            Route("10.2.0.0", "10.0.0.1", 24, "p0")}));
  ASSERT_EQ(SetRoutingTable(), 0);
  std::vector<std::string> order;
  for (const std::string& m : log_.Messages()) {
    if (m.find("add static route entry") != std::string::npos ||
        m.find("Default Route") != std::string::npos) {
      order.push_back(m);
    }
  }
  EXPECT_EQ(order, (std::vector<std::string>{"add static route entry for dest ip:10.1.0.0, outif:p0<0>\n",
                                             "add static route entry for dest ip:10.2.0.0, outif:p0<0>\n",
                                             "Default Route GW set!\n",
                                             "add static route entry for dest ip:0.0.0.0, outif:p0<0>\n"}));
  EXPECT_EQ(CONFIG.default_route, &CONFIG.rtable[2]);
}

TEST_F(RoutingTableTest, TheTableHoldsTwoHundredFiftySixRoutes) {
  AddPort("p0", 0, "10.0.0.2", 8, true);  // its interface route is one of the 256
  std::vector<std::string> routes;
  for (int i = 0; i < 256; i++) {
    routes.push_back(Route("10.1." + std::to_string(i) + ".0", "10.0.0.1", 24, "p0"));
  }
  WriteFile("route.conf", List("routes", routes));
  ASSERT_EQ(SetRoutingTable(), 0);
  EXPECT_EQ(CONFIG.routes_num, 256);
  EXPECT_EQ(log_.Count("Maximum routing entry limit (256) has been reached.Consider increasing "
                       "MAX_ROUTE_ENTRY.\n"),
            1);
  EXPECT_EQ(log_.Count("add static route entry for dest ip:10.1.254.0"), 1);
  EXPECT_EQ(log_.Count("add static route entry for dest ip:10.1.255.0"), 0);
}

TEST_F(RoutingTableTest, BadEntriesAreSkipped) {
  AddPort("p0", 0, "10.0.0.2", 24, false);
  WriteFile(
      "route.conf",
      List("routes", {"{ daddr = \"10.1.0.0\"; prefix = 24; ifname = \"p0\"; }",
                      Route("10.2.0.0", "10.0.0.1", 24, "eth9"), Route("10.3.0.0", "10.0.0.1", 33, "p0"),
                      Route("10.4.0.x", "10.0.0.1", 24, "p0"), Route("10.5.0.0", "gateway", 24, "p0"),
                      Route("10.6.0.0", "10.0.0.1", 24, "p0")}));
  ASSERT_EQ(SetRoutingTable(), 0);
  EXPECT_EQ(Table(), (std::vector<std::string>{"10.6.0.0/24 via 10.0.0.1 dev 0"}));
  EXPECT_EQ(log_.Count("Invalid route entry\n"), 1);
  EXPECT_EQ(log_.Count("device eth9 isn't in the ethernet port init table.\n"), 1);
  EXPECT_EQ(log_.Count("Prefix length should be between 0 - 32.\n"), 1);
  EXPECT_EQ(log_.Count("Invalid route daddr\n"), 1);
  EXPECT_EQ(log_.Count("Invalid route gwaddr\n"), 1);
}

TEST_F(RoutingTableTest, MissingOrEmptyFileFailsOnlyTheFilePart) {
  AddPort("p0", 0, "10.0.0.2", 24, true);
  ASSERT_EQ(SetRoutingTable(), 0);
  EXPECT_EQ(log_.Count("Skip loading static routing table\n"), 1);
  EXPECT_EQ(CONFIG.routes_num, 1);
  EXPECT_EQ(SetRoutingTableFromFile(), -1);

  WriteFile("route.conf", "routes = ();\n");
  log_.Clear();
  ASSERT_EQ(SetRoutingTable(), 0);
  EXPECT_EQ(log_.Count("No routes found\n"), 1);
  EXPECT_EQ(CONFIG.routes_num, 1);
}

std::string Arp(const std::string& ip, int prefix, const std::string& mac) {
  return "{ ip = \"" + ip + "\"; prefix = " + std::to_string(prefix) + "; mac = \"" + mac + "\"; }";
}

class ArpTableTest : public RoutingTableTest {};

TEST_F(ArpTableTest, EntriesWithMasksAndTheGateway) {
  AddPort("p0", 0, "10.0.0.2", 24, false);
  WriteFile("route.conf", List("routes", {Route("0.0.0.0", "10.0.0.1", 0, "p0")}));
  ASSERT_EQ(SetRoutingTable(), 0);
  WriteFile("arp.conf",
            List("arp", {Arp("10.0.0.7", 31, "aa:bb:cc:dd:ee:ff"), Arp("10.0.0.1", 32, "0:1:2:3:4:5"),
                         Arp("10.0.0.9", 24, "02:00:00:00:00:09")}));
  ASSERT_EQ(SetARPTable(), 0);
  ASSERT_EQ(CONFIG.arp_num, 3);
  const arp_entry& e = CONFIG.arp_table[0];
  EXPECT_EQ(Ip(e.ip), "10.0.0.7");
  EXPECT_EQ(e.prefix, 31);
  EXPECT_EQ(Ip(e.mask), "255.255.255.254");
  EXPECT_EQ(Ip(e.masked), "10.0.0.6");
  EXPECT_EQ(std::vector<uint8_t>(e.haddr, e.haddr + 6),
            (std::vector<uint8_t>{0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff}));
  EXPECT_EQ(Ip(CONFIG.arp_table[1].mask), "255.255.255.255");
  EXPECT_EQ(Ip(CONFIG.arp_table[2].masked), "10.0.0.0");
  EXPECT_EQ(CONFIG.gateway_arp, &CONFIG.arp_table[1]);
  EXPECT_EQ(log_.Count("ARP Gateway SET!\n"), 1);
}

TEST_F(ArpTableTest, ABadEntryRefusesTheFile) {
  struct Case {
    std::string entry;
    const char* message;
  } cases[] = {
      {"{ prefix = 32; mac = \"0:1:2:3:4:5\"; }", "ARP idx:1 missing IP address\n"},
      {Arp("10.0.0.300", 32, "0:1:2:3:4:5"), "ARP idx:1 Invalid IP address:10.0.0.300\n"},
      {"{ ip = \"10.0.0.3\"; mac = \"0:1:2:3:4:5\"; }", "ARP idx:1 missing prefix\n"},
      {Arp("10.0.0.3", 33, "0:1:2:3:4:5"), "ARP idx:1 invalid prefix value:33\n"},
      {Arp("10.0.0.3", -1, "0:1:2:3:4:5"), "ARP idx:1 invalid prefix value:-1\n"},
      {"{ ip = \"10.0.0.3\"; prefix = 32; }", "ARP idx:1 missing mac\n"},
      {Arp("10.0.0.3", 32, "zz:1:2:3:4:5"), "ARP idx:1 invalid mac address:zz:1:2:3:4:5\n"},
      {Arp("10.0.0.3", 32, "0:1:2:3:4"), "ARP idx:1 invalid mac address:0:1:2:3:4\n"},
      {Arp("10.0.0.3", 32, "100:1:2:3:4:5"), "ARP idx:1 invalid mac address:100:1:2:3:4:5\n"},
  };
  AddPort("p0", 0, "10.0.0.2", 24, false);
  WriteFile("route.conf", List("routes", {Route("0.0.0.0", "10.0.0.1", 0, "p0")}));
  ASSERT_EQ(SetRoutingTable(), 0);
  for (const Case& c : cases) {
    log_.Clear();
    WriteFile("arp.conf", List("arp", {Arp("10.0.0.1", 32, "0:1:2:3:4:5"), c.entry}));
    EXPECT_EQ(SetARPTable(), -1) << c.entry;
    EXPECT_EQ(CONFIG.arp_num, 0) << c.entry;
    EXPECT_EQ(CONFIG.gateway_arp, nullptr) << "a refused file names no gateway: " << c.entry;
    EXPECT_EQ(log_.Count(c.message), 1) << c.entry;
  }
}

TEST_F(ArpTableTest, MissingEmptyOrUnreadableFile) {
  EXPECT_EQ(SetARPTable(), -1);
  EXPECT_EQ(log_.Count("Skip loading static ARP table\n"), 1);
  WriteFile("arp.conf", "other = ();\n");
  EXPECT_EQ(SetARPTable(), -1);
  EXPECT_EQ(log_.Count("No ARP section found\n"), 1);
  WriteFile("arp.conf", "arp = ();\n");
  EXPECT_EQ(SetARPTable(), -1);
  EXPECT_EQ(log_.Count("No ARP entry found\n"), 1);
  EXPECT_EQ(CONFIG.arp_num, 0);
  ASSERT_NE(CONFIG.arp_table, nullptr) << "the table exists even when the file is refused";
}

TEST_F(ArpTableTest, AtMostOneThousandTwentyFourEntries) {
  std::vector<std::string> entries;
  for (int i = 0; i < MAX_ARP_ENTRY; i++) {
    entries.push_back(
        Arp("10.1." + std::to_string(i / 256) + "." + std::to_string(i % 256), 32, "2:0:0:0:0:1"));
  }
  WriteFile("arp.conf", List("arp", entries));
  ASSERT_EQ(SetARPTable(), 0);
  EXPECT_EQ(CONFIG.arp_num, MAX_ARP_ENTRY);

  entries.push_back(Arp("10.2.0.0", 32, "2:0:0:0:0:1"));
  WriteFile("arp.conf", List("arp", entries));
  EXPECT_EQ(SetARPTable(), -1);
  EXPECT_EQ(CONFIG.arp_num, 0);
  EXPECT_EQ(log_.Count("ARP idx:1024 exceeds the static ARP table (1024 entries)\n"), 1);
}

}  // namespace
}  // namespace quarn::tarn::tcpstack
