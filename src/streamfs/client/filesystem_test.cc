// The mounted file system, driven on the test's thread through a client that was never started: map
// waiters released together by a map at least as new as the newest wanted (after refetches, up to a
// limit), fetch failures, the free-chunk supply with its batched requests, an allocation without chunks,
// the opened-inode counts and the unmount.
#include "streamfs/client/filesystem.h"

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "common/log/log_capture_testutil.h"
#include "streamfs/client/client.h"
#include "streamfs/client/client_configs.h"
#include "streamfs/client/client_testutil.h"

namespace quarn {
namespace tarn {
namespace streamfs {
namespace client {
namespace {

using common::testutil::LogCapture;
using Called = std::tuple<int, int, uint64_t, uint64_t>;  // waiter, code, map version, fs version

class FileSystemTest : public testutil::ClientTest {
 protected:
  void SetUp() override {
    testutil::ClientTest::SetUp();
    master_ = AddMaster(4);
    client_ = Client::CreateInstance("h");
    client_->SetCurrentMaster(master_->name());
    store::cc::PoolInfo pool;
    pool.pool_id = 3;
    fs_ = std::make_shared<FileSystem>(1, "fs1", pool, client_, store_);
  }
  void TearDown() override {
    fs_.reset();
    client_->Stop();
    client_.reset();
    testutil::ClientTest::TearDown();
  }

  // A map waiter numbered `n` that records its call.
  std::unique_ptr<FileSystem::WaitMapUpdateCtx> MapWaiter(int n, uint64_t wanted) {
    auto waiter = std::make_unique<FileSystem::WaitMapUpdateCtx>();
    waiter->wanted_version = wanted;
    waiter->callback = [this, n](int r, uint64_t map_version, uint64_t fs_version) {
      called_.emplace_back(n, r, map_version, fs_version);
    };
    return waiter;
  }
  std::unique_ptr<FileSystem::WaitChunkAllocCtx> ChunkWaiter(int n, uint64_t count) {
    auto waiter = std::make_unique<FileSystem::WaitChunkAllocCtx>();
    waiter->chunk_num = count;
    waiter->callback = [this, n](int r) { chunk_calls_.emplace_back(n, r); };
    return waiter;
  }

