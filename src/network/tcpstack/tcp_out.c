/* TCP output (see tcp_out.h). */
#include "network/tcpstack/tcp_out.h"

#include "network/tcpstack/tcp_in.h"

#include <arpa/inet.h>
#include <rte_ip.h>
#include <rte_mbuf.h>
#include <rte_tcp.h>
#include <string.h>

#include "network/tcpstack/config.h"
#include "network/tcpstack/core.h"
#include "network/tcpstack/flow.h"
#include "network/tcpstack/io_module.h"
#include "network/tcpstack/ip.h"
#include "network/tcpstack/log.h"
#include "network/tcpstack/tcp_zc_buffer.h"
#include "network/tcpstack/tcp_timer.h"

/* The builders and the software checksum find the TCP header at byte 14 + 20 = 34, which holds
   only for an untagged frame and an IPv4 header without options. */
#define ETH_HLEN 14
#define IP_HLEN 20

/* ---- lists ---- */

void AddtoControlList(struct ustk_manager *ustk, struct tcp_stream *stream, uint32_t cur_ts) {
  (void)cur_ts;
  struct tcp_snd_vars *sv = stream->sndvar;
  /* The flag mirrors membership. A stream has one link per list, so inserting it twice would
     corrupt the list. Repeated requests collapse into one entry, and the packet is chosen from the
     state at the time of the walk, not now. */
  if (sv->on_control_list) return;
  struct ustk_sender *sender = GetSender(ustk, stream);
  sv->on_control_list = 1;
  TAILQ_INSERT_TAIL(&sender->control_list, stream, sndvar->control_link);
  sender->control_list_cnt++;
}

void AddtoSendList(struct ustk_manager *ustk, struct tcp_stream *stream) {
  struct tcp_snd_vars *sv = stream->sndvar;
  /* A stream without a send queue is logged and left off the list, since SendStreamData would have
     nothing to take from it. */
  if (sv->sndq == NULL) {
    USTK_ERRLOG("[%d] stream: %u:%u: No send buffer available.\n", ustk->ctx->cpu, STREAM_ID_CORE(stream),
                STREAM_ID_NUM(stream));
    return;
  }
  if (sv->on_send_list) return;
  struct ustk_sender *sender = GetSender(ustk, stream);
  sv->on_send_list = 1;
  TAILQ_INSERT_TAIL(&sender->send_list, stream, sndvar->send_link);
  sender->send_list_cnt++;
}

void EnqueueACK(struct ustk_manager *ustk, struct tcp_stream *stream, uint32_t cur_ts, int option) {
  (void)cur_ts;
  struct tcp_snd_vars *sv = stream->sndvar;
  /* The state test only logs. The request is still recorded, and WriteTCPACKList discards it if it
     finds the stream in a state it does not answer for. */
  if (stream->state < TCP_ST_ESTABLISHED || stream->state > TCP_ST_CLOSE_WAIT) {
    USTK_ERRLOG("Stream %u:%u: Enqueueing ack at state %s\n", STREAM_ID_CORE(stream), STREAM_ID_NUM(stream),
                TCPStateToString(stream));
  }
  /* The debt is kept in ack_state, not as list entries: ACK_IMMEDIATE adds one ACK, while
     ACK_AGGREGATE only makes sure at least one is owed. Two immediate requests followed by an
     aggregate one leave a count of 2. */
  if (option == ACK_IMMEDIATE) {
    TCP_ACK_SET_CNT(sv, TCP_ACK_CNT(sv) + 1U);
  } else if (option == ACK_AGGREGATE) {
    if (TCP_ACK_CNT(sv) == 0) TCP_ACK_SET_CNT(sv, 1U);
  } else if (option == ACK_WINDOW) {
    sv->ack_state |= TCP_ACK_IS_WACK;
  }
  /* This test comes after the debt is recorded, so a stream that is already listed still gets its
     new request. */
  if (sv->on_ack_list) return;
  struct ustk_sender *sender = GetSender(ustk, stream);
  sv->on_ack_list = 1;
  TAILQ_INSERT_TAIL(&sender->ack_list, stream, sndvar->ack_link);
  sender->ack_list_cnt++;
}

