// The placement strategies that choose the space for a batch of new regions from the usage list of
// every space (SpaceMgr::SelectSpaceForNewRegions gathers it). Both return 0 with the chosen position
// in *index, or -13244 ("no space available") leaving *index untouched; the list order decides ties.
//
// Thread safety: pure functions over the caller's list (apart from log records).
#pragma once

#include <cstddef>
#include <vector>

#include "kv/tessaron/space/space_cap.h"

namespace quarn {
namespace tarn {
namespace kv {
namespace qz {

// The space with the greatest total capacity per stored region byte (a space without regions counts
// as holding 2^30 bytes); among equal quotients the one latest in the list. A single space is chosen
// whatever its figures. When no space has a positive quotient: SelectSpace_MaxAvail.
int SelectSpace_BalancedRegionSizeMaxAvail(const std::vector<SpaceUsage>& usages, size_t* index);
// The space with the most available capacity (above 0); among equal ones the earliest in the list.
int SelectSpace_MaxAvail(const std::vector<SpaceUsage>& usages, size_t* index);

}  // namespace qz
}  // namespace kv
}  // namespace tarn
}  // namespace quarn
