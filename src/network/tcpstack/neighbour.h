/* Mirrors of the kernel's ARP table ("/proc/net/arp") and routing table ("/proc/net/route"), for next hops
 * the static tables do not know: 2048 buckets in DPDK memory, 0..1023 holding ARP neighbours and
 * 1024..2047 routes, an address's bucket being CRC-32C of its 4 bytes (seed 0xEAAD8405) modulo 1024.
 *
 * Threading: readers (every core's output path) walk the chains without locks. Writers (start-up, the
 * master core's ARP timer, the control thread, a core whose route lookup missed) are serialised by a mutex
 * among themselves, and link an entry only after writing it completely, with a store fence between. A MAC
 * that changes is updated in place with plain stores. Entries are freed only by destory_neighbour, when no
 * core runs. Every call below does nothing while the tables do not exist. */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define NEIGH_BUCKETS 1024

struct ustk_json_write_ctx;
/* Writes an array: every ARP neighbour (bucket order, each chain in order), then every route neighbour; an
 * empty array while the tables do not exist. For the management plane; reads without locks. */
void dump_neighbours(struct ustk_json_write_ctx *w);

/* 0, or -1 (logged) when the memory cannot be had. */
int init_neighbour(void);
/* Frees every entry and the buckets; a default route taken from the kernel is forgotten. */
void destory_neighbour(void);
/* Reads the kernel's complete ARP entries: new addresses are added, changed MACs updated in place. */
void sync_arp_neighbour(void);
/* Reads the kernel's routes that are up. */
void sync_route_neighbour(void);
/* One kernel route through the port named ifname (addresses in network byte order). */
void update_route_neighbour(const char *ifname, uint32_t daddr, uint32_t gateway, uint32_t mask);
/* 0 with the MAC of ip (valid until destory_neighbour), or -1. */
int find_mac_from_ip(uint32_t ip, const uint8_t **mac_out);
/* 0 with the port and next hop of the first kernel route that matches (saddr 0: any port, but not a
 * default route), re-reading the kernel's routes once on a miss; -1 leaves the outputs unchanged. */
int find_outif_from_ip(uint32_t daddr, uint32_t saddr, int *port_out, uint32_t *nexthop_out);

/* Where "/proc/net/arp" and "/proc/net/route" are read: below root ("" or null: the real ones). Tests
 * point it at fixtures. */
void ustk_neigh_set_proc_root(const char *root);

#ifdef __cplusplus
}
#endif
