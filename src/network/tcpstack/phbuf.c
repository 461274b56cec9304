/* phbuf's bottom level and its front door: the areas (hugepage files, or one anonymous mapping) ordered by
 * physical address and mapped at fixed addresses, the layout file, the 64 KiB page descriptors, set-up of
 * all levels, and the allocation, free and reference-count interface. */
#include <errno.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <numa.h>
#include <numaif.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include "network/tcpstack/phbuf_internal.h"

#define PHBUF_UNIT "phbuf"

#ifndef MAP_FIXED_NOREPLACE
#define MAP_FIXED_NOREPLACE 0x100000
#endif

/* The window's two halves must end below the 47-bit user address space. */
#define PHBUF_VA_END 0x800000000000UL
#define PHBUF_TOTAL_MAX ((PHBUF_VA_END - PHBUF_VA_BASE) / 2)
#define PHBUF_ANON_AREA_SIZE PHBUF_TOTAL_UNIT
#define PHBUF_AREA_FILE_PREFIX "phbuf_"
#define PHBUF_MAX_NUMA_NODES 1024

/* A set-up step refused the arguments (phbuf_init answers -1) rather than failed (-2). */
#define PHBUF_SETUP_REFUSED (-3)

phbuf_calloc_fn phbuf_meta_calloc = calloc;

uint64_t DEFAULT_HP_SIZE_TOTAL;
struct phbuf_hp_conf g_hp_conf;
struct phbuf_hugepage *g_hugepages;

static struct phbuf_page *g_page_descs;
/* Some area could not be mapped at its place in the window: lookups outside it must scan the table. */
static bool g_area_displaced;
static bool g_anon_mapped;
static bool g_phbuf_ready;

void phbuf_panic(const char *unit, int line, const char *condition) {
  fprintf(stderr, "PANIC: %s: %d: ", unit, line);
  fprintf(stderr, "assertion failed %s:%d: %s\n", unit, line, condition);
  abort();
}

