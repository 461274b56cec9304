/* Device set-up and the stack's packet pools. */
#include "network/tcpstack/dpdk_module.h"

#include <errno.h>
#include <rte_errno.h>
#include <rte_ethdev.h>
#include <rte_flow.h>
#include <rte_lcore.h>
#include <rte_mbuf.h>
#include <stdbool.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "network/tcpstack/config.h"
#include "network/tcpstack/flow.h"
#include "network/tcpstack/log.h"
#include "network/tcpstack/ustk_phbuf.h"

struct rte_mempool *pktmbuf_rx_pool[USTK_MAX_PORT_ID][USTK_MAX_QUEUE_ID];
struct rte_mempool *pktmbuf_tx_hdr_pool[USTK_MAX_CPUS];
struct rte_mempool *pktmbuf_tx_data_pool[USTK_MAX_CPUS];
struct rte_mempool *pktmbuf_tx_payload_pool[USTK_MAX_CPUS];
struct rte_mempool *pktmbuf_tx_snd_seg_pool[USTK_MAX_CPUS];
struct rte_mempool *pktmbuf_rx_rcv_seg_pool[USTK_MAX_CPUS];
struct rte_eth_dev_info ustk_dev_info[USTK_MAX_PORT_ID];

#define LOAD_FN "dpdk_load_module"
#define POOLS_FN "allocate_rxtx_queues"
#define LINK_FN "check_all_ports_link_status"
#define POOL_CACHE 64
#define PAYLOAD_POOL_CACHE 512
#define LINK_CHECK_TRIES 90
#define ETH_OVERHEAD 18 /* Ethernet header and CRC */

static int default_has_flow_api(uint16_t port) {
  struct rte_flow_error error;
  memset(&error, 0, sizeof(error));
  int rc = rte_flow_flush(port, &error);
  return rc != -ENOTSUP && rc != -ENOSYS;
}

ustk_port_has_flow_api_fn ustk_port_has_flow_api = default_has_flow_api;
unsigned ustk_link_check_interval_ms = 100;

/* The ports that take part, in table order. */
#define FOR_EACH_ACTIVE_ETH(eth)                                                       \
  for (struct eth_entry *eth = CONFIG.eths; eth < CONFIG.eths + CONFIG.eths_num; eth++) \
    if (eth->flags & ETH_ACTIVE)

/* A pool cache may hold at most 1/1.5 of the pool and RTE_MEMPOOL_CACHE_MAX_SIZE objects. */
static unsigned cache_for(unsigned n, unsigned want) {
  unsigned limit = (unsigned)(n / 1.5);
  if (want > limit) want = limit;
  return want > RTE_MEMPOOL_CACHE_MAX_SIZE ? RTE_MEMPOOL_CACHE_MAX_SIZE : want;
}

static void free_pool(struct rte_mempool **pool) {
  rte_mempool_free(*pool);
  *pool = NULL;
}

void release_dpdk_pools(void) {
  for (int cpu = 0; cpu < USTK_MAX_CPUS; cpu++) {
    free_pool(&pktmbuf_rx_rcv_seg_pool[cpu]);
    free_pool(&pktmbuf_tx_snd_seg_pool[cpu]);
    free_pool(&pktmbuf_tx_payload_pool[cpu]);
    free_pool(&pktmbuf_tx_data_pool[cpu]);
    free_pool(&pktmbuf_tx_hdr_pool[cpu]);
  }
  for (int port = 0; port < USTK_MAX_PORT_ID; port++) {
    for (int q = 0; q < USTK_MAX_QUEUE_ID; q++) free_pool(&pktmbuf_rx_pool[port][q]);
  }
}