void RemoveFromControlList(struct ustk_manager *ustk, struct tcp_stream *stream) {
  struct tcp_snd_vars *sv = stream->sndvar;
  /* Safe to call for an unlisted stream, where TAILQ_REMOVE would write through stale links.
     GetSender has to name the sender the stream was added to, or the lists and their counts go
     wrong. */
  if (!sv->on_control_list) return;
  struct ustk_sender *sender = GetSender(ustk, stream);
  sv->on_control_list = 0;
  TAILQ_REMOVE(&sender->control_list, stream, sndvar->control_link);
  sender->control_list_cnt--;
}

void RemoveFromSendList(struct ustk_manager *ustk, struct tcp_stream *stream) {
  struct tcp_snd_vars *sv = stream->sndvar;
  if (!sv->on_send_list) return;
  struct ustk_sender *sender = GetSender(ustk, stream);
  sv->on_send_list = 0;
  TAILQ_REMOVE(&sender->send_list, stream, sndvar->send_link);
  sender->send_list_cnt--;
}

void RemoveFromACKList(struct ustk_manager *ustk, struct tcp_stream *stream) {
  struct tcp_snd_vars *sv = stream->sndvar;
  if (!sv->on_ack_list) return;
  struct ustk_sender *sender = GetSender(ustk, stream);
  /* Only the link goes. ack_state is untouched, so ACKs still owed carry over to the next
     EnqueueACK. */
  sv->on_ack_list = 0;
  TAILQ_REMOVE(&sender->ack_list, stream, sndvar->ack_link);
  sender->ack_list_cnt--;
}

void DumpControlList(struct ustk_manager *ustk, struct ustk_sender *sender) {
  (void)ustk;
  USTK_ERRLOG("Dumping control list (count: %d):\n", sender->control_list_cnt);
  struct tcp_stream *s;
  TAILQ_FOREACH(s, &sender->control_list, sndvar->control_link) {
    USTK_ERRLOG("Stream id: %u:%u in control list\n", STREAM_ID_CORE(s), STREAM_ID_NUM(s));
  }
}

/* ---- segment builder ---- */

/* wscale < 0 leaves the window scale out of a SYN: its four bytes stay zero (end of the option list), so the
 * header keeps its length. */
static void write_options(uint8_t *opt, int syn, uint16_t mss, int wscale, uint32_t ts_val, uint32_t ts_ecr) {
  /* Writes 20 bytes for a SYN (MSS 4, padded timestamps 12, padded window scale 4), 16 when the
     scale is left out, and 12 for other segments. The caller must have zeroed the area, because
     skipped bytes are not written here. */
  int i = 0;
  if (syn) {
    opt[i++] = 2;
    opt[i++] = 4;
    opt[i++] = (uint8_t)(mss >> 8);
    opt[i++] = (uint8_t)mss;
  }
  /* Two no-op bytes pad the 10-byte timestamp option to 12, keeping the header a multiple of four
     bytes. */
  opt[i++] = 1;
  opt[i++] = 1;
  opt[i++] = 8;
  opt[i++] = 10;
  uint32_t v = htonl(ts_val);
  memcpy(opt + i, &v, 4);
  i += 4;
  v = htonl(ts_ecr);
  memcpy(opt + i, &v, 4);
  i += 4;
  if (syn && wscale >= 0) {
    opt[i++] = 1;
    opt[i++] = 3;
    opt[i++] = 3;
    opt[i++] = (uint8_t)wscale;
  }
}

/* Offload to the NIC when it takes it, else in software over header and payload. */
static void tcp_checksum(struct ustk_manager *ustk, int port, int queue, struct rte_mbuf *m,
                         struct rte_ipv4_hdr *iph, struct rte_tcp_hdr *tcph) {
  if (port >= 0 && ustk->iom != NULL && ustk->iom->dev_ioctl != NULL &&
      ustk->iom->dev_ioctl(ustk->ctx, port, queue, CMD_TX_TCPIP_CKSUM, iph) != -1) {
    return;
  }
  /* The field lies inside the summed bytes, so it must be zero first. The sum walks the mbuf
     chain, so the payload has to be linked before this runs. */
  tcph->cksum = 0;
  tcph->cksum = ustk_ipv4_tcp_cksum_mbuf(m, iph, ETH_HLEN + IP_HLEN);
}

