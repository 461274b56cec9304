/* The "posix" socket implementation: kernel sockets and the kernel's epoll, no per-thread state. It has no
 * init, is_connected, send, readv, set_cb or port operations; the socket layer answers those itself. */
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "network/tcpstack/log.h"
#include "network/tcpstack/sock.h"

const int sock_posix_linked = 1;

#define POSIX_LISTEN_BACKLOG 512
/* The most events one group poll takes. */
#define POSIX_GROUP_POLL_MAX 32
/* Stands for a context: this implementation keeps none. */
#define POSIX_CONTEXT_TOKEN ((void *)(uintptr_t)0x78901234)

/* The function name is passed by hand, so a helper can log under the name of the operation it
   serves: listen_on and connect_to both report as posix_sock_create. */
#define SOCK_POSIX_LOG(func, ...) USTK_LOG_AT(USTK_LOG_ERROR, func, __VA_ARGS__)

/* base has to stay the first field: the layer holds a pointer to it, which fd_of casts back to the
   whole object and posix_sock_close hands to free. */
struct posix_sock {
  struct sock base;
  int fd;
};

/* As with posix_sock, base comes first so that epfd_of can cast the layer's pointer back. */
struct posix_sock_group {
  struct sock_group base;
  int epfd;
};

static int fd_of(struct sock *sock) { return ((struct posix_sock *)sock)->fd; }

/* Only fd is filled in; base stays zeroed here, its table pointer included. On a failed allocation
   the descriptor still belongs to the caller, who has to close it. */
static struct posix_sock *new_sock(int fd) {
  struct posix_sock *s = calloc(1, sizeof(*s));
  if (s != NULL) s->fd = fd;
  return s;
}

/* ---- addresses ---- */

static const void *ip_of(const struct sockaddr_storage *sa) {
  if (sa->ss_family == AF_INET) return &((const struct sockaddr_in *)sa)->sin_addr;
  if (sa->ss_family == AF_INET6) return &((const struct sockaddr_in6 *)sa)->sin6_addr;
  return NULL;
}

static int addr_text(const struct sockaddr_storage *sa, char *out, int len) {
  const void *ip = ip_of(sa);
  if (out == NULL || len <= 0 || ip == NULL || inet_ntop(sa->ss_family, ip, out, (socklen_t)len) == NULL) {
    SOCK_POSIX_LOG("posix_sock_getaddr", "getnameinfo() failed (errno=%d)\n", errno);
    return -1;
  }
  return 0;
}

/* Ports are not reported. */
static int posix_sock_getaddr(struct sock *sock, char *saddr, int slen, uint16_t *sport, char *caddr, int clen,
                              uint16_t *cport) {
  (void)sport;
  (void)cport;
  struct sockaddr_storage sa;
  socklen_t len = sizeof(sa);
  memset(&sa, 0, sizeof(sa));
  if (getsockname(fd_of(sock), (struct sockaddr *)&sa, &len) != 0) {
    SOCK_POSIX_LOG("posix_sock_getaddr", "getsockname() failed (errno=%d)\n", errno);
    return -1;
  }
  /* A Unix-domain socket counts as success, with both text buffers left untouched. */
  if (sa.ss_family == AF_UNIX) return 0;
  if (sa.ss_family != AF_INET && sa.ss_family != AF_INET6) return -1;
  /* The local address is written before the peer is asked for, so on a listening socket, which has
     no peer, the call gives -1 with saddr already filled. */
  if (addr_text(&sa, saddr, slen) != 0) return -1;
  memset(&sa, 0, sizeof(sa));
  /* getsockname stored the size of the local address in len, so it goes back to the full buffer
     size before the second query. */
  len = sizeof(sa);
  if (getpeername(fd_of(sock), (struct sockaddr *)&sa, &len) != 0) {
    SOCK_POSIX_LOG("posix_sock_getaddr", "getpeername() failed (errno=%d)\n", errno);
    return -1;
  }
  return addr_text(&sa, caddr, clen);
}

static int posix_sock_get_fd(struct sock *sock) { return fd_of(sock); }

static void *posix_sock_create_context(int index) {
  (void)index;
  /* Not null, so a caller can tell it from the null that create_sock_context gives for a table
     without this operation. */
  return POSIX_CONTEXT_TOKEN;
}

