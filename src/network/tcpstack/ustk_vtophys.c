/* Translation maps, page registrations and the physical map. */
#include "network/tcpstack/ustk_vtophys.h"

#include <errno.h>
#include <inttypes.h>
#include <pthread.h>
#include <rte_eal_memconfig.h>
#include <rte_errno.h>
#include <stdbool.h>
#include <stdlib.h>
#include <string.h>
#include <sys/queue.h>

#include "network/tcpstack/log.h"

/* Keeps two-level tables with one 64-bit value per 2 MiB page, used both to count registrations
   and to hold device addresses. A registration checks its range, changes the page counts in
   g_mem_reg_map and announces the runs whose count crossed zero to the maps in g_maps; the
   physical map's callback then asks DPDK for the addresses and stores them, where phtcp_vtophys
   finds them without a lock. Where both locks are needed, g_mem_map_mutex is taken before a map's
   own mutex. phtcp_mem_map_init has to run before phtcp_vtophys_init. */
#define L1_ENTRIES (1U << 19) /* one per GiB below 2^48 */
/* Indexed by (vaddr >> 21) & 1023, the layout the maps keep: a GiB's 512 pages take the half of its table
 * that bit 30 selects. */
#define L2_ENTRIES 1024U
#define PAGE_MASK (USTK_MEM_MAP_PAGE_SIZE - 1)

/* Allocated zeroed, so a null l1 entry means that nothing was written in that GiB and lookups
   answer default_translation. A table stays in place until the map is destroyed, which lets
   readers use its pointer without a lock. */
struct ustk_mem_map {
  uint64_t *l1[L1_ENTRIES]; /* published with a release store once filled */
  uint64_t default_translation;
  pthread_mutex_t mutex; /* creation of tables */
  ustk_mem_map_notify_cb notify;
  void *context;
  TAILQ_ENTRY(ustk_mem_map) link; /* in g_maps, under g_mem_map_mutex */
};

/* Guards g_maps and makes a registration's count changes and its announcements one step. It is not
   recursive, so a notify callback that registers memory would deadlock. */
static pthread_mutex_t g_mem_map_mutex = PTHREAD_MUTEX_INITIALIZER;
static TAILQ_HEAD(, ustk_mem_map) g_maps = TAILQ_HEAD_INITIALIZER(g_maps);

/* Holds a registration count per page, with 0 for unregistered. It has no notify callback and is
   therefore not in g_maps. */
struct ustk_mem_map *g_mem_reg_map;
struct ustk_mem_map *g_vtophys_map;

static uint64_t l1_index(uint64_t vaddr) { return vaddr >> 30; }
/* Keeps ten bits, one more than a GiB's 512 pages need. For 0x40200000 (1 GiB + 2 MiB) l1_index is
   1 and this gives 513; for 0x80000000 it wraps to 0. */
static uint64_t l2_index(uint64_t vaddr) { return (vaddr >> 21) & (L2_ENTRIES - 1); }

/* Subtracts instead of adding, so a huge len cannot wrap around. With vaddr at 2^48 - 2 MiB, a len
   of 2 MiB passes and 4 MiB fails. Callers rely on this when they compute vaddr + len. */
static bool range_ok(uint64_t vaddr, uint64_t len) {
  return vaddr < USTK_MEM_MAP_VA_LIMIT && len <= USTK_MEM_MAP_VA_LIMIT - vaddr;
}

/* ---- maps ---- */

static uint64_t *get_map_1gb(struct ustk_mem_map *map, uint64_t vaddr) {
  uint64_t i = l1_index(vaddr);
  uint64_t *table = __atomic_load_n(&map->l1[i], __ATOMIC_ACQUIRE);
  if (table != NULL) return table;
  pthread_mutex_lock(&map->mutex);
  /* Looks again under the lock, since another thread may have created the table after the first
     load. A plain read is enough because entries are stored under this mutex. */
  table = map->l1[i];
  if (table == NULL) {
    table = malloc(L2_ENTRIES * sizeof(uint64_t));
    if (table == NULL) {
      USTK_LOG_AT(USTK_LOG_ERROR, "ustk_mem_map_get_map_1gb", "allocation failed\n");
    } else {
      /* Filled before the release store below; a lock-free reader that sees the pointer then also
         sees defaults, not malloc's leftover bytes. */
      for (uint32_t k = 0; k < L2_ENTRIES; k++) table[k] = map->default_translation;
      __atomic_store_n(&map->l1[i], table, __ATOMIC_RELEASE);
    }
  }
  pthread_mutex_unlock(&map->mutex);
  return table;
}

