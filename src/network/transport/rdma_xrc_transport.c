/* The RDMA XRC transport: the messages of the RC transport over shared receive queues. Each worker owns one
 * SRQ per device and domain, and each channel only a send QP and a receive QP in the device's XRC domain.
 * A sender names the receiving worker by that worker's SRQ number, which the peers exchange in their type 2
 * negotiation (body in docs/transport-wire.md); a receive completion arrives on the polling worker's own
 * receive CQ and is mapped back to its channel by the receive QP number, through a small per-worker cache.
 * A channel keeps its two QPs (and so its numbers and its table entry) across reconnects: a reset moves them
 * to RESET and a re-initialisation back to INIT.
 *
 * Threading: the connection thread creates, negotiates, resets and frees channels (the deferred steps after
 * a grace period). A channel's QPs are made between the thread's event batches with the control gate released
 * for the slow verbs calls (xrc_run_ungated): nothing up the stack then holds pointers a concurrent close
 * could take away, and the channel is looked at again once the gate is back; each worker alone uses its XRC record, SRQ channels, QPN cache and send scratch, so
 * ReturnMem of an XRC message must run on the worker that received it. The QPN lookup reads the endpoint
 * tables lock-free under the stamp-table rules; a released channel moves every worker's reload generation,
 * and each worker empties its cache before its next lookup. */
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include "network/transport/rdma_internal.h"
#include "network/transport/yv_eventfd.h"

/* A bit in the channel's flags byte, so it must not overlap the YV_RDMA_FLAG_* bits kept in the
   same byte. It is set when a QP refuses INIT or when the move to RTR and RTS fails, and it is
   cleared once a negotiation has connected both QPs. */
enum { XRC_FLAG_QP_INIT_FAILED = 0x20 };
/* One dispatch run polls batches of 64 completions and stops at 256, so four full batches end a
   run even when more are waiting. XRC_DEVS bounds the device index in a worker's SRQ array;
   devices past it get no SRQ channel. */
enum { XRC_DEVS = 16, XRC_WC_BATCH = 64, XRC_RX_PER_RUN = 256, XRC_SRQ_WR = 4096 };
/* Body offsets of the negotiation: address at 0 to 39, path MTU at 40, a zeroed gap at 44, worker
   count at 48, SRQ numbers from 52. The length is 56 + 4n, so 4 workers give 72 bytes: the numbers
   fill 52 to 67 and the last four bytes stay zero. */
enum { XRC_CACHE_SIZE = 8, XRC_NEGO_FIXED = 56, XRC_ADDR_LEN = 40, XRC_NEGO_N = 48, XRC_NEGO_SRQNS = 52 };
enum { XRC_CTRL_WORKER = 0, XRC_CTRL_FREE_WRS = 2, XRC_CTRL_RX_INFO = 4 };
/* A build goes NONE, QUEUED (linked on g_builds), NONE again when taken off, RUNNING while the
   gate is released for the verbs calls, then NONE. The link may be removed only in QUEUED, and the
   final free waits while RUNNING. */
enum { XRC_BUILD_NONE = 0, XRC_BUILD_QUEUED = 1, XRC_BUILD_RUNNING = 2, XRC_BUILDS_PER_PASS = 64 };
enum { XRC_INIT_MASK = IBV_QP_STATE | IBV_QP_PKEY_INDEX | IBV_QP_PORT | IBV_QP_ACCESS_FLAGS };
/* The two QPs take different attribute sets because each does half the work: the receive QP issues
   no requests, so its RTS has no retry or read-depth attributes, and the send QP answers none, so
   its RTR has no responder attributes such as the RNR timer. */
enum {
  XRC_RECV_RTS_MASK = IBV_QP_STATE | IBV_QP_TIMEOUT | IBV_QP_SQ_PSN,
  XRC_SEND_RTR_MASK = IBV_QP_STATE | IBV_QP_AV | IBV_QP_PATH_MTU | IBV_QP_RQ_PSN | IBV_QP_DEST_QPN,
};

/* One side's address, the first 40 bytes of the negotiation body. */
typedef struct xrc_addr {
  /* The struct is copied to and from the wire with memcpy in host byte order. Its 4 * 4 + 8 + 16 =
     40 bytes leave no padding and must stay equal to XRC_ADDR_LEN; moving a field changes the
     protocol. */
  uint32_t lid;
  uint32_t send_qpn;
  uint32_t recv_qpn;
  /* The first packet number of the send QP. The peer's receive QP is given the same value as its
     expected number, so the two must come from one exchange. */
  uint32_t psn;
  uint32_t reserved[2]; /* zero: the receive QP's send PSN and the send QP's receive PSN */
  uint8_t gid[16];
} xrc_addr;

/* The device record's XRC slot: its RDMA device first. */
typedef struct xrc_dev {
  yv_rdma_dev_t rdev;
  /* Only the lowest bit of the running count matters: an even old value sends the send QP first,
     an odd one the receive QP. */
  uint64_t init_order; /* atomic: which of a channel's two QPs goes to INIT first */
  struct ibv_xrcd *xrcd;
  struct {
    uint32_t count;
    /* Indexed by worker and sent to the peer in that order, so the position is the worker number
       the peer addresses. Zero marks a slot that was not counted, and the teardown paths rely on
       this to lower the count once per SRQ. */
    uint32_t srqn[YV_MAX_WORKERS];
  } srqs[YV_MAX_DOMAINS];
} xrc_dev;

typedef struct xrc_srq_channel {
  /* Must stay the first member: the transport code casts between yv_channel and this record, and
     frees the record through the same address. */
  yv_rdma_channel rdma; /* kind YV_CH_XRC_SRQ */
  struct ibv_srq *srq;
  /* The receive buffers' accounting for this SRQ. It belongs to the worker, device and domain, not
     to a peer, so messages of many channels draw on it. */
  rdma_rx_info rx;
  uint16_t worker;
} xrc_srq_channel;

typedef struct qpn_mapping_channel {
  uint32_t capacity;
  uint32_t count;
  /* The entry the next insertion overwrites once the cache is full; it moves round robin and has
     no meaning while count is below capacity. */
  uint32_t victim;
  struct {
    /* Device index in the upper 32 bits and QP number in the lower, the same form as table_key,
       because QP numbers are unique only within a device. */
    uint64_t key;
    yv_channel *ch;
  } entries[XRC_CACHE_SIZE];
} qpn_mapping_channel;

typedef struct xrc_worker {
  yv_temp_buf_t *tmp;
  /* Indexed by device * YV_MAX_DOMAINS + domain; a slot is NULL where no SRQ channel exists, which
     the users of the array check. */
  xrc_srq_channel *srq[XRC_DEVS * YV_MAX_DOMAINS];
  qpn_mapping_channel *cache;
  uint32_t reload_target; /* atomic: moved by the connection thread when a channel is released */
  /* Touched by the worker alone. The cache may be trusted only while this equals reload_target. */
  uint32_t reload_seen;
} xrc_worker;

typedef struct yv_xrc_channel {
  /* Must stay the first member, for the casts in xc_of and for the final free, which frees the
     yv_channel pointer itself. */
  yv_rdma_channel rdma; /* kind YV_CH_XRC */
  xrc_addr local;
  xrc_addr remote;
  /* Starts as the device's MTU and only goes down, to the smaller of the two sides' values. It is
     kept across reconnects, so a later negotiation starts from the lowered value. */
  uint32_t path_mtu;
  /* NULL means that the QPs have not been built, which is what xrc_connect tests to choose between
     queueing a build and starting the negotiation. */
  struct ibv_qp *send_qp;
  struct ibv_qp *recv_qp;
  uint32_t remote_worker_num;
  uint32_t remote_srqn[YV_MAX_WORKERS];
  bool reset_ended; /* connection thread: a QP refused RESET, the channel waits in DISCONNECTED for its close */
  uint8_t build;        /* XRC_BUILD_*; atomic, changed under the gate */
  yv_list build_link;   /* on g_builds while queued */
} yv_xrc_channel;

static const yv_transport_ops g_xrc_ops;
static char g_domain_path[256] = "/tmp/xrc_domain";
/* Channels waiting for their QPs, in the order they asked; under the gate. */
static yv_list g_builds = {&g_builds, &g_builds};

/* NULL brings the default path back, and a path longer than 255 characters is cut. The path is
   read when a device's domain is opened, so a change has no effect on domains already open. */
void yv_xrc_set_domain_path(const char *path) {
  snprintf(g_domain_path, sizeof(g_domain_path), "%s", path != NULL ? path : "/tmp/xrc_domain");
}

static yv_xrc_channel *xc_of(yv_channel *ch) { return (yv_xrc_channel *)ch; }
static xrc_srq_channel *srq_of(yv_channel *ch) { return (xrc_srq_channel *)ch; }
static xrc_dev *xdev_of(const yv_dev *dev) { return dev != NULL ? (xrc_dev *)dev->rdma[YV_PRIV_XRC] : NULL; }
static xrc_worker *xw_of(const yv_worker *w) { return w != NULL ? (xrc_worker *)w->priv[YV_PRIV_XRC] : NULL; }
static unsigned long ch_id(const void *p) { return (unsigned long)(uintptr_t)p; }
/* True as soon as the exit was requested, not only while the context is destroyed. Waits for
   messages and QP builds give up on it so that the exit is not held up. */
static bool ctx_exiting(const yv_ctx *ctx) {
  return (__atomic_load_n(&ctx->exit_flags, __ATOMIC_ACQUIRE) & (YV_EXIT_REQUESTED | YV_EXIT_DESTROYING)) != 0;
}

static int xrc_transfer_state(yv_channel *ch, int event, void *arg);


static void set_flag(yv_channel *ch, uint8_t f) { __atomic_or_fetch(&ch->flags, f, __ATOMIC_ACQ_REL); }
static void clear_flag(yv_channel *ch, uint8_t f) { __atomic_and_fetch(&ch->flags, (uint8_t)~f, __ATOMIC_ACQ_REL); }

/* The peer's SRQ number for its worker w: the w-th when w is one of its workers, else the first. */
static uint32_t remote_srqn(const yv_xrc_channel *xc, uint32_t w) {
  /* The fallback keeps the index inside the announced numbers when the sender names a worker the
     peer does not have: with 4 remote workers, w = 2 picks entry 2 and w = 5 picks entry 0. */
  return xc->remote_srqn[w < xc->remote_worker_num && w < YV_MAX_WORKERS ? w : 0];
}

/* ---- the XRC domain ----------------------------------------------------------------------------------- */

/* The file processes of a host share their XRC domain through. A link or a file another user planted
 * there is not used: the domain is then opened without a file. */
