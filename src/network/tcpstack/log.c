/* The stack's log and its debug-flag registry. */
#include "network/tcpstack/log.h"

#include <ctype.h>
#include <stdint.h>
#include <string.h>
#include <strings.h>
#include <sys/time.h>
#include <syslog.h>
#include <time.h>

/* Formats log messages for stderr and syslog, keeps a registry of named debug flags and prints hex
   dumps. Each output has its own level threshold, but an installed callback takes every message
   before either is tested. The flags form a linked list through records supplied by the callers,
   sorted by name without regard to case, and registration, queries and switching share one search.
   All state sits in static variables used without a lock, and their constant initial values let
   load-time constructors register flags. */
enum { USTK_LOG_MSG_SIZE = 1024, USTK_LOG_TIME_SIZE = 30, USTK_LOG_DUMP_LINE = 1024 };

ustk_log_syslog_fn ustk_log_syslog = syslog;

static int g_ustk_log_level = USTK_LOG_NOTICE;
static int g_ustk_log_print_level = USTK_LOG_DISABLED;
static int g_ustk_log_backtrace_level = USTK_LOG_DISABLED;
static ustk_log_cb g_log_cb = NULL;

static struct ustk_log_flag *g_flags_head = NULL;
/* Address of the last record's next field, or of the head while the list is empty, so appending
   needs no special case. */
static struct ustk_log_flag **g_flags_tail = &g_flags_head;

/* Defined in log_flags.c. This reference keeps that object file, and so the fifteen flag registrations, in
 * every program that links the log: a static library drops members nothing refers to. */
extern const int ustk_log_flags_linked;
__attribute__((used)) static const int *const g_flags_anchor = &ustk_log_flags_linked;

static const char *const g_level_names[] = {
    "USTK ERROR", "USTK WARNING", "USTK NOTICE", "USTK INFO", "USTK DEBUG",
};

/* Levels outside 0..4 are only reachable through unvalidated thresholds; they print and send as the
 * nearest level the table knows instead of indexing past it. */
static const char *level_name(int level) {
  if (level < 0) return g_level_names[USTK_LOG_INFO];
  if (level > USTK_LOG_DEBUG) return g_level_names[USTK_LOG_DEBUG];
  return g_level_names[level];
}

/* Debug messages share LOG_INFO with info ones, as does any level not listed. */
static int level_priority(int level) {
  switch (level) {
    case USTK_LOG_ERROR:
      return LOG_ERR;
    case USTK_LOG_WARN:
      return LOG_WARNING;
    case USTK_LOG_NOTICE:
      return LOG_NOTICE;
    default:
      return LOG_INFO;
  }
}

void ustk_log(int level, const char *file, const int line, const char *func, const char *format, ...) {
  va_list ap;
  if (g_log_cb != NULL) {
    va_start(ap, format);
    g_log_cb(level, file, line, func, format, ap);
    va_end(ap);
    return;
  }
  if (level > g_ustk_log_print_level && level > g_ustk_log_level) return;
  /* When a threshold is USTK_LOG_DISABLED, a message of that same level passes the test above;
     this drops it. */
  if (level == USTK_LOG_DISABLED) return;
  int priority = level_priority(level);

  char buf[USTK_LOG_MSG_SIZE];
  va_start(ap, format);
  /* Longer text is cut to 1023 characters and the terminator, for both outputs. */
  vsnprintf(buf, sizeof(buf), format, ap);
  va_end(ap);

  if (level <= g_ustk_log_print_level) {
    struct timeval tv;
    struct tm tm;
    char date[USTK_LOG_TIME_SIZE];
    gettimeofday(&tv, NULL);
    time_t secs = tv.tv_sec;
    if (localtime_r(&secs, &tm) == NULL || strftime(date, sizeof(date), "%Y-%m-%d %H:%M:%S", &tm) == 0) {
      snprintf(date, sizeof(date), "0-0-0 0:0:0");
    }
    fprintf(stderr, "[%s.%03d %s]: %s:%4d:%s: %s", date, (int)(tv.tv_usec / 1000), level_name(level), file,
            line, func, buf);
  }
  if (level <= g_ustk_log_level) {
    /* The finished text goes in as an argument, so percent signs in it are not read as
       conversions. */
    ustk_log_syslog(priority, "%s %s:%4d:%s: %s", level_name(level), file, line, func, buf);
  }
}

void ustk_log_open(ustk_log_cb callback) {
  if (callback == NULL) {
    openlog("phtcp", LOG_PID, LOG_LOCAL7);
  } else {
    g_log_cb = callback;
  }
}

void ustk_log_close(void) {
  if (g_log_cb == NULL) closelog();
}

void ustk_log_set_level(int level) { g_ustk_log_level = level; }
int ustk_log_get_level(void) { return g_ustk_log_level; }
void ustk_log_set_print_level(int level) { g_ustk_log_print_level = level; }
int ustk_log_get_print_level(void) { return g_ustk_log_print_level; }
void ustk_log_set_backtrace_level(int level) { g_ustk_log_backtrace_level = level; }
int ustk_log_get_backtrace_level(void) { return g_ustk_log_backtrace_level; }

