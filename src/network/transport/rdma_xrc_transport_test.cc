// The RDMA XRC transport on the fake device: one context whose client endpoint connects to its own server over
// 127.0.0.1. The negotiation body and the SRQ number that picks each receiving worker, hostile bodies, the
// receive-QPN cache, QP numbers kept across a reconnect, a channel closed in init, a provider without XRC,
// the shared domain file, and the per-SRQ statistics lines.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "network/transport/perf_clock.h"
#include "network/transport/rdma_loopback_testutil.h"

namespace quarn::tarn::transport {
namespace {

using testutil::FakeVerbs;
using testutil::Got;

// The XRC channel's fields after the common RDMA head, as the transport lays them out.
struct XrcView {
  yv_rdma_channel rdma;
  uint32_t local[6];
  uint8_t local_gid[16];
  uint32_t remote[6];
  uint8_t remote_gid[16];
  uint32_t path_mtu;
  ibv_qp* send_qp;
  ibv_qp* recv_qp;
  uint32_t remote_worker_num;
  uint32_t remote_srqn[32];
};

class XrcTest : public testutil::RdmaLoopbackTest {
 protected:
  void SetUp() override {
    RdmaLoopbackTest::SetUp();
    dir_ = xrc_dir_.path();
    domain_file_ = xrc_dir_.File("xrc_domain");
  }
  std::vector<XrcView*> Channels(uint64_t conn) { return ChannelsAs<XrcView>(conn); }
  // The negotiation body a channel sends.
  std::vector<uint8_t> Body(XrcView* ch) {
    std::vector<uint8_t> b(YV_CTRL_MSG_MAX);
    int n = Gated([&] { return ch->rdma.head.ops->setup_msg(ctx_, YV_CTRL_CH_NEGO, b.data(), &ch->rdma.head); });
    b.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return b;
  }
  XrcView* ConnectedServerChannel() {
    EXPECT_TRUE(PumpUntil([&] {
      if (ServerConn() == 0) return false;
      std::vector<XrcView*> s = Channels(ServerConn());
      return s.size() == 1 && s[0]->rdma.head.state == YV_CH_STATE_CONNECTED;
    }));
    return Channels(ServerConn())[0];
  }

