/* Mirrors of the kernel's ARP and routing tables. */
#include "network/tcpstack/neighbour.h"

#include <inttypes.h>
#include <pthread.h>
#include <rte_hash_crc.h>
#include <rte_malloc.h>
#include <stdbool.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "network/tcpstack/arp.h"
#include "network/tcpstack/config.h"
#include "network/tcpstack/json.h"
#include "network/tcpstack/log.h"

#define NEIGH_SEED 0xEAAD8405U
#define PROC_LINE_MAX 512
#define ARP_FN "update_arp_neighbour"

struct neigh_arp_entry {
  struct neigh_arp_entry *next;
  struct neigh_arp_entry **pprev;
  uint32_t ip;
  uint8_t haddr[6];
};

struct neigh_route_entry {
  struct neigh_route_entry *next;
  struct neigh_route_entry **pprev;
  struct route_entry route;
};

struct neigh_ctx {
  struct neigh_arp_entry *arp[NEIGH_BUCKETS];
  struct neigh_route_entry *route[NEIGH_BUCKETS];
};

static struct neigh_ctx *g_neigh_ctx;
static pthread_mutex_t g_neigh_write_mu = PTHREAD_MUTEX_INITIALIZER;
static char g_proc_root[256];

void ustk_neigh_set_proc_root(const char *root) {
  snprintf(g_proc_root, sizeof(g_proc_root), "%s", root != NULL ? root : "");
}

static FILE *open_proc(const char *name) {
  char path[320];
  snprintf(path, sizeof(path), "%s/proc/net/%s", g_proc_root, name);
  return fopen(path, "r");
}

/* One line into buf; a longer line is read to its end and refused (false), so its tail is never taken for
 * a line of its own. */
static bool read_line(FILE *f, char *buf, size_t size, bool *eof) {
  if (fgets(buf, (int)size, f) == NULL) {
    *eof = true;
    return false;
  }
  if (strchr(buf, '\n') != NULL || feof(f)) return true;
  int c;
  while ((c = fgetc(f)) != EOF && c != '\n') {
  }
  return false;
}

static uint32_t bucket_of(uint32_t ip) { return rte_hash_crc_4byte(ip, NEIGH_SEED) % NEIGH_BUCKETS; }

int init_neighbour(void) {
  if (g_neigh_ctx != NULL) return 0;
  struct neigh_ctx *ctx = rte_zmalloc("neigh_ctx", sizeof(*ctx), 0);
  if (ctx == NULL) {
    USTK_ERRLOG("init_neighbour failed case no memory\n");
    return -1;
  }
  __atomic_store_n(&g_neigh_ctx, ctx, __ATOMIC_RELEASE);
  return 0;
}

void destory_neighbour(void) {
  pthread_mutex_lock(&g_neigh_write_mu);
  struct neigh_ctx *ctx = g_neigh_ctx;
  if (ctx == NULL) {
    pthread_mutex_unlock(&g_neigh_write_mu);
    return;
  }
  g_neigh_ctx = NULL;
  for (int b = 0; b < NEIGH_BUCKETS; b++) {
    for (struct neigh_arp_entry *e = ctx->arp[b], *n; e != NULL; e = n) {
      n = e->next;
      free(e);
    }
    for (struct neigh_route_entry *e = ctx->route[b], *n; e != NULL; e = n) {
      n = e->next;
      if (CONFIG.default_route == &e->route) CONFIG.default_route = NULL;
      free(e);
    }
  }
  rte_free(ctx);
  pthread_mutex_unlock(&g_neigh_write_mu);
}

/* ---- ARP mirror ---- */

static struct neigh_arp_entry *find_arp(const struct neigh_ctx *ctx, uint32_t ip) {
  for (struct neigh_arp_entry *e = __atomic_load_n(&ctx->arp[bucket_of(ip)], __ATOMIC_ACQUIRE); e != NULL;
       e = __atomic_load_n(&e->next, __ATOMIC_ACQUIRE)) {
    if (e->ip == ip) return e;
  }
  return NULL;
}

