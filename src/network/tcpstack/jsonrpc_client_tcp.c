/* JSON-RPC client sockets: a non-blocking connect over a Unix socket or TCP, and the poll that finishes the
 * connect, sends the pending request and receives responses. */
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "network/tcpstack/jsonrpc.h"
#include "network/tcpstack/jsonrpc_internal.h"
#include "network/tcpstack/log.h"
#include "network/tcpstack/ustk_string.h"

/* 0 or a negative errno. */
static int client_connect(struct ustk_jsonrpc_client *client, int domain, int protocol, struct sockaddr *addr,
                          socklen_t addrlen) {
  /* The descriptor is stored in the client at once and not closed here on failure;
     ustk_jsonrpc_client_connect closes it for every error path. */
  client->sockfd = socket(domain, SOCK_STREAM | SOCK_CLOEXEC, protocol);
  if (client->sockfd < 0) {
    /* Saved first, because logging may change errno. */
    int err = errno;
    USTK_ERRLOG("socket() failed\n");
    return -err;
  }
  int flags = fcntl(client->sockfd, F_GETFL);
  /* Must come before connect(), which would otherwise block until the peer answers. */
  if (flags < 0 || fcntl(client->sockfd, F_SETFL, flags | O_NONBLOCK) < 0) {
    int err = errno;
    USTK_ERRLOG("fcntl(): can't set nonblocking mode for socket (%d): %s\n", err, ustk_strerror(err));
    return -err;
  }
  if (connect(client->sockfd, addr, addrlen) == 0) {
    client->connected = true;
    return 0;
  }
  if (errno == EINPROGRESS) return 0; /* finished by a later poll */
  int err = errno;
  USTK_ERRLOG("could not connect to JSON-RPC server: %s\n", ustk_strerror(err));
  return -err;
}

static int connect_unix(struct ustk_jsonrpc_client *client, const char *path) {
  struct sockaddr_un un;
  memset(&un, 0, sizeof(un));
  un.sun_family = AF_UNIX;
  /* The comparison keeps one byte for the terminating NUL: with a 108-byte sun_path, 107
     characters pass and 108 are refused. The NUL itself comes from the memset, as the copy below
     leaves it out. */
  if (strlen(path) >= sizeof(un.sun_path)) {
    USTK_ERRLOG("RPC Listen address Unix socket path too long\n");
    return -EINVAL;
  }
  memcpy(un.sun_path, path, strlen(path));
  return client_connect(client, AF_UNIX, 0, (struct sockaddr *)&un, sizeof(un));
}

static int connect_inet(struct ustk_jsonrpc_client *client, const char *addr, int addr_family) {
  struct addrinfo *res = NULL;
  int gai_rc = 0;
  int rc = ustk_jsonrpc_resolve_tcp(addr, addr_family, &res, &gai_rc);
  if (rc == -ENOMEM) {
    USTK_ERRLOG("%s\n", ustk_strerror(ENOMEM));
    return rc;
  }
  if (rc == -EINVAL) {
    USTK_ERRLOG("Invalid listen address '%s'\n", addr);
    return rc;
  }
  if (rc != 0) {
    USTK_ERRLOG("Unable to look up RPC connnect address '%s' (%d): %s\n", addr, gai_rc, gai_strerror(gai_rc));
    if (res != NULL) freeaddrinfo(res);
    return -EINVAL;
  }
  /* Only the first address of the list is tried. The list can be freed right after, even with the
     connect still in progress, since the kernel has its own copy of the address. */
  rc = client_connect(client, res->ai_family, res->ai_protocol, res->ai_addr, res->ai_addrlen);
  freeaddrinfo(res);
  return rc;
}

struct ustk_jsonrpc_client *ustk_jsonrpc_client_connect(const char *addr, int addr_family) {
  struct ustk_jsonrpc_client *client = calloc(1, sizeof(*client));
  if (client == NULL) {
    USTK_ERRLOG("%s\n", ustk_strerror(ENOMEM));
    errno = ENOMEM;
    return NULL;
  }
  /* Zeroed memory would leave descriptor 0, which the cleanup below would take for an open socket. */
  client->sockfd = -1;
  int rc = addr_family == AF_UNIX ? connect_unix(client, addr) : connect_inet(client, addr, addr_family);
  if (rc != 0) {
    if (client->sockfd >= 0) close(client->sockfd);
    free(client);
    /* Set last, since close() and free() may change errno. */
    errno = -rc;
    return NULL;
  }
  return client;
}

/* A response the caller has already collected is not touched; it still has to be freed by the
   caller. */
void ustk_jsonrpc_client_close(struct ustk_jsonrpc_client *client) {
  if (client == NULL) return;
  if (client->sockfd >= 0) close(client->sockfd);
  free(client->recv_buf);
  if (client->resp != NULL) ustk_jsonrpc_client_free_response(&client->resp->jsonrpc);
  ustk_jsonrpc_client_free_request(client->request);
  free(client);
}

int ustk_jsonrpc_client_send_request(struct ustk_jsonrpc_client *client,
                                     struct ustk_jsonrpc_client_request *req) {
  /* The request changes owner only when 0 is returned. Nothing is sent here; the bytes go out in
     later polls. */
  if (client->request != NULL) return -ENOSPC;
  client->request = req;
  return 0;
}

/* Returns 0 once the connect has finished, without sending or receiving anything; that starts with
   the next poll. A timeout or an interrupting signal gives -ENOTCONN, so the caller can simply
   poll again. */
