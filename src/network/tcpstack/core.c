/* Stack start-up, per-core contexts and shut-down; the core command mailbox and the grace-period wait. */
#include "network/tcpstack/core.h"

#include <errno.h>
#include <rte_cycles.h>
#include <rte_ethdev.h>
#include <rte_lcore.h>
#include <rte_malloc.h>
#include <rte_spinlock.h>
#include <sched.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/sysinfo.h>
#include <time.h>
#include <unistd.h>

#include "network/tcpstack/api.h"
#include "network/tcpstack/arp.h"
#include "network/tcpstack/config.h"
#include "network/tcpstack/ctl_thread.h"
#include "network/tcpstack/eventpoll.h"
#include "network/tcpstack/flow.h"
#include "network/tcpstack/io_module.h"
#include "network/tcpstack/ip.h"
#include "network/tcpstack/log.h"
#include "network/tcpstack/lport.h"
#include "network/tcpstack/neighbour.h"
#include "network/tcpstack/pkt_capture.h"
#include "network/tcpstack/rpc.h"
#include "network/tcpstack/socket.h"
#include "network/tcpstack/tcp_stream.h"
#include "network/tcpstack/tcp_timer.h"
#include "network/tcpstack/tcp_zc_buffer.h"
#include "network/tcpstack/ustk_rpc.h"

/* Both tables are indexed by CPU number. init_manager enters a manager in g_ustk before its tables
   exist, so another thread must also see mgr->initialized before it posts a command. g_pctx is
   filled only when the whole context is ready, and ustk_destroy_context empties it again. */
struct ustk_manager *g_ustk[USTK_MAX_CPUS];
struct thread_context *g_pctx[USTK_MAX_CPUS];
/* online[cpu] says that a core takes part in grace periods, pending[cpu] that a wait still needs
   it to finish a loop pass. */
struct ustk_worker_rcu g_worker_rcu_lock;

/* Under g_ctx_lock: which CPUs run a context, the master core, which layout records are taken. */
static rte_spinlock_t g_ctx_lock = RTE_SPINLOCK_INITIALIZER;
static int32_t g_running[USTK_MAX_CPUS];
/* -1 while no core runs. Changed under the lock but read without it by ustk_master_core, hence the
   atomic accesses. */
static int32_t g_master_core = -1;
static uint8_t *g_layout_taken; /* g_layout_count entries, beside CONFIG.nic_q_tcp_layout */
/* Records of the layout: num_cores when it was made (the settings call may change num_cores later). */
static int g_layout_count;

/* The application's SIGINT handler, only stored here; ustk_app_signal_handler hands it out. */
static sighandler_t app_signal_handler;

/* The CPU whose context the calling thread created: the core it drives. */
static __thread int tls_core_cpu = -1;

/* Written by the start-up only; read by the cores. */
static ustk_dpcmd_fn g_dpcmd[USTK_DPCMD_SLOTS];

/* Receives every core's CPU-usage answer; a core that answers after pal_get_cpu_usage gave up on it still
 * writes valid memory. */
static uint32_t g_usage_answers[USTK_MAX_CPUS];
/* Held for a whole request, from posting to the end of the wait, because a core has a single
   command slot and a single argument pointer that two requesters would overwrite. */
static pthread_mutex_t g_usage_mu = PTHREAD_MUTEX_INITIALIZER;

#define CREATE_FN "ustk_create_context"
#define INIT_THREAD_FN "USTKInitThread"
#define INIT_MANAGER_FN "InitializeUSTKManager"

static uint64_t now_ns(void) {
  struct timespec ts;
  /* The monotonic clock keeps the timeouts built on it independent of changes to the wall clock. */
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (uint64_t)ts.tv_sec * 1000000000ULL + (uint64_t)ts.tv_nsec;
}

/* ---- layout ---- */

void ustk_hwq_and_tcp_port_release(void) {
  /* Works with no layout present, so the assignment can begin with it and the failure path of
     ustk_init can call it at any stage. Contexts point into the queue arrays freed here and must
     not use them afterwards. */
  struct nic_q_tcp_layout *layout = CONFIG.nic_q_tcp_layout;
  if (layout != NULL) {
    for (int i = 0; i < g_layout_count; i++) free(layout[i].queues);
    free(layout);
  }
  CONFIG.nic_q_tcp_layout = NULL;
  free(g_layout_taken);
  g_layout_taken = NULL;
  g_layout_count = 0;
}

int ustk_layout_count(void) { return g_layout_count; }

/* Significant bits of v. */
static int bit_count(uint16_t v) {
  /* Counts shifts until nothing is left: 250 gives 8, 1 gives 1 and 0 gives 0. */
  int k = 0;
  while (v != 0) {
    k++;
    v >>= 1;
  }
  return k;
}

