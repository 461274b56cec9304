/* The load balancer: which channels an endpoint gets and which one carries each message.
 *
 * RDMA endpoints get one channel per device pair and priority; workers are spread over the connected channels
 * of a priority by a selection table that the first sender after a change rebuilds. TCP endpoints get a
 * block of per-worker-pair channel sets that the TCP transport fills and selects from. Beside the primary
 * channels an endpoint may get secondary POSIX channels, used while its primary channels are unavailable;
 * the health checks decide when they are created and destroyed from the time stamps kept here.
 *
 * Threading: channels are created, destroyed and counted on the connection thread or under the control gate.
 * Selection runs on worker threads without the gate: the RDMA rebuild is serialised by the data's spin lock,
 * a worker's time stamps are written only by that worker, and load-balancing data that a selecting worker
 * may still read is freed only after every worker of the endpoint's domains has ended a poll. */
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include "network/transport/internal.h"

enum { YV_LB_PRIORITIES = 2, YV_LB_MAX_CHANNELS = 16 };
enum { YV_HEALTH_SEC_CREATE = 9, YV_HEALTH_SEC_DESTROY = 10 };

typedef struct yv_rdma_lb_data {
  uint32_t change;  /* atomic: moved by every channel change */
  uint32_t applied; /* changes the selection table reflects */
  void (*rebuild)(struct yv_rdma_lb_data *data);
  pthread_spinlock_t lock;
  uint8_t lock_used;
  yv_channel *select[YV_LB_PRIORITIES][YV_MAX_WORKERS];
  yv_channel *channels[YV_LB_PRIORITIES][YV_LB_MAX_CHANNELS];
} yv_rdma_lb_data;

static bool is_rdma(uint8_t type) { return type == YV_TRANSPORT_RC || type == YV_TRANSPORT_XRC; }

static yv_lb_data *ep_lb(const yv_ep *ep) {
  return (yv_lb_data *)__atomic_load_n(&ep->lb_data, __ATOMIC_ACQUIRE);
}

/* ---- deferred frees --------------------------------------------------------------------------------- */

/* Freed once the workers of every domain of the endpoint have ended a poll after the release. */
typedef struct yv_lb_retired {
  uint16_t domains_left;
  uint8_t rdma; /* primary is yv_rdma_lb_data */
  void *primary;
  void *secondary;
  yv_lb_data *data;
  unsigned long ep; /* for the log only */
} yv_lb_retired;

static void free_block(void *block) {
  if (block == NULL) return;
  void **entries = (void **)block;
  for (int i = 0; i < YV_LB_BLOCK_ENTRIES; i++) free(entries[i]);
  free(block);
}

static void lb_retired_free(void *arg) {
  yv_lb_retired *r = (yv_lb_retired *)arg;
  yv_ctx *ctx = get_yv_ctx();
  /* One grace period per domain, in increasing order, so that the exit's in-order drain reaches each. */
  while (ctx != NULL && r->domains_left != 0) {
    int d = __builtin_ctz(r->domains_left);
    r->domains_left &= (uint16_t)(r->domains_left - 1);
    if (d < ctx->domain_num && ctx->rcu[d] != NULL && rcu_postpone(ctx, d, lb_retired_free, r) == 0) return;
  }
  if (r->rdma) {
    yv_rdma_lb_data *rd = (yv_rdma_lb_data *)r->primary;
    if (rd->lock_used) pthread_spin_destroy(&rd->lock);
    free(rd);
  } else {
    free_block(r->primary);
  }
  free_block(r->secondary);
  free(r->data);
  YV_LOG(YV_LOG_INFO, "ep 0x%lx load balance data freed.\n", r->ep);
  free(r);
}

static void lb_retire(yv_ctx *ctx, yv_ep *ep, yv_lb_data *data, void *primary, bool rdma, void *secondary) {
  yv_lb_retired *r = (yv_lb_retired *)calloc(1, sizeof(*r));
  if (r == NULL) {
    /* Freeing now could pull the data from under a selecting worker: keeping it is the lesser harm. */
    YV_LOG(YV_LOG_ERROR, "ep 0x%lx could not retire load balance data, errno %d.\n",
           (unsigned long)(uintptr_t)ep, errno);
    return;
  }
  r->domains_left = (uint16_t)(ep->domain_mask & ((1u << ctx->domain_num) - 1u));
  r->rdma = rdma;
  r->primary = primary;
  r->secondary = secondary;
  r->data = data;
  r->ep = (unsigned long)(uintptr_t)ep;
  lb_retired_free(r);
}

