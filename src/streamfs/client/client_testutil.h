// The stream file-system client's test setup: settings changed for one test and restored, simulated
// file-system masters on loopback hosts serving "fs1", the in-memory chunk store behind every new
// client's bridge, and the two ways to run code where the client's work runs: on a started client's
// polling thread, or by driving a client that was never started on the test's own thread.
//
// Thread safety: the fixture belongs to the test thread.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/configs.h"
#include "streamfs/client/client.h"
#include "streamfs/client/libstreamfsclient/libstreamfsclient.h"
#include "tests/sim/fs_master_sim.h"
#include "tests/sim/mds_sim.h"
#include "tests/sim/sim_chunk_store.h"

namespace quarn {
namespace tarn {
namespace streamfs {
namespace client {
namespace testutil {

// fs1: id 1, data pool 3, metadata pool 7, fs version 4, map version `map_version`.
sim::FsMasterSim::FileSystem Fs1(uint64_t map_version);
::streamfs::FsMapInfo Fs1Map(uint64_t map_version);

class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // A file-system master on 127.0.0.<host> (a free port), serving fs1 at map version 7; started when
  // `start`. The address is known either way.
  sim::FsMasterSim* AddMaster(int host, bool start = true);
  // The masters' addresses become the clients' master list.
  void UseMasters(const std::vector<sim::FsMasterSim*>& masters);
  // Runs `fn` on the started client's polling thread and waits for it.
  static void OnPollingThread(const std::shared_ptr<Client>& client, std::function<void()> fn);
  // Runs an unstarted client's queue and the store's completions on this thread until `done` (false
  // after 10 s, a safety net).
  bool Drive(const std::shared_ptr<Client>& client, const std::function<bool()>& done);
  // The chunk store behind the last bridge made (each client gets a new one on its polling thread).
  std::shared_ptr<sim::SimChunkStore> last_store() const { return *last_store_; }

  std::shared_ptr<sim::SimChunkStore> store_;  // for unstarted clients and hand-built file systems
  // The data pool of every store made; tests may change it before a client starts.
  std::shared_ptr<store::cc::PoolInfo> pool_ = std::make_shared<store::cc::PoolInfo>();
  common::Configs saved_configs_{"streamfs_client"};
  std::vector<std::string> saved_masters_;
  std::vector<std::unique_ptr<sim::FsMasterSim>> masters_;
  std::shared_ptr<std::shared_ptr<sim::SimChunkStore>> last_store_ =
      std::make_shared<std::shared_ptr<sim::SimChunkStore>>();
};

// fs1 served by three metadata servers on 127.0.4.1-3 (`mds_[0..2]`): name shards ["fs1", "fs1/l/m"),
// ["fs1/l/m", "fs1/l/t") and ["fs1/l/t", no end), and inode prefixes 1, 2 and 3, each server holding its
// own. The data pool's chunks hold 64 MiB. Start() brings up the facade and mounts fs1.
class ShardedFsTest : public ClientTest {
 protected:
  void SetUp() override;
  void TearDown() override;
  // The map the master serves (map version 7); `invalid` marks it so.
  ::streamfs::FsMapInfo ShardedMap(bool invalid) const;
  // Init and MountFS through the facade; the mounted id in fsid_.
  void Start();
  // The methods server `i` received, in order.
  std::vector<std::string> Methods(int i) const;
  // The client's chunk store (its polling thread's).
  sim::SimChunkStore& Store() { return *last_store(); }

  sim::FsMasterSim* master_ = nullptr;
  std::vector<std::unique_ptr<sim::MdsSim>> mds_;
  std::unique_ptr<store::fc::StreamFSClient> facade_;
  int fsid_ = 0;
};

}  // namespace testutil
}  // namespace client
}  // namespace streamfs
}  // namespace tarn
}  // namespace quarn