static int open_domain_file(void) {
  int fd = open(g_domain_path, O_RDONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0440);
  if (fd < 0) {
    YV_LOG(YV_LOG_ERROR, "Couldn't create the file for the XRC Domain but not stopping %d\n", errno);
    return -1;
  }
  /* The check is made on the open descriptor, not on the path, so the file examined is the same
     one that is handed to the verbs call even if the path is replaced in between. */
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid()) {
    YV_LOG(YV_LOG_ERROR, "Couldn't create the file for the XRC Domain but not stopping %d\n", EPERM);
    YV_LOG(YV_LOG_ERROR, "%s is not a regular file of this user; the XRC domain is opened without it.\n",
           g_domain_path);
    close(fd);
    return -1;
  }
  return fd;
}

/* Opens the device's XRC domain, tied to the domain file when there is one. A missing file is no
   error: the descriptor is then -1, which the verbs call takes as a domain tied to no inode and so
   not shared through a file. Only a failed open_xrcd fails the device. */
static int open_xrcd(xrc_dev *xd) {
  int fd = open_domain_file();
  struct ibv_xrcd_init_attr attr;
  memset(&attr, 0, sizeof(attr));
  attr.comp_mask = IBV_XRCD_INIT_ATTR_FD | IBV_XRCD_INIT_ATTR_OFLAGS;
  attr.fd = fd;
  attr.oflags = O_CREAT;
  errno = 0;
  xd->xrcd = yv_verbs()->open_xrcd != NULL ? yv_verbs()->open_xrcd(xd->rdev.context, &attr) : NULL;
  if (yv_verbs()->open_xrcd == NULL) errno = EOPNOTSUPP;
  /* Saved before the close, which may overwrite errno and would make the log name the wrong cause. */
  int err = errno;
  if (fd >= 0) close(fd);
  if (xd->xrcd == NULL) {
    YV_LOG(YV_LOG_ERROR, "Couldn't Open the XRC Domain %d\n", err);
    YV_LOG(YV_LOG_ERROR, "Failed to open xrcd.\n");
    return YV_ERR_OPEN_XRCD;
  }
  return 0;
}

/* ---- queue pairs -------------------------------------------------------------------------------------- */

static int qp_to_init(yv_channel *ch, struct ibv_qp *qp) {
  xrc_dev *xd = xdev_of(ch->dev);
  struct ibv_qp_attr attr;
  memset(&attr, 0, sizeof(attr));
  attr.qp_state = IBV_QPS_INIT;
  attr.pkey_index = 0;
  attr.port_num = (uint8_t)xd->rdev.port;
  attr.qp_access_flags = IBV_ACCESS_REMOTE_WRITE | IBV_ACCESS_REMOTE_READ;
  int ret = yv_verbs()->modify_qp(qp, &attr, XRC_INIT_MASK);
  if (ret != 0) {
    yv_ctx *ctx = get_yv_ctx();
    YV_LOG_RATE(ctx, 1000000, 1, YV_LOG_ERROR,
                "ch 0x%lx failed to modify QP(0x%lx) to INIT, ret %d, errno %d, para: qp_state %d, pkey_index %d, "
                "port_num %d, qp_access_flags %d, state %d.\n",
                ch_id(ch), ch_id(qp), ret, errno, (int)attr.qp_state, (int)attr.pkey_index, (int)attr.port_num,
                (int)attr.qp_access_flags, query_qp_state(qp));
  }
  return ret;
}

/* 0, or -1 when the QP refused to move to RESET. */
static int qp_reset(yv_channel *ch, struct ibv_qp *qp, const char *which) {
  /* A QP that was not created counts as reset, so the failure paths can call this on a half-built
     pair. */
  if (qp == NULL) return 0;
  struct ibv_qp_attr attr;
  memset(&attr, 0, sizeof(attr));
  attr.qp_state = IBV_QPS_RESET;
  int ret = yv_verbs()->modify_qp(qp, &attr, IBV_QP_STATE);
  if (ret != 0) {
    yv_ctx *ctx = get_yv_ctx();
    YV_LOG_RATE(ctx, 1000000, 1, YV_LOG_ERROR,
                "ch 0x%lx failed to modify %s QP(0x%lx) to RESET, ret %d, errno %d, qp state %d.\n", ch_id(ch),
                which, ch_id(qp), ret, errno, query_qp_state(qp));
    return -1;
  }
  return 0;
}

/* Both QPs to INIT, in the order the device's counter gives; 0 or -1725 with both QPs reset. */
static int init_qps(yv_channel *ch) {
  yv_xrc_channel *xc = xc_of(ch);
  uint64_t old = __atomic_fetch_add(&xdev_of(ch->dev)->init_order, 1, __ATOMIC_ACQ_REL);
  struct ibv_qp *first = (old & 1) ? xc->recv_qp : xc->send_qp;
  struct ibv_qp *second = (old & 1) ? xc->send_qp : xc->recv_qp;
  if (qp_to_init(ch, first) == 0 && qp_to_init(ch, second) == 0) return 0;
  qp_reset(ch, xc->send_qp, "send");
  qp_reset(ch, xc->recv_qp, "recv");
  return YV_ERR_MODIFY_QP;
}

/* Destroys whichever QPs exist and clears the pointers, so a second call does nothing. A failed
   destroy is only logged and the pointer is dropped all the same. */
static void destroy_xrc_qp(yv_channel *ch) {
  yv_xrc_channel *xc = xc_of(ch);
  if (xc->send_qp != NULL) {
    int ret = yv_verbs()->destroy_qp(xc->send_qp);
    if (ret != 0)
      YV_LOG(YV_LOG_WARNING, "channel 0x%lx destroy send_qp failed, ret %d, errno %d", ch_id(ch), ret, errno);
    xc->send_qp = NULL;
  }
  if (xc->recv_qp != NULL) {
    int ret = yv_verbs()->destroy_qp(xc->recv_qp);
    if (ret != 0)
      YV_LOG(YV_LOG_WARNING, "channel 0x%lx destroy recv_qp failed, ret %d, errno %d", ch_id(ch), ret, errno);
    xc->recv_qp = NULL;
  }
}

/* Device 2 with QP number 0x1a gives 0x000000020000001a. lookup_channel builds its key the same
   way from the completion's device and QP number; the two must change together or no receive
   completion finds its channel. */
static uint64_t table_key(const yv_channel *ch, uint32_t qpn) { return (uint64_t)ch->dev->idx << 32 | qpn; }

static bool xrc_closing(yv_channel *ch);

/* Creates both QPs, initialises them and enters the channel in its endpoint's table; 0 or -1 with nothing
 * left behind. Called with the gate held, which it releases around the verbs calls: meanwhile the channel is
 * marked running (its final free waits, no second build starts) and its endpoint held. A channel that was
 * closed or left init in that time, or a context that began its exit, gets no QPs. */
static int build_qps(yv_ctx *ctx, yv_channel *ch) {
  yv_xrc_channel *xc = xc_of(ch);
  xrc_dev *xd = xdev_of(ch->dev);
  yv_ep *ep = ch->ep;
  const yv_sched_policy *s = ctx->sched;
  /* The tx queue is attached before anything else because the send QP's attributes name its CQ. */
  if (s == NULL || s->attach_txq(ctx, ch) != 0 || xc->rdma.tx_cq == NULL) {
    YV_LOG(YV_LOG_ERROR, "ch 0x%lx failed to attach rdma xrc channel to tx CQ.\n", ch_id(ch));
    goto fail;
  }
  struct ibv_qp_init_attr_ex ra;
  memset(&ra, 0, sizeof(ra));
  ra.qp_type = IBV_QPT_XRC_RECV;
  ra.comp_mask = IBV_QP_INIT_ATTR_XRCD;
  ra.xrcd = xd->xrcd;
  /* The send QP through the extended call too: it names its protection domain in the attributes. */
  struct ibv_qp_init_attr_ex sa;
  memset(&sa, 0, sizeof(sa));
  sa.qp_type = IBV_QPT_XRC_SEND;
  sa.send_cq = xc->rdma.tx_cq->cq;
  sa.cap.max_send_wr = ctx->sq_depth;
  sa.cap.max_send_sge = ctx->max_send_sge;
  sa.sq_sig_all = 0;
  sa.comp_mask = IBV_QP_INIT_ATTR_PD;
  sa.pd = xd->rdev.pd;
  /* Read into a local with the gate still held, as are the attributes above, so the verbs calls
     below run on values that no control call can change. */
  struct ibv_context *verbs_ctx = xd->rdev.context;
  __atomic_store_n(&xc->build, XRC_BUILD_RUNNING, __ATOMIC_RELEASE);
  /* Taken before the gate is released and dropped after it is back, so the endpoint outlives the
     window and xrc_closing can still read its flags. */
  __atomic_add_fetch(&ep->holds, 1, __ATOMIC_SEQ_CST);
  rpc_write_unlock();
  struct timeval t0, t1;
  gettimeofday(&t0, NULL);
  errno = 0;
  struct ibv_qp *recv_qp = yv_verbs()->create_qp_ex != NULL ? yv_verbs()->create_qp_ex(verbs_ctx, &ra) : NULL;
  /* Kept apart from send_err, since the second call may change errno. The send QP is tried only
     after the receive QP exists, so send_err has meaning only in that case. */
  int recv_err = yv_verbs()->create_qp_ex != NULL ? errno : EOPNOTSUPP;
  struct ibv_qp *send_qp = recv_qp != NULL ? yv_verbs()->create_qp_ex(verbs_ctx, &sa) : NULL;
  int send_err = errno;
  gettimeofday(&t1, NULL);
  rpc_write_lock();
  __atomic_sub_fetch(&ep->holds, 1, __ATOMIC_SEQ_CST);
  __atomic_store_n(&xc->build, XRC_BUILD_NONE, __ATOMIC_RELEASE);
  /* Published only with the gate held again. Both pointers are stored before the checks below,
     since destroy_xrc_qp finds what to destroy through them. */
  xc->recv_qp = recv_qp;
  xc->send_qp = send_qp;
  /* Anything may have happened to the channel while the gate was open, so what xrc_run_ungated
     checked is checked again. This comes before the create errors: for a channel that is gone, a
     failed create no longer matters and its state must not be touched by the fail path. */
  if (ctx_exiting(ctx) || xrc_closing(ch) || __atomic_load_n(&ch->state, __ATOMIC_ACQUIRE) != YV_CH_STATE_INIT) {
    YV_LOG(YV_LOG_INFO, "ch 0x%lx was closed while its QPs were created.\n", ch_id(ch));
    /* A close detached the tx queue already; a channel that only left init gives it back here. */
    if (xc->rdma.tx_cq != NULL && s->detach_txq != NULL) s->detach_txq(ctx, ch);
    destroy_xrc_qp(ch);
    return -1;
  }
  if (recv_qp == NULL) {
    YV_LOG(YV_LOG_ERROR, "ch 0x%lx couldn't create recv QP errno %d, para: type %d comp_mask %d xrcd 0x%lx.\n",
           ch_id(ch), recv_err, (int)ra.qp_type, (int)ra.comp_mask, ch_id(ra.xrcd));
    YV_LOG(YV_LOG_ERROR, "ch 0x%lx domain id %d Failed to create IBV QP.\n", ch_id(ch), (int)ch->domain);
    goto fail;
  }
  if (send_qp == NULL) {
    YV_LOG(YV_LOG_ERROR,
           "ch 0x%lx couldn't create send QP errno %d, para: type %d, cq 0x%lx, max_send_wr %d max_send_sge %d, "
           "comp_mask %d, pd 0x%lx.\n",
           ch_id(ch), send_err, (int)sa.qp_type, ch_id(sa.send_cq), (int)sa.cap.max_send_wr,
           (int)sa.cap.max_send_sge, (int)sa.comp_mask, ch_id(sa.pd));
    YV_LOG(YV_LOG_ERROR, "ch 0x%lx domain id %d Failed to create IBV QP.\n", ch_id(ch), (int)ch->domain);
    goto fail;
  }
  YV_LOG(YV_LOG_INFO, "ch 0x%lx create send QP max_send_wr %d, max_send_sge %d.\n", ch_id(ch),
         (int)sa.cap.max_send_wr, (int)sa.cap.max_send_sge);
  YV_LOG(YV_LOG_INFO, "ch 0x%lx create xrc recv qpn %d send qpn %d cost %llu us.\n", ch_id(ch),
         (int)xc->recv_qp->qp_num, (int)xc->send_qp->qp_num,
         (unsigned long long)((t1.tv_sec - t0.tv_sec) * 1000000ll + (t1.tv_usec - t0.tv_usec)));
  if (init_qps(ch) != 0) {
    set_flag(ch, XRC_FLAG_QP_INIT_FAILED);
    YV_LOG(YV_LOG_ERROR, "ch 0x%lx domain id %d Failed to init IBV QP.\n", ch_id(ch), (int)ch->domain);
    goto fail;
  }
  /* Entered once, under the receive QP's number. The entry stays through resets and reconnects
     because the QP and its number do, and xrc_release takes it out. Entering it last means that no
     worker can find a channel whose QPs are not in INIT. */
  if (ep->ch_table == NULL || yv_stamp_table_insert(ep->ch_table, table_key(ch, xc->recv_qp->qp_num), ch) < 0)
    goto fail;
  memset(&xc->local, 0, sizeof(xc->local));
  xc->local.lid = xd->rdev.lid;
  xc->local.send_qpn = xc->send_qp->qp_num;
  xc->local.recv_qpn = xc->recv_qp->qp_num;
  /* Packet sequence numbers are 24 bits wide, so the random value is cut to 0 through 16777215. It
     is chosen once per QP pair and used again at each reconnect. */
  xc->local.psn = (uint32_t)lrand48() & 0xFFFFFF;
  memcpy(xc->local.gid, xd->rdev.gid.raw, 16);
  YV_LOG(YV_LOG_INFO, "create xrc channel 0x%lx domain %d channel_id %d dev_id %d send qp 0x%lx recv qp 0x%lx\n",
         ch_id(ch), (int)ch->domain, (int)ch->id, (int)ch->dev->idx, ch_id(xc->send_qp), ch_id(xc->recv_qp));
  return 0;
/* Undoes whatever was reached: the tx queue is given back if attached, and the QP helpers skip a
   missing QP. Entering INIT again restarts the state's timer, so a later retry can queue another
   build. */
fail:
  if (xc->rdma.tx_cq != NULL && s != NULL && s->detach_txq != NULL) s->detach_txq(ctx, ch);
  qp_reset(ch, xc->send_qp, "send");
  qp_reset(ch, xc->recv_qp, "recv");
  destroy_xrc_qp(ch);
  channel_enter_state(ch, YV_CH_STATE_INIT);
  return -1;
}

