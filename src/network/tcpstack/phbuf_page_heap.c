/* phbuf's page heap: free spans on lists by exact length, taken by first fit and split, returned and merged
 * (phbuf_span.c does the splitting and merging). Taking holds one list lock, then one span lock at a time;
 * no two list locks are ever held together. A free span being merged or split is briefly on no list, so a
 * search that finds nothing looks again alone (phbuf_transit_begin) before it calls the heap exhausted. */
#include <stdio.h>
#include <stdlib.h>

#include "network/tcpstack/phbuf_internal.h"

#define PHBUF_UNIT "phbuf_page_heap"

struct phbuf_cache_map *__g_cache_map;

struct phbuf_cache_map *phbuf_cache_map_alloc(uint64_t npages) {
  struct phbuf_cache_map *map = phbuf_meta_calloc(1, sizeof(*map) + npages * sizeof(map->pages[0]));
  if (map == NULL) return NULL;
  for (uint32_t i = 0; i <= PHBUF_SPAN_MAX_PAGES; i++) phbuf_list_init(&map->lists[i].head);
  return map;
}

void phbuf_cache_map_release(void) {
  struct phbuf_cache_map *map = __g_cache_map;
  if (map == NULL) return;
  uint64_t npages = DEFAULT_HP_SIZE_TOTAL >> PHBUF_PAGE_SHIFT;
  for (uint64_t i = 0; i < npages;) {
    struct phbuf_page *page = map->pages[i];
    if (page == NULL || page->span == NULL) {
      i++;
      continue;
    }
    struct phbuf_span *span = page->span;
    i = (uint64_t)span->start + span->length;
    free(span->refcnt);
    free(span);
  }
  free(map);
  __g_cache_map = NULL;
}

/* First fit from the list of `pages` up; the span found is split to `pages` with `remainder`. */
static struct phbuf_span *first_fit(uint32_t pages, struct phbuf_span *remainder) {
  for (uint32_t length = pages; length <= PHBUF_SPAN_MAX_PAGES; length++) {
    struct phbuf_span_list *list = &__g_cache_map->lists[length];
    if (__atomic_load_n(&list->count, __ATOMIC_RELAXED) == 0) continue;
    phbuf_spin_lock(&list->lock);
    for (struct phbuf_list_node *n = list->head.next; n != &list->head; n = n->next) {
      struct phbuf_span *span = phbuf_container_of(n, struct phbuf_span, node);
      phbuf_spin_lock(&span->lock);
      if (span->status != SPAN_IN_PAGE_HEAP) {
        phbuf_spin_unlock(&span->lock);
        continue;
      }
      span->status = SPAN_IN_USE;
      phbuf_spin_unlock(&span->lock);
      phbuf_spin_unlock(&list->lock);
      PHBUF_ASSERT(span->flags == 0);
      phbuf_span_fetch(span, pages, remainder);
      return span;
    }
    phbuf_spin_unlock(&list->lock);
  }
  return NULL;
}

struct phbuf_span *phbuf_page_heap_get(uint64_t *size) {
  if (*size == 0 || *size > PHBUF_LARGE_MAX) return NULL;
  uint32_t pages = (uint32_t)((*size + PHBUF_PAGE_SIZE - 1) >> PHBUF_PAGE_SHIFT);
  /* Had before any lock is taken: the split must not fail half-way. */
  struct phbuf_span *remainder = phbuf_meta_calloc(1, sizeof(*remainder));
  if (remainder == NULL) return NULL;
  phbuf_transit_begin();
  struct phbuf_span *span = first_fit(pages, remainder);
  phbuf_transit_end();
  if (span == NULL) {
    /* Alone: no merge or split is under way, so every free span is on its list. */
    while (__atomic_exchange_n(&__g_cache_map->search_lock, 1, __ATOMIC_SEQ_CST) != 0) __builtin_ia32_pause();
    while (__atomic_load_n(&__g_cache_map->in_transit, __ATOMIC_SEQ_CST) != 0) __builtin_ia32_pause();
    span = first_fit(pages, remainder);
    __atomic_store_n(&__g_cache_map->search_lock, 0, __ATOMIC_SEQ_CST);
  }
  if (span == NULL) {
    free(remainder);
    return NULL;
  }
  *size = (uint64_t)pages << PHBUF_PAGE_SHIFT;
  phbuf_spin_lock(&__g_cache_map->stats_lock);
  __g_cache_map->free_pages -= pages;
  phbuf_spin_unlock(&__g_cache_map->stats_lock);
  return span;
}

void phbuf_page_heap_put(struct phbuf_span *span) { phbuf_span_reclaim(span); }

void phbuf_page_heap_dump(void) {
  fprintf(stderr, "phbuf_page_heap_dump\n");
  if (__g_cache_map == NULL) return;
  for (int i = 0; i <= PHBUF_SPAN_MAX_PAGES; i++) {
    struct phbuf_span_list *list = &__g_cache_map->lists[i];
    phbuf_spin_lock(&list->lock);
    for (struct phbuf_list_node *n = list->head.next; n != &list->head; n = n->next) {
      struct phbuf_span *span = phbuf_container_of(n, struct phbuf_span, node);
      fprintf(stderr, "i:%d span start %u, length: %u status:%u\n", i, span->start, span->length,
              (unsigned)span->status);
    }
    phbuf_spin_unlock(&list->lock);
  }
}
