// Builders of chunk-master map responses; see chunk_distribution_map_testutil.h.
#include "store/chunk_distribution/chunk_distribution_map_testutil.h"

namespace quarn {
namespace tarn {
namespace store {
namespace testutil {

::store::ChunkDistributionMapResponse MakeMap(uint32_t pool_id, uint64_t cdmap_ver, uint32_t pg_cnt,
                                              const std::vector<LevelShape>& levels, uint32_t shards) {
  ::store::ChunkDistributionMapResponse response;
  ::store::ChunkDistributionMap* map = response.mutable_cdmap();
  map->set_cdmap_ver(cdmap_ver);
  ::store::PoolInfo* pool = map->mutable_pool();
  pool->set_pool_id(pool_id);
  pool->set_pool_ver(1);
  pool->set_chunk_size(64u << 20);
  pool->set_total_pg_cnt(pg_cnt);
  pool->set_avail_pg_cnt(pg_cnt);
  ::store::PoolProtectInfo* scheme = pool->add_protect_table();
  for (const LevelShape& shape : levels) {
    ::store::ProtectLevelInfo* level = scheme->add_protect_level();
    // The size already counts the level just added, so levels are numbered from 0 in the order of
    // `levels`.
    level->set_level(static_cast<uint32_t>(scheme->protect_level_size() - 1));
    // A shape without parity is plain replication: {3, 0} becomes REP with three copies, {4, 2}
    // becomes EC with six shards.
    level->set_protect_policy(shape.parity == 0 ? ::store::PROTECT_POLICY_REP : ::store::PROTECT_POLICY_EC);
    level->set_data_shard_cnt(shape.data);
    level->set_parity_shard_cnt(shape.parity);
  }
  for (uint32_t pg = 0; pg < pg_cnt; ++pg) {
    ::store::ChunkProtectGroup* group = map->mutable_pgs_set()->add_pgs();
    // The shift binds before the OR, so the pool id sits above the low 24 bits: pool 3, PG 5 gives
    // 50331648 + 5 = 50331653. This holds while pg stays below 2^24.
    group->set_pg_id(pool_id << 24 | pg);
    group->set_pg_status(::store::PG_STATUS_ACTIVE);
    for (uint32_t i = 0; i < shards; ++i) {
      // Numbering starts at 1 and no two PGs share a vdisk: with three shards, PG 0 gets 1 to 3
      // and PG 1 gets 4 to 6.
      const uint32_t vdisk = pg * shards + i + 1;
      ::store::ShardInfo* shard = group->add_init_set();
      shard->set_vdisk_id(vdisk);
      shard->set_shard_idx(i);
      shard->set_shard_gen(1);
      // The authoritative set carries just the shard index; the vdisk and generation are in the
      // init set entry with the same index.
      group->add_auth_set()->set_shard_idx(i);
      ::store::VDiskInfo* info = map->mutable_vdisks_set()->add_vdisks_set();
      info->set_vdisk_id(vdisk);
      info->set_session_id(vdisk);
      info->set_io_address("10.0." + std::to_string(vdisk / 256) + "." + std::to_string(vdisk % 256) + ":9100");
    }
  }
  return response;
}

}  // namespace testutil
}  // namespace store
}  // namespace tarn
}  // namespace quarn