/* The active side drives the exchange; each attempt restarts the state's retry timer. */
static void start_nego(yv_ctx *ctx, yv_channel *ch) {
  /* A passive channel does nothing here: it waits for the peer's message and answers from
     xrc_process_msg. If the message could not be sent, the state is not entered again and the
     timer runs on as it was. */
  if (!ch->ep->accepted && yv_send_channel_msg(ctx, ch, YV_CTRL_CH_NEGO) == 0)
    channel_enter_state(ch, YV_CH_STATE_INIT);
}

static bool can_connect(const yv_channel *ch) {
  return !(ch->dev->flags & YV_DEV_FATAL) && !(__atomic_load_n(&ch->flags, __ATOMIC_ACQUIRE) & YV_RDMA_FLAG_PEER_LOST);
}

/* Brings a channel as far as a sent negotiation message. Without QPs it only queues a build and
   returns; xrc_run_ungated then sends the message. With QPs it makes sure they are in INIT and
   sends at once, so it may be called again for each retry. */
static void xrc_connect(yv_ctx *ctx, yv_channel *ch) {
  yv_xrc_channel *xc = xc_of(ch);
  if (!can_connect(ch)) return;
  if (xc->send_qp == NULL) {
    /* The QPs are made between event batches (xrc_run_ungated), where no caller up the stack can have what
     * it holds taken by a control call that runs while the gate is released. */
    if (__atomic_load_n(&xc->build, __ATOMIC_ACQUIRE) == XRC_BUILD_NONE) {
      /* Only a channel in NONE is queued. A repeated connect during QUEUED would otherwise link
         the same node twice and break the list, and one during RUNNING would start a second pair
         of QPs. */
      __atomic_store_n(&xc->build, XRC_BUILD_QUEUED, __ATOMIC_RELEASE);
      yv_list_add_tail(&g_builds, &xc->build_link);
    }
    return;
  }
  /* After a reinit both QPs are in INIT already and are left alone; in other states they are taken
     there first. The send QP stands for both, since init_qps moves them together. */
  if (query_qp_state(xc->send_qp) != IBV_QPS_INIT) {
    if (init_qps(ch) != 0) {
      set_flag(ch, XRC_FLAG_QP_INIT_FAILED);
      return;
    }
  }
  start_nego(ctx, ch);
}

/* The connection thread, without the gate: builds the queued channels' QPs, one channel under the gate at a
 * time. */
static void xrc_run_ungated(yv_ctx *ctx) {
  for (int i = 0; i < XRC_BUILDS_PER_PASS; i++) {
    rpc_write_lock();
    if (yv_list_empty(&g_builds) || ctx_exiting(ctx)) {
      rpc_write_unlock();
      return;
    }
    yv_xrc_channel *xc = YV_CONTAINER_OF(g_builds.next, yv_xrc_channel, build_link);
    yv_channel *ch = &xc->rdma.head;
    yv_list_del(&xc->build_link);
    /* Set together with the unlinking, while the gate is held: QUEUED has to mean that the node is
       on the list, because xrc_release unlinks it on that ground. */
    __atomic_store_n(&xc->build, XRC_BUILD_NONE, __ATOMIC_RELEASE);
    /* The channel may have changed since it was queued, so the conditions for a build are tested
       here. A channel that no longer meets them is dropped from the queue and needs a new connect
       to come back. */
    if (xc->send_qp == NULL && can_connect(ch) && !xrc_closing(ch) &&
        __atomic_load_n(&ch->state, __ATOMIC_ACQUIRE) == YV_CH_STATE_INIT && build_qps(ctx, ch) == 0)
      start_nego(ctx, ch);
    rpc_write_unlock();
  }
}

/* ---- reset, recycling and release --------------------------------------------------------------------- */

static void xrc_final_free(void *arg) {
  yv_channel *ch = (yv_channel *)arg;
  yv_ctx *ctx = get_yv_ctx();
  /* A build that released the gate still uses the channel: it looks at it again, and destroys what it made,
   * once it has the gate back. */
  if (__atomic_load_n(&xc_of(ch)->build, __ATOMIC_ACQUIRE) == XRC_BUILD_RUNNING && ctx != NULL &&
      rcu_postpone(ctx, ch->domain, xrc_final_free, ch) == 0)
    return;
  YV_LOG(YV_LOG_INFO, "totally free xrc channel 0x%lx\n", ch_id(ch));
  /* With the gate held: this runs among the gated batch's deferred frees and in the exit's drain, which a
   * control call must not enter halfway. */
  destroy_xrc_qp(ch);
  if (ctx != NULL && ctx->lb != NULL && ctx->lb->lb_channel_count != NULL) ctx->lb->lb_channel_count(ctx, ch, false);
  free(ch);
}

/* Takes the channel out of everything that leads to it, then leaves the free to a grace period. A
   queued build is unlinked first, since the list node lies inside the memory that will be freed. */
static void xrc_release(yv_ctx *ctx, yv_channel *ch) {
  yv_ep *ep = ch->ep;
  yv_xrc_channel *xc = xc_of(ch);
  if (__atomic_load_n(&xc->build, __ATOMIC_ACQUIRE) == XRC_BUILD_QUEUED) {
    yv_list_del(&xc->build_link);
    __atomic_store_n(&xc->build, XRC_BUILD_NONE, __ATOMIC_RELEASE);
  }
  pthread_spin_lock(&ep->lock);
  yv_list_del(&ch->link);
  ep->channel_count--;
  pthread_spin_unlock(&ep->lock);
  /* The table entry must go before the generations move. In the other order a worker could empty
     its cache, find the channel in the table again and cache it anew, and would keep that pointer
     after the channel is freed. */
  if (ep->ch_table != NULL) yv_stamp_table_remove(ep->ch_table, ch);
  /* Every worker's cache may hold the channel: each empties it before its next lookup. */
  for (uint32_t w = 0; w < ctx->worker_num; w++) {
    xrc_worker *xw = xw_of(&ctx->workers[w]);
    if (xw != NULL) __atomic_add_fetch(&xw->reload_target, 1, __ATOMIC_ACQ_REL);
  }
  if (rcu_postpone(ctx, ch->domain, xrc_final_free, ch) != 0) xrc_final_free(ch);
}

/* The channel owns no receive WRs: its messages are back when every worker returned all it received over
 * the channel's endpoint and domain. */
static bool ep_rx_all_back(yv_ctx *ctx, yv_channel *ch) {
  yv_io_counters *c = ch->ep != NULL ? ch->ep->counters[ch->domain] : NULL;
  if (c == NULL) return true;
  for (uint32_t w = 0; w < ctx->worker_num; w++)
    if (__atomic_load_n(&c[w].received, __ATOMIC_ACQUIRE) != __atomic_load_n(&c[w].returned, __ATOMIC_ACQUIRE))
      return false;
  return true;
}

