// Tests of the worker thread, its queues and the interval rate limiter.
#include "common/thread_pool/thread_pthread.h"

#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <new>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/log/log_capture_testutil.h"
#include "common/sync_point.h"
#include "common/thread_pool/sync_testutil.h"

namespace quarn {
namespace tarn {
namespace common {
namespace {

using testutil::Counter;
using testutil::Gate;
using testutil::LogCapture;

// Checks the two worker queue kinds, the interval rate limiter and the worker thread that takes
// tasks from its queues. The queue tests push and pop entries directly, and the limiter tests pass
// the time in as a number, so neither depends on the speed of the machine. The worker tests submit
// plain function pointers with an argument; the helpers here turn that argument into a counter or
// a callable which the test owns. Where an order matters, gates hold the worker inside a first
// task while others are queued behind it. Results written by tasks are read after the worker has
// signalled or stopped.
void Noop(void*) {}

// Runs a std::function handed over as the argument (owned by the test).
void RunFunction(void* arg) { (*static_cast<std::function<void()>*>(arg))(); }

// The argument must point to a Counter that outlives every accepted submission, since the worker
// reaches it through the bare pointer.
void CountRun(void* arg) { static_cast<Counter*>(arg)->Add(); }

// ---- queues ----

struct QueueKind {
  // Becomes the last part of the generated test name, so it has to be unique among the kinds and
  // made of letters, digits or underscores.
  const char* name;
  // A factory rather than a queue, so that each test case gets a fresh one.
  std::function<std::unique_ptr<ThreadWorkQueue>()> make;
};

// GoogleTest finds this by argument-dependent lookup when it prints a parameter; without it the
// struct would show up as raw bytes.
void PrintTo(const QueueKind& kind, std::ostream* os) { *os << kind.name; }

// Only the TEST_P cases run once per kind, under names such as
// Kinds/WorkQueueTest.HoldsCapacityEntriesInOrderThenRefuses/cas. The plain TEST cases below share
// the suite name but run once, without the Kinds prefix, which matters when filtering.
class WorkQueueTest : public ::testing::TestWithParam<QueueKind> {};

// Fills the queue to its bound from one thread, checks that one more push is refused, then drains
// it. The contract covers both kinds: 0 on success, -2 from Pop on an empty queue,
// kThreadQueueFull from Push on a full one.
TEST_P(WorkQueueTest, HoldsCapacityEntriesInOrderThenRefuses) {
  std::unique_ptr<ThreadWorkQueue> queue = GetParam().make();
  queue->reset();
  ThreadWorkerEntryT entry{};
  EXPECT_EQ(queue->Pop(&entry), -2);
  for (uintptr_t i = 0; i < kThreadQueueCapacity; ++i) {
    // The index itself travels as the argument, so the pops below can tell each entry from its
    // neighbours. It is never dereferenced, because the entries are not run here.
    ASSERT_EQ(queue->Push(ThreadWorkerEntryT{&Noop, reinterpret_cast<void*>(i)}), 0) << i;
  }
  EXPECT_EQ(queue->GetShardCnt(), static_cast<int32_t>(kThreadQueueCapacity));
  EXPECT_EQ(queue->Push(ThreadWorkerEntryT{&Noop, nullptr}), kThreadQueueFull);
  for (uintptr_t i = 0; i < kThreadQueueCapacity; ++i) {
    ASSERT_EQ(queue->Pop(&entry), 0);
    ASSERT_EQ(entry.arg, reinterpret_cast<void*>(i));
  }
  // The refused push must have left nothing behind: after exactly the capacity in pops, the queue
  // is empty again.
  EXPECT_EQ(queue->Pop(&entry), -2);
  EXPECT_EQ(queue->GetShardCnt(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, WorkQueueTest,
    ::testing::Values(
        QueueKind{"cas", [] { return std::unique_ptr<ThreadWorkQueue>(new ThreadWorkCASQueue); }},
        QueueKind{"fifo", [] { return std::unique_ptr<ThreadWorkQueue>(new ThreadWorkFifo); }}),
    [](const ::testing::TestParamInfo<QueueKind>& info) { return std::string(info.param.name); });

// Four threads push 5000 entries each with nobody popping, so a push lost in a race would leave
// the count below 20000. A failed ASSERT inside the lambda ends only that producer, and the count
// check then fails as well.
TEST(WorkQueueTest, CasQueueTakesConcurrentProducers) {
  auto queue = std::make_unique<ThreadWorkCASQueue>();
  constexpr int kProducers = 4;
  constexpr int kEach = 5000;
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&queue] {
      for (int i = 0; i < kEach; ++i) ASSERT_EQ(queue->Push(ThreadWorkerEntryT{&Noop, nullptr}), 0);
    });
  }
  for (auto& t : producers) t.join();
  EXPECT_EQ(queue->GetShardCnt(), kProducers * kEach);
}

// An idle worker's queues must not keep their whole capacity in memory: nodes exist only for what
// the queue held at once, are reused, and go when the queue does.
TEST(WorkQueueTest, CasQueueHoldsNodesOnlyForTheEntriesItHeld) {
  // The node count is not tied to one queue, so every check below compares against this starting
  // value.
  const int64_t before = CasQueueNodesHeld();
  auto queue = std::make_unique<ThreadWorkCASQueue>();
  // An empty queue may own one node of its own, which is also why the bounds below are the number
  // of entries plus one.
  EXPECT_LE(CasQueueNodesHeld() - before, 1);
  ThreadWorkerEntryT entry{};
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 100; ++i) ASSERT_EQ(queue->Push(ThreadWorkerEntryT{&Noop, nullptr}), 0);
    // The bound stays at 101 in each round. If popped nodes were neither reused nor freed, the
    // second round would hold about 200 and fail here.
    EXPECT_LE(CasQueueNodesHeld() - before, 101) << "round " << round;
    for (int i = 0; i < 100; ++i) ASSERT_EQ(queue->Pop(&entry), 0);
  }
  for (uint32_t i = 0; i < kThreadQueueCapacity; ++i) ASSERT_EQ(queue->Push(ThreadWorkerEntryT{&Noop, nullptr}), 0);
  EXPECT_EQ(queue->Push(ThreadWorkerEntryT{&Noop, nullptr}), kThreadQueueFull);
  EXPECT_LE(CasQueueNodesHeld() - before, static_cast<int64_t>(kThreadQueueCapacity) + 1);
  queue.reset();
  EXPECT_EQ(CasQueueNodesHeld(), before);
}

// Producers racing at the bound: exactly the capacity is accepted, every other push is refused.
TEST(WorkQueueTest, CasQueueRacingProducersNeverPassTheCapacity) {
  auto queue = std::make_unique<ThreadWorkCASQueue>();
  constexpr int kProducers = 4;
  // Four producers with half the capacity each attempt twice the capacity in total, so the bound
  // is certain to be reached while they race.
  const int each = static_cast<int>(kThreadQueueCapacity) / 2;
  std::atomic<int> accepted{0};
  std::atomic<int> refused{0};
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&] {
      for (int i = 0; i < each; ++i) {
        int rc = queue->Push(ThreadWorkerEntryT{&Noop, nullptr});
        if (rc == 0) {
          accepted.fetch_add(1);
        } else {
          ASSERT_EQ(rc, kThreadQueueFull);
          refused.fetch_add(1);
        }
      }
    });
  }
  for (auto& t : producers) t.join();
  // Nothing is popped until the producers have joined, so no slot is ever given back and the
  // accepted count must equal the capacity exactly, not just stay below it.
  EXPECT_EQ(accepted.load(), static_cast<int>(kThreadQueueCapacity));
  EXPECT_EQ(refused.load(), kProducers * each - static_cast<int>(kThreadQueueCapacity));
  EXPECT_EQ(queue->GetShardCnt(), static_cast<int32_t>(kThreadQueueCapacity));
  ThreadWorkerEntryT entry{};
  int popped = 0;
  while (queue->Pop(&entry) == 0) ++popped;
  // Draining by hand shows that the accepted pushes are really stored entries and that the shard
  // count did not merely stop at the right number.
  EXPECT_EQ(popped, static_cast<int>(kThreadQueueCapacity));
}

