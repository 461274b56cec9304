/* The transport context: YvInit builds the one process-wide context step by step and undoes a failed build;
 * the exit sequence tears down whatever was built; the control gate serialises every control call; the
 * library's error texts, small public queries and statistics dumps.
 *
 * Threading: YvInit, the exit sequence and YvSet hold the gate exclusively, YvDumpStat holds it shared;
 * GetTransInfo, get_yv_ctx, get_wrk_idx and YvDumpWorkerStat take no lock and may race only with
 * YvInit/YvExit, which the caller orders. YvExit must not be called from the connection thread or under the
 * gate. Dumps read counters that workers change without a lock: a dump is a snapshot of moments close
 * together, not of one moment. */
#ifndef _GNU_SOURCE
#define _GNU_SOURCE
#endif
#include <arpa/inet.h>
#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "network/transport/internal.h"

/* Most of these stand in for an option whose mask bit is clear, and the field of InitOptions is
   then not consulted. YV_MAX_MR_NUM is a ceiling, not a default: a larger request is refused.
   YV_META_RESERVED bounds both the block length check and the descriptor offsets, so those must
   change together. */
enum {
  YV_DEFAULT_META_BLOCK = 256,
  YV_DEFAULT_RAW_LEN = 16896,
  YV_DEFAULT_MAX_SEND_SGE = 6,
  YV_DEFAULT_MAX_RECV_SGE = 2,
  YV_DEFAULT_MAX_IO_PER_BATCH = 64,
  YV_DEFAULT_MAX_MR_NUM = 128,
  YV_MAX_MR_NUM = 2048,
  YV_DEFAULT_DISPATCHER_CPU = 255,
  YV_DEFAULT_QUEUE_DEPTH = 4096,
  YV_DEFAULT_CQ_DEPTH = 65536,
  YV_REFILL_RING_SIZE = 128,
  YV_META_RESERVED = 128, /* send and receive descriptors at the end of every meta block */
};

/* Written with release order by YvInit and the exit sequence and read with acquire order through
   get_yv_ctx. NULL means there is no context. It is set before the context is completely built, so
   a non-NULL value alone does not prove that YvInit succeeded. */
static yv_ctx *g_yv_ctx;
/* Thread-specific slot holding the worker index plus one. The key lives from the first YvInit
   attempt until the exit sequence deletes it, and g_worker_key_valid tells whether it may be used
   at all. */
static pthread_key_t g_worker_key;
static bool g_worker_key_valid;
/* State of the control gate: 0 is free, a positive value counts the readers inside, and -1 marks
   one writer. */
static int32_t g_rpc_lock;

/* Holds the table of every transport type after yv_transport_init, selected or not. The context's
   own transports array has only the selected ones, so a NULL entry there means the type is not in
   use. */
const yv_transport_ops *g_transports_list[YV_TRANSPORT_NUM];
static const yv_transport_ops *g_test_transports[YV_TRANSPORT_NUM];

/* ---- error texts ------------------------------------------------------------------------------------ */

static const char *const g_err_str[] = {
    "YvInit is not called or init failed",
    "failed to allocate memory",
    "failed to open socket",
    "failed to bind socket",
    "failed to connect peer",
    "failed to listen socket",
    "input conn is not a valid connection ID",
    "input sub_queue is invalid",
    "no MR for data buffer",
    "too many MR registered",
    "ibv register MR failed",
    "YvInit is called twice",
    "worker number is not in valid range",
    "failed to open ibv context",
    "failed to alloc protection domain",
    "failed to create epoll fd",
    "failed to create completion queue",
    "failed to create pthread",
    "failed to post receive buffer",
    "no available channel",
    "worker not initialized",
    "failed to create rte_ring",
    "failed to init poller",
    "transport not available",
    "failed to create QP",
    "failed to modify QP state",
    "failed to open xrcd",
    "failed to create srq",
    "failed to get srqn",
    "connection closed when send msg",
    "device number is not in valid range",
    "failed to refill rx buffer in XRC SRQ",
    "failed to refill rx buffer in RC RQ",
    "failed attach scheduler",
    "operation not support",
    "query info failed",
    "no ipaddr info in init option",
    "no io depth info in init option",
    "failed to create wr pool",
    "conn is in initialization",
    "conn is in error",
    "invalid param",
    "SQ is full when post send failed",
    "failed to post send",
    "exceed capability of device",
    "iov_num exceed max_send_sge",
    "wr is not enough for fill wr when create channel",
    "failed send message by hardware",
    "no flow control credit to send message to remote subqueue",
    "sub queue id is bigger than remote worker number",
    "flow control sync buffer is not enough",
};

/* Codes run downwards from YV_ERR_NOT_INIT, so the distance from it is the index: the code ten
   below it selects entry 10, "ibv register MR failed". The table order is therefore part of the
   error numbering, and a new text belongs at the end. Codes outside the table get the generic
   text, never NULL. */
const char *TransportErrToStr(int code) {
  int idx = YV_ERR_NOT_INIT - code;
  if (idx < 0 || idx >= (int)(sizeof(g_err_str) / sizeof(g_err_str[0]))) return "unknown transport error";
  return g_err_str[idx];
}

/* ---- test seams ------------------------------------------------------------------------------------- */

static char g_sys_root[1024];

/* NULL or an empty root makes yv_sys_path return paths unchanged. A root longer than 1023
   characters is cut without a report. */
void yv_set_sys_root(const char *root) {
  snprintf(g_sys_root, sizeof(g_sys_root), "%s", root != NULL ? root : "");
}

/* Prefixes the path with the configured root. A result that does not fit with its terminator gives
   -1, and out then holds a cut path that must not be used. */
int yv_sys_path(char *out, size_t size, const char *path) {
  int n = snprintf(out, size, "%s%s", g_sys_root, path);
  return n < 0 || (size_t)n >= size ? -1 : 0;
}

/* The replacement is looked up by transport_table during YvInit, so it has to be set before that
   call; a running context keeps the tables it already took. NULL brings the built-in table back,
   and a type out of range is ignored. */
void yv_transport_set_test_ops(int type, const yv_transport_ops *ops) {
  if (type >= 0 && type < YV_TRANSPORT_NUM) g_test_transports[type] = ops;
}

/* ---- the control gate ------------------------------------------------------------------------------- */

void rpc_read_lock(void) {
  /* Readers enter by raising the count from v to v + 1, and only while no writer holds the gate.
     If another thread changed the value after the load, the exchange fails and the loop reads it
     afresh. The acquire order makes the last writer's changes visible. */
  uint32_t spins = 0;
  for (;;) {
    int32_t v = __atomic_load_n(&g_rpc_lock, __ATOMIC_RELAXED);
    if (v < 0) {
      yv_spin_pause(&spins);
      continue;
    }
    if (__atomic_compare_exchange_n(&g_rpc_lock, &v, v + 1, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED))
      return;
  }
}

/* Must pair with exactly one rpc_read_lock, because an extra call would take the count to -1,
   which reads as a writer holding the gate. */
void rpc_read_unlock(void) { __atomic_sub_fetch(&g_rpc_lock, 1, __ATOMIC_RELEASE); }

/* A writer enters only from 0, so it waits for all readers and any other writer to leave. The gate
   is not recursive: a thread that already holds it in either mode and calls this spins forever. */
void rpc_write_lock(void) {
  uint32_t spins = 0;
  for (;;) {
    int32_t v = __atomic_load_n(&g_rpc_lock, __ATOMIC_RELAXED);
    if (v != 0) {
      yv_spin_pause(&spins);
      continue;
    }
    if (__atomic_compare_exchange_n(&g_rpc_lock, &v, -1, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED)) return;
  }
}

/* A plain store of 0 is enough, since no reader or second writer can have changed the value while
   it was -1. */
void rpc_write_unlock(void) { __atomic_store_n(&g_rpc_lock, 0, __ATOMIC_RELEASE); }

/* ---- queries ---------------------------------------------------------------------------------------- */

yv_ctx *get_yv_ctx(void) { return __atomic_load_n(&g_yv_ctx, __ATOMIC_ACQUIRE); }

/* The slot holds index + 1 because an unset slot reads as NULL: worker 0 is stored as 1 and comes
   back as 0, while a thread that was never given an index gets -1. */
int get_wrk_idx(void) {
  if (!g_worker_key_valid) return -1;
  uintptr_t v = (uintptr_t)pthread_getspecific(g_worker_key);
  return v == 0 ? -1 : (int)(v - 1);
}

/* Binds the calling thread to a worker index, or removes the binding when id is negative. The
   binding is per thread, so each worker thread has to make this call for itself. */
int yv_set_wrk_idx(int id) {
  if (!g_worker_key_valid || get_yv_ctx() == NULL) return -1;
  return pthread_setspecific(g_worker_key, id < 0 ? NULL : (void *)(uintptr_t)(id + 1)) == 0 ? 0 : -1;
}

/* A missing context is reported before a NULL info, and info is written only on success. */
int GetTransInfo(TransInfo *info) {
  yv_ctx *ctx = get_yv_ctx();
  if (ctx == NULL) return YV_ERR_NOT_INIT;
  if (info == NULL) return YV_ERR_INVALID_PARAM;
  info->max_send_sge = ctx->max_send_sge;
  /* A raw buffer too short for one segment has none; the count saturates at its 16 bits. */
  uint32_t segs = ctx->raw_len > 88 ? (ctx->raw_len - 88) / 160 : 0;
  /* With the default raw length of 16896 this is (16896 - 88) / 160 = 105 segments, the remainder
     being dropped. A length of 88 or less gives 0, and the test before the subtraction keeps the
     unsigned value from wrapping. */
  info->max_seg_num = (uint16_t)(segs > UINT16_MAX ? UINT16_MAX : segs);
  info->raw_len = ctx->raw_len;
  return 0;
}

/* Bit 0 of the mask selects the poller statistics switch; other bits are ignored and the call
   still returns 0. Options may be NULL as long as bit 0 is clear. Without a context the result is
   YV_ERR_INVALID_PARAM, not YV_ERR_NOT_INIT. */
int YvSet(SetOptions *options, uint32_t mask) {
  rpc_write_lock();
  int ret = 0;
  yv_ctx *ctx = get_yv_ctx();
  if (ctx == NULL) {
    YV_LOG(YV_LOG_ERROR, "Not initialized or already exited\n");
    ret = YV_ERR_INVALID_PARAM;
  } else if ((mask & 0x1u) != 0) {
    if (options == NULL) {
      ret = YV_ERR_INVALID_PARAM;
    } else {
      uint8_t flags = ctx->stat_flags;
      flags =
          options->poller_stats != 0 ? (uint8_t)(flags | YV_STAT_POLLER) : (uint8_t)(flags & ~YV_STAT_POLLER);
      /* Pollers read the flags without the gate, hence the atomic store of a value computed
         beforehand: they see either the old or the new set, and the other flag bits are kept. */
      __atomic_store_n(&ctx->stat_flags, flags, __ATOMIC_RELEASE);
    }
  }
  rpc_write_unlock();
  return ret;
}

/* ---- work-request pools ----------------------------------------------------------------------------- */

