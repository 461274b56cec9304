/* The zero-copy stream buffers.
 *
 * Receive queue: every accepted payload stays in its received packet buffer; a small segment record points
 * into it and holds one reference. An in-order list (ready for the application) and an out-of-order list
 * (ascending, never overlapping) are kept; overlaps are trimmed, out-of-order data merges when the gap
 * closes, and a full queue drops the highest out-of-order data before refusing in-order data.
 *
 * Send queue: bytes the application wrote stay until acknowledged, either copied into data mbufs of the
 * core's data pool or by reference to the caller's memory, which is handed back through the stream's
 * completion callback. An unsent list, a retransmission list and one backlog entry (the part of a zero-copy
 * write that did not fit). Payload buffers attached to caller memory are counted per queue until the NIC
 * frees them, so a destroyed stream's queue is released as soon as its own buffers are back.
 *
 * Threading: a queue is used by its core's loop thread and by socket calls made on that same thread, never
 * concurrently. The free callback of a payload buffer runs wherever the driver frees it (on the core's
 * transmit path here); it only decrements the owning queue's count. */
#pragma once

#include <stdint.h>
#include <sys/queue.h>
#include <sys/uio.h>

#include "network/tcpstack/tcp_stream.h"

#ifdef __cplusplus
extern "C" {
#endif

struct rte_mbuf;
struct rte_mempool;
struct ustk_manager;

/* ---- receive ---- */

struct tcp_rcv_seg {
  TAILQ_ENTRY(tcp_rcv_seg) link;
  uint32_t seq;
  uint32_t end;
  struct rte_mbuf *mbuf; /* one reference held */
  uint8_t *data;
  uint32_t len;
};
TAILQ_HEAD(tcp_rcv_seg_list, tcp_rcv_seg);

struct zsock_rcv_queue_stats {
  uint64_t queue_ooo;
  uint64_t drop_seq_err;
  uint64_t drop_no_seg;
  uint64_t drop_no_mem;
  uint64_t shrink_ooo;
  uint64_t drop_dup_pkts;
};

struct zsock_rcv_queue {
  uint64_t merged_len;
  uint64_t size;
  uint64_t total_len;
  uint32_t init_seq;
  uint32_t head_seq;
  struct rte_mempool *seg_pool;
  struct tcp_rcv_seg_list merged_list;
  struct tcp_rcv_seg_list ooo_list;
  struct zsock_rcv_queue_stats stats;
};

/* Null (logged) when memory is short or the core has no segment pool. */
struct zsock_rcv_queue *zsock_rcv_queue_init(struct ustk_manager *ustk, uint32_t init_seq, uint64_t size);
/* Releases every segment; the caller frees the record (rte_free). */
void zsock_rcv_queue_fini(struct zsock_rcv_queue *q);
/* payload lies inside a received packet buffer of a registered pool. len when queued, merged or dropped as
 * a duplicate (0 for len 0); -1 seq before head_seq, -2 no room, -3 no room for out-of-order data, -4 no
 * segment record (or payload in no known packet buffer). */
int queue_tcp_seg(struct zsock_rcv_queue *q, uint8_t *payload, int len, uint32_t seq);
/* In-order segments as iovecs; each packet buffer's reference passes to the caller (phtcp_phbuf_free by its
 * data address). Count filled, or -1 when nothing is in order. */
int dequeue_tcp_seg_iov(struct zsock_rcv_queue *q, struct iovec *iov, int iovcnt);
/* Bytes copied, or -2 when nothing can be copied. */
int dequeue_tcp_seg_copy(struct zsock_rcv_queue *q, uint8_t *buf, int len);
/* Drops every in-order byte as if the application had read it (no reader is left to take it). */
void zsock_rcv_queue_discard(struct zsock_rcv_queue *q);
void shrink_ooo_segs(struct zsock_rcv_queue *q, int64_t need);

/* ---- send ---- */

#define SEG_PHBUF 1
#define SEG_EXTERN 2

struct tcp_snd_seg {
  TAILQ_ENTRY(tcp_snd_seg) link;
  uint32_t seq;
  uint32_t len;
  uint8_t *data;
  void *buf; /* caller address, or the data mbuf of copied bytes */
  int32_t kind;
  uint8_t caller_owned;
};
TAILQ_HEAD(tcp_snd_seg_list, tcp_snd_seg);

struct zsock_snd_queue_stats {
  uint64_t tx_length_error;
  uint64_t tx_snd_seg_error;
  uint64_t tx_no_nbuf;
  uint64_t tx_split_snd_seg;
  uint64_t tx_split_rtx_seg;
  uint64_t tx_no_send_window;
  uint64_t tx_from_backlog;
  uint64_t tx_outstanding;
  uint64_t tx_ring_empty;
};

#define ZSOCK_IOV_MAX 64

struct zsock_snd_queue {
  uint32_t sent_end;
  int32_t sndq_len;
  uint32_t size;
  uint32_t init_seq;
  struct rte_mempool *payload_pool;
  struct rte_mempool *seg_pool;
  struct rte_mempool *data_pool;
  struct rte_mbuf *copy_mbuf;
  struct tcp_snd_seg *copy_seg;
  int32_t iov_count;
  int32_t iov_next;
  struct iovec iovs[ZSOCK_IOV_MAX];
  struct tcp_snd_seg backlog;
  struct tcp_snd_seg_list backlog_list;
  struct tcp_snd_seg_list unsent_list;
  struct tcp_stream *stream;
  uint32_t head_seq;
  int32_t rtxq_len;
  struct tcp_snd_seg_list rtx_list;
  struct zsock_snd_queue_stats stats;
  TAILQ_ENTRY(zsock_snd_queue) release_link;
  /* Payload buffers of this queue the NIC has not freed yet. */
  uint32_t inflight;
  /* Stream id and completion record, copied when the stream goes (its record is reused). */
  uint32_t stream_id;
  struct ustk_zc_cb zc_cb;
};

static inline uint32_t zsock_snd_free_space(const struct zsock_snd_queue *q) {
  int64_t used = (int64_t)q->sndq_len + q->rtxq_len;
  return used >= (int64_t)q->size ? 0 : (uint32_t)((int64_t)q->size - used);
}

struct zsock_snd_queue *zsock_snd_queue_init(struct ustk_manager *ustk, uint32_t init_seq, uint32_t size,
                                             struct tcp_stream *stream);
/* Queues q for release (nothing is freed yet); the stream's completion record is copied into q. */
void zsock_snd_queue_fini(struct ustk_manager *ustk, struct zsock_snd_queue *q);
/* Frees every queue on the release list whose payload buffers have all come back. */
void tcp_free_session_resource(struct ustk_manager *ustk);

int queue_snd_buf(struct zsock_snd_queue *q, uint8_t *buf, uint64_t len, uint32_t seg_max, int kind);
int queue_snd_buf_merge_copy(struct zsock_snd_queue *q, const uint8_t *data, uint32_t len, int iov_index,
                             int iov_count, uint32_t seg_max);
int check_backlog_queue(struct zsock_snd_queue *q, uint32_t seg_max);
int check_outstanding_iovs(struct zsock_snd_queue *q, uint32_t seg_max);
struct tcp_snd_seg *xmit_pkt(struct zsock_snd_queue *q, uint32_t seq, uint32_t maxlen, int rtx);
int split_snd_seg(struct zsock_snd_queue *q, struct tcp_snd_seg *old, struct tcp_snd_seg *new_seg, uint32_t pos,
                  int list);
int push_seg_back(struct zsock_snd_queue *q, struct tcp_snd_seg *seg);
int enqueue_to_retrans_queue(struct zsock_snd_queue *q, struct tcp_snd_seg *seg);
int dequeue_retrans_queue(struct zsock_snd_queue *q, uint32_t acked_len);
/* A payload buffer of the core's payload pool over seg's bytes, counted in q until the NIC frees it. */
struct rte_mbuf *tcp_snd_seg_to_mbuf(struct zsock_snd_queue *q, struct tcp_snd_seg *seg);

#ifdef __cplusplus
}
#endif
