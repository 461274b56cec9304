// The stream file-system client's test setup; see client_testutil.h.
#include "streamfs/client/client_testutil.h"

#include <future>
#include <thread>

#include "streamfs/client/client_configs.h"
#include "tarn_log.h"

namespace quarn {
namespace tarn {
namespace streamfs {
namespace client {
namespace testutil {

::streamfs::FsMapInfo Fs1Map(uint64_t map_version) {
  ::streamfs::FsMapInfo map;
  map.set_fs_name("fs1");
  map.set_fs_id(1);
  map.set_data_pool_id(3);
  map.set_meta_pool_id(7);
  map.set_fs_version(4);
  map.set_map_version(map_version);
  return map;
}

// The ids and versions are written twice, here into info and through Fs1Map into map, so change
// both together. Data pool 3 is also the pool_id that ClientTest::SetUp gives the simulated
// stores.
sim::FsMasterSim::FileSystem Fs1(uint64_t map_version) {
  sim::FsMasterSim::FileSystem fs;
  fs.info.set_fs_name("fs1");
  fs.info.set_fs_id(1);
  fs.info.set_data_pool_id(3);
  fs.info.set_meta_pool_id(7);
  fs.info.set_fs_version(4);
  fs.info.set_map_version(map_version);
  fs.map = Fs1Map(map_version);
  return fs;
}

void ClientTest::SetUp() {
  Logger::SetCoreSeverityLvl(0);
  ClientConfigs* configs = ClientConfigs::GetInstance();
  // Copied before the overrides below, because ClientConfigs is one shared instance and TearDown
  // writes these copies back for the next test.
  saved_configs_ = *configs->configs;
  saved_masters_ = configs->cc_options->fm_addr_list;
  // Short pauses: the tests wait for events, and the defaults would only make them slow.
  configs->configs->sfs_client_apply_id_retry_msec = 20;
  configs->configs->sfs_client_heartbeat_retry_interval_msec = 50;
  configs->configs->sfs_client_op_retry_period_ms = 1;
  configs->configs->sfs_client_brpc_timeout_ms = 2000;
  configs->configs->sfs_client_heartbeat_timeout_ms = 300;
  store_ = std::make_shared<sim::SimChunkStore>();
  pool_->pool_id = 3;
  pool_->pool_name = "data";
  store_->AddPool(*pool_);
  // The maker captures the two shared pointers, not the fixture, and reads *pool each time it
  // runs, so a change to pool_ before a client starts reaches that client's store. With two
  // clients, last_store() gives the store made last.
  auto last = last_store_;
  ChunkClientWrapper::SetInstanceMaker([last, pool = pool_] {
    auto store = std::make_shared<sim::SimChunkStore>();
    store->AddPool(*pool);
    *last = store;
    return store;
  });
}

void ClientTest::TearDown() {
  ChunkClientWrapper::SetInstanceMaker(nullptr);
  ClientConfigs* configs = ClientConfigs::GetInstance();
  *configs->configs = saved_configs_;
  configs->cc_options->fm_addr_list = saved_masters_;
  masters_.clear();
  Logger::SetCoreSeverityLvl(3);
}

sim::FsMasterSim* ClientTest::AddMaster(int host, bool start) {
  const std::string ip = "127.0.3." + std::to_string(host);
  // A master started later needs its address now: one on this process's own loopback address, where no
  // other process can take the port meanwhile.
  const std::string address =
      start ? ip + ":0" : sim::OwnLoopbackIp(host) + ":" + std::to_string(sim::FreeLoopbackPort(sim::OwnLoopbackIp(host)));
  masters_.push_back(std::make_unique<sim::FsMasterSim>(address));
  sim::FsMasterSim* master = masters_.back().get();
  master->AddFileSystem(Fs1(7));
  if (start) {
    // EXPECT and not ASSERT, since gtest's ASSERT macros return without a value and this function
    // has to return one.
    EXPECT_TRUE(master->Start().Ok());
  }
  return master;
}

void ClientTest::UseMasters(const std::vector<sim::FsMasterSim*>& masters) {
  std::vector<std::string>& list = ClientConfigs::GetInstance()->cc_options->fm_addr_list;
  list.clear();
  for (sim::FsMasterSim* master : masters) list.push_back(master->name());
}

void ClientTest::OnPollingThread(const std::shared_ptr<Client>& client, std::function<void()> fn) {
  // Shared with the closure because the wait below can end while set_value() is still running on
  // the polling thread; the closure's copy keeps the promise alive until it is done.
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> finished = done->get_future();
  ASSERT_EQ(client->co_env()->Run([fn, done] {
    fn();
    done->set_value();
  }),
            0);
  finished.wait();
}

// Steps both the queue and the store each turn, and sleeps only when neither had work. The
// condition is tested before the deadline, so one met in the last turn still counts.
bool ClientTest::Drive(const std::shared_ptr<Client>& client, const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    const uint64_t ran = client->work_queue()->Process(100);
    const int completed = store_->ProcessCompletion(100);
    if (ran == 0 && completed == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

void ShardedFsTest::SetUp() {
  ClientTest::SetUp();
  // Set after the base set-up, yet it reaches the facade's store, because the maker reads pool_
  // when it runs.
  pool_->chunk_size = 64u << 20;
  for (int i = 1; i <= 3; ++i) {
    const std::string ip = "127.0.4." + std::to_string(i);
    // Server ids 1 to 3 sit at mds_[0] to mds_[2]. ShardedMap relies on that offset and reads the
    // servers' names, so they are started before the map is built.
    mds_.push_back(std::make_unique<sim::MdsSim>(ip + ":0", i));
    ASSERT_TRUE(mds_.back()->Start().Ok());
  }
  master_ = AddMaster(5);
  sim::FsMasterSim::FileSystem fs = Fs1(7);
  fs.map = ShardedMap(false);
  master_->AddFileSystem(fs);
  // The library's set-up reads the configuration once; the masters are set after it.
  ASSERT_EQ(store::fc::StreamFSClient::GlobalInitOpt(), 0);
  UseMasters({master_});
}

void ShardedFsTest::TearDown() {
  // facade_ is null when a test never called Start(). The client goes down before the servers it
  // talks to.
  if (facade_ != nullptr) facade_->UnInit();
  facade_.reset();
  mds_.clear();
  ClientTest::TearDown();
}

::streamfs::FsMapInfo ShardedFsTest::ShardedMap(bool invalid) const {
  ::streamfs::FsMapInfo map = Fs1Map(7);
  map.set_is_invalid(invalid);
  // Neighbouring shards share a bound, so the ranges leave no gap. For i = 1: "fs1/l/m" to
  // "fs1/l/t", version 11, server 2, and inode prefix 2 with version 21.
  const char* bounds[] = {"fs1", "fs1/l/m", "fs1/l/t", ""};
  for (uint32_t i = 0; i < 3; ++i) {
    ::streamfs::ShardRangeInFsMap* shard = map.add_shardrange_list();
    shard->set_start(bounds[i]);
    shard->set_end(bounds[i + 1]);
    shard->set_version(10 + i);
    shard->set_mds_id(i + 1);
    ::streamfs::InodePrefixInFsMap* inodes = map.add_inodeprefix_list();
    inodes->set_inode_prefix_id(i + 1);
    inodes->set_mds_id(i + 1);
    inodes->set_version(20 + i);
    ::streamfs::MdsAddrInFsMap* addr = map.add_mds_addr_list();
    addr->set_mds_id(i + 1);
    addr->set_addr(mds_[i]->name());
  }
  return map;
}

void ShardedFsTest::Start() {
  facade_ = std::make_unique<store::fc::StreamFSClient>();
  // A failed ASSERT leaves only Start(); the calling test goes on unless it checks for the
  // failure.
  ASSERT_EQ(facade_->Init(), 0);
  ASSERT_EQ(facade_->client()->state(), 2);
  fsid_ = facade_->MountFS(3, "fs1");
  ASSERT_EQ(fsid_, 1);
}

std::vector<std::string> ShardedFsTest::Methods(int i) const {
  std::vector<std::string> methods;
  for (const sim::SimPeer::Received& r : mds_[i]->received()) methods.push_back(r.method);
  return methods;
}

}  // namespace testutil
}  // namespace client
}  // namespace streamfs
}  // namespace tarn
}  // namespace quarn