uint32_t yv_wr_total_num(yv_ctx *ctx, int domain) {
  /* Sums the receive work requests one domain may need, in 64 bits so that the products cannot
     wrap before the final clamp. One device, four workers, RC and an io_depth of 512 give 256 * 3
     * 1 * 128 = 98304 plus 4 * 512 = 2048, so 100352. An io_depth under 256 counts as 256 per
     worker. */
  uint64_t w = ctx->worker_num;
  uint64_t devs = ctx->dev_num;
  uint64_t per_dev = devs >= 3 ? 80 : devs == 2 ? 192 : 256;
  uint64_t total = 0;
  if (ctx->transport & YV_TRANSPORT_XRC_MASK) total += per_dev * 3 * devs * w;
  if (ctx->transport & YV_TRANSPORT_RC_MASK) total += per_dev * 3 * devs * 128;
  /* This share depends on the transport mask, which YvInit reduces when ulex falls back to POSIX.
     A later call can then return less than the capacity the pool's ring was created with, but not
     more. */
  if (ctx->domains[domain].priority == YV_PRIORITY_NORMAL && (ctx->transport & YV_TRANSPORT_ULEX_MASK))
    total += w * 256;
  uint64_t depth = ctx->domains[domain].io_depth;
  total += w * (depth > 256 ? depth : 256);
  return total > UINT32_MAX ? UINT32_MAX : (uint32_t)total;
}

/* Returns an empty pool, which create_wr_pool fills later when receive memory is registered. The
   caller owns it and releases it with yv_wr_pool_destroy; on failure nothing is left allocated. */
yv_wr_pool *yv_wr_pool_create(uint32_t capacity) {
  yv_wr_pool *pool = (yv_wr_pool *)calloc(1, sizeof(*pool));
  if (pool == NULL) {
    YV_LOG(YV_LOG_ERROR, "Failed to alloc memory for global wr pool, errno %d.\n", errno);
    return NULL;
  }
  pool->ring = yv_ring_create(capacity);
  if (pool->ring == NULL) {
    YV_LOG(YV_LOG_ERROR, "Failed to create ring for global wr pool, errno %d.\n", errno);
    free(pool);
    return NULL;
  }
  return pool;
}

/* Frees the ring and the pool record only. The descriptors that were queued lie inside the
   application's registered memory and are not the pool's to free. NULL is accepted, so exit can
   call this for every domain slot. */
void yv_wr_pool_destroy(yv_wr_pool *pool) {
  if (pool == NULL) return;
  yv_ring_free(pool->ring);
  free(pool);
}

/* ---- initialisation --------------------------------------------------------------------------------- */

static int yv_init_option_check(const InitOptions *o, uint32_t mask) {
  /* Checks run in a fixed order and the first failure decides the code, so swapping them changes
     what a caller with several mistakes is told. The caller has already ruled out a NULL options
     pointer. */
  if ((mask & YV_OPT_IP_ADDR_NUM) == 0 || (mask & YV_OPT_IP_ADDR) == 0) {
    YV_LOG(YV_LOG_ERROR, "ip address is not set.\n");
    return YV_ERR_NO_IPADDR;
  }
  uint8_t transport = (mask & YV_OPT_TRANSPORT) != 0 ? o->transport : YV_TRANSPORT_RC_MASK;
  /* Ulex needs both its core list and its DPDK flag stated by the caller, so there is no default
     for either. The transport tested here is the effective one, with RC assumed when none is
     given. */
  if ((transport & YV_TRANSPORT_ULEX_MASK) != 0 &&
      ((mask & YV_OPT_ULEX_CPU) == 0 || (mask & YV_OPT_ULEX_INIT_DPDK) == 0)) {
    YV_LOG(YV_LOG_ERROR, "Ulex tcp coremask or dpdk init flag may be not set.<0x%x>\n", mask);
    return YV_ERR_NOT_INIT;
  }
  if (o->ip_addr_num < 1 || o->ip_addr_num > YV_MAX_IP_ADDRS) {
    YV_LOG(YV_LOG_ERROR, "invalid ip address num, max ip address num is %d, options ip address num %d.\n",
           YV_MAX_IP_ADDRS, (int)o->ip_addr_num);
    return YV_ERR_DEV_NUM;
  }
  if ((mask & YV_OPT_WORKER_NUM) == 0 || o->worker_num < 1 || o->worker_num > YV_MAX_WORKERS) {
    YV_LOG(YV_LOG_ERROR, "invalid worker num, max worker num is %d options worker num is %d.\n",
           YV_MAX_WORKERS, (int)o->worker_num);
    return YV_ERR_WORKER_NUM;
  }
  if ((mask & YV_OPT_DOMAINS) == 0) {
    YV_LOG(YV_LOG_ERROR, "domain num is not set.\n");
    return YV_ERR_NOT_INIT;
  }
  if (o->domain_num < 1 || o->domain_num > YV_MAX_DOMAINS) {
    YV_LOG(YV_LOG_ERROR, "domain number is valid, max domain num is %d, option domain num is %d.\n",
           YV_MAX_DOMAINS, (int)o->domain_num);
    return YV_ERR_NOT_INIT;
  }
  /* The block must have room beyond the 128 reserved bytes and keep the descriptors at its end
     8-byte aligned relative to its start. The smallest accepted length is 136; 128 and 140 are
     refused. */
  if ((mask & YV_OPT_META_BLOCK) != 0 && (o->meta_block <= YV_META_RESERVED || o->meta_block % 8 != 0)) {
    YV_LOG(YV_LOG_ERROR, "meta block %d is invaild.\n", (int)o->meta_block);
    return YV_ERR_NOT_INIT;
  }
  return 0;
}

static void yv_log_options(const InitOptions *o, uint32_t mask) {
  char line[1024];
  int n = snprintf(line, sizeof(line),
                   "YvInit option mask is %d, options is: domain_num %d, worker_num %d, dispatcher_cpu %d, "
                   "meta_block %d, raw_len %d, max_send_sge %d, max_recv_sge %d, transport %d, ",
                   (int)mask, (int)o->domain_num, (int)o->worker_num, (int)o->dispatcher_cpu,
                   (int)o->meta_block, (int)o->raw_len, o->max_send_sge, o->max_recv_sge, o->transport);
  /* n is the length the text would have had, so reaching the buffer size means it was cut. Each
     append tests this first, otherwise the remaining size passed to snprintf would wrap to a huge
     value. */
  if (n > 0 && (size_t)n < sizeof(line))
    n += snprintf(
        line + n, sizeof(line) - (size_t)n,
        "sq_depth %d, rq_depth %d, tx_cq_depth %d, rx_cq_depth %d, max_io_per_batch %d, max_mr_num %d, "
        "ip_addr_num %d, ",
        o->sq_depth, o->rq_depth, o->tx_cq_depth, o->rx_cq_depth, o->max_io_per_batch, o->max_mr_num,
        (int)o->ip_addr_num);
  for (uint32_t i = 0; i < o->ip_addr_num && i < YV_MAX_IP_ADDRS; i++) {
    if (n <= 0 || (size_t)n >= sizeof(line)) break;
    char ip[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, o->ip_addr[i], ip, sizeof(ip));
    n += snprintf(line + n, sizeof(line) - (size_t)n, "ip_addr[%d] %s ", (int)i, ip);
  }
  YV_LOG(YV_LOG_INFO, "%s\n", line);
}

/* One zeroed block: the context, then the worker, memory-region, device and domain records. */
static yv_ctx *yv_ctx_alloc(uint32_t workers, uint32_t mrs, uint32_t devs, uint32_t domains) {
  size_t size = sizeof(yv_ctx) + workers * sizeof(yv_worker) + mrs * sizeof(yv_mr) + devs * sizeof(yv_dev) +
                domains * sizeof(yv_domain);
  /* Zeroing matters to the exit sequence: it tells what was built by testing pointers for NULL,
     and it may run on a context whose build stopped at any step. An all-zero memory-region record
     likewise counts as a free slot. */
  char *block = (char *)calloc(1, size);
  if (block == NULL) {
    YV_LOG(YV_LOG_ERROR, "Failed to allocate YV transport context, alloc_size %d, errno %d.\n", (int)size,
           errno);
    return NULL;
  }
  yv_ctx *ctx = (yv_ctx *)block;
  char *p = block + sizeof(yv_ctx);
  /* The four arrays point into the same block, so they are never freed one by one: the single free
     of the context releases them too. Their order here must agree with the size computed above. */
  ctx->workers = (yv_worker *)p;
  p += workers * sizeof(yv_worker);
  ctx->mrs = (yv_mr *)p;
  p += mrs * sizeof(yv_mr);
  ctx->devs = (yv_dev *)p;
  p += devs * sizeof(yv_dev);
  ctx->domains = (yv_domain *)p;
  return ctx;
}

static int yv_ctx_fill(yv_ctx *ctx, const InitOptions *o, uint32_t mask) {
  ctx->worker_num = (uint8_t)o->worker_num;
  ctx->domain_num = (uint8_t)o->domain_num;
  ctx->meta_block = (mask & YV_OPT_META_BLOCK) ? o->meta_block : YV_DEFAULT_META_BLOCK;
  ctx->raw_len = (mask & YV_OPT_RAW_LEN) ? o->raw_len : YV_DEFAULT_RAW_LEN;
  ctx->transport = (mask & YV_OPT_TRANSPORT) ? o->transport : YV_TRANSPORT_RC_MASK;
  ctx->max_send_sge = (mask & YV_OPT_MAX_SEND_SGE) ? o->max_send_sge : YV_DEFAULT_MAX_SEND_SGE;
  ctx->max_recv_sge = (mask & YV_OPT_MAX_RECV_SGE) ? o->max_recv_sge : YV_DEFAULT_MAX_RECV_SGE;
  ctx->max_io_per_batch =
      (mask & YV_OPT_MAX_IO_PER_BATCH) ? o->max_io_per_batch : YV_DEFAULT_MAX_IO_PER_BATCH;
  /* Must come out equal to the count yv_init_internal used for the allocation, because every scan
     of the region records runs up to max_mr_num. */
  ctx->max_mr_num = (mask & YV_OPT_MAX_MR_NUM) ? o->max_mr_num : YV_DEFAULT_MAX_MR_NUM;
  ctx->dispatcher_cpu =
      (uint8_t)((mask & YV_OPT_DISPATCHER_CPU) ? o->dispatcher_cpu : YV_DEFAULT_DISPATCHER_CPU);
  ctx->sq_depth = (mask & YV_OPT_SQ_DEPTH) ? o->sq_depth : YV_DEFAULT_QUEUE_DEPTH;
  ctx->rq_depth = (mask & YV_OPT_RQ_DEPTH) ? o->rq_depth : YV_DEFAULT_QUEUE_DEPTH;
  ctx->tx_cq_depth = (mask & YV_OPT_TX_CQ_DEPTH) ? o->tx_cq_depth : YV_DEFAULT_CQ_DEPTH;
  ctx->rx_cq_depth = (mask & YV_OPT_RX_CQ_DEPTH) ? o->rx_cq_depth : YV_DEFAULT_CQ_DEPTH;
  ctx->refill_ring_size = YV_REFILL_RING_SIZE;
  /* With the default block of 256 bytes the user has the first 128, the send descriptor starts at
     128 and the receive descriptor at 192. Both offsets are measured from the block start and used
     by the send path, ReturnMem and the pool filling. */
  ctx->user_meta_len = (int32_t)ctx->meta_block - YV_META_RESERVED;
  ctx->send_desc_off = (uint16_t)(ctx->meta_block - YV_META_RESERVED);
  ctx->recv_desc_off = (uint16_t)(ctx->meta_block - 64);
  ctx->stat_flags = (mask & YV_OPT_POLLER_STATS) ? YV_STAT_POLLER : 0;
  ctx->debug_flags = GetNetLogLevels() < YV_LOG_INFO ? 0x1F : 0x10;
  ctx->dev_num = (uint8_t)o->ip_addr_num;
  ctx->reserved = o->reserved;
  ctx->ulex_init_dpdk = o->init_dpdk;
  ctx->tcp_cross_comm = (mask & YV_OPT_TCP_CROSS_COMM) ? 1 : 0;
  /* The zeroed block would otherwise show descriptor 0, which is a valid file descriptor, as if it
     had been opened here. */
  ctx->epfd = -1;
  ctx->event_fd = -1;
  /* The caller's core list need not outlive this call. */
  if (o->cpu != NULL) {
    ctx->ulex_cpu = strdup(o->cpu);
    if (ctx->ulex_cpu == NULL) {
      YV_LOG(YV_LOG_ERROR, "Failed to allocate YV transport context, alloc_size %d, errno %d.\n",
             (int)strlen(o->cpu) + 1, errno);
      return YV_ERR_NOMEM;
    }
  }
  return 0;
}

