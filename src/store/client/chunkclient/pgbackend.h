// PGBackend: the planner of one placement group's shard requests. The pool keeps one per placement
// group that a read or an append touched, for the pool's life. A backend knows the group's present
// shards (active_shards_, rebuilt from the engine's map by UpdateActiveShardInfo after every map
// change) and turns a read or sparse read into a request group, and a shard's reply back into the
// caller's data.
//
// RepBackend serves replicated placement groups: one identical shard request per present replica, in
// ascending shard index; the pool sends the first and moves to the next on a failure or a short reply.
// It plans no appends (the replicated open chunk sends one request to every replica itself).
// Erasure-coded placement groups get no backend yet: the pool refuses their reads and appends.
//
// Ownership: a plan is a new group owned by the caller; the group owns its shard requests. The backend
// lends `pool_` (it outlives the backend).
//
// Thread safety: the owning engine's thread only; the map is that thread's engine's.
#pragma once

#include <cstdint>
#include <vector>

#include "store/chunk_distribution/chunk_distribution_map.h"
#include "store/client/chunkclient/chunkiorequest.h"
#include "store/client/chunkclient/libchunkclient.h"

namespace quarn {
namespace tarn {
namespace store {
namespace cc {

class Chunk;
class Pool;

// One meta (footer) byte goes with every 64 data bytes.
constexpr uint32_t kFooterOrder = 6;

class PGBackend {
 public:
  explicit PGBackend(Pool* pool) : pool_(pool) {}
  virtual ~PGBackend() = default;
  PGBackend(const PGBackend&) = delete;
  PGBackend& operator=(const PGBackend&) = delete;

  // Moves one good reply into the caller's context; 0 on success.
  virtual int ConstructReadData(AioReadChunkContext* ctx, SingleChunkIORequest* reply) = 0;
  // The same for a sparse read; sets the reply's group's read_len_.
  virtual int ConstructReadData(AioSparseReadChunkContext* ctx, SparseChunkIORequest* reply) = 0;
  // A new plan, or null when none is possible.
  virtual ChunkGroupIORequest* GenerateChunkIORequest(AioReadChunkContext* ctx) = 0;
  virtual ChunkGroupIORequest* GenerateChunkIORequest(AioAppendChunkContext* ctx, Chunk* chunk);
  virtual ChunkGroupSparseIORequest* GenerateChunkSparseIORequest(AioSparseReadChunkContext* ctx) = 0;
  virtual uint32_t GetStripeWidth() const { return 0; }

  // Rebuilds the present shards of `pg_id` (which must belong to the pool) from the calling thread's
  // engine's map: ascending shard index, shards without a vdisk left out. A shard whose index is not
  // below the group's shard count is left out with a warning.
  void UpdateActiveShardInfo(uint32_t pg_id);
  // The present shard of that index, or null. Valid until the next UpdateActiveShardInfo.
  const ShardInfoS* GetShardInfoById(uint8_t shard_index) const;
  const std::vector<ShardInfoS>& active_shards() const { return active_shards_; }

 protected:
  Pool* const pool_;  // not owned
  std::vector<ShardInfoS> active_shards_;
};

class RepBackend : public PGBackend {
 public:
  RepBackend(Pool* pool, uint32_t stripe_unit_size) : PGBackend(pool), stripe_width_(stripe_unit_size) {}

  int ConstructReadData(AioReadChunkContext* ctx, SingleChunkIORequest* reply) override;
  int ConstructReadData(AioSparseReadChunkContext* ctx, SparseChunkIORequest* reply) override;
  ChunkGroupIORequest* GenerateChunkIORequest(AioReadChunkContext* ctx) override;
  using PGBackend::GenerateChunkIORequest;
  ChunkGroupSparseIORequest* GenerateChunkSparseIORequest(AioSparseReadChunkContext* ctx) override;
  uint32_t GetStripeWidth() const override { return stripe_width_; }

  // The context's segments with touching ones merged, in order; sets the group's expect_len_ to the
  // total of the segments' lengths. The pool has checked the list (ordered, disjoint, none empty).
  void GetSparseReadSegs(const AioSparseReadChunkContext* ctx, RepChunkGroupSparseIORequest* group,
                         std::vector<std::pair<uint32_t, uint32_t>>* segs) const;

 private:
  const uint32_t stripe_width_;
};

}  // namespace cc
}  // namespace store
}  // namespace tarn
}  // namespace quarn
