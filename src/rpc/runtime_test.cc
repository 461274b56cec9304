// The runtime's event-loop threads: the cap on threads that run loops (past it a task goes to the
// workers and its loop reads on), and a loop whose new thread cannot be made (held, and counted as
// such).
#include "rpc/runtime.h"

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/eventually_testutil.h"
#include "rpc/flags.h"
#include "rpc/log.h"
#include "rpc/test/rpc_testutil.h"

namespace quarn {
namespace tarn {
namespace rpc {
namespace {

using common::testutil::Eventually;
using test::Latch;

// A task an event loop runs itself, as it runs a lone request's handler, that blocks until released
// after saying so (AboutToBlock, as a synchronous call does).
class BlockingLoopTask : public PoolTask {
 public:
  // Posts the task to the next loop; `loop` is that loop.
  void Start() {
    loop = &Runtime::Get().NextLoop();
    posted = true;
    boost::asio::post(*loop, [this] { Runtime::Get().RunOnLoop(this); });
  }
  void Run() override {
    Runtime::AboutToBlock();
    entered.CountDown();
    release.Wait();
    done.CountDown();
  }
  // Also when an assertion fails: a loop thread still runs the task.
  ~BlockingLoopTask() {
    release.CountDown();
    if (posted) done.Wait();
  }

  boost::asio::io_context* loop = nullptr;
  bool posted = false;
  Latch entered{1};
  Latch release{1};
  Latch done{1};
};

// True once `loop` runs a handler posted now: a thread owns it that is not blocked in a task.
bool LoopRuns(boost::asio::io_context* loop) {
  auto ran = std::make_shared<Latch>(1);
  boost::asio::post(*loop, [ran] { ran->CountDown(); });
  return ran->Wait();
}

class RuntimeLoopThreadsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Threads of loops handed over by earlier tests leave once their tasks are done.
    ASSERT_TRUE(Eventually([&] { return runtime_.loop_threads() == loops_; }));
  }
  void TearDown() override {
    Runtime::FailLoopThreadStartsForTest(0);
    EXPECT_TRUE(Eventually([&] { return runtime_.loop_threads() == loops_; }));
  }

