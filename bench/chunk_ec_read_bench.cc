// Erasure-coded reads (4 + 2, stripe unit 4096) against a simulated chunk master and six simulated chunk
// servers on loopback, over RPC, the engine driven on the benchmark's thread, and the backend's decoding
// beside raw ISA-L in the same run.
//   BM_ECRead/<bytes>/<down>: synchronous reads of that size at consecutive offsets of a 16 MiB chunk;
//   with <down> 1 data shard 1 is treated as down (the chunk client's mock-down option), so every read
//   decodes it from a code shard. MB/s of user data.
//   BM_BackendDecode: the assembly of a 1 MiB stage-2 read whose data shard 1 is missing, from replies
//   held in memory (nothing sent); bytes/s of user data rebuilt.
//   BM_IsaDecode: ec_decode tables made once, then ec_encode_data rebuilding data shard 1 of the same
//   1 MiB, stripe by stripe; bytes/s of user data covered.
// After the table: the load before and after, and the rebuild's throughput over ISA-L's (medians with
// --benchmark_repetitions=N --benchmark_enable_random_interleaving=true).
#include <benchmark/benchmark.h>
#include <isa-l/erasure_code.h>

#include <memory>
#include <string>
#include <vector>

#include "bench/chunk_sim_cluster.h"
#include "bench/bench_main.h"
#include "common/erasure_code/erasure_code.h"
#include "store/client/chunkclient/pgbackend.h"