int ustk_hwq_and_tcp_port_assign(void) {
  /* Drops an earlier layout first, so a repeated assignment does not leak it. If this call then
     fails, no layout is left. */
  ustk_hwq_and_tcp_port_release();
  int cores = CONFIG.num_cores;
  int queues = CONFIG.num_queues;
  if (cores <= 0) return -1;
  struct nic_q_tcp_layout *layout = calloc((size_t)cores, sizeof(*layout));
  uint8_t *taken = calloc((size_t)cores, 1);
  if (layout == NULL || taken == NULL) {
    USTK_ERRLOG("out of memory, failed to calloc nic_q_tcp_layout memory.\n");
    free(layout);
    free(taken);
    return -1;
  }
  int per = queues / cores;
  /* Fewer queues than cores would leave some core without a receive queue, so the start is
     refused. */
  if (per == 0) {
    USTK_ERRLOG("nic hw queue num(%u) less-than cpu num(%u).\n", (unsigned)queues, (unsigned)cores);
    free(layout);
    free(taken);
    return -1;
  }
  /* The most queues one core can get: 5 queues on 2 cores give per = 2 and cap = 3. */
  int cap = per + (queues % cores != 0 ? 1 : 0);
  /* The largest power of two not above each core's share of the port range. */
  uint16_t half = (uint16_t)(((CONFIG.port_max + 1 - CONFIG.port_min) / cores) / 2);
  /* For ports 30000 to 31000 and 2 cores the share is 1001 / 2 = 500, half is 250 with 8 bits, and
     the block is 256: core 0 gets 30000 to 30255, core 1 gets 30256 to 30511, and the rest stays
     unassigned. Halving first keeps a full share of 65536 within 16 bits, as 32768. */
  uint32_t block = 1U << bit_count(half);

  for (int i = 0; i < cores; i++) {
    struct nic_q_tcp_layout *l = &layout[i];
    l->queues = calloc((size_t)cap, sizeof(uint16_t));
    if (l->queues == NULL) {
      USTK_ERRLOG("out of memory, failed to calloc queue memory.\n");
      for (int j = 0; j < i; j++) free(layout[j].queues);
      free(layout);
      free(taken);
      return -1;
    }
    /* Deals the queues out in turn: with 5 queues and 2 cores, record 0 holds 0, 2, 4 and record 1
       holds 1, 3. */
    for (int q = i; q < queues && l->queue_cnt < cap; q += cores) l->queues[l->queue_cnt++] = (uint16_t)q;
    /* UINT16_MAX marks a record without a CPU; take_layout_record writes the real number. */
    l->cpu = UINT16_MAX;
    /* In either hash mode the cores share the whole configured range instead of separate blocks. */
    if (CONFIG.s_hash || CONFIG.yivan_hash) {
      l->port_min = (uint16_t)CONFIG.port_min;
      l->port_max = (uint16_t)CONFIG.port_max;
    } else {
      l->port_min = (uint16_t)(CONFIG.port_min + (uint32_t)i * block);
      l->port_max = (uint16_t)(CONFIG.port_min + (uint32_t)i * block + block - 1);
    }
  }
  /* Stored only when every record is complete, so the error paths above free local memory and
     leave CONFIG without a layout. */
  CONFIG.nic_q_tcp_layout = layout;
  g_layout_taken = taken;
  g_layout_count = cores;
  return 0;
}

/* ---- contexts ---- */

int ustk_master_core(void) { return __atomic_load_n(&g_master_core, __ATOMIC_ACQUIRE); }

/* An out-of-range CPU counts as not running. The flag is read without g_ctx_lock, so the answer
   may be outdated by the time it is used. */
int ustk_cpu_running(int cpu) { return cpu >= 0 && cpu < USTK_MAX_CPUS ? g_running[cpu] : 0; }

/* A CPU the configuration lets a core run on. The tables are indexed by CPU up to USTK_MAX_CPUS. */
static bool cpu_in_mask(int cpu) {
  /* The bounds come first so that neither the mask nor a caller's table is indexed outside its
     range. */
  return cpu >= 0 && cpu < USTK_MAX_CPUS && cpu <= USTK_MAX_CPU_ID && CPU_ISSET(cpu, &CONFIG.cpu_mask);
}

/* Takes the lowest free layout record for cpu: its index, or -1. Under g_ctx_lock. */
static int take_layout_record(int cpu) {
  if (CONFIG.nic_q_tcp_layout == NULL) return -1;
  /* Records go out in the order the contexts are created, not by CPU number: if CPU 3 starts
     before CPU 2, CPU 3 gets record 0 with its queues and ports. */
  for (int i = 0; i < g_layout_count; i++) {
    if (g_layout_taken[i]) continue;
    g_layout_taken[i] = 1;
    CONFIG.nic_q_tcp_layout[i].cpu = (uint16_t)cpu;
    return i;
  }
  return -1;
}

static void release_layout_record(int cpu) {
  rte_spinlock_lock(&g_ctx_lock);
  /* The layout is tested again because a context can be destroyed after the layout has been
     released, in which case nothing is left to give back. */
  for (int i = 0; CONFIG.nic_q_tcp_layout != NULL && i < g_layout_count; i++) {
    if (g_layout_taken[i] && CONFIG.nic_q_tcp_layout[i].cpu == cpu) {
      g_layout_taken[i] = 0;
      CONFIG.nic_q_tcp_layout[i].cpu = UINT16_MAX;
      break;
    }
  }
  rte_spinlock_unlock(&g_ctx_lock);
}

/* The core stops running; the master role moves to the lowest other running CPU. */
static void release_core(int cpu) {
  rte_spinlock_lock(&g_ctx_lock);
  g_running[cpu] = 0;
  if (g_master_core == cpu) {
    /* Stays -1 if this was the last running core; the next context created then becomes master. */
    int next = -1;
    for (int c = 0; c < USTK_MAX_CPUS && next < 0; c++) {
      if (g_running[c]) next = c;
    }
    __atomic_store_n(&g_master_core, next, __ATOMIC_RELEASE);
  }
  rte_spinlock_unlock(&g_ctx_lock);
  /* Grace-period waits no longer wait for this core. */
  __atomic_store_n(&g_worker_rcu_lock.online[cpu], 0, __ATOMIC_RELEASE);
  /* online is cleared before pending: in the other order, a wait starting between the two stores
     would copy online as 1 and expect an answer from this core. */
  __atomic_store_n(&g_worker_rcu_lock.pending[cpu], 0, __ATOMIC_RELEASE);
}

/* Frees what the core's manager holds, and the manager. */
static void free_context(struct thread_context *ctx) {
  /* Accepts a context whose manager was never allocated or is already gone. */
  if (ctx == NULL || ctx->ustk == NULL) return;
  struct ustk_manager *mgr = ctx->ustk;
  int cpu = ctx->cpu;
  USTK_NOTICELOG("CPU %d: destroy ustk context\n", cpu);
  /* Only a finished context is entered in g_pctx. One that failed during creation is not, so its
     socket closing is skipped and only its memory and tables are released. */
  if (mgr->smap != NULL && mgr->tcp != NULL && g_pctx[cpu] == ctx) {
    struct ustk_context self = {.cpu = cpu, .queues = ctx->queues, .queue_cnt = ctx->queue_cnt};
    ustk_close_remaining_sockets(&self);
  }
  ctx->flags |= USTK_CTX_DONE;
  USTK_NOTICELOG("USTK thread %d joined.\n", cpu);
  /* From here the CPU no longer counts as running, and if it was master another core has the role
     before this one's tables are torn down. */
  release_core(cpu);
  /* iom is still null when init_manager failed, because ustk_create_context sets it afterwards. */
  if (mgr->iom != NULL) mgr->iom->destroy_handle(ctx);
  /* Leftover flows go while the TCP core, the port state, and the flow and socket tables still
     exist; all of those are taken down after this call. */
  if (mgr->tcp != NULL) (void)DestroyResidueFlows(mgr);
  tcp_core_fini(mgr);
  ephemeral_port_fini(mgr);
  phtcp_flow_hash_destroy(mgr->tcp_flow_table);
  phtcp_flow_hash_destroy(mgr->listener_table);
  free(mgr->ep_map);
  ustk_socket_table_fini(mgr);
  /* Cleared before the memory is freed, so that mailbox_of finds no manager and a requester stops
     waiting instead of following the old pointer. */
  g_ustk[cpu] = NULL;
  rte_free(mgr);
  ctx->ustk = NULL;
  USTK_NOTICELOG("USTK thread %d destroyed.\n", cpu);
}

