/* The socket layer's registry and dispatch. */
#include "network/tcpstack/sock.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include "network/tcpstack/log.h"

/* Defined in sock_ustk.c and sock_posix.c. These references keep both object files, and so both
 * registrations, in every program that links this one. */
extern const int sock_ustk_linked;
extern const int sock_posix_linked;
__attribute__((used)) static const int *const g_impl_anchors[] = {&sock_ustk_linked, &sock_posix_linked};

static struct net_impl *g_impls;

void net_impl_register(struct net_impl *impl) {
  if (impl == NULL) return;
  impl->next = NULL;
  struct net_impl **tail = &g_impls;
  while (*tail != NULL) tail = &(*tail)->next;
  *tail = impl;
}

const struct net_impl *sock_impl_find(const char *name) {
  if (name == NULL) return NULL;
  for (const struct net_impl *impl = g_impls; impl != NULL; impl = impl->next) {
    if (strcmp(impl->name, name) == 0) return impl;
  }
  return NULL;
}

const struct net_impl *sock_library_init(const char *name, void *arg) {
  if (name == NULL) return NULL;
  const struct net_impl *impl = sock_impl_find(name);
  if (impl == NULL) {
    USTK_ERRLOG("sock impl %s not found\n", name);
    return NULL;
  }
  if (impl->init != NULL && impl->init(arg) < 0) return NULL;
  return impl;
}

int sock_library_fini(const struct net_impl *impl) {
  if (impl == NULL) return -1;
  if (impl->fini != NULL) impl->fini();
  return 0;
}

static int unsupported(void) {
  errno = EOPNOTSUPP;
  return -1;
}

static int bad_sock(void) {
  errno = EBADF;
  return -1;
}

/* ---- process and context calls ---- */

void *create_sock_context(const struct net_impl *impl, int index) {
  if (impl == NULL || impl->create_context == NULL) return NULL;
  return impl->create_context(index);
}

void destroy_sock_context(const struct net_impl *impl, void *ctx) {
  if (impl != NULL && impl->destroy_context != NULL) impl->destroy_context(ctx);
}

int sock_run_stack(const struct net_impl *impl, void *ctx) {
  if (impl == NULL || impl->run_stack == NULL) return -1;
  return impl->run_stack(ctx);
}

int check_sock_res_leak(const struct net_impl *impl, void *ctx) {
  if (impl == NULL || impl->check_res_leak == NULL) return -1;
  return impl->check_res_leak(ctx);
}

int sock_check_and_get_tport(const struct net_impl *impl, void *ctx, uint16_t *port) {
  if (impl == NULL) return -1;
  return impl->check_and_get_tport != NULL ? impl->check_and_get_tport(ctx, port) : 0;
}

int sock_release_tcp_port(const struct net_impl *impl, void *ctx, uint16_t port) {
  if (impl == NULL || impl->put_tport == NULL) return 0;
  return impl->put_tport(ctx, port);
}

int sock_get_tport_range(const struct net_impl *impl, void *ctx, uint16_t *min, uint16_t *max) {
  if (impl == NULL || impl->get_tport_range == NULL) return 0;
  return impl->get_tport_range(ctx, min, max);
}

int sock_get_route_outif(const struct net_impl *impl, uint32_t daddr, uint32_t saddr, uint8_t *via_gateway,
                         uint32_t *gateway) {
  if (impl == NULL || impl->get_out_if == NULL) return 0;
  return impl->get_out_if(daddr, saddr, via_gateway, gateway);
}

int sock_check_port_link_status(const struct net_impl *impl, uint32_t ip) {
  if (impl == NULL) return 1;
  return impl->check_port_link_status != NULL ? impl->check_port_link_status(ip) : 0;
}

/* ---- sockets ---- */

static struct sock *adopt(const struct net_impl *impl, struct sock *sock) {
  if (sock != NULL) sock->net = impl;
  return sock;
}

struct sock *sock_connect(const struct net_impl *impl, const char *ip, uint16_t port, const char *local_ip, void *ctx) {
  if (impl == NULL) return NULL;
  if (impl->connect == NULL) {
    errno = EOPNOTSUPP;
    return NULL;
  }
  return adopt(impl, impl->connect(ip, port, local_ip, ctx));
}

