// Throughput of the erasure code (ISA plugin through the framework, beside ISA-L's ec_encode_data called
// directly on the same buffers) and of the XOR routines per way of working. Figures are GB/s of stripe
// data: k x chunk bytes per encode or decode, sources x size per XOR.
// Run by hand: build/bench/ec_bench --benchmark_counters_tabular=true
#include <benchmark/benchmark.h>
#include <isa-l/erasure_code.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <set>
#include <vector>

#include "common/crc/arch_probe.h"
#include "common/erasure_code/erasure_code.h"
#include "common/erasure_code/isa/erasure_code_isa.h"
#include "common/erasure_code/isa/xor_op.h"
#include "tarn_log.h"

namespace {

using quarn::tarn::common::ErasureCodeInterfaceRef;
using quarn::tarn::common::ErasureCodePluginRegistry;

const char* kMatrixNames[] = {"reed_sol_van", "cauchy"};

// k + m aligned chunks of one size, filled with random bytes.
class Stripe {
 public:
  Stripe(int count, size_t size) : size_(size) {
    std::mt19937 rng(7);
    for (int i = 0; i < count; ++i) {
      auto* p = static_cast<unsigned char*>(aligned_alloc(64, size + 64));
      for (size_t j = 0; j < size + 64; ++j) p[j] = static_cast<unsigned char>(rng());
      chunks_.push_back(p);
    }
  }
  ~Stripe() {
    for (void* p : chunks_) free(p);
  }
  Stripe(const Stripe&) = delete;
  Stripe& operator=(const Stripe&) = delete;

  unsigned char* at(int i) const { return static_cast<unsigned char*>(chunks_[i]); }
  const std::vector<void*>& pointers() const { return chunks_; }
  size_t size() const { return size_; }

 private:
  std::vector<void*> chunks_;
  size_t size_;
};

ErasureCodeInterfaceRef MakeCode(benchmark::State& state, int matrix, int k, int m) {
  ErasureCodeInterfaceRef code;
  if (ErasureCodePluginRegistry::instance().factory("isa", kMatrixNames[matrix], k, m, &code) != 0) {
    state.SkipWithError("factory failed");
  }
  return code;
}

void SetRate(benchmark::State& state, int k, size_t chunk) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * k * static_cast<int64_t>(chunk));
  state.SetLabel(kMatrixNames[state.range(0)]);
}

// Arguments: matrix (0 Vandermonde, 1 Cauchy), k, m, chunk size.
void BM_EncodeFramework(benchmark::State& state) {
  const int matrix = static_cast<int>(state.range(0)), k = static_cast<int>(state.range(1));
  const int m = static_cast<int>(state.range(2));
  const size_t chunk = static_cast<size_t>(state.range(3));
  ErasureCodeInterfaceRef code = MakeCode(state, matrix, k, m);
  if (!code) return;
  Stripe stripe(k + m, chunk);
  for (auto _ : state) {
    benchmark::DoNotOptimize(code->encode(stripe.pointers(), static_cast<uint32_t>(chunk)));
    benchmark::ClobberMemory();
  }
  SetRate(state, k, chunk);
}

void BM_EncodeIsaDirect(benchmark::State& state) {
  const int matrix = static_cast<int>(state.range(0)), k = static_cast<int>(state.range(1));
  const int m = static_cast<int>(state.range(2));
  const size_t chunk = static_cast<size_t>(state.range(3));
  std::vector<unsigned char> coefficients(static_cast<size_t>(k) * (k + m));
  if (matrix == 0) {
    gf_gen_rs_matrix(coefficients.data(), k + m, k);
  } else {
    gf_gen_cauchy1_matrix(coefficients.data(), k + m, k);
  }
  std::vector<unsigned char> tables(static_cast<size_t>(k) * m * 32);
  ec_init_tables(k, m, coefficients.data() + k * k, tables.data());
  Stripe stripe(k + m, chunk);
  std::vector<unsigned char*> ptrs;
  for (int i = 0; i < k + m; ++i) ptrs.push_back(stripe.at(i));
  for (auto _ : state) {
    ec_encode_data(static_cast<int>(chunk), k, m, tables.data(), ptrs.data(), ptrs.data() + k);
    benchmark::ClobberMemory();
  }
  SetRate(state, k, chunk);
}

// Extra argument: erasures (1: data chunk 1, 2: data chunks 0 and 1), the decoding table cached after the
// first round as in steady use. One lost data chunk of a Vandermonde code is rebuilt by XOR.
void BM_DecodeFramework(benchmark::State& state) {
  const int matrix = static_cast<int>(state.range(0)), k = static_cast<int>(state.range(1));
  const int m = static_cast<int>(state.range(2));
  const size_t chunk = static_cast<size_t>(state.range(3));
  const int erasures = static_cast<int>(state.range(4));
  ErasureCodeInterfaceRef code = MakeCode(state, matrix, k, m);
  if (!code) return;
  Stripe stripe(k + m, chunk);
  code->encode(stripe.pointers(), static_cast<uint32_t>(chunk));
  std::vector<void*> present = stripe.pointers();
  std::set<int> want;
  for (int e = erasures == 1 ? 1 : 0; e < 2; ++e) {
    present[e] = nullptr;
    want.insert(e);
  }
  for (auto _ : state) {
    if (code->decode(want, present, stripe.pointers(), static_cast<uint32_t>(chunk)) != 0) {
      state.SkipWithError("decode failed");
      break;
    }
    benchmark::ClobberMemory();
  }
  SetRate(state, k, chunk);
}

