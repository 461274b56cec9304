/* Scheduling policies: which pollers a worker runs inside PollCompletion, chosen once per context from the
 * mask of transports in use. Every worker gets one poller group per transport type of the mask; the
 * single-type policies walk that group with a cursor, the combined ones walk a flattened list of the
 * enabled groups that the worker rebuilds itself when an enable or disable has moved its generation.
 *
 * The timer token: the context's one library clock lives in a ring of capacity 1 while no worker runs the
 * timers; a worker's timer poller runs only after taking it out, and the after-poller hook puts it back, so
 * at most one worker runs the timers at a time, and only a worker that serves every domain.
 *
 * Threading: set-up and tear-down run under the control gate. A worker's yv_sched_worker, its groups'
 * cursors and its pollers' statistics belong to the worker's own thread; other threads touch them only
 * through enable/disable (a group flag and the generation) and through the rings. */
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "network/transport/internal.h"
#include "network/transport/rdma_internal.h"

/* The sequence limits bound how many pollers a single-type policy hands out in one round: its walk
   returns NULL once the iteration number reaches the limit, which ends the round. */
enum { YV_RDMA_SEQ_LIMIT = 6, YV_ULEX_SEQ_LIMIT = 3, YV_POSIX_SEQ_LIMIT = 2, YV_RDMA_MAX_DEVS = 16 };
/* Exact length of a statistics row: nine columns of 20 characters, each followed by two more (a
   tab and a blank, or a tab and the newline), so 9 * 22 = 198. A 64-bit number has at most 20
   digits and cannot widen a column. Changing the formats means changing this number. */
enum { YV_STAT_LINE_LEN = 198 };

static yv_poller_fn g_test_pollers[YV_TRANSPORT_NUM][YV_RDMA_POLLER_NUM];

/* Must be called before the scheduler is initialised, because poller functions are copied into the
   groups at that point. A null fn brings the built-in poller back; a type or index out of range is
   ignored. */
void yv_sched_set_test_poller(int type, int index, yv_poller_fn fn) {
  if (type >= 0 && type < YV_TRANSPORT_NUM && index >= 0 && index < YV_RDMA_POLLER_NUM)
    g_test_pollers[type][index] = fn;
}

/* RC and XRC share one table. Its order has to match the YV_POLLER_* indexes, by which
   fill_rdma_group hands out the arguments. There is no range check here, so index must be below
   the type's poller count. */
static yv_poller_fn poller_fn(int type, int index) {
  static const yv_poller_fn rdma[YV_RDMA_POLLER_NUM] = {
      yv_poller_refill_rx_buffer, yv_poller_poll_tx_cq,      yv_poller_process_tx_done,
      yv_poller_poll_rx_cq,       yv_poller_process_rx_done, yv_poller_run_timer,
  };
  static const yv_poller_fn ulex[YV_ULEX_POLLER_NUM] = {UlexRunStack, UlexPollSockGroup,
                                                        UlexThreadMsgRunBatch};
  static const yv_poller_fn posix[YV_POSIX_POLLER_NUM] = {PosixPollSockGroup, PosixThreadMsgRunBatch};
  if (g_test_pollers[type][index] != NULL) return g_test_pollers[type][index];
  if (type == YV_TRANSPORT_ULEX) return ulex[index];
  if (type == YV_TRANSPORT_POSIX) return posix[index];
  return rdma[index];
}

static yv_sched_ctx *sched_ctx(yv_ctx *ctx) { return ctx->sched_ctx; }

/* ---- the timer token -------------------------------------------------------------------------------- */

/* Takes the clock for this worker's timer poller; false when the worker may not run the timers now. */
static bool take_timer_token(yv_ctx *ctx, yv_worker *worker, yv_poller *poller, bool check_clock) {
  yv_sched_ctx *sc = sched_ctx(ctx);
  /* Tested before the ring is touched, so a worker that serves only some of the domains never
     takes the clock away from one that could use it. */
  if (!(__atomic_load_n(&worker->flags, __ATOMIC_ACQUIRE) & YV_WORKER_ALL_DOMAINS)) return false;
  void *clock;
  /* An empty ring means that another worker has the clock. This one does not wait but passes over
     its timer poller. */
  if (yv_ring_dequeue(sc->timer_ring, &clock) != 0) return false;
  if (check_clock && clock != (void *)sc->clock) {
    /* Only the context's clock ever enters the ring: anything else is memory corruption. */
    YV_LOG(YV_LOG_FATAL, "dequeue invalid clock, dequeue clock = %p, expected clock = %p\n", clock,
           (void *)sc->clock);
    abort();
  }
  /* The argument has two uses: it hands the clock to the timer poller, and being non-null it tells
     the after-poller hook that there is a token to put back. */
  poller->arg = clock;
  return true;
}

static bool is_timer_poller(const yv_sched_ctx *sc, const yv_poller *p) { return p->fn == sc->timer_fn; }

/* Puts the clock back after the timer poller ran; every policy. */
static int yv_sched_after_poller_fn(void *a, void *b, void *c, void *d, void *e) {
  yv_ctx *ctx = (yv_ctx *)a;
  yv_poller *poller = (yv_poller *)c;
  yv_sched_ctx *sc = ctx != NULL ? sched_ctx(ctx) : NULL;
  /* The hook runs after pollers of all kinds, so it first filters out the others. A timer poller
     with a null argument holds no token, and there is nothing to return. */
  if (sc == NULL || poller == NULL || !is_timer_poller(sc, poller) || poller->arg == NULL)
    return YV_HOOK_CONTINUE;
  if (yv_ring_enqueue(sc->timer_ring, poller->arg) != 0)
    YV_LOG(YV_LOG_ERROR, "timer %p failed to return to timer ring, num %d.\n", poller->arg,
           (int)yv_ring_count(sc->timer_ring));
  else
    poller->arg = NULL;
  return YV_HOOK_CONTINUE;
}

/* ---- receive-CQ bursts (RC) ------------------------------------------------------------------------- */

static void take_rx_cqs(yv_sched_ctx *sc, yv_poller_group *g, int domain) {
  yv_rx_slot *slot = &g->rx_slots[domain];
  /* CQs that could not go back last turn are polled again before more are taken. */
  if (slot->count != 0) return;
  /* Takes at most one CQ per RDMA device, within the slot's size, and leaves the rest to other
     workers. With 4 workers and 2 devices a domain's ring holds 8 CQs, and a worker takes 2 of
     them per turn. */
  uint32_t n = sc->rdma_dev_num < YV_SCHED_SLOT_CQS ? sc->rdma_dev_num : YV_SCHED_SLOT_CQS;
  yv_ring *ring = sc->rx_cqs_ring[domain];
  slot->count = ring != NULL ? yv_ring_dequeue_burst(ring, slot->cqs, n) : 0;
}

static int yv_sched_rc_distributed_after_poller_fn(void *a, void *b, void *c, void *d, void *e) {
  yv_ctx *ctx = (yv_ctx *)a;
  yv_worker *worker = (yv_worker *)b;
  yv_poller *poller = (yv_poller *)c;
  const int *domain = (const int *)d;
  yv_sched_ctx *sc = ctx != NULL ? sched_ctx(ctx) : NULL;
  /* Only the receive-CQ poller borrows CQs from the shared ring, so the hook has nothing to do
     after any other poller. */
  if (sc == NULL || worker == NULL || poller == NULL || domain == NULL || poller->fn != sc->rx_cq_fn)
    return YV_HOOK_CONTINUE;
  if (*domain < 0 || *domain >= ctx->domain_num || worker->sched == NULL) return YV_HOOK_CONTINUE;
  yv_poller_group *g = worker->sched->groups[YV_TRANSPORT_RC];
  if (g == NULL || g->rx_slots == NULL) return YV_HOOK_CONTINUE;
  yv_rx_slot *slot = &g->rx_slots[*domain];
  if (slot->count == 0) return YV_HOOK_CONTINUE;
  yv_ring *ring = sc->rx_cqs_ring[*domain];
  if (ring == NULL || yv_ring_enqueue_bulk(ring, slot->cqs, slot->count) != 0) {
    YV_LOG(YV_LOG_ERROR,
           "worker %d domain %d rx cq failed to return to rx_cqs_ring num %d, active rx cqs num %d.\n",
           (int)worker->id, *domain, ring != NULL ? (int)yv_ring_count(ring) : 0, (int)slot->count);
    /* A CQ that cannot go back stays in the slot rather than being lost; the next turn returns it. */
    return YV_HOOK_CONTINUE;
  }
  /* Cleared only after the bulk return succeeded. take_rx_cqs reads a count other than zero as a
     burst still in hand, so the CQs would be polled again while also lying in the ring. */
  slot->count = 0;
  return YV_HOOK_CONTINUE;
}

/* The same static record is passed to register and deregister, so its address identifies the hook
   from set-up to tear-down. */
static const yv_hook_t g_after_poller_hook = {yv_sched_after_poller_fn, YV_HOOK_TYPE_POST_POLLER, 0};
static const yv_hook_t g_rc_after_poller_hook = {yv_sched_rc_distributed_after_poller_fn,
                                                 YV_HOOK_TYPE_POST_POLLER, 1};

/* ---- next poller ------------------------------------------------------------------------------------ */

static yv_poller_group *worker_group(yv_worker *worker, int type) {
  return worker->sched != NULL ? worker->sched->groups[type] : NULL;
}

/* The walk of the RDMA single-type policies: the next poller at the cursor, passing over the timer poller
 * while its token cannot be had. */
