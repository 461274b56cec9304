// Erasure-coded reads (4 + 2, stripe unit 4096) against a simulated chunk master and six simulated chunk
// servers on loopback, over RPC, the engine driven on the benchmark's thread, and the backend's decoding
// beside raw ISA-L in the same run.
//   BM_ECRead/<bytes>/<down>: synchronous reads of that size at consecutive offsets of a 16 MiB chunk;
//   with <down> 1 data shard 1 is treated as down (the chunk client's mock-down option), so every read
//   decodes it from a code shard. MB/s of user data.
//   BM_BackendDecode/<layout>: the assembly of a 1 MiB stage-2 read whose data shard 1 is missing, from
//   replies held in memory (nothing sent); bytes/s of user data rebuilt. Layout "run": each reply's 256 KiB
//   lie in one block, so the backend may rebuild the whole run of 64 stripes in one call of the code;
//   "per_stripe": each 4 KiB unit of a reply is a block of its own, which forces a decode per stripe.
//   BM_IsaDecode/<layout>: the anchor, ISA-L alone on the same bytes (the four survivors' 256 KiB each,
//   laid out shard after shard as the replies hold them) with decoding tables made once: "run" rebuilds
//   data shard 1's 256 KiB in one ec_encode_data call (ISA-L at its best), "per_stripe" in 64 calls of
//   4 KiB, one per stripe. Its output buffer is reused (warm), as a caller at its best would.
//   BM_IsaXor/run: a second anchor for the same rebuild: this code's decoding row for shard 1 is all ones,
//   so ISA-L's xor_gen of the four survivors in one call gives the same 256 KiB.
//   BM_RegionXor/run: the project's region_xor (what the code runs for that rebuild) on the same bytes, beside
//   xor_gen: the part of the rebuild that is the XOR itself.
// Each layout of the backend is paired with the anchor's of the same name. After the table: the load
// before and after, and the rebuild's throughput over ISA-L's per layout. Alternate the rounds:
//   build/bench/chunk_ec_read_bench --benchmark_filter=Decode --benchmark_repetitions=5 \
//     --benchmark_enable_random_interleaving=true
#include <benchmark/benchmark.h>
#include <isa-l/erasure_code.h>
#include <isa-l/raid.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bench/chunk_sim_cluster.h"
#include "bench/bench_main.h"
#include "common/buffer/aligned.h"
#include "common/erasure_code/erasure_code.h"
#include "common/erasure_code/isa/xor_op.h"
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

// The six shards of kDecodeBytes of data, each in 64-byte aligned memory of its own (as receive blocks are):
// each data shard its units, each code shard its parity units.
class EncodedShards {
 public:
  static constexpr uint32_t kShardBytes = kDecodeBytes / kK;

  explicit EncodedShards(ECBackend* backend) {
    const std::string data = Pattern(kDecodeBytes);
    std::string stripe((kK + kM) * kU, '\0');
    std::vector<void*> units(kK + kM);
    for (uint32_t j = 0; j < kK + kM; ++j) {
      units[j] = &stripe[j * kU];
      shards_[j] = static_cast<char*>(common::AlignedAlloc(64, kShardBytes));
    }
    for (uint32_t s = 0; s < kDecodeBytes / kW; ++s) {
      stripe.replace(0, kW, data, s * kW, kW);
      backend->Encode(&units, kU);
      for (uint32_t j = 0; j < kK + kM; ++j) std::memcpy(shards_[j] + s * kU, &stripe[j * kU], kU);
    }
  }
  ~EncodedShards() {
    for (char* shard : shards_) common::AlignedFree(shard);
  }
  EncodedShards(const EncodedShards&) = delete;
  EncodedShards& operator=(const EncodedShards&) = delete;

  char* shard(uint32_t i) const { return shards_[i]; }

 private:
  char* shards_[kK + kM] = {};
};

