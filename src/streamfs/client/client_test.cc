// The client instance against simulated file-system masters: the first grant with one master down and
// the name it carries, the polling thread's name, lookups before any grant, the heartbeat broadcast
// that finds another master, a lost lease that leaves the process running and a new grant that revives
// it, a heartbeat's map version that makes one map fetch, the descriptor and open-path tables, and the
// blocking operations' answers for unknown ids and after Stop.
#include "streamfs/client/client.h"

#include <gtest/gtest.h>
#include <sys/types.h>
#include <unistd.h>

#include <dirent.h>

#include <algorithm>
#include <fstream>
#include <future>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "common/eventually_testutil.h"
#include "common/log/log_capture_testutil.h"
#include "common/sync_point.h"
#include "common/sysutils.h"
#include "streamfs/client/chunk_client_wrapper.h"
#include "streamfs/client/client_configs.h"
#include "streamfs/client/client_testutil.h"

namespace quarn {
namespace tarn {
namespace streamfs {
namespace client {
namespace {

using common::testutil::LogCapture;

std::vector<std::string> ThreadNames() {
  std::vector<std::string> names;
  DIR* dir = opendir("/proc/self/task");
  if (dir == nullptr) return names;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
    std::string name;
    std::getline(comm, name);
    names.push_back(name);
  }
  closedir(dir);
  return names;
}

// Waits until the client holds an id (a safety net of 10 s).
bool WaitGranted(const std::shared_ptr<Client>& client) {
  for (int i = 0; i < 2000 && client->state() != 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return client->state() == 2;
}

class ClientLeaseTest : public testutil::ClientTest {
 protected:
  // Starts a client on one simulated master with the sync points processed, turns until `done` (taken
  // under `mu`), then stops it and clears the sync points.
  void RunClientUntil(std::mutex& mu, const std::function<bool()>& done) {
    common::SyncPoint::Get()->EnableProcessing();
    UseMasters({AddMaster(2)});
    auto client = Client::CreateInstance("h");
    client->Start();
    EXPECT_TRUE(common::testutil::Eventually([&] {
      std::lock_guard<std::mutex> lock(mu);
      return done();
    }, std::chrono::seconds(60)));
    client->Stop();
    common::SyncPoint::Get()->DisableProcessing();
    common::SyncPoint::Get()->ClearAll();
  }
};

TEST_F(ClientLeaseTest, GrantWithOneMasterDownCarriesTheFullNameAndNamesThePollingThread) {
  sim::FsMasterSim* down = AddMaster(2, /*start=*/false);
  sim::FsMasterSim* up = AddMaster(3);
  UseMasters({down, up});
  const std::string host = common::LocalAddressInfo::Instance().hostname();
  auto client = Client::CreateInstance(host);
  EXPECT_EQ(client->state(), 0);
  client->Start();
  ASSERT_TRUE(WaitGranted(client));
  EXPECT_EQ(client->current_master(), up->name());
  const std::string prefix = "wwn: \"" + host + "_" + std::to_string(getpid()) + "_";
  bool found = false;
  for (const auto& received : up->received()) {
    if (received.method != "DealApplyClientIDRequest") continue;
    found = true;
    EXPECT_EQ(received.text.rfind(prefix, 0), 0u) << received.text;
    EXPECT_NE(received.text, "wwn: \"" + host + "\"");
  }
  EXPECT_TRUE(found);
  const std::vector<std::string> names = ThreadNames();
  EXPECT_NE(std::find(names.begin(), names.end(), "fsclient:" + std::to_string(client->instance_no())), names.end());

  FsInfo info;
  ASSERT_EQ(client->GetFsInfo("fs1", info), 0);
  EXPECT_EQ(info.fsid, 1u);
  EXPECT_EQ(info.data_pool, 3u);
  EXPECT_EQ(info.meta_pool, 7u);
  EXPECT_EQ(client->GetFsInfo("nofs", info), 12625);
  client->Stop();
  client->Stop();
}

TEST_F(ClientLeaseTest, LookupsFailAtOnceUntilAMasterGrants) {
  sim::FsMasterSim* later = AddMaster(2, /*start=*/false);
  UseMasters({later});
  auto client = Client::CreateInstance("h");
  client->Start();
  for (int i = 0; i < 2000 && client->apply_rounds() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_GT(client->apply_rounds(), 0u);
  FsInfo info;
  EXPECT_EQ(client->GetFsInfo("fs1", info), 12308);  // no master to ask yet
  ASSERT_TRUE(later->Start().Ok());
  ASSERT_TRUE(WaitGranted(client));
  EXPECT_EQ(client->GetFsInfo("fs1", info), 0);
}

TEST_F(ClientLeaseTest, FailedHeartbeatIsBroadcastAndTheAnsweringMasterBecomesCurrent) {
  sim::FsMasterSim* first = AddMaster(2);
  sim::FsMasterSim* second = AddMaster(3);
  ASSERT_TRUE(second->SetKnob("delay=DealApplyClientIDRequest:300").Ok());  // the first grants
  UseMasters({first, second});
  LogCapture logs;
  auto client = Client::CreateInstance("h");
  client->Start();
  ASSERT_TRUE(WaitGranted(client));
  ASSERT_EQ(client->current_master(), first->name());
  ASSERT_TRUE(logs.WaitFor("Call Master interface 'DealClientHeartbeat' on host:'" + first->name() + "'"));
  first->Stop();
  EXPECT_TRUE(logs.WaitFor("SendHeartBeat got connecttion errors. master_addr=" + first->name()));
  EXPECT_TRUE(logs.WaitFor("Sending heartbeat failed 1 times. Use broadcast."));
  EXPECT_TRUE(logs.WaitFor("Found alived fsmaster. add= " + second->name()));
  for (int i = 0; i < 2000 && client->current_master() != second->name(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(client->current_master(), second->name());
  client->Stop();
}

TEST_F(ClientLeaseTest, LostLeaseMarksTheClientDeadUntilANewGrant) {
  sim::FsMasterSim* master = AddMaster(3);
  master->SetLeaseLength(1);
  UseMasters({master});
  ClientConfigs::GetInstance()->configs->sfs_client_brpc_timeout_ms = 300;
  LogCapture logs;
  auto client = Client::CreateInstance("h");
  client->Start();
  ASSERT_TRUE(WaitGranted(client));
  uint32_t fsid = 0;
  ASSERT_EQ(client->MountFS("fs1", fsid), 0);

  ASSERT_TRUE(master->SetKnob("silent=DealClientHeartbeatRequest").Ok());
  ASSERT_TRUE(master->SetKnob("silent=DealApplyClientIDRequest").Ok());
  ASSERT_TRUE(logs.WaitFor("Renewal failed! Mark client to death."));
  ASSERT_TRUE(logs.WaitFor("Streamfs Client lost heartbeat."));
  EXPECT_TRUE(client->dead());
  EXPECT_EQ(client->MountFS("fs1", fsid), 12537);
  FsInfo info;
  EXPECT_EQ(client->GetFsInfo("fs1", info), 0);  // the current master describes the file system to anyone

  ASSERT_TRUE(master->SetKnob("silent=").Ok());
  ASSERT_TRUE(WaitGranted(client));
  EXPECT_FALSE(client->dead());
  EXPECT_EQ(client->MountFS("fs1", fsid), 0);
  EXPECT_EQ(client->GetFsInfo("fs1", info), 0);
  client->Stop();
}

TEST_F(ClientLeaseTest, HeartbeatWithAnotherMapVersionFetchesTheMapOnce) {
  sim::FsMasterSim* master = AddMaster(3);
  UseMasters({master});
  LogCapture logs;
  auto client = Client::CreateInstance("h");
  client->Start();
  ASSERT_TRUE(WaitGranted(client));
  uint32_t fsid = 0;
  ASSERT_EQ(client->MountFS("fs1", fsid), 0);
  ASSERT_EQ(master->map_fetches(), 1u);
  master->AddFileSystem(testutil::Fs1(8));
  ::streamfs::FsVersion version;
  version.set_fs_id(1);
  version.set_version(8);
  ::streamfs::FsVersion unmounted;
  unmounted.set_fs_id(9);
  unmounted.set_version(3);
  master->SetVersions({version, unmounted});
  ASSERT_TRUE(logs.WaitFor("Update fsmap for fs with id:1 succeed. fsmap_ver=8"));
  EXPECT_EQ(logs.Count("Fsmap version 8 on fsmaster of fs:fs1 is inconsistent with local fsmap version 7"), 1);
  // Three more heartbeats report the version the client now holds.
  const size_t heartbeats = logs.Count("Call Master interface 'DealClientHeartbeat'");
  ASSERT_TRUE(logs.WaitFor("Call Master interface 'DealClientHeartbeat'", static_cast<int>(heartbeats) + 3));
  EXPECT_EQ(master->map_fetches(), 2u);
  client->Stop();
}

TEST_F(ClientLeaseTest, OperationsAnswerForUnknownIdsAndEndWithReleasedAfterStop) {
  sim::FsMasterSim* master = AddMaster(3);
  UseMasters({master});
  auto client = Client::CreateInstance("h");
  client->Start();
  ASSERT_TRUE(WaitGranted(client));
  FileStat stat;
  EXPECT_EQ(client->Stat(42, "/a", stat), 12504);
  std::vector<DirEntry> entries(2);
  EXPECT_EQ(client->ListDir(42, "/", entries), 12504);
  EXPECT_TRUE(entries.empty());
  uint64_t pos = 99;
  EXPECT_EQ(client->Tell(3, pos), 12506);
  EXPECT_EQ(pos, 0u);
  EXPECT_EQ(client->Read(3, 10, nullptr, nullptr), 12506);
  uint32_t fsid = 0;
  ASSERT_EQ(client->MountFS("fs1", fsid), 0);
  EXPECT_EQ(fsid, 1u);
  // Mounting again keeps the mounted file system.
  std::shared_ptr<FileSystem> mounted;
  OnPollingThread(client, [&] { mounted = client->GetMountedFS(1).first; });
  ASSERT_EQ(client->MountFS("fs1", fsid), 0);
  OnPollingThread(client, [&] { EXPECT_EQ(client->GetMountedFS(1).first, mounted); });
  EXPECT_EQ(client->UnMountFS(1), 0);
  EXPECT_EQ(client->UnMountFS(1), 12504);

  // A call still waiting when the client stops ends with 12529: the polling thread runs one job per
  // turn, and the job ahead of the call stops the client.
  ClientConfigs::GetInstance()->configs->sfs_client_polling_count_wq = 1;
  std::promise<void> hold;
  std::shared_future<void> held(hold.get_future());
  ASSERT_EQ(client->co_env()->Run([held, client] {
    held.wait();
    client->Stop();
  }),
            0);
  std::future<int> waiting = std::async(std::launch::async, [&] { return client->UnMountFS(5); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the call is queued behind the job
  hold.set_value();
  EXPECT_EQ(waiting.get(), 12529);
  client->Stop();
  EXPECT_EQ(client->UnMountFS(5), 12529);
  EXPECT_EQ(client->MountFS("fs1", fsid), 12529);
}

TEST_F(ClientLeaseTest, LastReferenceDroppedOnThePollingThreadEndsTheLoopWithoutJoining) {
  UseMasters({});
  LogCapture logs;
  auto client = Client::CreateInstance("h");
  client->Start();
  Client::CoroutineEnvImpl* env = client->co_env();
  ASSERT_EQ(env->Run([held = std::move(client)]() mutable { held.reset(); }), 0);
  EXPECT_TRUE(logs.WaitFor("Client mainloop exited."));
}

// Every way an instance ends: the background coroutines end on the polling thread (none is torn down
// suspended, which logs "Coroutine destruct with abnormal state"), and the environment and the work
// queue are freed with the last holder.
TEST_F(ClientLeaseTest, TeardownEndsTheBackgroundWorkAndFreesTheEnvironmentAndQueue) {
  enum class End { kStopThenRelease, kReleaseWithoutStop, kReleaseOnPollingThread, kStopDuringAHeartbeat };
  for (End end : {End::kStopThenRelease, End::kReleaseWithoutStop, End::kReleaseOnPollingThread,
                  End::kStopDuringAHeartbeat}) {
    SCOPED_TRACE(static_cast<int>(end));
    masters_.clear();
    sim::FsMasterSim* master = AddMaster(3);
    UseMasters({master});
    if (end == End::kStopDuringAHeartbeat) {
      ASSERT_TRUE(master->SetKnob("delay=DealClientHeartbeatRequest:300").Ok());
    }
    LogCapture logs;
    auto client = Client::CreateInstance("h");
    std::weak_ptr<Client::CoroutineEnvImpl> env = client->co_env()->weak_from_this();
    std::weak_ptr<WorkQueue> queue = client->work_queue();
    client->Start();
    ASSERT_TRUE(WaitGranted(client));
    switch (end) {
      case End::kStopThenRelease:
        client->Stop();
        client.reset();
        break;
      case End::kReleaseWithoutStop:
        client.reset();
        break;
      case End::kReleaseOnPollingThread: {
        Client::CoroutineEnvImpl* raw = client->co_env();
        ASSERT_EQ(raw->Run([held = std::move(client)]() mutable { held.reset(); }), 0);
        ASSERT_TRUE(logs.WaitFor("Client mainloop exited."));
        break;
      }
      case End::kStopDuringAHeartbeat:
        ASSERT_TRUE(master->WaitFor(
            [](const std::vector<sim::SimPeer::Received>& got) {
              return std::any_of(got.begin(), got.end(), [](const sim::SimPeer::Received& r) {
                return r.method == "DealClientHeartbeatRequest";
              });
            },
            std::chrono::seconds(10)));
        client->Stop();  // waits for the heartbeat's answer
        client.reset();
        break;
    }
    for (int i = 0; i < 2000 && !(env.expired() && queue.expired()); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_TRUE(env.expired());
    EXPECT_TRUE(queue.expired());
    EXPECT_EQ(logs.Count("Coroutine destruct with abnormal state"), 0);
    EXPECT_EQ(logs.Count("did not end in time"), 0);
  }
}

TEST(DescriptorAllocatorTest, LowestFreeFirstUpToTheLimit) {
  DescriptorAllocator fds(3);
  uint32_t fd = 99;
  for (uint32_t want = 0; want <= 3; ++want) {
    ASSERT_TRUE(fds.Take(&fd));
    EXPECT_EQ(fd, want);
  }
  EXPECT_FALSE(fds.Take(&fd));  // one past the limit
  fds.Give(1);
  fds.Give(1);  // not in use: ignored
  EXPECT_FALSE(fds.InUse(1));
  ASSERT_TRUE(fds.Take(&fd));
  EXPECT_EQ(fd, 1u);
  fds.Give(3);
  fds.Give(2);
  fds.Give(0);
  ASSERT_TRUE(fds.Take(&fd));
  EXPECT_EQ(fd, 0u);
  ASSERT_TRUE(fds.Take(&fd));
  EXPECT_EQ(fd, 2u);
  EXPECT_TRUE(fds.InUse(1));
}

class ClientTablesTest : public testutil::ClientTest {};

TEST_F(ClientTablesTest, PathsStayGuardedAndDescriptorsAreReused) {
  auto client = Client::CreateInstance("h");
  auto fs = std::make_shared<FileSystem>(1, "fs1", store::cc::PoolInfo(), client, store_);
  Inode inode;
  inode.i_no = 5;
  EXPECT_EQ(client->OpenFilePrepare("fs1/a"), 0);
  EXPECT_EQ(client->OpenFilePrepare("fs1/a"), 12507);
  uint32_t fd = 99;
  std::weak_ptr<File> file;
  ASSERT_EQ(client->OpenFileFinish("fs1/a", inode, fs, kFileOpenReadWrite, &fd, &file), 0);
  EXPECT_EQ(fd, 0u);
  ASSERT_NE(file.lock(), nullptr);
  EXPECT_EQ(file.lock()->mode(), kFileOpenReadWrite);
  EXPECT_EQ(client->OpenFilePrepare("fs1/a"), 0);  // guarded only while opening
  EXPECT_EQ(client->OpenFileAbort("fs1/a"), 0);
  // An open that never finished guards its path for 5 s, then the next open takes over.
  auto clock = std::make_shared<common::FakeClock>();
  client->SetClockForTest(clock);
  EXPECT_EQ(client->OpenFilePrepare("fs1/d"), 0);
  clock->AdvanceNs(Client::kAbandonedOpenNs - 1);
  EXPECT_EQ(client->OpenFilePrepare("fs1/d"), 12507);
  clock->AdvanceNs(1);
  EXPECT_EQ(client->OpenFilePrepare("fs1/d"), 0);
  EXPECT_EQ(client->OpenFilePrepare("fs1/d"), 12507);  // the taker's own open is fresh
  EXPECT_EQ(client->OpenFileAbort("fs1/d"), 0);
  // A path never prepared still opens.
  ASSERT_EQ(client->OpenFileFinish("fs1/b", inode, fs, kFileOpenRead, &fd, nullptr), 0);
  EXPECT_EQ(fd, 1u);
  EXPECT_EQ(client->RemoveOpenedFile(0), 0);
  EXPECT_EQ(file.lock(), nullptr);
  EXPECT_EQ(client->RemoveOpenedFile(0), 0);
  EXPECT_FALSE(client->GetOpenedFile(0).second);
  ASSERT_EQ(client->OpenFileFinish("fs1/c", inode, fs, kFileOpenRead, &fd, nullptr), 0);
  EXPECT_EQ(fd, 0u);
  EXPECT_TRUE(client->AddMountedFS(1, fs));
  EXPECT_FALSE(client->AddMountedFS(1, std::make_shared<FileSystem>(1, "x", store::cc::PoolInfo(), client, store_)));
  EXPECT_EQ(client->GetMountedFS(1).first, fs);
  client->ReleaseFileSystem(1);
  client->ReleaseFileSystem(1);
  EXPECT_FALSE(client->GetMountedFS(1).second);
}


// A bridge that says how long it may go undriven, and never completes anything; with `awaits` it says
// that a completion may still come that nothing announces.
class QuietBridge : public ChunkClientWrapper {
 public:
  explicit QuietBridge(uint64_t max_undriven_ns, bool awaits = false)
      : max_undriven_ns_(max_undriven_ns), awaits_(awaits) {}
  int Init() override { return 0; }
  uint64_t IdleWaitNs(uint64_t cap_ns) override { return std::min(cap_ns, max_undriven_ns_); }
  bool AwaitsCompletions() const override { return awaits_; }
  int AioOpenPool(store::cc::AioOpenPoolContext*) override { return -1; }
  int AioAllocChunk(store::cc::AioAllocChunkContext*) override { return -1; }
  int AioSealChunk(store::cc::AioSealChunkContext*) override { return -1; }
  int AioQueryChunk(store::cc::AioQueryChunkContext*) override { return -1; }
  int AioReadChunk(store::cc::AioReadChunkContext*) override { return -1; }
  int AioAppendChunk(store::cc::AioAppendChunkContext*) override { return -1; }

 private:
  const uint64_t max_undriven_ns_;
  const bool awaits_;
};

// An idle polling thread waits as long as its bridge and its timers allow: far beyond 32 ms when the
// bridge has nothing that may complete, never past what the bridge says when it must be driven.
TEST_F(ClientLeaseTest, AnIdlePollingThreadWaitsAsLongAsItsBridgeAllows) {
  if (!common::SyncPoint::Compiled()) GTEST_SKIP() << "sync points are not compiled in";
  struct Case {
    uint64_t max_undriven_ns;
    bool expect_beyond_32ms;  // else: every wait within the bridge's 5 ms
  };
  // Heartbeats seconds apart, as outside tests: the thread's own timers do not cut the waits short.
  ClientConfigs::GetInstance()->configs->sfs_client_heartbeat_retry_interval_msec = 5000;
  for (const Case& c : {Case{UINT64_MAX, true}, Case{5000000, false}}) {
    SCOPED_TRACE(c.max_undriven_ns);
    ChunkClientWrapper::SetInstanceMaker([c] { return std::make_shared<QuietBridge>(c.max_undriven_ns); });
    std::mutex mu;
    std::vector<int64_t> waits;
    common::SyncPoint::Get()->SetCallback("StreamFsClient::IdleWait", [&](void* arg) {
      std::lock_guard<std::mutex> lock(mu);
      waits.push_back(*static_cast<int64_t*>(arg));
    });
    // Doubling from 1 ms, the twelfth wait of a quiet spell would be past a second.
    RunClientUntil(mu, [&] {
      if (waits.size() >= 20) return true;
      return c.expect_beyond_32ms && !waits.empty() && *std::max_element(waits.begin(), waits.end()) > 32;
    });
    std::lock_guard<std::mutex> lock(mu);
    ASSERT_FALSE(waits.empty());
    const int64_t longest = *std::max_element(waits.begin(), waits.end());
    if (c.expect_beyond_32ms) {
      EXPECT_GT(longest, 32);
    } else {
      EXPECT_LE(longest, 5);
    }
    EXPECT_GE(*std::min_element(waits.begin(), waits.end()), 1);
  }
}

// After a turn that found work the polling thread keeps turning only while a completion may come that
// does not wake it; otherwise the first turn that finds nothing is followed by a wait.
TEST_F(ClientLeaseTest, ThePollingThreadTurnsOnAfterWorkOnlyWhileACompletionMayComeUnannounced) {
  if (!common::SyncPoint::Compiled()) GTEST_SKIP() << "sync points are not compiled in";
  for (const bool awaits : {false, true}) {
    SCOPED_TRACE(awaits);
    ChunkClientWrapper::SetInstanceMaker([awaits] { return std::make_shared<QuietBridge>(UINT64_MAX, awaits); });
    std::mutex mu;
    bool after_work = false;       // a turn found work since the last wait
    uint64_t idle_turns = 0;       // turns that found nothing since the last wait or work
    std::vector<uint64_t> spins;   // idle turns before each wait that followed work
    std::vector<uint64_t> others;  // idle turns before each other wait
    common::SyncPoint::Get()->SetCallback("StreamFsClient::TurnDone", [&](void* arg) {
      std::lock_guard<std::mutex> lock(mu);
      if (*static_cast<bool*>(arg)) {
        after_work = true;
        idle_turns = 0;
      } else {
        ++idle_turns;
      }
    });
    common::SyncPoint::Get()->SetCallback("StreamFsClient::IdleWait", [&](void*) {
      std::lock_guard<std::mutex> lock(mu);
      (after_work ? spins : others).push_back(idle_turns);
      after_work = false;
      idle_turns = 0;
    });
    // The grant and the heartbeats that follow it are work, each a separate wake.
    RunClientUntil(mu, [&] { return spins.size() >= 3; });
    std::lock_guard<std::mutex> lock(mu);
    for (uint64_t turns : spins) {
      if (awaits) {
        EXPECT_GT(turns, 1u);
      } else {
        EXPECT_EQ(turns, 1u);
      }
    }
    for (uint64_t turns : others) EXPECT_EQ(turns, 1u);
  }
}

}  // namespace
}  // namespace client
}  // namespace streamfs
}  // namespace tarn
}  // namespace quarn
