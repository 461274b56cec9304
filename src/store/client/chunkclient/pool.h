// Pool: the engine's object for one pool of the chunk store. It holds the pool's description as the
// chunk master last sent it, the cache of chunks this client allocated and keeps open for appending
// (chunk.h), and one placement-group backend per placement group a read or an append touched
// (pgbackend.h). Every chunk operation of the pool runs here: allocation, append, delete, query, seal,
// reads and sparse reads, each planned as a request group (managerequest.h, chunkiorequest.h) whose
// shard replies come back through the engine's job queues to the Handle* methods.
//
// Map data is outside input: a chunk whose placement group has no protect level, several levels, a
// policy other than EC or REP, no backend, or (replicated) a shard count that differs from its copy
// count is refused with -12301 before anything is sent. Erasure-coded placement groups get an ECBackend
// when their code type has an erasure code here ("isa": Vandermonde or Cauchy), else none. Their
// chunks are cached as ECChunks and appended to.
//
// Erasure-coded reads run in read stages (pgbackend.h): every shard request of a stage is sent at
// once; the read completes as soon as the replies counted so far assemble the asked length (the early
// decode), else when the stage's last reply is in. A stage 1 or 2 that fails, comes up short or could
// not rebuild a stripe is read again from every available shard (stage 3), once. A stage-3 result
// shorter than asked is delivered (0) only when no shard failed and every stripe was rebuilt, since
// only then does it mean the chunk ends there; otherwise the read fails with -12301. A group is
// released after its last reply, whenever its read completed. Sparse shard reads go over RPC whatever
// transport the engine's other reads take.
//
// Results: an asynchronous operation that returns 0 completes its context exactly once, later, on the
// engine's thread; any other result sent nothing and calls nothing back. The synchronous forms drive
// the engine (ProcessCompletion) until their own context completed; they must be called on its thread.
//
// Thread safety: everything runs on the owning engine's thread (see chunkclientimpl.h), including the
// open chunks' idle timers and the seal retries, which run on that thread's LocalTimer.
#pragma once

#include <cstdint>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "chunk_distribution_map.pb.h"
#include "chunk_master.pb.h"
#include "store/chunk_distribution/chunk_distribution_map.h"
#include "store/client/chunkclient/chunk.h"
#include "store/client/chunkclient/chunkiorequest.h"
#include "store/client/chunkclient/libchunkclient.h"
#include "store/client/chunkclient/managerequest.h"

namespace quarn {
namespace tarn {
namespace store {
namespace cc {

class ChunkClientImpl;
class ECBackend;
class PGBackend;
class RetrySealContext;

class Pool {
 public:
  // The wait before asking the next shard of a seal whose requested length is 0.
  static constexpr uint64_t kSealZeroNextShardMs = 1000;

  Pool(uint64_t pool_id, ChunkClientImpl* engine);
  // Gives every cached chunk back (cancelling its idle timer), completes pending seal retries with
  // their last error and frees the backends. On the engine's thread.
  virtual ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  uint64_t GetPoolID() const { return pool_id_; }
  uint64_t pool_id() const { return pool_id_; }
  ChunkClientImpl* engine() const { return engine_; }
  const ::store::PoolInfo& pool_info() const { return pool_info_; }
  // Replaces the description with a copy; 0.
  int SetPoolInfo(const ::store::PoolInfo& info);
  // Refreshes every cached backend's present shards from the engine's map.
  void UpdatePGShards();

  // ---- chunk cache ----
  // The open chunk of that id, or null. Not owned.
  virtual Chunk* GetChunk(uint64_t chunk_id) const;
  // Caches each id as an open chunk with its idle timer. An id already cached is kept (warning); an id
  // of another pool, or whose placement group is not served, is skipped (warning). 0, or -12301 when an
  // id was skipped.
  int AddChunk(std::vector<uint64_t>* ids);
  // Gives a cached chunk back; nothing for one that is not cached. A chunk with an append in flight is
  // only marked and given back when its append completes.
  void ClearChunk(uint64_t chunk_id);
  // 0 (also for an id that is not cached), or -12307 for a chunk with an append in flight.
  int ClearAllocatedChunk(uint64_t chunk_id);
  size_t cached_chunks() const { return chunks_.size(); }