/* On failure it leaves the partly built manager in ctx->ustk, and the caller undoes it with
   free_context. The only failure that leaves ctx->ustk null is that of the first allocation. */
static int init_manager(struct thread_context *ctx) {
  int cpu = ctx->cpu;
  /* The tables get the size max_concurrency has now; a later ustk_setconf does not resize those of
     a core that already exists. */
  int n = CONFIG.max_concurrency;
  char name[64];
  /* The zeroed memory matters for the failure path: members not yet created are null, and
     free_context tests or frees them as such. */
  struct ustk_manager *mgr =
      rte_zmalloc_socket("ustk_manager", sizeof(*mgr), RTE_CACHE_LINE_SIZE, (int)rte_socket_id());
  if (mgr == NULL) {
    USTK_LOG_AT(USTK_LOG_ERROR, INIT_MANAGER_FN, "Failed to allocate ustk_manager.\n");
    return -1;
  }
  g_ustk[cpu] = mgr;
  ctx->ustk = mgr;
  mgr->ctx = ctx;
  mgr->pending_cmd = USTK_DPCMD_NONE;

  snprintf(name, sizeof(name), "tcp_flow_hash_%d", cpu);
  mgr->tcp_flow_table = phtcp_flow_hash_create(name, (uint32_t)n, sizeof(struct phtcp_flow_key), NULL, NULL);
  if (mgr->tcp_flow_table == NULL) {
    USTK_LOG_AT(USTK_LOG_ERROR, INIT_MANAGER_FN, "Falied to allocate tcp flow table.\n");
    return -1;
  }
  snprintf(name, sizeof(name), "tcp_listener_%d", cpu);
  mgr->listener_table = phtcp_flow_hash_create(name, (uint32_t)n, sizeof(struct phtcp_listener_key),
                                               phtcp_listener_hash_fn, phtcp_listerner_cmp);
  if (mgr->listener_table == NULL) {
    USTK_LOG_AT(USTK_LOG_ERROR, INIT_MANAGER_FN, "Failed to allocate listener table.\n");
    return -1;
  }
  if (ustk_socket_table_init(mgr, n) != 0) {
    USTK_LOG_AT(USTK_LOG_ERROR, INIT_MANAGER_FN, "Failed to allocate memory for stream map.\n");
    return -1;
  }
  mgr->ep_map = calloc((size_t)n, sizeof(*mgr->ep_map));
  if (mgr->ep_map == NULL) {
    USTK_LOG_AT(USTK_LOG_ERROR, INIT_MANAGER_FN, "Failed to allocate memory for epoll map per core.\n");
    return -1;
  }
  mgr->ep_max = 0;
  /* ep_min starts past the last index of ep_map and ep_max at 0, so the two enclose nothing while
     the map is empty. */
  mgr->ep_min = n;
  if (ephemeral_port_init(mgr) != 0) return -1;
  if (tcp_core_init(mgr, cpu) != 0) return -1;
  return 0;
}

/* Must run on the thread that will drive the core, since it records pthread_self and sets
   tls_core_cpu. It claims the CPU and a layout record first, then builds the manager and the I/O
   handle, and makes the context visible last. The failure labels give back what was claimed, so
   the same CPU can be tried again. */
