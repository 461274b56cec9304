/* ARP: the static table's storage, resolution of next hops, requests, answers, learning and the pending
 * requests' timer; the one-time kernel ping on ports the kernel shares. */
#include "network/tcpstack/arp.h"

#include <errno.h>
#include <rte_arp.h>
#include <rte_byteorder.h>
#include <rte_ether.h>
#include <rte_mbuf.h>
#include <spawn.h>
#include <stdbool.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>

#include "network/tcpstack/config.h"
#include "network/tcpstack/core.h"
#include "network/tcpstack/io_module.h"
#include "network/tcpstack/ip.h"
#include "network/tcpstack/log.h"
#include "network/tcpstack/neighbour.h"

struct arp_manager g_arpm;

#define ARP_PAYLOAD_LEN 46 /* the ARP message and the padding to a minimum frame */
#define ARP_TIMEOUT_MS 1000
#define PING_FN "LearnMacByPing"
#define DEFAULT_PING "/usr/bin/ping"

static const uint8_t kBroadcast[RTE_ETHER_ADDR_LEN] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};

/* Set when learning found the table full, so that only the first refusal between two timer runs is logged.
 */
static bool g_learn_full_logged;

/* Pings started and not yet reaped (at most one per port); under g_arpm.lock. */
static pid_t g_ping_pids[USTK_MAX_ETH_ENTRY];
static char g_ping_program[256] = DEFAULT_PING;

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
  g_learn_full_logged = false;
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

/* ---- resolution ---- */

const uint8_t *GetHWaddr(int ifindex) {
  for (int i = 0; i < CONFIG.eths_num; i++) {
    if (CONFIG.eths[i].ifindex == ifindex) return CONFIG.eths[i].haddr;
  }
  return NULL;
}

static int arp_count(void) { return __atomic_load_n(&CONFIG.arp_num, __ATOMIC_ACQUIRE); }

int GetDestinationHWaddr(uint32_t ip, int is_gateway, const uint8_t **mac_out) {
  const struct arp_entry *best = NULL;
  int n = CONFIG.arp_table != NULL ? arp_count() : 0;
  for (int i = 0; i < n; i++) {
    const struct arp_entry *e = &CONFIG.arp_table[i];
    if (e->prefix == 1 && e->ip == ip) {
      best = e;
      break;
    }
    if ((ip & e->mask) == e->masked && e->prefix > 0 && (best == NULL || e->prefix > best->prefix)) best = e;
  }
  if (best != NULL) {
    *mac_out = best->haddr;
    return 0;
  }
  if (find_mac_from_ip(ip, mac_out) == 0) return 0;
  const struct arp_entry *gw = CONFIG.gateway_arp;
  if (is_gateway && gw != NULL) {
    *mac_out = gw->haddr;
    return 0;
  }
  return -1;
}

/* ---- learning ---- */

/* Appends one entry; under g_arpm.lock. Readers see it once arp_num covers it, after its fields. */
static struct arp_entry *append_locked(uint32_t ip, uint8_t prefix, uint32_t mask, const uint8_t mac[6]) {
  int n = CONFIG.arp_num;
  if (n >= MAX_ARP_ENTRY) {
    if (!g_learn_full_logged) {
      USTK_ERRLOG("ARP table full (%d entries): nothing more is learned\n", MAX_ARP_ENTRY);
      g_learn_full_logged = true;
    }
    return NULL;
  }
  struct arp_entry *e = &CONFIG.arp_table[n];
  e->ip = ip;
  e->prefix = prefix;
  e->mask = mask;
  e->masked = ip & mask;
  memcpy(e->haddr, mac, RTE_ETHER_ADDR_LEN);
  __atomic_store_n(&CONFIG.arp_num, n + 1, __ATOMIC_RELEASE);
  return e;
}

/* Learns ip as a /32 unless something already resolves it (another core may have learned it meanwhile);
 * under g_arpm.lock. */