int SendTCPPacket(struct ustk_manager *ustk, struct tcp_stream *stream, uint32_t cur_ts, uint8_t flags,
                  struct rte_mbuf *payload, uint16_t payloadlen) {
  /* Returns the sequence space used (0 for a bare ACK or RST), -1 for an oversized payload, or -2
     when no packet buffer was available. On a negative return snd_nxt has not moved and payload
     still belongs to the caller; on success payload is chained into the packet. */
  struct tcp_snd_vars *sv = stream->sndvar;
  struct tcp_rcv_vars *rv = stream->rcvvar;
  int syn = (flags & TCP_FLAG_SYN) != 0;
  int optlen = syn ? TCP_OPT_SYN_LEN : TCP_OPT_TS_LEN;
  /* Options count against the MSS: with an mss of 1460, a normal segment carries at most 1448
     bytes and a SYN 1440. With tso set the limit is not applied here. */
  if (!sv->tso && (uint32_t)payloadlen + (uint32_t)(syn ? 20 : 12) > sv->mss) {
    ustk->tcp->stats.invalid_payload_len++;
    stream->cnt.invalid_payload_len++;
    return -1;
  }
  int hlen = TCP_HEADER_LEN + optlen;
  stream->route.tx_queue = (uint16_t)(stream->tx_queue >= 0 ? stream->tx_queue : 0);
  struct rte_mbuf *m = IPOutput(ustk, &stream->route, hlen + payloadlen, cur_ts);
  if (m == NULL) return -2;
  if (payload != NULL && payloadlen > 0) {
    /* IPOutput was asked for the full length, but the payload bytes live in the chained mbuf, so
       the head gives them up. A 1514-byte head with 1448 bytes of payload shrinks to 66, and
       pkt_len comes back to 66 + 1448 = 1514. */
    m->data_len = (uint16_t)(m->data_len - payloadlen);
    m->next = payload;
    m->nb_segs = (uint16_t)(1 + payload->nb_segs);
    m->pkt_len = (uint32_t)m->data_len + payload->pkt_len;
  }
  struct rte_ipv4_hdr *iph = rte_pktmbuf_mtod_offset(m, struct rte_ipv4_hdr *, ETH_HLEN);
  struct rte_tcp_hdr *tcph = rte_pktmbuf_mtod_offset(m, struct rte_tcp_hdr *, ETH_HLEN + IP_HLEN);
  /* Clearing the options as well lets a skipped window scale read as end of list, and recv_ack
     stays zero on a segment without ACK. */
  memset(tcph, 0, (size_t)hlen);
  tcph->src_port = stream->sport;
  tcph->dst_port = stream->dport;
  tcph->tcp_flags = flags & 0x3F;

  uint32_t seq = stream->snd_nxt;
  if (syn && stream->snd_nxt != sv->iss) {
    USTK_ERRLOG("stream: %u:%u: weird SYN sequence. snd_nxt: %u, iss: %u\n", STREAM_ID_CORE(stream),
                STREAM_ID_NUM(stream), stream->snd_nxt, sv->iss);
  }
  if (flags & TCP_FLAG_WACK) {
    /* A window probe reuses the sequence number just before snd_nxt, so the peer sees old data and
       answers with an ACK carrying its current window. It consumes no sequence space. */
    seq = stream->snd_nxt - 1;
  } else if (flags & TCP_FLAG_FIN) {
    if (sv->fss == 0) {
      USTK_ERRLOG("stream %u:%u: not fss set. closed: %u\n", STREAM_ID_CORE(stream), STREAM_ID_NUM(stream),
                  stream->closed);
    }
    /* The FIN is numbered from the recorded fss rather than snd_nxt, so a repeated FIN keeps its
       number. */
    seq = sv->fss;
    sv->close_flags |= TCP_CF_IS_FIN_SENT;
  }
  tcph->sent_seq = htonl(seq);

  if (flags & TCP_FLAG_ACK) {
    tcph->recv_ack = htonl(stream->rcv_nxt);
    /* SendStreamData measures its probe interval from ts_lastack_sent. Data segments carry ACK
       too, so they restart that interval. */
    sv->ts_lastack_sent = cur_ts;
    sv->last_ack_sent = stream->rcv_nxt;
    stream->last_active_ts = cur_ts;
    UpdateTimeoutList(ustk, stream);
  }
  /* The window of a SYN is never scaled, since the scale is still being negotiated. Otherwise a
     rcv_wnd of 1000000 with a shift of 7 goes out as 7812, which the peer reads as 999936. */
  uint32_t wnd = syn ? rv->rcv_wnd : rv->rcv_wnd >> sv->wscale_mine;
  if (wnd > 65534) wnd = 65535;
  /* A window smaller than one scale unit also counts as closed: 100 >> 7 is 0. */
  if (wnd == 0) stream->need_wnd_adv = 1;
  tcph->rx_win = htons((uint16_t)wnd);
  /* A SYN/ACK may carry the window scale only to a peer whose SYN offered it (RFC 7323); taking the SYN
   * without one cleared our own shift. */
  int wscale = syn && (flags & TCP_FLAG_ACK) && sv->wscale_mine == 0 ? -1 : sv->wscale_mine;
  write_options((uint8_t *)(tcph + 1), syn, sv->mss, wscale, cur_ts, rv->ts_recent);
  /* The header length is stored in 32-bit words in the upper four bits: 32 bytes give 8, stored as
     0x80. */
  tcph->data_off = (uint8_t)((hlen / 4) << 4);
  tcp_checksum(ustk, stream->route.out_port, stream->route.tx_queue, m, iph, tcph);

  /* SYN and FIN occupy one sequence number, like a byte of data. A segment that consumes nothing
     needs no acknowledgement, so it returns before the retransmission timer is set. */
  uint32_t consumed = payloadlen + ((flags & (TCP_FLAG_SYN | TCP_FLAG_FIN)) ? 1U : 0U);
  stream->snd_nxt += consumed;
  if (consumed == 0) return 0;
  sv->ts_rto = cur_ts + sv->rto;
  /* A negative index means the stream is not on the RTO list yet; for one already there, only the
     deadline in ts_rto moves. */
  if (stream->on_rto_idx < 0) AddtoRTOList(ustk, stream);
  return (int)consumed;
}

