// The public records of the chunk client: a pool's description and the capacities of the cluster and
// its pools, as the chunk master reports them.
//
// Thread safety: plain values.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace quarn {
namespace tarn {
namespace store {
namespace cc {

struct PoolInfo {
  uint32_t pool_id = 0;
  uint64_t pool_ver = 0;
  std::string pool_name;
  // Service level, the values of store::PoolSLAType: 1 capacity, 2 efficiency, 3 perform,
  // 4 high-perform, 5 extreme high-perform.
  uint32_t pool_type = 1;
  uint32_t chunk_size = 0;
  uint32_t available_capacity = 0;
  uint32_t total_capacity = 0;
  uint32_t topo_id = 0;
};

struct PoolCapacityInfo {
  uint32_t pool_id = 0;
  uint64_t available_capacity = 0;
  uint64_t total_capacity = 0;
  uint32_t topo_id = 0;
};

struct CapicityInfo {
  uint64_t available_cluster_capacity = 0;
  uint64_t total_cluster_capacity = 0;
  std::vector<PoolCapacityInfo> pool_cap_infos;  // one per pool the master reported, in its order
};

}  // namespace cc
}  // namespace store
}  // namespace tarn
}  // namespace quarn
