/* The POSIX TCP transport: the library's messages over kernel TCP sockets, one non-blocking socket per data
 * channel, polled through one epoll instance per worker and domain. Server-kind workers listen on the first
 * free port from 65408; the client side connects one channel from each of its workers to each listening
 * worker of the peer (the setup record tells it where they listen). Framing, send queue, receive path and
 * channel sets are shared with the ulex transport (tcp_transport.c).
 *
 * Threading: the pollers, accept, close and reconnects run on the worker's thread; first connects and the
 * set-up record on the connection thread; epoll_ctl on a worker's instance is safe from either. */
#ifndef _GNU_SOURCE
#define _GNU_SOURCE
#endif
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/tcp.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "network/transport/tcp_internal.h"

/* Carries the library's messages over non-blocking kernel sockets and plugs them into the shared
   TCP code. PosixInitCtx allocates the state of the workers, PosixCreateSockCtx then gives a
   worker its pools and, for a server, a listener; teardown runs the other way round. Channels
   start in PosixConnectChannel or PosixAcceptChannel and end up in an epoll instance of their
   worker, which PosixPollSockGroup drains. Two tables at the end join the layers: g_posix_ops is
   what the library calls, and g_posix_io is how the shared code gets back to the socket calls
   here. */
#define POSIX_LISTEN_FIRST 65408
/* Both ends count, which makes 128 ports. Each listening worker takes one, so this range limits
   how many can listen in one network namespace. */
#define POSIX_LISTEN_LAST 65535
#define POSIX_LISTEN_BACKLOG 32
/* Linux ignores the size given to epoll_create but refuses one that is not positive. */
#define POSIX_EPOLL_SIZE 128
#define POSIX_SOCK_TIMEOUT_S 10
#define POSIX_IFNAME_LEN 128

enum { POSIX_RETRY_REQ_SIZE = 80 };

/* Declared ahead because the functions below store pointers to these tables, while the tables at
   the end name those functions. */
static const yv_transport_ops g_posix_ops;
static const tcp_io_ops g_posix_io;
void PosixCloseChannel(yv_ctx *ctx, TcpSock_t *s);

static TcpWrkPriv_t *posix_priv(const yv_worker *wk) { return tcp_wrk_priv(wk, YV_PRIV_KERNEL_TCP); }

/* ---- socket calls ----------------------------------------------------------------------------------- */

static ssize_t posix_writev(TcpSock_t *s, struct iovec *iov, int cnt) {
  /* sendmsg takes the same vector as writev but also accepts flags, which the write below needs. */
  struct msghdr mh;
  memset(&mh, 0, sizeof(mh));
  mh.msg_iov = iov;
  mh.msg_iovlen = (size_t)cnt;
  /* A peer that reset the connection must fail the write, not kill the process with SIGPIPE. */
  return sendmsg(s->fd, &mh, MSG_NOSIGNAL);
}

/* Follows recv: 0 is the end of the stream, and -1 with EAGAIN means that the non-blocking socket
   has nothing to read now. */
static ssize_t posix_recv(TcpSock_t *s, void *buf, size_t len) { return recv(s->fd, buf, len, 0); }

static ssize_t posix_readv(TcpSock_t *s, struct iovec *iov, int cnt) { return readv(s->fd, iov, cnt); }

static void posix_close_io(yv_ctx *ctx, TcpSock_t *s) { PosixCloseChannel(ctx, s); }

static void posix_close_sock(TcpSock_t *s) {
  /* The worker's epoll instance goes with its socket context: an instance it no longer has is not asked. */
  TcpWrkPriv_t *tp = tcp_wrk_priv(s->worker, YV_PRIV_KERNEL_TCP);
  /* The descriptor number is compared as well: after PosixDestroySockCtx the slot holds -1, and
     the old number may already belong to some other descriptor of the process. */
  if (tp != NULL && s->epfd > 0 && tp->epfd[s->head.domain] == s->epfd)
    epoll_ctl(s->epfd, EPOLL_CTL_DEL, s->fd, NULL);
  /* Every byte the kernel accepted still reaches the peer, also one that keeps sending meanwhile. */
  yv_linger_close(get_yv_ctx(), s->fd);
  /* PosixPollSockGroup skips channels with a negative descriptor, so events of this socket that
     were fetched earlier in the same batch are not served. */
  s->fd = -1;
}

/* Replays the recorded request, including the endpoint generation and the retry count it was
   queued with, instead of reading current values from the endpoint. */
static void posix_connect_req(yv_ctx *ctx, TcpConnReq_t *r) {
  PosixConnectChannel(ctx, r->dev, r->ep, r->generation, r->remote_idx, r->local_wrk, r->retries, r->domain,
                      r->primary);
}

/* Keeps the flags that are already set and adds O_NONBLOCK; -1 when either fcntl call fails. */
static int set_nonblock(int fd) {
  int fl = fcntl(fd, F_GETFL);
  return fl < 0 ? -1 : fcntl(fd, F_SETFL, fl | O_NONBLOCK);
}

/* Results are ignored on purpose: a refused option leaves a usable socket with the kernel's
   default. TCP_NODELAY sends small messages at once instead of holding them until earlier data is
   acknowledged. */
static void set_data_options(int fd) {
  struct timeval tv = {POSIX_SOCK_TIMEOUT_S, 0};
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
}

/* Creates the instance on first use. Both 0 (fresh from calloc) and -1 (after a teardown or a
   failed attempt) count as absent, so a failure is tried again at the next call. The result is -1
   when epoll_create fails. */
static int worker_epfd(TcpWrkPriv_t *tp, int d) {
  if (tp->epfd[d] <= 0) tp->epfd[d] = epoll_create(POSIX_EPOLL_SIZE);
  return tp->epfd[d];
}

/* ---- context ---------------------------------------------------------------------------------------- */

static const yv_hook_t g_posix_hooks[] = {{tcp_dump_worker_hook, YV_HOOK_TYPE_DUMP_WORKER_STAT, 3}};

/* Also cleans up after a PosixInitCtx that stopped halfway, so it has to cope with workers whose
   entries are still all zero. */
