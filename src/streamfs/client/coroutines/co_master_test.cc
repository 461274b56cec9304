// The stream file-system client's master calls against simulated file-system masters on loopback: the
// channel cache (shared by master calls, a heartbeat's own, off), results for unreachable, unknown and
// refusing masters, what each call reads and leaves, and the heartbeat's own time-out.
#include "streamfs/client/coroutines/co_master.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/log/log_capture_testutil.h"
#include "streamfs/client/coroutines/co_env_testutil.h"
#include "tests/sim/fs_master_sim.h"
#include "tarn_log.h"

namespace quarn {
namespace tarn {
namespace streamfs {
namespace client {
namespace {

class CoMasterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The tests count captured log lines, so the core level is set to 0 while they run; TearDown
    // sets it to 3.
    Logger::SetCoreSeverityLvl(0);
    // Port 0 lets the system choose a free port, so tests must take the address from Addr() once
    // the simulator has started.
    sim_ = std::make_unique<sim::FsMasterSim>("127.0.2.1:0");
    ASSERT_TRUE(sim_->Start().Ok());
    sim::FsMasterSim::FileSystem fs;
    fs.info.set_fs_name("fs1");
    fs.info.set_fs_id(5);
    fs.info.set_data_pool_id(2);
    fs.info.set_meta_pool_id(3);
    fs.info.set_fs_version(4);
    fs.info.set_map_version(6);
    fs.map.set_fs_name("fs1");
    sim_->AddFileSystem(fs);
  }
  void TearDown() override { Logger::SetCoreSeverityLvl(3); }

  std::string Addr() const { return sim_->name(); }

