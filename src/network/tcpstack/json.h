/* JSON reader and writer of the stack's management plane.
 *
 * Reader: ustk_json_parse turns the first JSON value (RFC 8259) of a byte range into a flat array of value
 * records without allocating. A scalar is one record; a container is its begin record, the records of its
 * contents and its end record; an object member is a NAME record followed by its value's records. A begin
 * record's len counts the records between it and its end. Callers parse twice: once without output to
 * count, then into exactly that many records with USTK_JSON_PARSE_DECODE_IN_PLACE, which rewrites strings
 * unescaped in the buffer. Without that flag a string record's start is the raw text and only its len (the
 * decoded length) is meaningful. Value records point into the parsed buffer, which must outlive them.
 *
 * The walking helpers (ustk_json_next and those built on it) never look past the end record of the
 * container they walk; ustk_json_next on the top-level value itself reads the record after it, so call it
 * there only when the array holds one more record.
 *
 * Writer: a context receives values, names and container boundaries in document order, adds separators,
 * escapes strings to pure ASCII, optionally indents, and hands the bytes to a callback in 4096-byte chunks
 * (the remainder at ustk_json_write_end). The writer checks only the container depth; callers write names
 * only inside objects and one value after each name.
 *
 * Threading: parsing and decoding keep no state; a write context belongs to the thread writing it. */
#pragma once

#include <stdarg.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

enum ustk_json_val_type {
  USTK_JSON_VAL_INVALID = 0,
  USTK_JSON_VAL_NULL = 1U << 1,
  USTK_JSON_VAL_TRUE = 1U << 2,
  USTK_JSON_VAL_FALSE = 1U << 3,
  USTK_JSON_VAL_NUMBER = 1U << 4,
  USTK_JSON_VAL_STRING = 1U << 5,
  USTK_JSON_VAL_ARRAY_BEGIN = 1U << 6,
  USTK_JSON_VAL_ARRAY_END = 1U << 7,
  USTK_JSON_VAL_OBJECT_BEGIN = 1U << 8,
  USTK_JSON_VAL_OBJECT_END = 1U << 9,
  USTK_JSON_VAL_NAME = 1U << 10,
};

struct ustk_json_val {
  void *start;   /* into the parsed buffer */
  uint32_t len;  /* literal or number: text length; string/name: decoded length; begin: records inside */
  uint32_t type; /* enum ustk_json_val_type */
};

#define USTK_JSON_PARSE_DECODE_IN_PLACE (1U << 0)
#define USTK_JSON_PARSE_ALLOW_COMMENTS (1U << 1)

#define USTK_JSON_PARSE_INVALID (-1)
#define USTK_JSON_PARSE_INCOMPLETE (-2)
#define USTK_JSON_PARSE_TOO_DEEP (-3)

/* Containers that may be open at once. */
#define USTK_JSON_PARSE_MAX_DEPTH 64

/* Returns the number of records of the first value in json[0..size) (only the first num_values are
 * written; a null values array only counts), or a parse result below zero. *end (optional) receives the
 * position after the value and the whitespace after it, or where parsing stopped on failure. */
ssize_t ustk_json_parse(void *json, size_t size, struct ustk_json_val *values, size_t num_values, void **end,
                        uint32_t flags);

/* Records the value occupies: len + 2 for a container begin, 1 otherwise, 0 for null. */
size_t ustk_json_val_len(const struct ustk_json_val *val);
bool ustk_json_strequal(const struct ustk_json_val *val, const char *str);
/* A NUL-terminated malloc'ed copy of a STRING or NAME; null for another type or a value holding a NUL. */
char *ustk_json_strdup(const struct ustk_json_val *val);

/* Integer conversions of a NUMBER: 0, -EINVAL (not a number) or -ERANGE (fraction left, out of range). The
 * destination is written only on success. */
int ustk_json_number_to_uint16(const struct ustk_json_val *val, uint16_t *num);
int ustk_json_number_to_int32(const struct ustk_json_val *val, int32_t *num);
int ustk_json_number_to_uint32(const struct ustk_json_val *val, uint32_t *num);
int ustk_json_number_to_uint64(const struct ustk_json_val *val, uint64_t *num);

/* A decoder stores one value at out and returns 0, or non-zero when the value does not fit. */
typedef int (*ustk_json_decode_fn)(const struct ustk_json_val *val, void *out);

struct ustk_json_object_decoder {
  const char *name; /* exact, case-sensitive */
  size_t offset;    /* of the destination inside the output record */
  ustk_json_decode_fn decode;
  bool optional;
};

int ustk_json_decode_bool(const struct ustk_json_val *val, void *out);
int ustk_json_decode_uint16(const struct ustk_json_val *val, void *out);
int ustk_json_decode_int32(const struct ustk_json_val *val, void *out);
int ustk_json_decode_uint32(const struct ustk_json_val *val, void *out);
int ustk_json_decode_uint64(const struct ustk_json_val *val, void *out);
/* Frees the char * stored at out, then stores a copy of the string. */
int ustk_json_decode_string(const struct ustk_json_val *val, void *out);

/* Fills out from an object; -1 when a member is unknown, repeated, fails to decode, or a required member is
 * missing. Fields decoded before a failure stay written (strings included: the caller frees them). */
