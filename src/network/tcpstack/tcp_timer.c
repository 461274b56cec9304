/* Retransmission wheel, TIME_WAIT and idle-timeout lists of a core. */
#include "network/tcpstack/tcp_timer.h"

#include <rte_malloc.h>

#include "network/tcpstack/config.h"
#include "network/tcpstack/core.h"
#include "network/tcpstack/log.h"
#include "network/tcpstack/tcp_in.h"
#include "network/tcpstack/tcp_out.h"

struct rto_hashstore *InitRTOHashstore(void) {
  struct rto_hashstore *hs = rte_zmalloc_socket("rto", sizeof(*hs), RTE_CACHE_LINE_SIZE, (int)rte_socket_id());
  if (hs == NULL) {
    USTK_ERRLOG("calloc: InitHashStore");
    return NULL;
  }
  /* The loop includes RTO_HASH, the overflow bucket. Zeroed memory is not yet an empty TAILQ,
     since its tail pointer has to point at its own head. */
  for (int i = 0; i <= RTO_HASH; i++) TAILQ_INIT(&hs->rto_list[i].list);
  return hs;
}

/* Files the stream by sndvar->ts_rto, which must be set beforehand. A stream already on the wheel
   keeps its old bucket, so moving one takes RemoveFromRTOList first. The TIME_WAIT list uses the
   same timer_link, so being on both would corrupt both lists. */
void AddtoRTOList(struct ustk_manager *ustk, struct tcp_stream *stream) {
  struct tcp_core *tc = ustk->tcp;
  struct rto_hashstore *hs = tc->rto_store;
  if (stream->on_rto_idx >= 0) return;
  if (stream->on_timewait_list) {
    USTK_ERRLOG("Stream %u:%u: cannot be in both rto and timewait list.\n", STREAM_ID_CORE(stream),
                STREAM_ID_NUM(stream));
    return;
  }
  /* With no entry left, no bucket index depends on the old base, so the wheel restarts with bucket
     0 standing for this stream's expiry. */
  if (tc->rto_list_cnt == 0) {
    hs->rto_now_idx = 0;
    hs->rto_now_ts = stream->sndvar->ts_rto;
  }
  int32_t offset = (int32_t)(stream->sndvar->ts_rto - hs->rto_now_ts);
  /* An expiry already passed goes into the bucket the wheel is about to take. */
  if (offset < 0) offset = 0;
  /* Bucket rto_now_idx stands for time rto_now_ts. With index 2990 and time 10000, an expiry at
     10200 has offset 200 and lands in bucket 3190 % 3000 = 190. Offsets from 3000 up go to the
     overflow bucket, index 3000. */
  int idx = offset < RTO_HASH ? (int)((hs->rto_now_idx + (uint32_t)offset) % RTO_HASH) : RTO_HASH;
  TAILQ_INSERT_TAIL(&hs->rto_list[idx].list, stream, sndvar->timer_link);
  stream->on_rto_idx = (int16_t)idx;
  tc->rto_list_cnt++;
}

void RemoveFromRTOList(struct ustk_manager *ustk, struct tcp_stream *stream) {
  if (stream->on_rto_idx < 0) return;
  struct tcp_core *tc = ustk->tcp;
  /* on_rto_idx must name the bucket the stream really is in: removing the last element rewrites
     that list head's tail pointer. */
  TAILQ_REMOVE(&tc->rto_store->rto_list[stream->on_rto_idx].list, stream, sndvar->timer_link);
  stream->on_rto_idx = -1;
  tc->rto_list_cnt--;
}

void UpdateRetransmissionTimer(struct ustk_manager *ustk, struct tcp_stream *stream, uint32_t cur_ts) {
  struct tcp_snd_vars *sv = stream->sndvar;
  sv->nrtx = 0;
  /* Removal comes before ts_rto changes, because AddtoRTOList ignores a stream that is still
     filed. With nothing in flight the stream simply stays off the wheel. */
  RemoveFromRTOList(ustk, stream);
  if (TCP_SEQ_GT(stream->snd_nxt, sv->snd_una)) {
    sv->ts_rto = cur_ts + sv->rto;
    AddtoRTOList(ustk, stream);
  }
}

