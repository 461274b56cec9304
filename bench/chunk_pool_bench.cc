// The pools' replicated data path against a simulated chunk master and three simulated chunk servers on
// loopback, over RPC, the engine driven on the benchmark's thread.
//   BM_ReplicatedAppend/<bytes>: synchronous appends of that size to one chunk (a fresh chunk when it is
//   full); MB/s of user data (each byte goes to three replicas).
//   BM_ReplicaRead/<bytes>: synchronous reads of that size from a chunk the servers hold; MB/s.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "bench/bench_main.h"
#include "bench/chunk_sim_cluster.h"

namespace quarn {
namespace tarn {
namespace store {
namespace cc {
namespace {

constexpr uint32_t kPoolId = 5;
// Small chunks: a simulated server keeps each chunk in one string, which grows (and is copied) as appends
// land; at 64 MiB that copying, not the client, set the figure. The chunk-server client's bench, the
// anchor, empties its chunk before each append. A fresh chunk's allocation is timed with the appends.
constexpr uint32_t kChunkSize = 4u << 20;

sim::ChunkMasterSim::Pool ReplicatedPool() {
  sim::ChunkMasterSim::Pool pool;
  pool.id = kPoolId;
  pool.pg_count = 1;
  pool.levels = {{3, 0}};
  pool.chunk_size = kChunkSize;
  return pool;
}

void BM_ReplicatedAppend(benchmark::State& state) {
  bench::SimCluster cluster(ReplicatedPool(), 3, "127.0.46.");
  bench::RunAppends(state, &cluster, kChunkSize);
}
BENCHMARK(BM_ReplicatedAppend)->Arg(4096)->Arg(65536)->Arg(1 << 20)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_ReplicaRead(benchmark::State& state) {
  bench::SimCluster cluster(ReplicatedPool(), 3, "127.0.46.");
  if (!cluster.ok()) return state.SkipWithError("simulated cluster did not start");
  const uint32_t size = static_cast<uint32_t>(state.range(0));
  const uint64_t chunk = (static_cast<uint64_t>(kPoolId) << 56) | 1;
  for (uint32_t i = 0; i < 3; ++i) cluster.server(i)->Put(i + 1, chunk, std::string(size, 'r'));
  for (auto _ : state) {
    common::IOSlice data, meta;
    if (cluster.pool()->ReadChunk(chunk, 0, size, false, &data, &meta) != 0 || data.size() != size) {
      return state.SkipWithError("read failed");
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}
BENCHMARK(BM_ReplicaRead)->Arg(4096)->Arg(65536)->Arg(1 << 20)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace cc
}  // namespace store
}  // namespace tarn
}  // namespace quarn

// As a serving process would run (as the chunk-server client's benchmark does).
int main(int argc, char** argv) { return quarn::tarn::bench::RunAsServing(argc, argv); }
