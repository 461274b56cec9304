/* The zero-copy receive and send queues of a stream (see tcp_zc_buffer.h). */
#include "network/tcpstack/tcp_zc_buffer.h"

#include <rte_malloc.h>
#include <rte_mbuf.h>
#include <rte_mempool.h>
#include <string.h>

#include "network/tcpstack/core.h"
#include "network/tcpstack/dpdk_module.h"
#include "network/tcpstack/log.h"
#include "network/tcpstack/phbuf.h"
#include "network/tcpstack/ustk_phbuf.h"
#include "network/tcpstack/ustk_vtophys.h"

/* The pools hand out untyped objects that are cast to these records, so growth beyond the record
   size has to stop the build. */
_Static_assert(sizeof(struct tcp_rcv_seg) <= USTK_SEG_RECORD_SIZE, "receive segment record");
_Static_assert(sizeof(struct tcp_snd_seg) <= USTK_SEG_RECORD_SIZE, "send segment record");

/* ================= receive ================= */

struct zsock_rcv_queue *zsock_rcv_queue_init(struct ustk_manager *ustk, uint32_t init_seq, uint64_t size) {
  int cpu = ustk->ctx->cpu;
  if (pktmbuf_rx_rcv_seg_pool[cpu] == NULL) {
    USTK_ERRLOG("no receive segment pool on cpu %d\n", cpu);
    return NULL;
  }
  struct zsock_rcv_queue *q = rte_zmalloc("NULL", sizeof(*q), RTE_CACHE_LINE_SIZE);
  if (q == NULL) {
    USTK_ERRLOG("failed to allocate tcp rcv sock\n");
    return NULL;
  }
  q->size = size;
  q->init_seq = init_seq;
  /* head_seq is the next byte the reader gets. merged_list holds the unbroken run starting there,
     ooo_list what lies beyond a gap. merged_len counts the first list only, total_len both. */
  q->head_seq = init_seq;
  q->seg_pool = pktmbuf_rx_rcv_seg_pool[cpu];
  TAILQ_INIT(&q->merged_list);
  TAILQ_INIT(&q->ooo_list);
  return q;
}

/* Gives back the one mbuf reference queue_tcp_seg took, then the record. Only that single mbuf is
   released, not a chain behind it. */
static void release_rcv_seg(struct zsock_rcv_queue *q, struct tcp_rcv_seg *seg) {
  rte_pktmbuf_free_seg(seg->mbuf);
  rte_mempool_put(q->seg_pool, seg);
}

void zsock_rcv_queue_fini(struct zsock_rcv_queue *q) {
  /* A null seg_pool marks a queue already emptied, so a second call does nothing. The queue record
     itself is not freed here. */
  if (q == NULL || q->seg_pool == NULL) return;
  struct tcp_rcv_seg *seg;
  while ((seg = TAILQ_FIRST(&q->merged_list)) != NULL) {
    TAILQ_REMOVE(&q->merged_list, seg, link);
    release_rcv_seg(q, seg);
  }
  while ((seg = TAILQ_FIRST(&q->ooo_list)) != NULL) {
    TAILQ_REMOVE(&q->ooo_list, seg, link);
    release_rcv_seg(q, seg);
  }
  q->merged_len = q->total_len = 0;
  q->seg_pool = NULL;
}

/* Frees out-of-order data from the highest sequence numbers down, as those bytes are furthest from
   being readable. Whole segments go: need 1000 with two segments of 600 at the tail drops both.
   Merged data is never touched. */
void shrink_ooo_segs(struct zsock_rcv_queue *q, int64_t need) {
  q->stats.shrink_ooo++;
  struct tcp_rcv_seg *seg;
  while (need > 0 && (seg = TAILQ_LAST(&q->ooo_list, tcp_rcv_seg_list)) != NULL) {
    TAILQ_REMOVE(&q->ooo_list, seg, link);
    q->total_len -= seg->len;
    need -= seg->len;
    release_rcv_seg(q, seg);
  }
}

/* data, seq and len move together, so the segment's end stays valid. */
static void trim_rcv_front(struct tcp_rcv_seg *seg, uint32_t n) {
  seg->data += n;
  seg->seq += n;
  seg->len -= n;
}

