/* Health checkpoints: the library's watch over its workers, endpoints and devices.
 *
 * A checkpoint is an entry of a fixed table: a scope (once, per worker, per endpoint), a handler that reads a
 * state buffer and decides, and the event its decision raises (report to the application, close or reset the
 * endpoint, create or destroy secondary channels). Other parts register checkpoints with collectors that fill
 * the state buffer; the connection thread runs every registration, in id order, on each pass.
 *
 * Threading: set-up, tear-down, registration and runs all happen under the control gate (initialisation,
 * tear-down and the connection thread's passes); the list is also guarded by a spin lock for registrations
 * made elsewhere. Handlers read counters and states that workers write without locks: a decision may come one
 * pass late, never from torn memory. */
#include <arpa/inet.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include "network/transport/internal.h"

/* Ids index g_checkpoints directly, so this is the highest valid id rather than a count: the table
   has YV_HEALTH_MAX_ID + 1 rows. */
enum { YV_HEALTH_MAX_ID = 10 };
/* The scope decides what a handler gets as its object: NULL, a worker or an endpoint. */
enum { YV_SCOPE_ONCE = 0, YV_SCOPE_WORKER = 1, YV_SCOPE_EP = 2 };
enum {
  YV_HEALTH_EVENT_NONE = 0,
  YV_HEALTH_EVENT_REPORT = 1,
  YV_HEALTH_EVENT_CLOSE_EP = 2,
  YV_HEALTH_EVENT_CREATE_SEC = 3,
  YV_HEALTH_EVENT_DESTROY_SEC = 4
};

#define YV_SECOND_US 999999u
#define YV_FC_STALL_US 30000000u
#define YV_CH_ABNORMAL_US 15000000u
#define YV_POLL_IDLE_STEP_US 50000u
#define YV_POLL_IDLE_REPORT_US 30000000u
/* Compared with a strict >, so 50000 us is the first age that counts. */
#define YV_SEC_CREATE_US 49999u
#define YV_SEC_DESTROY_US 10000000u
/* Dumps are offered one byte less than this, which leaves room for the terminator. */
#define YV_STAT_DUMP_LEN 32768

struct yv_health_reg;
typedef int (*yv_health_handler)(yv_ctx *ctx, struct yv_health_reg *reg, void *state, void *object);

/* One row of the fixed table. A handler that fires normally returns the row's event, but it may
   choose another; report_code is used for report events only. */
typedef struct yv_health_checkpoint {
  uint32_t id;
  int report_code;
  int scope;
  int event;
  yv_health_handler handler;
} yv_health_checkpoint;

/* One id may be registered several times with different collectors, and each registration then
   runs separately. cp points into the static table and is not freed with the registration. */
typedef struct yv_health_reg {
  yv_list link;
  uint32_t id;
  yv_health_collector collector;
  const yv_health_checkpoint *cp;
} yv_health_reg;

/* Lives from yv_health_init to yv_health_clean and owns its registrations, poll_seen and state.
   The single state buffer serves every run in turn, so two runs must not overlap. */
typedef struct yv_health_ctx {
  pthread_spinlock_t lock;
  uint32_t count;
  yv_list regs; /* ascending id */
  void (*cb)(int event, void *context);
  uint64_t *poll_seen; /* per worker: its poll count at the last check */
  uint8_t *state;      /* YV_HEALTH_STATE_SIZE */
} yv_health_ctx;

static yv_health_ctx *health_ctx(yv_ctx *ctx) { return (yv_health_ctx *)ctx->health_ctx; }

/* ---- state handlers --------------------------------------------------------------------------------- */