static void free_worker_state(yv_ctx *ctx, TcpWrkPriv_t *all) {
  for (uint32_t w = 0; w < ctx->worker_num; w++) {
    TcpWrkPriv_t *tp = &all[w];
    if (ctx->workers[w].priv[YV_PRIV_KERNEL_TCP] == tp) ctx->workers[w].priv[YV_PRIV_KERNEL_TCP] = NULL;
    /* A worker that never exited still listens, and keeps its epoll instances. */
    if (tp->listen[0] != NULL) {
      close(tp->listen[0]->fd);
      free(tp->listen[0]);
      tp->listen[0] = NULL;
    }
    for (int d = 0; d < YV_MAX_DOMAINS; d++) {
      if (tp->epfd[d] > 0) close(tp->epfd[d]);
      tp->epfd[d] = -1;
    }
    /* The ring is the last thing PosixInitCtx creates for a worker. Without it the lists and locks
       may never have been initialised and must not be walked: if the ring of worker 2 of 4 fails,
       workers 0 and 1 are released here and 2 and 3 are skipped. */
    if (tp->msg_ring == NULL) continue;
    tcp_wrk_priv_release(tp);
    tcp_drop_reconnects(tp);
  }
}

int PosixExitCtx_(yv_ctx *ctx);

/* Builds the state of all workers and registers the dump hook. Once the slots are filled, any
   failure is unwound by PosixExitCtx_; before that, each step frees what it holds itself. */
int PosixInitCtx(yv_ctx *ctx) {
  if (ctx == NULL) {
    YV_LOG(YV_LOG_ERROR, "Invalid entry parameter.<%p>\n", (void *)ctx);
    return YV_ERR_INVALID_PARAM;
  }
  /* The context's private state is this one zeroed byte, which PosixFindValidSrcIp hands to
     tcp_pick_dev at each choice of a device. */
  uint8_t *ctx_priv = (uint8_t *)calloc(1, 1);
  if (ctx_priv == NULL) {
    YV_LOG(YV_LOG_ERROR, "posix failed to calloc ctx_priv.\n");
    return YV_ERR_NOMEM;
  }
  /* One block serves all workers. Only its start may be freed, and PosixExitCtx_ finds that start
     in the slot of worker 0. */
  TcpWrkPriv_t *all = (TcpWrkPriv_t *)calloc(ctx->worker_num, sizeof(TcpWrkPriv_t));
  if (all == NULL) {
    free(ctx_priv);
    YV_LOG(YV_LOG_ERROR, "Failed to calloc TcpWrkPriv_t array.\n");
    return YV_ERR_NOMEM;
  }
  ctx->priv[YV_PRIV_KERNEL_TCP] = ctx_priv;
  for (uint32_t w = 0; w < ctx->worker_num; w++) {
    TcpWrkPriv_t *tp = &all[w];
    /* Set before the ring is created, so that even a failure at worker 0 leaves PosixExitCtx_ a
       way to find the array. */
    ctx->workers[w].priv[YV_PRIV_KERNEL_TCP] = tp;
    yv_list_init(&tp->tx_list);
    yv_list_init(&tp->done_list);
    yv_list_init(&tp->reconnects);
    yv_list_init(&tp->overflow);
    for (int d = 0; d < YV_MAX_DOMAINS; d++) yv_list_init(&tp->completed[d]);
    pthread_spin_init(&tp->inflight_lock, PTHREAD_PROCESS_PRIVATE);
    pthread_spin_init(&tp->overflow_lock, PTHREAD_PROCESS_PRIVATE);
    yv_list_init(&tp->inflight);
    tp->msg_ring = yv_ring_create(TCP_JOB_RING);
    if (tp->msg_ring == NULL) {
      YV_LOG(YV_LOG_ERROR, "failed to create msg queue for each work%u.\n", (unsigned)w);
      PosixExitCtx_(ctx);
      return YV_ERR_RING;
    }
  }
  tcp_registry_init();
  int ret = yv_hooks_register(g_posix_hooks, 1);
  if (ret != 0) {
    PosixExitCtx_(ctx);
    return ret;
  }
  YV_LOG(YV_LOG_INFO, "posix context init successfully.<posix_wrk_priv:%p>\n", (void *)all);
  return 0;
}

int PosixExitCtx_(yv_ctx *ctx) {
  if (ctx == NULL) {
    YV_LOG(YV_LOG_ERROR, "Invalid entry parameter.<%p>\n", (void *)ctx);
    return YV_ERR_INVALID_PARAM;
  }
  /* Fetched before free_worker_state clears the slots; afterwards the array could no longer be
     reached from the context. */
  TcpWrkPriv_t *all = ctx->worker_num > 0 ? posix_priv(&ctx->workers[0]) : NULL;
  if (all != NULL) free_worker_state(ctx, all);
  tcp_registry_exit(&g_posix_io);
  free(all);
  yv_hooks_deregister(g_posix_hooks, 1);
  free(ctx->priv[YV_PRIV_KERNEL_TCP]);
  ctx->priv[YV_PRIV_KERNEL_TCP] = NULL;
  YV_LOG(YV_LOG_INFO, "posix context exit successfully.\n");
  return 0;
}

/* Drops the result, because the operations table wants a function that returns nothing. */
static void PosixExitCtx(yv_ctx *ctx) { PosixExitCtx_(ctx); }

/* ---- per-worker socket context ---------------------------------------------------------------------- */

static void release_pools(yv_ctx *ctx, TcpWrkPriv_t *tp, int last) {
  for (int d = last; d >= 0; d--) tcp_pool_release(ctx, tp, d);
}

/* A socket listening on `port`: its descriptor; -1 when the port cannot be had (any bind failure, or listen
 * saying EADDRINUSE), so the caller moves to the next one; YV_ERR_LISTEN for any other failure. With
 * SO_REUSEADDR two processes can both bind one port before either listens; the loser learns it only at
 * listen(). */