static yv_poller *rdma_walk(yv_ctx *ctx, yv_worker *worker, int type, int domain, int iteration,
                            bool check_clock, bool rx_burst) {
  yv_sched_ctx *sc = sched_ctx(ctx);
  yv_poller_group *g = worker_group(worker, type);
  /* The iteration is the caller's count within the round; the cursor belongs to the group and
     carries on from one round to the next. */
  if (g == NULL || g->count == 0 || (uint32_t)iteration >= sc->seq_limit[type]) return NULL;
  /* The bound ends the loop even if the timer is the group's only poller and its token stays out. */
  for (uint32_t tries = 0; tries <= g->count; tries++) {
    yv_poller *p = &g->pollers[g->cursor];
    /* The cursor moves on before the poller is looked at, so a timer passed over is not met again
       at once. It also costs no iteration: with six pollers and no token, a round starting at the
       refill poller runs the five others and then refill again, and the next round starts one
       further on. */
    g->cursor = (uint16_t)((g->cursor + 1) % g->count);
    if (is_timer_poller(sc, p)) {
      if (!take_timer_token(ctx, worker, p, check_clock)) continue;
      return p;
    }
    if (rx_burst && p->fn == sc->rx_cq_fn) take_rx_cqs(sc, g, domain);
    return p;
  }
  return NULL;
}

/* XRC workers keep their receive CQs in their own slots for good, so no burst is taken from a
   shared ring. The clock is verified when it is dequeued. */
static yv_poller *yv_sched_xrc_next_poller_for_worker(yv_ctx *ctx, yv_worker *worker, int domain,
                                                      int iteration) {
  return rdma_walk(ctx, worker, YV_TRANSPORT_XRC, domain, iteration, true, false);
}

/* RC receive CQs are shared among the workers, so a burst is borrowed just before the receive-CQ
   poller runs, and the RC after-poller hook puts it back. */
static yv_poller *yv_sched_rc_distributed_next_poller_for_worker(yv_ctx *ctx, yv_worker *worker, int domain,
                                                                 int iteration) {
  return rdma_walk(ctx, worker, YV_TRANSPORT_RC, domain, iteration, false, true);
}

static yv_poller *tcp_walk(yv_ctx *ctx, yv_worker *worker, int type, int iteration) {
  yv_poller_group *g = worker_group(worker, type);
  if (g == NULL || g->count == 0 || (uint32_t)iteration >= sched_ctx(ctx)->seq_limit[type]) return NULL;
  if (g->count == 1) return &g->pollers[0];
  /* Advances before use, so a fresh group of three is walked as 1, 2, 0. The cursor is not reduced
     here; the modulo is applied when indexing. The TCP groups need no timer handling, as the
     clock's poller belongs to the RDMA table. */
  g->cursor++;
  return &g->pollers[g->cursor % g->count];
}

static yv_poller *yv_sched_ulex_next_poller_for_worker(yv_ctx *ctx, yv_worker *worker, int domain,
                                                       int iteration) {
  return tcp_walk(ctx, worker, YV_TRANSPORT_ULEX, iteration);
}

static yv_poller *yv_sched_posix_next_poller_for_worker(yv_ctx *ctx, yv_worker *worker, int domain,
                                                        int iteration) {
  return tcp_walk(ctx, worker, YV_TRANSPORT_POSIX, iteration);
}

/* Runs on the worker's own thread, called from combined_walk, so the active list needs no lock.
   Other threads only change the flags and the generation it is built from. */
static void yv_sched_reload_poller(yv_ctx *ctx, yv_worker *worker) {
  yv_sched_worker *sw = worker->sched;
  sw->active_count = 0;
  for (int type = 0; type < YV_TRANSPORT_NUM; type++) {
    yv_poller_group *g = sw->groups[type];
    /* Groups are allocated with their flags zeroed, so a type adds nothing to the list until it
       has been enabled. */
    if (g == NULL || !(__atomic_load_n(&g->flags, __ATOMIC_ACQUIRE) & YV_GROUP_ENABLED)) continue;
    for (uint16_t i = 0; i < g->count && sw->active_count < YV_SCHED_MAX_ACTIVE; i++)
      sw->active[sw->active_count++] = &g->pollers[i];
    YV_LOG(YV_LOG_INFO, "worker %d reload transport type %d poller.\n", (int)worker->id, type);
  }
  YV_LOG(YV_LOG_INFO, "worker %d active pollers num %d.\n", (int)worker->id, (int)sw->active_count);
}

/* The walk of the combined policies over the worker's active list; at most one pass per call. */
static yv_poller *combined_walk(yv_ctx *ctx, yv_worker *worker, int domain, int iteration, bool timer,
                                bool check_clock, bool rx_burst) {
  yv_sched_ctx *sc = sched_ctx(ctx);
  yv_sched_worker *sw = worker->sched;
  if (sw == NULL) return NULL;
  /* The list is rebuilt at the start of a round only, so it keeps its length and order while the
     round goes through it. */
  if (iteration == 0) {
    /* Read before the reload and remembered after it. If another enable or disable arrives in
       between, the remembered value is already out of date and the next round reloads once more,
       so no change is lost. */
    uint32_t gen = __atomic_load_n(&sw->generation, __ATOMIC_ACQUIRE);
    if (gen != sw->seen_generation) {
      sw->reload(ctx, worker);
      sw->seen_generation = gen;
    }
  }
  /* Every pass over the list is bounded by the iteration count; passing over a held timer poller uses up
   * one more entry of the same pass. */
  while ((uint32_t)iteration < sw->active_count) {
    /* A reload may have shortened the list under the cursor: with the cursor at 7 and three
       pollers left, the walk starts again at 0. */
    if (sw->active_cursor >= sw->active_count) sw->active_cursor = 0;
    yv_poller *p = sw->active[sw->active_cursor];
    sw->active_cursor = (sw->active_cursor + 1) % sw->active_count;
    if (timer && is_timer_poller(sc, p)) {
      if (take_timer_token(ctx, worker, p, check_clock)) return p;
      /* Raises this call's own copy only. At iteration 8 of a list of nine, a timer whose token is
         out brings it to 9 and the call returns NULL instead of starting a second pass. */
      iteration++;
      continue;
    }
    if (rx_burst && p->fn == sc->rx_cq_fn) {
      /* Bursts live in the RC group's slots, whichever position in the combined list the poller
         came from. */
      yv_poller_group *g = sw->groups[YV_TRANSPORT_RC];
      if (g != NULL) take_rx_cqs(sc, g, domain);
    }
    return p;
  }
  return NULL;
}

static yv_poller *yv_sched_xrc_tcp_next_poller_for_worker(yv_ctx *ctx, yv_worker *worker, int domain,
                                                          int iteration) {
  return combined_walk(ctx, worker, domain, iteration, true, true, false);
}

static yv_poller *yv_sched_rc_tcp_next_poller_for_worker(yv_ctx *ctx, yv_worker *worker, int domain,
                                                         int iteration) {
  return combined_walk(ctx, worker, domain, iteration, true, false, true);
}

/* With TCP types alone the list has no timer poller and no receive-CQ poller, so both special
   cases are switched off. */
static yv_poller *yv_sched_tcp_next_poller_for_worker(yv_ctx *ctx, yv_worker *worker, int domain,
                                                      int iteration) {
  return combined_walk(ctx, worker, domain, iteration, false, false, false);
}

/* ---- enable, disable -------------------------------------------------------------------------------- */

static int set_transport(yv_ctx *ctx, int type, bool on) {
  yv_sched_ctx *sc = sched_ctx(ctx);
  /* Without a scheduler, or with a type out of range, nothing is changed and the call still
     reports success. */
  if (sc == NULL || sc->workers == NULL || type < 0 || type >= YV_TRANSPORT_NUM) return 0;
  for (uint32_t w = 0; w < ctx->worker_num; w++) {
    yv_sched_worker *sw = &sc->workers[w];
    yv_poller_group *g = sw->groups[type];
    if (g != NULL) {
      if (on)
        __atomic_or_fetch(&g->flags, (uint16_t)YV_GROUP_ENABLED, __ATOMIC_ACQ_REL);
      else
        __atomic_and_fetch(&g->flags, (uint16_t)~YV_GROUP_ENABLED, __ATOMIC_ACQ_REL);
    }
    /* Raised after the flag has been changed. A worker that reads the new generation with acquire
       order therefore also sees the new flag; the other way round it could rebuild the old list
       and take it as up to date. */
    __atomic_add_fetch(&sw->generation, 1, __ATOMIC_ACQ_REL);
  }
  return 0;
}

static int yv_sched_enable_transport(yv_ctx *ctx, int type) { return set_transport(ctx, type, true); }
static int yv_sched_disable_transport(yv_ctx *ctx, int type) { return set_transport(ctx, type, false); }

/* ---- statistics ------------------------------------------------------------------------------------- */

