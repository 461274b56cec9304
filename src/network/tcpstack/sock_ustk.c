/* The "phtcp" socket implementation: every operation on the user-space stack's socket API, one stack context
 * (mctx) per worker core. A socket or group is used only by the worker that owns its context. */
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdlib.h>
#include <string.h>

#include "network/tcpstack/api.h"
#include "network/tcpstack/config.h"
#include "network/tcpstack/core.h"
#include "network/tcpstack/eventpoll.h"
#include "network/tcpstack/log.h"
#include "network/tcpstack/sock.h"
#include "network/tcpstack/tcp_stream.h"

const int sock_ustk_linked = 1;

#define USTK_LISTEN_BACKLOG 512

#define SOCK_USTK_LOG(func, ...) USTK_LOG_AT(USTK_LOG_ERROR, func, __VA_ARGS__)

_Static_assert(sizeof(struct ustk_epoll_event) == sizeof(struct epoll_event), "one epoll event layout");

struct ustk_sock {
  struct sock base;
  int32_t sockid;
  mctx_t mctx;
};

struct ustk_sock_group {
  struct sock_group base;
  int32_t epid;
  mctx_t mctx;
};

static struct ustk_sock *us(struct sock *sock) { return (struct ustk_sock *)sock; }

static struct ustk_sock *new_sock(int sockid, mctx_t mctx) {
  struct ustk_sock *s = calloc(1, sizeof(*s));
  if (s == NULL) return NULL;
  s->sockid = sockid;
  s->mctx = mctx;
  return s;
}

/* ---- addresses ---- */

static int ustk_sock_getaddr(struct sock *sock, char *saddr, int slen, uint16_t *sport, char *caddr, int clen,
                             uint16_t *cport) {
  struct ustk_sock *s = us(sock);
  struct sockaddr_storage sa;
  socklen_t len = sizeof(sa);
  memset(&sa, 0, sizeof(sa));
  if (ustk_getsockname(s->mctx, s->sockid, (struct sockaddr *)&sa, &len) != 0) {
    SOCK_USTK_LOG("ustk_sock_getaddr", "ustk_getsockname() failed (errno=%d)\n", errno);
    return -1;
  }
  if (sa.ss_family != AF_INET) return -1;
  const struct sockaddr_in *local = (const struct sockaddr_in *)&sa;
  if (saddr == NULL || slen <= 0 || inet_ntop(AF_INET, &local->sin_addr, saddr, (socklen_t)slen) == NULL) {
    SOCK_USTK_LOG("ustk_sock_getaddr", "getnameinfo() failed (errno=%d)\n", errno);
    return -1;
  }
  if (sport != NULL) *sport = ntohs(local->sin_port);

  memset(&sa, 0, sizeof(sa));
  len = sizeof(sa);
  if (ustk_getpeername(s->mctx, s->sockid, (struct sockaddr *)&sa, &len) != 0) {
    SOCK_USTK_LOG("ustk_sock_getaddr", "ustk_getpeername() failed (errno=%d)\n", errno);
    return -1;
  }
  const void *peer_addr = NULL;
  uint16_t peer_port = 0;
  if (sa.ss_family == AF_INET) {
    peer_addr = &((const struct sockaddr_in *)&sa)->sin_addr;
    peer_port = ((const struct sockaddr_in *)&sa)->sin_port;
  } else if (sa.ss_family == AF_INET6) {
    peer_addr = &((const struct sockaddr_in6 *)&sa)->sin6_addr;
    peer_port = ((const struct sockaddr_in6 *)&sa)->sin6_port;
  }
  if (caddr == NULL || clen <= 0 || peer_addr == NULL ||
      inet_ntop(sa.ss_family, peer_addr, caddr, (socklen_t)clen) == NULL) {
    SOCK_USTK_LOG("ustk_sock_getaddr", "getnameinfo() failed (errno=%d)\n", errno);
    return -1;
  }
  if (cport != NULL) *cport = ntohs(peer_port);
  return 0;
}

