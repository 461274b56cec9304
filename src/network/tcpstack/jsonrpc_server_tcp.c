/* JSON-RPC server sockets: the listener, the fixed pool of 64 connection records and the poll pass that
 * accepts, sends, receives and recycles. Everything here runs on the polling thread except
 * ustk_jsonrpc_server_send_response and the close-callback functions, which take the connection's lock. */
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "network/tcpstack/jsonrpc.h"
#include "network/tcpstack/jsonrpc_internal.h"
#include "network/tcpstack/log.h"
#include "network/tcpstack/ustk_string.h"

static int set_nonblocking(int fd) {
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0) return -1;
  return fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

/* Only the stack's user may connect. The file exists from bind on but takes no connection before listen,
 * so narrowing it in between leaves no window. */
static int restrict_unix_socket(const struct sockaddr *addr, socklen_t addrlen) {
  const struct sockaddr_un *un = (const struct sockaddr_un *)addr;
  if (addr->sa_family != AF_UNIX || addrlen <= offsetof(struct sockaddr_un, sun_path) ||
      un->sun_path[0] == '\0') {
    return 0; /* no file: an abstract or unnamed socket */
  }
  if (chmod(un->sun_path, S_IRUSR | S_IWUSR) != 0) {
    USTK_ERRLOG("could not restrict JSON-RPC socket %s: %s\n", un->sun_path, ustk_strerror(errno));
    return -1;
  }
  return 0;
}

struct ustk_jsonrpc_server *ustk_jsonrpc_server_listen(int domain, int protocol, struct sockaddr *listen_addr,
                                                       socklen_t addrlen,
                                                       ustk_jsonrpc_handle_request_fn handle_request) {
  struct ustk_jsonrpc_server *server = calloc(1, sizeof(*server));
  if (server == NULL) return NULL;
  server->handle_request = handle_request;
  TAILQ_INIT(&server->free_conns);
  TAILQ_INIT(&server->conns);
  for (int i = 0; i < USTK_JSONRPC_MAX_CONNS; i++) {
    server->conn[i].sockfd = -1;
    TAILQ_INSERT_TAIL(&server->free_conns, &server->conn[i], link);
  }

  server->sockfd = socket(domain, SOCK_STREAM | SOCK_CLOEXEC, protocol);
  if (server->sockfd < 0) {
    USTK_ERRLOG("socket() failed\n");
    free(server);
    return NULL;
  }
  int val = 1;
  setsockopt(server->sockfd, SOL_SOCKET, SO_REUSEADDR, &val, sizeof(val));
  if (protocol == IPPROTO_TCP) setsockopt(server->sockfd, IPPROTO_TCP, TCP_NODELAY, &val, sizeof(val));
  if (set_nonblocking(server->sockfd) != 0) {
    USTK_ERRLOG("fcntl can't set nonblocking mode for socket, fd: %d (%s)\n", server->sockfd,
                ustk_strerror(errno));
    goto fail;
  }
  if (bind(server->sockfd, listen_addr, addrlen) != 0) {
    USTK_ERRLOG("could not bind JSON-RPC server: %s\n", ustk_strerror(errno));
    goto fail;
  }
  if (restrict_unix_socket(listen_addr, addrlen) != 0) goto fail;
  if (listen(server->sockfd, USTK_JSONRPC_LISTEN_BACKLOG) != 0) {
    USTK_ERRLOG("listen() failed, errno = %d\n", errno);
    goto fail;
  }
  return server;

fail:
  close(server->sockfd);
  free(server);
  return NULL;
}

static void free_request_list(struct ustk_jsonrpc_request_queue *queue) {
  struct ustk_jsonrpc_request *request;
  while ((request = STAILQ_FIRST(queue)) != NULL) {
    STAILQ_REMOVE_HEAD(queue, link);
    ustk_jsonrpc_free_request(request);
  }
}

/* Takes every queued response off the connection under its lock. */
static void take_send_queue(struct ustk_jsonrpc_server_conn *conn, struct ustk_jsonrpc_request_queue *out) {
  STAILQ_INIT(out);
  pthread_spin_lock(&conn->queue_lock);
  STAILQ_CONCAT(out, &conn->send_queue);
  pthread_spin_unlock(&conn->queue_lock);
}

/* Closes the socket and drops every response still to be sent. Requests that handlers still hold keep the
 * record out of the free list until they are finished and freed (see recycle_conns). */
static void conn_close(struct ustk_jsonrpc_server_conn *conn) {
  conn->closed = true;
  if (conn->sockfd < 0) return;

  ustk_jsonrpc_free_request(conn->send_request);
  conn->send_request = NULL;
  struct ustk_jsonrpc_request_queue queue;
  take_send_queue(conn, &queue);
  free_request_list(&queue);

  close(conn->sockfd);
  conn->sockfd = -1;

  pthread_spin_lock(&conn->queue_lock);
  ustk_jsonrpc_conn_closed_fn cb = conn->close_cb;
  void *ctx = conn->close_cb_ctx;
  pthread_spin_unlock(&conn->queue_lock);
  if (cb != NULL) cb(conn, ctx);
}