static bool xrc_closing(yv_channel *ch) {
  return (yv_ep_flags(ch->ep) & YV_EP_CLOSING) || (__atomic_load_n(&ch->flags, __ATOMIC_ACQUIRE) & YV_RDMA_FLAG_CLOSING);
}

/* Runs once per grace period and postpones itself until the messages are back, then picks the
   channel's way: reinitialise and reconnect, or release when the channel or its endpoint is
   closing. The choice is made at the end, so a close that arrives during the wait still leads to
   the release. An exiting context does not wait. */
static void xrc_recycle_wait(void *arg) {
  yv_channel *ch = (yv_channel *)arg;
  yv_ctx *ctx = get_yv_ctx();
  if (ctx == NULL) return;
  if (!ep_rx_all_back(ctx, ch) && !ctx_exiting(ctx)) {
    yv_io_counters *c = ch->ep->counters[ch->domain];
    for (uint32_t w = 0; w < ctx->worker_num; w++)
      if (c[w].received != c[w].returned) {
        YV_LOG_RATE(ctx, 1000000, 8, YV_LOG_INFO,
                    "xrc channel 0x%lx recycle rx wr is not completed, worker id %d, received %d, returned %d\n",
                    ch_id(ch), (int)w, (int)c[w].received, (int)c[w].returned);
        break;
      }
    if (rcu_postpone(ctx, ch->domain, xrc_recycle_wait, ch) == 0) return;
  }
  if (!xrc_closing(ch)) {
    xrc_transfer_state(ch, YV_RDMA_EV_REINIT, NULL);
    return;
  }
  xrc_release(ctx, ch);
}

/* Runs fn after a grace period, or at once when there is no context or the postponement is
   refused, so the chain of deferred steps does not stop halfway. A caller must therefore be ready
   for fn to have run before this returns. */
static void defer(yv_channel *ch, rcu_fn fn) {
  yv_ctx *ctx = get_yv_ctx();
  if (ctx == NULL || rcu_postpone(ctx, ch->domain, fn, ch) != 0) fn(ch);
}

static void xrc_reset_done(void *arg) { xrc_transfer_state((yv_channel *)arg, YV_RDMA_EV_RESET_DONE, NULL); }

/* Runs a grace period after the teardown began, when workers that had loaded the send QP before
   have finished with it. The send QP goes first, and if it refuses, the receive QP is not tried.
   The done event is deferred once more. */
static void reset_xrc_qp(void *arg) {
  yv_channel *ch = (yv_channel *)arg;
  yv_xrc_channel *xc = xc_of(ch);
  /* A QP that refuses RESET ends the reset: the channel is not reconnected over it. A closing channel still
   * goes on to its release (whose final free destroys both QPs); any other waits for its close. */
  if (qp_reset(ch, xc->send_qp, "send") != 0 || qp_reset(ch, xc->recv_qp, "recv") != 0) {
    if (!xrc_closing(ch)) {
      /* Read by xrc_destroy_channel, which then starts the remaining steps itself. */
      xc->reset_ended = true;
      return;
    }
  }
  defer(ch, xrc_reset_done);
}

static void xrc_start_recycle(yv_channel *ch) { defer(ch, xrc_recycle_wait); }

/* ---- the channel state machine ------------------------------------------------------------------------ */

static void reinit_and_connect(yv_ctx *ctx, yv_channel *ch) {
  if (xc_of(ch)->send_qp != NULL && init_qps(ch) != 0) {
    set_flag(ch, XRC_FLAG_QP_INIT_FAILED);
    return;
  }
  xrc_connect(ctx, ch);
}

static void xrc_teardown(yv_ctx *ctx, yv_channel *ch) {
  (void)ctx;
  defer(ch, reset_xrc_qp);
}

/* The initialiser is positional, so the order must match yv_rdma_ch_steps. The shared state
   machine decides when a step is due; these functions hold what XRC does in it, and the deferred
   ones feed their next event back through xrc_transfer_state. */
static const yv_rdma_ch_steps g_xrc_steps = {xrc_connect, reinit_and_connect, xrc_teardown, xrc_release,
                                             xrc_start_recycle};

static int xrc_transfer_state(yv_channel *ch, int event, void *arg) {
  (void)arg;
  return yv_rdma_channel_step(ch, event, &g_xrc_steps);
}

/* ---- negotiation -------------------------------------------------------------------------------------- */

static int xrc_setup_msg(yv_ctx *ctx, int msg_type, void *body, void *obj) {
  if (msg_type != YV_CTRL_CH_NEGO) return 0;
  yv_channel *ch = (yv_channel *)obj;
  yv_xrc_channel *xc = xc_of(ch);
  xrc_dev *xd = xdev_of(ch->dev);
  uint32_t n = ctx->worker_num;
  uint8_t *b = (uint8_t *)body;
  uint32_t len = XRC_NEGO_FIXED + 4 * n;
  memset(b, 0, len);
  memcpy(b, &xc->local, XRC_ADDR_LEN);
  memcpy(b + XRC_ADDR_LEN, &xc->path_mtu, 4);
  memcpy(b + XRC_NEGO_N, &n, 4);
  /* Numbers of the channel's own domain only, in worker order. The peer uses the position as the
     worker number, so skipping a worker would shift all those behind it. */
  for (uint32_t w = 0; w < n; w++) memcpy(b + XRC_NEGO_SRQNS + 4 * w, &xd->srqs[ch->domain].srqn[w], 4);
  return (int)len;
}

/* Completes attr with the address of the peer and the agreed MTU; it reads the remote block, so
   the peer's message must have been stored first. */
static void fill_av(yv_ctx *ctx, yv_channel *ch, struct ibv_qp_attr *attr) {
  yv_xrc_channel *xc = xc_of(ch);
  attr->path_mtu = (enum ibv_mtu)xc->path_mtu;
  yv_rdma_fill_av(ctx, ch, &xdev_of(ch->dev)->rdev, xc->remote.lid, xc->remote.gid, attr);
}

/* Receive QP to RTR and RTS, send QP to RTR and RTS, toward the peer in the remote block; 0 or -1. */
static int connect_qps(yv_ctx *ctx, yv_channel *ch) {
  yv_xrc_channel *xc = xc_of(ch);
  struct ibv_qp_attr attr;
  /* Names the peer's send QP, because that is the one talking to this receive QP, and expects that
     QP's first packet number. */
  yv_rdma_peer peer = {xc->path_mtu, xc->remote.send_qpn, xc->remote.psn, xc->remote.lid, xc->remote.gid};
  int ret = yv_rdma_qp_to_rtr(ctx, ch, &xdev_of(ch->dev)->rdev, xc->recv_qp, &peer, &attr);
  if (ret != 0) {
    YV_LOG(YV_LOG_ERROR,
           "ch 0x%lx failed to modify recv QP(0x%lx) to RTR, qp state %d, ret %d, errno %d, para: dest_qp_num %d "
           "rq_psn %d, dlid %d, port_num %d sgid_idx %d.\n",
           ch_id(ch), ch_id(xc->recv_qp), query_qp_state(xc->recv_qp), ret, errno, (int)attr.dest_qp_num,
           (int)attr.rq_psn, (int)attr.ah_attr.dlid, (int)attr.ah_attr.port_num, (int)attr.ah_attr.grh.sgid_index);
    return -1;
  }
  memset(&attr, 0, sizeof(attr));
  attr.qp_state = IBV_QPS_RTS;
  /* An exponent: the acknowledgement timeout is 4.096 us * 2^14, about 67 ms. */
  attr.timeout = 14;
  /* This side's reserved[0] and the peer's reserved[1] below describe the unused direction of each
     QP pair. They match because both are zero; giving one a value means giving the other the same. */
  attr.sq_psn = xc->local.reserved[0];
  ret = yv_verbs()->modify_qp(xc->recv_qp, &attr, XRC_RECV_RTS_MASK);
  if (ret != 0) {
    YV_LOG(YV_LOG_ERROR,
           "ch 0x%lx failed to modify recv QP(0x%lx) to RTS, qp state %d, ret %d, errno %d, para:timeout %d, "
           "sq_psn %d.\n",
           ch_id(ch), ch_id(xc->recv_qp), query_qp_state(xc->recv_qp), ret, errno, (int)attr.timeout,
           (int)attr.sq_psn);
    return -1;
  }
  memset(&attr, 0, sizeof(attr));
  attr.qp_state = IBV_QPS_RTR;
  /* The crossed half of the pairing: the send QP here aims at the peer's receive QP, while the
     receive QP above was aimed at the peer's send QP. */
  attr.dest_qp_num = xc->remote.recv_qpn;
  attr.rq_psn = xc->remote.reserved[1];
  fill_av(ctx, ch, &attr);
  ret = yv_verbs()->modify_qp(xc->send_qp, &attr, XRC_SEND_RTR_MASK);
  if (ret != 0) {
    YV_LOG(YV_LOG_ERROR,
           "ch 0x%lx failed to modify send QP(0x%lx) to RTR, qp state %d, ret %d, errno %d, para: dest_qp_num %d, "
           "path_mtu %d rq_psn %d, dlid %d, sl %d, port_num %d.\n",
           ch_id(ch), ch_id(xc->send_qp), query_qp_state(xc->send_qp), ret, errno, (int)attr.dest_qp_num,
           (int)attr.path_mtu, (int)attr.rq_psn, (int)attr.ah_attr.dlid, (int)attr.ah_attr.sl,
           (int)attr.ah_attr.port_num);
    return -1;
  }
  /* Starts the send QP at the number that was announced in the local block, which the peer's
     receive QP was told to expect. */
  ret = yv_rdma_qp_to_rts(xc->send_qp, xc->local.psn, &attr);
  if (ret != 0) {
    YV_LOG(YV_LOG_ERROR,
           "ch 0x%lx failed to modify send QP(0x%lx) to RTS, qp state %d, ret %d, errno %d, para: timeout %d, "
           "retry_cnt %d rnr_retry %d sq_psn %d, max_rd_atomic %d.\n",
           ch_id(ch), ch_id(xc->send_qp), query_qp_state(xc->send_qp), ret, errno, (int)attr.timeout,
           (int)attr.retry_cnt, (int)attr.rnr_retry, (int)attr.sq_psn, (int)attr.max_rd_atomic);
    return -1;
  }
  return 0;
}

/* Handles the peer's negotiation on both sides: checks the body, stores the peer's data, connects
   the QPs and, on the accepting side, answers. Returns 0 when done or when the message is ignored,
   -1 for a malformed body, 1 when the QPs could not be connected, or the error of the GID refresh. */
