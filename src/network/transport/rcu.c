/* Deferred free: a record that workers may still be reading inside PollCompletion (a closed channel, a
 * released endpoint) is handed to rcu_postpone, and its release runs once every worker serving the domain
 * has ended a poll after the hand-over. One sequence number per domain measures the grace period: a worker
 * records the domain's next sequence at the end of each poll, and a queued call runs when every started
 * worker has recorded a sequence above its own.
 *
 * Threading: the domain's spin lock guards the queue and the reader list, so any thread may postpone, a
 * queued call included; the calls themselves run outside the lock, on the reclaiming thread (the connection
 * thread), in queueing order. A reader's quiescent word is written by its worker and read here. */
#include <errno.h>
#include <stdlib.h>

#include "network/transport/internal.h"

static rcu_domain *rcu_get(yv_ctx *ctx, int id) {
  if (ctx == NULL || id < 0 || id >= YV_RCU_MAX || ctx->rcu[id] == NULL) {
    YV_LOG(YV_LOG_ERROR, "valid rcu id %d, max rcu num %d.\n", id, YV_RCU_MAX);
    return NULL;
  }
  return ctx->rcu[id];
}

int rcu_init(yv_ctx *ctx, int id) {
  if (ctx == NULL || id < 0 || id >= YV_RCU_MAX) {
    YV_LOG(YV_LOG_ERROR, "rcu init failed valid rcu id %d, max rcu num %d.\n", id, YV_RCU_MAX);
    return -1;
  }
  rcu_domain *d = (rcu_domain *)calloc(1, sizeof(*d));
  if (d == NULL) {
    YV_LOG(YV_LOG_ERROR, "rcu init calloc failed.\n");
    return -1;
  }
  d->next_seq = 1;
  d->id = (uint32_t)id;
  yv_list_init(&d->items);
  yv_list_init(&d->readers);
  pthread_spin_init(&d->lock, PTHREAD_PROCESS_PRIVATE);
  ctx->rcu[id] = d;
  return 0;
}

int rcu_destroy(yv_ctx *ctx, int id) {
  rcu_domain *d = rcu_get(ctx, id);
  if (d == NULL) return YV_RCU_MAX;
  /* Calls still queued here outlived the connection state they belong to: running them now could touch
   * what is already gone, so they are dropped (and said so). */
  if (d->count != 0)
    YV_LOG(YV_LOG_WARNING, "rcu %d destroyed with %lu calls queued.\n", id, (unsigned long)d->count);
  while (!yv_list_empty(&d->items)) {
    rcu_item *item = YV_CONTAINER_OF(d->items.next, rcu_item, link);
    yv_list_del(&item->link);
    free(item);
  }
  pthread_spin_destroy(&d->lock);
  free(d);
  ctx->rcu[id] = NULL;
  return 0;
}

int register_rcu_thread(yv_ctx *ctx, int id, rcu_reader *reader) {
  rcu_domain *d = rcu_get(ctx, id);
  if (d == NULL || reader == NULL) return -1;
  __atomic_store_n(&reader->quiescent, 0, __ATOMIC_RELEASE);
  pthread_spin_lock(&d->lock);
  yv_list_add_tail(&d->readers, &reader->link);
  d->reader_count++;
  pthread_spin_unlock(&d->lock);
  return 0;
}

int unregister_rcu_thread(yv_ctx *ctx, int id, rcu_reader *reader) {
  rcu_domain *d = rcu_get(ctx, id);
  if (d == NULL) return YV_RCU_MAX;
  pthread_spin_lock(&d->lock);
  if (reader != NULL && !yv_list_empty(&d->readers) && reader->link.next != NULL) {
    yv_list_del(&reader->link);
    d->reader_count--;
  }
  pthread_spin_unlock(&d->lock);
  return 0;
}

void start_rcu_thread(rcu_reader *reader) { __atomic_store_n(&reader->quiescent, 1, __ATOMIC_RELEASE); }

void stop_rcu_thread(rcu_reader *reader) { __atomic_store_n(&reader->quiescent, 0, __ATOMIC_RELEASE); }

void rcu_quiescent(yv_ctx *ctx, int id, rcu_reader *reader) {
  if (ctx == NULL || id < 0 || id >= YV_RCU_MAX || ctx->rcu[id] == NULL) return;
  uint64_t seq = __atomic_load_n(&ctx->rcu[id]->next_seq, __ATOMIC_ACQUIRE);
  __atomic_store_n(&reader->quiescent, seq, __ATOMIC_RELEASE);
}

int rcu_postpone(yv_ctx *ctx, int id, rcu_fn fn, void *arg) {
  rcu_domain *d = rcu_get(ctx, id);
  if (d == NULL || fn == NULL) return -1;
  rcu_item *item = (rcu_item *)malloc(sizeof(*item));
  if (item == NULL) {
    YV_LOG(YV_LOG_ERROR, "Failed allocate to register rcu, errno %d.\n", errno);
    return -1;
  }
  item->fn = fn;
  item->arg = arg;
  pthread_spin_lock(&d->lock);
  item->seq = d->next_seq;
  __atomic_store_n(&d->next_seq, d->next_seq + 1, __ATOMIC_RELEASE);
  yv_list_add_tail(&d->items, &item->link);
  __atomic_store_n(&d->count, d->count + 1, __ATOMIC_RELAXED);
  pthread_spin_unlock(&d->lock);
  return 0;
}

void rcu_try_free(yv_ctx *ctx, int id, bool force) {
  rcu_domain *d = rcu_get(ctx, id);
  if (d == NULL) return;
  yv_list ready;
  yv_list_init(&ready);
  pthread_spin_lock(&d->lock);
  uint64_t threshold = UINT64_MAX;
  if (!force) {
    for (yv_list *p = d->readers.next; p != &d->readers; p = p->next) {
      uint64_t q = __atomic_load_n(&YV_CONTAINER_OF(p, rcu_reader, link)->quiescent, __ATOMIC_ACQUIRE);
      if (q != 0 && q < threshold) threshold = q;
    }
  }
  yv_list *p = d->items.next;
  while (p != &d->items) {
    yv_list *next = p->next;
    if (YV_CONTAINER_OF(p, rcu_item, link)->seq < threshold) {
      yv_list_del(p);
      yv_list_add_tail(&ready, p);
      __atomic_store_n(&d->count, d->count - 1, __ATOMIC_RELAXED);
    }
    p = next;
  }
  pthread_spin_unlock(&d->lock);
  while (!yv_list_empty(&ready)) {
    rcu_item *item = YV_CONTAINER_OF(ready.next, rcu_item, link);
    yv_list_del(&item->link);
    item->fn(item->arg);
    free(item);
  }
}

void rcu_clean(yv_ctx *ctx, int id) {
  rcu_domain *d = rcu_get(ctx, id);
  if (d == NULL) return;
  while (__atomic_load_n(&d->count, __ATOMIC_RELAXED) != 0) rcu_try_free(ctx, id, true);
}
