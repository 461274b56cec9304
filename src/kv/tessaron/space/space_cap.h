// The capacities the space model reports and places regions by: Capacity (one pool), SpaceCap (a
// space or the whole cluster), SpaceUsage (one space's capacity with its region count and size), and
// StoreCapToSpaceCap, which turns the chunk client's capacity answer into a SpaceCap. The space model
// never stores or caches capacities; units are those of the chunk store's answer.
//
// Thread safety: plain values and a pure function.
#pragma once

#include <cstdint>
#include <map>

#include "kv/tessaron/space/space_types.h"
#include "store/client/chunkclient/libchunkclient.h"

namespace quarn {
namespace tarn {
namespace kv {
namespace qz {

struct Capacity {
  int64_t total_capacity = 0;
  int64_t available_capacity = 0;
};

struct SpaceCap {
  // Sums over the answer's topologies, one pool (the first listed) per topology: the pools of one
  // topology report the capacity of the same chunk servers.
  int64_t total_capacity = 0;
  int64_t available_capacity = 0;
  int64_t cluster_available_capacity = 0;
  int64_t cluster_total_capacity = 0;
  std::map<int, Capacity> pools;
};

struct SpaceUsage {
  SpaceID space_id = 0;
  SpaceCap cap;
  uint32_t total_region_count = 0;
  int64_t total_region_size = 0;
};

// A later entry of the same pool replaces the earlier one in `pools`; the first entry of each topology
// counts for the sums. `store_cap` must not be null.
SpaceCap StoreCapToSpaceCap(const store::cc::CapicityInfo* store_cap);

}  // namespace qz
}  // namespace kv
}  // namespace tarn
}  // namespace quarn
