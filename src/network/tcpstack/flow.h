/* How a segment finds its core and its connection.
 *
 * Flow tables: every core keeps two DPDK hash tables, one of established streams keyed by the 4-tuple as a
 * received segment carries it, one of listening sockets keyed by bound address and port. A listener bound to
 * 0.0.0.0 matches every local address: its table hashes only the port bytes and compares with
 * phtcp_listerner_cmp, so a wildcard listener and a segment's key meet in one bucket.
 *
 * Bit array: a resizable array of bits with a sentinel word, so that scans for a set or a clear bit stop
 * inside the allocation; the local-port allocator marks ports in use with it.
 *
 * Steering: NIC flow rules that send TCP segments for a range of destination ports to a list of queues,
 * spread by RSS with a symmetric key; and the functions that predict the queue the NIC picks for a 4-tuple.
 *
 * Threading: a core's tables and bit arrays are used by that core's thread only (no locks). The queue
 * functions are pure. Flow rules are installed by the thread that sets the devices up. */
#pragma once

#include <rte_flow.h>
#include <rte_hash.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct ustk_manager;
struct tcp_stream;
struct listen_ctx;

/* ---- flow tables ---- */

/* Established flows, as a received segment carries them; all fields in network byte order. */
struct phtcp_flow_key {
  uint32_t raddr;
  uint32_t laddr;
  uint16_t rport;
  uint16_t lport;
  uint8_t zero;
} __attribute__((packed));

/* Listeners: the bound address (0 = any) and port, in network byte order. */
struct phtcp_listener_key {
  uint32_t laddr;
  uint16_t lport;
} __attribute__((packed));

#ifdef __cplusplus
static_assert(sizeof(struct phtcp_flow_key) == 13, "flow key");
static_assert(sizeof(struct phtcp_listener_key) == 6, "listener key");
#else
_Static_assert(sizeof(struct phtcp_flow_key) == 13, "flow key");
_Static_assert(sizeof(struct phtcp_listener_key) == 6, "listener key");
#endif

void phtcp_flow_key_make(struct phtcp_flow_key *key, uint32_t raddr, uint32_t laddr, uint16_t rport,
                         uint16_t lport);
void phtcp_listener_key_make(struct phtcp_listener_key *key, uint32_t laddr, uint16_t lport);

/* lookup3's hashlittle over the key bytes. */
uint32_t phtcp_flow_hash_fn(const void *key, uint32_t length, uint32_t init_val);
/* The same over the port bytes of a listener key only: keys phtcp_listerner_cmp calls equal hash alike. */
uint32_t phtcp_listener_hash_fn(const void *key, uint32_t length, uint32_t init_val);
/* 0 when the ports are equal and either address is 0 or both are equal; otherwise non-zero. */
int phtcp_listerner_cmp(const void *a, const void *b, size_t key_length);

/* A table of `entries` keys of key_length bytes on any NUMA socket; hash null: phtcp_flow_hash_fn; compare
 * null: byte comparison. Null on failure (a name in use, no memory). A core's tables:
 *   flow:     ("tcp_flow_hash_<cpu>", n, 13, NULL, NULL)
 *   listener: ("tcp_listener_<cpu>", n, 6, phtcp_listener_hash_fn, phtcp_listerner_cmp) */
struct rte_hash *phtcp_flow_hash_create(const char *name, uint32_t entries, uint32_t key_length,
                                        rte_hash_function hash, rte_hash_cmp_eq_t compare);
void phtcp_flow_hash_destroy(struct rte_hash *table);

/* Lookups give the value stored under key, or null (also for a manager without the table). Inserts give 0
 * or the table's negative error (-ENOSPC when full, -EINVAL); a key already present takes the new value.
 * Removals give the table's delete result: the freed position (>= 0), -ENOENT or -EINVAL. */
struct tcp_stream *phtcp_flow_lookup_establish(struct ustk_manager *manager,
                                               const struct phtcp_flow_key *key);
struct listen_ctx *phtcp_flow_lookup_listener(struct ustk_manager *manager,
                                              const struct phtcp_listener_key *key);
int phtcp_flow_insert(struct ustk_manager *manager, const struct phtcp_flow_key *key,
                      struct tcp_stream *stream);
int phtcp_flow_insert_listener(struct ustk_manager *manager, const struct phtcp_listener_key *key,
                               struct listen_ctx *listener);
int phtcp_flow_remove(struct ustk_manager *manager, const struct phtcp_flow_key *key);
int phtcp_flow_remove_listener(struct ustk_manager *manager, const struct phtcp_listener_key *key);

/* Calls fn(value, user_data) for every entry in the table's order: 0, or -1 without a table or fn. fn must
 * not change the table. */
typedef void (*phtcp_flow_fn)(void *value, void *user_data);
int phtcp_flow_for_each(struct rte_hash *table, phtcp_flow_fn fn, void *user_data);
int phtcp_flow_for_each_listener(struct rte_hash *table, phtcp_flow_fn fn, void *user_data);

/* ---- bit array ---- */

struct phtcp_bit_array;

#define PHTCP_BIT_NONE 0xFFFFFFFFU

/* count bits, all clear; null when memory is short. */
struct phtcp_bit_array *phtcp_bit_array_create(uint32_t count);
/* 0; -EINVAL without an array reference; -ENOMEM (array unchanged) when memory is short. Bits below both
 * counts keep their values; new bits are clear. */