mctx_t ustk_create_context(int cpu) {
  if (cpu < 0) {
    USTK_LOG_AT(USTK_LOG_ERROR, CREATE_FN, "invalid cpu:%d\n", cpu);
    return NULL;
  }
  if (!cpu_in_mask(cpu)) {
    USTK_LOG_AT(USTK_LOG_ERROR, CREATE_FN,
                "Failed initialize new ustk context. Requested cpu id %d not int core mask %d configured to use.\n",
                cpu, CONFIG.num_cores);
    return NULL;
  }
  mctx_t mctx = calloc(1, sizeof(*mctx));
  if (mctx == NULL) {
    USTK_LOG_AT(USTK_LOG_ERROR, CREATE_FN, "Failed to allocate memory for ustk_context.\n");
    return NULL;
  }

  rte_spinlock_lock(&g_ctx_lock);
  /* -2 means the CPU already has a context, -1 that no record is free. Testing g_running and
     setting it under one lock keeps two threads from both claiming the CPU. */
  int record = g_running[cpu] ? -2 : take_layout_record(cpu);
  if (record >= 0) {
    g_running[cpu] = 1;
    if (g_master_core < 0) {
      __atomic_store_n(&g_master_core, cpu, __ATOMIC_RELEASE);
      USTK_LOG_AT(USTK_LOG_NOTICE, CREATE_FN, "CPU %d is now the master thread.\n", cpu);
    }
  }
  rte_spinlock_unlock(&g_ctx_lock);
  if (record == -2) {
    USTK_LOG_AT(USTK_LOG_ERROR, CREATE_FN, "cpu %d already runs a ustk context\n", cpu);
    free(mctx);
    return NULL;
  }
  if (record < 0) {
    USTK_LOG_AT(USTK_LOG_ERROR, CREATE_FN, "no free hw queue and tcp port record for cpu %d (%d in use)\n", cpu,
                g_layout_count);
    free(mctx);
    return NULL;
  }
  /* The record now belongs to this CPU, so it is read without the lock. */
  const struct nic_q_tcp_layout *l = &CONFIG.nic_q_tcp_layout[record];
  mctx->cpu = cpu;
  /* Borrowed from the layout: neither the mctx_t nor the thread context frees this array. */
  mctx->queues = l->queues;
  mctx->queue_cnt = l->queue_cnt;
  mctx->port_min = l->port_min;
  mctx->port_max = l->port_max;
  USTK_LOG_AT(USTK_LOG_NOTICE, CREATE_FN,
              "Creating ustk thread context on cpu %d; total q cnt:%d, first q:%d,  common difference:%d, last "
              "q:%d, tcp port range %u-%u\n",
              cpu, l->queue_cnt, l->queue_cnt > 0 ? l->queues[0] : -1, CONFIG.num_cores,
              l->queue_cnt > 0 ? l->queues[l->queue_cnt - 1] : -1, l->port_min, l->port_max);

  struct thread_context *ctx =
      rte_zmalloc_socket("thread_context", sizeof(*ctx), RTE_CACHE_LINE_SIZE, (int)rte_socket_id());
  if (ctx == NULL) {
    USTK_LOG_AT(USTK_LOG_ERROR, INIT_THREAD_FN, "Failed to allocate ustk context.\n");
    goto fail_core;
  }
  ctx->cpu = cpu;
  ctx->queues = mctx->queues;
  ctx->queue_cnt = mctx->queue_cnt;
  ctx->port_min = mctx->port_min;
  ctx->port_max = mctx->port_max;
  ctx->thread = pthread_self();

  if (init_manager(ctx) != 0) {
    USTK_LOG_AT(USTK_LOG_ERROR, INIT_MANAGER_FN, "Failed to initialize ustk manager.\n");
    goto fail_ctx;
  }
  struct ustk_manager *mgr = ctx->ustk;
  mgr->iom = current_iomodule_func;
  if (mgr->iom->init_handle(ctx) != 0) {
    USTK_LOG_AT(USTK_LOG_ERROR, INIT_THREAD_FN, "Failed to initialize dpdk handle.\n");
    goto fail_ctx;
  }
  if (pthread_mutex_init(&ctx->smap_lock, NULL) != 0) {
    USTK_LOG_AT(USTK_LOG_ERROR, INIT_THREAD_FN, "Failed to initialize of ctx->smap_lock\n");
    goto fail_ctx;
  }

  /* From here phtcp_run_stack finds the context, and free_context treats it as complete. */
  g_pctx[cpu] = ctx;
  USTK_LOG_AT(USTK_LOG_NOTICE, INIT_THREAD_FN, "CPU %d: initialization finished.\n", cpu);
  mgr->busy = 0;
  mgr->busy_cycles = 0;
  mgr->idle_cycles = 0;
  /* The first idle span is measured from here; without it the first ustk_busy_enter would count
     all cycles since counter value 0. */
  mgr->last_tsc = rte_rdtsc();
  mgr->pending_cmd = USTK_DPCMD_NONE;
  /* The release store pairs with the acquire loads in pal_get_cpu_usage and ustk_core_command: a
     requester that sees 1 also sees the manager's earlier setup, including the empty mailbox. */
  __atomic_store_n(&mgr->initialized, 1, __ATOMIC_RELEASE);
  /* Joins grace periods only now that the thread is about to run the loop, as a wait would
     otherwise depend on a core that may still fail to start. */
  __atomic_store_n(&g_worker_rcu_lock.online[cpu], 1, __ATOMIC_RELEASE);
  tls_core_cpu = cpu;
  return mctx;

fail_ctx:
  /* Without a manager free_context returns at once and would leave the CPU marked as running, so
     the core is released directly. */
  if (ctx->ustk != NULL) {
    free_context(ctx); /* also stops the core */
  } else {
    release_core(cpu);
  }
  g_ustk[cpu] = NULL;
  rte_free(ctx);
  USTK_LOG_AT(USTK_LOG_NOTICE, INIT_THREAD_FN, "USTK thread %d finished.\n", cpu);
  USTK_LOG_AT(USTK_LOG_ERROR, CREATE_FN, "error init ustk thread\n");
  /* Given back only after the I/O handle is gone, because another CPU may take the record at once
     and start on the same queues. */
  release_layout_record(cpu);
  free(mctx);
  return NULL;
fail_core:
  release_core(cpu);
  USTK_LOG_AT(USTK_LOG_ERROR, CREATE_FN, "error init ustk thread\n");
  release_layout_record(cpu);
  free(mctx);
  return NULL;
}

void ustk_destroy_context(mctx_t mctx) {
  if (mctx == NULL) return;
  int cpu = mctx->cpu;
  if (!cpu_in_mask(cpu)) {
    USTK_ERRLOG("invalid cpu:%d\n", cpu);
    return;
  }
  struct thread_context *ctx = g_pctx[cpu];
  if (ctx != NULL) {
    /* Closes sockets and frees the manager while smap_lock is still usable; the mutex and the
       context go afterwards. */
    free_context(ctx);
    pthread_mutex_destroy(&ctx->smap_lock);
    rte_free(ctx);
    g_pctx[cpu] = NULL;
  }
  /* The queues become available to another core only after this one's handle has been destroyed. */
  release_layout_record(cpu);
  if (tls_core_cpu == cpu) tls_core_cpu = -1;
  free(mctx);
}

/* ---- settings, signals, pinning ---- */

int ustk_getconf(struct ustk_conf *conf) {
  if (conf == NULL) return -1;
  conf->num_cores = CONFIG.num_cores;
  conf->max_concurrency = CONFIG.max_concurrency;
  conf->max_num_buffers = CONFIG.max_num_buffers;
  conf->rcvbuf_size = CONFIG.rcvbuf_size;
  conf->sndbuf_size = CONFIG.sndbuf_size;
  conf->tcp_timewait = CONFIG.tcp_timewait;
  conf->tcp_timeout = CONFIG.tcp_timeout;
  return 0;
}

/* A field of zero or less means "leave as it is", so a caller can set single values in a zeroed
   structure. A new num_cores does not rebuild the layout, which keeps its own count. */
