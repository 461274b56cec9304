/* Flow control: stops peers from sending to a worker that does not keep up. Every 5 ms a timer recomputes
 * each local worker's colour per domain (Green, Yellow, Red) from the worker policies, derives the colour
 * each RDMA endpoint announces for that worker from the endpoint policies, and sends the peer an FC_SYNC
 * (message kind 8, one 8-byte entry per worker: colour, 3 bytes of padding, credit) when an announced colour
 * changes. The peer keeps the announced colours and refuses sends to a non-Green worker once its credit for
 * it is used up.
 *
 * Threading: the timer runs on the worker that holds the timer token; FC_SYNC reception and the credit
 * operations run on the workers that poll and send. The remote-worker records are written by the receiving
 * worker and read by sending workers without a lock (a sender may act on a colour one update late). new_ep,
 * destroy_ep, reset_ep, init and exit run under the control gate or on the connection thread. */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "network/transport/internal.h"

enum { FC_GREEN = 0, FC_YELLOW = 1, FC_RED = 2 };
enum { FC_SYNC_KIND = 8, FC_SYNC_BUFS = 4096, FC_TIMER_MS = 5, FC_HOOK_PRIORITY = 90 };
enum { FC_LOG_FLAG = 0x10, FC_CHECKPOINT_WORKER = 3, FC_ENTRY_LEN = 8 };
/* What the RDMA transports' ch_ctrl answer about free receive WRs (an RC channel's ring, an XRC worker's SRQ). */
enum { FC_CH_CTRL_FREE_WRS = 2 };

static const char *const g_colour_names[3] = {"Green", "Yellow", "Red"};

static const char *colour_name(uint8_t c) { return c < 3 ? g_colour_names[c] : "Unknown"; }

typedef struct fc_worker fc_worker;
typedef uint8_t (*fc_worker_policy)(yv_ctx *ctx, yv_worker *worker, fc_worker *fw, int domain);

struct fc_worker {
  uint8_t colour[YV_MAX_DOMAINS];
  uint64_t red_time[YV_MAX_DOMAINS]; /* library clock when the colour became Red; 0 while not Red */
  uint64_t snap_received[YV_MAX_DOMAINS];
  uint64_t snap_returned[YV_MAX_DOMAINS];
  fc_worker_policy policies[2];
};

typedef struct fc_local {
  uint8_t colour;    /* computed at the last run */
  uint8_t announced; /* last written into the sync buffer and sent */
  int32_t value;
  uint64_t snap_received;
  uint64_t snap_returned;
} fc_local;

typedef struct fc_remote {
  uint8_t colour;
  uint32_t credit;
  uint32_t used;
} fc_remote;

typedef struct fc_row {
  uint8_t sync_in_use; /* atomic: an FC_SYNC of this row is in flight */
  uint8_t *sync_buf;   /* a meta block of the sync pool; NULL for a domain outside the endpoint's mask */
  fc_local local[YV_MAX_WORKERS];
  fc_remote remote[YV_MAX_WORKERS];
} fc_row;

typedef int32_t (*fc_ep_policy)(yv_ctx *ctx, yv_ep *ep, int domain, int worker);

typedef struct fc_ep {
  fc_row rows[YV_MAX_DOMAINS];
  fc_ep_policy policies[2];
  uint64_t syncs; /* FC_SYNC messages completed */
} fc_ep;

typedef struct fc_ctx {
  int buf_domain; /* -1: no sync pool yet */
  yv_buf_t *pool;
  yv_ring *sync_ring;
  lpt_timer timer;
  uint64_t *worker_syncs; /* per worker: FC_SYNC messages it completed */
} fc_ctx;

static fc_ctx *fc_of(const yv_ctx *ctx) { return (fc_ctx *)ctx->fc_ctx; }
static bool fc_logging(const yv_ctx *ctx) { return (ctx->debug_flags & FC_LOG_FLAG) != 0; }
static bool is_rdma_type(uint8_t type) { return type == YV_TRANSPORT_RC || type == YV_TRANSPORT_XRC; }
/* Only RDMA endpoints take part: a context without an RDMA transport keeps no sync pool and runs no timer. */
static bool rdma_ctx(const yv_ctx *ctx) {
  return (ctx->transport & (YV_TRANSPORT_RC_MASK | YV_TRANSPORT_XRC_MASK)) != 0;
}

