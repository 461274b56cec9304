// Tests of the CPU-pinned thread pool and its watchdog.
#include "common/thread_pool/thread_pool_pthread.h"

#include <sched.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/configs.h"
#include "common/eventually_testutil.h"
#include "common/log/log_capture_testutil.h"
#include "common/thread_pool/sync_testutil.h"

namespace quarn {
namespace tarn {
namespace common {
namespace {

using testutil::Counter;
using testutil::Gate;
using testutil::LogCapture;

void RunFunction(void* arg) { (*static_cast<std::function<void()>*>(arg))(); }
void CountRun(void* arg) { static_cast<Counter*>(arg)->Add(); }

// A pool freed through the factory's pair after TPStop.
struct PoolDeleter {
  void operator()(ThreadPool* pool) const {
    pool->TPStop();
    ThreadPool::ThreadPoolDestroy(pool);
  }
};
using PoolPtr = std::unique_ptr<ThreadPool, PoolDeleter>;

PoolPtr MakePool() { return PoolPtr(ThreadPool::TreadPoolFactory()); }

ThreadPoolPthread* AsPthread(const PoolPtr& pool) { return static_cast<ThreadPoolPthread*>(pool.get()); }

bool CpusAllowed(uint64_t mask) {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) != 0) return false;
  for (int cpu = 0; cpu < 64; ++cpu) {
    if ((mask >> cpu & 1) != 0 && !CPU_ISSET(cpu, &set)) return false;
  }
  return true;
}

// What a task saw of the worker it ran on.
struct Seen {
  std::mutex mutex;
  std::vector<pid_t> tids;
  std::vector<std::string> names;
  std::vector<int> cpus;
  Counter done;
  std::function<void()> record = [this] {
    std::lock_guard<std::mutex> lock(mutex);
    tids.push_back(static_cast<pid_t>(syscall(SYS_gettid)));
    names.push_back(testutil::CurrentThreadName());
    cpus.push_back(sched_getcpu());
    done.Add();
  };
};

// Explicit configuration files for the timeout tests; the process setting is restored afterwards.
class ConfigFileTest : public ::testing::Test {
 protected:
  void TearDown() override {
    SetProcessConfigPath("");
    if (!path_.empty()) std::remove(path_.c_str());
  }
  std::string WriteConfig(const std::string& text) {
    // The process id keeps test processes that run at the same time off each other's files.
    path_ = ::testing::TempDir() + "thread_pool_test_" + std::to_string(getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".conf";
    std::ofstream(path_) << text;
    return path_;
  }
  std::string path_;
};

TEST(ThreadPoolTest, NoMaskAndNoCountIsRefused) {
  LogCapture log;
  PoolPtr pool = MakePool();
  EXPECT_FALSE(pool->TPInit(0, 0, 5, false));
  EXPECT_EQ(log.Count("Invalid Param, cpu-mask:0 and 0 thread_cnt."), 1);
  EXPECT_EQ(AsPthread(pool)->thread_cnt(), 0u);
}

TEST(ThreadPoolTest, CpuMaskMakesOneBoundWorkerPerBitIgnoringTheCount) {
  const uint64_t mask = 0x16;  // CPUs 1, 2 and 4
  if (!CpusAllowed(mask)) GTEST_SKIP() << "CPUs 1, 2 and 4 are not all available to this process";
  LogCapture log;
  PoolPtr pool = MakePool();
  ASSERT_TRUE(pool->TPInit(5, mask, 5, false));
  ASSERT_EQ(AsPthread(pool)->thread_cnt(), 3u);
  Seen seen;
  for (uint32_t i = 0; i < 3; ++i) {
    ASSERT_EQ(pool->TPSubmitAsync(i, &RunFunction, &seen.record), 0);
    ASSERT_TRUE(seen.done.WaitFor(i + 1));
  }
  EXPECT_EQ(seen.names, (std::vector<std::string>{"tarn_t_1", "tarn_t_2", "tarn_t_4"}));
  EXPECT_EQ(seen.cpus, (std::vector<int>{1, 2, 4}));
  EXPECT_EQ(log.Count("Starting Thread#0 on CPU#1."), 1);
  EXPECT_EQ(log.Count("Starting Thread#1 on CPU#2."), 1);
  EXPECT_EQ(log.Count("Starting Thread#2 on CPU#4."), 1);
}

TEST(ThreadPoolTest, UnboundSubmissionsGoRoundRobinWhateverTheirPriority) {
  PoolPtr pool = MakePool();
  ASSERT_TRUE(pool->TPInit(3, 0, 5, false));
  Seen seen;
  for (int i = 0; i < 9; ++i) {
    int ret = i % 2 == 0 ? pool->TPSubmitAsync(&RunFunction, &seen.record)
                         : pool->TPSubmitAsyncHighPri(&RunFunction, &seen.record);
    ASSERT_EQ(ret, 0);
    // One at a time, so that the record order is the submission order.
    ASSERT_TRUE(seen.done.WaitFor(i + 1));
  }
  EXPECT_NE(seen.tids[0], seen.tids[1]);
  EXPECT_NE(seen.tids[1], seen.tids[2]);
  EXPECT_NE(seen.tids[0], seen.tids[2]);
  for (int i = 3; i < 9; ++i) EXPECT_EQ(seen.tids[i], seen.tids[i % 3]) << i;
  for (const std::string& name : seen.names) EXPECT_EQ(name, "tarn_t_all");
}

TEST(ThreadPoolTest, IndexedSubmissionsAreCheckedAndKeepTheirOrder) {
  LogCapture log;
  PoolPtr pool = MakePool();
  ASSERT_TRUE(pool->TPInit(4, 0, 5, false));
  Counter runs;
  EXPECT_EQ(pool->TPSubmitAsync(4, &CountRun, &runs), kThreadInvalidIndex);
  EXPECT_EQ(pool->TPSubmitAsyncHighPri(4, &CountRun, &runs), kThreadInvalidIndex);
  EXPECT_EQ(log.Count("Invalid Param."), 2);

  std::vector<int> order;  // touched by worker 3 only
  std::vector<std::function<void()>> tasks;
  for (int i = 0; i < 200; ++i) tasks.push_back([&order, i] { order.push_back(i); });
  for (auto& task : tasks) ASSERT_EQ(pool->TPSubmitAsync(3, &RunFunction, &task), 0);
  pool->TPStop();
  ASSERT_EQ(order.size(), 200u);
  for (int i = 0; i < 200; ++i) EXPECT_EQ(order[i], i);
  EXPECT_EQ(runs.Get(), 0);
}

TEST(ThreadPoolTest, FullWorkerQueueIsReportedToTheSubmitter) {
  PoolPtr pool = MakePool();
  ASSERT_TRUE(pool->TPInit(2, 0, 5, false));
  Gate entered;
  Gate release;
  std::function<void()> blocker = [&] {
    entered.Open();
    release.Wait();
  };
  ASSERT_EQ(pool->TPSubmitAsync(1, &RunFunction, &blocker), 0);
  ASSERT_TRUE(entered.Wait());
  Counter runs;
  for (uint32_t i = 0; i < kThreadQueueCapacity; ++i) ASSERT_EQ(pool->TPSubmitAsync(1, &CountRun, &runs), 0);
  EXPECT_EQ(pool->TPSubmitAsync(1, &CountRun, &runs), kThreadQueueFull);
  EXPECT_EQ(pool->TPSubmitAsyncHighPri(1, &CountRun, &runs), 0);
  EXPECT_EQ(pool->TPSubmitAsync(0, &CountRun, &runs), 0);  // the other worker is not affected
  release.Open();
  pool->TPStop();
  EXPECT_EQ(runs.Get(), kThreadQueueCapacity + 2);
}

TEST(ThreadPoolTest, PoolThatIsNotServingRefusesWork) {
  Counter runs;
  PoolPtr pool = MakePool();
  EXPECT_EQ(pool->TPSubmitAsync(&CountRun, &runs), kThreadNotRunning);
  EXPECT_EQ(pool->TPSubmitAsyncHighPri(&CountRun, &runs), kThreadNotRunning);
  EXPECT_EQ(pool->TPSubmitAsync(0, &CountRun, &runs), kThreadInvalidIndex);
  EXPECT_EQ(pool->TPStop(), 0);

  ASSERT_TRUE(pool->TPInit(2, 0, 5, false));
  EXPECT_FALSE(pool->TPInit(2, 0, 5, false));  // once only
  EXPECT_EQ(pool->TPStop(), 0);
  EXPECT_EQ(pool->TPSubmitAsync(&CountRun, &runs), kThreadNotRunning);
  EXPECT_EQ(pool->TPSubmitAsync(1, &CountRun, &runs), kThreadNotRunning);
  EXPECT_EQ(runs.Get(), 0);
}

TEST(ThreadPoolTest, FailedBindingFailsInitAndStopReturns) {
  const uint64_t unavailable = 1ULL << 63;
  if (CpusAllowed(unavailable)) GTEST_SKIP() << "CPU 63 is available here";
  int first = 0;
  while (first < 63 && !CpusAllowed(1ULL << first)) ++first;
  if (first == 63) GTEST_SKIP() << "no CPU below 63 is available";
  LogCapture log;
  PoolPtr pool = MakePool();
  EXPECT_FALSE(pool->TPInit(0, (1ULL << first) | unavailable, 5, false));
  EXPECT_EQ(log.Count("Bond thread to CPU#63 failed."), 1);
  EXPECT_EQ(log.Count("Start Thread#1 on CPU#63 failed."), 1);
  Counter runs;
  EXPECT_EQ(pool->TPSubmitAsync(1, &CountRun, &runs), kThreadNotRunning);
  // The worker started before the failure keeps serving until the owner stops the pool.
  EXPECT_EQ(pool->TPSubmitAsync(0, &CountRun, &runs), 0);
  EXPECT_EQ(pool->TPStop(), 0);
  EXPECT_EQ(runs.Get(), 1);
}

TEST(ThreadPoolTest, WatchdogSkipsWorkersThatHaveEnded) {
  PoolPtr pool = MakePool();
  ASSERT_TRUE(pool->TPInit(2, 0, 5, false));
  pool->TPStop();
  // Far beyond the timeout: a worker still counted as alive would be signalled and end the process.
  struct timespec far;
  clock_gettime(CLOCK_MONOTONIC, &far);
  far.tv_sec += 3600;
  AsPthread(pool)->InspectWorkers(&far);
  SUCCEED();
}

// An idle worker waits for work without a time-out: the watchdog neither wakes it nor counts the time
// since its last task against it. A worker inside a task is still looked at and posted every pass.
TEST(ThreadPoolTest, WatchdogLeavesWorkersThatWaitForWorkAsleep) {
  PoolPtr pool = MakePool();
  ASSERT_TRUE(pool->TPInit(2, 0, 20, false));
  Gate entered;
  Gate release;
  std::function<void()> busy = [&] {
    entered.Open();
    release.Wait();
  };
  ASSERT_EQ(pool->TPSubmitAsync(1, &RunFunction, &busy), 0);
  entered.Wait();
  // Passes on the real clock until worker 0 is seen waiting: then only the busy worker is posted.
  EXPECT_TRUE(testutil::Eventually([&] { return AsPthread(pool)->InspectWorkers(nullptr) == 1; }));
  release.Open();
  EXPECT_TRUE(testutil::Eventually([&] { return AsPthread(pool)->InspectWorkers(nullptr) == 0; }));
  // They still wake for work.
  Counter runs;
  ASSERT_EQ(pool->TPSubmitAsync(0, &CountRun, &runs), 0);
  ASSERT_EQ(pool->TPSubmitAsync(1, &CountRun, &runs), 0);
  EXPECT_TRUE(runs.WaitFor(2));
}

// A worker that has waited for work an hour past the timeout is not stuck: the pass neither flags it
// (which would abort this process) nor posts it. A pool that never had a task has nothing pending.
TEST(ThreadPoolTest, WatchdogDoesNotFlagAWorkerThatWaitedPastTheTimeout) {
  PoolPtr pool = MakePool();
  ASSERT_TRUE(pool->TPInit(2, 0, 20, false));
  ASSERT_TRUE(
      testutil::Eventually([&] { return AsPthread(pool)->WorkerWaiting(0) && AsPthread(pool)->WorkerWaiting(1); }));
  struct timespec far;
  clock_gettime(CLOCK_MONOTONIC, &far);
  far.tv_sec += 3600;
  EXPECT_EQ(AsPthread(pool)->InspectWorkers(&far), 0u);
}

TEST(ThreadPoolDeathTest, WorkerBlockedPastTheTimeoutAbortsTheProcessAfterItsLogLine) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        LogCapture log(/*echo_to_stderr=*/true);
        ThreadPool* pool = ThreadPool::TreadPoolFactory();
        if (!pool->TPInit(1, 0, 1, false)) _exit(3);
        Gate never;
        std::function<void()> stuck = [&never] { never.Wait(); };
        pool->TPSubmitAsync(&RunFunction, &stuck);
        // The watchdog ends the process within about two passes; the safety net below is not reached.
        never.Wait();
        _exit(4);
      },
      ::testing::KilledBySignal(SIGABRT), "Thread#[0-9]+ block for [0-9]+ secs");
}

