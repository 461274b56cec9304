/* Streaming JSON writer: output staged in one fixed buffer, handed to the callback in 4096-byte chunks. */
#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "network/tcpstack/json.h"
#include "network/tcpstack/json_internal.h"
#include "network/tcpstack/ustk_string.h"

/* Builds a JSON document piece by piece and passes the bytes to a callback. A context from the
   begin call is threaded through all write calls and released by the end call, which also sends
   the remaining bytes and reports the overall result. Values, names and opening brackets first go
   through begin_value for the comma and indentation, then through emit into the buffer. The caller
   keeps names, values and bracket kinds in a valid order; the nesting check here is that an end
   needs an open container. Errors are sticky, so a caller may ignore single results and test the
   end call alone. */
enum { USTK_JSON_WRITE_BUF_SIZE = 4096 };

/* One document in progress. The two layout flags describe the position right after the last write:
   after an opening bracket both are set, after a name only first_value, after a value neither. */
struct ustk_json_write_ctx {
  /* Returns 0 on success. The bytes lie in buf, which is reused after the call, so the callback
     has to consume or copy them before it returns. */
  ustk_json_write_cb write_cb;
  void *cb_ctx;
  uint32_t flags;
  uint32_t indent;  /* containers open */
  bool new_indent;  /* a container was just opened and nothing written inside yet */
  bool first_value; /* the next value needs no comma */
  bool failed;      /* sticky */
  size_t buf_len;
  uint8_t buf[USTK_JSON_WRITE_BUF_SIZE];
};

/* Returns -1 so that callers can mark the failure and leave in one statement. Nothing resets the
   flag afterwards. */
static int fail(struct ustk_json_write_ctx *w) {
  w->failed = true;
  return -1;
}

/* A byte that meets a full buffer first sends the buffer on, so every chunk but the last is full. */
static int emit(struct ustk_json_write_ctx *w, const void *data, size_t size) {
  const uint8_t *bytes = (const uint8_t *)data;
  while (size > 0) {
    if (w->buf_len == sizeof(w->buf)) {
      int rc = w->write_cb(w->cb_ctx, w->buf, w->buf_len);
      /* Emptied before the result is looked at: a refused chunk is dropped, not sent again, and
         later writes still have room. */
      w->buf_len = 0;
      if (rc != 0) return fail(w);
    }
    /* The buffer is not full at this point, so n is at least 1 and the loop moves forward. With an
       empty buffer, 5000 bytes are copied as 4096, sent once more bytes remain, and then 904 stay
       behind. */
    size_t n = sizeof(w->buf) - w->buf_len;
    if (n > size) n = size;
    memcpy(w->buf + w->buf_len, bytes, n);
    w->buf_len += n;
    bytes += n;
    size -= n;
  }
  return 0;
}

static int emit_str(struct ustk_json_write_ctx *w, const char *s) { return emit(w, s, strlen(s)); }

static bool formatted(const struct ustk_json_write_ctx *w) {
  return (w->flags & USTK_JSON_WRITE_FORMATTED) != 0;
}

/* Two spaces for each open container, so callers must adjust indent before calling this. */
static int emit_indent(struct ustk_json_write_ctx *w) {
  if (emit(w, "\n", 1) != 0) return -1;
  for (uint32_t i = 0; i < w->indent; i++) {
    if (emit(w, "  ", 2) != 0) return -1;
  }
  return 0;
}

/* Separator and indentation before every value, container begin and name. */
static int begin_value(struct ustk_json_write_ctx *w) {
  /* The first item of a container gets a line break but no comma, later ones get both. A value
     after a name gets neither, since the name set first_value and cleared new_indent, and so it
     stays on the name's line. */
  if (w->new_indent && formatted(w) && emit_indent(w) != 0) return -1;
  if (!w->first_value) {
    if (emit(w, ",", 1) != 0) return -1;
    if (formatted(w) && emit_indent(w) != 0) return -1;
  }
  w->first_value = false;
  w->new_indent = false;
  return 0;
}

/* Returns NULL when memory runs out. The caller must check, because the write calls use the
   context without a test; the end call alone accepts NULL. What cb_ctx points to has to stay valid
   until the end call. */
struct ustk_json_write_ctx *ustk_json_write_begin(ustk_json_write_cb write_cb, void *cb_ctx, uint32_t flags) {
  /* Zeroed memory gives no open containers, an empty buffer and no failure, so just the nonzero
     fields are set below. */
  struct ustk_json_write_ctx *w = calloc(1, sizeof(*w));
  if (w == NULL) return NULL;
  w->write_cb = write_cb;
  w->cb_ctx = cb_ctx;
  w->flags = flags;
  w->first_value = true;
  return w;
}