/* Checks and stores every domain, then sets up each domain's deferred free. */
static int yv_domain_init(yv_ctx *ctx, const InitOptions *o) {
  for (uint32_t d = 0; d < o->domain_num; d++) {
    const yv_domain_opt_t *dom = &o->domains[d];
    YV_LOG(YV_LOG_INFO, "domain %d init, %s domain, io_depth %d, channel priority %d, fc_enable %d.\n",
           (int)d, dom->service_type == YV_SERVICE_SERVER ? "server" : "client", (int)dom->io_depth,
           dom->priority, dom->fc_enable);
    if (dom->io_depth == 0) {
      YV_LOG(YV_LOG_ERROR, "Failed to init domain %d, invalid io depth\n", (int)d);
      return YV_ERR_INVALID_PARAM;
    }
    if (dom->priority > YV_PRIORITY_HIGH ||
        (dom->service_type != YV_SERVICE_CLIENT && dom->service_type != YV_SERVICE_SERVER)) {
      YV_LOG(YV_LOG_ERROR, "Failed to init domain %d, priority %d service type %d\n", (int)d, dom->priority,
             dom->service_type);
      return YV_ERR_INVALID_PARAM;
    }
    /* Only earlier domains are compared, which still covers each pair once. The pair of priority
       and service type has to be unique because PollCompletion finds its domain by that pair
       alone. */
    for (uint32_t e = 0; e < d; e++) {
      if (o->domains[e].priority == dom->priority && o->domains[e].service_type == dom->service_type) {
        YV_LOG(YV_LOG_ERROR, "Could not allowed to configure two domains with the same domain attr\n");
        return YV_ERR_INVALID_PARAM;
      }
    }
    ctx->domains[d] = *dom;
  }
  int normal = 0, client = 0, other = 0;
  for (uint32_t d = 0; d < o->domain_num; d++) {
    if (ctx->domains[d].priority == YV_PRIORITY_NORMAL) normal++;
    if (ctx->domains[d].service_type == YV_SERVICE_CLIENT)
      client = 1;
    else
      other = 1;
  }
  /* Every service type in use needs its own normal-priority domain. Since duplicates were refused,
     the count of normal domains is the count of service types that have one. A normal client with
     a high-priority client passes (1 against 1); a normal client with a high-priority server fails
     (1 against 2). */
  if (normal < client + other) {
    YV_LOG(YV_LOG_ERROR, "invalid domain attr, must set normal priority domain\n");
    return YV_ERR_INVALID_PARAM;
  }
  /* A separate pass, so nothing is set up for the grace periods until all domains have been
     accepted. If one call fails, the exit sequence releases the ones before it. */
  for (uint32_t d = 0; d < o->domain_num; d++) {
    int ret = rcu_init(ctx, (int)d);
    if (ret != 0) return ret;
  }
  return 0;
}

/* Gives every device the same mode, derived from the address count: one address gives 2, two give
   1 and more give 0. The name buffers start empty, and those already allocated when a later one
   fails are freed by the exit sequence. Reading devs[0] relies on the option check having required
   at least one address. */
static int yv_dev_init(yv_ctx *ctx, const InitOptions *o) {
  uint8_t mode = o->ip_addr_num == 1 ? 2 : o->ip_addr_num == 2 ? 1 : 0;
  for (uint32_t i = 0; i < o->ip_addr_num; i++) {
    yv_dev *dev = &ctx->devs[i];
    dev->idx = (uint8_t)i;
    dev->mode = mode;
    memcpy(dev->addr, o->ip_addr[i], sizeof(dev->addr));
    dev->name = (char *)calloc(1, YV_DEV_NAME_LEN);
    if (dev->name == NULL) {
      YV_LOG(YV_LOG_ERROR, "Failed to alloc memory for dev name, errno %d\n", errno);
      return YV_ERR_NOMEM;
    }
  }
  ctx->dev_mode = ctx->devs[0].mode;
  return 0;
}

/* The getters must stand in the order of the type numbers, because the same number also picks the
   mask bit and the slot in the context. A test table takes precedence over the getter, which is
   then not called. */
static const yv_transport_ops *transport_table(int type) {
  static const yv_transport_ops *(*const getters[YV_TRANSPORT_NUM])(void) = {
      get_rdma_rc_transport, get_rdma_xrc_transport, get_ulex_tcp_transport, get_posix_tcp_transport};
  return g_test_transports[type] != NULL ? g_test_transports[type] : getters[type]();
}

static int yv_transport_init(yv_ctx *ctx) {
  /* RC and XRC exclude each other; any other combination of mask bits is accepted here. */
  if ((ctx->transport & YV_TRANSPORT_RC_MASK) && (ctx->transport & YV_TRANSPORT_XRC_MASK)) {
    YV_LOG(YV_LOG_ERROR, "Failed to init transport.\n");
    return YV_ERR_NO_TRANSPORT;
  }
  ctx->health = get_health_policy(0);
  if (ctx->health == NULL || ctx->health->init == NULL) {
    /* Cleared so that the exit sequence does not call clean on a policy that was never
       initialised. The flow control pointer below is cleared for the same reason. The load
       balancer and scheduler may stay NULL, and their users test for it. */
    ctx->health = NULL;
    YV_LOG(YV_LOG_ERROR, "Failed to get health policy.\n");
    return YV_ERR_NO_TRANSPORT;
  }
  ctx->lb = get_load_balancer(0);
  ctx->sched = get_sched_policy(yv_sched_type_for_mask(ctx->transport));
  ctx->fc = get_flow_control(0);
  if (ctx->fc == NULL || ctx->fc->init == NULL) {
    ctx->fc = NULL;
    YV_LOG(YV_LOG_ERROR, "Failed to get flow control.\n");
    return YV_ERR_NO_TRANSPORT;
  }
  for (int type = 0; type < YV_TRANSPORT_NUM; type++) {
    g_transports_list[type] = transport_table(type);
    if (ctx->transport & (1u << type)) ctx->transports[type] = g_transports_list[type];
  }
  return 0;
}

/* Builds the context in the documented order; returns the first failure. *existed tells a call that found a
 * running context, which must survive the refusal. */
static int yv_init_internal(InitOptions *o, uint32_t mask, bool *existed) {
  *existed = false;
  /* Must come before anything that changes state, since the caller tears down after a failure
     unless existed is set. */
  if (get_yv_ctx() != NULL) {
    YV_LOG(YV_LOG_ERROR, "error: YV transport already initialized.\n");
    *existed = true;
    return YV_ERR_NOT_INIT;
  }
  if (!g_worker_key_valid) {
    if (pthread_key_create(&g_worker_key, NULL) != 0) {
      YV_LOG(YV_LOG_ERROR, "Failed to create worker key, errno %d.\n", errno);
      return YV_ERR_NOT_INIT;
    }
    g_worker_key_valid = true;
  }
  if (o == NULL) {
    YV_LOG(YV_LOG_ERROR, "YvInit options is NULL.\n");
    return YV_ERR_INVALID_PARAM;
  }
  int ret = yv_init_option_check(o, mask);
  if (ret != 0) return ret;
  yv_log_options(o, mask);
  /* The count is settled before the allocation because the region records are part of the context
     block and cannot grow later. */
  uint32_t max_mr = (mask & YV_OPT_MAX_MR_NUM) ? o->max_mr_num : YV_DEFAULT_MAX_MR_NUM;
  if (max_mr > YV_MAX_MR_NUM) {
    YV_LOG(YV_LOG_ERROR, "mr num is bigger than 2048.\n");
    return YV_ERR_TOO_MANY_MR;
  }

  yv_ctx *ctx = yv_ctx_alloc(o->worker_num, max_mr, o->ip_addr_num, o->domain_num);
  if (ctx == NULL) return YV_ERR_NOMEM;
  /* Published this early so that a failure in any later step leaves something the exit sequence
     can find and tear down. From here on no error path frees anything itself; it just returns its
     code. */
  __atomic_store_n(&g_yv_ctx, ctx, __ATOMIC_RELEASE);
  if ((ret = yv_ctx_fill(ctx, o, mask)) != 0) return ret;

  if ((ret = yv_hooks_init(ctx)) != 0) return ret;
  if ((ret = yv_domain_init(ctx, o)) != 0) return ret;

  pthread_spin_init(&ctx->lock, PTHREAD_PROCESS_PRIVATE);
  ctx->send_cb = NULL;
  ctx->recv_cb = NULL;
  ctx->recv_ctx = NULL;
  if (lpt_timer_init(ctx) != 0) {
    YV_LOG(YV_LOG_ERROR, "Failed to init lpt timer.\n");
    return YV_ERR_NOT_INIT;
  }
  if (yv_dev_init(ctx, o) != 0) {
    YV_LOG(YV_LOG_ERROR, "Failed to init device.\n");
    return YV_ERR_NOMEM;
  }
  /* The pool size depends on worker count, device count, transport mask and domain settings, so
     this has to follow the steps that store them. The pools stay empty until receive memory is
     registered. */
  for (int d = 0; d < ctx->domain_num; d++) {
    ctx->wr_pools[d] = yv_wr_pool_create(yv_wr_total_num(ctx, d));
    if (ctx->wr_pools[d] == NULL) {
      YV_LOG(YV_LOG_ERROR, "Failed to allocate shared wr pool.\n");
      return YV_ERR_NOMEM;
    }
  }
  if ((ret = yv_transport_init(ctx)) != 0) return ret;
  /* The health policy and its init are known to exist, because yv_transport_init fails without
     them. The same holds for flow control further down, while the balancer and scheduler are
     tested first. */
  if (ctx->health->init(ctx, (mask & YV_OPT_HEALTH_CB) ? o->health_cb : NULL, ctx->transport) != 0) {
    YV_LOG(YV_LOG_ERROR, "Failed to init health.\n");
    return YV_ERR_NOT_INIT;
  }
  if (yv_buf_domain_init() != 0) {
    YV_LOG(YV_LOG_ERROR, "Failed to init domain.\n");
    return YV_ERR_NOT_INIT;
  }
  if (init_workers(ctx) != 0) {
    YV_LOG(YV_LOG_ERROR, "Failed to init workers.\n");
    return YV_ERR_NOT_INIT;
  }
  if ((ret = yv_init_connection(ctx)) != 0) {
    YV_LOG(YV_LOG_ERROR, "Failed to init connection.\n");
    return ret;
  }
  if (ctx->lb != NULL && ctx->lb->lb_init != NULL && (ret = ctx->lb->lb_init(ctx)) != 0) {
    YV_LOG(YV_LOG_ERROR, "Failed to init load balance.\n");
    return ret;
  }

  /* A failing ulex transport does not stop the loop, so POSIX still gets its own init_ctx before
     the fallback is decided. A failure of any other type ends the build at once. */
  bool ulex_failed = false;
  for (int type = 0; type < YV_TRANSPORT_NUM; type++) {
    const yv_transport_ops *ops = ctx->transports[type];
    if (ops == NULL || ops->init_ctx == NULL) continue;
    ret = ops->init_ctx(ctx);
    if (ret == 0) continue;
    YV_LOG(YV_LOG_ERROR, "Failed to init transport %d.\n", type);
    if (type != YV_TRANSPORT_ULEX) return ret;
    ulex_failed = true;
  }
  int result = 0;
  if (ulex_failed) {
    if (ctx->transports[YV_TRANSPORT_POSIX] == NULL) return YV_ERR_NOT_INIT;
    /* The POSIX transport carries the endpoints that asked for ulex. */
    ctx->transport &= (uint8_t)~YV_TRANSPORT_ULEX_MASK;
    /* Removing the table entry keeps the later loops over the transports, including memory
       registration and exit, from calling into ulex. The caller gets YV_ERR_ULEX_REPLACED with a
       running context, so that code is a notice and not a failed build. */
    ctx->transports[YV_TRANSPORT_ULEX] = NULL;
    result = YV_ERR_ULEX_REPLACED;
  }

  if (ctx->sched != NULL && ctx->sched->init != NULL && (ret = ctx->sched->init(ctx)) != 0) {
    YV_LOG(YV_LOG_ERROR, "Failed to init schedule.\n");
    return ret;
  }
  if ((ret = ctx->fc->init(ctx)) != 0) {
    YV_LOG(YV_LOG_ERROR, "Failed to init flow control.\n");
    return ret;
  }
  /* Runs last among the build steps, so the hook sees a fully built context. Any answer but
     YV_HOOK_CONTINUE becomes the result of the build. */
  ret = yv_hook_run(YV_HOOK_TYPE_POST_INIT, ctx, NULL, NULL, NULL, NULL);
  if (ret != YV_HOOK_CONTINUE) {
    YV_LOG(YV_LOG_ERROR, "Failed to run POST_INIT hook.\n");
    return ret;
  }
  yv_perf_clock_init();
  return result;
}

