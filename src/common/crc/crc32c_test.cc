// Tests of the CRC-32C wrappers: the same bytes give the same checksum in every buffer form and split, ranges
// are clamped, block lists, sampled checksums and their diagnostic text.
#include "common/crc/crc32c.h"

#include <gtest/gtest.h>

#include <sys/mman.h>

#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "common/crc/crc32c_backend.h"

namespace quarn {
namespace tarn {
namespace common {
namespace {

// Compares each wrapper form with a simpler computation over the same bytes: flat runs with the
// bytewise routine, split buffers with the flat form, and sampled checksums with a flat checksum
// of hand-gathered samples. Split and RandomBytes supply the inputs, with fixed seeds so that a
// failure repeats. The back end is selected once, before the first test of the suite.
class Crc32cTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { crc32_init(); }
};

std::string RandomBytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

// Wraps each chunk as its own user-data block (chunks of 0 bytes included), so pieces never merge.
IOSlice Split(const std::string& text, const std::vector<size_t>& chunks) {
  // The blocks point into text, so text must outlive the slice. The chunk sizes must not add up to
  // more than text.size(), or a block would reach past its end.
  IOSlice s;
  size_t pos = 0;
  for (size_t n : chunks) {
    s.append_user_data(const_cast<char*>(text.data()) + pos, n, nullptr, nullptr);
    pos += n;
  }
  // Whatever the chunks leave over becomes one last block, so an empty chunk list gives the whole
  // text as a single block.
  if (pos < text.size()) s.append_user_data(const_cast<char*>(text.data()) + pos, text.size() - pos, nullptr, nullptr);
  return s;
}

TEST_F(Crc32cTest, ReferenceValuesAndChaining) {
  EXPECT_EQ(crc32v("", 0), 0u);
  EXPECT_EQ(crc32c(0xABCD, "", 0), 0xABCDu);
  EXPECT_EQ(crc32v(std::string("abc")), 0x562F9CCDu);
  // The seed is 0 and nothing is inverted, so this differs from the standard check value, which
  // the next line gets from seed 0xFFFFFFFF and a final inversion.
  EXPECT_EQ(crc32v(std::string("123456789")), 0x58E3FA20u);
  EXPECT_EQ(~crc32c(0xFFFFFFFF, "123456789", 9), 0xE3069283u);
  EXPECT_EQ(crc32c(crc32v(std::string("ab")), "c", 1), crc32v(std::string("abc")));
  EXPECT_EQ(crc32v(IOPiece("abc", 3)), 0x562F9CCDu);
  EXPECT_EQ(crc32c(7, IOPiece()), 7u);
  EXPECT_EQ(crc32v(IOSlice()), 0u);
  EXPECT_EQ(crc32c(7, IOSlice()), 7u);
}

// The flat forms take a direct hardware path for ordinary runs and the back end for a null pointer (a run
// of zeros); both must give the reference register for every seed, length and alignment.
TEST_F(Crc32cTest, FlatFormMatchesTheReferenceAtEverySeedAndLength) {
  // 4200 bytes hold the longest run at the largest alignment, 7 + 4097 = 4104.
  const std::string text = RandomBytes(4200, 9);
  const std::string zeros(4200, '\0');
  const uint32_t seeds[] = {0, 1, 0xFFFFFFFF, 0x8000000, 0xDEADBEEF};
  const uint32_t lengths[] = {0, 1, 3, 7, 8, 9, 15, 16, 31, 63, 64, 255, 256, 1023, 4095, 4096, 4097};
  for (const uint32_t seed : seeds) {
    for (const uint32_t n : lengths) {
      for (size_t align = 0; align < 8; ++align) {
        const char* p = text.data() + align;
        ASSERT_EQ(crc32c(seed, p, n), crc32c_bytewise(seed, p, n)) << seed << " " << n << " " << align;
      }
      // The null run is compared with a real buffer of zeros, since the bytewise reference then
      // walks actual memory.
      ASSERT_EQ(crc32c(seed, nullptr, n), crc32c_bytewise(seed, zeros.data(), n)) << seed << " " << n;
      ASSERT_EQ(crc32v(text.data(), n), crc32c_bytewise(0, text.data(), n)) << n;
    }
  }
}

// One call to ISA-L takes at most 1 GiB; a run at that length and one past it give the register of that
// many zero bytes (untouched anonymous pages read as zeros without taking memory).
TEST_F(Crc32cTest, FlatFormAtTheLongestDirectRun) {
  const size_t kGiB = size_t{1} << 30;
  // The extra page backs the one byte past 1 GiB that the second length reads.
  void* area = mmap(nullptr, kGiB + 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(area, MAP_FAILED);
  for (const uint64_t n : {uint64_t{kGiB}, uint64_t{kGiB} + 1}) {
    // The expected register comes from the zero-run routine, which reads no memory and so is
    // independent of the mapping.
    EXPECT_EQ(crc32c(0x1234, area, static_cast<uint32_t>(n)), crc32_iscsi_zero_00(nullptr, n, 0x1234)) << n;
  }
  munmap(area, kGiB + 4096);
}

TEST_F(Crc32cTest, AnySplitGivesTheFlatChecksum) {
  const std::string text = RandomBytes(300, 1);
  const uint32_t flat = crc32c(0x1234, text.data(), static_cast<uint32_t>(text.size()));
  std::mt19937 rng(2);
  for (int round = 0; round < 200; ++round) {
    std::vector<size_t> chunks;
    for (size_t left = text.size(); left > 0;) {
      // A draw of 0 adds an empty chunk without shortening what is left, and the minimum stops the
      // last chunk at the end of the text.
      const size_t n = std::min<size_t>(rng() % 40, left);  // zero-length chunks too
      chunks.push_back(n);
      left -= n;
    }
    const IOSlice s = Split(text, chunks);
    ASSERT_EQ(crc32c(0x1234, s), flat);
    // Offsets and lengths go up to 319 over 300 bytes, so some ranges start past the end and
    // others run over it.
    const uint32_t offset = rng() % 320;
    const uint32_t length = rng() % 320;
    // substr throws when its start is beyond the string, so the start is clamped first; the length
    // it clamps itself. Offset 310 becomes 300 and gives an empty part, for which the seed is
    // expected back.
    const size_t from = std::min<size_t>(offset, text.size());
    const std::string part = text.substr(from, length);
    const uint32_t expected =
        offset >= text.size() ? 0x1234u : crc32c(0x1234, part.data(), static_cast<uint32_t>(part.size()));
    ASSERT_EQ(crc32c(0x1234, s, offset, length), expected) << offset << " " << length;
  }
  IOSlice appended;
  ASSERT_EQ(appended.append(text), 0);
  EXPECT_EQ(crc32c(0x1234, appended), flat);
  EXPECT_EQ(crc32c(0x1234, std::string_view(text)), flat);
}

// IOBuf areas of every split: user-data blocks over pieces of the same text.
TEST_F(Crc32cTest, IOBufGivesTheFlatChecksum) {
  const std::string text = RandomBytes(300, 11);
  const uint32_t flat = crc32c(0x4321, text.data(), static_cast<uint32_t>(text.size()));
  std::mt19937 rng(12);
  for (int round = 0; round < 100; ++round) {
    rpc::IOBuf buf;
    for (size_t pos = 0; pos < text.size();) {
      // The added 1 keeps each piece between 1 and 40 bytes, so no empty block is appended here,
      // unlike in the slice test.
      const size_t n = std::min<size_t>(rng() % 40 + 1, text.size() - pos);
      // The deleter does nothing because text owns the bytes and outlives the buffer.
      ASSERT_EQ(buf.append_user_data(const_cast<char*>(text.data()) + pos, n, [](void*) {}), 0);
      pos += n;
    }
    ASSERT_EQ(crc32c(0x4321, buf), flat);
    const uint32_t offset = rng() % 320;
    const uint32_t length = rng() % 320;
    const std::string part = text.substr(std::min<size_t>(offset, text.size()), length);
    const uint32_t expected =
        offset >= text.size() ? 0x4321u : crc32c(0x4321, part.data(), static_cast<uint32_t>(part.size()));
    ASSERT_EQ(crc32c(0x4321, buf, offset, length), expected) << offset << " " << length;
  }
  rpc::IOBuf appended;
  appended.append(text);
  EXPECT_EQ(crc32c(0x4321, appended), flat);
  EXPECT_EQ(crc32v(appended), crc32v(text));
  // Only 10 bytes remain after offset 290, so the requested 100 are cut to those.
  EXPECT_EQ(crc32v(appended, 290, 100), crc32v(text.substr(290)));
  EXPECT_EQ(crc32v(rpc::IOBuf()), 0u);
}

TEST_F(Crc32cTest, RangeEdges) {
  const std::string text = "0123456789";
  const IOSlice s = Split(text, {3, 3, 4});
  EXPECT_EQ(crc32c(5, s, 10, 3), 5u);  // at the end
  EXPECT_EQ(crc32c(5, s, 11, 3), 5u);  // past the end
  EXPECT_EQ(crc32c(5, s, 2, 0), 5u);   // nothing asked
  // Offset 7 falls on the second byte of the last block, which holds "6789", and the length is
  // clamped from 100 to 3. The next range is exactly the middle block.
  EXPECT_EQ(crc32v(s, 7, 100), crc32v(std::string("789")));
  EXPECT_EQ(crc32v(s, 3, 3), crc32v(std::string("345")));
  EXPECT_EQ(crc32c(5, IOSlice(), 0, 10), 5u);
}

TEST_F(Crc32cTest, BlocksAppendToTheList) {
  const std::string text = "0123456789";
  const IOSlice s = Split(text, {7, 3});
  std::vector<uint32_t> out;
  // The blocks ignore the slice's own cuts: "4567" takes three bytes from the first piece and one
  // from the second. The last block is short, not padded.
  EXPECT_EQ(CRC32Blocks(s, 4, &out), 3u);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0], crc32v(std::string("0123")));
  EXPECT_EQ(out[1], crc32v(std::string("4567")));
  EXPECT_EQ(out[2], crc32v(std::string("89")));
  // The result is the size of the whole list, not the number added, so a second call on the same
  // list gives 6.
  EXPECT_EQ(CRC32Blocks(s, 4, &out), 6u);
  EXPECT_EQ(out[5], out[2]);
  EXPECT_EQ(s.size(), 10u);  // the source is untouched
  // An empty source appends nothing, and the result is still the current list size.
  EXPECT_EQ(CRC32Blocks(IOSlice(), 4, &out), 6u);

