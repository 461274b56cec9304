/* Buffer domains: registered memory for the application to build messages in. The buffer region is cut into
 * equal chunks; each domain (normally one application thread) carves buffers one after another from its
 * current chunk and never frees inside a chunk: a chunk goes back to the pool with its last buffer.
 *
 * Environment: YV_CHUNK_SIZE, the chunk size in bytes (any strtoul base prefix, suffix K or M; default
 * 4 MiB), read when the buffer region is registered; YV_NUM_DOMAINS, the number of domain ids (default 64),
 * read by YvInit. A value that is 0, has no digits or does not fit falls back to the default with a warning.
 *
 * Chunk layout: buffers grow up from the chunk start in 64-byte steps; the header sits at the end of the
 * chunk (8-byte aligned) and the descriptors grow down from just below it.
 *
 * Threading: the id bitmap, the chunk bitmap and the chunk counters are guarded by their spin locks. A
 * domain's current chunk, its cursors and its live-buffer count are not locked: one thread at a time gets
 * and puts the buffers of one domain. */
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include "network/transport/internal.h"

enum { YV_BUF_ALIGN = 64 };

#define YV_DEFAULT_CHUNK_SIZE 4194304u
#define YV_DEFAULT_NUM_DOMAINS 64u

/* The smallest chunk that holds its header, one 64-byte buffer and its descriptor at any address. */
#define YV_MIN_CHUNK_SIZE \
  (sizeof(struct yv_buf_chunk) + sizeof(yv_buf_t) + YV_BUF_ALIGN + _Alignof(struct yv_buf_chunk))

/* A bitmap of count bits, 1 = free, searched from next. */
typedef struct yv_bitmap {
  uint64_t *words;
  uint32_t count;
  uint32_t next;
} yv_bitmap;

typedef struct yv_buf_ids {
  yv_bitmap ids;
  struct yv_buf_chunk **cur; /* per domain id its current chunk */
  pthread_spinlock_t lock;
  bool ready;
} yv_buf_ids;

typedef struct yv_buf_mem {
  yv_mr *region;
  uint32_t chunk_size;
  yv_bitmap chunks;
  uint64_t cur_used; /* chunks */
  uint64_t max_used;
  pthread_spinlock_t lock;
  bool ready;
} yv_buf_mem;

static yv_buf_ids g_ids;
static yv_buf_mem g_mem;

static int bitmap_init(yv_bitmap *bm, uint32_t count) {
  size_t words = ((size_t)count + 63) / 64;
  bm->words = (uint64_t *)malloc((words > 0 ? words : 1) * sizeof(uint64_t));
  if (bm->words == NULL) {
    YV_LOG(YV_LOG_ERROR, "Failed init buf bitmap, bitmap_size %d errno %d.\n", (int)words, errno);
    return -ENOMEM;
  }
  memset(bm->words, 0, (words > 0 ? words : 1) * sizeof(uint64_t));
  for (uint32_t i = 0; i < count; i++) bm->words[i / 64] |= 1ull << (i % 64);
  bm->count = count;
  bm->next = 0;
  return 0;
}

static void bitmap_free(yv_bitmap *bm) {
  free(bm->words);
  bm->words = NULL;
  bm->count = 0;
  bm->next = 0;
}

/* Under the owner's lock: the first free bit from the search position (clearing it), or count. */
static uint32_t bitmap_take(yv_bitmap *bm) {
  uint32_t p = bm->next;
  for (uint32_t n = 0; n < bm->count; n++, p++) {
    if (p >= bm->count) p = 0;
    if (bm->words[p / 64] & (1ull << (p % 64))) {
      bm->words[p / 64] &= ~(1ull << (p % 64));
      bm->next = p + 1 >= bm->count ? 0 : p + 1;
      return p;
    }
  }
  return bm->count;
}

static void bitmap_give(yv_bitmap *bm, uint32_t idx) {
  if (idx < bm->count) bm->words[idx / 64] |= 1ull << (idx % 64);
}

/* A size from the environment: strtoul with any base prefix, and with suffix K/k or M/m when allowed. A
 * value that is 0, has no digits or lies outside [min, max] falls back to the default, with one warning. */
