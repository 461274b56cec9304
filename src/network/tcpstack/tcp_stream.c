/* Stream records and their lifecycle, the core's engine state and the initial sequence numbers. */
#include "network/tcpstack/tcp_stream.h"

#include <arpa/inet.h>
#include <pthread.h>
#include <rte_malloc.h>
#include <stdio.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/random.h>
#include <time.h>
#include <unistd.h>

#include "network/tcpstack/config.h"
#include "network/tcpstack/core.h"
#include "network/tcpstack/flow.h"
#include "network/tcpstack/log.h"
#include "network/tcpstack/lport.h"
#include "network/tcpstack/memory_mgt.h"
#include "network/tcpstack/socket.h"
#include "network/tcpstack/tcp_out.h"
#include "network/tcpstack/tcp_timer.h"
#include "network/tcpstack/tcp_zc_buffer.h"

/* Creates, tracks and destroys the stream records of one core, and turns application requests into
   work for the output lists. A stream is built from three pool records and entered in the flow
   table. HandleApplicationCalls then drains the request queues into the control, send and ACK
   lists, and WriteTCPLists sends from them. Closes and resets that meet a stream still on an
   output list wait in the internal queues and are tried again on a later call. DestroyTCPStream
   undoes creation, but postpones the release while the connect or accept queue still holds the
   stream. tcp_core_init must come before all of this and tcp_core_fini after the last stream is
   gone. */
_Static_assert(USTK_MAX_SENDERS == USTK_MAX_ETH_ENTRY, "one sender per port entry");

/* Indexed directly by stream->state, so the order must follow the numeric values of the state
   constants. A new state needs an entry here and a larger bound in TCPStateToString. */
const char *const state_str[11] = {
    "TCP_ST_CLOSED",      "TCP_ST_LISTEN",     "TCP_ST_SYN_SENT",  "TCP_ST_SYN_RCVD",
    "TCP_ST_ESTABILSHED", "TCP_ST_FIN_WAIT_1", "TCP_ST_FIN_WAIT_2", "TCP_ST_CLOSE_WAIT",
    "TCP_ST_CLOSING",     "TCP_ST_LAST_ACK",   "TCP_ST_TIME_WAIT",
};
const char *const close_reason_str[9] = {
    "NOT_CLOSED", "CLOSE", "CLOSED", "CONN_FAIL", "CONN_LOST", "RESET", "NO_MEM", "DENIED", "TIMEDOUT",
};

/* Starts out all null. The helpers below test each hook before calling it, so without hooks no
   epoll events are raised and dumps show no socket. */
struct ustk_tcp_hooks ustk_tcp_hooks;

const char *TCPStateToString(const struct tcp_stream *stream) {
  return stream->state < 11 ? state_str[stream->state] : "TCP_ST_UNKNOWN";
}

/* ---- engine state of a core ---- */

int tcp_core_init(struct ustk_manager *ustk, int cpu) {
  /* A limit of zero or less becomes 1, so pools and queues never get a size of zero. */
  int n = CONFIG.max_concurrency > 0 ? CONFIG.max_concurrency : 1;
  char name[64];
  struct tcp_core *tc = rte_zmalloc("tcp_core", sizeof(*tc), RTE_CACHE_LINE_SIZE);
  if (tc == NULL) {
    USTK_ERRLOG("Failed to allocate the tcp engine of cpu %d.\n", cpu);
    return -1;
  }
  /* Published this early because tcp_core_fini finds the engine through ustk->tcp. If it were set
     at the end, the failure paths below would release nothing. */
  ustk->tcp = tc;
  /* Zeroed memory is not a usable empty TAILQ: inserting at the tail writes through the tail
     pointer, which TAILQ_INIT has to aim at the head first. */
  TAILQ_INIT(&tc->release_list);
  TAILQ_INIT(&tc->timewait_list);
  TAILQ_INIT(&tc->timeout_list);
  tc->rto_store = InitRTOHashstore();
  if (tc->rto_store == NULL) {
    tcp_core_fini(ustk);
    return -1;
  }
  snprintf(name, sizeof(name), "flow_pool_%d", cpu);
  /* The three pools have room for the same number of records because each stream takes one from
     each. With a limit of 1000, the 1001st stream may find the pools exhausted and CreateTCPStream
     then returns NULL. */
  tc->flow_pool = MPCreate(name, sizeof(struct tcp_stream), sizeof(struct tcp_stream) * (size_t)n);
  snprintf(name, sizeof(name), "rv_pool_%d", cpu);
  tc->rv_pool = MPCreate(name, sizeof(struct tcp_rcv_vars), sizeof(struct tcp_rcv_vars) * (size_t)n);
  snprintf(name, sizeof(name), "sv_pool_%d", cpu);
  tc->sv_pool = MPCreate(name, sizeof(struct tcp_snd_vars), sizeof(struct tcp_snd_vars) * (size_t)n);
  if (tc->flow_pool == NULL || tc->rv_pool == NULL || tc->sv_pool == NULL) {
    if (tc->flow_pool == NULL) USTK_ERRLOG("Failed to allocate tcp flow pool.\n");
    if (tc->rv_pool == NULL) USTK_ERRLOG("Failed to allocate tcp recv variable pool.\n");
    if (tc->sv_pool == NULL) USTK_ERRLOG("Failed to allocate tcp send variable pool.\n");
    tcp_core_fini(ustk);
    return -1;
  }
  tc->connectq = CreateStreamQueue(USTK_CONNECTQ_SIZE);
  tc->sendq = CreateStreamQueue(n);
  tc->ackq = CreateStreamQueue(n);
  tc->closeq = CreateStreamQueue(n);
  tc->resetq = CreateStreamQueue(n);
  tc->destroyq = CreateStreamQueue(n);
  /* The internal queues are filled and drained by the loop itself, for closes and resets that have
     to wait until a stream has left its output lists. */
  tc->closeq_int = CreateInternalStreamQueue(n);
  tc->resetq_int = CreateInternalStreamQueue(n);
  if (tc->connectq == NULL || tc->sendq == NULL || tc->ackq == NULL || tc->closeq == NULL || tc->resetq == NULL ||
      tc->destroyq == NULL || tc->closeq_int == NULL || tc->resetq_int == NULL) {
    static const char *const kQueueFailures[] = {
        "Failed to create connect queue.\n", "Failed to create send queue.\n",  "Failed to create ack queue.\n",
        "Failed to create close queue.\n",   "Failed to create reset queue.\n", "Failed to create destroy queue.\n"};
    /* The order must match kQueueFailures, since one index selects both the queue and its message. */
    const void *queues[] = {tc->connectq, tc->sendq, tc->ackq, tc->closeq, tc->resetq, tc->destroyq};
    for (int i = 0; i < 6; i++) {
      if (queues[i] == NULL) USTK_ERRLOG("%s", kQueueFailures[i]);
    }
    if (tc->closeq_int == NULL || tc->resetq_int == NULL)
      USTK_ERRLOG("out of memory, failed to calloc queue memory.\n");
    tcp_core_fini(ustk);
    return -1;
  }
  struct ustk_sender *senders[1 + USTK_MAX_SENDERS];
  senders[0] = &tc->g_sender;
  /* The general sender belongs to no port. GetSender falls back to it when a stream has no output
     interface or its interface has no entry of its own. */
  tc->g_sender.ifindex = -1;
  /* Capped at the size of n_sender. Only the first n_sender_cnt entries get initialized lists, so
     other code must stay within that count. */
  tc->n_sender_cnt = CONFIG.eths_num < USTK_MAX_SENDERS ? CONFIG.eths_num : USTK_MAX_SENDERS;
  for (int i = 0; i < tc->n_sender_cnt; i++) {
    tc->n_sender[i].ifindex = i;
    senders[1 + i] = &tc->n_sender[i];
  }
  for (int i = 0; i < 1 + tc->n_sender_cnt; i++) {
    TAILQ_INIT(&senders[i]->control_list);
    TAILQ_INIT(&senders[i]->send_list);
    TAILQ_INIT(&senders[i]->ack_list);
  }
  InitializeTCPStreamManager();
  return 0;
}