  rpc::IOBuf buf;
  buf.append(text);
  std::vector<uint32_t> from_buf;
  EXPECT_EQ(CRC32Blocks(buf, 4, &from_buf), 3u);
  EXPECT_EQ(from_buf, std::vector<uint32_t>(out.begin(), out.begin() + 3));
  EXPECT_EQ(buf.length(), 10u);
}

// Expected sampled checksum from the sample offsets written out by hand.
uint32_t Gathered(uint32_t seed, const std::string& text, const std::vector<size_t>& offsets, size_t n) {
  // The samples are joined and run through one flat checksum, so overlapping samples feed their
  // shared bytes twice. For length 5, offsets 0 and 1 give 8 bytes.
  std::string samples;
  for (size_t off : offsets) samples += text.substr(off, n);
  return crc32c(seed, samples.data(), static_cast<uint32_t>(samples.size()));
}

TEST_F(Crc32cTest, SampledChecksumTakesTheDocumentedSamples) {
  // Periodic samples start at each multiple of 1024 while offset + 4 is below the length, and one
  // more sample always covers the last 4 bytes. For 5000 that means 0 to 4096, then 4996.
  const struct {
    size_t length;
    std::vector<size_t> offsets;
  } cases[] = {
      {5000, {0, 1024, 2048, 3072, 4096, 4996}},
      {10, {0, 6}},
      {5, {0, 1}},
      {1028, {0, 1024}},        // 1024 + 4 == L: not a periodic sample, covered by the end sample
      {1029, {0, 1024, 1025}},  // 1024 + 4 < L
  };
  for (const auto& c : cases) {
    const std::string text = RandomBytes(c.length, static_cast<uint32_t>(c.length));
    // Cutting at thirds makes samples cross block borders: length 5 becomes pieces of 1, 1 and 3
    // bytes, so the first sample touches all three.
    const IOSlice s = Split(text, {c.length / 3, c.length / 3});
    const uint32_t expected = Gathered(0x77, text, c.offsets, 4);
    EXPECT_EQ(SampleCrc32c(0x77, s, 4, 1024), expected) << c.length;
    EXPECT_EQ(SampleCrc32c2(0x77, s, 4, 1024), expected) << c.length;
  }
}

TEST_F(Crc32cTest, SampledChecksumOfShortSlices) {
  // An empty slice gives 0 and not the seed, unlike crc32c over an empty slice.
  EXPECT_EQ(SampleCrc32c(0x99, IOSlice(), 4, 1024), 0u);
  EXPECT_EQ(SampleCrc32c2(0x99, IOSlice(), 4, 1024), 0u);
  // Up to 4 bytes there is no periodic sample, and the whole slice is checksummed once.
  for (size_t n = 1; n <= 4; ++n) {
    const std::string text = RandomBytes(n, 3);
    const IOSlice s = Split(text, {n});
    EXPECT_EQ(SampleCrc32v1_1k(s), crc32v(text));
    EXPECT_EQ(SampleCrc32v2_1k(s), crc32v(text));
  }
}

TEST_F(Crc32cTest, SampledVersionsAgree) {
  std::mt19937 rng(4);
  for (int round = 0; round < 100; ++round) {
    const size_t n = rng() % 10000 + 1;
    const std::string text = RandomBytes(n, round);
    // The cut may fall anywhere from 0 to n, so the first block can be empty or hold the whole
    // text.
    const IOSlice s = Split(text, {rng() % (n + 1)});
    ASSERT_EQ(SampleCrc32v1_1k(s), SampleCrc32v2_1k(s)) << n;
    ASSERT_EQ(SampleCrc32v1_2k(s), SampleCrc32v2_2k(s)) << n;
    ASSERT_EQ(SampleCrc32c(0, s, 4, 512), SampleCrc32v2_512(s)) << n;
  }
}

// Totals past 4 GiB: the same 1 MiB wrapped 5120 times (5 GiB). Only the samples are read.
TEST_F(Crc32cTest, SampledChecksumPastFourGiB) {
  const size_t kMiB = 1 << 20;
  const std::string unit = RandomBytes(kMiB, 5);
  IOSlice s;
  // Every block wraps the same 1 MiB, so the slice reaches 5 GiB without using that much memory.
  for (int i = 0; i < 5120; ++i) s.append_user_data(const_cast<char*>(unit.data()), kMiB, nullptr, nullptr);
  const uint64_t total = s.size();
  ASSERT_EQ(total, uint64_t{5} << 30);
  std::string samples;
  // The offset has to be 64-bit to pass 4 GiB. Taking it modulo the unit is enough because a
  // sample starts at a multiple of 1024 and so never crosses the end of a unit.
  for (uint64_t off = 0; off + 4 < total; off += 1024) samples += unit.substr(off % kMiB, 4);
  samples += unit.substr((total - 4) % kMiB, 4);
  const uint32_t expected = crc32v(samples);
  EXPECT_EQ(SampleCrc32v1_1k(s), expected);
  EXPECT_EQ(SampleCrc32v2_1k(s), expected);
}

TEST_F(Crc32cTest, SampleDataText) {
  std::string bytes;
  for (int i = 0; i < 10; ++i) bytes.push_back(static_cast<char>(i));
  // Ten bytes give samples at 0 and 6, so bytes 4 and 5 do not appear in the text.
  EXPECT_EQ(GetSampleData_1k(Split(bytes, {})), " len: 10, data: \"00010203 06070809\"");
  EXPECT_EQ(GetSampleData_1k(IOSlice()), " len: 0, data: \"");
  EXPECT_EQ(GetSampleData_2k(Split(std::string("\xAB\xCD", 2), {})), " len: 2, data: \"ABCD\"");
  const std::string text = RandomBytes(3000, 6);
  auto hex = [&](size_t off) {
    static const char kDigits[] = "0123456789ABCDEF";
    std::string h;
    for (size_t i = off; i < off + 4; ++i) {
      // The cast matters where char is signed: a byte such as 0xAB would otherwise shift to a
      // negative index.
      h += kDigits[static_cast<unsigned char>(text[i]) >> 4];
      h += kDigits[static_cast<unsigned char>(text[i]) & 15];
    }
    return h;
  };
  // The next periodic offset, 3072, lies past 3000 bytes, so the end sample at 2996 follows 2048.
  EXPECT_EQ(GetSampleData_1k(Split(text, {1500})),
            " len: 3000, data: \"" + hex(0) + " " + hex(1024) + " " + hex(2048) + " " + hex(2996) + "\"");
}

}  // namespace
}  // namespace common
}  // namespace tarn
}  // namespace quarn
