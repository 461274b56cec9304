// Tests of the header and data checksums: golden values, what each check catches and in which order,
// and the segment helpers.
#include "network/utils/crc_io.h"

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/log/log_capture_testutil.h"
#include "network/network_testutil.h"
#include "network/utils/conversion.h"

namespace quarn {
namespace tarn {
namespace network {
namespace {

using testutil::HeaderOf;
using testutil::IovOf;
using testutil::MakeHeader;
using testutil::Pattern;

// Both constants turn on both checksums and differ only in the method, so a test can switch
// between sampled and full and keep the rest equal.
const CrcInfo kSample{true, true, kCrcMethodSample};
const CrcInfo kFull{true, true, kCrcMethodFull};

// A message as the transport carries it: header segment, then data segments.
struct Msg {
  std::string header;
  std::vector<std::string> data;
  std::vector<iovec> iov;

  // The sum runs over the member and not the parameter, which has been moved from by then. It
  // becomes the header's data length, so a fresh message agrees with its own segments.
  Msg(uint32_t header_len, std::vector<std::string> segments) : data(std::move(segments)) {
    uint32_t total = 0;
    for (const std::string& d : data) total += static_cast<uint32_t>(d.size());
    header = MakeHeader(kChunkIOReplyType, header_len, total);
  }
  // The entries are rebuilt at each call, so a resized header or changed segment is picked up by
  // the next Vec(). The result points into this object and holds only until the next call or until
  // a string reallocates.
  BufVectorT Vec() {
    iov.clear();
    iov.push_back(IovOf(header));
    for (std::string& d : data) iov.push_back(IovOf(d));
    return BufVectorT{iov.data(), static_cast<int32_t>(iov.size())};
  }
  // The pointer aims into the header string, so fetch it again after a resize instead of keeping
  // it.
  Message* head() { return HeaderOf(header); }
};

TEST(CrcIoTest, ChecksumIsTheRawRegisterFromZero) {
  std::string abc = "abc";
  iovec iov = IovOf(abc);
  EXPECT_EQ(CRC32Calc(0, &iov, 1), 0x562F9CCDu);
  // A null iov returns the seed before the count is looked at, so the count of 3 does no harm.
  EXPECT_EQ(CRC32Calc(7, nullptr, 3), 7u);
  EXPECT_EQ(CRC32Calc(7, &iov, 0), 7u);
  // Running over several buffers is the CRC of their concatenation.
  std::string a = "a", bc = "bc";
  // Split as "a" and "bc", the input must give the same value as "abc" in one buffer.
  iovec two[2] = {IovOf(a), IovOf(bc)};
  EXPECT_EQ(CRC32Calc(0, two, 2), 0x562F9CCDu);
}

TEST(CrcIoTest, DataCrcGoldenValuesOver4096Bytes) {
  Msg msg(44, {Pattern(4096)});
  CalcCrc32Io(kSample, msg.Vec());
  EXPECT_EQ(uint32_t{msg.head()->data_crc}, 0xB66782A5u);
  // The second fill overwrites the data_crc of the first, so one message serves both methods.
  CalcCrc32Io(kFull, msg.Vec());
  EXPECT_EQ(uint32_t{msg.head()->data_crc}, 0x0488BFBBu);
  // However the data is split into segments.
  const std::string p = Pattern(4096);
  // The segments hold 1, 1500 and 2595 bytes, 4096 together. The first is shorter than a four-byte
  // sample, so the samples have to be placed by offset in the whole data and may cross from one
  // segment to the next.
  Msg split(44, {p.substr(0, 1), p.substr(1, 1500), p.substr(1501)});
  CalcCrc32Io(kSample, split.Vec());
  EXPECT_EQ(uint32_t{split.head()->data_crc}, 0xB66782A5u);
  CalcCrc32Io(kFull, split.Vec());
  EXPECT_EQ(uint32_t{split.head()->data_crc}, 0x0488BFBBu);
}

TEST(CrcIoTest, ShortDataSampledEqualsFull) {
  // Up to four bytes, one sample takes in the whole data, so the two methods must agree. Five
  // bytes is the first size at which they differ.
  for (size_t n = 1; n <= 4; ++n) {
    common::IOSlice data;
    EXPECT_EQ(data.append(Pattern(n)), 0);
    EXPECT_EQ(CRC32Data(kSample, data), CRC32Data(kFull, data)) << n;
  }
  common::IOSlice five;
  EXPECT_EQ(five.append(Pattern(5)), 0);
  EXPECT_NE(CRC32Data(kSample, five), CRC32Data(kFull, five));
}

TEST(CrcIoTest, UnknownMethodLogsAndGivesZero) {
  common::testutil::LogCapture logs;
  common::IOSlice data;
  EXPECT_EQ(data.append(Pattern(100)), 0);
  // 2 is the first value after the sampled (0) and full (1) methods.
  EXPECT_EQ(CRC32Data(CrcInfo{true, true, 2}, data), 0u);
  EXPECT_EQ(logs.Count("not support crc method: 2"), 1);
}

TEST(CrcIoTest, VerifyPassesWhatCalcFilled) {
  // The last two settings switch off both checksums and then only the data checksum, so the run
  // also shows that a disabled checksum is neither written nor compared.
  for (const CrcInfo& info : {kSample, kFull, CrcInfo{false, false, 0}, CrcInfo{true, false, 0}}) {
    Msg msg(124, {Pattern(3000), Pattern(70000)});
    msg.head()->seq = 12;
    CalcCrc32Io(info, msg.Vec());
    EXPECT_EQ(VerifyCrc32Io(info, msg.Vec()), 0);
    // MakeHeader leaves the checksum fields zero, so a zero here means that the fill did not touch
    // the field.
    if (!info.head_crc_enabled) {
      EXPECT_EQ(uint32_t{msg.head()->head_crc}, 0u);
    }
    if (!info.data_crc_enabled) {
      EXPECT_EQ(uint32_t{msg.head()->data_crc}, 0u);
    }
  }
}

TEST(CrcIoTest, MessageWithoutDataKeepsDataCrcZero) {
  Msg msg(44, {});
  CalcCrc32Io(kFull, msg.Vec());
  EXPECT_EQ(uint32_t{msg.head()->data_crc}, 0u);
  // Only the data checksum is skipped for a message without data; the header still gets its own.
  EXPECT_NE(uint32_t{msg.head()->head_crc}, 0u);
  EXPECT_EQ(VerifyCrc32Io(kFull, msg.Vec()), 0);
}

TEST(CrcIoTest, HeaderLengthMustBeTheSegmentLength) {
  common::testutil::LogCapture logs;
  Msg exact(44, {Pattern(10)});
  CalcCrc32Io(kSample, exact.Vec());
  EXPECT_EQ(VerifyCrc32Io(kSample, exact.Vec()), 0);

  Msg longer(44, {Pattern(10)});
  longer.header.resize(45);  // header_len still says 44
  // The length check comes before the head checksum, so the expected code does not depend on what
  // this fill stored.
  CalcCrc32Io(kSample, longer.Vec());
  EXPECT_EQ(VerifyCrc32Io(kSample, longer.Vec()), -error::kNetHeadLengthIsWrong);
  EXPECT_EQ(logs.Count("invalid header length. actual: 45, expect: 44"), 1);
}

TEST(CrcIoTest, DataLengthMustBeTheDataSize) {
  common::testutil::LogCapture logs;
  Msg msg(44, {Pattern(10)});
  // The length is changed before the fill, so the head checksum is taken over the wrong value and
  // agrees with it. Only the comparison with the real 10 bytes can fail.
  msg.head()->data_len = 11;
  CalcCrc32Io(kSample, msg.Vec());
  EXPECT_EQ(VerifyCrc32Io(kSample, msg.Vec()), -error::kNetDataLengthIsWrong);
  EXPECT_EQ(logs.Count("invalid data length. actual: 10, expect: 11"), 1);
}

TEST(CrcIoTest, HeadCrcCoversEveryByteFromVersionOn) {
  // Bytes no earlier check reads: ret, priority, subqueue, reserved, seq, server_time, the extension.
  for (size_t offset : {12u, 14u, 16u, 22u, 26u, 33u, 34u, 40u, 44u, 123u}) {
    Msg msg(124, {Pattern(100)});
    CalcCrc32Io(kSample, msg.Vec());
    // A single flipped bit must be noticed. Offset 123 is the last byte of the 124-byte header, so
    // the list reaches the very end of the covered range.
    msg.header[offset] ^= 0x01;
    EXPECT_EQ(VerifyCrc32Io(kSample, msg.Vec()), -error::kNetHeadCrcIsWrong) << offset;
    // With the head CRC off the same change passes.
    EXPECT_EQ(VerifyCrc32Io(CrcInfo{false, true, kCrcMethodSample}, msg.Vec()), 0) << offset;
  }
  // The magic is not covered: the header check catches it.
  Msg msg(44, {Pattern(100)});
  CalcCrc32Io(kSample, msg.Vec());
  // The magic lies before byte 10, so the stored head checksum still matches, and the refusal
  // comes from the header check that runs first.
  msg.head()->magic = 0x1234;
  EXPECT_EQ(VerifyCrc32Io(kSample, msg.Vec()), -error::kNetMessageHeaderMagicIsWrong);
}

TEST(CrcIoTest, ChangedSeqIsAHeadCrcFailureWithBothValuesLogged) {
  common::testutil::LogCapture logs;
  Msg msg(44, {Pattern(100)});
  msg.head()->seq = 1;
  CalcCrc32Io(kSample, msg.Vec());
  // This is kept from the time when seq was 1; the value computed below belongs to seq 2. The log
  // line must show both, in that order.
  const uint32_t recorded = msg.head()->head_crc;
  msg.head()->seq = 2;
  EXPECT_EQ(VerifyCrc32Io(kSample, msg.Vec()), -error::kNetHeadCrcIsWrong);
  // The covered bytes are copied out and summed with CRC32Calc, so the expected value does not
  // come from the verifying code itself.
  std::string covered = msg.header.substr(kHeadCrcOffset);
  iovec iov = IovOf(covered);
  const uint32_t computed = CRC32Calc(0, &iov, 1);
  EXPECT_EQ(logs.Count("msg head error.  calculate crc: " + std::to_string(computed) +
                       ", recorded crc: " + std::to_string(recorded)),
            1);
}

TEST(CrcIoTest, ByteOutsideTheSamplesPassesSampledFailsFull) {
  common::testutil::LogCapture logs;
  Msg msg(44, {Pattern(4096)});
  CalcCrc32Io(kSample, msg.Vec());
  // With four bytes taken per KiB, the first sample is bytes 0 to 3 and the next starts at 1024.
  // Byte 5 lies between them, so the sampled checksum does not change.
  msg.data[0][5] ^= 0x40;
  EXPECT_EQ(VerifyCrc32Io(kSample, msg.Vec()), 0);

  Msg full(44, {Pattern(4096)});
  CalcCrc32Io(kFull, full.Vec());
  full.data[0][5] ^= 0x40;
  EXPECT_EQ(VerifyCrc32Io(kFull, full.Vec()), -error::kNetDataCrcIsWrong);
  EXPECT_EQ(logs.Count("msg data error.  calculate crc: "), 1);
  // The recorded value is the full checksum of the untouched 4096-byte pattern, because the fill
  // ran before the byte was changed.
  EXPECT_EQ(logs.Count("recorded crc: " + std::to_string(0x0488BFBBu)), 1);

  // A sampled byte (offset 1024) fails both.
  Msg sampled(44, {Pattern(4096)});
  CalcCrc32Io(kSample, sampled.Vec());
  // Offset 1024 is the first byte of the second KiB and so part of a sample.
  sampled.data[0][1024] ^= 0x40;
  EXPECT_EQ(VerifyCrc32Io(kSample, sampled.Vec()), -error::kNetDataCrcIsWrong);
}

TEST(CrcIoTest, VerifyStopsAtTheFirstFailure) {
  // Every check fails at once; each repair uncovers the next one in order.
  Msg msg(44, {Pattern(100)});
  // The checksums are filled while the message is still intact, so each of the four changes below
  // breaks exactly one check.
  CalcCrc32Io(kFull, msg.Vec());
  msg.header.resize(45);
  msg.head()->data_len = 5;
  msg.head()->seq = 9;
  msg.data[0][0] ^= 1;
  EXPECT_EQ(VerifyCrc32Io(kFull, msg.Vec()), -error::kNetHeadLengthIsWrong);
  // Shrinking back to 44 drops only the added byte; the changed data_len and seq stay in place for
  // the next steps.
  msg.header.resize(44);
  EXPECT_EQ(VerifyCrc32Io(kFull, msg.Vec()), -error::kNetDataLengthIsWrong);
  msg.head()->data_len = 100;
  EXPECT_EQ(VerifyCrc32Io(kFull, msg.Vec()), -error::kNetHeadCrcIsWrong);
  // Filling only the head checksum accepts the changed seq but keeps the old data_crc, so the
  // flipped data byte is the one fault left.
  CalcCrc32Io(CrcInfo{true, false, 0}, msg.Vec());
  EXPECT_EQ(VerifyCrc32Io(kFull, msg.Vec()), -error::kNetDataCrcIsWrong);
}

// What a hostile peer may send: every header is refused or checked without reading past its segment or
// the data, and the answer is always one of the check's codes.
TEST(CrcIoTest, GarbageIsRefusedWithinItsSegments) {
  // The fixed seed gives the same sequence of messages in every run, so a failure can be repeated.
  std::mt19937 rng(7);
  const std::set<int> codes = {0,
                               -error::kNetInvalidNetworkHeader,
                               -error::kNetHeaderSizeIsTooShort,
                               -error::kNetMessageHeaderMagicIsWrong,
                               -error::kNetMessageHeaderVersionIsWrong,
                               -error::kNetMessageHeaderTypeIsWrong,
                               -error::kNetHeadLengthIsWrong,
                               -error::kNetDataLengthIsWrong,
                               -error::kNetHeadCrcIsWrong,
                               -error::kNetDataCrcIsWrong};
  for (int i = 0; i < 5000; ++i) {
    // Heap copies of exactly the segment's length, so that a read past it is an error under sanitizers.
    std::vector<char> header(rng() % 300);
    for (char& c : header) c = static_cast<char>(rng());
    // Purely random bytes would nearly always stop at the magic. Half of the headers large enough
    // for a Message therefore get plausible fields, so the later checks are reached too. The size
    // test comes first because the cast below needs that many bytes.
    if (header.size() >= sizeof(Message) && rng() % 2 == 0) {
      Message* m = reinterpret_cast<Message*>(header.data());
      m->magic = kMessageMagic;
      m->version = static_cast<uint16_t>(rng() % 3);
      m->type = static_cast<uint8_t>(rng() % 40);
      // The cast keeps the low 8 bits: a 299-byte header gets 43, which does not equal its segment
      // length and has to be refused.
      if (rng() % 2 == 0) m->header_len = static_cast<uint8_t>(header.size());
    }
    std::vector<std::vector<char>> data(rng() % 4);
    std::vector<iovec> iov{iovec{header.empty() ? nullptr : header.data(), header.size()}};
    for (auto& d : data) {
      // The resize must come before the pointer is taken, since it may move the bytes. A size of 0
      // is possible, so empty segments are covered as well.
      d.resize(rng() % 3000);
      iov.push_back(iovec{d.data(), d.size()});
    }
    // The method is 0 or 1 here; the unknown method has its own test.
    const CrcInfo info{rng() % 2 == 0, rng() % 2 == 0, static_cast<uint32_t>(rng() % 2)};
    const int rc = VerifyCrc32Io(info, BufVectorT{iov.data(), static_cast<int32_t>(iov.size())});
    ASSERT_EQ(codes.count(rc), 1u) << rc;
  }
  EXPECT_EQ(VerifyCrc32Io(kFull, BufVectorT{nullptr, 0}), -error::kNetInvalidNetworkHeader);
  // Twenty zero bytes fail the header check, so the fill must not write a checksum into them.
  std::string short_header(20, '\0');
  iovec iov = IovOf(short_header);
  CalcCrc32Io(kFull, BufVectorT{&iov, 1});  // not a header: left alone
  EXPECT_EQ(short_header, std::string(20, '\0'));
}

TEST(CrcIoTest, LengthAndTextOfASegmentVector) {
  EXPECT_EQ(GetLength(BufVectorT{nullptr, 0}), 0u);
  std::string a(44, 'a'), b(7, 'b');
  iovec iov[2] = {IovOf(a), IovOf(b)};
  // The vector refers to the array above and does not copy it, so the addresses expected below are
  // those of iov[0] and iov[1].
  const BufVectorT v{iov, 2};
  // 44 header bytes and 7 data bytes make 51; the header segment counts too.
  EXPECT_EQ(GetLength(v), 51u);
  std::ostringstream expect;
  expect << "element: 0, addr: " << static_cast<const void*>(&iov[0]) << ", [" << iov[0].iov_base << ", 44] "
         << "element: 1, addr: " << static_cast<const void*>(&iov[1]) << ", [" << iov[1].iov_base << ", 7] ";
  std::ostringstream os;
  os << v;
  EXPECT_EQ(os.str(), expect.str());
}

}  // namespace
}  // namespace network
}  // namespace tarn
}  // namespace quarn
