/* TCP input. */
#include "network/tcpstack/tcp_in.h"

#include <arpa/inet.h>
#include <rte_ip.h>
#include <rte_mbuf.h>
#include <rte_tcp.h>
#include <stdio.h>
#include <string.h>
#include <sys/epoll.h>
#include <time.h>
#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "network/tcpstack/config.h"
#include "network/tcpstack/core.h"
#include "network/tcpstack/flow.h"
#include "network/tcpstack/log.h"
#include "network/tcpstack/tcp_out.h"
#include "network/tcpstack/tcp_timer.h"
#include "network/tcpstack/tcp_zc_buffer.h"

/* HandlePassiveOpen puts this in cwnd as a starting mark, and established_cwnd compares cwnd with
   it when the handshake ends, so a change between the two steps would halve the first window. */
uint8_t tcp_init_cwnd = 1;
uint8_t tcp_max_syn_retry = 7;

#define TCPOPT_EOL 0
#define TCPOPT_NOP 1
#define TCPOPT_MSS 2
#define TCPOPT_WSCALE 3
#define TCPOPT_SACK_PERMIT 4
#define TCPOPT_TIMESTAMP 8

/* Floor for the MSS a peer announces: parse_one takes TCP_OPT_TS_LEN off the result and ProcessACK
   divides by what is left, so a tiny value must not get that far. */
#define TCP_MIN_PEER_MSS 88
/* The largest shift the window scale option allows; 65535 << 14 is 1073725440, so a scaled window
   still fits in 32 bits. */
#define TCP_MAX_WSCALE 14
/* 24 * 86400 * 1000. Past this idle time a 32-bit millisecond timestamp may be more than half way
   round, and "older than ts_recent" no longer means anything. */
#define PAWS_IDLE_MS 2073600000U /* 24 days */

/* One received segment. */
struct tcp_seg_in {
  const struct rte_tcp_hdr *th;
  uint32_t saddr, daddr; /* network order */
  /* Host order, so the TCP_SEQ_ comparisons and the sequence arithmetic work on them directly. */
  uint32_t seq, ack_seq;
  /* Host order, as carried in the header: the peer's scale is not applied here because the window
     of a SYN is unscaled. */
  uint16_t window;
  uint8_t flags;
  int hdrlen;
  int payloadlen;
  /* Points into the received packet right after the TCP options; the segment does not own it. */
  uint8_t *payload;
  /* Zero means either that the option is absent or that nobody has looked yet, since the options
     of an early-state segment are parsed late. */
  int has_ts;
  struct tcp_timestamp ts;
};

/* Milliseconds of the wall clock, truncated; only differences are used. */
static uint32_t wall_ms(void) {
  struct timespec t;
  clock_gettime(CLOCK_REALTIME, &t);
  /* The multiplication is done in 64 bits before the cut. The result wraps after about 49.7 days,
     and unsigned subtraction of two readings still gives the right gap below that. */
  return (uint32_t)((uint64_t)t.tv_sec * 1000U + (uint64_t)t.tv_nsec / 1000000U);
}

/* The MTU less 20 bytes of IPv4 header and 20 of TCP header, without options: 1500 gives 1460. */
static uint16_t default_mss(void) { return CONFIG.mtu != 0 ? (uint16_t)(CONFIG.mtu - 40) : 1460; }

/* ---- checksums ---- */

/* The one's-complement sum of buf, folded, not complemented (what rte_raw_cksum answers), 32-bit words
 * into a 64-bit sum: 2^32 and 2^16 are both 1 modulo 0xFFFF, so the fold is that of the 16-bit words'
 * sum, and no carry is lost below 2^32 words. DPDK's loop adds one 16-bit word at a time; this runs at
 * several times its speed, and a segment's checksum is the stack's largest per-packet cost on devices
 * without checksum offload (memif, af_xdp). */
#if defined(__x86_64__)
/* The 32-bit words of `blocks` 32-byte blocks summed into 64 bits, eight words a step in two sets of four
 * 64-bit lanes (a lane cannot overflow below 2^32 blocks). The scalar loop below adds one word a cycle and
 * was the largest item of a busy-polling end's profile on devices without checksum offload. */
__attribute__((target("avx2"))) static uint64_t sum_blocks_avx2(const uint8_t *p, size_t blocks) {
  __m256i lo = _mm256_setzero_si256();
  __m256i hi = _mm256_setzero_si256();
  const __m256i zero = _mm256_setzero_si256();
  for (size_t i = 0; i < blocks; i++) {
    __m256i v = _mm256_loadu_si256((const __m256i *)(const void *)(p + 32 * i));
    /* Interleaving with zero widens 32-bit words to 64-bit lanes: unpacklo takes words 0, 1, 4 and
       5 of the block, unpackhi takes 2, 3, 6 and 7. The shuffled order does not matter to a sum. */
    lo = _mm256_add_epi64(lo, _mm256_unpacklo_epi32(v, zero));
    hi = _mm256_add_epi64(hi, _mm256_unpackhi_epi32(v, zero));
  }
  uint64_t lanes[4];
  _mm256_storeu_si256((__m256i *)(void *)lanes, _mm256_add_epi64(lo, hi));
  return lanes[0] + lanes[1] + lanes[2] + lanes[3];
}
#endif

uint16_t ustk_raw_cksum(const void *buf, size_t len) {
  const uint8_t *p = buf;
  uint64_t sum = 0;
#if defined(__x86_64__)
  /* Short buffers skip the vector path. What the 32-byte blocks leave over falls through to the
     scalar steps below: 103 bytes are 3 blocks, then one 4-byte word, one 2-byte word and the odd
     byte. */
  if (len >= 64 && __builtin_cpu_supports("avx2")) {
    size_t blocks = len / 32;
    sum = sum_blocks_avx2(p, blocks);
    p += 32 * blocks;
    len -= 32 * blocks;
  }
#endif
  size_t words = len / 4;
  for (size_t i = 0; i < words; i++) {
    uint32_t v;
    /* memcpy because buf may have any alignment; a direct 32-bit load through a cast pointer would
       be undefined there. */
    memcpy(&v, p + 4 * i, sizeof(v));
    sum += v;
  }
  p += 4 * words;
  len -= 4 * words;
  if (len >= 2) {
    uint16_t v;
    memcpy(&v, p, sizeof(v));
    sum += v;
    p += 2;
    len -= 2;
  }
  if (len != 0) sum += *p; /* the odd byte as the low byte of a word, as DPDK does */
  /* Two rounds, because the first can carry again: 0x1FFFFFFFF becomes 0x100000000, and the second
     round turns that into 1. */
  sum = (sum & 0xFFFFFFFFULL) + (sum >> 32);
  sum = (sum & 0xFFFFFFFFULL) + (sum >> 32);
  /* The same in 16 bits: 0xFFFFFFFF becomes 0x1FFFE and then 0xFFFF. */
  sum = (sum & 0xFFFF) + (sum >> 16);
  sum = (sum & 0xFFFF) + (sum >> 16);
  return (uint16_t)sum;
}

/* Checksum of a TCP segment that may span chained mbufs, l4_off being the distance from the start
   of m's data to the TCP header. With the checksum field zeroed the result is the value to store;
   with a correct field in place it is 0. */
uint16_t ustk_ipv4_tcp_cksum_mbuf(const struct rte_mbuf *m, const struct rte_ipv4_hdr *iph, uint32_t l4_off) {
  /* The length comes from the IP header and not from the mbuf, so link-layer padding after a short
     packet stays out of the sum. */
  uint32_t len = (uint32_t)rte_be_to_cpu_16(iph->total_length) - (uint32_t)rte_ipv4_hdr_len(iph);
  if (l4_off + len > m->pkt_len) return 0; /* a packet shorter than its header says: no sum to give */
  const struct rte_mbuf *seg = m;
  /* Skips the mbufs that end at or before the TCP header, empty ones included; afterwards l4_off
     is an offset within seg. */
  while (seg != NULL && l4_off >= seg->data_len) {
    l4_off -= seg->data_len;
    seg = seg->next;
  }
  uint32_t sum = rte_ipv4_phdr_cksum(iph, 0);
  /* Bytes summed so far. Its parity tells whether the next part starts in the middle of a 16-bit
     word: after 21 bytes a part sum of 0x1234 has to be added as 0x3412. */
  uint32_t done = 0;
  for (; seg != NULL && done < len; seg = seg->next) {
    uint32_t n = seg->data_len - l4_off;
    /* The last part stops at the end of the segment even when the mbuf holds more. */
    if (n > len - done) n = len - done;
    uint32_t part = ustk_raw_cksum(rte_pktmbuf_mtod_offset(seg, const uint8_t *, l4_off), n);
    /* A part that starts at an odd byte of the segment sums with its bytes swapped. */
    if (done & 1) part = ((part & 0xFF) << 8) | (part >> 8);
    sum += part;
    done += n;
    /* The offset applies to the first mbuf used; later ones are read from their start. */
    l4_off = 0;
  }
  sum = (sum & 0xFFFF) + (sum >> 16);
  sum = (sum & 0xFFFF) + (sum >> 16);
  return (uint16_t)~sum;
}