static int yv_sched_query_poller_stats(yv_ctx *ctx, yv_worker *worker, char *buf, int size) {
  /* With poller statistics switched off, or without a buffer, the answer is 0 bytes. */
  if (!(__atomic_load_n(&ctx->stat_flags, __ATOMIC_ACQUIRE) & YV_STAT_POLLER) || size <= 0 || buf == NULL)
    return 0;
  static const char *const names[YV_TRANSPORT_NUM] = {"RC", "XRC", "ULEX", "POSIX"};
  int used = 0;
  for (int type = 0; type < YV_TRANSPORT_NUM; type++) {
    yv_poller_group *g = worker_group(worker, type);
    if (g == NULL) continue;
    int n = snprintf(buf + used, (size_t)(size - used), "--%s pollers stat--\n", names[type]);
    /* snprintf returns the length it would have needed, so n at or above the remaining room means
       the heading was cut off. The return value size then stands for a full buffer. */
    if (n < 0 || n >= size - used) return size;
    used += n;
    /* A row needs 198 characters and one more for the terminating zero, so exactly 198 bytes left
       are too few. */
    if (size - used <= YV_STAT_LINE_LEN) return size;
    n = snprintf(buf + used, (size_t)(size - used),
                 "%-20s\t %-20s\t %-20s\t %-20s\t %-20s\t %-20s\t %-20s\t %-20s\t %-20s\t\n", "poller id",
                 "total cnt", "average", "max", "50-100", "100-200", "200-1000", "1000-10000", ">10000");
    used += YV_STAT_LINE_LEN;
    (void)n;
    for (uint16_t i = 0; i < g->count; i++) {
      const yv_poller *p = &g->pollers[i];
      if (size - used <= YV_STAT_LINE_LEN) return size;
      /* Read once, so that the count printed, the test against zero and the division use the same
         value. A poller that has not run yet shows an average of 0; 5 runs taking 1000 ns together
         show 200. */
      uint64_t runs = p->runs;
      snprintf(buf + used, (size_t)(size - used),
               "%-20d\t %-20llu\t %-20llu\t %-20llu\t %-20llu\t %-20llu\t %-20llu\t %-20llu\t %-20llu\t\n",
               (int)i, (unsigned long long)runs, (unsigned long long)(runs != 0 ? p->total_ns / runs : 0),
               (unsigned long long)p->max_ns, (unsigned long long)p->hist[0], (unsigned long long)p->hist[1],
               (unsigned long long)p->hist[2], (unsigned long long)p->hist[3],
               (unsigned long long)p->hist[4]);
      used += YV_STAT_LINE_LEN;
    }
  }
  return used;
}

/* ---- set-up and tear-down --------------------------------------------------------------------------- */

static uint32_t count_rdma_devs(yv_ctx *ctx) {
  uint32_t n = 0;
  for (uint32_t i = 0; i < ctx->dev_num && n < YV_RDMA_MAX_DEVS; i++)
    if (ctx->devs[i].type == 0) n++;
  return n;
}

/* Copes with a group left half built by fill_rdma_group: calloc zeroed the parts that were never
   made. It frees the slots but not the CQs named in them, so those have to be destroyed
   beforehand, as yv_sched_exit does. */
static void free_group(yv_ctx *ctx, yv_poller_group *g) {
  if (g == NULL) return;
  for (int d = 0; d < YV_MAX_DOMAINS; d++) yv_ring_free(g->tx_rings[d]);
  if (g->refill != NULL)
    for (int d = 0; d < YV_MAX_DOMAINS; d++) yv_ring_free(g->refill->rings[d]);
  free(g->refill);
  free(g->rx_slots);
  free(g->pollers);
  free(g);
}

/* A group of count pollers of the type, without the RDMA parts. */
static yv_poller_group *alloc_group(int type, uint16_t count) {
  yv_poller_group *g = (yv_poller_group *)calloc(1, sizeof(*g));
  if (g == NULL) return NULL;
  g->pollers = (yv_poller *)calloc(count, sizeof(yv_poller));
  if (g->pollers == NULL) {
    free(g);
    return NULL;
  }
  /* The count is set once the array exists, so a group returned from here has as many pollers as
     it claims. Arguments stay null; fill_rdma_group sets them for the RDMA types. */
  g->count = count;
  for (uint16_t i = 0; i < count; i++) g->pollers[i].fn = poller_fn(type, i);
  return g;
}

/* The RDMA parts of a group: send-CQ rings, receive slots and the refill list; the refill poller's argument
 * is the list, the send-CQ poller's the rings, the receive-CQ poller's the slots. */
static int fill_rdma_group(yv_ctx *ctx, yv_worker *worker, yv_poller_group *g, uint32_t ring_cap,
                           uint32_t refill_cap) {
  /* Each part is stored in the group as soon as it is made. On failure the function just returns,
     and yv_sched_exit frees what is there through the worker's groups. */
  g->rx_slots = (yv_rx_slot *)calloc(YV_MAX_DOMAINS, sizeof(yv_rx_slot));
  g->refill = (yv_refill_list *)calloc(1, sizeof(yv_refill_list));
  if (g->rx_slots == NULL || g->refill == NULL) {
    YV_LOG(YV_LOG_ERROR, "Failed to allocate yv channel list for refill poller.\n");
    return YV_ERR_NOMEM;
  }
  for (int d = 0; d < ctx->domain_num; d++) {
    g->tx_rings[d] = yv_ring_create(ring_cap);
    if (g->tx_rings[d] == NULL) {
      YV_LOG(YV_LOG_ERROR, "Failed to allocate rc tx_cq ring for worker, num %d.\n", (int)ring_cap);
      return YV_ERR_RING;
    }
    g->refill->rings[d] = yv_ring_create(refill_cap);
    if (g->refill->rings[d] == NULL) {
      YV_LOG(YV_LOG_ERROR, "Failed to rte_ring for refill poller, num %d.\n", (int)refill_cap);
      return YV_ERR_NOMEM;
    }
  }
  /* The refill rings are indexed by domain, and the list carries its slow path as a function
     pointer next to them. */
  g->refill->slowpath = yv_poller_refill_rx_buffer_slowpath;
  g->pollers[YV_POLLER_REFILL].arg = g->refill;
  g->pollers[YV_POLLER_POLL_TX_CQ].arg = g->tx_rings;
  g->pollers[YV_POLLER_TX_DONE].arg = worker;
  g->pollers[YV_POLLER_POLL_RX_CQ].arg = g->rx_slots;
  g->pollers[YV_POLLER_RX_DONE].arg = worker;
  /* Null means that the poller holds no token; take_timer_token fills it in for the length of a
     run. */
  g->pollers[YV_POLLER_TIMER].arg = NULL;
  return 0;
}

static int add_cq(yv_cq_list *list, uint32_t cap, void *cq) {
  /* Guards the fixed array. The set-up loops add worker_num * domain_num CQs per device, which is
     just the capacity they allocated, so there the list fills up without overflowing. */
  if (list->count >= cap) return -1;
  list->cqs[list->count++] = cq;
  return 0;
}

/* Makes one list per RDMA device. With no devices it still allocates one empty list, because the
   attach functions read a null pointer as a scheduler that is not initialised. */
static int alloc_cq_lists(yv_ctx *ctx, yv_cq_list **out, uint32_t devs, uint32_t per_dev, const char *what) {
  *out = (yv_cq_list *)calloc(devs != 0 ? devs : 1, sizeof(yv_cq_list));
  if (*out == NULL) {
    YV_LOG(YV_LOG_ERROR, what, errno);
    return YV_ERR_NOMEM;
  }
  /* The array is already reachable through *out, so if a later allocation fails, yv_sched_exit
     finds and frees the lists made so far. */
  for (uint32_t i = 0; i < devs; i++) {
    (*out)[i].dev = &ctx->devs[i];
    (*out)[i].cqs = (void **)calloc(per_dev != 0 ? per_dev : 1, sizeof(void *));
    if ((*out)[i].cqs == NULL) {
      YV_LOG(YV_LOG_ERROR, what, errno);
      return YV_ERR_NOMEM;
    }
  }
  return 0;
}

/* Room for every send CQ of the type. */
static int alloc_orphan_ring(yv_sched_ctx *sc, int type, uint32_t per_dev) {
  /* With 2 devices, 4 workers and 2 domains this gives 2 * 8 = 16 places, as many as there are
     send CQs, so the ring has room even if all of them lose their worker. */
  uint32_t devs = sc->rdma_dev_num != 0 ? sc->rdma_dev_num : 1;
  sc->orphan_tx[type] = yv_ring_create(devs * per_dev);
  if (sc->orphan_tx[type] == NULL) {
    YV_LOG(YV_LOG_ERROR, "Failed to allocate orphan tx cq ring, num %d.\n", (int)(devs * per_dev));
    return YV_ERR_RING;
  }
  return 0;
}

static int sched_init_rdma_groups(yv_ctx *ctx, int type, uint16_t count) {
  yv_sched_ctx *sc = sched_ctx(ctx);
  uint32_t devs = sc->rdma_dev_num;
  /* Equals the number of send CQs of one domain over all devices, so a single worker's ring can
     hold them all when the other workers have left. 4 workers and 2 devices give 8. */
  uint32_t ring_cap = ctx->worker_num * (devs != 0 ? devs : 1);
  /* RC channels are shared out by load and can gather on the workers that remain, so the ring
     grows with the number of workers. An XRC channel goes to the worker its transport names, and
     the ring has a fixed size. */
  uint32_t refill_cap = type == YV_TRANSPORT_RC ? 128u * ctx->worker_num : 128u;
  for (uint32_t w = 0; w < ctx->worker_num; w++) {
    yv_poller_group *g = alloc_group(type, count);
    if (g == NULL) {
      YV_LOG(YV_LOG_ERROR,
             type == YV_TRANSPORT_RC ? "Failed to allocate rc pollers, errno %d.\n"
                                     : "Failed to allocate xrc sched ctx, errno %d.\n",
             errno);
      return YV_ERR_NOMEM;
    }
    /* Stored before the RDMA parts are added, so a group whose filling fails is still found and
       freed at tear-down. */
    sc->workers[w].groups[type] = g;
    int ret = fill_rdma_group(ctx, &ctx->workers[w], g, ring_cap, refill_cap);
    if (ret != 0) return ret;
  }
  return 0;
}