/* ---- channel creation ------------------------------------------------------------------------------- */

static int first_domain(const yv_ctx *ctx, const yv_ep *ep, uint8_t priority) {
  for (int d = 0; d < ctx->domain_num; d++)
    if ((ep->domain_mask & (1u << d)) && ctx->domains[d].priority == priority) return d;
  return -1;
}

static void yv_rdma_rebuild(yv_rdma_lb_data *data) {
  for (int p = 0; p < YV_LB_PRIORITIES; p++) {
    yv_channel *connected[YV_LB_MAX_CHANNELS];
    int count = 0;
    for (int j = 0; j < YV_LB_MAX_CHANNELS; j++) {
      yv_channel *ch = data->channels[p][j];
      if (ch != NULL && __atomic_load_n(&ch->state, __ATOMIC_ACQUIRE) == YV_CH_STATE_CONNECTED)
        connected[count++] = ch;
    }
    for (int w = 0; w < YV_MAX_WORKERS; w++)
      __atomic_store_n(&data->select[p][w], count != 0 ? connected[w % count] : NULL, __ATOMIC_RELEASE);
  }
}

static int rdma_create_channels(yv_ctx *ctx, yv_ep *ep) {
  const yv_transport_ops *ops = ctx->transports[ep->transport_type];
  yv_rdma_lb_data *data = (yv_rdma_lb_data *)calloc(1, sizeof(*data));
  if (data == NULL) {
    YV_LOG(YV_LOG_ERROR, "failed to allocate LB ep private data, errno %d.\n", errno);
    return YV_ERR_NOMEM;
  }
  int per_priority = ctx->dev_num > ep->remote_dev_num ? ctx->dev_num : ep->remote_dev_num;
  if (per_priority > YV_LB_MAX_CHANNELS) per_priority = YV_LB_MAX_CHANNELS;
  uint8_t next_id = 0;
  for (int p = 0; p < YV_LB_PRIORITIES; p++) {
    int domain = first_domain(ctx, ep, (uint8_t)p);
    if (domain < 0) continue;
    for (int j = 0; j < per_priority; j++) {
      ep->next_ch_id = (uint8_t)(next_id + j);
      /* A channel that cannot be made leaves its slot empty; the others carry the traffic. */
      data->channels[p][j] = ops->create_channel != NULL
                                 ? ops->create_channel(ctx, &ctx->devs[j % ctx->dev_num], ep, domain, 0)
                                 : NULL;
    }
    next_id = (uint8_t)(next_id + per_priority);
  }
  data->lock_used = 1;
  pthread_spin_init(&data->lock, PTHREAD_PROCESS_PRIVATE);
  data->rebuild = yv_rdma_rebuild;
  __atomic_add_fetch(&data->change, 1, __ATOMIC_ACQ_REL);
  ep_lb(ep)->primary = data;
  return 0;
}

/* The block of a TCP endpoint's primary (primary true) or secondary channels, with the transport's channels
 * created into it; NULL when the transport is not in use or memory is short. */
static void *tcp_create_channels(yv_ctx *ctx, yv_ep *ep, int type, bool primary) {
  const yv_transport_ops *ops = ctx->transports[type];
  if (ops == NULL) return NULL;
  void *block = calloc(1, sizeof(yv_tcp_block));
  if (block == NULL) {
    YV_LOG(YV_LOG_ERROR, "failed to allocate tcp LB ep private data, errno %d.\n", errno);
    return NULL;
  }
  int domain = first_domain(ctx, ep, YV_PRIORITY_NORMAL);
  if (domain < 0) domain = 0;
  yv_lb_data *data = ep_lb(ep);
  if (primary)
    data->primary = block;
  else
    __atomic_store_n(&data->secondary, block, __ATOMIC_RELEASE);
  if (ops->create_channel != NULL) ops->create_channel(ctx, NULL, ep, domain, primary ? 1 : 0);
  return block;
}

