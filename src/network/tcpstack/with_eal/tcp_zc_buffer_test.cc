// The zero-copy receive and send queues over real pools: received payload in packet buffers of a phbuf
// receive pool (found again by address), caller memory from phbuf, copied bytes in a data pool. phbuf comes
// up once per process, so each scenario runs in a forked child.
#include "network/tcpstack/tcp_zc_buffer.h"

#include <gtest/gtest.h>
#include <rte_mbuf.h>
#include <rte_malloc.h>
#include <rte_mempool.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "network/tcpstack/config.h"
#include "network/tcpstack/core.h"
#include "network/tcpstack/dpdk_module.h"
#include "network/tcpstack/log_testutil.h"
#include "network/tcpstack/phbuf.h"
#include "network/tcpstack/phbuf_testutil.h"
#include "network/tcpstack/ustk_phbuf.h"
#include "network/tcpstack/with_eal/eal_testutil.h"

namespace quarn::tarn::tcpstack {
namespace {

using testutil::kGiB;

// Pools of core 0 as start-up makes them, a manager for core 0 with its TCP engine. Use inside a child.
struct ZcCore {
  rte_mempool* rx = nullptr;
  thread_context ctx{};
  ustk_manager mgr{};
  uint16_t queues[1] = {0};

  void Start(unsigned rcv_segs = 512, unsigned snd_segs = 512, unsigned data_bufs = 256) {
    ASSERT_EQ(phtcp_phbuf_init(kGiB, nullptr), 0);
    rx = phtcp_phbuf_mempool_create("zc_rx", 512, USTK_RX_JUMBO_MBUF_SIZE, 0);
    ASSERT_NE(rx, nullptr);
    pktmbuf_rx_rcv_seg_pool[0] =
        rte_mempool_create("zc_rcv_seg", rcv_segs, USTK_SEG_RECORD_SIZE, 0, 0, nullptr, nullptr, nullptr, nullptr,
                           SOCKET_ID_ANY, 0);
    pktmbuf_tx_snd_seg_pool[0] =
        rte_mempool_create("zc_snd_seg", snd_segs, USTK_SEG_RECORD_SIZE, 0, 0, nullptr, nullptr, nullptr, nullptr,
                           SOCKET_ID_ANY, 0);
    pktmbuf_tx_data_pool[0] =
        rte_pktmbuf_pool_create("zc_data", data_bufs, 0, USTK_TX_DATA_PRIV, USTK_TX_DATA_ROOM, SOCKET_ID_ANY);
    pktmbuf_tx_payload_pool[0] =
        rte_pktmbuf_pool_create("zc_payload", 256, 0, sizeof(rte_mbuf_ext_shared_info), 0, SOCKET_ID_ANY);
    ASSERT_NE(pktmbuf_rx_rcv_seg_pool[0], nullptr);
    ASSERT_NE(pktmbuf_tx_snd_seg_pool[0], nullptr);
    ASSERT_NE(pktmbuf_tx_data_pool[0], nullptr);
    ASSERT_NE(pktmbuf_tx_payload_pool[0], nullptr);
    CONFIG.max_concurrency = 16;
    ctx.cpu = 0;
    ctx.queues = queues;
    ctx.queue_cnt = 1;
    mgr.ctx = &ctx;
    ASSERT_EQ(tcp_core_init(&mgr, 0), 0);
  }

