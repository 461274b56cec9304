/* JSON-RPC server envelope: one request taken from a connection's bytes, checked and handed to the handler;
 * responses and errors written into the request's own growing buffer and queued for the poller. */
#include <errno.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>

#include "network/tcpstack/json.h"
#include "network/tcpstack/jsonrpc.h"
#include "network/tcpstack/jsonrpc_internal.h"
#include "network/tcpstack/log.h"

/* Lets a request outlive the receive buffer it came from, so that it can be answered later and
   from another thread. The polling thread enters through ustk_jsonrpc_parse_request, which sizes,
   copies and decodes the text; dispatch_request then finds the members below and calls the
   handler. A handler either pairs ustk_jsonrpc_begin_result with ustk_jsonrpc_end_result or sends
   one error. Both routes finish by queueing the request, and from then on it is the poller's to
   send and free. A failed append is remembered in send_failed, so it still shows when the response
   is ended. */
struct jsonrpc_request_members {
  const struct ustk_json_val *version;
  const struct ustk_json_val *method;
  const struct ustk_json_val *params;
  const struct ustk_json_val *id;
};

/* Stores a pointer, not a copy: out must be the address of a const struct ustk_json_val pointer,
   and what it receives is good only as long as the values array. */
int ustk_jsonrpc_decode_val(const struct ustk_json_val *val, void *out) {
  *(const struct ustk_json_val **)out = val;
  return 0;
}

/* The last column marks a member as optional. Only "method" is required, which is why
   dispatch_request may read req.method->type without a null check once decoding succeeds. */
static const struct ustk_json_object_decoder g_request_decoders[] = {
    {"jsonrpc", offsetof(struct jsonrpc_request_members, version), ustk_jsonrpc_decode_val, true},
    {"method", offsetof(struct jsonrpc_request_members, method), ustk_jsonrpc_decode_val, false},
    {"params", offsetof(struct jsonrpc_request_members, params), ustk_jsonrpc_decode_val, true},
    {"id", offsetof(struct jsonrpc_request_members, id), ustk_jsonrpc_decode_val, true},
};

/* An absent id and an explicit null count the same. Only ustk_jsonrpc_end_result asks this; errors
   are sent for notifications too, with id null. */
static bool is_notification(const struct ustk_jsonrpc_request *request) {
  return request->id == NULL || request->id->type == USTK_JSON_VAL_NULL;
}

/* Needs a nonzero *capacity and *len no greater than it. With capacity 32768, len 32000 and size
   2000, only 768 bytes are free, so the capacity becomes 65536. On failure the buffer, capacity
   and length are unchanged. */
int ustk_jsonrpc_buf_append(uint8_t **buf, size_t *capacity, size_t *len, const void *data, size_t size) {
  size_t new_capacity = *capacity;
  while (size > new_capacity - *len) {
    /* Checked before doubling: 32768 doubled ten times is exactly 33554432, so a text may fill
       that size but not pass it. */
    if (new_capacity >= USTK_JSONRPC_SEND_BUF_SIZE_MAX) {
      USTK_ERRLOG("Send buf exceeded maximum size (%zu)\n", (size_t)USTK_JSONRPC_SEND_BUF_SIZE_MAX);
      return -ENOSPC;
    }
    new_capacity *= 2;
  }
  if (new_capacity != *capacity) {
    /* The result goes to a separate pointer because a failed realloc leaves the old block
       allocated, and the request must still free it. */
    uint8_t *grown = realloc(*buf, new_capacity);
    if (grown == NULL) {
      USTK_ERRLOG("Resizing send_buf failed (current size %zu, new size %zu)\n", *capacity, new_capacity);
      return -ENOMEM;
    }
    *buf = grown;
    *capacity = new_capacity;
  }
  memcpy(*buf + *len, data, size);
  *len += size;
  return 0;
}

/* The writer's sink. After one failure it refuses every later chunk, so a failed response never turns
 * into a text with a hole in it. */