/* Accepts a null manager, a missing engine and a partly built one. Pool memory goes away here, so
   a stream left in the flow table would point into freed records; DestroyResidueFlows belongs
   before this call. */
void tcp_core_fini(struct ustk_manager *ustk) {
  struct tcp_core *tc = ustk != NULL ? ustk->tcp : NULL;
  if (tc == NULL) return;
  DestroyStreamQueue(tc->connectq);
  DestroyStreamQueue(tc->sendq);
  DestroyStreamQueue(tc->ackq);
  DestroyStreamQueue(tc->closeq);
  DestroyStreamQueue(tc->resetq);
  DestroyStreamQueue(tc->destroyq);
  DestroyInternalStreamQueue(tc->closeq_int);
  DestroyInternalStreamQueue(tc->resetq_int);
  /* Send queues still waiting for their buffers are given up with the core. */
  struct zsock_snd_queue *q;
  while ((q = TAILQ_FIRST(&tc->release_list)) != NULL) {
    TAILQ_REMOVE(&tc->release_list, q, release_link);
    /* Clearing the in-flight count stops the queue from waiting for its buffers any longer. The
       loop relies on tcp_free_session_resource to take queues off the list, since it ends only
       when the list is empty. */
    q->inflight = 0;
    TAILQ_INSERT_TAIL(&tc->release_list, q, release_link);
    tcp_free_session_resource(ustk);
  }
  if (tc->flow_pool != NULL) MPDestroy(tc->flow_pool);
  if (tc->rv_pool != NULL) MPDestroy(tc->rv_pool);
  if (tc->sv_pool != NULL) MPDestroy(tc->sv_pool);
  rte_free(tc->rto_store);
  rte_free(tc);
  /* Cleared last, because the release calls above receive ustk and may need the engine through it.
     It also turns a second call into a no-op. */
  ustk->tcp = NULL;
}

/* Finds the sender by comparing nif_out with the configured interface numbers. The position in
   CONFIG.eths, not the interface number, selects the entry: if eths[1].ifindex is 4, a stream with
   nif_out 4 gets n_sender[1]. */
struct ustk_sender *GetSender(struct ustk_manager *ustk, const struct tcp_stream *stream) {
  struct tcp_core *tc = ustk->tcp;
  int nif = stream->sndvar->nif_out;
  if (nif < 0) return &tc->g_sender;
  for (int i = 0; i < tc->n_sender_cnt; i++) {
    if (CONFIG.eths[i].ifindex == nif) return &tc->n_sender[i];
  }
  return &tc->g_sender;
}

/* ---- initial sequence numbers (RFC 6528) ---- */

static uint64_t g_isn_key[2];
/* Names the process whose key is in g_isn_key. After a fork the child's pid differs, which is what
   makes InitializeTCPStreamManager draw a new key. */
static pid_t g_isn_key_pid;
static pthread_mutex_t g_isn_lock = PTHREAD_MUTEX_INITIALIZER;
/* Both override variables are per thread, so ustk_tcp_set_next_isn must run on the thread that
   will create the stream. */
static __thread int t_next_isn_set;
static __thread uint32_t t_next_isn;