int phtcp_bit_array_resize(struct phtcp_bit_array **array_ref, uint32_t count);
/* Frees *array_ref and clears it; nothing for a null reference. */
void phtcp_bit_array_free(struct phtcp_bit_array **array_ref);
uint32_t phtcp_bit_array_capacity(const struct phtcp_bit_array *array);
/* 1 or 0; a bit at or above the count reads 0. */
int phtcp_bit_array_get(const struct phtcp_bit_array *array, uint32_t bit);
/* 0, or -EINVAL for a bit at or above the count. */
int phtcp_bit_array_set(struct phtcp_bit_array *array, uint32_t bit);
/* A bit at or above the count is ignored. */
void phtcp_bit_array_clear(struct phtcp_bit_array *array, uint32_t bit);
/* The first set bit at or after start, or PHTCP_BIT_NONE (also for start at or above the count). */
uint32_t phtcp_bit_array_find_first_set(const struct phtcp_bit_array *array, uint32_t start);
/* The first clear bit at or after start; the count when none below it is clear or start is not below it. */
uint32_t phtcp_bit_array_find_first_clear(const struct phtcp_bit_array *array, uint32_t start);

/* ---- steering: RSS and flow rules ---- */

#define USTK_RSS_KEY_LEN 40
/* 0x6D 0x5A repeated: swapping source and destination gives the same hash. */
extern const uint8_t ustk_rss_key[USTK_RSS_KEY_LEN];

/* Addresses and ports below are integers whose most significant byte is the first byte on the wire (the
 * network-order values converted to host order). */

/* The Toeplitz hash of (sip, dip, sport, dport) with ustk_rss_key. */
uint32_t rss_toeplitz_hash(uint32_t sip, uint32_t dip, uint16_t sport, uint16_t dport);
/* (hash & 127) mod n: the queue a NIC with a 128-entry round-robin table picks among n. */
int GetRSSQueue(uint32_t sip, uint32_t dip, uint16_t sport, uint16_t dport, int n);
/* rss_phdpu_queue of the hash: the reduction of the NIC used with yivan_hash. */
int GetRSSQueuePHDPU(uint32_t sip, uint32_t dip, uint16_t sport, uint16_t dport, int n);
/* ((n * hash) >> 32, its low 8 bits) mod n. */
int rss_phdpu_queue(uint32_t hash, int n);
/* (hash & mask) mod n, for a hash the NIC computed. */
int GetHwRSSQueue(uint32_t hash, uint32_t mask, int n);
/* The queue functions give 0 for n <= 0 rather than dividing by it. */

/* One NIC flow rule, ready for rte_flow_validate / rte_flow_create (ingress, group 0, priority 0):
 * Ethernet, IPv4 with protocol TCP, TCP with a port match; action RSS over a queue list with ustk_rss_key.
 * The items and actions point into the record itself: build it where it will stay until it is used. */
struct phtcp_flow_rule {
  struct rte_flow_attr attr;
  struct rte_flow_item pattern[4];
  struct rte_flow_action actions[2];
  struct rte_flow_item_ipv4 ipv4_spec;
  struct rte_flow_item_ipv4 ipv4_mask;
  struct rte_flow_item_tcp tcp_spec;
  struct rte_flow_item_tcp tcp_last;
  struct rte_flow_item_tcp tcp_mask;
  struct rte_flow_action_rss rss;
  uint16_t *queues; /* owned; phtcp_flow_rule_release frees it */
};

/* Destination ports port_min..port_max (spec = port_min, last = port_max, mask = (port_min - port_max - 1)
 * as 16 bits: for a block of 2^k ports starting at a multiple of 2^k, its top 16 - k bits) to
 * queues[0..queue_count). The hash types are those the port reports, or IPv4, fragmented IPv4,
 * non-fragmented IPv4/TCP and IPv4/UDP when it reports none. 0, or -1 when the queue list cannot be
 * allocated or queue_count is 0. */
int phtcp_flow_rule_tcp_dst(struct phtcp_flow_rule *rule, uint16_t port, const uint16_t *queues,
                            uint16_t queue_count, uint16_t port_min, uint16_t port_max);
/* Source port sport exactly, to queues 0..queue_count-1. */
int phtcp_flow_rule_tcp_src(struct phtcp_flow_rule *rule, uint16_t port, uint16_t queue_count,
                            uint16_t sport);
void phtcp_flow_rule_release(struct phtcp_flow_rule *rule);

/* Removes every flow rule of the port. */
void port_flow_flush(uint16_t port);
/* DPDK's flow isolation (on): its result; a negative one is logged. */
int port_flow_isolate(uint16_t port);
/* A core's rule: its block of destination ports to its queues. 0 or -1 (logged). */
int per_cpu_port_flow_tcp_add_dst(uint16_t port, const uint16_t *queues, uint16_t queue_count,
                                  uint16_t port_min, uint16_t port_max);
/* The shared-range rule: destination ports port_min..port_max to queues 0..queue_count-1. */
int port_flow_tcp_add_dst(uint16_t port, uint16_t queue_count, uint16_t port_min, uint16_t port_max);
/* One TCP source port to queues 0..queue_count-1. */
int port_flow_tcp_add_src(uint16_t port, uint16_t queue_count, uint16_t sport);

#ifdef __cplusplus
}
#endif
