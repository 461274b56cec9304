/* Loading CONFIG from the start parameters and "phtcp.conf", and the static routing and ARP tables. */
#include "network/tcpstack/config.h"

#include <arpa/inet.h>
#include <libconfig.h>
#include <stdbool.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "network/tcpstack/arp.h"
#include "network/tcpstack/log.h"
#include "network/tcpstack/neighbour.h"
#include "network/tcpstack/ustk_rpc.h"

struct ustk_config CONFIG;

/* Ring and pool sizes are int32 fields: rounding up must not pass the largest power of two they hold. */
#define USTK_CONF_MAX_POW2 (1 << 30)

uint32_t ustk_prefix_to_mask(int prefix) {
  if (prefix <= 0) return 0;
  if (prefix >= 32) return 0xFFFFFFFFu;
  return htonl(0xFFFFFFFFu << (32 - prefix));
}

static void set_defaults(void) {
  memset(&CONFIG, 0, sizeof(CONFIG));
  CONFIG.num_cores = 1;
  CONFIG.max_concurrency = 10;
  CONFIG.rcvbuf_size = 87380;
  CONFIG.sndbuf_size = 16384;
  CONFIG.rcvbuf_max = 6291456;
  CONFIG.sndbuf_max = 81920000;
  CONFIG.num_queues = 1;
  snprintf(CONFIG.rpc_addr, sizeof(CONFIG.rpc_addr), "%s", "/var/tmp/phtcp.sock");
  snprintf(CONFIG.pcap_dir, sizeof(CONFIG.pcap_dir), "%s", "/var/log/tarn/pcap");
  CONFIG.port_min = 30720;
  CONFIG.port_max = 32767;
  CONFIG.sock_tx_ring_size = 4096;
  CONFIG.sock_rx_ring_size = 16384;
  CONFIG.rxmbuf_pool_size = 4096;
  CONFIG.txmbuf_pool_size = 4096;
  CONFIG.sock_snd_seg = 1048576;
  CONFIG.sock_rcv_seg = 2097152;
  CONFIG.nb_descs = 2048;
  CONFIG.nb_tx_mbufs = 8192;
  CONFIG.cycle_num = 1;
  CONFIG.mtu = 1500;
}

static int32_t round_up_pow2(int32_t v) {
  int64_t r = 1;
  while (r < v) r <<= 1;
  return r > USTK_CONF_MAX_POW2 ? USTK_CONF_MAX_POW2 : (int32_t)r;
}

/* Seconds to milliseconds for the timeouts; values of 0 or less are stored as read (they disable). */
static int32_t seconds_to_ms(int v) {
  if (v <= 0) return v;
  return v > INT32_MAX / 1000 ? INT32_MAX : v * 1000;
}

static bool lookup_enable(const config_setting_t *global, const char *key) {
  const char *s = NULL;
  return config_setting_lookup_string(global, key, &s) == CONFIG_TRUE && strcmp(s, "enable") == 0;
}

/* A power-of-two setting: values above 0 are rounded up; the warning reports the value as written. */
static void lookup_pow2(const config_setting_t *global, const char *key, int32_t *field, const char *msg) {
  int v;
  if (config_setting_lookup_int(global, key, &v) != CONFIG_TRUE || v <= 0) return;
  *field = round_up_pow2(v);
  if (*field != v) ustk_log(USTK_LOG_WARN, __FILE_NAME__, __LINE__, "ParseConfiguration", msg, (unsigned)v);
}

/* A socket buffer size: taken when 4096 <= value <= max, else reported and ignored. */
static void lookup_buf_size(const config_setting_t *global, const char *key, int32_t max, int32_t *field,
                            const char *msg) {
  int v;
  if (config_setting_lookup_int(global, key, &v) != CONFIG_TRUE) return;
  if (v >= 4096 && v <= max) {
    *field = v;
  } else {
    ustk_log(USTK_LOG_ERROR, __FILE_NAME__, __LINE__, "ParseConfiguration", msg, (unsigned)v,
             (unsigned)*field);
  }
}

static int lowest_cpu(const cpu_set_t *set) {
  int cpu = 0;
  while (cpu < 256 && !CPU_ISSET(cpu, set)) cpu++;
  return cpu;
}