/* A fresh secret per process: a forked child must not share its parent's. */
void InitializeTCPStreamManager(void) {
  pid_t pid = getpid();
  /* The fast path takes no lock. The acquire load pairs with the release store below: a thread
     that sees its own pid here also sees both key words complete. */
  if (__atomic_load_n(&g_isn_key_pid, __ATOMIC_ACQUIRE) == pid) return;
  pthread_mutex_lock(&g_isn_lock);
  /* Checked again under the lock, because another thread may have installed the key while this one
     waited. Replacing it would shift sequence numbers already derived from it. */
  if (g_isn_key_pid != pid) {
    uint64_t key[2] = {0, 0};
    size_t got = 0;
    while (got < sizeof(key)) {
      /* getrandom may deliver fewer bytes than asked for, so the loop continues behind those
         already received. An error or a zero result ends it and leads to the clock-derived mix,
         which is XORed over whatever arrived. */
      ssize_t r = getrandom((uint8_t *)key + got, sizeof(key) - got, 0);
      if (r <= 0) break;
      got += (size_t)r;
    }
    if (got < sizeof(key)) {
      /* no entropy source: better a clock-mixed key than a fixed one */
      struct timespec ts;
      clock_gettime(CLOCK_REALTIME, &ts);
      key[0] ^= (uint64_t)ts.tv_nsec * 0x9E3779B97F4A7C15ULL ^ (uint64_t)pid;
      key[1] ^= (uint64_t)ts.tv_sec * 0xC2B2AE3D27D4EB4FULL ^ (uint64_t)(uintptr_t)&key;
      USTK_WARNLOG("getrandom failed: initial sequence numbers use a clock-derived secret\n");
    }
    g_isn_key[0] = key[0];
    g_isn_key[1] = key[1];
    /* Must stay after both key writes. Storing the pid first would let the unlocked check pass
       while the key is only half written. */
    __atomic_store_n(&g_isn_key_pid, pid, __ATOMIC_RELEASE);
  }
  pthread_mutex_unlock(&g_isn_lock);
}

/* The shift count must lie between 1 and 63, because a count of 0 would shift a 64-bit value right
   by 64, which C leaves undefined. The argument is evaluated twice, so it must have no side
   effects. */
#define ROTL64(x, b) (uint64_t)(((x) << (b)) | ((x) >> (64 - (b))))
/* Works on variables named v0 to v3 in the calling scope. The do-while wrapper makes it a single
   statement, so it can be the body of the finalization loop without braces. */
#define SIPROUND                                                      \
  do {                                                                \
    v0 += v1;                                                         \
    v1 = ROTL64(v1, 13);                                              \
    v1 ^= v0;                                                         \
    v0 = ROTL64(v0, 32);                                              \
    v2 += v3;                                                         \
    v3 = ROTL64(v3, 16);                                              \
    v3 ^= v2;                                                         \
    v0 += v3;                                                         \
    v3 = ROTL64(v3, 21);                                              \
    v3 ^= v0;                                                         \
    v2 += v1;                                                         \
    v1 = ROTL64(v1, 17);                                              \
    v1 ^= v2;                                                         \
    v2 = ROTL64(v2, 32);                                              \
  } while (0)

/* SipHash-2-4 of two 64-bit words. */
static uint64_t siphash_2w(const uint64_t key[2], uint64_t m0, uint64_t m1) {
  uint64_t v0 = 0x736f6d6570736575ULL ^ key[0], v1 = 0x646f72616e646f6dULL ^ key[1];
  uint64_t v2 = 0x6c7967656e657261ULL ^ key[0], v3 = 0x7465646279746573ULL ^ key[1];
  /* The third word is SipHash's closing block. It carries the message length in its top byte, here
     16 for the two 8-byte words, and no leftover bytes below it. */
  uint64_t words[3] = {m0, m1, (uint64_t)16 << 56};
  for (int i = 0; i < 3; i++) {
    v3 ^= words[i];
    SIPROUND;
    SIPROUND;
    v0 ^= words[i];
  }
  v2 ^= 0xff;
  for (int i = 0; i < 4; i++) SIPROUND;
  return v0 ^ v1 ^ v2 ^ v3;
}

/* Adds a clock that steps once every 4 microseconds to a keyed hash of the connection's addresses
   and ports. For one connection, a call made a second later (1,000,000 us) yields a number 250,000
   higher, modulo 2^32. A new incarnation therefore starts above the old one, while different
   connections get unrelated offsets. */
uint32_t ustk_tcp_isn_at(uint32_t saddr, uint16_t sport, uint32_t daddr, uint16_t dport, uint64_t now_us) {
  /* Repeated on each call so that a process forked after tcp_core_init does not hash with its
     parent's key. */
  InitializeTCPStreamManager();
  uint64_t m0 = ((uint64_t)saddr << 32) | daddr;
  uint64_t m1 = ((uint64_t)sport << 16) | dport;
  return (uint32_t)(now_us / 4) + (uint32_t)siphash_2w(g_isn_key, m0, m1);
}

void ustk_tcp_set_next_isn(uint32_t isn) {
  t_next_isn = isn;
  t_next_isn_set = 1;
}

/* A number set through ustk_tcp_set_next_isn is used for one stream and then forgotten. Otherwise
   the monotonic clock feeds the calculation, so setting the system time cannot move sequence
   numbers backwards. */
static uint32_t next_isn(const struct tcp_stream *s) {
  if (t_next_isn_set) {
    t_next_isn_set = 0;
    return t_next_isn;
  }
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  uint64_t us = (uint64_t)ts.tv_sec * 1000000ULL + (uint64_t)ts.tv_nsec / 1000;
  return ustk_tcp_isn_at(s->saddr, s->sport, s->daddr, s->dport, us);
}

/* ---- creation and destruction ---- */

static void put_records(struct tcp_core *tc, struct tcp_stream *s, struct tcp_rcv_vars *rv,
                        struct tcp_snd_vars *sv) {
  if (rv != NULL) MPFreeChunk(tc->rv_pool, rv);
  if (sv != NULL) MPFreeChunk(tc->sv_pool, sv);
  if (s != NULL) MPFreeChunk(tc->flow_pool, s);
}

/* Passes the peer's address and port ahead of the local ones. Creation and destruction both build
   the key here, because removal finds the entry only if the key is formed exactly as it was on
   insertion. */
static void flow_key_of(const struct tcp_stream *s, struct phtcp_flow_key *key) {
  phtcp_flow_key_make(key, s->daddr, s->saddr, s->dport, s->sport);
}

/* Returns a stream in LISTEN state that is already in the flow table, or NULL with every earlier
   step undone. The caller sets the state it really needs. Addresses and ports are in network byte
   order, and type has no effect. */
