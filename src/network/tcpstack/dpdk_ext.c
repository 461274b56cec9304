/* The stack's additions beside DPDK. */
#include "network/tcpstack/dpdk_ext.h"

#include <errno.h>
#include <infiniband/verbs.h>
#include <rte_errno.h>
#include <rte_ring.h>
#include <stdbool.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* ---- area registry ---- */

static uint64_t g_phbuf_mem[RTE_PHBUF_MEM_MAX];
/* Both the number of slots in use and the index of the next one. Nothing here removes an entry, so
   slots below it keep their addresses. */
static int g_phbuf_mem_cnt;

int rte_eal_register_phbuf_mem(uint64_t addr) {
  if (g_phbuf_mem_cnt >= RTE_PHBUF_MEM_MAX) return -1;
  g_phbuf_mem[g_phbuf_mem_cnt++] = addr;
  return 0;
}

/* Hands out the registry itself, not a copy: a later registration shows in the same array, while
   *count stays as it was at the call. */
const uint64_t *rte_eal_get_phbuf_mem(int *count) {
  if (count != NULL) *count = g_phbuf_mem_cnt;
  return g_phbuf_mem;
}

/* ---- pool operations ---- */

static int zring_alloc(struct rte_mempool *mp) {
  char name[RTE_RING_NAMESIZE];
  /* snprintf returns the length the full name needs, so a result of sizeof(name) or more means it
     was cut. Two long pool names could otherwise shrink to the same ring name. */
  if (snprintf(name, sizeof(name), "ZR_%s", mp->name) >= (int)sizeof(name)) return -ENAMETOOLONG;
  /* A plain ring needs a power-of-two size and holds one entry less. With this flag a pool of 1000
     objects gets a ring that holds exactly 1000, so every object can be back in it at once. */
  unsigned flags = RING_F_EXACT_SZ;
  if (mp->flags & RTE_MEMPOOL_F_SP_PUT) flags |= RING_F_SP_ENQ;
  if (mp->flags & RTE_MEMPOOL_F_SC_GET) flags |= RING_F_SC_DEQ;
  struct rte_ring *ring = rte_ring_create(name, mp->size, mp->socket_id, flags);
  if (ring == NULL) return -rte_errno;
  mp->pool_data = ring;
  return 0;
}

/* pool_data is still null when a pool is freed before its first populate call; rte_ring_free
   accepts that. */
static void zring_free(struct rte_mempool *mp) { rte_ring_free(mp->pool_data); }

static int zring_enqueue(struct rte_mempool *mp, void *const *objs, unsigned n) {
  /* The bulk calls move all n objects or none, so a failure leaves nothing half done to undo. */
  return rte_ring_enqueue_bulk(mp->pool_data, objs, n, NULL) == 0 ? -ENOBUFS : 0;
}

static int zring_dequeue(struct rte_mempool *mp, void **objs, unsigned n) {
  return rte_ring_dequeue_bulk(mp->pool_data, objs, n, NULL) == 0 ? -ENOBUFS : 0;
}

static unsigned zring_count(const struct rte_mempool *mp) { return rte_ring_count(mp->pool_data); }

int rte_mempool_op_populate_z(struct rte_mempool *mp, unsigned int max_objs, void *vaddr, rte_iova_t iova,
                              size_t len, rte_mempool_populate_obj_cb_t *obj_cb, void *obj_cb_arg) {
  /* The helper keeps objects inside pages of DPDK's page size unless the pool asks for no IOVA
   * contiguity; for a chunk with one device address that would only drop objects (most of them where DPDK
   * runs on 4 KiB pages). The flag is the pool's own again before DPDK looks at it. */
  unsigned saved = mp->flags;
  mp->flags |= RTE_MEMPOOL_F_NO_IOVA_CONTIG;
  int rc = rte_mempool_op_populate_helper(mp, RTE_MEMPOOL_POPULATE_F_ALIGN_OBJ, max_objs, vaddr, iova, len,
                                          obj_cb, obj_cb_arg);
  mp->flags = saved;
  return rc;
}

static struct rte_mempool_ops g_zring_ops = {
    .name = RTE_MEMPOOL_ZOPS_NAME,
    .alloc = zring_alloc,
    .free = zring_free,
    .enqueue = zring_enqueue,
    .dequeue = zring_dequeue,
    .get_count = zring_count,
    .populate = rte_mempool_op_populate_z,
};

/* Registers the table from a constructor, before main, so that rte_mempool_set_ops_byname can find
   it by name. */
RTE_MEMPOOL_REGISTER_OPS(g_zring_ops);

/* ---- pools over caller memory ---- */