static int ParseConfiguration(config_t *cfg) {
  const config_setting_t *global = config_lookup(cfg, "global");
  const char *s = NULL;
  int v, v2;

  if (global == NULL) {
    USTK_ERRLOG("missing global section\n");
    return -1;
  }
  if (config_setting_lookup_int(global, "max_concurrency", &v) == CONFIG_TRUE) {
    if (v <= 0) {  /* 0 too: the flow tables and stream queues cannot be made with no room */
      USTK_ERRLOG("maximum concurrency should be larger than 0.\n");
      return -1;
    }
    CONFIG.max_concurrency = v;
  }
  if (config_setting_lookup_int(global, "max_num_buffers", &v) == CONFIG_TRUE) {
    if (v < 0) {
      USTK_ERRLOG("maximum # buffers should be larger than 0.\n");
      return -1;
    }
    CONFIG.max_num_buffers = v;
  }
  lookup_buf_size(global, "rcvbuf", CONFIG.rcvbuf_max, &CONFIG.rcvbuf_size,
                  "invalid rcvbuf_size %u, using default value:%u\n");
  lookup_buf_size(global, "sndbuf", CONFIG.sndbuf_max, &CONFIG.sndbuf_size,
                  "invalid sndbuf_size %u, using default value:%u\n");
  if (config_setting_lookup_int(global, "tcp_timeout", &v) == CONFIG_TRUE)
    CONFIG.tcp_timeout = seconds_to_ms(v);
  if (config_setting_lookup_int(global, "tcp_timewait", &v) == CONFIG_TRUE)
    CONFIG.tcp_timewait = seconds_to_ms(v);
  /* "io" names the packet I/O module; DPDK is the only one, and also the choice when the key is absent. */
  (void)config_setting_lookup_string(global, "io", &s);
  if (config_setting_lookup_int(global, "rpc_cpu", &v) == CONFIG_TRUE) {
    CONFIG.rpc_cpu = v;
  } else {
    CONFIG.rpc_cpu = lowest_cpu(&CONFIG.cpu_mask);
    USTK_NOTICELOG("rpc core not specified, pick ustk cpu:%d\n", CONFIG.rpc_cpu);
  }
  if (config_setting_lookup_string(global, "pcap_dir", &s) == CONFIG_TRUE) {
    snprintf(CONFIG.pcap_dir, sizeof(CONFIG.pcap_dir), "%s", s);
  }
  if (config_setting_lookup_string(global, "rpc", &s) == CONFIG_TRUE) {
    snprintf(CONFIG.rpc_addr, sizeof(CONFIG.rpc_addr), "%s", s);
  }
  if (config_setting_lookup_int(global, "port_min", &v) != CONFIG_TRUE ||
      config_setting_lookup_int(global, "port_max", &v2) != CONFIG_TRUE) {
    USTK_ERRLOG("failed to find port range\n");
    return -1;
  }
  if (v2 < v || v < 0 || v > 65535 || v2 < 0 || v2 > 65535) {
    USTK_ERRLOG("invalid port range\n");
    return -1;
  }
  CONFIG.port_min = v;
  CONFIG.port_max = v2;
  if (config_setting_lookup_int(global, "rxmbuf_pool_size", &v) == CONFIG_TRUE) {
    CONFIG.rxmbuf_pool_size = v < 4096 ? 4096 : v;
  }
  if (config_setting_lookup_int(global, "txmbuf_pool_size", &v) == CONFIG_TRUE) {
    CONFIG.txmbuf_pool_size = v < 4096 ? 4096 : v;
  }
  lookup_pow2(global, "sock_tx_ring_size", &CONFIG.sock_tx_ring_size, "sock tx ring overwritten to %u\n");
  lookup_pow2(global, "sock_rx_ring_size", &CONFIG.sock_rx_ring_size, "sock rx ring overwritten to %u\n");
  lookup_pow2(global, "sock_snd_seg", &CONFIG.sock_snd_seg, "sock snd seg overwritten to %u\n");
  CONFIG.sock_rcv_seg = CONFIG.rxmbuf_pool_size;
  if (config_setting_lookup_int(global, "sock_rcv_seg", &v) == CONFIG_TRUE) {
    if (v != 0 && v >= CONFIG.rxmbuf_pool_size) {
      CONFIG.sock_rcv_seg = round_up_pow2(v);
      if (CONFIG.sock_rcv_seg != v) USTK_WARNLOG("sock rcv seg overwritten to %u\n", (unsigned)v);
    } else {
      USTK_WARNLOG("invalid sock_rcv_seg size: %u\n", (unsigned)v);
    }
  }
  lookup_pow2(global, "nb_descs", &CONFIG.nb_descs, "nb_descs overwritten to %u\n");
  if (config_setting_lookup_int(global, "nb_tx_mbufs", &v) == CONFIG_TRUE) {
    if (v > 4095) {
      CONFIG.nb_tx_mbufs = round_up_pow2(v);
      if (CONFIG.nb_tx_mbufs != v) USTK_WARNLOG("nb_tx_mbufs overwritten to %u\n", (unsigned)v);
    } else {
      USTK_ERRLOG("invalid nb_tx_mbufs, ignored\n");
    }
  }
  if (lookup_enable(global, "tso")) {
    CONFIG.tso = 1;
    USTK_WARNLOG("TSO is enabled, will be used if NIC supports it\n");
  }
  if (config_setting_lookup_int(global, "cycle_num", &v) == CONFIG_TRUE) CONFIG.cycle_num = v < 1 ? 1 : v;
  if (config_setting_lookup_int(global, "queue_num", &v) == CONFIG_TRUE && v > CONFIG.num_cores) {
    CONFIG.num_queues = v;
  }
  if (config_setting_lookup_int(global, "mtu", &v) == CONFIG_TRUE) {
    if (v <= 68) {
      USTK_ERRLOG("mtu is too small<%u>, can't work.\n", (unsigned)v);
      return -1;
    }
    CONFIG.mtu = v > 9000 ? 9000 : v;
  }
  if (lookup_enable(global, "s_hash")) CONFIG.s_hash = 1;
  if (lookup_enable(global, "yivan_hash")) {
    CONFIG.yivan_hash = 1;
    if (CONFIG.s_hash) {
      USTK_ERRLOG("s_hash and yivan_hash cannot coexist.\n");
      return -1;
    }
  }
  return 0;
}

