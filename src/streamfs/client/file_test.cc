// Open files through the facade against simulated metadata servers and the in-memory chunk store:
// offset mapping and file length, appends in segments with new chunks recorded before their first byte,
// failed segments sealed and retried without counting a byte twice, the bound on failures in a row,
// reads across chunks and their short answers, sequential reads and the position, reads overlapping
// an append, offsets past 4 GiB, and the close with its chunk release or seal.
#include "streamfs/client/file.h"

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <thread>
#include <vector>

#include "common/log/log_capture_testutil.h"
#include "streamfs/client/client.h"
#include "streamfs/client/client_configs.h"
#include "streamfs/client/client_testutil.h"
#include "streamfs_type.pb.h"

namespace quarn {
namespace tarn {
namespace streamfs {
namespace client {
namespace {

using common::testutil::LogCapture;
using store::fc::kFileAuthRead;
using store::fc::kFileAuthReadWrite;

// The 64-bit type keeps the sizes built from it exact. 5 * kMiB / 2 multiplies first and gives
// 2621440, which is two full segments and a half one.
constexpr uint64_t kMiB = 1u << 20;

// The pattern repeats every 23 bytes, a length that divides neither a 1 MiB segment nor a 100-byte
// chunk. Data placed one segment or chunk too early or late therefore compares unequal: byte
// 1048576 is 'a' + 6 = 'g', not 'a'. The letters run from the seed to seed + 22.
std::string Bytes(size_t n, char seed = 'a') {
  std::string data(n, '\0');
  for (size_t i = 0; i < n; ++i) data[i] = static_cast<char>(seed + i % 23);
  return data;
}

// File and FileSystem are built directly, without a client or a chunk store, since the mapping and
// length methods work on the inode copy and the pool description alone.
TEST(FileTest, OffsetsMapPastEmptyChunksAndLengthsNeverWrap) {
  store::cc::PoolInfo pool;
  pool.chunk_size = 30;
  auto fs = std::make_shared<FileSystem>(1, "fs1", pool, std::weak_ptr<Client>(), nullptr);
  Inode inode;
  // Each entry is id, length, sealed. Chunk 1 holds nothing, chunk 2 holds file offsets 0 to 9 and
  // chunk 3 holds 10 to 29, so offset 0 has to skip chunk 1.
  inode.chunks = {{1, 0, false}, {2, 10, true}, {3, 20, false}};
  auto file = std::make_shared<File>(std::weak_ptr<Client>(), fs, inode);
  struct Case {
    uint64_t ofs;
    uint64_t chunk;  // 0: none
    uint32_t chunk_ofs;
  };
  // The cases sit on both sides of each border: 9 is the last byte of chunk 2, 10 the first of
  // chunk 3, 29 the last byte of the file. Offset 30 is the end itself and maps to no chunk, with
  // 0 as the offset inside it.
  for (const Case& c : std::vector<Case>{{0, 2, 0}, {9, 2, 9}, {10, 3, 0}, {29, 3, 19}, {30, 0, 0}}) {
    const auto [chunk_ofs, chunk] = file->MapFileOfs(c.ofs);
    EXPECT_EQ(chunk == nullptr ? 0 : chunk->chunk_id, c.chunk) << c.ofs;
    EXPECT_EQ(chunk_ofs, c.chunk_ofs) << c.ofs;
  }
  EXPECT_EQ(file->GetFileLength(), 30u);
  // The first chunk is empty and unsealed: writable, whatever follows.
  EXPECT_EQ(file->GetWriteAbleChunk()->chunk_id, 1u);

  Inode big;
  // 80 chunks of 64 MiB make 5 GiB. A length summed in 32 bits would wrap to 1 GiB, so the
  // expected 5 GiB + 40 shows that the sum is 64-bit.
  for (uint64_t i = 0; i < 80; ++i) big.chunks.push_back({100 + i, 64u << 20, true});
  big.chunks.push_back({999, 40, false});
  // The last chunk is 40 bytes long and unsealed, above the new limit of 32. The sealed chunks are
  // longer still, but GetOversizedChunk looks at unsealed ones alone and has to report 999.
  pool.chunk_size = 32;
  auto small = std::make_shared<FileSystem>(1, "fs1", pool, std::weak_ptr<Client>(), nullptr);
  auto five = std::make_shared<File>(std::weak_ptr<Client>(), small, big);
  EXPECT_EQ(five->GetFileLength(), 5 * (1ull << 30) + 40);
  // 4 GiB / 64 MiB = 64, so this offset is byte 10 of the chunk at index 64, with id 100 + 64 =
  // 164. An offset cut to 32 bits would land in chunk 100 instead.
  const auto [ofs, chunk] = five->MapFileOfs((1ull << 32) + 10);
  ASSERT_NE(chunk, nullptr);
  EXPECT_EQ(chunk->chunk_id, 164u);
  EXPECT_EQ(ofs, 10u);
  // Longer than the chunk size: neither writable nor left unnoticed.
  EXPECT_EQ(five->GetWriteAbleChunk(), nullptr);
  EXPECT_EQ(five->GetOversizedChunk()->chunk_id, 999u);

  // Each value of FileState has its own error, and 6, the first value behind the table, gets the
  // code for unknown states. Callers see these codes negated, as the -12516 and -12506 in the
  // tests below.
  for (const auto& [state, code] : std::vector<std::pair<int32_t, int32_t>>{
           {0, 0}, {1, 12510}, {2, 12516}, {3, 12517}, {4, 12508}, {5, 12506}, {6, 12526}}) {
    EXPECT_EQ(File::StateToError(state), code) << state;
  }
}

// The facade is called from the test's thread, while the client, its files and the store belong to
// the polling thread. The helpers therefore reach those through OnPollingThread and hand back
// copies that the test may examine at leisure.
class OpenFileTest : public testutil::ShardedFsTest {
 protected:
  int OpenNew(const std::string& path) { return facade_->OpenFile(fsid_, path, kFileAuthReadWrite); }
  // The inode number of a file on the first server.
  uint64_t InodeNo(int fd) {
    uint64_t i_no = 0;
    // The facade's descriptors are one above those of the client's table, so table entry 0 is
    // descriptor 1 and a valid descriptor is greater than 0.
    OnPollingThread(facade_->client(), [&] { i_no = facade_->client()->GetOpenedFile(fd - 1).first->inode().i_no; });
    return i_no;
  }
  ::streamfs::MetaInodeInfo Stored(uint64_t i_no) {
    ::streamfs::MetaInodeInfo inode;
    // A missing inode marks the test as failed but still returns an empty record, so callers check
    // data_map_size() before they index into it.
    EXPECT_TRUE(mds_[0]->InodeOf(i_no, &inode));
    return inode;
  }
  // Keeps the order in which the store recorded the operations, so index 0 is the earliest one of
  // that kind. Tests rely on this when they compare offsets and chunk ids by position.
  std::vector<sim::SimChunkStore::Io> Ios(const std::string& op) {
    std::vector<sim::SimChunkStore::Io> ios;
    OnPollingThread(facade_->client(), [&] {
      for (const auto& io : Store().ios()) {
        if (io.op == op) ios.push_back(io);
      }
    });
    return ios;
  }
  // The text of each request of `method` the first server received.
  std::vector<std::string> Requests(const std::string& method) {
    std::vector<std::string> texts;
    for (const sim::SimPeer::Received& r : mds_[0]->received()) {
      if (r.method == method) texts.push_back(r.text);
    }
    return texts;
  }
  void StoreKnob(const std::string& setting) {
    // ASSERT_TRUE returns from the lambda alone. A refused setting marks the test as failed, but
    // the test body goes on behind this call.
    OnPollingThread(facade_->client(), [&] { ASSERT_TRUE(Store().SetKnob(setting).Ok()); });
  }
};

TEST_F(OpenFileTest, AppendsGoInSegmentsToAChunkRecordedBeforeItsFirstByte) {
  Start();
  const int fd = OpenNew("/f");
  ASSERT_GT(fd, 0);
  // An empty append answers 0 without reaching the store, so it must not allocate a chunk either;
  // the list of appends checked next starts from nothing.
  EXPECT_EQ(facade_->Append(fd, "", 0), 0);
  EXPECT_TRUE(Ios("AppendChunk").empty());
  const std::string data = Bytes(5 * kMiB / 2);
  EXPECT_EQ(facade_->Append(fd, data.data(), data.size()), static_cast<int64_t>(data.size()));
  const auto appends = Ios("AppendChunk");
  ASSERT_EQ(appends.size(), 3u);
  const uint64_t chunk = appends[0].chunk_id;
  // 2.5 MiB go out as 1 MiB, 1 MiB and 0.5 MiB, one behind the other in the same chunk.
  const uint64_t offsets[] = {0, kMiB, 2 * kMiB};
  const uint64_t lengths[] = {kMiB, kMiB, kMiB / 2};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(appends[i].chunk_id, chunk);
    EXPECT_EQ(appends[i].offset, offsets[i]);
    EXPECT_EQ(appends[i].length, lengths[i]);
  }
  // The server learnt of the chunk while it was still empty: before its first byte.
  const ::streamfs::MetaInodeInfo stored = Stored(InodeNo(fd));
  ASSERT_EQ(stored.data_map_size(), 1);
  EXPECT_EQ(stored.data_map(0).chunk_id(), chunk);
  EXPECT_EQ(stored.data_map(0).chunk_len(), 0u);

