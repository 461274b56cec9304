/* Workers, endpoints and the connection thread.
 *
 * A worker is an application thread that sends and polls. An endpoint is one logical connection to a peer:
 * a TCP control connection, negotiated with control messages, and the transports' channels. The one
 * connection thread of the context waits on an epoll set of every control socket, every listening socket
 * and an eventfd for internal messages; after each wait (at most 5 ms) it handles the ready descriptors and
 * then ticks every endpoint, refreshes the library clock, runs the health checkpoints and the deferred
 * frees.
 *
 * Threading: the connection thread handles each batch, and every control call runs, under the control gate
 * held exclusively, so endpoints, lists and tables have one writer at a time. Workers and the unguarded
 * public calls (RegisterConnStatusCallback, GetConnInfo) read endpoints without the gate: they find them
 * through the endpoint table, read flags and state atomically, and endpoints are freed only through the
 * deferred free. Connection-status and accept callbacks run under the gate, so they must not call the
 * library's control functions.
 *
 * Peers are not trusted: control sockets are non-blocking in both directions, bytes a peer does not take
 * wait on its endpoint up to a bound, and every length of a control message is checked before it is used. */
#ifndef _GNU_SOURCE
#define _GNU_SOURCE
#endif
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "network/transport/internal.h"
#include "network/transport/rdma_internal.h"
#include "network/transport/yv_eventfd.h"

/* The epoll timeout also sets the pace of the periodic work: with no events the thread still ticks
   the endpoints about every 5 ms, while YV_RECONNECT_MS decides which of those ticks starts a new
   connect. Messages that find no room in the ring of 4096 wait in a list of at most 65536 more,
   after which posting fails. */
enum {
  YV_CONN_EPOLL_EVENTS = 16,
  YV_CONN_EPOLL_WAIT_MS = 5,
  YV_RECONNECT_MS = 1000,
  YV_MSG_RING_SIZE = 4096,
  YV_MSG_OVERFLOW_MAX = 65536,
  YV_KEEPALIVE_IDLE_S = 60,
  YV_KEEPALIVE_INTVL_S = 10,
  YV_KEEPALIVE_CNT = 6,
  YV_HEALTH_EP_STATE = 5,
  YV_HEALTH_WORKER_POLL = 8,
};

/* Channel events the library itself sends; the transports' state machines define the rest. */
enum { YV_CH_EVENT_EP_ERROR = 3, YV_CH_EVENT_TICK = 4 };

/* The top byte of an epoll data word says whose descriptor it is; 0 is an endpoint's address. */
#define YV_EPOLL_TAG_SHIFT 56
/* The tags must be non-zero and differ from one another and from YV_EPOLL_TAG_ASYNC, because the
   event loop picks the handler by this byte alone. The eventfd's whole word is 0x0100000000000000. */
#define YV_EPOLL_TAG_EVENTFD 0x01ull
#define YV_EPOLL_TAG_LINGER 0x03ull

/* ---- clock ------------------------------------------------------------------------------------------ */

uint64_t yv_mono_ns(void) {
  /* A failing clock reads as 0. is_state_timeout then sees a time before the stamp and reports no
     timeout, so a bad reading delays work rather than starting it early. */
  struct timespec ts;
  if (yv_clock_monotonic(&ts) != 0) return 0;
  return yv_timespec_ns(&ts);
}

/* The first comparison guards the unsigned subtraction: a stamp later than now would otherwise
   wrap to a huge age. For 1000 ms the limit is 1000000000 ns, and an age of exactly that much
   counts as expired. */
bool is_state_timeout(uint64_t stamp_ns, uint64_t ms) {
  uint64_t now = yv_mono_ns();
  return now >= stamp_ns && now - stamp_ns >= ms * 1000000u;
}

/* ---- stamp tables ----------------------------------------------------------------------------------- */

yv_stamp_table *yv_stamp_table_create(uint32_t capacity) {
  /* The entries follow the table in the same allocation. calloc leaves each stamp at 0, which
     means never used, and the generation starts at 1 so that such an entry cannot match it. The
     capacity is fixed: a table with no reusable slot refuses the insert. */
  yv_stamp_table *t =
      (yv_stamp_table *)calloc(1, sizeof(yv_stamp_table) + (size_t)capacity * sizeof(yv_stamp_entry));
  if (t == NULL) return NULL;
  t->generation = 1;
  t->capacity = capacity;
  return t;
}

void yv_stamp_table_free(yv_stamp_table *table) { free(table); }

/* One writer at a time, with readers that take no lock. An entry is live while its stamp equals
   the generation, so the writer first moves each live stamp one ahead and then the generation: at
   7, the live entries and the new one get 8, then the generation becomes 8. Returns the slot used,
   or -1 when none can be reused; the existing entries stay live in that case too. */
int yv_stamp_table_insert(yv_stamp_table *t, uint64_t key, void *value) {
  uint64_t gen = __atomic_load_n(&t->generation, __ATOMIC_RELAXED);
  int slot = -1;
  for (uint32_t i = 0; i < t->capacity; i++) {
    yv_stamp_entry *e = &t->entries[i];
    uint64_t s = __atomic_load_n(&e->stamp, __ATOMIC_RELAXED);
    /* A removed slot rests until its stamp is more than YV_STAMP_REUSE_GAP generations old. A
       reader that loaded its generation a little earlier may still take the slot for live, and
       must not meet a new key and value there. */
    if (slot < 0 && (s == 0 || gen - s > YV_STAMP_REUSE_GAP)) {
      __atomic_store_n(&e->key, key, __ATOMIC_RELAXED);
      __atomic_store_n(&e->value, value, __ATOMIC_RELAXED);
      /* The release store publishes the key and value written just above: a reader that loads this
         stamp with acquire sees both. With the stamp stored first, a live entry could show its
         previous contents. */
      __atomic_store_n(&e->stamp, gen + 1, __ATOMIC_RELEASE);
      /* Readers stop their scan at high, so it is raised after the entry is complete. It spares
         them the slots that have not been used yet. */
      if (t->high < i + 1) __atomic_store_n(&t->high, i + 1, __ATOMIC_RELEASE);
      slot = (int)i;
    } else if (s == gen) {
      __atomic_store_n(&e->stamp, gen + 1, __ATOMIC_RELEASE);
    }
  }
  __atomic_store_n(&t->generation, gen + 1, __ATOMIC_RELEASE);
  return slot;
}

/* Removal works by leaving out. The other live entries move to the next generation while the
   removed one keeps its stamp, and it dies when the generation is stored at the end. The match is
   on the value, so entries that hold the same value under different keys all go. A value that is
   not in the table costs one generation and changes nothing else. */
void yv_stamp_table_remove(yv_stamp_table *t, const void *value) {
  uint64_t gen = __atomic_load_n(&t->generation, __ATOMIC_RELAXED);
  uint32_t high = t->high;
  int64_t last_live = -1;
  bool removed_top = false;
  for (uint32_t i = 0; i < t->capacity; i++) {
    yv_stamp_entry *e = &t->entries[i];
    if (__atomic_load_n(&e->stamp, __ATOMIC_RELAXED) != gen) continue;
    if (__atomic_load_n(&e->value, __ATOMIC_RELAXED) != value) {
      __atomic_store_n(&e->stamp, gen + 1, __ATOMIC_RELEASE);
      last_live = i;
    } else if (i + 1 == high) {
      removed_top = true;
    }
  }
  /* With live slots 0 and 2 and high at 3, removing slot 2 leaves last_live at 0 and lowers high
     to 1. Removing slot 0 instead keeps high at 3, as slot 2 is still in use. When no live entry
     is left, last_live is -1 and high becomes 0. */
  if (removed_top) __atomic_store_n(&t->high, (uint32_t)(last_live + 1), __ATOMIC_RELEASE);
  __atomic_store_n(&t->generation, gen + 1, __ATOMIC_RELEASE);
}

/* While the writer is moving the generation forward, live stamps are already one ahead of the generation a
 * reader may have read: both count as live. */
static bool stamp_live(const yv_stamp_entry *e, uint64_t gen) {
  /* The acquire load pairs with the writer's release store of the stamp, so the key and value read
     afterwards are at least as new as the stamp that was seen. */
  uint64_t s = __atomic_load_n(&e->stamp, __ATOMIC_ACQUIRE);
  return s != 0 && s >= gen;
}

/* The generation is loaded before the entries, so a writer that moves on during the scan only
   makes stamps larger than gen, and those still count as live. An entry removed during the scan
   may therefore still be returned, which is why what it points to has to outlive the reader. */
void *yv_stamp_table_lookup(const yv_stamp_table *t, uint64_t key) {
  uint64_t gen = __atomic_load_n(&t->generation, __ATOMIC_ACQUIRE);
  uint32_t high = __atomic_load_n(&t->high, __ATOMIC_ACQUIRE);
  for (uint32_t i = 0; i < high && i < t->capacity; i++) {
    const yv_stamp_entry *e = &t->entries[i];
    if (stamp_live(e, gen) && __atomic_load_n(&e->key, __ATOMIC_RELAXED) == key)
      return __atomic_load_n(&e->value, __ATOMIC_RELAXED);
  }
  return NULL;
}

uint32_t yv_stamp_table_high(const yv_stamp_table *t) {
  uint32_t high = __atomic_load_n(&t->high, __ATOMIC_ACQUIRE);
  return high < t->capacity ? high : t->capacity;
}

/* Serves a walk by index over the slots below yv_stamp_table_high. Dead slots inside that range
   answer NULL, so a walker has to skip them rather than stop at the first one. */
void *yv_stamp_table_at(const yv_stamp_table *t, uint32_t i) {
  if (i >= t->capacity || !stamp_live(&t->entries[i], __atomic_load_n(&t->generation, __ATOMIC_ACQUIRE))) return NULL;
  return __atomic_load_n(&t->entries[i].value, __ATOMIC_ACQUIRE);
}

/* ---- workers ---------------------------------------------------------------------------------------- */

static uint32_t yv_gettid(void) { return (uint32_t)syscall(SYS_gettid); }

int init_workers(yv_ctx *ctx) {
  /* All ids are set to -1 before the first step that can fail. destroy_worker then frees no id for
     a worker that was not reached, whereas a 0 left there would name domain 0. */
  for (uint32_t w = 0; w < ctx->worker_num; w++) ctx->workers[w].buf_domain = -1;
  for (uint32_t w = 0; w < ctx->worker_num; w++) {
    yv_worker *wk = &ctx->workers[w];
    wk->id = (uint16_t)w;
    wk->buf_domain = yv_domain_id_alloc();
    for (int d = 0; d < ctx->domain_num; d++) {
      pthread_spin_init(&wk->events[d].lock, PTHREAD_PROCESS_PRIVATE);
      yv_list_init(&wk->events[d].tx_events);
      wk->events[d].rx_events = yv_ring_create(yv_wr_total_num(ctx, d));
      if (wk->events[d].rx_events == NULL) {
        YV_LOG(YV_LOG_ERROR, "Failed to allocate rx event ring.\n");
        return YV_ERR_RING;
      }
      if (register_rcu_thread(ctx, d, &wk->rcu_readers[d]) != 0) return YV_ERR_NOT_INIT;
    }
    wk->recv_cb = NULL;
    wk->recv_ctx = NULL;
  }
  return 0;
}

/* Copes with workers that were set up only partly: a reader is unregistered only if its list link
   was filled in, and a buffer domain is given back only if one was obtained. */
void destroy_worker(yv_ctx *ctx) {
  if (ctx->workers == NULL) return;
  for (uint32_t w = 0; w < ctx->worker_num; w++) {
    yv_worker *wk = &ctx->workers[w];
    for (int d = 0; d < ctx->domain_num; d++) {
      yv_ring_free(wk->events[d].rx_events);
      wk->events[d].rx_events = NULL;
      if (wk->rcu_readers[d].link.next != NULL) unregister_rcu_thread(ctx, d, &wk->rcu_readers[d]);
      pthread_spin_destroy(&wk->events[d].lock);
    }
    if (wk->buf_domain >= 0) yv_domain_id_free(wk->buf_domain);
    wk->buf_domain = -1;
  }
}

static yv_worker *worker_checked(yv_ctx *ctx, uint16_t id) {
  if (ctx == NULL || ctx->workers == NULL || id >= ctx->worker_num) {
    YV_LOG(YV_LOG_ERROR, "Not initialized, or Wrong worker ID. worker id %d\n", (int)id);
    return NULL;
  }
  return &ctx->workers[id];
}

static void worker_set_flags(yv_worker *wk, uint16_t flags) {
  __atomic_store_n(&wk->flags, flags, __ATOMIC_RELEASE);
}

/* Records the calling thread's id and worker index, so the worker's own thread has to make the
   call. A worker joins each domain whose service type shares a bit with its own: with two domains
   that both match, mask is 3 and YV_WORKER_ALL_DOMAINS is set; with only the second, mask is 2 and
   the flag is cleared. YV_WORKER_INITIALISED follows once the socket contexts exist, and
   start_server_internal counts workers by it. */
static int yv_worker_init_internal(uint16_t id, WorkerInitOptions *options) {
  yv_ctx *ctx = get_yv_ctx();
  yv_worker *wk = worker_checked(ctx, id);
  if (wk == NULL) return YV_ERR_INVALID_PARAM;
  if (options == NULL) {
    YV_LOG(YV_LOG_ERROR, "Not initialized, or Wrong worker ID. worker id %d\n", (int)id);
    return YV_ERR_INVALID_PARAM;
  }
  wk->service_type = options->service_type;
  uint16_t mask = 0;
  bool all = true;
  for (int d = 0; d < ctx->domain_num; d++) {
    if ((ctx->domains[d].service_type & options->service_type) != 0) {
      mask |= (uint16_t)(1u << d);
      start_rcu_thread(&wk->rcu_readers[d]);
    } else {
      all = false;
    }
  }
  wk->domain_mask = mask;
  uint16_t flags = __atomic_load_n(&wk->flags, __ATOMIC_ACQUIRE);
  flags = all ? (uint16_t)(flags | YV_WORKER_ALL_DOMAINS) : (uint16_t)(flags & ~YV_WORKER_ALL_DOMAINS);
  worker_set_flags(wk, flags);
  yv_set_wrk_idx(id);
  for (int type = 0; type < YV_TRANSPORT_NUM; type++) {
    const yv_transport_ops *ops = ctx->transports[type];
    if (ops == NULL || ops->create_sock_ctx == NULL) continue;
    if (ops->create_sock_ctx(wk, options) == 0) continue;
    YV_LOG(YV_LOG_ERROR, "Failed to start_listen for transport %d, work %u.\n", type, (unsigned)id);
    /* The undo starts at the transport that failed, not at the one before it, so a socket context
       that was created only partly is handed to destroy_sock_ctx as well. */
    for (int t = type; t >= 0; t--) {
      const yv_transport_ops *o = ctx->transports[t];
      if (o != NULL && o->destroy_sock_ctx != NULL) o->destroy_sock_ctx(wk);
    }
    /* A started reader that never polls would hold back every deferred free of its domains. */
    for (int d = 0; d < ctx->domain_num; d++)
      if (mask & (1u << d)) stop_rcu_thread(&wk->rcu_readers[d]);
    return YV_ERR_SOCK_CTX;
  }
  worker_set_flags(wk, (uint16_t)(flags | YV_WORKER_INITIALISED));
  yv_sched_adopt_txqs(ctx, wk);
  __atomic_store_n(&wk->tid, yv_gettid(), __ATOMIC_RELEASE);
  YV_LOG(YV_LOG_INFO, "worker %d init, set service type 0x%x\n", (int)id, (unsigned)options->service_type);
  return 0;
}

