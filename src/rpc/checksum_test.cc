// Body checksums: the standard CRC-32C over buffers of any shape, the mask, and the 4 bytes a meta
// carries, against values computed outside this code.
#include "rpc/checksum.h"

#include <gtest/gtest.h>

#include <string>

namespace quarn {
namespace tarn {
namespace rpc {
namespace internal {
namespace {

IOBuf Buf(const std::string& bytes) {
  IOBuf buf;
  buf.append(bytes);
  return buf;
}

TEST(ChecksumTest, StandardCrc32cOverAnyBuffer) {
  EXPECT_EQ(0xE3069283u, ExtendCrc32c(0, Buf("123456789")));
  EXPECT_EQ(0u, ExtendCrc32c(0, IOBuf()));
  // Continued piece by piece, and over a buffer of several blocks, it is the CRC of the whole.
  EXPECT_EQ(0xE3069283u, ExtendCrc32c(ExtendCrc32c(0, Buf("1234")), Buf("56789")));
  IOBuf pieces;
  for (char c : std::string("123456789")) {
    IOBuf one;
    one.append(&c, 1);
    pieces.append(IOBuf(one));
    pieces.append(IOBuf());
  }
  EXPECT_EQ(0xE3069283u, ExtendCrc32c(0, pieces));
}

TEST(ChecksumTest, ValueIsTheMaskedCrcInNetworkOrder) {
  EXPECT_EQ(0xC78AB0E5u, MaskCrc32c(0xE3069283u));
  EXPECT_EQ(0xA282EAD8u, MaskCrc32c(0));
  struct Case {
    const char* name;
    std::string message;
    const char* attachment;  // null: not covered
    std::string value;
  };
  const Case cases[] = {
      {"message and attachment", "\x0a\x02hi", "ab", std::string("\x16\xb0\x68\x47", 4)},
      {"message only", "\x0a\x02hi", nullptr, std::string("\x91\xfd\x80\x87", 4)},
      {"nothing", "", nullptr, std::string("\xa2\x82\xea\xd8", 4)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const IOBuf attachment = Buf(c.attachment != nullptr ? c.attachment : "");
    EXPECT_EQ(c.value, BodyChecksumValue(Buf(c.message), c.attachment != nullptr ? &attachment : nullptr));
  }
}

}  // namespace
}  // namespace internal
}  // namespace rpc
}  // namespace tarn
}  // namespace quarn
