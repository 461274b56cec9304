/* JSON-RPC 2.0 of the stack's management plane: a poll-driven server and a small client for tools.
 *
 * Wire: each message is one JSON text; requests are read as concatenated JSON values (no length prefix, no
 * batches), every response the server writes ends with "\n". A request may hold 1024 value records and
 * 32768 bytes at most; a response may grow to 32 MiB.
 *
 * Server threading: one thread calls ustk_jsonrpc_server_poll; requests are parsed and handed to the
 * handler inside that call. A handler finishes each request exactly once, with ustk_jsonrpc_end_result
 * after ustk_jsonrpc_begin_result or with one error response; it may do so later from another thread, which
 * then owns the request's writer until it finishes. Only the hand-over to the connection's send queue and
 * the close-callback pair are shared, each under the connection's spin lock. The poller frees every
 * request once its response is sent or discarded; nobody else frees server requests.
 *
 * Client threading: a client belongs to one thread; no locks. */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/socket.h>

#include "network/tcpstack/json.h"

#ifdef __cplusplus
extern "C" {
#endif

#define USTK_JSONRPC_ERROR_PARSE_ERROR (-32700)
#define USTK_JSONRPC_ERROR_INVALID_REQUEST (-32600)
#define USTK_JSONRPC_ERROR_METHOD_NOT_FOUND (-32601)
#define USTK_JSONRPC_ERROR_INVALID_PARAMS (-32602)
#define USTK_JSONRPC_ERROR_INTERNAL_ERROR (-32603)

/* ---- server ---- */

struct ustk_jsonrpc_server;
struct ustk_jsonrpc_server_conn;
struct ustk_jsonrpc_request;

/* method is a STRING record; params is an ARRAY_BEGIN or OBJECT_BEGIN record, or null. Both live in the
 * request and stay valid until the request is finished. */
typedef void (*ustk_jsonrpc_handle_request_fn)(struct ustk_jsonrpc_request *request,
                                               const struct ustk_json_val *method,
                                               const struct ustk_json_val *params);
/* Called by the poller once the connection's socket is closed. */
typedef void (*ustk_jsonrpc_conn_closed_fn)(struct ustk_jsonrpc_server_conn *conn, void *ctx);

/* A non-blocking stream socket of that domain and protocol (TCP_NODELAY for IPPROTO_TCP), bound to addr and
 * listening with a backlog of 512; a Unix socket file is made mode 0600 before it listens. Null on failure
 * (logged). */
struct ustk_jsonrpc_server *ustk_jsonrpc_server_listen(int domain, int protocol, struct sockaddr *listen_addr,
                                                       socklen_t addrlen,
                                                       ustk_jsonrpc_handle_request_fn handle_request);
/* One non-blocking pass: recycle finished connections, accept at most one, send, receive and parse. */
void ustk_jsonrpc_server_poll(struct ustk_jsonrpc_server *server);
/* Closes every connection (pending responses are discarded) and frees the server. Requests still held by
 * handlers must be finished before: nothing waits for them. Null is ignored. */
void ustk_jsonrpc_server_shutdown(struct ustk_jsonrpc_server *server);

struct ustk_jsonrpc_server_conn *ustk_jsonrpc_get_conn(struct ustk_jsonrpc_request *request);
/* At most one pair per connection: 0 when stored, -EEXIST when this pair is stored already, -ENOSPC when
 * another pair is. */
int ustk_jsonrpc_conn_add_close_cb(struct ustk_jsonrpc_server_conn *conn, ustk_jsonrpc_conn_closed_fn cb,
                                   void *ctx);
/* 0 when the stored pair matched and was removed, -ENOENT otherwise. */
int ustk_jsonrpc_conn_del_close_cb(struct ustk_jsonrpc_server_conn *conn, ustk_jsonrpc_conn_closed_fn cb,
                                   void *ctx);

/* The response head ({"jsonrpc":"2.0","id":<id or null>,"result":) written; the result value follows. */
struct ustk_json_write_ctx *ustk_jsonrpc_begin_result(struct ustk_jsonrpc_request *request);
/* Closes the response and queues it. A notification's response is discarded; a response whose writing
 * failed (32 MiB, memory) is replaced by the error -32603 "Internal error". */
void ustk_jsonrpc_end_result(struct ustk_jsonrpc_request *request, struct ustk_json_write_ctx *w);
/* Error responses with {"code":code,"message":message}; sent for notifications too. */
void ustk_jsonrpc_send_error_response(struct ustk_jsonrpc_request *request, int error_code, const char *msg);
void ustk_jsonrpc_send_error_response_fmt(struct ustk_jsonrpc_request *request, int error_code,
                                          const char *fmt, ...) __attribute__((format(printf, 3, 4)));

/* ---- client ---- */

struct ustk_jsonrpc_client;
struct ustk_jsonrpc_client_request;

/* Members of a received response; null when absent. */
struct ustk_jsonrpc_client_response {
  struct ustk_json_val *version;
  struct ustk_json_val *id;
  struct ustk_json_val *result;
  struct ustk_json_val *error;
};

/* AF_UNIX: addr is the socket path (107 characters at most). Other families: "host", "host:port",
 * "[v6]:port" (port 5260 by default). Non-blocking; a connect still in progress completes in a later poll.
 * Null with errno set on failure. */
struct ustk_jsonrpc_client *ustk_jsonrpc_client_connect(const char *addr, int addr_family);
/* Closes the socket and frees everything the client still holds. */
void ustk_jsonrpc_client_close(struct ustk_jsonrpc_client *client);

struct ustk_jsonrpc_client_request *ustk_jsonrpc_client_create_request(void);
void ustk_jsonrpc_client_free_request(struct ustk_jsonrpc_client_request *req);
/* A writer with {"jsonrpc":"2.0" written, then "id" when id >= 0 and "method" when method is not null; the
 * caller adds "params" and calls ustk_jsonrpc_end_request. */
struct ustk_json_write_ctx *ustk_jsonrpc_begin_request(struct ustk_jsonrpc_client_request *request,
                                                       int32_t id, const char *method);
/* Closes the object and appends "\n"; -1 when any write failed (32 MiB, memory). */
int ustk_jsonrpc_end_request(struct ustk_jsonrpc_client_request *request, struct ustk_json_write_ctx *w);
/* Makes the request pending; the client frees it once it is sent (or at close). -ENOSPC while another
 * request is pending: the caller keeps this one. */
int ustk_jsonrpc_client_send_request(struct ustk_jsonrpc_client *client,
                                     struct ustk_jsonrpc_client_request *req);
/* Connects, sends and receives for at most timeout ms: 1 when a response is ready, 0 when not yet, or a
 * negative errno: -ENOTCONN (connect not finished), -EIO (connect failed, server closed), -EINVAL (a
 * response that is not JSON-RPC 2.0), -ENOSPC (a response while the last is uncollected, or over 32 MiB),
 * -ENOMEM. */
int ustk_jsonrpc_client_poll(struct ustk_jsonrpc_client *client, int timeout);
/* The ready response, handed to the caller (free it with ustk_jsonrpc_client_free_response); null when
 * none is ready. */
struct ustk_jsonrpc_client_response *ustk_jsonrpc_client_get_response(struct ustk_jsonrpc_client *client);
void ustk_jsonrpc_client_free_response(struct ustk_jsonrpc_client_response *resp);

#ifdef __cplusplus
}
#endif
