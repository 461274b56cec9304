/* The RDMA RC transport: one reliable-connected queue pair per channel. The QP addresses are exchanged over
 * the endpoint's control connection (type 2 negotiation, type 3 reset, type 4 channel not found); sends carry
 * the meta length, the message kind and the receiving worker in their immediate data; receives land in rx WRs
 * borrowed from the domain's shared pool (rdma_rx_info).
 *
 * Threading: channel creation, negotiation, state steps, teardown and the deferred callbacks run on the
 * connection thread (the deferred ones after a grace period); polling threads only send, refill, dispatch
 * completions and return WRs. */
#include <arpa/inet.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>
#include <sys/uio.h>

#include "network/transport/rdma_internal.h"
#include "network/transport/yv_eventfd.h"

/* RC_RX_PER_RUN is tested only between polls of RC_WC_BATCH entries, so one dispatch call handles
   at most 4 x 64 = 256 receive completions. RC_RECV_WR is the receive queue size every QP is
   created with. */
enum {
  RC_DESTROY_TRIES = 10,
  RC_WC_BATCH = 64,
  RC_RX_PER_RUN = 256,
  RC_RECV_WR = 4096,
};
/* Verbs require exactly these attributes when an RC QP goes from RESET to INIT, so rc_build_qp has
   to fill each of them. */
enum { RC_INIT_MASK = IBV_QP_STATE | IBV_QP_PKEY_INDEX | IBV_QP_PORT | IBV_QP_ACCESS_FLAGS };

/* One side's address as the negotiation body carries it (its first 40 bytes). */
typedef struct rc_addr {
  uint32_t lid;
  uint32_t send_qpn;
  uint32_t recv_qpn;
  /* The first packet sequence number this side sends with; the peer programs the same value as the
     one its receive side expects. */
  uint32_t psn;
  uint8_t reserved[8];
  uint8_t gid[16];
} rc_addr;

/* The body is the 40 address bytes, the 4-byte path MTU code at offset 40 and 4 zero bytes.
   Integers are copied in host byte order, so both peers must agree on layout and endianness. */
#define RC_NEGO_LEN 48
#define RC_ADDR_LEN 40

/* The RDMA head has to stay first, because rc_of casts the common channel pointer to this type.
   RcView in rdma_loopback_testutil.h repeats the layout, so a field added, moved or resized here
   must change there too. */
typedef struct yv_rc_channel {
  yv_rdma_channel rdma;
  rc_addr local;
  rc_addr remote;
  /* A verbs MTU code that starts at the device's value; negotiation lowers it to the smaller of
     the two sides and does not raise it. */
  uint32_t path_mtu;
  /* Failed destroy_qp calls of the current teardown; back to 0 once the QP pointer is dropped. */
  uint32_t destroy_retries;
  /* Null until rc_build_qp creates it and again after rc_deferred_reset. The connection thread
     writes it, while the send, refill and rendezvous paths load it atomically. */
  struct ibv_qp *qp;
  /* Lives as long as the channel, but its pool exists only between a build and the following
     recycle, so a non-null rx with a null pool is a normal state. */
  rdma_rx_info *rx;
} yv_rc_channel;

/* Each send overwrites tmp, so a built request has to be posted before the same worker builds the
   next one. */
typedef struct rc_worker {
  yv_temp_buf_t *tmp;
} rc_worker;

/* A tentative definition: functions above the initialised table at the end of the file need its
   address and its refill slot. */
static const yv_transport_ops g_rc_ops;

/* Valid only for channels that rc_create_channel made; code that can meet other kinds checks
   ch->kind before calling it. */
static yv_rc_channel *rc_of(yv_channel *ch) { return (yv_rc_channel *)ch; }
static yv_rdma_dev_t *rc_dev(const yv_channel *ch) { return yv_rdma_dev_of(ch->dev, YV_RDMA_IDX_RC); }
static unsigned long ch_id(const void *ch) { return (unsigned long)(uintptr_t)ch; }
static bool ctx_exiting(const yv_ctx *ctx) {
  return (__atomic_load_n(&ctx->exit_flags, __ATOMIC_ACQUIRE) & (YV_EXIT_REQUESTED | YV_EXIT_DESTROYING)) != 0;
}


static int rc_transfer_state(yv_channel *ch, int event, void *arg);

/* ---- queue pairs ------------------------------------------------------------------------------------- */

static void rc_reset_qp(yv_channel *ch, struct ibv_qp *qp) {
  /* Moving to RESET discards the QP's outstanding work without completions. A refusal is only
     logged, since both callers go on to destroy the QP anyway. */
  struct ibv_qp_attr attr;
  memset(&attr, 0, sizeof(attr));
  attr.qp_state = IBV_QPS_RESET;
  int ret = yv_verbs()->modify_qp(qp, &attr, IBV_QP_STATE);
  if (ret != 0)
    YV_LOG(YV_LOG_ERROR, "ch 0x%lx Failed to modify QP(0x%lx) to RESET, ret %d, errno %d, cur qp state %d.\n",
           ch_id(ch), ch_id(qp), ret, errno, query_qp_state(qp));
}

/* Every binding is tested before it is undone, so this also serves a channel whose build stopped
   halfway, with for example a send CQ but no receive CQ or refill poller. */
static void rc_detach_all(yv_ctx *ctx, yv_channel *ch) {
  yv_rdma_channel *r = &rc_of(ch)->rdma;
  if (ctx->sched == NULL) return;
  if (r->tx_cq != NULL && ctx->sched->detach_txq != NULL) ctx->sched->detach_txq(ctx, ch);
  if (r->rx_cq != NULL && ctx->sched->detach_rxq != NULL) ctx->sched->detach_rxq(ctx, ch);
  if (__atomic_load_n(&r->refill, __ATOMIC_ACQUIRE) != NULL && ctx->sched->detach_refill != NULL)
    ctx->sched->detach_refill(ctx, ch);
}

