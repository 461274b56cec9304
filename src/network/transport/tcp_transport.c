/* What both TCP transports share: the io header and the send queue, the receive state machine over the
 * library's receive descriptors, channel sets, the setup record, the per-worker job ring, the requests to the
 * connection thread and the deferred free of a closed channel. The socket calls are the transport's
 * (tcp_io_ops).
 *
 * A peer's bytes are hostile: a header is checked (magic, metadata length against the meta block, payload
 * length against what a buffer can hold) before anything is allocated for it; a channel names its endpoint
 * only through the control connection's port and peer address; a peer that stops reading holds at most 33
 * records of its channel; a peer that sends nothing holds nothing but its socket.
 *
 * Threading: see tcp_internal.h. */
#include <arpa/inet.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "network/transport/tcp_internal.h"
#include "network/transport/yv_eventfd.h"

/* Time stamps are taken only while this flag is set. A record or descriptor that began its path
   with the flag off carries zero stamps, which lat_add skips, so the flag may change at run time. */
static bool stats_on(const yv_ctx *ctx) {
  return (__atomic_load_n(&ctx->stat_flags, __ATOMIC_ACQUIRE) & YV_STAT_POLLER) != 0;
}

/* Returns 0 when the clock cannot be read. Zero means "no stamp" to lat_add, so a clock failure
   costs one latency sample and nothing else. */
static uint64_t stamp_ns(void) {
  uint64_t ns = yv_perf_now_ns();
  if (ns == 0) YV_LOG(YV_LOG_ERROR, "failed to get monotonic clock time\n");
  return ns;
}

static bool is_ulex(const TcpSock_t *s) { return s->io->type == YV_TRANSPORT_ULEX; }

static void log_build_failed(const TcpSock_t *s) {
  if (is_ulex(s))
    YV_LOG(YV_LOG_ERROR, "ulex build send msg failed.\n");
  else
    YV_LOG(YV_LOG_ERROR, "posix sock build send msg failed.\n");
}

/* The endpoint's counter block for a domain holds one slot per worker, indexed by worker id. NULL
   means there is nothing to count into: no endpoint, a domain beyond YV_MAX_DOMAINS or a block
   that was not set up. Callers test for it. */
static yv_io_counters *ep_counters(yv_ep *ep, int d, const yv_worker *wk) {
  if (ep == NULL || d >= YV_MAX_DOMAINS || ep->counters[d] == NULL) return NULL;
  return &ep->counters[d][wk->id];
}

/* ---- latency ---------------------------------------------------------------------------------------- */

int tcp_lat_bucket(uint64_t ns) {
  /* Inclusive upper bounds in nanoseconds, ascending, which the first-match search below depends
     on: 5000 falls into bucket 0, 5001 into bucket 1, and 2000001 passes every bound and lands in
     the last bucket. The column titles and widths in dump_worker must follow any change here. */
  static const uint64_t bounds[TCP_LAT_BUCKETS - 1] = {
      5000, 10000, 20000, 50000, 100000, 200000, 300000, 400000, 500000, 700000, 1000000, 1500000, 2000000};
  for (int i = 0; i < TCP_LAT_BUCKETS - 1; i++)
    if (ns <= bounds[i]) return i;
  return TCP_LAT_BUCKETS - 1;
}

/* Adds one sample unless either stamp is missing. An end before its start counts as 0 ns and goes
   to the first bucket, where the unsigned difference would otherwise wrap to a huge value and land
   in the last. */
static void lat_add(TcpWrkPriv_t *tp, int kind, uint64_t from, uint64_t to) {
  if (from == 0 || to == 0) return;
  tp->lat[kind][tcp_lat_bucket(to > from ? to - from : 0)]++;
}

/* ---- send path -------------------------------------------------------------------------------------- */

int tcp_post_send(yv_ctx *ctx, yv_worker *wk, TcpSock_t *s, yv_send_desc *desc, BufVectorT *msg, Mode *mode) {
  /* Queues one message and returns 0 once it is queued, not once it is sent; the outcome reaches
     the endpoint's send callback through tcp_tx_done_dispatch. The vector entries are copied but
     the bytes they point to are not, so the message buffers must stay valid until that callback. */
  if (ctx == NULL || s == NULL || msg == NULL || wk == NULL) {
    YV_LOG(YV_LOG_ERROR, "Invalid entry parameter.<%p,%p,%p,%p>\n", (void *)ctx, (void *)s, (void *)msg,
           (void *)wk);
    return YV_ERR_INVALID_PARAM;
  }
  /* The worker's lists and the channel's pending count are changed here without a lock, so only
     the worker that owns the channel may post on it. */
  if (s->worker != wk) {
    YV_LOG(YV_LOG_ERROR, "Invalid entry parameter.<sock->worker %p, wrk %p>\n", (void *)s->worker,
           (void *)wk);
    return YV_ERR_INVALID_PARAM;
  }
  /* tcp_close_channel sets this flag before it runs application callbacks and cancels the queue. A
     send posted from such a callback is refused here and so cannot slip in behind the cancel. */
  if (s->tcp_flags & TCPF_CLOSING) return YV_ERR_CONN_ERROR;
  TcpWrkPriv_t *tp = tcp_wrk_priv(wk, s->io->priv);
  if (tp == NULL) {
    if (!is_ulex(s)) YV_LOG(YV_LOG_ERROR, "Invalid entry parameter.wrk->priv[YV_PRIV_KERNEL_TCP] is null.\n");
    return YV_ERR_INVALID_PARAM;
  }
  /* The test comes before the increment, so a channel can hold one record more than
     TCP_MAX_PENDING. The flush tries to make room for a later attempt, but this message is refused
     either way and stays with the caller. */
  if (s->pending > TCP_MAX_PENDING) {
    tcp_tx_flush(ctx, wk, tp);
    return is_ulex(s) ? YV_ERR_HW_SEND : YV_ERR_SQ_FULL;
  }
  int n = msg->iov_num;
  /* Entry 0 is the metadata and is counted on its own in the header; only the entries from 1 on
     are payload. With entries of 64, 4096 and 512 bytes, data_len becomes 4608. */
  uint64_t data_len = 0;
  for (int i = 1; i < n; i++) data_len += msg->iov[i].iov_len;
  /* Lengths the header cannot carry would desynchronise the stream. */
  if (mode == NULL || n < 1 || msg->iov == NULL || msg->iov[0].iov_len > UINT16_MAX ||
      data_len > UINT32_MAX) {
    log_build_failed(s);
    return YV_ERR_HW_SEND;
  }
  /* The working vector, one entry longer than the message because the io header goes in front.
     tx_advance edits it as bytes leave, which is why the record keeps a second copy in orig_iov. */
  struct iovec *iov = (struct iovec *)malloc((size_t)(n + 1) * sizeof(*iov));
  if (iov == NULL) {
    if (is_ulex(s))
      YV_LOG(YV_LOG_ERROR, "ulex failed to alloc memory for new iovec.<wrk%u,ch:%p>\n", (unsigned)wk->id,
             (void *)s);
    return YV_ERR_NOMEM;
  }
  /* The header has its own allocation because a write may finish long after this call returns.
     tcp_tx_done_dispatch frees it together with the record. */
  TcpIoHdr_t *hdr = (TcpIoHdr_t *)calloc(1, sizeof(*hdr));
  if (hdr == NULL) {
    free(iov);
    log_build_failed(s);
    return YV_ERR_HW_SEND;
  }
  /* The zeroed allocation matters: sent starts at 0, and t_post and t_written stay 0, meaning no
     stamp, when statistics are off. The untouched vector copy lies behind the record in the same
     block. */
  TcpTxIo_t *rec = (TcpTxIo_t *)calloc(1, sizeof(*rec) + (size_t)(n + 1) * sizeof(struct iovec));
  if (rec == NULL) {
    free(hdr);
    free(iov);
    return YV_ERR_NOMEM;
  }
  hdr->ucSrcWorker = (uint8_t)wk->id;
  hdr->ucDstWorker = (uint8_t)mode->remote_sub_queue;
  hdr->ucPrimary = s->head.tp_byte != 0 ? 1 : 0;
  /* The control connection's client port is what lets the accepting side tie this data connection
     to an endpoint (see find_ep). Without an endpoint the field is 0. */
  hdr->usEpPort = s->head.ep != NULL ? s->head.ep->ctrl_port : 0;
  hdr->usMetaLen = (uint16_t)msg->iov[0].iov_len;
  hdr->uiDataLen = (uint32_t)data_len;
  hdr->uiMagic = TCP_MAGIC;
  iov[0].iov_base = hdr;
  iov[0].iov_len = TCP_HDR_LEN;
  memcpy(&iov[1], msg->iov, (size_t)n * sizeof(*iov));
  rec->channel = s;
  rec->tx_desc = desc;
  rec->domain = s->head.domain;
  rec->total = TCP_HDR_LEN + msg->iov[0].iov_len + data_len;
  rec->iov = iov;
  rec->iov_cnt = n + 1;
  rec->orig_cnt = n + 1;
  /* Copied only after entry 0 points at the header: orig_iov[0] is the pointer the header is later
     freed through. */
  memcpy(rec->orig_iov, iov, (size_t)(n + 1) * sizeof(*iov));
  yv_list_add_tail(&tp->tx_list, &rec->link);
  tp->tx_io_queued_cnt++;
  s->pending++;
  if (stats_on(ctx)) rec->t_post = stamp_ns();
  /* Below this threshold the record just waits on tx_list for a later flush, which lets several
     posts share one pass over the list. */
  if (tp->tx_io_queued_cnt > TCP_FLUSH_AT) tcp_tx_flush(ctx, wk, tp);
  return 0;
}

/* Moves the working vector past n bytes that the last write took; n is that write's count, not the
   running total. Used-up entries stay in place with length 0, so iov_cnt need not change. With
   lengths 10, 20, 30 and n = 15, the first becomes 0 and the second starts 5 bytes later with 15
   left. */
static void tx_advance(TcpTxIo_t *rec, uint64_t n) {
  for (int i = 0; i < rec->iov_cnt && n > 0; i++) {
    struct iovec *v = &rec->iov[i];
    if (v->iov_len == 0) continue;
    if (n >= v->iov_len) {
      n -= v->iov_len;
      v->iov_len = 0;
    } else {
      v->iov_base = (char *)v->iov_base + n;
      v->iov_len -= n;
      n = 0;
    }
  }
}

/* Moves a record from tx_list to done_list and lowers both counts with it. The send callback is
   not called here: application code must not run while tcp_tx_flush is still walking the list. */
static void tx_finish(yv_ctx *ctx, TcpWrkPriv_t *tp, TcpTxIo_t *rec, int32_t status) {
  yv_list_del(&rec->link);
  rec->status = status;
  rec->channel->pending--;
  tp->tx_io_queued_cnt--;
  yv_list_add_tail(&tp->done_list, &rec->link);
  if (stats_on(ctx)) rec->t_written = stamp_ns();
}

/* Makes one bounded pass over the worker's queue, oldest record first, and writes what the sockets
   accept. Finished and failed records move to done_list; the others keep their place and so their
   order within a channel. */
void tcp_tx_flush(yv_ctx *ctx, yv_worker *wk, TcpWrkPriv_t *tp) {
  (void)wk;
  if (yv_list_empty(&tp->tx_list)) return;
  int i = 0;
  /* Clears the visited mark on the channels of every record the second loop can reach, hence the
     same scan limit in both. A mark left over from the previous flush would keep a partly written
     channel from being tried at all. */
  for (yv_list *p = tp->tx_list.next; p != &tp->tx_list && i < TCP_FLUSH_SCAN; p = p->next, i++)
    YV_CONTAINER_OF(p, TcpTxIo_t, link)->channel->tcp_flags &= (uint16_t)~TCPF_TX_VISITED;
  i = 0;
  /* The limit counts records looked at, skipped ones included, so one flush stays bounded even
     behind many blocked channels. The successor is read first because tx_finish relinks the record
     onto another list. */
  for (yv_list *p = tp->tx_list.next; p != &tp->tx_list && i < TCP_FLUSH_SCAN; i++) {
    yv_list *next = p->next;
    TcpTxIo_t *rec = YV_CONTAINER_OF(p, TcpTxIo_t, link);
    TcpSock_t *s = rec->channel;
    p = next;
    /* One attempt per channel and flush once a write came back short: later records of the channel must
     * not overtake the one in progress. */
    if (!(s->tcp_flags & TCPF_CONNECTED) || !tcp_has_sock(s) ||
        ((s->tcp_flags & TCPF_TX_PARTIAL) && (s->tcp_flags & TCPF_TX_VISITED)))
      continue;
    s->tcp_flags |= TCPF_TX_VISITED;
    ssize_t n = s->io->writev(s, rec->iov, rec->iov_cnt);
    if (n < 0) {
      /* Nothing was written, but the channel is marked like one with a short write: its later
         records are passed over in this flush, and the next flush starts again with this record. */
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) {
        s->tcp_flags |= TCPF_TX_PARTIAL;
        continue;
      }
      s->snd_error_cnt++;
      tp->tx_drop_io_cnt++;
      YV_LOG_RATE(ctx, 1000000, 8, YV_LOG_ERROR, "%s ch %p write failed, errno %d.\n", s->io->name, (void *)s,
                  errno);
      /* The failed record goes to done_list, and tcp_tx_done_dispatch closes the channel when it
         gets there. The pass ends here; whatever is still queued, for other channels too, waits
         for a later flush. */
      tx_finish(ctx, tp, rec, YV_ERR_TCP_WRITE);
      return;
    }
    rec->sent += (uint64_t)n;
    /* A short write, say 100 of 300 bytes, leaves the record queued with its vector moved on by
       100, so that the next flush continues at byte 100 and the header is not sent twice. */
    if (rec->sent < rec->total) {
      s->tcp_flags |= TCPF_TX_PARTIAL;
      tx_advance(rec, (uint64_t)n);
      continue;
    }
    s->tcp_flags &= (uint16_t)~TCPF_TX_PARTIAL;
    s->sndIO++;
    tp->tx_io_done_cnt++;
    tx_finish(ctx, tp, rec, 0);
  }
}