int SendTCPPacketStandalone(struct ustk_manager *ustk, uint32_t saddr, uint16_t sport, uint32_t daddr,
                            uint16_t dport, uint32_t seq, uint32_t ack_seq, uint16_t window, uint8_t flags,
                            const uint8_t *payload, uint16_t payloadlen, uint32_t cur_ts, uint32_t echo_ts) {
  int syn = (flags & TCP_FLAG_SYN) != 0;
  /* The limit is fixed at 1448, not derived from the MTU; the 8 extra option bytes of a SYN lower
     it to 1440. The payload is copied, so the caller keeps its buffer. */
  if ((uint32_t)payloadlen + (syn ? 8U : 0U) > 1448) {
    USTK_ERRLOG("Payload size exceeds MSS.\n");
    return -1;
  }
  uint32_t hs = ntohl(saddr), hd = ntohl(daddr);
  uint16_t hsp = ntohs(sport), hdp = ntohs(dport);
  int queue;
  if (CONFIG.s_hash) {
    queue = GetRSSQueue(hs, hd, hsp, hdp, CONFIG.num_queues);
  } else if (CONFIG.yivan_hash) {
    queue = GetRSSQueuePHDPU(hs, hd, hsp, hdp, CONFIG.num_queues);
  } else {
    /* Without either hash setting, the hash picks an index into this core's own queues: with
       queues {2, 5}, index 1 means queue 5. A core that has none uses queue 0. */
    const struct thread_context *ctx = ustk->ctx;
    int n = ctx->queue_cnt > 0 ? ctx->queue_cnt : 1;
    int i = GetRSSQueue(hs, hd, hsp, hdp, n);
    queue = ctx->queue_cnt > 0 && i >= 0 && i < ctx->queue_cnt ? ctx->queues[i] : 0;
  }
  int optlen = syn ? TCP_OPT_SYN_LEN : TCP_OPT_TS_LEN;
  int hlen = TCP_HEADER_LEN + optlen;
  struct rte_mbuf *m = IPOutputStandalone(ustk, IPPROTO_TCP, 0, saddr, daddr, hlen + payloadlen, queue);
  if (m == NULL) return -1;
  struct rte_ipv4_hdr *iph = rte_pktmbuf_mtod_offset(m, struct rte_ipv4_hdr *, ETH_HLEN);
  struct rte_tcp_hdr *tcph = rte_pktmbuf_mtod_offset(m, struct rte_tcp_hdr *, ETH_HLEN + IP_HLEN);
  memset(tcph, 0, (size_t)hlen);
  tcph->src_port = sport;
  tcph->dst_port = dport;
  tcph->tcp_flags = flags & 0x3F;
  tcph->sent_seq = htonl(seq);
  if (flags & TCP_FLAG_ACK) tcph->recv_ack = htonl(ack_seq);
  tcph->rx_win = htons(window);
  /* The 40 bytes are the IPv4 and TCP headers without options, so an MTU of 1500 gives 1460, which
     is also the value used when no MTU is configured. */
  uint16_t mss = CONFIG.mtu != 0 ? (uint16_t)(CONFIG.mtu - 40) : 1460;
  write_options((uint8_t *)(tcph + 1), syn, mss, 7, cur_ts, echo_ts);
  tcph->data_off = (uint8_t)((hlen / 4) << 4);
  if (payloadlen > 0 && payload != NULL) memcpy((uint8_t *)tcph + hlen, payload, payloadlen);
  uint8_t gw = 0;
  uint32_t hop = 0;
  /* The lookup only tells tcp_checksum which port to ask for offload; gw and hop are not used
     afterwards. */
  int port = GetOutputInterface(daddr, saddr, &gw, &hop);
  tcp_checksum(ustk, port, queue, m, iph, tcph);
  ustk->tcp->stats.rst_standalone += (flags & TCP_FLAG_RST) ? 1 : 0;
  return (int)payloadlen + ((flags & (TCP_FLAG_SYN | TCP_FLAG_FIN)) ? 1 : 0);
}