/* Inserts seg into the out-of-order list (queued data wins every overlap). */
static void insert_ooo(struct zsock_rcv_queue *q, struct tcp_rcv_seg *seg) {
  struct tcp_rcv_seg *last = TAILQ_LAST(&q->ooo_list, tcp_rcv_seg_list);
  /* Quick path for a run of segments arriving in order behind a gap: no walk is needed. */
  if (last != NULL && last->end == seg->seq) {
    TAILQ_INSERT_TAIL(&q->ooo_list, seg, link);
    q->total_len += seg->len;
    return;
  }
  /* Example: 100-200 and 300-400 are queued and 150-350 arrives. The first trims it to 200-350,
     the second cuts its tail to 200-300, and it goes in between them. */
  struct tcp_rcv_seg *cur = TAILQ_FIRST(&q->ooo_list);
  while (cur != NULL) {
    struct tcp_rcv_seg *next = TAILQ_NEXT(cur, link);
    if (TCP_SEQ_LEQ(cur->end, seg->seq)) {
      cur = next;
      continue;
    }
    if (TCP_SEQ_GEQ(cur->seq, seg->end)) break;
    if (TCP_SEQ_LEQ(cur->seq, seg->seq)) {
      /* Already covered completely, so the new segment is dropped and its record and reference go
         back. */
      if (TCP_SEQ_GEQ(cur->end, seg->end)) {
        release_rcv_seg(q, seg);
        return;
      }
      trim_rcv_front(seg, cur->end - seg->seq);
      cur = next;
      continue;
    }
    /* The queued segment lies wholly inside the new one, so it is replaced and the new one stays
       in one piece. */
    if (TCP_SEQ_LEQ(cur->end, seg->end)) {
      TAILQ_REMOVE(&q->ooo_list, cur, link);
      q->total_len -= cur->len;
      release_rcv_seg(q, cur);
      cur = next;
      continue;
    }
    seg->len = cur->seq - seg->seq;
    seg->end = cur->seq;
    break;
  }
  if (cur != NULL) {
    TAILQ_INSERT_BEFORE(cur, seg, link);
  } else {
    TAILQ_INSERT_TAIL(&q->ooo_list, seg, link);
  }
  q->total_len += seg->len;
}

/* Returns len when the bytes were accepted or were pure duplicates, -1 for data before head_seq,
   -2 or -3 when there is no room (in order or not), and -4 without an mbuf or a record. The caller
   keeps its own reference on the payload either way. */
int queue_tcp_seg(struct zsock_rcv_queue *q, uint8_t *payload, int len, uint32_t seq) {
  if (len <= 0) return 0;
  if (TCP_SEQ_LT(seq, q->head_seq)) {
    q->stats.drop_seq_err++;
    return -1;
  }
  /* The next byte expected: everything from head_seq up to here can be read without a gap. */
  uint32_t rcv_end = q->head_seq + (uint32_t)q->merged_len;
  int in_order = seq == rcv_end;
  if (q->total_len + (uint64_t)len > q->size) {
    if (!in_order) {
      q->stats.drop_no_mem++;
      return -3;
    }
    /* In-order bytes are readable at once, so they may push out data that still waits behind a
       gap; out-of-order arrivals get no such right. */
    shrink_ooo_segs(q, len);
    if (q->total_len + (uint64_t)len > q->size) {
      q->stats.drop_no_mem++;
      return -2;
    }
  }
  struct rte_mbuf *mbuf = phbuf_get_mbuf(payload);
  if (mbuf == NULL) {
    q->stats.drop_no_seg++;
    return -4;
  }
  void *obj = NULL;
  if (rte_mempool_get(q->seg_pool, &obj) != 0) {
    if (!in_order) {
      q->stats.drop_no_seg++;
      return -4;
    }
    /* Each segment dropped here returns a record to the same pool, so the second attempt can
       succeed. */
    shrink_ooo_segs(q, len);
    if (rte_mempool_get(q->seg_pool, &obj) != 0) {
      q->stats.drop_no_seg++;
      return -4;
    }
  }
  struct tcp_rcv_seg *seg = obj;
  /* Taken only after the last failing exit, so an error leaves the buffer's reference count as it
     was. */
  rte_mbuf_refcnt_update(mbuf, 1);
  seg->mbuf = mbuf;
  seg->data = payload;
  seg->len = (uint32_t)len;
  seg->seq = seq;
  seg->end = seq + (uint32_t)len;

  if (!in_order) {
    /* With rcv_end 1000, a segment at 1200 gives -200 and waits behind the gap. One at 900 with
       300 bytes gives 100, and only 1000-1200 is kept. */
    int32_t overlap = (int32_t)(rcv_end - seq);
    if (overlap < 0) {
      q->stats.queue_ooo++;
      insert_ooo(q, seg);
      return len;
    }
    if ((uint32_t)overlap >= seg->len) {
      release_rcv_seg(q, seg);
      q->stats.drop_dup_pkts++;
      return len;
    }
    trim_rcv_front(seg, (uint32_t)overlap);
  }
  TAILQ_INSERT_TAIL(&q->merged_list, seg, link);
  q->merged_len += seg->len;
  q->total_len += seg->len;
  uint32_t end = seg->end;
  struct tcp_rcv_seg *first;
  /* The new end may have closed the gap. If the run ends at 1500, a waiting 1300-1450 is dropped
     and 1400-1600 joins after losing 100 bytes, which moves the end to 1600 for the next round. */
  while ((first = TAILQ_FIRST(&q->ooo_list)) != NULL && TCP_SEQ_LEQ(first->seq, end)) {
    TAILQ_REMOVE(&q->ooo_list, first, link);
    if (TCP_SEQ_GT(first->end, end)) {
      uint32_t trim = end - first->seq;
      trim_rcv_front(first, trim);
      /* Only the trimmed bytes leave total_len; the rest was already counted while out of order. */
      q->total_len -= trim;
      TAILQ_INSERT_TAIL(&q->merged_list, first, link);
      q->merged_len += first->len;
      end = first->end;
    } else {
      q->total_len -= first->len;
      release_rcv_seg(q, first);
    }
  }
  return len;
}

