/* The control thread and its task ring. */
#include "network/tcpstack/ctl_thread.h"

#include <pthread.h>
#include <rte_ring.h>
#include <stdlib.h>
#include <string.h>

#include "network/tcpstack/config.h"
#include "network/tcpstack/core.h"
#include "network/tcpstack/json.h"
#include "network/tcpstack/jsonrpc.h"
#include "network/tcpstack/log.h"
#include "network/tcpstack/neighbour.h"
#include "network/tcpstack/ustk_rpc.h"

static struct rte_ring *g_ctl_ring;
static pthread_t g_ctl_thread;
static int g_ctl_thread_running;
/* Producers enqueue under the mutex, so a task queued between the thread's emptiness check and its wait
 * cannot go unnoticed. */
static pthread_mutex_t g_ctl_mu = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t g_ctl_cv = PTHREAD_COND_INITIALIZER;

struct ctl_task *alloc_and_init_ctl_task(int32_t type, struct ustk_jsonrpc_request *request) {
  struct ctl_task *task = calloc(1, sizeof(*task));
  if (task == NULL) return NULL;
  task->type = type;
  task->request = request;
  return task;
}

struct ctl_pcap_request *ctl_task_payload(struct ctl_task *task) { return task != NULL ? &task->payload : NULL; }

void free_ctl_task(struct ctl_task *task) {
  if (task == NULL) return;
  free(task->payload.bpf);
  free(task);
}

int send_ctl_cmd(struct ctl_task *task) {
  if (g_ctl_ring == NULL) {
    USTK_WARNLOG("ctl msg ring not initalized\n");
    return -1;
  }
  if (task == NULL) return -1;
  pthread_mutex_lock(&g_ctl_mu);
  if (rte_ring_mp_enqueue(g_ctl_ring, task) != 0) {
    pthread_mutex_unlock(&g_ctl_mu);
    USTK_WARNLOG("ctl msg ring full, task of type %d refused\n", task->type);
    return -1;
  }
  /* The task is queued whatever the signal does: the thread looks at the ring before every wait, so a
   * failed wake-up only delays it, and the caller must not free it. */
  if (pthread_cond_signal(&g_ctl_cv) != 0) USTK_WARNLOG("unable to wakeup ctl rpc thread\n");
  pthread_mutex_unlock(&g_ctl_mu);
  return 0;
}

static void answer_echo(struct ustk_jsonrpc_request *request) {
  struct ustk_json_write_ctx *w = ustk_jsonrpc_begin_result(request);
  if (w == NULL) return;
  ustk_json_write_object_begin(w);
  ustk_json_write_named_string(w, "head", "hello ustk");
  ustk_json_write_object_end(w);
  ustk_jsonrpc_end_result(request, w);
}

static void answer_cpu_usage(struct ustk_jsonrpc_request *request) {
  uint32_t usage[USTK_MAX_CPUS];
  memset(usage, 0, sizeof(usage));
  pal_get_cpu_usage(usage);
  struct ustk_json_write_ctx *w = ustk_jsonrpc_begin_result(request);
  if (w == NULL) return;
  ustk_json_write_array_begin(w);
  for (int cpu = 0; cpu < USTK_MAX_CPUS; cpu++) {
    if (!CPU_ISSET(cpu, &CONFIG.cpu_mask)) continue;
    char name[16];
    snprintf(name, sizeof(name), "cpu[%d]", cpu);
    ustk_json_write_object_begin(w);
    ustk_json_write_named_uint32(w, name, usage[cpu] / 100);
    ustk_json_write_object_end(w);
  }
  ustk_json_write_array_end(w);
  ustk_jsonrpc_end_result(request, w);
}

static void answer_neighbours(struct ustk_jsonrpc_request *request) {
  struct ustk_json_write_ctx *w = ustk_jsonrpc_begin_result(request);
  if (w == NULL) return;
  dump_neighbours(w);
  ustk_jsonrpc_end_result(request, w);
}

static void answer_pcap_create(struct ctl_task *task) {
  struct ctl_pcap_request *p = &task->payload;
  int rc = create_pcap_session(p->capture_point, p->file, &p->filter, p->cpu, p->bpf);
  free(p->bpf);
  p->bpf = NULL;
  struct ustk_json_write_ctx *w = ustk_jsonrpc_begin_result(task->request);
  if (w == NULL) {
    USTK_LOG_AT(USTK_LOG_ERROR, "handle_ctl_request", "failed to get json object\n");
    return;
  }
  ustk_json_write_int32(w, rc);
  ustk_jsonrpc_end_result(task->request, w);
}

