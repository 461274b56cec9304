// Flow control by colours over RC on the fake device: a worker that holds io_depth messages turns Red and
// back to Green, fc_enable off, a Red peer's zero credit refusing sends to one worker only, one FC_SYNC of a
// row in flight at a time, POSIX endpoints outside it all, what a received FC_SYNC may change, and the
// health checkpoint of a worker stuck Red. The connection thread is held still so that the test decides
// when the flow-control timer and the health checks run.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <vector>

#include "network/transport/rdma_loopback_testutil.h"

namespace quarn::tarn::transport {
namespace {

using testutil::RcView;

constexpr int kGreen = 0, kRed = 2;
constexpr int kClientDomain = 0, kServerDomain = 1;

std::atomic<int> g_reports{0};

class FcTest : public testutil::RdmaLoopbackTest {
 protected:
  void TearDown() override {
    ResumeConnectionThread();
    yv_clock_set_test_offset_ns(0);
    RdmaLoopbackTest::TearDown();
  }
  void Init(uint8_t fc_enable, uint8_t transport = YV_TRANSPORT_RC_MASK, bool pause = true) {
    g_reports = 0;
    InitRdma(4, transport, false, [&](InitOptions& o, uint32_t& mask) {
      for (uint32_t d = 0; d < o.domain_num; d++) {
        o.domains[d].io_depth = 64;
        o.domains[d].fc_enable = fc_enable;
      }
      o.health_cb = [](int, void*) { g_reports++; };
      mask |= YV_OPT_HEALTH_CB;
    });
    ctx_->debug_flags |= 0x10;
    conn_ = OpenLoopback();
    ASSERT_TRUE(PumpUntil([&] {
      return ServerConn() != 0 && Channels(ServerConn()).size() == 1 &&
             Channels(ServerConn())[0]->rdma.head.state == YV_CH_STATE_CONNECTED;
    }));
    client_ch_ = Channels(conn_)[0];
    if (!pause) return;
    // From here on the test holds the control gate: nothing may take it again (no Gated, no Open).
    PauseConnectionThread();
    // The timers may still owe a run for the last clock tick: it happens now, not in the middle of a check.
    for (int i = 0; i < 4; i++) Pump();
  }
  std::vector<RcView*> Channels(uint64_t conn) { return ChannelsAs<RcView>(conn); }
  void RunTimer() { ASSERT_EQ(yv_fc_run_timer(ctx_, &ctx_->workers[0]), 0); }
  int Colour(int worker) { return yv_fc_worker_colour(ctx_, worker, kServerDomain); }
  // Sends n held messages to the server's worker.
  void Deliver(uint32_t n, uint16_t remote) {
    hold_ = true;
    size_t want = ReceivedCount() + n;
    for (uint32_t i = 0; i < n; i++) ASSERT_EQ(Send(conn_, 0, remote, next_seq_++, 100), 0);
    ASSERT_TRUE(PumpUntil([&] { return ReceivedCount() == want; }));
  }
  yv_ep* ClientEp() { return yv_ep_from_handle(ctx_, conn_); }
  yv_ep* ServerEp() { return yv_ep_from_handle(ctx_, ServerConn()); }