/* Returns the bytes copied, or -2 when nothing is readable. A segment read only in part stays at
   the list head with its front trimmed. */
int dequeue_tcp_seg_copy(struct zsock_rcv_queue *q, uint8_t *buf, int len) {
  if (len <= 0 || q->merged_len == 0) return -2;
  uint32_t n = q->merged_len < (uint64_t)len ? (uint32_t)q->merged_len : (uint32_t)len;
  uint32_t done = 0;
  struct tcp_rcv_seg *seg;
  while (done < n && (seg = TAILQ_FIRST(&q->merged_list)) != NULL) {
    uint32_t m = seg->len < n - done ? seg->len : n - done;
    memcpy(buf + done, seg->data, m);
    done += m;
    if (m == seg->len) {
      TAILQ_REMOVE(&q->merged_list, seg, link);
      release_rcv_seg(q, seg);
    } else {
      trim_rcv_front(seg, m);
    }
  }
  /* head_seq rises by what merged_len loses, so the next expected sequence number stays the same. */
  q->head_seq += done;
  q->merged_len -= done;
  q->total_len -= done;
  return (int)done;
}

void zsock_rcv_queue_discard(struct zsock_rcv_queue *q) {
  struct tcp_rcv_seg *seg;
  while ((seg = TAILQ_FIRST(&q->merged_list)) != NULL) {
    TAILQ_REMOVE(&q->merged_list, seg, link);
    /* The dropped bytes count as read: head_seq moves past them, so out-of-order data behind a gap
       still fits on. */
    q->head_seq += seg->len;
    q->total_len -= seg->len;
    release_rcv_seg(q, seg);
  }
  q->merged_len = 0;
}

/* Hands out whole segments without copying, one per iovec entry, and returns the number filled, or
   -1 when nothing is readable. */
int dequeue_tcp_seg_iov(struct zsock_rcv_queue *q, struct iovec *iov, int iovcnt) {
  if (TAILQ_EMPTY(&q->merged_list)) return -1;
  int n = 0;
  struct tcp_rcv_seg *seg;
  while (n < iovcnt && (seg = TAILQ_FIRST(&q->merged_list)) != NULL) {
    iov[n].iov_base = seg->data;
    iov[n].iov_len = seg->len;
    q->head_seq += seg->len;
    q->merged_len -= seg->len;
    q->total_len -= seg->len;
    TAILQ_REMOVE(&q->merged_list, seg, link);
    rte_mempool_put(q->seg_pool, seg); /* the buffer reference now belongs to the caller */
    n++;
  }
  return n;
}

/* ================= send ================= */

static void payload_buffer_done(void *addr, void *opaque) {
  (void)addr;
  struct zsock_snd_queue *q = opaque;
  /* Runs when a packet mbuf built by tcp_snd_seg_to_mbuf lets go of its bytes. The release order
     pairs with the acquire load in tcp_free_session_resource, which may then free q. */
  __atomic_sub_fetch(&q->inflight, 1, __ATOMIC_RELEASE);
}

struct zsock_snd_queue *zsock_snd_queue_init(struct ustk_manager *ustk, uint32_t init_seq, uint32_t size,
                                             struct tcp_stream *stream) {
  int cpu = ustk->ctx->cpu;
  if (pktmbuf_tx_snd_seg_pool[cpu] == NULL || pktmbuf_tx_payload_pool[cpu] == NULL) {
    USTK_ERRLOG("no send segment or payload pool on cpu %d\n", cpu);
    return NULL;
  }
  struct zsock_snd_queue *q = rte_zmalloc("NULL", sizeof(*q), RTE_CACHE_LINE_SIZE);
  if (q == NULL) {
    USTK_ERRLOG("Faild to allocate tcp send sock\n");
    return NULL;
  }
  /* Three positions describe the queue: head_seq is the oldest unacknowledged byte, sent_end the
     next one to send for the first time, and sent_end + sndq_len the next one to queue. */
  q->sent_end = init_seq;
  q->init_seq = init_seq;
  q->head_seq = init_seq;
  q->size = size;
  q->payload_pool = pktmbuf_tx_payload_pool[cpu];
  q->seg_pool = pktmbuf_tx_snd_seg_pool[cpu];
  q->data_pool = pktmbuf_tx_data_pool[cpu];
  q->stream = stream;
  if (stream != NULL) q->stream_id = stream->id;
  TAILQ_INIT(&q->backlog_list);
  TAILQ_INIT(&q->unsent_list);
  TAILQ_INIT(&q->rtx_list);
  return q;
}