  // A received packet carrying len payload bytes (byte i of the stream is seq & 0xff); the queue takes its
  // own reference and the receive path's is dropped, as after ProcessPacket.
  int Receive(zsock_rcv_queue* q, uint32_t seq, int len) {
    rte_mbuf* m = rte_pktmbuf_alloc(rx);
    EXPECT_NE(m, nullptr);
    auto* p = reinterpret_cast<uint8_t*>(rte_pktmbuf_append(m, static_cast<uint16_t>(54 + len)));
    if (p == nullptr) {
      ADD_FAILURE() << "no room for " << len << " bytes";
      rte_pktmbuf_free(m);
      return -100;
    }
    for (int i = 0; i < len; i++) p[54 + i] = static_cast<uint8_t>(seq + static_cast<uint32_t>(i));
    int rc = queue_tcp_seg(q, p + 54, len, seq);
    rte_pktmbuf_free(m);
    return rc;
  }
};

struct Range {
  uint32_t seq;
  uint32_t len;
  bool operator==(const Range& o) const { return seq == o.seq && len == o.len; }
};
std::ostream& operator<<(std::ostream& os, const Range& r) { return os << r.seq << "+" << r.len; }

std::vector<Range> List(const tcp_rcv_seg_list& l) {
  std::vector<Range> out;
  const tcp_rcv_seg* s;
  TAILQ_FOREACH(s, &l, link) out.push_back({s->seq, s->len});
  return out;
}

// The queue's invariants: in-order data covers [head_seq, head_seq + merged_len), out-of-order data lies
// beyond it, ascending, without overlap; lengths add up; every byte is the stream's byte.
void ExpectConsistent(const zsock_rcv_queue* q) {
  uint64_t merged = 0, total = 0;
  uint32_t next = q->head_seq;
  const tcp_rcv_seg* s;
  TAILQ_FOREACH(s, &q->merged_list, link) {
    ASSERT_EQ(s->seq, next);
    ASSERT_EQ(s->end, s->seq + s->len);
    for (uint32_t i = 0; i < s->len; i++) ASSERT_EQ(s->data[i], static_cast<uint8_t>(s->seq + i));
    next += s->len;
    merged += s->len;
  }
  ASSERT_EQ(merged, q->merged_len);
  total = merged;
  uint32_t floor = next;
  bool first = true;
  TAILQ_FOREACH(s, &q->ooo_list, link) {
    if (first) {
      ASSERT_GT(static_cast<int32_t>(s->seq - floor), 0) << "out-of-order data must start after a gap";
    } else {
      ASSERT_GE(static_cast<int32_t>(s->seq - floor), 0) << "out-of-order data overlaps";
    }
    first = false;
    ASSERT_GT(s->len, 0U);
    for (uint32_t i = 0; i < s->len; i++) ASSERT_EQ(s->data[i], static_cast<uint8_t>(s->seq + i));
    floor = s->seq + s->len;
    total += s->len;
  }
  ASSERT_EQ(total, q->total_len);
  ASSERT_LE(q->total_len, q->size);
}

class TcpZcBufferTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_EQ(testutil::StartNullPorts(), 0); }
};

TEST_F(TcpZcBufferTest, ReceiveQueueTrimsMergesAndGivesEveryReferenceBack) {
  PHBUF_EXPECT_CHILD_PASSES([] {
    ZcCore c;
    ASSERT_NO_FATAL_FAILURE(c.Start());
    const unsigned rx_free = rte_mempool_avail_count(c.rx);
    const unsigned seg_free = rte_mempool_avail_count(pktmbuf_rx_rcv_seg_pool[0]);

    // A gap closes: one in-order run, nothing out of order.
    zsock_rcv_queue* q = zsock_rcv_queue_init(&c.mgr, 1000, 65536);
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(c.Receive(q, 1000, 1000), 1000);
    EXPECT_EQ(c.Receive(q, 3000, 1000), 1000);
    EXPECT_EQ(q->stats.queue_ooo, 1U);
    EXPECT_EQ(c.Receive(q, 2000, 1000), 1000);
    EXPECT_EQ(q->merged_len, 3000U);
    EXPECT_TRUE(TAILQ_EMPTY(&q->ooo_list));
    ExpectConsistent(q);

    // Overlap with in-order data is trimmed; a full duplicate is dropped.
    EXPECT_EQ(c.Receive(q, 3500, 1000), 1000);
    EXPECT_EQ(List(q->merged_list).back(), (Range{4000, 500}));
    EXPECT_EQ(c.Receive(q, 1200, 100), 100);
    EXPECT_EQ(q->stats.drop_dup_pkts, 1U);
    EXPECT_EQ(q->merged_len, 3500U);
    ExpectConsistent(q);
    // Payload that lies in no packet buffer of a known pool is refused.
    std::vector<uint8_t> stray(100);
    EXPECT_EQ(queue_tcp_seg(q, stray.data(), 100, 4500), -4);
    EXPECT_EQ(q->stats.drop_no_seg, 1U);
    // Before the read position: refused.
    uint8_t buf[4000];
    EXPECT_EQ(dequeue_tcp_seg_copy(q, buf, 3500), 3500);
    EXPECT_EQ(c.Receive(q, 4000, 100), -1);
    EXPECT_EQ(q->stats.drop_seq_err, 1U);
    zsock_rcv_queue_fini(q);
    rte_free(q);

    // 1500-2499 after 1000-1999 keeps 2000-2499 only.
    q = zsock_rcv_queue_init(&c.mgr, 1000, 65536);
    c.Receive(q, 1000, 1000);
    c.Receive(q, 1500, 1000);
    EXPECT_EQ(List(q->merged_list), (std::vector<Range>{{1000, 1000}, {2000, 500}}));
    ExpectConsistent(q);
    zsock_rcv_queue_fini(q);
    rte_free(q);

    // Out of order 3000-3999, then 2500-4499 replaces it; 2000-2599 in order merges it as 2600-4499.
    q = zsock_rcv_queue_init(&c.mgr, 2000, 65536);
    c.Receive(q, 3000, 1000);
    c.Receive(q, 2500, 2000);
    EXPECT_EQ(List(q->ooo_list), (std::vector<Range>{{2500, 2000}}));
    EXPECT_EQ(q->total_len, 2000U);
    c.Receive(q, 2000, 600);
    EXPECT_EQ(List(q->merged_list), (std::vector<Range>{{2000, 600}, {2600, 1900}}));
    EXPECT_TRUE(TAILQ_EMPTY(&q->ooo_list));
    EXPECT_EQ(q->merged_len, 2500U);
    ExpectConsistent(q);
    zsock_rcv_queue_fini(q);
    rte_free(q);

    EXPECT_EQ(rte_mempool_avail_count(c.rx), rx_free);
    EXPECT_EQ(rte_mempool_avail_count(pktmbuf_rx_rcv_seg_pool[0]), seg_free);
  });
}

