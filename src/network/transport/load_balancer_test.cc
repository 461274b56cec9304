// The load balancer: RDMA channels per device pair and priority, the workers' spread over connected channels,
// the fall-back from high to normal priority, secondary POSIX channels, and the release of an endpoint's data
// only after the workers' grace period.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "network/transport/internal.h"
#include "network/transport/transport_testutil.h"

namespace quarn::tarn::transport {
namespace {

using testutil::FakeTransports;
using testutil::RdmaOptions;

// The tests use kMask when they initialise the context, and kRcMask as the transports the peer
// offers in the negotiation, so a test widens the offer by adding YV_TRANSPORT_POSIX_MASK to
// kRcMask.
constexpr uint32_t kMask = testutil::kGoodMask;
constexpr uint16_t kRcMask = YV_TRANSPORT_RC_MASK;

// Fixture for selection tests: the fake transports record channel calls and let a test connect or
// disconnect a channel by hand, so which channels can be selected is under the test's control.
class LoadBalancerTest : public testutil::NegotiatedTest {
 protected:
  // A context of the transports with `devs` local devices and `workers` workers.
  void Start(uint8_t transport, int devs, int workers) { Init(RdmaOptions(transport, devs, workers), kMask); }
  // Asks the balancer which channel the local worker gets towards the peer's worker `remote`. The
  // call runs inside Gated; tests that have paused the connection thread call lb_select_channel
  // directly instead.
  yv_channel* Select(uint64_t conn, uint16_t worker, uint8_t priority, uint16_t remote = 0) {
    Mode mode{0, priority, remote};
    return Gated([&] {
      return ctx_->lb->lb_select_channel(ctx_, &ctx_->workers[worker], Ep(conn), nullptr, nullptr, &mode);
    });
  }
};

// Two local devices times one remote device times two priorities make four channels. The calls are
// cleared before the connection is opened, so the list holds only what this endpoint created.
TEST_F(LoadBalancerTest, TwoLocalDevicesAndOneRemoteGiveTwoChannelsPerPriority) {
  Start(YV_TRANSPORT_RC_MASK, 2, 2);
  fakes_.ClearCalls();
  OpenNegotiated(YV_TRANSPORT_RC, 1, 2, kRcMask);
  std::vector<std::string> made;
  // rfind with position 0 can match only at the start of the string, so this keeps the creations
  // in call order and drops other recorded calls.
  for (const std::string& c : fakes_.calls())
    if (c.rfind("create_channel", 0) == 0) made.push_back(c);
  // Priority 0 on the client's normal domain 0, priority 1 on its high domain 1; devices j modulo 2.
  EXPECT_EQ(made, (std::vector<std::string>{"create_channel 0 dev 0 domain 0 flag 0 id 0",
                                            "create_channel 0 dev 1 domain 0 flag 0 id 1",
                                            "create_channel 0 dev 0 domain 1 flag 0 id 2",
                                            "create_channel 0 dev 1 domain 1 flag 0 id 3"}));
  EXPECT_EQ(ctx_->channel_count[YV_TRANSPORT_RC], 4u);
}

// Three devices give six channels: indexes 0 to 2 are normal priority and 3 to 5 high. Only the
// first three get connected here.
TEST_F(LoadBalancerTest, WorkersAreSpreadOverTheConnectedChannelsInOrder) {
  Start(YV_TRANSPORT_RC_MASK, 3, 5);
  uint64_t conn = OpenNegotiated(YV_TRANSPORT_RC, 1, 5, kRcMask);
  std::vector<yv_channel*> chs = ChannelsOf(conn, YV_TRANSPORT_RC);
  ASSERT_EQ(chs.size(), 6u);
  // A created channel is not enough for a selection; it must also be connected.
  for (uint16_t w = 0; w < 5; w++) EXPECT_EQ(Select(conn, w, 0), nullptr) << "nothing connected yet";
  for (int i = 0; i < 3; i++) FakeTransports::Connect(chs[i]);
  // Worker w gets connected channel w modulo 3, so workers 3 and 4 wrap round to channels 0 and 1.
  const int expected[5] = {0, 1, 2, 0, 1};
  for (uint16_t w = 0; w < 5; w++) EXPECT_EQ(Select(conn, w, 0), chs[expected[w]]) << "worker " << w;
  // A channel lost: the next selection rebuilds over the two left.
  FakeTransports::Disconnect(chs[1]);
  // With channels 0 and 2 left, worker 1 takes entry 1 modulo 2, which is channel 2, and worker 2
  // takes entry 2 modulo 2, which is channel 0. Worker 2 therefore moves although its former
  // channel is still connected.
  EXPECT_EQ(Select(conn, 1, 0), chs[2]);
  EXPECT_EQ(Select(conn, 2, 0), chs[0]);
}

TEST_F(LoadBalancerTest, HighPriorityFallsBackToNormalAndAnInvalidPriorityGetsNothing) {
  Start(YV_TRANSPORT_RC_MASK, 1, 2);
  uint64_t conn = OpenNegotiated(YV_TRANSPORT_RC, 1, 2, kRcMask);
  std::vector<yv_channel*> chs = ChannelsOf(conn, YV_TRANSPORT_RC);
  ASSERT_EQ(chs.size(), 2u);  // one per priority
  FakeTransports::Connect(chs[0]);
  // The high-priority channel exists but is not connected, so the request is served by the normal
  // one. Once chs[1] connects, the same request moves to it: the fall-back is not remembered.
  EXPECT_EQ(Select(conn, 0, 1), chs[0]);
  FakeTransports::Connect(chs[1]);
  EXPECT_EQ(Select(conn, 0, 1), chs[1]);
  // Priority 2 has no channel set. It does not fall back to normal, although chs[0] is connected.
  EXPECT_EQ(Select(conn, 0, 2), nullptr);
  EXPECT_TRUE(log_.Contains("rdma_priv is NULL or invalid channel priority 2"));
}

TEST_F(LoadBalancerTest, SecondaryChannelsCarryWhatPrimaryCannotAndAreDestroyedOnce) {
  Start(YV_TRANSPORT_RC_MASK | YV_TRANSPORT_POSIX_MASK, 1, 2);
  WorkerInitOptions client{YV_SERVICE_CLIENT};
  ASSERT_EQ(YvWorkerInit(0, &client), 0);
  uint64_t conn = OpenNegotiated(YV_TRANSPORT_RC, 1, 2, kRcMask | YV_TRANSPORT_POSIX_MASK);
  // With the connection thread paused, the library clock moves only when the test calls
  // update_clock, which the time stamp checks below depend on.
  PauseConnectionThread();
  yv_ep* ep = Ep(conn);
  ASSERT_EQ(ep->sec_permitted, 1);
  update_clock(ctx_);
  // No primary channel: the worker's first failure is stamped once.
  Mode mode{0, 0, 1};
  EXPECT_EQ(ctx_->lb->lb_select_channel(ctx_, &ctx_->workers[0], ep, nullptr, nullptr, &mode), nullptr);
  uint64_t first = ep->first_fail_time[0];
  EXPECT_NE(first, 0u);
  // The clock moves on by 10 ms, so a second failure that overwrote the stamp would store a
  // different value and the comparison below would fail.
  yv_clock_set_test_offset_ns(10000000);
  update_clock(ctx_);
  EXPECT_EQ(ctx_->lb->lb_select_channel(ctx_, &ctx_->workers[0], ep, nullptr, nullptr, &mode), nullptr);
  EXPECT_EQ(ep->first_fail_time[0], first);

  ASSERT_EQ(ctx_->lb->lb_create_sec_channels(ctx_, ep), 0);
  EXPECT_TRUE(yv_ep_flags(ep) & YV_EP_SECONDARY);
  std::vector<yv_channel*> sec = ChannelsOf(conn, YV_TRANSPORT_POSIX);
  // The secondary set has a single POSIX channel, not one for each priority as the RDMA set has.
  ASSERT_EQ(sec.size(), 1u);
  EXPECT_EQ(sec[0]->tp_byte, 0) << "made for the secondary set";
  FakeTransports::Connect(sec[0], false);
  EXPECT_EQ(ctx_->lb->lb_select_channel(ctx_, &ctx_->workers[0], ep, nullptr, nullptr, &mode), sec[0]);
  // Exact equality holds because get_current_time returns the last refresh, and nothing has
  // refreshed the clock since the selection.
  EXPECT_EQ(ep->sec_use_time[0], get_current_time(ctx_));
  // A primary channel back: used at once, and the failure stamp is cleared.
  yv_channel* primary = ChannelsOf(conn, YV_TRANSPORT_RC)[0];
  FakeTransports::Connect(primary, false);
  EXPECT_EQ(ctx_->lb->lb_select_channel(ctx_, &ctx_->workers[0], ep, nullptr, nullptr, &mode), primary);
  EXPECT_EQ(ep->first_fail_time[0], 0u);

  // Destroying removes only the POSIX channel, transport 3 in the recorded calls. A repeated call
  // still returns 0, but only logs and sends no second destroy to the transport.
  EXPECT_EQ(ctx_->lb->lb_destroy_sec_channels(ctx_, ep), 0);
  EXPECT_FALSE(yv_ep_flags(ep) & YV_EP_SECONDARY);
  EXPECT_EQ(fakes_.CountCalls("destroy_channel 3"), 1);
  EXPECT_EQ(fakes_.CountCalls("destroy_channel 0"), 0) << "the primary set stays";
  log_.Clear();
  EXPECT_EQ(ctx_->lb->lb_destroy_sec_channels(ctx_, ep), 0);
  EXPECT_EQ(log_.Count("posix tcp channel already destroy, don't destroy any more\n"), 1);
  EXPECT_EQ(fakes_.CountCalls("destroy_channel 3"), 1);
  // The peer heard both: create (operation 0) and destroy (operation 1).
  std::string wire = peers_[0]->Read(40);
  // Each message is 20 bytes, a 16-byte header and 4 bytes of body, so the 40 bytes read hold
  // both. The explicit length 4 is needed because the body contains zero bytes, at which a plain C
  // string would end.
  EXPECT_NE(wire.find(testutil::CtrlHeader(YV_CTRL_SEC_CHANNEL, 20) + std::string("\x04\x00\x00\x00", 4)),
            std::string::npos);
  EXPECT_NE(wire.find(testutil::CtrlHeader(YV_CTRL_SEC_CHANNEL, 20) + std::string("\x04\x00\x01\x00", 4)),
            std::string::npos);
}

// The peer announced two workers, so remote indexes 0 and 1 are valid. Index 2 is the first one
// outside, and 0xFFFF is the largest a uint16_t can hold.
TEST_F(LoadBalancerTest, ARemoteWorkerBeyondTheBlockFindsNoChannel) {
  Init(YV_TRANSPORT_POSIX_MASK);
  uint64_t conn = OpenNegotiated(YV_TRANSPORT_POSIX, 1, 2, YV_TRANSPORT_POSIX_MASK);
  std::vector<yv_channel*> chs = ChannelsOf(conn, YV_TRANSPORT_POSIX);
  ASSERT_EQ(chs.size(), 1u);
  FakeTransports::Connect(chs[0]);
  EXPECT_EQ(Select(conn, 1, 0, 1), chs[0]);
  EXPECT_EQ(Select(conn, 1, 0, 2), nullptr) << "the peer has two workers: no set for a third";
  EXPECT_EQ(Select(conn, 1, 0, 32), nullptr);
  EXPECT_EQ(Select(conn, 1, 0, 0xFFFF), nullptr);
}

// Closing destroys the channels at once, but a worker may still be using the balancer's data, so
// that is freed only after both started workers have polled.
TEST_F(LoadBalancerTest, AReleasedEndpointsDataIsFreedOnlyAfterEveryStartedWorkerPolled) {
  Start(YV_TRANSPORT_RC_MASK, 1, 2);
  WorkerInitOptions client{YV_SERVICE_CLIENT};
  ASSERT_EQ(YvWorkerInit(0, &client), 0);
  ASSERT_EQ(YvWorkerInit(1, &client), 0);
  uint64_t conn = OpenNegotiated(YV_TRANSPORT_RC, 1, 2, kRcMask);
  PauseConnectionThread();
  close_connection_internal(ctx_, Ep(conn));
  EXPECT_EQ(fakes_.CountCalls("destroy_channel 0"), 2);
  auto freed = [&] { return log_.Contains("load balance data freed"); };
  auto try_free = [&] {
    for (int d = 0; d < ctx_->domain_num; d++) rcu_try_free(ctx_, d, false);
  };
  // A worker polls both of its domains, as try_free also goes through each domain.
  auto poll_all = [&](uint16_t worker) {
    PollCompletion(worker, YV_SERVICE_CLIENT, 0, 64);
    PollCompletion(worker, YV_SERVICE_CLIENT, 1, 64);
  };
  try_free();
  EXPECT_FALSE(freed());
  // Three rounds by worker 0 alone must not free the data: the number of polls does not count,
  // only that each started worker has taken part.
  for (int round = 0; round < 3; round++) {
    poll_all(0);
    try_free();
  }
  EXPECT_FALSE(freed()) << "worker 1 has not polled";
  for (int round = 0; round < 2; round++) {
    poll_all(0);
    poll_all(1);
    try_free();
  }
  EXPECT_TRUE(freed());
}

// The scheduler's group for a transport follows the channel count: it is enabled by the
// negotiation and disabled when closing the only connection brings the count to 0.
TEST_F(LoadBalancerTest, TheLastChannelOfATypeDisablesItInTheScheduler) {
  Start(YV_TRANSPORT_RC_MASK | YV_TRANSPORT_POSIX_MASK, 1, 2);
  uint64_t conn = OpenNegotiated(YV_TRANSPORT_RC, 1, 2, kRcMask);
  yv_poller_group* rc = ctx_->workers[0].sched->groups[YV_TRANSPORT_RC];
  EXPECT_TRUE(rc->flags & YV_GROUP_ENABLED) << "negotiation enabled the endpoint's transport";
  ASSERT_EQ(CloseConnection(conn), 0);
  EXPECT_EQ(ctx_->channel_count[YV_TRANSPORT_RC], 0u);
  EXPECT_FALSE(rc->flags & YV_GROUP_ENABLED);
}

// Builds a 20-byte control message whose operation is at offset 18, 0 for create and 1 for
// destroy. Only the low byte of op is written, so it must stay below 256; op 1 gives the body 04
// 00 01 00.
std::string SecondaryRequest(uint16_t op) {
  std::string m = testutil::CtrlHeader(YV_CTRL_SEC_CHANNEL, 20) + std::string(4, '\0');
  m[16] = 4;
  m[18] = static_cast<char>(op);
  return m;
}

// Sends create and destroy twice each to a real server. An RC endpoint makes and destroys one
// POSIX channel; an endpoint already on POSIX gets none.
TEST_F(LoadBalancerTest, APeerGetsSecondaryChannelsOnceAndOnlyWhereTheyCanExist) {
  Start(YV_TRANSPORT_RC_MASK | YV_TRANSPORT_POSIX_MASK, 1, 2);
  uint16_t port = StartLoopbackServer();
  struct Case {
    uint8_t type;
    int secondary;  // channels the two create requests make
  } cases[] = {{YV_TRANSPORT_RC, 1}, {YV_TRANSPORT_POSIX, 0}};
  for (const Case& c : cases) {
    testutil::RawPeer peer(port);
    ASSERT_TRUE(peer.connected());
    // Before the negotiation there is nothing to add to.
    ASSERT_TRUE(peer.Send(SecondaryRequest(0)));
    ASSERT_TRUE(peer.Send(testutil::CtrlLb(c.type, 1, 1, 2, kRcMask | YV_TRANSPORT_POSIX_MASK)));
    // The header's little-endian word at offset 12 is the length of the whole message, so the rest
    // of the reply is that length minus the 16 bytes already read.
    std::string head = peer.Read(16);
    ASSERT_EQ(peer.Read(testutil::Le32(head, 12) - 16).size(), testutil::Le32(head, 12) - 16);
    uint64_t h = 0;
    ASSERT_TRUE(WaitFor([&] { return (h = HandleOf(peer)) != 0; }));
    // The endpoint can be found before its balancer data is set up, so the test waits for both
    // before it sends more requests.
    ASSERT_TRUE(WaitFor([&] { return Gated([&] { return Ep(h)->lb_data != nullptr; }); }));
    // Clearing here leaves the request sent before the negotiation out of the counts below.
    fakes_.ClearCalls();
    log_.Clear();
    // The raw peer's small writes may wait for an acknowledgement (Nagle): wait until both were heard.
    auto heard = [&](const std::string& what) {
      int n = 0;
      for (const auto& line : log_.Lines()) n += line.text.find(what) != std::string::npos ? 1 : 0;
      return n;
    };
    ASSERT_TRUE(peer.Send(SecondaryRequest(0) + SecondaryRequest(0)));
    ASSERT_TRUE(WaitFor([&] { return heard("recv lb secondary channel message, create") == 2; }));
    EXPECT_EQ(fakes_.CountCalls("create_channel 3 dev -1 domain 2 flag 0"), c.secondary) << int(c.type);
    EXPECT_EQ(log_.Count("posix tcp channel already init, don't init any more\n"), c.secondary)
        << int(c.type);
    ASSERT_TRUE(peer.Send(SecondaryRequest(1) + SecondaryRequest(1)));
    ASSERT_TRUE(WaitFor([&] { return heard("recv lb secondary channel message, destroy") == 2; }));
    // For RC the first destroy does the work and the second logs that nothing is left, one line in
    // all. For POSIX there was never a secondary channel, so both requests log it.
    EXPECT_EQ(fakes_.CountCalls("destroy_channel 3"), c.secondary) << int(c.type);
    EXPECT_EQ(log_.Count("posix tcp channel already destroy, don't destroy any more\n"),
              c.secondary != 0 ? 1 : 2);
    EXPECT_EQ(StateOf(h), static_cast<uint32_t>(YV_EP_STATE_CONNECTED));
  }
}

}  // namespace
}  // namespace quarn::tarn::transport