struct sock *sock_listen(const struct net_impl *impl, const char *ip, uint16_t port, void *ctx) {
  if (impl == NULL) return NULL;
  if (impl->listen == NULL) {
    errno = EOPNOTSUPP;
    return NULL;
  }
  return adopt(impl, impl->listen(ip, port, ctx));
}

struct sock *sock_accept(struct sock *sock) {
  if (sock == NULL) {
    errno = EBADF;
    return NULL;
  }
  if (sock->net->accept == NULL) {
    errno = EOPNOTSUPP;
    return NULL;
  }
  return adopt(sock->net, sock->net->accept(sock));
}

/* Dispatch of one socket operation: EBADF for a null socket, EOPNOTSUPP for an empty slot. */
#define DISPATCH(sock, op, ...)                        \
  do {                                                 \
    if ((sock) == NULL) return bad_sock();             \
    if ((sock)->net->op == NULL) return unsupported(); \
    return (sock)->net->op(__VA_ARGS__);               \
  } while (0)

#define PREDICATE(sock, op)        \
  do {                             \
    if ((sock) == NULL) {          \
      errno = EBADF;               \
      return false;                \
    }                              \
    if ((sock)->net->op == NULL) { \
      errno = EOPNOTSUPP;          \
      return false;                \
    }                              \
    return (sock)->net->op(sock);  \
  } while (0)

int sock_getaddr(struct sock *sock, char *saddr, int slen, uint16_t *sport, char *caddr, int clen, uint16_t *cport) {
  DISPATCH(sock, getaddr, sock, saddr, slen, sport, caddr, clen, cport);
}

int sock_get_fd(struct sock *sock) {
  if (sock == NULL) return bad_sock();
  return sock->net->get_fd != NULL ? sock->net->get_fd(sock) : 0;
}

int sock_close(struct sock *sock) { DISPATCH(sock, close, sock); }

ssize_t sock_recv(struct sock *sock, void *buf, size_t len, int flags) { DISPATCH(sock, recv, sock, buf, len, flags); }

ssize_t sock_send(struct sock *sock, const void *buf, size_t len) { DISPATCH(sock, send, sock, buf, len); }

ssize_t sock_readv(struct sock *sock, const struct iovec *iov, int iovcnt) { DISPATCH(sock, readv, sock, iov, iovcnt); }

ssize_t sock_writev(struct sock *sock, const struct iovec *iov, int iovcnt) {
  DISPATCH(sock, writev, sock, iov, iovcnt);
}

int sock_getsockopt(struct sock *sock, int level, int optname, void *optval, socklen_t *optlen) {
  DISPATCH(sock, getsockopt, sock, level, optname, optval, optlen);
}

int sock_setsockopt(struct sock *sock, int level, int optname, const void *optval, socklen_t optlen) {
  DISPATCH(sock, setsockopt, sock, level, optname, optval, optlen);
}

int sock_set_recvlowat(struct sock *sock, int value) { DISPATCH(sock, set_recvlowat, sock, value); }

int sock_set_recvbuf(struct sock *sock, int value) { DISPATCH(sock, set_recvbuf, sock, value); }

int sock_set_sendbuf(struct sock *sock, int value) { DISPATCH(sock, set_sendbuf, sock, value); }

int sock_set_zerocopy(struct sock *sock) { DISPATCH(sock, set_zerocopy, sock); }

int sock_set_cb(struct sock *sock, uint64_t a, uint64_t b, sock_zc_callback cb, void *cb_arg) {
  DISPATCH(sock, set_cb, sock, a, b, cb, cb_arg);
}

bool sock_is_connected(struct sock *sock) { PREDICATE(sock, is_connected); }

bool sock_is_ipv6(struct sock *sock) { PREDICATE(sock, is_ipv6); }

bool sock_is_ipv4(struct sock *sock) { PREDICATE(sock, is_ipv4); }

