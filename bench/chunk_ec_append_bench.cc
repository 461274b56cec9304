// Erasure-coded appends (4 + 2, stripe unit 4096) against a simulated chunk master and six simulated
// chunk servers on loopback, over RPC, the engine driven on the benchmark's thread, and the append
// planner's encoding beside raw ISA-L in the same run.
//   BM_ECAppend/<bytes>/<cauchy>: synchronous appends of that size to one chunk (a fresh chunk when it
//   is full); MB/s of user data.
//   BM_PlannerEncode/<matrix>: append plans of 1 MiB stripes-only appends to a chunk held in memory (no
//   sending), the append's bytes in one 64-byte aligned block (a caller's buffer handed over whole);
//   bytes/s of user data encoded by the planner. .../vandermonde_cache_blocks: the same with the bytes
//   copied into the slice's own 32 KiB cache blocks (IOSlice::append), so stripes meet block ends.
//   BM_IsaEncode/<matrix>: the anchor, ISA-L alone: ec_encode_data with tables made once over the same
//   1 MiB of the same matrix ("vandermonde" or "cauchy"), stripe by stripe (a stripe's four units lie back to
//   back in the append, so one shard's units are never contiguous and a stripe is the longest call the
//   layout allows), each stripe's parity into a place of its own as the planner's code shard areas are,
//   data and parity 64-byte aligned (ISA-L runs about 5% faster there than at malloc's 16); bytes/s.
// After the table: the load before and after, and the planner's throughput over ISA-L's for each matrix.
// Alternate the rounds:
//   build/bench/chunk_ec_append_bench --benchmark_filter=Encode --benchmark_repetitions=5 \
//     --benchmark_enable_random_interleaving=true
#include <benchmark/benchmark.h>
#include <isa-l/erasure_code.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/buffer/aligned.h"
#include "common/erasure_code/erasure_code.h"
#include "store/client/chunkclient/chunk.h"
#include "bench/chunk_sim_cluster.h"
#include "bench/bench_main.h"
#include "store/client/chunkclient/pgbackend.h"

