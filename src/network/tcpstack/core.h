/* The stack's cores and its start-up. The stack runs one independent instance per CPU: ustk_init brings the
 * process-wide parts up once (configuration, management server, ports, routes, ARP, pools and the I/O
 * module); every application thread that drives a core then takes a context for its CPU
 * (ustk_create_context) and owns that core's manager, which holds the core's tables, counters and mailbox.
 *
 * Also here: the split of hardware queues and local TCP ports among cores, the run-time settings calls,
 * signal registration, CPU pinning, per-core CPU-usage accounting, and the two ways other threads work with
 * running cores without locks on the data path: the core command mailbox (a registered function run on
 * every running core's own thread) and the grace-period wait (until every online core passed its loop).
 *
 * Threading: ustk_init and ustk_destroy run on one thread, before any context exists and after the cores
 * stopped. ustk_create_context runs on the thread that will drive the core; only the layout counter is
 * shared, under a spin lock. A manager is touched only by its own thread, except the mailbox bytes and the
 * CPU-usage fields (see below) and the management plane's unlocked reads of counters. The mailbox has one
 * requester at a time (pal_get_cpu_usage serialises its callers); the grace-period wait one waiter.
 *
 * The manager holds what the flow tables, the local-port allocator, the I/O module, the mailbox and the
 * CPU accounting use; the TCP engine's pools, queues, senders, timers and the socket map join it with the
 * parts that define their records. */
#pragma once

#include <pthread.h>
#include <signal.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct rte_hash;
struct lport;
struct ustk_init_params;
struct ustk_epoll;
struct io_private_context;
struct dpdk_module_func;
struct tcp_core;
struct ustk_socket_table;

#define USTK_MAX_CPUS 256
#define USTK_MAX_CPU_ID 1023 /* the highest CPU a cpu_set_t of the start parameters can name */

/* thread_context flags */
#define USTK_CTX_DONE (1U << 0) /* the context has been freed */

struct thread_context {
  int32_t cpu;
  uint16_t *queues; /* borrowed from the layout record */
  uint16_t queue_cnt;
  uint16_t port_min;
  uint16_t port_max;
  pthread_t thread; /* the creating thread, which drives the core */
  uint32_t flags;
  struct ustk_manager *ustk;
  struct io_private_context *io_private_context;
  pthread_mutex_t smap_lock; /* over the socket map, for the socket API */
};

/* Frame and packet counters of one core (read by the management plane without locks). */
struct ustk_net_stats {
  uint64_t rx_frames;
  uint64_t rx_other_types; /* neither IPv4 nor ARP */
  uint64_t rx_ip;          /* IPv4 packets accepted */
  uint64_t rx_ip_hdr_err;  /* too short, not version 4, bad header or total length */
  uint64_t rx_ip_csum_err;
  uint64_t rx_ip_frag; /* fragments dropped */
  uint64_t rx_ip_unsupported;
  uint64_t tx_frames;
  uint64_t tx_no_buffer; /* no transmit buffer */
  uint64_t tx_ip;
  uint64_t tx_arp_miss;
  uint64_t tcp_rx;          /* segments accepted by TCP input */
  uint64_t tcp_rx_hdr_err;  /* too short or a bad data offset */
  uint64_t tcp_rx_csum_err; /* bad checksum */
};

/* No pending core command. */
#define USTK_DPCMD_NONE 64

struct ustk_manager {
  struct rte_hash *tcp_flow_table; /* established streams by 4-tuple */
  struct ustk_socket_table *smap;  /* the core's sockets by id (socket.h) */
  struct lport *lport;             /* local ports in use (ephemeral_port_init) */
  struct thread_context *ctx;
  struct rte_hash *listener_table; /* listening sockets by bound address and port */
  uint32_t flow_cnt;               /* streams alive on this core */

  /* Epoll records by socket index; ep_min..ep_max bounds the used ones (an empty map has min > max). */
  struct ustk_epoll **ep_map;
  int32_t ep_max;
  int32_t ep_min;
  uint32_t last_epoll_ts; /* ms of the last epoll broadcast */

