/* The phbuf allocator bound to DPDK: bring-up (areas announced to the area registry, the registration and
 * physical maps created), registration of the areas as DPDK external memory with DMA mappings on the
 * network devices, packet pools whose buffers live in phbuf memory, one free function for packet-buffer
 * data and phbuf buffers alike, and registration of embedder memory.
 *
 * Packet pools lay their elements out at multiples of the element size, so the packet buffer of any
 * address inside a pool is found by arithmetic: floor(addr / elt_size) * elt_size + header size.
 *
 * Threading: phtcp_phbuf_init and phtcp_phbuf_post_init run once, in that order, on the thread that started
 * DPDK. Pools are created during start-up, all before any buffer is freed through phtcp_phbuf_free, which
 * (with phbuf_get_mbuf) may then run on any thread without a lock. Pools are never removed. */
#pragma once

#include <rte_memory.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct rte_device;
struct rte_mbuf;
struct rte_mempool;

/* Brings phbuf up with total bytes (a multiple of 1 GiB) from the hugetlbfs dir (null: phbuf's default),
 * or on anonymous memory when DPDK runs without hugepages, preferring the NUMA socket of the first DPDK
 * port; announces its 1 to RTE_PHBUF_MEM_MAX areas to the area registry and creates the translation maps.
 * 0 or -1. */
int phtcp_phbuf_init(uint64_t total, const char *dir);
/* Registers the areas as DPDK external memory, one registration per physically contiguous run of areas,
 * and maps each run for DMA on every port whose device name occurs in filter (null: every port). A device
 * whose bus has nothing to map is skipped. 0 or -1. */
int phtcp_phbuf_post_init(const char *filter);

void *phtcp_phbuf_malloc(size_t size);
/* addr inside a packet pool: that packet buffer is freed as rte_pktmbuf_free frees it; otherwise addr goes
 * back to phbuf (see phbuf_free). */
void phtcp_phbuf_free(void *addr);

/* A packet-buffer pool of n elements of elt_size bytes (rte_mbuf included) with 8 bytes of private data,
 * in phbuf memory, on the caller's NUMA socket. Null when memory is short, the pool cannot be created or the
 * pool registry is full (then nothing is left behind). */
struct rte_mempool *phtcp_phbuf_mempool_create(const char *name, unsigned n, unsigned elt_size,
                                               unsigned cache_size);

#define PHBUF_MEMPOOL_MAX 256
/* Appends a pool to the registry that phbuf_get_mbuf searches: 0, or -1 when PHBUF_MEMPOOL_MAX pools are
 * registered. */
int phbuf_mempool_add(uint64_t base, uint32_t length, uint32_t elt_size, uint32_t hdr_size, uint32_t reserved,
                      const char *name);
/* The packet buffer of the pool element containing addr, or null when addr lies in no registered pool. */
struct rte_mbuf *phbuf_get_mbuf(const void *addr);

/* Embedder memory [addr, addr + size) of pages of page_size as DPDK external memory: 0 (also when it is
 * registered already) or -1. */
int phtcp_ext_buf_register(uint64_t addr, uint64_t size, uint64_t page_size);
/* 0 (also when it is not registered) or -1. */
int phtcp_ext_buf_unregister(uint64_t addr, uint64_t size);
/* DMA (un)mapping of [addr, addr + size) at iova on the port's device: DPDK's result, or -1. */
int phtcp_ext_dma_map(uint64_t addr, uint64_t size, uint64_t iova, uint16_t port);
int phtcp_ext_dma_unmap(uint64_t addr, uint64_t size, uint64_t iova, uint16_t port);

/* Test seam: every DMA mapping goes through this pointer, rte_dev_dma_map unless a test points it
 * elsewhere (set while no other thread maps). */
typedef int (*phtcp_dev_dma_map_fn)(struct rte_device *dev, void *addr, uint64_t iova, size_t len);
extern phtcp_dev_dma_map_fn phtcp_dev_dma_map;

#ifdef __cplusplus
}
#endif