/* ---- worker policies -------------------------------------------------------------------------------- */

static uint8_t worker_fc_policy_by_accumulated_msg(yv_ctx *ctx, yv_worker *w, fc_worker *fw, int d) {
  if (!ctx->domains[d].fc_enable) return FC_GREEN;
  uint64_t received = __atomic_load_n(&w->counters[d].received, __ATOMIC_ACQUIRE);
  uint64_t returned = __atomic_load_n(&w->counters[d].returned, __ATOMIC_ACQUIRE);
  uint32_t accumulated = (uint32_t)(received - returned);
  uint32_t processed = (uint32_t)(returned - fw->snap_returned[d]);
  uint8_t old = fw->colour[d], colour = old;
  if (old == FC_GREEN && accumulated >= ctx->domains[d].io_depth)
    colour = FC_RED;
  else if (old == FC_RED && processed >= accumulated)
    colour = FC_GREEN;
  fw->snap_received[d] = received;
  fw->snap_returned[d] = returned;
  if (colour != old && fc_logging(ctx))
    YV_LOG(YV_LOG_INFO,
           "worker %d domain %d color changed, %s->%s: accumulated = %u, processed = %u, io_depth = %u.\n",
           (int)w->id, d, colour_name(old), colour_name(colour), accumulated, processed,
           (unsigned)ctx->domains[d].io_depth);
  return colour;
}

/* A worker whose shared receive queue of a device ran dry cannot take more over XRC. */
static uint8_t worker_fc_policy_by_xrc_srq(yv_ctx *ctx, yv_worker *w, fc_worker *fw, int d) {
  (void)fw;
  const yv_transport_ops *xrc = ctx->transports[YV_TRANSPORT_XRC];
  if (xrc == NULL || xrc->ch_ctrl == NULL) return FC_GREEN;
  for (uint32_t dev = 0; dev < ctx->dev_num; dev++) {
    /* The query takes the worker in the channel argument and {domain, device} as input. */
    uint8_t arg[8] = {(uint8_t)d, (uint8_t)dev};
    if (xrc->ch_ctrl(ctx, FC_CH_CTRL_FREE_WRS, (yv_channel *)(void *)w, arg) != 0) continue;
    uint32_t free_wrs;
    memcpy(&free_wrs, arg, sizeof(free_wrs));
    if (free_wrs == 0) return FC_RED;
  }
  return FC_GREEN;
}

/* ---- endpoint policies ------------------------------------------------------------------------------ */

static int32_t ep_fc_policy_by_worker_colour(yv_ctx *ctx, yv_ep *ep, int d, int w) {
  (void)ep;
  fc_worker *fw = (fc_worker *)ctx->workers[w].fc;
  return fw == NULL || fw->colour[d] == FC_GREEN ? -1 : 0;
}

static int32_t ep_fc_policy_by_rc_channel(yv_ctx *ctx, yv_ep *ep, int d, int w) {
  (void)w;
  const yv_transport_ops *rc = ctx->transports[YV_TRANSPORT_RC];
  if (rc == NULL || rc->ch_ctrl == NULL) return -1;
  int32_t result = -1;
  pthread_spin_lock(&ep->lock);
  for (yv_list *p = ep->channels.next; p != &ep->channels; p = p->next) {
    yv_channel *ch = YV_CONTAINER_OF(p, yv_channel, link);
    if (ch->kind != YV_CH_RC || ch->domain != d || ch->ops != rc ||
        __atomic_load_n(&ch->state, __ATOMIC_ACQUIRE) != YV_CH_STATE_CONNECTED)
      continue;
    uint32_t free_wrs = 1;
    if (rc->ch_ctrl(ctx, FC_CH_CTRL_FREE_WRS, ch, &free_wrs) == 0 && free_wrs == 0) {
      result = 0;
      break;
    }
  }
  pthread_spin_unlock(&ep->lock);
  return result;
}

/* ---- credit ----------------------------------------------------------------------------------------- */

static fc_remote *remote_of(yv_ep *ep, uint16_t remote_sub_queue, int domain) {
  fc_ep *fe = ep != NULL ? (fc_ep *)__atomic_load_n(&ep->fc_data, __ATOMIC_ACQUIRE) : NULL;
  if (fe == NULL || domain < 0 || domain >= YV_MAX_DOMAINS || remote_sub_queue >= YV_MAX_WORKERS) return NULL;
  return &fe->rows[domain].remote[remote_sub_queue];
}