static int server_write_cb(void *cb_ctx, const void *data, size_t size) {
  struct ustk_jsonrpc_request *request = cb_ctx;
  if (request->send_failed) return -1;
  if (ustk_jsonrpc_buf_append(&request->send_buf, &request->send_buf_size, &request->send_len, data, size) !=
      0) {
    request->send_failed = true;
    return -1;
  }
  return 0;
}

/* {"jsonrpc":"2.0","id":<id or null> written into w. */
static int write_response_head(struct ustk_jsonrpc_request *request, struct ustk_json_write_ctx *w) {
  /* The codes are or-ed together, so each call runs and rc is nonzero if any of them failed. */
  int rc = ustk_json_write_object_begin(w);
  rc |= ustk_json_write_named_string(w, "jsonrpc", "2.0");
  rc |= ustk_json_write_name(w, "id");
  rc |= request->id != NULL ? ustk_json_write_val(w, request->id) : ustk_json_write_null(w);
  return rc;
}

/* Leaves the response object itself open; the caller closes it. */
static int write_error_body(struct ustk_json_write_ctx *w, int error_code, const char *msg) {
  int rc = ustk_json_write_named_object_begin(w, "error");
  rc |= ustk_json_write_named_int32(w, "code", error_code);
  rc |= ustk_json_write_named_string(w, "message", msg);
  rc |= ustk_json_write_object_end(w);
  return rc;
}

/* Replaces whatever was written with the internal-error response, built by a writer of its own. When even
 * that cannot be written nothing is sent: the request is still queued and freed like any other. */
static void replace_with_internal_error(struct ustk_jsonrpc_request *request) {
  /* The buffer keeps its grown capacity; only the length goes back to zero. send_failed must be
     cleared too, or the sink would refuse the new text. */
  request->send_len = 0;
  request->send_failed = false;
  struct ustk_json_write_ctx *w = ustk_json_write_begin(server_write_cb, request, 0);
  if (w == NULL) return;
  int rc = write_response_head(request, w);
  rc |= write_error_body(w, USTK_JSONRPC_ERROR_INTERNAL_ERROR, "Internal error");
  rc |= ustk_json_write_object_end(w);
  rc |= ustk_json_write_end(w);
  if (rc == 0) rc = server_write_cb(request, "\n", 1);
  /* A half-written error is dropped; with length 0 the poller sends nothing and just frees the
     request. */
  if (rc != 0) request->send_len = 0;
}

/* Closes the response object in w, appends the line end and queues the request. */
static void end_response(struct ustk_jsonrpc_request *request, struct ustk_json_write_ctx *w) {
  int rc = ustk_json_write_object_end(w);
  rc |= ustk_json_write_end(w);
  /* The writer has ended, so the pointer is cleared to keep ustk_jsonrpc_free_request from ending
     it again. */
  request->response = NULL;
  if (rc == 0) rc = server_write_cb(request, "\n", 1);
  if (rc != 0) {
    USTK_ERRLOG("jsonrpc response could not be written, sending an internal error\n");
    replace_with_internal_error(request);
  }
  /* Must be the last use of request: once queued, the poller may send and free it at any moment. */
  ustk_jsonrpc_server_send_response(request);
}

/* Leaves the object open after the name "result". The caller writes one value and passes the same
   writer to ustk_jsonrpc_end_result. */
struct ustk_json_write_ctx *ustk_jsonrpc_begin_result(struct ustk_jsonrpc_request *request) {
  struct ustk_json_write_ctx *w = request->response;
  write_response_head(request, w);
  ustk_json_write_name(w, "result");
  return w;
}

void ustk_jsonrpc_end_result(struct ustk_jsonrpc_request *request, struct ustk_json_write_ctx *w) {
  if (!is_notification(request)) {
    end_response(request, w);
    return;
  }
  /* Nobody waits for a notification's answer. */
  ustk_json_write_end(w);
  request->response = NULL;
  /* Discards the text but still queues the request, because only the poller may free it and lower
     the outstanding count. */
  request->send_len = 0;
  ustk_jsonrpc_server_send_response(request);
}