void **sock_get_app_argaddr(struct sock *sock) {
  if (sock == NULL) {
    errno = EBADF;
    return NULL;
  }
  return &sock->app_arg;
}

/* ---- groups ---- */

struct sock_group *sock_group_create(const struct net_impl *impl, void *ctx) {
  if (impl == NULL) return NULL;
  if (impl->group_impl_create == NULL) {
    errno = EOPNOTSUPP;
    return NULL;
  }
  struct sock_group *group = impl->group_impl_create(ctx);
  if (group == NULL) return NULL;
  group->net = impl;
  TAILQ_INIT(&group->socks);
  return group;
}

int sock_group_add_sock(struct sock_group *group, struct sock *sock) {
  if (group == NULL) {
    errno = EINVAL;
    return -1;
  }
  if (sock == NULL) return bad_sock();
  if (group->net->group_impl_add_sock == NULL) return unsupported();
  int rc = group->net->group_impl_add_sock(group, sock);
  if (rc == 0) TAILQ_INSERT_TAIL(&group->socks, sock, link);
  return rc;
}

int sock_group_remove_sock(struct sock_group *group, struct sock *sock) {
  if (group == NULL) {
    errno = EINVAL;
    return -1;
  }
  if (sock == NULL) return bad_sock();
  if (group->net->group_impl_remove_sock == NULL) return unsupported();
  int rc = group->net->group_impl_remove_sock(group, sock);
  /* Only a socket on the list is unlinked: unlinking another would break the list. */
  if (rc == 0 && sock->link.tqe_prev != NULL) {
    TAILQ_REMOVE(&group->socks, sock, link);
    sock->link.tqe_prev = NULL;
  }
  return rc;
}

int sock_group_impl_poll(struct sock_group *group, int max_events, struct epoll_event *events) {
  if (group == NULL) {
    errno = EINVAL;
    return -1;
  }
  if (TAILQ_EMPTY(&group->socks)) return 0;
  if (group->net->group_impl_poll == NULL) return unsupported();
  return group->net->group_impl_poll(group, max_events, events);
}

int sock_group_close(struct sock_group *group) {
  if (group == NULL) return bad_sock();
  if (group->net->group_impl_close == NULL || group->net->group_impl_close(group) != 0) {
    USTK_ERRLOG("group_impl_close for net(%s) failed.\n", group->net->name);
  }
  struct sock *sock;
  while ((sock = TAILQ_FIRST(&group->socks)) != NULL) {
    TAILQ_REMOVE(&group->socks, sock, link);
    sock->link.tqe_prev = NULL;
  }
  free(group);
  return 0;
}

/* ---- epoll pass-through ---- */

static int bad_handle(const struct sock_epoll_handle *handle) { return handle == NULL || handle->net == NULL; }

int sock_epoll_create(struct sock_epoll_handle *handle, int size) {
  if (bad_handle(handle)) return bad_sock();
  if (handle->net->epoll_create == NULL) return unsupported();
  int id = handle->net->epoll_create(handle->ctx, size);
  if (id >= 0) handle->epid = id;
  return id;
}

int sock_epoll_create1(struct sock_epoll_handle *handle, int flags) {
  if (bad_handle(handle)) return bad_sock();
  if (handle->net->epoll_create1 == NULL) return unsupported();
  int id = handle->net->epoll_create1(handle->ctx, flags);
  if (id >= 0) handle->epid = id;
  return id;
}

int sock_epoll_ctl(struct sock_epoll_handle *handle, int op, struct sock *sock, struct epoll_event *event) {
  if (bad_handle(handle)) return bad_sock();
  if (handle->net->epoll_ctl == NULL) return unsupported();
  return handle->net->epoll_ctl(handle->ctx, handle->epid, op, sock_get_fd(sock), event);
}

int sock_epoll_wait(struct sock_epoll_handle *handle, struct epoll_event *events, int maxevents, int timeout) {
  if (bad_handle(handle)) return bad_sock();
  if (handle->net->epoll_wait == NULL) return unsupported();
  return handle->net->epoll_wait(handle->ctx, handle->epid, events, maxevents, timeout);
}
