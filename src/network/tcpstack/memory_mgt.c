/* Fixed-size pools of the TCP engine's records. */
#include "network/tcpstack/memory_mgt.h"

#include <rte_common.h>
#include <rte_lcore.h>
#include <rte_mempool.h>
#include <stdint.h>

#include "network/tcpstack/log.h"

mem_pool_t MPCreate(const char *name, size_t chunk_size, size_t total_size) {
  size_t n = chunk_size == 0 ? 0 : total_size / chunk_size;
  struct rte_mempool *pool = NULL;
  if (n != 0 && n <= UINT32_MAX && chunk_size <= UINT32_MAX - 63) {
    pool = rte_mempool_create(name, (unsigned)n, (unsigned)RTE_ALIGN_CEIL(chunk_size, 64), 0, 0, NULL, NULL,
                              NULL, NULL, (int)rte_socket_id(), RTE_MEMPOOL_F_NO_SPREAD);
  }
  if (pool == NULL) USTK_ERRLOG("Can't allocate memory for mempool!\n");
  return pool;
}

void *MPAllocateChunk(mem_pool_t pool) {
  void *chunk = NULL;
  return rte_mempool_get(pool, &chunk) == 0 ? chunk : NULL;
}

void MPFreeChunk(mem_pool_t pool, void *chunk) { rte_mempool_put(pool, chunk); }

void MPDestroy(mem_pool_t pool) { rte_mempool_free(pool); }

unsigned MPGetFreeChunks(mem_pool_t pool) { return rte_mempool_avail_count(pool); }
