/* phbuf over DPDK: bring-up, external memory and DMA mappings, packet pools in phbuf memory. */
#define ALLOW_EXPERIMENTAL_API /* rte_dev_dma_map */
#include "network/tcpstack/ustk_phbuf.h"

#include <errno.h>
#include <inttypes.h>
#include <rte_dev.h>
#include <rte_errno.h>
#include <rte_ethdev.h>
#include <rte_lcore.h>
#include <rte_mbuf.h>
#include <rte_mempool.h>
#include <rte_spinlock.h>
#include <stdbool.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "network/tcpstack/dpdk_ext.h"
#include "network/tcpstack/log.h"
#include "network/tcpstack/phbuf.h"
#include "network/tcpstack/ustk_vtophys.h"

/* Binds phbuf memory to DPDK in two start-up steps and then hands out buffers from it.
   phtcp_phbuf_init brings the memory up and announces its areas; phtcp_phbuf_post_init reads the
   same layout again, groups the areas into runs, and registers and DMA-maps each run.
   phtcp_phbuf_mempool_create builds pools in that memory and enters them in g_phbuf_mp, the table
   phtcp_phbuf_free consults through phbuf_get_mbuf to tell a packet buffer from a plain
   allocation. Writers of the table hold a spinlock, readers take none. The ext functions stand
   apart: they act on memory the caller supplies and keep no state here. */
phtcp_dev_dma_map_fn phtcp_dev_dma_map = rte_dev_dma_map;

/* ---- packet-pool registry ---- */

#define PHBUF_MEMPOOL_NAME_SIZE 32

struct phbuf_mempool_entry {
  uint32_t length;   /* bytes of phbuf memory under the pool */
  uint32_t elt_size; /* header + element + trailer */
  uint32_t hdr_size; /* offset of the rte_mbuf in its element */
  uint64_t base;
  uint32_t reserved;
  char name[PHBUF_MEMPOOL_NAME_SIZE];
};

/* Entries below the count are complete and never change: readers take the count with acquire. */
static struct phbuf_mempool_entry g_phbuf_mp[PHBUF_MEMPOOL_MAX];
static rte_spinlock_t g_phbuf_mp_lock = RTE_SPINLOCK_INITIALIZER;
static int32_t g_phbuf_mp_cnt;

int phbuf_mempool_add(uint64_t base, uint32_t length, uint32_t elt_size, uint32_t hdr_size, uint32_t reserved,
                      const char *name) {
  /* phbuf_get_mbuf divides by elt_size, so a zero must never reach the table. */
  if (elt_size == 0) return -1;
  rte_spinlock_lock(&g_phbuf_mp_lock);
  int32_t n = g_phbuf_mp_cnt;
  if (n >= PHBUF_MEMPOOL_MAX) {
    rte_spinlock_unlock(&g_phbuf_mp_lock);
    USTK_ERRLOG("phbuf pool registry is full, pool %s refused\n", name != NULL ? name : "");
    return -1;
  }
  struct phbuf_mempool_entry *e = &g_phbuf_mp[n];
  e->base = base;
  e->length = length;
  e->elt_size = elt_size;
  e->hdr_size = hdr_size;
  e->reserved = reserved;
  /* Longer names are cut to 31 characters plus the terminator; lookups go by address, so a cut or
     repeated name does no harm to them. */
  snprintf(e->name, sizeof(e->name), "%s", name != NULL ? name : "");
  /* The count goes up only after every field is written. Raised earlier, a reader that takes no
     lock could match a half-filled entry and compute a wrong packet buffer from it. */
  __atomic_store_n(&g_phbuf_mp_cnt, n + 1, __ATOMIC_RELEASE);
  rte_spinlock_unlock(&g_phbuf_mp_lock);
  /* Reading e after the unlock is fine because a published entry is not written again. */
  USTK_NOTICELOG("phbuf add pool %s: addr:%p, length:%u\n", e->name, (void *)(uintptr_t)base, length);
  return 0;
}