/* Builds the QP, its receive state and bindings; on failure nothing stays half-built. 0 or -1. */
static int rc_build_qp(yv_ctx *ctx, yv_channel *ch) {
  yv_rc_channel *rc = rc_of(ch);
  yv_rdma_dev_t *rdev = rc_dev(ch);
  uint16_t depth = yv_rdma_rx_depth(ctx);
  /* A failure is not final: entering INIT again restarts the retry timer, and the next attempt
     comes back here through rc_connect because qp is still null. */
  if (init_rdma_rx_info(ctx, rc->rx, ch->domain, depth) != 0) {
    channel_enter_state(ch, YV_CH_STATE_INIT);
    return -1;
  }
  /* All or nothing: with a depth of 128 the pool must deliver 384 WRs, and 383 already counts as
     failure, so the partial fill is given back instead of running a starved queue. */
  if (fill_wr(ctx, rc->rx, 3u * depth) < 3u * depth) {
    clean_rdma_rx_info(ctx, rc->rx);
    print_ep_ip(ch->ep, "channel 0x%lx recycle rdma rx, rx wr pool is not enough.\n", ch_id(ch));
    channel_enter_state(ch, YV_CH_STATE_INIT);
    return -1;
  }
  /* A CQ can serve several channels, and rc_dispatch_rx_done finds the right one through wr->ch.
     The held WRs must therefore carry it before the first of them is posted. */
  pthread_spin_lock(&rc->rx->lock);
  for (yv_list *p = rc->rx->held_list.next; p != &rc->rx->held_list; p = p->next)
    YV_CONTAINER_OF(p, yv_rx_desc, link)->ch = ch;
  pthread_spin_unlock(&rc->rx->lock);

  const yv_sched_policy *s = ctx->sched;
  /* Success of the attach call is not enough, because the CQ records are dereferenced below to
     fill the QP attributes. A QP cannot change its CQs later, so both bindings must exist before
     it is created. */
  if (s == NULL || s->attach_txq(ctx, ch) != 0 || rc->rdma.tx_cq == NULL) {
    YV_LOG(YV_LOG_ERROR, "Failed to attach rdma rc channel(0x%lx) to tx CQ.\n", ch_id(ch));
    goto fail;
  }
  if (s->attach_rxq(ctx, ch) != 0 || rc->rdma.rx_cq == NULL) {
    YV_LOG(YV_LOG_ERROR, "Failed to attach rdma rc channel(0x%lx) to rx CQ.\n", ch_id(ch));
    goto fail;
  }
  struct ibv_qp_init_attr init;
  memset(&init, 0, sizeof(init));
  init.send_cq = rc->rdma.tx_cq->cq;
  init.recv_cq = rc->rdma.rx_cq->cq;
  init.cap.max_send_wr = ctx->sq_depth;
  init.cap.max_recv_wr = RC_RECV_WR;
  init.cap.max_send_sge = ctx->max_send_sge;
  init.cap.max_recv_sge = ctx->max_recv_sge;
  init.cap.max_inline_data = 0;
  init.qp_type = IBV_QPT_RC;
  /* Only sends that ask for a signal produce a completion; successful unsignalled ones stay
     silent. */
  init.sq_sig_all = 0;
  struct timeval t0, t1;
  gettimeofday(&t0, NULL);
  rc->qp = yv_verbs()->create_qp(rdev->pd, &init);
  gettimeofday(&t1, NULL);
  if (rc->qp == NULL) {
    YV_LOG(YV_LOG_ERROR,
           "ch 0x%lx failed to create qp, errno %d, para: qp type %d, send cq 0x%lx, recv cq 0x%lx,max_send_wr "
           "%d, max_recv_wr %d, max_send_sge %d, max_recv_sge %d.\n",
           ch_id(ch), errno, (int)init.qp_type, ch_id(init.send_cq), ch_id(init.recv_cq),
           (int)init.cap.max_send_wr, (int)init.cap.max_recv_wr, (int)init.cap.max_send_sge,
           (int)init.cap.max_recv_sge);
    YV_LOG(YV_LOG_ERROR, "Failed to create IBV QP\n");
    goto fail;
  }
  YV_LOG(YV_LOG_INFO, "ch 0x%lx create send QP max_send_wr %d, max_send_sge %d.\n", ch_id(ch),
         (int)init.cap.max_send_wr, (int)init.cap.max_send_sge);
  YV_LOG(YV_LOG_INFO, "ch 0x%lx create rc qp 0x%lx qpn %d cost %llu us.\n", ch_id(ch), ch_id(rc->qp),
         (int)rc->qp->qp_num,
         (unsigned long long)((t1.tv_sec - t0.tv_sec) * 1000000ll + (t1.tv_usec - t0.tv_usec)));
  struct ibv_qp_attr attr;
  memset(&attr, 0, sizeof(attr));
  attr.qp_state = IBV_QPS_INIT;
  attr.pkey_index = 0;
  attr.port_num = (uint8_t)rdev->port;
  /* Remote reads and writes need the QP's permission in addition to that of the memory
     registration; without these flags the peer's one-sided operations would be refused. */
  attr.qp_access_flags = IBV_ACCESS_REMOTE_WRITE | IBV_ACCESS_REMOTE_READ;
  int ret = yv_verbs()->modify_qp(rc->qp, &attr, RC_INIT_MASK);
  if (ret != 0) {
    YV_LOG(YV_LOG_ERROR,
           "ch 0x%lx failed to modify QP(0x%lx) to INIT, qp state %d ret %d, errno %d, para: ib port %d.\n",
           ch_id(ch), ch_id(rc->qp), query_qp_state(rc->qp), ret, errno, (int)rdev->port);
    YV_LOG(YV_LOG_ERROR, "Failed to init IBV QP\n");
    goto fail;
  }
  /* Out of every refill poller since its last teardown: the mark of that teardown no longer applies. */
  if (__atomic_load_n(&rc->rdma.refill, __ATOMIC_ACQUIRE) == NULL)
    __atomic_and_fetch(&ch->flags, (uint8_t)~YV_CH_FLAG_REFILL_DETACHED, __ATOMIC_ACQ_REL);
  /* Verbs accept receives from INIT onward, so the queue is stocked before a peer can send. The
     mark has to be cleared first, since rc_refill_rx_buffer returns 0 without posting anything
     while it is set. */
  if (g_rc_ops.refill_rx_buffer(ctx, NULL, ch) != 0) {
    YV_LOG(YV_LOG_ERROR, "Failed to post recv IBV QP\n");
    goto fail;
  }
  /* The poller gets the channel only after the first refill, so that refill on the connection
     thread does not run beside one of the poller's. */
  if (s->attach_refill(ctx, ch) != 0 || __atomic_load_n(&rc->rdma.refill, __ATOMIC_ACQUIRE) == NULL) {
    YV_LOG(YV_LOG_ERROR, "Failed to attach rdma rc channel(0x%lx) to rx refill poller.\n", ch_id(ch));
    goto fail;
  }
  memset(&rc->local, 0, sizeof(rc->local));
  rc->local.lid = rdev->lid;
  rc->local.send_qpn = rc->local.recv_qpn = rc->qp->qp_num;
  /* Sequence numbers are 24 bits wide: a random 0x12345678 is cut to 0x345678. */
  rc->local.psn = (uint32_t)lrand48() & 0xFFFFFF;
  memcpy(rc->local.gid, rdev->gid.raw, 16);
  YV_LOG(YV_LOG_INFO, "create rc channel 0x%lx domain %d channel_id %d dev_id %d qp 0x%lx\n", ch_id(ch),
         (int)ch->domain, (int)ch->id, (int)ch->dev->idx, ch_id(rc->qp));
  return 0;
fail:
  clean_rdma_rx_info(ctx, rc->rx);
  rc_detach_all(ctx, ch);
  if (rc->qp != NULL) {
    rc_reset_qp(ch, rc->qp);
    yv_verbs()->destroy_qp(rc->qp);
    rc->qp = NULL;
  }
  channel_enter_state(ch, YV_CH_STATE_INIT);
  return -1;
}

