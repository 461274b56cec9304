/* perf_clock.h: the transport library's clocks. Every monotonic reading of the library goes through
 * yv_clock_monotonic, which adds a test-only offset; short durations are measured with the time-stamp
 * counter once it is calibrated (yv_perf_clock_init), and with the monotonic clock before that or when
 * calibration fails.
 *
 * Threading: the calibration globals are written once, before workers start, and only read afterwards; the
 * test offset and the frozen reading are atomic words that tests change while no other thread reads the
 * clock. */
#pragma once

#include <stdint.h>
#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

/* CLOCK_MONOTONIC plus the test offset: 0, or -1 with errno. */
int yv_clock_monotonic(struct timespec *ts);
/* Test seam: added to every later monotonic reading (nanoseconds, may be negative). */
void yv_clock_set_test_offset_ns(int64_t offset);
int64_t yv_clock_test_offset_ns(void);
/* Test seam: a positive value stops the monotonic clock at that reading (nanoseconds) until the next
 * call; 0 lets it run again. A test that moves the clock itself then owns every interval it checks. */
void yv_clock_freeze_test_ns(int64_t ns);

static inline uint64_t yv_timespec_us(const struct timespec *ts) {
  return (uint64_t)ts->tv_sec * 1000000u + (uint64_t)ts->tv_nsec / 1000u;
}
static inline uint64_t yv_timespec_ns(const struct timespec *ts) {
  return (uint64_t)ts->tv_sec * 1000000000u + (uint64_t)ts->tv_nsec;
}

static inline uint64_t yv_rdtsc(void) {
#if defined(__x86_64__) || defined(__i386__)
  return __builtin_ia32_rdtsc();
#else
  return 0;
#endif
}

/* Calibrates the counter unless it is calibrated already and reads the invariant frequency unless it is
 * known; a failure only logs (the library then measures with the monotonic clock). Kept for the process. */
void yv_perf_clock_init(void);
/* 0, or 1 when the counter cannot be calibrated. Spins about a third of a second. */
int calibrate_cpu_clock(void);
/* The invariant counter frequency in Hz from cpuinfo, or 0 when cpuinfo does not promise a constant,
 * non-stop counter. */
uint64_t fetch_cpu_frequency(void);
/* Sets the conversion from counter ticks for a rate of cycles_per_msec and starts it at the counter's
 * present value; calibration ends here, and tests use it to skip calibration. */
void yv_perf_clock_set_rate(uint64_t cycles_per_msec);
uint64_t yv_perf_cycles_per_msec(void);
uint64_t yv_perf_invariant_cpu_freq(void);
/* Nanoseconds since the calibration for a counter value. */
uint64_t yv_perf_cycles_to_ns(uint64_t cycles);
/* Nanoseconds: from the counter when calibrated, else the monotonic clock (0 when that cannot be read). */
uint64_t yv_perf_now_ns(void);

#ifdef __cplusplus
}
#endif