static int ustk_sock_get_fd(struct sock *sock) { return us(sock)->sockid; }

/* ---- library and contexts ---- */

static int ustk_sock_init(void *arg) { return ustk_init((const struct ustk_init_params *)arg); }

static void ustk_sock_fini(void) { ustk_destroy(); }

static void *ustk_sock_create_context(int core) { return ustk_create_context(core); }

static void ustk_sock_destroy_context(void *ctx) { ustk_destroy_context((mctx_t)ctx); }

static int ustk_sock_run_stack(void *ctx) { return phtcp_run_stack((mctx_t)ctx); }

/* ---- connect and listen ---- */

static int set_flag(mctx_t mctx, int sockid, int level, int opt) {
  int one = 1;
  return ustk_setsockopt(mctx, sockid, level, opt, &one, sizeof(one));
}

static int listen_on(mctx_t mctx, int sockid, const char *ip, uint16_t port) {
  uint16_t min = 0, max = 0;
  if (ustk_get_tport_cfg_range(mctx, &min, &max) != 0 || port < min || port > max) {
    SOCK_USTK_LOG("ustk_sock_create", "tcp port %d is not in the range %u-%u of cpu%d\n", port, min, max, mctx->cpu);
    return -1;
  }
  struct sockaddr_in a = {.sin_family = AF_INET, .sin_port = htons(port)};
  if (inet_pton(AF_INET, ip, &a.sin_addr) != 1 || ustk_bind(mctx, sockid, (struct sockaddr *)&a, sizeof(a)) != 0) {
    int err = errno;
    SOCK_USTK_LOG("ustk_sock_create", "bind() failed, errno = %d\n", err);
    if (err == EADDRNOTAVAIL) {
      SOCK_USTK_LOG("ustk_sock_create",
                    "IP address %s not available. Verify IP address in config file and make sure setup script is "
                    "run before starting ustk app.\n",
                    ip);
    }
    return -1;
  }
  /* The stack refuses a backlog above its socket count. */
  int backlog = USTK_LISTEN_BACKLOG < CONFIG.max_concurrency ? USTK_LISTEN_BACKLOG : CONFIG.max_concurrency;
  if (ustk_listen(mctx, sockid, backlog) != 0) {
    SOCK_USTK_LOG("ustk_sock_create", "listen() failed, errno = %d\n", errno);
    return -1;
  }
  return 0;
}

static int connect_to(mctx_t mctx, int sockid, const char *ip, uint16_t port, const char *local_ip) {
  if (local_ip != NULL) {
    struct sockaddr_in me = {.sin_family = AF_INET};
    int rc = inet_pton(AF_INET, local_ip, &me.sin_addr) == 1
                 ? ustk_bind(mctx, sockid, (struct sockaddr *)&me, sizeof(me))
                 : (errno = EINVAL, -1);
    if (rc != 0)
      SOCK_USTK_LOG("ustk_sock_create", "client failed to bond ip %s, errno=%d.<rc:%d>\n", local_ip, errno, rc);
  }
  struct sockaddr_in to = {.sin_family = AF_INET, .sin_port = htons(port)};
  if (inet_pton(AF_INET, ip, &to.sin_addr) != 1) {
    errno = EINVAL;
    SOCK_USTK_LOG("ustk_sock_create", "connect() failed, errno = %d\n", errno);
    return -1;
  }
  if (ustk_connect(mctx, sockid, (struct sockaddr *)&to, sizeof(to)) != 0 && errno != EINPROGRESS) {
    SOCK_USTK_LOG("ustk_sock_create", "connect() failed, errno = %d\n", errno);
    return -1;
  }
  return 0;
}

