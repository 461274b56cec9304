/* JSON-RPC client envelope: requests written into a growing buffer, responses parsed out of the receive
 * buffer and checked against the JSON-RPC 2.0 response shape. */
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include "network/tcpstack/json.h"
#include "network/tcpstack/jsonrpc.h"
#include "network/tcpstack/jsonrpc_internal.h"
#include "network/tcpstack/log.h"

/* The buffer, its capacity and its length go in by address, so an append can swap a full buffer
   for a larger one. Don't keep a copy of request->send_buf across writes. */
static int client_write_cb(void *cb_ctx, const void *data, size_t size) {
  struct ustk_jsonrpc_client_request *request = cb_ctx;
  return ustk_jsonrpc_buf_append(&request->send_buf, &request->send_buf_size, &request->send_len, data, size);
}

struct ustk_jsonrpc_client_request *ustk_jsonrpc_client_create_request(void) {
  /* Zeroed memory makes send_len and send_offset start at 0, which both the append and the later
     partial sends count from. */
  struct ustk_jsonrpc_client_request *request = calloc(1, sizeof(*request));
  if (request == NULL) return NULL;
  request->send_buf_size = USTK_JSONRPC_SEND_BUF_SIZE_INIT;
  request->send_buf = malloc(request->send_buf_size);
  if (request->send_buf == NULL) {
    USTK_ERRLOG("memory malloc for send-buf failed\n");
    free(request);
    return NULL;
  }
  return request;
}

void ustk_jsonrpc_client_free_request(struct ustk_jsonrpc_client_request *req) {
  if (req == NULL) return;
  free(req->send_buf);
  free(req);
}

/* The object is left open: for id 7 and method "echo" the text so far is
   {"jsonrpc":"2.0","id":7,"method":"echo" without a closing brace. Results of the single writes
   are not looked at here; a failure shows up in ustk_jsonrpc_end_request. A null return leaves the
   request with the caller. */
struct ustk_json_write_ctx *ustk_jsonrpc_begin_request(struct ustk_jsonrpc_client_request *request,
                                                       int32_t id, const char *method) {
  struct ustk_json_write_ctx *w = ustk_json_write_begin(client_write_cb, request, 0);
  if (w == NULL) return NULL;
  ustk_json_write_object_begin(w);
  ustk_json_write_named_string(w, "jsonrpc", "2.0");
  if (id >= 0) ustk_json_write_named_int32(w, "id", id);
  if (method != NULL) ustk_json_write_named_string(w, "method", method);
  return w;
}

int ustk_jsonrpc_end_request(struct ustk_jsonrpc_client_request *request, struct ustk_json_write_ctx *w) {
  int rc = ustk_json_write_object_end(w);
  /* Runs even when closing the object failed, so the writer is ended on every path; w must not be
     used afterwards. The newline is not part of the JSON value and therefore goes straight to the
     buffer. */
  rc |= ustk_json_write_end(w);
  if (rc == 0) rc = client_write_cb(request, "\n", 1);
  return rc != 0 ? -1 : 0;
}

/* Stores a pointer to the record, not a copy, so the member is valid only as long as the response
   that holds the values. */
static int capture_version(const struct ustk_json_val *val, void *out) {
  if (!ustk_json_strequal(val, "2.0")) return -1;
  *(const struct ustk_json_val **)out = val;
  return 0;
}

/* Null is accepted besides numbers and strings: the server answers a request whose id it could not read
 * with id null. */
static int capture_id(const struct ustk_json_val *val, void *out) {
  /* An array or object as id ends here with -1, which the caller turns into -EINVAL. */
  if (val->type != USTK_JSON_VAL_NUMBER && val->type != USTK_JSON_VAL_STRING &&
      val->type != USTK_JSON_VAL_NULL) {
    return -1;
  }
  *(const struct ustk_json_val **)out = val;
  return 0;
}

/* The last field marks a member as optional, so only "jsonrpc" must be present. Offsets count from
   the public response struct, and the number of entries is repeated as 4 in the
   ustk_json_decode_object call; change both together. */