struct tcp_stream *CreateTCPStream(struct ustk_manager *ustk, void *socket, int type, uint32_t saddr,
                                   uint16_t sport, uint32_t daddr, uint16_t dport) {
  (void)type;
  struct tcp_core *tc = ustk->tcp;
  struct tcp_stream *s = MPAllocateChunk(tc->flow_pool);
  if (s == NULL) {
    USTK_ERRLOG("Cannot allocate memory for the stream. CONFIG.max_concurrency: %d, concurrent: %u\n",
                CONFIG.max_concurrency, ustk->flow_cnt);
    return NULL;
  }
  struct tcp_rcv_vars *rv = MPAllocateChunk(tc->rv_pool);
  struct tcp_snd_vars *sv = rv != NULL ? MPAllocateChunk(tc->sv_pool) : NULL;
  if (rv == NULL || sv == NULL) {
    USTK_ERRLOG("Cannot allocate memory for the stream. CONFIG.max_concurrency: %d, concurrent: %u\n",
                CONFIG.max_concurrency, ustk->flow_cnt);
    put_records(tc, s, rv, sv);
    return NULL;
  }
  /* Pool chunks may hold the contents of an earlier stream, so all three records are cleared.
     Fields not set below count on being zero. */
  memset(s, 0, sizeof(*s));
  memset(rv, 0, sizeof(*rv));
  memset(sv, 0, sizeof(*sv));
  s->rcvvar = rv;
  s->sndvar = sv;
  /* The core number sits above a 24-bit counter: cpu 3 with counter 5 gives 0x03000005. The
     counter part repeats after 16,777,216 streams, so an id is not unique for the life of the
     process. */
  s->id = ((uint32_t)ustk->ctx->cpu << 24) | (tc->stream_counter++ & 0xFFFFFFU);
  s->saddr = saddr;
  s->sport = sport;
  s->daddr = daddr;
  s->dport = dport;
  s->tx_queue = -1;

  struct phtcp_flow_key key;
  flow_key_of(s, &key);
  /* A failure here needs only the records returned. From the next lines on, flow_cnt and the table
     entry also have to be undone, as the send queue failure below does. */
  if (phtcp_flow_insert(ustk, &key, s) < 0) {
    USTK_ERRLOG("stream: %u:%u, Failed to insert the stream into hash table.\n", STREAM_ID_CORE(s),
                STREAM_ID_NUM(s));
    put_records(tc, s, rv, sv);
    return NULL;
  }
  s->on_hash_table = 1;
  ustk->flow_cnt++;
  if (socket != NULL) s->socket = socket;

  s->state = TCP_ST_LISTEN;
  s->on_rto_idx = -1;
  /* 40 bytes cover the IPv4 and TCP headers without options, and eff_mss also leaves out the 12
     bytes of the timestamp option. An MTU of 1500 gives 1460 and 1448; an MTU of 9000 gives 8960
     and 8948. */
  sv->mss = CONFIG.mtu != 0 ? (uint16_t)(CONFIG.mtu - 40) : 1460;
  sv->eff_mss = (uint16_t)(sv->mss - 12);
  sv->wscale_mine = 7;

  uint8_t via_gw = 0;
  uint32_t nexthop = 0;
  int nif = GetOutputInterface(daddr, saddr, &via_gw, &nexthop);
  sv->nif_out = (int8_t)(nif < 0 ? -1 : nif);
  if (via_gw) {
    s->flags |= TCP_FL_VIA_GATEWAY;
    s->gateway = nexthop;
  }
  ustk_ip_route_init(&s->route, saddr, daddr, 0);
  /* Without an output interface the route stays as ustk_ip_route_init left it, and nif_out is -1,
     which sends the stream to the general sender. */
  if (nif >= 0) {
    s->route.out_port = (int8_t)nif;
    s->route.via_gateway = via_gw;
    s->route.nexthop = nexthop;
  }
  sv->seg_limit = 1448;
  /* The larger segment limit applies only if the chosen interface is configured and has ETH_TSO
     set. The test on nif in the loop condition skips the search when no interface was found. */
  for (int i = 0; nif >= 0 && i < CONFIG.eths_num; i++) {
    if (CONFIG.eths[i].ifindex == nif && (CONFIG.eths[i].flags & ETH_TSO)) {
      sv->seg_limit = 65407;
      sv->tso = 1;
      break;
    }
  }

  sv->iss = next_isn(s);
  /* Equal values mean that nothing is in flight yet. */
  sv->snd_una = s->snd_nxt = sv->iss;
  sv->snd_wnd = (uint32_t)CONFIG.sndbuf_size;
  rv->rcv_wnd = 14600;
  /* One below irs, which is still zero here, so the unsigned value wraps to 0xFFFFFFFF. In
     sequence arithmetic that lies just before 0. */
  rv->snd_wl1 = rv->irs - 1;
  sv->rto = 1000;

  /* The SYN takes up the number iss itself, so the first data byte is iss + 1. With iss 1000 the
     queue starts at 1001. */
  sv->sndq = zsock_snd_queue_init(ustk, sv->iss + 1, (uint32_t)CONFIG.sndbuf_size, s);
  if (sv->sndq == NULL) {
    (void)phtcp_flow_remove(ustk, &key);
    ustk->flow_cnt--;
    put_records(tc, s, rv, sv);
    USTK_ERRLOG("Cannot allocate memory for the stream sndbuf.\n");
    return NULL;
  }
  return s;
}

/* Off the output lists and every timer. */
static void leave_all_lists(struct ustk_manager *ustk, struct tcp_stream *stream) {
  RemoveFromControlList(ustk, stream);
  RemoveFromSendList(ustk, stream);
  RemoveFromACKList(ustk, stream);
  RemoveFromRTOList(ustk, stream);
  RemoveFromTimewaitList(ustk, stream);
  RemoveFromTimeoutList(ustk, stream);
}

/* Releases the stream at once or only marks it. When it returns early, the records stay valid and
   a later call finishes the job, so callers must not use the stream afterwards in either case. */
