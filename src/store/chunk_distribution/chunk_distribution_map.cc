// The chunk distribution map: queries, the update from a chunk-master map and the text dump; see
// chunk_distribution_map.h.
#include "store/chunk_distribution/chunk_distribution_map.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <iomanip>

#include "common/assertion.h"
#include "common/error.h"
#include "tarn_log.h"

namespace quarn {
namespace tarn {
namespace store {

namespace {

// The low 56 bits of a chunk id: what is left once the pool byte, which PoolOfChunk reads, is cut
// off.
constexpr uint64_t kChunkIndexMask = (1ULL << 56) - 1;
constexpr uint32_t kPgIndexMask = 0xFFFFFF;
// Starting sizes only. The queries that fill these buffers enlarge them when a PG needs more room,
// so these values set no limit.
constexpr size_t kInitialShardBuf = 128;
constexpr size_t kInitialAddrBuf = 128;
constexpr size_t kInitialProtectBuf = 4;

// The message's status values as uint8_t, the width in which PgEntryS stores pg_status, so the
// permission tests compare like with like.
constexpr uint8_t kStatusActive = ::store::PG_STATUS_ACTIVE;
constexpr uint8_t kStatusUncertain = ::store::PG_STATUS_UNCERTAIN;
constexpr uint8_t kStatusReconstruction = ::store::PG_STATUS_RECONSTRUCTION;

uint8_t PoolOfChunk(uint64_t chunk_id) { return static_cast<uint8_t>(chunk_id >> 56); }
// The 0xFF mask drops everything above bit 31. Callers that hold a PG id in 64 bits therefore get
// the same pool as FindPg, which takes the id cut to 32 bits.
uint8_t PoolOfPg(uint64_t pg_id) { return static_cast<uint8_t>((pg_id >> 24) & 0xFF); }

// Turns one message shard into its stored form. in_auth_set starts false here; NotifyCDMapChanged
// raises it in a second pass over auth_set, and shards of the recovery and migration sets keep it
// false.
ShardIdInfS ShardFromMessage(const ::store::ShardInfo& shard) {
  ShardIdInfS out;
  out.shard_gen = shard.shard_gen();
  out.vdisk_id = shard.vdisk_id();
  out.shard_idx = static_cast<uint8_t>(shard.shard_idx());
  out.in_auth_set = false;
  return out;
}

ProtectLevelS LevelFromMessage(const ::store::ProtectLevelInfo& level) {
  ProtectLevelS out;
  out.level = static_cast<uint8_t>(level.level());
  out.wr_policy = static_cast<uint8_t>(level.wr_policy());
  out.protect_policy = static_cast<uint8_t>(level.protect_policy());
  out.data_shard_cnt = static_cast<uint8_t>(level.data_shard_cnt());
  out.parity_shard_cnt = static_cast<uint8_t>(level.parity_shard_cnt());
  out.min_size = static_cast<uint8_t>(level.min_shard_cnt());
  out.degrade_shard_cnt = static_cast<uint8_t>(level.degrade_shard_cnt());
  out.ec_type = static_cast<uint8_t>(level.ec_type());
  out.folding_size = static_cast<int8_t>(level.folding_size());
  out.stripe_unit_size = level.stripe_unit_size();
  return out;
}

// Copies a stored level into the form handed to callers, so they read protect_buf_ and hold no
// pointer into protect_table, which the next map for the pool rewrites.
ProtectLevel ToProtectLevel(const ProtectLevelS& level) {
  ProtectLevel out;
  out.level = level.level;
  out.wr_policy = level.wr_policy;
  out.protect_policy = level.protect_policy;
  out.data_shard_cnt = level.data_shard_cnt;
  out.parity_shard_cnt = level.parity_shard_cnt;
  out.min_size = level.min_size;
  out.degrade_shard_cnt = level.degrade_shard_cnt;
  out.ec_type = level.ec_type;
  out.stripe_unit_size = level.stripe_unit_size;
  out.folding_size = level.folding_size;
  return out;
}

}  // namespace

// All kPoolSlots slots exist from the start, one for each uint8_t value, so queries index pool_map
// with a pool id without a range test and have only null to check.
ChunkDistributionMap::ChunkDistributionMap() { cdmap_.pool_map.assign(kPoolSlots, nullptr); }

// Inside a destructor the virtual call resolves to this class's own Exit, which frees the pool
// maps that the raw pointers in pool_map own.
ChunkDistributionMap::~ChunkDistributionMap() { Exit(); }

// Preallocates the scratch buffers. The queries also grow them on demand, so a query made before
// this call still works.
bool ChunkDistributionMap::Init() {
  addr_buf_.resize(kInitialAddrBuf);
  shard_buf_.resize(kInitialShardBuf);
  protect_buf_.resize(kInitialProtectBuf);
  return true;
}

void ChunkDistributionMap::Exit() {
  // The counter is wider than a pool id on purpose: a uint8_t would wrap from 255 to 0 and never
  // reach kPoolSlots, so the loop would not end.
  for (uint32_t pool = 0; pool < kPoolSlots; ++pool) FreePool(static_cast<uint8_t>(pool));
  // This ends the life of every address string, so io_address and cma_address pointers handed out
  // earlier must not be used after it.
  cdmap_.vdisk_map.clear();
}

void ChunkDistributionMap::FreePool(uint8_t pool_id) {
  delete cdmap_.pool_map[pool_id];
  // The null marks the pool as having no map, which is what the queries test, and makes a second
  // FreePool on the same id a harmless delete of null.
  cdmap_.pool_map[pool_id] = nullptr;
}

// Only the pool maps go. The vdisk table stays whole because its entries are shared by all pools
// and carry no record of which pool uses them.
void ChunkDistributionMap::ClearPoolsCdmap(std::unordered_set<uint8_t>& pool_ids) {
  for (uint8_t pool_id : pool_ids) FreePool(pool_id);
}

// ---- lookups ----

PgEntryS* ChunkDistributionMap::FindPg(uint32_t pg_id) const {
  // pool_map holds plain pointers, so constness of this method stops at the pointer. That is how a
  // const lookup can return a mutable entry.
  PoolMapS* pool = cdmap_.pool_map[PoolOfPg(pg_id)];
  if (pool == nullptr) return nullptr;
  // A caller's PG id may lie outside the pool (pg_cnt 0 included): no entry, not an abort.
  const uint32_t pg_idx = pg_id & kPgIndexMask;
  // Both bounds matter, as pg_table has available_pg_cnt entries and that may be less than pg_cnt.
  // With pg_cnt 8 and 5 available, index 6 passes the first test and is stopped by the second.
  if (pg_idx >= pool->pg_cnt || pg_idx >= pool->pg_table.size()) return nullptr;
  return &pool->pg_table[pg_idx];
}

// Read-only access to FindPg's result. The pointer leads into pg_table, so it must not be kept
// across an update or removal of the pool: NotifyCDMapChanged may reallocate the table and
// FreePool deletes it.
const PgEntryS* ChunkDistributionMap::GetPgEntryByPGID(uint32_t pg_id) const { return FindPg(pg_id); }

uint32_t ChunkDistributionMap::GetPGIdByChunkId(uint64_t chunk_id) {
  const uint8_t pool_id = PoolOfChunk(chunk_id);
  const PoolMapS* pool = cdmap_.pool_map[pool_id];
  if (pool == nullptr || pool->pg_cnt == 0) return 0;
  // For a chunk of pool 2 with index 1000 and pg_cnt 256, 1000 % 256 = 232, and the PG id is (2 <<
  // 24) | 232 = 33554664. The pg_cnt test above also keeps this from dividing by zero.
  const uint64_t pg_idx = (chunk_id & kChunkIndexMask) % pool->pg_cnt;
  return (static_cast<uint32_t>(pool_id) << 24) | (static_cast<uint32_t>(pg_idx) & kPgIndexMask);
}

// Tells a real PG id 0 (pool 0, index 0) from the 0 that GetPGIdByChunkId returns for a pool
// without PGs. The chunk-keyed queries ask this before they trust a PG id.
bool ChunkDistributionMap::ChunkPoolMapped(uint64_t chunk_id) const {
  const PoolMapS* pool = cdmap_.pool_map[PoolOfChunk(chunk_id)];
  return pool != nullptr && pool->pg_cnt != 0;
}

PgEntryS* ChunkDistributionMap::FindChunkPg(uint64_t chunk_id) {
  // PG id 0 also means "no PG": without this test a chunk of an unmapped pool would be answered
  // with PG 0 of pool 0.
  if (!ChunkPoolMapped(chunk_id)) return nullptr;
  // May still be null for a mapped pool: the chunk can hash to an index below pg_cnt for which
  // pg_table has no entry.
  return FindPg(GetPGIdByChunkId(chunk_id));
}

// Builds the caller's view of a stored shard by joining it with the vdisk table. It can insert
// into that table, which is why the queries that use it are not const.
ShardInfoS ChunkDistributionMap::ToShardInfo(const ShardIdInfS& shard) {
  // A vdisk no map listed yet gets an empty entry, so the pointers always point somewhere.
  VDiskEntryS& vdisk = cdmap_.vdisk_map[shard.vdisk_id];
  ShardInfoS out;
  out.shard_gen = shard.shard_gen;
  out.vdisk_id = shard.vdisk_id;
  out.shard_idx = shard.shard_idx;
  // unordered_map keeps its elements in place when it rehashes, so these pointers survive later
  // insertions, including those made for the next shard of the same query.
  out.io_address = &vdisk.io_address;
  out.cma_address = &vdisk.cma_address;
  return out;
}

// ---- permissions ----

bool ChunkDistributionMap::CanChunkBeWriten(uint64_t chunk_id) {
  const PgEntryS* pg = FindChunkPg(chunk_id);
  // Only ACTIVE permits writing; a DEGRADE PG refuses it, although the read and delete tests below
  // let that state through.
  return pg != nullptr && pg->pg_status == kStatusActive;
}

bool ChunkDistributionMap::CanChunkBeReaded(uint64_t chunk_id) {
  const PgEntryS* pg = FindChunkPg(chunk_id);
  if (pg == nullptr) return false;
  // The pool pointer needs no null test, since FindChunkPg found an entry in that pool. With
  // uncertain_read_flag set the PG's status no longer matters; without it only UNCERTAIN blocks
  // reading.
  return cdmap_.pool_map[PoolOfChunk(chunk_id)]->uncertain_read_flag != 0 || pg->pg_status != kStatusUncertain;
}

bool ChunkDistributionMap::CanChunkBeDelete(uint64_t chunk_id) {
  const PgEntryS* pg = FindChunkPg(chunk_id);
  // Stricter than reading in two ways: RECONSTRUCTION also blocks deletion, and the pool's
  // uncertain_read_flag has no say.
  return pg != nullptr && pg->pg_status != kStatusUncertain && pg->pg_status != kStatusReconstruction;
}

// ---- shards and addresses ----

uint32_t ChunkDistributionMap::GetAddrsByPGId(uint32_t pg_id, std::vector<ShardInfoS>* out) {
  const PgEntryS* pg = FindPg(pg_id);
  if (pg == nullptr) return 0;
  // The same rule as CanChunkBeReaded, applied by PG: a PG that may not be read yields no
  // addresses. Callers see 0, just as for a PG that does not exist.
  if (pg->pg_status == kStatusUncertain && cdmap_.pool_map[PoolOfPg(pg_id)]->uncertain_read_flag == 0) return 0;
  uint32_t n = 0;
  for (const ShardIdInfS& shard : pg->init_set) {
    if (!shard.in_auth_set) continue;
    // Results are packed by n, not placed by shard index. With shards 0 and 2 of three
    // authoritative, they land in positions 0 and 1. If out has one element, only shard 0 is
    // written but the result is still 2, so a caller can detect a short buffer, or pass null just
    // to count.
    if (out != nullptr && n < out->size()) (*out)[n] = ToShardInfo(shard);
    ++n;
  }
  return n;
}

uint32_t ChunkDistributionMap::GetAddrsByPGId(uint32_t pg_id, std::vector<ShardInfoS>** out) {
  // Grown to the whole init set before the fill, because the overload called below does not
  // resize. The authoritative shards are a subset, so none can fall past the end.
  if (const PgEntryS* pg = FindPg(pg_id); pg != nullptr && pg->init_set.size() > shard_buf_.size()) {
    shard_buf_.resize(pg->init_set.size());
  }
  const uint32_t n = GetAddrsByPGId(pg_id, &shard_buf_);
  *out = &shard_buf_;
  // The buffer is usually longer than the answer and is not shrunk, so callers must read the first
  // n elements and not rely on the vector's size.
  return n;
}

uint32_t ChunkDistributionMap::GetAddrsByPGId(uint32_t pg_id, std::vector<std::string*>* out) {
  std::vector<ShardInfoS>* shards = nullptr;
  // Goes through shard_buf_, so this query also overwrites shard results that an earlier call
  // handed out, even though its own answer goes into the caller's vector.
  const uint32_t n = GetAddrsByPGId(pg_id, &shards);
  for (uint32_t i = 0; i < n && i < shards->size(); ++i) {
    const ShardInfoS& shard = (*shards)[i];
    // Placed by shard index, not packed. With shards 0 and 2 of three authoritative, positions 0
    // and 2 are written, position 1 keeps what the caller had there, and the result is 2. The
    // count is therefore not the end of the used range.
    if (out != nullptr && shard.shard_idx < out->size()) (*out)[shard.shard_idx] = shard.io_address;
  }
  return n;
}

uint32_t ChunkDistributionMap::GetAddrsByChunkId(uint64_t chunk_id, std::vector<ShardInfoS>** out) {
  // An unmapped pool returns before out is touched, so callers must look at the result before they
  // follow the pointer. The other chunk-keyed overloads stop at the same test.
  if (!ChunkPoolMapped(chunk_id)) return 0;
  return GetAddrsByPGId(GetPGIdByChunkId(chunk_id), out);
}

uint32_t ChunkDistributionMap::GetAddrsByChunkId(uint64_t chunk_id, std::vector<std::string*>* out) {
  if (!ChunkPoolMapped(chunk_id)) return 0;
  return GetAddrsByPGId(GetPGIdByChunkId(chunk_id), out);
}

uint32_t ChunkDistributionMap::GetAddrsByChunkId(uint64_t chunk_id, std::vector<ShardInfoS>* out) {
  if (!ChunkPoolMapped(chunk_id)) return 0;
  return GetAddrsByPGId(GetPGIdByChunkId(chunk_id), out);
}

uint32_t ChunkDistributionMap::GetAddrsByChunkId(uint64_t chunk_id, std::vector<std::string*>** out) {
  // Shard indexes are 8 bits: 256 positions cover every one.
  if (addr_buf_.size() < 256) addr_buf_.resize(256);
  // Passing the vector's address selects the overload that writes by shard index into an existing
  // vector; passing a pointer to a pointer would call this function again.
  const uint32_t n = GetAddrsByChunkId(chunk_id, &addr_buf_);
  *out = &addr_buf_;
  return n;
}

uint32_t ChunkDistributionMap::GetAddrsByChunkId(uint64_t chunk_id, std::vector<ShardInfoS>** out,
                                                 int32_t* error_no) {
  // error_no is required, unlike the out vectors that some overloads accept as null. It is cleared
  // first, so a value from an earlier call cannot be taken for this one's.
  TARN_ASSERT(error_no != nullptr);
  *error_no = 0;
  const PoolMapS* pool = cdmap_.pool_map[PoolOfChunk(chunk_id)];
  // pg_cnt is a power of two, so the mask gives the remainder without a division; with pg_cnt 0 the
  // mask keeps every bit and no PG matches.
  if (pool == nullptr || ((chunk_id & kChunkIndexMask) & (static_cast<uint64_t>(pool->pg_cnt) - 1)) >=
                             pool->available_pg_cnt) {
    *error_no = error::kCmPoolIsAlreadyDeleted;
    // With pg_cnt 8 and 5 available PGs, chunk index 13 gives 13 & 7 = 5, which is not below 5, so
    // the call ends here. A result of 0 with error_no 0 means something else: the PG exists but
    // has no shard to offer at present.
    return 0;
  }
  return GetAddrsByChunkId(chunk_id, out);
}

bool ChunkDistributionMap::GetShardInfo(uint32_t pg_id, uint32_t vdisk_id, ShardInfoS& out) {
  const PgEntryS* pg = FindPg(pg_id);
  if (pg == nullptr) return false;
  // The first match wins, so the order decides which generation and shard index are reported when
  // a vdisk appears in more than one set. The authoritative flag plays no part, and out is left
  // alone when nothing matches.
  for (const std::vector<ShardIdInfS>* set : {&pg->recovery_set, &pg->migration_set, &pg->init_set}) {
    for (const ShardIdInfS& shard : *set) {
      if (shard.vdisk_id == vdisk_id) {
        out = ToShardInfo(shard);
        return true;
      }
    }
  }
  return false;
}

bool ChunkDistributionMap::IsPGIdStoredInVdiskId(uint32_t pg_id, uint32_t vdisk_id) {
  const PgEntryS* pg = FindPg(pg_id);
  if (pg == nullptr) return false;
  // Only membership is asked, so unlike in GetShardInfo the order of the sets does not affect the
  // answer.
  for (const std::vector<ShardIdInfS>* set : {&pg->init_set, &pg->recovery_set, &pg->migration_set}) {
    for (const ShardIdInfS& shard : *set) {
      if (shard.vdisk_id == vdisk_id) return true;
    }
  }
  return false;
}

uint32_t ChunkDistributionMap::GetVdiskIdSetByPGId(uint32_t pg_id, std::vector<uint32_t>& out) {
  const PgEntryS* pg = FindPg(pg_id);
  if (pg == nullptr) return 0;
  // Filled with 0 first. An init set on vdisks 7, 8 and 9 where 8 is not authoritative gives {7,
  // 0, 9} and the result 3: the size of the init set, not the number of authoritative shards.
  out.assign(pg->init_set.size(), 0);
  for (const ShardIdInfS& shard : pg->init_set) {
    if (shard.shard_idx < out.size()) out[shard.shard_idx] = shard.in_auth_set ? shard.vdisk_id : 0;
  }
  return static_cast<uint32_t>(out.size());
}

bool ChunkDistributionMap::GetAllShardsByChunkId(uint64_t chunk_id, std::vector<ShardInfoS>* init,
                                                 std::vector<ShardInfoS>* recov, std::vector<ShardInfoS>* migra) {
  // The three vectors and a valid chunk id are the caller's duty and are asserted; a chunk whose
  // PG is missing is an ordinary false.
  TARN_ASSERT((nullptr != init) && (nullptr != recov) && (nullptr != migra) && (CM_INVALID_CHUNK_ID != chunk_id));
  const PgEntryS* pg = FindChunkPg(chunk_id);
  if (pg == nullptr) return false;
  const std::pair<const std::vector<ShardIdInfS>*, std::vector<ShardInfoS>*> sets[] = {
      {&pg->init_set, init}, {&pg->recovery_set, recov}, {&pg->migration_set, migra}};
  for (const auto& [from, to] : sets) {
    // Here the callers' vectors are resized to fit exactly, so their old content is gone. Neither
    // the PG's status nor the authoritative flag filters anything, in contrast to the GetAddrs
    // queries.
    to->resize(from->size());
    for (size_t i = 0; i < from->size(); ++i) (*to)[i] = ToShardInfo((*from)[i]);
  }
  return true;
}

// ---- protection ----

uint32_t ChunkDistributionMap::CalculateShardCnt(const ProtectInfoS* protect_info) {
  TARN_ASSERT(protect_info != nullptr);
  // An empty scheme needs its own answer, because the product starts at 1 and would otherwise
  // report one shard.
  if (protect_info->protect_info.empty()) return 0;
  uint32_t count = 1;
  for (const ProtectLevelS& level : protect_info->protect_info) {
    // Levels nest, so their sizes multiply: a 4 + 2 level combined with a 1 + 1 level gives 6 * 2
    // = 12 shards.
    count *= static_cast<uint32_t>(level.data_shard_cnt) + level.parity_shard_cnt;
  }
  return count;
}

uint32_t ChunkDistributionMap::GetProtectInfoByPGId(uint64_t pg_id, std::vector<ProtectLevel>** out) {
  const PgEntryS* pg = FindPg(static_cast<uint32_t>(pg_id));
  if (pg == nullptr) return 0;
  const PoolMapS* pool = cdmap_.pool_map[PoolOfPg(pg_id)];
  // Also stops an entry that no message has filled yet, whose index is still the default 0xFF,
  // unless the pool really has that many schemes.
  if (pg->cur_protect_idx >= pool->protect_table.size()) return 0;
  const std::vector<ProtectLevelS>& levels = pool->protect_table[pg->cur_protect_idx].protect_info;
  if (levels.size() > protect_buf_.size()) protect_buf_.resize(levels.size());
  for (size_t i = 0; i < levels.size(); ++i) protect_buf_[i] = ToProtectLevel(levels[i]);
  *out = &protect_buf_;
  // protect_buf_ keeps the size of the largest scheme served so far, so only this many leading
  // elements belong to the answer.
  return static_cast<uint32_t>(levels.size());
}

uint32_t ChunkDistributionMap::GetProtectInfoByChunkId(uint64_t chunk_id, std::vector<ProtectLevel>** out) {
  if (!ChunkPoolMapped(chunk_id)) return 0;
  return GetProtectInfoByPGId(GetPGIdByChunkId(chunk_id), out);
}

uint32_t ChunkDistributionMap::GetShardCntByPGId(uint64_t pg_id) {
  const PgEntryS* pg = FindPg(static_cast<uint32_t>(pg_id));
  if (pg == nullptr) return 0;
  const PoolMapS* pool = cdmap_.pool_map[PoolOfPg(pg_id)];
  // The same guards as GetProtectInfoByPGId, but the stored scheme is read in place, so levels
  // already handed out in protect_buf_ stay as they are.
  if (pg->cur_protect_idx >= pool->protect_table.size()) return 0;
  return CalculateShardCnt(&pool->protect_table[pg->cur_protect_idx]);
}

uint32_t ChunkDistributionMap::GetShardCntByChunkId(uint64_t chunk_id) {
  if (!ChunkPoolMapped(chunk_id)) return 0;
  return GetShardCntByPGId(GetPGIdByChunkId(chunk_id));
}

// ---- pool values and vdisks ----

uint64_t ChunkDistributionMap::GetCDMapVer(uint8_t pool_id) {
  const PoolMapS* pool = cdmap_.pool_map[pool_id];
  // 0 stands for a pool without a map, here and in the pool value queries below. A caller cannot
  // tell it from a stored 0.
  return pool == nullptr ? 0 : pool->cdmap_version;
}

uint64_t ChunkDistributionMap::GetPoolVerByPoolId(uint8_t pool_id) {
  const PoolMapS* pool = cdmap_.pool_map[pool_id];
  return pool == nullptr ? 0 : pool->pool_version;
}

uint32_t ChunkDistributionMap::GetChunkSizeByPoolId(uint8_t pool_id) {
  const PoolMapS* pool = cdmap_.pool_map[pool_id];
  return pool == nullptr ? 0 : pool->chunk_size;
}

uint64_t ChunkDistributionMap::GetCDMapVerByChunkId(uint64_t chunk_id) { return GetCDMapVer(PoolOfChunk(chunk_id)); }

uint8_t ChunkDistributionMap::GetCompAlgByChunkId(uint64_t chunk_id) {
  const PoolMapS* pool = cdmap_.pool_map[PoolOfChunk(chunk_id)];
  return pool == nullptr ? 0 : pool->comp_alg;
}

uint32_t ChunkDistributionMap::GetCompUintSizeChunkId(uint64_t chunk_id) {
  const PoolMapS* pool = cdmap_.pool_map[PoolOfChunk(chunk_id)];
  return pool == nullptr ? 0 : pool->comp_uint_size;
}

uint32_t ChunkDistributionMap::GetPGGenByPGId(uint32_t pg_id) {
  const PgEntryS* pg = FindPg(pg_id);
  return pg == nullptr ? 0 : pg->pg_gen;
}

uint64_t ChunkDistributionMap::GetVdiskSessionByVdiskId(uint8_t /*pool_id*/, uint32_t vdisk_id) {
  // Uses find, not operator[], so asking about an unknown vdisk leaves no entry behind, unlike
  // ToShardInfo. The two address queries below do the same and answer null.
  auto it = cdmap_.vdisk_map.find(vdisk_id);
  return it == cdmap_.vdisk_map.end() ? 0 : it->second.session_id;
}

std::string* ChunkDistributionMap::GetVdiskAddrByVdiskId(uint8_t /*pool_id*/, uint32_t vdisk_id) {
  auto it = cdmap_.vdisk_map.find(vdisk_id);
  return it == cdmap_.vdisk_map.end() ? nullptr : &it->second.io_address;
}

std::string* ChunkDistributionMap::GetVdiskCMAAddrByVdiskId(uint8_t /*pool_id*/, uint32_t vdisk_id) {
  auto it = cdmap_.vdisk_map.find(vdisk_id);
  return it == cdmap_.vdisk_map.end() ? nullptr : &it->second.cma_address;
}

// ---- update ----

std::string ChunkDistributionMap::CheckMap(const ::store::ChunkDistributionMap& cdmap) {
  // Only reads the message and stops at the first broken rule. What it accepts is what
  // NotifyCDMapChanged then uses as indexes without testing again, so a new indexed field there
  // needs a check here.
  const ::store::PoolInfo& pool = cdmap.pool();
  const uint32_t total = pool.total_pg_cnt();
  const uint32_t avail = pool.avail_pg_cnt();
  // A power of two shares no bit with its predecessor: 8 & 7 is 0 and passes, 6 & 5 is 4 and is
  // refused. 0 passes too, which permits a pool without PGs. The mask in the error_no overload of
  // GetAddrsByChunkId equals the modulus only under this rule.
  if ((total & (total - 1)) != 0) return "total_pg_cnt " + std::to_string(total) + " is not a power of two";
  const auto& pgs = cdmap.pgs_set().pgs();
  if (static_cast<uint64_t>(pgs.size()) != avail) {
    return std::to_string(pgs.size()) + " groups for avail_pg_cnt " + std::to_string(avail);
  }
  for (const ::store::ChunkProtectGroup& g : pgs) {
    const uint32_t pg_idx = g.pg_id() & kPgIndexMask;
    // The bound on avail keeps the index inside pg_table, which is sized to available_pg_cnt.
    if (pg_idx >= total || pg_idx >= CM_MAX_PG_IDX || pg_idx >= avail) {
      return "group index " + std::to_string(pg_idx) + " of pg " + std::to_string(g.pg_id()) +
             " is not below total_pg_cnt " + std::to_string(total) + ", avail_pg_cnt " + std::to_string(avail) +
             " and " + std::to_string(CM_MAX_PG_IDX);
    }
    const uint32_t n = static_cast<uint32_t>(g.init_set_size());
    // auth_set is held to the size of init_set because its indexes select init_set entries to
    // flag. The recovery and migration sets are not tested, since they are appended in message
    // order and their shard indexes address nothing there.
    for (const auto* set : {&g.init_set(), &g.auth_set()}) {
      for (const ::store::ShardInfo& s : *set) {
        if (s.shard_idx() >= n) {
          return "shard index " + std::to_string(s.shard_idx()) + " of pg " + std::to_string(g.pg_id()) +
                 " is not below its " + std::to_string(n) + " init_set entries";
        }
      }
    }
    // The first half must come first: it keeps the protect_table access in the second half in
    // range. new_protect_idx goes unchecked, as no query indexes with it.
    if (g.cur_protect_idx() >= static_cast<uint32_t>(pool.protect_table_size()) ||
        pool.protect_table(static_cast<int>(g.cur_protect_idx())).protect_level_size() == 0) {
      return "cur_protect_idx " + std::to_string(g.cur_protect_idx()) + " of pg " + std::to_string(g.pg_id()) +
             " names no protection scheme with a level (" + std::to_string(pool.protect_table_size()) +
             " schemes)";
    }
  }
  return "";
}

void ChunkDistributionMap::NotifyCDMapChanged(const ::store::ChunkDistributionMapResponse& response) {
  if (!response.has_cdmap()) return;
  const ::store::ChunkDistributionMap& cdmap = response.cdmap();
  const ::store::PoolInfo& msg_pool = cdmap.pool();
  // Tested before the cast, which would otherwise fold pool 256 onto pool 0 and overwrite that
  // pool's map.
  if (msg_pool.pool_id() > 255) return;
  const uint8_t pool_id = static_cast<uint8_t>(msg_pool.pool_id());
  // Checked before the slot is touched, so a refused first map leaves the pool unmapped and the
  // version logged below is then 0.
  if (const std::string reason = CheckMap(cdmap); !reason.empty()) {
    // A chunk master that keeps sending a bad map is heard at every refresh.
    TARN_LOG_LIMIT(chunkclient_logger, warning, 60, 10)
        << "refusing the chunk distribution map of pool " << static_cast<uint32_t>(pool_id) << " version "
        << cdmap.cdmap_ver() << ": " << reason << "; the pool keeps map version " << GetCDMapVer(pool_id);
    return;
  }

  // A reference to the slot itself, so the new PoolMapS is stored in pool_map, which owns it until
  // FreePool. An existing map is updated in place.
  PoolMapS*& slot = cdmap_.pool_map[pool_id];
  if (slot == nullptr) slot = new PoolMapS();
  PoolMapS& pool = *slot;
  pool.pool_id = pool_id;
  pool.pool_version = msg_pool.pool_ver();
  pool.cdmap_version = cdmap.cdmap_ver();
  pool.uncertain_read_flag = static_cast<uint8_t>(msg_pool.uncertain_read_flag());
  pool.chunk_size = msg_pool.chunk_size();
  pool.available_pg_cnt = msg_pool.avail_pg_cnt();
  pool.pg_cnt = msg_pool.total_pg_cnt();
  pool.comp_alg = static_cast<uint8_t>(msg_pool.comp_alg());
  pool.comp_uint_size = msg_pool.comp_uint_size();
  // Must come before the PG loop, which writes entries by index and does not extend the table.
  pool.pg_table.resize(pool.available_pg_cnt);

  pool.protect_table.resize(static_cast<size_t>(msg_pool.protect_table_size()));
  for (int i = 0; i < msg_pool.protect_table_size(); ++i) {
    const auto& levels = msg_pool.protect_table(i).protect_level();
    std::vector<ProtectLevelS>& stored = pool.protect_table[static_cast<size_t>(i)].protect_info;
    stored.resize(static_cast<size_t>(levels.size()));
    for (int j = 0; j < levels.size(); ++j) stored[static_cast<size_t>(j)] = LevelFromMessage(levels[j]);
  }

  for (const ::store::ChunkProtectGroup& g : cdmap.pgs_set().pgs()) {
    PgEntryS& e = pool.pg_table[g.pg_id() & kPgIndexMask];
    e.pg_id = g.pg_id();
    e.pg_status = static_cast<uint8_t>(g.pg_status());
    e.pg_gen = g.pg_gen();
    e.cur_protect_idx = static_cast<uint8_t>(g.cur_protect_idx());
    e.new_protect_idx = static_cast<uint8_t>(g.new_protect_idx());
    e.init_set.resize(static_cast<size_t>(g.init_set_size()));
    // Positions follow shard indexes, not message order.
    for (const ::store::ShardInfo& s : g.init_set()) e.init_set[s.shard_idx()] = ShardFromMessage(s);
    // Has to follow the init_set pass, because ShardFromMessage resets in_auth_set to false in
    // each entry it writes.
    for (const ::store::ShardInfo& a : g.auth_set()) e.init_set[a.shard_idx()].in_auth_set = true;
    // Entries are reused from the previous map, so the appended sets are emptied first; otherwise
    // shards of a finished recovery or migration would pile up.
    e.recovery_set.clear();
    for (const ::store::ShardInfo& s : g.recovery_set()) e.recovery_set.push_back(ShardFromMessage(s));
    e.migration_set.clear();
    for (const ::store::ShardInfo& s : g.migration_set()) e.migration_set.push_back(ShardFromMessage(s));
  }

  // A vdisk already held keeps its entry: the chunk-server client keeps its own address table.
  for (const ::store::VDiskInfo& v : cdmap.vdisks_set().vdisks_set()) {
    VDiskEntryS entry;
    entry.session_id = v.session_id();
    entry.vdisk_id = v.vdisk_id();
    entry.io_address = v.io_address();
    entry.cma_address = v.cma_address();
    // emplace does nothing when the key is present, which leaves address and session of a known
    // vdisk unchanged and keeps the strings behind handed-out pointers intact.
    cdmap_.vdisk_map.emplace(v.vdisk_id(), std::move(entry));
  }
}

// ---- dump ----

std::string FormatSize(uint64_t value) {
  static const char* const kUnits[] = {" B", " KiB", " MiB", " GiB", " TiB", " PiB", " EiB"};
  char text[32];
  if (value < 1024) {
    std::snprintf(text, sizeof(text), "%" PRIu64 "%s", value, kUnits[0]);
    return text;
  }
  int e = 1;
  while (e < 6 && (value >> (10 * e)) > 1023) ++e;
  // The loop above picks the largest unit that leaves at least 1 before the point. e stops at 6,
  // so the shift is at most 60 and fits 64 bits.
  const uint64_t unit = 1ULL << (10 * e);
  // Exact multiples print without decimals: 1048576 becomes "1 MiB", while 1536 goes on to "1.50
  // KiB".
  if (value % unit == 0) {
    std::snprintf(text, sizeof(text), "%" PRIu64 "%s", value >> (10 * e), kUnits[e]);
    return text;
  }
  const double scaled = static_cast<double>(value) / static_cast<double>(unit);
  // Drops decimals until the text fits 10 characters. 1048575 is first "1024.00 KiB", 11
  // characters, and then "1024.0 KiB", which fits.
  for (int precision = 2; precision >= 0; --precision) {
    std::snprintf(text, sizeof(text), "%.*f%s", precision, scaled, kUnits[e]);
    if (std::string(text).size() <= 10 || precision == 0) break;
  }
  return text;
}

namespace {

// The position in the list is the numeric value, so names must stay in the order of the values
// they stand for, without gaps. A PG status still at its default 0xFF prints as "255".
std::string Name(uint8_t value, std::initializer_list<const char*> names) {
  if (value < names.size()) return *(names.begin() + value);
  return std::to_string(value);  // a value without a name prints as its number
}

std::string StatusName(uint8_t v) { return Name(v, {"INVALID", "ACTIVE", "DEGRADE", "UNCERTAIN", "RECONSTRUCTION"}); }
std::string WritePolicyName(uint8_t v) { return Name(v, {"INVALID", "CONSISTENT_FIRST", "PERFORMANCE_FIRST"}); }
std::string ProtectPolicyName(uint8_t v) { return Name(v, {"INVALID", "EC", "REP"}); }
std::string EcTypeName(uint8_t v) { return Name(v, {"van", "cauchy", "hec"}); }

// Each id is followed by a comma, the last one too: "[7,8,]", or "[]" for no shards.
std::string ShardList(const std::vector<ShardIdInfS>& shards, bool auth_only) {
  std::string out = "[";
  for (const ShardIdInfS& shard : shards) {
    if (auth_only && !shard.in_auth_set) continue;
    out += std::to_string(shard.vdisk_id) + ",";
  }
  return out + "]";
}

}  // namespace

std::ostream& operator<<(std::ostream& os, const ChunkDistributionMap& map) {
  // A width set by setw holds for the next output only, so each padded cell needs its own L call,
  // and a value written after a label is not padded. std::left, however, stays set on the caller's
  // stream after the dump.
  auto L = [&os](int width) -> std::ostream& { return os << std::left << std::setw(width); };
  const auto line = [&os] { os << "\n" << std::flush; };
  os << std::string(26, '-') << "pool_info" << std::string(26, '-');
  line();
  for (uint32_t slot = 0; slot < kPoolSlots; ++slot) {
    const PoolMapS* pool = map.cdmap_.pool_map[slot];
    if (pool == nullptr) continue;
    L(32) << "cdmap_version:" << pool->cdmap_version;
    line();
    // Widened because a stream prints a uint8_t as a character, not as a number. The other 8-bit
    // values are cast for the same reason.
    L(32) << "pool_id: " << static_cast<uint32_t>(pool->pool_id);
    line();
    L(32) << "pool_version: " << pool->pool_version;
    line();
    L(32) << "chunk_size: " << FormatSize(pool->chunk_size);
    line();
    L(32) << "available_pg_cnt: " << pool->available_pg_cnt;
    line();
    L(32) << "total_pg_cnt: " << pool->pg_cnt;
    line();
    L(32) << "uncertain_read_flag: " << static_cast<uint32_t>(pool->uncertain_read_flag);
    line();
    L(32) << "comp_alg: " << static_cast<uint32_t>(pool->comp_alg);
    line();
    L(32) << "comp_uint_size: " << pool->comp_uint_size;
    line();
    line();
    L(15) << "protect_level";
    L(22) << "wr_policy";
    L(16) << "protect_policy";
    L(16) << "data_shard_cnt";
    L(18) << "parity_shard_cnt";
    L(19) << "degrade_shard_cnt";
    L(10) << "min_size";
    L(18) << "stripe_unit_size";
    L(10) << "ec_type";
    L(17) << "folding_size";
    line();
    for (const ProtectInfoS& scheme : pool->protect_table) {
      for (const ProtectLevelS& level : scheme.protect_info) {
        L(15) << static_cast<uint32_t>(level.level);
        L(22) << WritePolicyName(level.wr_policy);
        L(16) << ProtectPolicyName(level.protect_policy);
        L(16) << static_cast<uint32_t>(level.data_shard_cnt);
        L(18) << static_cast<uint32_t>(level.parity_shard_cnt);
        L(19) << static_cast<uint32_t>(level.degrade_shard_cnt);
        L(10) << static_cast<uint32_t>(level.min_size);
        L(18) << FormatSize(level.stripe_unit_size);
        L(10) << EcTypeName(level.ec_type);
        L(17) << static_cast<int32_t>(level.folding_size);
        line();
      }
    }
    line();
    L(16) << "pg_id";
    L(24) << "pg_status";
    L(32) << "init_set";
    L(32) << "auth_set";
    L(32) << "recovery_set";
    L(32) << "migration_set";
    line();
    for (const PgEntryS& pg : pool->pg_table) {
      // Pool and index apart: PG id 33554664 prints as "2.232".
      L(16) << (std::to_string(pg.pg_id >> 24) + "." + std::to_string(pg.pg_id & kPgIndexMask));
      L(24) << StatusName(pg.pg_status);
      // setw is a minimum, so a list of 32 or more characters fills its column completely; the
      // added space keeps it apart from auth_set.
      L(32) << ShardList(pg.init_set, false) + " ";
      // There is no stored auth set to print. The column is init_set filtered by the flag.
      L(32) << ShardList(pg.init_set, true);
      L(32) << ShardList(pg.recovery_set, false);
      L(32) << ShardList(pg.migration_set, false);
      line();
    }
    line();
    os << std::string(62, '-');
    line();
  }
  os << std::string(24, '-') << "vdisk_map_info" << std::string(24, '-');
  line();
  L(12) << "vdisk_id";
  L(48) << "io_address";
  L(32) << "cma_address";
  L(16) << "session_id";
  line();
  // By vdisk id, so that two dumps of one map compare line by line.
  std::vector<uint32_t> ids;
  ids.reserve(map.cdmap_.vdisk_map.size());
  for (const auto& [id, entry] : map.cdmap_.vdisk_map) ids.push_back(id);
  std::sort(ids.begin(), ids.end());
  for (uint32_t id : ids) {
    // at() because the map is const here and operator[] would need to insert. The ids were
    // collected from this same table, so each one is found.
    const VDiskEntryS& entry = map.cdmap_.vdisk_map.at(id);
    L(12) << entry.vdisk_id;
    L(48) << entry.io_address;
    L(32) << entry.cma_address;
    L(16) << entry.session_id;
    line();
  }
  line();
  return os;
}

}  // namespace store
}  // namespace tarn
}  // namespace quarn