static int listen_on(int port, int *bind_errno) {
  /* SOCK_CLOEXEC keeps a program started by this process from inheriting the listener and holding
     its port. */
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) {
    YV_LOG(YV_LOG_ERROR, "posix sock create failed.<%d, errno:%s, errno:%u>\n", fd, strerror(errno),
           (unsigned)errno);
    return YV_ERR_LISTEN;
  }
  if (set_nonblock(fd) != 0) {
    YV_LOG(YV_LOG_ERROR, "failed to set sock O_NONBLOCK mode.<%d, errno:%s, errno:%u>\n", fd, strerror(errno),
           (unsigned)errno);
    close(fd);
    return YV_ERR_LISTEN;
  }
  int one = 1;
  if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)) != 0) {
    YV_LOG(YV_LOG_ERROR, "failed to set sock reuse mode.<%d, errno:%s, errno:%u>\n", fd, strerror(errno),
           (unsigned)errno);
    close(fd);
    return YV_ERR_LISTEN;
  }
  struct sockaddr_in a;
  memset(&a, 0, sizeof(a));
  a.sin_family = AF_INET;
  /* Listens on every local address. Which device a client reached is found out later, in
     PosixAcceptChannel, from the address of the accepted socket. */
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  a.sin_port = htons((uint16_t)port);
  /* Any bind failure moves on to the next port; *bind_errno keeps the last one for the final message. */
  if (bind(fd, (struct sockaddr *)&a, sizeof(a)) != 0) {
    *bind_errno = errno;
    close(fd);
    return -1;
  }
  if (listen(fd, POSIX_LISTEN_BACKLOG) != 0) {
    /* Saved first, because the log call and close may overwrite errno. */
    int err = errno;
    if (err == EADDRINUSE) {  /* kept: another process took the port between our bind and listen */
      *bind_errno = err;
      close(fd);
      return -1;
    }
    YV_LOG(YV_LOG_ERROR, "failed to listen sock on port %d.<fd:%d,errno:%s, errno:%u>\n", port, fd, strerror(err),
           (unsigned)err);
    close(fd);
    return YV_ERR_LISTEN;
  }
  return fd;
}

/* Walks the port range until one port can be bound and listened on, then wraps the socket in a
   TcpSock_t and adds it to the epoll instance of the server domain. If 65408 is taken, listen_on
   answers -1 and 65409 is tried next. */
static int open_listen(yv_worker *wk, TcpWrkPriv_t *tp) {
  int fd = -1;
  int port = POSIX_LISTEN_FIRST;
  int bind_errno = 0;
  for (; port <= POSIX_LISTEN_LAST; port++) {
    fd = listen_on(port, &bind_errno);
    if (fd >= 0) break;
    /* Only -1 means that the port is taken. Any other negative value ends the search at once, so
       YV_ERR_LISTEN has to stay different from -1. */
    if (fd != -1) return fd;
  }
  /* Without a break the loop leaves port at 65536, one past the last candidate. */
  if (port > POSIX_LISTEN_LAST) {
    YV_LOG(YV_LOG_ERROR, "failed to bind sock because of the listen port exceed range.<port:%d, errno:%s, errno:%u>\n",
           port, strerror(bind_errno), (unsigned)bind_errno);
    return YV_ERR_BIND;
  }
  TcpSock_t *s = (TcpSock_t *)calloc(1, sizeof(*s));
  if (s == NULL) {
    YV_LOG(YV_LOG_ERROR, "failed to calloc memory for ulex listen sock.<,errno:%s, errno:%u>\n",
           strerror(errno), (unsigned)errno);
    close(fd);
    return YV_ERR_NOMEM;
  }
  int d = tp->server_domain;
  s->fd = fd;
  s->worker = wk;
  s->head.domain = (uint8_t)d;
  s->local_wrk = wk->id;
  s->remote_wrk = 0xFFFF;
  /* Listener and data channels share one epoll instance; this flag is how the poller tells them
     apart. */
  s->tcp_flags = TCPF_LISTEN;
  s->io = &g_posix_io;
  s->head.ops = &g_posix_ops;
  int epfd = worker_epfd(tp, d);
  struct epoll_event ev = {.events = EPOLLIN, .data = {.ptr = s}};
  if (epfd < 0 || epoll_ctl(epfd, EPOLL_CTL_ADD, fd, &ev) != 0) {
    YV_LOG(YV_LOG_ERROR, "failed to listen sock on port %d.<fd:%d,errno:%s, errno:%u>\n", port, fd,
           strerror(errno), (unsigned)errno);
    close(fd);
    free(s);
    return YV_ERR_LISTEN;
  }
  s->epfd = epfd;
  /* Recorded only after every step has succeeded, so a failed attempt leaves the worker without a
     listener and without a port. */
  tp->listen_port = (uint16_t)port;
  tp->listen[0] = s;
  YV_LOG(YV_LOG_INFO,
         "posix sock fd %d<%p> epoll[%d]:%d,successful listening on wrk%u, 0.0.0.0:%u<posix_wrk_priv:%p>.\n",
         fd, (void *)s, d, epfd, (unsigned)wk->id, (unsigned)port, (void *)tp);
  return 0;
}

/* Prepares a worker's pools in every domain and opens a listener only if the worker has the server
   bit. A worker without it is finished once the pools exist. */
static int PosixCreateSockCtx(yv_worker *wk, WorkerInitOptions *options) {
  yv_ctx *ctx = get_yv_ctx();
  if (wk == NULL || options == NULL || ctx == NULL) {
    YV_LOG(YV_LOG_ERROR, "Invalid entry parameter.<%p,%p,%p>\n", (void *)wk, (void *)options, (void *)ctx);
    return YV_ERR_INVALID_PARAM;
  }
  TcpWrkPriv_t *tp = posix_priv(wk);
  if (tp == NULL) {
    YV_LOG(YV_LOG_ERROR, "Invalid entry parameter.worker->priv[YV_PRIV_KERNEL_TCP] is null. \n");
    return YV_ERR_INVALID_PARAM;
  }
  int reserved = 0;
  for (int d = 0; d < ctx->domain_num; d++) {
    /* Among normal-priority domains the last one of each kind wins: with a client domain 0 and a
       server domain 1, server_domain becomes 1 and client_domain 0. If there is no such domain,
       the field keeps its earlier value, 0 from calloc. */
    const yv_domain *dom = &ctx->domains[d];
    if (dom->priority == YV_PRIORITY_NORMAL && dom->service_type == YV_SERVICE_SERVER)
      tp->server_domain = (uint8_t)d;
    if (dom->priority == YV_PRIORITY_NORMAL && dom->service_type == YV_SERVICE_CLIENT)
      tp->client_domain = (uint8_t)d;
    reserved += tcp_pool_setup(ctx, tp, d);
  }
  if (!(options->service_type & YV_SERVICE_SERVER)) {
    YV_LOG(YV_LOG_INFO, "posix wrk %u context create ok, reserve %d wrs.\n", (unsigned)wk->id, reserved);
    return 0;
  }
  /* Has to follow the loop, because the listener goes into the epoll instance of server_domain,
     which the loop determines. */
  int ret = open_listen(wk, tp);
  if (ret != 0) {
    YV_LOG(YV_LOG_ERROR, "posix wrk %u context create failed, reserve %d wrs.\n", (unsigned)wk->id, reserved);
    /* The loop has run to its end by now, so the pools of all domains are given back. */
    release_pools(ctx, tp, ctx->domain_num - 1);
    return ret;
  }
  YV_LOG(YV_LOG_INFO, "posix wrk %u context create ok, reserve %d wrs.\n", (unsigned)wk->id, reserved);
  return 0;
}

