// The mounted file system, driven on the test's thread through a client that was never started: map
// waiters released together by a map at least as new as the newest wanted (after refetches, up to a
// limit), fetch failures, the free-chunk supply with its batched requests, an allocation without chunks,
// the opened-inode counts and the unmount; then the namespace, open and list operations through the
// facade against three simulated metadata servers: full paths, answers passed through unchanged, shard
// placement, the open's steps and undo, and listings paged across shards.
#include "streamfs/client/filesystem.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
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
#include "streamfs/client/libstreamfsclient/libstreamfsclient.h"

namespace quarn {
namespace tarn {
namespace streamfs {
namespace client {
namespace {

using common::testutil::LogCapture;
using Called = std::tuple<int, int, uint64_t, uint64_t>;  // waiter, code, map version, fs version

// The client has no running thread of its own here; Drive works off its queue on the test's thread
// until a condition holds. The callbacks can therefore write to the plain vectors below without a
// lock.
class FileSystemTest : public testutil::ClientTest {
 protected:
  void SetUp() override {
    testutil::ClientTest::SetUp();
    master_ = AddMaster(4);
    client_ = Client::CreateInstance("h");
    // No start means no grant that would choose a master, so it is named by hand.
    client_->SetCurrentMaster(master_->name());
    store::cc::PoolInfo pool;
    // The pool number comes back in the chunk ids: the batching test finds 3 in their top byte.
    pool.pool_id = 3;
    fs_ = std::make_shared<FileSystem>(1, "fs1", pool, client_, store_);
  }
  // The fixture lets go of the file system first, then stops and drops the client, and leaves the
  // base's own teardown for last, since the simulated peers must outlast both.
  void TearDown() override {
    fs_.reset();
    client_->Stop();
    client_.reset();
    testutil::ClientTest::TearDown();
  }