static int lb_create_channels(yv_ctx *ctx, yv_ep *ep) {
  if (ep_lb(ep) != NULL) {
    YV_LOG(YV_LOG_WARNING, "ep 0x%lx already has its channels.\n", (unsigned long)(uintptr_t)ep);
    return 0;
  }
  yv_lb_data *data = (yv_lb_data *)calloc(1, sizeof(*data));
  if (data == NULL) {
    YV_LOG(YV_LOG_ERROR, "failed to allocate LB ep data, errno %d.\n", errno);
    return YV_ERR_NOMEM;
  }
  int type = ep->transport_type;
  if (ctx->sched != NULL && ctx->sched->enable_transport != NULL) ctx->sched->enable_transport(ctx, type);
  ep->lb_data = data;
  if (is_rdma((uint8_t)type) && ctx->transports[type] != NULL) {
    int ret = rdma_create_channels(ctx, ep);
    if (ret == 0) {
      __atomic_store_n(&ep->lb_data, data, __ATOMIC_RELEASE);
      return 0;
    }
    ep->lb_data = NULL;
    free(data);
    return ret;
  }
  if ((type == YV_TRANSPORT_ULEX || type == YV_TRANSPORT_POSIX) &&
      tcp_create_channels(ctx, ep, type, true) != NULL) {
    __atomic_store_n(&ep->lb_data, data, __ATOMIC_RELEASE);
    return 0;
  }
  ep->lb_data = NULL;
  free(data);
  return YV_ERR_LB_CHANNELS;
}

/* ---- selection -------------------------------------------------------------------------------------- */

static bool connected(const yv_channel *ch) {
  return ch != NULL && __atomic_load_n(&ch->state, __ATOMIC_ACQUIRE) == YV_CH_STATE_CONNECTED;
}

static yv_channel *rdma_select(yv_ctx *ctx, yv_worker *worker, yv_ep *ep, yv_rdma_lb_data *data,
                               uint8_t priority) {
  if (__atomic_load_n(&data->change, __ATOMIC_ACQUIRE) != __atomic_load_n(&data->applied, __ATOMIC_ACQUIRE)) {
    if (data->lock_used) pthread_spin_lock(&data->lock);
    if (__atomic_load_n(&data->change, __ATOMIC_ACQUIRE) != data->applied) {
      data->rebuild(data);
      __atomic_add_fetch(&data->applied, 1, __ATOMIC_ACQ_REL);
    }
    if (data->lock_used) pthread_spin_unlock(&data->lock);
  }
  yv_channel *ch = __atomic_load_n(&data->select[priority][worker->id], __ATOMIC_ACQUIRE);
  if (connected(ch)) return ch;
  if (priority == YV_PRIORITY_HIGH) {
    ch = __atomic_load_n(&data->select[YV_PRIORITY_NORMAL][worker->id], __ATOMIC_ACQUIRE);
    if (connected(ch)) return ch;
  }
  YV_LOG_RATE(ctx, 1000000, 8, YV_LOG_INFO, "no channel available for the ep 0x%lx channel priority %d.\n",
              (unsigned long)(uintptr_t)ep, (int)priority);
  return NULL;
}

static void *block_entry(void *block, const yv_worker *worker, uint16_t remote_sub_queue) {
  return ((void **)block)[worker->id * YV_MAX_WORKERS + remote_sub_queue];
}

static yv_channel *lb_select_channel(yv_ctx *ctx, yv_worker *worker, yv_ep *ep, yv_send_desc *desc,
                                     BufVectorT *msg, Mode *mode) {
  if (ep == NULL || worker == NULL) {
    YV_LOG(YV_LOG_ERROR, "ep or worker is null.\n");
    return NULL;
  }
  yv_lb_data *data = ep_lb(ep);
  if (yv_ep_state(ep) != YV_EP_STATE_CONNECTED || data == NULL) return NULL;
  /* A peer's worker index beyond the block would read outside it: no channel carries it. */
  uint16_t remote = mode->remote_sub_queue;
  bool remote_ok = remote < YV_MAX_WORKERS && worker->id < YV_MAX_WORKERS;
  yv_channel *ch = NULL;
  if (is_rdma(ep->transport_type)) {
    if (mode->priority > YV_PRIORITY_HIGH || data->primary == NULL)
      YV_LOG_RATE(ctx, 1000000, 8, YV_LOG_ERROR, "rdma_priv is NULL or invalid channel priority %d\n",
                  (int)mode->priority);
    else
      ch = rdma_select(ctx, worker, ep, (yv_rdma_lb_data *)data->primary, mode->priority);
  } else {
    const yv_transport_ops *ops = ctx->transports[ep->transport_type];
    if (ops != NULL && ops->select_channel != NULL && data->primary != NULL && remote_ok)
      ch = ops->select_channel(ctx, worker, ep, block_entry(data->primary, worker, remote));
  }
  if (!ep->sec_permitted) return ch;
  uint64_t *first_fail = ep->first_fail_time;
  if (ch != NULL) {
    if (first_fail != NULL) first_fail[worker->id] = 0;
    return ch;
  }
  uint64_t now = get_current_time(ctx);
  if (first_fail != NULL && first_fail[worker->id] == 0) first_fail[worker->id] = now;
  const yv_transport_ops *posix = ctx->transports[YV_TRANSPORT_POSIX];
  void *sec = __atomic_load_n(&data->secondary, __ATOMIC_ACQUIRE);
  if (posix != NULL && posix->select_channel != NULL && sec != NULL && remote_ok) {
    ch = posix->select_channel(ctx, worker, ep, block_entry(sec, worker, remote));
    if (ch != NULL && ep->sec_use_time != NULL) ep->sec_use_time[worker->id] = now;
  }
  return ch;
}

