/* internal.h: the transport library's own records, tables and functions, shared by its source files and its
 * tests; the library's users see only yv_transport.h.
 *
 * One process-wide context (yv_ctx) exists between a successful YvInit and YvExit. Control calls and the
 * connection thread's event batches are serialised by the control gate (rpc_write_lock); the data path reads
 * the context without the gate and relies on the deferred free (rcu_*) for records that are retired while a
 * worker may still be polling. Every other lock here is a short spin lock that is never nested.
 *
 * Atomic accesses use the compiler's __atomic builtins rather than <stdatomic.h>, so that the C++ tests can
 * include this header. */
#pragma once

#include <netinet/in.h>
#include <pthread.h>
#include <sched.h>
#include <stdarg.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "network/transport/perf_clock.h"
#include "network/transport/yv_transport.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- error codes ------------------------------------------------------------------------------------ */

enum {
  YV_ERR_NOT_INIT = -1700,
  YV_ERR_NOMEM = -1701,
  YV_ERR_SOCKET = -1702,
  YV_ERR_BIND = -1703,
  YV_ERR_CONNECT = -1704,
  YV_ERR_LISTEN = -1705,
  YV_ERR_INVALID_CONN = -1706,
  YV_ERR_INVALID_SUBQ = -1707,
  YV_ERR_NO_MR = -1708,
  YV_ERR_TOO_MANY_MR = -1709,
  YV_ERR_REG_MR = -1710,
  YV_ERR_INIT_TWICE = -1711,
  YV_ERR_WORKER_NUM = -1712,
  YV_ERR_IBV_OPEN = -1713,
  YV_ERR_ALLOC_PD = -1714,
  YV_ERR_EPOLL = -1715,
  YV_ERR_CREATE_CQ = -1716,
  YV_ERR_PTHREAD = -1717,
  YV_ERR_POST_RECV = -1718,
  YV_ERR_NO_CHANNEL = -1719,
  YV_ERR_WORKER_NOT_INIT = -1720,
  YV_ERR_RING = -1721,
  YV_ERR_POLLER = -1722,
  YV_ERR_NO_TRANSPORT = -1723,
  YV_ERR_CREATE_QP = -1724,
  YV_ERR_MODIFY_QP = -1725,
  YV_ERR_OPEN_XRCD = -1726,
  YV_ERR_CREATE_SRQ = -1727,
  YV_ERR_GET_SRQN = -1728,
  YV_ERR_CONN_CLOSED = -1729,
  YV_ERR_DEV_NUM = -1730,
  YV_ERR_XRC_REFILL = -1731,
  YV_ERR_RC_REFILL = -1732,
  YV_ERR_ATTACH_SCHED = -1733,
  YV_ERR_NOT_SUPPORTED = -1734,
  YV_ERR_QUERY = -1735,
  YV_ERR_NO_IPADDR = -1736,
  YV_ERR_NO_IO_DEPTH = -1737,
  YV_ERR_WR_POOL = -1738,
  YV_ERR_CONN_INIT = -1739,
  YV_ERR_CONN_ERROR = -1740,
  YV_ERR_INVALID_PARAM = -1741,
  YV_ERR_SQ_FULL = -1742,
  YV_ERR_POST_SEND = -1743,
  YV_ERR_DEV_CAP = -1744,
  YV_ERR_IOV_NUM = -1745,
  YV_ERR_WR_SHORT = -1746,
  YV_ERR_HW_SEND = -1747,
  YV_ERR_NO_CREDIT = -1748,
  YV_ERR_SUBQ_RANGE = -1749,
  YV_ERR_FC_SYNC_BUF = -1750,
  YV_ERR_EP_ERROR = -1751,
  YV_ERR_SGL = -1752,
  YV_ERR_OD_PENDING = -1753,
  YV_ERR_SOCK_CTX = -1754,
  YV_ERR_NO_LISTEN_PORT = -1755,
  YV_ERR_TCP_RXQ = -1756,
  YV_ERR_LB_CHANNELS = -1757,
  YV_ERR_FOREIGN_WORKER = -1758,
  YV_ERR_ULEX_REPLACED = -1759,
  YV_ERR_TCP_RXQ_2 = -1760,
  YV_ERR_TCP_WRITE = -1761,
};

/* The text of a code in -1700..-1750; "unknown transport error" for any other value. */
const char *TransportErrToStr(int code);

/* ---- logging (perf_clock.c) ------------------------------------------------------------------------- */

enum {
  YV_LOG_TRACE = 0,
  YV_LOG_DEBUG = 1,
  YV_LOG_INFO = 2,
  YV_LOG_WARNING = 3,
  YV_LOG_ERROR = 4,
  YV_LOG_FATAL = 5
};

/* The one filter every log line passes: drops lines below the threshold or while logging is disabled, cuts
 * the file to its base name and hands the rest to the installed handler. Returns the handler's result. */
int NetLogRedirect(const char *function, const char *file, int line, int level, const char *format, ...)
    __attribute__((format(printf, 5, 6)));
/* The default handler: one line on standard output with local time, thread, level, file, line, function. */
int NetLogHandlerStdOut(const char *function, const char *file, int line, int level, const char *format,
                        va_list args);
int GetNetLogLevels(void);

#define YV_LOG(level, ...) NetLogRedirect(__func__, __FILE__, __LINE__, (level), __VA_ARGS__)

/* ---- test seams (transport.c) ----------------------------------------------------------------------- */

/* Every file the library reads under /proc and /sys is read below this root ("" by default). A test points
 * it at a fixture tree before the reading call. */
void yv_set_sys_root(const char *root);
/* root + path into out: 0, or -1 when it does not fit. */
int yv_sys_path(char *out, size_t size, const char *path);

/* ---- small intrusive lists -------------------------------------------------------------------------- */

typedef struct yv_list {
  struct yv_list *next;
  struct yv_list *prev;
} yv_list;

#define YV_CONTAINER_OF(ptr, type, member) ((type *)(void *)((char *)(ptr)-offsetof(type, member)))

static inline void yv_list_init(yv_list *head) {
  head->next = head;
  head->prev = head;
}
static inline bool yv_list_empty(const yv_list *head) { return head->next == head; }
static inline void yv_list_insert_before(yv_list *pos, yv_list *node) {
  node->prev = pos->prev;
  node->next = pos;
  pos->prev->next = node;
  pos->prev = node;
}
static inline void yv_list_add_tail(yv_list *head, yv_list *node) { yv_list_insert_before(head, node); }
static inline void yv_list_del(yv_list *node) {
  node->prev->next = node->next;
  node->next->prev = node->prev;
  node->next = NULL;
  node->prev = NULL;
}

/* ---- spinning --------------------------------------------------------------------------------------- */

/* One step of a spin-wait: a pause, and after a run of pauses a yield, so that a waiter does not burn its
 * whole time slice while the thread it waits for is descheduled. */
static inline void yv_spin_pause(uint32_t *spins) {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
  if (++*spins >= 1024) {
    *spins = 0;
    sched_yield();
  }
}

/* ---- rings (hook.c) --------------------------------------------------------------------------------- */

#define YV_CACHE_LINE 64

/* A bounded ring of pointers, safe for several producers and several consumers at once. size is the
 * smallest power of two above capacity; at most capacity entries are held. Indices run freely and are
 * masked on use. Head and tail pairs each sit on a cache line of their own, apart from the slots. */
typedef struct yv_ring {
  uint32_t size;
  uint32_t mask;
  uint32_t capacity;
  uint32_t prod_head __attribute__((aligned(YV_CACHE_LINE)));
  uint32_t prod_tail;
  uint32_t cons_head __attribute__((aligned(YV_CACHE_LINE)));
  uint32_t cons_tail;
  void *slots[] __attribute__((aligned(YV_CACHE_LINE)));
} yv_ring;

