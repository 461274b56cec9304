// AdaptiveMutex: mutual exclusion under contention, try_lock against a holder, waiting through
// std::condition_variable_any.
#include "rpc/adaptive_mutex.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace quarn {
namespace tarn {
namespace rpc {
namespace {

TEST(AdaptiveMutexTest, ExcludesConcurrentWriters) {
  // A non-atomic read-modify-write from several threads loses increments unless the lock excludes.
  AdaptiveMutex mu;
  long counter = 0;
  constexpr int kThreads = 4;
  constexpr int kRounds = 20000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        std::lock_guard<AdaptiveMutex> lock(mu);
        // Reading and writing in two statements leaves room for another thread to step in, which
        // only the lock prevents.
        long v = counter;
        counter = v + 1;
      }
    });
  }
  for (auto& t : threads) t.join();
  // Four threads with 20000 rounds each must reach 80000; one lost update makes the sum smaller.
  EXPECT_EQ(counter, static_cast<long>(kThreads) * kRounds);
}

TEST(AdaptiveMutexTest, TryLockFailsWhileAnotherThreadHoldsIt) {
  AdaptiveMutex mu;
  std::unique_lock<AdaptiveMutex> held(mu);
  // This starts as true so that a failed try_lock is what turns it false. The join makes the
  // thread's write visible to the check.
  bool got = true;
  std::thread([&] { got = mu.try_lock(); }).join();
  EXPECT_FALSE(got);
  held.unlock();
  std::thread([&] {
    got = mu.try_lock();
    // The thread that took the lock has to release it, and before it ends, because only the owner
    // may unlock.
    if (got) mu.unlock();
  }).join();
  EXPECT_TRUE(got);
}

TEST(AdaptiveMutexTest, WaitsWithConditionVariableAny) {
  AdaptiveMutex mu;
  std::condition_variable_any cv;
  bool ready = false;
  std::thread producer([&] {
    std::lock_guard<AdaptiveMutex> lock(mu);
    ready = true;
    cv.notify_one();
  });
  {
    std::unique_lock<AdaptiveMutex> lock(mu);
    // The predicate is tested before sleeping, so a producer that has already notified does not
    // leave this thread waiting forever.
    cv.wait(lock, [&] { return ready; });
    EXPECT_TRUE(ready);
  }
  producer.join();
}

}  // namespace
}  // namespace rpc
}  // namespace tarn
}  // namespace quarn