/* Shared by set and clear. With step, value grows by 2 MiB per page: 4 MiB written from 0x40000000
   stores 0x40000000 and 0x40200000. Without it, all pages get the same value. A size of 0 writes
   nothing and returns 0. func puts the public caller's name in the log. */
static int write_range(struct ustk_mem_map *map, uint64_t vaddr, uint64_t size, uint64_t value, bool step,
                       const char *func) {
  if (map == NULL) return -EINVAL;
  if (!range_ok(vaddr, size)) {
    USTK_LOG_AT(USTK_LOG_ERROR, func, "invalid usermode virtual address %" PRIu64 "\n", vaddr);
    return -EINVAL;
  }
  if ((vaddr & PAGE_MASK) != 0 || (size & PAGE_MASK) != 0) {
    USTK_LOG_AT(USTK_LOG_ERROR, func, "invalid %s parameters, vaddr=%" PRIu64 " len=%ju\n", func, vaddr,
                (uintmax_t)size);
    return -EINVAL;
  }
  for (uint64_t page = vaddr; page < vaddr + size; page += USTK_MEM_MAP_PAGE_SIZE) {
    uint64_t *table = get_map_1gb(map, page);
    if (table == NULL) {
      USTK_LOG_AT(USTK_LOG_ERROR, func, "could not get %p map\n", (void *)(uintptr_t)page);
      return -ENOMEM;
    }
    __atomic_store_n(&table[l2_index(page)], value, __ATOMIC_RELAXED);
    if (step) value += USTK_MEM_MAP_PAGE_SIZE;
  }
  return 0;
}

int ustk_mem_map_set_translation(struct ustk_mem_map *map, uint64_t vaddr, uint64_t size, uint64_t value) {
  return write_range(map, vaddr, size, value, true, __func__);
}

int ustk_mem_map_clear_translation(struct ustk_mem_map *map, uint64_t vaddr, uint64_t size) {
  /* Checked here as well as in write_range, because the call below already reads
     map->default_translation. */
  if (map == NULL) return -EINVAL;
  return write_range(map, vaddr, size, map->default_translation, false, __func__);
}

/* Takes no lock: the acquire load pairs with the release store in get_map_1gb. Relaxed order is
   enough for the entry, a single value read whole. map must not be null. */
uint64_t ustk_mem_map_translate(const struct ustk_mem_map *map, uint64_t vaddr) {
  if (vaddr >= USTK_MEM_MAP_VA_LIMIT) {
    USTK_ERRLOG("invalid usermode virtual address %p\n", (void *)(uintptr_t)vaddr);
    return map->default_translation;
  }
  const uint64_t *table = __atomic_load_n(&map->l1[l1_index(vaddr)], __ATOMIC_ACQUIRE);
  if (table == NULL) return map->default_translation;
  return __atomic_load_n(&table[l2_index(vaddr)], __ATOMIC_RELAXED);
}

/* Announces every run of registered pages to map, in address order. A GiB's 512 pages use half of its
 * table (the index takes bit 30 too), so the walk goes by address, not by entry: a run that crosses from
 * an even-numbered GiB into the next stays one run. Called with g_mem_map_mutex held. */
