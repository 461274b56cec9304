/* TCP output: the per-interface control, send and ACK lists, their walks once per loop iteration (at most
 * max_concurrency streams each), the data sender with window limits, retransmission after a rewind and
 * window probes, the segment builder (header, options, window, checksum offload) and standalone RST
 * replies for segments without a stream.
 *
 * Threading: only the core's loop thread touches the lists and builds segments. */
#pragma once

#include <stdint.h>

#include "network/tcpstack/tcp_stream.h"

#ifdef __cplusplus
extern "C" {
#endif

struct rte_mbuf;
struct ustk_manager;

/* EnqueueACK options */
#define ACK_IMMEDIATE 0
#define ACK_AGGREGATE 1
#define ACK_WINDOW 2

/* SendTCPPacket flags */
#define TCP_FLAG_FIN 0x01
#define TCP_FLAG_SYN 0x02
#define TCP_FLAG_RST 0x04
#define TCP_FLAG_PSH 0x08
#define TCP_FLAG_ACK 0x10
#define TCP_FLAG_WACK 0x80 /* not a header bit: a window probe with sequence number snd_nxt - 1 */

#define TCP_HEADER_LEN 20
#define TCP_OPT_TS_LEN 12  /* NOP, NOP, timestamp */
#define TCP_OPT_SYN_LEN 20 /* MSS, NOP, NOP, timestamp, NOP, window scale */

void AddtoControlList(struct ustk_manager *ustk, struct tcp_stream *stream, uint32_t cur_ts);
void AddtoSendList(struct ustk_manager *ustk, struct tcp_stream *stream);
void EnqueueACK(struct ustk_manager *ustk, struct tcp_stream *stream, uint32_t cur_ts, int option);
void RemoveFromControlList(struct ustk_manager *ustk, struct tcp_stream *stream);
void RemoveFromSendList(struct ustk_manager *ustk, struct tcp_stream *stream);
void RemoveFromACKList(struct ustk_manager *ustk, struct tcp_stream *stream);

/* Streams handled. */
int WriteTCPControlList(struct ustk_manager *ustk, struct ustk_sender *sender, uint32_t cur_ts, int thresh);
int WriteTCPACKList(struct ustk_manager *ustk, struct ustk_sender *sender, uint32_t cur_ts, int thresh);
int WriteTCPDataList(struct ustk_manager *ustk, struct ustk_sender *sender, uint32_t cur_ts, int thresh);

/* Data segments sent; -1 while the send queue holds a backlog entry; -3 window-limited or refused. */
int SendStreamData(struct ustk_manager *ustk, struct tcp_stream *stream, uint32_t cur_ts);
/* Sequence space consumed; -1 payload too long for the segment; -2 no packet buffer. payload (may be null)
 * is chained after the header on success and stays the caller's on failure. */
int SendTCPPacket(struct ustk_manager *ustk, struct tcp_stream *stream, uint32_t cur_ts, uint8_t flags,
                  struct rte_mbuf *payload, uint16_t payloadlen);
/* A segment without a stream (RST replies); addresses and ports in network byte order. Sequence space
 * consumed or -1. */
int SendTCPPacketStandalone(struct ustk_manager *ustk, uint32_t saddr, uint16_t sport, uint32_t daddr,
                            uint16_t dport, uint32_t seq, uint32_t ack_seq, uint16_t window, uint8_t flags,
                            const uint8_t *payload, uint16_t payloadlen, uint32_t cur_ts, uint32_t echo_ts);
void DumpControlList(struct ustk_manager *ustk, struct ustk_sender *sender);

#ifdef __cplusplus
}
#endif
