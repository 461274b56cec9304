/* Records of the JSON-RPC server and client, shared by their envelope (jsonrpc_server.c, jsonrpc_client.c)
 * and socket halves (jsonrpc_server_tcp.c, jsonrpc_client_tcp.c). See jsonrpc.h for the threading rules;
 * below, each field says who may touch it. */
#pragma once

#include <netdb.h>
#include <pthread.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/queue.h>
#include <sys/types.h>

#include "network/tcpstack/json.h"
#include "network/tcpstack/jsonrpc.h"

#ifdef __cplusplus
extern "C" {
#endif

#define USTK_JSONRPC_MAX_CONNS 64
#define USTK_JSONRPC_LISTEN_BACKLOG 512
#define USTK_JSONRPC_RECV_BUF_SIZE 32768
#define USTK_JSONRPC_SEND_BUF_SIZE_INIT 32768
#define USTK_JSONRPC_SEND_BUF_SIZE_MAX 33554432
#define USTK_JSONRPC_MAX_VALUES 1024
/* A connection holding this many unfinished or unsent requests is not read until some are sent: a client
 * that writes without reading cannot grow the server. */
#define USTK_JSONRPC_MAX_OUTSTANDING 64
#define USTK_JSONRPC_CLIENT_MAX_VALUES 8192
#define USTK_JSONRPC_DEFAULT_PORT "5260"

struct ustk_jsonrpc_request {
  /* Constant from parsing until freed. */
  struct ustk_jsonrpc_server_conn *conn;
  const struct ustk_json_val *id; /* null when absent */
  char *recv_buffer;              /* private NUL-terminated copy of the request text */
  struct ustk_json_val *values;
  size_t values_cnt;

  /* The finishing thread's until queued, then the poller's. */
  size_t send_buf_size;
  size_t send_len;
  size_t send_offset;
  uint8_t *send_buf;
  bool send_failed;                     /* a write did not fit: the text in send_buf is not whole */
  struct ustk_json_write_ctx *response; /* null once the response is finished */

  /* Under the connection's queue_lock. */
  STAILQ_ENTRY(ustk_jsonrpc_request) link;
};

STAILQ_HEAD(ustk_jsonrpc_request_queue, ustk_jsonrpc_request);

struct ustk_jsonrpc_server_conn {
  /* The poller's only. */
  struct ustk_jsonrpc_server *server;
  int sockfd;      /* -1 once closed */
  bool closed;     /* no more reading; recycled once nothing is outstanding */
  bool parse_held; /* complete requests wait in recv_buf for the outstanding count to drop */
  size_t recv_len;
  uint8_t recv_buf[USTK_JSONRPC_RECV_BUF_SIZE];
  uint32_t outstanding_requests;              /* parsed and not yet freed */
  struct ustk_jsonrpc_request *send_request;  /* off the queue, partly written */
  TAILQ_ENTRY(ustk_jsonrpc_server_conn) link; /* free or active list */

  pthread_spinlock_t queue_lock;
  /* Under queue_lock. */
  struct ustk_jsonrpc_request_queue send_queue; /* finished responses, oldest first */
  ustk_jsonrpc_conn_closed_fn close_cb;
  void *close_cb_ctx;
};

TAILQ_HEAD(ustk_jsonrpc_conn_list, ustk_jsonrpc_server_conn);

struct ustk_jsonrpc_server {
  int sockfd;
  ustk_jsonrpc_handle_request_fn handle_request;
  struct ustk_jsonrpc_conn_list free_conns;
  struct ustk_jsonrpc_conn_list conns;
  struct ustk_jsonrpc_server_conn conn[USTK_JSONRPC_MAX_CONNS];
};

/* Takes one request from the front of bytes: the bytes consumed, 0 when they hold no complete JSON value
 * yet, -1 when the connection must be closed (invalid JSON, too many values, memory). A complete value
 * that is not a valid request is answered with an error and consumed. */
ssize_t ustk_jsonrpc_parse_request(struct ustk_jsonrpc_server_conn *conn, const void *json, size_t size);
void ustk_jsonrpc_server_handle_request(struct ustk_jsonrpc_request *request,
                                        const struct ustk_json_val *method,
                                        const struct ustk_json_val *params);
/* An error response with the standard message of code. */
void ustk_jsonrpc_server_handle_error(struct ustk_jsonrpc_request *request, int error_code);
/* Appends a finished request to its connection's send queue. */
void ustk_jsonrpc_server_send_response(struct ustk_jsonrpc_request *request);
/* Poller only: frees the request and drops its connection's outstanding count. Null is ignored. */
void ustk_jsonrpc_free_request(struct ustk_jsonrpc_request *request);

/* A decoder that keeps the value record itself, for checks on its type. */
int ustk_jsonrpc_decode_val(const struct ustk_json_val *val, void *out);
/* Appends to a buffer that doubles its capacity as needed, up to 32 MiB: 0, -ENOSPC past the limit,
 * -ENOMEM when it cannot grow (both logged). */
int ustk_jsonrpc_buf_append(uint8_t **buf, size_t *capacity, size_t *len, const void *data, size_t size);
/* Splits "host", "host:port" or "[v6]:port" (port 5260 by default) and resolves it for a TCP stream
 * socket of that family (AF_UNSPEC: any): 0 with *res to free with freeaddrinfo; -EINVAL when the address
 * does not split; -ENOENT when it does not resolve, with getaddrinfo's code in *gai_rc; -ENOMEM. */
int ustk_jsonrpc_resolve_tcp(const char *addr, int family, struct addrinfo **res, int *gai_rc);

struct ustk_jsonrpc_client_request {
  size_t send_buf_size;
  size_t send_len;
  size_t send_offset;
  uint8_t *send_buf;
};

struct ustk_jsonrpc_client_response_internal {
  struct ustk_jsonrpc_client_response jsonrpc; /* first: the public view points here */
  bool ready;
  uint8_t *buf; /* the received text the values point into */
  size_t values_cnt;
  struct ustk_json_val values[];
};

struct ustk_jsonrpc_client {
  int sockfd;
  bool connected;
  size_t recv_buf_size;
  size_t recv_offset;
  char *recv_buf;                                     /* NUL-terminated; null until the first receive */
  struct ustk_jsonrpc_client_request *request;        /* pending, partly sent */
  struct ustk_jsonrpc_client_response_internal *resp; /* ready, not yet collected */
};

/* Parses one response from the receive buffer: 1 when one became ready, 0 when the bytes are incomplete,
 * -EINVAL for a text that is not a JSON-RPC 2.0 response, -ENOSPC while the last one is uncollected,
 * -ENOMEM. */
int ustk_jsonrpc_parse_response(struct ustk_jsonrpc_client *client);

#ifdef __cplusplus
}
#endif