static int notify_walk(struct ustk_mem_map *map, int action) {
  int rc = 0;
  uint64_t start = 0, len = 0;
  /* Keeps new tables out of the registration map during the walk, so its pointers can be read
     plainly. The callback may still lock the mutex of the map being told, which is a different
     one. */
  pthread_mutex_lock(&g_mem_reg_map->mutex);
  for (uint64_t i = 0; i < L1_ENTRIES && rc == 0; i++) {
    const uint64_t *table = g_mem_reg_map->l1[i];
    const uint64_t gib = i << 30;
    for (uint64_t page = gib; page < gib + (1ULL << 30) && rc == 0; page += USTK_MEM_MAP_PAGE_SIZE) {
      if (table != NULL && table[l2_index(page)] != 0) {
        if (len == 0) start = page;
        len += USTK_MEM_MAP_PAGE_SIZE;
      } else if (len != 0) {
        /* The registration map stores counts but no page sizes, so the callback gets 0, meaning
           unknown. */
        rc = map->notify(map->context, map, action, start, len, 0);
        len = 0;
      }
      if (table == NULL) break; /* nothing more in this GiB; a run reaching here ended above */
    }
  }
  if (rc == 0 && len != 0) rc = map->notify(map->context, map, action, start, len, 0);
  pthread_mutex_unlock(&g_mem_reg_map->mutex);
  return rc;
}

/* Takes no lock on the tables, so no lookup or write may still be using the map, and it must
   already be out of g_maps. */
static void destroy(struct ustk_mem_map *map) {
  for (uint64_t i = 0; i < L1_ENTRIES; i++) free(map->l1[i]);
  pthread_mutex_destroy(&map->mutex);
  free(map);
}

struct ustk_mem_map *ustk_mem_map_alloc(uint64_t default_translation, ustk_mem_map_notify_cb notify,
                                        void *context) {
  struct ustk_mem_map *map = calloc(1, sizeof(*map));
  if (map == NULL) return NULL;
  if (pthread_mutex_init(&map->mutex, NULL) != 0) {
    free(map);
    return NULL;
  }
  map->default_translation = default_translation;
  map->notify = notify;
  map->context = context;
  /* A map without a callback stays off the list, as announce calls notify without checking it.
     Returning before the lock also lets phtcp_mem_map_init call this with g_mem_map_mutex held. */
  if (notify == NULL) return map;

  pthread_mutex_lock(&g_mem_map_mutex);
  /* Replaying the existing regions and joining the list under one lock leaves no gap: a concurrent
     registration is either part of the walk or announced afterwards, not missed or told twice. */
  int rc = g_mem_reg_map != NULL ? notify_walk(map, USTK_MEM_MAP_NOTIFY_REGISTER) : 0;
  if (rc == 0) TAILQ_INSERT_TAIL(&g_maps, map, link);
  pthread_mutex_unlock(&g_mem_map_mutex);
  if (rc != 0) {
    destroy(map);
    return NULL;
  }
  return map;
}

void ustk_mem_map_free(struct ustk_mem_map **pmap) {
  if (pmap == NULL || *pmap == NULL) return;
  struct ustk_mem_map *map = *pmap;
  if (map->notify != NULL) {
    pthread_mutex_lock(&g_mem_map_mutex);
    /* The callback still needs the map's tables to withdraw its regions, so this comes before
       destroy. */
    if (g_mem_reg_map != NULL) notify_walk(map, USTK_MEM_MAP_NOTIFY_UNREGISTER);
    TAILQ_REMOVE(&g_maps, map, link);
    pthread_mutex_unlock(&g_mem_map_mutex);
  }
  destroy(map);
  *pmap = NULL;
}

/* ---- registrations ---- */

/* Tells every listed map about a run. Called with g_mem_map_mutex held. */
static int announce(int action, uint64_t vaddr, uint64_t len, uint64_t page_size) {
  struct ustk_mem_map *map;
  TAILQ_FOREACH(map, &g_maps, link) {
    /* The first error ends the round; maps earlier in the list have already been told and are not
       rolled back. */
    int rc = map->notify(map->context, map, action, vaddr, len, page_size);
    if (rc != 0) return rc;
  }
  return 0;
}

