/* IPv4 output: route lookup and the IPv4 header of every packet sent. */
#include <rte_byteorder.h>
#include <rte_ether.h>
#include <rte_ip.h>
#include <rte_mbuf.h>
#include <string.h>

#include "network/tcpstack/arp.h"
#include "network/tcpstack/config.h"
#include "network/tcpstack/core.h"
#include "network/tcpstack/io_module.h"
#include "network/tcpstack/ip.h"
#include "network/tcpstack/log.h"
#include "network/tcpstack/neighbour.h"

/* Picks the way out for a packet and fills in the IPv4 header of a buffer that EthernetOutput has
   already prepared. Both output functions take the same steps in the same order: output port and
   next hop, MAC address, buffer, header, checksum. They return null at the first step that fails.
   IPOutputStandalone looks everything up anew for each packet, while IPOutput keeps the results in
   the caller's route record, so later segments skip the lookups. The checksum comes last because
   it covers the finished header. */
#define USTK_IP_TTL 64

void ustk_ip_route_init(struct ustk_ip_route *route, uint32_t saddr, uint32_t daddr, uint16_t tx_queue) {
  memset(route, 0, sizeof(*route));
  route->saddr = saddr;
  route->daddr = daddr;
  route->tx_queue = tx_queue;
  /* Port 0 is a valid id, so the memset alone would make the record look already resolved. */
  route->out_port = -1;
}

int GetOutputInterface(uint32_t daddr, uint32_t saddr, uint8_t *is_gateway_out, uint32_t *nexthop_out) {
  int port = -1;
  uint32_t nexthop = 0;
  *is_gateway_out = 0;
  /* The first matching entry wins and ends the search, so a narrow route takes effect only when it
     stands before a wider one that also matches. */
  for (int i = 0; CONFIG.rtable != NULL && i < CONFIG.routes_num; i++) {
    const struct route_entry *r = &CONFIG.rtable[i];
    if ((daddr & r->mask) != r->masked) continue;
    if (saddr != 0 ? r->src_ip != saddr : r->prefix <= 0) continue;
    port = r->nif;
    nexthop = r->gateway;
    if (r->gateway != 0) *is_gateway_out = 1;
    break;
  }
  /* The kernel's routes are asked only while port is still negative; a match in the table is
     final. */
  if (port < 0 && find_outif_from_ip(daddr, saddr, &port, &nexthop) == 0 && nexthop != 0) *is_gateway_out = 1;
  if (port < 0) {
    const struct route_entry *def = CONFIG.default_route;
    if (def != NULL) {
      port = def->nif;
      nexthop = def->gateway;
      if (def->gateway != 0) *is_gateway_out = 1;
    } else if (nexthop != 0) {
      *is_gateway_out = 1;
    }
  }
  if (port < 0) {
    /* Addresses are in network byte order, so their bytes in memory are already in printing order. */
    const uint8_t *d = (const uint8_t *)&daddr, *s = (const uint8_t *)&saddr;
    USTK_NOTICELOG("No route to %u.%u.%u.%u, from %u.%u.%u.%u\n", d[0], d[1], d[2], d[3], s[0], s[1], s[2], s[3]);
    return -1;
  }
  *nexthop_out = nexthop;
  return port;
}

static void write_ipv4_header(struct rte_ipv4_hdr *iph, uint8_t protocol, uint16_t ip_id, uint32_t saddr,
                              uint32_t daddr, int payload_length) {
  iph->version_ihl = RTE_IPV4_VHL_DEF;
  iph->type_of_service = 0;
  /* The length on the wire includes the 20-byte header: 1460 payload bytes give 1480. */
  iph->total_length = rte_cpu_to_be_16((uint16_t)(payload_length + (int)sizeof(*iph)));
  iph->packet_id = rte_cpu_to_be_16(ip_id);
  iph->fragment_offset = rte_cpu_to_be_16(RTE_IPV4_HDR_DF_FLAG);
  iph->time_to_live = USTK_IP_TTL;
  iph->next_proto_id = protocol;
  iph->src_addr = saddr;
  iph->dst_addr = daddr;
  iph->hdr_checksum = 0;
}

