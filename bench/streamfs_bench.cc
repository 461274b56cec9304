// The stream file-system client's hot paths: a file-system map path lookup over 1,024 name shards
// (split, name check, binary search, address), and one job through the polling thread's work queue
// (submit, then process). ns per operation.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "streamfs/client/work_queue.h"
#include "streamfs/common/fs_map.h"
#include "streamfs_type.pb.h"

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

}  // namespace

BENCHMARK_MAIN();
