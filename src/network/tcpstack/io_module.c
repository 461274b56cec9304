/* Registration of DPDK ports (their names, addresses and flags in CONFIG's port table) and the packet I/O
 * module over DPDK. */
#include "network/tcpstack/io_module.h"

#include <arpa/inet.h>
#include <errno.h>
#include <libconfig.h>
#include <net/if.h>
#include <rte_errno.h>
#include <rte_ethdev.h>
#include <rte_ip.h>
#include <rte_malloc.h>
#include <rte_mbuf_dyn.h>
#include <rte_tcp.h>
#include <stdbool.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "network/tcpstack/config.h"
#include "network/tcpstack/core.h"
#include "network/tcpstack/dpdk_module.h"
#include "network/tcpstack/flow.h"
#include "network/tcpstack/log.h"
#include "network/tcpstack/pkt_capture.h"

#define SETUP_FN "setup_device"

/* Returns -1 with the outputs untouched when no file is configured, it cannot be parsed or it has
   no "portinfo" list. Elements write to the same outputs, so a later one overrides an earlier one.
   A missing or invalid field ends the walk with 0, and values stored up to then stay, so the
   caller sets defaults beforehand. */
int load_port_conf_info(uint16_t *vlan_id, uint32_t *ip, uint32_t *mask, char *ifname) {
  if (CONFIG.port_file == NULL) {
    USTK_ERRLOG("Failed to get the port configuration file.\n");
    return -1;
  }
  config_t cfg;
  /* Comes before the first jump to out, because config_destroy there needs an initialised object
     even when reading the file fails. */
  config_init(&cfg);
  int rc = 0;
  if (config_read_file(&cfg, CONFIG.port_file) != CONFIG_TRUE) {
    USTK_ERRLOG("Failed to read configuration file: %s\n", CONFIG.port_file);
    rc = -1;
    goto out;
  }
  const config_setting_t *list = config_lookup(&cfg, "portinfo");
  if (list == NULL || !config_setting_is_list(list)) {
    USTK_ERRLOG("port info section not found in %s\n", CONFIG.port_file);
    rc = -1;
    goto out;
  }
  int n = config_setting_length(list);
  for (int i = 0; i < n; i++) {
    const config_setting_t *e = config_setting_get_elem(list, (unsigned)i);
    const char *s = NULL;
    int v;
    struct in_addr addr;
    if (config_setting_lookup_int(e, "vlan_id", &v) != CONFIG_TRUE) {
      USTK_ERRLOG("port info idx:%d missing vlan id.\n", i);
      break;
    }
    *vlan_id = (uint16_t)v;
    if (config_setting_lookup_string(e, "ip", &s) != CONFIG_TRUE) {
      USTK_ERRLOG("port info idx:%d missing IP address.\n", i);
      break;
    }
    if (inet_pton(AF_INET, s, &addr) != 1) {
      USTK_ERRLOG("port info\tidx:%d Invalid IP address:%s\n", i, s);
      break;
    }
    *ip = addr.s_addr;
    if (config_setting_lookup_int(e, "prefix", &v) != CONFIG_TRUE) {
      USTK_ERRLOG("port info idx:%d missing ip prefix.\n", i);
      break;
    }
    *mask = ustk_prefix_to_mask(v);
    if (config_setting_lookup_string(e, "ifname", &s) != CONFIG_TRUE) {
      USTK_ERRLOG("port info idx:%d missing ifname.\n", i);
      break;
    }
    /* The looked-up string belongs to cfg and dies with config_destroy, hence the copy. */
    snprintf(ifname, USTK_ETH_NAME_SIZE, "%s", s);
  }
out:
  config_destroy(&cfg);
  return rc;
}

/* The kernel's IPv4 interface list; grows the buffer until the list fits with room to spare. */
static struct ifreq *list_kernel_addresses(int fd, int *count) {
  /* SIOCGIFCONF truncates a long list without an error, so a full buffer proves nothing; only a
     spare entry shows the list is complete. With room for 16 entries, 15 interfaces are accepted,
     while 16 lead to a second try with room for 32. The caller frees the returned buffer. */
  size_t cap = 16 * sizeof(struct ifreq);
  for (int tries = 0; tries < 16; tries++, cap *= 2) {
    struct ifreq *buf = malloc(cap);
    if (buf == NULL) return NULL;
    struct ifconf ifc = {.ifc_len = (int)cap, .ifc_req = buf};
    if (ioctl(fd, SIOCGIFCONF, &ifc) < 0) {
      free(buf);
      return NULL;
    }
    if ((size_t)ifc.ifc_len + sizeof(struct ifreq) <= cap) {
      *count = ifc.ifc_len / (int)sizeof(struct ifreq);
      return buf;
    }
    free(buf);
  }
  return NULL;
}

/* Finds the first kernel interface whose hardware address equals mac. Returns 1 when found, 0 when
   none matches and -1 on failure; the outputs are written only for 1. Address and mask stay in
   network byte order, and mtu becomes -1 if the kernel does not tell it. */
