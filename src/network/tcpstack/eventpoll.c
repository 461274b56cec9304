/* Event polling: epoll sockets, their three queues, and the loop's delivery step. */
#include "network/tcpstack/eventpoll.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "network/tcpstack/api.h"
#include "network/tcpstack/config.h"
#include "network/tcpstack/log.h"
#include "network/tcpstack/socket.h"
#include "network/tcpstack/tcp_stream.h"
#include "network/tcpstack/tcp_zc_buffer.h"

/* The arguments are evaluated only while epoll logging is enabled, so they must not have side
   effects the code relies on. */
#define EPOLL_INFO(...)                                    \
  do {                                                     \
    if (USTK_LOG_EPOLL.enabled) USTK_INFOLOG(__VA_ARGS__); \
  } while (0)

/* The kernel epoll holds only the eventfd. */
#define KERNEL_EVENTS_MAX 10

/* Lets an error path set errno and return -1 in one statement. Cleanup that could itself change
   errno has to run before this call. */
static int fail(int err) {
  errno = err;
  return -1;
}

const char *EventToString(uint32_t event) {
  switch (event) {
    case 0:
      return "NONE";
    case EPOLLIN:
      return "IN";
    case EPOLLPRI:
      return "PRI";
    case EPOLLOUT:
      return "OUT";
    case EPOLLERR:
      return "ERR";
    case EPOLLHUP:
      return "HUP";
    case EPOLLRDHUP:
      return "RDHUP";
    default:
      return NULL;
  }
}

/* ---- queues ---- */

static struct epoll_event_queue *queue_create(int size) {
  struct epoll_event_queue *q = calloc(1, sizeof(*q));
  if (q == NULL) return NULL;
  q->entries = calloc((size_t)size, sizeof(*q->entries));
  if (q->entries == NULL) {
    free(q);
    return NULL;
  }
  q->size = size;
  return q;
}

static void queue_destroy(struct epoll_event_queue *q) {
  if (q == NULL) return;
  free(q->entries);
  free(q);
}

/* Does not check for a full ring, which would overwrite the oldest entry; callers compare
   num_events with size first. With size 3, a push at end 2 wraps end to 0. Since start equals end
   both when the ring is empty and when it is full, num_events is what tells the two apart. */
static void queue_push(struct epoll_event_queue *q, const struct epoll_event_entry *e) {
  q->entries[q->end] = *e;
  if (++q->end >= q->size) q->end = 0;
  q->num_events++;
}

/* Callers make sure num_events is above 0. The pop leaves the socket's pending bit alone: whoever
   drops or delivers the entry must clear it, while a move to another queue must keep it. */
static struct epoll_event_entry queue_pop(struct epoll_event_queue *q) {
  struct epoll_event_entry e = q->entries[q->start];
  if (++q->start >= q->size) q->start = 0;
  q->num_events--;
  return e;
}

int AddEpollEvent(struct ustk_epoll *ep, int queue_type, struct ustk_socket_entry *socket, uint32_t event) {
  if (ep == NULL || socket == NULL || event == 0) return -1;
  ep->issued_cnt++;
  /* The pending bit covers all three queues together: an EPOLLIN waiting on the stack queue also
     suppresses one meant for the shadow queue. Such a call counts in issued_cnt but not in
     queued_cnt. */
  if (socket->events & event) return 0;
  struct epoll_event_queue *q;
  switch (queue_type) {
    case EVQ_USER:
      q = ep->usr_queue;
      break;
    case EVQ_USER_SHADOW:
      q = ep->usr_shadow_queue;
      break;
    case EVQ_STACK:
      q = ep->stack_queue;
      break;
    default:
      USTK_ERRLOG("Non-existing event queue type!\n");
      return -1;
  }
  /* Checked before the pending bit is set. A bit set without a queued entry would have no pop to
     clear it, and the socket would then be refused that event from here on; this way a later call
     can try again. */
  if (q->num_events >= q->size) {
    USTK_ERRLOG("Exceeded epoll event queue! num_events: %d, size: %d\n", q->num_events, q->size);
    return -1;
  }
  socket->events |= event;
  /* The user data is copied now, so an entry already queued keeps the data of the registration in
     force when it was raised, even if EPOLL_CTL_MOD replaces it later. */
  struct epoll_event_entry e = {.events = event, .data = socket->ep_data, .sockid = socket->id};
  queue_push(q, &e);
  ep->queued_cnt++;
  return 0;
}

