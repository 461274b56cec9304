// Tests of the ISA-L erasure code: parity bytes pinned from ISA-L and checked against its baseline
// routine, rebuilds of every erasure pattern, the XOR shortcuts, the decoding-table cache, parameter
// checks and chunk sizes.
#include "common/erasure_code/isa/erasure_code_isa.h"

#include <isa-l/erasure_code.h>

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "common/erasure_code/erasure_code_testutil.h"
#include "common/log/log_capture_testutil.h"

namespace quarn {
namespace tarn {
namespace common {
namespace {

using testutil::ChunkSet;
using testutil::EncodedStripe;
using testutil::ExpectRebuilt;
using testutil::Hex;
using testutil::LogCapture;
using testutil::MakeIsaCode;

constexpr int kVan = ErasureCodeIsaDefault::kVandermonde;
constexpr int kCau = ErasureCodeIsaDefault::kCauchy;

TEST(ErasureCodeIsaTest, ParityEqualsPinnedIsaBytes) {
  const char* data[] = {"01081d4071b0fd58c138bd50f1a05d28", "1e253a5d8ecd1a75de55da6d0ebd7a45",
                        "3b42577aabea3792fb72f78a2bda9762", "585f7497c80754af188f14a748f7b47f"};
  const struct {
    int matrix;
    const char* parity_rows;
    const char* p0;
    const char* p1;
  } cases[] = {
      {kVan, "0101010101020408", "7c3004f09c908410fc9084109c300470", "2b95afc3e8808fd16b4b4fc93b6306e8"},
      {kCau, "47a77abaa747ba7a", "47331881886eb7ab3defede7456464f5", "1a43ab617f7db5fef4c62288b25ad727"},
  };
  for (const auto& c : cases) {
    auto code = MakeIsaCode(c.matrix, 4, 2);
    ASSERT_TRUE(code);
    EXPECT_EQ(Hex(code->encode_coefficients + 16, 8), c.parity_rows) << c.matrix;
    ChunkSet chunks(6, 16);
    chunks.FillPattern(4);
    for (int i = 0; i < 4; ++i) ASSERT_EQ(Hex(chunks[i], 16), data[i]);
    ASSERT_EQ(code->encode(chunks.Pointers(), 16), 0);
    EXPECT_EQ(Hex(chunks[4], 16), c.p0) << c.matrix;
    EXPECT_EQ(Hex(chunks[5], 16), c.p1) << c.matrix;
  }
}

TEST(ErasureCodeIsaTest, ParityEqualsIsaBaseline) {
  for (int matrix : {kVan, kCau}) {
    for (size_t size : {size_t{64}, size_t{1} << 20}) {
      auto code = MakeIsaCode(matrix, 4, 2);
      ASSERT_TRUE(code);
      ChunkSet chunks(6, size);
      chunks.FillRandom(0, 4, static_cast<uint32_t>(size));
      ASSERT_EQ(code->encode(chunks.Pointers(), static_cast<uint32_t>(size)), 0);

      // The baseline routine over a matrix generated here, not the code's own tables.
      unsigned char coefficients[6 * 4];
      if (matrix == kVan) {
        gf_gen_rs_matrix(coefficients, 6, 4);
      } else {
        gf_gen_cauchy1_matrix(coefficients, 6, 4);
      }
      unsigned char tables[4 * 2 * 32];
      ec_init_tables(4, 2, coefficients + 16, tables);
      ChunkSet expected(2, size);
      unsigned char* data[] = {chunks[0], chunks[1], chunks[2], chunks[3]};
      unsigned char* coding[] = {expected[0], expected[1]};
      ec_encode_data_base(static_cast<int>(size), 4, 2, tables, data, coding);
      EXPECT_TRUE(chunks.Bytes(4) == expected.Bytes(0)) << matrix << " size " << size;
      EXPECT_TRUE(chunks.Bytes(5) == expected.Bytes(1)) << matrix << " size " << size;
    }
  }
}

TEST(ErasureCodeIsaTest, EveryOneAndTwoErasurePatternRebuilds) {
  for (int matrix : {kVan, kCau}) {
    auto code = MakeIsaCode(matrix, 4, 2);
    ASSERT_TRUE(code);
    auto stripe = EncodedStripe(code.get(), 1000, 5);
    const ChunkSet& original = *stripe;
    for (int a = 0; a < 6; ++a) {
      ExpectRebuilt(code.get(), original, {a});
      for (int b = a + 1; b < 6; ++b) ExpectRebuilt(code.get(), original, {a, b});
    }
    // One decoding table per pattern that needed the matrix path.
    const uint64_t matrix_patterns = matrix == kVan ? 15 + 1 : 15 + 6;  // Vandermonde XORs 0..4 alone
    EXPECT_EQ(code->table_cache->getDecodingTableCacheSize(matrix), matrix_patterns);
  }
}

TEST(ErasureCodeIsaTest, DecodePathsAndSignatures) {
  const struct {
    int matrix;
    std::set<int> erased;
    const char* xor_record;   // trace record of an XOR rebuild, or null
    const char* signature;    // the looked-up signature, or null
  } cases[] = {
      {kVan, {1}, "isa_decode: reconstruct using region xor [1]", nullptr},
      {kVan, {4}, "isa_decode: reconstruct using region xor [4]", nullptr},
      {kVan, {5}, nullptr, "+0+1+2+3-5"},
      {kVan, {1, 5}, nullptr, "+0+2+3+4-1-5"},
      {kCau, {1}, nullptr, "+0+2+3+4-1"},
      {kCau, {0, 3}, nullptr, "+1+2+4+5-0-3"},
  };
  for (const auto& c : cases) {
    auto code = MakeIsaCode(c.matrix, 4, 2);
    ASSERT_TRUE(code);
    auto stripe = EncodedStripe(code.get(), 96, 3);
    const ChunkSet& original = *stripe;
    LogCapture capture;
    ExpectRebuilt(code.get(), original, c.erased);
    if (c.xor_record != nullptr) {
      EXPECT_EQ(capture.Count(std::string("trace|") + c.xor_record), 1);
      EXPECT_EQ(capture.Count("[ get table"), 0);  // no cache lookup at all
      EXPECT_EQ(code->table_cache->getDecodingTableCacheSize(c.matrix), 0u);
    } else {
      EXPECT_EQ(capture.Count(std::string("debug|[ get table    ] = ") + c.signature), 1);
      EXPECT_EQ(capture.Count(std::string("debug|[ put table    ] = ") + c.signature), 1);
      EXPECT_EQ(capture.Count("region xor"), 0);
      EXPECT_EQ(code->table_cache->getDecodingTableCacheSize(c.matrix), 1u);
    }
  }
}

TEST(ErasureCodeIsaTest, RepeatedDecodeTakesTheCachedTable) {
  auto code = MakeIsaCode(kCau, 4, 2);
  ASSERT_TRUE(code);
  auto stripe = EncodedStripe(code.get(), 64, 11);
  const ChunkSet& original = *stripe;
  LogCapture capture;
  for (int round = 0; round < 3; ++round) ExpectRebuilt(code.get(), original, {0, 5});
  EXPECT_EQ(capture.Count("[ get table    ] = +1+2+3+4-0-5"), 3);
  EXPECT_EQ(capture.Count("[ put table"), 1);  // inverted once, then hits
  EXPECT_EQ(code->table_cache->getDecodingTableCacheSize(kCau), 1u);
  EXPECT_EQ(code->table_cache->getDecodingTableCacheSize(kVan), 0u);
}

TEST(ErasureCodeIsaTest, SingleParityIsXorAndRebuildsAnyOneChunk) {
  for (int matrix : {kVan, kCau}) {
    auto code = MakeIsaCode(matrix, 4, 1);
    ASSERT_TRUE(code);
    auto stripe = EncodedStripe(code.get(), 100, 21);
    const ChunkSet& original = *stripe;
    for (int j = 0; j < 100; ++j) {
      ASSERT_EQ(original[4][j], original[0][j] ^ original[1][j] ^ original[2][j] ^ original[3][j]) << j;
    }
    for (int lost = 0; lost < 5; ++lost) {
      LogCapture capture;
      ExpectRebuilt(code.get(), original, {lost});
      EXPECT_EQ(capture.Count("trace|isa_decode: single parity decoding, reconstruct using region xor [" +
                              std::to_string(lost) + "]"),
                1);
    }
  }
}

// A read that lost a data chunk and did not read a parity chunk wants the data chunk only: the decode
// rebuilds the wanted chunks from survivors that are never a missing chunk, and leaves the unwanted missing
// buffers as they were (the XOR shortcut holds only while parity 0 and the other data chunks are there).
TEST(ErasureCodeIsaTest, OnlyWantedMissingChunksAreRebuilt) {
  const struct {
    int matrix;
    std::set<int> missing;
    std::set<int> want;
  } cases[] = {
      {kVan, {1, 5}, {0, 1, 2, 3}},  // XOR of 0, 2, 3, parity 0
      {kVan, {1, 4}, {0, 1, 2, 3}},  // parity 0 missing: no XOR, a table from 0, 2, 3, 5
      {kVan, {0, 3}, {3}},           // chunk 0 missing and unwanted: it is no source
      {kCau, {1, 5}, {0, 1, 2, 3}},
      {kCau, {2, 4}, {2}},
      {kVan, {4, 5}, {0, 1, 2, 3}},  // nothing wanted is missing
  };
  for (const auto& c : cases) {
    auto code = MakeIsaCode(c.matrix, 4, 2);
    ASSERT_TRUE(code);
    auto stripe = EncodedStripe(code.get(), 64, 31);
    const ChunkSet& original = *stripe;
    ChunkSet work(6, 64);
    std::vector<void*> chunks(6, nullptr);
    for (int i = 0; i < 6; ++i) {
      if (c.missing.count(i) != 0) {
        memset(work[i], 0xEE, 64);
      } else {
        memcpy(work[i], original[i], 64);
        chunks[i] = work[i];
      }
    }
    ASSERT_EQ(code->decode(c.want, chunks, work.Pointers(), 64), 0) << c.matrix;
    for (int i = 0; i < 6; ++i) {
      const bool untouched = c.missing.count(i) != 0 && c.want.count(i) == 0;
      EXPECT_TRUE(work.Bytes(i) == (untouched ? std::string(64, '\xEE') : original.Bytes(i)))
          << c.matrix << " chunk " << i;
    }
  }
}

// Snapshot of every buffer of a stripe, to show that a refused decode wrote nothing.
std::vector<std::string> Snapshot(const ChunkSet& set) {
  std::vector<std::string> out;
  for (int i = 0; i < set.count(); ++i) out.push_back(set.Bytes(i));
  return out;
}

TEST(ErasureCodeIsaTest, TooManyErasuresFailWithoutWriting) {
  const struct {
    int matrix, k, m;
    std::set<int> erased;
  } cases[] = {
      {kVan, 4, 2, {0, 1, 2}},
      {kCau, 4, 2, {1, 4, 5}},
      {kVan, 4, 1, {0, 4}},  // a lost stripe of a one-parity code is a result, not a broken invariant
  };
  for (const auto& c : cases) {
    auto code = MakeIsaCode(c.matrix, c.k, c.m);
    ASSERT_TRUE(code);
    const int n = c.k + c.m;
    ChunkSet work(n, 64);
    work.FillRandom(0, n, 8);
    std::vector<void*> chunks = work.Pointers();
    for (int e : c.erased) chunks[e] = nullptr;
    const std::vector<std::string> before = Snapshot(work);
    EXPECT_EQ(code->decode(c.erased, chunks, work.Pointers(), 64), -1) << c.matrix << " m " << c.m;
    EXPECT_EQ(Snapshot(work), before);
    EXPECT_EQ(code->table_cache->getDecodingTableCacheSize(c.matrix), 0u);
  }
}

TEST(ErasureCodeIsaTest, SingularSurvivorRowsFailAndCacheNothing) {
  // A coefficient matrix whose two parity rows repeat data row 0: with chunks 1 and 3 lost, the
  // survivors 0 and 2 give a singular matrix.
  auto code = MakeIsaCode(kCau, 2, 2);
  ASSERT_TRUE(code);
  unsigned char singular[] = {1, 0, 0, 1, 1, 0, 1, 0};
  code->encode_coefficients = singular;
  ChunkSet work(4, 32);
  std::vector<void*> chunks = {work[0], nullptr, work[2], nullptr};
  LogCapture capture;
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(code->decode({1}, chunks, work.Pointers(), 32), -1);
  }
  EXPECT_EQ(capture.Count("error|isa_decode: bad matrix"), 2);  // tried again: nothing was cached
  EXPECT_EQ(code->table_cache->getDecodingTableCacheSize(kCau), 0u);
}

TEST(ErasureCodeIsaTest, ParseChecksAndRevertsParameters) {
  const struct {
    int matrix;
    uint32_t k, m;
    int result;
    int k_after, m_after;
    std::vector<std::string> errors;
  } cases[] = {
      {kVan, 33, 2, -22, 32, 2, {"Vandermonde: k=33 should be less/equal than 32 : revert to k=32"}},
      {kVan, 33, 5, -22, 21, 4,
       {"Vandermonde: k=33 should be less/equal than 32 : revert to k=32",
        "Vandermonde: m=5 should be less than 5 to guarantee an MDS codec: revert to m=4",
        "Vandermonde: k=32 should be less than 22 to guarantee an MDS codec with m=4: revert to k=21"}},
      {kVan, 22, 4, -22, 21, 4,
       {"Vandermonde: k=22 should be less than 22 to guarantee an MDS codec with m=4: revert to k=21"}},
      {kVan, 21, 4, 0, 21, 4, {}},
      {kVan, 32, 3, 0, 32, 3, {}},
      {kCau, 40, 8, 0, 40, 8, {}},
      {kVan, 1, 1, -22, 1, 1, {"k or m invalid, k=1 m=1"}},
      {kCau, 1, 1, -22, 1, 1, {"k or m invalid, k=1 m=1"}},
      {kCau, 2, 0, -22, 2, 0, {"k or m invalid, k=2 m=0"}},
      {kCau, 249, 7, 0, 249, 7, {}},
      {kCau, 250, 7, -22, 250, 7, {"k+m=257 should be at most 256"}},
      {kVan, 300, 2, -22, 300, 2, {"k+m=302 should be at most 256"}},
      // k from a 32-bit unsigned value that does not fit the signed member
      {kCau, 0xFFFFFFFFu, 2, -22, -1, 2, {"k+m=4294967297 should be at most 256"}},
  };
  for (const auto& c : cases) {
    ErasureCodeIsaDefault code(std::make_shared<ErasureCodeIsaTableCache>(), c.matrix);
    code.k = static_cast<int>(c.k);
    code.m = static_cast<int>(c.m);
    LogCapture capture;
    EXPECT_EQ(code.parse(), c.result) << c.matrix << " " << c.k << " " << c.m;
    EXPECT_EQ(code.k, c.k_after) << c.k << " " << c.m;
    EXPECT_EQ(code.m, c.m_after) << c.k << " " << c.m;
    std::vector<std::string> errors;
    for (const std::string& record : capture.Records()) {
      if (record.rfind("error|", 0) == 0) errors.push_back(record.substr(6));
    }
    EXPECT_EQ(errors, c.errors) << c.matrix << " " << c.k << " " << c.m;
  }
}

TEST(ErasureCodeIsaTest, CodesAtTheChunkCountLimitWork) {
  // 256 chunks: the largest Cauchy stripe, and the longest XOR source list of a one-parity code.
  const struct {
    int k, m;
    std::set<int> erased;
  } cases[] = {{249, 7, {0, 100, 248, 249, 255}}, {255, 1, {17}}};
  for (const auto& c : cases) {
    auto code = MakeIsaCode(kCau, c.k, c.m);
    ASSERT_TRUE(code);
    ExpectRebuilt(code.get(), *EncodedStripe(code.get(), 64, 2), c.erased);
  }
}

TEST(ErasureCodeIsaTest, ChunkSizeIsThePaddedShare) {
  const struct {
    int k;
    uint32_t object_size;
    uint32_t chunk_size;
    const char* record;  // the debug record, or null
  } cases[] = {
      {4, 100, 32, "get_chunk_size: 25 padded to 32"},
      {4, 4096, 1024, nullptr},
      {4, 1, 32, "get_chunk_size: 1 padded to 32"},
      {4, 0, 0, nullptr},
      {6, 1000, 192, "get_chunk_size: 167 padded to 192"},
      {3, 100, 64, "get_chunk_size: 34 padded to 64"},
      // k chunks must still hold the object when object size + k - 1 passes 32 bits
      {4, 0xFFFFFFFFu, 0x40000000u, nullptr},
      {2, 0xFFFFFFFFu, 0x80000000u, nullptr},
      {3, 0xFFFFFFFEu, 0x55555560u, "get_chunk_size: 1431655765 padded to 1431655776"},
  };
  for (const auto& c : cases) {
    auto code = MakeIsaCode(kVan, c.k, 2);
    ASSERT_TRUE(code);
    LogCapture capture;
    EXPECT_EQ(code->get_chunk_size(c.object_size), c.chunk_size) << c.k << " " << c.object_size;
    std::vector<std::string> expected;
    if (c.record != nullptr) expected.push_back(std::string("debug|") + c.record);
    EXPECT_EQ(capture.Records(), expected) << c.k << " " << c.object_size;
  }
}

TEST(ErasureCodeIsaTest, CodesOfOneKeyShareTheirMatrixAndTables) {
  auto cache = std::make_shared<ErasureCodeIsaTableCache>();
  LogCapture capture;
  auto first = MakeIsaCode(kVan, 4, 2, cache);
  auto second = MakeIsaCode(kVan, 4, 2, cache);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->encode_coefficients, second->encode_coefficients);
  EXPECT_EQ(first->encode_tables, second->encode_tables);
  EXPECT_EQ(capture.Count("debug|[ cache tables ] creating coeff for k=4 m=2"), 1);
  EXPECT_EQ(capture.Count("debug|[ cache tables ] creating tables for k=4 m=2"), 1);

  auto cauchy = MakeIsaCode(kCau, 4, 2, cache);
  ASSERT_TRUE(cauchy);
  EXPECT_NE(cauchy->encode_coefficients, first->encode_coefficients);
  EXPECT_NE(cauchy->encode_tables, first->encode_tables);
  EXPECT_EQ(capture.Count("[ cache tables ]"), 4);

  // A second init changes nothing and computes nothing.
  unsigned char* coefficients = first->encode_coefficients;
  EXPECT_EQ(first->init(), 0);
  EXPECT_EQ(first->encode_coefficients, coefficients);
  EXPECT_EQ(capture.Count("[ cache tables ]"), 4);
}

}  // namespace
}  // namespace common
}  // namespace tarn
}  // namespace quarn