/* The queue can outlive its stream, and zsock_snd_queue_fini then leaves a copy of the callback in
   the queue. */
static const struct ustk_zc_cb *queue_cb(const struct zsock_snd_queue *q) {
  return q->stream != NULL ? &q->stream->zc_cb : &q->zc_cb;
}

/* Gives up a segment's hold on its bytes (see the ownership rules in tcp_zc_buffer.h). */
static void release_snd_seg(struct zsock_snd_queue *q, struct tcp_snd_seg *seg) {
  const struct ustk_zc_cb *cb = queue_cb(q);
  /* Copied bytes live in an mbuf of the stack's own, so freeing it is enough and no callback is
     made. */
  if (!seg->caller_owned) {
    rte_pktmbuf_free((struct rte_mbuf *)seg->buf);
  } else if (seg->kind == SEG_PHBUF) {
    uint32_t left = phbuf_dec_refcnt(seg->buf);
    /* Several segments can share one buffer; only the release of its last reference reports it,
       with the buffer's base address. */
    if (left == 0 && cb->cb != NULL) cb->cb(phbuf_addr_aligned(seg->buf), 0, cb->user_data);
  } else if (cb->cb != NULL) {
    /* Other caller memory is reported per segment: a write cut into three segments calls back
       three times, each with that segment's start. */
    cb->cb(seg->buf, 1, cb->user_data);
  }
}

static void free_snd_seg(struct zsock_snd_queue *q, struct tcp_snd_seg *seg) {
  release_snd_seg(q, seg);
  rte_mempool_put(q->seg_pool, seg);
}

void zsock_snd_queue_fini(struct ustk_manager *ustk, struct zsock_snd_queue *q) {
  if (q == NULL) return;
  /* The stream record may go away first, so what later releases and log lines need is copied out
     before the pointer is cleared. */
  if (q->stream != NULL) {
    q->zc_cb = q->stream->zc_cb;
    q->stream_id = q->stream->id;
    q->stream = NULL;
  }
  /* A copy segment still being filled is on no list yet: queue it so its mbuf goes with the rest. */
  if (q->copy_seg != NULL) TAILQ_INSERT_TAIL(&q->unsent_list, q->copy_seg, link);
  q->copy_seg = NULL;
  q->copy_mbuf = NULL;
  /* Not freed here: packet mbufs still in flight carry q as their callback argument.
     tcp_free_session_resource frees it once inflight is 0. */
  TAILQ_INSERT_TAIL(&ustk->tcp->release_list, q, release_link);
  ustk->tcp->release_cnt++;
}

static void free_snd_queue(struct zsock_snd_queue *q) {
  struct tcp_snd_seg *seg;
  while ((seg = TAILQ_FIRST(&q->unsent_list)) != NULL) {
    TAILQ_REMOVE(&q->unsent_list, seg, link);
    free_snd_seg(q, seg);
  }
  while ((seg = TAILQ_FIRST(&q->rtx_list)) != NULL) {
    TAILQ_REMOVE(&q->rtx_list, seg, link);
    free_snd_seg(q, seg);
  }
  if (!TAILQ_EMPTY(&q->backlog_list)) {
    /* The backlog entry is a member of the queue, not a pool record, so only its hold on the bytes
       is released. */
    TAILQ_REMOVE(&q->backlog_list, &q->backlog, link);
    release_snd_seg(q, &q->backlog);
  }
  rte_free(q);
}

void tcp_free_session_resource(struct ustk_manager *ustk) {
  struct tcp_core *tc = ustk->tcp;
  if (tc == NULL || TAILQ_EMPTY(&tc->release_list)) return;
  struct zsock_snd_queue *q = TAILQ_FIRST(&tc->release_list);
  while (q != NULL) {
    /* Read first, since q may be freed below. */
    struct zsock_snd_queue *next = TAILQ_NEXT(q, release_link);
    if (__atomic_load_n(&q->inflight, __ATOMIC_ACQUIRE) == 0) {
      TAILQ_REMOVE(&tc->release_list, q, release_link);
      tc->release_cnt--;
      free_snd_queue(q);
    }
    q = next;
  }
}

/* Cuts n bytes of caller memory at buf into unsent segments: the bytes queued. */
static uint64_t cut_caller_segments(struct zsock_snd_queue *q, uint8_t *buf, uint64_t n, uint32_t seg_max,
                                    int kind) {
  uint64_t done = 0;
  /* 3000 bytes with seg_max 1400 become segments of 1400, 1400 and 200. When the record pool runs
     dry the loop stops, and the smaller return value tells the caller where to go on. */
  while (done < n) {
    uint32_t m = n - done < seg_max ? (uint32_t)(n - done) : seg_max;
    void *obj = NULL;
    if (rte_mempool_get(q->seg_pool, &obj) != 0) {
      q->stats.tx_snd_seg_error++;
      break;
    }
    struct tcp_snd_seg *seg = obj;
    memset(seg, 0, sizeof(*seg));
    seg->caller_owned = 1;
    seg->kind = kind;
    /* New bytes follow everything queued so far: sent_end 5000 with 2000 unsent bytes gives 7000. */
    seg->seq = q->sent_end + (uint32_t)q->sndq_len;
    seg->data = buf + done;
    seg->buf = buf + done;
    seg->len = m;
    /* One reference per segment, so the buffer is held until the last segment cut from it is
       released. */
    if (kind == SEG_PHBUF) (void)phbuf_add_refcnt(seg->data);
    q->sndq_len += (int32_t)m;
    TAILQ_INSERT_TAIL(&q->unsent_list, seg, link);
    done += m;
  }
  return done;
}

