// Tests of the coordinator futures and promises: misuse texts, completion order, continuations.
#include "common/coordinator/future.h"

#include <atomic>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "common/clock.h"
#include "common/eventually_testutil.h"

namespace quarn {
namespace tarn {
namespace common {
namespace coordinator {
namespace future {
namespace {

// Checks how Promise, Future and CallDeadline behave at their edges: wrong use, who runs a
// continuation and when, and how a wait ends early. MisuseText turns an expected
// std::runtime_error into its text, so that a case compares strings, and a missing throw shows up
// as "(no exception)"; exceptions of other types pass through and fail the test. Table tests run
// their cases in one loop and name the failing one. Time comes from a FakeClock that the test
// moves by hand, so deadlines pass exactly when a test says so. Where threads take part, results
// are read only after join().
std::string MisuseText(const std::function<void()>& action) {
  try {
    action();
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "(no exception)";
}

TEST(FutureTest, MisuseTexts) {
  struct Case {
    const char* name;
    std::function<void()> action;
    const char* text;
  };
  const Case cases[] = {
      {"invalid", [] { Future<int>().Get(); }, "Invalid Future."},
      {"second get",
       [] {
         Promise<int> p;
         p.SetResult(1);
         Future<int> f = p.GetFuture();
         f.Get();
         f.Get();
       },
       "Result of Future retrieved already."},
      {"get on a copy",
       [] {
         Promise<int> p;
         p.SetResult(1);
         Future<int> f = p.GetFuture();
         // The copy refers to the same state, so the Get() on f uses up the result for the copy as
         // well.
         Future<int> copy = f;
         f.Get();
         copy.Get();
       },
       "Result of Future retrieved already."},
      {"broken",
       [] {
         // The temporary promise dies at the end of the assignment, without a result, so f is
         // already broken when Get() is called.
         Future<int> f;
         { f = Promise<int>().GetFuture(); }
         f.Get();
       },
       "Broken promise"},
      {"second get on broken",
       [] {
         Future<int> f = Promise<int>().GetFuture();
         // The first Get() reports the break and counts as the retrieval; the second therefore
         // gives the "retrieved already" text, not "Broken promise" again.
         try {
           f.Get();
         } catch (const std::runtime_error&) {
         }
         f.Get();
       },
       "Result of Future retrieved already."},
  };
  for (const Case& c : cases) EXPECT_EQ(MisuseText(c.action), c.text) << c.name;
}

// A thread's call deadline bounds its waits: a pending state throws once the clock passes it, a
// completed one answers whatever the clock says, an inner scope never extends the outer one, and the
// thread waits without bound again once the scope is gone.
TEST(FutureTest, ACallDeadlineBoundsTheWaitsOfItsThread) {
  auto clock = std::make_shared<FakeClock>();
  Promise<int> pending;
  Promise<int> answered;
  answered.SetResult(4);
  std::string pending_text;
  int answered_value = 0;
  int64_t remaining_inside = -1;
  // Deadlines belong to the thread that opens them, so the scopes live in a thread of their own
  // and the test's thread stays free to move the clock.
  std::thread task([&] {
    CallDeadline outer(clock, clock->NowNs() + 1000);
    CallDeadline inner(clock, clock->NowNs() + 5000);  // later than the outer: the outer holds
    remaining_inside = CallDeadline::RemainingNs(-1);
    pending_text = MisuseText([&] { pending.GetFuture().Get(); });
    // Runs after the clock has reached the deadline, with both scopes still open: a completed
    // state is answered all the same.
    answered_value = answered.GetFuture().Get();
  });
  // The clock may move only once the thread is waiting. Advanced earlier, it could shift the
  // NowNs() the deadlines are built from, and a single step of 1000 would then not end the wait.
  ASSERT_TRUE(common::testutil::Eventually([&] { return clock->Waiters() == 1; }));
  EXPECT_EQ(clock->EarliestWaitNs(), clock->NowNs() + 1000);
  clock->AdvanceNs(1000);
  task.join();
  EXPECT_EQ(remaining_inside, 1000);
  EXPECT_EQ(pending_text, kCallDeadlinePassed);
  EXPECT_EQ(answered_value, 4);
  // These two ask the test's own thread, which opened no scope: there is no current deadline, and
  // RemainingNs() hands back its argument.
  EXPECT_EQ(CallDeadline::Current(), nullptr);
  EXPECT_EQ(CallDeadline::RemainingNs(-1), -1);
}

// A wait bounded by its own time-out does not use up the deadline of the calls after it.
TEST(FutureTest, AnExcludedWaitDoesNotCountAgainstTheDeadline) {
  auto clock = std::make_shared<FakeClock>();
  CallDeadline deadline(clock, clock->NowNs() + 1000);
  clock->AdvanceNs(400);
  {
    CallDeadline::Excluded fan_out;
    clock->AdvanceNs(5000);
  }
  // Of the 1000 ns, the 400 before the excluded scope count and the 5000 inside it do not, which
  // leaves 600.
  EXPECT_EQ(CallDeadline::RemainingNs(-1), 600);
  Promise<int> answered;
  answered.SetResult(2);
  EXPECT_EQ(answered.GetFuture().Get(), 2);
}

// A wait that a stop may leave: it answers a value or rethrows a failure like Get(), gives up once the
// flag is set (the call then completes into a box the wait no longer holds), and keeps to the thread's
// call deadline.
TEST(FutureTest, GetUnlessStoppingAnswersFailsOrGivesUp) {
  auto clock = std::make_shared<FakeClock>();
  struct Case {
    const char* name;
    std::function<std::string(std::atomic<bool>&)> wait;
    const char* outcome;
  };
  auto shown = [](const std::optional<int>& got) { return got ? std::to_string(*got) : std::string("stopped"); };
  const Case cases[] = {
      {"answered from another thread",
       [&](std::atomic<bool>& stopping) {
         Promise<int> p;
         // SetResult() may come before or during the wait; both orders must give "7". The join
         // keeps p alive until the completer is done with it.
         std::thread completer([&] { p.SetResult(7); });
         const std::string got = shown(GetUnlessStopping(p.GetFuture(), stopping));
         completer.join();
         return got;
       },
       "7"},
      {"broken",
       [&](std::atomic<bool>& stopping) {
         const Future<int> broken = Promise<int>().GetFuture();
         return MisuseText([&] { GetUnlessStopping(broken, stopping); });
       },
       "Broken promise"},
      {"invalid", [&](std::atomic<bool>& stopping) {
         return MisuseText([&] { GetUnlessStopping(Future<int>(), stopping); });
       }, "Invalid Future."},
      {"stopped before, answered after",
       [&](std::atomic<bool>& stopping) {
         Promise<int> p;
         // The flag is set while the promise is still pending, so the wait leaves without a value;
         // the SetResult() below then completes a state nobody waits for.
         stopping = true;
         const std::string got = shown(GetUnlessStopping(p.GetFuture(), stopping));
         p.SetResult(3);
         return got;
       },
       "stopped"},
      {"stopped while waiting",
       [&](std::atomic<bool>& stopping) {
         Promise<int> p;
         std::thread stopper([&] { stopping = true; });
         const std::string got = shown(GetUnlessStopping(p.GetFuture(), stopping));
         stopper.join();
         return got;
       },
       "stopped"},
      {"answered although stopping", [&](std::atomic<bool>& stopping) {
         // A result that is already there wins over the flag: 5 is returned, not "stopped".
         stopping = true;
         return shown(GetUnlessStopping(MakeReadyFuture(5), stopping));
       }, "5"},
      {"call deadline passed",
       [&](std::atomic<bool>& stopping) {
         Promise<int> p;
         CallDeadline deadline(clock, clock->NowNs() + 10);
         // The clock moves exactly to the deadline, 10 of 10 ns, so the wait has no time left and
         // throws although the flag is still false.
         clock->AdvanceNs(10);
         return MisuseText([&] { GetUnlessStopping(p.GetFuture(), stopping); });
       },
       kCallDeadlinePassed},
  };
  for (const Case& c : cases) {
    // Each case gets a fresh flag, because several of them leave it set.
    std::atomic<bool> stopping{false};
    EXPECT_EQ(c.wait(stopping), c.outcome) << c.name;
  }
}

TEST(FutureTest, FirstValueWins) {
  Promise<int> p;
  p.SetResult(1);
  p.SetResult(2);
  EXPECT_EQ(p.GetFuture().Get(), 1);
}

TEST(FutureTest, ThenAfterValueRunsAtOnceOnCaller) {
  Promise<int> p;
  p.SetResult(5);
  std::thread::id ran_on;
  int seen = 0;
  // The state is complete, so Then() calls the continuation before it returns; plain locals are
  // enough here.
  p.GetFuture().Then([&](Future<int> f) {
    ran_on = std::this_thread::get_id();
    seen = f.Get();
  });
  EXPECT_EQ(ran_on, std::this_thread::get_id());
  EXPECT_EQ(seen, 5);
}

TEST(FutureTest, ThenBeforeValueRunsOnCompleterBeforeGetReturns) {
  Promise<int> p;
  Future<int> f = p.GetFuture();
  std::atomic<bool> continuation_done{false};
  std::thread::id ran_on;
  // Registered before either thread starts, so the continuation is in place whichever of waiter
  // and completer runs first.
  f.Then([&](Future<int>) {
    ran_on = std::this_thread::get_id();
    continuation_done = true;
  });
  std::atomic<bool> saw_done_after_get{false};
  std::thread waiter([&] {
    f.Get();
    saw_done_after_get = continuation_done.load();
  });
  std::thread completer([&] { p.SetResult(9); });
  // Taken before join(), after which get_id() no longer names the thread.
  const std::thread::id completer_id = completer.get_id();
  completer.join();
  waiter.join();
  EXPECT_EQ(ran_on, completer_id);
  EXPECT_TRUE(saw_done_after_get);
}

TEST(FutureTest, SecondThenIgnored) {
  Promise<int> p;
  Future<int> f = p.GetFuture();
  int calls = 0;
  f.Then([&](Future<int>) { calls += 1; });
  // The steps of 1 and 10 tell the outcomes apart: 1 is the first alone, 10 the second alone, 11
  // both.
  f.Then([&](Future<int>) { calls += 10; });
  p.SetResult(1);
  EXPECT_EQ(calls, 1);
}

TEST(FutureTest, ContinuationLearnsOfBreak) {
  Future<int> f;
  std::string seen;
  {
    Promise<int> p;
    f = p.GetFuture();
    f.Then([&](Future<int> done) { seen = MisuseText([&] { done.Get(); }); });
  }
  EXPECT_EQ(seen, "Broken promise");
}

TEST(FutureTest, ThenOnBrokenStateRunsAtOnce) {
  Future<int> f = Promise<int>().GetFuture();
  std::string seen = "(not called)";
  f.Then([&](Future<int> done) { seen = MisuseText([&] { done.Get(); }); });
  EXPECT_EQ(seen, "Broken promise");
}

TEST(FutureTest, InvalidFutureThenDoesNothing) {
  bool called = false;
  // Unlike Get(), which throws on an invalid future, Then() drops the continuation silently.
  Future<int>().Then([&](Future<int>) { called = true; });
  EXPECT_FALSE(called);
}

TEST(FutureTest, ContinuationMayChainAnotherPromise) {
  Promise<int> first;
  Promise<int> second;
  // Runs inside first.SetResult(1) and completes the second promise from there with 1 + 1, so the
  // final Get() finds 2 without waiting.
  first.GetFuture().Then([&](Future<int> f) { second.SetResult(f.Get() + 1); });
  first.SetResult(1);
  EXPECT_EQ(second.GetFuture().Get(), 2);
}

}  // namespace
}  // namespace future
}  // namespace coordinator
}  // namespace common
}  // namespace tarn
}  // namespace quarn