static int sched_init_rc(yv_ctx *ctx) {
  yv_sched_ctx *sc = sched_ctx(ctx);
  const yv_transport_ops *ops = ctx->transports[YV_TRANSPORT_RC];
  sc->seq_limit[YV_TRANSPORT_RC] = YV_RDMA_SEQ_LIMIT;
  uint32_t devs = sc->rdma_dev_num;
  YV_LOG(YV_LOG_INFO, "Scheduler seq limit %d, ib dev num %d\n", YV_RDMA_SEQ_LIMIT, (int)devs);
  /* One place for each receive CQ of a domain: the loops below create worker_num of them per
     device and domain. */
  uint32_t cap = ctx->worker_num * (devs != 0 ? devs : 1);
  for (int d = 0; d < ctx->domain_num; d++) {
    sc->rx_cqs_ring[d] = yv_ring_create(cap);
    if (sc->rx_cqs_ring[d] == NULL) {
      YV_LOG(YV_LOG_ERROR, "Failed to allocate rc rx_cq ring, num %d.\n", (int)cap);
      return YV_ERR_RING;
    }
  }
  int ret = sched_init_rdma_groups(ctx, YV_TRANSPORT_RC, YV_RDMA_POLLER_NUM);
  if (ret != 0) return ret;
  uint32_t per_dev = ctx->worker_num * ctx->domain_num;
  if ((ret = alloc_orphan_ring(sc, YV_TRANSPORT_RC, per_dev)) != 0) return ret;
  if ((ret = alloc_cq_lists(ctx, &sc->tx_cqs[YV_TRANSPORT_RC], devs, per_dev,
                            "Failed to allocate dev rc tx_cqs, errno %d.\n")) != 0 ||
      (ret = alloc_cq_lists(ctx, &sc->rx_cqs[YV_TRANSPORT_RC], devs, per_dev,
                            "Failed to allocate dev rc rx_cqs, errno %d.\n")) != 0)
    return ret;
  for (uint32_t i = 0; i < devs; i++) {
    /* The worker index serves to get the number right and ties no CQ to a worker. Receive CQs
       circulate through the ring, and a send CQ gets its worker when the first channel is attached
       to it. */
    for (uint32_t w = 0; w < ctx->worker_num; w++) {
      for (int d = 0; d < ctx->domain_num; d++) {
        void *tx = ops->create_tx_cq != NULL ? ops->create_tx_cq(ctx, &ctx->devs[i], d) : NULL;
        if (tx == NULL) {
          YV_LOG(YV_LOG_ERROR, "Failed to create dev tx_cq.\n");
          return YV_ERR_CREATE_CQ;
        }
        /* Listed right after its creation, before anything else can fail, because yv_sched_exit
           destroys the CQs it finds in these lists. */
        add_cq(&sc->tx_cqs[YV_TRANSPORT_RC][i], per_dev, tx);
        void *rx = ops->create_rx_cq != NULL ? ops->create_rx_cq(ctx, &ctx->devs[i], d) : NULL;
        if (rx == NULL) {
          YV_LOG(YV_LOG_ERROR, "Failed to create dev rx_cq.\n");
          return YV_ERR_CREATE_CQ;
        }
        add_cq(&sc->rx_cqs[YV_TRANSPORT_RC][i], per_dev, rx);
        if (yv_ring_enqueue(sc->rx_cqs_ring[d], rx) != 0)
          YV_LOG(YV_LOG_ERROR, "rx cq %p failed to attach to rx_cq_ring, num %d, domain id %d.\n", rx,
                 (int)yv_ring_count(sc->rx_cqs_ring[d]), d);
      }
    }
  }
  /* Registered by the RC set-up alone, since XRC and TCP workers borrow no CQs that would have to
     go back. */
  return yv_hooks_register(&g_rc_after_poller_hook, 1);
}

static int sched_init_xrc(yv_ctx *ctx) {
  yv_sched_ctx *sc = sched_ctx(ctx);
  const yv_transport_ops *ops = ctx->transports[YV_TRANSPORT_XRC];
  sc->seq_limit[YV_TRANSPORT_XRC] = YV_RDMA_SEQ_LIMIT;
  uint32_t devs = sc->rdma_dev_num;
  YV_LOG(YV_LOG_INFO, "Scheduler ib dev num %d seq limit %d.\n", (int)devs, YV_RDMA_SEQ_LIMIT);
  int ret = sched_init_rdma_groups(ctx, YV_TRANSPORT_XRC, YV_RDMA_POLLER_NUM);
  if (ret != 0) return ret;
  for (uint32_t w = 0; w < ctx->worker_num; w++) {
    yv_poller_group *g = sc->workers[w].groups[YV_TRANSPORT_XRC];
    for (int d = 0; d < ctx->domain_num; d++) {
      /* Each worker gets a receive CQ per device and domain of its own, written straight into its
         slots. No shared ring and no after-poller hook are involved, and the slots stay filled
         until tear-down. */
      for (uint32_t i = 0; i < devs && i < YV_SCHED_SLOT_CQS; i++) {
        void *rx = ops->create_rx_cq != NULL ? ops->create_rx_cq(ctx, &ctx->devs[i], d) : NULL;
        if (rx == NULL) {
          YV_LOG(YV_LOG_ERROR, "Failed to create rx_cq.\n");
          return YV_ERR_CREATE_CQ;
        }
        g->rx_slots[d].cqs[g->rx_slots[d].count++] = rx;
      }
    }
  }
  uint32_t per_dev = ctx->worker_num * ctx->domain_num;
  if ((ret = alloc_orphan_ring(sc, YV_TRANSPORT_XRC, per_dev)) != 0) return ret;
  if ((ret = alloc_cq_lists(ctx, &sc->tx_cqs[YV_TRANSPORT_XRC], devs, per_dev,
                            "Failed to allocate dev tx_cqs, errno %d.\n")) != 0)
    return ret;
  for (uint32_t i = 0; i < devs; i++) {
    for (uint32_t n = 0; n < per_dev; n++) {
      /* Spreads the CQs evenly over the domains: 4 workers and 2 domains make 8 per device with
         domains 0, 1, 0, 1 and so on, which is four for each domain. */
      int d = (int)(n % ctx->domain_num);
      void *tx = ops->create_tx_cq != NULL ? ops->create_tx_cq(ctx, &ctx->devs[i], d) : NULL;
      if (tx == NULL) {
        YV_LOG(YV_LOG_ERROR, "Failed to create dev tx_cq.\n");
        return YV_ERR_CREATE_CQ;
      }
      add_cq(&sc->tx_cqs[YV_TRANSPORT_XRC][i], per_dev, tx);
    }
  }
  return 0;
}

/* TCP groups consist of their pollers and nothing else: no CQs, slots or refill list. */
static int sched_init_tcp(yv_ctx *ctx, int type) {
  yv_sched_ctx *sc = sched_ctx(ctx);
  bool ulex = type == YV_TRANSPORT_ULEX;
  sc->seq_limit[type] = ulex ? YV_ULEX_SEQ_LIMIT : YV_POSIX_SEQ_LIMIT;
  YV_LOG(YV_LOG_INFO,
         ulex ? "Ulex tcp Scheduler seq limit %d, ib dev num %d\n"
              : "Posix tcp Scheduler seq limit %d, ib dev num %d\n",
         (int)sc->seq_limit[type], (int)sc->rdma_dev_num);
  uint16_t count = ulex ? YV_ULEX_POLLER_NUM : YV_POSIX_POLLER_NUM;
  for (uint32_t w = 0; w < ctx->worker_num; w++) {
    yv_poller_group *g = alloc_group(type, count);
    if (g == NULL) {
      YV_LOG(YV_LOG_ERROR,
             ulex ? "Failed to allocate ulex tcp pollers, errno %d.\n"
                  : "Failed to allocate posix tcp pollers, errno %d.\n",
             errno);
      return YV_ERR_NOMEM;
    }
    sc->workers[w].groups[type] = g;
  }
  return 0;
}

/* Serves both for ordinary tear-down and for undoing a set-up that stopped half way, so each part
   is tested before it is followed. CQs go first, then the groups and rings that refer to them, and
   the context structure last. */