static uint64_t env_size(const char *name, uint64_t fallback, uint64_t min, uint64_t max, bool suffix) {
  const char *text = getenv(name);
  if (text == NULL) return fallback;
  char *end = NULL;
  errno = 0;
  unsigned long long v = strtoull(text, &end, 0);
  bool ok = end != text && errno == 0;
  if (ok && suffix) {
    if (*end == 'K' || *end == 'k') {
      ok = v <= UINT64_MAX / 1024u;
      v *= 1024u;
    } else if (*end == 'M' || *end == 'm') {
      ok = v <= UINT64_MAX / 1048576u;
      v *= 1048576u;
    }
  }
  if (!ok || v == 0 || v < min || v > max) {
    YV_LOG(YV_LOG_WARNING, "%s=\"%s\" is not usable, using %lu.\n", name, text, (unsigned long)fallback);
    return fallback;
  }
  return v;
}

int yv_buf_domain_init(void) {
  uint32_t max_id = (uint32_t)env_size("YV_NUM_DOMAINS", YV_DEFAULT_NUM_DOMAINS, 1, INT32_MAX, false);
  YV_LOG(YV_LOG_INFO, "buf domains.max_id is %d.\n", (int)max_id);
  g_ids.cur = (struct yv_buf_chunk **)calloc(max_id, sizeof(*g_ids.cur));
  if (g_ids.cur == NULL) {
    YV_LOG(YV_LOG_ERROR, "Failed to alloc memory for domain, max id %d, errno %d.\n", (int)max_id, errno);
    return -ENOMEM;
  }
  int ret = bitmap_init(&g_ids.ids, max_id);
  if (ret != 0) {
    free(g_ids.cur);
    g_ids.cur = NULL;
    return ret;
  }
  pthread_spin_init(&g_ids.lock, PTHREAD_PROCESS_PRIVATE);
  __atomic_store_n(&g_ids.ready, true, __ATOMIC_RELEASE);
  return 0;
}

void yv_buf_domain_uninit(void) {
  if (!__atomic_load_n(&g_ids.ready, __ATOMIC_ACQUIRE)) return;
  __atomic_store_n(&g_ids.ready, false, __ATOMIC_RELEASE);
  pthread_spin_destroy(&g_ids.lock);
  bitmap_free(&g_ids.ids);
  free(g_ids.cur);
  g_ids.cur = NULL;
}

int yv_domain_id_alloc(void) {
  if (!__atomic_load_n(&g_ids.ready, __ATOMIC_ACQUIRE)) return -1;
  pthread_spin_lock(&g_ids.lock);
  uint32_t id = bitmap_take(&g_ids.ids);
  pthread_spin_unlock(&g_ids.lock);
  return id < g_ids.ids.count ? (int)id : -1;
}

void yv_domain_id_free(int id) {
  if (!__atomic_load_n(&g_ids.ready, __ATOMIC_ACQUIRE) || id < 0 || (uint32_t)id >= g_ids.ids.count) return;
  pthread_spin_lock(&g_ids.lock);
  g_ids.cur[id] = NULL;
  bitmap_give(&g_ids.ids, (uint32_t)id);
  pthread_spin_unlock(&g_ids.lock);
}

int yv_buf_init(yv_mr *region) {
  if (region == NULL || region->addr == NULL) return -EINVAL;
  /* One buffer region per process: a second one would strand the chunks handed out from the first. */
  if (__atomic_load_n(&g_mem.ready, __ATOMIC_ACQUIRE)) {
    YV_LOG(YV_LOG_ERROR, "Buffer memory is already registered.\n");
    return -EEXIST;
  }
  uint32_t chunk_size =
      (uint32_t)env_size("YV_CHUNK_SIZE", YV_DEFAULT_CHUNK_SIZE, YV_MIN_CHUNK_SIZE, UINT32_MAX, true);
  uint64_t chunks = region->len / chunk_size;
  /* The search answers count for "none free", so the count stays below the largest index. */
  if (chunks >= UINT32_MAX) chunks = UINT32_MAX - 1;
  int ret = bitmap_init(&g_mem.chunks, (uint32_t)chunks);
  if (ret != 0) return ret;
  g_mem.region = region;
  g_mem.chunk_size = chunk_size;
  g_mem.cur_used = 0;
  g_mem.max_used = 0;
  pthread_spin_init(&g_mem.lock, PTHREAD_PROCESS_PRIVATE);
  __atomic_store_n(&g_mem.ready, true, __ATOMIC_RELEASE);
  YV_LOG(YV_LOG_INFO, "Init buf_mr: chunk_size %d, chunk_cnt %d, next_bit %d.\n", (int)chunk_size,
         (int)chunks, (int)g_mem.chunks.next);
  return 0;
}