static int posix_sock_run_stack(void *ctx) {
  (void)ctx;
  /* There is nothing to drive, but the slot is filled because sock_run_stack answers -1 for an
     empty one. */
  return 0;
}

/* ---- connect and listen ---- */

static int set_flag(int fd, int level, int opt) {
  int one = 1;
  return setsockopt(fd, level, opt, &one, sizeof(one));
}

/* Takes dotted IPv4 text only; inet_pton gives 1 only for a valid address, so a host name or IPv6
   text ends in -1. On failure fd stays open for posix_sock_create to close. */
static int listen_on(int fd, const char *ip, uint16_t port) {
  struct sockaddr_in a = {.sin_family = AF_INET, .sin_port = htons(port)};
  if (inet_pton(AF_INET, ip, &a.sin_addr) != 1) return -1;
  if (bind(fd, (struct sockaddr *)&a, sizeof(a)) != 0) {
    if (errno == EADDRNOTAVAIL) {
      SOCK_POSIX_LOG("posix_sock_create",
                     "IP address %s not available. Verify IP address in config file and make sure setup script is "
                     "run before starting ustk app.\n",
                     ip);
    }
    return -1;
  }
  return listen(fd, POSIX_LISTEN_BACKLOG);
}

/* Gives 0 when the connection is made or under way. A local address that cannot be bound is logged
   and does not end the attempt: connect still runs, and the kernel then picks the source address. */
static int connect_to(int fd, const char *ip, uint16_t port, const char *local_ip) {
  if (local_ip != NULL) {
    /* The port stays 0, which leaves the choice of the local port to the kernel. */
    struct sockaddr_in me = {.sin_family = AF_INET};
    /* inet_pton does not set errno for malformed text, so the other branch sets EINVAL itself to
       give the log line below a meaningful code. */
    int rc = inet_pton(AF_INET, local_ip, &me.sin_addr) == 1 ? bind(fd, (struct sockaddr *)&me, sizeof(me))
                                                             : (errno = EINVAL, -1);
    if (rc != 0)
      SOCK_POSIX_LOG("posix_sock_create", "client failed to bond ip %s, errno=%d.<rc:%d>\n", local_ip, errno, rc);
  }
  struct sockaddr_in to = {.sin_family = AF_INET, .sin_port = htons(port)};
  if (inet_pton(AF_INET, ip, &to.sin_addr) != 1) return -1;
  if (connect(fd, (struct sockaddr *)&to, sizeof(to)) == 0) return 0;
  /* On a non-blocking socket EINPROGRESS is the normal answer: the handshake goes on in the
     kernel, and a later refusal shows up on the socket, not here. */
  return errno == EAGAIN || errno == EINPROGRESS ? 0 : -1;
}

/* Common path of connect and listen; local_ip is used only for connect. */
static struct sock *posix_sock_create(const char *ip, uint16_t port, const char *local_ip, int is_listen) {
  if (ip == NULL) return NULL;
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return NULL;
  int flags;
  /* The order matters: SO_REUSEADDR only helps a bind that comes after it, and O_NONBLOCK has to
     be on before connect, which would otherwise wait for the handshake. The first failing step
     stops the chain, so flags is read only after F_GETFL set it. */
  int ok = set_flag(fd, SOL_SOCKET, SO_REUSEADDR) == 0 && set_flag(fd, IPPROTO_TCP, TCP_NODELAY) == 0 &&
           (flags = fcntl(fd, F_GETFL)) >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0 &&
           (is_listen ? listen_on(fd, ip, port) : connect_to(fd, ip, port, local_ip)) == 0;
  /* The descriptor passes to the object only here; a failed step and a failed allocation both end
     in the close below. */
  struct posix_sock *s = ok ? new_sock(fd) : NULL;
  if (s == NULL) {
    close(fd);
    return NULL;
  }
  return &s->base;
}

static struct sock *posix_sock_connect(const char *ip, uint16_t port, const char *local_ip, void *ctx) {
  (void)ctx;
  return posix_sock_create(ip, port, local_ip, 0);
}

static struct sock *posix_sock_listen(const char *ip, uint16_t port, void *ctx) {
  (void)ctx;
  return posix_sock_create(ip, port, NULL, 1);
}

