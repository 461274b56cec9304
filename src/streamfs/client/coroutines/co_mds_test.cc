// The stream file-system client's metadata-server calls against a simulated metadata server: the
// request header each call carries (name shards typed, inode shards by version alone), what each reply
// gives the caller, results without a common part, listings that fail but carry entries, the quiet
// flag, and one latency sample per call.
#include "streamfs/client/coroutines/co_mds.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/log/log_capture_testutil.h"
#include "streamfs/client/coroutines/co_env_testutil.h"
#include "streamfs/client/coroutines/co_master.h"
#include "tests/sim/fs_master_sim.h"
#include "tests/sim/mds_sim.h"

namespace quarn {
namespace tarn {
namespace streamfs {
namespace client {
namespace {

// Runs each call on the environment's thread against a simulated metadata server, then checks
// three things: the result returned by Call, the outputs filled, and the request text the
// simulator recorded. Both descriptors are built from one PathInfo, so name and inode calls reach
// the same simulator.
class CoMdsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    mds_ = std::make_unique<sim::MdsSim>("127.0.2.3:0", 5);
    ASSERT_TRUE(mds_->Start().Ok());
    PathInfo info;
    info.mds_id = 2;
    info.shard_version = 40;
    info.map_version = 50;
    info.fs_version = 60;
    // The address is read from the simulator after it has started, and both descriptors are filled
    // after that, because a call takes its target from the descriptor.
    info.mds_addr = mds_->name();
    names_.FromMapPathInfo(&info, 9, 77);
    inodes_.FromMapPathInfo(&info, 9, 77);
  }

  // Later matches overwrite earlier ones, so this yields the most recent request of that method,
  // or an empty string if there was none. Methods are recorded under the stub's name, such as
  // DealCreateFileRequest, not the shorter name used in the logs.
  std::string LastRequest(const std::string& method) const {
    std::string text;
    for (const sim::SimPeer::Received& r : mds_->received()) {
      if (r.method == method) text = r.text;
    }
    return text;
  }

  uint64_t Samples(const char* counter) {
    uint64_t samples = 0;
    env_.Run([&] {});
    // The counters are the environment thread's own: read them there.
    auto co = std::make_shared<common::coroutine::AnonymousCoroutine>([&](std::weak_ptr<common::coroutine::CoroutineBase>) {
      // `samples` is captured by reference, which works because Call returns after the coroutine
      // has finished.
      samples = ThreadPerf::GetInstance()->GetCounter(counter)->Samples();
      return 0;
    });
    env_.Call(co);
    return samples;
  }

  testutil::ThreadEnv env_;
  std::unique_ptr<sim::MdsSim> mds_;
  NamesShardInfo names_;
  InodesShardInfo inodes_;
};

TEST_F(CoMdsTest, RequestsCarryTheShardHeaderAndRepliesFillTheOutputs) {
  mds_->AddDir("fs1/a");
  ASSERT_EQ(env_.Call(std::make_shared<CoDealCreateFileBRPC_MDS>(names_, "fs1/a/f")), 0);
  EXPECT_NE(LastRequest("DealCreateFileRequest").find("shard_ver { type: NAME_SHARD_VERSION ver: 40 }"),
            std::string::npos)
      << LastRequest("DealCreateFileRequest");
  uint64_t inode_no = 0;
  ASSERT_EQ(env_.Call(std::make_shared<CoDealQueryInodeNoBRPC_MDS>(names_, "fs1/a/f", &inode_no)), 0);
  // The simulator was built with 5, and that value is expected in the upper 32 bits of the numbers
  // it assigns.
  EXPECT_EQ(inode_no >> 32, 5u);

  Inode inode;
  ASSERT_EQ(env_.Call(std::make_shared<CoDealOpenInodeBRPC_MDS>(inodes_, inode_no, kFileOpenReadWrite, &inode)), 0);
  const std::string open = LastRequest("DealOpenInodeRequest");
  EXPECT_NE(open.find("shard_ver { ver: 40 }"), std::string::npos) << open;
  EXPECT_NE(open.find("client_id: 77"), std::string::npos) << open;
  EXPECT_EQ(inode.i_no, inode_no);

  // A single chunk entry with 10 as its second value should give the reopened inode a length of
  // 10, which shows that the update reached the server and came back through a second open.
  inode.chunks = {{1, 10, true}};
  ASSERT_EQ(env_.Call(std::make_shared<CoDealUpdateInodeRequestBRPC_MDS>(inodes_, inode)), 0);
  Inode again;
  ASSERT_EQ(env_.Call(std::make_shared<CoDealOpenInodeBRPC_MDS>(inodes_, inode_no, kFileOpenRead, &again)), 0);
  EXPECT_EQ(again.FileLen(), 10u);
  ASSERT_EQ(env_.Call(std::make_shared<CoDealCloseFileBRPC_MDS>(inodes_, inode, kFileOpenReadWrite)), 0);
  // The read-write open was closed by the call before, so closing it again by number is expected
  // to fail with 12653, even though the read-only open is still outstanding.
  EXPECT_EQ(env_.Call(std::make_shared<CoDealCloseInodeByNumBRPC_MDS>(inodes_, inode_no, kFileOpenReadWrite)), 12653);

  bool exist = false;
  ASSERT_EQ(env_.Call(std::make_shared<CoDealQueryPathBRPC_MDS>(names_, "fs1/a", &exist)), 0);
  EXPECT_TRUE(exist);
  ASSERT_EQ(env_.Call(std::make_shared<CoDealRenameFileBRPC_MDS>(names_, "fs1/a/f", "fs1/a/g")), 0);
  EXPECT_TRUE(mds_->Exists("fs1/a/g"));
  EXPECT_EQ(env_.Call(std::make_shared<CoDealDeleteDirBRPC_MDS>(names_, "fs1/zz")), 12627);
  EXPECT_GE(Samples("mds_open_lat"), 2u);
}

TEST_F(CoMdsTest, ListingsPageAndKeepEntriesOfAFailedReply) {
  mds_->AddDir("fs1/d");
  for (const char* name : {"fs1/d/a", "fs1/d/b", "fs1/d/c"}) mds_->AddFile(name);
  std::vector<DirEntry> entries;
  ASSERT_EQ(env_.Call(std::make_shared<CoDealListBRPC_MDS>(names_, "fs1/d", "", 2, &entries)), 0);
  ASSERT_EQ(entries.size(), 2u);
  // The second page starts after "fs1/d/b" and holds just c. Since the call appends, the vector
  // grows from 2 to 3 instead of being replaced.
  ASSERT_EQ(env_.Call(std::make_shared<CoDealListBRPC_MDS>(names_, "fs1/d", entries.back().path, 2, &entries)), 0);
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[2].path, "fs1/d/c");

