// PGBackend: the planner of one placement group's shard requests. The pool keeps one per placement
// group that a read or an append touched, for the pool's life. A backend knows the group's present
// shards (active_shards_, rebuilt from the engine's map by UpdateActiveShardInfo after every map
// change) and turns a read or sparse read into a request group, and a shard's reply back into the
// caller's data.
//
// RepBackend serves replicated placement groups: one identical shard request per present replica, in
// ascending shard index; the pool sends the first and moves to the next on a failure or a short reply.
// It plans no appends (the replicated open chunk sends one request to every replica itself).
//
// ECBackend serves erasure-coded placement groups: k data shards (0 to k-1) and m code shards (k to
// k+m-1); byte x of a chunk lies in stripe x / W on data shard (x mod W) / U at shard offset
// (x / W) x U + x mod U (U the stripe unit, W = k x U). An append encodes every stripe it completes;
// the chunk's unfull last stripe stays in replicated form: its bytes on their data shards and a plain
// copy of them (the extent) on every code shard after that shard's parity units. Its read planners
// give no plan yet, so erasure-coded reads are refused.
//
// Ownership: a plan is a new group owned by the caller; the group owns its shard requests. The backend
// lends `pool_` (it outlives the backend).
//
// Thread safety: the owning engine's thread only; the map is that thread's engine's.
#pragma once

#include <cstdint>
#include <set>
#include <vector>

#include "common/erasure_code/erasure_code.h"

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

// The read stage of an erasure-coded read group (ChunkGroupIORequest::read_stage_).
enum ReadStage : uint16_t {
  kReadStageNone = 0,       // every group starts so; appends keep it
  kReadStagePartial = 1,    // only the data shards that hold the range
  kReadStageFullStripe = 2,  // exactly k shards over the covering stripes
  kReadStageAllShards = 3,   // more than k shards over the covering stripes
};

// ECSingleChunkIORequest::req_type values of erasure-coded shard requests.
constexpr uint8_t kReqTypeECData = 2;
constexpr uint8_t kReqTypeECCode = 3;

// A code shard whose append data reaches this size gets it in one reserved piece.
constexpr uint32_t kCodeShardAreaMin = 32768;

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

// The stripe geometry of an erasure-coded placement group.
struct StripeInfo {
  uint16_t data_shard_cnt = 0;  // k
  uint8_t footer_order = kFooterOrder;
  uint32_t stripe_unit = 0;   // U: bytes of one shard in one stripe
  uint32_t stripe_width = 0;  // U x k: data bytes of one stripe
  uint32_t meta_unit = 0;     // U >> 6
};

class ECBackend : public PGBackend {
 public:
  // `ec_impl`: the group's code (k + m shards); `k` and `stripe_unit` from its protect level.
  ECBackend(Pool* pool, common::ErasureCodeInterfaceRef ec_impl, uint32_t k, uint32_t stripe_unit);
  ~ECBackend() override;

  // Reads of erasure-coded chunks are not planned yet: no plan, and a reply is never good (-12301).
  int ConstructReadData(AioReadChunkContext* ctx, SingleChunkIORequest* reply) override;
  int ConstructReadData(AioSparseReadChunkContext* ctx, SparseChunkIORequest* reply) override;
  ChunkGroupIORequest* GenerateChunkIORequest(AioReadChunkContext* ctx) override;
  ChunkGroupSparseIORequest* GenerateChunkSparseIORequest(AioSparseReadChunkContext* ctx) override;
  // The append plan: data-shard requests in shard order, then one request per code shard. `chunk` is
  // the context's ECChunk with its caches allocated and its writing caches empty, and active_shards_
  // holds shards 0 to k+m-1 in order (the chunk checks both). Fills the chunk's writing caches with
  // the bytes of the new unfull stripe. Null, with the caches' lengths unchanged, only when memory for
  // a stripe workspace or a code shard's bytes cannot be had.
  ChunkGroupIORequest* GenerateChunkIORequest(AioAppendChunkContext* aioctx, Chunk* chunk) override;
  uint32_t GetStripeWidth() const override { return sinfo_.stripe_width; }

  uint32_t GetDataShardCnt() const { return ec_impl_->get_data_chunk_count(); }
  uint32_t GetChunkCnt() const { return ec_impl_->get_chunk_count(); }
  const StripeInfo& sinfo() const { return sinfo_; }