static int check_range(uint64_t vaddr, uint64_t len, const char *func) {
  if (!range_ok(vaddr, len)) {
    USTK_LOG_AT(USTK_LOG_ERROR, func, "invalid usermode virtual address %p\n", (void *)(uintptr_t)vaddr);
    return -EINVAL;
  }
  if ((vaddr & PAGE_MASK) != 0 || (len & PAGE_MASK) != 0) {
    USTK_LOG_AT(USTK_LOG_ERROR, func, "invalid %s parameters, vaddr=%p len=%ju\n", func,
                (void *)(uintptr_t)vaddr, (uintmax_t)len);
    return -EINVAL;
  }
  if (g_mem_reg_map == NULL) {
    USTK_LOG_AT(USTK_LOG_ERROR, func, "memory registration map is not set up\n");
    return -EINVAL;
  }
  return 0;
}

/* Changes the count of every page by delta and announces the runs of pages whose count crossed zero. */
static int change_counts(uint64_t vaddr, uint64_t len, uint64_t page_size, int action) {
  /* Collects neighbouring pages that crossed zero into one run. Registering four pages with counts
     0, 0, 1, 0 makes them 1, 1, 2, 1 and announces two runs: the first two pages, then the fourth.
     The third was already registered and splits them. */
  uint64_t run = vaddr, run_len = 0;
  for (uint64_t page = vaddr; page < vaddr + len; page += USTK_MEM_MAP_PAGE_SIZE) {
    uint64_t count = ustk_mem_map_translate(g_mem_reg_map, page);
    uint64_t next = action == USTK_MEM_MAP_NOTIFY_REGISTER ? count + 1 : count - 1;
    int rc = ustk_mem_map_set_translation(g_mem_reg_map, page, USTK_MEM_MAP_PAGE_SIZE, next);
    if (rc != 0) return rc;
    /* Registering looks at the count before the change, unregistering at the count after it: 0 to
       1 begins a registration and 1 to 0 ends it. */
    bool crossed = action == USTK_MEM_MAP_NOTIFY_REGISTER ? count == 0 : next == 0;
    if (crossed) {
      if (run_len == 0) run = page;
      run_len += USTK_MEM_MAP_PAGE_SIZE;
      continue;
    }
    if (run_len != 0) {
      rc = announce(action, run, run_len, page_size);
      if (rc != 0) return rc;
      run_len = 0;
    }
  }
  /* A run that reaches the end of the range has no later page to close it, so it is announced
     here. */
  return run_len != 0 ? announce(action, run, run_len, page_size) : 0;
}

int phtcp_mem_register(void *vaddr, size_t len, uint64_t page_size) {
  uint64_t va = (uint64_t)(uintptr_t)vaddr;
  int rc = check_range(va, len, __func__);
  if (rc != 0) return rc;
  pthread_mutex_lock(&g_mem_map_mutex);
  rc = change_counts(va, len, page_size, USTK_MEM_MAP_NOTIFY_REGISTER);
  pthread_mutex_unlock(&g_mem_map_mutex);
  return rc;
}

int phtcp_mem_unregister(void *vaddr, size_t len, uint64_t page_size) {
  uint64_t va = (uint64_t)(uintptr_t)vaddr;
  int rc = check_range(va, len, __func__);
  if (rc != 0) return rc;
  pthread_mutex_lock(&g_mem_map_mutex);
  /* Checks the whole range before any count changes. Decrementing a count of 0 would wrap to
     UINT64_MAX and leave the page looking registered; stopping halfway would leave the range
     partly unregistered. */
  for (uint64_t page = va; page < va + len; page += USTK_MEM_MAP_PAGE_SIZE) {
    if (ustk_mem_map_translate(g_mem_reg_map, page) == 0) {
      pthread_mutex_unlock(&g_mem_map_mutex);
      return -EINVAL;
    }
  }
  rc = change_counts(va, len, page_size, USTK_MEM_MAP_NOTIFY_UNREGISTER);
  pthread_mutex_unlock(&g_mem_map_mutex);
  return rc;
}

/* ---- the physical map ---- */