/* A stream without receive variables or without a receive queue counts as having nothing to read. */
static uint32_t in_order_bytes(const struct tcp_stream *s) {
  const struct zsock_rcv_queue *q = s->rcvvar != NULL ? s->rcvvar->rcvq : NULL;
  return q != NULL ? (uint32_t)q->merged_len : 0;
}

/* Runs when a stream socket is added to an epoll, since conditions that arose earlier may not be
   signalled again by the engine. Results go to the shadow queue because this is the application's
   call, not the loop's. Each event is raised only if the registration asked for it, apart from the
   reset case, which falls back to EPOLLHUP. A full queue does not change the return value. */
int RaisePendingStreamEvents(struct ustk_epoll *ep, struct ustk_socket_entry *socket) {
  struct tcp_stream *st = socket->stream;
  if (st == NULL) return -1;
  /* A reset that came while the stream had no socket yet (in the accept queue) told nobody: the owner learns
   * of it here, by the event a registered socket would have had. */
  if (st->state == TCP_ST_CLOSED && st->close_reason == TCP_RESET) {
    (void)AddEpollEvent(ep, EVQ_USER_SHADOW, socket, (socket->epoll & EPOLLRDHUP) ? EPOLLRDHUP : EPOLLHUP);
    return 0;
  }
  if (st->state < TCP_ST_ESTABLISHED) return -1;
  EPOLL_INFO("stream: %u:%u at state %s\n", STREAM_ID_CORE(st), STREAM_ID_NUM(st), TCPStateToString(st));
  if (socket->epoll & EPOLLIN) {
    /* Readable means either that in-order bytes are waiting or that the peer has closed its side
       (CLOSE_WAIT), where a read no longer has to wait for data. */
    if (in_order_bytes(st) > 0) {
      EPOLL_INFO("Socket %d: Has existing payloads\n", socket->id);
      (void)AddEpollEvent(ep, EVQ_USER_SHADOW, socket, EPOLLIN);
    } else if (st->state == TCP_ST_CLOSE_WAIT) {
      EPOLL_INFO("Socket %d: Waiting for close\n", socket->id);
      (void)AddEpollEvent(ep, EVQ_USER_SHADOW, socket, EPOLLIN);
    }
  }
  if (socket->epoll & EPOLLOUT) {
    /* A stream that has no send queue yet counts as writable; only an existing queue with no free
       space holds EPOLLOUT back. */
    const struct zsock_snd_queue *sq = st->sndvar != NULL ? st->sndvar->sndq : NULL;
    int full = sq != NULL && zsock_snd_free_space(sq) == 0;
    if (!full && !(socket->events & EPOLLOUT)) {
      EPOLL_INFO("Socket %d: Adding write event\n", socket->id);
      (void)AddEpollEvent(ep, EVQ_USER_SHADOW, socket, EPOLLOUT);
    }
  }
  return 0;
}

/* ---- create and close ---- */

static void release_record(struct ustk_epoll *ep) {
  /* Accepts a partly built record, which is how the failure paths of ustk_epoll_create use it:
     null queues are skipped and a descriptor of -1 means not opened. It does not touch ep_map or
     the socket entry, so the caller must clear references to the record. */
  if (ep == NULL) return;
  queue_destroy(ep->usr_queue);
  queue_destroy(ep->usr_shadow_queue);
  queue_destroy(ep->stack_queue);
  if (ep->event_fd >= 0) close(ep->event_fd);
  if (ep->ep_fd >= 0) close(ep->ep_fd);
  free(ep);
}