static struct ustk_log_flag *find_flag(const char *name) {
  for (struct ustk_log_flag *f = g_flags_head; f != NULL; f = f->next) {
    if (strcasecmp(f->name, name) == 0) return f;
  }
  return NULL;
}

void ustk_log_register_flag(const char *name, struct ustk_log_flag *flag) {
  if (name == NULL || flag == NULL) {
    USTK_ERRLOG("missing ustk_log_flag parameters\n");
    return;
  }
  if (find_flag(name) != NULL) {
    USTK_ERRLOG("duplicate ustk_log_flag '%s'\n", name);
    return;
  }
  /* Only the pointer is stored: the name, like the record itself, must stay valid as long as the
     registry is used. */
  flag->name = name;
  /* prev_next holds the address of the pointer that leads to a record: the head or the previous
     record's next. Putting "epoll" between "api" and "log" thus sets api's next through log's
     prev_next. Before the first record, the same steps update the head. The tail stays put, since
     iter still follows the new record. */
  for (struct ustk_log_flag *iter = g_flags_head; iter != NULL; iter = iter->next) {
    if (strcasecmp(name, iter->name) < 0) {
      flag->next = iter;
      flag->prev_next = iter->prev_next;
      *iter->prev_next = flag;
      /* Must come after the write through iter->prev_next, which needs the old address. */
      iter->prev_next = &flag->next;
      return;
    }
  }
  flag->next = NULL;
  flag->prev_next = g_flags_tail;
  *g_flags_tail = flag;
  g_flags_tail = &flag->next;
}

bool ustk_log_get_flag(const char *name) {
  struct ustk_log_flag *f = name != NULL ? find_flag(name) : NULL;
  return f != NULL && f->enabled;
}

static int set_flag(const char *name, bool value) {
  if (name == NULL) return -1;
  /* Matched before the registry is searched, so it succeeds even with no flag registered. */
  if (strcasecmp(name, "all") == 0) {
    for (struct ustk_log_flag *f = g_flags_head; f != NULL; f = f->next) f->enabled = value;
    return 0;
  }
  struct ustk_log_flag *f = find_flag(name);
  if (f == NULL) return -1;
  f->enabled = value;
  return 0;
}

int ustk_log_set_flag(const char *name) { return set_flag(name, true); }
int ustk_log_clear_flag(const char *name) { return set_flag(name, false); }

struct ustk_log_flag *ustk_log_get_first_flag(void) {
  return g_flags_head;
}

struct ustk_log_flag *ustk_log_get_next_flag(struct ustk_log_flag *flag) {
  return flag != NULL ? flag->next : NULL;
}

void ustk_log_usage(FILE *stream, const char *option_text) {
  fprintf(stream,
          " %s, --logflag <flag>    enable debug log flag (not supported - must reconfigure with "
          "--enable-debug)\n",
          option_text);
}

void ustk_log_dump(FILE *stream, const char *label, const void *buffer, size_t length) {
  const uint8_t *bytes = (const uint8_t *)buffer;
  char line[USTK_LOG_DUMP_LINE];
  char text[17];
  size_t pos = 0;
  size_t idx = 0;

  fprintf(stream, "%s\n", label);
  memset(line, 0, sizeof(line));
  memset(text, 0, sizeof(text));
  for (size_t i = 0; i < length; i++) {
    if (idx == 0) pos = (size_t)snprintf(line, sizeof(line), "%08zx ", i);
    /* A gap precedes each half of the row. A whole row takes well under 100 characters, so pos
       stays inside line and the size left cannot wrap. */
    if (idx == 0 || idx == 8) pos += (size_t)snprintf(line + pos, sizeof(line) - pos, " ");
    pos += (size_t)snprintf(line + pos, sizeof(line) - pos, "%2.2x ", bytes[i]);
    /* The bytes are unsigned because isprint does not accept negative values other than EOF. */
    text[idx] = isprint(bytes[i]) ? (char)bytes[i] : '.';
    idx++;
    /* The last row is held back even when full: 16 bytes print one row, after the loop, while 20
       print a full row here and the other four bytes there. */
    if (idx == 16 && i + 1 < length) {
      text[idx] = '\0';
      snprintf(line + pos, sizeof(line) - pos, " %s", text);
      fprintf(stream, "%s\n", line);
      idx = 0;
      pos = 0;
      line[0] = '\0';
    }
  }
  /* The last line, full or not: blanks stand for the missing bytes so the text column lines up. */
  for (; idx < 16 && length > 0; idx++) {
    /* The middle gap is still due when the row stopped at eight bytes or fewer; with nine or more,
       the loop above has written it. */
    if (idx == 8) pos += (size_t)snprintf(line + pos, sizeof(line) - pos, " ");
    pos += (size_t)snprintf(line + pos, sizeof(line) - pos, "   ");
    text[idx] = ' ';
  }
  text[16] = '\0';
  /* For empty input only the label and a line of two blanks are printed. */
  if (length == 0) text[0] = '\0';
  snprintf(line + pos, sizeof(line) - pos, "  %s", text);
  fprintf(stream, "%s\n", line);
  fflush(stream);
}
