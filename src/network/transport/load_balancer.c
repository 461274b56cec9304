/* The load balancer: which channels an endpoint gets and which one carries each message. Without channels
 * yet, its table has only the set-up and tear-down entries.
 *
 * Threading: set-up and tear-down run under the control gate. */
#include "network/transport/internal.h"

static int lb_init(yv_ctx *ctx) { return 0; }

static void lb_exit(yv_ctx *ctx) {}

static const yv_load_balancer g_load_balancer = {
    .type = 0,
    .lb_init = lb_init,
    .lb_exit = lb_exit,
};

const yv_load_balancer *get_load_balancer(int type) {
  if (type != 0) {
    YV_LOG(YV_LOG_ERROR, "LB type %d is invaild.\n", type);
    return NULL;
  }
  return &g_load_balancer;
}
