/* The TCP engine's records: a stream with its receive and send variables, the per-core engine state (record
 * pools, hand-over queues, output lists, release list, counters), and the stream lifecycle: creation with
 * its initial sequence number, destruction, event hand-off towards the owning socket, and a diagnostic dump.
 *
 * Threading: a stream and everything in struct tcp_core belong to the core's loop thread. The only
 * cross-thread path is the stream_queue hand-over ring (one application-side producer, the loop as the one
 * consumer; see StreamEnqueue). Sequence numbers are compared by their signed 32-bit difference. */
#pragma once

#include <stdbool.h>
#include <stdint.h>
#include <sys/queue.h>

#include "network/tcpstack/ip.h"

#ifdef __cplusplus
extern "C" {
#endif

struct ustk_manager;
struct rte_mempool;
struct zsock_rcv_queue;
struct zsock_snd_queue;

/* Wrap-safe sequence comparisons. */
#define TCP_SEQ_LT(a, b) ((int32_t)((uint32_t)(a) - (uint32_t)(b)) < 0)
#define TCP_SEQ_LEQ(a, b) ((int32_t)((uint32_t)(a) - (uint32_t)(b)) <= 0)
#define TCP_SEQ_GT(a, b) ((int32_t)((uint32_t)(a) - (uint32_t)(b)) > 0)
#define TCP_SEQ_GEQ(a, b) ((int32_t)((uint32_t)(a) - (uint32_t)(b)) >= 0)

enum tcp_state {
  TCP_ST_CLOSED = 0,
  TCP_ST_LISTEN = 1,
  TCP_ST_SYN_SENT = 2,
  TCP_ST_SYN_RCVD = 3,
  TCP_ST_ESTABLISHED = 4,
  TCP_ST_FIN_WAIT_1 = 5,
  TCP_ST_FIN_WAIT_2 = 6,
  TCP_ST_CLOSE_WAIT = 7,
  TCP_ST_CLOSING = 8,
  TCP_ST_LAST_ACK = 9,
  TCP_ST_TIME_WAIT = 10,
};

enum tcp_close_reason {
  TCP_NOT_CLOSED = 0,
  TCP_ACTIVE_CLOSE = 1,
  TCP_PASSIVE_CLOSE = 2,
  TCP_CONN_FAIL = 3,
  TCP_CONN_LOST = 4,
  TCP_RESET = 5,
  TCP_NO_MEM = 6,
  TCP_NOT_ACCEPTED = 7,
  TCP_TIMEDOUT = 8,
};

extern const char *const state_str[11];
extern const char *const close_reason_str[9];

/* tcp_stream.flags */
#define TCP_FL_ON_TIMEOUT_LIST (1U << 0)
#define TCP_FL_ON_RCV_BR_LIST (1U << 1)
#define TCP_FL_ON_SND_BR_LIST (1U << 2)
#define TCP_FL_SAW_TIMESTAMP (1U << 3)
#define TCP_FL_SACK_PERMIT (1U << 4)
#define TCP_FL_CONTROL_LIST_WAITING (1U << 5)
#define TCP_FL_HAVE_RESET (1U << 6)
#define TCP_FL_VIA_GATEWAY (1U << 7)

/* tcp_snd_vars.close_flags */
#define TCP_CF_ON_CLOSEQ_INT (1U << 0)
#define TCP_CF_ON_RESETQ_INT (1U << 1)
#define TCP_CF_IS_FIN_SENT (1U << 2)
#define TCP_CF_IS_FIN_ACKD (1U << 3)

/* tcp_snd_vars.ack_state: bit 0 a window-probe ACK is owed, bits 1-6 plain ACKs owed. */
#define TCP_ACK_IS_WACK 0x01U
#define TCP_ACK_CNT(sv) (((sv)->ack_state >> 1) & 0x3F)
#define TCP_ACK_SET_CNT(sv, n) ((sv)->ack_state = (uint8_t)(((sv)->ack_state & 1U) | (((n) & 0x3FU) << 1)))

/* Zero-copy completion: called with (buffer address, flag, user data) once the stack no longer needs caller
 * memory. Flag 0: the base of a phbuf buffer whose last reference went; 1: the address of other memory. */
typedef void (*ustk_zc_callback)(void *addr, int flag, void *user_data);
struct ustk_zc_cb {
  void *reserved[2];
  ustk_zc_callback cb;
  void *user_data;
};

struct tcp_stream;
TAILQ_HEAD(tcp_stream_list, tcp_stream);

struct tcp_rcv_vars {
  uint32_t rcv_wnd;
  uint32_t irs;
  uint32_t snd_wl1;
  uint32_t snd_wl2;
  uint8_t dup_acks;
  uint32_t last_ack_seq;
  int32_t ts_recent_stamp;
  uint32_t ts_recent;
  uint32_t ts_lastack_rcvd;
  uint32_t ts_last_ts_upd;
  uint32_t ts_tw_expire;
  uint32_t srtt;
  uint32_t mdev;
  uint32_t mdev_max;
  uint32_t rttvar;
  uint32_t rtt_seq;
  struct zsock_rcv_queue *rcvq;
};

struct tcp_snd_vars {
  uint16_t ip_id;
  uint16_t mss;
  uint16_t eff_mss;
  uint16_t seg_limit;
  uint8_t wscale_mine;
  uint8_t wscale_peer;
  uint8_t tso;
  int8_t nif_out;
  uint32_t snd_una;
  uint32_t snd_wnd;
  uint32_t peer_wnd;
  uint32_t iss;
  uint32_t fss;
  uint8_t nrtx;
  uint8_t max_nrtx;
  uint32_t rto;
  uint32_t ts_rto;
  uint32_t cwnd;
  uint32_t ssthresh;
  uint32_t ts_lastack_sent;
  uint32_t last_ack_sent;
  uint8_t ack_state;
  uint8_t on_control_list;
  uint8_t on_send_list;
  uint8_t on_ack_list;
  uint8_t on_connectq;
  uint8_t on_sendq;
  uint8_t on_ackq;
  uint8_t on_closeq;
  uint8_t on_resetq;
  uint8_t close_flags;
  TAILQ_ENTRY(tcp_stream) control_link;
  TAILQ_ENTRY(tcp_stream) send_link;
  TAILQ_ENTRY(tcp_stream) ack_link;
  TAILQ_ENTRY(tcp_stream) timer_link;
  TAILQ_ENTRY(tcp_stream) timeout_link;
  struct zsock_snd_queue *sndq;
};

struct tcp_stream_counters {
  uint64_t tcp_in;
  uint64_t tcp_out;
  uint64_t xmit_queue_empty;
  uint64_t retransmits;
  uint64_t no_snd_seg;
  uint64_t invalid_tcp_seq;
  uint64_t full_peer_win;
  uint64_t invalid_payload_len;
  uint64_t fast_retrans;
  uint64_t invalid_ack;
  uint64_t no_timestamp;
  uint64_t paws;
};

struct tcp_stream {
  void *socket; /* the owning socket record; null without one */
  uint32_t id;  /* core << 24 | per-core counter */
  uint32_t saddr;
  uint32_t daddr;
  uint32_t gateway;
  uint16_t sport;
  uint16_t dport;
  uint8_t state;
  uint8_t close_reason;
  uint8_t on_hash_table;
  uint8_t on_timewait_list;
  uint8_t closed;
  uint8_t is_bound_addr;
  uint8_t need_wnd_adv;
  uint8_t destroy_pending;
  uint8_t on_acceptq; /* waits in a listener's accept queue, which still points at it */
  int16_t on_rto_idx;
  uint8_t flags;
  int32_t tx_queue;
  uint32_t snd_nxt;
  uint32_t rcv_nxt;
  struct tcp_rcv_vars *rcvvar;
  struct tcp_snd_vars *sndvar;
  struct tcp_stream_counters cnt;
  uint32_t last_active_ts;
  struct ustk_zc_cb zc_cb;
  uint8_t log_mark;
  /* Output port, next hop and MAC for IPOutput, resolved once. */
  struct ustk_ip_route route;
};

#define STREAM_ID_CORE(s) ((s)->id >> 24)
#define STREAM_ID_NUM(s) ((s)->id & 0xFFFFFFU)

/* ---- hand-over queues ---- */

/* Single producer, single consumer; the slot is published by a release store of tail and read after an
 * acquire load of it. */
struct stream_queue {
  int32_t size;
  uint32_t head;
  uint32_t tail;
  struct tcp_stream **items; /* size + 1 slots */
};
/* Used by the loop alone. */
struct stream_queue_int {
  struct tcp_stream **items;
  int32_t size;
  int32_t head;
  int32_t tail;
  int32_t count;
};

/* Null (logged) when memory is short or size < 1. */
struct stream_queue *CreateStreamQueue(int size);
void DestroyStreamQueue(struct stream_queue *q);
/* 0, or -1 (logged "Exceed capacity of stream queue!") when size streams are queued. */
int StreamEnqueue(struct stream_queue *q, struct tcp_stream *stream);
struct tcp_stream *StreamDequeue(struct stream_queue *q);
bool StreamQueueIsEmpty(struct stream_queue *q);

struct stream_queue_int *CreateInternalStreamQueue(int size);
void DestroyInternalStreamQueue(struct stream_queue_int *q);
int StreamInternalEnqueue(struct stream_queue_int *q, struct tcp_stream *stream);
struct tcp_stream *StreamInternalDequeue(struct stream_queue_int *q);

/* ---- the core's engine state ---- */

/* The output lists of one interface (-1: the default sender, else an index of CONFIG.eths). */
struct ustk_sender {
  int32_t ifindex;
  struct tcp_stream_list control_list;
  struct tcp_stream_list send_list;
  struct tcp_stream_list ack_list;
  int32_t control_list_cnt;
  int32_t send_list_cnt;
  int32_t ack_list_cnt;
};

/* Counters of the engine on one core (read by the management plane without locks). */
struct tcp_core_stats {
  uint64_t window_limited;
  uint64_t data_segments;
  uint64_t retransmits;
  uint64_t no_snd_seg;
  uint64_t xmit_queue_empty;
  uint64_t invalid_payload_len;
  uint64_t rst_standalone;
  uint64_t invalid_tcp_seq; /* segments outside the receive window */
};

struct zsock_snd_queue;
TAILQ_HEAD(zsock_snd_queue_list, zsock_snd_queue);

#define USTK_CONNECTQ_SIZE 10240
#define USTK_MAX_SENDERS 32 /* one per entry of CONFIG.eths */

struct tcp_core {
  struct rte_mempool *flow_pool;
  struct rte_mempool *rv_pool;
  struct rte_mempool *sv_pool;
  uint32_t stream_counter; /* low 24 bits of the next stream id */

  struct stream_queue *connectq;
  struct stream_queue *sendq;
  struct stream_queue *ackq;
  struct stream_queue *closeq;
  struct stream_queue *resetq;
  struct stream_queue *destroyq;
  struct stream_queue_int *closeq_int;
  struct stream_queue_int *resetq_int;
  volatile uint8_t app_request; /* set by the socket API after it queued something */

  struct ustk_sender g_sender;
  struct ustk_sender n_sender[USTK_MAX_SENDERS];
  int n_sender_cnt;

  /* Send queues of destroyed streams, freed once their own buffers have come back. */
  struct zsock_snd_queue_list release_list;
  uint32_t release_cnt;

  struct tcp_core_stats stats;

  /* Timers (tcp_timer.h): the retransmission wheel, the TIME_WAIT list (timer_link, never both) and the
   * idle-timeout list (timeout_link). */
  struct rto_hashstore *rto_store;
  uint32_t rto_list_cnt;
  struct tcp_stream_list timewait_list;
  uint32_t timewait_list_cnt;
  struct tcp_stream_list timeout_list;
  uint32_t timeout_list_cnt;
  uint64_t rto_checks;
  uint64_t timewait_checks;
  uint64_t timeout_checks;
};

/* The engine state of a core: pools of max_concurrency records, the queues and the senders. 0, or -1
 * (logged; what was made is freed). Called from the core's context creation; fini undoes it (null ignored). */
int tcp_core_init(struct ustk_manager *ustk, int cpu);
void tcp_core_fini(struct ustk_manager *ustk);

/* ---- sockets (filled in by the socket layer; null: nothing to do) ---- */

struct ustk_tcp_hooks {
  /* The epoll mask the socket asked for, and the hand-off of one event to its epoll's stack queue. */
  uint32_t (*socket_epoll_mask)(void *socket);
  void (*add_epoll_event)(struct ustk_manager *ustk, void *socket, uint32_t event);
  void (*describe_socket)(void *socket, char *out, int out_size); /* for DumpStream and error events */
  /* The socket's epoll and its descriptor (-1 and null when it has none), for the error-event notice. */
  void *(*socket_epoll)(struct ustk_manager *ustk, void *socket, int *ep_fd);
};
extern struct ustk_tcp_hooks ustk_tcp_hooks;

/* ---- streams ---- */

/* Seeds the process-wide secret of the initial sequence numbers (once). */
void InitializeTCPStreamManager(void);
/* RFC 6528: a 4 µs clock at now_us plus a keyed hash of the four-tuple (network byte order). */
uint32_t ustk_tcp_isn_at(uint32_t saddr, uint16_t sport, uint32_t daddr, uint16_t dport, uint64_t now_us);
/* Test seam: the next stream created on this thread gets isn. */
void ustk_tcp_set_next_isn(uint32_t isn);

struct tcp_stream *CreateTCPStream(struct ustk_manager *ustk, void *socket, int type, uint32_t saddr,
                                   uint16_t sport, uint32_t daddr, uint16_t dport);
void DestroyTCPStream(struct ustk_manager *ustk, struct tcp_stream *stream);
int DestroyResidueFlows(struct ustk_manager *ustk);
void DumpStream(struct ustk_manager *ustk, struct tcp_stream *stream);
const char *TCPStateToString(const struct tcp_stream *stream);

void RaiseReadEvent(struct ustk_manager *ustk, struct tcp_stream *stream);
void RaiseWriteEvent(struct ustk_manager *ustk, struct tcp_stream *stream);
void RaiseCloseEvent(struct ustk_manager *ustk, struct tcp_stream *stream);
void RaiseErrorEvent(struct ustk_manager *ustk, struct tcp_stream *stream);

/* Run-loop steps: the application's queued requests (connect, send, ACK, close, reset, destroy and the
 * loop's own deferred closes and resets), then the control, ACK and data walks of every sender. */
void HandleApplicationCalls(struct ustk_manager *ustk, uint32_t cur_ts);
void WriteTCPLists(struct ustk_manager *ustk, uint32_t cur_ts);

/* The sender a stream's segments go through. */
struct ustk_sender *GetSender(struct ustk_manager *ustk, const struct tcp_stream *stream);

#ifdef __cplusplus
}
#endif