int ustk_json_write_end(struct ustk_json_write_ctx *w) {
  if (w == NULL) return 0;
  bool failed = w->failed;
  /* Runs even after a failure or with no bytes left, so the callback must cope with a size of 0
     and sees at least one call per document. */
  if (w->write_cb(w->cb_ctx, w->buf, w->buf_len) != 0) failed = true;
  free(w);
  return failed ? -1 : 0;
}

/* Copies the bytes as they are, with no quoting or checks, so data must already be one complete
   JSON value. */
int ustk_json_write_val_raw(struct ustk_json_write_ctx *w, const void *data, size_t len) {
  if (begin_value(w) != 0) return -1;
  return emit(w, data, len);
}

int ustk_json_write_null(struct ustk_json_write_ctx *w) { return ustk_json_write_val_raw(w, "null", 4); }

int ustk_json_write_bool(struct ustk_json_write_ctx *w, bool val) {
  return val ? ustk_json_write_val_raw(w, "true", 4) : ustk_json_write_val_raw(w, "false", 5);
}

/* Declared apart from the definition to carry the format attribute, which lets the compiler check
   the arguments against fmt. */
static int write_number(struct ustk_json_write_ctx *w, const char *fmt, ...)
    __attribute__((format(printf, 2, 3)));
static int write_number(struct ustk_json_write_ctx *w, const char *fmt, ...) {
  /* The longest text is INT64_MIN with 20 characters, well within the 32 bytes. */
  char buf[32];
  va_list args;
  va_start(args, fmt);
  int n = vsnprintf(buf, sizeof(buf), fmt, args);
  va_end(args);
  /* Checked before anything is emitted, so a formatting error leaves no stray comma behind. */
  if (n < 0 || (size_t)n >= sizeof(buf)) return fail(w);
  return ustk_json_write_val_raw(w, buf, (size_t)n);
}

int ustk_json_write_int32(struct ustk_json_write_ctx *w, int32_t val) {
  return write_number(w, "%" PRId32, val);
}
int ustk_json_write_uint32(struct ustk_json_write_ctx *w, uint32_t val) {
  return write_number(w, "%" PRIu32, val);
}
int ustk_json_write_int64(struct ustk_json_write_ctx *w, int64_t val) {
  return write_number(w, "%" PRId64, val);
}
int ustk_json_write_uint64(struct ustk_json_write_ctx *w, uint64_t val) {
  return write_number(w, "%" PRIu64, val);
}

/* One code unit (below 0x10000) of the output: the short escapes, printable ASCII as itself, everything else
 * as a \u escape, so the document is pure ASCII. */
static int emit_unit(struct ustk_json_write_ctx *w, uint32_t unit) {
  char buf[8];
  switch (unit) {
    case '"':
      return emit(w, "\\\"", 2);
    case '\\':
      return emit(w, "\\\\", 2);
    case '\b':
      return emit(w, "\\b", 2);
    case '\f':
      return emit(w, "\\f", 2);
    case '\n':
      return emit(w, "\\n", 2);
    case '\r':
      return emit(w, "\\r", 2);
    case '\t':
      return emit(w, "\\t", 2);
    default:
      break;
  }
  if (unit >= 0x20 && unit <= 0x7E) {
    buf[0] = (char)unit;
    return emit(w, buf, 1);
  }
  snprintf(buf, sizeof(buf), "\\u%04" PRIX32, unit);
  return emit(w, buf, 6);
}

static int emit_code_point(struct ustk_json_write_ctx *w, uint32_t cp) {
  if (cp < 0x10000) return emit_unit(w, cp);
  cp -= 0x10000;
  if (emit_unit(w, 0xD800 + (cp >> 10)) != 0) return -1;
  return emit_unit(w, 0xDC00 + (cp & 0x3FF));
}

static int write_string_body(struct ustk_json_write_ctx *w, const char *val, size_t len) {
  if (emit(w, "\"", 1) != 0) return -1;
  const uint8_t *p = (const uint8_t *)val;
  const uint8_t *end = p + len;
  while (p < end) {
    uint32_t cp;
    int n = ustk_utf8_decode(p, end, &cp);
    /* The opening quote and earlier characters are already out by now. The document cannot be
       repaired, hence the sticky failure. */
    if (n < 0) return fail(w);
    if (emit_code_point(w, cp) != 0) return -1;
    p += n;
  }
  return emit(w, "\"", 1);
}