int find_mac_from_ip(uint32_t ip, const uint8_t **mac_out) {
  const struct neigh_ctx *ctx = __atomic_load_n(&g_neigh_ctx, __ATOMIC_ACQUIRE);
  if (ctx == NULL) return -1;
  const struct neigh_arp_entry *e = find_arp(ctx, ip);
  if (e == NULL) return -1;
  *mac_out = e->haddr;
  return 0;
}

/* The kernel resolved the default gateway: it becomes the static table's gateway entry unless one exists. */
static void note_gateway(uint32_t ip, const uint8_t mac[6]) {
  const struct route_entry *def = CONFIG.default_route;
  if (def == NULL || def->gateway != ip) return;
  if (CONFIG.gateway_arp == NULL) (void)ustk_arp_learn_gateway(ip, def->mask, mac);
  USTK_LOG_AT(USTK_LOG_NOTICE, ARP_FN, "ARP Gateway SET from kernel!\n");
}

/* One complete kernel entry. Under g_neigh_write_mu. */
static void mirror_arp(struct neigh_ctx *ctx, uint32_t ip, const uint8_t mac[6]) {
  const uint8_t *a = (const uint8_t *)&ip;
  struct neigh_arp_entry *e = find_arp(ctx, ip);
  if (e != NULL) {
    if (memcmp(e->haddr, mac, 6) == 0) return;
    USTK_LOG_AT(USTK_LOG_NOTICE, ARP_FN,
                "update entry for ip:%u.%u.%u.%u, mac:%02x:%02x:%02x:%02x:%02x:%02x, old: "
                "%02x:%02x:%02x:%02x:%02x:%02x\n",
                a[0], a[1], a[2], a[3], mac[0], mac[1], mac[2], mac[3], mac[4], mac[5], e->haddr[0], e->haddr[1],
                e->haddr[2], e->haddr[3], e->haddr[4], e->haddr[5]);
    memcpy(e->haddr, mac, 6);
  } else {
    e = calloc(1, sizeof(*e));
    if (e == NULL) {
      USTK_LOG_AT(USTK_LOG_ERROR, ARP_FN, "neigh entry oom\n");
      return;
    }
    e->ip = ip;
    memcpy(e->haddr, mac, 6);
    USTK_LOG_AT(USTK_LOG_NOTICE, ARP_FN, "add new arp entry, ip:%u.%u.%u.%u, mac:%02x:%02x:%02x:%02x:%02x:%02x\n",
                a[0], a[1], a[2], a[3], mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
    struct neigh_arp_entry **head = &ctx->arp[bucket_of(ip)];
    e->next = *head;
    e->pprev = head;
    __atomic_thread_fence(__ATOMIC_RELEASE);
    if (*head != NULL) (*head)->pprev = &e->next;
    __atomic_store_n(head, e, __ATOMIC_RELEASE);
  }
  note_gateway(ip, mac);
}

void sync_arp_neighbour(void) {
  FILE *f = open_proc("arp");
  if (f == NULL) return;
  pthread_mutex_lock(&g_neigh_write_mu);
  struct neigh_ctx *ctx = g_neigh_ctx;
  char line[PROC_LINE_MAX];
  bool eof = false;
  while (ctx != NULL && !eof) {
    if (!read_line(f, line, sizeof(line), &eof)) continue;
    uint8_t a[4], m[6];
    unsigned hwtype, flags;
    if (sscanf(line, "%hhu.%hhu.%hhu.%hhu %x %x %2hhx:%2hhx:%2hhx:%2hhx:%2hhx:%2hhx", &a[0], &a[1], &a[2], &a[3],
               &hwtype, &flags, &m[0], &m[1], &m[2], &m[3], &m[4], &m[5]) != 12) {
      continue;
    }
    if (!(flags & 0x2)) continue; /* incomplete */
    uint32_t ip;
    memcpy(&ip, a, 4);
    mirror_arp(ctx, ip, m);
  }
  pthread_mutex_unlock(&g_neigh_write_mu);
  fclose(f);
}

/* ---- route mirror ---- */

static struct eth_entry *port_named(const char *ifname) {
  for (int i = 0; i < CONFIG.eths_num; i++) {
    if (strcmp(CONFIG.eths[i].name, ifname) == 0) return &CONFIG.eths[i];
  }
  return NULL;
}

/* Under g_neigh_write_mu. */
static void add_route_locked(struct neigh_ctx *ctx, const char *ifname, uint32_t daddr, uint32_t gateway,
                             uint32_t mask) {
  struct eth_entry *eth = port_named(ifname);
  if (eth == NULL) return;
  eth->flags |= ETH_ACTIVE;
  if (eth->ifindex < 0) return;
  struct neigh_route_entry *n = calloc(1, sizeof(*n));
  if (n == NULL) {
    USTK_ERRLOG("neigh route entry oom.\n");
    return;
  }
  struct route_entry *r = &n->route;
  r->src_ip = eth->ip_addr;
  r->daddr = daddr;
  r->gateway = gateway;
  r->mask = mask;
  r->masked = daddr & mask;
  r->prefix = __builtin_popcount(mask);
  r->nif = eth->ifindex;

  struct neigh_route_entry **head = &ctx->route[bucket_of(daddr)];
  struct neigh_route_entry *same = NULL;
  for (struct neigh_route_entry *e = *head; e != NULL; e = e->next) {
    if (e->route.daddr == daddr) {
      same = e;
      break;
    }
  }
  if (same == NULL) {
    n->next = *head;
    n->pprev = head;
    __atomic_thread_fence(__ATOMIC_RELEASE);
    if (*head != NULL) (*head)->pprev = &n->next;
    __atomic_store_n(head, n, __ATOMIC_RELEASE);
  } else if (r->prefix > same->route.prefix || (r->prefix == same->route.prefix && r->nif != same->route.nif)) {
    n->next = same;
    n->pprev = same->pprev;
    __atomic_thread_fence(__ATOMIC_RELEASE);
    __atomic_store_n(same->pprev, n, __ATOMIC_RELEASE);
    same->pprev = &n->next;
  } else if (r->prefix == same->route.prefix) {
    free(n); /* the same route again */
    return;
  } else {
    n->next = same->next;
    n->pprev = &same->next;
    __atomic_thread_fence(__ATOMIC_RELEASE);
    if (same->next != NULL) same->next->pprev = &n->next;
    __atomic_store_n(&same->next, n, __ATOMIC_RELEASE);
  }
  if (CONFIG.default_route == NULL && mask == 0) CONFIG.default_route = r;
  const uint8_t *d = (const uint8_t *)&daddr;
  USTK_NOTICELOG("update route entry for ip:%u.%u.%u.%u, outif:%s<%d>\n", d[0], d[1], d[2], d[3], ifname,
                 eth->ifindex);
}

void update_route_neighbour(const char *ifname, uint32_t daddr, uint32_t gateway, uint32_t mask) {
  if (ifname == NULL) return;
  pthread_mutex_lock(&g_neigh_write_mu);
  if (g_neigh_ctx != NULL) add_route_locked(g_neigh_ctx, ifname, daddr, gateway, mask);
  pthread_mutex_unlock(&g_neigh_write_mu);
}

void sync_route_neighbour(void) {
  if (__atomic_load_n(&g_neigh_ctx, __ATOMIC_ACQUIRE) == NULL) return;
  FILE *f = open_proc("route");
  if (f == NULL) {
    USTK_ERRLOG("failed to open the proc/net/route file.\n");
    return;
  }
  pthread_mutex_lock(&g_neigh_write_mu);
  struct neigh_ctx *ctx = g_neigh_ctx;
  char line[PROC_LINE_MAX];
  char def_if[USTK_ETH_NAME_SIZE] = "";
  uint32_t def_gw = 0, def_mask = 0;
  bool have_default = false, eof = false, header = true;
  while (ctx != NULL && !eof) {
    if (!read_line(f, line, sizeof(line), &eof)) continue;
    if (header) {
      header = false;
      continue;
    }
    char ifname[USTK_ETH_NAME_SIZE];
    unsigned dst, gw, flags, mask;
    int refcnt, use, metric;
    const char *p = line;
    while (*p == ' ' || *p == '\t') p++;
    if (sscanf(p, "%127s%x%x%x%d%d%d%x", ifname, &dst, &gw, &flags, &refcnt, &use, &metric, &mask) != 8) continue;
    if (!(flags & 0x1)) continue; /* not up */
    if (dst != 0 || gw == 0) {
      add_route_locked(ctx, ifname, dst, gw, mask);
    } else {
      snprintf(def_if, sizeof(def_if), "%s", ifname);
      def_gw = gw;
      def_mask = mask;
      have_default = true;
    }
  }
  if (ctx != NULL && have_default && CONFIG.default_route == NULL) add_route_locked(ctx, def_if, 0, def_gw, def_mask);
  pthread_mutex_unlock(&g_neigh_write_mu);
  fclose(f);
}

static int scan_routes(const struct neigh_ctx *ctx, uint32_t daddr, uint32_t saddr, int *port_out,
                       uint32_t *nexthop_out) {
  for (int b = 0; b < NEIGH_BUCKETS; b++) {
    for (const struct neigh_route_entry *e = __atomic_load_n(&ctx->route[b], __ATOMIC_ACQUIRE); e != NULL;
         e = __atomic_load_n(&e->next, __ATOMIC_ACQUIRE)) {
      const struct route_entry *r = &e->route;
      if ((daddr & r->mask) != r->masked) continue;
      if (saddr != 0 ? r->src_ip != saddr : r->prefix <= 0) continue;
      *port_out = r->nif;
      *nexthop_out = r->gateway;
      return 0;
    }
  }
  return -1;
}

int find_outif_from_ip(uint32_t daddr, uint32_t saddr, int *port_out, uint32_t *nexthop_out) {
  const struct neigh_ctx *ctx = __atomic_load_n(&g_neigh_ctx, __ATOMIC_ACQUIRE);
  if (ctx == NULL) return -1;
  if (scan_routes(ctx, daddr, saddr, port_out, nexthop_out) == 0) return 0;
  sync_route_neighbour();
  return scan_routes(ctx, daddr, saddr, port_out, nexthop_out);
}

/* ---- management dump ---- */

static const char *port_name_of(int32_t ifindex) {
  for (int i = 0; i < CONFIG.eths_num; i++) {
    if (CONFIG.eths[i].ifindex == ifindex) return CONFIG.eths[i].name;
  }
  return "";
}

static void write_ip(struct ustk_json_write_ctx *w, const char *name, uint32_t ip) {
  const uint8_t *b = (const uint8_t *)&ip;
  ustk_json_write_named_string_fmt(w, name, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
}

void dump_neighbours(struct ustk_json_write_ctx *w) {
  struct neigh_ctx *ctx = __atomic_load_n(&g_neigh_ctx, __ATOMIC_ACQUIRE);
  ustk_json_write_array_begin(w);
  if (ctx != NULL) {
    for (int b = 0; b < NEIGH_BUCKETS; b++) {
      for (struct neigh_arp_entry *e = __atomic_load_n(&ctx->arp[b], __ATOMIC_ACQUIRE); e != NULL;
           e = __atomic_load_n(&e->next, __ATOMIC_ACQUIRE)) {
        const uint8_t *m = e->haddr;
        ustk_json_write_object_begin(w);
        write_ip(w, "ip", e->ip);
        ustk_json_write_named_string_fmt(w, "mac", "%02x:%02x:%02x:%02x:%02x:%02x", m[0], m[1], m[2], m[3], m[4],
                                         m[5]);
        ustk_json_write_object_end(w);
      }
    }
    for (int b = 0; b < NEIGH_BUCKETS; b++) {
      int pos = 0;
      for (struct neigh_route_entry *e = __atomic_load_n(&ctx->route[b], __ATOMIC_ACQUIRE); e != NULL;
           e = __atomic_load_n(&e->next, __ATOMIC_ACQUIRE), pos++) {
        const struct route_entry *r = &e->route;
        ustk_json_write_object_begin(w);
        ustk_json_write_named_string_fmt(w, "location", "table %d, entry location:%d", b, pos);
        write_ip(w, "destination", r->daddr);
        write_ip(w, "getway", r->gateway);
        write_ip(w, "source", r->src_ip);
        write_ip(w, "netmask", r->mask);
        ustk_json_write_named_uint32(w, "prefix", (uint32_t)r->prefix);
        ustk_json_write_named_string_fmt(w, "out_if", "%s<%d>", port_name_of(r->nif), r->nif);
        ustk_json_write_object_end(w);
      }
    }
  }
  ustk_json_write_array_end(w);
}
