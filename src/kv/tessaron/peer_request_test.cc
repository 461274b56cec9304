// What the handlers of peers' requests share: the requester's text from any Host a peer sends, and
// attachments logged escaped and bounded whatever bytes a peer puts there.
#include "kv/tessaron/peer_request.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rpc/iobuf.h"

namespace quarn {
namespace tarn {
namespace kv {
namespace qz {
namespace {

TEST(PeerRequestTest, RequesterTextOfAnyHost) {
  slotmasterpb::Host host;
  EXPECT_EQ(RequesterText(host), "0.0.0.0:0");
  host.set_addr(10 | 0 << 8 | 0 << 16 | 7u << 24);
  host.set_port(9010);
  EXPECT_EQ(RequesterText(host), "10.0.0.7:9010");
  host.set_addr(0xFFFFFFFFu);
  host.set_port(-1);
  EXPECT_EQ(RequesterText(host), "255.255.255.255:-1");
}

TEST(PeerRequestTest, AttachmentsAreLoggedEscapedAndBounded) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string logged;
  };
  const Case cases[] = {
      {"empty", "", ""},
      {"printable", "slot 7 ready", "slot 7 ready"},
      {"control and high bytes", std::string("a\n\x00\xff\\b", 6), "a\\x0A\\x00\\xFF\\\\b"},
      {"exactly the bound", std::string(kLoggedAttachmentBytes, 'x'),
       std::string(kLoggedAttachmentBytes, 'x')},
      {"one past the bound", std::string(kLoggedAttachmentBytes + 1, 'x'),
       std::string(kLoggedAttachmentBytes, 'x') + "...(257 bytes)"},
      {"a megabyte of zeros", std::string(1 << 20, '\0'),
       [] {
         std::string text;
         for (size_t i = 0; i < kLoggedAttachmentBytes; ++i) text += "\\x00";
         return text + "...(1048576 bytes)";
       }()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rpc::IOBuf attachment;
    attachment.append(c.bytes);
    EXPECT_EQ(AttachmentForLog(attachment), c.logged);
  }
}

// A pass's list of servers and a peer's list of slots are cut to a bound, each name escaped and cut too,
// whatever their length.
TEST(PeerRequestTest, ListsAreLoggedBounded) {
  const std::string forged = std::string("10.0.0.1:9070\n") + std::string(100, 'x');
  const std::string forged_logged = BytesForLog(forged, kLoggedNameBytes);
  EXPECT_EQ(forged_logged.find('\n'), std::string::npos);
  struct Case {
    const char* name;
    std::vector<std::string> names;
    std::string logged;
  };
  std::vector<std::string> many;
  std::string first;
  for (size_t i = 0; i < kLoggedNames + 8; ++i) {
    many.push_back("127.0.0." + std::to_string(i) + ":9070");
    if (i < kLoggedNames) first += (i == 0 ? "" : ", ") + many.back();
  }
  const Case cases[] = {
      {"none", {}, ""},
      {"two", {"a:1", "b:2"}, "a:1, b:2"},
      {"past the bound", many, first + " and 8 more"},
      {"a name that would forge a line", {forged}, forged_logged},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(NamesForLog(c.names), c.logged);
  }
  EXPECT_EQ(NumbersForLog({}), "[]");
  EXPECT_EQ(NumbersForLog({3, 1}), "[3, 1]");
  const std::vector<int> slots(1000000, 7);
  const std::string shown = NumbersForLog(slots);
  EXPECT_EQ(shown.size(), std::string("[7").size() + (kLoggedNames - 1) * std::string(", 7").size() +
                              std::string(", ... (1000000 in all)]").size())
      << shown;
}

}  // namespace
}  // namespace qz
}  // namespace kv
}  // namespace tarn
}  // namespace quarn
