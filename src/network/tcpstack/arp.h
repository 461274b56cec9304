/* The static ARP table's storage (the table itself lives in CONFIG) and the queue of pending ARP requests.
 *
 * Threading: the table is written at start-up and later appended to by ARP learning on any core without a
 * lock; the pending queue is used from every core under g_arpm.lock. */
#pragma once

#include <pthread.h>
#include <stdint.h>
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

#ifdef __cplusplus
}
#endif