/* ---- walks ---- */

static int SendControlPacket(struct ustk_manager *ustk, struct tcp_stream *s, uint32_t cur_ts) {
  /* The caller has already unlinked the stream and cleared on_control_list, so AddtoControlList
     can queue it again from here. Those paths return 0, which keeps the walk from inserting it a
     second time. */
  struct tcp_snd_vars *sv = s->sndvar;
  int ret = 0;
  switch (s->state) {
    case TCP_ST_CLOSED:
      USTK_ERRLOG("stream: %u:%u: Try sending RST (TCP_ST_CLOSED)\n", STREAM_ID_CORE(s), STREAM_ID_NUM(s));
      if (sv->on_send_list) {
        AddtoControlList(ustk, s, cur_ts);
        return 0;
      }
      ret = SendTCPPacket(ustk, s, cur_ts, TCP_FLAG_RST, NULL, 0);
      /* The stream is gone after a successful RST, so the caller must not touch it once this
         returns zero or more. */
      if (ret >= 0) DestroyTCPStream(ustk, s);
      return ret;
    case TCP_ST_LISTEN:
      return 0;
    case TCP_ST_SYN_SENT:
      return SendTCPPacket(ustk, s, cur_ts, TCP_FLAG_SYN, NULL, 0);
    case TCP_ST_SYN_RCVD:
      /* Rewinding to iss gives a repeated SYN/ACK the same sequence number as the first; sending
         it moves snd_nxt to iss + 1 again. */
      s->snd_nxt = sv->iss;
      return SendTCPPacket(ustk, s, cur_ts, TCP_FLAG_SYN | TCP_FLAG_ACK, NULL, 0);
    case TCP_ST_FIN_WAIT_1:
    case TCP_ST_LAST_ACK:
      /* The FIN has to follow the data, so it waits while the stream is still on the send list. */
      if (sv->on_send_list) {
        AddtoControlList(ustk, s, cur_ts);
        return 0;
      }
      return SendTCPPacket(ustk, s, cur_ts, TCP_FLAG_FIN | TCP_FLAG_ACK, NULL, 0);
    case TCP_ST_CLOSING:
      /* Sending the FIN moves snd_nxt past fss. With fss 9000, a snd_nxt of 9001 means it is out
         and a plain ACK is enough, while 9000 means it is to be sent again. */
      if (!(sv->close_flags & TCP_CF_IS_FIN_SENT) || sv->fss == s->snd_nxt) {
        return SendTCPPacket(ustk, s, cur_ts, TCP_FLAG_FIN | TCP_FLAG_ACK, NULL, 0);
      }
      return SendTCPPacket(ustk, s, cur_ts, TCP_FLAG_ACK, NULL, 0);
    default:
      return SendTCPPacket(ustk, s, cur_ts, TCP_FLAG_ACK, NULL, 0);
  }
}

