// Body compression: what the runtime writes is what the libraries read and the other way round, over
// buffers of many blocks; decompression stops at its limit and refuses broken or hostile input.
#include "rpc/compress.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "rpc/flags.h"
#include "rpc/test/rpc_testutil.h"

namespace quarn {
namespace tarn {
namespace rpc {
namespace internal {
namespace {

const int kTypes[] = {kCompressSnappy, kCompressGzip, kCompressZlib};

std::string RandomBytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

// Text that compresses well, so that a decompressed body is many times its compressed size.
std::string Compressible(size_t n) {
  std::string s;
  while (s.size() < n) {
    s += "slot 17 of space 4 moved to server 10.0.0." + std::to_string(s.size() % 97) + "; ";
  }
  s.resize(n);
  return s;
}

void FreeCopy(void* p) { std::free(p); }

// `bytes` as a buffer of blocks of `piece` bytes each, so that readers must cross block boundaries.
IOBuf InPieces(const std::string& bytes, size_t piece) {
  IOBuf buf;
  for (size_t pos = 0; pos < bytes.size(); pos += piece) {
    const size_t n = std::min(piece, bytes.size() - pos);
    void* copy = std::malloc(n);
    std::memcpy(copy, bytes.data() + pos, n);
    buf.append_user_data(copy, n, &FreeCopy);
  }
  return buf;
}

IOBuf LibraryCompressed(int type, const std::string& input) {
  std::string compressed;
  EXPECT_TRUE(test::LibraryCompress(type, input, &compressed));
  IOBuf buf;
  buf.append(compressed);
  return buf;
}

TEST(CompressTest, RuntimeAndLibrariesReadEachOther) {
  struct Input {
    std::string bytes;
    bool compressible;
  };
  const Input inputs[] = {{"x", false}, {RandomBytes(100000, 1), false}, {Compressible(1 << 20), true}};
  for (int type : kTypes) {
    for (const Input& in : inputs) {
      const std::string& input = in.bytes;
      SCOPED_TRACE(std::to_string(type) + " / " + std::to_string(input.size()));
      // Written by the runtime from a buffer of many blocks, read by the library.
      IOBuf compressed;
      ASSERT_TRUE(CompressBody(type, InPieces(input, 3000), &compressed));
      std::string plain;
      ASSERT_TRUE(test::LibraryDecompress(type, compressed.to_string(), &plain));
      EXPECT_TRUE(plain == input);
      if (in.compressible) {
        EXPECT_LT(compressed.length(), input.size() / 4);
      }
      // Written by the library, read by the runtime from blocks of 7 bytes.
      std::string theirs;
      ASSERT_TRUE(test::LibraryCompress(type, input, &theirs));
      IOBuf out;
      std::string why;
      ASSERT_EQ(DecompressStatus::kOk, DecompressBody(type, InPieces(theirs, 7), input.size(), &out, &why))
          << why;
      EXPECT_TRUE(out.equals(input));
    }
  }
}

TEST(CompressTest, DecompressionStopsAtItsLimit) {
  const std::string input = Compressible(100000);
  for (int type : kTypes) {
    SCOPED_TRACE(type);
    const IOBuf in = LibraryCompressed(type, input);
    IOBuf out;
    std::string why;
    EXPECT_EQ(DecompressStatus::kOk, DecompressBody(type, in, input.size(), &out, &why)) << why;
    EXPECT_EQ(input.size(), out.length());
    IOBuf refused;
    refused.append("kept");
    EXPECT_EQ(DecompressStatus::kBadInput, DecompressBody(type, in, input.size() - 1, &refused, &why));
    EXPECT_EQ("decompressed body larger than max_body_size=99999", why);
    EXPECT_TRUE(refused.equals("kept"));
  }
}

// 16 MiB of zeros shrinks to kilobytes (gzip, zlib) or under 1 MiB (snappy): a small frame that would
// take far more memory than its size. Refused once the limit is passed, nothing kept.
TEST(CompressTest, BombIsRefusedAtTheLimit) {
  const std::string zeros(16u << 20, '\0');
  for (int type : kTypes) {
    SCOPED_TRACE(type);
    const IOBuf in = LibraryCompressed(type, zeros);
    IOBuf out;
    std::string why;
    EXPECT_EQ(DecompressStatus::kBadInput, DecompressBody(type, in, 1 << 20, &out, &why));
    EXPECT_EQ("decompressed body larger than max_body_size=1048576", why);
    EXPECT_TRUE(out.empty());
  }
  EXPECT_EQ(0u, DecompressedBytesInFlight());
}

// Many bodies within the limit, each small on the wire, must not add up: those alive at once stay
// within the budget, and what a buffer lets go is given back.
TEST(CompressTest, BodiesAliveAtOnceStayWithinTheBudget) {
  const std::string input = Compressible(100000);
  for (int type : kTypes) {
    SCOPED_TRACE(type);
    const IOBuf in = LibraryCompressed(type, input);
    std::string why;
    // Room for four bodies: each may take its limit and the one byte that shows it passed it.
    constexpr size_t kBodies = 4;
    test::FlagGuard<int64_t> budget(&FLAGS_rpc_max_decompressing_bytes,
                                    static_cast<int64_t>(kBodies * (input.size() + 1)));
    std::vector<IOBuf> alive(kBodies);
    for (IOBuf& body : alive) {
      ASSERT_EQ(DecompressStatus::kOk, DecompressBody(type, in, input.size(), &body, &why)) << why;
    }
    IOBuf refused;
    EXPECT_EQ(DecompressStatus::kOverBudget, DecompressBody(type, in, input.size(), &refused, &why));
    EXPECT_EQ(0u, why.find("too many decompressed bytes in flight")) << why;
    EXPECT_TRUE(refused.empty());
    // A copy keeps the bytes alive; only the last buffer letting go frees them.
    IOBuf copy = alive.back();
    alive.pop_back();
    EXPECT_EQ(DecompressStatus::kOverBudget, DecompressBody(type, in, input.size(), &refused, &why));
    copy.clear();
    EXPECT_EQ(DecompressStatus::kOk, DecompressBody(type, in, input.size(), &refused, &why)) << why;
    EXPECT_TRUE(refused.equals(input));
    alive.clear();
    refused.clear();
    EXPECT_EQ(0u, DecompressedBytesInFlight());
  }
}

TEST(CompressTest, BrokenInputIsRefused) {
  std::string gzip;
  std::string zlib;
  std::string snappy;
  const std::string input = RandomBytes(5000, 2);
  ASSERT_TRUE(test::LibraryCompress(kCompressGzip, input, &gzip));
  ASSERT_TRUE(test::LibraryCompress(kCompressZlib, input, &zlib));
  ASSERT_TRUE(test::LibraryCompress(kCompressSnappy, input, &snappy));
  struct Case {
    const char* name;
    int type;
    std::string bytes;
    const char* why;  // start of the reason
  };
  const Case cases[] = {
      {"gzip garbage", kCompressGzip, "not a gzip stream at all", "corrupt compressed body"},
      {"zlib garbage", kCompressZlib, "not a zlib stream either", "corrupt compressed body"},
      {"gzip cut short", kCompressGzip, gzip.substr(0, gzip.size() / 2), "compressed body is truncated"},
      {"gzip without its trailer", kCompressGzip, gzip.substr(0, gzip.size() - 4),
       "compressed body is truncated"},
      {"zlib cut short", kCompressZlib, zlib.substr(0, zlib.size() - 1), "compressed body is truncated"},
      {"gzip then more", kCompressGzip, gzip + "extra", "bytes after the end"},
      {"zlib then more", kCompressZlib, zlib + zlib, "bytes after the end"},
      {"zlib asking for a preset dictionary", kCompressZlib, std::string("\x78\xbb\x00\x00\x00\x01", 6),
       "corrupt compressed body"},
      {"empty gzip", kCompressGzip, "", "compressed body is truncated"},
      {"snappy cut short", kCompressSnappy, snappy.substr(0, snappy.size() / 2), "corrupt or truncated"},
      {"snappy then more", kCompressSnappy, snappy + "x", "corrupt or truncated"},
      {"snappy claiming 4 GiB", kCompressSnappy, std::string("\xff\xff\xff\xff\x0f\x00", 6),
       "decompressed body larger than max_body_size"},
      {"snappy claiming more than it holds", kCompressSnappy, std::string("\xe8\x07\x00\x61", 4),
       "corrupt or truncated"},
      {"snappy length that never ends", kCompressSnappy, std::string("\xff\xff\xff", 3), "corrupt"},
      {"lz4", kCompressLz4, "anything", "unsupported compress_type=4"},
      {"unknown", 99, "anything", "unsupported compress_type=99"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    IOBuf out;
    out.append("kept");
    std::string why;
    EXPECT_EQ(DecompressStatus::kBadInput, DecompressBody(c.type, InPieces(c.bytes, 5), 1 << 20, &out, &why));
    EXPECT_EQ(0u, why.find(c.why)) << why;
    EXPECT_TRUE(out.equals("kept"));
  }
  EXPECT_EQ(0u, DecompressedBytesInFlight());
}

// Damaged copies of good bodies, read across small blocks: every one is either read whole or refused,
// within the limit, and nothing stays counted against the budget.
TEST(CompressTest, DamagedBodiesAreReadOrRefusedWithinTheLimit) {
  const std::string input = Compressible(20000) + RandomBytes(2000, 3);
  std::mt19937 rng(5);
  for (int type : kTypes) {
    SCOPED_TRACE(type);
    std::string good;
    ASSERT_TRUE(test::LibraryCompress(type, input, &good));
    for (int round = 0; round < 500; ++round) {
      std::string bad = good;
      const int flips = std::uniform_int_distribution<int>(1, 4)(rng);
      for (int i = 0; i < flips; ++i) {
        bad[std::uniform_int_distribution<size_t>(0, bad.size() - 1)(rng)] = static_cast<char>(rng());
      }
      if (round % 3 == 0) bad.resize(std::uniform_int_distribution<size_t>(0, bad.size())(rng));
      IOBuf out;
      std::string why;
      const uint64_t limit = input.size() + 100;
      if (DecompressBody(type, InPieces(bad, 1 + round % 13), limit, &out, &why) == DecompressStatus::kOk) {
        EXPECT_LE(out.length(), limit);
      } else {
        EXPECT_TRUE(out.empty());
      }
    }
  }
  EXPECT_EQ(0u, DecompressedBytesInFlight());
}

}  // namespace
}  // namespace internal
}  // namespace rpc
}  // namespace tarn
}  // namespace quarn