/* Moves the channel's unsent and partly sent records to done_list with YV_ERR_CONN_CLOSED. The
   callbacks have not run when this returns: the caller must follow with tcp_tx_done_dispatch, as
   tcp_close_channel does. */
void tcp_tx_cancel(TcpWrkPriv_t *tp, TcpSock_t *s) {
  yv_list *p = tp->tx_list.next;
  while (p != &tp->tx_list) {
    yv_list *next = p->next;
    TcpTxIo_t *rec = YV_CONTAINER_OF(p, TcpTxIo_t, link);
    if (rec->channel == s) {
      yv_list_del(&rec->link);
      rec->status = YV_ERR_CONN_CLOSED;
      s->pending--;
      tp->tx_io_queued_cnt--;
      yv_list_add_tail(&tp->done_list, &rec->link);
    }
    p = next;
  }
}

/* Reports each finished record to the endpoint's send callback, closes the channel of a failed one
   and frees the record. Success and failure both reach the callback, so a message that
   tcp_post_send accepted is answered through here in either case. */
void tcp_tx_done_dispatch(yv_ctx *ctx, yv_worker *wk, TcpWrkPriv_t *tp) {
  /* A failed record closes its channel, whose close dispatches again: records are taken one at a time from
   * the head so that the nested run and this one never hold the same record. */
  while (!yv_list_empty(&tp->done_list)) {
    TcpTxIo_t *rec = YV_CONTAINER_OF(tp->done_list.next, TcpTxIo_t, link);
    yv_list_del(&rec->link);
    TcpSock_t *s = rec->channel;
    yv_ep *ep = s->head.ep;
    if (rec->status == 0) {
      wk->stat_tx_done++;
      if (rec->domain < YV_MAX_DOMAINS) wk->counters[rec->domain].tx_done++;
      yv_io_counters *c = ep_counters(ep, (int)rec->domain, wk);
      if (c != NULL) c->tx_done++;
    }
    if (stats_on(ctx)) {
      uint64_t now = stamp_ns();
      lat_add(tp, TCP_LAT_TX_SEND, rec->t_post, rec->t_written);
      lat_add(tp, TCP_LAT_TX_DONE, rec->t_post, now);
    }
    /* The callback pointer is loaded once, and that one value is both tested and called, so a
       concurrent change between test and call cannot turn it into a null call. */
    yv_send_cb cb = ep != NULL ? __atomic_load_n(&ep->send_cb, __ATOMIC_ACQUIRE) : NULL;
    if (cb != NULL)
      cb((uint64_t)(uintptr_t)ep, rec->tx_desc != NULL ? rec->tx_desc->send_ctx : NULL,
         (uint32_t)rec->status);
    if (rec->status != 0) s->io->close(ctx, s);
    /* The header is freed through the untouched copy, since tx_advance may have moved
       iov[0].iov_base into the middle of the allocation. */
    free(rec->orig_iov[0].iov_base);
    free(rec->iov);
    free(rec);
  }
}

/* The worker's section of a statistics dump: the counters after `head` (the transport's first words), then
 * the four latency histograms. */
static int dump_worker(void *a, void *b, void *c, void *d, int priv, const char *head) {
  yv_worker *wk = (yv_worker *)a;
  char *buf = (char *)b;
  int *cap = (int *)c;
  int *used = (int *)d;
  if (wk == NULL || buf == NULL || cap == NULL || used == NULL || *used >= *cap) return YV_HOOK_CONTINUE;
  TcpWrkPriv_t *tp = tcp_wrk_priv(wk, priv);
  if (tp == NULL) return YV_HOOK_CONTINUE;
  /* All output is appended at *used and must fit into what is left. snprintf returns the length it
     would have needed, so n can exceed room; each loop below checks that before it forms another
     pointer or remaining size. */
  size_t room = (size_t)(*cap - *used);
  char *out = buf + *used;
  int n = snprintf(out, room,
                   "%s tcp_flow:%u,borrow_wr_cnt:%u,tx_io_queued_cnt:%llu,tx_io_done_cnt:%llu,"
                   "tx_drop_io_cnt:%llu;rx_io_queued_cnt:%llu,rx_io_done_cnt:%llu,rx_drop_io_cnt:%llu,"
                   "inflight_rx_wr:%llu.\nlatency: <=5us  |  6-10us  |  11-20us  |  21-50us  |  51-100us  |  "
                   "101-200us  |  201-300us  |  301-400us  |  401-500us  |  501-700us  |  701-1000us  |  "
                   "1001-1500us  |  1501-2000us  |  >2ms\n",
                   head, (unsigned)__atomic_load_n(&tp->tcp_flow, __ATOMIC_RELAXED), (unsigned)tp->borrow_wr_cnt,
                   (unsigned long long)tp->tx_io_queued_cnt, (unsigned long long)tp->tx_io_done_cnt,
                   (unsigned long long)tp->tx_drop_io_cnt, (unsigned long long)tp->rx_io_queued_cnt,
                   (unsigned long long)tp->rx_io_done_cnt, (unsigned long long)tp->rx_drop_io_cnt,
                   (unsigned long long)tp->inflight_rx_wr);
  static const char *const names[4] = {"tx_send", "tx_done", "rx_recv", "rx_done"};
  /* Column widths chosen to sit under the titles printed above, one per bucket. The last column
     ends the line instead of adding a comma. */
  static const int widths[TCP_LAT_BUCKETS] = {8, 10, 11, 11, 12, 13, 13, 13, 13, 13, 14, 15, 15, 10};
  for (int k = 0; k < 4 && n >= 0 && (size_t)n < room; k++) {
    n += snprintf(out + n, room - (size_t)n, "%s:", names[k]);
    for (int i = 0; i < TCP_LAT_BUCKETS && n >= 0 && (size_t)n < room; i++)
      n += snprintf(out + n, room - (size_t)n, i + 1 < TCP_LAT_BUCKETS ? "%*llu," : "%*llu\n", widths[i],
                    (unsigned long long)tp->lat[k][i]);
  }
  /* A format error leaves *used as it was, which hides the partial text. On truncation only what
     really fits is added: with room 100 and a needed length of 130, *used grows by 99 and the next
     writer starts on the terminating zero. */
  if (n < 0) return YV_HOOK_CONTINUE;
  *used += (size_t)n < room ? n : (int)room - 1;
  return YV_HOOK_CONTINUE;
}

/* The heading is built before dump_worker checks its arguments, so a null worker has to be caught
   here as well. The two hooks differ in the heading and in which private slot of the worker they
   read. */
int tcp_dump_worker_hook(void *a, void *b, void *c, void *d, void *e) {
  (void)e;
  char head[32];
  snprintf(head, sizeof(head), "\nwork[%u] posix", a != NULL ? (unsigned)((yv_worker *)a)->id : 0u);
  return dump_worker(a, b, c, d, YV_PRIV_KERNEL_TCP, head);
}

int ulex_dump_worker_hook(void *a, void *b, void *c, void *d, void *e) {
  (void)e;
  char head[32];
  snprintf(head, sizeof(head), "work[%u] ulex", a != NULL ? (unsigned)((yv_worker *)a)->id : 0u);
  return dump_worker(a, b, c, d, YV_PRIV_USER_TCP, head);
}

/* ---- receive descriptors ---------------------------------------------------------------------------- */

static yv_rx_desc *desc_of(yv_list *link) { return YV_CONTAINER_OF(link, yv_rx_desc, link); }

/* The buffer handle and the inline data address of a descriptor with a separate buffer. */
static yv_buf_t *desc_buf(const yv_rx_desc *d) {
  /* attach stores this handle only for a payload longer than ctx->raw_len. For a shorter one the
     same bytes hold the receive times, so a caller must compare raw_len before using either of
     these two helpers. */
  yv_buf_t *b;
  memcpy(&b, d->tp + 8, sizeof(b));
  return b;
}
static void *desc_inline(const yv_rx_desc *d) {
  void *p;
  memcpy(&p, d->tp, sizeof(p));
  return p;
}
/* The two receive times: in the descriptor, or in the idle inline area while a separate buffer is used. */
static uint64_t *desc_times(yv_ctx *ctx, yv_rx_desc *d) {
  /* The choice rests on desc->raw_len. It must already hold the message's payload length when the
     times are first written, and must not be reset until they were last read. */
  return d->raw_len > ctx->raw_len ? (uint64_t *)desc_inline(d) : (uint64_t *)(void *)d->tp;
}

/* Prepares a worker's local descriptor pool for one domain and returns how many descriptors it was
   stocked with. A domain that is not of normal priority starts with an empty but usable pool, and
   attach borrows from the shared ring on demand. An initialised list head (next not NULL) is the
   sign that the pool exists. */
int tcp_pool_setup(yv_ctx *ctx, TcpWrkPriv_t *tp, int d) {
  TcpPool_t *pool = &tp->pools[d];
  pthread_spin_init(&pool->lock, PTHREAD_PROCESS_PRIVATE);
  pool->count = 0;
  yv_list_init(&pool->list);
  if (ctx->domains[d].priority != YV_PRIORITY_NORMAL || ctx->wr_pools[d] == NULL) return 0;
  void *burst[TCP_POOL_BURST];
  uint32_t n = yv_ring_dequeue_burst(ctx->wr_pools[d]->ring, burst, TCP_POOL_BURST);
  for (uint32_t i = 0; i < n; i++) yv_list_add_tail(&pool->list, &((yv_rx_desc *)burst[i])->link);
  pool->count = n;
  return (int)n;
}

static void to_ring(yv_ctx *ctx, int d, yv_rx_desc *desc) {
  if (ctx->wr_pools[d] == NULL || yv_ring_enqueue(ctx->wr_pools[d]->ring, desc) != 0)
    YV_LOG(YV_LOG_ERROR, "shared wr poll is full, domain %d.\n", d);
}

/* Gives the pool's descriptors back to the shared ring. Clearing the list pointers marks the pool
   as absent: a second call returns at once, attach reports a shortage, and tcp_return_rx sends
   descriptors to the ring instead. */
void tcp_pool_release(yv_ctx *ctx, TcpWrkPriv_t *tp, int d) {
  TcpPool_t *pool = &tp->pools[d];
  if (pool->list.next == NULL) return;
  while (!yv_list_empty(&pool->list)) {
    yv_rx_desc *desc = desc_of(pool->list.next);
    yv_list_del(&desc->link);
    to_ring(ctx, d, desc);
  }
  pool->count = 0;
  pthread_spin_destroy(&pool->lock);
  pool->list.next = pool->list.prev = NULL;
}

/* Takes back the descriptors that were delivered and not yet returned, and puts each into its
   resting state: separate buffer released, inline address and full inline length restored. */
void tcp_inflight_release(yv_ctx *ctx, TcpWrkPriv_t *tp) {
  while (!yv_list_empty(&tp->inflight)) {
    yv_rx_desc *desc = desc_of(tp->inflight.next);
    yv_list_del(&desc->link);
    if (desc->raw_len > ctx->raw_len) {
      yv_buf_put(desc_buf(desc));
      desc->raw = desc_inline(desc);
    }
    /* Reset only after the comparison above, because raw_len is the one sign that a separate
       buffer is attached. Reset first, the buffer would never be given back. */
    desc->raw_len = ctx->raw_len;
    to_ring(ctx, yv_rx_desc_domain(desc), desc);
    if (tp->borrow_wr_cnt != 0) tp->borrow_wr_cnt--;
  }
  tp->inflight_rx_wr = 0;
}

/* Takes a descriptor back, from the application or from the transport itself. msg tells the two
   apart: tcp_close_channel passes NULL for a message that was only partly read, and such a
   descriptor is not counted as returned. */
int tcp_return_rx(yv_ctx *ctx, yv_worker *wk, yv_rx_desc *desc, BufVectorT *msg) {
  if (ctx == NULL || wk == NULL || desc == NULL || desc->ch == NULL) {
    YV_LOG(YV_LOG_ERROR, "Invalid entry parameter.<%p,%p,%p>\n", (void *)ctx, (void *)wk, (void *)desc);
    return YV_ERR_INVALID_PARAM;
  }
  /* The low four bits are the receive kind that attach stored: 9 leads to the user-space TCP state
     and 10 to the kernel one. With any other kind the descriptor is left untouched and -1 is
     returned. */
  int kind = desc->kind & 0x0F;
  if (kind != 9 && kind != 10) return -1;
  int d = yv_rx_desc_domain(desc);
  if (desc->raw_len > ctx->raw_len) {
    yv_buf_put(desc_buf(desc));
    desc->raw = desc_inline(desc);
  }
  desc->raw_len = ctx->raw_len;
  desc->meta_len = (uint16_t)ctx->user_meta_len;
  TcpWrkPriv_t *tp = tcp_wrk_priv(wk, kind == 9 ? YV_PRIV_USER_TCP : YV_PRIV_KERNEL_TCP);
  if (tp == NULL) {
    to_ring(ctx, d, desc);
    return 0;
  }
  /* A worker_id other than 0xFF means take_inflight put the descriptor on the inflight list, so it
     has to be unlinked. A descriptor still at 0xFF was never delivered and is on no list;
     unlinking it would follow stale pointers. */
  if (desc->worker_id != 0xFF && tp->inflight_rx_wr != 0) {
    yv_list_del(&desc->link);
    tp->inflight_rx_wr--;
  } else {
    desc->worker_id = (uint8_t)wk->id;
  }
  TcpPool_t *pool = &tp->pools[d];
  /* The local pool takes descriptors only while this worker is running, has open TCP connections
     and still has its pool. Otherwise they go to the shared ring, where other workers can reach
     them. */
  bool live = (__atomic_load_n(&wk->flags, __ATOMIC_ACQUIRE) & YV_WORKER_INITIALISED) &&
              __atomic_load_n(&tp->tcp_flow, __ATOMIC_ACQUIRE) != 0 && pool->list.next != NULL;
  /* Up to TCP_POOL_KEEP + 1 descriptors stay local for reuse. Beyond that they go back to the
     shared ring and lower borrow_wr_cnt, which is what lets attach borrow again once it has hit
     its limit. */
  if (live && pool->count <= TCP_POOL_KEEP) {
    yv_list_add_tail(&pool->list, &desc->link);
    pool->count++;
  } else {
    to_ring(ctx, d, desc);
    if (tp->borrow_wr_cnt != 0) tp->borrow_wr_cnt--;
  }
  /* Outside of exit, tcp_delay_free keeps a channel's record until returnIO has caught up with
     recvIO. A partly read message was never counted in recvIO, so counting it here would leave the
     two unequal for good. */
  if (msg != NULL) {
    TcpSock_t *s = (TcpSock_t *)desc->ch;
    __atomic_add_fetch(&s->returnIO, 1, __ATOMIC_ACQ_REL);
    tp->rx_io_done_cnt++;
  }
  return 0;
}

