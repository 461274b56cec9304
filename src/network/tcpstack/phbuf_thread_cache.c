/* phbuf's per-thread caches: each thread keeps free objects per size class and serves small requests from
 * them without locks, refilling from and draining into the central cache in batches. The caches share one
 * byte budget that moves between them in 64 KiB steps.
 *
 * Threading: a cache is touched only by its own thread, except its max_size, which a thread short of budget
 * may lower under g_tc_stats.mutex (read by the owner with relaxed atomic loads). The mutex also guards the
 * list of caches, tnum, unclaimed_cache_space and next_memory_steal. */
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "network/tcpstack/phbuf_internal.h"
#include "network/tcpstack/ustk_string.h"

#define PHBUF_UNIT "phbuf_thread_cache"

#define PHBUF_DEFAULT_OVERALL_THREAD_CACHE_SIZE (100LL << 20)
#define PHBUF_DEFAULT_MIN_THREAD_CACHE_SIZE (64LL << 10)
#define PHBUF_STEAL_LOOKS 10

struct phbuf_tc_stats g_tc_stats;
__thread struct phbuf_thread_cache __per_cpu_tc = {.tid = -1};

static int64_t load_max_size(const struct phbuf_thread_cache *tc) {
  return __atomic_load_n(&tc->max_size, __ATOMIC_RELAXED);
}
static void add_max_size(struct phbuf_thread_cache *tc, int64_t delta) {
  __atomic_store_n(&tc->max_size, tc->max_size + delta, __ATOMIC_RELAXED);
}

/* A byte count from the environment in the given unit; anything but plain decimal digits (or a value too
 * large for bytes) keeps the default. */
static int64_t env_bytes(const char *name, int64_t unit, int64_t fallback) {
  const char *text = getenv(name);
  if (text == NULL) return fallback;
  long long value = -1;
  if (text[0] != '\0' && strspn(text, "0123456789") == strlen(text)) value = ustk_strtoll(text, 10);
  if (value < 0 || value > INT64_MAX / unit) {
    fprintf(stderr, "phbuf: %s=\"%s\" is not a decimal number, ignored\n", name, text);
    return fallback;
  }
  return value * unit;
}

int phbuf_thread_cache_stats_init(void) {
  g_tc_stats.overall_thread_cache_size =
      env_bytes("PHBUF_OVERALL_THREAD_CACHE_SIZE", 1LL << 20, PHBUF_DEFAULT_OVERALL_THREAD_CACHE_SIZE);
  g_tc_stats.unclaimed_cache_space = g_tc_stats.overall_thread_cache_size;
  g_tc_stats.min_thread_cache_size =
      env_bytes("PHBUF_MIN_THREAD_CACHE_SIZE", 1LL << 10, PHBUF_DEFAULT_MIN_THREAD_CACHE_SIZE);
  g_tc_stats.tnum = 0;
  phbuf_list_init(&g_tc_stats.list);
  g_tc_stats.next_memory_steal = NULL;
  if (pthread_mutex_init(&g_tc_stats.mutex, NULL) != 0) return -1;
  if (pthread_key_create(&g_tc_stats.key, phbuf_tc_destroy) != 0) {
    pthread_mutex_destroy(&g_tc_stats.mutex);
    return -1;
  }
  return 0;
}

