/* Hooks: fixed points of the data and control paths (send, receive, poll, memory registration, exit, dumps)
 * at which optional features attach; and the allocation of the library's rings.
 *
 * Threading: hooks are registered and deregistered only during initialisation and tear-down, under the
 * control gate; every other thread walks the lists without a lock. */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "network/transport/internal.h"

/* Keeps one process-wide table with a short priority list per hook type, and allocates the pointer
   rings. yv_hooks_init must come before registration; it publishes the table, which yv_hooks_clean
   detaches and frees. Registering and deregistering re-sort the list they touch, because
   yv_hook_run stops at the first empty slot. The ring functions only size, zero and release
   memory; entries move through the inline functions of internal.h. */
static yv_hook_table *g_yv_hooks;

int yv_hooks_init(yv_ctx *ctx) {
  yv_hook_table *table = (yv_hook_table *)calloc(1, sizeof(*table));
  if (table == NULL) {
    YV_LOG(YV_LOG_ERROR, "Failed to alloc memory for hooks, errno %d\n", errno);
    return YV_ERR_NOMEM;
  }
  /* Release pairs with the acquire loads below: a thread that sees the pointer also sees the
     zeroed slots. */
  __atomic_store_n(&g_yv_hooks, table, __ATOMIC_RELEASE);
  if (ctx != NULL) ctx->hooks = table;
  return 0;
}

void yv_hooks_clean(yv_ctx *ctx) {
  /* Detached before it is freed, so later runs find no table and continue. A second call frees
     NULL, which does nothing. */
  yv_hook_table *table = __atomic_exchange_n(&g_yv_hooks, NULL, __ATOMIC_ACQ_REL);
  if (ctx != NULL) ctx->hooks = NULL;
  free(table);
}

/* Live hooks by descending priority, empty slots last; stable, so equal states keep their order. */
static void sort_list(yv_hook_slot *list) {
  for (int i = 1; i < YV_HOOK_SLOTS; i++) {
    yv_hook_slot cur = list[i];
    int j = i - 1;
    /* A live hook moves left past empty slots and strictly lower priorities; an empty slot never
       moves by itself. After 90 leaves {100, 90, 0}, the 0 shifts over the gap and stops behind
       100. */
    while (j >= 0 && cur.fn != NULL && (list[j].fn == NULL || list[j].priority < cur.priority)) {
      list[j + 1] = list[j];
      j--;
    }
    list[j + 1] = cur;
  }
}

int yv_hooks_register(const yv_hook_t *records, int count) {
  yv_hook_table *table = __atomic_load_n(&g_yv_hooks, __ATOMIC_ACQUIRE);
  for (int r = 0; r < count; r++) {
    const yv_hook_t *rec = &records[r];
    if (rec->type >= YV_HOOK_TYPE_NUM || rec->fn == NULL) {
      YV_LOG(YV_LOG_ERROR, "Invalid hook, type %d.\n", rec->type);
      return YV_ERR_INVALID_PARAM;
    }
    if (table == NULL) {
      YV_LOG(YV_LOG_ERROR, "Hooks are not initialized, type %d.\n", rec->type);
      return YV_ERR_NOT_INIT;
    }
    yv_hook_slot *list = table->lists[rec->type];
    int placed = 0;
    for (int i = 0; i < YV_HOOK_SLOTS; i++) {
      /* Live hooks come first, so every priority in use has been compared before an empty slot is
         reached. Emptiness is tested first because an empty slot also carries priority 0 and would
         pass for a duplicate. */
      if (list[i].fn == NULL) {
        list[i].priority = rec->priority;
        __atomic_store_n(&list[i].fn, rec->fn, __ATOMIC_RELEASE);
        placed = 1;
        break;
      }
      if (list[i].priority == rec->priority) {
        YV_LOG(YV_LOG_WARNING, "Hook %d priority %d double register.\n", rec->type, rec->priority);
        /* The hook already there stays; counting the record as placed lets the following ones
           register. */
        placed = 1;
        break;
      }
    }
    if (!placed) {
      YV_LOG(YV_LOG_ERROR, "Failed to register hook caused not enough memory, type %d.\n", rec->type);
      return YV_ERR_NOT_INIT;
    }
    sort_list(list);
  }
  return 0;
}

