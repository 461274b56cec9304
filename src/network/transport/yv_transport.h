/* yv_transport.h: the public interface of the transport library, the message transport under the network
 * layer. It declares the records that cross the interface (field order and widths are part of the
 * interface) and the 33 public functions; nothing else of the library is visible to its users.
 *
 * Results: 0 or a negative library code in -1700..-1761 unless a function says otherwise; connection
 * handles are 64-bit values (0 = none); worker ids and sub-queues are 16-bit.
 *
 * Threading: the control functions (YvInit, YvExit, YvSet, YvWorkerInit/Exit, Open/Close/ResetConnection,
 * Start/StopServer, the memory registrations) are serialised inside the library and may be called from any
 * thread. The data path (SendMessage, PollCompletion, ReturnMem) runs on the worker's own thread, one thread
 * per worker id; a buffer domain (yv_buf_*) is used by one thread at a time. Callbacks run inside
 * PollCompletion on the worker's thread, except connection-status and accept callbacks, which may run on the
 * library's connection thread. Status and accept callbacks run while the library holds its control lock:
 * they must not call the control functions (they may call RegisterConnStatusCallback and GetConnInfo).
 */
#ifndef TARN_NETWORK_TRANSPORT_YV_TRANSPORT_H_
#define TARN_NETWORK_TRANSPORT_YV_TRANSPORT_H_

#include <stdarg.h>
#include <stdbool.h>
#include <stdint.h>
#include <sys/uio.h>
#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- process context ------------------------------------------------------------------------------ */

/* InitOptions mask bits: a field is read only when its bit is set; otherwise its default applies. */
#define YV_OPT_WORKER_NUM 0x1u        /* required */
#define YV_OPT_DOMAINS 0x2u           /* domain_num and domains; required */
#define YV_OPT_META_BLOCK 0x4u        /* default 256 */
#define YV_OPT_RAW_LEN 0x8u           /* default 16896 */
#define YV_OPT_TRANSPORT 0x10u        /* default YV_TRANSPORT_RC */
#define YV_OPT_MAX_SEND_SGE 0x20u     /* default 6 */
#define YV_OPT_MAX_RECV_SGE 0x40u     /* default 2 */
#define YV_OPT_MAX_IO_PER_BATCH 0x80u /* default 64 */
#define YV_OPT_MAX_MR_NUM 0x100u      /* default 128, at most 2048 */
#define YV_OPT_IP_ADDR_NUM 0x200u     /* with YV_OPT_IP_ADDR; both required */
#define YV_OPT_IP_ADDR 0x400u
#define YV_OPT_HEALTH_CB 0x800u
#define YV_OPT_POLLER_STATS 0x1000u
#define YV_OPT_DISPATCHER_CPU 0x2000u   /* default 255 */
#define YV_OPT_SQ_DEPTH 0x4000u         /* default 4096 */
#define YV_OPT_RQ_DEPTH 0x8000u         /* default 4096 */
#define YV_OPT_TX_CQ_DEPTH 0x10000u     /* default 65536 */
#define YV_OPT_RX_CQ_DEPTH 0x20000u     /* default 65536 */
#define YV_OPT_ULEX_CPU 0x80000u        /* required with YV_TRANSPORT_ULEX */
#define YV_OPT_ULEX_INIT_DPDK 0x100000u /* required with YV_TRANSPORT_ULEX */
#define YV_OPT_TCP_CROSS_COMM 0x200000u

/* Transport mask bits (InitOptions.transport, ConnOptions.transport_mask). */
#define YV_TRANSPORT_RC_MASK 0x1u
#define YV_TRANSPORT_XRC_MASK 0x2u
#define YV_TRANSPORT_ULEX_MASK 0x4u
#define YV_TRANSPORT_POSIX_MASK 0x8u

#define YV_MAX_WORKERS 32
#define YV_MAX_DOMAINS 4
#define YV_MAX_IP_ADDRS 16

/* Service types of domains and workers. */
#define YV_SERVICE_CLIENT 1
#define YV_SERVICE_SERVER 2

/* One buffer domain's traffic class. */
typedef struct yv_domain_opt {
  uint8_t priority;     /* 0 normal, 1 high */
  uint8_t fc_enable;    /* flow control on (1) or off (0) */
  uint8_t service_type; /* YV_SERVICE_CLIENT or YV_SERVICE_SERVER */
  uint8_t reserved;
  uint32_t io_depth; /* not 0 */
} yv_domain_opt_t;