/* Clearing last_poll makes the health probe report 0 instead of a growing idle time for a worker
   that has left. The initialised flag falls before the scheduler is asked to reattach the worker's
   queues, and the RCU readers stop after that. The result is that of reattach_txq, or 0 when the
   scheduler has none. */
static int yv_worker_exit_internal(uint16_t id) {
  yv_ctx *ctx = get_yv_ctx();
  yv_worker *wk = worker_checked(ctx, id);
  if (wk == NULL) return YV_ERR_INVALID_PARAM;
  __atomic_store_n(&wk->last_poll, 0, __ATOMIC_RELAXED);
  __atomic_store_n(&wk->poll_count, 0, __ATOMIC_RELAXED);
  for (int type = 0; type < YV_TRANSPORT_NUM; type++) {
    const yv_transport_ops *ops = ctx->transports[type];
    if (ops != NULL && ops->destroy_sock_ctx != NULL) ops->destroy_sock_ctx(wk);
  }
  worker_set_flags(wk, (uint16_t)(__atomic_load_n(&wk->flags, __ATOMIC_ACQUIRE) & ~YV_WORKER_INITIALISED));
  int ret = 0;
  if (ctx->sched != NULL && ctx->sched->reattach_refill != NULL) ctx->sched->reattach_refill(ctx, wk);
  if (ctx->sched != NULL && ctx->sched->reattach_txq != NULL) ret = ctx->sched->reattach_txq(ctx, wk);
  for (int d = 0; d < ctx->domain_num; d++)
    if (wk->domain_mask & (1u << d)) stop_rcu_thread(&wk->rcu_readers[d]);
  __atomic_store_n(&wk->tid, 0, __ATOMIC_RELEASE);
  YV_LOG(YV_LOG_INFO, "worker %d exit.\n", (int)id);
  return ret;
}

/* The gate keeps the connection thread out while the worker's flags, socket contexts and queues
   change together. The other public control calls have the same shape, and the internal functions
   they call expect the gate to be held already. */
int YvWorkerInit(uint16_t worker, WorkerInitOptions *options) {
  rpc_write_lock();
  int ret = yv_worker_init_internal(worker, options);
  rpc_write_unlock();
  return ret;
}

int YvWorkerExit(uint16_t worker) {
  rpc_write_lock();
  int ret = yv_worker_exit_internal(worker);
  rpc_write_unlock();
  return ret;
}

/* Checkpoint 8's view of a worker: microseconds since its last poll, 0 when it never polled. */
static void yv_worker_poll_probe(yv_ctx *ctx, void *state, void *object) {
  const yv_worker *wk = (const yv_worker *)object;
  uint64_t last = __atomic_load_n(&wk->last_poll, __ATOMIC_RELAXED);
  uint64_t now = get_current_time(ctx);
  /* The second test covers a last poll that is later than the cached clock; the subtraction would
     wrap and show a worker idle for ages. */
  uint64_t idle = last == 0 || now < last ? 0 : now - last;
  memcpy(state, &idle, sizeof(idle));
}

/* ---- endpoint helpers ------------------------------------------------------------------------------- */

static const char *ep_state_name(uint32_t s) {
  static const char *const names[] = {"init", "error", "connected", "disconnected", "waiting"};
  return s < sizeof(names) / sizeof(names[0]) ? names[s] : "invalid";
}

static const char *ch_state_name(uint32_t s) {
  static const char *const names[] = {"init", "connected", "disconnected", "closed"};
  return s < sizeof(names) / sizeof(names[0]) ? names[s] : "invalid";
}

void yv_print_ep_ip(const char *function, const char *file, int line, const yv_ep *ep, const char *format,
                    ...) {
  /* Leaves before any formatting when the log level is above INFO. The caller's text is cut at 511
     characters, and the endpoint's address and both socket addresses are put in front of it. */
  if (GetNetLogLevels() > YV_LOG_INFO) return;
  char text[512];
  va_list args;
  va_start(args, format);
  vsnprintf(text, sizeof(text), format, args);
  va_end(args);
  char local[INET_ADDRSTRLEN], remote[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &ep->local.sin_addr, local, sizeof(local));
  inet_ntop(AF_INET, &ep->remote.sin_addr, remote, sizeof(remote));
  NetLogRedirect(function, file, line, YV_LOG_INFO, "ep 0x%lx local: %s:%d, remote: %s:%d. %s",
                 (unsigned long)(uintptr_t)ep, local, ntohs(ep->local.sin_port), remote,
                 ntohs(ep->remote.sin_port), text);
}

/* Entering the present state again is allowed and restarts state_time; the tick in INIT uses that
   to space its connect attempts. The state is stored with release because workers read it without
   the gate. A number past WAITING changes nothing and gives -1. */
int ep_enter_state(yv_ep *ep, uint32_t state) {
  if (state > YV_EP_STATE_WAITING) return -1;
  print_ep_ip(ep, "ep change state from %s to %s\n", ep_state_name(ep->state), ep_state_name(state));
  __atomic_store_n(&ep->state, state, __ATOMIC_RELEASE);
  ep->state_time = yv_mono_ns();
  return 0;
}

/* The callback and its argument are copied together under cb_lock and used after the lock is
   released. A callback that calls RegisterConnStatusCallback on the same endpoint would otherwise
   spin on a lock its own thread holds. */
static void ep_notify_status(yv_ep *ep, int code) {
  pthread_spin_lock(&ep->cb_lock);
  yv_conn_status_cb cb = ep->status_cb;
  void *user = ep->status_ctx;
  pthread_spin_unlock(&ep->cb_lock);
  if (cb != NULL) cb(user, (uint64_t)(uintptr_t)ep, code);
}

static void ep_lb_notify(yv_ctx *ctx, yv_ep *ep, yv_channel *ch) {
  if (ctx->lb != NULL && ctx->lb->lb_channel_notify != NULL) ctx->lb->lb_channel_notify(ctx, ep, ch);
}

static void ep_lb_release(yv_ctx *ctx, yv_ep *ep) {
  if (ctx->lb != NULL && ctx->lb->lb_release_ep != NULL) ctx->lb->lb_release_ep(ctx, ep);
}

/* With domain_num 2 the configured bits are 3, and an endpoint whose mask is 1 counts 1. Each side
   sends this count in its load-balance message, and the negotiation fails unless the two are
   equal. */
static int ep_domain_count(const yv_ctx *ctx, const yv_ep *ep) {
  uint32_t configured = (1u << ctx->domain_num) - 1u;
  return __builtin_popcount(ep->domain_mask & configured);
}

/* A handle is the endpoint's address as a number, but it is not followed until the table has
   confirmed it as a key, so an outdated or made-up handle gives NULL. A closed endpoint can still
   be found until ep_release takes it out of the table. Callers without the gate rely on the
   deferred free to keep the result readable while they use it. */
yv_ep *yv_ep_from_handle(yv_ctx *ctx, uint64_t handle) {
  if (ctx == NULL || handle == 0 || ctx->ep_table == NULL) return NULL;
  yv_ep *ep = (yv_ep *)yv_stamp_table_lookup(ctx->ep_table, handle);
  return ep != NULL && ep->self == ep ? ep : NULL;
}

/* ---- epoll ------------------------------------------------------------------------------------------ */

static uint32_t ep_input_events(const yv_ep *ep) {
  return EPOLLIN | (ep->pending_len > 0 ? (uint32_t)EPOLLOUT : 0u);
}

/* The data word is the bare address, since the event loop takes a zero top byte to mean an
   endpoint. The interest set is remembered only on success, so ep_update_output compares with what
   the kernel really has. */
static int ep_epoll_ctl(yv_ctx *ctx, yv_ep *ep, int op, uint32_t events) {
  struct epoll_event ev;
  memset(&ev, 0, sizeof(ev));
  ev.events = events;
  ev.data.u64 = (uint64_t)(uintptr_t)ep;
  int ret = epoll_ctl(ctx->epfd, op, ep->head.fd, &ev);
  if (ret == 0) ep->epoll_events = events;
  return ret;
}

/* With read false the endpoint has a connect under way, whose end shows as writability or as an
   error; with read true the link is up and input is wanted. An endpoint that has no socket or is
   already watched is left as it is, and that counts as success. */
int add_ep_to_epoll(yv_ctx *ctx, yv_ep *ep, bool read) {
  uint16_t f = yv_ep_flags(ep);
  if (!(f & YV_EP_SOCK_CREATED) || (f & YV_EP_IN_EPOLL)) return 0;
  int ret =
      ep_epoll_ctl(ctx, ep, EPOLL_CTL_ADD, read ? ep_input_events(ep) : (uint32_t)(EPOLLOUT | EPOLLERR));
  if (ret == 0) yv_ep_set_flags(ep, YV_EP_IN_EPOLL);
  return ret;
}

int modify_ep_in_epoll(yv_ctx *ctx, yv_ep *ep) {
  uint16_t f = yv_ep_flags(ep);
  if (!(f & YV_EP_SOCK_CREATED) || !(f & YV_EP_IN_EPOLL)) return 0;
  return ep_epoll_ctl(ctx, ep, EPOLL_CTL_MOD, ep_input_events(ep));
}

/* Has to run before the socket is closed, because the call needs the descriptor. The flag is
   dropped even when the call fails, so that a later socket of this endpoint can be added. */
int del_ep_from_epoll(yv_ctx *ctx, yv_ep *ep) {
  if (!(yv_ep_flags(ep) & YV_EP_IN_EPOLL)) return 0;
  int ret = epoll_ctl(ctx->epfd, EPOLL_CTL_DEL, ep->head.fd, NULL);
  yv_ep_clear_flags(ep, YV_EP_IN_EPOLL);
  return ret;
}

/* Asks for output readiness while control bytes wait, and stops asking once they are gone. */
static void ep_update_output(yv_ctx *ctx, yv_ep *ep) {
  uint16_t f = yv_ep_flags(ep);
  /* During a connect EPOLLOUT reports that the connect has ended; putting the input set in its
     place would lose that report. */
  if (!(f & YV_EP_IN_EPOLL) || (f & YV_EP_CONNECTING)) return;
  if (ep_input_events(ep) != ep->epoll_events) modify_ep_in_epoll(ctx, ep);
}

/* ---- allocation ------------------------------------------------------------------------------------- */

static void ep_free_memory(yv_ep *ep) {
  /* Accepts an endpoint at any stage of its setup, since pointers not yet set are NULL and free
     allows that. Closing the socket and destroying the two spin locks is left to the callers. */
  for (int d = 0; d < YV_MAX_DOMAINS; d++) free(ep->counters[d]);
  free(ep->first_fail_time);
  free(ep->sec_use_time);
  yv_stamp_table_free(ep->ch_table);
  free(ep->msg_buf);
  free(ep->work_area[0]);
  free(ep->work_area[1]);
  free(ep->rx);
  free(ep->pending);
  free(ep);
}

/* A zeroed endpoint with its buffers; the per-worker time arrays and the transport work areas only for an
 * endpoint this side opens. */
static yv_ep *ep_alloc(yv_ctx *ctx, bool opened) {
  yv_ep *ep = (yv_ep *)calloc(1, sizeof(*ep));
  if (ep == NULL) return NULL;
  /* Descriptor 0 is a valid one, so the zeroed field would name a real file; -1 stands for no
     socket. */
  ep->head.fd = -1;
  ep->rx = calloc(ctx->worker_num, sizeof(*ep->rx));
  ep->msg_buf = (uint8_t *)calloc(1, YV_CTRL_MSG_MAX);
  ep->ch_table = yv_stamp_table_create(YV_CH_TABLE_SIZE);
  bool ok = ep->rx != NULL && ep->msg_buf != NULL && ep->ch_table != NULL;
  if (ok && opened) {
    ep->work_area[0] = calloc(1, YV_EP_WORK_AREA);
    ep->work_area[1] = calloc(1, YV_EP_WORK_AREA);
    ep->first_fail_time = (uint64_t *)calloc(ctx->worker_num, sizeof(uint64_t));
    ep->sec_use_time = (uint64_t *)calloc(ctx->worker_num, sizeof(uint64_t));
    ok = ep->work_area[0] != NULL && ep->work_area[1] != NULL && ep->first_fail_time != NULL &&
         ep->sec_use_time != NULL;
  }
  if (!ok) {
    ep_free_memory(ep);
    return NULL;
  }
  /* The locks come after the last step that can fail, so the failure path above has none to
     destroy. Callers that give up later must destroy both before they free the memory. */
  pthread_spin_init(&ep->lock, PTHREAD_PROCESS_PRIVATE);
  pthread_spin_init(&ep->cb_lock, PTHREAD_PROCESS_PRIVATE);
  yv_list_init(&ep->channels);
  ep->state = YV_EP_STATE_INIT;
  ep->state_time = yv_mono_ns();
  ep->open_time = ep->state_time;
  return ep;
}

/* The domains of one service type, each with its per-worker counters; -1 when there is none. */
static int ep_set_domains(yv_ctx *ctx, yv_ep *ep, uint8_t service_type) {
  for (int d = 0; d < ctx->domain_num; d++) {
    /* Domains are chosen here by equal service type, while a worker joins a domain when one bit is
       shared. Counters allocated before a later one fails stay on the endpoint and are freed with
       it. */
    if (ctx->domains[d].service_type != service_type) continue;
    ep->counters[d] = (yv_io_counters *)calloc(ctx->worker_num, sizeof(yv_io_counters));
    if (ep->counters[d] == NULL) return -1;
    ep->domain_mask |= (uint16_t)(1u << d);
  }
  if (ep->domain_mask == 0) {
    YV_LOG(YV_LOG_ERROR, "Failed to get valid domain for ep.\n");
    return -1;
  }
  return 0;
}

/* The callbacks in force when the endpoint is created: the context's send callback, per worker the worker's
 * receive callback and context when set, else the context's. */
static void yv_ep_init_callbacks(yv_ctx *ctx, yv_ep *ep) {
  ep->send_cb = __atomic_load_n(&ctx->send_cb, __ATOMIC_ACQUIRE);
  yv_recv_cb ctx_cb = __atomic_load_n(&ctx->recv_cb, __ATOMIC_ACQUIRE);
  void *ctx_user = __atomic_load_n(&ctx->recv_ctx, __ATOMIC_ACQUIRE);
  for (uint32_t w = 0; w < ctx->worker_num; w++) {
    yv_recv_cb cb = __atomic_load_n(&ctx->workers[w].recv_cb, __ATOMIC_ACQUIRE);
    void *user = __atomic_load_n(&ctx->workers[w].recv_ctx, __ATOMIC_ACQUIRE);
    ep->rx[w].cb = cb != NULL ? cb : ctx_cb;
    ep->rx[w].ctx = user != NULL ? user : ctx_user;
  }
}

/* The kernel picks the local address when the connect starts, so this works while the connect is
   still under way. Equal addresses on both ends mark the endpoint as loopback, and the ports play
   no part in that. When getsockname fails, both the address and the flag stay as they were. */
static void ep_read_local(yv_ep *ep) {
  socklen_t len = sizeof(ep->local);
  if (getsockname(ep->head.fd, (struct sockaddr *)&ep->local, &len) != 0) return;
  if (ep->local.sin_addr.s_addr == ep->remote.sin_addr.s_addr) yv_ep_set_flags(ep, YV_EP_LOOPBACK);
}

/* Reached in two ways: from the deferred-free queue after ep_release, and directly at exit for
   endpoints that were left on the list. The socket is not closed here. Flow control gives up its
   part first, because destroy_ep still receives the endpoint. */
