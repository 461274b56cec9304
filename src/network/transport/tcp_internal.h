/* tcp_internal.h: what the two TCP transports (ulex over the user-space stack, POSIX over kernel sockets)
 * share: the io header that frames every message on a data channel, the per-worker TCP state, the channel
 * record, the setup record of the load-balance negotiation, channel sets, the per-worker job ring and the
 * send and receive machinery (tcp_transport.c). A transport plugs its socket calls in through tcp_io_ops.
 *
 * Threading: a data channel belongs to one worker. Its send queue, receive state, descriptor pools and lists
 * are touched only on that worker's thread. The connection thread creates first channels (POSIX), adds and
 * removes channels from their endpoints and frees them after a grace period; what it shares with the worker
 * is atomic (state, tcp_flow) or behind a spin lock that is never nested (channel-set updates, the job
 * overflow list, the channel registry). */
#pragma once

#include <stdbool.h>
#include <stdint.h>
#include <sys/uio.h>

#include "network/transport/internal.h"

#ifdef __cplusplus
extern "C" {
#endif

#define TCP_HDR_LEN 16
#define TCP_MAGIC 0x5A5AA5A5u
#define TCP_MAX_PENDING 32  /* records one channel may have queued */
#define TCP_FLUSH_AT 255    /* a worker queue longer than this is flushed inside post send */
#define TCP_FLUSH_SCAN 257  /* records one flush looks at */
#define TCP_READ_PASSES 64  /* read passes per input event */
#define TCP_POLL_EVENTS 128 /* events per epoll_wait */
#define TCP_DELIVER_MAX 64  /* deliveries per poll */
#define TCP_POOL_BURST 256  /* descriptors borrowed from a domain's ring at once */
#define TCP_POOL_KEEP 255   /* a local pool above this gives returns back to the ring */
#define TCP_JOB_RING 4096
#define TCP_MAX_DEVS 16
#define TCP_MAX_CH_PER_DEV 128
#define TCP_SETUP_LEN 452
#define TCP_SETUP_BODY 448
#define TCP_RECONNECT_MS 1000
#define TCP_RECONNECT_RUNS 1000
#define TCP_MAX_RETRIES 20
#define TCP_LAT_BUCKETS 14

/* The io header, little-endian on the wire (x86-64 only: the struct is the wire image). */
typedef struct __attribute__((packed)) TcpIoHdr {
  uint8_t ucSrcWorker;
  uint8_t ucDstWorker;
  uint8_t ucPrimary;
  uint8_t reserved;
  uint16_t usEpPort;
  uint16_t usMetaLen;
  uint32_t uiDataLen;
  uint32_t uiMagic;
} TcpIoHdr_t;

/* Channel flag word. */
enum {
  TCPF_RX_PENDING = 1u << 0,
  TCPF_TX_PARTIAL = 1u << 1,
  TCPF_TX_VISITED = 1u << 2,
  TCPF_CONNECTED = 1u << 3,
  TCPF_IN_SET = 1u << 4,
  TCPF_CLOSING = 1u << 5,
  TCPF_LISTEN = 1u << 6,
  TCPF_RX_WR = 1u << 7,
  TCPF_CLOSE_LOGGED = 1u << 9,
  TCPF_RD_ERR_LOGGED = 1u << 10,
  TCPF_HDR_ERR_LOGGED = 1u << 11,
  TCPF_BUF_ERR_LOGGED = 1u << 12,
  TCPF_RECYCLE_LOGGED = 1u << 13,
};

/* The head's flags byte: destroy_channel asked for the close (no reconnect). */
#define TCP_CH_DESTROY_REQUESTED 0x08
/* The head's flags byte: the channel's deferred free is queued. */
#define TCP_CH_FREE_QUEUED 0x10

/* Latency histogram kinds. */
enum { TCP_LAT_TX_SEND = 0, TCP_LAT_TX_DONE = 1, TCP_LAT_RX_RECV = 2, TCP_LAT_RX_DONE = 3 };

struct tcp_io_ops;

/* One data channel or listening socket. head.tp_byte is the primary flag; head.flags keeps the destroy bit
 * and the health checks' bits. Fields below `worker` belong to the worker's thread once the channel is
 * published, except state (head, atomic). */
typedef struct TcpSock {
  yv_channel head;
  const struct tcp_io_ops *io;
  yv_worker *worker;
  int fd;      /* POSIX: the socket, -1: none */
  int epfd;    /* POSIX: the epoll instance it is registered in */
  void *sock;  /* ulex: the stack socket, NULL: none */
  void *group; /* ulex: the socket group it is registered in */
  uint16_t local_wrk;
  uint16_t remote_wrk; /* 0xFFFF until known */
  uint16_t tcp_flags;
  uint16_t retries;
  uint16_t snd_error_cnt;
  uint16_t hdr_cnt;
  uint8_t hdr[TCP_HDR_LEN];
  struct iovec *iov;       /* two entries: meta, data; advanced by partial reads */
  struct iovec *iov_saved; /* the same two as attached */
  int iov_cnt;
  uint32_t rx_received;
  uint32_t rx_prev;
  struct sockaddr_in peer; /* accepted channels: the peer's address */
  uint64_t pending;
  uint64_t sndIO;
  uint64_t recvIO;   /* atomic: read by the deferred free */
  uint64_t returnIO; /* atomic */
  uint64_t created;  /* monotonic ns */
  uint32_t close_jobs; /* atomic: close requests queued on the worker's job ring, which the free waits for */
  yv_list registry;  /* every channel of the transport, for the exit */
  yv_list connecting; /* ulex: in the worker's connecting list until the stack reports the connection */
} TcpSock_t;

/* A worker's local pool of free receive descriptors. */
typedef struct TcpPool {
  pthread_spinlock_t lock; /* initialised, not taken: the pool is the worker's */
  uint64_t count;
  yv_list list;
} TcpPool_t;

/* The per-worker TCP state of one transport. */
typedef struct TcpWrkPriv {
  int epfd[YV_MAX_DOMAINS]; /* 0 or less: none */
  uint8_t server_domain;
  uint8_t client_domain;
  uint16_t listen_port;
  uint32_t borrow_wr_cnt;
  uint32_t tcp_flow; /* atomic: first connects count on the connection thread */
  uint64_t tx_io_queued_cnt;
  uint64_t tx_io_done_cnt;
  uint64_t rx_io_queued_cnt;
  uint64_t rx_io_done_cnt;
  uint64_t rx_drop_io_cnt;
  uint64_t tx_drop_io_cnt;
  yv_ring *msg_ring;
  pthread_spinlock_t overflow_lock;
  yv_list overflow; /* jobs the ring had no room for */
  yv_list tx_list;
  yv_list done_list;
  yv_list reconnects;
  yv_list completed[YV_MAX_DOMAINS];
  TcpPool_t pools[YV_MAX_DOMAINS];
  pthread_spinlock_t inflight_lock;
  uint64_t inflight_rx_wr;
  yv_list inflight;
  TcpSock_t *listen[TCP_MAX_DEVS];
  uint64_t lat[4][TCP_LAT_BUCKETS];
  /* The ulex transport's fields (unused by POSIX). */
  void *sock_ctx;             /* the stack context of the worker's CPU */
  const void *net_impl;       /* the socket layer's "phtcp" table */
  const char *pci_allow;      /* the context's PCI allow list, or NULL */
  void *groups[YV_MAX_DOMAINS];
  uint16_t core;              /* 0xFFFF: not bound */
  cpu_set_t cores;            /* the CPUs of the core list */
  yv_list connecting;
} TcpWrkPriv_t;

/* One posted message, from post send to completion dispatch. */
typedef struct TcpTxIo {
  yv_list link;
  TcpSock_t *channel;
  yv_send_desc *tx_desc;
  uint32_t domain;
  int32_t status;
  uint64_t sent;
  uint64_t total;
  struct iovec *iov;
  int iov_cnt;
  int orig_cnt;
  uint64_t t_post;
  uint64_t t_written;
  struct iovec orig_iov[];
} TcpTxIo_t;

/* The channels between one local and one remote worker in one table. */
typedef struct TcpChSet {
  uint32_t mode;
  uint16_t dev_rr;
  uint16_t dev_cnt;
  uint32_t dev_mask;
  uint16_t dev_list[TCP_MAX_DEVS];
  uint16_t ch_rr[TCP_MAX_DEVS];
  uint16_t ch_cnt[TCP_MAX_DEVS];
  TcpSock_t *ch[TCP_MAX_DEVS][TCP_MAX_CH_PER_DEV];
} TcpChSet_t;

/* A connect (first or again). */
typedef struct TcpConnReq {
  yv_list link;
  yv_ctx *ctx;
  yv_ep *ep;
  yv_dev *dev; /* preferred; NULL on a first connect */
  uint64_t created;
  uint32_t generation; /* the endpoint's when the first connect of the channel was asked for */
  uint16_t retries;
  uint16_t local_wrk;
  uint16_t remote_idx;
  uint16_t polls;
  uint8_t domain;
  uint8_t primary;
} TcpConnReq_t;

typedef void (*tcp_job_fn)(void *arg);

/* What differs between the two TCP transports. */
typedef struct tcp_io_ops {
  uint8_t type;    /* YV_TRANSPORT_* */
  uint8_t kind;    /* YV_CH_ULEX or YV_CH_POSIX */
  uint8_t priv;    /* YV_PRIV_* */
  uint8_t rx_kind; /* receive descriptor kind: 9 ulex, 10 POSIX */
  const char *name;
  const yv_transport_ops *ops;
  /* A closed channel's record outlives its close by at least this long: the stack may still name it. */
  uint32_t free_wait_ms;
  ssize_t (*writev)(TcpSock_t *s, struct iovec *iov, int cnt);
  ssize_t (*recv)(TcpSock_t *s, void *buf, size_t len);
  ssize_t (*readv)(TcpSock_t *s, struct iovec *iov, int cnt);
  void (*close)(yv_ctx *ctx, TcpSock_t *s);
  /* Takes the socket out of polling and closes it (the channel then has none). */
  void (*close_sock)(TcpSock_t *s);
  /* Connects the channel a request describes; the request stays the caller's. */
  void (*connect)(yv_ctx *ctx, TcpConnReq_t *r);
} tcp_io_ops;

static inline TcpWrkPriv_t *tcp_wrk_priv(const yv_worker *wk, int priv) {
  return wk != NULL ? (TcpWrkPriv_t *)wk->priv[priv] : NULL;
}
static inline bool tcp_has_sock(const TcpSock_t *s) { return s->fd >= 0 || s->sock != NULL; }
static inline uint32_t tcp_state(const TcpSock_t *s) {
  return __atomic_load_n(&s->head.state, __ATOMIC_ACQUIRE);
}
static inline bool tcp_cas_state(TcpSock_t *s, uint32_t from, uint32_t to) {
  bool ok = __atomic_compare_exchange_n(&s->head.state, &from, to, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
  if (ok) s->head.state_time = yv_mono_ns();
  return ok;
}

/* ---- send path -------------------------------------------------------------------------------------- */
int tcp_post_send(yv_ctx *ctx, yv_worker *wk, TcpSock_t *s, yv_send_desc *desc, BufVectorT *msg, Mode *mode);
void tcp_tx_flush(yv_ctx *ctx, yv_worker *wk, TcpWrkPriv_t *tp);
void tcp_tx_done_dispatch(yv_ctx *ctx, yv_worker *wk, TcpWrkPriv_t *tp);
/* Moves every queued record of the channel to the done list with status -1729. */
void tcp_tx_cancel(TcpWrkPriv_t *tp, TcpSock_t *s);
/* The bucket of a duration in nanoseconds. */
int tcp_lat_bucket(uint64_t ns);
/* The statistics dump hooks (kind 12) of the two transports. */
int tcp_dump_worker_hook(void *a, void *b, void *c, void *d, void *e);
int ulex_dump_worker_hook(void *a, void *b, void *c, void *d, void *e);

/* ---- receive path ----------------------------------------------------------------------------------- */
/* Moves up to 256 descriptors of domain d into the worker's pool; how many. */
int tcp_pool_setup(yv_ctx *ctx, TcpWrkPriv_t *tp, int d);
/* Gives the pool of d back to the domain's ring. */
void tcp_pool_release(yv_ctx *ctx, TcpWrkPriv_t *tp, int d);
/* Gives every in-flight descriptor back to its domain's ring. */
void tcp_inflight_release(yv_ctx *ctx, TcpWrkPriv_t *tp);
/* The read loop of one input event on a data channel. */
void tcp_read_channel(yv_ctx *ctx, yv_worker *wk, TcpWrkPriv_t *tp, TcpSock_t *s);
/* Delivers completed messages of domain d; how many. */
int tcp_deliver(yv_ctx *ctx, yv_worker *wk, TcpWrkPriv_t *tp, int d, int budget);
/* Delivers, one by one, the completed messages of one channel (its close). */
void tcp_deliver_channel(yv_ctx *ctx, yv_worker *wk, TcpWrkPriv_t *tp, TcpSock_t *s);
int tcp_return_rx(yv_ctx *ctx, yv_worker *wk, yv_rx_desc *desc, BufVectorT *msg);

/* ---- channels, sets, jobs --------------------------------------------------------------------------- */
int tcp_setup_msg(yv_ctx *ctx, const tcp_io_ops *io, int msg_type, void *buf, yv_ep *ep);
int tcp_process_msg(yv_ctx *ctx, int msg_type, const void *rec, yv_ep *ep);
/* The remote setup slot a connect reads (NULL: none). */
const uint8_t *tcp_remote_setup(const yv_ep *ep, int primary);
int tcp_chset_update(TcpSock_t *s, bool add);
yv_channel *tcp_select_channel(yv_ctx *ctx, yv_worker *wk, yv_ep *ep, void *set);
int tcp_post_job(yv_worker *wk, int priv, tcp_job_fn fn, void *arg);
void tcp_run_jobs(TcpWrkPriv_t *tp);
/* The exit's run of every worker's queued jobs of one transport (priv: YV_PRIV_*), on the exiting thread
 * while the endpoints still exist (yv_transport_ops.exit_run_jobs). */
void tcp_exit_run_jobs(yv_ctx *ctx, int priv);
/* Runs the worker's remaining jobs, frees its job ring and locks and forgets its in-flight descriptors. */
void tcp_wrk_priv_release(TcpWrkPriv_t *tp);
/* Runs fn(ptr, byte) on the connection thread (at once on it while the context goes away); -1 when the
 * request could not be queued, and fn will then not run. */
int tcp_conn_thread_call(yv_ctx *ctx, void *ptr, void (*fn)(void *, uint8_t), uint8_t byte);
/* The channel-added (1) and channel-removed (0) requests, on the connection thread. */
void tcp_ch_add_or_del(void *arg, uint8_t added);
/* Fills a fresh channel record; generation: the endpoint's its connect was asked for under (0 without one). */
void tcp_sock_fill(TcpSock_t *s, const tcp_io_ops *io, yv_dev *dev, yv_ep *ep, uint32_t generation, yv_worker *wk,
                   int domain, int primary);
/* The channel registry: every live record, so that the exit can close and free what is left. */
void tcp_registry_add(TcpSock_t *s);
void tcp_registry_del(TcpSock_t *s);
/* Closes the socket of every registered channel of the transport. */
void tcp_registry_close_socks(const tcp_io_ops *io);
/* Closes the socket of every registered channel and frees the records no deferred free will reach. */
void tcp_registry_exit(const tcp_io_ops *io);
int tcp_registry_init(void);
/* The deferred free of a closed channel. */
void tcp_delay_free(void *arg);
int tcp_transfer_ch_state(yv_channel *ch, int event, void *arg);
/* ch_ctrl: whether every message the channel delivered is back (the health checks ask). */
int tcp_ch_ctrl(yv_ctx *ctx, int op, yv_channel *ch, void *arg);
/* The CONNECTED bit and state of a channel whose socket reports its connection; the endpoint hears of it
 * on the connection thread. */
void tcp_mark_connected(yv_ctx *ctx, TcpSock_t *s);
/* create_channel of both transports: the control connection's port, then a full connection from every
 * local worker (each_wrk(ctx, ep, worker, domain, primary)); workers not yet initialised get theirs once
 * they are. */
typedef void (*tcp_each_wrk_fn)(yv_ctx *ctx, yv_ep *ep, uint16_t wrk, int domain, int primary);
yv_channel *tcp_create_channel(yv_ctx *ctx, yv_ep *ep, int domain, int primary, bool skip_closing,
                               tcp_each_wrk_fn each_wrk);
/* The close of a data channel on its worker's thread (the transport's own steps around it are its own). */
void tcp_close_channel(yv_ctx *ctx, TcpSock_t *s);
/* destroy_channel of both transports. */
int tcp_destroy_channel(yv_ctx *ctx, yv_channel *ch, const tcp_io_ops *io);
/* The due delayed reconnects of a worker, once per poller run. */
void tcp_run_reconnects(yv_ctx *ctx, TcpWrkPriv_t *tp, const tcp_io_ops *io);
/* Frees the delayed reconnects of a worker that stops polling. */
void tcp_drop_reconnects(TcpWrkPriv_t *tp);
/* A connect queued on a worker holds its endpoint (yv_ep.holds) from before it is queued until it has run
 * or been dropped; the release reaches the connection thread behind the request of the channel the connect
 * made to join the endpoint, whose channel list keeps it from then on. */
void tcp_ep_hold(yv_ep *ep);
void tcp_ep_release(yv_ctx *ctx, yv_ep *ep);
/* Queues the request of channel s to join its endpoint (s->head.ep) under a hold of its own: a closed endpoint
 * with no channel yet is released at a tick, and the connection thread may tick before it runs a join, even
 * one it queued itself (a pass handles the ring only when the eventfd is among its events). -1 when the
 * request could not be queued: the channel must then not stay, naming an endpoint that never lists it (and
 * that may be freed while the channel still reads it); the caller discards it. Everything a close of the
 * channel undoes must be done, the join queued included, before the channel's worker can see an event of
 * it: a close that came first would queue the channel's leave before its join. */
int tcp_ch_join(yv_ctx *ctx, TcpSock_t *s);
/* Takes a channel that never joined its endpoint out of its set, closes its socket and hands the record to
 * the deferred free (a worker may have picked the channel meanwhile). */
void tcp_discard_channel(yv_ctx *ctx, TcpSock_t *s);
/* The remote address and port a connect over device dev takes: the first remote device address that
 * route_ok accepts, the listen port and id of remote worker i; false when none routes. */
bool tcp_connect_target(const yv_ep *ep, const uint8_t *setup, uint16_t remote_idx,
                        bool (*route_ok)(const yv_dev *dev, uint32_t remote, void *arg), const yv_dev *dev,
                        void *arg, uint32_t *remote, uint16_t *port, uint16_t *remote_wrk);
/* The local device of a connect: the preferred one when its link is up, else round robin from the counter
 * *rr over the context's devices until one is up (the last tried when none is); NULL without devices. */
yv_dev *tcp_pick_dev(yv_ctx *ctx, uint8_t *rr, yv_dev *preferred, bool (*link_up)(yv_dev *dev, void *arg),
                     void *arg);
/* A request to run on the connection thread: sets the endpoint's keepalive-due flag. */
void tcp_enable_keepalive(void *arg, uint8_t byte);

/* ---- the POSIX transport (posix_tcp_transport.c) --------------------------------------------------- */
/* Whether the kernel routes remote (IPv4, network order) out of the interface named ifname. */
bool PosixGetRouteOutIf(const char *ifname, uint32_t remote);
/* The channel made, or NULL; generation: the endpoint's the connect was first asked for under. Once its socket
 * is polled its worker may close it and the deferred free take it, so a caller on another thread only tests the
 * result. */
TcpSock_t *PosixConnectChannel(yv_ctx *ctx, yv_dev *preferred, yv_ep *ep, uint32_t generation, uint16_t remote_idx,
                               uint16_t local_wrk, uint16_t retries, int domain, int primary);
void PosixCloseChannel(yv_ctx *ctx, TcpSock_t *s);

/* ---- the ulex transport's start-up (ulex_tcp_transport.c) ------------------------------------------- */
/* The CPU set of a core list: its first character skipped, then decimal numbers separated by commas
 * (numbers above 1023 ignored). */
void ulex_parse_core_list(const char *list, cpu_set_t *set);
/* The smallest address width of the Intel IOMMUs under the sys root, or 0 when none is readable. */
int ulex_iommu_min_width(void);
/* The EAL argument vector (NULL-terminated, *argc entries), or NULL when an argument cannot be formatted.
 * pci_allow: comma-terminated addresses, or NULL. Free with ulex_free_argv. */
char **ulex_build_eal_argv(const char *corelist, const char *pci_allow, bool vfio_noiommu, int iommu_width,
                           int pid, int *argc);
void ulex_free_argv(char **argv, int argc);
/* Appends to allow (cap bytes, comma-terminated entries) the PCI addresses of interface ifname (its bond
 * slaves when master) that are also in rdma_list; how many were added, or -1 when the bond file is missing. */
int ulex_allow_for_interface(const char *ifname, bool master, const char *rdma_list, char *allow, size_t cap);
/* The PCI addresses of the RDMA devices under the sys root, comma-terminated, into list (1024 bytes). */
void ulex_rdma_bdf_list(char *list, size_t size);
/* The query of an interface's bus information (test seam; default the ethtool driver query). */
typedef int (*ulex_bus_info_fn)(const char *ifname, char *out, size_t size);
void ulex_set_bus_info_fn(ulex_bus_info_fn fn);
int UlexInitCtx(yv_ctx *ctx);
int UlexExitCtx(yv_ctx *ctx);
int UlexSendMessage(yv_ctx *ctx, yv_worker *wk, yv_channel *ch, yv_send_desc *desc, BufVectorT *msg, Mode *mode);
void UlexCloseChannel(yv_ctx *ctx, TcpSock_t *s);

#ifdef __cplusplus
}
#endif