namespace quarn {
namespace tarn {
namespace store {
namespace cc {
namespace {

constexpr uint32_t kK = 4;
constexpr uint32_t kM = 2;
constexpr uint32_t kU = 4096;
constexpr uint32_t kChunkSize = 64u << 20;
constexpr uint32_t kEncodeBytes = 1u << 20;

void BM_ECAppend(benchmark::State& state) {
  sim::ChunkMasterSim::Pool pool;
  pool.id = state.range(1) != 0 ? 6 : 5;
  pool.pg_count = 1;
  pool.levels = {{kK, kM}};
  pool.stripe_unit = kU;
  pool.ec_type = state.range(1) != 0 ? 1 : 0;
  pool.chunk_size = kChunkSize;
  bench::SimCluster cluster(pool, kK + kM, "127.0.48.");
  bench::RunAppends(state, &cluster, kChunkSize);
}
BENCHMARK(BM_ECAppend)
    ->Args({65536, 0})
    ->Args({1 << 20, 0})
    ->Args({65536, 1})
    ->Args({1 << 20, 1})
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

// A backend whose shards are all present, without a pool.
class BenchBackend : public ECBackend {
 public:
  BenchBackend(common::ErasureCodeInterfaceRef code) : ECBackend(nullptr, std::move(code), kK, kU) {
    for (uint8_t i = 0; i < kK + kM; ++i) {
      ShardInfoS shard;
      shard.shard_idx = i;
      shard.vdisk_id = i + 1;
      active_shards_.push_back(shard);
    }
  }
};

// An open chunk at length 0, held in memory only.
class BenchChunk : public ECChunk {
 public:
  BenchChunk() : ECChunk((kK + kM) * kU) {
    Init(nullptr, 1, kChunkSize);
    AllocCache();
  }
};

// Where an append's bytes lie: in one block of the caller's (a buffer handed over whole, as the anchor's
// is), or copied into the slice's own 32 KiB cache blocks.
enum class Layout { kOneBlock, kCacheBlocks };

void BM_PlannerEncode(benchmark::State& state, bool cauchy, Layout layout) {
  common::ErasureCodeInterfaceRef code;
  if (common::ErasureCodePluginRegistry::instance().factory("isa", cauchy ? "cauchy" : "reed_sol_van",
                                                            kK, kM, &code) != 0) {
    return state.SkipWithError("no code");
  }
  BenchBackend backend(code);
  BenchChunk chunk;
  AioAppendChunkContext ctx;
  std::unique_ptr<char, void (*)(void*)> bytes(static_cast<char*>(common::AlignedAlloc(64, kEncodeBytes)),
                                               &common::AlignedFree);
  std::memset(bytes.get(), 'e', kEncodeBytes);
  if (layout == Layout::kOneBlock) {
    if (ctx.data.append_user_data(bytes.get(), kEncodeBytes, nullptr, nullptr) != 0) {
      std::fprintf(stderr, "could not add the append's bytes to a slice\n");
      std::abort();
    }
  } else {
    quarn::tarn::bench::MustAppend(&ctx.data, std::string(bytes.get(), kEncodeBytes));
  }
  for (auto _ : state) {
    std::unique_ptr<ChunkGroupIORequest> group(backend.GenerateChunkIORequest(&ctx, &chunk));
    benchmark::DoNotOptimize(group.get());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kEncodeBytes));
}
BENCHMARK_CAPTURE(BM_PlannerEncode, vandermonde, false, Layout::kOneBlock)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_PlannerEncode, cauchy, true, Layout::kOneBlock)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_PlannerEncode, vandermonde_cache_blocks, false, Layout::kCacheBlocks)
    ->Unit(benchmark::kMicrosecond);

void BM_IsaEncode(benchmark::State& state, bool cauchy) {
  std::vector<unsigned char> matrix((kK + kM) * kK);
  if (cauchy) {
    gf_gen_cauchy1_matrix(matrix.data(), kK + kM, kK);
  } else {
    gf_gen_rs_matrix(matrix.data(), kK + kM, kK);
  }
  std::vector<unsigned char> tables(kK * kM * 32);
  ec_init_tables(kK, kM, &matrix[kK * kK], tables.data());
  // Contiguous and 64-byte aligned, like the planner's one-block append.
  std::unique_ptr<unsigned char, void (*)(void*)> data(
      static_cast<unsigned char*>(common::AlignedAlloc(64, kEncodeBytes)), &common::AlignedFree);
  std::memset(data.get(), 'e', kEncodeBytes);
  // Every stripe's parity has a place of its own, as the planner's code shard areas do: the same bytes out
  // as well as in (64-byte aligned, ISA-L's best place).
  constexpr uint32_t kStripes = kEncodeBytes / (kK * kU);
  std::unique_ptr<unsigned char, void (*)(void*)> parity(
      static_cast<unsigned char*>(common::AlignedAlloc(64, static_cast<size_t>(kStripes) * kM * kU)),
      &common::AlignedFree);
  for (auto _ : state) {
    for (uint32_t s = 0; s < kStripes; ++s) {
      unsigned char* in[kK];
      unsigned char* out[kM];
      for (uint32_t i = 0; i < kK; ++i) in[i] = data.get() + (s * kK + i) * kU;
      for (uint32_t i = 0; i < kM; ++i) out[i] = parity.get() + (static_cast<size_t>(i) * kStripes + s) * kU;
      ec_encode_data(static_cast<int>(kU), kK, kM, tables.data(), in, out);
    }
    benchmark::DoNotOptimize(parity.get());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kEncodeBytes));
}
BENCHMARK_CAPTURE(BM_IsaEncode, vandermonde, false)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_IsaEncode, cauchy, true)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace cc
}  // namespace store
}  // namespace tarn
}  // namespace quarn

int main(int argc, char** argv) {
  return quarn::tarn::bench::RunAsServing(
      argc, argv,
      {{"EC append planner vs ISA-L encode, matrix", "BM_PlannerEncode/", "BM_IsaEncode/"},
       {"EC append planner, the append in cache blocks, vs ISA-L encode, vandermonde",
        "BM_PlannerEncode/vandermonde_cache_blocks", "BM_IsaEncode/vandermonde"}});
}