void yv_buf_uninit(void) {
  if (!__atomic_load_n(&g_mem.ready, __ATOMIC_ACQUIRE)) return;
  yv_buf_stats_dump(NULL);
  __atomic_store_n(&g_mem.ready, false, __ATOMIC_RELEASE);
  /* A current chunk of memory that is no longer registered must not hand out another buffer. */
  if (__atomic_load_n(&g_ids.ready, __ATOMIC_ACQUIRE)) {
    pthread_spin_lock(&g_ids.lock);
    memset(g_ids.cur, 0, (size_t)g_ids.ids.count * sizeof(*g_ids.cur));
    pthread_spin_unlock(&g_ids.lock);
  }
  pthread_spin_lock(&g_mem.lock);
  bitmap_free(&g_mem.chunks);
  pthread_spin_unlock(&g_mem.lock);
  pthread_spin_destroy(&g_mem.lock);
  YV_LOG(YV_LOG_INFO, "Uninit buf_mr.\n");
  g_mem.region = NULL;
  g_mem.chunk_size = 0;
  g_mem.cur_used = 0;
  g_mem.max_used = 0;
}

/* The header position of a chunk: its last bytes, aligned down for the header's fields. */
static struct yv_buf_chunk *chunk_header(uint8_t *start, uint32_t chunk_size) {
  uintptr_t end = (uintptr_t)start + chunk_size - sizeof(struct yv_buf_chunk);
  end &= ~(uintptr_t)(_Alignof(struct yv_buf_chunk) - 1);
  return (struct yv_buf_chunk *)end;
}

/* Room for data and descriptors in a fresh chunk, whatever the alignment of its start. */
static uint64_t chunk_room(uint32_t chunk_size) {
  return (uint64_t)chunk_size - sizeof(struct yv_buf_chunk) - (_Alignof(struct yv_buf_chunk) - 1);
}

/* The largest buffer one chunk can hold (0 while no buffer memory is registered): a receive whose payload is
 * larger can never get a buffer. */
uint64_t yv_buf_max_size(void) {
  if (!__atomic_load_n(&g_mem.ready, __ATOMIC_ACQUIRE)) return 0;
  uint64_t room = chunk_room(g_mem.chunk_size);
  if (room <= sizeof(yv_buf_t) + YV_BUF_ALIGN) return 0;
  return (room - sizeof(yv_buf_t)) & ~(uint64_t)(YV_BUF_ALIGN - 1);
}

static struct yv_buf_chunk *chunk_get(void) {
  if (!__atomic_load_n(&g_mem.ready, __ATOMIC_ACQUIRE)) return NULL;
  pthread_spin_lock(&g_mem.lock);
  uint32_t idx = bitmap_take(&g_mem.chunks);
  if (idx < g_mem.chunks.count) {
    g_mem.cur_used++;
    if (g_mem.cur_used > g_mem.max_used) g_mem.max_used = g_mem.cur_used;
  }
  pthread_spin_unlock(&g_mem.lock);
  if (idx >= g_mem.chunks.count) return NULL;
  uint8_t *start = (uint8_t *)g_mem.region->addr + (uint64_t)idx * g_mem.chunk_size;
  struct yv_buf_chunk *chunk = chunk_header(start, g_mem.chunk_size);
  chunk->mem = &g_mem;
  chunk->start = start;
  chunk->data = start;
  chunk->desc = (yv_buf_t *)chunk - 1;
  chunk->idx = idx;
  chunk->live = 0;
  return chunk;
}

static void chunk_put(struct yv_buf_chunk *chunk) {
  pthread_spin_lock(&g_mem.lock);
  if (g_mem.chunks.words != NULL) {
    bitmap_give(&g_mem.chunks, chunk->idx);
    g_mem.cur_used--;
  }
  pthread_spin_unlock(&g_mem.lock);
}