static void lb_channel_notify(yv_ctx *ctx, yv_ep *ep, yv_channel *ch) {
  if (ch != NULL) ep = ch->ep;
  if (ep == NULL || !is_rdma(ep->transport_type)) return;
  yv_lb_data *data = ep_lb(ep);
  if (data != NULL && data->primary != NULL)
    __atomic_add_fetch(&((yv_rdma_lb_data *)data->primary)->change, 1, __ATOMIC_ACQ_REL);
}

static void lb_channel_count(yv_ctx *ctx, yv_channel *ch, bool added) {
  if (ch == NULL || ch->ops == NULL || ch->ops->type >= YV_TRANSPORT_NUM) return;
  int type = (int)ch->ops->type;
  if (added) {
    __atomic_add_fetch(&ctx->channel_count[type], 1, __ATOMIC_ACQ_REL);
    return;
  }
  if (__atomic_load_n(&ctx->channel_count[type], __ATOMIC_ACQUIRE) == 0) return;
  if (__atomic_sub_fetch(&ctx->channel_count[type], 1, __ATOMIC_ACQ_REL) == 0 && ctx->sched != NULL &&
      ctx->sched->disable_transport != NULL)
    ctx->sched->disable_transport(ctx, type);
}

/* ---- secondary channels ----------------------------------------------------------------------------- */

/* A channel's set: the TCP transports mark channels of the primary set in the head's transport byte; every
 * other channel of the endpoint's own transport is primary. */
static bool in_set(const yv_channel *ch, int type, bool primary) {
  if (ch->ops == NULL || (int)ch->ops->type != type) return false;
  if (type == YV_TRANSPORT_ULEX || type == YV_TRANSPORT_POSIX) return (ch->tp_byte != 0) == primary;
  return primary;
}

/* Destroys the endpoint's channels of one transport type that belong to one set. The transports may unlink
 * a channel at once or later on its worker, so the channels are collected first. */
static void destroy_channels(yv_ctx *ctx, yv_ep *ep, int type, bool primary) {
  const yv_transport_ops *ops = ctx->transports[type];
  if (ops == NULL || ops->destroy_channel == NULL) return;
  pthread_spin_lock(&ep->lock);
  size_t n = 0;
  for (yv_list *p = ep->channels.next; p != &ep->channels; p = p->next) n++;
  yv_channel **victims = n != 0 ? (yv_channel **)malloc(n * sizeof(*victims)) : NULL;
  size_t count = 0;
  for (yv_list *p = ep->channels.next; p != &ep->channels && victims != NULL; p = p->next) {
    yv_channel *ch = YV_CONTAINER_OF(p, yv_channel, link);
    if (in_set(ch, type, primary)) victims[count++] = ch;
  }
  pthread_spin_unlock(&ep->lock);
  if (n != 0 && victims == NULL) {
    YV_LOG(YV_LOG_ERROR, "ep 0x%lx could not destroy its channels, errno %d.\n", (unsigned long)(uintptr_t)ep,
           errno);
    return;
  }
  for (size_t i = 0; i < count; i++) ops->destroy_channel(ctx, victims[i]);
  free(victims);
}