/* ---- receive path ----------------------------------------------------------------------------------- */

static bool would_block(int err) { return err == EAGAIN || err == EWOULDBLOCK || err == EINTR; }

static void reset_hdr(TcpSock_t *s) { s->hdr_cnt = 0; }

static void rx_drop_close(yv_ctx *ctx, TcpWrkPriv_t *tp, TcpSock_t *s) {
  tp->rx_drop_io_cnt++;
  s->io->close(ctx, s);
}

/* The endpoint an accepted channel belongs to: the server side of the control connection whose client
 * port the header names. A kernel-TCP client sends its data from the host its control connection came
 * from, so the channel's peer address must be that one too; a ulex client sends from its user-space stack,
 * whose addresses the control connection never shows, so only the port can tell. */
static yv_ep *find_ep(yv_ctx *ctx, uint16_t port, const struct sockaddr_in *peer) {
  const yv_stamp_table *t = ctx->ep_table;
  if (t == NULL) return NULL;
  /* The table is read without a lock. Generation and high mark are taken once, so entries added
     during the scan may be missed; the loop is bounded by the capacity as well as by the mark. */
  uint64_t gen = __atomic_load_n(&t->generation, __ATOMIC_ACQUIRE);
  uint32_t high = __atomic_load_n(&t->high, __ATOMIC_ACQUIRE);
  for (uint32_t i = 0; i < high && i < t->capacity; i++) {
    const yv_stamp_entry *e = &t->entries[i];
    uint64_t st = __atomic_load_n(&e->stamp, __ATOMIC_ACQUIRE);
    /* A stamp of 0 or one older than the table's generation marks an entry that is not in use.
       With generation 7, stamps 0 and 6 are skipped and 7 is looked at. The stamp is read before
       the value it vouches for. */
    if (st == 0 || st < gen) continue;
    yv_ep *ep = (yv_ep *)__atomic_load_n(&e->value, __ATOMIC_RELAXED);
    if (ep == NULL || !ep->accepted || ep->ctrl_port != port) continue;
    if (ep->remote_transport_type == YV_TRANSPORT_POSIX && ep->remote.sin_addr.s_addr != peer->sin_addr.s_addr)
      continue;
    return ep;
  }
  return NULL;
}

static int join_held(yv_ctx *ctx, TcpSock_t *s);

/* Ties an accepted channel to its endpoint on its first valid header: find the endpoint, take a
   hold, enter the channel set, queue the join. Each failure leaves s->head.ep NULL, so that the
   close that follows does not touch an endpoint. remote_wrk is set first because it selects the
   set, and tcp_chset_update rejects a value out of range. */
static int identify(yv_ctx *ctx, TcpSock_t *s, const TcpIoHdr_t *h) {
  s->remote_wrk = h->ucSrcWorker;
  yv_ep *ep = find_ep(ctx, h->usEpPort, &s->peer);
  if (ep == NULL) return -1;
  /* The connection thread may close the endpoint and tick it before the channel's join runs: the hold comes
   * before the look at the closing flag, so that a close this look misses finds the hold at its tick. The
   * endpoint itself stays readable until this poll ends (it is freed after a grace period). */
  tcp_ep_hold(ep);
  int ret = (__atomic_load_n(&ep->head.flags, __ATOMIC_SEQ_CST) & YV_EP_CLOSING) ? -1 : 0;
  if (ret == 0) {
    /* These fields must be set before the set update, which finds the set block through the
       endpoint and picks the primary or secondary one by tp_byte. */
    s->head.ep = ep;
    s->head.ep_generation = yv_ep_generation(ep);
    s->head.tp_byte = h->ucPrimary != 0 ? 1 : 0;
    ret = tcp_chset_update(s, true);
  }
  if (ret != 0) {
    s->head.ep = NULL;
    /* Nothing was queued that reads the endpoint for this channel. */
    __atomic_sub_fetch(&ep->holds, 1, __ATOMIC_SEQ_CST);
    return ret;
  }
  /* On failure join_held has already given the hold back, so this branch undoes only the set
     entry. A second decrement here would release somebody else's hold. */
  if (join_held(ctx, s) != 0) {
    /* The endpoint will never list the channel, so the channel must not name it: the close that follows
     * leaves an endpoint alone. */
    tcp_chset_update(s, false);
    s->head.ep = NULL;
    YV_LOG(YV_LOG_ERROR, "%s sock ch %p could not ask to join ep %p.\n", s->io->name, (void *)s, (void *)ep);
    return -1;
  }
  /* Tells the close that there is a set entry to remove. */
  s->tcp_flags |= TCPF_IN_SET;
  YV_LOG(YV_LOG_INFO, "%s sock ch %p belong to ep %p dev %p.\n", s->io->name, (void *)s, (void *)ep,
         (void *)s->head.dev);
  return 0;
}

/* Gives the channel a descriptor, and a separate buffer if the payload needs one, for the message
   whose header was just checked. Any failure returns a non-zero code with the header still stored
   and the descriptor back in the pool, so tcp_read_channel can simply try again on a later call. */
static int attach(yv_ctx *ctx, yv_worker *wk, TcpWrkPriv_t *tp, TcpSock_t *s, const TcpIoHdr_t *h) {
  int d = s->head.domain;
  TcpPool_t *pool = &tp->pools[d];
  yv_rx_desc *desc;
  if (pool->list.next == NULL) return YV_ERR_WR_SHORT;
  if (pool->count == 0) {
    /* Limits how much of the shared ring one worker may hold. With an io_depth of 128, borrowing
       stops once borrow_wr_cnt is above 256; since descriptors come in bursts, the count can end
       up above that by up to one burst. */
    if (tp->borrow_wr_cnt > 2u * ctx->domains[d].io_depth) return YV_ERR_TCP_RXQ_2;
    void *burst[TCP_POOL_BURST];
    uint32_t n =
        ctx->wr_pools[d] != NULL ? yv_ring_dequeue_burst(ctx->wr_pools[d]->ring, burst, TCP_POOL_BURST) : 0;
    if (n == 0) return YV_ERR_WR_SHORT;
    tp->borrow_wr_cnt += n;
    /* The last descriptor of the burst serves this message and the rest stock the pool: of 8
       taken, 7 go to the list and count grows by 7. All 8 count as borrowed. */
    desc = (yv_rx_desc *)burst[n - 1];
    for (uint32_t i = 0; i + 1 < n; i++) yv_list_add_tail(&pool->list, &((yv_rx_desc *)burst[i])->link);
    pool->count += n - 1;
  } else {
    desc = desc_of(pool->list.next);
    yv_list_del(&desc->link);
    pool->count--;
  }
  yv_buf_t *buf = NULL;
  /* A payload up to ctx->raw_len fits the descriptor's inline area; only a larger one costs a
     separate buffer. */
  if (h->uiDataLen > ctx->raw_len) {
    buf = yv_buf_get(wk->buf_domain, h->uiDataLen, 0);
    if (buf == NULL) {
      yv_list_add_tail(&pool->list, &desc->link);
      pool->count++;
      return YV_ERR_TCP_RXQ;
    }
  }
  /* Both vectors are allocated on the channel's first message and reused until the close. If
     either fails, both are freed and cleared, so the next attempt starts from nothing instead of
     finding one half set. */
  if (s->iov == NULL) {
    s->iov = (struct iovec *)calloc(2, sizeof(struct iovec));
    s->iov_saved = (struct iovec *)calloc(2, sizeof(struct iovec));
    if (s->iov == NULL || s->iov_saved == NULL) {
      free(s->iov);
      free(s->iov_saved);
      s->iov = s->iov_saved = NULL;
      yv_list_add_tail(&pool->list, &desc->link);
      pool->count++;
      yv_buf_put(buf);
      return YV_ERR_NOMEM;
    }
  }
  void *data = desc->raw;
  if (buf != NULL) {
    /* The inline address and the buffer handle are saved before raw is pointed at the buffer. The
       return path needs both, one to restore raw and the other to release the buffer. */
    memcpy(desc->tp, &desc->raw, sizeof(void *));
    memcpy(desc->tp + 8, &buf, sizeof(buf));
    data = buf->addr;
    desc->raw = data;
  }
  s->iov[0].iov_base = desc->meta;
  s->iov[0].iov_len = h->usMetaLen;
  s->iov[1].iov_base = data;
  s->iov[1].iov_len = h->uiDataLen;
  /* iov is moved on as bytes arrive, while iov_saved keeps the starting addresses. complete and
     tcp_close_channel find the descriptor from its first entry, the metadata address. */
  memcpy(s->iov_saved, s->iov, 2 * sizeof(struct iovec));
  s->iov_cnt = 2;
  desc->ch = &s->head;
  desc->raw_len = h->uiDataLen;
  desc->meta_len = h->usMetaLen;
  /* 0xFF marks a descriptor that is being filled and is on no list; tcp_return_rx relies on it. */
  desc->worker_id = 0xFF;
  /* The domain goes in the upper four bits and the transport's receive kind in the lower four:
     domain 2 with kind 10 gives 0x2A. */
  desc->kind = (uint8_t)((d << 4) | s->io->rx_kind);
  s->tcp_flags |= TCPF_RX_WR;
  s->tcp_flags &= (uint16_t)~TCPF_BUF_ERR_LOGGED;
  s->rx_received = 0;
  s->rx_prev = 0;
  /* Comes after raw_len is set, since desc_times picks the place by it. The end time is cleared so
     that a stale value from the descriptor's last use cannot become a sample. */
  if (stats_on(ctx)) {
    uint64_t *t = desc_times(ctx, desc);
    t[0] = stamp_ns();
    t[1] = 0;
  }
  return 0;
}

/* Hands a fully read message to the delivery queue of its domain and readies the channel for the
   next header. The descriptor is found by applying a fixed offset to its metadata address, taken
   from iov_saved because iov[0] may have moved. */
static void complete(yv_ctx *ctx, yv_worker *wk, TcpWrkPriv_t *tp, TcpSock_t *s) {
  yv_rx_desc *desc = (yv_rx_desc *)((char *)s->iov_saved[0].iov_base + ctx->recv_desc_off);
  int d = yv_rx_desc_domain(desc);
  if (stats_on(ctx)) desc_times(ctx, desc)[1] = stamp_ns();
  yv_list_add_tail(&tp->completed[d], &desc->link);
  tp->rx_io_queued_cnt++;
  wk->stat_rx++;
  wk->counters[d].received++;
  s->tcp_flags &= (uint16_t) ~(TCPF_RX_WR | TCPF_RX_PENDING);
  reset_hdr(s);
  /* Counted when the message is complete, before it is delivered, so the channel's record also
     outlives messages that are still waiting in the completed list. */
  __atomic_add_fetch(&s->recvIO, 1, __ATOMIC_ACQ_REL);
  yv_io_counters *c = ep_counters(s->head.ep, d, wk);
  if (c != NULL) c->received++;
}

/* Checks a complete header; 0 to go on, -1 when the channel was closed. */
static int check_hdr(yv_ctx *ctx, TcpWrkPriv_t *tp, TcpSock_t *s, const TcpIoHdr_t *h) {
  if (h->uiMagic != TCP_MAGIC) {
    if (!(s->tcp_flags & TCPF_HDR_ERR_LOGGED)) {
      s->tcp_flags |= TCPF_HDR_ERR_LOGGED;
      if (is_ulex(s))
        YV_LOG(YV_LOG_ERROR,
               "sock %p falied to analyze io hdr data, drop it.<hdr total len:%d,uiMagic:0x%x,rd_cnt:%u; priv "
               "recv data:%u>\n",
               (void *)s, TCP_HDR_LEN, h->uiMagic, (unsigned)s->hdr_cnt, (unsigned)s->rx_received);
      else
        YV_LOG(YV_LOG_ERROR,
               "posix sock %p<fd:%d> falied to analyze io hdr data, drop it.<hdr total len:%d,uiMagic:0x%x,"
               "rd_cnt:%u;priv recv data:%u>\n",
               (void *)s, s->fd, TCP_HDR_LEN, h->uiMagic, (unsigned)s->hdr_cnt, (unsigned)s->rx_received);
    }
    /* Without a valid header the stream has no message boundaries left to find. */
    rx_drop_close(ctx, tp, s);
    return -1;
  }
  s->tcp_flags &= (uint16_t)~TCPF_HDR_ERR_LOGGED;
  uint64_t max_data = yv_buf_max_size();
  /* A payload within the inline area passes whatever the allocator's maximum is. With an inline
     size of 8192, a payload of 6000 needs no further check, while 100000 must also be within
     yv_buf_max_size. */
  if (h->usMetaLen > (uint32_t)ctx->user_meta_len ||
      (h->uiDataLen > ctx->raw_len && h->uiDataLen > max_data)) {
    YV_LOG_RATE(
        ctx, 1000000, 8, YV_LOG_ERROR,
        "%s sock %p io hdr lengths exceed the receive buffers, close it.<meta:%u/%d,data:%u/%llu>\n",
        s->io->name, (void *)s, (unsigned)h->usMetaLen, ctx->user_meta_len, (unsigned)h->uiDataLen,
        (unsigned long long)(max_data > ctx->raw_len ? max_data : ctx->raw_len));
    rx_drop_close(ctx, tp, s);
    return -1;
  }
  /* Only an accepted channel gets here without an endpoint, and only until identify has succeeded
     once. A connecting channel was given its endpoint when it was set up. */
  if (s->head.ep == NULL) {
    int ret = identify(ctx, s, h);
    if (ret != 0) {
      if (is_ulex(s))
        YV_LOG(YV_LOG_ERROR, "ulex io sock %p:%p refill ch info error, close it.<ret:%d>\n", (void *)s, s->sock,
               ret);
      else
        YV_LOG(YV_LOG_ERROR, "posix io sock %p:fd%d fill info error, close it.<ret:%d>\n", (void *)s, s->fd,
               ret);
      rx_drop_close(ctx, tp, s);
      return -1;
    }
  }
  return 0;
}

