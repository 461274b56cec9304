// ParsedBytesBound against what protobuf's parse really takes, for bodies built to take much more
// memory than their size, for ordinary bodies, and for bodies that do not parse.
#include "rpc/parse_cost.h"

#include <gtest/gtest.h>

#include <google/protobuf/descriptor.pb.h>

#include <string>

#include "echo_test.pb.h"

namespace quarn {
namespace tarn {
namespace rpc {
namespace {

// Feeds hand-built wire bytes to ParsedBytesBound through an IOBuf; Repeat makes the large bodies
// by stringing together copies of a two-byte field. The first test parses the same bytes with
// protobuf and takes the message's SpaceUsedLong as the floor. The second sets a ceiling for one
// long string, and the third wants exactly the body's size when the walk gives up.
std::string Repeat(const std::string& piece, int times) {
  std::string out;
  out.reserve(piece.size() * static_cast<size_t>(times));
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

TEST(ParsedBytesBoundTest, NeverBelowWhatTheParseTakes) {
  test::EchoRequest echo;
  echo.set_message(std::string(100000, 'm'));
  std::string packed_path = "\x0a";  // SourceCodeInfo.Location.path (1), packed: 100000 one-byte elements
  // The length is a varint, low seven bits first: 0x20 + (0x0d << 7) + (0x06 << 14) = 32 + 1664 +
  // 98304 = 100000.
  packed_path += std::string("\xa0\x8d\x06", 3) + std::string(100000, '\x01');
  struct Case {
    const char* name;
    google::protobuf::Message* message;
    std::string body;
  };
  google::protobuf::FileDescriptorSet files;
  google::protobuf::SourceCodeInfo_Location location;
  test::EchoRequest unknown;
  const Case cases[] = {
      {"a long string", &unknown, echo.SerializeAsString()},
      {"empty submessages", &files, Repeat(std::string("\x0a\x00", 2), 100000)},
      {"unknown varint fields", &unknown, echo.SerializeAsString() + Repeat(std::string("\x78\x00", 2), 100000)},
      {"unknown group fields", &unknown, echo.SerializeAsString() + Repeat(std::string("\x7b\x7c", 2), 100000)},
      {"one-byte packed elements", &location, packed_path},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.message->Clear();
    ASSERT_TRUE(c.message->ParsePartialFromString(c.body));
    IOBuf body;
    body.append(c.body);
    const uint64_t bound = ParsedBytesBound(c.message->GetDescriptor(), body);
    // SpaceUsedLong includes the message object itself, which the walk also counts at depth 0.
    EXPECT_GE(bound, c.message->SpaceUsedLong());
    EXPECT_GE(bound, c.body.size());
  }
}

TEST(ParsedBytesBoundTest, AnOrdinaryBodyIsBoundedNearItsSize) {
  test::EchoRequest echo;
  echo.set_message(std::string(100000, 'm'));
  echo.set_sleep_ms(3);
  IOBuf body;
  body.append(echo.SerializeAsString());
  // The string costs its length plus a fixed overhead, and the singular sleep_ms adds nothing
  // beyond the object, so the bound stays far from double.
  EXPECT_LT(ParsedBytesBound(echo.GetDescriptor(), body), 2 * body.length());
}

TEST(ParsedBytesBoundTest, ABodyThatDoesNotWalkCountsItsSize) {
  // ff ff 03 reads as 65535 with five bytes left, so the bound is the body's 9 bytes.
  const std::string cut = std::string("\x0a\xff\xff\x03", 4) + "short";  // a length past the end
  const std::string nested = Repeat(std::string("\x0a\x02", 2), 200);  // deeper than any parse goes
  for (const std::string& bytes : {cut, nested}) {
    IOBuf body;
    body.append(bytes);
    // Equality also shows that costs added before the walk failed are dropped.
    EXPECT_EQ(ParsedBytesBound(google::protobuf::FileDescriptorSet::descriptor(), body), bytes.size());
  }
}

}  // namespace
}  // namespace rpc
}  // namespace tarn
}  // namespace quarn