static void yv_free_ep(void *arg) {
  yv_ep *ep = (yv_ep *)arg;
  yv_ctx *ctx = get_yv_ctx();
  YV_LOG(YV_LOG_INFO, "totally free ep\n");
  pthread_spin_destroy(&ep->lock);
  pthread_spin_destroy(&ep->cb_lock);
  if (ctx != NULL && ctx->fc != NULL && ctx->fc->destroy_ep != NULL) ctx->fc->destroy_ep(ctx, ep);
  ep->self = NULL;
  ep_free_memory(ep);
}

/* ---- the endpoint state machine --------------------------------------------------------------------- */

static void ep_tick_channels(yv_ep *ep) {
  yv_list *p = ep->channels.next;
  while (p != &ep->channels) {
    /* The next link is read before the tick, so the walk can go on even if the state machine takes
       this channel off the list. */
    yv_list *next = p->next;
    yv_channel *ch = YV_CONTAINER_OF(p, yv_channel, link);
    yv_rdma_take_reset_wanted(ch);
    channel_transfer_state(ch, YV_CH_EVENT_TICK, NULL);
    p = next;
  }
}

/* On a silent link the kernel sends its first probe after 60 s and gives up after 6 probes 10 s
   apart, so a vanished peer is noticed after about 120 s. The loss then shows as an error on the
   socket, which ep_read treats like a close. An option that fails ends this setup but not the
   connection, which runs on with what was set so far. */
static void ep_enable_keepalive(yv_ep *ep) {
  static const struct {
    int level;
    int name;
    int value;
    const char *failure;
  } options[] = {
      {SOL_SOCKET, SO_KEEPALIVE, 1, "sockfd %d setsockopt SO_KEEPALIVE failed.\n"},
      {IPPROTO_TCP, TCP_KEEPIDLE, YV_KEEPALIVE_IDLE_S, "sockfd %d setsockopt TCP_KEEPIDLE failed.\n"},
      {IPPROTO_TCP, TCP_KEEPINTVL, YV_KEEPALIVE_INTVL_S, "sockfd %d setsockopt TCP_KEEPINTVL failed.\n"},
      {IPPROTO_TCP, TCP_KEEPCNT, YV_KEEPALIVE_CNT, "sockfd %d setsockopt TCP_KEEPCNT failed.\n"},
  };
  for (size_t i = 0; i < sizeof(options) / sizeof(options[0]); i++) {
    if (setsockopt(ep->head.fd, options[i].level, options[i].name, &options[i].value, sizeof(int)) == 0)
      continue;
    YV_LOG(YV_LOG_INFO, options[i].failure, ep->head.fd);
    YV_LOG(YV_LOG_INFO, "failed to enable the keepalive for fd %d\n", ep->head.fd);
    return;
  }
}

/* The side that opened the connection starts the negotiation with its load-balance message; the
   accepting side builds its channels and answers, and the opener builds its own on that answer.
   The tick lets channels that are already on the endpoint act on the new link. */
static void ep_link_up(yv_ctx *ctx, yv_ep *ep) {
  ep_enable_keepalive(ep);
  /* An accepted endpoint answers its peer's load-balance message instead. */
  if (!ep->accepted) yv_send_lb_msg(ctx, ep);
  ep_tick_channels(ep);
}

/* A socket whose connect failed is not connected again: Linux answers the next connect on it with the
 * failure (or, once that was read, with ECONNABORTED) instead of trying, so the next attempt takes a new
 * socket. */
static void ep_close_failed_socket(yv_ctx *ctx, yv_ep *ep) {
  /* The descriptor leaves epoll while it is still open. Clearing both flags is what makes
     ep_run_init create a new socket at the next attempt; the endpoint itself stays in INIT. */
  del_ep_from_epoll(ctx, ep);
  if (yv_ep_flags(ep) & YV_EP_SOCK_CREATED) close(ep->head.fd);
  ep->head.fd = -1;
  yv_ep_clear_flags(ep, YV_EP_SOCK_CREATED | YV_EP_CONNECTING);
}

/* Starts a connect without blocking, with three outcomes. It is linked at once, it is under way
   and proc_ep_event finishes it on the socket's next event, or it has failed, in which case the
   socket is closed and the endpoint stays in INIT for the timer to try again. */
static void ep_run_init(yv_ctx *ctx, yv_ep *ep) {
  /* An accepted endpoint's remote port is its peer's source port: there is nothing to connect to. */
  if (ep->accepted) return;
  if (!(yv_ep_flags(ep) & YV_EP_SOCK_CREATED)) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      YV_LOG(YV_LOG_ERROR, "Failed to create client socket, errno %d.\n", errno);
      ep->head.fd = -1;
      return;
    }
    ep->head.fd = fd;
    yv_ep_set_flags(ep, YV_EP_SOCK_CREATED);
  }
  /* The timer comes through here about once a second during a slow connect. The flag keeps it from
     calling connect again on a socket that is still busy with the first call. */
  if (yv_ep_flags(ep) & YV_EP_CONNECTING) {
    YV_LOG(YV_LOG_INFO, "client ep is already connecting to server, waiting reply\n");
    return;
  }
  if (connect(ep->head.fd, (const struct sockaddr *)&ep->remote, sizeof(ep->remote)) == 0) {
    YV_LOG(YV_LOG_INFO, "[connect] client ep connect to server successfully\n");
    /* The endpoint is watched before ep_link_up sends anything. ep_update_output asks for
       writability only on an endpoint in epoll, so bytes the socket did not take would otherwise
       wait with nothing to flush them. */
    add_ep_to_epoll(ctx, ep, true);
    ep_read_local(ep);
    ep_enter_state(ep, YV_EP_STATE_CONNECTED);
    ep_link_up(ctx, ep);
    return;
  }
  /* A connect interrupted by a signal goes on in the background under POSIX, so EINTR is waited
     for in the same way as EINPROGRESS. */
  if (errno == EINPROGRESS || errno == EINTR) {
    YV_LOG(YV_LOG_INFO, "[connect] client ep is connecting to server\n");
    yv_ep_set_flags(ep, YV_EP_CONNECTING);
    add_ep_to_epoll(ctx, ep, false);
    ep_read_local(ep);
    return;
  }
  YV_LOG(YV_LOG_INFO, "[connect] client ep connect to server failed\n");
  ep_close_failed_socket(ctx, ep);
}

/* The first half of a loss, run before ep_clean_up closes the socket. The state leaves CONNECTED
   at the start, so yv_ep_send refuses from here on, even when the balancer or the callback leads
   to it. open_time restarts so that the next availability logs how long the outage lasted. An
   endpoint being closed gets no callback, because its end was asked for. */
static void ep_lose_link(yv_ctx *ctx, yv_ep *ep) {
  ep_enter_state(ep, YV_EP_STATE_DISCONNECTED);
  yv_ep_clear_flags(ep, YV_EP_AVAILABLE);
  ep->open_time = yv_mono_ns();
  ep_lb_notify(ctx, ep, NULL);
  if (!(yv_ep_flags(ep) & YV_EP_CLOSING)) ep_notify_status(ep, YV_CONN_UNAVAILABLE);
}

static void ep_drop_pending(yv_ep *ep) {
  free(ep->pending);
  ep->pending = NULL;
  ep->pending_len = 0;
  ep->pending_cap = 0;
}

/* Takes the endpoint back to the point before a connect. A half-read message and unsent bytes
   belong to the old byte stream and would garble the new one, and negotiated is cleared so that
   the next connection is negotiated afresh. A closing endpoint ends in WAITING; the rest go to
   INIT with an immediate retry, which connects an opened endpoint and does nothing for an accepted
   one. */
static void ep_clean_up(yv_ctx *ctx, yv_ep *ep) {
  /* The channels asked for so far belong to the connection going now, however late their connects end. */
  __atomic_add_fetch(&ep->generation, 1, __ATOMIC_ACQ_REL);
  del_ep_from_epoll(ctx, ep);
  if (yv_ep_flags(ep) & YV_EP_SOCK_CREATED) close(ep->head.fd);
  ep->head.fd = -1;
  ep->msg_pos = 0;
  ep->negotiated = false;
  ep_drop_pending(ep);
  if (ep->first_fail_time != NULL) memset(ep->first_fail_time, 0, ctx->worker_num * sizeof(uint64_t));
  if (ep->sec_use_time != NULL) memset(ep->sec_use_time, 0, ctx->worker_num * sizeof(uint64_t));
  yv_ep_clear_flags(ep, YV_EP_SOCK_CREATED | YV_EP_CONNECTING);
  if (yv_ep_flags(ep) & YV_EP_CLOSING) {
    ep_enter_state(ep, YV_EP_STATE_WAITING);
  } else {
    ep_enter_state(ep, YV_EP_STATE_INIT);
    /* This enters the state machine again from inside it. When the outer call returns, the
       endpoint may be connecting, back in INIT or already CONNECTED, so callers have to read the
       state afresh. */
    ep_transfer_state(ctx, ep, YV_EP_EVENT_RETRY);
  }
}

/* The last step of a closed endpoint: out of the lists and the table now, freed once the workers of its
 * domain can no longer be reading it. */
static void ep_release(yv_ctx *ctx, yv_ep *ep) {
  pthread_spin_lock(&ctx->client_lock);
  yv_list_del(&ep->head.link);
  ctx->client_count--;
  pthread_spin_unlock(&ctx->client_lock);
  yv_stamp_table_remove(ctx->ep_table, ep);
  /* Chooses the domain whose readers the free waits for: the endpoint's first domain of normal
     priority, or the last of its domains when none has that priority. */
  int domain = 0;
  for (int d = 0; d < ctx->domain_num; d++) {
    if (!(ep->domain_mask & (1u << d))) continue;
    domain = d;
    if (ctx->domains[d].priority == YV_PRIORITY_NORMAL) break;
  }
  if (rcu_postpone(ctx, domain, yv_free_ep, ep) != 0)
    YV_LOG(YV_LOG_ERROR, "ep 0x%lx could not be freed.\n", (unsigned long)(uintptr_t)ep);
}

/* The endpoint's life runs INIT, CONNECTED, then on a loss DISCONNECTED for the length of the
   cleanup, and from there INIT again or, when closing, WAITING. ERROR is left only through CLOSE
   or RESET, since a tick does nothing there. An event with no case in the present state is
   ignored, and the result is 0 either way. It runs under the gate, so there is one caller at a
   time. */
int ep_transfer_state(yv_ctx *ctx, yv_ep *ep, int event) {
  switch (ep->state) {
    case YV_EP_STATE_INIT:
      switch (event) {
        case YV_EP_EVENT_TICK:
          /* Ticks come every few milliseconds but pass this line only when the state is 1000 ms
             old. The fall-through then enters INIT anew, which restarts the time and puts the
             timer's next attempt at least a second later. */
          if (!is_state_timeout(ep->state_time, YV_RECONNECT_MS)) break;
          /* fall through */
        case YV_EP_EVENT_OPEN:
          ep_enter_state(ep, YV_EP_STATE_INIT);
          ep_run_init(ctx, ep);
          break;
        case YV_EP_EVENT_RETRY:
          ep_run_init(ctx, ep);
          break;
        case YV_EP_EVENT_CLOSE:
          /* close_connection_internal has set YV_EP_CLOSING before it sends this event, so
             ep_clean_up goes on to WAITING instead of connecting again. The DISCONNECTED state
             lasts only until then. */
          ep_enter_state(ep, YV_EP_STATE_DISCONNECTED);
          ep_clean_up(ctx, ep);
          break;
        case YV_EP_EVENT_ESTABLISHED:
          ep_enter_state(ep, YV_EP_STATE_CONNECTED);
          ep_link_up(ctx, ep);
          break;
        default:
          break;
      }
      break;
    case YV_EP_STATE_CONNECTED:
      switch (event) {
        case YV_EP_EVENT_CLOSE:
        case YV_EP_EVENT_RESET:
          ep_lose_link(ctx, ep);
          ep_clean_up(ctx, ep);
          break;
        case YV_EP_EVENT_ERROR:
          /* The socket stays open and watched in this state. Bytes that still arrive are read and
             dropped by yv_ep_recv, and when the peer closes, ep_read closes or resets the
             endpoint. The reader position goes back to 0, as the message being assembled is given
             up. */
          ep_enter_state(ep, YV_EP_STATE_ERROR);
          yv_ep_clear_flags(ep, YV_EP_AVAILABLE);
          ep_lb_notify(ctx, ep, NULL);
          ep_notify_status(ep, YV_CONN_ERROR);
          ep->msg_pos = 0;
          break;
        case YV_EP_EVENT_LINK_CHECK:
          ep_link_up(ctx, ep);
          break;
        case YV_EP_EVENT_OPEN:
        case YV_EP_EVENT_ESTABLISHED:
        case YV_EP_EVENT_TICK:
        case YV_EP_EVENT_RELEASE:
        case YV_EP_EVENT_RETRY:
          ep_tick_channels(ep);
          break;
        default:
          break;
      }
      break;
    case YV_EP_STATE_ERROR:
      if (event == YV_EP_EVENT_CLOSE || event == YV_EP_EVENT_RESET) {
        ep_enter_state(ep, YV_EP_STATE_DISCONNECTED);
        ep_clean_up(ctx, ep);
      } else if (event == YV_EP_EVENT_ERROR) {
        ep->msg_pos = 0;
      }
      break;
    case YV_EP_STATE_DISCONNECTED:
      if (event == YV_EP_EVENT_RELEASE) ep_clean_up(ctx, ep);
      break;
    case YV_EP_STATE_WAITING:
      /* A connect queued on a worker, and a channel's queued request to join, read the endpoint when they
       * run, before the channel is on the list: the endpoint waits for them as for a channel. */
      if (event == YV_EP_EVENT_TICK && yv_list_empty(&ep->channels) &&
          __atomic_load_n(&ep->holds, __ATOMIC_SEQ_CST) == 0)
        ep_release(ctx, ep);
      break;
    default:
      break;
  }
  return 0;
}

/* The next link is saved first, because a tick in WAITING can unlink the endpoint through
   ep_release. A NULL next means that the list was not set up, which the call tolerates. */
void yv_ep_state_timeout_proc(yv_ctx *ctx) {
  if (ctx->client_eps.next == NULL) return;
  yv_list *p = ctx->client_eps.next;
  while (p != &ctx->client_eps) {
    yv_list *next = p->next;
    ep_transfer_state(ctx, YV_CONTAINER_OF(p, yv_ep, head.link), YV_EP_EVENT_TICK);
    p = next;
  }
}

/* ---- channels --------------------------------------------------------------------------------------- */

int channel_enter_state(yv_channel *ch, uint32_t state) {
  if (state > YV_CH_STATE_CLOSED) return -1;
  YV_LOG(YV_LOG_INFO, "channel 0x%lx change state from %s to %s\n", (unsigned long)(uintptr_t)ch,
         ch_state_name(ch->state), ch_state_name(state));
  __atomic_store_n(&ch->state, state, __ATOMIC_RELEASE);
  ch->state_time = yv_mono_ns();
  return 0;
}

/* A channel whose connect was asked for under an earlier control connection of its endpoint. */
static bool ch_is_stale(const yv_channel *ch, const yv_ep *ep) { return ch->ep_generation != yv_ep_generation(ep); }

/* except is the channel whose loss is being reported, and it is left out whatever its state field
   says at that moment. Stale channels do not count either, as they belong to an earlier control
   connection. */
static bool ep_has_connected_channel(yv_ep *ep, const yv_channel *except) {
  bool found = false;
  pthread_spin_lock(&ep->lock);
  for (yv_list *p = ep->channels.next; p != &ep->channels && !found; p = p->next) {
    const yv_channel *c = YV_CONTAINER_OF(p, yv_channel, link);
    found = c != except && !ch_is_stale(c, ep) &&
            __atomic_load_n(&c->state, __ATOMIC_ACQUIRE) == YV_CH_STATE_CONNECTED;
  }
  pthread_spin_unlock(&ep->lock);
  return found;
}