static void yv_sched_exit(yv_ctx *ctx) {
  yv_sched_ctx *sc = sched_ctx(ctx);
  if (sc == NULL) return;
  for (int type = 0; type < YV_TRANSPORT_NUM; type++) {
    const yv_transport_ops *ops = ctx->transports[type];
    for (int dir = 0; dir < 2; dir++) {
      yv_cq_list *lists = dir == 0 ? sc->tx_cqs[type] : sc->rx_cqs[type];
      if (lists == NULL) continue;
      for (uint32_t i = 0; i < sc->rdma_dev_num; i++) {
        for (uint32_t n = 0; n < lists[i].count; n++) {
          /* A type can have lost its transport table; its lists are then still freed, but its CQs
             cannot be destroyed without it. */
          if (ops == NULL) continue;
          if (dir == 0 && ops->destroy_tx_cq != NULL) ops->destroy_tx_cq(ctx, lists[i].cqs[n]);
          if (dir == 1 && ops->destroy_rx_cq != NULL) ops->destroy_rx_cq(ctx, lists[i].cqs[n]);
        }
        free(lists[i].cqs);
      }
      free(lists);
    }
    /* XRC receive CQs are recorded in the workers' slots and nowhere in sc->rx_cqs, so they have
       to be destroyed from here, before free_group releases the slots. RC slots are left alone:
       their CQs are in the lists and were destroyed above. */
    if (type == YV_TRANSPORT_XRC && sc->workers != NULL && ops != NULL && ops->destroy_rx_cq != NULL) {
      for (uint32_t w = 0; w < ctx->worker_num; w++) {
        yv_poller_group *g = sc->workers[w].groups[type];
        if (g == NULL || g->rx_slots == NULL) continue;
        for (int d = 0; d < YV_MAX_DOMAINS; d++)
          for (uint32_t n = 0; n < g->rx_slots[d].count; n++) ops->destroy_rx_cq(ctx, g->rx_slots[d].cqs[n]);
      }
    }
    if (sc->workers != NULL) {
      for (uint32_t w = 0; w < ctx->worker_num; w++) {
        free_group(ctx, sc->workers[w].groups[type]);
        sc->workers[w].groups[type] = NULL;
      }
    }
    yv_ring_free(sc->orphan_tx[type]);
    sc->orphan_tx[type] = NULL;
    if (type == YV_TRANSPORT_RC) {
      for (int d = 0; d < YV_MAX_DOMAINS; d++) yv_ring_free(sc->rx_cqs_ring[d]);
      yv_hooks_deregister(&g_rc_after_poller_hook, 1);
    }
  }
  yv_ring_free(sc->timer_ring);
  /* The workers point into the array freed next, so their pointers are cleared first. */
  for (uint32_t w = 0; w < ctx->worker_num; w++) ctx->workers[w].sched = NULL;
  free(sc->workers);
  yv_hooks_deregister(&g_after_poller_hook, 1);
  /* With the pointer cleared, a second exit returns at once and a later initialisation is accepted
     again. */
  ctx->sched_ctx = NULL;
  free(sc);
}

/* Steps that fail simply return, and yv_sched_init then calls yv_sched_exit. This works as long as
   each resource is stored in the scheduler context before the next step that can fail. */
static int sched_init_steps(yv_ctx *ctx) {
  static const char *const missing[YV_TRANSPORT_NUM] = {
      "Rc transport not available.\n",
      "xrc transport not available.\n",
      "Ulex tcp transport not available.\n",
      "Posix tcp transport not available.\n",
  };
  static const char *const failed[YV_TRANSPORT_NUM] = {
      "sched rc distributed init failed.\n",
      "sched xrc failed.\n",
      "sched ulex tcp init failed.\n",
      "sched posix tcp init failed.\n",
  };
  yv_sched_ctx *sc = (yv_sched_ctx *)calloc(1, sizeof(*sc));
  if (sc == NULL) {
    YV_LOG(YV_LOG_ERROR, "Failed to allocate scheduler ctx.\n");
    YV_LOG(YV_LOG_ERROR, "sched common init failed.\n");
    return YV_ERR_NOMEM;
  }
  /* Published this early because the later steps and the tear-down all reach the scheduler through
     ctx. */
  ctx->sched_ctx = sc;
  sc->clock = ctx->clock;
  /* RC and XRC never run together: the RDMA type in use names the timer and receive-CQ pollers. */
  int rdma = (ctx->transport & YV_TRANSPORT_XRC_MASK) ? YV_TRANSPORT_XRC : YV_TRANSPORT_RC;
  /* Taken through poller_fn, so a poller replaced by a test is recognised as well. Without any
     RDMA type the RC functions are named here, and they match nothing in the TCP groups. */
  sc->timer_fn = poller_fn(rdma, YV_POLLER_TIMER);
  sc->rx_cq_fn = poller_fn(rdma, YV_POLLER_POLL_RX_CQ);
  sc->rdma_dev_num = count_rdma_devs(ctx);
  sc->timer_ring = yv_ring_create(1);
  if (sc->timer_ring == NULL) {
    YV_LOG(YV_LOG_ERROR, "Failed to allocate timer ring.\n");
    YV_LOG(YV_LOG_ERROR, "sched common init failed.\n");
    return YV_ERR_RING;
  }
  /* Puts the only token into play. From here on the ring is empty exactly while a timer poller has
     the clock, apart from a failed return. */
  if (yv_ring_enqueue(sc->timer_ring, ctx->clock) != 0) {
    YV_LOG(YV_LOG_ERROR, "Failed to enqueue timer ring.\n");
    return YV_ERR_NOT_INIT;
  }
  sc->workers = (yv_sched_worker *)calloc(ctx->worker_num, sizeof(yv_sched_worker));
  if (sc->workers == NULL) {
    YV_LOG(YV_LOG_ERROR, "sched common init failed.\n");
    return YV_ERR_NOMEM;
  }
  for (uint32_t w = 0; w < ctx->worker_num; w++) {
    if (ctx->workers[w].sched != NULL) {
      YV_LOG(YV_LOG_ERROR, "sched worker already initialized.\n");
      return YV_ERR_INIT_TWICE;
    }
    sc->workers[w].reload = yv_sched_reload_poller;
    ctx->workers[w].sched = &sc->workers[w];
  }
  /* Registered for every policy and before any type is set up, since the hook returns the timer
     token whichever type runs. */
  int ret = yv_hooks_register(&g_after_poller_hook, 1);
  if (ret != 0) {
    YV_LOG(YV_LOG_ERROR, "sched common init failed.\n");
    return ret;
  }
  for (int type = 0; type < YV_TRANSPORT_NUM; type++) {
    if (!(ctx->transport & (1u << type))) continue;
    /* The mask asks for a type whose transport table is absent. That fails the whole set-up
       instead of leaving the type out. */
    if (ctx->transports[type] == NULL) {
      YV_LOG(YV_LOG_ERROR, "%s", missing[type]);
      ret = YV_ERR_NO_TRANSPORT;
    } else if (type == YV_TRANSPORT_RC) {
      ret = sched_init_rc(ctx);
    } else if (type == YV_TRANSPORT_XRC) {
      ret = sched_init_xrc(ctx);
    } else {
      ret = sched_init_tcp(ctx, type);
    }
    if (ret != 0) {
      YV_LOG(YV_LOG_ERROR, "%s", failed[type]);
      return ret;
    }
  }
  return 0;
}

static int yv_sched_init(yv_ctx *ctx) {
  /* Returns without calling yv_sched_exit, which would otherwise take down the scheduler that is
     already running. */
  if (ctx->sched_ctx != NULL) return YV_ERR_INIT_TWICE;
  int ret = sched_init_steps(ctx);
  if (ret != 0) yv_sched_exit(ctx);
  return ret;
}

/* ---- completion-queue and refill binding (RDMA) ----------------------------------------------------- */

/* The binding entries take RDMA channels only, whose CQs are yv_rdma_cq_t records (the RDMA transports'
 * create-CQ slots set each CQ's domain from the scheduler's argument). A CQ's channel list changes under its
 * lock; its attached count after the unlock, read without a lock by the by-average choices. */

static yv_rdma_channel *rch(yv_channel *ch) { return (yv_rdma_channel *)ch; }

static bool worker_active(const yv_worker *wk) {
  return (__atomic_load_n(&wk->flags, __ATOMIC_ACQUIRE) & YV_WORKER_INITIALISED) != 0;
}

static bool worker_serves(const yv_worker *wk, int domain) {
  /* A worker that is not yet initialised, or no longer so, serves no domain whatever its mask
     says. */
  return worker_active(wk) && (wk->domain_mask & (1u << domain)) != 0;
}

/* The active worker serving the domain whose ring (by which) holds the fewest entries; ties: lowest index.
 * -1 when there is none. */
static int least_loaded_worker(yv_ctx *ctx, int type, int domain, bool refill) {
  yv_sched_ctx *sc = sched_ctx(ctx);
  int best = -1;
  uint32_t best_count = UINT32_MAX;
  for (uint32_t w = 0; w < ctx->worker_num; w++) {
    if (!worker_serves(&ctx->workers[w], domain)) continue;
    yv_poller_group *g = sc->workers[w].groups[type];
    if (g == NULL) continue;
    /* Load is the length of the ring in question: channels for refill, send CQs otherwise. How
       many channels share a CQ plays no part in it. */
    yv_ring *ring = refill ? (g->refill != NULL ? g->refill->rings[domain] : NULL) : g->tx_rings[domain];
    if (ring == NULL) continue;
    uint32_t n = yv_ring_count(ring);
    /* The strict comparison keeps the first worker among equals: counts of 3, 1 and 1 choose
       worker 1. */
    if (n < best_count) {
      best = (int)w;
      best_count = n;
    }
  }
  return best;
}

static void cq_link(yv_rdma_cq_t *cq, yv_list *link) {
  pthread_spin_lock(&cq->lock);
  yv_list_add_tail(&cq->list, link);
  cq->list_len++;
  pthread_spin_unlock(&cq->lock);
  __atomic_add_fetch(&cq->attached, 1, __ATOMIC_ACQ_REL);
}

/* The link must be on this CQ's list. The detach functions ensure that by passing the CQ stored in
   the channel at attach time, and clearing that pointer afterwards. */