typedef struct InitOptions {
  uint32_t worker_num; /* 1..32 */
  uint32_t domain_num; /* 1..4 */
  uint32_t meta_block; /* more than 128 and a multiple of 8 */
  uint32_t raw_len;
  uint8_t transport; /* YV_TRANSPORT_*_MASK bits; RC and XRC together are refused */
  uint8_t max_send_sge;
  uint8_t max_recv_sge;
  uint16_t max_io_per_batch;
  uint16_t max_mr_num;
  uint32_t ip_addr_num;                 /* 1..16, one device per address */
  uint8_t ip_addr[YV_MAX_IP_ADDRS][16]; /* IPv4 in the first 4 bytes, network byte order */
  yv_domain_opt_t domains[YV_MAX_DOMAINS];
  void (*health_cb)(int event, void* context);
  uint32_t dispatcher_cpu;
  uint16_t sq_depth;
  uint16_t rq_depth;
  uint16_t tx_cq_depth;
  uint16_t rx_cq_depth;
  uint8_t reserved;
  uint8_t init_dpdk; /* the ulex transport initialises DPDK itself */
  const char* cpu;   /* comma-separated core list of the ulex transport */
} InitOptions;

/* Run-time options of YvSet; mask bit 0x1 selects poller_stats. */
typedef struct SetOptions {
  uint32_t poller_stats; /* non-zero: per-poller latency statistics on */
} SetOptions;

/* Message limits of the running transport. */
typedef struct TransInfo {
  uint16_t max_send_sge; /* segments of a message sent directly */
  uint16_t max_seg_num;  /* segments of a rendezvous message: (raw_len - 88) / 160 */
  uint32_t raw_len;      /* the largest message sent directly */
} TransInfo;

int YvInit(InitOptions* options, uint32_t mask);
void YvExit(void);
int YvSet(SetOptions* options, uint32_t mask);
int GetTransInfo(TransInfo* info);

/* ---- workers and connections ------------------------------------------------------------------------ */

typedef struct WorkerInitOptions {
  uint16_t service_type; /* bit 0 client, bit 1 server */
} WorkerInitOptions;

/* An IPv4 endpoint: the address in the first 4 bytes of `ip`, address and port in network byte order. */
typedef struct EntityAddrT {
  uint8_t ip[16];
  uint16_t port;
} EntityAddrT;

typedef struct ConnOptions {
  uint16_t shared;         /* 1 shared (reused for the same address and port), 0 dedicated */
  uint16_t transport_mask; /* exactly one YV_TRANSPORT_*_MASK bit */
} ConnOptions;

/* Status codes of the connection-status callback. */
#define YV_CONN_AVAILABLE 0
#define YV_CONN_UNAVAILABLE 1
#define YV_CONN_ERROR 2
#define YV_CONN_SERVER_CLOSING 3

typedef int (*yv_conn_status_cb)(void* context, uint64_t conn, int status);
typedef int (*yv_accept_cb)(uint64_t conn, void* unused, int zero, void* user);

int YvWorkerInit(uint16_t worker, WorkerInitOptions* options);
int YvWorkerExit(uint16_t worker);
/* The connection handle, 0 on failure. */
uint64_t OpenConnection(EntityAddrT* addr, ConnOptions* options, yv_conn_status_cb status_cb, void* context);
int CloseConnection(uint64_t conn);
int ResetConnection(uint64_t conn);
int RegisterConnStatusCallback(uint64_t conn, yv_conn_status_cb status_cb, void* context);
int StartServer(EntityAddrT* addr, int server_worker_num, yv_accept_cb accept_cb, void* user);
int StopServer(EntityAddrT* addr);

/* ---- data path and registered memory ---------------------------------------------------------------- */

/* One message: its segments, header segment first. */
typedef struct BufVectorT {
  struct iovec* iov;
  int32_t iov_num;
} BufVectorT;

/* Per-message send parameters. */
typedef struct Mode {
  uint8_t mode;              /* not read by the library core */
  uint8_t priority;          /* channel priority: 0 normal, 1 high */
  uint16_t remote_sub_queue; /* the peer's worker that should receive the message */
} Mode;