int PosixPollSockGroup(yv_ctx *ctx, yv_worker *wk, int d, void *arg, int budget);

/* Takes a worker's sockets apart in a fixed order: queued jobs first, then waiting reconnects, the
   listener, one last poll of each domain with its pool and epoll instance, and finally the
   messages still in flight. */
static void PosixDestroySockCtx(yv_worker *wk) {
  yv_ctx *ctx = get_yv_ctx();
  if (wk == NULL || ctx == NULL) {
    YV_LOG(YV_LOG_ERROR, "Invalid entry parameter.<%p,%p>\n", (void *)wk, (void *)ctx);
    return;
  }
  TcpWrkPriv_t *tp = posix_priv(wk);
  if (tp == NULL) {
    YV_LOG(YV_LOG_ERROR, "Invalid entry parameter. worker->priv[YV_PRIV_KERNEL_TCP] is null.\n");
    return;
  }
  /* Jobs that are already queued run while the pools and epoll instances still exist. */
  tcp_run_jobs(tp);
  /* A worker that no longer polls would never run them. */
  tcp_drop_reconnects(tp);
  TcpSock_t *ls = tp->listen[0];
  if (ls != NULL) {
    /* Events carry the address of the listener, which is freed below. Closing alone would not end
       its events if another process held a copy of the descriptor, so it is removed explicitly. */
    if (ls->epfd > 0) epoll_ctl(ls->epfd, EPOLL_CTL_DEL, ls->fd, NULL);
    close(ls->fd);
    free(ls);
    tp->listen[0] = NULL;
    tp->listen_port = 0;
  }
  for (int d = 0; d < ctx->domain_num; d++) {
    /* One last turn flushes sends and delivers what has arrived while the pool is still there. The
       listener is already gone, so this turn cannot accept a new channel. */
    if (tp->epfd[d] > 0) PosixPollSockGroup(ctx, wk, d, NULL, 128);
    tcp_pool_release(ctx, tp, d);
    if (tp->epfd[d] > 0) close(tp->epfd[d]);
    /* With -1 here, posix_close_sock leaves the closed instance alone and worker_epfd would create
       a new one. */
    tp->epfd[d] = -1;
  }
  YV_LOG(YV_LOG_INFO, "posix wrk %u inflight %d wrs,drop them.\n", (unsigned)wk->id, (int)tp->inflight_rx_wr);
  tcp_inflight_release(ctx, tp);
}

/* ---- routes and devices ----------------------------------------------------------------------------- */

/* Whether the kernel routes remote (network order) out of the interface named ifname. */
bool PosixGetRouteOutIf(const char *ifname, uint32_t remote) {
  char path[1024];
  if (yv_sys_path(path, sizeof(path), "/proc/net/route") == 0) {
    FILE *f = fopen(path, "r");
    if (f == NULL) {
      YV_LOG(YV_LOG_ERROR, "posix failed to open the proc/net/route file.\n");
    } else {
      char line[512];
      bool found = false;
      /* The first line holds the column titles and is thrown away. */
      if (fgets(line, sizeof(line), f) != NULL) {
        while (!found && fgets(line, sizeof(line), f) != NULL) {
          char name[64];
          unsigned dest, gw, flags, mask;
          int ref, use, metric;
          /* All eight leading fields must parse, or the line is skipped; columns after the mask
             are ignored. The file prints addresses as the hex value of the word in memory, the
             same form s_addr has, so they compare without swapping bytes. A default route has
             destination 0 and mask 0 and therefore matches every remote. */
          if (sscanf(line, " %63s%x%x%x%d%d%d%x", name, &dest, &gw, &flags, &ref, &use, &metric, &mask) != 8)
            continue;
          /* Bit 0x1 is the kernel's RTF_UP; a route that is not up says nothing about
             reachability. */
          if (!(flags & 0x1)) continue;
          /* Whole names: a route of eth1 says nothing about eth10. */
          found = (remote & mask) == dest && strcmp(name, ifname) == 0;
        }
      }
      fclose(f);
      if (found) return true;
    }
  }
  /* Local routes (127.0.0.0/8, the host's own subnets) live in the local table, which this file omits. */
  struct ifaddrs *ifs = NULL;
  if (getifaddrs(&ifs) != 0) return false;
  bool found = false;
  for (struct ifaddrs *i = ifs; i != NULL && !found; i = i->ifa_next) {
    if (i->ifa_addr == NULL || i->ifa_netmask == NULL || i->ifa_addr->sa_family != AF_INET) continue;
    if (strcmp(i->ifa_name, ifname) != 0) continue;
    /* Address, mask and remote are all in network order, so they can be masked and compared
       directly. With a /24 mask, the remote matches when its first three octets equal those of the
       interface. */
    uint32_t a = ((struct sockaddr_in *)(void *)i->ifa_addr)->sin_addr.s_addr;
    uint32_t m = ((struct sockaddr_in *)(void *)i->ifa_netmask)->sin_addr.s_addr;
    found = (a & m) == (remote & m);
  }
  freeifaddrs(ifs);
  return found;
}

