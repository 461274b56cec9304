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

#include "bench/bench_main.h"
#include "common/crc/arch_probe.h"
#include "common/erasure_code/erasure_code.h"
#include "common/erasure_code/isa/erasure_code_isa.h"
#include "common/erasure_code/isa/xor_op.h"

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

// The arguments of the code benchmarks: matrix (0 Vandermonde, 1 Cauchy), k, m, chunk size and, for
// decodes, the number of lost data chunks (1: chunk 1; 2: chunks 0 and 1).
struct CodeArgs {
  CodeArgs(const benchmark::State& state, bool decode)
      : matrix(static_cast<int>(state.range(0))),
        k(static_cast<int>(state.range(1))),
        m(static_cast<int>(state.range(2))),
        chunk(static_cast<size_t>(state.range(3))),
        lost(decode ? static_cast<int>(state.range(4)) : 0) {}
  int matrix, k, m;
  size_t chunk;
  int lost;
};

// The (k + m) x k encoding matrix, generated here rather than taken from a code.
std::vector<unsigned char> Coefficients(const CodeArgs& a) {
  std::vector<unsigned char> coefficients(static_cast<size_t>(a.k) * (a.k + a.m));
  if (a.matrix == 0) {
    gf_gen_rs_matrix(coefficients.data(), a.k + a.m, a.k);
  } else {
    gf_gen_cauchy1_matrix(coefficients.data(), a.k + a.m, a.k);
  }
  return coefficients;
}

void SetRate(benchmark::State& state, const CodeArgs& a) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * a.k * static_cast<int64_t>(a.chunk));
  state.SetLabel(kMatrixNames[a.matrix]);
}

// The lost data chunks of a decode benchmark.
std::set<int> Lost(const CodeArgs& a) { return a.lost == 1 ? std::set<int>{1} : std::set<int>{0, 1}; }

void BM_EncodeFramework(benchmark::State& state) {
  const CodeArgs a(state, false);
  ErasureCodeInterfaceRef code = MakeCode(state, a.matrix, a.k, a.m);
  if (!code) return;
  Stripe stripe(a.k + a.m, a.chunk);
  for (auto _ : state) {
    benchmark::DoNotOptimize(code->encode(stripe.pointers(), static_cast<uint32_t>(a.chunk)));
    benchmark::ClobberMemory();
  }
  SetRate(state, a);
}

void BM_EncodeIsaDirect(benchmark::State& state) {
  const CodeArgs a(state, false);
  const std::vector<unsigned char> coefficients = Coefficients(a);
  std::vector<unsigned char> tables(static_cast<size_t>(a.k) * a.m * 32);
  ec_init_tables(a.k, a.m, const_cast<unsigned char*>(coefficients.data()) + a.k * a.k, tables.data());
  Stripe stripe(a.k + a.m, a.chunk);
  std::vector<unsigned char*> ptrs;
  for (int i = 0; i < a.k + a.m; ++i) ptrs.push_back(stripe.at(i));
  for (auto _ : state) {
    ec_encode_data(static_cast<int>(a.chunk), a.k, a.m, tables.data(), ptrs.data(), ptrs.data() + a.k);
    benchmark::ClobberMemory();
  }
  SetRate(state, a);
}

// The decoding table is cached after the first round, as in steady use. One lost data chunk of a
// Vandermonde code is rebuilt by XOR.
void BM_DecodeFramework(benchmark::State& state) {
  const CodeArgs a(state, true);
  ErasureCodeInterfaceRef code = MakeCode(state, a.matrix, a.k, a.m);
  if (!code) return;
  Stripe stripe(a.k + a.m, a.chunk);
  code->encode(stripe.pointers(), static_cast<uint32_t>(a.chunk));
  const std::set<int> lost = Lost(a);
  std::vector<void*> present = stripe.pointers();
  for (int e : lost) present[e] = nullptr;
  for (auto _ : state) {
    if (code->decode(lost, present, stripe.pointers(), static_cast<uint32_t>(a.chunk)) != 0) {
      state.SkipWithError("decode failed");
      break;
    }
    benchmark::ClobberMemory();
  }
  SetRate(state, a);
}