int YvInit(InitOptions *options, uint32_t mask) {
  bool existed;
  rpc_write_lock();
  int ret = yv_init_internal(options, mask, &existed);
  rpc_write_unlock();
  /* The gate has been released first because the teardown takes it exclusively itself. Two calls
     are needed: YvExit stops the connection thread and destroys a context if there is one, but
     returns at once without one; yv_exit then removes a worker key left by a build that never
     reached the allocation. */
  if (ret != 0 && ret != YV_ERR_ULEX_REPLACED && !existed) {
    YvExit();
    yv_exit();
  }
  return ret;
}

/* ---- exit ------------------------------------------------------------------------------------------- */

static void yv_exit_internal(void) {
  yv_ctx *ctx = get_yv_ctx();
  if (ctx == NULL) {
    YV_LOG(YV_LOG_INFO, "Yv already exit.\n");
    /* A YvInit that failed before building a context still created the worker key. */
    if (g_worker_key_valid) {
      pthread_key_delete(g_worker_key);
      g_worker_key_valid = false;
    }
    return;
  }
  /* From here get_wrk_idx answers -1 on every thread, and the next YvInit creates a fresh key. */
  if (g_worker_key_valid) {
    pthread_key_delete(g_worker_key);
    g_worker_key_valid = false;
  }
  YV_LOG(YV_LOG_INFO, "Yv exit start.\n");
  /* Tears down in an order where users go before what they use: connections first, then flow
     control, scheduler and transports, and only then the workers. Optional parts are guarded by
     their pointers, but this call and destroy_worker are not, so both have to cope with a build
     that stopped before their own init. */
  yv_destroy_connection(ctx);
  if (ctx->hooks != NULL) yv_hook_run(YV_HOOK_TYPE_EXIT, ctx, NULL, NULL, NULL, NULL);
  if (ctx->fc != NULL && ctx->fc->exit != NULL) ctx->fc->exit(ctx);
  if (ctx->sched != NULL && ctx->sched->exit != NULL) ctx->sched->exit(ctx);
  for (int type = 0; type < YV_TRANSPORT_NUM; type++) {
    const yv_transport_ops *ops = ctx->transports[type];
    if (ops == NULL) continue;
    if (ops->exit_ctx != NULL) ops->exit_ctx(ctx);
    /* Emptied directly after its exit_ctx, so no later step can reach a transport that has already
       shut down. */
    ctx->transports[type] = NULL;
  }
  if (ctx->lb != NULL && ctx->lb->lb_exit != NULL) ctx->lb->lb_exit(ctx);
  destroy_worker(ctx);
  /* Comes after the workers are gone, as they are the readers whose grace periods these records
     track. Slots of domains that were never set up are NULL and skipped. */
  for (int d = 0; d < YV_RCU_MAX; d++)
    if (ctx->rcu[d] != NULL) rcu_destroy(ctx, d);
  /* Buffer memory still registered goes with the context: its record is about to be freed, and the next
   * context must be able to register its own. */
  yv_buf_uninit();
  yv_buf_domain_uninit();
  for (uint32_t i = 0; i < ctx->dev_num; i++) {
    free(ctx->devs[i].name);
    ctx->devs[i].name = NULL;
  }
  if (ctx->clock != NULL) lpt_timer_clean(ctx);
  if (ctx->hooks != NULL) yv_hooks_clean(ctx);
  if (ctx->health != NULL && ctx->health->clean != NULL) ctx->health->clean(ctx);
  for (int d = 0; d < YV_MAX_DOMAINS; d++) {
    yv_wr_pool_destroy(ctx->wr_pools[d]);
    ctx->wr_pools[d] = NULL;
  }
  pthread_spin_destroy(&ctx->lock);
  free(ctx->ulex_cpu);
  /* Withdrawn before the free, so that a later get_yv_ctx returns NULL and not a dangling pointer.
     The free then also releases the worker, region, device and domain arrays. */
  __atomic_store_n(&g_yv_ctx, NULL, __ATOMIC_RELEASE);
  free(ctx);
  YV_LOG(YV_LOG_INFO, "Yv exit over.\n");
}

/* Runs the teardown under the exclusive gate, so it waits for a running dump or registration to
   end. Calling it again without a context is harmless and also returns 0. */
int yv_exit(void) {
  rpc_write_lock();
  yv_exit_internal();
  rpc_write_unlock();
  return 0;
}

void YvExit(void) {
  yv_ctx *ctx = get_yv_ctx();
  if (ctx == NULL) {
    YV_LOG(YV_LOG_INFO, "Yv already exit.\n");
    return;
  }
  /* Once the exit is requested the connection thread may free the context at any moment. */
  bool started = ctx->conn_thread_started;
  pthread_t thread = ctx->conn_thread;
  /* The flag must be set before the join, since it is what makes the connection thread leave its
     loop; joining first would wait forever. After this line ctx may no longer be read when the
     thread was started, so only the copied values are used. */
  __atomic_or_fetch(&ctx->exit_flags, YV_EXIT_REQUESTED, __ATOMIC_ACQ_REL);
  if (started) {
    /* The connection thread leaves its loop and destroys the context itself. */
    pthread_join(thread, NULL);
  } else {
    yv_exit();
  }
}

/* ---- log budgets ------------------------------------------------------------------------------------ */

bool yv_rate_allow(yv_ctx *ctx, yv_rate_limit *site, uint64_t window_us, int32_t budget) {
  /* Gives each call site a budget per time window. With a budget of 8 the first eight calls leave
     7 down to 0 and are allowed, the ninth leaves -1 and is refused until the window has passed.
     Relaxed order is enough because nothing but log volume depends on the count. */
  uint64_t now = get_current_time(ctx);
  uint64_t start = __atomic_load_n(&site->window_start, __ATOMIC_RELAXED);
  if (now - start > window_us || start == 0) {
    /* Zero means that no window has started yet, so a clock reading of 0 is stored as 1. Otherwise
       the next call would open a new window and refill the budget. */
    __atomic_store_n(&site->window_start, now != 0 ? now : 1, __ATOMIC_RELAXED);
    __atomic_store_n(&site->left, budget, __ATOMIC_RELAXED);
  }
  return __atomic_sub_fetch(&site->left, 1, __ATOMIC_RELAXED) >= 0;
}

/* ---- the data path ---------------------------------------------------------------------------------- */

enum { YV_MAX_SEND_BATCH = 64 };