/* Sum of the 12-byte TCP pseudo-header. The addresses come in network order and the length is
   converted to it, so the result can be added directly to a sum over the segment's bytes. */
static uint32_t pseudo_sum(uint32_t saddr, uint32_t daddr, uint32_t len) {
  struct {
    uint32_t s, d;
    uint8_t zero, proto;
    uint16_t len;
  } __attribute__((packed)) ph = {saddr, daddr, 0, IPPROTO_TCP, htons((uint16_t)len)};
  return rte_raw_cksum(&ph, sizeof(ph));
}

/* Folds the added 16-bit sums and complements them. The second round takes up the carry of the
   first: 0x2FFFF becomes 0x10001, then 0x0002, and the answer is 0xFFFD. */
static uint16_t fold(uint32_t sum) {
  sum = (sum & 0xFFFF) + (sum >> 16);
  sum = (sum & 0xFFFF) + (sum >> 16);
  return (uint16_t)~sum;
}

/* For a header and payload that lie in one piece. ProcessTCPPacket runs it over a received segment
   with the checksum field left in, where an intact segment gives 0. */
uint16_t TCPCalcChecksum(const void *tcph, uint16_t len, uint32_t saddr, uint32_t daddr) {
  uint32_t sum = pseudo_sum(saddr, daddr, len) + ustk_raw_cksum(tcph, len);
  return fold(sum);
}

/* For a header and payload in separate buffers. The two sums are added as if the bytes were
   adjacent, and the pseudo-header carries the combined length. */
uint16_t TCPCalcChecksumNew(const void *tcph, uint16_t hdrlen, const void *payload, uint16_t payloadlen,
                            uint32_t saddr, uint32_t daddr) {
  uint32_t sum = pseudo_sum(saddr, daddr, (uint32_t)hdrlen + payloadlen) + ustk_raw_cksum(tcph, hdrlen);
  if (payloadlen > 0) {
    uint32_t p = ustk_raw_cksum(payload, payloadlen);
    /* A payload starting at an odd offset of the segment sums with its bytes swapped. */
    if (hdrlen & 1) p = ((p & 0xFF) << 8) | ((p >> 8) & 0xFF) | (p & 0xFFFF0000U);
    sum += p;
  }
  return fold(sum);
}

/* ---- options ---- */

/* Calls fn for each well-formed option; the walk ends at EOL, at a length below 2 or one that runs past
 * the header, so no option list can hold it in place. */
typedef int (*opt_fn)(uint8_t kind, const uint8_t *opt, int len, void *arg);

static void walk_options(const uint8_t *opts, int optlen, opt_fn fn, void *arg) {
  int i = 0;
  while (i < optlen) {
    uint8_t kind = opts[i];
    if (kind == TCPOPT_EOL) return;
    if (kind == TCPOPT_NOP) {
      i++;
      continue;
    }
    /* A kind in the last byte has no length byte behind it. */
    if (i + 1 >= optlen) return;
    int len = opts[i + 1];
    /* len counts the kind and length bytes too. With 12 option bytes, a length of 10 at offset 4
       would end at 14 and stops the walk. */
    if (len < 2 || i + len > optlen) return;
    /* A nonzero answer from the callback ends the walk early, which is how ts_one stops at the
       first timestamp. */
    if (fn(kind, opts + i, len, arg) != 0) return;
    i += len;
  }
}

/* Options can start at any byte, hence the copy instead of a 32-bit load. */
static uint32_t get32(const uint8_t *p) {
  uint32_t v;
  memcpy(&v, p, 4);
  return ntohl(v);
}

struct parse_arg {
  struct tcp_stream *s;
  uint32_t cur_ts;
  /* Stays 0 when the peer sent no usable window scale option, which tells ParseTCPOptions to turn
     scaling off in both directions. */
  int wscale_seen;
};

/* Applies one option of the peer's SYN or SYN/ACK to the stream. An option with an unexpected
   length is ignored, and because the walk goes on to the end, the last of several equal options
   wins. */
static int parse_one(uint8_t kind, const uint8_t *opt, int len, void *arg) {
  struct parse_arg *a = arg;
  struct tcp_stream *s = a->s;
  struct tcp_snd_vars *sv = s->sndvar;
  struct tcp_rcv_vars *rv = s->rcvvar;
  if (kind == TCPOPT_MSS && len == 4) {
    uint16_t mss = (uint16_t)((opt[2] << 8) | opt[3]);
    /* Clamped from both sides before use: with an MTU of 1500 an announced 9000 becomes 1460, and
       an announced 40 becomes 88. */
    if (mss < TCP_MIN_PEER_MSS) mss = TCP_MIN_PEER_MSS;
    if (mss > default_mss()) mss = default_mss();
    sv->mss = mss;
    /* Payload per segment once the timestamp option has taken its room; this is also what
       ProcessACK uses to turn acknowledged bytes into segments. */
    sv->eff_mss = (uint16_t)(mss - TCP_OPT_TS_LEN);
    /* Without segmentation offload a single send must fit one wire segment, so the limit follows
       the peer's MSS. */
    if (!sv->tso) sv->seg_limit = sv->eff_mss;
  } else if (kind == TCPOPT_WSCALE && len == 3) {
    sv->wscale_peer = opt[2] > TCP_MAX_WSCALE ? TCP_MAX_WSCALE : opt[2];
    a->wscale_seen = 1;
  } else if (kind == TCPOPT_SACK_PERMIT && len == 2) {
    s->flags |= TCP_FL_SACK_PERMIT;
  } else if (kind == TCPOPT_TIMESTAMP && len == 10) {
    /* From ESTABLISHED on, this flag makes ProcessTCPPacket demand a timestamp on segments other
       than resets, and it lets ProcessACK take round-trip samples. */
    s->flags |= TCP_FL_SAW_TIMESTAMP;
    rv->ts_recent = get32(opt + 2);
    rv->ts_last_ts_upd = a->cur_ts;
    /* Wall time at which ts_recent was learned; check_timestamp uses it to tell a stale ts_recent
       from an old segment. */
    rv->ts_recent_stamp = (int32_t)wall_ms();
  }
  return 0;
}

void ParseTCPOptions(struct tcp_stream *stream, uint32_t cur_ts, const uint8_t *opts, int optlen) {
  struct parse_arg a = {stream, cur_ts, 0};
  walk_options(opts, optlen, parse_one, &a);
  /* Scaling needs the option in both SYNs; our windows would otherwise read 128 times too small. */
  if (!a.wscale_seen) {
    stream->sndvar->wscale_mine = 0;
    stream->sndvar->wscale_peer = 0;
  }
}

struct ts_arg {
  struct tcp_timestamp ts;
  int found;
};

/* Bytes 2 to 5 are the sender's clock, bytes 6 to 9 its echo of ours. Returning 1 ends the walk,
   so the first well-formed timestamp counts. */
static int ts_one(uint8_t kind, const uint8_t *opt, int len, void *arg) {
  if (kind != TCPOPT_TIMESTAMP || len != 10) return 0;
  struct ts_arg *a = arg;
  a->ts.ts_val = get32(opt + 2);
  a->ts.ts_ecr = get32(opt + 6);
  a->found = 1;
  return 1;
}

/* Returns 1 when the option was found. When it was not, *ts is left as it was; ts may be null if
   only its presence matters. */
int ParseTCPTimestamp(const struct tcp_stream *stream, struct tcp_timestamp *ts, const uint8_t *opts,
                      int optlen) {
  (void)stream;
  struct ts_arg a = {{0, 0}, 0};
  walk_options(opts, optlen, ts_one, &a);
  if (a.found && ts != NULL) *ts = a.ts;
  return a.found;
}

struct print_arg {
  char line[256];
  /* Characters used in line, without the terminator; the next option is appended here. */
  int n;
};

