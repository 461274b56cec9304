// Chunk: the client-side record of one chunk a pool allocated and keeps open for appending, with its
// append state and its idle timer. RepChunk appends to replicated placement groups: one request, sent
// to every replica at once, completes the caller when the last replica answered; a success needs every
// replica. Erasure-coded chunks are not served yet (the pool does not cache them).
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
#include "store/client/chunkclient/chunkiorequest.h"
#include "store/client/chunkclient/libchunkclient.h"

namespace quarn {
namespace tarn {
namespace store {
namespace cc {

class Pool;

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
  // One erasure-coded shard's answer; no erasure-coded chunk exists yet, so it is logged and dropped.
  virtual void HandleAppendChunkResponse(int status, SingleChunkIORequest* req, void* arg);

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

  const uint32_t pool_type_;
  Pool* pool_ = nullptr;  // not owned
  uint64_t chunk_id_ = 0;
  uint64_t writed_length_ = 0;
  uint64_t max_chunk_length_ = 0;
  uint64_t timer_id_ = 0;
  bool is_appending_ = false;
  bool last_append_error_ = false;
  bool clear_pending_ = false;  // ClearChunk came while an append was in flight
};

class RepChunk : public Chunk {
 public:
  static constexpr uint32_t kPoolType = 1;  // store::TYPE_REPLICATED
  RepChunk() : Chunk(kPoolType) {}

  int AioAppendChunk(AioAppendChunkContext* ctx) override;
  int GetType() const override { return 2; }  // PROTECT_POLICY_REP
};

}  // namespace cc
}  // namespace store
}  // namespace tarn
}  // namespace quarn
