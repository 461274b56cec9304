// Workers, endpoints and the connection thread: one context on 127.0.0.1 with its own client and server,
// raw TCP peers for the bytes on the wire, and the clock offset where the library's clock decides.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "network/transport/internal.h"
#include "network/transport/tcp_internal.h"
#include "network/transport/transport_testutil.h"
#include "network/transport/yv_eventfd.h"

namespace quarn::tarn::transport {
namespace {

using testutil::CtrlChannel;
using testutil::CtrlHeader;
using testutil::CtrlKeepAlive;
using testutil::CtrlLb;
using testutil::CtrlRecord;
using testutil::EndpointTest;
using testutil::Le16;
using testutil::Le32;
using testutil::RawListener;
using testutil::RawPeer;

constexpr uint8_t kPosix = YV_TRANSPORT_POSIX;
constexpr uint16_t kPosixMask = YV_TRANSPORT_POSIX_MASK;

// The load-balance message a raw client sends to the server of GoodOptions: one server domain, POSIX.
std::string ClientLb(const std::string& records = "") { return CtrlLb(kPosix, 1, 1, 1, kPosixMask, records); }

// ---- stamp tables ---------------------------------------------------------------------------------------

TEST(StampTableTest, ARemovedSlotIsReusedOnlyAfterFifteenGenerations) {
  yv_stamp_table* t = yv_stamp_table_create(2);
  ASSERT_NE(t, nullptr);
  int a = 1, b = 2, c = 3;
  ASSERT_EQ(yv_stamp_table_insert(t, 10, &a), 0);
  ASSERT_EQ(yv_stamp_table_insert(t, 20, &b), 1);
  EXPECT_EQ(yv_stamp_table_lookup(t, 10), &a);
  yv_stamp_table_remove(t, &a);
  EXPECT_EQ(yv_stamp_table_lookup(t, 10), nullptr);  // dead at once
  EXPECT_EQ(yv_stamp_table_lookup(t, 20), &b);
  // Every insertion moves the generation, whether it finds a slot or not.
  for (int i = 0; i < YV_STAMP_REUSE_GAP; i++) EXPECT_EQ(yv_stamp_table_insert(t, 30, &c), -1) << i;
  EXPECT_EQ(yv_stamp_table_insert(t, 30, &c), 0);
  EXPECT_EQ(yv_stamp_table_lookup(t, 30), &c);
  EXPECT_EQ(yv_stamp_table_lookup(t, 20), &b);  // live entries stay live through all of it
  yv_stamp_table_free(t);
}

TEST(StampTableTest, RemovingTheTopEntryLowersTheHighWaterIndex) {
  yv_stamp_table* t = yv_stamp_table_create(8);
  int v[3];
  for (int i = 0; i < 3; i++) ASSERT_EQ(yv_stamp_table_insert(t, i, &v[i]), i);
  EXPECT_EQ(t->high, 3u);
  yv_stamp_table_remove(t, &v[1]);
  EXPECT_EQ(t->high, 3u);
  yv_stamp_table_remove(t, &v[2]);
  EXPECT_EQ(t->high, 1u);
  EXPECT_EQ(yv_stamp_table_lookup(t, 0), &v[0]);
  yv_stamp_table_free(t);
}

// ---- workers ------------------------------------------------------------------------------------------

class WorkerTest : public EndpointTest {};

TEST_F(WorkerTest, InitBindsTheThreadStartsItsReadersAndExitUndoesIt) {
  Init();
  WorkerInitOptions both{YV_SERVICE_CLIENT | YV_SERVICE_SERVER};
  ASSERT_EQ(YvWorkerInit(1, &both), 0);
  EXPECT_EQ(get_wrk_idx(), 1);
  const yv_worker& w = ctx_->workers[1];
  EXPECT_EQ(w.flags, YV_WORKER_INITIALISED | YV_WORKER_ALL_DOMAINS);
  EXPECT_EQ(w.domain_mask, 0x3);
  EXPECT_EQ(w.rcu_readers[0].quiescent, 1u);
  EXPECT_EQ(w.tid, static_cast<uint32_t>(syscall(SYS_gettid)));
  EXPECT_EQ(fakes_.calls(), (std::vector<std::string>{"create_sock_ctx 3"}));
  ASSERT_EQ(YvWorkerExit(1), 0);
  EXPECT_EQ(w.flags & YV_WORKER_INITIALISED, 0);
  EXPECT_EQ(w.rcu_readers[0].quiescent, 0u);
  EXPECT_EQ(w.tid, 0u);

  WorkerInitOptions server{YV_SERVICE_SERVER};
  ASSERT_EQ(YvWorkerInit(0, &server), 0);
  EXPECT_EQ(ctx_->workers[0].domain_mask, 0x2);
  EXPECT_EQ(ctx_->workers[0].flags, YV_WORKER_INITIALISED);
}

TEST_F(WorkerTest, AnIdNotBelowTheWorkerCountIsRefused) {
  Init();
  WorkerInitOptions o{YV_SERVICE_CLIENT};
  EXPECT_EQ(YvWorkerInit(2, &o), -1741);
  EXPECT_EQ(YvWorkerExit(2), -1741);
  EXPECT_EQ(YvWorkerInit(0, nullptr), -1741);
  EXPECT_EQ(log_.Count("Not initialized, or Wrong worker ID. worker id 2\n"), 2);
}

TEST_F(WorkerTest, AFailingSocketContextIsUndoneForItsTypeAndEveryLowerOne) {
  fakes_.FailSockCtx(YV_TRANSPORT_POSIX);
  Init(YV_TRANSPORT_ULEX_MASK | YV_TRANSPORT_POSIX_MASK);
  WorkerInitOptions o{YV_SERVICE_SERVER};
  EXPECT_EQ(YvWorkerInit(0, &o), -1754);
  EXPECT_EQ(fakes_.calls(), (std::vector<std::string>{"create_sock_ctx 2", "create_sock_ctx 3",
                                                      "destroy_sock_ctx 3", "destroy_sock_ctx 2"}));
  EXPECT_EQ(log_.Count("Failed to start_listen for transport 3, work 0.\n"), 1);
  const yv_worker& w = ctx_->workers[0];
  EXPECT_EQ(w.flags & YV_WORKER_INITIALISED, 0);
  // A half-made worker must not hold back the deferred frees of its domain.
  EXPECT_EQ(w.rcu_readers[1].quiescent, 0u);
}

TEST_F(WorkerTest, WorkerDumpFromAThreadThatIsNoWorkerIsEmpty) {
  Init();
  WorkerInitOptions o{YV_SERVICE_CLIENT};
  ASSERT_EQ(YvWorkerInit(0, &o), 0);
  char buf[4096];
  int other = -1;
  std::thread([&] { other = YvDumpWorkerStat(buf, sizeof(buf)); }).join();
  EXPECT_EQ(other, 0);
  EXPECT_TRUE(log_.Contains("Could't get the target worker, cur tid "));
  int own = YvDumpWorkerStat(buf, sizeof(buf));
  ASSERT_GT(own, 0);
  EXPECT_EQ(std::string(buf, own).rfind("=== worker 0 ===\n", 0), 0u);
  EXPECT_EQ(YvDumpWorkerStat(buf, 0), 0);
}

// ---- endpoints ------------------------------------------------------------------------------------------

// Requests posted while the connection thread's ring is full are not dropped: they run later, in the order
// they were posted (a dropped channel leave would keep its endpoint until exit).
TEST_F(EndpointTest, RequestsPostedToAFullRingRunLaterInPostingOrder) {
  static std::mutex mu;
  static std::vector<int> seen;
  {
    std::lock_guard<std::mutex> lock(mu);
    seen.clear();
  }
  Init();
  constexpr int kPosted = 4096 + 10;  // past the ring's capacity
  static int ids[kPosted];
  PauseConnectionThread();
  for (int i = 0; i < kPosted; i++) {
    ids[i] = i;
    tcp_conn_thread_call(ctx_, &ids[i], [](void* p, uint8_t) {
      std::lock_guard<std::mutex> lock(mu);
      seen.push_back(*static_cast<int*>(p));
    }, 0);
  }
  ResumeConnectionThread();
  ASSERT_TRUE(WaitFor([&] {
    std::lock_guard<std::mutex> lock(mu);
    return seen.size() == static_cast<size_t>(kPosted);
  }));
  std::lock_guard<std::mutex> lock(mu);
  for (int i = 0; i < kPosted; i++) ASSERT_EQ(seen[static_cast<size_t>(i)], i);
}

TEST_F(EndpointTest, SharedOpensShareOneHandleUntilTheLastClose) {
  Init();
  uint16_t port = StartLoopbackServer();
  uint64_t a = Open(port);
  ASSERT_NE(a, 0u);
  EXPECT_EQ(Open(port), a);
  ASSERT_TRUE(WaitFor([&] { return StateOf(a) == YV_EP_STATE_CONNECTED; }));
  ConnInfo info{};
  ASSERT_EQ(GetConnInfo(a, &info), 0);
  EXPECT_EQ(info.remote.port, htons(port));
  EXPECT_EQ(Le32(std::string(reinterpret_cast<char*>(info.remote.ip), 4), 0), htonl(INADDR_LOOPBACK));

  EXPECT_EQ(CloseConnection(a), 0);
  EXPECT_EQ(GetConnInfo(a, &info), 0);  // one reference left
  EXPECT_EQ(StateOf(a), static_cast<uint32_t>(YV_EP_STATE_CONNECTED));
  EXPECT_EQ(CloseConnection(a), 0);
  // The handle is the caller's no more: only the library, under its gate, may look at it now.
  EXPECT_TRUE(WaitFor([&] { return Released(a); }));

  // A dedicated open is a new endpoint, also beside a shared one to the same peer.
  uint64_t shared = Open(port);
  uint64_t dedicated = Open(port, 0);
  ASSERT_NE(dedicated, 0u);
  EXPECT_NE(dedicated, shared);
  EXPECT_NE(Open(port, 0), dedicated);
  EXPECT_EQ(Open(port), shared);
}

TEST_F(EndpointTest, TheTransportMaskChoosesTheEndpointsTransport) {
  Init();
  uint16_t port = StartLoopbackServer();
  uint64_t ulex = Open(port, 0, YV_TRANSPORT_ULEX_MASK);  // no ulex here: POSIX carries it
  ASSERT_NE(ulex, 0u);
  EXPECT_EQ(Gated([&] { return yv_ep_from_handle(ctx_, ulex)->transport_type; }), kPosix);
  EXPECT_EQ(Open(port, 0, 3), 0u);
  EXPECT_EQ(Open(port, 0, YV_TRANSPORT_RC_MASK), 0u);
  EXPECT_EQ(log_.Count("Failed to get transport type for ep, transport mask 3.\n"), 1);
}

TEST_F(EndpointTest, BadHandlesAreRefusedWithoutBeingTouched) {
  Init();
  ConnInfo info{};
  for (uint64_t bad : {uint64_t{0}, uint64_t{1}, uint64_t{0xdeadbeef}}) {
    EXPECT_EQ(GetConnInfo(bad, &info), -1);
    EXPECT_EQ(RegisterConnStatusCallback(bad, nullptr, nullptr), -1);
    EXPECT_EQ(CloseConnection(bad), 0);
    EXPECT_EQ(ResetConnection(bad), 0);
  }
  EXPECT_EQ(OpenConnection(nullptr, nullptr, nullptr, nullptr), 0u);
}

TEST_F(EndpointTest, ClientAndServerNegotiateOverTheirControlConnection) {
  Init();
  uint16_t port = StartLoopbackServer();
  uint64_t client = Open(port);
  ASSERT_TRUE(WaitFor([&] { return Accepted().size() == 1; }));
  uint64_t server = Accepted()[0];
  EXPECT_EQ(accept_register_failures_.load(), 0);  // the handle is valid inside the accept callback
  auto negotiated = [&](uint64_t h) {
    return Gated([&] {
      yv_ep* ep = yv_ep_from_handle(ctx_, h);
      return ep != nullptr && ep->negotiated;
    });
  };
  ASSERT_TRUE(WaitFor([&] { return negotiated(client) && negotiated(server); }));
  Gated([&] {
    const yv_ep* s = yv_ep_from_handle(ctx_, server);
    EXPECT_EQ(s->remote_worker_num, 2);
    EXPECT_EQ(s->remote_transport_type, kPosix);
    EXPECT_EQ(s->transport_type, kPosix);
    EXPECT_TRUE(s->accepted);
    EXPECT_EQ(s->head.flags & YV_EP_USABLE, YV_EP_USABLE);
    const yv_ep* c = yv_ep_from_handle(ctx_, client);
    EXPECT_EQ(c->remote_dev_num, 1);
    EXPECT_EQ(c->local.sin_port, s->remote.sin_port);
    EXPECT_EQ(c->head.flags & YV_EP_LOOPBACK, YV_EP_LOOPBACK);
    return 0;
  });
  ConnInfo info{};
  ASSERT_EQ(GetConnInfo(server, &info), 0);
  EXPECT_EQ(info.local.port, htons(port));
}

TEST_F(EndpointTest, ARefusedPeerIsRetriedEverySecondOfTheLibraryClock) {
  Init();
  // The library clock stands still from before the first attempt and only moves where this test moves
  // it: the second between attempts is a second of that clock, however long the steps take for real.
  const int64_t start = static_cast<int64_t>(yv_mono_ns());
  yv_clock_freeze_test_ns(start);
  struct Thaw {
    ~Thaw() { yv_clock_freeze_test_ns(0); }
  } thaw;
  // Two passes that end after the clock moved to at_ns; each moves it on by one microsecond, the
  // library clock's unit, so that the end of a pass shows.
  auto passes_at = [&](int64_t at_ns) {
    for (int i = 1; i <= 2; i++) {
      const int64_t now = at_ns + i * 1000;
      yv_clock_freeze_test_ns(now);
      ASSERT_TRUE(WaitFor([&] { return get_current_time(ctx_) >= static_cast<uint64_t>(now / 1000); }));
    }
  };
  uint64_t h = Open(testutil::RefusedPort());
  ASSERT_NE(h, 0u);
  const std::string attempt = "[connect] client ep is connecting to server\n";
  auto failures = [&] {
    return log_.Count("[epoll] client ep connect to server failed\n") +
           log_.Count("[connect] client ep connect to server failed\n");
  };
  ASSERT_TRUE(WaitFor([&] { return failures() == 1; }));
  EXPECT_EQ(log_.Count(attempt), 1);
  EXPECT_EQ(StateOf(h), static_cast<uint32_t>(YV_EP_STATE_INIT));
  struct Step {
    int64_t offset_ms;
    int attempts;
  } steps[] = {{999, 1}, {1000, 2}, {1999, 2}, {2000, 3}};
  for (const Step& s : steps) {
    passes_at(start + s.offset_ms * 1000000);
    ASSERT_TRUE(WaitFor([&] { return failures() == s.attempts; })) << s.offset_ms;
    // Every retry is a fresh connect, never the last attempt's stale refusal.
    EXPECT_EQ(log_.Count(attempt), s.attempts) << s.offset_ms;
    EXPECT_EQ(StateOf(h), static_cast<uint32_t>(YV_EP_STATE_INIT));
  }
  EXPECT_TRUE(Statuses(h).empty());
}

TEST_F(EndpointTest, APeerClosingAServerEndpointClosesItOnce) {
  Init();
  uint16_t port = StartLoopbackServer();
  RawPeer peer(port);
  ASSERT_TRUE(peer.connected());
  ASSERT_TRUE(WaitFor([&] { return Accepted().size() == 1; }));
  uint64_t h = Accepted()[0];
  peer.Close();
  ASSERT_TRUE(WaitFor([&] { return !Statuses(h).empty(); }));
  ASSERT_TRUE(WaitFor([&] { return Released(h); }));
  WaitPasses();
  EXPECT_EQ(Statuses(h), std::vector<int>{YV_CONN_SERVER_CLOSING});
  EXPECT_EQ(log_.Count("peer close, server ep close connection\n"), 1);
  EXPECT_EQ(Gated([&] { return ctx_->client_count; }), 0u);
}

TEST_F(EndpointTest, AClientThatLosesItsControlConnectionReconnects) {
  Init();
  RawListener server;
  uint64_t h = Open(server.port());
  ASSERT_NE(h, 0u);
  std::unique_ptr<RawPeer> first = server.Accept();
  ASSERT_NE(first, nullptr);
  std::string lb = first->Read(24);
  ASSERT_EQ(lb.size(), 24u);
  EXPECT_EQ(Le32(lb, 8), static_cast<uint32_t>(YV_CTRL_LB));
  first->Close();
  ASSERT_TRUE(WaitFor([&] { return Statuses(h) == std::vector<int>{YV_CONN_UNAVAILABLE}; }));
  EXPECT_EQ(log_.Count("peer close, client ep reset connection\n"), 1);

  std::unique_ptr<RawPeer> second = server.Accept();  // the reconnect
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(Le32(second->Read(24), 8), static_cast<uint32_t>(YV_CTRL_LB));
  ASSERT_TRUE(WaitFor([&] { return StateOf(h) == YV_EP_STATE_CONNECTED; }));

  // A channel of the endpoint's new connection reports its connection: the endpoint becomes available.
  yv_channel ch{};
  rpc_write_lock();
  ch.ep = yv_ep_from_handle(ctx_, h);
  ch.ep_generation = yv_ep_generation(ch.ep);
  channel_notify_state_change(&ch, YV_CH_STATE_INIT, YV_CH_STATE_CONNECTED);
  uint16_t flags = ch.ep->head.flags;
  rpc_write_unlock();
  EXPECT_EQ(flags & (YV_EP_USABLE | YV_EP_AVAILABLE), YV_EP_USABLE | YV_EP_AVAILABLE);
  EXPECT_EQ(Statuses(h), (std::vector<int>{YV_CONN_UNAVAILABLE, YV_CONN_AVAILABLE}));

  // Its loss takes the availability back; a second report of the same changes nothing.
  rpc_write_lock();
  channel_notify_state_change(&ch, YV_CH_STATE_CONNECTED, YV_CH_STATE_DISCONNECTED);
  channel_notify_state_change(&ch, YV_CH_STATE_CONNECTED, YV_CH_STATE_DISCONNECTED);
  rpc_write_unlock();
  EXPECT_EQ(Statuses(h), (std::vector<int>{YV_CONN_UNAVAILABLE, YV_CONN_AVAILABLE, YV_CONN_UNAVAILABLE}));
  EXPECT_NE(ch.loss_time, 0u);
}

TEST_F(EndpointTest, ResetReconnectsAndClosingAfterwardsReportsNothingMore) {
  Init();
  uint16_t port = StartLoopbackServer();
  uint64_t h = Open(port);
  ASSERT_TRUE(WaitFor([&] { return Accepted().size() == 1; }));
  EXPECT_EQ(ResetConnection(h), 0);
  EXPECT_EQ(Statuses(h), std::vector<int>{YV_CONN_UNAVAILABLE});
  ASSERT_TRUE(WaitFor([&] { return Accepted().size() == 2; }));  // a new control connection
  ASSERT_TRUE(WaitFor([&] { return log_.Count("peer close, server ep close connection\n") == 1; }));
  EXPECT_EQ(CloseConnection(h), 0);
  WaitPasses();
  EXPECT_EQ(Statuses(h), std::vector<int>{YV_CONN_UNAVAILABLE});
}

// ---- listening ---------------------------------------------------------------------------------------

TEST_F(EndpointTest, StartServerCountsTheInitialisedServerWorkers) {
  Init();
  EntityAddrT a = Loopback(0);
  EXPECT_EQ(StartServer(&a, 1, nullptr, nullptr), -1700);
  EXPECT_EQ(log_.Count("Exist server worker not init, server worker num 1 init worker num 0.\n"), 1);
  WorkerInitOptions o{YV_SERVICE_SERVER};
  ASSERT_EQ(YvWorkerInit(1, &o), 0);
  EXPECT_EQ(StartServer(&a, 1, nullptr, nullptr), 0);
  RawListener busy;
  EntityAddrT taken = Loopback(busy.port());
  EXPECT_EQ(StartServer(&taken, 1, nullptr, nullptr), -1703);
  EXPECT_EQ(StartServer(nullptr, 1, nullptr, nullptr), -1741);
}

TEST_F(EndpointTest, SixteenPendingConnectsBecomeSixteenConnectedServerEndpoints) {
  Init();
  uint16_t port = StartLoopbackServer();
  rpc_write_lock();  // the connection thread waits: the connects queue up in the backlog
  std::vector<std::unique_ptr<RawPeer>> peers;
  for (int i = 0; i < 16; i++) {
    peers.push_back(std::make_unique<RawPeer>(port));
    ASSERT_TRUE(peers.back()->connected()) << i;
  }
  rpc_write_unlock();
  ASSERT_TRUE(WaitFor([&] { return Accepted().size() == 16; }));
  for (uint64_t h : Accepted()) EXPECT_EQ(StateOf(h), static_cast<uint32_t>(YV_EP_STATE_CONNECTED));
  EXPECT_EQ(Gated([&] { return ctx_->client_count; }), 16u);
}

TEST_F(EndpointTest, StopServerClosesItsEndpointsAndAnUnknownAddressChangesNothing) {
  Init();
  // StopServer names the address StartServer was given, so this one names its port.
  uint16_t port = testutil::RefusedPort();
  EXPECT_EQ(StartLoopbackServer(0, port), port);
  RawPeer peer(port);
  ASSERT_TRUE(WaitFor([&] { return Accepted().size() == 1; }));
  EntityAddrT unknown = Loopback(port + 1);
  EXPECT_EQ(StopServer(&unknown), 0);
  EXPECT_EQ(Gated([&] { return ctx_->listen_count; }), 1u);
  EXPECT_TRUE(Statuses(Accepted()[0]).empty());
  RawPeer still(port);
  ASSERT_TRUE(WaitFor([&] { return Accepted().size() == 2; }));

  EntityAddrT known = Loopback(port);
  EXPECT_EQ(StopServer(&known), 0);
  EXPECT_EQ(Gated([&] { return ctx_->listen_count; }), 0u);
  for (uint64_t h : Accepted()) EXPECT_EQ(Statuses(h), std::vector<int>{YV_CONN_SERVER_CLOSING});
  EXPECT_TRUE(peer.WaitClosed());
  RawPeer refused(port);
  EXPECT_FALSE(refused.connected());
}

TEST_F(EndpointTest, ExitWithOpenEndpointsReturnsAndFreesThem) {
  Init();
  uint16_t port = StartLoopbackServer();
  uint64_t shared = Open(port);
  EXPECT_EQ(Open(port), shared);  // two references
  Open(port, 0);
  Open(testutil::RefusedPort());
  RawPeer raw(port);
  ASSERT_TRUE(WaitFor([&] { return Accepted().size() == 3; }));
  YvExit();
  EXPECT_EQ(get_yv_ctx(), nullptr);
  EXPECT_EQ(log_.Count("Yv exit over.\n"), 1);
  EXPECT_EQ(log_.Count("totally free ep\n"), 6);
  EXPECT_TRUE(raw.WaitClosed());
  Init();  // a new context starts cleanly
}

// ---- control messages from a raw peer ---------------------------------------------------------------------

class ControlTest : public EndpointTest {
 protected:
  void SetUp() override {
    EndpointTest::SetUp();
    Init();
    port_ = StartLoopbackServer();
    peer_ = std::make_unique<RawPeer>(port_);
    ASSERT_TRUE(peer_->connected());
    ASSERT_TRUE(WaitFor([&] { return Accepted().size() == 1; }));
    conn_ = Accepted()[0];
  }
  void TearDown() override {
    peer_.reset();
    EndpointTest::TearDown();
  }
  // The keep-alive echo proves that nothing else was answered before it.
  void ExpectOnlyKeepAliveNext() {
    ASSERT_TRUE(peer_->Send(CtrlKeepAlive()));
    EXPECT_EQ(peer_->Read(16), CtrlKeepAlive());
    WaitPasses();
    EXPECT_EQ(peer_->ReadAvailable(), "");
  }
  uint16_t port_ = 0;
  std::unique_ptr<RawPeer> peer_;
  uint64_t conn_ = 0;
};

TEST_F(ControlTest, ALoadBalanceMessageSplitInItsHeaderIsAnsweredOnce) {
  std::string lb = ClientLb();
  ASSERT_TRUE(peer_->Send(lb.substr(0, 5)));
  ASSERT_TRUE(WaitFor([&] { return Gated([&] { return yv_ep_from_handle(ctx_, conn_)->msg_pos; }) == 5; }));
  ASSERT_TRUE(peer_->Send(lb.substr(5, 15)));
  ASSERT_TRUE(WaitFor([&] { return Gated([&] { return yv_ep_from_handle(ctx_, conn_)->msg_pos; }) == 20; }));
  ASSERT_TRUE(peer_->Send(lb.substr(20)));
  std::string answer = peer_->Read(24);
  // The server's own: its transport mask and type, one domain, one device, two workers.
  EXPECT_EQ(answer, CtrlLb(kPosix, 1, 1, 2, kPosixMask));
  ExpectOnlyKeepAliveNext();
}

TEST_F(ControlTest, TwoMessagesInOneWriteAreProcessedInOrder) {
  ASSERT_TRUE(peer_->Send(CtrlKeepAlive() + ClientLb()));
  EXPECT_EQ(peer_->Read(16), CtrlKeepAlive());
  EXPECT_EQ(Le32(peer_->Read(24), 8), static_cast<uint32_t>(YV_CTRL_LB));
}

TEST_F(ControlTest, ARepeatedLoadBalanceMessageIsNotNegotiatedAgain) {
  ASSERT_TRUE(peer_->Send(ClientLb() + ClientLb()));
  EXPECT_EQ(Le32(peer_->Read(24), 8), static_cast<uint32_t>(YV_CTRL_LB));
  ExpectOnlyKeepAliveNext();
  EXPECT_EQ(StateOf(conn_), static_cast<uint32_t>(YV_EP_STATE_CONNECTED));
}

TEST_F(ControlTest, TransportRecordsGoToTheirTransports) {
  // A POSIX record for the POSIX transport; an RC record is skipped, RC is not in use here.
  ASSERT_TRUE(peer_->Send(ClientLb(CtrlRecord(YV_TRANSPORT_POSIX, 452) + CtrlRecord(YV_TRANSPORT_RC, 8))));
  EXPECT_EQ(peer_->Read(24).size(), 24u);
  std::vector<std::string> records;
  for (const std::string& c : fakes_.calls())
    if (c.rfind("process_msg", 0) == 0) records.push_back(c);
  EXPECT_EQ(records, std::vector<std::string>{"process_msg 3 lb record 3 len 452"});
}

TEST_F(ControlTest, AChannelMessageForAMissingChannelIsAnsweredWithNotFound) {
  ASSERT_TRUE(peer_->Send(CtrlChannel(YV_CTRL_CH_NEGO, 9, 2, std::string(40, 'n'))));
  EXPECT_EQ(peer_->Read(24), CtrlChannel(YV_CTRL_CH_NOT_FOUND, 9, 2));
  // Not found is never answered: two peers without the channel would answer each other for ever.
  ASSERT_TRUE(peer_->Send(CtrlChannel(YV_CTRL_CH_NOT_FOUND, 9, 2)));
  ExpectOnlyKeepAliveNext();
}

TEST_F(ControlTest, AChannelMessageForAKnownChannelReachesItsTransport) {
  yv_channel ch{};
  ch.id = 9;
  ch.kind = YV_CH_RC;
  ch.ops = fakes_.ops(YV_TRANSPORT_RC);
  rpc_write_lock();
  yv_ep* ep = yv_ep_from_handle(ctx_, conn_);
  ch.ep = ep;
  yv_list_add_tail(&ep->channels, &ch.link);
  rpc_write_unlock();
  ASSERT_TRUE(peer_->Send(CtrlChannel(YV_CTRL_CH_RESET, 9, YV_CH_RC, "body")));
  ExpectOnlyKeepAliveNext();
  EXPECT_EQ(fakes_.calls(), std::vector<std::string>{"process_msg 0 type 3"});
  rpc_write_lock();
  yv_list_del(&ch.link);
  rpc_write_unlock();
}

// Each of these puts the endpoint into the error state, which then answers nothing.
struct BadMessage {
  const char* name;
  std::string bytes;
};

class ControlErrorTest : public ControlTest, public ::testing::WithParamInterface<BadMessage> {};

TEST_P(ControlErrorTest, PutsTheEndpointInErrorAndItAnswersNothingMore) {
  ASSERT_TRUE(peer_->Send(GetParam().bytes));
  ASSERT_TRUE(WaitFor([&] { return !Statuses(conn_).empty(); }));
  EXPECT_EQ(Statuses(conn_), std::vector<int>{YV_CONN_ERROR});
  EXPECT_EQ(StateOf(conn_), static_cast<uint32_t>(YV_EP_STATE_ERROR));
  ASSERT_TRUE(peer_->Send(CtrlKeepAlive() + ClientLb()));
  WaitPasses();
  EXPECT_EQ(peer_->ReadAvailable(), "");
  EXPECT_EQ(fakes_.calls(), std::vector<std::string>{});
}

std::string WithByte(std::string s, size_t at, char value) {
  s[at] = value;
  return s;
}

const BadMessage kBadMessages[] = {
    {"magic_zero_byte", WithByte(CtrlKeepAlive(), 7, 'X')},
    {"magic_first_byte", WithByte(CtrlKeepAlive(), 0, 'k')},
    {"garbage", std::string(64, '\xA5')},
    {"total_15", CtrlHeader(YV_CTRL_KEEPALIVE, 15)},
    {"total_8193", CtrlHeader(YV_CTRL_KEEPALIVE, 8193)},
    {"total_0", CtrlHeader(YV_CTRL_LB, 0)},
    {"lb_shorter_than_its_body", CtrlHeader(YV_CTRL_LB, 20) + "abcd"},
    {"lb_workers_33", CtrlLb(kPosix, 1, 1, 33, kPosixMask)},
    {"lb_workers_0", CtrlLb(kPosix, 1, 1, 0, kPosixMask)},
    {"lb_devices_0", CtrlLb(kPosix, 1, 0, 1, kPosixMask)},
    {"lb_devices_17", CtrlLb(kPosix, 1, 17, 1, kPosixMask)},
    {"lb_transport_4", CtrlLb(4, 1, 1, 1, kPosixMask)},
    {"lb_transport_not_here", CtrlLb(YV_TRANSPORT_RC, 1, 1, 1, 1)},
    {"lb_two_domains", CtrlLb(kPosix, 2, 1, 1, kPosixMask)},
    {"lb_record_of_3_bytes", ClientLb(CtrlRecord(kPosix, 3))},
    {"lb_record_past_the_end", ClientLb(CtrlRecord(kPosix, 452).substr(0, 100))},
    {"lb_record_after_a_good_one", ClientLb(CtrlRecord(kPosix, 8) + CtrlRecord(kPosix, 2))},
    {"channel_message_of_20", CtrlHeader(YV_CTRL_CH_NEGO, 20) + "abcd"},
    {"channel_body_past_the_end", WithByte(CtrlChannel(YV_CTRL_CH_NEGO, 1, 2), 16, 9)},
    {"secondary_message_of_16", CtrlHeader(YV_CTRL_SEC_CHANNEL, 16)},
};

INSTANTIATE_TEST_SUITE_P(Messages, ControlErrorTest, ::testing::ValuesIn(kBadMessages),
                         [](const ::testing::TestParamInfo<BadMessage>& info) { return info.param.name; });

TEST_F(ControlTest, TheLimitsThemselvesAreAccepted) {
  ASSERT_TRUE(peer_->Send(CtrlKeepAlive(8192)));
  EXPECT_EQ(peer_->Read(8192), CtrlKeepAlive(8192));
  ASSERT_TRUE(peer_->Send(CtrlLb(kPosix, 1, 16, 32, kPosixMask)));
  EXPECT_EQ(peer_->Read(24).size(), 24u);
  EXPECT_TRUE(Statuses(conn_).empty());
}

TEST_F(EndpointTest, AClientsKeepAliveIsEchoedByTheServerAndOnlyLoggedByTheClient) {
  Init();
  uint16_t port = StartLoopbackServer();
  uint64_t h = Open(port);
  ASSERT_TRUE(WaitFor([&] { return StateOf(h) == YV_EP_STATE_CONNECTED && Accepted().size() == 1; }));
  log_.Clear();
  rpc_write_lock();
  int sent = yv_send_ep_keepalive_msg(yv_ep_from_handle(ctx_, h));
  rpc_write_unlock();
  ASSERT_EQ(sent, 0);
  auto receipts = [&] {
    int n = 0;
    for (const auto& line : log_.Lines()) n += line.text.find("recv keepalive msg") != std::string::npos;
    return n;
  };
  // The server's receipt, then the client's receipt of the echo, and no echo of the echo.
  ASSERT_TRUE(WaitFor([&] { return receipts() == 2; }));
  WaitPasses();
  WaitPasses();
  EXPECT_EQ(receipts(), 2);
}

TEST_F(EndpointTest, ChannelAndSecondaryChannelMessagesOnTheWire) {
  Init();
  RawListener server;
  uint64_t h = Open(server.port());
  std::unique_ptr<RawPeer> peer = server.Accept();
  ASSERT_NE(peer, nullptr);
  ASSERT_EQ(peer->Read(24).size(), 24u);
  ASSERT_TRUE(WaitFor([&] { return StateOf(h) == YV_EP_STATE_CONNECTED; }));
  yv_transport_ops ops{};
  ops.setup_msg = [](yv_ctx*, int, void* body, void*) {
    memcpy(body, "negotiation!", 12);
    return 12;
  };
  yv_channel ch{};
  ch.id = 5;
  ch.kind = YV_CH_XRC;
  ch.ops = &ops;
  rpc_write_lock();
  yv_ep* ep = yv_ep_from_handle(ctx_, h);
  ch.ep = ep;
  int nego = yv_send_channel_msg(ctx_, &ch, YV_CTRL_CH_NEGO);
  int sec = yv_send_lb_sec_channel_msg(ctx_, ep, 1);
  rpc_write_unlock();
  ASSERT_EQ(nego, 0);
  ASSERT_EQ(sec, 0);
  EXPECT_EQ(peer->Read(36), CtrlChannel(YV_CTRL_CH_NEGO, 5, YV_CH_XRC, "negotiation!"));
  std::string secondary = peer->Read(20);
  EXPECT_EQ(secondary.substr(0, 16), CtrlHeader(YV_CTRL_SEC_CHANNEL, 20));
  EXPECT_EQ(Le16(secondary, 16), 4);
  EXPECT_EQ(Le16(secondary, 18), 1);
}

// ---- hostile peers ------------------------------------------------------------------------------------

TEST_F(EndpointTest, HostilePeersLeaveTheConnectionThreadServing) {
  Init();
  uint16_t port = StartLoopbackServer();
  RawPeer good(port);
  ASSERT_TRUE(good.connected());

  RawPeer garbage(port);
  RawPeer half(port);
  ASSERT_TRUE(half.Send(CtrlKeepAlive().substr(0, 10)));
  half.Reset();
  // Peers that ask for echoes and never read them, with the smallest receive buffers they can have.
  std::vector<std::unique_ptr<RawPeer>> deaf;
  for (int i = 0; i < 3; i++) deaf.push_back(std::make_unique<RawPeer>(port, 1));
  ASSERT_TRUE(WaitFor([&] { return Accepted().size() == 6; }));
  ASSERT_TRUE(WaitFor([&] { return log_.Count("peer close, server ep close connection\n") == 1; }));

  std::atomic<bool> stop{false};
  std::vector<std::thread> floods;
  floods.emplace_back([&] {
    std::string junk(8192, '\x5A');
    while (!stop)
      if (send(garbage.fd(), junk.data(), junk.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0)
        std::this_thread::sleep_for(std::chrono::microseconds(200));
  });
  for (auto& d : deaf) {
    floods.emplace_back([&stop, fd = d->fd()] {
      std::string asks;
      for (int i = 0; i < 8; i++) asks += CtrlKeepAlive(8192);
      // A short send goes on where it stopped: the peer is deaf, not malformed.
      size_t off = 0;
      while (!stop) {
        ssize_t n = send(fd, asks.data() + off, asks.size() - off, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0)
          off = (off + static_cast<size_t>(n)) % asks.size();
        else
          std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    });
  }
  // Every deaf peer's endpoint runs out of room for what it does not read. A second in error later the
  // health check closes it (status 3).
  std::vector<uint64_t> erring = {HandleOf(garbage)};
  for (auto& d : deaf) erring.push_back(HandleOf(*d));
  auto failed = [&](uint64_t h) {
    std::vector<int> s = Statuses(h);
    return s == std::vector<int>{YV_CONN_ERROR} ||
           s == std::vector<int>{YV_CONN_ERROR, YV_CONN_SERVER_CLOSING};
  };
  auto in_error = [&] {
    for (uint64_t h : erring)
      if (!failed(h)) return false;
    return true;
  };
  EXPECT_TRUE(WaitFor(in_error, 20000));
  for (uint64_t h : erring) EXPECT_TRUE(failed(h)) << h;
  EXPECT_TRUE(Statuses(HandleOf(good)).empty());

  // The good peer is answered while the floods go on: a thread stuck on a deaf peer would answer nobody.
  for (int i = 0; i < 5; i++) {
    ASSERT_TRUE(good.Send(CtrlKeepAlive()));
    ASSERT_EQ(good.Read(16, 10000), CtrlKeepAlive()) << i;
  }
  uint32_t most = Gated([&] {
    uint32_t m = 0;
    for (yv_list* p = ctx_->client_eps.next; p != &ctx_->client_eps; p = p->next)
      m = std::max(m, YV_CONTAINER_OF(p, yv_ep, head.link)->pending_len);
    return m;
  });
  // That the bound was reached, not merely never approached, the ENOBUFS failures below show.
  EXPECT_LE(most, static_cast<uint32_t>(YV_CTRL_PENDING_MAX));
  stop = true;
  for (auto& t : floods) t.join();
  // The deaf peers' endpoints failed for the room they took (ENOBUFS), the garbage one for its magic.
  int overflows = 0;
  for (const auto& line : log_.Lines())
    overflows += line.text.find("failed to send message to peer, msg type 7, errno 105") != std::string::npos;
  EXPECT_EQ(overflows, 3);
  EXPECT_TRUE(log_.Contains("received wrong check data msg ZZZZZZZZ"));
  EXPECT_FALSE(log_.Contains("received wrong check data msg kkkkkkkk"));
}

// ---- internal messages --------------------------------------------------------------------------------

TEST_F(EndpointTest, InternalMessagesRunOnTheConnectionThread) {
  Init();
  struct Seen {
    std::atomic<pthread_t> thread{};
    std::atomic<int> byte{-1};
  } seen;
  auto* call = static_cast<yv_internal_channel_msg*>(calloc(1, sizeof(yv_internal_channel_msg)));
  call->kind = YV_INTERNAL_MSG_CHANNEL;
  call->code = YV_CH_REQ_CALL;
  call->fn = [](void* arg, uint8_t byte) {
    static_cast<Seen*>(arg)->thread = pthread_self();
    static_cast<Seen*>(arg)->byte = byte;
  };
  call->arg = &seen;
  call->byte = 42;
  ASSERT_EQ(yv_internal_msg_post(ctx_, call), 0);
  ASSERT_TRUE(WaitFor([&] { return seen.byte == 42; }));
  EXPECT_TRUE(pthread_equal(seen.thread.load(), ctx_->conn_thread));

  // A memory request registers its windows in order and stops at the first failure.
  fakes_.FailRegMrFrom(kPosix, 6);
  yv_mr region{};
  auto* mr = static_cast<yv_internal_mr_msg*>(calloc(1, sizeof(yv_internal_mr_msg)));
  mr->kind = YV_INTERNAL_MSG_MR;
  mr->mr = &region;
  mr->transport = kPosix;
  mr->count = 3;
  mr->first = 5;
  ASSERT_EQ(yv_internal_msg_post(ctx_, mr), 0);
  ASSERT_TRUE(WaitFor([&] { return fakes_.calls().size() == 2; }));
  WaitPasses();
  EXPECT_EQ(fakes_.calls(), (std::vector<std::string>{"reg_mr 3 window 5", "reg_mr 3 window 6"}));
  EXPECT_EQ(log_.Count("Not initialized, or transport is NULL.\n"), 1);
}

TEST_F(EndpointTest, ARequestPostedJustBeforeTheExitStillRuns) {
  Init();
  static std::atomic<int> runs;
  runs = 0;
  // The connection thread gathers a batch without the request and waits at the gate with it (its epoll wait
  // is 5 ms); the exit is asked for before it can gather another. Should it see the request after all, the
  // test passes for the ordinary reason.
  rpc_write_lock();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  auto* call = static_cast<yv_internal_channel_msg*>(calloc(1, sizeof(yv_internal_channel_msg)));
  call->kind = YV_INTERNAL_MSG_CHANNEL;
  call->code = YV_CH_REQ_CALL;
  call->fn = [](void*, uint8_t) { runs++; };
  ASSERT_EQ(yv_internal_msg_post(ctx_, call), 0);
  pthread_t thread = ctx_->conn_thread;
  __atomic_or_fetch(&ctx_->exit_flags, YV_EXIT_REQUESTED, __ATOMIC_ACQ_REL);
  rpc_write_unlock();
  pthread_join(thread, nullptr);  // the thread destroys the context on its way out
  EXPECT_EQ(get_yv_ctx(), nullptr);
  EXPECT_EQ(runs.load(), 1);
}

}  // namespace
}  // namespace quarn::tarn::transport
