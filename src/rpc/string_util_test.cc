// Exact integer conversions, addresses and endpoints, hexadecimal encoding.
#include "rpc/string_util.h"

#include <gtest/gtest.h>

#include <limits>

#include "rpc/endpoint.h"

namespace quarn {
namespace tarn {
namespace rpc {
namespace {

// Pins the results of the integer conversions, the hexadecimal encoder and the endpoint text
// functions at their edges. The conversion tests look at both the returned verdict and the stored
// value, because a failed parse still writes its output. The endpoint test parses text, formats it
// back and then feeds malformed variants.
TEST(StringUtilTest, StringToIntAcceptsOnlyExactIntegers) {
  struct Case {
    const char* text;
    bool ok;
    int value;  // also the best-effort value on failure
  };
  // The limits come in pairs, the last value that fits and the first that does not; the latter
  // must store the bound.
  const Case cases[] = {
      {"0", true, 0},
      {"42", true, 42},
      {"+42", true, 42},
      {"-42", true, -42},
      {"007", true, 7},
      {"2147483647", true, 2147483647},
      {"-2147483648", true, std::numeric_limits<int>::min()},
      {"2147483648", false, 2147483647},
      {"-2147483649", false, std::numeric_limits<int>::min()},
      {"", false, 0},
      {"-", false, 0},
      {" 42", false, 42},
      {"42 ", false, 42},
      {"4x2", false, 4},
      {"0x10", false, 0},
      {"1e3", false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Starts at -1, which no case expects, so a call that leaves the output unwritten is caught
    // even where 0 is expected.
    int value = -1;
    EXPECT_EQ(c.ok, StringToInt(c.text, &value));
    EXPECT_EQ(c.value, value);
  }
}

TEST(StringUtilTest, UnsignedAndWideForms) {
  unsigned u = 0;
  EXPECT_TRUE(StringToUint("4294967295", &u));
  EXPECT_EQ(4294967295u, u);
  EXPECT_TRUE(StringToUint("+7", &u));
  EXPECT_FALSE(StringToUint("-1", &u));
  // The sign alone is refused for unsigned types, though the value would fit.
  EXPECT_FALSE(StringToUint("-0", &u));
  EXPECT_FALSE(StringToUint("4294967296", &u));
  EXPECT_FALSE(StringToUint(" 1", &u));
  int64_t v = 0;
  EXPECT_TRUE(StringToInt64("-9223372036854775808", &v));
  EXPECT_EQ(std::numeric_limits<int64_t>::min(), v);
  EXPECT_TRUE(StringToInt64("9223372036854775807", &v));
  EXPECT_FALSE(StringToInt64("9223372036854775808", &v));
  EXPECT_FALSE(StringToInt64("12a", &v));
}

TEST(StringUtilTest, HexEncodeUsesUpperCaseDigitPairs) {
  const unsigned char bytes[] = {0x00, 0x01, 0x7f, 0xab, 0xff};
  EXPECT_EQ("00017FABFF", HexEncode(bytes, sizeof(bytes)));
  EXPECT_EQ("", HexEncode(bytes, 0));
}

TEST(EndPointTest, TextForms) {
  ip_t ip;
  // Leading spaces are accepted in an address, while the trailing space below is refused.
  ASSERT_EQ(0, str2ip("  10.1.2.3", &ip));
  EXPECT_EQ("10.1.2.3", ip2str(ip));
  // The integer form is in network byte order, hence the htonl on the expected value.
  EXPECT_EQ(htonl(0x0A010203), ip2int(ip));
  EXPECT_EQ(-1, str2ip("10.1.2", &ip));
  EXPECT_EQ(-1, str2ip("10.1.2.3 ", &ip));

  EndPoint ep;
  ASSERT_EQ(0, str2endpoint("127.0.0.1:8200", &ep));
  EXPECT_EQ("127.0.0.1:8200", endpoint2str(ep));
  std::ostringstream os;
  os << ep;
  EXPECT_EQ("127.0.0.1:8200", os.str());
  EXPECT_EQ(-1, str2endpoint("127.0.0.1", &ep));
  // One above the largest 16-bit port, 65535.
  EXPECT_EQ(-1, str2endpoint("127.0.0.1:65536", &ep));
  EXPECT_EQ(-1, str2endpoint("127.0.0.1:80x", &ep));
  // A name is refused here; hostname2endpoint below is the call that resolves one.
  EXPECT_EQ(-1, str2endpoint("host:80", &ep));
  ASSERT_EQ(0, hostname2endpoint("localhost:81", &ep));
  EXPECT_EQ(81, ep.port);
}

}  // namespace
}  // namespace rpc
}  // namespace tarn
}  // namespace quarn