struct phbuf_thread_cache *phbuf_tc_local(void) {
  struct phbuf_thread_cache *tc = &__per_cpu_tc;
  if (tc->status == TC_STATUS_INIT) return tc;
  int old_state;
  int ret = pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &old_state);
  PHBUF_ASSERT(ret == 0);
  for (uint32_t c = 0; c < CLASS_MAX; c++) phbuf_free_list_init(&tc->lists[c], g_size_map.size[c]);
  tc->size = 0;
  tc->status = TC_STATUS_INIT;
  pthread_mutex_lock(&g_tc_stats.mutex);
  if (g_tc_stats.next_memory_steal == NULL) g_tc_stats.next_memory_steal = &g_tc_stats.list;
  tc->tid = g_tc_stats.tnum++;
  phbuf_list_add_head(&g_tc_stats.list, &tc->node);
  __atomic_store_n(&tc->max_size, g_tc_stats.min_thread_cache_size, __ATOMIC_RELAXED);
  g_tc_stats.unclaimed_cache_space -= g_tc_stats.min_thread_cache_size;
  pthread_mutex_unlock(&g_tc_stats.mutex);
  pthread_mutex_lock(&g_tc_stats.mutex);
  if (pthread_setspecific(g_tc_stats.key, tc) != 0) {
    fprintf(stderr, "phbuf: thread cache %ld will not be emptied at thread exit\n", (long)tc->tid);
  }
  pthread_mutex_unlock(&g_tc_stats.mutex);
  ret = pthread_setcancelstate(old_state, NULL);
  PHBUF_ASSERT(ret == 0);
  return tc;
}

/* Gives the first n objects of list back to the central cache. */
static void release_to_central(struct phbuf_thread_cache *tc, uint32_t c, struct phbuf_free_list *list,
                               uint32_t n) {
  void *start, *end;
  phbuf_free_list_pop_range(list, n, &start, &end);
  phbuf_cc_insert_range(c, start, end, (int)n);
  tc->size -= (int64_t)n * list->size;
}

void *phbuf_tc_alloc(uint64_t size) {
  struct phbuf_thread_cache *tc = phbuf_tc_local();
  uint32_t c = phbuf_size_class(size);
  struct phbuf_free_list *list = &tc->lists[c];
  if (list->elem == NULL) {
    PHBUF_ASSERT(list->length == 0);
    uint32_t batch = g_size_map.move_num[c];
    void *start, *end;
    int got =
        phbuf_cc_remove_range(c, &start, &end, (int)(list->max_length < batch ? list->max_length : batch));
    if (got == 0) {
      PHBUF_ASSERT(start == NULL);
      return NULL;
    }
    PHBUF_ASSERT(start != NULL);
    tc->size += (int64_t)got * list->size;
    phbuf_free_list_push_range(list, start, end, (uint32_t)got);
    /* Slow start: a class used once fetches one object, a class in steady use whole batches. */
    if (list->max_length < batch) {
      list->max_length++;
    } else {
      uint32_t grown = list->max_length + batch;
      list->max_length = grown > PHBUF_MAX_FREE_LIST_LENGTH ? PHBUF_MAX_FREE_LIST_LENGTH : grown;
    }
  }
  tc->size -= list->size;
  return phbuf_free_list_pop(list);
}

/* Takes PHBUF_TC_STEAL_STEP more budget for tc: from the unclaimed space while there is some, otherwise from
 * the first of the next few caches that holds more than the minimum. */
static void grow_limit(struct phbuf_thread_cache *tc) {
  pthread_mutex_lock(&g_tc_stats.mutex);
  if (g_tc_stats.unclaimed_cache_space > 0) {
    g_tc_stats.unclaimed_cache_space -= PHBUF_TC_STEAL_STEP;
    add_max_size(tc, PHBUF_TC_STEAL_STEP);
  } else {
    for (int i = 0; i < PHBUF_STEAL_LOOKS; i++) {
      struct phbuf_list_node *node = g_tc_stats.next_memory_steal;
      g_tc_stats.next_memory_steal = node->next;
      if (node == &g_tc_stats.list || node == &tc->node) continue;
      struct phbuf_thread_cache *victim = phbuf_container_of(node, struct phbuf_thread_cache, node);
      if (victim->max_size > g_tc_stats.min_thread_cache_size) {
        add_max_size(victim, -PHBUF_TC_STEAL_STEP);
        add_max_size(tc, PHBUF_TC_STEAL_STEP);
        break;
      }
    }
  }
  pthread_mutex_unlock(&g_tc_stats.mutex);
}