static int print_one(uint8_t kind, const uint8_t *opt, int len, void *arg) {
  struct print_arg *p = arg;
  int room = (int)sizeof(p->line) - p->n;
  if (room <= 1) return 1;
  int w = snprintf(p->line + p->n, (size_t)room, "Option: %d, length: %d", kind, len);
  if (kind == TCPOPT_MSS && len == 4) {
    w += snprintf(p->line + p->n + w, (size_t)(room - w > 0 ? room - w : 0), ", MSS: %u", (opt[2] << 8) | opt[3]);
  } else if (kind == TCPOPT_SACK_PERMIT) {
    w += snprintf(p->line + p->n + w, (size_t)(room - w > 0 ? room - w : 0), ", SACK permit");
  } else if (kind == TCPOPT_TIMESTAMP && len == 10) {
    w += snprintf(p->line + p->n + w, (size_t)(room - w > 0 ? room - w : 0), ", TSval: %u, TSref: %u",
                  get32(opt + 2), get32(opt + 6));
  } else if (kind == TCPOPT_WSCALE && len == 3) {
    w += snprintf(p->line + p->n + w, (size_t)(room - w > 0 ? room - w : 0), ", Wscale: %u", opt[2]);
  }
  /* snprintf answers the length it wanted, so w can exceed what was stored; the count then
     advances to the terminator at the end of the buffer at most. */
  p->n += w < room ? w : room - 1;
  /* The separating space is added when there is still room for it and the terminator. */
  if (p->n < (int)sizeof(p->line) - 2) p->line[p->n++] = ' ';
  p->line[p->n] = '\0';
  return 0;
}

void PrintTCPOptions(const uint8_t *opts, int optlen) {
  for (int i = 0; i < optlen; i++) printf("%u ", opts[i]);
  printf("\n");
  struct print_arg p = {.n = 0};
  p.line[0] = '\0';
  walk_options(opts, optlen, print_one, &p);
  printf("%s\n", p.line);
}

/* ---- helpers ---- */

#define SID(s) STREAM_ID_CORE(s), STREAM_ID_NUM(s)

static void set_state(struct tcp_stream *s, uint8_t state, const char *name) {
  s->state = state;
  if (USTK_LOG_STATE.enabled) USTK_INFOLOG("stream: %u:%u: %s\n", SID(s), name);
}

/* A sum that would pass 32 bits leaves cwnd unchanged instead of wrapping to a tiny window. */
static uint32_t grow_cwnd(uint32_t cwnd, uint64_t add) {
  uint64_t v = (uint64_t)cwnd + add;
  return v > UINT32_MAX ? cwnd : (uint32_t)v;
}

/* First window in bytes after the handshake: with an MSS of 1460, 2920 if cwnd still holds its
   starting mark, else 1460. The MSS must be settled first, so ParseTCPOptions has to run before
   this. */
static uint32_t established_cwnd(const struct tcp_snd_vars *sv) {
  return sv->cwnd == tcp_init_cwnd ? 2U * sv->mss : sv->mss;
}

/* Answers a segment without needing a stream: the addresses and ports of the received header are
   swapped, and the reply has no payload and a zero window. */
static void reply_rst(struct ustk_manager *ustk, const struct tcp_seg_in *g, uint32_t cur_ts, uint32_t seq,
                      uint32_t ack, uint8_t flags) {
  (void)SendTCPPacketStandalone(ustk, g->daddr, g->th->dst_port, g->saddr, g->th->src_port, seq, ack, 0, flags,
                                NULL, 0, cur_ts, 0);
}

/* ---- payload ---- */

int ProcessTCPPayload(struct ustk_manager *ustk, struct tcp_stream *stream, uint32_t cur_ts, uint8_t *payload,
                      uint32_t seq, int payloadlen) {
  (void)cur_ts;
  struct tcp_rcv_vars *rv = stream->rcvvar;
  /* Distance from rcv_nxt to the segment's end, signed so that it survives sequence wraparound.
     With rcv_nxt 1000 and a window of 500, bytes 900-949 give -50 (all old) and bytes 1400-1599
     give 600 (too far); both are refused. */
  int32_t end = (int32_t)(seq + (uint32_t)payloadlen - stream->rcv_nxt);
  if (end < 0 || (uint32_t)end > rv->rcv_wnd) return 0;
  if (rv->rcvq == NULL) {
    /* The receive queue is created at the first payload, so a connection that never receives data
       has none. Data starts at irs + 1 because the SYN takes up one sequence number. */
    rv->rcvq = zsock_rcv_queue_init(ustk, rv->irs + 1, (uint64_t)CONFIG.rcvbuf_size);
    if (rv->rcvq == NULL) {
      USTK_ERRLOG("stream: %u:%u: Failed to allocate receive buffer.\n", SID(stream));
      /* The stream is closed but not destroyed here. Callers must look at the state afterwards and
         stop working on the segment. */
      stream->state = TCP_ST_CLOSED;
      stream->close_reason = TCP_NO_MEM;
      RaiseErrorEvent(ustk, stream);
      return -1;
    }
  }
  struct zsock_rcv_queue *q = rv->rcvq;
  uint32_t prev = stream->rcv_nxt;
  int ret = queue_tcp_seg(q, payload, payloadlen, seq);
  /* A failed merge is logged and the code goes on: rcv_nxt is worked out from the queue below, so
     the return value reflects what the queue really holds. */
  if (ret < 0) {
    USTK_ERRLOG("stream:%u:%u Cannot merge payload. reason: %d<head_seq:%u,seq:%u,payloadlen:%d>\n", SID(stream),
                ret, q->head_seq, seq, payloadlen);
  }
  /* The application has closed: nobody will read what arrives now. */
  if (stream->state == TCP_ST_FIN_WAIT_1 || stream->state == TCP_ST_FIN_WAIT_2) zsock_rcv_queue_discard(q);
  /* Taken from the queue, not from payloadlen: a segment behind a gap moves nothing, while one
     that fills the gap can move rcv_nxt past data that arrived earlier. A head_seq of 1000 with
     300 merged bytes gives 1300. */
  stream->rcv_nxt = q->head_seq + (uint32_t)q->merged_len;
  /* The comparison comes first because the unsigned subtraction would wrap when the queue is full. */
  rv->rcv_wnd = q->merged_len >= q->size ? 0 : (uint32_t)(q->size - q->merged_len);
  /* Returning 1 means that in-order data advanced, and payload_and_ack may then let the ACK wait
     for others; 0 makes it acknowledge at once. */
  if (TCP_SEQ_GT(stream->rcv_nxt, prev)) {
    if (stream->state == TCP_ST_ESTABLISHED) RaiseReadEvent(ustk, stream);
    return 1;
  }
  return 0;
}

/* ---- acknowledgements ---- */

static void update_rtt(struct tcp_stream *s, uint32_t rtt) {
  struct tcp_rcv_vars *rv = s->rcvvar;
  struct tcp_snd_vars *sv = s->sndvar;
  /* srtt == 0 means "no sample yet", so a sample of 0 is counted as 1. */
  if (rtt == 0) rtt = 1;
  if (rtt > 0x0FFFFFFFU) rtt = 0x0FFFFFFFU; /* a forged echo must not overflow srtt (8 × rtt) */
  /* srtt is kept times 8 and mdev times 4, so that integer shifts keep the fractions. A first
     sample of 50 gives srtt 400, mdev 100 and rttvar 200, and the rto below becomes 50 + 200 =
     250. */
  if (rv->srtt == 0) {
    rv->srtt = rtt << 3;
    rv->mdev = rtt << 1;
    rv->mdev_max = rv->rttvar = (rtt << 1) > 200U ? rtt << 1 : 200U;
    rv->rtt_seq = s->snd_nxt;
  } else {
    /* m is the sample's distance from the average; adding it to the value kept times 8 moves the
       average by an eighth of it. After srtt 400 and mdev 100, a sample of 90 gives m 40, srtt 440
       and mdev 100 + (40 - 25) = 115. */
    int64_t m = (int64_t)rtt - (int64_t)(rv->srtt >> 3);
    int64_t srtt = (int64_t)rv->srtt + m;
    /* A sample below the average raises the deviation by an eighth of the usual step, so a falling
       round-trip time does not push the timeout up. With srtt 400 and mdev 100, a sample of 10
       gives 40 - 25 = 15, shifted to 1. */
    if (m < 0) {
      m = -m - (int64_t)(rv->mdev >> 2);
      if (m > 0) m >>= 3;
    } else {
      m -= (int64_t)(rv->mdev >> 2);
    }
    int64_t mdev = (int64_t)rv->mdev + m;
    rv->mdev = mdev < 0 ? 0 : (uint32_t)mdev;
    if (rv->mdev > rv->mdev_max) {
      rv->mdev_max = rv->mdev;
      if (rv->mdev_max > rv->rttvar) rv->rttvar = rv->mdev_max;
    }
    /* About once per round trip, when the data outstanding at the last mark has been acknowledged,
       rttvar sinks by a quarter of its gap to the recent maximum: 400 against 200 becomes 350.
       Upward changes take effect at once above. */
    if (TCP_SEQ_GT(sv->snd_una, rv->rtt_seq)) {
      if (rv->mdev_max < rv->rttvar) rv->rttvar -= (rv->rttvar - rv->mdev_max) >> 2;
      rv->rtt_seq = s->snd_nxt;
      rv->mdev_max = 200;
    }
    /* Never stored as 0, which would make the next sample look like the first. */
    rv->srtt = srtt < 1 ? 1U : (srtt > UINT32_MAX ? UINT32_MAX : (uint32_t)srtt);
  }
  /* rttvar starts at 200 or more and sinks no lower than mdev_max, whose floor is 200, so the
     timeout stays at or above 200. */
  sv->rto = (rv->srtt >> 3) + rv->rttvar;
}

