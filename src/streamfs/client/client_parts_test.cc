// The stream file-system client's building blocks: metadata records and their printed forms, shard
// descriptors in request headers, operation contexts, the work queue (bounds, priority order, timers,
// many submitters), the sync bridge, the counters and their reporter, and the configuration.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <deque>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/local_timer.h"
#include "common/log/log_capture_testutil.h"
#include "common/temp_dir_testutil.h"
#include "mds_client.pb.h"
#include "streamfs/client/async_context.h"
#include "streamfs/client/client_configs.h"
#include "streamfs/client/coroutines/co_env_testutil.h"
#include "streamfs/client/perf.h"
#include "streamfs/client/records.h"
#include "streamfs/client/work_queue.h"

namespace quarn {
namespace tarn {
namespace streamfs {
namespace client {
namespace {

// The expected file_len=120 is the sum of the two chunk lengths, 100 + 20; the test never sets a
// length on the inode itself.
TEST(RecordsTest, InodePrintsAndNeverWrapsItsLength) {
  Inode inode;
  inode.i_no = 12;
  inode.modify_time = 345;
  inode.chunks = {{7, 100, true}, {8, 20, false}};
  std::ostringstream text;
  text << inode;
  EXPECT_EQ(text.str(),
            "Inode(i_no=12, file_len=120, modify_time=345, chunks=[(chunk_id=7, len=100, is_sealed=true), "
            "(chunk_id=8, len=20, is_sealed=false)])");
  std::ostringstream one;
  one << inode.chunks[0];
  EXPECT_EQ(one.str(), "FileChunk(chunk_id=7, len=100, is_sealed=true)");

  // The first length is the largest 32-bit value, so 4294967295 + 10 gives 2^32 + 9. A sum kept in
  // 32 bits would wrap round to 9.
  Inode big;
  big.chunks = {{1, 4294967295u, true}, {2, 10, false}};
  EXPECT_EQ(big.FileLen(), (uint64_t{1} << 32) + 9);

  // The ids are passed as 9, 4, 5, yet 4 is expected at index 1 and 9 at the end: new chunks go
  // behind the existing one in ascending id order. Id 5 is already present and is still added,
  // which is why the size is 1 + 3 = 4. Appended chunks start unsealed.
  Inode appended;
  appended.chunks = {{5, 3, true}};
  appended.AppendChunks({9, 4, 5});
  ASSERT_EQ(appended.chunks.size(), 4u);
  EXPECT_EQ(appended.chunks[1].chunk_id, 4u);
  EXPECT_EQ(appended.chunks[3].chunk_id, 9u);
  EXPECT_FALSE(appended.chunks[3].is_sealed);

  ::streamfs::MetaInodeInfo proto;
  // The round trip is compared through the printed text, so it covers just the fields that
  // operator<< prints. A new field needs to be printed as well, or its own check here.
  inode.ToProto(&proto);
  Inode back;
  back.FromProto(&proto);
  std::ostringstream again;
  again << back;
  EXPECT_EQ(again.str(), text.str());
}

TEST(RecordsTest, ShardDescriptorsFillTheHeaderWithTheirType) {
  // Each field gets a different value, so a mix-up between two versions or ids shows up in the
  // checks below. Both descriptors are filled from this one record and must differ in the shard
  // type alone.
  PathInfo info;
  info.mds_id = 3;
  info.shard_version = 40;
  info.map_version = 50;
  info.fs_version = 60;
  info.mds_addr = "10.0.0.3:7000";
  NamesShardInfo name;
  name.FromMapPathInfo(&info, 9, 77);
  InodesShardInfo inode;
  inode.FromMapPathInfo(&info, 9, 77);
  ::streamfs::MetaOPCommon by_name;
  name.ToProtoOpComm(&by_name);
  ::streamfs::MetaOPCommon by_inode;
  inode.ToProtoOpComm(&by_inode);
  EXPECT_EQ(by_name.client_id(), 77u);
  EXPECT_EQ(by_name.mds_id(), 3u);
  EXPECT_EQ(by_name.fs_id(), 9u);
  EXPECT_EQ(by_name.fs_ver(), 60u);
  EXPECT_EQ(by_name.fsmap_ver(), 50u);
  EXPECT_EQ(by_name.shard_ver().type(), ::streamfs::NAME_SHARD_VERSION);
  EXPECT_EQ(by_inode.shard_ver().type(), ::streamfs::INODE_SHARD_VERSION);
  // Reading an unset protobuf submessage quietly yields default values, so presence is checked
  // separately from the version.
  EXPECT_TRUE(by_inode.has_shard_ver());
  EXPECT_EQ(by_inode.shard_ver().ver(), 40u);

  std::ostringstream text;
  // FsInfo is initialised by position; the numbers 1 to 5 in the printed text pin the order of its
  // fields.
  text << name << " " << inode << " " << FsInfo{"fs", 1, 2, 3, 4, 5};
  EXPECT_EQ(text.str(),
            "NamesShard(mds_id=3, fs_ver=60, map_ver=50, client_id=77, shard_ver=40) "
            "InodesShard(mds_id=3, fs_ver=60, map_ver=50, client_id=77, shard_ver=40) "
            "FsInfo(name=fs, fsid=1, data_pool=2, meta_pool=3, fs_ver=4, map_ver=5)");
}

TEST(AsyncContextTest, ReadTurnsIntoAPositionalReadKeepingItsCallback) {
  int calls = 0;
  ReadAsyncContext read(nullptr);
  read.callback = [&calls](AsyncContext*, void*) { ++calls; };
  read.len = 10;
  char buffer[10];
  read.buf = buffer;
  PReadAsyncContext pread(nullptr);
  // The offset lies above 2^32, so it would come out as 5 if any step narrowed it to 32 bits.
  read.ToPReadCtx(&pread, (uint64_t{1} << 32) + 5);
  EXPECT_EQ(pread.offset, (uint64_t{1} << 32) + 5);
  EXPECT_EQ(pread.len, 10u);
  EXPECT_EQ(pread.buf, buffer);
  // Both contexts are completed, and the count reaches 2 only if the conversion copies the
  // callback and leaves the source's own in place.
  pread.callback(&pread, nullptr);
  read.callback(&read, nullptr);
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(pread.done_len, 0u);
  EXPECT_EQ(UnMountFSAsyncContext(nullptr).fs, nullptr);
}

TEST(WorkQueueTest, UserQueueHoldsFiveHundredTwelveJobs) {
  WorkQueue queue;
  int ran = 0;
  for (int i = 0; i < 512; ++i) ASSERT_TRUE(queue.SubmitJob([&ran] { ++ran; }, kJobPrioUser)) << i;
  // Job 513 is refused rather than queued or blocked on. Running a single job frees one slot, and
  // the next submit fills it again.
  EXPECT_FALSE(queue.SubmitJob([&ran] { ++ran; }, kJobPrioUser));
  EXPECT_EQ(queue.Process(1), 1u);
  EXPECT_TRUE(queue.SubmitJob([&ran] { ++ran; }, kJobPrioUser));
  // A priority outside the known ones is turned down through the return value as well.
  EXPECT_FALSE(queue.SubmitJob([] {}, static_cast<JobPrio>(2)));
  EXPECT_EQ(queue.Process(1000), 512u);
  // One job from the first pass plus 512 from the second make 513, so the refused job never ran.
  EXPECT_EQ(ran, 513);
}

TEST(WorkQueueTest, InternalJobsFirstAndEmptyPassesCount) {
  WorkQueue queue;
  std::vector<std::string> order;
  // The user job goes in first and must still come out last. With a budget of 3, three of the four
  // internal jobs run in submission order, and the user job waits behind the fourth.
  ASSERT_TRUE(queue.SubmitJob([&order] { order.push_back("user"); }, kJobPrioUser));
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(queue.SubmitJob([&order, i] { order.push_back("internal" + std::to_string(i)); },
                                kJobPrioInternal));
  }
  EXPECT_EQ(queue.Process(3), 3u);
  EXPECT_EQ(order, (std::vector<std::string>{"internal0", "internal1", "internal2"}));
  EXPECT_EQ(queue.Process(10), 2u);  // internal3, then the user job, then eight empty passes
  EXPECT_EQ(order.back(), "user");
  EXPECT_EQ(queue.Process(10), 0u);
}

TEST(WorkQueueTest, TimersRunOnceOnProcessAndCancelledOnesNever) {
  // The callbacks add 1, 100 and 1000, so the total tells which of them ran.
  int fired = 0;
  {
    WorkQueue queue;
    queue.AddTimer(0, [&fired] { ++fired; });
    const uint64_t cancelled = queue.AddTimer(0, [&fired] { fired += 100; });
    // The id returned by AddTimer is cancelled through LocalTimer, not through the queue.
    common::LocalTimer::GetInstance()->CancelTimer(cancelled);
    queue.AddTimer(3600 * 1000, [&fired] { fired += 1000; });  // still pending when the queue goes
    ASSERT_TRUE(queue.SubmitJob([] {}, kJobPrioInternal));
    // A budget of zero still fires due timers, and the return value counts jobs alone, so the
    // waiting internal job stays queued.
    EXPECT_EQ(queue.Process(0), 0u);  // timers only
    EXPECT_EQ(fired, 1);
    EXPECT_EQ(queue.Process(1), 1u);
    EXPECT_EQ(fired, 1);
  }
  // LocalTimer outlives the queue, so it is driven once more after the queue is gone; nothing
  // further may fire.
  common::LocalTimer::GetInstance()->Process();
  EXPECT_EQ(fired, 1);
}

TEST(WorkQueueTest, ManySubmittersLoseNothing) {
  WorkQueue queue;
  constexpr int kThreads = 8;
  constexpr int kJobs = 10000;
  std::atomic<int> ran{0};
  std::atomic<bool> submitting{true};
  std::thread consumer([&] {
    // Both conditions matter: the consumer keeps draining while producers may still submit, then
    // until all 80000 jobs have run. A lost job would therefore show as a test that does not end,
    // before the final check is reached.
    while (submitting.load() || ran.load() < kThreads * kJobs) {
      if (queue.Process(64) == 0) std::this_thread::yield();
    }
  });
  std::vector<std::thread> producers;
  for (int t = 0; t < kThreads; ++t) {
    producers.emplace_back([&] {
      // SubmitJob may refuse a job, so each producer yields and retries until it is accepted; a
      // refusal is not a loss.
      for (int i = 0; i < kJobs; ++i) {
        while (!queue.SubmitJob([&ran] { ran.fetch_add(1); }, kJobPrioInternal)) std::this_thread::yield();
      }
    });
  }
  for (std::thread& producer : producers) producer.join();
  // Cleared only after every producer has been joined, so no submit can follow it.
  submitting.store(false);
  consumer.join();
  EXPECT_EQ(ran.load(), kThreads * kJobs);
}

TEST(SyncToAsyncHelperTest, WaitsForTheCompletionOrReturnsWhenItCameFirst) {
  SyncToAsyncHelper helper;
  AccessAsyncContext ctx(nullptr);
  ctx.callback = [](AsyncContext*, void*) { FAIL() << "the old callback is dropped"; };
  // This replaces the callback set above, so completing the context wakes the helper and never
  // reaches the FAIL.
  helper.SetResumeCBToAsyncCtx(&ctx);
  // The completion may run before or after WaitCond begins, and both orders must work.
  std::thread completer([&ctx] { ctx.callback(&ctx, nullptr); });
  helper.WaitCond();
  completer.join();
  helper.WaitCond();  // already done: returns at once
}

TEST(PerfCounterTest, SampleAndTimeAverages) {
  SampleAverageCounter<uint64_t> counter("lat(us)");
  // Without samples all three read 0, so callers need no check for an empty counter before asking
  // for its average.
  EXPECT_EQ(counter.Max(), 0u);
  EXPECT_EQ(counter.Min(), 0u);
  EXPECT_EQ(counter.Aver(), 0u);
  counter.Put(5);
  counter.Put(3);
  EXPECT_EQ(counter.Samples(), 2u);
  EXPECT_EQ(counter.Max(), 5u);
  EXPECT_EQ(counter.Min(), 3u);
  EXPECT_EQ(counter.Sum(), 8u);
  EXPECT_EQ(counter.Aver(), 4u);

  TimeAveragePerfCounter<uint64_t, 1000> bytes("bytes");
  bytes.Put(1000);
  // Moving the start two seconds back makes 1000 bytes average 500 per second; the tolerance
  // absorbs the time the test itself takes.
  bytes.SetStartForTesting(std::chrono::seconds(2));
  EXPECT_NEAR(static_cast<double>(bytes.Aver()), 500.0, 1.0);
  bytes.SetStartForTesting(std::chrono::seconds(0));
  // The loose bound leaves room for a slow run: the average stays at 1000 or more until a full
  // second has passed.
  EXPECT_GE(bytes.Aver(), 1000u);  // under a millisecond counts as one
  EXPECT_EQ(ThreadPerf::GetInstance()->GetCounter("no_such"), nullptr);
  // The number of registered counters is pinned, so adding or removing one means updating this
  // value.
  EXPECT_EQ(ThreadPerf::GetInstance()->GetPerfGroup().size(), 24u);
}

TEST(PerfCollectorTest, ReportsOnlyCountersWithSamplesAndNothingForAnEmptyPeriod) {
  common::testutil::LogCapture logs;
  testutil::ManualEnv env;
  auto collector = std::make_shared<CoClientPerfCollector>();
  ASSERT_EQ(env.Spawn(collector, nullptr), 0);
  // Runs the collector up to its first timer wait, so the samples below fall into the period that
  // the next FireTimer ends.
  env.Drain();
  ThreadPerf::GetInstance()->GetCounter("mds_open_lat")->Put(5);
  ThreadPerf::GetInstance()->GetCounter("mds_open_lat")->Put(3);
  ASSERT_TRUE(env.FireTimer());
  EXPECT_EQ(logs.Count("Streamfs Client Perf (#"), 1);
  EXPECT_EQ(logs.Count("mds_open_lat(us): samples:2 max:5 min:3 sum:8 aver:4"), 1);
  EXPECT_EQ(logs.Count("cc_read"), 0);
  ASSERT_TRUE(env.FireTimer());  // nothing measured in this period
  // The capture is cumulative, so a count still at 1 means the second period logged nothing: the
  // earlier samples were not reported again.
  EXPECT_EQ(logs.Count("Streamfs Client Perf (#"), 1);
  collector->Stop();
  // The collector is waiting on its timer when Stop is called; the test fires that timer once more
  // before expecting it to be finished.
  ASSERT_TRUE(env.FireTimer());
  EXPECT_EQ(collector->state(), common::coroutine::CoroutineBase::kFinished);
}

// The configuration is read once per process: each case runs in a child of its own.
TEST(ClientConfigsDeathTest, DefaultsSectionsAndTheNamedFile) {
  // In this style the child re-executes the test binary instead of continuing from a fork, so it
  // starts with no ClientConfigs built and reads the configuration afresh.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child reports through its exit code, since a failed expectation inside it would not reach
  // the parent. TARN_CONF is unset first so that a file named in the caller's environment cannot
  // change the defaults.
  EXPECT_EXIT(
      {
        unsetenv("TARN_CONF");
        auto* c = ClientConfigs::GetInstance()->configs.get();
        const bool ok = c->sfs_client_op_max_retry == 30 && !c->sfs_client_seal_at_close &&
                        c->sfs_client_use_backgroud_io && c->sfs_client_perf_collect_period_sec == 60 &&
                        ClientConfigs::GetInstance()->cc_options->cm_rpc_timeout_ms == 10000;
        _exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  // The child re-runs this body and ends in the statement, so the file is made and removed there.
  EXPECT_EXIT(
      {
        bool ok = false;
        {
          common::testutil::TempDir dir("streamfs_client");
          const std::string path = dir.File("client.conf");
          std::ofstream(path) << "[global]\nsfs_client_op_max_retry = 7\nsfs_client_max_list_count = 11\n"
                              << "[streamfs_client]\nsfs_client_op_max_retry = 9\n";
          setenv("TARN_CONF", path.c_str(), 1);
          auto* c = ClientConfigs::GetInstance()->configs.get();
          ok = c->sfs_client_op_max_retry == 9 && c->sfs_client_max_list_count == 11;
        }
        _exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace client
}  // namespace streamfs
}  // namespace tarn
}  // namespace quarn
