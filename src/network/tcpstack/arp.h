/* ARP: the static ARP table's storage (the table itself lives in CONFIG), the queue of pending requests,
 * next-hop resolution, requests, answers and what is learned from them.
 *
 * Learning is narrow, since ARP reaches the stack from every host of the segment: only the sender of a
 * request for one of our addresses and the sender of a reply to a request we have pending are learned, as
 * /32 entries appended to the static table; entries read from "arp.conf" never change; at MAX_ARP_ENTRY
 * entries nothing more is learned.
 *
 * Threading: the table is written at start-up; later entries are appended from any core under g_arpm.lock
 * and published (store fence, then arp_num) so that lock-free readers see only complete entries. The
 * pending queue is used from every core under g_arpm.lock. ARPTimer runs on the master core only. */
#pragma once

#include <pthread.h>
#include <stdint.h>
#include <sys/types.h>
#include <sys/queue.h>

#ifdef __cplusplus
extern "C" {
#endif

struct arp_queue_entry {
  uint32_t ip; /* network byte order */
  int32_t nif; /* port id */
  uint32_t ts; /* ms, when requested */
  TAILQ_ENTRY(arp_queue_entry) link;
};

struct arp_manager {
  TAILQ_HEAD(, arp_queue_entry) list; /* in request order */
  int32_t cnt;
  pthread_spinlock_t lock; /* over list and cnt */
};

extern struct arp_manager g_arpm;

/* An empty table of MAX_ARP_ENTRY entries, an empty pending queue and its lock: 0 or -1. */
int InitARPTable(void);
/* Frees the table and the pending requests and destroys the lock; does nothing when there is no table. */
void DestoryARPTable(void);

struct rte_mbuf;
struct ustk_manager;

/* The MAC of the port with that ifindex, or null. */
const uint8_t *GetHWaddr(int ifindex);
/* 0 with the MAC of ip (static table by longest prefix, then the kernel's ARP mirror, then the gateway's
 * entry when is_gateway), or -1. The MAC stays valid until the tables are freed. */
int GetDestinationHWaddr(uint32_t ip, int is_gateway, const uint8_t **mac_out);
/* Asks for ip's MAC on port nif (an ifindex), queue: once while a request for ip is pending. On a port the
 * kernel shares, the first request also makes the kernel resolve the address with one ping. */
void RequestARP(struct ustk_manager *manager, uint32_t ip, int nif, int queue, uint32_t ts);
/* One received ARP frame of the port at port_index (position in CONFIG.eths). Always 1. */
int ProcessARPPacket(struct ustk_manager *manager, uint32_t cur_ts, int port_index, struct rte_mbuf *buffer);
/* Drops requests pending for more than 1000 ms (logged), refreshes the kernel's ARP mirror when any were
 * pending, and reaps finished pings. Master core only. */
void ARPTimer(struct ustk_manager *manager, uint32_t cur_ts);
/* An ARP message (28 bytes) at notice level. */
void DumpARPPacket(const void *arp_header);

/* Appends the gateway's entry (prefix 0: only ever used as CONFIG.gateway_arp) and names it the gateway:
 * 0, or -1 when the table is full or missing. */
int ustk_arp_learn_gateway(uint32_t ip, uint32_t mask, const uint8_t mac[6]);

/* The kernel ping: the program run (default "/usr/bin/ping"; null restores it), and how many started pings
 * have not been reaped yet. */
void ustk_arp_set_ping_program(const char *path);
int ustk_arp_ping_children(void);

#ifdef __cplusplus
}
#endif