static bool yv_normal_fc_acquire(yv_ctx *ctx, yv_ep *ep, uint16_t remote_sub_queue, uint32_t count, int domain) {
  (void)ctx;
  fc_remote *r = remote_of(ep, remote_sub_queue, domain);
  if (r == NULL || __atomic_load_n(&r->colour, __ATOMIC_ACQUIRE) == FC_GREEN) return true;
  uint32_t used = __atomic_load_n(&r->used, __ATOMIC_ACQUIRE);
  if (used >= __atomic_load_n(&r->credit, __ATOMIC_ACQUIRE)) return false;
  __atomic_add_fetch(&r->used, count, __ATOMIC_ACQ_REL);
  return true;
}

static void yv_normal_fc_release(yv_ctx *ctx, yv_ep *ep, uint16_t remote_sub_queue, uint32_t count, int domain,
                                 int code) {
  (void)ctx;
  (void)code;
  fc_remote *r = remote_of(ep, remote_sub_queue, domain);
  if (r == NULL || __atomic_load_n(&r->colour, __ATOMIC_ACQUIRE) == FC_GREEN) return;
  uint32_t used = __atomic_load_n(&r->used, __ATOMIC_ACQUIRE);
  __atomic_store_n(&r->used, used >= count ? used - count : 0, __ATOMIC_RELEASE);
}

static void yv_normal_fc_force_timer(yv_ctx *ctx) {
  fc_ctx *fc = fc_of(ctx);
  if (fc != NULL) lpt_timer_force_expired(ctx, &fc->timer);
}

/* ---- endpoints -------------------------------------------------------------------------------------- */

static void put_sync_bufs(fc_ctx *fc, fc_ep *fe) {
  for (int d = 0; d < YV_MAX_DOMAINS; d++) {
    if (fe->rows[d].sync_buf == NULL) continue;
    if (fc != NULL && fc->sync_ring != NULL) yv_ring_enqueue(fc->sync_ring, fe->rows[d].sync_buf);
    fe->rows[d].sync_buf = NULL;
  }
}

static int take_sync_buf(yv_ctx *ctx, fc_ep *fe, int d) {
  fc_ctx *fc = fc_of(ctx);
  void *buf = NULL;
  if (fc == NULL || fc->sync_ring == NULL || yv_ring_dequeue(fc->sync_ring, &buf) != 0) {
    YV_LOG_RATE(ctx, 1000000, 8, YV_LOG_ERROR, "Failed to allocate flow control sync buffer.\n");
    return YV_ERR_FC_SYNC_BUF;
  }
  fe->rows[d].sync_buf = (uint8_t *)buf;
  memset(buf, 0, ctx->meta_block);
  return 0;
}

static int yv_normal_fc_new_ep(yv_ctx *ctx, yv_ep *ep) {
  if (ep->fc_data != NULL) {
    YV_LOG(YV_LOG_ERROR, "ep flow control information already initialized.\n");
    return YV_ERR_INIT_TWICE;
  }
  fc_ctx *fc = fc_of(ctx);
  if (fc == NULL) {
    YV_LOG(YV_LOG_ERROR, "flow control context not initialized.\n");
    return YV_ERR_NOT_INIT;
  }
  /* An accepted endpoint learns its type later: it takes part whenever the context has an RDMA transport. */
  if (!rdma_ctx(ctx) || (!ep->accepted && !is_rdma_type(ep->transport_type))) return 0;
  fc_ep *fe = (fc_ep *)calloc(1, sizeof(*fe));
  if (fe == NULL) {
    YV_LOG(YV_LOG_ERROR, "Failed to allocate ep flow control information, errno %d.\n", errno);
    return YV_ERR_NOMEM;
  }
  /* An endpoint opened before the buffer memory (and so the sync pool) exists takes its buffers on its
   * first sync instead of being refused. */
  for (int d = 0; d < ctx->domain_num; d++)
    if ((ep->domain_mask & (1u << d)) && fc->pool != NULL && take_sync_buf(ctx, fe, d) != 0) {
      put_sync_bufs(fc, fe);
      free(fe);
      return YV_ERR_FC_SYNC_BUF;
    }
  fe->policies[0] = ep_fc_policy_by_worker_colour;
  fe->policies[1] = ep_fc_policy_by_rc_channel;
  __atomic_store_n(&ep->fc_data, fe, __ATOMIC_RELEASE);
  return 0;
}

