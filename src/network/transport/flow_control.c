/* Flow control: stops peers from sending to a worker that does not keep up. No colour is computed yet, so
 * every credit is granted and no endpoint keeps flow-control state.
 *
 * Threading: acquire and release run on sending workers; the rest under the control gate. */
#include "network/transport/internal.h"

static bool yv_normal_fc_acquire(yv_ctx *ctx, struct yv_ep *ep, uint16_t remote_sub_queue, uint32_t count,
                                 int domain) {
  return true;
}

static void yv_normal_fc_release(yv_ctx *ctx, struct yv_ep *ep, uint16_t remote_sub_queue, uint32_t count,
                                 int domain, int code) {}

static void yv_normal_fc_force_timer(yv_ctx *ctx) {}

static int yv_normal_fc_new_ep(yv_ctx *ctx, struct yv_ep *ep) { return 0; }

static void yv_normal_fc_destroy_ep(yv_ctx *ctx, struct yv_ep *ep) {}

static void yv_normal_fc_reset_ep(yv_ctx *ctx, struct yv_ep *ep) {}

static int yv_normal_fc_init(yv_ctx *ctx) { return 0; }

static void yv_normal_fc_exit(yv_ctx *ctx) {}

static const yv_fc_policy g_fc_policy = {
    .type = 0,
    .acquire = yv_normal_fc_acquire,
    .release = yv_normal_fc_release,
    .force_timer = yv_normal_fc_force_timer,
    .new_ep = yv_normal_fc_new_ep,
    .destroy_ep = yv_normal_fc_destroy_ep,
    .reset_ep = yv_normal_fc_reset_ep,
    .init = yv_normal_fc_init,
    .exit = yv_normal_fc_exit,
};

const yv_fc_policy *get_flow_control(int type) { return type == 0 ? &g_fc_policy : NULL; }