TEST_F(TcpZcBufferTest, AFullQueueDropsTheHighestOutOfOrderDataForInOrderData) {
  PHBUF_EXPECT_CHILD_PASSES([] {
    ZcCore c;
    ASSERT_NO_FATAL_FAILURE(c.Start());
    zsock_rcv_queue* q = zsock_rcv_queue_init(&c.mgr, 1000, 3000);
    c.Receive(q, 1000, 1000);
    c.Receive(q, 3000, 1000);
    c.Receive(q, 5000, 1000);
    ASSERT_EQ(q->total_len, 3000U);
    // No room for more out-of-order data.
    EXPECT_EQ(c.Receive(q, 7000, 10), -3);
    EXPECT_EQ(q->stats.drop_no_mem, 1U);
    // In-order data evicts 5000-5999 (the highest) and then merges 3000-3999.
    EXPECT_EQ(c.Receive(q, 2000, 1000), 1000);
    EXPECT_EQ(q->stats.shrink_ooo, 1U);
    EXPECT_EQ(q->merged_len, 3000U);
    EXPECT_TRUE(TAILQ_EMPTY(&q->ooo_list));
    // Nothing left to evict: refused.
    EXPECT_EQ(c.Receive(q, 4000, 1), -2);
    ExpectConsistent(q);
    zsock_rcv_queue_fini(q);
    rte_free(q);

    // Out of segment records: out-of-order data is refused, in-order data evicts to get one.
    rte_mempool* seg_pool = pktmbuf_rx_rcv_seg_pool[0];
    q = zsock_rcv_queue_init(&c.mgr, 0, 1 << 20);
    std::vector<void*> taken(rte_mempool_avail_count(seg_pool) - 1);
    ASSERT_EQ(rte_mempool_get_bulk(seg_pool, taken.data(), static_cast<unsigned>(taken.size())), 0);
    EXPECT_EQ(c.Receive(q, 500, 100), 100);
    EXPECT_EQ(c.Receive(q, 800, 100), -4);
    EXPECT_EQ(q->stats.drop_no_seg, 1U);
    EXPECT_EQ(c.Receive(q, 0, 100), 100);
    EXPECT_EQ(q->merged_len, 100U);
    EXPECT_TRUE(TAILQ_EMPTY(&q->ooo_list));
    rte_mempool_put_bulk(seg_pool, taken.data(), static_cast<unsigned>(taken.size()));
    zsock_rcv_queue_fini(q);
    rte_free(q);
  });
}

