// Calibration of PerfClock against CLOCK_MONOTONIC and the invariant-counter check of /proc/cpuinfo.
#include "common/perf_clock.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "tarn_log.h"

namespace quarn {
namespace tarn {
namespace common {

namespace {

// Every sample busy-waits for at least kMinSampleNsec, so calibration occupies the first caller of
// Init for at least 256 * 1.28 ms, about 328 ms.
constexpr int kCalibrationSamples = 256;
constexpr int64_t kMinSampleNsec = 1280000;

// Index of the highest set bit; 0 for 0 and 1.
uint32_t FloorLog2(uint64_t v) {
  uint32_t n = 0;
  while (v > 1) {
    v >>= 1;
    ++n;
  }
  return n;
}

// Works on a range that need not end in a NUL byte, which is why it does not use strstr. Null
// means no match.
const char* Find(const char* begin, const char* end, const char* needle) {
  size_t n = strlen(needle);
  const char* it = std::search(begin, end, needle, needle + n);
  return it == end ? nullptr : it;
}

}  // namespace

void PerfClock::InitOnce() {
  if (cycles_per_msec.load(std::memory_order_acquire) == 0) {
    CalibrateCpuClock();
    // The result is judged by the published value, not by the return code: FioNow tests the same
    // value to choose its source.
    if (cycles_per_msec.load(std::memory_order_acquire) == 0) {
      TARN_LOG(common_logger, warning) << "FioNow init failed, FioNow will use MonoNow to get clock!";
    }
  }
  if (invariant_cpu_freq == 0) {
    invariant_cpu_freq = FetchCpuFrequency();
    if (invariant_cpu_freq == 0) {
      TARN_LOG(common_logger, warning) << "BrpcNow init failed, BrpcNow will use MonoNow to get clock!";
    }
  }
}

uint64_t PerfClock::GetClocksPerMsec() {
  struct timespec start, now;
  clock_gettime(CLOCK_MONOTONIC, &start);
  // At both ends the clock is read first and the counter second, so the gap between the two reads
  // enters both differences and largely cancels.
  uint64_t start_ticks = __rdtsc();
  uint64_t end_ticks = start_ticks;
  int64_t elapsed = 0;
  do {
    clock_gettime(CLOCK_MONOTONIC, &now);
    end_ticks = __rdtsc();
    int64_t sec = now.tv_sec - start.tv_sec;
    int64_t nsec = now.tv_nsec - start.tv_nsec;
    // Borrows a second: from 1.9 s to 2.1 s gives sec 1 and nsec -800000000, which become 0 and
    // 200000000.
    if (sec > 0 && nsec < 0) {
      --sec;
      nsec += 1000000000;
    }
    elapsed = sec * 1000000000 + nsec;
    if (elapsed < 0) elapsed = 0;  // the clock went back: not yet elapsed
  } while (elapsed < kMinSampleNsec);
  // Multiplying first keeps the precision: 3072000 ticks in 1280000 ns give 2400000 ticks per
  // millisecond. The loop's exit condition rules out a zero divisor.
  return (end_ticks - start_ticks) * 1000000ULL / static_cast<uint64_t>(elapsed);
}

// `average` must not be zero, since it is a divisor here. For 2400000, max_ticks is 8.64e12,
// max_mult 2135039 and tmp 5124093, so the shift is 22 and the multiplier 1747626.
PerfClock::Params PerfClock::ComputeParams(uint64_t average) {
  Params p;
  uint64_t max_ticks = average * 3600000ULL;  // one hour of ticks
  uint64_t max_mult = UINT64_MAX / max_ticks;
  uint64_t tmp = (max_mult * average) / 1000000ULL;
  // Rounding down to a power of two keeps clock_mult within max_mult, so an hour of ticks times
  // clock_mult still fits in 64 bits.
  p.clock_shift = tmp <= 1 ? 0 : FloorLog2(tmp);
  p.clock_mult = (1000000ULL << p.clock_shift) / average;
  if (max_ticks > 1) {
    // Blocks are a power of two so that CyclesToNsec can split a tick count with a shift and a
    // mask. For 8.64e12 ticks the block is 2^42, and its length in nanoseconds is computed once
    // here.
    p.max_cycles_shift = FloorLog2(max_ticks);
    p.max_cycles_mask = (1ULL << p.max_cycles_shift) - 1;
    p.nsecs_for_max_cycles = (p.clock_mult << p.max_cycles_shift) >> p.clock_shift;
  } else {
    p.max_cycles_shift = 0;
    p.max_cycles_mask = 0;
    p.nsecs_for_max_cycles = p.clock_mult >> p.clock_shift;
  }
  return p;
}

int PerfClock::CalibrateCpuClock() {
  uint64_t samples[kCalibrationSamples];
  double mean = 0;
  double s = 0;
  samples[0] = GetClocksPerMsec();
  for (int i = 0; i < kCalibrationSamples; ++i) {
    samples[i] = GetClocksPerMsec();
    double x = static_cast<double>(samples[i]);
    double delta = x - mean;
    if (delta != 0) {
      mean += delta / (i + 1);
      // Running sum of squared deviations, using the mean before and after the update: samples 10
      // and 14 give 4 * (14 - 12) = 8.
      s += delta * (x - mean);
    }
  }
  if (samples[0] == 0 && samples[kCalibrationSamples - 1] == 0) return 1;
  s = std::sqrt(s / (kCalibrationSamples - 1));

  uint64_t sum = 0;
  uint64_t count = 0;
  for (uint64_t sample : samples) {
    double x = static_cast<double>(sample);
    // The comparison includes equality because identical samples give a deviation of 0 and must
    // still count.
    if (std::max(x, mean) - std::min(x, mean) <= s) {
      ++count;
      sum = static_cast<uint64_t>(static_cast<double>(sum) + x);
    }
  }
  // At least the sample nearest the mean lies within one deviation, so count is never 0 in practice;
  // guard anyway rather than divide by zero.
  if (count == 0) return 1;
  uint64_t average = sum / count;
  // Zero cannot be published, as it means "not calibrated" to FioNow, and ComputeParams would
  // divide by it.
  if (average == 0) return 1;

  Params p = ComputeParams(average);
  clock_mult = p.clock_mult;
  clock_shift = p.clock_shift;
  max_cycles_shift = p.max_cycles_shift;
  max_cycles_mask = p.max_cycles_mask;
  nsecs_for_max_cycles = p.nsecs_for_max_cycles;
  // Calibrated readings count from this moment, so they are not comparable with earlier
  // CLOCK_MONOTONIC readings.
  cycles_start = __rdtsc();
  cycles_per_msec.store(average, std::memory_order_release);
  return 0;
}

int64_t PerfClock::ParseCpuFrequency(const char* buf, size_t len) {
  const char* end = buf + len;
  // Unsigned so that an absurdly long digit run wraps instead of overflowing a signed value.
  uint64_t value = 0;
  const char* mhz = Find(buf, end, "cpu MHz");
  if (mhz != nullptr) {
    const char* p = mhz;
    while (p < end && !(*p >= '0' && *p <= '9') && *p != '\n') ++p;
    int fraction_digits = 0;
    bool seen_dot = false;
    for (; p < end && *p != '\n'; ++p) {
      if (*p >= '0' && *p <= '9') {
        value = value * 10 + static_cast<uint64_t>(*p - '0');
        if (seen_dot) ++fraction_digits;
      } else if (*p == '.') {
        seen_dot = true;
      }
    }
    // Scales MHz to Hz by padding the fraction to six digits: 2394.374 is read as 2394374 with
    // three decimals, then multiplied by 1000.
    for (; fraction_digits < 6; ++fraction_digits) value *= 10;
  }
  const char* flags = Find(buf, end, "flags");
  if (flags == nullptr || Find(flags, end, "constant_tsc") == nullptr ||
      Find(flags, end, "nonstop_tsc") == nullptr) {
    return 0;
  }
  int64_t hz = static_cast<int64_t>(value);
  // A value beyond the signed range turns negative and is reported as no frequency.
  return hz < 0 ? 0 : hz;
}

int64_t PerfClock::FetchCpuFrequency() {
  int fd = open("/proc/cpuinfo", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char buf[4096];
  ssize_t n = read(fd, buf, sizeof(buf));
  close(fd);
  if (n <= 0) return 0;
  // The buffer is not NUL-terminated, so the length goes along.
  return ParseCpuFrequency(buf, static_cast<size_t>(n));
}

}  // namespace common
}  // namespace tarn
}  // namespace quarn