/* NULL (and "Cannot reserve memory" on standard output) when the memory cannot be had or capacity is
 * 2^31 or more. */
yv_ring *yv_ring_create(uint32_t capacity);
void yv_ring_init(yv_ring *ring, uint32_t capacity);
/* size raised to a multiple of 64 bytes, zeroed; NULL for an alignment that is neither 0 nor a power of two.
 */
void *yv_alloc_ring_aligned(size_t size, unsigned alignment);
void yv_ring_free(yv_ring *ring);

/* 0, or -1 when the ring is full. */
static inline int yv_ring_enqueue(yv_ring *r, void *entry) {
  uint32_t h;
  uint32_t spins = 0;
  for (;;) {
    h = __atomic_load_n(&r->prod_head, __ATOMIC_ACQUIRE);
    uint32_t ct = __atomic_load_n(&r->cons_tail, __ATOMIC_ACQUIRE);
    /* A stale h makes h - ct wrap to a large value: the exchange below fails and the loop retries. */
    if (h - ct == r->capacity) return -1;
    if (__atomic_compare_exchange_n(&r->prod_head, &h, h + 1, false, __ATOMIC_ACQ_REL, __ATOMIC_RELAXED))
      break;
  }
  r->slots[h & r->mask] = entry;
  while (__atomic_load_n(&r->prod_tail, __ATOMIC_ACQUIRE) != h) yv_spin_pause(&spins);
  __atomic_store_n(&r->prod_tail, h + 1, __ATOMIC_RELEASE);
  return 0;
}

/* All n entries or none: 0, or -1 when the ring lacks room for all of them. */
static inline int yv_ring_enqueue_bulk(yv_ring *r, void *const *entries, uint32_t n) {
  uint32_t h;
  uint32_t spins = 0;
  if (n == 0) return 0;
  for (;;) {
    h = __atomic_load_n(&r->prod_head, __ATOMIC_ACQUIRE);
    uint32_t ct = __atomic_load_n(&r->cons_tail, __ATOMIC_ACQUIRE);
    uint32_t used = h - ct;
    if (used > r->capacity) continue; /* stale h: read again */
    if (r->capacity - used < n) return -1;
    if (__atomic_compare_exchange_n(&r->prod_head, &h, h + n, false, __ATOMIC_ACQ_REL, __ATOMIC_RELAXED))
      break;
  }
  for (uint32_t i = 0; i < n; i++) r->slots[(h + i) & r->mask] = entries[i];
  while (__atomic_load_n(&r->prod_tail, __ATOMIC_ACQUIRE) != h) yv_spin_pause(&spins);
  __atomic_store_n(&r->prod_tail, h + n, __ATOMIC_RELEASE);
  return 0;
}

/* Takes up to n entries into out; returns how many. */
static inline uint32_t yv_ring_dequeue_burst(yv_ring *r, void **out, uint32_t n) {
  uint32_t c, k;
  uint32_t spins = 0;
  for (;;) {
    c = __atomic_load_n(&r->cons_head, __ATOMIC_ACQUIRE);
    uint32_t p = __atomic_load_n(&r->prod_tail, __ATOMIC_ACQUIRE);
    if (c == p || n == 0) return 0;
    k = p - c < n ? p - c : n;
    if (__atomic_compare_exchange_n(&r->cons_head, &c, c + k, false, __ATOMIC_ACQ_REL, __ATOMIC_RELAXED))
      break;
  }
  for (uint32_t i = 0; i < k; i++) out[i] = r->slots[(c + i) & r->mask];
  while (__atomic_load_n(&r->cons_tail, __ATOMIC_ACQUIRE) != c) yv_spin_pause(&spins);
  __atomic_store_n(&r->cons_tail, c + k, __ATOMIC_RELEASE);
  return k;
}

/* 0 with *out set, or -1 when the ring is empty. */
static inline int yv_ring_dequeue(yv_ring *r, void **out) {
  return yv_ring_dequeue_burst(r, out, 1) == 1 ? 0 : -1;
}

static inline uint32_t yv_ring_count(const yv_ring *r) {
  uint32_t n =
      (__atomic_load_n(&r->prod_tail, __ATOMIC_ACQUIRE) - __atomic_load_n(&r->cons_tail, __ATOMIC_ACQUIRE)) &
      r->mask;
  return n < r->capacity ? n : r->capacity;
}

/* ---- hooks (hook.c) --------------------------------------------------------------------------------- */

/* A hook's answer that it did not handle the event: the next hook of the list runs. */
#define YV_HOOK_CONTINUE (-256)
#define YV_HOOK_SLOTS 4

enum yv_hook_type {
  YV_HOOK_TYPE_POST_INIT = 0,
  YV_HOOK_TYPE_POST_REG_MEM = 1,
  YV_HOOK_TYPE_PRE_SEND = 2,
  YV_HOOK_TYPE_PRE_POLLER = 3,
  YV_HOOK_TYPE_POST_POLLER = 4,
  YV_HOOK_TYPE_PRE_SEND_DONE = 5,
  YV_HOOK_TYPE_PRE_RECV_DONE = 6,
  YV_HOOK_TYPE_POST_RECV_DONE = 7,
  YV_HOOK_TYPE_RETURN_MEM = 8,
  YV_HOOK_TYPE_PRE_UNREG_MEM = 9,
  YV_HOOK_TYPE_EXIT = 10,
  YV_HOOK_TYPE_DUMP_EP_STAT = 11,
  YV_HOOK_TYPE_DUMP_WORKER_STAT = 12,
  YV_HOOK_TYPE_NUM = 13,
};

/* Five untyped arguments whose meaning depends on the hook type; returns YV_HOOK_CONTINUE or a result that
 * ends the run of the list. */
typedef int (*yv_hook_fn)(void *a, void *b, void *c, void *d, void *e);

/* One registration record. */
typedef struct yv_hook {
  yv_hook_fn fn;
  uint8_t type;
  uint8_t priority;
} yv_hook_t;

typedef struct yv_hook_slot {
  uint8_t priority;
  yv_hook_fn fn; /* NULL: empty */
} yv_hook_slot;

/* Per type four slots; live hooks first by descending priority, empty slots after them. */
typedef struct yv_hook_table {
  yv_hook_slot lists[YV_HOOK_TYPE_NUM][YV_HOOK_SLOTS];
} yv_hook_table;

struct yv_ctx;

/* The table is written only under the control gate (initialisation and tear-down) and read without a lock. */
int yv_hooks_init(struct yv_ctx *ctx);
void yv_hooks_clean(struct yv_ctx *ctx);
/* 0; -1700 as soon as a list is full (records before it stay registered); -1741 for a type out of range. */
int yv_hooks_register(const yv_hook_t *records, int count);
void yv_hooks_deregister(const yv_hook_t *records, int count);
int yv_hook_run(int type, void *a, void *b, void *c, void *d, void *e);

/* ---- deferred free (rcu.c) -------------------------------------------------------------------------- */

#define YV_RCU_MAX 4

/* A worker's part in one domain's grace periods. quiescent: 0 takes no part, 1 started but not yet polled,
 * otherwise the domain's next_seq as read at the end of the worker's last poll. Written by its worker,
 * read by the reclaiming thread. */
typedef struct rcu_reader {
  yv_list link;
  uint64_t quiescent;
} rcu_reader;

typedef void (*rcu_fn)(void *arg);

typedef struct rcu_item {
  yv_list link;
  uint64_t seq;
  rcu_fn fn;
  void *arg;
} rcu_item;

/* One per buffer domain. The lock guards the queue and the reader list; next_seq is also read by workers
 * without it. */
typedef struct rcu_domain {
  uint64_t next_seq;
  uint32_t id;
  uint64_t count;
  yv_list items;
  pthread_spinlock_t lock;
  uint64_t reader_count;
  yv_list readers;
} rcu_domain;