/* Turns channel states into the availability the application sees. The first channel to connect
   makes the endpoint available and the loss of the last one takes that back: with two connected
   channels, losing one causes no callback and losing the second gives YV_CONN_UNAVAILABLE. Other
   transitions, such as init to closed, return without telling the balancer. */
void channel_notify_state_change(yv_channel *ch, uint32_t old_state, uint32_t new_state) {
  yv_ctx *ctx = get_yv_ctx();
  yv_ep *ep = ch->ep;
  if (ctx == NULL || ep == NULL) return;
  /* A connect that began before the control connection was reset ends on a connection that is gone: its
   * channel makes the new one neither usable nor available, nor takes availability from it. It goes with
   * the endpoint's next release, as every channel that joined after a release does. */
  if (ch_is_stale(ch, ep)) {
    YV_LOG_RATE(ctx, 1000000, 8, YV_LOG_INFO,
                "ep 0x%lx channel 0x%lx of an earlier connection from %s to %s, left out.\n",
                (unsigned long)(uintptr_t)ep, (unsigned long)(uintptr_t)ch, ch_state_name(old_state),
                ch_state_name(new_state));
    return;
  }
  if (old_state == YV_CH_STATE_INIT && new_state == YV_CH_STATE_CONNECTED) {
    yv_ep_set_flags(ep, YV_EP_USABLE);
    if (!(yv_ep_flags(ep) & YV_EP_AVAILABLE)) {
      yv_ep_set_flags(ep, YV_EP_AVAILABLE);
      YV_LOG(YV_LOG_INFO, "conn enter available status, total cost %llu us.\n",
             (unsigned long long)((yv_mono_ns() - ep->open_time) / 1000u));
      ep_notify_status(ep, YV_CONN_AVAILABLE);
    }
    /* loss_time is 0 while the channel is up; when the connected channel is lost, it takes the
       time from the context's cached clock. */
    ch->loss_time = 0;
  } else if (old_state == YV_CH_STATE_CONNECTED && new_state == YV_CH_STATE_DISCONNECTED) {
    if ((yv_ep_flags(ep) & YV_EP_AVAILABLE) && !ep_has_connected_channel(ep, ch)) {
      yv_ep_clear_flags(ep, YV_EP_AVAILABLE);
      ep->open_time = yv_mono_ns();
      ep_notify_status(ep, YV_CONN_UNAVAILABLE);
    }
    ch->loss_time = get_current_time(ctx);
  } else {
    return;
  }
  ep_lb_notify(ctx, NULL, ch);
}

int channel_transfer_state(yv_channel *ch, int event, void *arg) {
  if (ch == NULL || ch->ops == NULL || ch->ops->transfer_ch_state == NULL) return -1;
  return ch->ops->transfer_ch_state(ch, event, arg);
}

/* The walk holds ep->lock, but the channel is returned after the unlock, so the caller depends on
   the gate to keep it in place. Both the id and the kind have to match. */
static yv_channel *lookup_channel(yv_ep *ep, uint8_t id, uint8_t kind) {
  yv_channel *found = NULL;
  pthread_spin_lock(&ep->lock);
  for (yv_list *p = ep->channels.next; p != &ep->channels; p = p->next) {
    yv_channel *c = YV_CONTAINER_OF(p, yv_channel, link);
    if (c->id == id && c->kind == kind) {
      found = c;
      break;
    }
  }
  pthread_spin_unlock(&ep->lock);
  return found;
}

/* ---- opening, closing, resetting -------------------------------------------------------------------- */

static void client_list_append(yv_ctx *ctx, yv_ep *ep) {
  pthread_spin_lock(&ctx->client_lock);
  yv_list_add_tail(&ctx->client_eps, &ep->head.link);
  ctx->client_count++;
  pthread_spin_unlock(&ctx->client_lock);
}

/* The four address bytes and the port are copied without conversion, so an EntityAddrT carries
   both in network byte order. entity_from_addr hands them back in the same form. */
static void addr_from_entity(struct sockaddr_in *out, const EntityAddrT *addr) {
  memset(out, 0, sizeof(*out));
  out->sin_family = AF_INET;
  memcpy(&out->sin_addr.s_addr, addr->ip, 4);
  out->sin_port = addr->port;
}

/* Expects exactly one transport bit. A mask with two bits equals none of the 1 << type values and
   gives -1, as does a transport that is not loaded, and the open then fails. The ULEX mask alone
   becomes POSIX when ULEX is missing. */
static int transport_for_mask(yv_ctx *ctx, uint16_t mask) {
  if (mask == YV_TRANSPORT_ULEX_MASK && ctx->transports[YV_TRANSPORT_ULEX] == NULL)
    mask = YV_TRANSPORT_POSIX_MASK;
  for (int type = 0; type < YV_TRANSPORT_NUM; type++)
    if (mask == (1u << type) && ctx->transports[type] != NULL) return type;
  return -1;
}

/* Looks at address and port among the endpoints opened as shared. A closing endpoint stays on the
   list until ep_release, so the result can have ref 0, and the caller has to check for that. */
static yv_ep *find_shared(yv_ctx *ctx, const struct sockaddr_in *remote) {
  for (yv_list *p = ctx->client_eps.next; p != &ctx->client_eps; p = p->next) {
    yv_ep *ep = YV_CONTAINER_OF(p, yv_ep, head.link);
    if ((yv_ep_flags(ep) & YV_EP_SHARED) && ep->remote.sin_addr.s_addr == remote->sin_addr.s_addr &&
        ep->remote.sin_port == remote->sin_port)
      return ep;
  }
  return NULL;
}

static uint64_t open_connection_internal(EntityAddrT *addr, ConnOptions *options, yv_conn_status_cb status_cb,
                                         void *user) {
  yv_ctx *ctx = get_yv_ctx();
  if (ctx == NULL) {
    YV_LOG(YV_LOG_ERROR, "YV transport not initialized or already exit.\n");
    return 0;
  }
  if (addr == NULL || options == NULL) {
    YV_LOG(YV_LOG_ERROR, "Invalid param, addr %p options %p.\n", (void *)addr, (void *)options);
    return 0;
  }
  struct sockaddr_in remote;
  addr_from_entity(&remote, addr);
  bool shared = options->shared == 1;
  /* A second shared open to the same peer gets the same handle and one more reference, so it needs
     a CloseConnection of its own. The later caller's options, callback and context are not applied
     to the endpoint. While the old endpoint is still closing, the open fails with 0 rather than
     making a second one beside it. */
  if (shared) {
    yv_ep *ep = find_shared(ctx, &remote);
    if (ep != NULL && ep->ref == 0) {
      YV_LOG(YV_LOG_ERROR, "Shared connection %p can not open while it is closing.\n", (void *)ep);
      return 0;
    }
    if (ep != NULL) {
      ep->ref++;
      YV_LOG(YV_LOG_INFO, "Shared connection %p reopend.\n", (void *)ep);
      return (uint64_t)(uintptr_t)ep;
    }
  }
  yv_ep *ep = ep_alloc(ctx, true);
  if (ep == NULL) {
    YV_LOG(YV_LOG_ERROR, "Failed to allocate ep, errno %d.\n", errno);
    return 0;
  }
  bool fc_ready = false;
  ep->self = ep;
  ep->remote = remote;
  if (ep_set_domains(ctx, ep, YV_SERVICE_CLIENT) != 0) goto fail;
  yv_ep_set_flags(ep, shared ? YV_EP_SHARED : YV_EP_DEDICATED);
  ep->status_cb = status_cb;
  ep->status_ctx = user;
  ep->ref = 1;
  int worker = get_wrk_idx();
  /* 0xFFFF records that the opening thread has no worker index. */
  ep->open_worker = worker < 0 ? 0xFFFF : (uint16_t)worker;
  int type = transport_for_mask(ctx, options->transport_mask);
  if (type < 0) {
    YV_LOG(YV_LOG_ERROR, "Failed to get transport type for ep, transport mask %d.\n",
           (int)options->transport_mask);
    goto fail;
  }
  ep->transport_type = (uint8_t)type;
  yv_ep_init_callbacks(ctx, ep);
  if (ctx->fc != NULL && ctx->fc->new_ep != NULL && ctx->fc->new_ep(ctx, ep) != 0) {
    YV_LOG(YV_LOG_ERROR, "Failed to initialize flow control for ep.\n");
    goto fail;
  }
  fc_ready = true;
  /* The connect has to be started here, not to succeed: after a failure the endpoint stays in
     INIT, the caller still gets a handle and the timer tries again. The gate keeps the connection
     thread from handling this socket's events before the endpoint is in the table and on the list. */
  ep_transfer_state(ctx, ep, YV_EP_EVENT_OPEN);
  if (yv_stamp_table_insert(ctx->ep_table, (uint64_t)(uintptr_t)ep, ep) < 0) {
    YV_LOG(YV_LOG_ERROR, "Failed to insert ep array, ep 0x%lx.\n", (unsigned long)(uintptr_t)ep);
    goto fail;
  }
  YV_LOG(YV_LOG_INFO, "open connection success\n");
  client_list_append(ctx, ep);
  return (uint64_t)(uintptr_t)ep;

fail:
  /* The endpoint is in neither the table nor the client list at this point, so no handle lookup
     can find it, and it is freed directly instead of through the deferred free. fc_ready tells
     whether flow control has anything to undo. */
  del_ep_from_epoll(ctx, ep);
  if (yv_ep_flags(ep) & YV_EP_SOCK_CREATED) close(ep->head.fd);
  if (fc_ready && ctx->fc->destroy_ep != NULL) ctx->fc->destroy_ep(ctx, ep);
  pthread_spin_destroy(&ep->lock);
  pthread_spin_destroy(&ep->cb_lock);
  ep_free_memory(ep);
  return 0;
}

void close_connection_internal(yv_ctx *ctx, yv_ep *ep) {
  if (ctx == NULL) {
    YV_LOG(YV_LOG_WARNING, "YV transport not initialized or already exit.\n");
    return;
  }
  /* A handle closed by its last reference stays in the table until it is released. */
  if (ep->ref == 0) {
    YV_LOG(YV_LOG_WARNING, "connection 0x%lx is already closed.\n", (unsigned long)(uintptr_t)ep);
    return;
  }
  /* A shared endpoint that was opened three times lives on until the third close; the first two
     only lower the count. */
  if (--ep->ref > 0) return;
  print_ep_ip(ep, "close connection\n");
  if (ep->accepted) ep_notify_status(ep, YV_CONN_SERVER_CLOSING);
  /* The flag has to be set before the event. ep_lose_link then skips the unavailable callback, and
     ep_clean_up heads for WAITING instead of a new connect. */
  yv_ep_set_flags(ep, YV_EP_CLOSING);
  ep_transfer_state(ctx, ep, YV_EP_EVENT_CLOSE);
  ep_lb_release(ctx, ep);
}

/* Drops the link and, on an opened endpoint, starts the next connect within the same call. The
   handle and the references stay valid throughout. In INIT and WAITING the event has no effect,
   but the balancer and flow control are still told. */
void reset_connection_internal(yv_ctx *ctx, yv_ep *ep) {
  print_ep_ip(ep, "reset connection\n");
  ep_transfer_state(ctx, ep, YV_EP_EVENT_RESET);
  ep_lb_release(ctx, ep);
  if (ctx->fc != NULL && ctx->fc->reset_ep != NULL) ctx->fc->reset_ep(ctx, ep);
}

/* The endpoint of a handle a caller passed in, or NULL (logged). */
static yv_ep *ep_of_caller(yv_ctx *ctx, uint64_t conn) {
  if (ctx == NULL) {
    YV_LOG(YV_LOG_WARNING, "YV transport not initialized or already exit.\n");
    return NULL;
  }
  yv_ep *ep = yv_ep_from_handle(ctx, conn);
  if (ep == NULL) YV_LOG(YV_LOG_ERROR, "Wrong connection ID, conn 0x%lx.\n", (unsigned long)conn);
  return ep;
}

/* Returns 0 on failure. A non-zero handle does not mean that the peer was reached: that is
   reported through status_cb with YV_CONN_AVAILABLE, once the first channel is connected. */
uint64_t OpenConnection(EntityAddrT *addr, ConnOptions *options, yv_conn_status_cb status_cb, void *context) {
  rpc_write_lock();
  uint64_t conn = open_connection_internal(addr, options, status_cb, context);
  rpc_write_unlock();
  return conn;
}

/* The result is 0 for a wrong handle too; such a call shows only in the log. The memory goes
   later, after the endpoint's channels have left and the deferred free has run. */
int CloseConnection(uint64_t conn) {
  rpc_write_lock();
  yv_ctx *ctx = get_yv_ctx();
  yv_ep *ep = ep_of_caller(ctx, conn);
  if (ep != NULL) close_connection_internal(ctx, ep);
  rpc_write_unlock();
  return 0;
}

int ResetConnection(uint64_t conn) {
  rpc_write_lock();
  yv_ctx *ctx = get_yv_ctx();
  yv_ep *ep = ep_of_caller(ctx, conn);
  /* An endpoint with no reference left is closed and waits for its release. Without this test the
     balancer and flow control would be called for an endpoint that is on its way out. */
  if (ep != NULL && ep->ref > 0) reset_connection_internal(ctx, ep);
  rpc_write_unlock();
  return 0;
}

/* Takes no gate, so a status callback, which runs with the gate held, can call it. cb_lock lets
   the function and its context change as one pair, so ep_notify_status does not combine the new
   one with the old other. A NULL callback turns the notifications off. */
int RegisterConnStatusCallback(uint64_t conn, yv_conn_status_cb status_cb, void *context) {
  yv_ctx *ctx = get_yv_ctx();
  if (ctx == NULL) {
    YV_LOG(YV_LOG_ERROR, "YV transport not initialized or already exit.\n");
    return -1;
  }
  yv_ep *ep = yv_ep_from_handle(ctx, conn);
  if (ep == NULL) {
    YV_LOG(YV_LOG_ERROR, "Wrong connection ID, conn 0x%lx.\n", (unsigned long)conn);
    return -1;
  }
  pthread_spin_lock(&ep->cb_lock);
  ep->status_cb = status_cb;
  ep->status_ctx = context;
  pthread_spin_unlock(&ep->cb_lock);
  return 0;
}

static void entity_from_addr(EntityAddrT *out, const struct sockaddr_in *addr) {
  memset(out, 0, sizeof(*out));
  memcpy(out->ip, &addr->sin_addr.s_addr, 4);
  out->port = addr->sin_port;
}

/* Reads the endpoint without the gate. The local address is all zero until a connect has been
   started, since the endpoint begins zeroed and ep_read_local fills it in. */
int GetConnInfo(uint64_t conn, ConnInfo *info) {
  yv_ctx *ctx = get_yv_ctx();
  if (ctx == NULL) {
    YV_LOG(YV_LOG_ERROR, "YV transport not initialized or already exit.\n");
    return -1;
  }
  yv_ep *ep = yv_ep_from_handle(ctx, conn);
  if (ep == NULL || info == NULL) {
    YV_LOG(YV_LOG_ERROR, "Wrong connection ID,ep conn is 0x%lx conn 0x%lx.\n",
           (unsigned long)(uintptr_t)(ep != NULL ? ep->self : NULL), (unsigned long)conn);
    return -1;
  }
  entity_from_addr(&info->remote, &ep->remote);
  entity_from_addr(&info->local, &ep->local);
  return 0;
}

/* ---- control messages: writing ---------------------------------------------------------------------- */

