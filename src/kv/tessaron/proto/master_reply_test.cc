// The master's reply-header helpers: Host <-> "ip:port", the not-leader refusal and error pass-on.
#include "kv/tessaron/proto/master_reply.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kv/tessaron/proto/schema_testutil.h"

namespace quarn {
namespace tarn {
namespace kv {
namespace proto {
namespace {

using testing::Norm;
using testing::Wire;

// The text-to-Host direction is checked against exact wire bytes and then reversed through
// HostToText, since a round trip alone would also pass if both directions used the same wrong
// octet order.
TEST(HostText, ParsesIntoTheWireForm) {
  slotmasterpb::Host host;
  host.set_hostname("kept");
  ASSERT_TRUE(HostFromText("10.1.2.3:8000", &host));
  EXPECT_EQ(host.port(), 8000);
  EXPECT_EQ(host.hostname(), "kept");
  // The hostname has shown that it survives the call; it is removed so that the golden bytes hold
  // just port and addr.
  host.clear_hostname();
  // Port 8000 is the varint C0 3E (0x40 + 0x3E * 128). Tag 15 is field 2 as a fixed32, whose
  // little-endian bytes 0A 01 02 03 are the octets in dotted order.
  EXPECT_EQ(Wire(host), Norm("08 C0 3E 15 0A 01 02 03"));
  EXPECT_EQ(HostToText(host), "10.1.2.3:8000");
}

TEST(HostText, RoundTripsAndRejectsMalformedText) {
  struct Case {
    std::string text;
    bool ok;
    std::string back;  // HostToText of what was parsed
  };
  // Address and port are judged separately, so a bad half becomes 0 while the good half is kept.
  // "65536" passes the five-character limit and fails the range check, "80x" leaves a character
  // unread, and "-80" fails because an unsigned parse takes no minus sign.
  const std::vector<Case> cases = {
      {"255.255.255.255:65535", true, "255.255.255.255:65535"},
      {"0.0.0.0:1", true, "0.0.0.0:1"},
      {"192.168.0.1:9070", true, "192.168.0.1:9070"},
      {"", false, "0.0.0.0:0"},
      {"10.1.2.3", false, "10.1.2.3:0"},          // no port
      {"10.1.2.3:", false, "10.1.2.3:0"},
      {"10.1.2.3:0", false, "10.1.2.3:0"},        // port out of range
      {"10.1.2.3:65536", false, "10.1.2.3:0"},
      {"10.1.2.3:80x", false, "10.1.2.3:0"},
      {"10.1.2.3:-80", false, "10.1.2.3:0"},
      {"10.1.2:80", false, "0.0.0.0:80"},         // not a dotted quad
      {"10.1.2.256:80", false, "0.0.0.0:80"},
      {"host.example:80", false, "0.0.0.0:80"},
      {" 10.1.2.3:80", false, "0.0.0.0:80"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    slotmasterpb::Host host;
    host.set_addr(0xFFFFFFFF);  // every call overwrites both parts
    host.set_port(1234);
    EXPECT_EQ(HostFromText(c.text, &host), c.ok);
    EXPECT_EQ(HostToText(host), c.back);
  }
}

TEST(HostText, UsesTheLowSixteenBitsOfThePort) {
  slotmasterpb::Host host;
  // The lowest byte is the first octet: 7F, 00, 00, 01 gives 127.0.0.1.
  host.set_addr(0x0100007F);
  // 73536 does not fit in 16 bits; the cast in HostToText drops the 65536 and leaves 8000.
  host.set_port(65536 + 8000);
  EXPECT_EQ(HostToText(host), "127.0.0.1:8000");
  EXPECT_EQ(HostToText(slotmasterpb::Host()), "0.0.0.0:0");
}

TEST(NotLeaderRefusal, NamesTheLeader) {
  slotmasterpb::GetRegionResponse response;
  RefuseNotLeader("10.1.2.3:8000", response.mutable_header());
  const slotmasterpb::ResponseHeader& header = response.header();
  // Code and text are spelled out here instead of using the constants, so that changing a constant
  // fails this test.
  EXPECT_EQ(header.err().code(), 13212);
  EXPECT_EQ(header.err().msg(), "this tessaron is not leader, please contact leader tessaron.");
  EXPECT_EQ(header.err().msg().size(), 60u);
  ASSERT_TRUE(header.has_new_leader());
  EXPECT_EQ(HostToText(header.new_leader()), "10.1.2.3:8000");
  EXPECT_FALSE(header.has_view_version());
  EXPECT_FALSE(response.has_region_status());
}

TEST(NotLeaderRefusal, UnknownLeaderStillFillsAnEmptyNewLeader) {
  slotmasterpb::ResponseHeader header;
  RefuseNotLeader("", &header);
  EXPECT_EQ(header.err().code(), kNotLeaderCode);
  EXPECT_TRUE(header.has_new_leader());
  // Address 0 and port 0 are defaults and take no bytes, so new_leader is present but empty.
  // Presence comes from mutable_new_leader(), not from the values.
  EXPECT_EQ(Wire(header.new_leader()), "");
}

TEST(NotLeaderRefusal, DiscoveryFormNamesNoLeader) {
  slotmasterpb::ResponseHeader header;
  RefuseNotLeaderUnnamed(&header);
  EXPECT_EQ(header.err().code(), 13212);
  EXPECT_EQ(header.err().msg(), kNotLeaderMsg);
  EXPECT_FALSE(header.has_new_leader());
}

TEST(NotLeaderRefusal, AWriteFencedOffIsAnsweredAsNotLeader) {
  // Error values carry their code negated, while handlers may pass the table's positive one, so
  // SetError has to recognise both signs.
  for (int32_t code : {11909, -11909}) {
    slotmasterpb::ResponseHeader header;
    SetError(code, "coordinator: write fenced, this master does not hold the election", &header);
    EXPECT_EQ(header.err().code(), kNotLeaderCode) << code;
    EXPECT_EQ(header.err().msg(), kNotLeaderMsg);
  }
  // A neighbouring coordinator code goes through unchanged, sign included: only 11909 is
  // rewritten.
  slotmasterpb::ResponseHeader other;
  SetError(-11907, "outcome unknown", &other);
  EXPECT_EQ(other.err().code(), -11907);
}

// Stands for any error value: Code() is kept negated, Message() falls back to a table text.
struct FakeErrorValue {
  int Code() const { return code; }
  std::string Message() const { return message; }
  // The brace initialiser in the test below fills these fields in declaration order, so code must
  // stay ahead of message.
  int code;
  std::string message;
};

TEST(ErrorPassOn, CopiesTheValuesCodeAndMessage) {
  slotmasterpb::ResponseHeader header;
  header.mutable_err();  // handlers create err first; pass-on overwrites it
  PassOnError(FakeErrorValue{-13242, "space not found"}, &header);
  EXPECT_EQ(header.err().code(), -13242);
  EXPECT_EQ(header.err().msg(), "space not found");
  // -13242 zigzags to 26483, the varint F3 CE 01. With its tag that is 4 bytes, plus 2 for the msg
  // tag and length and 15 of text: 21, or 0x15.
  EXPECT_EQ(Wire(header), Norm("0A 15 08 F3 CE 01 12 0F") + " " + testing::Hex("space not found"));

  // Reusing the header shows that a later error replaces both code and text, and that a positive
  // code is stored without being negated.
  SetError(13248, "slotserver not added to any space", &header);
  EXPECT_EQ(header.err().code(), 13248);
  EXPECT_EQ(header.err().msg(), "slotserver not added to any space");
}

}  // namespace
}  // namespace proto
}  // namespace kv
}  // namespace tarn
}  // namespace quarn