// ---- rate limiter ----

TEST(RatelimitTest, ZeroIntervalAlwaysPassesAndCountsNothing) {
  RatelimitState state(0, 1);
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(RatelimitRSAt(state, "f", 1, 100 + i));
  EXPECT_EQ(state.passed_, 0);
  EXPECT_EQ(state.suppressed_, 0);
}

// A burst of 0 refuses even the first call of a window, so three calls at the same time give three
// suppressed ones.
TEST(RatelimitTest, ZeroBurstRefusesAndCountsEveryCall) {
  RatelimitState state(60, 0);
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(RatelimitRSAt(state, "f", 1, 100));
  EXPECT_EQ(state.suppressed_, 3);
}

TEST(RatelimitTest, ReportsSuppressedCallsWhenTheNextWindowOpens) {
  LogCapture log;
  // An interval of 60 and a burst of 1: the call at 1000 opens the window and uses up its single
  // pass, so those at 1030 and 1060 are suppressed.
  RatelimitState state(60, 1);
  EXPECT_TRUE(RatelimitRSAt(state, "ThreadProcess", 198, 1000));
  EXPECT_FALSE(RatelimitRSAt(state, "ThreadProcess", 198, 1030));
  // The window ends strictly after start + interval.
  EXPECT_FALSE(RatelimitRSAt(state, "ThreadProcess", 198, 1060));
  // Suppression is silent while the window lasts; the report comes with the call that opens the
  // next one.
  EXPECT_EQ(log.Count("callbacks suppressed"), 0);
  EXPECT_TRUE(RatelimitRSAt(state, "ThreadProcess", 198, 1061));
  EXPECT_EQ(log.Count("ThreadProcess:198 2 callbacks suppressed."), 1);
  // Opening the new window clears the suppressed count, and the call at 1061 is already counted as
  // its first pass.
  EXPECT_EQ(state.suppressed_, 0);
  EXPECT_EQ(state.passed_, 1);
}