static int xrc_process_msg(yv_ctx *ctx, int msg_type, void *body, void *obj, int body_len, int ch_type) {
  (void)ch_type;
  if (msg_type == YV_CTRL_LB || obj == NULL) return 0;
  yv_channel *ch = (yv_channel *)obj;
  yv_xrc_channel *xc = xc_of(ch);
  if (yv_rdma_process_other_msg(ch, msg_type)) return 0;
  /* Only a channel in INIT with QPs can use the message. A repeated one that arrives after the
     connection is dropped here, before it could overwrite the remote block of QPs in use; one that
     comes before the build is dropped too and needs the peer's retry. */
  if ((ch->dev->flags & YV_DEV_FATAL) || __atomic_load_n(&ch->state, __ATOMIC_ACQUIRE) != YV_CH_STATE_INIT ||
      xc->send_qp == NULL) {
    YV_LOG(YV_LOG_WARNING, "channel 0x%lx recv init nego msg, but channel is not in INIT\n", ch_id(ch));
    return 0;
  }
  const uint8_t *b = (const uint8_t *)body;
  uint32_t n = 0;
  if (b != NULL && body_len >= XRC_NEGO_SRQNS) memcpy(&n, b + XRC_NEGO_N, 4);
  /* The count must be bounded before it is used: it sizes the copy into remote_srqn, and the bound
     also keeps 4 * n from wrapping in the length check below. */
  if (b == NULL || body_len < XRC_NEGO_SRQNS || n > YV_MAX_WORKERS) {
    YV_LOG(YV_LOG_ERROR, "channel 0x%lx nego msg worker num is wrong, worker_num %d, max num %d.\n", ch_id(ch),
           (int)n, YV_MAX_WORKERS);
    return -1;
  }
  /* The SRQ numbers the peer announces must all be here: a short body would leave stale numbers behind. */
  if ((uint32_t)body_len < XRC_NEGO_FIXED + 4 * n) {
    YV_LOG(YV_LOG_ERROR, "channel 0x%lx nego msg of %d bytes is shorter than %u for %u workers.\n", ch_id(ch),
           body_len, XRC_NEGO_FIXED + 4 * n, n);
    return -1;
  }
  /* Done before any of the peer's data is stored, so a failure leaves the channel's remote block
     and MTU as they were. */
  int gid_ret = yv_rdma_refresh_gid(ch, &xdev_of(ch->dev)->rdev);
  if (gid_ret != 0) return gid_ret;
  YV_LOG(YV_LOG_INFO, "channel 0x%lx recv init nego msg\n", ch_id(ch));
  memcpy(&xc->remote, b, XRC_ADDR_LEN);
  uint32_t mtu;
  memcpy(&mtu, b + XRC_ADDR_LEN, 4);
  /* Both ends reach the same minimum in one exchange. If the active side sends code 5 (4096 bytes)
     and the accepting side has 3 (1024 bytes), the latter keeps 3, answers with 3, and the active
     side comes down to 3. */
  if (mtu < xc->path_mtu) xc->path_mtu = mtu;
  xc->remote_worker_num = n;
  /* Clears the numbers of an earlier negotiation, so a peer that comes back with fewer workers
     leaves none of its old ones behind. */
  memset(xc->remote_srqn, 0, sizeof(xc->remote_srqn));
  memcpy(xc->remote_srqn, b + XRC_NEGO_SRQNS, 4 * n);
  YV_LOG(YV_LOG_INFO, "channel %p mtu %d.\n", (void *)ch, (int)xc->path_mtu);
  if (connect_qps(ctx, ch) != 0) {
    set_flag(ch, XRC_FLAG_QP_INIT_FAILED);
    YV_LOG(YV_LOG_WARNING, "channel 0x%lx domain id %d connect xrc qp failed\n", ch_id(ch), (int)ch->domain);
    /* Only the active side tells the peer to reset; both sides then take their own channel through
       the error event. The QPs may be stuck halfway, and the reset that follows brings them back
       to a known state. */
    if (!ch->ep->accepted) yv_send_channel_msg(ctx, ch, YV_CTRL_CH_RESET);
    xrc_transfer_state(ch, YV_RDMA_EV_ERROR, NULL);
    return 1;
  }
  clear_flag(ch, XRC_FLAG_QP_INIT_FAILED);
  xrc_transfer_state(ch, YV_RDMA_EV_CONNECTED, NULL);
  /* The answer goes out last. The peer may send as soon as it has processed it, and by then the
     receive QP here is ready and the channel is connected. The answer also carries the lowered
     MTU. */
  if (ch->ep->accepted) yv_send_channel_msg(ctx, ch, YV_CTRL_CH_NEGO);
  return 0;
}

/* ---- channels ----------------------------------------------------------------------------------------- */

static yv_channel *xrc_create_channel(yv_ctx *ctx, yv_dev *dev, yv_ep *ep, int domain, int flag) {
  (void)flag;
  xrc_dev *xd = xdev_of(dev);
  if (xd == NULL) {
    YV_LOG(YV_LOG_ERROR, "xrc dev not initialized.\n");
    return NULL;
  }
  yv_xrc_channel *xc = (yv_xrc_channel *)calloc(1, sizeof(*xc));
  if (xc == NULL) {
    YV_LOG(YV_LOG_ERROR, "Failed to allocate channel, errno %d.\n", errno);
    return NULL;
  }
  yv_channel *ch = &xc->rdma.head;
  xc->path_mtu = xd->rdev.path_mtu;
  yv_rdma_channel_init(ch, dev, ep, YV_CH_XRC, domain, &g_xrc_ops);
  /* The create event comes last, since the state machine may act on the channel at once and needs
     the device, endpoint and ops that the init above has set. */
  xrc_transfer_state(ch, YV_RDMA_EV_CREATE, NULL);
  if (ctx->lb != NULL && ctx->lb->lb_channel_count != NULL) ctx->lb->lb_channel_count(ctx, ch, true);
  return ch;
}

static int xrc_destroy_channel(yv_ctx *ctx, yv_channel *ch) {
  /* The tx queue is given back at the start of a close, which is why build_qps looks at tx_cq
     again before it detaches. */
  if (xc_of(ch)->rdma.tx_cq != NULL && ctx->sched != NULL && ctx->sched->detach_txq != NULL)
    ctx->sched->detach_txq(ctx, ch);
  /* Set before the event, because the deferred steps test it to choose between reconnecting and
     releasing. */
  set_flag(ch, YV_RDMA_FLAG_CLOSING);
  ch->id = 255;
  int ret = xrc_transfer_state(ch, YV_RDMA_EV_CLOSE, NULL);
  /* A channel whose reset ended waits in DISCONNECTED, where a close does nothing: release it from here. */
  yv_xrc_channel *xc = xc_of(ch);
  if (xc->reset_ended && __atomic_load_n(&ch->state, __ATOMIC_ACQUIRE) == YV_CH_STATE_DISCONNECTED) {
    /* Cleared before the steps are started, so that a second close does not start them again. */
    xc->reset_ended = false;
    defer(ch, xrc_reset_done);
  }
  return ret;
}

/* The SRQ channel of a worker for a device and domain, or NULL. */
static xrc_srq_channel *srq_channel(const yv_worker *w, int dev, int domain) {
  xrc_worker *xw = xw_of(w);
  /* Both indexes are checked because they come from completions, descriptors and control calls;
     one out of range gives NULL instead of a slot of another device. A domain equal to
     YV_MAX_DOMAINS, for instance, would land on domain 0 of the next device. */
  if (xw == NULL || dev < 0 || dev >= XRC_DEVS || domain < 0 || domain >= YV_MAX_DOMAINS) return NULL;
  return xw->srq[dev * YV_MAX_DOMAINS + domain];
}

static int xrc_ch_ctrl(yv_ctx *ctx, int op, yv_channel *ch, void *arg) {
  switch (op) {
    case XRC_CTRL_WORKER:
      if (ch->kind != YV_CH_XRC_SRQ) return YV_ERR_NOT_SUPPORTED;
      *(int *)arg = srq_of(ch)->worker;
      return 0;
    case YV_RDMA_CH_CTRL_QUERY_QP:
      if (ch->kind != YV_CH_XRC) return YV_ERR_NOT_SUPPORTED;
      ((struct ibv_qp **)arg)[0] = xc_of(ch)->send_qp;
      ((struct ibv_qp **)arg)[1] = xc_of(ch)->recv_qp;
      return 0;
    case XRC_CTRL_FREE_WRS:
    case XRC_CTRL_RX_INFO: {
      /* These name a worker in the channel argument, and {domain, device} in the first input bytes. */
      yv_worker *w = (yv_worker *)(void *)ch;
      uint8_t *in = (uint8_t *)arg;
      if (xw_of(w) == NULL) return YV_ERR_WORKER_NOT_INIT;
      xrc_srq_channel *s = srq_channel(w, in[1], in[0]);
      if (s == NULL) return YV_ERR_NO_CHANNEL;
      if (op == XRC_CTRL_FREE_WRS) {
        /* The count replaces the input bytes, which is possible because device and domain have
           been read by now. The buffer must hold four bytes. */
        uint32_t free_wrs = rdma_rx_free_count(&s->rx);
        memcpy(arg, &free_wrs, sizeof(free_wrs));
      } else {
        /* The copy starts behind the two input bytes, so the caller's buffer needs 2 +
           sizeof(rdma_rx_info) bytes. It is a snapshot taken while the worker may be changing the
           fields. */
        memcpy(in + 2, &s->rx, sizeof(s->rx));
      }
      return 0;
    }
    case YV_CH_CTRL_RX_ALL_BACK:
      if (ch->kind != YV_CH_XRC) return YV_ERR_NOT_SUPPORTED;
      *(int *)arg = ep_rx_all_back(ctx, ch) ? 1 : 0;
      return 0;
    default:
      return YV_ERR_NOT_SUPPORTED;
  }
}

/* ---- data path ---------------------------------------------------------------------------------------- */

static int xrc_post_send(yv_ctx *ctx, yv_worker *worker, yv_channel *ch, yv_send_desc *desc, BufVectorT *msg,
                         Mode *mode) {
  xrc_worker *xw = xw_of(worker);
  if (xw == NULL || xw->tmp == NULL) {
    YV_LOG(YV_LOG_ERROR, "xrc worker is not initialized.\n");
    return YV_ERR_WORKER_NOT_INIT;
  }
  yv_temp_buf_t *t = xw->tmp;
  int ret = yv_rdma_build_send(ctx, worker, ch, desc, msg, YV_RDMA_IDX_XRC, t);
  if (ret != 0) return ret;
  yv_xrc_channel *xc = xc_of(ch);
  /* An XRC request names its target queue itself, since the QP leads only to the peer's domain. It
     has to be set after the build and before the post. */
  t->wr.qp_type.xrc.remote_srqn = remote_srqn(xc, mode->remote_sub_queue);
  return yv_rdma_post_send_wr(ctx, worker, ch, __atomic_load_n(&xc->send_qp, __ATOMIC_ACQUIRE), desc, &t->wr);
}

