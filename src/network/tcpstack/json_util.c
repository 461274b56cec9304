/* Walking parsed JSON values and decoding them into typed fields. */
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include "network/tcpstack/json.h"

/* The number of records a value takes up, which is the step from it to whatever follows. A
   container adds its begin and end to the records inside: [1,[2,3],4] has len 6 and takes 8. NULL
   takes none. */
size_t ustk_json_val_len(const struct ustk_json_val *val) {
  if (val == NULL) return 0;
  if (val->type == USTK_JSON_VAL_ARRAY_BEGIN || val->type == USTK_JSON_VAL_OBJECT_BEGIN) {
    return (size_t)val->len + 2;
  }
  return 1;
}

static bool is_string(const struct ustk_json_val *val) {
  return val != NULL && (val->type == USTK_JSON_VAL_STRING || val->type == USTK_JSON_VAL_NAME);
}

/* Compares len bytes at start, so a string with escapes matches its decoded form only if it was
   parsed with in-place decoding; otherwise len counts decoded bytes while start points at raw
   text. */
bool ustk_json_strequal(const struct ustk_json_val *val, const char *str) {
  if (!is_string(val) || str == NULL) return false;
  size_t len = strlen(str);
  return len == val->len && memcmp(val->start, str, len) == 0;
}

/* The caller frees the copy. NULL stands for a wrong type, a string with a zero byte inside and a
   failed allocation alike. */
char *ustk_json_strdup(const struct ustk_json_val *val) {
  if (!is_string(val)) return NULL;
  size_t len = val->len;
  /* A C string would end at an inner zero byte and silently lose the rest, so such a value is
     refused. */
  if (memchr(val->start, '\0', len) != NULL) return NULL;
  char *s = malloc(len + 1);
  if (s == NULL) return NULL;
  memcpy(s, val->start, len);
  s[len] = '\0';
  return s;
}

/* The number as a sign and an exact unsigned 64-bit magnitude, or -EINVAL / -ERANGE when it is not a
 * number or holds a fraction or a magnitude that does not fit. */
static int json_number_split(const struct ustk_json_val *val, bool *negative, uint64_t *magnitude) {
  if (val == NULL || val->type != USTK_JSON_VAL_NUMBER || val->len == 0) return -EINVAL;
  const char *p = (const char *)val->start;
  const char *end = p + val->len;
  bool neg = false, in_exp = false, exp_neg = false;
  /* The digits before and after the dot gather in sig as one integer, and the dot is accounted for
     later as a power of ten. 1.5e3 gives sig 15, one decimal place and exp 3, so the shift is 2
     and the result 1500. */
  uint64_t sig = 0, exp = 0;
  size_t decimal_places = 0;
  bool after_dot = false;

  if (*p == '-') {
    neg = true;
    p++;
  }
  for (; p < end; p++) {
    char c = *p;
    if (c >= '0' && c <= '9') {
      uint64_t d = (uint64_t)(c - '0');
      uint64_t *acc = in_exp ? &exp : &sig;
      /* Tests before multiplying, since unsigned arithmetic would wrap unnoticed. With
         1844674407370955161 gathered, a next digit 5 gives exactly UINT64_MAX and a 6 is refused. */
      if (*acc > (UINT64_MAX - d) / 10) return -ERANGE;
      *acc = *acc * 10 + d;
      if (!in_exp && after_dot) decimal_places++;
    } else if (in_exp && c == '-') {
      exp_neg = true;
    } else if (in_exp && c == '+') {
      continue;
    } else if (!in_exp && c == '.') {
      after_dot = true;
    } else if (!in_exp && (c == 'e' || c == 'E')) {
      in_exp = true;
    } else {
      return -EINVAL;
    }
  }
  if (exp_neg ? exp > (1ULL << 63) : exp >= (1ULL << 63)) return -ERANGE;
  __int128 shift = (exp_neg ? -(__int128)exp : (__int128)exp) - (__int128)decimal_places;
  /* Only trailing zeros may be dropped: 150 shifted by -1 becomes 15, but 15 shifted by -1 would
     leave a fraction. Each step needs sig to be at least 10, so even a huge negative exponent ends
     within twenty steps. */
  for (; shift < 0; shift++) {
    if (sig < 10 || sig % 10 != 0) return -ERANGE;
    sig /= 10;
  }
  /* Zero stays zero however far it is shifted; anything else overflows within twenty steps. */
  for (; shift > 0 && sig != 0; shift--) {
    if (sig > UINT64_MAX / 10) return -ERANGE;
    sig *= 10;
  }
  *negative = neg;
  *magnitude = sig;
  return 0;
}

/* Shared by the unsigned readers, which pass their type's maximum. *num is written only on
   success, so a caller's default survives an error. */