// The same rebuild with ISA-L alone: the decoding table made once, then ec_encode_data from the first k
// survivors into the lost data chunks.
void BM_DecodeIsaDirect(benchmark::State& state) {
  const CodeArgs a(state, true);
  const std::vector<unsigned char> coefficients = Coefficients(a);
  const std::set<int> lost = Lost(a);
  Stripe stripe(a.k + a.m, a.chunk);
  std::vector<unsigned char*> sources, targets;
  std::vector<unsigned char> rows, inverse(static_cast<size_t>(a.k) * a.k);
  for (int i = 0; i < a.k + a.m && static_cast<int>(sources.size()) < a.k; ++i) {
    if (lost.count(i) != 0) {
      targets.push_back(stripe.at(i));
      continue;
    }
    sources.push_back(stripe.at(i));
    rows.insert(rows.end(), coefficients.begin() + i * a.k, coefficients.begin() + (i + 1) * a.k);
  }
  if (gf_invert_matrix(rows.data(), inverse.data(), a.k) != 0) {
    state.SkipWithError("singular");
    return;
  }
  // The lost chunks are consecutive data chunks: their rows of the inverse are the decoding matrix.
  const int nerrs = static_cast<int>(lost.size());
  std::vector<unsigned char> tables(static_cast<size_t>(a.k) * nerrs * 32);
  ec_init_tables(a.k, nerrs, inverse.data() + *lost.begin() * a.k, tables.data());
  for (auto _ : state) {
    ec_encode_data(static_cast<int>(a.chunk), a.k, nerrs, tables.data(), sources.data(), targets.data());
    benchmark::ClobberMemory();
  }
  SetRate(state, a);
}

void AddCodeArgs(benchmark::internal::Benchmark* b, bool with_erasures) {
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

BENCHMARK(BM_EncodeFramework)->Apply([](benchmark::internal::Benchmark* b) { AddCodeArgs(b, false); });
BENCHMARK(BM_EncodeIsaDirect)->Apply([](benchmark::internal::Benchmark* b) { AddCodeArgs(b, false); });
BENCHMARK(BM_DecodeFramework)->Apply([](benchmark::internal::Benchmark* b) { AddCodeArgs(b, true); });
BENCHMARK(BM_DecodeIsaDirect)->Apply([](benchmark::internal::Benchmark* b) { AddCodeArgs(b, true); });

// Arguments: way (0 AVX2 blocks, 1 SSE2 blocks, 2 16-byte words, 3 bytes, 4 AVX-512 and AVX2 blocks), size;
// four sources.
void BM_RegionXor(benchmark::State& state) {
  const int way = static_cast<int>(state.range(0));
  const size_t size = static_cast<size_t>(state.range(1));
  const int saved_sse2 = tarn_arch_intel_sse2;
  const int saved_avx2 = quarn::tarn::common::tarn_xor_avx2;
  const int saved_avx512 = quarn::tarn::common::tarn_xor_avx512;
  if ((way == 0 || way == 4) && saved_avx2 == 0) return state.SkipWithError("no AVX2");
  if (way == 4 && saved_avx512 == 0) return state.SkipWithError("no AVX-512");
  tarn_arch_intel_sse2 = way <= 1 || way == 4 ? 1 : 0;
  quarn::tarn::common::tarn_xor_avx2 = way == 0 || way == 4 ? 1 : 0;
  quarn::tarn::common::tarn_xor_avx512 = way == 4 ? 1 : 0;
  Stripe stripe(5, size);
  const size_t shift = way == 3 ? 1 : 0;  // one unaligned source sends the call down the byte path
  unsigned char* src[] = {stripe.at(0) + shift, stripe.at(1), stripe.at(2), stripe.at(3)};
  for (auto _ : state) {
    quarn::tarn::common::region_xor(src, stripe.at(4), 4, static_cast<unsigned>(size));
    benchmark::ClobberMemory();
  }
  tarn_arch_intel_sse2 = saved_sse2;
  quarn::tarn::common::tarn_xor_avx2 = saved_avx2;
  quarn::tarn::common::tarn_xor_avx512 = saved_avx512;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 4 * static_cast<int64_t>(size));
  static const char* ways[] = {"avx2", "sse2", "words", "bytes", "avx512"};
  state.SetLabel(ways[way]);
}
BENCHMARK(BM_RegionXor)->ArgsProduct({{0, 1, 2, 3, 4}, {4 << 10, 64 << 10, 1 << 20}})->ArgNames({"way", "size"});

}  // namespace

// As a serving process would run.
int main(int argc, char** argv) { return quarn::tarn::bench::RunAsServing(argc, argv); }
