// The simulated chunk master's knobs and the maps it serves.
#include "tests/sim/chunk_master_sim.h"

#include <gtest/gtest.h>

namespace quarn {
namespace tarn {
namespace sim {
namespace {

// KnobsText lists knobs in an order of its own, whatever order they were set in.
// fail=DealAskRequest:1008 names its method rather than giving an index from 5 to 10, and it comes
// out last, apart from fail=5:12208.
TEST(ChunkMasterSimTest, KnobsParseAndShow) {
  ChunkMasterSim sim("127.0.0.2", {});
  EXPECT_EQ(sim.name(), "127.0.0.2:9210");
  for (const char* good : {"leader=false", "fail=5:12208", "delay=20", "map_version=3:9", "malformed=3:shard",
                           "fail=DealAskRequest:1008"}) {
    EXPECT_TRUE(sim.SetKnob(good).Ok()) << good;
  }
  EXPECT_EQ(sim.KnobsText(),
            "delay=20 fail=5:12208 leader=false malformed=3:shard map_version=3:9 fail=DealAskRequest:1008");
  for (const char* bad : {"leader=maybe", "fail=4:1", "fail=11:1", "fail=5:x", "delay=-1", "delay=600000",
                          "map_version=256:1", "map_version=3", "malformed=3:other", "nonsense=1"}) {
    EXPECT_FALSE(sim.SetKnob(bad).Ok()) << bad;
  }
  EXPECT_TRUE(sim.SetKnob("fail=5:0").Ok());
  EXPECT_TRUE(sim.SetKnob("clear").Ok());
  EXPECT_EQ(sim.KnobsText(), "");
}

TEST(ChunkMasterSimTest, MapLayout) {
  ChunkMasterSim::Pool pool;
  pool.id = 3;
  pool.pg_count = 2;
  pool.levels = {{4, 2}, {1, 2}};
  pool.vdisks = {"a:1", "b:1", "c:1", "d:1", "e:1"};
  const ::store::ChunkDistributionMapResponse map = ChunkMasterSim::BuildMap(pool, 7);
  EXPECT_EQ(map.cdmap().cdmap_ver(), 7u);
  ASSERT_EQ(map.cdmap().pgs_set().pgs_size(), 2);
  const ::store::ChunkProtectGroup& pg = map.cdmap().pgs_set().pgs(1);
  // The id holds the pool in its top byte and the PG index below it: pool 3 and index 1 give
  // 0x03000001.
  EXPECT_EQ(pg.pg_id(), 0x03000001u);
  // The positions are the product over the levels: (4 + 2) * (1 + 2) = 18.
  ASSERT_EQ(pg.init_set_size(), 18);
  EXPECT_EQ(pg.auth_set_size(), 18);
  // PG 0 took the first 18 turns of the round robin, so PG 1 starts at 18 % 5 = 3, which is vdisk
  // 4 as ids start at 1.
  EXPECT_EQ(pg.init_set(0).vdisk_id(), 18u % 5 + 1);
  EXPECT_EQ(map.cdmap().vdisks_set().vdisks_set_size(), 5);
}

}  // namespace
}  // namespace sim
}  // namespace tarn
}  // namespace quarn