int ustk_setconf(const struct ustk_conf *conf) {
  if (conf == NULL) return -1;
  if (conf->num_cores > 0) CONFIG.num_cores = conf->num_cores;
  if (conf->max_concurrency > 0) CONFIG.max_concurrency = conf->max_concurrency;
  if (conf->max_num_buffers > 0) CONFIG.max_num_buffers = conf->max_num_buffers;
  if (conf->rcvbuf_size > 0) CONFIG.rcvbuf_size = conf->rcvbuf_size;
  if (conf->sndbuf_size > 0) CONFIG.sndbuf_size = conf->sndbuf_size;
  if (conf->tcp_timewait > 0) CONFIG.tcp_timewait = conf->tcp_timewait;
  if (conf->tcp_timeout > 0) CONFIG.tcp_timeout = conf->tcp_timeout;
  USTK_NOTICELOG("Configuration updated by ustk_setconf().\n");
  return 0;
}

sighandler_t ustk_register_signal(int signo, sighandler_t handler) {
  /* SIGINT is kept for the stack: the handler is stored, not installed, and the previously stored
     one is returned, which is null the first time. */
  if (signo == SIGINT) {
    sighandler_t prev = app_signal_handler;
    app_signal_handler = handler;
    return prev;
  }
  sighandler_t prev = signal(signo, handler);
  if (prev == SIG_ERR) perror("signal");
  return prev;
}

sighandler_t ustk_app_signal_handler(void) { return app_signal_handler; }

int ustk_core_affinitize(int cpu) {
  long online = sysconf(_SC_NPROCESSORS_ONLN);
  /* The CPU_SETSIZE bound keeps CPU_SET within the set even on a machine with more CPUs online. */
  if (cpu < 0 || cpu >= online || cpu >= CPU_SETSIZE) {
    errno = EINVAL;
    return -1;
  }
  rte_cpuset_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  return rte_thread_set_affinity(&set) == 0 ? 0 : -1;
}

/* ---- start-up and shut-down ---- */

int ustk_rpc_initialize(const char *addr) {
  /* Returns a negative value on every failure, and marks the service as running only once the
     socket is listening. */
  if (addr == NULL || addr[0] == '\0') {
    USTK_ERRLOG("RPC: listen addr is NULL\n");
    return -EINVAL;
  }
  if (!ustk_rpc_verify_methods()) {
    USTK_ERRLOG("RPC: g_rpcs_correct is false\n");
    return -EINVAL;
  }
  USTK_NOTICELOG("RPC: Listening on socket: %s\n", addr);
  int rc = ustk_rpc_listen(addr);
  if (rc != 0) {
    USTK_ERRLOG("Unable to start RPC service at %s\n", addr);
    /* A positive error is turned into -1 because ustk_init tests for a result below 0. */
    return rc < 0 ? rc : -1;
  }
  ustk_rpc_set_state(1);
  return 0;
}

/* Registers every valid DPDK port that the device filter selects (or not) in the port table. */
static int register_ports(const struct ustk_init_params *params) {
  uint16_t count = rte_eth_dev_count_avail();
  /* Takes the port ids to be 0 to count - 1 without gaps; an invalid id in that range ends the
     start. */
  for (uint16_t port = 0; port < count; port++) {
    if (!rte_eth_dev_is_valid_port(port)) {
      USTK_ERRLOG("port %d is unused before being probed.\n", port);
      return -1;
    }
    struct rte_eth_dev_info info;
    /* A port whose information cannot be read is passed over and does not fail the start. */
    if (rte_eth_dev_info_get(port, &info) != 0) continue;
    const char *name = info.device != NULL ? rte_dev_name(info.device) : "";
    /* No filter selects every port. Otherwise the device name only has to occur somewhere in the
       filter string. */
    int selected = params->devices == NULL || strstr(params->devices, name) != NULL;
    if (port >= USTK_MAX_PORT_ID) {
      /* Too high a port id is an error only for a port the user asked for; an unselected one is
         skipped with a notice. */
      if (selected) {
        USTK_ERRLOG("port %d is beyond the %d ports the stack can serve\n", port, USTK_MAX_PORT_ID);
        return -1;
      }
      USTK_NOTICELOG("port %d skipped: beyond the %d ports the stack can serve\n", port, USTK_MAX_PORT_ID);
      continue;
    }
    if (setup_dpdk_device(port, selected, &info) != 0) {
      USTK_ERRLOG("Error occured while seting the port %d.\n", port);
      return -1;
    }
  }
  return 0;
}

/* The order follows the data: the configuration supplies the RPC address, the core count and the
   port range, the layout is made from those, and the I/O module and control thread start last. The
   checks before LoadConfiguration return directly since there is nothing to undo yet; later
   failures go through the fail label. */