int WriteTCPControlList(struct ustk_manager *ustk, struct ustk_sender *sender, uint32_t cur_ts, int thresh) {
  /* The tail is noted before the walk, so streams queued again behind it wait for the next call
     instead of keeping this loop running. The result counts entries handled, not packets sent. */
  struct tcp_stream *last = TAILQ_LAST(&sender->control_list, tcp_stream_list);
  struct tcp_stream *s = TAILQ_FIRST(&sender->control_list);
  int cnt = 0;
  while (s != NULL && cnt < thresh) {
    /* Read before sending, because SendControlPacket may requeue or destroy the stream. */
    struct tcp_stream *next = TAILQ_NEXT(s, sndvar->control_link);
    int was_last = s == last;
    TAILQ_REMOVE(&sender->control_list, s, sndvar->control_link);
    sender->control_list_cnt--;
    cnt++;
    if (!s->sndvar->on_control_list) {
      USTK_ERRLOG("stream: %u:%u: not on control list.\n", STREAM_ID_CORE(s), STREAM_ID_NUM(s));
    } else {
      s->sndvar->on_control_list = 0;
      int ret = SendControlPacket(ustk, s, cur_ts);
      /* No packet buffer was available, so the next stream would likely fail too. The stream goes
         back to the head to keep its turn, and the walk stops; other failures go to the tail and
         the walk goes on. */
      if (ret == -2) {
        s->sndvar->on_control_list = 1;
        TAILQ_INSERT_HEAD(&sender->control_list, s, sndvar->control_link);
        sender->control_list_cnt++;
        break;
      }
      if (ret < 0) {
        s->sndvar->on_control_list = 1;
        TAILQ_INSERT_TAIL(&sender->control_list, s, sndvar->control_link);
        sender->control_list_cnt++;
      }
    }
    if (was_last) break;
    s = next;
  }
  return cnt;
}

int WriteTCPACKList(struct ustk_manager *ustk, struct ustk_sender *sender, uint32_t cur_ts, int thresh) {
  struct tcp_stream *last = TAILQ_LAST(&sender->ack_list, tcp_stream_list);
  struct tcp_stream *s = TAILQ_FIRST(&sender->ack_list);
  int cnt = 0;
  while (s != NULL && cnt < thresh) {
    struct tcp_stream *next = TAILQ_NEXT(s, sndvar->ack_link);
    int was_last = s == last;
    struct tcp_snd_vars *sv = s->sndvar;
    cnt++;
    if (!sv->on_ack_list) {
      USTK_ERRLOG("stream: %u:%u: not on ack list.\n", STREAM_ID_CORE(s), STREAM_ID_NUM(s));
      TAILQ_REMOVE(&sender->ack_list, s, sndvar->ack_link);
      sender->ack_list_cnt--;
    } else {
      /* Unlike the other two walks, this one leaves the stream linked while it sends, and unlinks
         it only when nothing is owed any more. */
      int leave = 1;
      switch (s->state) {
        case TCP_ST_ESTABLISHED:
        case TCP_ST_FIN_WAIT_1:
        case TCP_ST_FIN_WAIT_2:
        case TCP_ST_CLOSE_WAIT:
        case TCP_ST_TIME_WAIT: {
          /* A stream that has only sent has no receive queue yet; its ACKs (window probes among them) go
           * out all the same. */
          struct zsock_rcv_queue *rq = s->rcvvar->rcvq;
          /* ACKs go out only while rcv_nxt is not past the in-order data held in the queue. With
             head_seq 1000 and merged_len 500, a rcv_nxt of 1500 is acknowledged; at 1501 the debt
             is dropped instead. */
          if (rq == NULL || !TCP_SEQ_GT(s->rcv_nxt, rq->head_seq + (uint32_t)rq->merged_len)) {
            while (TCP_ACK_CNT(sv) > 0) {
              /* The count falls only after a successful send, so a failure leaves the rest owed
                 and the stream listed. */
              if (SendTCPPacket(ustk, s, cur_ts, TCP_FLAG_ACK, NULL, 0) < 0) break;
              TCP_ACK_SET_CNT(sv, TCP_ACK_CNT(sv) - 1U);
            }
            if (sv->ack_state & TCP_ACK_IS_WACK) {
              sv->ack_state &= (uint8_t)~TCP_ACK_IS_WACK;
              if (SendTCPPacket(ustk, s, cur_ts, TCP_FLAG_ACK | TCP_FLAG_WACK, NULL, 0) < 0) {
                sv->ack_state |= TCP_ACK_IS_WACK;
              }
            }
            leave = sv->ack_state == 0;
          } else {
            sv->ack_state = 0;
          }
          break;
        }
        default:
          USTK_ERRLOG("Stream<%p> %u:%u (%s): Try sending socket<%p> ack at not proper state<%d>. seq: %u, "
                      "ack_seq: %u, on_control_list: %u\n",
                      (void *)s, STREAM_ID_CORE(s), STREAM_ID_NUM(s), TCPStateToString(s), s->socket, s->state,
                      s->snd_nxt, s->rcv_nxt, sv->on_control_list);
          sv->ack_state = 0;
          break;
      }
      if (leave) {
        sv->on_ack_list = 0;
        TAILQ_REMOVE(&sender->ack_list, s, sndvar->ack_link);
        sender->ack_list_cnt--;
      }
    }
    /* A control packet held back by this flag is queued once the stream is off the send list.
       WriteTCPDataList makes the matching check against the ACK list. */
    if ((s->flags & TCP_FL_CONTROL_LIST_WAITING) && !sv->on_send_list) {
      s->flags &= (uint8_t)~TCP_FL_CONTROL_LIST_WAITING;
      AddtoControlList(ustk, s, cur_ts);
    }
    if (was_last) break;
    s = next;
  }
  return cnt;
}