  // A map waiter numbered `n` that records its call.
  std::unique_ptr<FileSystem::WaitMapUpdateCtx> MapWaiter(int n, uint64_t wanted) {
    // The caller keeps the waiter and passes its raw pointer to the file system, so it has to stay
    // alive until the callback has run or the start was refused.
    auto waiter = std::make_unique<FileSystem::WaitMapUpdateCtx>();
    waiter->wanted_version = wanted;
    // `n` is captured by value because the callback runs long after this function has returned.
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
  // Entries stand in the order of the calls; several tests compare the whole vector and so check
  // the release order too.
  std::vector<Called> called_;
  std::vector<std::pair<int, int>> chunk_calls_;
};

// The waiters want versions 5, 0 (any) and 7 while the master first serves 6. Map 6 would do for
// two of them, yet nobody is released until the refetch brings 7, and then all three get version
// 7.
TEST_F(FileSystemTest, WaitersAreReleasedTogetherByTheNewestWantedVersion) {
  sim::FsMasterSim::FileSystem fs1 = testutil::Fs1(6);
  // The map served after version 6; it is what the refetch finds.
  fs1.next_maps = {testutil::Fs1Map(7)};
  master_->AddFileSystem(fs1);
  LogCapture logs;
  auto five = MapWaiter(1, 5);
  auto any = MapWaiter(2, 0);
  auto seven = MapWaiter(3, 7);
  ASSERT_EQ(fs_->UpdateMapAsync(five.get()), 0);
  ASSERT_EQ(fs_->UpdateMapAsync(any.get()), 0);
  ASSERT_EQ(fs_->UpdateMapAsync(seven.get()), 0);
  // Two records for three waiters: the first starts the fetch, the other two join it.
  EXPECT_EQ(logs.Count("FSMap of fs with id:1 is updating. Add CTX to queue"), 2);
  ASSERT_TRUE(Drive(client_, [&] { return called_.size() == 3; }));
  EXPECT_EQ(called_, (std::vector<Called>{{1, 0, 7, 4}, {2, 0, 7, 4}, {3, 0, 7, 4}}));
  // One fetch shared by the three waiters plus one refetch for the waiter that wanted 7.
  EXPECT_EQ(master_->map_fetches(), 2u);
  EXPECT_EQ(logs.Count("A Newer version of fsmap for fs with id:1 found. We need retry update fsmap."), 1);
  EXPECT_EQ(fs_->GetFsMapVersion(), 7u);
}

// The first half asks for a version that never comes, the second lets the fetch itself fail.
// Either way the waiters get a code and zero versions.
TEST_F(FileSystemTest, RefetchesStopAtTheRetryLimitAndFetchFailuresReachEveryWaiter) {
  ClientConfigs::GetInstance()->configs->sfs_client_op_max_retry = 2;
  master_->AddFileSystem(testutil::Fs1(6));
  auto seven = MapWaiter(1, 7);
  ASSERT_EQ(fs_->UpdateMapAsync(seven.get()), 0);
  ASSERT_TRUE(Drive(client_, [&] { return called_.size() == 1; }));
  // The versions are 0 although map 6 arrived three times: a failed wait hands out no map version.
  EXPECT_EQ(called_[0], Called(1, 12535, 0, 0));
  EXPECT_EQ(master_->map_fetches(), 3u);  // the fetch and two refetches

  called_.clear();
  // From here on the master answers each map fetch with this code, which must reach both waiters
  // unchanged.
  ASSERT_TRUE(master_->SetKnob("r=DealGetFSMapRequest:12625").Ok());
  auto first = MapWaiter(1, 0);
  auto second = MapWaiter(2, 0);
  ASSERT_EQ(fs_->UpdateMapAsync(first.get()), 0);
  ASSERT_EQ(fs_->UpdateMapAsync(second.get()), 0);
  ASSERT_TRUE(Drive(client_, [&] { return called_.size() == 2; }));
  EXPECT_EQ(called_, (std::vector<Called>{{1, 12625, 0, 0}, {2, 12625, 0, 0}}));
  // The map taken in during the first half is still there: neither running out of retries nor a
  // failed fetch throws it away.
  EXPECT_EQ(fs_->GetFsMapVersion(), 6u);
}

// The file system holds its client weakly, and here that reference is empty from the start. The
// error comes back as the return value and the callback stays silent, so a caller handles a
// refused start in one place.
TEST_F(FileSystemTest, ClientGoneFailsTheFetchStart) {
  auto orphan = std::make_shared<FileSystem>(2, "fs2", store::cc::PoolInfo(), std::weak_ptr<Client>(), store_);
  LogCapture logs;
  auto waiter = MapWaiter(1, 0);
  EXPECT_EQ(orphan->UpdateMapAsync(waiter.get()), 12529);
  EXPECT_EQ(logs.Count("[BUG] client is already release. It's unexpected."), 1);
  EXPECT_TRUE(called_.empty());
}

// A start can fail because the client's queue is full. The file system must then forget both the
// waiter and its "request in flight" mark; with the mark left behind, later waiters would join a
// request that does not exist and wait for ever.
TEST_F(FileSystemTest, RefusedStartsQueueNoWaiterAndLeaveNoMarkBehind) {
  // Other threads find the client's queue full; its own thread never does (an overflow list).
  size_t queued = 0;
  while (client_->co_env()->Run([] {}) == 0) ++queued;
  // The loop above ends at the first refusal, so this count is the queue's capacity: 65536 tasks
  // were accepted and the next one was not.
  EXPECT_EQ(queued, 65536u);
  auto map_waiter = MapWaiter(1, 0);
  // The refused waiter is not kept, which is why the same object can be handed in again further
  // down.
  EXPECT_EQ(fs_->UpdateMapAsync(map_waiter.get()), 12530);
  auto chunk_waiter = ChunkWaiter(2, 1);
  EXPECT_EQ(fs_->AllocChunkAsync(chunk_waiter.get()), 12530);
  // The test now poses as the client's own thread, for which a full queue is no refusal.
  client_->co_env()->SetPollingThread(std::this_thread::get_id());
  int overflowed = 0;
  EXPECT_EQ(client_->co_env()->Run([&overflowed] { ++overflowed; }), 0);
  // The one task put aside runs in this drain, not in Run.
  EXPECT_EQ(client_->co_env()->DrainOverflow(), 1u);
  EXPECT_EQ(overflowed, 1);
  // A default thread id stands for no thread, so the test counts as a foreign thread again.
  client_->co_env()->SetPollingThread(std::thread::id());
  // The queue still holds the 65536 empty tasks; without working them off, the starts below would
  // be refused once more.
  ASSERT_TRUE(Drive(client_, [&] { return client_->work_queue()->Process(1000) == 0; }));
  // Nothing stayed marked in flight: the next waiters start their requests.
  ASSERT_EQ(fs_->UpdateMapAsync(map_waiter.get()), 0);
  ASSERT_EQ(fs_->AllocChunkAsync(chunk_waiter.get()), 0);
  ASSERT_TRUE(Drive(client_, [&] { return called_.size() == 1 && chunk_calls_.size() == 1; }));
  EXPECT_EQ(called_[0], Called(1, 0, 7, 4));
  EXPECT_EQ(chunk_calls_[0], std::make_pair(2, 0));
}

// A release only tells a waiter that enough chunks are there; it takes none. Five chunks arrive,
// which suits the waiters for 1 and 2 but not the one for 7, and that one neither blocks the
// waiter behind it nor is forgotten.
TEST_F(FileSystemTest, ChunkRequestsAreBatchedAndServeEveryWaiterThatFits) {
  LogCapture logs;
  auto one = ChunkWaiter(1, 1);
  auto seven = ChunkWaiter(2, 7);
  auto two = ChunkWaiter(3, 2);
  ASSERT_EQ(fs_->AllocChunkAsync(one.get()), 0);
  ASSERT_EQ(fs_->AllocChunkAsync(seven.get()), 0);
  ASSERT_EQ(fs_->AllocChunkAsync(two.get()), 0);
  // A need of 1 is asked for as 5, so that small appends do not cost a request each; a need of 7
  // goes out as 7 further down.
  EXPECT_EQ(logs.Count("Submit alloc chunk for fs with id:1. count=5"), 1);
  EXPECT_EQ(logs.Count("is allocing. Add CTX to queue"), 2);
  ASSERT_TRUE(Drive(client_, [&] { return chunk_calls_.size() == 2; }));
  EXPECT_EQ(chunk_calls_, (std::vector<std::pair<int, int>>{{1, 0}, {3, 0}}));
  EXPECT_EQ(logs.Count("Submit alloc chunk for fs with id:1. count=7"), 1);  // at once
  std::set<uint64_t> taken;
  // The released waiters' chunks are taken here. GetFreeChunk adds to the set without clearing it:
  // 1 chunk, then 2 more, makes 3.
  ASSERT_EQ(fs_->GetFreeChunk(taken, 1), 0);
  ASSERT_EQ(fs_->GetFreeChunk(taken, 2), 0);
  EXPECT_EQ(taken.size(), 3u);
  EXPECT_EQ(*taken.begin() >> 56, 3u);  // the data pool's chunks
  ASSERT_TRUE(Drive(client_, [&] { return chunk_calls_.size() == 3; }));
  EXPECT_EQ(chunk_calls_[2], std::make_pair(2, 0));
  // 5 from the first request plus 7 from the second, less the 3 taken, leaves 9. Waiter 2 was told
  // but has taken nothing yet.
  EXPECT_EQ(fs_->free_chunk_count(), 9u);
  std::set<uint64_t> none;
  EXPECT_EQ(fs_->GetFreeChunk(none, 0), 0);
  // All or nothing: with 9 chunks in supply a wish for 10 takes none and leaves the set empty.
  EXPECT_EQ(fs_->GetFreeChunk(none, 10), 12511);
  EXPECT_TRUE(none.empty());
  fs_->CleanFreeChunks();
  EXPECT_EQ(fs_->free_chunk_count(), 0u);
}

// An answer of success with no chunks must fail the waiters just as an error code does; otherwise
// they would wait on with no request under way.
TEST_F(FileSystemTest, AllocationWithoutChunksOrWithAFailureFailsEveryWaiter) {
  auto one = ChunkWaiter(1, 1);
  ASSERT_EQ(fs_->AllocChunkAsync(one.get()), 0);
  // The empty answer is fed in by hand while the real request is still on its way.
  fs_->AllocChunkCB(0, {});
  EXPECT_EQ(chunk_calls_, (std::vector<std::pair<int, int>>{{1, 12202}}));
  // The request in flight still completes; its chunks stay in the supply for later appends.
  ASSERT_TRUE(Drive(client_, [&] { return fs_->free_chunk_count() == 5; }));

  chunk_calls_.clear();
  // Drops the five chunks left by the first half, so that the second half starts from an empty
  // supply.
  fs_->CleanFreeChunks();
  // The store reports its failure as a negative number; the waiters see the magnitude, 12201.
  ASSERT_TRUE(store_->SetKnob("fail=AllocChunk:-12201").Ok());
  auto first = ChunkWaiter(1, 1);
  auto second = ChunkWaiter(2, 1);
  ASSERT_EQ(fs_->AllocChunkAsync(first.get()), 0);
  ASSERT_EQ(fs_->AllocChunkAsync(second.get()), 0);
  ASSERT_TRUE(Drive(client_, [&] { return chunk_calls_.size() == 2; }));
  EXPECT_EQ(chunk_calls_, (std::vector<std::pair<int, int>>{{1, 12201}, {2, 12201}}));
}

// Opens are counted per inode and mode, and an unmount is refused while any count remains. A
// refused unmount must leave everything as it was: the mount, the waiters and the context's empty
// `fs`.
TEST_F(FileSystemTest, OpenedInodesHoldTheUnmountBack) {
  fs_->AddOpenedInode(9, kFileOpenRead);
  fs_->AddOpenedInode(9, kFileOpenRead);
  fs_->AddOpenedInode(9, kFileOpenReadWrite);
  // The two read opens do not show here: this count covers read-write opens alone.
  EXPECT_EQ(fs_->GetInodeRWRefCount(9), 1u);
  EXPECT_EQ(fs_->GetInodeRWRefCount(10), 0u);
  ASSERT_TRUE(client_->AddMountedFS(1, fs_));
  // A map waiter left pending on purpose: the refused unmount must not touch it, the successful
  // one must end it.
  auto waiter = MapWaiter(1, 0);
  ASSERT_EQ(fs_->UpdateMapAsync(waiter.get()), 0);

  auto unmount = std::make_shared<UnMountFSAsyncContext>(client_);
  // Starts at -1 so that a completion with 0 can be told from a callback that did not run.
  int completed = -1;
  unmount->callback = [&](AsyncContext* ctx, void*) { completed = ctx->ret; };
  // The result is given twice, as the return value and through the context's callback.
  EXPECT_EQ(fs_->UnMountFSAsync(unmount), 12505);
  EXPECT_EQ(completed, 12505);
  EXPECT_EQ(unmount->fs, nullptr);
  EXPECT_TRUE(called_.empty());
  EXPECT_TRUE(client_->GetMountedFS(1).second);

  fs_->RemoveOpenedInode(9, kFileOpenReadWrite);
  EXPECT_EQ(fs_->GetInodeRWRefCount(9), 0u);
  // Inode 9 was opened twice for reading, so one removal leaves a count of 1 and the unmount is
  // still held back.
  fs_->RemoveOpenedInode(9, kFileOpenRead);
  fs_->RemoveOpenedInode(77, kFileOpenRead);  // no entry: nothing
  EXPECT_TRUE(fs_->HasOpenedInodes());
  fs_->RemoveOpenedInode(9, kFileOpenRead);
  EXPECT_FALSE(fs_->HasOpenedInodes());
  EXPECT_EQ(fs_->UnMountFSAsync(unmount), 0);
  EXPECT_EQ(completed, 0);
  // The waiter ends inside the unmount call itself, with no Drive in between, and its code differs
  // from that of a failed fetch.
  EXPECT_EQ(called_, (std::vector<Called>{{1, 12504, 0, 0}}));
  EXPECT_FALSE(client_->GetMountedFS(1).second);
}

// The root has no parent entry to be placed by, so it belongs to no shard, however many slashes
// spell it. The two overloads say so differently: false for the single form, 0 for the list form.
TEST_F(FileSystemTest, RootAndUncoveredPathsMapToNothing) {
  PathInfo info;
  for (const std::string path : {"", "/", "///"}) {
    EXPECT_FALSE(fs_->PathMapping(path, info)) << path;
    std::vector<PathInfo> infos;
    EXPECT_EQ(fs_->PathMapping(path, infos), 0) << path;
  }
  EXPECT_FALSE(fs_->PathMapping("fs1/a", info));  // the empty map covers nothing
}

// Slashes are cut from both ends and the rest is joined to the file system's name by one slash:
// "//a//b//" becomes "a//b" and then "fs1/a//b". When nothing remains, the name stands alone,
// without a trailing slash.
TEST(FullPathTest, LeadingAndTrailingSlashesGoInnerRunsStay) {
  struct Case {
    const char* path;
    const char* full;
  };
  for (const Case& c : std::vector<Case>{{"/a/b/", "fs1/a/b"},
                                         {"a", "fs1/a"},
                                         {"//a//b//", "fs1/a//b"},
                                         {"/", "fs1"},
                                         {"", "fs1"},
                                         {"///", "fs1"}}) {
    EXPECT_EQ(FileSystem::FullPath("fs1", c.path), c.full) << c.path;
  }
}

using NamespaceTest = testutil::ShardedFsTest;

// The text of every request server `i` received for `method`.
std::vector<std::string> Requests(const sim::MdsSim& mds, const std::string& method) {
  // The order of arrival is kept; tests rely on it when they index the result by page or by path.
  std::vector<std::string> texts;
  for (const sim::SimPeer::Received& r : mds.received()) {
    if (r.method == method) texts.push_back(r.text);
  }
  return texts;
}

int Count(const std::vector<std::string>& methods, const std::string& method) {
  return static_cast<int>(std::count(methods.begin(), methods.end(), method));
}

// Covers both halves of the path: what the server is sent, and what the caller gets back after the
// facade's rewriting.
TEST_F(NamespaceTest, FullPathsReachTheServerAndItsAnswersPassUnchanged) {
  Start();
  for (const std::string path : {"/a/b/", "a", "//a//b//", "/"}) {
    EXPECT_EQ(facade_->CreateDirectory(fsid_, path), 0) << path;  // "exists" is success here too
  }
  const std::vector<std::string> dirs = Requests(*mds_[0], "DealCreateDirRequest");
  ASSERT_EQ(dirs.size(), 4u);
  for (size_t i = 0; i < dirs.size(); ++i) {
    const char* full[] = {"fs1/a/b", "fs1/a", "fs1/a//b", "fs1"};
    // The closing quote is part of the search, so that "fs1/a" is not found in a request for
    // "fs1/a/b".
    EXPECT_NE(dirs[i].find(std::string("path: \"") + full[i] + "\""), std::string::npos) << dirs[i];
  }
  EXPECT_TRUE(mds_[0]->Exists("fs1/a//b"));

  EXPECT_EQ(facade_->CreateFile(fsid_, "/a/f"), 0);
  EXPECT_EQ(facade_->CreateFile(fsid_, "/a/f"), 0);  // 12618 at the client, success at the facade
  // The same call past the facade shows the raw code, positive and not yet taken as success.
  EXPECT_EQ(facade_->client()->CreateFile(1, "/a/f"), 12618);
  EXPECT_EQ(facade_->IsExist(fsid_, "/a/f"), 0);
  EXPECT_EQ(facade_->IsExist(fsid_, "/a/missing"), -11002);
  EXPECT_EQ(facade_->DeleteFile(fsid_, "/a/missing"), -11002);
  EXPECT_EQ(facade_->DeleteDirectory(fsid_, "/a/nodir"), -11002);
  // A query that fails must not be read as "missing": the caller gets this code and not -11002.
  ASSERT_TRUE(mds_[0]->SetKnob("r=DealQueryPathRequest:12614").Ok());
  EXPECT_EQ(facade_->IsExist(fsid_, "/a/f"), -12614);
  // All the paths above belong to the first shard, so no creation may turn up at the other two
  // servers.
  EXPECT_EQ(Count(Methods(1), "DealCreateFileRequest") + Count(Methods(2), "DealCreateFileRequest"), 0);
}

// The server of the old path handles the whole rename, even if the new name falls into another
// shard. The new path is cleaned like the old one: "/l/z/" arrives as "fs1/l/z".
TEST_F(NamespaceTest, ARenameGoesOnlyToTheOldPathsServer) {
  Start();
  ASSERT_EQ(facade_->CreateFile(fsid_, "/l/a"), 0);
  ASSERT_EQ(facade_->RenameFile(fsid_, "/l/a", "/l/z/"), 0);
  const std::vector<std::string> renames = Requests(*mds_[0], "DealRenameFileRequest");
  ASSERT_EQ(renames.size(), 1u);
  EXPECT_NE(renames[0].find("old_path: \"fs1/l/a\""), std::string::npos) << renames[0];
  EXPECT_NE(renames[0].find("new_path: \"fs1/l/z\""), std::string::npos) << renames[0];
  EXPECT_TRUE(Methods(1).empty());
  EXPECT_TRUE(Methods(2).empty());
  ASSERT_EQ(facade_->CreateDirectory(fsid_, "/l/m1"), 0);  // the second shard's
  // From the second shard to a path of the first; only the second server may hear of it.
  ASSERT_EQ(facade_->RenameDirectory(fsid_, "/l/m1", "/a"), 0);
  EXPECT_EQ(Count(Methods(1), "DealRenameDirRequest"), 1);
  EXPECT_EQ(Count(Methods(0), "DealRenameDirRequest"), 0);
}

// With a map that cannot be used, a path has no server. Creating, opening and listing must each
// stop before sending, and the code passes the facade without being rewritten.
TEST_F(NamespaceTest, AnInvalidMapPlacesNoPathAndSendsNothing) {
  sim::FsMasterSim::FileSystem fs = testutil::Fs1(7);
  fs.map = ShardedMap(true);
  master_->AddFileSystem(fs);
  Start();
  LogCapture logs;
  EXPECT_EQ(facade_->CreateFile(fsid_, "/a"), -12533);
  EXPECT_EQ(facade_->OpenFile(fsid_, "/a", store::fc::kFileAuthReadWrite), -12533);
  std::vector<std::string> entries;
  EXPECT_EQ(facade_->ListDirectory(fsid_, "/", &entries), -12533);
  // One record each from the creation and the open; the listing looks up a set of shards and has
  // its own message.
  EXPECT_EQ(logs.Count("Get names shard info of path: 'fs1/a' failed."), 2);
  EXPECT_EQ(logs.Count("Get names shards info list of path: 'fs1' failed. "), 1);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(Methods(i).empty()) << i;
}

TEST_F(NamespaceTest, ReadWriteOpenOfAMissingFileCreatesItAndASecondOneIsRefused) {
  Start();
  LogCapture logs;
  // The open asks for the inode, finds none, creates the file, asks again and then opens the inode
  // it was given.
  const int fd = facade_->OpenFile(fsid_, "/f", store::fc::kFileAuthReadWrite);
  ASSERT_GT(fd, 0);
  EXPECT_EQ(Methods(0), (std::vector<std::string>{"DealQueryInodeNoRequest", "DealCreateFileRequest",
                                                  "DealQueryInodeNoRequest", "DealOpenInodeRequest"}));
  EXPECT_EQ(logs.Count("Call MDS interface 'DealQueryInodeNo'"), 2);  // trace only: the query is quiet
  EXPECT_EQ(logs.Count("warning|Call MDS interface 'DealQueryInodeNo'"), 0);
  EXPECT_EQ(logs.Count("Open file: fs1/f finished. inode:"), 1);
  // Refused by the client's own count of read-write opens: the server sees no second open request.
  EXPECT_EQ(facade_->OpenFile(fsid_, "/f", store::fc::kFileAuthReadWrite), -12536);
  EXPECT_EQ(logs.Count("is already opened with RW mode."), 1);
  EXPECT_EQ(Count(Methods(0), "DealOpenInodeRequest"), 1);
  // A reader may join the writer, and "//f" leads to the same file as "/f".
  const int reader = facade_->OpenFile(fsid_, "//f", store::fc::kFileAuthRead);
  ASSERT_GT(reader, 0);
  // Two descriptors are open on the file; the unmount goes through once both are closed.
  EXPECT_EQ(facade_->UnMountFS(fsid_), -12505);
  EXPECT_EQ(facade_->CloseFile(fd), 0);
  EXPECT_EQ(facade_->CloseFile(reader), 0);
  EXPECT_EQ(facade_->UnMountFS(fsid_), 0);
}

// Reading does not create a file. The second try must get the same answer as the first: 12507
// would mean that the failed open had left the path marked as being opened.
TEST_F(NamespaceTest, ReadOnlyOpenOfAMissingFileLeavesThePathFree) {
  Start();
  EXPECT_EQ(facade_->OpenFile(fsid_, "/nofile", store::fc::kFileAuthRead), -11002);
  EXPECT_EQ(facade_->OpenFile(fsid_, "/nofile", store::fc::kFileAuthRead), -11002);  // not 12507
  EXPECT_EQ(Count(Methods(0), "DealCreateFileRequest"), 0);
  ASSERT_EQ(facade_->CreateFile(fsid_, "/nofile"), 0);
  EXPECT_GT(facade_->OpenFile(fsid_, "/nofile", store::fc::kFileAuthRead), 0);
}

TEST_F(NamespaceTest, APathStillBeingOpenedIsRefusedBeforeAnyRequest) {
  Start();
  ASSERT_EQ(facade_->CreateFile(fsid_, "/f"), 0);
  // Holds the first open at its last step, long enough for the second to meet it.
  ASSERT_TRUE(mds_[0]->SetKnob("delay=DealOpenInodeRequest:300").Ok());
  // The future's destructor waits for the call, so even an early return from the test does not
  // tear down the facade under it.
  auto first = std::async(std::launch::async, [&] { return facade_->OpenFile(fsid_, "/f", store::fc::kFileAuthRead); });
  // Only after the server has the request is it certain that the first open has marked its path.
  ASSERT_TRUE(mds_[0]->WaitFor(
      [](const std::vector<sim::SimPeer::Received>& received) {
        return std::any_of(received.begin(), received.end(),
                           [](const sim::SimPeer::Received& r) { return r.method == "DealOpenInodeRequest"; });
      },
      std::chrono::seconds(10)));
  // The count is taken while the first open hangs; the second open must add nothing to it.
  const size_t requests = Methods(0).size();
  EXPECT_EQ(facade_->OpenFile(fsid_, "/f", store::fc::kFileAuthRead), -12507);
  EXPECT_EQ(Methods(0).size(), requests);
  EXPECT_GT(first.get(), 0);
}

// An open that ends in 12308 may have taken the lock at the server all the same, so the client
// sends closes for it. After three fruitless ones it gives up and leaves a fatal record.
TEST_F(NamespaceTest, AnOpenLostOnTheWayIsClosedWithBoundedAttempts) {
  common::Configs* configs = ClientConfigs::GetInstance()->configs.get();
  configs->sfs_client_op_max_retry = 1;
  configs->sfs_client_max_close_retry = 3;
  Start();
  ASSERT_EQ(facade_->CreateFile(fsid_, "/f"), 0);
  ASSERT_TRUE(mds_[0]->SetKnob("r=DealOpenInodeRequest:12308").Ok());
  ASSERT_TRUE(mds_[0]->SetKnob("r=DealCloseFileRequest:12308").Ok());
  LogCapture logs;
  EXPECT_EQ(facade_->OpenFile(fsid_, "/f", store::fc::kFileAuthReadWrite), -12308);
  EXPECT_EQ(Count(Methods(0), "DealCloseFileRequest"), 3);
  EXPECT_EQ(logs.Count("fatal|Inode lock may be legacied."), 1);

  // A close answered "not held" counts as done; the path is free again.
  ASSERT_TRUE(mds_[0]->SetKnob("r=DealCloseFileRequest:12653").Ok());
  // One more close makes 4 in all: this answer ends the undo at the first try, and the fatal count
  // stays at 1.
  EXPECT_EQ(facade_->OpenFile(fsid_, "/f", store::fc::kFileAuthReadWrite), -12308);
  EXPECT_EQ(Count(Methods(0), "DealCloseFileRequest"), 4);
  EXPECT_EQ(logs.Count("fatal|Inode lock may be legacied."), 1);
  ASSERT_TRUE(mds_[0]->SetKnob("clear").Ok());
  // Neither the path's mark nor a read-write count may remain, or this open would be refused.
  EXPECT_GT(facade_->OpenFile(fsid_, "/f", store::fc::kFileAuthReadWrite), 0);
}

// The file is created, yet the inode query keeps denying it. The retry limit has to end this loop,
// with 12535 as for the map refetches.
TEST_F(NamespaceTest, ACreateThatNeverShowsUpEndsTheOpen) {
  ClientConfigs::GetInstance()->configs->sfs_client_op_max_retry = 2;
  Start();
  ASSERT_TRUE(mds_[0]->SetKnob("r=DealQueryInodeNoRequest:12625").Ok());
  EXPECT_EQ(facade_->OpenFile(fsid_, "/ghost", store::fc::kFileAuthReadWrite), -12535);
  // Two creations per attempt, two attempts.
  EXPECT_EQ(Count(Methods(0), "DealCreateFileRequest"), 4);
  ASSERT_TRUE(mds_[0]->SetKnob("clear").Ok());
  // Once the server answers normally the path opens, so the abandoned open left no mark.
  EXPECT_GT(facade_->OpenFile(fsid_, "/ghost", store::fc::kFileAuthReadWrite), 0);
}

// Each test calls Fill before Start, so the first listing already finds the entries.
class ListTest : public testutil::ShardedFsTest {
 protected:
  // fs1/l: a, b/ and c on the first server, m, n, o/ and p on the second, nothing on the third; an
  // entry of a subdirectory and one outside fs1/l that a listing must not show.
  void Fill() {
    mds_[0]->AddFile("fs1/l/a");
    mds_[0]->AddDir("fs1/l/b");
    mds_[0]->AddFile("fs1/l/c");
    // Shows up when fs1/l/b itself is listed, and nowhere above it.
    mds_[0]->AddFile("fs1/l/b/deep");
    mds_[0]->AddFile("fs1/k");
    mds_[1]->AddFile("fs1/l/m");
    mds_[1]->AddFile("fs1/l/n");
    mds_[1]->AddDir("fs1/l/o");
    mds_[1]->AddFile("fs1/l/p");
  }
};

// With pages of 2 the shards show each kind of ending: the first sends 2 and 1 entries, the second
// 2, 2 and 0, the third 0 at once.
TEST_F(ListTest, ShardsArePagedUntilAShortPageAndMergedByName) {
  ClientConfigs::GetInstance()->configs->sfs_client_max_list_count = 2;
  Fill();
  Start();
  std::vector<DirEntry> entries;
  ASSERT_EQ(facade_->client()->ListDir(1, "/l/", entries), 0);
  std::vector<std::string> names;
  for (const DirEntry& e : entries) names.push_back(e.path + (e.type == 1 ? "/" : ""));
  // The client merges by name alone, files and directories mixed; the facade's listing below puts
  // directories first.
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b/", "c", "m", "n", "o/", "p"}));
  const std::vector<std::string> first = Requests(*mds_[0], "DealListRequest");
  ASSERT_EQ(first.size(), 2u);
  // The next page starts after the last name of the page before: a and b came first, so it asks
  // from b.
  EXPECT_NE(first[1].find("start: \"fs1/l/b\""), std::string::npos) << first[1];
  EXPECT_EQ(Requests(*mds_[1], "DealListRequest").size(), 3u);  // the third page is empty
  EXPECT_EQ(Requests(*mds_[2], "DealListRequest").size(), 1u);

  std::vector<std::string> listed;
  ASSERT_EQ(facade_->ListDirectory(fsid_, "/l", &listed), 0);
  EXPECT_EQ(listed, (std::vector<std::string>{"b/", "o/", "a", "c", "m", "n", "p"}));
  // ListDirectory appends, so the names of the first listing have to go.
  listed.clear();
  ASSERT_EQ(facade_->ListDirectory(fsid_, "/l/b", &listed), 0);
  EXPECT_EQ(listed, (std::vector<std::string>{"deep"}));
}

// The second server fails at once while the first still delays its answer. The listing waits for
// the outstanding answers before it ends, since they would otherwise arrive for a call that is
// over.
TEST_F(ListTest, AFailingShardEndsTheListingAfterThePassIsIn) {
  ClientConfigs::GetInstance()->configs->sfs_client_max_list_count = 2;
  Fill();
  Start();
  ASSERT_TRUE(mds_[0]->SetKnob("delay=DealListRequest:200").Ok());
  ASSERT_TRUE(mds_[1]->SetKnob("r=DealListRequest:12614").Ok());
  LogCapture logs;
  std::vector<DirEntry> entries;
  EXPECT_EQ(facade_->client()->ListDir(1, "/l", entries), 12614);
  EXPECT_EQ(logs.Count(" failed. r=12614"), 1);
  EXPECT_EQ(logs.Count("List dir(path=fs1/l) succeed."), 0);
  // The first shard's page was full and would have called for another; the failure elsewhere
  // prevents it.
  EXPECT_EQ(Requests(*mds_[0], "DealListRequest").size(), 1u);  // no second pass
}

// This server sends m and n whatever start it is given. The second page therefore ends where it
// should have begun, and without a check the paging would go round for ever.
TEST_F(ListTest, AShardThatDoesNotAdvanceFailsTheListing) {
  ClientConfigs::GetInstance()->configs->sfs_client_max_list_count = 2;
  Fill();
  Start();
  ASSERT_TRUE(mds_[1]->SetKnob("ignorestart=1").Ok());
  LogCapture logs;
  std::vector<std::string> listed;
  EXPECT_EQ(facade_->ListDirectory(fsid_, "/l", &listed), -12526);
  EXPECT_EQ(logs.Count("returned a full page ending at 'fs1/l/n', not after its start 'fs1/l/n'."), 1);
  EXPECT_EQ(Requests(*mds_[1], "DealListRequest").size(), 2u);
}

TEST_F(ListTest, APageSizeOfZeroIsTakenAsTheDefault) {
  ClientConfigs::GetInstance()->configs->sfs_client_max_list_count = 0;
  Fill();
  Start();
  LogCapture logs;
  std::vector<std::string> listed;
  ASSERT_EQ(facade_->ListDirectory(fsid_, "/l", &listed), 0);
  // Three entries from the first server and four from the second.
  EXPECT_EQ(listed.size(), 7u);
  EXPECT_EQ(logs.Count("sfs_client_max_list_count is 0; pages of 4096 entries are asked."), 1);
  const std::vector<std::string> pages = Requests(*mds_[0], "DealListRequest");
  // Three entries are fewer than 4096, so the first page is already the last.
  ASSERT_EQ(pages.size(), 1u);
  EXPECT_NE(pages[0].find("max_count: 4096"), std::string::npos) << pages[0];
}

}  // namespace
}  // namespace client
}  // namespace streamfs
}  // namespace tarn
}  // namespace quarn