static int yv_health_device_state_handler(yv_ctx *ctx, yv_health_reg *reg, void *state, void *object) {
  /* The state is two arrays of dev_num words, fatal flags and then recovered flags. With 3
     devices, words 0 to 2 are fatal and words 3 to 5 recovered. */
  const uint32_t *fatal = (const uint32_t *)state;
  const uint32_t *recovered = fatal + ctx->dev_num;
  uint32_t rdma = 0, fatal_count = 0;
  bool any_recovered = false;
  for (uint32_t i = 0; i < ctx->dev_num; i++) {
    const yv_dev *dev = &ctx->devs[i];
    /* A skipped device keeps its slot in both arrays, so i must stay the device index and rdma is
       counted separately. */
    if (dev->type != 0) continue;
    rdma++;
    char ip[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, dev->addr, ip, sizeof(ip));
    const char *name = dev->name != NULL ? dev->name : "";
    if (fatal[i]) {
      fatal_count++;
      YV_LOG_RATE(ctx, YV_SECOND_US, 1, YV_LOG_ERROR,
                  "Devices %s have fatal errors, IP: %s, device type: %d.\n", name, ip, (int)dev->type);
    }
    if (recovered[i]) {
      any_recovered = true;
      YV_LOG(YV_LOG_INFO, "Devices %s have been recovery success, IP: %s, device type: %d.\n", name, ip,
             (int)dev->type);
    }
  }
  /* One healthy device of type 0, or POSIX in the transport mask, is enough to hold back the fatal
     report. With two such devices and one fatal, only the log line appears. A recovery raises the
     event regardless of the mask. */
  bool all_fatal = rdma != 0 && fatal_count == rdma && !(ctx->transport & YV_TRANSPORT_POSIX_MASK);
  return all_fatal || any_recovered ? reg->cp->event : YV_HEALTH_EVENT_NONE;
}

static int yv_health_cq_state_handler(yv_ctx *ctx, yv_health_reg *reg, void *state, void *object) {
  uint32_t v;
  memcpy(&v, state, sizeof(v));
  if (v == 0) return YV_HEALTH_EVENT_NONE;
  YV_LOG(YV_LOG_ERROR, "cq overrun error.\n");
  return reg->cp->event;
}

/* Fires once per stall: the worker's dump flag is cleared only when none of its domains is stalled any more
 * (a domain that was never Red must not re-arm it while another one stays stalled). */
static int yv_health_worker_fc_state_handler(yv_ctx *ctx, yv_health_reg *reg, void *state, void *object) {
  yv_worker *wk = (yv_worker *)object;
  /* One duration in microseconds per domain, 0 when the collector left the entry alone. */
  const uint64_t *red = (const uint64_t *)state;
  bool stalled = false;
  for (int d = 0; d < ctx->domain_num; d++) {
    /* Exactly 30000000 us is not yet a stall; 31 seconds is. */
    if (red[d] <= YV_FC_STALL_US) continue;
    stalled = true;
    YV_LOG_RATE(ctx, YV_SECOND_US, 8, YV_LOG_ERROR,
                "Worker %d domain %d has been in flow control for %llu us.\n", (int)wk->id, d,
                (unsigned long long)red[d]);
  }
  if (!stalled) {
    wk->fc_stat_dumped = 0;
    return YV_HEALTH_EVENT_NONE;
  }
  /* While the stall lasts, later passes still log the domains above but neither dump nor raise the
     event again. */
  if (wk->fc_stat_dumped) return YV_HEALTH_EVENT_NONE;
  char *buf = (char *)malloc(YV_STAT_DUMP_LEN);
  if (buf == NULL) {
    YV_LOG(YV_LOG_ERROR, "Failed to alloc memory.\n");
  } else {
    int n = dump_worker_stat(ctx, wk, buf, YV_STAT_DUMP_LEN - 1);
    /* Clamps the terminator to the last byte, should the dump return a length of the buffer size
       or more. */
    buf[n < YV_STAT_DUMP_LEN ? n : YV_STAT_DUMP_LEN - 1] = '\0';
    YV_LOG(YV_LOG_INFO, "Dump worker stat\n%s\n", buf);
    free(buf);
  }
  /* Set even if the dump buffer could not be allocated, so that lack of memory does not make the
     event repeat on each pass. */
  wk->fc_stat_dumped = 1;
  return reg->cp->event;
}