int ustk_kernel_port_info(uint16_t port, const uint8_t mac[6], uint32_t *ip, uint32_t *mask, char *name,
                          size_t name_size, int *mtu) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) {
    USTK_LOG_AT(USTK_LOG_ERROR, SETUP_FN, "sock fd for nic port<%u> create failed.<errno:%u>\n", port,
                (unsigned)errno);
    return -1;
  }
  int count = 0;
  int rc = 0;
  struct ifreq *list = list_kernel_addresses(fd, &count);
  if (list == NULL) {
    USTK_LOG_AT(USTK_LOG_ERROR, SETUP_FN, "kernel nic port info query failed.\n");
    close(fd);
    return -1;
  }
  for (int i = 0; i < count; i++) {
    struct ifreq req;
    memset(&req, 0, sizeof(req));
    memcpy(req.ifr_name, list[i].ifr_name, IFNAMSIZ);
    /* An interface whose hardware address cannot be read counts as no match, not as a failure. The
       name in req survives the calls, so the same request serves the queries that follow. */
    if (ioctl(fd, SIOCGIFHWADDR, &req) < 0 || memcmp(req.ifr_hwaddr.sa_data, mac, 6) != 0) continue;
    if (list[i].ifr_addr.sa_family != AF_INET || ioctl(fd, SIOCGIFNETMASK, &req) < 0) {
      USTK_LOG_AT(USTK_LOG_ERROR, SETUP_FN, "kernel nic port info query failed.\n");
      rc = -1;
      break;
    }
    struct sockaddr_in sin;
    memcpy(&sin, &list[i].ifr_addr, sizeof(sin));
    *ip = sin.sin_addr.s_addr;
    /* The results of these ioctls share one union in req, so the mask has to be copied out before
       the MTU query overwrites it. */
    memcpy(&sin, &req.ifr_netmask, sizeof(sin));
    *mask = sin.sin_addr.s_addr;
    /* The precision bounds the read, since a kernel name field of IFNAMSIZ bytes need not be
       relied on to end in a zero byte. */
    snprintf(name, name_size, "%.*s", IFNAMSIZ, list[i].ifr_name);
    *mtu = ioctl(fd, SIOCGIFMTU, &req) == 0 ? req.ifr_mtu : -1;
    rc = 1;
    break;
  }
  free(list);
  close(fd);
  return rc;
}

/* Appends one port to CONFIG's table. A return of 0 covers both an added port and one passed over,
   such as a port with no MAC address; eths_num tells them apart. A full table is an error only for
   a selected port. */
int setup_dpdk_device(uint16_t port, int selected, const struct rte_eth_dev_info *dev_info) {
  if (dev_info == NULL) {
    USTK_LOG_AT(USTK_LOG_NOTICE, SETUP_FN, "port %d info is null.\n", port);
    return -1;
  }
  struct rte_ether_addr mac;
  /* The result of the MAC query is ignored: if it fails, the zeroed address remains and the port
     is passed over below. */
  memset(&mac, 0, sizeof(mac));
  (void)rte_eth_macaddr_get(port, &mac);
  if (rte_is_zero_ether_addr(&mac)) {
    USTK_LOG_AT(USTK_LOG_NOTICE, SETUP_FN, "port %d mac is 0x00.\n", port);
    return 0;
  }
  if (CONFIG.eths_num >= USTK_MAX_ETH_ENTRY) {
    USTK_LOG_AT(USTK_LOG_ERROR, SETUP_FN, "ethernet port init table is full (%d), port %d skipped\n",
                USTK_MAX_ETH_ENTRY, port);
    return selected ? -1 : 0;
  }

  /* Ports driven by mlx keep their kernel interface while DPDK uses them, so address, mask and
     name can be asked of the kernel. For other drivers they come from the configuration file. */
  bool kernel_shared = dev_info->driver_name != NULL && strstr(dev_info->driver_name, "mlx") != NULL;
  char name[USTK_ETH_NAME_SIZE] = "";
  uint16_t vlan_id = 0;
  uint32_t ip = 0, mask = 0;
  if (kernel_shared) {
    int mtu = -1;
    int rc = ustk_kernel_port_info(port, mac.addr_bytes, &ip, &mask, name, sizeof(name), &mtu);
    if (rc < 0) return -1;
    /* The MTU is one setting shared by the whole stack, so a later port with another kernel MTU
       replaces it. When no interface matches (rc 0), the port is still added, with address 0 and
       an empty name. */
    if (rc == 1 && mtu >= 0 && mtu != CONFIG.mtu) CONFIG.mtu = mtu;
  } else {
    int rc = load_port_conf_info(&vlan_id, &ip, &mask, name);
    if (rc != 0) return rc;
  }

  /* The entry is filled in place but counts only once eths_num is raised below; the returns above
     leave the table as it was. */
  struct eth_entry *eth = &CONFIG.eths[CONFIG.eths_num];
  memset(eth, 0, sizeof(*eth));
  snprintf(eth->name, sizeof(eth->name), "%s", name);
  eth->vlan_id = vlan_id;
  eth->ifindex = port;
  eth->ip_addr = ip;
  eth->netmask = mask;
  memcpy(eth->haddr, mac.addr_bytes, sizeof(eth->haddr));
  if (selected) eth->flags |= ETH_ACTIVE;
  /* Segmentation offload needs both the device's capability and the configuration's consent;
     dpdk_dev_ioctl later tests just this flag. */
  if ((dev_info->tx_offload_capa & RTE_ETH_TX_OFFLOAD_TCP_TSO) && CONFIG.tso) eth->flags |= ETH_TSO;
  if (kernel_shared) eth->flags |= ETH_KERNEL_SHARED;
  CONFIG.eths_num++;

  /* Address and mask are in network byte order, so their bytes in memory order are the dotted
     notation on any host. */
  const uint8_t *a = (const uint8_t *)&eth->ip_addr;
  const uint8_t *m = (const uint8_t *)&eth->netmask;
  const uint8_t *h = eth->haddr;
  USTK_LOG_AT(USTK_LOG_NOTICE, SETUP_FN,
              "Setup dpdk device, name:%s, ifidx:%u, ip:%u.%u.%u.%u, netmask:%u.%u.%u.%u, "
              "mac:%02x:%02x:%02x:%02x:%02x:%02x\n",
              eth->name, (unsigned)eth->ifindex, a[0], a[1], a[2], a[3], m[0], m[1], m[2], m[3], h[0], h[1],
              h[2], h[3], h[4], h[5]);
  return 0;
}

