/* IPv4 input: header checks, then ICMP and TCP. Every drop is silent; all but one are counted. */
#include <rte_byteorder.h>
#include <rte_ether.h>
#include <rte_ip.h>
#include <rte_mbuf.h>

#include "network/tcpstack/config.h"
#include "network/tcpstack/core.h"
#include "network/tcpstack/ip.h"
#include "network/tcpstack/tcp_in.h"


void ProcessIPv4Packet(struct ustk_manager *manager, uint32_t cur_ts, int port_index, struct rte_mbuf *buffer,
                       int ip_length) {
  struct ustk_net_stats *st = &manager->nstat;
  const struct rte_ipv4_hdr *iph =
      rte_pktmbuf_mtod_offset(buffer, const struct rte_ipv4_hdr *, sizeof(struct rte_ether_hdr));
  if (ip_length < (int)sizeof(struct rte_ipv4_hdr) || (iph->version_ihl >> 4) != 4) {
    st->rx_ip_hdr_err++;
    return;
  }
  int hlen = (iph->version_ihl & 0x0F) * 4;
  if (hlen < (int)sizeof(struct rte_ipv4_hdr) || hlen > ip_length) {
    st->rx_ip_hdr_err++;
    return;
  }
  uint64_t csum_flags = buffer->ol_flags & RTE_MBUF_F_RX_IP_CKSUM_MASK;
  if (csum_flags == RTE_MBUF_F_RX_IP_CKSUM_BAD) {
    st->rx_ip_csum_err++;
    return;
  }
  /* "None" is DPDK's word for a header whose integrity the device vouches for while its checksum field is
   * not filled in (a virtio peer's offload): checking the field would drop every good packet. */
  if (csum_flags != RTE_MBUF_F_RX_IP_CKSUM_GOOD && csum_flags != RTE_MBUF_F_RX_IP_CKSUM_NONE &&
      rte_raw_cksum(iph, (size_t)hlen) != 0xFFFF) {
    st->rx_ip_csum_err++;
    return;
  }
  int total = rte_be_to_cpu_16(iph->total_length);
  if (total < hlen || total > ip_length) {
    st->rx_ip_hdr_err++;
    return;
  }
  if (rte_be_to_cpu_16(iph->fragment_offset) & (RTE_IPV4_HDR_MF_FLAG | RTE_IPV4_HDR_OFFSET_MASK)) {
    st->rx_ip_frag++;
    return;
  }
  /* A packet for another port's address of this host arrived on the wrong wire: not ours to answer here. */
  if (port_index < 0 || port_index >= CONFIG.eths_num || iph->dst_addr != CONFIG.eths[port_index].ip_addr) return;
  st->rx_ip++;
  switch (iph->next_proto_id) {
    case IPPROTO_ICMP:
      (void)ProcessICMPPacket(manager, buffer, iph, total - hlen);
      break;
    case IPPROTO_TCP:
      ProcessTCPPacket(manager, cur_ts, port_index, buffer, iph, total - hlen);
      break;
    default:
      st->rx_ip_unsupported++;
      break;
  }
}
