// The per-shard records of chunk delete, seal and query. A pool's request group owns them (the groups
// are declared with the pools); the chunk-server client reads their chunk id and address and, when a
// reply arrives, writes the reply's map version and, for a seal, the sealed length, for a query, the
// chunk's length and sealed flag.
//
// Thread safety: plain records, one thread at a time (see chunkiorequest.h).
#pragma once

#include <cstdint>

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

}  // namespace cc
}  // namespace store
}  // namespace tarn
}  // namespace quarn
