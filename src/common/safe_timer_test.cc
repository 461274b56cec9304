// Tests of the safe timer.
#include "common/safe_timer.h"

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/thread_pool/sync_testutil.h"

namespace quarn {
namespace tarn {
namespace common {
namespace {

using testutil::Counter;
using testutil::Gate;

// Runs `fn` when finished; tells `deleted` when it is deleted.
class FnContext : public Context {
 public:
  // `fn` must not be empty, since Finish calls it unchecked. `deleted` must outlive the context,
  // because the destructor writes to it.
  FnContext(std::function<void()> fn, Counter* deleted = nullptr) : fn_(std::move(fn)), deleted_(deleted) {}
  ~FnContext() override {
    // Counts the deletion whether or not the callback ran, so a test can tell a dropped event from
    // a leaked one.
    if (deleted_ != nullptr) deleted_->Add();
  }
  void Finish(int r) override {
    EXPECT_EQ(r, 0);
    fn_();
  }

 private:
  std::function<void()> fn_;
  Counter* deleted_;
};

// Holds the timer thread inside a callback until released, so that events can be lined up behind it.
struct HeldTimer {
  // The callback reaches both gates through `this`, so this object must stay in place until the
  // callback has returned. A test has to open `release`, or the timer thread stays blocked.
  Gate entered;
  Gate release;
  explicit HeldTimer(SafeTimer& timer) {
    timer.AddEventAfter(0, new FnContext([this] {
                          entered.Open();
                          release.Wait();
                        }));
    EXPECT_TRUE(entered.Wait());
  }
};

TEST(SafeTimerTest, DueEventsRunOnceInDeadlineThenInsertionOrder) {
  SafeTimer timer;
  // Without the hold, 'a' could run before 'b' is even added, and the order would show arrival
  // rather than deadline.
  HeldTimer held(timer);
  std::mutex mutex;
  std::string order;
  Counter ran;
  auto record = [&](char c) {
    // `c` is captured by value because the parameter is gone once record returns; the other
    // captures outlive the callbacks.
    return new FnContext([&, c] {
      std::lock_guard<std::mutex> lock(mutex);
      order += c;
      ran.Add();
    });
  };
  // Ten seconds in the past makes the four events overdue together, leaving only their offsets to
  // order them: b at 1, d at 2, then a and c, which tie at 3 and keep insertion order.
  const auto base = SafeTimer::Clock::now() - std::chrono::seconds(10);
  timer.AddEventAt(base + std::chrono::milliseconds(3), record('a'));
  timer.AddEventAt(base + std::chrono::milliseconds(1), record('b'));
  timer.AddEventAt(base + std::chrono::milliseconds(3), record('c'));
  timer.AddEventAt(base + std::chrono::milliseconds(2), record('d'));
  held.release.Open();
  ASSERT_TRUE(ran.WaitFor(4));
  // A sentinel behind them proves nothing ran twice.
  Gate sentinel;
  timer.AddEventAfter(0, new FnContext([&] { sentinel.Open(); }));
  ASSERT_TRUE(sentinel.Wait());
  std::lock_guard<std::mutex> lock(mutex);
  EXPECT_EQ(order, "bdac");
  EXPECT_EQ(ran.Get(), 4);
}

TEST(SafeTimerTest, CancelledEventIsDeletedWithoutRunning) {
  SafeTimer timer;
  Counter ran;
  Counter deleted;
  Context* ctx = new FnContext([&] { ran.Add(); }, &deleted);
  // The returned pointer is the context itself, which serves as the handle for cancelling.
  ASSERT_EQ(timer.AddEventAfter(1000, ctx), ctx);
  EXPECT_TRUE(timer.CancelEvent(ctx));
  EXPECT_EQ(deleted.Get(), 1);
  // `ctx` dangles by now, so this call may use the address only as a key to look up.
  EXPECT_FALSE(timer.CancelEvent(ctx));
  EXPECT_EQ(ran.Get(), 0);
}

TEST(SafeTimerTest, EventCancelledBeforeItsTurnNeverRuns) {
  SafeTimer timer;
  // Keeps the due event queued; a free timer thread could run it before CancelEvent gets there.
  HeldTimer held(timer);
  Counter ran;
  Context* due = timer.AddEventAfter(0, new FnContext([&] { ran.Add(); }));
  EXPECT_TRUE(timer.CancelEvent(due));
  Gate sentinel;
  timer.AddEventAfter(0, new FnContext([&] { sentinel.Open(); }));
  held.release.Open();
  ASSERT_TRUE(sentinel.Wait());
  EXPECT_EQ(ran.Get(), 0);
}

TEST(SafeTimerTest, CancelAllEventsDeletesEveryPendingEventAndKeepsTheTimerRunning) {
  SafeTimer timer;
  HeldTimer held(timer);
  Counter ran;
  Counter deleted;
  timer.AddEventAfter(0, new FnContext([&] { ran.Add(); }, &deleted));
  timer.AddEventAfter(3600 * 1000, new FnContext([&] { ran.Add(); }, &deleted));
  // The held callback is still blocked here, so this call must return without waiting for a
  // running event.
  timer.CancelAllEvents();
  EXPECT_EQ(deleted.Get(), 2);
  Gate sentinel;
  // A non-null result shows that the timer still accepts events, unlike after ShutDown.
  ASSERT_NE(timer.AddEventAfter(0, new FnContext([&] { sentinel.Open(); })), nullptr);
  held.release.Open();
  ASSERT_TRUE(sentinel.Wait());
  EXPECT_EQ(ran.Get(), 0);
}

TEST(SafeTimerTest, EventThatRanCannotBeCancelled) {
  SafeTimer timer;
  Gate ran;
  Context* ctx = timer.AddEventAfter(0, new FnContext([&] { ran.Open(); }));
  // The gate opens inside the callback, so the cancel below may come before the callback returns.
  // It can be false even then only if an event leaves the pending ones before it runs.
  ASSERT_TRUE(ran.Wait());
  // Only the address is looked up; the context is gone.
  EXPECT_FALSE(timer.CancelEvent(ctx));
}

TEST(SafeTimerTest, CallbackMayScheduleOnItsOwnTimer) {
  SafeTimer timer;
  Gate second;
  timer.AddEventAfter(0, new FnContext([&] {
    // Runs on the timer thread, so the timer must not hold a non-recursive lock of its own while
    // it calls back.
    timer.AddEventAfter(1, new FnContext([&] { second.Open(); }));
  }));
  EXPECT_TRUE(second.Wait());
}

TEST(SafeTimerTest, ShutDownDeletesPendingAndLaterEvents) {
  SafeTimer timer;
  Counter ran;
  Counter deleted;
  timer.AddEventAfter(3600 * 1000, new FnContext([&] { ran.Add(); }, &deleted));
  timer.ShutDown();
  EXPECT_EQ(deleted.Get(), 1);
  // A refused event is still owned by the timer: it deletes the context and returns null, so the
  // caller must not delete it again.
  EXPECT_EQ(timer.AddEventAfter(0, new FnContext([&] { ran.Add(); }, &deleted)), nullptr);
  EXPECT_EQ(deleted.Get(), 2);
  timer.ShutDown();  // a second call does nothing
  EXPECT_EQ(ran.Get(), 0);
}

TEST(SafeTimerTest, DestroyingWithoutShutDownShutsDown) {
  // Both counters sit outside the block because the timer's destructor deletes the context, which
  // then writes to `deleted`.
  Counter ran;
  Counter deleted;
  {
    SafeTimer timer;
    timer.AddEventAfter(3600 * 1000, new FnContext([&] { ran.Add(); }, &deleted));
  }
  EXPECT_EQ(deleted.Get(), 1);
  EXPECT_EQ(ran.Get(), 0);
}

TEST(SafeTimerTest, CallbackAddingWhileShutDownRunsLeavesNothingBehind) {
  Counter deleted;
  Gate entered;
  Gate release;
  // A non-null marker that is never dereferenced: finding null at the end proves that the callback
  // stored its result.
  Context* added = reinterpret_cast<Context*>(1);
  {
    SafeTimer timer;
    timer.AddEventAfter(0, new FnContext([&] {
                          entered.Open();
                          release.Wait();
                          added = timer.AddEventAfter(0, new FnContext([] {}, &deleted));
                        }));
    ASSERT_TRUE(entered.Wait());
    // Needs a thread of its own, because the main thread is inside ShutDown while the callback is
    // held.
    std::thread releaser([&] {
      // ShutDown below has set its flag by the time the callback may go on: it holds the flag's lock
      // only briefly, so wait for the timer to refuse events instead of guessing.
      while (timer.AddEventAfter(3600 * 1000, new FnContext([] {})) != nullptr) {
      }
      release.Open();
    });
    timer.ShutDown();
    releaser.join();
  }
  EXPECT_EQ(added, nullptr);
  // Counts only the event added by the callback; the contexts made in the releaser's loop carry no
  // counter.
  EXPECT_EQ(deleted.Get(), 1);
}

}  // namespace
}  // namespace common
}  // namespace tarn
}  // namespace quarn