/* Whether an up interface carries the device's IPv4 address; its name into ifname. */
static bool dev_link_up(const yv_dev *dev, char *ifname) {
  struct ifaddrs *ifs = NULL;
  if (getifaddrs(&ifs) != 0) return false;
  bool up = false;
  for (struct ifaddrs *i = ifs; i != NULL && !up; i = i->ifa_next) {
    if (i->ifa_addr == NULL || i->ifa_addr->sa_family != AF_INET || !(i->ifa_flags & IFF_UP)) continue;
    /* The first four bytes of the device address are its IPv4 address in network order. */
    if (memcmp(&((struct sockaddr_in *)(void *)i->ifa_addr)->sin_addr.s_addr, dev->addr, 4) != 0) continue;
    snprintf(ifname, POSIX_IFNAME_LEN, "%s", i->ifa_name);
    up = true;
  }
  freeifaddrs(ifs);
  return up;
}

/* Adapter for tcp_pick_dev, which passes the name buffer through as an untyped pointer. The buffer
   must hold POSIX_IFNAME_LEN bytes. */
static bool link_up_cb(yv_dev *dev, void *ifname) { return dev_link_up(dev, (char *)ifname); }

/* Adapter for tcp_connect_target: the route is judged by the interface name that link_up_cb
   stored, so the device has to be chosen first. */
static bool route_cb(const yv_dev *dev, uint32_t remote, void *ifname) {
  (void)dev;
  return PosixGetRouteOutIf((const char *)ifname, remote);
}

static yv_dev *PosixFindValidSrcIp(yv_ctx *ctx, yv_dev *preferred, char *ifname) {
  uint8_t *rr = (uint8_t *)ctx->priv[YV_PRIV_KERNEL_TCP];
  if (rr == NULL) YV_LOG(YV_LOG_ERROR, "Invalid entry parameter.ctx->priv[YV_PRIV_KERNEL_TCP] is null.\n");
  /* Starts as an empty string, so the buffer is terminated even when no device is found. */
  ifname[0] = '\0';
  yv_dev *dev = tcp_pick_dev(ctx, rr, preferred, link_up_cb, ifname);
  if (dev == NULL) YV_LOG(YV_LOG_ERROR, "posix, no link eth port to find.\n");
  return dev;
}

/* ---- connect ---------------------------------------------------------------------------------------- */

static void log_ep(yv_ep *ep, const char *text) {
  /* The text goes through "%s", so a percent sign in it is not taken as a format. */
  if (ep != NULL) print_ep_ip(ep, "%s", text);
}

/* A channel that never became visible to a worker's send path is freed after a grace period: its worker
 * may be looking at an event of its socket. */
TcpSock_t *PosixConnectChannel(yv_ctx *ctx, yv_dev *preferred, yv_ep *ep, uint32_t generation, uint16_t remote_idx,
                               uint16_t local_wrk, uint16_t retries, int domain, int primary) {
  if (ctx == NULL || ep == NULL) {
    YV_LOG(YV_LOG_ERROR, "Invalid entry parameter.<%p,%p>\n", (void *)ctx, (void *)ep);
    return NULL;
  }
  if (local_wrk >= ctx->worker_num) {
    YV_LOG(YV_LOG_ERROR, "Invalid entry parameter.ctx->workers[local_wrk_id] is null.\n");
    return NULL;
  }
  yv_worker *wk = &ctx->workers[local_wrk];
  TcpWrkPriv_t *tp = posix_priv(wk);
  if (tp == NULL) {
    YV_LOG(YV_LOG_ERROR, "Invalid entry parameter.worker->priv[YV_PRIV_KERNEL_TCP] is null.\n");
    return NULL;
  }
  const uint8_t *setup = tcp_remote_setup(ep, primary);
  /* These cases return without a log line of their own. The index is limited here, before it is
     used to look up a worker in the set-up record. */
  if (setup == NULL || (yv_ep_flags(ep) & YV_EP_CLOSING) || remote_idx >= YV_MAX_WORKERS) return NULL;
  char ifname[POSIX_IFNAME_LEN];
  yv_dev *dev = PosixFindValidSrcIp(ctx, preferred, ifname);
  if (dev == NULL) return NULL;
  uint32_t remote = 0;
  uint16_t port = 0, remote_wrk = 0;
  /* Fills in the peer's address, port and worker number. It needs the interface name from the
     device choice above, so the two steps cannot change places. */
  if (!tcp_connect_target(ep, setup, remote_idx, route_cb, dev, ifname, &remote, &port, &remote_wrk)) {
    YV_LOG(YV_LOG_ERROR, "posix, no vaild server ip to find.\n");
    return NULL;
  }
  TcpSock_t *s = (TcpSock_t *)calloc(1, sizeof(*s));
  if (s == NULL) {
    YV_LOG(YV_LOG_ERROR, "failed to calloc memory for ulex sock.\n");
    return NULL;
  }
  tcp_sock_fill(s, &g_posix_io, dev, ep, generation, wk, domain, primary);
  s->remote_wrk = remote_wrk;
  s->retries = retries;
  char rip[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &remote, rip, sizeof(rip));
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) {
    YV_LOG(YV_LOG_ERROR, "posix connect sock create failed.<%d, errno:%s, errno:%u>\n", fd, strerror(errno),
           (unsigned)errno);
    free(s);
    return NULL;
  }
  if (set_nonblock(fd) != 0) {
    YV_LOG(YV_LOG_ERROR, "failed to set sock O_NONBLOCK mode.<%d, errno:%s, errno:%u>\n", fd, strerror(errno),
           (unsigned)errno);
    close(fd);
    free(s);
    return NULL;
  }
  /* Comes before bind, because SO_REUSEADDR only influences a bind that follows it. */
  set_data_options(fd);
  struct sockaddr_in src;
  memset(&src, 0, sizeof(src));
  src.sin_family = AF_INET;
  memcpy(&src.sin_addr.s_addr, dev->addr, 4);
  /* Not fatal: an unbound socket gets its source address from the kernel at connect. The source
     port stays 0, so the kernel picks that in either case. */
  if (bind(fd, (struct sockaddr *)&src, sizeof(src)) != 0)
    YV_LOG(YV_LOG_INFO, "client failed to bond sorce ip.\n");
  struct sockaddr_in dst;
  memset(&dst, 0, sizeof(dst));
  dst.sin_family = AF_INET;
  dst.sin_addr.s_addr = remote;
  dst.sin_port = htons(port);
  /* On a non-blocking socket EINPROGRESS is the normal answer; the poller learns of success from
     EPOLLOUT and of failure from EPOLLERR. Port 0 is refused without trying. */
  if (port == 0 || (connect(fd, (struct sockaddr *)&dst, sizeof(dst)) != 0 && errno != EINPROGRESS)) {
    YV_LOG(YV_LOG_ERROR, "posix sock connect %s:%u failed.<fd%d, errno:%s, errno:%u>\n", rip, (unsigned)port,
           fd, strerror(errno), (unsigned)errno);
    close(fd);
    free(s);
    return NULL;
  }
  s->fd = fd;
  int epfd = worker_epfd(tp, domain);
  if (epfd <= 0) {
    YV_LOG(YV_LOG_ERROR, "posix sock connect %s:%u failed.<fd%d, errno:%s, errno:%u>\n", rip, (unsigned)port,
           fd, strerror(errno), (unsigned)errno);
    close(fd);
    free(s);
    return NULL;
  }
  s->epfd = epfd;
  /* Until this call nothing else knows the channel, so a failure just closes and frees it. Once it
     is in the set, it may no longer be freed directly, which is why the join failure below goes
     through tcp_discard_channel. */
  int ret = tcp_chset_update(s, true);
  if (ret != 0) {
    YV_LOG(YV_LOG_ERROR, "posix io channel can't update lb cache, ret:%d.\n", ret);
    close(fd);
    free(s);
    return NULL;
  }
  /* Everything a close undoes comes before the worker can see an event of the channel (a reset may be the
   * first): its set, its join, `created` (the reconnect's age) and `tcp_flow`. */
  if (tcp_ch_join(ctx, s) != 0) {
    YV_LOG(YV_LOG_ERROR, "posix io ch %p could not ask to join ep %p.\n", (void *)s, (void *)ep);
    tcp_discard_channel(ctx, s);
    return NULL;
  }
  s->created = yv_mono_ns();
  __atomic_add_fetch(&tp->tcp_flow, 1, __ATOMIC_ACQ_REL);
  tcp_registry_add(s);
  /* From here on the worker may close the channel and its deferred free take it: only its address is used. */
  struct epoll_event ev = {.events = EPOLLIN | EPOLLOUT | EPOLLERR | EPOLLRDHUP, .data = {.ptr = s}};
  /* The instance is level-triggered: a connect that finished before this call is still reported as
     writable on the next poll. */
  if (epoll_ctl(epfd, EPOLL_CTL_ADD, fd, &ev) != 0) {
    YV_LOG(YV_LOG_ERROR, "posix sock connect %s:%u failed.<fd%d, errno:%s, errno:%u>\n", rip, (unsigned)port,
           fd, strerror(errno), (unsigned)errno);
    /* The channel has joined: it goes as any channel of its endpoint does, closed on its worker, without a
     * reconnect. */
    if (tcp_destroy_channel(ctx, &s->head, &g_posix_io) < 0)
      YV_LOG(YV_LOG_ERROR, "posix ch %p could not be closed.\n", (void *)s);
    return NULL;
  }
  print_ep_ip(
      ep,
      "[PosixConnectChannel]posix lwrk%d rwrk%d io ch<%p,conn fd:%d,epoll[%u]:%d> connecting remote node "
      "%s:%u successfully.\n",
      (int)local_wrk, (int)remote_wrk, (void *)s, fd, (unsigned)domain, epfd, rip, (unsigned)port);
  return s;
}