uint64_t phbuf_virt2phy(const void *addr) {
  long psize = sysconf(_SC_PAGESIZE);
  int fd = open("/proc/self/pagemap", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return UINT64_MAX;
  uint64_t entry = 0;
  ssize_t n = pread(fd, &entry, sizeof(entry), (off_t)((uintptr_t)addr / psize * sizeof(entry)));
  close(fd);
  if (n != (ssize_t)sizeof(entry)) return UINT64_MAX;
  uint64_t frame = entry & ((1ULL << 55) - 1);
  if (frame == 0) return UINT64_MAX;
  return frame * psize + (uintptr_t)addr % psize;
}

/* mmap at exactly addr or not at all (kernels before MAP_FIXED_NOREPLACE treat it as a hint). */
static void *map_exact(uint64_t addr, uint64_t len, int flags, int fd) {
  void *p = mmap((void *)addr, len, PROT_READ | PROT_WRITE, flags | MAP_FIXED_NOREPLACE, fd, 0);
  if (p != MAP_FAILED && (uint64_t)p != addr) {
    munmap(p, len);
    errno = EEXIST;
    return MAP_FAILED;
  }
  return p;
}

/* ---- NUMA preference while the areas are faulted in ---- */

struct saved_policy {
  int mode;
  unsigned long mask[PHBUF_MAX_NUMA_NODES / (8 * sizeof(unsigned long))];
};

static bool policy_prefer(int node, struct saved_policy *saved) {
  if (node < 0) return false;
  if (node >= PHBUF_MAX_NUMA_NODES) {
    fprintf(stderr, "phbuf: NUMA node %d out of range, not preferred\n", node);
    return false;
  }
  memset(saved, 0, sizeof(*saved));
  if (get_mempolicy(&saved->mode, saved->mask, PHBUF_MAX_NUMA_NODES, NULL, 0) != 0) saved->mode = 0;
  unsigned long mask[PHBUF_MAX_NUMA_NODES / (8 * sizeof(unsigned long))] = {0};
  mask[node / (8 * sizeof(unsigned long))] |= 1UL << (node % (8 * sizeof(unsigned long)));
  if (set_mempolicy(MPOL_PREFERRED, mask, PHBUF_MAX_NUMA_NODES + 1) != 0) {
    fprintf(stderr, "phbuf: cannot prefer NUMA node %d, err:%s\n", node, strerror(errno));
  }
  return true;
}

static void policy_restore(const struct saved_policy *saved) {
  if (saved->mode != MPOL_DEFAULT && set_mempolicy(saved->mode, saved->mask, PHBUF_MAX_NUMA_NODES + 1) == 0) {
    return;
  }
  numa_set_localalloc();
}

/* ---- area set-up ---- */

static int probe_area_size(const char *dir, uint64_t *size) {
  struct statfs st;
  if (statfs(dir, &st) != 0) {
    fprintf(stderr, "phbuf: cannot read hugepage directory %s, err:%s\n", dir, strerror(errno));
    return -1;
  }
  if ((unsigned long)st.f_type != HUGETLBFS_MAGIC) {
    fprintf(stderr, "phbuf: %s is not a hugetlbfs mount\n", dir);
    return -1;
  }
  uint64_t bsize = (uint64_t)st.f_bsize;
  if (bsize < PHBUF_PAGE_SIZE || (bsize & (bsize - 1)) != 0) {
    fprintf(stderr, "phbuf: hugepage size %lu of %s is not a power of two of at least 64 KiB\n", bsize, dir);
    return -1;
  }
  *size = bsize;
  return 0;
}

static int cmp_phys(const void *a, const void *b) {
  const struct phbuf_hugepage *x = a, *y = b;
  return x->phys < y->phys ? -1 : x->phys > y->phys ? 1 : 0;
}

/* Maps one sorted area at its place in the final window. When that place is taken, the area goes wherever
 * the kernel puts it (hugetlbfs aligns it to its page size) and, not being virtually next to its physical
 * neighbours, becomes a segment of its own: no span may cross it. */
static int map_final_area(struct phbuf_hugepage *hp, uint64_t target) {
  uint64_t size = g_hp_conf.size;
  int fd = open(hp->path, O_RDWR | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    fprintf(stderr, "phbuf: cannot open %s, err:%s\n", hp->path, strerror(errno));
    return -1;
  }
  void *p = map_exact(target, size, MAP_SHARED | MAP_POPULATE, fd);
  if (p == MAP_FAILED && errno == EEXIST) {
    fprintf(stderr, "phbuf: 0x%lx is taken; %s is mapped outside the window\n", target, hp->path);
    p = mmap(NULL, size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, fd, 0);
    if (p != MAP_FAILED) g_area_displaced = true;
  }
  int err = errno;
  close(fd);
  if (p == MAP_FAILED) {
    fprintf(stderr, "phbuf: cannot map %s, err:%s\n", hp->path, strerror(err));
    return -1;
  }
  hp->virt = (uint64_t)p;
  if (hp->virt % size != 0) {
    fprintf(stderr, "phbuf: %s mapped at 0x%lx, not aligned to its page size\n", hp->path, hp->virt);
    return -1;
  }
  return 0;
}

/* All len bytes, through interruptions and short transfers: 0, or -1 with errno (ENODATA for an early end
 * of the file). */
static int transfer_all(int fd, void *buf, size_t len, bool writing) {
  char *p = buf;
  while (len > 0) {
    ssize_t n = writing ? write(fd, p, len) : read(fd, p, len);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = writing ? EIO : ENODATA;
      return -1;
    }
    p += n;
    len -= (size_t)n;
  }
  return 0;
}

static int write_all(int fd, const void *buf, size_t len) { return transfer_all(fd, (void *)buf, len, true); }
static int read_all(int fd, void *buf, size_t len) { return transfer_all(fd, buf, len, false); }

/* The layout file: the header, then cnt records, for processes that attach to the areas. Truncated first,
 * so no records of an earlier, larger layout follow the new ones. */
static int write_conf(const char *conf_path) {
  int fd = open(conf_path, O_CREAT | O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    fprintf(stderr, "failed to create phbuf config, err:%s\n", strerror(errno));
    return -1;
  }
  int rc = 0;
  if (write_all(fd, &g_hp_conf, sizeof(g_hp_conf)) != 0) {
    fprintf(stderr, "failed to write phbuf hdr, err:%s\n", strerror(errno));
    rc = -1;
  } else if (write_all(fd, g_hugepages, sizeof(*g_hugepages) * g_hp_conf.cnt) != 0) {
    fprintf(stderr, "failed to write phbuf data, err:%s\n", strerror(errno));
    rc = -1;
  }
  close(fd);
  return rc;
}