/* Serves the first attempt, the retry timer and the reconnect after a recycle. The QP is built
   once and kept across retries. An accepted endpoint stops after the build and waits for the
   peer's negotiation message. A fatal device, or a peer that lacks the channel, ends the attempt
   before anything is built. */
static void rc_connect(yv_ctx *ctx, yv_channel *ch) {
  if ((ch->dev->flags & YV_DEV_FATAL) || (__atomic_load_n(&ch->flags, __ATOMIC_ACQUIRE) & YV_RDMA_FLAG_PEER_LOST))
    return;
  if (rc_of(ch)->qp == NULL && rc_build_qp(ctx, ch) != 0) return;
  /* The active side drives the exchange; each attempt restarts the state's retry timer. */
  if (!ch->ep->accepted) {
    yv_send_channel_msg(ctx, ch, YV_CTRL_CH_NEGO);
    channel_enter_state(ch, YV_CH_STATE_INIT);
  }
}

/* ---- teardown, reset and recycling ------------------------------------------------------------------ */

static void rc_deferred_reset(void *arg);

static void rc_reset_done(void *arg) { rc_transfer_state((yv_channel *)arg, YV_RDMA_EV_RESET_DONE, NULL); }

/* Normally runs one grace period after rc_teardown detached the channel, so that polling threads
   which had already loaded the QP pointer are done with it before the QP is destroyed. */
static void rc_deferred_reset(void *arg) {
  yv_channel *ch = (yv_channel *)arg;
  yv_rc_channel *rc = rc_of(ch);
  yv_ctx *ctx = get_yv_ctx();
  if (ctx == NULL) return;
  if (rc->qp != NULL) {
    rc_reset_qp(ch, rc->qp);
    int ret = yv_verbs()->destroy_qp(rc->qp);
    if (ret != 0) {
      YV_LOG(YV_LOG_WARNING, "Channel 0x%lx destroy QP %p filled. ret %d, errno %d\n", ch_id(ch), (void *)rc->qp,
             ret, errno);
      rc->destroy_retries++;
      /* A refused destroy is tried again after another grace period. Failures one to nine requeue
         this callback; the tenth, or a callback that cannot be queued, falls through and drops the
         pointer so that the teardown still finishes. */
      if (rc->destroy_retries < RC_DESTROY_TRIES && rcu_postpone(ctx, ch->domain, rc_deferred_reset, ch) == 0)
        return;
    }
    rc->qp = NULL;
    rc->destroy_retries = 0;
  }
  /* The done event waits for one more grace period. If it cannot be queued it is raised at once,
     as otherwise the state machine would wait for it forever. */
  if (rcu_postpone(ctx, ch->domain, rc_reset_done, ch) != 0) rc_reset_done(ch);
}

/* Start of the teardown chain: detach, rc_deferred_reset, rc_reset_done, and later
   rc_start_recycle when the state machine asks for it. Detaching comes before the deferral so that
   the grace period covers pollers which still saw the old bindings. */
static void rc_teardown(yv_ctx *ctx, yv_channel *ch) {
  yv_rc_channel *rc = rc_of(ch);
  if (rc->rx != NULL && rc->rx->pool != NULL) dump_wr_stat(rc->rx);
  rc_detach_all(ctx, ch);
  if (rcu_postpone(ctx, ch->domain, rc_deferred_reset, ch) != 0) rc_deferred_reset(ch);
}

static void rc_final_free(void *arg) {
  yv_channel *ch = (yv_channel *)arg;
  yv_ctx *ctx = get_yv_ctx();
  YV_LOG(YV_LOG_INFO, "totally free rc channel 0x%lx\n", ch_id(ch));
  /* The balancer is given the channel itself, so it must be told before the free. This call
     balances the one with true in rc_create_channel. */
  if (ctx != NULL && ctx->lb != NULL && ctx->lb->lb_channel_count != NULL)
    ctx->lb->lb_channel_count(ctx, ch, false);
  free(rc_of(ch)->rx);
  free(ch);
}

/* Requeues itself once per grace period until every WR is back, because the application may still
   hold delivered messages whose WRs belong to this queue. A context that is exiting does not wait. */
static void rc_recycle_wait(void *arg) {
  yv_channel *ch = (yv_channel *)arg;
  yv_rc_channel *rc = rc_of(ch);
  yv_ctx *ctx = get_yv_ctx();
  if (ctx == NULL) return;
  if (!rdma_rx_all_back(rc->rx) && !ctx_exiting(ctx)) {
    YV_LOG_RATE(ctx, 1000000, 8, YV_LOG_INFO,
                "rc channel 0x%lx recycle rx(0x%lx) wr is not completed free_rx_wr_cnt %d, post_wr_cnt %d, "
                "all_rx_wr_cnt %d\n",
                ch_id(ch), ch_id(rc->rx), (int)rdma_rx_free_count(rc->rx),
                (int)((uint32_t)rc->rx->posted - (uint32_t)rc->rx->completed), (int)rc->rx->held);
    if (rcu_postpone(ctx, ch->domain, rc_recycle_wait, ch) == 0) return;
  }
  clean_rdma_rx_info(ctx, rc->rx);
  yv_ep *ep = ch->ep;
  /* Read only after the wait, so a close requested while WRs were outstanding still counts.
     Without one the same channel object is initialised again instead of being freed. */
  bool closing = (yv_ep_flags(ep) & YV_EP_CLOSING) || (__atomic_load_n(&ch->flags, __ATOMIC_ACQUIRE) & YV_RDMA_FLAG_CLOSING);
  if (!closing) {
    rc_transfer_state(ch, YV_RDMA_EV_REINIT, NULL);
    return;
  }
  /* The channel first leaves the endpoint's list and the lookup table, so nobody new can find it;
     the memory goes a grace period later, when those who had already found it are done. */
  pthread_spin_lock(&ep->lock);
  yv_list_del(&ch->link);
  ep->channel_count--;
  pthread_spin_unlock(&ep->lock);
  if (ep->ch_table != NULL) yv_stamp_table_remove(ep->ch_table, ch);
  if (rcu_postpone(ctx, ch->domain, rc_final_free, ch) != 0) rc_final_free(ch);
}

