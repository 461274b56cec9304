// Health checkpoints: registration and order, idle workers, endpoints stuck in error, devices, and the
// secondary-channel decisions.
#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "network/transport/internal.h"
#include "network/transport/transport_testutil.h"

namespace quarn::tarn::transport {
namespace {

using testutil::FakeTransports;

// Drives the health checkpoints by hand and checks what they report, log and change. Tests start a
// context through HealthTest::Start, set up worker, endpoint, device or channel state, and call
// Run for one pass on the test's own thread. OnHealth gathers the callback's reports in a
// process-wide list under g_mu, and Reports hands out a copy to compare. Time-based tests freeze
// the clock and move it with Advance, so thresholds are met to the millisecond. Collectors are
// plain function pointers, so lambdas used as collectors capture nothing and read static variables
// that the test changes between passes.
std::mutex g_mu;
std::vector<std::pair<int, void*>> g_reports;

void OnHealth(int code, void* context) {
  std::lock_guard<std::mutex> lock(g_mu);
  g_reports.emplace_back(code, context);
}

std::vector<std::pair<int, void*>> Reports() {
  std::lock_guard<std::mutex> lock(g_mu);
  return g_reports;
}

// Each test calls Start itself, since the options differ; ctx_ is only useful after that.
class HealthTest : public testutil::NegotiatedTest {
 protected:
  void SetUp() override {
    NegotiatedTest::SetUp();
    std::lock_guard<std::mutex> lock(g_mu);
    // The list outlives a test, so without this the counts of one test would include the reports
    // of the one before.
    g_reports.clear();
  }
  void Start(InitOptions o) {
    o.health_cb = &OnHealth;
    // The option mask must name the health callback as well as the usual fields. No callback
    // context is set, which is why reports carry nullptr.
    Init(o, testutil::kGoodMask | YV_OPT_HEALTH_CB);
  }
  // One pass over the registered checkpoints. It does not refresh the library clock; Advance does
  // that first where time matters.
  void Run() { ctx_->health->checkpoint_run(ctx_); }
  // Moves the stopped clock (FreezeClock) by ms and refreshes the library clock.
  void Advance(int64_t ms) {
    // Milliseconds to nanoseconds. The refresh after it matters because the library clock keeps
    // its last value until update_clock. That value otherwise belongs to the connection thread, so
    // the tests pause the thread before they call Advance.
    AdvanceClock(ms * 1000000);
    update_clock(ctx_);
  }
};

TEST_F(HealthTest, RegistrationsAreCheckedAndRunInIdOrder) {
  Start(testutil::GoodOptions(YV_TRANSPORT_POSIX_MASK));
  // Id 11 is refused with YV_ERR_INVALID_PARAM and leaves a line in the log.
  EXPECT_EQ(ctx_->health->checkpoint_register(ctx_, 11, nullptr), -1741);
  EXPECT_TRUE(log_.Contains("Reg is invaild."));
  // Static, so that the captureless lambdas below can reach the local vector through it.
  static std::vector<int>* order;
  std::vector<int> seen;
  order = &seen;
  auto c7 = [](yv_ctx*, void*, void*) { order->push_back(7); };
  auto c3 = [](yv_ctx*, void*, void*) { order->push_back(3); };
  auto c6 = [](yv_ctx*, void*, void*) { order->push_back(6); };
  // The collectors append to seen without a lock, and the exact sequences below assume that Run
  // alone drives them.
  PauseConnectionThread();
  ASSERT_EQ(ctx_->health->checkpoint_register(ctx_, 7, c7), 0);
  ASSERT_EQ(ctx_->health->checkpoint_register(ctx_, 3, c3), 0);
  ASSERT_EQ(ctx_->health->checkpoint_register(ctx_, 6, c6), 0);
  Run();
  // Per-worker checkpoints run once per worker (two), in id order.
  EXPECT_EQ(seen, (std::vector<int>{3, 3, 6, 6, 7, 7}));
  ctx_->health->checkpoint_unregister(ctx_, 6, c6);
  seen.clear();
  Run();
  EXPECT_EQ(seen, (std::vector<int>{3, 3, 7, 7}));
  // The collectors write into this test's stack through order, so they are taken out before seen
  // goes away.
  ctx_->health->checkpoint_unregister(ctx_, 3, c3);
  ctx_->health->checkpoint_unregister(ctx_, 7, c7);
}

TEST_F(HealthTest, AWorkerIdleForThirtyOneSecondsIsReportedOneThatNeverPolledIsNot) {
  Start(testutil::GoodOptions(YV_TRANSPORT_POSIX_MASK));
  PauseConnectionThread();
  FreezeClock();
  update_clock(ctx_);
  // The poll stamps worker 0 at the frozen time; its idle time is counted from here.
  EXPECT_EQ(PollCompletion(0, YV_SERVICE_CLIENT, 0, 64), 0);
  Run();
  // 29 s idle stays below the limit; the 2 s added further down make 31 s and bring the one
  // report.
  Advance(29000);
  Run();
  EXPECT_TRUE(Reports().empty()) << "idle, not yet for 30 s";
  EXPECT_TRUE(log_.Contains("Subqueue 0 tid"));
  EXPECT_FALSE(log_.Contains("Subqueue 1 tid")) << "worker 1 never polled";
  Advance(2000);
  Run();
  EXPECT_EQ(Reports(), (std::vector<std::pair<int, void*>>{{0, nullptr}}));
  // Polling again ends it.
  EXPECT_EQ(PollCompletion(0, YV_SERVICE_CLIENT, 0, 64), 0);
  Run();
  // Still one: the pass after the fresh poll adds nothing.
  EXPECT_EQ(Reports().size(), 1u);
}

TEST_F(HealthTest, AnEndpointInErrorIsResetOrClosedAtTheFirstPassOfTheNextSecond) {
  Start(testutil::GoodOptions(YV_TRANSPORT_POSIX_MASK));
  uint16_t port = StartLoopbackServer();
  uint64_t client = Open(port);
  // Accepting and connecting need the connection thread, so both waits come before it is paused.
  ASSERT_TRUE(WaitFor([&] { return Accepted().size() == 1; }));
  uint64_t accepted = Accepted()[0];
  ASSERT_TRUE(WaitFor([&] { return StateOf(client) == YV_EP_STATE_CONNECTED; }));
  PauseConnectionThread();
  // The monotonic clock stopped at x.9 s.
  FreezeClock();
  // Moves to the next point whose fraction is .9 s. From a fraction of .3 s it adds 1.9 - 0.3 =
  // 1.6, modulo 1 s, so 0.6 s; from .95 s it adds 0.95 s. Starting from 1.9 rather than 0.9 keeps
  // the difference positive.
  AdvanceClock((1900000000 - frozen_ns() % 1000000000) % 1000000000);
  ASSERT_EQ(yv_mono_ns() % 1000000000u, 900000000u);
  ep_transfer_state(ctx_, Ep(client), YV_EP_EVENT_ERROR);
  ep_transfer_state(ctx_, Ep(accepted), YV_EP_EVENT_ERROR);
  Run();
  EXPECT_EQ(Ep(client)->state, static_cast<uint32_t>(YV_EP_STATE_ERROR));
  EXPECT_EQ(Ep(accepted)->state, static_cast<uint32_t>(YV_EP_STATE_ERROR));
  // From x.9 s to (x+1).05 s: only 150 ms pass, yet the second changes, and that is what lets the
  // pass act on the error.
  Advance(150);
  Run();
  EXPECT_NE(Ep(client)->state, static_cast<uint32_t>(YV_EP_STATE_ERROR)) << "reset";
  EXPECT_EQ(Ep(client)->ref, 1) << "still the application's";
  // The accepted side is closed instead: its callback sees the error first, then the closing.
  EXPECT_EQ(Statuses(accepted), (std::vector<int>{YV_CONN_ERROR, YV_CONN_SERVER_CLOSING}));
  EXPECT_TRUE(log_.Contains("has been in error state for 1s."));
}

TEST_F(HealthTest, DevicesAndCompletionQueues) {
  InitOptions o = testutil::RdmaOptions(YV_TRANSPORT_RC_MASK, 2, 2);
  Start(o);
  PauseConnectionThread();
  // As the cases fill it: words 0 and 1 mark a fatal error on either device, words 2 and 3 a
  // recovery.
  static uint32_t flags[4];
  auto device = [](yv_ctx*, void* state, void*) { memcpy(state, flags, sizeof(flags)); };
  struct Case {
    uint32_t fatal0, fatal1, recovered0;
    // One fatal device of two does not fire, both do; a single recovery does.
    bool fires;
  } cases[] = {{1, 0, 0, false}, {1, 1, 0, true}, {0, 0, 1, true}, {0, 0, 0, false}};
  ASSERT_EQ(ctx_->health->checkpoint_register(ctx_, 0, device), 0);
  for (const Case& c : cases) {
    flags[0] = c.fatal0;
    flags[1] = c.fatal1;
    flags[2] = c.recovered0;
    flags[3] = 0;
    // Reports pile up over the cases, so each one is judged by the difference.
    size_t before = Reports().size();
    Run();
    EXPECT_EQ(Reports().size() - before, c.fires ? 1u : 0u) << c.fatal0 << c.fatal1 << c.recovered0;
  }
  EXPECT_TRUE(log_.Contains("have fatal errors, IP: 127.0.0.1"));
  ctx_->health->checkpoint_unregister(ctx_, 0, device);
  // A CQ error on a device: the load balancer's probe feeds checkpoint 1.
  ASSERT_EQ(ctx_->health->checkpoint_register(ctx_, 1, yv_lb_device_probe), 0);
  Run();
  // Two of the four cases fired; a pass without a CQ error adds nothing to them.
  EXPECT_EQ(Reports().size(), 2u);
  // One device with the flag is enough.
  ctx_->devs[1].flags |= YV_DEV_CQ_ERROR;
  Run();
  EXPECT_EQ(Reports().size(), 3u);
  EXPECT_TRUE(log_.Contains("cq overrun error."));
  ctx_->health->checkpoint_unregister(ctx_, 1, yv_lb_device_probe);
}

TEST_F(HealthTest, AWorkerStuckInFlowControlIsReportedOncePerStall) {
  Start(testutil::GoodOptions(YV_TRANSPORT_POSIX_MASK));
  PauseConnectionThread();
  static uint64_t red[2];
  auto collector = [](yv_ctx*, void* state, void* object) {
    // Only worker 0 is given stall times, so the counts below are its alone.
    if (static_cast<yv_worker*>(object)->id == 0) memcpy(state, red, sizeof(red));
  };
  // The flow control's own collector gives way to the test's.
  ctx_->health->checkpoint_unregister(ctx_, 3, yv_fc_red_time_probe);
  ASSERT_EQ(ctx_->health->checkpoint_register(ctx_, 3, collector), 0);
  // Domain 0 stalled, domain 1 never Red; then domain 0 recovers; then stalls again.
  struct Step {
    uint64_t red0;
    // The total after the step. 31 s reports once and 32 s and 33 s stay silent; exactly 30 s no
    // longer counts as a stall and re-arms the report, so the next 31 s makes two.
    size_t reports;
  } steps[] = {{31000000, 1}, {32000000, 1}, {33000000, 1}, {30000000, 1}, {31000000, 2}};
  for (const Step& step : steps) {
    red[0] = step.red0;
    red[1] = 0;
    Run();
    EXPECT_EQ(Reports().size(), step.reports) << step.red0;
  }
  EXPECT_TRUE(log_.Contains("Worker 0 domain 0 has been in flow control for 31000000 us."));
  EXPECT_TRUE(log_.Contains("Dump worker stat\n=== worker 0 ==="));
  ctx_->health->checkpoint_unregister(ctx_, 3, collector);
}

TEST_F(HealthTest, AChannelLongAbnormalIsDumpedOnceAndReportedWhenEveryNormalOneIs) {
  Start(testutil::RdmaOptions(YV_TRANSPORT_RC_MASK, 2, 2));
  uint64_t conn = OpenNegotiated(YV_TRANSPORT_RC, 1, 2, YV_TRANSPORT_RC_MASK);
  std::vector<yv_channel*> chs = ChannelsOf(conn, YV_TRANSPORT_RC);
  ASSERT_EQ(chs.size(), 4u);  // two normal (domain 0), two high (domain 1)
  PauseConnectionThread();
  static yv_channel* normal[2];
  static uint64_t abnormal[2];
  normal[0] = chs[0];
  normal[1] = chs[1];
  auto collector = [](yv_ctx*, void* state, void*) {
    auto* st = static_cast<yv_health_ch_state*>(state);
    st->count = 2;
    // Entries pair each normal channel with its abnormal time in microseconds, read anew on every
    // pass.
    for (int i = 0; i < 2; i++) st->entries[i] = yv_health_ch_entry{normal[i], abnormal[i]};
  };
  ASSERT_EQ(ctx_->health->checkpoint_register(ctx_, 4, collector), 0);
  chs[0]->health_flags |= YV_CH_FLAG_DUMP_WANTED;
  chs[1]->health_flags |= YV_CH_FLAG_DUMP_WANTED;
  abnormal[0] = 16000000;
  // Exactly 15 s is not yet long enough, while the 16 s of the other channel is.
  abnormal[1] = 15000000;
  Run();
  EXPECT_TRUE(chs[0]->health_flags & YV_CH_FLAG_STAT_DUMPED);
  EXPECT_FALSE(chs[1]->health_flags & YV_CH_FLAG_STAT_DUMPED);
  EXPECT_TRUE(Reports().empty()) << "one normal channel is not dumped";
  EXPECT_TRUE(log_.Contains("has been in abnormal state for 16000000 us."));
  abnormal[1] = 16000000;
  Run();
  EXPECT_EQ(Reports().size(), 1u);
  int dumps = 0;
  // rfind with position 0 tests whether the line starts with the text. Channel 0 stays at 16 s
  // through the second pass without a second dump.
  for (const auto& line : log_.Lines()) dumps += line.text.rfind("Dump all worker and ep stat\n", 0) == 0;
  EXPECT_EQ(dumps, 2) << "once per channel";
  // A channel about to be destroyed does not count; a normal one back to health re-arms its dump.
  chs[1]->health_flags |= YV_CH_FLAG_TO_DESTROY;
  // 1 ms counts as healthy, so the dumped mark goes. If this channel still counted, its missing
  // mark would hold back the report, as in the first pass.
  abnormal[1] = 1000;
  Run();
  EXPECT_FALSE(chs[1]->health_flags & YV_CH_FLAG_STAT_DUMPED);
  EXPECT_EQ(Reports().size(), 2u) << "the other normal channel alone is dumped";
  ctx_->health->checkpoint_unregister(ctx_, 4, collector);
}

TEST_F(HealthTest, BackloggedWorkersAreWarnedAboutNeverReported) {
  Start(testutil::GoodOptions(YV_TRANSPORT_POSIX_MASK));
  PauseConnectionThread();
  // The RDMA transports would register these probes; this context runs POSIX only, so the test
  // does it.
  ASSERT_EQ(ctx_->health->checkpoint_register(ctx_, 6, yv_lb_tx_outstanding_probe), 0);
  ASSERT_EQ(ctx_->health->checkpoint_register(ctx_, 7, yv_lb_rx_held_probe), 0);
  // Outstanding sends are sent minus completed ones. With no traffic the completed count is 0, so
  // 1024 is the backlog itself; received messages are counted against returned ones in the same
  // way.
  ctx_->workers[1].counters[0].tx = 1024;
  ctx_->workers[1].counters[1].received = 2047;
  Run();
  EXPECT_TRUE(
      log_.Contains("Subqueue 1 necessary to call func PollCompletion for process tx(domain 0) event(1024)"));
  EXPECT_FALSE(log_.Contains("process rx")) << "below twice the depth";
  ctx_->workers[1].counters[1].received = 2048;
  Run();
  EXPECT_TRUE(log_.Contains("process rx(domain 1) event(2048)"));
  EXPECT_TRUE(Reports().empty());
  ctx_->health->checkpoint_unregister(ctx_, 6, yv_lb_tx_outstanding_probe);
  ctx_->health->checkpoint_unregister(ctx_, 7, yv_lb_rx_held_probe);
}

TEST_F(HealthTest, SecondaryChannelsComeAfterFiftyMillisecondsOfFailuresAndGoAfterTenQuietSeconds) {
  Start(testutil::RdmaOptions(YV_TRANSPORT_RC_MASK | YV_TRANSPORT_POSIX_MASK, 1, 2));
  uint64_t conn = OpenNegotiated(YV_TRANSPORT_RC, 1, 2, YV_TRANSPORT_RC_MASK | YV_TRANSPORT_POSIX_MASK);
  PauseConnectionThread();
  yv_ep* ep = Ep(conn);
  FreezeClock();
  update_clock(ctx_);
  Mode mode{0, 0, 0};
  // No channel is connected yet, so the selection fails, and this first failure starts the 50 ms
  // period at the frozen time.
  EXPECT_EQ(ctx_->lb->lb_select_channel(ctx_, &ctx_->workers[1], ep, nullptr, nullptr, &mode), nullptr);
  Advance(40);
  Run();
  EXPECT_FALSE(yv_ep_flags(ep) & YV_EP_SECONDARY);
  // 40 + 11 = 51 ms since the first failure, just past the limit.
  Advance(11);
  Run();
  EXPECT_TRUE(yv_ep_flags(ep) & YV_EP_SECONDARY);
  EXPECT_TRUE(log_.Contains("need create secondary channels"));
  // The primary channel back: no more failures; ten seconds without secondary use remove them.
  FakeTransports::Connect(ChannelsOf(conn, YV_TRANSPORT_RC)[0], false);
  EXPECT_NE(ctx_->lb->lb_select_channel(ctx_, &ctx_->workers[1], ep, nullptr, nullptr, &mode), nullptr);
  // Counted from the 51 ms mark: 9.9 s quiet keeps the secondary channels, and 101 ms more make
  // 10.001 s and remove them.
  Advance(9900);
  Run();
  EXPECT_TRUE(yv_ep_flags(ep) & YV_EP_SECONDARY);
  Advance(101);
  Run();
  EXPECT_FALSE(yv_ep_flags(ep) & YV_EP_SECONDARY);
  EXPECT_TRUE(log_.Contains("don't use secondary channels any more"));
}

}  // namespace
}  // namespace quarn::tarn::transport
