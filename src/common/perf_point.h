// PerfPoint: a latency histogram with a fixed logarithmic bin layout, from which the average, the
// maximum and five percentiles are read; PerfStat: that summary.
//
// Bins: values 0..16383 have one bin each; a value whose highest set bit is m (14..33) falls in group
// m - 12, which splits [2^m, 2^(m+1)) into 8192 bins, so a bin is at most 1/8192 of its lower edge
// wide. Values of 2^34 and more share the last bin, kLastBin.
//
// Recording is left to the owner, inline: sum += v; ++count; max = v when larger; ++bins[PlatVal2Idx(v)].
//
// Thread safety: one writer, the owner's thread, records with plain arithmetic (no lock, no atomic).
// A reader on another thread may see count already raised while the bin is not; the percentile scan
// never leaves the table, so such a read is merely slightly stale. A point is 704 KiB: keep it in a
// container, not on a small stack.
#pragma once

#include <cstdint>

namespace quarn {
namespace tarn {
namespace common {

struct PerfStat {
  uint64_t avg = 0;
  uint64_t issued = 0;
  uint64_t count = 0;
  uint64_t max = 0;
  uint64_t percentiles[5] = {0, 0, 0, 0, 0};  // in the order of PerfPoint::PERCENT_LIST
};

struct PerfPoint {
  static constexpr uint32_t kBinCount = 0x2C000;
  static constexpr uint32_t kLastBin = kBinCount - 1;
  // In hundredths of a percent: p50, p90, p99, p99.9, p99.99.
  static constexpr double PERCENT_LIST[5] = {5000, 9000, 9900, 9990, 9999};

  static uint32_t PlatVal2Idx(uint64_t value);
  // The midpoint of the bin (the value itself below 16384).
  static uint64_t PlatIdx2Val(uint32_t index);

  // Starts a new interval; operations still in flight (issued - count) stay counted.
  void Reset();
  // True when `value` lies in the slowest one percent; false below 256 samples.
  bool IsP99(uint64_t value) const;
  void CalcPercent(uint64_t out[5]) const;
  void GetPerfStat(PerfStat& stat) const;

  uint64_t issued = 0;  // operations started; the owner adds 1 when one begins
  uint64_t count = 0;   // samples recorded (operations completed)
  uint64_t sum = 0;
  uint64_t max = 0;
  uint32_t bins[kBinCount] = {};
};

}  // namespace common
}  // namespace tarn
}  // namespace quarn