static const struct ustk_json_object_decoder g_response_decoders[] = {
    {"jsonrpc", offsetof(struct ustk_jsonrpc_client_response, version), capture_version, false},
    {"id", offsetof(struct ustk_jsonrpc_client_response, id), capture_id, true},
    {"result", offsetof(struct ustk_jsonrpc_client_response, result), ustk_jsonrpc_decode_val, true},
    {"error", offsetof(struct ustk_jsonrpc_client_response, error), ustk_jsonrpc_decode_val, true},
};

/* Parses twice: the first pass only counts values and leaves the text as it is, the second fills
   an array of that size. Returns 1 when a response was stored, 0 when the text is still
   incomplete, or a negative errno. */
int ustk_jsonrpc_parse_response(struct ustk_jsonrpc_client *client) {
  void *end = NULL;
  ssize_t count = ustk_json_parse(client->recv_buf, client->recv_offset, NULL, 0, &end, 0);
  if (count == USTK_JSON_PARSE_INCOMPLETE) return 0;
  if (count <= 0 || count > USTK_JSONRPC_CLIENT_MAX_VALUES) {
    USTK_ERRLOG("JSON parse error (rc: %zd)\n", count);
    return -EINVAL;
  }
  /* Checked before the decoding pass rewrites the buffer, so the text is still whole once the earlier
   * response has been collected. */
  if (client->resp != NULL) return -ENOSPC;

  /* One block holds the response and its value records. Zeroing it leaves absent optional members
     null. */
  struct ustk_jsonrpc_client_response_internal *r =
      calloc(1, sizeof(*r) + (size_t)count * sizeof(struct ustk_json_val));
  if (r == NULL) return -ENOMEM;
  r->values_cnt = (size_t)count;
  ssize_t rc = ustk_json_parse(client->recv_buf, client->recv_offset, r->values, r->values_cnt, NULL,
                               USTK_JSON_PARSE_DECODE_IN_PLACE);
  if (rc != count) {
    free(r);
    return -EINVAL;
  }
  /* Valid JSON of another kind, such as an array around a response, is refused here. */
  if (r->values[0].type != USTK_JSON_VAL_OBJECT_BEGIN) {
    USTK_ERRLOG("top-level JSON value was not object\n");
    free(r);
    return -EINVAL;
  }
  if (ustk_json_decode_object(r->values, g_response_decoders, 4, &r->jsonrpc) != 0) {
    USTK_DEBUGLOG(USTK_LOG_RPC_CLIENT, "response is not a JSON-RPC 2.0 response\n");
    free(r);
    return -EINVAL;
  }
  /* The response takes the whole buffer, bytes after the value included; the next receive starts a new
   * one. */
  r->buf = (uint8_t *)client->recv_buf;
  r->ready = true;
  /* Ownership of the buffer has moved to the response; a pointer left here would be freed a second
     time by ustk_jsonrpc_client_close. The offset of 0 also keeps the poll from parsing until new
     bytes arrive. */
  client->recv_buf = NULL;
  client->recv_buf_size = 0;
  client->recv_offset = 0;
  client->resp = r;
  return 1;
}

/* The public view is the record's first member. */
static struct ustk_jsonrpc_client_response_internal *internal_of(struct ustk_jsonrpc_client_response *resp) {
  return (struct ustk_jsonrpc_client_response_internal *)resp;
}

struct ustk_jsonrpc_client_response *ustk_jsonrpc_client_get_response(struct ustk_jsonrpc_client *client) {
  struct ustk_jsonrpc_client_response_internal *r = client->resp;
  if (r == NULL || !r->ready) return NULL;
  /* Emptying the slot lets the next response be parsed, and means closing the client no longer
     frees this one. */
  client->resp = NULL;
  return &r->jsonrpc;
}

void ustk_jsonrpc_client_free_response(struct ustk_jsonrpc_client_response *resp) {
  if (resp == NULL) return;
  struct ustk_jsonrpc_client_response_internal *r = internal_of(resp);
  free(r->buf);
  free(r);
}
