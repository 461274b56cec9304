/* The stack's socket API over the core's socket table and TCP engine. */
#include "network/tcpstack/api.h"

#include <arpa/inet.h>
#include <errno.h>
#include <pthread.h>
#include <rte_lcore.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

#include "network/tcpstack/config.h"
#include "network/tcpstack/eventpoll.h"
#include "network/tcpstack/flow.h"
#include "network/tcpstack/io_module.h"
#include "network/tcpstack/ip.h"
#include "network/tcpstack/log.h"
#include "network/tcpstack/lport.h"
#include "network/tcpstack/phbuf.h"
#include "network/tcpstack/socket.h"
#include "network/tcpstack/tcp_in.h"
#include "network/tcpstack/tcp_stream.h"
#include "network/tcpstack/tcp_zc_buffer.h"

#define SID(s) STREAM_ID_CORE(s), STREAM_ID_NUM(s)

struct ustk_manager *GetUSTKManager(mctx_t mctx) {
  if (mctx == NULL || mctx->cpu < 0 || mctx->cpu >= USTK_MAX_CPUS) {
    errno = EINVAL;
    return NULL;
  }
  struct thread_context *ctx = g_pctx[mctx->cpu];
  struct ustk_manager *ustk = g_ustk[mctx->cpu];
  if (ctx == NULL || (ctx->flags & USTK_CTX_DONE) || ustk == NULL || ustk->smap == NULL) {
    errno = EPERM;
    return NULL;
  }
  return ustk;
}

/* The checks every call on (mctx, sockid) starts with; free sockets pass only when allow_free is set. */
static struct ustk_socket_entry *lookup(mctx_t mctx, int sockid, struct ustk_manager **ustk_out, int allow_free) {
  struct ustk_manager *ustk = GetUSTKManager(mctx);
  if (ustk == NULL) return NULL;
  if (sockid < 0 || sockid >= CONFIG.max_concurrency) {
    USTK_ERRLOG("Socket id %d out of range.\n", sockid);
    errno = EBADF;
    return NULL;
  }
  struct ustk_socket_entry *s = GetSocket(mctx, sockid);
  if (s == NULL) return NULL;
  if (!allow_free && s->type == USTK_SOCK_UNUSED) {
    USTK_ERRLOG("Invalid socket id: %d\n", sockid);
    errno = EBADF;
    return NULL;
  }
  *ustk_out = ustk;
  return s;
}

static int fail(int err) {
  errno = err;
  return -1;
}

static int on_core_thread(const struct ustk_manager *ustk) {
  return ustk->ctx != NULL && pthread_equal(ustk->ctx->thread, pthread_self());
}

static int core_stopping(mctx_t mctx) {
  const struct thread_context *ctx = g_pctx[mctx->cpu];
  return ctx == NULL || (__atomic_load_n(&ctx->flags, __ATOMIC_ACQUIRE) & USTK_CTX_DONE) != 0;
}

/* ---- hand-over to the loop and events ---- */

static void wake(struct ustk_manager *ustk) { ustk->tcp->app_request = 1; }

static void hand_over_send(struct ustk_manager *ustk, struct tcp_stream *s) {
  struct tcp_snd_vars *sv = s->sndvar;
  if (!sv->on_send_list && !sv->on_sendq) {
    sv->on_sendq = 1;
    if (StreamEnqueue(ustk->tcp->sendq, s) != 0) sv->on_sendq = 0;
  }
  wake(ustk);
}

static uint32_t in_order_bytes(const struct tcp_stream *s) {
  const struct zsock_rcv_queue *q = s->rcvvar->rcvq;
  return q != NULL ? (uint32_t)q->merged_len : 0;
}

/* After a read: the window reopens, and a window that was advertised closed is announced once it can take a
 * full segment again. */
static void window_update(struct ustk_manager *ustk, struct tcp_stream *s) {
  struct tcp_rcv_vars *rv = s->rcvvar;
  const struct zsock_rcv_queue *q = rv->rcvq;
  if (q == NULL) return;
  rv->rcv_wnd = q->merged_len >= q->size ? 0 : (uint32_t)(q->size - q->merged_len);
  if (s->need_wnd_adv && rv->rcv_wnd > s->sndvar->eff_mss) {
    s->need_wnd_adv = 0;
    if (!s->sndvar->on_ackq) {
      s->sndvar->on_ackq = 1;
      if (StreamEnqueue(ustk->tcp->ackq, s) != 0) s->sndvar->on_ackq = 0;
    }
    wake(ustk);
  }
}

/* Level-triggered registrations see still-true conditions again after a call, on the shadow queue of the
 * socket's epoll. */
static int level_triggered(const struct ustk_socket_entry *sock) {
  return sock->epoll != 0 && !(sock->epoll & EPOLLET);
}

static void add_event(struct ustk_manager *ustk, struct ustk_socket_entry *sock, uint32_t event) {
  struct ustk_epoll *ep = ustk_socket_epoll(ustk, sock);
  if (ep != NULL) (void)AddEpollEvent(ep, EVQ_USER_SHADOW, sock, event);
}

static void rearm_read(struct ustk_manager *ustk, struct ustk_socket_entry *sock, struct tcp_stream *s) {
  if (level_triggered(sock) && (sock->epoll & EPOLLIN) && in_order_bytes(s) > 0) add_event(ustk, sock, EPOLLIN);
  if (s->state == TCP_ST_CLOSE_WAIT && in_order_bytes(s) == 0 && sock->epoll != 0) {
    if (sock->epoll & EPOLLHUP) {
      add_event(ustk, sock, EPOLLHUP);
    } else if (sock->epoll & EPOLLRDHUP) {
      add_event(ustk, sock, EPOLLRDHUP);
    } else {
      add_event(ustk, sock, EPOLLIN);
    }
  }
}

static void rearm_write(struct ustk_manager *ustk, struct ustk_socket_entry *sock, struct tcp_stream *s) {
  if (level_triggered(sock) && (sock->epoll & EPOLLOUT) && s->sndvar->snd_wnd > 0) add_event(ustk, sock, EPOLLOUT);
}

/* ---- socket, bind, listen ---- */

