/* Rendezvous transfers on the RDMA transports: a message whose data segments add up to more than 16896 bytes
 * is announced by an RTS (request to send) that lists where its data lies; the receiver takes a buffer of the
 * announced length from its buffer domain, pulls the data with RDMA READ, delivers the message and answers
 * with an ATS (acknowledgement) that completes the sender's announced send. Wire formats: RTS header and
 * segment list, ATS body, in docs/transport-wire.md.
 *
 * Everything runs from transport hooks: the send path and the completion pollers see only work requests
 * whose kind byte says they belong here. A receive WR doubles as the send WR of the RTS, of the READ chain
 * and of the ATS; its rendezvous state lives in the trailer, the last 40 bytes of its raw buffer (the WR's
 * own link is taken by its receive pool's held list, so the WRs wait on rings of their posting worker).
 *
 * Threading: all hooks run on the worker that sends or polls. A WR posted by a worker stays on that worker's
 * lists; another worker that polls the send CQ only marks the trailer's completion (atomically), and the
 * posting worker's send-completion pass acts on it. The two trailer flags (the application holds the
 * message, the ATS is in flight) are cleared atomically, so exactly one side gives the WR back. */
#include <arpa/inet.h>
#include <errno.h>
#include <stdlib.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "network/transport/rdma_internal.h"
#include "network/transport/yv_eventfd.h"

enum {
  RNDV_KIND_DATA = 1, /* local only: a received message whose data lies in its rendezvous buffer */
  RNDV_KIND_RTS = 2,
  RNDV_KIND_ATS = 4,
  RNDV_KIND_READ = 6, /* local only: the READ chain of one received RTS */
};
enum { RNDV_THRESHOLD = 16896, RNDV_HDR_LEN = 32, RNDV_SGE_LEN = 16, RNDV_ATS_LEN = 16, RNDV_ATS_IMM = 52 };
enum { RNDV_TRAILER_LEN = 40, RNDV_SIGNAL_EVERY = 8, RNDV_RETRY_LOG_EVERY = 10000 };
enum { RNDV_HELD = 0x1, RNDV_ATS_IN_FLIGHT = 0x2, RNDV_PREPARED = 0x4, RNDV_DELIVERED = 0x8 };
enum { RNDV_MARK = 0x52 }; /* a send descriptor announced by an RTS */
#define RNDV_WINDOW_US 999999

/* The RTS header, little-endian on the wire (this library runs on little-endian hosts only). */
typedef struct rndv_hdr {
  uint64_t orig_wr;
  uint64_t rts_wr; /* 0 as sent; the receiver keeps its READ stamp here */
  uint32_t local_sub_queue;
  uint32_t remote_sub_queue;
  uint32_t length;
  uint32_t num_sge;
} rndv_hdr;

typedef struct rndv_entry {
  uint64_t addr;
  uint32_t length;
  uint32_t rkey;
} rndv_entry;

typedef struct rndv_ats {
  uint64_t orig_wr;
  uint32_t status;
  uint32_t length;
} rndv_ats;

/* The rendezvous state of a receive WR, in the last 40 bytes of its raw buffer. */
typedef struct rndv_trailer {
  yv_buf_t *buf;   /* the rendezvous buffer */
  uint32_t chain;  /* first READ of the chain not yet accepted */
  uint32_t retry;  /* RTS retries */
  uint32_t done;   /* completions of this WR as a send WR; atomic */
  uint16_t status; /* the last completion's status; atomic */
  uint8_t flags;   /* RNDV_*; atomic */
  uint8_t posted;  /* the kind of what was posted last: RTS, READ chain or ATS */
  uint8_t spare[RNDV_TRAILER_LEN - 24];
} rndv_trailer;

_Static_assert(sizeof(rndv_trailer) == RNDV_TRAILER_LEN, "the trailer is 40 bytes");
_Static_assert(sizeof(rndv_hdr) == RNDV_HDR_LEN, "the RTS header is 32 bytes");
_Static_assert(sizeof(struct ibv_sge) == RNDV_SGE_LEN, "a list entry is an SGE");

typedef struct rndv_stat {
  uint32_t send_rts, send_ats, send_read;
  uint32_t recv_rts, recv_ats, recv_read;
  uint32_t comp_rts, comp_ats, comp_read;
  uint32_t failures;
  uint64_t read_rtt_ns, send_rtt_ns;
} rndv_stat;

/* A worker's WRs of one domain: those it posted as send WRs, and those waiting for another try (an RTS
 * that found no buffer or a full send queue, a delivery that found the event ring full). Rings as large as
 * the domain's WR pool: a WR is on one of them at most, so they never overflow. */
typedef struct rndv_lists {
  yv_ring *posted;
  yv_ring *retry;
} rndv_lists;

static rndv_params g_ops[2];
static bool g_ops_set[2];
static int g_users;
static rndv_stat g_stats[YV_MAX_WORKERS];
static rndv_lists g_lists[YV_MAX_WORKERS][YV_MAX_DOMAINS];

static unsigned long lid(const void *p) { return (unsigned long)(uintptr_t)p; }

static int kind_of(const void *wr) { return ((const yv_send_desc *)wr)->kind & 0x0F; }

/* The WR's own raw buffer, kept in its transport bytes from the moment rendezvous takes the WR: while a
 * delivered message is out, the rendezvous buffer stands in the raw buffer's place. */
static uint8_t *own_raw(yv_rx_desc *wr) {
  void *own;
  memcpy(&own, wr->tp + 8, sizeof(own));
  return (uint8_t *)own;
}