/* ---- the packet I/O module over DPDK ---- */

#define SEND_FN "dpdk_send_pkts"
#define PRE_SEND_FN "dpdk_pre_send_pkts"

/* Stays -1 until ustk_queue_dynfield_register succeeds; the queue number of an mbuf lives at this
   offset. */
int ustk_queue_dynfield_offset = -1;

/* Must succeed before a queue number is stored in or read from an mbuf. Registering the same
   description again yields the same offset, so a repeated call does no harm. */
int ustk_queue_dynfield_register(void) {
  static const struct rte_mbuf_dynfield desc = {
      .name = USTK_QUEUE_DYNFIELD_NAME,
      .size = sizeof(uint32_t),
      .align = __alignof__(uint32_t),
  };
  int offset = rte_mbuf_dynfield_register(&desc);
  if (offset < 0) {
    USTK_ERRLOG("failed to register the mbuf queue field: %s\n", rte_strerror(rte_errno));
    return -1;
  }
  ustk_queue_dynfield_offset = offset;
  return 0;
}

/* Ownership differs by use. In a transmit table the slots from len on also hold buffers, ready to
   be given out, or NULL. In a receive table only those below len are owned; pointers beyond may be
   left over from an earlier burst and already freed. */
struct ustk_mbuf_table {
  uint16_t len;
  struct rte_mbuf *m_table[USTK_MAX_PKT_BURST];
};

/* The buffers of one (port, queue) of a core: the last receive burst and the transmit buffers. */
struct io_queue_tables {
  struct ustk_mbuf_table rmbufs; /* len: packets of the last burst, all freed by the next receive */
  struct ustk_mbuf_table wmbufs; /* len: buffers given out since the last send */
  uint64_t tx_dropped;
};

/* Tables exist only for the (active port, queue) pairs of the core: a table for every port id and queue id
 * would take 33 MB per core, nearly all of it for queues the core never serves. */
struct io_private_context {
  struct io_queue_tables *q[USTK_MAX_PORT_ID][USTK_MAX_QUEUE_ID];
};

/* The common guard of the data path: NULL stands for a context not set up, an id out of range or a
   pair this core does not serve. Callers turn it into "no packets" or "no buffer". */
static struct io_queue_tables *tables_of(const struct thread_context *ctx, int port, int queue) {
  if (ctx == NULL || ctx->io_private_context == NULL || port < 0 || port >= USTK_MAX_PORT_ID || queue < 0 ||
      queue >= USTK_MAX_QUEUE_ID) {
    return NULL;
  }
  return ctx->io_private_context->q[port][queue];
}

/* A fresh transmit buffer: headroom for the headers, no data, no offloads. */
static void reset_tx_mbuf(struct rte_mbuf *m) {
  /* The minimum keeps the data offset inside the buffer when a pool's buffers are smaller than the
     headroom. */
  m->data_off = (uint16_t)RTE_MIN((uint16_t)RTE_PKTMBUF_HEADROOM, m->buf_len);
  m->data_len = 0;
  m->pkt_len = 0;
  m->nb_segs = 1;
  m->port = RTE_MBUF_PORT_INVALID;
  m->next = NULL;
  /* The external flag tells how the buffer's memory is attached, which freeing depends on, so it
     survives while per-packet flags are cleared. */
  m->ol_flags &= RTE_MBUF_F_EXTERNAL;
  m->vlan_tci = 0;
  m->packet_type = 0;
  m->tx_offload = 0;
}