/* The channel of a receive QP number on a device, through the worker's cache. */
static yv_channel *lookup_channel(yv_ctx *ctx, xrc_worker *xw, int dev, uint32_t qpn) {
  qpn_mapping_channel *c = xw->cache;
  uint32_t target = __atomic_load_n(&xw->reload_target, __ATOMIC_ACQUIRE);
  /* A channel was released since the last look, and any entry could be it, so all are dropped. The
     seen value moves by one step per lookup: after three releases the next three lookups each
     start with an empty cache and go to the tables. */
  if (target != xw->reload_seen) {
    c->count = 0;
    c->victim = 0;
    xw->reload_seen++;
  }
  uint64_t key = (uint64_t)dev << 32 | qpn;
  for (uint32_t i = 0; i < c->count; i++)
    if (c->entries[i].key == key) return c->entries[i].ch;
  yv_stamp_table *t = ctx->ep_table;
  if (t == NULL) return NULL;
  /* The slow path, taken on a cache miss: asks the table of each XRC endpoint for the key. Empty
     slots and endpoints of other transports are passed over. A number found nowhere gives NULL and
     is not cached, so the next completion for it searches again. */
  for (uint32_t i = 0; i < yv_stamp_table_high(t); i++) {
    yv_ep *ep = (yv_ep *)yv_stamp_table_at(t, i);
    if (ep == NULL || ep->transport_type != YV_TRANSPORT_XRC || ep->ch_table == NULL) continue;
    yv_channel *ch = (yv_channel *)yv_stamp_table_lookup(ep->ch_table, key);
    if (ch == NULL) continue;
    if (c->count < c->capacity) {
      c->entries[c->count].key = key;
      c->entries[c->count].ch = ch;
      c->count++;
    } else {
      /* With all 8 entries taken and victim 0, the ninth channel replaces entry 0 and victim
         becomes 1; after entry 7 it wraps to 0. The count stays at 8. */
      c->entries[c->victim].key = key;
      c->entries[c->victim].ch = ch;
      c->victim = (c->victim + 1) % c->capacity;
    }
    return ch;
  }
  return NULL;
}

/* Drains the worker's receive CQ in batches. For each completion it finds the SRQ channel that
   owns the buffer and the channel the message came over, then hands the message up or puts the
   buffer back. Every path that does not hand it up must call return_wr, or the SRQ would slowly
   run out of buffers. */
static int xrc_dispatch_rx_done(yv_ctx *ctx, yv_worker *worker, void *arg, int count) {
  (void)count;
  yv_rdma_cq_t *cq = (yv_rdma_cq_t *)arg;
  xrc_worker *xw = xw_of(worker);
  if (cq == NULL || cq->cq == NULL || xw == NULL) return 0;
  int dev = cq->owner != NULL ? cq->owner->idx : 0;
  struct ibv_wc wc[XRC_WC_BATCH];
  int handled = 0, n;
  do {
    n = yv_verbs()->poll_cq(cq->cq, XRC_WC_BATCH, wc);
    if (n <= 0) break;
    handled += n;
    for (int i = 0; i < n; i++) {
      /* The request id is the descriptor's address. Its domain picks the SRQ channel, so the
         accounting works even when the QP number leads to no channel. */
      yv_rx_desc *wr = (yv_rx_desc *)(uintptr_t)wc[i].wr_id;
      xrc_srq_channel *s = srq_channel(worker, dev, yv_rx_desc_domain(wr));
      if (s == NULL) continue;
      rdma_rx_info *rx = &s->rx;
      /* Counted before the status is looked at: a failed receive has left the SRQ just as a good
         one has, and the refill must replace it. */
      __atomic_add_fetch(&rx->completed, 1, __ATOMIC_ACQ_REL);
      yv_channel *ch = lookup_channel(ctx, xw, dev, wc[i].qp_num);
      if (wc[i].status != IBV_WC_SUCCESS) {
        /* The SRQ belongs to the worker: a bad completion is logged and its WR reused, no channel reset. */
        if (ch == NULL || yv_rdma_log_allowed(ch))
          YV_LOG(YV_LOG_ERROR, "rx_done with wrong status %d, qp_num %d, opcode %d.\n", (int)wc[i].status,
                 (int)wc[i].qp_num, (int)wc[i].opcode);
        return_wr(rx, 1, &wr);
        continue;
      }
      if (wc[i].opcode != IBV_WC_RECV && wc[i].opcode != IBV_WC_RECV_RDMA_WITH_IMM) {
        if (ch == NULL || yv_rdma_log_allowed(ch))
          YV_LOG(YV_LOG_WARNING, "Only send/write_with_imm are permmited, opcode %d, qpn %d.\n", (int)wc[i].opcode,
                 (int)wc[i].qp_num);
        return_wr(rx, 1, &wr);
        continue;
      }
      if (ch == NULL) {
        YV_LOG_RATE(ctx, 1000000, 8, YV_LOG_ERROR, "rdma xrc could not get channel by recv qpn %d.\n",
                    (int)wc[i].qp_num);
        return_wr(rx, 1, &wr);
        continue;
      }
      /* A refused message stays with the transport, so its buffer is put back here; an accepted
         one comes back later through xrc_return_rx_wr. */
      if (yv_rdma_accept_rx(ctx, ch, wr, &wc[i], worker->id, rx) != 0) return_wr(rx, 1, &wr);
    }
  } while (n == XRC_WC_BATCH && handled < XRC_RX_PER_RUN);
  return 0;
}

/* Adapts the SRQ post call to the callback of the shared refill code, which passes the queue as an
   untyped pointer. */
static int xrc_post_srq_recv(void *srq, struct ibv_recv_wr *wr, struct ibv_recv_wr **bad) {
  return yv_verbs()->post_srq_recv((struct ibv_srq *)srq, wr, bad);
}

static int xrc_refill_rx_buffer(yv_ctx *ctx, yv_poller *poller, yv_channel *ch) {
  (void)poller;
  /* Ordinary XRC channels share this ops table but own no receive buffers, so for them there is
     nothing to do. */
  if (ch->kind != YV_CH_XRC_SRQ) return 0;
  xrc_srq_channel *s = srq_of(ch);
  rdma_rx_info *rx = &s->rx;
  if (rx->pool == NULL || s->srq == NULL) return 0;
  /* A channel being detached from its refill poller takes no new buffers; posting more would work
     against the teardown. */
  if (__atomic_load_n(&ch->flags, __ATOMIC_ACQUIRE) & YV_CH_FLAG_REFILL_DETACHED) return 0;
  balance_shared_pool(ctx, rx, NULL);
  int ret = yv_rdma_refill_rx(ctx, rx, ch->dev->idx, YV_RDMA_IDX_XRC, xrc_post_srq_recv, s->srq);
  if (ret == 0) return 0;
  if (yv_rdma_log_allowed(ch))
    YV_LOG(YV_LOG_ERROR, "failed to post srq recv, errno %d, ch 0x%lx, srq 0x%lx.\n", ret, ch_id(ch), ch_id(s->srq));
  return YV_ERR_XRC_REFILL;
}

static int xrc_return_rx_wr(yv_ctx *ctx, yv_worker *worker, yv_rx_desc *desc, BufVectorT *msg) {
  (void)ctx;
  (void)msg;
  if (worker == NULL) {
    YV_LOG(YV_LOG_ERROR, "No worker when return rx wr in XRC.\n");
    return YV_ERR_WORKER_NOT_INIT;
  }
  /* ReturnMem counts the worker's returned messages itself. */
  xrc_srq_channel *s = srq_channel(worker, desc->ch->dev->idx, yv_rx_desc_domain(desc));
  if (s == NULL) return YV_ERR_NO_CHANNEL;
  return return_wr(&s->rx, 1, &desc) == 0 ? 0 : YV_ERR_RING;
}

/* ---- shared receive queues ---------------------------------------------------------------------------- */

static void destroy_srq_channel(yv_ctx *ctx, xrc_srq_channel *s) {
  yv_channel *ch = &s->rdma.head;
  if (ctx->sched != NULL) {
    if (s->rdma.rx_cq != NULL && ctx->sched->detach_rxq != NULL) ctx->sched->detach_rxq(ctx, ch);
    if (__atomic_load_n(&s->rdma.refill, __ATOMIC_ACQUIRE) != NULL && ctx->sched->detach_refill != NULL)
      ctx->sched->detach_refill(ctx, ch);
  }
  if (s->srq != NULL) {
    int ret = yv_verbs()->destroy_srq(s->srq);
    if (ret != 0)
      YV_LOG(YV_LOG_WARNING, "channel 0x%lx destroy srq failed, ret %d, errno %d.\n", ch_id(ch), ret, errno);
  }
  clean_rdma_rx_info(ctx, &s->rx);
  free(s);
}

static xrc_srq_channel *create_srq_channel(yv_ctx *ctx, yv_dev *dev, int domain, int worker) {
  xrc_dev *xd = xdev_of(dev);
  xrc_srq_channel *s = (xrc_srq_channel *)calloc(1, sizeof(*s));
  if (s == NULL) {
    YV_LOG(YV_LOG_ERROR, "Failed to allocate SRQ channel, errno %d.\n", errno);
    return NULL;
  }
  yv_channel *ch = &s->rdma.head;
  ch->dev = dev;
  ch->kind = YV_CH_XRC_SRQ;
  ch->domain = (uint8_t)domain;
  ch->ops = &g_xrc_ops;
  /* An SRQ channel has no peer and no negotiation, so it starts out connected. */
  ch->state = YV_CH_STATE_CONNECTED;
  s->worker = (uint16_t)worker;
  s->rdma.log_budget = YV_RDMA_LOG_BUDGET;
  /* The receive queue comes first because the SRQ is created with its CQ: completions of messages
     taken from an XRC SRQ arrive on the CQ named here, not on one of the receive QP. */
  if (ctx->sched == NULL || ctx->sched->attach_rxq(ctx, ch) != 0 || s->rdma.rx_cq == NULL) {
    YV_LOG(YV_LOG_ERROR, "ch 0x%lx failed to attach SRQ channel to rx CQ.\n", ch_id(ch));
    goto fail;
  }
  struct ibv_srq_init_attr_ex attr;
  memset(&attr, 0, sizeof(attr));
  attr.attr.max_wr = XRC_SRQ_WR;
  attr.attr.max_sge = ctx->max_recv_sge;
  attr.attr.srq_limit = 0;
  attr.srq_type = IBV_SRQT_XRC;
  attr.pd = xd->rdev.pd;
  attr.xrcd = xd->xrcd;
  attr.cq = s->rdma.rx_cq->cq;
  attr.comp_mask = IBV_SRQ_INIT_ATTR_TYPE | IBV_SRQ_INIT_ATTR_PD | IBV_SRQ_INIT_ATTR_XRCD | IBV_SRQ_INIT_ATTR_CQ;
  errno = 0;
  s->srq = yv_verbs()->create_srq_ex != NULL ? yv_verbs()->create_srq_ex(xd->rdev.context, &attr) : NULL;
  if (s->srq == NULL) {
    YV_LOG(YV_LOG_ERROR, "ch 0x%lx failed to create ibv SRQ, errno %d.\n", ch_id(ch),
           yv_verbs()->create_srq_ex != NULL ? errno : EOPNOTSUPP);
    goto fail;
  }
  if (init_rdma_rx_info(ctx, &s->rx, domain, yv_rdma_rx_depth(ctx)) != 0) {
    YV_LOG(YV_LOG_ERROR, "ch 0x%lx failed to init rdma rx_info.\n", ch_id(ch));
    goto fail;
  }
  /* The refill poller is attached last. From then on it may call xrc_refill_rx_buffer, which needs
     the SRQ and the rx info in place. */
  if (ctx->sched->attach_refill(ctx, ch) != 0 || __atomic_load_n(&s->rdma.refill, __ATOMIC_ACQUIRE) == NULL) {
    YV_LOG(YV_LOG_ERROR, "ch 0x%lx ailed to attach SRQ channel to rx refill poller.\n", ch_id(ch));
    goto fail;
  }
  return s;
fail:
  destroy_srq_channel(ctx, s);
  YV_LOG(YV_LOG_ERROR, "Couldn't create SRQ\n");
  return NULL;
}