/* Logs once per channel, then closes it. n is 0 when the peer closed and negative on an error. The
   error number comes as a parameter because logging may change errno. The ulex branch sets the
   logged flag, which keeps the second block for the kernel transport. */
static void read_error(yv_ctx *ctx, TcpWrkPriv_t *tp, TcpSock_t *s, ssize_t n, int err, bool body) {
  if (!(s->tcp_flags & TCPF_RD_ERR_LOGGED) && is_ulex(s)) {
    s->tcp_flags |= TCPF_RD_ERR_LOGGED;
    if (body)
      YV_LOG(YV_LOG_ERROR, "ulex io sock %p:%p detect read data error, close it.<errno:%u, rd_cnt:%d>\n",
             (void *)s, s->sock, n < 0 ? (unsigned)err : 0u, (int)n);
    else
      YV_LOG(YV_LOG_ERROR,
             "ulex io sock %p:%p ch for local wrk %u remote wrk %u is passive closed, now close it.<rd_cnt:%d,"
             "errno:%d>\n",
             (void *)s, s->sock, (unsigned)s->local_wrk, (unsigned)s->remote_wrk, (int)n, n < 0 ? err : 0);
  }
  if (!(s->tcp_flags & TCPF_RD_ERR_LOGGED)) {
    s->tcp_flags |= TCPF_RD_ERR_LOGGED;
    if (body)
      YV_LOG(YV_LOG_ERROR,
             "posix io sock %p:%d detect read data error, close it.<rd_cnt:%u,errno:%s,errno:%u>\n", (void *)s,
             s->fd, (unsigned)s->rx_received, strerror(err), (unsigned)err);
    else
      YV_LOG(YV_LOG_ERROR,
             "posix io sock %p:%d local wrk %u remote wrk %u read data error, close it.<errno:%s,errno:%u, "
             "rd_cnt:%d>\n",
             (void *)s, s->fd, (unsigned)s->local_wrk, (unsigned)s->remote_wrk,
             n < 0 ? strerror(err) : "peer closed", n < 0 ? (unsigned)err : 0u, (int)s->hdr_cnt);
  }
  /* A peer that closes in the middle of a message is not counted as a drop; a read error there is.
     The partly filled descriptor goes back during the close. */
  if (body && n < 0) tp->rx_drop_io_cnt++;
  s->io->close(ctx, s);
}

/* Reads messages in up to TCP_READ_PASSES passes, so one busy peer cannot hold the worker. All
   progress is kept in the channel: hdr_cnt for the header, TCPF_RX_WR for an attached descriptor,
   rx_received for the body. A call can therefore stop at any byte and the next one resumes there. */
void tcp_read_channel(yv_ctx *ctx, yv_worker *wk, TcpWrkPriv_t *tp, TcpSock_t *s) {
  for (int pass = 0; pass < TCP_READ_PASSES; pass++) {
    if (!tcp_has_sock(s) || tcp_state(s) >= YV_CH_STATE_DISCONNECTED) return;
    /* TCPF_RX_PENDING means the header is complete and its message is waiting for memory or for
       more body bytes. Reading a header then would take body bytes for one. */
    if (!(s->tcp_flags & TCPF_RX_PENDING) && s->hdr_cnt < TCP_HDR_LEN) {
      ssize_t n = s->io->recv(s, s->hdr + s->hdr_cnt, (size_t)(TCP_HDR_LEN - s->hdr_cnt));
      if (n < 0 && would_block(errno)) return;
      if (n <= 0) {
        read_error(ctx, tp, s, n, errno, false);
        return;
      }
      s->hdr_cnt = (uint16_t)(s->hdr_cnt + n);
      /* A header cut short by the network waits in s->hdr. With 10 bytes in, the next call asks
         only for the remaining ones. */
      if (s->hdr_cnt < TCP_HDR_LEN) return;
    }
    TcpIoHdr_t h;
    /* The header stays in s->hdr until complete resets the count, so the lengths are known again
       when a later call resumes in the middle of the body. */
    memcpy(&h, s->hdr, sizeof(h));
    /* True for a new message and again for one whose attach failed earlier. The header is then
       checked a second time, which does not identify the channel again because its endpoint is
       already set. */
    if (!(s->tcp_flags & TCPF_RX_WR)) {
      if (check_hdr(ctx, tp, s, &h) != 0) return;
      int ret = attach(ctx, wk, tp, s, &h);
      if (ret != 0) {
        s->tcp_flags |= TCPF_RX_PENDING;
        /* Logged once per shortage; attach clears the flag when it succeeds. */
        if (!(s->tcp_flags & TCPF_BUF_ERR_LOGGED)) {
          s->tcp_flags |= TCPF_BUF_ERR_LOGGED;
          int d = s->head.domain;
          unsigned global = ctx->wr_pools[d] != NULL ? yv_ring_count(ctx->wr_pools[d]->ring) : 0u;
          if (is_ulex(s))
            YV_LOG(YV_LOG_INFO,
                   "ulex sock ch %p about local work %u remote work %u failed to alloc data buf.<ret:%d,local "
                   "pool:%u, global pool:%u,borrow_wr_cnt:%u, inflight rx wr:%u>\n",
                   (void *)s, (unsigned)s->local_wrk, (unsigned)s->remote_wrk, ret, (unsigned)tp->pools[d].count,
                   global, (unsigned)tp->borrow_wr_cnt, (unsigned)tp->inflight_rx_wr);
          else
            YV_LOG(YV_LOG_INFO,
                   "posix sock ch %p about local work %u remote work %u failed to alloc data buf.<ret:%d, local "
                   "pool:%u, global pool:%u,borrow_wr_cnt:%u, inflight rx wr:%u>\n",
                   (void *)s, (unsigned)s->local_wrk, (unsigned)s->remote_wrk, ret, (unsigned)tp->pools[d].count,
                   global, (unsigned)tp->borrow_wr_cnt, (unsigned)tp->inflight_rx_wr);
        }
        /* The body is left unread in the socket. TCP's own flow control then slows the peer down
           until descriptors are back. */
        return;
      }
    }
    uint32_t total = (uint32_t)h.usMetaLen + h.uiDataLen;
    /* A message with neither metadata nor payload is complete without a read. Asking for zero
       bytes would return 0, which is taken for a closed peer below. */
    if (s->rx_received < total) {
      /* The vector holds exactly the bytes this message still lacks, so a read cannot run into the
         next header. */
      ssize_t n = s->io->readv(s, s->iov, s->iov_cnt);
      if (n < 0 && would_block(errno)) return;
      if (n <= 0) {
        read_error(ctx, tp, s, n, errno, true);
        return;
      }
      s->rx_prev = s->rx_received;
      s->rx_received += (uint32_t)n;
      if (s->rx_received < total) {
        s->tcp_flags |= TCPF_RX_PENDING;
        /* Moves the vector past what arrived. With 64 bytes of metadata and a first read of 50,
           the metadata entry starts 50 bytes later with 14 left and the payload entry is
           untouched. */
        if (s->rx_received <= h.usMetaLen) {
          s->iov[0].iov_base = (char *)s->iov[0].iov_base + n;
          s->iov[0].iov_len -= (size_t)n;
        } else {
          /* The read that crosses from metadata into payload counts only in part. Continuing with
             64 bytes of metadata and 50 received, a read of 114 makes 164, of which 100 are
             payload. Later reads belong to the payload in full. */
          uint32_t into_data = s->rx_prev < h.usMetaLen ? s->rx_received - h.usMetaLen : (uint32_t)n;
          s->iov[0].iov_len = 0;
          s->iov[1].iov_base = (char *)s->iov[1].iov_base + into_data;
          s->iov[1].iov_len -= into_data;
        }
        continue;
      }
    }
    complete(ctx, wk, tp, s);
  }
}

/* ---- delivery --------------------------------------------------------------------------------------- */

typedef struct rx_entry {
  /* msg.iov points at the iov array of the same entry, so an entry must stay where it was filled:
     a copied one would still point into the original. */
  BufVectorT msg;
  struct iovec iov[2];
  yv_rx_desc *desc;
} rx_entry;

/* Describes a descriptor as a message vector: metadata first, then the payload. A message without
   payload has one entry, not a second one of length zero. */
static void fill_entry(yv_ctx *ctx, TcpWrkPriv_t *tp, rx_entry *e, yv_rx_desc *desc) {
  e->desc = desc;
  e->iov[0].iov_base = desc->meta;
  e->iov[0].iov_len = desc->meta_len;
  e->iov[1].iov_base = desc->raw;
  e->iov[1].iov_len = desc->raw_len;
  e->msg.iov = e->iov;
  e->msg.iov_num = desc->raw_len != 0 ? 2 : 1;
  if (stats_on(ctx)) {
    uint64_t *t = desc_times(ctx, desc);
    lat_add(tp, TCP_LAT_RX_RECV, t[0], t[1]);
    lat_add(tp, TCP_LAT_RX_DONE, t[1], stamp_ns());
  }
}

/* A batch nobody can take is given back at once, as if the application had returned it. */
static void return_batch(yv_ctx *ctx, yv_worker *wk, rx_entry *e, int count, yv_ep *ep) {
  YV_LOG_RATE(ctx, 1000000, 8, YV_LOG_WARNING,
              "ep 0x%lx has no receive callback for worker %u, %d messages returned.\n",
              (unsigned long)(uintptr_t)ep, (unsigned)wk->id, count);
  for (int i = 0; i < count; i++) {
    yv_rx_desc *desc = e[i].desc;
    /* The domain is read before the descriptor is returned, since afterwards it may already be in
       use for another message. */
    int d = yv_rx_desc_domain(desc);
    tcp_return_rx(ctx, wk, desc, &e[i].msg);
    wk->stat_rx_done++;
    wk->counters[d].returned++;
    yv_io_counters *c = ep_counters(ep, d, wk);
    if (c != NULL) c->returned++;
  }
}

/* Gives one endpoint's messages to the callback registered for this worker, or returns them when
   there is none. After the callback the descriptors are the application's until they come back
   through tcp_return_rx. count must not exceed TCP_DELIVER_MAX, the size of the array below. */
static void deliver_batch(yv_ctx *ctx, yv_worker *wk, int d, rx_entry *e, int count, yv_ep *ep) {
  yv_recv_cb cb = NULL;
  void *user = NULL;
  if (ep != NULL && ep->rx != NULL) {
    cb = __atomic_load_n(&ep->rx[wk->id].cb, __ATOMIC_ACQUIRE);
    user = __atomic_load_n(&ep->rx[wk->id].ctx, __ATOMIC_ACQUIRE);
  }
  if (cb == NULL) {
    return_batch(ctx, wk, e, count, ep);
    return;
  }
  BufVectorT msgs[TCP_DELIVER_MAX];
  /* The callback gets copies of the vector heads, but the entries they point to live on the
     delivering function's stack. A callback that keeps a message beyond its own return must copy
     those entries. */
  for (int i = 0; i < count; i++) msgs[i] = e[i].msg;
  cb((uint64_t)(uintptr_t)ep, wk->id, ctx->domains[d].priority, msgs, count, user);
}

/* Moves a descriptor to the inflight list and replaces the 0xFF mark with the worker's id. Both
   belong together, as tcp_return_rx unlinks by that mark, and both must be done before the
   callback, which may return the descriptor at once. */
static void take_inflight(TcpWrkPriv_t *tp, yv_worker *wk, yv_rx_desc *desc) {
  yv_list_del(&desc->link);
  desc->worker_id = (uint8_t)wk->id;
  yv_list_add_tail(&tp->inflight, &desc->link);
  tp->inflight_rx_wr++;
}

/* Delivers up to budget messages of one domain, and no more than TCP_DELIVER_MAX, in arrival
   order. All are taken off the completed list before the first callback runs, because a callback
   can close a channel and that close walks the same list. Returns the number taken. */
int tcp_deliver(yv_ctx *ctx, yv_worker *wk, TcpWrkPriv_t *tp, int d, int budget) {
  rx_entry e[TCP_DELIVER_MAX];
  int n = 0;
  while (n < budget && n < TCP_DELIVER_MAX && !yv_list_empty(&tp->completed[d])) {
    yv_rx_desc *desc = desc_of(tp->completed[d].next);
    take_inflight(tp, wk, desc);
    fill_entry(ctx, tp, &e[n++], desc);
  }
  /* Neighbouring messages of the same endpoint share one callback. Endpoints in the order A, A, B,
     A give three calls with 2, 1 and 1 messages; sorting further would break the arrival order. */
  for (int start = 0; start < n;) {
    yv_ep *ep = e[start].desc->ch->ep;
    int end = start + 1;
    while (end < n && e[end].desc->ch->ep == ep) end++;
    deliver_batch(ctx, wk, d, &e[start], end - start, ep);
    start = end;
  }
  return n;
}

