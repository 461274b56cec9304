/* ICMP: echo requests to our addresses are answered; other messages are only logged. */
#include <rte_byteorder.h>
#include <rte_icmp.h>
#include <rte_ip.h>
#include <rte_mbuf.h>
#include <stdbool.h>
#include <string.h>

#include "network/tcpstack/config.h"
#include "network/tcpstack/core.h"
#include "network/tcpstack/flow.h"
#include "network/tcpstack/io_module.h"
#include "network/tcpstack/ip.h"
#include "network/tcpstack/log.h"

#define ICMP_HDR_LEN 8

static int is_our_address(uint32_t ip) {
  for (int i = 0; i < CONFIG.eths_num; i++) {
    if (CONFIG.eths[i].ip_addr == ip) return 1;
  }
  return 0;
}

static bool reply_fits(const struct ustk_manager *manager, int icmp_length) {
  int cpu = manager->ctx != NULL ? manager->ctx->cpu : -1;
  return RTE_ETHER_HDR_LEN + (int)sizeof(struct rte_ipv4_hdr) + icmp_length <= ustk_io_tx_room(cpu);
}

static uint16_t icmp_checksum(const void *msg, int len) { return (uint16_t)~rte_raw_cksum(msg, (size_t)len); }

/* Writes the ICMP message after the IPv4 header of m: header, data, checksum. */
static void write_icmp(struct rte_mbuf *m, uint8_t type, uint16_t id_be, uint16_t seq_be, const uint8_t *data,
                       int data_len) {
  struct rte_icmp_hdr *icmp =
      rte_pktmbuf_mtod_offset(m, struct rte_icmp_hdr *, RTE_ETHER_HDR_LEN + sizeof(struct rte_ipv4_hdr));
  icmp->icmp_type = type;
  icmp->icmp_code = 0;
  icmp->icmp_ident = id_be;
  icmp->icmp_seq_nb = seq_be;
  icmp->icmp_cksum = 0;
  if (data_len > 0) memcpy(icmp + 1, data, (size_t)data_len);
  icmp->icmp_cksum = icmp_checksum(icmp, data_len + ICMP_HDR_LEN);
}

int ProcessICMPPacket(struct ustk_manager *manager, struct rte_mbuf *buffer, const void *ip_header,
                      int icmp_length) {
  const struct rte_ipv4_hdr *iph = ip_header;
  if (!is_our_address(iph->dst_addr) || icmp_length < ICMP_HDR_LEN) return 1;
  const struct rte_icmp_hdr *icmp =
      (const struct rte_icmp_hdr *)((const uint8_t *)iph + (iph->version_ihl & 0x0F) * 4);
  switch (icmp->icmp_type) {
    case RTE_IP_ICMP_ECHO_REQUEST:
      break;
    case 3:
      USTK_ERRLOG("[INFO] ICMP Destination Unreachable message received\n");
      return 1;
    case 11:
      USTK_ERRLOG("[INFO] ICMP Time Exceeded message received\n");
      return 1;
    default:
      USTK_ERRLOG("[INFO] Unsupported ICMP message type %x received\n", icmp->icmp_type);
      return 1;
  }
  int queue = ustk_rx_reply_queue(manager, buffer);
  if (rte_raw_cksum(icmp, (size_t)icmp_length) != 0xFFFF) return 1;
  /* The reply is copied into one transmit buffer: an echo larger than that goes unanswered. */
  if (!reply_fits(manager, icmp_length)) return 1;
  struct rte_mbuf *m = IPOutputStandalone(manager, IPPROTO_ICMP, 0, iph->dst_addr, iph->src_addr, icmp_length, queue);
  if (m == NULL) return 1;
  write_icmp(m, RTE_IP_ICMP_ECHO_REPLY, icmp->icmp_ident, icmp->icmp_seq_nb, (const uint8_t *)(icmp + 1),
             icmp_length - ICMP_HDR_LEN);
  ustk_mbuf_set_queue(m, (uint32_t)queue);
  return 1;
}

/* The queue a flow of (saddr, daddr) without ports lands on, by steering mode. */
static int software_queue(const struct ustk_manager *manager, uint32_t saddr, uint32_t daddr) {
  uint32_t s = rte_be_to_cpu_32(saddr), d = rte_be_to_cpu_32(daddr);
  if (CONFIG.yivan_hash) return GetRSSQueuePHDPU(s, d, 0, 0, CONFIG.num_queues);
  if (CONFIG.s_hash) return GetRSSQueue(s, d, 0, 0, CONFIG.num_queues);
  const struct thread_context *ctx = manager->ctx;
  if (ctx == NULL || ctx->queue_cnt == 0) return 0;
  return ctx->queues[GetRSSQueue(s, d, 0, 0, ctx->queue_cnt)];
}

int RequestICMP(struct ustk_manager *manager, uint32_t saddr, uint32_t daddr, uint16_t id, uint16_t sequence,
                const uint8_t *data, int length) {
  if (length < 0 || (length > 0 && data == NULL)) return -1;
  if (!reply_fits(manager, length + ICMP_HDR_LEN)) return -1;
  int queue = software_queue(manager, saddr, daddr);
  struct rte_mbuf *m = IPOutputStandalone(manager, IPPROTO_ICMP, 0, saddr, daddr, length + ICMP_HDR_LEN, queue);
  if (m == NULL) return -1;
  write_icmp(m, RTE_IP_ICMP_ECHO_REQUEST, rte_cpu_to_be_16(id), rte_cpu_to_be_16(sequence), data, length);
  ustk_mbuf_set_queue(m, (uint32_t)queue);
  return 0;
}

void DumpICMPPacket(const void *ip_header, const void *icmp_header) {
  const struct rte_ipv4_hdr *iph = ip_header;
  const struct rte_icmp_hdr *icmp = icmp_header;
  const uint8_t *s = (const uint8_t *)&iph->src_addr, *d = (const uint8_t *)&iph->dst_addr;
  USTK_NOTICELOG("ICMP header: \n");
  USTK_NOTICELOG("Type: %d, Code: %d, ID: %d, Sequence: %d\n", icmp->icmp_type, icmp->icmp_code,
                 rte_be_to_cpu_16(icmp->icmp_ident), rte_be_to_cpu_16(icmp->icmp_seq_nb));
  USTK_NOTICELOG("Sender IP: %u.%u.%u.%u\n", s[0], s[1], s[2], s[3]);
  USTK_NOTICELOG("Target IP: %u.%u.%u.%u\n", d[0], d[1], d[2], d[3]);
}