static int yv_lb_create_secondary_channels(yv_ctx *ctx, yv_ep *ep) {
  yv_lb_data *data = ep != NULL ? ep_lb(ep) : NULL;
  if (data == NULL || yv_ep_state(ep) != YV_EP_STATE_CONNECTED) return YV_ERR_INVALID_CONN;
  if (__atomic_load_n(&data->secondary, __ATOMIC_ACQUIRE) != NULL) {
    YV_LOG(YV_LOG_WARNING, "posix tcp channel already init, don't init any more\n");
    return 0;
  }
  /* POSIX as the endpoint's own transport has no second set of itself. */
  if (ep->transport_type == YV_TRANSPORT_POSIX) return YV_ERR_LB_CHANNELS;
  if (!ep->accepted) yv_send_lb_sec_channel_msg(ctx, ep, 0);
  if (ctx->sched != NULL && ctx->sched->enable_transport != NULL)
    ctx->sched->enable_transport(ctx, YV_TRANSPORT_POSIX);
  void *block = tcp_create_channels(ctx, ep, YV_TRANSPORT_POSIX, false);
  if (block == NULL) {
    YV_LOG(YV_LOG_WARNING, "posix tcp transport type not enabled\n");
    return YV_ERR_LB_CHANNELS;
  }
  uint64_t now = get_current_time(ctx);
  if (ep->sec_use_time != NULL)
    for (uint32_t w = 0; w < ctx->worker_num; w++) ep->sec_use_time[w] = now;
  yv_ep_set_flags(ep, YV_EP_SECONDARY);
  YV_LOG(YV_LOG_INFO, "create secondary posix channels lb_tcp_priv:%p, ep:%p\n", block, (void *)ep);
  return 0;
}

/* Detaches the secondary block and destroys its channels; the block itself is the caller's. */
static void *detach_secondary(yv_ctx *ctx, yv_ep *ep, yv_lb_data *data) {
  if (!ep->accepted && yv_ep_state(ep) == YV_EP_STATE_CONNECTED) yv_send_lb_sec_channel_msg(ctx, ep, 1);
  yv_ep_clear_flags(ep, YV_EP_SECONDARY);
  void *block = __atomic_exchange_n(&data->secondary, NULL, __ATOMIC_ACQ_REL);
  destroy_channels(ctx, ep, YV_TRANSPORT_POSIX, false);
  YV_LOG(YV_LOG_INFO, "ep 0x%lx destroy secondary channels. \n", (unsigned long)(uintptr_t)ep);
  return block;
}

static int yv_lb_destroy_secondary_channels(yv_ctx *ctx, yv_ep *ep) {
  yv_lb_data *data = ep != NULL ? ep_lb(ep) : NULL;
  if (data == NULL) return YV_ERR_INVALID_PARAM;
  if (__atomic_load_n(&data->secondary, __ATOMIC_ACQUIRE) == NULL) {
    YV_LOG(YV_LOG_WARNING, "posix tcp channel already destroy, don't destroy any more\n");
    return 0;
  }
  void *block = detach_secondary(ctx, ep, data);
  /* A worker past its checks may still be selecting from the block. */
  yv_lb_data *shell = (yv_lb_data *)calloc(1, sizeof(*shell));
  if (shell != NULL) {
    lb_retire(ctx, ep, shell, NULL, false, block);
  } else {
    YV_LOG(YV_LOG_ERROR, "ep 0x%lx could not retire load balance data, errno %d.\n",
           (unsigned long)(uintptr_t)ep, errno);
  }
  return 0;
}

static void lb_release_ep(yv_ctx *ctx, yv_ep *ep) {
  if (ep == NULL) return;
  yv_lb_data *data = ep_lb(ep);
  if (data == NULL) {
    /* Released before (a reset): what is left joined since, such as a channel its worker reconnected just
     * before the release. Nothing else would take it off the endpoint once its worker no longer polls. */
    destroy_channels(ctx, ep, ep->transport_type, true);
    if (ep->transport_type != YV_TRANSPORT_POSIX) destroy_channels(ctx, ep, YV_TRANSPORT_POSIX, false);
    return;
  }
  print_ep_ip(ep, "destroy connection\n");
  void *secondary = NULL;
  if (yv_ep_flags(ep) & YV_EP_SECONDARY) secondary = detach_secondary(ctx, ep, data);
  __atomic_store_n(&ep->lb_data, NULL, __ATOMIC_RELEASE);
  bool rdma = is_rdma(ep->transport_type);
  destroy_channels(ctx, ep, ep->transport_type, true);
  lb_retire(ctx, ep, data, data->primary, rdma && data->primary != NULL, secondary);
}

/* ---- health probes ---------------------------------------------------------------------------------- */

static uint64_t since(uint64_t now, uint64_t then) { return then == 0 || now < then ? 0 : now - then; }