int ustk_json_decode_object(const struct ustk_json_val *values,
                            const struct ustk_json_object_decoder *decoders, size_t num_decoders, void *out);
/* Decodes each element into out + i * stride; -1 when values is not an array, an element fails, or it holds
 * more than max_size elements. */
int ustk_json_decode_array(const struct ustk_json_val *values, ustk_json_decode_fn decode_func, void *out,
                           size_t max_size, size_t *out_size, size_t stride);

/* First record inside a non-empty object / array; null otherwise. */
struct ustk_json_val *ustk_json_object_first(struct ustk_json_val *object);
struct ustk_json_val *ustk_json_array_first(struct ustk_json_val *array);
/* The next record at the same level (see the contract at the top of this file). */
struct ustk_json_val *ustk_json_next(struct ustk_json_val *it);

/* The member named name among the top-level members of an object: 0, -ENOENT (absent; outputs null),
 * -EINVAL (named twice, or not a container), -EDOM (type_mask non-zero and the value's type not in it). */
int ustk_json_find(struct ustk_json_val *object, const char *name, struct ustk_json_val **key,
                   struct ustk_json_val **val, uint32_t type_mask);
int ustk_json_find_string(struct ustk_json_val *object, const char *name, struct ustk_json_val **key,
                          struct ustk_json_val **val);
int ustk_json_find_array(struct ustk_json_val *object, const char *name, struct ustk_json_val **key,
                         struct ustk_json_val **val);

/* ---- writer ---- */

#define USTK_JSON_WRITE_FORMATTED (1U << 0)

/* Receives the produced bytes; non-zero fails the write that triggered it. */
typedef int (*ustk_json_write_cb)(void *cb_ctx, const void *data, size_t size);

struct ustk_json_write_ctx;

struct ustk_json_write_ctx *ustk_json_write_begin(ustk_json_write_cb write_cb, void *cb_ctx, uint32_t flags);
/* Flushes the buffered bytes in one callback call and frees the context: -1 when that call or any earlier
 * write failed. A null context returns 0. */
int ustk_json_write_end(struct ustk_json_write_ctx *w);

int ustk_json_write_null(struct ustk_json_write_ctx *w);
int ustk_json_write_bool(struct ustk_json_write_ctx *w, bool val);
int ustk_json_write_int32(struct ustk_json_write_ctx *w, int32_t val);
int ustk_json_write_uint32(struct ustk_json_write_ctx *w, uint32_t val);
int ustk_json_write_int64(struct ustk_json_write_ctx *w, int64_t val);
int ustk_json_write_uint64(struct ustk_json_write_ctx *w, uint64_t val);
/* UTF-8 input; invalid or truncated sequences fail. */
int ustk_json_write_string(struct ustk_json_write_ctx *w, const char *val);
int ustk_json_write_string_raw(struct ustk_json_write_ctx *w, const char *val, size_t len);
int ustk_json_write_string_utf16le(struct ustk_json_write_ctx *w, const uint16_t *val);
int ustk_json_write_string_utf16le_raw(struct ustk_json_write_ctx *w, const uint16_t *val, size_t len);
int ustk_json_write_string_fmt(struct ustk_json_write_ctx *w, const char *fmt, ...)
    __attribute__((format(printf, 2, 3)));
int ustk_json_write_string_fmt_v(struct ustk_json_write_ctx *w, const char *fmt, va_list args);
/* Inserts the bytes as one value, unescaped. */
int ustk_json_write_val_raw(struct ustk_json_write_ctx *w, const void *data, size_t len);
/* Writes a parsed value: a container with everything up to its end record. */
int ustk_json_write_val(struct ustk_json_write_ctx *w, const struct ustk_json_val *val);

int ustk_json_write_array_begin(struct ustk_json_write_ctx *w);
int ustk_json_write_array_end(struct ustk_json_write_ctx *w);
int ustk_json_write_object_begin(struct ustk_json_write_ctx *w);
int ustk_json_write_object_end(struct ustk_json_write_ctx *w);

int ustk_json_write_name(struct ustk_json_write_ctx *w, const char *name);
int ustk_json_write_name_raw(struct ustk_json_write_ctx *w, const char *name, size_t len);

int ustk_json_write_named_null(struct ustk_json_write_ctx *w, const char *name);
int ustk_json_write_named_bool(struct ustk_json_write_ctx *w, const char *name, bool val);
int ustk_json_write_named_int32(struct ustk_json_write_ctx *w, const char *name, int32_t val);
int ustk_json_write_named_uint32(struct ustk_json_write_ctx *w, const char *name, uint32_t val);
int ustk_json_write_named_int64(struct ustk_json_write_ctx *w, const char *name, int64_t val);
int ustk_json_write_named_uint64(struct ustk_json_write_ctx *w, const char *name, uint64_t val);
int ustk_json_write_named_string(struct ustk_json_write_ctx *w, const char *name, const char *val);
int ustk_json_write_named_string_fmt(struct ustk_json_write_ctx *w, const char *name, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));
int ustk_json_write_named_string_fmt_v(struct ustk_json_write_ctx *w, const char *name, const char *fmt,
                                       va_list args);
int ustk_json_write_named_array_begin(struct ustk_json_write_ctx *w, const char *name);
int ustk_json_write_named_object_begin(struct ustk_json_write_ctx *w, const char *name);

#ifdef __cplusplus
}
#endif