int ustk_init(const struct ustk_init_params *params) {
  if (rte_eth_dev_count_avail() == 0) {
    USTK_ERRLOG("You cntnot run ustk without bind net devivce.\n");
    return -1;
  }
  int cpus = get_nprocs_conf();
  if (cpus > USTK_MAX_CPUS) {
    USTK_ERRLOG("You cannot run uSTK with more than %d cores due to your static uSTK configuration. Please disable "
                "the last %d cores in your system.\n",
                USTK_MAX_CPUS, cpus - USTK_MAX_CPUS);
    return -1;
  }
  /* Clears what an earlier start in the same process may have left, so that no CPU appears to be
     running or master. */
  memset(g_ustk, 0, sizeof(g_ustk));
  memset(g_running, 0, sizeof(g_running));
  g_master_core = -1;
  rte_spinlock_init(&g_ctx_lock);
  ustk_epoll_attach_engine();
  bool rpc_started = false;
  bool pcap_started = false;

  if (LoadConfiguration(params) != 0) {
    USTK_ERRLOG("Error occured while loading configuration.\n");
    goto fail;
  }
  if (ustk_rpc_initialize(CONFIG.rpc_addr) < 0) {
    /* The socket is not up at this point, so rpc_started is still false and the fail path does not
       close it. */
    USTK_ERRLOG("Error start rpc server.\n");
    goto fail;
  }
  rpc_started = true;
  if (ustk_hwq_and_tcp_port_assign() != 0) {
    USTK_ERRLOG("Error occured while assigning hw q and tcp port range for each cpu.\n");
    goto fail;
  }
  if (register_ports(params) != 0) goto fail;
  /* params is known to be non-null here, as LoadConfiguration refuses a null one. */
  CONFIG.no_tx_data_pool = params->no_tx_data_pool;
  pal_rcu_init();
  if (init_neighbour() != 0) goto fail;
  if (SetRoutingTable() != 0) {
    USTK_ERRLOG("Error occured while loading routing table.\n");
    goto fail;
  }
  (void)SetARPTable();
  if (init_pcap() != 0) {
    USTK_ERRLOG("Failed to init ustk pcap\n");
    goto fail;
  }
  pcap_started = true;
  /* A second start of the stack in one process finds its command in place. */
  if (g_dpcmd[USTK_DPCMD_CPU_USAGE] != ustk_cpu_usage_cmd &&
      sys_dpcmd_register(USTK_DPCMD_CPU_USAGE, ustk_cpu_usage_cmd) < 0) {
    /* Logged but not fatal: the stack runs without this command. */
    USTK_ERRLOG("Register sys dpcmd get cpu usage failed\n");
  }
  if (g_dpcmd[USTK_DPCMD_DEBUG_CLOSE] != ustk_debug_close_cmd &&
      sys_dpcmd_register(USTK_DPCMD_DEBUG_CLOSE, ustk_debug_close_cmd) < 0) {
    USTK_ERRLOG("Register sys dpcmd debug close failed\n");
  }
  if (current_iomodule_func->load_module() < 0) {
    USTK_ERRLOG("Failed to load io module.\n");
    goto fail;
  }
  if (create_ctl_thread() != 0) {
    USTK_ERRLOG("Failed to create ustk ctl thread\n");
    goto fail;
  }
  return 0;

fail:
  if (pcap_started) uninit_pcap();
  /* The management socket would keep its path and lock taken, and refuse the next start. */
  if (rpc_started) {
    ustk_rpc_close();
    ustk_rpc_set_state(0);
  }
  /* Runs before UnloadConfiguration because it reaches the layout through CONFIG. */
  ustk_hwq_and_tcp_port_release();
  UnloadConfiguration();
  return -1;
}

void ustk_destroy(void) {
  /* Nothing may hand the cores a task or a capture once they stop. */
  kill_ctl_thread();
  unsigned main_lcore = rte_get_main_lcore();
  for (int cpu = 0; cpu < USTK_MAX_CPUS && cpu < RTE_MAX_LCORE; cpu++) {
    /* The main lcore is left out because rte_eal_wait_lcore is meant to be called from it, about
       the others. CPUs without a context have no loop to wait for. The mask is read from CONFIG,
       so this loop has to come before the unload. */
    if (!CPU_ISSET(cpu, &CONFIG.cpu_mask) || !g_running[cpu] || (unsigned)cpu == main_lcore) continue;
    if (rte_lcore_is_enabled((unsigned)cpu)) (void)rte_eal_wait_lcore((unsigned)cpu);
  }
  uninit_pcap();
  ustk_rpc_close();
  ustk_rpc_set_state(0);
  UnloadConfiguration();
  ustk_hwq_and_tcp_port_release();
  USTK_NOTICELOG("All USTK threads are joined.\n");
}

/* ---- CPU usage ---- */

void ustk_busy_enter(struct ustk_manager *ustk) {
  /* Only the change from idle to busy closes a span, so run_iteration can call this for each
     packet and the repeats cost one test. */
  if (ustk->busy) return;
  uint64_t now = rte_rdtsc();
  ustk->idle_cycles += now - ustk->last_tsc;
  ustk->last_tsc = now;
  ustk->busy = 1;
}

void ustk_busy_leave(struct ustk_manager *ustk) {
  /* A pass that never became busy returns here, and its time stays in the open idle span. */
  if (!ustk->busy) return;
  uint64_t now = rte_rdtsc();
  ustk->busy_cycles += now - ustk->last_tsc;
  ustk->last_tsc = now;
  ustk->busy = 0;
}

void ustk_cpu_usage_cmd(void *out) {
  /* Runs on the core being measured, which it finds through the thread's own tls_core_cpu. On a
     thread that drives no core it returns without writing an answer. */
  int cpu = tls_core_cpu;
  struct ustk_manager *ustk = cpu >= 0 ? g_ustk[cpu] : NULL;
  if (ustk == NULL || out == NULL) return;
  uint64_t now = rte_rdtsc();
  uint64_t open_span = now - ustk->last_tsc;
  /* The span since last_tsc is in neither counter yet; it belongs to the state the core is in now.
     The result is in hundredths of a percent: 300 busy and 700 idle cycles give 300 * 10000 / 1000
     = 3000, that is 30 %. */
  uint64_t busy = ustk->busy_cycles + (ustk->busy ? open_span : 0);
  uint64_t total = ustk->busy_cycles + ustk->idle_cycles + open_span;
  *(uint32_t *)out = total == 0 ? 0 : (uint32_t)(busy * 10000 / total);
  /* Each answer covers the time since the previous one. Moving last_tsc as well keeps the open
     span from being counted again. */
  ustk->busy_cycles = 0;
  ustk->idle_cycles = 0;
  ustk->last_tsc = now;
}

/* ---- core command mailbox ---- */

int sys_dpcmd_register(int index, ustk_dpcmd_fn fn) {
  /* A taken slot is refused, never replaced, even for the same function; that is why ustk_init
     compares before it registers. */
  if (index < 0 || index >= USTK_DPCMD_USABLE || g_dpcmd[index] != NULL) return -1;
  g_dpcmd[index] = fn;
  return 0;
}

void pal_dpcmd_process(int index, void *arg) {
  /* An unknown or empty index runs nothing, but the mailbox is still freed below, so the requester
     does not wait for its timeout. */
  if (index >= 0 && index < USTK_DPCMD_SLOTS && g_dpcmd[index] != NULL) g_dpcmd[index](arg);
  int cpu = tls_core_cpu;
  struct ustk_manager *ustk = cpu >= 0 ? g_ustk[cpu] : NULL;
  /* The command's stores are visible before the requester sees the mailbox free. */
  if (ustk != NULL) __atomic_store_n(&ustk->pending_cmd, USTK_DPCMD_NONE, __ATOMIC_RELEASE);
}

