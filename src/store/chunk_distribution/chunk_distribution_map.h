// The chunk distribution map (CDMAP): the chunk client's copy of the chunk master's placement data.
// Per pool it holds the pool's values, its table of protection schemes and its placement groups (PGs);
// for all pools together the virtual disks (vdisks) that PG shards live on. The chunk I/O path asks it
// which PG a chunk belongs to, which shards and addresses serve that PG, which protection levels
// apply, and whether a chunk may be written, read or deleted in its PG's present state.
//
// Identifiers: a chunk id carries its pool id in bits 63..56; a PG id is pool id << 24 | PG index;
// the PG index of a chunk is (chunk id & (2^56 - 1)) mod the pool's pg_cnt (a power of two). PG id 0
// doubles as "no PG". A pool whose pg_cnt is 0 answers PG id 0 for every chunk.
//
// Map content is outside input: NotifyCDMapChanged checks a whole map before it writes anything and
// refuses (logged at warning with the pool and the broken rule) a map that would break a rule the
// queries rely on; the pool's earlier map keeps answering. Queries never assert on map content and
// never write past a buffer: scratch buffers grow to a PG's shard and level counts, and callers'
// vectors are written by position only where the position lies inside them.
//
// Results handed out as pointers into the scratch buffers (addr_buf_, shard_buf_, protect_buf_) stay
// valid until the next query that fills the same buffer; string pointers into the vdisk table stay
// valid until Exit or destruction (entries are removed only there).
//
// Thread safety: none. The owning chunk client engine makes every call, updates included, from its
// one working thread, so no query sees a half-applied map.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "chunk_distribution_map.pb.h"