  ASSERT_TRUE(mds_->SetKnob("r=DealListRequest:12607").Ok());
  entries.clear();
  // The forced result 12607 must reach the caller together with the two entries the reply carried.
  EXPECT_EQ(env_.Call(std::make_shared<CoDealListBRPC_MDS>(names_, "fs1/d", "", 2, &entries)), 12607);
  EXPECT_EQ(entries.size(), 2u);

  ASSERT_TRUE(mds_->SetKnob("noheader=DealDeleteDirRequest").Ok());
  // The directory does not exist, which otherwise gives 12627 as in the first test. With the
  // common part left out of the reply, the call reports 0.
  EXPECT_EQ(env_.Call(std::make_shared<CoDealDeleteDirBRPC_MDS>(names_, "fs1/none")), 0);
}

TEST_F(CoMdsTest, QuietCallsLogNoWarningAndEveryCallIsTimed) {
  common::testutil::LogCapture logs;
  uint64_t inode_no = 0;
  auto quiet = std::make_shared<CoDealQueryInodeNoBRPC_MDS>(names_, "fs1/missing", &inode_no);
  quiet->quiet_ = true;
  EXPECT_EQ(env_.Call(quiet), 12625);
  EXPECT_EQ(logs.Count("failed with r=12625"), 0);
  EXPECT_EQ(env_.Call(std::make_shared<CoDealQueryInodeNoBRPC_MDS>(names_, "fs1/missing", &inode_no)), 12625);
  EXPECT_EQ(logs.Count("Call MDS interface 'DealQueryInodeNo' on host:'" + mds_->name() +
                       "' failed with r=12625.(args: path=fs1/missing)"),
            1);
  // One quiet and one ordinary query, both failed, make exactly two samples: neither the flag nor
  // the failure suppresses timing.
  EXPECT_EQ(Samples("mds_query_inode_lat"), 2u);

  // A master call adds no sample anywhere.
  sim::FsMasterSim master("127.0.2.4:0");
  ASSERT_TRUE(master.Start().Ok());
  const uint64_t before = Samples("mds_open_lat");
  ClientLeaseInfo lease;
  EXPECT_EQ(env_.Call(std::make_shared<CoDealApplyClientID_Master>(master.name(), "w", &lease)), 0);
  EXPECT_EQ(Samples("mds_open_lat"), before);

  mds_->Stop();
  // With the server stopped no reply arrives, so the result comes from the transport side, and it
  // is still logged with the call's arguments.
  EXPECT_EQ(env_.Call(std::make_shared<CoDealCreateDirBRPC_MDS>(names_, "fs1/x")), 12308);
  EXPECT_EQ(logs.Count("failed with r=12308.(args: dir_path=fs1/x)"), 1);
}

}  // namespace
}  // namespace client
}  // namespace streamfs
}  // namespace tarn
}  // namespace quarn