  // ---- placement-group backends ----
  PGBackend* GetPGBackend(uint32_t pg_id) const;
  // The cached backend, or one created for the levels (replicated only); null when the group is not
  // served.
  PGBackend* GetPGBackend(uint32_t pg_id, std::vector<ProtectLevel>* levels, uint32_t protect_level_cnt);
  // Bytes; -12301 when the map has no protect level for the group.
  int GetStripeWidth(uint32_t pg_id);

  // ---- operations ----
  int AllocChunk(uint32_t count, std::vector<uint64_t>* ids);
  int DeleteChunk(uint64_t chunk_id);
  int SealChunk(uint64_t chunk_id, uint32_t length);
  int QueryChunk(uint64_t chunk_id, ChunkInfo* info);
  int ReadChunk(uint64_t chunk_id, uint32_t offset, uint32_t length, bool meta_only, common::IOSlice* data,
                common::IOSlice* meta);
  int AppendChunk(uint64_t chunk_id, const common::IOSlice& data, const common::IOSlice& meta, uint32_t* length);
  // Attributes have no place on the chunk servers' path: -11003, nothing sent, no callback.
  int SetChunkAttr(uint64_t chunk_id, const std::map<std::string, std::string>& attrs);

  virtual int AioAllocChunk(AioAllocChunkContext* ctx);
  virtual int AioDeleteChunk(AioDeleteChunkContext* ctx);
  virtual int AioSealChunk(AioSealChunkContext* ctx);
  virtual int AioQueryChunk(AioQueryChunkContext* ctx);
  virtual int AioSetChunkAttr(AioSetChunkAttrContext* ctx);
  virtual int AioReadChunk(AioReadChunkContext* ctx);
  virtual int AioAppendChunk(AioAppendChunkContext* ctx);
  virtual int AioSparseReadChunk(AioSparseReadChunkContext* ctx);
  // 0 when the segment list is acceptable, else -12305 or -12304 (logged).
  int CheckSparseReadContext(const AioSparseReadChunkContext* ctx);

  // ---- erasure-coded read stages ----
  // One shard reply of an erasure-coded read (a plain or a sparse one).
  void HandleReadECChunkResponse(int result, SingleChunkIORequest* request, AioReadChunkContext* ctx);
  void HandleSparseReadECChunkResponse(int result, SparseChunkIORequest* request, AioSparseReadChunkContext* ctx);
  // Sends a new stage (3 only) of the read: 0, or -12205, -12301 or -12305 with nothing sent.
  int RetryReadEC(AioReadChunkContext* ctx, uint16_t read_stage);
  int RetrySparseReadEC(AioSparseReadChunkContext* ctx, uint16_t read_stage);

  // Reply handlers; virtual so that tests can stand in.
  virtual int HandleAllocChunkResponse(int result, ::store::ChunkAllocResponse* reply, void* context);
  virtual void HandleDeleteChunkResponse(int result, SingleChunkDeleteRequest* request, void* context);
  virtual void HandleSealChunkResponse(int result, SingleChunkSealRequest* request, void* context);
  virtual void HandleQueryChunkResponse(int result, SingleChunkQueryRequest* request, void* context);
  virtual void HandleReadChunkResponse(int result, SingleChunkIORequest* request, void* context);
  virtual void HandleSparseReadChunkResponse(int result, SparseChunkIORequest* request, void* context);

  // ---- for the open chunks and the seal retries ----
  // Whether chunk I/O goes over RPC (the engine's mode or the process option).
  bool UseBrpc() const;
  uint64_t IdleTimeoutMs() const;
  uint64_t SealRetryIntervalMs() const;
  // Sends the seal request at `index` of the group; a send that fails is fed back as its answer.
  void SendSealRequest(ChunkGroupSealRequest* group, uint32_t index, AioSealChunkContext* ctx);
  void ForgetSealRetry(RetrySealContext* retry) { seal_retries_.erase(retry); }
  // Whether a chunk's protect levels are served: at least one level (exactly one with `single`), a
  // policy EC or REP, and `policy` when it is not 0. Logs the reason when not.
  static bool IsServedLevel(uint64_t chunk_id, uint32_t level_cnt, const std::vector<ProtectLevel>* levels,
                            uint8_t policy, bool single = true);