static void keep_raw(yv_rx_desc *wr) { memcpy(wr->tp + 8, &wr->raw, sizeof(wr->raw)); }

/* Send-side wr_id of a rendezvous WR: bit 1 tells the completion poller that it is no send descriptor; bit 0
 * marks the READs of a chain whose completions nobody waits for. */
static uint64_t wr_id_of(const yv_rx_desc *wr) { return (uint64_t)(uintptr_t)wr | YV_WR_ID_RNDV; }

static rndv_trailer *trailer_of(const yv_ctx *ctx, yv_rx_desc *wr) {
  return (rndv_trailer *)(own_raw(wr) + ctx->raw_len - RNDV_TRAILER_LEN);
}

static const rndv_params *ops_of(const yv_channel *ch) {
  if (ch == NULL || ch->ops == NULL || (ch->kind != YV_CH_RC && ch->kind != YV_CH_XRC)) return NULL;
  uint64_t type = ch->ops->type;
  return type <= 1 && g_ops_set[type] ? &g_ops[type] : NULL;
}

static int tidx_of(const yv_channel *ch) { return ch->kind == YV_CH_XRC ? YV_RDMA_IDX_XRC : YV_RDMA_IDX_RC; }

static rndv_lists *lists_of(yv_ctx *ctx, yv_worker *w, int d) {
  rndv_lists *l = &g_lists[w->id][d];
  if (l->posted == NULL) {
    uint32_t cap = yv_wr_total_num(ctx, d);
    l->posted = yv_ring_create(cap != 0 ? cap : 1);
    l->retry = yv_ring_create(cap != 0 ? cap : 1);
    if (l->posted == NULL || l->retry == NULL) {
      yv_ring_free(l->posted);
      yv_ring_free(l->retry);
      l->posted = l->retry = NULL;
      return NULL;
    }
  }
  return l;
}

/* Queues a WR on one of its worker's rings; the rings hold every WR of the domain, so this fails only
 * when they could not be made. */
static void queue_wr(yv_ctx *ctx, yv_worker *w, yv_rx_desc *wr, bool retry) {
  rndv_lists *l = lists_of(ctx, w, yv_rx_desc_domain(wr));
  if (l == NULL || yv_ring_enqueue(retry ? l->retry : l->posted, wr) != 0)
    YV_LOG(YV_LOG_ERROR, "worker %d could not queue rendezvous wr 0x%lx.\n", (int)w->id,
           (unsigned long)(uintptr_t)wr);
}

static void set_kind(yv_rx_desc *wr, int kind) { wr->kind = (uint8_t)((wr->kind & 0xF0) | (kind & 0x0F)); }

static bool rndv_is_wr(const void *wr) {
  int k = kind_of(wr);
  return k == RNDV_KIND_RTS || k == RNDV_KIND_ATS || k == RNDV_KIND_READ;
}

void rndv_tx_complete(yv_ctx *ctx, void *wr, int status) {
  rndv_trailer *t = trailer_of(ctx, (yv_rx_desc *)wr);
  __atomic_store_n(&t->status, (uint16_t)status, __ATOMIC_RELAXED);
  __atomic_add_fetch(&t->done, 1, __ATOMIC_RELEASE);
}

static void post_listed(yv_ctx *ctx, yv_worker *worker, yv_rx_desc *wr, rndv_trailer *t) {
  __atomic_store_n(&t->done, 0, __ATOMIC_RELEASE);
  queue_wr(ctx, worker, wr, false);
}

/* Gives a WR back to the pool it came from. consumed: it was counted as received and never reaches the
 * application, so it is counted as returned too. */
static void give_back(yv_ctx *ctx, yv_worker *worker, yv_rx_desc *wr, bool consumed) {
  yv_channel *ch = wr->ch;
  const rndv_params *ops = ops_of(ch);
  int d = yv_rx_desc_domain(wr);
  set_kind(wr, 0);
  if (consumed && wr->worker_id < ctx->worker_num) {
    yv_worker *owner = &ctx->workers[wr->worker_id];
    __atomic_add_fetch(&owner->counters[d].returned, 1, __ATOMIC_ACQ_REL);
    if (ch != NULL && ch->ep != NULL && ch->ep->counters[d] != NULL)
      __atomic_add_fetch(&ch->ep->counters[d][wr->worker_id].returned, 1, __ATOMIC_ACQ_REL);
  }
  rdma_rx_info *pool = ops != NULL ? ops->wr_pool(ctx, ch, worker) : NULL;
  if (pool == NULL || return_wr(pool, 1, &wr) != 0)
    YV_LOG_RATE(ctx, RNDV_WINDOW_US, 8, YV_LOG_ERROR, "[0x%lx:0x%lx] rendezvous wr 0x%lx has no pool to go back to.\n",
                lid(ch != NULL ? ch->ep : NULL), lid(ch), lid(wr));
}

static void release_buf(rndv_trailer *t) {
  if (t->buf != NULL) yv_buf_put(t->buf);
  t->buf = NULL;
}


/* ---- sending ---------------------------------------------------------------------------------------- */