/* Both ends of a connection. */
typedef struct ConnInfo {
  EntityAddrT remote;
  EntityAddrT local;
} ConnInfo;

/* Region flags of RegisterMem. */
#define YV_MR_META_RX 0x01
#define YV_MR_META_TX 0x02
#define YV_MR_RAW_RX 0x04
#define YV_MR_RAW_TX 0x08
#define YV_MR_BUF 0x10
#define YV_MR_ON_DEMAND 0x20

typedef void (*yv_send_cb)(uint64_t conn, void* ctx, uint32_t ret);
typedef void (*yv_recv_cb)(uint64_t conn, uint16_t sub_queue, uint8_t channel_priority, BufVectorT* msgs,
                           int count, void* context);

/* The first segment of every message starts a meta block (InitOptions.meta_block bytes) of a region
 * registered for meta data: the application's header goes into its first meta_block - 128 bytes, the library
 * keeps its send and receive descriptors in the last 128, so the whole block must be writable memory even
 * when the segment's length counts only the header.
 *
 * Posts up to 64 messages; *sent gets how many were posted before the first failure. -1706: a bad handle,
 * worker or count (nothing sent); -1707: the worker is not initialised; -1751: the connection is in error;
 * -1739: it has not been usable yet; -1719: no channel can carry a message. */
int SendMessage(uint64_t conn, uint16_t worker, BufVectorT* msgs, int num, Mode* mode, void* ctx, int* sent);
/* The work done. */
int PollCompletion(uint16_t worker, int service_type, int channel_priority, int num);
/* Gives a received message (header segment first) back to the library, once. A message that is not one the
 * library delivered, or one given back again, is logged and left alone. */
void ReturnMem(BufVectorT* msg);
int RegisterSendCallback(uint64_t conn, yv_send_cb send_cb);
int RegisterReceiveCallback(uint64_t conn, uint16_t sub_queue, yv_recv_cb recv_cb);
int RegisterConnectionRxContext(uint64_t conn, uint16_t sub_queue, void* context);
int GetConnInfo(uint64_t conn, ConnInfo* info);
/* The region id (0 or more) or a negative code. */
int RegisterMem(void* addr, uint64_t len, int flags);
int UnRegisterMem(int id);
/* The first of three region ids (receive meta, receive raw, buffer memory) or a negative code. */
int RegisterMems(void* addr, uint64_t size);
int UnRegisterMems(int id);

/* ---- statistics ------------------------------------------------------------------------------------ */

/* The number of bytes written into buf. */
int YvDumpStat(char* buf, int len);
int YvDumpWorkerStat(char* buf, int len);

/* ---- buffer domains -------------------------------------------------------------------------------- */

struct yv_buf_chunk;

/* A buffer carved from a domain's chunk. */
typedef struct yv_buf {
  void* addr;
  uint32_t len; /* the size asked for; the carved area is a multiple of 64 bytes */
  uint32_t reserved;
  struct timespec alloc_time; /* CLOCK_MONOTONIC */
  uint64_t user_tag;          /* the value given to yv_buf_get */
  int32_t domain_id;
  struct yv_buf_chunk* chunk;
} yv_buf_t;

typedef struct yv_buf_stats {
  uint64_t cur_used; /* bytes in chunks now in use */
  uint64_t max_used; /* the peak of cur_used */
} yv_buf_stats_t;

/* NULL when no buffer can be had. */
yv_buf_t* yv_buf_get(int domain, uint32_t len, uint64_t user_tag);
/* NULL is ignored; runs on the thread that holds the buffer's domain. */
void yv_buf_put(yv_buf_t* buf);
int yv_buf_stats_dump(yv_buf_stats_t* stats);
/* A free domain id, or -1. */
int yv_domain_id_alloc(void);
void yv_domain_id_free(int id);

/* ---- logging --------------------------------------------------------------------------------------- */

/* Receives every log line: levels 0 trace .. 5 fatal, full source file names. */
typedef int (*yv_log_handler)(const char* function, const char* file, int line, int level, const char* format,
                              va_list args);

void EnableNetLog(bool enable);
void SetNetLogLevels(int level);
void SetNetLogHandler(yv_log_handler handler);

#ifdef __cplusplus
}
#endif

#endif /* TARN_NETWORK_TRANSPORT_YV_TRANSPORT_H_ */