int WriteTCPDataList(struct ustk_manager *ustk, struct ustk_sender *sender, uint32_t cur_ts, int thresh) {
  struct tcp_stream *last = TAILQ_LAST(&sender->send_list, tcp_stream_list);
  struct tcp_stream *s = TAILQ_FIRST(&sender->send_list);
  int cnt = 0;
  while (s != NULL && cnt < thresh) {
    struct tcp_stream *next = TAILQ_NEXT(s, sndvar->send_link);
    int was_last = s == last;
    struct tcp_snd_vars *sv = s->sndvar;
    TAILQ_REMOVE(&sender->send_list, s, sndvar->send_link);
    sender->send_list_cnt--;
    cnt++;
    int stop = 0;
    if (!sv->on_send_list) {
      USTK_ERRLOG("stream: %u:%u: not on send list.\n", STREAM_ID_CORE(s), STREAM_ID_NUM(s));
    } else if (s->state == TCP_ST_ESTABLISHED && sv->on_control_list) {
      /* A pending control packet goes first for an established stream. The data returns to the
         tail with on_send_list still set, matching its membership. */
      TAILQ_INSERT_TAIL(&sender->send_list, s, sndvar->send_link);
      sender->send_list_cnt++;
    } else {
      int ret = 0;
      /* In other states ret stays 0, so the stream leaves the list without sending. */
      if (s->state == TCP_ST_ESTABLISHED || s->state == TCP_ST_FIN_WAIT_1 || s->state == TCP_ST_CLOSE_WAIT ||
          s->state == TCP_ST_LAST_ACK) {
        ret = SendStreamData(ustk, s, cur_ts);
      }
      if (ret < 0) {
        /* Any negative result means there is more to do, so the stream stays listed; -3 also ends
           the walk for this call. */
        TAILQ_INSERT_TAIL(&sender->send_list, s, sndvar->send_link);
        sender->send_list_cnt++;
        stop = ret == -3;
      } else {
        sv->on_send_list = 0;
        /* Each data segment carries an ACK and so pays off one that is owed: with 3 owed and 2
           segments sent, 1 remains for the ACK walk. */
        uint32_t owed = TCP_ACK_CNT(sv);
        TCP_ACK_SET_CNT(sv, owed > (uint32_t)ret ? owed - (uint32_t)ret : 0U);
        if ((s->flags & TCP_FL_CONTROL_LIST_WAITING) && !sv->on_ack_list) {
          s->flags &= (uint8_t)~TCP_FL_CONTROL_LIST_WAITING;
          AddtoControlList(ustk, s, cur_ts);
        }
      }
    }
    if (stop || was_last) break;
    s = next;
  }
  return cnt;
}

