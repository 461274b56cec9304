/* JSON reader: one pass over the bytes, no allocation, never past the given size. */
#include <stdbool.h>
#include <stdint.h>
#include <string.h>

#include "network/tcpstack/json.h"
#include "network/tcpstack/json_internal.h"

/* What the next token may be. */
enum expect {
  EXPECT_VALUE,              /* top level, after ":" and after "," in an array */
  EXPECT_VALUE_OR_ARRAY_END, /* right after "[" */
  EXPECT_NAME_OR_OBJECT_END, /* right after "{" */
  EXPECT_NAME,               /* after "," in an object */
  EXPECT_COLON,              /* after a name */
  EXPECT_SEP_OR_END,         /* after a value inside a container */
};

struct parser {
  uint8_t *pos;
  uint8_t *end;
  struct ustk_json_val *values;
  size_t capacity;
  size_t count;
  uint32_t flags;
};

static bool is_ws(uint8_t c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
static bool is_digit(uint8_t c) { return c >= '0' && c <= '9'; }

static int hex_value(uint8_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

static int emit(struct parser *p, void *start, size_t len, uint32_t type) {
  if (len > UINT32_MAX) return USTK_JSON_PARSE_INVALID;
  if (p->values != NULL && p->count < p->capacity) {
    p->values[p->count].start = start;
    p->values[p->count].len = (uint32_t)len;
    p->values[p->count].type = type;
  }
  p->count++;
  return 0;
}

/* Skips white space and, when allowed, comments. An unterminated comment is incomplete. */
static int skip_ws(struct parser *p) {
  while (p->pos < p->end) {
    uint8_t c = *p->pos;
    if (is_ws(c)) {
      p->pos++;
      continue;
    }
    if (c != '/' || !(p->flags & USTK_JSON_PARSE_ALLOW_COMMENTS)) return 0;
    if (p->pos + 1 >= p->end) return USTK_JSON_PARSE_INCOMPLETE;
    uint8_t *q = p->pos + 2;
    if (p->pos[1] == '*') {
      while (q + 1 < p->end && !(q[0] == '*' && q[1] == '/')) q++;
      if (q + 1 >= p->end) return USTK_JSON_PARSE_INCOMPLETE;
      p->pos = q + 2;
    } else if (p->pos[1] == '/') {
      while (q < p->end && *q != '\r' && *q != '\n') q++;
      if (q >= p->end) return USTK_JSON_PARSE_INCOMPLETE;
      p->pos = q;
    } else {
      return USTK_JSON_PARSE_INVALID;
    }
  }
  return 0;
}

/* Four hex digits at q: the value, or a parse result when they are not all there or not all hex. */
static int32_t read_hex4(const uint8_t *q, const uint8_t *end) {
  int32_t v = 0;
  for (int i = 0; i < 4; i++) {
    if (q + i >= end) return USTK_JSON_PARSE_INCOMPLETE;
    int h = hex_value(q[i]);
    if (h < 0) return USTK_JSON_PARSE_INVALID;
    v = (v << 4) | h;
  }
  return v;
}

/* A u-escape starting at q (the backslash): the code point, with a surrogate pair joined, and the escape's
 * length; or a parse result. */
static int32_t read_u_escape(const uint8_t *q, const uint8_t *end, size_t *esc_len) {
  int32_t hi = read_hex4(q + 2, end);
  if (hi < 0) return hi;
  if (hi >= 0xDC00 && hi <= 0xDFFF) return USTK_JSON_PARSE_INVALID;
  if (hi < 0xD800 || hi > 0xDBFF) {
    *esc_len = 6;
    return hi;
  }
  const uint8_t *r = q + 6;
  if (r >= end) return USTK_JSON_PARSE_INCOMPLETE;
  if (r[0] != '\\') return USTK_JSON_PARSE_INVALID;
  if (r + 1 >= end) return USTK_JSON_PARSE_INCOMPLETE;
  if (r[1] != 'u') return USTK_JSON_PARSE_INVALID;
  int32_t lo = read_hex4(r + 2, end);
  if (lo < 0) return lo;
  if (lo < 0xDC00 || lo > 0xDFFF) return USTK_JSON_PARSE_INVALID;
  *esc_len = 12;
  return 0x10000 + ((hi - 0xD800) << 10) + (lo - 0xDC00);
}

/* The byte a one-letter escape stands for, or -1. */
static int short_escape(uint8_t e) {
  switch (e) {
    case '"':
    case '\\':
    case '/':
      return e;
    case 'b':
      return '\b';
    case 'f':
      return '\f';
    case 'n':
      return '\n';
    case 'r':
      return '\r';
    case 't':
      return '\t';
    default:
      return -1;
  }
}

/* A string or name at the opening quote. Decoded bytes never outgrow the text they come from, so writing
 * them behind the read position is safe. */
static int parse_string(struct parser *p, uint32_t type) {
  bool in_place = (p->flags & USTK_JSON_PARSE_DECODE_IN_PLACE) != 0;
  uint8_t *start = p->pos + 1;
  uint8_t *q = start;
  uint8_t *out = start;
  size_t len = 0;

  for (;;) {
    if (q >= p->end) {
      p->pos = q;
      return USTK_JSON_PARSE_INCOMPLETE;
    }
    uint8_t c = *q;
    if (c == '"') break;
    uint8_t dec[4];
    int n;
    if (c < 0x20) {
      p->pos = q;
      return USTK_JSON_PARSE_INVALID;
    }
    if (c == '\\') {
      if (q + 1 >= p->end) {
        p->pos = q;
        return USTK_JSON_PARSE_INCOMPLETE;
      }
      size_t esc_len = 2;
      if (q[1] == 'u') {
        int32_t cp = read_u_escape(q, p->end, &esc_len);
        if (cp < 0) {
          p->pos = q;
          return cp;
        }
        n = ustk_utf8_encode((uint32_t)cp, dec);
      } else {
        int b = short_escape(q[1]);
        if (b < 0) {
          p->pos = q;
          return USTK_JSON_PARSE_INVALID;
        }
        dec[0] = (uint8_t)b;
        n = 1;
      }
      q += esc_len;
      if (in_place) {
        memcpy(out, dec, (size_t)n);
        out += n;
      }
    } else {
      uint32_t cp;
      n = ustk_utf8_decode(q, p->end, &cp);
      if (n < 0) {
        p->pos = q;
        return n == -2 ? USTK_JSON_PARSE_INCOMPLETE : USTK_JSON_PARSE_INVALID;
      }
      if (in_place) {
        memmove(out, q, (size_t)n);
        out += n;
      }
      q += n;
    }
    len += (size_t)n;
  }
  int rc = emit(p, start, len, type);
  if (rc < 0) return rc;
  p->pos = q + 1;
  return 0;
}

/* -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?; a number that runs to the end of the input is complete,
 * one that stops where a digit is still required is not. */
/* One or more digits at *q, stepped over: 0; incomplete at the end of the input; invalid otherwise. */
static int digits(uint8_t **q, const uint8_t *end) {
  if (*q >= end) return USTK_JSON_PARSE_INCOMPLETE;
  if (!is_digit(**q)) return USTK_JSON_PARSE_INVALID;
  while (*q < end && is_digit(**q)) (*q)++;
  return 0;
}

static int parse_number(struct parser *p) {
  uint8_t *start = p->pos;
  uint8_t *q = start;
  uint8_t *end = p->end;
  int rc = 0;

  if (*q == '-') q++;
  if (q < end && *q == '0') {
    q++;
  } else {
    rc = digits(&q, end);
  }
  if (rc == 0 && q < end && *q == '.') {
    q++;
    rc = digits(&q, end);
  }
  if (rc == 0 && q < end && (*q == 'e' || *q == 'E')) {
    q++;
    if (q < end && (*q == '+' || *q == '-')) q++;
    rc = digits(&q, end);
  }
  if (rc == 0) rc = emit(p, start, (size_t)(q - start), USTK_JSON_VAL_NUMBER);
  p->pos = q;
  return rc;
}

static int parse_literal(struct parser *p) {
  static const struct {
    const char *text;
    size_t len;
    uint32_t type;
  } literals[] = {
      {"true", 4, USTK_JSON_VAL_TRUE},
      {"false", 5, USTK_JSON_VAL_FALSE},
      {"null", 4, USTK_JSON_VAL_NULL},
  };
  for (size_t i = 0; i < sizeof(literals) / sizeof(literals[0]); i++) {
    if (*p->pos != (uint8_t)literals[i].text[0]) continue;
    size_t avail = (size_t)(p->end - p->pos);
    size_t cmp = avail < literals[i].len ? avail : literals[i].len;
    if (memcmp(p->pos, literals[i].text, cmp) != 0) return USTK_JSON_PARSE_INVALID;
    if (avail < literals[i].len) return USTK_JSON_PARSE_INCOMPLETE;
    int rc = emit(p, p->pos, literals[i].len, literals[i].type);
    if (rc < 0) return rc;
    p->pos += literals[i].len;
    return 0;
  }
  return USTK_JSON_PARSE_INVALID;
}

ssize_t ustk_json_parse(void *json, size_t size, struct ustk_json_val *values, size_t num_values, void **end,
                        uint32_t flags) {
  struct parser p = {
      .pos = (uint8_t *)json,
      .end = (uint8_t *)json + size,
      .values = values,
      .capacity = values != NULL ? num_values : 0,
      .count = 0,
      .flags = flags,
  };
  size_t open_idx[USTK_JSON_PARSE_MAX_DEPTH];   /* begin record of each open container */
  uint32_t open_end[USTK_JSON_PARSE_MAX_DEPTH]; /* its end type */
  size_t depth = 0;
  enum expect state = EXPECT_VALUE;
  int rc = 0;

  for (;;) {
    rc = skip_ws(&p);
    if (rc < 0) goto fail;
    if (p.pos >= p.end) {
      rc = USTK_JSON_PARSE_INCOMPLETE;
      goto fail;
    }
    uint8_t c = *p.pos;
    bool value_done = false;

    switch (state) {
      case EXPECT_NAME_OR_OBJECT_END:
      case EXPECT_NAME:
        if (c == '}' && state == EXPECT_NAME_OR_OBJECT_END) goto close;
        if (c != '"') {
          rc = USTK_JSON_PARSE_INVALID;
          goto fail;
        }
        rc = parse_string(&p, USTK_JSON_VAL_NAME);
        if (rc < 0) goto fail;
        state = EXPECT_COLON;
        continue;

      case EXPECT_COLON:
        if (c != ':') {
          rc = USTK_JSON_PARSE_INVALID;
          goto fail;
        }
        p.pos++;
        state = EXPECT_VALUE;
        continue;

      case EXPECT_SEP_OR_END:
        if (c == ',') {
          p.pos++;
          state = open_end[depth - 1] == USTK_JSON_VAL_OBJECT_END ? EXPECT_NAME : EXPECT_VALUE;
          continue;
        }
        if ((c == ']' && open_end[depth - 1] == USTK_JSON_VAL_ARRAY_END) ||
            (c == '}' && open_end[depth - 1] == USTK_JSON_VAL_OBJECT_END)) {
          goto close;
        }
        rc = USTK_JSON_PARSE_INVALID;
        goto fail;

      case EXPECT_VALUE_OR_ARRAY_END:
        if (c == ']') goto close;
        /* fall through */
      case EXPECT_VALUE:
        if (c == '{' || c == '[') {
          if (depth == USTK_JSON_PARSE_MAX_DEPTH) {
            rc = USTK_JSON_PARSE_TOO_DEEP;
            goto fail;
          }
          bool object = c == '{';
          open_idx[depth] = p.count;
          open_end[depth] = object ? USTK_JSON_VAL_OBJECT_END : USTK_JSON_VAL_ARRAY_END;
          depth++;
          rc = emit(&p, p.pos, 0, object ? USTK_JSON_VAL_OBJECT_BEGIN : USTK_JSON_VAL_ARRAY_BEGIN);
          if (rc < 0) goto fail;
          p.pos++;
          state = object ? EXPECT_NAME_OR_OBJECT_END : EXPECT_VALUE_OR_ARRAY_END;
          continue;
        }
        if (c == '"') {
          rc = parse_string(&p, USTK_JSON_VAL_STRING);
        } else if (c == '-' || is_digit(c)) {
          rc = parse_number(&p);
        } else {
          rc = parse_literal(&p);
        }
        if (rc < 0) goto fail;
        value_done = true;
        break;
    }

    if (!value_done) {
    close:
      depth--;
      size_t idx = open_idx[depth];
      size_t inner = p.count - idx - 1;
      if (inner > UINT32_MAX) {
        rc = USTK_JSON_PARSE_INVALID;
        goto fail;
      }
      if (idx < p.capacity) p.values[idx].len = (uint32_t)inner;
      rc = emit(&p, p.pos, 1, open_end[depth]);
      if (rc < 0) goto fail;
      p.pos++;
    }
    if (depth == 0) break;
    state = EXPECT_SEP_OR_END;
  }

  /* The value is complete: step over the white space (and whole comments) after it, nothing more. A comment
   * cut off there does not undo the value: skip_ws leaves the position at its start. */
  (void)skip_ws(&p);
  if (end != NULL) *end = p.pos;
  return (ssize_t)p.count;

fail:
  if (end != NULL) *end = p.pos;
  return rc;
}
