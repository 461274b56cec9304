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
// copy of them (the extent) on every code shard after that shard's parity units.
//
// An erasure-coded read runs in read stages (ReadStage): the data shards that hold a range shorter than
// a stripe (1), else whole stripes from the k shards the code needs (2), else, and on the pool's
// retry, whole stripes from every available shard (3). ConstructReadData gathers a stage's replies,
// rebuilding missing data shards with the code, and hands the asked range to the caller's context; it
// may run while some shard requests of the group are still in flight, and looks only at replies the
// pool has counted. Replies are outside input: what does not fit the layout is not used (warning), and
// a stripe that cannot be rebuilt leaves the group's decode_failed_ set and the data short.
//
// Ownership: a plan is a new group owned by the caller; the group owns its shard requests. The backend
// lends `pool_` (it outlives the backend).
//
// Thread safety: the owning engine's thread only; the map is that thread's engine's.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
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

  // Gathers the replies of `reply`'s group by its read stage and, on 0, appends the asked range to the
  // context (data unless meta only, and meta). 0, or -12301 (a stage-2 group with too few good replies
  // that the replicated tail cannot make up for); nothing is appended on an error.
  int ConstructReadData(AioReadChunkContext* ctx, SingleChunkIORequest* reply) override;
  // The same for a sparse read: fills the segments and sets the group's read_len_.
  int ConstructReadData(AioSparseReadChunkContext* ctx, SparseChunkIORequest* reply) override;
  // The first stage's plan (see ReadStage); null, with a warning, when fewer than k shards can be read.
  ChunkGroupIORequest* GenerateChunkIORequest(AioReadChunkContext* ctx) override;
  // A stage-2 plan of the segments' stripes; null, with a warning, when fewer than k shards can be read.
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
  // Rebuilds and appends k x chunk_size bytes from out[0] (the k data buffers back to back) to result: 0,
  // the code's failure, or -12300 when the bytes cannot be had (result then unchanged).
  int Decode(const std::set<int>& want, const std::vector<void*>& in, std::vector<void*>* out,
             common::IOSlice* result, uint32_t chunk_size);

  // ---- read plans (each a new group owned by the caller; every index must be an active shard) ----
  // Stage 1: the data shards that hold the range, each asked for its own bytes. The range is shorter
  // than a stripe and its data shards are available.
  ChunkGroupIORequest* GeneratePartialReadRequest(AioReadChunkContext* ctx);
  // Stage 2 (exactly k shards) and stage 3 (any set): every shard asked for the covering stripes.
  ChunkGroupIORequest* GenerateFullStripeReadRequest(AioReadChunkContext* ctx, const std::set<int>& real_to_read);
  ChunkGroupIORequest* GenerateAllShardsReadRequest(AioReadChunkContext* ctx, const std::set<int>& real_to_read);
  // The stripes the segments touch, merged into runs, from every shard of the set.
  ChunkGroupSparseIORequest* GenerateFullStripeSparseReadRequest(AioSparseReadChunkContext* ctx,
                                                                 const std::set<int>& shards, uint16_t read_stage);
  // The shard ranges (one per run of stripes) and the group's SegStripe list, total and stripe count.
  void GetSparseReadSegs(AioSparseReadChunkContext* ctx, ECChunkGroupSparseIORequest* group,
                         std::vector<std::pair<uint32_t, uint32_t>>* segs) const;

  // ---- read completion ----
  // Hands the gathered slices to the context: whole at stage 1, else the range cut from the stripes. With
  // `take`, slices the context gets whole are moved there (left empty) instead of shared, for a caller that
  // drops them next.
  void FillAioData(AioReadChunkContext* ctx, common::IOSlice* data, common::IOSlice* meta, uint16_t stage,
                   bool take = false) const;
  // Each segment's bytes from the gathered stripes; sets the group's read_len_.
  void FillAioData(AioSparseReadChunkContext* ctx, ECChunkGroupSparseIORequest* group, common::IOSlice* data,
                   common::IOSlice* meta) const;
  // Stage 1: the replies joined in range order; stops (0, shorter data) at a reply that falls short.
  int CollectPartialReadData(ECChunkGroupIORequest* group, common::IOSlice* data, common::IOSlice* meta);
  // Stage 2: combined from the data shards, or decoded; -12301 when too few replies are good and the
  // replicated tail gives nothing.
  int CollectFullStripeData(ECChunkGroupIORequest* group, common::IOSlice* data, common::IOSlice* meta);
  int CollectFullStripeData(ECChunkGroupSparseIORequest* group, common::IOSlice* data, common::IOSlice* meta);
  // Stage 3: stripe by stripe from the good replies, then the tail; always 0.
  int CollectAllShardsReadData(ECChunkGroupIORequest* group, common::IOSlice* data, common::IOSlice* meta);
  int CollectAllShardsReadData(ECChunkGroupSparseIORequest* group, common::IOSlice* data, common::IOSlice* meta);

  // The append's pieces (see GenerateChunkIORequest). 0, or -12300 when memory cannot be had.
  int EncodeShards(AioAppendChunkContext* aioctx, std::vector<common::IOSlice>* data_shards,
                   std::vector<common::IOSlice>* meta_shards, uint32_t* extent_len, bool* in_batchs, Chunk* chunk);

  uint64_t encode_ns() const { return encode_ns_; }
  uint64_t decode_ns() const { return decode_ns_; }
  uint64_t new_req_ns() const { return new_req_ns_; }

  // Test seam: the next `count` stripe (append) and decode (read) workspaces cannot be allocated.
  static void FailWorkspaceAllocForTest(int count);

 private:
  // The stripe that the data cache begins: `stripe_data` holds its k data units and room for m
  // parity units (meta likewise, or null).
  void EncodeInEC(AioAppendChunkContext* aioctx, void* stripe_data, void* stripe_meta,
                  std::vector<common::IOSlice>* data_shards, std::vector<common::IOSlice>* meta_shards,
                  uint32_t cached_data_len, Chunk* chunk, std::vector<void*>* areas_mem);
  // Where the next in-place unit of a slice is looked up (and shared from): the block holding the last unit
  // and its offset.
  using UnitCursor = common::IOSlice::Walk;
  // The W appended bytes from data_off. Every data unit that lies in one block of the append at a 16-byte
  // boundary is encoded where it is; only the others are copied into their unit of the scratch
  // `stripe_buf` (and `meta_buf`). data_off ascends from one call to the next with the same cursors.
  void EncodeInEC(AioAppendChunkContext* aioctx, void* stripe_buf, void* meta_buf, uint32_t data_off,
                  std::vector<common::IOSlice>* data_shards, std::vector<common::IOSlice>* meta_shards,
                  UnitCursor* data_cursor, UnitCursor* meta_cursor, std::vector<void*>* areas_mem);
  // How many of the next `most` whole stripes of `data` from data_off (no meta) can go through
  // EncodeRunInEC, and their bytes' range of one block in *run: those that lie in the block holding
  // data_off, from a 16-byte boundary, when every code shard's parity goes into its area (at a 16-byte
  // boundary); 0 when none.
  uint32_t EncodableRun(const common::IOSlice& data, UnitCursor* cursor, uint32_t data_off, uint32_t most,
                        const std::vector<void*>& areas_mem, common::IOSlice::BlockPiece* run);
  // `count` stripes found by EncodableRun: encoded where they lie, the parity straight into the areas
  // (which move on), each data unit shared onto its shard from the run's block.
  void EncodeRunInEC(const common::IOSlice::BlockPiece& run, uint32_t count,
                     std::vector<common::IOSlice>* data_shards, std::vector<void*>* areas_mem);
  // Bytes [pos, pos + n) of `slice` where they lie, when in one block at a 16-byte boundary, else copied
  // into `scratch`. The encoder only reads data units, so the pointer is never written through.
  static unsigned char* UnitInPlace(const common::IOSlice& slice, UnitCursor* cursor, uint64_t pos, uint32_t n,
                                    void* scratch);
  // One stripe's units of `slice` from byte `first` (unit bytes each): ptrs[0, k) at the data units, in
  // place or copied into their unit of `scratch`, each also shared onto its shard; ptrs[k, n) at the
  // scratch's parity units.
  void PlaceStripeUnits(const common::IOSlice& slice, UnitCursor* cursor, uint64_t first, uint32_t unit,
                        void* scratch, std::vector<void*>* ptrs, std::vector<common::IOSlice>* shards) const;
  // Where byte `pos` of `slice` lies, with the bytes from there to the end of its block in *avail; null
  // (and *avail untouched) past the end. The cursor moves on from where the previous call left it.
  static const char* InBlock(const common::IOSlice& slice, UnitCursor* cursor, uint64_t pos, uint64_t* avail);
  // The piece that holds bytes [pos, pos + len) of `slice` as one range of one block, cut to them (offset
  // and length); false when they are not in one piece.
  static bool RunPiece(const common::IOSlice& slice, uint64_t pos, uint64_t len, common::IOSlice::BlockPiece* run);
  // Aims parity pointers p[k..n) at the code shards' areas where the encoder may write there directly
  // (areas in use, 16-byte aligned); in_area[j - k] tells which. The others keep their scratch unit.
  void AimParityAtAreas(std::vector<void*>* p, std::vector<void*>* areas_mem, std::vector<bool>* in_area) const;
  // After the encode: areas written in place move on by n, other parity units go through PutCodeBytes.
  void SettleParity(const std::vector<void*>& p, const std::vector<bool>& in_area, uint32_t n,
                    std::vector<common::IOSlice>* data_shards, std::vector<void*>* areas_mem);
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

  // Whether a reply can be what its shard holds: a code shard's is whole parity units, then its extent
  // (a warning when not); a data shard's always can.
  template <typename Reply>
  bool FitsLayout(const Reply* reply) const;
  // Read stages 2 and 3: one request per shard of the set over the covering stripes.
  ChunkGroupIORequest* GenerateStripeReadRequest(AioReadChunkContext* ctx, const std::set<int>& real_to_read,
                                                 uint16_t stage);

  // The assembly of stages 2 and 3, for reads (ECChunkGroupIORequest, SingleChunkIORequest) and sparse
  // reads (ECChunkGroupSparseIORequest, SparseChunkIORequest) alike. Shard index -> good reply.
  template <typename Reply>
  using Responses = std::map<uint32_t, Reply*>;
  template <typename Group, typename Reply>
  int CollectFullStripe(Group* group, common::IOSlice* data, common::IOSlice* meta);
  template <typename Group, typename Reply>
  void CollectAllShards(Group* group, common::IOSlice* data, common::IOSlice* meta);
  // The good replies of a stage-2 group (k requests); whether a code shard is among them, and the one
  // whose parity part is the shortest.
  template <typename Group, typename Reply>
  void CollectResponseToDecode(Group* group, Responses<Reply>* responses, bool* have_code_shard,
                               Reply** extent_rsp) const;
  template <typename Group, typename Reply>
  void SellectResponseToDecode(Group* group, Responses<Reply>* responses) const;
  // The stripes straight from data shards 0 to k-1, up to where the first of them ends.
  template <typename Group, typename Reply>
  void CombineShardsData(Group* group, common::IOSlice* data, common::IOSlice* meta) const;
  // Every whole stripe the extent reply's parity covers, decoded, then its extent.
  template <typename Group, typename Reply>
  void DecodeShardsData(Group* group, common::IOSlice* data, common::IOSlice* meta, const Responses<Reply>& responses,
                        Reply* extent_rsp);
  // One stripe rebuilt into the workspace (data slots, then meta slots) from `replies`, in shard
  // order, and appended: 0, or -5 (a reply too short for the stripe, or the code cannot rebuild it).
  template <typename Reply>
  int DecodeInEC(const std::vector<Reply*>& replies, bool check_length, uint32_t stripe, const std::set<int>& want,
                 void* data_area, void* meta_area, common::IOSlice* data, common::IOSlice* meta);
  // How many stripes from `stripe` on (at most `most`) one call of the code can rebuild: every reply holds
  // data only (no meta, not meta-only) and its units of those stripes lie back to back in one of its blocks
  // from a 16-byte boundary. 0 when fewer than two.
  // Most bytes of one shard a run's decode covers: longer runs go through the code in several calls.
  static constexpr uint64_t kDecodeRunBytes = 1u << 20;
  template <typename Reply>
  uint32_t DecodableRun(const std::vector<Reply*>& replies, uint32_t stripe, uint32_t most);
  // `count` stripes from `stripe` on (a DecodableRun) rebuilt in one call of the code, each lost data shard
  // into one buffer, and appended stripe by stripe as DecodeInEC does: 0, or -5.
  template <typename Reply>
  int DecodeRunInEC(const std::vector<Reply*>& replies, uint32_t stripe, uint32_t count, const std::set<int>& want,
                    common::IOSlice* data);
  // One stage-3 stripe from exactly k replies (each already long enough for it): DecodeInEC unchecked.
  // The wanted set is taken by reference, not copied per stripe: it is the read's and does not change.
  template <typename Reply>
  int DecodeStripeData(const std::vector<Reply*>& rsps, uint32_t stripe, const std::set<int>& want, void* data_area,
                       void* meta_area, common::IOSlice* data, common::IOSlice* meta);
  // Stripe by stripe from the good replies of stage 3: combined, decoded or, from the first stripe
  // fewer than k replies reach, the tail.
  template <typename Group, typename Reply>
  void ConstructStripesData(Group* group, const Responses<Reply>& responses, common::IOSlice* data,
                            common::IOSlice* meta);
  template <typename Reply>
  void CombineStripeData(const std::vector<Reply*>& replies, uint32_t stripe, common::IOSlice* data,
                         common::IOSlice* meta) const;
  // The longer of the run from data shards 0, 1, ... and a code shard's extent, from stripe `stripe`.
  template <typename Reply>
  void CombineTailData(const Responses<Reply>& responses, uint32_t stripe, common::IOSlice* data,
                       common::IOSlice* meta) const;
  // What fewer than k good replies of stage 2 can give from the replicated form: a code shard's extent
  // alone, else the data shards unit by unit. False when nothing.
  template <typename Group, typename Reply>
  bool DecodeInRepLess(Group* group, bool have_code_shard, Reply* extent_rsp, common::IOSlice* data,
                       common::IOSlice* meta) const;
  // A decode workspace of n x U data and n x U / 64 meta bytes, counted in the engine; null when none
  // can be had.
  void* AllocDecodeWorkspace(size_t* size);
  void FreeDecodeWorkspace(void* workspace, size_t size);

  common::ErasureCodeInterfaceRef ec_impl_;
  StripeInfo sinfo_;
  uint64_t encode_ns_ = 0;
  uint64_t decode_ns_ = 0;
  uint64_t new_req_ns_ = 0;
  bool alloc_failed_ = false;  // a copy of this append found no buffer block
  // DecodeInEC's per-stripe pointer tables, kept between stripes so that a degraded read allocates none per
  // stripe. Used on the backend's thread only, as the timing fields above.
  struct DecodeScratch {
    std::vector<void*> all_data, all_meta, in_data, in_meta, units, rebuilt_at, by_shard;
    // Per shard, where the previous stripe's unit lay in its reply: the stripes of one read ascend, so each
    // unit is found from there instead of from the reply's first block. Reset before each read's stripes.
    std::vector<UnitCursor> cursors;
    // The place a run's decode is handed for a lost chunk that is not wanted (the code takes a place for
    // every chunk and writes only the wanted ones); kept between reads, never written, so left
    // uninitialised (its pages are never touched). At most kDecodeRunBytes.
    std::unique_ptr<char[]> unwanted;
    uint64_t unwanted_size = 0;
    // A run's range of each data shard in its block (DecodeRunInEC).
    std::vector<common::IOSlice::BlockPiece> runs;
  };
  DecodeScratch decode_scratch_;
  // EncodeInEC's per-stripe pointer tables, the same way.
  struct EncodeScratch {
    std::vector<void*> p, q;
    std::vector<bool> in_area;
  };
  EncodeScratch encode_scratch_;
};

}  // namespace cc
}  // namespace store
}  // namespace tarn
}  // namespace quarn