/* Takes the socket first, then the record, its queues and the two descriptors. Each failure undoes
   what was built so far, and the record is entered in ep_map only after the last step that can
   fail, so the loop does not meet a half-built epoll. Each of the three queues gets size entries. */
int ustk_epoll_create(mctx_t mctx, int size) {
  if (mctx == NULL || size <= 0) return fail(EINVAL);
  struct ustk_manager *ustk = GetUSTKManager(mctx);
  if (ustk == NULL) return -1;
  if (ustk->ep_map == NULL) return fail(EINVAL);
  struct ustk_socket_entry *epsocket = AllocateSocket(mctx, USTK_SOCK_EPOLL, 1);
  if (epsocket == NULL) return fail(ENFILE);
  struct ustk_epoll *ep = calloc(1, sizeof(*ep));
  if (ep == NULL) {
    FreeSocket(mctx, epsocket->id, 1);
    return fail(ENOMEM);
  }
  /* calloc leaves both descriptors at 0, which is a valid descriptor number; without -1 here, a
     failed queue allocation would make release_record close descriptor 0. */
  ep->event_fd = -1;
  ep->ep_fd = -1;
  ep->usr_queue = queue_create(size);
  ep->usr_shadow_queue = queue_create(size);
  ep->stack_queue = queue_create(size);
  if (ep->usr_queue == NULL || ep->usr_shadow_queue == NULL || ep->stack_queue == NULL) {
    release_record(ep);
    FreeSocket(mctx, epsocket->id, 1);
    return fail(ENOMEM);
  }
  /* Non-blocking matters on both sides: the loop's write must not stall when the counter is
     saturated, and the waiter's read must not hang when the counter is already 0. */
  ep->event_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (ep->event_fd < 0) {
    /* errno is saved first because the close and free calls in the cleanup may overwrite it. */
    int err = errno;
    release_record(ep);
    FreeSocket(mctx, epsocket->id, 1);
    return -err;
  }
  ep->ep_fd = epoll_create(1);
  if (ep->ep_fd < 0) {
    int err = errno;
    release_record(ep);
    FreeSocket(mctx, epsocket->id, 1);
    return -err;
  }
  struct epoll_event kev = {.events = EPOLLIN, .data.fd = ep->event_fd};
  if (epoll_ctl(ep->ep_fd, EPOLL_CTL_ADD, ep->event_fd, &kev) != 0) {
    USTK_ERRLOG("[cpu:%d]epoll notify event_fd add failed.<epsocket->id:%d,epsocket:%p,ep:%p,evt_fd:%d,ep_fd:%d>\n",
                mctx->cpu, epsocket->id, (void *)epsocket, (void *)ep, ep->event_fd, ep->ep_fd);
    release_record(ep);
    FreeSocket(mctx, epsocket->id, 1);
    return -1;
  }
  EPOLL_INFO("[cpu:%d]epoll structure of size %d created.<epsocket->id:%d, epsocket:%p,ep:%p,evt_fd:%d,ep_fd:%d>\n",
             mctx->cpu, size, epsocket->id, (void *)epsocket, (void *)ep, ep->event_fd, ep->ep_fd);
  int id = epsocket->id;
  ustk->ep_map[id] = ep;
  /* ep_min and ep_max bound the ids FlushEpollEvents scans, so they must enclose every live epoll;
     empty slots in between are allowed. */
  if (id < ustk->ep_min) ustk->ep_min = id;
  if (id > ustk->ep_max) ustk->ep_max = id;
  epsocket->ep = ep;
  return id;
}