static int send_rts(void *a, void *b, void *c, void *d, void *e) {
  yv_ctx *ctx = (yv_ctx *)a;
  yv_worker *worker = (yv_worker *)b;
  yv_send_desc *desc = (yv_send_desc *)c;
  BufVectorT *msg = (BufVectorT *)d;
  Mode *mode = (Mode *)e;
  yv_channel *ch = desc != NULL ? desc->ch : NULL;
  if (desc != NULL) desc->rsvd[0] = 0;
  const rndv_params *ops = ops_of(ch);
  if (ops == NULL || msg == NULL || msg->iov_num < 2 || mode == NULL) return YV_HOOK_CONTINUE;
  uint64_t total = 0;
  for (int i = 1; i < msg->iov_num; i++) total += msg->iov[i].iov_len;
  if (total <= RNDV_THRESHOLD) return YV_HOOK_CONTINUE;
  yv_ep *ep = ch->ep;
  size_t meta_len = msg->iov[0].iov_len;
  if (total > UINT32_MAX || meta_len == 0 || meta_len > (size_t)ctx->user_meta_len || meta_len > 128 ||
      meta_len % 4 != 0)
    return YV_ERR_INVALID_PARAM;
  /* Two list entries per segment at most (a window boundary splits one), inside the data area. */
  uint32_t room = (ctx->raw_len - RNDV_TRAILER_LEN - RNDV_HDR_LEN) / RNDV_SGE_LEN;
  if ((uint32_t)(msg->iov_num - 1) * 2u > room) {
    YV_LOG_RATE(ctx, RNDV_WINDOW_US, 8, YV_LOG_ERROR, "[0x%lx:0x%lx] Sge list too long.\n", lid(ep), lid(ch));
    return YV_ERR_IOV_NUM;
  }
  int dom = ch->domain;
  rdma_rx_info *pool = ops->wr_pool(ctx, ch, worker);
  yv_rx_desc *wr = NULL;
  if (pool == NULL || get_free_wr(pool, 1, &wr) != 1) {
    YV_LOG_RATE(ctx, RNDV_WINDOW_US, 8, YV_LOG_ERROR, "[0x%lx:0x%lx] Failed to get rts wr.\n", lid(ep), lid(ch));
    return YV_ERR_NOMEM;
  }
  wr->ch = ch;
  wr->worker_id = (uint8_t)worker->id;
  wr->kind = (uint8_t)(dom << 4 | RNDV_KIND_RTS);
  keep_raw(wr);
  rndv_hdr *h = (rndv_hdr *)wr->raw;
  struct ibv_sge *list = (struct ibv_sge *)((uint8_t *)wr->raw + RNDV_HDR_LEN);
  int tidx = tidx_of(ch);
  int n = get_sgl_from_iovs(ctx, list, msg->iov + 1, msg->iov_num - 1, ch->dev->idx, tidx, 1);
  if (n <= 0) {
    set_kind(wr, 0);
    return_wr(pool, 1, &wr);
    return n < 0 ? n : YV_ERR_SGL;
  }
  h->orig_wr = (uint64_t)(uintptr_t)desc;
  h->rts_wr = 0;
  h->local_sub_queue = worker->id;
  h->remote_sub_queue = mode->remote_sub_queue;
  h->length = (uint32_t)total;
  h->num_sge = (uint32_t)n;
  struct ibv_sge sge[3];
  uint64_t meta = (uint64_t)(uintptr_t)msg->iov[0].iov_base;
  sge[0].addr = meta;
  sge[0].length = (uint32_t)ctx->user_meta_len;
  sge[0].lkey = get_mr_key_by_range(ctx, meta, (uint64_t)ctx->user_meta_len, ch->dev->idx, tidx, 0);
  sge[1].addr = (uint64_t)(uintptr_t)h;
  sge[1].length = RNDV_HDR_LEN;
  sge[1].lkey = get_mr_key_by_range(ctx, sge[1].addr, RNDV_HDR_LEN, ch->dev->idx, tidx, 0);
  sge[2].addr = (uint64_t)(uintptr_t)list;
  sge[2].length = (uint32_t)n * RNDV_SGE_LEN;
  sge[2].lkey = get_mr_key_by_range(ctx, sge[2].addr, sge[2].length, ch->dev->idx, tidx, 0);
  struct ibv_send_wr swr;
  memset(&swr, 0, sizeof(swr));
  swr.wr_id = wr_id_of(wr);
  swr.sg_list = sge;
  swr.num_sge = 3;
  swr.opcode = IBV_WR_SEND_WITH_IMM;
  swr.send_flags = IBV_SEND_SIGNALED;
  swr.imm_data = htonl((uint32_t)RNDV_KIND_RTS | (uint32_t)((meta_len / 4 - 1) & 0x1F) << 4);
  ops->address(ctx, ch, mode->remote_sub_queue, &swr);
  rndv_trailer *t = trailer_of(ctx, wr);
  memset(t, 0, sizeof(*t));
  t->posted = RNDV_KIND_RTS;
  struct ibv_qp *qp = ops->qp(ch);
  struct ibv_send_wr *bad = NULL;
  int ret = qp != NULL ? yv_verbs()->post_send(qp, &swr, &bad) : EINVAL;
  if (ret != 0) {
    YV_LOG_RATE(ctx, RNDV_WINDOW_US, 8, YV_LOG_ERROR,
                "[0x%lx:0x%lx] FAIL(%d) -> rts (orig_wr 0x%lx, rts_wr 0x%lx, local_sub_queue 0x%x, "
                "remote_sub_queue 0x%x, length %u, num_sge %u), qp state %d.\n",
                lid(ep), lid(ch), ret, (unsigned long)h->orig_wr, (unsigned long)h->rts_wr, h->local_sub_queue,
                h->remote_sub_queue, h->length, h->num_sge, query_qp_state(qp));
    set_kind(wr, 0);
    return_wr(pool, 1, &wr);
    return yv_rdma_post_error(ret);
  }
  YV_LOG(YV_LOG_DEBUG,
         "[0x%lx:0x%lx] OK -> rts (orig_wr 0x%lx, rts_wr 0x%lx, local_sub_queue 0x%x, remote_sub_queue 0x%x, "
         "length %u, num_sge %u).\n",
         lid(ep), lid(ch), (unsigned long)h->orig_wr, (unsigned long)h->rts_wr, h->local_sub_queue,
         h->remote_sub_queue, h->length, h->num_sge);
  post_listed(ctx, worker, wr, t);
  desc->rsvd[0] = RNDV_MARK;
  desc->tp_word = yv_perf_now_ns();
  yv_list_add_tail(&worker->events[dom].tx_events, &desc->link);
  worker->events[dom].tx_event_count++;
  g_stats[worker->id].send_rts++;
  return 0;
}