static void rc_start_recycle(yv_channel *ch) {
  yv_ctx *ctx = get_yv_ctx();
  if (ctx == NULL || rcu_postpone(ctx, ch->domain, rc_recycle_wait, ch) != 0) rc_recycle_wait(ch);
}

/* ---- the channel state machine ---------------------------------------------------------------------- */

static void rc_reconnect(yv_ctx *ctx, yv_channel *ch) { rc_connect(ctx, ch); }

/* The null entry is close_in_init: RC needs no special close before connecting, so the shared
   state machine uses the teardown step instead. */
static const yv_rdma_ch_steps g_rc_steps = {rc_connect, rc_reconnect, rc_teardown, NULL, rc_start_recycle};

static int rc_transfer_state(yv_channel *ch, int event, void *arg) {
  (void)arg;
  return yv_rdma_channel_step(ch, event, &g_rc_steps);
}

/* ---- negotiation ------------------------------------------------------------------------------------ */

static int rc_setup_msg(yv_ctx *ctx, int msg_type, void *body, void *obj) {
  (void)ctx;
  /* Other message types carry no body, hence length 0. For a negotiation the caller's buffer must
     hold RC_NEGO_LEN bytes; clearing it first keeps the last 4 bytes defined. */
  if (msg_type != YV_CTRL_CH_NEGO) return 0;
  yv_rc_channel *rc = rc_of((yv_channel *)obj);
  uint8_t *b = (uint8_t *)body;
  memset(b, 0, RC_NEGO_LEN);
  memcpy(b, &rc->local, RC_ADDR_LEN);
  memcpy(b + RC_ADDR_LEN, &rc->path_mtu, 4);
  return RC_NEGO_LEN;
}


/* RTR then RTS toward the peer's address in the remote block; 0 or -1. */
static int rc_connect_qp(yv_ctx *ctx, yv_channel *ch) {
  yv_rc_channel *rc = rc_of(ch);
  yv_rdma_dev_t *rdev = rc_dev(ch);
  struct ibv_qp_attr attr;
  /* The receive side is set up with the peer's QP number and PSN. The local PSN is used only in
     the RTS step below and must be the one sent in the negotiation, or the peer would expect other
     packet numbers. */
  yv_rdma_peer peer = {rc->path_mtu, rc->remote.send_qpn, rc->remote.psn, rc->remote.lid, rc->remote.gid};
  int ret = yv_rdma_qp_to_rtr(ctx, ch, rdev, rc->qp, &peer, &attr);
  if (ret != 0) {
    YV_LOG(YV_LOG_ERROR,
           "ch 0x%lx failed to modify QP(0x%lx) to RTR, ret %d, errno %d, para: dest_qp_num %d, rq_psn %d, dlid "
           "%d, port_num %d, sgid_idx %d, qp state %d.\n",
           ch_id(ch), ch_id(rc->qp), ret, errno, (int)attr.dest_qp_num, (int)attr.rq_psn, (int)attr.ah_attr.dlid,
           (int)attr.ah_attr.port_num, (int)attr.ah_attr.grh.sgid_index, query_qp_state(rc->qp));
    return -1;
  }
  ret = yv_rdma_qp_to_rts(rc->qp, rc->local.psn, &attr);
  if (ret != 0) {
    YV_LOG(YV_LOG_ERROR,
           "ch 0x%lx failed to modify QP(0x%lx) to RTS, ret %d, errno %d, para: timeout %d, retry_cnt %d, "
           "rnr_retry %d, sq_psn %d, max_rd_atomic %d, qp state %d.\n",
           ch_id(ch), ch_id(rc->qp), ret, errno, (int)attr.timeout, (int)attr.retry_cnt, (int)attr.rnr_retry,
           (int)attr.sq_psn, (int)attr.max_rd_atomic, query_qp_state(rc->qp));
    return -1;
  }
  return 0;
}

/* The control reader passes the length of the body it has in body_len. */
static int rc_process_msg(yv_ctx *ctx, int msg_type, void *body, void *obj, int body_len, int ch_type) {
  (void)ch_type;
  if (msg_type == YV_CTRL_LB || obj == NULL) return 0;
  yv_channel *ch = (yv_channel *)obj;
  yv_rc_channel *rc = rc_of(ch);
  /* Reset and channel-not-found messages are handled before the INIT check, since they can arrive
     in any state. */
  if (yv_rdma_process_other_msg(ch, msg_type)) return 0;
  /* A negotiation that arrives late or twice is dropped here, so it can neither overwrite the
     remote address of a connected QP nor run its transitions again. */
  if (__atomic_load_n(&ch->state, __ATOMIC_ACQUIRE) != YV_CH_STATE_INIT || rc->qp == NULL) {
    YV_LOG(YV_LOG_WARNING, "server channel 0x%lx recv init nego msg, but channel is not in INIT\n", ch_id(ch));
    return 0;
  }
  if (body == NULL || body_len < RC_NEGO_LEN) {
    YV_LOG(YV_LOG_WARNING, "channel 0x%lx recv init nego msg of %d bytes, %d expected; ignored\n", ch_id(ch),
           body_len, RC_NEGO_LEN);
    return 0;
  }
  /* Done before the remote block is written: if the addresses cannot be reloaded, the code is
     returned and the channel keeps its state and its old peer address. */
  int gid_ret = yv_rdma_refresh_gid(ch, rc_dev(ch));
  if (gid_ret != 0) return gid_ret;
  const uint8_t *b = (const uint8_t *)body;
  memcpy(&rc->remote, b, RC_ADDR_LEN);
  uint32_t mtu;
  memcpy(&mtu, b + RC_ADDR_LEN, 4);
  /* Both sides settle on the smaller code. If the active side offers 5 and the accepted side has
     3, the accepted side keeps 3 and replies with 3, and the active side then lowers its own 5 to
     3. */
  if (mtu < rc->path_mtu) rc->path_mtu = mtu;
  YV_LOG(YV_LOG_INFO, "channel 0x%lx recv init nego msg\n", ch_id(ch));
  YV_LOG(YV_LOG_INFO, "channel %p mtu %d.\n", (void *)ch, (int)rc->path_mtu);
  if (rc_connect_qp(ctx, ch) != 0) {
    YV_LOG(YV_LOG_WARNING, "channel 0x%lx connect rc qp failed\n", ch_id(ch));
    /* Only the active side tells the peer to reset; an accepted channel just goes through its own
       error transition. */
    if (!ch->ep->accepted) yv_send_channel_msg(ctx, ch, YV_CTRL_CH_RESET);
    rc_transfer_state(ch, YV_RDMA_EV_ERROR, NULL);
    return YV_ERR_MODIFY_QP;
  }
  /* The accepted side connects first and replies afterwards. The active side sends nothing before
     it has that reply, so its first message meets a QP that is already able to receive. */
  rc_transfer_state(ch, YV_RDMA_EV_CONNECTED, NULL);
  if (ch->ep->accepted) yv_send_channel_msg(ctx, ch, YV_CTRL_CH_NEGO);
  return 0;
}