static void ProcessACK(struct ustk_manager *ustk, struct tcp_stream *s, uint32_t cur_ts,
                       const struct tcp_seg_in *g) {
  struct tcp_snd_vars *sv = s->sndvar;
  struct tcp_rcv_vars *rv = s->rcvvar;
  struct zsock_snd_queue *q = sv->sndq;
  uint32_t ack_seq = g->ack_seq;
  uint32_t seq = g->seq;

  /* An ACK of our FIN lies one past the last data byte. It is moved back to fss so the queue
     arithmetic below sees data alone (fss 5000, ACK 5001, used as 5000); the state handlers test
     the original g->ack_seq themselves. The range test relies on the numeric order of the states. */
  if (s->state >= TCP_ST_FIN_WAIT_1 && s->state <= TCP_ST_LAST_ACK && (sv->close_flags & TCP_CF_IS_FIN_SENT) &&
      ack_seq == sv->fss + 1) {
    ack_seq = sv->fss;
  }
  /* An ACK below snd_una is old, and one above sent_end covers bytes never sent; neither may touch
     the queue or the window. */
  if (TCP_SEQ_LT(ack_seq, sv->snd_una) || TCP_SEQ_GT(ack_seq, q->sent_end)) {
    s->cnt.invalid_ack++;
    return;
  }
  uint32_t old_wl2 = rv->snd_wl2;
  if (TCP_SEQ_LT(rv->snd_wl1, seq) || (rv->snd_wl1 == seq && TCP_SEQ_LT(rv->snd_wl2, ack_seq))) {
    rv->snd_wl1 = seq;
    rv->snd_wl2 = ack_seq;
  }
  /* A duplicate ACK repeats the last number, carries no data, and arrives while something sent is
     still unacknowledged. */
  if (TCP_SEQ_LT(ack_seq, s->snd_nxt) && ack_seq == rv->last_ack_seq && g->payloadlen == 0 &&
      rv->snd_wl2 == old_wl2) {
    rv->dup_acks++;
    if (rv->dup_acks == 3) {
      if (TCP_SEQ_LT(ack_seq, s->snd_nxt)) {
        if (ack_seq != sv->snd_una) {
          USTK_ERRLOG("ack_seq and snd_una mismatch on tdp ack. ack_seq: %u, snd_una: %u\n", ack_seq, sv->snd_una);
        }
        /* Fast retransmit: moving snd_nxt back to the missing byte makes the send path start again
           from there. */
        s->snd_nxt = ack_seq;
      }
      /* Half the usable window becomes the threshold, and three segments are added for the three
         that the duplicates show have left the network. With cwnd 20000, peer_wnd 14600 and mss
         1460, ssthresh is 7300 and cwnd 11680. */
      uint32_t win = sv->cwnd < sv->peer_wnd ? sv->cwnd : sv->peer_wnd;
      sv->ssthresh = win / 2;
      if (sv->ssthresh < 2U * sv->mss) sv->ssthresh = 2U * sv->mss;
      sv->cwnd = sv->ssthresh + 3U * sv->mss;
      if (sv->nrtx < TCP_MAX_RTX) sv->nrtx++;
      AddtoSendList(ustk, s);
      s->cnt.fast_retrans++;
    } else if (rv->dup_acks > 3) {
      /* Each further duplicate means another segment has reached the peer, so one more may go out. */
      sv->cwnd = grow_cwnd(sv->cwnd, sv->mss);
    }
  } else {
    rv->dup_acks = 0;
    rv->last_ack_seq = ack_seq;
  }
  /* Possible after snd_nxt was moved back: the peer already held the later data. Recovery ends,
     cwnd drops from its inflated value to ssthresh, and sending resumes past what was
     acknowledged. */
  if (TCP_SEQ_GT(ack_seq, s->snd_nxt)) {
    sv->cwnd = sv->ssthresh;
    s->snd_nxt = ack_seq;
    if (q->sndq_len + q->rtxq_len == 0) RemoveFromSendList(ustk, s);
  }
  /* Nothing new for the queue. Everything below relies on acked being positive. */
  if (TCP_SEQ_LEQ(ack_seq, q->head_seq)) return;

  uint32_t acked = ack_seq - q->head_seq;
  /* Segments covered by this ACK, at least one: with eff_mss 1448, 4344 bytes count as 3 and 100
     bytes as 1. */
  uint16_t packets = (uint16_t)(sv->eff_mss != 0 ? acked / sv->eff_mss : 1);
  if (packets == 0) packets = 1;

  /* ts_lastack_rcvd is our own clock value as echoed by the peer, stored by check_timestamp, so
     the difference is a round-trip time in units of cur_ts. */
  if (s->flags & TCP_FL_SAW_TIMESTAMP) update_rtt(s, cur_ts - rv->ts_lastack_rcvd);

  if (s->state >= TCP_ST_ESTABLISHED) {
    /* Slow start adds a full MSS per acknowledged segment. A cwnd of 0 is sent this way too, which
       keeps it out of the division in the other branch. */
    if (sv->cwnd < sv->ssthresh || sv->cwnd == 0) {
      if ((uint64_t)sv->cwnd + sv->mss <= UINT32_MAX) sv->cwnd = grow_cwnd(sv->cwnd, (uint64_t)sv->mss * packets);
    } else {
      /* Congestion avoidance grows by roughly one MSS per window: with mss 1460 and cwnd 14600, an
         ACK for one segment adds 146 bytes. */
      uint64_t inc = (uint64_t)packets * sv->mss * sv->mss / sv->cwnd;
      if (inc > 0) sv->cwnd = grow_cwnd(sv->cwnd, inc);
    }
  }

  (void)dequeue_retrans_queue(q, acked);
  sv->snd_una = ack_seq;
  uint32_t old_wnd = sv->snd_wnd;
  /* snd_wnd is the free room in our own send queue, not the peer's window (that is peer_wnd), so
     it must be read after the acknowledged bytes were dequeued. */
  sv->snd_wnd = zsock_snd_free_space(q);
  /* Raised when the queue had been full, the case in which a writer may be waiting for room. */
  if (old_wnd == 0) RaiseWriteEvent(ustk, s);
  UpdateRetransmissionTimer(ustk, s, cur_ts);
}

/* ---- passive open ---- */

static int listener_qualifies(const struct listen_ctx *l, uint32_t daddr, uint16_t dport) {
  if (l == NULL || l->bound_port != dport) return 0;
  /* An exact address match wins at once. A listener bound to 0 accepts any address that belongs to
     one of the configured interfaces, and no other. */
  if (l->bound_addr == daddr) return 1;
  if (l->bound_addr != 0) return 0;
  for (int i = 0; i < CONFIG.eths_num; i++) {
    if (CONFIG.eths[i].ip_addr == daddr) return 1;
  }
  return 0;
}

static struct tcp_stream *HandlePassiveOpen(struct ustk_manager *ustk, uint32_t cur_ts, struct rte_mbuf *pkt,
                                            const struct tcp_seg_in *g) {
  /* Seen from our side: the segment's destination is the stream's local address and its source the
     remote one. */
  struct tcp_stream *s = CreateTCPStream(ustk, NULL, 0, g->daddr, g->th->dst_port, g->saddr, g->th->src_port);
  if (s == NULL) {
    USTK_ERRLOG("INFO: Could not allocate tcp_stream!\n");
    return NULL;
  }
  s->rcvvar->irs = g->seq;
  /* Not yet counting the SYN: Handle_TCP_ST_LISTEN adds the one for it when it handles this same
     segment. */
  s->rcv_nxt = g->seq;
  s->sndvar->peer_wnd = g->window;
  s->sndvar->cwnd = tcp_init_cwnd;
  ParseTCPOptions(s, cur_ts, (const uint8_t *)(g->th + 1), g->hdrlen - TCP_HEADER_LEN);
  uint32_t hash = pkt->hash.rss;
  const struct thread_context *ctx = ustk->ctx;
  if (CONFIG.s_hash || CONFIG.yivan_hash || ctx->queue_cnt == 0) {
    s->tx_queue = GetHwRSSQueue(hash, 127, CONFIG.num_queues > 0 ? CONFIG.num_queues : 1);
  } else {
    int n = ctx->queue_cnt;
    /* The table mask depends on whether the queue count is a power of two: 4 & 3 is 0 and selects
       127, while 6 & 5 is 4 and selects 511. */
    int i = GetHwRSSQueue(hash, (n & (n - 1)) == 0 ? 127 : 511, n);
    /* The index chooses among the queues of this thread; one out of range falls back to the first. */
    s->tx_queue = i >= 0 && i < n ? ctx->queues[i] : ctx->queues[0];
  }
  /* The route field is unsigned, so a negative queue number is stored as 0. */
  s->route.tx_queue = (uint16_t)(s->tx_queue >= 0 ? s->tx_queue : 0);
  USTK_NOTICELOG("NEW stream: %u:%u: (STATE: %d), (QUEUE: %d)\n", SID(s), s->state, s->tx_queue);
  return s;
}