static int poll_connecting(struct ustk_jsonrpc_client *client, int timeout) {
  struct pollfd pfd = {.fd = client->sockfd, .events = POLLOUT, .revents = 0};
  int rc = poll(&pfd, 1, timeout);
  if (rc == 0) return -ENOTCONN;
  if (rc < 0) return errno == EINTR ? -ENOTCONN : -errno;
  if ((pfd.revents & POLLOUT) == 0) return -ENOTCONN;
  /* POLLOUT together with an error or hang-up flag means that the connect failed. */
  if (pfd.revents != POLLOUT) return -EIO;
  int err = 0;
  socklen_t len = sizeof(err);
  /* A writable socket only says that the connect has ended; SO_ERROR tells whether it succeeded. */
  if (getsockopt(client->sockfd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) return -EIO;
  client->connected = true;
  return 0;
}

static int send_pending(struct ustk_jsonrpc_client *client) {
  struct ustk_jsonrpc_client_request *request = client->request;
  /* The socket may take only part of the text. Of 100 bytes with 60 taken, send_offset becomes 60
     and the next writable poll sends the other 40. MSG_NOSIGNAL turns a closed peer into an EPIPE
     error instead of a SIGPIPE that could end the process. */
  ssize_t n = send(client->sockfd, request->send_buf + request->send_offset,
                   request->send_len - request->send_offset, MSG_NOSIGNAL);
  if (n < 0) {
    if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    return -errno;
  }
  request->send_offset += (size_t)n;
  /* Once all is sent the slot is emptied, and ustk_jsonrpc_client_send_request accepts the next
     request. */
  if (request->send_offset == request->send_len) {
    ustk_jsonrpc_client_free_request(request);
    client->request = NULL;
  }
  return 0;
}

/* Room for at least one byte besides the terminating NUL. */
static int make_recv_room(struct ustk_jsonrpc_client *client) {
  /* The buffer is made at the first receive and again after each response, because a parsed
     response takes the buffer with it. */
  if (client->recv_buf == NULL) {
    client->recv_buf = malloc(USTK_JSONRPC_RECV_BUF_SIZE);
    if (client->recv_buf == NULL) return -ENOMEM;
    client->recv_buf_size = USTK_JSONRPC_RECV_BUF_SIZE;
    client->recv_offset = 0;
    client->recv_buf[0] = '\0';
    return 0;
  }
  /* With one byte left there is room for the NUL alone, so the buffer doubles. */
  if (client->recv_buf_size - client->recv_offset > 1) return 0;
  size_t new_size = client->recv_buf_size * 2;
  if (new_size > USTK_JSONRPC_SEND_BUF_SIZE_MAX) return -ENOSPC;
  /* Kept in a separate variable: when realloc fails, the old buffer is still valid and still
     belongs to the client. */
  char *grown = realloc(client->recv_buf, new_size);
  if (grown == NULL) {
    USTK_ERRLOG("Resizing recv_buf failed (current size %zu, new size %zu)\n", client->recv_buf_size,
                new_size);
    return -ENOMEM;
  }
  client->recv_buf = grown;
  client->recv_buf_size = new_size;
  return 0;
}

static int recv_some(struct ustk_jsonrpc_client *client) {
  int rc = make_recv_room(client);
  if (rc != 0) return rc;
  /* The one byte held back is for the NUL. make_recv_room guarantees that the length is at least
     1; a zero-length recv would return 0 and look like a closed connection. */
  ssize_t n = recv(client->sockfd, client->recv_buf + client->recv_offset,
                   client->recv_buf_size - client->recv_offset - 1, 0);
  if (n < 0) {
    if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    return -errno;
  }
  if (n == 0) return -EIO; /* the server closed the connection */
  client->recv_offset += (size_t)n;
  client->recv_buf[client->recv_offset] = '\0';
  return 0;
}

static int poll_connected(struct ustk_jsonrpc_client *client, int timeout) {
  /* Writability only matters with something to send; asked for otherwise it would end every wait at
   * once. */
  struct pollfd pfd = {.fd = client->sockfd, .events = POLLIN, .revents = 0};
  if (client->request != NULL) pfd.events |= POLLOUT;
  int rc = poll(&pfd, 1, timeout);
  if (rc < 0) {
    if (errno != EINTR) return -errno;
    /* After a signal the flags are cleared, so no socket work is done, but bytes already buffered
       are still parsed. */
    pfd.revents = 0;
  }
  if ((pfd.revents & POLLOUT) && client->request != NULL) {
    rc = send_pending(client);
    if (rc != 0) return rc;
  }
  /* Hang-up and error are read as well, because recv() then delivers any remaining bytes, the end
     of the stream or the error code. */
  if (pfd.revents & (POLLIN | POLLHUP | POLLERR)) {
    rc = recv_some(client);
    if (rc != 0) return rc;
  }
  /* Tried even when nothing arrived in this call: a response refused with -ENOSPC stays in the
     buffer and is parsed once the earlier one has been collected. */
  if (client->recv_offset > 0) {
    rc = ustk_jsonrpc_parse_response(client);
    if (rc != 0) return rc;
  }
  /* Still 1 on repeated polls while a stored response waits to be collected. */
  return client->resp != NULL && client->resp->ready ? 1 : 0;
}

int ustk_jsonrpc_client_poll(struct ustk_jsonrpc_client *client, int timeout) {
  if (!client->connected) return poll_connecting(client, timeout);
  return poll_connected(client, timeout);
}