static uint16_t rd16(const uint8_t *p) {
  /* memcpy is used because a field may lie at an odd address: the length of one record decides
     where the next begins. The bytes are not swapped, so both peers must have the same byte order. */
  uint16_t v;
  memcpy(&v, p, sizeof(v));
  return v;
}
static uint32_t rd32(const uint8_t *p) {
  uint32_t v;
  memcpy(&v, p, sizeof(v));
  return v;
}
static void wr16(uint8_t *p, uint16_t v) { memcpy(p, &v, sizeof(v)); }
static void wr32(uint8_t *p, uint32_t v) { memcpy(p, &v, sizeof(v)); }

/* The magic fills the first 8 bytes, the type follows at 8 and the length at 12, and the body
   starts at 16. The length covers the whole message with this header, so a bare header reports its
   own size. */
static void msg_put_hdr(uint8_t *m, uint32_t type, uint32_t total) {
  memcpy(m, YV_CTRL_MAGIC, 8);
  wr32(m + 8, type);
  wr32(m + 12, total);
}

/* Moves the endpoint to ERROR, which clears its availability and calls the status callback.
   Whoever gets -1 from yv_ep_send must therefore expect the endpoint to have left CONNECTED. */
static void ep_send_failed(yv_ctx *ctx, yv_ep *ep, uint32_t type, int err, long ret, uint32_t len) {
  YV_LOG(YV_LOG_WARNING, "ep 0x%lx failed to send message to peer, msg type %d, errno %d, ret %d, len %d\n",
         (unsigned long)(uintptr_t)ep, (int)type, err, (int)ret, (int)len);
  ep_transfer_state(ctx, ep, YV_EP_EVENT_ERROR);
}

/* Keeps bytes the socket did not take; false when that would pass the endpoint's bound. */
static bool ep_keep_pending(yv_ep *ep, const uint8_t *data, uint32_t len) {
  /* The sum is made in 64 bits so that two 32-bit lengths cannot wrap past the test. On refusal
     the bytes already waiting are left as they were. */
  if ((uint64_t)ep->pending_len + len > YV_CTRL_PENDING_MAX) return false;
  uint32_t need = ep->pending_len + len;
  if (need > ep->pending_cap) {
    /* The buffer starts at the size of one full message and doubles until the bytes fit. The last
       doubling may pass the bound and is cut back to it, which still leaves room for need, because
       need was held against the same bound above. */
    uint32_t cap = ep->pending_cap != 0 ? ep->pending_cap : YV_CTRL_MSG_MAX;
    while (cap < need) cap *= 2;
    if (cap > YV_CTRL_PENDING_MAX) cap = YV_CTRL_PENDING_MAX;
    /* The result goes into its own variable because a failed realloc leaves the old block in
       place; storing NULL over ep->pending would lose the block and the bytes in it. */
    uint8_t *grown = (uint8_t *)realloc(ep->pending, cap);
    if (grown == NULL) return false;
    ep->pending = grown;
    ep->pending_cap = cap;
  }
  memcpy(ep->pending + ep->pending_len, data, len);
  ep->pending_len = need;
  return true;
}

/* A result of 0 means that the socket took the bytes or that they wait on the endpoint, not that
   the peer has them. If the socket takes 60 of 100 bytes, the last 40 are kept and output
   readiness is asked for. msg must begin with a complete header, since the type is read from
   offset 8. With no link the call gives -1 and changes nothing; other failures move the endpoint
   to ERROR. */