/* Connects one local worker to each remote worker that serves. A failed connection is logged and
   the loop goes on, so the endpoint may end up with only some of its channels. */
static void PosixEachWrkCreateFullConnCh(yv_ctx *ctx, yv_ep *ep, uint16_t wrk, int domain, int primary) {
  if (ep == NULL || (yv_ep_flags(ep) & YV_EP_CLOSING)) {
    YV_LOG(YV_LOG_ERROR, "Invalid entry parameter.<%p>\n", (void *)ep);
    return;
  }
  const uint8_t *setup = tcp_remote_setup(ep, primary);
  for (uint16_t i = 0; i < ep->remote_worker_num && i < YV_MAX_WORKERS; i++) {
    if (setup != NULL) {
      uint16_t service;
      /* Worker entries start at byte 256 and take 6 bytes each, with the service type in the last
         two: for i = 2 it is read from bytes 272 and 273. memcpy makes the read independent of
         alignment. */
      memcpy(&service, setup + 256 + 6 * i + 4, 2);
      if (!(service & YV_SERVICE_SERVER)) continue;
    }
    if (PosixConnectChannel(ctx, NULL, ep, yv_ep_generation(ep), i, wrk, 0, domain, primary) == NULL) {
      char text[96];
      snprintf(text, sizeof(text), "posix lwrk%u rwrk%d domain %u failed to create channel.\n", (unsigned)wrk,
               (int)i, (unsigned)domain);
      log_ep(ep, text);
    }
  }
}

/* The device argument is unused, since PosixConnectChannel picks a source device for each
   connection. */
static yv_channel *PosixCreateChannel(yv_ctx *ctx, yv_dev *dev, yv_ep *ep, int domain, int primary) {
  (void)dev;
  return tcp_create_channel(ctx, ep, domain, primary, false, PosixEachWrkCreateFullConnCh);
}

/* ---- accept ----------------------------------------------------------------------------------------- */

