/* TCP input: segment validation, stream lookup and passive open, timestamp protection (PAWS), the sequence
 * test, RST handling, the per-state handlers, acknowledgement processing (window update, duplicate-ACK fast
 * retransmit, RTT estimation, congestion-window growth) and payload acceptance; the TCP option parsers and
 * checksums shared with output.
 *
 * Nothing here transmits directly except RST replies to segments without a stream; every other reply goes
 * through the output lists. Every field of a segment is untrusted: lengths, offsets and options are
 * bounded by the bytes that arrived.
 *
 * Threading: only the core's loop thread. */
#pragma once

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>

#include "network/tcpstack/tcp_stream.h"

#ifdef __cplusplus
extern "C" {
#endif

struct rte_mbuf;
struct rte_ipv4_hdr;
struct ustk_manager;

/* Tuning (management plane): the initial congestion window of a passive stream and the SYN retries of an
 * active open. */
extern uint8_t tcp_init_cwnd;
extern uint8_t tcp_max_syn_retry;

/* A listening socket's record. The bound address and port (network byte order) are kept here so the input
 * path can qualify a listener without the socket table. */
struct listen_ctx {
  int32_t sockid;
  void *socket;
  int32_t backlog;
  struct stream_queue *acceptq;
  pthread_mutex_t accept_lock;
  pthread_cond_t accept_cond;
  uint32_t bound_addr;
  uint16_t bound_port;
};

struct tcp_timestamp {
  uint32_t ts_val;
  uint32_t ts_ecr;
};

/* ip_header is the IPv4 header inside pkt; ip_payload_len the bytes after it. pkt stays the caller's. */
void ProcessTCPPacket(struct ustk_manager *ustk, uint32_t cur_ts, int ifidx, struct rte_mbuf *pkt,
                      const void *ip_header, int ip_payload_len);
/* 1 rcv_nxt advanced, 0 nothing added, -1 no receive queue could be made (the stream is closed NO_MEM). */
int ProcessTCPPayload(struct ustk_manager *ustk, struct tcp_stream *stream, uint32_t cur_ts, uint8_t *payload,
                      uint32_t seq, int payloadlen);
/* Options of a SYN: MSS (at least 88, at most our own), window scale (at most 14; without it neither side
 * scales), SACK permitted, timestamps. */
void ParseTCPOptions(struct tcp_stream *stream, uint32_t cur_ts, const uint8_t *opts, int optlen);
int ParseTCPTimestamp(const struct tcp_stream *stream, struct tcp_timestamp *ts, const uint8_t *opts, int optlen);
/* Ready to store (network order); 0 over a correct received segment. Addresses in network byte order. */
uint16_t TCPCalcChecksum(const void *tcph, uint16_t len, uint32_t saddr, uint32_t daddr);
/* The folded, uncomplemented one's-complement sum of buf (rte_raw_cksum's answer, faster). */
uint16_t ustk_raw_cksum(const void *buf, size_t len);
/* The TCP checksum of the IPv4 packet m whose TCP header starts l4_off bytes in, over every segment of m
 * (rte_ipv4_udptcp_cksum_mbuf's answer for TCP); 0 when m is shorter than its IP header says. */
uint16_t ustk_ipv4_tcp_cksum_mbuf(const struct rte_mbuf *m, const struct rte_ipv4_hdr *iph, uint32_t l4_off);
uint16_t TCPCalcChecksumNew(const void *tcph, uint16_t hdrlen, const void *payload, uint16_t payloadlen,
                            uint32_t saddr, uint32_t daddr);
void PrintTCPOptions(const uint8_t *opts, int optlen);

#ifdef __cplusplus
}
#endif
