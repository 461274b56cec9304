/* rdma_internal.h: what the two RDMA transports share: the verbs seam, the RDMA device and completion-queue
 * records, memory registration and key lookups, asynchronous device events and the internal requests they
 * post to the connection thread.
 *
 * The verbs seam: every verbs call of the library goes through yv_verbs(), a table whose default entries are
 * rdma-core's. A test installs another table (a device of its own) before YvInit and removes it after.
 *
 * Threading: devices are opened, checked and closed under the control gate; CQ records are created and
 * destroyed by the scheduler under the gate; whole-region MRs are registered under the gate and on-demand
 * windows on the connection thread, while polling threads read keys lock-free (a window is published by
 * storing its MR handle last, with release ordering). */
#pragma once

#include <infiniband/verbs.h>
#include <pthread.h>
#include <stdbool.h>
#include <stdint.h>

#include "network/transport/internal.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- the verbs seam --------------------------------------------------------------------------------- */

typedef struct yv_verbs_ops {
  struct ibv_device **(*get_device_list)(int *num);
  void (*free_device_list)(struct ibv_device **list);
  const char *(*get_device_name)(struct ibv_device *device);
  struct ibv_context *(*open_device)(struct ibv_device *device);
  int (*close_device)(struct ibv_context *context);
  int (*query_device)(struct ibv_context *context, struct ibv_device_attr *attr);
  int (*query_port)(struct ibv_context *context, uint8_t port, struct ibv_port_attr *attr);
  int (*query_gid)(struct ibv_context *context, uint8_t port, int index, union ibv_gid *gid);
  struct ibv_pd *(*alloc_pd)(struct ibv_context *context);
  int (*dealloc_pd)(struct ibv_pd *pd);
  struct ibv_mr *(*reg_mr)(struct ibv_pd *pd, void *addr, size_t length, int access);
  int (*dereg_mr)(struct ibv_mr *mr);
  struct ibv_cq *(*create_cq)(struct ibv_context *context, int cqe, void *cq_context,
                              struct ibv_comp_channel *channel, int comp_vector);
  int (*destroy_cq)(struct ibv_cq *cq);
  int (*poll_cq)(struct ibv_cq *cq, int num_entries, struct ibv_wc *wc);
  int (*get_async_event)(struct ibv_context *context, struct ibv_async_event *event);
  void (*ack_async_event)(struct ibv_async_event *event);
  struct ibv_qp *(*create_qp)(struct ibv_pd *pd, struct ibv_qp_init_attr *attr);
  struct ibv_qp *(*create_qp_ex)(struct ibv_context *context, struct ibv_qp_init_attr_ex *attr);
  int (*modify_qp)(struct ibv_qp *qp, struct ibv_qp_attr *attr, int mask);
  int (*query_qp)(struct ibv_qp *qp, struct ibv_qp_attr *attr, int mask, struct ibv_qp_init_attr *init);
  int (*destroy_qp)(struct ibv_qp *qp);
  int (*post_send)(struct ibv_qp *qp, struct ibv_send_wr *wr, struct ibv_send_wr **bad);
  int (*post_recv)(struct ibv_qp *qp, struct ibv_recv_wr *wr, struct ibv_recv_wr **bad);
  struct ibv_srq *(*create_srq_ex)(struct ibv_context *context, struct ibv_srq_init_attr_ex *attr);
  int (*destroy_srq)(struct ibv_srq *srq);
  int (*post_srq_recv)(struct ibv_srq *srq, struct ibv_recv_wr *wr, struct ibv_recv_wr **bad);
  int (*get_srq_num)(struct ibv_srq *srq, uint32_t *num);
  struct ibv_xrcd *(*open_xrcd)(struct ibv_context *context, struct ibv_xrcd_init_attr *attr);
  int (*close_xrcd)(struct ibv_xrcd *xrcd);
} yv_verbs_ops;

/* The table in use: rdma-core's unless a test installed its own. */
const yv_verbs_ops *yv_verbs(void);
/* Installs a table (NULL restores rdma-core's); the table must outlive its use. */
void yv_verbs_install(const yv_verbs_ops *ops);

