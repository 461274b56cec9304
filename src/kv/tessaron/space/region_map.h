// RegionMap: one space's placement of regions on slots, in memory: for each region serial number the
// slot it was given and its size, and for each slot of the space the regions it holds. It also places
// new regions: a batch goes, in random order, over the slots that are up, least loaded first.
//
// The durable record of a region is the region service's record under "/tarn/qz/regions/"; the map is
// rebuilt from those records on every change to leader and writes nothing itself.
//
// Thread safety: every operation may be called from any thread. Lookups take the lock shared, changes
// exclusive. AssginSlotToRegion holds upgradable ownership while it copies and sorts the slot table
// (readers go on, no other placement can start) and exclusive ownership while it places the batch, so
// two placements in one space never interleave.
#pragma once

#include <boost/thread/shared_mutex.hpp>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/error.h"
#include "kv/tessaron/space/space_types.h"

namespace quarn {
namespace tarn {
namespace kv {
namespace qz {

// One region of a batch being created; the region service fills it, AssginSlotToRegion writes slot_sn.
struct RegionInfo {
  std::string region_id;
  int64_t region_sn = 0;
  int64_t region_size = 0;
  int64_t object_size = 0;
  int64_t region_version = 0;
  int32_t reserved = 0;  // not used by the space model
  int32_t slot_sn = 0;
};

struct RegionMeta {
  int32_t slot_sn = 0;
  int64_t region_size = 0;
};

class RegionMap {
 public:
  explicit RegionMap(SpaceID space_id) : space_id_(space_id) {}
  RegionMap(const RegionMap&) = delete;
  RegionMap& operator=(const RegionMap&) = delete;

  // Whether the region table holds the first sn of the list (false for an empty list).
  bool InRegionMap(const std::vector<int64_t>& region_sns) const;
  // Writes the region's slot into *slot when given; false (nothing written) for an unknown sn.
  bool QueryRegionSlot(int64_t region_sn, int32_t* slot) const;
  // Every listed slot ends with an empty region set (added when absent); the region table stays.
  void AddRegionMapSlots(const std::set<int32_t>& slots);
  // Adds every slot of first..last that is absent; present slots keep their regions.
  void AddRegionMapSlots(int32_t first, int32_t last);
  // Whether the slot holds regions; an absent slot is added empty (and the answer is false).
  bool SlotContainRegions(int32_t slot);
  // Removes the listed slots that hold no region; a slot that still holds regions stays (warning).
  void DeleteRegionMapSlots(const std::set<int32_t>& slots);
  // Replaces the region table with the records (a later record of an sn wins) and adds each sn to its
  // slot's set. The slot sets are not emptied first.
  void RestoreRegionMap(const std::vector<RegionSlotInfo>& records);
  // Number of regions; their total size goes to *total_region_size (required).
  uint32_t CountRegion(int64_t* total_region_size) const;
  // Replaces *regions (required) with every region sn.
  void ListRegions(std::set<int64_t>* regions) const;
  // Removes the known sns from both tables.
  void DeleteRegions(const std::vector<int64_t>& region_sns);
  // Places the batch: shuffles `region_infos` (required), then deals it over the slots sorted by load
  // (fewest regions first), skipping the slots of `down_slots`, and records it in both tables. A sn
  // already in the region table keeps its entry there but joins its new slot's set. 13257 "space all
  // slots down" when no slot of the table is up (every slot down, or no slot at all); nothing changes
  // then.
  common::Error AssginSlotToRegion(const std::vector<int32_t>& down_slots,
                                   std::vector<RegionInfo>* region_infos);

  int64_t map_version() const;

 private:
  const SpaceID space_id_;

  mutable boost::shared_mutex mutex_;
  // Protected by mutex_.
  int64_t map_version_ = 0;  // +1 per placed or removed region; only logged
  std::unordered_map<int64_t, RegionMeta> region_meta_map_;
  // The sum of region_size over region_meta_map_, kept with every change: CountRegion answers every
  // region creation's choice of space, and a walk of the map made that cost grow with the regions.
  int64_t total_region_size_ = 0;
  std::map<int32_t, std::unordered_set<int64_t>> slot_region_map_;
};

}  // namespace qz
}  // namespace kv
}  // namespace tarn
}  // namespace quarn