static int json_number_to_unsigned(const struct ustk_json_val *val, uint64_t max, uint64_t *num) {
  bool neg;
  uint64_t v;
  int rc = json_number_split(val, &neg, &v);
  if (rc != 0) return rc;
  if (neg || v > max) return -ERANGE;
  *num = v;
  return 0;
}

int ustk_json_number_to_uint16(const struct ustk_json_val *val, uint16_t *num) {
  uint64_t v;
  int rc = json_number_to_unsigned(val, UINT16_MAX, &v);
  if (rc == 0) *num = (uint16_t)v;
  return rc;
}

int ustk_json_number_to_uint32(const struct ustk_json_val *val, uint32_t *num) {
  uint64_t v;
  int rc = json_number_to_unsigned(val, UINT32_MAX, &v);
  if (rc == 0) *num = (uint32_t)v;
  return rc;
}

int ustk_json_number_to_uint64(const struct ustk_json_val *val, uint64_t *num) {
  return json_number_to_unsigned(val, UINT64_MAX, num);
}

int ustk_json_number_to_int32(const struct ustk_json_val *val, int32_t *num) {
  bool neg;
  uint64_t v;
  int rc = json_number_split(val, &neg, &v);
  if (rc != 0) return rc;
  if (neg) {
    /* The negative side reaches one further: magnitude 2147483648 is INT32_MIN. The negation is
       done in 64 bits because that magnitude does not fit an int32_t. */
    if (v > (uint64_t)INT32_MAX + 1) return -ERANGE;
    *num = (int32_t)(-(int64_t)v);
  } else {
    if (v > INT32_MAX) return -ERANGE;
    *num = (int32_t)v;
  }
  return 0;
}

int ustk_json_decode_bool(const struct ustk_json_val *val, void *out) {
  if (val == NULL || (val->type != USTK_JSON_VAL_TRUE && val->type != USTK_JSON_VAL_FALSE)) return -1;
  *(bool *)out = val->type == USTK_JSON_VAL_TRUE;
  return 0;
}

/* This and the decoders below take a void pointer so that they fit a decoder table or
   ustk_json_decode_array; out must point to the exact type named. */
int ustk_json_decode_uint16(const struct ustk_json_val *val, void *out) {
  return ustk_json_number_to_uint16(val, (uint16_t *)out);
}

int ustk_json_decode_int32(const struct ustk_json_val *val, void *out) {
  return ustk_json_number_to_int32(val, (int32_t *)out);
}

int ustk_json_decode_uint32(const struct ustk_json_val *val, void *out) {
  return ustk_json_number_to_uint32(val, (uint32_t *)out);
}

int ustk_json_decode_uint64(const struct ustk_json_val *val, void *out) {
  return ustk_json_number_to_uint64(val, (uint64_t *)out);
}

int ustk_json_decode_string(const struct ustk_json_val *val, void *out) {
  char **s = (char **)out;
  /* *out must be NULL or a malloc'd string on entry. The old string goes first, so a repeated
     decode does not leak it, and a failed one leaves NULL. */
  free(*s);
  *s = ustk_json_strdup(val);
  return *s != NULL ? 0 : -1;
}

/* Fills a struct from an object, matching each member name to a decoder row. An unknown or
   repeated name, a failed decode or a missing required member makes the result -1, but the walk
   goes on, so out may be partly filled then and strings already stored in it still need freeing. */
int ustk_json_decode_object(const struct ustk_json_val *values,
                            const struct ustk_json_object_decoder *decoders, size_t num_decoders, void *out) {
  if (values == NULL || values->type != USTK_JSON_VAL_OBJECT_BEGIN) return -1;
  /* At least one element is requested because calloc of zero may return NULL, which would look
     like a failed allocation. */
  bool *seen = calloc(num_decoders > 0 ? num_decoders : 1, sizeof(bool));
  if (seen == NULL) return -1;
  bool invalid = false;

  const struct ustk_json_val *member = values + 1;
  const struct ustk_json_val *end = values + 1 + values->len;
  while (member < end) {
    const struct ustk_json_val *value = member + 1;
    size_t row = 0;
    while (row < num_decoders && !ustk_json_strequal(member, decoders[row].name)) row++;
    /* The second value of a repeated name is not decoded, so the first one stays in out. */
    if (row == num_decoders || seen[row]) {
      invalid = true;
    } else {
      seen[row] = true;
      if (decoders[row].decode(value, (char *)out + decoders[row].offset) != 0) invalid = true;
    }
    /* Steps over the whole value, so names inside a nested object are not taken for members of
       this one. */
    member = value + ustk_json_val_len(value);
  }
  for (size_t row = 0; row < num_decoders; row++) {
    if (!decoders[row].optional && !seen[row]) invalid = true;
  }
  free(seen);
  return invalid ? -1 : 0;
}