/* The zeroed table of cnt areas of size bytes, described in g_hp_conf. */
static int alloc_area_table(uint16_t cnt, uint64_t size) {
  g_hp_conf.cnt = cnt;
  g_hp_conf.size = size;
  g_hugepages = phbuf_meta_calloc(cnt, sizeof(*g_hugepages));
  if (g_hugepages == NULL) return -1;
  g_hp_conf.hugepages = (uint64_t)(uintptr_t)g_hugepages;
  return 0;
}

static int phys_create(const char *dir, const char *conf_path) {
  uint64_t total = DEFAULT_HP_SIZE_TOTAL, size = 0;
  if (probe_area_size(dir, &size) != 0) return -1;
  if (total % size != 0 || total / size > UINT16_MAX) {
    fprintf(stderr, "phbuf: total %lu does not divide into at most %u areas of %lu bytes\n", total,
            UINT16_MAX, size);
    return PHBUF_SETUP_REFUSED;
  }
  uint16_t cnt = (uint16_t)(total / size);
  if (alloc_area_table(cnt, size) != 0) return -1;
  for (uint16_t i = 0; i < cnt; i++) {
    int n =
        snprintf(g_hugepages[i].path, sizeof(g_hugepages[i].path), "%s/%s%d", dir, PHBUF_AREA_FILE_PREFIX, i);
    /* A cut name would make several areas share one file, and so the same memory. */
    if (n < 0 || (size_t)n >= sizeof(g_hugepages[i].path)) {
      fprintf(stderr, "phbuf: hugepage directory %s is too long for area file names\n", dir);
      return -1;
    }
  }
  volatile int probe = 0;
  if (phbuf_virt2phy((const void *)&probe) == UINT64_MAX) {
    fprintf(stderr, "phbuf: cannot read physical addresses from /proc/self/pagemap\n");
    return -1;
  }

  struct saved_policy saved;
  bool policy_changed = policy_prefer(g_hp_conf.node, &saved);
  int rc = 0;
  for (uint16_t i = 0; i < cnt && rc == 0; i++) {
    struct phbuf_hugepage *hp = &g_hugepages[i];
    int fd = open(hp->path, O_CREAT | O_RDWR | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      fprintf(stderr, "phbuf: cannot create %s, err:%s\n", hp->path, strerror(errno));
      rc = -1;
      break;
    }
    void *p = mmap((void *)(PHBUF_VA_BASE + i * size), size, PROT_READ | PROT_WRITE,
                   MAP_SHARED | MAP_POPULATE, fd, 0);
    int err = errno;
    close(fd);
    if (p == MAP_FAILED) {
      fprintf(stderr, "phbuf: cannot map %s, err:%s\n", hp->path, strerror(err));
      rc = -1;
      break;
    }
    hp->tmp_virt = (uint64_t)p;
    hp->phys = phbuf_virt2phy(p);
    if (hp->phys == UINT64_MAX) {
      fprintf(stderr, "phbuf: no physical address for %s\n", hp->path);
      rc = -1;
    }
  }
  if (rc == 0) {
    qsort(g_hugepages, cnt, sizeof(*g_hugepages), cmp_phys);
    for (uint16_t i = 0; i < cnt && rc == 0; i++) {
      g_hugepages[i].index = i;
      rc = map_final_area(&g_hugepages[i], PHBUF_VA_BASE + total + i * size);
    }
  }
  for (uint16_t i = 0; i < cnt; i++) {
    if (g_hugepages[i].tmp_virt != 0) munmap((void *)g_hugepages[i].tmp_virt, size);
    g_hugepages[i].tmp_virt = 0;
  }
  if (policy_changed) policy_restore(&saved);
  if (rc != 0) return rc;
  return write_conf(conf_path);
}