static void cq_unlink(yv_rdma_cq_t *cq, yv_list *link) {
  pthread_spin_lock(&cq->lock);
  yv_list_del(link);
  cq->list_len--;
  pthread_spin_unlock(&cq->lock);
  __atomic_sub_fetch(&cq->attached, 1, __ATOMIC_ACQ_REL);
}

/* Among the CQs of the channel's device of this type and list, the one of the channel's transport and domain
 * with the fewest channels; ties: the earlier one. NULL when none; *no_dev when the device has no list. */
static yv_rdma_cq_t *least_loaded_cq(yv_ctx *ctx, yv_cq_list *lists, yv_channel *ch, bool *no_dev) {
  yv_sched_ctx *sc = sched_ctx(ctx);
  *no_dev = true;
  for (uint32_t i = 0; lists != NULL && i < sc->rdma_dev_num; i++) {
    /* The search ends with the first list of the channel's device. A null result with *no_dev
       false thus means that the device is known but has no CQ for this transport and domain. */
    if (lists[i].dev != ch->dev) continue;
    *no_dev = false;
    yv_rdma_cq_t *best = NULL;
    for (uint32_t n = 0; n < lists[i].count; n++) {
      yv_rdma_cq_t *cq = (yv_rdma_cq_t *)lists[i].cqs[n];
      if (cq->transport != ch->ops || cq->domain != ch->domain) continue;
      /* The counts can move while they are compared, so the choice is a matter of balance and not
         a guarantee. */
      if (best == NULL || __atomic_load_n(&cq->attached, __ATOMIC_ACQUIRE) <
                              __atomic_load_n(&best->attached, __ATOMIC_ACQUIRE))
        best = cq;
    }
    return best;
  }
  return NULL;
}

/* Gives a send CQ that no worker owns to the least loaded worker serving its domain. */
static int own_tx_cq(yv_ctx *ctx, int type, yv_rdma_cq_t *cq, yv_channel *ch) {
  /* Many channels share a CQ. The first one attached brings it to a worker, and the later ones
     find it owned and stop here, so it does not enter a second ring. */
  if (__atomic_load_n(&cq->flags, __ATOMIC_ACQUIRE) & YV_RDMA_CQ_OWNED) return 0;
  bool rc = type == YV_TRANSPORT_RC;
  int w = least_loaded_worker(ctx, type, cq->domain, false);
  if (w < 0) {
    YV_LOG(YV_LOG_ERROR,
           rc ? "scheduler attach rc tx cq failled cause no invalid worker, ch 0x%lx, dev 0x%lx, transport "
                "0x%lx.\n"
              : "scheduler attach xrc tx cq failled cause no invalid worker, ch 0x%lx, dev 0x%lx, transport "
                "0x%lx.\n",
           (unsigned long)(uintptr_t)ch, (unsigned long)(uintptr_t)ch->dev,
           (unsigned long)(uintptr_t)ch->ops);
    return YV_ERR_ATTACH_SCHED;
  }
  yv_poller_group *g = sched_ctx(ctx)->workers[w].groups[type];
  if (yv_ring_enqueue(g->tx_rings[cq->domain], cq) != 0) {
    YV_LOG(YV_LOG_ERROR, "Failed to enqueue worker tx cq ring when attach tx cq channel.");
    return YV_ERR_ATTACH_SCHED;
  }
  /* Set after the CQ is in the ring, so a failed enqueue leaves it unowned and another channel's
     attach can try again. */
  __atomic_or_fetch(&cq->flags, (uint8_t)YV_RDMA_CQ_OWNED, __ATOMIC_ACQ_REL);
  if (rc)
    YV_LOG(YV_LOG_INFO, "tx cq 0x%lx attach tx worker %d success, domain id %d.\n",
           (unsigned long)(uintptr_t)cq, w, (int)cq->domain);
  else
    YV_LOG(YV_LOG_INFO, "tx cq 0x%lx attach tx worker %d success.\n", (unsigned long)(uintptr_t)cq, w);
  return 0;
}

static int attach_txq_by_average(yv_ctx *ctx, yv_channel *ch, int type) {
  yv_rdma_channel *rc_ch = rch(ch);
  /* A channel that already has a send CQ keeps it, so a repeated call does not link it twice. */
  if (rc_ch->tx_cq != NULL) return 0;
  yv_sched_ctx *sc = sched_ctx(ctx);
  bool rc = type == YV_TRANSPORT_RC;
  if (sc == NULL || sc->tx_cqs[type] == NULL) {
    YV_LOG(YV_LOG_ERROR,
           rc ? "rc distributed scheduler is not initialized.\n" : "xrc scheduler is not initialized.\n");
    return YV_ERR_NOT_INIT;
  }
  bool no_dev;
  yv_rdma_cq_t *cq = least_loaded_cq(ctx, sc->tx_cqs[type], ch, &no_dev);
  if (rc && no_dev) {
    YV_LOG(YV_LOG_ERROR,
           "scheduler attach tx cq failled, no match device. ch 0x%lx, dev 0x%lx, transport 0x%lx.\n",
           (unsigned long)(uintptr_t)ch, (unsigned long)(uintptr_t)ch->dev,
           (unsigned long)(uintptr_t)ch->ops);
    return YV_ERR_ATTACH_SCHED;
  }
  if (cq == NULL) {
    YV_LOG(YV_LOG_ERROR,
           rc ? "scheduler attach rc tx cq failled, ch 0x%lx, dev 0x%lx, transport 0x%lx.\n"
              : "scheduler attach xrc tx cq failled, ch 0x%lx, dev 0x%lx, transport 0x%lx.\n",
           (unsigned long)(uintptr_t)ch, (unsigned long)(uintptr_t)ch->dev,
           (unsigned long)(uintptr_t)ch->ops);
    return YV_ERR_ATTACH_SCHED;
  }
  /* The channel is on the CQ's list before own_tx_cq can hand the CQ to a worker, so a CQ that was
     idle is first polled with its channel in place. */
  cq_link(cq, &rc_ch->tx_link);
  rc_ch->tx_cq = cq;
  YV_LOG(YV_LOG_INFO, "ch 0x%lx attach tx cq 0x%lx success, domain id %d.\n", (unsigned long)(uintptr_t)ch,
         (unsigned long)(uintptr_t)cq, (int)ch->domain);
  return own_tx_cq(ctx, type, cq, ch);
}

static int yv_sched_attach_rc_distributed_txq_by_average(yv_ctx *ctx, yv_channel *ch) {
  return attach_txq_by_average(ctx, ch, YV_TRANSPORT_RC);
}

static int yv_sched_attach_xrc_txq_by_average(yv_ctx *ctx, yv_channel *ch) {
  return attach_txq_by_average(ctx, ch, YV_TRANSPORT_XRC);
}

static int yv_sched_detach_txq(yv_ctx *ctx, yv_channel *ch) {
  yv_rdma_channel *rc_ch = rch(ch);
  yv_rdma_cq_t *cq = rc_ch->tx_cq;
  /* The CQ itself stays in its worker's ring with the owned flag set, even if this was its last
     channel; a later attach can use it straight away. */
  if (cq != NULL) cq_unlink(cq, &rc_ch->tx_link);
  rc_ch->tx_cq = NULL;
  YV_LOG(YV_LOG_INFO, "ch 0x%lx detach tx cq 0x%lx end, domain id %d.\n", (unsigned long)(uintptr_t)ch,
         (unsigned long)(uintptr_t)cq, (int)ch->domain);
  return 0;
}

static int yv_sched_attach_rc_distributed_rxq_by_average(yv_ctx *ctx, yv_channel *ch) {
  yv_rdma_channel *rc_ch = rch(ch);
  if (rc_ch->rx_cq != NULL) return 0;
  yv_sched_ctx *sc = sched_ctx(ctx);
  if (sc == NULL || sc->rx_cqs[YV_TRANSPORT_RC] == NULL) {
    YV_LOG(YV_LOG_ERROR, "rc scheduler is not initialized.\n");
    return YV_ERR_NOT_INIT;
  }
  bool no_dev;
  yv_rdma_cq_t *cq = least_loaded_cq(ctx, sc->rx_cqs[YV_TRANSPORT_RC], ch, &no_dev);
  if (no_dev) {
    YV_LOG(YV_LOG_ERROR,
           "scheduler attach rx cq failled, no match device. ch 0x%lx, dev 0x%lx, transport 0x%lx.\n",
           (unsigned long)(uintptr_t)ch, (unsigned long)(uintptr_t)ch->dev,
           (unsigned long)(uintptr_t)ch->ops);
    return YV_ERR_ATTACH_SCHED;
  }
  if (cq == NULL) {
    YV_LOG(YV_LOG_ERROR, "scheduler attach rc rx cq failled, ch 0x%lx, dev 0x%lx, transport 0x%lx.\n",
           (unsigned long)(uintptr_t)ch, (unsigned long)(uintptr_t)ch->dev,
           (unsigned long)(uintptr_t)ch->ops);
    return YV_ERR_ATTACH_SCHED;
  }
  cq_link(cq, &rc_ch->rx_link);
  rc_ch->rx_cq = cq;
  YV_LOG(YV_LOG_INFO, "ch 0x%lx attach rx cq 0x%lx success, domain id %d\n", (unsigned long)(uintptr_t)ch,
         (unsigned long)(uintptr_t)cq, (int)ch->domain);
  /* No worker has to be chosen here: RC receive CQs have been circulating through the domain's
     shared ring since set-up. */
  return 0;
}

