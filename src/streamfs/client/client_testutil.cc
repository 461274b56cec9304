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
  saved_configs_ = *configs->configs;
  saved_masters_ = configs->cc_options->fm_addr_list;
  // Short pauses: the tests wait for events, and the defaults would only make them slow.
  configs->configs->sfs_client_apply_id_retry_msec = 20;
  configs->configs->sfs_client_heartbeat_retry_interval_msec = 50;
  configs->configs->sfs_client_op_retry_period_ms = 1;
  configs->configs->sfs_client_brpc_timeout_ms = 2000;
  configs->configs->sfs_client_heartbeat_timeout_ms = 300;
  store_ = std::make_shared<sim::SimChunkStore>();
  store::cc::PoolInfo pool;
  pool.pool_id = 3;
  pool.pool_name = "data";
  store_->AddPool(pool);
  auto last = last_store_;
  ChunkClientWrapper::SetInstanceMaker([last, pool] {
    auto store = std::make_shared<sim::SimChunkStore>();
    store->AddPool(pool);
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
  masters_.push_back(std::make_unique<sim::FsMasterSim>(ip + ":" + std::to_string(sim::FreeLoopbackPort(ip))));
  sim::FsMasterSim* master = masters_.back().get();
  master->AddFileSystem(Fs1(7));
  if (start) {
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
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> finished = done->get_future();
  ASSERT_EQ(client->co_env()->Run([fn, done] {
    fn();
    done->set_value();
  }),
            0);
  finished.wait();
}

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

}  // namespace testutil
}  // namespace client
}  // namespace streamfs
}  // namespace tarn
}  // namespace quarn
