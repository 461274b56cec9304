// Placement-group backends; see pgbackend.h.
#include "store/client/chunkclient/pgbackend.h"

#include <utility>

#include "common/assertion.h"
#include "store/client/chunkclient/chunkclientimpl.h"
#include "store/client/chunkclient/pool.h"
#include "tarn_log.h"

namespace quarn {
namespace tarn {
namespace store {
namespace cc {

namespace {

// A request's address of a shard: the vdisk, its index and generation; the chunk-server client finds
// the channel by the vdisk.
LocalDiskAddress ShardAddress(const ShardInfoS& shard) {
  LocalDiskAddress address;
  address.disk_id = shard.vdisk_id;
  address.shard_idx = shard.shard_idx;
  address.shard_ver = shard.shard_gen;
  return address;
}

}  // namespace

ChunkGroupIORequest* PGBackend::GenerateChunkIORequest(AioAppendChunkContext* /*ctx*/, Chunk* /*chunk*/) {
  return nullptr;
}

void PGBackend::UpdateActiveShardInfo(uint32_t pg_id) {
  const uint64_t pool_id = pg_id >> 24;
  TARN_ASSERT(pool_id == pool_->GetPoolID());
  CDMAPInterface* map = ChunkClientImpl::p_instance->cdmap();
  const uint32_t count = map->GetShardCntByPGId(pg_id);
  std::vector<ShardInfoS> table(count);
  std::vector<ShardInfoS>* records = nullptr;
  const uint32_t n = map->GetAddrsByPGId(pg_id, &records);
  if (records != nullptr) {
    for (uint32_t i = 0; i < n && i < records->size(); ++i) {
      const ShardInfoS& record = (*records)[i];
      if (record.shard_idx >= count) {
        TARN_LOG(chunkclient_logger, warning) << "pg_id=" << pg_id << " shard_idx="
                                              << static_cast<uint32_t>(record.shard_idx)
                                              << " not below the shard count " << count << ", left out";
        continue;
      }
      table[record.shard_idx] = record;
    }
  }
  active_shards_.clear();
  for (const ShardInfoS& shard : table) {
    if (shard.vdisk_id != 0) active_shards_.push_back(shard);
  }
}

const ShardInfoS* PGBackend::GetShardInfoById(uint8_t shard_index) const {
  for (const ShardInfoS& shard : active_shards_) {
    if (shard.shard_idx == shard_index) return &shard;
    if (shard.shard_idx > shard_index) return nullptr;
  }
  return nullptr;
}

ChunkGroupIORequest* RepBackend::GenerateChunkIORequest(AioReadChunkContext* ctx) {
  auto* group = new RepChunkGroupIORequest;
  group->chunk_id_ = ctx->chunk_id;
  group->op_type_ = OP_READ;
  // Meta is stored per 4 KiB block: only block-aligned reads can ask for it.
  const bool aligned = (ctx->offset & 0xFFF) == 0 && (ctx->length & 0xFFF) == 0;
  const uint32_t meta_length = aligned ? ctx->length >> kFooterOrder : 0;
  for (const ShardInfoS& shard : active_shards_) {
    auto* request = new SingleChunkIORequest(OP_READ);
    request->chunk_id = ctx->chunk_id;
    request->address = ShardAddress(shard);
    request->offset = ctx->offset;
    request->data_length = ctx->length;
    request->meta_length = meta_length;
    request->io_flag = ctx->io_flag;
    request->priority = ctx->service_type;
    request->shard_index = kReplicaShardIndex;
    group->AddSingleChunkIORequest(request);
  }
  return group;
}

int RepBackend::ConstructReadData(AioReadChunkContext* ctx, SingleChunkIORequest* reply) {
  if ((ctx->io_flag & kIoFlagMetaOnly) == 0) ctx->data.append(std::move(*reply->GetReadbuff()));
  ctx->meta.append(std::move(*reply->GetReadmeta()));
  return 0;
}

void RepBackend::GetSparseReadSegs(const AioSparseReadChunkContext* ctx, RepChunkGroupSparseIORequest* group,
                                   std::vector<std::pair<uint32_t, uint32_t>>* segs) const {
  uint64_t total = 0;
  uint32_t run_offset = 0;
  uint32_t run_length = 0;
  uint64_t run_end = 0;
  auto flush = [&] {
    TARN_LOG(chunkclient_logger, debug) << "add read seg, chunk_id=" << ctx->chunk_id << ", offset=" << run_offset
                                        << ", length=" << run_length;
    segs->emplace_back(run_offset, run_length);
  };
  for (size_t i = 0; i < ctx->segments.size(); ++i) {
    const SparseReadSegment& segment = *ctx->segments[i];
    if (i == 0) {
      run_offset = segment.offset;
      run_length = segment.length;
    } else if (segment.offset == run_end) {
      run_length += segment.length;
    } else {
      flush();
      run_offset = segment.offset;
      run_length = segment.length;
    }
    run_end = static_cast<uint64_t>(segment.offset) + segment.length;
    total += segment.length;
  }
  if (!ctx->segments.empty()) flush();
  group->expect_len_ = static_cast<uint32_t>(total);
}

ChunkGroupSparseIORequest* RepBackend::GenerateChunkSparseIORequest(AioSparseReadChunkContext* ctx) {
  auto* group = new RepChunkGroupSparseIORequest;
  group->chunk_id_ = ctx->chunk_id;
  std::vector<std::pair<uint32_t, uint32_t>> segs;
  GetSparseReadSegs(ctx, group, &segs);
  for (const ShardInfoS& shard : active_shards_) {
    auto* request = new SparseChunkIORequest;
    request->chunk_id = ctx->chunk_id;
    request->address = ShardAddress(shard);
    request->shard_id = kReplicaShardIndex;
    request->segments = segs;
    request->io_flag = ctx->io_flag;
    request->group = group;
    group->AddSparseIORequest(request);
  }
  return group;
}

int RepBackend::ConstructReadData(AioSparseReadChunkContext* ctx, SparseChunkIORequest* reply) {
  const bool meta_only = (ctx->io_flag & kIoFlagMetaOnly) != 0;
  uint64_t delivered = 0;
  for (SparseReadSegment* segment : ctx->segments) {
    uint64_t copied = 0;
    if (meta_only) {
      copied = static_cast<uint64_t>(reply->meta.append_to(&segment->meta, segment->length >> kFooterOrder,
                                                           delivered >> kFooterOrder))
               << kFooterOrder;
    } else {
      copied = reply->data.append_to(&segment->data, segment->length, delivered);
      reply->meta.append_to(&segment->meta, segment->length >> kFooterOrder, delivered >> kFooterOrder);
    }
    delivered += copied;
    TARN_LOG(chunkclient_logger, debug) << "chunk_id=" << reply->chunk_id << ", ctx->length=" << segment->length
                                        << ", copy_len=" << copied << ", real_len=" << delivered;
    if (copied < segment->length) {
      TARN_LOG(chunkclient_logger, debug) << "chunk_id=" << reply->chunk_id
                                          << " construct data end, expect length=" << segment->length
                                          << " copy len=" << copied;
      break;
    }
  }
  // A chunk server is outside input: a reply that holds other bytes than its segments take is not
  // trusted, and the pool moves on to the next replica as for a short reply.
  const bool data_fits = meta_only || delivered == reply->data.size();
  const bool meta_fits = (delivered >> kFooterOrder) == reply->meta.size();
  if (!data_fits || !meta_fits) {
    TARN_LOG(chunkclient_logger, warning) << "chunk_id=" << reply->chunk_id << " sparse reply holds "
                                          << reply->data.size() << " data and " << reply->meta.size()
                                          << " meta bytes, its segments take " << delivered << "; counted short";
    delivered = 0;
  }
  reply->group->read_len_ = static_cast<uint32_t>(delivered);
  return 0;
}

}  // namespace cc
}  // namespace store
}  // namespace tarn
}  // namespace quarn