int send_message_internal(yv_ctx *ctx, yv_ep *ep, yv_worker *worker, BufVectorT *msg, Mode *mode,
                          const uint8_t *kind, void *send_ctx) {
  /* The send descriptor lives inside the message's own first segment, at offset 128 with the
     default block size. That segment must therefore be a whole meta block and stay untouched by
     the application while the send is pending. Callers check that it exists before coming here. */
  yv_send_desc *desc = (yv_send_desc *)((char *)msg->iov[0].iov_base + ctx->send_desc_off);
  yv_channel *ch = ctx->lb != NULL && ctx->lb->lb_select_channel != NULL
                       ? ctx->lb->lb_select_channel(ctx, worker, ep, desc, msg, mode)
                       : NULL;
  if (ch == NULL) {
    YV_LOG_RATE(ctx, 100000, 8, YV_LOG_WARNING,
                "ep 0x%lx No available channel, worker id %d channel priority %d remote worker id %d.\n",
                (unsigned long)(uintptr_t)ep, (int)worker->id, (int)mode->priority,
                (int)mode->remote_sub_queue);
    return YV_ERR_NO_CHANNEL;
  }
  int domain = ch->domain;
  /* Flow control synchronisation messages take no credit: they have to get through even when the
     credit for the remote sub queue is used up. The flag is kept so that a failed send gives back
     only what was taken. */
  bool credited = kind == NULL || *kind != YV_MSG_KIND_FC_SYNC;
  if (credited && ctx->fc != NULL && ctx->fc->acquire != NULL &&
      !ctx->fc->acquire(ctx, ep, mode->remote_sub_queue, 1, domain)) {
    YV_LOG_RATE(
        ctx, 1000000, 8, YV_LOG_WARNING,
        "Send limit by flow control, ep 0x%lx, worker_id %d channel priority %d remote_sub_queue %d.\n",
        (unsigned long)(uintptr_t)ep, (int)worker->id, (int)mode->priority, (int)mode->remote_sub_queue);
    return YV_ERR_NO_CREDIT;
  }
  /* The block may have carried an earlier message, so the transport words and status are reset as
     well as the new values set. All of it has to be in place before the hook and the transport see
     the descriptor. */
  desc->ch = ch;
  desc->tp_word = 0;
  desc->send_ctx = send_ctx;
  desc->tp_word32 = 0;
  desc->worker_id = (uint8_t)worker->id;
  yv_send_desc_set_status(desc, 0);
  desc->kind = kind != NULL ? (uint8_t)(*kind & 0x0F) : 0;
  /* Any answer other than YV_HOOK_CONTINUE skips the transport and stands as the result of the
     send. A channel without a post_send gives YV_ERR_POST_SEND. */
  int ret = yv_hook_run(YV_HOOK_TYPE_PRE_SEND, ctx, worker, desc, msg, mode);
  if (ret == YV_HOOK_CONTINUE)
    ret = ch->ops != NULL && ch->ops->post_send != NULL ? ch->ops->post_send(ctx, worker, ch, desc, msg, mode)
                                                        : YV_ERR_POST_SEND;
  if (ret == 0) {
    /* The domain comes from the chosen channel and not from the caller's mode. An endpoint may
       have no counters for it, so its count is optional, while the worker's own count depends on
       the domain range alone. */
    if (domain < YV_MAX_DOMAINS && ep->counters[domain] != NULL) ep->counters[domain][worker->id].tx++;
    if (domain < YV_MAX_DOMAINS) worker->counters[domain].tx++;
    return 0;
  }
  /* Returns the one credit taken above, for the same sub queue and domain. Without this, each
     failed post would shrink the window towards the peer for good. */
  if (credited && ctx->fc != NULL && ctx->fc->release != NULL)
    ctx->fc->release(ctx, ep, mode->remote_sub_queue, 1, domain, ret);
  YV_LOG_RATE(ctx, 50000, 8, YV_LOG_WARNING,
              "Failed to post send, errno %d, ep = 0x%lx, ch = 0x%lx, worker id %d.\n", ret,
              (unsigned long)(uintptr_t)ep, (unsigned long)(uintptr_t)ch, (int)worker->id);
  return ret;
}

/* A message the descriptors can be written into: a first segment that exists. */
static bool message_usable(const BufVectorT *msg) {
  return msg != NULL && msg->iov != NULL && msg->iov_num >= 1 && msg->iov[0].iov_base != NULL;
}

int SendMessage(uint64_t conn, uint16_t sub_queue, BufVectorT *msgs, int num, Mode *mode, void *send_ctx,
                int *sent) {
  /* Set before any check, so a caller that passed a valid pointer reads 0 after every early error. */
  if (sent != NULL) *sent = 0;
  yv_ctx *ctx = get_yv_ctx();
  if (ctx == NULL) {
    YV_LOG(YV_LOG_ERROR, "YV context not initialized or already exit.\n");
    return YV_ERR_NOT_INIT;
  }
  yv_worker *worker = ctx->workers != NULL && sub_queue < ctx->worker_num ? &ctx->workers[sub_queue] : NULL;
  yv_ep *ep = yv_ep_from_handle(ctx, conn);
  /* One code covers all bad arguments, a missing sent pointer among them. Zero messages with a
     NULL array is allowed and ends in success with nothing sent. */
  if (sent == NULL || ep == NULL || worker == NULL || num > YV_MAX_SEND_BATCH || (num > 0 && msgs == NULL)) {
    YV_LOG(YV_LOG_ERROR, "Invalid param, ep->conn 0x%lx, conn 0x%lx num %d, max %d.\n",
           (unsigned long)(uintptr_t)(ep != NULL ? ep->self : NULL), (unsigned long)conn, num,
           YV_MAX_SEND_BATCH);
    return YV_ERR_INVALID_CONN;
  }
  if (!(__atomic_load_n(&worker->flags, __ATOMIC_ACQUIRE) & YV_WORKER_INITIALISED)) {
    YV_LOG(YV_LOG_ERROR, "worker id %d is not valid\n", (int)sub_queue);
    return YV_ERR_INVALID_SUBQ;
  }
  /* The error state is tested before readiness, so an endpoint that failed during setup reports
     the final error and not the temporary YV_ERR_CONN_INIT, which would invite a retry. */
  if (yv_ep_state(ep) == YV_EP_STATE_ERROR) {
    YV_LOG_RATE(ctx, 1000000, 8, YV_LOG_ERROR, "ep 0x%lx is in error state, could never be recovered\n",
                (unsigned long)(uintptr_t)ep);
    return YV_ERR_EP_ERROR;
  }
  uint16_t flags = yv_ep_flags(ep);
  if (!(flags & YV_EP_USABLE)) {
    YV_LOG_RATE(ctx, 1000000, 8, YV_LOG_INFO, "ep 0x%lx is in initialization<flags:0x%x>\n",
                (unsigned long)(uintptr_t)ep, (unsigned)flags);
    return YV_ERR_CONN_INIT;
  }
  Mode none = {0, 0, 0};
  if (mode == NULL) mode = &none;
  int done = 0, ret = 0;
  /* Stops at the first failure so that messages go out in order. If the third of five finds no
     credit, *sent is 2 and the result is YV_ERR_NO_CREDIT: the first two are posted, and the
     caller can resume from index 2. */
  for (; done < num; done++) {
    if (!message_usable(&msgs[done])) {
      YV_LOG_RATE(ctx, 1000000, 8, YV_LOG_ERROR, "Invalid message %d without a first segment, ep 0x%lx.\n",
                  done, (unsigned long)(uintptr_t)ep);
      ret = YV_ERR_INVALID_CONN;
      break;
    }
    ret = send_message_internal(ctx, ep, worker, &msgs[done], mode, NULL, send_ctx);
    if (ret != 0) break;
  }
  *sent = done;
  /* A plain addition, so sends on one sub queue must not run on two threads at once. Messages
     posted before a failure are counted too. */
  worker->stat_tx += (uint64_t)done;
  return ret;
}

/* Looks for the exact pair and returns -1 if no domain has it. At most one can match, since
   yv_domain_init refuses duplicates. */
static int domain_of(yv_ctx *ctx, int service_type, int priority) {
  for (int d = 0; d < ctx->domain_num; d++)
    if (ctx->domains[d].priority == priority && ctx->domains[d].service_type == service_type) return d;
  return -1;
}

static void record_poller_time(yv_poller *p, uint64_t ns) {
  static const uint64_t bounds[YV_POLLER_HIST_NUM] = {50, 100, 200, 1000, 10000};
  if (ns > p->max_ns) p->max_ns = ns;
  p->total_ns += ns;
  p->runs++;
  /* Walks down from the largest bound and counts the run in the first bucket whose bound it
     exceeds: 150 ns lands in hist[1], over 100 but not over 200. A run of 50 ns or less enters no
     bucket, so the buckets can add up to less than runs. */
  for (int b = YV_POLLER_HIST_NUM - 1; b >= 0; b--) {
    if (ns > bounds[b]) {
      p->hist[b]++;
      break;
    }
  }
}

int PollCompletion(uint16_t sub_queue, int service_type, int priority, int budget) {
  yv_ctx *ctx = get_yv_ctx();
  if (ctx == NULL || ctx->workers == NULL || ctx->sched == NULL || sub_queue >= ctx->worker_num) {
    YV_LOG(YV_LOG_ERROR, "Not initialized, or Wrong worker ID. worker id %d, worker num %d \n",
           (int)sub_queue, ctx != NULL ? (int)ctx->worker_num : 0);
    return 0;
  }
  int found = domain_of(ctx, service_type, priority);
  if (found < 0) {
    YV_LOG(YV_LOG_ERROR, "could not get domain id, service type %d, channel priority %d.\n", service_type,
           priority);
    return 0;
  }
  yv_worker *worker = &ctx->workers[sub_queue];
  /* Read once for the whole call. If YvSet flips the switch in between, a run never has an end
     time without its start time. */
  bool stats = (__atomic_load_n(&ctx->stat_flags, __ATOMIC_ACQUIRE) & YV_STAT_POLLER) != 0;
  /* The hooks receive the address of this copy and may change it for the pollers that follow.
     found keeps the domain that was asked for, which the quiescent report at the end needs. */
  int domain = found;
  int left = budget;
  for (int i = 0;; i++) {
    yv_poller *p = ctx->sched->next_poller_for_worker(ctx, worker, domain, i);
    if (p == NULL) break;
    yv_hook_run(YV_HOOK_TYPE_PRE_POLLER, ctx, worker, p, &domain, NULL);
    uint64_t start = stats ? yv_perf_now_ns() : 0;
    /* Each poller gets what the ones before it left over: with a budget of 32 and a first poller
       that handles 10, the next may handle 22. The loop ends when the scheduler has no further
       poller, not when left reaches 0, so a poller has to accept a budget of 0. */
    int n = p->fn(ctx, worker, domain, p->arg, left);
    if (stats) {
      uint64_t end = yv_perf_now_ns();
      record_poller_time(p, end > start ? end - start : 0);
    }
    yv_hook_run(YV_HOOK_TYPE_POST_POLLER, ctx, worker, p, &domain, NULL);
    left -= n;
  }
  worker->poll_count++;
  __atomic_store_n(&worker->last_poll, get_current_time(ctx), __ATOMIC_RELAXED);
  /* A worker that takes no part in this domain's grace periods does not join them by polling. */
  rcu_reader *reader = &worker->rcu_readers[found];
  if (__atomic_load_n(&reader->quiescent, __ATOMIC_ACQUIRE) != 0) rcu_quiescent(ctx, found, reader);
  return budget - left;
}

yv_mr *get_mr_by_range(yv_ctx *ctx, const void *addr, uint64_t len) {
  uintptr_t a = (uintptr_t)addr;
  for (uint32_t i = 0; i < ctx->max_mr_num; i++) {
    const yv_mr *mr = &ctx->mrs[i];
    /* The acquire load pairs with the release store in fill_record: once the address is seen as
       non-NULL, the length and flags written before it are visible as well. */
    uintptr_t start = (uintptr_t)__atomic_load_n(&mr->addr, __ATOMIC_ACQUIRE);
    if (start == 0 || a < start) continue;
    uint64_t off = a - start;
    /* Subtracts where adding could wrap. In a region of 4096 bytes, 96 bytes at offset 4000 fit
       exactly and 97 do not; a huge len is refused instead of overflowing past the end. */
    if (off <= mr->len && len <= mr->len - off) return &ctx->mrs[i];
  }
  return NULL;
}