// A reply's bytes in one block, or (per_stripe) each unit in a block of its own; the blocks are views of
// the shard, which outlives the reply.
void FillReply(char* shard, bool per_stripe, common::IOSlice* data) {
  const uint32_t piece = per_stripe ? kU : EncodedShards::kShardBytes;
  for (uint32_t at = 0; at < EncodedShards::kShardBytes; at += piece) {
    if (data->append_user_data(shard + at, piece, nullptr, nullptr) != 0) {
      std::fprintf(stderr, "could not add a shard's bytes to a reply\n");
      std::abort();
    }
  }
}

common::ErasureCodeInterfaceRef VandermondeCode() {
  common::ErasureCodeInterfaceRef code;
  if (common::ErasureCodePluginRegistry::instance().factory("isa", "reed_sol_van", kK, kM, &code) != 0) return {};
  code->init();
  return code;
}

void BM_BackendDecode(benchmark::State& state, bool per_stripe) {
  common::ErasureCodeInterfaceRef code = VandermondeCode();
  if (code == nullptr) return state.SkipWithError("no code");
  BenchBackend backend(code);
  const EncodedShards shards(&backend);
  AioReadChunkContext ctx;
  ctx.offset = 0;
  ctx.length = kDecodeBytes;
  std::unique_ptr<ChunkGroupIORequest> group(backend.GenerateChunkIORequest(&ctx));
  if (group == nullptr || group->read_stage_ != kReadStageFullStripe || !group->have_code_shard_) {
    return state.SkipWithError("not a decoding plan");
  }
  for (uint32_t i = 0; i < group->TotalCount(); ++i) {
    SingleChunkIORequest* reply = group->GetSingleChunkIORequest(i);
    FillReply(shards.shard(reply->GetShardIndex()), per_stripe, &reply->data);
    reply->responded = 1;
    reply->counted = true;
  }
  for (auto _ : state) {
    ctx.data.clear();
    if (backend.ConstructReadData(&ctx, group->GetSingleChunkIORequest(0)) != 0 || ctx.data.size() != kDecodeBytes) {
      return state.SkipWithError("decode failed");
    }
  }
  if (ctx.data.to_string() != Pattern(kDecodeBytes)) return state.SkipWithError("the rebuilt read differs");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kDecodeBytes));
}
BENCHMARK_CAPTURE(BM_BackendDecode, run, false)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_BackendDecode, per_stripe, true)->Unit(benchmark::kMicrosecond);

// The survivors the backend decodes from: data shards 0, 2, 3 and the first code shard.
constexpr uint32_t kSurvivors[kK] = {0, 2, 3, 4};

// What an anchor works on: the same shards as the backend's replies and a buffer for shard 1, reused.
class AnchorBytes {
 public:
  static constexpr uint32_t kShardBytes = EncodedShards::kShardBytes;

  explicit AnchorBytes(common::ErasureCodeInterfaceRef code)
      : backend_(std::move(code)),
        shards_(&backend_),
        rebuilt_(static_cast<char*>(common::AlignedAlloc(64, kShardBytes))) {}
  ~AnchorBytes() { common::AlignedFree(rebuilt_); }
  AnchorBytes(const AnchorBytes&) = delete;
  AnchorBytes& operator=(const AnchorBytes&) = delete;

  char* survivor(uint32_t i) const { return shards_.shard(kSurvivors[i]); }
  char* rebuilt() const { return rebuilt_; }
  // The rebuilt bytes are shard 1's; else the benchmark is marked failed.
  void Check(benchmark::State& state) const {
    if (std::memcmp(rebuilt_, shards_.shard(kDownShard), kShardBytes) != 0) {
      return state.SkipWithError("the rebuilt shard differs");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kDecodeBytes));
  }

 private:
  BenchBackend backend_;
  const EncodedShards shards_;
  char* const rebuilt_;
};