void DestroyTCPStream(struct ustk_manager *ustk, struct tcp_stream *stream) {
  struct tcp_snd_vars *sv = stream->sndvar;
  struct tcp_rcv_vars *rv = stream->rcvvar;
  /* The connect queue holds a plain pointer to the stream. HandleApplicationCalls clears
     on_connectq when it takes the stream out, sees destroy_pending and calls this method again. */
  if (sv->on_connectq) {
    stream->destroy_pending = 1;
    USTK_ERRLOG("delay free tcp stream %u:%u\n", STREAM_ID_CORE(stream), STREAM_ID_NUM(stream));
    return;
  }
  if (stream->on_acceptq) {
    /* The accept queue still holds it: it stays off every list until accept or the listener's close
     * takes it out and releases it. */
    stream->destroy_pending = 1;
    stream->state = TCP_ST_CLOSED;
    leave_all_lists(ustk, stream);
    return;
  }
  /* Done while the stream is still intact, so that the socket side can let go of it before any
     buffer or record is released. */
  if (stream->socket != NULL) ustk_socket_stream_released(stream);
  if (USTK_LOG_FSTAT.enabled) {
    USTK_INFOLOG("stream: %u:%u, send buffer sndq_len: %u, rtxq_len: %u\n", STREAM_ID_CORE(stream),
                 STREAM_ID_NUM(stream), sv->sndq != NULL ? (unsigned)sv->sndq->sndq_len : 0,
                 sv->sndq != NULL ? (unsigned)sv->sndq->rtxq_len : 0);
    USTK_INFOLOG("stream: %u:%u, recv buffer merged_len: %zu, tatal_len: %zu\n", STREAM_ID_CORE(stream),
                 STREAM_ID_NUM(stream), rv->rcvq != NULL ? (size_t)rv->rcvq->merged_len : 0,
                 rv->rcvq != NULL ? (size_t)rv->rcvq->total_len : 0);
  }
  /* Copied now because put_records returns the record to its pool before the port is given back. */
  uint8_t bound = stream->is_bound_addr;
  uint16_t sport = stream->sport;

  /* The lists link through the stream's records, so the stream has to be off them before those are
     freed. Otherwise the next walk would follow links in reused memory. */
  leave_all_lists(ustk, stream);

  if (sv->sndq != NULL) {
    zsock_snd_queue_fini(ustk, sv->sndq);
    sv->sndq = NULL;
  }
  /* The receive queue's structure is freed here after its contents. The send queue's structure is
     left to zsock_snd_queue_fini, because it may have to outlive the stream on release_list until
     its buffers return. */
  if (rv->rcvq != NULL) {
    zsock_rcv_queue_fini(rv->rcvq);
    rte_free(rv->rcvq);
    rv->rcvq = NULL;
  }

  /* The flag guards against lowering flow_cnt for a stream that is no longer in the table. */
  if (stream->on_hash_table) {
    struct phtcp_flow_key key;
    flow_key_of(stream, &key);
    (void)phtcp_flow_remove(ustk, &key);
    stream->on_hash_table = 0;
    ustk->flow_cnt--;
  }
  put_records(ustk->tcp, stream, rv, sv);
  if (bound) put_ephemeral_port(ustk, ntohs(sport));
}

struct residue_walk {
  struct tcp_stream *streams[64];
  int n;
};

static void collect_residue(void *value, void *user_data) {
  struct residue_walk *w = user_data;
  struct tcp_stream *s = value;
  /* Also streams without a receive queue (nothing ever received): they would stay until the pools go. */
  if (w->n < 64 && s->sndvar != NULL && s->rcvvar != NULL) w->streams[w->n++] = s;
}

/* Works in batches of up to 64: 150 streams go as 64, 64 and 22, and a fourth walk that finds none
   ends the loop. Each destroy must really remove its table entry, or the same streams would be
   collected again. */
int DestroyResidueFlows(struct ustk_manager *ustk) {
  if (ustk == NULL) return -1;
  /* The table may not change while it is walked: collect, destroy, walk again. */
  for (;;) {
    struct residue_walk w = {.n = 0};
    if (phtcp_flow_for_each(ustk->tcp_flow_table, collect_residue, &w) != 0 || w.n == 0) break;
    for (int i = 0; i < w.n; i++) {
      USTK_NOTICELOG("CPU %d: Destroying residue stream(%p) id:%u\n", ustk->ctx->cpu, (void *)w.streams[i],
                     w.streams[i]->id);
      /* Clearing both flags keeps DestroyTCPStream from postponing the release. A postponed stream
         would stay in the table and this loop would not end. */
      w.streams[i]->sndvar->on_connectq = 0;
      w.streams[i]->on_acceptq = 0;
      DestroyTCPStream(ustk, w.streams[i]);
    }
  }
  return 0;
}

/* ---- events towards the socket ---- */

static uint32_t socket_mask(void *socket) {
  return ustk_tcp_hooks.socket_epoll_mask != NULL ? ustk_tcp_hooks.socket_epoll_mask(socket) : 0;
}

static void add_event(struct ustk_manager *ustk, void *socket, uint32_t event) {
  if (ustk_tcp_hooks.add_epoll_event != NULL) ustk_tcp_hooks.add_epoll_event(ustk, socket, event);
}

void RaiseReadEvent(struct ustk_manager *ustk, struct tcp_stream *stream) {
  if (stream->socket != NULL) {
    if (socket_mask(stream->socket) & EPOLLIN) add_event(ustk, stream->socket, EPOLLIN);
  } else if (USTK_LOG_EPOLL.enabled) {
    USTK_INFOLOG("stream: %u:%u, stream->state:%u, Raising read without a socket!\n", STREAM_ID_CORE(stream),
                 STREAM_ID_NUM(stream), stream->state);
  }
}

void RaiseWriteEvent(struct ustk_manager *ustk, struct tcp_stream *stream) {
  if (stream->socket != NULL) {
    if (socket_mask(stream->socket) & EPOLLOUT) add_event(ustk, stream->socket, EPOLLOUT);
  } else if (USTK_LOG_EPOLL.enabled) {
    USTK_INFOLOG("stream: %u:%u, Raising write without a socket!\n", STREAM_ID_CORE(stream), STREAM_ID_NUM(stream));
  }
}