uint64_t phtcp_vtophys(const void *vaddr) {
  const struct ustk_mem_map *map = __atomic_load_n(&g_vtophys_map, __ATOMIC_ACQUIRE);
  if (map == NULL) return USTK_VTOPHYS_ERROR;
  uint64_t va = (uint64_t)(uintptr_t)vaddr;
  uint64_t paddr = ustk_mem_map_translate(map, va);
  /* Tested before the offset is added, since UINT64_MAX + 0x10 would wrap to 0xF and pass for an
     address. For a mapped page, the offset within 2 MiB is added: with 0x40000000 mapped to
     0x80000000, 0x40001234 gives 0x80001234. */
  if (paddr == USTK_VTOPHYS_ERROR) return USTK_VTOPHYS_ERROR;
  return paddr + (va & PAGE_MASK);
}

/* DPDK's device address of a page; a page never touched is read once so that it has a frame. */
static uint64_t page_iova(uint64_t page) {
  rte_iova_t iova = rte_mem_virt2iova((const void *)(uintptr_t)page);
  if (iova == 0 && page != 0) {
    (void)*(volatile const uint8_t *)(uintptr_t)page;
    iova = rte_mem_virt2iova((const void *)(uintptr_t)page);
  }
  return iova;
}

int phtcp_vtophys_notify(void *context, struct ustk_mem_map *map, int action, uint64_t vaddr, size_t len,
                         uint64_t page_size) {
  (void)context;
  if (!range_ok(vaddr, len)) {
    USTK_ERRLOG("invalid usermode virtual address %p\n", (void *)(uintptr_t)vaddr);
    return -EINVAL;
  }
  /* With the size unknown, addresses are looked up per 2 MiB, which assumes no contiguity beyond
     one map page. */
  uint64_t page_sz = page_size == 0 ? USTK_MEM_MAP_PAGE_SIZE : page_size;
  USTK_WARNLOG("vaddr %" PRIx64 " \tlen %zu \tpage_size 0x%" PRIx64 " \thugepage_sz 0x%" PRIx64 "\n", vaddr,
               len, page_size, page_sz);
  /* Map entries cover 2 MiB, so a smaller page, such as 4 KiB, could not be given an address of
     its own. */
  if (page_sz % USTK_MEM_MAP_PAGE_SIZE != 0) {
    USTK_ERRLOG("invalid %s page size for vaddr=%p len=%ju page_size=0x%" PRIx64 "\n", __func__,
                (void *)(uintptr_t)vaddr, (uintmax_t)len, page_size);
    return -EINVAL;
  }
  if (vaddr % page_sz != 0 || len % page_sz != 0) {
    USTK_ERRLOG("invalid %s parameters, vaddr=%p len=%ju\n", __func__, (void *)(uintptr_t)vaddr,
                (uintmax_t)len);
    return -EINVAL;
  }
  /* One lookup per page of page_sz. A 1 GiB page is physically contiguous, so a single address is
     enough and ustk_mem_map_set_translation derives its 512 entries in 2 MiB steps. */
  for (uint64_t page = vaddr; page < vaddr + len; page += page_sz) {
    int rc = 0;
    if (action == USTK_MEM_MAP_NOTIFY_REGISTER) {
      uint64_t paddr = page_iova(page);
      /* Tested before the alignment check; the bad address has all bits set and would otherwise be
         reported as misaligned. */
      if (paddr == RTE_BAD_IOVA) {
        USTK_ERRLOG("could not get phys addr for %p\n", (void *)(uintptr_t)page);
        return -EFAULT;
      }
      if (paddr % page_sz != 0) {
        USTK_ERRLOG("invalid paddr 0x%" PRIx64 " - must be %" PRIx64 " aligned\n", paddr, page_sz);
        return -EINVAL;
      }
      rc = ustk_mem_map_set_translation(map, page, page_sz, paddr);
    } else if (action == USTK_MEM_MAP_NOTIFY_UNREGISTER) {
      rc = ustk_mem_map_clear_translation(map, page, page_sz);
    }
    /* Pages handled before the failing one keep what was written to them. */
    if (rc != 0) return rc;
  }
  return 0;
}