static struct sock *posix_sock_accept(struct sock *sock) {
  /* The peer's address is discarded; posix_sock_getaddr asks the kernel for it when needed. */
  char addr[128];
  socklen_t len = sizeof(addr);
  int fd = accept(fd_of(sock), (struct sockaddr *)addr, &len);
  /* Covers both an empty queue and a real failure; errno from accept tells them apart, EAGAIN
     meaning that nothing is pending. */
  if (fd < 0) return NULL;
  struct posix_sock *s = new_sock(fd);
  if (s == NULL) {
    SOCK_POSIX_LOG("posix_sock_accept", "sock allocation failed\n");
    close(fd);
    return NULL;
  }
  return &s->base;
}

static int posix_sock_close(struct sock *sock) {
  int rc = close(fd_of(sock));
  /* The object goes even when close reports an error, so the caller must not use or close it again
     after any result. */
  free(sock);
  return rc;
}

/* ---- data and options ---- */

static ssize_t posix_sock_recv(struct sock *sock, void *buf, size_t len, int flags) {
  (void)flags;
  /* MSG_DONTWAIT takes the place of the caller's flags and keeps the read from waiting whatever
     the descriptor's mode: no data gives -1 with EAGAIN, the end of the stream gives 0. */
  return recv(fd_of(sock), buf, len, MSG_DONTWAIT);
}

static ssize_t posix_sock_writev(struct sock *sock, const struct iovec *iov, int iovcnt) {
  return writev(fd_of(sock), iov, iovcnt);
}

static int posix_sock_getsockopt(struct sock *sock, int level, int optname, void *optval, socklen_t *optlen) {
  return getsockopt(fd_of(sock), level, optname, optval, optlen);
}

static int posix_sock_setsockopt(struct sock *sock, int level, int optname, const void *optval, socklen_t optlen) {
  return setsockopt(fd_of(sock), level, optname, optval, optlen);
}

static int set_int(struct sock *sock, int optname, int value) {
  return setsockopt(fd_of(sock), SOL_SOCKET, optname, &value, sizeof(value));
}

static int posix_sock_set_recvlowat(struct sock *sock, int value) {
  return set_int(sock, SO_RCVLOWAT, value) == 0 ? 0 : -1;
}

/* Linux doubles the requested size for its own bookkeeping, so 65536 reads back as 131072 when the
   system limit allows it. */
static int posix_sock_set_recvbuf(struct sock *sock, int value) { return set_int(sock, SO_RCVBUF, value); }

static int posix_sock_set_sendbuf(struct sock *sock, int value) { return set_int(sock, SO_SNDBUF, value); }

static int posix_sock_set_zerocopy(struct sock *sock) {
  (void)sock;
  /* The code is the return value itself, -95 on Linux, and errno is not set; an empty slot would
     give -1 with errno EOPNOTSUPP instead. */
  return -EOPNOTSUPP;
}

/* Gives -1 on failure, which matches no address family, so both predicates below then answer
   false. */
static int family_of(struct sock *sock, const char *func) {
  struct sockaddr_storage sa;
  socklen_t len = sizeof(sa);
  memset(&sa, 0, sizeof(sa));
  if (getsockname(fd_of(sock), (struct sockaddr *)&sa, &len) != 0) {
    SOCK_POSIX_LOG(func, "getsockname() failed (errno=%d)\n", errno);
    return -1;
  }
  return sa.ss_family;
}

static bool posix_sock_is_ipv6(struct sock *sock) { return family_of(sock, "posix_sock_is_ipv6") == AF_INET6; }

static bool posix_sock_is_ipv4(struct sock *sock) { return family_of(sock, "posix_sock_is_ipv4") == AF_INET; }

/* ---- epoll ---- */

static int posix_sock_epoll_create(void *ctx, int size) {
  (void)ctx;
  return epoll_create(size);
}

static int posix_sock_epoll_create1(void *ctx, int flags) {
  (void)ctx;
  return epoll_create1(flags);
}

static int posix_sock_epoll_ctl(void *ctx, int epid, int op, int fd, struct epoll_event *event) {
  (void)ctx;
  return epoll_ctl(epid, op, fd, event);
}