void ustk_jsonrpc_server_shutdown(struct ustk_jsonrpc_server *server) {
  if (server == NULL) return;
  close(server->sockfd);
  struct ustk_jsonrpc_server_conn *conn;
  TAILQ_FOREACH(conn, &server->conns, link) {
    conn_close(conn);
    struct ustk_jsonrpc_request_queue late;
    take_send_queue(conn, &late);
    free_request_list(&late);
    pthread_spin_destroy(&conn->queue_lock);
  }
  free(server);
}

/* Step one of a pass: closed connections with nothing outstanding go back to the free list. A response
 * finished by a handler after its connection closed lands in the queue of a socket that is gone; it is
 * freed here so that the record can come back. */
static void recycle_conns(struct ustk_jsonrpc_server *server) {
  struct ustk_jsonrpc_server_conn *conn, *next;
  for (conn = TAILQ_FIRST(&server->conns); conn != NULL; conn = next) {
    next = TAILQ_NEXT(conn, link);
    if (conn->sockfd < 0 && conn->outstanding_requests > 0) {
      struct ustk_jsonrpc_request_queue late;
      take_send_queue(conn, &late);
      free_request_list(&late);
    }
    if (conn->closed && conn->outstanding_requests == 0) conn_close(conn);
    if (conn->sockfd < 0 && conn->outstanding_requests == 0) {
      conn->closed = true;
      pthread_spin_destroy(&conn->queue_lock);
      TAILQ_REMOVE(&server->conns, conn, link);
      TAILQ_INSERT_HEAD(&server->free_conns, conn, link);
    }
  }
}

static void accept_conn(struct ustk_jsonrpc_server *server) {
  struct ustk_jsonrpc_server_conn *conn = TAILQ_FIRST(&server->free_conns);
  if (conn == NULL) return; /* all records busy: clients wait in the backlog */
  int fd = accept4(server->sockfd, NULL, NULL, SOCK_CLOEXEC);
  if (fd < 0) {
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      USTK_DEBUGLOG(USTK_LOG_RPC, "accept failed: %s\n", ustk_strerror(errno));
    }
    return;
  }
  if (set_nonblocking(fd) != 0) {
    USTK_ERRLOG("fcntl can't set nonblocking mode for socket, fd: %d (%s)\n", fd, ustk_strerror(errno));
    close(fd);
    return;
  }
  conn->server = server;
  conn->sockfd = fd;
  conn->closed = false;
  conn->parse_held = false;
  conn->recv_len = 0;
  conn->outstanding_requests = 0;
  conn->send_request = NULL;
  STAILQ_INIT(&conn->send_queue);
  conn->close_cb = NULL;
  conn->close_cb_ctx = NULL;
  pthread_spin_init(&conn->queue_lock, PTHREAD_PROCESS_PRIVATE);
  TAILQ_REMOVE(&server->free_conns, conn, link);
  TAILQ_INSERT_TAIL(&server->conns, conn, link);
}

void ustk_jsonrpc_server_send_response(struct ustk_jsonrpc_request *request) {
  struct ustk_jsonrpc_server_conn *conn = request->conn;
  pthread_spin_lock(&conn->queue_lock);
  STAILQ_INSERT_TAIL(&conn->send_queue, request, link);
  pthread_spin_unlock(&conn->queue_lock);
}

static struct ustk_jsonrpc_request *next_to_send(struct ustk_jsonrpc_server_conn *conn) {
  if (conn->send_request != NULL) return conn->send_request;
  pthread_spin_lock(&conn->queue_lock);
  struct ustk_jsonrpc_request *request = STAILQ_FIRST(&conn->send_queue);
  if (request != NULL) STAILQ_REMOVE_HEAD(&conn->send_queue, link);
  pthread_spin_unlock(&conn->queue_lock);
  conn->send_request = request;
  return request;
}

/* Writes finished responses in order until the socket is full: 0, or -1 when the connection was closed. */
static int conn_send(struct ustk_jsonrpc_server_conn *conn) {
  struct ustk_jsonrpc_request *request;
  while (conn->outstanding_requests > 0 && (request = next_to_send(conn)) != NULL) {
    while (request->send_offset < request->send_len) {
      ssize_t n = send(conn->sockfd, request->send_buf + request->send_offset,
                       request->send_len - request->send_offset, MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return 0;
        USTK_DEBUGLOG(USTK_LOG_RPC, "send() failed: %s\n", ustk_strerror(errno));
        conn_close(conn);
        return -1;
      }
      request->send_offset += (size_t)n;
    }
    conn->send_request = NULL;
    ustk_jsonrpc_free_request(request);
  }
  return 0;
}