void AddtoTimewaitList(struct ustk_manager *ustk, struct tcp_stream *stream, uint32_t cur_ts) {
  struct tcp_core *tc = ustk->tcp;
  stream->rcvvar->ts_tw_expire = cur_ts + (uint32_t)CONFIG.tcp_timewait;
  /* A stream already waiting gets a new expiry and moves to the tail, which keeps the list in
     expiry order; the count does not change. */
  if (stream->on_timewait_list) {
    TAILQ_REMOVE(&tc->timewait_list, stream, sndvar->timer_link);
    TAILQ_INSERT_TAIL(&tc->timewait_list, stream, sndvar->timer_link);
    return;
  }
  if (stream->on_rto_idx >= 0) {
    USTK_ERRLOG("Stream %u:%u: cannot be in both timewait and rto list.\n", STREAM_ID_CORE(stream),
                STREAM_ID_NUM(stream));
    RemoveFromRTOList(ustk, stream);
  }
  stream->on_timewait_list = 1;
  TAILQ_INSERT_TAIL(&tc->timewait_list, stream, sndvar->timer_link);
  tc->timewait_list_cnt++;
}

void RemoveFromTimewaitList(struct ustk_manager *ustk, struct tcp_stream *stream) {
  if (!stream->on_timewait_list) return;
  struct tcp_core *tc = ustk->tcp;
  TAILQ_REMOVE(&tc->timewait_list, stream, sndvar->timer_link);
  stream->on_timewait_list = 0;
  tc->timewait_list_cnt--;
}

void AddtoTimeoutList(struct ustk_manager *ustk, struct tcp_stream *stream) {
  if (stream->flags & TCP_FL_ON_TIMEOUT_LIST) return;
  struct tcp_core *tc = ustk->tcp;
  stream->flags |= TCP_FL_ON_TIMEOUT_LIST;
  TAILQ_INSERT_TAIL(&tc->timeout_list, stream, sndvar->timeout_link);
  tc->timeout_list_cnt++;
}

void RemoveFromTimeoutList(struct ustk_manager *ustk, struct tcp_stream *stream) {
  if (!(stream->flags & TCP_FL_ON_TIMEOUT_LIST)) return;
  struct tcp_core *tc = ustk->tcp;
  stream->flags &= (uint8_t)~TCP_FL_ON_TIMEOUT_LIST;
  TAILQ_REMOVE(&tc->timeout_list, stream, sndvar->timeout_link);
  tc->timeout_list_cnt--;
}

/* Moving an active stream to the tail keeps the least recently active one first, which
   CheckConnectionTimeout relies on to stop early. last_active_ts is not written here. */
void UpdateTimeoutList(struct ustk_manager *ustk, struct tcp_stream *stream) {
  if (!(stream->flags & TCP_FL_ON_TIMEOUT_LIST)) return;
  struct tcp_core *tc = ustk->tcp;
  TAILQ_REMOVE(&tc->timeout_list, stream, sndvar->timeout_link);
  TAILQ_INSERT_TAIL(&tc->timeout_list, stream, sndvar->timeout_link);
}

/* With a socket the record survives and only the error event goes out; without one the stream is
   destroyed at once. Callers must therefore not touch s afterwards. */
static void fail_stream(struct ustk_manager *ustk, struct tcp_stream *s, uint8_t reason) {
  s->state = TCP_ST_CLOSED;
  s->close_reason = reason;
  if (s->socket != NULL) {
    RaiseErrorEvent(ustk, s);
  } else {
    DestroyTCPStream(ustk, s);
  }
}

/* Runs for a stream already taken off the wheel. It gives up or backs off the timeout, shrinks the
   congestion window, then rewinds snd_nxt to snd_una and puts the stream on the output list that
   suits its state. It may destroy s. */