struct rte_mbuf *phbuf_get_mbuf(const void *addr) {
  uint64_t a = (uint64_t)(uintptr_t)addr;
  int32_t n = __atomic_load_n(&g_phbuf_mp_cnt, __ATOMIC_ACQUIRE);
  for (int32_t i = 0; i < n; i++) {
    const struct phbuf_mempool_entry *e = &g_phbuf_mp[i];
    /* Testing the lower bound first keeps the unsigned subtraction from wrapping, and comparing an
       offset avoids forming base + length. The end is exclusive: with length 4096, offset 4095
       matches and 4096 does not. */
    if (a >= e->base && a - e->base < e->length) {
      /* The absolute address is rounded down, not the offset within the pool, so this holds only
         while elements start at multiples of elt_size. With elt_size 2368 and hdr_size 64, address
         2368500 rounds to 2368000 and yields 2368064. */
      return (struct rte_mbuf *)(uintptr_t)(a / e->elt_size * e->elt_size + e->hdr_size);
    }
  }
  return NULL;
}

/* ---- bring-up ---- */

/* The NUMA socket of the first port, -1 when there is none or it is unknown. */
static int first_port_socket(void) {
  uint16_t port;
  /* The body returns on its first pass, so later ports have no say. */
  RTE_ETH_FOREACH_DEV(port) { return rte_eth_dev_socket_id(port); }
  return -1;
}

static int read_layout(struct phbuf_mem_area *areas, int *cnt, uint64_t *area_size) {
  *cnt = phbuf_get_mem_cnt();
  /* Callers pass arrays of RTE_PHBUF_MEM_MAX entries; a larger count has to be refused before the
     layout is written into them. */
  if (*cnt < 1 || *cnt > RTE_PHBUF_MEM_MAX) {
    USTK_ERRLOG("phbuf has %d areas, 1 to %d can be used\n", *cnt, RTE_PHBUF_MEM_MAX);
    return -1;
  }
  return phbuf_get_mem_layout(areas, *cnt, area_size);
}

int phtcp_phbuf_init(uint64_t total, const char *dir) {
  /* The registry starts empty here, so pools may only be created after this call: an entry added
     before it would be forgotten. */
  rte_spinlock_init(&g_phbuf_mp_lock);
  memset(g_phbuf_mp, 0, sizeof(g_phbuf_mp));
  __atomic_store_n(&g_phbuf_mp_cnt, 0, __ATOMIC_RELEASE);

  /* Without hugepages DPDK runs IOVA-as-VA, and so does phbuf's anonymous backing. */
  uint32_t flags = rte_eal_has_hugepages() ? 0 : PHBUF_INIT_ANON;
  if (phbuf_init(flags, total, dir, NULL, first_port_socket()) != 0) {
    USTK_ERRLOG("failed to init phbuf, total:%" PRIu64 "\n", total);
    return -1;
  }
  struct phbuf_mem_area areas[RTE_PHBUF_MEM_MAX];
  uint64_t area_size;
  int cnt;
  if (read_layout(areas, &cnt, &area_size) != 0) return -1;
  for (int i = 0; i < cnt; i++) {
    if (rte_eal_register_phbuf_mem(areas[i].virt) != 0) return -1;
  }
  /* Evaluation stops at the first failure, so the second map is created only once the first
     exists. */
  if (phtcp_mem_map_init() != 0 || phtcp_vtophys_init() != 0) return -1;
  return 0;
}

static struct rte_device *port_device(uint16_t port) {
  struct rte_eth_dev_info info;
  if (rte_eth_dev_info_get(port, &info) != 0) return NULL;
  return info.device;
}