int rcu_init(struct yv_ctx *ctx, int id);
int rcu_destroy(struct yv_ctx *ctx, int id);
int register_rcu_thread(struct yv_ctx *ctx, int id, rcu_reader *reader);
int unregister_rcu_thread(struct yv_ctx *ctx, int id, rcu_reader *reader);
void start_rcu_thread(rcu_reader *reader);
void stop_rcu_thread(rcu_reader *reader);
/* The end of one poll of the reader's worker: records the domain's current sequence. */
void rcu_quiescent(struct yv_ctx *ctx, int id, rcu_reader *reader);
/* Queues fn(arg) until every participating reader has ended a poll after this call. Any thread may call it,
 * a queued function included; 0 or -1. */
int rcu_postpone(struct yv_ctx *ctx, int id, rcu_fn fn, void *arg);
/* Makes the calls whose grace period has passed (all with force), outside the lock, in queueing order. */
void rcu_try_free(struct yv_ctx *ctx, int id, bool force);
void rcu_clean(struct yv_ctx *ctx, int id);

/* ---- low-precision timer (lpt_timer.c) -------------------------------------------------------------- */

struct yv_worker;

typedef int (*lpt_timer_fn)(struct yv_ctx *ctx, struct yv_worker *worker, void *arg);

enum { LPT_TIMER_ONESHOT = 0, LPT_TIMER_PERIODIC = 1 };

/* Owned by the caller, who keeps it alive while it is registered. */
typedef struct lpt_timer {
  yv_list link;
  uint64_t expiry; /* microseconds of the monotonic clock */
  uint8_t type;
  uint16_t timeout_ms;
  lpt_timer_fn fn; /* non-zero result: failure */
  void *arg;
} lpt_timer;

/* The library clock. now is written by the connection thread only and read by every thread; the timer list
 * is walked by one worker at a time (the holder of the timer token). */
typedef struct lpt_clock {
  uint64_t now; /* microseconds of the monotonic clock at the last refresh */
  uint32_t min_timeout_ms;
  uint64_t last_run;
  uint64_t timer_count;
  yv_list timers;        /* ascending expiry; equal expiries in registration order */
  lpt_timer *running;    /* the timer whose function is being called */
  bool running_released; /* that timer was unregistered or registered anew by its own call */
} lpt_clock;

int lpt_timer_init(struct yv_ctx *ctx);
void lpt_timer_clean(struct yv_ctx *ctx);
void update_clock(struct yv_ctx *ctx);
uint64_t get_current_time(struct yv_ctx *ctx);
int register_lpt_timer(struct yv_ctx *ctx, lpt_timer *timer);
void unregister_lpt_timer(struct yv_ctx *ctx, lpt_timer *timer);
void lpt_timer_force_expired(struct yv_ctx *ctx, lpt_timer *timer);
void yv_run_timer(struct yv_ctx *ctx, struct yv_worker *worker, lpt_clock *clock, lpt_timer *timer,
                  uint64_t now);
/* The timer poller (arg: the clock): fires the due timers once per clock refresh; returns how many fired. */
int yv_poller_run_timer(struct yv_ctx *ctx, struct yv_worker *worker, int domain, void *arg, int budget);

/* ---- buffer domains (buf.c) ------------------------------------------------------------------------- */

struct yv_mr;

/* The header at the end of every chunk. */
struct yv_buf_chunk {
  struct yv_buf_mem *mem;
  uint8_t *data;  /* next free byte; grows up from the chunk start */
  yv_buf_t *desc; /* next descriptor; grows down from just below the header */
  uint8_t *start;
  uint32_t idx;
  uint32_t live; /* buffers not yet put back */
};

int yv_buf_domain_init(void);
void yv_buf_domain_uninit(void);
int yv_buf_init(struct yv_mr *region);
void yv_buf_uninit(void);
void yv_buf_stats_reset(void);
/* The largest buffer one chunk can hold; 0 while no buffer memory is registered. */
uint64_t yv_buf_max_size(void);

/* ---- records of the context ------------------------------------------------------------------------- */

enum {
  YV_TRANSPORT_RC = 0,
  YV_TRANSPORT_XRC = 1,
  YV_TRANSPORT_ULEX = 2,
  YV_TRANSPORT_POSIX = 3,
  YV_TRANSPORT_NUM = 4
};

/* Indices of the transport-private pointers of the context and of each worker. */
enum { YV_PRIV_XRC = 0, YV_PRIV_RC = 1, YV_PRIV_USER_TCP = 2, YV_PRIV_KERNEL_TCP = 3 };

#define YV_PRIORITY_NORMAL 0
#define YV_PRIORITY_HIGH 1

/* A domain: one class of traffic, copied from the options. */
typedef yv_domain_opt_t yv_domain;

typedef struct yv_io_counters {
  uint64_t tx;
  uint64_t tx_done;
  uint64_t received;
  uint64_t returned;
} yv_io_counters;

enum { YV_WORKER_ALL_DOMAINS = 0x1, YV_WORKER_INITIALISED = 0x2 };

/* One application thread that sends and polls (a sub-queue of the network layer). */
typedef struct yv_worker {
  uint16_t id;
  uint16_t flags;
  uint16_t service_type;
  uint16_t domain_mask;
  uint64_t stat_tx;
  uint64_t stat_tx_done;
  uint64_t stat_rx;
  uint64_t stat_rx_done;
  int32_t buf_domain;
  rcu_reader rcu_readers[YV_MAX_DOMAINS];
  struct {
    pthread_spinlock_t lock;
    uint64_t tx_event_count;
    yv_list tx_events;
    yv_ring *rx_events;
  } events[YV_MAX_DOMAINS];
  yv_io_counters counters[YV_MAX_DOMAINS];
  uint64_t last_poll;
  uint64_t poll_count;
  yv_recv_cb recv_cb;
  void *recv_ctx;
  struct yv_sched_worker *sched;
  void *fc;
  void *priv[YV_TRANSPORT_NUM];
  uint32_t tid;
  uint8_t fc_stat_dumped; /* the health check dumped this worker's statistics for its flow-control stall */
} yv_worker;

/* Region flags of a memory-region record (the same bits as RegisterMem's). */
enum {
  YV_MR_FLAG_META_RX = 0x01,
  YV_MR_FLAG_META_TX = 0x02,
  YV_MR_FLAG_RAW_RX = 0x04,
  YV_MR_FLAG_RAW_TX = 0x08,
  YV_MR_FLAG_BUF = 0x10,
  YV_MR_FLAG_ON_DEMAND = 0x20
};

typedef struct yv_mr {
  void *addr; /* NULL: empty record */
  uint64_t len;
  uint64_t used; /* bytes handed out as work requests */
  uint16_t flags;
  uint16_t id;
  uint32_t od_idx;
  void *priv[2]; /* the RDMA transports' registrations */
} yv_mr;

enum { YV_DEV_FATAL = 0x1, YV_DEV_GID_CHANGED = 0x2, YV_DEV_CQ_ERROR = 0x4 };

/* One local address and the device behind it. */
typedef struct yv_dev {
  uint8_t state;
  uint8_t type; /* 0: an RDMA device (the RDMA transports set others) */
  uint8_t idx;
  uint8_t mode; /* 2 with one device, 1 with two, 0 otherwise */
  uint32_t flags;
  void *rdma[2];
  uint8_t addr[16];
  char *name; /* 64 bytes, filled by the RDMA transports */
} yv_dev;

#define YV_DEV_NAME_LEN 64

/* ---- component tables ------------------------------------------------------------------------------- */

struct yv_ep;
struct yv_channel;
struct yv_poller;
struct yv_send_desc;
struct yv_rx_desc;
struct yv_sched_ctx;
struct yv_sched_worker;
struct yv_stamp_table;
struct epoll_event;

