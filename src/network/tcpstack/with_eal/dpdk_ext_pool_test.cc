// Pools over caller memory (the additions beside DPDK) over a running EAL without hugepages: DPDK's own
// pages are 4 KiB here, which the pools must not let drop objects.
#include <gtest/gtest.h>
#include <rte_mempool.h>
#include <rte_ring.h>
#include <stdlib.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "network/tcpstack/dpdk_ext.h"
#include "network/tcpstack/with_eal/eal_testutil.h"

namespace quarn::tarn::tcpstack {
namespace {

// Lays mempools over memory that the test itself allocates, and checks how large that memory must
// be, where the elements land and which pools are refused. The usual path is to ask
// rte_mempool_zmem_size for a length, allocate it with Memory, and hand both to
// rte_mempool_zcreate, whose callbacks report into a Counts. The pool does not own the block, so a
// pool has to be freed while its block is still alive. The suite starts the EAL before its first
// test because the mempool calls depend on it.
class ZmemPoolTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_EQ(testutil::StartNullPorts(), 0); }
};

struct FreeDeleter {
  void operator()(void* p) const { free(p); }
};

// aligned_alloc wants a size that is a multiple of the alignment, so the size is rounded up to 64:
// a request for 1000 bytes allocates 1024.
std::unique_ptr<char, FreeDeleter> Memory(size_t size) {
  return std::unique_ptr<char, FreeDeleter>(static_cast<char*>(aligned_alloc(64, (size + 63) & ~size_t{63})));
}

TEST_F(ZmemPoolTest, MemorySizeIsOneObjectMoreRoundedToACacheLine) {
  const size_t obj = rte_mempool_calc_obj_size(2176, 0, nullptr);
  // Room for 1023 objects is counted as 1024. Elements start at multiples of their full size while
  // the block is merely cache-line aligned, so up to nearly one object can be lost at the front.
  EXPECT_EQ(rte_mempool_zmem_size(1023, 2176, 0), RTE_ALIGN_CEIL(1024 * obj, 64));
  const size_t packed =
      rte_mempool_calc_obj_size(100, RTE_MEMPOOL_F_NO_CACHE_ALIGN | RTE_MEMPOOL_F_NO_SPREAD, nullptr);
  EXPECT_EQ(rte_mempool_zmem_size(9, 100, RTE_MEMPOOL_F_NO_CACHE_ALIGN), RTE_ALIGN_CEIL(10 * packed, 64));
  // With no objects at all the spare one is still counted, and rounding brings its size to one
  // cache line.
  EXPECT_EQ(rte_mempool_zmem_size(0, 1, RTE_MEMPOOL_F_NO_CACHE_ALIGN), 64U);
}

struct Counts {
  int mp_init = 0;
  // Starts at a value no real pool reports, so a callback that never ran cannot pass for the
  // expected 0.
  unsigned populated_at_init = ~0U;
  std::vector<unsigned> indexes;
};

void CountInit(rte_mempool* mp, void* arg) {
  auto* c = static_cast<Counts*>(arg);
  c->mp_init++;
  c->populated_at_init = mp->populated_size;
}

void CountObject(rte_mempool*, void* arg, void*, unsigned index) {
  static_cast<Counts*>(arg)->indexes.push_back(index);
}