/* connect when is_listen is 0, else listen; every failure closes the stack socket. */
static struct sock *ustk_sock_create(const char *ip, uint16_t port, const char *local_ip, mctx_t mctx, int is_listen) {
  if (ip == NULL) return NULL;
  int sockid = ustk_socket(mctx, AF_INET, SOCK_STREAM, 0);
  if (sockid < 0) {
    SOCK_USTK_LOG("ustk_sock_create", "can't create socket\n");
    return NULL;
  }
  int ok = 0;
  if (set_flag(mctx, sockid, SOL_SOCKET, SO_REUSEADDR) != 0) {
    SOCK_USTK_LOG("ustk_sock_create", "can't set so reuse addr\n");
  } else if (set_flag(mctx, sockid, IPPROTO_TCP, TCP_NODELAY) != 0) {
    SOCK_USTK_LOG("ustk_sock_create", "can't set tcp no delay\n");
  } else if (ustk_setsock_nonblock(mctx, sockid) != 0) {
    SOCK_USTK_LOG("ustk_sock_create", "fcntl can't set nonblocking mode for socket, fd: %d (%d)\n", sockid, errno);
  } else {
    ok = (is_listen ? listen_on(mctx, sockid, ip, port) : connect_to(mctx, sockid, ip, port, local_ip)) == 0;
  }
  struct ustk_sock *s = ok ? new_sock(sockid, mctx) : NULL;
  if (ok && s == NULL) SOCK_USTK_LOG("ustk_sock_create", "sock allocation failed\n");
  if (s == NULL) {
    (void)ustk_close(mctx, sockid);
    return NULL;
  }
  return &s->base;
}

static struct sock *ustk_sock_connect(const char *ip, uint16_t port, const char *local_ip, void *ctx) {
  return ustk_sock_create(ip, port, local_ip, (mctx_t)ctx, 0);
}

static struct sock *ustk_sock_listen(const char *ip, uint16_t port, void *ctx) {
  return ustk_sock_create(ip, port, NULL, (mctx_t)ctx, 1);
}

static struct sock *ustk_sock_accept(struct sock *sock) {
  struct ustk_sock *l = us(sock);
  char addr[128];
  socklen_t len = sizeof(addr);
  int id = ustk_accept(l->mctx, l->sockid, (struct sockaddr *)addr, &len);
  if (id < 0) return NULL;
  struct ustk_sock *s = new_sock(id, l->mctx);
  if (s == NULL) {
    SOCK_USTK_LOG("ustk_sock_accept", "sock allocation failed\n");
    (void)ustk_close(l->mctx, id);
    return NULL;
  }
  return &s->base;
}

static bool ustk_sock_connected(struct sock *sock) {
  /* An error (-1) is not a connection. */
  return ustk_sock_is_connected(us(sock)->mctx, us(sock)->sockid) > 0;
}

static int ustk_sock_close(struct sock *sock) {
  struct ustk_sock *s = us(sock);
  int rc = ustk_close(s->mctx, s->sockid);
  free(s);
  return rc;
}

/* ---- data ---- */

static ssize_t ustk_sock_recv(struct sock *sock, void *buf, size_t len, int flags) {
  return ustk_recv(us(sock)->mctx, us(sock)->sockid, buf, len, flags);
}

static ssize_t ustk_sock_send(struct sock *sock, const void *buf, size_t len) {
  return ustk_write(us(sock)->mctx, us(sock)->sockid, buf, len);
}

static ssize_t ustk_sock_readv(struct sock *sock, const struct iovec *iov, int iovcnt) {
  return ustk_readv(us(sock)->mctx, us(sock)->sockid, iov, iovcnt);
}

static ssize_t ustk_sock_writev(struct sock *sock, const struct iovec *iov, int iovcnt) {
  return ustk_writev(us(sock)->mctx, us(sock)->sockid, iov, iovcnt);
}

/* ---- options ---- */

static int ustk_sock_getsockopt(struct sock *sock, int level, int optname, void *optval, socklen_t *optlen) {
  return ustk_getsockopt(us(sock)->mctx, us(sock)->sockid, level, optname, optval, optlen);
}

static int ustk_sock_setsockopt(struct sock *sock, int level, int optname, const void *optval, socklen_t optlen) {
  return ustk_setsockopt(us(sock)->mctx, us(sock)->sockid, level, optname, optval, optlen);
}

