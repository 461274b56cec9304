/* The library's log filter and default handler, its one monotonic clock reading, and the calibrated
 * time-stamp-counter clock.
 *
 * Threading: the log settings are plain words read on every log call without a lock (relaxed atomics, so a
 * change is seen late at worst); handlers run on whichever thread logs. The counter's calibration runs
 * under the control gate during YvInit, before any worker exists. */
#ifndef _GNU_SOURCE
#define _GNU_SOURCE
#endif
#include "network/transport/perf_clock.h"

#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <math.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "network/transport/internal.h"

/* ---- logging ---------------------------------------------------------------------------------------- */

static uint8_t g_log_enabled = 1;
/* Messages below this level are dropped, so the default lets info and above through. */
static int g_log_threshold = YV_LOG_INFO;
static yv_log_handler g_log_handler = NetLogHandlerStdOut;

/* Indexed directly by log level, so the order must follow the level values, up to YV_LOG_FATAL. */
static const char *const g_level_names[] = {"trace", "debug", "info", "warning", "error", "fatal"};

void EnableNetLog(bool enable) { __atomic_store_n(&g_log_enabled, enable ? 1 : 0, __ATOMIC_RELAXED); }

void SetNetLogLevels(int level) { __atomic_store_n(&g_log_threshold, level, __ATOMIC_RELAXED); }

int GetNetLogLevels(void) { return __atomic_load_n(&g_log_threshold, __ATOMIC_RELAXED); }

/* A null handler is ignored and the current one stays, so NetLogRedirect can call what it loads
   without a check. The release store pairs with the acquire load there: whatever the caller set up
   before installing the handler is visible to the threads that run it. */
void SetNetLogHandler(yv_log_handler handler) {
  if (handler != NULL) __atomic_store_n(&g_log_handler, handler, __ATOMIC_RELEASE);
}

int NetLogRedirect(const char *function, const char *file, int line, int level, const char *format, ...) {
  if (!__atomic_load_n(&g_log_enabled, __ATOMIC_RELAXED) || level < GetNetLogLevels()) return 0;
  /* Only the part after the last slash is passed on: "a/b/clock.c" becomes "clock.c", and a null
     file becomes an empty string. */
  const char *base = file != NULL ? strrchr(file, '/') : NULL;
  base = base != NULL ? base + 1 : (file != NULL ? file : "");
  yv_log_handler handler = __atomic_load_n(&g_log_handler, __ATOMIC_ACQUIRE);
  va_list args;
  va_start(args, format);
  int ret = handler(function, base, line, level, format, args);
  va_end(args);
  return ret;
}

int NetLogHandlerStdOut(const char *function, const char *file, int line, int level, const char *format,
                        va_list args) {
  time_t now = time(NULL);
  struct tm tm;
  localtime_r(&now, &tm);
  /* A level outside the table prints an empty name instead of reading past the array. */
  const char *name = level >= 0 && level <= YV_LOG_FATAL ? g_level_names[level] : "";
  /* One lock over both parts keeps the lines of concurrent threads whole. */
  flockfile(stdout);
  printf("[%d-%02d-%02d %02d:%02d:%02d] [0x%016lx] [%s] [%s:%d] [%s()] ", tm.tm_year + 1900, tm.tm_mon + 1,
         tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, (unsigned long)pthread_self(), name, file, line,
         function);
  /* No newline is added here; the format has to end with its own. */
  vprintf(format, args);
  funlockfile(stdout);
  return 0;
}

/* ---- the monotonic clock ---------------------------------------------------------------------------- */

static int64_t g_clock_offset_ns;

void yv_clock_set_test_offset_ns(int64_t offset) {
  __atomic_store_n(&g_clock_offset_ns, offset, __ATOMIC_RELAXED);
}

int64_t yv_clock_test_offset_ns(void) { return __atomic_load_n(&g_clock_offset_ns, __ATOMIC_RELAXED); }