void ReturnMem(BufVectorT *msg) {
  yv_ctx *ctx = get_yv_ctx();
  if (ctx == NULL) {
    YV_LOG(YV_LOG_ERROR, "YV context not initialized or already exit.\n");
    return;
  }
  /* The whole meta block must lie in a receive meta region, at a block boundary: the descriptor is read
   * from its end. */
  yv_mr *mr = message_usable(msg) ? get_mr_by_range(ctx, msg->iov[0].iov_base, ctx->meta_block) : NULL;
  /* The registered region's flags and the block boundary are checked before the descriptor is
     read. A pointer into the middle of a block would otherwise take payload bytes for a worker id
     and a channel pointer. */
  if (mr == NULL || !(mr->flags & YV_MR_FLAG_META_RX) ||
      ((uintptr_t)msg->iov[0].iov_base - (uintptr_t)mr->addr) % ctx->meta_block != 0) {
    YV_LOG_RATE(ctx, 1000000, 8, YV_LOG_ERROR, "The first iov of message is not META_RX.\n");
    return;
  }
  yv_rx_desc *desc = (yv_rx_desc *)((char *)msg->iov[0].iov_base + ctx->recv_desc_off);
  if (desc->worker_id >= ctx->worker_num) {
    YV_LOG_RATE(ctx, 1000000, 8, YV_LOG_ERROR,
                "Wrong worker id in rx WR, recv worker id is %d, worker_num is %d.\n", (int)desc->worker_id,
                (int)ctx->worker_num);
    return;
  }
  yv_channel *ch = desc->ch;
  if (ch == NULL) {
    YV_LOG_RATE(ctx, 1000000, 8, YV_LOG_WARNING, "No channel in rx WR.\n");
    return;
  }
  /* The counters belong to the worker that received the message, as recorded in the descriptor,
     which need not be the one of the calling thread. */
  yv_worker *worker = &ctx->workers[desc->worker_id];
  int domain = yv_rx_desc_domain(desc);
  if (domain >= ctx->domain_num) {
    YV_LOG_RATE(ctx, 1000000, 8, YV_LOG_ERROR, "Wrong domain %d in rx WR.\n", domain);
    return;
  }
  /* A message given back more often than messages arrived would be reposted twice: it is reported and left
   * alone, and the counters stay consistent. */
  yv_io_counters *c = &worker->counters[domain];
  if (c->returned >= c->received) {
    YV_LOG_RATE(
        ctx, 1000000, 8, YV_LOG_ERROR,
        "Worker %d domain %d returns more messages than it received (%llu returned, %llu received).\n",
        (int)worker->id, domain, (unsigned long long)c->returned, (unsigned long long)c->received);
    return;
  }
  worker->stat_rx_done++;
  int ret = yv_hook_run(YV_HOOK_TYPE_RETURN_MEM, ctx, worker, desc, NULL, NULL);
  /* A hook that does not answer YV_HOOK_CONTINUE keeps the buffer from going back to the
     transport. The message still counts as returned below, so the comparison with received stays
     balanced. */
  if (ret == YV_HOOK_CONTINUE && ch->ops != NULL && ch->ops->return_rx != NULL)
    ch->ops->return_rx(ctx, worker, desc, msg);
  c->returned++;
  yv_ep *ep = ch->ep;
  if (ep != NULL && ch->domain < YV_MAX_DOMAINS && ep->counters[ch->domain] != NULL)
    ep->counters[ch->domain][worker->id].returned++;
}

/* ---- callbacks -------------------------------------------------------------------------------------- */

enum { YV_ALL_SUB_QUEUES = 0xFFFF };

/* Which default a registration sets: the send callback, a receive callback or a receive context. */
enum { YV_REG_SEND, YV_REG_RECV, YV_REG_RX_CTX };

/* The context level is the only one that has a slot for all three kinds. Workers have receive
   slots only, and endpoints have one send slot plus a receive pair per worker. */
static void **ctx_default(yv_ctx *ctx, int what) {
  return what == YV_REG_SEND   ? (void **)&ctx->send_cb
         : what == YV_REG_RECV ? (void **)&ctx->recv_cb
                               : &ctx->recv_ctx;
}

static void **worker_default(yv_worker *wk, int what) {
  return what == YV_REG_RECV ? (void **)&wk->recv_cb : &wk->recv_ctx;
}

/* The worker index is ignored for the send callback, which exists once per endpoint. */
static void **ep_entry(yv_ep *ep, int what, uint32_t w) {
  return what == YV_REG_SEND   ? (void **)&ep->send_cb
         : what == YV_REG_RECV ? (void **)&ep->rx[w].cb
                               : &ep->rx[w].ctx;
}

/* Registration may run while workers read the slots, so a slot is published with release order:
   whoever loads the pointer also sees what was written before it was registered. */
static void store_ptr(void **slot, void *value) { __atomic_store_n(slot, value, __ATOMIC_RELEASE); }
static void *load_ptr(void **slot) { return __atomic_load_n(slot, __ATOMIC_ACQUIRE); }

static int register_callback(uint64_t conn, uint32_t sub_queue, int what, void *value) {
  yv_ctx *ctx = get_yv_ctx();
  if (ctx == NULL) {
    YV_LOG(YV_LOG_ERROR, "YV transport not initialized or already exit.\n");
    return -1;
  }
  yv_ep *ep = NULL;
  /* A conn of 0 addresses the defaults, and any other value has to resolve to a live endpoint.
     Together with the sub queue this gives four targets: context default, worker default, all
     workers of one endpoint, or one worker of one endpoint. */
  if (conn != 0) {
    ep = yv_ep_from_handle(ctx, conn);
    if (ep == NULL) {
      YV_LOG(YV_LOG_ERROR, "Wrong connection ID,ep conn is 0x%lx conn 0x%lx.\n", 0ul, (unsigned long)conn);
      return -1;
    }
  }
  if (what == YV_REG_SEND || sub_queue == YV_ALL_SUB_QUEUES) {
    if (ep == NULL) {
      store_ptr(ctx_default(ctx, what), value);
      return 0;
    }
    if (what == YV_REG_SEND) {
      store_ptr(ep_entry(ep, what, 0), value);
      return 0;
    }
    /* An earlier registration for this endpoint and worker stays. */
    void *ctx_value = load_ptr(ctx_default(ctx, what));
    for (uint32_t w = 0; w < ctx->worker_num; w++) {
      void **slot = ep_entry(ep, what, w);
      void *cur = load_ptr(slot);
      /* An entry counts as inherited when it is empty or equal to a default, and only those are
         replaced. If worker 1 was given callback A by itself and B is then registered for all sub
         queues, worker 1 keeps A and the others take B. The comparison is by value, so registering
         the default itself leaves no trace. */
      if (cur == NULL || cur == load_ptr(worker_default(&ctx->workers[w], what)) || cur == ctx_value)
        store_ptr(slot, value);
    }
    return 0;
  }
  if (sub_queue >= ctx->worker_num) {
    YV_LOG(YV_LOG_ERROR, "Wrong sub_queue, sub_queue %d, worker_num is %d.\n", (int)sub_queue,
           (int)ctx->worker_num);
    return -1;
  }
  store_ptr(ep == NULL ? worker_default(&ctx->workers[sub_queue], what) : ep_entry(ep, what, sub_queue),
            value);
  return 0;
}

/* Send callbacks have no sub queue of their own, so the value passed here only fills the
   parameter. */
int RegisterSendCallback(uint64_t conn, yv_send_cb send_cb) {
  return register_callback(conn, YV_ALL_SUB_QUEUES, YV_REG_SEND, (void *)send_cb);
}

/* A sub_queue of 0xFFFF means all workers, which is why it passes although it exceeds the worker
   count. RegisterConnectionRxContext follows the same rules for the context pointer. */
int RegisterReceiveCallback(uint64_t conn, uint16_t sub_queue, yv_recv_cb recv_cb) {
  return register_callback(conn, sub_queue, YV_REG_RECV, (void *)recv_cb);
}

int RegisterConnectionRxContext(uint64_t conn, uint16_t sub_queue, void *context) {
  return register_callback(conn, sub_queue, YV_REG_RX_CTX, context);
}

/* ---- registered memory ------------------------------------------------------------------------------ */

enum { YV_MR_MIN_LEN = 4096, YV_WR_DRAIN_BURST = 256 };

/* The first region in id order with the flag and at least need bytes not yet handed out. */
static yv_mr *yv_mr_first_fit(yv_ctx *ctx, uint16_t flag, uint64_t need) {
  for (uint32_t i = 0; i < ctx->max_mr_num; i++) {
    yv_mr *mr = &ctx->mrs[i];
    /* used only grows while a region is registered, so memory is handed out front to back and
       never twice. Testing len against used first keeps the subtraction from wrapping. */
    if (mr->addr != NULL && (mr->flags & flag) && mr->len >= mr->used && mr->len - mr->used >= need)
      return mr;
  }
  return NULL;
}

static void create_wr_pool(yv_ctx *ctx, int d) {
  yv_wr_pool *pool = ctx->wr_pools[d];
  if (pool == NULL) return;
  /* Tops a pool up to its target by pairing one meta block with one raw buffer. It runs for each
     receive region registered, and does nothing until both kinds are present. With the defaults, 1
     MiB of meta memory gives 4096 blocks, which need 69206016 bytes of raw memory beside them. */
  uint32_t target = yv_wr_total_num(ctx, d);
  uint32_t count = yv_ring_count(pool->ring);
  yv_mr *meta = yv_mr_first_fit(ctx, YV_MR_FLAG_META_RX, ctx->meta_block);
  yv_mr *raw = yv_mr_first_fit(ctx, YV_MR_FLAG_RAW_RX, ctx->raw_len);
  while (count < target && meta != NULL && raw != NULL) {
    char *block = (char *)meta->addr + meta->used;
    yv_rx_desc *desc = (yv_rx_desc *)(block + ctx->recv_desc_off);
    memset(desc, 0, sizeof(*desc));
    desc->meta = block;
    desc->raw = (char *)raw->addr + raw->used;
    /* The domain goes into the upper four bits, so domain 1 is stored as 0x10. */
    desc->kind = (uint8_t)(d << 4);
    if (yv_ring_enqueue(pool->ring, desc) != 0) {
      YV_LOG(YV_LOG_ERROR, "shared wr poll is full(%d).\n", (int)yv_ring_count(pool->ring));
      break;
    }
    count++;
    /* Both marks advance only after the enqueue worked, so a full ring costs no memory. Meta and
       raw always move together, one block and one buffer per descriptor. */
    meta->used += ctx->meta_block;
    raw->used += ctx->raw_len;
    /* When the rest of a region is too short for another piece, the next region with room takes
       over and the tail stays unused. If there is none, the pointer becomes NULL and the loop ends
       below the target. */
    if (meta->len - meta->used < ctx->meta_block)
      meta = yv_mr_first_fit(ctx, YV_MR_FLAG_META_RX, ctx->meta_block);
    if (raw->len - raw->used < ctx->raw_len) raw = yv_mr_first_fit(ctx, YV_MR_FLAG_RAW_RX, ctx->raw_len);
  }
  if (count > 0) YV_LOG(YV_LOG_INFO, "global wr num is %d, domain %d.\n", (int)count, d);
}

