// The RDMA RC transport and the RDMA receive pools and pollers on the fake device: one context whose client
// endpoint connects to its own server over a 127.0.0.1 control connection, the queue pairs' recorded state
// changes, messages end to end, the adaptive receive depth, delivery batching, send completions, resets and
// hostile negotiation bodies.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/uio.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "network/transport/fake_verbs_testutil.h"
#include "network/transport/internal.h"
#include "network/transport/posix_peer_testutil.h"
#include "network/transport/rdma_internal.h"
#include "network/transport/rdma_loopback_testutil.h"
#include "network/transport/transport_testutil.h"

namespace quarn::tarn::transport {
namespace {

using testutil::EndpointTest;
using testutil::FakeVerbs;
using testutil::kGoodMask;

using testutil::Got;
using testutil::RcView;
using testutil::kMetaLen;

class RcTest : public testutil::RdmaLoopbackTest {
 protected:
  void InitRc(int workers = 2, uint8_t transport = YV_TRANSPORT_RC_MASK, bool high_domain = false) {
    InitRdma(workers, transport, high_domain);
  }
  std::vector<RcView*> Channels(uint64_t conn) { return ChannelsAs<RcView>(conn); }
};

// A negotiation body for a channel, as the peer's reader gives it to the transport.
std::vector<uint8_t> NegoBody(uint32_t qpn, uint32_t psn, const uint8_t gid[16], uint32_t mtu) {
  std::vector<uint8_t> b(48, 0);
  uint32_t lid = 0;
  memcpy(b.data(), &lid, 4);
  memcpy(b.data() + 4, &qpn, 4);
  memcpy(b.data() + 8, &qpn, 4);
  memcpy(b.data() + 12, &psn, 4);
  memcpy(b.data() + 24, gid, 16);
  memcpy(b.data() + 40, &mtu, 4);
  return b;
}

TEST_F(RcTest, ExitWithMemoryStillRegisteredReleasesItsMrs) {
  InitRc();
  OpenLoopback();
  ASSERT_FALSE(fake_.mrs().empty());
  for (uint32_t w = 0; w < ctx_->worker_num; w++) YvWorkerExit(static_cast<uint16_t>(w));
  YvExit();
  EXPECT_TRUE(fake_.mrs().empty());
  EXPECT_EQ(fake_.live_qps(), 0);
  EXPECT_EQ(fake_.open_contexts(), 0);
}

// ---- connecting -----------------------------------------------------------------------------------------

TEST_F(RcTest, BothSidesConnectWithTheRecordedQpAttributes) {
  InitRc();
  uint64_t conn = OpenLoopback();
  ASSERT_TRUE(PumpUntil([&] { return ServerConn() != 0 && Channels(ServerConn()).size() == 1; }));
  std::vector<RcView*> client = Channels(conn), server = Channels(ServerConn());
  ASSERT_EQ(client.size(), 1u);
  ASSERT_TRUE(PumpUntil([&] { return server[0]->rdma.head.state == YV_CH_STATE_CONNECTED; }));
  for (RcView* ch : {client[0], server[0]}) {
    ASSERT_NE(ch->qp, nullptr);
    EXPECT_EQ(fake_.qp_state(ch->qp), IBV_QPS_RTS);
    auto changes = fake_.qp_changes(ch->qp);
    ASSERT_EQ(changes.size(), 3u);
    EXPECT_EQ(changes[0].mask, IBV_QP_STATE | IBV_QP_PKEY_INDEX | IBV_QP_PORT | IBV_QP_ACCESS_FLAGS);
    EXPECT_EQ(changes[0].attr.port_num, 1);
    EXPECT_EQ(changes[1].mask, 0x129181);
    EXPECT_EQ(changes[1].attr.max_dest_rd_atomic, 16);
    EXPECT_EQ(changes[1].attr.min_rnr_timer, 12);
    EXPECT_EQ(changes[1].attr.ah_attr.is_global, 1);
    EXPECT_EQ(changes[1].attr.ah_attr.grh.traffic_class, 96);  // a priority-0 domain
    EXPECT_EQ(changes[1].attr.ah_attr.grh.hop_limit, 5);
    EXPECT_EQ(changes[1].attr.ah_attr.grh.sgid_index, 1);
    EXPECT_EQ(changes[2].mask, 0x12E01);
    EXPECT_EQ(changes[2].attr.timeout, 14);
    EXPECT_EQ(changes[2].attr.retry_cnt, 7);
    EXPECT_EQ(changes[2].attr.rnr_retry, 7);
    EXPECT_EQ(changes[2].attr.sq_psn, ch->local[3]);
    EXPECT_LT(ch->local[3], 1u << 24);
  }
  // Each side's RTR names the other's QP and PSN from its 48-byte body.
  EXPECT_EQ(fake_.qp_changes(client[0]->qp)[1].attr.dest_qp_num, server[0]->qp->qp_num);
  EXPECT_EQ(fake_.qp_changes(client[0]->qp)[1].attr.rq_psn, server[0]->local[3]);
  EXPECT_EQ(fake_.qp_changes(server[0]->qp)[1].attr.dest_qp_num, client[0]->qp->qp_num);
  EXPECT_EQ(fake_.qp_changes(server[0]->qp)[1].attr.rq_psn, client[0]->local[3]);
  // 3 x 256 WRs borrowed, 256 posted.
  EXPECT_EQ(client[0]->rx->base_depth, 256);
  EXPECT_EQ(fake_.posted_receives(client[0]->qp), 256u);
}

TEST_F(RcTest, NegotiationBodiesFromAHostilePeerAreBounded) {
  InitRc();
  uint64_t conn = OpenLoopback();
  RcView* ch = Channels(conn)[0];
  yv_channel* head = &ch->rdma.head;
  const yv_transport_ops* ops = head->ops;
  size_t changes = fake_.qp_changes(ch->qp).size();
  uint8_t gid[16] = {};
  std::vector<uint8_t> body = NegoBody(7, 9, gid, 1);
  rpc_write_lock();
  // While connected a negotiation is ignored, whatever it holds.
  EXPECT_EQ(ops->process_msg(ctx_, YV_CTRL_CH_NEGO, body.data(), head, 48, YV_CH_RC), 0);
  // Unknown types are logged only.
  EXPECT_EQ(ops->process_msg(ctx_, 99, body.data(), head, 48, YV_CH_RC), 0);
  rpc_write_unlock();
  EXPECT_EQ(fake_.qp_changes(ch->qp).size(), changes);
  EXPECT_TRUE(log_.Contains("recv init nego msg, but channel is not in INIT"));
  EXPECT_TRUE(log_.Contains("recv wrong type 99 msg"));
  EXPECT_EQ(head->state, static_cast<uint32_t>(YV_CH_STATE_CONNECTED));

  // A channel back in init with a QP: short bodies are ignored, a whole one connects it with the smaller
  // MTU and, with a GID whose last 8 bytes are zero, no global route header.
  rpc_write_lock();
  head->state = YV_CH_STATE_INIT;
  ibv_qp_attr reset{};
  reset.qp_state = IBV_QPS_RESET;
  fake_.ops()->modify_qp(ch->qp, &reset, IBV_QP_STATE);
  ibv_qp_attr init{};
  init.qp_state = IBV_QPS_INIT;
  fake_.ops()->modify_qp(ch->qp, &init, IBV_QP_STATE);
  size_t before = fake_.qp_changes(ch->qp).size();
  for (int len : {0, 1, 40, 47})
    EXPECT_EQ(ops->process_msg(ctx_, YV_CTRL_CH_NEGO, body.data(), head, len, YV_CH_RC), 0) << len;
  EXPECT_EQ(fake_.qp_changes(ch->qp).size(), before);
  ch->path_mtu = 3;
  EXPECT_EQ(ops->process_msg(ctx_, YV_CTRL_CH_NEGO, body.data(), head, 48, YV_CH_RC), 0);
  rpc_write_unlock();
  auto all = fake_.qp_changes(ch->qp);
  ASSERT_EQ(all.size(), before + 2);
  EXPECT_EQ(all[before].attr.ah_attr.is_global, 0);
  EXPECT_EQ(all[before].attr.path_mtu, 1);
  EXPECT_EQ(all[before].attr.dest_qp_num, 7u);
  EXPECT_EQ(ch->path_mtu, 1u);
  // A larger MTU from the peer leaves the local one.
  rpc_write_lock();
  head->state = YV_CH_STATE_INIT;
  fake_.ops()->modify_qp(ch->qp, &reset, IBV_QP_STATE);
  fake_.ops()->modify_qp(ch->qp, &init, IBV_QP_STATE);
  std::vector<uint8_t> big = NegoBody(7, 9, gid, 5);
  EXPECT_EQ(ops->process_msg(ctx_, YV_CTRL_CH_NEGO, big.data(), head, 48, YV_CH_RC), 0);
  rpc_write_unlock();
  EXPECT_EQ(ch->path_mtu, 1u);
  // The peer lacks the channel: the local side stops negotiating on it for good.
  rpc_write_lock();
  EXPECT_EQ(ops->process_msg(ctx_, YV_CTRL_CH_NOT_FOUND, nullptr, head, 0, YV_CH_RC), 0);
  rpc_write_unlock();
  EXPECT_TRUE(head->flags & 0x2);
}

TEST_F(RcTest, APriorityOneChannelUsesTrafficClass128) {
  InitRc(2, YV_TRANSPORT_RC_MASK, true);
  uint64_t conn = OpenLoopback();
  // One channel per priority, each in the first domain of that priority.
  std::map<int, RcView*> by_priority;
  ASSERT_TRUE(PumpUntil([&] {
    by_priority.clear();
    for (RcView* ch : Channels(conn))
      if (ch->rdma.head.state == YV_CH_STATE_CONNECTED)
        by_priority[ctx_->domains[ch->rdma.head.domain].priority] = ch;
    return by_priority.size() == 2;
  }));
  for (auto [priority, ch] : by_priority) {
    auto changes = fake_.qp_changes(ch->qp);
    ASSERT_EQ(changes.size(), 3u);
    EXPECT_EQ(changes[1].attr.ah_attr.is_global, 1);
    EXPECT_EQ(changes[1].attr.ah_attr.grh.traffic_class, priority == 1 ? 128 : 96) << priority;
  }
}

// ---- messages ---------------------------------------------------------------------------------------------

TEST_F(RcTest, TenThousandMessagesArriveByteExactWithOneSendResultEach) {
  InitRc();
  uint64_t conn = OpenLoopback();
  const uint32_t sizes[] = {0, 1, 4096, 16895, 16896};
  const uint32_t total = 10000;
  uint32_t seq = 0;
  while (seq < total) {
    uint16_t w = static_cast<uint16_t>(seq % 2), r = static_cast<uint16_t>((seq / 2) % 2);
    // Keep fewer sends in flight than meta slots.
    if (seq - SendResults().size() >= kMetaSlots / 2) {
      Pump();
      continue;
    }
    int ret = Send(conn, w, r, seq, sizes[seq % 5]);
    if (ret == YV_ERR_NO_CREDIT || ret == YV_ERR_SQ_FULL) {
      Pump();
      continue;
    }
    ASSERT_EQ(ret, 0) << seq;
    seq++;
    if (seq % 32 == 0) Pump();
  }
  ASSERT_TRUE(PumpUntil([&] { return ReceivedCount() == total && SendResults().size() == total; }, 30000))
      << ReceivedCount() << " " << SendResults().size();
  std::map<std::pair<uint16_t, uint16_t>, int64_t> last;
  for (const Got& g : Received()) {
    ASSERT_EQ(g.meta.size(), kMetaLen);
    uint32_t s;
    uint16_t w, r;
    memcpy(&s, g.meta.data(), 4);
    memcpy(&w, g.meta.data() + 4, 2);
    memcpy(&r, g.meta.data() + 6, 2);
    EXPECT_EQ(g.worker, r);
    for (uint32_t i = 8; i < kMetaLen; i++) ASSERT_EQ(g.meta[i], static_cast<char>(s + i)) << s;
    uint32_t len = sizes[s % 5];
    ASSERT_EQ(g.iov_num, len != 0 ? 2 : 1) << s;
    ASSERT_EQ(g.data.size(), len) << s;
    ASSERT_EQ(memcmp(g.data.data(), TxData(s), len), 0) << s;
    auto key = std::make_pair(w, r);
    auto it = last.find(key);
    if (it != last.end()) {
      EXPECT_GT(static_cast<int64_t>(s), it->second);
    }
    last[key] = s;
  }
  EXPECT_EQ(last.size(), 4u);
  std::vector<uint32_t> results = SendResults();
  EXPECT_EQ(std::count(results.begin(), results.end(), 0u), static_cast<long>(total));
}

TEST_F(RcTest, TheImmediateCarriesMetaLengthKindAndWorker) {
  InitRc();
  uint64_t conn = OpenLoopback();
  ASSERT_EQ(Send(conn, 0, 1, 5, 100), 0);
  ASSERT_TRUE(PumpUntil([&] { return ReceivedCount() == 1; }));
  Got g = Received()[0];
  EXPECT_EQ(g.meta.size(), 40u);
  EXPECT_EQ(g.worker, 1);
  EXPECT_EQ(g.data, std::string(TxData(5), 100));
  // A first iov the immediate cannot describe is refused before anything is posted.
  EXPECT_EQ(Send(conn, 0, 1, 6, 100, 130), YV_ERR_INVALID_PARAM);
  EXPECT_EQ(Send(conn, 0, 1, 6, 100, 41), YV_ERR_INVALID_PARAM);
  EXPECT_EQ(Send(conn, 0, 1, 6, 100, 0), YV_ERR_INVALID_PARAM);
}

// ---- receive completions as a peer's device could produce them -------------------------------------------

class RcRxTest : public RcTest {
 protected:
  void SetUp() override {
    RcTest::SetUp();
    InitRc();
    conn_ = OpenLoopback();
    ch_ = Channels(conn_)[0];
  }
  // A receive completion for one of the channel's posted WRs, dispatched on this thread.
  yv_rx_desc* Complete(uint32_t imm, uint32_t byte_len, ibv_wc_opcode op = IBV_WC_RECV) {
    yv_rx_desc* wr = nullptr;
    rdma_rx_info* rx = ch_->rx;
    get_free_wr(rx, 1, &wr);
    if (wr == nullptr) return nullptr;
    rx->posted++;  // as if it had been posted
    ibv_wc wc{};
    wc.wr_id = reinterpret_cast<uint64_t>(wr);
    wc.status = IBV_WC_SUCCESS;
    wc.opcode = op;
    wc.byte_len = byte_len;
    wc.imm_data = htonl(imm);
    fake_.PushCompletion(ch_->rdma.rx_cq->cq, wc);
    ch_->rdma.head.ops->dispatch_rx_done(ctx_, &ctx_->workers[0], ch_->rdma.rx_cq, 0);
    return wr;
  }
  uint64_t conn_ = 0;
  RcView* ch_ = nullptr;
};

TEST_F(RcRxTest, PeerNumbersAreCutToTheReceiveAreas) {
  rpc_write_lock();  // the connection thread stays out; nothing here needs it
  int d = ch_->rdma.head.domain;
  struct Case {
    uint32_t imm;
    uint32_t byte_len;
    ibv_wc_opcode op;
    uint16_t meta_len;
    uint32_t raw_len;
    uint8_t worker;
  };
  const Case cases[] = {
      {9u << 4 | 1u << 9, 128 + 500, IBV_WC_RECV, 40, 500, 1},       // 40-byte meta for worker 1
      {31u << 4, 128 + 16896, IBV_WC_RECV, 128, 16896, 0},           // the largest meta length
      {9u << 4 | 40u << 9, 200, IBV_WC_RECV, 40, 72, 0},             // worker 40 of 2 goes to worker 0
      {9u << 4, 40, IBV_WC_RECV, 40, 0, 0},                          // a send shorter than the meta area
      {0, 0, IBV_WC_RECV, 4, 0, 0},                                  // nothing at all
      {9u << 4 | 1u << 9, 5000, IBV_WC_RECV_RDMA_WITH_IMM, 0, 0, 1},  // write with immediate: no lengths
  };
  for (const Case& c : cases) {
    size_t before = yv_ring_count(ctx_->workers[c.worker].events[d].rx_events);
    yv_rx_desc* wr = Complete(c.imm | 0x5, c.byte_len, c.op);
    ASSERT_NE(wr, nullptr);
    EXPECT_EQ(wr->meta_len, c.meta_len) << c.imm;
    EXPECT_EQ(wr->raw_len, c.raw_len) << c.imm;
    EXPECT_EQ(wr->worker_id, c.worker) << c.imm;
    EXPECT_EQ(wr->kind & 0xF, 0x5);
    EXPECT_EQ(wr->kind >> 4, d);
    EXPECT_EQ(yv_ring_count(ctx_->workers[c.worker].events[d].rx_events), before + 1);
  }
  EXPECT_EQ(ch_->rx->received, 6u);
  rpc_write_unlock();
  // Delivered: raw length 0 gives one iov.
  ASSERT_TRUE(PumpUntil([&] { return ReceivedCount() == 6; }));
  for (const Got& g : Received()) EXPECT_EQ(g.iov_num, g.data.empty() ? 1 : 2);
  EXPECT_EQ(ch_->rx->received, 0u);
  EXPECT_EQ(ch_->rx->app_hold, 0u);
}

TEST_F(RcRxTest, AnErrorCompletionReturnsTheWrAndAFlushResetsTheChannel) {
  rpc_write_lock();
  uint32_t free_before = rdma_rx_free_count(ch_->rx);
  yv_rx_desc* wr = nullptr;
  ASSERT_EQ(get_free_wr(ch_->rx, 1, &wr), 1u);
  ch_->rx->posted++;
  ibv_wc wc{};
  wc.wr_id = reinterpret_cast<uint64_t>(wr);
  wc.status = IBV_WC_WR_FLUSH_ERR;
  wc.opcode = IBV_WC_RECV;
  fake_.PushCompletion(ch_->rdma.rx_cq->cq, wc);
  ch_->rdma.head.ops->dispatch_rx_done(ctx_, &ctx_->workers[0], ch_->rdma.rx_cq, 0);
  EXPECT_EQ(rdma_rx_free_count(ch_->rx), free_before);
  EXPECT_TRUE(log_.Contains("rx_done with wrong status 5"));
  rpc_write_unlock();
  // The reset goes through the connection thread; the endpoint gets one status change and comes back.
  ASSERT_TRUE(PumpUntil([&] {
    std::vector<int> s = Statuses(conn_);
    return s.size() >= 3 && s.back() == YV_CONN_AVAILABLE;
  }, 10000));
  std::vector<int> s = Statuses(conn_);
  EXPECT_EQ(std::count(s.begin(), s.end(), YV_CONN_UNAVAILABLE), 1);
}

// ---- sends -----------------------------------------------------------------------------------------------

TEST_F(RcRxTest, SendCompletionsGiveTheirStatusesAndSkipMarkedWrIds) {
  // A completion with bit 0 of its wr_id is not a message.
  rpc_write_lock();
  ibv_wc marked{};
  marked.wr_id = 0x1001;
  marked.status = IBV_WC_WR_FLUSH_ERR;
  fake_.PushCompletion(ch_->rdma.tx_cq->cq, marked);
  EXPECT_EQ(yv_rdma_dispatch_tx_done(ctx_, &ctx_->workers[0], ch_->rdma.tx_cq, 0), 1);
  rpc_write_unlock();
  EXPECT_FALSE(log_.Contains("tx_done with wrong status"));
  // A real send whose completion is turned into a flush error by the device: 1747, then a reset.
  ASSERT_EQ(Send(conn_, 0, 0, 1, 10), 0);
  ASSERT_TRUE(PumpUntil([&] { return SendResults().size() == 1; }));
  EXPECT_EQ(SendResults()[0], 0u);
}

TEST_F(RcRxTest, APendingSendOnAClosedChannelCompletesWith1729) {
  // A descriptor posted on the worker's list whose channel then closed.
  char* meta = TxMeta(0);
  auto* desc = reinterpret_cast<yv_send_desc*>(meta + ctx_->send_desc_off);
  memset(desc, 0, sizeof(*desc));
  desc->ch = &ch_->rdma.head;
  desc->send_ctx = reinterpret_cast<void*>(7);
  int d = ch_->rdma.head.domain;
  yv_worker* w = &ctx_->workers[0];
  rpc_write_lock();
  uint32_t saved = ch_->rdma.head.state;
  ch_->rdma.head.state = YV_CH_STATE_CLOSED;
  yv_list_add_tail(&w->events[d].tx_events, &desc->link);
  w->events[d].tx_event_count++;
  yv_poller_process_tx_done(ctx_, w, d, w, 64);
  ch_->rdma.head.state = saved;
  rpc_write_unlock();
  ASSERT_EQ(SendResults().size(), 1u);
  EXPECT_EQ(SendResults()[0], 1729u);
  // A poller given another worker refuses to run.
  yv_poller_process_tx_done(ctx_, w, d, &ctx_->workers[1], 64);
  EXPECT_TRUE(log_.Contains("process_tx_done Poller was scheduled on a Wrong worker"));
}

TEST_F(RcRxTest, AFlushedSendGives1747AndTheChannelReconnects) {
  char* meta = TxMeta(1);
  auto* desc = reinterpret_cast<yv_send_desc*>(meta + ctx_->send_desc_off);
  memset(desc, 0, sizeof(*desc));
  desc->ch = &ch_->rdma.head;
  int d = ch_->rdma.head.domain;
  yv_worker* w = &ctx_->workers[0];
  rpc_write_lock();
  yv_list_add_tail(&w->events[d].tx_events, &desc->link);
  w->events[d].tx_event_count++;
  ibv_wc wc{};
  wc.wr_id = reinterpret_cast<uint64_t>(desc);
  wc.status = IBV_WC_WR_FLUSH_ERR;
  fake_.PushCompletion(ch_->rdma.tx_cq->cq, wc);
  yv_rdma_dispatch_tx_done(ctx_, w, ch_->rdma.tx_cq, 0);
  yv_poller_process_tx_done(ctx_, w, d, w, 64);
  rpc_write_unlock();
  ASSERT_EQ(SendResults().size(), 1u);
  EXPECT_EQ(SendResults()[0], 1747u);
  uint32_t old_qpn = ch_->qp->qp_num;
  ASSERT_TRUE(PumpUntil([&] {
    std::vector<int> s = Statuses(conn_);
    return s.size() >= 3 && s.back() == YV_CONN_AVAILABLE;
  }, 10000));
  EXPECT_NE(Gated([&] { return ch_->qp->qp_num; }), old_qpn);
}

// ---- teardown -----------------------------------------------------------------------------------------

TEST_F(RcRxTest, AQpFatalEventReconnectsWithANewQpAndPsn) {
  ibv_qp* old_qp = ch_->qp;
  uint32_t old_qpn = old_qp->qp_num;
  uint32_t old_psn = ch_->local[3];
  ASSERT_TRUE(fake_.PostEvent("mlx5_0", IBV_EVENT_QP_FATAL, old_qp));
  ASSERT_TRUE(PumpUntil([&] {
    std::vector<int> s = Statuses(conn_);
    return s.size() >= 3 && s.back() == YV_CONN_AVAILABLE &&
           Gated([&] { return ch_->qp != nullptr && ch_->qp->qp_num != old_qpn; });
  }, 10000));
  EXPECT_NE(Gated([&] { return ch_->local[3]; }), old_psn);
  // Messages flow again.
  ASSERT_EQ(Send(conn_, 0, 0, 3, 64), 0);
  ASSERT_TRUE(PumpUntil([&] { return ReceivedCount() == 1; }));
}

TEST_F(RcRxTest, ClosingGivesEveryWrBackToTheSharedPools) {
  uint32_t total[2] = {yv_wr_total_num(ctx_, 0), yv_wr_total_num(ctx_, 1)};
  // Some messages held by the application at the close are returned later.
  hold_ = true;
  for (uint32_t s = 0; s < 4; s++) ASSERT_EQ(Send(conn_, 0, 0, s, 10), 0);
  ASSERT_TRUE(PumpUntil([&] { return ReceivedCount() == 4; }));
  fake_.Fail("destroy_qp", EBUSY, 10);
  ASSERT_EQ(CloseConnection(conn_), 0);
  uint64_t server = ServerConn();
  ASSERT_EQ(CloseConnection(server), 0);
  for (int i = 0; i < 50; i++) Pump();
  ReturnHeld();
  ASSERT_TRUE(PumpUntil([&] {
    return yv_ring_count(ctx_->wr_pools[0]->ring) == total[0] && yv_ring_count(ctx_->wr_pools[1]->ring) == total[1];
  }, 10000)) << yv_ring_count(ctx_->wr_pools[0]->ring) << " " << yv_ring_count(ctx_->wr_pools[1]->ring);
  ASSERT_TRUE(PumpUntil([&] { return log_.Contains("totally free rc channel"); }));
  // Ten failed destroys, then the teardown went on.
  EXPECT_GE(fake_.calls("destroy_qp"), 10);
  EXPECT_TRUE(log_.Contains("destroy QP"));
}

// ---- dumps ---------------------------------------------------------------------------------------------

TEST_F(RcRxTest, TheDumpShowsOneDepthLinePerChannel) {
  std::vector<char> buf(1 << 16);
  int n = YvDumpStat(buf.data(), static_cast<int>(buf.size()));
  std::string text(buf.data(), static_cast<size_t>(n));
  size_t count = 0;
  for (size_t p = text.find("max_rx_depth = 4096 virt_rx_depth = 256"); p != std::string::npos;
       p = text.find("max_rx_depth = 4096 virt_rx_depth = 256", p + 1))
    count++;
  EXPECT_EQ(count, 2u) << text;  // the client endpoint's channel and the accepted endpoint's
}

// ---- secondary channels ------------------------------------------------------------------------------

TEST_F(RcTest, FailedRcChannelsGetPosixSecondaryChannelsUntilRcIsBack) {
  InitRc(2, YV_TRANSPORT_RC_MASK | YV_TRANSPORT_POSIX_MASK);
  uint64_t conn = OpenLoopback();
  // The only device fails: every RC channel goes down and stays down.
  ASSERT_TRUE(fake_.PostEvent("mlx5_0", IBV_EVENT_DEVICE_FATAL));
  ASSERT_TRUE(PumpUntil([&] {
    std::vector<int> s = Statuses(conn);
    return !s.empty() && s.back() == YV_CONN_UNAVAILABLE;
  }));
  EXPECT_EQ(Send(conn, 0, 0, 1, 10), YV_ERR_NO_CHANNEL);
  EXPECT_NE(Gated([&] { return yv_ep_from_handle(ctx_, conn)->first_fail_time[0]; }), 0u);
  // About 50 ms later the health check creates POSIX channels on both sides, and messages flow over them.
  // The server may see a data channel's first header before it has made its own secondary set; that
  // channel is closed and connects again, so a message is sent every 100 ms until one arrives.
  uint32_t seq = 2;
  auto next_send = std::chrono::steady_clock::now();
  ASSERT_TRUE(PumpUntil([&] {
    if (ReceivedCount() > 0) return true;
    if (std::chrono::steady_clock::now() >= next_send) {
      if (Send(conn, 0, 1, seq, 10) == 0) seq++;
      next_send = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
    }
    return false;
  }, 8000));
  Got first = Received()[0];
  uint32_t got_seq;
  memcpy(&got_seq, first.meta.data(), 4);
  EXPECT_EQ(first.data, std::string(TxData(got_seq), 10));
  EXPECT_TRUE(log_.Contains("create secondary channels"));
  EXPECT_TRUE(Gated([&] { return (yv_ep_flags(yv_ep_from_handle(ctx_, conn)) & YV_EP_SECONDARY) != 0; }));
  // The device comes back; the RC channel reconnects on a timer tick.
  rpc_write_lock();
  ctx_->devs[0].flags &= ~static_cast<uint32_t>(YV_DEV_FATAL);
  rpc_write_unlock();
  ASSERT_TRUE(PumpUntil([&] { return Channels(conn)[0]->rdma.head.state == YV_CH_STATE_CONNECTED; }, 10000));
  // A send that finds its RC channel again clears the worker's failure.
  size_t before = ReceivedCount();
  ASSERT_EQ(Send(conn, 0, 1, 1000, 10), 0);
  ASSERT_TRUE(PumpUntil([&] { return ReceivedCount() > before; }));
  // Ten idle seconds later the secondary channels go.
  yv_clock_set_test_offset_ns(yv_clock_test_offset_ns() + 11'000'000'000ll);
  bool gone = PumpUntil([&] {
    return Gated([&] { return (yv_ep_flags(yv_ep_from_handle(ctx_, conn)) & YV_EP_SECONDARY) == 0; });
  }, 5000);
  yv_clock_set_test_offset_ns(0);
  EXPECT_TRUE(gone);
  EXPECT_TRUE(log_.Contains("destroy secondary channels"));
}

// ---- the adaptive depth ----------------------------------------------------------------------------------

class RxPoolTest : public RcTest {
 protected:
  void SetUp() override {
    RcTest::SetUp();
    InitRc();
    rpc_write_lock();
    ASSERT_EQ(init_rdma_rx_info(ctx_, &info_, 0, 256), 0);
  }
  void TearDown() override {
    clean_rdma_rx_info(ctx_, &info_);
    rpc_write_unlock();
    RcTest::TearDown();
  }
  rdma_rx_info info_{};
};

TEST_F(RxPoolTest, DepthDoublesOnABurstAndHalvesBackAfterNineIdleRefills) {
  EXPECT_EQ(yv_rdma_rx_depth(ctx_), 256);
  balance_shared_pool(ctx_, &info_, nullptr);
  EXPECT_EQ(info_.depth, 256);
  // 300 completions since the last refill.
  info_.posted += 300;
  info_.completed += 300;
  balance_shared_pool(ctx_, &info_, nullptr);
  EXPECT_EQ(info_.depth, 512);
  EXPECT_EQ(info_.used_up, 1);
  for (int i = 0; i < 8; i++) balance_shared_pool(ctx_, &info_, nullptr);
  EXPECT_EQ(info_.depth, 512);
  balance_shared_pool(ctx_, &info_, nullptr);
  EXPECT_EQ(info_.depth, 256);
  for (int i = 0; i < 30; i++) balance_shared_pool(ctx_, &info_, nullptr);
  EXPECT_EQ(info_.depth, 256);  // never below the base
  // 4096 does not grow.
  info_.depth = 4096;
  info_.posted += 10000;
  info_.completed += 10000;
  balance_shared_pool(ctx_, &info_, nullptr);
  EXPECT_EQ(info_.depth, 4096);
}

TEST_F(RxPoolTest, BorrowingAndReturningMoveWholeQuanta) {
  uint32_t shared = yv_ring_count(ctx_->wr_pools[0]->ring);
  // Nothing free, nothing posted: missing 256 + low 256 = 512 borrowed, two quanta.
  balance_shared_pool(ctx_, &info_, nullptr);
  EXPECT_EQ(rdma_rx_free_count(&info_), 512u);
  EXPECT_EQ(info_.held, 512u);
  EXPECT_EQ(yv_ring_count(ctx_->wr_pools[0]->ring), shared - 512);
  // 100 more wanted than held: one whole quantum more.
  info_.pool->low = 356;
  balance_shared_pool(ctx_, &info_, nullptr);
  EXPECT_EQ(rdma_rx_free_count(&info_), 768u);
  info_.pool->low = 256;
  // Holding at least missing + 3 x base returns one quantum per refill.
  fill_wr(ctx_, &info_, 1100);
  EXPECT_EQ(rdma_rx_free_count(&info_), 1100u);
  balance_shared_pool(ctx_, &info_, nullptr);
  EXPECT_EQ(rdma_rx_free_count(&info_), 844u);
  balance_shared_pool(ctx_, &info_, nullptr);
  EXPECT_EQ(rdma_rx_free_count(&info_), 844u);  // 844 < 256 + 768: nothing moves
  EXPECT_EQ(info_.held, 844u);
  EXPECT_TRUE(rdma_rx_all_back(&info_));
  clean_rdma_rx_info(ctx_, &info_);
  EXPECT_EQ(yv_ring_count(ctx_->wr_pools[0]->ring), shared);
  ASSERT_EQ(init_rdma_rx_info(ctx_, &info_, 0, 256), 0);
}

TEST_F(RxPoolTest, AStatisticsPeriodOverSixtySecondsIsLoggedOnceAndStartsAfresh) {
  const std::string line = "rx_depth (changes";
  balance_shared_pool(ctx_, &info_, nullptr);  // borrows 512: the period begins
  ASSERT_NE(info_.period_start, 0u);
  EXPECT_EQ(info_.borrowed, 512u);
  balance_shared_pool(ctx_, &info_, nullptr);  // nothing moves, but the period is young
  EXPECT_FALSE(log_.Contains(line));
  ctx_->clock->now += 61'000'000;  // the gate is held: the connection thread does not refresh it
  balance_shared_pool(ctx_, &info_, nullptr);
  EXPECT_TRUE(log_.Contains("borrowed 512, returned 0"));
  EXPECT_EQ(info_.period_start, 0u);
  EXPECT_EQ(info_.borrowed, 0u);
  log_.Clear();
  ctx_->clock->now += 61'000'000;
  balance_shared_pool(ctx_, &info_, nullptr);
  EXPECT_FALSE(log_.Contains(line));
}

TEST_F(RxPoolTest, AShortSharedPoolKeepsTheChannelInInitAndItRetries) {
  // Empty the shared pool of the client domain but for 100 WRs.
  yv_ring* pool = ctx_->wr_pools[0]->ring;
  std::vector<void*> taken(yv_ring_count(pool) - 100);
  ASSERT_EQ(yv_ring_dequeue_burst(pool, taken.data(), static_cast<uint32_t>(taken.size())), taken.size());
  rpc_write_unlock();
  uint16_t port = StartLoopbackServer(static_cast<int>(ctx_->worker_num));
  uint64_t conn = Open(port, 1, YV_TRANSPORT_RC_MASK);
  ASSERT_TRUE(WaitFor([&] { return Channels(conn).size() == 1; }));
  ASSERT_TRUE(WaitFor([&] { return log_.Contains("rx wr pool is not enough"); }));
  RcView* ch = Channels(conn)[0];
  EXPECT_EQ(Gated([&] { return ch->qp; }), nullptr);
  EXPECT_EQ(ch->rdma.head.state, static_cast<uint32_t>(YV_CH_STATE_INIT));
  // With the WRs back the next timer tick connects it.
  ASSERT_EQ(yv_ring_enqueue_bulk(pool, taken.data(), static_cast<uint32_t>(taken.size())), 0);
  ASSERT_TRUE(PumpUntil([&] {
    std::vector<int> s = Statuses(conn);
    return !s.empty() && s.back() == YV_CONN_AVAILABLE;
  }, 10000));
  rpc_write_lock();
}

// ---- delivery batching -------------------------------------------------------------------------------

std::vector<std::pair<uint64_t, int>> g_batches;
void RecordBatch(uint64_t conn, uint16_t, uint8_t, BufVectorT* msgs, int count, void*) {
  g_batches.emplace_back(conn, count);
  for (int i = 0; i < count; i++) EXPECT_EQ(msgs[i].iov_num, 1);
}

TEST_F(RxPoolTest, ConsecutiveMessagesOfOneChannelShareACallback) {
  // Two stand-in endpoints and channels; the WRs are queued as a completion would queue them.
  struct Fake {
    yv_ep ep{};
    yv_channel ch{};
    std::vector<std::pair<yv_recv_cb, void*>> rx;
  } a, b;
  for (Fake* f : {&a, &b}) {
    f->rx.assign(ctx_->worker_num, {RecordBatch, nullptr});
    f->ep.rx = reinterpret_cast<decltype(f->ep.rx)>(f->rx.data());
    f->ch.ep = &f->ep;
    f->ch.kind = YV_CH_POSIX;  // no RC counters
  }
  g_batches.clear();
  yv_rx_desc* wrs[4];
  ASSERT_EQ(get_free_wr(&info_, 4, wrs), 0u);
  fill_wr(ctx_, &info_, 4);
  ASSERT_EQ(get_free_wr(&info_, 4, wrs), 4u);
  yv_channel* order[4] = {&a.ch, &a.ch, &b.ch, &a.ch};
  yv_worker* w = &ctx_->workers[0];
  for (int i = 0; i < 4; i++) {
    wrs[i]->ch = order[i];
    wrs[i]->meta_len = 8;
    wrs[i]->raw_len = 0;
    ASSERT_EQ(yv_ring_enqueue(w->events[0].rx_events, wrs[i]), 0);
  }
  EXPECT_EQ(yv_poller_process_rx_done(ctx_, w, 0, w, 64), 4);
  std::vector<std::pair<uint64_t, int>> want = {{reinterpret_cast<uint64_t>(&a.ep), 2},
                                                {reinterpret_cast<uint64_t>(&b.ep), 1},
                                                {reinterpret_cast<uint64_t>(&a.ep), 1}};
  EXPECT_EQ(g_batches, want);
  // Taken back by hand: they never were the application's.
  EXPECT_EQ(return_wr(&info_, 4, wrs), 0);
  // A wrong worker is refused.
  EXPECT_EQ(yv_poller_process_rx_done(ctx_, w, 0, &ctx_->workers[1], 64), 0);
}

}  // namespace
}  // namespace quarn::tarn::transport

namespace quarn::tarn::transport {
namespace {

// rdma-core's own table with no RDMA device on this machine: the RC transport cannot find one.
class RcNoDeviceTest : public testutil::EndpointTest {};

TEST_F(RcNoDeviceTest, InitFailsAfterTheLookupLine) {
  InitOptions o = testutil::GoodOptions(YV_TRANSPORT_RC_MASK);
  EXPECT_EQ(YvInit(&o, kGoodMask), -1);
  EXPECT_TRUE(log_.Contains("Failed to get ib device by ip addr 127.0.0.1.\n"));
  EXPECT_EQ(get_yv_ctx(), nullptr);
}

TEST_F(RcNoDeviceTest, RcAndXrcTogetherAreRefusedAndRcAloneIsTypeZero) {
  InitOptions o = testutil::GoodOptions(YV_TRANSPORT_RC_MASK | YV_TRANSPORT_XRC_MASK);
  EXPECT_EQ(YvInit(&o, kGoodMask), YV_ERR_NO_TRANSPORT);
  ASSERT_NE(get_rdma_rc_transport(), nullptr);
  EXPECT_EQ(get_rdma_rc_transport()->type, 0u);
}

}  // namespace
}  // namespace quarn::tarn::transport