static bool is_high_surrogate(uint16_t u) { return u >= 0xD800 && u <= 0xDBFF; }
static bool is_low_surrogate(uint16_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

static int write_string_utf16le_body(struct ustk_json_write_ctx *w, const uint16_t *val, size_t len) {
  if (emit(w, "\"", 1) != 0) return -1;
  for (size_t i = 0; i < len; i++) {
    uint16_t u = val[i];
    /* A low half is accepted only directly after a high one, and that case is consumed below. */
    if (is_low_surrogate(u)) return fail(w);
    if (is_high_surrogate(u)) {
      /* The bounds test comes first, so a high half at the very end does not read past the array.
         The pair is then written as it stands, since JSON escapes use the same two units. */
      if (i + 1 >= len || !is_low_surrogate(val[i + 1])) return fail(w);
      if (emit_unit(w, u) != 0 || emit_unit(w, val[i + 1]) != 0) return -1;
      i++;
      continue;
    }
    if (emit_unit(w, u) != 0) return -1;
  }
  return emit(w, "\"", 1);
}

int ustk_json_write_string_raw(struct ustk_json_write_ctx *w, const char *val, size_t len) {
  if (begin_value(w) != 0) return -1;
  return write_string_body(w, val, len);
}

int ustk_json_write_string(struct ustk_json_write_ctx *w, const char *val) {
  return ustk_json_write_string_raw(w, val, strlen(val));
}

/* Here len counts 16-bit units, not bytes. */
int ustk_json_write_string_utf16le_raw(struct ustk_json_write_ctx *w, const uint16_t *val, size_t len) {
  if (begin_value(w) != 0) return -1;
  return write_string_utf16le_body(w, val, len);
}

int ustk_json_write_string_utf16le(struct ustk_json_write_ctx *w, const uint16_t *val) {
  size_t len = 0;
  while (val[len] != 0) len++;
  return ustk_json_write_string_utf16le_raw(w, val, len);
}

int ustk_json_write_string_fmt_v(struct ustk_json_write_ctx *w, const char *fmt, va_list args) {
  char *s = ustk_vsprintf_alloc(fmt, args);
  /* No text means no value is written at all, yet the document still counts as failed. */
  if (s == NULL) return fail(w);
  int rc = ustk_json_write_string(w, s);
  free(s);
  return rc;
}

int ustk_json_write_string_fmt(struct ustk_json_write_ctx *w, const char *fmt, ...) {
  va_list args;
  va_start(args, fmt);
  int rc = ustk_json_write_string_fmt_v(w, fmt, args);
  va_end(args);
  return rc;
}

static int write_begin(struct ustk_json_write_ctx *w, const char *bracket) {
  /* Runs before indent grows, so the bracket itself sits at the depth of its parent. */
  if (begin_value(w) != 0) return -1;
  if (emit(w, bracket, 1) != 0) return -1;
  w->indent++;
  w->first_value = true;
  w->new_indent = true;
  return 0;
}

static int write_end(struct ustk_json_write_ctx *w, const char *bracket) {
  if (w->indent == 0) return fail(w);
  /* Lowered before the line break, so the closing bracket lines up with the line that opened the
     container. */
  w->indent--;
  w->first_value = false;
  /* If nothing was written inside, new_indent is still set and the brackets stay together as [] or
     {}. Clearing it afterwards keeps the next sibling from getting a second line break. */
  if (!w->new_indent && formatted(w) && emit_indent(w) != 0) return -1;
  w->new_indent = false;
  return emit(w, bracket, 1);
}

int ustk_json_write_array_begin(struct ustk_json_write_ctx *w) { return write_begin(w, "["); }
int ustk_json_write_array_end(struct ustk_json_write_ctx *w) { return write_end(w, "]"); }
int ustk_json_write_object_begin(struct ustk_json_write_ctx *w) { return write_begin(w, "{"); }
int ustk_json_write_object_end(struct ustk_json_write_ctx *w) { return write_end(w, "}"); }

int ustk_json_write_name_raw(struct ustk_json_write_ctx *w, const char *name, size_t len) {
  if (begin_value(w) != 0) return -1;
  if (write_string_body(w, name, len) != 0) return -1;
  if (emit_str(w, formatted(w) ? ": " : ":") != 0) return -1;
  /* The value that follows belongs to this name and must not be preceded by a comma. */
  w->first_value = true;
  return 0;
}

int ustk_json_write_name(struct ustk_json_write_ctx *w, const char *name) {
  return ustk_json_write_name_raw(w, name, strlen(name));
}

static int write_one(struct ustk_json_write_ctx *w, const struct ustk_json_val *v) {
  switch (v->type) {
    case USTK_JSON_VAL_NULL:
      return ustk_json_write_null(w);
    case USTK_JSON_VAL_TRUE:
      return ustk_json_write_bool(w, true);
    case USTK_JSON_VAL_FALSE:
      return ustk_json_write_bool(w, false);
    case USTK_JSON_VAL_NUMBER:
      /* The source text of the number is copied, so -2.5e3 keeps its spelling and loses no
         precision. */
      return ustk_json_write_val_raw(w, v->start, v->len);
    case USTK_JSON_VAL_STRING:
      /* Strings are escaped anew, so the escapes may differ from those in the parsed text. */
      return ustk_json_write_string_raw(w, (const char *)v->start, v->len);
    case USTK_JSON_VAL_NAME:
      return ustk_json_write_name_raw(w, (const char *)v->start, v->len);
    case USTK_JSON_VAL_ARRAY_BEGIN:
      return ustk_json_write_array_begin(w);
    case USTK_JSON_VAL_ARRAY_END:
      return ustk_json_write_array_end(w);
    case USTK_JSON_VAL_OBJECT_BEGIN:
      return ustk_json_write_object_begin(w);
    case USTK_JSON_VAL_OBJECT_END:
      return ustk_json_write_object_end(w);
    default:
      return fail(w);
  }
}

/* The records of a container are flat and in document order, so writing them one by one reproduces it. */
int ustk_json_write_val(struct ustk_json_write_ctx *w, const struct ustk_json_val *val) {
  if (val == NULL) return fail(w);
  /* For a container this covers the records up to its closing bracket, so nested levels need no
     recursion; write_one handles each bracket through the usual begin and end calls. */
  size_t n = ustk_json_val_len(val);
  for (size_t i = 0; i < n; i++) {
    if (write_one(w, &val[i]) != 0) return -1;
  }
  return 0;
}

/* As in the other named calls, a name that fails ends the call, and no value follows the broken
   name. */
int ustk_json_write_named_null(struct ustk_json_write_ctx *w, const char *name) {
  int rc = ustk_json_write_name(w, name);
  return rc != 0 ? rc : ustk_json_write_null(w);
}

int ustk_json_write_named_bool(struct ustk_json_write_ctx *w, const char *name, bool val) {
  int rc = ustk_json_write_name(w, name);
  return rc != 0 ? rc : ustk_json_write_bool(w, val);
}

int ustk_json_write_named_int32(struct ustk_json_write_ctx *w, const char *name, int32_t val) {
  int rc = ustk_json_write_name(w, name);
  return rc != 0 ? rc : ustk_json_write_int32(w, val);
}

int ustk_json_write_named_uint32(struct ustk_json_write_ctx *w, const char *name, uint32_t val) {
  int rc = ustk_json_write_name(w, name);
  return rc != 0 ? rc : ustk_json_write_uint32(w, val);
}

int ustk_json_write_named_int64(struct ustk_json_write_ctx *w, const char *name, int64_t val) {
  int rc = ustk_json_write_name(w, name);
  return rc != 0 ? rc : ustk_json_write_int64(w, val);
}

int ustk_json_write_named_uint64(struct ustk_json_write_ctx *w, const char *name, uint64_t val) {
  int rc = ustk_json_write_name(w, name);
  return rc != 0 ? rc : ustk_json_write_uint64(w, val);
}

int ustk_json_write_named_string(struct ustk_json_write_ctx *w, const char *name, const char *val) {
  int rc = ustk_json_write_name(w, name);
  return rc != 0 ? rc : ustk_json_write_string(w, val);
}

/* Only the value goes through fmt; a percent sign in name is written as it is. */
int ustk_json_write_named_string_fmt_v(struct ustk_json_write_ctx *w, const char *name, const char *fmt,
                                       va_list args) {
  int rc = ustk_json_write_name(w, name);
  return rc != 0 ? rc : ustk_json_write_string_fmt_v(w, fmt, args);
}

int ustk_json_write_named_string_fmt(struct ustk_json_write_ctx *w, const char *name, const char *fmt, ...) {
  va_list args;
  va_start(args, fmt);
  int rc = ustk_json_write_named_string_fmt_v(w, name, fmt, args);
  va_end(args);
  return rc;
}

/* The container stays open after this, and the caller closes it with the plain end call. */
int ustk_json_write_named_array_begin(struct ustk_json_write_ctx *w, const char *name) {
  int rc = ustk_json_write_name(w, name);
  return rc != 0 ? rc : ustk_json_write_array_begin(w);
}

int ustk_json_write_named_object_begin(struct ustk_json_write_ctx *w, const char *name) {
  int rc = ustk_json_write_name(w, name);
  return rc != 0 ? rc : ustk_json_write_object_begin(w);
}