  uint32_t cur_ts; /* ms, set at the start of every run-loop iteration */
  /* ms of the last iteration that ran the once-a-millisecond work (ARP timer, connection time-outs); kept
   * across calls of the loop, which an application's poll makes once per poll */
  uint32_t last_ms_work_ts;
  /* Counters the management plane reports (read there without locks). */
  uint64_t loop_cnt;
  uint64_t timer_cnt;
  uint64_t rx_burst_cnt;
  uint64_t epoll_broadcast_cnt;
  struct ustk_net_stats nstat;

  const struct dpdk_module_func *iom;
  struct tcp_core *tcp; /* the TCP engine's pools, queues and output lists (tcp_stream.h) */

  /* Mailbox: another thread writes cmd_arg, then (after a store fence) pending_cmd; the core runs the
   * command and writes pending_cmd back to USTK_DPCMD_NONE after the command's stores. */
  volatile uint8_t initialized;
  volatile uint8_t pending_cmd;
  void *volatile cmd_arg;

  /* CPU accounting in time-stamp-counter cycles, written by the core itself. */
  uint8_t busy;
  uint64_t busy_cycles;
  uint64_t idle_cycles;
  uint64_t last_tsc;
};

/* The application's handle of a core. */
struct ustk_context {
  int32_t cpu;
  uint16_t *queues; /* borrowed from the layout record */
  uint16_t used_idx; /* the queue the next active open uses */
  uint16_t queue_cnt;
  uint16_t port_min;
  uint16_t port_max;
};
typedef struct ustk_context *mctx_t;

/* Per CPU (index = CPU number): the manager and the thread context of a running core, or null. */
extern struct ustk_manager *g_ustk[USTK_MAX_CPUS];
extern struct thread_context *g_pctx[USTK_MAX_CPUS];

/* ---- start-up and shut-down ---- */

/* Once per process: 0 or -1 (logged; what was set up is undone). */
int ustk_init(const struct ustk_init_params *params);
/* Closes the management server and frees the configuration; the cores must have stopped. */
void ustk_destroy(void);
/* Management server at addr: 0 or a negative value (-EINVAL without an address or when the method table is
 * broken, else the listener's result). */
int ustk_rpc_initialize(const char *addr);

/* Fills CONFIG's nic_q_tcp_layout from num_cores, num_queues and the port range (replacing a previous one):
 * 0, or -1 (logged) when a core would get no queue or memory is short. */
int ustk_hwq_and_tcp_port_assign(void);
/* Frees the layout and its queue lists. */
void ustk_hwq_and_tcp_port_release(void);
/* Records in the layout (num_cores when it was made; 0 without one). */
int ustk_layout_count(void);

/* ---- contexts ---- */

/* A context for cpu, on the thread that will drive the core: null (logged) for a CPU outside the mask, when
 * every layout record is taken, or when memory is short. The first context makes its CPU the master core. */
mctx_t ustk_create_context(int cpu);
/* Frees the core and the handle; null is ignored. The master role passes to the lowest other running CPU. */
void ustk_destroy_context(mctx_t mctx);
/* The CPU of the master core, or -1. */
int ustk_master_core(void);
/* 1 while a context exists on cpu. */
int ustk_cpu_running(int cpu);

/* ---- settings, signals, pinning ---- */

struct ustk_conf {
  int32_t num_cores;
  int32_t max_concurrency;
  int32_t max_num_buffers;
  int32_t rcvbuf_size;
  int32_t sndbuf_size;
  int32_t tcp_timewait;
  int32_t tcp_timeout;
};
/* 0, or -1 for a null record. setconf takes only the values above 0. */
int ustk_getconf(struct ustk_conf *conf);
int ustk_setconf(const struct ustk_conf *conf);