/* A failed allocation only loses the dump: the channel handler sets YV_CH_FLAG_STAT_DUMPED either
   way, and its decision depends on that flag, not on the text. */
static void dump_all_stat(yv_ctx *ctx) {
  char *buf = (char *)malloc(YV_STAT_DUMP_LEN);
  if (buf == NULL) {
    YV_LOG(YV_LOG_ERROR, "Failed to alloc memory.\n");
    return;
  }
  int n = yv_dump_stat_gated(ctx, buf, YV_STAT_DUMP_LEN - 1);
  buf[n < YV_STAT_DUMP_LEN ? n : YV_STAT_DUMP_LEN - 1] = '\0';
  YV_LOG(YV_LOG_INFO, "Dump all worker and ep stat\n%s\n", buf);
  free(buf);
}

static uint8_t ch_flags(const yv_channel *ch) { return __atomic_load_n(&ch->health_flags, __ATOMIC_ACQUIRE); }

/* Not every receive work request of a closed channel came back long after it closed. */
static bool rx_stuck(yv_ctx *ctx, yv_ep *ep, yv_channel *ch) {
  if (yv_ep_state(ep) != YV_EP_STATE_CONNECTED ||
      __atomic_load_n(&ch->state, __ATOMIC_ACQUIRE) != YV_CH_STATE_CLOSED)
    return false;
  if (!is_state_timeout(ch->state_time, 15000)) return false; /* more than 14 whole seconds */
  if (ch->ops == NULL || ch->ops->ch_ctrl == NULL) return false;
  /* Starts as "all back", so a control call that succeeds without writing an answer does not count
     as stuck. A failing call does not either. */
  int all_back = 1;
  return ch->ops->ch_ctrl(ctx, YV_CH_CTRL_RX_ALL_BACK, ch, &all_back) == 0 && !all_back;
}

static int yv_health_channel_state_handler(yv_ctx *ctx, yv_health_reg *reg, void *state, void *object) {
  yv_ep *ep = (yv_ep *)object;
  const yv_health_ch_state *st = (const yv_health_ch_state *)state;
  /* Bounds the loop by the entry array, whatever count the collector stored. */
  uint32_t count = st->count < YV_HEALTH_MAX_CH_ENTRIES ? st->count : YV_HEALTH_MAX_CH_ENTRIES;
  uint32_t normal = 0, normal_dumped = 0;
  for (uint32_t i = 0; i < count; i++) {
    yv_channel *ch = st->entries[i].ch;
    if (ch == NULL) continue;
    uint64_t t = st->entries[i].abnormal_us;
    uint8_t flags = ch_flags(ch);
    if (t <= YV_CH_ABNORMAL_US) {
      /* Re-arms the dump for the next abnormal spell. The atomic AND clears this one bit and keeps
         changes that other threads make to the rest. */
      __atomic_and_fetch(&ch->health_flags, (uint8_t)~YV_CH_FLAG_STAT_DUMPED, __ATOMIC_ACQ_REL);
    } else {
      int priority = ch->domain < ctx->domain_num ? ctx->domains[ch->domain].priority : 0;
      YV_LOG_RATE(ctx, YV_SECOND_US, 8, YV_LOG_ERROR,
                  "channel 0x%lx %s priority %d has been in abnormal state for %llu us.\n",
                  (unsigned long)(uintptr_t)ch,
                  (flags & YV_CH_FLAG_TO_DESTROY) ? "to be destroyed" : "in using", priority,
                  (unsigned long long)t);
      /* At most one dump per abnormal spell. It needs either a request through
         YV_CH_FLAG_DUMP_WANTED or a closed channel whose receives are stuck; a long abnormal time
         alone only logs. */
      if (!(flags & YV_CH_FLAG_STAT_DUMPED) && ((flags & YV_CH_FLAG_DUMP_WANTED) || rx_stuck(ctx, ep, ch))) {
        dump_all_stat(ctx);
        __atomic_or_fetch(&ch->health_flags, (uint8_t)YV_CH_FLAG_STAT_DUMPED, __ATOMIC_ACQ_REL);
      }
    }
    /* Read again because the dumped bit may just have been set or cleared above, and the count
       below needs the new value. */
    flags = ch_flags(ch);
    /* Only channels of normal priority that are not about to be destroyed have a say in the event. */
    if (ch->domain < ctx->domain_num && ctx->domains[ch->domain].priority == YV_PRIORITY_NORMAL &&
        !(flags & YV_CH_FLAG_TO_DESTROY)) {
      normal++;
      if (flags & YV_CH_FLAG_STAT_DUMPED) normal_dumped++;
    }
  }
  /* All counted channels must have been dumped: 2 of 3 raise nothing, 3 of 3 do. With no counted
     channel there is no event. Since the bits stay set, the event comes back on each pass until a
     channel recovers, unlike the worker stall, which fires once. */
  bool fire = normal != 0 && normal_dumped == normal && !(yv_ep_flags(ep) & YV_EP_SECONDARY);
  return fire ? reg->cp->event : YV_HEALTH_EVENT_NONE;
}