  sim::FsMasterSim* master_ = nullptr;
  std::shared_ptr<Client> client_;
  std::shared_ptr<FileSystem> fs_;
  std::vector<Called> called_;
  std::vector<std::pair<int, int>> chunk_calls_;
};

TEST_F(FileSystemTest, WaitersAreReleasedTogetherByTheNewestWantedVersion) {
  sim::FsMasterSim::FileSystem fs1 = testutil::Fs1(6);
  fs1.next_maps = {testutil::Fs1Map(7)};
  master_->AddFileSystem(fs1);
  LogCapture logs;
  auto five = MapWaiter(1, 5);
  auto any = MapWaiter(2, 0);
  auto seven = MapWaiter(3, 7);
  ASSERT_EQ(fs_->UpdateMapAsync(five.get()), 0);
  ASSERT_EQ(fs_->UpdateMapAsync(any.get()), 0);
  ASSERT_EQ(fs_->UpdateMapAsync(seven.get()), 0);
  EXPECT_EQ(logs.Count("FSMap of fs with id:1 is updating. Add CTX to queue"), 2);
  ASSERT_TRUE(Drive(client_, [&] { return called_.size() == 3; }));
  EXPECT_EQ(called_, (std::vector<Called>{{1, 0, 7, 4}, {2, 0, 7, 4}, {3, 0, 7, 4}}));
  EXPECT_EQ(master_->map_fetches(), 2u);
  EXPECT_EQ(logs.Count("A Newer version of fsmap for fs with id:1 found. We need retry update fsmap."), 1);
  EXPECT_EQ(fs_->GetFsMapVersion(), 7u);
}

TEST_F(FileSystemTest, RefetchesStopAtTheRetryLimitAndFetchFailuresReachEveryWaiter) {
  ClientConfigs::GetInstance()->configs->sfs_client_op_max_retry = 2;
  master_->AddFileSystem(testutil::Fs1(6));
  auto seven = MapWaiter(1, 7);
  ASSERT_EQ(fs_->UpdateMapAsync(seven.get()), 0);
  ASSERT_TRUE(Drive(client_, [&] { return called_.size() == 1; }));
  EXPECT_EQ(called_[0], Called(1, 12535, 0, 0));
  EXPECT_EQ(master_->map_fetches(), 3u);  // the fetch and two refetches

  called_.clear();
  ASSERT_TRUE(master_->SetKnob("r=DealGetFSMapRequest:12625").Ok());
  auto first = MapWaiter(1, 0);
  auto second = MapWaiter(2, 0);
  ASSERT_EQ(fs_->UpdateMapAsync(first.get()), 0);
  ASSERT_EQ(fs_->UpdateMapAsync(second.get()), 0);
  ASSERT_TRUE(Drive(client_, [&] { return called_.size() == 2; }));
  EXPECT_EQ(called_, (std::vector<Called>{{1, 12625, 0, 0}, {2, 12625, 0, 0}}));
  EXPECT_EQ(fs_->GetFsMapVersion(), 6u);
}

TEST_F(FileSystemTest, ClientGoneFailsTheFetchStart) {
  auto orphan = std::make_shared<FileSystem>(2, "fs2", store::cc::PoolInfo(), std::weak_ptr<Client>(), store_);
  LogCapture logs;
  auto waiter = MapWaiter(1, 0);
  EXPECT_EQ(orphan->UpdateMapAsync(waiter.get()), 12529);
  EXPECT_EQ(logs.Count("[BUG] client is already release. It's unexpected."), 1);
  EXPECT_TRUE(called_.empty());
}

TEST_F(FileSystemTest, RefusedStartsQueueNoWaiterAndLeaveNoMarkBehind) {
  // Other threads find the client's queue full; its own thread never does (an overflow list).
  size_t queued = 0;
  while (client_->co_env()->Run([] {}) == 0) ++queued;
  EXPECT_EQ(queued, 65536u);
  auto map_waiter = MapWaiter(1, 0);
  EXPECT_EQ(fs_->UpdateMapAsync(map_waiter.get()), 12530);
  auto chunk_waiter = ChunkWaiter(2, 1);
  EXPECT_EQ(fs_->AllocChunkAsync(chunk_waiter.get()), 12530);
  client_->co_env()->SetPollingThread(std::this_thread::get_id());
  int overflowed = 0;
  EXPECT_EQ(client_->co_env()->Run([&overflowed] { ++overflowed; }), 0);
  EXPECT_EQ(client_->co_env()->DrainOverflow(), 1u);
  EXPECT_EQ(overflowed, 1);
  client_->co_env()->SetPollingThread(std::thread::id());
  ASSERT_TRUE(Drive(client_, [&] { return client_->work_queue()->Process(1000) == 0; }));
  // Nothing stayed marked in flight: the next waiters start their requests.
  ASSERT_EQ(fs_->UpdateMapAsync(map_waiter.get()), 0);
  ASSERT_EQ(fs_->AllocChunkAsync(chunk_waiter.get()), 0);
  ASSERT_TRUE(Drive(client_, [&] { return called_.size() == 1 && chunk_calls_.size() == 1; }));
  EXPECT_EQ(called_[0], Called(1, 0, 7, 4));
  EXPECT_EQ(chunk_calls_[0], std::make_pair(2, 0));
}

TEST_F(FileSystemTest, ChunkRequestsAreBatchedAndServeEveryWaiterThatFits) {
  LogCapture logs;
  auto one = ChunkWaiter(1, 1);
  auto seven = ChunkWaiter(2, 7);
  auto two = ChunkWaiter(3, 2);
  ASSERT_EQ(fs_->AllocChunkAsync(one.get()), 0);
  ASSERT_EQ(fs_->AllocChunkAsync(seven.get()), 0);
  ASSERT_EQ(fs_->AllocChunkAsync(two.get()), 0);
  EXPECT_EQ(logs.Count("Submit alloc chunk for fs with id:1. count=5"), 1);
  EXPECT_EQ(logs.Count("is allocing. Add CTX to queue"), 2);
  ASSERT_TRUE(Drive(client_, [&] { return chunk_calls_.size() == 2; }));
  EXPECT_EQ(chunk_calls_, (std::vector<std::pair<int, int>>{{1, 0}, {3, 0}}));
  EXPECT_EQ(logs.Count("Submit alloc chunk for fs with id:1. count=7"), 1);  // at once
  std::set<uint64_t> taken;
  ASSERT_EQ(fs_->GetFreeChunk(taken, 1), 0);
  ASSERT_EQ(fs_->GetFreeChunk(taken, 2), 0);
  EXPECT_EQ(taken.size(), 3u);
  EXPECT_EQ(*taken.begin() >> 56, 3u);  // the data pool's chunks
  ASSERT_TRUE(Drive(client_, [&] { return chunk_calls_.size() == 3; }));
  EXPECT_EQ(chunk_calls_[2], std::make_pair(2, 0));
  EXPECT_EQ(fs_->free_chunk_count(), 9u);
  std::set<uint64_t> none;
  EXPECT_EQ(fs_->GetFreeChunk(none, 0), 0);
  EXPECT_EQ(fs_->GetFreeChunk(none, 10), 12511);
  EXPECT_TRUE(none.empty());
  fs_->CleanFreeChunks();
  EXPECT_EQ(fs_->free_chunk_count(), 0u);
}

TEST_F(FileSystemTest, AllocationWithoutChunksOrWithAFailureFailsEveryWaiter) {
  auto one = ChunkWaiter(1, 1);
  ASSERT_EQ(fs_->AllocChunkAsync(one.get()), 0);
  fs_->AllocChunkCB(0, {});
  EXPECT_EQ(chunk_calls_, (std::vector<std::pair<int, int>>{{1, 12202}}));
  // The request in flight still completes; its chunks stay in the supply for later appends.
  ASSERT_TRUE(Drive(client_, [&] { return fs_->free_chunk_count() == 5; }));

  chunk_calls_.clear();
  fs_->CleanFreeChunks();
  ASSERT_TRUE(store_->SetKnob("fail=AllocChunk:-12201").Ok());
  auto first = ChunkWaiter(1, 1);
  auto second = ChunkWaiter(2, 1);
  ASSERT_EQ(fs_->AllocChunkAsync(first.get()), 0);
  ASSERT_EQ(fs_->AllocChunkAsync(second.get()), 0);
  ASSERT_TRUE(Drive(client_, [&] { return chunk_calls_.size() == 2; }));
  EXPECT_EQ(chunk_calls_, (std::vector<std::pair<int, int>>{{1, 12201}, {2, 12201}}));
}

TEST_F(FileSystemTest, OpenedInodesHoldTheUnmountBack) {
  fs_->AddOpenedInode(9, kFileOpenRead);
  fs_->AddOpenedInode(9, kFileOpenRead);
  fs_->AddOpenedInode(9, kFileOpenReadWrite);
  EXPECT_EQ(fs_->GetInodeRWRefCount(9), 1u);
  EXPECT_EQ(fs_->GetInodeRWRefCount(10), 0u);
  ASSERT_TRUE(client_->AddMountedFS(1, fs_));
  auto waiter = MapWaiter(1, 0);
  ASSERT_EQ(fs_->UpdateMapAsync(waiter.get()), 0);

  auto unmount = std::make_shared<UnMountFSAsyncContext>(client_);
  int completed = -1;
  unmount->callback = [&](AsyncContext* ctx, void*) { completed = ctx->ret; };
  EXPECT_EQ(fs_->UnMountFSAsync(unmount), 12505);
  EXPECT_EQ(completed, 12505);
  EXPECT_EQ(unmount->fs, nullptr);
  EXPECT_TRUE(called_.empty());
  EXPECT_TRUE(client_->GetMountedFS(1).second);

  fs_->RemoveOpenedInode(9, kFileOpenReadWrite);
  EXPECT_EQ(fs_->GetInodeRWRefCount(9), 0u);
  fs_->RemoveOpenedInode(9, kFileOpenRead);
  fs_->RemoveOpenedInode(77, kFileOpenRead);  // no entry: nothing
  EXPECT_TRUE(fs_->HasOpenedInodes());
  fs_->RemoveOpenedInode(9, kFileOpenRead);
  EXPECT_FALSE(fs_->HasOpenedInodes());
  EXPECT_EQ(fs_->UnMountFSAsync(unmount), 0);
  EXPECT_EQ(completed, 0);
  EXPECT_EQ(called_, (std::vector<Called>{{1, 12504, 0, 0}}));
  EXPECT_FALSE(client_->GetMountedFS(1).second);
}

TEST_F(FileSystemTest, RootAndUncoveredPathsMapToNothing) {
  PathInfo info;
  for (const std::string path : {"", "/", "///"}) {
    EXPECT_FALSE(fs_->PathMapping(path, info)) << path;
    std::vector<PathInfo> infos;
    EXPECT_EQ(fs_->PathMapping(path, infos), 0) << path;
  }
  EXPECT_FALSE(fs_->PathMapping("fs1/a", info));  // the empty map covers nothing
}

}  // namespace
}  // namespace client
}  // namespace streamfs
}  // namespace tarn
}  // namespace quarn