/* Gives NULL for a core number out of range, a missing pool or an exhausted one; callers must
   handle it. */
static struct rte_mbuf *fresh_tx_mbuf(int cpu) {
  struct rte_mempool *pool = cpu >= 0 && cpu < USTK_MAX_CPUS ? pktmbuf_tx_hdr_pool[cpu] : NULL;
  struct rte_mbuf *m = pool != NULL ? rte_pktmbuf_alloc(pool) : NULL;
  if (m != NULL) reset_tx_mbuf(m);
  return m;
}

static void free_queue_tables(struct io_queue_tables *t) {
  /* Runs over the whole transmit table, not up to len, because unused slots own buffers too; empty
     slots are fine, as rte_pktmbuf_free accepts NULL. */
  for (int i = 0; i < USTK_MAX_PKT_BURST; i++) rte_pktmbuf_free(t->wmbufs.m_table[i]);
  for (int i = 0; i < t->rmbufs.len; i++) rte_pktmbuf_free(t->rmbufs.m_table[i]);
  rte_free(t);
}

/* Works on a half-built context as well, since missing tables are NULL in the zeroed memory, and a
   second call does nothing. dpdk_init_handle relies on the former for its failure paths. */
static void dpdk_destroy_handle(struct thread_context *ctx) {
  if (ctx == NULL || ctx->io_private_context == NULL) return;
  for (int p = 0; p < USTK_MAX_PORT_ID; p++) {
    for (int q = 0; q < USTK_MAX_QUEUE_ID; q++) {
      if (ctx->io_private_context->q[p][q] != NULL) free_queue_tables(ctx->io_private_context->q[p][q]);
    }
  }
  rte_free(ctx->io_private_context);
  ctx->io_private_context = NULL;
}

static int dpdk_init_handle(struct thread_context *ctx) {
  int socket = (int)rte_socket_id();
  ctx->io_private_context =
      rte_zmalloc_socket("io_private_context", sizeof(struct io_private_context), RTE_CACHE_LINE_SIZE, socket);
  if (ctx->io_private_context == NULL) {
    USTK_ERRLOG("Failed to initialize ctxt->io_private_context: Can't allocate memory\n");
    return -1;
  }
  for (int e = 0; e < CONFIG.eths_num; e++) {
    const struct eth_entry *eth = &CONFIG.eths[e];
    if (!(eth->flags & ETH_ACTIVE) || eth->ifindex < 0 || eth->ifindex >= USTK_MAX_PORT_ID) continue;
    for (int i = 0; i < ctx->queue_cnt; i++) {
      int q = ctx->queues[i];
      /* A queue listed twice, or a port entered twice, must not replace its table: the first one
         and its buffers would be lost. */
      if (q >= USTK_MAX_QUEUE_ID || ctx->io_private_context->q[eth->ifindex][q] != NULL) continue;
      struct io_queue_tables *t = rte_zmalloc_socket("io_queue_tables", sizeof(*t), RTE_CACHE_LINE_SIZE, socket);
      if (t == NULL) {
        USTK_ERRLOG("Failed to initialize ctxt->io_private_context: Can't allocate memory\n");
        dpdk_destroy_handle(ctx);
        return -1;
      }
      /* Stored before the slots are filled, so that a failed allocation below lets
         dpdk_destroy_handle find this table and free what it already holds. */
      ctx->io_private_context->q[eth->ifindex][q] = t;
      for (int slot = 0; slot < USTK_MAX_PKT_BURST; slot++) {
        t->wmbufs.m_table[slot] = fresh_tx_mbuf(ctx->cpu);
        if (t->wmbufs.m_table[slot] == NULL) {
          USTK_ERRLOG("Failed to allocate cpu%d, wmbuf[%d][%d].m_table[%d]\n", ctx->cpu, eth->ifindex, q, slot);
          dpdk_destroy_handle(ctx);
          return -1;
        }
      }
    }
  }
  return 0;
}

/* Nothing to link for DPDK; the entry exists so that the module table has a function to call. */
static void dpdk_link_devices(void) {}

/* Lends out the next buffer of the pair; it stays in its slot, and dpdk_send_pkts sends it. Slots
   are given in order, so packets leave in the order they were requested. NULL means that no table
   exists, the burst is full or no buffer could be had; after a full burst, a send makes room. */
static struct rte_mbuf *dpdk_get_wptr(struct thread_context *ctx, int port, int queue, uint16_t length) {
  struct io_queue_tables *t = tables_of(ctx, port, queue);
  if (t == NULL || t->wmbufs.len >= USTK_MAX_PKT_BURST) return NULL;
  struct rte_mbuf **slot = &t->wmbufs.m_table[t->wmbufs.len];
  /* A slot that could not be refilled after the last send gets its buffer now, or nothing is given out. */
  if (*slot == NULL && (*slot = fresh_tx_mbuf(ctx->cpu)) == NULL) return NULL;
  struct rte_mbuf *m = *slot;
  m->data_len = length;
  m->pkt_len = length;
  m->nb_segs = 1;
  m->next = NULL;
  t->wmbufs.len++;
  return m;
}