/* Returns half of what each list held unused since the last pass, then asks for more budget. */
static void scavenge(struct phbuf_thread_cache *tc) {
  for (uint32_t c = 1; c < g_size_map.count; c++) {
    struct phbuf_free_list *list = &tc->lists[c];
    uint32_t move = g_size_map.move_num[c];
    if (list->lowater > 0) {
      uint32_t drop = list->lowater / 2;
      if (drop < 1) drop = 1;
      if (drop > list->length) drop = list->length;
      release_to_central(tc, c, list, drop);
      if (list->max_length > move) {
        list->max_length = list->max_length - move > move ? list->max_length - move : move;
      }
    }
    phbuf_free_list_clear_lowwater_mark(list);
  }
  grow_limit(tc);
}

void phbuf_tc_free(void *addr, struct phbuf_span *span) {
  struct phbuf_thread_cache *tc = phbuf_tc_local();
  uint32_t c = phbuf_size_class(span->size);
  struct phbuf_free_list *list = &tc->lists[c];
  phbuf_free_list_push(list, addr);
  tc->size += list->size;
  if (list->length > list->max_length) {
    uint32_t move = g_size_map.move_num[c];
    release_to_central(tc, c, list, move < list->length ? move : list->length);
    /* A list that overflows keeps growing up to a batch; past that, repeated overflows shrink it. */
    if (list->max_length < move) {
      list->max_length++;
    } else if (list->max_length > move) {
      if (++list->length_overages > 3) {
        list->max_length -= move;
        PHBUF_ASSERT(list->max_length > 0);
        list->length_overages = 0;
      }
    }
  }
  if (tc->size > load_max_size(tc)) scavenge(tc);
}

void phbuf_tc_destroy(void *arg) {
  struct phbuf_thread_cache *tc = arg;
  PHBUF_ASSERT(tc->status == TC_STATUS_INIT);
  for (uint32_t c = 0; c < CLASS_MAX; c++) {
    struct phbuf_free_list *list = &tc->lists[c];
    if (list->length > 0) release_to_central(tc, c, list, list->length);
    PHBUF_ASSERT(list->elem == NULL);
    PHBUF_ASSERT(list->length == 0);
  }
  PHBUF_ASSERT(tc->size == 0);
  pthread_mutex_lock(&g_tc_stats.mutex);
  g_tc_stats.tnum--;
  if (g_tc_stats.next_memory_steal == &tc->node) g_tc_stats.next_memory_steal = tc->node.next;
  phbuf_list_del(&tc->node);
  g_tc_stats.unclaimed_cache_space += tc->max_size;
  pthread_mutex_unlock(&g_tc_stats.mutex);
  tc->status = TC_STATUS_UNINIT;
  tc->tid = -1;
}

void phbuf_tc_stats_dump(bool summary_only) {
  fprintf(stderr, "phbuf_tc_stats_dump\n");
  pthread_mutex_lock(&g_tc_stats.mutex);
  fprintf(stderr, "%s tnum(%d)\n", __func__, g_tc_stats.tnum);
  fprintf(stderr, "overall_thread_cache_size(%ld) unclaimed_cache_space(%ld)\n",
          (long)g_tc_stats.overall_thread_cache_size, (long)g_tc_stats.unclaimed_cache_space);
  fprintf(stderr, "kMinThreadCacheSize(%ld)\n", (long)g_tc_stats.min_thread_cache_size);
  for (struct phbuf_list_node *n = g_tc_stats.list.next; n != &g_tc_stats.list; n = n->next) {
    struct phbuf_thread_cache *tc = phbuf_container_of(n, struct phbuf_thread_cache, node);
    fprintf(stderr, "thread cache tid(%d) size(%d) max_size(%d)\n", (int)tc->tid, (int)tc->size,
            (int)load_max_size(tc));
    if (summary_only) continue;
    for (uint32_t c = 1; c < g_size_map.count; c++) {
      const struct phbuf_free_list *list = &tc->lists[c];
      fprintf(stderr, "class id (%d) length(%d) lowater(%d) max_length(%d) length_overages(%d)\n", (int)c,
              (int)list->length, (int)list->lowater, (int)list->max_length, (int)list->length_overages);
    }
  }
  pthread_mutex_unlock(&g_tc_stats.mutex);
}