/* ---- records ---------------------------------------------------------------------------------------- */

/* Indices of a region's MR sets and of the transport-index arguments. */
enum { YV_RDMA_IDX_RC = 0, YV_RDMA_IDX_XRC = 1, YV_RDMA_IDX_NUM = 2 };

/* One device record's RDMA device of one transport (the XRC transport's record begins with this one). */
typedef struct yv_rdma_dev_t {
  yv_dev *owner;
  uint32_t port;
  uint32_t gid_idx;
  struct ibv_context *context;
  struct ibv_pd *pd;
  union ibv_gid gid;
  uint32_t lid;
  uint32_t path_mtu; /* a verbs MTU code; 3 (1024 bytes) when the port could not be queried */
  bool async_in_epoll;
} yv_rdma_dev_t;

/* The device record's RDMA device of a transport index (the record keeps XRC's at 0, RC's at 1). */
static inline yv_rdma_dev_t *yv_rdma_dev_of(const yv_dev *dev, int tidx) {
  return (yv_rdma_dev_t *)dev->rdma[tidx == YV_RDMA_IDX_RC ? YV_PRIV_RC : YV_PRIV_XRC];
}

enum { YV_RDMA_CQ_OWNED = 0x1 };

/* A completion queue the scheduler binds to channels and to a polling worker. */
typedef struct yv_rdma_cq_t {
  yv_dev *owner;
  const yv_transport_ops *transport;
  uint32_t attached; /* channels bound; read without the lock by the by-average choices */
  uint8_t flags;     /* YV_RDMA_CQ_*; atomic */
  uint16_t domain;
  bool lock_init;
  pthread_spinlock_t lock; /* guards list and list_len */
  uint64_t list_len;
  yv_list list;
  struct ibv_cq *cq;
} yv_rdma_cq_t;

/* The RDMA channels' ch_ctrl query of their QPs: arg is struct ibv_qp *[2] (RC fills the first, XRC its send
 * and receive QPs). */
enum { YV_RDMA_CH_CTRL_QUERY_QP = 1 };
/* Channel events the RDMA code applies through transfer_ch_state. */
enum { YV_RDMA_CH_EVENT_ERROR = 1, YV_RDMA_CH_EVENT_QP_ERROR = 3 };

/* The connection thread's epoll word for a device's asynchronous descriptor: a tag in the top byte, the
 * verbs context below it. */
#define YV_EPOLL_WORD_SHIFT 56
#define YV_EPOLL_TAG_ASYNC 0x02ull
static inline uint64_t yv_epoll_async_word(const struct ibv_context *context) {
  return (YV_EPOLL_TAG_ASYNC << YV_EPOLL_WORD_SHIFT) | (uint64_t)(uintptr_t)context;
}
static inline struct ibv_context *yv_epoll_async_context(uint64_t word) {
  return (struct ibv_context *)(uintptr_t)(word & ((1ull << YV_EPOLL_WORD_SHIFT) - 1));
}

/* Channel flag: the channel leaves its refill poller on the poller's next slow pass. */
enum { YV_CH_FLAG_REFILL_DETACHED = 0x4, YV_CH_FLAG_RESET_WANTED = 0x10 };

/* The head every RDMA channel (kinds RC, XRC, XRC SRQ) begins with: the common head and its bindings. */
typedef struct yv_rdma_channel {
  yv_channel head;
  yv_rdma_cq_t *tx_cq;
  yv_rdma_cq_t *rx_cq;
  yv_poller *refill;
  yv_list tx_link; /* in tx_cq's list */
  yv_list rx_link; /* in rx_cq's list */
  int32_t log_budget; /* data-path error lines left while not connected; refilled on connecting */
} yv_rdma_channel;

enum { YV_RDMA_LOG_BUDGET = 100 };

/* A data-path error line of the channel is logged always while it is connected, otherwise while its budget
 * lasts (each line uses one unit). */