int ustk_socket(mctx_t mctx, int domain, int type, int protocol) {
  (void)protocol;
  if (GetUSTKManager(mctx) == NULL) return -1;
  if (domain != AF_INET) return fail(EAFNOSUPPORT);
  if (type != SOCK_STREAM && type != USTK_SOCK_STREAM_ZC) return fail(EINVAL);
  struct ustk_socket_entry *s = AllocateSocket(mctx, USTK_SOCK_STREAM, 1);
  if (s == NULL) return fail(ENFILE);
  if (type == USTK_SOCK_STREAM_ZC) s->opts |= USTK_SOCK_ZEROCOPY;
  return s->id;
}

static struct listen_ctx *registered_listener(struct ustk_manager *ustk, uint32_t addr, uint16_t port) {
  struct phtcp_listener_key key;
  phtcp_listener_key_make(&key, addr, port);
  return phtcp_flow_lookup_listener(ustk, &key);
}

int ustk_bind(mctx_t mctx, int sockid, const struct sockaddr *addr, socklen_t addrlen) {
  struct ustk_manager *ustk;
  struct ustk_socket_entry *s = lookup(mctx, sockid, &ustk, 0);
  if (s == NULL) return -1;
  if (s->type != USTK_SOCK_STREAM && s->type != USTK_SOCK_LISTENER) {
    USTK_ERRLOG("Not a stream socket id: %d\n", sockid);
    return fail(ENOTSOCK);
  }
  if (addr == NULL) {
    USTK_ERRLOG("Socket %d: empty address!\n", sockid);
    return fail(EINVAL);
  }
  if (s->opts & USTK_SOCK_BOUND) {
    USTK_ERRLOG("Socket %d: adress already bind for this socket.\n", sockid);
    return fail(EINVAL);
  }
  if (addr->sa_family != AF_INET || addrlen < sizeof(struct sockaddr_in)) {
    USTK_ERRLOG("Socket %d: invalid argument!\n", sockid);
    return fail(EINVAL);
  }
  struct sockaddr_in in;
  memcpy(&in, addr, sizeof(in));
  if (registered_listener(ustk, in.sin_addr.s_addr, in.sin_port) != NULL) return fail(EADDRINUSE);
  s->saddr.sin_family = AF_INET;
  s->saddr.sin_addr = in.sin_addr;
  s->saddr.sin_port = in.sin_port;
  s->opts |= USTK_SOCK_BOUND;
  return 0;
}

static void free_listen_ctx(struct listen_ctx *l) {
  DestroyStreamQueue(l->acceptq);
  pthread_cond_destroy(&l->accept_cond);
  pthread_mutex_destroy(&l->accept_lock);
  free(l);
}

int ustk_listen(mctx_t mctx, int sockid, int backlog) {
  struct ustk_manager *ustk;
  struct ustk_socket_entry *s = lookup(mctx, sockid, &ustk, 0);
  if (s == NULL) return -1;
  if (s->type != USTK_SOCK_STREAM && s->type != USTK_SOCK_LISTENER) {
    USTK_ERRLOG("Not a listening socket. id: %d\n", sockid);
    return fail(ENOTSOCK);
  }
  /* A socket that carries a connection cannot listen as well. */
  if (s->type == USTK_SOCK_STREAM && s->stream != NULL) return fail(EINVAL);
  if (backlog <= 0 || backlog > CONFIG.max_concurrency) return fail(EINVAL);
  uint32_t addr = s->saddr.sin_addr.s_addr;
  uint16_t port = s->saddr.sin_port;
  if (registered_listener(ustk, addr, port) != NULL) return fail(EADDRINUSE);

  struct listen_ctx *l = calloc(1, sizeof(*l));
  if (l == NULL) return fail(ENOMEM);
  if (pthread_cond_init(&l->accept_cond, NULL) != 0) {
    fprintf(stderr, "pthread_cond_init of ctx->accept_cond\n");
    free(l);
    return -1;
  }
  if (pthread_mutex_init(&l->accept_lock, NULL) != 0) {
    fprintf(stderr, "pthread_mutex_init of ctx->accept_lock\n");
    pthread_cond_destroy(&l->accept_cond);
    free(l);
    return -1;
  }
  l->acceptq = CreateStreamQueue(backlog);
  if (l->acceptq == NULL) {
    free_listen_ctx(l);
    return fail(ENOMEM);
  }
  l->sockid = sockid;
  l->socket = s;
  l->backlog = backlog;
  l->bound_addr = addr;
  l->bound_port = port;
  struct phtcp_listener_key key;
  phtcp_listener_key_make(&key, addr, port);
  if (phtcp_flow_insert_listener(ustk, &key, l) < 0) {
    free_listen_ctx(l);
    return fail(ENOMEM);
  }
  s->type = USTK_SOCK_LISTENER;
  s->listener = l;
  USTK_NOTICELOG("cpu:%u; socket %d listen ok(socket:%p).\n", (unsigned)mctx->cpu, sockid, (void *)s);
  return 0;
}

/* ---- accept ---- */

/* A stream the loop released while it waited in the accept queue is destroyed now. */
static struct tcp_stream *next_accepted(struct ustk_manager *ustk, struct listen_ctx *l) {
  struct tcp_stream *st;
  while ((st = StreamDequeue(l->acceptq)) != NULL) {
    st->on_acceptq = 0;
    if (!st->destroy_pending) return st;
    st->destroy_pending = 0;
    DestroyTCPStream(ustk, st);
  }
  return NULL;
}

static void fill_addr(struct sockaddr *addr, socklen_t *addrlen, const struct sockaddr_in *in) {
  socklen_t n = *addrlen < sizeof(*in) ? *addrlen : (socklen_t)sizeof(*in);
  memcpy(addr, in, n);
  *addrlen = sizeof(*in);
}

static struct tcp_stream *wait_accept(mctx_t mctx, struct ustk_manager *ustk, struct listen_ctx *l) {
  struct tcp_stream *st;
  if (on_core_thread(ustk)) {
    /* Nobody else runs this core's loop: run it until a connection completes. */
    while ((st = next_accepted(ustk, l)) == NULL) {
      if (core_stopping(mctx)) return NULL;
      (void)phtcp_run_stack(mctx);
    }
    return st;
  }
  pthread_mutex_lock(&l->accept_lock);
  while ((st = next_accepted(ustk, l)) == NULL && !core_stopping(mctx)) {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    ts.tv_nsec += 100 * 1000 * 1000;
    if (ts.tv_nsec >= 1000000000L) {
      ts.tv_sec++;
      ts.tv_nsec -= 1000000000L;
    }
    (void)pthread_cond_timedwait(&l->accept_cond, &l->accept_lock, &ts);
  }
  pthread_mutex_unlock(&l->accept_lock);
  return st;
}

