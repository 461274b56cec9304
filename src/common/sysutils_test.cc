// Tests of the address utilities: text conversions, the lenient port and prefix reading, subnet lookups over an injected
// interface list, and the subnet cache.
#include "common/sysutils.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>

namespace quarn {
namespace tarn {
namespace common {
namespace {

uint32_t A(const char* dotted) {
  struct in_addr in;
  EXPECT_EQ(inet_pton(AF_INET, dotted, &in), 1) << dotted;
  return in.s_addr;
}

TEST(AddressTest, AddressByteOrder) {
  EXPECT_EQ(A("1.2.3.4"), 0x04030201u);
  EXPECT_EQ(StrToInAddr("1.2.3.4"), 0x04030201u);
  uint16_t port = 0;
  StrToInAddr("10.0.0.1:8080", &port);
  const unsigned char* bytes = reinterpret_cast<const unsigned char*>(&port);
  EXPECT_EQ(bytes[0], 0x1F);
  EXPECT_EQ(bytes[1], 0x90);
}

TEST(AddressTest, StrToInAddrCases) {
  struct Case {
    const char* text;
    const char* addr;  // nullptr: refused (0)
  };
  const Case cases[] = {
      {"10.0.0.1", "10.0.0.1"},   {"  10.0.0.1", "10.0.0.1"}, {"\t0.0.0.0", "0.0.0.0"},
      {"10.0.0.1 ", nullptr},     {"", nullptr},              {"10.0.0", nullptr},
      {"10.0.0.256", nullptr},    {"a.b.c.d", nullptr},       {"10.0.0.1x", nullptr},
      {"   ", nullptr},
  };
  for (const Case& c : cases) EXPECT_EQ(StrToInAddr(c.text), c.addr ? A(c.addr) : 0u) << c.text;
}

TEST(AddressTest, StrToInAddrWithPortReadsThePortAsStoiDoes) {
  struct Case {
    const char* text;
    const char* addr;  // nullptr: 0
    uint16_t port;     // host order
  };
  const Case cases[] = {
      {"10.0.0.1:8080", "10.0.0.1", 8080},
      {"10.0.0.1", "10.0.0.1", 0},
      {"10.0.0.1:65535", "10.0.0.1", 65535},
      {"10.0.0.1:1", "10.0.0.1", 1},
      {" 10.0.0.1:80", "10.0.0.1", 80},
      // A port part that is no port leaves the port 0 and keeps the address.
      {"10.0.0.1:0", "10.0.0.1", 0},
      {"10.0.0.1:65536", "10.0.0.1", 0},
      {"10.0.0.1:-5", "10.0.0.1", 0},
      {"10.0.0.1:abc", "10.0.0.1", 0},
      {"10.0.0.1:", "10.0.0.1", 0},
      {"10.0.0.1:99999999999999999999", "10.0.0.1", 0},
      // Read as std::stoi reads it: blanks and a sign before the digits, anything behind them.
      {"10.0.0.1:80x", "10.0.0.1", 80},
      {"10.0.0.1:+5", "10.0.0.1", 5},
      {"10.0.0.1: 80", "10.0.0.1", 80},
      {"10.0.0.1:80:90", "10.0.0.1", 80},
      // The address is read from the text before the first colon alone.
      {"10.0.0:80", nullptr, 80},
      {":80", nullptr, 80},
  };
  for (const Case& c : cases) {
    uint16_t port = 1234;
    EXPECT_EQ(StrToInAddr(c.text, &port), c.addr ? A(c.addr) : 0u) << c.text;
    EXPECT_EQ(ntohs(port), c.port) << c.text;
  }
}

// Kept apart from inet_pton's reading, which stops at a NUL: "10.0.0.1\0junk" from a peer is no address.
TEST(AddressTest, EmbeddedNulInTheAddressIsRefused) {
  using namespace std::string_literals;
  EXPECT_EQ(StrToInAddr("10.0.0.1\0junk"s), 0u);
  EXPECT_EQ(StrToInAddr("10.0.0.1\0"s), 0u);
  uint16_t port = 1234;
  EXPECT_EQ(StrToInAddr("10.0.0.1\0x:80"s, &port), 0u);  // the address part is refused, the port read
  EXPECT_EQ(ntohs(port), 80u);
  EXPECT_EQ(StrToInAddr("10.0.0.1:80\0"s, &port), A("10.0.0.1"));  // behind the port: ignored
  EXPECT_EQ(ntohs(port), 80u);
  uint32_t addr = 99;
  uint8_t bits = 99;
  EXPECT_TRUE(ParseSubnetMask("10.0.0.0\0x/8"s, &addr, &bits));
  EXPECT_EQ(addr, 0u);
  EXPECT_EQ(bits, 8u);
}

TEST(AddressTest, InAddrToStr) {
  EXPECT_EQ(InAddrToStr(A("10.0.0.1")), "10.0.0.1");
  EXPECT_EQ(InAddrToStr(0), "0.0.0.0");
  EXPECT_EQ(InAddrToStr(kNoLocalInAddr), "255.255.255.255");
  EXPECT_EQ(InAddrToStr(A("10.0.0.1"), htons(8080)), "10.0.0.1:8080");
  EXPECT_EQ(InAddrToStr(A("10.0.0.1"), 0), "10.0.0.1:0");
}

TEST(AddressTest, StrToInAddrsAppends) {
  using List = std::vector<std::pair<uint32_t, uint16_t>>;
  List out = {{7, 7}};
  EXPECT_EQ(StrToInAddrs("1.1.1.1:10,2.2.2.2;3.3.3.3:30", &out), 0);
  EXPECT_EQ(out, (List{{7, 7}, {A("1.1.1.1"), htons(10)}, {A("2.2.2.2"), 0}, {A("3.3.3.3"), htons(30)}}));

  out.clear();
  StrToInAddrs("1.1.1.1:10,", &out);
  EXPECT_EQ(out, (List{{A("1.1.1.1"), htons(10)}, {0, 0}}));
  out.clear();
  StrToInAddrs("", &out);
  EXPECT_EQ(out, (List{{0, 0}}));
  out.clear();
  StrToInAddrs(";bad:80,4.4.4.4:70000", &out);
  EXPECT_EQ(out, (List{{0, 0}, {0, htons(80)}, {A("4.4.4.4"), 0}}));
}

TEST(AddressTest, ParseSubnetMaskCases) {
  struct Case {
    const char* text;
    bool ok;
    const char* addr;  // expected address out (nullptr: 0)
    uint8_t bits;
  };
  const Case cases[] = {
      {"192.168.100.0/24", true, "192.168.100.0", 24},
      {"0.0.0.0/0", true, "0.0.0.0", 0},
      {"10.0.0.1/32", true, "10.0.0.1", 32},
      // Not two tokens: nothing stored.
      {"192.168.100.0", false, nullptr, 32},
      {"1.2.3.4/24/1", false, nullptr, 32},
      {"", false, nullptr, 32},
      // A prefix that does not read as a number: false, the address already stored.
      {"1.2.3.4/x", false, "1.2.3.4", 32},
      {"1.2.3.4/", false, "1.2.3.4", 32},
      // The prefix is kept modulo 256, and an address that does not parse is 0.
      {"1.2.3.4/300", true, "1.2.3.4", 44},
      {"1.2.3.4/33", true, "1.2.3.4", 33},
      {"1.2.3.4/-1", true, "1.2.3.4", 255},
      {"1.2.3.4/24x", true, "1.2.3.4", 24},
      {"/24", true, nullptr, 24},
      {"1.2.3/24", true, nullptr, 24},
  };
  for (const Case& c : cases) {
    uint32_t addr = 99;
    uint8_t bits = 99;
    EXPECT_EQ(ParseSubnetMask(c.text, &addr, &bits), c.ok) << c.text;
    EXPECT_EQ(addr, c.addr ? A(c.addr) : 0u) << c.text;
    EXPECT_EQ(bits, c.bits) << c.text;
  }
  // Without a prefix pointer the prefix text is not examined.
  uint32_t addr = 99;
  EXPECT_TRUE(ParseSubnetMask("1.2.3.4/x", &addr, nullptr));
  EXPECT_EQ(addr, A("1.2.3.4"));
  EXPECT_TRUE(ParseSubnetMask("1.2.3.4/x", nullptr, nullptr));
  EXPECT_FALSE(ParseSubnetMask("1.2.3.4", nullptr, nullptr));
}

// Interfaces as getifaddrs might list them: an entry without an address, IPv6, loopback first.
std::vector<InterfaceAddress> FakeInterfaces() {
  return {
      {"tun0", 0, 0},
      {"lo", AF_INET, A("127.0.0.1")},
      {"lo", AF_INET6, 0},
      {"lo2", AF_INET, A("127.0.0.2")},
      {"eth0", AF_INET, A("10.1.2.3")},
      {"eth1", AF_INET, A("192.168.7.9")},
      {"eth2", AF_INET, A("10.1.9.9")},
  };
}

TEST(AddressTest, FindLocalInAddrOverInjectedList) {
  struct Case {
    const char* addr;
    uint8_t bits;
    const char* found;  // nullptr: kNoLocalInAddr
  };
  const Case cases[] = {
      {"10.1.0.0", 16, "10.1.2.3"},     // first match in list order
      {"10.1.9.0", 24, "10.1.9.9"},
      {"192.168.7.0", 24, "192.168.7.9"},
      {"10.99.0.0", 16, nullptr},
      {"0.0.0.0", 0, "127.0.0.2"},      // every entry matches; 127.0.0.1 is skipped, 127.0.0.2 is not
      {"127.0.0.0", 8, "127.0.0.2"},
      {"127.0.0.1", 32, "127.0.0.1"},   // only an exact request finds 127.0.0.1
      {"127.0.0.1", 8, "127.0.0.1"},
      {"10.1.2.3", 32, "10.1.2.3"},
      {"10.1.2.3", 200, "10.1.2.3"},    // any prefix of 32 or more is the full mask
      {"0.0.0.0", 8, nullptr},
  };
  const auto interfaces = FakeInterfaces();
  for (const Case& c : cases) {
    EXPECT_EQ(FindLocalInAddr(interfaces, A(c.addr), c.bits), c.found ? A(c.found) : kNoLocalInAddr)
        << c.addr << "/" << int(c.bits);
  }
  EXPECT_EQ(FindLocalInAddr({}, 0, 0), kNoLocalInAddr);
}

TEST(AddressTest, HostFactsFromInjectedList) {
  LocalAddressInfo info([] { return FakeInterfaces(); });
  char buf[256] = {0};
  ASSERT_EQ(gethostname(buf, sizeof(buf) - 1), 0);
  EXPECT_EQ(info.hostname(), buf);
  EXPECT_EQ(info.host_ip(), A("127.0.0.2"));
  EXPECT_EQ(info.host_ip_str(), "127.0.0.2");

  LocalAddressInfo loopback_only(
      [] { return std::vector<InterfaceAddress>{{"lo", AF_INET, A("127.0.0.1")}}; });
  EXPECT_EQ(loopback_only.host_ip(), kNoLocalInAddr);
  EXPECT_EQ(loopback_only.host_ip_str(), "255.255.255.255");
}

TEST(AddressTest, ProcessHostFactsAndFreshInterfaceLookup) {
  char buf[256] = {0};
  ASSERT_EQ(gethostname(buf, sizeof(buf) - 1), 0);
  EXPECT_EQ(GetHostname(), buf);
  EXPECT_EQ(&GetHostname(), &LocalAddressInfo::Instance().hostname());
  EXPECT_EQ(GetHostIP(), LocalAddressInfo::Instance().host_ip());
  EXPECT_EQ(GetHostIPStr(), InAddrToStr(GetHostIP()));
  EXPECT_EQ(GetLocalInAddr(A("127.0.0.1"), 32), A("127.0.0.1"));
  EXPECT_EQ(GetLocalInAddr(A("127.0.0.0"), 8), FindLocalInAddr(ReadSystemInterfaces(), A("127.0.0.0"), 8));
  EXPECT_NE(GetLocalInAddr(A("127.0.0.0"), 8), A("127.0.0.1"));
}

TEST(AddressTest, SubnetCacheKeepsHitsAndRetriesMisses) {
  std::vector<InterfaceAddress> current = FakeInterfaces();
  int reads = 0;
  LocalAddressInfo info([&] {
    ++reads;
    return current;
  });
  const int after_construction = reads;

  EXPECT_EQ(info.GetSubnetIP(A("10.1.0.0"), 16), A("10.1.2.3"));
  EXPECT_EQ(info.GetSubnetIPStr(A("10.1.0.0"), 16), "10.1.2.3");
  EXPECT_EQ(reads, after_construction + 1);  // the second call was served from the cache

  current = {{"eth5", AF_INET, A("10.1.5.5")}};
  EXPECT_EQ(info.GetSubnetIP(A("10.1.0.0"), 16), A("10.1.2.3"));  // cached, not refreshed

  EXPECT_EQ(info.GetSubnetIP(A("172.16.0.0"), 12), kNoLocalInAddr);
  EXPECT_EQ(info.GetSubnetIPStr(A("172.16.0.0"), 12), "");
  current.push_back({"eth6", AF_INET, A("172.16.3.4")});
  EXPECT_EQ(info.GetSubnetIP(A("172.16.0.0"), 12), A("172.16.3.4"));  // a miss is looked up again

  const int before = reads;
  EXPECT_EQ(info.GetSubnetIPStr(0, 8), "");  // address 0: no lookup at all
  EXPECT_EQ(reads, before);
  current.push_back({"odd", AF_INET, A("0.1.2.3")});
  EXPECT_EQ(info.GetSubnetIP(0, 8), A("0.1.2.3"));  // while GetSubnetIP does look
}

TEST(AddressTest, SubnetTextFallback) {
  LocalAddressInfo info([] { return FakeInterfaces(); });
  EXPECT_EQ(info.GetSubnetIP("", 42u), 42u);
  EXPECT_EQ(info.GetSubnetIP("10.1.0.0", 42u), 42u);
  EXPECT_EQ(info.GetSubnetIP("10.1.2.3/40", 42u), A("10.1.2.3"));  // 40 bits: the full mask
  EXPECT_EQ(info.GetSubnetIP("10.1.0.0/16", 42u), A("10.1.2.3"));
  // A well-formed subnet without a matching interface is not replaced by the fallback.
  EXPECT_EQ(info.GetSubnetIP("10.99.0.0/16", 42u), kNoLocalInAddr);
  // The process instance behaves the same on whatever host runs the test.
  EXPECT_EQ(GetSubnetIP("10.1.0.0/x", 42u), 42u);
}

}  // namespace
}  // namespace common
}  // namespace tarn
}  // namespace quarn