/* Maps one run of areas on every port the filter lets through. */
static int map_on_ports(uint64_t virt, uint64_t iova, uint64_t len, const char *filter) {
  uint16_t port;
  RTE_ETH_FOREACH_DEV(port) {
    struct rte_device *dev = port_device(port);
    if (dev == NULL) {
      USTK_ERRLOG("failed to get ether dev <port:%d>\n", port);
      return -1;
    }
    const char *name = rte_dev_name(dev);
    /* The device name is looked for inside the filter, not the other way round, so one string can
       list several devices with any separator: "dev_a,dev_b" lets both dev_a and dev_b through. */
    if (filter != NULL && strstr(filter, name) == NULL) {
      USTK_NOTICELOG("pci device %s isn't in the white list, ignore it.\n", name);
      continue;
    }
    /* Cleared so that an ENOTSUP seen below stems from this call and not from an earlier one. */
    rte_errno = 0;
    if (phtcp_dev_dma_map(dev, (void *)(uintptr_t)virt, iova, len) < 0) {
      if (rte_errno == ENOTSUP) {
        USTK_NOTICELOG("device %s has nothing to map, skip it.\n", name);
        continue;
      }
      USTK_ERRLOG("failed to map extmem\n");
      return -1;
    }
  }
  return 0;
}

int phtcp_phbuf_post_init(const char *filter) {
  struct phbuf_mem_area areas[RTE_PHBUF_MEM_MAX];
  uint64_t size;
  int cnt;
  if (read_layout(areas, &cnt, &size) != 0) return -1;
  if (rte_eth_dev_count_avail() == 0) USTK_NOTICELOG("no network port has bind to dpdk.\n");

  rte_iova_t iovas[RTE_PHBUF_MEM_MAX];
  /* first advances by the run length k, and k starts at 1, so every area lands in exactly one run
     and the loop always moves on. */
  for (int first = 0, k; first < cnt; first += k) {
    /* A run: areas contiguous both physically and virtually. */
    for (k = 1; first + k < cnt; k++) {
      const struct phbuf_mem_area *prev = &areas[first + k - 1], *cur = &areas[first + k];
      /* A run is mapped with a single address pair, so both sides must continue without a gap.
         With 1 GiB areas that are adjacent virtually but lie at 4, 5 and 7 GiB physically, the
         runs have 2 areas and 1 area. */
      if (cur->phys != prev->phys + size || cur->virt != prev->virt + size) break;
    }
    uint64_t virt = areas[first].virt, phys = areas[first].phys, bytes = (uint64_t)k * size;
    for (int j = 0; j < k; j++) {
      USTK_NOTICELOG("contig phbuf memory: v:0x%" PRIx64 " p:0x%" PRIx64 "\n", virt + j * size,
                     phys + j * size);
      /* One IOVA per area, because the registration below passes the area size as its page size.
         The array is refilled from index 0 for each run. */
      iovas[j] = phys + j * size;
    }
    USTK_NOTICELOG("register phbuf memory: v:0x%" PRIx64 " size:0x%" PRIx64 "\n", virt, bytes);
    if (rte_extmem_register((void *)(uintptr_t)virt, bytes, iovas, (unsigned)k, size) != 0) {
      USTK_ERRLOG("failed to register dpdk external memory\n");
      return -1;
    }
    if (map_on_ports(virt, phys, bytes, filter) != 0) return -1;
  }
  return 0;
}

void *phtcp_phbuf_malloc(size_t size) { return phbuf_malloc(size); }

void phtcp_phbuf_free(void *addr) {
  if (addr == NULL) return;
  /* The registry has to be asked first: a pool is one large phbuf allocation, and an address in
     the middle of it must not be given to phbuf_free. */
  struct rte_mbuf *m = phbuf_get_mbuf(addr);
  if (m != NULL) {
    rte_pktmbuf_free(m);
  } else {
    phbuf_free(addr);
  }
}

/* ---- packet pools ---- */

