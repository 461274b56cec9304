// PerfClock: the process's cheap nanosecond clock for latency measurement.
//
// After a one-time calibration the x86 time-stamp counter is converted to nanoseconds with integer
// multiplications and shifts, so a reading costs no system call. Until calibration has succeeded (and
// forever when it fails) readings come from CLOCK_MONOTONIC. Only differences of two readings taken
// on the same side of calibration, or deadlines on the same clock, are meaningful.
//
// Thread safety: Init() may be called from any number of threads; the first call calibrates and the
// others wait for it. FioNow() may run on any thread at any time, also while another thread
// calibrates: calibration publishes every parameter before cycles_per_msec (release), and FioNow reads
// cycles_per_msec (acquire) before the rest.
#pragma once

#include <time.h>
#include <x86intrin.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

namespace quarn {
namespace tarn {
namespace common {

class PerfClock {
 public:
  PerfClock() = delete;

  // Conversion parameters derived from one calibrated ticks-per-millisecond figure.
  struct Params {
    uint64_t clock_mult = 0;
    uint32_t clock_shift = 0;
    uint32_t max_cycles_shift = 0;
    uint64_t max_cycles_mask = 0;
    uint64_t nsecs_for_max_cycles = 0;
  };

  // Calibrates once per process; later calls return at once (or wait for the first one to finish).
  static void Init() {
    static std::once_flag s_once;
    std::call_once(s_once, &PerfClock::InitOnce);
  }

  // Nanoseconds; never blocks, never fails.
  static uint64_t FioNow() {
    if (cycles_per_msec.load(std::memory_order_acquire) == 0) {
      struct timespec ts;
      clock_gettime(CLOCK_MONOTONIC, &ts);
      return static_cast<uint64_t>(ts.tv_sec) * 1000000000ULL + static_cast<uint64_t>(ts.tv_nsec);
    }
    return CyclesToNsec(__rdtsc() - cycles_start, max_cycles_shift, nsecs_for_max_cycles, max_cycles_mask,
                        clock_mult, clock_shift);
  }

  // One sample of counter ticks per millisecond, measured against CLOCK_MONOTONIC over >= 1.28 ms.
  static uint64_t GetClocksPerMsec();
  // 0 when calibrated, 1 when the counter reads zero (nothing changed then).
  static int CalibrateCpuClock();
  // Invariant counter frequency in Hz from /proc/cpuinfo; 0 when none is found or the counter is not
  // invariant.
  static int64_t FetchCpuFrequency();

  // The parameters for a counter of `cycles_per_msec` ticks per millisecond.
  static Params ComputeParams(uint64_t cycles_per_msec);
  // FetchCpuFrequency's reading of the first bytes of /proc/cpuinfo.
  static int64_t ParseCpuFrequency(const char* buf, size_t len);

  // Splitting t keeps the masked product below 2^64: the masked part is at most one hour of ticks and
  // clock_mult is bounded accordingly by ComputeParams.
  static uint64_t CyclesToNsec(uint64_t t, uint32_t max_shift, uint64_t nsecs_for_max, uint64_t max_mask,
                               uint64_t mult, uint32_t shift) {
    return (t >> max_shift) * nsecs_for_max + (((t & max_mask) * mult) >> shift);
  }

  // Process-wide parameters, zero before Init(). Written once by calibration; cycles_per_msec last.
  static inline std::atomic<uint64_t> cycles_per_msec{0};
  static inline uint64_t cycles_start = 0;
  static inline uint64_t clock_mult = 0;
  static inline uint32_t clock_shift = 0;
  static inline uint32_t max_cycles_shift = 0;
  static inline uint64_t max_cycles_mask = 0;
  static inline uint64_t nsecs_for_max_cycles = 0;
  static inline int64_t invariant_cpu_freq = 0;

 private:
  static void InitOnce();
};

}  // namespace common
}  // namespace tarn
}  // namespace quarn
