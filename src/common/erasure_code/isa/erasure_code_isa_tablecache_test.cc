// Tests of the table cache: holders are stable cells, the first buffer stored for a key stays, matrix
// types never share decoding tables, and codes sharing the cache across threads see one table per key.
#include "common/erasure_code/isa/erasure_code_isa_tablecache.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

#include "common/erasure_code/erasure_code_testutil.h"
#include "common/erasure_code/isa/erasure_code_isa.h"
#include "common/log/log_capture_testutil.h"

namespace quarn {
namespace tarn {
namespace common {
namespace {

constexpr int kVan = ErasureCodeIsaDefault::kVandermonde;
constexpr int kCau = ErasureCodeIsaDefault::kCauchy;

unsigned char* NewBuffer() { return static_cast<unsigned char*>(malloc(16)); }

TEST(ErasureCodeIsaTableCacheTest, EncodingHoldersKeepTheFirstBuffer) {
  ErasureCodeIsaTableCache cache;
  using Getter = ErasureCodeIsaTableCache::Holder* (ErasureCodeIsaTableCache::*)(int, int, int);
  using Setter = unsigned char* (ErasureCodeIsaTableCache::*)(int, int, int, unsigned char*);
  const struct {
    const char* name;
    Getter get;
    Setter set;
  } kinds[] = {
      {"coefficients", &ErasureCodeIsaTableCache::getEncodingCoefficient,
       &ErasureCodeIsaTableCache::setEncodingCoefficient},
      {"tables", &ErasureCodeIsaTableCache::getEncodingTable, &ErasureCodeIsaTableCache::setEncodingTable},
  };
  for (const auto& kind : kinds) {
    ErasureCodeIsaTableCache::Holder* holder = (cache.*kind.get)(kVan, 4, 2);
    ASSERT_NE(holder, nullptr);
    EXPECT_EQ(holder->load(), nullptr) << kind.name;
    EXPECT_EQ((cache.*kind.get)(kVan, 4, 2), holder) << kind.name;  // the same cell again

    unsigned char* first = NewBuffer();
    EXPECT_EQ((cache.*kind.set)(kVan, 4, 2, first), first) << kind.name;
    EXPECT_EQ((cache.*kind.set)(kVan, 4, 2, NewBuffer()), first) << kind.name;  // the offered one is freed
    EXPECT_EQ(holder->load(), first) << kind.name;

    // Another matrix type, k or m is another key.
    EXPECT_EQ((cache.*kind.get)(kCau, 4, 2)->load(), nullptr) << kind.name;
    EXPECT_EQ((cache.*kind.get)(kVan, 5, 2)->load(), nullptr) << kind.name;
    EXPECT_EQ((cache.*kind.get)(kVan, 4, 3)->load(), nullptr) << kind.name;
  }
  // The destructor frees the stored buffers and the empty holders (checked by leak-checking builds).
}

TEST(ErasureCodeIsaTableCacheTest, DecodingTablesAreKeptPerMatrixType) {
  ErasureCodeIsaTableCache cache;
  testutil::LogCapture capture;
  unsigned char* table = reinterpret_cast<unsigned char*>(&cache);  // any value that must stay put
  EXPECT_FALSE(cache.getDecodingTableFromCache("+0+2+3+4-1", &table, kVan, 4, 2));
  EXPECT_EQ(table, reinterpret_cast<unsigned char*>(&cache));
  EXPECT_EQ(capture.Count("debug|[ get table    ] = +0+2+3+4-1"), 1);  // logged on a miss too

  unsigned char* vandermonde = NewBuffer();
  cache.putDecodingTableToCache("+0+2+3+4-1", vandermonde, kVan, 4, 2);
  EXPECT_EQ(capture.Count("debug|[ put table    ] = +0+2+3+4-1"), 1);
  EXPECT_EQ(cache.getDecodingTableCacheSize(kVan), 1u);
  EXPECT_EQ(cache.getDecodingTableCacheSize(kCau), 0u);
  EXPECT_FALSE(cache.getDecodingTableFromCache("+0+2+3+4-1", &table, kCau, 4, 2));

  unsigned char* cauchy = NewBuffer();
  cache.putDecodingTableToCache("+0+2+3+4-1", cauchy, kCau, 4, 2);
  ASSERT_TRUE(cache.getDecodingTableFromCache("+0+2+3+4-1", &table, kVan, 4, 2));
  EXPECT_EQ(table, vandermonde);
  ASSERT_TRUE(cache.getDecodingTableFromCache("+0+2+3+4-1", &table, kCau, 4, 2));
  EXPECT_EQ(table, cauchy);

  // A second table for a stored signature is dropped: the one handed out stays valid.
  cache.putDecodingTableToCache("+0+2+3+4-1", NewBuffer(), kVan, 4, 2);
  ASSERT_TRUE(cache.getDecodingTableFromCache("+0+2+3+4-1", &table, kVan, 4, 2));
  EXPECT_EQ(table, vandermonde);
  EXPECT_EQ(cache.getDecodingTableCacheSize(kVan), 1u);
}

TEST(ErasureCodeIsaTableCacheTest, OneCodeDecodesOnManyThreads) {
  // Codes may be handed to other threads; their decodes meet in the shared cache.
  auto code = testutil::MakeIsaCode(kCau, 6, 3);
  ASSERT_TRUE(code);
  const auto stripe = testutil::EncodedStripe(code.get(), 256, 4);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 50; ++round) {
        testutil::ExpectRebuilt(code.get(), *stripe, {(t + round) % 9});
      }
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(code->table_cache->getDecodingTableCacheSize(kCau), 9u);
}

}  // namespace
}  // namespace common
}  // namespace tarn
}  // namespace quarn
