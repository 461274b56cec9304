// What the handlers of peers' requests share: the requester's text from any Host a peer sends, and
// attachments logged escaped and bounded whatever bytes a peer puts there.
#include "kv/tessaron/peer_request.h"

#include <gtest/gtest.h>

#include <string>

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

}  // namespace
}  // namespace qz
}  // namespace kv
}  // namespace tarn
}  // namespace quarn