static void HandleRTO(struct ustk_manager *ustk, uint32_t cur_ts, struct tcp_stream *s) {
  struct tcp_snd_vars *sv = s->sndvar;
  struct tcp_rcv_vars *rv = s->rcvvar;
  if (s->close_reason != TCP_NOT_CLOSED) return;
  /* Tested before nrtx is raised, so sixteen expiries are retried and the seventeenth gives up. */
  if (sv->nrtx >= TCP_MAX_RTX) {
    USTK_NOTICELOG("stream<state:%u,sock:%p>:%u:%u retransmission retries %u exceed TCP_MAX_RTX<16>, stream will "
                   "be set closed or send error event.rto:%ums. no ack len:%u\n",
                   s->state, s->socket, STREAM_ID_CORE(s), STREAM_ID_NUM(s), sv->nrtx, sv->rto,
                   s->snd_nxt - sv->snd_una);
    if (s->state < TCP_ST_ESTABLISHED) {
      s->state = TCP_ST_CLOSED;
      s->close_reason = TCP_CONN_FAIL;
      DestroyTCPStream(ustk, s);
    } else if (s->socket == NULL) {
      s->state = TCP_ST_CLOSED;
      s->close_reason = TCP_CONN_LOST;
      DestroyTCPStream(ustk, s);
    } else {
      /* Closed with its reason, not only an error event: SO_ERROR then tells the application ETIMEDOUT. */
      fail_stream(ustk, s, TCP_CONN_LOST);
    }
    return;
  }
  sv->nrtx++;
  if (sv->nrtx > sv->max_nrtx) sv->max_nrtx = sv->nrtx;
  if (s->state == TCP_ST_SYN_SENT || s->state == TCP_ST_SYN_RCVD) {
    /* Doubles on tries 1 to 6 only, so the handshake timeout grows to at most 64 times its first
       value. */
    if (sv->nrtx < TCP_MAX_BACKOFF) sv->rto <<= 1;
  } else if (s->state >= TCP_ST_ESTABLISHED && rv->srtt == 0 && rv->rttvar == 0) {
    /* No round trip measured yet: the initial rto itself backs off, to at most 128 times. */
    if (sv->nrtx <= TCP_MAX_BACKOFF) sv->rto <<= 1;
  } else if (s->state >= TCP_ST_ESTABLISHED) {
    unsigned shift = sv->nrtx < TCP_MAX_BACKOFF ? sv->nrtx : TCP_MAX_BACKOFF;
    /* srtt is kept scaled by 8. With srtt 800 and rttvar 200 the base is 300: the first retry
       waits 600, the seventh and later ones 300 << 7 = 38400. The 64-bit sum keeps the shift from
       wrapping before the clamp. */
    uint64_t rto = ((uint64_t)(rv->srtt >> 3) + rv->rttvar) << shift;
    if (rto > UINT32_MAX) rto = UINT32_MAX;
    if (rto != 0) sv->rto = (uint32_t)rto;
  }
  uint32_t win = sv->cwnd < sv->peer_wnd ? sv->cwnd : sv->peer_wnd;
  /* Half of the smaller window, but at least two segments. With cwnd 20000, peer_wnd 14000 and mss
     1460 this gives 7000; with cwnd 4000 the half, 2000, is raised to 2920. Sending then restarts
     from a single segment. */
  sv->ssthresh = win / 2;
  if (sv->ssthresh < 2U * sv->mss) sv->ssthresh = 2U * sv->mss;
  sv->cwnd = sv->mss;

  switch (s->state) {
    case TCP_ST_SYN_SENT:
      if (sv->nrtx > tcp_max_syn_retry) {
        USTK_NOTICELOG("stream: %u:%u: SYN retries<%u> exceed maximum retries<%u>,stream will be set closed.\n",
                       STREAM_ID_CORE(s), STREAM_ID_NUM(s), sv->nrtx, tcp_max_syn_retry);
        fail_stream(ustk, s, TCP_CONN_FAIL);
        return;
      }
      s->snd_nxt = sv->snd_una;
      AddtoControlList(ustk, s, cur_ts);
      break;
    case TCP_ST_SYN_RCVD:
      if (s->flags & TCP_FL_HAVE_RESET) {
        DestroyTCPStream(ustk, s);
        return;
      }
      s->snd_nxt = sv->snd_una;
      AddtoControlList(ustk, s, cur_ts);
      break;
    case TCP_ST_ESTABLISHED:
    case TCP_ST_CLOSE_WAIT:
      s->snd_nxt = sv->snd_una;
      AddtoSendList(ustk, s);
      break;
    case TCP_ST_FIN_WAIT_1:
    case TCP_ST_CLOSING:
    case TCP_ST_LAST_ACK:
      if (sv->fss == 0) USTK_ERRLOG("Stream %u:%u: fss not set.\n", STREAM_ID_CORE(s), STREAM_ID_NUM(s));
      s->snd_nxt = sv->snd_una;
      /* Data before fss is still unacknowledged, so it has to go out again through the send list,
         with the flag marking that control output waits behind it. Otherwise only the closing
         segment is outstanding and the control list is enough. */
      if (TCP_SEQ_LT(s->snd_nxt, sv->fss)) {
        RemoveFromControlList(ustk, s);
        s->flags |= TCP_FL_CONTROL_LIST_WAITING;
        AddtoSendList(ustk, s);
      } else {
        AddtoControlList(ustk, s, cur_ts);
      }
      break;
    default:
      USTK_ERRLOG("stream: %u:%u: not implemented state! state: %s, rto: %u\n", STREAM_ID_CORE(s),
                  STREAM_ID_NUM(s), TCPStateToString(s), sv->rto);
      break;
  }
}

