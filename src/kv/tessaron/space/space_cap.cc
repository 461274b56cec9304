// Capacities of spaces; see space_cap.h.
#include "kv/tessaron/space/space_cap.h"

#include "common/assertion.h"

namespace quarn {
namespace tarn {
namespace kv {
namespace qz {

// Turns the chunk client's capacity answer into a SpaceCap in two passes: the first fills the
// per-pool map and picks one pool per topology, the second sums the picked pools. Cluster figures
// are copied as given, not derived from the pools.
SpaceCap StoreCapToSpaceCap(const store::cc::CapicityInfo* store_cap) {
  TARN_ASSERT(store_cap);
  SpaceCap cap;
  std::map<uint32_t, const store::cc::PoolCapacityInfo*> topologies;
  for (const store::cc::PoolCapacityInfo& pool : store_cap->pool_cap_infos) {
    cap.pools[static_cast<int>(pool.pool_id)] =
        Capacity{static_cast<int64_t>(pool.total_capacity), static_cast<int64_t>(pool.available_capacity)};
    // emplace keeps the entry already there. Two pools of 100 on topology 5 and one of 50 on
    // topology 6 sum to 150, not 250.
    topologies.emplace(pool.topo_id, &pool);
  }
  for (const auto& entry : topologies) {
    cap.total_capacity += static_cast<int64_t>(entry.second->total_capacity);
    cap.available_capacity += static_cast<int64_t>(entry.second->available_capacity);
  }
  cap.cluster_available_capacity = static_cast<int64_t>(store_cap->available_cluster_capacity);
  cap.cluster_total_capacity = static_cast<int64_t>(store_cap->total_cluster_capacity);
  return cap;
}

}  // namespace qz
}  // namespace kv
}  // namespace tarn
}  // namespace quarn