/* Returns 0 when all is queued, -1 when nothing was taken, and -2 when the rest went to the
   backlog, in which case the memory stays in use. The backlog has to be empty on entry, as its
   single record is overwritten. */
int queue_snd_buf(struct zsock_snd_queue *q, uint8_t *buf, uint64_t len, uint32_t seg_max, int kind) {
  if (len == 0) {
    q->stats.tx_length_error++;
    return -1;
  }
  uint32_t space = zsock_snd_free_space(q);
  if (space == 0) {
    q->stats.tx_no_send_window++;
    return -1;
  }
  if (seg_max == 0) seg_max = 1;
  uint64_t n = len < space ? len : space;
  uint64_t done = cut_caller_segments(q, buf, n, seg_max, kind);
  if (done == len) return 0;
  struct tcp_snd_seg *b = &q->backlog;
  memset(b, 0, sizeof(*b));
  /* With len 10000 and room for 6000, segments cover the first 6000 bytes and this entry the
     remaining 4000, numbered right behind them. */
  b->seq = q->sent_end + (uint32_t)q->sndq_len;
  b->len = (uint32_t)(len - done);
  b->data = buf + done;
  b->buf = buf + done;
  b->kind = kind;
  b->caller_owned = 1;
  if (kind == SEG_PHBUF) (void)phbuf_add_refcnt(b->data);
  TAILQ_INSERT_TAIL(&q->backlog_list, b, link);
  return -2;
}

int check_backlog_queue(struct zsock_snd_queue *q, uint32_t seg_max) {
  if (TAILQ_EMPTY(&q->backlog_list)) return 0;
  /* Copied out because queue_snd_buf may fill q->backlog again with a new remainder. */
  struct tcp_snd_seg entry = q->backlog;
  TAILQ_REMOVE(&q->backlog_list, &q->backlog, link);
  /* queue_snd_buf takes fresh references for the segments and any remainder, so the entry's own is
     given up first. On -1 it took none, and the reference and the entry are put back. */
  if (entry.kind == SEG_PHBUF) (void)phbuf_dec_refcnt(entry.data);
  int rc = queue_snd_buf(q, entry.data, entry.len, seg_max, entry.kind);
  if (rc == -1) {
    if (entry.kind == SEG_PHBUF) (void)phbuf_add_refcnt(entry.data);
    q->backlog = entry;
    TAILQ_INSERT_TAIL(&q->backlog_list, &q->backlog, link);
    return -1;
  }
  return TAILQ_EMPTY(&q->backlog_list) ? 0 : -1;
}

static int mbuf_full(const struct rte_mbuf *m, uint32_t seg_max) {
  uint32_t room = (uint32_t)m->data_len + rte_pktmbuf_tailroom(m);
  /* Full at seg_max or at the mbuf's capacity, whichever is smaller: seg_max 1460 with 1000 bytes
     of capacity is full at 1000. */
  uint32_t cap = seg_max < room ? seg_max : room;
  return m->data_len >= cap;
}

static void log_no_mbuf(struct zsock_snd_queue *q, const char *what) {
  struct tcp_stream *s = q->stream;
  uint32_t id = s != NULL ? s->id : q->stream_id;
  USTK_NOTICELOG("stream: %u:%u %s<%p> %lu times can't alloc %s.<sock:%p>\n", id >> 24, id & 0xFFFFFFU,
                 strcmp(what, "mbuf") == 0 ? "snd_data_pool" : "snd_seg_pool",
                 strcmp(what, "mbuf") == 0 ? (void *)q->data_pool : (void *)q->seg_pool,
                 (unsigned long)(strcmp(what, "mbuf") == 0 ? q->stats.tx_no_nbuf : q->stats.tx_snd_seg_error),
                 what, s != NULL ? s->socket : NULL);
}

/* Copies one buffer of a write and packs small buffers together. With seg_max 1460, two buffers of
   1000 give segments of 1460 and 540; between the calls the partial one waits in copy_seg. Returns
   the bytes taken, which is less than len when the window or a pool runs out. */
