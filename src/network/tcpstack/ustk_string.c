/* String and number helpers of the stack. */
#include "network/tcpstack/ustk_string.h"

#include <ctype.h>
#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

const char *ustk_strerror(int errnum) {
  static char buf[64];
  ustk_strerror_r(errnum, buf, sizeof(buf));
  return buf;
}

void ustk_strerror_r(int errnum, char *buf, size_t buflen) {
  if (buf == NULL || buflen == 0) return;
  /* The GNU form returns either its own static text or buf, into which it may have written. */
  const char *text = strerror_r(errnum, buf, buflen);
  if (text == NULL) {
    snprintf(buf, buflen, "Unknown error %d", errnum);
  } else if (text != buf) {
    snprintf(buf, buflen, "%s", text);
  }
}

char *ustk_vsprintf_alloc(const char *format, va_list args) {
  va_list copy;
  va_copy(copy, args);
  int len = vsnprintf(NULL, 0, format, copy);
  va_end(copy);
  if (len < 0) return NULL;
  char *buf = malloc((size_t)len + 1);
  if (buf == NULL) return NULL;
  if (vsnprintf(buf, (size_t)len + 1, format, args) != len) {
    free(buf);
    return NULL;
  }
  return buf;
}

char *ustk_sprintf_alloc(const char *format, ...) {
  va_list args;
  va_start(args, format);
  char *s = ustk_vsprintf_alloc(format, args);
  va_end(args);
  return s;
}

char *ustk_vsprintf_append_realloc(char *buffer, const char *format, va_list args) {
  va_list copy;
  va_copy(copy, args);
  int len = vsnprintf(NULL, 0, format, copy);
  va_end(copy);
  if (len < 0) return NULL;
  size_t old = buffer != NULL ? strlen(buffer) : 0;
  char *grown = realloc(buffer, old + (size_t)len + 1);
  if (grown == NULL) return NULL;
  if (vsnprintf(grown + old, (size_t)len + 1, format, args) != len) {
    /* Keep the caller's text intact: the realloc may have moved it, so hand back the grown copy. */
    grown[old] = '\0';
    return grown;
  }
  return grown;
}

char *ustk_sprintf_append_realloc(char *buffer, const char *format, ...) {
  va_list args;
  va_start(args, format);
  char *s = ustk_vsprintf_append_realloc(buffer, format, args);
  va_end(args);
  return s;
}

char *ustk_strlwr(char *s) {
  if (s == NULL) return NULL;
  for (char *p = s; *p != '\0'; p++) *p = (char)tolower((unsigned char)*p);
  return s;
}

static bool is_delim(char c, const char *delim) { return c != '\0' && strchr(delim, c) != NULL; }

char *ustk_strsepq(char **stringp, const char *delim) {
  if (stringp == NULL || *stringp == NULL) return NULL;
  char *token = *stringp;
  char *in = token;
  char *out = token; /* unquoting only ever shortens the text, so it is rewritten in place */
  char quote = '\0';

  for (;;) {
    char c = *in;
    if (c == '\0') break;
    if (quote != '\0') {
      if (c == quote) {
        quote = '\0';
        in++;
      } else if (c == '\\' && quote == '"' && in[1] != '\0') {
        *out++ = in[1];
        in += 2;
      } else {
        *out++ = *in++;
      }
      continue;
    }
    if (c == '\'' || c == '"') {
      quote = c;
      in++;
    } else if (c == '\\' && in[1] != '\0') {
      *out++ = in[1];
      in += 2;
    } else if (c == '\n' || is_delim(c, delim)) {
      break;
    } else {
      *out++ = *in++;
    }
  }

  if (*in == '\0') {
    *out = '\0';
    *stringp = NULL;
    return token;
  }
  in++; /* the delimiter or newline that ended the token */
  *out = '\0';
  while (is_delim(*in, delim)) in++;
  *stringp = *in != '\0' ? in : NULL;
  return token;
}