static void learn_locked(uint32_t ip, const uint8_t mac[6]) {
  const uint8_t *known;
  if (GetDestinationHWaddr(ip, 0, &known) == 0) return;
  struct arp_entry *e = append_locked(ip, 32, UINT32_MAX, mac);
  if (e != NULL && CONFIG.default_route != NULL && CONFIG.default_route->gateway == ip) CONFIG.gateway_arp = e;
}

int ustk_arp_learn_gateway(uint32_t ip, uint32_t mask, const uint8_t mac[6]) {
  if (CONFIG.arp_table == NULL) return -1;
  pthread_spin_lock(&g_arpm.lock);
  struct arp_entry *e = append_locked(ip, 0, mask, mac);
  if (e != NULL) CONFIG.gateway_arp = e;
  pthread_spin_unlock(&g_arpm.lock);
  return e != NULL ? 0 : -1;
}

/* ---- requests ---- */

void ustk_arp_set_ping_program(const char *path) {
  snprintf(g_ping_program, sizeof(g_ping_program), "%s", path != NULL ? path : DEFAULT_PING);
}

int ustk_arp_ping_children(void) {
  int n = 0;
  if (CONFIG.arp_table != NULL) pthread_spin_lock(&g_arpm.lock);
  for (int i = 0; i < USTK_MAX_ETH_ENTRY; i++) n += g_ping_pids[i] > 0;
  if (CONFIG.arp_table != NULL) pthread_spin_unlock(&g_arpm.lock);
  return n;
}

/* The kernel shares the port: one ping makes it resolve the neighbour, whose entry then reaches the stack
 * through the kernel's ARP mirror. The child gets no environment and is reaped by ARPTimer. */
static void ping_once(int slot, uint32_t ip) {
  char addr[16];
  const uint8_t *a = (const uint8_t *)&ip;
  snprintf(addr, sizeof(addr), "%u.%u.%u.%u", a[0], a[1], a[2], a[3]);
  char arg0[] = "ping", arg1[] = "-c 1";
  char *argv[] = {arg0, arg1, addr, NULL};
  char *envp[] = {NULL};
  pid_t pid;
  int rc = posix_spawn(&pid, g_ping_program, NULL, NULL, argv, envp);
  if (rc != 0) {
    USTK_LOG_AT(USTK_LOG_ERROR, PING_FN, "Err on execve to ping -c 1 %s\n", addr);
    return;
  }
  pthread_spin_lock(&g_arpm.lock);
  g_ping_pids[slot] = pid;
  pthread_spin_unlock(&g_arpm.lock);
}

static void reap_pings(void) {
  pthread_spin_lock(&g_arpm.lock);
  for (int i = 0; i < USTK_MAX_ETH_ENTRY; i++) {
    if (g_ping_pids[i] <= 0) continue;
    pid_t r = waitpid(g_ping_pids[i], NULL, WNOHANG);
    if (r == g_ping_pids[i] || (r < 0 && errno == ECHILD)) g_ping_pids[i] = 0;
  }
  pthread_spin_unlock(&g_arpm.lock);
}

/* The 28-byte ARP message and its padding after the Ethernet header of m. */
static void write_arp(struct rte_mbuf *m, uint16_t opcode, const uint8_t *sha, uint32_t sip, const uint8_t *tha,
                      uint32_t tip) {
  struct rte_arp_hdr *arp = rte_pktmbuf_mtod_offset(m, struct rte_arp_hdr *, RTE_ETHER_HDR_LEN);
  memset(arp, 0, ARP_PAYLOAD_LEN);
  arp->arp_hardware = rte_cpu_to_be_16(RTE_ARP_HRD_ETHER);
  arp->arp_protocol = rte_cpu_to_be_16(RTE_ETHER_TYPE_IPV4);
  arp->arp_hlen = RTE_ETHER_ADDR_LEN;
  arp->arp_plen = 4;
  arp->arp_opcode = rte_cpu_to_be_16(opcode);
  memcpy(arp->arp_data.arp_sha.addr_bytes, sha, RTE_ETHER_ADDR_LEN);
  arp->arp_data.arp_sip = sip;
  if (tha != NULL) memcpy(arp->arp_data.arp_tha.addr_bytes, tha, RTE_ETHER_ADDR_LEN);
  arp->arp_data.arp_tip = tip;
}

