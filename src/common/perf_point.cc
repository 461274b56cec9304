// Bin arithmetic, percentiles and the slowest-percent test of PerfPoint.
#include "common/perf_point.h"

#include <cstring>

namespace quarn {
namespace tarn {
namespace common {

namespace {
constexpr uint32_t kDirectBins = 0x4000;  // values below this have a bin each
constexpr uint32_t kBinBits = 13;
constexpr uint64_t kBinMask = (1u << kBinBits) - 1;
}  // namespace

uint32_t PerfPoint::PlatVal2Idx(uint64_t value) {
  // __builtin_clzll is undefined for 0.
  if (value == 0) return 0;
  uint32_t m = 63 - static_cast<uint32_t>(__builtin_clzll(value));
  if (m <= kBinBits) return static_cast<uint32_t>(value);
  // For 20000, m is 14: group 2 starts at bin 16384, and (20000 >> 1) & 8191 adds 1808, giving
  // 18192.
  uint64_t index = (static_cast<uint64_t>(m - 12) << kBinBits) + ((value >> (m - kBinBits)) & kBinMask);
  return index > kLastBin ? kLastBin : static_cast<uint32_t>(index);
}

uint64_t PerfPoint::PlatIdx2Val(uint32_t index) {
  if (index < kDirectBins) return index;
  // Inverts PlatVal2Idx: bin 18192 has e = 1, base 16384 and k = 1808, so the midpoint is 16384 +
  // 1808.5 * 2 = 20001.
  uint32_t e = (index >> kBinBits) - 1;
  uint64_t base = 1ULL << (e + kBinBits);
  uint64_t k = index & kBinMask;
  return static_cast<uint64_t>(static_cast<double>(base) + (static_cast<double>(k) + 0.5) *
                                                               static_cast<double>(1ULL << e));
}

void PerfPoint::Reset() {
  // Clamped because more samples may have been recorded than operations opened; the unsigned
  // difference would wrap.
  issued = issued >= count ? issued - count : 0;
  count = 0;
  sum = 0;
  max = 0;
  memset(bins, 0, sizeof(bins));
}

bool PerfPoint::IsP99(uint64_t value) const {
  if (count <= 255) return false;
  const double threshold = static_cast<double>(count) * 0.01;
  uint64_t total = 0;
  uint32_t index = kLastBin;
  // Adds bins from the slowest down until they hold one percent of the samples; the bin reached
  // there is the limit.
  for (; index >= 1; --index) {
    total += bins[index];
    if (static_cast<double>(total) >= threshold) break;
  }
  return PlatIdx2Val(index) <= value;
}

// One pass serves all five percentiles because PERCENT_LIST ascends: `running` and `next` carry
// over. `next` is the first bin not yet added, so next - 1 is the bin that reached the target.
void PerfPoint::CalcPercent(uint64_t out[5]) const {
  uint64_t running = bins[0];
  uint32_t next = 1;
  for (int i = 0; i < 5; ++i) {
    const double target = PERCENT_LIST[i] / 10000 * static_cast<double>(count);
    while (static_cast<double>(running) < target && next <= kLastBin) running += bins[next++];
    out[i] = PlatIdx2Val(next - 1);
    // With the table used up no later target can move further, so the rest repeat this result.
    if (next > kLastBin) {
      for (int j = i + 1; j < 5; ++j) out[j] = out[i];
      return;
    }
  }
}

void PerfPoint::GetPerfStat(PerfStat& stat) const {
  stat.avg = count == 0 ? 0 : sum / count;
  stat.issued = issued;
  stat.count = count;
  stat.max = max;
  CalcPercent(stat.percentiles);
}

}  // namespace common
}  // namespace tarn
}  // namespace quarn