static int yv_health_ep_state_handler(yv_ctx *ctx, yv_health_reg *reg, void *state, void *object) {
  yv_ep *ep = (yv_ep *)object;
  /* Keepalives are sent from here as a side effect of the pass, whatever state the endpoint is in. */
  if (yv_ep_flags(ep) & YV_EP_KEEPALIVE_DUE) {
    int ret = yv_send_ep_keepalive_msg(ep);
    if (ret != 0)
      YV_LOG_RATE(ctx, YV_SECOND_US, 8, YV_LOG_ERROR, "ep ep 0x%lx failed to send keepalive msg.<ret:%d>\n",
                  (unsigned long)(uintptr_t)ep, ret);
    /* Cleared after a failed send too, so the next attempt waits until the flag is raised again. */
    yv_ep_clear_flags(ep, YV_EP_KEEPALIVE_DUE);
  }
  if (yv_ep_state(ep) != YV_EP_STATE_ERROR) return YV_HEALTH_EVENT_NONE;
  /* Compares whole seconds, not elapsed time: an error entered at 5.9 s passes at 6.0 s, while one
     entered at 5.1 s does not pass at 5.9 s. */
  if (yv_mono_ns() / 1000000000u <= ep->state_time / 1000000000u) return YV_HEALTH_EVENT_NONE;
  YV_LOG_RATE(ctx, YV_SECOND_US, 8, YV_LOG_ERROR, "ep 0x%lx has been in error state for 1s.\n",
              (unsigned long)(uintptr_t)ep);
  return reg->cp->event;
}

/* Checkpoints 6 and 7: a warning per backlogged domain, never an event. */
static int backlog_handler(yv_ctx *ctx, yv_worker *wk, const uint64_t *state, bool tx) {
  /* Separate limits keep a flood of tx warnings from using up the allowance for rx. Each is shared
     by all workers and domains. */
  static yv_rate_limit tx_site, rx_site;
  for (int d = 0; d < ctx->domain_num; d++) {
    uint64_t depth = ctx->domains[d].io_depth;
    /* The rx threshold is twice the tx one: with io_depth 64, tx warns from 64 and rx from 128. */
    if (state[d] < (tx ? depth : 2 * depth)) continue;
    if (!yv_rate_allow(ctx, tx ? &tx_site : &rx_site, 10000000u, ctx->worker_num)) continue;
    YV_LOG(YV_LOG_WARNING,
           tx ? "Subqueue %d necessary to call func PollCompletion for process tx(domain %d) event(%llu).\n"
              : "Subqueue %d necessary to call func PollCompletion for process rx(domain %d) event(%llu).\n",
           (int)wk->id, d, (unsigned long long)state[d]);
  }
  return YV_HEALTH_EVENT_NONE;
}

static int yv_health_tx_io_state_handler(yv_ctx *ctx, yv_health_reg *reg, void *state, void *object) {
  return backlog_handler(ctx, (yv_worker *)object, (const uint64_t *)state, true);
}