void RequestARP(struct ustk_manager *manager, uint32_t ip, int nif, int queue, uint32_t ts) {
  if (CONFIG.arp_table == NULL) return;
  struct arp_queue_entry *req = malloc(sizeof(*req));
  if (req == NULL) return;
  req->ip = ip;
  req->nif = nif;
  req->ts = ts;
  pthread_spin_lock(&g_arpm.lock);
  struct arp_queue_entry *e;
  TAILQ_FOREACH(e, &g_arpm.list, link) {
    if (e->ip == ip) break;
  }
  if (e == NULL) {
    TAILQ_INSERT_TAIL(&g_arpm.list, req, link);
    __atomic_store_n(&g_arpm.cnt, g_arpm.cnt + 1, __ATOMIC_RELEASE);
  }
  pthread_spin_unlock(&g_arpm.lock);
  if (e != NULL) {
    free(req);
    return;
  }
  int slot = -1;
  for (int i = 0; i < CONFIG.eths_num && slot < 0; i++) {
    if (CONFIG.eths[i].ifindex == nif) slot = i;
  }
  if (slot < 0) return;
  struct eth_entry *eth = &CONFIG.eths[slot];
  if ((eth->flags & ETH_KERNEL_SHARED) &&
      !(__atomic_fetch_or(&eth->flags, (uint16_t)ETH_PING_SENT, __ATOMIC_ACQ_REL) & ETH_PING_SENT)) {
    ping_once(slot, ip);
  }
  struct rte_mbuf *m = EthernetOutput(manager, RTE_ETHER_TYPE_ARP, eth->ifindex, queue, kBroadcast, ARP_PAYLOAD_LEN);
  if (m == NULL) return;
  write_arp(m, RTE_ARP_OP_REQUEST, eth->haddr, eth->ip_addr, NULL, ip);
}

/* ---- input ---- */

static bool is_our_address(uint32_t ip) {
  for (int i = 0; i < CONFIG.eths_num; i++) {
    if (CONFIG.eths[i].ip_addr == ip) return true;
  }
  return false;
}

int ProcessARPPacket(struct ustk_manager *manager, uint32_t cur_ts, int port_index, struct rte_mbuf *buffer) {
  (void)cur_ts;
  if (rte_pktmbuf_data_len(buffer) < RTE_ETHER_HDR_LEN + sizeof(struct rte_arp_hdr) || CONFIG.arp_table == NULL ||
      port_index < 0 || port_index >= CONFIG.eths_num) {
    return 1;
  }
  const struct rte_arp_hdr *arp = rte_pktmbuf_mtod_offset(buffer, const struct rte_arp_hdr *, RTE_ETHER_HDR_LEN);
  /* Only Ethernet/IPv4 messages have the layout read below. */
  if (arp->arp_hardware != rte_cpu_to_be_16(RTE_ARP_HRD_ETHER) ||
      arp->arp_protocol != rte_cpu_to_be_16(RTE_ETHER_TYPE_IPV4) || arp->arp_hlen != RTE_ETHER_ADDR_LEN ||
      arp->arp_plen != 4) {
    return 1;
  }
  const struct rte_arp_ipv4 *d = &arp->arp_data;
  if (!is_our_address(d->arp_tip)) return 1;
  uint16_t op = rte_be_to_cpu_16(arp->arp_opcode);
  if (op == RTE_ARP_OP_REQUEST) {
    int queue = ustk_rx_reply_queue(manager, buffer);
    pthread_spin_lock(&g_arpm.lock);
    learn_locked(d->arp_sip, d->arp_sha.addr_bytes);
    pthread_spin_unlock(&g_arpm.lock);
    const struct eth_entry *eth = &CONFIG.eths[port_index];
    struct rte_mbuf *m =
        EthernetOutput(manager, RTE_ETHER_TYPE_ARP, eth->ifindex, queue, d->arp_sha.addr_bytes, ARP_PAYLOAD_LEN);
    if (m != NULL) write_arp(m, RTE_ARP_OP_REPLY, eth->haddr, eth->ip_addr, d->arp_sha.addr_bytes, d->arp_sip);
  } else if (op == RTE_ARP_OP_REPLY) {
    /* Only an answer to our own question teaches anything: unsolicited replies are how ARP spoofing redirects. */
    pthread_spin_lock(&g_arpm.lock);
    struct arp_queue_entry *e;
    TAILQ_FOREACH(e, &g_arpm.list, link) {
      if (e->ip == d->arp_sip) break;
    }
    if (e != NULL) {
      learn_locked(d->arp_sip, d->arp_sha.addr_bytes);
      TAILQ_REMOVE(&g_arpm.list, e, link);
      __atomic_store_n(&g_arpm.cnt, g_arpm.cnt - 1, __ATOMIC_RELEASE);
    }
    pthread_spin_unlock(&g_arpm.lock);
    free(e);
  }
  return 1;
}

