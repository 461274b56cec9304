/* The user-space stack's log: one entry point, ustk_log, filtered by two process-wide level thresholds
 * (syslog and standard error) unless an embedder installed a callback that takes every message; and a
 * registry of named per-module debug flags that the management plane switches at run time.
 *
 * Threading: ustk_log may be called from every stack thread without a lock; each call formats on its own
 * stack. The thresholds and the flags' enabled bytes are plain variables written by the management thread
 * and read by the others unsynchronised: a reader may see a change late, which only delays its effect.
 * Flags register from load-time constructors, before any thread starts; nothing is ever unregistered. */
#pragma once

#include <stdarg.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Levels. As a threshold, USTK_LOG_DISABLED lets nothing pass; a message at that level is never written. */
enum {
  USTK_LOG_DISABLED = -1,
  USTK_LOG_ERROR = 0,
  USTK_LOG_WARN = 1,
  USTK_LOG_NOTICE = 2,
  USTK_LOG_INFO = 3,
  USTK_LOG_DEBUG = 4,
};

/* One debug flag, owned statically by the module that declares it (never freed). */
struct ustk_log_flag {
  struct ustk_log_flag *next;
  struct ustk_log_flag **prev_next; /* the forward link that points at this record */
  const char *name;
  bool enabled;
};

/* Takes over all output once installed: no threshold applies. */
typedef void (*ustk_log_cb)(int level, const char *file, const int line, const char *func, const char *format,
                            va_list args);

/* Writes one message; file is the source file's name without directories. */
void ustk_log(int level, const char *file, const int line, const char *func, const char *format, ...)
    __attribute__((format(printf, 5, 6)));

/* A null callback opens syslog as "phtcp" (LOG_PID, LOG_LOCAL7); otherwise stores the callback. An installed
 * callback stays until another callback replaces it. */
void ustk_log_open(ustk_log_cb callback);
/* closelog() when no callback is installed. */
void ustk_log_close(void);

void ustk_log_set_level(int level); /* syslog threshold, default USTK_LOG_NOTICE */
int ustk_log_get_level(void);
void ustk_log_set_print_level(int level); /* standard-error threshold, default USTK_LOG_DISABLED */
int ustk_log_get_print_level(void);
void ustk_log_set_backtrace_level(int level); /* stored only */
int ustk_log_get_backtrace_level(void);

/* Inserts the record in ascending case-insensitive name order; a duplicate name (ignoring case) or a null
 * argument is logged at error level and ignored. */
void ustk_log_register_flag(const char *name, struct ustk_log_flag *flag);
/* enabled of the flag named so (ignoring case); false when there is none. */
bool ustk_log_get_flag(const char *name);
/* Set or clear the flag named so, or every flag for "all" (any case): 0; an unknown name: -1. */
int ustk_log_set_flag(const char *name);
int ustk_log_clear_flag(const char *name);
/* The flags in name order; null at the end. */
struct ustk_log_flag *ustk_log_get_first_flag(void);
struct ustk_log_flag *ustk_log_get_next_flag(struct ustk_log_flag *flag);

void ustk_log_usage(FILE *stream, const char *option_text);
/* Hex dump: the label line, then 16 bytes per line with offset and text column. */
void ustk_log_dump(FILE *stream, const char *label, const void *buffer, size_t length);

/* Test seam: every syslog record goes through this pointer, which is syslog itself unless a test points it
 * elsewhere (set before any other thread logs). */
typedef void (*ustk_log_syslog_fn)(int priority, const char *format, ...);
extern ustk_log_syslog_fn ustk_log_syslog;

/* The fifteen debug flags of the stack (log_flags.c). */
extern struct ustk_log_flag USTK_LOG_API;
extern struct ustk_log_flag USTK_LOG_STATE;
extern struct ustk_log_flag USTK_LOG_EPOLL;
extern struct ustk_log_flag USTK_LOG_FLOW;
extern struct ustk_log_flag USTK_LOG_RPC_CLIENT;
extern struct ustk_log_flag USTK_LOG_RPC;
extern struct ustk_log_flag USTK_LOG_JSON_UTIL;
extern struct ustk_log_flag USTK_LOG_LOG;
extern struct ustk_log_flag USTK_LOG_LPORT;
extern struct ustk_log_flag USTK_LOG_NEIGHBOUR;
extern struct ustk_log_flag USTK_LOG_TCPIN;
extern struct ustk_log_flag USTK_LOG_TCPOUT;
extern struct ustk_log_flag USTK_LOG_FSTAT;
extern struct ustk_log_flag USTK_LOG_ZC_BUF;
extern struct ustk_log_flag USTK_LOG_ROUND;

/* Defines a flag record and registers it before main. A static library drops object files nothing
 * references, so a file that only registers must be kept in the link some other way (log.c refers to
 * log_flags.c for that reason). */
#define USTK_LOG_REGISTER_FLAG(str, flag)                                                       \
  struct ustk_log_flag flag = {.next = NULL, .prev_next = NULL, .name = str, .enabled = false}; \
  __attribute__((constructor)) static void ustk_log_register_##flag(void) {                     \
    ustk_log_register_flag(str, &flag);                                                         \
  }

#define USTK_LOG_AT(level, func, ...) ustk_log(level, __FILE_NAME__, __LINE__, func, __VA_ARGS__)
#define USTK_ERRLOG(...) USTK_LOG_AT(USTK_LOG_ERROR, __func__, __VA_ARGS__)
#define USTK_WARNLOG(...) USTK_LOG_AT(USTK_LOG_WARN, __func__, __VA_ARGS__)
#define USTK_NOTICELOG(...) USTK_LOG_AT(USTK_LOG_NOTICE, __func__, __VA_ARGS__)
#define USTK_INFOLOG(...) USTK_LOG_AT(USTK_LOG_INFO, __func__, __VA_ARGS__)
/* Debug messages cost one byte test while their module's flag is off. */
#define USTK_DEBUGLOG(flag, ...)                                            \
  do {                                                                      \
    if ((flag).enabled) USTK_LOG_AT(USTK_LOG_DEBUG, __func__, __VA_ARGS__); \
  } while (0)

#ifdef __cplusplus
}
#endif