/* A poller: one kind of work a worker does inside PollCompletion; returns the items it processed. */
typedef int (*yv_poller_fn)(struct yv_ctx *ctx, struct yv_worker *worker, int domain, void *arg, int budget);

/* The operations of one transport type; an empty slot is an operation the transport does not have. */
typedef struct yv_transport_ops {
  uint64_t type;
  int (*post_send)(struct yv_ctx *ctx, yv_worker *worker, struct yv_channel *ch, struct yv_send_desc *desc,
                   BufVectorT *msg, Mode *mode);
  int (*dispatch_tx_done)(struct yv_ctx *ctx, yv_worker *worker, void *batch, int count);
  int (*refill_rx_buffer)(struct yv_ctx *ctx, struct yv_poller *poller, struct yv_channel *ch);
  int (*dispatch_rx_done)(struct yv_ctx *ctx, yv_worker *worker, void *batch, int count);
  int (*return_rx)(struct yv_ctx *ctx, yv_worker *worker, struct yv_rx_desc *desc, BufVectorT *msg);
  struct yv_channel *(*create_channel)(struct yv_ctx *ctx, yv_dev *dev, struct yv_ep *ep, int domain,
                                       int flag);
  void *reserved;
  int (*destroy_channel)(struct yv_ctx *ctx, struct yv_channel *ch);
  void *(*create_tx_cq)(struct yv_ctx *ctx, yv_dev *dev, int domain);
  void (*destroy_tx_cq)(struct yv_ctx *ctx, void *cq);
  void *(*create_rx_cq)(struct yv_ctx *ctx, yv_dev *dev, int domain);
  void (*destroy_rx_cq)(struct yv_ctx *ctx, void *cq);
  int (*setup_msg)(struct yv_ctx *ctx, int msg_type, void *body, void *obj);
  /* body_len: the bytes of the body the control reader has (channel messages). */
  int (*process_msg)(struct yv_ctx *ctx, int msg_type, void *body, void *obj, int body_len, int ch_type);
  int (*init_ctx)(struct yv_ctx *ctx);
  void (*exit_ctx)(struct yv_ctx *ctx);
  int (*reg_mr)(struct yv_ctx *ctx, yv_mr *mr);
  int (*dereg_mr)(struct yv_ctx *ctx, yv_mr *mr);
  int (*transfer_ch_state)(struct yv_channel *ch, int event, void *arg);
  int (*ch_ctrl)(struct yv_ctx *ctx, int op, struct yv_channel *ch, void *arg);
  int (*create_sock_ctx)(yv_worker *worker, WorkerInitOptions *options);
  void (*destroy_sock_ctx)(yv_worker *worker);
  struct yv_channel *(*select_channel)(struct yv_ctx *ctx, yv_worker *worker, struct yv_ep *ep, void *set);
  /* The exit, on the exiting thread once the endpoints are closed and before any of them is freed (the
   * workers no longer poll): runs what the workers left queued, which may name those endpoints. */
  void (*exit_run_jobs)(struct yv_ctx *ctx);
  /* The connection thread, between its event batches, without the control gate: slow work that must not
   * keep other control calls waiting (it takes the gate itself where it needs it). */
  void (*run_ungated)(struct yv_ctx *ctx);
} yv_transport_ops;

/* The four transports' tables by type id, as the getters gave them at the last YvInit. */
extern const yv_transport_ops *g_transports_list[YV_TRANSPORT_NUM];

const yv_transport_ops *get_rdma_rc_transport(void);
const yv_transport_ops *get_rdma_xrc_transport(void);
const yv_transport_ops *get_ulex_tcp_transport(void);
const yv_transport_ops *get_posix_tcp_transport(void);

/* Test seam: YvInit takes this table for the type instead of the getter's (NULL removes it). Set before
 * YvInit; the table must outlive the context. */
void yv_transport_set_test_ops(int type, const yv_transport_ops *ops);

typedef struct yv_load_balancer {
  uint64_t type;
  struct yv_channel *(*lb_select_channel)(struct yv_ctx *ctx, yv_worker *worker, struct yv_ep *ep,
                                          struct yv_send_desc *desc, BufVectorT *msg, Mode *mode);
  void (*lb_channel_notify)(struct yv_ctx *ctx, struct yv_ep *ep, struct yv_channel *ch);
  int (*lb_create_channels)(struct yv_ctx *ctx, struct yv_ep *ep);
  void (*lb_release_ep)(struct yv_ctx *ctx, struct yv_ep *ep);
  int (*lb_create_sec_channels)(struct yv_ctx *ctx, struct yv_ep *ep);
  int (*lb_destroy_sec_channels)(struct yv_ctx *ctx, struct yv_ep *ep);
  void (*lb_channel_count)(struct yv_ctx *ctx, struct yv_channel *ch, bool added);
  int (*lb_init)(struct yv_ctx *ctx);
  void (*lb_exit)(struct yv_ctx *ctx);
} yv_load_balancer;

const yv_load_balancer *get_load_balancer(int type);

/* A TCP channel block: the TCP transport's channel set of (local worker, remote worker) at local * 32 +
 * remote, each malloc'd by the transport and freed with the block. */
#define YV_LB_BLOCK_ENTRIES (YV_MAX_WORKERS * YV_MAX_WORKERS)
typedef void *yv_tcp_block[YV_LB_BLOCK_ENTRIES];

/* What an endpoint's load-balancer pointer holds once its negotiation completed. */
typedef struct yv_lb_data {
  void *primary;   /* the RDMA selection data, or a TCP block */
  void *secondary; /* a TCP block of secondary POSIX channels; atomic */
} yv_lb_data;
/* Probes the RDMA transports register with their checkpoints: any device with a CQ error (one uint32); per
 * domain a worker's received-but-not-returned messages, and its sends not yet completed (uint64 each). */
void yv_lb_device_probe(struct yv_ctx *ctx, void *state, void *object);
void yv_lb_rx_held_probe(struct yv_ctx *ctx, void *state, void *object);
void yv_lb_tx_outstanding_probe(struct yv_ctx *ctx, void *state, void *object);

typedef struct yv_sched_policy {
  uint64_t type;
  struct yv_poller *(*next_poller_for_worker)(struct yv_ctx *ctx, yv_worker *worker, int domain,
                                              int iteration);
  int (*attach_txq)(struct yv_ctx *ctx, struct yv_channel *ch);
  int (*detach_txq)(struct yv_ctx *ctx, struct yv_channel *ch);
  int (*reattach_txq)(struct yv_ctx *ctx, yv_worker *worker);
  int (*attach_rxq)(struct yv_ctx *ctx, struct yv_channel *ch);
  int (*detach_rxq)(struct yv_ctx *ctx, struct yv_channel *ch);
  int (*attach_refill)(struct yv_ctx *ctx, struct yv_channel *ch);
  int (*detach_refill)(struct yv_ctx *ctx, struct yv_channel *ch);
  int (*reattach_refill)(struct yv_ctx *ctx, yv_worker *worker);
  int (*query_poller_stats)(struct yv_ctx *ctx, yv_worker *worker, char *buf, int size);
  int (*enable_transport)(struct yv_ctx *ctx, int type);
  int (*disable_transport)(struct yv_ctx *ctx, int type);
  int (*init)(struct yv_ctx *ctx);
  void (*exit)(struct yv_ctx *ctx);
} yv_sched_policy;

/* NULL (logged) for a type without a table. */
const yv_sched_policy *get_sched_policy(int type);
/* The policy YvInit chooses for a transport mask. */
int yv_sched_type_for_mask(uint8_t mask);

/* ---- pollers (scheduler.c) -------------------------------------------------------------------------- */

enum { YV_POLLER_HIST_NUM = 5 };