/* Zero or less means the clock runs. */
static int64_t g_clock_frozen_ns;

void yv_clock_freeze_test_ns(int64_t ns) { __atomic_store_n(&g_clock_frozen_ns, ns, __ATOMIC_RELAXED); }

/* A frozen time wins over the offset, which is then ignored. Calibration must not run while the
   clock is frozen, because cycles_sample spins until this clock has advanced. */
int yv_clock_monotonic(struct timespec *ts) {
  int64_t frozen = __atomic_load_n(&g_clock_frozen_ns, __ATOMIC_RELAXED);
  if (frozen > 0) {
    ts->tv_sec = frozen / 1000000000;
    ts->tv_nsec = frozen % 1000000000;
    return 0;
  }
  if (clock_gettime(CLOCK_MONOTONIC, ts) != 0) return -1;
  int64_t offset = yv_clock_test_offset_ns();
  if (offset != 0) {
    int64_t ns = (int64_t)ts->tv_sec * 1000000000 + ts->tv_nsec + offset;
    /* A negative offset can exceed the time since the clock's origin; clamping to zero keeps both
       timespec fields from going negative. */
    if (ns < 0) ns = 0;
    ts->tv_sec = ns / 1000000000;
    ts->tv_nsec = ns % 1000000000;
  }
  return 0;
}

/* ---- the cycle clock -------------------------------------------------------------------------------- */

enum { YV_CALIBRATE_SAMPLES = 256, YV_CALIBRATE_SPIN_NS = 1280000, YV_CPUINFO_READ = 4096 };

/* Zero means no rate is set, and yv_perf_now_ns then reads the monotonic clock instead. */
static uint64_t g_cycles_per_msec;
/* The counter value that yv_perf_cycles_to_ns maps to 0 ns. */
static uint64_t g_cycles_start;
static uint64_t g_clock_mult;
static uint32_t g_clock_shift;
static uint32_t g_max_cycles_shift;
static uint64_t g_max_cycles_mask;
static uint64_t g_nsecs_for_max_cycles;
/* 64 bits: a counter above 4.29 GHz does not fit the 32 bits such a field usually gets. */
static uint64_t g_invariant_cpu_freq;

/* Counter ticks per millisecond over one spin of at least 1.28 ms; 0 when the clock cannot be read. */
static uint64_t cycles_sample(void) {
  struct timespec t0, t1;
  if (yv_clock_monotonic(&t0) != 0) return 0;
  uint64_t c0 = yv_rdtsc();
  uint64_t c1, ns;
  do {
    if (yv_clock_monotonic(&t1) != 0) return 0;
    c1 = yv_rdtsc();
    ns = yv_timespec_ns(&t1) - yv_timespec_ns(&t0);
  } while (ns < YV_CALIBRATE_SPIN_NS);
  /* For example, 3840000 ticks over 1280000 ns give 3000000 ticks per millisecond, a 3 GHz
     counter. */
  return (c1 - c0) * 1000000u / ns;
}

/* Zero is handled apart because __builtin_clzll is undefined for it. */
static unsigned floor_log2(uint64_t v) { return v == 0 ? 0 : 63u - (unsigned)__builtin_clzll(v); }

/* Derives the fixed-point factors for ns = cycles * mult >> shift, choosing the shift so that an
   hour of cycles times mult still fits 64 bits. A rate of 0 only switches the counter clock off. */