/* Delivers what one channel has completed, message by message, for tcp_close_channel: fully
   received messages still reach the application. A list that was never set up has a NULL next
   pointer and is skipped. */
void tcp_deliver_channel(yv_ctx *ctx, yv_worker *wk, TcpWrkPriv_t *tp, TcpSock_t *s) {
  int d = s->head.domain;
  if (tp->completed[d].next == NULL) return;
  yv_list *p = tp->completed[d].next;
  while (p != &tp->completed[d]) {
    yv_list *next = p->next;
    yv_rx_desc *desc = desc_of(p);
    if (desc->ch == &s->head) {
      rx_entry e;
      take_inflight(tp, wk, desc);
      fill_entry(ctx, tp, &e, desc);
      deliver_batch(ctx, wk, d, &e, 1, s->head.ep);
    }
    p = next;
  }
}

/* ---- setup record ----------------------------------------------------------------------------------- */

int tcp_setup_msg(yv_ctx *ctx, const tcp_io_ops *io, int msg_type, void *buf, yv_ep *ep) {
  if (buf == NULL || ep == NULL) {
    YV_LOG(YV_LOG_ERROR, "Invalid entry parameter.<%p,%p>\n", buf, (void *)ep);
    return YV_ERR_INVALID_PARAM;
  }
  /* Only the accepting side describes itself, and only in this message type. Zero tells the caller
     that there is nothing to add. */
  if (msg_type != YV_CTRL_LB || !ep->accepted) return 0;
  if (ctx == NULL) {
    YV_LOG(YV_LOG_ERROR, "Invalid entry parameter.\n");
    return YV_ERR_INVALID_PARAM;
  }
  uint8_t *m = (uint8_t *)buf;
  memset(m, 0, TCP_SETUP_LEN);
  m[0] = io->type;
  uint16_t len = TCP_SETUP_LEN;
  memcpy(m + 2, &len, 2);
  /* Device addresses sit in 16-byte slots from byte 4 on. Slots without a device stay zero, which
     tcp_connect_target takes as unused. */
  for (uint32_t i = 0; i < ctx->dev_num && i < TCP_MAX_DEVS; i++)
    memcpy(m + 4 + 16 * i, ctx->devs[i].addr, 16);
  for (uint32_t w = 0; w < ctx->worker_num && w < YV_MAX_WORKERS; w++) {
    const TcpWrkPriv_t *tp = tcp_wrk_priv(&ctx->workers[w], io->priv);
    uint16_t fields[3] = {tp != NULL ? tp->listen_port : (uint16_t)0, (uint16_t)w,
                          ctx->workers[w].service_type};
    /* Worker records of 6 bytes start at byte 260: listening port, worker index, service type.
       Worker 3 is at 278. A worker without TCP state is written with port 0. */
    memcpy(m + 260 + 6 * w, fields, sizeof(fields));
  }
  return TCP_SETUP_LEN;
}

int tcp_process_msg(yv_ctx *ctx, int msg_type, const void *rec, yv_ep *ep) {
  (void)ctx;
  if (rec == NULL || ep == NULL) {
    YV_LOG(YV_LOG_ERROR, "Invalid entry parameter.<%p,%p>\n", rec, (void *)ep);
    return YV_ERR_INVALID_PARAM;
  }
  /* The connecting side stores the record and the accepting side ignores it, the reverse of
     tcp_setup_msg. */
  if (msg_type != YV_CTRL_LB || ep->accepted) return 0;
  const uint8_t *m = (const uint8_t *)rec;
  uint16_t len;
  memcpy(&len, m + 2, 2);
  if (len != TCP_SETUP_LEN) {
    YV_LOG(YV_LOG_ERROR, "Ulex tcp receive wrong lb msg, expected msg len %d, actually msg len %d.",
           TCP_SETUP_LEN, (int)len);
    return -1;
  }
  void *slot = ep->work_area[m[0] == YV_TRANSPORT_ULEX ? 0 : 1];
  if (slot == NULL) return -1;
  /* The first 4 bytes are not stored, so offsets in the saved body are 4 lower than in the
     message: devices start at 0 and worker records at 256, as tcp_connect_target reads them. */
  memcpy(slot, m + 4, TCP_SETUP_BODY);
  return 0;
}

/* Slot 0 holds the ulex record and slot 1 the kernel TCP one. Only a primary channel to a ulex
   peer uses slot 0; any secondary channel uses slot 1. The result is NULL when the slot has no
   storage. */
const uint8_t *tcp_remote_setup(const yv_ep *ep, int primary) {
  int slot = primary && ep->remote_transport_type == YV_TRANSPORT_ULEX ? 0 : 1;
  return (const uint8_t *)ep->work_area[slot];
}

/* ---- channel sets ----------------------------------------------------------------------------------- */

/* Set updates come from the connection thread (first connects) and from workers (reconnects, accepted
 * channels, closes); selection reads without a lock, so entries are published with atomic stores. */
static pthread_spinlock_t g_set_lock;
static pthread_once_t g_set_once = PTHREAD_ONCE_INIT;
static void set_lock_init(void) { pthread_spin_init(&g_set_lock, PTHREAD_PROCESS_PRIVATE); }

/* Lists the devices in the mask in ascending order: mask 0b1010 gives 1, 3. Entries behind the new
   end keep their old values, so readers must go by dev_cnt. Called with g_set_lock held. */
static void rebuild_dev_list(TcpChSet_t *set) {
  uint16_t k = 0;
  for (int d = 0; d < TCP_MAX_DEVS; d++)
    if (set->dev_mask & (1u << d)) __atomic_store_n(&set->dev_list[k++], (uint16_t)d, __ATOMIC_RELEASE);
}

/* Adds a channel to, or removes it from, the set that serves its pair of local and remote worker.
   Returns 0, or non-zero without a change: -2 when the endpoint has no balancing data, -3 when the
   block is missing, -4 when the device's row is full. Removing a channel that is not in the set
   also returns 0. */
int tcp_chset_update(TcpSock_t *s, bool add) {
  if (s == NULL) return YV_ERR_INVALID_PARAM;
  yv_ep *ep = s->head.ep;
  yv_lb_data *lb = ep != NULL ? (yv_lb_data *)__atomic_load_n(&ep->lb_data, __ATOMIC_ACQUIRE) : NULL;
  if (lb == NULL) return -2;
  void **block = s->head.tp_byte != 0 ? (void **)lb->primary
                                      : (void **)__atomic_load_n(&lb->secondary, __ATOMIC_ACQUIRE);
  if (block == NULL) return -3;
  int d = s->head.dev != NULL ? s->head.dev->idx : 0;
  /* Keeps the indexes below inside the block and the rows. It also refuses a channel whose remote
     worker is not known yet, as tcp_sock_fill starts it at 0xFFFF. */
  if (s->local_wrk >= YV_MAX_WORKERS || s->remote_wrk >= YV_MAX_WORKERS || d >= TCP_MAX_DEVS)
    return YV_ERR_INVALID_PARAM;
  /* The block is a square table by local and then remote worker. If YV_MAX_WORKERS were 64, the
     pair 2 and 5 would be entry 133. */
  void **entry = &block[s->local_wrk * YV_MAX_WORKERS + s->remote_wrk];
  pthread_once(&g_set_once, set_lock_init);
  pthread_spin_lock(&g_set_lock);
  int ret = 0;
  TcpChSet_t *set = (TcpChSet_t *)__atomic_load_n(entry, __ATOMIC_ACQUIRE);
  if (add) {
    if (set == NULL) {
      set = (TcpChSet_t *)calloc(1, sizeof(*set));
      if (set == NULL) {
        ret = YV_ERR_NOMEM;
      } else {
        /* A new set is filled completely before the release store below publishes it, so a reader
           sees either no set or a finished one. */
        set->ch[d][0] = s;
        set->ch_cnt[d] = 1;
        set->dev_cnt = 1;
        set->dev_mask = 1u << d;
        set->dev_list[0] = (uint16_t)d;
        set->mode = 1;
        __atomic_store_n(entry, set, __ATOMIC_RELEASE);
      }
    } else if (set->ch_cnt[d] >= TCP_MAX_CH_PER_DEV) {
      ret = -4;
    } else {
      /* The channel is stored before the count that covers it. In the other order a reader could
         index the new slot while it is still empty. */
      __atomic_store_n(&set->ch[d][set->ch_cnt[d]], s, __ATOMIC_RELEASE);
      __atomic_store_n(&set->ch_cnt[d], (uint16_t)(set->ch_cnt[d] + 1), __ATOMIC_RELEASE);
      /* The first channel on a further device: the device list is rebuilt before dev_cnt is
         raised, for the same reason. */
      if (!(set->dev_mask & (1u << d))) {
        set->dev_mask |= 1u << d;
        rebuild_dev_list(set);
        __atomic_store_n(&set->dev_cnt, (uint16_t)(set->dev_cnt + 1), __ATOMIC_RELEASE);
      }
      /* The mode tells tcp_select_channel how to choose: 1 is the single channel of a fresh set, 3
         is round robin over one device's channels, 4 and 5 rotate over devices as well. */
      __atomic_store_n(&set->mode, set->dev_cnt == 1 ? 3u : 4u, __ATOMIC_RELEASE);
    }
  } else if (set != NULL) {
    uint16_t cnt = set->ch_cnt[d];
    int at = -1;
    for (int i = 0; i < cnt; i++)
      if (set->ch[d][i] == s) at = i;
    if (at >= 0) {
      /* The count is lowered before the row closes up. Removing A from A, B, C sets the count to
         2, then the row to B, C, C and finally to B, C, empty. A reader still using the old count
         gets a valid neighbour or NULL, and NULL means no channel. */
      __atomic_store_n(&set->ch_cnt[d], (uint16_t)(cnt - 1), __ATOMIC_RELEASE);
      for (int i = at; i + 1 < cnt; i++)
        __atomic_store_n(&set->ch[d][i], set->ch[d][i + 1], __ATOMIC_RELEASE);
      __atomic_store_n(&set->ch[d][cnt - 1], NULL, __ATOMIC_RELEASE);
      /* The device's last channel is gone, so the device leaves the set. An emptied set stays
         allocated in its table entry with mode 0, since a reader may still hold a pointer to it; a
         later add fills it again. */
      if (cnt == 1) {
        set->dev_mask &= ~(1u << d);
        uint16_t left = (uint16_t)(set->dev_cnt - 1);
        /* One device left keeps serving round robin over its channels. */
        __atomic_store_n(&set->mode, left == 0 ? 0u : left == 1 ? 3u : 5u, __ATOMIC_RELEASE);
        __atomic_store_n(&set->dev_cnt, left, __ATOMIC_RELEASE);
        rebuild_dev_list(set);
      }
    }
  }
  pthread_spin_unlock(&g_set_lock);
  return ret;
}

/* Picks the next channel of one device by a running counter: with 3 channels and the counter going
   from 4 to 5, it takes index 2. The count is loaded once, so the test against zero and the modulo
   use the same value. NULL is possible while a removal is under way. */
static TcpSock_t *row_pick(TcpChSet_t *set, uint16_t d, uint16_t *rr) {
  if (d >= TCP_MAX_DEVS) return NULL;
  uint16_t cnt = __atomic_load_n(&set->ch_cnt[d], __ATOMIC_ACQUIRE);
  if (cnt == 0) return NULL;
  uint16_t k = ++*rr;
  return __atomic_load_n(&set->ch[d][k % cnt], __ATOMIC_ACQUIRE);
}

yv_channel *tcp_select_channel(yv_ctx *ctx, yv_worker *wk, yv_ep *ep, void *arg) {
  (void)ctx;
  (void)wk;
  (void)ep;
  /* The set for the worker pair comes in as arg. A NULL result, from a missing or empty set or
     from a removal in progress, means that there is no channel to send on right now. */
  TcpChSet_t *set = (TcpChSet_t *)arg;
  if (set == NULL) return NULL;
  TcpSock_t *s = NULL;
  switch (__atomic_load_n(&set->mode, __ATOMIC_ACQUIRE)) {
    case 1:
      s = __atomic_load_n(&set->ch[set->dev_list[0] % TCP_MAX_DEVS][0], __ATOMIC_ACQUIRE);
      break;
    case 3:
      s = row_pick(set, __atomic_load_n(&set->dev_list[0], __ATOMIC_ACQUIRE), &set->ch_rr[0]);
      break;
    case 4:
    case 5: {
      uint16_t cnt = __atomic_load_n(&set->dev_cnt, __ATOMIC_ACQUIRE);
      if (cnt == 0 || cnt > TCP_MAX_DEVS) break;
      /* First the device advances, then the channel within it. Each list position has its own
         channel counter, so with 2 devices the sends alternate between them and each steps through
         its own channels. */
      uint16_t pos = (uint16_t)(++set->dev_rr % cnt);
      s = row_pick(set, __atomic_load_n(&set->dev_list[pos], __ATOMIC_ACQUIRE), &set->ch_rr[pos]);
      break;
    }
    default:
      break;
  }
  return s != NULL ? &s->head : NULL;
}

/* ---- job ring ------------------------------------------------------------------------------------------ */

typedef struct tcp_job {
  /* Used only when the ring is full and the job waits on the overflow list; the ring itself holds
     plain pointers. */
  yv_list link;
  tcp_job_fn fn;
  void *arg;
} tcp_job;

/* Hands fn to the worker that runs tcp_run_jobs for this slot. Returns 1 once the job is queued,
   and a negative value when it is not and will never run. Overflowed jobs run after the ring's, so
   a job posted later can overtake one that overflowed. */