int queue_snd_buf_merge_copy(struct zsock_snd_queue *q, const uint8_t *data, uint32_t len, int iov_index,
                             int iov_count, uint32_t seg_max) {
  if (len == 0) {
    q->stats.tx_length_error++;
    return 0;
  }
  uint32_t space = zsock_snd_free_space(q);
  if (space == 0) {
    q->stats.tx_no_send_window++;
    return 0;
  }
  if (seg_max == 0) seg_max = 1;
  uint32_t n = len < space ? len : space;
  uint32_t done = 0;
  /* A write's first bytes always open a segment of their own: copy_seg may belong to an earlier write. */
  int fresh = iov_index == 0 || q->copy_seg == NULL || q->copy_mbuf == NULL;
  if (iov_index == 0 && q->copy_seg != NULL) {
    /* an earlier write stopped before its last buffer: its segment is complete as it is */
    TAILQ_INSERT_TAIL(&q->unsent_list, q->copy_seg, link);
    q->copy_seg = NULL;
    q->copy_mbuf = NULL;
  }
  while (done < n) {
    if (fresh || q->copy_mbuf == NULL || mbuf_full(q->copy_mbuf, seg_max)) {
      fresh = 0;
      if (q->data_pool == NULL) {
        q->stats.tx_no_nbuf++;
        return (int)done;
      }
      struct rte_mbuf *m = rte_pktmbuf_alloc(q->data_pool);
      if (m == NULL) {
        q->stats.tx_no_nbuf++;
        log_no_mbuf(q, "mbuf");
        return (int)done;
      }
      void *obj = NULL;
      if (rte_mempool_get(q->seg_pool, &obj) != 0) {
        q->stats.tx_snd_seg_error++;
        /* The mbuf came first, so it goes back when no record can be had. */
        rte_pktmbuf_free(m);
        log_no_mbuf(q, "seg");
        return (int)done;
      }
      m->data_off = RTE_PKTMBUF_HEADROOM < m->buf_len ? RTE_PKTMBUF_HEADROOM : 0;
      struct tcp_snd_seg *seg = obj;
      memset(seg, 0, sizeof(*seg));
      seg->seq = q->sent_end + (uint32_t)q->sndq_len;
      seg->buf = m;
      seg->data = rte_pktmbuf_mtod(m, uint8_t *);
      /* kind decides how the physical address is looked up on sending. caller_owned stays 0 from
         the memset, so the release frees the mbuf instead of calling back. */
      seg->kind = is_phbuf_mem(seg->data, 1) ? SEG_PHBUF : SEG_EXTERN;
      q->copy_mbuf = m;
      q->copy_seg = seg;
    }
    struct rte_mbuf *m = q->copy_mbuf;
    uint32_t room = rte_pktmbuf_tailroom(m);
    uint32_t to_cap = seg_max > m->data_len ? seg_max - m->data_len : 0;
    uint32_t k = n - done;
    if (k > to_cap) k = to_cap;
    if (k > room) k = room;
    memcpy(rte_pktmbuf_mtod_offset(m, uint8_t *, m->data_len), data + done, k);
    m->data_len = (uint16_t)(m->data_len + k);
    m->pkt_len += k;
    q->copy_seg->len += k;
    /* Counted even while the segment waits in the copy slot, so the next segment's sequence number
       comes out right. */
    q->sndq_len += (int32_t)k;
    done += k;
    int last = iov_index + 1 >= iov_count;
    /* A segment leaves the copy slot once full, at the write's end, or when the window stops the write
     * early: its bytes already count in sndq_len. */
    if (mbuf_full(m, seg_max) || (done == n && (last || n < len))) {
      TAILQ_INSERT_TAIL(&q->unsent_list, q->copy_seg, link);
      q->copy_seg = NULL;
      q->copy_mbuf = NULL;
    }
  }
  return (int)done;
}

/* Feeds the remaining iovecs of a write into the queue. Returns 0 only when none were pending on
   entry; a call that handled some returns -1 even if it reached the last. */
int check_outstanding_iovs(struct zsock_snd_queue *q, uint32_t seg_max) {
  if (q->iov_next >= q->iov_count) return 0;
  q->stats.tx_outstanding++;
  while (q->iov_next < q->iov_count) {
    struct iovec *v = &q->iovs[q->iov_next];
    if (v->iov_base == NULL || v->iov_len == 0) {
      USTK_ERRLOG("invalid iov, skipped\n");
      q->iov_next++;
      continue;
    }
    if (v->iov_len > UINT32_MAX) {
      USTK_ERRLOG("invalid iov, length error, skipped\n");
      q->iov_next++;
      continue;
    }
    int kind = is_phbuf_mem(v->iov_base, v->iov_len) ? SEG_PHBUF : SEG_EXTERN;
    int rc = queue_snd_buf(q, v->iov_base, v->iov_len, seg_max, kind);
    /* On -1 nothing was taken and the same iovec is tried again later. On -2 its rest sits in the
       backlog, so it counts as done, but the loop has to stop because the backlog holds one entry
       only. */
    if (rc == -1) break;
    q->iov_next++;
    if (rc == -2) break;
  }
  return -1;
}

/* Keeps the first pos bytes in old and puts the rest into new_seg right behind it: seq 5000, len
   3000, pos 1200 gives 5000 with 1200 bytes and 6200 with 1800. On failure new_seg goes back to
   the pool and old is unchanged. */
