// Builders of chunk-master map responses for the distribution map's tests and benchmark.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "chunk_distribution_map.pb.h"

namespace quarn {
namespace tarn {
namespace store {
namespace testutil {

struct LevelShape {
  uint32_t data = 0;
  uint32_t parity = 0;
};

// A map of `pool_id` with `pg_cnt` PGs (all available), one scheme of the given levels, every PG
// ACTIVE with `shards` shards on vdisks pg * shards + i + 1 (all authoritative), and those vdisks at
// "10.0.<vdisk / 256>.<vdisk % 256>:9100".
::store::ChunkDistributionMapResponse MakeMap(uint32_t pool_id, uint64_t cdmap_ver, uint32_t pg_cnt,
                                              const std::vector<LevelShape>& levels, uint32_t shards);

}  // namespace testutil
}  // namespace store
}  // namespace tarn
}  // namespace quarn