/* ---- channels --------------------------------------------------------------------------------------- */

static yv_channel *rc_create_channel(yv_ctx *ctx, yv_dev *dev, yv_ep *ep, int domain, int flag) {
  (void)flag;
  yv_rdma_dev_t *rdev = dev != NULL ? yv_rdma_dev_of(dev, YV_RDMA_IDX_RC) : NULL;
  if (rdev == NULL) {
    YV_LOG(YV_LOG_ERROR, "rc dev not initialized.\n");
    return NULL;
  }
  yv_rc_channel *rc = (yv_rc_channel *)calloc(1, sizeof(*rc));
  if (rc == NULL) {
    YV_LOG(YV_LOG_ERROR, "Failed to allocate channel, errno %d.\n", errno);
    return NULL;
  }
  yv_channel *ch = &rc->rdma.head;
  rc->path_mtu = rdev->path_mtu;
  rc->rx = (rdma_rx_info *)calloc(1, sizeof(*rc->rx));
  /* The table entry is keyed by the channel's own address. It is made before the channel is linked
     to the endpoint, so on failure freeing the two allocations is enough. */
  if (rc->rx == NULL || ep->ch_table == NULL || yv_stamp_table_insert(ep->ch_table, (uint64_t)(uintptr_t)ch, ch) < 0) {
    free(rc->rx);
    free(rc);
    return NULL;
  }
  yv_rdma_channel_init(ch, dev, ep, YV_CH_RC, domain, &g_rc_ops);
  /* The result is not examined: a channel whose QP could not be built yet is still returned, stays
     in INIT and is retried by the timer. */
  rc_transfer_state(ch, YV_RDMA_EV_CREATE, NULL);
  if (ctx->lb != NULL && ctx->lb->lb_channel_count != NULL) ctx->lb->lb_channel_count(ctx, ch, true);
  return ch;
}

static int rc_destroy_channel(yv_ctx *ctx, yv_channel *ch) {
  (void)ctx;
  /* Set before the close event, because rc_recycle_wait reads this flag to choose between freeing
     the channel and initialising it again. */
  __atomic_or_fetch(&ch->flags, (uint8_t)YV_RDMA_FLAG_CLOSING, __ATOMIC_ACQ_REL);
  ch->id = 255;
  return rc_transfer_state(ch, YV_RDMA_EV_CLOSE, NULL);
}

/* The operation decides what arg must point to: two QP pointers for the QP query, a uint32_t for
   2, a whole rdma_rx_info for 4 and an int for the all-back test. The copy for 4 takes no lock, so
   its counters may be from slightly different moments. */
static int rc_ch_ctrl(yv_ctx *ctx, int op, yv_channel *ch, void *arg) {
  (void)ctx;
  yv_rc_channel *rc = rc_of(ch);
  switch (op) {
    case YV_RDMA_CH_CTRL_QUERY_QP:
      ((struct ibv_qp **)arg)[0] = rc->qp;
      ((struct ibv_qp **)arg)[1] = NULL;
      return 0;
    case 2:
      *(uint32_t *)arg = rdma_rx_free_count(rc->rx);
      return 0;
    case 4:
      memcpy(arg, rc->rx, sizeof(*rc->rx));
      return 0;
    case YV_CH_CTRL_RX_ALL_BACK:
      *(int *)arg = rdma_rx_all_back(rc->rx) ? 1 : 0;
      return 0;
    default:
      return YV_ERR_NOT_SUPPORTED;
  }
}

/* ---- data path -------------------------------------------------------------------------------------- */

static int rc_post_send(yv_ctx *ctx, yv_worker *worker, yv_channel *ch, yv_send_desc *desc, BufVectorT *msg,
                        Mode *mode) {
  rc_worker *rw = (rc_worker *)worker->priv[YV_PRIV_RC];
  if (rw == NULL || rw->tmp == NULL) {
    YV_LOG(YV_LOG_ERROR, "rc worker is not initialized.\n");
    return YV_ERR_WORKER_NOT_INIT;
  }
  yv_temp_buf_t *t = rw->tmp;
  int ret = yv_rdma_build_send(ctx, worker, ch, desc, msg, YV_RDMA_IDX_RC, t);
  if (ret != 0) return ret;
  /* The immediate is in network order, so it is swapped, extended and swapped back. The receiving
     worker takes bits 9 to 16: worker 5 adds 5 << 9 = 0xA00, and rc_dispatch_rx_done gets 5 back
     by shifting. Only the low 8 bits of the worker number travel. */
  t->wr.imm_data = htonl(ntohl(t->wr.imm_data) | (uint32_t)(mode->remote_sub_queue & 0xFF) << 9);
  return yv_rdma_post_send_wr(ctx, worker, ch, __atomic_load_n(&rc_of(ch)->qp, __ATOMIC_ACQUIRE), desc, &t->wr);
}