static int phys_anon(void) {
  uint64_t total = DEFAULT_HP_SIZE_TOTAL, size = PHBUF_ANON_AREA_SIZE;
  uint16_t cnt = (uint16_t)(total / size);
  if (alloc_area_table(cnt, size) != 0) return -1;
  uint64_t base = PHBUF_VA_BASE + total;
  void *p = map_exact(base, total, MAP_SHARED | MAP_ANONYMOUS | MAP_NORESERVE, -1);
  if (p == MAP_FAILED) {
    fprintf(stderr, "phbuf: cannot map %lu anonymous bytes at 0x%lx, err:%s\n", total, base, strerror(errno));
    return -1;
  }
  g_anon_mapped = true;
  for (uint16_t i = 0; i < cnt; i++) {
    g_hugepages[i].index = i;
    g_hugepages[i].virt = base + i * size;
    g_hugepages[i].phys = g_hugepages[i].virt;
  }
  return 0;
}

/* Maps the areas that the process which wrote the layout file created, at the same addresses. The records
 * become this process's area table, so translations work; no spans are made, so nothing is allocated. */
static int phys_attach(const char *conf_path) {
  uint64_t total = DEFAULT_HP_SIZE_TOTAL;
  int fd = open(conf_path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    fprintf(stderr, "failed to open zconf:%s, err:%s\n", conf_path, strerror(errno));
    return -1;
  }
  struct phbuf_hp_conf hdr;
  if (read_all(fd, &hdr, sizeof(hdr)) != 0) {
    fprintf(stderr, "failed to read zconf:%s, err:%s\n", conf_path, strerror(errno));
    close(fd);
    return -1;
  }
  if (hdr.cnt == 0 || hdr.size < PHBUF_PAGE_SIZE || hdr.size > total || (hdr.size & (hdr.size - 1)) != 0 ||
      hdr.size * hdr.cnt != total) {
    fprintf(stderr, "phbuf: zconf:%s describes %u areas of %lu bytes, not %lu bytes\n", conf_path, hdr.cnt,
            hdr.size, total);
    close(fd);
    return -1;
  }
  g_hp_conf.node = hdr.node;
  if (alloc_area_table(hdr.cnt, hdr.size) != 0) {
    close(fd);
    return -1;
  }
  int rc = read_all(fd, g_hugepages, sizeof(*g_hugepages) * hdr.cnt);
  if (rc != 0) fprintf(stderr, "failed to read zconf:%s data, err:%s\n", conf_path, strerror(errno));
  close(fd);
  if (rc != 0) return -1;

  for (uint16_t i = 0; i < hdr.cnt; i++) {
    struct phbuf_hugepage *hp = &g_hugepages[i];
    uint64_t virt = hp->virt;
    hp->virt = 0; /* not ours until mapped */
    hp->tmp_virt = 0;
    hp->index = i;
    if (memchr(hp->path, '\0', sizeof(hp->path)) == NULL || virt == 0 || virt % hdr.size != 0 ||
        hp->phys % hdr.size != 0) {
      hp->path[sizeof(hp->path) - 1] = '\0';
      fprintf(stderr, "phbuf: zconf:%s record %u is malformed\n", conf_path, i);
      return -1;
    }
    fd = open(hp->path, O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      fprintf(stderr, "failed to open phbuf:%s, err:%s\n", hp->path, strerror(errno));
      return -1;
    }
    struct stat st;
    int err = fstat(fd, &st) != 0 ? errno : (uint64_t)st.st_size != hdr.size ? EINVAL : 0;
    if (err != 0) {
      fprintf(stderr, "failed to get phbuf:%s size, err:%s\n", hp->path, strerror(err));
      close(fd);
      return -1;
    }
    void *p = map_exact(virt, hdr.size, MAP_SHARED, fd);
    err = errno;
    close(fd);
    if (p == MAP_FAILED) {
      fprintf(stderr, "failed to map phbuf:%s, err:%s\n", hp->path, strerror(err));
      return -1;
    }
    hp->virt = virt;
    if (virt < PHBUF_VA_BASE + total || virt >= PHBUF_VA_BASE + 2 * total ||
        virt != PHBUF_VA_BASE + total + i * hdr.size) {
      g_area_displaced = true;
    }
  }
  return 0;
}

int phbuf_phys_init(uint32_t flags, const char *dir, const char *conf_path, int numa_node) {
  g_hp_conf.node = (int16_t)(numa_node < 0 || numa_node > INT16_MAX ? -1 : numa_node);
  if (flags & PHBUF_INIT_ATTACH) return phys_attach(conf_path);
  if (flags & PHBUF_INIT_ANON) return phys_anon();
  return phys_create(dir, conf_path);
}