namespace quarn {
namespace tarn {
namespace store {

constexpr uint64_t CM_INVALID_CHUNK_ID = 0;
// A PG index loaded into the map lies below this.
constexpr uint32_t CM_MAX_PG_IDX = 65536;
constexpr uint32_t kPoolSlots = 256;

// One shard as the I/O path uses it; the address pointers point into the map's vdisk table.
struct ShardInfoS {
  uint64_t shard_gen = 0;
  uint32_t vdisk_id = 0;
  uint8_t shard_idx = 0;
  std::string* io_address = nullptr;
  std::string* cma_address = nullptr;
};

// One protection level as the I/O path uses it.
struct ProtectLevel {
  uint8_t level = 0;
  uint8_t wr_policy = 0;
  uint8_t protect_policy = 0;
  uint8_t data_shard_cnt = 0;
  uint8_t parity_shard_cnt = 0;
  uint8_t min_size = 0;
  uint8_t degrade_shard_cnt = 0;
  uint8_t ec_type = 0;
  uint32_t stripe_unit_size = 0;
  int8_t folding_size = 0;
};

// One level of a stored scheme; values are the message's, cut to 8 bits but stripe_unit_size.
struct ProtectLevelS {
  uint8_t level = 0;
  uint8_t wr_policy = 0;       // store::WritePolicy
  uint8_t protect_policy = 0;  // store::ProtectPolicy
  uint8_t data_shard_cnt = 0;
  uint8_t parity_shard_cnt = 0;
  uint8_t min_size = 0;  // the message's min_shard_cnt
  uint8_t degrade_shard_cnt = 0;
  uint8_t ec_type = 0;  // store::ECType
  int8_t folding_size = 0;
  uint32_t stripe_unit_size = 0;
};

// One protection scheme: its levels in message order; a chunk has the product over the levels of
// data + parity shards.
struct ProtectInfoS {
  std::vector<ProtectLevelS> protect_info;
};

struct ShardIdInfS {
  uint64_t shard_gen = 1;
  uint32_t vdisk_id = 0;
  uint8_t shard_idx = 0xFF;
  bool in_auth_set = false;  // init_set only: an authoritative shard
};

struct PgEntryS {
  uint32_t pg_id = 0xFFFFFFFF;  // as the chunk master sent it
  uint32_t pg_gen = 0;
  uint8_t pg_status = 0xFF;  // store::ChunkProtectGroupStatus
  uint8_t cur_protect_idx = 0xFF;
  uint8_t new_protect_idx = 0xFF;           // stored and printed, read by no query
  std::vector<ShardIdInfS> init_set;        // index = shard index
  std::vector<ShardIdInfS> recovery_set;    // message order
  std::vector<ShardIdInfS> migration_set;   // message order
};

struct PoolMapS {
  uint64_t cdmap_version = 0;
  uint64_t pool_version = 0;
  uint8_t pool_id = 0;
  uint8_t uncertain_read_flag = 0;
  uint8_t comp_alg = 0;
  uint32_t pg_cnt = 0;            // a power of two (or 0); the modulus of the chunk-to-PG rule
  uint32_t available_pg_cnt = 0;  // pg_table has exactly this many entries
  uint32_t chunk_size = 0;
  uint32_t comp_uint_size = 0;
  std::vector<ProtectInfoS> protect_table;
  std::vector<PgEntryS> pg_table;  // index = PG index
};

struct VDiskEntryS {
  uint64_t session_id = 0;
  uint32_t vdisk_id = 0;
  std::string io_address;
  std::string cma_address;
};

struct ChunkDistMapS {
  std::vector<PoolMapS*> pool_map;  // kPoolSlots slots, owned; null: no map for that pool
  std::unordered_map<uint32_t, VDiskEntryS> vdisk_map;
};

// What the engine and the I/O path ask of a distribution map. The operations with a body here answer
// 0 and leave out-parameters alone; ChunkDistributionMap overrides every one.
class CDMAPInterface {
 public:
  virtual bool GetShardInfo(uint32_t pg_id, uint32_t vdisk_id, ShardInfoS& out) = 0;
  virtual ~CDMAPInterface() = default;
  virtual uint32_t GetProtectInfoByChunkId(uint64_t chunk_id, std::vector<ProtectLevel>** out) {
    (void)chunk_id, (void)out;
    return 0;
  }
  virtual uint32_t GetPGGenByPGId(uint32_t pg_id) = 0;
  virtual uint32_t GetProtectInfoByPGId(uint64_t pg_id, std::vector<ProtectLevel>** out) {
    (void)pg_id, (void)out;
    return 0;
  }
  virtual uint32_t GetChunkSizeByPoolId(uint8_t pool_id) {
    (void)pool_id;
    return 0;
  }
  virtual uint32_t GetAddrsByChunkId(uint64_t chunk_id, std::vector<std::string*>** out) = 0;
  virtual bool IsPGIdStoredInVdiskId(uint32_t pg_id, uint32_t vdisk_id) = 0;
  virtual void ClearPoolsCdmap(std::unordered_set<uint8_t>& pool_ids) = 0;
  virtual uint64_t GetCDMapVerByChunkId(uint64_t chunk_id) = 0;
  virtual uint32_t GetVdiskIdSetByPGId(uint32_t pg_id, std::vector<uint32_t>& out) = 0;
  virtual uint32_t GetAddrsByChunkId(uint64_t chunk_id, std::vector<ShardInfoS>** out) {
    (void)chunk_id, (void)out;
    return 0;
  }
  virtual uint32_t GetAddrsByPGId(uint32_t pg_id, std::vector<ShardInfoS>* out) = 0;
  virtual uint32_t GetAddrsByPGId(uint32_t pg_id, std::vector<ShardInfoS>** out) {
    (void)pg_id, (void)out;
    return 0;
  }
  // Sets *error_no to 0, or to 12205 ("pool is already deleted") when the chunk's pool has no map or
  // its PG does not exist; then nothing is handed out and the result is 0.
  virtual uint32_t GetAddrsByChunkId(uint64_t chunk_id, std::vector<ShardInfoS>** out, int32_t* error_no) {
    (void)chunk_id, (void)out, (void)error_no;
    return 0;
  }
  virtual uint32_t GetAddrsByChunkId(uint64_t chunk_id, std::vector<std::string*>* out) = 0;
  virtual uint32_t GetAddrsByChunkId(uint64_t chunk_id, std::vector<ShardInfoS>* out) = 0;
  virtual bool CanChunkBeWriten(uint64_t chunk_id) = 0;
  virtual bool CanChunkBeReaded(uint64_t chunk_id) = 0;
  virtual bool CanChunkBeDelete(uint64_t chunk_id) = 0;
  virtual uint32_t GetPGIdByChunkId(uint64_t chunk_id) {
    (void)chunk_id;
    return 0;
  }
  virtual uint32_t GetAddrsByPGId(uint32_t pg_id, std::vector<std::string*>* out) = 0;
  virtual void NotifyCDMapChanged(const ::store::ChunkDistributionMapResponse& response) = 0;
  virtual uint64_t GetCDMapVer(uint8_t pool_id) {
    (void)pool_id;
    return 0;
  }
  virtual uint64_t GetPoolVerByPoolId(uint8_t pool_id) {
    (void)pool_id;
    return 0;
  }
  virtual uint64_t GetVdiskSessionByVdiskId(uint8_t pool_id, uint32_t vdisk_id) = 0;
  virtual std::string* GetVdiskAddrByVdiskId(uint8_t pool_id, uint32_t vdisk_id) = 0;
  virtual std::string* GetVdiskCMAAddrByVdiskId(uint8_t pool_id, uint32_t vdisk_id) = 0;
  virtual uint8_t GetCompAlgByChunkId(uint64_t chunk_id) = 0;
  virtual uint32_t GetCompUintSizeChunkId(uint64_t chunk_id) = 0;
  virtual bool Init() = 0;
  virtual void Exit() = 0;
  virtual uint32_t GetShardCntByChunkId(uint64_t chunk_id) = 0;
  virtual uint32_t GetShardCntByPGId(uint64_t pg_id) {
    (void)pg_id;
    return 0;
  }
  virtual bool GetAllShardsByChunkId(uint64_t chunk_id, std::vector<ShardInfoS>* init,
                                     std::vector<ShardInfoS>* recov, std::vector<ShardInfoS>* migra) = 0;
};

class ChunkDistributionMap : public CDMAPInterface {
 public:
  ChunkDistributionMap();
  ~ChunkDistributionMap() override;
  ChunkDistributionMap(const ChunkDistributionMap&) = delete;
  ChunkDistributionMap& operator=(const ChunkDistributionMap&) = delete;