int ustk_accept(mctx_t mctx, int sockid, struct sockaddr *addr, socklen_t *addrlen) {
  struct ustk_manager *ustk;
  struct ustk_socket_entry *ls = lookup(mctx, sockid, &ustk, 1);
  if (ls == NULL) return -1;
  if (ls->type != USTK_SOCK_LISTENER || ls->listener == NULL) return fail(EINVAL);
  struct listen_ctx *l = ls->listener;
  struct tcp_stream *st = next_accepted(ustk, l);
  if (st == NULL) {
    if (ls->opts & USTK_SOCK_NONBLOCK) return fail(EAGAIN);
    st = wait_accept(mctx, ustk, l);
    if (st == NULL) return fail(EINTR);
  }
  struct ustk_socket_entry *s = st->socket;
  if (s == NULL) {
    s = AllocateSocket(mctx, USTK_SOCK_STREAM, 1);
    if (s == NULL) {
      USTK_ERRLOG("Failed to create new socket!\n");
      /* The peer's connection has no socket to live in: reset it rather than leave it behind. */
      if (st->state == TCP_ST_CLOSED) {
        (void)StreamEnqueue(ustk->tcp->destroyq, st);
      } else if (!st->sndvar->on_resetq) {
        st->sndvar->on_resetq = 1;
        if (StreamEnqueue(ustk->tcp->resetq, st) != 0) st->sndvar->on_resetq = 0;
      }
      wake(ustk);
      return fail(ENFILE);
    }
    s->opts |= USTK_SOCK_NONBLOCK | (ls->opts & USTK_SOCK_ZEROCOPY);
    s->stream = st;
    st->socket = s;
    s->saddr.sin_family = AF_INET;
    s->saddr.sin_port = st->dport;
    s->saddr.sin_addr.s_addr = st->daddr;
  }
  if (level_triggered(ls) && !StreamQueueIsEmpty(l->acceptq)) add_event(ustk, ls, EPOLLIN);
  char text[INET_ADDRSTRLEN] = "";
  inet_ntop(AF_INET, &st->daddr, text, sizeof(text));
  USTK_NOTICELOG("[cpu:%u,q:%u]stream: %u:%u accepted client socket id %d<%p> sock type:%d, accepted client info: "
                 "addr:%s, port:%d, stream state:%u.\n",
                 (unsigned)mctx->cpu, (unsigned)(st->tx_queue >= 0 ? st->tx_queue : 0), SID(st), s->id, (void *)s,
                 s->type, text, ntohs(st->dport), st->state);
  if (addr != NULL && addrlen != NULL) fill_addr(addr, addrlen, &s->saddr);
  return s->id;
}

/* ---- connect ---- */

static int connect_result(const struct ustk_socket_entry *sock, int sockid) {
  const struct tcp_stream *st = sock->stream;
  uint8_t reason = st != NULL ? st->close_reason : sock->gone_reason;
  if (reason == TCP_RESET) return fail(ECONNRESET);
  if (reason == TCP_CONN_FAIL || reason == TCP_CONN_LOST || reason == TCP_TIMEDOUT) return fail(ETIMEDOUT);
  /* A peer may send its FIN right behind the handshake: the connection was still made. */
  if (st != NULL && reason == TCP_NOT_CLOSED && (st->state == TCP_ST_ESTABLISHED || st->state == TCP_ST_CLOSE_WAIT)) {
    return 0;
  }
  USTK_ERRLOG("Socket %d: weird state %s\n", sockid, st != NULL ? TCPStateToString(st) : "(released)");
  return fail(ENOSYS);
}

static int still_connecting(const struct ustk_socket_entry *sock) {
  const struct tcp_stream *st = __atomic_load_n(&sock->stream, __ATOMIC_ACQUIRE);
  return st != NULL && __atomic_load_n(&st->state, __ATOMIC_ACQUIRE) == TCP_ST_SYN_SENT && st->close_reason == 0;
}

static int wait_connect(mctx_t mctx, struct ustk_manager *ustk, struct ustk_socket_entry *sock, int sockid) {
  int own = on_core_thread(ustk);
  while (still_connecting(sock)) {
    if (core_stopping(mctx)) return fail(EINTR);
    if (own) {
      (void)phtcp_run_stack(mctx);
    } else {
      usleep(1000);
    }
  }
  return connect_result(sock, sockid);
}

static uint32_t port_address(int ifindex) {
  for (int i = 0; i < CONFIG.eths_num; i++) {
    if (CONFIG.eths[i].ifindex == ifindex) return CONFIG.eths[i].ip_addr;
  }
  return 0;
}