static int set_int(struct sock *sock, int optname, int value) {
  return ustk_setsockopt(us(sock)->mctx, us(sock)->sockid, SOL_SOCKET, optname, &value, sizeof(value));
}

static int ustk_sock_set_recvlowat(struct sock *sock, int value) {
  return set_int(sock, SO_RCVLOWAT, value) == 0 ? 0 : -1;
}

static int ustk_sock_set_recvbuf(struct sock *sock, int value) { return set_int(sock, SO_RCVBUF, value); }

static int ustk_sock_set_sendbuf(struct sock *sock, int value) { return set_int(sock, SO_SNDBUF, value); }

static int ustk_sock_set_zerocopy(struct sock *sock) { return ustk_setsock_zerocopy(us(sock)->mctx, us(sock)->sockid); }

static int ustk_sock_set_cb(struct sock *sock, uint64_t a, uint64_t b, sock_zc_callback cb, void *cb_arg) {
  /* The stack's callback record: the two words (b first), the callback and its argument. */
  struct ustk_zc_cb rec;
  rec.reserved[0] = (void *)(uintptr_t)b;
  rec.reserved[1] = (void *)(uintptr_t)a;
  rec.cb = cb;
  rec.user_data = cb_arg;
  return ustk_setsockopt(us(sock)->mctx, us(sock)->sockid, SOL_SOCKET, SO_ZC_CALLBACK, &rec, sizeof(rec));
}

static int family_of(struct sock *sock, const char *func) {
  struct sockaddr_storage sa;
  socklen_t len = sizeof(sa);
  memset(&sa, 0, sizeof(sa));
  if (ustk_getsockname(us(sock)->mctx, us(sock)->sockid, (struct sockaddr *)&sa, &len) != 0) {
    SOCK_USTK_LOG(func, "ustk_getsockname() failed (errno=%d)\n", errno);
    return -1;
  }
  return sa.ss_family;
}

static bool ustk_sock_is_ipv6(struct sock *sock) { return family_of(sock, "ustk_sock_is_ipv6") == AF_INET6; }

static bool ustk_sock_is_ipv4(struct sock *sock) { return family_of(sock, "ustk_sock_is_ipv4") == AF_INET; }

/* ---- epoll ---- */

static int ustk_sock_epoll_create(void *ctx, int size) { return ustk_epoll_create((mctx_t)ctx, size); }

static int ustk_sock_epoll_create1(void *ctx, int flags) { return ustk_epoll_create1((mctx_t)ctx, flags); }

static int ustk_sock_epoll_ctl(void *ctx, int epid, int op, int fd, struct epoll_event *event) {
  return ustk_epoll_ctl((mctx_t)ctx, epid, op, fd, (struct ustk_epoll_event *)event);
}

static int ustk_sock_epoll_wait(void *ctx, int epid, struct epoll_event *events, int maxevents, int timeout) {
  return ustk_epoll_wait((mctx_t)ctx, epid, (struct ustk_epoll_event *)events, maxevents, timeout);
}

/* ---- groups ---- */

static struct ustk_sock_group *ug(struct sock_group *group) { return (struct ustk_sock_group *)group; }

static struct sock_group *ustk_sock_group_impl_create(void *ctx) {
  mctx_t mctx = ctx;
  int epid = ustk_epoll_create1(mctx, 0);
  if (epid < 0) return NULL;
  struct ustk_sock_group *g = calloc(1, sizeof(*g));
  if (g == NULL) {
    SOCK_USTK_LOG("ustk_sock_group_impl_create", "group_impl allocation failed\n");
    (void)ustk_close(mctx, epid);
    return NULL;
  }
  g->epid = epid;
  g->mctx = mctx;
  return &g->base;
}

static int ustk_sock_group_impl_add_sock(struct sock_group *group, struct sock *sock) {
  struct ustk_epoll_event ev = {.events = EPOLLIN, .data = (uint64_t)(uintptr_t)sock};
  return ustk_epoll_ctl(ug(group)->mctx, ug(group)->epid, USTK_EPOLL_CTL_ADD, us(sock)->sockid, &ev);
}