// The same rebuild with ISA-L alone: the decoding table made once, then ec_encode_data from the first k
// survivors into the lost data chunks.
void BM_DecodeIsaDirect(benchmark::State& state) {
  const int matrix = static_cast<int>(state.range(0)), k = static_cast<int>(state.range(1));
  const int m = static_cast<int>(state.range(2));
  const size_t chunk = static_cast<size_t>(state.range(3));
  const int erasures = static_cast<int>(state.range(4));
  std::vector<unsigned char> coefficients(static_cast<size_t>(k) * (k + m));
  if (matrix == 0) {
    gf_gen_rs_matrix(coefficients.data(), k + m, k);
  } else {
    gf_gen_cauchy1_matrix(coefficients.data(), k + m, k);
  }
  const int first_lost = erasures == 1 ? 1 : 0;
  Stripe stripe(k + m, chunk);
  std::vector<unsigned char*> sources, targets;
  std::vector<unsigned char> rows, inverse(static_cast<size_t>(k) * k);
  for (int i = 0; i < k + m && static_cast<int>(sources.size()) < k; ++i) {
    if (i >= first_lost && i < 2) {
      targets.push_back(stripe.at(i));
      continue;
    }
    sources.push_back(stripe.at(i));
    rows.insert(rows.end(), coefficients.begin() + i * k, coefficients.begin() + (i + 1) * k);
  }
  if (gf_invert_matrix(rows.data(), inverse.data(), k) != 0) {
    state.SkipWithError("singular");
    return;
  }
  std::vector<unsigned char> tables(static_cast<size_t>(k) * erasures * 32);
  ec_init_tables(k, erasures, inverse.data() + first_lost * k, tables.data());
  for (auto _ : state) {
    ec_encode_data(static_cast<int>(chunk), k, erasures, tables.data(), sources.data(), targets.data());
    benchmark::ClobberMemory();
  }
  SetRate(state, k, chunk);
}

void CodeArgs(benchmark::internal::Benchmark* b, bool with_erasures) {
  for (int matrix : {0, 1}) {
    for (auto km : {std::pair<int, int>{4, 2}, std::pair<int, int>{8, 3}}) {
      for (int chunk : {4 << 10, 64 << 10, 1 << 20}) {
        if (!with_erasures) {
          b->Args({matrix, km.first, km.second, chunk});
          continue;
        }
        for (int erasures : {1, 2}) b->Args({matrix, km.first, km.second, chunk, erasures});
      }
    }
  }
  b->ArgNames(with_erasures ? std::vector<std::string>{"matrix", "k", "m", "chunk", "lost"}
                            : std::vector<std::string>{"matrix", "k", "m", "chunk"});
}

BENCHMARK(BM_EncodeFramework)->Apply([](benchmark::internal::Benchmark* b) { CodeArgs(b, false); });
BENCHMARK(BM_EncodeIsaDirect)->Apply([](benchmark::internal::Benchmark* b) { CodeArgs(b, false); });
BENCHMARK(BM_DecodeFramework)->Apply([](benchmark::internal::Benchmark* b) { CodeArgs(b, true); });
BENCHMARK(BM_DecodeIsaDirect)->Apply([](benchmark::internal::Benchmark* b) { CodeArgs(b, true); });

// Arguments: way (0 SSE2 blocks, 1 16-byte words, 2 bytes), size; four sources.
void BM_RegionXor(benchmark::State& state) {
  const int way = static_cast<int>(state.range(0));
  const size_t size = static_cast<size_t>(state.range(1));
  const int saved = tarn_arch_intel_sse2;
  tarn_arch_intel_sse2 = way == 0 ? 1 : 0;
  Stripe stripe(5, size);
  const size_t shift = way == 2 ? 1 : 0;  // one unaligned source sends the call down the byte path
  unsigned char* src[] = {stripe.at(0) + shift, stripe.at(1), stripe.at(2), stripe.at(3)};
  for (auto _ : state) {
    quarn::tarn::common::region_xor(src, stripe.at(4), 4, static_cast<unsigned>(size));
    benchmark::ClobberMemory();
  }
  tarn_arch_intel_sse2 = saved;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 4 * static_cast<int64_t>(size));
  static const char* ways[] = {"sse2", "words", "bytes"};
  state.SetLabel(ways[way]);
}
BENCHMARK(BM_RegionXor)->ArgsProduct({{0, 1, 2}, {4 << 10, 64 << 10, 1 << 20}})->ArgNames({"way", "size"});

}  // namespace

int main(int argc, char** argv) {
  // As a serving process would run: debug and trace statements skipped before they are formatted.
  quarn::tarn::Logger::SetCoreSeverityLvl(2);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