/* Looks at the first segment only. A frame too short for an Ethernet header gives 0, which the
   caller treats as not ARP. */
static uint16_t ether_type_of(const struct rte_mbuf *m) {
  if (m->data_len < sizeof(struct rte_ether_hdr)) return 0;
  return rte_be_to_cpu_16(rte_pktmbuf_mtod(m, const struct rte_ether_hdr *)->ether_type);
}

static ustk_io_drop_fn g_drop;

/* Installs one process-wide hook for both directions; NULL turns it off. */
void ustk_io_set_drop(ustk_io_drop_fn drop) { g_drop = drop; }

/* Removes the packets the drop seam asks for; the rest keep their order. The new count. */
static uint16_t apply_drop(int tx, struct rte_mbuf **pkts, uint16_t n) {
  if (g_drop == NULL) return n;
  uint16_t kept = 0;
  for (uint16_t i = 0; i < n; i++) {
    /* The hook gets 1 for transmit and 0 for receive. A nonzero answer frees the packet here, so
       the hook must not free it itself. With four packets and the second refused, slots 0, 2 and 3
       move to 0, 1 and 2. */
    if (g_drop(tx, pkts[i])) {
      rte_pktmbuf_free(pkts[i]);
    } else {
      pkts[kept++] = pkts[i];
    }
  }
  /* After the shift the tail still repeats pointers that moved forward or were freed; clearing it
     prevents a double free. */
  for (uint16_t i = kept; i < n; i++) pkts[i] = NULL;
  return kept;
}

/* A device without multi-segment transmit sends the first buffer of a chain and nothing of the rest (af_xdp
 * copies that one buffer into its frame and sends the frame at the chain's full length, the payload's bytes
 * unset, so the peer drops every data segment on its checksum). Each chained frame is joined into one
 * buffer first: in place when the header buffer has the room, else into a copy from the core's transmit
 * data pool. A frame that can be joined neither way is dropped and counted. The new count; the freed
 * slots are cleared, the rest keep their order. */
static uint16_t join_chains(struct thread_context *ctx, int port, struct io_queue_tables *t,
                            struct rte_mbuf **pkts, uint16_t n) {
  uint16_t kept = 0;
  for (uint16_t i = 0; i < n; i++) {
    struct rte_mbuf *m = pkts[i];
    /* Linearizing fails when the first buffer lacks tailroom and then leaves the chain intact, so
       it can still be copied. */
    if (m->nb_segs > 1 && rte_pktmbuf_linearize(m) != 0) {
      struct rte_mempool *pool = ctx->cpu >= 0 && ctx->cpu < USTK_MAX_CPUS ? pktmbuf_tx_data_pool[ctx->cpu] : NULL;
      struct rte_mbuf *copy = pool != NULL ? rte_pktmbuf_copy(m, pool, 0, UINT32_MAX) : NULL;
      /* The original goes whether or not the copy succeeded; a NULL copy is then counted as a
         drop. */
      rte_pktmbuf_free(m);
      m = copy;
      /* A frame larger than one pool buffer is copied into a chain again, which would not help
         this device. */
      if (m != NULL && m->nb_segs > 1) {
        rte_pktmbuf_free(m);
        m = NULL;
      }
      if (m == NULL) continue;
    }
    pkts[kept++] = m;
  }
  if (kept < n) {
    /* One line a burst, as for the frames a device refuses. */
    USTK_LOG_AT(USTK_LOG_ERROR, SEND_FN,
                "cpu %d port %d: %u chained frames could not be joined for a device without multi-segment "
                "transmit, dropped\n", ctx->cpu, port, (unsigned)(n - kept));
    t->tx_dropped += n - kept;
  }
  for (uint16_t i = kept; i < n; i++) pkts[i] = NULL;
  return kept;
}

/* Sends what dpdk_get_wptr gave out since the last call and returns how many packets the device
   took. The hook runs first, then joining, so the queue check and the capture see the frames as
   they are offered to the device. Afterwards the table is empty again, whatever was sent. */