TEST(ThreadPoolDeathTest, InspectionFlagsABusyWorkerWithItsBlockedSeconds) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        LogCapture log(/*echo_to_stderr=*/true);
        ThreadPool* pool = ThreadPool::TreadPoolFactory();
        if (!pool->TPInit(1, 0, 20, false)) _exit(3);
        Gate entered;
        Gate never;
        std::function<void()> stuck = [&] {
          entered.Open();
          never.Wait();
        };
        pool->TPSubmitAsync(&RunFunction, &stuck);
        entered.Wait();
        struct timespec later;
        clock_gettime(CLOCK_MONOTONIC, &later);
        later.tv_sec += 25;
        static_cast<ThreadPoolPthread*>(pool)->InspectWorkers(&later);
        // The signal goes to the worker; this thread only waits for the end.
        for (;;) pause();
      },
      ::testing::KilledBySignal(SIGABRT), "Thread#[0-9]+ block for 2[45] secs");
}

TEST_F(ConfigFileTest, ZeroTimeoutTakesTheProcessConfiguration) {
  SetProcessConfigPath(WriteConfig("[global]\nthread_timeout_secs = 7\n"));
  PoolPtr pool = MakePool();
  ASSERT_TRUE(pool->TPInit(1, 0, 0, false));
  EXPECT_EQ(AsPthread(pool)->timeout_secs(), 7u);
}