/* ---- receiving an RTS --------------------------------------------------------------------------------- */

static void fail_rts(yv_ctx *ctx, yv_worker *worker, yv_rx_desc *wr, rndv_trailer *t) {
  release_buf(t);
  g_stats[worker->id].failures++;
  give_back(ctx, worker, wr, true);
}

/* The chain: header, remote list, local SGEs, READ WRs, all inside the data area before the trailer. */
static bool chain_fits(const yv_ctx *ctx, uint32_t n) {
  uint64_t need = RNDV_HDR_LEN + (uint64_t)n * (2 * RNDV_SGE_LEN + sizeof(struct ibv_send_wr));
  return need <= ctx->raw_len - RNDV_TRAILER_LEN;
}

static struct ibv_send_wr *chain_of(yv_rx_desc *wr, uint32_t n) {
  return (struct ibv_send_wr *)((uint8_t *)wr->raw + RNDV_HDR_LEN + (size_t)n * 2 * RNDV_SGE_LEN);
}

static void retry_later(yv_ctx *ctx, yv_worker *worker, yv_rx_desc *wr, rndv_trailer *t) {
  const rndv_params *ops = ops_of(wr->ch);
  struct ibv_qp *qp = ops != NULL ? ops->qp(wr->ch) : NULL;
  if (t->retry % RNDV_RETRY_LOG_EVERY == 0)
    YV_LOG(YV_LOG_WARNING, "[0x%lx:0x%lx] RTS retry %u, qp state %d.\n", lid(wr->ch->ep), lid(wr->ch), t->retry,
           query_qp_state(qp));
  t->retry++;
  set_kind(wr, RNDV_KIND_READ);
  /* Never dropped: the WR waits on its worker's ring until the next delivery pass. */
  queue_wr(ctx, worker, wr, true);
}

/* Prepares (once) and posts the READ chain of an RTS; fresh: the WR arrived from the wire just now. */
static void process_rts(yv_ctx *ctx, yv_worker *worker, yv_rx_desc *wr, bool fresh) {
  yv_channel *ch = wr->ch;
  yv_ep *ep = ch->ep;
  if (fresh) keep_raw(wr);
  rndv_trailer *t = trailer_of(ctx, wr);
  rndv_hdr *h = (rndv_hdr *)wr->raw;
  const rndv_params *ops = ops_of(ch);
  if (fresh) {
    memset(t, 0, sizeof(*t));
    g_stats[worker->id].recv_rts++;
    YV_LOG(YV_LOG_DEBUG,
           "[0x%lx:0x%lx] OK <- rts (orig_wr 0x%lx, rts_wr 0x%lx, local_sub_queue 0x%x, remote_sub_queue 0x%x, "
           "length %u, num_sge %u).\n",
           lid(ep), lid(ch), (unsigned long)h->orig_wr, (unsigned long)h->rts_wr, h->local_sub_queue,
           h->remote_sub_queue, h->length, h->num_sge);
    /* The peer's numbers decide how far READs write: a list that is not all here, does not add up to the
     * announced length, or asks for more than a buffer can hold starts nothing, and the channel is reset so
     * that the sender's announced send fails instead of waiting forever. */
    uint32_t n = h->num_sge;
    uint64_t sum = 0;
    bool ok = n != 0 && wr->raw_len >= RNDV_HDR_LEN && (wr->raw_len - RNDV_HDR_LEN) / RNDV_SGE_LEN >= n &&
              chain_fits(ctx, n);
    const rndv_entry *list = (const rndv_entry *)((uint8_t *)wr->raw + RNDV_HDR_LEN);
    for (uint32_t i = 0; ok && i < n; i++) sum += list[i].length;
    if (!ok || sum != h->length || h->length == 0 || h->length > yv_buf_max_size()) {
      YV_LOG_RATE(ctx, RNDV_WINDOW_US, 8, YV_LOG_ERROR,
                  "[0x%lx:0x%lx] Refused rts (length %u, num_sge %u, list bytes %u, segments sum %llu).\n",
                  lid(ep), lid(ch), h->length, h->num_sge, wr->raw_len, (unsigned long long)sum);
      fail_rts(ctx, worker, wr, t);
      yv_internal_channel_msg_notify(ctx, ch, YV_CH_REQ_RESET_QP);
      return;
    }
  }
  if (__atomic_load_n(&ch->state, __ATOMIC_ACQUIRE) != YV_CH_STATE_CONNECTED || ops == NULL) {
    fail_rts(ctx, worker, wr, t);
    return;
  }
  uint32_t n = h->num_sge;
  struct ibv_send_wr *chain = chain_of(wr, n);
  if (!(t->flags & RNDV_PREPARED)) {
    yv_buf_t *buf = yv_buf_get(worker->buf_domain >= 0 ? worker->buf_domain : 0, h->length, 0);
    if (buf == NULL) {
      YV_LOG_RATE(ctx, RNDV_WINDOW_US, 8, YV_LOG_ERROR, "[0x%lx:0x%lx] Failed to get rndv buf.\n", lid(ep),
                  lid(ch));
      retry_later(ctx, worker, wr, t);
      return;
    }
    t->buf = buf;
    const rndv_entry *list = (const rndv_entry *)((uint8_t *)wr->raw + RNDV_HDR_LEN);
    struct ibv_sge *local = (struct ibv_sge *)((uint8_t *)wr->raw + RNDV_HDR_LEN + (size_t)n * RNDV_SGE_LEN);
    int tidx = tidx_of(ch);
    uint64_t off = 0;
    for (uint32_t i = 0; i < n; i++) {
      uint64_t addr = (uint64_t)(uintptr_t)buf->addr + off;
      local[i].addr = addr;
      local[i].length = list[i].length;
      local[i].lkey = get_mr_key_by_range(ctx, addr, list[i].length != 0 ? list[i].length : 1, ch->dev->idx, tidx, 0);
      off += list[i].length;
      struct ibv_send_wr *r = &chain[i];
      memset(r, 0, sizeof(*r));
      bool last = i + 1 == n;
      r->wr_id = wr_id_of(wr) | (last ? 0u : 1u);
      r->sg_list = &local[i];
      r->num_sge = 1;
      r->opcode = IBV_WR_RDMA_READ;
      r->send_flags = last || (i + 1) % RNDV_SIGNAL_EVERY == 0 ? IBV_SEND_SIGNALED : 0;
      r->wr.rdma.remote_addr = list[i].addr;
      r->wr.rdma.rkey = list[i].rkey;
      r->next = last ? NULL : &chain[i + 1];
      ops->address(ctx, ch, (uint16_t)h->local_sub_queue, r);
    }
    t->flags |= RNDV_PREPARED;
    t->chain = 0;
    set_kind(wr, RNDV_KIND_READ);
    h->rts_wr = yv_perf_now_ns();
  }
  struct ibv_qp *qp = ops->qp(ch);
  struct ibv_send_wr *bad = NULL;
  int ret = qp != NULL ? yv_verbs()->post_send(qp, &chain[t->chain], &bad) : EINVAL;
  if (ret != 0) {
    if (bad != NULL && bad >= &chain[t->chain] && bad < &chain[n]) t->chain = (uint32_t)(bad - chain);
    retry_later(ctx, worker, wr, t);
    return;
  }
  YV_LOG(YV_LOG_DEBUG, "[0x%lx:0x%lx] OK -> %d RDMA READ request(s).\n", lid(ep), lid(ch), (int)(n - t->chain));
  t->posted = RNDV_KIND_READ;
  post_listed(ctx, worker, wr, t);
  g_stats[worker->id].send_read++;
}

