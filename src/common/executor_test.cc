// Tests of the dynamic executor.
#include "common/executor.h"

#include <dirent.h>

#include <atomic>
#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/log/log_capture_testutil.h"
#include "common/thread_pool/sync_testutil.h"

namespace quarn {
namespace tarn {
namespace common {
namespace {

using testutil::Counter;
using testutil::Gate;
using testutil::LogCapture;

// Names of this process's threads that start with `prefix`.
std::vector<std::string> ThreadsNamed(const std::string& prefix) {
  // Linux only: each thread of the process has a directory under /proc/self/task, and its comm
  // file holds the thread's name. A directory that can't be opened gives an empty list, which
  // callers can't tell from "no such thread".
  std::vector<std::string> names;
  DIR* dir = opendir("/proc/self/task");
  if (dir == nullptr) return names;
  while (dirent* entry = readdir(dir)) {
    // Leaves out "." and ".."; the other entries are numeric thread ids.
    if (entry->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
    std::string name;
    // A thread may end between readdir and the open; getline then fails and the entry is passed
    // over. rfind with position 0 matches at the start of the name only, so it is a prefix test.
    if (std::getline(comm, name) && name.rfind(prefix, 0) == 0) names.push_back(name);
  }
  closedir(dir);
  return names;
}

// Polls until no thread named with `prefix` is left; false after the safety timeout.
bool WaitNoThreadsNamed(const std::string& prefix) {
  auto deadline = std::chrono::steady_clock::now() + testutil::kSafetyTimeout;
  // The scan comes before the deadline check, so at least one scan is made and threads that are
  // already gone give true without a sleep.
  while (!ThreadsNamed(prefix).empty()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// One row: options `in`, normalized for `hardware` threads, must become `out`.
struct NormalizeCase {
  unsigned hardware;
  DynamicExecutorOptions in;
  DynamicExecutorOptions out;
};

TEST(DynamicExecutorOptionsTest, NormalizationFollowsTheHardware) {
  // Two rows traced: {16, {32, 32}} has cap 16, so the min of 32 falls back to 2 and the max is
  // cut to 16. {1, {0, 0}} has cap 1, so the min becomes 2, the max becomes 1 and is then raised
  // to the min, giving {2, 2}.
  const NormalizeCase cases[] = {
      {16, {0, 0}, {2, 16}}, {16, {4, 4}, {4, 4}}, {16, {32, 32}, {2, 16}}, {16, {1, 4}, {1, 4}},
      {16, {6, 3}, {6, 6}},  {1, {0, 0}, {2, 2}},  {128, {0, 0}, {2, 64}},
  };
  for (const NormalizeCase& c : cases) {
    DynamicExecutorOptions options = c.in;
    NormalizeDynamicExecutorOptions(&options, c.hardware);
    EXPECT_EQ(options.min_workers, c.out.min_workers) << c.hardware << " " << c.in.min_workers;
    EXPECT_EQ(options.max_workers, c.out.max_workers) << c.hardware << " " << c.in.max_workers;
  }
}

TEST(DynamicExecutorOptionsTest, DefaultsAreTheNormalizedEmptyOptions) {
  DynamicExecutorOptions expected;
  NormalizeDynamicExecutorOptions(&expected);
  const DynamicExecutorOptions defaults = DefaultDynamicExecutorOptions();
  EXPECT_EQ(defaults.min_workers, expected.min_workers);
  EXPECT_EQ(defaults.max_workers, expected.max_workers);

  std::unique_ptr<Executor> executor = NewDefaultExecutor();
  // options() belongs to DynamicExecutor, not to the Executor interface, hence the cast.
  auto* dynamic = dynamic_cast<DynamicExecutor*>(executor.get());
  ASSERT_NE(dynamic, nullptr);
  EXPECT_EQ(dynamic->options().min_workers, expected.min_workers);
  EXPECT_EQ(dynamic->options().max_workers, expected.max_workers);
  EXPECT_FALSE(executor->DoExecute(__FILE__, __LINE__, [] {}));  // not started yet
  ASSERT_EQ(executor->Start(), 0);
  Gate ran;
  ASSERT_TRUE(executor->DoExecute(__FILE__, __LINE__, [&ran] { ran.Open(); }));
  EXPECT_TRUE(ran.Wait());
  // The task holds a reference to `ran` and may still be inside Open when Wait returns; joining
  // here ends it before `ran` is destroyed.
  executor->Join();
}

TEST(DynamicExecutorTest, FixedSizeExecutorRunsExactlyItsConsumers) {
  // With fewer hardware threads the cap drops below 4 and normalization replaces the min of 4 by
  // 2. Fewer than four workers could then exist and the four tasks would wait for each other in
  // vain.
  if (std::thread::hardware_concurrency() < 4) GTEST_SKIP() << "needs 4 hardware threads";
  std::unique_ptr<Executor> executor = NewFixedSizeExecutor(4);
  ASSERT_EQ(executor->Start(), 0);
  EXPECT_EQ(executor->Start(), 0);  // a second Start starts nothing
  // Four tasks that wait for each other can only finish on four distinct threads.
  std::mutex mutex;
  std::set<std::string> names;
  Counter inside;
  Counter done;
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(executor->DoExecute(__FILE__, __LINE__, [&] {
      {
        std::lock_guard<std::mutex> lock(mutex);
        names.insert(testutil::CurrentThreadName());
      }
      // Each task counts itself before it waits; the other way round none would ever get past
      // WaitFor.
      inside.Add();
      inside.WaitFor(4);
      done.Add();
    }));
  }
  ASSERT_TRUE(done.WaitFor(4));
  // Every task inserted its name before its done.Add, so after the wait for 4 `names` no longer
  // changes and is read without the mutex.
  std::set<std::string> consumer_numbers;
  // Only the digit from 1 to 4 is captured and compared; the number after the colon may be
  // anything.
  const std::regex consumer_name("exec-([1-4]):[0-9]+");
  for (const std::string& name : names) {
    std::smatch match;
    ASSERT_TRUE(std::regex_match(name, match, consumer_name)) << name;
    consumer_numbers.insert(match[1]);
  }
  EXPECT_EQ(consumer_numbers.size(), 4u);
  // With min == max there is neither a manager nor a spare, only consumers.
  EXPECT_TRUE(ThreadsNamed("exec-mgr").empty());
  EXPECT_TRUE(ThreadsNamed("exec-spare").empty());
  executor->Join();
  // A joined thread can linger in /proc for a moment after join returns.
  EXPECT_TRUE(WaitNoThreadsNamed("exec-"));
}

TEST(DynamicExecutorTest, BacklogGrowsSparesUpToTheMaximumAndIdleSparesRetire) {
  DynamicExecutor::Hooks hooks;
  // Replaces the default of one minute, so that spares retire while the test is still polling for
  // it.
  hooks.spare_idle = std::chrono::milliseconds(50);
  DynamicExecutor executor(MinMaxDynamicExecutorOptions(1, 4), hooks);
  ASSERT_EQ(executor.options().min_workers, 1u);
  // Holds only where the hardware cap is at least 4; the count of 3 spares below rests on it.
  ASSERT_EQ(executor.options().max_workers, 4u);
  ASSERT_EQ(executor.Start(), 0);

  // The manager grows the executor only after tasks it ran itself. Hold it in a first task while the
  // backlog builds. After that every spare holds one task until released, so that each spare stays
  // busy and visible, and the manager's k-th task (k <= 3) waits until k spares hold one, so that the
  // manager cannot empty the queue before its spares have started.
  Gate manager_entered;
  Gate manager_release;
  ASSERT_TRUE(executor.DoExecute(__FILE__, __LINE__, [&] {
    manager_entered.Open();
    manager_release.Wait();
  }));
  ASSERT_TRUE(manager_entered.Wait());
  ASSERT_EQ(ThreadsNamed("exec-mgr").size(), 1u);

  // Of these 12 tasks 3 end up held by spares and 9 run on the manager.
  constexpr int kBacklog = 12;
  Gate spares_release;
  Counter on_manager;
  std::atomic<int> manager_tasks{0};
  Counter held_by_spares;
  std::mutex mutex;
  std::set<std::string> spare_names;
  for (int i = 0; i < kBacklog; ++i) {
    ASSERT_TRUE(executor.DoExecute(__FILE__, __LINE__, [&] {
      std::string name = testutil::CurrentThreadName();
      // The thread name decides the role a task plays: on the manager it counts and returns, on a
      // spare it blocks until released.
      if (name.rfind("exec-mgr", 0) == 0) {
        // When the manager leaves its first task 12 tasks are pending, more than the min of 1, so
        // it starts a spare before it takes another. Its task k = 1 then waits for that spare, k =
        // 2 for the second and k = 3 for the third.
        int k = manager_tasks.fetch_add(1) + 1;
        if (k <= 3) held_by_spares.WaitFor(k);
        on_manager.Add();
        return;
      }
      {
        std::lock_guard<std::mutex> lock(mutex);
        spare_names.insert(name);
      }
      held_by_spares.Add();
      spares_release.Wait();
    }));
  }
  manager_release.Open();
  ASSERT_TRUE(held_by_spares.WaitFor(3));
  // Each spare is stuck in one task, so the other 9 can only run on the manager. Once they have,
  // the queue is empty and the counts checked next can't change any more.
  ASSERT_TRUE(on_manager.WaitFor(kBacklog - 3));
  EXPECT_EQ(held_by_spares.Get(), 3);
  EXPECT_EQ(ThreadsNamed("exec-spare").size(), 3u);  // manager + 3 spares = the maximum of 4
  {
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(spare_names.size(), 3u);
    for (const std::string& name : spare_names) EXPECT_TRUE(name.rfind("exec-spare", 0) == 0) << name;
  }
  // Must come after the thread count above: released spares would retire after 50 ms without work.
  spares_release.Open();
  // Without work the spares retire and the manager joins them on its next turn.
  EXPECT_TRUE(WaitNoThreadsNamed("exec-spare"));
  EXPECT_EQ(ThreadsNamed("exec-mgr").size(), 1u);
  executor.Join();
  EXPECT_TRUE(WaitNoThreadsNamed("exec-"));
}

// A task that moves the executor's fake clock forward by `advance_ms`.
struct FakeClock {
  std::atomic<uint64_t> now_ns{5000000000ULL};
  // The hook captures `this`, so the clock has to outlive the executor; the tests declare it
  // first.
  DynamicExecutor::Hooks Hooks() {
    DynamicExecutor::Hooks hooks;
    hooks.now_ns = [this] { return now_ns.load(); };
    return hooks;
  }
  std::function<void()> Advance(uint64_t advance_ms) {
    // Milliseconds to nanoseconds: 801 adds 801000000. Since the task itself moves the clock, its
    // measured cost is exactly the advance, however long it really ran.
    return [this, advance_ms] { now_ns.fetch_add(advance_ms * 1000000); };
  }
};

TEST(DynamicExecutorTest, TasksOverEightHundredMillisecondsAreReportedWithTheirSource) {
  LogCapture log;
  FakeClock clock;
  // A single worker runs the tasks one after another, so one task's advance is never counted in
  // another's cost.
  DynamicExecutor executor(FixedSizeExecutorOptions(1), clock.Hooks());
  ASSERT_EQ(executor.Start(), 0);
  // Static because the executor keeps only a view of the source text.
  static const char kSource[] = "/build/unit/worker_file";
  // 800 ms sits on the threshold and must not be reported; 801 ms is the first value that is.
  ASSERT_TRUE(executor.DoExecute(kSource, 41, clock.Advance(800)));
  ASSERT_TRUE(executor.DoExecute(kSource, 42, clock.Advance(801)));
  // The tasks run in order, so a report for the 800 ms task would already be in the log before the
  // one for 801 ms and would show up in `reports`.
  ASSERT_TRUE(log.WaitFor("source: "));
  executor.Join();
  std::vector<std::string> reports;
  for (const std::string& m : log.Messages()) {
    if (m.rfind("task cost", 0) == 0 || m.rfind("source:", 0) == 0 || m.rfind("stack:", 0) == 0) {
      reports.push_back(m);
    }
  }
  // The source line shows the last path component only: "/build/unit/worker_file" becomes
  // "worker_file".
  EXPECT_EQ(reports, (std::vector<std::string>{"task cost 801ms!", "source: worker_file:42"}));
}

TEST(DynamicExecutorTest, SlowTaskWithoutSourceIsReportedWithTheSubmittersStack) {
  LogCapture log;
  FakeClock clock;
  DynamicExecutor executor(FixedSizeExecutorOptions(1), clock.Hooks());
  ASSERT_EQ(executor.Start(), 0);
  ASSERT_TRUE(executor.DoExecute("", 0, clock.Advance(1500)));
  ASSERT_TRUE(log.WaitFor("stack:\n"));
  // The stack is the submitter's: this test's body is on it.
  EXPECT_EQ(log.Count("SlowTaskWithoutSourceIsReportedWithTheSubmittersStack"), 1);
  EXPECT_EQ(log.Count("task cost 1500ms!"), 1);
  // The stack takes the place of the source line; a report carries one or the other.
  EXPECT_EQ(log.Count("source: "), 0);
  executor.Join();
}

TEST(DynamicExecutorTest, RefusedSubmissionLeavesTheCallableWithTheCaller) {
  DynamicExecutor executor(FixedSizeExecutorOptions(2));
  Counter ran;
  std::function<void()> fn = [&ran] { ran.Add(); };
  EXPECT_FALSE(executor.DoExecute(__FILE__, __LINE__, std::move(fn)));  // not started
  // std::move is only a cast, so a refusal that doesn't take the callable leaves `fn` full and
  // usable for the next attempt.
  ASSERT_TRUE(fn);
  ASSERT_EQ(executor.Start(), 0);
  executor.Stop();
  EXPECT_FALSE(executor.DoExecute(__FILE__, __LINE__, std::move(fn)));  // stopping
  ASSERT_TRUE(fn);
  executor.Join();
  EXPECT_FALSE(executor.DoExecute(__FILE__, __LINE__, std::move(fn)));  // joined
  ASSERT_TRUE(fn);
  // The only run is this direct call, so a count of 1 shows both that the callable survived and
  // that no refused submission ran.
  fn();
  EXPECT_EQ(ran.Get(), 1);
}

TEST(DynamicExecutorTest, StopRunsEverythingQueuedBeforeTheWorkersEnd) {
  DynamicExecutor executor(FixedSizeExecutorOptions(2));
  ASSERT_EQ(executor.Start(), 0);
  Gate release;
  Counter blocked;
  Counter ran;
  // Occupies both workers, so that the 100 tasks below are still queued when Stop is called.
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(executor.DoExecute(__FILE__, __LINE__, [&] {
      blocked.Add();
      release.Wait();
    }));
  }
  ASSERT_TRUE(blocked.WaitFor(2));
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(executor.DoExecute(__FILE__, __LINE__, [&ran] { ran.Add(); }));
  // Stop returns without waiting, so the workers can be released after it. Releasing first would
  // let them empty the queue before the stop.
  executor.Stop();
  release.Open();
  executor.Join();
  EXPECT_EQ(ran.Get(), 100);
}

TEST(DynamicExecutorTest, EveryAcceptedTaskRunsWhenStopRacesWithSubmitters) {
  DynamicExecutor executor(MinMaxDynamicExecutorOptions(2, 4));
  ASSERT_EQ(executor.Start(), 0);
  Counter ran;
  std::atomic<int64_t> accepted{0};
  std::vector<std::thread> submitters;
  for (int s = 0; s < 4; ++s) {
    submitters.emplace_back([&] {
      while (executor.DoExecute(__FILE__, __LINE__, [&ran] { ran.Add(); })) accepted.fetch_add(1);
    });
  }
  while (accepted.load() < 2000) std::this_thread::yield();
  // Comes while four threads are submitting, so some calls may be between their acceptance check
  // and their push. The refusals that follow end the submitters' loops.
  executor.Stop();
  // A submitter counts a task only after DoExecute returned, so `accepted` is final once these
  // threads have ended.
  for (auto& t : submitters) t.join();
  executor.Join();
  EXPECT_EQ(ran.Get(), accepted.load());
}

TEST(DynamicExecutorTest, JoinedExecutorStartsAgain) {
  DynamicExecutor executor(MinMaxDynamicExecutorOptions(1, 3));
  for (int round = 1; round <= 2; ++round) {
    ASSERT_EQ(executor.Start(), 0);
    Counter ran;
    for (int i = 0; i < 50; ++i) ASSERT_TRUE(executor.DoExecute(__FILE__, __LINE__, [&ran] { ran.Add(); }));
    ASSERT_TRUE(ran.WaitFor(50)) << round;
    executor.Join();
    // Also checked in the first round, so the second Start begins without threads left from the
    // first.
    EXPECT_TRUE(WaitNoThreadsNamed("exec-"));
  }
}

TEST(DynamicExecutorTest, JoinFromItsOwnWorkerRaisesResourceDeadlock) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer's runtime cannot follow a thread that joins itself";
#endif
  DynamicExecutor executor(FixedSizeExecutorOptions(1));
  ASSERT_EQ(executor.Start(), 0);
  Gate done;
  std::errc code{};
  ASSERT_TRUE(executor.DoExecute(__FILE__, __LINE__, [&] {
    try {
      executor.Join();
    } catch (const std::system_error& e) {
      code = static_cast<std::errc>(e.code().value());
    }
    // Opened after `code` is written, so the test thread reads it only when it is set.
    done.Open();
  }));
  ASSERT_TRUE(done.Wait());
  EXPECT_EQ(code, std::errc::resource_deadlock_would_occur);
  // The worker's own Join threw instead of joining, so the owner still has to join the thread.
  executor.Join();
}

}  // namespace
}  // namespace common
}  // namespace tarn
}  // namespace quarn