/* Raises at most one event, the first of EPOLLRDHUP, EPOLLHUP and EPOLLIN that the socket asked
   for. A reader that registered only EPOLLIN is thus still woken and can notice the end of the
   stream. */
void RaiseCloseEvent(struct ustk_manager *ustk, struct tcp_stream *stream) {
  if (stream->socket != NULL) {
    uint32_t mask = socket_mask(stream->socket);
    if (mask & EPOLLRDHUP) {
      add_event(ustk, stream->socket, EPOLLRDHUP);
    } else if (mask & EPOLLHUP) {
      add_event(ustk, stream->socket, EPOLLHUP);
    } else if (mask & EPOLLIN) {
      add_event(ustk, stream->socket, EPOLLIN);
    }
  } else if (USTK_LOG_EPOLL.enabled) {
    USTK_INFOLOG("stream: %u:%u, Raising close without a socket!\n", STREAM_ID_CORE(stream), STREAM_ID_NUM(stream));
  }
}

void RaiseErrorEvent(struct ustk_manager *ustk, struct tcp_stream *stream) {
  if (stream->socket != NULL) {
    uint32_t mask = socket_mask(stream->socket);
    int ep_fd = -1;
    void *ep = ustk_tcp_hooks.socket_epoll != NULL ? ustk_tcp_hooks.socket_epoll(ustk, stream->socket, &ep_fd) : NULL;
    USTK_NOTICELOG(
        "stream:%u:%u dport/sport(%u/%u),socket:%p,epoll events:0x%x,state:%u,close_reason:%u,ep:%p,ep fd:%d\n",
        STREAM_ID_CORE(stream), STREAM_ID_NUM(stream), ntohs(stream->dport), ntohs(stream->sport), stream->socket,
        mask, stream->state, stream->close_reason, ep, ep_fd);
    if (mask & EPOLLERR) {
      add_event(ustk, stream->socket, EPOLLERR);
    } else if (USTK_LOG_EPOLL.enabled) {
      USTK_INFOLOG("stream: %u:%u, Raising error but epoll without error flag!\n", STREAM_ID_CORE(stream),
                   STREAM_ID_NUM(stream));
    }
  } else if (USTK_LOG_EPOLL.enabled) {
    USTK_INFOLOG("stream: %u:%u, Raising error without a socket!\n", STREAM_ID_CORE(stream), STREAM_ID_NUM(stream));
  }
}

/* ---- dump ---- */

#define IP_BYTES(a) ((const uint8_t *)&(a))[0], ((const uint8_t *)&(a))[1], ((const uint8_t *)&(a))[2], ((const uint8_t *)&(a))[3]

void DumpStream(struct ustk_manager *ustk, struct tcp_stream *s) {
  (void)ustk;
  struct tcp_snd_vars *sv = s->sndvar;
  struct tcp_rcv_vars *rv = s->rcvvar;
  /* IP_BYTES reads an address in memory order, so one kept in network byte order prints as the
     usual dotted form on any host. The ports need ntohs. */
  USTK_NOTICELOG("========== Stream %u:%u: %u.%u.%u.%u(%u) -> %u.%u.%u.%u(%u) ==========\n", STREAM_ID_CORE(s),
                 STREAM_ID_NUM(s), IP_BYTES(s->saddr), ntohs(s->sport), IP_BYTES(s->daddr), ntohs(s->dport));
  if (s->socket != NULL && ustk_tcp_hooks.describe_socket != NULL) {
    char text[512];
    ustk_tcp_hooks.describe_socket(s->socket, text, sizeof(text));
    /* Passed as an argument rather than as the format, so a percent sign in the description is
       printed as it is. */
    USTK_NOTICELOG("%s", text);
  } else {
    USTK_NOTICELOG("Socket: (null)\n");
  }
  USTK_NOTICELOG("on_hash_table: %u, on_control_list: %u (wait: %u), on_send_list: %u, on_ack_list: %u, "
                 "is_wack: %u, ack_cnt: %u\n"
                 "on_rto_idx: %d, on_timewait_list: %u, on_timeout_list: %u, on_rcv_br_list: %u, on_snd_br_list: %u\n"
                 "on_sendq: %u, on_ackq: %u, closed: %u, on_closeq: %u, on_closeq_int: %u, on_resetq: %u, "
                 "on_resetq_int: %u\n"
                 "have_reset: %u, is_fin_sent: %u, is_fin_ackd: %u, saw_timestamp: %u, sack_permit: %u, "
                 "is_bound_addr: %u, need_wnd_adv: %u\n",
                 s->on_hash_table, sv->on_control_list, !!(s->flags & TCP_FL_CONTROL_LIST_WAITING), sv->on_send_list,
                 sv->on_ack_list, sv->ack_state & TCP_ACK_IS_WACK, TCP_ACK_CNT(sv), s->on_rto_idx,
                 s->on_timewait_list, !!(s->flags & TCP_FL_ON_TIMEOUT_LIST), !!(s->flags & TCP_FL_ON_RCV_BR_LIST),
                 !!(s->flags & TCP_FL_ON_SND_BR_LIST), sv->on_sendq, sv->on_ackq, s->closed, sv->on_closeq,
                 !!(sv->close_flags & TCP_CF_ON_CLOSEQ_INT), sv->on_resetq, !!(sv->close_flags & TCP_CF_ON_RESETQ_INT),
                 !!(s->flags & TCP_FL_HAVE_RESET), !!(sv->close_flags & TCP_CF_IS_FIN_SENT),
                 !!(sv->close_flags & TCP_CF_IS_FIN_ACKD), !!(s->flags & TCP_FL_SAW_TIMESTAMP),
                 !!(s->flags & TCP_FL_SACK_PERMIT), s->is_bound_addr, s->need_wnd_adv);
  USTK_NOTICELOG("========== Send variables ==========\n");
  USTK_NOTICELOG("ip_id: %u, mss: %u, eff_mss: %u, wscale (me, peer): (%u, %u), nif_out: %d\n", sv->ip_id, sv->mss,
                 sv->eff_mss, sv->wscale_mine, sv->wscale_peer, sv->nif_out);
  USTK_NOTICELOG("snd_nxt: %u, snd_una: %u, iss: %u, fss: %u\nsnd_wnd: %u, peer_wnd: %u, cwnd: %u, ssthresh: %u\n",
                 s->snd_nxt, sv->snd_una, sv->iss, sv->fss, sv->snd_wnd, sv->peer_wnd, sv->cwnd, sv->ssthresh);
  if (sv->sndq != NULL) {
    USTK_NOTICELOG("Send buffer: init_seq: %u, sb head: %u, sndq_len: %u, rtxq_len: %u, size: %u\n",
                   sv->sndq->init_seq, sv->sndq->head_seq, (unsigned)sv->sndq->sndq_len, (unsigned)sv->sndq->rtxq_len,
                   sv->sndq->size);
  } else {
    USTK_NOTICELOG("Send buffer: (null)\n");
  }
  USTK_NOTICELOG("nrtx: %u, max_nrtx: %u, rto: %u, ts_rto: %u, ts_lastack_sent: %u\n", sv->nrtx, sv->max_nrtx,
                 sv->rto, sv->ts_rto, sv->ts_lastack_sent);
  USTK_NOTICELOG("========== Receive variables ==========\n");
  USTK_NOTICELOG("rcv_nxt: %u, irs: %u, rcv_wnd: %u, snd_wl1: %u, snd_wl2: %u\n", s->rcv_nxt, rv->irs, rv->rcv_wnd,
                 rv->snd_wl1, rv->snd_wl2);
  if (rv->rcvq != NULL) {
    USTK_NOTICELOG("Receive buffer: init_seq: %u, rb head: %u, merged_len: %zu, total_len: %zu, size: %zu\n",
                   rv->rcvq->init_seq, rv->rcvq->head_seq, (size_t)rv->rcvq->merged_len,
                   (size_t)rv->rcvq->total_len, (size_t)rv->rcvq->size);
  } else {
    USTK_NOTICELOG("Receive buffer: (null)\n");
  }
  USTK_NOTICELOG("last_ack_seq: %u, dup_acks: %u\n", rv->last_ack_seq, rv->dup_acks);
  USTK_NOTICELOG("ts_recent: %u, ts_lastack_rcvd: %u, ts_last_ts_upd: %u, ts_tw_expire: %u\n", rv->ts_recent,
                 rv->ts_lastack_rcvd, rv->ts_last_ts_upd, rv->ts_tw_expire);
  USTK_NOTICELOG("srtt: %u, mdev: %u, mdev_max: %u, rttvar: %u, rtt_seq: %u\n", rv->srtt, rv->mdev, rv->mdev_max,
                 rv->rttvar, rv->rtt_seq);
}

