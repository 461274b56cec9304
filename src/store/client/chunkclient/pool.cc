// The pool's description and its refusals; see pool.h.
#include "store/client/chunkclient/pool.h"

#include "common/error.h"
#include "tarn_log.h"

namespace quarn {
namespace tarn {
namespace store {
namespace cc {

namespace {
constexpr int kUnimplemented = -error::kUnimplemented;
}  // namespace

int Pool::SetPoolInfo(const ::store::PoolInfo& info) {
  pool_info_.CopyFrom(info);
  return 0;
}

void Pool::UpdatePGShards() {}

Chunk* Pool::GetChunk(uint64_t chunk_id) const {
  auto it = chunks_.find(chunk_id);
  return it == chunks_.end() ? nullptr : it->second;
}

void Pool::SetChunk(uint64_t chunk_id, Chunk* chunk) {
  if (chunk == nullptr) {
    chunks_.erase(chunk_id);
  } else {
    chunks_[chunk_id] = chunk;
  }
}

void Pool::ClearChunk(uint64_t chunk_id) { chunks_.erase(chunk_id); }

int Pool::ClearAllocatedChunk(uint64_t chunk_id) {
  chunks_.erase(chunk_id);
  return 0;
}

int Pool::Refuse(const char* operation, uint64_t chunk_id) const {
  TARN_LOG(chunkclient_logger, warning) << " " << operation << " chunk_id=" << chunk_id << " pool_id=" << pool_id_
                                        << ": chunk operations are not available in this build";
  return kUnimplemented;
}

void Pool::DropReply(const char* operation, uint64_t chunk_id, int result) const {
  TARN_LOG(chunkclient_logger, warning) << " " << operation << " reply for chunk_id=" << chunk_id
                                        << " r=" << result << " dropped: pool_id=" << pool_id_
                                        << " sent no such request";
}

int Pool::GetStripeWidth(uint32_t /*pg_id*/) { return Refuse("GetStripeWidth", 0); }
int Pool::AllocChunk(uint32_t /*count*/, std::vector<uint64_t>* /*ids*/) { return Refuse("AllocChunk", 0); }
int Pool::DeleteChunk(uint64_t chunk_id) { return Refuse("DeleteChunk", chunk_id); }
int Pool::SealChunk(uint64_t chunk_id, uint32_t /*length*/) { return Refuse("SealChunk", chunk_id); }
int Pool::QueryChunk(uint64_t chunk_id, ChunkInfo* /*info*/) { return Refuse("QueryChunk", chunk_id); }
int Pool::ReadChunk(uint64_t chunk_id, uint32_t /*offset*/, uint32_t /*length*/, bool /*meta_only*/,
                    common::IOSlice* /*data*/, common::IOSlice* /*meta*/) {
  return Refuse("ReadChunk", chunk_id);
}
int Pool::AppendChunk(uint64_t chunk_id, const common::IOSlice& /*data*/, const common::IOSlice& /*meta*/,
                      uint32_t* /*length*/) {
  return Refuse("AppendChunk", chunk_id);
}
int Pool::SetChunkAttr(uint64_t chunk_id, const std::map<std::string, std::string>& /*attrs*/) {
  return Refuse("SetChunkAttr", chunk_id);
}
int Pool::AioAllocChunk(AioAllocChunkContext* /*ctx*/) { return Refuse("AioAllocChunk", 0); }
int Pool::AioDeleteChunk(AioDeleteChunkContext* ctx) { return Refuse("AioDeleteChunk", ctx->chunk_id); }
int Pool::AioSealChunk(AioSealChunkContext* ctx) { return Refuse("AioSealChunk", ctx->chunk_id); }
int Pool::AioQueryChunk(AioQueryChunkContext* ctx) { return Refuse("AioQueryChunk", ctx->chunk_id); }
int Pool::AioSetChunkAttr(AioSetChunkAttrContext* ctx) { return Refuse("AioSetChunkAttr", ctx->chunk_id); }
int Pool::AioReadChunk(AioReadChunkContext* ctx) { return Refuse("AioReadChunk", ctx->chunk_id); }
int Pool::AioAppendChunk(AioAppendChunkContext* ctx) { return Refuse("AioAppendChunk", ctx->chunk_id); }
int Pool::AioSparseReadChunk(AioSparseReadChunkContext* ctx) { return Refuse("AioSparseReadChunk", ctx->chunk_id); }

int Pool::HandleAllocChunkResponse(int result, ::store::ChunkAllocResponse* reply, void* /*context*/) {
  DropReply("AllocChunk", 0, result);
  delete reply;
  return result != 0 ? result : kUnimplemented;
}
void Pool::HandleDeleteChunkResponse(int result, SingleChunkDeleteRequest* request, void* /*context*/) {
  DropReply("DeleteChunk", request->chunk_id, result);
}
void Pool::HandleSealChunkResponse(int result, SingleChunkSealRequest* request, void* /*context*/) {
  DropReply("SealChunk", request->chunk_id, result);
}
void Pool::HandleQueryChunkResponse(int result, SingleChunkQueryRequest* request, void* /*context*/) {
  DropReply("QueryChunk", request->chunk_id, result);
}
void Pool::HandleReadChunkResponse(int result, SingleChunkIORequest* request, void* /*context*/) {
  DropReply("ReadChunk", request->chunk_id, result);
}
void Pool::HandleSparseReadChunkResponse(int result, SparseChunkIORequest* request, void* /*context*/) {
  DropReply("SparseReadChunk", request->chunk_id, result);
}

}  // namespace cc
}  // namespace store
}  // namespace tarn
}  // namespace quarn
