/* The socket layer: TCP through a named table of operations (`net_impl`) that hides which implementation
 * sits underneath. Two tables are built in and registered before main, in this order: "phtcp" over the
 * user-space stack's socket API (sock_ustk.c) and "posix" over kernel sockets (sock_posix.c). A caller picks
 * one with sock_library_init; every socket and group object starts with the pointer to its table, so each
 * call below dispatches through it.
 *
 * A table may leave an operation out (the "posix" table has no is_connected, send, readv, set_cb or port
 * operations): calls of a missing operation fail with -1 and errno EOPNOTSUPP (the predicates answer false),
 * except where a function below says otherwise. Nothing is ever called through an empty slot.
 *
 * Threading: the registry is written only by load-time constructors. The socket and group calls take no
 * lock: each socket and group belongs to the thread that owns its context (for "phtcp", the worker that
 * drives the stack core of that context). */
#pragma once

#include <stdbool.h>
#include <stdint.h>
#include <sys/epoll.h>
#include <sys/queue.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/uio.h>

#ifdef __cplusplus
extern "C" {
#endif

struct net_impl;

/* The head of every socket object; the implementation's own fields follow it. */
struct sock {
  const struct net_impl *net;
  void *app_arg;          /* one word for the application (sock_get_app_argaddr) */
  TAILQ_ENTRY(sock) link; /* in the group the socket belongs to */
};
TAILQ_HEAD(sock_list, sock);

/* The head of every group object; the implementation's own fields follow it. */
struct sock_group {
  const struct net_impl *net;
  struct sock_list socks;
};

/* The handle of the epoll pass-through calls. */
struct sock_epoll_handle {
  const struct net_impl *net;
  void *ctx;
  int epid;
};

/* The zero-copy completion callback of set_cb (the stack's ustk_zc_callback). */
typedef void (*sock_zc_callback)(void *addr, int flag, void *user_data);

struct net_impl {
  const char *name;
  int (*getaddr)(struct sock *sock, char *saddr, int slen, uint16_t *sport, char *caddr, int clen, uint16_t *cport);
  int (*get_fd)(struct sock *sock);
  int (*init)(void *arg);
  void (*fini)(void);
  void *(*create_context)(int index);
  void (*destroy_context)(void *ctx);
  int (*run_stack)(void *ctx);
  struct sock *(*connect)(const char *ip, uint16_t port, const char *local_ip, void *ctx);
  struct sock *(*listen)(const char *ip, uint16_t port, void *ctx);
  struct sock *(*accept)(struct sock *sock);
  bool (*is_connected)(struct sock *sock);
  int (*close)(struct sock *sock);
  ssize_t (*recv)(struct sock *sock, void *buf, size_t len, int flags);
  ssize_t (*send)(struct sock *sock, const void *buf, size_t len);
  ssize_t (*readv)(struct sock *sock, const struct iovec *iov, int iovcnt);
  ssize_t (*writev)(struct sock *sock, const struct iovec *iov, int iovcnt);
  int (*getsockopt)(struct sock *sock, int level, int optname, void *optval, socklen_t *optlen);
  int (*setsockopt)(struct sock *sock, int level, int optname, const void *optval, socklen_t optlen);
  int (*set_recvlowat)(struct sock *sock, int value);
  int (*set_recvbuf)(struct sock *sock, int value);
  int (*set_sendbuf)(struct sock *sock, int value);
  int (*set_zerocopy)(struct sock *sock);
  int (*set_cb)(struct sock *sock, uint64_t a, uint64_t b, sock_zc_callback cb, void *cb_arg);
  bool (*is_ipv6)(struct sock *sock);
  bool (*is_ipv4)(struct sock *sock);
  int (*epoll_create)(void *ctx, int size);
  int (*epoll_create1)(void *ctx, int flags);
  int (*epoll_ctl)(void *ctx, int epid, int op, int fd, struct epoll_event *event);
  int (*epoll_wait)(void *ctx, int epid, struct epoll_event *events, int maxevents, int timeout);
  struct sock_group *(*group_impl_create)(void *ctx);
  int (*group_impl_add_sock)(struct sock_group *group, struct sock *sock);
  int (*group_impl_remove_sock)(struct sock_group *group, struct sock *sock);
  /* Ready sockets as epoll events whose data is the socket object. */
  int (*group_impl_poll)(struct sock_group *group, int max_events, struct epoll_event *events);
  int (*group_impl_close)(struct sock_group *group);
  int (*check_and_get_tport)(void *ctx, uint16_t *port);
  int (*put_tport)(void *ctx, uint16_t port);
  int (*get_tport_range)(void *ctx, uint16_t *min, uint16_t *max);
  int (*check_res_leak)(void *ctx);
  int (*check_port_link_status)(uint32_t ip);
  int (*get_out_if)(uint32_t daddr, uint32_t saddr, uint8_t *via_gateway, uint32_t *gateway);
  struct net_impl *next;
};

/* ---- registry ---- */

/* Appends impl to the list (lookups see registration order). Load-time constructors only. */
void net_impl_register(struct net_impl *impl);
/* The registered table of exactly this name, or null; calls nothing. */
const struct net_impl *sock_impl_find(const char *name);
/* The table of name after its init (when it has one) took arg; null for a null or unknown name (logged) or
 * a failed init. */
const struct net_impl *sock_library_init(const char *name, void *arg);
/* fini when present: 0, or -1 for a null table. */
int sock_library_fini(const struct net_impl *impl);

/* A missing operation gives 0 here (null for create_sock_context), except as noted. */
void *create_sock_context(const struct net_impl *impl, int index);
void destroy_sock_context(const struct net_impl *impl, void *ctx);
int sock_run_stack(const struct net_impl *impl, void *ctx);      /* -1 without table or operation */
int check_sock_res_leak(const struct net_impl *impl, void *ctx); /* -1 without table or operation */
int sock_check_and_get_tport(const struct net_impl *impl, void *ctx, uint16_t *port); /* -1 without table */
int sock_release_tcp_port(const struct net_impl *impl, void *ctx, uint16_t port);
int sock_get_tport_range(const struct net_impl *impl, void *ctx, uint16_t *min, uint16_t *max);
int sock_get_route_outif(const struct net_impl *impl, uint32_t daddr, uint32_t saddr, uint8_t *via_gateway,
                         uint32_t *gateway);
int sock_check_port_link_status(const struct net_impl *impl, uint32_t ip); /* 1 without table */

/* ---- sockets ---- */

/* Null for a null table or when the implementation fails; the connection goes on in the background. */
struct sock *sock_connect(const struct net_impl *impl, const char *ip, uint16_t port, const char *local_ip, void *ctx);
struct sock *sock_listen(const struct net_impl *impl, const char *ip, uint16_t port, void *ctx);
/* A connection that completed on the listening socket, or null when none is pending. */
struct sock *sock_accept(struct sock *sock);

/* A null socket gives -1 with errno EBADF. */
int sock_getaddr(struct sock *sock, char *saddr, int slen, uint16_t *sport, char *caddr, int clen, uint16_t *cport);
int sock_get_fd(struct sock *sock); /* 0 when the table has no get_fd */
int sock_close(struct sock *sock);  /* the object is freed */
ssize_t sock_recv(struct sock *sock, void *buf, size_t len, int flags);
ssize_t sock_send(struct sock *sock, const void *buf, size_t len);
ssize_t sock_readv(struct sock *sock, const struct iovec *iov, int iovcnt);
ssize_t sock_writev(struct sock *sock, const struct iovec *iov, int iovcnt);
int sock_getsockopt(struct sock *sock, int level, int optname, void *optval, socklen_t *optlen);
int sock_setsockopt(struct sock *sock, int level, int optname, const void *optval, socklen_t optlen);
int sock_set_recvlowat(struct sock *sock, int value);
int sock_set_recvbuf(struct sock *sock, int value);
int sock_set_sendbuf(struct sock *sock, int value);
int sock_set_zerocopy(struct sock *sock);
int sock_set_cb(struct sock *sock, uint64_t a, uint64_t b, sock_zc_callback cb, void *cb_arg);
/* A null socket: false with errno EBADF. */
bool sock_is_connected(struct sock *sock);
bool sock_is_ipv6(struct sock *sock);
bool sock_is_ipv4(struct sock *sock);
/* The address of the socket's application word; null with EBADF for a null socket. */
void **sock_get_app_argaddr(struct sock *sock);

/* ---- groups ---- */

struct sock_group *sock_group_create(const struct net_impl *impl, void *ctx);
/* The implementation's result; only on success is the socket put on (taken off) the group's list. A null
 * group: -1 with EINVAL. */
int sock_group_add_sock(struct sock_group *group, struct sock *sock);
int sock_group_remove_sock(struct sock_group *group, struct sock *sock);
/* Ready sockets, as epoll events carrying the socket object; 0 without asking the implementation when the
 * group has no socket. */
int sock_group_impl_poll(struct sock_group *group, int max_events, struct epoll_event *events);
/* Frees the group in every case: 0, or -1 with EBADF for a null group. */
int sock_group_close(struct sock_group *group);

/* ---- epoll pass-through (for applications of the stack) ---- */

int sock_epoll_create(struct sock_epoll_handle *handle, int size);
int sock_epoll_create1(struct sock_epoll_handle *handle, int flags);
int sock_epoll_ctl(struct sock_epoll_handle *handle, int op, struct sock *sock, struct epoll_event *event);
int sock_epoll_wait(struct sock_epoll_handle *handle, struct epoll_event *events, int maxevents, int timeout);

#ifdef __cplusplus
}
#endif