static void yv_normal_fc_destroy_ep(yv_ctx *ctx, yv_ep *ep) {
  fc_ep *fe = (fc_ep *)ep->fc_data;
  if (fe == NULL) return;
  __atomic_store_n(&ep->fc_data, NULL, __ATOMIC_RELEASE);
  put_sync_bufs(fc_of(ctx), fe);
  free(fe);
}

static void yv_normal_fc_reset_ep(yv_ctx *ctx, yv_ep *ep) {
  fc_ep *fe = (fc_ep *)ep->fc_data;
  if (fe == NULL) return;
  for (int d = 0; d < YV_MAX_DOMAINS; d++) {
    fc_row *row = &fe->rows[d];
    memset(row->local, 0, sizeof(row->local));
    memset(row->remote, 0, sizeof(row->remote));
    /* The peer starts from Green too: the buffer must not announce a colour nobody computed. */
    if (row->sync_buf != NULL) memset(row->sync_buf, 0, (size_t)YV_MAX_WORKERS * FC_ENTRY_LEN);
  }
  (void)ctx;
}

/* ---- FC_SYNC ------------------------------------------------------------------------------------------ */

/* Entries one FC_SYNC carries: one per worker, as many as the meta area the immediate can describe holds (its
 * 128-byte limit caps the announcement at 16 workers; the two rules cannot both hold beyond that). */
static uint32_t sync_entries(const yv_ctx *ctx) {
  uint32_t room = (uint32_t)(ctx->user_meta_len < 128 ? ctx->user_meta_len : 128) / FC_ENTRY_LEN;
  return ctx->worker_num < room ? ctx->worker_num : room;
}

static void log_entries(yv_ctx *ctx, int domain, const char *label, const uint8_t *entries, uint32_t n) {
  char text[512];
  size_t used = 0;
  text[0] = '\0';
  for (uint32_t i = 0; i < n && used < sizeof(text) - 1; i++) {
    uint32_t credit;
    memcpy(&credit, entries + i * FC_ENTRY_LEN + 4, 4);
    int k = snprintf(text + used, sizeof(text) - used, "[%d]=(%s, %u) ", (int)i,
                     colour_name(entries[i * FC_ENTRY_LEN]), credit);
    if (k < 0) break;
    used += (size_t)k < sizeof(text) - used ? (size_t)k : sizeof(text) - used - 1;
  }
  YV_LOG(YV_LOG_INFO, "domain %d %s: %s.\n", domain, label, text);
}

static int send_sync(yv_ctx *ctx, yv_worker *worker, yv_ep *ep, fc_row *row, int d) {
  uint32_t n = sync_entries(ctx);
  if (fc_logging(ctx)) log_entries(ctx, d, "send color sync message", row->sync_buf, n);
  struct iovec iov = {row->sync_buf, (size_t)n * FC_ENTRY_LEN};
  BufVectorT msg = {&iov, 1};
  Mode mode = {0, ctx->domains[d].priority, 0};
  uint8_t kind = FC_SYNC_KIND;
  /* Set before the post: the completion may be polled before the call returns. */
  __atomic_store_n(&row->sync_in_use, 1, __ATOMIC_RELEASE);
  int ret = send_message_internal(ctx, ep, worker, &msg, &mode, &kind, NULL);
  if (ret != 0) __atomic_store_n(&row->sync_in_use, 0, __ATOMIC_RELEASE);
  return ret;
}