  Runtime& runtime_ = Runtime::Get();
  const int loops_ = static_cast<int>(Runtime::Get().event_loop_count());
};

// Each loop that runs a task keeps a slot for its hand-over; once the slots under the cap are taken,
// a task is run by the workers and its loop goes on reading, however long the task blocks.
TEST_F(RuntimeLoopThreadsTest, PastTheCapABlockingTaskGoesToTheWorkersAndItsLoopReadsOn) {
  test::FlagGuard<int32_t> cap(&FLAGS_rpc_max_loop_threads, loops_ + 2);
  BlockingLoopTask first;
  BlockingLoopTask second;
  BlockingLoopTask past;
  // Each hand-over makes one thread, in the slot its task kept, up to the cap.
  first.Start();
  ASSERT_TRUE(first.entered.Wait());
  second.Start();
  ASSERT_TRUE(second.entered.Wait());
  EXPECT_EQ(runtime_.loop_threads(), loops_ + 2);
  // One past it: no slot is left, a worker runs the task, and its loop is free.
  past.Start();
  ASSERT_TRUE(past.entered.Wait());
  EXPECT_EQ(runtime_.loop_threads(), loops_ + 2);
  EXPECT_TRUE(LoopRuns(past.loop));
  EXPECT_TRUE(LoopRuns(first.loop));
  EXPECT_TRUE(LoopRuns(second.loop));
  first.release.CountDown();
  ASSERT_TRUE(first.done.Wait());
  past.release.CountDown();
  EXPECT_TRUE(past.done.Wait());
  second.release.CountDown();
  EXPECT_TRUE(second.done.Wait());
}

// A flood of calls that wait on one mutex (as calls that rewrite versions do): each says it blocks,
// and past the cap the rest go to the workers instead of each making a loop thread; once the mutex is
// free every one of them completes.
TEST_F(RuntimeLoopThreadsTest, AFloodOfBlockingTasksStaysWithinTheCapAndAllComplete) {
  const int cap = loops_ + 3;
  test::FlagGuard<int32_t> guard(&FLAGS_rpc_max_loop_threads, cap);
  struct Waiter : PoolTask {
    void Run() override {
      Runtime::AboutToBlock();
      RecordPeak();
      started->fetch_add(1);
      { std::lock_guard<std::mutex> lock(*version_mu); }
      RecordPeak();
      done->CountDown();
    }
    void RecordPeak() {
      const int now = Runtime::Get().loop_threads();
      int seen = peak->load();
      while (seen < now && !peak->compare_exchange_weak(seen, now)) {
      }
    }
    std::mutex* version_mu;
    std::atomic<int>* started;
    std::atomic<int>* peak;
    Latch* done;
  };
  constexpr int kTasks = 64;
  std::mutex version_mu;
  std::atomic<int> started{0};
  std::atomic<int> peak{0};
  Latch done(kTasks);
  std::vector<Waiter> waiters(kTasks);
  {
    std::unique_lock<std::mutex> held(version_mu);
    for (Waiter& w : waiters) {
      w.version_mu = &version_mu;
      w.started = &started;
      w.peak = &peak;
      w.done = &done;
      boost::asio::post(runtime_.NextLoop(), [&w] { Runtime::Get().RunOnLoop(&w); });
    }
    // The threads that may run loops are taken, by waiters whose loops moved on, and every loop reads.
    EXPECT_TRUE(Eventually([&] { return started.load() >= cap; }));
    EXPECT_EQ(runtime_.loop_threads(), cap);
    for (size_t i = 0; i < runtime_.event_loop_count(); ++i) EXPECT_TRUE(LoopRuns(&runtime_.NextLoop()));
  }
  ASSERT_TRUE(done.Wait());
  EXPECT_EQ(started.load(), kTasks);
  EXPECT_LE(peak.load(), cap);
}

// A thread that cannot be made (injected: as when the process may make no more) is logged, and the
// task keeps its loop: the loop is counted held meanwhile, serves again once the task returns, and
// moves to a new thread once threads can be made again.
TEST_F(RuntimeLoopThreadsTest, AThreadThatCannotBeMadeIsLoggedAndTheLoopGoesOn) {
  auto refusals = std::make_shared<std::atomic<int>>(0);  // the sink may still run once the test is done
  SetLogSink(
      [refusals](int, const char*, int, const std::string& msg) {
        if (msg.rfind("cannot start a thread for an rpc event loop: injected by a test: ", 0) == 0) {
          refusals->fetch_add(1);
        }
      },
      RPC_LOG_ERROR);
  struct RestoreSink {
    ~RestoreSink() { SetLogSink(nullptr); }
  } restore;

  // Every start fails while the hook holds: the hand-over and the watchdog's retries.
  Runtime::FailLoopThreadStartsForTest(1 << 30);
  {
    const int64_t held_before = runtime_.LoopsHeldUs();
    BlockingLoopTask task;
    task.Start();
    ASSERT_TRUE(task.entered.Wait());
    EXPECT_TRUE(Eventually([&] { return refusals->load() > 0; }));
    // No thread beside the loops' own but the slot the task kept for its hand-over.
    EXPECT_EQ(runtime_.loop_threads(), loops_ + 1);
    // Held from the watchdog's look that could not move it, and still counting while it is.
    EXPECT_TRUE(Eventually([&] { return runtime_.LoopsHeldUs() - held_before >= 50'000; }));
    const int64_t held_while = runtime_.LoopsHeldUs();
    EXPECT_TRUE(Eventually([&] { return runtime_.LoopsHeldUs() > held_while; }));
    task.release.CountDown();
    ASSERT_TRUE(task.done.Wait());
    EXPECT_TRUE(LoopRuns(task.loop));  // on the thread it had
    // Free again: the count stops at the look that found it so.
    EXPECT_TRUE(Eventually([&] {
      const int64_t seen = runtime_.LoopsHeldUs();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      return runtime_.LoopsHeldUs() == seen;
    }));
  }
  BlockingLoopTask task;
  task.Start();
  ASSERT_TRUE(task.entered.Wait());
  // Threads can be made again: the watchdog moves the loop on.
  Runtime::FailLoopThreadStartsForTest(0);
  EXPECT_TRUE(LoopRuns(task.loop));
  EXPECT_EQ(runtime_.loop_threads(), loops_ + 1);
  task.release.CountDown();
  EXPECT_TRUE(task.done.Wait());
}

}  // namespace
}  // namespace rpc
}  // namespace tarn
}  // namespace quarn