yv_buf_t *yv_buf_get(int domain, uint32_t size, uint64_t user_tag) {
  if (!__atomic_load_n(&g_ids.ready, __ATOMIC_ACQUIRE) || domain < 0 || (uint32_t)domain >= g_ids.ids.count) {
    YV_LOG(YV_LOG_ERROR, "[%d] Failed to get buffer (%uB).\n", domain, size);
    return NULL;
  }
  uint64_t need = ((uint64_t)size + YV_BUF_ALIGN - 1) & ~(uint64_t)(YV_BUF_ALIGN - 1);
  struct yv_buf_chunk *chunk = g_ids.cur[domain];
  if (chunk == NULL || (uintptr_t)chunk->desc < (uintptr_t)chunk->data + need) {
    /* A request no chunk can hold fails before taking one: a fresh chunk left current with no buffer in it
     * would never come back to the pool. */
    if (__atomic_load_n(&g_mem.ready, __ATOMIC_ACQUIRE) &&
        need + sizeof(yv_buf_t) > chunk_room(g_mem.chunk_size)) {
      YV_LOG(YV_LOG_ERROR, "[%d] Failed to get buffer (%uB).\n", domain, size);
      return NULL;
    }
    chunk = chunk_get();
    if (chunk == NULL) {
      YV_LOG(YV_LOG_ERROR, "[%d] Failed to get chunk(%d).\n", domain, (int)g_mem.chunks.count);
      g_ids.cur[domain] = NULL;
      YV_LOG(YV_LOG_ERROR, "[%d] Failed to get buffer (%uB).\n", domain, size);
      return NULL;
    }
    YV_LOG(YV_LOG_DEBUG, "[%d] Got chunk(0x%lx): idx %d, data %lx, buf %lx.\n", domain, (unsigned long)chunk,
           (int)chunk->idx, (unsigned long)chunk->data, (unsigned long)chunk->desc);
    g_ids.cur[domain] = chunk;
  }
  yv_buf_t *buf = chunk->desc;
  buf->addr = chunk->data;
  buf->len = size;
  buf->reserved = 0;
  yv_clock_monotonic(&buf->alloc_time);
  buf->user_tag = user_tag;
  buf->domain_id = domain;
  buf->chunk = chunk;
  chunk->desc--;
  chunk->data += need;
  chunk->live++;
  YV_LOG(YV_LOG_DEBUG, "[%d] Got buf(0x%lx): addr %lx, len %u.\n", domain, (unsigned long)buf,
         (unsigned long)buf->addr, size);
  return buf;
}

void yv_buf_put(yv_buf_t *buf) {
  if (buf == NULL) return;
  struct yv_buf_chunk *chunk = buf->chunk;
  int domain = buf->domain_id;
  if (--chunk->live == 0) {
    if (__atomic_load_n(&g_ids.ready, __ATOMIC_ACQUIRE) && domain >= 0 &&
        (uint32_t)domain < g_ids.ids.count && g_ids.cur[domain] == chunk)
      g_ids.cur[domain] = NULL;
    /* Once back in the pool the chunk's header belongs to whichever domain takes it next. */
    int idx = (int)chunk->idx;
    chunk_put(chunk);
    YV_LOG(YV_LOG_DEBUG, "[%d] Put chunk(0x%lx): idx %d.\n", domain, (unsigned long)chunk, idx);
  }
  YV_LOG(YV_LOG_DEBUG, "[%d] Put buf(0x%lx).\n", domain, (unsigned long)buf);
}

int yv_buf_stats_dump(yv_buf_stats_t *stats) {
  pthread_spinlock_t *lock = __atomic_load_n(&g_mem.ready, __ATOMIC_ACQUIRE) ? &g_mem.lock : NULL;
  if (lock != NULL) pthread_spin_lock(lock);
  size_t words = ((size_t)g_mem.chunks.count + 63) / 64;
  char *text = (char *)malloc(words * 16 + 1);
  if (text != NULL) {
    text[0] = '\0';
    for (size_t i = 0; i < words; i++)
      snprintf(text + i * 16, 17, "%016lx", (unsigned long)g_mem.chunks.words[words - 1 - i]);
  }
  uint64_t cur = g_mem.cur_used * g_mem.chunk_size;
  uint64_t max = g_mem.max_used * g_mem.chunk_size;
  if (lock != NULL) pthread_spin_unlock(lock);
  YV_LOG(YV_LOG_INFO, "bitmap: %s.\n", text != NULL ? text : "");
  free(text);
  if (stats != NULL) {
    stats->cur_used = cur;
    stats->max_used = max;
  }
  YV_LOG(YV_LOG_INFO, "stats: cur_used %lu Bytes max_used %lu Bytes.\n", (unsigned long)cur,
         (unsigned long)max);
  return 0;
}

void yv_buf_stats_reset(void) {
  if (!__atomic_load_n(&g_mem.ready, __ATOMIC_ACQUIRE)) return;
  pthread_spin_lock(&g_mem.lock);
  g_mem.max_used = g_mem.cur_used;
  pthread_spin_unlock(&g_mem.lock);
}
