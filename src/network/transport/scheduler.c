/* Scheduling policies: which pollers a worker runs inside PollCompletion, chosen once per context from the
 * mask of transports in use. Every policy shares set-up and tear-down; set-up refuses a transport of the
 * mask that has no operations table.
 *
 * Threading: set-up and tear-down run under the control gate. */
#include "network/transport/internal.h"

static int yv_sched_init(yv_ctx *ctx) {
  static const char *const missing[YV_TRANSPORT_NUM] = {
      "Rc transport not available.\n",
      "xrc transport not available.\n",
      "Ulex tcp transport not available.\n",
      "Posix tcp transport not available.\n",
  };
  for (int type = 0; type < YV_TRANSPORT_NUM; type++) {
    if ((ctx->transport & (1u << type)) != 0 && ctx->transports[type] == NULL) {
      YV_LOG(YV_LOG_ERROR, "%s", missing[type]);
      return YV_ERR_NO_TRANSPORT;
    }
  }
  return 0;
}

static void yv_sched_exit(yv_ctx *ctx) {}

#define YV_SCHED_POLICY(t) \
  { .type = (t), .init = yv_sched_init, .exit = yv_sched_exit }

static const yv_sched_policy g_sched_policies[] = {
    YV_SCHED_POLICY(0), YV_SCHED_POLICY(1), YV_SCHED_POLICY(2), YV_SCHED_POLICY(3),
    YV_SCHED_POLICY(4), YV_SCHED_POLICY(5), YV_SCHED_POLICY(6),
};

const yv_sched_policy *get_sched_policy(int type) {
  int count = (int)(sizeof(g_sched_policies) / sizeof(g_sched_policies[0]));
  if (type < 0 || type >= count || g_sched_policies[type].init == NULL) {
    YV_LOG(YV_LOG_ERROR, "Schedule type %d is invaild.\n", type);
    return NULL;
  }
  return &g_sched_policies[type];
}

int yv_sched_type_for_mask(uint8_t mask) {
  /* Index: the mask's four transport bits; RC with XRC never gets here. */
  static const uint8_t policy[16] = {0, 1, 0, 0, 2, 5, 4, 0, 3, 5, 4, 0, 6, 5, 4, 0};
  return policy[mask & 0xF];
}