static bool in_region(const yv_mr *mr, const void *p) {
  uintptr_t a = (uintptr_t)p, start = (uintptr_t)mr->addr;
  /* The end is exclusive, and subtracting after the first test avoids computing an end address
     that could wrap. */
  return a >= start && a - start < mr->len;
}

/* Takes out of every pool the work requests whose meta block or raw buffer lies in the region, so that no
 * pool hands out memory that is no longer registered. */
static void wr_pools_drop_region(yv_ctx *ctx, const yv_mr *mr) {
  for (int d = 0; d < ctx->domain_num; d++) {
    yv_wr_pool *pool = ctx->wr_pools[d];
    if (pool == NULL) continue;
    /* The count is fixed before the loop because kept entries go back to the tail. Each entry is
       taken out exactly once and the survivors keep their order. Either half of a pair lying in
       the region is enough to drop it. */
    uint32_t n = yv_ring_count(pool->ring);
    for (uint32_t i = 0; i < n; i++) {
      void *e;
      if (yv_ring_dequeue(pool->ring, &e) != 0) break;
      yv_rx_desc *desc = (yv_rx_desc *)e;
      if (in_region(mr, desc->meta) || in_region(mr, desc->raw)) continue;
      yv_ring_enqueue(pool->ring, e);
    }
  }
}

/* Empties every pool whatever region the entries belong to. Descriptors are only unlinked, since
   their memory belongs to the regions. */
static void wr_pools_drain(yv_ctx *ctx) {
  for (int d = 0; d < ctx->domain_num; d++) {
    yv_wr_pool *pool = ctx->wr_pools[d];
    if (pool == NULL) continue;
    void *burst[YV_WR_DRAIN_BURST];
    while (yv_ring_dequeue_burst(pool->ring, burst, YV_WR_DRAIN_BURST) > 0) {
    }
    YV_LOG(YV_LOG_INFO, "clear global wr pool, domain %d.\n", d);
  }
}

static void clear_record(yv_ctx *ctx, yv_mr *mr) {
  YV_LOG(YV_LOG_INFO, "mr_id=%d start_addr=0x%lx len=%lu flags=0x%x.\n", (int)mr->id,
         (unsigned long)(uintptr_t)mr->addr, (unsigned long)mr->len, (unsigned)mr->flags);
  ctx->mr_count--;
  /* The id survives the wipe because it is the slot's index. The NULL address left by the wipe is
     what marks the slot as free, so nothing may read the record's address or flags after this. */
  uint16_t id = mr->id;
  memset(mr, 0, sizeof(*mr));
  mr->id = id;
}

static void fill_record(yv_ctx *ctx, yv_mr *mr, void *addr, uint64_t len, uint16_t flags) {
  mr->len = len;
  mr->used = 0;
  mr->flags = flags;
  mr->id = (uint16_t)(mr - ctx->mrs);
  mr->od_idx = 0;
  /* The address goes last: readers that hold no lock take a non-NULL address as proof that the
     record is complete. */
  __atomic_store_n(&mr->addr, addr, __ATOMIC_RELEASE);
  ctx->mr_count++;
}

/* Calls every selected transport, also those that never took the region because an earlier one
   failed. A dereg_mr therefore has to accept a record it does not know. */
static void dereg_everywhere(yv_ctx *ctx, yv_mr *mr) {
  for (int type = 0; type < YV_TRANSPORT_NUM; type++) {
    const yv_transport_ops *ops = ctx->transports[type];
    if (ops != NULL && ops->dereg_mr != NULL) ops->dereg_mr(ctx, mr);
  }
}

/* Undoes a registration that failed after the transports took it; buf_ready: yv_buf_init succeeded. */
static void undo_registration(yv_ctx *ctx, yv_mr *mr, bool buf_ready) {
  /* The hook is told but its answer is ignored, as a failed registration cannot be left standing.
     Clearing the record comes last because the steps before it still read its flags and address
     range. */
  yv_hook_run(YV_HOOK_TYPE_PRE_UNREG_MEM, ctx, mr, NULL, NULL, NULL);
  dereg_everywhere(ctx, mr);
  if (mr->flags & (YV_MR_FLAG_META_RX | YV_MR_FLAG_RAW_RX)) wr_pools_drop_region(ctx, mr);
  if (buf_ready) yv_buf_uninit();
  clear_record(ctx, mr);
}

/* The transports' registration of a filled record: 0, or -1710 with the record untouched by them. */
static int register_mem(yv_ctx *ctx, yv_mr *mr) {
  if (mr->addr == NULL || mr->len < YV_MR_MIN_LEN) {
    YV_LOG(YV_LOG_ERROR, "Invalid argument: addr 0x%lx len %d, mr minimum is %d.\n",
           (unsigned long)(uintptr_t)mr->addr, (int)mr->len, YV_MR_MIN_LEN);
    return YV_ERR_REG_MR;
  }
  for (int type = 0; type < YV_TRANSPORT_NUM; type++) {
    const yv_transport_ops *ops = ctx->transports[type];
    if (ops == NULL || ops->reg_mr == NULL) continue;
    if (ops->reg_mr(ctx, mr) != 0) {
      YV_LOG(YV_LOG_ERROR, "Not initialized, or transport is NULL ");
      dereg_everywhere(ctx, mr);
      return YV_ERR_REG_MR;
    }
  }
  return 0;
}

/* Every step after the record is filled: transports, pools, buffer memory, hooks. The region id, or a code
 * with the record cleared again. */
static int register_record(yv_ctx *ctx, yv_mr *mr) {
  int ret = register_mem(ctx, mr);
  if (ret != 0) {
    clear_record(ctx, mr);
    return ret;
  }
  /* Comes after the transports accepted the region, because a descriptor put into a pool may be
     posted to them. A failure from here on has to take such descriptors out again, which
     undo_registration does. */
  if (mr->flags & (YV_MR_FLAG_META_RX | YV_MR_FLAG_RAW_RX))
    for (int d = 0; d < ctx->domain_num; d++) create_wr_pool(ctx, d);
  bool buf_ready = false;
  if (mr->flags & YV_MR_FLAG_BUF) {
    ret = yv_buf_init(mr);
    if (ret != 0) {
      YV_LOG(YV_LOG_ERROR, "Buf init failed, mr_id=%d start_addr=0x%lx len=%lu flags=0x%x errno %d.\n",
             (int)mr->id, (unsigned long)(uintptr_t)mr->addr, (unsigned long)mr->len, (unsigned)mr->flags,
             -ret);
      /* Undone, not kept: the caller gets no id to unregister with, and the device would keep the memory. */
      undo_registration(ctx, mr, false);
      return ret;
    }
    buf_ready = true;
  }
  YV_LOG(YV_LOG_INFO, "mr_id=%d start_addr=0x%lx len=%lu flags=0x%x.\n", (int)mr->id,
         (unsigned long)(uintptr_t)mr->addr, (unsigned long)mr->len, (unsigned)mr->flags);
  /* A refusing hook undoes the whole registration, and its answer goes back to the caller in place
     of an id. */
  ret = yv_hook_run(YV_HOOK_TYPE_POST_REG_MEM, ctx, mr, NULL, NULL, NULL);
  if (ret == YV_HOOK_CONTINUE) return mr->id;
  /* Undone, not kept: the caller gets no id to unregister with, and the device would keep the memory. */
  undo_registration(ctx, mr, buf_ready);
  return ret;
}

static int register_mem_internal(void *addr, uint64_t len, int flags) {
  yv_ctx *ctx = get_yv_ctx();
  if (ctx == NULL) {
    YV_LOG(YV_LOG_ERROR, "YV context not initialized or already exit.\n");
    return YV_ERR_NOT_INIT;
  }
  yv_mr *mr = NULL;
  /* The first free slot is reused, so an id can come back for a different region after it was
     unregistered. With no slot left the call fails before it looks at the address. */
  for (uint32_t i = 0; i < ctx->max_mr_num && mr == NULL; i++)
    if (ctx->mrs[i].addr == NULL) mr = &ctx->mrs[i];
  if (mr == NULL) {
    YV_LOG(YV_LOG_ERROR, "Too many MR registered, idx %d, max num %d.\n", (int)ctx->max_mr_num,
           (int)ctx->max_mr_num);
    return YV_ERR_TOO_MANY_MR;
  }
  if (addr == NULL) {
    /* A record with no address reads as empty: nothing is registered. */
    YV_LOG(YV_LOG_ERROR, "Invalid argument: addr 0x%lx len %d, mr minimum is %d.\n", 0ul, (int)len,
           YV_MR_MIN_LEN);
    return YV_ERR_REG_MR;
  }
  fill_record(ctx, mr, addr, len, (uint16_t)flags);
  return register_record(ctx, mr);
}

/* forced: the hooks' answer does not stop it (undoing a registration that failed). */
static void unregister_record(yv_ctx *ctx, yv_mr *mr, bool forced) {
  /* In an ordinary unregistration a hook can refuse, and the region then stays fully registered
     with its id valid. */
  if (yv_hook_run(YV_HOOK_TYPE_PRE_UNREG_MEM, ctx, mr, NULL, NULL, NULL) != YV_HOOK_CONTINUE && !forced)
    return;
  dereg_everywhere(ctx, mr);
  if (mr->flags & (YV_MR_FLAG_META_RX | YV_MR_FLAG_RAW_RX)) wr_pools_drop_region(ctx, mr);
  if (mr->flags & YV_MR_FLAG_BUF) {
    /* Removing buffer memory empties all the pools completely, not only the entries inside this
       region. */
    wr_pools_drain(ctx);
    yv_buf_uninit();
  }
  clear_record(ctx, mr);
}

static void unregister_mem_internal(int id) {
  yv_ctx *ctx = get_yv_ctx();
  if (ctx == NULL) {
    YV_LOG(YV_LOG_ERROR, "YV context not initialized or already exit.\n");
    return;
  }
  if (id < 0 || (uint32_t)id >= ctx->max_mr_num) {
    YV_LOG(YV_LOG_WARNING, "MR(%d) doesn't exists, max num.\n", id);
    return;
  }
  yv_mr *mr = &ctx->mrs[id];
  /* Also covers unregistering twice: the second call finds the slot empty and only logs. */
  if (mr->addr == NULL) {
    YV_LOG(YV_LOG_WARNING, "MR(%d) is an empty MR.\n", id);
    return;
  }
  unregister_record(ctx, mr, false);
}

static uint64_t wr_total_all(yv_ctx *ctx) {
  uint64_t n = 0;
  for (int d = 0; d < ctx->domain_num; d++) n += yv_wr_total_num(ctx, d);
  return n;
}