static void ep_timer_row(yv_ctx *ctx, yv_worker *worker, yv_ep *ep, fc_ep *fe, int d) {
  fc_row *row = &fe->rows[d];
  if (row->sync_buf == NULL && (fc_of(ctx)->pool == NULL || take_sync_buf(ctx, fe, d) != 0)) return;
  if (__atomic_load_n(&row->sync_in_use, __ATOMIC_ACQUIRE)) {
    YV_LOG(YV_LOG_WARNING, "ep 0x%lx domain id %d sync buf is in used.\n", (unsigned long)(uintptr_t)ep, d);
    return;
  }
  uint32_t n = sync_entries(ctx);
  uint8_t before[YV_MAX_WORKERS];
  int changes = 0;
  for (uint32_t w = 0; w < ctx->worker_num && w < YV_MAX_WORKERS; w++) {
    fc_local *l = &row->local[w];
    uint32_t best = (uint32_t)-1;
    for (int i = 0; i < 2; i++)
      if (fe->policies[i] != NULL) {
        uint32_t v = (uint32_t)fe->policies[i](ctx, ep, d, (int)w);
        if (v < best) best = v;
      }
    int32_t value = (int32_t)best;
    uint8_t colour = value == -1 ? FC_GREEN : value == 0 ? FC_RED : FC_YELLOW;
    l->value = value;
    l->colour = colour;
    before[w] = l->announced;
    uint64_t received = ep->counters[d] != NULL ? __atomic_load_n(&ep->counters[d][w].received, __ATOMIC_ACQUIRE)
                                                : 0;
    /* Announced against what the peer was last told, so that a change made while the peer was quiet still
     * reaches it once it sends again. */
    if ((l->announced != FC_GREEN || received != l->snap_received) && colour != l->announced && w < n) {
      changes++;
      l->announced = colour;
      row->sync_buf[w * FC_ENTRY_LEN] = colour;
      memset(row->sync_buf + w * FC_ENTRY_LEN + 1, 0, FC_ENTRY_LEN - 1);
    }
    l->snap_received = received;
  }
  if (changes == 0) return;
  if (send_sync(ctx, worker, ep, row, d) == 0) return;
  /* Not sent: the changes stay unannounced, and the next run tries again. */
  for (uint32_t w = 0; w < ctx->worker_num && w < n; w++) {
    row->local[w].announced = before[w];
    row->sync_buf[w * FC_ENTRY_LEN] = before[w];
  }
}

static int yv_normal_fc_timer(yv_ctx *ctx, yv_worker *worker, void *arg) {
  (void)arg;
  uint64_t now = get_current_time(ctx);
  for (uint32_t i = 0; i < ctx->worker_num; i++) {
    yv_worker *w = &ctx->workers[i];
    fc_worker *fw = (fc_worker *)w->fc;
    if (fw == NULL) {
      YV_LOG(YV_LOG_WARNING, "worker flow control private data not initialized.\n");
      continue;
    }
    for (int d = 0; d < ctx->domain_num; d++) {
      uint8_t colour = FC_GREEN;
      for (int p = 0; p < 2; p++)
        if (fw->policies[p] != NULL) {
          uint8_t c = fw->policies[p](ctx, w, fw, d);
          if (c > colour) colour = c;
        }
      if (colour != fw->colour[d]) {
        if (colour == FC_RED) __atomic_store_n(&fw->red_time[d], now != 0 ? now : 1, __ATOMIC_RELEASE);
        if (colour == FC_GREEN) __atomic_store_n(&fw->red_time[d], 0, __ATOMIC_RELEASE);
      }
      __atomic_store_n(&fw->colour[d], colour, __ATOMIC_RELEASE);
    }
  }
  yv_stamp_table *t = ctx->ep_table;
  if (t == NULL || worker == NULL) return 0;
  for (uint32_t i = 0; i < yv_stamp_table_high(t); i++) {
    yv_ep *ep = (yv_ep *)yv_stamp_table_at(t, i);
    if (ep == NULL || !is_rdma_type(ep->transport_type)) continue;
    fc_ep *fe = (fc_ep *)__atomic_load_n(&ep->fc_data, __ATOMIC_ACQUIRE);
    if (fe == NULL) continue;
    /* The sync's completion is polled by the worker that sends it, among the domains that worker serves: a
     * row of another domain waits for a run on a worker that serves it. */
    for (int d = 0; d < ctx->domain_num; d++)
      if ((ep->domain_mask & worker->domain_mask) & (1u << d)) ep_timer_row(ctx, worker, ep, fe, d);
  }
  return 0;
}

/* ---- hooks -------------------------------------------------------------------------------------------- */

/* The flow-control context of a memory hook's context argument, or NULL (logged). */
static fc_ctx *fc_of_hook(yv_ctx *ctx) {
  fc_ctx *fc = ctx != NULL ? fc_of(ctx) : NULL;
  if (fc == NULL) YV_LOG(YV_LOG_ERROR, "flow control private data not initialized.\n");
  return fc;
}