char *ustk_str_trim(char *s) {
  if (s == NULL) return NULL;
  char *start = s;
  while (isspace((unsigned char)*start)) start++;
  size_t len = strlen(start);
  while (len > 0 && isspace((unsigned char)start[len - 1])) len--;
  memmove(s, start, len);
  s[len] = '\0';
  return s;
}

void ustk_strcpy_pad(void *dst, const char *src, size_t size, int pad) {
  size_t len = strlen(src);
  if (len > size) len = size;
  memcpy(dst, src, len);
  memset((char *)dst + len, pad, size - len);
}

size_t ustk_strlen_pad(const void *str, size_t size, int pad) {
  const unsigned char *bytes = (const unsigned char *)str;
  while (size > 0 && bytes[size - 1] == (unsigned char)pad) size--;
  return size;
}

int ustk_parse_ip_addr(char *ip, char **host, char **port) {
  if (ip == NULL) return -EINVAL;
  *host = NULL;
  *port = NULL;
  if (ip[0] == '[') {
    char *close = strchr(ip, ']');
    if (close == NULL) return -EINVAL;
    *host = ip + 1;
    *close = '\0';
    char *rest = close + 1;
    if (*rest == ':') {
      *rest = '\0';
      *port = rest + 1;
    } else if (*rest != '\0') {
      return -EINVAL;
    }
    return 0;
  }
  *host = ip;
  char *colon = strchr(ip, ':');
  if (colon != NULL) {
    *colon = '\0';
    *port = colon + 1;
  }
  return 0;
}

size_t ustk_str_chomp(char *s) {
  size_t len = strlen(s);
  size_t removed = 0;
  while (len > 0 && (s[len - 1] == '\r' || s[len - 1] == '\n')) {
    s[--len] = '\0';
    removed++;
  }
  return removed;
}

int ustk_parse_capacity(const char *cap_str, uint64_t *cap, bool *has_prefix) {
  if (cap_str == NULL || !isdigit((unsigned char)cap_str[0])) return -EINVAL;
  char *end = NULL;
  errno = 0;
  unsigned long long value = strtoull(cap_str, &end, 10);
  if (errno != 0) return -errno;
  uint64_t mult = 1;
  *has_prefix = false;
  if (*end != '\0') {
    switch (*end) {
      case 'k':
      case 'K':
        mult = 1ULL << 10;
        break;
      case 'm':
      case 'M':
        mult = 1ULL << 20;
        break;
      case 'g':
      case 'G':
        mult = 1ULL << 30;
        break;
      default:
        return -EINVAL;
    }
    if (end[1] != '\0') return -EINVAL;
    *has_prefix = true;
  }
  if (value > UINT64_MAX / mult) return -ERANGE;
  *cap = (uint64_t)value * mult;
  return 0;
}

bool ustk_mem_all_zero(const void *data, size_t size) {
  const unsigned char *bytes = (const unsigned char *)data;
  for (size_t i = 0; i < size; i++) {
    if (bytes[i] != 0) return false;
  }
  return true;
}

long int ustk_strtol(const char *nptr, int base) {
  char *end = NULL;
  errno = 0;
  long int val = strtol(nptr, &end, base);
  if (errno == 0 && (end == nptr || *end != '\0')) return -EINVAL;
  if (errno == ERANGE && (val == LONG_MAX || val == LONG_MIN)) return -ERANGE;
  if (errno != 0 && val == 0) return -errno;
  if (val < 0) return -ERANGE;
  return val;
}

long long int ustk_strtoll(const char *nptr, int base) {
  char *end = NULL;
  errno = 0;
  long long int val = strtoll(nptr, &end, base);
  if (errno == 0 && (end == nptr || *end != '\0')) return -EINVAL;
  if (errno == ERANGE && (val == LLONG_MAX || val == LLONG_MIN)) return -ERANGE;
  if (errno != 0 && val == 0) return -errno;
  if (val < 0) return -ERANGE;
  return val;
}