static int dpdk_send_pkts(struct thread_context *ctx, int port, int queue) {
  struct io_queue_tables *t = tables_of(ctx, port, queue);
  if (t == NULL || t->wmbufs.len == 0) return 0;
  struct rte_mbuf **pkts = t->wmbufs.m_table;
  /* Kept apart from n, because slots of dropped packets need refilling too: with 8 given out and 2
     dropped, n is 6 but 8 slots are renewed. */
  uint16_t all = t->wmbufs.len;
  uint16_t n = apply_drop(1, pkts, all);
  if (port >= 0 && port < USTK_MAX_PORT_ID &&
      !(ustk_dev_info[port].tx_offload_capa & RTE_ETH_TX_OFFLOAD_MULTI_SEGS))
    n = join_chains(ctx, port, t, pkts, n);
  for (uint16_t i = 0; i < n; i++) {
    uint16_t type = ether_type_of(pkts[i]);
    /* A mismatch is merely logged and the packet still goes out on this queue. ARP frames are
       exempt from the check. */
    if (ustk_mbuf_queue(pkts[i]) != (uint32_t)queue && type != RTE_ETHER_TYPE_ARP) {
      USTK_LOG_AT(USTK_LOG_ERROR, PRE_SEND_FN, "get pkt queue_idx:%d; ctx queue:%d, ip_proto:%u\n",
                  (int)ustk_mbuf_queue(pkts[i]), queue, type);
    }
  }
  /* Must precede the transmit call: once the device has accepted a buffer, it may free it at any
     moment. */
  capture_pkt(PKT_CAPTURE_DRIVER_TX, pkts, n);
  /* A device that stops taking packets must not hold the core: after a run of refused bursts the rest is
   * given up. */
  uint16_t sent = 0;
  int stalled = 0;
  while (sent < n && stalled < USTK_TX_MAX_STALLED_BURSTS) {
    uint16_t r = rte_eth_tx_burst((uint16_t)port, (uint16_t)queue, pkts + sent, n - sent);
    /* Counts refusals in a row; one accepted packet resets it, so a slow device that makes
       progress is not cut off. */
    stalled = r == 0 ? stalled + 1 : 0;
    sent += r;
  }
  if (sent < n) {
    USTK_LOG_AT(USTK_LOG_ERROR, SEND_FN, "cpu %d port %d queue %d: device took %u of %u packets, rest dropped\n",
                ctx->cpu, port, queue, sent, n);
    /* Packets the device refused still belong to this core. With 20 of 32 taken, slots 20 to 31
       are freed here and 12 is added to the counter. */
    for (uint16_t i = sent; i < n; i++) rte_pktmbuf_free(pkts[i]);
    t->tx_dropped += n - sent;
  }
  /* The sent buffers are the device's now: a slot that cannot be refilled is cleared, never left pointing at
   * one of them, and get_wptr fills it later. */
  uint16_t i = 0;
  for (; i < all; i++) {
    /* Overwriting without freeing is right here: the old pointer was handed to the device, freed
       above or cleared. */
    pkts[i] = fresh_tx_mbuf(ctx->cpu);
    if (pkts[i] == NULL) {
      USTK_LOG_AT(USTK_LOG_ERROR, SEND_FN, "cpu %d failed to allocate wmbuf[%d][%d] on port device.\n", ctx->cpu,
                  port, queue);
      break;
    }
  }
  for (; i < all; i++) pkts[i] = NULL;
  t->wmbufs.len = 0;
  return sent;
}

/* The bytes a header buffer holds behind its headroom, matching the offset set by reset_tx_mbuf. A
   pool data room of 2176 with a headroom of 128 gives 2048. Without a pool the result is 0, which
   makes send_echo give up before it takes a buffer. */
int ustk_io_tx_room(int cpu) {
  struct rte_mempool *pool = cpu >= 0 && cpu < USTK_MAX_CPUS ? pktmbuf_tx_hdr_pool[cpu] : NULL;
  if (pool == NULL) return 0;
  int room = (int)rte_pktmbuf_data_room_size(pool) - RTE_PKTMBUF_HEADROOM;
  return room > 0 ? room : 0;
}

/* Counts frames refused by the device and chains that could not be joined; packets removed by the
   drop hook are not included. An unserved pair reads as 0. */
uint64_t ustk_io_tx_dropped(const struct thread_context *ctx, int port, int queue) {
  const struct io_queue_tables *t = tables_of(ctx, port, queue);
  return t != NULL ? t->tx_dropped : 0;
}

/* The queue the stack expects a packet of this RSS hash on. */
static int expected_queue(const struct thread_context *ctx, uint32_t hash) {
  /* The low 7 bits of the hash, spread over the configured queues: a hash ending in 0xCD gives 77,
     which with 4 queues is queue 1. */
  if (CONFIG.s_hash || CONFIG.yivan_hash) return (int)((hash & 127) % (uint32_t)CONFIG.num_queues);
  /* No real queue is -1, so the caller's comparison reports a mismatch. */
  if (ctx->queue_cnt == 0) return -1;
  /* The mask depends on whether the queue count is a power of two: 4 queues use 127, 6 queues use
     511. The result is an index into the core's own queue list, not a queue id. */
  uint32_t mask = rte_is_power_of_2(ctx->queue_cnt) ? 127 : 511;
  return ctx->queues[GetHwRSSQueue(hash, mask, ctx->queue_cnt)];
}

/* The whole burst goes into the receive table at once, so every packet received is freed by the next
 * receive whether or not the loop took it. */