/* One kind of work of one worker. The timing fields are written by the worker's own thread while
 * per-poller statistics are on. */
typedef struct yv_poller {
  yv_poller_fn fn;
  void *arg;
  uint64_t total_ns;
  uint64_t runs;
  uint64_t max_ns;
  uint64_t hist[YV_POLLER_HIST_NUM]; /* >50..100, ..200, ..1000, ..10000, >10000 ns */
} yv_poller;

#define YV_SCHED_SLOT_CQS 16
#define YV_SCHED_MAX_ACTIVE 16

/* The receive CQs one worker polls for one domain during the current turn. */
typedef struct yv_rx_slot {
  uint32_t count;
  void *cqs[YV_SCHED_SLOT_CQS];
} yv_rx_slot;

/* A refill poller's argument: the channels whose receive buffers this worker refills. */
typedef struct yv_refill_list {
  yv_ring *rings[YV_MAX_DOMAINS];
  uint32_t purge_gen;
  uint32_t purge_seen;
  int (*slowpath)(struct yv_ctx *ctx, yv_worker *worker, struct yv_refill_list *list, int domain);
} yv_refill_list;

enum { YV_GROUP_ENABLED = 0x1 };
enum { YV_RDMA_POLLER_NUM = 6, YV_ULEX_POLLER_NUM = 3, YV_POSIX_POLLER_NUM = 2 };
/* Positions in an RDMA group. */
enum {
  YV_POLLER_REFILL = 0,
  YV_POLLER_POLL_TX_CQ = 1,
  YV_POLLER_TX_DONE = 2,
  YV_POLLER_POLL_RX_CQ = 3,
  YV_POLLER_RX_DONE = 4,
  YV_POLLER_TIMER = 5
};

/* The pollers of one transport type on one worker. flags are flipped by enable/disable from any thread;
 * the rest belongs to the worker's thread. */
typedef struct yv_poller_group {
  uint16_t cursor;
  uint16_t flags; /* YV_GROUP_*; atomic */
  uint16_t count;
  yv_poller *pollers;
  yv_rx_slot *rx_slots;              /* RDMA groups: per domain */
  yv_ring *tx_rings[YV_MAX_DOMAINS]; /* RDMA groups: the send CQs this worker owns */
  yv_refill_list *refill;            /* RDMA groups */
} yv_poller_group;

typedef struct yv_sched_worker {
  yv_poller *active[YV_SCHED_MAX_ACTIVE];
  uint32_t active_count;
  uint32_t active_cursor;
  uint32_t generation; /* atomic: moved by enable/disable */
  uint32_t seen_generation;
  void (*reload)(struct yv_ctx *ctx, yv_worker *worker);
  yv_poller_group *groups[YV_TRANSPORT_NUM];
} yv_sched_worker;

/* One device's completion queues of one direction. */
typedef struct yv_cq_list {
  yv_dev *dev;
  void **cqs;
  uint32_t count;
} yv_cq_list;

typedef struct yv_sched_ctx {
  yv_ring *timer_ring; /* holds the clock while no worker runs the timers */
  lpt_clock *clock;
  yv_poller_fn timer_fn; /* the function of the timer pollers */
  yv_poller_fn rx_cq_fn; /* the function of the receive-CQ pollers */
  uint32_t rdma_dev_num;
  uint32_t seq_limit[YV_TRANSPORT_NUM];
  yv_ring *rx_cqs_ring[YV_MAX_DOMAINS]; /* RC: the receive CQs no worker holds */
  yv_cq_list *tx_cqs[YV_TRANSPORT_NUM]; /* RC, XRC: per RDMA device */
  yv_cq_list *rx_cqs[YV_TRANSPORT_NUM]; /* RC: per RDMA device */
  yv_ring *orphan_tx[YV_TRANSPORT_NUM]; /* RC, XRC: send CQs a leaving worker had and no worker took */
  yv_sched_worker *workers;
} yv_sched_ctx;

/* A worker that has just initialised takes the orphaned send CQs of the domains it serves. */
void yv_sched_adopt_txqs(struct yv_ctx *ctx, yv_worker *worker);

/* The transports' pollers, in group order. */
int yv_poller_refill_rx_buffer(struct yv_ctx *ctx, yv_worker *worker, int domain, void *arg, int budget);
int yv_poller_poll_tx_cq(struct yv_ctx *ctx, yv_worker *worker, int domain, void *arg, int budget);
int yv_poller_process_tx_done(struct yv_ctx *ctx, yv_worker *worker, int domain, void *arg, int budget);
int yv_poller_poll_rx_cq(struct yv_ctx *ctx, yv_worker *worker, int domain, void *arg, int budget);
int yv_poller_process_rx_done(struct yv_ctx *ctx, yv_worker *worker, int domain, void *arg, int budget);
int yv_poller_refill_rx_buffer_slowpath(struct yv_ctx *ctx, yv_worker *worker, yv_refill_list *list,
                                        int domain);
int UlexRunStack(struct yv_ctx *ctx, yv_worker *worker, int domain, void *arg, int budget);
int UlexPollSockGroup(struct yv_ctx *ctx, yv_worker *worker, int domain, void *arg, int budget);
int UlexThreadMsgRunBatch(struct yv_ctx *ctx, yv_worker *worker, int domain, void *arg, int budget);
int PosixPollSockGroup(struct yv_ctx *ctx, yv_worker *worker, int domain, void *arg, int budget);
int PosixThreadMsgRunBatch(struct yv_ctx *ctx, yv_worker *worker, int domain, void *arg, int budget);

/* Test seam: the scheduler builds groups of this type with fn at this position (NULL restores the
 * transport's). Set before YvInit. */
void yv_sched_set_test_poller(int type, int index, yv_poller_fn fn);

typedef struct yv_fc_policy {
  uint64_t type;
  /* true: the credit to send count messages to the remote worker is granted. */
  bool (*acquire)(struct yv_ctx *ctx, struct yv_ep *ep, uint16_t remote_sub_queue, uint32_t count,
                  int domain);
  void (*release)(struct yv_ctx *ctx, struct yv_ep *ep, uint16_t remote_sub_queue, uint32_t count, int domain,
                  int code);
  void (*force_timer)(struct yv_ctx *ctx);
  int (*new_ep)(struct yv_ctx *ctx, struct yv_ep *ep);
  void (*destroy_ep)(struct yv_ctx *ctx, struct yv_ep *ep);
  void (*reset_ep)(struct yv_ctx *ctx, struct yv_ep *ep);
  int (*init)(struct yv_ctx *ctx);
  void (*exit)(struct yv_ctx *ctx);
} yv_fc_policy;

const yv_fc_policy *get_flow_control(int type);
/* Message kind of a flow-control colour sync; it travels whatever the peer's colours, or two Red peers could
 * never tell each other that they turned Green again. */
enum { YV_MSG_KIND_FC_SYNC = 8 };
/* Test seams of the flow control: a worker's colour of a domain and the colour the peer announced for its
 * worker (-1 when there is none), whether a row's FC_SYNC is in flight, one timer run on this worker. */
int yv_fc_worker_colour(struct yv_ctx *ctx, int worker, int domain);
int yv_fc_remote_colour(struct yv_ep *ep, int domain, int remote_worker);
bool yv_fc_sync_in_use(struct yv_ep *ep, int domain);
int yv_fc_run_timer(struct yv_ctx *ctx, yv_worker *worker);
/* Checkpoint 3's collector: per domain, how long the worker has been Red (0 while it is not). */
void yv_fc_red_time_probe(struct yv_ctx *ctx, void *state, void *object);

/* A checkpoint's collector: fills the state buffer for its handler (object: none, a worker or an endpoint).
 */
typedef void (*yv_health_collector)(struct yv_ctx *ctx, void *state, void *object);

