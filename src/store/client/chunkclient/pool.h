// Pool: the engine's object for one pool of the chunk store. It keeps the pool's description from the
// chunk master and, once the chunk pools land, plans every chunk operation of the pool. For now it only
// keeps the description and refuses every chunk operation with -11004 ("Unimplemented") without calling
// anything back; replies for its chunks cannot arise (it sends nothing) and are logged and dropped.
//
// Chunk: the interface of an open chunk that append replies are routed to. The pools' open chunks
// implement it; until they land, GetChunk finds only chunks registered with SetChunk (tests do).
//
// Thread safety: everything runs on the owning engine's thread (see chunkclientimpl.h).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "chunk_distribution_map.pb.h"
#include "store/client/chunkclient/chunkiorequest.h"
#include "store/client/chunkclient/libchunkclient.h"
#include "store/client/chunkclient/managerequest.h"

namespace quarn {
namespace tarn {
namespace store {
namespace cc {

class ChunkClientImpl;

class Chunk {
 public:
  virtual ~Chunk() = default;
  // One replica's result of an append whose request all replicas share.
  virtual void HandleReplicaAppendReply(int result, ReplicaChunkIORequest* request) = 0;
  // One erasure-coded shard append's result; `arg` is what the chunk gave with the shard's send.
  virtual void HandleAppendChunkResponse(int result, SingleChunkIORequest* request, void* arg) = 0;
};

class Pool {
 public:
  Pool(uint64_t pool_id, ChunkClientImpl* engine) : pool_id_(pool_id), engine_(engine) {}
  virtual ~Pool() = default;
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  uint64_t pool_id() const { return pool_id_; }
  const ::store::PoolInfo& pool_info() const { return pool_info_; }
  // Replaces the description with a copy; 0.
  int SetPoolInfo(const ::store::PoolInfo& info);
  // Refreshes the shard information of the pool's placement groups from the engine's map (none yet).
  void UpdatePGShards();

  // The open chunk of that id, or null. Not owned.
  Chunk* GetChunk(uint64_t chunk_id) const;
  // Registers an open chunk (not owned) under its id; null removes it.
  void SetChunk(uint64_t chunk_id, Chunk* chunk);
  // Drops a cached chunk; nothing for one that is not cached.
  void ClearChunk(uint64_t chunk_id);
  int ClearAllocatedChunk(uint64_t chunk_id);
  int GetStripeWidth(uint32_t pg_id);

  int AllocChunk(uint32_t count, std::vector<uint64_t>* ids);
  int DeleteChunk(uint64_t chunk_id);
  int SealChunk(uint64_t chunk_id, uint32_t length);
  int QueryChunk(uint64_t chunk_id, ChunkInfo* info);
  int ReadChunk(uint64_t chunk_id, uint32_t offset, uint32_t length, bool meta_only, common::IOSlice* data,
                common::IOSlice* meta);
  int AppendChunk(uint64_t chunk_id, const common::IOSlice& data, const common::IOSlice& meta, uint32_t* length);
  int SetChunkAttr(uint64_t chunk_id, const std::map<std::string, std::string>& attrs);

  virtual int AioAllocChunk(AioAllocChunkContext* ctx);
  virtual int AioDeleteChunk(AioDeleteChunkContext* ctx);
  virtual int AioSealChunk(AioSealChunkContext* ctx);
  virtual int AioQueryChunk(AioQueryChunkContext* ctx);
  virtual int AioSetChunkAttr(AioSetChunkAttrContext* ctx);
  virtual int AioReadChunk(AioReadChunkContext* ctx);
  virtual int AioAppendChunk(AioAppendChunkContext* ctx);
  virtual int AioSparseReadChunk(AioSparseReadChunkContext* ctx);

  // Reply handlers; the asynchronous operations and these are virtual so that tests can stand in.
  virtual int HandleAllocChunkResponse(int result, ::store::ChunkAllocResponse* reply, void* context);
  virtual void HandleDeleteChunkResponse(int result, SingleChunkDeleteRequest* request, void* context);
  virtual void HandleSealChunkResponse(int result, SingleChunkSealRequest* request, void* context);
  virtual void HandleQueryChunkResponse(int result, SingleChunkQueryRequest* request, void* context);
  virtual void HandleReadChunkResponse(int result, SingleChunkIORequest* request, void* context);
  virtual void HandleSparseReadChunkResponse(int result, SparseChunkIORequest* request, void* context);

 private:
  int Refuse(const char* operation, uint64_t chunk_id) const;
  void DropReply(const char* operation, uint64_t chunk_id, int result) const;

  const uint64_t pool_id_;
  ChunkClientImpl* const engine_;  // not owned; outlives the pool
  ::store::PoolInfo pool_info_;
  std::unordered_map<uint64_t, Chunk*> chunks_;  // not owned
};

}  // namespace cc
}  // namespace store
}  // namespace tarn
}  // namespace quarn