void ustk_core_serve_mailbox(struct ustk_manager *ustk) {
  /* The acquire load pairs with the requester's release store, so cmd_arg, written before it, is
     valid once a command is seen. */
  uint8_t cmd = __atomic_load_n(&ustk->pending_cmd, __ATOMIC_ACQUIRE);
  if (cmd != USTK_DPCMD_NONE) {
    ustk_busy_enter(ustk);
    pal_dpcmd_process(cmd, ustk->cmd_arg);
    ustk_busy_leave(ustk);
  }
  int cpu = ustk->ctx != NULL ? ustk->ctx->cpu : -1;
  /* The end of a loop pass is the core's quiet point: it has finished with what it looked up
     during the pass, and a grace-period wait may stop counting it. */
  if (cpu >= 0 && cpu < USTK_MAX_CPUS && __atomic_load_n(&g_worker_rcu_lock.pending[cpu], __ATOMIC_ACQUIRE)) {
    __atomic_store_n(&g_worker_rcu_lock.pending[cpu], 0, __ATOMIC_RELEASE);
  }
}

static uint8_t mailbox_of(int cpu) {
  struct ustk_manager *ustk = __atomic_load_n(&g_ustk[cpu], __ATOMIC_ACQUIRE);
  /* A core that is gone reads as a free mailbox, which ends a requester's wait early. */
  return ustk != NULL ? __atomic_load_n(&ustk->pending_cmd, __ATOMIC_ACQUIRE) : USTK_DPCMD_NONE;
}

void pal_get_cpu_usage(uint32_t *out) {
  pthread_mutex_lock(&g_usage_mu);
  bool asked[USTK_MAX_CPUS] = {false};
  /* All cores are asked first and waited for afterwards, so they answer in parallel. */
  for (int c = 0; c < USTK_MAX_CPUS; c++) {
    struct ustk_manager *ustk = g_ustk[c];
    /* A CPU without a ready core is not asked, and its entry in out is not written, so the caller
       should set the array beforehand. */
    if (ustk == NULL || !__atomic_load_n(&ustk->initialized, __ATOMIC_ACQUIRE)) continue;
    if (__atomic_load_n(&ustk->pending_cmd, __ATOMIC_ACQUIRE) != USTK_DPCMD_NONE) {
      USTK_WARNLOG("cpu %d: previous core command still pending, cpu usage not asked\n", c);
      /* Posting now would replace the argument of a command the core may be running. */
      continue;
    }
    /* The slot starts at 0, so a core that shuts down before answering is reported as 0 and not
       with its previous figure. */
    g_usage_answers[c] = 0;
    ustk->cmd_arg = &g_usage_answers[c];
    __atomic_store_n(&ustk->pending_cmd, USTK_DPCMD_CPU_USAGE, __ATOMIC_RELEASE);
    asked[c] = true;
  }
  for (int c = 0; c < USTK_MAX_CPUS; c++) {
    if (!asked[c]) continue;
    /* Each core gets its own second from the moment its turn comes, so several silent cores add
       up. */
    uint64_t deadline = now_ns() + 1000000000ULL;
    while (mailbox_of(c) != USTK_DPCMD_NONE && now_ns() < deadline) usleep(1000);
    if (mailbox_of(c) != USTK_DPCMD_NONE) {
      USTK_WARNLOG("cpu %d did not answer the cpu usage command within 1 s, reported as 0\n", c);
      out[c] = 0;
    } else {
      out[c] = __atomic_load_n(&g_usage_answers[c], __ATOMIC_ACQUIRE);
    }
  }
  pthread_mutex_unlock(&g_usage_mu);
}

int ustk_current_core(void) { return tls_core_cpu; }

/* Returns 0 once the mailbox is free again, and -1 for a bad CPU, a core that is not ready, a busy
   mailbox or a timeout. A timeout does not withdraw the command: the core may still run it later,
   so arg has to stay valid beyond the call. */
int ustk_core_command(int cpu, int index, void *arg, int timeout_ms) {
  if (cpu < 0 || cpu >= USTK_MAX_CPUS) return -1;
  pthread_mutex_lock(&g_usage_mu);
  struct ustk_manager *ustk = __atomic_load_n(&g_ustk[cpu], __ATOMIC_ACQUIRE);
  int rc = -1;
  if (ustk != NULL && __atomic_load_n(&ustk->initialized, __ATOMIC_ACQUIRE) &&
      __atomic_load_n(&ustk->pending_cmd, __ATOMIC_ACQUIRE) == USTK_DPCMD_NONE) {
    ustk->cmd_arg = arg;
    __atomic_store_n(&ustk->pending_cmd, (uint8_t)index, __ATOMIC_RELEASE);
    uint64_t deadline = now_ns() + (uint64_t)timeout_ms * 1000000ULL;
    while (mailbox_of(cpu) != USTK_DPCMD_NONE && now_ns() < deadline) usleep(1000);
    rc = mailbox_of(cpu) == USTK_DPCMD_NONE ? 0 : -1;
  }
  pthread_mutex_unlock(&g_usage_mu);
  return rc;
}

/* ---- run loop ---- */

#define MGMT_POLL_INTERVAL_MS 500

static uint32_t wall_clock_ms(void) {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  /* Cut to 32 bits, the value wraps about every 49.7 days, so times are compared by difference. */
  return (uint32_t)((uint64_t)ts.tv_sec * 1000 + (uint64_t)ts.tv_nsec / 1000000);
}

static ustk_clock_fn g_clock = wall_clock_ms;
/* Loop time of the last management poll; only the master core's loop touches it. */
static uint32_t g_last_mgmt_poll_ts;

/* Null brings the wall clock back. */
void ustk_set_clock_ms(ustk_clock_fn clock) { g_clock = clock != NULL ? clock : wall_clock_ms; }
uint32_t ustk_clock_ms(void) { return g_clock(); }
uint32_t ustk_last_mgmt_poll_ts(void) { return __atomic_load_n(&g_last_mgmt_poll_ts, __ATOMIC_RELAXED); }