  // The shard that the vdisk holds in the PG: recovery set first, then migration set, then init set.
  bool GetShardInfo(uint32_t pg_id, uint32_t vdisk_id, ShardInfoS& out) override;
  uint32_t GetProtectInfoByChunkId(uint64_t chunk_id, std::vector<ProtectLevel>** out) override;
  uint32_t GetPGGenByPGId(uint32_t pg_id) override;
  // The levels of the PG's scheme in force, copied into protect_buf_; 0 when the PG, its pool or its
  // scheme is missing.
  uint32_t GetProtectInfoByPGId(uint64_t pg_id, std::vector<ProtectLevel>** out) override;
  uint32_t GetChunkSizeByPoolId(uint8_t pool_id) override;
  uint32_t GetAddrsByChunkId(uint64_t chunk_id, std::vector<std::string*>** out) override;
  bool IsPGIdStoredInVdiskId(uint32_t pg_id, uint32_t vdisk_id) override;
  void ClearPoolsCdmap(std::unordered_set<uint8_t>& pool_ids) override;
  uint64_t GetCDMapVerByChunkId(uint64_t chunk_id) override;
  // Vdisk id per shard index (0 where not authoritative); `out` is resized to the init set.
  uint32_t GetVdiskIdSetByPGId(uint32_t pg_id, std::vector<uint32_t>& out) override;
  uint32_t GetAddrsByChunkId(uint64_t chunk_id, std::vector<ShardInfoS>** out) override;
  // The PG's authoritative shards in shard-index order, written by position into `out` (never
  // resized; positions past its end are counted but not written). None for an UNCERTAIN PG unless
  // the pool reads uncertain PGs. A vdisk the table lacks gets an empty entry.
  uint32_t GetAddrsByPGId(uint32_t pg_id, std::vector<ShardInfoS>* out) override;
  uint32_t GetAddrsByPGId(uint32_t pg_id, std::vector<ShardInfoS>** out) override;
  uint32_t GetAddrsByChunkId(uint64_t chunk_id, std::vector<ShardInfoS>** out, int32_t* error_no) override;
  uint32_t GetAddrsByChunkId(uint64_t chunk_id, std::vector<std::string*>* out) override;
  uint32_t GetAddrsByChunkId(uint64_t chunk_id, std::vector<ShardInfoS>* out) override;
  bool CanChunkBeWriten(uint64_t chunk_id) override;
  bool CanChunkBeReaded(uint64_t chunk_id) override;
  bool CanChunkBeDelete(uint64_t chunk_id) override;
  uint32_t GetPGIdByChunkId(uint64_t chunk_id) override;
  // I/O addresses of the authoritative shards, each at its shard index of `out` (positions outside
  // `out` are skipped); the result is the number of authoritative shards.
  uint32_t GetAddrsByPGId(uint32_t pg_id, std::vector<std::string*>* out) override;
  // Applies one pool's complete map (see the file comment); versions are not compared.
  void NotifyCDMapChanged(const ::store::ChunkDistributionMapResponse& response) override;
  uint64_t GetCDMapVer(uint8_t pool_id) override;
  uint64_t GetPoolVerByPoolId(uint8_t pool_id) override;
  // The vdisk queries look vdisks up in the table shared by all pools; pool_id is not used.
  uint64_t GetVdiskSessionByVdiskId(uint8_t pool_id, uint32_t vdisk_id) override;
  std::string* GetVdiskAddrByVdiskId(uint8_t pool_id, uint32_t vdisk_id) override;
  std::string* GetVdiskCMAAddrByVdiskId(uint8_t pool_id, uint32_t vdisk_id) override;
  uint8_t GetCompAlgByChunkId(uint64_t chunk_id) override;
  uint32_t GetCompUintSizeChunkId(uint64_t chunk_id) override;
  // Sizes the scratch buffers; always true.
  bool Init() override;
  // Drops every pool map and every vdisk; the map stays usable.
  void Exit() override;
  uint32_t GetShardCntByChunkId(uint64_t chunk_id) override;
  uint32_t GetShardCntByPGId(uint64_t pg_id) override;
  bool GetAllShardsByChunkId(uint64_t chunk_id, std::vector<ShardInfoS>* init, std::vector<ShardInfoS>* recov,
                             std::vector<ShardInfoS>* migra) override;