struct rte_mempool *phtcp_phbuf_mempool_create(const char *name, unsigned n, unsigned elt_size,
                                               unsigned cache_size) {
  /* Every element holds an rte_mbuf and a data room that its 16-bit length can describe. */
  if (elt_size < sizeof(struct rte_mbuf) || elt_size - sizeof(struct rte_mbuf) > UINT16_MAX) return NULL;
  size_t size = rte_mempool_zmem_size(n, elt_size, 0);
  /* The registry keeps a pool's length in 32 bits, so a larger pool is refused before anything is
     allocated. */
  if (size > UINT32_MAX) return NULL;
  void *mem = phbuf_malloc(size);
  if (mem == NULL) return NULL;
  struct rte_mempool *mp = rte_mempool_zcreate(
      name, n, elt_size, cache_size, sizeof(struct rte_pktmbuf_pool_private), rte_pktmbuf_pool_init, NULL,
      rte_pktmbuf_init, NULL, mem, phbuf_get_phy(mem), size, (int)rte_socket_id(), 0);
  if (mp == NULL) {
    phbuf_free(mem);
    return NULL;
  }
  /* An unregistered pool would be unusable: phtcp_phbuf_free would not recognise its packet
     buffers and would pass them to phbuf_free. On failure the pool goes first and then the memory
     it lies in. */
  if (phbuf_mempool_add((uint64_t)(uintptr_t)mem, (uint32_t)size,
                        mp->header_size + mp->elt_size + mp->trailer_size, mp->header_size, 0,
                        "pktmbuf") != 0) {
    rte_mempool_free(mp);
    phbuf_free(mem);
    return NULL;
  }
  return mp;
}

/* ---- embedder memory ---- */

static uint64_t phys_of(uint64_t addr) { return rte_mem_virt2iova((const void *)(uintptr_t)addr); }

static int ustk_add_one_buf(uint64_t addr, uint64_t size, uint64_t page_size) {
  static const char kFunc[] = "ustk_add_one_buf";
  uint64_t phys = phys_of(addr);
  if (phys == RTE_BAD_IOVA) {
    USTK_LOG_AT(USTK_LOG_ERROR, kFunc, "failed to get phy addr for addr %" PRIx64 "\n", addr);
    return -1;
  }
  /* The zero test on page_size comes first because the modulo and the division depend on it. The
     last test keeps the page count within the unsigned argument of the registration. */
  if (page_size == 0 || size == 0 || size % page_size != 0 || size / page_size > UINT32_MAX) {
    USTK_LOG_AT(USTK_LOG_ERROR, kFunc, "size 0x%" PRIx64 " is not a multiple of page size 0x%" PRIx64 "\n",
                size, page_size);
    return -1;
  }
  uint64_t pages = size / page_size;
  rte_iova_t *iovas = calloc(pages, sizeof(*iovas));
  if (iovas == NULL) {
    USTK_LOG_AT(USTK_LOG_ERROR, kFunc, "calloc for host_phys_addrs failed\n");
    return -1;
  }
  /* Only the first page was translated; the others are counted on from it, so the caller's range
     must be contiguous in IOVA space. From 0x200000 with 0x1000 pages the entries are 0x200000,
     0x201000, 0x202000 and so on. */
  for (uint64_t k = 0; k < pages; k++) iovas[k] = phys + k * page_size;
  int rc = rte_extmem_register((void *)(uintptr_t)addr, size, iovas, (unsigned)pages, page_size);
  /* Saved at once, since the calls that follow could change rte_errno. */
  int err = rte_errno;
  free(iovas);
  if (rc == 0 || err == EEXIST) {
    if (rc == 0) {
      USTK_LOG_AT(USTK_LOG_NOTICE, kFunc,
                  "ustk external buf region registerd\n\t host_user_addr: %" PRIx64
                  "\n\t host_phys_addr : %" PRIx64 "\n\t size           : %" PRIx64 "\n",
                  addr, phys, size);
    }
    return 0;
  }
  USTK_LOG_AT(USTK_LOG_ERROR, kFunc, "failed to register dpdk external memory with ret %d, ret_error:%d\n",
              rc, err);
  rte_extmem_unregister((void *)(uintptr_t)addr, size);
  USTK_LOG_AT(USTK_LOG_ERROR, kFunc,
              "ustk external buf region \n\t host_user_addr: %" PRIx64 "\n\t host_phys_addr : %" PRIx64
              "\n\t size           : %" PRIx64 "\n",
              addr, phys, size);
  USTK_LOG_AT(USTK_LOG_ERROR, kFunc, "failed to get phy addr for addr %" PRIu64 "\n", addr);
  return -1;
}