int tcp_post_job(yv_worker *wk, int priv, tcp_job_fn fn, void *arg) {
  TcpWrkPriv_t *tp = tcp_wrk_priv(wk, priv);
  if (tp == NULL) return YV_ERR_INVALID_PARAM;
  if (tp->msg_ring == NULL) return -1;
  tcp_job *job = (tcp_job *)calloc(1, sizeof(*job));
  if (job == NULL) return YV_ERR_NOMEM;
  job->fn = fn;
  job->arg = arg;
  if (yv_ring_enqueue(tp->msg_ring, job) == 0) return 1;
  /* A connect or close must not be lost to a full ring: it waits on the overflow list. */
  pthread_spin_lock(&tp->overflow_lock);
  yv_list_add_tail(&tp->overflow, &job->link);
  pthread_spin_unlock(&tp->overflow_lock);
  return 1;
}

void tcp_run_jobs(TcpWrkPriv_t *tp) {
  if (tp == NULL || tp->msg_ring == NULL) return;
  /* The count is taken once, so jobs that post further jobs do not extend this loop without end. */
  uint32_t left = yv_ring_count(tp->msg_ring);
  while (left > 0) {
    void *burst[64];
    uint32_t n = yv_ring_dequeue_burst(tp->msg_ring, burst, left < 64 ? left : 64);
    if (n == 0) break;
    left -= n;
    for (uint32_t i = 0; i < n; i++) {
      tcp_job *job = (tcp_job *)burst[i];
      job->fn(job->arg);
      free(job);
    }
  }
  /* A look without the lock keeps the usual empty case cheap. The list is tested again under the
     lock, and a job missed here is found by the next run. */
  if (yv_list_empty(&tp->overflow)) return;
  yv_list taken;
  yv_list_init(&taken);
  pthread_spin_lock(&tp->overflow_lock);
  if (!yv_list_empty(&tp->overflow)) {
    /* The whole chain is moved to a local head and the shared list emptied, so the jobs run with
       the lock released. A job that posts another one may need this same lock and would otherwise
       spin on itself. */
    taken.next = tp->overflow.next;
    taken.prev = tp->overflow.prev;
    taken.next->prev = &taken;
    taken.prev->next = &taken;
    yv_list_init(&tp->overflow);
  }
  pthread_spin_unlock(&tp->overflow_lock);
  while (!yv_list_empty(&taken)) {
    tcp_job *job = YV_CONTAINER_OF(taken.next, tcp_job, link);
    yv_list_del(&job->link);
    job->fn(job->arg);
    free(job);
  }
}

/* Runs the waiting jobs of each worker on the calling thread. The loop condition also covers a
   context that is missing or has no workers. */
void tcp_exit_run_jobs(yv_ctx *ctx, int priv) {
  for (uint32_t w = 0; ctx != NULL && ctx->workers != NULL && w < ctx->worker_num; w++)
    tcp_run_jobs(tcp_wrk_priv(&ctx->workers[w], priv));
}

/* Queued jobs run before the ring is freed, because they own memory and a channel's deferred free
   may be waiting for them. With msg_ring set to NULL, later posts are refused and later runs do
   nothing. */
void tcp_wrk_priv_release(TcpWrkPriv_t *tp) {
  tcp_run_jobs(tp);
  yv_ring_free(tp->msg_ring);
  tp->msg_ring = NULL;
  pthread_spin_destroy(&tp->inflight_lock);
  pthread_spin_destroy(&tp->overflow_lock);
  yv_list_init(&tp->inflight);
  tp->inflight_rx_wr = 0;
}

/* Runs fn(ptr, byte) on the connection thread, or directly during exit. Returns 0 when fn has run
   or is queued. With -1 it has not run and never will, so the caller must undo what it prepared,
   as join_held does with its hold. */
int tcp_conn_thread_call(yv_ctx *ctx, void *ptr, void (*fn)(void *, uint8_t), uint8_t byte) {
  if (ctx == NULL) return -1;
  /* While the context goes away the connection thread closes the endpoints itself and drops what is left in
   * its ring: its own requests run at once, or the channels would never leave their endpoints. */
  bool exiting =
      (__atomic_load_n(&ctx->exit_flags, __ATOMIC_ACQUIRE) & (YV_EXIT_REQUESTED | YV_EXIT_DESTROYING)) != 0;
  if (exiting && ctx->conn_thread_started && pthread_equal(pthread_self(), ctx->conn_thread)) {
    fn(ptr, byte);
    return 0;
  }
  yv_internal_channel_msg *m = (yv_internal_channel_msg *)calloc(1, sizeof(*m));
  if (m == NULL) return -1;
  m->kind = YV_INTERNAL_MSG_CHANNEL;
  m->ch = (yv_channel *)ptr;
  m->code = YV_CH_REQ_CALL;
  m->fn = fn;
  m->arg = ptr;
  m->byte = byte;
  /* A posted message belongs to the receiving side. Only after a failed post is it still ours to
     free. */
  if (yv_internal_msg_post(ctx, m) == 0) return 0;
  free(m);
  /* In normal running a refused request is reported to the caller. During exit it runs right here,
     since nobody would come back to try again. */
  if (!exiting) return -1;
  fn(ptr, byte);
  return 0;
}

/* ---- channel records -------------------------------------------------------------------------------- */

static pthread_spinlock_t g_reg_lock;
/* Every channel record that was registered, of both transports, under g_reg_lock. The exit finds
   open sockets and leftover records through it, and filters by the record's io pointer. */
static yv_list g_registry;
static bool g_reg_ready;

/* May be called once per transport; only the first call does anything. The ready flag is tested
   without a lock, so this has to run before other threads use the registry. */
int tcp_registry_init(void) {
  if (!g_reg_ready) {
    pthread_spin_init(&g_reg_lock, PTHREAD_PROCESS_PRIVATE);
    yv_list_init(&g_registry);
    g_reg_ready = true;
  }
  return 0;
}

void tcp_registry_add(TcpSock_t *s) {
  if (!g_reg_ready) return;
  pthread_spin_lock(&g_reg_lock);
  yv_list_add_tail(&g_registry, &s->registry);
  pthread_spin_unlock(&g_reg_lock);
}

void tcp_registry_del(TcpSock_t *s) {
  if (!g_reg_ready || s->registry.next == NULL) return;
  pthread_spin_lock(&g_reg_lock);
  yv_list_del(&s->registry);
  pthread_spin_unlock(&g_reg_lock);
}

/* The close clears both vector pointers after freeing them, so freeing them here again is harmless
   for a closed channel. */
static void sock_free(TcpSock_t *s) {
  free(s->iov);
  free(s->iov_saved);
  free(s);
}

/* Closes the sockets of one transport but keeps the records. close_sock runs with the registry
   lock held, so it must not add or remove registry entries. */
void tcp_registry_close_socks(const tcp_io_ops *io) {
  if (!g_reg_ready) return;
  pthread_spin_lock(&g_reg_lock);
  for (yv_list *p = g_registry.next; p != &g_registry; p = p->next) {
    TcpSock_t *s = YV_CONTAINER_OF(p, TcpSock_t, registry);
    if (s->io == io && tcp_has_sock(s)) io->close_sock(s);
  }
  pthread_spin_unlock(&g_reg_lock);
}

/* Closes and unlinks everything one transport still has registered. The successor is read first
   because the record may be freed inside the loop. */
void tcp_registry_exit(const tcp_io_ops *io) {
  if (!g_reg_ready) return;
  pthread_spin_lock(&g_reg_lock);
  yv_list *p = g_registry.next;
  while (p != &g_registry) {
    yv_list *next = p->next;
    TcpSock_t *s = YV_CONTAINER_OF(p, TcpSock_t, registry);
    if (s->io == io) {
      if (tcp_has_sock(s)) io->close_sock(s);
      yv_list_del(p);
      /* A queued deferred free still reaches the record; one on an endpoint's list goes with the endpoint's
       * last reference, which the exit reports. */
      if (!(s->head.flags & TCP_CH_FREE_QUEUED) && s->head.link.next == NULL) sock_free(s);
    }
    p = next;
  }
  pthread_spin_unlock(&g_reg_lock);
}

/* Gives a new channel record its starting values. The caller provides the endpoint and its
   generation; the socket, the remote worker and the set entry come later. */
void tcp_sock_fill(TcpSock_t *s, const tcp_io_ops *io, yv_dev *dev, yv_ep *ep, uint32_t generation, yv_worker *wk,
                   int domain, int primary) {
  s->head.dev = dev;
  s->head.ep = ep;
  s->head.ep_generation = generation;
  s->head.kind = io->kind;
  s->head.domain = (uint8_t)domain;
  s->head.tp_byte = primary ? 1 : 0;
  s->head.state = YV_CH_STATE_INIT;
  s->head.state_time = yv_mono_ns();
  s->head.ops = io->ops;
  s->io = io;
  s->worker = wk;
  s->local_wrk = wk != NULL ? wk->id : 0;
  /* An impossible worker number, which tcp_chset_update refuses until the real one is known. */
  s->remote_wrk = 0xFFFF;
  s->fd = -1;
  s->epfd = -1;
  /* Set from the start, so an early close tries to leave the set. Removing a channel that never
     got in changes nothing. */
  s->tcp_flags = TCPF_IN_SET;
}

/* ---- connection-thread requests ---------------------------------------------------------------------- */

static void async_close(void *arg) {
  if (arg == NULL) {
    YV_LOG(YV_LOG_ERROR, "Invalid entry parameter.\n");
    return;
  }
  TcpSock_t *s = (TcpSock_t *)arg;
  yv_ctx *ctx = get_yv_ctx();
  /* Past the endpoints' teardown (the exit ran the workers' jobs just before it) the channel's endpoint may
   * be freed: the close is left to the exit, which closes every registered socket and frees its record. */
  if (ctx != NULL && !(__atomic_load_n(&ctx->exit_flags, __ATOMIC_ACQUIRE) & YV_EXIT_DESTROYING)) s->io->close(ctx, s);
  /* This comes last: once the count reaches zero, the deferred free may release the record. */
  __atomic_sub_fetch(&s->close_jobs, 1, __ATOMIC_ACQ_REL);
}

/* Hands the close to the channel's worker. The channel may close by itself before the job runs (its socket
 * fails, or its peer leaves) and its deferred free then waits for the job: a grace period does not cover a
 * job still queued, since the worker may end polls before it runs it. */
static int post_close(TcpSock_t *s) {
  /* Raised before the job is posted, since the worker may run it and lower the count before
     tcp_post_job even returns. A post that failed is undone below. */
  __atomic_add_fetch(&s->close_jobs, 1, __ATOMIC_ACQ_REL);
  int ret = tcp_post_job(s->worker, s->io->priv, async_close, s);
  if (ret <= 0) __atomic_sub_fetch(&s->close_jobs, 1, __ATOMIC_ACQ_REL);
  return ret;
}

/* Runs as a connection-thread request. With added set, the channel joins its endpoint's list; with
   0, a closed channel is reported and its free is queued. It stays on the endpoint's list until
   tcp_delay_free takes it off. */
void tcp_ch_add_or_del(void *arg, uint8_t added) {
  TcpSock_t *s = (TcpSock_t *)arg;
  yv_ctx *ctx = get_yv_ctx();
  if (ctx == NULL || s == NULL) {
    YV_LOG(YV_LOG_ERROR, "Invalid entry parameter.<%p,%p>\n", (void *)ctx, arg);
    return;
  }
  yv_ep *ep = s->head.ep;
  if (!added) {
    /* Must come before the state becomes CLOSED: tcp_transfer_ch_state reports a disconnect only
       while the channel is in the DISCONNECTED state. A channel that never joined has nothing to
       report. */
    if (ep != NULL && s->head.link.next != NULL)
      tcp_transfer_ch_state(&s->head, YV_CH_STATE_DISCONNECTED, NULL);
    __atomic_store_n(&s->head.state, YV_CH_STATE_CLOSED, __ATOMIC_RELEASE);
    s->head.state_time = yv_mono_ns();
    /* Tells tcp_registry_exit that a queued free still holds this record, so it must not free it
       as well. */
    s->head.flags |= TCP_CH_FREE_QUEUED;
    if (rcu_postpone(ctx, s->head.domain, tcp_delay_free, s) != 0)
      YV_LOG(YV_LOG_ERROR, "%s ch %p could not be queued for its free.\n", s->io->name, (void *)s);
    return;
  }
  /* There is no endpoint to join, so the channel is closed on its own worker. */
  if (ep == NULL) {
    if (s->worker != NULL) post_close(s);
    return;
  }
  pthread_spin_lock(&ep->lock);
  yv_list_add_tail(&ep->channels, &s->head.link);
  ep->channel_count++;
  pthread_spin_unlock(&ep->lock);
  if (ctx->lb != NULL && ctx->lb->lb_channel_count != NULL) ctx->lb->lb_channel_count(ctx, &s->head, true);
  if (yv_ep_flags(ep) & YV_EP_CLOSING) {
    /* The endpoint is going, and the channel with it, closed as destroy_channel closes any (on its worker,
     * through a job, while the worker runs). The channel joins the endpoint all the same, as every channel
     * that names it does: an endpoint is released only once its last channel has left it, which the
     * channel's deferred free does after the close, so the endpoint outlives the queued close that reads
     * it. */
    if (tcp_destroy_channel(ctx, &s->head, s->io) < 0)
      YV_LOG(YV_LOG_ERROR, "%s ch %p of closing ep %p could not be closed.\n", s->io->name, (void *)s,
             (void *)ep);
    return;
  }
  /* A channel that connected before it joined its endpoint reports the connection now. */
  tcp_transfer_ch_state(&s->head, 0xFF, NULL);
}

/* Frees a closed channel after a grace period, or queues itself for another one while something
   still needs the record. It removes the channel from its endpoint first, which may be the last
   channel the endpoint was waiting for. */