int ustk_epoll_create1(mctx_t mctx, int flags) {
  if (mctx == NULL) return fail(EINVAL);
  if (flags != 0 && flags != EPOLL_CLOEXEC) {
    USTK_ERRLOG("[CPU %d] Invalid flags for %s set!\n", mctx->cpu, "ustk_epoll_create1");
    return fail(EINVAL);
  }
  struct ustk_conf conf;
  if (ustk_getconf(&conf) != 0) return fail(EINVAL);
  /* With max_concurrency 10000, each of the three queues gets 30000 entries. */
  return ustk_epoll_create(mctx, 3 * conf.max_concurrency);
}

/* The epoll goes away with events still queued and sockets still registered: the events' pending marks would
 * otherwise never clear (the socket could take no such event again, and its id would never be handed out
 * again), and the registrations would feed whichever epoll gets this id next. */
static void forget_epoll(mctx_t mctx, struct ustk_manager *ustk, struct ustk_epoll *ep, int epid) {
  struct epoll_event_queue *queues[] = {ep->usr_queue, ep->usr_shadow_queue, ep->stack_queue};
  for (size_t i = 0; i < sizeof(queues) / sizeof(queues[0]); i++) {
    /* Popping everything clears the pending bit of each queued event on its socket. This has to
       happen while the queues still exist, hence before release_record. */
    while (queues[i]->num_events > 0) {
      struct epoll_event_entry e = queue_pop(queues[i]);
      struct ustk_socket_entry *s = GetSocket(mctx, e.sockid);
      if (s != NULL) s->events &= ~e.events;
    }
  }
  /* The whole socket table is scanned because an epoll keeps no list of the sockets registered
     with it; the link exists only as ep_id in each entry. */
  for (int i = 0; i < ustk->smap->size; i++) {
    struct ustk_socket_entry *s = &ustk->smap->entries[i];
    if (s->ep_id == epid && s->type != USTK_SOCK_EPOLL) {
      s->ep_id = -1;
      s->epoll = 0;
    }
  }
}

/* The order matters: forget_epoll still needs the queues, release_record then frees them, and only
   afterwards are the map slot and the socket's pointer cleared. The socket entry itself stays
   allocated. */
int CloseEpollSocket(mctx_t mctx, int epid) {
  struct ustk_manager *ustk = GetUSTKManager(mctx);
  if (ustk == NULL) return -1;
  struct ustk_socket_entry *s = GetSocket(mctx, epid);
  if (s == NULL) return -1;
  struct ustk_epoll *ep = s->type == USTK_SOCK_EPOLL ? s->ep : NULL;
  if (ep == NULL) return fail(EINVAL);
  forget_epoll(mctx, ustk, ep, epid);
  release_record(ep);
  if (ustk->ep_map != NULL) ustk->ep_map[epid] = NULL;
  s->ep = NULL;
  /* The range shrinks by one id at most and need not end on a live epoll. With epolls 3 and 7,
     closing 7 leaves 3 to 6, and the empty slots are skipped by the loop. Closing the only epoll,
     say 5, gives ep_max 4 with ep_min 5, an empty range that the next creation widens again. */
  if (epid == ustk->ep_max && epid > 0) ustk->ep_max--;
  if (epid == ustk->ep_min && epid < ustk->ep_max) ustk->ep_min = epid + 1;
  return 0;
}

/* ---- control ---- */

/* The epoll socket epid and the socket sockid of one ctl or wait call, or null with errno. */
static struct ustk_epoll *epoll_of(mctx_t mctx, int epid) {
  if (epid < 0 || epid >= CONFIG.max_concurrency) {
    USTK_ERRLOG("Epoll id %d out of range.\n", epid);
    errno = EBADF;
    return NULL;
  }
  struct ustk_socket_entry *eps = GetSocket(mctx, epid);
  if (eps == NULL) return NULL;
  if (eps->type == USTK_SOCK_UNUSED) {
    errno = EBADF;
    return NULL;
  }
  /* A live socket that is not an epoll gives EINVAL, whereas a free entry gives EBADF above. */
  if (eps->type != USTK_SOCK_EPOLL || eps->ep == NULL) {
    errno = EINVAL;
    return NULL;
  }
  return eps->ep;
}

