// Scheduling policies: the policy a transport mask gets, the combined policies' rebuild after an enable, the
// timer token between workers, and the poller statistics.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "network/transport/internal.h"
#include "network/transport/transport_testutil.h"

namespace quarn::tarn::transport {
namespace {

using testutil::ContextTest;

// Test pollers are registered without a context and outlive one, so a test that stops at a failed
// ASSERT would hand its hook to the next test. TearDown therefore clears the slots of each
// transport after the base class has finished its own teardown.
class SchedulerTest : public ContextTest {
 protected:
  void TearDown() override {
    ContextTest::TearDown();
    for (int t = 0; t < YV_TRANSPORT_NUM; t++)
      for (int i = 0; i < YV_RDMA_POLLER_NUM; i++) yv_sched_set_test_poller(t, i, nullptr);
  }
  yv_ctx* Ctx() { return get_yv_ctx(); }
  // Asks the policy directly and does not run the poller it returns, so a test can step through a
  // pass one iteration at a time.
  yv_poller* Next(uint16_t worker, int iteration) {
    yv_ctx* ctx = Ctx();
    return ctx->sched->next_poller_for_worker(ctx, &ctx->workers[worker], 0, iteration);
  }
};

TEST_F(SchedulerTest, TheTransportMaskChoosesThePolicyAndItsGroups) {
  // The group sizes follow from the mask bits: 5 is 1 + 4, so it expects the six RC pollers beside
  // the three ulex ones, while 12 is 4 + 8 and expects three ulex and two POSIX pollers.
  struct Case {
    uint8_t mask;
    uint64_t policy;
    int rdma_pollers, ulex_pollers, posix_pollers;
  } cases[] = {
      {1, 1, 6, 0, 0}, {4, 2, 0, 3, 0}, {8, 3, 0, 0, 2}, {5, 5, 6, 3, 0}, {6, 4, 6, 3, 0}, {12, 6, 0, 3, 2},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(InitWith(c.mask), 0) << int(c.mask);
    yv_ctx* ctx = Ctx();
    EXPECT_EQ(ctx->sched->type, c.policy) << int(c.mask);
    yv_sched_worker* sw = ctx->workers[1].sched;
    ASSERT_NE(sw, nullptr);
    // Masks 4, 8 and 12 have no RDMA bit and fall to XRC here; their expected count of 0 is met by
    // a missing group as well as by an empty one.
    int rdma = c.mask & 1 ? YV_TRANSPORT_RC : YV_TRANSPORT_XRC;
    EXPECT_EQ(sw->groups[rdma] != nullptr ? sw->groups[rdma]->count : 0, c.rdma_pollers) << int(c.mask);
    EXPECT_EQ(sw->groups[YV_TRANSPORT_ULEX] != nullptr ? sw->groups[YV_TRANSPORT_ULEX]->count : 0,
              c.ulex_pollers);
    EXPECT_EQ(sw->groups[YV_TRANSPORT_POSIX] != nullptr ? sw->groups[YV_TRANSPORT_POSIX]->count : 0,
              c.posix_pollers);
    YvExit();
    EXPECT_EQ(fakes_.live_cqs(), 0) << "every CQ made for the workers is destroyed";
  }
}

TEST_F(SchedulerTest, RcCompletionQueuesPerDeviceWorkerAndDomain) {
  fakes_.Install(YV_TRANSPORT_RC);
  InitOptions o = testutil::RdmaOptions(YV_TRANSPORT_RC_MASK, 2, 3);
  ASSERT_EQ(YvInit(&o, testutil::kGoodMask), 0);
  // A send and a receive CQ for every device, worker and domain; the receive ones wait in their domain's
  // ring.
  EXPECT_EQ(fakes_.live_cqs(), 2 * 2 * 3 * 3);
  // Half of the 36 CQs are receive ones; 18 spread over three domains leaves 6 in each ring,
  // devices times workers.
  for (int d = 0; d < 3; d++) EXPECT_EQ(yv_ring_count(Ctx()->sched_ctx->rx_cqs_ring[d]), 6u) << d;
}

TEST_F(SchedulerTest, CombinedPoliciesRunNothingUntilATypeIsEnabledThenRebuildAtIterationZero) {
  for (uint8_t mask : {uint8_t{12}, uint8_t{5}, uint8_t{6}}) {
    ASSERT_EQ(InitWith(mask), 0);
    yv_ctx* ctx = Ctx();
    EXPECT_EQ(Next(0, 0), nullptr) << int(mask);
    // Only ulex is enabled, so for masks 5 and 6 the RDMA half stays out of the rebuilt list and
    // active_count is 3, not 9.
    ctx->sched->enable_transport(ctx, YV_TRANSPORT_ULEX);
    EXPECT_EQ(Next(0, 1), nullptr) << "picked up only at the next iteration 0";
    yv_poller* first = Next(0, 0);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->fn, &UlexRunStack);
    EXPECT_EQ(ctx->workers[0].sched->active_count, 3u);
    EXPECT_EQ(Next(0, 1)->fn, &UlexPollSockGroup);
    EXPECT_EQ(Next(0, 2)->fn, &UlexThreadMsgRunBatch);
    EXPECT_EQ(Next(0, 3), nullptr) << "one pass per call";
    // A disable is seen the same way as an enable: the next request for iteration 0 rebuilds the
    // list, now empty.
    ctx->sched->disable_transport(ctx, YV_TRANSPORT_ULEX);
    EXPECT_EQ(Next(0, 0), nullptr);
    YvExit();
  }
}

TEST_F(SchedulerTest, SingleTypePoliciesStopAtTheirSequenceLimit) {
  // Each limit is the size of the policy's one poller group: iterations 0 to limit - 1 give a
  // poller, and limit itself ends the pass.
  struct Case {
    uint8_t mask;
    int limit;
  } cases[] = {{4, 3}, {8, 2}, {1, 6}};
  for (const Case& c : cases) {
    ASSERT_EQ(InitWith(c.mask), 0);
    WorkerInitOptions both{YV_SERVICE_CLIENT | YV_SERVICE_SERVER};
    ASSERT_EQ(YvWorkerInit(0, &both), 0);
    for (int i = 0; i < c.limit; i++) EXPECT_NE(Next(0, i), nullptr) << int(c.mask) << " " << i;
    EXPECT_EQ(Next(0, c.limit), nullptr) << int(c.mask);
    EXPECT_EQ(PollCompletion(0, YV_SERVICE_CLIENT, 0, 64), 0);
    // One PollCompletion call counts once however many pollers it runs, and the direct Next calls
    // above do not count.
    EXPECT_EQ(Ctx()->workers[0].poll_count, 1u);
    YvExit();
  }
}

// A timer poller that notices two workers inside it at once.
std::atomic<int> g_inside{0};
std::atomic<int> g_overlaps{0};
std::atomic<int> g_timer_runs[2];

// fetch_add returns the earlier value, so anything but 0 means the other worker is still between
// the add and the decrement; the volatile loop keeps that window open long enough to be hit.
// g_timer_runs has two entries, so only workers 0 and 1 may run this. The real timer poller
// follows and supplies the result.
int WatchedTimer(yv_ctx* ctx, yv_worker* worker, int domain, void* arg, int budget) {
  if (g_inside.fetch_add(1) != 0) g_overlaps++;
  g_timer_runs[worker->id]++;
  for (volatile int i = 0; i < 200; i = i + 1) {
  }
  g_inside--;
  return yv_poller_run_timer(ctx, worker, domain, arg, budget);
}

TEST_F(SchedulerTest, OnlyOneTimerCapableWorkerAtATimeRunsTheTimers) {
  // RC alone (policy 1), then RC with ulex (policy 5) and XRC with ulex (policy 4) once RDMA is enabled.
  for (uint8_t mask : {uint8_t{1}, uint8_t{5}, uint8_t{6}}) {
    int rdma = mask & 1 ? YV_TRANSPORT_RC : YV_TRANSPORT_XRC;
    yv_sched_set_test_poller(rdma, YV_POLLER_TIMER, &WatchedTimer);
    g_overlaps = 0;
    g_timer_runs[0] = 0;
    g_timer_runs[1] = 0;
    ASSERT_EQ(InitWith(mask), 0);
    yv_ctx* ctx = Ctx();
    // The single-type policy may have no enable hook, hence the null test; the combined ones run
    // nothing until a type is enabled, and the timer count would stay 0.
    if (ctx->sched->enable_transport != nullptr) ctx->sched->enable_transport(ctx, rdma);
    // A failed ASSERT leaves only this lambda, so that thread skips its polling while the test
    // goes on.
    auto run = [](uint16_t id) {
      WorkerInitOptions both{YV_SERVICE_CLIENT | YV_SERVICE_SERVER};
      ASSERT_EQ(YvWorkerInit(id, &both), 0);
      for (int i = 0; i < 10000; i++) PollCompletion(id, YV_SERVICE_CLIENT, 0, 64);
    };
    std::thread a(run, 0), b(run, 1);
    a.join();
    b.join();
    EXPECT_EQ(g_overlaps.load(), 0) << int(mask);
    EXPECT_GT(g_timer_runs[0] + g_timer_runs[1], 0) << int(mask);
    // The ring holds a single token; finding it there after both joins shows that the last worker
    // to take it gave it back.
    EXPECT_EQ(yv_ring_count(ctx->sched_ctx->timer_ring), 1u) << "the clock is back";
    YvExit();
    yv_sched_set_test_poller(rdma, YV_POLLER_TIMER, nullptr);
  }
}

TEST_F(SchedulerTest, AWorkerThatDoesNotServeEveryDomainNeverRunsTheTimers) {
  yv_sched_set_test_poller(YV_TRANSPORT_RC, YV_POLLER_TIMER, &WatchedTimer);
  // The counter is a global shared with the two-worker test, so it must be reset before 0 can mean
  // "never ran".
  g_timer_runs[0] = 0;
  ASSERT_EQ(InitWith(YV_TRANSPORT_RC_MASK), 0);
  WorkerInitOptions client{YV_SERVICE_CLIENT};
  ASSERT_EQ(YvWorkerInit(0, &client), 0);
  for (int i = 0; i < 100; i++) PollCompletion(0, YV_SERVICE_CLIENT, 0, 64);
  EXPECT_EQ(g_timer_runs[0].load(), 0);
}

// A receive-CQ poller that records how many CQs its slot held.
std::atomic<int> g_slot_count{-1};
// arg is an array of slots indexed by domain. The 0 returned reports no completions.
int SlotRecorder(yv_ctx*, yv_worker*, int domain, void* arg, int) {
  g_slot_count = static_cast<int>(static_cast<yv_rx_slot*>(arg)[domain].count);
  return 0;
}

TEST_F(SchedulerTest, RcReceiveQueuesAreTakenInBurstsAndGivenBack) {
  yv_sched_set_test_poller(YV_TRANSPORT_RC, YV_POLLER_POLL_RX_CQ, &SlotRecorder);
  fakes_.Install(YV_TRANSPORT_RC);
  InitOptions o = testutil::RdmaOptions(YV_TRANSPORT_RC_MASK, 2, 2);
  ASSERT_EQ(YvInit(&o, testutil::kGoodMask), 0);
  yv_ctx* ctx = Ctx();
  yv_ring* ring = ctx->sched_ctx->rx_cqs_ring[0];
  ASSERT_EQ(yv_ring_count(ring), 4u);
  PollCompletion(0, YV_SERVICE_CLIENT, 0, 64);
  EXPECT_EQ(g_slot_count.load(), 2) << "one CQ per device in a burst";
  EXPECT_EQ(yv_ring_count(ring), 4u) << "and all back after the run";
  // Another worker holding every CQ: the poller runs with an empty slot, nothing logged.
  void* held[4];
  ASSERT_EQ(yv_ring_dequeue_burst(ring, held, 4), 4u);
  log_.Clear();
  PollCompletion(1, YV_SERVICE_CLIENT, 0, 64);
  // The count was 2 after the first poll, so reading 0 proves that the poller did run again, with
  // nothing in its slot.
  EXPECT_EQ(g_slot_count.load(), 0);
  EXPECT_FALSE(log_.Contains("rx cq"));
  ASSERT_EQ(yv_ring_enqueue_bulk(ring, held, 4), 0);
}

TEST_F(SchedulerTest, PollerStatisticsOnlyWhileSwitchedOn) {
  ASSERT_EQ(InitWith(YV_TRANSPORT_POSIX_MASK), 0);
  yv_ctx* ctx = Ctx();
  for (int i = 0; i < 4; i++) PollCompletion(0, YV_SERVICE_CLIENT, 0, 64);
  char buf[4096];
  EXPECT_EQ(ctx->sched->query_poller_stats(ctx, &ctx->workers[0], buf, sizeof(buf)), 0);
  EXPECT_EQ(ctx->workers[0].sched->groups[YV_TRANSPORT_POSIX]->pollers[0].runs, 0u);
  SetOptions on{1};
  ASSERT_EQ(YvSet(&on, 1), 0);
  for (int i = 0; i < 4; i++) PollCompletion(0, YV_SERVICE_CLIENT, 0, 64);
  yv_poller_group* g = ctx->workers[0].sched->groups[YV_TRANSPORT_POSIX];
  // Four polls times two POSIX pollers make 8; the four polls made before the switch are not
  // included.
  EXPECT_EQ(g->pollers[0].runs + g->pollers[1].runs, 8u);
  int n = ctx->sched->query_poller_stats(ctx, &ctx->workers[0], buf, sizeof(buf));
  std::string text(buf, static_cast<size_t>(n));
  EXPECT_EQ(text.rfind("--POSIX pollers stat--\npoller id", 0), 0u) << text;
  // The title line is 23 bytes, followed by three rows of 198: the column header and one for each
  // of the two pollers, 617 in all.
  EXPECT_EQ(n, static_cast<int>(strlen("--POSIX pollers stat--\n")) + 3 * 198);
  // Title and header row need 221 bytes; with only 100 the query returns the buffer size itself.
  EXPECT_EQ(ctx->sched->query_poller_stats(ctx, &ctx->workers[0], buf, 100), 100) << "no room for the header";
}

TEST(SchedulerRingTest, ABulkInsertIsAllOrNothing) {
  yv_ring* r = yv_ring_create(3);
  // Each item is the address of its own array element, which gives three distinct pointers without
  // allocating anything.
  void* items[3] = {&items[0], &items[1], &items[2]};
  ASSERT_EQ(yv_ring_enqueue(r, items[0]), 0);
  // One item is already in, so three more would make 4 in a ring of 3: the call fails and the
  // count stays 1. The two inserted next fill it exactly.
  EXPECT_EQ(yv_ring_enqueue_bulk(r, items, 3), -1);
  EXPECT_EQ(yv_ring_count(r), 1u);
  EXPECT_EQ(yv_ring_enqueue_bulk(r, items + 1, 2), 0);
  void* out[3];
  ASSERT_EQ(yv_ring_dequeue_burst(r, out, 3), 3u);
  // items[1] directly behind items[0] shows that the refused insert left no partial entries
  // between them.
  EXPECT_EQ(out[1], items[1]);
  EXPECT_EQ(out[2], items[2]);
  yv_ring_free(r);
}

}  // namespace
}  // namespace quarn::tarn::transport
