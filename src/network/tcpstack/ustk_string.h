/* String and number helpers of the stack: error texts, formatted allocation, tokenising, trimming,
 * fixed-width padding, address and number parsing. Errors are negative errno values (-EINVAL, -ERANGE).
 *
 * Threading: no state, except ustk_strerror's one static buffer (not reentrant; threads use
 * ustk_strerror_r). */
#pragma once

#include <stdarg.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

const char *ustk_strerror(int errnum);
/* The system's message for errnum in buf, or "Unknown error %d". */
void ustk_strerror_r(int errnum, char *buf, size_t buflen);

/* Newly allocated formatted strings; null on a formatting or allocation failure. */
char *ustk_sprintf_alloc(const char *format, ...) __attribute__((format(printf, 1, 2)));
char *ustk_vsprintf_alloc(const char *format, va_list args);
/* Appends to buffer (null means empty), growing it; the new pointer, or null with buffer unchanged and
 * still the caller's. */
char *ustk_sprintf_append_realloc(char *buffer, const char *format, ...)
    __attribute__((format(printf, 2, 3)));
char *ustk_vsprintf_append_realloc(char *buffer, const char *format, va_list args);

char *ustk_strlwr(char *s);
/* Next token at *stringp, split at delimiters, newlines or the end; ' and " quote (the quotes are dropped),
 * a backslash escapes outside quotes and inside double quotes. Runs of delimiters after a token are
 * skipped; *stringp becomes null at the end of the string. Rewrites the string in place. */
char *ustk_strsepq(char **stringp, const char *delim);
/* Removes leading and trailing white space, moving the text to the start of the buffer. */
char *ustk_str_trim(char *s);
/* Copies at most size bytes of src and pads the rest of the size bytes (no terminator when src fills it). */
void ustk_strcpy_pad(void *dst, const char *src, size_t size, int pad);
/* Length of a size-byte field without its trailing pad bytes. */
size_t ustk_strlen_pad(const void *str, size_t size, int pad);
/* Splits "[host]:port", "[host]", "host:port" or "host" in place; *port stays null without a port. */
int ustk_parse_ip_addr(char *ip, char **host, char **port);
/* Removes trailing CR and LF bytes; returns how many. */
size_t ustk_str_chomp(char *s);
/* An unsigned number with an optional K, M or G suffix (either case, powers of 1024). */
int ustk_parse_capacity(const char *cap_str, uint64_t *cap, bool *has_prefix);
bool ustk_mem_all_zero(const void *data, size_t size);
/* The value when the whole string is a non-negative number; -EINVAL when it is not a number or text follows
 * it, -ERANGE on overflow or for a negative value. */
long int ustk_strtol(const char *nptr, int base);
long long int ustk_strtoll(const char *nptr, int base);

#ifdef __cplusplus
}
#endif