static int yv_normal_fc_hook_get_sync_buf(void *a, void *b, void *c, void *d, void *e) {
  yv_ctx *ctx = (yv_ctx *)a;
  yv_mr *mr = (yv_mr *)b;
  fc_ctx *fc = fc_of_hook(ctx);
  if (fc == NULL) return YV_ERR_NOT_INIT;
  if (!rdma_ctx(ctx) || fc->pool != NULL || mr == NULL || !(mr->flags & YV_MR_FLAG_BUF)) return YV_HOOK_CONTINUE;
  int id = yv_domain_id_alloc();
  yv_buf_t *pool = id >= 0 ? yv_buf_get(id, FC_SYNC_BUFS * ctx->meta_block, 0) : NULL;
  if (pool == NULL) {
    YV_LOG(YV_LOG_ERROR, "Failed to alloc sync buf pool.\n");
    if (id >= 0) yv_domain_id_free(id);
    return YV_ERR_NOMEM;
  }
  fc->buf_domain = id;
  fc->pool = pool;
  for (uint32_t i = 0; i < FC_SYNC_BUFS; i++)
    yv_ring_enqueue(fc->sync_ring, (uint8_t *)pool->addr + (size_t)i * ctx->meta_block);
  return YV_HOOK_CONTINUE;
}

static int yv_normal_fc_hook_put_sync_buf(void *a, void *b, void *c, void *d, void *e) {
  yv_ctx *ctx = (yv_ctx *)a;
  yv_mr *mr = (yv_mr *)b;
  fc_ctx *fc = fc_of_hook(ctx);
  if (fc == NULL) return YV_ERR_NOT_INIT;
  if (fc->pool == NULL || mr == NULL || !(mr->flags & YV_MR_FLAG_BUF)) return YV_HOOK_CONTINUE;
  void *slice;
  while (yv_ring_dequeue(fc->sync_ring, &slice) == 0) {
  }
  yv_buf_put(fc->pool);
  yv_domain_id_free(fc->buf_domain);
  fc->pool = NULL;
  fc->buf_domain = -1;
  return YV_HOOK_CONTINUE;
}

/* The row whose sync buffer holds this send descriptor, or NULL. */
static fc_row *row_of_desc(yv_ctx *ctx, fc_ep *fe, const yv_send_desc *desc) {
  for (int d = 0; d < YV_MAX_DOMAINS; d++) {
    uint8_t *buf = fe->rows[d].sync_buf;
    if (buf != NULL && (const uint8_t *)desc == buf + ctx->send_desc_off) return &fe->rows[d];
  }
  return NULL;
}

static int yv_normal_fc_hook_send_done(void *a, void *b, void *c, void *d, void *e) {
  yv_ctx *ctx = (yv_ctx *)a;
  yv_worker *worker = (yv_worker *)b;
  yv_send_desc *desc = (yv_send_desc *)c;
  if (desc == NULL || desc->kind != FC_SYNC_KIND) return YV_HOOK_CONTINUE;
  yv_ep *ep = desc->ch != NULL ? desc->ch->ep : NULL;
  fc_ep *fe = ep != NULL ? (fc_ep *)__atomic_load_n(&ep->fc_data, __ATOMIC_ACQUIRE) : NULL;
  fc_row *row = fe != NULL ? row_of_desc(ctx, fe, desc) : NULL;
  if (row != NULL) {
    __atomic_store_n(&row->sync_in_use, 0, __ATOMIC_RELEASE);
    fe->syncs++;
  }
  fc_ctx *fc = fc_of(ctx);
  if (fc != NULL && fc->worker_syncs != NULL && worker != NULL) fc->worker_syncs[worker->id]++;
  return 0;
}