 private:
  // The backend and protect level of a chunk that is read: 0, -12205 (no placement group) or -12301.
  int ReadBackend(uint64_t chunk_id, PGBackend** backend, ProtectLevel* level);
  void HandleReadReplicaChunkResponse(int result, SingleChunkIORequest* request, AioReadChunkContext* ctx);
  void RetryReadReplica(ChunkGroupIORequest* group, AioReadChunkContext* ctx);
  void HandleSparseReadReplicaChunkResponse(int result, SparseChunkIORequest* request,
                                            AioSparseReadChunkContext* ctx);
  int RetrySparseReadReplica(ChunkGroupSparseIORequest* group, AioSparseReadChunkContext* ctx);
  // The reply handling shared by plain and sparse erasure-coded reads; `Read` is one of the two kinds
  // (pool.cc).
  template <typename Read>
  void HandleECReadReply(int result, typename Read::Reply* request, typename Read::Ctx* ctx);
  template <typename Read>
  void DecodeEarly(typename Read::Group* group, typename Read::Reply* request, typename Read::Ctx* ctx);
  template <typename Read>
  void DecideFinishedStage(int result, typename Read::Group* group, typename Read::Reply* request,
                           typename Read::Ctx* ctx);
  // The erasure-coded backend of the chunk, for a new stage: 0, -12205 or -12301.
  int ECRetryBackend(uint64_t chunk_id, uint16_t read_stage, ECBackend** backend, std::set<int>* shards);
  void SendRead(SingleChunkIORequest* request, AioReadChunkContext* ctx);
  void SendSparseRead(SparseChunkIORequest* request, AioSparseReadChunkContext* ctx);
  void SendQuery(SingleChunkQueryRequest* request, AioQueryChunkContext* ctx);
  void CompleteSeal(ChunkGroupSealRequest* group, AioSealChunkContext* ctx);
  // The chunk's shards from the map; `error` the map's code (positive) when it cannot resolve the chunk.
  std::vector<ShardInfoS> ShardsOf(uint64_t chunk_id, int32_t* error);
  void GiveBack(Chunk* chunk);
  // Cancels the cached chunk's idle timer, logs `record` and its id at debug, and gives it back.
  void DropChunk(std::map<uint64_t, Chunk*>::iterator it, const char* record);
  uint8_t pool8() const { return static_cast<uint8_t>(pool_id_); }

  // Constant after construction.
  const uint64_t pool_id_;
  ChunkClientImpl* const engine_;  // not owned; outlives the pool

  // The engine's thread only.
  ::store::PoolInfo pool_info_;
  std::map<uint64_t, Chunk*> chunks_;           // objects from the engine's free lists
  std::map<uint32_t, PGBackend*> pg_backends_;  // owned
  std::set<RetrySealContext*> seal_retries_;    // pending on the thread's LocalTimer
  std::mt19937 random_engine_;
};

// One pending delayed re-send of a seal, on the engine thread's LocalTimer; frees itself when it runs
// or is cancelled.
class RetrySealContext : public common::LocalTimerContext {
 public:
  RetrySealContext(Pool* pool, AioSealChunkContext* ctx, ChunkGroupSealRequest* group, uint32_t next_index)
      : pool_(pool), seal_ctx_(ctx), group_req_(group), next_index_(next_index) {}
  void Run(uint64_t id) override;
  void Cancel(uint64_t id) override;

  Pool* const pool_;                        // not owned
  AioSealChunkContext* const seal_ctx_;     // not owned
  ChunkGroupSealRequest* const group_req_;  // not owned
  uint64_t timer_id_ = 0;
  const uint32_t next_index_;
};

}  // namespace cc
}  // namespace store
}  // namespace tarn
}  // namespace quarn
