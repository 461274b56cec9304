/* Fixed-size pools of the TCP engine's records (streams and their receive and send variables): DPDK pools
 * without per-core caches on the caller's NUMA socket.
 *
 * Threading: a pool is used only by the core that created it. */
#pragma once

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

struct rte_mempool;
typedef struct rte_mempool *mem_pool_t;

/* total_size / chunk_size chunks of chunk_size bytes rounded up to 64. Null (logged) when the pool cannot be
 * made, also for a chunk size of 0 or a total below one chunk. */
mem_pool_t MPCreate(const char *name, size_t chunk_size, size_t total_size);
/* A chunk, or null when none is free. */
void *MPAllocateChunk(mem_pool_t pool);
void MPFreeChunk(mem_pool_t pool, void *chunk);
void MPDestroy(mem_pool_t pool);
/* Chunks available. */
unsigned MPGetFreeChunks(mem_pool_t pool);

#ifdef __cplusplus
}
#endif
