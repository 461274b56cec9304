/* The TCP timers of a core: a retransmission wheel of 3000 one-millisecond buckets plus an overflow bucket
 * for expiries 3000 ms or more ahead, the TIME_WAIT list (ordered by expiry, since every insertion uses the
 * current time) and the idle-timeout list (least recently active first).
 *
 * Threading: only the core's loop thread touches these structures. */
#pragma once

#include <stdint.h>

#include "network/tcpstack/tcp_stream.h"

#ifdef __cplusplus
extern "C" {
#endif

struct ustk_manager;

#define RTO_HASH 3000
#define TCP_MAX_RTX 16
#define TCP_MAX_BACKOFF 7

struct rto_bucket {
  struct tcp_stream_list list;
};

struct rto_hashstore {
  uint32_t rto_now_idx;
  uint32_t rto_now_ts;
  struct rto_bucket rto_list[RTO_HASH + 1];
};

/* Zeroed wheel, or null (logged). rte_free releases it. */
struct rto_hashstore *InitRTOHashstore(void);

void AddtoRTOList(struct ustk_manager *ustk, struct tcp_stream *stream);
void RemoveFromRTOList(struct ustk_manager *ustk, struct tcp_stream *stream);
/* A new acknowledgement: back-off forgotten, the wheel entry restarted while anything is in flight. */
void UpdateRetransmissionTimer(struct ustk_manager *ustk, struct tcp_stream *stream, uint32_t cur_ts);
void AddtoTimewaitList(struct ustk_manager *ustk, struct tcp_stream *stream, uint32_t cur_ts);
void RemoveFromTimewaitList(struct ustk_manager *ustk, struct tcp_stream *stream);
void AddtoTimeoutList(struct ustk_manager *ustk, struct tcp_stream *stream);
void RemoveFromTimeoutList(struct ustk_manager *ustk, struct tcp_stream *stream);
void UpdateTimeoutList(struct ustk_manager *ustk, struct tcp_stream *stream);

void CheckRtmTimeout(struct ustk_manager *ustk, uint32_t cur_ts, int thresh);
void CheckTimewaitExpire(struct ustk_manager *ustk, uint32_t cur_ts, int thresh);
void CheckConnectionTimeout(struct ustk_manager *ustk, uint32_t cur_ts, int thresh);

#ifdef __cplusplus
}
#endif
