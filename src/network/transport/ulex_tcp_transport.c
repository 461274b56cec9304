/* The ulex TCP transport's operations table. This build carries no ulex TCP transport: the getter answers
 * NULL, and YvInit refuses a transport mask that asks for it. */
#include "network/transport/internal.h"

const yv_transport_ops *get_ulex_tcp_transport(void) { return NULL; }

/* The ulex group's pollers: without the transport there is no stack to run and no socket to poll. */
int UlexRunStack(yv_ctx *ctx, yv_worker *worker, int domain, void *arg, int budget) { return 0; }
int UlexPollSockGroup(yv_ctx *ctx, yv_worker *worker, int domain, void *arg, int budget) { return 0; }
int UlexThreadMsgRunBatch(yv_ctx *ctx, yv_worker *worker, int domain, void *arg, int budget) { return 0; }