/* ---- per-state handlers ---- */

static void Handle_TCP_ST_LISTEN(struct ustk_manager *ustk, uint32_t cur_ts, struct tcp_stream *s,
                                 const struct tcp_seg_in *g) {
  if (!(g->flags & TCP_FLAG_SYN)) {
    USTK_ERRLOG("stream: %u:%u (TCP_ST_LISTEN): Packet without SYN.\n", SID(s));
    return;
  }
  /* A repeated SYN comes here from the SYN_RCVD handler with the SYN already counted; it must not
     move rcv_nxt again, only queue another SYN/ACK. */
  if (s->state == TCP_ST_LISTEN) s->rcv_nxt++;
  set_state(s, TCP_ST_SYN_RCVD, "TCP_ST_SYN_RCVD");
  AddtoControlList(ustk, s, cur_ts);
}

/* Returns 1 when the stream was destroyed. */
static int Handle_TCP_ST_SYN_SENT(struct ustk_manager *ustk, uint32_t cur_ts, struct tcp_stream *s,
                                  const struct tcp_seg_in *g) {
  struct tcp_snd_vars *sv = s->sndvar;
  struct tcp_rcv_vars *rv = s->rcvvar;
  if (g->flags & TCP_FLAG_ACK) {
    /* The ACK has to cover our SYN and nothing unsent: iss < ack_seq <= snd_nxt. Anything else
       gets a reset, except that a reset is never answered with one. */
    if (TCP_SEQ_LEQ(g->ack_seq, sv->iss) || TCP_SEQ_GT(g->ack_seq, s->snd_nxt)) {
      if (!(g->flags & TCP_FLAG_RST)) reply_rst(ustk, g, cur_ts, g->ack_seq, 0, TCP_FLAG_RST);
      return 0;
    }
    if (g->flags & TCP_FLAG_RST) {
      sv->snd_una = g->ack_seq;
      s->state = TCP_ST_CLOSE_WAIT;
      s->close_reason = TCP_RESET;
      /* The application's close then releases it without a FIN to a peer that refused us. */
      s->flags |= TCP_FL_HAVE_RESET;
      /* With a socket attached the stream must outlive this call, since the application still
         refers to it; without one it is released here. */
      if (s->socket != NULL) {
        RaiseErrorEvent(ustk, s);
        return 0;
      }
      DestroyTCPStream(ustk, s);
      return 1;
    }
    if (!(g->flags & TCP_FLAG_SYN)) return 0;
    sv->snd_una = g->ack_seq;
    rv->irs = g->seq;
    s->snd_nxt = g->ack_seq;
    sv->peer_wnd = g->window;
    /* One below the peer's first sequence, so the next segment counts as newer in ProcessACK's
       snd_wl1 test. */
    rv->snd_wl1 = rv->irs - 1;
    s->rcv_nxt = rv->irs + 1;
    rv->last_ack_seq = g->ack_seq;
    ParseTCPOptions(s, cur_ts, (const uint8_t *)(g->th + 1), g->hdrlen - TCP_HEADER_LEN);
    /* Depends on the MSS that ParseTCPOptions has just set, as does ssthresh below. */
    sv->cwnd = established_cwnd(sv);
    sv->ssthresh = 10U * sv->mss;
    UpdateRetransmissionTimer(ustk, s, cur_ts);
    sv->nrtx = 0;
    RemoveFromRTOList(ustk, s);
    set_state(s, TCP_ST_ESTABLISHED, "TCP_ST_ESTABLISHED");
    if (s->socket != NULL) {
      /* The socket becoming writable is how the application learns that its connect succeeded. */
      RaiseWriteEvent(ustk, s);
      AddtoControlList(ustk, s, cur_ts);
      if (CONFIG.tcp_timeout > 0) AddtoTimeoutList(ustk, s);
      return 0;
    }
    if (USTK_LOG_STATE.enabled) USTK_INFOLOG("stream: %u:%u: ESTABLISHED, but no socket\n", SID(s));
    /* Closed while connecting: the peer's half-open connection is reset at the sequence it expects. */
    reply_rst(ustk, g, cur_ts, g->ack_seq, g->seq + (uint32_t)g->payloadlen + 1, TCP_FLAG_RST | TCP_FLAG_ACK);
    s->close_reason = TCP_ACTIVE_CLOSE;
    DestroyTCPStream(ustk, s);
    return 1;
  }
  if ((g->flags & (TCP_FLAG_SYN | TCP_FLAG_RST)) == TCP_FLAG_SYN) {
    /* Simultaneous open: our SYN/ACK must acknowledge the peer's SYN. */
    rv->irs = g->seq;
    s->rcv_nxt = g->seq + 1;
    set_state(s, TCP_ST_SYN_RCVD, "TCP_ST_SYN_RCVD");
    /* Sending starts again at our SYN, which now goes out with an ACK for the peer's. */
    s->snd_nxt = sv->iss;
    AddtoControlList(ustk, s, cur_ts);
  }
  return 0;
}

/* Returns 1 when the segment goes on to the ESTABLISHED handler. */
static int Handle_TCP_ST_SYN_RCVD(struct ustk_manager *ustk, uint32_t cur_ts, struct tcp_stream *s,
                                  const struct tcp_seg_in *g) {
  struct tcp_snd_vars *sv = s->sndvar;
  struct tcp_rcv_vars *rv = s->rcvvar;
  /* The peer repeats its SYN when our SYN/ACK got lost. The sequence must match irs, otherwise it
     is not the same SYN. */
  if ((g->flags & TCP_FLAG_SYN) && g->seq == rv->irs) {
    Handle_TCP_ST_LISTEN(ustk, cur_ts, s, g);
    return 0;
  }
  if (!(g->flags & TCP_FLAG_ACK)) {
    USTK_ERRLOG("stream: %u:%u (TCP_ST_SYN_RCVD): No ACK.\n", SID(s));
    s->snd_nxt = sv->iss;
    AddtoControlList(ustk, s, cur_ts);
    return 0;
  }
  /* Only our SYN has been sent so far, so iss + 1 is the sole valid acknowledgement. */
  if (g->ack_seq != sv->iss + 1) {
    USTK_ERRLOG("stream: %u:%u (TCP_ST_SYN_RCVD): weird ack_seq: %u, iss: %u\n", SID(s), g->ack_seq, sv->iss);
    return 0;
  }
  sv->snd_una = sv->iss + 1;
  s->snd_nxt = g->ack_seq;
  sv->cwnd = established_cwnd(sv);
  sv->nrtx = 0;
  s->rcv_nxt = rv->irs + 1;
  RemoveFromRTOList(ustk, s);
  set_state(s, TCP_ST_ESTABLISHED, "TCP_ST_ESTABLISHED");

  struct phtcp_listener_key key;
  phtcp_listener_key_make(&key, s->saddr, s->sport);
  /* Looked up afresh from the stream's local address: no listener pointer is kept from the SYN, so
     one closed in between cannot be used. */
  struct listen_ctx *l = phtcp_flow_lookup_listener(ustk, &key);
  /* A listener closed since the SYN is treated like a full backlog. */
  if (l == NULL || l->acceptq == NULL || StreamEnqueue(l->acceptq, s) < 0) {
    USTK_ERRLOG("stream: %u:%u: Failed to enqueue to the listen backlog!\n", SID(s));
    /* The connection was never handed to the application, so no event is raised; the stream goes
       to the control list as closed. */
    s->state = TCP_ST_CLOSED;
    s->close_reason = TCP_NOT_ACCEPTED;
    AddtoControlList(ustk, s, cur_ts);
    return 0;
  }
  s->on_acceptq = 1;
  /* A blocking accept on another thread waits for this. */
  pthread_mutex_lock(&l->accept_lock);
  pthread_cond_signal(&l->accept_cond);
  pthread_mutex_unlock(&l->accept_lock);
  USTK_NOTICELOG("stream: %u:%u inserted into acceptq.\n", SID(s));
  if (CONFIG.tcp_timeout > 0) AddtoTimeoutList(ustk, s);
  /* The hooks are optional, and the event is queued only for a listening socket whose mask asks
     for EPOLLIN. */
  if (l->socket != NULL && ustk_tcp_hooks.socket_epoll_mask != NULL &&
      (ustk_tcp_hooks.socket_epoll_mask(l->socket) & EPOLLIN) && ustk_tcp_hooks.add_epoll_event != NULL) {
    ustk_tcp_hooks.add_epoll_event(ustk, l->socket, EPOLLIN);
  }
  /* Tells ProcessTCPPacket to pass data or a FIN in this same segment to the ESTABLISHED handler. */
  return 1;
}

