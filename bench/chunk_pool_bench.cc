// The pools' replicated data path against a simulated chunk master and three simulated chunk servers on
// loopback, over RPC, the engine driven on the benchmark's thread.
//   BM_ReplicatedAppend/<bytes>: synchronous appends of that size to one chunk (a fresh chunk when it is
//   full); MB/s of user data (each byte goes to three replicas).
//   BM_ReplicaRead/<bytes>: synchronous reads of that size from a chunk the servers hold; MB/s.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "store/client/chunkclient/chunkclientimpl.h"
#include "store/client/chunkclient/pool.h"
#include "tests/sim/chunk_master_sim.h"
#include "tests/sim/chunk_server_sim.h"

namespace quarn {
namespace tarn {
namespace store {
namespace cc {
namespace {

constexpr uint32_t kPoolId = 5;
constexpr uint32_t kChunkSize = 64u << 20;

// Three chunk servers, a master serving one replicated pool on them, and an engine with its map.
class Cluster {
 public:
  Cluster() {
    std::vector<std::string> disks;
    for (int i = 0; i < 3; ++i) {
      const std::string ip = "127.0.46." + std::to_string(i + 1);
      servers_.push_back(std::make_unique<sim::ChunkServerSim>(ip + ":" + std::to_string(sim::FreeLoopbackPort(ip))));
      if (!servers_.back()->Start().Ok()) return;
      disks.push_back(servers_.back()->name());
    }
    sim::ChunkMasterSim::Pool pool;
    pool.id = kPoolId;
    pool.pg_count = 1;
    pool.levels = {{3, 0}};
    pool.vdisks = disks;
    pool.chunk_size = kChunkSize;
    master_ = std::make_unique<sim::ChunkMasterSim>("127.0.46.9:" + std::to_string(sim::FreeLoopbackPort("127.0.46.9")),
                                                    std::vector<sim::ChunkMasterSim::Pool>{pool});
    if (!master_->Start().Ok()) return;
    options_.cm_addr_list = {master_->name()};
    options_.updatecdmap_interval_ms = 3600 * 1000;
    engine_ = std::make_unique<ChunkClientImpl>(options_.cm_addr_list, 0, true);
    if (engine_->Init(&options_) != 0) return;
    PoolInfo info;
    ok_ = engine_->OpenPool(kPoolId, &info) == 0;
  }
  bool ok() const { return ok_; }
  Pool* pool() { return engine_->GetPool(kPoolId); }
  uint64_t NewChunk() {
    std::vector<uint64_t> ids;
    return pool()->AllocChunk(1, &ids) == 0 && !ids.empty() ? ids[0] : 0;
  }
  void Put(uint64_t chunk_id, const std::string& data) {
    for (uint32_t i = 0; i < 3; ++i) servers_[i]->Put(i + 1, chunk_id, data);
  }

 private:
  std::vector<std::unique_ptr<sim::ChunkServerSim>> servers_;
  std::unique_ptr<sim::ChunkMasterSim> master_;
  ChunkClientOptions options_;
  std::unique_ptr<ChunkClientImpl> engine_;
  bool ok_ = false;
};

void BM_ReplicatedAppend(benchmark::State& state) {
  Cluster cluster;
  if (!cluster.ok()) return state.SkipWithError("simulated cluster did not start");
  const size_t size = static_cast<size_t>(state.range(0));
  common::IOSlice data;
  data.append(std::string(size, 'a'));
  uint64_t chunk = cluster.NewChunk();
  uint64_t written = 0;
  for (auto _ : state) {
    if (written + size > kChunkSize) {
      chunk = cluster.NewChunk();
      written = 0;
    }
    uint32_t length = 0;
    if (cluster.pool()->AppendChunk(chunk, data, common::IOSlice(), &length) != 0) {
      return state.SkipWithError("append failed");
    }
    written += size;
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}
BENCHMARK(BM_ReplicatedAppend)->Arg(4096)->Arg(65536)->Arg(1 << 20)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_ReplicaRead(benchmark::State& state) {
  Cluster cluster;
  if (!cluster.ok()) return state.SkipWithError("simulated cluster did not start");
  const uint32_t size = static_cast<uint32_t>(state.range(0));
  const uint64_t chunk = (static_cast<uint64_t>(kPoolId) << 56) | 1;
  cluster.Put(chunk, std::string(size, 'r'));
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

BENCHMARK_MAIN();
