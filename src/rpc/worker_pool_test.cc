// WorkerPool: grows while every worker is blocked, never past its cap; TimerThread ordering and
// cancellation; the adaptive concurrency limiter on a fake clock.
#include "rpc/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "rpc/concurrency_limiter.h"
#include "rpc/test/rpc_testutil.h"
#include "rpc/timer_thread.h"

namespace quarn {
namespace tarn {
namespace rpc {
namespace {

using test::Latch;

TEST(WorkerPoolTest, GrowsWhileEveryWorkerIsBlocked) {
  // Six tasks that each wait until all six run: only a pool that grows past its two workers
  // finishes them.
  WorkerPool pool(2, [] { return 16; });
  Latch all_started(6);
  Latch all_done(6);
  for (int i = 0; i < 6; ++i) {
    pool.Submit([&] {
      all_started.CountDown();
      all_started.Wait();
      all_done.CountDown();
    });
  }
  EXPECT_TRUE(all_done.Wait());
  EXPECT_GE(pool.thread_count(), 6);
}

TEST(WorkerPoolTest, NeverGrowsPastItsCap) {
  WorkerPool pool(1, [] { return 3; });
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> running{0};
  std::atomic<int> peak{0};
  Latch done(10);
  for (int i = 0; i < 10; ++i) {
    pool.Submit([&] {
      int now = running.fetch_add(1) + 1;
      int p = peak.load();
      while (now > p && !peak.compare_exchange_weak(p, now)) {
      }
      std::unique_lock<std::mutex> lock(mu);
      cv.wait(lock, [&] { return release; });
      running.fetch_sub(1);
      done.CountDown();
    });
  }
  // Wait until the pool has grown to its cap, then let everything finish.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (running.load() < 3 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  {
    std::lock_guard<std::mutex> lock(mu);
    release = true;
  }
  cv.notify_all();
  EXPECT_TRUE(done.Wait());
  EXPECT_EQ(3, peak.load());
  EXPECT_LE(pool.thread_count(), 3);
}

TEST(WorkerPoolTest, BatchesRunEveryTask) {
  WorkerPool pool(4, [] { return 8; });
  Latch done(1000);
  std::vector<WorkerPool::Task> batch;
  for (int i = 0; i < 1000; ++i) batch.emplace_back([&] { done.CountDown(); });
  pool.SubmitBatch(&batch);
  EXPECT_TRUE(batch.empty());
  EXPECT_TRUE(done.Wait());
}

TEST(TimerThreadTest, RunsInDeadlineOrderAndHonoursUnschedule) {
  TimerThread timer;
  auto now = TimerThread::Clock::now();
  std::mutex mu;
  std::vector<int> order;
  Latch done(3);
  auto record = [&](int v) {
    return [&, v] {
      std::lock_guard<std::mutex> lock(mu);
      order.push_back(v);
      done.CountDown();
    };
  };
  timer.Schedule(record(3), now + std::chrono::milliseconds(30));
  TimerThread::TaskId cancelled = timer.Schedule(record(99), now + std::chrono::milliseconds(10));
  timer.Schedule(record(1), now - std::chrono::milliseconds(1));
  timer.Schedule(record(2), now + std::chrono::milliseconds(20));
  EXPECT_TRUE(timer.Unschedule(cancelled));
  EXPECT_FALSE(timer.Unschedule(cancelled));
  ASSERT_TRUE(done.Wait());
  EXPECT_EQ((std::vector<int>{1, 2, 3}), order);
}

TEST(AutoConcurrencyLimiterTest, SettlesNearCapacityTimesNoLoadLatency) {
  AutoConcurrencyLimiter::Options options;
  AutoConcurrencyLimiter limiter(options);
  EXPECT_EQ(options.initial_limit, limiter.max_concurrency());
  int64_t now = 1000000;
  // A service that serves `capacity` calls/s with `base_us` latency when idle, and queues beyond
  // that; `offered` clients keep calls in flight (capped by the limit). One 200 ms window per call.
  auto window = [&](double capacity, double base_us, int offered) {
    int in_flight = std::min(offered, limiter.max_concurrency());
    for (int c = 1; c <= in_flight; ++c) limiter.OnRequested(c);
    double qps = std::min(in_flight * 1e6 / base_us, capacity);
    int64_t latency = static_cast<int64_t>(in_flight * 1e6 / qps);
    int calls = std::max(1, static_cast<int>(qps / 5));
    for (int i = 0; i < calls; ++i) {
      now += 200000 / calls;
      limiter.OnResponded(0, latency, now);
    }
  };
  // Saturating clients, capacity 4000/s at 10 ms: 40 in flight keep it busy without queueing.
  for (int i = 0; i < 30; ++i) window(4000, 10000, 100000);
  EXPECT_GE(limiter.max_concurrency(), 40);
  EXPECT_LE(limiter.max_concurrency(), 60);

  // Light load says nothing about capacity: the limit stays.
  int settled = limiter.max_concurrency();
  for (int i = 0; i < 5; ++i) window(4000, 10000, 2);
  EXPECT_EQ(settled, limiter.max_concurrency());

  // Twice the capacity: the limit follows.
  for (int i = 0; i < 30; ++i) window(8000, 10000, 100000);
  EXPECT_GE(limiter.max_concurrency(), 80);
  EXPECT_LE(limiter.max_concurrency(), 120);

  // The service becomes five times slower for good: once the baseline was measured again the limit
  // recovers to the new product of throughput and latency (400) instead of collapsing.
  for (int i = 0; i < 400; ++i) window(8000, 50000, 100000);
  EXPECT_GE(limiter.max_concurrency(), 350);
  EXPECT_LE(limiter.max_concurrency(), 600);

  EXPECT_FALSE(limiter.OnRequested(limiter.max_concurrency() + 1));
  EXPECT_TRUE(limiter.OnRequested(limiter.max_concurrency()));
}

TEST(AdaptiveMaxConcurrencyTest, Settings) {
  AdaptiveMaxConcurrency a;
  EXPECT_EQ("unlimited", a.value());
  a = 10;
  EXPECT_EQ(10, a.max_concurrency());
  EXPECT_EQ("10", a.value());
  a = "auto";
  EXPECT_TRUE(a.is_auto());
  EXPECT_EQ(0, a.max_concurrency());
  a = "25";
  EXPECT_EQ(25, a.max_concurrency());
  a = 0;
  EXPECT_EQ("unlimited", a.value());
}

}  // namespace
}  // namespace rpc
}  // namespace tarn
}  // namespace quarn