static int ustk_sock_group_impl_remove_sock(struct sock_group *group, struct sock *sock) {
  return ustk_epoll_ctl(ug(group)->mctx, ug(group)->epid, USTK_EPOLL_CTL_DEL, us(sock)->sockid, NULL);
}

static int ustk_sock_group_impl_poll(struct sock_group *group, int max_events, struct epoll_event *events) {
  return ustk_epoll_wait(ug(group)->mctx, ug(group)->epid, (struct ustk_epoll_event *)events, max_events, 0);
}

static int ustk_sock_group_impl_close(struct sock_group *group) { return ustk_close(ug(group)->mctx, ug(group)->epid); }

/* ---- ports and interfaces ---- */

static int ustk_sock_check_and_get_tport(void *ctx, uint16_t *port) {
  if (ctx == NULL || port == NULL) return -1;
  return ustk_check_and_get_tport((mctx_t)ctx, port);
}

static int ustk_sock_put_tport(void *ctx, uint16_t port) {
  if (ctx == NULL) return -1;
  ustk_put_tport((mctx_t)ctx, port);
  return 0;
}

static int ustk_sock_get_tport_range(void *ctx, uint16_t *min, uint16_t *max) {
  if (ctx == NULL || min == NULL || max == NULL) return -1;
  return ustk_get_tport_cfg_range((mctx_t)ctx, min, max);
}

static int ustk_sock_check_res_leak(void *ctx) { return ustk_check_res_leak((mctx_t)ctx); }

static int ustk_sock_check_port_link_status(uint32_t ip) { return ustk_check_port_link_status(ip) & 0xFF; }

static struct net_impl g_ustk_impl = {
    .name = "phtcp",
    .getaddr = ustk_sock_getaddr,
    .get_fd = ustk_sock_get_fd,
    .init = ustk_sock_init,
    .fini = ustk_sock_fini,
    .create_context = ustk_sock_create_context,
    .destroy_context = ustk_sock_destroy_context,
    .run_stack = ustk_sock_run_stack,
    .connect = ustk_sock_connect,
    .listen = ustk_sock_listen,
    .accept = ustk_sock_accept,
    .is_connected = ustk_sock_connected,
    .close = ustk_sock_close,
    .recv = ustk_sock_recv,
    .send = ustk_sock_send,
    .readv = ustk_sock_readv,
    .writev = ustk_sock_writev,
    .getsockopt = ustk_sock_getsockopt,
    .setsockopt = ustk_sock_setsockopt,
    .set_recvlowat = ustk_sock_set_recvlowat,
    .set_recvbuf = ustk_sock_set_recvbuf,
    .set_sendbuf = ustk_sock_set_sendbuf,
    .set_zerocopy = ustk_sock_set_zerocopy,
    .set_cb = ustk_sock_set_cb,
    .is_ipv6 = ustk_sock_is_ipv6,
    .is_ipv4 = ustk_sock_is_ipv4,
    .epoll_create = ustk_sock_epoll_create,
    .epoll_create1 = ustk_sock_epoll_create1,
    .epoll_ctl = ustk_sock_epoll_ctl,
    .epoll_wait = ustk_sock_epoll_wait,
    .group_impl_create = ustk_sock_group_impl_create,
    .group_impl_add_sock = ustk_sock_group_impl_add_sock,
    .group_impl_remove_sock = ustk_sock_group_impl_remove_sock,
    .group_impl_poll = ustk_sock_group_impl_poll,
    .group_impl_close = ustk_sock_group_impl_close,
    .check_and_get_tport = ustk_sock_check_and_get_tport,
    .put_tport = ustk_sock_put_tport,
    .get_tport_range = ustk_sock_get_tport_range,
    .check_res_leak = ustk_sock_check_res_leak,
    .check_port_link_status = ustk_sock_check_port_link_status,
    .get_out_if = ustk_get_out_if,
};

/* Before "posix", so that lookups see the stack first. */
__attribute__((constructor(101))) static void register_ustk_impl(void) { net_impl_register(&g_ustk_impl); }