/* ---- the loop's handling of application requests ---- */

static void log_state(const struct tcp_stream *s) {
  if (USTK_LOG_STATE.enabled) {
    USTK_INFOLOG("stream: %u:%u: %s\n", STREAM_ID_CORE(s), STREAM_ID_NUM(s), TCPStateToString(s));
  }
}

/* ESTABLISHED becomes FIN_WAIT_1 and CLOSE_WAIT becomes LAST_ACK. */
static void close_transition(struct tcp_stream *s) {
  if (s->state == TCP_ST_ESTABLISHED) {
    s->state = TCP_ST_FIN_WAIT_1;
    log_state(s);
  } else if (s->state == TCP_ST_CLOSE_WAIT) {
    s->state = TCP_ST_LAST_ACK;
    log_state(s);
  }
}

static void reset_destroy(struct ustk_manager *ustk, struct tcp_stream *s) {
  if (s->state != TCP_ST_CLOSED) {
    s->state = TCP_ST_CLOSED;
    s->close_reason = TCP_RESET;
    log_state(s);
    DestroyTCPStream(ustk, s);
  } else {
    USTK_ERRLOG("Stream already closed.\n");
  }
}

static void remove_timeout(struct ustk_manager *ustk, struct tcp_stream *s) {
  RemoveFromTimeoutList(ustk, s);
}

/* The end of everything written: the FIN's sequence number. */
static uint32_t final_seq(const struct tcp_stream *s) {
  const struct zsock_snd_queue *q = s->sndvar->sndq;
  return q != NULL ? q->sent_end + (uint32_t)q->sndq_len : s->snd_nxt;
}

/* Starts the application's close according to where the stream is. A reset stream is destroyed,
   one on the control list is deferred, one on the send or ACK list changes state and waits for the
   control list, and an idle one goes onto the control list directly. */
static void handle_close(struct ustk_manager *ustk, struct tcp_stream *s, uint32_t cur_ts) {
  struct tcp_snd_vars *sv = s->sndvar;
  struct tcp_core *tc = ustk->tcp;
  /* Fixed before the cases split, so the deferred paths already have the final sequence number
     too. */
  sv->fss = final_seq(s);
  remove_timeout(ustk, s);
  /* Has to precede the general reset case: reset_destroy only logs when the state is already
     CLOSED and would leave the stream allocated. */
  if ((s->flags & TCP_FL_HAVE_RESET) && s->state == TCP_ST_CLOSED) {
    /* Reset between the application's close and this step: nothing else will release it. */
    USTK_ERRLOG("Stream already closed.\n");
    DestroyTCPStream(ustk, s);
  } else if (s->flags & TCP_FL_HAVE_RESET) {
    reset_destroy(ustk, s);
  } else if (sv->on_control_list) {
    sv->close_flags |= TCP_CF_ON_CLOSEQ_INT;
    /* The flag mirrors membership in the queue, so it is taken back when the queue refuses the
       stream. */
    if (StreamInternalEnqueue(tc->closeq_int, s) != 0) sv->close_flags &= (uint8_t)~TCP_CF_ON_CLOSEQ_INT;
  } else if (sv->on_send_list || sv->on_ack_list) {
    close_transition(s);
    s->flags |= TCP_FL_CONTROL_LIST_WAITING;
  } else if (s->state == TCP_ST_CLOSED) {
    USTK_ERRLOG("Already closed connection!\n");
  } else {
    close_transition(s);
    AddtoControlList(ustk, s, cur_ts);
  }
}

