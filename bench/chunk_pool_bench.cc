// The pools' replicated data path against a simulated chunk master and three simulated chunk servers on
// loopback, over RPC, the engine driven on the benchmark's thread, beside its anchor in the same harness.
//   BM_ReplicatedAppend/<bytes>: synchronous appends (Pool::AppendChunk) of that size to one chunk of
//   64 MiB (a fresh chunk when it is full); MB/s of user data (each byte goes to three replicas), p50_us and
//   p99_us of one append.
//   BM_ServerClientAppend/<bytes>: the anchor, the same appends made straight with the chunk-server client
//   the pool sends through (the engine's own, SendReplicaAppendChunkRequestWithBrpc to each of the three
//   vdisks, at the chunk's offset): the same servers, chunk size, data and fresh-chunk rule, each append
//   timed from its start to its last reply, and the same kind of wait (a few empty checks, then a
//   condition variable woken by a reply) as the pool's synchronous call. What it leaves out is the pool's
//   own work: the chunk's state, the engine's queue and the hand-off of each reply to the calling thread.
//   BM_ReplicaRead/<bytes>: synchronous reads of that size from a chunk the servers hold; MB/s.
// After the table: the load before and after, and the pool's append throughput over the anchor's per size.
// Alternate the rounds:
//   build/bench/chunk_pool_bench --benchmark_filter=Append --benchmark_repetitions=3 \
//     --benchmark_enable_random_interleaving=true --benchmark_counters_tabular=true
#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "bench/bench_main.h"
#include "bench/chunk_sim_cluster.h"
#include "rpc/controller.h"
#include "store/client/common/chunkserverclient/chunk_server_client.h"

namespace quarn {
namespace tarn {
namespace store {
namespace cc {
namespace {

constexpr uint32_t kPoolId = 5;
constexpr uint32_t kReplicas = 3;
constexpr uint32_t kChunkSize = 64u << 20;
// Empty checks a waiting append makes before it sleeps (as many as the pool's synchronous call makes).
constexpr int kSpinChecks = 64;

sim::ChunkMasterSim::Pool ReplicatedPool() {
  sim::ChunkMasterSim::Pool pool;
  pool.id = kPoolId;
  pool.pg_count = 1;
  pool.levels = {{kReplicas, 0}};
  pool.chunk_size = kChunkSize;
  return pool;
}

void BM_ReplicatedAppend(benchmark::State& state) {
  bench::SimCluster cluster(ReplicatedPool(), kReplicas, "127.0.46.");
  bench::RunAppends(state, &cluster, kChunkSize);
}
BENCHMARK(BM_ReplicatedAppend)->Arg(4096)->Arg(65536)->Arg(1 << 20)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The replies of one append: the last one wakes the waiter.
class ReplyWait {
 public:
  void Reset(uint32_t n) {
    left_.store(n);
    failed_.store(false);
  }
  void Done(int ret) {
    if (ret != 0) failed_.store(true);
    if (left_.fetch_sub(1) == 1) {
      std::lock_guard<std::mutex> lock(mu_);
      cv_.notify_one();
    }
  }
  // True when every reply succeeded.
  bool Wait() {
    for (int i = 0; i < kSpinChecks && left_.load() != 0; ++i) {
    }
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [this] { return left_.load() == 0; });
    return !failed_.load();
  }

 private:
  std::atomic<uint32_t> left_{0};
  std::atomic<bool> failed_{false};
  std::mutex mu_;
  std::condition_variable cv_;
};

void BM_ServerClientAppend(benchmark::State& state) {
  bench::SimCluster cluster(ReplicatedPool(), kReplicas, "127.0.46.");
  if (ChunkClientImpl::p_instance == nullptr) return state.SkipWithError("no engine");
  ChunkServerClient* client = ChunkClientImpl::p_instance->cs_client();
  ReplyWait wait;
  ReplicaChunkIORequest append;
  const common::IOSlice meta;
  bench::RunAppendLoop(state, &cluster, kChunkSize, [&](uint64_t chunk, uint64_t offset, const common::IOSlice& data) {
    append = ReplicaChunkIORequest();
    append.chunk_id = chunk;
    append.offset = static_cast<uint32_t>(offset);
    append.data_length = static_cast<uint32_t>(data.size());
    append.logical_chunk_size = static_cast<uint32_t>(offset + data.size());
    append.replica_cnt = kReplicas;
    wait.Reset(kReplicas);
    for (uint32_t i = 0; i < kReplicas; ++i) {
      LocalDiskAddress target;
      target.disk_id = i + 1;
      const int r = client->SendReplicaAppendChunkRequestWithBrpc(
          &append, data, meta, target,
          [&wait](int ret, ReplicaChunkIORequest*, rpc::Controller* cntl, ::store::ChunkIOResponse* response) {
            delete cntl;
            delete response;
            wait.Done(ret);
          });
      if (r != 0) wait.Done(r);
    }
    return wait.Wait() ? 0 : -1;
  });
}
BENCHMARK(BM_ServerClientAppend)->Arg(4096)->Arg(65536)->Arg(1 << 20)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_ReplicaRead(benchmark::State& state) {
  bench::SimCluster cluster(ReplicatedPool(), kReplicas, "127.0.46.");
  if (!cluster.ok()) return state.SkipWithError("simulated cluster did not start");
  const uint32_t size = static_cast<uint32_t>(state.range(0));
  const uint64_t chunk = (static_cast<uint64_t>(kPoolId) << 56) | 1;
  for (uint32_t i = 0; i < kReplicas; ++i) cluster.server(i)->Put(i + 1, chunk, std::string(size, 'r'));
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

// As a serving process would run, each append figure beside its anchor's.
int main(int argc, char** argv) {
  return quarn::tarn::bench::RunAsServing(
      argc, argv, {{"replicated append x3, pool vs chunk-server client, bytes", "BM_ReplicatedAppend/",
                    "BM_ServerClientAppend/"}});
}