  // Members are destroyed in reverse order: the simulator goes first, then the environment joins
  // its thread.
  testutil::ThreadEnv env_;
  std::unique_ptr<sim::FsMasterSim> sim_;
};

TEST_F(CoMasterTest, ChannelsAreCachedPerAddressAndHeartbeatsKeepTheirOwn) {
  common::testutil::LogCapture logs;
  FsInfo info;
  ASSERT_EQ(env_.Call(std::make_shared<CoDealGetFSInfo_Master>(Addr(), "fs1", &info)), 0);
  EXPECT_EQ(info.fsid, 5u);
  EXPECT_EQ(info.meta_pool, 3u);
  EXPECT_EQ(info.map_ver, 6u);
  // Another kind of call to the same address, on the same thread, finds the channel the first call
  // made: one creation and one match in all.
  ASSERT_EQ(env_.Call(std::make_shared<CoDealGetFSMap_Master>(Addr(), 5)), 0);
  const std::string created = "Create new BRPC Channel. addr='" + Addr() + "'";
  const std::string matched = "BRPC Channel cache matched. addr='" + Addr() + "'";
  EXPECT_EQ(logs.Count(created), 1);
  EXPECT_EQ(logs.Count(matched), 1);
  std::map<unsigned int, unsigned long> versions;
  ASSERT_EQ(env_.Call(std::make_shared<CoDealClientHeartbeat_Master>(Addr(), 1, std::vector<unsigned int>{5}, versions)),
            0);
  // The count goes from 1 to 2 although the address is already cached, because the heartbeat looks
  // in a different cache.
  EXPECT_EQ(logs.Count(created), 2);  // a heartbeat's channel of its own

  ClientConfigs::GetInstance()->configs->sfs_client_enable_brpc_channel_cache = false;
  // This call logs a different address, so it adds nothing to the counts of `created` below.
  ASSERT_EQ(env_.Call(std::make_shared<CoDealGetFSMap_Master>("127.0.2.1:1", 5)), 12308);
  ASSERT_EQ(env_.Call(std::make_shared<CoDealGetFSMap_Master>(Addr(), 5)), 0);
  ASSERT_EQ(env_.Call(std::make_shared<CoDealGetFSMap_Master>(Addr(), 5)), 0);
  // With the cache off, both calls to Addr() make a channel: 2 + 2 = 4, while the matches stay at
  // 1.
  EXPECT_EQ(logs.Count(created), 4);
  EXPECT_EQ(logs.Count(matched), 1);
  // The configuration is shared by the whole process, so it is put back for later tests. The two
  // calls below also need the cache on to show that a channel whose set-up failed is not stored.
  ClientConfigs::GetInstance()->configs->sfs_client_enable_brpc_channel_cache = true;

  EXPECT_EQ(env_.Call(std::make_shared<CoDealGetFSMap_Master>("not an address", 5)), 12308);
  EXPECT_EQ(env_.Call(std::make_shared<CoDealGetFSMap_Master>("not an address", 5)), 12308);
  EXPECT_EQ(logs.Count("Init BRPC channel failed with r="), 2);  // nothing kept
}

TEST_F(CoMasterTest, FailuresAndWhatEachCallLeaves) {
  common::testutil::LogCapture logs;
  FsInfo info;
  info.name = "untouched";
  // The call itself succeeds here and the master refuses in its answer, so its r comes back
  // unchanged.
  ASSERT_TRUE(sim_->SetKnob("r=DealGetFSInfoRequest:12625").Ok());
  EXPECT_EQ(env_.Call(std::make_shared<CoDealGetFSInfo_Master>(Addr(), "fs1", &info)), 12625);
  EXPECT_EQ(info.name, "untouched");
  // Now the call fails before any r is delivered, and the failure is reported as 11301, no such
  // method.
  ASSERT_TRUE(sim_->SetKnob("fail=DealGetFSInfoRequest:1002").Ok());
  EXPECT_EQ(env_.Call(std::make_shared<CoDealGetFSInfo_Master>(Addr(), "fs1", &info)), 11301);

  ClientLeaseInfo lease;
  ASSERT_EQ(env_.Call(std::make_shared<CoDealApplyClientID_Master>(Addr(), "host_1_2", &lease)), 0);
  EXPECT_EQ(lease.client_id, 1u);
  EXPECT_EQ(lease.lease_length, 10u);

  ::streamfs::FsVersion first;
  first.set_fs_id(5);
  first.set_version(8);
  ::streamfs::FsVersion second = first;
  // The copy keeps id 5, so the answer names one file system twice, with versions 8 and 9; the
  // check below expects the first.
  second.set_version(9);
  sim_->SetVersions({first, second});
  std::map<unsigned int, unsigned long> versions;
  // The client id needs 33 bits on purpose: its low 32 bits are 7, which is what the simulator
  // must have received.
  ASSERT_EQ(env_.Call(std::make_shared<CoDealClientHeartbeat_Master>(Addr(), (uint64_t{1} << 32) + 7,
                                                                    std::vector<unsigned int>{5, 300}, versions)),
            0);
  EXPECT_EQ(versions[5], 8u);
  bool saw = false;
  for (const sim::SimPeer::Received& r : sim_->received()) {
    // Each heartbeat overwrites the flag, so the last one received decides.
    if (r.method == "DealClientHeartbeatRequest") saw = r.text.find("client_id: 7") != std::string::npos;
  }
  EXPECT_TRUE(saw);

  sim_->Stop();
  EXPECT_EQ(env_.Call(std::make_shared<CoDealGetFSInfo_Master>(Addr(), "fs1", &info)), 12308);
  // The two earlier failures of this call ended with 12625 and 11301, so exactly one line carries
  // 12308.
  EXPECT_EQ(logs.Count("Call Master interface 'DealGetFSInfo' on host:'" + Addr() +
                       "' failed with r=12308.(args: fs_name=fs1)"),
            1);
}

TEST_F(CoMasterTest, HeartbeatsHaveTheirOwnTimeOut) {
  ClientConfigs::GetInstance()->configs->sfs_client_heartbeat_timeout_ms = 200;
  // The simulator leaves the heartbeat unanswered, so the call can end only through its time-out.
  ASSERT_TRUE(sim_->SetKnob("silent=DealClientHeartbeatRequest").Ok());
  std::map<unsigned int, unsigned long> versions;
  const auto start = std::chrono::steady_clock::now();
  // A fresh address: the cached heartbeat channel of another test keeps its own options.
  EXPECT_EQ(env_.Call(std::make_shared<CoDealClientHeartbeat_Master>(Addr(), 1, std::vector<unsigned int>{}, versions)),
            12308);
  const auto waited = std::chrono::steady_clock::now() - start;
  // The bound is far above the configured 200 ms, which leaves room for a slow machine.
  EXPECT_LT(waited, std::chrono::milliseconds(1500));
  // Put back for the tests that follow, as the configuration outlives this fixture.
  ClientConfigs::GetInstance()->configs->sfs_client_heartbeat_timeout_ms = 1000;
}

}  // namespace
}  // namespace client
}  // namespace streamfs
}  // namespace tarn
}  // namespace quarn
