// The stream file-system client's hot paths: a file-system map path lookup over 1,024 name shards
// (split, name check, binary search, address); one job through the polling thread's work queue (submit,
// then process); metadata-server calls per second to one simulated server, channel cache on and off;
// 1 MiB chunk appends through the append coroutine into the in-memory chunk store, MB/s.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "streamfs/client/client_configs.h"
#include "streamfs/client/coroutines/co_env_testutil.h"
#include "streamfs/client/coroutines/co_mds.h"
#include "streamfs/client/coroutines/co_store.h"
#include "streamfs/client/work_queue.h"
#include "tests/sim/mds_sim.h"
#include "tests/sim/sim_chunk_store.h"
#include "streamfs/common/fs_map.h"
#include "streamfs_type.pb.h"
#include "tarn_log.h"

namespace {

using quarn::tarn::streamfs::FSMap;
using quarn::tarn::streamfs::PathInfo;
using quarn::tarn::streamfs::client::kJobPrioUser;
using quarn::tarn::streamfs::client::WorkQueue;

constexpr int kShards = 1024;

std::string Bound(int i) {
  char name[32];
  std::snprintf(name, sizeof(name), "/fs/d%04d", i);
  return name;
}

void BM_PathLookup(benchmark::State& state) {
  ::streamfs::GetFsMapResponse response;
  ::streamfs::FsMapInfo* info = response.mutable_fsmap_info();
  info->set_fs_name("fs");
  for (int i = 0; i < kShards; ++i) {
    ::streamfs::ShardRangeInFsMap* shard = info->add_shardrange_list();
    shard->set_start(i == 0 ? "/fs" : Bound(i));
    shard->set_end(i == kShards - 1 ? "" : Bound(i + 1));
    shard->set_mds_id(i % 16);
  }
  for (int m = 0; m < 16; ++m) {
    ::streamfs::MdsAddrInFsMap* addr = info->add_mds_addr_list();
    addr->set_mds_id(m);
    addr->set_addr("10.0.0." + std::to_string(m) + ":7000");
  }
  FSMap map;
  map.DecodeFsMap(&response);
  int i = 0;
  PathInfo found;
  for (auto _ : state) {
    const std::string path = Bound(i) + "/file";
    if (!map.QueryMdsByPath(path, &found)) state.SkipWithError("lookup failed");
    benchmark::DoNotOptimize(found);
    i = (i + 37) % kShards;
  }
}
BENCHMARK(BM_PathLookup);

void BM_JobSubmitAndProcess(benchmark::State& state) {
  WorkQueue queue;
  uint64_t ran = 0;
  for (auto _ : state) {
    queue.SubmitJob([&ran] { ++ran; }, kJobPrioUser);
    queue.Process(1);
  }
  benchmark::DoNotOptimize(ran);
}
BENCHMARK(BM_JobSubmitAndProcess);

using quarn::tarn::streamfs::client::ClientConfigs;
using quarn::tarn::streamfs::client::CoAllocChunk_Store;
using quarn::tarn::streamfs::client::CoAppendChunk_Store;
using quarn::tarn::streamfs::client::CoDealQueryPathBRPC_MDS;
using quarn::tarn::streamfs::client::NamesShardInfo;

// One query-path call per iteration to a metadata server on loopback; arg 1: channel cache on.
void BM_MdsCall(benchmark::State& state) {
  ClientConfigs::GetInstance()->configs->sfs_client_enable_brpc_channel_cache = state.range(0) != 0;
  quarn::tarn::sim::MdsSim mds("127.0.3.1:" + std::to_string(quarn::tarn::sim::FreeLoopbackPort("127.0.3.1")), 1);
  if (!mds.Start().Ok()) {
    state.SkipWithError("mds_sim did not start");
    return;
  }
  mds.AddDir("fs/a");
  quarn::tarn::streamfs::PathInfo info;
  info.mds_addr = mds.name();
  NamesShardInfo shard;
  shard.FromMapPathInfo(&info, 1, 1);
  quarn::tarn::streamfs::client::testutil::ThreadEnv env;
  bool exist = false;
  for (auto _ : state) {
    if (env.Call(std::make_shared<CoDealQueryPathBRPC_MDS>(shard, "fs/a", &exist)) != 0) {
      state.SkipWithError("call failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  ClientConfigs::GetInstance()->configs->sfs_client_enable_brpc_channel_cache = true;
}
BENCHMARK(BM_MdsCall)->Arg(1)->Arg(0)->UseRealTime();

// 1 MiB appends to one chunk, each completed and resumed as the polling loop would.
void BM_AppendChunk1MiB(benchmark::State& state) {
  auto chunks = std::make_shared<quarn::tarn::sim::SimChunkStore>();
  quarn::tarn::store::cc::PoolInfo pool;
  pool.pool_id = 1;
  chunks->AddPool(pool);
  quarn::tarn::streamfs::client::testutil::ManualEnv env;
  auto run = [&](std::shared_ptr<quarn::tarn::common::coroutine::CoroutineBase> co) {
    int result = -1;
    env.Spawn(std::move(co), [&result](quarn::tarn::common::coroutine::CoroutineBase*, int r) { result = r; });
    env.Drain();
    chunks->ProcessCompletion(1);
    env.Drain();
    return result;
  };
  const std::string data(1 << 20, 'x');
  uint32_t offset = 0;
  uint64_t chunk = 0;
  for (auto _ : state) {
    if (chunk == 0 || offset > (1u << 30)) {
      state.PauseTiming();
      auto alloc = std::make_shared<CoAllocChunk_Store>(chunks, 1, 1);
      run(alloc);
      chunk = alloc->chunk_ids().at(0);
      offset = 0;
      state.ResumeTiming();
    }
    if (run(std::make_shared<CoAppendChunk_Store>(chunks, chunk, offset, data.size(), data.data())) != 0) {
      state.SkipWithError("append failed");
      break;
    }
    offset += data.size();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(data.size()));
}
BENCHMARK(BM_AppendChunk1MiB);

}  // namespace

int main(int argc, char** argv) {
  quarn::tarn::Logger::SetCoreSeverityLvl(4);  // the calls' trace records would dominate
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