/* ---- pages ---- */

int phbuf_page_init(void) {
  uint64_t npages = DEFAULT_HP_SIZE_TOTAL >> PHBUF_PAGE_SHIFT;
  uint64_t per_area = g_hp_conf.size >> PHBUF_PAGE_SHIFT;
  g_page_descs = phbuf_meta_calloc(npages, sizeof(*g_page_descs));
  if (g_page_descs == NULL) return -1;
  for (uint64_t a = 0; a < g_hp_conf.cnt; a++) {
    for (uint64_t p = 0; p < per_area; p++) {
      uint64_t no = a * per_area + p;
      if (no >= npages) return -1;
      struct phbuf_page *page = &g_page_descs[no];
      page->index = (uint32_t)no;
      page->virt = g_hugepages[a].virt + (p << PHBUF_PAGE_SHIFT);
      page->phys = g_hugepages[a].phys + (p << PHBUF_PAGE_SHIFT);
      __g_cache_map->pages[no] = page;
    }
  }
  __g_cache_map->total_pages = (uint32_t)(g_hp_conf.cnt * per_area);
  __g_cache_map->free_pages = __g_cache_map->total_pages;
  return 0;
}

struct phbuf_page *phbuf_page_get(const void *addr, uint32_t *page_no) {
  if (g_hugepages == NULL || __g_cache_map == NULL || g_page_descs == NULL) return NULL;
  uint64_t a = (uint64_t)(uintptr_t)addr, size = g_hp_conf.size, total = DEFAULT_HP_SIZE_TOTAL;
  uint64_t area_virt = a & ~(size - 1);
  uint64_t window = PHBUF_VA_BASE + total;
  int64_t pos = -1;
  if (a >= window && a - window < total) {
    uint64_t i = (a - window) / size;
    if (g_hugepages[i].virt == area_virt) pos = (int64_t)i;
  }
  if (pos < 0 && g_area_displaced) {
    for (uint16_t i = 0; i < g_hp_conf.cnt; i++) {
      if (g_hugepages[i].virt == area_virt) {
        pos = i;
        break;
      }
    }
  }
  if (pos < 0) return NULL;
  uint64_t no = (uint64_t)pos * (size >> PHBUF_PAGE_SHIFT) + ((a - area_virt) >> PHBUF_PAGE_SHIFT);
  if (page_no != NULL) *page_no = (uint32_t)no;
  return __g_cache_map->pages[no];
}

uint64_t phbuf_get_phy(const void *addr) {
  struct phbuf_page *page = phbuf_page_get(addr, NULL);
  if (page == NULL) return 0;
  return page->phys + ((uint64_t)(uintptr_t)addr - page->virt);
}

bool is_phbuf_mem(const void *addr, size_t len) {
  if (addr == NULL || len == 0) return false;
  uint64_t a = (uint64_t)(uintptr_t)addr, total = DEFAULT_HP_SIZE_TOTAL;
  uint64_t lo = PHBUF_VA_BASE + total, hi = PHBUF_VA_BASE + 2 * total;
  return a >= lo && a < hi && len - 1 < hi - a;
}

int phbuf_get_mem_cnt(void) { return g_hp_conf.cnt; }

int phbuf_get_mem_layout(struct phbuf_mem_area *out, int n, uint64_t *area_size) {
  if (out == NULL || area_size == NULL || n <= 0 || n > g_hp_conf.cnt) return -1;
  for (int i = 0; i < n; i++) {
    out[i].virt = g_hugepages[i].virt;
    out[i].phys = g_hugepages[i].phys;
  }
  *area_size = g_hp_conf.size;
  return 0;
}

/* ---- set-up and its undoing ---- */

static void release_all(void) {
  phbuf_cache_map_release();
  free(g_page_descs);
  g_page_descs = NULL;
  if (g_hugepages != NULL) {
    for (uint16_t i = 0; i < g_hp_conf.cnt; i++) {
      if (g_hugepages[i].tmp_virt != 0) munmap((void *)g_hugepages[i].tmp_virt, g_hp_conf.size);
      if (!g_anon_mapped && g_hugepages[i].virt != 0) munmap((void *)g_hugepages[i].virt, g_hp_conf.size);
    }
  }
  if (g_anon_mapped) munmap((void *)(PHBUF_VA_BASE + DEFAULT_HP_SIZE_TOTAL), DEFAULT_HP_SIZE_TOTAL);
  g_anon_mapped = false;
  g_area_displaced = false;
  free(g_hugepages);
  g_hugepages = NULL;
  memset(&g_hp_conf, 0, sizeof(g_hp_conf));
  DEFAULT_HP_SIZE_TOTAL = 0;
}