TEST_F(TcpZcBufferTest, CopyAndZeroCopyReads) {
  PHBUF_EXPECT_CHILD_PASSES([] {
    ZcCore c;
    ASSERT_NO_FATAL_FAILURE(c.Start());
    const unsigned rx_free = rte_mempool_avail_count(c.rx);
    zsock_rcv_queue* q = zsock_rcv_queue_init(&c.mgr, 100, 65536);
    c.Receive(q, 100, 100);
    uint8_t buf[16];
    EXPECT_EQ(dequeue_tcp_seg_copy(q, buf, 10), 10);
    EXPECT_EQ(buf[0], 100);
    EXPECT_EQ(buf[9], 109);
    EXPECT_EQ(q->head_seq, 110U);
    EXPECT_EQ(List(q->merged_list), (std::vector<Range>{{110, 90}}));
    EXPECT_EQ(dequeue_tcp_seg_copy(q, buf, 0), -2);
    EXPECT_EQ(dequeue_tcp_seg_copy(q, buf, 16), 16);
    ExpectConsistent(q);
    zsock_rcv_queue_fini(q);
    rte_free(q);

    q = zsock_rcv_queue_init(&c.mgr, 0, 65536);
    iovec iov[4];
    EXPECT_EQ(dequeue_tcp_seg_iov(q, iov, 4), -1);
    c.Receive(q, 0, 100);
    c.Receive(q, 100, 200);
    c.Receive(q, 300, 300);
    EXPECT_EQ(dequeue_tcp_seg_iov(q, iov, 2), 2);
    EXPECT_EQ(iov[0].iov_len, 100U);
    EXPECT_EQ(iov[1].iov_len, 200U);
    EXPECT_EQ(static_cast<uint8_t*>(iov[1].iov_base)[0], 100);
    EXPECT_EQ(q->head_seq, 300U);
    EXPECT_EQ(q->merged_len, 300U);
    ExpectConsistent(q);
    // The two buffers are the caller's until it gives them back by their data address.
    EXPECT_EQ(rte_mempool_avail_count(c.rx), rx_free - 3);
    phtcp_phbuf_free(iov[0].iov_base);
    phtcp_phbuf_free(iov[1].iov_base);
    zsock_rcv_queue_fini(q);
    rte_free(q);
    EXPECT_EQ(rte_mempool_avail_count(c.rx), rx_free);
  });
}

// Hostile arrival orders: random segments, lengths and overlaps around a moving read position, some beyond
// the capacity. The queue stays consistent and bounded, and every reference comes back.
TEST_F(TcpZcBufferTest, RandomArrivalsKeepTheQueueConsistentAndBounded) {
  PHBUF_EXPECT_CHILD_PASSES([] {
    ZcCore c;
    ASSERT_NO_FATAL_FAILURE(c.Start(128));
    const unsigned rx_free = rte_mempool_avail_count(c.rx);
    const uint32_t base = 0xFFFFF000U;  // across the sequence wrap
    zsock_rcv_queue* q = zsock_rcv_queue_init(&c.mgr, base, 8000);
    std::mt19937 rng(7);
    std::vector<uint8_t> out(2000);
    for (int round = 0; round < 20000; round++) {
      uint32_t at = q->head_seq + static_cast<uint32_t>(static_cast<int>(rng() % 12000) - 1000);
      int len = static_cast<int>(rng() % 1500);
      int rc = c.Receive(q, at, len);
      ASSERT_TRUE(rc == len || (rc >= -4 && rc <= -1)) << rc;
      if (rng() % 4 == 0) (void)dequeue_tcp_seg_copy(q, out.data(), static_cast<int>(rng() % out.size()));
      if (round % 1000 == 0) {
        ASSERT_NO_FATAL_FAILURE(ExpectConsistent(q));
      }
    }
    ASSERT_NO_FATAL_FAILURE(ExpectConsistent(q));
    zsock_rcv_queue_fini(q);
    rte_free(q);
    EXPECT_EQ(rte_mempool_avail_count(c.rx), rx_free);
  });
}

// ---- send queue ----

struct Completion {
  void* addr;
  int flag;
  void* user;
};
std::vector<Completion> g_done;
void Done(void* addr, int flag, void* user) { g_done.push_back({addr, flag, user}); }

std::vector<uint32_t> Lens(const tcp_snd_seg_list& l) {
  std::vector<uint32_t> out;
  const tcp_snd_seg* s;
  TAILQ_FOREACH(s, &l, link) out.push_back(s->len);
  return out;
}

// Moves every unsent segment to the retransmission list, as the data sender does.
void SendAll(zsock_snd_queue* q) {
  while (tcp_snd_seg* s = xmit_pkt(q, q->sent_end, UINT32_MAX, 0)) enqueue_to_retrans_queue(q, s);
}