/* The worker an XRC channel belongs to, from its transport; -1 when it cannot say. */
static int xrc_affinity(yv_ctx *ctx, yv_channel *ch) {
  int worker = -1;
  /* The answer is used to index the workers, so it is checked against worker_num as well as for a
     failed query. */
  if (ch->ops == NULL || ch->ops->ch_ctrl == NULL || ch->ops->ch_ctrl(ctx, 0, ch, &worker) != 0 ||
      worker < 0 || (uint32_t)worker >= ctx->worker_num) {
    YV_LOG(YV_LOG_ERROR, "Xrc(0x%lx) qurey worker affinity failed.\n", (unsigned long)(uintptr_t)ch);
    return -1;
  }
  return worker;
}

static int yv_sched_attach_xrc_rxq(yv_ctx *ctx, yv_channel *ch) {
  yv_rdma_channel *rc_ch = rch(ch);
  if (rc_ch->rx_cq != NULL) return 0;
  int w = xrc_affinity(ctx, ch);
  if (w < 0) return YV_ERR_QUERY;
  /* The receive CQs of XRC belong to one worker each, so the channel must take one of its own
     worker's CQs; a choice by load would have another worker polling it. */
  yv_sched_ctx *sc = sched_ctx(ctx);
  yv_poller_group *g = sc != NULL ? sc->workers[w].groups[YV_TRANSPORT_XRC] : NULL;
  if (g == NULL || g->rx_slots == NULL) {
    YV_LOG(YV_LOG_ERROR, "xrc scheduler is not initialized.\n");
    return YV_ERR_NOT_INIT;
  }
  yv_rx_slot *slot = &g->rx_slots[ch->domain];
  for (uint32_t i = 0; i < slot->count; i++) {
    yv_rdma_cq_t *cq = (yv_rdma_cq_t *)slot->cqs[i];
    /* The slot holds at most one CQ per device for this worker and domain, so the first match is
       the one wanted. */
    if (cq->owner != ch->dev || cq->transport != ch->ops) continue;
    cq_link(cq, &rc_ch->rx_link);
    rc_ch->rx_cq = cq;
    YV_LOG(YV_LOG_INFO, "ch 0x%lx attach rx cq 0x%lx success, domain id %d\n", (unsigned long)(uintptr_t)ch,
           (unsigned long)(uintptr_t)cq, (int)ch->domain);
    return 0;
  }
  YV_LOG(YV_LOG_ERROR,
         "scheduler attach xrc rx cq failled, domain id %d, ch 0x%lx, dev 0x%lx, transport 0x%lx.\n",
         (int)ch->domain, (unsigned long)(uintptr_t)ch, (unsigned long)(uintptr_t)ch->dev,
         (unsigned long)(uintptr_t)ch->ops);
  return YV_ERR_ATTACH_SCHED;
}

static int yv_sched_detach_rxq(yv_ctx *ctx, yv_channel *ch) {
  yv_rdma_channel *rc_ch = rch(ch);
  yv_rdma_cq_t *cq = rc_ch->rx_cq;
  /* A channel that was never attached passes through unchanged, and the call still returns 0. */
  if (cq != NULL) cq_unlink(cq, &rc_ch->rx_link);
  rc_ch->rx_cq = NULL;
  YV_LOG(YV_LOG_INFO, "ch 0x%lx detach rx cq 0x%lx end, domain id %d.\n", (unsigned long)(uintptr_t)ch,
         (unsigned long)(uintptr_t)cq, (int)ch->domain);
  return 0;
}

static int enqueue_refill(yv_ctx *ctx, yv_channel *ch, int type, int w) {
  yv_poller_group *g = sched_ctx(ctx)->workers[w].groups[type];
  yv_ring *ring = g->refill->rings[ch->domain];
  if (yv_ring_enqueue(ring, ch) != 0) {
    YV_LOG(YV_LOG_ERROR, "channel %p failed to attach to refill poller, channels num %d.\n", (void *)ch,
           (int)yv_ring_count(ring));
    return YV_ERR_ATTACH_SCHED;
  }
  /* Points at the poller, not at the ring. Detaching later goes through its argument to reach the
     refill list, and a non-null value marks the channel as attached. */
  __atomic_store_n(&rch(ch)->refill, &g->pollers[YV_POLLER_REFILL], __ATOMIC_RELEASE);
  YV_LOG(YV_LOG_INFO, "ch 0x%lx attach worker %d refill poller success, domain id %d\n",
         (unsigned long)(uintptr_t)ch, w, (int)ch->domain);
  return 0;
}

static int yv_sched_attach_xrc_refill(yv_ctx *ctx, yv_channel *ch) {
  if (rch(ch)->refill != NULL) return 0;
  /* Refill follows the transport's worker as well, the same one that attach_xrc_rxq uses, and not
     the load. */
  int w = xrc_affinity(ctx, ch);
  if (w < 0) return YV_ERR_QUERY;
  yv_sched_ctx *sc = sched_ctx(ctx);
  yv_poller_group *g = sc != NULL ? sc->workers[w].groups[YV_TRANSPORT_XRC] : NULL;
  if (g == NULL || g->refill == NULL) {
    YV_LOG(YV_LOG_ERROR, "xrc scheduler is not initialized.\n");
    return YV_ERR_NOT_INIT;
  }
  return enqueue_refill(ctx, ch, YV_TRANSPORT_XRC, w);
}

static int yv_sched_attach_rc_distributed_refill_by_average(yv_ctx *ctx, yv_channel *ch) {
  if (rch(ch)->refill != NULL) return 0;
  /* Takes off the mark of an earlier detach; left in place, it would make the refill poller drop
     the channel again. */
  __atomic_and_fetch(&ch->flags, (uint8_t)~YV_CH_FLAG_REFILL_DETACHED, __ATOMIC_ACQ_REL);
  if (sched_ctx(ctx) == NULL) {
    YV_LOG(YV_LOG_ERROR, "rc distributed scheduler is not initialized.\n");
    return YV_ERR_NOT_INIT;
  }
  int w = least_loaded_worker(ctx, YV_TRANSPORT_RC, ch->domain, true);
  if (w < 0) {
    YV_LOG(YV_LOG_ERROR, "channel %p failed to attach to refill poller, no invalid worker.\n", (void *)ch);
    return YV_ERR_ATTACH_SCHED;
  }
  return enqueue_refill(ctx, ch, YV_TRANSPORT_RC, w);
}

/* The refill poller drops marked channels on its next slow pass. */
static int yv_sched_detach_refill(yv_ctx *ctx, yv_channel *ch) {
  /* The mark is set before purge_gen is raised, so a poller that notices the new generation finds
     the channel marked. The channel stays in the ring and keeps its refill pointer for now,
     because the list is the poller's to change. */
  __atomic_or_fetch(&ch->flags, (uint8_t)YV_CH_FLAG_REFILL_DETACHED, __ATOMIC_ACQ_REL);
  yv_poller *p = __atomic_load_n(&rch(ch)->refill, __ATOMIC_ACQUIRE);
  if (p != NULL && p->arg != NULL)
    __atomic_add_fetch(&((yv_refill_list *)p->arg)->purge_gen, 1, __ATOMIC_ACQ_REL);
  return 0;
}

static int yv_sched_reattach_rc_distributed_refill(yv_ctx *ctx, yv_worker *worker) {
  yv_sched_ctx *sc = sched_ctx(ctx);
  yv_poller_group *g = sc != NULL ? sc->workers[worker->id].groups[YV_TRANSPORT_RC] : NULL;
  if (g == NULL || g->refill == NULL) return 0;
  int ret = 0;
  for (int d = 0; d < ctx->domain_num; d++) {
    yv_ring *ring = g->refill->rings[d];
    if (ring == NULL) continue;
    /* The number is fixed beforehand because channels that cannot move go back into the same ring;
       a loop until empty might not end. */
    uint32_t n = yv_ring_count(ring);
    for (uint32_t i = 0; i < n; i++) {
      void *entry;
      if (yv_ring_dequeue(ring, &entry) != 0) break;
      yv_channel *ch = (yv_channel *)entry;
      /* Cleared before the new attach, which would otherwise take the channel as already attached
         and return 0 without putting it in any ring. */
      __atomic_store_n(&rch(ch)->refill, NULL, __ATOMIC_RELEASE);
      /* A channel marked for removal leaves the ring here and is not given to another worker. */
      if (__atomic_load_n(&ch->flags, __ATOMIC_ACQUIRE) & YV_CH_FLAG_REFILL_DETACHED) continue;
      if (yv_sched_attach_rc_distributed_refill_by_average(ctx, ch) == 0) continue;
      /* Keep it on the leaving worker's list rather than in no list at all, and go on with the others. */
      YV_LOG(YV_LOG_ERROR, "channel %p failed to reattach to refill poller\n", (void *)ch);
      if (yv_ring_enqueue(ring, ch) == 0)
        __atomic_store_n(&rch(ch)->refill, &g->pollers[YV_POLLER_REFILL], __ATOMIC_RELEASE);
      /* Remembers the failure but carries on, so one channel that cannot move does not hold up the
         rest. */
      ret = YV_ERR_ATTACH_SCHED;
    }
  }
  return ret;
}

/* Moves the send CQs of a leaving worker to others. The worker should no longer count as active by
   then, or least_loaded_worker can choose it again and the CQ lands back in the ring it came from. */