int split_snd_seg(struct zsock_snd_queue *q, struct tcp_snd_seg *old, struct tcp_snd_seg *new_seg, uint32_t pos,
                  int list) {
  uint32_t tail = old->len - pos;
  memset(new_seg, 0, sizeof(*new_seg));
  new_seg->seq = old->seq + pos;
  new_seg->len = tail;
  /* Caller memory in a phbuf is shared by both parts under an extra reference; in the other cases
     the tail is copied into a new mbuf. */
  if (old->kind == SEG_PHBUF && old->caller_owned) {
    new_seg->data = old->data + pos;
    new_seg->buf = new_seg->data;
    (void)phbuf_add_refcnt(new_seg->data);
  } else {
    struct rte_mbuf *m = q->data_pool != NULL ? rte_pktmbuf_alloc(q->data_pool) : NULL;
    /* The tail has to fit one mbuf; if it does not, the split fails just like a failed allocation. */
    if (m == NULL || rte_pktmbuf_tailroom(m) < tail) {
      if (m != NULL) rte_pktmbuf_free(m);
      rte_mempool_put(q->seg_pool, new_seg);
      q->stats.tx_no_nbuf++;
      struct tcp_stream *s = q->stream;
      uint32_t id = s != NULL ? s->id : q->stream_id;
      USTK_NOTICELOG("stream: %u:%u snd_data_pool<%p> %lu times can't alloc mbuf.<sock:%p,old:%p>\n", id >> 24,
                     id & 0xFFFFFFU, (void *)q->data_pool, (unsigned long)q->stats.tx_no_nbuf,
                     s != NULL ? s->socket : NULL, (void *)old);
      return -1;
    }
    memcpy(rte_pktmbuf_mtod(m, uint8_t *), old->data + pos, tail);
    m->data_len = (uint16_t)tail;
    m->pkt_len = tail;
    new_seg->buf = m;
    new_seg->data = rte_pktmbuf_mtod(m, uint8_t *);
    if (!old->caller_owned) {
      struct rte_mbuf *om = old->buf;
      /* The copied tail is cut from the old mbuf too, so its lengths match old->len. */
      om->data_len = (uint16_t)(om->data_len - tail);
      om->pkt_len -= tail;
    }
  }
  new_seg->kind = old->kind;
  /* A tail copied out of caller memory is copied bytes from now on: its data mbuf is released (freed,
   * no callback) and sent like any other copy. */
  new_seg->caller_owned = old->kind == SEG_PHBUF ? old->caller_owned : 0;
  old->len = pos;
  struct tcp_snd_seg_list *l = list == 2 ? &q->rtx_list : &q->unsent_list;
  TAILQ_INSERT_AFTER(l, old, new_seg, link);
  return 0;
}

static struct tcp_snd_seg *split_at(struct zsock_snd_queue *q, struct tcp_snd_seg *seg, uint32_t maxlen, int list) {
  void *obj = NULL;
  if (rte_mempool_get(q->seg_pool, &obj) != 0) {
    q->stats.tx_snd_seg_error++;
    return NULL;
  }
  if (split_snd_seg(q, seg, obj, maxlen, list) != 0) return NULL;
  return seg;
}

/* For new data (rtx 0) seq is ignored and the first unsent segment is unlinked, so the caller has
   to file it with enqueue_to_retrans_queue or return it with push_seg_back. A retransmitted
   segment stays on rtx_list, and the byte counts do not change. */
struct tcp_snd_seg *xmit_pkt(struct zsock_snd_queue *q, uint32_t seq, uint32_t maxlen, int rtx) {
  if (maxlen == 0) return NULL;
  if (!rtx) {
    struct tcp_snd_seg *seg = TAILQ_FIRST(&q->unsent_list);
    if (seg == NULL) return NULL;
    if (maxlen < seg->len) {
      q->stats.tx_split_snd_seg++;
      if (split_at(q, seg, maxlen, 1) == NULL) return NULL;
    }
    TAILQ_REMOVE(&q->unsent_list, seg, link);
    q->sent_end += seg->len;
    q->sndq_len -= (int32_t)seg->len;
    return seg;
  }
  struct tcp_snd_seg *seg;
  TAILQ_FOREACH(seg, &q->rtx_list, link) {
    /* The unsigned difference tests both bounds at once: in a segment at 5000 with 1000 bytes,
       5400 gives 400 and matches, while 4900 wraps to a huge value and does not. */
    if (seq - seg->seq < seg->len) break;
  }
  if (seg == NULL) return NULL;
  if (seq != seg->seq) {
    /* a rewind inside a segment: send from seq on, as a segment of its own */
    q->stats.tx_split_rtx_seg++;
    if (split_at(q, seg, seq - seg->seq, 2) == NULL) return NULL;
    /* After the split seg holds the part before seq, and its successor starts exactly at seq. */
    seg = TAILQ_NEXT(seg, link);
  }
  if (maxlen < seg->len) {
    q->stats.tx_split_rtx_seg++;
    if (split_at(q, seg, maxlen, 2) == NULL) return NULL;
  }
  return seg;
}