void ARPTimer(struct ustk_manager *manager, uint32_t cur_ts) {
  if (CONFIG.arp_table == NULL) return;
  reap_pings();
  g_learn_full_logged = false;
  if (__atomic_load_n(&g_arpm.cnt, __ATOMIC_ACQUIRE) == 0) return;
  int cpu = manager != NULL && manager->ctx != NULL ? manager->ctx->cpu : -1;
  pthread_spin_lock(&g_arpm.lock);
  struct arp_queue_entry *e, *next;
  for (e = TAILQ_FIRST(&g_arpm.list); e != NULL; e = next) {
    next = TAILQ_NEXT(e, link);
    if ((uint32_t)(cur_ts - e->ts) <= ARP_TIMEOUT_MS) continue;
    const uint8_t *a = (const uint8_t *)&e->ip;
    char addr[16];
    snprintf(addr, sizeof(addr), "%u.%u.%u.%u", a[0], a[1], a[2], a[3]);
    USTK_NOTICELOG("[CPU%2d] ARP request for %s timed out.\n", cpu, addr);
    TAILQ_REMOVE(&g_arpm.list, e, link);
    __atomic_store_n(&g_arpm.cnt, g_arpm.cnt - 1, __ATOMIC_RELEASE);
    free(e);
  }
  pthread_spin_unlock(&g_arpm.lock);
  sync_arp_neighbour();
}

void DumpARPPacket(const void *arp_header) {
  const struct rte_arp_hdr *arp = arp_header;
  const struct rte_arp_ipv4 *d = &arp->arp_data;
  const uint8_t *s = (const uint8_t *)&d->arp_sip, *t = (const uint8_t *)&d->arp_tip;
  const uint8_t *sh = d->arp_sha.addr_bytes, *th = d->arp_tha.addr_bytes;
  USTK_NOTICELOG("ARP header: \n");
  USTK_NOTICELOG("Hardware type: %d (len: %d), protocol type: %d (len: %d), opcode: %d\n",
                 rte_be_to_cpu_16(arp->arp_hardware), arp->arp_hlen, rte_be_to_cpu_16(arp->arp_protocol),
                 arp->arp_plen, rte_be_to_cpu_16(arp->arp_opcode));
  USTK_NOTICELOG("Sender IP: %u.%u.%u.%u, haddr: %02X:%02X:%02X:%02X:%02X:%02X\n", s[0], s[1], s[2], s[3], sh[0],
                 sh[1], sh[2], sh[3], sh[4], sh[5]);
  USTK_NOTICELOG("Target IP: %u.%u.%u.%u, haddr: %02X:%02X:%02X:%02X:%02X:%02X\n", t[0], t[1], t[2], t[3], th[0],
                 th[1], th[2], th[3], th[4], th[5]);
}