void tcp_delay_free(void *arg) {
  TcpSock_t *s = (TcpSock_t *)arg;
  yv_ctx *ctx = get_yv_ctx();
  if (ctx == NULL || s == NULL) {
    YV_LOG(YV_LOG_ERROR, "Invalid entry parameter.<%p,%p>\n", (void *)ctx, arg);
    return;
  }
  bool force =
      (__atomic_load_n(&ctx->exit_flags, __ATOMIC_ACQUIRE) & (YV_EXIT_REQUESTED | YV_EXIT_DESTROYING)) != 0;
  uint64_t recv = __atomic_load_n(&s->recvIO, __ATOMIC_ACQUIRE);
  uint64_t ret = __atomic_load_n(&s->returnIO, __ATOMIC_ACQUIRE);
  yv_ep *ep = s->head.ep;
  if (recv != ret && !(s->tcp_flags & TCPF_RECYCLE_LOGGED)) {
    s->tcp_flags |= TCPF_RECYCLE_LOGGED;
    YV_LOG(YV_LOG_INFO, "ep 0x%lx %s channel %p recycle wr is not completed, received %llu returned %llu.\n",
           (unsigned long)(uintptr_t)ep, s->io->name, (void *)s, (unsigned long long)recv,
           (unsigned long long)ret);
  }
  /* Three things hold the free back: messages the application has not returned (10 received, 9
     returned), a close job still queued on the worker, and the transport's minimum wait since the
     state last changed. During exit none of them counts. */
  bool wait = recv != ret || __atomic_load_n(&s->close_jobs, __ATOMIC_ACQUIRE) != 0 ||
              (s->io->free_wait_ms != 0 && !is_state_timeout(s->head.state_time, s->io->free_wait_ms));
  if (wait && !force && rcu_postpone(ctx, s->head.domain, tcp_delay_free, s) == 0) return;
  if (ep != NULL && s->head.link.next != NULL) {
    pthread_spin_lock(&ep->lock);
    yv_list_del(&s->head.link);
    ep->channel_count--;
    pthread_spin_unlock(&ep->lock);
    if (ctx->lb != NULL && ctx->lb->lb_channel_count != NULL) ctx->lb->lb_channel_count(ctx, &s->head, false);
  }
  YV_LOG(YV_LOG_INFO, "ep 0x%lx %s channel %p totally free.<recv:%llu,return:%llu,force_exit:%u>\n",
         (unsigned long)(uintptr_t)ep, s->io->name, (void *)s, (unsigned long long)recv,
         (unsigned long long)ret, (unsigned)force);
  /* Off the registry before the memory goes, or the next walk over it would read a freed record. */
  tcp_registry_del(s);
  sock_free(s);
}

/* Reports or changes the channel's connection state, going by its current state first and by event
   only while it is still connecting. The event 0xFF matches none of the connecting cases, so
   callers use it to report the state as it stands. */
int tcp_transfer_ch_state(yv_channel *ch, int event, void *arg) {
  (void)arg;
  if (ch == NULL) {
    YV_LOG(YV_LOG_ERROR, "Invalid entry parameter.<%p,%p>\n", (void *)ch, arg);
    return YV_ERR_INVALID_PARAM;
  }
  uint32_t state = __atomic_load_n(&ch->state, __ATOMIC_ACQUIRE);
  switch (state) {
    case YV_CH_STATE_DISCONNECTED:
      channel_notify_state_change(ch, YV_CH_STATE_CONNECTED, YV_CH_STATE_DISCONNECTED);
      return 0;
    case YV_CH_STATE_CLOSED:
      return 3;
    case YV_CH_STATE_CONNECTED:
      /* Only the channel that makes the endpoint usable is reported. If the endpoint is already
         available or is closing, a further connected channel changes nothing. */
      if (ch->ep == NULL || (yv_ep_flags(ch->ep) & (YV_EP_AVAILABLE | YV_EP_CLOSING))) return 0;
      channel_notify_state_change(ch, YV_CH_STATE_INIT, YV_CH_STATE_CONNECTED);
      return 0;
    case YV_CH_STATE_INIT:
      if (event == 0) {
        ch->state_time = yv_mono_ns();
      } else if (event == 1 || event == 2) {
        /* A swap and not a plain store: the worker may connect the channel at the same moment, and
           its result must not be overwritten. */
        uint32_t from = YV_CH_STATE_INIT;
        if (__atomic_compare_exchange_n(&ch->state, &from, YV_CH_STATE_DISCONNECTED, false, __ATOMIC_ACQ_REL,
                                        __ATOMIC_ACQUIRE))
          YV_LOG(YV_LOG_INFO, "channel %p<%p> for local work %u remote work %u is seted disconnected.\n",
                 (void *)ch, (void *)ch->ep, (unsigned)((TcpSock_t *)ch)->local_wrk,
                 (unsigned)((TcpSock_t *)ch)->remote_wrk);
      } else if (event == 4 && is_state_timeout(ch->state_time, TCP_RECONNECT_MS)) {
        ch->state_time = yv_mono_ns();
      }
      return 0;
    default:
      return state == 4 ? 0 : (int)state;
  }
}

void tcp_enable_keepalive(void *arg, uint8_t byte) {
  (void)byte;
  yv_ep *ep = (yv_ep *)arg;
  if (ep == NULL) {
    YV_LOG(YV_LOG_ERROR, "Invalid entry parameter.ep is null\n");
    return;
  }
  yv_ep_set_flags(ep, YV_EP_KEEPALIVE_DUE);
}

/* Answers one question: has the application returned all messages received on this channel? *arg
   becomes 1 or 0. Any other operation is refused. */
int tcp_ch_ctrl(yv_ctx *ctx, int op, yv_channel *ch, void *arg) {
  (void)ctx;
  if (op != YV_CH_CTRL_RX_ALL_BACK || ch == NULL || arg == NULL) return YV_ERR_NOT_SUPPORTED;
  TcpSock_t *s = (TcpSock_t *)ch;
  *(int *)arg =
      __atomic_load_n(&s->recvIO, __ATOMIC_ACQUIRE) == __atomic_load_n(&s->returnIO, __ATOMIC_ACQUIRE);
  return 0;
}

/* ---- connection state ------------------------------------------------------------------------------- */

static void report_state(void *arg, uint8_t byte) {
  (void)byte;
  tcp_transfer_ch_state(&((TcpSock_t *)arg)->head, 0xFF, NULL);
}

void tcp_mark_connected(yv_ctx *ctx, TcpSock_t *s) {
  /* A close may have taken the channel meanwhile: only the swap from init makes it usable. */
  if (!tcp_cas_state(s, YV_CH_STATE_INIT, YV_CH_STATE_CONNECTED)) return;
  /* tcp_tx_flush passes over the channel until this flag is set, so messages posted while it was
     connecting wait in the queue and go out from now on. */
  s->tcp_flags |= TCPF_CONNECTED;
  if (s->head.ep == NULL) return; /* an accepted channel reports once its first header names its endpoint */
  print_ep_ip(s->head.ep, "%s ch %p,ep: %p for lwrk %u rwrk %u from init to connected.\n", s->io->name,
              (void *)s, (void *)s->head.ep, (unsigned)s->local_wrk, (unsigned)s->remote_wrk);
  /* The endpoint learns of its first usable channel on the connection thread. */
  tcp_conn_thread_call(ctx, s, report_state, 0);
}

/* ---- channel creation ------------------------------------------------------------------------------- */

enum { TCP_RETRY_REQ_SIZE = 80 };

typedef struct tcp_retry_req {
  yv_ctx *ctx;
  yv_ep *ep;
  tcp_each_wrk_fn each_wrk;
  uint16_t wrk;
  uint8_t domain;
  uint8_t primary;
} tcp_retry_req;

/* Connects an endpoint's channels for a worker that was not initialised when the endpoint negotiated. */
static void retry_full_conn(void *arg) {
  tcp_retry_req *r = (tcp_retry_req *)arg;
  yv_ctx *ctx = get_yv_ctx();
  /* The order of these tests matters: the endpoint is read only once the context is known to be
     the same one and not on its way out, as past that point the endpoint may be gone. */
  if (ctx == NULL || ctx != r->ctx ||
      (__atomic_load_n(&ctx->exit_flags, __ATOMIC_ACQUIRE) & (YV_EXIT_REQUESTED | YV_EXIT_DESTROYING)) ||
      (yv_ep_flags(r->ep) & YV_EP_CLOSING)) {
    free(r);
    return;
  }
  if (!(__atomic_load_n(&ctx->workers[r->wrk].flags, __ATOMIC_ACQUIRE) & YV_WORKER_INITIALISED)) {
    /* The worker is still not ready, so the same request waits for another grace period. It owns
       its memory until it either connects or gives up. */
    if (rcu_postpone(ctx, r->domain, retry_full_conn, r) != 0) free(r);
    return;
  }
  r->each_wrk(ctx, r->ep, r->wrk, r->domain, r->primary);
  free(r);
}

/* Starts an endpoint's data connections, one each_wrk call per worker. NULL is returned on every
   path, success included: channels reach the endpoint through their own join, so the result says
   nothing about the outcome. */
yv_channel *tcp_create_channel(yv_ctx *ctx, yv_ep *ep, int domain, int primary, bool skip_closing,
                               tcp_each_wrk_fn each_wrk) {
  if (ctx == NULL || ep == NULL) {
    YV_LOG(YV_LOG_ERROR, "Invalid entry parameter.<%p,%p>\n", (void *)ctx, (void *)ep);
    return NULL;
  }
  struct sockaddr_in a;
  socklen_t len = sizeof(a);
  /* Both sides record the client's port, which is the one number they share. For a control
     connection from port 40000 to 9000, the accepting side asks for its peer and the connecting
     side for itself, and both store 40000. */
  int ret = ep->accepted ? getpeername(ep->head.fd, (struct sockaddr *)&a, &len)
                         : getsockname(ep->head.fd, (struct sockaddr *)&a, &len);
  if (ret != 0) {
    YV_LOG(YV_LOG_ERROR, "failed to get the ep %p ctrl conn source port.<ret=%d,errno=%d>\n", (void *)ep, ret,
           errno);
    return NULL;
  }
  ep->ctrl_port = ntohs(a.sin_port);
  /* The accepting side opens nothing; its channels arrive as accepted sockets and are matched by
     this port. */
  if (ep->accepted) return NULL;
  if (ep->open_worker == 0xFFFF) {
    YV_LOG(YV_LOG_ERROR, "ep current work id<%u> isn't assign.\n", 65535u);
    return NULL;
  }
  bool dedicated = (yv_ep_flags(ep) & YV_EP_DEDICATED) != 0;
  if (dedicated && skip_closing && (yv_ep_flags(ep) & YV_EP_CLOSING)) return NULL;
  for (uint16_t w = 0; w < ctx->worker_num; w++) {
    /* A dedicated endpoint is served by the one worker that opened it, so the others get no
       connection. */
    if (dedicated && w != ep->open_worker) continue;
    if (__atomic_load_n(&ctx->workers[w].flags, __ATOMIC_ACQUIRE) & YV_WORKER_INITIALISED) {
      each_wrk(ctx, ep, w, domain, primary);
      continue;
    }
    tcp_retry_req *r = (tcp_retry_req *)calloc(1, TCP_RETRY_REQ_SIZE);
    if (r == NULL) {
      YV_LOG(YV_LOG_ERROR, "failed to alloc msg memory.\n");
      return NULL;
    }
    *r = (tcp_retry_req){ctx, ep, each_wrk, w, (uint8_t)domain, (uint8_t)primary};
    if (rcu_postpone(ctx, domain, retry_full_conn, r) != 0) free(r);
  }
  return NULL;
}

/* ---- connect ---------------------------------------------------------------------------------------- */

yv_dev *tcp_pick_dev(yv_ctx *ctx, uint8_t *rr, yv_dev *preferred, bool (*link_up)(yv_dev *dev, void *arg),
                     void *arg) {
  /* Takes the preferred device if its link is up, else the next one with a link, going round from
     *rr. With 3 devices and *rr at 4 it tries index 1, 2, 0. If no link is up, the last one tried
     is returned, so a result does not prove a working link. */
  if (rr == NULL || ctx->dev_num == 0) return NULL;
  if (preferred != NULL && link_up(preferred, arg)) return preferred;
  yv_dev *dev = NULL;
  for (uint32_t tried = 0; tried < ctx->dev_num; tried++) {
    dev = &ctx->devs[*rr % ctx->dev_num];
    (*rr)++;
    if (link_up(dev, arg)) return dev;
  }
  return dev;
}

bool tcp_connect_target(const yv_ep *ep, const uint8_t *setup, uint16_t remote_idx,
                        bool (*route_ok)(const yv_dev *dev, uint32_t remote, void *arg), const yv_dev *dev,
                        void *arg, uint32_t *remote, uint16_t *port, uint16_t *remote_wrk) {
  if (remote_idx >= YV_MAX_WORKERS) return false;
  bool found = false;
  for (uint32_t i = 0; i < ep->remote_dev_num && i < TCP_MAX_DEVS && !found; i++) {
    /* The first 4 bytes of a slot are the IPv4 address. The first non-zero address that the local
       device can route to wins. *remote is overwritten on each try, so it means something only
       when the function returns true. */
    memcpy(remote, setup + 16 * i, 4);
    found = *remote != 0 && route_ok(dev, *remote, arg);
  }
  if (!found) return false;
  uint16_t fields[3];
  /* setup is the stored body, so worker records start at 256: the one for index 3 is at 274. Port
     and worker number are taken as the peer announced them. */
  memcpy(fields, setup + 256 + 6 * remote_idx, sizeof(fields));
  *port = fields[0];
  *remote_wrk = fields[1];
  return true;
}

/* ---- close, reconnect, destroy ---------------------------------------------------------------------- */

/* Sequentially consistent: identify takes a hold before it looks at the closing flag, while the connection
 * thread sets that flag (a locked read-modify-write) before its tick looks at the holds; one of the two sees
 * the other. */