static int yv_health_rx_io_state_handler(yv_ctx *ctx, yv_health_reg *reg, void *state, void *object) {
  return backlog_handler(ctx, (yv_worker *)object, (const uint64_t *)state, false);
}

static int yv_health_worker_poll_state_handler(yv_ctx *ctx, yv_health_reg *reg, void *state, void *object) {
  static yv_rate_limit site;
  yv_health_ctx *hc = health_ctx(ctx);
  yv_worker *wk = (yv_worker *)object;
  uint64_t idle;
  memcpy(&idle, state, sizeof(idle));
  uint64_t polls = __atomic_load_n(&wk->poll_count, __ATOMIC_RELAXED);
  uint64_t seen = hc->poll_seen[wk->id];
  /* Updated on each run, before any early return, so the difference below covers just the time
     since the previous check. */
  hc->poll_seen[wk->id] = polls;
  /* Beyond this step the worker must show enough polls: 200000 us idle asks for 200000 / 50000 = 4
     since the last check, so 4 pass and 3 go on to the warning. */
  if (idle <= YV_POLL_IDLE_STEP_US) return YV_HEALTH_EVENT_NONE;
  /* Polling, only rarely: a worker that keeps up one poll per step is alive. */
  if (polls - seen >= idle / YV_POLL_IDLE_STEP_US) return YV_HEALTH_EVENT_NONE;
  /* The limit holds back the log line only; the decision below is taken on each run. */
  if (yv_rate_allow(ctx, &site, 5000000u, ctx->worker_num)) {
    uint64_t now = get_current_time(ctx);
    YV_LOG(YV_LOG_WARNING,
           "Subqueue %d tid %d has been more than %lums(%lu-%lu) no call func:PollCompletion.\n", (int)wk->id,
           (int)__atomic_load_n(&wk->tid, __ATOMIC_RELAXED), (unsigned long)(idle / 1000), (unsigned long)now,
           (unsigned long)idle);
  }
  /* Names the report event itself because this checkpoint's table row carries none. Between the
     two idle limits a worker gets a warning without a report. */
  return idle > YV_POLL_IDLE_REPORT_US ? YV_HEALTH_EVENT_REPORT : YV_HEALTH_EVENT_NONE;
}

static int yv_health_sec_create_handler(yv_ctx *ctx, yv_health_reg *reg, void *state, void *object) {
  yv_ep *ep = (yv_ep *)object;
  if (!ep->sec_permitted || (yv_ep_flags(ep) & YV_EP_SECONDARY)) return YV_HEALTH_EVENT_NONE;
  const uint64_t *since_fail = (const uint64_t *)state;
  /* One worker over the limit is enough. An entry left at 0 does not fire. */
  for (uint32_t w = 0; w < ctx->worker_num; w++)
    if (since_fail[w] > YV_SEC_CREATE_US) return reg->cp->event;
  return YV_HEALTH_EVENT_NONE;
}

static int yv_health_sec_destroy_handler(yv_ctx *ctx, yv_health_reg *reg, void *state, void *object) {
  yv_ep *ep = (yv_ep *)object;
  if (!(yv_ep_flags(ep) & YV_EP_SECONDARY)) return YV_HEALTH_EVENT_NONE;
  /* Two arrays of worker_num values: with 4 workers, v[0] to v[3] must be 0 and v[4] to v[7] must
     each have reached 10 seconds. Here a single worker can veto, whereas for creation a single one
     suffices. */
  const uint64_t *v = (const uint64_t *)state;
  for (uint32_t w = 0; w < ctx->worker_num; w++)
    if (v[w] != 0 || v[ctx->worker_num + w] < YV_SEC_DESTROY_US) return YV_HEALTH_EVENT_NONE;
  return reg->cp->event;
}

/* Row n must hold id n, because registration takes the row by index. Row 2 has no handler, so its
   collector runs but no event follows. Row 8 has no event of its own, yet its handler can return a
   report. */