int ustk_connect(mctx_t mctx, int sockid, const struct sockaddr *addr, socklen_t addrlen) {
  struct ustk_manager *ustk;
  struct ustk_socket_entry *sock = lookup(mctx, sockid, &ustk, 0);
  if (sock == NULL) return -1;
  if (sock->type != USTK_SOCK_STREAM) {
    USTK_ERRLOG("Not an end socket. id: %d\n", sockid);
    return fail(ENOTSOCK);
  }
  if (addr == NULL) {
    USTK_ERRLOG("Socket %d: empty address!\n", sockid);
    return fail(EFAULT);
  }
  if (addr->sa_family != AF_INET || addrlen < sizeof(struct sockaddr_in)) {
    USTK_ERRLOG("Socket %d: invalid argument!\n", sockid);
    return fail(EAFNOSUPPORT);
  }
  if (sock->stream != NULL) {
    USTK_ERRLOG("Socket %d: stream already exist!\n", sockid);
    return fail(sock->stream->state < TCP_ST_ESTABLISHED ? EALREADY : EISCONN);
  }
  if (mctx->queue_cnt == 0 || mctx->queues == NULL) return fail(EINVAL);
  struct sockaddr_in to;
  memcpy(&to, addr, sizeof(to));
  uint32_t daddr = to.sin_addr.s_addr;
  uint16_t dport = to.sin_port;
  int queue = mctx->queues[mctx->used_idx < mctx->queue_cnt ? mctx->used_idx : 0];

  struct tcp_stream *st;
  if ((sock->opts & USTK_SOCK_BOUND) && sock->saddr.sin_port != 0 && sock->saddr.sin_addr.s_addr != 0) {
    uint32_t saddr = sock->saddr.sin_addr.s_addr;
    uint16_t sport = sock->saddr.sin_port;
    if (!check_ephemeral_port(ustk, saddr, daddr, ntohs(sport), ntohs(dport), queue, CONFIG.s_hash)) {
      return fail(EADDRINUSE);
    }
    st = CreateTCPStream(ustk, sock, USTK_SOCK_STREAM, saddr, sport, daddr, dport);
    if (st == NULL) {
      USTK_ERRLOG("Socket %d: failed to create tcp_stream!\n", sockid);
      return fail(ENOMEM);
    }
  } else {
    uint8_t via_gw = 0;
    uint32_t gateway = 0;
    int nif = GetOutputInterface(daddr, 0, &via_gw, &gateway);
    if (nif < 0) return fail(EINVAL);
    uint32_t saddr = port_address(nif);
    int port = get_ephemeral_port(ustk, saddr, daddr, ntohs(dport), queue, CONFIG.s_hash);
    if (port <= 0) {
      USTK_ERRLOG("failed to get saddr for daddr:0x%x\n", ntohl(daddr));
      return fail(EBUSY);
    }
    st = CreateTCPStream(ustk, sock, USTK_SOCK_STREAM, saddr, htons((uint16_t)port), daddr, dport);
    if (st == NULL) {
      put_ephemeral_port(ustk, (uint16_t)port);
      USTK_ERRLOG("Socket %d: failed to create tcp_stream!\n", sockid);
      return fail(ENOMEM);
    }
    sock->opts |= USTK_SOCK_BOUND;
    sock->saddr.sin_family = AF_INET;
    sock->saddr.sin_port = htons((uint16_t)port);
    sock->saddr.sin_addr.s_addr = saddr;
    st->is_bound_addr = 1;
  }
  sock->stream = st;
  sock->gone_reason = TCP_NOT_CLOSED;

  struct tcp_snd_vars *sv = st->sndvar;
  st->tx_queue = queue;
  st->route.tx_queue = (uint16_t)queue;
  sv->cwnd = 1;
  sv->ssthresh = 10U * sv->mss;
  st->state = TCP_ST_SYN_SENT;
  USTK_NOTICELOG("stream: %u:%u: (STATE: TCP_ST_SYN_SENT),(CURR QUEUE: %d, mctx->used_idx:%d, total q cnt:%d),cpu %u\n",
                 SID(st), queue, mctx->used_idx, mctx->queue_cnt, (unsigned)mctx->cpu);
  sv->on_connectq = 1;
  if (StreamEnqueue(ustk->tcp->connectq, st) != 0) {
    USTK_ERRLOG("Socket %d: failed to enqueue to conenct queue!\n", sockid);
    sv->on_connectq = 0;
    st->socket = NULL;
    sock->stream = NULL;
    (void)StreamEnqueue(ustk->tcp->destroyq, st);
    wake(ustk);
    return fail(EBUSY);
  }
  wake(ustk);
  mctx->used_idx = mctx->queue_cnt < 2 ? 0 : (uint16_t)((mctx->used_idx + 1) % mctx->queue_cnt);

  if (sock->opts & USTK_SOCK_NONBLOCK) return fail(EINPROGRESS);
  return wait_connect(mctx, ustk, sock, sockid);
}

/* ---- close ---- */

/* Connections that completed but were never accepted go with their listener. */
static void drop_unaccepted(struct ustk_manager *ustk, struct listen_ctx *l) {
  struct tcp_stream *st;
  while ((st = StreamDequeue(l->acceptq)) != NULL) {
    st->on_acceptq = 0;
    if (st->destroy_pending) {
      st->destroy_pending = 0;
      DestroyTCPStream(ustk, st);
    } else if (st->state == TCP_ST_CLOSED) {
      DestroyTCPStream(ustk, st);
    } else if (!st->sndvar->on_resetq) {
      st->sndvar->on_resetq = 1;
      if (StreamEnqueue(ustk->tcp->resetq, st) != 0) st->sndvar->on_resetq = 0;
    }
  }
  wake(ustk);
}

static int close_listener(struct ustk_manager *ustk, struct ustk_socket_entry *s) {
  struct listen_ctx *l = s->listener;
  if (l == NULL) return fail(EINVAL);
  struct phtcp_listener_key key;
  phtcp_listener_key_make(&key, l->bound_addr, l->bound_port);
  (void)phtcp_flow_remove_listener(ustk, &key);
  drop_unaccepted(ustk, l);
  pthread_mutex_lock(&l->accept_lock);
  pthread_cond_signal(&l->accept_cond);
  pthread_mutex_unlock(&l->accept_lock);
  s->listener = NULL;
  free_listen_ctx(l);
  return 0;
}

static int close_stream_socket(struct ustk_manager *ustk, struct ustk_socket_entry *s, int sockid) {
  struct tcp_stream *st = s->stream;
  if (st == NULL) {
    USTK_ERRLOG("Socket %d: stream does not exist.\n", sockid);
    return fail(ENOTCONN);
  }
  if (st->closed) {
    USTK_ERRLOG("Socket %d (Stream %u:%u): already closed stream\n", sockid, SID(st));
    return 0;
  }
  st->closed = 1;
  st->socket = NULL;
  s->stream = NULL;
  struct tcp_core *tc = ustk->tcp;
  switch (st->state) {
    case TCP_ST_CLOSED:
      (void)StreamEnqueue(tc->destroyq, st);
      wake(ustk);
      return 0;
    case TCP_ST_SYN_SENT:
      /* It ends on its own: a SYN/ACK that finds no socket is reset, or the SYN retries run out. */
      return -1;
    case TCP_ST_ESTABLISHED:
    case TCP_ST_CLOSE_WAIT:
      st->sndvar->on_closeq = 1;
      if (StreamEnqueue(tc->closeq, st) != 0) {
        USTK_ERRLOG("(NEVER HAPPEN) Failed to enqueue the stream to close.\n");
        st->sndvar->on_closeq = 0;
        return fail(EAGAIN);
      }
      wake(ustk);
      return 0;
    default:
      USTK_ERRLOG("stream: %u:%u at state %s\n", SID(st), TCPStateToString(st));
      return fail(EBADF);
  }
}

