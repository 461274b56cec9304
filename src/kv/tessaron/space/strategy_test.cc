// Capacities from the chunk client's answer (one pool per topology counts) and the choice of a space
// for new regions: greatest capacity per stored byte, latest on ties, then most available capacity,
// earliest on ties.
#include "kv/tessaron/space/strategy.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kv/tessaron/space/space_cap.h"

namespace quarn {
namespace tarn {
namespace kv {
namespace qz {
namespace {

// Pool id, available, total, topology id.
using PoolCap = store::cc::PoolCapacityInfo;

TEST(StoreCapToSpaceCapTest, OnePoolPerTopologyCounts) {
  store::cc::CapicityInfo info;
  info.available_cluster_capacity = 1000;
  info.total_cluster_capacity = 5000;
  info.pool_cap_infos = {PoolCap{1, 40, 100, 7}, PoolCap{2, 40, 100, 7}, PoolCap{3, 20, 50, 9}};
  const SpaceCap cap = StoreCapToSpaceCap(&info);
  EXPECT_EQ(cap.total_capacity, 150);
  EXPECT_EQ(cap.available_capacity, 60);
  EXPECT_EQ(cap.pools.size(), 3u);
  EXPECT_EQ(cap.pools.at(3).total_capacity, 50);
  EXPECT_EQ(cap.cluster_available_capacity, 1000);
  EXPECT_EQ(cap.cluster_total_capacity, 5000);

  // The pool listed first speaks for its topology.
  info.pool_cap_infos = {PoolCap{4, 10, 300, 7}, PoolCap{1, 40, 100, 7}};
  EXPECT_EQ(StoreCapToSpaceCap(&info).total_capacity, 300);
}

SpaceUsage Usage(SpaceID id, int64_t total, int64_t available, int64_t region_size) {
  SpaceUsage usage;
  usage.space_id = id;
  usage.cap.total_capacity = total;
  usage.cap.available_capacity = available;
  usage.total_region_size = region_size;
  return usage;
}

TEST(SelectSpaceTest, ChoicesFromTheirLists) {
  const SpaceUsage a = Usage(1, 1000, 600, 100);
  const SpaceUsage b = Usage(2, 500, 450, 50);
  const SpaceUsage c = Usage(3, 800, 700, 200);
  struct Case {
    std::string name;
    std::vector<SpaceUsage> usages;
    int result;
    SpaceID chosen;
  };
  const std::vector<Case> cases = {
      {"equal quotients: the later wins", {a, b, c}, 0, 2},
      {"the same list reordered", {b, a, c}, 0, 1},
      {"no total capacity: most available",
       {Usage(1, 0, 600, 100), Usage(2, 0, 450, 50), Usage(3, 0, 700, 200)},
       0,
       3},
      {"nothing available", {Usage(1, 0, 0, 100), Usage(2, 0, 0, 50)}, -13244, 0},
      {"a single space whatever its figures", {Usage(9, 0, 0, 0)}, 0, 9},
      {"no regions: measured against 2^30", {Usage(1, 2147483648, 0, 0), Usage(2, 1073741823, 900, 0)}, 0, 1},
      {"capacity below the stored size: most available", {Usage(1, 10, 5, 100), Usage(2, 10, 6, 100)}, 0, 2},
      {"equal availability: the earlier wins", {Usage(1, 0, 6, 1), Usage(2, 0, 6, 1)}, 0, 1},
      {"negative figures never win", {Usage(1, -5, -5, 1), Usage(2, 0, 1, 1)}, 0, 2},
      {"empty list", {}, -13244, 0},
  };
  for (const Case& c : cases) {
    size_t index = 99;
    EXPECT_EQ(SelectSpace_BalancedRegionSizeMaxAvail(c.usages, &index), c.result) << c.name;
    if (c.result == 0) {
      ASSERT_LT(index, c.usages.size()) << c.name;
      EXPECT_EQ(c.usages[index].space_id, c.chosen) << c.name;
    } else {
      EXPECT_EQ(index, 99u) << c.name;
    }
  }
}

}  // namespace
}  // namespace qz
}  // namespace kv
}  // namespace tarn
}  // namespace quarn