/* "<dir>/<file>" as an owned string, or null when it does not fit the path buffer or memory is short. */
static char *conf_path(const char *dir, const char *file) {
  char buf[USTK_CONF_PATH_SIZE];
  int n = snprintf(buf, sizeof(buf), "%s/%s", dir, file);
  if (n < 0 || (size_t)n >= sizeof(buf)) return NULL;
  return strdup(buf);
}

int LoadConfiguration(const struct ustk_init_params *params) {
  rpc_stub_init();
  UnloadConfiguration();
  set_defaults();
  if (params == NULL) return -1;

  CONFIG.cpu_mask = params->cpu_set;
  CONFIG.num_cores = CPU_COUNT(&CONFIG.cpu_mask);
  CONFIG.no_tx_data_pool = params->no_tx_data_pool;
  if (CONFIG.num_cores < 1) {
    USTK_ERRLOG("invalid core count:%d\n", CONFIG.num_cores);
    return -1;
  }
  CONFIG.num_queues = CONFIG.num_cores;
  USTK_NOTICELOG("Available core(s) to ustk: %u\n", (unsigned)CONFIG.num_cores);

  if (params->conf_dir == NULL) return 0;
  const char *dir = params->conf_dir;
  USTK_NOTICELOG("Loading ustk configuration from: %s\n", dir);

  /* A path cut to fit its buffer would name another file: refuse the directory instead. */
  char *main_file = conf_path(dir, "phtcp.conf");
  CONFIG.arp_file = conf_path(dir, "arp.conf");
  CONFIG.route_file = conf_path(dir, "route.conf");
  CONFIG.port_file = conf_path(dir, "port.conf");
  if (main_file == NULL || CONFIG.arp_file == NULL || CONFIG.route_file == NULL || CONFIG.port_file == NULL) {
    USTK_ERRLOG("Failed to read configuration file: %s\n", dir);
    free(main_file);
    UnloadConfiguration();
    return -1;
  }

  config_t cfg;
  config_init(&cfg);
  int rc = 0;
  if (config_read_file(&cfg, main_file) != CONFIG_TRUE) {
    USTK_ERRLOG("Failed to read configuration file: %s\n", main_file);
    rc = -1;
  } else if (ParseConfiguration(&cfg) != 0) {
    USTK_ERRLOG("Failed to parse configuration file: %s\n", main_file);
    rc = -1;
  } else {
    USTK_NOTICELOG("Available configure hw queues(s) to ustk: %u\n", (unsigned)CONFIG.num_queues);
  }
  config_destroy(&cfg);
  free(main_file);
  return rc;
}