int ustk_close(mctx_t mctx, int sockid) {
  struct ustk_manager *ustk;
  struct ustk_socket_entry *s = lookup(mctx, sockid, &ustk, 0);
  if (s == NULL) return -1;
  int rc;
  switch (s->type) {
    case USTK_SOCK_LISTENER:
      rc = close_listener(ustk, s);
      break;
    case USTK_SOCK_STREAM:
      rc = close_stream_socket(ustk, s, sockid);
      break;
    case USTK_SOCK_EPOLL:
      rc = CloseEpollSocket(mctx, sockid);
      break;
    default:
      rc = fail(EINVAL);
      break;
  }
  int saved = errno;
  FreeSocket(mctx, sockid, 1);
  errno = saved;
  return rc;
}

void ustk_close_remaining_sockets(mctx_t mctx) {
  struct ustk_manager *ustk = GetUSTKManager(mctx);
  if (ustk == NULL) return;
  for (int i = 0; i < ustk->smap->size; i++) {
    struct ustk_socket_entry *s = &ustk->smap->entries[i];
    if (s->type == USTK_SOCK_STREAM) {
      USTK_ERRLOG("Closing remaining socket %d (%s)\n", i, s->stream != NULL ? TCPStateToString(s->stream) : "none");
      (void)ustk_close(mctx, i);
    } else if (s->type == USTK_SOCK_LISTENER || s->type == USTK_SOCK_EPOLL) {
      (void)ustk_close(mctx, i);
    }
  }
}

/* ---- reads ---- */

static void log_bad_context(mctx_t mctx) {
  if (mctx != NULL) {
    USTK_ERRLOG("ustk manager is null.<cpu:%d, q:%p,used_idx:%d, max queue:%d>\n", mctx->cpu, (void *)mctx->queues,
                mctx->used_idx, mctx->queue_cnt);
  }
}

/* The checks shared by recv and readv: the stream socket's stream, or null with errno set. recv refuses
 * zero-copy sockets, which are read by handing buffers over. */
static struct tcp_stream *reader_checks(mctx_t mctx, int sockid, struct ustk_manager **ustk,
                                        struct ustk_socket_entry **sock, int copy_only) {
  if (GetUSTKManager(mctx) == NULL) {
    log_bad_context(mctx);
    return NULL;
  }
  struct ustk_socket_entry *s = lookup(mctx, sockid, ustk, 0);
  if (s == NULL) return NULL;
  *sock = s;
  if (copy_only && s->type == USTK_SOCK_STREAM && (s->opts & USTK_SOCK_ZEROCOPY)) {
    USTK_ERRLOG("Please use callback model with zerocopy socket\n");
    errno = EOPNOTSUPP;
    return NULL;
  }
  if (s->type != USTK_SOCK_STREAM) {
    USTK_ERRLOG("Not an end socket. id: %d\n", sockid);
    errno = ENOTSOCK;
    return NULL;
  }
  struct tcp_stream *st = s->stream;
  if (st == NULL || st->state < TCP_ST_ESTABLISHED || st->state > TCP_ST_CLOSE_WAIT) {
    USTK_ERRLOG("socket's<%p> stream<%p> state<%u> is error.\n", (void *)s, (void *)st,
                st != NULL ? st->state : 0U);
    errno = ENOTCONN;
    return NULL;
  }
  return st;
}

/* Copies len in-order bytes without taking them. */
static void peek_bytes(const struct zsock_rcv_queue *q, uint8_t *buf, uint32_t len) {
  uint32_t done = 0;
  const struct tcp_rcv_seg *seg;
  TAILQ_FOREACH(seg, &q->merged_list, link) {
    if (done >= len) break;
    uint32_t m = seg->len < len - done ? seg->len : len - done;
    memcpy(buf + done, seg->data, m);
    done += m;
  }
}

ssize_t ustk_recv(mctx_t mctx, int sockid, char *buf, size_t len, int flags) {
  struct ustk_manager *ustk;
  struct ustk_socket_entry *s;
  struct tcp_stream *st = reader_checks(mctx, sockid, &ustk, &s, 1);
  if (st == NULL) return -1;
  uint32_t avail = in_order_bytes(st);
  if (st->state == TCP_ST_CLOSE_WAIT) {
    errno = ECONNRESET;
    if (avail == 0) {
      rearm_read(ustk, s, st);
      return 0;
    }
  }
  if ((s->opts & USTK_SOCK_NONBLOCK) && avail == 0) return fail(EAGAIN);
  if (buf == NULL && len > 0) return fail(EFAULT);
  int want = len > INT32_MAX ? INT32_MAX : (int)len;
  int ret;
  if (flags == 0) {
    ret = avail == 0 ? -2 : dequeue_tcp_seg_copy(st->rcvvar->rcvq, (uint8_t *)buf, want);
    if (ret < 0) return fail(EAGAIN);
    window_update(ustk, st);
  } else if (flags == MSG_PEEK) {
    if (avail < (uint32_t)want || want == 0) return fail(EAGAIN);
    peek_bytes(st->rcvvar->rcvq, (uint8_t *)buf, (uint32_t)want);
    ret = want;
  } else {
    return fail(EINVAL);
  }
  rearm_read(ustk, s, st);
  if (ret == 0) return fail(EAGAIN);
  return ret;
}

static int readv_zero_copy(struct ustk_manager *ustk, struct tcp_stream *st, const struct iovec *iov, int iovcnt) {
  int n = dequeue_tcp_seg_iov(st->rcvvar->rcvq, (struct iovec *)iov, iovcnt);
  if (n <= 0) return fail(EAGAIN);
  window_update(ustk, st);
  return n;
}