/* ---- ATS ---------------------------------------------------------------------------------------------- */

static void requeue_ats(yv_ctx *ctx, yv_worker *worker, yv_rx_desc *wr, rndv_trailer *t) {
  YV_LOG_RATE(ctx, RNDV_WINDOW_US, 8, YV_LOG_WARNING, "[0x%lx:0x%lx] Insert back to sendq.\n", lid(wr->ch->ep),
              lid(wr->ch));
  t->posted = RNDV_KIND_READ;
  __atomic_store_n(&t->status, 0, __ATOMIC_RELAXED);
  __atomic_store_n(&t->done, 1, __ATOMIC_RELEASE);
  queue_wr(ctx, worker, wr, false);
}

/* Delivers a message whose data arrived: through the event ring, or the retry list when the ring is full. */
static void deliver(yv_ctx *ctx, yv_worker *worker, yv_rx_desc *wr) {
  int d = yv_rx_desc_domain(wr);
  yv_worker *target = wr->worker_id < ctx->worker_num ? &ctx->workers[wr->worker_id] : worker;
  const rndv_params *ops = ops_of(wr->ch);
  rdma_rx_info *pool = ops != NULL ? ops->wr_pool(ctx, wr->ch, target) : NULL;
  set_kind(wr, RNDV_KIND_DATA);
  /* The delivery pass counts the message off the pool's received count a second time. */
  if (pool != NULL) __atomic_add_fetch(&pool->received, 1, __ATOMIC_ACQ_REL);
  if (yv_ring_enqueue(target->events[d].rx_events, wr) == 0) return;
  if (pool != NULL) __atomic_sub_fetch(&pool->received, 1, __ATOMIC_ACQ_REL);
  YV_LOG_RATE(ctx, RNDV_WINDOW_US, 8, YV_LOG_ERROR, "[0x%lx:0x%lx] worker (id=%d) rx_evq is full.\n",
              lid(wr->ch->ep), lid(wr->ch), (int)target->id);
  queue_wr(ctx, worker, wr, true);
}