static inline bool yv_rdma_log_allowed(yv_channel *ch) {
  if (__atomic_load_n(&ch->state, __ATOMIC_ACQUIRE) == YV_CH_STATE_CONNECTED) return true;
  return __atomic_sub_fetch(&((yv_rdma_channel *)ch)->log_budget, 1, __ATOMIC_ACQ_REL) >= 0;
}

/* One registered window of a region on one device. mr is stored last, with release ordering. */
typedef struct yv_rdma_mr_entry {
  struct ibv_mr *mr;
  uint32_t lkey;
  uint32_t rkey;
} yv_rdma_mr_entry;

typedef struct yv_rdma_dev_mrs {
  uint32_t count; /* windows */
  yv_rdma_mr_entry *entries;
} yv_rdma_dev_mrs;

/* A region's MR set of one transport: one entry array per device record. */
typedef struct yv_rdma_mr_set {
  yv_rdma_dev_mrs *devs;
} yv_rdma_mr_set;

#define YV_RDMA_WINDOW_SHIFT 32
#define YV_RDMA_WINDOW_SIZE (1ull << YV_RDMA_WINDOW_SHIFT)

/* ---- devices ---------------------------------------------------------------------------------------- */

int get_gid(const char *devname, int port, int index, uint8_t gid[16]);
int get_gid_idx_by_ip_addr(const char *devname, uint32_t *port, uint32_t *gid_idx, const uint8_t ip[16]);
int get_ib_device_by_ip_addr(char name[YV_DEV_NAME_LEN], uint32_t *port, uint32_t *gid_idx,
                             const uint8_t ip[16]);
int yv_rdma_init_dev(yv_ctx *ctx, const char *devname, yv_rdma_dev_t *rdev);
void yv_rdma_clean_dev(yv_ctx *ctx, yv_rdma_dev_t *rdev);
int yv_rdma_check_dev_cap(yv_ctx *ctx, struct ibv_context *context);
int rdma_update_local_ibv_info(yv_rdma_dev_t *rdev);

/* ---- completion queues ------------------------------------------------------------------------------ */

yv_rdma_cq_t *yv_rdma_create_tx_cq(yv_ctx *ctx, yv_rdma_dev_t *rdev);
yv_rdma_cq_t *yv_rdma_create_rx_cq(yv_ctx *ctx, yv_rdma_dev_t *rdev);
void yv_rdma_destroy_tx_cq(yv_rdma_cq_t *cq);
void yv_rdma_destroy_rx_cq(yv_rdma_cq_t *cq);

/* ---- memory ----------------------------------------------------------------------------------------- */

/* The access flags of a whole-region registration. */
int yv_rdma_mr_access(uint16_t region_flags);
int rdma_reg_mr(yv_ctx *ctx, yv_mr *mr, int tidx);
int rdma_dereg_mr(yv_ctx *ctx, yv_mr *mr, int tidx);
int get_sub_mr(yv_ctx *ctx, uint64_t addr, uint64_t len, int dev_id, int tidx, yv_rdma_mr_entry *out);
uint32_t get_mr_key_by_range(yv_ctx *ctx, uint64_t addr, uint64_t len, int dev_id, int tidx, int remote);
int get_sgl_from_iovs(yv_ctx *ctx, struct ibv_sge *sgl, const struct iovec *iov, int iov_count, int dev_id,
                      int tidx, int remote);
int query_qp_state(struct ibv_qp *qp);

/* ---- events and requests to the connection thread --------------------------------------------------- */

/* Reads, handles and acknowledges one asynchronous event of the device context. Connection thread. */
void yv_proc_async_event(yv_ctx *ctx, struct ibv_context *context);
void yv_internal_mr_msg_notify(yv_ctx *ctx, yv_mr *mr, int tidx, int first, int count);
void yv_internal_channel_msg_notify(yv_ctx *ctx, yv_channel *ch, uint32_t code);
/* Carries out a reset request of an RDMA channel that did not fit the internal ring; the connection thread's
 * endpoint timer pass calls it for every channel. */
void yv_rdma_take_reset_wanted(yv_channel *ch);