  // Shard choice of reads.
  void GetWantToReadShards(std::set<int>* want) const;
  // The data shards that hold the context's range; true when a partial read can serve it (shorter
  // than a stripe width).
  bool GetWantToReadShards(const AioReadChunkContext* ctx, std::set<int>* want) const;
  // 0 with *out set, or -12301 (partial, a wanted shard unavailable; *out untouched), or the code's
  // minimum_to_decode result.
  int GetMinAvailToReadShards(const std::set<int>& want, bool all_avail, bool partial, std::set<int>* out) const;
  // The shards the mock-down options treat as down; false (nothing filled) when they are off or
  // inconsistent.
  bool GetMockDownInfo(std::set<int>& down) const;
  // [offset, end) widened to whole stripes.
  void GetReadBoundary(uint32_t offset, uint32_t end, uint32_t* start, uint32_t* stripe_end,
                       uint32_t* stripe_cnt) const;

  // k data buffers then m parity buffers of chunk_size bytes each.
  int Encode(std::vector<void*>* chunks, uint32_t chunk_size);
  // Rebuilds and appends k x chunk_size bytes from out[0] (the k data buffers back to back) to result.
  int Decode(const std::set<int>& want, const std::vector<void*>& in, std::vector<void*>* out,
             common::IOSlice* result, uint32_t chunk_size);

  // The append's pieces (see GenerateChunkIORequest). 0, or -12300 when memory cannot be had.
  int EncodeShards(AioAppendChunkContext* aioctx, std::vector<common::IOSlice>* data_shards,
                   std::vector<common::IOSlice>* meta_shards, uint32_t* extent_len, bool* in_batchs, Chunk* chunk);

  uint64_t encode_ns() const { return encode_ns_; }
  uint64_t decode_ns() const { return decode_ns_; }
  uint64_t new_req_ns() const { return new_req_ns_; }

  // Test seam: the next `count` stripe workspaces cannot be allocated.
  static void FailWorkspaceAllocForTest(int count);

 private:
  // The stripe that the data cache begins: `stripe_data` holds its k data units and room for m
  // parity units (meta likewise, or null).
  void EncodeInEC(AioAppendChunkContext* aioctx, void* stripe_data, void* stripe_meta,
                  std::vector<common::IOSlice>* data_shards, std::vector<common::IOSlice>* meta_shards,
                  uint32_t cached_data_len, Chunk* chunk, std::vector<void*>* areas_mem);
  // The W appended bytes from data_off, encoded in the scratch `stripe_buf` (and `meta_buf`).
  void EncodeInEC(AioAppendChunkContext* aioctx, void* stripe_buf, void* meta_buf, uint32_t data_off,
                  std::vector<common::IOSlice>* data_shards, std::vector<common::IOSlice>* meta_shards,
                  Chunk* chunk, std::vector<void*>* areas_mem);
  // The appended bytes from data_off on, which start at byte cached_data_len of an unfull stripe.
  void EncodeInRep(AioAppendChunkContext* aioctx, uint32_t data_off, std::vector<common::IOSlice>* data_shards,
                   std::vector<common::IOSlice>* meta_shards, uint32_t cached_data_len, Chunk* chunk,
                   std::vector<void*>* areas_mem);
  // A parity unit (or extent bytes) for code shard j: into its area when areas are used, else copied.
  void PutCodeBytes(const void* bytes, uint32_t n, uint32_t j, std::vector<common::IOSlice>* data_shards,
                    std::vector<void*>* areas_mem);
  void CopyAppend(common::IOSlice* slice, const void* bytes, size_t n);
  // A copy found no buffer block: the writing caches are emptied again; -12300.
  int FailAppend(const AioAppendChunkContext* aioctx, Chunk* chunk);

  common::ErasureCodeInterfaceRef ec_impl_;
  StripeInfo sinfo_;
  uint64_t encode_ns_ = 0;
  uint64_t decode_ns_ = 0;
  uint64_t new_req_ns_ = 0;
  bool alloc_failed_ = false;  // a copy of this append found no buffer block
};

}  // namespace cc
}  // namespace store
}  // namespace tarn
}  // namespace quarn