void phtcp_vtophys_mem_event(enum rte_mem_event event, const void *addr, size_t len, void *arg) {
  (void)arg;
  if (event == RTE_MEM_EVENT_ALLOC) {
    phtcp_mem_register((void *)(uintptr_t)addr, len, 0);
    uint64_t cur = (uint64_t)(uintptr_t)addr, end = cur + len;
    while (cur < end) {
      struct rte_memseg *ms = rte_mem_virt2memseg((const void *)(uintptr_t)cur, NULL);
      /* A segment size of 0 would never advance cur, so the loop stops there, as it does where
         DPDK has no segment. */
      if (ms == NULL || ms->hugepage_sz == 0) break;
      /* Tells DPDK to keep the segment instead of giving it back to the system, since its device
         address may still be in use. Stepping by the segment's own size marks each one once: 4 MiB
         of 2 MiB pages takes two rounds. */
      ms->flags |= RTE_MEMSEG_FLAG_DO_NOT_FREE;
      cur += ms->hugepage_sz;
    }
  } else if (event == RTE_MEM_EVENT_FREE) {
    phtcp_mem_unregister((void *)(uintptr_t)addr, len, 0);
  }
}

int phtcp_mem_map_init(void) {
  pthread_mutex_lock(&g_mem_map_mutex);
  if (g_mem_reg_map == NULL) g_mem_reg_map = ustk_mem_map_alloc(0, NULL, NULL);
  bool ok = g_mem_reg_map != NULL;
  pthread_mutex_unlock(&g_mem_map_mutex);
  if (!ok) {
    USTK_ERRLOG("memory registration map allocation failed\n");
    return -1;
  }
  return 0;
}

static int register_dpdk_memory(const struct rte_memseg_list *msl, const struct rte_memseg *ms, size_t len,
                                void *arg) {
  (void)arg;
  /* Hands on the list's page size, so the callback can look up whole hugepages. A nonzero return
     would end DPDK's walk. */
  phtcp_mem_register(ms->addr, len, msl->page_sz);
  return 0;
}

int phtcp_vtophys_init(void) {
  if (__atomic_load_n(&g_vtophys_map, __ATOMIC_ACQUIRE) != NULL) return 0;
  if (g_mem_reg_map == NULL) {
    USTK_ERRLOG("memory registration map is not set up\n");
    return -1;
  }
  /* Creating the map replays what is already registered, so memory registered before this call
     gets its translations too. */
  struct ustk_mem_map *map = ustk_mem_map_alloc(USTK_VTOPHYS_ERROR, phtcp_vtophys_notify, NULL);
  if (map == NULL) {
    USTK_ERRLOG("vtophys map allocation failed\n");
    return -1;
  }
  /* Release pairs with the acquire load in phtcp_vtophys: a thread that sees the pointer sees a
     fully built map. */
  __atomic_store_n(&g_vtophys_map, map, __ATOMIC_RELEASE);
  /* No DPDK allocation can happen between the subscription and the walk: each segment is registered once. */
  rte_mcfg_mem_read_lock();
  int rc = rte_mem_event_callback_register("phtcp", phtcp_vtophys_mem_event, NULL);
  /* Missing event support counts as success, because memory that cannot change needs no events;
     the walk below still registers it. */
  if (rc != 0 && rte_errno == ENOTSUP) {
    USTK_NOTICELOG("DPDK offers no memory events: its memory is fixed at start-up\n");
    rc = 0;
  } else if (rc != 0) {
    USTK_ERRLOG("failed to register the DPDK memory event callback: %s\n", rte_strerror(rte_errno));
  }
  /* The thread_unsafe variant takes no lock of its own, which is right here because the memory
     read lock is already held. */
  if (rc == 0) rte_memseg_contig_walk_thread_unsafe(register_dpdk_memory, NULL);
  rte_mcfg_mem_read_unlock();
  return rc == 0 ? 0 : -1;
}