  void FreePool(uint8_t pool_id);
  // The PG's entry, or null when its pool has no map or the PG does not exist.
  const PgEntryS* GetPgEntryByPGID(uint32_t pg_id) const;
  // Product over the scheme's levels of data + parity shards; 0 for a scheme without levels.
  static uint32_t CalculateShardCnt(const ProtectInfoS* protect_info);

  friend std::ostream& operator<<(std::ostream& os, const ChunkDistributionMap& map);

 private:
  // The reason a map may not be applied; empty when it may.
  static std::string CheckMap(const ::store::ChunkDistributionMap& cdmap);
  PgEntryS* FindPg(uint32_t pg_id) const;
  // True when the chunk's pool has a map with PGs.
  bool ChunkPoolMapped(uint64_t chunk_id) const;
  // The chunk's PG entry; null when its pool has no map or its PG does not exist.
  PgEntryS* FindChunkPg(uint64_t chunk_id);
  ShardInfoS ToShardInfo(const ShardIdInfS& shard);

  ChunkDistMapS cdmap_;
  std::vector<std::string*> addr_buf_;
  std::vector<ShardInfoS> shard_buf_;
  std::vector<ProtectLevel> protect_buf_;
};

// The whole map as text tables (pool values, protection levels, PGs, then the vdisks by id).
std::ostream& operator<<(std::ostream& os, const ChunkDistributionMap& map);
// A byte count as "512 B", "64 MiB", "1.50 KiB".
std::string FormatSize(uint64_t value);

}  // namespace store
}  // namespace tarn
}  // namespace quarn
