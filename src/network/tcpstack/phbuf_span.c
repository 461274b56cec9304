/* phbuf's spans: the initial cut of each segment, splitting a taken span, merging a returned one with its
 * free neighbours of the same segment, and carving a span into objects of one size class.
 *
 * A segment is a run of areas that are contiguous both physically and virtually, so a span inside one is
 * contiguous both ways and its device address is that of its first byte. Page span pointers change one
 * page lock at a time; returning holds a page lock and then its span's lock, never a list lock with them. */
#include <stdlib.h>
#include <string.h>

#include "network/tcpstack/phbuf_internal.h"

#define PHBUF_UNIT "phbuf_span"

static inline int phbuf_span_can_free(const struct phbuf_span *span) {
  return span->status == SPAN_IN_PAGE_HEAP || span->status == SPAN_BUSY;
}

void phbuf_span_set_status(struct phbuf_span *span, uint8_t status) {
  phbuf_spin_lock(&span->lock);
  span->status = status;
  phbuf_spin_unlock(&span->lock);
}

static void span_record_free(struct phbuf_span *span) {
  PHBUF_ASSERT(phbuf_span_can_free(span) != 0);
  PHBUF_ASSERT(phbuf_list_empty(&span->node));
  PHBUF_ASSERT(span->elem == NULL);
  free(span->refcnt);
  free(span);
}

static void point_pages(uint32_t start, uint32_t length, struct phbuf_span *span) {
  for (uint32_t i = start; i < start + length; i++) {
    struct phbuf_page *page = __g_cache_map->pages[i];
    phbuf_spin_lock(&page->lock);
    page->span = span;
    phbuf_spin_unlock(&page->lock);
  }
}

static void list_push(struct phbuf_span *span) {
  struct phbuf_span_list *list = &__g_cache_map->lists[span->length];
  phbuf_spin_lock(&list->lock);
  phbuf_list_add_head(&list->head, &span->node);
  list->count++;
  phbuf_spin_unlock(&list->lock);
}

static void list_unlink(struct phbuf_span *span) {
  struct phbuf_span_list *list = &__g_cache_map->lists[span->length];
  phbuf_spin_lock(&list->lock);
  phbuf_list_del(&span->node);
  list->count--;
  phbuf_spin_unlock(&list->lock);
}

static int span_make(uint32_t segment, uint32_t start, uint32_t length) {
  struct phbuf_span *span = phbuf_meta_calloc(1, sizeof(*span));
  if (span == NULL) return -1;
  span->status = SPAN_IN_PAGE_HEAP;
  span->segment = segment;
  span->start = start;
  span->length = length;
  phbuf_list_init(&span->node);
  point_pages(start, length, span);
  list_push(span);
  return 0;
}

int phbuf_span_init(void) {
  uint64_t size = g_hp_conf.size;
  uint32_t per_area = (uint32_t)(size >> PHBUF_PAGE_SHIFT);
  uint32_t segment = 0, run_start = 0;
  for (uint32_t a = 1; a <= g_hp_conf.cnt; a++) {
    if (a < g_hp_conf.cnt && g_hugepages[a].phys == g_hugepages[a - 1].phys + size &&
        g_hugepages[a].virt == g_hugepages[a - 1].virt + size) {
      continue;
    }
    uint32_t start = run_start * per_area, pages = (a - run_start) * per_area;
    uint32_t first = pages % PHBUF_SPAN_MAX_PAGES;
    if (first == 0) first = PHBUF_SPAN_MAX_PAGES;
    if (span_make(segment, start, first) != 0) return -1;
    for (uint32_t s = start + first; s < start + pages; s += PHBUF_SPAN_MAX_PAGES) {
      if (span_make(segment, s, PHBUF_SPAN_MAX_PAGES) != 0) return -1;
    }
    segment++;
    run_start = a;
  }
  return 0;
}