#define DEBUG_CLOSE_WAIT_MS 1000

/* The core closes the socket on its own thread; a core that does not come round within the wait gets the
 * answer -1 (it may still close the socket later: the command stays in its mailbox). */
static void answer_debug_close(struct ctl_task *task) {
  static struct ustk_debug_close_cmd cmd;
  cmd.sockid = task->payload.sockid;
  cmd.result = -1;
  int32_t result = -1;
  if (ustk_core_command(task->payload.cpu, USTK_DPCMD_DEBUG_CLOSE, &cmd, DEBUG_CLOSE_WAIT_MS) == 0) {
    result = __atomic_load_n(&cmd.result, __ATOMIC_ACQUIRE);
  }
  struct ustk_json_write_ctx *w = ustk_jsonrpc_begin_result(task->request);
  if (w == NULL) return;
  ustk_json_write_int32(w, result);
  ustk_jsonrpc_end_result(task->request, w);
}

void handle_ctl_request(struct ctl_task *task) {
  switch (task->type) {
    case CTL_TASK_ECHO:
      answer_echo(task->request);
      break;
    case CTL_TASK_CPU_USAGE:
      answer_cpu_usage(task->request);
      break;
    case CTL_TASK_DUMP_NEIGH:
      answer_neighbours(task->request);
      break;
    case CTL_TASK_SYNC_ARP:
      sync_arp_neighbour();
      break;
    case CTL_TASK_PCAP_CREATE:
      answer_pcap_create(task);
      break;
    case CTL_TASK_DEBUG_CLOSE:
      answer_debug_close(task);
      break;
    default:
      break;
  }
}

static void ctl_cleanup(void *arg) {
  (void)arg;
  USTK_LOG_AT(USTK_LOG_NOTICE, "ctl_rpc_clenaup", "cleanup ctl rpc thread\n");
  void *pending = NULL;
  if (rte_ring_sc_dequeue(g_ctl_ring, &pending) == 0) free_ctl_task(pending);
  pthread_mutex_unlock(&g_ctl_mu);
}

/* Waits for a task and takes it: 0, or -1 when the ring gave nothing. Cancellable only at the wait. */
static int take_task(void **task) {
  int rc;
  pthread_mutex_lock(&g_ctl_mu);
  pthread_cleanup_push(ctl_cleanup, NULL);
  while (rte_ring_empty(g_ctl_ring)) pthread_cond_wait(&g_ctl_cv, &g_ctl_mu);
  rc = rte_ring_sc_dequeue(g_ctl_ring, task);
  pthread_cleanup_pop(0);
  pthread_mutex_unlock(&g_ctl_mu);
  return rc == 0 ? 0 : -1;
}

static void *ctl_rpc_handler(void *arg) {
  (void)arg;
  for (;;) {
    void *task = NULL;
    if (take_task(&task) != 0) {
      USTK_LOG_AT(USTK_LOG_ERROR, "ctl_rpc_handler", "error dequeue ctl cmd\n");
      continue;
    }
    /* A task's work is not cut short by shut-down: cancellation only acts at the wait. */
    int old;
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &old);
    handle_ctl_request(task);
    free_ctl_task(task);
    pthread_setcancelstate(old, NULL);
  }
  return NULL;
}

int create_ctl_thread(void) {
  struct rte_ring *ring = rte_ring_create("ctl-thread-msg", CTL_RING_SIZE, SOCKET_ID_ANY, 0);
  if (ring == NULL) {
    USTK_ERRLOG("ctl msg ring creation failed\n");
    return -1;
  }
  g_ctl_ring = ring;
  int rc = pthread_create(&g_ctl_thread, NULL, ctl_rpc_handler, NULL);
  if (rc != 0) {
    USTK_ERRLOG("thread creation failed, err: 0x%x\n", rc);
    g_ctl_ring = NULL;
    rte_ring_free(ring);
    return rc;
  }
  pthread_setname_np(g_ctl_thread, "ustk_ctl_thread");
  g_ctl_thread_running = 1;
  return 0;
}

void kill_ctl_thread(void) {
  if (!g_ctl_thread_running) return;
  pthread_cancel(g_ctl_thread);
  pthread_join(g_ctl_thread, NULL);
  g_ctl_thread_running = 0;
  /* Tasks nobody will run; their requests stay unanswered as the server closes. */
  void *task = NULL;
  while (rte_ring_sc_dequeue(g_ctl_ring, &task) == 0) free_ctl_task(task);
  rte_ring_free(g_ctl_ring);
  g_ctl_ring = NULL;
}