static int reattach_txq(yv_ctx *ctx, yv_worker *worker, int type) {
  yv_sched_ctx *sc = sched_ctx(ctx);
  yv_poller_group *g = sc != NULL ? sc->workers[worker->id].groups[type] : NULL;
  if (g == NULL) return 0;
  bool rc = type == YV_TRANSPORT_RC;
  for (int d = 0; d < ctx->domain_num; d++) {
    yv_ring *ring = g->tx_rings[d];
    if (ring == NULL) continue;
    uint32_t n = yv_ring_count(ring);
    for (uint32_t i = 0; i < n; i++) {
      void *entry;
      if (yv_ring_dequeue(ring, &entry) != 0) break;
      yv_rdma_cq_t *cq = (yv_rdma_cq_t *)entry;
      /* Chosen anew for each CQ, so the ones already moved count towards the load and the rest
         spread out. The owned flag stays set on success, as the CQ goes straight from ring to
         ring. */
      int w = least_loaded_worker(ctx, type, d, false);
      if (w >= 0 && yv_ring_enqueue(sc->workers[w].groups[type]->tx_rings[d], cq) == 0) {
        if (rc)
          YV_LOG(YV_LOG_INFO, "Domain %d tx cq 0x%lx reattach tx worker %d from worker %d success.\n", d,
                 (unsigned long)(uintptr_t)cq, w, (int)worker->id);
        else
          YV_LOG(YV_LOG_INFO, "Domain %d tx cq 0x%lx reattach tx worker %d success.\n", d,
                 (unsigned long)(uintptr_t)cq, w);
        continue;
      }
      if (w < 0)
        YV_LOG(YV_LOG_WARNING,
               rc ? "scheduler attach rc tx cq failled cause no invalid worker, tx cq 0x%lx domain %d.\n"
                  : "scheduler attach xrc tx cq failled cause no invalid worker, tx cq 0x%lx domain %d.\n",
               (unsigned long)(uintptr_t)cq, d);
      else
        YV_LOG(YV_LOG_ERROR, "Failed to enqueue worker tx cq ring when reattach tx cq 0x%lx domain %d.\n",
               (unsigned long)(uintptr_t)cq, d);
      /* Not owned any more: the next worker initialised for the domain adopts it. */
      __atomic_and_fetch(&cq->flags, (uint8_t)~YV_RDMA_CQ_OWNED, __ATOMIC_ACQ_REL);
      if (sc->orphan_tx[type] == NULL || yv_ring_enqueue(sc->orphan_tx[type], cq) != 0)
        YV_LOG(YV_LOG_ERROR, "tx cq 0x%lx domain %d is polled by no worker.\n", (unsigned long)(uintptr_t)cq,
               d);
    }
  }
  /* Returns 0 even when some CQs found no worker: they were logged and set aside for
     yv_sched_adopt_txqs. */
  return 0;
}

static int yv_sched_reattach_rc_distributed_txq(yv_ctx *ctx, yv_worker *worker) {
  return reattach_txq(ctx, worker, YV_TRANSPORT_RC);
}

static int yv_sched_reattach_xrc_txq(yv_ctx *ctx, yv_worker *worker) {
  return reattach_txq(ctx, worker, YV_TRANSPORT_XRC);
}

/* The counterpart of reattach_txq, for a worker that is starting. Its initialised flag and domain
   mask must be set before the call, since worker_serves turns down everything otherwise. */
void yv_sched_adopt_txqs(yv_ctx *ctx, yv_worker *worker) {
  yv_sched_ctx *sc = sched_ctx(ctx);
  if (sc == NULL || sc->workers == NULL) return;
  for (int type = YV_TRANSPORT_RC; type <= YV_TRANSPORT_XRC; type++) {
    yv_ring *orphans = sc->orphan_tx[type];
    yv_poller_group *g = sc->workers[worker->id].groups[type];
    if (orphans == NULL || g == NULL) continue;
    /* CQs of domains this worker does not serve go back into the same ring, so the loop looks at
       each of the entries present now once, and no more. */
    uint32_t n = yv_ring_count(orphans);
    for (uint32_t i = 0; i < n; i++) {
      void *entry;
      if (yv_ring_dequeue(orphans, &entry) != 0) break;
      yv_rdma_cq_t *cq = (yv_rdma_cq_t *)entry;
      if (worker_serves(worker, cq->domain) && g->tx_rings[cq->domain] != NULL &&
          yv_ring_enqueue(g->tx_rings[cq->domain], cq) == 0) {
        __atomic_or_fetch(&cq->flags, (uint8_t)YV_RDMA_CQ_OWNED, __ATOMIC_ACQ_REL);
        YV_LOG(YV_LOG_INFO, "Domain %d tx cq 0x%lx adopted by worker %d.\n", (int)cq->domain,
               (unsigned long)(uintptr_t)cq, (int)worker->id);
        continue;
      }
      /* Stays waiting for another worker and unowned, so attaching a channel to the CQ can also
         find it a worker. */
      if (yv_ring_enqueue(orphans, cq) != 0)
        YV_LOG(YV_LOG_ERROR, "tx cq 0x%lx domain %d is polled by no worker.\n", (unsigned long)(uintptr_t)cq,
               (int)cq->domain);
    }
  }
}

/* ---- the policies ----------------------------------------------------------------------------------- */

#define YV_SCHED_COMMON \
  .query_poller_stats = yv_sched_query_poller_stats, .init = yv_sched_init, .exit = yv_sched_exit
/* Used by the combined policies alone, because only their walk looks at the group flags and the
   generation. The single-type policies leave both pointers null, so callers have to test them. */
#define YV_SCHED_SWITCHES \
  .enable_transport = yv_sched_enable_transport, .disable_transport = yv_sched_disable_transport

/* Has no reattach_refill, which therefore stays null: an XRC channel's refill worker is given by
   its transport and not chosen by load. */
#define YV_SCHED_XRC_BINDING                                                           \
  .attach_txq = yv_sched_attach_xrc_txq_by_average, .detach_txq = yv_sched_detach_txq, \
  .reattach_txq = yv_sched_reattach_xrc_txq, .attach_rxq = yv_sched_attach_xrc_rxq,    \
  .detach_rxq = yv_sched_detach_rxq, .attach_refill = yv_sched_attach_xrc_refill,      \
  .detach_refill = yv_sched_detach_refill
/* The RC set names a reattach_refill too, since its channels can be refilled by any worker that
   serves their domain. */
#define YV_SCHED_RC_BINDING                                                                       \
  .attach_txq = yv_sched_attach_rc_distributed_txq_by_average, .detach_txq = yv_sched_detach_txq, \
  .reattach_txq = yv_sched_reattach_rc_distributed_txq,                                           \
  .attach_rxq = yv_sched_attach_rc_distributed_rxq_by_average, .detach_rxq = yv_sched_detach_rxq, \
  .attach_refill = yv_sched_attach_rc_distributed_refill_by_average,                              \
  .detach_refill = yv_sched_detach_refill, .reattach_refill = yv_sched_reattach_rc_distributed_refill

/* An entry's position must equal its .type, because get_sched_policy uses the type as the index.
   The numbers returned by yv_sched_type_for_mask refer to the same positions. */
static const yv_sched_policy g_sched_policies[] = {
    {.type = 0,
     .next_poller_for_worker = yv_sched_xrc_next_poller_for_worker,
     YV_SCHED_XRC_BINDING,
     YV_SCHED_COMMON},
    {.type = 1,
     .next_poller_for_worker = yv_sched_rc_distributed_next_poller_for_worker,
     YV_SCHED_RC_BINDING,
     YV_SCHED_COMMON},
    {.type = 2, .next_poller_for_worker = yv_sched_ulex_next_poller_for_worker, YV_SCHED_COMMON},
    {.type = 3, .next_poller_for_worker = yv_sched_posix_next_poller_for_worker, YV_SCHED_COMMON},
    {.type = 4,
     .next_poller_for_worker = yv_sched_xrc_tcp_next_poller_for_worker,
     YV_SCHED_XRC_BINDING,
     YV_SCHED_COMMON,
     YV_SCHED_SWITCHES},
    {.type = 5,
     .next_poller_for_worker = yv_sched_rc_tcp_next_poller_for_worker,
     YV_SCHED_RC_BINDING,
     YV_SCHED_COMMON,
     YV_SCHED_SWITCHES},
    {.type = 6,
     .next_poller_for_worker = yv_sched_tcp_next_poller_for_worker,
     YV_SCHED_COMMON,
     YV_SCHED_SWITCHES},
};

const yv_sched_policy *get_sched_policy(int type) {
  int count = (int)(sizeof(g_sched_policies) / sizeof(g_sched_policies[0]));
  /* The test of init also rejects a hole in the table, whose members would all be zero. */
  if (type < 0 || type >= count || g_sched_policies[type].init == NULL) {
    YV_LOG(YV_LOG_ERROR, "Schedule type %d is invaild.\n", type);
    return NULL;
  }
  return &g_sched_policies[type];
}

int yv_sched_type_for_mask(uint8_t mask) {
  /* Index: the mask's four transport bits; RC with XRC never gets here. */
  static const uint8_t policy[16] = {0, 1, 0, 0, 2, 5, 4, 0, 3, 5, 4, 0, 6, 5, 4, 0};
  /* The bits from the lowest up are RC, XRC, ULEX and POSIX. Mask 5, RC with ULEX, gives policy 5;
     mask 12, both TCP types, gives 6; mask 2, XRC alone, gives 0. An empty mask gives 0 as well,
     so the result alone does not show that a transport is in use. */
  return policy[mask & 0xF];
}