void yv_perf_clock_set_rate(uint64_t cycles_per_msec) {
  if (cycles_per_msec == 0) {
    g_cycles_per_msec = 0;
    return;
  }
  uint64_t per_hour = cycles_per_msec * 3600000u;
  /* At 3000000 cycles per millisecond, per_hour is 1.08e13 and the quotient 1708031, the largest
     mult allowed. Times the rate and divided by 1000000 that is 5124093, whose floor log2 gives
     shift 22; mult becomes 1398101, below the limit. */
  uint64_t d = UINT64_MAX / per_hour * cycles_per_msec;
  uint32_t shift = 0;
  if (d >= 2000000u) {
    d /= 1000000u;
    shift = floor_log2(d);
  }
  g_clock_shift = shift;
  g_clock_mult = ((uint64_t)1000000 << shift) / cycles_per_msec;
  /* The largest power of two within an hour of cycles, 2^43 in the 3 GHz example. Any remainder
     under the mask is therefore short enough to multiply by mult without overflow. */
  g_max_cycles_shift = floor_log2(per_hour);
  g_nsecs_for_max_cycles = (g_clock_mult << g_max_cycles_shift) >> g_clock_shift;
  g_max_cycles_mask = (1ull << g_max_cycles_shift) - 1;
  g_cycles_start = yv_rdtsc();
  /* Stored last, since a nonzero rate is what makes yv_perf_now_ns use the factors above. */
  g_cycles_per_msec = cycles_per_msec;
}

/* Averages the samples that lie within one standard deviation of the mean, so a spin disturbed by
   preemption does not skew the rate. The samples alone take at least 256 * 1.28 ms, about 328 ms.
   Returns 0 on success and 1 when no rate was found. */
int calibrate_cpu_clock(void) {
  uint64_t samples[YV_CALIBRATE_SAMPLES];
  double mean = 0, m2 = 0;
  for (int i = 0; i < YV_CALIBRATE_SAMPLES; i++) {
    samples[i] = cycles_sample();
    double delta = (double)samples[i] - mean;
    mean += delta / (i + 1);
    /* Running sum of squared deviations, using the deviation from the mean before and after the
       update: samples 10 and 14 add 0, then 4 * 2 = 8. */
    m2 += delta * ((double)samples[i] - mean);
  }
  if (samples[0] == 0 && samples[YV_CALIBRATE_SAMPLES - 1] == 0) return 1;
  double sd = sqrt(m2 / (YV_CALIBRATE_SAMPLES - 1));
  double sum = 0;
  int kept = 0;
  for (int i = 0; i < YV_CALIBRATE_SAMPLES; i++) {
    /* The comparison includes equality so that identical samples, whose deviation is 0, are kept. */
    if (fabs((double)samples[i] - mean) <= sd) {
      sum += (double)samples[i];
      kept++;
    }
  }
  uint64_t rate = kept > 0 ? (uint64_t)(sum / kept) : (uint64_t)mean;
  if (rate == 0) return 1;
  yv_perf_clock_set_rate(rate);
  return 0;
}

/* Whether the line [line, end) holds word as a whole, blank-separated token. */
static int line_has_word(const char *line, const char *end, const char *word) {
  size_t n = strlen(word);
  for (const char *p = line; p + n <= end; p++) {
    if (memcmp(p, word, n) != 0) continue;
    /* A colon also counts as a start, for a word that directly follows the field name. */
    int starts = p == line || isspace((unsigned char)p[-1]) || p[-1] == ':';
    int ends = p + n == end || isspace((unsigned char)p[n]);
    if (starts && ends) return 1;
  }
  return 0;
}

/* Returns the first "cpu MHz" figure in Hz, or 0 when it cannot be read or the flags lack
   constant_tsc or nonstop_tsc. Parsing is done in integers: "2893.437" gives 2893437 with three
   decimals, and three more factors of ten make 2893437000. */