static void set_registration(struct ustk_socket_entry *s, int epid, const struct ustk_epoll_event *event) {
  s->ep_id = epid;
  s->ep_data = event->data;
  /* Adding these two bits also keeps the mask nonzero even when the caller asks for no events.
     ustk_epoll_ctl and ustk_socket_epoll rely on that, as they read a mask of 0 as not registered. */
  s->epoll = event->events | EPOLLERR | EPOLLHUP;
}

int ustk_epoll_ctl(mctx_t mctx, int epid, int op, int sockid, struct ustk_epoll_event *event) {
  if (GetUSTKManager(mctx) == NULL) return -1;
  if (epid < 0 || epid >= CONFIG.max_concurrency) {
    USTK_ERRLOG("Epoll id %d out of range.\n", epid);
    return fail(EBADF);
  }
  if (sockid < 0 || sockid >= CONFIG.max_concurrency) {
    USTK_ERRLOG("Socket id %d out of range.\n", sockid);
    return fail(EBADF);
  }
  struct ustk_epoll *ep = epoll_of(mctx, epid);
  if (ep == NULL) return -1;
  if (event == NULL && op != USTK_EPOLL_CTL_DEL) return fail(EINVAL);
  struct ustk_socket_entry *s = GetSocket(mctx, sockid);
  if (s == NULL) return -1;
  /* A free entry has nothing to watch, and its registration would outlive it. */
  if (s->type == USTK_SOCK_UNUSED) return fail(EBADF);
  switch (op) {
    case USTK_EPOLL_CTL_ADD:
      /* The mask does not say which epoll holds the socket, so a socket can be registered with one
         epoll at a time; adding it to a second one also fails with EEXIST. */
      if (s->epoll != 0) return fail(EEXIST);
      set_registration(s, epid, event);
      EPOLL_INFO("[cpu%d]Adding socket %d(%p),type %d, ET: %u, IN: %u, OUT: %u to epoll %d(%p)\n", mctx->cpu, sockid,
                 (void *)s, s->type, (s->epoll & EPOLLET) ? 1U : 0U, (s->epoll & EPOLLIN) ? 1U : 0U,
                 (s->epoll & EPOLLOUT) ? 1U : 0U, epid, (void *)ep);
      /* Comes after set_registration because the pending check reads the new mask and copies the
         new user data into the entries it queues. */
      if (s->type == USTK_SOCK_STREAM) (void)RaisePendingStreamEvents(ep, s);
      return 0;
    case USTK_EPOLL_CTL_MOD:
      if (s->epoll == 0) return fail(ENOENT);
      set_registration(s, epid, event);
      return 0;
    case USTK_EPOLL_CTL_DEL:
      if (s->epoll == 0) return fail(ENOENT);
      /* Clearing the mask is enough to deregister: ustk_socket_epoll then returns null although
         ep_id keeps its value, and entries still queued fail the mask test in drain while the mask
         stays 0. */
      s->epoll = 0;
      return 0;
    default:
      return 0;
  }
}

/* ---- wait ---- */

static void sleep_for_events(struct ustk_epoll *ep, int timeout) {
  struct epoll_event kev[KERNEL_EVENTS_MAX];
  ep->blocking_wait_cnt++;
  /* Set before entering the kernel, so that the loop knows to write the eventfd. If the write
     lands between this store and epoll_wait, the counter stays nonzero and epoll_wait returns at
     once, so the wake-up is not lost. */
  __atomic_store_n(&ep->waiting, 1, __ATOMIC_SEQ_CST);
  int n = epoll_wait(ep->ep_fd, kev, KERNEL_EVENTS_MAX, timeout);
  for (int i = 0; i < n; i++) {
    if (kev[i].data.fd != ep->event_fd) continue;
    uint64_t value;
    /* One read returns the whole count and resets it to 0, so three writes by the loop are
       consumed together. Left unread, the eventfd would stay readable and end the next sleep
       immediately. */
    if (read(ep->event_fd, &value, sizeof(value)) < 0) {
      /* Nothing to take: another wake-up was read already. */
    }
    __atomic_store_n(&ep->waiting, 0, __ATOMIC_SEQ_CST);
  }
  /* A timeout or a signal ends the sleep as well; the loop must not keep writing for nobody. */
  __atomic_store_n(&ep->waiting, 0, __ATOMIC_SEQ_CST);
}