TEST_F(ZmemPoolTest, ElementsStartAtMultiplesOfTheirSizeForEveryRingMode) {
  struct Case {
    const char* name;
    unsigned flags;
    bool single_producer, single_consumer;
  } cases[] = {
      {"zpool_mp_mc", 0, false, false},
      {"zpool_sp_mc", RTE_MEMPOOL_F_SP_PUT, true, false},
      {"zpool_mp_sc", RTE_MEMPOOL_F_SC_GET, false, true},
      {"zpool_sp_sc", RTE_MEMPOOL_F_SP_PUT | RTE_MEMPOOL_F_SC_GET, true, true},
  };
  const unsigned n = 300, elt = 1000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    size_t len = rte_mempool_zmem_size(n, elt, c.flags);
    auto mem = Memory(len);
    Counts counts;
    // The cache size is 0, so no per-core cache holds objects back and the counts below are those
    // of the ring.
    rte_mempool* mp = rte_mempool_zcreate(c.name, n, elt, 0, 0, CountInit, &counts, CountObject, &counts,
                                          mem.get(), RTE_BAD_IOVA, len, SOCKET_ID_ANY, c.flags);
    ASSERT_NE(mp, nullptr);
    EXPECT_STREQ(rte_mempool_get_ops(mp->ops_index)->name, RTE_MEMPOOL_ZOPS_NAME);
    EXPECT_EQ(mp->populated_size, n);
    EXPECT_EQ(mp->nb_mem_chunks, 1U);
    EXPECT_EQ(counts.mp_init, 1);
    EXPECT_EQ(counts.populated_at_init, 0U) << "mp_init runs before the pool has memory";
    ASSERT_EQ(counts.indexes.size(), n);
    EXPECT_EQ(counts.indexes.back(), n - 1);

    // The distance between two elements is header, object and trailer together. A start at 3 *
    // total passes, one at 3 * total + 64 does not.
    const uint64_t total = mp->header_size + mp->elt_size + mp->trailer_size;
    std::vector<uint64_t> starts = testutil::ElementStarts(mp);
    for (uint64_t s : starts) {
      ASSERT_EQ(s % total, 0U);
      ASSERT_GE(s, reinterpret_cast<uint64_t>(mem.get()));
      ASSERT_LE(s + total, reinterpret_cast<uint64_t>(mem.get()) + len);
    }

    const rte_ring* ring = static_cast<const rte_ring*>(mp->pool_data);
    EXPECT_EQ(ring->prod.sync_type == RTE_RING_SYNC_ST, c.single_producer);
    EXPECT_EQ(ring->cons.sync_type == RTE_RING_SYNC_ST, c.single_consumer);
    std::vector<void*> objs(n);
    ASSERT_EQ(rte_mempool_get_bulk(mp, objs.data(), n), 0);
    // With all n objects out, one more get must fail. It takes nothing, so objs still holds the
    // full set to put back.
    EXPECT_NE(rte_mempool_get(mp, objs.data()), 0);
    rte_mempool_put_bulk(mp, objs.data(), n);
    EXPECT_EQ(rte_mempool_avail_count(mp), n);
    rte_mempool_free(mp);
  }
}

// Passed as mp_init, this gives the pool a chunk before rte_mempool_zcreate adds the caller's
// memory, which makes the creation fail.
void AddChunk(rte_mempool* mp, void* arg) {
  rte_mempool_populate_iova(mp, static_cast<char*>(arg), RTE_BAD_IOVA, 4096, nullptr, nullptr);
}

TEST_F(ZmemPoolTest, RefusedPoolsAreFreed) {
  auto mem = Memory(1 << 20);
  auto other = Memory(4096);
  EXPECT_EQ(rte_mempool_zcreate("zpool_small", 100, 1000, 0, 0, nullptr, nullptr, nullptr, nullptr, mem.get(),
                                RTE_BAD_IOVA, 500, SOCKET_ID_ANY, 0),
            nullptr)
      << "no object fits";
  // A failed creation must also drop the name, or the half-made pool would still be found here.
  EXPECT_EQ(rte_mempool_lookup("zpool_small"), nullptr);
  EXPECT_EQ(rte_mempool_zcreate("zpool_chunk", 100, 64, 0, 0, AddChunk, other.get(), nullptr, nullptr,
                                mem.get(), RTE_BAD_IOVA, 1 << 20, SOCKET_ID_ANY, 0),
            nullptr)
      << "mp_init gave the pool memory";
  EXPECT_EQ(rte_mempool_lookup("zpool_chunk"), nullptr);

  rte_mempool* plain = rte_mempool_create_empty("zpool_plain", 10, 64, 0, 0, SOCKET_ID_ANY, 0);
  ASSERT_NE(plain, nullptr);
  // The pool came from rte_mempool_create_empty and not from rte_mempool_zcreate, so adding memory
  // this way is refused.
  EXPECT_EQ(rte_mempool_populate_iova_z(plain, mem.get(), RTE_BAD_IOVA, 1 << 20, nullptr, nullptr), -EINVAL);
  rte_mempool_free(plain);

  rte_mempool* full = rte_mempool_zcreate("zpool_full", 4, 64, 0, 0, nullptr, nullptr, nullptr, nullptr,
                                          mem.get(), RTE_BAD_IOVA, 1 << 20, SOCKET_ID_ANY, 0);
  ASSERT_NE(full, nullptr);
  // All 4 elements were placed at creation, so further memory has no object left to hold.
  EXPECT_EQ(rte_mempool_populate_iova_z(full, other.get(), RTE_BAD_IOVA, 4096, nullptr, nullptr), -ENOSPC);
  rte_mempool_free(full);
}

}  // namespace
}  // namespace quarn::tarn::tcpstack