/* Writes the head itself, so it must not follow ustk_jsonrpc_begin_result on the same request. */
void ustk_jsonrpc_send_error_response(struct ustk_jsonrpc_request *request, int error_code, const char *msg) {
  struct ustk_json_write_ctx *w = request->response;
  write_response_head(request, w);
  write_error_body(w, error_code, msg);
  end_response(request, w);
}

void ustk_jsonrpc_send_error_response_fmt(struct ustk_jsonrpc_request *request, int error_code,
                                          const char *fmt, ...) {
  struct ustk_json_write_ctx *w = request->response;
  write_response_head(request, w);
  ustk_json_write_named_object_begin(w, "error");
  ustk_json_write_named_int32(w, "code", error_code);
  va_list args;
  va_start(args, fmt);
  ustk_json_write_named_string_fmt_v(w, "message", fmt, args);
  va_end(args);
  ustk_json_write_object_end(w);
  end_response(request, w);
}

/* An unlisted code is sent unchanged with the text "Error". */
void ustk_jsonrpc_server_handle_error(struct ustk_jsonrpc_request *request, int error_code) {
  const char *msg;
  switch (error_code) {
    case USTK_JSONRPC_ERROR_PARSE_ERROR:
      msg = "Parse error";
      break;
    case USTK_JSONRPC_ERROR_INVALID_REQUEST:
      msg = "Invalid request";
      break;
    case USTK_JSONRPC_ERROR_METHOD_NOT_FOUND:
      msg = "Method not found";
      break;
    case USTK_JSONRPC_ERROR_INVALID_PARAMS:
      msg = "Invalid parameters";
      break;
    case USTK_JSONRPC_ERROR_INTERNAL_ERROR:
      msg = "Internal error";
      break;
    default:
      msg = "Error";
      break;
  }
  ustk_jsonrpc_send_error_response(request, error_code, msg);
}

/* The handler may finish the request before returning or keep it for another thread, so callers
   must not touch request afterwards. */
void ustk_jsonrpc_server_handle_request(struct ustk_jsonrpc_request *request,
                                        const struct ustk_json_val *method,
                                        const struct ustk_json_val *params) {
  request->conn->server->handle_request(request, method, params);
}

/* An unfinished request keeps the record from being recycled, even after its socket has closed. */
struct ustk_jsonrpc_server_conn *ustk_jsonrpc_get_conn(struct ustk_jsonrpc_request *request) {
  return request->conn;
}

/* Also takes a half-built request from ustk_jsonrpc_parse_request: calloc left the unset pointers
   null. */
void ustk_jsonrpc_free_request(struct ustk_jsonrpc_request *request) {
  if (request == NULL) return;
  request->conn->outstanding_requests--;
  /* The writer's sink refers to this request and its send_buf, so it ends before they are freed. */
  ustk_json_write_end(request->response);
  free(request->recv_buffer);
  free(request->values);
  free(request->send_buf);
  free(request);
}

/* Checks the parsed request against the envelope rules and calls the handler, or answers with -32600. */
static void dispatch_request(struct ustk_jsonrpc_request *request) {
  struct jsonrpc_request_members req = {0};
  const struct ustk_json_val *values = request->values;
  size_t num_decoders = sizeof(g_request_decoders) / sizeof(g_request_decoders[0]);

  /* The order matters: decoding needs an object, and req.method is set only after decoding
     succeeds. */
  if (values[0].type != USTK_JSON_VAL_OBJECT_BEGIN ||
      ustk_json_decode_object(values, g_request_decoders, num_decoders, &req) != 0 ||
      (req.version != NULL && !ustk_json_strequal(req.version, "2.0")) ||
      req.method->type != USTK_JSON_VAL_STRING) {
    /* request->id is not set yet, so this answer carries id null even when the text had a usable
       id. */
    ustk_jsonrpc_server_handle_error(request, USTK_JSONRPC_ERROR_INVALID_REQUEST);
    return;
  }
  if (req.id != NULL) {
    if (req.id->type != USTK_JSON_VAL_NUMBER && req.id->type != USTK_JSON_VAL_STRING &&
        req.id->type != USTK_JSON_VAL_NULL) {
      ustk_jsonrpc_server_handle_error(request, USTK_JSONRPC_ERROR_INVALID_REQUEST);
      return;
    }
    /* Set before params are checked, so "params":5 with "id":7 is refused under id 7. */
    request->id = req.id;
  }
  const struct ustk_json_val *params = req.params;
  /* A null params reaches the handler as if it were absent; otherwise only arrays and objects
     pass. */
  if (params != NULL) {
    if (params->type == USTK_JSON_VAL_NULL) {
      params = NULL;
    } else if (params->type != USTK_JSON_VAL_ARRAY_BEGIN && params->type != USTK_JSON_VAL_OBJECT_BEGIN) {
      ustk_jsonrpc_server_handle_error(request, USTK_JSONRPC_ERROR_INVALID_REQUEST);
      return;
    }
  }
  ustk_jsonrpc_server_handle_request(request, req.method, params);
}