int ustk_json_decode_array(const struct ustk_json_val *values, ustk_json_decode_fn decode_func, void *out,
                           size_t max_size, size_t *out_size, size_t stride) {
  /* On a wrong type *out_size is left untouched; past this check it counts the elements decoded so
     far, also when a later one fails. */
  if (values == NULL || values->type != USTK_JSON_VAL_ARRAY_BEGIN) return -1;
  *out_size = 0;
  const struct ustk_json_val *elem = values + 1;
  const struct ustk_json_val *end = values + 1 + values->len;
  for (; elem < end; elem += ustk_json_val_len(elem)) {
    /* max_size counts elements, not bytes, and is checked before the write; stride is the distance
       in bytes between two slots. */
    if (*out_size >= max_size) return -1;
    if (decode_func(elem, (char *)out + *out_size * stride) != 0) return -1;
    (*out_size)++;
  }
  return 0;
}

/* An empty container gives NULL, so its end record is not handed out as an element. */
static struct ustk_json_val *container_first(struct ustk_json_val *v, uint32_t type) {
  if (v == NULL || v->type != type || v->len == 0) return NULL;
  return v + 1;
}

struct ustk_json_val *ustk_json_object_first(struct ustk_json_val *object) {
  return container_first(object, USTK_JSON_VAL_OBJECT_BEGIN);
}

struct ustk_json_val *ustk_json_array_first(struct ustk_json_val *array) {
  return container_first(array, USTK_JSON_VAL_ARRAY_BEGIN);
}

static bool is_end_or_invalid(const struct ustk_json_val *v) {
  return v->type == USTK_JSON_VAL_ARRAY_END || v->type == USTK_JSON_VAL_OBJECT_END ||
         v->type == USTK_JSON_VAL_INVALID;
}

struct ustk_json_val *ustk_json_next(struct ustk_json_val *it) {
  if (it == NULL) return NULL;
  struct ustk_json_val *next;
  switch (it->type) {
    case USTK_JSON_VAL_ARRAY_END:
    case USTK_JSON_VAL_OBJECT_END:
    case USTK_JSON_VAL_INVALID:
      return NULL;
    case USTK_JSON_VAL_ARRAY_BEGIN:
    case USTK_JSON_VAL_OBJECT_BEGIN:
      next = it + ustk_json_val_len(it);
      break;
    case USTK_JSON_VAL_NAME:
      /* From a name the step covers the name and its whole value. In {"a":[1,2],"b":3} the name a
         is record 1 and its array takes 4, so the next name is record 1 + 1 + 4 = 6. */
      next = it + 1 + ustk_json_val_len(it + 1);
      break;
    default:
      return it + 1;
  }
  return is_end_or_invalid(next) ? NULL : next;
}

/* Looks only at direct members. The outputs are cleared first and set only on success, so they are
   NULL after any error. */
int ustk_json_find(struct ustk_json_val *object, const char *name, struct ustk_json_val **key,
                   struct ustk_json_val **val, uint32_t type_mask) {
  struct ustk_json_val *found_key = NULL, *found_val = NULL;
  if (key != NULL) *key = NULL;
  if (val != NULL) *val = NULL;
  if (object == NULL || name == NULL) return -EINVAL;
  /* An array is reported as not having the name, whereas a scalar is an invalid argument. */
  if (object->type == USTK_JSON_VAL_ARRAY_BEGIN) return -ENOENT;
  if (object->type != USTK_JSON_VAL_OBJECT_BEGIN) return -EINVAL;

  struct ustk_json_val *member = object + 1;
  struct ustk_json_val *end = object + 1 + object->len;
  while (member < end) {
    struct ustk_json_val *value = member + 1;
    if (ustk_json_strequal(member, name)) {
      /* A repeated name is ambiguous and refused, which is why the scan runs to the end instead of
         stopping at the first match. */
      if (found_key != NULL) return -EINVAL;
      found_key = member;
      found_val = value;
    }
    member = value + ustk_json_val_len(value);
  }
  if (found_key == NULL) return -ENOENT;
  /* Types are tested as bits, so a mask may join several; 0 accepts any type. A null under the
     name gives -EDOM when only a string is asked for. */
  if (type_mask != 0 && (found_val->type & type_mask) == 0) return -EDOM;
  if (key != NULL) *key = found_key;
  if (val != NULL) *val = found_val;
  return 0;
}

int ustk_json_find_string(struct ustk_json_val *object, const char *name, struct ustk_json_val **key,
                          struct ustk_json_val **val) {
  return ustk_json_find(object, name, key, val, USTK_JSON_VAL_STRING);
}

int ustk_json_find_array(struct ustk_json_val *object, const char *name, struct ustk_json_val **key,
                         struct ustk_json_val **val) {
  return ustk_json_find(object, name, key, val, USTK_JSON_VAL_ARRAY_BEGIN);
}
