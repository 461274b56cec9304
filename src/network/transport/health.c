/* Health checkpoints: the library's watch over its workers, endpoints and devices. Nothing registers a
 * checkpoint yet, so the policy keeps no state and every entry succeeds.
 *
 * Threading: set-up and tear-down run under the control gate; checkpoint runs belong to the connection
 * thread. */
#include "network/transport/internal.h"

static void yv_health_checkpoint_run(yv_ctx *ctx) {}

static int yv_health_checkpoint_register(yv_ctx *ctx, uint32_t id, yv_health_collector collector) {
  return 0;
}

static void yv_health_checkpoint_unregister(yv_ctx *ctx, uint32_t id, yv_health_collector collector) {}

static int yv_health_init(yv_ctx *ctx, void (*health_cb)(int event, void *context), uint8_t transport_mask) {
  return 0;
}

static void yv_health_clean(yv_ctx *ctx) {}

static const yv_health_policy g_health_policy = {
    .type = 0,
    .checkpoint_run = yv_health_checkpoint_run,
    .checkpoint_register = yv_health_checkpoint_register,
    .checkpoint_unregister = yv_health_checkpoint_unregister,
    .init = yv_health_init,
    .clean = yv_health_clean,
};

const yv_health_policy *get_health_policy(int type) { return type == 0 ? &g_health_policy : NULL; }