static void send_ats(yv_ctx *ctx, yv_worker *worker, yv_rx_desc *wr, rndv_trailer *t) {
  yv_channel *ch = wr->ch;
  const rndv_params *ops = ops_of(ch);
  /* In flight until its completion, retries included: a message returned meanwhile leaves the WR to it. */
  __atomic_or_fetch(&t->flags, (uint8_t)RNDV_ATS_IN_FLIGHT, __ATOMIC_ACQ_REL);
  if (ops == NULL || __atomic_load_n(&ch->state, __ATOMIC_ACQUIRE) != YV_CH_STATE_CONNECTED) {
    requeue_ats(ctx, worker, wr, t);
    return;
  }
  rndv_hdr *h = (rndv_hdr *)wr->raw;
  uint64_t stamp = h->rts_wr;
  uint32_t local_sub_queue = h->local_sub_queue;
  /* The ATS body goes where the header's list began: the header stays for a retry. */
  rndv_ats *ats = (rndv_ats *)((uint8_t *)wr->raw + ctx->raw_len - RNDV_TRAILER_LEN - RNDV_ATS_LEN);
  ats->orig_wr = h->orig_wr;
  ats->status = 0;
  ats->length = h->length;
  int tidx = tidx_of(ch);
  struct ibv_sge sge = {(uint64_t)(uintptr_t)ats, RNDV_ATS_LEN, 0};
  sge.lkey = get_mr_key_by_range(ctx, sge.addr, RNDV_ATS_LEN, ch->dev->idx, tidx, 0);
  struct ibv_send_wr swr;
  memset(&swr, 0, sizeof(swr));
  swr.wr_id = wr_id_of(wr);
  swr.sg_list = &sge;
  swr.num_sge = 1;
  swr.opcode = IBV_WR_SEND_WITH_IMM;
  swr.send_flags = IBV_SEND_SIGNALED;
  swr.imm_data = htonl(RNDV_ATS_IMM);
  ops->address(ctx, ch, (uint16_t)local_sub_queue, &swr);
  bool first = !(t->flags & RNDV_DELIVERED);
  if (first) set_kind(wr, RNDV_KIND_ATS);
  t->posted = RNDV_KIND_ATS;
  __atomic_store_n(&t->done, 0, __ATOMIC_RELEASE);
  struct ibv_qp *qp = ops->qp(ch);
  struct ibv_send_wr *bad = NULL;
  int ret = qp != NULL ? yv_verbs()->post_send(qp, &swr, &bad) : EINVAL;
  if (ret != 0) {
    YV_LOG_RATE(ctx, RNDV_WINDOW_US, 8, YV_LOG_ERROR,
                "[0x%lx:0x%lx] FAIL(%d) -> ats (orig_wr 0x%lx, status %u, length %u), qp state %d.\n",
                lid(ch->ep), lid(ch), ret, (unsigned long)ats->orig_wr, ats->status, ats->length,
                query_qp_state(qp));
    requeue_ats(ctx, worker, wr, t);
    return;
  }
  YV_LOG(YV_LOG_DEBUG, "[0x%lx:0x%lx] OK -> ats (orig_wr 0x%lx, status %u, length %u).\n", lid(ch->ep), lid(ch),
         (unsigned long)ats->orig_wr, ats->status, ats->length);
  queue_wr(ctx, worker, wr, false);
  g_stats[worker->id].send_ats++;
  if (!first) return; /* an ATS retried after the message was delivered */
  __atomic_or_fetch(&t->flags, (uint8_t)(RNDV_HELD | RNDV_DELIVERED), __ATOMIC_ACQ_REL);
  uint64_t now = yv_perf_now_ns();
  g_stats[worker->id].read_rtt_ns += now > stamp ? now - stamp : 0;
  g_stats[worker->id].comp_read++;
  YV_LOG(YV_LOG_DEBUG, "[0x%lx:0x%lx] OK <- RDMA READ response(s).\n", lid(ch->ep), lid(ch));
  /* The message data: the rendezvous buffer stands in for the raw buffer until the message comes back. */
  void *own = wr->raw;
  memcpy(wr->tp + 8, &own, sizeof(own));
  wr->raw = t->buf->addr;
  wr->raw_len = ats->length;
  deliver(ctx, worker, wr);
}

/* ---- send completions ------------------------------------------------------------------------------- */

static void complete_one(yv_ctx *ctx, yv_worker *worker, yv_rx_desc *wr, rndv_trailer *t) {
  int status = __atomic_load_n(&t->status, __ATOMIC_ACQUIRE);
  yv_channel *ch = wr->ch;
  switch (t->posted) {
    case RNDV_KIND_READ:
      if (status != 0) {
        YV_LOG_RATE(ctx, RNDV_WINDOW_US, 8, YV_LOG_ERROR, "[0x%lx:0x%lx] FAIL(%d) <- RDMA READ response(s).\n",
                    lid(ch->ep), lid(ch), status);
        if (!(t->flags & RNDV_DELIVERED)) {
          fail_rts(ctx, worker, wr, t);
          return;
        }
        /* The ATS that was to follow a delivered message will not go: the message's return gives the WR
         * back, or this does when it was returned already. */
        uint8_t old = __atomic_fetch_and(&t->flags, (uint8_t)~RNDV_ATS_IN_FLIGHT, __ATOMIC_ACQ_REL);
        if (!(old & RNDV_HELD)) give_back(ctx, worker, wr, false);
        return;
      }
      if (!(t->flags & RNDV_DELIVERED)) g_stats[worker->id].recv_read++;
      send_ats(ctx, worker, wr, t);
      return;
    case RNDV_KIND_ATS: {
      if (status != 0)
        YV_LOG_RATE(ctx, RNDV_WINDOW_US, 8, YV_LOG_ERROR, "[0x%lx:0x%lx] FAIL(%d) <- ACK ats.\n", lid(ch->ep),
                    lid(ch), status);
      else
        YV_LOG(YV_LOG_DEBUG, "[0x%lx:0x%lx] OK <- ACK ats.\n", lid(ch->ep), lid(ch));
      if (status == 0) g_stats[worker->id].comp_ats++;
      uint8_t old = __atomic_fetch_and(&t->flags, (uint8_t)~RNDV_ATS_IN_FLIGHT, __ATOMIC_ACQ_REL);
      if (!(old & RNDV_HELD)) give_back(ctx, worker, wr, false);
      return;
    }
    case RNDV_KIND_RTS:
      if (status != 0)
        YV_LOG_RATE(ctx, RNDV_WINDOW_US, 8, YV_LOG_ERROR, "[0x%lx:0x%lx] FAIL(%d) <- ACK rts.\n", lid(ch->ep),
                    lid(ch), status);
      else
        YV_LOG(YV_LOG_DEBUG, "[0x%lx:0x%lx] OK <- ACK rts.\n", lid(ch->ep), lid(ch));
      if (status == 0) g_stats[worker->id].comp_rts++;
      give_back(ctx, worker, wr, false);
      return;
    default:
      return;
  }
}


