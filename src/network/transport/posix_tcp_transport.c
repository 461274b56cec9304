/* The POSIX TCP transport's operations table. This build carries no POSIX TCP transport: the getter answers
 * NULL, and YvInit refuses a transport mask that asks for it. */
#include "network/transport/internal.h"

const yv_transport_ops *get_posix_tcp_transport(void) { return NULL; }

/* The POSIX group's pollers: without the transport there is no socket group and no message to run. */
int PosixPollSockGroup(yv_ctx *ctx, yv_worker *worker, int domain, void *arg, int budget) { return 0; }
int PosixThreadMsgRunBatch(yv_ctx *ctx, yv_worker *worker, int domain, void *arg, int budget) { return 0; }
