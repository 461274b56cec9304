/* yv_eventfd.h: internal messages to the connection thread. Any thread (a transport on a worker, a device
 * event handler) that needs connection work done hands the connection thread a heap record through the
 * context's internal ring and wakes it through the context's eventfd; the connection thread runs the
 * request under the control gate and frees the record.
 *
 * Threading: yv_internal_msg_post and yv_eventfd_notify may be called from any thread while the context
 * exists; the ring is multi-producer, its only consumer is the connection thread. */
#pragma once

#include <stdint.h>

#include "network/transport/internal.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The first word of every internal message. */
enum { YV_INTERNAL_MSG_CHANNEL = 0, YV_INTERNAL_MSG_MR = 1 };

/* Request codes of a channel request. */
enum {
  YV_CH_REQ_RESET_QP = 5, /* the channel's endpoint saw an error: the channel gets event 3 */
  YV_CH_REQ_CALL = 6,     /* fn(arg, byte) on the connection thread */
};

typedef void (*yv_conn_thread_fn)(void *arg, uint8_t byte);

typedef struct yv_internal_channel_msg {
  uint32_t kind; /* YV_INTERNAL_MSG_CHANNEL */
  yv_channel *ch;
  uint32_t code;
  yv_conn_thread_fn fn;
  void *arg;
  uint8_t byte;
} yv_internal_channel_msg;

/* Registers count windows of an on-demand region, from window first, through one transport's reg_mr. */
typedef struct yv_internal_mr_msg {
  uint32_t kind; /* YV_INTERNAL_MSG_MR */
  yv_mr *mr;
  uint8_t transport;
  uint8_t count;
  uint16_t first;
} yv_internal_mr_msg;

/* Queues a malloc'ed message for the connection thread and wakes it: 0, or -1 when there is no context or
 * the ring is full (the message then stays the caller's). */
int yv_internal_msg_post(yv_ctx *ctx, void *msg);
/* Wakes the connection thread: one 8-byte write of 1 to the eventfd. */
void yv_eventfd_notify(yv_ctx *ctx);

#ifdef __cplusplus
}
#endif