int yv_ep_send(yv_ctx *ctx, yv_ep *ep, const uint8_t *msg, uint32_t len) {
  if (yv_ep_state(ep) != YV_EP_STATE_CONNECTED || !(yv_ep_flags(ep) & YV_EP_SOCK_CREATED)) return -1;
  uint32_t type = rd32(msg + 8);
  uint32_t off = 0;
  /* Bytes already waiting go first: nothing may overtake them. */
  while (ep->pending_len == 0 && off < len) {
    /* MSG_NOSIGNAL turns a send to a closed peer into an EPIPE error instead of a SIGPIPE, which
       would end the process by default. */
    ssize_t n = send(ep->head.fd, msg + off, len - off, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      off += (uint32_t)n;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    ep_send_failed(ctx, ep, type, n < 0 ? errno : 0, (long)n, len);
    return -1;
  }
  if (off == len) return 0;
  if (!ep_keep_pending(ep, msg + off, len - off)) {
    ep_send_failed(ctx, ep, type, ENOBUFS, (long)off, len);
    return -1;
  }
  ep_update_output(ctx, ep);
  return 0;
}

static void ep_flush_pending(yv_ctx *ctx, yv_ep *ep) {
  while (ep->pending_len > 0) {
    ssize_t n = send(ep->head.fd, ep->pending, ep->pending_len, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      /* The bytes taken are cut off the front: with 40 waiting and 15 taken, the other 25 move to
         the start of the buffer, and new ones are appended after them. This keeps the stream in
         order. */
      ep->pending_len -= (uint32_t)n;
      memmove(ep->pending, ep->pending + n, ep->pending_len);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    /* The interest in EPOLLOUT stays in place here, so the next time the socket has room the event
       loop comes back for the rest. */
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    uint32_t type = ep->pending_len >= 12 ? rd32(ep->pending + 8) : 0;
    uint32_t len = ep->pending_len;
    /* Dropping the bytes first lets ep_update_output withdraw the interest in EPOLLOUT, which has
       no use once nothing is waiting. Only then does the endpoint change to ERROR. */
    ep_drop_pending(ep);
    ep_update_output(ctx, ep);
    ep_send_failed(ctx, ep, type, n < 0 ? errno : 0, (long)n, len);
    return;
  }
  ep_drop_pending(ep);
  ep_update_output(ctx, ep);
}

/* Appends one transport's records to a load-balance message; false when its length does not fit. */
static bool append_lb_records(yv_ctx *ctx, const yv_transport_ops *ops, uint8_t *m, uint32_t *total,
                              yv_ep *ep) {
  if (ops == NULL || ops->setup_msg == NULL) return true;
  int n = ops->setup_msg(ctx, YV_CTRL_LB, m + *total, ep);
  if (n < 0 || (uint32_t)n > YV_CTRL_MSG_MAX - *total) return false;
  *total += (uint32_t)n;
  return true;
}

int yv_send_lb_msg(yv_ctx *ctx, yv_ep *ep) {
  uint8_t *m = (uint8_t *)calloc(1, YV_CTRL_MSG_MAX);
  if (m == NULL) {
    YV_LOG(YV_LOG_ERROR, "no memory, send lb msg failed\n");
    return -1;
  }
  /* The fixed part is the body length 8 at 16, the transport mask at 18, the transport type at 20,
     and the counts of domains, devices and workers at 21, 22 and 23; the records begin at 24.
     yv_proc_lb_msg reads the same offsets, so the two have to change together. */
  uint32_t total = 24;
  wr16(m + 16, 8);
  wr16(m + 18, ctx->transport);
  m[21] = (uint8_t)ep_domain_count(ctx, ep);
  m[22] = ctx->dev_num;
  m[23] = ctx->worker_num;
  /* The endpoint's own transport writes its records first, and POSIX adds its own when it is a
     different one. transport_type is read again for that second test, so an endpoint that the
     first records moved to POSIX does not get a second set. */
  bool ok = ep->transport_type < YV_TRANSPORT_NUM &&
            append_lb_records(ctx, ctx->transports[ep->transport_type], m, &total, ep);
  if (ok && ep->transport_type != YV_TRANSPORT_POSIX)
    ok = append_lb_records(ctx, ctx->transports[YV_TRANSPORT_POSIX], m, &total, ep);
  /* After the records: writing them may move the endpoint to another transport (ulex to its own host goes
   * over POSIX), and the peer must pick the one this side will connect with. */
  m[20] = ep->transport_type;
  if (!ok) {
    YV_LOG(YV_LOG_ERROR, "ep 0x%lx transport records do not fit a control message.\n",
           (unsigned long)(uintptr_t)ep);
    free(m);
    return -1;
  }
  msg_put_hdr(m, YV_CTRL_LB, total);
  print_ep_ip(ep,
              "send lb msg, local dev num %d, local work num %d, local transport_type %d, domain num %d, "
              "local transport_mask %d.\n",
              m[22], m[23], m[20], m[21], (int)ctx->transport);
  int ret = yv_ep_send(ctx, ep, m, total);
  free(m);
  return ret;
}

/* The channel's id at 19 and its kind at 20 are what the peer looks its own channel up by, and the
   transport's records follow from 24. When the endpoint is not connected or the records do not
   fit, the call gives -1 and leaves the endpoint's state alone; a failing send goes through
   ep_send_failed. */
int yv_send_channel_msg(yv_ctx *ctx, yv_channel *ch, int type) {
  uint8_t *m = (uint8_t *)calloc(1, YV_CTRL_MSG_MAX);
  if (m == NULL) {
    YV_LOG(YV_LOG_ERROR, "no memory, send channel msg failed\n");
    return -1;
  }
  yv_ep *ep = ch->ep;
  if (yv_ep_state(ep) != YV_EP_STATE_CONNECTED) {
    YV_LOG(YV_LOG_INFO, "ep 0x%lx state is disconnected, Failed to send init nego message to peer\n",
           (unsigned long)(uintptr_t)ep);
    free(m);
    return -1;
  }
  wr16(m + 16, 8);
  m[19] = ch->id;
  m[20] = ch->kind;
  uint32_t total = 24;
  if (ch->ops != NULL && ch->ops->setup_msg != NULL) {
    int n = ch->ops->setup_msg(ctx, type, m + total, ch);
    if (n < 0 || (uint32_t)n > YV_CTRL_MSG_MAX - total) {
      free(m);
      return -1;
    }
    total += (uint32_t)n;
  }
  msg_put_hdr(m, (uint32_t)type, total);
  int ret = yv_ep_send(ctx, ep, m, total);
  free(m);
  return ret;
}

/* The whole message is 20 bytes: the header, a body length of 4 and op at 18. The receiver creates
   channels for 0 and destroys them for 1; it only logs other values. */
int yv_send_lb_sec_channel_msg(yv_ctx *ctx, yv_ep *ep, int op) {
  uint8_t m[20] = {0};
  msg_put_hdr(m, YV_CTRL_SEC_CHANNEL, sizeof(m));
  wr16(m + 16, 4);
  wr16(m + 18, (uint16_t)op);
  int ret = yv_ep_send(ctx, ep, m, sizeof(m));
  YV_LOG(YV_LOG_INFO, "ep 0x%lx send lb secondary channel message, inform peer %s secondary channel.\n",
         (unsigned long)(uintptr_t)ep, op == 0 ? "create" : "destroy");
  return ret;
}

int yv_send_ep_keepalive_msg(yv_ep *ep) {
  yv_ctx *ctx = get_yv_ctx();
  if (ctx == NULL || yv_ep_state(ep) != YV_EP_STATE_CONNECTED) return -1;
  /* A keepalive is a bare header without a body, so its total length equals YV_CTRL_HDR_LEN, the
     smallest that yv_ep_recv accepts. */
  uint8_t m[YV_CTRL_HDR_LEN];
  msg_put_hdr(m, YV_CTRL_KEEPALIVE, sizeof(m));
  return yv_ep_send(ctx, ep, m, sizeof(m));
}

/* ---- control messages: reading ---------------------------------------------------------------------- */

static void ep_bad_message(yv_ctx *ctx, yv_ep *ep, const char *what, uint32_t type, uint32_t value) {
  /* A malformed message costs the whole connection, because messages follow one another in a byte
     stream: once a length is wrong, the start of the next message is unknown. The endpoint then
     waits in ERROR for a close or a reset. */
  YV_LOG(YV_LOG_ERROR, "ep 0x%lx received bad control message type %u: %s %u.\n",
         (unsigned long)(uintptr_t)ep, type, what, value);
  ep_transfer_state(ctx, ep, YV_EP_EVENT_ERROR);
}

static bool yv_msg_check_hdr(yv_ctx *ctx, yv_ep *ep) {
  if (memcmp(ep->msg_buf, YV_CTRL_MAGIC, 8) == 0) return true;
  /* The received bytes are no C string: they may hold control characters and have no terminator.
     Each byte outside the printable range shows as a question mark, and the ninth place ends the
     text. */
  char seen[9];
  for (int i = 0; i < 8; i++) {
    uint8_t c = ep->msg_buf[i];
    seen[i] = c >= 0x20 && c < 0x7F ? (char)c : '?';
  }
  seen[8] = '\0';
  YV_LOG(YV_LOG_ERROR, "ep 0x%lx received wrong check data msg %s, expected check data %s.\n",
         (unsigned long)(uintptr_t)ep, seen, YV_CTRL_MAGIC);
  ep_transfer_state(ctx, ep, YV_EP_EVENT_ERROR);
  return false;
}

/* Every transport record lies whole inside the message. */
static bool lb_records_fit(const uint8_t *m, uint32_t start, uint32_t total) {
  /* A record's length stands at its offset 2 and counts its own 4-byte head. A length below 4 is
     refused, since 0 would leave off in place and the loop would not end. Between 24 and 40,
     records of 12 and 4 bytes fit exactly, while a first record of 20 exceeds the 16 bytes left.
     The walk in yv_proc_lb_msg repeats these steps without checks and depends on this result. */
  for (uint32_t off = start; off < total;) {
    if (total - off < 4) return false;
    uint16_t len = rd16(m + off + 2);
    if (len < 4 || len > total - off) return false;
    off += len;
  }
  return true;
}

static const yv_transport_ops *lb_record_transport(yv_ctx *ctx, const yv_ep *ep, uint8_t type) {
  /* RC and XRC records go to that very transport, or nowhere when it is not loaded. A ULEX or
     POSIX record whose transport is missing here goes to the endpoint's own transport, provided
     its type is ULEX or above. For any other type the answer is NULL and the record is skipped. */
  if (type == YV_TRANSPORT_RC || type == YV_TRANSPORT_XRC) return ctx->transports[type];
  if (type != YV_TRANSPORT_ULEX && type != YV_TRANSPORT_POSIX) return NULL;
  if (ctx->transports[type] != NULL) return ctx->transports[type];
  return ep->transport_type >= YV_TRANSPORT_ULEX ? ctx->transports[ep->transport_type] : NULL;
}

/* Serves both ends of the negotiation. The counts and record lengths are checked before the
   endpoint is touched; then come the transport choice, the peer's values, the records for the
   transports and the balancer's channels, and the accepted side sends its answer last. A failure
   on the way puts the endpoint in ERROR, and no answer is sent. */
static void yv_proc_lb_msg(yv_ctx *ctx, yv_ep *ep, uint8_t *m, uint32_t total) {
  if (total < 24) {
    ep_bad_message(ctx, ep, "length", YV_CTRL_LB, total);
    return;
  }
  uint16_t body = rd16(m + 16);
  uint16_t rmask = rd16(m + 18);
  uint8_t rtype = m[20], rdomains = m[21], rdevs = m[22], rworkers = m[23];
  if (rdevs == 0 || rdevs > YV_MAX_IP_ADDRS || rtype >= YV_TRANSPORT_NUM) {
    YV_LOG(YV_LOG_WARNING, "ep 0x%lx recv wrong lb message, dev num %d\n", (unsigned long)(uintptr_t)ep,
           rdevs);
    ep_transfer_state(ctx, ep, YV_EP_EVENT_ERROR);
    return;
  }
  /* The worker count indexes per-worker tables of YV_MAX_WORKERS entries. */
  if (rworkers == 0 || rworkers > YV_MAX_WORKERS) {
    YV_LOG(YV_LOG_WARNING, "ep 0x%lx recv wrong lb message, worker num %d\n", (unsigned long)(uintptr_t)ep,
           rworkers);
    ep_transfer_state(ctx, ep, YV_EP_EVENT_ERROR);
    return;
  }
  if (!lb_records_fit(m, 16u + body, total)) {
    ep_bad_message(ctx, ep, "records in length", 0, total);
    return;
  }
  /* One negotiation per control connection: a repeated one would build the channels a second time. */
  if (ep->negotiated) {
    YV_LOG(YV_LOG_WARNING, "ep 0x%lx recv lb message again on one control connection, ignored.\n",
           (unsigned long)(uintptr_t)ep);
    return;
  }
  /* The accepting side follows the opener's transport. With tcp_cross_comm, a peer whose type is
     ULEX or above is served with ULEX when that is loaded here and otherwise with POSIX, so the
     two ends may run different ones. */
  if (ep->accepted) {
    int local = rtype;
    if (rtype >= YV_TRANSPORT_ULEX && ctx->tcp_cross_comm)
      local = ctx->transports[YV_TRANSPORT_ULEX] != NULL ? YV_TRANSPORT_ULEX : YV_TRANSPORT_POSIX;
    if (ctx->transports[local] == NULL) {
      YV_LOG(YV_LOG_ERROR, "ep 0x%lx unsupport transport type %d\n", (unsigned long)(uintptr_t)ep, local);
      ep_transfer_state(ctx, ep, YV_EP_EVENT_ERROR);
      return;
    }
    ep->transport_type = (uint8_t)local;
  }
  int domains = ep_domain_count(ctx, ep);
  if (rdomains != domains) {
    YV_LOG(YV_LOG_ERROR, "ep 0x%lx unsupport domain num %d, local domain num %d\n",
           (unsigned long)(uintptr_t)ep, rdomains, domains);
    ep_transfer_state(ctx, ep, YV_EP_EVENT_ERROR);
    return;
  }
  ep->remote_dev_num = rdevs;
  ep->remote_worker_num = rworkers;
  ep->remote_transport_type = rtype;
  ep->remote_transport_mask = rmask;
  print_ep_ip(
      ep,
      "recv lb msg, remote dev num %d, remote work num %d, remote transport_type %d, remote domain num "
      "%d, remote transport_mask %d.\n",
      rdevs, rworkers, rtype, rdomains, (int)rmask);
  /* Needs POSIX in the masks of both sides, and does not apply when both ends already run on
     POSIX. An endpoint on ULEX that faces one on POSIX qualifies. */
  if ((ctx->transport & YV_TRANSPORT_POSIX_MASK) && (rmask & YV_TRANSPORT_POSIX_MASK) &&
      !(ep->transport_type == YV_TRANSPORT_POSIX && rtype == YV_TRANSPORT_POSIX))
    ep->sec_permitted = 1;
  for (uint32_t off = 16u + body; off < total; off += rd16(m + off + 2)) {
    const yv_transport_ops *ops = lb_record_transport(ctx, ep, m[off]);
    if (ops != NULL && ops->process_msg != NULL) ops->process_msg(ctx, YV_CTRL_LB, m + off, ep, 0, 0);
  }
  ep->negotiated = true;
  if (ctx->lb != NULL && ctx->lb->lb_create_channels != NULL && ctx->lb->lb_create_channels(ctx, ep) != 0) {
    YV_LOG(YV_LOG_ERROR, "ep 0x%lx failed to create channels.\n", (unsigned long)(uintptr_t)ep);
    ep_transfer_state(ctx, ep, YV_EP_EVENT_ERROR);
    return;
  }
  /* The answer goes out after the channels have been built. The peer may send channel messages as
     soon as it has the answer, and lookup_channel must find their channels by then. */
  if (ep->accepted) yv_send_lb_msg(ctx, ep);
}

static void yv_proc_lb_sec_channel_msg(yv_ctx *ctx, yv_ep *ep, const uint8_t *m, uint32_t total) {
  if (total < 20) {
    ep_bad_message(ctx, ep, "length", YV_CTRL_SEC_CHANNEL, total);
    return;
  }
  uint16_t op = rd16(m + 18);
  unsigned long id = (unsigned long)(uintptr_t)ep;
  /* An op other than 0 and 1 is logged and dropped, and the connection goes on, unlike the length
     error above, which ends in ERROR. */
  if (op > 1) {
    YV_LOG(YV_LOG_WARNING, "ep 0x%lx recv wrong lb backup message, opcode %d.\n", id, (int)op);
  } else if (op == 0) {
    YV_LOG(YV_LOG_INFO, "ep 0x%lx recv lb secondary channel message, create secondary channels.\n", id);
    if (ctx->lb != NULL && ctx->lb->lb_create_sec_channels != NULL) ctx->lb->lb_create_sec_channels(ctx, ep);
  } else {
    YV_LOG(YV_LOG_INFO, "ep 0x%lx recv lb secondary channel message, destroy secondary channels.\n", id);
    if (ctx->lb != NULL && ctx->lb->lb_destroy_sec_channels != NULL)
      ctx->lb->lb_destroy_sec_channels(ctx, ep);
  }
}

static void yv_proc_channel_msg(yv_ctx *ctx, yv_ep *ep, uint8_t *m, uint32_t type, uint32_t total) {
  if (total < 24) {
    ep_bad_message(ctx, ep, "length", type, total);
    return;
  }
  uint16_t body = rd16(m + 16);
  /* The body length tells where the payload begins: a body of 8 puts it at 24, and the handler
     gets total - 16 - body bytes, which may be 0. Without this test that remainder could become
     negative. */
  if (16u + body > total) {
    ep_bad_message(ctx, ep, "body length", type, body);
    return;
  }
  uint8_t id = m[19], kind = m[20];
  yv_channel *ch = lookup_channel(ep, id, kind);
  if (ch != NULL) {
    if (ch->ops != NULL && ch->ops->process_msg != NULL)
      ch->ops->process_msg(ctx, (int)type, m + 16 + body, ch, (int)(total - 16u - body), kind);
    return;
  }
  YV_LOG(YV_LOG_WARNING, "ep 0x%lx, could not find channel channel type %d, channel_id %d.\n",
         (unsigned long)(uintptr_t)ep, kind, id);
  /* Two peers that both lack the channel would otherwise answer each other's answers for ever. */
  if (type == YV_CTRL_CH_NOT_FOUND) return;
  /* The received message is turned into the answer in place. Type and length are overwritten,
     while the id at 19 and the kind at 20 go back as they came and tell the peer which channel is
     meant. The minimum of 24 bytes checked above makes sure they were really received. */
  wr32(m + 8, YV_CTRL_CH_NOT_FOUND);
  wr32(m + 12, 24);
  yv_ep_send(ctx, ep, m, 24);
}

static void yv_proc_ctrl_msg(yv_ctx *ctx, yv_ep *ep, uint32_t total) {
  uint8_t *m = ep->msg_buf;
  uint32_t type = rd32(m + 8);
  switch (type) {
    case YV_CTRL_LB:
      yv_proc_lb_msg(ctx, ep, m, total);
      break;
    case YV_CTRL_SEC_CHANNEL:
      yv_proc_lb_sec_channel_msg(ctx, ep, m, total);
      break;
    case YV_CTRL_KEEPALIVE:
      YV_LOG(YV_LOG_DEBUG, "ep 0x%lx recv keepalive msg<fd:%d len:%d>.\n", (unsigned long)(uintptr_t)ep,
             ep->head.fd, (int)total);
      /* Only the accepted side echoes the message. If both ends did, one keepalive would travel
         back and forth without end. */
      if (ep->accepted) yv_ep_send(ctx, ep, m, total);
      break;
    default:
      /* Each remaining type number, including one this side does not know, is taken for a channel
         message; the channel's transport decides what to do with it. */
      yv_proc_channel_msg(ctx, ep, m, type, total);
      break;
  }
}

/* Copies bytes of the read into the message being assembled until it holds `upto` bytes; true once it
 * does. */
static bool ep_assemble(yv_ep *ep, const uint8_t *data, size_t len, size_t *off, uint32_t upto) {
  /* Takes the smaller of what is missing and what the read still holds. With 10 header bytes in
     place and 100 unread, 6 are taken to reach 16. When msg_pos already equals upto, nothing is
     copied and the result is true. The caller has to keep upto within msg_buf, which yv_ep_recv
     does by checking the length first. */
  size_t take = upto - ep->msg_pos;
  if (take > len - *off) take = len - *off;
  memcpy(ep->msg_buf + ep->msg_pos, data + *off, take);
  ep->msg_pos = (uint16_t)(ep->msg_pos + take);
  *off += take;
  return ep->msg_pos == upto;
}

/* TCP keeps no message borders, so one read can carry several messages or just a piece of one. A
   piece stays in msg_buf with its size in msg_pos, and the next read continues there. The header
   is checked as soon as it is complete, before its length is used. */
void yv_ep_recv(yv_ctx *ctx, yv_ep *ep, const uint8_t *data, size_t len) {
  size_t off = 0;
  while (off < len) {
    /* An endpoint in error takes nothing more from its peer until it is closed or reset. */
    if (yv_ep_state(ep) != YV_EP_STATE_CONNECTED) return;
    if (ep->msg_pos < YV_CTRL_HDR_LEN) {
      if (!ep_assemble(ep, data, len, &off, YV_CTRL_HDR_LEN)) return;
      if (!yv_msg_check_hdr(ctx, ep)) return;
      uint32_t total = rd32(ep->msg_buf + 12);
      if (total < YV_CTRL_HDR_LEN || total > YV_CTRL_MSG_MAX) {
        ep_bad_message(ctx, ep, "length", rd32(ep->msg_buf + 8), total);
        return;
      }
    }
    /* The length is read from the buffer again, because the header may have been completed by an
       earlier call. For a bare header it equals YV_CTRL_HDR_LEN, and the step below then succeeds
       without taking another byte. */
    uint32_t total = rd32(ep->msg_buf + 12);
    if (!ep_assemble(ep, data, len, &off, total)) return;
    yv_proc_ctrl_msg(ctx, ep, total);
    ep->msg_pos = 0;
  }
}

/* ---- listening and accepting ------------------------------------------------------------------------ */

static void accept_new_connection(yv_ctx *ctx, yv_listen_ep *lep) {
  struct sockaddr_in peer;
  socklen_t peer_len = sizeof(peer);
  /* One connection is accepted per event. The listening socket is watched level-triggered, so the
     next wait reports any others that are queued, and the batch's other events get their turn in
     between. */
  int fd = accept4(lep->head.fd, (struct sockaddr *)&peer, &peer_len, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (fd < 0) {
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
      YV_LOG(YV_LOG_ERROR, "Failed to accept new connection from ep 0x%lx.\n", (unsigned long)(uintptr_t)lep);
    return;
  }
  yv_ep *ep = ep_alloc(ctx, false);
  if (ep == NULL) {
    YV_LOG(YV_LOG_ERROR, "Failed to allocate server endpoint, worker num %d errno %d.\n", ctx->worker_num,
           errno);
    close(fd);
    return;
  }
  bool fc_ready = false;
  ep->head.fd = fd;
  yv_ep_set_flags(ep, YV_EP_SOCK_CREATED | YV_EP_USABLE);
  if (ep_set_domains(ctx, ep, YV_SERVICE_SERVER) != 0) goto fail;
  ep->listen = lep;
  ep->accepted = true;
  ep->self = ep;
  ep->ref = 1;
  ep->remote = peer;
  /* The listening address may be a wildcard or port 0; the accepted socket knows which address it is. */
  socklen_t local_len = sizeof(ep->local);
  if (getsockname(fd, (struct sockaddr *)&ep->local, &local_len) != 0) ep->local = lep->addr;
  if (ep->local.sin_addr.s_addr == ep->remote.sin_addr.s_addr) yv_ep_set_flags(ep, YV_EP_LOOPBACK);
  ep->open_worker = 0xFFFF;
  yv_ep_init_callbacks(ctx, ep);
  /* The socket is already connected, so the endpoint goes straight from INIT to CONNECTED. As an
     accepted one it sends nothing yet and waits for its peer's load-balance message. */
  ep_transfer_state(ctx, ep, YV_EP_EVENT_ESTABLISHED);
  if (ctx->fc != NULL && ctx->fc->new_ep != NULL && ctx->fc->new_ep(ctx, ep) != 0) {
    YV_LOG(YV_LOG_ERROR, "Failed to initialize flow control for ep.\n");
    goto fail;
  }
  fc_ready = true;
  if (yv_stamp_table_insert(ctx->ep_table, (uint64_t)(uintptr_t)ep, ep) < 0) {
    YV_LOG(YV_LOG_ERROR, "Failed to insert ep array, ep 0x%lx.\n", (unsigned long)(uintptr_t)ep);
    goto fail;
  }
  /* From here on the application holds the handle: the endpoint goes only through close. */
  if (lep->accept_cb != NULL) lep->accept_cb((uint64_t)(uintptr_t)ep, NULL, 0, lep->user);
  YV_LOG(YV_LOG_INFO, "accept new connection\n");
  /* The endpoint joins the list before anything can close it, because its release unlinks it and
     lowers client_count. The close below, after a failed epoll add, depends on this. */
  client_list_append(ctx, ep);
  if (add_ep_to_epoll(ctx, ep, true) != 0) {
    YV_LOG(YV_LOG_ERROR, "Failed to add server endpoint 0x%lx to epoll, errno %d.\n",
           (unsigned long)(uintptr_t)ep, errno);
    close_connection_internal(ctx, ep);
  }
  return;

fail:
  /* accept_cb has not run on this path, so the application holds no handle, and the endpoint can
     be freed at once instead of going through close and the deferred free. */
  close(fd);
  if (fc_ready && ctx->fc->destroy_ep != NULL) ctx->fc->destroy_ep(ctx, ep);
  pthread_spin_destroy(&ep->lock);
  pthread_spin_destroy(&ep->cb_lock);
  ep_free_memory(ep);
}

static int start_server_internal(EntityAddrT *addr, int server_worker_num, yv_accept_cb accept_cb,
                                 void *user) {
  yv_ctx *ctx = get_yv_ctx();
  if (ctx == NULL) {
    YV_LOG(YV_LOG_ERROR, "YV transport not initialized or already exit.\n");
    return YV_ERR_NOT_INIT;
  }
  if (addr == NULL) {
    YV_LOG(YV_LOG_ERROR, "Invalid param, server address is NULL.\n");
    return YV_ERR_INVALID_PARAM;
  }
  /* The count of initialised workers with the server bit has to equal the caller's number exactly,
     not just reach it. The application therefore finishes YvWorkerInit on its server workers
     before it starts the server. */
  int servers = 0;
  for (uint32_t w = 0; w < ctx->worker_num; w++) {
    const yv_worker *wk = &ctx->workers[w];
    if ((__atomic_load_n(&wk->flags, __ATOMIC_ACQUIRE) & YV_WORKER_INITIALISED) &&
        (wk->service_type & YV_SERVICE_SERVER))
      servers++;
  }
  if (servers != server_worker_num) {
    YV_LOG(YV_LOG_ERROR, "Exist server worker not init, server worker num %d init worker num %d.\n",
           server_worker_num, servers);
    return YV_ERR_NOT_INIT;
  }
  yv_listen_ep *lep = (yv_listen_ep *)calloc(1, sizeof(*lep));
  if (lep == NULL) {
    YV_LOG(YV_LOG_ERROR, "Failed to server endpoint, errno %d.\n", errno);
    return YV_ERR_NOMEM;
  }
  addr_from_entity(&lep->addr, addr);
  int ret = 0;
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    YV_LOG(YV_LOG_ERROR, "Failed to create server socket, errno %d.\n", errno);
    free(lep);
    return YV_ERR_SOCKET;
  }
  int one = 1;
  /* Lets a restarted server bind its port while connections of the previous run are still in
     TIME_WAIT. The result is not checked, since a port that cannot be had shows up in bind. */
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  if ((ret = bind(fd, (const struct sockaddr *)&lep->addr, sizeof(lep->addr))) != 0) {
    YV_LOG(YV_LOG_ERROR, "Failed to bind socket, ret %d, errno %d.\n", ret, errno);
    ret = YV_ERR_BIND;
    goto fail;
  }
  /* A waiting connection can vanish between the epoll report and the accept. On a blocking socket
     the accept would then hold up the connection thread, and with it the gate. */
  int fl = fcntl(fd, F_GETFL, 0);
  fcntl(fd, F_SETFL, fl | O_NONBLOCK);
  if ((ret = listen(fd, YV_LISTEN_BACKLOG)) != 0) {
    YV_LOG(YV_LOG_ERROR, "Failed to listen on socket, ret %d, errno %d.\n", ret, errno);
    ret = YV_ERR_LISTEN;
    goto fail;
  }
  lep->head.fd = fd;
  /* YV_EP_LISTEN has to be set before the socket enters epoll, because it is how the event loop
     tells a listening endpoint from a connection. */
  lep->head.flags = YV_EP_SOCK_CREATED | YV_EP_LISTEN;
  lep->accept_cb = accept_cb;
  lep->user = user;
  struct epoll_event ev;
  memset(&ev, 0, sizeof(ev));
  ev.events = EPOLLIN;
  ev.data.u64 = (uint64_t)(uintptr_t)lep;
  if (epoll_ctl(ctx->epfd, EPOLL_CTL_ADD, fd, &ev) != 0) {
    /* A server that never hears its peers must not be reported as listening. */
    YV_LOG(YV_LOG_ERROR, "Failed to add server socket to epoll, errno %d.\n", errno);
    ret = YV_ERR_LISTEN;
    goto fail;
  }
  lep->head.flags |= YV_EP_IN_EPOLL;
  pthread_spin_lock(&ctx->listen_lock);
  yv_list_add_tail(&ctx->listen_eps, &lep->head.link);
  ctx->listen_count++;
  pthread_spin_unlock(&ctx->listen_lock);
  return 0;

fail:
  close(fd);
  free(lep);
  return ret;
}

/* Closes a listening endpoint and every endpoint it accepted, and frees it. */
static void stop_listen_ep(yv_ctx *ctx, yv_listen_ep *lep) {
  if (lep->head.flags & YV_EP_IN_EPOLL) epoll_ctl(ctx->epfd, EPOLL_CTL_DEL, lep->head.fd, NULL);
  close(lep->head.fd);
  yv_list *p = ctx->client_eps.next;
  while (p != &ctx->client_eps) {
    yv_list *next = p->next;
    yv_ep *ep = YV_CONTAINER_OF(p, yv_ep, head.link);
    if (ep->listen == lep) {
      close_connection_internal(ctx, ep);
      /* The listening endpoint is freed below, while the accepted one lives on until its deferred
         free; the pointer is cleared so that it does not outlast its target. */
      ep->listen = NULL;
    }
    p = next;
  }
  pthread_spin_lock(&ctx->listen_lock);
  yv_list_del(&lep->head.link);
  ctx->listen_count--;
  pthread_spin_unlock(&ctx->listen_lock);
  free(lep);
}

static void stop_server_internal(EntityAddrT *addr) {
  yv_ctx *ctx = get_yv_ctx();
  if (ctx == NULL) {
    YV_LOG(YV_LOG_ERROR, "YV transport not initialized or already exit.\n");
    return;
  }
  if (addr == NULL) return;
  struct sockaddr_in want;
  addr_from_entity(&want, addr);
  /* The address is compared with the one given to StartServer, not with what the kernel bound. The
     walk goes on after a match, with the next link saved because stop_listen_ep frees the entry. */
  yv_list *p = ctx->listen_eps.next;
  while (p != &ctx->listen_eps) {
    yv_list *next = p->next;
    yv_listen_ep *lep = YV_CONTAINER_OF(p, yv_listen_ep, head.link);
    if (lep->addr.sin_addr.s_addr == want.sin_addr.s_addr && lep->addr.sin_port == want.sin_port)
      stop_listen_ep(ctx, lep);
    p = next;
  }
}

int StartServer(EntityAddrT *addr, int server_worker_num, yv_accept_cb accept_cb, void *user) {
  rpc_write_lock();
  int ret = start_server_internal(addr, server_worker_num, accept_cb, user);
  rpc_write_unlock();
  return ret;
}

/* Reports 0 even when no server listens on the address; stopping a server twice is therefore not
   an error. */
int StopServer(EntityAddrT *addr) {
  rpc_write_lock();
  stop_server_internal(addr);
  rpc_write_unlock();
  return 0;
}

/* ---- internal messages ------------------------------------------------------------------------------ */

void yv_eventfd_notify(yv_ctx *ctx) {
  uint64_t one = 1;
  /* An eventfd adds up what is written, so several notifications before the thread wakes show as
     one event. The handler does not need the sum, because it counts the messages in the ring
     itself. */
  ssize_t n = write(ctx->event_fd, &one, sizeof(one));
  if (n != (ssize_t)sizeof(one))
    YV_LOG(YV_LOG_ERROR, "eventfd write error, n %d, errno %d.\n", (int)n, errno);
}

/* A message that did not go into the ring. The nodes form a queue, appended at the tail and run
   from the head, which keeps the order of posting. */
struct yv_msg_overflow {
  void *msg;
  struct yv_msg_overflow *next;
};

int yv_internal_msg_post(yv_ctx *ctx, void *msg) {
  /* A result of 0 hands msg to the queue. The connection thread releases a handled message with
     free, so it has to come from malloc. On -1 it stays with the caller: there is no queue, or
     both the ring and the overflow refused it. */
  if (ctx == NULL || ctx->msg_ring == NULL || msg == NULL) return -1;
  pthread_spin_lock(&ctx->msg_overflow_lock);
  /* Behind messages already waiting in the overflow, so that none overtakes an older one. */
  int rc = ctx->msg_overflow_head == NULL ? yv_ring_enqueue(ctx->msg_ring, msg) : -1;
  if (rc != 0 && ctx->msg_overflow_count < YV_MSG_OVERFLOW_MAX) {
    struct yv_msg_overflow *o = (struct yv_msg_overflow *)malloc(sizeof(*o));
    if (o != NULL) {
      o->msg = msg;
      o->next = NULL;
      if (ctx->msg_overflow_tail != NULL)
        ctx->msg_overflow_tail->next = o;
      else
        ctx->msg_overflow_head = o;
      ctx->msg_overflow_tail = o;
      ctx->msg_overflow_count++;
      rc = 0;
    }
  }
  pthread_spin_unlock(&ctx->msg_overflow_lock);
  if (rc != 0) return -1;
  yv_eventfd_notify(ctx);
  return 0;
}

/* Takes the overflow list, oldest first. */
static struct yv_msg_overflow *take_overflow(yv_ctx *ctx) {
  /* The whole list is detached in one step, so the handlers run without the lock and may post
     messages of their own without blocking on it. */
  pthread_spin_lock(&ctx->msg_overflow_lock);
  struct yv_msg_overflow *o = ctx->msg_overflow_head;
  ctx->msg_overflow_head = ctx->msg_overflow_tail = NULL;
  ctx->msg_overflow_count = 0;
  pthread_spin_unlock(&ctx->msg_overflow_lock);
  return o;
}

/* false for a record of no known kind, which is left to its owner. */
static bool handle_internal_msg(yv_ctx *ctx, void *msg) {
  /* Every internal message begins with a 32-bit kind, whatever struct follows. It is read on its
     own first, because it decides which struct the memory holds. */
  uint32_t kind;
  memcpy(&kind, msg, sizeof(kind));
  if (kind == YV_INTERNAL_MSG_CHANNEL) {
    yv_internal_channel_msg *cm = (yv_internal_channel_msg *)msg;
    if (cm->code == YV_CH_REQ_RESET_QP && cm->ch != NULL) {
      if (cm->ch->ep != NULL)
        print_ep_ip(cm->ch->ep, "channel 0x%lx occur ep error, need to reset QP\n",
                    (unsigned long)(uintptr_t)cm->ch);
      channel_transfer_state(cm->ch, YV_CH_EVENT_EP_ERROR, NULL);
    } else if (cm->code == YV_CH_REQ_CALL && cm->fn != NULL) {
      cm->fn(cm->arg, cm->byte);
    }
    return true;
  }
  if (kind == YV_INTERNAL_MSG_MR) {
    yv_internal_mr_msg *mm = (yv_internal_mr_msg *)msg;
    const yv_transport_ops *ops = mm->transport < YV_TRANSPORT_NUM ? ctx->transports[mm->transport] : NULL;
    /* Registers one memory region under count consecutive indexes: first 2 and count 3 give od_idx
       2, 3 and 4 in turn. The first failure ends the loop and leaves the earlier registrations in
       place. The field ends up holding the last index tried. */
    for (uint32_t i = 0; i < mm->count && mm->mr != NULL && ops != NULL && ops->reg_mr != NULL; i++) {
      mm->mr->od_idx = (uint32_t)mm->first + i;
      if (ops->reg_mr(ctx, mm->mr) != 0) {
        YV_LOG(YV_LOG_ERROR, "Not initialized, or transport is NULL.\n");
        break;
      }
    }
    return true;
  }
  YV_LOG(YV_LOG_WARNING, "unknown internal message kind %u.\n", kind);
  return false;
}

/* The messages queued now; those their handlers queue wait for the next round. */
static void run_internal_msgs(yv_ctx *ctx) {
  /* Fixing the count beforehand keeps the round finite even if each handler posts again. A message
     posted meanwhile writes the eventfd, which brings the connection thread back for it. */
  uint32_t count = yv_ring_count(ctx->msg_ring);
  for (uint32_t i = 0; i < count; i++) {
    void *msg;
    if (yv_ring_dequeue(ctx->msg_ring, &msg) != 0) break;
    if (handle_internal_msg(ctx, msg)) free(msg);
  }
  /* The overflow holds only messages younger than the whole ring: they run once the ring is drained. */
  if (yv_ring_count(ctx->msg_ring) != 0) return;
  for (struct yv_msg_overflow *o = take_overflow(ctx); o != NULL;) {
    struct yv_msg_overflow *next = o->next;
    if (handle_internal_msg(ctx, o->msg)) free(o->msg);
    free(o);
    o = next;
  }
}

static void proc_internal_msgs(yv_ctx *ctx) {
  /* Reading sets the eventfd's counter to 0, which ends its readiness. It happens before the
     messages run, so a message posted during the run raises a new event instead of having its
     notification wiped out. The messages run even when the read fails. */
  ssize_t n = read(ctx->event_fd, &ctx->event_buf, sizeof(ctx->event_buf));
  if (n != (ssize_t)sizeof(ctx->event_buf))
    YV_LOG(YV_LOG_ERROR, "eventfd read error, n %d, errno %d.\n", (int)n, errno);
  run_internal_msgs(ctx);
}

/* ---- lingering closes -------------------------------------------------------------------------------- */

enum {
  YV_LINGER_READ = 16384,         /* bytes one read drops */
  YV_LINGER_READS_PER_EVENT = 16, /* a peer that floods shares the connection thread with the rest */
  YV_LINGER_DRAIN_NOW_READS = 256 /* at most 1 MiB read away by a close that cannot linger (4 KiB reads) */
};

/* A socket that has finished sending and whose input is read away until the peer closes. Closing
   it with unread input would make Linux send a reset, and that can destroy data the peer has not
   read yet. The deadline ends the wait for a peer that does not close. */
typedef struct yv_linger {
  yv_list link;
  int fd;
  uint64_t deadline_ns;
} yv_linger;

static void drain_and_close(int fd) {
  char scratch[4096];
  for (int i = 0; i < YV_LINGER_DRAIN_NOW_READS && recv(fd, scratch, sizeof(scratch), MSG_DONTWAIT) > 0; i++) {
  }
  close(fd);
}

/* Takes over the descriptor: it is closed either here or later by the connection thread, so the
   caller must not use it again. A negative one is ignored. Lingering needs a running connection
   thread and a live epoll set; without them, during the exit, or when memory is short, the socket
   is drained and closed on the spot. */
void yv_linger_close(yv_ctx *ctx, int fd) {
  if (fd < 0) return;
  shutdown(fd, SHUT_WR);
  bool exiting = ctx == NULL ||
                 (__atomic_load_n(&ctx->exit_flags, __ATOMIC_ACQUIRE) & (YV_EXIT_REQUESTED | YV_EXIT_DESTROYING));
  yv_linger *l = exiting || !ctx->conn_thread_started || ctx->epfd < 0 || ctx->lingering.next == NULL
                     ? NULL
                     : (yv_linger *)calloc(1, sizeof(*l));
  if (l == NULL) {
    drain_and_close(fd);
    return;
  }
  l->fd = fd;
  l->deadline_ns = yv_mono_ns() + (uint64_t)YV_LINGER_CLOSE_MS * 1000000u;
  pthread_spin_lock(&ctx->linger_lock);
  /* The entry is on the list before epoll_ctl, because the connection thread may get an event at
     once, and linger_end unlinks the entry. After a successful add, l may already be freed, so
     this function returns without touching it again. */
  yv_list_add_tail(&ctx->lingering, &l->link);
  ctx->linger_count++;
  pthread_spin_unlock(&ctx->linger_lock);
  struct epoll_event ev;
  memset(&ev, 0, sizeof(ev));
  ev.events = EPOLLIN | EPOLLRDHUP;
  ev.data.u64 = (YV_EPOLL_TAG_LINGER << YV_EPOLL_TAG_SHIFT) | (uint64_t)(uintptr_t)l;
  if (epoll_ctl(ctx->epfd, EPOLL_CTL_ADD, fd, &ev) == 0) return;
  /* Not watched, so not seen by the connection thread's reads; only its deadline sweep could take it, and the
   * deadline is far away. */
  pthread_spin_lock(&ctx->linger_lock);
  yv_list_del(&l->link);
  ctx->linger_count--;
  pthread_spin_unlock(&ctx->linger_lock);
  free(l);
  drain_and_close(fd);
}

/* Connection thread (or the exit): the socket is done with. */
static void linger_end(yv_ctx *ctx, yv_linger *l) {
  pthread_spin_lock(&ctx->linger_lock);
  yv_list_del(&l->link);
  ctx->linger_count--;
  pthread_spin_unlock(&ctx->linger_lock);
  if (ctx->epfd >= 0) epoll_ctl(ctx->epfd, EPOLL_CTL_DEL, l->fd, NULL);
  close(l->fd);
  free(l);
}

static void linger_read(yv_ctx *ctx, yv_linger *l) {
  char scratch[YV_LINGER_READ];
  /* At most 16 reads of 16384 bytes, 256 KiB in all, are dropped per event. What is left is
     reported again by the next wait, since the socket is watched level-triggered. */
  for (int i = 0; i < YV_LINGER_READS_PER_EVENT; i++) {
    ssize_t n = recv(l->fd, scratch, sizeof(scratch), MSG_DONTWAIT);
    if (n > 0) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
    linger_end(ctx, l); /* the peer's end, or a reset: nothing more can be lost */
    return;
  }
}

static void linger_sweep(yv_ctx *ctx, bool all) {
  if (ctx->lingering.next == NULL || __atomic_load_n(&ctx->linger_count, __ATOMIC_RELAXED) == 0) return;
  uint64_t now = yv_mono_ns();
  /* Each pass ends one entry. linger_end takes linger_lock itself and a spin lock cannot be taken
     twice by one thread, so the lock is released first and the search starts again from the head.
     With all set, the loop runs until the list is empty. */
  for (;;) {
    yv_linger *due = NULL;
    pthread_spin_lock(&ctx->linger_lock);
    for (yv_list *p = ctx->lingering.next; p != &ctx->lingering; p = p->next) {
      yv_linger *l = YV_CONTAINER_OF(p, yv_linger, link);
      if (all || now >= l->deadline_ns) {
        due = l;
        break;
      }
    }
    pthread_spin_unlock(&ctx->linger_lock);
    if (due == NULL) return;
    linger_end(ctx, due);
  }
}

/* ---- the connection thread -------------------------------------------------------------------------- */

static void ep_read(yv_ctx *ctx, yv_ep *ep) {
  uint8_t buf[YV_CTRL_MSG_MAX];
  /* One read per event, of at most one full message's size; the level-triggered watch reports what
     remains. An error other than a retry is turned into n = 0 and handled as if the peer had
     closed. */
  ssize_t n = read(ep->head.fd, buf, sizeof(buf));
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return;
    YV_LOG(YV_LOG_INFO, "read failed errno %d\n", errno);
    n = 0;
  }
  if (n == 0) {
    /* An accepted endpoint has no address to connect back to, so it is closed for good. An opened
       one is reset, which starts a new connect and keeps the application's handle. */
    if (ep->accepted) {
      YV_LOG(YV_LOG_INFO, "peer close, server ep close connection\n");
      close_connection_internal(ctx, ep);
    } else {
      YV_LOG(YV_LOG_INFO, "peer close, client ep reset connection\n");
      reset_connection_internal(ctx, ep);
    }
    return;
  }
  YV_LOG(YV_LOG_DEBUG, "recv msg len %d\n", (int)n);
  yv_ep_recv(ctx, ep, buf, (size_t)n);
}

static void proc_ep_event(yv_ctx *ctx, yv_ep *ep, uint32_t events) {
  /* While a connect is under way the events concern only that connect. The error test comes before
     the one for EPOLLOUT, because Linux reports a failed connect as writable as well, and the
     other order would take it for a success. */
  if (yv_ep_flags(ep) & YV_EP_CONNECTING) {
    if (events & (EPOLLERR | EPOLLHUP)) {
      if (yv_ep_state(ep) != YV_EP_STATE_INIT) return;
      YV_LOG(YV_LOG_INFO, "[epoll] client ep connect to server failed\n");
      int err = 0;
      socklen_t len = sizeof(err);
      getsockopt(ep->head.fd, SOL_SOCKET, SO_ERROR, &err, &len);
      YV_LOG(YV_LOG_DEBUG, "ep 0x%lx connect error %d.\n", (unsigned long)(uintptr_t)ep, err);
      /* The endpoint timer retries on a new socket. */
      ep_close_failed_socket(ctx, ep);
    } else if (events & EPOLLOUT) {
      yv_ep_clear_flags(ep, YV_EP_CONNECTING);
      /* From here on EPOLLOUT means room for more bytes and no longer the end of the connect, so
         the interest changes to input before ESTABLISHED sends the first message. If that message
         does not fit, ep_update_output asks for EPOLLOUT again. */
      modify_ep_in_epoll(ctx, ep);
      YV_LOG(YV_LOG_INFO, "[epoll] client ep connect to server success\n");
      ep_transfer_state(ctx, ep, YV_EP_EVENT_ESTABLISHED);
    }
    return;
  }
  /* An error or hang-up shows on the next read as well, which handles it as a loss. */
  if (events & (EPOLLIN | EPOLLERR | EPOLLHUP)) ep_read(ctx, ep);
  /* ep_read may have closed the socket or dropped the waiting bytes, so both are tested again at
     this point instead of being taken from before the read. */
  if ((events & EPOLLOUT) && (yv_ep_flags(ep) & YV_EP_SOCK_CREATED) && ep->pending_len > 0)
    ep_flush_pending(ctx, ep);
}

static void yv_proc_connection_event_internal(yv_ctx *ctx, struct epoll_event *events, int count) {
  for (int i = 0; i < count; i++) {
    uint64_t word = events[i].data.u64;
    /* User-space addresses on 64-bit Linux normally leave the top byte 0, so an endpoint's bare
       address yields tag 0, and the other kinds put their tag there. For a lingering socket the
       lower 56 bits are its record's address. */
    uint64_t tag = word >> YV_EPOLL_TAG_SHIFT;
    if (tag == YV_EPOLL_TAG_EVENTFD) {
      proc_internal_msgs(ctx);
    } else if (tag == YV_EPOLL_TAG_ASYNC) {
      yv_proc_async_event(ctx, yv_epoll_async_context(word));
    } else if (tag == YV_EPOLL_TAG_LINGER) {
      linger_read(ctx, (yv_linger *)(uintptr_t)(word & ((1ull << YV_EPOLL_TAG_SHIFT) - 1)));
    } else if (tag == 0) {
      /* Both kinds of endpoint begin with a yv_ep_head, so its flags can be read before it is
         known which kind the address belongs to. The flag then decides the cast. */
      yv_ep_head *head = (yv_ep_head *)(uintptr_t)word;
      if (__atomic_load_n(&head->flags, __ATOMIC_ACQUIRE) & YV_EP_LISTEN) {
        if (events[i].events & EPOLLIN) accept_new_connection(ctx, (yv_listen_ep *)head);
      } else {
        proc_ep_event(ctx, (yv_ep *)head, events[i].events);
      }
    }
  }
  /* The periodic part runs after each wait, also with a count of 0. The endpoints are ticked
     before the deferred frees are tried, so an endpoint released in this round is already queued
     when rcu_try_free looks. */
  yv_ep_state_timeout_proc(ctx);
  linger_sweep(ctx, false);
  update_clock(ctx);
  if (ctx->health != NULL && ctx->health->checkpoint_run != NULL) ctx->health->checkpoint_run(ctx);
  for (int d = 0; d < ctx->domain_num; d++)
    if (ctx->rcu[d] != NULL) rcu_try_free(ctx, d, false);
}

int yv_proc_connection_event(yv_ctx *ctx, struct epoll_event *events, int count) {
  /* The gate is held for one batch at a time and not during epoll_wait, so control calls from
     application threads get their turn between batches. */
  rpc_write_lock();
  yv_proc_connection_event_internal(ctx, events, count);
  rpc_write_unlock();
  return 0;
}

static void *yv_transport_connection_main(void *arg) {
  yv_ctx *ctx = (yv_ctx *)arg;
  struct epoll_event events[YV_CONN_EPOLL_EVENTS];
  while (!(__atomic_load_n(&ctx->exit_flags, __ATOMIC_ACQUIRE) & YV_EXIT_REQUESTED)) {
    int n = epoll_wait(ctx->epfd, events, YV_CONN_EPOLL_EVENTS, YV_CONN_EPOLL_WAIT_MS);
    if (n < 0) {
      if (errno != EINTR) {
        YV_LOG(YV_LOG_FATAL, "epoll_wait wrong, errno %d.\n", errno);
        break;
      }
      n = 0;
    }
    /* A timeout and an interrupted wait both arrive here with n = 0, and the periodic work still
       runs. The run_ungated hooks follow once the gate has been released, so they must not count
       on it. */
    yv_proc_connection_event(ctx, events, n);
    for (int t = 0; t < YV_TRANSPORT_NUM; t++)
      if (ctx->transports[t] != NULL && ctx->transports[t]->run_ungated != NULL) ctx->transports[t]->run_ungated(ctx);
  }
  /* The connection thread carries out the exit itself, whether the loop ended on request or after
     a failed epoll_wait. */
  yv_exit();
  return NULL;
}

/* Builds what the connection thread uses before the thread exists: the lists, the epoll set, the
   endpoint table, the message ring and the eventfd. Each failure returns at once and undoes
   nothing here; yv_destroy_connection tests the lists, the ring and the descriptors before it
   touches them. */
int yv_init_connection(yv_ctx *ctx) {
  yv_list_init(&ctx->client_eps);
  yv_list_init(&ctx->listen_eps);
  pthread_spin_init(&ctx->client_lock, PTHREAD_PROCESS_PRIVATE);
  pthread_spin_init(&ctx->listen_lock, PTHREAD_PROCESS_PRIVATE);
  ctx->epfd = epoll_create1(EPOLL_CLOEXEC);
  if (ctx->epfd < 0) {
    YV_LOG(YV_LOG_ERROR, "Failed to create epoll fd, errno %d\n", errno);
    return YV_ERR_NOT_INIT;
  }
  ctx->ep_table = yv_stamp_table_create(YV_EP_TABLE_SIZE);
  if (ctx->ep_table == NULL) {
    YV_LOG(YV_LOG_ERROR, "Failed to allocate ep table, errno %d.\n", errno);
    return YV_ERR_NOT_INIT;
  }
  pthread_spin_init(&ctx->linger_lock, PTHREAD_PROCESS_PRIVATE);
  yv_list_init(&ctx->lingering);
  ctx->linger_count = 0;
  pthread_spin_init(&ctx->msg_overflow_lock, PTHREAD_PROCESS_PRIVATE);
  ctx->msg_overflow_head = ctx->msg_overflow_tail = NULL;
  ctx->msg_overflow_count = 0;
  ctx->msg_ring = yv_ring_create(YV_MSG_RING_SIZE);
  if (ctx->msg_ring == NULL) return YV_ERR_NOT_INIT;
  ctx->event_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  /* There is no return here, because the epoll_ctl below refuses the descriptor -1 and ends the
     setup with an error. */
  if (ctx->event_fd < 0) YV_LOG(YV_LOG_ERROR, "Failed to create eventfd, errno %d.\n", errno);
  struct epoll_event ev;
  memset(&ev, 0, sizeof(ev));
  ev.events = EPOLLIN;
  ev.data.u64 = YV_EPOLL_TAG_EVENTFD << YV_EPOLL_TAG_SHIFT;
  if (epoll_ctl(ctx->epfd, EPOLL_CTL_ADD, ctx->event_fd, &ev) != 0) {
    YV_LOG(YV_LOG_ERROR, "Failed to add notify fd, errno %d\n", errno);
    return YV_ERR_NOT_INIT;
  }
  if (ctx->health != NULL && ctx->health->checkpoint_register != NULL) {
    ctx->health->checkpoint_register(ctx, YV_HEALTH_EP_STATE, NULL);
    ctx->health->checkpoint_register(ctx, YV_HEALTH_WORKER_POLL, yv_worker_poll_probe);
  }
  /* This comes last, since the new thread may run a full round before pthread_create returns. The
     error is in the return value and not in errno, which is why err is logged. */
  int err = pthread_create(&ctx->conn_thread, NULL, yv_transport_connection_main, ctx);
  if (err != 0) {
    YV_LOG(YV_LOG_ERROR, "Failed to create connection thread,errno %d\n", err);
    return YV_ERR_PTHREAD;
  }
  ctx->conn_thread_started = true;
  return 0;
}

/* The order of the steps carries the work. Queued messages run while the endpoints still exist,
   the listeners go before the connections, the endpoints are closed while epoll is still there,
   and the deferred frees run after the release that queues them. The table and the epoll
   descriptor go last. */
void yv_destroy_connection(yv_ctx *ctx) {
  bool lists = ctx->client_eps.next != NULL;
  /* Requests posted before the exit still run, as the connection thread's next round would have run them:
   * a channel that its worker closed just before the exit asks here to leave its endpoint, and dropped, that
   * request would keep the endpoint and the channel from ever being freed. Once the exit is requested, the
   * connection thread's own requests run at once instead of queueing. */
  if (ctx->msg_ring != NULL) run_internal_msgs(ctx);
  if (lists) {
    while (!yv_list_empty(&ctx->listen_eps))
      stop_listen_ep(ctx, YV_CONTAINER_OF(ctx->listen_eps.next, yv_listen_ep, head.link));
  }
  if (ctx->msg_ring != NULL) {
    /* Messages that the handlers of the round above posted are freed here without being run, and
       so is the overflow. After that the ring is gone, and yv_internal_msg_post answers -1. */
    void *msg;
    while (yv_ring_dequeue(ctx->msg_ring, &msg) == 0) free(msg);
    for (struct yv_msg_overflow *o = take_overflow(ctx); o != NULL;) {
      struct yv_msg_overflow *next = o->next;
      free(o->msg);
      free(o);
      o = next;
    }
    yv_ring_free(ctx->msg_ring);
    ctx->msg_ring = NULL;
  }
  /* The exit ends the wait of sockets still lingering: their peers have had the connection thread's life. */
  linger_sweep(ctx, true);
  if (ctx->event_fd >= 0) {
    if (ctx->epfd >= 0) epoll_ctl(ctx->epfd, EPOLL_CTL_DEL, ctx->event_fd, NULL);
    close(ctx->event_fd);
    ctx->event_fd = -1;
  }
  if (lists) {
    /* Every handle ends with the context, however many references it has. */
    for (yv_list *p = ctx->client_eps.next; p != &ctx->client_eps; p = p->next) {
      yv_ep *ep = YV_CONTAINER_OF(p, yv_ep, head.link);
      if (ep->ref > 1) ep->ref = 1;
      if (ep->ref == 1) close_connection_internal(ctx, ep);
    }
  }
  /* The workers no longer poll, and what they left queued may name an endpoint: the closes of channels
   * (some asked just above), each of which asks here, at once, to leave its endpoint. That runs now, while
   * every endpoint still exists; the deferred frees below then take the channels off their endpoints before
   * the endpoints go. */
  for (int type = 0; type < YV_TRANSPORT_NUM; type++) {
    const yv_transport_ops *ops = ctx->transports[type];
    if (ops != NULL && ops->exit_run_jobs != NULL) ops->exit_run_jobs(ctx);
  }
  __atomic_or_fetch(&ctx->exit_flags, YV_EXIT_DESTROYING, __ATOMIC_ACQ_REL);
  /* Released endpoints queue their frees, so the release comes before the queues are drained. */
  if (lists) yv_ep_state_timeout_proc(ctx);
  for (int d = 0; d < ctx->domain_num; d++)
    if (ctx->rcu[d] != NULL) rcu_clean(ctx, d);
  if (lists) {
    /* Endpoints still on the list were not released by the tick above, because channels or holds
       remained. Each is unlinked first, so the loop ends. One with channels left is not freed,
       since those channels still point to it; it is only logged. */
    while (!yv_list_empty(&ctx->client_eps)) {
      yv_ep *ep = YV_CONTAINER_OF(ctx->client_eps.next, yv_ep, head.link);
      yv_list_del(&ep->head.link);
      if (yv_list_empty(&ep->channels)) {
        yv_free_ep(ep);
      } else {
        YV_LOG(YV_LOG_WARNING, "ep 0x%lx still has channels at exit.\n", (unsigned long)(uintptr_t)ep);
      }
    }
    ctx->client_count = 0;
    ctx->listen_count = 0;
    pthread_spin_destroy(&ctx->client_lock);
    pthread_spin_destroy(&ctx->listen_lock);
  }
  yv_stamp_table_free(ctx->ep_table);
  ctx->ep_table = NULL;
  if (ctx->epfd >= 0) close(ctx->epfd);
  ctx->epfd = -1;
  if (ctx->health != NULL && ctx->health->checkpoint_unregister != NULL) {
    ctx->health->checkpoint_unregister(ctx, YV_HEALTH_EP_STATE, NULL);
    ctx->health->checkpoint_unregister(ctx, YV_HEALTH_WORKER_POLL, yv_worker_poll_probe);
  }
}