/* Checkpoint 9: per worker, how long its sends to the endpoint have found no channel. */
static void yv_lb_sec_create_probe(yv_ctx *ctx, void *state, void *object) {
  const yv_ep *ep = (const yv_ep *)object;
  uint64_t *out = (uint64_t *)state;
  if (ep->first_fail_time == NULL) return;
  uint64_t now = get_current_time(ctx);
  for (uint32_t w = 0; w < ctx->worker_num; w++)
    out[w] = since(now, __atomic_load_n(&ep->first_fail_time[w], __ATOMIC_RELAXED));
}

/* Checkpoint 10: per worker its first-failure time, then per worker how long since it last used a secondary
 * channel. An accepted endpoint keeps no times: its peer decides. */
static void yv_lb_sec_destroy_probe(yv_ctx *ctx, void *state, void *object) {
  const yv_ep *ep = (const yv_ep *)object;
  uint64_t *out = (uint64_t *)state;
  if (ep->first_fail_time == NULL || ep->sec_use_time == NULL) return;
  uint64_t now = get_current_time(ctx);
  for (uint32_t w = 0; w < ctx->worker_num; w++) {
    out[w] = __atomic_load_n(&ep->first_fail_time[w], __ATOMIC_RELAXED);
    uint64_t used = __atomic_load_n(&ep->sec_use_time[w], __ATOMIC_RELAXED);
    out[ctx->worker_num + w] = now > used ? now - used : 0;
  }
}

void yv_lb_device_probe(yv_ctx *ctx, void *state, void *object) {
  uint32_t v = 0;
  for (uint32_t i = 0; i < ctx->dev_num; i++)
    if (__atomic_load_n(&ctx->devs[i].flags, __ATOMIC_RELAXED) & YV_DEV_CQ_ERROR) v = 1;
  memcpy(state, &v, sizeof(v));
}

/* Per domain, how far one of a worker's counters runs ahead of another. */
static void counter_gap(yv_ctx *ctx, void *state, const yv_worker *wk, size_t ahead, size_t behind) {
  uint64_t *out = (uint64_t *)state;
  for (int d = 0; d < ctx->domain_num; d++) {
    const char *c = (const char *)&wk->counters[d];
    uint64_t a = __atomic_load_n((const uint64_t *)(c + ahead), __ATOMIC_RELAXED);
    uint64_t b = __atomic_load_n((const uint64_t *)(c + behind), __ATOMIC_RELAXED);
    out[d] = a > b ? a - b : 0;
  }
}

void yv_lb_rx_held_probe(yv_ctx *ctx, void *state, void *object) {
  counter_gap(ctx, state, (const yv_worker *)object, offsetof(yv_io_counters, received),
              offsetof(yv_io_counters, returned));
}

void yv_lb_tx_outstanding_probe(yv_ctx *ctx, void *state, void *object) {
  counter_gap(ctx, state, (const yv_worker *)object, offsetof(yv_io_counters, tx),
              offsetof(yv_io_counters, tx_done));
}

static int lb_init(yv_ctx *ctx) {
  if (ctx->health == NULL || ctx->health->checkpoint_register == NULL) return 0;
  int ret = ctx->health->checkpoint_register(ctx, YV_HEALTH_SEC_CREATE, yv_lb_sec_create_probe);
  if (ret == 0) ret = ctx->health->checkpoint_register(ctx, YV_HEALTH_SEC_DESTROY, yv_lb_sec_destroy_probe);
  return ret;
}

static void lb_exit(yv_ctx *ctx) {
  if (ctx->health == NULL || ctx->health->checkpoint_unregister == NULL) return;
  ctx->health->checkpoint_unregister(ctx, YV_HEALTH_SEC_CREATE, yv_lb_sec_create_probe);
  ctx->health->checkpoint_unregister(ctx, YV_HEALTH_SEC_DESTROY, yv_lb_sec_destroy_probe);
}

static const yv_load_balancer g_load_balancer = {
    .type = 0,
    .lb_select_channel = lb_select_channel,
    .lb_channel_notify = lb_channel_notify,
    .lb_create_channels = lb_create_channels,
    .lb_release_ep = lb_release_ep,
    .lb_create_sec_channels = yv_lb_create_secondary_channels,
    .lb_destroy_sec_channels = yv_lb_destroy_secondary_channels,
    .lb_channel_count = lb_channel_count,
    .lb_init = lb_init,
    .lb_exit = lb_exit,
};

const yv_load_balancer *get_load_balancer(int type) {
  if (type != 0) {
    YV_LOG(YV_LOG_ERROR, "LB type %d is invaild.\n", type);
    return NULL;
  }
  return &g_load_balancer;
}