  std::string back(data.size(), '\0');
  EXPECT_EQ(facade_->Pread(fd, 0, back.size(), back.data()), static_cast<int64_t>(back.size()));
  EXPECT_EQ(back, data);
  store::fc::FileStat stat;
  EXPECT_EQ(facade_->GetFileStat(fsid_, "/f", &stat), 0);
  EXPECT_EQ(stat.file_len, data.size());  // the unsealed chunk's length as the store has it
  EXPECT_EQ(stat.last_modify, 0u);        // not reported, although the appends stamped the inode
}

TEST_F(OpenFileTest, AFailedSegmentSealsItsChunkAndEveryByteCountsOnce) {
  Start();
  const int fd = OpenNew("/f");
  ASSERT_GT(fd, 0);
  // The first append fails although 100 of its bytes reached the chunk. Of 1572864 bytes, 1572764
  // are left; the replacement chunk takes 1048576 at offset 0 and then 524188 at offset 1 MiB. The
  // total of 100 + 1048576 + 524188 is the caller's length again.
  StoreKnob("failnext=AppendChunk:-12303");
  StoreKnob("landed=100");
  LogCapture logs;
  const std::string data = Bytes(3 * kMiB / 2);
  EXPECT_EQ(facade_->Append(fd, data.data(), data.size()), static_cast<int64_t>(data.size()));
  EXPECT_EQ(logs.Count("Failed to append 1048576 bytes of data to "), 1);
  const auto appends = Ios("AppendChunk");
  ASSERT_EQ(appends.size(), 3u);
  EXPECT_NE(appends[1].chunk_id, appends[0].chunk_id);
  EXPECT_EQ(appends[1].offset, 0u);
  EXPECT_EQ(appends[1].length, kMiB);
  EXPECT_EQ(appends[2].chunk_id, appends[1].chunk_id);
  EXPECT_EQ(appends[2].offset, kMiB);
  EXPECT_EQ(appends[2].length, kMiB / 2 - 100);  // the 100 bytes that landed are not sent again
  // Reading everything back crosses from the 100 bytes in the sealed chunk into the second chunk,
  // so a byte lost or sent twice at that border would shift the rest of the pattern.
  std::string back(data.size(), '\0');
  EXPECT_EQ(facade_->Pread(fd, 0, back.size(), back.data()), static_cast<int64_t>(back.size()));
  EXPECT_EQ(back, data);
  OnPollingThread(facade_->client(), [&] { EXPECT_TRUE(Store().chunks().at(appends[0].chunk_id).sealed); });
}

TEST_F(OpenFileTest, TheEighthFailureInARowAsksForAPause) {
  // The configured limit is the number of attempts itself, not of retries after a first one: 7
  // gives seven AppendChunk calls and -12538, 8 gives eight and -12535.
  for (const auto& [attempts, code] : std::vector<std::pair<uint64_t, int64_t>>{{7, -12538}, {8, -12535}}) {
    SCOPED_TRACE(attempts);
    ClientConfigs::GetInstance()->configs->sfs_client_op_max_retry = attempts;
    Start();
    const int fd = OpenNew("/f" + std::to_string(attempts));
    ASSERT_GT(fd, 0);
    StoreKnob("fail=AppendChunk:-12303");
    EXPECT_EQ(facade_->Append(fd, "abc", 3), code);
    EXPECT_EQ(Ios("AppendChunk").size(), attempts);  // one new chunk per attempt
    StoreKnob("clear");
    // The failed append has to leave the file idle and still able to get a new chunk, or this one
    // would be refused.
    EXPECT_EQ(facade_->Append(fd, "abc", 3), 3);
    // Each round needs a facade of its own. The second round expects exactly 8 AppendChunk
    // entries, so none of the first round's may still be in the list.
    facade_->UnInit();
    facade_.reset();
  }
}

// A file opened under a lease that was lost: after the new grant its writes and its close are refused
// with 12537, and nothing of it reaches a metadata server or a chunk under the new id.
TEST_F(OpenFileTest, AHandleOfALostLeaseIsRefusedUnderTheNewId) {
  // A short lease and a short call timeout make the loss of the lease, for which the test has to
  // wait, come soon.
  master_->SetLeaseLength(1);
  ClientConfigs::GetInstance()->configs->sfs_client_brpc_timeout_ms = 300;
  Start();
  const int fd = OpenNew("/f");
  ASSERT_GT(fd, 0);
  const std::shared_ptr<Client> client = facade_->client();
  uint64_t old_id = 0;
  OnPollingThread(client, [&] { old_id = client->lease_info().client_id; });
  LogCapture logs;
  // Both requests must go unanswered: without heartbeat replies the lease runs out, and without a
  // reply to the application no new id is granted until the knob is cleared below. The log line in
  // between proves that the loss has happened before the master answers again.
  ASSERT_TRUE(master_->SetKnob("silent=DealClientHeartbeatRequest").Ok());
  ASSERT_TRUE(master_->SetKnob("silent=DealApplyClientIDRequest").Ok());
  ASSERT_TRUE(logs.WaitFor("Streamfs Client lost heartbeat."));
  ASSERT_TRUE(master_->SetKnob("silent=").Ok());
  // Polls at most 10000 times with 1 ms pauses. State 2 alone does not end the wait, dead() has to
  // be false too; the assertion behind the loop catches a wait that ran out.
  for (int i = 0; i < 10000 && (client->state() != 2 || client->dead()); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(client->state(), 2);
  uint64_t new_id = 0;
  OnPollingThread(client, [&] { new_id = client->lease_info().client_id; });
  ASSERT_NE(new_id, old_id);

  // Updates sent before the lease was lost are in the list too, so the refused append is judged by
  // the count staying the same, not by its being 0.
  const size_t updates = Requests("DealUpdateInodeRequest").size();
  EXPECT_EQ(facade_->Append(fd, "abc", 3), -12537);
  EXPECT_EQ(Requests("DealUpdateInodeRequest").size(), updates);
  EXPECT_TRUE(Ios("AppendChunk").empty());
  EXPECT_EQ(logs.Count("was opened under client id " + std::to_string(old_id) + ", whose lease is lost (client id now " +
                       std::to_string(new_id) + ")"),
            1);
  EXPECT_EQ(facade_->CloseFile(fd), -12537);
  EXPECT_TRUE(Requests("DealCloseFileRequest").empty());
  EXPECT_EQ(facade_->CloseFile(fd), -12506);  // its descriptor was given back

  // A file opened under the new id works as ever.
  const int fresh = OpenNew("/g");
  ASSERT_GT(fresh, 0);
  EXPECT_EQ(facade_->Append(fresh, "abc", 3), 3);
  EXPECT_EQ(facade_->CloseFile(fresh), 0);
}

// The caller gets the server's own code, negated, once the attempts are used up. After the knob is
// cleared the same descriptor appends again, so the failure leaves the file idle.
TEST_F(OpenFileTest, AnUnreachableServerBoundsTheInodeUpdates) {
  ClientConfigs::GetInstance()->configs->sfs_client_op_max_retry = 2;
  Start();
  const int fd = OpenNew("/f");
  ASSERT_GT(fd, 0);
  ASSERT_TRUE(mds_[0]->SetKnob("r=DealUpdateInodeRequest:12308").Ok());
  LogCapture logs;
  EXPECT_EQ(facade_->Append(fd, "abc", 3), -12308);
  // Three tries in each of the two attempts; no byte went to a chunk the server does not know.
  EXPECT_EQ(Requests("DealUpdateInodeRequest").size(), 6u);
  EXPECT_EQ(logs.Count("error|Update inode timeout"), 2);
  EXPECT_TRUE(Ios("AppendChunk").empty());
  ASSERT_TRUE(mds_[0]->SetKnob("clear").Ok());
  EXPECT_EQ(facade_->Append(fd, "abc", 3), 3);
}

TEST_F(OpenFileTest, ChunkSizeZeroRefusesAppendsWithoutAllocating) {
  // This has to precede Start and the open, because a file copies the pool description when it is
  // constructed and would not see a later change.
  pool_->chunk_size = 0;
  Start();
  const int fd = OpenNew("/f");
  ASSERT_GT(fd, 0);
  LogCapture logs;
  EXPECT_EQ(facade_->Append(fd, "abc", 3), -12526);
  EXPECT_EQ(logs.Count("has chunk size 0."), 1);
  OnPollingThread(facade_->client(), [&] { EXPECT_TRUE(Store().chunks().empty()); });
  // An empty append is answered before the chunk size is looked at, so it succeeds even on this
  // pool.
  EXPECT_EQ(facade_->Append(fd, "", 0), 0);
}

TEST_F(OpenFileTest, AppendsToAReadOnlyFileAreRefused) {
  Start();
  ASSERT_EQ(facade_->CreateFile(fsid_, "/f"), 0);
  const int fd = facade_->OpenFile(fsid_, "/f", kFileAuthRead);
  ASSERT_GT(fd, 0);
  EXPECT_EQ(facade_->Append(fd, "abc", 3), -12520);
  // Here the empty append fails, unlike in the pool with chunk size 0: the open mode is checked
  // before the length.
  EXPECT_EQ(facade_->Append(fd, "", 0), -12520);
}

TEST_F(OpenFileTest, ReadsCrossChunksAndShortAnswersFail) {
  pool_->chunk_size = 100;
  Start();
  const int fd = OpenNew("/f");
  ASSERT_GT(fd, 0);
  const std::string data = Bytes(200);
  ASSERT_EQ(facade_->Append(fd, data.data(), data.size()), 200);
  const auto appends = Ios("AppendChunk");
  ASSERT_EQ(appends.size(), 2u);
  std::string back(100, '\0');
  // Bytes 50 to 149 lie half in each of the two 100-byte chunks, so the read becomes 50 bytes from
  // offset 50 of the first and 50 bytes from offset 0 of the second.
  EXPECT_EQ(facade_->Pread(fd, 50, 100, back.data()), 100);
  EXPECT_EQ(back, data.substr(50, 100));
  const auto reads = Ios("ReadChunk");
  ASSERT_EQ(reads.size(), 2u);
  EXPECT_EQ(reads[0].chunk_id, appends[0].chunk_id);
  EXPECT_EQ(reads[0].offset, 50u);
  EXPECT_EQ(reads[0].length, 50u);
  EXPECT_EQ(reads[1].chunk_id, appends[1].chunk_id);
  EXPECT_EQ(reads[1].offset, 0u);
  EXPECT_EQ(reads[1].length, 50u);
  EXPECT_EQ(facade_->Pread(fd, 150, 100, back.data()), 50);  // to the end
  EXPECT_EQ(facade_->Pread(fd, 200, 100, back.data()), 0);
  EXPECT_EQ(facade_->Pread(fd, 0, 0, back.data()), 0);
  // Two reads for the range across the border and one for the tail. The read at the end of the
  // file and the read of length 0 reach no chunk.
  EXPECT_EQ(Ios("ReadChunk").size(), 3u);

  // The store now delivers less than it was asked for, within the recorded length of the file.
  // That is an error and not a short success, as it is at the end of the file.
  StoreKnob("short=10");
  LogCapture logs;
  EXPECT_EQ(facade_->Pread(fd, 0, 50, back.data()), -12539);
  EXPECT_EQ(logs.Count("Expected to read 50 bytes from "), 1);
  EXPECT_EQ(Ios("ReadChunk").size(), 4u);  // not retried
}

TEST_F(OpenFileTest, SequentialReadsMoveThePositionOnlyWhenTheySucceed) {
  Start();
  const int fd = OpenNew("/f");
  ASSERT_GT(fd, 0);
  const std::string data = Bytes(25);
  ASSERT_EQ(facade_->Append(fd, data.data(), data.size()), 25);
  char buf[10];
  std::string read;
  // 25 bytes in steps of 10: two full reads, the remaining 5, then 0 at the end. Each read starts
  // where the one before stopped, so the pieces joined give the data.
  for (int64_t expected : {10, 10, 5, 0}) {
    ASSERT_EQ(facade_->Read(fd, sizeof(buf), buf), expected);
    read.append(buf, static_cast<size_t>(expected));
  }
  EXPECT_EQ(read, data);
  EXPECT_EQ(facade_->Tell(fd), 25);
  ASSERT_EQ(facade_->Seek(fd, 5), 0);
  ClientConfigs::GetInstance()->configs->sfs_client_op_max_retry = 1;
  StoreKnob("fail=ReadChunk:-12303");
  EXPECT_EQ(facade_->Read(fd, sizeof(buf), buf), -12535);
  // A failed read leaves the position at 5, so the caller can repeat it without a Seek and misses
  // nothing.
  EXPECT_EQ(facade_->Tell(fd), 5);
  StoreKnob("clear");
  ASSERT_EQ(facade_->Seek(fd, 1000), 0);
  EXPECT_EQ(facade_->Read(fd, sizeof(buf), buf), 0);
}

TEST_F(OpenFileTest, AReadEndingDuringAnAppendLeavesTheAppendExclusive) {
  Start();
  const int fd = OpenNew("/f");
  ASSERT_GT(fd, 0);
  // The first append waits for its new chunk to be recorded.
  ASSERT_TRUE(mds_[0]->SetKnob("delay=DealUpdateInodeRequest:300").Ok());
  auto first = std::async(std::launch::async, [&] { return facade_->Append(fd, "abc", 3); });
  // The append is certainly in flight once the server holds its update, and the delayed reply
  // keeps it there. Without this wait the calls below might run before the append has begun.
  ASSERT_TRUE(mds_[0]->WaitFor(
      [](const std::vector<sim::SimPeer::Received>& received) {
        for (const auto& r : received) {
          if (r.method == "DealUpdateInodeRequest") return true;
        }
        return false;
      },
      std::chrono::seconds(10)));
  char buf[4];
  EXPECT_EQ(facade_->Pread(fd, 0, sizeof(buf), buf), 0);  // runs beside the append, and ends first
  // Were the read that just ended to reset the file's state to idle, this append would be accepted
  // beside the first one. The close and the sequential read are refused with the same code, that
  // of the append in progress.
  EXPECT_EQ(facade_->Append(fd, "d", 1), -12516);
  EXPECT_EQ(facade_->CloseFile(fd), -12516);
  EXPECT_EQ(facade_->Read(fd, sizeof(buf), buf), -12516);
  EXPECT_EQ(first.get(), 3);
  EXPECT_EQ(facade_->Append(fd, "d", 1), 1);
}

TEST_F(OpenFileTest, OffsetsPastFourGibibytesReadTheRightChunk) {
  ::streamfs::MetaInodeInfo inode;
  // All 80 chunks are recorded as sealed, so neither the open nor the stat needs the store for
  // their lengths, although the store gets just one of them.
  for (uint64_t i = 0; i < 80; ++i) {
    ::streamfs::MetaChunkInfo* chunk = inode.add_data_map();
    chunk->set_chunk_id(5000 + i);
    chunk->set_chunk_len(64u << 20);
    chunk->set_is_seal(true);
  }
  mds_[0]->AddFile("fs1/big", inode);
  Start();
  const std::string head = Bytes(64, 'A');
  // Offset 4 GiB + 10 is byte 10 of the chunk at index 64, so id 5064. The store holds no other
  // chunk, which leaves a wrongly mapped read nothing to succeed on.
  OnPollingThread(facade_->client(), [&] { Store().PutChunk(5064, head, true); });
  const int fd = facade_->OpenFile(fsid_, "/big", kFileAuthRead);
  ASSERT_GT(fd, 0);
  std::string back(20, '\0');
  EXPECT_EQ(facade_->Pread(fd, (1ull << 32) + 10, back.size(), back.data()), 20);
  EXPECT_EQ(back, head.substr(10, 20));
  store::fc::FileStat stat;
  EXPECT_EQ(facade_->GetFileStat(fsid_, "/big", &stat), 0);
  EXPECT_EQ(stat.file_len, 5 * (1ull << 30));
}

TEST_F(OpenFileTest, CloseReleasesUnsealedChunksAndClosesTheInodeOnce) {
  Start();
  const int fd = OpenNew("/f");
  ASSERT_GT(fd, 0);
  ASSERT_EQ(facade_->Append(fd, "abc", 3), 3);
  const uint64_t i_no = InodeNo(fd);
  const auto appends = Ios("AppendChunk");
  ASSERT_EQ(appends.size(), 1u);
  const size_t updates = Requests("DealUpdateInodeRequest").size();
  EXPECT_EQ(facade_->CloseFile(fd), 0);
  // By default the close lets go of the chunk at the store without sealing it, and therefore sends
  // no inode update: the count of updates taken before it stays the same.
  OnPollingThread(facade_->client(), [&] {
    EXPECT_EQ(Store().cleared(), std::vector<uint64_t>{appends[0].chunk_id});
    EXPECT_FALSE(Store().chunks().at(appends[0].chunk_id).sealed);
  });
  const std::vector<std::string> closes = Requests("DealCloseFileRequest");
  ASSERT_EQ(closes.size(), 1u);
  EXPECT_NE(closes[0].find("mode: MODE_RW"), std::string::npos) << closes[0];
  EXPECT_EQ(Requests("DealUpdateInodeRequest").size(), updates);
  EXPECT_EQ(mds_[0]->Writer(i_no), 0u);
  EXPECT_EQ(facade_->CloseFile(fd), -12506);
  EXPECT_EQ(facade_->Append(fd, "x", 1), -12506);
  EXPECT_EQ(facade_->UnMountFS(fsid_), 0);

  // The next open learns the chunk's end from the store, and seals it.
  ASSERT_EQ(facade_->MountFS(3, "fs1"), fsid_);
  const int again = OpenNew("/f");
  ASSERT_GT(again, 0);
  char buf[8];
  // The metadata server still had length 0 for this chunk. The 3 bytes are found because a
  // read-write open asks the store while it seals.
  EXPECT_EQ(facade_->Pread(again, 0, sizeof(buf), buf), 3);
}

TEST_F(OpenFileTest, AChunkWithAppendsInFlightIsAskedAgainThenTheCloseFails) {
  common::Configs* configs = ClientConfigs::GetInstance()->configs.get();
  // Three requests for the chunk in one single close attempt: this gives the 3 entries in
  // cleared(), which lists refused requests as well.
  configs->sfs_client_clean_chunk_retry_count = 3;
  configs->sfs_client_max_close_retry = 1;
  Start();
  const int fd = OpenNew("/f");
  ASSERT_GT(fd, 0);
  ASSERT_EQ(facade_->Append(fd, "abc", 3), 3);
  StoreKnob("refuse=ClearAllocatedChunk:-12307");
  LogCapture logs;
  EXPECT_EQ(facade_->CloseFile(fd), -12307);
  EXPECT_EQ(logs.Count("Failed to clean "), 1);
  OnPollingThread(facade_->client(), [&] { EXPECT_EQ(Store().cleared().size(), 3u); });
  // The server must not be told of the close while a chunk is still held. The file stays open, and
  // the second CloseFile below starts over and succeeds.
  EXPECT_TRUE(Requests("DealCloseFileRequest").empty());
  StoreKnob("clear");
  EXPECT_EQ(facade_->CloseFile(fd), 0);
}

TEST_F(OpenFileTest, SealAtCloseStoresTheSealedLengthsFirst) {
  ClientConfigs::GetInstance()->configs->sfs_client_seal_at_close = true;
  Start();
  const int fd = OpenNew("/f");
  ASSERT_GT(fd, 0);
  ASSERT_EQ(facade_->Append(fd, "abcde", 5), 5);
  const uint64_t i_no = InodeNo(fd);
  const size_t before = Methods(0).size();
  EXPECT_EQ(facade_->CloseFile(fd), 0);
  const std::vector<std::string> methods = Methods(0);
  // The order matters: once the inode is closed, this client may no longer count as its writer, so
  // the sealed length has to be stored before that. A sealed chunk is then not cleared at the
  // store.
  EXPECT_EQ(std::vector<std::string>(methods.begin() + before, methods.end()),
            (std::vector<std::string>{"DealUpdateInodeRequest", "DealCloseFileRequest"}));
  const ::streamfs::MetaInodeInfo stored = Stored(i_no);
  ASSERT_EQ(stored.data_map_size(), 1);
  EXPECT_EQ(stored.data_map(0).chunk_len(), 5u);
  EXPECT_TRUE(stored.data_map(0).is_seal());
  OnPollingThread(facade_->client(), [&] { EXPECT_TRUE(Store().cleared().empty()); });
}

TEST_F(OpenFileTest, ACloseTheServerNoLongerCountsSucceedsAndAFailedOneLeavesTheFileOpen) {
  common::Configs* configs = ClientConfigs::GetInstance()->configs.get();
  configs->sfs_client_max_close_retry = 2;
  Start();
  const int fd = OpenNew("/f");
  ASSERT_GT(fd, 0);
  ASSERT_TRUE(mds_[0]->SetKnob("r=DealCloseFileRequest:12308").Ok());
  LogCapture logs;
  EXPECT_EQ(facade_->CloseFile(fd), -12308);
  EXPECT_EQ(Requests("DealCloseFileRequest").size(), 2u);
  EXPECT_EQ(logs.Count("Close failed. It's may casuse a deadlock of inode."), 1);
  EXPECT_EQ(facade_->Tell(fd), 0);  // still open
  EXPECT_EQ(facade_->Append(fd, "", 0), 0);  // and idle
  // With this answer the close counts as done: the descriptor is given back, and the unmount below
  // finds no opened inode left.
  ASSERT_TRUE(mds_[0]->SetKnob("r=DealCloseFileRequest:12636").Ok());
  EXPECT_EQ(facade_->CloseFile(fd), 0);
  EXPECT_EQ(facade_->CloseFile(fd), -12506);
  EXPECT_EQ(facade_->UnMountFS(fsid_), 0);
}

}  // namespace
}  // namespace client
}  // namespace streamfs
}  // namespace tarn
}  // namespace quarn
