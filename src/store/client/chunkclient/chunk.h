// Chunk: the client-side record of one chunk a pool allocated and keeps open for appending, with its
// append state and its idle timer. RepChunk appends to replicated placement groups: one request, sent
// to every replica at once, completes the caller when the last replica answered; a success needs every
// replica. ECChunk appends to erasure-coded placement groups through the group's ECBackend, keeping
// the bytes of its unfull last stripe in stripe caches (CacheSlice) so that the append completing the
// stripe can encode it without reading a shard. An append that completes a stripe some earlier append
// began goes out in two batches: the data-shard requests, then, only when all of them succeeded, the
// code-shard requests (which carry that stripe's parity).
//
// States: open (an append may start), appending (is_appending_: every further append is refused with
// -12303), failed (last_append_error_: refused with -12312 until the chunk leaves the pool's cache; the
// caller is told to seal it by -12306). writed_length_ counts the data bytes every replica acknowledged.
//
// Life: the pool takes the object from the engine's free list, initialises it (Init) and gives it back
// through ClearChunk. A chunk with an append in flight is never given back: an idle timer that fires
// then is re-armed, and a ClearChunk (a seal or delete that completed meanwhile) only marks the chunk,
// which the pool then clears when the append completes.
//
// Thread safety: the owning engine's thread only; the timer is that thread's LocalTimer.
#pragma once

#include <cstdint>

#include "common/local_timer.h"
#include "store/chunk_distribution/chunk_distribution_map.h"
#include "store/client/chunkclient/chunkiorequest.h"
#include "store/client/chunkclient/libchunkclient.h"

namespace quarn {
namespace tarn {
namespace store {
namespace cc {

class PGBackend;
class Pool;

// One stripe-cache buffer of fixed capacity, allocated on first use (64-byte aligned) and counted in
// the calling thread's engine (seg_num_, seg_mem_).
class CacheSlice {
 public:
  explicit CacheSlice(uint32_t capacity) : capacity_(capacity) {}
  ~CacheSlice();
  CacheSlice(const CacheSlice&) = delete;
  CacheSlice& operator=(const CacheSlice&) = delete;

  // Allocates the buffer unless it exists; false when no memory could be had.
  bool Alloc();
  char* data() const { return buffer_; }
  uint64_t capacity() const { return capacity_; }
  uint64_t Length() const { return length_; }
  uint64_t length() const { return length_; }
  void set_length(uint64_t length) { length_ = length; }
  // Whole slices change places: buffer, capacity and length.
  void Swap(CacheSlice* other);

 private:
  char* buffer_ = nullptr;  // owned
  uint64_t capacity_;
  uint64_t length_ = 0;
};

class Chunk : public common::LocalTimerContext {
 public:
  // `pool_type`: the object cache it goes back to (1 replicated, 2 erasure-coded).
  explicit Chunk(uint32_t pool_type) : pool_type_(pool_type) {}
  ~Chunk() override = default;
  Chunk(const Chunk&) = delete;
  Chunk& operator=(const Chunk&) = delete;

  void Init(Pool* pool, uint64_t chunk_id, uint64_t max_chunk_length);

  // The idle timer fired: the chunk leaves its pool (destroying this object) unless an append is in
  // flight, in which case the timer is armed again.
  void Run(uint64_t timer_id) override;
  void Cancel(uint64_t /*timer_id*/) override {}
  // 0: sent, the context's callback runs exactly once later; negative: refused, nothing changed.
  virtual int AioAppendChunk(AioAppendChunkContext* ctx) = 0;
  // The store::ProtectPolicy of the chunk's kind.
  virtual int GetType() const = 0;

  // One replica's answer to the append in flight.
  virtual void HandleReplicaAppendReply(int status, ReplicaChunkIORequest* req);
  // One erasure-coded shard's answer to the append in flight (`arg` is its AioAppendChunkContext).
  virtual void HandleAppendChunkResponse(int status, SingleChunkIORequest* req, void* arg);