TEST_F(TcpZcBufferTest, AZeroCopyWriteBeyondTheFreeSpaceKeepsABacklogEntry) {
  PHBUF_EXPECT_CHILD_PASSES([] {
    ZcCore c;
    ASSERT_NO_FATAL_FAILURE(c.Start());
    g_done.clear();
    tcp_stream s{};
    s.zc_cb.cb = Done;
    s.zc_cb.user_data = &s;
    zsock_snd_queue* q = zsock_snd_queue_init(&c.mgr, 1, 65536, &s);
    ASSERT_NE(q, nullptr);
    auto* buf = static_cast<uint8_t*>(phbuf_malloc(100000));
    ASSERT_NE(buf, nullptr);
    EXPECT_EQ(queue_snd_buf(q, buf, 100000, 1448, SEG_PHBUF), -2);
    EXPECT_EQ(q->sndq_len, 65536);
    std::vector<uint32_t> lens = Lens(q->unsent_list);
    ASSERT_EQ(lens.size(), 46U);  // 45 full segments and 376 bytes
    EXPECT_TRUE(std::all_of(lens.begin(), lens.end() - 1, [](uint32_t l) { return l == 1448; }));
    EXPECT_EQ(lens.back(), 376U);
    ASSERT_FALSE(TAILQ_EMPTY(&q->backlog_list));
    EXPECT_EQ(q->backlog.len, 34464U);
    EXPECT_EQ(q->backlog.seq, 1U + 65536U);
    EXPECT_EQ(q->backlog.data, buf + 65536);

    // No room: the backlog stays and further writes are refused.
    EXPECT_EQ(check_backlog_queue(q, 1448), -1);
    EXPECT_EQ(queue_snd_buf(q, buf, 10, 1448, SEG_PHBUF), -1);
    EXPECT_EQ(q->stats.tx_no_send_window, 2U);
    // Acknowledged data makes room; the backlog is queued after the rest.
    SendAll(q);
    EXPECT_EQ(dequeue_retrans_queue(q, 65536), 65536);
    EXPECT_EQ(q->head_seq, 1U + 65536U);
    EXPECT_TRUE(g_done.empty()) << "the backlog still holds the buffer";
    EXPECT_EQ(check_backlog_queue(q, 1448), 0);
    EXPECT_EQ(q->stats.tx_from_backlog, 0U) << "counted only by a write the backlog refuses";
    EXPECT_EQ(q->sndq_len, 34464);
    EXPECT_EQ(TAILQ_FIRST(&q->unsent_list)->seq, 1U + 65536U);
    SendAll(q);
    EXPECT_EQ(dequeue_retrans_queue(q, 100000), 34464);
    ASSERT_EQ(g_done.size(), 1U);
    EXPECT_EQ(g_done[0].addr, buf);
    EXPECT_EQ(g_done[0].flag, 0);
    EXPECT_EQ(g_done[0].user, &s);
    EXPECT_EQ(queue_snd_buf(q, buf, 0, 1448, SEG_PHBUF), -1);
    EXPECT_EQ(q->stats.tx_length_error, 1U);
  });
}

