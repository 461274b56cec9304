/* ICMP: echo requests to our addresses are answered; other messages are only logged. */
#include <rte_byteorder.h>
#include <rte_icmp.h>
#include <rte_ip.h>
#include <rte_mbuf.h>
#include <stdbool.h>
#include <string.h>

#include "network/tcpstack/config.h"
#include "network/tcpstack/core.h"
#include "network/tcpstack/dpdk_module.h"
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

/* The transmit pools of the manager's core: header buffers, and data buffers unless the stack has none. */
static int manager_cpu(const struct ustk_manager *manager) { return manager->ctx != NULL ? manager->ctx->cpu : -1; }

/* Copies data into a chain of fresh buffers (data pool, else header pool), each filled from its start. */
static struct rte_mbuf *copy_to_chain(int cpu, const uint8_t *data, int len) {
  if (cpu < 0 || cpu >= USTK_MAX_CPUS) return NULL;
  struct rte_mempool *pool = pktmbuf_tx_data_pool[cpu] != NULL ? pktmbuf_tx_data_pool[cpu] : pktmbuf_tx_hdr_pool[cpu];
  if (pool == NULL) return NULL;
  struct rte_mbuf *head = NULL, *last = NULL;
  while (len > 0) {
    struct rte_mbuf *seg = rte_pktmbuf_alloc(pool);
    if (seg == NULL) {
      rte_pktmbuf_free(head);
      return NULL;
    }
    seg->data_off = 0;
    uint16_t n = (uint16_t)(len < (int)seg->buf_len ? len : (int)seg->buf_len);
    memcpy(rte_pktmbuf_mtod(seg, uint8_t *), data, n);
    seg->data_len = n;
    seg->pkt_len = n;
    if (head == NULL) {
      head = seg;
    } else {
      last->next = seg;
      head->nb_segs++;
      head->pkt_len += n;
    }
    last = seg;
    data += n;
    len -= n;
  }
  return head;
}

/* Builds one echo message (request or reply) of 8 header bytes and data_len data bytes. What does not fit
 * the header buffer goes in buffers chained behind it, so that echoes up to the MTU are carried. */
static int send_echo(struct ustk_manager *manager, uint8_t type, uint32_t saddr, uint32_t daddr, uint16_t id_be,
                     uint16_t seq_be, const uint8_t *data, int data_len, int queue) {
  int cpu = manager_cpu(manager);
  int inline_room = ustk_io_tx_room(cpu) - RTE_ETHER_HDR_LEN - (int)sizeof(struct rte_ipv4_hdr) - ICMP_HDR_LEN;
  if (inline_room < 0) return -1;
  int inline_len = data_len < inline_room ? data_len : inline_room;
  struct rte_mbuf *tail = NULL;
  if (data_len > inline_len) {
    tail = copy_to_chain(cpu, data + inline_len, data_len - inline_len);
    if (tail == NULL) {
      manager->nstat.tx_no_buffer++;
      return -1;
    }
  }
  struct rte_mbuf *m = IPOutputStandalone(manager, IPPROTO_ICMP, 0, saddr, daddr, data_len + ICMP_HDR_LEN, queue);
  if (m == NULL) {
    rte_pktmbuf_free(tail);
    return -1;
  }
  struct rte_icmp_hdr *icmp =
      rte_pktmbuf_mtod_offset(m, struct rte_icmp_hdr *, RTE_ETHER_HDR_LEN + sizeof(struct rte_ipv4_hdr));
  icmp->icmp_type = type;
  icmp->icmp_code = 0;
  icmp->icmp_ident = id_be;
  icmp->icmp_seq_nb = seq_be;
  icmp->icmp_cksum = 0;
  if (inline_len > 0) memcpy(icmp + 1, data, (size_t)inline_len);
  /* The header is 8 bytes, so the data's sum continues it at an even offset. */
  uint32_t sum = __rte_raw_cksum(icmp, ICMP_HDR_LEN, 0);
  if (data_len > 0) sum = __rte_raw_cksum(data, (size_t)data_len, sum);
  icmp->icmp_cksum = (uint16_t)~__rte_raw_cksum_reduce(sum);
  m->data_len = (uint16_t)(RTE_ETHER_HDR_LEN + sizeof(struct rte_ipv4_hdr) + ICMP_HDR_LEN + inline_len);
  m->pkt_len = m->data_len;
  if (tail != NULL) {
    m->next = tail;
    m->nb_segs = (uint16_t)(1 + tail->nb_segs);
    m->pkt_len += tail->pkt_len;
  }
  ustk_mbuf_set_queue(m, (uint32_t)queue);
  return 0;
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
  send_echo(manager, RTE_IP_ICMP_ECHO_REPLY, iph->dst_addr, iph->src_addr, icmp->icmp_ident, icmp->icmp_seq_nb,
            (const uint8_t *)(icmp + 1), icmp_length - ICMP_HDR_LEN, queue);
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
  /* No fragmentation: a request must fit one IPv4 packet of the MTU. */
  if (length + ICMP_HDR_LEN + (int)sizeof(struct rte_ipv4_hdr) > (CONFIG.mtu > 0 ? CONFIG.mtu : RTE_ETHER_MTU))
    return -1;
  int queue = software_queue(manager, saddr, daddr);
  return send_echo(manager, RTE_IP_ICMP_ECHO_REQUEST, saddr, daddr, rte_cpu_to_be_16(id), rte_cpu_to_be_16(sequence),
                   data, length, queue);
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