/* SIGINT: the handler is only stored for the embedder (no disposition changes); any other signal is
 * installed with signal(). The previous handler, or SIG_ERR. */
sighandler_t ustk_register_signal(int signo, sighandler_t handler);
/* The handler stored for SIGINT. */
sighandler_t ustk_app_signal_handler(void);
/* Pins the calling thread to cpu: 0, or -1 with errno EINVAL for a CPU that is not online. */
int ustk_core_affinitize(int cpu);

/* ---- CPU usage ---- */

/* Busy spans of a core: enter before packet or command work, leave after it. */
void ustk_busy_enter(struct ustk_manager *ustk);
void ustk_busy_leave(struct ustk_manager *ustk);
/* Core command 0: writes the calling core's usage since the last sample (hundredths of a percent, uint32)
 * to out and restarts the sample. */
void ustk_cpu_usage_cmd(void *out);

/* ---- core command mailbox ---- */

#define USTK_DPCMD_SLOTS 64
#define USTK_DPCMD_USABLE 16 /* slots 16.. can never be filled */
#define USTK_DPCMD_CPU_USAGE 0

typedef void (*ustk_dpcmd_fn)(void *arg);
/* 0, or -1 when index is above 15 or the slot is taken. Called at start-up, before cores run. */
int sys_dpcmd_register(int index, ustk_dpcmd_fn fn);
/* On a core: runs the command of slot index (when there is one) with arg, then marks the calling core's
 * mailbox free. */
void pal_dpcmd_process(int index, void *arg);
/* Runs command 0 on every running core; out has USTK_MAX_CPUS entries indexed by CPU, zeroed by the caller.
 * A core whose previous command is still pending is skipped; one that does not answer within about 1 s is
 * reported as 0 with a warning. Its answer may still arrive later: it lands in a table of this module. */
void pal_get_cpu_usage(uint32_t *out);

/* Runs command index on the core of cpu and waits up to timeout_ms for it to finish: 0 when it did; -1 when
 * the core is not running, its mailbox is taken, or it did not finish in time (it may still run it later,
 * so arg must outlive the call). Serialised with pal_get_cpu_usage. */
int ustk_core_command(int cpu, int index, void *arg, int timeout_ms);
/* The CPU of the core the calling thread drives, or -1. */
int ustk_current_core(void);

/* What a core's loop does once per iteration for other threads: the pending command (in a busy span), then
 * the quiescent-state report of the grace-period wait. */
void ustk_core_serve_mailbox(struct ustk_manager *ustk);

/* ---- run loop ---- */

/* Drives the core of mctx for CONFIG.cycle_num iterations on the thread that created its context: receive
 * and process packets, transmit, and on the master core the ARP timer and the management server (polled at
 * most every 500 ms), then the mailbox. 1 when the core still has streams afterwards, else 0 (also for an
 * unknown core). */
int phtcp_run_stack(mctx_t mctx);

/* The loop's clock: wall-clock milliseconds truncated to 32 bits. Tests replace it (null restores it). */
typedef uint32_t (*ustk_clock_fn)(void);
void ustk_set_clock_ms(ustk_clock_fn clock);
uint32_t ustk_clock_ms(void);
/* The loop time of the last management-server poll (0 before the first). */
uint32_t ustk_last_mgmt_poll_ts(void);

/* ---- grace-period wait ---- */

struct ustk_worker_rcu {
  volatile uint8_t waiting;
  volatile uint8_t pending[USTK_MAX_CPUS];
  volatile uint8_t online[USTK_MAX_CPUS];
  uint8_t reserved[63];
};
extern struct ustk_worker_rcu g_worker_rcu_lock;

/* Zeroes the record (start-up, before any core runs). */
void pal_rcu_init(void);
/* Waits until every core online when the wait began has passed its loop once. Never gives up: each second
 * without the end logs "rcu_wait bug long time release". One waiter at a time. */
void __rcu_wait(struct ustk_worker_rcu *rcu);

#ifdef __cplusplus
}
#endif