uint64_t fetch_cpu_frequency(void) {
  char path[4096];
  if (yv_sys_path(path, sizeof(path), "/proc/cpuinfo") != 0) return 0;
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char buf[YV_CPUINFO_READ + 1];
  size_t len = 0;
  /* A read may return less than asked, so it repeats until the buffer is full or the file ends.
     Both lines sought must lie within these first 4096 bytes. */
  while (len < YV_CPUINFO_READ) {
    ssize_t n = read(fd, buf + len, YV_CPUINFO_READ - len);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    len += (size_t)n;
  }
  close(fd);
  buf[len] = '\0';

  const char *mhz = strstr(buf, "cpu MHz");
  if (mhz == NULL) return 0;
  const char *p = mhz;
  while (*p != '\0' && *p != '\n' && !isdigit((unsigned char)*p)) p++;
  uint64_t value = 0;
  int decimals = -1; /* -1: no point seen yet */
  int digits = 0;
  for (; *p != '\0' && *p != '\n'; p++) {
    if (*p == '.' && decimals < 0) {
      decimals = 0;
      continue;
    }
    if (!isdigit((unsigned char)*p)) break;
    if (decimals >= 6) continue; /* beyond a millionth of a MHz: dropped */
    if (++digits > 18) return 0; /* no real clock has this many digits; refuse rather than overflow */
    value = value * 10 + (uint64_t)(*p - '0');
    if (decimals >= 0) decimals++;
  }
  if (digits == 0) return 0;
  if (decimals < 0) decimals = 0;
  for (int k = decimals; k < 6; k++) value *= 10;

  const char *flags = NULL;
  for (const char *line = buf; line != NULL && *line != '\0';) {
    if (strncmp(line, "flags", 5) == 0) {
      flags = line;
      break;
    }
    line = strchr(line, '\n');
    if (line != NULL) line++;
  }
  if (flags == NULL) return 0;
  const char *flags_end = strchr(flags, '\n');
  /* The flags line may be the last text in the buffer, with no newline after it. */
  if (flags_end == NULL) flags_end = flags + strlen(flags);
  if (!line_has_word(flags, flags_end, "constant_tsc") || !line_has_word(flags, flags_end, "nonstop_tsc"))
    return 0;
  return value;
}

void yv_perf_clock_init(void) {
  /* A rate already set is kept, so a repeated call does not move the zero point of the counter
     clock. */
  if (g_cycles_per_msec == 0 && calibrate_cpu_clock() != 0)
    YV_LOG(YV_LOG_WARNING, "perf clock init failed, kw-stack will used MonoNow to get clock!\n");
  if (g_invariant_cpu_freq == 0) {
    g_invariant_cpu_freq = fetch_cpu_frequency();
    if (g_invariant_cpu_freq == 0)
      YV_LOG(YV_LOG_WARNING, "perf clock init failed, kw-stack will used MonoNow to get clock!\n");
  }
}

uint64_t yv_perf_cycles_per_msec(void) { return g_cycles_per_msec; }

uint64_t yv_perf_invariant_cpu_freq(void) { return g_invariant_cpu_freq; }

/* Splits the elapsed cycles into whole blocks of 2^g_max_cycles_shift, whose length in ns is
   precomputed, and a remainder that is scaled directly. With the 3 GHz factors, 3000000 cycles
   give 3000000 * 1398101 >> 22 = 999999 ns, rounded down. The argument must not precede
   g_cycles_start, or the unsigned difference wraps. */
uint64_t yv_perf_cycles_to_ns(uint64_t cycles) {
  uint64_t t = cycles - g_cycles_start;
  return (t >> g_max_cycles_shift) * g_nsecs_for_max_cycles +
         (((t & g_max_cycles_mask) * g_clock_mult) >> g_clock_shift);
}

/* The counter path counts from the moment the rate was set, the fallback from the monotonic
   clock's own origin, so times taken on either side of a rate change cannot be compared. */
uint64_t yv_perf_now_ns(void) {
  if (g_cycles_per_msec != 0) return yv_perf_cycles_to_ns(yv_rdtsc());
  struct timespec ts;
  if (yv_clock_monotonic(&ts) != 0) {
    YV_LOG(YV_LOG_ERROR, "failed to get monotonic clock time\n");
    return 0;
  }
  return yv_timespec_ns(&ts);
}