static int rc_dispatch_rx_done(yv_ctx *ctx, yv_worker *worker, void *arg, int count) {
  (void)worker;
  (void)count;
  /* Polls one receive CQ until a batch comes back short or the run limit is met: 64 then 10
     completions end after 74, while a busy CQ stops at 256 so that the worker's other duties get
     their turn. */
  yv_rdma_cq_t *cq = (yv_rdma_cq_t *)arg;
  if (cq == NULL || cq->cq == NULL) return 0;
  struct ibv_wc wc[RC_WC_BATCH];
  int handled = 0, n;
  do {
    n = yv_verbs()->poll_cq(cq->cq, RC_WC_BATCH, wc);
    if (n <= 0) break;
    handled += n;
    for (int i = 0; i < n; i++) {
      /* The wr_id of a posted receive is the address of its descriptor, which must therefore stay
         allocated until the completion has been polled. */
      yv_rx_desc *wr = (yv_rx_desc *)(uintptr_t)wc[i].wr_id;
      yv_channel *ch = wr->ch;
      yv_rc_channel *rc = rc_of(ch);
      rdma_rx_info *rx = rc->rx;
      /* Counted for failed completions as well, before any branch: the test that every WR is back
         uses posted - completed, and one uncounted completion would keep a recycle waiting. */
      __atomic_add_fetch(&rx->completed, 1, __ATOMIC_ACQ_REL);
      if (wc[i].status != IBV_WC_SUCCESS) {
        if (yv_rdma_log_allowed(ch))
          YV_LOG(YV_LOG_ERROR, "channel 0x%lx qp 0x%lx rx_done with wrong status %d, qp state %d, opcde %d.\n",
                 ch_id(ch), ch_id(rc->qp), (int)wc[i].status, query_qp_state(rc->qp), (int)wc[i].opcode);
        /* A flushed receive means the QP is already in the error state. Channel transitions belong
           to the connection thread, so the polling thread only posts a request to it. */
        if (wc[i].status == IBV_WC_WR_FLUSH_ERR) yv_internal_channel_msg_notify(ctx, ch, YV_CH_REQ_RESET_QP);
        return_wr(rx, 1, &wr);
        continue;
      }
      /* Both opcodes consume a posted receive: a plain send and a write with immediate. Anything
         else is not delivered, and its WR goes straight back to the pool. */
      if (wc[i].opcode != IBV_WC_RECV && wc[i].opcode != IBV_WC_RECV_RDMA_WITH_IMM) {
        if (yv_rdma_log_allowed(ch))
          YV_LOG(YV_LOG_WARNING,
                 "Only send/write_with_imm are permmited. opcode %d, qp state %d, channel 0x%lx, qp 0x%lx.\n",
                 (int)wc[i].opcode, query_qp_state(rc->qp), ch_id(ch), ch_id(rc->qp));
        return_wr(rx, 1, &wr);
        continue;
      }
      uint32_t imm = ntohl(wc[i].imm_data);
      uint32_t target = (imm >> 9) & 0xFF;
      /* The worker number comes from the peer, so one beyond this context's workers falls back to
         worker 0: with 4 workers, target 5 becomes 0. */
      if (target >= ctx->worker_num) target = 0;
      /* A refused message still has to return its WR here, or the queue would be one short for
         good. */
      if (yv_rdma_accept_rx(ctx, ch, wr, &wc[i], target, rx) != 0) return_wr(rx, 1, &wr);
    }
  } while (n == RC_WC_BATCH && handled < RC_RX_PER_RUN);
  return 0;
}

static int rc_post_recv(void *qp, struct ibv_recv_wr *wr, struct ibv_recv_wr **bad) {
  return yv_verbs()->post_recv((struct ibv_qp *)qp, wr, bad);
}

static int rc_refill_rx_buffer(yv_ctx *ctx, yv_poller *poller, yv_channel *ch) {
  (void)poller;
  yv_rc_channel *rc = rc_of(ch);
  rdma_rx_info *rx = rc->rx;
  struct ibv_qp *qp = __atomic_load_n(&rc->qp, __ATOMIC_ACQUIRE);
  /* Nothing to do is not an error: the pool is gone after a recycle and the QP after a teardown,
     and a poller may still hold the channel at that time. */
  if (rx == NULL || rx->pool == NULL || qp == NULL) return 0;
  /* A channel being torn down is marked before its QP reset is deferred: a refill that sees the mark posts
   * nothing, and one that started earlier ends before the grace period does. */
  if (__atomic_load_n(&ch->flags, __ATOMIC_ACQUIRE) & YV_CH_FLAG_REFILL_DETACHED) return 0;
  /* Balancing against the domain's shared pool comes first, so that WRs borrowed now can already
     be posted by the refill below. */
  balance_shared_pool(ctx, rx, ch);
  int ret = yv_rdma_refill_rx(ctx, rx, ch->dev->idx, YV_RDMA_IDX_RC, rc_post_recv, qp);
  if (ret == 0) return 0;
  YV_LOG_RATE(ctx, 1000000, 8, YV_LOG_ERROR, "failed to post rq recv, errno %d, ep 0x%lx ch 0x%lx, qp state %d\n", ret,
              ch_id(ch->ep), ch_id(ch), query_qp_state(qp));
  return YV_ERR_RC_REFILL;
}

static int rc_return_rx(yv_ctx *ctx, yv_worker *worker, yv_rx_desc *desc, BufVectorT *msg) {
  (void)ctx;
  (void)worker;
  (void)msg;
  /* ReturnMem counts the worker's returned messages itself. */
  yv_rc_channel *rc = rc_of(desc->ch);
  /* The WR goes back to the queue it was borrowed for, found through the descriptor's channel,
     whichever worker returns it. */
  return return_wr(rc->rx, 1, &desc) == 0 ? 0 : YV_ERR_RING;
}

/* ---- hooks ------------------------------------------------------------------------------------------ */

static rdma_rx_info *rc_rx_of_wr(const yv_rx_desc *wr) {
  /* The hooks see the WRs of every transport, so the kind check must come before the cast to an RC
     channel. */
  yv_channel *ch = wr != NULL ? wr->ch : NULL;
  if (ch == NULL || ch->kind != YV_CH_RC) return NULL;
  return rc_of(ch)->rx;
}

/* The three receive hooks move a message between two counters. After acceptance received is 1 and
   app_hold 0; this hook makes it 0 and 0, the next one 0 and 1 while the application owns the
   message, and returning the memory ends at 0 and 0. Other transports' WRs change nothing. */
