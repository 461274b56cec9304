/* Local TCP ports of a core. */
#include "network/tcpstack/lport.h"

#include <arpa/inet.h>
#include <rte_cycles.h>
#include <rte_random.h>
#include <stdbool.h>
#include <stdlib.h>

#include "network/tcpstack/config.h"
#include "network/tcpstack/core.h"
#include "network/tcpstack/flow.h"
#include "network/tcpstack/log.h"

static int core_cpu(const struct ustk_manager *ustk) { return ustk->ctx != NULL ? ustk->ctx->cpu : -1; }

/* The range of the first layout entry of cpu, or [0, 0]. */
static void core_range(int cpu, uint32_t *min_port, uint32_t *max_port) {
  *min_port = *max_port = 0;
  if (CONFIG.nic_q_tcp_layout == NULL || cpu < 0) return;
  for (int i = 0; i < CONFIG.num_cores; i++) {
    const struct nic_q_tcp_layout *entry = &CONFIG.nic_q_tcp_layout[i];
    if (entry->cpu != cpu) continue;
    if (entry->port_min <= entry->port_max) {
      *min_port = entry->port_min;
      *max_port = entry->port_max;
    }
    return;
  }
}

int ephemeral_port_init(struct ustk_manager *ustk) {
  if (ustk == NULL) return -1;
  uint32_t min_port, max_port;
  core_range(core_cpu(ustk), &min_port, &max_port);
  uint32_t n = max_port - min_port + 1;
  struct lport *lp = calloc(1, sizeof(*lp) + n * sizeof(lp->refcnt[0]));
  if (lp == NULL) {
    USTK_ERRLOG("failed to create ephemeral ports\n");
    return -1;
  }
  lp->min_port = min_port;
  lp->max_port = max_port;
  lp->in_use = phtcp_bit_array_create(n);
  if (lp->in_use == NULL) {
    free(lp);
    return -1;
  }
  ustk->lport = lp;
  rte_srand(rte_rdtsc());
  return 0;
}

void ephemeral_port_fini(struct ustk_manager *ustk) {
  struct lport *lp = ustk != NULL ? ustk->lport : NULL;
  if (lp == NULL) return;
  for (uint32_t bit = phtcp_bit_array_find_first_set(lp->in_use, 0); bit != PHTCP_BIT_NONE;
       bit = phtcp_bit_array_find_first_set(lp->in_use, bit + 1)) {
    USTK_NOTICELOG("sport %u still in used, maybe stream leak?\n", lp->min_port + bit);
  }
  if (lp->num_ephemeral_used != 0) {
    USTK_NOTICELOG("cpu %u: lp->num_ephemeral_used is %d", (unsigned)core_cpu(ustk),
                   (int)lp->num_ephemeral_used);
  }
  phtcp_bit_array_free(&lp->in_use);
  free(lp);
  ustk->lport = NULL;
}

int is_stream_leak(struct ustk_manager *ustk) {
  struct lport *lp = ustk != NULL ? ustk->lport : NULL;
  if (lp == NULL) return 0;
  uint32_t bit = phtcp_bit_array_find_first_set(lp->in_use, 0);
  if (bit == PHTCP_BIT_NONE) return 0;
  if (USTK_LOG_LPORT.enabled) USTK_INFOLOG("sport %u still in used, maybe stream leak\n", lp->min_port + bit);
  return 1;
}

uint32_t get_local_ephemeral_port_num(const struct lport *lp) { return lp->max_port - lp->min_port + 1; }

/* Whether answers to port p come back on `queue`. */
static bool queue_matches(uint32_t saddr, uint32_t daddr, uint16_t p, uint16_t dport, int queue,
                          int rss_check) {
  uint32_t s = ntohl(saddr), d = ntohl(daddr);
  if (rss_check && GetRSSQueue(s, d, p, dport, CONFIG.num_queues) != queue) return false;
  if (CONFIG.yivan_hash && GetRSSQueuePHDPU(s, d, p, dport, CONFIG.num_queues) != queue) return false;
  return true;
}