void BM_IsaDecode(benchmark::State& state, bool per_stripe) {
  std::vector<unsigned char> matrix((kK + kM) * kK);
  gf_gen_rs_matrix(matrix.data(), kK + kM, kK);
  // Invert the survivors' rows and keep the row that gives shard 1.
  std::vector<unsigned char> rows(kK * kK), inverse(kK * kK);
  for (uint32_t r = 0; r < kK; ++r) {
    for (uint32_t c = 0; c < kK; ++c) rows[r * kK + c] = matrix[kSurvivors[r] * kK + c];
  }
  if (gf_invert_matrix(rows.data(), inverse.data(), static_cast<int>(kK)) != 0) {
    return state.SkipWithError("singular");
  }
  std::vector<unsigned char> tables(kK * 32);
  ec_init_tables(kK, 1, &inverse[kDownShard * kK], tables.data());
  common::ErasureCodeInterfaceRef code = VandermondeCode();
  if (code == nullptr) return state.SkipWithError("no code");
  const AnchorBytes bytes(code);
  constexpr uint32_t kShardBytes = AnchorBytes::kShardBytes;
  unsigned char* in[kK];
  for (uint32_t i = 0; i < kK; ++i) in[i] = reinterpret_cast<unsigned char*>(bytes.survivor(i));
  unsigned char* out = reinterpret_cast<unsigned char*>(bytes.rebuilt());
  for (auto _ : state) {
    if (!per_stripe) {
      ec_encode_data(static_cast<int>(kShardBytes), kK, 1, tables.data(), in, &out);
    } else {
      for (uint32_t at = 0; at < kShardBytes; at += kU) {
        unsigned char* unit_in[kK];
        for (uint32_t i = 0; i < kK; ++i) unit_in[i] = in[i] + at;
        unsigned char* unit_out = out + at;
        ec_encode_data(static_cast<int>(kU), kK, 1, tables.data(), unit_in, &unit_out);
      }
    }
    benchmark::DoNotOptimize(out);
    benchmark::ClobberMemory();
  }
  bytes.Check(state);
}
BENCHMARK_CAPTURE(BM_IsaDecode, run, false)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_IsaDecode, per_stripe, true)->Unit(benchmark::kMicrosecond);

// With this code's first parity row all ones, shard 1 is the XOR of the survivors: ISA-L's xor_gen over the
// same bytes, in one call, is the fastest rebuild its library offers.
void BM_IsaXor(benchmark::State& state) {
  common::ErasureCodeInterfaceRef code = VandermondeCode();
  if (code == nullptr) return state.SkipWithError("no code");
  const AnchorBytes bytes(code);
  void* vectors[kK + 1];
  for (uint32_t i = 0; i < kK; ++i) vectors[i] = bytes.survivor(i);
  vectors[kK] = bytes.rebuilt();
  for (auto _ : state) {
    xor_gen(static_cast<int>(kK + 1), static_cast<int>(AnchorBytes::kShardBytes), vectors);
    benchmark::DoNotOptimize(vectors[kK]);
    benchmark::ClobberMemory();
  }
  bytes.Check(state);
}
// The project's XOR alone (region_xor, as the code's single-erasure rebuild calls it) on the anchor's bytes.
void BM_RegionXor(benchmark::State& state) {
  common::ErasureCodeInterfaceRef code = VandermondeCode();
  if (code == nullptr) return state.SkipWithError("no code");
  const AnchorBytes bytes(code);
  unsigned char* vectors[kK];
  for (uint32_t i = 0; i < kK; ++i) vectors[i] = reinterpret_cast<unsigned char*>(bytes.survivor(i));
  for (auto _ : state) {
    common::region_xor(vectors, reinterpret_cast<unsigned char*>(bytes.rebuilt()), kK, AnchorBytes::kShardBytes);
    benchmark::ClobberMemory();
  }
  bytes.Check(state);
}
BENCHMARK(BM_RegionXor)->Name("BM_RegionXor/run")->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_IsaXor)->Name("BM_IsaXor/run")->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace cc
}  // namespace store
}  // namespace tarn
}  // namespace quarn

int main(int argc, char** argv) {
  return quarn::tarn::bench::RunAsServing(
      argc, argv, {{"EC read rebuild vs ISA-L decode with cached tables, layout", "BM_BackendDecode/", "BM_IsaDecode/"},
                   {"EC read rebuild vs ISA-L xor_gen, layout", "BM_BackendDecode/", "BM_IsaXor/"},
                   {"region_xor alone vs ISA-L xor_gen, layout", "BM_RegionXor/", "BM_IsaXor/"}});
}