static int dpdk_post_recv_pkts(struct thread_context *ctx, int port, int queue) {
  struct io_queue_tables *t = tables_of(ctx, port, queue);
  if (t == NULL) return 0;
  /* Ends the life of the previous burst: a pointer from dpdk_get_rptr is valid until the next
     receive on the same port and queue, unless its user holds a reference of its own. */
  for (int i = 0; i < t->rmbufs.len; i++) rte_pktmbuf_free(t->rmbufs.m_table[i]);
  t->rmbufs.len = 0;
  uint16_t n = rte_eth_rx_burst((uint16_t)port, (uint16_t)queue, t->rmbufs.m_table, USTK_MAX_PKT_BURST);
  n = apply_drop(0, t->rmbufs.m_table, n);
  capture_pkt(PKT_CAPTURE_DRIVER_RX, t->rmbufs.m_table, n);
  for (uint16_t i = 0; i < n; i++) {
    struct rte_mbuf *m = t->rmbufs.m_table[i];
    if (m->ol_flags & RTE_MBUF_F_RX_RSS_HASH) {
      int expected = expected_queue(ctx, m->hash.rss);
      /* Steering that differs from the expectation is reported, but the packet is still delivered
         on the queue it arrived on. */
      if (expected != queue) {
        USTK_WARNLOG("<fdir lo:%u, hi:%u>pkt hash<hash.rss:%u<queue_idx:%d>> doesn't match to queue<queue:%d>\n",
                     m->hash.fdir.lo, m->hash.fdir.hi, m->hash.rss, expected, queue);
      }
    } else {
      /* A packet without a hash gets its queue number in the hash field and the flag that marks it
         valid, so later readers find a value. On queue 3 it reads 3, which is no longer a hash of
         the flow. */
      m->ol_flags |= RTE_MBUF_F_RX_RSS_HASH;
      m->hash.rss = (uint32_t)queue;
    }
  }
  /* Set after filtering, so dpdk_get_rptr cannot reach the slots cleared by the drop hook. */
  t->rmbufs.len = n;
  return n;
}

/* Lends a packet of the last burst, with index running from 0 to the count that receive returned,
   exclusive; the table keeps ownership. */
static struct rte_mbuf *dpdk_get_rptr(struct thread_context *ctx, int port, int index, int queue) {
  struct io_queue_tables *t = tables_of(ctx, port, queue);
  if (t == NULL || index < 0 || index >= t->rmbufs.len) return NULL;
  return t->rmbufs.m_table[index];
}

static int dpdk_select(struct thread_context *ctx) {
  (void)ctx;
  /* Does not wait: packets are found by polling the receive function. */
  return 0;
}

static const struct eth_entry *eth_of_port(int port) {
  for (int i = 0; i < CONFIG.eths_num; i++) {
    if (CONFIG.eths[i].ifindex == port) return &CONFIG.eths[i];
  }
  return NULL;
}

/* Returns 0 for done or supported and -1 otherwise. The queries above the table lookup need no
   buffer. The transmit commands take the IPv4 header as arg and act on the buffer given out last,
   so they belong between that packet's dpdk_get_wptr and the next one. */