static const yv_health_checkpoint g_checkpoints[YV_HEALTH_MAX_ID + 1] = {
    {0, 0, YV_SCOPE_ONCE, YV_HEALTH_EVENT_REPORT, yv_health_device_state_handler},
    {1, 0, YV_SCOPE_ONCE, YV_HEALTH_EVENT_REPORT, yv_health_cq_state_handler},
    {2, 0, YV_SCOPE_ONCE, YV_HEALTH_EVENT_REPORT, NULL},
    {3, 0, YV_SCOPE_WORKER, YV_HEALTH_EVENT_REPORT, yv_health_worker_fc_state_handler},
    {4, 0, YV_SCOPE_EP, YV_HEALTH_EVENT_REPORT, yv_health_channel_state_handler},
    {5, 2, YV_SCOPE_EP, YV_HEALTH_EVENT_CLOSE_EP, yv_health_ep_state_handler},
    {6, 2, YV_SCOPE_WORKER, YV_HEALTH_EVENT_NONE, yv_health_tx_io_state_handler},
    {7, 2, YV_SCOPE_WORKER, YV_HEALTH_EVENT_NONE, yv_health_rx_io_state_handler},
    {8, 0, YV_SCOPE_WORKER, YV_HEALTH_EVENT_NONE, yv_health_worker_poll_state_handler},
    {9, 3, YV_SCOPE_EP, YV_HEALTH_EVENT_CREATE_SEC, yv_health_sec_create_handler},
    {10, 3, YV_SCOPE_EP, YV_HEALTH_EVENT_DESTROY_SEC, yv_health_sec_destroy_handler},
};

/* ---- actions ---------------------------------------------------------------------------------------- */

static void yv_health_handle_report_event(yv_ctx *ctx, const yv_health_checkpoint *cp) {
  YV_LOG_RATE(ctx, YV_SECOND_US, 8, YV_LOG_ERROR, "Health event occurs, need report to upper application.\n");
  /* The callback is optional and runs inside the pass, so a slow one delays the remaining
     checkpoints. Each row that can report has code 0, so the code does not tell the application
     which checkpoint fired. */
  void (*cb)(int, void *) = health_ctx(ctx)->cb;
  if (cb != NULL) cb(cp->report_code, NULL);
}

/* For a report, object may be NULL or a worker, so ep must not be dereferenced there. The other
   events come from endpoint checkpoints only. */
static void run_event(yv_ctx *ctx, const yv_health_checkpoint *cp, int event, void *object) {
  static yv_rate_limit create_site, destroy_site;
  yv_ep *ep = (yv_ep *)object;
  switch (event) {
    case YV_HEALTH_EVENT_REPORT:
      yv_health_handle_report_event(ctx, cp);
      break;
    case YV_HEALTH_EVENT_CLOSE_EP:
      if (ep == NULL) break;
      /* Accepted endpoints are closed, the others reset. ep may be gone afterwards and must not be
         touched again. */
      if (ep->accepted)
        close_connection_internal(ctx, ep);
      else
        reset_connection_internal(ctx, ep);
      break;
    case YV_HEALTH_EVENT_CREATE_SEC:
      if (ep == NULL) break;
      /* Limits the message only; the request to the balancer below is made each time, if it offers
         the call. */
      if (yv_rate_allow(ctx, &create_site, YV_SECOND_US, (int32_t)ctx->client_count))
        YV_LOG(YV_LOG_INFO, "ep 0x%lx need create secondary channels.\n", (unsigned long)(uintptr_t)ep);
      if (ctx->lb != NULL && ctx->lb->lb_create_sec_channels != NULL)
        ctx->lb->lb_create_sec_channels(ctx, ep);
      break;
    case YV_HEALTH_EVENT_DESTROY_SEC:
      if (ep == NULL) break;
      if (yv_rate_allow(ctx, &destroy_site, YV_SECOND_US, (int32_t)ctx->client_count))
        YV_LOG(YV_LOG_INFO,
               "ep 0x%lx don't use secondary channels any more and need destroy these secondary channels.\n",
               (unsigned long)(uintptr_t)ep);
      if (ctx->lb != NULL && ctx->lb->lb_destroy_sec_channels != NULL)
        ctx->lb->lb_destroy_sec_channels(ctx, ep);
      break;
    default:
      break;
  }
}