typedef struct yv_health_policy {
  uint64_t type;
  void (*checkpoint_run)(struct yv_ctx *ctx);
  int (*checkpoint_register)(struct yv_ctx *ctx, uint32_t id, yv_health_collector collector);
  void (*checkpoint_unregister)(struct yv_ctx *ctx, uint32_t id, yv_health_collector collector);
  int (*init)(struct yv_ctx *ctx, void (*health_cb)(int event, void *context), uint8_t transport_mask);
  void (*clean)(struct yv_ctx *ctx);
} yv_health_policy;

const yv_health_policy *get_health_policy(int type);

/* Flags of a channel's health_flags byte, which the health checks own; the transports keep `flags`. */
enum { YV_CH_FLAG_STAT_DUMPED = 0x20, YV_CH_FLAG_DUMP_WANTED = 0x40, YV_CH_FLAG_TO_DESTROY = 0x80 };
/* ch_ctrl operation: *(int *)arg becomes 1 when every receive work request of the channel is back. */
enum { YV_CH_CTRL_RX_ALL_BACK = 5 };
/* Checkpoint 4's state: a count, then that many entries. */
typedef struct yv_health_ch_entry {
  struct yv_channel *ch;
  uint64_t abnormal_us;
} yv_health_ch_entry;
typedef struct yv_health_ch_state {
  uint8_t count;
  yv_health_ch_entry entries[];
} yv_health_ch_state;
#define YV_HEALTH_STATE_SIZE 4096
#define YV_HEALTH_MAX_CH_ENTRIES \
  ((YV_HEALTH_STATE_SIZE - sizeof(yv_health_ch_state)) / sizeof(yv_health_ch_entry))

/* ---- per-message descriptors (transport.c) ---------------------------------------------------------- */

/* Inside every message's meta block, at meta_block - 128; written by SendMessage before post_send. */
typedef struct yv_send_desc {
  yv_list link; /* the transports' posted lists */
  struct yv_channel *ch;
  uint64_t tp_word;
  void *send_ctx; /* handed back to the send callback */
  uint32_t tp_word32;
  uint8_t worker_id;
  uint8_t status[2]; /* 16 bits, so that every send status fits; yv_send_desc_status */
  uint8_t kind;      /* message kind in the low 4 bits */
  uint8_t rsvd[16];
} yv_send_desc;

/* Inside every received message's meta block, at meta_block - 64: a receive work request. */
typedef struct yv_rx_desc {
  yv_list link;
  struct yv_channel *ch; /* set on receipt */
  void *meta;            /* the meta block */
  void *raw;             /* the paired raw buffer */
  uint32_t raw_len;
  uint16_t meta_len;
  uint8_t worker_id;
  uint8_t kind; /* domain index in the high 4 bits, message kind in the low 4 */
  uint8_t tp[16];
} yv_rx_desc;

static inline uint16_t yv_send_desc_status(const yv_send_desc *d) {
  uint16_t v;
  memcpy(&v, d->status, sizeof(v));
  return v;
}
static inline void yv_send_desc_set_status(yv_send_desc *d, uint16_t v) { memcpy(d->status, &v, sizeof(v)); }
static inline int yv_rx_desc_domain(const yv_rx_desc *d) { return d->kind >> 4; }

/* A log site's budget: refilled to `budget` lines once more than window_us of the library clock have passed
 * since its window began. Several threads may share one site; a lost update costs a line, nothing else. */
typedef struct yv_rate_limit {
  uint64_t window_start;
  int32_t left;
} yv_rate_limit;

bool yv_rate_allow(struct yv_ctx *ctx, yv_rate_limit *site, uint64_t window_us, int32_t budget);

#define YV_LOG_RATE(ctx, window_us, budget, level, ...)                                       \
  do {                                                                                        \
    static yv_rate_limit yv_site_;                                                            \
    if (yv_rate_allow((ctx), &yv_site_, (window_us), (budget))) YV_LOG((level), __VA_ARGS__); \
  } while (0)

/* Sends one message on the calling worker's thread; kind names the message kind (NULL: 0). */
int send_message_internal(struct yv_ctx *ctx, struct yv_ep *ep, yv_worker *worker, BufVectorT *msg,
                          Mode *mode, const uint8_t *kind, void *send_ctx);
/* The region that holds [addr, addr + len), or NULL. */
yv_mr *get_mr_by_range(struct yv_ctx *ctx, const void *addr, uint64_t len);

/* ---- the context ------------------------------------------------------------------------------------ */

enum { YV_EXIT_REQUESTED = 0x1, YV_EXIT_DESTROYING = 0x2 };
enum { YV_STAT_POLLER = 0x1 };

/* A domain's pool of free receive descriptors. */
typedef struct yv_wr_pool {
  yv_ring *ring;
} yv_wr_pool;

/* One zeroed block: this record, then the worker, memory-region, device and domain records. Fields after
 * initialisation change only under the control gate or on the connection thread, unless said otherwise. */
typedef struct yv_ctx {
  yv_worker *workers;
  yv_mr *mrs;
  yv_dev *devs;
  yv_domain *domains;
  lpt_clock *clock;
  int16_t mr_count;
  uint8_t dispatcher_cpu; /* 255: none */
  uint8_t dev_mode;
  uint8_t debug_flags; /* 0x1: work-request dumps, 0x10: flow-control checks */
  uint8_t stat_flags;  /* YV_STAT_*; written by YvSet, read by the workers */
  uint8_t worker_num;
  uint8_t dev_num;
  yv_wr_pool *wr_pools[YV_MAX_DOMAINS];
  struct yv_sched_ctx *sched_ctx;
  void *fc_ctx;
  void *health_ctx;
  void *priv[YV_TRANSPORT_NUM];
  yv_hook_table *hooks;
  uint32_t channel_count[YV_TRANSPORT_NUM];
  rcu_domain *rcu[YV_RCU_MAX];

  /* connection thread */
  int epfd;
  struct yv_stamp_table *ep_table;
  yv_list client_eps;
  pthread_spinlock_t client_lock;
  uint32_t client_count;
  yv_list listen_eps;
  pthread_spinlock_t listen_lock;
  uint32_t listen_count;
  int event_fd;
  uint64_t event_buf;
  yv_ring *msg_ring;
  /* Messages posted while the ring is full (or while older ones wait here), in posting order: a dropped
   * request, such as a channel's leave, would keep its endpoint until exit. Under msg_overflow_lock. */
  struct yv_msg_overflow *msg_overflow_head;
  struct yv_msg_overflow *msg_overflow_tail;
  uint32_t msg_overflow_count; /* at most YV_MSG_OVERFLOW_MAX: a post past it fails as a full ring did */
  pthread_spinlock_t msg_overflow_lock;
  pthread_t conn_thread;
  bool conn_thread_started;
  uint8_t exit_flags; /* YV_EXIT_* */
  /* Closed data sockets whose peer may still send: the connection thread reads and drops what arrives until
   * the peer's end or their deadline, then closes them (yv_linger_close). Under linger_lock. */
  yv_list lingering;
  uint32_t linger_count;
  pthread_spinlock_t linger_lock;

  const yv_load_balancer *lb;
  const yv_sched_policy *sched;
  const yv_fc_policy *fc;
  const yv_health_policy *health;
  const yv_transport_ops *transports[YV_TRANSPORT_NUM]; /* present only for enabled types */

  pthread_spinlock_t lock;
  yv_send_cb send_cb;
  yv_recv_cb recv_cb;
  void *recv_ctx;

  uint8_t transport; /* mask */
  uint8_t max_send_sge;
  uint8_t max_recv_sge;
  uint8_t domain_num;
  uint32_t max_mr_num;
  uint32_t rx_cq_depth;
  uint32_t tx_cq_depth;
  uint16_t sq_depth;
  uint16_t rq_depth;
  uint16_t refill_ring_size;
  uint16_t max_io_per_batch;
  int32_t user_meta_len;
  uint32_t raw_len;
  uint32_t meta_block;
  uint16_t send_desc_off;
  uint16_t recv_desc_off;
  uint8_t reserved;
  uint8_t ulex_init_dpdk;
  char *ulex_cpu; /* the library's own copy */
  uint8_t tcp_cross_comm;
} yv_ctx;