  // The stripe caches; null for a chunk without them.
  virtual CacheSlice* GetDataCache() { return nullptr; }
  virtual CacheSlice* GetMetaCache() { return nullptr; }
  virtual CacheSlice* GetWritingDataCache() { return nullptr; }
  virtual CacheSlice* GetWritingMetaCache() { return nullptr; }

  uint32_t pool_type() const { return pool_type_; }
  uint64_t chunk_id() const { return chunk_id_; }
  uint64_t writed_length() const { return writed_length_; }
  uint64_t max_chunk_length() const { return max_chunk_length_; }
  bool is_appending() const { return is_appending_; }
  bool last_append_error() const { return last_append_error_; }
  uint64_t timer_id() const { return timer_id_; }
  void set_timer_id(uint64_t id) { timer_id_ = id; }
  bool clear_pending() const { return clear_pending_; }
  void set_clear_pending() { clear_pending_ = true; }

 protected:
  // The append admission tests shared by both kinds (offset, length, in flight, failed); 0 or the code.
  int CheckAppend(const AioAppendChunkContext* ctx) const;
  // The chunk's placement group, its one level (of `policy`) and backend: 0, -12205 or -12301.
  int AppendBackend(uint8_t policy, uint32_t* pg_id, ProtectLevel* level, PGBackend** backend);
  // Sends requests [from, to) of an erasure-coded append's group; a send that fails answers -12308.
  void SendShardRequests(ChunkGroupIORequest* group, uint32_t from, uint32_t to, AioAppendChunkContext* ctx);
  // The end of an append: the callback runs last, and a ClearChunk that came meanwhile is carried out.
  void CompleteAppend(AioAppendChunkContext* ctx);

  const uint32_t pool_type_;
  Pool* pool_ = nullptr;  // not owned
  uint64_t chunk_id_ = 0;
  uint64_t writed_length_ = 0;
  uint64_t max_chunk_length_ = 0;
  uint64_t timer_id_ = 0;
  bool is_appending_ = false;
  bool last_append_error_ = false;
  bool clear_pending_ = false;  // ClearChunk came while an append was in flight
  uint32_t append_stripe_width_ = 0;  // the stripe width the append in flight was planned with
};

class RepChunk : public Chunk {
 public:
  static constexpr uint32_t kPoolType = 1;  // store::TYPE_REPLICATED
  RepChunk() : Chunk(kPoolType) {}

  int AioAppendChunk(AioAppendChunkContext* ctx) override;
  int GetType() const override { return 2; }  // PROTECT_POLICY_REP
};

class ECChunk : public Chunk {
 public:
  static constexpr uint32_t kPoolType = 2;  // store::TYPE_ERASURE
  // `cache_size`: (k + m) x stripe unit of the chunk's protect level.
  explicit ECChunk(uint32_t cache_size)
      : Chunk(kPoolType),
        data_cache_(cache_size),
        meta_cache_(cache_size >> kCacheFooterOrder),
        writing_data_cache_(cache_size),
        writing_meta_cache_(cache_size >> kCacheFooterOrder) {}

  int AioAppendChunk(AioAppendChunkContext* ctx) override;
  int GetType() const override { return 1; }  // PROTECT_POLICY_EC
  CacheSlice* GetDataCache() override { return &data_cache_; }
  CacheSlice* GetMetaCache() override { return &meta_cache_; }
  CacheSlice* GetWritingDataCache() override { return &writing_data_cache_; }
  CacheSlice* GetWritingMetaCache() override { return &writing_meta_cache_; }
  // Allocates the four buffers (those that exist stay); false when one could not be had.
  bool AllocCache();

 private:
  static constexpr uint32_t kCacheFooterOrder = 6;
  // The map checks of an append: its group, an erasure-coded backend and k + m present shards in
  // index order. 0 or the refusal.
  int PrepareAppend(const AioAppendChunkContext* ctx, PGBackend** backend);

  CacheSlice data_cache_;
  CacheSlice meta_cache_;
  CacheSlice writing_data_cache_;
  CacheSlice writing_meta_cache_;
};

}  // namespace cc
}  // namespace store
}  // namespace tarn
}  // namespace quarn
