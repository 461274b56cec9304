/* Ethernet: classification of received frames and the header of every frame sent. */
#include <rte_byteorder.h>
#include <rte_ether.h>
#include <rte_mbuf.h>
#include <string.h>

#include "network/tcpstack/arp.h"
#include "network/tcpstack/config.h"
#include "network/tcpstack/core.h"
#include "network/tcpstack/flow.h"
#include "network/tcpstack/io_module.h"
#include "network/tcpstack/ip.h"
#include "network/tcpstack/log.h"

/* Only the first segment's data length is looked at, so a frame whose Ethernet header does not fit
   there is dropped before it is counted in rx_frames. The IPv4 handler gets the length without the
   header: a 60-byte frame is passed on as 46. This function does not free the buffer on any path. */
void ProcessPacket(struct ustk_manager *manager, int port_index, uint32_t cur_ts, struct rte_mbuf *buffer) {
  if (buffer == NULL) return;
  int len = rte_pktmbuf_data_len(buffer);
  if (len < (int)sizeof(struct rte_ether_hdr)) return;
  manager->nstat.rx_frames++;
  const struct rte_ether_hdr *eth = rte_pktmbuf_mtod(buffer, const struct rte_ether_hdr *);
  uint16_t type = rte_be_to_cpu_16(eth->ether_type);
  if (type == RTE_ETHER_TYPE_IPV4) {
    ProcessIPv4Packet(manager, cur_ts, port_index, buffer, len - (int)sizeof(struct rte_ether_hdr));
  } else if (type == RTE_ETHER_TYPE_ARP) {
    (void)ProcessARPPacket(manager, cur_ts, port_index, buffer);
  } else {
    manager->nstat.rx_other_types++;
  }
}

/* The port entry whose ifindex is port_id: preferably the one at that position. */
static const struct eth_entry *source_port(int port_id) {
  if (port_id < CONFIG.eths_num && CONFIG.eths[port_id].ifindex == port_id) return &CONFIG.eths[port_id];
  for (int i = 0; i < CONFIG.eths_num; i++) {
    if (CONFIG.eths[i].ifindex == port_id) return &CONFIG.eths[i];
  }
  /* With no matching ifindex the first entry supplies the source address, so the caller gets a
     non-null entry even for an unknown port. */
  return &CONFIG.eths[0];
}

struct rte_mbuf *EthernetOutput(struct ustk_manager *manager, uint16_t ether_type, int port_id, int queue,
                                const uint8_t *dst_mac, int payload_length) {
  if (port_id < 0) {
    USTK_ERRLOG("No interface set!\n");
    return NULL;
  }
  int length = payload_length + (int)sizeof(struct rte_ether_hdr);
  struct rte_mbuf *m = NULL;
  /* get_wptr takes a 16-bit length, so the sum is checked before the cast: with the 14-byte header
     the largest payload is 65521. Refused lengths share the null path below and count as
     tx_no_buffer. */
  if (payload_length >= 0 && length <= UINT16_MAX && manager->iom != NULL) {
    m = manager->iom->get_wptr(manager->ctx, port_id, queue, (uint16_t)length);
  }
  if (m == NULL) {
    manager->nstat.tx_no_buffer++;
    return NULL;
  }
  struct rte_ether_hdr *eth = rte_pktmbuf_mtod(m, struct rte_ether_hdr *);
  memcpy(eth->dst_addr.addr_bytes, dst_mac, RTE_ETHER_ADDR_LEN);
  memcpy(eth->src_addr.addr_bytes, source_port(port_id)->haddr, RTE_ETHER_ADDR_LEN);
  eth->ether_type = rte_cpu_to_be_16(ether_type);
  ustk_mbuf_set_queue(m, (uint32_t)queue);
  manager->nstat.tx_frames++;
  return m;
}

/* The first branch spreads over all configured queues and returns the result as the queue number;
   the second picks a position among this core's own queues and translates it through ctx->queues. */
int ustk_rx_reply_queue(const struct ustk_manager *manager, const struct rte_mbuf *buffer) {
  uint32_t hash = buffer->hash.rss;
  if (CONFIG.s_hash || CONFIG.yivan_hash) return GetHwRSSQueue(hash, 127, CONFIG.num_queues);
  const struct thread_context *ctx = manager->ctx;
  if (ctx == NULL || ctx->queue_cnt == 0) return 0;
  /* The mask depends on the queue count: 4 queues use 127, 6 queues use 511. */
  uint32_t mask = rte_is_power_of_2(ctx->queue_cnt) ? 127 : 511;
  return ctx->queues[GetHwRSSQueue(hash, mask, ctx->queue_cnt)];
}