void yv_rdma_health_check_init(yv_ctx *ctx);
void yv_rdma_health_check_clean(yv_ctx *ctx);

/* ---- receive work-request pools (rdma_transport.c) -------------------------------------------------- */

/* A receive queue's private pool: a ring as large as the domain's shared pool, so it can take every WR. */
typedef struct yv_rx_pool {
  yv_ring *ring;
  uint32_t high; /* 3 x base depth: above missing + high one quantum goes back */
  uint32_t low;  /* base depth: below missing + low whole quanta are borrowed */
  yv_wr_pool *parent;
} yv_rx_pool;

/* The receive state of one RDMA receive queue (an RC channel's QP or an XRC worker's SRQ). posted and
 * completed are written by the queue's refill and dispatch paths; received and app_hold change atomically
 * from any worker; the held list is guarded by lock. */
typedef struct rdma_rx_info {
  uint64_t posted;
  uint64_t completed;
  uint16_t max_depth;
  uint16_t base_depth;
  uint16_t depth;
  uint16_t idle_rounds;
  uint16_t quantum;
  uint64_t pool_tick;
  uint32_t completed_snap;
  uint32_t hunger;
  uint32_t spare[2];
  yv_rx_pool *pool;
  pthread_spinlock_t lock;
  uint64_t held;
  yv_list held_list;
  uint32_t received;
  uint32_t app_hold;
  uint64_t period_start;
  uint16_t changes, max, min, orig;
  uint16_t used_up;
  uint32_t borrowed, returned;
  uint32_t last_received, last_app_hold;
} rdma_rx_info;

/* Base depth by the context's device mode (0: three or more devices, 1: two, 2: one). */
uint16_t yv_rdma_rx_depth(const yv_ctx *ctx);
int init_rdma_rx_info(yv_ctx *ctx, rdma_rx_info *info, int domain, uint16_t depth);
void clean_rdma_rx_info(yv_ctx *ctx, rdma_rx_info *info);
uint32_t fill_wr(yv_ctx *ctx, rdma_rx_info *info, uint32_t wanted);
uint32_t get_free_wr(rdma_rx_info *info, uint32_t n, yv_rx_desc **out);
int return_wr(rdma_rx_info *info, uint32_t n, yv_rx_desc **wrs);
void recycle_wr(yv_ctx *ctx, rdma_rx_info *info);
void balance_shared_pool(yv_ctx *ctx, rdma_rx_info *info, yv_channel *ch);
void dump_wr_stat(const rdma_rx_info *info);
/* Free WRs in the private ring (0 without a pool). */
uint32_t rdma_rx_free_count(const rdma_rx_info *info);
/* Every WR the queue holds is back: free + (posted - completed) == held (true without a pool). */
bool rdma_rx_all_back(const rdma_rx_info *info);
/* Slot 2 of both RDMA tables: polls one send CQ (batch is the yv_rdma_cq_t). */
int yv_rdma_dispatch_tx_done(yv_ctx *ctx, yv_worker *worker, void *cq, int count);

/* ---- the channel life both RDMA transports share ----------------------------------------------------- */

/* Events of an RDMA channel's state machine (slot 19). 7 and 8 only repeat a teardown. */
enum {
  YV_RDMA_EV_CREATE = 0,
  YV_RDMA_EV_ERROR = 1,
  YV_RDMA_EV_CLOSE = 2,
  YV_RDMA_EV_QP_ERROR = 3,
  YV_RDMA_EV_TIMER = 4,
  YV_RDMA_EV_CONNECTED = 5,
  YV_RDMA_EV_SPARE_7 = 7,
  YV_RDMA_EV_SPARE_8 = 8,
  YV_RDMA_EV_RESET_DONE = 9,
  YV_RDMA_EV_REINIT = 10,
};
/* Channel flags both RDMA transports use: the peer lacks the channel; the channel is being destroyed. */
enum { YV_RDMA_FLAG_PEER_LOST = 0x2, YV_RDMA_FLAG_CLOSING = 0x8 };
enum { YV_RDMA_CONNECT_RETRY_MS = 1000 };