static void payload_and_ack(struct ustk_manager *ustk, uint32_t cur_ts, struct tcp_stream *s,
                            const struct tcp_seg_in *g) {
  if (g->payloadlen <= 0) return;
  int r = ProcessTCPPayload(ustk, s, cur_ts, g->payload, g->seq, g->payloadlen);
  if (s->state == TCP_ST_CLOSED) return; /* no receive queue */
  /* Data that did not advance rcv_nxt, being a duplicate or behind a gap, is acknowledged at once,
     so the peer sees the duplicate ACKs that trigger its fast retransmit. */
  EnqueueACK(ustk, s, cur_ts, r != 0 ? ACK_AGGREGATE : ACK_IMMEDIATE);
}

static void Handle_TCP_ST_ESTABLISHED(struct ustk_manager *ustk, uint32_t cur_ts, struct tcp_stream *s,
                                      const struct tcp_seg_in *g) {
  struct tcp_snd_vars *sv = s->sndvar;
  if (g->flags & TCP_FLAG_SYN) {
    USTK_ERRLOG("stream: %u:%u (TCP_ST_ESTABLISHED): weird SYN. seq: %u, expected: %u, ack_seq: %u, expected: %u\n",
                SID(s), g->seq, s->rcv_nxt, g->ack_seq, s->snd_nxt);
    /* A repeated SYN/ACK (our ACK was lost) rewinds to what it acknowledges; a forged one cannot move
     * snd_nxt outside what was sent. */
    if (TCP_SEQ_GEQ(g->ack_seq, sv->snd_una) && TCP_SEQ_LEQ(g->ack_seq, s->snd_nxt)) s->snd_nxt = g->ack_seq;
    AddtoControlList(ustk, s, cur_ts);
    return;
  }
  /* Payload goes before the FIN test, which compares against the rcv_nxt this call advances. */
  payload_and_ack(ustk, cur_ts, s, g);
  if (s->state == TCP_ST_CLOSED) return;
  if ((g->flags & TCP_FLAG_ACK) && sv->sndq != NULL) ProcessACK(ustk, s, cur_ts, g);
  if (g->flags & TCP_FLAG_FIN) {
    /* The FIN counts only when everything before it has arrived. With rcv_nxt 1000, a segment at
       1000 with 200 bytes and a FIN moves it to 1200, the test holds, and the FIN makes it 1201.
       Otherwise the ACK below tells the peer what is missing. */
    if (g->seq + (uint32_t)g->payloadlen == s->rcv_nxt) {
      s->state = TCP_ST_CLOSE_WAIT;
      if (USTK_LOG_TCPIN.enabled) USTK_INFOLOG("stream: %u:%u: TCP_ST_CLOSE_WAIT\n", SID(s));
      s->rcv_nxt++;
      AddtoControlList(ustk, s, cur_ts);
      RaiseCloseEvent(ustk, s);
    } else {
      EnqueueACK(ustk, s, cur_ts, ACK_IMMEDIATE);
    }
  }
}

static void Handle_TCP_ST_CLOSE_WAIT(struct ustk_manager *ustk, uint32_t cur_ts, struct tcp_stream *s,
                                     const struct tcp_seg_in *g) {
  /* The peer's FIN is already counted in rcv_nxt, so a lower sequence is a retransmission, and our
     ACK is repeated. */
  if (TCP_SEQ_LT(g->seq, s->rcv_nxt)) {
    USTK_ERRLOG("stream: %u:%u (TCP_ST_CLOSE_WAIT): weird seq: %u, expected: %u\n", SID(s), g->seq, s->rcv_nxt);
    AddtoControlList(ustk, s, cur_ts);
    return;
  }
  if (s->sndvar->sndq != NULL) ProcessACK(ustk, s, cur_ts, g);
}

/* Returns 1 when the stream was destroyed. */
static int Handle_TCP_ST_LAST_ACK(struct ustk_manager *ustk, uint32_t cur_ts, struct tcp_stream *s,
                                  const struct tcp_seg_in *g) {
  struct tcp_snd_vars *sv = s->sndvar;
  if (TCP_SEQ_LT(g->seq, s->rcv_nxt)) {
    USTK_ERRLOG("stream: %u:%u (TCP_ST_LAST_ACK): weird seq: %u, expected: %u\n", SID(s), g->seq, s->rcv_nxt);
    return 0;
  }
  if (!(g->flags & TCP_FLAG_ACK)) {
    USTK_ERRLOG("stream: %u:%u (TCP_ST_LAST_ACK): No ACK\n", SID(s));
    AddtoControlList(ustk, s, cur_ts);
    return 0;
  }
  /* Releases acknowledged data first. An ACK of the FIN is reduced to fss in there, which is why
     g->ack_seq is compared again below. */
  if (sv->sndq != NULL) ProcessACK(ustk, s, cur_ts, g);
  /* fss has a meaning only once the FIN has been sent, so this test must stay ahead of the
     comparison. */
  if (!(sv->close_flags & TCP_CF_IS_FIN_SENT)) {
    USTK_ERRLOG("stream: %u:%u (TCP_ST_LAST_ACK): No FIN sent yet.\n", SID(s));
    return 0;
  }
  if (g->ack_seq == sv->fss + 1) {
    sv->snd_una = sv->fss + 1;
    UpdateRetransmissionTimer(ustk, s, cur_ts);
    set_state(s, TCP_ST_CLOSED, "TCP_ST_CLOSED");
    s->close_reason = TCP_PASSIVE_CLOSE;
    /* s is gone after this call; the return value of 1 says so to the caller. */
    DestroyTCPStream(ustk, s);
    return 1;
  }
  USTK_ERRLOG("stream: %u:%u (TCP_ST_LAST_ACK): Not ACK of FIN. ack_seq: %u, expected: %u\n", SID(s), g->ack_seq,
              sv->fss + 1);
  AddtoControlList(ustk, s, cur_ts);
  return 0;
}

static void fin_in_fin_wait(struct ustk_manager *ustk, uint32_t cur_ts, struct tcp_stream *s,
                            const struct tcp_seg_in *g) {
  /* Runs after payload_and_ack, so rcv_nxt already includes this segment's data; a FIN behind a
     gap is left for the peer to send again. */
  if (!(g->flags & TCP_FLAG_FIN) || g->seq + (uint32_t)g->payloadlen != s->rcv_nxt) return;
  s->rcv_nxt = g->seq + (uint32_t)g->payloadlen + 1;
  /* Still FIN_WAIT_1 means our own FIN is unacknowledged, hence CLOSING. If this segment
     acknowledged it as well, the handler has already moved to FIN_WAIT_2 and the stream goes
     straight to TIME_WAIT. */
  if (s->state == TCP_ST_FIN_WAIT_1) {
    set_state(s, TCP_ST_CLOSING, "TCP_ST_CLOSING");
  } else {
    set_state(s, TCP_ST_TIME_WAIT, "TCP_ST_TIME_WAIT");
    AddtoTimewaitList(ustk, s, cur_ts);
  }
  AddtoControlList(ustk, s, cur_ts);
}