static int create_cpu_pools(int cpu) {
  char name[RTE_MEMPOOL_NAMESIZE];
  unsigned tx_n = (unsigned)CONFIG.txmbuf_pool_size;
  int socket = (int)rte_socket_id();

  snprintf(name, sizeof(name), "mbuf_pool_tx-%d", cpu);
  pktmbuf_tx_hdr_pool[cpu] =
      phtcp_phbuf_mempool_create(name, tx_n, USTK_TX_HDR_MBUF_SIZE, cache_for(tx_n, POOL_CACHE));
  if (pktmbuf_tx_hdr_pool[cpu] == NULL) {
    USTK_LOG_AT(USTK_LOG_ERROR, POOLS_FN, "failed to create each cpu%d tx hdr mbuf_poll [%d]\n", cpu, rte_errno);
    return -1;
  }
  if (!CONFIG.no_tx_data_pool) {
    snprintf(name, sizeof(name), "mbuf_pool_tx_data-%d", cpu);
    pktmbuf_tx_data_pool[cpu] = rte_pktmbuf_pool_create(name, tx_n, cache_for(tx_n, POOL_CACHE), USTK_TX_DATA_PRIV,
                                                        USTK_TX_DATA_ROOM, socket);
    if (pktmbuf_tx_data_pool[cpu] == NULL) {
      USTK_LOG_AT(USTK_LOG_ERROR, POOLS_FN, "failed to create each cpu%d tx data mbuf_poll [%d]\n", cpu,
                  rte_errno);
      return -1;
    }
  }
  snprintf(name, sizeof(name), "mbuf_tx_payload-%d", cpu);
  /* Each payload buffer carries the shared-info record of the caller memory it is attached to, whose free
   * callback tells the owning send queue that the NIC is done with it. */
  pktmbuf_tx_payload_pool[cpu] = rte_pktmbuf_pool_create(
      name, tx_n, cache_for(tx_n, PAYLOAD_POOL_CACHE),
      RTE_ALIGN(sizeof(struct rte_mbuf_ext_shared_info), RTE_MBUF_PRIV_ALIGN), 0, socket);
  if (pktmbuf_tx_payload_pool[cpu] == NULL) {
    USTK_LOG_AT(USTK_LOG_ERROR, POOLS_FN, "failed to allocate zcopy tx payload pool\n");
    return -1;
  }
  /* Segment records are taken and returned by their core alone. */
  unsigned seg_flags = RTE_MEMPOOL_F_SP_PUT | RTE_MEMPOOL_F_SC_GET | RTE_MEMPOOL_F_NO_SPREAD;
  unsigned snd_n = (unsigned)CONFIG.sock_snd_seg;
  snprintf(name, sizeof(name), "mbuf_snd_seg-%d", cpu);
  pktmbuf_tx_snd_seg_pool[cpu] = rte_mempool_create(name, snd_n, USTK_SEG_RECORD_SIZE, cache_for(snd_n, POOL_CACHE),
                                                    0, NULL, NULL, NULL, NULL, socket, seg_flags);
  if (pktmbuf_tx_snd_seg_pool[cpu] == NULL) {
    USTK_LOG_AT(USTK_LOG_ERROR, POOLS_FN, "failed to allocate snd seg pool<i:%d;tx_snd_seg_size:%d>\n", cpu,
                CONFIG.sock_snd_seg);
    return -1;
  }
  unsigned rcv_n = (unsigned)CONFIG.sock_rcv_seg;
  snprintf(name, sizeof(name), "mbuf_rcv_seg-%d", cpu);
  pktmbuf_rx_rcv_seg_pool[cpu] = rte_mempool_create(name, rcv_n, USTK_SEG_RECORD_SIZE, cache_for(rcv_n, POOL_CACHE),
                                                    0, NULL, NULL, NULL, NULL, socket, seg_flags);
  if (pktmbuf_rx_rcv_seg_pool[cpu] == NULL) {
    USTK_LOG_AT(USTK_LOG_ERROR, POOLS_FN, "failed to allocate rcv seg pool\n");
    return -1;
  }
  return 0;
}

static int allocate_rxtx_queues(void) {
  bool jumbo = CONFIG.mtu > 1500;
  unsigned rx_n = (unsigned)CONFIG.rxmbuf_pool_size;
  FOR_EACH_ACTIVE_ETH(eth) {
    for (int q = 0; q < CONFIG.num_queues; q++) {
      char name[RTE_MEMPOOL_NAMESIZE];
      snprintf(name, sizeof(name), jumbo ? "jumbombuf_pool_rx-%d-%d" : "mbuf_pool_rx-%d-%d", eth->ifindex, q);
      pktmbuf_rx_pool[eth->ifindex][q] = phtcp_phbuf_mempool_create(
          name, rx_n, jumbo ? USTK_RX_JUMBO_MBUF_SIZE : USTK_RX_MBUF_SIZE, cache_for(rx_n, POOL_CACHE));
      if (pktmbuf_rx_pool[eth->ifindex][q] == NULL) {
        USTK_LOG_AT(USTK_LOG_ERROR, POOLS_FN, "failed to create pktmbuf_rx_pool[%d][%d]\n", eth->ifindex, q);
        goto fail;
      }
    }
  }
  for (int cpu = 0; cpu < USTK_MAX_CPUS; cpu++) {
    if (CPU_ISSET(cpu, &CONFIG.cpu_mask) && create_cpu_pools(cpu) != 0) goto fail;
  }
  return 0;
fail:
  release_dpdk_pools();
  return -1;
}