void rndv_process_tx_done(yv_ctx *ctx, yv_worker *worker, int domain) {
  if (g_users == 0 || worker->id >= YV_MAX_WORKERS || domain < 0 || domain >= YV_MAX_DOMAINS) return;
  rndv_lists *l = &g_lists[worker->id][domain];
  if (l->posted == NULL) return;
  /* WRs queued during this pass (an ATS posted by a READ completion) wait for the next pass. */
  uint32_t n = yv_ring_count(l->posted);
  for (uint32_t i = 0; i < n; i++) {
    void *e;
    if (yv_ring_dequeue(l->posted, &e) != 0) break;
    yv_rx_desc *wr = (yv_rx_desc *)e;
    rndv_trailer *t = trailer_of(ctx, wr);
    bool done = __atomic_load_n(&t->done, __ATOMIC_ACQUIRE) != 0;
    bool closed = wr->ch == NULL || __atomic_load_n(&wr->ch->state, __ATOMIC_ACQUIRE) == YV_CH_STATE_CLOSED;
    if (!done && !closed) {
      if (yv_ring_enqueue(l->posted, wr) != 0) YV_LOG(YV_LOG_ERROR, "rendezvous posted ring is full.\n");
      continue;
    }
    /* A closed channel's QP completes nothing more: what it still waits for has failed. */
    if (closed && (!done || t->posted == RNDV_KIND_READ))
      __atomic_store_n(&t->status, (uint16_t)-YV_ERR_CONN_CLOSED, __ATOMIC_RELAXED);
    complete_one(ctx, worker, wr, t);
  }
}

void rndv_poll_retries(yv_ctx *ctx, yv_worker *worker, int domain) {
  if (g_users == 0 || worker->id >= YV_MAX_WORKERS || domain < 0 || domain >= YV_MAX_DOMAINS) return;
  rndv_lists *l = &g_lists[worker->id][domain];
  if (l->retry == NULL) return;
  uint32_t n = yv_ring_count(l->retry);
  for (uint32_t i = 0; i < n; i++) {
    void *e;
    if (yv_ring_dequeue(l->retry, &e) != 0) break;
    yv_rx_desc *wr = (yv_rx_desc *)e;
    if (kind_of(wr) == RNDV_KIND_DATA)
      deliver(ctx, worker, wr);
    else
      process_rts(ctx, worker, wr, false);
  }
}

/* ---- receiving an ATS ----------------------------------------------------------------------------------- */

static void recv_ats(yv_ctx *ctx, yv_worker *worker, yv_rx_desc *wr) {
  yv_channel *ch = wr->ch;
  g_stats[worker->id].recv_ats++;
  if (wr->meta_len < RNDV_ATS_LEN) {
    YV_LOG_RATE(ctx, RNDV_WINDOW_US, 8, YV_LOG_ERROR, "[0x%lx:0x%lx] ats of %u bytes ignored.\n", lid(ch->ep),
                lid(ch), (unsigned)wr->meta_len);
    give_back(ctx, worker, wr, true);
    return;
  }
  rndv_ats ats;
  memcpy(&ats, wr->meta, sizeof(ats));
  YV_LOG(YV_LOG_DEBUG, "[0x%lx:0x%lx] OK <- ats {orig_wr 0x%lx, status %u, length %u}.\n", lid(ch->ep), lid(ch),
         (unsigned long)ats.orig_wr, ats.status, ats.length);
  /* The peer's orig_wr is only compared, never followed: it must name one of this worker's announced sends
   * in flight on this channel. */
  int d = ch->domain;
  yv_list *head = &worker->events[d].tx_events;
  if (__atomic_load_n(&ch->state, __ATOMIC_ACQUIRE) != YV_CH_STATE_CLOSED && head->next != NULL) {
    for (yv_list *p = head->next; p != head; p = p->next) {
      yv_send_desc *desc = YV_CONTAINER_OF(p, yv_send_desc, link);
      if ((uint64_t)(uintptr_t)desc != ats.orig_wr) continue;
      if (desc->rsvd[0] != RNDV_MARK || desc->ch != ch || __atomic_load_n(&desc->tp_word32, __ATOMIC_ACQUIRE) != 0)
        break;
      desc->rsvd[0] = 0;
      yv_send_desc_set_status(desc, 0);
      uint64_t now = yv_perf_now_ns();
      g_stats[worker->id].send_rtt_ns += now > desc->tp_word ? now - desc->tp_word : 0;
      __atomic_add_fetch(&desc->tp_word32, 1, __ATOMIC_RELEASE);
      break;
    }
  }
  give_back(ctx, worker, wr, true);
}

/* ---- hooks -------------------------------------------------------------------------------------------- */