static int out_of_memory(void) {
  fprintf(stderr, "phbuf: out of memory while setting up\n");
  return -1;
}

/* Every level after the argument checks; the area step reports its own failures. */
static int setup_levels(uint32_t flags, const char *dir, const char *conf_path, int numa_node) {
  __g_cache_map = phbuf_cache_map_alloc(DEFAULT_HP_SIZE_TOTAL >> PHBUF_PAGE_SHIFT);
  if (__g_cache_map == NULL) return out_of_memory();
  int rc = phbuf_phys_init(flags, dir, conf_path, numa_node);
  if (rc != 0) return rc;
  if (phbuf_page_init() != 0) return out_of_memory();
  if (flags & PHBUF_INIT_ATTACH) {
    __g_cache_map->free_pages = 0; /* no spans: this process only translates */
  } else if (phbuf_span_init() != 0) {
    return out_of_memory();
  }
  phbuf_size_map_init();
  phbuf_central_cache_init();
  if (phbuf_thread_cache_stats_init() != 0) {
    fprintf(stderr, "phbuf: cannot set up the thread caches\n");
    return -1;
  }
  return 0;
}

int phbuf_init(uint32_t flags, uint64_t total, const char *dir, const char *conf_path, int numa_node) {
  if ((flags & ~(PHBUF_INIT_ATTACH | PHBUF_INIT_ANON)) != 0 ||
      (flags & (PHBUF_INIT_ATTACH | PHBUF_INIT_ANON)) == (PHBUF_INIT_ATTACH | PHBUF_INIT_ANON)) {
    fprintf(stderr, "phbuf: unknown or conflicting flags 0x%x\n", flags);
    return -1;
  }
  if (total == 0 || total % PHBUF_TOTAL_UNIT != 0 || total > PHBUF_TOTAL_MAX) {
    fprintf(stderr, "phbuf: total %lu is not a multiple of 1 GiB between 1 GiB and %lu\n", total,
            PHBUF_TOTAL_MAX);
    return -1;
  }
  if (g_phbuf_ready) {
    fprintf(stderr, "phbuf: already set up\n");
    return -2;
  }
  if (dir == NULL) dir = PHBUF_DEFAULT_HUGEPAGE_DIR;
  if (conf_path == NULL) conf_path = PHBUF_DEFAULT_CONF_PATH;

  DEFAULT_HP_SIZE_TOTAL = total;
  int rc = setup_levels(flags, dir, conf_path, numa_node);
  if (rc != 0) {
    release_all();
    return rc == PHBUF_SETUP_REFUSED ? -1 : -2;
  }
  g_phbuf_ready = true;
  return 0;
}

/* ---- allocation interface ---- */

static void *large_alloc(uint64_t size, uint32_t flags) {
  struct phbuf_span *span = phbuf_page_heap_get(&size);
  if (span == NULL) return NULL;
  uint32_t *refcnt = phbuf_meta_calloc(1, sizeof(*refcnt));
  if (refcnt == NULL) {
    phbuf_page_heap_put(span);
    return NULL;
  }
  span->flags = flags;
  span->size = (uint32_t)size;
  span->total = span->free = 1;
  span->refcnt = refcnt;
  return (void *)(uintptr_t)phbuf_span_virt(span);
}

void *phbuf_malloc(size_t size) { return phbuf_malloc_flags(size, 0); }

void *phbuf_malloc_flags(size_t size, uint32_t flags) {
  if (size == 0 || size > PHBUF_LARGE_MAX || (flags & ~PHBUF_MALLOC_PERMANENT) != 0) return NULL;
  if (!g_phbuf_ready) return NULL;
  if (size > PHBUF_SMALL_MAX) return large_alloc(size, flags);
  if (flags != 0) return NULL;
  return phbuf_tc_alloc(size);
}