namespace quarn {
namespace tarn {
namespace store {
namespace cc {
namespace {

constexpr uint32_t kK = 4;
constexpr uint32_t kM = 2;
constexpr uint32_t kU = 4096;
constexpr uint32_t kW = kK * kU;
constexpr uint32_t kChunkBytes = 16u << 20;
constexpr uint32_t kDecodeBytes = 1u << 20;
constexpr uint32_t kDownShard = 1;

std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 131 + (i >> 9));
  return s;
}

void BM_ECRead(benchmark::State& state) {
  sim::ChunkMasterSim::Pool pool;
  pool.id = 7;
  pool.pg_count = 1;
  pool.levels = {{kK, kM}};
  pool.stripe_unit = kU;
  pool.ec_type = 0;
  pool.chunk_size = 64u << 20;
  bench::SimCluster cluster(pool, kK + kM, "127.0.49.");
  if (!cluster.ok()) return state.SkipWithError("simulated cluster did not start");
  const uint64_t chunk = cluster.NewChunk();
  common::IOSlice piece;
  quarn::tarn::bench::MustAppend(&piece, Pattern(1u << 20));
  for (uint32_t written = 0; written < kChunkBytes; written += 1u << 20) {
    uint32_t length = 0;
    if (cluster.pool()->AppendChunk(chunk, piece, common::IOSlice(), &length) != 0) {
      return state.SkipWithError("append failed");
    }
  }
  ChunkClientOptions* options = ChunkClientOptions::GetInstance();
  if (state.range(1) != 0) options->mock_down_shards = {kDownShard};
  const uint32_t size = static_cast<uint32_t>(state.range(0));
  uint32_t offset = 0;
  for (auto _ : state) {
    if (offset + size > kChunkBytes) offset = 0;
    common::IOSlice data, meta;
    if (cluster.pool()->ReadChunk(chunk, offset, size, false, &data, &meta) != 0 || data.size() != size) {
      options->mock_down_shards.clear();
      return state.SkipWithError("read failed");
    }
    offset += size;
  }
  options->mock_down_shards.clear();
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}
BENCHMARK(BM_ECRead)
    ->Args({65536, 0})
    ->Args({1 << 20, 0})
    ->Args({65536, 1})
    ->Args({1 << 20, 1})
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

// A backend whose shards are all present but data shard 1, without a pool.
class BenchBackend : public ECBackend {
 public:
  explicit BenchBackend(common::ErasureCodeInterfaceRef code) : ECBackend(nullptr, std::move(code), kK, kU) {
    for (uint8_t i = 0; i < kK + kM; ++i) {
      if (i == kDownShard) continue;
      ShardInfoS shard;
      shard.shard_idx = i;
      shard.vdisk_id = i + 1;
      active_shards_.push_back(shard);
    }
  }
};

// The six shards of kDecodeBytes of data: each data shard its units, each code shard its parity units.
std::vector<std::string> EncodedShards(ECBackend* backend, const std::string& data) {
  std::vector<std::string> shards(kK + kM);
  std::string stripe((kK + kM) * kU, '\0');
  std::vector<void*> units(kK + kM);
  for (uint32_t j = 0; j < kK + kM; ++j) units[j] = &stripe[j * kU];
  for (uint32_t s = 0; s < data.size() / kW; ++s) {
    stripe.replace(0, kW, data, s * kW, kW);
    backend->Encode(&units, kU);
    for (uint32_t j = 0; j < kK + kM; ++j) shards[j].append(stripe, j * kU, kU);
  }
  return shards;
}

void BM_BackendDecode(benchmark::State& state) {
  common::ErasureCodeInterfaceRef code;
  if (common::ErasureCodePluginRegistry::instance().factory("isa", "reed_sol_van", kK, kM, &code) != 0) {
    return state.SkipWithError("no code");
  }
  code->init();
  BenchBackend backend(code);
  const std::vector<std::string> shards = EncodedShards(&backend, Pattern(kDecodeBytes));
  AioReadChunkContext ctx;
  ctx.offset = 0;
  ctx.length = kDecodeBytes;
  std::unique_ptr<ChunkGroupIORequest> group(backend.GenerateChunkIORequest(&ctx));
  if (group == nullptr || group->read_stage_ != kReadStageFullStripe || !group->have_code_shard_) {
    return state.SkipWithError("not a decoding plan");
  }
  for (uint32_t i = 0; i < group->TotalCount(); ++i) {
    SingleChunkIORequest* reply = group->GetSingleChunkIORequest(i);
    quarn::tarn::bench::MustAppend(&reply->data, shards[reply->GetShardIndex()]);
    reply->responded = 1;
    reply->counted = true;
  }
  for (auto _ : state) {
    ctx.data.clear();
    if (backend.ConstructReadData(&ctx, group->GetSingleChunkIORequest(0)) != 0 || ctx.data.size() != kDecodeBytes) {
      return state.SkipWithError("decode failed");
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kDecodeBytes));
}
BENCHMARK(BM_BackendDecode)->Unit(benchmark::kMicrosecond);

void BM_IsaDecode(benchmark::State& state) {
  std::vector<unsigned char> matrix((kK + kM) * kK);
  gf_gen_rs_matrix(matrix.data(), kK + kM, kK);
  // Survivors 0, 2, 3, 4: invert their rows and keep the row that gives shard 1.
  const std::vector<uint32_t> survivors = {0, 2, 3, 4};
  std::vector<unsigned char> rows(kK * kK), inverse(kK * kK);
  for (uint32_t r = 0; r < kK; ++r) {
    for (uint32_t c = 0; c < kK; ++c) rows[r * kK + c] = matrix[survivors[r] * kK + c];
  }
  if (gf_invert_matrix(rows.data(), inverse.data(), static_cast<int>(kK)) != 0) {
    return state.SkipWithError("singular");
  }
  std::vector<unsigned char> tables(kK * 32);
  ec_init_tables(kK, 1, &inverse[kDownShard * kK], tables.data());
  std::vector<unsigned char> data(kDecodeBytes, 'e');
  // Each stripe's rebuilt unit goes to its own place, as the backend's must (one hot unit rewritten in every
  // stripe would measure the cache, not the rebuild).
  std::vector<unsigned char> rebuilt(kDecodeBytes / kK);
  for (auto _ : state) {
    for (uint32_t s = 0; s < kDecodeBytes / kW; ++s) {
      unsigned char* in[kK];
      // The survivors' units of this stripe (the parity unit stands in the place of the missing one).
      for (uint32_t i = 0; i < kK; ++i) in[i] = &data[(s * kK + i) * kU];
      unsigned char* out[1] = {&rebuilt[s * kU]};
      ec_encode_data(static_cast<int>(kU), kK, 1, tables.data(), in, out);
    }
    benchmark::DoNotOptimize(rebuilt.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kDecodeBytes));
}
BENCHMARK(BM_IsaDecode)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace cc
}  // namespace store
}  // namespace tarn
}  // namespace quarn

int main(int argc, char** argv) {
  return quarn::tarn::bench::RunAsServing(
      argc, argv, {{"EC read rebuild vs ISA-L with cached tables", "BM_BackendDecode", "BM_IsaDecode"}});
}