/* Takes the queue's entries into events until cnt reaches maxevents; the new count. */
static int drain(mctx_t mctx, struct ustk_epoll *ep, struct epoll_event_queue *q, struct ustk_epoll_event *events,
                 int cnt, int maxevents) {
  /* Entries beyond maxevents stay queued with their pending bits set: with 5 entries and room for
     3, the other 2 come out in the next wait. Stale entries are removed without using up room in
     the caller's array. */
  while (q->num_events > 0 && cnt < maxevents) {
    struct epoll_event_entry e = queue_pop(q);
    struct ustk_socket_entry *s = GetSocket(mctx, e.sockid);
    if (s == NULL) continue;
    /* An entry is delivered only if the socket is in use, its current mask still includes the
       event and the event is still marked pending, so a change made after queueing takes effect
       here. */
    if (s->type != USTK_SOCK_UNUSED && (s->epoll & e.events) && (s->events & e.events)) {
      events[cnt].events = e.events;
      events[cnt].data = e.data;
      cnt++;
      ep->returned_cnt++;
    } else {
      ep->invalidated_cnt++;
      EPOLL_INFO("Socket %d: event %s invalidated.\n", e.sockid, EventToString(e.events));
    }
    /* Cleared for delivered and stale entries alike; until then AddEpollEvent treats the same
       event as already queued. */
    s->events &= ~e.events;
  }
  return cnt;
}

int ustk_epoll_wait(mctx_t mctx, int epid, struct ustk_epoll_event *events, int maxevents, int timeout) {
  if (GetUSTKManager(mctx) == NULL) return -1;
  struct ustk_epoll *ep = epoll_of(mctx, epid);
  if (ep == NULL) return -1;
  if (events == NULL || maxevents <= 0) return fail(EINVAL);
  ep->wait_cnt++;
  /* The sleep does not look at the queues first. Events already in the user or shadow queue still
     end it, because FlushEpollEvents tests whether those queues hold anything, not whether
     something was just added. */
  if (timeout != 0) sleep_for_events(ep, timeout);
  int cnt = drain(mctx, ep, ep->usr_queue, events, 0, maxevents);
  /* The shadow queue only gets the room left over: with maxevents 10 and 7 user events, at most 3
     shadow events are returned, and the result is the combined count. */
  return drain(mctx, ep, ep->usr_shadow_queue, events, cnt, maxevents);
}

/* ---- the loop's part ---- */

void FlushEpollEvents(struct ustk_manager *ustk, uint32_t cur_ts) {
  if (ustk->ep_map == NULL) return;
  for (int i = ustk->ep_min; i <= ustk->ep_max; i++) {
    struct ustk_epoll *ep = ustk->ep_map[i];
    if (ep == NULL) continue;
    /* Moves entries only while the user queue has room, since queue_push does not check. What does
       not fit stays on the stack queue for a later pass, in order and with its pending bits
       untouched. */
    while (ep->stack_queue->num_events > 0 && ep->usr_queue->num_events < ep->usr_queue->size) {
      struct epoll_event_entry e = queue_pop(ep->stack_queue);
      queue_push(ep->usr_queue, &e);
    }
    /* Checked after the move so that events moved in this pass wake the waiter at once. While the
       waiter has not yet cleared waiting, further passes write again; the eventfd adds these up
       and one read takes them all. */
    if (__atomic_load_n(&ep->waiting, __ATOMIC_SEQ_CST) &&
        (ep->usr_queue->num_events > 0 || ep->usr_shadow_queue->num_events > 0)) {
      ustk->epoll_broadcast_cnt++;
      EPOLL_INFO("Broadcasting events. num: %d, cur_ts: %u, prev_ts: %u\n", ep->usr_queue->num_events, cur_ts,
                 ustk->last_epoll_ts);
      ustk->last_epoll_ts = cur_ts;
      ep->wakeup_cnt++;
      uint64_t one = 1;
      if (write(ep->event_fd, &one, sizeof(one)) < 0) {
        /* The counter is saturated: the waiter has a wake-up to read already. */
      }
    }
  }
}