static int yv_normal_fc_hook_pre_recv_done(void *a, void *b, void *c, void *d, void *e) {
  yv_ctx *ctx = (yv_ctx *)a;
  yv_worker *worker = (yv_worker *)b;
  yv_rx_desc *wr = (yv_rx_desc *)c;
  if (wr == NULL || (wr->kind & 0x0F) != FC_SYNC_KIND) return YV_HOOK_CONTINUE;
  yv_ep *ep = wr->ch != NULL ? wr->ch->ep : NULL;
  fc_ep *fe = ep != NULL ? (fc_ep *)__atomic_load_n(&ep->fc_data, __ATOMIC_ACQUIRE) : NULL;
  if (fe == NULL) {
    YV_LOG(YV_LOG_ERROR, "ep received FC_SYNC message but flow control is not enabled on ep");
    return YV_HOOK_CONTINUE;
  }
  yv_hook_run(YV_HOOK_TYPE_POST_RECV_DONE, ctx, worker, wr, NULL, NULL);
  uint32_t len = wr->meta_len;
  int domain = yv_rx_desc_domain(wr);
  if (len % FC_ENTRY_LEN != 0) {
    YV_LOG_RATE(ctx, 1000000, 8, YV_LOG_WARNING, "ep 0x%lx FC_SYNC of %u bytes is not whole entries; dropped.\n",
                (unsigned long)(uintptr_t)ep, len);
  } else if (domain < YV_MAX_DOMAINS) {
    const uint8_t *entries = (const uint8_t *)wr->meta;
    uint32_t n = len / FC_ENTRY_LEN;
    if (n > YV_MAX_WORKERS) n = YV_MAX_WORKERS;
    if (n > ep->remote_worker_num) n = ep->remote_worker_num;
    if (fc_logging(ctx)) log_entries(ctx, domain, "received color sync message", entries, n);
    for (uint32_t i = 0; i < n; i++) {
      fc_remote *r = &fe->rows[domain].remote[i];
      uint32_t credit;
      memcpy(&credit, entries + i * FC_ENTRY_LEN + 4, 4);
      uint8_t colour = entries[i * FC_ENTRY_LEN];
      __atomic_store_n(&r->credit, credit, __ATOMIC_RELEASE);
      __atomic_store_n(&r->used, 0, __ATOMIC_RELEASE);
      __atomic_store_n(&r->colour, colour <= FC_RED ? colour : FC_RED, __ATOMIC_RELEASE);
    }
  }
  struct iovec iov = {wr->meta, wr->meta_len != 0 ? wr->meta_len : 4};
  BufVectorT msg = {&iov, 1};
  ReturnMem(&msg);
  return 0;
}

static const yv_hook_t g_fc_hooks[4] = {
    {yv_normal_fc_hook_get_sync_buf, YV_HOOK_TYPE_POST_REG_MEM, FC_HOOK_PRIORITY},
    {yv_normal_fc_hook_put_sync_buf, YV_HOOK_TYPE_PRE_UNREG_MEM, FC_HOOK_PRIORITY},
    {yv_normal_fc_hook_send_done, YV_HOOK_TYPE_PRE_SEND_DONE, FC_HOOK_PRIORITY},
    {yv_normal_fc_hook_pre_recv_done, YV_HOOK_TYPE_PRE_RECV_DONE, FC_HOOK_PRIORITY},
};

/* ---- health ------------------------------------------------------------------------------------------- */

/* Checkpoint 3's state: per domain, how long the worker has been Red (0 while not Red). */
void yv_fc_red_time_probe(yv_ctx *ctx, void *state, void *object) {
  yv_worker *w = (yv_worker *)object;
  fc_worker *fw = w != NULL ? (fc_worker *)w->fc : NULL;
  uint64_t *out = (uint64_t *)state;
  uint64_t now = get_current_time(ctx);
  for (int d = 0; d < ctx->domain_num; d++) {
    uint64_t red = fw != NULL ? __atomic_load_n(&fw->red_time[d], __ATOMIC_ACQUIRE) : 0;
    out[d] = red != 0 && now > red ? now - red : 0;
  }
}

/* ---- statistics and life cycle ------------------------------------------------------------------------- */

static void yv_normal_fc_exit(yv_ctx *ctx) {
  fc_ctx *fc = fc_of(ctx);
  if (fc == NULL) return;
  if (ctx->health != NULL && ctx->health->checkpoint_unregister != NULL)
    ctx->health->checkpoint_unregister(ctx, FC_CHECKPOINT_WORKER, yv_fc_red_time_probe);
  yv_hooks_deregister(g_fc_hooks, 4);
  unregister_lpt_timer(ctx, &fc->timer);
  for (uint32_t i = 0; i < ctx->worker_num && ctx->workers != NULL; i++) {
    free(ctx->workers[i].fc);
    ctx->workers[i].fc = NULL;
  }
  if (fc->pool != NULL) {
    yv_buf_put(fc->pool);
    yv_domain_id_free(fc->buf_domain);
  }
  yv_ring_free(fc->sync_ring);
  free(fc->worker_syncs);
  free(fc);
  ctx->fc_ctx = NULL;
}

