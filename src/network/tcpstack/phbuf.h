/* phbuf: the stack's allocator of DMA-able memory. It owns a fixed amount of memory (hugepage areas, or one
 * anonymous mapping where the packet I/O runs without hugepages), mapped at fixed virtual addresses so that
 * the device address of every byte is known without a system call, and hands out buffers that never straddle
 * physically discontiguous memory: objects of 108 size classes up to 2 MiB through per-thread caches, and
 * blocks of whole 64 KiB pages above that, each with a 32-bit reference count kept beside it.
 *
 * Threading: phbuf_init runs once, on one thread, before any other call. Afterwards every function may be
 * called from any thread: phbuf_malloc_flags and phbuf_free use the calling thread's cache without locks and
 * take short spin locks only when objects move in batches to or from the shared levels; the address lookups
 * (phbuf_get_phy, is_phbuf_mem, phbuf_get_mem_layout) take no lock at all. One object's reference count must
 * be changed by one thread at a time (the counts are plain, not atomic). A thread's cached objects go back
 * to the shared levels when the thread exits.
 *
 * Out of memory is a value (a null result); freeing what is not a live allocation is misuse and stops the
 * process with a "PANIC:" line on standard error. */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define PHBUF_PAGE_SHIFT 16
#define PHBUF_PAGE_SIZE (1UL << PHBUF_PAGE_SHIFT)
/* Start of the allocator's virtual window of 2 x total bytes: the first half holds the areas only while
 * they are first mapped, the second half holds them for good, and every address handed out lies there. */
#define PHBUF_VA_BASE 0x666600000000UL
/* total is a non-zero multiple of this. */
#define PHBUF_TOTAL_UNIT 0x40000000UL
#define PHBUF_DEFAULT_HUGEPAGE_DIR "/dev/hugepages"
#define PHBUF_DEFAULT_CONF_PATH "/var/run/dpdk/phbuf_conf"
/* Objects up to this size come from the size classes; larger requests take whole pages. */
#define PHBUF_SMALL_MAX 0x200000UL
/* The largest request, one span of 8192 pages. */
#define PHBUF_LARGE_MAX 0x20000000UL

/* phbuf_init flags. */
/* Map the areas another process created and recorded in the layout file: addresses translate, nothing can
 * be allocated. */
#define PHBUF_INIT_ATTACH 0x1U
/* No hugepages: 1 GiB areas inside one anonymous shared mapping at the final window, populated on first
 * touch, device address = virtual address (DPDK's IOVA-as-VA). No files are made or read. */
#define PHBUF_INIT_ANON 0x2U

/* phbuf_malloc_flags flag: a large block that phbuf_free leaves allocated for the life of the process. */
#define PHBUF_MALLOC_PERMANENT 0x1U

/* Reference-count functions answer this for "no count here" (and for a count they refuse to change). */
#define PHBUF_REFCNT_INVALID 0xFFFFFFFFU

/* Brings up the allocator. total: bytes to manage, a non-zero multiple of PHBUF_TOTAL_UNIT. dir: the
 * hugetlbfs directory of the area files (null: PHBUF_DEFAULT_HUGEPAGE_DIR); its page size is the area size.
 * conf_path: the layout file written in create mode and read in attach mode (null: PHBUF_DEFAULT_CONF_PATH).
 * numa_node: the node to take hugepages from, -1 when unknown.
 * Returns 0; -1 for arguments refused before anything is mapped (total, unknown or conflicting flags, a
 * total the directory's page size does not divide); -2 when setting up failed (the directory is not a
 * hugetlbfs, a file, mapping, physical-address read or allocation failed, or the allocator is already up).
 * A failed call leaves nothing mapped or allocated. */
int phbuf_init(uint32_t flags, uint64_t total, const char *dir, const char *conf_path, int numa_node);

/* size 1..PHBUF_LARGE_MAX. Null for a size out of range, unknown flags, PHBUF_MALLOC_PERMANENT on a small
 * size, or when memory is exhausted. Small objects are aligned to their class's alignment, large blocks to
 * 64 KiB; every result is physically contiguous. */
void *phbuf_malloc(size_t size);
void *phbuf_malloc_flags(size_t size, uint32_t flags);
/* addr: a result of phbuf_malloc_flags (for a large block exactly its start). A permanent block stays. */
void phbuf_free(void *addr);

/* Device (physical) address of addr, or 0 when addr lies in no area. */
uint64_t phbuf_get_phy(const void *addr);
/* Whether [addr, addr + len) lies in the final window; false for a null addr or len 0. Arithmetic only. */
bool is_phbuf_mem(const void *addr, size_t len);

struct phbuf_mem_area {
  uint64_t virt;
  uint64_t phys;
};
/* Number of areas. */
int phbuf_get_mem_cnt(void);
/* The first n areas in table order (ascending device address) and the area size: 0, or -1 when n is 0 or
 * above the area count or a pointer is null. */
int phbuf_get_mem_layout(struct phbuf_mem_area *out, int n, uint64_t *area_size);

/* The count of the object containing addr, or PHBUF_REFCNT_INVALID when addr is in no allocation. */
uint32_t phbuf_get_refcnt(const void *addr);
/* The new count; PHBUF_REFCNT_INVALID (count unchanged) when addr is in no allocation, or when the count
 * is 0xFFFFFFFE (add) or 0 (dec). Allocation and phbuf_free leave counts alone: a new span's counts are
 * zero, and a freed object keeps its count until the span is carved again. */
uint32_t phbuf_add_refcnt(const void *addr);
uint32_t phbuf_dec_refcnt(const void *addr);
/* Start of the object containing addr; null when addr is in no allocation. */
void *phbuf_addr_aligned(const void *addr);

/* Diagnostics to standard error. */
void phbuf_hp_info_dump(void);
void phbuf_page_info_dump(void);
void phbuf_page_heap_dump(void);
void phbuf_size_map_dump(void);
void phbuf_central_cache_dump(void);
void phbuf_central_cache_dump_n(int class_id);
void phbuf_tc_stats_dump(bool summary_only);

#ifdef __cplusplus
}
#endif