/* Whether a connection of this core or a listener holds the 4-tuple already. */
static bool tuple_taken(struct ustk_manager *ustk, uint32_t saddr, uint32_t daddr, uint16_t sport,
                        uint16_t dport) {
  struct phtcp_flow_key key;
  phtcp_flow_key_make(&key, daddr, saddr, htons(dport), htons(sport));
  if (phtcp_flow_lookup_establish(ustk, &key) != NULL) return true;
  struct phtcp_listener_key lkey;
  phtcp_listener_key_make(&lkey, saddr, htons(sport));
  return phtcp_flow_lookup_listener(ustk, &lkey) != NULL;
}

static void take(struct lport *lp, uint32_t bit) {
  if (lp->refcnt[bit]++ == 0) {
    phtcp_bit_array_set(lp->in_use, bit);
    lp->num_ephemeral_used++;
  }
}

/* One sweep of the range from a random start downwards (wrapping at min_port). share: take a port in use
 * that the 4-tuple leaves free; otherwise a free port. */
static int sweep(struct ustk_manager *ustk, uint32_t saddr, uint32_t daddr, uint16_t dport, int queue,
                 int rss_check, bool share) {
  struct lport *lp = ustk->lport;
  uint32_t n = get_local_ephemeral_port_num(lp);
  uint32_t bit = (uint32_t)(rte_rand() % n);
  for (uint32_t i = 0; i < n; i++, bit = bit == 0 ? n - 1 : bit - 1) {
    uint16_t port = (uint16_t)(lp->min_port + bit);
    if (port == 0) continue;
    if (phtcp_bit_array_get(lp->in_use, bit) != share) continue;
    if (!queue_matches(saddr, daddr, port, dport, queue, rss_check)) continue;
    if (share && tuple_taken(ustk, saddr, daddr, port, dport)) continue;
    take(lp, bit);
    return port;
  }
  return -1;
}

int get_ephemeral_port(struct ustk_manager *ustk, uint32_t saddr, uint32_t daddr, uint16_t dport, int queue,
                       int rss_check) {
  if (ustk == NULL || ustk->lport == NULL) return -1;
  int port = sweep(ustk, saddr, daddr, dport, queue, rss_check, false);
  if (port < 0) port = sweep(ustk, saddr, daddr, dport, queue, rss_check, true);
  return port;
}

int check_ephemeral_port(struct ustk_manager *ustk, uint32_t saddr, uint32_t daddr, uint16_t sport,
                         uint16_t dport, int queue, int rss_check) {
  if (ustk == NULL) return 0;
  if (!queue_matches(saddr, daddr, sport, dport, queue, rss_check)) return 0;
  return !tuple_taken(ustk, saddr, daddr, sport, dport);
}

static bool in_range(const struct lport *lp, uint16_t port) {
  return port != 0 && port >= lp->min_port && port <= lp->max_port;
}

int get_ephemeral_dport(struct ustk_manager *ustk, uint16_t *port) {
  if (ustk == NULL || ustk->lport == NULL || port == NULL) return -1;
  if (in_range(ustk->lport, *port)) return 0;
  int p = sweep(ustk, 0, 0, 0, 0, 0, false);
  if (p <= 0) return -1;
  *port = (uint16_t)p;
  return 0;
}

void put_ephemeral_port(struct ustk_manager *ustk, uint16_t port) {
  if (ustk == NULL || ustk->lport == NULL) return;
  struct lport *lp = ustk->lport;
  if (!in_range(lp, port)) return;
  uint32_t bit = port - lp->min_port;
  if (!phtcp_bit_array_get(lp->in_use, bit)) return;
  if (--lp->refcnt[bit] == 0) {
    phtcp_bit_array_clear(lp->in_use, bit);
    lp->num_ephemeral_used--;
  }
}