static int dpdk_dev_ioctl(struct thread_context *ctx, int port, int queue, int cmd, void *arg) {
  if (port < 0 || port >= USTK_MAX_PORT_ID) return -1;
  const struct rte_eth_dev_info *info = &ustk_dev_info[port];
  if (cmd == CMD_DRIVER_NAME) {
    if (arg == NULL) return -1;
    *(const char **)arg = info->driver_name;
    return 0;
  }
  if (cmd == CMD_RX_IP_CKSUM_CAPA) return (info->rx_offload_capa & RTE_ETH_RX_OFFLOAD_IPV4_CKSUM) ? 0 : -1;
  if (cmd == CMD_RX_TCP_CKSUM_CAPA) return (info->rx_offload_capa & RTE_ETH_RX_OFFLOAD_TCP_CKSUM) ? 0 : -1;

  struct io_queue_tables *t = tables_of(ctx, port, queue);
  if (t == NULL || t->wmbufs.len == 0) return -1;
  struct rte_mbuf *m = t->wmbufs.m_table[t->wmbufs.len - 1];
  struct rte_ipv4_hdr *iph = arg;
  if (iph == NULL) return -1;
  bool ip_capa = (info->tx_offload_capa & RTE_ETH_TX_OFFLOAD_IPV4_CKSUM) != 0;
  bool tcp_capa = (info->tx_offload_capa & RTE_ETH_TX_OFFLOAD_TCP_CKSUM) != 0;
  /* Read from the header itself, so its length field must be written before this call. The TCP
     pointer derived from it is followed only by the TCP commands. */
  uint16_t l3_len = (uint16_t)rte_ipv4_hdr_len(iph);
  struct rte_tcp_hdr *tcph = (struct rte_tcp_hdr *)((uint8_t *)iph + l3_len);

  switch (cmd) {
    case CMD_TX_IP_CKSUM:
      if (!ip_capa) return -1;
      m->ol_flags |= RTE_MBUF_F_TX_IP_CKSUM | RTE_MBUF_F_TX_IPV4;
      m->l2_len = sizeof(struct rte_ether_hdr);
      m->l3_len = l3_len;
      return 0;
    case CMD_TX_TCP_CKSUM:
      if (!tcp_capa) return -1;
      m->ol_flags |= RTE_MBUF_F_TX_TCP_CKSUM;
      /* The device adds the TCP header and payload to what this field holds, so it must start with
         the pseudo-header's sum. */
      tcph->cksum = rte_ipv4_phdr_cksum(iph, m->ol_flags);
      return 0;
    case CMD_TX_TCPIP_CKSUM: {
      if (!ip_capa || !tcp_capa) return -1;
      m->l2_len = sizeof(struct rte_ether_hdr);
      m->l3_len = l3_len;
      /* The upper four bits count 32-bit words; masking and shifting by 2 gives bytes directly:
         0x50 becomes 20, 0x80 becomes 32. */
      m->l4_len = (uint16_t)((tcph->data_off & 0xf0) >> 2);
      m->ol_flags |= RTE_MBUF_F_TX_IP_CKSUM | RTE_MBUF_F_TX_IPV4 | RTE_MBUF_F_TX_TCP_CKSUM;
      const struct eth_entry *eth = eth_of_port(port);
      /* The limit is 1518 - 4 = 1514 bytes, a full standard frame without its CRC; a larger packet
         is left to the device to cut, if the port has the TSO flag. pkt_len must therefore already
         cover the payload. */
      if (m->pkt_len > RTE_ETHER_MAX_LEN - RTE_ETHER_CRC_LEN && eth != NULL && (eth->flags & ETH_TSO)) {
        uint16_t mtu = 0;
        if (rte_eth_dev_get_mtu((uint16_t)port, &mtu) != 0) mtu = (uint16_t)CONFIG.mtu;
        m->ol_flags |= RTE_MBUF_F_TX_TCP_SEG;
        /* Payload per segment: an MTU of 1500 with 20 bytes of IP header and 32 of TCP header
           leaves 1448. */
        m->tso_segsz = (uint16_t)(mtu - m->l3_len - m->l4_len);
      }
      /* Comes after the flags are complete: with the segmentation flag set, the pseudo-header sum
         leaves out the length, which differs for the segments the device makes. */
      tcph->cksum = rte_ipv4_phdr_cksum(iph, m->ol_flags);
      return 0;
    }
    case CMD_TX_IP_CKSUM_SW:
      if (!ip_capa || !tcp_capa) return -1;
      m->ol_flags |= RTE_MBUF_F_TX_IP_CKSUM | RTE_MBUF_F_TX_IPV4;
      m->l2_len = sizeof(struct rte_ether_hdr);
      m->l3_len = l3_len;
      /* The checksum field is part of the summed header, so it has to be zero while the sum is
         taken. */
      iph->hdr_checksum = 0;
      iph->hdr_checksum = rte_ipv4_cksum(iph);
      return 0;
    default:
      return -1;
  }
}

/* Returns 1 when the first active port with this address has its link up, else 0, also for an
   unknown address or a failed query. The address is compared as stored, in network byte order. */
static int dpdk_check_link_status(uint32_t ip) {
  for (int i = 0; i < CONFIG.eths_num; i++) {
    const struct eth_entry *eth = &CONFIG.eths[i];
    if (!(eth->flags & ETH_ACTIVE) || eth->ip_addr != ip) continue;
    if (eth->ifindex < 0) return 0;
    struct rte_eth_link link;
    memset(&link, 0, sizeof(link));
    /* The variant without waiting is used because the plain query can block for seconds while a
       link comes up. */
    if (rte_eth_link_get_nowait((uint16_t)eth->ifindex, &link) != 0) return 0;
    return link.link_status == RTE_ETH_LINK_UP ? 1 : 0;
  }
  return 0;
}

/* The functions share state through the context: init_handle comes first, get_rptr reads what
   recv_pkts stored, send_pkts empties what get_wptr filled, and destroy_handle comes last. */
const struct dpdk_module_func ustk_dpdk_iomodule = {
    .load_module = dpdk_load_module,
    .init_handle = dpdk_init_handle,
    .link_devices = dpdk_link_devices,
    .get_wptr = dpdk_get_wptr,
    .send_pkts = dpdk_send_pkts,
    .get_rptr = dpdk_get_rptr,
    .recv_pkts = dpdk_post_recv_pkts,
    .select = dpdk_select,
    .destroy_handle = dpdk_destroy_handle,
    .dev_ioctl = dpdk_dev_ioctl,
    .check_link_status = dpdk_check_link_status,
};

/* Callers that go through this pointer can be switched to another module by changing it; contexts
   set up by one module hold that module's private tables. */
const struct dpdk_module_func *current_iomodule_func = &ustk_dpdk_iomodule;