/* The device computes the header checksum when it can; otherwise it is computed here. */
static void ipv4_checksum(struct ustk_manager *manager, int port, int queue, struct rte_ipv4_hdr *iph) {
  /* Protocols other than TCP and ICMP get -1, which fails the cmd > 0 test below and leads to the
     software checksum. */
  int cmd = iph->next_proto_id == IPPROTO_TCP ? CMD_TX_IP_CKSUM_SW
            : iph->next_proto_id == IPPROTO_ICMP ? CMD_TX_IP_CKSUM
                                                 : -1;
  const struct dpdk_module_func *iom = manager->iom;
  if (cmd > 0 && iom != NULL && iom->dev_ioctl != NULL && iom->dev_ioctl(manager->ctx, port, queue, cmd, iph) == 0) {
    return;
  }
  /* The sum runs over the whole header including this field, so it must be zero beforehand. */
  iph->hdr_checksum = 0;
  iph->hdr_checksum = rte_ipv4_cksum(iph);
}

static struct rte_ipv4_hdr *ip_header_of(struct rte_mbuf *m) {
  return rte_pktmbuf_mtod_offset(m, struct rte_ipv4_hdr *, sizeof(struct rte_ether_hdr));
}

struct rte_mbuf *IPOutputStandalone(struct ustk_manager *manager, uint8_t protocol, uint16_t ip_id,
                                    uint32_t saddr, uint32_t daddr, int payload_length, int queue) {
  uint8_t is_gateway = 0;
  uint32_t nexthop = 0;
  int port = GetOutputInterface(daddr, saddr, &is_gateway, &nexthop);
  if (port < 0) return NULL;
  const uint8_t *mac = NULL;
  /* An on-link destination is resolved by its own address, a remote one by its gateway's. */
  if (GetDestinationHWaddr(is_gateway ? nexthop : daddr, is_gateway, &mac) != 0) {
    manager->nstat.tx_arp_miss++;
    return NULL;
  }
  struct rte_mbuf *m = EthernetOutput(manager, RTE_ETHER_TYPE_IPV4, port, queue, mac,
                                      payload_length + (int)sizeof(struct rte_ipv4_hdr));
  if (m == NULL) return NULL;
  struct rte_ipv4_hdr *iph = ip_header_of(m);
  write_ipv4_header(iph, protocol, ip_id, saddr, daddr, payload_length);
  ipv4_checksum(manager, port, queue, iph);
  return m;
}

struct rte_mbuf *IPOutput(struct ustk_manager *manager, struct ustk_ip_route *route, int tcp_length,
                          uint32_t cur_ts) {
  /* Port and MAC are cached separately: after an ARP miss the port stays resolved, and the retry
     repeats only the MAC lookup. */
  if (route->out_port < 0) {
    uint8_t is_gateway = 0;
    uint32_t nexthop = 0;
    int port = GetOutputInterface(route->daddr, route->saddr, &is_gateway, &nexthop);
    if (port < 0) return NULL;
    route->out_port = (int8_t)port;
    route->nexthop = nexthop;
    route->via_gateway = is_gateway;
  }
  uint32_t hop = route->via_gateway ? route->nexthop : route->daddr;
  if (route->dst_mac == NULL) {
    if (GetDestinationHWaddr(hop, route->via_gateway, &route->dst_mac) != 0) {
      manager->nstat.tx_arp_miss++;
      RequestARP(manager, hop, route->out_port, route->tx_queue, cur_ts);
      return NULL;
    }
  }
  struct rte_mbuf *m = EthernetOutput(manager, RTE_ETHER_TYPE_IPV4, route->out_port, route->tx_queue,
                                      route->dst_mac, tcp_length + (int)sizeof(struct rte_ipv4_hdr));
  if (m == NULL) return NULL;
  struct rte_ipv4_hdr *iph = ip_header_of(m);
  /* The identification advances only once a buffer is in hand, so failed attempts use up no
     numbers. It wraps from 65535 to 0. */
  write_ipv4_header(iph, IPPROTO_TCP, route->ip_id++, route->saddr, route->daddr, tcp_length);
  ipv4_checksum(manager, route->out_port, route->tx_queue, iph);
  manager->nstat.tx_ip++;
  return m;
}