/* What differs between the transports' state machines. */
typedef struct yv_rdma_ch_steps {
  void (*connect)(yv_ctx *ctx, yv_channel *ch);   /* create, retry timer */
  void (*reconnect)(yv_ctx *ctx, yv_channel *ch); /* re-initialise after a recycle */
  void (*teardown)(yv_ctx *ctx, yv_channel *ch);  /* start the deferred QP reset */
  void (*close_in_init)(yv_ctx *ctx, yv_channel *ch); /* a close before connecting; NULL: teardown */
  void (*start_recycle)(yv_channel *ch);
} yv_rdma_ch_steps;

/* One step of the state machine: init, connected, disconnected, closed. */
int yv_rdma_channel_step(yv_channel *ch, int event, const yv_rdma_ch_steps *steps);
/* Enters a state and tells the endpoint. */
void yv_rdma_enter(yv_channel *ch, uint32_t state);
/* The common head of a new RDMA channel, linked at the tail of its endpoint's channel list. */
void yv_rdma_channel_init(yv_channel *ch, yv_dev *dev, yv_ep *ep, uint8_t kind, int domain,
                          const yv_transport_ops *ops);
/* Control messages of a channel other than its negotiation (reset, channel not found, unknown types): true
 * when msg_type was one of them and is handled. */
bool yv_rdma_process_other_msg(yv_channel *ch, int msg_type);
/* Reloads the device's local addresses once after a GID change; 0 or the reload's code. */
int yv_rdma_refresh_gid(yv_channel *ch, yv_rdma_dev_t *rdev);
/* The address vector toward the peer's LID and GID (a GID whose last 8 bytes are zero: no global route). */
void yv_rdma_fill_av(yv_ctx *ctx, yv_channel *ch, const yv_rdma_dev_t *rdev, uint32_t lid, const uint8_t gid[16],
                     struct ibv_qp_attr *attr);
/* The peer's address of a connecting QP as the negotiation gave it. */
typedef struct yv_rdma_peer {
  uint32_t mtu;
  uint32_t qpn;
  uint32_t psn;
  uint32_t lid;
  const uint8_t *gid;
} yv_rdma_peer;
/* A QP that receives to RTR toward the peer (attr keeps what was asked, for the caller's log); the verbs
 * result. */
int yv_rdma_qp_to_rtr(yv_ctx *ctx, yv_channel *ch, const yv_rdma_dev_t *rdev, struct ibv_qp *qp,
                      const yv_rdma_peer *peer, struct ibv_qp_attr *attr);
/* A QP that sends to RTS with its send PSN; the verbs result. */
int yv_rdma_qp_to_rts(struct ibv_qp *qp, uint32_t sq_psn, struct ibv_qp_attr *attr);
/* Finds and opens the device of a device record's address into rdev (logged); 0 or the failing code. */
int yv_rdma_open_dev(yv_ctx *ctx, yv_dev *dev, yv_rdma_dev_t *rdev);
/* A CQ of one direction for the transport ops; NULL when it cannot be made. */
yv_rdma_cq_t *yv_rdma_make_cq(yv_ctx *ctx, yv_rdma_dev_t *rdev, const yv_transport_ops *ops, int domain, bool tx);
/* Appends the statistics line of one receive queue to buf (never past size). */
void yv_rdma_dump_rx_line(const rdma_rx_info *rx, char *buf, int size, int *used);

/* ---- the send path both RDMA transports share --------------------------------------------------------- */

enum { YV_RDMA_SCRATCH_SGES = 64 };

/* A worker's send scratch: only its own thread uses it, so a send allocates nothing. */
typedef struct yv_temp_buf_t {
  struct ibv_sge sge[YV_RDMA_SCRATCH_SGES];
  struct ibv_send_wr wr;
} yv_temp_buf_t;

/* Checks a message and builds its SEND WITH IMMEDIATE in the scratch: the meta block and data segments
 * with the keys of transport index tidx, the immediate with the kind and meta length (the transport adds
 * its addressing). 0 or a library error code. */