static void Handle_TCP_ST_FIN_WAIT_1(struct ustk_manager *ustk, uint32_t cur_ts, struct tcp_stream *s,
                                     const struct tcp_seg_in *g) {
  struct tcp_snd_vars *sv = s->sndvar;
  if (TCP_SEQ_LT(g->seq, s->rcv_nxt)) {
    USTK_ERRLOG("stream: %u:%u (TCP_ST_FIN_WAIT_1): weird seq: %u, expected: %u\n", SID(s), g->seq, s->rcv_nxt);
    AddtoControlList(ustk, s, cur_ts);
    return;
  }
  if (!(g->flags & TCP_FLAG_ACK)) {
    USTK_ERRLOG("stream: %u:%u: does not contain an ack!\n", SID(s));
    return;
  }
  if (sv->sndq != NULL) ProcessACK(ustk, s, cur_ts, g);
  if ((sv->close_flags & TCP_CF_IS_FIN_SENT) && g->ack_seq == sv->fss + 1) {
    sv->snd_una = g->ack_seq;
    /* ProcessACK sees the FIN's ACK as fss and so never moves snd_nxt past the FIN; after a rewind
       that is made up for here. */
    if (TCP_SEQ_GT(g->ack_seq, s->snd_nxt)) {
      USTK_ERRLOG("stream: %u:%u: update snd_nxt to %u\n", SID(s), g->ack_seq);
      s->snd_nxt = g->ack_seq;
    }
    /* Our data and FIN are all acknowledged, so there is nothing left to retransmit. */
    sv->nrtx = 0;
    RemoveFromRTOList(ustk, s);
    set_state(s, TCP_ST_FIN_WAIT_2, "TCP_ST_FIN_WAIT_2");
  }
  /* The peer may go on sending after our FIN. Its data is still counted and acknowledged, though
     ProcessTCPPayload discards it in these states. */
  payload_and_ack(ustk, cur_ts, s, g);
  if (s->state == TCP_ST_CLOSED) return;
  fin_in_fin_wait(ustk, cur_ts, s, g);
}

static void Handle_TCP_ST_FIN_WAIT_2(struct ustk_manager *ustk, uint32_t cur_ts, struct tcp_stream *s,
                                     const struct tcp_seg_in *g) {
  if (!(g->flags & TCP_FLAG_ACK)) {
    USTK_ERRLOG("stream: %u:%u: does not contain an ack!\n", SID(s));
    return;
  }
  if (s->sndvar->sndq != NULL) ProcessACK(ustk, s, cur_ts, g);
  payload_and_ack(ustk, cur_ts, s, g);
  if (s->state == TCP_ST_CLOSED) return;
  fin_in_fin_wait(ustk, cur_ts, s, g);
}

static void Handle_TCP_ST_CLOSING(struct ustk_manager *ustk, uint32_t cur_ts, struct tcp_stream *s,
                                  const struct tcp_seg_in *g) {
  struct tcp_snd_vars *sv = s->sndvar;
  if (!(g->flags & TCP_FLAG_ACK)) {
    USTK_ERRLOG("stream: %u:%u (TCP_ST_CLOSING): Not ACK\n", SID(s));
    return;
  }
  if (sv->sndq != NULL) ProcessACK(ustk, s, cur_ts, g);
  if (!(sv->close_flags & TCP_CF_IS_FIN_SENT)) {
    USTK_ERRLOG("stream: %u:%u (TCP_ST_CLOSING): No FIN sent yet.\n", SID(s));
    return;
  }
  /* An ACK for data alone leaves the stream in CLOSING until the FIN itself is acknowledged. */
  if (g->ack_seq != sv->fss + 1) return;
  sv->snd_una = s->snd_nxt = g->ack_seq;
  UpdateRetransmissionTimer(ustk, s, cur_ts);
  set_state(s, TCP_ST_TIME_WAIT, "TCP_ST_TIME_WAIT");
  AddtoTimewaitList(ustk, s, cur_ts);
}

static void Handle_TCP_ST_TIME_WAIT(struct ustk_manager *ustk, uint32_t cur_ts, struct tcp_stream *s) {
  /* Joining the list again restarts the wait; a stream that is not on it is not put there. The ACK
     is repeated either way, since the peer may have missed the last one. */
  if (s->on_timewait_list) AddtoTimewaitList(ustk, s, cur_ts);
  AddtoControlList(ustk, s, cur_ts);
}

/* ---- entry ---- */

/* The new stream of a passive open, else null (answered with an RST where one is due). */
static struct tcp_stream *no_stream(struct ustk_manager *ustk, uint32_t cur_ts, struct rte_mbuf *pkt,
                                    const struct tcp_seg_in *g) {
  /* A SYN without ACK or RST is the one kind of segment that can open a stream. */
  if ((g->flags & (TCP_FLAG_SYN | TCP_FLAG_ACK | TCP_FLAG_RST)) == TCP_FLAG_SYN) {
    struct phtcp_listener_key key;
    phtcp_listener_key_make(&key, g->daddr, g->th->dst_port);
    struct listen_ctx *l = phtcp_flow_lookup_listener(ustk, &key);
    if (!listener_qualifies(l, g->daddr, g->th->dst_port)) {
      USTK_WARNLOG("Refusing SYN packet.\n");
    } else {
      struct tcp_stream *s = HandlePassiveOpen(ustk, cur_ts, pkt, g);
      if (s != NULL) return s;
      USTK_ERRLOG("Not available space in flow pool.\n");
    }
    /* The reset acknowledges the SYN, which takes up one sequence number besides any payload;
       otherwise a connecting peer would not accept it. */
    reply_rst(ustk, g, cur_ts, 0, g->seq + (uint32_t)g->payloadlen + 1, TCP_FLAG_RST | TCP_FLAG_ACK);
  } else if (!(g->flags & TCP_FLAG_RST)) {
    if (g->flags & TCP_FLAG_ACK) {
      /* The peer's own acknowledgement number is the sequence it expects next, so the reset fits
         its window and needs no ACK. */
      reply_rst(ustk, g, cur_ts, g->ack_seq, 0, TCP_FLAG_RST);
    } else {
      reply_rst(ustk, g, cur_ts, 0, g->seq + (uint32_t)g->payloadlen, TCP_FLAG_RST | TCP_FLAG_ACK);
    }
  }
  char dip[INET_ADDRSTRLEN], sip[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &g->daddr, dip, sizeof(dip));
  inet_ntop(AF_INET, &g->saddr, sip, sizeof(sip));
  USTK_ERRLOG("new stream create failed.<cpu:%d,q:%p; dip:%s:%d,sip:%s:%d>\n", ustk->ctx != NULL ? ustk->ctx->cpu : -1,
              (void *)ustk, dip, ntohs(g->th->dst_port), sip, ntohs(g->th->src_port));
  return NULL;
}

/* 0: go on; 1: dropped. */
static int check_timestamp(struct ustk_manager *ustk, uint32_t cur_ts, struct tcp_stream *s, struct tcp_seg_in *g) {
  struct tcp_rcv_vars *rv = s->rcvvar;
  g->has_ts = ParseTCPTimestamp(s, &g->ts, (const uint8_t *)(g->th + 1), g->hdrlen - TCP_HEADER_LEN);
  /* Once timestamps were agreed on, a segment without one is dropped, and no ACK is sent for it. */
  if (!g->has_ts) {
    s->cnt.no_timestamp++;
    return 1;
  }
  /* A clock value older than the last one marks an old duplicate, which is dropped and answered
     with an ACK. If ts_recent itself is more than 24 days old the comparison means nothing and the
     segment is let through. */
  if (TCP_SEQ_LT(g->ts.ts_val, rv->ts_recent)) {
    if (wall_ms() - (uint32_t)rv->ts_recent_stamp <= PAWS_IDLE_MS) {
      s->cnt.paws++;
      EnqueueACK(ustk, s, cur_ts, ACK_IMMEDIATE);
      return 1;
    }
    return 0;
  }
  rv->ts_last_ts_upd = cur_ts;
  /* Kept for ProcessACK, which takes its round-trip sample from it. */
  rv->ts_lastack_rcvd = g->ts.ts_ecr;
  return 0;
}

/* 0: acceptable; 1: dropped. */
static int check_sequence(struct ustk_manager *ustk, uint32_t cur_ts, struct tcp_stream *s,
                          const struct tcp_seg_in *g) {
  /* Judged by where the segment ends. With rcv_nxt 1000 and a window of 500, a bare ACK at 1000
     passes (0), a retransmission of 900-1099 passes (100), and an empty probe at 999 fails (-1). */
  int32_t end = (int32_t)(g->seq + (uint32_t)g->payloadlen - s->rcv_nxt);
  if (end >= 0 && (uint32_t)end <= s->rcvvar->rcv_wnd) return 0;
  s->cnt.invalid_tcp_seq++;
  ustk->tcp->stats.invalid_tcp_seq++;
  /* A reset outside the window is ignored without an answer, so it cannot tear the stream down. */
  if (g->flags & TCP_FLAG_RST) return 1;
  if (s->state == TCP_ST_ESTABLISHED) {
    /* Old data and keepalive probes, which sit one below rcv_nxt, get an ACK that may be merged
       with others; a segment beyond the window is answered at once. */
    int agg = s->rcv_nxt == g->seq + 1 || TCP_SEQ_LEQ(g->seq, s->rcv_nxt);
    EnqueueACK(ustk, s, cur_ts, agg ? ACK_AGGREGATE : ACK_IMMEDIATE);
  } else if (s->state == TCP_ST_TIME_WAIT) {
    if (s->on_timewait_list) AddtoTimewaitList(ustk, s, cur_ts);
    AddtoControlList(ustk, s, cur_ts);
  } else {
    AddtoControlList(ustk, s, cur_ts);
  }
  return 1;
}