/* Collect, decide, act, clear: one complete run for one object. The object is not used after
   run_event, which may have released it. */
static void run_one(yv_ctx *ctx, yv_health_reg *reg, void *object) {
  yv_health_ctx *hc = health_ctx(ctx);
  if (reg->collector != NULL) reg->collector(ctx, hc->state, object);
  int event = reg->cp->handler != NULL ? reg->cp->handler(ctx, reg, hc->state, object) : YV_HEALTH_EVENT_NONE;
  run_event(ctx, reg->cp, event, object);
  /* Collectors may fill only part of the buffer. Without this, values of the previous object or
     checkpoint would be read as belonging to the next one. */
  memset(hc->state, 0, YV_HEALTH_STATE_SIZE);
}

static void yv_health_checkpoint_run(yv_ctx *ctx) {
  yv_health_ctx *hc = health_ctx(ctx);
  if (hc == NULL) {
    YV_LOG(YV_LOG_ERROR, "Health is not init or already free.\n");
    return;
  }
  /* A registration goes through all its objects before the next one starts, so lower ids have
     acted on every endpoint before higher ids look at any. */
  for (yv_list *p = hc->regs.next; p != &hc->regs; p = p->next) {
    yv_health_reg *reg = YV_CONTAINER_OF(p, yv_health_reg, link);
    switch (reg->cp->scope) {
      case YV_SCOPE_ONCE:
        run_one(ctx, reg, NULL);
        break;
      case YV_SCOPE_WORKER:
        for (uint32_t w = 0; w < ctx->worker_num; w++) run_one(ctx, reg, &ctx->workers[w]);
        break;
      default:
        /* A list head that is still zeroed has no circle to walk, and the loop below would follow
           a null pointer. */
        if (ctx->client_eps.next == NULL) break;
        /* An action may release the endpoint it ran for, never another one. */
        for (yv_list *e = ctx->client_eps.next, *next; e != &ctx->client_eps; e = next) {
          next = e->next;
          run_one(ctx, reg, YV_CONTAINER_OF(e, yv_ep, head.link));
        }
        break;
    }
  }
}

/* ---- registration ----------------------------------------------------------------------------------- */

static int yv_health_checkpoint_register(yv_ctx *ctx, uint32_t id, yv_health_collector collector) {
  if (id > YV_HEALTH_MAX_ID) {
    YV_LOG(YV_LOG_ERROR, "Reg is invaild.\n");
    return YV_ERR_INVALID_PARAM;
  }
  yv_health_ctx *hc = health_ctx(ctx);
  if (hc == NULL) {
    YV_LOG(YV_LOG_ERROR, "Health is not init or already free.\n");
    return YV_ERR_INVALID_PARAM;
  }
  /* Allocated before the spin lock is taken, so that other threads do not spin during the
     allocation. */
  yv_health_reg *reg = (yv_health_reg *)calloc(1, sizeof(*reg));
  if (reg == NULL) {
    YV_LOG(YV_LOG_ERROR, "Failed to alloc memory.\n");
    return YV_ERR_NOMEM;
  }
  reg->id = id;
  reg->collector = collector;
  reg->cp = &g_checkpoints[id];
  pthread_spin_lock(&hc->lock);
  /* Inserting before the head means appending at the tail, which is right when no larger id
     exists. */
  yv_list *pos = &hc->regs;
  for (yv_list *p = hc->regs.next; p != &hc->regs; p = p->next) {
    /* The strict comparison keeps equal ids in order of registration: adding 3 to 0, 3, 5 stops at
       5 and lands behind the older 3. */
    if (YV_CONTAINER_OF(p, yv_health_reg, link)->id > id) {
      pos = p;
      break;
    }
  }
  yv_list_insert_before(pos, &reg->link);
  hc->count++;
  pthread_spin_unlock(&hc->lock);
  return 0;
}