TEST_F(TcpZcBufferTest, CopiedSegmentsAdvanceWithTheirAcknowledgementAndSplit) {
  PHBUF_EXPECT_CHILD_PASSES([] {
    ZcCore c;
    ASSERT_NO_FATAL_FAILURE(c.Start());
    rte_mempool* data_pool = pktmbuf_tx_data_pool[0];
    const unsigned data_free = rte_mempool_avail_count(data_pool);
    tcp_stream s{};
    zsock_snd_queue* q = zsock_snd_queue_init(&c.mgr, 1, 1 << 20, &s);
    std::vector<uint8_t> bytes(3000);
    for (size_t i = 0; i < bytes.size(); i++) bytes[i] = static_cast<uint8_t>(i);

    // One write of two buffers: each full segment is one mbuf of seg_max bytes.
    EXPECT_EQ(queue_snd_buf_merge_copy(q, bytes.data(), 2000, 0, 2, 1448), 2000);
    EXPECT_EQ(queue_snd_buf_merge_copy(q, bytes.data() + 2000, 896, 1, 2, 1448), 896);
    EXPECT_EQ(Lens(q->unsent_list), (std::vector<uint32_t>{1448, 1448}));
    EXPECT_EQ(q->copy_seg, nullptr);
    // The next write starts a segment of its own.
    EXPECT_EQ(queue_snd_buf_merge_copy(q, bytes.data(), 10, 0, 1, 1448), 10);
    EXPECT_EQ(Lens(q->unsent_list), (std::vector<uint32_t>{1448, 1448, 10}));

    // Split at 1000: 1000 stay in the old mbuf, 448 move to a new one.
    tcp_snd_seg* first = xmit_pkt(q, 1, 1000, 0);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->len, 1000U);
    EXPECT_EQ(static_cast<rte_mbuf*>(first->buf)->data_len, 1000);
    tcp_snd_seg* tail = TAILQ_FIRST(&q->unsent_list);
    EXPECT_EQ(tail->len, 448U);
    EXPECT_EQ(tail->seq, 1001U);
    EXPECT_EQ(static_cast<rte_mbuf*>(tail->buf)->data_len, 448);
    EXPECT_EQ(tail->data[0], bytes[1000]);
    EXPECT_EQ(q->stats.tx_split_snd_seg, 1U);
    enqueue_to_retrans_queue(q, first);

    // Half acknowledged: segment and mbuf advance together; the rest frees the mbuf.
    auto* m = static_cast<rte_mbuf*>(first->buf);
    EXPECT_EQ(dequeue_retrans_queue(q, 500), 500);
    EXPECT_EQ(first->len, 500U);
    EXPECT_EQ(first->seq, 501U);
    EXPECT_EQ(m->data_len, 500);
    EXPECT_EQ(rte_pktmbuf_mtod(m, uint8_t*), first->data);
    EXPECT_EQ(first->data[0], bytes[500]);
    const unsigned before = rte_mempool_avail_count(data_pool);
    EXPECT_EQ(dequeue_retrans_queue(q, 500), 500);
    EXPECT_EQ(rte_mempool_avail_count(data_pool), before + 1);
    EXPECT_TRUE(TAILQ_EMPTY(&q->rtx_list));

    // A write cut short by the window still queues its partial segment.
    zsock_snd_queue* small = zsock_snd_queue_init(&c.mgr, 1, 100, &s);
    EXPECT_EQ(queue_snd_buf_merge_copy(small, bytes.data(), 300, 0, 1, 1448), 100);
    EXPECT_EQ(Lens(small->unsent_list), (std::vector<uint32_t>{100}));
    EXPECT_EQ(queue_snd_buf_merge_copy(small, bytes.data(), 300, 0, 1, 1448), 0);

    zsock_snd_queue_fini(&c.mgr, q);
    zsock_snd_queue_fini(&c.mgr, small);
    tcp_free_session_resource(&c.mgr);
    EXPECT_EQ(c.mgr.tcp->release_cnt, 0U);
    EXPECT_EQ(rte_mempool_avail_count(data_pool), data_free);
  });
}

TEST_F(TcpZcBufferTest, OneCompletionPerPhbufBufferAndOnePerExternalSegment) {
  PHBUF_EXPECT_CHILD_PASSES([] {
    ZcCore c;
    ASSERT_NO_FATAL_FAILURE(c.Start());
    g_done.clear();
    tcp_stream s{};
    s.zc_cb.cb = Done;
    s.zc_cb.user_data = reinterpret_cast<void*>(0x5);
    zsock_snd_queue* q = zsock_snd_queue_init(&c.mgr, 1, 1 << 20, &s);
    auto* buf = static_cast<uint8_t*>(phbuf_malloc(4096));
    ASSERT_EQ(queue_snd_buf(q, buf + 16, 2000, 1000, SEG_PHBUF), 0);
    EXPECT_EQ(Lens(q->unsent_list), (std::vector<uint32_t>{1000, 1000}));
    SendAll(q);
    EXPECT_EQ(dequeue_retrans_queue(q, 1000), 1000);
    EXPECT_TRUE(g_done.empty());
    EXPECT_EQ(dequeue_retrans_queue(q, 1000), 1000);
    ASSERT_EQ(g_done.size(), 1U);
    EXPECT_EQ(g_done[0].addr, buf) << "the buffer's base, not the segment's address";
    EXPECT_EQ(g_done[0].flag, 0);

    // Other memory: one call per segment with its own address and flag 1.
    g_done.clear();
    std::vector<uint8_t> ext(2000);
    ASSERT_EQ(queue_snd_buf(q, ext.data(), 2000, 1000, SEG_EXTERN), 0);
    SendAll(q);
    EXPECT_EQ(dequeue_retrans_queue(q, 2000), 2000);
    ASSERT_EQ(g_done.size(), 2U);
    EXPECT_EQ(g_done[0].addr, ext.data());
    EXPECT_EQ(g_done[1].addr, ext.data() + 1000);
    EXPECT_EQ(g_done[1].flag, 1);
    zsock_snd_queue_fini(&c.mgr, q);
    tcp_free_session_resource(&c.mgr);
  });
}