/* Ports and queue counts the stack's tables have room for; every device offers num_queues queues. Lowering
 * num_queues happens here, for all ports at once and before any port is configured, so that every port
 * gets the same queues and the layout names only queues that exist. */
static int check_ports_and_queues(void) {
  int queues = CONFIG.num_queues;
  FOR_EACH_ACTIVE_ETH(eth) {
    if (eth->ifindex < 0 || eth->ifindex >= USTK_MAX_PORT_ID) {
      USTK_LOG_AT(USTK_LOG_ERROR, LOAD_FN, "port %d is beyond the %d ports the stack can serve\n", eth->ifindex,
                  USTK_MAX_PORT_ID);
      return -1;
    }
    struct rte_eth_dev_info info;
    if (rte_eth_dev_info_get((uint16_t)eth->ifindex, &info) != 0) continue; /* skipped by the set-up */
    if (info.max_rx_queues < queues) queues = info.max_rx_queues;
    if (info.max_tx_queues < queues) queues = info.max_tx_queues;
  }
  if (queues > USTK_MAX_QUEUE_ID) {
    USTK_LOG_AT(USTK_LOG_ERROR, LOAD_FN, "%d hw queues configured, the stack serves at most %d\n", queues,
                USTK_MAX_QUEUE_ID);
    return -1;
  }
  if (queues != CONFIG.num_queues) {
    USTK_LOG_AT(USTK_LOG_NOTICE, LOAD_FN, "nic offers %d hw queue(s), num_queues lowered from %d\n", queues,
                CONFIG.num_queues);
    CONFIG.num_queues = queues;
    if (ustk_hwq_and_tcp_port_assign() != 0) return -1;
  }
  return 0;
}

static bool offers_rss(const struct rte_eth_dev_info *info) {
  return info->flow_type_rss_offloads != 0 || (info->rx_offload_capa & RTE_ETH_RX_OFFLOAD_RSS_HASH) != 0;
}

/* Every offload the device offers, but LRO (the stack takes segments as they came) and fast mbuf free (the
 * stack's transmit buffers come from several pools and may be referenced twice). Multi-segment transmit is
 * among them: every data segment is a header buffer chained to its payload (a device without it is sent
 * joined frames, dpdk_send_pkts). */
static void build_port_conf(const struct rte_eth_dev_info *info, bool flow_api, struct rte_eth_conf *conf) {
  memset(conf, 0, sizeof(*conf));
  conf->rxmode.offloads = info->rx_offload_capa & ~(RTE_ETH_RX_OFFLOAD_TCP_LRO | RTE_ETH_RX_OFFLOAD_RSS_HASH);
  conf->txmode.offloads = info->tx_offload_capa & ~RTE_ETH_TX_OFFLOAD_MBUF_FAST_FREE;
  /* No flow-director mode: DPDK 22.11 took fdir_conf out of rte_eth_conf; the flow rules steer instead. */
  if (!offers_rss(info)) return;
  conf->rxmode.mq_mode = RTE_ETH_MQ_RX_RSS;
  /* The hash is asked for only with RSS on: the device set-up refuses it otherwise. */
  conf->rxmode.offloads |= info->rx_offload_capa & RTE_ETH_RX_OFFLOAD_RSS_HASH;
  conf->rx_adv_conf.rss_conf.rss_hf =
      (RTE_ETH_RSS_IPV4 | RTE_ETH_RSS_NONFRAG_IPV4_TCP | RTE_ETH_RSS_NONFRAG_IPV4_UDP) & info->flow_type_rss_offloads;
  /* Without flow rules the NIC's own RSS picks the queue: the symmetric key sends both directions of a
   * connection to one core. A device whose key has another length keeps its own. */
  if (!flow_api && !CONFIG.yivan_hash && info->hash_key_size == USTK_RSS_KEY_LEN) {
    conf->rx_adv_conf.rss_conf.rss_key = (uint8_t *)(uintptr_t)ustk_rss_key;
    conf->rx_adv_conf.rss_conf.rss_key_len = USTK_RSS_KEY_LEN;
  }
}