TEST_F(ConfigFileTest, ThreeArgumentInitTakesTheConfiguredTimeout) {
  SetProcessConfigPath(WriteConfig("[global]\nthread_timeout_secs = 0\n"));
  PoolPtr pool = MakePool();
  ASSERT_TRUE(pool->TPInit(1, 0, false));
  EXPECT_EQ(AsPthread(pool)->timeout_secs(), 0u);  // a watchdog that never fires
}

TEST_F(ConfigFileTest, ExplicitTimeoutIgnoresTheConfiguration) {
  SetProcessConfigPath(::testing::TempDir() + "no_such_dir/tarn.conf");
  PoolPtr pool = MakePool();
  ASSERT_TRUE(pool->TPInit(1, 0, 7, false));
  EXPECT_EQ(AsPthread(pool)->timeout_secs(), 7u);
}

TEST_F(ConfigFileTest, UnreadableNamedConfigurationFailsInit) {
  LogCapture log;
  SetProcessConfigPath(::testing::TempDir() + "no_such_dir/tarn.conf");
  PoolPtr pool = MakePool();
  EXPECT_FALSE(pool->TPInit(1, 0, 0, false));
  EXPECT_EQ(log.Count("Read thread_timeout_secs from"), 1);
  EXPECT_EQ(AsPthread(pool)->thread_cnt(), 0u);
}

// A pool that only counts its destructions.
class CountedPool final : public ThreadPool {
 public:
  explicit CountedPool(int* destroyed) : destroyed_(destroyed) {}
  ~CountedPool() override { ++*destroyed_; }
  int TPSubmitAsync(TaskFunc, void*) override { return 0; }
  int TPSubmitAsyncHighPri(TaskFunc, void*) override { return 0; }
  int TPSubmitAsync(uint32_t, TaskFunc, void*) override { return 0; }
  int TPSubmitAsyncHighPri(uint32_t, TaskFunc, void*) override { return 0; }
  int TPStop() override { return 0; }
  bool TPInit(uint32_t, uint64_t, uint32_t, bool) override { return true; }

 private:
  int* destroyed_;
};

TEST(ThreadPoolFactoryTest, DestroyFreesThroughTheVirtualDestructorAndIgnoresNull) {
  int destroyed = 0;
  ThreadPool::ThreadPoolDestroy(new CountedPool(&destroyed));
  EXPECT_EQ(destroyed, 1);
  ThreadPool::ThreadPoolDestroy(nullptr);
  EXPECT_EQ(destroyed, 1);
}

}  // namespace
}  // namespace common
}  // namespace tarn
}  // namespace quarn