static bool port_polled(const struct eth_entry *eth) { return (eth->flags & ETH_ACTIVE) && eth->ifindex >= 0; }

/* One pass: receive and process, run timers, deliver epoll events, take application calls, build
   output, send, then housekeeping. Each stage uses the same cur_ts, so all work in a pass sees one
   time. */
static void run_iteration(struct thread_context *ctx, struct ustk_manager *mgr) {
  const struct dpdk_module_func *iom = mgr->iom;
  mgr->loop_cnt++;
  uint32_t cur_ts = g_clock();
  mgr->cur_ts = cur_ts;
  /* True when the clock value differs from the last pass; it limits the connection timeout check
     and the ARP timer to one run per clock tick. */
  bool new_ms = cur_ts != mgr->last_ms_work_ts;
  mgr->last_ms_work_ts = cur_ts;

  for (int e = 0; e < CONFIG.eths_num; e++) {
    const struct eth_entry *eth = &CONFIG.eths[e];
    if (!port_polled(eth)) continue;
    for (int i = 0; i < ctx->queue_cnt; i++) {
      int queue = ctx->queues[i];
      int n = iom->recv_pkts(ctx, eth->ifindex, queue);
      mgr->rx_burst_cnt++;
      for (int k = 0; k < n; k++) {
        /* Only received packets make a pass busy. It then stays busy through the timers and output
           below, while a pass without packets counts as idle. */
        ustk_busy_enter(mgr);
        struct rte_mbuf *m = iom->get_rptr(ctx, eth->ifindex, k, queue);
        /* Passes e, the index in CONFIG.eths, whereas the I/O module is addressed by ifindex. */
        if (m != NULL) ProcessPacket(mgr, e, cur_ts, m);
      }
    }
  }

  mgr->timer_cnt++;
  if (mgr->tcp != NULL && mgr->flow_cnt > 0) {
    CheckRtmTimeout(mgr, cur_ts, CONFIG.max_concurrency);
    CheckTimewaitExpire(mgr, cur_ts, CONFIG.max_concurrency);
    /* At most once per millisecond. */
    if (CONFIG.tcp_timeout > 0 && new_ms) CheckConnectionTimeout(mgr, cur_ts, CONFIG.max_concurrency);
  }
  FlushEpollEvents(mgr, cur_ts);

  if (mgr->tcp != NULL) {
    if (mgr->flow_cnt > 0) HandleApplicationCalls(mgr, cur_ts);
    /* Runs even without flows, unlike the application calls above. */
    WriteTCPLists(mgr, cur_ts);
  }

  /* Ends the busy span before sending, so the send calls count as idle time. */
  ustk_busy_leave(mgr);
  for (int e = 0; e < CONFIG.eths_num; e++) {
    const struct eth_entry *eth = &CONFIG.eths[e];
    if (!port_polled(eth)) continue;
    for (int i = 0; i < ctx->queue_cnt; i++) (void)iom->send_pkts(ctx, eth->ifindex, ctx->queues[i]);
  }
  tcp_free_session_resource(mgr);

  /* Asked anew in each pass, because the role can move here when another core is released. */
  if (ustk_master_core() == ctx->cpu) {
    if (new_ms) ARPTimer(mgr, cur_ts);
    /* The difference, not a product of it that wraps. */
    if ((uint32_t)(cur_ts - g_last_mgmt_poll_ts) > MGMT_POLL_INTERVAL_MS) {
      __atomic_store_n(&g_last_mgmt_poll_ts, cur_ts, __ATOMIC_RELAXED);
      ustk_rpc_server_poll();
    }
  }
  /* Comes last so that a command and a grace period meet the core with no packet in hand. */
  ustk_core_serve_mailbox(mgr);
}

/* Runs cycle_num passes and returns 1 while the core still has flows, otherwise 0. A missing or
   destroyed context also gives 0. */
int phtcp_run_stack(mctx_t mctx) {
  if (mctx == NULL || mctx->cpu < 0 || mctx->cpu >= USTK_MAX_CPUS) return 0;
  struct thread_context *ctx = g_pctx[mctx->cpu];
  struct ustk_manager *mgr = ctx != NULL ? ctx->ustk : NULL;
  if (mgr == NULL || mgr->iom == NULL) return 0;
  for (int i = 0; i < CONFIG.cycle_num; i++) run_iteration(ctx, mgr);
  return mgr->flow_cnt != 0 ? 1 : 0;
}

/* ---- grace-period wait ---- */

void pal_rcu_init(void) { memset((void *)&g_worker_rcu_lock, 0, offsetof(struct ustk_worker_rcu, reserved)); }

/* Asks every online core for one more quiet point and returns when all have answered through
   ustk_core_serve_mailbox or have left through release_core. A core must not wait here from inside
   its own pass, since its own flag is cleared only at the end of that pass. */
void __rcu_wait(struct ustk_worker_rcu *rcu) {
  for (int c = 0; c < USTK_MAX_CPUS; c++) {
    __atomic_store_n(&rcu->pending[c], __atomic_load_n(&rcu->online[c], __ATOMIC_ACQUIRE), __ATOMIC_RELAXED);
  }
  /* Orders the caller's earlier stores and the pending marks before the polling that follows. */
  __atomic_thread_fence(__ATOMIC_SEQ_CST);
  rcu->waiting = 1;
  /* A core that stopped driving its loop without giving its context up would keep this wait going; it is
   * reported every second rather than ending the process. */
  uint64_t next_report = now_ns() + 1000000000ULL;
  for (;;) {
    bool all_clear = true;
    for (int c = 0; c < USTK_MAX_CPUS && all_clear; c++) {
      /* One core that has not answered is enough to go round again, so the scan stops there. */
      if (__atomic_load_n(&rcu->pending[c], __ATOMIC_ACQUIRE)) all_clear = false;
    }
    if (all_clear) break;
    if (now_ns() >= next_report) {
      USTK_ERRLOG("rcu_wait bug long time release \n");
      /* Advances by a fixed second from the last due time, which keeps the reports at an even
         pace. */
      next_report += 1000000000ULL;
    }
    sched_yield();
  }
  rcu->waiting = 0;
}
