// The holder sequences of the one-time initialiser: reuse, remembered failure, unmatched shutdown,
// a new cycle, empty functions, and concurrent first callers.
#include "common/initonce.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

namespace quarn {
namespace tarn {
namespace common {
namespace {

// Drives the initialiser through holder sequences and checks how often each step ran. The counters
// sit beside the object under test, and its two lambdas update them through the captured this, so
// a Counted must stay where it was built. The lambdas read result when they run, which lets a test
// choose a failure code after construction but before the first Initialize.
struct Counted {
  int result = 0;
  int inits = 0;
  int shutdowns = 0;
  InitOnceFunctional once{[this] { ++inits; return result; }, [this] { ++shutdowns; }};
};

TEST(InitOnceTest, SecondInitializeReusesTheFirstResult) {
  Counted c;
  EXPECT_EQ(c.once.Initialize(), 0);
  EXPECT_EQ(c.once.Initialize(), 0);
  EXPECT_EQ(c.inits, 1);
  EXPECT_EQ(c.once.count(), 2);
}

TEST(InitOnceTest, FailureIsRememberedAndTheLastShutdownTearsDown) {
  Counted c;
  c.result = 5;
  EXPECT_EQ(c.once.Initialize(), 5);
  EXPECT_EQ(c.once.Initialize(), 5);
  EXPECT_EQ(c.inits, 1);
  c.once.Shutdown();
  EXPECT_EQ(c.shutdowns, 0);
  c.once.Shutdown();
  EXPECT_EQ(c.shutdowns, 1);
  EXPECT_EQ(c.once.count(), 0);
}

// The count stays at 0 instead of going to -1, so the next Initialize still takes the first-holder
// path and runs the init step.
TEST(InitOnceTest, UnmatchedShutdownDoesNothing) {
  Counted c;
  c.once.Shutdown();
  EXPECT_EQ(c.shutdowns, 0);
  EXPECT_EQ(c.once.count(), 0);
  EXPECT_EQ(c.once.Initialize(), 0);
  EXPECT_EQ(c.inits, 1);
}

TEST(InitOnceTest, ANewCycleRunsInitAgain) {
  Counted c;
  c.once.Initialize();
  c.once.Shutdown();
  c.once.Initialize();
  EXPECT_EQ(c.inits, 2);
  EXPECT_EQ(c.shutdowns, 1);
  EXPECT_EQ(c.once.count(), 1);
}

TEST(InitOnceTest, EmptyFunctionThrowsAndLeavesTheCount) {
  InitOnceFunctional empty_init(std::function<int()>(), [] {});
  EXPECT_THROW(empty_init.Initialize(), std::bad_function_call);
  EXPECT_EQ(empty_init.count(), 0);
  int inits = 0;
  InitOnceFunctional empty_shutdown([&] { return ++inits, 0; }, std::function<void()>());
  empty_shutdown.Initialize();
  // The throw comes before the count is cleared, so the hold remains: the count is still 1 and the
  // Initialize below joins that cycle without a second init.
  EXPECT_THROW(empty_shutdown.Shutdown(), std::bad_function_call);
  EXPECT_EQ(empty_shutdown.count(), 1);
  // The mutex was released: the object is still usable.
  EXPECT_EQ(empty_shutdown.Initialize(), 0);
  EXPECT_EQ(inits, 1);
}

TEST(InitOnceTest, ConcurrentFirstCallersShareOneInit) {
  std::atomic<int> inits{0};
  // The yield invites other threads to arrive while init is running. 7 differs from the stored
  // result's initial 0, so a caller that returned too early would be noticed.
  InitOnceFunctional once([&] { ++inits; std::this_thread::yield(); return 7; }, [] {});
  std::vector<std::thread> threads;
  std::atomic<int> sevens{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] { if (once.Initialize() == 7) ++sevens; });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(inits.load(), 1);
  EXPECT_EQ(sevens.load(), 8);
  EXPECT_EQ(once.count(), 8);
}

}  // namespace
}  // namespace common
}  // namespace tarn
}  // namespace quarn