static void handle_rst(struct ustk_manager *ustk, struct tcp_stream *s, const struct tcp_seg_in *g) {
  s->flags |= TCP_FL_HAVE_RESET;
  switch (s->state) {
    case TCP_ST_SYN_RCVD:
      /* In this state the reset must acknowledge exactly what we sent, or the half-open stream
         stays. */
      if (g->ack_seq != s->snd_nxt) return;
      s->state = TCP_ST_CLOSED;
      s->close_reason = TCP_RESET;
      DestroyTCPStream(ustk, s);
      return;
    case TCP_ST_FIN_WAIT_1:
    case TCP_ST_FIN_WAIT_2:
    case TCP_ST_CLOSING:
    case TCP_ST_LAST_ACK:
    case TCP_ST_TIME_WAIT:
      /* Our side has already been closed in these states, so nobody is waiting for an event and
         the stream can be released at once. */
      s->state = TCP_ST_CLOSED;
      s->close_reason = TCP_ACTIVE_CLOSE;
      DestroyTCPStream(ustk, s);
      return;
    case TCP_ST_ESTABLISHED:
    case TCP_ST_CLOSE_WAIT:
      USTK_ERRLOG("stream: %u:%u: Notifying connection reset.\n", SID(s));
      /* The application may still hold the stream: it is marked closed and reported, not
         destroyed. */
      s->state = TCP_ST_CLOSED;
      s->close_reason = TCP_RESET;
      RaiseCloseEvent(ustk, s);
      return;
    default:
      return;
  }
}

void ProcessTCPPacket(struct ustk_manager *ustk, uint32_t cur_ts, int ifidx, struct rte_mbuf *pkt,
                      const void *ip_header, int ip_payload_len) {
  (void)ifidx;
  const struct rte_ipv4_hdr *iph = ip_header;
  struct ustk_net_stats *st = &ustk->nstat;
  int ihl = (iph->version_ihl & 0x0F) * 4;
  const struct rte_tcp_hdr *th = (const struct rte_tcp_hdr *)((const uint8_t *)iph + ihl);
  /* Checked before data_off is read, since a shorter payload may not contain that byte. */
  if (ip_payload_len < TCP_HEADER_LEN) {
    st->tcp_rx_hdr_err++;
    return;
  }
  int doff = th->data_off >> 4;
  /* data_off counts 32-bit words, so 5 is the bare 20-byte header. The upper check keeps
     payloadlen from going negative. */
  if (doff < 5 || doff * 4 > ip_payload_len) {
    st->tcp_rx_hdr_err++;
    return;
  }
  uint64_t csum = pkt->ol_flags & RTE_MBUF_F_RX_L4_CKSUM_MASK;
  /* "None" is DPDK's word for data whose integrity the device vouches for while the checksum field is
   * still partial (a virtio peer's checksum offload): checking the field would drop every good segment. */
  if (csum == RTE_MBUF_F_RX_L4_CKSUM_BAD ||
      (csum != RTE_MBUF_F_RX_L4_CKSUM_GOOD && csum != RTE_MBUF_F_RX_L4_CKSUM_NONE &&
       TCPCalcChecksum(th, (uint16_t)ip_payload_len, iph->src_addr, iph->dst_addr) != 0)) {
    st->tcp_rx_csum_err++;
    return;
  }
  st->tcp_rx++;
  if (ustk->tcp == NULL) return;

  struct tcp_seg_in g = {0};
  g.th = th;
  g.saddr = iph->src_addr;
  g.daddr = iph->dst_addr;
  g.seq = ntohl(th->sent_seq);
  g.ack_seq = ntohl(th->recv_ack);
  g.window = ntohs(th->rx_win);
  g.flags = th->tcp_flags;
  g.hdrlen = doff * 4;
  g.payloadlen = ip_payload_len - g.hdrlen;
  g.payload = (uint8_t *)th + g.hdrlen;

  struct phtcp_flow_key key;
  /* Keyed as received, peer first, in network order. */
  phtcp_flow_key_make(&key, g.saddr, g.daddr, th->src_port, th->dst_port);
  struct tcp_stream *s = phtcp_flow_lookup_establish(ustk, &key);
  if (s == NULL) {
    /* A stream made from a SYN goes on through the switch below with that same segment. */
    s = no_stream(ustk, cur_ts, pkt, &g);
    if (s == NULL) return;
  }
  struct tcp_snd_vars *sv = s->sndvar;
  struct tcp_rcv_vars *rv = s->rcvvar;
  s->cnt.tcp_in++;

  int rst = (g.flags & TCP_FLAG_RST) != 0;
  /* Timestamp first, sequence second, and both before any stream field is updated from the
     segment. Resets skip the timestamp test, as they often carry none. */
  if (s->state >= TCP_ST_ESTABLISHED && !rst && (s->flags & TCP_FL_SAW_TIMESTAMP)) {
    if (check_timestamp(ustk, cur_ts, s, &g) != 0) return;
  }
  if (s->state >= TCP_ST_ESTABLISHED && check_sequence(ustk, cur_ts, s, &g) != 0) return;
  /* ts_recent moves only with a segment that starts at or below the last ACK we sent, so one that
     arrived ahead of a gap cannot raise it and make the missing segment look old. */
  if (!rst && (s->flags & TCP_FL_SAW_TIMESTAMP) && TCP_SEQ_LEQ(g.seq, sv->last_ack_sent)) {
    /* check_timestamp has not run for streams below ESTABLISHED, so their option is parsed here. */
    if (!g.has_ts) {
      g.has_ts = ParseTCPTimestamp(s, &g.ts, (const uint8_t *)(th + 1), g.hdrlen - TCP_HEADER_LEN);
    }
    if (g.has_ts) {
      rv->ts_recent = g.ts.ts_val;
      rv->ts_recent_stamp = (int32_t)wall_ms();
    }
  }
  /* A scaled example: a header value of 500 with wscale_peer 7 is 64000 bytes. */
  sv->peer_wnd = (g.flags & TCP_FLAG_SYN) ? g.window : (uint32_t)g.window << sv->wscale_peer;
  s->last_active_ts = cur_ts;
  UpdateTimeoutList(ustk, s);

  /* In SYN_SENT a reset goes to the state's own handler, which first checks that it acknowledges
     our SYN. After handle_rst the stream may be gone, hence the return. */
  if (rst && s->state > TCP_ST_SYN_SENT) {
    handle_rst(ustk, s, &g);
    return;
  }
  switch (s->state) {
    case TCP_ST_LISTEN:
      Handle_TCP_ST_LISTEN(ustk, cur_ts, s, &g);
      break;
    case TCP_ST_SYN_SENT:
      (void)Handle_TCP_ST_SYN_SENT(ustk, cur_ts, s, &g);
      break;
    case TCP_ST_SYN_RCVD:
      /* Data or a FIN riding on the completing ACK. */
      if (Handle_TCP_ST_SYN_RCVD(ustk, cur_ts, s, &g) && (g.payloadlen > 0 || (g.flags & TCP_FLAG_FIN))) {
        Handle_TCP_ST_ESTABLISHED(ustk, cur_ts, s, &g);
      }
      break;
    case TCP_ST_ESTABLISHED:
      Handle_TCP_ST_ESTABLISHED(ustk, cur_ts, s, &g);
      break;
    case TCP_ST_CLOSE_WAIT:
      Handle_TCP_ST_CLOSE_WAIT(ustk, cur_ts, s, &g);
      break;
    case TCP_ST_LAST_ACK:
      (void)Handle_TCP_ST_LAST_ACK(ustk, cur_ts, s, &g);
      break;
    case TCP_ST_FIN_WAIT_1:
      Handle_TCP_ST_FIN_WAIT_1(ustk, cur_ts, s, &g);
      break;
    case TCP_ST_FIN_WAIT_2:
      Handle_TCP_ST_FIN_WAIT_2(ustk, cur_ts, s, &g);
      break;
    case TCP_ST_CLOSING:
      Handle_TCP_ST_CLOSING(ustk, cur_ts, s, &g);
      break;
    case TCP_ST_TIME_WAIT:
      Handle_TCP_ST_TIME_WAIT(ustk, cur_ts, s);
      break;
    default:
      break;
  }
}