void phbuf_span_fetch(struct phbuf_span *span, uint32_t page_cnt, struct phbuf_span *remainder) {
  PHBUF_ASSERT(span->length >= page_cnt);
  list_unlink(span);
  if (span->length > page_cnt) {
    remainder->status = SPAN_BUSY;
    remainder->segment = span->segment;
    remainder->start = span->start + page_cnt;
    remainder->length = span->length - page_cnt;
    phbuf_list_init(&remainder->node);
    point_pages(remainder->start, remainder->length, remainder);
    list_push(remainder);
    phbuf_span_set_status(remainder, SPAN_IN_PAGE_HEAP);
    span->length = page_cnt;
  } else {
    free(remainder);
  }
  span->total = span->free = span->size = 0;
  span->elem = NULL;
  span->list = NULL;
}

/* span_y's pages join span_x, which lies just before it; span_y's record goes. */
static void span_merge(struct phbuf_span *span_x, struct phbuf_span *span_y) {
  PHBUF_ASSERT(phbuf_span_can_free(span_x) != 0 && phbuf_span_can_free(span_y) != 0);
  PHBUF_ASSERT(span_x->start + span_x->length == span_y->start);
  uint32_t start = span_y->start, length = span_y->length;
  span_x->length += length;
  point_pages(start, length, span_x);
  span_record_free(span_y);
}

/* The free span that owns page page_no when it may join span (same segment, fits in one span): marked
 * SPAN_BUSY and off its list. Null otherwise. */
static struct phbuf_span *take_neighbour(uint32_t page_no, const struct phbuf_span *span) {
  struct phbuf_page *page = __g_cache_map->pages[page_no];
  phbuf_spin_lock(&page->lock);
  struct phbuf_span *other = page->span;
  phbuf_spin_lock(&other->lock);
  bool joins = other->status == SPAN_IN_PAGE_HEAP && other->length + span->length <= PHBUF_SPAN_MAX_PAGES &&
               other->segment == span->segment;
  if (joins) other->status = SPAN_BUSY;
  phbuf_spin_unlock(&other->lock);
  phbuf_spin_unlock(&page->lock);
  if (!joins) return NULL;
  list_unlink(other);
  return other;
}

void phbuf_span_reclaim(struct phbuf_span *span) {
  phbuf_transit_begin();
  phbuf_span_set_status(span, SPAN_BUSY);
  span->total = span->free = span->size = 0;
  span->elem = NULL;
  span->list = NULL;
  free(span->refcnt);
  span->refcnt = NULL;
  uint32_t returned = span->length;

  if (span->start > 0) {
    struct phbuf_span *prev = take_neighbour(span->start - 1, span);
    if (prev != NULL) {
      span_merge(prev, span);
      span = prev;
    }
  }
  if (span->start + span->length < __g_cache_map->total_pages) {
    struct phbuf_span *next = take_neighbour(span->start + span->length, span);
    if (next != NULL) span_merge(span, next);
  }
  list_push(span);
  phbuf_span_set_status(span, SPAN_IN_PAGE_HEAP);
  phbuf_transit_end();

  phbuf_spin_lock(&__g_cache_map->stats_lock);
  __g_cache_map->free_pages += returned;
  phbuf_spin_unlock(&__g_cache_map->stats_lock);
}

int phbuf_span_carve_elem(struct phbuf_span *span, uint32_t size) {
  uint32_t count = (uint32_t)(((uint64_t)span->length << PHBUF_PAGE_SHIFT) / size);
  uint32_t *refcnt = phbuf_meta_calloc(count, sizeof(*refcnt));
  if (refcnt == NULL) return -1;
  char *base = (char *)(uintptr_t)phbuf_span_virt(span);
  void *elem = NULL;
  for (uint32_t k = 0; k < count; k++) {
    void *obj = base + (uint64_t)k * size;
    phbuf_obj_set_next(obj, elem);
    elem = obj;
  }
  span->elem = elem;
  span->total = span->free = count;
  span->size = size;
  span->refcnt = refcnt;
  return 0;
}