int ustk_readv(mctx_t mctx, int sockid, const struct iovec *iov, int iovcnt) {
  struct ustk_manager *ustk;
  struct ustk_socket_entry *s;
  struct tcp_stream *st = reader_checks(mctx, sockid, &ustk, &s, 0);
  if (st == NULL) return -1;
  if (st->close_reason != TCP_NOT_CLOSED) {
    USTK_ERRLOG("tcp stream<%p> is somehow closed.\n", (void *)st);
    return fail(ENOTCONN);
  }
  if (iov == NULL || iovcnt <= 0) return fail(EINVAL);
  if (st->rcvvar->rcvq == NULL) {
    if (st->state == TCP_ST_CLOSE_WAIT && !(s->opts & USTK_SOCK_ZEROCOPY)) {
      errno = ENOTCONN;
      return 0;
    }
    return fail(EAGAIN);
  }
  if (s->opts & USTK_SOCK_ZEROCOPY) return readv_zero_copy(ustk, st, iov, iovcnt);

  if (st->state == TCP_ST_CLOSE_WAIT) {
    errno = ENOTCONN;
    if (in_order_bytes(st) == 0) {
      rearm_read(ustk, s, st);
      return 0;
    }
  }
  if ((s->opts & USTK_SOCK_NONBLOCK) && in_order_bytes(st) == 0) return fail(EAGAIN);
  int64_t total = 0;
  for (int i = 0; i < iovcnt; i++) {
    if (iov[i].iov_len == 0) continue;
    if (iov[i].iov_base == NULL) break;
    int want = iov[i].iov_len > INT32_MAX ? INT32_MAX : (int)iov[i].iov_len;
    int got = dequeue_tcp_seg_copy(st->rcvvar->rcvq, iov[i].iov_base, want);
    if (got <= 0) break;
    total += got;
    window_update(ustk, st);
    if (got < want || total >= INT32_MAX) break;
  }
  rearm_read(ustk, s, st);
  if (total == 0) return fail(EAGAIN);
  return (int)total;
}

/* ---- writes ---- */

static uint32_t segment_max(const struct tcp_stream *st) {
  return st->sndvar->tso ? st->sndvar->seg_limit : st->sndvar->eff_mss;
}

static struct tcp_stream *writable_stream(struct ustk_socket_entry *s, int sockid) {
  if (s->type != USTK_SOCK_STREAM) {
    USTK_ERRLOG("Not an end socket. id: %d\n", sockid);
    errno = ENOTSOCK;
    return NULL;
  }
  struct tcp_stream *st = s->stream;
  if (st == NULL || (st->state != TCP_ST_ESTABLISHED && st->state != TCP_ST_CLOSE_WAIT) ||
      st->close_reason != TCP_NOT_CLOSED || st->sndvar->sndq == NULL) {
    errno = ENOTCONN;
    return NULL;
  }
  return st;
}

static void note_full(const struct tcp_stream *st) {
  if (st->sndvar->snd_wnd == 0) {
    USTK_NOTICELOG("stream: %u:%u Sending buffer became full!! snd_wnd: %u\n", SID(st), st->sndvar->snd_wnd);
  }
}

ssize_t ustk_write(mctx_t mctx, int sockid, const char *buf, size_t len) {
  struct ustk_manager *ustk;
  struct ustk_socket_entry *s = lookup(mctx, sockid, &ustk, 0);
  if (s == NULL) return -1;
  if (s->type == USTK_SOCK_STREAM && (s->opts & USTK_SOCK_ZEROCOPY)) {
    USTK_ERRLOG("Please use callback model with zerocopy sockets\n");
    return fail(EOPNOTSUPP);
  }
  struct tcp_stream *st = writable_stream(s, sockid);
  if (st == NULL) return -1;
  if (len == 0) return (s->opts & USTK_SOCK_NONBLOCK) ? fail(EAGAIN) : 0;
  if (buf == NULL) return fail(EFAULT);
  struct tcp_snd_vars *sv = st->sndvar;
  struct zsock_snd_queue *q = sv->sndq;
  sv->snd_wnd = zsock_snd_free_space(q);
  uint32_t n = len < sv->snd_wnd ? (uint32_t)len : sv->snd_wnd;
  int ret = n == 0 ? 0 : queue_snd_buf_merge_copy(q, (const uint8_t *)buf, n, 0, 1, segment_max(st));
  sv->snd_wnd = zsock_snd_free_space(q);
  if (ret <= 0) {
    rearm_write(ustk, s, st);
    return fail(EAGAIN);
  }
  note_full(st);
  hand_over_send(ustk, st);
  rearm_write(ustk, s, st);
  return ret;
}

static int writev_zero_copy(struct ustk_manager *ustk, struct tcp_stream *st, const struct iovec *iov,
                            int iovcnt) {
  struct tcp_snd_vars *sv = st->sndvar;
  struct zsock_snd_queue *q = sv->sndq;
  if (check_backlog_queue(q, sv->seg_limit) != 0 || !TAILQ_EMPTY(&q->backlog_list)) {
    q->stats.tx_from_backlog++;
    return fail(EAGAIN);
  }
  int taken = 0;
  for (int i = 0; i < iovcnt; i++) {
    if (iov[i].iov_base == NULL || iov[i].iov_len == 0) break;
    int kind = is_phbuf_mem(iov[i].iov_base, iov[i].iov_len) ? SEG_PHBUF : SEG_EXTERN;
    int rc = queue_snd_buf(q, iov[i].iov_base, iov[i].iov_len, segment_max(st), kind);
    if (rc == 0) {
      taken++;
      continue;
    }
    q->stats.tx_outstanding++;
    if (rc == -2) taken++; /* the rest waits in the backlog entry */
    break;
  }
  sv->snd_wnd = zsock_snd_free_space(q);
  if (taken == 0) return fail(EAGAIN);
  hand_over_send(ustk, st);
  return taken;
}