/* The application's reset: CLOSED with reason CLOSE, and the RST goes out from the control list. */
static void reset_close(struct ustk_manager *ustk, struct tcp_stream *s, uint32_t cur_ts) {
  if (s->state == TCP_ST_CLOSED) {
    USTK_ERRLOG("Stream already closed.\n");
    return;
  }
  s->state = TCP_ST_CLOSED;
  s->close_reason = TCP_ACTIVE_CLOSE;
  log_state(s);
  AddtoControlList(ustk, s, cur_ts);
}

/* Unlike a close, a reset waits for the stream to leave all three output lists, not just the
   control list. A stream the peer has already reset needs no RST of its own and is destroyed. */
static void handle_reset(struct ustk_manager *ustk, struct tcp_stream *s, uint32_t cur_ts) {
  struct tcp_snd_vars *sv = s->sndvar;
  remove_timeout(ustk, s);
  if (s->flags & TCP_FL_HAVE_RESET) {
    reset_destroy(ustk, s);
  } else if (sv->on_control_list || sv->on_send_list || sv->on_ack_list) {
    sv->close_flags |= TCP_CF_ON_RESETQ_INT;
    if (StreamInternalEnqueue(ustk->tcp->resetq_int, s) != 0) sv->close_flags &= (uint8_t)~TCP_CF_ON_RESETQ_INT;
  } else {
    reset_close(ustk, s, cur_ts);
  }
}

/* The queue order matters. Connects and sends are placed on their lists before closes are looked
   at, so a close issued right after a write finds the stream on the send list and waits for its
   data. Destroys come last, after the other requests have been handled. */
void HandleApplicationCalls(struct ustk_manager *ustk, uint32_t cur_ts) {
  struct tcp_core *tc = ustk->tcp;
  struct tcp_stream *s;
  while ((s = StreamDequeue(tc->connectq)) != NULL) {
    s->sndvar->on_connectq = 0;
    if (s->destroy_pending) {
      s->destroy_pending = 0;
      DestroyTCPStream(ustk, s);
    } else {
      AddtoControlList(ustk, s, cur_ts);
    }
  }
  while ((s = StreamDequeue(tc->sendq)) != NULL) {
    s->sndvar->on_sendq = 0;
    AddtoSendList(ustk, s);
  }
  while ((s = StreamDequeue(tc->ackq)) != NULL) {
    s->sndvar->on_ackq = 0;
    EnqueueACK(ustk, s, cur_ts, ACK_AGGREGATE);
  }
  while ((s = StreamDequeue(tc->closeq)) != NULL) {
    s->sndvar->on_closeq = 0;
    handle_close(ustk, s, cur_ts);
  }
  /* The count is taken once because streams still on the control list go back to the tail. With
     three entries of which one must wait, the loop ends after three dequeues; looping until empty
     would spin on that one. */
  for (int n = tc->closeq_int->count; n > 0; n--) {
    s = StreamInternalDequeue(tc->closeq_int);
    if (s == NULL) break;
    if (s->sndvar->on_control_list) {
      (void)StreamInternalEnqueue(tc->closeq_int, s);
      continue;
    }
    s->sndvar->close_flags &= (uint8_t)~TCP_CF_ON_CLOSEQ_INT;
    /* The state may have changed while the close was waiting, so it is checked again before the
       transition. */
    if (s->state == TCP_ST_CLOSED) {
      USTK_ERRLOG("Already closed connection!\n");
    } else {
      close_transition(s);
      AddtoControlList(ustk, s, cur_ts);
    }
  }
  while ((s = StreamDequeue(tc->resetq)) != NULL) {
    s->sndvar->on_resetq = 0;
    handle_reset(ustk, s, cur_ts);
  }
  for (int n = tc->resetq_int->count; n > 0; n--) {
    s = StreamInternalDequeue(tc->resetq_int);
    if (s == NULL) break;
    struct tcp_snd_vars *sv = s->sndvar;
    /* The same test as in handle_reset, so a stream deferred earlier in this call usually goes
       straight back and is tried again on the next one. */
    if (sv->on_control_list || sv->on_send_list || sv->on_ack_list) {
      (void)StreamInternalEnqueue(tc->resetq_int, s);
      continue;
    }
    sv->close_flags &= (uint8_t)~TCP_CF_ON_RESETQ_INT;
    reset_close(ustk, s, cur_ts);
  }
  while ((s = StreamDequeue(tc->destroyq)) != NULL) DestroyTCPStream(ustk, s);
  tc->app_request = 0;
}

/* Control segments go first, then ACKs, then data. The limit applies to each list separately, so
   one sender may handle up to three times thresh streams in a pass. */
static void write_sender(struct ustk_manager *ustk, struct ustk_sender *sender, uint32_t cur_ts, int thresh) {
  if (sender->control_list_cnt > 0) (void)WriteTCPControlList(ustk, sender, cur_ts, thresh);
  if (sender->ack_list_cnt > 0) (void)WriteTCPACKList(ustk, sender, cur_ts, thresh);
  if (sender->send_list_cnt > 0) (void)WriteTCPDataList(ustk, sender, cur_ts, thresh);
}

/* The general sender is served before the ports. A limit of zero or less is raised to 1, as in
   tcp_core_init, so the lists keep moving. */
void WriteTCPLists(struct ustk_manager *ustk, uint32_t cur_ts) {
  struct tcp_core *tc = ustk->tcp;
  int thresh = CONFIG.max_concurrency > 0 ? CONFIG.max_concurrency : 1;
  write_sender(ustk, &tc->g_sender, cur_ts, thresh);
  for (int i = 0; i < tc->n_sender_cnt; i++) write_sender(ustk, &tc->n_sender[i], cur_ts, thresh);
}
