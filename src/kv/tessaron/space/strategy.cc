// Space selection for new regions; see strategy.h.
#include "kv/tessaron/space/strategy.h"

#include <cstdint>
#include <map>

#include "common/assertion.h"
#include "common/error.h"
#include "tarn_log.h"

namespace quarn {
namespace tarn {
namespace kv {
namespace qz {

namespace {

// What a space that holds no region is measured against, so that an empty space competes by its
// capacity instead of dividing by zero.
constexpr int64_t kEmptySpaceRegionSize = int64_t{1} << 30;

constexpr int kNoSpaceAvailable = -error::kQzNoSpaceAvailable;

}  // namespace

int SelectSpace_BalancedRegionSizeMaxAvail(const std::vector<SpaceUsage>& usages, size_t* index) {
  TARN_ASSERT(index);
  if (usages.empty()) {
    TARN_LOG(qz_logger, info) << "No available space";
    return kNoSpaceAvailable;
  }
  if (usages.size() == 1) {
    *index = 0;
    return 0;
  }
  // Equal quotients keep their insertion order, so the last entry is the latest in the list.
  std::multimap<int64_t, size_t> by_quotient;
  for (size_t i = 0; i < usages.size(); ++i) {
    const SpaceUsage& usage = usages[i];
    if (usage.cap.total_capacity <= 0) continue;
    const int64_t divisor = usage.total_region_size <= 0 ? kEmptySpaceRegionSize : usage.total_region_size;
    const int64_t quotient = usage.cap.total_capacity / divisor;
    if (quotient == 0) continue;
    by_quotient.emplace(quotient, i);
  }
  if (by_quotient.empty()) return SelectSpace_MaxAvail(usages, index);
  *index = by_quotient.rbegin()->second;
  return 0;
}

int SelectSpace_MaxAvail(const std::vector<SpaceUsage>& usages, size_t* index) {
  TARN_ASSERT(index);
  int64_t most = 0;
  for (size_t i = 0; i < usages.size(); ++i) {
    if (usages[i].cap.available_capacity > most) {
      *index = i;
      most = usages[i].cap.available_capacity;
    }
  }
  TARN_LOG(qz_logger, info) << "max_available:" << most;
  return most < 1 ? kNoSpaceAvailable : 0;
}

}  // namespace qz
}  // namespace kv
}  // namespace tarn
}  // namespace quarn