// ---- worker ----

// Runs `fn` on the worker and waits for it.
void RunOn(Thread& worker, std::function<void()> fn) {
  Counter done;
  std::function<void()> task = [&] {
    fn();
    done.Add();
  };
  ASSERT_EQ(worker.SubmitFuncAsync(&RunFunction, &task, false), 0);
  ASSERT_TRUE(done.WaitFor(1));
}

// A task that announces it has started and then holds its worker until the gate opens.
struct Blocker {
  Gate entered;
  Gate release;
  // Captures `this`, so a Blocker must stay where it was built: a copy's callable would still use
  // the gates of the original.
  std::function<void()> fn = [this] {
    entered.Open();
    release.Wait();
  };
};

TEST(ThreadTest, UnboundWorkerRunsTasksUnderItsName) {
  Thread worker;
  ASSERT_EQ(worker.Start(false), 0);
  std::string name;
  pid_t tid = 0;
  RunOn(worker, [&] {
    name = testutil::CurrentThreadName();
    tid = static_cast<pid_t>(syscall(SYS_gettid));
  });
  EXPECT_EQ(name, "tarn_t_all");
  // The kernel thread id is taken inside the task, since the same call in the test body would give
  // the id of the test's own thread.
  EXPECT_EQ(worker.pid(), static_cast<uint32_t>(tid));
  EXPECT_EQ(worker.cpu_idx(), -1);
  EXPECT_TRUE(worker.serving());
  worker.Stop();
  EXPECT_FALSE(worker.serving());
}