/* ---- data sender ---- */

int SendStreamData(struct ustk_manager *ustk, struct tcp_stream *s, uint32_t cur_ts) {
  /* Sends from snd_nxt until the queue or the window runs out. Returns the number of segments
     sent, -1 if the backlog list still holds data, or -3 if the window or a failed send stopped
     it. */
  struct tcp_snd_vars *sv = s->sndvar;
  struct zsock_snd_queue *q = sv->sndq;
  struct tcp_core *tc = ustk->tcp;
  int sent = 0;
  if (q == NULL) return 0;
  for (;;) {
    uint32_t seq = s->snd_nxt;
    /* snd_nxt alone decides between old and new data. With sent_end at 9000 and snd_nxt set back
       to 6000, segments are resent until 9000 is reached, and then unsent data follows. */
    int rtx = TCP_SEQ_LT(seq, q->sent_end);
    if (rtx ? TAILQ_EMPTY(&q->rtx_list) : TAILQ_EMPTY(&q->unsent_list)) break;
    uint32_t window = sv->peer_wnd < sv->cwnd ? sv->peer_wnd : sv->cwnd;
    /* What is in flight is taken off the smaller window: a window of 14480 with snd_una 1000 and
       seq 11000 leaves 4480. The signed type lets a window that shrank below the data in flight
       come out negative. */
    int64_t remaining = (int64_t)window - (int64_t)(int32_t)(seq - sv->snd_una);
    /* Less than one MSS of room waits for more, which avoids tiny segments. With nothing in flight
       no ACK would come to open the window, so a small segment may go then. */
    if (remaining <= 0 || (remaining < sv->mss && seq != sv->snd_una)) {
      /* A probe is queued only when the peer's window is the limit, not cwnd, and enough time has
         passed since the last ACK: 500 ticks give 500000 and do not pass, 501 give 501000 and do. */
      if (sv->peer_wnd <= sv->cwnd && (uint32_t)((cur_ts - sv->ts_lastack_sent) * 1000U) > 500999U) {
        EnqueueACK(ustk, s, cur_ts, ACK_WINDOW);
      }
      tc->stats.window_limited++;
      s->cnt.full_peer_win++;
      return -3;
    }
    uint32_t cap = sv->tso ? sv->seg_limit : sv->eff_mss;
    uint32_t len = remaining < (int64_t)cap ? (uint32_t)remaining : cap;
    struct tcp_snd_seg *seg = xmit_pkt(q, seq, len, rtx);
    if (seg == NULL) {
      tc->stats.xmit_queue_empty++;
      s->cnt.xmit_queue_empty++;
      break;
    }
    struct rte_mbuf *payload;
    if (!seg->caller_owned) {
      payload = seg->buf;
      /* The queue keeps the segment for retransmission while sending releases one reference, so an
         extra one is taken to keep the buffer alive. */
      rte_mbuf_refcnt_update(payload, 1);
    } else {
      payload = tcp_snd_seg_to_mbuf(q, seg);
    }
    if (payload == NULL) {
      /* A new segment was taken off the unsent list and must go back, or its bytes would be lost;
         a retransmitted one is not pushed back. */
      if (!rtx) push_seg_back(q, seg);
      tc->stats.no_snd_seg++;
      s->cnt.no_snd_seg++;
      break;
    }
    int ret = SendTCPPacket(ustk, s, cur_ts, TCP_FLAG_ACK | TCP_FLAG_PSH, payload, (uint16_t)seg->len);
    if (ret < 0) {
      /* The packet was not built, so the reference or wrapper obtained above is still ours to
         release. */
      rte_pktmbuf_free(payload);
      if (!rtx) push_seg_back(q, seg);
      return -3;
    }
    sv->snd_wnd = sv->snd_wnd > seg->len ? sv->snd_wnd - seg->len : 0;
    tc->stats.data_segments++;
    s->cnt.tcp_out++;
    if (rtx) {
      tc->stats.retransmits++;
      s->cnt.retransmits++;
    } else {
      /* Only a segment that was really sent moves to the retransmission queue; a resent one is not
         added again. */
      enqueue_to_retrans_queue(q, seg);
    }
    sent++;
  }
  return TAILQ_EMPTY(&q->backlog_list) ? sent : -1;
}
