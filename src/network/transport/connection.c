/* Workers and the connection thread. Until workers and endpoints exist, the worker records stay as YvInit
 * zeroed them and no connection thread runs: YvExit then runs the exit sequence on the calling thread, and
 * tear-down of the connection state only drains the deferred frees.
 *
 * Threading: every function here runs under the control gate. */
#include "network/transport/internal.h"

int init_workers(yv_ctx *ctx) { return 0; }

void destroy_worker(yv_ctx *ctx) {}

int yv_init_connection(yv_ctx *ctx) { return 0; }

void yv_destroy_connection(yv_ctx *ctx) {
  ctx->exit_flags |= YV_EXIT_DESTROYING;
  for (int d = 0; d < ctx->domain_num; d++)
    if (ctx->rcu[d] != NULL) rcu_clean(ctx, d);
}