size_t rte_mempool_zmem_size(uint32_t n, uint32_t elt_size, uint32_t flags) {
  /* rte_mempool_create_empty derives the same flag; without this line the size computed here could
     differ from the pool's real object size. */
  if (flags & RTE_MEMPOOL_F_NO_CACHE_ALIGN) flags |= RTE_MEMPOOL_F_NO_SPREAD;
  size_t obj = rte_mempool_calc_obj_size(elt_size, flags, NULL);
  /* The cast keeps n + 1 from wrapping in 32 bits. With an object size of 200 and n = 2, 200 * 3 =
     600 is rounded up to 640. */
  size_t size = RTE_ALIGN_CEIL(obj * ((size_t)n + 1), 64);
  return size < 64 ? 64 : size;
}

static int has_zops(const struct rte_mempool *mp) {
  /* Compares names because the index depends on the order in which operations were registered. */
  return strcmp(rte_mempool_get_ops(mp->ops_index)->name, RTE_MEMPOOL_ZOPS_NAME) == 0;
}

int rte_mempool_populate_iova_z(struct rte_mempool *mp, char *vaddr, rte_iova_t iova, size_t len,
                                rte_mempool_memchunk_free_cb_t *free_cb, void *opaque) {
  if (mp == NULL || !has_zops(mp)) return -EINVAL;
  int added = rte_mempool_populate_iova(mp, vaddr, iova, len, free_cb, opaque);
  return added == 0 ? -EINVAL : added; /* DPDK answers 0 when not one object fits */
}

struct rte_mempool *rte_mempool_zcreate(const char *name, unsigned n, unsigned elt_size, unsigned cache_size,
                                        unsigned private_data_size, rte_mempool_ctor_t *mp_init,
                                        void *mp_init_arg, rte_mempool_obj_cb_t *obj_init, void *obj_init_arg,
                                        void *vaddr, rte_iova_t iova, size_t len, int socket_id,
                                        unsigned flags) {
  struct rte_mempool *mp =
      rte_mempool_create_empty(name, n, elt_size, cache_size, private_data_size, socket_id, flags);
  if (mp == NULL) return NULL;
  /* Must come before the first populate call, which allocates the ring through these operations;
     DPDK refuses to change them afterwards. */
  if (rte_mempool_set_ops_byname(mp, RTE_MEMPOOL_ZOPS_NAME, NULL) != 0) goto fail;
  if (mp_init != NULL) mp_init(mp, mp_init_arg);
  if (mp->nb_mem_chunks != 0) goto fail;
  /* Any positive count passes: a chunk with room for 10 of 100 objects gives a pool of 10. Size
     the memory with rte_mempool_zmem_size to get all n. */
  if (rte_mempool_populate_iova_z(mp, vaddr, iova, len, NULL, NULL) < 0) goto fail;
  if (obj_init != NULL) rte_mempool_obj_iter(mp, obj_init, obj_init_arg);
  return mp;
fail:
  rte_mempool_free(mp);
  return NULL;
}

/* ---- packet-dump filter ---- */

static rte_pdump_ext_filter_t g_ext_filter;

int rte_pdump_register_ext_filter(rte_pdump_ext_filter_t filter) {
  if (filter == NULL) {
    rte_errno = EINVAL;
    return -1;
  }
  rte_pdump_ext_filter_t none = NULL;
  /* Stores only if the slot is still null, so of two racing callers one wins and the other gets
     EEXIST. The release order pairs with the acquire load in rte_pdump_get_ext_filter: whoever
     sees the filter also sees what was written before its registration. */
  if (!__atomic_compare_exchange_n(&g_ext_filter, &none, filter, false, __ATOMIC_RELEASE, __ATOMIC_RELAXED)) {
    rte_errno = EEXIST;
    return -1;
  }
  return 0;
}

rte_pdump_ext_filter_t rte_pdump_get_ext_filter(void) {
  return __atomic_load_n(&g_ext_filter, __ATOMIC_ACQUIRE);
}

/* ---- mlx5 fork safety ---- */

int mlx5_glue_constructor(void) {
  const char *need = getenv("KW_STACK_NEED_FORK_SAFE");
  /* The whole string is compared, not its numeric value: "0" leaves fork support off, "00" turns
     it on. */
  bool fork_safe = need != NULL && strcmp(need, "0") != 0;
  /* Has to precede ibv_fork_init, which reads this variable when it runs. */
  if (fork_safe) setenv("RDMAV_HUGEPAGES_SAFE", "1", 1);
  setenv("MLX5_DEVICE_FATAL_CLEANUP", "1", 1);
  if (!fork_safe) return 0;
  int rc = ibv_fork_init();
  /* Gives a negative result whichever sign the error has: 22 and -22 both become -22. */
  return rc != 0 ? -abs(rc) : 0;
}