void tcp_ep_hold(yv_ep *ep) { __atomic_add_fetch(&ep->holds, 1, __ATOMIC_SEQ_CST); }

static void drop_hold(void *arg, uint8_t byte) {
  (void)byte;
  yv_ctx *ctx = get_yv_ctx();
  /* Past the endpoints' teardown the endpoint may be freed: the exit frees every endpoint, held or not. */
  if (ctx == NULL || (__atomic_load_n(&ctx->exit_flags, __ATOMIC_ACQUIRE) & YV_EXIT_DESTROYING)) return;
  __atomic_sub_fetch(&((yv_ep *)arg)->holds, 1, __ATOMIC_ACQ_REL);
}

/* A release that cannot be queued (the connection thread's queue is full) is given back here, so that every
 * hold is given back exactly once: what this thread queued earlier for the endpoint does not rest on this
 * hold (a join gives its own back behind itself, see join_held). */
void tcp_ep_release(yv_ctx *ctx, yv_ep *ep) {
  if (tcp_conn_thread_call(ctx, ep, drop_hold, 0) != 0) drop_hold(ep, 0);
}

/* The join and the return of its hold in one request: there is no second request that could fail to be
 * queued. The channel names its endpoint from the join's queueing on (nothing clears it in between). */
static void join_and_release(void *arg, uint8_t byte) {
  TcpSock_t *s = (TcpSock_t *)arg;
  yv_ep *ep = s->head.ep;
  tcp_ch_add_or_del(s, byte);
  if (ep != NULL) drop_hold(ep, 0);
}

/* With a hold on the channel's endpoint taken: queues the join, which gives the hold back once the channel is
 * on the endpoint's list. A join that cannot be queued gives the hold back at once, since nothing queued
 * reads the endpoint for the channel. */
static int join_held(yv_ctx *ctx, TcpSock_t *s) {
  yv_ep *ep = s->head.ep;
  if (tcp_conn_thread_call(ctx, s, join_and_release, 1) != 0) {
    __atomic_sub_fetch(&ep->holds, 1, __ATOMIC_SEQ_CST);
    return -1;
  }
  return 0;
}

/* For a channel that already names its endpoint, which must not be NULL. The hold is taken before
   the request is queued, so the endpoint cannot be released while the join is on its way. After a
   failure no hold is left. */
int tcp_ch_join(yv_ctx *ctx, TcpSock_t *s) {
  tcp_ep_hold(s->head.ep);
  return join_held(ctx, s);
}

/* Gets rid of a channel that has not joined its endpoint's list: no reconnect and no request to
   the connection thread. */
void tcp_discard_channel(yv_ctx *ctx, TcpSock_t *s) {
  /* The set entry goes first, while s->head.ep is still there to find the set by. */
  if (s->tcp_flags & TCPF_IN_SET) {
    tcp_chset_update(s, false);
    s->tcp_flags &= (uint16_t)~TCPF_IN_SET;
  }
  __atomic_store_n(&s->head.state, YV_CH_STATE_CLOSED, __ATOMIC_RELEASE);
  if (tcp_has_sock(s)) s->io->close_sock(s);
  /* Without an endpoint the deferred free only has the record itself to release. */
  s->head.ep = NULL;
  s->head.flags |= TCP_CH_FREE_QUEUED;
  if (s->registry.next == NULL) tcp_registry_add(s);
  if (rcu_postpone(ctx, s->head.domain, tcp_delay_free, s) != 0) {
    tcp_registry_del(s);
    sock_free(s);
  }
}

/* Replaces a lost channel with a new connection, now or later, until the retries are used up. The
   count travels with the request into the new channel. With a limit of 3, the first three losses
   reconnect and the fourth asks for a keepalive on the endpoint instead. */
static void schedule_reconnect(yv_ctx *ctx, TcpWrkPriv_t *tp, TcpSock_t *s) {
  yv_ep *ep = s->head.ep;
  uint16_t taken = s->retries++;
  if (taken >= TCP_MAX_RETRIES) {
    tcp_conn_thread_call(ctx, ep, tcp_enable_keepalive, 0);
    return;
  }
  /* Taken as a copy, since the closing channel's record will be freed independently. Both users
     drop the request right after connect returns, so connect must copy whatever it needs for
     longer. */
  TcpConnReq_t now = {.ctx = ctx,
                      .ep = ep,
                      .dev = s->head.dev,
                      .created = s->created,
                      .generation = s->head.ep_generation,
                      .retries = s->retries,
                      .local_wrk = s->local_wrk,
                      .remote_idx = s->remote_wrk,
                      .domain = s->head.domain,
                      .primary = s->head.tp_byte};
  /* A channel that lived longer than TCP_RECONNECT_MS is replaced at once. One that failed sooner
     waits on the list, so a peer that refuses connections is not tried in a tight loop. */
  if (is_state_timeout(s->created, TCP_RECONNECT_MS)) {
    s->io->connect(ctx, &now);
    return;
  }
  TcpConnReq_t *r = (TcpConnReq_t *)calloc(1, sizeof(*r));
  if (r == NULL) return;
  *r = now;
  /* The closing channel is still on its endpoint here: its request to leave it comes after this hold. */
  tcp_ep_hold(ep);
  yv_list_add_tail(&tp->reconnects, &r->link);
}

/* Called repeatedly by the worker. Each parked request holds its endpoint, and that hold is given
   back exactly once, after connect has finished reading the endpoint. */
void tcp_run_reconnects(yv_ctx *ctx, TcpWrkPriv_t *tp, const tcp_io_ops *io) {
  yv_list *p = tp->reconnects.next;
  while (p != &tp->reconnects) {
    yv_list *next = p->next;
    TcpConnReq_t *r = YV_CONTAINER_OF(p, TcpConnReq_t, link);
    uint16_t before = r->polls;
    if (r->polls < UINT16_MAX) r->polls++;
    /* The clock is read only after the request has been passed over more than TCP_RECONNECT_RUNS
       times. If the wait is not over by then, the counting starts again from 0. */
    if (before > TCP_RECONNECT_RUNS) {
      if (is_state_timeout(r->created, TCP_RECONNECT_MS)) {
        yv_list_del(&r->link);
        /* An endpoint that began to close meanwhile gets no new channel, but its hold is still
           released below; otherwise the endpoint could never go away. */
        if (!(yv_ep_flags(r->ep) & YV_EP_CLOSING)) io->connect(ctx, r);
        tcp_ep_release(ctx, r->ep);
        free(r);
      } else {
        r->polls = 0;
      }
    }
    p = next;
  }
}

/* Drops the parked requests without connecting and returns their holds. A list that was never set
   up has a NULL next pointer and is skipped. */
void tcp_drop_reconnects(TcpWrkPriv_t *tp) {
  if (tp->reconnects.next == NULL) return;
  while (!yv_list_empty(&tp->reconnects)) {
    TcpConnReq_t *r = YV_CONTAINER_OF(tp->reconnects.next, TcpConnReq_t, link);
    yv_list_del(&r->link);
    tcp_ep_release(r->ctx, r->ep);
    free(r);
  }
}

/* Tears a channel down on its worker. The order is what makes it work: refuse new sends, win the
   state change, leave the set, deliver finished messages, fail the queued sends, arrange a
   reconnect, return the partly filled descriptor, close the socket, and last ask the connection
   thread to take the channel off. */
void tcp_close_channel(yv_ctx *ctx, TcpSock_t *s) {
  const tcp_io_ops *io = s->io;
  bool ulex = is_ulex(s);
  uint32_t state = tcp_state(s);
  if (state == YV_CH_STATE_DISCONNECTED || state == YV_CH_STATE_CLOSED) return;
  s->tcp_flags |= TCPF_CLOSING;
  /* Only the caller that wins this swap does the teardown. A nested close, for example from a
     failed record dispatched below, already stops at the state test above. */
  if (!tcp_cas_state(s, state, YV_CH_STATE_DISCONNECTED)) return;
  yv_worker *wk = s->worker;
  if (wk == NULL) {
    if (!ulex) YV_LOG(YV_LOG_ERROR, "Invalid entry parameter.sock->worker is null\n");
    return;
  }
  TcpWrkPriv_t *tp = tcp_wrk_priv(wk, io->priv);
  if (tp == NULL) {
    if (!ulex) YV_LOG(YV_LOG_ERROR, "Invalid entry parameter.worker->priv[YV_PRIV_KERNEL_TCP] is null\n");
    return;
  }
  yv_ep *ep = s->head.ep;
  bool reconnect = false;
  /* A channel that was destroyed on request is not replaced; one lost by itself may be. */
  if (ep != NULL && !(yv_ep_flags(ep) & YV_EP_CLOSING)) reconnect = !(s->head.flags & TCP_CH_DESTROY_REQUESTED);
  /* A closing endpoint's sets go with it, but a worker must not pick this channel meanwhile. */
  if (ep != NULL && tcp_has_sock(s) && (s->tcp_flags & TCPF_IN_SET)) {
    tcp_chset_update(s, false);
    s->tcp_flags &= (uint16_t)~TCPF_IN_SET;
  }
  /* Messages that were fully received still go to the application. This comes before the request
     to leave, and they are already counted in recvIO, so the record waits until they are returned. */
  tcp_deliver_channel(ctx, wk, tp, s);
  if (s->pending != 0) {
    tcp_tx_cancel(tp, s);
    tcp_tx_done_dispatch(ctx, wk, tp);
  }
  /* Only the connecting side reconnects, and only while its endpoint is up. It must come before
     the request to leave below, so that a parked request has its hold while the channel still
     keeps the endpoint alive. */
  if (reconnect && s->head.dev != NULL && !ep->accepted && yv_ep_state(ep) == YV_EP_STATE_CONNECTED)
    schedule_reconnect(ctx, tp, s);
  if (tcp_has_sock(s)) {
    /* The message was cut off in the middle. Its descriptor is found through iov_saved, so this
       has to precede the frees below. The NULL message keeps it out of returnIO, since it was
       never in recvIO. */
    if (s->tcp_flags & TCPF_RX_WR) {
      yv_rx_desc *desc = (yv_rx_desc *)((char *)s->iov_saved[0].iov_base + ctx->recv_desc_off);
      tcp_return_rx(ctx, wk, desc, NULL);
      s->tcp_flags &= (uint16_t)~TCPF_RX_WR;
    }
    __atomic_sub_fetch(&tp->tcp_flow, 1, __ATOMIC_ACQ_REL);
    io->close_sock(s);
    free(s->iov);
    free(s->iov_saved);
    s->iov = s->iov_saved = NULL;
    tcp_conn_thread_call(ctx, s, tcp_ch_add_or_del, 0);
  }
  if (ulex)
    YV_LOG(YV_LOG_INFO,
           "ulex ch %p in lwrk %u rwork %u is closed.<ep:%p,snd_error_cnt:%u;recvIO:%llu,returnIO %llu,"
           "sndIO:%llu,tcp_flow_cnt:%u,borrow wr:%u,inflight wr:%llu>\n",
           (void *)s, (unsigned)s->local_wrk, (unsigned)s->remote_wrk, (void *)ep, (unsigned)s->snd_error_cnt,
           (unsigned long long)s->recvIO, (unsigned long long)s->returnIO, (unsigned long long)s->sndIO,
           (unsigned)tp->tcp_flow, (unsigned)tp->borrow_wr_cnt, (unsigned long long)tp->inflight_rx_wr);
  else
    YV_LOG(YV_LOG_INFO,
           "posix ch %p in lwrk %u rwrk %u is closed.<ep:%p,snd_error_cnt:%u;recvIO:%llu,returnIO %llu,"
           "sndIO:%llu,tcp_flow_cnt:%u, borrow wr:%u,inflight wr:%llu>\n",
           (void *)s, (unsigned)s->local_wrk, (unsigned)s->remote_wrk, (void *)ep, (unsigned)s->snd_error_cnt,
           (unsigned long long)s->recvIO, (unsigned long long)s->returnIO, (unsigned long long)s->sndIO,
           (unsigned)tp->tcp_flow, (unsigned)tp->borrow_wr_cnt, (unsigned long long)tp->inflight_rx_wr);
}

/* Closes a channel on request from any thread. Returns 0 when it is closed or was already closing,
   a positive value when the close is queued for its worker, and a negative one on failure, so
   callers must test for below zero. */
int tcp_destroy_channel(yv_ctx *ctx, yv_channel *ch, const tcp_io_ops *io) {
  TcpSock_t *s = (TcpSock_t *)ch;
  bool ulex = io->type == YV_TRANSPORT_ULEX;
  if (s == NULL) {
    if (!ulex) YV_LOG(YV_LOG_ERROR, "failed to close posix ch is null.\n");
    return YV_ERR_INVALID_PARAM;
  }
  if (s->worker == NULL) {
    YV_LOG(YV_LOG_ERROR, "failed to close %s ch(%p), cur wrk:%u, sock wrk:%p.\n", io->name, (void *)s,
           (unsigned)get_wrk_idx(), (void *)s->worker);
    return ulex ? YV_ERR_FOREIGN_WORKER : YV_ERR_INVALID_PARAM;
  }
  if (tcp_state(s) >= YV_CH_STATE_DISCONNECTED) return 0;
  /* Set before the close, which reads it to decide against a reconnect. The atomic update keeps
     other bits of the byte intact. */
  __atomic_or_fetch(&s->head.flags, (uint8_t)TCP_CH_DESTROY_REQUESTED, __ATOMIC_ACQ_REL);
  /* The close works on the worker's unlocked lists. It may run directly on that worker, or when
     the worker is not running; from any other thread it has to go through a job. */
  if (!(__atomic_load_n(&s->worker->flags, __ATOMIC_ACQUIRE) & YV_WORKER_INITIALISED) ||
      get_wrk_idx() == (int)s->worker->id) {
    io->close(ctx, s);
    return 0;
  }
  return post_close(s);
}