static int rc_hook_pre_recv_done(void *a, void *b, void *c, void *d, void *e) {
  rdma_rx_info *rx = rc_rx_of_wr((const yv_rx_desc *)c);
  if (rx != NULL) __atomic_sub_fetch(&rx->received, 1, __ATOMIC_ACQ_REL);
  return YV_HOOK_CONTINUE;
}

static int rc_hook_post_recv_done(void *a, void *b, void *c, void *d, void *e) {
  rdma_rx_info *rx = rc_rx_of_wr((const yv_rx_desc *)c);
  if (rx != NULL) __atomic_add_fetch(&rx->app_hold, 1, __ATOMIC_ACQ_REL);
  return YV_HOOK_CONTINUE;
}

static int rc_hook_return_mem(void *a, void *b, void *c, void *d, void *e) {
  rdma_rx_info *rx = rc_rx_of_wr((const yv_rx_desc *)c);
  if (rx != NULL) __atomic_sub_fetch(&rx->app_hold, 1, __ATOMIC_ACQ_REL);
  return YV_HOOK_CONTINUE;
}

/* The callback runs with the endpoint's spinlock held, so it must not block, take that lock again
   or unlink the channel. */
static void rc_each_channel(yv_ep *ep, void (*fn)(yv_ctx *, yv_rc_channel *, void *), yv_ctx *ctx, void *arg) {
  pthread_spin_lock(&ep->lock);
  for (yv_list *p = ep->channels.next; p != &ep->channels; p = p->next) {
    yv_channel *ch = YV_CONTAINER_OF(p, yv_channel, link);
    if (ch->kind == YV_CH_RC && ch->ops == &g_rc_ops) fn(ctx, rc_of(ch), arg);
  }
  pthread_spin_unlock(&ep->lock);
}

static void rc_release_rx(yv_ctx *ctx, yv_rc_channel *rc, void *arg) {
  (void)arg;
  clean_rdma_rx_info(ctx, rc->rx);
}

/* Before a buffer region is unregistered, the RC channels of all endpoints release their receive
   pools, so that they do not keep WRs while the region goes away. Regions without the buffer flag
   leave the pools alone. */
static int hook_rc_rx_recycle_wr(void *a, void *b, void *c, void *d, void *e) {
  yv_ctx *ctx = (yv_ctx *)a;
  yv_mr *mr = (yv_mr *)b;
  if (ctx == NULL) {
    YV_LOG(YV_LOG_WARNING, "YV_HOOK_TYPE_PRE_UNREG_MEM ctx is invaild");
    return YV_HOOK_CONTINUE;
  }
  if (mr == NULL || !(mr->flags & YV_MR_FLAG_BUF)) return YV_HOOK_CONTINUE;
  if (ctx->ep_table == NULL) return YV_HOOK_CONTINUE;
  /* The bound is the table's high mark, not a count of live endpoints, so empty slots occur and
     are skipped. */
  for (uint32_t i = 0; i < yv_stamp_table_high(ctx->ep_table); i++) {
    yv_ep *ep = (yv_ep *)yv_stamp_table_at(ctx->ep_table, i);
    if (ep != NULL && ep->transport_type == YV_TRANSPORT_RC) rc_each_channel(ep, rc_release_rx, ctx, NULL);
  }
  return YV_HOOK_CONTINUE;
}

typedef struct dump_arg {
  char *buf;
  int size;
  int *used;
} dump_arg;

static void rc_dump_line(yv_ctx *ctx, yv_rc_channel *rc, void *arg) {
  (void)ctx;
  dump_arg *da = (dump_arg *)arg;
  yv_rdma_dump_rx_line(rc->rx, da->buf, da->size, da->used);
}

/* The arguments are the endpoint, the text buffer, its size and the bytes used so far. The used
   count is shared by all channels, so each line is appended after the previous one. */
static int rc_hook_dump_ep(void *a, void *b, void *c, void *d, void *e) {
  yv_ep *ep = (yv_ep *)a;
  int *size = (int *)c, *used = (int *)d;
  yv_ctx *ctx = get_yv_ctx();
  if (ep == NULL || b == NULL || size == NULL || used == NULL || ctx == NULL) return YV_HOOK_CONTINUE;
  dump_arg da = {(char *)b, *size, used};
  rc_each_channel(ep, rc_dump_line, ctx, &da);
  return YV_HOOK_CONTINUE;
}

static const yv_hook_t g_rc_hooks_first[2] = {
    {hook_rc_rx_recycle_wr, YV_HOOK_TYPE_PRE_UNREG_MEM, 0},
    {rc_hook_dump_ep, YV_HOOK_TYPE_DUMP_EP_STAT, 0},
};
/* The counts 2 and 3 are written out where both arrays are registered and deregistered, so adding
   a hook means changing them in rc_init_ctx and rc_exit_ctx. */
static const yv_hook_t g_rc_hooks_second[3] = {
    {rc_hook_pre_recv_done, YV_HOOK_TYPE_PRE_RECV_DONE, 100},
    {rc_hook_post_recv_done, YV_HOOK_TYPE_POST_RECV_DONE, 100},
    {rc_hook_return_mem, YV_HOOK_TYPE_RETURN_MEM, 100},
};

/* ---- context ---------------------------------------------------------------------------------------- */

static void rc_exit_ctx(yv_ctx *ctx) {
  /* Regions still registered give their MRs back before the protection domains and devices go. */
  for (uint32_t i = 0; i < ctx->max_mr_num && ctx->mrs != NULL; i++)
    if (ctx->mrs[i].priv[YV_RDMA_IDX_RC] != NULL) rdma_dereg_mr(ctx, &ctx->mrs[i], YV_RDMA_IDX_RC);
  for (uint32_t i = 0; i < ctx->dev_num; i++) {
    yv_dev *dev = &ctx->devs[i];
    /* Two index spaces meet in this function: a region's MR sets use YV_RDMA_IDX_RC, while device
       and worker records use YV_PRIV_RC. Their values differ, so they must not be exchanged. */
    yv_rdma_dev_t *rdev = (yv_rdma_dev_t *)dev->rdma[YV_PRIV_RC];
    if (rdev == NULL) continue;
    yv_rdma_clean_dev(ctx, rdev);
    free(rdev);
    dev->rdma[YV_PRIV_RC] = NULL;
  }
  for (uint32_t w = 0; w < ctx->worker_num && ctx->workers != NULL; w++) {
    /* A null entry is a worker whose scratch was not set up, for instance because rc_init_ctx
       stopped earlier. */
    rc_worker *rw = (rc_worker *)ctx->workers[w].priv[YV_PRIV_RC];
    if (rw == NULL) continue;
    free(rw->tmp);
    free(rw);
    ctx->workers[w].priv[YV_PRIV_RC] = NULL;
  }
  yv_hooks_deregister(g_rc_hooks_first, 2);
  yv_hooks_deregister(g_rc_hooks_second, 3);
  rndv_uninit(YV_TRANSPORT_RC);
  yv_rdma_health_check_clean(ctx);
}