/* Moves overflow entries that now lie less than 3000 ticks ahead into their real buckets. They
   never leave the wheel as a whole, so rto_list_cnt stays as it is. */
static void redistribute_overflow(struct ustk_manager *ustk) {
  struct rto_hashstore *hs = ustk->tcp->rto_store;
  struct tcp_stream_list *over = &hs->rto_list[RTO_HASH].list;
  struct tcp_stream *s, *next;
  for (s = TAILQ_FIRST(over); s != NULL; s = next) {
    /* Read before the move, which rewrites this link. */
    next = TAILQ_NEXT(s, sndvar->timer_link);
    int32_t diff = (int32_t)(s->sndvar->ts_rto - hs->rto_now_ts);
    if (diff >= RTO_HASH) continue;
    if (diff < 0) diff = 0;
    int idx = (int)((hs->rto_now_idx + (uint32_t)diff) % RTO_HASH);
    TAILQ_REMOVE(over, s, sndvar->timer_link);
    TAILQ_INSERT_TAIL(&hs->rto_list[idx].list, s, sndvar->timer_link);
    s->on_rto_idx = (int16_t)idx;
  }
}

/* Advances the wheel one tick at a time up to and including cur_ts, handling each stream in the
   buckets it passes. At most thresh streams are handled per call. */