// Covers three refusals: a worker never started, and a stopped one for both the normal and the
// high-priority queue. They share one counter, which must stay at 0.
TEST(ThreadTest, SubmissionsOutsideTheServingLifeAreRefused) {
  Counter runs;
  {
    Thread never_started;
    EXPECT_EQ(never_started.SubmitFuncAsync(&CountRun, &runs, false), kThreadNotRunning);
    never_started.Stop();  // returns at once
  }
  Thread worker;
  ASSERT_EQ(worker.Start(false), 0);
  worker.Stop();
  EXPECT_EQ(worker.SubmitFuncAsync(&CountRun, &runs, false), kThreadNotRunning);
  EXPECT_EQ(worker.SubmitFuncAsync(&CountRun, &runs, true), kThreadNotRunning);
  worker.Stop();  // a second Stop returns too
  EXPECT_EQ(runs.Get(), 0);
}

// A node allocation that throws fails the push as a full queue would: nothing is queued, the submitter
// hears -2 and no exception, the queue stays whole, and the worker still stops (it waits for no
// submission left half-way).
TEST(ThreadTest, ANodeAllocationThatThrowsFailsThePushAndStopStillEnds) {
  if (!SyncPoint::Compiled()) GTEST_SKIP() << "built without sync points";
  struct Case {
    const char* name;
    std::exception_ptr thrown;
  };
  const Case cases[] = {
      {"out of memory", std::make_exception_ptr(std::bad_alloc())},
      {"an allocator's own refusal", std::make_exception_ptr(std::runtime_error("allocation budget spent"))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto worker = std::make_unique<Thread>();
    ASSERT_EQ(worker->Start(false), 0);
    Counter runs;
    {
      SyncPointScope scope;
      // The callback fills the exception slot that the sync point passes in, choosing what the
      // allocation throws. It holds `c` by reference and is confined to this block, so the
      // submission after it allocates normally.
      SyncPoint::Get()->SetCallback("CountedNodeAllocator::allocate",
                                    [&c](void* arg) { *static_cast<std::exception_ptr*>(arg) = c.thrown; });
      int rc = 0;
      EXPECT_NO_THROW(rc = worker->SubmitFuncAsync(&CountRun, &runs, false));
      EXPECT_EQ(rc, kThreadQueueFull);
    }
    EXPECT_EQ(worker->SubmitFuncAsync(&CountRun, &runs, false), 0);
    // Shared with the detached thread, so the promise stays alive even if the test gives up
    // waiting and returns first.
    auto stopped = std::make_shared<std::promise<void>>();
    std::future<void> done = stopped->get_future();
    // Stop runs on its own thread because a submission left half-way would make it wait forever,
    // and the test could then not report the failure.
    std::thread([w = worker.get(), stopped] {
      w->Stop();
      stopped->set_value();
    }).detach();
    // A safety net against a hung test, never a pace.
    if (done.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      worker.release();  // the stopping thread still uses it
      FAIL() << "Stop does not end";
    }
    // Just the submission made after the scope ran; the refused one never reached the queue.
    EXPECT_EQ(runs.Get(), 1);
  }
}

TEST(ThreadTest, FullNormalQueueRefusesWhileHighPriorityStillAccepts) {
  Thread worker;
  ASSERT_EQ(worker.Start(false), 0);
  Blocker blocker;
  ASSERT_EQ(worker.SubmitFuncAsync(&RunFunction, &blocker.fn, false), 0);
  // Once the blocker has started it no longer occupies a queue slot, so the loop below can fill
  // the whole capacity.
  ASSERT_TRUE(blocker.entered.Wait());
  Counter runs;
  for (uint32_t i = 0; i < kThreadQueueCapacity; ++i) {
    ASSERT_EQ(worker.SubmitFuncAsync(&CountRun, &runs, false), 0) << i;
  }
  EXPECT_EQ(worker.GetTaskCnt(), kThreadQueueCapacity);
  // The normal and the high-priority queue are bounded separately, so the next submission succeeds
  // with the flag set although this one is refused.
  EXPECT_EQ(worker.SubmitFuncAsync(&CountRun, &runs, false), kThreadQueueFull);
  EXPECT_EQ(worker.SubmitFuncAsync(&CountRun, &runs, true), 0);
  blocker.release.Open();
  ASSERT_TRUE(runs.WaitFor(kThreadQueueCapacity + 1));
  worker.Stop();
  EXPECT_EQ(runs.Get(), kThreadQueueCapacity + 1);
}

// Checks that high-priority work cannot starve the normal queue. The blocker is take 1; the 5
// normal and 40 high tasks queued behind it are takes 2 to 46.
TEST(ThreadTest, EverySixteenthTakeLooksAtTheNormalQueueFirst) {
  Thread worker;
  ASSERT_EQ(worker.Start(false), 0);
  Blocker blocker;  // the worker's first take
  ASSERT_EQ(worker.SubmitFuncAsync(&RunFunction, &blocker.fn, false), 0);
  ASSERT_TRUE(blocker.entered.Wait());

  std::string order;  // written by the worker only
  std::function<void()> high = [&] { order += 'H'; };
  std::function<void()> normal = [&] { order += 'N'; };
  for (int i = 0; i < 5; ++i) ASSERT_EQ(worker.SubmitFuncAsync(&RunFunction, &normal, false), 0);
  for (int i = 0; i < 40; ++i) ASSERT_EQ(worker.SubmitFuncAsync(&RunFunction, &high, true), 0);
  blocker.release.Open();
  // Stop returns only after the queues are drained, so `order` is complete and no longer written
  // when it is compared.
  worker.Stop();
  // Takes 2..46: the 16th and the 32nd come from the normal queue; the rest from the high one while it
  // lasts.
  EXPECT_EQ(order, std::string(14, 'H') + "N" + std::string(15, 'H') + "N" + std::string(11, 'H') + "NNN");
}

TEST(ThreadTest, StopWaitsForTheRunningTaskAndEverythingQueued) {
  Thread worker;
  ASSERT_EQ(worker.Start(false), 0);
  Blocker blocker;
  ASSERT_EQ(worker.SubmitFuncAsync(&RunFunction, &blocker.fn, false), 0);
  ASSERT_TRUE(blocker.entered.Wait());
  Counter runs;
  // Even indices go to the high-priority queue and odd ones to the normal queue, five each, so
  // Stop has to drain both.
  for (int i = 0; i < 10; ++i) ASSERT_EQ(worker.SubmitFuncAsync(&CountRun, &runs, i % 2 == 0), 0);
  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    worker.Stop();
    stopped = true;
  });
  // Submissions are refused as soon as Stop has begun; wait for that rather than for time.
  while (worker.SubmitFuncAsync(&Noop, nullptr, false) == 0) std::this_thread::yield();
  // The blocker still holds the worker, so Stop cannot have returned yet, although it already
  // refuses submissions.
  EXPECT_FALSE(stopped.load());
  blocker.release.Open();
  stopper.join();
  EXPECT_EQ(runs.Get(), 10);
}