/* ---- rendezvous --------------------------------------------------------------------------------------- */

static void rc_rndv_address(yv_ctx *ctx, yv_channel *ch, uint16_t remote_sub_queue, struct ibv_send_wr *wr) {
  (void)ctx;
  (void)ch;
  /* Only a send with immediate has room for the worker bits; a rendezvous READ carries no
     immediate and is left as it is. */
  if (wr->opcode == IBV_WR_SEND_WITH_IMM)
    wr->imm_data = htonl(ntohl(wr->imm_data) | (uint32_t)(remote_sub_queue & 0xFF) << 9);
}

static rdma_rx_info *rc_rndv_pool(yv_ctx *ctx, yv_channel *ch, yv_worker *worker) {
  (void)ctx;
  (void)worker;
  /* RC has one receive queue per channel, so the worker makes no difference here. */
  return ch != NULL && ch->kind == YV_CH_RC ? rc_of(ch)->rx : NULL;
}

static struct ibv_qp *rc_rndv_qp(yv_channel *ch) { return __atomic_load_n(&rc_of(ch)->qp, __ATOMIC_ACQUIRE); }

/* On failure it returns at once and leaves what is already stored in the context in place;
   rc_exit_ctx is what releases those records. Only the record in hand is freed here. */
static int rc_init_ctx(yv_ctx *ctx) {
  for (uint32_t i = 0; i < ctx->dev_num; i++) {
    yv_dev *dev = &ctx->devs[i];
    yv_rdma_dev_t *rdev = (yv_rdma_dev_t *)calloc(1, sizeof(*rdev));
    if (rdev == NULL) return YV_ERR_NOMEM;
    int ret = yv_rdma_open_dev(ctx, dev, rdev);
    if (ret != 0) {
      free(rdev);
      return ret;
    }
    /* Stored only after the device has opened, so a non-null entry stands for a usable device. */
    dev->rdma[YV_PRIV_RC] = rdev;
  }
  for (uint32_t w = 0; w < ctx->worker_num; w++) {
    rc_worker *rw = (rc_worker *)calloc(1, sizeof(*rw));
    if (rw != NULL) rw->tmp = (yv_temp_buf_t *)calloc(1, sizeof(yv_temp_buf_t));
    /* One branch covers both failures: either rw is null, which free accepts, or only its scratch
       is missing. */
    if (rw == NULL || rw->tmp == NULL) {
      YV_LOG(YV_LOG_ERROR, "Failed to allocate yv_temp_buf_t for worker, errno %d.\n", errno);
      free(rw);
      return YV_ERR_NOMEM;
    }
    ctx->workers[w].priv[YV_PRIV_RC] = rw;
  }
  int ret = yv_hooks_register(g_rc_hooks_first, 2);
  if (ret == 0) ret = yv_hooks_register(g_rc_hooks_second, 3);
  if (ret != 0) return ret;
  const rndv_params rndv = {YV_TRANSPORT_RC, rc_rndv_address, rc_rndv_pool, rc_rndv_qp};
  if ((ret = rndv_init(&rndv)) != 0) return ret;
  yv_rdma_health_check_init(ctx);
  return 0;
}

/* The CQ keeps this transport's table and its domain, so the scheduler can later dispatch and
   destroy it without knowing its type. */
static void *rc_create_tx_cq(yv_ctx *ctx, yv_dev *dev, int domain) {
  return yv_rdma_make_cq(ctx, yv_rdma_dev_of(dev, YV_RDMA_IDX_RC), &g_rc_ops, domain, true);
}
static void *rc_create_rx_cq(yv_ctx *ctx, yv_dev *dev, int domain) {
  return yv_rdma_make_cq(ctx, yv_rdma_dev_of(dev, YV_RDMA_IDX_RC), &g_rc_ops, domain, false);
}
static void rc_destroy_tx_cq(yv_ctx *ctx, void *cq) {
  (void)ctx;
  yv_rdma_destroy_tx_cq((yv_rdma_cq_t *)cq);
}
static void rc_destroy_rx_cq(yv_ctx *ctx, void *cq) {
  (void)ctx;
  yv_rdma_destroy_rx_cq((yv_rdma_cq_t *)cq);
}
static int rc_reg_mr(yv_ctx *ctx, yv_mr *mr) { return rdma_reg_mr(ctx, mr, YV_RDMA_IDX_RC); }
static int rc_dereg_mr(yv_ctx *ctx, yv_mr *mr) { return rdma_dereg_mr(ctx, mr, YV_RDMA_IDX_RC); }

/* Sends share their completion handler with XRC; the receive side is RC's own, because the
   receiving worker is read from the immediate data. */
static const yv_transport_ops g_rc_ops = {
    .type = YV_TRANSPORT_RC,
    .post_send = rc_post_send,
    .dispatch_tx_done = yv_rdma_dispatch_tx_done,
    .refill_rx_buffer = rc_refill_rx_buffer,
    .dispatch_rx_done = rc_dispatch_rx_done,
    .return_rx = rc_return_rx,
    .create_channel = rc_create_channel,
    .destroy_channel = rc_destroy_channel,
    .create_tx_cq = rc_create_tx_cq,
    .destroy_tx_cq = rc_destroy_tx_cq,
    .create_rx_cq = rc_create_rx_cq,
    .destroy_rx_cq = rc_destroy_rx_cq,
    .setup_msg = rc_setup_msg,
    .process_msg = rc_process_msg,
    .init_ctx = rc_init_ctx,
    .exit_ctx = rc_exit_ctx,
    .reg_mr = rc_reg_mr,
    .dereg_mr = rc_dereg_mr,
    .transfer_ch_state = rc_transfer_state,
    .ch_ctrl = rc_ch_ctrl,
};

const yv_transport_ops *get_rdma_rc_transport(void) { return &g_rc_ops; }