  uint64_t conn_ = 0;
  uint32_t next_seq_ = 0;
  RcView* client_ch_ = nullptr;
};

TEST_F(FcTest, IoDepthHeldMessagesTurnAWorkerRedAndReturningAsManyAsRemainTurnsItGreen) {
  Init(1);
  Deliver(63, 1);
  RunTimer();
  EXPECT_EQ(Colour(1), kGreen);
  Deliver(1, 1);
  RunTimer();
  EXPECT_EQ(Colour(1), kRed);
  EXPECT_EQ(Colour(0), kGreen);
  EXPECT_TRUE(log_.Contains("worker 1 domain 1 color changed, Green->Red: accumulated = 64, processed = 0, "
                            "io_depth = 64.\n"));
  // 31 returned since the last run, 33 remain: still Red.
  ReturnHeld(31);
  RunTimer();
  EXPECT_EQ(Colour(1), kRed);
  // 17 returned since the last run, 16 remain: Green.
  ReturnHeld(17);
  RunTimer();
  EXPECT_EQ(Colour(1), kGreen);
}

TEST_F(FcTest, WithFcEnableOffAWorkerNeverTurnsRed) {
  Init(0);
  Deliver(200, 1);
  RunTimer();
  RunTimer();
  EXPECT_EQ(Colour(1), kGreen);
}

TEST_F(FcTest, ARedPeerWithoutCreditRefusesSendsToThatWorkerUntilItsGreenSync) {
  Init(1);
  Deliver(64, 3);
  RunTimer();
  ASSERT_EQ(Colour(3), kRed);
  EXPECT_TRUE(yv_fc_sync_in_use(ServerEp(), kServerDomain));
  EXPECT_EQ(log_.Count("domain 1 send color sync message: [0]=(Green, 0) [1]=(Green, 0) [2]=(Green, 0) "
                       "[3]=(Red, 0) .\n"),
            1);
  // Worker 3 turns Green while the Red sync is still in flight: nothing more is sent for the row.
  ReturnHeld();
  RunTimer();
  EXPECT_EQ(Colour(3), kGreen);
  EXPECT_TRUE(log_.Contains("domain id 1 sync buf is in used.\n"));
  EXPECT_EQ(log_.Count("domain 1 send color sync message: [0]=(Green, 0) [1]=(Green, 0) [2]=(Green, 0) "
                       "[3]=(Green, 0) .\n"),
            0);
  ASSERT_TRUE(PumpUntil([&] {
    return yv_fc_remote_colour(ClientEp(), kClientDomain, 3) == kRed && !yv_fc_sync_in_use(ServerEp(), kServerDomain);
  }));
  EXPECT_EQ(Send(conn_, 0, 3, next_seq_++, 10), YV_ERR_NO_CREDIT);
  EXPECT_EQ(Send(conn_, 1, 3, next_seq_++, 10), YV_ERR_NO_CREDIT);
  EXPECT_EQ(Send(conn_, 0, 2, next_seq_++, 10), 0);
  // With the first sync done, the next run announces Green and sends to worker 3 pass again.
  RunTimer();
  EXPECT_EQ(log_.Count("domain 1 send color sync message: [0]=(Green, 0) [1]=(Green, 0) [2]=(Green, 0) "
                       "[3]=(Green, 0) .\n"),
            1);
  ASSERT_TRUE(PumpUntil([&] { return yv_fc_remote_colour(ClientEp(), kClientDomain, 3) == kGreen; }));
  EXPECT_EQ(Send(conn_, 0, 3, next_seq_++, 10), 0);
}

TEST_F(FcTest, ARowIsSyncedOnlyByATimerRunOnAWorkerThatServesItsDomain) {
  Init(1, YV_TRANSPORT_RC_MASK, false);
  // Worker 0 serves the client domain only from here on.
  ASSERT_EQ(YvWorkerExit(0), 0);
  WorkerInitOptions client_only{YV_SERVICE_CLIENT};
  ASSERT_EQ(YvWorkerInit(0, &client_only), 0);
  PauseConnectionThread();
  for (int i = 0; i < 4; i++) Pump();
  Deliver(64, 3);
  RunTimer();
  ASSERT_EQ(Colour(3), kRed);
  EXPECT_FALSE(yv_fc_sync_in_use(ServerEp(), kServerDomain));
  EXPECT_FALSE(log_.Contains("domain 1 send color sync message"));
  ASSERT_EQ(yv_fc_run_timer(ctx_, &ctx_->workers[1]), 0);
  EXPECT_TRUE(log_.Contains("domain 1 send color sync message"));
  ASSERT_TRUE(PumpUntil([&] { return yv_fc_remote_colour(ClientEp(), kClientDomain, 3) == kRed; }));
}

TEST_F(FcTest, PosixEndpointsTakeNoPart) {
  Init(1, YV_TRANSPORT_RC_MASK | YV_TRANSPORT_POSIX_MASK, false);
  uint16_t port = static_cast<uint16_t>(ntohs(ClientEp()->remote.sin_port));
  uint64_t posix = Open(port, 0, YV_TRANSPORT_POSIX_MASK);
  ASSERT_NE(posix, conn_);
  ASSERT_NE(posix, 0u);
  EXPECT_EQ(yv_fc_remote_colour(yv_ep_from_handle(ctx_, posix), kClientDomain, 0), -1);
  EXPECT_EQ(yv_fc_remote_colour(ClientEp(), kClientDomain, 0), kGreen);
}

// An FC_SYNC as the client's channel would receive it, through the hooks that deliveries run.
TEST_F(FcTest, AReceivedSyncChangesOnlyWholeEntriesOfThePeersWorkers) {
  Init(1);
  RcView* ch = client_ch_;
  yv_ep* ep = ClientEp();
  struct Case {
    uint16_t len;
    uint8_t peer_workers;
    int changed;  // records 0 .. changed - 1 take the sync's colour
  } cases[] = {{128, 4, 4}, {16, 4, 2}, {12, 4, 0}, {0, 4, 0}, {128, 40, 16}};
  for (const Case& c : cases) {
    ctx_->fc->reset_ep(ctx_, ep);
    ep->remote_worker_num = c.peer_workers;
    yv_rx_desc* wr = nullptr;
    ASSERT_EQ(get_free_wr(ch->rx, 1, &wr), 1u);
    // As the receive path leaves a message: counted, and of kind 8.
    ch->rx->received++;
    ctx_->workers[0].counters[kClientDomain].received++;
    ep->counters[kClientDomain][0].received++;
    wr->ch = &ch->rdma.head;
    wr->worker_id = 0;
    wr->kind = static_cast<uint8_t>(kClientDomain << 4 | 8);
    wr->meta_len = c.len;
    for (int i = 0; i < 16; i++) static_cast<uint8_t*>(wr->meta)[i * 8] = kRed;
    EXPECT_EQ(yv_hook_run(YV_HOOK_TYPE_PRE_RECV_DONE, ctx_, &ctx_->workers[0], wr, nullptr, nullptr), 0);
    for (int i = 0; i < 32; i++)
      EXPECT_EQ(yv_fc_remote_colour(ep, kClientDomain, i), i < c.changed ? kRed : kGreen) << c.len << " " << i;
  }
  EXPECT_TRUE(log_.Contains("FC_SYNC of 12 bytes is not whole entries; dropped."));
  // Every sync went back to the channel, as a returned message.
  EXPECT_EQ(ctx_->workers[0].counters[kClientDomain].returned, ctx_->workers[0].counters[kClientDomain].received);
}

TEST_F(FcTest, AWorkerRedForThirtyOneSecondsIsReportedOnceUntilItWasGreenAgain) {
  Init(1);
  Deliver(64, 2);
  RunTimer();
  ASSERT_EQ(Colour(2), kRed);
  int64_t offset = 0;
  // The clock moves on; every worker polls, so that only the flow-control stall is news.
  auto advance_and_check = [&](int64_t seconds) {
    offset += seconds * 1000000000;
    yv_clock_set_test_offset_ns(offset);
    update_clock(ctx_);
    Pump();
    ctx_->health->checkpoint_run(ctx_);
  };
  advance_and_check(31);
  EXPECT_EQ(g_reports, 1);
  EXPECT_TRUE(log_.Contains("Worker 2 domain 1 has been in flow control for 31"));
  advance_and_check(5);
  EXPECT_EQ(g_reports, 1);
  ReturnHeld();
  RunTimer();
  ASSERT_EQ(Colour(2), kGreen);
  advance_and_check(1);
  EXPECT_EQ(g_reports, 1);
  Deliver(64, 2);
  RunTimer();
  ASSERT_EQ(Colour(2), kRed);
  advance_and_check(29);
  EXPECT_EQ(g_reports, 1);
  advance_and_check(2);
  EXPECT_EQ(g_reports, 2);
}

}  // namespace
}  // namespace quarn::tarn::transport
