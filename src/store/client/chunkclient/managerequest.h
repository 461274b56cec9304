// The per-shard records of chunk delete, seal and query and the request groups that own them. The
// chunk-server client reads a record's chunk id and address and, when a reply arrives, writes the
// reply's map version and, for a seal, the sealed length, for a query, the chunk's length and sealed
// flag.
//
// A group is created by the pool operation that needs it, owns every record added to it (each record
// points back to it without owning) and is destroyed, records included, by the operation's completion
// after the user's callback ran. Counters count shard replies; ret_ keeps the code of the most recent
// failed reply.
//
// Thread safety: plain records, one thread at a time (see chunkiorequest.h).
#pragma once

#include <cstdint>
#include <vector>

#include "store/client/chunkclient/chunkiorequest.h"
#include "store/client/chunkclient/libchunkclient.h"

namespace quarn {
namespace tarn {
namespace store {
namespace cc {

class ChunkGroupDeleteRequest;
class ChunkGroupSealRequest;
class ChunkGroupQueryRequest;

struct SingleChunkDeleteRequest {
  uint64_t chunk_id = 0;
  LocalDiskAddress address;  // the chunk server's control address
  uint64_t cdmap_ver = 0;    // out
  ChunkGroupDeleteRequest* group = nullptr;  // not owned
  uint32_t record_index = 0;
};

struct SingleChunkSealRequest {
  uint64_t chunk_id = 0;
  // In: the length to seal at; out: the length the chunk server holds the chunk sealed at, after a
  // success or an "already sealed" answer.
  uint64_t seal_length = 0;
  LocalDiskAddress address;
  uint64_t cdmap_ver = 0;  // out
  ChunkGroupSealRequest* group = nullptr;  // not owned
  int32_t shard_index = -1;  // index in an erasure-coded placement group; -1 when replicated
  uint32_t record_index = 0;
};

struct SingleChunkQueryRequest {
  uint64_t chunk_id = 0;
  ChunkInfo info;  // out, on success
  LocalDiskAddress address;
  uint32_t record_index = 0;
  uint64_t cdmap_ver = 0;  // out
  ChunkGroupQueryRequest* group = nullptr;  // not owned
};

// All shards at once; a delete succeeds only when every shard deleted the chunk.
class ChunkGroupDeleteRequest {
 public:
  explicit ChunkGroupDeleteRequest(uint64_t chunk_id) : chunk_id_(chunk_id) {}
  ~ChunkGroupDeleteRequest();
  ChunkGroupDeleteRequest(const ChunkGroupDeleteRequest&) = delete;
  ChunkGroupDeleteRequest& operator=(const ChunkGroupDeleteRequest&) = delete;

  // Takes ownership; the record keeps the index its builder gave it.
  void AddSingleChunkDeleteRequest(SingleChunkDeleteRequest* request);
  SingleChunkDeleteRequest* GetSingleChunkDeleteRequest(uint32_t i) const;

  uint64_t chunk_id_ = 0;
  uint32_t total_cnt_ = 0;
  uint32_t success_cnt_ = 0;
  uint32_t fail_cnt_ = 0;
  int32_t ret_ = 0;
  std::vector<SingleChunkDeleteRequest*> sck_delete_req_list_;  // owned
};

// One shard after the other, in list order: the record at index k goes out after k failures.
class ChunkGroupQueryRequest {
 public:
  explicit ChunkGroupQueryRequest(uint64_t chunk_id) : chunk_id_(chunk_id) {}
  ~ChunkGroupQueryRequest();
  ChunkGroupQueryRequest(const ChunkGroupQueryRequest&) = delete;
  ChunkGroupQueryRequest& operator=(const ChunkGroupQueryRequest&) = delete;

  // Takes ownership and numbers the record by its position.
  void AddSingleChunkQueryRequest(SingleChunkQueryRequest* request);
  SingleChunkQueryRequest* GetSingleChunkQueryRequest(uint32_t i) const;

  uint64_t chunk_id_ = 0;
  uint32_t total_cnt_ = 0;
  uint32_t success_cnt_ = 0;
  uint32_t fail_cnt_ = 0;
  int32_t ret_ = 0;
  std::vector<SingleChunkQueryRequest*> sck_query_req_list_;  // owned
};

// One shard at a time (seal-zero mode): the first shard that seals, or reports the chunk sealed, ends
// the seal.
class ChunkGroupSealRequest {
 public:
  ChunkGroupSealRequest(uint64_t chunk_id, bool seal_zero) : chunk_id_(chunk_id), seal_zero_(seal_zero) {}
  virtual ~ChunkGroupSealRequest();
  ChunkGroupSealRequest(const ChunkGroupSealRequest&) = delete;
  ChunkGroupSealRequest& operator=(const ChunkGroupSealRequest&) = delete;

  virtual bool IsSuccess() const { return success_cnt_ == total_cnt_; }
  bool SealZero() const { return seal_zero_; }
  uint32_t FailedCount() const { return fail_cnt_; }
  // Takes ownership; the record keeps the index its builder gave it.
  void AddSingleChunkSealRequest(SingleChunkSealRequest* request);
  SingleChunkSealRequest* GetSingleChunkSealRequest(uint32_t i) const;

  uint64_t chunk_id_ = 0;
  bool seal_zero_ = false;
  uint32_t total_cnt_ = 0;
  uint32_t success_cnt_ = 0;
  uint32_t fail_cnt_ = 0;
  int32_t ret_ = 0;
  std::vector<SingleChunkSealRequest*> sck_seal_req_list_;  // owned
};

}  // namespace cc
}  // namespace store
}  // namespace tarn
}  // namespace quarn