ssize_t ustk_jsonrpc_parse_request(struct ustk_jsonrpc_server_conn *conn, const void *json, size_t size) {
  void *end = NULL;
  /* The counting pass never writes; the bytes stay the connection's. */
  ssize_t count = ustk_json_parse((void *)json, size, NULL, 0, &end, 0);
  /* Nothing is allocated yet; the same bytes are counted again from the start once more arrive. */
  if (count == USTK_JSON_PARSE_INCOMPLETE) return 0;
  /* Names and both ends of a container count as values: jsonrpc, method, id and an array of 1013
     numbers make 2 + 6 + 3 + 1013 = 1024, the most accepted. */
  if (count <= 0 || count > USTK_JSONRPC_MAX_VALUES) {
    USTK_DEBUGLOG(USTK_LOG_RPC, "jsonrpc request is not valid JSON or too large (rc: %zd)\n", count);
    return -1;
  }
  size_t len = (size_t)((const uint8_t *)end - (const uint8_t *)json);

  struct ustk_jsonrpc_request *request = calloc(1, sizeof(*request));
  if (request == NULL) return -1;
  /* The connection and its count are set before the first jump to fail, since
     ustk_jsonrpc_free_request uses the one and lowers the other. */
  request->conn = conn;
  conn->outstanding_requests++;

  request->recv_buffer = malloc(len + 1);
  if (request->recv_buffer == NULL) {
    USTK_ERRLOG("Failed to allocate buffer to copy request (%zu bytes)\n", len + 1);
    goto fail;
  }
  /* The copy is needed because conn_parse shifts the receive buffer while a handler may still hold
     the request, and because decoding in place alters the text. */
  memcpy(request->recv_buffer, json, len);
  request->recv_buffer[len] = '\0';

  request->values_cnt = (size_t)count;
  request->values = malloc(request->values_cnt * sizeof(request->values[0]));
  if (request->values == NULL) {
    USTK_ERRLOG("Failed to allocate buffer for JSON values (%zu bytes)\n",
                request->values_cnt * sizeof(request->values[0]));
    goto fail;
  }

  request->send_buf_size = USTK_JSONRPC_SEND_BUF_SIZE_INIT;
  request->send_buf = malloc(request->send_buf_size);
  if (request->send_buf == NULL) {
    USTK_ERRLOG("Failed to allocate send_buf (%zu bytes)\n", request->send_buf_size);
    goto fail;
  }
  request->response = ustk_json_write_begin(server_write_cb, request, 0);
  if (request->response == NULL) {
    USTK_ERRLOG("Failed to allocate response JSON write context.\n");
    goto fail;
  }

  ssize_t rc = ustk_json_parse(request->recv_buffer, len, request->values, request->values_cnt, NULL,
                               USTK_JSON_PARSE_DECODE_IN_PLACE);
  /* The array was sized by the counting pass, so a different count here closes the connection. */
  if (rc != count) goto fail;

  dispatch_request(request);
  /* Tells conn_parse how far to advance; bytes after this value belong to the next request. */
  return (ssize_t)len;

fail:
  ustk_jsonrpc_free_request(request);
  return -1;
}
