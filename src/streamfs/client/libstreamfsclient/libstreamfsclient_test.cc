// The synchronous facade against a simulated file-system master: the code rewriting, what answers
// before Init and after UnInit, the start-up with and without a master, the lookup by name, file ids
// and the rules on lengths and offsets, the unmount of a file system with an open file, and the busy
// answer of a full queue.
#include "streamfs/client/libstreamfsclient/libstreamfsclient.h"

#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "common/clock.h"
#include "common/log/log_capture_testutil.h"
#include "common/sync_point.h"
#include "streamfs/client/client.h"
#include "streamfs/client/client_configs.h"
#include "streamfs/client/client_testutil.h"

namespace quarn {
namespace tarn {
namespace store {
namespace fc {
namespace {

using common::testutil::LogCapture;
using streamfs::client::Client;

TEST(StandardizeErrCodeTest, RewritesThreeCodesAndNegatesEveryFailure) {
  struct Case {
    int code;
    int standard;
    bool traced;
  };
  for (const Case& c : std::vector<Case>{{12625, -11002, true},
                                         {-12627, -11002, true},
                                         {12628, -12505, true},
                                         {12530, -12530, false},
                                         {-12504, -12504, false},
                                         {0, 0, false}}) {
    SCOPED_TRACE(c.code);
    LogCapture logs;
    EXPECT_EQ(StandardizeErrCode(c.code), c.standard);
    EXPECT_EQ(logs.Count("was standardized to"), c.traced ? 1 : 0);
  }
}

class StreamFSClientTest : public streamfs::client::testutil::ClientTest {
 protected:
  void SetUp() override {
    streamfs::client::testutil::ClientTest::SetUp();
    // The library's set-up reads the configuration once; the masters are set after it. Chunk I/O over
    // RPC, as the master sets it before any set-up: no network layer in a unit test.
    store::cc::ChunkClientSetUseBrpc();
    ASSERT_EQ(StreamFSClient::GlobalInitOpt(), 0);
  }
};

TEST_F(StreamFSClientTest, WithoutAnInstanceCallsAnswerReleasedAndUnsupportedOnesSayso) {
  StreamFSClient facade;
  EXPECT_EQ(facade.CloseFile(1), -12529);
  EXPECT_EQ(facade.MountFS(1, "fs1"), -12529);
  EXPECT_EQ(facade.GetFSInfo("fs1", nullptr), -12529);
  EXPECT_EQ(facade.Tell(1), -12529);
  char buf[4];
  EXPECT_EQ(facade.Pread(1, 0, 4, buf), -12529);
  EXPECT_EQ(facade.GetLeaseTime(), 12534);
  EXPECT_EQ(facade.CreateFS(1, "fs1"), -12534);
  EXPECT_EQ(facade.DeleteFS(1, "fs1"), -12534);
  EXPECT_EQ(facade.ReleaseFileLock(1), -12534);
}

// Init holds the start until a master grants an id, here one that comes up after the first round. Its
// bound is on a clock that never moves: the grant alone ends the wait.
TEST_F(StreamFSClientTest, InitWaitsForAClientId) {
  sim::FsMasterSim* master = AddMaster(6, /*start=*/false);
  UseMasters({master});
  streamfs::client::ClientConfigs::GetInstance()->configs->sfs_client_init_wait_ms = 60000;
  StreamFSClient facade;
  facade.SetClockForTest(std::make_shared<common::FakeClock>());
  std::thread later([&] {
    while (facade.client() == nullptr || facade.client()->apply_rounds() == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_TRUE(master->Start().Ok());
  });
  ASSERT_EQ(facade.Init(), 0);
  later.join();
  EXPECT_EQ(facade.client()->state(), 2);
  FSInfo info;
  EXPECT_EQ(facade.GetFSInfo("fs1", &info), 0);
  EXPECT_EQ(info.meta_pool_id, 7u);
}

// Masters that are down or silent: the start goes on once the bound (an hour, on a fake clock) has
// passed, says why, and lookups say so too until a master grants.
TEST_F(StreamFSClientTest, InitIsBoundedWhenNoMasterGrants) {
  for (const bool silent : {false, true}) {
    SCOPED_TRACE(silent ? "silent" : "down");
    sim::FsMasterSim* master = AddMaster(silent ? 8 : 7, /*start=*/silent);
    if (silent) {
      ASSERT_TRUE(master->SetKnob("silent=DealApplyClientIDRequest").Ok());
    }
    UseMasters({master});
    auto& configs = *streamfs::client::ClientConfigs::GetInstance()->configs;
    configs.sfs_client_init_wait_ms = 3600000;
    configs.sfs_client_brpc_timeout_ms = 60000;  // a silent master's round outlasts the test
    LogCapture logs;
    StreamFSClient facade;
    auto clock = std::make_shared<common::FakeClock>();
    facade.SetClockForTest(clock);
    std::thread hour([&] {
      while (clock->Waiters() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      clock->Advance(std::chrono::hours(1));
    });
    ASSERT_EQ(facade.Init(), 0);
    hour.join();
    EXPECT_NE(facade.client()->state(), 2);
    EXPECT_EQ(logs.Count("No file-system master granted a client id within 3600000 ms (fm_addr_list=" +
                         master->name() + ")"),
              1);
    // No master has granted, so there is none to ask: "connect fail", and no master saw the lookup.
    FSInfo info;
    info.fs_name = "untouched";
    EXPECT_EQ(facade.GetFSInfo("fs1", &info), 12308);
    EXPECT_EQ(info.fs_name, "untouched");
    for (const sim::SimPeer::Received& r : master->received()) EXPECT_NE(r.method, "DealGetFSInfoRequest");
    master->Stop();  // answers a held application
    facade.UnInit();
  }
}

TEST_F(StreamFSClientTest, LookupsFileIdsLengthsAndUnmount) {
  sim::FsMasterSim* master = AddMaster(6);
  UseMasters({master});
  StreamFSClient facade;
  ASSERT_EQ(facade.Init(), 0);
  const std::shared_ptr<Client> client = facade.client();
  ASSERT_EQ(facade.Init(), 0);
  EXPECT_EQ(facade.client(), client);

  FSInfo info;
  info.fs_name = "untouched";
  EXPECT_EQ(facade.GetFSInfo("nofs", &info), 12625);
  EXPECT_EQ(info.fs_name, "untouched");
  EXPECT_EQ(facade.GetFSInfo("fs1", nullptr), 0);
  ASSERT_EQ(facade.GetFSInfo("fs1", &info), 0);
  EXPECT_EQ(info.fsid, 1u);
  EXPECT_EQ(info.fs_name, "fs1");
  EXPECT_EQ(info.data_pool_id, 3u);
  EXPECT_EQ(info.meta_pool_id, 7u);

  const int fs_id = facade.MountFS(42, "fs1");
  ASSERT_EQ(fs_id, 1);
  EXPECT_EQ(facade.MountFS(7, "fs1"), 1);
  EXPECT_EQ(facade.UnMountFS(77), -12504);
  // File id 0 and negative ids name no descriptor, INT_MIN too (its descriptor is no overflow of file_id - 1).
  std::vector<char> none(4);
  for (int bad : {0, -3, INT_MIN}) {
    EXPECT_EQ(facade.CloseFile(bad), -12506) << bad;
    EXPECT_EQ(facade.Tell(bad), -12506) << bad;
    EXPECT_EQ(facade.Seek(bad, 1), -12506) << bad;
    EXPECT_EQ(facade.Pread(bad, 0, 4, none.data()), -12506) << bad;
  }

  // A file opened as the open operation would: its descriptor 0 is file id 1.
  uint32_t fd = 99;
  OnPollingThread(client, [&] {
    auto [fs, found] = client->GetMountedFS(1);
    ASSERT_TRUE(found);
    streamfs::client::Inode inode;
    inode.i_no = 12;
    ASSERT_EQ(client->OpenFileFinish("fs1/a", inode, fs, streamfs::client::kFileOpenReadWrite, &fd, nullptr), 0);
    fs->AddOpenedInode(inode.i_no, streamfs::client::kFileOpenReadWrite);
  });
  ASSERT_EQ(fd, 0u);
  const int file_id = static_cast<int>(fd) + 1;
  const uint64_t far = (1ull << 32) + 5;
  EXPECT_EQ(facade.Seek(file_id, far), 0);
  EXPECT_EQ(facade.Tell(file_id), static_cast<int64_t>(far));
  std::vector<char> buf(16);
  EXPECT_EQ(facade.Pread(file_id, 0, (1ull << 32) + 10, buf.data()), -12525);
  EXPECT_EQ(facade.Read(file_id, 1ull << 32, buf.data()), -12525);
  EXPECT_EQ(facade.Append(file_id, buf.data(), 1ull << 32), -12525);
  EXPECT_EQ(facade.UnMountFS(fs_id), -12505);
  FileStat stat{3, 4};
  EXPECT_EQ(facade.GetFileStat(fs_id, "/a", &stat), -12533);  // fs1's map has no name shard
  EXPECT_EQ(stat.file_len, 0u);

  facade.UnInit();
  EXPECT_EQ(facade.Tell(file_id), -12529);
  EXPECT_EQ(facade.GetFSInfo("fs1", &info), 12529);
}

TEST_F(StreamFSClientTest, FullQueueAnswersBusy) {
  if (!common::SyncPoint::Compiled()) GTEST_SKIP() << "sync points are compiled out";
  sim::FsMasterSim* master = AddMaster(6);
  UseMasters({master});
  StreamFSClient facade;
  ASSERT_EQ(facade.Init(), 0);
  std::promise<void> release;
  std::shared_future<void> released(release.get_future());
  std::promise<void> held;
  std::atomic<bool> holding{false};
  common::SyncPoint* sp = common::SyncPoint::Get();
  sp->SetCallback("StreamFsClient::Turn", [&](void*) {
    if (holding.exchange(true)) return;
    held.set_value();
    released.wait();
  });
  sp->EnableProcessing();
  held.get_future().wait();
  std::atomic<int> ran{0};
  for (int i = 0; i < 512; ++i) {
    ASSERT_TRUE(facade.client()->work_queue()->SubmitJob([&ran] { ++ran; }, streamfs::client::kJobPrioUser)) << i;
  }
  EXPECT_EQ(facade.UnMountFS(5), -12530);  // the 513th
  sp->DisableProcessing();
  release.set_value();
  for (int i = 0; i < 2000 && ran.load() < 512; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(ran.load(), 512);
  EXPECT_EQ(facade.UnMountFS(5), -12504);
  sp->ClearAll();
}

}  // namespace
}  // namespace fc
}  // namespace store
}  // namespace tarn
}  // namespace quarn
