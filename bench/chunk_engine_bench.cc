// The chunk client engine's job path and the thread-safe client's round trips.
//   BM_SubmitAndProcess: 4 producer threads queue jobs with SubmitAsyncJob while the owner thread runs
//   them with ProcessCompletion; jobs/s.
//   BM_SafeListPoolsInfo: SafeChunkClient::ListPoolsInfo against a simulated chunk master on loopback;
//   round trips/s.
#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "store/client/chunkclient/chunkclientimpl.h"
#include "store/client/chunkclient/safechunkclientimpl.h"
#include "tests/sim/chunk_master_sim.h"

namespace quarn {
namespace tarn {
namespace store {
namespace cc {
namespace {

void BM_SubmitAndProcess(benchmark::State& state) {
  constexpr int kProducers = 4;
  const int per_producer = static_cast<int>(state.range(0));
  ChunkClientImpl engine({"127.0.0.1:1"}, 0, true);  // never initialised: jobs only
  std::atomic<int64_t> ran{0};
  for (auto _ : state) {
    const int64_t target = ran.load() + static_cast<int64_t>(kProducers) * per_producer;
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
      producers.emplace_back([&] {
        for (int i = 0; i < per_producer; ++i) {
          auto* job = new ChunkClientImpl::Job;
          job->job = [&ran] { ran.fetch_add(1, std::memory_order_relaxed); };
          engine.SubmitAsyncJob(job);
        }
      });
    }
    while (ran.load(std::memory_order_relaxed) < target) engine.ProcessCompletion(256);
    for (std::thread& t : producers) t.join();
  }
  state.SetItemsProcessed(state.iterations() * kProducers * per_producer);
}
BENCHMARK(BM_SubmitAndProcess)->Arg(10000)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_SafeListPoolsInfo(benchmark::State& state) {
  sim::ChunkMasterSim::Pool pool;
  pool.id = 1;
  pool.vdisks = {"10.3.0.1:9100"};
  sim::ChunkMasterSim master("127.0.43.9:9210", {pool});
  if (!master.Start().Ok()) {
    state.SkipWithError("chunk master simulator did not start");
    return;
  }
  ChunkClientOptions* options = ChunkClientOptions::GetInstance();
  options->cm_addr_list = {master.name()};
  options->use_brpc = true;
  SafeChunkClient client;
  if (client.Init() != 0) {
    state.SkipWithError("SafeChunkClient::Init failed");
    return;
  }
  for (auto _ : state) {
    std::vector<PoolInfo> pools;
    if (client.ListPoolsInfo(&pools) != 0) state.SkipWithError("listing failed");
    benchmark::DoNotOptimize(pools);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SafeListPoolsInfo)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace cc
}  // namespace store
}  // namespace tarn
}  // namespace quarn

BENCHMARK_MAIN();
