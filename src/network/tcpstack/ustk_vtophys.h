/* Translation of memory outside the phbuf allocator to device addresses.
 *
 * A translation map holds one 64-bit value per 2 MiB page of the 48-bit user address space, in two levels
 * (a pointer per GiB, created tables of 1024 entries) so that a lookup is two dependent loads and no lock.
 * Registrations of 2 MiB pages are counted in the registration map (g_mem_reg_map); every map created with
 * a notify callback is told when runs of pages become registered (count 0 -> 1) or unregistered (1 -> 0).
 * The physical map (g_vtophys_map) is such a map: it holds the device address of every registered page.
 * DPDK's own memory is registered at start-up and, where DPDK supports memory events, when DPDK allocates or
 * frees it. Device addresses are DPDK's IOVAs (virtual addresses when DPDK runs IOVA-as-VA).
 *
 * Threading: registrations, unregistrations, map creation and freeing serialise on one process-wide mutex;
 * a map's tables are created under its own mutex. Lookups (ustk_mem_map_translate, phtcp_vtophys) take no
 * lock and may run on any thread at any time, also while registrations happen. Notify callbacks run with
 * the process-wide mutex held: they must not register or unregister. */
#pragma once

#include <rte_memory.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define USTK_MEM_MAP_PAGE_SIZE (1ULL << 21)
/* Valid virtual addresses lie below this. */
#define USTK_MEM_MAP_VA_LIMIT (1ULL << 48)
/* phtcp_vtophys's answer for an address without a device address. */
#define USTK_VTOPHYS_ERROR UINT64_MAX

enum { USTK_MEM_MAP_NOTIFY_REGISTER = 0, USTK_MEM_MAP_NOTIFY_UNREGISTER = 1 };

struct ustk_mem_map;

/* Told about a run [vaddr, vaddr + len) of pages whose registration began (action 0) or ended (action 1);
 * page_size is the caller's (0 = unknown). 0, or a negative errno value that stops the announcement. */
typedef int (*ustk_mem_map_notify_cb)(void *context, struct ustk_mem_map *map, int action, uint64_t vaddr,
                                      size_t len, uint64_t page_size);

extern struct ustk_mem_map *g_mem_reg_map;
extern struct ustk_mem_map *g_vtophys_map;

/* An empty map answering default_translation everywhere. With notify it is first told about every region
 * registered so far (when the registration map exists), then joins the maps told about changes. Null when
 * memory is short or a notify of the existing regions failed. */
struct ustk_mem_map *ustk_mem_map_alloc(uint64_t default_translation, ustk_mem_map_notify_cb notify,
                                        void *context);
/* A map with notify is told that every registered region ends, and leaves the list; then it is freed and
 * *map cleared. A null pointer or map is ignored. */
void ustk_mem_map_free(struct ustk_mem_map **map);
/* Pages of [vaddr, vaddr + size) get value, value + 2 MiB, ...: 0; -EINVAL for an address range reaching
 * 2^48 or not 2 MiB-aligned; -ENOMEM when a table cannot be allocated (pages before it keep their values). */
int ustk_mem_map_set_translation(struct ustk_mem_map *map, uint64_t vaddr, uint64_t size, uint64_t value);
/* The same, writing the default translation. */
int ustk_mem_map_clear_translation(struct ustk_mem_map *map, uint64_t vaddr, uint64_t size);
/* The value of vaddr's page; the default for pages never written and for addresses of 2^48 or more. */
uint64_t ustk_mem_map_translate(const struct ustk_mem_map *map, uint64_t vaddr);

/* Device address of vaddr, or USTK_VTOPHYS_ERROR (also before the physical map exists). */
uint64_t phtcp_vtophys(const void *vaddr);

/* Registers (unregisters) the 2 MiB pages of [vaddr, vaddr + len) and announces the runs whose count left
 * (returned to) zero: 0, -EINVAL for a range reaching 2^48, not 2 MiB-aligned or (unregistering) holding a
 * page that is not registered (then nothing changes), -ENOMEM, or a notify callback's error (counts already
 * changed stay changed). page_size (0 = unknown) is handed to the callbacks. */
int phtcp_mem_register(void *vaddr, size_t len, uint64_t page_size);
int phtcp_mem_unregister(void *vaddr, size_t len, uint64_t page_size);

/* The physical map's callback: writes (action 0) or clears (action 1) the device address of each page of
 * page_size (0: 2 MiB) in the run. 0; -EINVAL for a bad address, page size or device address; -EFAULT when
 * DPDK knows no device address; or the map's error. */
int phtcp_vtophys_notify(void *context, struct ustk_mem_map *map, int action, uint64_t vaddr, size_t len,
                         uint64_t page_size);
/* DPDK memory-event callback: allocated memory is registered and its segments marked never to be freed
 * (a device may hold their addresses); freed memory is unregistered. */
void phtcp_vtophys_mem_event(enum rte_mem_event event, const void *addr, size_t len, void *arg);

/* Creates the registration map: 0 (also when it exists), or -1. */
int phtcp_mem_map_init(void);
/* Creates the physical map, subscribes to DPDK's memory events as "phtcp" (where DPDK offers them) and
 * registers DPDK's memory: 0 (also when it exists), or -1. Needs phtcp_mem_map_init and a running DPDK. */
int phtcp_vtophys_init(void);

#ifdef __cplusplus
}
#endif