/* Flow steering: the shared range over every queue, or one rule per core for its port block. */
static int install_flow_rules(uint16_t port, bool flow_api) {
  if (!flow_api || CONFIG.yivan_hash) return 0;
  if (CONFIG.s_hash) {
    int rc = port_flow_tcp_add_dst(port, (uint16_t)CONFIG.num_queues, (uint16_t)CONFIG.port_min,
                                   (uint16_t)CONFIG.port_max);
    if (rc != 0) {
      USTK_LOG_AT(USTK_LOG_ERROR, LOAD_FN, "failed configure src flow, port:%u, err:%d\n", port, rc);
      return -1;
    }
    return 0;
  }
  for (int i = 0; i < ustk_layout_count(); i++) {
    const struct nic_q_tcp_layout *l = &CONFIG.nic_q_tcp_layout[i];
    int rc = per_cpu_port_flow_tcp_add_dst(port, l->queues, l->queue_cnt, l->port_min, l->port_max);
    if (rc != 0) {
      USTK_LOG_AT(USTK_LOG_ERROR, LOAD_FN, "failed configure rte flow,nic port:%u, tcp port %u-%u, err:%d\n", port,
                  l->port_min, l->port_max, rc);
      return -1;
    }
  }
  return 0;
}

/* Configures and starts one port: 0, -1 (logged), or 1 when its device information cannot be read (the port
 * is skipped). */
static int setup_port(uint16_t port) {
  struct rte_eth_dev_info *info = &ustk_dev_info[port];
  if (rte_eth_dev_info_get(port, info) != 0) {
    USTK_LOG_AT(USTK_LOG_ERROR, LOAD_FN, "failed to get dev info on port:%u\n", port);
    return 1;
  }
  bool flow_api = ustk_port_has_flow_api(port) != 0;
  struct rte_eth_conf conf;
  build_port_conf(info, flow_api, &conf);

  if (!(info->tx_offload_capa & RTE_ETH_TX_OFFLOAD_TCP_TSO)) {
    uint16_t cur = 0;
    (void)rte_eth_dev_get_mtu(port, &cur);
    USTK_LOG_AT(USTK_LOG_NOTICE, LOAD_FN, "port%d change mtu from %u to %u,beacuse of not suporrt tso.\n", port, cur,
                1500);
    if (CONFIG.mtu > 1500) CONFIG.mtu = 1500;
  }
  uint32_t mtu = (uint32_t)CONFIG.mtu;
  if (info->max_rx_pktlen > ETH_OVERHEAD && info->max_rx_pktlen - ETH_OVERHEAD < mtu) {
    mtu = info->max_rx_pktlen - ETH_OVERHEAD;
  }
  const char *dev_name = info->device != NULL ? rte_dev_name(info->device) : "";
  USTK_LOG_AT(USTK_LOG_NOTICE, LOAD_FN, "port %d <pci:%s> use mtu %u.\n", port, dev_name, (unsigned)CONFIG.mtu);

  uint16_t nq = (uint16_t)CONFIG.num_queues;
  int rc = rte_eth_dev_configure(port, nq, nq, &conf);
  if (rc < 0) {
    USTK_LOG_AT(USTK_LOG_ERROR, LOAD_FN, "failed to configure device, port:%u, err:%s\n", port, rte_strerror(-rc));
    return -1;
  }
  rc = rte_eth_dev_set_mtu(port, (uint16_t)mtu);
  if (rc == -ENOTSUP) {
    /* Virtual devices without an MTU of their own carry what they are given. */
    USTK_LOG_AT(USTK_LOG_NOTICE, LOAD_FN, "port %u keeps its mtu: the device cannot set one\n", port);
  } else if (rc < 0) {
    USTK_LOG_AT(USTK_LOG_ERROR, LOAD_FN, "failed to set port%u's mtu<%u>, err:%s\n", port, mtu, rte_strerror(-rc));
    return -1;
  }

  uint16_t nb_rx = (uint16_t)CONFIG.nb_descs, nb_tx = (uint16_t)CONFIG.nb_descs;
  (void)rte_eth_dev_adjust_nb_rx_tx_desc(port, &nb_rx, &nb_tx);
  unsigned socket = (unsigned)rte_eth_dev_socket_id(port);
  struct rte_eth_rxconf rxconf;
  memset(&rxconf, 0, sizeof(rxconf));
  rxconf.rx_thresh.pthresh = 8;
  rxconf.rx_thresh.hthresh = 8;
  rxconf.rx_thresh.wthresh = 4;
  rxconf.rx_free_thresh = 32;
  rxconf.offloads = conf.rxmode.offloads;
  struct rte_eth_txconf txconf;
  memset(&txconf, 0, sizeof(txconf));
  txconf.tx_thresh.pthresh = 36;
  txconf.offloads = conf.txmode.offloads;
  for (uint16_t q = 0; q < nq; q++) {
    rc = rte_eth_rx_queue_setup(port, q, nb_rx, socket, &rxconf, pktmbuf_rx_pool[port][q]);
    if (rc < 0) {
      USTK_LOG_AT(USTK_LOG_ERROR, LOAD_FN, "faild setup rx queue, port:%u, queue:%d, err:%s\n", port, q,
                  rte_strerror(-rc));
      return -1;
    }
  }
  for (uint16_t q = 0; q < nq; q++) {
    rc = rte_eth_tx_queue_setup(port, q, nb_tx, socket, &txconf);
    if (rc < 0) {
      USTK_LOG_AT(USTK_LOG_ERROR, LOAD_FN, "failed setup tx queue, port:%u, queue:%d, err:%s\n", port, q,
                  rte_strerror(-rc));
      return -1;
    }
  }
  if (flow_api) {
    /* Only traffic that matches the stack's rules reaches its queues. */
    port_flow_flush(port);
    rc = port_flow_isolate(port);
    if (rc < 0) {
      USTK_LOG_AT(USTK_LOG_ERROR, LOAD_FN, "failed configure flow, port:%u, err:%d\n", port, rc);
      return -1;
    }
  }
  rc = rte_eth_dev_start(port);
  if (rc < 0) {
    USTK_LOG_AT(USTK_LOG_ERROR, LOAD_FN, "failed starting device, port:%u, err:%d\n", port, rc);
    return -1;
  }
  if (install_flow_rules(port, flow_api) != 0) return -1;
  if (rte_eth_dev_info_get(port, info) != 0) {
    USTK_LOG_AT(USTK_LOG_ERROR, LOAD_FN, "failed to update dev info on port:%u\n", port);
    return -1;
  }
  return 0;
}