int yv_rdma_build_send(yv_ctx *ctx, yv_worker *worker, yv_channel *ch, yv_send_desc *desc, BufVectorT *msg,
                       int tidx, yv_temp_buf_t *t);
/* Posts a built send on qp and puts the descriptor on the worker's posted list; 0 or the mapped error. */
int yv_rdma_post_send_wr(yv_ctx *ctx, yv_worker *worker, yv_channel *ch, struct ibv_qp *qp, yv_send_desc *desc,
                         struct ibv_send_wr *wr);

/* Takes a successful receive completion of channel ch: fills the WR from it (immediate, kind, lengths cut to
 * the receive areas), counts it for the worker target, the endpoint and rx, and queues it for delivery. 0;
 * -1 when the WR must go back to its pool (a kind only this side sets, a full event ring). */
int yv_rdma_accept_rx(yv_ctx *ctx, yv_channel *ch, yv_rx_desc *wr, const struct ibv_wc *wc, uint32_t target,
                      rdma_rx_info *rx);
/* Posts free WRs of rx (meta and raw areas, keys of transport index tidx on device dev) in chains through
 * post(queue, ...) until its depth is outstanding or no free WR is left (a queue left with nothing posted
 * counts as hungry). 0, or the verbs code of a refused post, whose refused WRs went back to rx. */
int yv_rdma_refill_rx(yv_ctx *ctx, rdma_rx_info *rx, int dev, int tidx,
                      int (*post)(void *queue, struct ibv_recv_wr *wr, struct ibv_recv_wr **bad), void *queue);
/* The library code of a refused post_send. */
int yv_rdma_post_error(int verbs_ret);

/* ---- rendezvous (rndv.c) ----------------------------------------------------------------------------- */

/* A send-side wr_id with this bit names a receive WR that rendezvous posted (RTS, READ chain, ATS) rather
 * than a send descriptor; bit 0 marks completions nobody waits for. */
#define YV_WR_ID_RNDV 0x2ull

/* What an RDMA transport gives rendezvous: its type (0 RC, 1 XRC), a function that completes a send WR for
 * a channel and the peer's worker (RC: the worker bits of the immediate; XRC: the remote SRQ number), the
 * WR pool of a channel for a worker, and the QP that sends on a channel. */
typedef struct rndv_params {
  int type;
  void (*address)(yv_ctx *ctx, yv_channel *ch, uint16_t remote_sub_queue, struct ibv_send_wr *wr);
  rdma_rx_info *(*wr_pool)(yv_ctx *ctx, yv_channel *ch, yv_worker *worker);
  struct ibv_qp *(*qp)(yv_channel *ch);
} rndv_params;

/* 0; -22 for a type above 1 or a missing function; a hook registration's code. */
int rndv_init(const rndv_params *params);
void rndv_uninit(int type);
/* A send completion of a rendezvous WR (wr_id without its marker bits), from whichever worker polls it. */
void rndv_tx_complete(yv_ctx *ctx, void *wr, int status);
/* The worker's passes: its posted rendezvous WRs after the send completions, and its waiting ones before
 * the deliveries of the domain. */
void rndv_process_tx_done(yv_ctx *ctx, yv_worker *worker, int domain);
void rndv_poll_retries(yv_ctx *ctx, yv_worker *worker, int domain);
/* Kinds only this side sets (a delivered rendezvous message, a READ chain): a receive completion that
 * carries one came from a peer that must not choose them. */
bool rndv_is_local_kind(int kind);

/* ---- XRC test seams (rdma_xrc_transport.c) -------------------------------------------------------------- */

/* The file through which the processes of a host share their XRC domain ("/tmp/xrc_domain"; NULL restores
 * it). Set before YvInit. */
void yv_xrc_set_domain_path(const char *path);
/* The worker's receive-QPN lookup as its receive path makes it, and its cache's next victim. */
yv_channel *yv_xrc_lookup_channel(yv_ctx *ctx, yv_worker *worker, int dev, uint32_t qpn);
uint32_t yv_xrc_cache_victim(yv_worker *worker);

#ifdef __cplusplus
}
#endif
