// Fixed-size pools of the TCP engine's records over a running EAL.
#include "network/tcpstack/memory_mgt.h"

#include <gtest/gtest.h>
#include <rte_mempool.h>

#include <set>

#include "network/tcpstack/log_testutil.h"
#include "network/tcpstack/with_eal/eal_testutil.h"

namespace quarn::tarn::tcpstack {
namespace {

class MemoryMgtTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_EQ(testutil::StartNullPorts(), 0); }
};

TEST_F(MemoryMgtTest, PoolHoldsTotalOverChunkChunksOfRoundedSize) {
  mem_pool_t pool = MPCreate("flow_pool_3", 100, 1050);
  ASSERT_NE(pool, nullptr);
  EXPECT_EQ(pool->size, 10U);
  EXPECT_EQ(pool->elt_size, 128U);
  EXPECT_EQ(pool->cache_size, 0U);
  EXPECT_EQ(pool->private_data_size, 0U);
  EXPECT_NE(pool->flags & RTE_MEMPOOL_F_NO_SPREAD, 0U);
  EXPECT_EQ(MPGetFreeChunks(pool), 10U);

  std::set<void*> chunks;
  for (int i = 0; i < 10; i++) {
    void* chunk = MPAllocateChunk(pool);
    ASSERT_NE(chunk, nullptr);
    chunks.insert(chunk);
  }
  EXPECT_EQ(chunks.size(), 10U);
  EXPECT_EQ(MPAllocateChunk(pool), nullptr);
  EXPECT_EQ(MPGetFreeChunks(pool), 0U);
  MPFreeChunk(pool, *chunks.begin());
  EXPECT_EQ(MPGetFreeChunks(pool), 1U);
  EXPECT_EQ(MPAllocateChunk(pool), *chunks.begin());
  MPDestroy(pool);
  EXPECT_EQ(rte_mempool_lookup("flow_pool_3"), nullptr);
}

TEST_F(MemoryMgtTest, PoolsThatCannotBeMadeAreLoggedAndNull) {
  testutil::SyslogCapture log;
  mem_pool_t first = MPCreate("rv_pool_3", 64, 640);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(MPCreate("rv_pool_3", 64, 640), nullptr) << "name in use";
  EXPECT_EQ(MPCreate("sv_pool_3", 0, 640), nullptr);
  EXPECT_EQ(MPCreate("sv_pool_3", 64, 63), nullptr) << "less than one chunk";
  EXPECT_EQ(log.Count("memory_mgt.c"), 3);
  EXPECT_EQ(log.Count("MPCreate: Can't allocate memory for mempool!"), 3);
  MPDestroy(first);
}

}  // namespace
}  // namespace quarn::tarn::tcpstack
