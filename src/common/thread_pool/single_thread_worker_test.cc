// Tests of the one-thread worker.
#include "common/thread_pool/single_thread_worker.h"

#include <pthread.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/configs.h"
#include "common/thread_pool/sync_testutil.h"

namespace quarn {
namespace tarn {
namespace common {
namespace threadpool {
namespace {

using testutil::Counter;

TEST(SingleThreadWorkerTest, JobsFromManyThreadsRunOneAtATimeOnOneThreadInSubmitterOrder) {
  SingleThreadWorker worker;
  ASSERT_TRUE(worker.Init());
  const pthread_t worker_thread = worker.thread_id();
  EXPECT_FALSE(pthread_equal(worker_thread, pthread_self()));

  constexpr int kSubmitters = 4;
  constexpr int kJobs = 2000;
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};
  std::atomic<int> foreign_threads{0};
  // Touched by the worker's jobs only.
  std::vector<int> next(kSubmitters, 0);
  int out_of_order = 0;
  Counter done;
  // Submit copies this lambda for each job, but it captures by reference, so all copies update the
  // same counters.
  auto job = [&](int submitter, int seq) {
    // A previous value other than 0 means another job is between its fetch_add and fetch_sub at
    // this moment.
    if (inside.fetch_add(1) != 0) overlaps.fetch_add(1);
    if (!pthread_equal(pthread_self(), worker_thread)) foreign_threads.fetch_add(1);
    // Each submitter sends 0, 1, 2 and so on. If job 5 came while 4 was expected, it would count
    // once here and next would move to 6.
    if (next[submitter] != seq) ++out_of_order;
    next[submitter] = seq + 1;
    inside.fetch_sub(1);
    // Comes last: the counter's mutex makes the plain writes above visible to the test thread once
    // its WaitFor returns.
    done.Add();
  };
  std::vector<std::thread> submitters;
  for (int s = 0; s < kSubmitters; ++s) {
    submitters.emplace_back([&, s] {
      // A refusal makes ASSERT_EQ leave only this lambda, not the test; the count then stays below
      // 4 * 2000 = 8000 and the wait below fails.
      for (int i = 0; i < kJobs; ++i) ASSERT_EQ(worker.Submit(job, s, i), 0);
    });
  }
  for (auto& t : submitters) t.join();
  ASSERT_TRUE(done.WaitFor(kSubmitters * kJobs));
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_EQ(foreign_threads.load(), 0);
  EXPECT_EQ(out_of_order, 0);
}

TEST(SingleThreadWorkerTest, ArgumentsAreCopiedAtSubmission) {
  SingleThreadWorker worker;
  ASSERT_TRUE(worker.Init());
  Counter done;
  std::string seen;
  {
    std::string text = "first";
    ASSERT_EQ(worker.Submit(
                  [&](const std::string& copy) {
                    seen = copy;
                    done.Add();
                  },
                  text),
              0);
    // The job may run before or after this line, and even after text is gone; it sees "first"
    // either way because Submit's make_tuple holds its own string.
    text = "changed";
  }
  ASSERT_TRUE(done.WaitFor(1));
  EXPECT_EQ(seen, "first");
}

TEST(SingleThreadWorkerTest, SecondInitKeepsTheThread) {
  SingleThreadWorker worker;
  ASSERT_TRUE(worker.Init());
  pthread_t first = worker.thread_id();
  // The pool exists already, so this call only queues another start job, which stores the id of
  // the same thread again.
  ASSERT_TRUE(worker.Init());
  EXPECT_TRUE(pthread_equal(worker.thread_id(), first));
}

TEST(SingleThreadWorkerTest, DestructorRunsEveryAcceptedJobFirst) {
  Counter done;
  {
    SingleThreadWorker worker;
    ASSERT_TRUE(worker.Init());
    for (int i = 0; i < 500; ++i) ASSERT_EQ(worker.Submit([&done] { done.Add(); }), 0);
  }
  // Read without waiting: the worker's destructor has returned from TPStop by now. The counter is
  // declared outside the block so that it outlives the jobs.
  EXPECT_EQ(done.Get(), 500);
}

TEST(SingleThreadWorkerTest, WorkerWithoutPoolRefusesJobs) {
  Counter done;
  SingleThreadWorker worker;
  // There is no handle, so SubmitTask refuses before reaching a pool and Submit deletes the task.
  EXPECT_EQ(worker.Submit([&done] { done.Add(); }), kThreadNotRunning);
  EXPECT_EQ(worker.thread_id(), pthread_t{});
  EXPECT_EQ(done.Get(), 0);
}

TEST(SingleThreadWorkerTest, FailedInitLeavesAWorkerThatRefusesJobs) {
  // A named configuration file that cannot be read makes the pool's initialisation fail.
  SetProcessConfigPath(::testing::TempDir() + "no_such_dir/tarn.conf");
  SingleThreadWorker worker;
  // Init passes a timeout of 0, which makes TPInit read the configuration; that fails before a
  // thread is created, and handle_ stays null.
  bool ok = worker.Init();
  SetProcessConfigPath("");
  EXPECT_FALSE(ok);
  Counter done;
  EXPECT_EQ(worker.Submit([&done] { done.Add(); }), kThreadNotRunning);
  EXPECT_EQ(done.Get(), 0);
}

TEST(SingleThreadWorkerTest, EmptyJobThrowsBadFunctionCall) {
  auto* task = new detail::Task;
  // Run takes ownership before it checks the job, so the task is freed even though it throws, and
  // the test must not delete it.
  EXPECT_THROW(detail::Task::Run(task), std::bad_function_call);
}

}  // namespace
}  // namespace threadpool
}  // namespace common
}  // namespace tarn
}  // namespace quarn