int ustk_writev(mctx_t mctx, int sockid, const struct iovec *iov, int iovcnt) {
  struct ustk_manager *ustk;
  struct ustk_socket_entry *s = lookup(mctx, sockid, &ustk, 0);
  if (s == NULL) return -1;
  struct tcp_stream *st = writable_stream(s, sockid);
  if (st == NULL) return -1;
  if (iov == NULL || iovcnt <= 0) return fail(EINVAL);
  if (s->opts & USTK_SOCK_ZEROCOPY) return writev_zero_copy(ustk, st, iov, iovcnt);

  struct tcp_snd_vars *sv = st->sndvar;
  struct zsock_snd_queue *q = sv->sndq;
  int64_t total = 0;
  for (int i = 0; i < iovcnt; i++) {
    if (iov[i].iov_len == 0) continue;
    if (iov[i].iov_base == NULL) break;
    sv->snd_wnd = zsock_snd_free_space(q);
    if (sv->snd_wnd == 0) break;
    uint32_t want = iov[i].iov_len < sv->snd_wnd ? (uint32_t)iov[i].iov_len : sv->snd_wnd;
    int got = queue_snd_buf_merge_copy(q, iov[i].iov_base, want, i, iovcnt, segment_max(st));
    if (got > 0) total += got;
    sv->snd_wnd = zsock_snd_free_space(q);
    note_full(st);
    if (got < 0 || (size_t)got < iov[i].iov_len || total >= INT32_MAX) break;
  }
  if (total == 0) {
    rearm_write(ustk, s, st);
    return (s->opts & USTK_SOCK_NONBLOCK) ? fail(EAGAIN) : 0;
  }
  hand_over_send(ustk, st);
  rearm_write(ustk, s, st);
  return (int)total;
}

/* ---- state, names and options ---- */

static int is_connected(const struct ustk_socket_entry *s) {
  return s->stream != NULL && s->stream->state == TCP_ST_ESTABLISHED;
}

int ustk_sock_is_connected(mctx_t mctx, int sockid) {
  struct ustk_manager *ustk;
  struct ustk_socket_entry *s = lookup(mctx, sockid, &ustk, 0);
  if (s == NULL) return -1;
  if (s->type != USTK_SOCK_STREAM) {
    USTK_ERRLOG("Not an end socket. id: %d\n", sockid);
    return fail(ENOTSOCK);
  }
  if (s->stream == NULL) {
    USTK_ERRLOG("Stream does not exist\n");
    return 0;
  }
  return is_connected(s);
}

int ustk_getsockname(mctx_t mctx, int sockid, struct sockaddr *addr, socklen_t *addrlen) {
  struct ustk_manager *ustk;
  struct ustk_socket_entry *s = lookup(mctx, sockid, &ustk, 0);
  if (s == NULL) return -1;
  if (addr == NULL || addrlen == NULL) return fail(EFAULT);
  if (*addrlen == 0) {
    USTK_ERRLOG("Invalid addrlen: %d\n", (int)*addrlen);
    return fail(EINVAL);
  }
  struct sockaddr_in in = {.sin_family = AF_INET};
  char text[INET_ADDRSTRLEN] = "";
  if (s->type == USTK_SOCK_LISTENER || (s->type == USTK_SOCK_STREAM && s->stream == NULL)) {
    in.sin_port = s->saddr.sin_port;
    in.sin_addr = s->saddr.sin_addr;
    inet_ntop(AF_INET, &in.sin_addr, text, sizeof(text));
    USTK_NOTICELOG("saddr:%s, sport:%d.\n", text, ntohs(in.sin_port));
  } else if (s->type == USTK_SOCK_STREAM) {
    in.sin_port = s->stream->sport;
    in.sin_addr.s_addr = s->stream->saddr;
    inet_ntop(AF_INET, &in.sin_addr, text, sizeof(text));
    USTK_NOTICELOG("stream: %u:%u saddr:%s, sport:%d.\n", SID(s->stream), text, ntohs(in.sin_port));
  } else {
    return fail(ENOTSOCK);
  }
  fill_addr(addr, addrlen, &in);
  return 0;
}

int ustk_getpeername(mctx_t mctx, int sockid, struct sockaddr *addr, socklen_t *addrlen) {
  struct ustk_manager *ustk;
  struct ustk_socket_entry *s = lookup(mctx, sockid, &ustk, 0);
  if (s == NULL) return -1;
  if (addr == NULL || addrlen == NULL) return fail(EFAULT);
  if (*addrlen == 0) return fail(EINVAL);
  if (s->type == USTK_SOCK_LISTENER) return fail(ENOTCONN);
  if (s->type != USTK_SOCK_STREAM) return fail(ENOTSOCK);
  if (s->stream == NULL) {
    USTK_ERRLOG("Stream does not exist\n");
    return fail(ENOTCONN);
  }
  if (!is_connected(s)) return fail(ENOTCONN);
  struct sockaddr_in in = {.sin_family = AF_INET};
  in.sin_port = s->stream->dport;
  in.sin_addr.s_addr = s->stream->daddr;
  char text[INET_ADDRSTRLEN] = "";
  inet_ntop(AF_INET, &in.sin_addr, text, sizeof(text));
  USTK_NOTICELOG("stream: %u:%u addr:%s, port:%d.\n", SID(s->stream), text, ntohs(in.sin_port));
  fill_addr(addr, addrlen, &in);
  return 0;
}

/* SO_ERROR's value for a stream in this state and close reason; -1 when there is none to give. */
static int so_error_value(uint8_t state, uint8_t reason, int caller_errno) {
  if (reason == TCP_NOT_CLOSED) {
    return state == TCP_ST_SYN_SENT && caller_errno == EINPROGRESS ? EINPROGRESS : 0;
  }
  if (state == TCP_ST_CLOSE_WAIT && reason == TCP_RESET) return ECONNRESET;
  if (state == TCP_ST_CLOSED) {
    if (reason == TCP_CONN_FAIL || reason == TCP_CONN_LOST || reason == TCP_TIMEDOUT) return ETIMEDOUT;
    if (reason == TCP_RESET) return ECONNRESET;
  }
  return -1;
}

int ustk_getsockopt(mctx_t mctx, int sockid, int level, int optname, void *optval, socklen_t *optlen) {
  int caller_errno = errno;
  struct ustk_manager *ustk;
  struct ustk_socket_entry *s = lookup(mctx, sockid, &ustk, 0);
  if (s == NULL) return -1;
  if (s->type != USTK_SOCK_STREAM) return fail(ENOTSOCK);
  if (level != SOL_SOCKET || optname != SO_ERROR) return fail(ENOSYS);
  if (optval == NULL || optlen == NULL || *optlen < sizeof(int)) return fail(EINVAL);
  int value;
  if (s->stream != NULL) {
    value = so_error_value(s->stream->state, s->stream->close_reason, caller_errno);
  } else if (s->gone_reason != TCP_NOT_CLOSED) {
    /* Released by the engine while still attached: what it ended with. */
    value = so_error_value(TCP_ST_CLOSED, s->gone_reason, caller_errno);
  } else {
    return fail(EBADF);
  }
  if (value < 0) return fail(ENOSYS);
  memcpy(optval, &value, sizeof(value));
  *optlen = sizeof(value);
  if (value == EINPROGRESS) return fail(EINPROGRESS);
  return 0;
}