TEST(ThreadTest, EveryAcceptedSubmissionRunsWhenStopRacesWithSubmitters) {
  Thread worker;
  ASSERT_EQ(worker.Start(false), 0);
  Counter runs;
  std::atomic<int64_t> accepted{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> submitters;
  for (int s = 0; s < 4; ++s) {
    submitters.emplace_back([&] {
      while (!go.load()) std::this_thread::yield();
      for (;;) {
        int ret = worker.SubmitFuncAsync(&CountRun, &runs, false);
        if (ret == kThreadNotRunning) return;
        // A full queue is neither counted nor a reason to leave; the submitter tries again until
        // the worker says it is not running.
        if (ret == 0) accepted.fetch_add(1);
      }
    });
  }
  go = true;
  while (accepted.load() < 1000) std::this_thread::yield();
  worker.Stop();
  // The joins must come before the comparison: a submitter raises `accepted` after its submission
  // returned, possibly after the task has already run.
  for (auto& t : submitters) t.join();
  EXPECT_EQ(runs.Get(), accepted.load());
}

// CPUs this process may run on.
std::vector<int> AllowedCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::vector<int> cpus;
  // Pid 0 asks about the calling thread. On failure the list stays empty and the caller skips its
  // test.
  if (sched_getaffinity(0, sizeof(set), &set) != 0) return cpus;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &set)) cpus.push_back(cpu);
  }
  return cpus;
}