static void PosixAcceptChannel(yv_ctx *ctx, yv_worker *wk, TcpSock_t *ls, int d) {
  TcpWrkPriv_t *tp = posix_priv(wk);
  if (tp == NULL) {
    YV_LOG(YV_LOG_ERROR, "Invalid entry parameter.worker->priv[YV_PRIV_KERNEL_TCP] is null\n");
    return;
  }
  /* Takes one connection per event. Others still waiting keep the listener readable, so the next
     poll returns to it. */
  int fd = accept4(ls->fd, NULL, NULL, SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (fd < 0) {
    /* An empty queue is normal here, for instance when the client gave up between the event and
       this call. Other errors are logged at a limited rate, as they could repeat on every poll. */
    if (errno != EAGAIN && errno != EWOULDBLOCK)
      YV_LOG_RATE(ctx, 1000000, 8, YV_LOG_ERROR,
                  "posix on worker%u listen fd %d accept4 failed.<errno:%s; errno:%u>\n", (unsigned)wk->id,
                  ls->fd, strerror(errno), (unsigned)errno);
    return;
  }
  struct sockaddr_in local, peer;
  socklen_t len = sizeof(local);
  /* The listener is bound to all addresses, so only the accepted socket tells which local address
     the client used. */
  int ret = getsockname(fd, (struct sockaddr *)&local, &len);
  socklen_t plen = sizeof(peer);
  if (ret == 0) ret = getpeername(fd, (struct sockaddr *)&peer, &plen);
  if (ret != 0) {
    YV_LOG(YV_LOG_ERROR, "failed to get the sock fd %d addr info.<ret=%d,errno=%d>\n", fd, ret, errno);
    close(fd);
    return;
  }
  yv_dev *dev = NULL;
  for (uint32_t i = 0; i < ctx->dev_num && dev == NULL; i++)
    if (memcmp(ctx->devs[i].addr, &local.sin_addr.s_addr, 4) == 0) dev = &ctx->devs[i];
  /* A connection to an address that belongs to none of the context's devices is closed. */
  if (dev == NULL) {
    YV_LOG_RATE(ctx, 1000000, 8, YV_LOG_ERROR,
                "failed to get dev for accept new sock fd %d.<ret=%d,errno=%d>\n", fd, ret, errno);
    close(fd);
    return;
  }
  TcpSock_t *s = (TcpSock_t *)calloc(1, sizeof(*s));
  if (s == NULL) {
    YV_LOG(YV_LOG_ERROR, "new client sock calloc failed on worker%u.\n", (unsigned)wk->id);
    close(fd);
    return;
  }
  set_data_options(fd);
  /* The endpoint is not known yet, hence NULL and generation 0; code that handles an accepted
     channel must expect head.ep to be NULL. */
  tcp_sock_fill(s, &g_posix_io, dev, NULL, 0, wk, d, 1);
  s->fd = fd;
  s->epfd = ls->epfd;
  s->peer = peer;
  s->tcp_flags = TCPF_IN_SET;
  struct epoll_event ev = {.events = EPOLLIN | EPOLLOUT | EPOLLERR | EPOLLRDHUP, .data = {.ptr = s}};
  /* Unlike in PosixConnectChannel, the count, time and registration may follow this call: accept
     runs on the thread that polls this instance, so no event can be served in between. */
  if (epoll_ctl(s->epfd, EPOLL_CTL_ADD, fd, &ev) != 0) {
    YV_LOG(YV_LOG_ERROR, "failed to get the sock fd %d addr info.<ret=%d,errno=%d>\n", fd, -1, errno);
    close(fd);
    free(s);
    return;
  }
  __atomic_add_fetch(&tp->tcp_flow, 1, __ATOMIC_ACQ_REL);
  s->created = yv_mono_ns();
  tcp_registry_add(s);
  __atomic_store_n(&ls->head.state, YV_CH_STATE_CONNECTED, __ATOMIC_RELEASE);
  YV_LOG(YV_LOG_INFO,
         "posix sock fd %d is accepted successfully, new ch<%p,epoll:%d> is created for local wrk "
         "%u.<listen_ch:%p, "
         "dev:%p>.\n",
         fd, (void *)s, s->epfd, (unsigned)wk->id, (void *)ls, (void *)dev);
}

/* ---- poller ----------------------------------------------------------------------------------------- */

static void mark_connected(yv_ctx *ctx, TcpSock_t *s) {
  /* Drops EPOLLOUT, because an idle socket is almost always writable and would be reported on
     every poll. EPOLL_CTL_MOD replaces the whole entry, so the other events and the pointer have
     to be given again. */
  struct epoll_event ev = {.events = EPOLLIN | EPOLLERR | EPOLLRDHUP, .data = {.ptr = s}};
  epoll_ctl(s->epfd, EPOLL_CTL_MOD, s->fd, &ev);
  tcp_mark_connected(ctx, s);
}

/* A poller's result is work done, which PollCompletion sums: a worker without POSIX state did none, and its
 * pollers answer 0 rather than an error code. */
static TcpWrkPriv_t *poller_priv(yv_ctx *ctx, yv_worker *wk) {
  if (ctx == NULL || wk == NULL) {
    YV_LOG(YV_LOG_ERROR, "Invalid entry parameter.<%p,%p>\n", (void *)ctx, (void *)wk);
    return NULL;
  }
  return posix_priv(wk);
}

static void close_on_event(yv_ctx *ctx, TcpSock_t *s, uint32_t ev) {
  /* The flag limits the message to one per channel, even if further events arrive before the close
     is complete. */
  if (!(s->tcp_flags & TCPF_CLOSE_LOGGED)) {
    s->tcp_flags |= TCPF_CLOSE_LOGGED;
    if (s->head.ep != NULL)
      print_ep_ip(s->head.ep, "posix ch %p,ep: %p for lwrk %u rwrk %u need to close.<events:0x%x>\n",
                  (void *)s, (void *)s->head.ep, (unsigned)s->local_wrk, (unsigned)s->remote_wrk, ev);
  }
  PosixCloseChannel(ctx, s);
}

int PosixPollSockGroup(yv_ctx *ctx, yv_worker *wk, int d, void *arg, int budget) {
  (void)arg;
  TcpWrkPriv_t *tp = poller_priv(ctx, wk);
  if (tp == NULL) return 0;
  /* A domain with high priority or without an epoll instance counts as no work done. The instance
     appears only with the first listener or connection in that domain. */
  if (d < 0 || d >= ctx->domain_num || ctx->domains[d].priority == YV_PRIORITY_HIGH || tp->epfd[d] <= 0)
    return 0;
  /* Queued sends and finished ones are handled on every turn, even when no socket has an event. */
  tcp_tx_flush(ctx, wk, tp);
  tcp_tx_done_dispatch(ctx, wk, tp);
  struct epoll_event events[TCP_POLL_EVENTS];
  /* A timeout of 0 never sleeps. An error gives -1, which skips the loop but still reaches
     tcp_deliver. */
  int n = epoll_wait(tp->epfd[d], events, TCP_POLL_EVENTS, 0);
  for (int i = 0; i < n; i++) {
    TcpSock_t *s = (TcpSock_t *)events[i].data.ptr;
    uint32_t ev = events[i].events;
    if (s->tcp_flags & TCPF_LISTEN) {
      PosixAcceptChannel(ctx, wk, s, d);
      continue;
    }
    /* The channel may have been closed after epoll_wait filled the array, or by an earlier event
       of this batch. */
    if (s->fd < 0 || tcp_state(s) >= YV_CH_STATE_DISCONNECTED) continue;
    /* Looked at first: a failed connect arrives here, possibly together with EPOLLIN and EPOLLOUT,
       and must not be marked connected. */
    if (ev & EPOLLERR) {
      close_on_event(ctx, s, ev);
      continue;
    }
    /* Bytes that arrived before the peer's FIN are still read; the end of the stream closes the channel. */
    if (ev & EPOLLIN) {
      /* Reading can close the channel, which is why descriptor and state are checked again before
         mark_connected. */
      tcp_read_channel(ctx, wk, tp, s);
    } else if (ev & EPOLLRDHUP) {
      close_on_event(ctx, s, ev);
      continue;
    }
    /* EPOLLOUT beside EPOLLIN connects too (not only a later EPOLLOUT alone): a socket that stays readable
     * would otherwise never be marked connected. */
    if ((ev & EPOLLOUT) && !(s->tcp_flags & TCPF_CONNECTED) && s->fd >= 0 &&
        tcp_state(s) < YV_CH_STATE_DISCONNECTED)
      mark_connected(ctx, s);
  }
  return tcp_deliver(ctx, wk, tp, d, budget);
}

/* ---- jobs and reconnects ---------------------------------------------------------------------------- */

int PosixThreadMsgRunBatch(yv_ctx *ctx, yv_worker *wk, int d, void *arg, int budget) {
  (void)d;
  (void)arg;
  (void)budget;
  /* Runs whatever other threads queued for this worker, then its reconnects. The answer is always
     0, so none of this counts as work done by the poller. */
  TcpWrkPriv_t *tp = poller_priv(ctx, wk);
  if (tp == NULL) return 0;
  tcp_run_jobs(tp);
  tcp_run_reconnects(ctx, tp, &g_posix_io);
  return 0;
}

/* ---- close ------------------------------------------------------------------------------------------ */

void PosixCloseChannel(yv_ctx *ctx, TcpSock_t *s) {
  if (ctx == NULL || s == NULL) {
    YV_LOG(YV_LOG_ERROR, "Invalid entry parameter.<%p,%p>\n", (void *)ctx, (void *)s);
    return;
  }
  tcp_close_channel(ctx, s);
}

static int PosixDestroyChannel(yv_ctx *ctx, yv_channel *ch) { return tcp_destroy_channel(ctx, ch, &g_posix_io); }

/* ---- operations table ------------------------------------------------------------------------------- */

static int PosixSendMessage(yv_ctx *ctx, yv_worker *wk, yv_channel *ch, yv_send_desc *desc, BufVectorT *msg,
                            Mode *mode) {
  /* The cast is valid only while head stays the first member of TcpSock_t. */
  return tcp_post_send(ctx, wk, (TcpSock_t *)ch, desc, msg, mode);
}

static int PosixSetupMsg(yv_ctx *ctx, int msg_type, void *body, void *obj) {
  /* The untyped object must be an endpoint; nothing here checks it. */
  return tcp_setup_msg(ctx, &g_posix_io, msg_type, body, (yv_ep *)obj);
}

static int PosixProcessMsg(yv_ctx *ctx, int msg_type, void *body, void *obj, int type, int ch_type) {
  (void)type;
  (void)ch_type;
  return tcp_process_msg(ctx, msg_type, body, (yv_ep *)obj);
}

/* The kernel copies from ordinary memory, so there is nothing to register; 0 reports success to
   the caller. */
static int posix_reg_mr(yv_ctx *ctx, yv_mr *mr) {
  (void)ctx;
  (void)mr;
  return 0;
}

static int posix_dereg_mr(yv_ctx *ctx, yv_mr *mr) {
  (void)ctx;
  (void)mr;
  return 0;
}

/* A plain wrapper: channel states follow the rules of the shared TCP code. */
static int PosixTtransferChState(yv_channel *ch, int event, void *arg) {
  return tcp_transfer_ch_state(ch, event, arg);
}

static void PosixExitRunJobs(yv_ctx *ctx) { tcp_exit_run_jobs(ctx, YV_PRIV_KERNEL_TCP); }

/* What the library calls for a channel of this type. The tcp_ entries are shared functions used
   directly, while many of the others only add this transport's slot or g_posix_io to a shared
   call. */
static const yv_transport_ops g_posix_ops = {
    .type = YV_TRANSPORT_POSIX,
    .post_send = PosixSendMessage,
    .return_rx = tcp_return_rx,
    .create_channel = PosixCreateChannel,
    .destroy_channel = PosixDestroyChannel,
    .setup_msg = PosixSetupMsg,
    .process_msg = PosixProcessMsg,
    .init_ctx = PosixInitCtx,
    .exit_ctx = PosixExitCtx,
    .reg_mr = posix_reg_mr,
    .dereg_mr = posix_dereg_mr,
    .transfer_ch_state = PosixTtransferChState,
    .ch_ctrl = tcp_ch_ctrl,
    .create_sock_ctx = PosixCreateSockCtx,
    .destroy_sock_ctx = PosixDestroySockCtx,
    .select_channel = tcp_select_channel,
    .exit_run_jobs = PosixExitRunJobs,
};

/* What the shared TCP code uses to reach kernel sockets. Its close and connect entries lead back
   to PosixCloseChannel and PosixConnectChannel, so a reconnect takes the same path as a first
   connect. */
static const tcp_io_ops g_posix_io = {
    .type = YV_TRANSPORT_POSIX,
    .kind = YV_CH_POSIX,
    .priv = YV_PRIV_KERNEL_TCP,
    .rx_kind = 10,
    .name = "posix",
    .ops = &g_posix_ops,
    .free_wait_ms = 0,
    .writev = posix_writev,
    .recv = posix_recv,
    .readv = posix_readv,
    .close = posix_close_io,
    .close_sock = posix_close_sock,
    .connect = posix_connect_req,
};

/* The table is static and constant: the pointer stays valid for the life of the process and must
   not be freed. */
const yv_transport_ops *get_posix_tcp_transport(void) { return &g_posix_ops; }
