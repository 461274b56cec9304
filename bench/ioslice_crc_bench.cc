// Throughput of CRC-32C (hardware and table routines, flat memory and slices, sampled) and of IOSlice
// appends and cuts. Run by hand: build/bench/ioslice_crc_bench --benchmark_counters_tabular=true
// After the table it prints, per size, both times and the throughput of the wrapper relative to ISA-L's
// crc32_iscsi called directly in the same run (what the wrapper's dispatch costs), with the load before and
// after. On a busy machine compare with interleaved repetitions (medians are used):
//   ioslice_crc_bench --benchmark_filter='Crc32c/|Raw' --benchmark_repetitions=15 \
//       --benchmark_enable_random_interleaving=true --benchmark_min_time=0.05
#include <benchmark/benchmark.h>
#include <isa-l/crc.h>

#include <random>
#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "bench/ratio_reporter.h"
#include "common/buffer/ioslice.h"
#include "common/crc/crc32c.h"
#include "common/crc/crc32c_backend.h"

namespace {

using quarn::tarn::common::IOSlice;

std::string RandomBytes(size_t n) {
  std::mt19937 rng(42);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

void BM_Crc32c(benchmark::State& state) {
  quarn::tarn::common::crc32_init();
  const std::string data = RandomBytes(static_cast<size_t>(state.range(0)));
  uint32_t crc = 0;
  for (auto _ : state) {
    crc = quarn::tarn::common::crc32c(crc, data.data(), static_cast<uint32_t>(data.size()));
    benchmark::DoNotOptimize(crc);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Crc32c)->Arg(4096)->Arg(1 << 20);

// ISA-L's public routine without the wrapper, as the reference for the ratio printed at the end.
void BM_Crc32IscsiRaw(benchmark::State& state) {
  std::string data = RandomBytes(static_cast<size_t>(state.range(0)));
  uint32_t crc = 0;
  for (auto _ : state) {
    crc = crc32_iscsi(reinterpret_cast<unsigned char*>(&data[0]), static_cast<int>(data.size()), crc);
    benchmark::DoNotOptimize(crc);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Crc32IscsiRaw)->Arg(4096)->Arg(1 << 20);

void BM_Crc32cTable(benchmark::State& state) {
  const std::string data = RandomBytes(static_cast<size_t>(state.range(0)));
  uint32_t crc = 0;
  for (auto _ : state) {
    crc = crc32c_soft_sctp(crc, data.data(), static_cast<uint32_t>(data.size()));
    benchmark::DoNotOptimize(crc);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Crc32cTable)->Arg(4096)->Arg(1 << 20);

// A slice filled by appends: one piece per 32 KiB block.
void BM_Crc32cSlice(benchmark::State& state) {
  quarn::tarn::common::crc32_init();
  IOSlice slice;
  quarn::tarn::bench::MustAppend(&slice, RandomBytes(static_cast<size_t>(state.range(0))));
  for (auto _ : state) benchmark::DoNotOptimize(quarn::tarn::common::crc32v(slice));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Crc32cSlice)->Arg(4096)->Arg(1 << 20);

void BM_SampleCrc32v2_1k(benchmark::State& state) {
  quarn::tarn::common::crc32_init();
  IOSlice slice;
  quarn::tarn::bench::MustAppend(&slice, RandomBytes(static_cast<size_t>(state.range(0))));
  for (auto _ : state) benchmark::DoNotOptimize(quarn::tarn::common::SampleCrc32v2_1k(slice));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_SampleCrc32v2_1k)->Arg(1 << 20);

// Small appends share the thread's block and extend one piece.
void BM_IOSliceAppend(benchmark::State& state) {
  const std::string chunk = RandomBytes(static_cast<size_t>(state.range(0)));
  IOSlice slice;
  for (auto _ : state) {
    quarn::tarn::bench::MustAppend(&slice, chunk);
    if (slice.size() >= (1 << 20)) slice.clear();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_IOSliceAppend)->Arg(64)->Arg(4096);

// Cutting moves piece descriptions only: the cost does not depend on the bytes.
void BM_IOSliceCutn(benchmark::State& state) {
  IOSlice source;
  quarn::tarn::bench::MustAppend(&source, RandomBytes(1 << 20));
  IOSlice work;
  IOSlice out;
  for (auto _ : state) {
    if (work.size() < static_cast<uint64_t>(state.range(0))) {
      work = source;
      out.clear();
    }
    work.cutn(&out, static_cast<size_t>(state.range(0)));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_IOSliceCutn)->Arg(100)->Arg(4096);

}  // namespace

int main(int argc, char** argv) {
  return quarn::tarn::bench::RunWithRatios(
      argc, argv, {{"CRC-32C wrapper vs raw crc32_iscsi at bytes", "BM_Crc32c/", "BM_Crc32IscsiRaw/"}});
}
