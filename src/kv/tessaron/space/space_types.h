// Small records shared by the space model and the persistence layer: the space id and one stored
// region as the region map reads it back.
//
// Thread safety: plain values.
#pragma once

#include <cstdint>

namespace quarn {
namespace tarn {
namespace kv {
namespace qz {

// 0 is never a valid space.
using SpaceID = uint32_t;

// One stored region as the region-to-slot map needs it. slot_sn is 0 when the stored record carries
// no slot (records written before spaces existed).
struct RegionSlotInfo {
  int64_t region_sn = 0;
  int32_t slot_sn = 0;
  int64_t region_size = 0;
};

}  // namespace qz
}  // namespace kv
}  // namespace tarn
}  // namespace quarn
