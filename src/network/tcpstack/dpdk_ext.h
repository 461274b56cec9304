/* What the stack adds beside DPDK's own interface, under DPDK-style names: a registry of the phbuf areas,
 * packet pools over caller-supplied memory whose elements start at multiples of the element size, an
 * external filter hook for packet dumps, and the fork-safety switch of the mlx5 driver. They use DPDK's
 * public interface only.
 *
 * Threading: the area registry, the filter hook and the fork-safety switch are set during start-up on one
 * thread (the switch before rte_eal_init: it changes the environment). Pools are created by one thread at a
 * time, as rte_mempool_create. */
#pragma once

#include <rte_mempool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct rte_mbuf;

/* ---- area registry ---- */

#define RTE_PHBUF_MEM_MAX 64
/* Appends the start address of one phbuf area: 0, or -1 when all RTE_PHBUF_MEM_MAX slots are taken. */
int rte_eal_register_phbuf_mem(uint64_t addr);
/* The registered addresses, in registration order; *count gets their number. */
const uint64_t *rte_eal_get_phbuf_mem(int *count);

/* ---- pools over caller memory ---- */

/* The name of the mempool operations of these pools: a DPDK ring per pool (single producer when the pool
 * has RTE_MEMPOOL_F_SP_PUT, single consumer with RTE_MEMPOOL_F_SC_GET), populated by
 * rte_mempool_op_populate_z. */
#define RTE_MEMPOOL_ZOPS_NAME "ring_zalign"

/* Bytes of caller memory a pool of n objects of elt_size needs: n + 1 times the object size
 * rte_mempool_calc_obj_size gives (RTE_MEMPOOL_F_NO_CACHE_ALIGN in flags also asks for no spreading),
 * rounded up to 64 and at least 64. The spare object covers the alignment of the first one. */
size_t rte_mempool_zmem_size(uint32_t n, uint32_t elt_size, uint32_t flags);

/* A pool of n objects inside [vaddr, vaddr + len), whose device address is iova (RTE_BAD_IOVA for none):
 * the memory is one IOVA-contiguous chunk. mp_init(pool, mp_init_arg) runs before the pool is populated and
 * obj_init(pool, obj_init_arg, object, index) for every object after. Null when the pool cannot be created,
 * its operations cannot be set, mp_init gave it memory already, or no object fits; the pool is then freed
 * (the caller's memory stays the caller's). */
struct rte_mempool *rte_mempool_zcreate(const char *name, unsigned n, unsigned elt_size, unsigned cache_size,
                                        unsigned private_data_size, rte_mempool_ctor_t *mp_init,
                                        void *mp_init_arg, rte_mempool_obj_cb_t *obj_init, void *obj_init_arg,
                                        void *vaddr, rte_iova_t iova, size_t len, int socket_id,
                                        unsigned flags);

/* Adds one chunk to a pool created by rte_mempool_zcreate (as rte_mempool_populate_iova does, with its
 * results: objects added, -ENOSPC when the pool is full, -ENOMEM, -EINVAL when no object fits); -EINVAL
 * for any other pool. */
int rte_mempool_populate_iova_z(struct rte_mempool *mp, char *vaddr, rte_iova_t iova, size_t len,
                                rte_mempool_memchunk_free_cb_t *free_cb, void *opaque);

/* The populate operation: DPDK's populate helper with RTE_MEMPOOL_POPULATE_F_ALIGN_OBJ, so every element
 * (header included) starts at a multiple of the total element size. The chunk has one device address, so it
 * is contiguous for the device and elements may cross the pages of DPDK's own memory. */
int rte_mempool_op_populate_z(struct rte_mempool *mp, unsigned int max_objs, void *vaddr, rte_iova_t iova,
                              size_t len, rte_mempool_populate_obj_cb_t *obj_cb, void *obj_cb_arg);

/* ---- packet-dump filter ---- */

/* program: the capture's compiled filter; non-zero keeps the packet. */
typedef int (*rte_pdump_ext_filter_t)(const void *program, const struct rte_mbuf *pkt);
/* One per process, never replaced: 0, or -1 with rte_errno EINVAL (null) or EEXIST (one is registered). */
int rte_pdump_register_ext_filter(rte_pdump_ext_filter_t filter);
/* The registered filter, or null. */
rte_pdump_ext_filter_t rte_pdump_get_ext_filter(void);

/* ---- mlx5 fork safety ---- */

/* Call before rte_eal_init. When "KW_STACK_NEED_FORK_SAFE" is set to anything but "0", sets
 * "RDMAV_HUGEPAGES_SAFE" to "1" and prepares rdma-core for fork (ibv_fork_init); always sets
 * "MLX5_DEVICE_FATAL_CLEANUP" to "1". 0, or ibv_fork_init's error as a negative errno value. */
int mlx5_glue_constructor(void);

#ifdef __cplusplus
}
#endif