void UnloadConfiguration(void) {
  free(CONFIG.route_file);
  free(CONFIG.arp_file);
  free(CONFIG.port_file);
  CONFIG.route_file = CONFIG.arp_file = CONFIG.port_file = NULL;
  free(CONFIG.rtable);
  CONFIG.rtable = NULL;
  CONFIG.default_route = NULL;
  CONFIG.routes_num = 0;
  DestoryARPTable();
  destory_neighbour();
}

static int popcount32(uint32_t v) { return __builtin_popcount(v); }

static void swap_routes(struct route_entry *a, struct route_entry *b) {
  struct route_entry t = *a;
  *a = *b;
  *b = t;
  if (CONFIG.default_route == a) {
    CONFIG.default_route = b;
  } else if (CONFIG.default_route == b) {
    CONFIG.default_route = a;
  }
}

/* Longest prefix first; stable: an entry moves ahead only past a strictly shorter prefix. */
static void sort_routes(int from, int to) {
  for (int pass = from; pass < to; pass++) {
    bool swapped = false;
    for (int j = from; j + 1 < to; j++) {
      if (CONFIG.rtable[j].prefix < CONFIG.rtable[j + 1].prefix) {
        swap_routes(&CONFIG.rtable[j], &CONFIG.rtable[j + 1]);
        swapped = true;
      }
    }
    if (!swapped) break;
  }
}

int SetRoutingTable(void) {
  free(CONFIG.rtable);
  CONFIG.default_route = NULL;
  CONFIG.routes_num = 0;
  CONFIG.rtable = calloc(MAX_ROUTE_ENTRY, sizeof(struct route_entry));
  if (CONFIG.rtable == NULL) {
    USTK_ERRLOG("Failed to allocate rtable\n");
    return -1;
  }
  for (int i = 0; i < CONFIG.eths_num; i++) {
    const struct eth_entry *eth = &CONFIG.eths[i];
    if (!(eth->flags & ETH_ACTIVE)) continue;
    struct route_entry *r = &CONFIG.rtable[CONFIG.routes_num++];
    r->src_ip = eth->ip_addr;
    r->daddr = r->masked = eth->ip_addr & eth->netmask;
    r->mask = eth->netmask;
    r->prefix = popcount32(eth->netmask);
    r->gateway = 0;
    r->nif = eth->ifindex;
  }
  sort_routes(0, CONFIG.routes_num);
  int file_start = CONFIG.routes_num;
  (void)SetRoutingTableFromFile();
  sort_routes(file_start, CONFIG.routes_num);
  sync_route_neighbour();
  return 0;
}

static bool route_fields(const config_setting_t *e, const char **daddr, const char **gwaddr, int *prefix,
                         const char **ifname) {
  return config_setting_lookup_string(e, "daddr", daddr) == CONFIG_TRUE &&
         config_setting_lookup_string(e, "gwaddr", gwaddr) == CONFIG_TRUE &&
         config_setting_lookup_int(e, "prefix", prefix) == CONFIG_TRUE &&
         config_setting_lookup_string(e, "ifname", ifname) == CONFIG_TRUE;
}