/* Parses complete requests from the front of the receive buffer while the connection may take more. */
static int conn_parse(struct ustk_jsonrpc_server_conn *conn) {
  size_t offset = 0;
  conn->parse_held = false;
  while (offset < conn->recv_len) {
    if (conn->outstanding_requests >= USTK_JSONRPC_MAX_OUTSTANDING) {
      conn->parse_held = true;
      break;
    }
    ssize_t rc = ustk_jsonrpc_parse_request(conn, conn->recv_buf + offset, conn->recv_len - offset);
    if (rc < 0) {
      USTK_ERRLOG("jsonrpc parse request failed\n");
      return -1;
    }
    if (rc == 0) break;
    offset += (size_t)rc;
  }
  conn->recv_len -= offset;
  if (offset > 0 && conn->recv_len > 0) memmove(conn->recv_buf, conn->recv_buf + offset, conn->recv_len);
  return 0;
}

static void conn_recv(struct ustk_jsonrpc_server_conn *conn) {
  if (conn->outstanding_requests >= USTK_JSONRPC_MAX_OUTSTANDING) return;
  if (conn->parse_held) {
    if (conn_parse(conn) != 0) {
      conn_close(conn);
      return;
    }
    if (conn->parse_held) return;
  }
  if (conn->recv_len == sizeof(conn->recv_buf)) {
    /* A whole buffer without one complete request: the request is too long to ever be taken. */
    USTK_DEBUGLOG(USTK_LOG_RPC, "jsonrpc request longer than %zu bytes\n", sizeof(conn->recv_buf));
    conn->closed = true;
    return;
  }
  ssize_t n = recv(conn->sockfd, conn->recv_buf + conn->recv_len, sizeof(conn->recv_buf) - conn->recv_len, 0);
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return;
    USTK_DEBUGLOG(USTK_LOG_RPC, "recv() failed: %s\n", ustk_strerror(errno));
    conn_close(conn);
    return;
  }
  if (n == 0) {
    conn->closed = true; /* the peer is done sending; what it asked for is still answered */
    return;
  }
  conn->recv_len += (size_t)n;
  if (conn_parse(conn) != 0) conn_close(conn);
}

void ustk_jsonrpc_server_poll(struct ustk_jsonrpc_server *server) {
  recycle_conns(server);
  accept_conn(server);

  struct ustk_jsonrpc_server_conn *conn;
  TAILQ_FOREACH(conn, &server->conns, link) {
    if (conn->sockfd < 0) continue;
    if (conn_send(conn) != 0) continue;
    if (conn->closed) continue;
    conn_recv(conn);
  }
}

int ustk_jsonrpc_conn_add_close_cb(struct ustk_jsonrpc_server_conn *conn, ustk_jsonrpc_conn_closed_fn cb,
                                   void *ctx) {
  int rc = 0;
  pthread_spin_lock(&conn->queue_lock);
  if (conn->close_cb == cb && conn->close_cb_ctx == ctx) {
    rc = -EEXIST;
  } else if (conn->close_cb != NULL) {
    rc = -ENOSPC;
  } else {
    conn->close_cb = cb;
    conn->close_cb_ctx = ctx;
  }
  pthread_spin_unlock(&conn->queue_lock);
  return rc;
}

int ustk_jsonrpc_conn_del_close_cb(struct ustk_jsonrpc_server_conn *conn, ustk_jsonrpc_conn_closed_fn cb,
                                   void *ctx) {
  int rc = -ENOENT;
  pthread_spin_lock(&conn->queue_lock);
  if (conn->close_cb != NULL && conn->close_cb == cb && conn->close_cb_ctx == ctx) {
    conn->close_cb = NULL;
    conn->close_cb_ctx = NULL;
    rc = 0;
  }
  pthread_spin_unlock(&conn->queue_lock);
  return rc;
}

int ustk_jsonrpc_resolve_tcp(const char *addr, int family, struct addrinfo **res, int *gai_rc) {
  char *copy = strdup(addr);
  if (copy == NULL) return -ENOMEM;
  char *host = NULL;
  char *port = NULL;
  if (ustk_parse_ip_addr(copy, &host, &port) != 0) {
    free(copy);
    return -EINVAL;
  }
  struct addrinfo hints;
  memset(&hints, 0, sizeof(hints));
  hints.ai_family = family;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  *res = NULL;
  *gai_rc = getaddrinfo(host, port != NULL ? port : USTK_JSONRPC_DEFAULT_PORT, &hints, res);
  free(copy);
  if (*gai_rc != 0 || *res == NULL) return -ENOENT;
  return 0;
}