void yv_hooks_deregister(const yv_hook_t *records, int count) {
  yv_hook_table *table = __atomic_load_n(&g_yv_hooks, __ATOMIC_ACQUIRE);
  if (table == NULL) return;
  for (int r = 0; r < count; r++) {
    const yv_hook_t *rec = &records[r];
    if (rec->type >= YV_HOOK_TYPE_NUM) continue;
    yv_hook_slot *list = table->lists[rec->type];
    for (int i = 0; i < YV_HOOK_SLOTS; i++) {
      /* Function and priority must both match; a record that matches nothing is passed over. */
      if (list[i].fn == rec->fn && list[i].priority == rec->priority && rec->fn != NULL) {
        __atomic_store_n(&list[i].fn, (yv_hook_fn)NULL, __ATOMIC_RELEASE);
        list[i].priority = 0;
      }
    }
    /* Closes the gap; a hook left behind an empty slot would never run. */
    sort_list(list);
  }
}

int yv_hook_run(int type, void *a, void *b, void *c, void *d, void *e) {
  yv_hook_table *table = __atomic_load_n(&g_yv_hooks, __ATOMIC_ACQUIRE);
  /* No table, or a type out of range, answers like an empty list. */
  if (table == NULL || type < 0 || type >= YV_HOOK_TYPE_NUM) return YV_HOOK_CONTINUE;
  const yv_hook_slot *list = table->lists[type];
  for (int i = 0; i < YV_HOOK_SLOTS; i++) {
    yv_hook_fn fn = __atomic_load_n(&list[i].fn, __ATOMIC_ACQUIRE);
    if (fn == NULL) break;
    int ret = fn(a, b, c, d, e);
    if (ret != YV_HOOK_CONTINUE) return ret;
  }
  return YV_HOOK_CONTINUE;
}

/* ---- rings ------------------------------------------------------------------------------------------ */

void *yv_alloc_ring_aligned(size_t size, unsigned alignment) {
  /* A power of two has one bit set: 64 & 63 is 0, but 3 & 2 is 2. Zero means the default of one
     cache line. */
  if (alignment != 0 && (alignment & (alignment - 1)) != 0) {
    printf("%s(): Invalid alignment: %u\n", __func__, alignment);
    return NULL;
  }
  /* Rounds up to whole cache lines: 100 + 63 = 163, cut to 128. */
  size = (size + YV_CACHE_LINE - 1) & ~(size_t)(YV_CACHE_LINE - 1);
  size_t align = alignment > YV_CACHE_LINE ? alignment : YV_CACHE_LINE;
  void *mem = NULL;
  if (posix_memalign(&mem, align, size) != 0) return NULL;
  memset(mem, 0, size);
  return mem;
}

/* The size is strictly above the capacity (4096 gives 8192, 0 gives 1), so a full ring's count
   does not mask to 0. The capacity must be below 2^31, or the shift would reach 0 and the loop
   would not end. */
void yv_ring_init(yv_ring *ring, uint32_t capacity) {
  uint32_t size = 1;
  while (size <= capacity) size <<= 1;
  ring->size = size;
  ring->mask = size - 1;
  ring->capacity = capacity;
  ring->prod_head = ring->prod_tail = 0;
  ring->cons_head = ring->cons_tail = 0;
}

yv_ring *yv_ring_create(uint32_t capacity) {
  yv_ring *ring = NULL;
  if (capacity < (1u << 31)) {
    /* Must arrive at the same size as yv_ring_init, which sets the mask over these slots. */
    uint32_t size = 1;
    while (size <= capacity) size <<= 1;
    ring = (yv_ring *)yv_alloc_ring_aligned(sizeof(yv_ring) + (size_t)size * sizeof(void *), YV_CACHE_LINE);
  }
  if (ring == NULL) {
    printf("Cannot reserve memory\n");
    return NULL;
  }
  yv_ring_init(ring, capacity);
  return ring;
}

/* Releases the ring alone; entries still in it remain their owner's. */
void yv_ring_free(yv_ring *ring) { free(ring); }