int SetRoutingTableFromFile(void) {
  if (CONFIG.route_file == NULL) {
    USTK_NOTICELOG("not found static route file.\n");
    return 0;
  }
  config_t cfg;
  config_init(&cfg);
  int rc = 0;
  const config_setting_t *routes = NULL;
  if (config_read_file(&cfg, CONFIG.route_file) != CONFIG_TRUE ||
      (routes = config_lookup(&cfg, "routes")) == NULL || !config_setting_is_list(routes)) {
    USTK_ERRLOG("Skip loading static routing table\n");
    rc = -1;
    goto out;
  }
  int n = config_setting_length(routes);
  if (n == 0) {
    USTK_ERRLOG("No routes found\n");
    rc = -1;
    goto out;
  }
  /* The default route is enrolled after every other entry, so it ends the table. */
  const config_setting_t *held_default = NULL;
  for (int i = 0; i < n; i++) {
    const config_setting_t *e = config_setting_get_elem(routes, (unsigned)i);
    const char *daddr, *gwaddr, *ifname;
    int prefix;
    if (e == NULL || !route_fields(e, &daddr, &gwaddr, &prefix, &ifname)) {
      USTK_ERRLOG("Invalid route entry\n");
      continue;
    }
    if (prefix == 0) {
      held_default = e;
      continue;
    }
    if (CONFIG.default_route != NULL) continue;
    (void)EnrollRouteTableEntry(ifname, daddr, gwaddr, prefix);
  }
  if (held_default != NULL && CONFIG.default_route == NULL) {
    const char *daddr, *gwaddr, *ifname;
    int prefix;
    route_fields(held_default, &daddr, &gwaddr, &prefix, &ifname);
    (void)EnrollRouteTableEntry(ifname, daddr, gwaddr, prefix);
  }
out:
  config_destroy(&cfg);
  return rc;
}

static struct eth_entry *find_eth(const char *ifname) {
  for (int i = 0; i < CONFIG.eths_num; i++) {
    if (strcmp(CONFIG.eths[i].name, ifname) == 0) return &CONFIG.eths[i];
  }
  return NULL;
}

int EnrollRouteTableEntry(const char *ifname, const char *daddr, const char *gwaddr, int prefix) {
  struct eth_entry *eth = ifname != NULL ? find_eth(ifname) : NULL;
  if (eth == NULL || eth->ifindex < 0) {
    USTK_ERRLOG("device %s isn't in the ethernet port init table.\n", ifname != NULL ? ifname : "(null)");
    return -1;
  }
  eth->flags |= ETH_ACTIVE;
  if (CONFIG.rtable == NULL) {
    USTK_ERRLOG("Failed to allocate rtable\n");
    return -1;
  }
  if (CONFIG.routes_num >= MAX_ROUTE_ENTRY) {
    USTK_ERRLOG("Maximum routing entry limit (%d) has been reached.Consider increasing MAX_ROUTE_ENTRY.\n",
                MAX_ROUTE_ENTRY);
    return -1;
  }
  if (prefix < 0 || prefix > 32) {
    USTK_ERRLOG("Prefix length should be between 0 - 32.\n");
    return -1;
  }
  struct in_addr dst = {0}, gw = {0};
  if ((daddr == NULL || inet_pton(AF_INET, daddr, &dst) != 1) && prefix != 0) {
    USTK_ERRLOG("Invalid route daddr\n");
    return -1;
  }
  /* A gateway that does not parse would send the route's traffic to an address nobody named. */
  if (gwaddr == NULL || inet_pton(AF_INET, gwaddr, &gw) != 1) {
    USTK_ERRLOG("Invalid route gwaddr\n");
    return -1;
  }
  struct route_entry *r = &CONFIG.rtable[CONFIG.routes_num++];
  r->src_ip = eth->ip_addr;
  r->daddr = dst.s_addr;
  r->gateway = gw.s_addr;
  r->mask = ustk_prefix_to_mask(prefix);
  r->masked = r->daddr & r->mask;
  r->prefix = prefix;
  r->nif = eth->ifindex;
  if (r->mask == 0) {
    USTK_NOTICELOG("Default Route GW set!\n");
    CONFIG.default_route = r;
  }
  const uint8_t *d = (const uint8_t *)&r->daddr;
  USTK_NOTICELOG("add static route entry for dest ip:%u.%u.%u.%u, outif:%s<%d>\n", d[0], d[1], d[2], d[3],
                 ifname, eth->ifindex);
  return 0;
}