/* ---- hooks of the TCP engine ---- */

struct ustk_epoll *ustk_socket_epoll(struct ustk_manager *ustk, const struct ustk_socket_entry *socket) {
  /* The mask is tested as well as ep_id because EPOLL_CTL_DEL clears only the mask. */
  if (ustk == NULL || ustk->ep_map == NULL || socket == NULL || socket->ep_id < 0 || socket->epoll == 0) return NULL;
  /* ep_id is used as an index into ep_map, so it is held below the size of the socket table first. */
  if (ustk->smap == NULL || socket->ep_id >= ustk->smap->size) return NULL;
  return ustk->ep_map[socket->ep_id];
}

/* The engine handles sockets as untyped pointers; these hooks cast them back to socket entries, so
   whatever is passed in must be one. */
static uint32_t engine_socket_mask(void *socket) { return ((const struct ustk_socket_entry *)socket)->epoll; }

/* Uses the stack queue, so the event reaches the application only after FlushEpollEvents has moved
   it to the user queue. A socket that no epoll watches drops the event silently. */
static void engine_add_event(struct ustk_manager *ustk, void *socket, uint32_t event) {
  struct ustk_socket_entry *s = socket;
  struct ustk_epoll *ep = ustk_socket_epoll(ustk, s);
  if (ep != NULL) (void)AddEpollEvent(ep, EVQ_STACK, s, event);
}

static void engine_describe_socket(void *socket, char *out, int out_size) {
  const struct ustk_socket_entry *s = socket;
/* Expands to five arguments in the order IN, OUT, ERR, RDHUP, ET, which must match the format
   string below; it is used once for the mask and once for the pending events. */
#define EV_BITS(m)                                                                                         \
  ((m) & EPOLLIN) != 0, ((m) & EPOLLOUT) != 0, ((m) & EPOLLERR) != 0, ((m) & EPOLLRDHUP) != 0, \
      ((m) & EPOLLET) != 0
  snprintf(out, (size_t)out_size,
           "Socket id: %d, type: %d, opts: %u\nepoll: %u (IN: %u, OUT: %u, ERR: %u, RDHUP: %u, ET: %u)\n"
           "events: %u (IN: %u, OUT: %u, ERR: %u, RDHUP: %u, ET: %u)\n",
           s->id, s->type, s->opts, s->epoll, EV_BITS(s->epoll), s->events, EV_BITS(s->events));
#undef EV_BITS
}

/* Reports the epoll's socket id through ep_fd, not the kernel descriptor in the record's field of
   the same name, and -1 when no epoll watches the socket. */
static void *engine_socket_epoll(struct ustk_manager *ustk, void *socket, int *ep_fd) {
  const struct ustk_socket_entry *s = socket;
  struct ustk_epoll *ep = ustk_socket_epoll(ustk, s);
  *ep_fd = ep != NULL ? s->ep_id : -1;
  return ep;
}

/* Plain assignments into the shared hook table, so calling this again just stores the same four
   functions. */
void ustk_epoll_attach_engine(void) {
  ustk_tcp_hooks.socket_epoll_mask = engine_socket_mask;
  ustk_tcp_hooks.add_epoll_event = engine_add_event;
  ustk_tcp_hooks.describe_socket = engine_describe_socket;
  ustk_tcp_hooks.socket_epoll = engine_socket_epoll;
}
