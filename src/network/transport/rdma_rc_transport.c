/* The RDMA RC transport's operations table. This build carries no RDMA RC transport: the getter answers
 * NULL, and YvInit refuses a transport mask that asks for it. */
#include "network/transport/internal.h"

const yv_transport_ops *get_rdma_rc_transport(void) { return NULL; }

/* The RDMA pollers that every RC and XRC worker group holds. Without an RDMA transport no channel, CQ or
 * work request exists, so each finds nothing to do. */
int yv_poller_refill_rx_buffer(yv_ctx *ctx, yv_worker *worker, int domain, void *arg, int budget) {
  return 0;
}
int yv_poller_poll_tx_cq(yv_ctx *ctx, yv_worker *worker, int domain, void *arg, int budget) { return 0; }
int yv_poller_process_tx_done(yv_ctx *ctx, yv_worker *worker, int domain, void *arg, int budget) { return 0; }
int yv_poller_poll_rx_cq(yv_ctx *ctx, yv_worker *worker, int domain, void *arg, int budget) { return 0; }
int yv_poller_process_rx_done(yv_ctx *ctx, yv_worker *worker, int domain, void *arg, int budget) { return 0; }
int yv_poller_refill_rx_buffer_slowpath(yv_ctx *ctx, yv_worker *worker, yv_refill_list *list, int domain) {
  return 0;
}
