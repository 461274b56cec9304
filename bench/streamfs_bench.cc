// The stream file-system client's hot paths: a file-system map path lookup over 1,024 name shards
// (split, name check, binary search, address); one job through the polling thread's work queue (submit,
// then process); metadata-server calls per second to one simulated server, channel cache on and off;
// 1 MiB chunk appends through the append coroutine into the in-memory chunk store, MB/s; 1 MiB file
// appends and positional reads through the synchronous facade (a started client, a simulated
// file-system master and metadata server on loopback, the in-memory chunk store behind the bridge),
// MB/s and the time per call.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "streamfs/client/client.h"
#include "streamfs/client/client_configs.h"
#include "streamfs/client/coroutines/co_env_testutil.h"
#include "streamfs/client/coroutines/co_mds.h"
#include "streamfs/client/coroutines/co_store.h"
#include "streamfs/client/libstreamfsclient/libstreamfsclient.h"
#include "streamfs/client/work_queue.h"
#include "tests/sim/fs_master_sim.h"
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

// A facade with fs1 mounted against one simulated master and metadata server, its chunks 64 MiB in the
// in-memory store, and one file open for reading and writing.
class FacadeRig {
 public:
  FacadeRig() {
    using quarn::tarn::sim::FreeLoopbackPort;
    master_ = std::make_unique<quarn::tarn::sim::FsMasterSim>("127.0.3.2:" + std::to_string(FreeLoopbackPort("127.0.3.2")));
    mds_ = std::make_unique<quarn::tarn::sim::MdsSim>("127.0.3.3:" + std::to_string(FreeLoopbackPort("127.0.3.3")), 1);
    if (!master_->Start().Ok() || !mds_->Start().Ok()) return;
    quarn::tarn::sim::FsMasterSim::FileSystem fs;
    fs.info.set_fs_name("fs1");
    fs.info.set_fs_id(1);
    fs.info.set_data_pool_id(3);
    fs.info.set_map_version(7);
    fs.map.set_fs_name("fs1");
    fs.map.set_fs_id(1);
    fs.map.set_data_pool_id(3);
    fs.map.set_map_version(7);
    ::streamfs::ShardRangeInFsMap* shard = fs.map.add_shardrange_list();
    shard->set_start("fs1");
    shard->set_mds_id(1);
    ::streamfs::InodePrefixInFsMap* inodes = fs.map.add_inodeprefix_list();
    inodes->set_inode_prefix_id(1);
    inodes->set_mds_id(1);
    ::streamfs::MdsAddrInFsMap* addr = fs.map.add_mds_addr_list();
    addr->set_mds_id(1);
    addr->set_addr(mds_->name());
    master_->AddFileSystem(fs);
    // The library's set-up reads the configuration once; the master list is set after it.
    quarn::tarn::store::fc::StreamFSClient::GlobalInitOpt();
    ClientConfigs::GetInstance()->cc_options->fm_addr_list = {master_->name()};
    quarn::tarn::streamfs::client::ChunkClientWrapper::SetInstanceMaker([] {
      auto store = std::make_shared<quarn::tarn::sim::SimChunkStore>();
      quarn::tarn::store::cc::PoolInfo pool;
      pool.pool_id = 3;
      pool.chunk_size = 64u << 20;
      store->AddPool(pool);
      return store;
    });
    if (facade_.Init() != 0 || facade_.client()->state() != 2) return;
    fsid_ = facade_.MountFS(3, "fs1");
    if (fsid_ <= 0) return;
    fd_ = facade_.OpenFile(fsid_, "/bench", quarn::tarn::store::fc::kFileAuthReadWrite);
  }
  ~FacadeRig() {
    facade_.UnInit();
    quarn::tarn::streamfs::client::ChunkClientWrapper::SetInstanceMaker(nullptr);
  }
  bool ready() const { return fd_ > 0; }
  quarn::tarn::store::fc::StreamFSClient& facade() { return facade_; }
  int fd() const { return fd_; }

 private:
  std::unique_ptr<quarn::tarn::sim::FsMasterSim> master_;
  std::unique_ptr<quarn::tarn::sim::MdsSim> mds_;
  quarn::tarn::store::fc::StreamFSClient facade_;
  int fsid_ = 0;
  int fd_ = 0;
};

// 1 MiB appends to one file through the facade; new chunks are taken and recorded as they fill.
void BM_FacadeAppend1MiB(benchmark::State& state) {
  FacadeRig rig;
  if (!rig.ready()) {
    state.SkipWithError("the facade did not open its file");
    return;
  }
  const std::string data(1 << 20, 'x');
  for (auto _ : state) {
    if (rig.facade().Append(rig.fd(), data.data(), data.size()) != static_cast<int64_t>(data.size())) {
      state.SkipWithError("append failed");
      break;
    }
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(data.size()));
}
BENCHMARK(BM_FacadeAppend1MiB)->UseRealTime();

// 1 MiB positional reads through the facade over a 256 MiB file (four chunks), offsets stepping by an
// odd number of KiB so that some reads span two chunks.
void BM_FacadePread1MiB(benchmark::State& state) {
  FacadeRig rig;
  if (!rig.ready()) {
    state.SkipWithError("the facade did not open its file");
    return;
  }
  const std::string data(1 << 20, 'y');
  constexpr uint64_t kFileMiB = 256;
  for (uint64_t i = 0; i < kFileMiB; ++i) {
    if (rig.facade().Append(rig.fd(), data.data(), data.size()) != static_cast<int64_t>(data.size())) {
      state.SkipWithError("filling the file failed");
      return;
    }
  }
  std::string buf(data.size(), '\0');
  uint64_t offset = 0;
  for (auto _ : state) {
    if (rig.facade().Pread(rig.fd(), offset, buf.size(), buf.data()) != static_cast<int64_t>(buf.size())) {
      state.SkipWithError("read failed");
      break;
    }
    offset = (offset + 777 * 1024) % ((kFileMiB - 1) << 20);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(buf.size()));
}
BENCHMARK(BM_FacadePread1MiB)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  quarn::tarn::Logger::SetCoreSeverityLvl(4);  // the calls' trace records would dominate
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