/* Undoes xmit_pkt for new data. It has to be the segment taken last, because sent_end is set back
   to its start. */
int push_seg_back(struct zsock_snd_queue *q, struct tcp_snd_seg *seg) {
  TAILQ_INSERT_HEAD(&q->unsent_list, seg, link);
  q->sent_end = seg->seq;
  q->sndq_len += (int32_t)seg->len;
  return (int)seg->len;
}

int enqueue_to_retrans_queue(struct zsock_snd_queue *q, struct tcp_snd_seg *seg) {
  struct tcp_snd_seg *last = TAILQ_LAST(&q->rtx_list, tcp_snd_seg_list);
  /* Usual case: the segment continues the list. Otherwise it is inserted in sequence order and
     head_seq is taken from the first entry again. */
  if (last != NULL && last->seq + last->len == seg->seq) {
    TAILQ_INSERT_TAIL(&q->rtx_list, seg, link);
  } else {
    struct tcp_snd_seg *cur;
    TAILQ_FOREACH(cur, &q->rtx_list, link) {
      if (TCP_SEQ_GT(cur->seq, seg->seq)) break;
    }
    if (cur != NULL) {
      TAILQ_INSERT_BEFORE(cur, seg, link);
    } else {
      TAILQ_INSERT_TAIL(&q->rtx_list, seg, link);
    }
    q->head_seq = TAILQ_FIRST(&q->rtx_list)->seq;
  }
  q->rtxq_len += (int32_t)seg->len;
  return (int)seg->len;
}

/* Releases acknowledged bytes from the front and returns how many. With two segments of 1000, 1500
   acknowledged bytes free the first and leave the second with its last 500. */
int dequeue_retrans_queue(struct zsock_snd_queue *q, uint32_t acked_len) {
  /* An acknowledgement may cover more than this list holds; the excess is cut off. */
  uint32_t n = q->rtxq_len > 0 && acked_len > (uint32_t)q->rtxq_len ? (uint32_t)q->rtxq_len : acked_len;
  if (q->rtxq_len <= 0) n = 0;
  uint32_t left = n;
  struct tcp_snd_seg *seg;
  while (left > 0 && (seg = TAILQ_FIRST(&q->rtx_list)) != NULL) {
    uint32_t m = left < seg->len ? left : seg->len;
    /* seg->buf is left alone: releasing the segment needs the original address or mbuf. */
    seg->data += m;
    seg->seq += m;
    seg->len -= m;
    q->rtxq_len -= (int32_t)m;
    q->head_seq += m;
    left -= m;
    if (seg->len == 0) {
      TAILQ_REMOVE(&q->rtx_list, seg, link);
      free_snd_seg(q, seg);
    } else if (!seg->caller_owned) {
      struct rte_mbuf *mb = seg->buf;
      /* A copied segment's mbuf start has to follow seg->data; caller memory has no mbuf to
         adjust. */
      rte_pktmbuf_adj(mb, (uint16_t)m);
    }
  }
  return (int)(n - left);
}

/* Wraps the segment's bytes in a packet mbuf without copying, so they must stay in place until the
   mbuf is freed. seg->len has to fit the 16-bit mbuf length. Returns null when the pool is empty
   or its private area is too small. */
struct rte_mbuf *tcp_snd_seg_to_mbuf(struct zsock_snd_queue *q, struct tcp_snd_seg *seg) {
  struct rte_mbuf *m = rte_pktmbuf_alloc(q->payload_pool);
  if (m == NULL) return NULL;
  /* The shared info lives in the mbuf's private area, so it lasts as long as the mbuf and needs no
     allocation of its own. */
  struct rte_mbuf_ext_shared_info *shinfo = rte_mbuf_to_priv(m);
  if (rte_pktmbuf_priv_size(q->payload_pool) < sizeof(*shinfo)) {
    rte_pktmbuf_free(m);
    return NULL;
  }
  shinfo->free_cb = payload_buffer_done;
  shinfo->fcb_opaque = q;
  rte_mbuf_ext_refcnt_set(shinfo, 1);
  rte_iova_t iova = seg->kind == SEG_PHBUF ? (rte_iova_t)phbuf_get_phy(seg->data) : (rte_iova_t)phtcp_vtophys(seg->data);
  rte_pktmbuf_attach_extbuf(m, seg->data, iova, (uint16_t)seg->len, shinfo);
  m->data_off = 0;
  /* Set after the attach, which resets data_len to 0. */
  m->data_len = (uint16_t)seg->len;
  m->pkt_len = seg->len;
  /* Balanced by payload_buffer_done; while the count is above 0, tcp_free_session_resource keeps
     the queue. */
  __atomic_add_fetch(&q->inflight, 1, __ATOMIC_ACQ_REL);
  return m;
}
