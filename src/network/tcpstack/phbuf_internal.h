/* The allocator's levels as its own files (and its tests) see them: areas and 64 KiB pages (phbuf.c), spans
 * and the page heap (phbuf_span.c, phbuf_page_heap.c), size classes and the central cache
 * (phbuf_size_map.c, phbuf_central_cache.c), thread caches and their free lists (phbuf_thread_cache.c,
 * phbuf_free_list.c).
 *
 * Threading: the area table, page descriptors (but for their span pointer) and the page table are written
 * by phbuf_init only and read lock-free afterwards. Locks are spin locks that are never held across a wait
 * and never nested beyond the pairs named at each level: a page-heap list lock, then one span lock; a page
 * lock, then its span's lock; a central-cache class lock alone; the thread-cache mutex alone. */
#pragma once

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>

#include "network/tcpstack/phbuf.h"

#ifdef __cplusplus
extern "C" {
#define PHBUF_STATIC_ASSERT static_assert
#else
#define PHBUF_STATIC_ASSERT _Static_assert
#endif

/* ---- spin locks, lists, assertions ---- */

static inline void phbuf_spin_lock(uint32_t *lock) {
  while (__atomic_exchange_n(lock, 1, __ATOMIC_ACQUIRE) != 0) {
    while (__atomic_load_n(lock, __ATOMIC_RELAXED) != 0) __builtin_ia32_pause();
  }
}
static inline void phbuf_spin_unlock(uint32_t *lock) { __atomic_store_n(lock, 0, __ATOMIC_RELEASE); }

/* Circular doubly linked list; a head is a node that links to itself when the list is empty. */
struct phbuf_list_node {
  struct phbuf_list_node *prev;
  struct phbuf_list_node *next;
};
static inline void phbuf_list_init(struct phbuf_list_node *head) { head->prev = head->next = head; }
static inline int phbuf_list_empty(const struct phbuf_list_node *head) { return head->next == head; }
static inline void phbuf_list_add_head(struct phbuf_list_node *head, struct phbuf_list_node *node) {
  node->next = head->next;
  node->prev = head;
  head->next->prev = node;
  head->next = node;
}
static inline void phbuf_list_del(struct phbuf_list_node *node) {
  node->prev->next = node->next;
  node->next->prev = node->prev;
  phbuf_list_init(node);
}
#define phbuf_container_of(ptr, type, member) ((type *)((char *)(ptr)-offsetof(type, member)))

/* Misuse and broken invariants: "PANIC: <unit>: <line>: assertion failed <unit>:<line>: <condition>" on
 * standard error, then abort. Each file defines PHBUF_UNIT before using it. Always compiled in: a wrong
 * free must not go on to corrupt memory the NIC reads. */
__attribute__((noreturn)) void phbuf_panic(const char *unit, int line, const char *condition);
#define PHBUF_ASSERT(cond)                                                      \
  do {                                                                          \
    if (__builtin_expect(!(cond), 0)) phbuf_panic(PHBUF_UNIT, __LINE__, #cond); \
  } while (0)

/* Every record of the allocator's own bookkeeping (area table, page descriptors, page heap, spans, count
 * arrays) is allocated through this pointer, calloc unless a test points it elsewhere to fail an
 * allocation. Set before phbuf_init; read by every thread. */
typedef void *(*phbuf_calloc_fn)(size_t nmemb, size_t size);
extern phbuf_calloc_fn phbuf_meta_calloc;

/* ---- areas and pages ---- */

/* Header of the layout file (and the process's area description). */
struct phbuf_hp_conf {
  uint16_t cnt; /* areas = total / size */
  int16_t node; /* NUMA node, -1 when unknown */
  uint8_t reserved[4];
  uint64_t size;      /* area (hugepage) size */
  uint64_t hugepages; /* address of the area table in the writing process; meaningless to a reader */
};
PHBUF_STATIC_ASSERT(sizeof(struct phbuf_hp_conf) == 24, "layout file header");

#define PHBUF_AREA_PATH_SIZE 32
/* One area; the table holds cnt of them in ascending phys order. Also the layout file's record. */
struct phbuf_hugepage {
  uint16_t index; /* position in the table */
  uint8_t reserved[6];
  uint64_t virt;     /* final virtual address */
  uint64_t phys;     /* device address of the first byte */
  uint64_t tmp_virt; /* first mapping while setting up; 0 once released */
  char path[PHBUF_AREA_PATH_SIZE];
};
PHBUF_STATIC_ASSERT(sizeof(struct phbuf_hugepage) == 64, "layout file record");

/* One 64 KiB page; created by phbuf_init and never freed. span is written under lock. */
struct phbuf_page {
  uint32_t index; /* global page number */
  uint32_t lock;
  uint64_t virt;
  uint64_t phys;
  struct phbuf_span *span;
};

extern uint64_t DEFAULT_HP_SIZE_TOTAL;
extern struct phbuf_hp_conf g_hp_conf;
extern struct phbuf_hugepage *g_hugepages;

int phbuf_phys_init(uint32_t flags, const char *dir, const char *conf_path, int numa_node);
int phbuf_page_init(void);
/* The page containing addr and its number, or null when addr lies in no area. */
struct phbuf_page *phbuf_page_get(const void *addr, uint32_t *page_no);
/* Physical address of a mapped virtual address through /proc/self/pagemap; -1 (all ones) when it cannot be
 * read (the page is absent, or the process may not see frame numbers). */
uint64_t phbuf_virt2phy(const void *addr);

/* ---- spans and the page heap ---- */

#define PHBUF_SPAN_MAX_PAGES 8192

enum {
  SPAN_IN_PAGE_HEAP = 0,     /* free, on the list of its length */
  SPAN_IN_USE = 1,           /* handed out as one large block (or just taken) */
  SPAN_IN_CENTRAL_CACHE = 2, /* carved into objects of one class */
  SPAN_BUSY = 3,             /* being split, merged or returned */
};

struct phbuf_central_class;

/* A run of pages inside one segment (a run of areas contiguous both physically and virtually). */
struct phbuf_span {
  uint8_t status; /* written under lock */
  uint32_t segment;
  uint32_t start;              /* first page number */
  uint32_t length;             /* pages, 1..PHBUF_SPAN_MAX_PAGES */
  uint32_t total;              /* objects carved (1 for a large block) */
  uint32_t free;               /* objects free in the span */
  uint32_t size;               /* object size (the rounded size of a large block) */
  struct phbuf_list_node node; /* one page-heap list or one central-cache list */
  void *elem;                  /* free objects, linked through their first 8 bytes */
  uint32_t lock;
  struct phbuf_central_class *list; /* class of a carved span */
  uint32_t *refcnt;                 /* total counts */
  uint32_t flags;                   /* PHBUF_MALLOC_PERMANENT of a large block */
};

struct phbuf_span_list {
  struct phbuf_list_node head;
  uint32_t count;
  uint32_t lock;
};

struct phbuf_cache_map {
  uint32_t total_pages;
  uint64_t free_pages; /* under stats_lock */
  uint32_t stats_lock;
  /* Searches, splits and returns under way. While a free span is off its list for a merge or a split, a
   * search can miss it; one that found nothing searches again holding search_lock, which lets no new move
   * start, once the moves under way have ended. */
  uint32_t in_transit;
  uint32_t search_lock;
  struct phbuf_span_list lists[PHBUF_SPAN_MAX_PAGES + 1]; /* by exact length; list 0 stays empty */
  struct phbuf_page *pages[];                             /* the page table, total / 64 KiB entries */
};

extern struct phbuf_cache_map *__g_cache_map;

/* Brackets every search, split and return of the page heap; called with no lock held. */
static inline void phbuf_transit_begin(void) {
  for (;;) {
    while (__atomic_load_n(&__g_cache_map->search_lock, __ATOMIC_SEQ_CST) != 0) __builtin_ia32_pause();
    __atomic_add_fetch(&__g_cache_map->in_transit, 1, __ATOMIC_SEQ_CST);
    if (__atomic_load_n(&__g_cache_map->search_lock, __ATOMIC_SEQ_CST) == 0) return;
    __atomic_sub_fetch(&__g_cache_map->in_transit, 1, __ATOMIC_SEQ_CST);
  }
}
static inline void phbuf_transit_end(void) {
  __atomic_sub_fetch(&__g_cache_map->in_transit, 1, __ATOMIC_SEQ_CST);
}

/* The page-heap record with room for npages table entries, lists empty; null when out of memory. */
struct phbuf_cache_map *phbuf_cache_map_alloc(uint64_t npages);
/* Frees the record and every span reachable from the page table (failed set-up only). */
void phbuf_cache_map_release(void);

int phbuf_span_init(void);
/* A span of ceil(*size / 64 KiB) pages with *size rounded up to them, status SPAN_IN_USE; null when *size
 * is above PHBUF_LARGE_MAX, no free span is long enough, or a record for the remainder cannot be had. */
struct phbuf_span *phbuf_page_heap_get(uint64_t *size);
void phbuf_page_heap_put(struct phbuf_span *span);
/* Splits the taken span to pages; remainder: a zeroed record for the tail (freed when not needed). */
void phbuf_span_fetch(struct phbuf_span *span, uint32_t pages, struct phbuf_span *remainder);
void phbuf_span_reclaim(struct phbuf_span *span);
/* Carves span into objects of size: 0, or -1 when the count array cannot be allocated (span unchanged). */
/* Status changes go under the span's lock, where neighbours being returned read it. */
void phbuf_span_set_status(struct phbuf_span *span, uint8_t status);
int phbuf_span_carve_elem(struct phbuf_span *span, uint32_t size);
static inline uint64_t phbuf_span_virt(const struct phbuf_span *span) {
  return __g_cache_map->pages[span->start]->virt;
}

/* ---- size classes and the central cache ---- */

#define CLASS_MAX 128
#define PHBUF_CLASS_INDEX_MAX 16505

struct phbuf_size_map {
  uint32_t count; /* classes including the empty class 0 */
  uint32_t pages[CLASS_MAX];
  uint32_t size[CLASS_MAX];
  uint32_t move_num[CLASS_MAX];
  uint32_t class_index[PHBUF_CLASS_INDEX_MAX];
};
extern struct phbuf_size_map g_size_map;

static inline uint32_t phbuf_class_index_of(uint64_t size) {
  return size <= 1024 ? (uint32_t)((size + 7) >> 3) : (uint32_t)((size + 15487) >> 7);
}
/* Class of a size of 1..PHBUF_SMALL_MAX. */
static inline uint32_t phbuf_size_class(uint64_t size) {
  return g_size_map.class_index[phbuf_class_index_of(size)];
}

struct phbuf_central_class {
  struct phbuf_list_node empty;    /* spans with no free object */
  struct phbuf_list_node nonempty; /* spans with at least one */
  int32_t span_cnt;
  int32_t elem_cnt;
  int32_t elem_free;
  int32_t size;
  int32_t page_cnt;
  uint32_t lock;
};
extern struct phbuf_central_class g_central_cache[CLASS_MAX];

void phbuf_size_map_init(void);
void phbuf_central_cache_init(void);
/* Up to n objects of class c chained from *start to *end: how many (0 when memory is exhausted). */
int phbuf_cc_remove_range(uint32_t c, void **start, void **end, int n);
void phbuf_cc_insert_range(uint32_t c, void *start, void *end, int n);

/* ---- thread caches ---- */

struct phbuf_free_list {
  void *elem;
  uint32_t length;
  uint32_t max_length;
  uint32_t lowater; /* lowest length since the last scavenge */
  uint32_t length_overages;
  uint32_t size;
};

enum { TC_STATUS_UNINIT = 0, TC_STATUS_INIT = 1 };

struct phbuf_thread_cache {
  int64_t tid;      /* number given at registration, -1 when not registered */
  int64_t size;     /* bytes held in the lists */
  int64_t max_size; /* bytes it may hold; other threads change it under g_tc_stats.mutex */
  struct phbuf_list_node node;
  struct phbuf_free_list lists[CLASS_MAX];
  uint8_t status;
};

struct phbuf_tc_stats {
  pthread_key_t key; /* destructor phbuf_tc_destroy */
  pthread_mutex_t mutex;
  int32_t tnum;
  int64_t overall_thread_cache_size;
  int64_t unclaimed_cache_space; /* may go negative */
  int64_t min_thread_cache_size; /* a new cache's max_size, and the floor below which none is robbed */
  struct phbuf_list_node list;   /* of phbuf_thread_cache.node */
  struct phbuf_list_node *next_memory_steal;
};
extern struct phbuf_tc_stats g_tc_stats;
extern __thread struct phbuf_thread_cache __per_cpu_tc;

#define PHBUF_TC_STEAL_STEP 65536
#define PHBUF_MAX_FREE_LIST_LENGTH 8192

int phbuf_thread_cache_stats_init(void);
struct phbuf_thread_cache *phbuf_tc_local(void);
void *phbuf_tc_alloc(uint64_t size);
void phbuf_tc_free(void *addr, struct phbuf_span *span);
void phbuf_tc_destroy(void *tc);

void phbuf_free_list_init(struct phbuf_free_list *list, uint32_t size);
void phbuf_free_list_push(struct phbuf_free_list *list, void *obj);
void *phbuf_free_list_pop(struct phbuf_free_list *list);
void phbuf_free_list_push_range(struct phbuf_free_list *list, void *start, void *end, uint32_t n);
void phbuf_free_list_pop_range(struct phbuf_free_list *list, uint32_t n, void **start, void **end);
void phbuf_free_list_clear_lowwater_mark(struct phbuf_free_list *list);

/* The link stored in a free object's first 8 bytes. */
static inline void *phbuf_obj_next(void *obj) { return *(void **)obj; }
static inline void phbuf_obj_set_next(void *obj, void *next) { *(void **)obj = next; }

#ifdef __cplusplus
}
#endif
