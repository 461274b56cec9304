// Deferred free: grace periods measured by the readers' polls, forced cleaning, postponing from any thread
// and from a deferred call itself.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "network/transport/internal.h"
#include "network/transport/transport_testutil.h"

namespace quarn::tarn::transport {
namespace {

// Each test plays both sides of the grace period by hand: it queues calls, moves readers through
// start, poll and stop, then reclaims and checks what ran. Queue hands a tag to rcu_postpone and
// Record appends it to ran_ when the call runs, so ran_ shows both which calls ran and in what
// order. The connection thread is paused first, because it is the regular reclaimer and could
// otherwise run a call between two steps of a test.
class RcuTest : public testutil::ContextTest {
 protected:
  void SetUp() override {
    ContextTest::SetUp();
    ASSERT_EQ(InitWith(YV_TRANSPORT_POSIX_MASK), 0);
    ctx_ = get_yv_ctx();
    PauseConnectionThread();
  }
  static void Record(void* arg) {
    auto* rec = static_cast<std::pair<std::vector<int>*, int>*>(arg);
    rec->first->push_back(rec->second);
  }
  // Queues a call that appends tag to ran_.
  void Queue(int tag, int domain = 0) {
    tags_.push_back(std::make_unique<std::pair<std::vector<int>*, int>>(&ran_, tag));
    ASSERT_EQ(rcu_postpone(ctx_, domain, Record, tags_.back().get()), 0);
  }
  yv_ctx* ctx_ = nullptr;
  std::vector<int> ran_;
  // Queued calls hold raw pointers to these pairs; separate allocations keep the addresses valid
  // when the vector grows.
  std::vector<std::unique_ptr<std::pair<std::vector<int>*, int>>> tags_;
};

TEST_F(RcuTest, WithoutAStartedReaderACallRunsAtTheNextTryFree) {
  rcu_reader idle{};
  ASSERT_EQ(register_rcu_thread(ctx_, 0, &idle), 0);  // registered, never started
  Queue(1);
  Queue(2);
  EXPECT_TRUE(ran_.empty());
  // A registered but unstarted reader has quiescent 0, which the scan skips, so the threshold
  // stays at UINT64_MAX.
  rcu_try_free(ctx_, 0, false);
  EXPECT_EQ(ran_, (std::vector<int>{1, 2}));
  EXPECT_EQ(ctx_->rcu[0]->count, 0u);
  unregister_rcu_thread(ctx_, 0, &idle);
}

TEST_F(RcuTest, AStartedReaderThatNeverPollsHoldsEverythingUntilItStops) {
  rcu_reader polling{}, stuck{};
  ASSERT_EQ(register_rcu_thread(ctx_, 0, &polling), 0);
  ASSERT_EQ(register_rcu_thread(ctx_, 0, &stuck), 0);
  start_rcu_thread(&polling);
  // Starting records 1, and no call has a sequence below 1, so this reader blocks the whole queue
  // however far the other one advances.
  start_rcu_thread(&stuck);
  Queue(1);
  for (int i = 0; i < 3; i++) {
    rcu_quiescent(ctx_, 0, &polling);
    rcu_try_free(ctx_, 0, false);
  }
  EXPECT_TRUE(ran_.empty());
  // Stopping stores 0, which leaves the polling reader's last record as the threshold, already
  // above the call's sequence.
  stop_rcu_thread(&stuck);
  rcu_try_free(ctx_, 0, false);
  EXPECT_EQ(ran_, (std::vector<int>{1}));
  unregister_rcu_thread(ctx_, 0, &polling);
  unregister_rcu_thread(ctx_, 0, &stuck);
}

TEST_F(RcuTest, ACallWaitsForAPollThatEndedAfterItWasQueued) {
  rcu_reader worker{};
  ASSERT_EQ(register_rcu_thread(ctx_, 1, &worker), 0);
  start_rcu_thread(&worker);
  Queue(1, 1);
  rcu_try_free(ctx_, 1, false);
  EXPECT_TRUE(ran_.empty());
  rcu_quiescent(ctx_, 1, &worker);  // a poll ends: call 1 is past its grace period
  // Counting from a fresh domain, call 1 has sequence 1 and the poll recorded 2. Call 2 now gets
  // 2, and since 2 < 2 is false it waits for the next poll, which records 3.
  Queue(2, 1);                      // queued after that poll
  rcu_try_free(ctx_, 1, false);
  EXPECT_EQ(ran_, (std::vector<int>{1}));
  rcu_quiescent(ctx_, 1, &worker);
  rcu_try_free(ctx_, 1, false);
  EXPECT_EQ(ran_, (std::vector<int>{1, 2}));
  // An unregistered reader no longer counts, whatever it last recorded.
  start_rcu_thread(&worker);
  Queue(3, 1);
  unregister_rcu_thread(ctx_, 1, &worker);
  rcu_try_free(ctx_, 1, false);
  EXPECT_EQ(ran_, (std::vector<int>{1, 2, 3}));
}

TEST_F(RcuTest, CleanRunsEveryCallRegardlessOfReaders) {
  rcu_reader stuck{};
  ASSERT_EQ(register_rcu_thread(ctx_, 0, &stuck), 0);
  start_rcu_thread(&stuck);
  for (int i = 1; i <= 5; i++) Queue(i);
  // Forcing skips the reader scan, so the stuck reader's 1 is not consulted.
  rcu_clean(ctx_, 0);
  EXPECT_EQ(ran_, (std::vector<int>{1, 2, 3, 4, 5}));
  unregister_rcu_thread(ctx_, 0, &stuck);
}

struct Chain {
  yv_ctx* ctx;
  int left;
  int runs = 0;
};

void Requeue(void* arg) {
  auto* chain = static_cast<Chain*>(arg);
  chain->runs++;
  // Postponing here takes the domain's lock, which works because calls run after rcu_try_free has
  // released it.
  if (chain->left-- > 0) rcu_postpone(chain->ctx, 0, Requeue, chain);
}

TEST_F(RcuTest, ADeferredCallMayPostponeItselfAgain) {
  Chain chain{ctx_, 3};
  ASSERT_EQ(rcu_postpone(ctx_, 0, Requeue, &chain), 0);
  rcu_try_free(ctx_, 0, false);
  EXPECT_EQ(chain.runs, 1);  // the requeued call waits for the next pass
  EXPECT_EQ(ctx_->rcu[0]->count, 1u);
  // Cleaning repeats passes until the count is 0: left goes 2, 1, 0, -1 over three more runs, and
  // the last one queues nothing.
  rcu_clean(ctx_, 0);
  EXPECT_EQ(chain.runs, 4);
  EXPECT_EQ(ctx_->rcu[0]->count, 0u);
}

void Count(void* arg) { static_cast<std::atomic<int>*>(arg)->fetch_add(1); }

TEST_F(RcuTest, AnyThreadMayPostponeWhileTheReclaimerRuns) {
  std::atomic<int> calls{0};
  std::atomic<int> producers_left{4};
  std::vector<std::thread> producers;
  for (int t = 0; t < 4; t++) {
    producers.emplace_back([&] {
      for (int i = 0; i < 10000; i++) ASSERT_EQ(rcu_postpone(ctx_, 0, Count, &calls), 0);
      producers_left--;
    });
  }
  while (producers_left.load() > 0) rcu_try_free(ctx_, 0, false);
  for (auto& t : producers) t.join();
  // Picks up calls queued after the loop's last pass; the joins guarantee that no more arrive.
  rcu_try_free(ctx_, 0, false);
  EXPECT_EQ(calls.load(), 40000);
  EXPECT_EQ(ctx_->rcu[0]->count, 0u);
}

TEST_F(RcuTest, DomainsOutsideTheContextAreRefused) {
  int calls = 0;
  EXPECT_EQ(rcu_postpone(ctx_, 4, Count, &calls), -1);
  EXPECT_EQ(log_.Count("valid rcu id 4, max rcu num 4.\n"), 1);
  // Id 2 is within range but its slot is NULL, so the lookup fails just as it does for 4.
  EXPECT_EQ(rcu_postpone(ctx_, 2, Count, &calls), -1);  // two domains configured
  // Destroy and unregister report a bad domain as YV_RCU_MAX, not -1.
  EXPECT_EQ(rcu_destroy(ctx_, 7), 4);
  rcu_reader r{};
  EXPECT_EQ(register_rcu_thread(ctx_, -1, &r), -1);
  EXPECT_EQ(unregister_rcu_thread(ctx_, 5, &r), 4);
  EXPECT_EQ(rcu_init(ctx_, 4), -1);
}

}  // namespace
}  // namespace quarn::tarn::transport