// A destroyed stream's queue waits only for its own payload buffers, not for the core's pools to go idle,
// and its completion runs with the record copied at release time.
TEST_F(TcpZcBufferTest, ReleaseWaitsForTheQueuesOwnBuffersOnly) {
  PHBUF_EXPECT_CHILD_PASSES([] {
    ZcCore c;
    ASSERT_NO_FATAL_FAILURE(c.Start());
    g_done.clear();
    auto* s = new tcp_stream{};
    s->zc_cb.cb = Done;
    s->zc_cb.user_data = reinterpret_cast<void*>(0x77);
    zsock_snd_queue* q = zsock_snd_queue_init(&c.mgr, 1, 1 << 20, s);
    auto* buf = static_cast<uint8_t*>(phbuf_malloc(4096));
    ASSERT_EQ(queue_snd_buf(q, buf, 1000, 1448, SEG_PHBUF), 0);
    tcp_snd_seg* seg = xmit_pkt(q, 1, 1448, 0);
    enqueue_to_retrans_queue(q, seg);
    rte_mbuf* in_flight = tcp_snd_seg_to_mbuf(q, seg);
    ASSERT_NE(in_flight, nullptr);
    EXPECT_EQ(rte_pktmbuf_mtod(in_flight, uint8_t*), buf);
    EXPECT_EQ(in_flight->data_len, 1000);
    // Another stream keeps buffers of both pools busy the whole time.
    rte_mbuf* busy_data = rte_pktmbuf_alloc(pktmbuf_tx_data_pool[0]);
    rte_mbuf* busy_payload = rte_pktmbuf_alloc(pktmbuf_tx_payload_pool[0]);

    zsock_snd_queue_fini(&c.mgr, q);
    // The stream record goes back and is reused by another stream.
    s->zc_cb.cb = nullptr;
    s->zc_cb.user_data = nullptr;
    delete s;
    tcp_free_session_resource(&c.mgr);
    EXPECT_EQ(c.mgr.tcp->release_cnt, 1U) << "the NIC still holds a payload buffer";
    rte_pktmbuf_free(in_flight);  // the driver is done with it
    tcp_free_session_resource(&c.mgr);
    EXPECT_EQ(c.mgr.tcp->release_cnt, 0U);
    ASSERT_EQ(g_done.size(), 1U);
    EXPECT_EQ(g_done[0].addr, buf);
    EXPECT_EQ(g_done[0].user, reinterpret_cast<void*>(0x77));
    rte_pktmbuf_free(busy_data);
    rte_pktmbuf_free(busy_payload);
  });
}


TEST_F(TcpZcBufferTest, OutstandingIovecsAreQueuedAndBadEntriesSkipped) {
  PHBUF_EXPECT_CHILD_PASSES([] {
    ZcCore c;
    ASSERT_NO_FATAL_FAILURE(c.Start());
    testutil::SyslogCapture log;
    tcp_stream s{};
    zsock_snd_queue* q = zsock_snd_queue_init(&c.mgr, 1, 3000, &s);
    EXPECT_EQ(check_outstanding_iovs(q, 1448), 0);
    std::vector<uint8_t> a(1000), b(4000);
    q->iovs[0] = {nullptr, 10};
    q->iovs[1] = {a.data(), 0};
    q->iovs[2] = {a.data(), 1000};
    q->iovs[3] = {b.data(), 4000};
    q->iovs[4] = {a.data(), 10};
    q->iov_count = 5;
    EXPECT_EQ(check_outstanding_iovs(q, 1448), -1);
    EXPECT_EQ(log.Count("invalid iov, skipped"), 2);
    EXPECT_EQ(q->iov_next, 4) << "the entry that did not fit whole stops the walk";
    EXPECT_EQ(q->sndq_len, 3000);
    EXPECT_EQ(q->backlog.len, 2000U);
    zsock_snd_queue_fini(&c.mgr, q);
    tcp_free_session_resource(&c.mgr);
  });
}

}  // namespace
}  // namespace quarn::tarn::tcpstack
