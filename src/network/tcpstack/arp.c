/* Storage of the static ARP table and of the pending-request queue. */
#include "network/tcpstack/arp.h"

#include <stdio.h>
#include <stdlib.h>

#include "network/tcpstack/config.h"

struct arp_manager g_arpm;

int InitARPTable(void) {
  DestoryARPTable();
  CONFIG.arp_num = 0;
  CONFIG.gateway_arp = NULL;
  CONFIG.arp_table = calloc(MAX_ARP_ENTRY, sizeof(struct arp_entry));
  if (CONFIG.arp_table == NULL) {
    perror("calloc");
    return -1;
  }
  TAILQ_INIT(&g_arpm.list);
  g_arpm.cnt = 0;
  pthread_spin_init(&g_arpm.lock, PTHREAD_PROCESS_PRIVATE);
  return 0;
}

void DestoryARPTable(void) {
  if (CONFIG.arp_table == NULL) return;
  free(CONFIG.arp_table);
  CONFIG.arp_table = NULL;
  CONFIG.gateway_arp = NULL;
  CONFIG.arp_num = 0;
  struct arp_queue_entry *e;
  while ((e = TAILQ_FIRST(&g_arpm.list)) != NULL) {
    TAILQ_REMOVE(&g_arpm.list, e, link);
    free(e);
  }
  g_arpm.cnt = 0;
  pthread_spin_destroy(&g_arpm.lock);
}