static int rndv_hook_pre_recv_done(void *a, void *b, void *c, void *d, void *e) {
  yv_ctx *ctx = (yv_ctx *)a;
  yv_worker *worker = (yv_worker *)b;
  yv_rx_desc *wr = (yv_rx_desc *)c;
  if (ctx == NULL || worker == NULL || wr == NULL) return YV_HOOK_CONTINUE;
  int kind = kind_of(wr);
  if (kind != RNDV_KIND_DATA && kind != RNDV_KIND_RTS && kind != RNDV_KIND_ATS && kind != RNDV_KIND_READ)
    return YV_HOOK_CONTINUE;
  if (ops_of(wr->ch) == NULL) return YV_HOOK_CONTINUE;
  switch (kind) {
    case RNDV_KIND_DATA:
      return YV_HOOK_CONTINUE; /* the rendezvous buffer already stands in as the data */
    case RNDV_KIND_RTS:
      process_rts(ctx, worker, wr, true);
      return 0;
    case RNDV_KIND_ATS:
      recv_ats(ctx, worker, wr);
      return 0;
    default:
      /* A READ chain is never delivered; one here came from outside the rendezvous code. */
      give_back(ctx, worker, wr, true);
      return 0;
  }
}

/* Rendezvous WRs never join the generic list of posted sends (their passes are rndv_process_tx_done); a
 * descriptor with their kinds there is claimed so that no send callback runs for it. */
static int rndv_hook_pre_send_done(void *a, void *b, void *c, void *d, void *e) {
  const void *desc = c;
  return desc != NULL && rndv_is_wr(desc) ? 0 : YV_HOOK_CONTINUE;
}

static int rndv_hook_return_mem(void *a, void *b, void *c, void *d, void *e) {
  yv_ctx *ctx = (yv_ctx *)a;
  yv_rx_desc *wr = (yv_rx_desc *)c;
  if (ctx == NULL || wr == NULL || kind_of(wr) != RNDV_KIND_DATA || ops_of(wr->ch) == NULL)
    return YV_HOOK_CONTINUE;
  rndv_trailer *t = trailer_of(ctx, wr);
  wr->raw = own_raw(wr);
  wr->raw_len = 0;
  release_buf(t);
  set_kind(wr, 0);
  uint8_t old = __atomic_fetch_and(&t->flags, (uint8_t)~RNDV_HELD, __ATOMIC_ACQ_REL);
  return (old & RNDV_ATS_IN_FLIGHT) ? 0 : YV_HOOK_CONTINUE;
}


static int rndv_hook_dump_worker(void *a, void *b, void *c, void *d, void *e) {
  yv_worker *wk = (yv_worker *)a;
  char *buf = (char *)b;
  int *size = (int *)c, *used = (int *)d;
  if (wk == NULL || buf == NULL || size == NULL || used == NULL || wk->id >= YV_MAX_WORKERS) return YV_HOOK_CONTINUE;
  const rndv_stat *st = &g_stats[wk->id];
  if (!yv_dump_line(buf, *size, used,
                 "send_rts %u send_ats %u send_rdma_read %u\nrecv_rts %u recv_ats %u recv_rdma_read %u\ncomp_rts %u "
                 "comp_ats %u comp_rdma_read %u\n",
                 st->send_rts, st->send_ats, st->send_read, st->recv_rts, st->recv_ats, st->recv_read, st->comp_rts,
                 st->comp_ats, st->comp_read))
    return YV_HOOK_CONTINUE;
  yv_dump_line(buf, *size, used, "rdma_read_rtt %u send_rtt %u.\n",
            st->comp_read != 0 ? (unsigned)(st->read_rtt_ns / st->comp_read) : 0u,
            st->recv_ats != 0 ? (unsigned)(st->send_rtt_ns / st->recv_ats) : 0u);
  return YV_HOOK_CONTINUE;
}

static const yv_hook_t g_rndv_hooks[5] = {
    {send_rts, YV_HOOK_TYPE_PRE_SEND, 0},
    {rndv_hook_pre_send_done, YV_HOOK_TYPE_PRE_SEND_DONE, 0},
    {rndv_hook_pre_recv_done, YV_HOOK_TYPE_PRE_RECV_DONE, 0},
    {rndv_hook_return_mem, YV_HOOK_TYPE_RETURN_MEM, 0},
    {rndv_hook_dump_worker, YV_HOOK_TYPE_DUMP_WORKER_STAT, 1},
};

/* ---- life cycle ----------------------------------------------------------------------------------------- */

int rndv_init(const rndv_params *params) {
  if (params == NULL || params->type < 0 || params->type > 1 || params->address == NULL ||
      params->wr_pool == NULL || params->qp == NULL)
    return -EINVAL;
  if (g_users == 0) {
    memset(g_stats, 0, sizeof(g_stats));
    int ret = yv_hooks_register(g_rndv_hooks, 5);
    if (ret != 0) {
      yv_hooks_deregister(g_rndv_hooks, 5);
      return ret;
    }
  }
  g_ops[params->type] = *params;
  g_ops_set[params->type] = true;
  g_users++;
  return 0;
}

void rndv_uninit(int type) {
  if (type < 0 || type > 1 || !g_ops_set[type]) return;
  g_ops_set[type] = false;
  if (--g_users > 0) return;
  yv_hooks_deregister(g_rndv_hooks, 5);
  for (int w = 0; w < YV_MAX_WORKERS; w++)
    for (int d = 0; d < YV_MAX_DOMAINS; d++) {
      yv_ring_free(g_lists[w][d].posted);
      yv_ring_free(g_lists[w][d].retry);
      g_lists[w][d].posted = g_lists[w][d].retry = NULL;
    }
}

bool rndv_is_local_kind(int kind) { return kind == RNDV_KIND_DATA || kind == RNDV_KIND_READ; }