/* Tears down what the init hook built, and serves as its failure path too, so it accepts workers
   without a record and records with empty slots. The worker's slot is cleared at the end, which
   makes a second call harmless to records already freed. */
static int hook_xrc_worker_destroy(void *a, void *b, void *c, void *d, void *e) {
  yv_ctx *ctx = (yv_ctx *)a;
  if (ctx == NULL || ctx->workers == NULL) return YV_HOOK_CONTINUE;
  for (uint32_t w = 0; w < ctx->worker_num; w++) {
    xrc_worker *xw = xw_of(&ctx->workers[w]);
    if (xw == NULL) continue;
    for (uint32_t j = 0; j < ctx->dev_num && j < XRC_DEVS; j++) {
      xrc_dev *xd = xdev_of(&ctx->devs[j]);
      for (int k = 0; k < YV_MAX_DOMAINS; k++) {
        xrc_srq_channel *s = xw->srq[j * YV_MAX_DOMAINS + k];
        if (s == NULL) continue;
        /* Withdraws the number before the SRQ goes away. A zero means it was never announced, as
           when get_srq_num failed, so the count is left alone. */
        if (xd != NULL && xd->srqs[k].srqn[w] != 0) {
          xd->srqs[k].srqn[w] = 0;
          xd->srqs[k].count--;
        }
        destroy_srq_channel(ctx, s);
        xw->srq[j * YV_MAX_DOMAINS + k] = NULL;
      }
    }
    free(xw->tmp);
    free(xw->cache);
    free(xw);
    ctx->workers[w].priv[YV_PRIV_XRC] = NULL;
  }
  return YV_HOOK_CONTINUE;
}

/* Gives each worker its record, one SRQ channel per device and domain, the send scratch and the
   cache. It needs the devices opened by xrc_init_ctx. A failure anywhere takes down the records of
   all workers, not only the current one. */
static int hook_xrc_worker_init(void *a, void *b, void *c, void *d, void *e) {
  yv_ctx *ctx = (yv_ctx *)a;
  if (ctx == NULL) return YV_HOOK_CONTINUE;
  for (uint32_t i = 0; i < ctx->worker_num; i++) {
    xrc_worker *xw = (xrc_worker *)calloc(1, sizeof(*xw));
    if (xw == NULL) {
      YV_LOG(YV_LOG_ERROR, "Failed to allocate xrc worker, errno %d.\n", errno);
      hook_xrc_worker_destroy(ctx, NULL, NULL, NULL, NULL);
      return YV_ERR_NOMEM;
    }
    /* Stored before the record is filled, so the destroy hook can find and free a partly built
       one. The SRQ channel below is put in its slot before its number is asked for, for the same
       reason. */
    ctx->workers[i].priv[YV_PRIV_XRC] = xw;
    for (uint32_t j = 0; j < ctx->dev_num && j < XRC_DEVS; j++) {
      xrc_dev *xd = xdev_of(&ctx->devs[j]);
      for (int k = 0; k < ctx->domain_num; k++) {
        xrc_srq_channel *s = create_srq_channel(ctx, &ctx->devs[j], k, (int)i);
        if (s == NULL) {
          hook_xrc_worker_destroy(ctx, NULL, NULL, NULL, NULL);
          return YV_ERR_CREATE_SRQ;
        }
        xw->srq[j * YV_MAX_DOMAINS + k] = s;
        uint32_t num = 0;
        int ret = yv_verbs()->get_srq_num(s->srq, &num);
        if (ret != 0) {
          YV_LOG(YV_LOG_ERROR, "ch 0x%lx couldn't get SRQ(0x%lx) num, ret %d, errno %d.\n", ch_id(s),
                 ch_id(s->srq), ret, errno);
          YV_LOG(YV_LOG_ERROR, "Couldn't get SRQ number\n");
          hook_xrc_worker_destroy(ctx, NULL, NULL, NULL, NULL);
          return YV_ERR_CREATE_SRQ;
        }
        xd->srqs[k].srqn[i] = num;
        xd->srqs[k].count++;
      }
    }
    xw->tmp = (yv_temp_buf_t *)calloc(1, sizeof(yv_temp_buf_t));
    if (xw->tmp == NULL) {
      YV_LOG(YV_LOG_ERROR, "Failed to allocate yv_temp_buf_t for worker.\n");
      hook_xrc_worker_destroy(ctx, NULL, NULL, NULL, NULL);
      return YV_ERR_NOMEM;
    }
    xw->cache = (qpn_mapping_channel *)calloc(1, sizeof(qpn_mapping_channel));
    if (xw->cache == NULL) {
      YV_LOG(YV_LOG_ERROR, "Failed to allocate cahce, errno %d.\n", errno);
      YV_LOG(YV_LOG_ERROR, "Failed to create cache fot qpn_mapping_channel.\n");
      hook_xrc_worker_destroy(ctx, NULL, NULL, NULL, NULL);
      return YV_ERR_NOMEM;
    }
    xw->cache->capacity = XRC_CACHE_SIZE;
  }
  return YV_HOOK_CONTINUE;
}

static int hook_xrc_rx_fill_wr(void *a, void *b, void *c, void *d, void *e) {
  yv_ctx *ctx = (yv_ctx *)a;
  yv_mr *mr = (yv_mr *)b;
  if (ctx == NULL) {
    YV_LOG(YV_LOG_WARNING, "YV_HOOK_TYPE_POST_REG_MEM ctx is invaild");
    return YV_HOOK_CONTINUE;
  }
  /* Only buffer memory can feed the receive queues; a registration of other memory is ignored. */
  if (mr == NULL || !(mr->flags & YV_MR_FLAG_BUF)) return YV_HOOK_CONTINUE;
  for (int k = 0; k < ctx->domain_num; k++) {
    if (ctx->wr_pools[k] == NULL || yv_ring_count(ctx->wr_pools[k]->ring) == 0) break;
    for (uint32_t w = 0; w < ctx->worker_num; w++) {
      xrc_worker *xw = xw_of(&ctx->workers[w]);
      if (xw == NULL) continue;
      for (uint32_t j = 0; j < ctx->dev_num && j < XRC_DEVS; j++) {
        xrc_srq_channel *s = xw->srq[j * YV_MAX_DOMAINS + k];
        /* An SRQ channel that already holds buffers is left alone, so registering a second buffer
           region does not fill it twice. */
        if (s == NULL || s->rx.held != 0) continue;
        /* The fill must reach three times the depth: with a depth of 128 it asks for 384
           descriptors, and 383 count as a failure. */
        uint32_t high = 3u * s->rx.depth;
        uint32_t got = fill_wr(ctx, &s->rx, high);
        if (got < high) {
          YV_LOG(YV_LOG_ERROR,
                 "Failed to fill wr when register memory and will destroy srq channel, cnt %d, high_wm %d!\n",
                 (int)got, (int)high);
          xrc_dev *xd = xdev_of(&ctx->devs[j]);
          /* The same withdrawal as in the worker's teardown: the number goes first, so later
             negotiations do not announce an SRQ that no longer exists. */
          if (xd != NULL && xd->srqs[k].srqn[w] != 0) {
            xd->srqs[k].srqn[w] = 0;
            xd->srqs[k].count--;
          }
          destroy_srq_channel(ctx, s);
          xw->srq[j * YV_MAX_DOMAINS + k] = NULL;
          return YV_ERR_WR_SHORT;
        }
      }
    }
  }
  return YV_HOOK_CONTINUE;
}

static int hook_xrc_rx_recycle_wr(void *a, void *b, void *c, void *d, void *e) {
  yv_ctx *ctx = (yv_ctx *)a;
  yv_mr *mr = (yv_mr *)b;
  if (ctx == NULL) {
    YV_LOG(YV_LOG_WARNING, "YV_HOOK_TYPE_PRE_UNREG_MEM ctx is invaild");
    return YV_HOOK_CONTINUE;
  }
  if (mr == NULL || !(mr->flags & YV_MR_FLAG_BUF)) return YV_HOOK_CONTINUE;
  /* Runs before the buffer memory is unregistered, so no rx info may keep descriptors that point
     into it. All slots are visited, whatever the domain or device, and those without a pool have
     nothing to give back. */
  for (uint32_t w = 0; w < ctx->worker_num; w++) {
    xrc_worker *xw = xw_of(&ctx->workers[w]);
    if (xw == NULL) continue;
    for (int i = 0; i < XRC_DEVS * YV_MAX_DOMAINS; i++) {
      xrc_srq_channel *s = xw->srq[i];
      if (s == NULL || s->rx.pool == NULL) continue;
      /* Emptied, not freed: the SRQ channel stays and is filled again with the next buffer memory. */
      uint16_t depth = s->rx.base_depth;
      clean_rdma_rx_info(ctx, &s->rx);
      init_rdma_rx_info(ctx, &s->rx, s->rdma.head.domain, depth);
    }
  }
  return YV_HOOK_CONTINUE;
}