  std::string dir_;
  std::string domain_file_;
};

uint32_t U32(const std::vector<uint8_t>& b, size_t off) {
  uint32_t v;
  memcpy(&v, b.data() + off, 4);
  return v;
}

TEST_F(XrcTest, FourWorkersNegotiateSeventyTwoBytesAndEachWorkerIsReachedByItsSrqNumber) {
  InitRdma(4, YV_TRANSPORT_XRC_MASK);
  uint64_t conn = OpenLoopback();
  XrcView* client = Channels(conn)[0];
  XrcView* server = ConnectedServerChannel();
  std::vector<uint8_t> sb = Body(server), cb = Body(client);
  ASSERT_EQ(sb.size(), 72u);
  EXPECT_EQ(U32(sb, 48), 4u);
  EXPECT_EQ(U32(sb, 68), 0u);
  EXPECT_EQ(U32(sb, 4), server->send_qp->qp_num);
  EXPECT_EQ(U32(sb, 8), server->recv_qp->qp_num);
  // Each side keeps the other's four numbers; the client and server domains have SRQs of their own.
  ASSERT_EQ(client->remote_worker_num, 4u);
  for (int w = 0; w < 4; w++) {
    EXPECT_EQ(client->remote_srqn[w], U32(sb, 52 + 4 * w)) << w;
    EXPECT_EQ(server->remote_srqn[w], U32(cb, 52 + 4 * w)) << w;
    EXPECT_NE(U32(sb, 52 + 4 * w), U32(cb, 52 + 4 * w)) << w;
  }
  // Remote worker w < 4 receives what is sent to it; any larger index goes to worker 0.
  const uint16_t targets[] = {0, 1, 2, 3, 4, 31};
  for (uint32_t i = 0; i < 6; i++) ASSERT_EQ(Send(conn, 1, targets[i], i, 1000 + i), 0) << i;
  ASSERT_TRUE(PumpUntil([&] { return ReceivedCount() == 6 && SendResults().size() == 6; }));
  for (const Got& g : Received()) {
    uint32_t seq;
    memcpy(&seq, g.meta.data(), 4);
    EXPECT_EQ(g.worker, targets[seq] < 4 ? targets[seq] : 0) << seq;
    EXPECT_EQ(g.data, std::string(TxData(seq), 1000 + seq)) << seq;
  }
}

TEST_F(XrcTest, ANegotiationForMoreThanThirtyTwoWorkersOrShortOfItsSrqNumbersIsRefused) {
  InitRdma(2, YV_TRANSPORT_XRC_MASK);
  uint64_t conn = OpenLoopback();
  XrcView* ch = Channels(conn)[0];
  yv_channel* head = &ch->rdma.head;
  std::vector<uint8_t> good = Body(ch);
  ASSERT_EQ(good.size(), 64u);
  size_t send_changes = fake_.qp_changes(ch->send_qp).size();
  struct Case {
    uint32_t n;
    int len;
  } cases[] = {{33, 56 + 4 * 33}, {1000, 8000}, {2, 63}, {4, 56 + 12}, {0, 51}, {0, 0}};
  rpc_write_lock();
  head->state = YV_CH_STATE_INIT;
  for (const Case& c : cases) {
    std::vector<uint8_t> body(8192, 0);
    memcpy(body.data(), good.data(), good.size());
    memcpy(body.data() + 48, &c.n, 4);
    EXPECT_EQ(head->ops->process_msg(ctx_, YV_CTRL_CH_NEGO, body.data(), head, c.len, YV_CH_XRC), -1)
        << c.n << " " << c.len;
    EXPECT_EQ(head->state, static_cast<uint32_t>(YV_CH_STATE_INIT));
  }
  head->state = YV_CH_STATE_CONNECTED;
  rpc_write_unlock();
  EXPECT_EQ(fake_.qp_changes(ch->send_qp).size(), send_changes);
  EXPECT_TRUE(log_.Contains("nego msg worker num is wrong, worker_num 33, max num 32."));
  EXPECT_TRUE(log_.Contains("is shorter than 72 for 4 workers"));
}

// A peer that announces path MTU 0 makes every connect of the channel fail (the device refuses the RTR). The
// channel is then long abnormal, but nothing dumped its statistics, so the health check must not report it
// as fatal to the application.
TEST_F(XrcTest, APeerAnnouncingPathMtuZeroFailsTheChannelWithoutAFatalHealthReport) {
  InitRdma(2, YV_TRANSPORT_XRC_MASK);
  uint64_t conn = OpenLoopback();
  XrcView* ch = Channels(conn)[0];
  yv_channel* head = &ch->rdma.head;
  std::vector<uint8_t> body = Body(ch);
  ASSERT_EQ(body.size(), 64u);
  const uint32_t zero_mtu = 0;
  memcpy(body.data() + 40, &zero_mtu, 4);
  // The channel as it is while it first connects: in INIT, without a connection since its creation.
  rpc_write_lock();
  head->state = YV_CH_STATE_INIT;
  head->loss_time = get_current_time(ctx_);
  EXPECT_EQ(head->ops->process_msg(ctx_, YV_CTRL_CH_NEGO, body.data(), head, static_cast<int>(body.size()),
                                   YV_CH_XRC),
            1);
  rpc_write_unlock();
  EXPECT_EQ(Gated([&] { return ch->path_mtu; }), 0u);
  EXPECT_TRUE(log_.Contains("connect xrc qp failed"));
  EXPECT_TRUE(Gated([&] { return (head->flags & 0x20) != 0; })) << "the transport marks its QP init failed";
  // Sixteen seconds later the checkpoint sees the channel abnormal for longer than 15 s.
  yv_clock_set_test_offset_ns(16LL * 1000 * 1000 * 1000);
  Gated([&] {
    update_clock(ctx_);
    ctx_->health->checkpoint_run(ctx_);
    return 0;
  });
  yv_clock_set_test_offset_ns(0);
  EXPECT_TRUE(log_.Contains("has been in abnormal state for"));
  EXPECT_FALSE(log_.Contains("Health event occurs, need report to upper application."));
  EXPECT_EQ(Gated([&] { return head->health_flags & YV_CH_FLAG_STAT_DUMPED; }), 0);
}

TEST_F(XrcTest, TheNinthReceiveQpnEvictsTheVictimWhichThenAdvances) {
  InitRdma(2, YV_TRANSPORT_XRC_MASK);
  uint64_t conn = OpenLoopback();
  rpc_write_lock();
  yv_ep* ep = yv_ep_from_handle(ctx_, conn);
  std::vector<yv_channel> fakes(10);
  for (uint32_t i = 0; i < 10; i++)
    ASSERT_GE(yv_stamp_table_insert(ep->ch_table, 5000 + i, &fakes[i]), 0);  // device 0, QPN 5000 + i
  yv_worker* w = &ctx_->workers[1];
  for (uint32_t i = 0; i < 8; i++) EXPECT_EQ(yv_xrc_lookup_channel(ctx_, w, 0, 5000 + i), &fakes[i]);
  EXPECT_EQ(yv_xrc_cache_victim(w), 0u);
  EXPECT_EQ(yv_xrc_lookup_channel(ctx_, w, 0, 5008), &fakes[8]);
  EXPECT_EQ(yv_xrc_cache_victim(w), 1u);
  // Entry 0 was evicted: QPN 5000 is found again through the tables and takes the next victim's place.
  EXPECT_EQ(yv_xrc_lookup_channel(ctx_, w, 0, 5001), &fakes[1]);
  EXPECT_EQ(yv_xrc_cache_victim(w), 1u);
  EXPECT_EQ(yv_xrc_lookup_channel(ctx_, w, 0, 5000), &fakes[0]);
  EXPECT_EQ(yv_xrc_cache_victim(w), 2u);
  // Another device's QPN of the same number is another key; an unknown one is not cached.
  EXPECT_EQ(yv_xrc_lookup_channel(ctx_, w, 1, 5000), nullptr);
  EXPECT_EQ(yv_xrc_cache_victim(w), 2u);
  for (yv_channel& f : fakes) yv_stamp_table_remove(ep->ch_table, &f);
  rpc_write_unlock();
}

TEST_F(XrcTest, AReconnectAfterAQpErrorKeepsBothQpNumbers) {
  InitRdma(2, YV_TRANSPORT_XRC_MASK);
  uint64_t conn = OpenLoopback();
  XrcView* ch = Channels(conn)[0];
  ConnectedServerChannel();
  ibv_qp* send_qp = ch->send_qp;
  ibv_qp* recv_qp = ch->recv_qp;
  uint32_t send_qpn = send_qp->qp_num, recv_qpn = recv_qp->qp_num;
  ASSERT_TRUE(fake_.PostEvent("mlx5_0", IBV_EVENT_QP_FATAL, send_qp));
  ASSERT_TRUE(PumpUntil([&] {
    std::vector<int> s = Statuses(conn);
    return s.size() >= 3 && s.back() == YV_CONN_AVAILABLE;
  }, 10000));
  EXPECT_EQ(Gated([&] { return ch->send_qp; }), send_qp);
  EXPECT_EQ(ch->send_qp->qp_num, send_qpn);
  EXPECT_EQ(ch->recv_qp->qp_num, recv_qpn);
  // The QPs went through RESET and back, and the channel is still found by its receive QPN.
  bool reset = false;
  for (const auto& c : fake_.qp_changes(send_qp))
    if ((c.mask & IBV_QP_STATE) && c.attr.qp_state == IBV_QPS_RESET) reset = true;
  EXPECT_TRUE(reset);
  ConnectedServerChannel();
  ASSERT_EQ(Send(conn, 0, 1, 3, 64), 0);
  ASSERT_TRUE(PumpUntil([&] { return ReceivedCount() == 1; }));
}

TEST_F(XrcTest, ASendQpThatRefusesResetEndsTheReset) {
  InitRdma(2, YV_TRANSPORT_XRC_MASK);
  uint64_t conn = OpenLoopback();
  XrcView* ch = Channels(conn)[0];
  ConnectedServerChannel();
  ibv_qp* recv_qp = ch->recv_qp;
  size_t recv_changes = fake_.qp_changes(recv_qp).size();
  int changes = fake_.calls("modify_qp");
  fake_.Fail("modify_qp", EINVAL);
  ASSERT_TRUE(fake_.PostEvent("mlx5_0", IBV_EVENT_QP_FATAL, ch->send_qp));
  // (The refusal's log line is limited to one a second, so the refused call itself is waited for.)
  ASSERT_TRUE(PumpUntil([&] { return fake_.calls("modify_qp") > changes; }));
  for (int i = 0; i < 50; i++) Pump();
  EXPECT_EQ(fake_.qp_changes(recv_qp).size(), recv_changes) << "the receive QP is left as it was";
  EXPECT_NE(Gated([&] { return ch->rdma.head.state; }), static_cast<uint32_t>(YV_CH_STATE_CONNECTED));
  // The channel waits after its ended reset; its endpoint's close still releases it and the endpoint.
  char freed[64];
  snprintf(freed, sizeof(freed), "totally free xrc channel %p\n", static_cast<void*>(ch));
  ASSERT_EQ(CloseConnection(conn), 0);
  EXPECT_TRUE(PumpUntil([&] { return Released(conn); }));
  EXPECT_TRUE(PumpUntil([&] { return log_.Contains(freed); }));
}

// Every QP refuses RESET from the close on: both sides' channels and endpoints are released all the same.
TEST_F(XrcTest, ChannelsWhoseQpsRefuseResetAtTheCloseAreReleased) {
  InitRdma(2, YV_TRANSPORT_XRC_MASK);
  uint64_t conn = OpenLoopback();
  ConnectedServerChannel();
  uint64_t server = ServerConn();
  int changes = fake_.calls("modify_qp");
  fake_.Fail("modify_qp", EINVAL, 1000);
  ASSERT_EQ(CloseConnection(conn), 0);
  EXPECT_TRUE(PumpUntil([&] { return Released(conn) && Released(server); })) << Released(conn) << Released(server);
  EXPECT_TRUE(PumpUntil([&] { return fake_.live_qps() == 0; })) << fake_.live_qps();
  EXPECT_GE(fake_.calls("modify_qp"), changes + 2) << "both sides' resets were refused";
}

TEST_F(XrcTest, AChannelClosedInInitIsReleasedAtOnceWithoutAReset) {
  InitRdma(2, YV_TRANSPORT_XRC_MASK);
  OpenLoopback();
  ConnectedServerChannel();
  int qps = fake_.live_qps();
  rpc_write_lock();
  yv_ep* ep = yv_ep_from_handle(ctx_, ServerConn());
  ep->next_ch_id = 200;
  // The accepting side waits for the peer's negotiation, so this channel stays in init.
  yv_channel* ch = ctx_->transports[YV_TRANSPORT_XRC]->create_channel(ctx_, &ctx_->devs[0], ep, 1, 0);
  ASSERT_NE(ch, nullptr);
  ASSERT_EQ(ch->state, static_cast<uint32_t>(YV_CH_STATE_INIT));
  // The connection thread makes the QPs once the gate is free.
  rpc_write_unlock();
  ASSERT_TRUE(WaitFor([&] { return Gated([&] { return reinterpret_cast<XrcView*>(ch)->send_qp != nullptr; }); }));
  rpc_write_lock();
  ibv_qp* send_qp = reinterpret_cast<XrcView*>(ch)->send_qp;
  EXPECT_EQ(fake_.qp_state(send_qp), IBV_QPS_INIT);
  EXPECT_EQ(ep->channel_count, 2u);
  ASSERT_EQ(ch->ops->destroy_channel(ctx_, ch), 0);
  EXPECT_EQ(ep->channel_count, 1u);
  EXPECT_EQ(fake_.qp_state(send_qp), IBV_QPS_INIT);  // no reset on the way out
  rpc_write_unlock();
  EXPECT_TRUE(PumpUntil([&] { return fake_.live_qps() == qps; }));
  EXPECT_TRUE(log_.Contains("totally free xrc channel"));
}

// The QPs are created with the control gate released: a control call runs meanwhile. Here it closes both
// endpoints while the first channel's receive QP is being created; the channel gets no QPs, and both
// endpoints, their channels and every QP go.
TEST_F(XrcTest, EndpointsClosedWhileAChannelsQpsAreCreatedGoWithEverything) {
  InitRdma(2, YV_TRANSPORT_XRC_MASK);
  uint16_t port = StartLoopbackServer(2);
  std::atomic<uint64_t> conn{0};
  std::atomic<bool> armed{true}, closed{false}, closed_in_gap{false}, hook_done{false};
  std::thread closer;
  fake_.OnCreateQp([&](ibv_qp_type type) {
    if (type != IBV_QPT_XRC_RECV || !armed.exchange(false)) return;
    closer = std::thread([&] {
      while (conn.load() == 0) std::this_thread::yield();
      CloseConnection(conn.load());
      CloseConnection(ServerConn());
      closed = true;
    });
    // A gate kept across the creation would hold the closer until this call returns.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!closed && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    closed_in_gap = closed.load();
    hook_done = true;
  });
  conn = Open(port, 1, YV_TRANSPORT_XRC_MASK);
  ASSERT_NE(conn.load(), 0u);
  ASSERT_TRUE(WaitFor([&] { return hook_done.load(); }, 20000));
  ASSERT_TRUE(WaitFor([&] { return closed.load(); }, 20000));
  closer.join();
  fake_.OnCreateQp(nullptr);
  EXPECT_TRUE(closed_in_gap) << "the close waited for the QP creation";
  EXPECT_TRUE(WaitFor([&] { return log_.Contains("was closed while its QPs were created"); }));
  EXPECT_TRUE(PumpUntil([&] { return Released(conn) && Released(ServerConn()); }));
  EXPECT_TRUE(PumpUntil([&] { return fake_.live_qps() == 0; })) << fake_.live_qps();
}

TEST_F(XrcTest, AProviderWithoutXrcFailsInitWith1726) {
  fake_.Fail("open_xrcd", EOPNOTSUPP);
  InitOptions o = testutil::GoodOptions(YV_TRANSPORT_XRC_MASK);
  EXPECT_EQ(YvInit(&o, testutil::kGoodMask), -1726);
  EXPECT_TRUE(log_.Contains("Couldn't Open the XRC Domain 95\n"));
  EXPECT_EQ(get_yv_ctx(), nullptr);
  EXPECT_EQ(fake_.open_contexts(), 0);
}

// The domain file as an attacker could leave it: the library opens the XRC domain without it.
TEST_F(XrcTest, ADomainFileThatIsALinkOrAnotherUsersFileIsNotUsed) {
  struct Case {
    const char* name;
    bool needs_root;
    std::function<void(const std::string&)> plant;
    bool refused;
  } cases[] = {
      {"absent", false, [](const std::string&) {}, false},
      {"own regular file", false, [](const std::string& p) { fclose(fopen(p.c_str(), "w")); }, false},
      {"link", false, [this](const std::string& p) { ASSERT_EQ(symlink((dir_ + "/target").c_str(), p.c_str()), 0); },
       true},
      {"directory", false, [](const std::string& p) { ASSERT_EQ(mkdir(p.c_str(), 0700), 0); }, true},
      {"another user's file", true,
       [](const std::string& p) {
         fclose(fopen(p.c_str(), "w"));
         ASSERT_EQ(chown(p.c_str(), 65534, 65534), 0);
       },
       true},
  };
  for (const Case& c : cases) {
    if (c.needs_root && geteuid() != 0) continue;
    c.plant(domain_file_);
    log_.Clear();
    InitOptions o = testutil::GoodOptions(YV_TRANSPORT_XRC_MASK);
    EXPECT_EQ(YvInit(&o, testutil::kGoodMask), 0) << c.name;
    EXPECT_EQ(log_.Contains("Couldn't create the file for the XRC Domain but not stopping"), c.refused) << c.name;
    YvExit();
    struct stat st;
    if (c.refused && lstat((dir_ + "/target").c_str(), &st) == 0) ADD_FAILURE() << c.name << ": link followed";
    if (rmdir(domain_file_.c_str()) != 0) unlink(domain_file_.c_str());
  }
}

TEST_F(XrcTest, TheWorkerDumpHasOneLinePerSrqChannelAndTheRendezvousLines) {
  InitRdma(2, YV_TRANSPORT_XRC_MASK);
  OpenLoopback();
  std::vector<char> buf(65536);
  int n = YvDumpWorkerStat(buf.data(), static_cast<int>(buf.size()));
  std::string text(buf.data(), static_cast<size_t>(n));
  size_t lines = 0;
  for (size_t p = text.find("max_rx_depth = "); p != std::string::npos; p = text.find("max_rx_depth = ", p + 1))
    lines++;
  EXPECT_EQ(lines, 2u) << text;  // one device, two domains
  EXPECT_NE(text.find("send_rts 0 send_ats 0 send_rdma_read 0\nrecv_rts 0"), std::string::npos) << text;
  EXPECT_NE(text.find("rdma_read_rtt 0 send_rtt 0.\n"), std::string::npos) << text;
  // A buffer too short for every line is never overrun.
  std::vector<char> small(200, 'x');
  EXPECT_LE(YvDumpWorkerStat(small.data(), 100), 100);
  EXPECT_EQ(small[100], 'x');
}

}  // namespace
}  // namespace quarn::tarn::transport
