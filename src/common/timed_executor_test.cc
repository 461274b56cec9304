// Tests of the timed executor.
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/executor.h"
#include "common/log/log_capture_testutil.h"
#include "common/thread_pool/sync_testutil.h"

namespace quarn {
namespace tarn {
namespace common {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using testutil::Counter;
using testutil::Gate;
using testutil::LogCapture;
using Clock = std::chrono::steady_clock;

// Holds the timer thread inside a task until released, so that tasks can be lined up behind it.
struct HeldTimer {
  // Opened by the timer thread once it is inside the holding task; from then on it gathers no
  // further due tasks until `release` opens.
  Gate entered;
  Gate release;
  // Returns only when the timer thread is held, so the timer must already be started. The task
  // captures `this`, which ties the object to its place, and `release` has to be opened before the
  // timer can be joined.
  explicit HeldTimer(TimedExecutor& timer) {
    EXPECT_NE(timer.DoExecuteAt(__FILE__, __LINE__, Clock::now(),
                                [this] {
                                  entered.Open();
                                  release.Wait();
                                }),
              0u);
    EXPECT_TRUE(entered.Wait());
  }
};

// Four overdue tasks are lined up while the thread is held, so a single pass collects them
// together. Their order then comes from the deadline index and not from when the thread happened
// to wake up.
TEST(TimedExecutorTest, DueTasksRunOnceInDeadlineThenInsertionOrder) {
  std::unique_ptr<TimedExecutor> timer = NewTimer();
  ASSERT_EQ(timer->Start(), 0);
  HeldTimer held(*timer);
  std::mutex mutex;
  std::string order;
  Counter ran;
  auto record = [&](char c) {
    // `c` is copied because it is a parameter that is gone when the task runs; the other captures
    // refer to locals of the test.
    return [&, c] {
      std::lock_guard<std::mutex> lock(mutex);
      order += c;
      ran.Add();
    };
  };
  // An hour in the past makes each deadline due at once, while the millisecond offsets still set
  // the order: b at 1, d at 2, then a and c, both at 3, as inserted.
  const Clock::time_point base = Clock::now() - hours(1);
  ASSERT_NE(timer->DoExecuteAt(__FILE__, __LINE__, base + milliseconds(3), record('a')), 0u);
  ASSERT_NE(timer->DoExecuteAt(__FILE__, __LINE__, base + milliseconds(1), record('b')), 0u);
  ASSERT_NE(timer->DoExecuteAt(__FILE__, __LINE__, base + milliseconds(3), record('c')), 0u);
  ASSERT_NE(timer->DoExecuteAt(__FILE__, __LINE__, base + milliseconds(2), record('d')), 0u);
  held.release.Open();
  ASSERT_TRUE(ran.WaitFor(4));
  // A later task that runs behind the four. A second run of one of them lined up before it would
  // show in `order` and in the count.
  Gate sentinel;
  ASSERT_NE(timer->DoExecuteAt(__FILE__, __LINE__, Clock::now(), [&] { sentinel.Open(); }), 0u);
  ASSERT_TRUE(sentinel.Wait());
  std::lock_guard<std::mutex> lock(mutex);
  EXPECT_EQ(order, "bdac");
  EXPECT_EQ(ran.Get(), 4);
}

// The thread is held, so it cannot collect the overdue task before Cancel removes it. Both an
// overdue and a future task can be cancelled, each of them once.
TEST(TimedExecutorTest, CancelBeforeFiringPreventsTheRun) {
  std::unique_ptr<TimedExecutor> timer = NewTimer();
  ASSERT_EQ(timer->Start(), 0);
  HeldTimer held(*timer);
  Counter ran;
  uint64_t due = timer->DoExecuteAt(__FILE__, __LINE__, Clock::now() - hours(1), [&] { ran.Add(); });
  uint64_t later = timer->DoExecuteAt(__FILE__, __LINE__, Clock::now() + hours(1), [&] { ran.Add(); });
  ASSERT_NE(due, 0u);
  ASSERT_NE(later, 0u);
  EXPECT_TRUE(timer->Cancel(due));
  EXPECT_FALSE(timer->Cancel(due));
  EXPECT_TRUE(timer->Cancel(later));
  // 0 is what a refused submission returns and never names a task; the id tried next lies beyond
  // those handed out so far.
  EXPECT_FALSE(timer->Cancel(0));
  EXPECT_FALSE(timer->Cancel(later + 1000));
  // Its deadline is later than that of the cancelled overdue task, which would therefore have run
  // first. Once the sentinel has run, a count of 0 is conclusive.
  Gate sentinel;
  timer->DoExecuteAt(__FILE__, __LINE__, Clock::now(), [&] { sentinel.Open(); });
  held.release.Open();
  ASSERT_TRUE(sentinel.Wait());
  EXPECT_EQ(ran.Get(), 0);
}

TEST(TimedExecutorTest, TaskThatRanCannotBeCancelled) {
  std::unique_ptr<TimedExecutor> timer = NewTimer();
  ASSERT_EQ(timer->Start(), 0);
  Gate ran;
  uint64_t id = timer->DoExecuteAt(__FILE__, __LINE__, Clock::now(), [&] { ran.Open(); });
  ASSERT_TRUE(ran.Wait());
  // The id is removed when the task is collected, before it is dispatched, so the answer is false
  // even if the callable has not returned yet.
  EXPECT_FALSE(timer->Cancel(id));
}

TEST(TimedExecutorTest, EarlierTaskWakesAThreadWaitingForALaterOne) {
  std::unique_ptr<TimedExecutor> timer = NewTimer();
  ASSERT_EQ(timer->Start(), 0);
  ASSERT_NE(timer->DoExecuteAt(__FILE__, __LINE__, Clock::now() + hours(1), [] {}), 0u);
  Gate ran;
  // This deadline becomes the first in the index, which is what makes DoExecuteAt notify the
  // thread. Without that wake-up a thread already waiting would sleep for the full hour.
  ASSERT_NE(timer->DoExecuteAt(__FILE__, __LINE__, Clock::now() - hours(1), [&] { ran.Open(); }), 0u);
  EXPECT_TRUE(ran.Wait());
}

TEST(TimedExecutorTest, IdsStartAtOneAndKeepGrowingAcrossRestarts) {
  std::unique_ptr<TimedExecutor> timer = NewTimer();
  ASSERT_EQ(timer->Start(), 0);
  EXPECT_EQ(timer->DoExecuteAt(__FILE__, __LINE__, Clock::now() + hours(1), [] {}), 1u);
  EXPECT_EQ(timer->DoExecuteAt(__FILE__, __LINE__, Clock::now() + hours(1), [] {}), 2u);
  timer->Join();
  ASSERT_EQ(timer->Start(), 0);
  // Join drops the tasks but does not reset the id counter, so ids 1 and 2 are not given out again
  // and an old id cannot cancel a new task.
  EXPECT_EQ(timer->DoExecuteAt(__FILE__, __LINE__, Clock::now() + hours(1), [] {}), 3u);
  EXPECT_FALSE(timer->Cancel(1));  // dropped by Join
  EXPECT_TRUE(timer->Cancel(3));
}

TEST(TimedExecutorTest, StopEndsTheThreadAndJoinDropsPendingTasks) {
  std::unique_ptr<TimedExecutor> timer = NewTimer();
  ASSERT_EQ(timer->Start(), 0);
  auto token = std::make_shared<int>(0);
  Counter ran;
  uint64_t id = timer->DoExecuteAt(__FILE__, __LINE__, Clock::now() + hours(1), [token, &ran] { ran.Add(); });
  ASSERT_NE(id, 0u);
  // One reference is the local `token`, the other belongs to the callable stored in the timer.
  EXPECT_EQ(token.use_count(), 2);
  timer->Stop();
  // Stop only sets the mark and wakes the thread. The pending callable is destroyed by Join, which
  // brings the count back from 2 to 1.
  timer->Join();
  EXPECT_EQ(token.use_count(), 1);  // the callable was destroyed unrun
  EXPECT_FALSE(timer->Cancel(id));
  EXPECT_EQ(ran.Get(), 0);
}

// Without a thread the timer still accepts tasks as long as the stop mark is not set. Join clears
// that mark, so a restart picks up what was added in between.
TEST(TimedExecutorTest, TasksAddedBeforeStartOrAfterJoinWaitForTheThread) {
  std::unique_ptr<TimedExecutor> timer = NewTimer();
  Gate before_start;
  EXPECT_EQ(timer->DoExecuteAt(__FILE__, __LINE__, Clock::now() - hours(1), [&] { before_start.Open(); }), 1u);
  ASSERT_EQ(timer->Start(), 0);
  EXPECT_TRUE(before_start.Wait());
  timer->Join();

  Gate after_join;
  const uint64_t id = timer->DoExecuteAt(__FILE__, __LINE__, Clock::now() - hours(1), [&] { after_join.Open(); });
  EXPECT_EQ(id, 2u);
  ASSERT_EQ(timer->Start(), 0);  // a new thread
  EXPECT_TRUE(after_join.Wait());
  EXPECT_FALSE(timer->Cancel(id));
}

// The callable is passed by rvalue reference and moved from only after the stop check, so a
// refusal leaves `fn` filled despite the std::move. Checked once without a thread and once after a
// Start.
TEST(TimedExecutorTest, SubmissionWhileStoppingLeavesTheCallableWithTheCaller) {
  std::unique_ptr<TimedExecutor> timer = NewTimer();
  Counter ran;
  std::function<void()> fn = [&ran] { ran.Add(); };
  timer->Stop();  // before Start as well: the stop mark alone refuses
  EXPECT_EQ(timer->DoExecuteAt(__FILE__, __LINE__, Clock::now(), std::move(fn)), 0u);
  ASSERT_TRUE(fn);
  timer->Join();
  ASSERT_EQ(timer->Start(), 0);
  timer->Stop();
  EXPECT_EQ(timer->DoExecuteAt(__FILE__, __LINE__, Clock::now(), std::move(fn)), 0u);
  ASSERT_TRUE(fn);
  timer->Join();
  EXPECT_EQ(ran.Get(), 0);
}

TEST(TimedExecutorTest, DueTasksRunOnTheTargetExecutor) {
  std::unique_ptr<Executor> target = NewFixedSizeExecutor(1);
  ASSERT_EQ(target->Start(), 0);
  // The timer keeps a plain pointer to the target, so the target is declared first and destroyed
  // last.
  std::unique_ptr<TimedExecutor> timer = NewTimer(target.get());
  ASSERT_EQ(timer->Start(), 0);
  Gate ran;
  std::string name;
  ASSERT_NE(timer->DoExecuteAt(__FILE__, __LINE__, Clock::now(),
                               [&] {
                                 name = testutil::CurrentThreadName();
                                 ran.Open();
                               }),
            0u);
  ASSERT_TRUE(ran.Wait());
  EXPECT_EQ(name.rfind("exec-", 0), 0u) << name;
  // Both kinds of thread have names starting with "exec-", so this second prefix check is what
  // proves that the task left the timer thread.
  EXPECT_NE(name.rfind("exec-timer", 0), 0u) << name;
  timer->Stop();
  target->Stop();
  timer->Join();
  target->Join();
}

TEST(TimedExecutorTest, TaskRefusedByAStoppedTargetIsLogged) {
  LogCapture log;
  std::unique_ptr<Executor> target = NewFixedSizeExecutor(1);
  ASSERT_EQ(target->Start(), 0);
  target->Stop();
  std::unique_ptr<TimedExecutor> timer = NewTimer(target.get());
  ASSERT_EQ(timer->Start(), 0);
  Counter ran;
  static const char kSource[] = "/src/kv/watcher.cc";
  uint64_t id = timer->DoExecuteAt(kSource, 77, Clock::now(), [&ran] { ran.Add(); });
  ASSERT_NE(id, 0u);
  // The line is written on the timer thread, so the test waits for it before counting.
  ASSERT_TRUE(log.WaitFor("dropped: its executor is not running"));
  EXPECT_EQ(log.Count("timed task " + std::to_string(id) + " (source: watcher.cc:77) dropped"), 1);
  timer->Join();
  target->Join();
  EXPECT_EQ(ran.Get(), 0);
}

}  // namespace
}  // namespace common
}  // namespace tarn
}  // namespace quarn