int phtcp_ext_buf_register(uint64_t addr, uint64_t size, uint64_t page_size) {
  return ustk_add_one_buf(addr, size, page_size);
}

static int ustk_delete_one_buf(uint64_t addr, uint64_t size) {
  static const char kFunc[] = "ustk_delete_one_buf";
  uint64_t phys = phys_of(addr);
  if (phys == RTE_BAD_IOVA) {
    USTK_LOG_AT(USTK_LOG_ERROR, kFunc, "failed to get phy addr for addr %" PRIx64 "\n", addr);
    return -1;
  }
  if (rte_extmem_unregister((void *)(uintptr_t)addr, size) == 0) {
    USTK_LOG_AT(USTK_LOG_NOTICE, kFunc,
                "ustk external buf region unregisterd\n\t host_user_addr: %" PRIx64
                "\n\t host_phys_addr : %" PRIx64 "\n\t size           : %" PRIx64 "\n",
                addr, phys, size);
    return 0;
  }
  /* Memory that is already gone counts as success, so unregistering twice returns 0 both times. */
  if (rte_errno == ENOENT) return 0;
  USTK_LOG_AT(USTK_LOG_ERROR, kFunc, "failed to unregister addr for addr %" PRIx64 "\n", addr);
  USTK_LOG_AT(USTK_LOG_ERROR, kFunc, "failed to get phy addr for addr %" PRIx64 "\n", addr);
  return -1;
}

int phtcp_ext_buf_unregister(uint64_t addr, uint64_t size) { return ustk_delete_one_buf(addr, size); }

static int ext_dma(uint64_t addr, uint64_t size, uint64_t iova, uint16_t port, bool map) {
  if (addr == 0 || size == 0) {
    USTK_ERRLOG("phtcp: parameters is wrong, host_user_addr is %" PRIx64 ", size is %" PRIx64 ".\n", addr,
                size);
    return -1;
  }
  /* An invalid port and a port without a device both end as null here and share one error path. */
  struct rte_device *dev = rte_eth_dev_is_valid_port(port) ? port_device(port) : NULL;
  if (dev == NULL) {
    USTK_ERRLOG("failed to get ether dev 0\n");
    return -1;
  }
  /* Only mapping goes through the replaceable pointer; unmapping calls DPDK directly, so a test
     that redirects the one does not redirect the other. */
  int rc = map ? phtcp_dev_dma_map(dev, (void *)(uintptr_t)addr, iova, size)
               : rte_dev_dma_unmap(dev, (void *)(uintptr_t)addr, iova, size);
  if (rc < 0) {
    if (map) {
      USTK_ERRLOG("failed to map dma addr for addr %" PRIx64 "\n", addr);
    } else {
      USTK_ERRLOG("failed to unmap dma addr for addr %" PRIx64 "\n", addr);
    }
    return -1;
  }
  return rc;
}

int phtcp_ext_dma_map(uint64_t addr, uint64_t size, uint64_t iova, uint16_t port) {
  return ext_dma(addr, size, iova, port, true);
}

int phtcp_ext_dma_unmap(uint64_t addr, uint64_t size, uint64_t iova, uint16_t port) {
  return ext_dma(addr, size, iova, port, false);
}