static int posix_sock_epoll_wait(void *ctx, int epid, struct epoll_event *events, int maxevents, int timeout) {
  (void)ctx;
  return epoll_wait(epid, events, maxevents, timeout);
}

/* ---- groups ---- */

static int epfd_of(struct sock_group *group) { return ((struct posix_sock_group *)group)->epfd; }

/* The group object is allocated here but freed by the socket layer's sock_group_close; only the
   epoll descriptor is closed by this table. */
static struct sock_group *posix_sock_group_impl_create(void *ctx) {
  (void)ctx;
  int epfd = epoll_create1(0);
  if (epfd < 0) return NULL;
  struct posix_sock_group *g = calloc(1, sizeof(*g));
  if (g == NULL) {
    SOCK_POSIX_LOG("posix_sock_group_impl_create", "group_impl allocation failed\n");
    close(epfd);
    return NULL;
  }
  g->epfd = epfd;
  return &g->base;
}

static int posix_sock_group_impl_add_sock(struct sock_group *group, struct sock *sock) {
  /* Without EPOLLET the event is level-triggered: a socket with unread data is reported at every
     poll until it is drained, and a listener while a connection is pending. The stored pointer
     comes back in the events, so the object has to outlive its membership. */
  struct epoll_event ev = {.events = EPOLLIN, .data.ptr = sock};
  return epoll_ctl(epfd_of(group), EPOLL_CTL_ADD, fd_of(sock), &ev);
}

static int posix_sock_group_impl_remove_sock(struct sock_group *group, struct sock *sock) {
  return epoll_ctl(epfd_of(group), EPOLL_CTL_DEL, fd_of(sock), NULL);
}

/* The events carry the socket objects as their data, as the stack's group poll gives them. */
static int posix_sock_group_impl_poll(struct sock_group *group, int max_events, struct epoll_event *events) {
  /* The smaller limit wins: 100 becomes 32, while 5 stays 5. Sockets beyond it are left for later
     polls. */
  int n = max_events < POSIX_GROUP_POLL_MAX ? max_events : POSIX_GROUP_POLL_MAX;
  /* A timeout of 0 makes this a pure check, so the owner's loop never sleeps here. */
  return epoll_wait(epfd_of(group), events, n, 0);
}

/* Must not free the group: sock_group_close does that after this call, whatever it returns. */
static int posix_sock_group_impl_close(struct sock_group *group) { return close(epfd_of(group)); }

/* Slots not named here are null, which is how the socket layer knows an operation is absent. The
   table is not const because registering it links it through its next field. */
static struct net_impl g_posix_impl = {
    .name = "posix",
    .getaddr = posix_sock_getaddr,
    .get_fd = posix_sock_get_fd,
    .create_context = posix_sock_create_context,
    .run_stack = posix_sock_run_stack,
    .connect = posix_sock_connect,
    .listen = posix_sock_listen,
    .accept = posix_sock_accept,
    .close = posix_sock_close,
    .recv = posix_sock_recv,
    .writev = posix_sock_writev,
    .getsockopt = posix_sock_getsockopt,
    .setsockopt = posix_sock_setsockopt,
    .set_recvlowat = posix_sock_set_recvlowat,
    .set_recvbuf = posix_sock_set_recvbuf,
    .set_sendbuf = posix_sock_set_sendbuf,
    .set_zerocopy = posix_sock_set_zerocopy,
    .is_ipv6 = posix_sock_is_ipv6,
    .is_ipv4 = posix_sock_is_ipv4,
    .epoll_create = posix_sock_epoll_create,
    .epoll_create1 = posix_sock_epoll_create1,
    .epoll_ctl = posix_sock_epoll_ctl,
    .epoll_wait = posix_sock_epoll_wait,
    .group_impl_create = posix_sock_group_impl_create,
    .group_impl_add_sock = posix_sock_group_impl_add_sock,
    .group_impl_remove_sock = posix_sock_group_impl_remove_sock,
    .group_impl_poll = posix_sock_group_impl_poll,
    .group_impl_close = posix_sock_group_impl_close,
};

/* Constructors with lower numbers run earlier and those without a number run last, so the table is
   registered before ordinary C++ static initialisers run. */
__attribute__((constructor(102))) static void register_posix_impl(void) { net_impl_register(&g_posix_impl); }