static int yv_normal_fc_init(yv_ctx *ctx) {
  fc_ctx *fc = (fc_ctx *)calloc(1, sizeof(*fc));
  if (fc == NULL) {
    YV_LOG(YV_LOG_ERROR, "Failed to alloc flow control private data.\n");
    return YV_ERR_NOMEM;
  }
  fc->buf_domain = -1;
  ctx->fc_ctx = fc;
  fc->sync_ring = yv_ring_create(FC_SYNC_BUFS);
  fc->worker_syncs = (uint64_t *)calloc(ctx->worker_num != 0 ? ctx->worker_num : 1, sizeof(uint64_t));
  if (fc->sync_ring == NULL || fc->worker_syncs == NULL) {
    YV_LOG(YV_LOG_ERROR, "Failed to create sync buf ring.\n");
    yv_normal_fc_exit(ctx);
    return YV_ERR_NOMEM;
  }
  for (uint32_t i = 0; i < ctx->worker_num; i++) {
    fc_worker *fw = (fc_worker *)calloc(1, sizeof(*fw));
    if (fw == NULL) {
      YV_LOG(YV_LOG_ERROR, "Failed to create flow control private data for worker.\n");
      yv_normal_fc_exit(ctx);
      return YV_ERR_NOMEM;
    }
    fw->policies[0] = worker_fc_policy_by_accumulated_msg;
    fw->policies[1] = worker_fc_policy_by_xrc_srq;
    ctx->workers[i].fc = fw;
  }
  fc->timer.type = LPT_TIMER_PERIODIC;
  fc->timer.timeout_ms = FC_TIMER_MS;
  fc->timer.fn = yv_normal_fc_timer;
  int ret = rdma_ctx(ctx) ? register_lpt_timer(ctx, &fc->timer) : 0;
  if (ret == 0) ret = yv_hooks_register(g_fc_hooks, 4);
  if (ret != 0) {
    yv_normal_fc_exit(ctx);
    return ret;
  }
  if (ctx->health != NULL && ctx->health->checkpoint_register != NULL)
    ctx->health->checkpoint_register(ctx, FC_CHECKPOINT_WORKER, yv_fc_red_time_probe);
  return 0;
}

static const yv_fc_policy g_fc_policy = {
    .type = 0,
    .acquire = yv_normal_fc_acquire,
    .release = yv_normal_fc_release,
    .force_timer = yv_normal_fc_force_timer,
    .new_ep = yv_normal_fc_new_ep,
    .destroy_ep = yv_normal_fc_destroy_ep,
    .reset_ep = yv_normal_fc_reset_ep,
    .init = yv_normal_fc_init,
    .exit = yv_normal_fc_exit,
};

const yv_fc_policy *get_flow_control(int type) { return type == 0 ? &g_fc_policy : NULL; }

/* ---- test seams ----------------------------------------------------------------------------------------- */

int yv_fc_worker_colour(yv_ctx *ctx, int worker, int domain) {
  if (ctx == NULL || worker < 0 || (uint32_t)worker >= ctx->worker_num || domain < 0 || domain >= YV_MAX_DOMAINS)
    return -1;
  fc_worker *fw = (fc_worker *)ctx->workers[worker].fc;
  return fw != NULL ? fw->colour[domain] : -1;
}

int yv_fc_remote_colour(yv_ep *ep, int domain, int remote_worker) {
  fc_remote *r = remote_of(ep, (uint16_t)remote_worker, domain);
  return r != NULL ? r->colour : -1;
}

bool yv_fc_sync_in_use(yv_ep *ep, int domain) {
  fc_ep *fe = ep != NULL ? (fc_ep *)ep->fc_data : NULL;
  return fe != NULL && domain >= 0 && domain < YV_MAX_DOMAINS && __atomic_load_n(&fe->rows[domain].sync_in_use, __ATOMIC_ACQUIRE);
}

int yv_fc_run_timer(yv_ctx *ctx, yv_worker *worker) { return yv_normal_fc_timer(ctx, worker, NULL); }