/* One entry of "arp.conf" into e; the gateway's entry is only named once it is complete. */
static int read_arp_entry(const config_setting_t *s, int idx, struct arp_entry *e, bool *is_gateway) {
  const char *ip = NULL, *mac = NULL;
  int prefix;
  struct in_addr addr;
  unsigned int b[6];

  if (config_setting_lookup_string(s, "ip", &ip) != CONFIG_TRUE) {
    USTK_ERRLOG("ARP idx:%d missing IP address\n", idx);
    return -1;
  }
  if (inet_pton(AF_INET, ip, &addr) != 1) {
    USTK_ERRLOG("ARP idx:%d Invalid IP address:%s\n", idx, ip);
    return -1;
  }
  if (config_setting_lookup_int(s, "prefix", &prefix) != CONFIG_TRUE) {
    USTK_ERRLOG("ARP idx:%d missing prefix\n", idx);
    return -1;
  }
  /* A negative prefix would wrap in the 8-bit field and outrank every real one in the longest match. */
  if (prefix > 32 || prefix < 0) {
    USTK_ERRLOG("ARP idx:%d invalid prefix value:%d\n", idx, prefix);
    return -1;
  }
  e->ip = addr.s_addr;
  e->prefix = (uint8_t)prefix;
  e->mask = ustk_prefix_to_mask(prefix);
  e->masked = e->ip & e->mask;
  if (config_setting_lookup_string(s, "mac", &mac) != CONFIG_TRUE) {
    USTK_ERRLOG("ARP idx:%d missing mac\n", idx);
    return -1;
  }
  if (sscanf(mac, "%x:%x:%x:%x:%x:%x", &b[0], &b[1], &b[2], &b[3], &b[4], &b[5]) != 6 || b[0] > 0xFF ||
      b[1] > 0xFF || b[2] > 0xFF || b[3] > 0xFF || b[4] > 0xFF || b[5] > 0xFF) {
    USTK_ERRLOG("ARP idx:%d invalid mac address:%s\n", idx, mac);
    return -1;
  }
  for (int i = 0; i < 6; i++) e->haddr[i] = (uint8_t)b[i];
  *is_gateway = CONFIG.default_route != NULL && e->ip == CONFIG.default_route->gateway;
  return 0;
}

static int load_arp_table(void) {
  if (InitARPTable() != 0) return -1;
  if (CONFIG.arp_file == NULL) {
    USTK_NOTICELOG("not found static arp file.\n");
    return 0;
  }
  config_t cfg;
  config_init(&cfg);
  int rc = -1;
  const config_setting_t *list = NULL;
  if (config_read_file(&cfg, CONFIG.arp_file) != CONFIG_TRUE) {
    USTK_ERRLOG("Skip loading static ARP table\n");
    goto out;
  }
  list = config_lookup(&cfg, "arp");
  if (list == NULL || !config_setting_is_list(list)) {
    USTK_ERRLOG("No ARP section found\n");
    goto out;
  }
  int n = config_setting_length(list);
  if (n == 0) {
    USTK_ERRLOG("No ARP entry found\n");
    goto out;
  }
  struct arp_entry *gateway = NULL;
  for (int i = 0; i < n; i++) {
    if (i >= MAX_ARP_ENTRY) {
      USTK_ERRLOG("ARP idx:%d exceeds the static ARP table (%d entries)\n", i, MAX_ARP_ENTRY);
      goto out;
    }
    bool is_gateway = false;
    struct arp_entry *e = &CONFIG.arp_table[i];
    if (read_arp_entry(config_setting_get_elem(list, (unsigned)i), i, e, &is_gateway) != 0) goto out;
    if (is_gateway) {
      gateway = e;
      USTK_NOTICELOG("ARP Gateway SET!\n");
    }
  }
  /* Named only now: a refused file leaves the table empty, so it names no gateway either. */
  CONFIG.gateway_arp = gateway;
  CONFIG.arp_num = n;
  rc = 0;
out:
  config_destroy(&cfg);
  return rc;
}

int SetARPTable(void) {
  int rc = load_arp_table();
  if (CONFIG.arp_table != NULL) sync_arp_neighbour();
  return rc;
}