void phbuf_free(void *addr) {
  struct phbuf_page *page = phbuf_page_get(addr, NULL);
  PHBUF_ASSERT(page != NULL);
  struct phbuf_span *span = page->span;
  PHBUF_ASSERT(span != NULL);
  PHBUF_ASSERT(span->status != SPAN_IN_PAGE_HEAP);
  if (span->status == SPAN_IN_CENTRAL_CACHE) {
    PHBUF_ASSERT(span->flags == 0);
    phbuf_tc_free(addr, span);
    return;
  }
  uint64_t start = phbuf_span_virt(span);
  PHBUF_ASSERT((uint64_t)addr == start);
  if (span->flags & PHBUF_MALLOC_PERMANENT) return;
  phbuf_page_heap_put(span);
}

/* The span holding a live allocation at addr, or null. */
static struct phbuf_span *live_span_of(const void *addr) {
  struct phbuf_page *page = phbuf_page_get(addr, NULL);
  if (page == NULL) return NULL;
  struct phbuf_span *span = page->span;
  if (span == NULL || (span->status != SPAN_IN_USE && span->status != SPAN_IN_CENTRAL_CACHE)) return NULL;
  if (span->total == 0 || span->size == 0 || span->refcnt == NULL) return NULL;
  return span;
}

static uint32_t *refcnt_of(const void *addr) {
  struct phbuf_span *span = live_span_of(addr);
  if (span == NULL) return NULL;
  uint64_t index = ((uint64_t)(uintptr_t)addr - phbuf_span_virt(span)) / span->size;
  if (index >= span->total) return NULL;
  return &span->refcnt[index];
}

uint32_t phbuf_get_refcnt(const void *addr) {
  uint32_t *count = refcnt_of(addr);
  return count == NULL ? PHBUF_REFCNT_INVALID : *count;
}

uint32_t phbuf_add_refcnt(const void *addr) {
  uint32_t *count = refcnt_of(addr);
  if (count == NULL || *count >= PHBUF_REFCNT_INVALID - 1) return PHBUF_REFCNT_INVALID;
  return ++*count;
}

uint32_t phbuf_dec_refcnt(const void *addr) {
  uint32_t *count = refcnt_of(addr);
  if (count == NULL || *count == 0) return PHBUF_REFCNT_INVALID;
  return --*count;
}

void *phbuf_addr_aligned(const void *addr) {
  struct phbuf_span *span = live_span_of(addr);
  if (span == NULL) return NULL;
  uint64_t start = phbuf_span_virt(span);
  uint64_t a = (uint64_t)(uintptr_t)addr;
  return (void *)(uintptr_t)(start + span->size * ((a - start) / span->size));
}

/* ---- diagnostics ---- */

void phbuf_hp_info_dump(void) {
  fprintf(stderr, "phbuf_hp_info_dump\n");
  fprintf(stderr, "hugepage size: %lu, cnt: %d, node: %d\n", g_hp_conf.size, g_hp_conf.cnt, g_hp_conf.node);
  for (int i = 0; i < g_hp_conf.cnt; i++) {
    fprintf(stderr, "hugepage[%d]:\n", i);
    fprintf(stderr, "\tvirt addr: 0x%lx\n", g_hugepages[i].virt);
    fprintf(stderr, "\tphys addr: 0x%lx\n", g_hugepages[i].phys);
    fprintf(stderr, "\tfile path: %s\n", g_hugepages[i].path);
  }
}

void phbuf_page_info_dump(void) {
  fprintf(stderr, "phbuf_page_info_dump\n");
  if (__g_cache_map == NULL) return;
  for (uint32_t i = 0; i < __g_cache_map->total_pages; i++) {
    struct phbuf_page *page = __g_cache_map->pages[i];
    fprintf(stderr, "page[%d] phys addr: 0x%lx virt addr: 0x%lx\n", (int)i, page->phys, page->virt);
  }
  phbuf_spin_lock(&__g_cache_map->stats_lock);
  uint64_t free_pages = __g_cache_map->free_pages;
  phbuf_spin_unlock(&__g_cache_map->stats_lock);
  fprintf(stderr, "total page cnt: %lu, free: %lu\n", (uint64_t)__g_cache_map->total_pages, free_pages);
}