int check_all_ports_link_status(void) {
  USTK_LOG_AT(USTK_LOG_NOTICE, LINK_FN, "Checking link status..........\n");
  for (int i = 0; i < LINK_CHECK_TRIES; i++) {
    bool all_up = true;
    FOR_EACH_ACTIVE_ETH(eth) {
      struct rte_eth_link link;
      memset(&link, 0, sizeof(link));
      if (rte_eth_link_get_nowait((uint16_t)eth->ifindex, &link) != 0 || link.link_status == RTE_ETH_LINK_DOWN) {
        all_up = false;
      }
    }
    if (all_up) break;
    usleep(ustk_link_check_interval_ms * 1000);
  }
  USTK_LOG_AT(USTK_LOG_NOTICE, LINK_FN, "done\n");
  FOR_EACH_ACTIVE_ETH(eth) {
    struct rte_eth_link link;
    memset(&link, 0, sizeof(link));
    (void)rte_eth_link_get_nowait((uint16_t)eth->ifindex, &link);
    if (link.link_status == RTE_ETH_LINK_UP) {
      USTK_LOG_AT(USTK_LOG_NOTICE, LINK_FN, "Port %d Link Up - speed %u Mbps - %s\n", eth->ifindex,
                  link.link_speed, link.link_duplex == RTE_ETH_LINK_FULL_DUPLEX ? "full-duplex" : "half-duplex\n");
    } else {
      USTK_LOG_AT(USTK_LOG_NOTICE, LINK_FN, "Port %d Link Down\n", eth->ifindex);
    }
  }
  return 0;
}

int dpdk_load_module(void) {
  if (ustk_queue_dynfield_register() != 0) return -1;
  if (check_ports_and_queues() != 0) return -1;
  if (allocate_rxtx_queues() != 0) return -1;
  bool started[USTK_MAX_PORT_ID] = {false};
  FOR_EACH_ACTIVE_ETH(eth) {
    uint16_t port = (uint16_t)eth->ifindex;
    int rc = setup_port(port);
    if (rc == 1) continue;
    started[port] = true; /* stopping a port that never started does nothing */
    if (rc != 0) {
      for (uint16_t p = 0; p < USTK_MAX_PORT_ID; p++) {
        if (started[p]) (void)rte_eth_dev_stop(p);
      }
      release_dpdk_pools();
      return -1;
    }
  }
  return check_all_ports_link_status();
}
