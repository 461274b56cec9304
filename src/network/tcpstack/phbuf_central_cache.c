/* phbuf's central cache: per size class, the carved spans with and without free objects, from which thread
 * caches take and to which they return objects in batches. A class's spin lock is never held while pages
 * are taken from or given back to the page heap. */
#include <stdio.h>
#include <string.h>

#include "network/tcpstack/phbuf_internal.h"

/* Supplies chains of equal-sized objects and takes them back, with one locked record per class.
   Removal drains the spans at the head of the nonempty list and, when that yields nothing, drops
   the lock, carves a new span from the page heap and tries once more. Insertion finds each
   object's span through its page, and a span whose objects are all back returns to the page heap.
   The size map must be built before the init here, which copies from it. */
#define PHBUF_UNIT "phbuf_central_cache"

struct phbuf_central_class g_central_cache[CLASS_MAX];

void phbuf_central_cache_init(void) {
  memset(g_central_cache, 0, sizeof(g_central_cache));
  for (uint32_t c = 0; c < CLASS_MAX; c++) {
    struct phbuf_central_class *cls = &g_central_cache[c];
    phbuf_list_init(&cls->empty);
    phbuf_list_init(&cls->nonempty);
    /* Slots from count up keep size and page count 0; the memset also leaves their locks open. */
    if (c < g_size_map.count) {
      cls->size = (int32_t)g_size_map.size[c];
      cls->page_cnt = (int32_t)g_size_map.pages[c];
    }
  }
}

/* Up to n objects from the first span with free ones, chained in front of *start (class lock held). */
static int take_from_span(struct phbuf_central_class *cls, void **start, void **end, int n) {
  if (phbuf_list_empty(&cls->nonempty)) return 0;
  struct phbuf_span *span = phbuf_container_of(cls->nonempty.next, struct phbuf_span, node);
  void *first = span->elem, *last = NULL;
  int taken = 0;
  while (taken < n && span->elem != NULL) {
    last = span->elem;
    span->elem = phbuf_obj_next(last);
    taken++;
  }
  if (taken == 0) return 0;
  /* A later batch goes in front of the earlier ones, so *end is set only by the first. Taking 5
     from spans holding 2 and 3 leaves *end on the last of the first 2, whose link is null. */
  phbuf_obj_set_next(last, *start);
  if (*start == NULL) *end = last;
  *start = first;
  span->free -= (uint32_t)taken;
  cls->elem_free -= taken;
  if (span->elem == NULL) {
    PHBUF_ASSERT(span->free == 0);
  }
  /* A drained span must leave nonempty, or the next call would find it at the head and take
     nothing. */
  if (span->free == 0) {
    phbuf_list_del(&span->node);
    phbuf_list_add_head(&cls->empty, &span->node);
  }
  return taken;
}

/* A new span of the class from the page heap, carved and listed. Called without the class lock; returns
 * with it held. False when the heap is exhausted or the counts cannot be allocated. */
static bool refill(struct phbuf_central_class *cls) {
  uint64_t psize = (uint64_t)cls->page_cnt << PHBUF_PAGE_SHIFT;
  uint64_t psize_bak = psize;
  struct phbuf_span *span = phbuf_page_heap_get(&psize);
  /* A whole number of pages survives the heap's rounding unchanged, and a failed get leaves psize
     alone, so this holds either way. */
  PHBUF_ASSERT(psize == psize_bak);
  /* Carving writes a link into every object, so it is done while no other thread can reach the
     span; on failure the whole span goes back. */
  if (span != NULL && phbuf_span_carve_elem(span, (uint32_t)cls->size) != 0) {
    phbuf_page_heap_put(span);
    span = NULL;
  }
  phbuf_spin_lock(&cls->lock);
  if (span == NULL) return false;
  phbuf_span_set_status(span, SPAN_IN_CENTRAL_CACHE);
  span->list = cls;
  phbuf_list_add_head(&cls->nonempty, &span->node);
  cls->span_cnt++;
  cls->elem_cnt += (int32_t)span->total;
  cls->elem_free += (int32_t)span->free;
  return true;
}

int phbuf_cc_remove_range(uint32_t c, void **start, void **end, int n) {
  struct phbuf_central_class *cls = &g_central_cache[c];
  *start = *end = NULL;
  phbuf_spin_lock(&cls->lock);
  int taken = take_from_span(cls, start, end, n);
  if (taken == 0) {
    phbuf_spin_unlock(&cls->lock);
    if (refill(cls)) taken = take_from_span(cls, start, end, n);
  }
  /* Tops up from further spans but never refills again, so the caller may get fewer than n. */
  while (taken > 0 && taken < n) {
    int more = take_from_span(cls, start, end, n - taken);
    if (more == 0) break;
    taken += more;
  }
  phbuf_spin_unlock(&cls->lock);
  return taken;
}