static void yv_health_checkpoint_unregister(yv_ctx *ctx, uint32_t id, yv_health_collector collector) {
  yv_health_ctx *hc = health_ctx(ctx);
  if (hc == NULL) {
    YV_LOG(YV_LOG_ERROR, "Health is not init or already free.\n");
    return;
  }
  yv_health_reg *found = NULL;
  pthread_spin_lock(&hc->lock);
  for (yv_list *p = hc->regs.next; p != &hc->regs; p = p->next) {
    yv_health_reg *reg = YV_CONTAINER_OF(p, yv_health_reg, link);
    /* Both id and collector must match, since an id can have several collectors. Only the first
       match is removed, so a pair registered twice needs two calls. */
    if (reg->id == id && reg->collector == collector) {
      found = reg;
      yv_list_del(p);
      hc->count--;
      break;
    }
  }
  pthread_spin_unlock(&hc->lock);
  /* Done outside the lock. If nothing matched, found is NULL and free does nothing. */
  free(found);
}

static void yv_health_clean(yv_ctx *ctx) {
  yv_health_ctx *hc = health_ctx(ctx);
  if (hc == NULL) return;
  while (!yv_list_empty(&hc->regs)) {
    yv_list *p = hc->regs.next;
    yv_list_del(p);
    free(YV_CONTAINER_OF(p, yv_health_reg, link));
  }
  pthread_spin_destroy(&hc->lock);
  free(hc->poll_seen);
  free(hc->state);
  free(hc);
  /* Lets a later yv_health_init succeed, and makes a run or registration after this point log an
     error instead of using freed memory. */
  ctx->health_ctx = NULL;
}

static int yv_health_init(yv_ctx *ctx, void (*health_cb)(int event, void *context), uint8_t transport_mask) {
  /* A second set-up is refused and leaves the existing registrations and callback as they are. */
  if (ctx->health_ctx != NULL) return YV_ERR_INIT_TWICE;
  yv_health_ctx *hc = (yv_health_ctx *)calloc(1, sizeof(*hc));
  if (hc == NULL) {
    YV_LOG(YV_LOG_ERROR, "Failed to alloc memory for health, errno %d.\n", errno);
    return YV_ERR_NOMEM;
  }
  /* Asks for at least one element, because calloc of zero elements may return NULL and would look
     like a failure here. */
  hc->poll_seen = (uint64_t *)calloc(ctx->worker_num != 0 ? ctx->worker_num : 1, sizeof(uint64_t));
  if (hc->poll_seen == NULL) {
    YV_LOG(YV_LOG_ERROR, "Failed to alloc memory for health worker record, errno %d.\n", errno);
    free(hc);
    return YV_ERR_NOMEM;
  }
  hc->state = (uint8_t *)calloc(1, YV_HEALTH_STATE_SIZE);
  if (hc->state == NULL) {
    YV_LOG(YV_LOG_ERROR, "Calloc state buf failed.\n");
    free(hc->poll_seen);
    free(hc);
    return YV_ERR_NOMEM;
  }
  pthread_spin_init(&hc->lock, PTHREAD_PROCESS_PRIVATE);
  yv_list_init(&hc->regs);
  hc->cb = health_cb;
  /* Published last, once the lock and list are ready. The failure paths above free what they
     allocated and leave ctx->health_ctx NULL. */
  ctx->health_ctx = hc;
  return 0;
}

static const yv_health_policy g_health_policy = {
    .type = 0,
    .checkpoint_run = yv_health_checkpoint_run,
    .checkpoint_register = yv_health_checkpoint_register,
    .checkpoint_unregister = yv_health_checkpoint_unregister,
    .init = yv_health_init,
    .clean = yv_health_clean,
};

/* Type 0 is the only policy; callers must expect NULL for any other. The result is static and must
   not be freed. */
const yv_health_policy *get_health_policy(int type) { return type == 0 ? &g_health_policy : NULL; }