/* The running context, or NULL. */
yv_ctx *get_yv_ctx(void);
/* The worker id YvWorkerInit bound to the calling thread, or -1. */
int get_wrk_idx(void);
/* Binds a worker id to the calling thread (a negative id unbinds it): 0, or -1 while no context exists. */
int yv_set_wrk_idx(int id);
/* Destroys the context through the gate; 0. */
int yv_exit(void);

/* The control gate: a reader-writer spin lock (0 free, n > 0 shared holders, -1 exclusive). Shared holders
 * do not wait for a waiting exclusive holder. */
void rpc_read_lock(void);
void rpc_read_unlock(void);
void rpc_write_lock(void);
void rpc_write_unlock(void);

/* Receive work requests a domain needs: the capacity of its pool and of each worker's receive event ring. */
uint32_t yv_wr_total_num(yv_ctx *ctx, int domain);
yv_wr_pool *yv_wr_pool_create(uint32_t capacity);
void yv_wr_pool_destroy(yv_wr_pool *pool);

/* ---- stamp tables (connection.c) -------------------------------------------------------------------- */

/* A lookup table with one writer at a time (the connection thread, or a caller under the control gate) and
 * lock-free readers. An entry is live while its stamp equals the generation; every insertion and removal
 * moves the generation and the stamps of the live entries forward, so a removed entry falls behind at once
 * and its slot is reused only when it is more than YV_STAMP_REUSE_GAP generations old: a reader that found
 * the entry a moment before it was removed does not see the slot hold another value meanwhile. All words
 * are accessed atomically. */
#define YV_STAMP_REUSE_GAP 15

typedef struct yv_stamp_entry {
  uint64_t stamp;
  uint64_t key;
  void *value;
} yv_stamp_entry;

typedef struct yv_stamp_table {
  uint64_t generation; /* starts at 1 */
  uint32_t capacity;
  uint32_t high; /* readers scan the entries below this index */
  yv_stamp_entry entries[];
} yv_stamp_table;

yv_stamp_table *yv_stamp_table_create(uint32_t capacity);
void yv_stamp_table_free(yv_stamp_table *table);
/* The slot index, or -1 when no slot is free (the generation moves either way). Writer only. */
int yv_stamp_table_insert(yv_stamp_table *table, uint64_t key, void *value);
/* Writer only. */
void yv_stamp_table_remove(yv_stamp_table *table, const void *value);
/* The value of a live entry with this key, or NULL; any thread. */
void *yv_stamp_table_lookup(const yv_stamp_table *table, uint64_t key);
/* For a scan of every live entry from any thread: how many slots to look at, and the value in slot i when it
 * is live (else NULL). */
uint32_t yv_stamp_table_high(const yv_stamp_table *table);
void *yv_stamp_table_at(const yv_stamp_table *table, uint32_t i);

/* ---- endpoints and channels (connection.c) ---------------------------------------------------------- */

/* Endpoint flags. */
enum {
  YV_EP_SOCK_CREATED = 0x1,
  YV_EP_IN_EPOLL = 0x2,
  YV_EP_LISTEN = 0x4,
  YV_EP_CONNECTING = 0x8,
  YV_EP_DEDICATED = 0x10,
  YV_EP_SHARED = 0x20,
  YV_EP_USABLE = 0x40,    /* data may be sent */
  YV_EP_AVAILABLE = 0x80, /* at least one channel connected */
  YV_EP_CLOSING = 0x100,
  YV_EP_LOOPBACK = 0x200,
  YV_EP_SECONDARY = 0x400,
  YV_EP_KEEPALIVE_DUE = 0x800,
};

/* Endpoint states and events. */
enum {
  YV_EP_STATE_INIT = 0,
  YV_EP_STATE_ERROR = 1,
  YV_EP_STATE_CONNECTED = 2,
  YV_EP_STATE_DISCONNECTED = 3,
  YV_EP_STATE_WAITING = 4,
};
enum {
  YV_EP_EVENT_OPEN = 0,
  YV_EP_EVENT_CLOSE = 1,
  YV_EP_EVENT_RESET = 2,
  YV_EP_EVENT_ESTABLISHED = 3,
  YV_EP_EVENT_TICK = 4,
  YV_EP_EVENT_ERROR = 5,
  YV_EP_EVENT_LINK_CHECK = 6,
  YV_EP_EVENT_RELEASE = 7,
  YV_EP_EVENT_RETRY = 9,
};

/* Channel states, kinds. */
enum {
  YV_CH_STATE_INIT = 0,
  YV_CH_STATE_CONNECTED = 1,
  YV_CH_STATE_DISCONNECTED = 2,
  YV_CH_STATE_CLOSED = 3,
};
enum { YV_CH_XRC = 0, YV_CH_XRC_SRQ = 1, YV_CH_RC = 2, YV_CH_ULEX = 3, YV_CH_POSIX = 4 };

#define YV_CTRL_MSG_MAX 8192
#define YV_CTRL_PENDING_MAX 65536 /* control bytes an endpoint keeps for a peer that does not read */
#define YV_EP_WORK_AREA 448
#define YV_EP_TABLE_SIZE 4096
#define YV_CH_TABLE_SIZE 32
#define YV_LISTEN_BACKLOG 16

/* The words an endpoint and a listening endpoint share, so that the connection thread can tell them apart
 * from the epoll data word alone. */
typedef struct yv_ep_head {
  yv_list link;
  int fd;
  uint16_t flags; /* YV_EP_*; atomic, workers read it */
} yv_ep_head;

struct yv_listen_ep;

/* One logical connection to a peer: a TCP control connection and a set of channels. Changed on the
 * connection thread or under the control gate; workers read flags, state and the counters without it.
 * The status callback and its user data are replaced under cb_lock from any thread. */
typedef struct yv_ep {
  yv_ep_head head;
  uint16_t ctrl_port; /* host order; the TCP transports' */
  uint16_t domain_mask;
  yv_io_counters *counters[YV_MAX_DOMAINS]; /* per domain, worker_num records */
  struct yv_ep *self; /* a handle is valid while it is in the endpoint table and handle->self == handle */
  uint16_t ref;
  uint16_t msg_pos; /* bytes of the current control message assembled in msg_buf */
  uint8_t remote_dev_num;
  uint8_t remote_worker_num;
  uint8_t next_ch_id;
  uint8_t transport_type;
  uint8_t remote_transport_type;
  uint8_t sec_permitted;
  uint16_t remote_transport_mask;
  uint16_t open_worker;      /* 0xFFFF: opened outside a worker thread */
  bool accepted;             /* server side: accepted by a listening endpoint */
  bool negotiated;           /* the peer's load-balance message of this control connection was taken */
  uint64_t *first_fail_time; /* per worker; OpenConnection endpoints only */
  uint64_t *sec_use_time;
  pthread_spinlock_t lock; /* the channel list */
  uint64_t channel_count;
  yv_list channels;
  uint32_t holds; /* atomic: queued connects and joins that will read the endpoint (TCP transports) */
  yv_stamp_table *ch_table;
  void *lb_data;
  void *fc_data;
  struct yv_listen_ep *listen; /* the accepting one while it exists */
  struct sockaddr_in local;
  struct sockaddr_in remote;
  uint32_t state;      /* YV_EP_STATE_*; atomic, workers read it */
  uint32_t generation; /* atomic: moved by every clean-up of the control connection (yv_ep_generation) */
  uint64_t state_time; /* monotonic ns */
  uint64_t open_time;  /* monotonic ns */
  pthread_spinlock_t cb_lock;
  yv_conn_status_cb status_cb;
  void *status_ctx;
  yv_send_cb send_cb;
  uint8_t *msg_buf;   /* YV_CTRL_MSG_MAX */
  void *work_area[2]; /* YV_EP_WORK_AREA each; OpenConnection endpoints only */
  struct {
    yv_recv_cb cb;
    void *ctx;
  } * rx;           /* per worker */
  uint8_t *pending; /* control bytes the socket did not take yet */
  uint32_t pending_len;
  uint32_t pending_cap;
  uint32_t epoll_events; /* the registration's events while YV_EP_IN_EPOLL */
} yv_ep;