void phbuf_cc_insert_range(uint32_t c, void *start, void *end, int n) {
  struct phbuf_central_class *list = &g_central_cache[c];
  phbuf_spin_lock(&list->lock);
  void *obj = start;
  for (int i = 0; i < n && obj != NULL; i++) {
    /* Read first, because linking the object into its span overwrites the same 8 bytes. */
    void *next = phbuf_obj_next(obj);
    struct phbuf_page *page = phbuf_page_get(obj, NULL);
    PHBUF_ASSERT(page != NULL);
    struct phbuf_span *span = page->span;
    PHBUF_ASSERT(span != NULL);
    PHBUF_ASSERT(span->status != SPAN_IN_PAGE_HEAP);
    PHBUF_ASSERT(span->list == list);
    /* No free object means the span sits on the empty list; removal looks only at nonempty. */
    if (span->elem == NULL) {
      PHBUF_ASSERT(span->free == 0);
      phbuf_list_del(&span->node);
      phbuf_list_add_head(&list->nonempty, &span->node);
    }
    phbuf_obj_set_next(obj, span->elem);
    span->elem = obj;
    span->free++;
    list->elem_free++;
    /* With total 32, the return that lifts free from 31 to 32 ends the span's stay here.
       Subtracting 32 from elem_free also cancels the increment just made. */
    if (span->free == span->total) {
      list->elem_cnt -= (int32_t)span->total;
      list->span_cnt--;
      list->elem_free -= (int32_t)span->total;
      phbuf_list_del(&span->node);
      span->elem = NULL;
      span->list = NULL;
      span->total = span->free = span->size = 0;
      /* The span is now off both lists and out of the counts, so the lock can go. It must not be
         touched after the put, since merging may free its record. */
      phbuf_spin_unlock(&list->lock);
      phbuf_page_heap_put(span);
      phbuf_spin_lock(&list->lock);
    }
    obj = next;
  }
  (void)end;
  phbuf_spin_unlock(&list->lock);
}

void phbuf_central_cache_dump(void) {
  fprintf(stderr, "phbuf_central_cache_dump\n");
  int sum = 0;
  for (uint32_t c = 1; c < g_size_map.count; c++) {
    struct phbuf_central_class *cls = &g_central_cache[c];
    phbuf_spin_lock(&cls->lock);
    fprintf(stderr, "class id(%d) span_cnt(%d) page_cnt(%d) elem_cnt(%d) elem_free(%d) size(%d)\n", (int)c,
            cls->span_cnt, cls->page_cnt, cls->elem_cnt, cls->elem_free, cls->size);
    /* Classes are locked one after another, so under load the sum is not a single moment's total. */
    sum += cls->span_cnt * cls->page_cnt;
    phbuf_spin_unlock(&cls->lock);
  }
  fprintf(stderr, "cenral cache page cnt sum(%d)\n", sum);
}

static void dump_span_list(const struct phbuf_list_node *head) {
  int i = 0;
  for (const struct phbuf_list_node *n = head->next; n != head; n = n->next) {
    const struct phbuf_span *span = phbuf_container_of(n, struct phbuf_span, node);
    fprintf(stderr, "span cnt(%d) free(%d) size(%d)\t", (int)span->total, (int)span->free, (int)span->size);
    if (++i % 3 == 0) fprintf(stderr, "\n");
  }
  /* Ends a partly filled row: 7 spans print as 3, 3 and 1. */
  if (i % 3 != 0) fprintf(stderr, "\n");
}

void phbuf_central_cache_dump_n(int class_id) {
  fprintf(stderr, "phbuf_central_cache_dump_n\n");
  if (class_id <= 0 || (uint32_t)class_id >= g_size_map.count) return;
  struct phbuf_central_class *cls = &g_central_cache[class_id];
  phbuf_spin_lock(&cls->lock);
  fprintf(stderr, "class id[%d] size(%d) span_cnt(%d) elem_cnt(%d) elem_free(%d) page_cnt(%d)\n", class_id,
          cls->size, cls->span_cnt, cls->elem_cnt, cls->elem_free, cls->page_cnt);
  fprintf(stderr, "empty span\n");
  dump_span_list(&cls->empty);
  fprintf(stderr, "nonempty span\n");
  dump_span_list(&cls->nonempty);
  phbuf_spin_unlock(&cls->lock);
}