void CheckRtmTimeout(struct ustk_manager *ustk, uint32_t cur_ts, int thresh) {
  struct tcp_core *tc = ustk->tcp;
  struct rto_hashstore *hs = tc->rto_store;
  if (tc->rto_list_cnt == 0) return;
  tc->rto_checks++;
  int cnt = 0;
  for (;;) {
    if (TCP_SEQ_LT(cur_ts, hs->rto_now_ts)) return;
    struct tcp_stream_list *bucket = &hs->rto_list[hs->rto_now_idx].list;
    struct tcp_stream *s;
    while ((s = TAILQ_FIRST(bucket)) != NULL) {
      /* The wheel position is left unchanged here, so the next call resumes in the same bucket and
         no expiry is skipped. */
      if (++cnt > thresh) return;
      if (USTK_LOG_ROUND.enabled) {
        USTK_INFOLOG("Inside rto list. cnt: %u, stream: %u:%u,time: %d; rto_now_ts:%u; snd_nxt:%u,snd_una:%u;"
                     "rcv_nxt:%u\n",
                     cnt, STREAM_ID_CORE(s), STREAM_ID_NUM(s), (int)cur_ts, hs->rto_now_ts, s->snd_nxt,
                     s->sndvar->snd_una, s->rcv_nxt);
      }
      if (s->on_rto_idx < 0) {
        /* Not ours to unlink through the count; take it out of the bucket so the walk moves on. */
        USTK_ERRLOG("stream: %u:%u: not on rto list.\n", STREAM_ID_CORE(s), STREAM_ID_NUM(s));
        TAILQ_REMOVE(bucket, s, sndvar->timer_link);
        continue;
      }
      /* Unlinked first because HandleRTO may destroy the stream, and because the stream could not
         be filed again while on_rto_idx is set. */
      RemoveFromRTOList(ustk, s);
      HandleRTO(ustk, cur_ts, s);
    }
    /* Index and time advance together; AddtoRTOList computes buckets from the pair. */
    hs->rto_now_idx = (hs->rto_now_idx + 1) % RTO_HASH;
    hs->rto_now_ts++;
    /* Every 1000 ticks is often enough: an entry filed 3000 ahead is seen again with at least 2000
       ticks left, before it is due. */
    if (hs->rto_now_idx % 1000 == 0) redistribute_overflow(ustk);
    if (tc->rto_list_cnt == 0) return;
  }
}

void CheckTimewaitExpire(struct ustk_manager *ustk, uint32_t cur_ts, int thresh) {
  struct tcp_core *tc = ustk->tcp;
  tc->timewait_checks++;
  struct tcp_stream *s, *next;
  int cnt = 0;
  for (s = TAILQ_FIRST(&tc->timewait_list); s != NULL && cnt < thresh; s = next, cnt++) {
    next = TAILQ_NEXT(s, sndvar->timer_link);
    if (!s->on_timewait_list) {
      USTK_ERRLOG("stream: %u:%u: not on timewait list.\n", STREAM_ID_CORE(s), STREAM_ID_NUM(s));
      continue;
    }
    /* The list is in expiry order, so nothing after the first unexpired stream can be due. */
    if (TCP_SEQ_LT(cur_ts, s->rcvvar->ts_tw_expire)) break;
    /* Control output is still pending; the stream keeps its place and is looked at again on a
       later call. */
    if (s->sndvar->on_control_list) continue;
    RemoveFromTimewaitList(ustk, s);
    s->state = TCP_ST_CLOSED;
    s->close_reason = TCP_ACTIVE_CLOSE;
    if (USTK_LOG_STATE.enabled) {
      USTK_INFOLOG("stream: %u:%u: TCP_ST_CLOSED\n", STREAM_ID_CORE(s), STREAM_ID_NUM(s));
    }
    DestroyTCPStream(ustk, s);
  }
}

void CheckConnectionTimeout(struct ustk_manager *ustk, uint32_t cur_ts, int thresh) {
  struct tcp_core *tc = ustk->tcp;
  tc->timeout_checks++;
  struct tcp_stream *s, *next;
  int cnt = 0;
  for (s = TAILQ_FIRST(&tc->timeout_list); s != NULL && cnt < thresh; s = next, cnt++) {
    next = TAILQ_NEXT(s, sndvar->timeout_link);
    /* The unsigned subtraction survives clock wrap: last active at 0xFFFFFFF0 and now at 5 gives
       21. Later entries were active more recently, so the walk ends here. */
    if ((int32_t)(cur_ts - s->last_active_ts) < CONFIG.tcp_timeout) break;
    /* Taken off first, so that a stream which survives because it has a socket is not timed out
       again on the next call. */
    RemoveFromTimeoutList(ustk, s);
    fail_stream(ustk, s, TCP_TIMEDOUT);
  }
}