static int register_mems_internal(void *addr, uint64_t size) {
  yv_ctx *ctx = get_yv_ctx();
  if (ctx == NULL) {
    YV_LOG(YV_LOG_ERROR, "YV context not initialized or already exit.\n");
    return YV_ERR_NOT_INIT;
  }
  uint64_t n = wr_total_all(ctx);
  uint64_t meta_size = (uint64_t)ctx->meta_block * n;
  uint64_t raw_size = (uint64_t)ctx->raw_len * n;
  /* The memory is cut into meta blocks, raw buffers and buffer memory, in that order. One worker,
     one device, RC, one domain of depth 256 and default sizes give 98560 requests: 25231360 bytes
     of meta and 1665269760 of raw. The size must exceed their sum so that something is left over,
     and register_mem still demands 4096 bytes for that part. */
  if (size <= meta_size + raw_size) {
    YV_LOG(YV_LOG_ERROR, "Register memory failed cause of memory size(%lu) less than raw and meta(%lu).\n",
           (unsigned long)size, (unsigned long)(meta_size + raw_size));
    return YV_ERR_NOT_INIT;
  }
  if (addr == NULL) {
    YV_LOG(YV_LOG_ERROR, "Invalid argument: addr 0x%lx len %d, mr minimum is %d.\n", 0ul, (int)size,
           YV_MR_MIN_LEN);
    return YV_ERR_REG_MR;
  }
  uint32_t first = UINT32_MAX;
  /* The three slots must be neighbours, because the caller gets one id and UnRegisterMems derives
     the other two from it. */
  for (uint32_t i = 0; i + 2 < ctx->max_mr_num && first == UINT32_MAX; i++)
    if (ctx->mrs[i].addr == NULL && ctx->mrs[i + 1].addr == NULL && ctx->mrs[i + 2].addr == NULL) first = i;
  if (first == UINT32_MAX) {
    YV_LOG(YV_LOG_ERROR, "Too many MR registered,num %d, max num %d.\n", (int)ctx->mr_count,
           (int)ctx->max_mr_num);
    return YV_ERR_TOO_MANY_MR;
  }
  char *base = (char *)addr;
  yv_mr *mrs = &ctx->mrs[first];
  fill_record(ctx, &mrs[0], base, meta_size, YV_MR_FLAG_META_RX | YV_MR_FLAG_META_TX);
  fill_record(ctx, &mrs[1], base + meta_size, raw_size, YV_MR_FLAG_RAW_RX | YV_MR_FLAG_RAW_TX);
  fill_record(ctx, &mrs[2], base + meta_size + raw_size, size - meta_size - raw_size, YV_MR_FLAG_BUF);
  for (int k = 0; k < 3; k++) {
    int ret = register_record(ctx, &mrs[k]);
    if (ret >= 0) continue;
    /* The failed one is cleared already; the ones before it are unregistered, the ones after it never
     * reached a transport. */
    for (int j = 0; j < k; j++) unregister_record(ctx, &mrs[j], true);
    for (int j = k + 1; j < 3; j++) clear_record(ctx, &mrs[j]);
    return YV_ERR_REG_MR;
  }
  return (int)first;
}

int RegisterMem(void *addr, uint64_t len, int flags) {
  rpc_write_lock();
  int ret = register_mem_internal(addr, len, flags);
  rpc_write_unlock();
  return ret;
}

/* Returns 0 in every case. An unknown id, an empty slot or a refusal by a hook shows up only in
   the log or in the region still being there. */
int UnRegisterMem(int id) {
  rpc_write_lock();
  unregister_mem_internal(id);
  rpc_write_unlock();
  return 0;
}

int RegisterMems(void *addr, uint64_t size) {
  rpc_write_lock();
  int ret = register_mems_internal(addr, size);
  rpc_write_unlock();
  return ret;
}

int UnRegisterMems(int id) {
  rpc_write_lock();
  /* id must be the value RegisterMems returned, as it stands for itself and the next two. One hold
     of the gate covers all three, so no other control call runs in between. */
  for (int k = 0; k < 3; k++) unregister_mem_internal(id + k);
  rpc_write_unlock();
  return 0;
}

/* ---- statistics ------------------------------------------------------------------------------------- */

bool yv_dump_line(char *buf, int len, int *used, const char *format, ...) {
  /* Adds a whole line or reports the buffer as full. With len 100 and 90 used, a text of 9
     characters fits and 10 do not, because the terminator needs a byte. On failure used is set to
     len, so every later attempt stops here and callers can test for a full buffer. */
  if (*used >= len) return false;
  va_list args;
  va_start(args, format);
  int n = vsnprintf(buf + *used, (size_t)(len - *used), format, args);
  va_end(args);
  if (n < 0 || n >= len - *used) {
    *used = len;
    return false;
  }
  *used += n;
  return true;
}

/* Reads a counter in one piece while a worker may be changing it. Relaxed order gives no relation
   between two counters, so related values in a line can differ slightly. */
static uint64_t load64(const uint64_t *p) { return __atomic_load_n(p, __ATOMIC_RELAXED); }

/* The worker section; the domain lines of YvDumpWorkerStat spell "received" and "returned" without "=". */
static int dump_worker_section(yv_ctx *ctx, yv_worker *wk, char *buf, int len, bool own) {
  if (len <= 0) return 0;
  int used = 0;
  if (!yv_dump_line(buf, len, &used, "=== worker %d ===\n", (int)wk->id)) return used;
  if (!yv_dump_line(buf, len, &used, "stat_tx = %llu stat_tx_done = %llu stat_rx = %llu stat_rx_done = %llu\n",
                 (unsigned long long)load64(&wk->stat_tx), (unsigned long long)load64(&wk->stat_tx_done),
                 (unsigned long long)load64(&wk->stat_rx), (unsigned long long)load64(&wk->stat_rx_done)))
    return used;
  const char *format =
      own ? "domain %d stat_tx = %llu stat_tx_done = %llu received %llu returned %llu tx_evq "
            "%llu rx_evq %u\n"
          : "domain %d stat_tx = %llu stat_tx_done = %llu received = %llu returned = %llu "
            "tx_evq %llu rx_evq %u\n";
  for (int d = 0; d < ctx->domain_num; d++) {
    const yv_io_counters *c = &wk->counters[d];
    yv_ring *ring = wk->events[d].rx_events;
    if (!yv_dump_line(buf, len, &used, format, d, (unsigned long long)load64(&c->tx),
                   (unsigned long long)load64(&c->tx_done), (unsigned long long)load64(&c->received),
                   (unsigned long long)load64(&c->returned),
                   (unsigned long long)load64(&wk->events[d].tx_event_count),
                   ring != NULL ? yv_ring_count(ring) : 0u))
      return used;
  }
  /* The hook gets the addresses of len and used, so it can append its own lines with the same
     bookkeeping. It is skipped when an earlier line already filled the buffer. */
  yv_hook_run(YV_HOOK_TYPE_DUMP_WORKER_STAT, wk, buf, &len, &used, NULL);
  return used;
}

int dump_worker_stat(yv_ctx *ctx, yv_worker *worker, char *buf, int len) {
  return dump_worker_section(ctx, worker, buf, len, false);
}

static int dump_ep_section(yv_ctx *ctx, yv_ep *ep, char *buf, int len) {
  if (len <= 0) return 0;
  int used = 0;
  char local[INET_ADDRSTRLEN], remote[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &ep->local.sin_addr, local, sizeof(local));
  inet_ntop(AF_INET, &ep->remote.sin_addr, remote, sizeof(remote));
  if (!yv_dump_line(buf, len, &used, "=== ep 0x%lx: local %s:%d  remote %s:%d ===\n",
                 (unsigned long)(uintptr_t)ep, local, ntohs(ep->local.sin_port), remote,
                 ntohs(ep->remote.sin_port)))
    return used;
  for (int d = 0; d < ctx->domain_num; d++) {
    /* Leaves out domains the endpoint does not take part in and those it has no counters for, so a
       dump can hold fewer lines than domains times workers. */
    if (!(ep->domain_mask & (1u << d)) || ep->counters[d] == NULL) continue;
    for (uint32_t w = 0; w < ctx->worker_num; w++) {
      const yv_io_counters *c = &ep->counters[d][w];
      if (!yv_dump_line(buf, len, &used,
                     "domain %d worker %d tx = %llu tx_done = %llu received = %llu returned = %llu.\n", d,
                     (int)w, (unsigned long long)load64(&c->tx), (unsigned long long)load64(&c->tx_done),
                     (unsigned long long)load64(&c->received), (unsigned long long)load64(&c->returned)))
        return used;
    }
  }
  yv_hook_run(YV_HOOK_TYPE_DUMP_EP_STAT, ep, buf, &len, &used, NULL);
  return used;
}

int yv_dump_stat_gated(yv_ctx *ctx, char *buf, int len) {
  int used = 0;
  /* The caller must hold the gate. Every section writes behind the previous one and is told only
     the room that is left; a section that runs out returns all of it, so used reaches len and both
     loops end. */
  for (uint32_t w = 0; w < ctx->worker_num && used < len; w++)
    used += dump_worker_stat(ctx, &ctx->workers[w], buf + used, len - used);
  /* In a zeroed context the list head has no links yet, and following its NULL next would crash.
     Once set up the list is circular and ends back at the head. */
  if (ctx->client_eps.next != NULL) {
    for (yv_list *p = ctx->client_eps.next; p != &ctx->client_eps && used < len; p = p->next)
      used += dump_ep_section(ctx, YV_CONTAINER_OF(p, yv_ep, head.link), buf + used, len - used);
  }
  return used;
}

int YvDumpStat(char *buf, int len) {
  /* Shared mode lets dumps run side by side while keeping the context from being freed under them.
     The result is the length written, 0 when there is no context or buffer. */
  rpc_read_lock();
  yv_ctx *ctx = get_yv_ctx();
  int used = 0;
  if (ctx == NULL || buf == NULL)
    YV_LOG(YV_LOG_ERROR, "YV transport not initialized or already exit.\n");
  else
    used = yv_dump_stat_gated(ctx, buf, len);
  rpc_read_unlock();
  return used;
}

int YvDumpWorkerStat(char *buf, int len) {
  yv_ctx *ctx = get_yv_ctx();
  if (len <= 0 || buf == NULL || ctx == NULL) {
    YV_LOG(YV_LOG_ERROR, "YV transport not initialized or already exit or worker.\n");
    return 0;
  }
  uint32_t tid = (uint32_t)syscall(SYS_gettid);
  yv_worker *wk = NULL;
  /* Finds the worker by the calling thread's kernel id, so only a thread recorded as a worker gets
     a dump; others get 0. If one thread serves several workers, the lowest index wins. */
  for (uint32_t w = 0; w < ctx->worker_num && wk == NULL; w++)
    if (__atomic_load_n(&ctx->workers[w].tid, __ATOMIC_ACQUIRE) == tid) wk = &ctx->workers[w];
  if (wk == NULL) {
    YV_LOG(YV_LOG_ERROR, "Could't get the target worker, cur tid %d.\n", (int)tid);
    return 0;
  }
  int used = dump_worker_section(ctx, wk, buf, len, true);
  if ((__atomic_load_n(&ctx->stat_flags, __ATOMIC_ACQUIRE) & YV_STAT_POLLER) && used < len &&
      ctx->sched != NULL && ctx->sched->query_poller_stats != NULL) {
    int n = ctx->sched->query_poller_stats(ctx, wk, buf + used, len - used);
    /* The scheduler's count is capped to the room that was left, so the result never exceeds len
       even if it reports more than it could write. A negative count adds nothing. */
    if (n > 0) used += n < len - used ? n : len - used;
  }
  return used;
}