TEST(ThreadTest, BoundWorkerRunsOnItsCpuUnderItsName) {
  std::vector<int> cpus = AllowedCpus();
  if (cpus.empty()) GTEST_SKIP() << "sched_getaffinity failed";
  // Taken from the allowed set because a container or taskset may exclude CPUs, and binding to an
  // excluded one would fail. If the set ends with 7, the expected name is tarn_t_7.
  const int cpu = cpus.back();
  LogCapture log;
  Thread worker;
  ASSERT_EQ(worker.Start(false, static_cast<uint32_t>(cpu)), 0);
  std::string name;
  int ran_on = -1;
  RunOn(worker, [&] {
    name = testutil::CurrentThreadName();
    ran_on = sched_getcpu();
  });
  EXPECT_EQ(name, "tarn_t_" + std::to_string(cpu));
  EXPECT_EQ(ran_on, cpu);
  EXPECT_EQ(log.Count("Bond thread to CPU#" + std::to_string(cpu) + " success."), 1);
  worker.Stop();
}

TEST(ThreadTest, FailedBindingFailsStartAndStopStillReturns) {
  LogCapture log;
  Counter runs;
  Thread worker;
  EXPECT_EQ(worker.Start(false, 1024), kThreadStartFailed);
  EXPECT_EQ(log.Count("Bond thread to CPU#1024 failed."), 1);
  EXPECT_FALSE(worker.serving());
  // The false result also means that no signal was sent; a delivered SIGABRT would end the test
  // process.
  EXPECT_FALSE(worker.KillIfServing(SIGABRT));
  EXPECT_EQ(worker.SubmitFuncAsync(&CountRun, &runs, false), kThreadNotRunning);
  worker.Stop();
  EXPECT_EQ(runs.Get(), 0);
}

TEST(ThreadTest, EndedWorkerIsNeitherServingNorSignalled) {
  Thread worker;
  ASSERT_EQ(worker.Start(false), 0);
  worker.Stop();
  EXPECT_FALSE(worker.serving());
  // The handle of a detached thread that has ended may name another thread by now.
  EXPECT_FALSE(worker.KillIfServing(SIGABRT));
}

// There is no call to Stop here: leaving the inner block must wait for all 100 tasks. The counter
// sits outside that block so that it outlives the worker.
TEST(ThreadTest, DestroyingAServingWorkerStopsItAfterItsTasks) {
  Counter runs;
  {
    Thread worker;
    ASSERT_EQ(worker.Start(false), 0);
    for (int i = 0; i < 100; ++i) ASSERT_EQ(worker.SubmitFuncAsync(&CountRun, &runs, false), 0);
  }
  EXPECT_EQ(runs.Get(), 100);
}

TEST(ThreadTest, FifoWorkerRunsTasksInOrder) {
  Thread worker;
  ASSERT_EQ(worker.Start(true), 0);
  std::vector<int> seen;
  std::vector<std::function<void()>> tasks;
  // All callables are built before the first is submitted. The worker keeps pointers to the
  // elements, and a later push_back could move them to new storage.
  for (int i = 0; i < 100; ++i) tasks.push_back([&seen, i] { seen.push_back(i); });
  for (auto& task : tasks) ASSERT_EQ(worker.SubmitFuncAsync(&RunFunction, &task, false), 0);
  worker.Stop();
  ASSERT_EQ(seen.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(seen[i], i);
}

TEST(ThreadDeathTest, ThreadIdWithoutDestinationIsAnAssertionFailure) {
  // This style starts the test binary again for the death test instead of only forking, which
  // suits code that creates threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        dup2(STDERR_FILENO, STDOUT_FILENO);  // the assertion's line goes to stdout
        Thread worker;
        worker.Start(false);
        worker.thread_id(nullptr);
      },
      "tid != nullptr");
}

}  // namespace
}  // namespace common
}  // namespace tarn
}  // namespace quarn