static int hook_xrc_dump_stat(void *a, void *b, void *c, void *d, void *e) {
  yv_worker *wk = (yv_worker *)a;
  char *buf = (char *)b;
  int *size = (int *)c, *used = (int *)d;
  xrc_worker *xw = xw_of(wk);
  if (xw == NULL || buf == NULL || size == NULL || used == NULL) return YV_HOOK_CONTINUE;
  for (int i = 0; i < XRC_DEVS * YV_MAX_DOMAINS; i++) {
    if (xw->srq[i] != NULL) yv_rdma_dump_rx_line(&xw->srq[i]->rx, buf, *size, used);
  }
  return YV_HOOK_CONTINUE;
}

/* The rx info of the worker's SRQ channel that a message of an XRC channel came through. */
static rdma_rx_info *srq_rx_of_wr(void *worker, const yv_rx_desc *wr) {
  yv_channel *ch = wr != NULL ? wr->ch : NULL;
  /* The receive hooks also see messages that came over other kinds of channel; for those the
     result is NULL and the three hooks below leave their counters alone. */
  if (ch == NULL || ch->kind != YV_CH_XRC || worker == NULL) return NULL;
  xrc_srq_channel *s = srq_channel((yv_worker *)worker, ch->dev->idx, yv_rx_desc_domain(wr));
  return s != NULL ? &s->rx : NULL;
}

static int xrc_hook_pre_recv_done(void *a, void *b, void *c, void *d, void *e) {
  rdma_rx_info *rx = srq_rx_of_wr(b, (const yv_rx_desc *)c);
  /* Together with the next two hooks this follows a message through its hands: it leaves received
     before the receive callback, enters app_hold after it, and leaves app_hold when the
     application returns it. The counters are plain, so the hooks must run on the owning worker. */
  if (rx != NULL) rx->received--;
  return YV_HOOK_CONTINUE;
}

static int xrc_hook_post_recv_done(void *a, void *b, void *c, void *d, void *e) {
  rdma_rx_info *rx = srq_rx_of_wr(b, (const yv_rx_desc *)c);
  if (rx != NULL) rx->app_hold++;
  return YV_HOOK_CONTINUE;
}

static int xrc_hook_return_mem(void *a, void *b, void *c, void *d, void *e) {
  rdma_rx_info *rx = srq_rx_of_wr(b, (const yv_rx_desc *)c);
  if (rx != NULL) rx->app_hold--;
  return YV_HOOK_CONTINUE;
}

static const yv_hook_t g_xrc_hooks_first[5] = {
    {hook_xrc_worker_init, YV_HOOK_TYPE_POST_INIT, 0},     {hook_xrc_worker_destroy, YV_HOOK_TYPE_EXIT, 0},
    {hook_xrc_rx_fill_wr, YV_HOOK_TYPE_POST_REG_MEM, 0},   {hook_xrc_rx_recycle_wr, YV_HOOK_TYPE_PRE_UNREG_MEM, 0},
    {hook_xrc_dump_stat, YV_HOOK_TYPE_DUMP_WORKER_STAT, 0},
};
static const yv_hook_t g_xrc_hooks_second[3] = {
    {xrc_hook_pre_recv_done, YV_HOOK_TYPE_PRE_RECV_DONE, 100},
    {xrc_hook_post_recv_done, YV_HOOK_TYPE_POST_RECV_DONE, 100},
    {xrc_hook_return_mem, YV_HOOK_TYPE_RETURN_MEM, 100},
};

/* ---- rendezvous --------------------------------------------------------------------------------------- */

static void xrc_rndv_address(yv_ctx *ctx, yv_channel *ch, uint16_t remote_sub_queue, struct ibv_send_wr *wr) {
  (void)ctx;
  /* Uses the same mapping as xrc_post_send, so a rendezvous request and an ordinary message for
     the same remote worker reach the same SRQ. */
  wr->qp_type.xrc.remote_srqn = remote_srqn(xc_of(ch), remote_sub_queue);
}

static rdma_rx_info *xrc_rndv_pool(yv_ctx *ctx, yv_channel *ch, yv_worker *worker) {
  (void)ctx;
  /* Goes by the channel's domain, as there is no received descriptor here to take it from. NULL
     when the worker has no SRQ channel for that device and domain. */
  xrc_srq_channel *s = ch != NULL ? srq_channel(worker, ch->dev->idx, ch->domain) : NULL;
  return s != NULL ? &s->rx : NULL;
}

static struct ibv_qp *xrc_rndv_qp(yv_channel *ch) { return __atomic_load_n(&xc_of(ch)->send_qp, __ATOMIC_ACQUIRE); }

/* ---- context ------------------------------------------------------------------------------------------ */

static void xrc_clean_ctx(yv_ctx *ctx) {
  for (uint32_t i = 0; i < ctx->max_mr_num && ctx->mrs != NULL; i++)
    if (ctx->mrs[i].priv[YV_RDMA_IDX_XRC] != NULL) rdma_dereg_mr(ctx, &ctx->mrs[i], YV_RDMA_IDX_XRC);
  for (uint32_t i = 0; i < ctx->dev_num; i++) {
    yv_dev *dev = &ctx->devs[i];
    xrc_dev *xd = xdev_of(dev);
    if (xd == NULL) continue;
    /* The XRC domain is closed before the device context it was opened on. A close can fail while
       QPs or SRQs still use the domain; that is logged and the cleanup goes on. */
    if (xd->xrcd != NULL) {
      int ret = yv_verbs()->close_xrcd(xd->xrcd);
      if (ret != 0) YV_LOG(YV_LOG_WARNING, "Close xrcd failed, ret %d, errno %d", ret, errno);
    }
    if (xd->rdev.context != NULL) yv_rdma_clean_dev(ctx, &xd->rdev);
    free(xd);
    dev->rdma[YV_PRIV_XRC] = NULL;
  }
  /* Every channel has been released by now, and a release takes its channel off the queue. */
  yv_list_init(&g_builds);
  yv_hooks_deregister(g_xrc_hooks_second, 3);
  yv_hooks_deregister(g_xrc_hooks_first, 5);
  rndv_uninit(YV_TRANSPORT_XRC);
  yv_rdma_health_check_clean(ctx);
}

static int xrc_init_ctx(yv_ctx *ctx) {
  for (uint32_t i = 0; i < ctx->dev_num; i++) {
    yv_dev *dev = &ctx->devs[i];
    xrc_dev *xd = (xrc_dev *)calloc(1, sizeof(*xd));
    if (xd == NULL) {
      YV_LOG(YV_LOG_ERROR, "Failed to allocate xrc device.\n");
      xrc_clean_ctx(ctx);
      return YV_ERR_NOMEM;
    }
    /* Stored before the device is opened, so that xrc_clean_ctx finds the record when the open or
       the XRC domain fails. */
    dev->rdma[YV_PRIV_XRC] = xd;
    int ret = yv_rdma_open_dev(ctx, dev, &xd->rdev);
    if (ret == 0) ret = open_xrcd(xd);
    if (ret != 0) {
      xrc_clean_ctx(ctx);
      return ret;
    }
  }
  /* The hooks follow the devices, since the worker init hook reads the device records. Each
     further step runs only if the one before it succeeded. */
  int ret = yv_hooks_register(g_xrc_hooks_first, 5);
  if (ret == 0) ret = yv_hooks_register(g_xrc_hooks_second, 3);
  const rndv_params rndv = {YV_TRANSPORT_XRC, xrc_rndv_address, xrc_rndv_pool, xrc_rndv_qp};
  if (ret == 0) ret = rndv_init(&rndv);
  if (ret != 0) {
    xrc_clean_ctx(ctx);
    return ret;
  }
  yv_rdma_health_check_init(ctx);
  return 0;
}

static void *xrc_create_tx_cq(yv_ctx *ctx, yv_dev *dev, int domain) {
  /* A device without an XRC record passes NULL on to the shared CQ code; the last argument tells a
     send CQ from a receive CQ. */
  xrc_dev *xd = xdev_of(dev);
  return yv_rdma_make_cq(ctx, xd != NULL ? &xd->rdev : NULL, &g_xrc_ops, domain, true);
}
static void *xrc_create_rx_cq(yv_ctx *ctx, yv_dev *dev, int domain) {
  xrc_dev *xd = xdev_of(dev);
  return yv_rdma_make_cq(ctx, xd != NULL ? &xd->rdev : NULL, &g_xrc_ops, domain, false);
}
static void xrc_destroy_cq(yv_ctx *ctx, void *cq) {
  (void)ctx;
  /* Serves both destroy entries of the ops table, since send and receive CQs come from the same
     yv_rdma_make_cq. */
  yv_rdma_destroy_tx_cq((yv_rdma_cq_t *)cq);
}
static int xrc_reg_mr(yv_ctx *ctx, yv_mr *mr) { return rdma_reg_mr(ctx, mr, YV_RDMA_IDX_XRC); }
static int xrc_dereg_mr(yv_ctx *ctx, yv_mr *mr) { return rdma_dereg_mr(ctx, mr, YV_RDMA_IDX_XRC); }

/* The one table for both channel kinds, ordinary and SRQ. Functions that make sense for only one
   of them, such as the refill and the control calls, therefore have to look at ch->kind
   themselves. */
static const yv_transport_ops g_xrc_ops = {
    .type = YV_TRANSPORT_XRC,
    .post_send = xrc_post_send,
    .dispatch_tx_done = yv_rdma_dispatch_tx_done,
    .refill_rx_buffer = xrc_refill_rx_buffer,
    .dispatch_rx_done = xrc_dispatch_rx_done,
    .return_rx = xrc_return_rx_wr,
    .create_channel = xrc_create_channel,
    .destroy_channel = xrc_destroy_channel,
    .create_tx_cq = xrc_create_tx_cq,
    .destroy_tx_cq = xrc_destroy_cq,
    .create_rx_cq = xrc_create_rx_cq,
    .destroy_rx_cq = xrc_destroy_cq,
    .setup_msg = xrc_setup_msg,
    .process_msg = xrc_process_msg,
    .init_ctx = xrc_init_ctx,
    .exit_ctx = xrc_clean_ctx,
    .reg_mr = xrc_reg_mr,
    .dereg_mr = xrc_dereg_mr,
    .transfer_ch_state = xrc_transfer_state,
    .ch_ctrl = xrc_ch_ctrl,
    .run_ungated = xrc_run_ungated,
};

const yv_transport_ops *get_rdma_xrc_transport(void) { return &g_xrc_ops; }

/* ---- test seams --------------------------------------------------------------------------------------- */

yv_channel *yv_xrc_lookup_channel(yv_ctx *ctx, yv_worker *worker, int dev, uint32_t qpn) {
  xrc_worker *xw = xw_of(worker);
  return xw != NULL ? lookup_channel(ctx, xw, dev, qpn) : NULL;
}

uint32_t yv_xrc_cache_victim(yv_worker *worker) {
  xrc_worker *xw = xw_of(worker);
  return xw != NULL && xw->cache != NULL ? xw->cache->victim : 0;
}
