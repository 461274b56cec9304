// The chunk distribution map: the chunk-to-PG rule, permissions per PG status, shard and address
// queries, protection levels, the update's rules for hostile maps, and the text dump.
#include "store/chunk_distribution/chunk_distribution_map.h"

#include <gtest/gtest.h>

#include <random>
#include <sstream>

#include "common/error.h"
#include "common/log/log_capture_testutil.h"
#include "store/chunk_distribution/chunk_distribution_map_testutil.h"

namespace quarn {
namespace tarn {
namespace store {
namespace {

using testutil::MakeMap;

// Feeds hand-built protobuf maps to a ChunkDistributionMap through NotifyCDMapChanged and then
// checks what its queries, warnings and text dump say. MakeMap supplies a consistent map, which a
// test bends in the one or two places it cares about before handing it over. A map goes in per
// pool, while the vdisk table filled along the way answers across pools. Init comes before the
// first update, and gtest builds a new fixture per test, so no pool or vdisk leaks from one test
// to the next.
class CdmapTest : public ::testing::Test {
 protected:
  // The ASSERT is fatal, so gtest skips the test body when Init returns false, rather than running
  // queries on a map that did not start.
  void SetUp() override { ASSERT_TRUE(map_.Init()); }
  ChunkDistributionMap map_;
};

TEST_F(CdmapTest, ChunkToPg) {
  map_.NotifyCDMapChanged(MakeMap(3, 9, 1024, {{1, 0}}, 1));
  EXPECT_EQ(map_.GetCDMapVer(3), 9u);
  // The top byte of a chunk id is its pool and the low bits pick the group: 0x1234 modulo 1024 is
  // 0x234, and pool 3 goes back into the top byte, giving 0x03000234.
  EXPECT_EQ(map_.GetPGIdByChunkId(0x0300000000001234ULL), 0x03000234u);
  EXPECT_EQ(map_.GetPGIdByChunkId(0x03000000000003FFULL), 0x030003FFu);
  // 0x3FF was the last of the 1024 groups, so 0x400 wraps around to index 0.
  EXPECT_EQ(map_.GetPGIdByChunkId(0x0300000000000400ULL), 0x03000000u);
  EXPECT_EQ(map_.GetPGIdByChunkId(0x0400000000001234ULL), 0u);  // pool 4 has no map
  EXPECT_EQ(map_.GetCDMapVerByChunkId(0x0300000000001234ULL), 9u);
  EXPECT_EQ(map_.GetChunkSizeByPoolId(3), 64u << 20);

  // A map with no groups at all: pg_cnt 0 answers PG id 0 and nothing is held.
  ::store::ChunkDistributionMapResponse empty;
  empty.mutable_cdmap()->set_cdmap_ver(2);
  empty.mutable_cdmap()->mutable_pool()->set_pool_id(5);
  map_.NotifyCDMapChanged(empty);
  // The empty map is still accepted: its version is recorded although no chunk of the pool can be
  // served.
  EXPECT_EQ(map_.GetCDMapVer(5), 2u);
  EXPECT_EQ(map_.GetPGIdByChunkId(0x0500000000000007ULL), 0u);
  EXPECT_FALSE(map_.CanChunkBeReaded(0x0500000000000007ULL));
  EXPECT_EQ(map_.GetShardCntByPGId(0x05000001), 0u);

  // PG id 0 also means "no PG": a chunk of an unmapped pool never borrows PG 0 of pool 0.
  map_.NotifyCDMapChanged(MakeMap(0, 1, 4, {{1, 0}}, 1));
  // Pool 4 has no map and pool 5 has one without groups. Both answer PG id 0, which is also the
  // real id of group 0 in pool 0, so a query that looked at the PG id alone would return that
  // group's shards here.
  for (uint64_t chunk : {0x0400000000000000ULL, 0x0500000000000000ULL}) {
    EXPECT_FALSE(map_.CanChunkBeWriten(chunk));
    EXPECT_FALSE(map_.CanChunkBeReaded(chunk));
    EXPECT_FALSE(map_.CanChunkBeDelete(chunk));
    std::vector<ShardInfoS>* shards = nullptr;
    EXPECT_EQ(map_.GetAddrsByChunkId(chunk, &shards), 0u);
    EXPECT_EQ(map_.GetShardCntByChunkId(chunk), 0u);
  }
  // Chunk 4 of pool 0 maps to 4 modulo 4 = 0, the genuine PG 0. It must stay writable, so refusing
  // PG id 0 outright would be too blunt a guard.
  EXPECT_TRUE(map_.CanChunkBeWriten(0x0000000000000004ULL));
}

TEST_F(CdmapTest, PermissionsPerPgStatus) {
  // One row per status, with the three permissions expected. UNCERTAIN appears twice because the
  // pool's flag changes its read answer; it opens reads and leaves write and delete refused.
  struct Case {
    ::store::ChunkProtectGroupStatus status;
    uint32_t uncertain_read_flag;
    bool write, read, remove;
  };
  const Case cases[] = {
      {::store::PG_STATUS_ACTIVE, 0, true, true, true},
      {::store::PG_STATUS_DEGRADE, 0, false, true, true},
      {::store::PG_STATUS_UNCERTAIN, 0, false, false, false},
      {::store::PG_STATUS_UNCERTAIN, 1, false, true, false},
      {::store::PG_STATUS_RECONSTRUCTION, 0, false, true, false},
      {::store::PG_STATUS_INVALID, 0, false, true, true},
  };
  for (const Case& c : cases) {
    ::store::ChunkDistributionMapResponse response = MakeMap(1, 1, 4, {{2, 0}}, 2);
    response.mutable_cdmap()->mutable_pool()->set_uncertain_read_flag(c.uncertain_read_flag);
    response.mutable_cdmap()->mutable_pgs_set()->mutable_pgs(1)->set_pg_status(c.status);
    // Every row sends version 1 again to the same pool, so the loop depends on a map being applied
    // even when its version equals the one already held.
    map_.NotifyCDMapChanged(response);
    // 5 modulo 4 is 1, which is the group whose status was changed above.
    const uint64_t chunk = 0x0100000000000005ULL;  // PG index 1
    SCOPED_TRACE(::store::ChunkProtectGroupStatus_Name(c.status) + " flag " + std::to_string(c.uncertain_read_flag));
    EXPECT_EQ(map_.CanChunkBeWriten(chunk), c.write);
    EXPECT_EQ(map_.CanChunkBeReaded(chunk), c.read);
    EXPECT_EQ(map_.CanChunkBeDelete(chunk), c.remove);
    std::vector<ShardInfoS>* shards = nullptr;
    // Address queries hand out an UNCERTAIN PG's shards only when the pool reads uncertain PGs.
    EXPECT_EQ(map_.GetAddrsByChunkId(chunk, &shards), c.read ? 2u : 0u);
  }
  // No map for the pool, and a PG index at or beyond avail_pg_cnt: everything refused.
  ::store::ChunkDistributionMapResponse partial = MakeMap(2, 1, 4, {{2, 0}}, 2);
  // total_pg_cnt stays 4 and still drives the chunk rule, while only groups 0 and 1 exist. Chunk 3
  // therefore maps to index 3, which is past the available groups, and chunk 1 maps to index 1 and
  // is served.
  partial.mutable_cdmap()->mutable_pool()->set_avail_pg_cnt(2);
  // Groups 2 and 3 are removed so that the list matches avail_pg_cnt; a mismatch would get the
  // whole map refused and the test would then see an unmapped pool.
  partial.mutable_cdmap()->mutable_pgs_set()->mutable_pgs()->DeleteSubrange(2, 2);
  map_.NotifyCDMapChanged(partial);
  for (uint64_t chunk : {0x0700000000000001ULL, 0x0200000000000003ULL}) {
    EXPECT_FALSE(map_.CanChunkBeWriten(chunk));
    EXPECT_FALSE(map_.CanChunkBeReaded(chunk));
    EXPECT_FALSE(map_.CanChunkBeDelete(chunk));
    // Starting from -1 shows that the query writes the code itself, both on refusal and, further
    // down, with 0 on success.
    int32_t error_no = -1;
    std::vector<ShardInfoS>* shards = nullptr;
    EXPECT_EQ(map_.GetAddrsByChunkId(chunk, &shards, &error_no), 0u);
    EXPECT_EQ(error_no, error::kCmPoolIsAlreadyDeleted);
    // A refused query leaves the caller's pointer as it was, so the returned count has to be
    // checked before the pointer is used.
    EXPECT_EQ(shards, nullptr);
  }
  int32_t error_no = -1;
  std::vector<ShardInfoS>* shards = nullptr;
  EXPECT_EQ(map_.GetAddrsByChunkId(0x0200000000000001ULL, &shards, &error_no), 2u);
  EXPECT_EQ(error_no, 0);
  std::vector<ShardInfoS> init, recov, migra;
  EXPECT_FALSE(map_.GetAllShardsByChunkId(0x0700000000000001ULL, &init, &recov, &migra));
}

TEST_F(CdmapTest, ShardCountsAndLevels) {
  map_.NotifyCDMapChanged(MakeMap(1, 1, 2, {{4, 2}, {1, 2}}, 3));
  // Levels multiply: (4 + 2) * (1 + 2) = 18 shards. Adding them up would give 9.
  EXPECT_EQ(map_.GetShardCntByPGId(0x01000001), 18u);
  EXPECT_EQ(map_.GetShardCntByChunkId(0x0100000000000001ULL), 18u);
  std::vector<ProtectLevel>* levels = nullptr;
  ASSERT_EQ(map_.GetProtectInfoByChunkId(0x0100000000000001ULL, &levels), 2u);
  EXPECT_EQ((*levels)[0].data_shard_cnt, 4);
  EXPECT_EQ((*levels)[1].parity_shard_cnt, 2);
  ProtectInfoS single;
  single.protect_info.push_back(ProtectLevelS{0, 0, 0, 3, 0, 0, 0, 0, 0, 0});
  // With a single level the product is just that level's data plus parity count, here 3 + 0.
  EXPECT_EQ(ChunkDistributionMap::CalculateShardCnt(&single), 3u);
  // Six levels: the scratch buffer grows past its four entries.
  map_.NotifyCDMapChanged(MakeMap(2, 1, 1, {{1, 1}, {1, 1}, {1, 1}, {1, 1}, {1, 1}, {1, 0}}, 2));
  ASSERT_EQ(map_.GetProtectInfoByPGId(0x02000000, &levels), 6u);
  // The vector may be longer than the number of levels, so the returned count, not size(), tells
  // how many entries are valid.
  EXPECT_GE(levels->size(), 6u);
  // Five levels of 1 + 1 and one of 1 + 0 multiply to 2^5 * 1 = 32.
  EXPECT_EQ(map_.GetShardCntByPGId(0x02000000), 32u);
}

TEST_F(CdmapTest, InitSetFollowsShardIndexesAndAuthSet) {
  ::store::ChunkDistributionMapResponse response = MakeMap(1, 1, 1, {{2, 1}}, 0);
  ::store::ChunkProtectGroup* pg = response.mutable_cdmap()->mutable_pgs_set()->mutable_pgs(0);
  // The shards arrive out of order on purpose: results must be placed by shard_idx and not by
  // their position in the message.
  for (uint32_t idx : {2u, 0u, 1u}) {
    ::store::ShardInfo* shard = pg->add_init_set();
    shard->set_shard_idx(idx);
    shard->set_vdisk_id(100 + idx);
    shard->set_shard_gen(7);
  }
  // auth_set entries carry just an index here; the vdisk and generation of the shards handed out
  // come from the init_set entry with the same index.
  pg->add_auth_set()->set_shard_idx(0);
  pg->add_auth_set()->set_shard_idx(2);
  // Vdisk 101 now stands in both init_set, with generation 7, and recovery_set, with generation 0,
  // which lets the GetShardInfo check below tell which entry was found.
  pg->add_recovery_set()->set_vdisk_id(101);
  ::store::VDiskInfo* v = response.mutable_cdmap()->mutable_vdisks_set()->add_vdisks_set();
  v->set_vdisk_id(100);
  v->set_io_address("10.0.0.100:9100");
  map_.NotifyCDMapChanged(response);

  std::vector<ShardInfoS>* shards = nullptr;
  ASSERT_EQ(map_.GetAddrsByPGId(0x01000000u, &shards), 2u);
  EXPECT_EQ((*shards)[0].shard_idx, 0);
  EXPECT_EQ((*shards)[0].vdisk_id, 100u);
  EXPECT_EQ(*(*shards)[0].io_address, "10.0.0.100:9100");
  EXPECT_EQ((*shards)[1].shard_idx, 2);
  // Vdisk 102 was never listed: an empty entry now stands for it.
  EXPECT_EQ(*(*shards)[1].io_address, "");
  // The lookup names pool 0, which never received a map, and still finds the vdisk that pool 1
  // brought in.
  EXPECT_NE(map_.GetVdiskAddrByVdiskId(0, 102), nullptr);

  std::vector<uint32_t> vdisks;
  EXPECT_EQ(map_.GetVdiskIdSetByPGId(0x01000000u, vdisks), 3u);
  // This query returns one slot per shard index rather than a packed list. Index 1 is not in
  // auth_set, so its slot holds 0 although init_set names vdisk 101 there.
  EXPECT_EQ(vdisks, (std::vector<uint32_t>{100, 0, 102}));

  // A vector supplied by the caller is indexed by shard_idx and is not resized here: slots 0 and 2
  // are filled and slot 1 keeps its null, so callers must expect gaps.
  std::vector<std::string*> addrs(3, nullptr);
  EXPECT_EQ(map_.GetAddrsByPGId(0x01000000u, &addrs), 2u);
  EXPECT_NE(addrs[0], nullptr);
  EXPECT_EQ(addrs[1], nullptr);
  std::vector<std::string*> one(1, nullptr);  // too short for shard index 2: skipped, not overrun
  // The return value counts the shards of the group, not the slots written, and so can exceed the
  // size of the caller's vector. Don't use it as a loop bound over a short vector.
  EXPECT_EQ(map_.GetAddrsByPGId(0x01000000u, &one), 2u);
  std::vector<ShardInfoS> small(1);
  EXPECT_EQ(map_.GetAddrsByChunkId(0x0100000000000000ULL, &small), 2u);
  EXPECT_EQ(small[0].vdisk_id, 100u);

  std::vector<ShardInfoS> init, recov, migra;
  ASSERT_TRUE(map_.GetAllShardsByChunkId(0x0100000000000000ULL, &init, &recov, &migra));
  // This query reports the sets as the map gave them: index 1 is included although auth_set leaves
  // it out.
  EXPECT_EQ(init.size(), 3u);
  EXPECT_EQ(recov.size(), 1u);
  EXPECT_TRUE(migra.empty());

  ShardInfoS found;
  ASSERT_TRUE(map_.GetShardInfo(0x01000000u, 101, found));  // recovery entry first
  EXPECT_EQ(found.shard_gen, 0u);
  EXPECT_TRUE(map_.IsPGIdStoredInVdiskId(0x01000000u, 102));
  EXPECT_FALSE(map_.IsPGIdStoredInVdiskId(0x01000000u, 999));
}

TEST_F(CdmapTest, LaterMapRewritesThePoolButKeepsKnownVdisks) {
  ::store::ChunkDistributionMapResponse first = MakeMap(3, 1, 4, {{2, 0}}, 2);
  // Only the first map has a recovery entry for group 0, so the check below proves that an update
  // replaces a group's sets instead of appending to them.
  first.mutable_cdmap()->mutable_pgs_set()->mutable_pgs(0)->add_recovery_set()->set_vdisk_id(1);
  map_.NotifyCDMapChanged(first);
  ::store::ChunkDistributionMapResponse second = MakeMap(3, 2, 2, {{2, 0}}, 2);
  second.set_is_incremental(true);  // applied as a whole map all the same
  second.mutable_cdmap()->mutable_vdisks_set()->mutable_vdisks_set(0)->set_io_address("changed:1");
  map_.NotifyCDMapChanged(second);
  EXPECT_EQ(map_.GetCDMapVer(3), 2u);
  EXPECT_EQ(map_.GetPgEntryByPGID(0x03000002), nullptr);  // the table shrank
  ASSERT_NE(map_.GetPgEntryByPGID(0x03000000), nullptr);
  EXPECT_TRUE(map_.GetPgEntryByPGID(0x03000000)->recovery_set.empty());
  EXPECT_EQ(*map_.GetVdiskAddrByVdiskId(3, 1), "10.0.0.1:9100");

  map_.FreePool(3);
  EXPECT_EQ(map_.GetCDMapVer(3), 0u);
  // The pool is loaded again because FreePool has just emptied it; otherwise the version 0 after
  // ClearPoolsCdmap would prove nothing.
  map_.NotifyCDMapChanged(second);
  std::unordered_set<uint8_t> pools{3};
  map_.ClearPoolsCdmap(pools);
  EXPECT_EQ(map_.GetCDMapVer(3), 0u);
  map_.Exit();
  // Exit drops the vdisk table too, so address pointers obtained earlier must not be used after
  // it.
  EXPECT_EQ(map_.GetVdiskAddrByVdiskId(3, 1), nullptr);
}

// Maps that break a rule the queries rely on are refused whole, with a warning naming the pool and the
// rule; the pool keeps its earlier map.
TEST_F(CdmapTest, BadMapsAreRefusedAndTheEarlierMapAnswers) {
  // The good map that has to survive: version 5 with 4 + 2 = 6 shards per group. The spoiled maps
  // carry version 6, so a kept version 5 shows that they were refused.
  map_.NotifyCDMapChanged(MakeMap(3, 5, 1024, {{4, 2}}, 6));
  // Each row spoils a fresh valid map and names a piece of the warning that identifies the broken
  // rule.
  struct Case {
    const char* name;
    std::function<void(::store::ChunkDistributionMapResponse*)> spoil;
    const char* warning;
  };
  const Case cases[] = {
      {"total 1000", [](auto* r) { r->mutable_cdmap()->mutable_pool()->set_total_pg_cnt(1000); },
       "total_pg_cnt 1000 is not a power of two"},
      {"three groups for four",
       [](auto* r) {
         r->mutable_cdmap()->mutable_pool()->set_total_pg_cnt(4);
         r->mutable_cdmap()->mutable_pool()->set_avail_pg_cnt(4);
         // 1024 - 1021 leaves three groups. Both counts are set to 4, a power of two, so the group
         // count is what gets reported.
         r->mutable_cdmap()->mutable_pgs_set()->mutable_pgs()->DeleteSubrange(3, 1021);
       },
       "3 groups for avail_pg_cnt 4"},
      {"index 2000 under 1024",
       [](auto* r) { r->mutable_cdmap()->mutable_pgs_set()->mutable_pgs(7)->set_pg_id(3u << 24 | 2000); },
       "group index 2000"},
      {"index at avail_pg_cnt under total_pg_cnt",
       [](auto* r) {
         // Raising the total to 2048 makes index 1024 valid against total_pg_cnt, yet it is still
         // refused: the limit is avail_pg_cnt, 1024, with 1023 as the last index.
         r->mutable_cdmap()->mutable_pool()->set_total_pg_cnt(2048);
         r->mutable_cdmap()->mutable_pgs_set()->mutable_pgs(7)->set_pg_id(3u << 24 | 1024);
       },
       "group index 1024"},
      {"shard index 6 of 6",
       [](auto* r) { r->mutable_cdmap()->mutable_pgs_set()->mutable_pgs(9)->mutable_init_set(5)->set_shard_idx(6); },
       "shard index 6 of pg"},
      {"auth shard index 6 of 6",
       [](auto* r) { r->mutable_cdmap()->mutable_pgs_set()->mutable_pgs(9)->mutable_auth_set(0)->set_shard_idx(6); },
       "shard index 6 of pg"},
      {"scheme missing",
       [](auto* r) { r->mutable_cdmap()->mutable_pgs_set()->mutable_pgs(1)->set_cur_protect_idx(1); },
       "cur_protect_idx 1"},
      {"scheme without levels",
       [](auto* r) { r->mutable_cdmap()->mutable_pool()->mutable_protect_table(0)->clear_protect_level(); },
       "names no protection scheme with a level"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::store::ChunkDistributionMapResponse bad = MakeMap(3, 6, 1024, {{4, 2}}, 6);
    c.spoil(&bad);
    // A new capture per row starts the counts at zero, so exactly one warning of each kind must
    // come from this map.
    common::testutil::LogCapture capture;
    map_.NotifyCDMapChanged(bad);
    EXPECT_EQ(capture.Count(c.warning), 1);
    EXPECT_EQ(capture.Count("refusing the chunk distribution map of pool 3 version 6"), 1);
    EXPECT_EQ(map_.GetCDMapVer(3), 5u);
    // Shard count and write permission are checked besides the version, since a map applied
    // halfway before its refusal could keep version 5 and still have damaged the groups.
    EXPECT_EQ(map_.GetShardCntByChunkId(0x0300000000000007ULL), 6u);
    EXPECT_TRUE(map_.CanChunkBeWriten(0x0300000000000007ULL));
  }
  // No map, and a pool id above 255: ignored without a trace.
  ::store::ChunkDistributionMapResponse none;
  map_.NotifyCDMapChanged(none);
  ::store::ChunkDistributionMapResponse high = MakeMap(3, 9, 1, {{1, 0}}, 1);
  // 259 cut down to eight bits is 3, so narrowing the id before checking its range would overwrite
  // pool 3 with version 9.
  high.mutable_cdmap()->mutable_pool()->set_pool_id(256 + 3);
  map_.NotifyCDMapChanged(high);
  EXPECT_EQ(map_.GetCDMapVer(3), 5u);
}

// Random maps and random queries: whatever a chunk master sends, nothing aborts or overruns.
TEST_F(CdmapTest, RandomMapsNeverBreakTheQueries) {
  common::testutil::LogCapture capture;  // the refusals are expected; keep them off the console
  // The constant seed repeats the same sequence on every run, so a failing round can be
  // reproduced.
  std::mt19937 rng(12345);
  // n must not be 0, as the remainder would be undefined. Calls such as pick(groups) and
  // pick(shards) sit inside loops that run only when that count is at least 1.
  auto pick = [&rng](uint32_t n) { return static_cast<uint32_t>(rng() % n); };
  int applied = 0;
  for (int round = 0; round < 600; ++round) {
    // Mostly well-formed maps, so that the queries meet filled tables; every fifth value is wild.
    const bool wild = pick(5) == 0;
    ::store::ChunkDistributionMapResponse r;
    ::store::ChunkDistributionMap* m = r.mutable_cdmap();
    // Versions start at 1 and never repeat, so they differ from the 0 of an unmapped pool and from
    // every earlier round.
    m->set_cdmap_ver(round + 1);
    ::store::PoolInfo* pool = m->mutable_pool();
    pool->set_pool_id(pick(4));
    const uint32_t groups = pick(9);
    // Ordinary maps have 16 as total but at most 8 groups, so many chunks land on an index without
    // a group. A wild total of 0 to 39 is often not a power of two.
    const uint32_t total = wild ? pick(40) : (groups == 0 ? 0 : 16u);
    pool->set_total_pg_cnt(total);
    pool->set_avail_pg_cnt(wild && pick(2) ? pick(12) : groups);
    pool->set_uncertain_read_flag(pick(2));
    const uint32_t schemes = 1 + pick(2);
    for (uint32_t s = 0; s < schemes; ++s) {
      ::store::PoolProtectInfo* scheme = pool->add_protect_table();
      for (uint32_t l = (wild ? pick(3) : 1 + pick(2)); l > 0; --l) {
        scheme->add_protect_level()->set_data_shard_cnt(pick(300));
      }
    }
    for (uint32_t g = 0; g < groups; ++g) {
      ::store::ChunkProtectGroup* pg = m->mutable_pgs_set()->add_pgs();
      // Indexes are drawn with repetition even in ordinary maps, so two groups may claim the same
      // index while another index stays unfilled.
      pg->set_pg_id(wild && pick(2) ? static_cast<uint32_t>(rng()) : (pool->pool_id() << 24 | pick(groups)));
      pg->set_pg_status(static_cast<::store::ChunkProtectGroupStatus>(pick(7)));
      pg->set_cur_protect_idx(wild ? pick(4) : pick(schemes));
      const uint32_t shards = pick(6);
      for (uint32_t i = 0; i < shards; ++i) {
        ::store::ShardInfo* s = pg->add_init_set();
        s->set_shard_idx(wild ? pick(8) : pick(shards));
        s->set_vdisk_id(pick(20));
        if (pick(2)) pg->add_auth_set()->set_shard_idx(wild ? pick(8) : pick(shards));
        if (pick(4) == 0) pg->add_recovery_set()->set_vdisk_id(pick(20));
      }
    }
    const uint64_t before = map_.GetCDMapVer(static_cast<uint8_t>(pool->pool_id()));
    map_.NotifyCDMapChanged(r);
    // Because versions are unique, a changed version is a sure sign that this round's map was
    // accepted.
    if (map_.GetCDMapVer(static_cast<uint8_t>(pool->pool_id())) != before) ++applied;
    for (int q = 0; q < 20; ++q) {
      // Queries use pools 0 to 4 but maps only 0 to 3, so pool 4 exercises the unmapped path
      // throughout.
      const uint64_t chunk = (static_cast<uint64_t>(pick(5)) << 56) | pick(64);
      const uint32_t pg_id = pick(5) << 24 | pick(16);
      std::vector<ShardInfoS>* shards = nullptr;
      std::vector<std::string*>* addrs = nullptr;
      std::vector<ProtectLevel>* levels = nullptr;
      int32_t error_no = 0;
      // Results are dropped on purpose: the loop asks only that each call returns without a crash,
      // whatever map is held.
      map_.CanChunkBeWriten(chunk);
      map_.CanChunkBeReaded(chunk);
      map_.CanChunkBeDelete(chunk);
      map_.GetAddrsByChunkId(chunk, &shards);
      map_.GetAddrsByChunkId(chunk, &addrs);
      map_.GetAddrsByChunkId(chunk, &shards, &error_no);
      map_.GetProtectInfoByChunkId(chunk, &levels);
      map_.GetShardCntByChunkId(chunk);
      map_.GetShardCntByPGId(pg_id);
      map_.GetProtectInfoByPGId(pg_id, &levels);
      std::vector<uint32_t> vdisks;
      map_.GetVdiskIdSetByPGId(pg_id, vdisks);
      // Two slots are fewer than the shard indexes can need, which go up to 5 in ordinary maps and
      // 7 in wild ones.
      std::vector<std::string*> few(2);
      map_.GetAddrsByPGId(pg_id, &few);
      std::vector<ShardInfoS> init, recov, migra;
      map_.GetAllShardsByChunkId(chunk | 1, &init, &recov, &migra);
    }
  }
  // Keeps the test from passing emptily: if nearly all maps were refused, the queries would hardly
  // touch a filled table.
  EXPECT_GT(applied, 300);
  std::ostringstream dump;
  dump << map_;
  EXPECT_FALSE(dump.str().empty());
}

TEST(CdmapFormatTest, Sizes) {
  // Exact multiples of a unit print without decimals, others rounded. The unit is chosen before
  // rounding: 1048575 is 1023.999 KiB, so it prints as 1024.0 KiB and not as 1 MiB. Likewise
  // 4294967295 prints as 4.00 GiB, whose decimals tell it from an exact 4 GiB.
  const std::pair<uint64_t, const char*> cases[] = {
      {0, "0 B"},           {512, "512 B"},           {1023, "1023 B"},         {1024, "1 KiB"},
      {1536, "1.50 KiB"},   {1000000, "976.56 KiB"},  {1048575, "1024.0 KiB"},  {67108864, "64 MiB"},
      {4294967295ULL, "4.00 GiB"}, {1ULL << 60, "1 EiB"}, {UINT64_MAX, "16.00 EiB"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(FormatSize(value), text) << value;
}

TEST(CdmapDumpTest, EmptyMap) {
  // Init is not called here: the dump has to work on a bare object and still print both headings
  // and the vdisk column titles.
  ChunkDistributionMap map;
  std::ostringstream out;
  out << map;
  EXPECT_EQ(out.str(), std::string(26, '-') + "pool_info" + std::string(26, '-') + "\n" + std::string(24, '-') +
                           "vdisk_map_info" + std::string(24, '-') + "\n" +
                           "vdisk_id    io_address                                      cma_address        "
                           "             session_id      \n\n");
}

TEST(CdmapDumpTest, TwoPgPool) {
  ChunkDistributionMap map;
  map.Init();
  ::store::ChunkDistributionMapResponse response = MakeMap(3, 7, 2, {{2, 1}}, 3);
  ::store::PoolInfo* pool = response.mutable_cdmap()->mutable_pool();
  // Differs from the two available groups so that a dump mixing up the two counts would fail the
  // comparison.
  pool->set_total_pg_cnt(1024);
  ::store::ProtectLevelInfo* level = pool->mutable_protect_table(0)->mutable_protect_level(0);
  level->set_stripe_unit_size(1536);
  level->set_ec_type(static_cast<::store::ECType>(7));  // no name: printed as its number
  ::store::ChunkProtectGroup* pg1 = response.mutable_cdmap()->mutable_pgs_set()->mutable_pgs(1);
  pg1->set_pg_status(::store::PG_STATUS_DEGRADE);
  // Removes the middle entry, which turns the auth_set column of group 1 from [4,5,6,] into
  // [4,6,].
  pg1->mutable_auth_set()->DeleteSubrange(1, 1);
  pg1->add_recovery_set()->set_vdisk_id(9);
  // Two groups of three shards list six vdisks; dropping four leaves 1 and 2. The dump then shows
  // just those two, although the groups also name 3 to 6 and 9.
  response.mutable_cdmap()->mutable_vdisks_set()->mutable_vdisks_set()->DeleteSubrange(2, 4);
  map.NotifyCDMapChanged(response);
  std::ostringstream out;
  out << map;
  // The comparison is exact, so the trailing blanks that pad each column are part of the format;
  // an editor that strips them would break the test.
  const std::string expected =
      "--------------------------pool_info--------------------------\n"
      "cdmap_version:                  7\n"
      "pool_id:                        3\n"
      "pool_version:                   1\n"
      "chunk_size:                     64 MiB\n"
      "available_pg_cnt:               2\n"
      "total_pg_cnt:                   1024\n"
      "uncertain_read_flag:            0\n"
      "comp_alg:                       0\n"
      "comp_uint_size:                 0\n"
      "\n"
      "protect_level  wr_policy             protect_policy  data_shard_cnt  parity_shard_cnt  "
      "degrade_shard_cnt  min_size  stripe_unit_size  ec_type   folding_size     \n"
      "0              INVALID               EC              2               1                 "
      "0                  0         1.50 KiB          7         0                \n"
      "\n"
      "pg_id           pg_status               init_set                        auth_set                        "
      "recovery_set                    migration_set                   \n"
      "3.0             ACTIVE                  [1,2,3,]                        [1,2,3,]                        "
      "[]                              []                              \n"
      "3.1             DEGRADE                 [4,5,6,]                        [4,6,]                          "
      "[9,]                            []                              \n"
      "\n"
      "--------------------------------------------------------------\n"
      "------------------------vdisk_map_info------------------------\n"
      "vdisk_id    io_address                                      cma_address                     session_id      \n"
      "1           10.0.0.1:9100                                                                   1               \n"
      "2           10.0.0.2:9100                                                                   2               \n"
      "\n";
  EXPECT_EQ(out.str(), expected);
}

TEST(CdmapDumpTest, PgIdPrintsPoolDotIndex) {
  ChunkDistributionMap map;
  map.Init();
  map.NotifyCDMapChanged(MakeMap(3, 1, 1024, {{1, 0}}, 1));
  std::ostringstream out;
  out << map;
  // The index is printed in decimal: 564 is 0x234, so PG id 0x03000234 reads as 3.564. The leading
  // newline ties the match to the start of a row.
  EXPECT_NE(out.str().find("\n3.564           ACTIVE"), std::string::npos);
}

}  // namespace
}  // namespace store
}  // namespace tarn
}  // namespace quarn
