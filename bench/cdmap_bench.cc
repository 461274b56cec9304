// Cost of routing one chunk through the chunk distribution map: GetPGIdByChunkId then GetAddrsByPGId
// (authoritative shards into the map's scratch buffer) on a 4096-PG pool of 4+2 erasure-coded PGs.
// The counter allocs_per_op counts heap allocations inside the timed loop (expected 0: the scratch
// buffers were sized before and vdisk entries exist).
// Run by hand: build/bench/cdmap_bench
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "store/chunk_distribution/chunk_distribution_map.h"
#include "store/chunk_distribution/chunk_distribution_map_testutil.h"

namespace {
std::atomic<uint64_t> g_allocs{0};
}  // namespace

void* operator new(std::size_t size) {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

namespace store = quarn::tarn::store;

void BM_ChunkToShards(benchmark::State& state) {
  store::ChunkDistributionMap map;
  map.Init();
  map.NotifyCDMapChanged(store::testutil::MakeMap(7, 1, 4096, {{4, 2}}, 6));
  uint64_t chunk = 0x0700000000000000ULL;
  std::vector<store::ShardInfoS>* shards = nullptr;
  // One pass over every PG first, so that the timed loop meets warm buffers.
  for (uint32_t pg = 0; pg < 4096; ++pg) map.GetAddrsByPGId(0x07000000u | pg, &shards);
  const uint64_t allocs_before = g_allocs.load();
  uint64_t total = 0;
  for (auto _ : state) {
    const uint32_t pg_id = map.GetPGIdByChunkId(chunk++);
    total += map.GetAddrsByPGId(pg_id, &shards);
    benchmark::DoNotOptimize(shards);
  }
  benchmark::DoNotOptimize(total);
  state.counters["allocs_per_op"] = benchmark::Counter(static_cast<double>(g_allocs.load() - allocs_before),
                                                       benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_ChunkToShards);

}  // namespace

BENCHMARK_MAIN();
