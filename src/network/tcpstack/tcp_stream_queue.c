/* The hand-over rings between the socket API and a core's loop (see tcp_stream.h). */
#include <rte_malloc.h>
#include <stdlib.h>

#include "network/tcpstack/log.h"
#include "network/tcpstack/tcp_stream.h"

/* The header and the slot array are separate allocations, so a failed second one frees the first.
   Zeroed memory gives head = tail = 0, which is an empty ring. */
struct stream_queue *CreateStreamQueue(int size) {
  if (size < 1) return NULL;
  struct stream_queue *q = rte_zmalloc("sq", sizeof(*q), RTE_CACHE_LINE_SIZE);
  if (q == NULL) return NULL;
  /* head == tail means empty, so one slot stays unused when the ring is full: size 4 gives indexes
     0 to 4 and room for four streams. */
  q->items = rte_zmalloc("sq", sizeof(*q->items) * ((size_t)size + 1), RTE_CACHE_LINE_SIZE);
  if (q->items == NULL) {
    rte_free(q);
    return NULL;
  }
  q->size = size;
  return q;
}

void DestroyStreamQueue(struct stream_queue *q) {
  if (q == NULL) return;
  rte_free(q->items);
  rte_free(q);
}

int StreamEnqueue(struct stream_queue *q, struct tcp_stream *stream) {
  uint32_t tail = __atomic_load_n(&q->tail, __ATOMIC_RELAXED);
  uint32_t next = tail + 1 > (uint32_t)q->size ? 0 : tail + 1;
  /* Pairs with the release store of head in StreamDequeue: a slot is written again only after the
     consumer has read it. */
  if (next == __atomic_load_n(&q->head, __ATOMIC_ACQUIRE)) {
    USTK_ERRLOG("Exceed capacity of stream queue!\n");
    return -1;
  }
  q->items[tail] = stream;
  /* the slot before the index that publishes it */
  __atomic_store_n(&q->tail, next, __ATOMIC_RELEASE);
  return 0;
}

struct tcp_stream *StreamDequeue(struct stream_queue *q) {
  uint32_t head = __atomic_load_n(&q->head, __ATOMIC_RELAXED);
  if (head == __atomic_load_n(&q->tail, __ATOMIC_ACQUIRE)) return NULL;
  /* The slot must be read before head moves on, because that store hands the slot back to the
     producer. */
  struct tcp_stream *s = q->items[head];
  __atomic_store_n(&q->head, head + 1 > (uint32_t)q->size ? 0 : head + 1, __ATOMIC_RELEASE);
  return s;
}

bool StreamQueueIsEmpty(struct stream_queue *q) {
  return __atomic_load_n(&q->head, __ATOMIC_ACQUIRE) == __atomic_load_n(&q->tail, __ATOMIC_ACQUIRE);
}

struct stream_queue_int *CreateInternalStreamQueue(int size) {
  if (size < 1) return NULL;
  struct stream_queue_int *q = rte_zmalloc("sq_int", sizeof(*q), RTE_CACHE_LINE_SIZE);
  if (q == NULL) return NULL;
  /* Exactly size slots suffice here, since count rather than head == tail tells empty from full. */
  q->items = rte_zmalloc("sq_int", sizeof(*q->items) * (size_t)size, RTE_CACHE_LINE_SIZE);
  if (q->items == NULL) {
    rte_free(q);
    return NULL;
  }
  q->size = size;
  return q;
}

/* Frees the ring only; streams still queued are left alone. */
void DestroyInternalStreamQueue(struct stream_queue_int *q) {
  if (q == NULL) return;
  rte_free(q->items);
  rte_free(q);
}

int StreamInternalEnqueue(struct stream_queue_int *q, struct tcp_stream *stream) {
  if (q->count >= q->size) {
    USTK_ERRLOG("[WARNING] Queue overflow. Set larger queue size! count: %d, size: %d\n", q->count, q->size);
    return -1;
  }
  q->items[q->tail++] = stream;
  if (q->tail >= q->size) q->tail = 0;
  q->count++;
  return 0;
}

struct tcp_stream *StreamInternalDequeue(struct stream_queue_int *q) {
  if (q->count <= 0) return NULL;
  struct tcp_stream *s = q->items[q->head++];
  if (q->head >= q->size) q->head = 0;
  q->count--;
  return s;
}
