// Tests of the message header: layout, the header check, the reply-type map, the text form and the
// setters' range checks.
#include "network/messages/message.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstddef>
#include <sstream>

#include "common/error.h"
#include "network/network_testutil.h"

namespace quarn {
namespace tarn {
namespace network {
namespace {

using testutil::HeaderOf;
using testutil::MakeHeader;

// Pins the header's byte layout and the behaviour of the routines that work on it. The tests build
// a header inside a string with MakeHeader, view it in place through HeaderOf, change single
// fields and compare the outcome with literal values. Because the expected numbers are written
// out, a changed field order or type range shows up here. The last test needs child processes,
// since the setters it calls kill the process they run in.
TEST(MessageTest, FieldOffsetsAreTheWireLayout) {
  EXPECT_EQ(offsetof(Message, magic), 0u);
  EXPECT_EQ(offsetof(Message, head_crc), 2u);
  EXPECT_EQ(offsetof(Message, data_crc), 6u);
  EXPECT_EQ(offsetof(Message, version), 10u);
  EXPECT_EQ(offsetof(Message, ret), 12u);
  EXPECT_EQ(offsetof(Message, type), 13u);
  EXPECT_EQ(offsetof(Message, priority), 14u);
  EXPECT_EQ(offsetof(Message, role), 15u);
  EXPECT_EQ(offsetof(Message, subqueue), 16u);
  EXPECT_EQ(offsetof(Message, header_len), 17u);
  EXPECT_EQ(offsetof(Message, data_len), 18u);
  EXPECT_EQ(offsetof(Message, seq), 26u);
  EXPECT_EQ(offsetof(Message, server_time), 34u);
  EXPECT_EQ(sizeof(Message), 44u);

  // Little-endian in place: magic 0xB59E is the bytes 9E B5.
  std::string s = MakeHeader(5, 44, 0);
  EXPECT_EQ(static_cast<uint8_t>(s[0]), 0x9E);
  EXPECT_EQ(static_cast<uint8_t>(s[1]), 0xB5);
  // Byte 10 is the low byte of `version`, the first byte that head_crc covers.
  EXPECT_EQ(static_cast<uint8_t>(s[10]), 2);
}

TEST(MessageTest, HeaderCheckTable) {
  struct Case {
    const char* name;
    bool null_base;
    size_t len;
    uint16_t magic;
    uint16_t version;
    uint8_t type;
    int code;
  };
  // Each failing row breaks one condition and keeps the others good, so its code can come only
  // from that condition. The passing rows hold the edges: types 1 and 36, versions on both sides
  // of 2, and a segment longer than the header.
  const Case cases[] = {
      {"null base", true, 44, kMessageMagic, 2, 5, -error::kNetInvalidNetworkHeader},
      {"43 bytes", false, 43, kMessageMagic, 2, 5, -error::kNetHeaderSizeIsTooShort},
      {"bad magic", false, 44, 0xB59F, 2, 5, -error::kNetMessageHeaderMagicIsWrong},
      {"version 0", false, 44, kMessageMagic, 0, 5, -error::kNetMessageHeaderVersionIsWrong},
      {"type 0", false, 44, kMessageMagic, 2, 0, -error::kNetMessageHeaderTypeIsWrong},
      {"type 37", false, 44, kMessageMagic, 2, 37, -error::kNetMessageHeaderTypeIsWrong},
      {"version 1", false, 44, kMessageMagic, 1, 5, 0},
      {"version 3", false, 44, kMessageMagic, 3, 5, 0},
      {"type 1", false, 44, kMessageMagic, 2, 1, 0},
      {"type 36", false, 44, kMessageMagic, 2, 36, 0},
      {"longer segment", false, 124, kMessageMagic, 2, 5, 0},
  };
  for (const Case& c : cases) {
    // The buffer is 128 bytes in every row, so the fields can be written even where the segment
    // claims only 43 bytes, and the 124-byte row stays inside it.
    std::string s(128, '\0');
    Message* m = HeaderOf(s);
    m->magic = c.magic;
    m->version = c.version;
    m->type = c.type;
    const iovec iov{c.null_base ? nullptr : &s[0], c.len};
    EXPECT_EQ(CheckMessageHeader(iov), c.code) << c.name;
    // A good header must come back as the very address of the buffer, not as a copy.
    EXPECT_EQ(ValidMessage(iov), c.code == 0 ? m : nullptr) << c.name;
  }
}

TEST(MessageTest, ReplyTypes) {
  // The first row lists the six requests that have a reply. The second holds types that expect
  // none: replies, 0, 30 and 37 itself.
  const std::pair<uint8_t, uint8_t> pairs[] = {{1, 2},  {3, 4},  {5, 6},   {31, 32}, {33, 34}, {35, 36},
                                               {2, 37}, {6, 37}, {36, 37}, {0, 37},  {30, 37}, {37, 37}};
  for (const auto& p : pairs) EXPECT_EQ(GetReplyType(p.first), p.second) << static_cast<int>(p.first);
}

TEST(MessageTest, TextFormPrintsOneByteFieldsAsNumbers) {
  std::string s = MakeHeader(6, 124, 4096);
  Message* m = HeaderOf(s);
  m->seq = 77;
  m->ret = 3;
  m->priority = 65;  // 'A' as a character
  m->SetLocalSubQueue(9);
  // The largest 32-bit value must print as 4294967295, which a signed conversion would turn into
  // -1.
  m->head_crc = 0xFFFFFFFF;
  m->data_crc = 12;
  std::ostringstream os;
  os << *m;
  // The magic prints in decimal: 0xB59E is 46494.
  EXPECT_EQ(os.str(),
            " HEAD: {magic: 46494, seq: 77, version: 2, ret: 3, type: 6, priority: 65, role: 0, subqueue: 9, "
            "header len: 124, data len: 4096, head_crc: 4294967295, data_crc: 12}");
}

TEST(MessageTest, SettersTakeTheFullByteRange) {
  std::string s = MakeHeader(5, 44, 0);
  Message* m = HeaderOf(s);
  // 255 is the largest length a one-byte field can hold, and 256 is refused in the death test
  // below.
  m->SetHeaderLength(255);
  m->SetPriority(255);
  m->SetLocalSubQueue(0);
  EXPECT_EQ(m->header_len, 255);
  EXPECT_EQ(m->priority, 255);
  EXPECT_EQ(m->subqueue, 0);
}

TEST(MessageDeathTest, SettersOutOfRangeKillTheProcess) {
  // In this style the child runs the test binary afresh instead of going on from a bare fork,
  // which matters once other threads exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  std::string s = MakeHeader(5, 44, 0);
  Message* m = HeaderOf(s);
  // The failure line goes to stdout; the death test reads stderr.
  EXPECT_EXIT((dup2(STDERR_FILENO, STDOUT_FILENO), m->SetHeaderLength(256)),
              ::testing::KilledBySignal(SIGKILL), "tarn fatal `len <= UINT8_MAX'");
  // The comma expression redirects stdout first and then calls the setter, all inside the child,
  // so the parent's stdout is unchanged.
  EXPECT_EXIT((dup2(STDERR_FILENO, STDOUT_FILENO), m->SetPriority(-1)), ::testing::KilledBySignal(SIGKILL),
              "tarn fatal `pri >= 0 && pri <= UINT8_MAX'");
  EXPECT_EXIT((dup2(STDERR_FILENO, STDOUT_FILENO), m->SetLocalSubQueue(256)),
              ::testing::KilledBySignal(SIGKILL), "tarn fatal `sub >= 0 && sub <= UINT8_MAX'");
}

}  // namespace
}  // namespace network
}  // namespace tarn
}  // namespace quarn
