// The simulated cluster of the chunk-pool benchmarks: chunk servers on loopback, a chunk master serving
// one pool on them, and an engine (over RPC, driven on the benchmark's thread) with the pool open; and
// the synchronous append loop they measure, which the pool and its anchors share.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "bench/bench_util.h"
#include "store/client/chunkclient/chunkclientimpl.h"
#include "store/client/chunkclient/pool.h"
#include "tests/sim/chunk_master_sim.h"
#include "tests/sim/chunk_server_sim.h"

namespace quarn {
namespace tarn {
namespace store {
namespace cc {
namespace bench {

class SimCluster {
 public:
  // `pool.vdisks` is filled with the servers (`servers` of them on `ip_prefix`1, 2, ...).
  SimCluster(sim::ChunkMasterSim::Pool pool, int servers, const std::string& ip_prefix) : pool_id_(pool.id) {
    for (int i = 0; i < servers; ++i) {
      const std::string ip = ip_prefix + std::to_string(i + 1);
      servers_.push_back(std::make_unique<sim::ChunkServerSim>(ip + ":" + std::to_string(sim::FreeLoopbackPort(ip))));
      if (!servers_.back()->Start().Ok()) return;
      pool.vdisks.push_back(servers_.back()->name());
    }
    const std::string master_ip = ip_prefix + "9";
    master_ = std::make_unique<sim::ChunkMasterSim>(master_ip + ":" + std::to_string(sim::FreeLoopbackPort(master_ip)),
                                                    std::vector<sim::ChunkMasterSim::Pool>{pool});
    if (!master_->Start().Ok()) return;
    options_.cm_addr_list = {master_->name()};
    options_.updatecdmap_interval_ms = 3600 * 1000;
    engine_ = std::make_unique<ChunkClientImpl>(options_.cm_addr_list, 0, true);
    if (engine_->Init(&options_) != 0) return;
    PoolInfo info;
    ok_ = engine_->OpenPool(pool_id_, &info) == 0;
  }
  bool ok() const { return ok_; }
  Pool* pool() { return engine_->GetPool(pool_id_); }
  sim::ChunkServerSim* server(int i) { return servers_[i].get(); }
  uint64_t NewChunk() {
    std::vector<uint64_t> ids;
    return pool()->AllocChunk(1, &ids) == 0 && !ids.empty() ? ids[0] : 0;
  }
  // Frees what the servers hold of a chunk (its shards become empty). The pool has one PG whose shard i is
  // on vdisk i + 1, server i.
  void DropChunk(uint64_t chunk) {
    for (size_t i = 0; i < servers_.size(); ++i) servers_[i]->Put(static_cast<uint32_t>(i + 1), chunk, "");
  }

 private:
  uint64_t pool_id_;
  std::vector<std::unique_ptr<sim::ChunkServerSim>> servers_;
  std::unique_ptr<sim::ChunkMasterSim> master_;
  ChunkClientOptions options_;
  std::unique_ptr<ChunkClientImpl> engine_;
  bool ok_ = false;
};

// `n` bytes of a pattern that repeats only every 251 bytes, the data every append benchmark sends.
inline common::IOSlice AppendData(size_t n) {
  std::string bytes(n, '\0');
  for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<char>((i % 251) * 97 + 13);
  common::IOSlice data;
  ::quarn::tarn::bench::MustAppend(&data, bytes);
  return data;
}

// Synchronous appends of state.range(0) bytes (AppendData) to one chunk, each timed from its start to its
// completion by `append(chunk, offset, data)` (0 or an error); a fresh chunk when `chunk_size` would be
// passed, the full one's shards dropped from the servers, neither timed. Reports bytes/s of user data and
// the p50_us and p99_us of one append.
template <typename Append>
void RunAppendLoop(benchmark::State& state, SimCluster* cluster, uint64_t chunk_size, Append append) {
  if (!cluster->ok()) return state.SkipWithError("simulated cluster did not start");
  const size_t size = static_cast<size_t>(state.range(0));
  const common::IOSlice data = AppendData(size);
  uint64_t chunk = cluster->NewChunk();
  uint64_t written = 0;
  std::vector<double> latencies_us;
  for (auto _ : state) {
    if (written + size > chunk_size) {
      state.PauseTiming();
      cluster->DropChunk(chunk);
      chunk = cluster->NewChunk();
      written = 0;
      state.ResumeTiming();
    }
    const auto start = std::chrono::steady_clock::now();
    if (append(chunk, written, data) != 0) return state.SkipWithError("append failed");
    latencies_us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    written += size;
  }
  cluster->DropChunk(chunk);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
  std::sort(latencies_us.begin(), latencies_us.end());
  state.counters["p50_us"] = ::quarn::tarn::bench::Percentile(latencies_us, 500);
  state.counters["p99_us"] = ::quarn::tarn::bench::Percentile(latencies_us, 990);
}

// The pool's synchronous appends (Pool::AppendChunk) in RunAppendLoop.
inline void RunAppends(benchmark::State& state, SimCluster* cluster, uint64_t chunk_size) {
  RunAppendLoop(state, cluster, chunk_size, [cluster](uint64_t chunk, uint64_t, const common::IOSlice& data) {
    uint32_t length = 0;
    return cluster->pool()->AppendChunk(chunk, data, common::IOSlice(), &length);
  });
}

}  // namespace bench
}  // namespace cc
}  // namespace store
}  // namespace tarn
}  // namespace quarn