int ustk_setsockopt(mctx_t mctx, int sockid, int level, int optname, const void *optval, socklen_t optlen) {
  struct ustk_manager *ustk;
  struct ustk_socket_entry *s = lookup(mctx, sockid, &ustk, 0);
  if (s == NULL) return -1;
  if (s->type != USTK_SOCK_STREAM && s->type != USTK_SOCK_LISTENER) return fail(ENOTSOCK);
  if (level != SOL_SOCKET || optname != SO_ZC_CALLBACK) return 0;
  if (optlen != sizeof(struct ustk_zc_cb) || optval == NULL) {
    USTK_ERRLOG("Invalid socket optlen for optname: %d\n", optname);
    return fail(EINVAL);
  }
  if (!(s->opts & USTK_SOCK_ZEROCOPY)) return fail(EOPNOTSUPP);
  if (s->type != USTK_SOCK_STREAM || s->stream == NULL) return fail(EINVAL);
  memcpy(&s->stream->zc_cb, optval, sizeof(s->stream->zc_cb));
  wake(ustk);
  return 0;
}

int ustk_setsock_nonblock(mctx_t mctx, int sockid) {
  struct ustk_manager *ustk;
  struct ustk_socket_entry *s = lookup(mctx, sockid, &ustk, 0);
  if (s == NULL) return -1;
  s->opts |= USTK_SOCK_NONBLOCK;
  return 0;
}

int ustk_setsock_zerocopy(mctx_t mctx, int sockid) {
  struct ustk_manager *ustk;
  struct ustk_socket_entry *s = lookup(mctx, sockid, &ustk, 0);
  if (s == NULL) return -1;
  if (s->type != USTK_SOCK_STREAM) return fail(ENOTSOCK);
  s->opts |= USTK_SOCK_ZEROCOPY;
  return 0;
}

int ustk_socket_ioctl(mctx_t mctx, int sockid, int request, void *argp) {
  struct ustk_manager *ustk;
  struct ustk_socket_entry *s = lookup(mctx, sockid, &ustk, 0);
  if (s == NULL) return -1;
  if (s->type != USTK_SOCK_STREAM && s->type != USTK_SOCK_LISTENER) return fail(EBADF);
  if (argp == NULL) return fail(EFAULT);
  if (request == FIONREAD) {
    if (s->type != USTK_SOCK_STREAM) return fail(EINVAL);
    if (s->stream == NULL) return fail(EBADF);
    uint32_t n = in_order_bytes(s->stream);
    *(int *)argp = n > INT32_MAX ? INT32_MAX : (int)n;
    return 0;
  }
  if (request == FIONBIO) {
    if (*(int *)argp != 0) s->opts |= USTK_SOCK_NONBLOCK;
    return 0;
  }
  return fail(EINVAL);
}

/* ---- ports and interfaces ---- */

int ustk_check_res_leak(mctx_t mctx) {
  struct ustk_manager *ustk = GetUSTKManager(mctx);
  return ustk != NULL ? is_stream_leak(ustk) : -1;
}

int ustk_check_and_get_tport(mctx_t mctx, uint16_t *port) {
  struct ustk_manager *ustk = GetUSTKManager(mctx);
  return ustk != NULL ? get_ephemeral_dport(ustk, port) : -1;
}

void ustk_put_tport(mctx_t mctx, uint16_t port) {
  struct ustk_manager *ustk = GetUSTKManager(mctx);
  if (ustk != NULL) put_ephemeral_port(ustk, port);
}

int ustk_get_tport_cfg_range(mctx_t mctx, uint16_t *min, uint16_t *max) {
  struct ustk_manager *ustk = GetUSTKManager(mctx);
  if (ustk == NULL) return -1;
  if (min == NULL || max == NULL) return fail(EINVAL);
  *min = ustk->lport != NULL ? (uint16_t)ustk->lport->min_port : mctx->port_min;
  *max = ustk->lport != NULL ? (uint16_t)ustk->lport->max_port : mctx->port_max;
  return 0;
}

int ustk_check_port_link_status(uint32_t ip) {
  if (current_iomodule_func == NULL || current_iomodule_func->check_link_status == NULL) return -1;
  return current_iomodule_func->check_link_status(ip);
}

int ustk_get_out_if(uint32_t daddr, uint32_t saddr, uint8_t *via_gateway, uint32_t *gateway) {
  return GetOutputInterface(daddr, saddr, via_gateway, gateway);
}

/* ---- cores ---- */

int ustk_get_system_core_count(void) { return (int)sysconf(_SC_NPROCESSORS_ONLN); }

int ustk_get_core_count(void) { return (int)rte_lcore_count(); }

int ustk_get_current_core(void) {
  unsigned id = rte_lcore_id();
  return id == LCORE_ID_ANY ? (int)rte_get_main_lcore() : (int)id;
}

int ustk_get_first_core(void) { return (int)rte_get_next_lcore((unsigned)-1, 0, 0); }

int ustk_get_next_core(int core) {
  if (core < 0) return -1;
  unsigned next = rte_get_next_lcore((unsigned)core, 0, 0);
  return next >= RTE_MAX_LCORE ? -1 : (int)next;
}

int ustk_get_last_core(void) {
  int last = -1;
  for (int c = ustk_get_first_core(); c >= 0 && c < RTE_MAX_LCORE; c = ustk_get_next_core(c)) last = c;
  return last;
}

int ustk_get_socket_id(int core) {
  if (core < 0 || core >= USTK_MAX_CPUS) return -1;
  return (int)rte_lcore_to_socket_id((unsigned)core);
}

int ustk_thread_launch_pinned(int core, int (*fn)(void *), void *arg) {
  if (core < 0 || fn == NULL) return -EINVAL;
  return rte_eal_remote_launch(fn, arg, (unsigned)core);
}