/* A listening endpoint of StartServer. */
typedef struct yv_listen_ep {
  yv_ep_head head;
  struct sockaddr_in addr; /* as StartServer was given it */
  yv_accept_cb accept_cb;
  void *user;
} yv_listen_ep;

/* The head of every transport's channel; the transports append their own fields. */
typedef struct yv_channel {
  yv_dev *dev;
  yv_ep *ep;
  uint8_t kind; /* YV_CH_* */
  uint8_t flags;
  uint8_t id;
  uint8_t domain;
  uint16_t tp_word;
  uint8_t tp_byte;
  uint8_t health_flags; /* YV_CH_FLAG_STAT_DUMPED and the marks the health checks read; atomic */
  uint32_t state;         /* YV_CH_STATE_* */
  uint32_t ep_generation; /* the endpoint's generation when the channel's connect was asked for */
  uint64_t loss_time;     /* library clock when the connection was last lost; 0 while connected */
  uint64_t state_time;    /* monotonic ns */
  const yv_transport_ops *ops;
  yv_list link; /* in the endpoint's channel list */
} yv_channel;

static inline uint16_t yv_ep_flags(const yv_ep *ep) {
  return __atomic_load_n(&ep->head.flags, __ATOMIC_ACQUIRE);
}
static inline void yv_ep_set_flags(yv_ep *ep, uint16_t f) {
  __atomic_or_fetch(&ep->head.flags, f, __ATOMIC_ACQ_REL);
}
static inline void yv_ep_clear_flags(yv_ep *ep, uint16_t f) {
  __atomic_and_fetch(&ep->head.flags, (uint16_t)~f, __ATOMIC_ACQ_REL);
}
static inline uint32_t yv_ep_state(const yv_ep *ep) { return __atomic_load_n(&ep->state, __ATOMIC_ACQUIRE); }
/* Which control connection of the endpoint is current: each clean-up of one moves it on. A channel records
 * the generation its connect was asked for under, so that a connect of a connection since reset, completing
 * late, is told from one of the connection now up. Any thread. */
static inline uint32_t yv_ep_generation(const yv_ep *ep) {
  return __atomic_load_n(&ep->generation, __ATOMIC_ACQUIRE);
}

/* Workers (connection.c). */
int init_workers(yv_ctx *ctx);
void destroy_worker(yv_ctx *ctx);
/* Connection thread and its state (connection.c). */
int yv_init_connection(yv_ctx *ctx);
void yv_destroy_connection(yv_ctx *ctx);
/* Closes a connected TCP socket without losing what was written to it: shuts its sending side down (the
 * peer reads everything sent, then the end) and hands it to the connection thread, which drops what the
 * peer still sends until the peer ends its side or YV_LINGER_CLOSE_MS pass, and then closes it. Unread bytes
 * at close() would make the kernel reset the connection and discard what it still holds for the peer.
 * Without a running connection thread (or when the hand-over fails) it drains what is there at once, boundedly,
 * and closes. Any thread. */
void yv_linger_close(yv_ctx *ctx, int fd);
enum { YV_LINGER_CLOSE_MS = 10000 };
/* One batch of connection-thread events and the periodic work after it, under the gate. */
int yv_proc_connection_event(yv_ctx *ctx, struct epoll_event *events, int count);

/* The endpoint a handle names while it is a live entry of the endpoint table, else NULL. */
yv_ep *yv_ep_from_handle(yv_ctx *ctx, uint64_t handle);
int ep_transfer_state(yv_ctx *ctx, yv_ep *ep, int event);
int ep_enter_state(yv_ep *ep, uint32_t state);
void yv_ep_state_timeout_proc(yv_ctx *ctx);
void close_connection_internal(yv_ctx *ctx, yv_ep *ep);
void reset_connection_internal(yv_ctx *ctx, yv_ep *ep);
int channel_enter_state(yv_channel *ch, uint32_t state);
void channel_notify_state_change(yv_channel *ch, uint32_t old_state, uint32_t new_state);
int channel_transfer_state(yv_channel *ch, int event, void *arg);
/* At least ms milliseconds of the monotonic clock have passed since stamp_ns. */
bool is_state_timeout(uint64_t stamp_ns, uint64_t ms);
/* The monotonic clock (with the test offset) in nanoseconds; 0 when it cannot be read. */
uint64_t yv_mono_ns(void);
/* Logs "ep 0x.. local: a:p, remote: a:p. " and the formatted text at level info. */
void yv_print_ep_ip(const char *function, const char *file, int line, const yv_ep *ep, const char *format,
                    ...) __attribute__((format(printf, 5, 6)));
#define print_ep_ip(ep, ...) yv_print_ep_ip(__func__, __FILE__, __LINE__, (ep), __VA_ARGS__)

int add_ep_to_epoll(yv_ctx *ctx, yv_ep *ep, bool read);
int modify_ep_in_epoll(yv_ctx *ctx, yv_ep *ep);
int del_ep_from_epoll(yv_ctx *ctx, yv_ep *ep);

/* ---- control messages (connection.c) ---------------------------------------------------------------- */

#define YV_CTRL_MAGIC "KWSTACK" /* with its terminating zero: 8 bytes */
#define YV_CTRL_HDR_LEN 16

enum {
  YV_CTRL_LB = 0,
  YV_CTRL_SEC_CHANNEL = 1,
  YV_CTRL_CH_NEGO = 2,
  YV_CTRL_CH_RESET = 3,
  YV_CTRL_CH_NOT_FOUND = 4,
  YV_CTRL_KEEPALIVE = 7,
};

/* Whole control messages to the peer; -1 when the endpoint is not connected or the message cannot be sent
 * (the endpoint is then in the error state). */
int yv_ep_send(yv_ctx *ctx, yv_ep *ep, const uint8_t *msg, uint32_t len);
int yv_send_lb_msg(yv_ctx *ctx, yv_ep *ep);
int yv_send_channel_msg(yv_ctx *ctx, yv_channel *ch, int type);
int yv_send_lb_sec_channel_msg(yv_ctx *ctx, yv_ep *ep, int op);
int yv_send_ep_keepalive_msg(yv_ep *ep);
/* Takes the bytes of one read from the endpoint's control socket: assembles, checks and processes every
 * complete message. */
void yv_ep_recv(yv_ctx *ctx, yv_ep *ep, const uint8_t *data, size_t len);

/* ---- statistics (transport.c) ----------------------------------------------------------------------- */

/* The worker section of YvDumpStat; the bytes written. */
int dump_worker_stat(yv_ctx *ctx, yv_worker *worker, char *buf, int len);
/* Appends one line; a line that does not fit whole ends the dump, which then counts the whole buffer. */
bool yv_dump_line(char *buf, int len, int *used, const char *format, ...) __attribute__((format(printf, 4, 5)));
/* YvDumpStat's text for a caller that holds the control gate; the bytes written. */
int yv_dump_stat_gated(yv_ctx *ctx, char *buf, int len);

#ifdef __cplusplus
}
#endif
