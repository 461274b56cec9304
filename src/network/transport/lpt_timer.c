/* The library clock and the low-precision timers. The clock holds microseconds of the monotonic clock as of
 * its last refresh, so hot paths read the time without a system call; the connection thread refreshes it on
 * every loop (at least every 5 ms), which is also the timers' resolution: shorter timeouts are refused.
 *
 * Threading: now is written by the refreshing thread and read by all. The timer list is changed by
 * registration and unregistration (flow-control set-up and tear-down) and by the timer poller, which only
 * the worker holding the timer token runs. */
#include <errno.h>
#include <stdlib.h>

#include "network/transport/internal.h"

enum { LPT_MIN_TIMEOUT_MS = 5 };

int lpt_timer_init(yv_ctx *ctx) {
  lpt_clock *clock = (lpt_clock *)calloc(1, sizeof(*clock));
  if (clock == NULL) {
    YV_LOG(YV_LOG_ERROR, "Failed to alloc memory for timer, errno %d.\n", errno);
    return YV_ERR_NOMEM;
  }
  struct timespec ts;
  if (yv_clock_monotonic(&ts) != 0) {
    YV_LOG(YV_LOG_ERROR, "Failed to get time, errno %d.\n", errno);
    free(clock);
    return YV_ERR_NOT_INIT;
  }
  clock->min_timeout_ms = LPT_MIN_TIMEOUT_MS;
  clock->now = clock->last_run = yv_timespec_us(&ts);
  yv_list_init(&clock->timers);
  ctx->clock = clock;
  return 0;
}

void lpt_timer_clean(yv_ctx *ctx) {
  free(ctx->clock);
  ctx->clock = NULL;
}

void update_clock(yv_ctx *ctx) {
  if (ctx == NULL || ctx->clock == NULL) return;
  struct timespec ts;
  if (yv_clock_monotonic(&ts) != 0) {
    YV_LOG(YV_LOG_WARNING, "Failed to get time for update, errno %d.\n", errno);
    return;
  }
  __atomic_store_n(&ctx->clock->now, yv_timespec_us(&ts), __ATOMIC_RELEASE);
}

uint64_t get_current_time(yv_ctx *ctx) {
  if (ctx == NULL || ctx->clock == NULL) return 0;
  return __atomic_load_n(&ctx->clock->now, __ATOMIC_ACQUIRE);
}

static bool timer_listed(lpt_clock *clock, lpt_timer *timer) {
  for (yv_list *p = clock->timers.next; p != &clock->timers; p = p->next)
    if (p == &timer->link) return true;
  return false;
}

/* Before the first timer that expires later, so that equal expiries keep their registration order. */
static void timer_insert(lpt_clock *clock, lpt_timer *timer) {
  yv_list *p = clock->timers.next;
  while (p != &clock->timers && YV_CONTAINER_OF(p, lpt_timer, link)->expiry <= timer->expiry) p = p->next;
  yv_list_insert_before(p, &timer->link);
  clock->timer_count++;
}

static void timer_unlink(lpt_clock *clock, lpt_timer *timer) {
  yv_list_del(&timer->link);
  clock->timer_count--;
}

int register_lpt_timer(yv_ctx *ctx, lpt_timer *timer) {
  lpt_clock *clock = ctx != NULL ? ctx->clock : NULL;
  if (clock == NULL) {
    YV_LOG(YV_LOG_ERROR, "Clock is not init or already free.\n");
    return YV_ERR_INVALID_PARAM;
  }
  if (timer == NULL) return YV_ERR_INVALID_PARAM;
  if (timer->timeout_ms < clock->min_timeout_ms) {
    YV_LOG(YV_LOG_ERROR, "Not support timer timeout %dms less than %dms.\n", timer->timeout_ms,
           clock->min_timeout_ms);
    return YV_ERR_NOT_SUPPORTED;
  }
  if (timer->type > LPT_TIMER_PERIODIC) {
    YV_LOG(YV_LOG_ERROR, "timer type %d not supported.\n", timer->type);
    return YV_ERR_NOT_SUPPORTED;
  }
  if (timer->fn == NULL) {
    YV_LOG(YV_LOG_ERROR, "There is no timer function.\n");
    return YV_ERR_NOT_SUPPORTED;
  }
  /* Linking a listed timer a second time would corrupt the list. */
  if (timer_listed(clock, timer)) {
    YV_LOG(YV_LOG_ERROR, "timer %p is already registered.\n", (void *)timer);
    return YV_ERR_INVALID_PARAM;
  }
  struct timespec ts;
  if (yv_clock_monotonic(&ts) != 0) {
    YV_LOG(YV_LOG_ERROR, "Failed to get time, errno %d.\n", errno);
    return YV_ERR_NOT_INIT;
  }
  timer->expiry = yv_timespec_us(&ts) + (uint64_t)timer->timeout_ms * 1000u;
  if (clock->running == timer) clock->running_released = true;
  timer_insert(clock, timer);
  return 0;
}

void unregister_lpt_timer(yv_ctx *ctx, lpt_timer *timer) {
  if (ctx == NULL || ctx->clock == NULL || timer == NULL) return;
  lpt_clock *clock = ctx->clock;
  if (clock->running == timer) clock->running_released = true;
  if (timer_listed(clock, timer)) timer_unlink(clock, timer);
}

void lpt_timer_force_expired(yv_ctx *ctx, lpt_timer *timer) {
  if (ctx == NULL || ctx->clock == NULL || timer == NULL) return;
  lpt_clock *clock = ctx->clock;
  timer->expiry = get_current_time(ctx);
  clock->last_run = 0;
  /* The list stays ordered: a timer moved to the front of time moves to the front of the list. */
  if (timer_listed(clock, timer)) {
    timer_unlink(clock, timer);
    timer_insert(clock, timer);
  }
}

void yv_run_timer(yv_ctx *ctx, yv_worker *worker, lpt_clock *clock, lpt_timer *timer, uint64_t now) {
  timer_unlink(clock, timer);
  timer->expiry = now + (uint64_t)timer->timeout_ms * 1000u;
  clock->running = timer;
  clock->running_released = false;
  int ret = timer->fn(ctx, worker, timer->arg);
  if (ret != 0) YV_LOG(YV_LOG_ERROR, "timer %p process failed, errno %d.\n", (void *)timer->fn, ret);
  /* A call that unregistered its own timer (or registered it afresh) has decided its fate already. */
  if (timer->type == LPT_TIMER_PERIODIC && !clock->running_released) timer_insert(clock, timer);
  clock->running = NULL;
}

int yv_poller_run_timer(yv_ctx *ctx, yv_worker *worker, int domain, void *arg, int budget) {
  lpt_clock *clock = (lpt_clock *)arg;
  if (clock == NULL) return 0;
  uint64_t now = __atomic_load_n(&clock->now, __ATOMIC_ACQUIRE);
  if (now == clock->last_run) return 0;
  clock->last_run = now;
  while (!yv_list_empty(&clock->timers)) {
    lpt_timer *head = YV_CONTAINER_OF(clock->timers.next, lpt_timer, link);
    if (head->expiry > now) break;
    yv_run_timer(ctx, worker, clock, head, now);
  }
  /* Only delivered messages count as a poller's work: an idle worker's result stays 0 while timers run. */
  return 0;
}
