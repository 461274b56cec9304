// Placement-group backends; see pgbackend.h.
#include "store/client/chunkclient/pgbackend.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "common/assertion.h"
#include "common/buffer/aligned.h"
#include "common/error.h"
#include "common/perf_clock.h"
#include "store/client/chunkclient/chunk.h"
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

uint64_t NowNs() { return common::PerfClock::FioNow(); }

constexpr int kNotEnoughShard = -error::kCcNotEnoughChunkShard;
constexpr int kNewObjectMem = -error::kCcNewObjectMemError;

int fail_workspace_allocs = 0;  // test seam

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

// ---- erasure-coded backend ----

ECBackend::ECBackend(Pool* pool, common::ErasureCodeInterfaceRef ec_impl, uint32_t k, uint32_t stripe_unit)
    : PGBackend(pool), ec_impl_(std::move(ec_impl)) {
  sinfo_.data_shard_cnt = static_cast<uint16_t>(k);
  sinfo_.stripe_unit = stripe_unit;
  sinfo_.stripe_width = stripe_unit * k;
  sinfo_.meta_unit = stripe_unit >> kFooterOrder;
}

ECBackend::~ECBackend() { ec_impl_.reset(); }

void ECBackend::FailWorkspaceAllocForTest(int count) { fail_workspace_allocs = count; }

int ECBackend::ConstructReadData(AioReadChunkContext* ctx, SingleChunkIORequest* /*reply*/) {
  TARN_LOG(chunkclient_logger, warning) << "chunk_id=" << ctx->chunk_id << " erasure-coded reads are not served";
  return kNotEnoughShard;
}

int ECBackend::ConstructReadData(AioSparseReadChunkContext* ctx, SparseChunkIORequest* /*reply*/) {
  TARN_LOG(chunkclient_logger, warning) << "chunk_id=" << ctx->chunk_id << " erasure-coded reads are not served";
  return kNotEnoughShard;
}

ChunkGroupIORequest* ECBackend::GenerateChunkIORequest(AioReadChunkContext* ctx) {
  TARN_LOG(chunkclient_logger, warning) << "chunk_id=" << ctx->chunk_id << " erasure-coded reads are not planned";
  return nullptr;
}

ChunkGroupSparseIORequest* ECBackend::GenerateChunkSparseIORequest(AioSparseReadChunkContext* ctx) {
  TARN_LOG(chunkclient_logger, warning) << "chunk_id=" << ctx->chunk_id << " erasure-coded reads are not planned";
  return nullptr;
}

void ECBackend::GetWantToReadShards(std::set<int>* want) const {
  for (uint32_t i = 0; i < GetDataShardCnt(); ++i) want->insert(static_cast<int>(i));
}

bool ECBackend::GetWantToReadShards(const AioReadChunkContext* ctx, std::set<int>* want) const {
  const uint32_t w = GetStripeWidth();
  const uint32_t u = sinfo_.stripe_unit;
  const uint32_t k = GetDataShardCnt();
  if (ctx->length >= w) {
    GetWantToReadShards(want);
    return false;
  }
  const uint64_t o = ctx->offset;
  const uint64_t last = o + ctx->length - 1;
  const uint32_t begin_idx = static_cast<uint32_t>((o % w) / u);
  const uint32_t end_idx = static_cast<uint32_t>((last % w) / u);
  const bool cross_stripe = (o - o % w) != (last - last % w);
  TARN_LOG(chunkclient_logger, debug) << "chunk_id=" << ctx->chunk_id << " offset=" << o << " length=" << ctx->length
                                      << " begin_idx=" << begin_idx << " end_idx=" << end_idx
                                      << " cross_stripe=" << (cross_stripe ? 1 : 0);
  if (!cross_stripe) {
    for (uint32_t i = begin_idx; i <= end_idx; ++i) want->insert(static_cast<int>(i));
  } else {
    TARN_ASSERT(begin_idx >= end_idx);
    for (uint32_t i = begin_idx; i < k; ++i) want->insert(static_cast<int>(i));
    for (uint32_t i = 0; i <= end_idx; ++i) want->insert(static_cast<int>(i));
  }
  return true;
}

int ECBackend::GetMinAvailToReadShards(const std::set<int>& want, bool all_avail, bool partial,
                                       std::set<int>* out) const {
  std::set<int> down;
  const bool mock = GetMockDownInfo(down);
  std::set<int> avail;
  for (const ShardInfoS& shard : active_shards_) {
    if (mock && down.count(shard.shard_idx) != 0) continue;
    avail.insert(shard.shard_idx);
  }
  if (partial) {
    for (int i : want) {
      if (avail.count(i) == 0) return kNotEnoughShard;
    }
    *out = want;
    return 0;
  }
  if (all_avail) {
    *out = avail;
    return 0;
  }
  return ec_impl_->minimum_to_decode(want, avail, out);
}

bool ECBackend::GetMockDownInfo(std::set<int>& down) const {
  const ChunkClientOptions* options = ChunkClientOptions::GetInstance();
  const uint32_t d = options->mock_down_data_cnt;
  const uint32_t c = options->mock_down_parity_cnt;
  const std::vector<uint32_t>& listed = options->mock_down_shards;
  const uint32_t k = GetDataShardCnt();
  const uint32_t n = GetChunkCnt();
  if (d + c == 0 && listed.empty()) return false;
  if (d > k || c > n - k || (!listed.empty() && listed.back() >= n)) return false;
  uint32_t next = 0;
  while (down.size() < d) {
    down.insert(static_cast<int>(options->mock_down_random ? std::rand() % k : next++));
  }
  next = k;
  while (down.size() < d + c) {
    down.insert(static_cast<int>(options->mock_down_random ? k + std::rand() % (n - k) : next++));
  }
  for (uint32_t id : listed) down.insert(static_cast<int>(id));
  for (int id : down) TARN_LOG_LIMIT(chunkclient_logger, info, 60, 30) << "mock down shard id = " << id;
  return true;
}

void ECBackend::GetReadBoundary(uint32_t offset, uint32_t end, uint32_t* start, uint32_t* stripe_end,
                                uint32_t* stripe_cnt) const {
  const uint32_t w = sinfo_.stripe_width;
  *start = offset - offset % w;
  *stripe_end = end % w == 0 ? end : end + w - end % w;
  *stripe_cnt = (*stripe_end - *start) / w;
}

int ECBackend::Encode(std::vector<void*>* chunks, uint32_t chunk_size) { return ec_impl_->encode(*chunks, chunk_size); }

int ECBackend::Decode(const std::set<int>& want, const std::vector<void*>& in, std::vector<void*>* out,
                      common::IOSlice* result, uint32_t chunk_size) {
  const uint64_t t = NowNs();
  const int r = ec_impl_->decode(want, in, *out, chunk_size);
  if (r != 0) return r;
  decode_ns_ += NowNs() - t;
  result->append((*out)[0], static_cast<size_t>(GetDataShardCnt()) * chunk_size);
  return 0;
}

// ---- erasure-coded append ----

void ECBackend::CopyAppend(common::IOSlice* slice, const void* bytes, size_t n) {
  if (n != 0 && slice->append(bytes, n) != 0) alloc_failed_ = true;
}

void ECBackend::PutCodeBytes(const void* bytes, uint32_t n, uint32_t j, std::vector<common::IOSlice>* data_shards,
                             std::vector<void*>* areas_mem) {
  const uint32_t k = GetDataShardCnt();
  if (areas_mem != nullptr && !areas_mem->empty()) {
    char*& area = reinterpret_cast<char*&>((*areas_mem)[j - k]);
    std::memcpy(area, bytes, n);
    area += n;
  } else {
    CopyAppend(&(*data_shards)[j], bytes, n);
  }
}

ChunkGroupIORequest* ECBackend::GenerateChunkIORequest(AioAppendChunkContext* aioctx, Chunk* chunk) {
  new_req_ns_ = 0;
  uint64_t t0 = NowNs();
  auto group = std::make_unique<ECChunkGroupIORequest>();
  group->op_type_ = OP_APPEND;
  group->chunk_id_ = aioctx->chunk_id;
  group->read_stage_ = kReadStageNone;
  new_req_ns_ += NowNs() - t0;

  const uint32_t k = GetDataShardCnt();
  const uint32_t n = GetChunkCnt();
  const uint32_t u = sinfo_.stripe_unit;
  const uint32_t w = sinfo_.stripe_width;
  std::vector<common::IOSlice> data_shards(n);
  std::vector<common::IOSlice> meta_shards(n);
  uint32_t extent_len = 0;
  bool in_batchs = false;
  if (EncodeShards(aioctx, &data_shards, &meta_shards, &extent_len, &in_batchs, chunk) != 0) return nullptr;

  const uint64_t length = chunk->writed_length();
  const uint32_t base = static_cast<uint32_t>(length / w) * u;
  std::vector<uint32_t> fill(k);
  uint32_t tmp_len = static_cast<uint32_t>(length % w);
  for (uint32_t i = 0; i < k; ++i) {
    fill[i] = std::min(tmp_len, u);
    tmp_len -= fill[i];
  }
  TARN_ASSERT(tmp_len == 0);
  const uint32_t logical = static_cast<uint32_t>(length) + static_cast<uint32_t>(aioctx->data.size());

  auto build = [&](uint32_t i, uint32_t offset, uint8_t type) {
    const ShardInfoS& shard_info = active_shards_[i];
    TARN_ASSERT(shard_info.shard_idx == i);
    const uint64_t t = NowNs();
    auto* request = new ECSingleChunkIORequest(OP_APPEND);
    request->chunk_id = aioctx->chunk_id;
    request->address = ShardAddress(shard_info);
    request->offset = offset;
    request->data_length = static_cast<uint32_t>(data_shards[i].size());
    request->meta_length = static_cast<uint32_t>(meta_shards[i].size());
    request->data = std::move(data_shards[i]);
    request->meta = std::move(meta_shards[i]);
    request->logical_chunk_size = logical;
    request->shard_index = i;
    request->io_flag = aioctx->io_flag;
    request->priority = aioctx->service_type & 0xFF;
    request->req_type = type;
    if (type == kReqTypeECCode) {
      request->extent_chunk_offset = logical - extent_len;
      request->extent_length = extent_len;
    }
    new_req_ns_ += NowNs() - t;
    group->AddSingleChunkIORequest(request);
  };
  for (uint32_t i = 0; i < k; ++i) {
    if (data_shards[i].empty()) continue;
    TARN_LOG(chunkclient_logger, debug) << "append chunk_id=" << aioctx->chunk_id << " shard_idx=" << i
                                        << " shard_ver=" << active_shards_[i].shard_gen
                                        << " shard offset=" << (base + fill[i])
                                        << " shard data len=" << data_shards[i].size()
                                        << " shard meta len=" << meta_shards[i].size()
                                        << " logical chunk size=" << logical;
    build(i, base + fill[i], kReqTypeECData);
    if (in_batchs) ++group->data_shards_num_;
  }
  for (uint32_t i = k; i < n; ++i) {
    TARN_LOG(chunkclient_logger, debug) << "append chunk_id=" << aioctx->chunk_id << " shard_idx=" << i
                                        << " shard offset=" << base << " shard data len=" << data_shards[i].size()
                                        << " shard meta len=" << meta_shards[i].size()
                                        << " logical chunk size=" << logical
                                        << " extent info offset=" << (logical - extent_len)
                                        << " extent info len=" << extent_len;
    build(i, base, kReqTypeECCode);
  }
  group->in_batches_ = in_batchs;
  if (pool_ != nullptr) pool_->engine()->AddNewReqLat(SecondWindow::NowSecond(), new_req_ns_);
  return group.release();
}

int ECBackend::EncodeShards(AioAppendChunkContext* aioctx, std::vector<common::IOSlice>* data_shards,
                            std::vector<common::IOSlice>* meta_shards, uint32_t* extent_len, bool* in_batchs,
                            Chunk* chunk) {
  const uint32_t k = GetDataShardCnt();
  const uint32_t n = GetChunkCnt();
  const uint32_t u = sinfo_.stripe_unit;
  const uint32_t w = sinfo_.stripe_width;
  alloc_failed_ = false;
  const uint32_t cached_data_len = static_cast<uint32_t>(chunk->writed_length() % w);
  TARN_ASSERT(cached_data_len == chunk->GetDataCache()->length());
  const uint32_t data_len = static_cast<uint32_t>(aioctx->data.size());
  const uint32_t wait_for_ec_len = cached_data_len + data_len;
  const bool have_meta = !aioctx->meta.empty();

  if (wait_for_ec_len < w) {
    TARN_LOG(chunkclient_logger, debug) << "encode head stripe in rep, cached_data_len=" << cached_data_len
                                        << " wait_for_ec_len=" << wait_for_ec_len;
    EncodeInRep(aioctx, 0, data_shards, meta_shards, cached_data_len, chunk, nullptr);
    if (alloc_failed_) return FailAppend(aioctx, chunk);
    *extent_len = data_len;
    return 0;
  }

  const uint32_t code_shard_data_len = wait_for_ec_len % w + u * (wait_for_ec_len / w);
  uint32_t rest = wait_for_ec_len - w;
  const uint32_t middle_num = rest / w;
  // Everything that can fail for want of memory is had before the caches are touched.
  void* workspace = nullptr;
  size_t workspace_size = 0;
  if (rest >= w) {
    workspace_size = static_cast<size_t>(n) * u + (have_meta ? ((static_cast<size_t>(n) * u) >> kFooterOrder) : 0);
    if (fail_workspace_allocs > 0) {
      --fail_workspace_allocs;
    } else {
      workspace = common::AlignedAlloc(64, workspace_size);
    }
    if (workspace == nullptr) {
      TARN_LOG(chunkclient_logger, warning) << "chunk_id=" << aioctx->chunk_id << " new object mem error, stripe workspace of "
                                            << workspace_size << " bytes";
      return kNewObjectMem;
    }
  }
  std::vector<void*> areas_mem;
  if (code_shard_data_len >= kCodeShardAreaMin) {
    for (uint32_t j = k; j < n; ++j) {
      common::IOSliceArea area(&(*data_shards)[j]);
      void* area_mem = area.reserve(code_shard_data_len);
      if (area_mem == nullptr) {
        if (workspace != nullptr) common::AlignedFree(workspace);
        TARN_LOG(chunkclient_logger, warning) << "chunk_id=" << aioctx->chunk_id << " new object mem error, code shard area of "
                                              << code_shard_data_len << " bytes";
        return kNewObjectMem;
      }
      areas_mem.push_back(area_mem);
    }
    TARN_LOG_LIMIT(chunkclient_logger, trace, 60, 10)
        << "chunk_id=" << aioctx->chunk_id << ", code shard use ioarea mem for reduce piece, areas_mem.size()="
        << areas_mem.size() << ", code_shard_data_len=" << code_shard_data_len;
  }
  ChunkClientImpl* engine = pool_ != nullptr ? pool_->engine() : nullptr;
  if (workspace != nullptr && engine != nullptr) {
    ++engine->seg_num_;
    engine->seg_mem_ += workspace_size;
  }

  if (cached_data_len != 0) *in_batchs = true;
  const uint64_t start = NowNs();
  uint32_t data_off = w - cached_data_len;
  CacheSlice* data_cache = chunk->GetDataCache();
  CacheSlice* meta_cache = chunk->GetMetaCache();
  aioctx->data.copy_to(data_cache->data() + data_cache->length(), data_off, 0);
  if (have_meta) {
    aioctx->meta.copy_to(meta_cache->data() + meta_cache->length(), data_off >> kFooterOrder, 0);
  }
  TARN_LOG(chunkclient_logger, debug) << "encode head stripe in ec, data_off=0, cached_data_len=" << cached_data_len
                                      << ", code_shard_data_len=" << code_shard_data_len;
  encode_ns_ = 0;
  EncodeInEC(aioctx, data_cache->data(), have_meta ? meta_cache->data() : nullptr, data_shards, meta_shards,
             cached_data_len, chunk, &areas_mem);
  TARN_LOG(chunkclient_logger, debug) << "encode middle stripe in ec, data_off=" << data_off
                                      << " cached_data_len=" << cached_data_len << " middle_num=" << middle_num;
  if (workspace != nullptr) {
    char* meta_buf = have_meta ? static_cast<char*>(workspace) + static_cast<size_t>(n) * u : nullptr;
    for (uint32_t s = 0; s < middle_num; ++s) {
      EncodeInEC(aioctx, workspace, meta_buf, data_off, data_shards, meta_shards, chunk, &areas_mem);
      data_off += w;
      rest -= w;
    }
    common::AlignedFree(workspace);
    if (engine != nullptr) {
      --engine->seg_num_;
      engine->seg_mem_ -= workspace_size;
    }
  }
  if (rest != 0) {
    TARN_ASSERT(rest == aioctx->data.size() - data_off);
    TARN_LOG(chunkclient_logger, debug) << "encode tail stripe in rep, data_off=" << data_off
                                        << " cached_data_len=" << cached_data_len;
    EncodeInRep(aioctx, data_off, data_shards, meta_shards, 0, chunk, &areas_mem);
    *extent_len = rest;
  }
  const uint64_t t1 = NowNs();
  if (engine != nullptr) {
    engine->AddECEncodeLat(static_cast<int64_t>(t1 / 1000000000ULL), encode_ns_);
    engine->AddEncodeLat(static_cast<int64_t>(t1 / 1000000000ULL), t1 - start);
  }
  if (alloc_failed_) return FailAppend(aioctx, chunk);
  return 0;
}

int ECBackend::FailAppend(const AioAppendChunkContext* aioctx, Chunk* chunk) {
  chunk->GetWritingDataCache()->set_length(0);
  chunk->GetWritingMetaCache()->set_length(0);
  TARN_LOG(chunkclient_logger, warning) << "chunk_id=" << aioctx->chunk_id << " new object mem error";
  return kNewObjectMem;
}

void ECBackend::EncodeInEC(AioAppendChunkContext* aioctx, void* stripe_data, void* stripe_meta,
                           std::vector<common::IOSlice>* data_shards, std::vector<common::IOSlice>* meta_shards,
                           uint32_t cached_data_len, Chunk* /*chunk*/, std::vector<void*>* areas_mem) {
  const uint32_t k = GetDataShardCnt();
  const uint32_t n = GetChunkCnt();
  const uint32_t u = sinfo_.stripe_unit;
  const uint32_t mu = sinfo_.meta_unit;
  std::vector<void*> p(n);
  std::vector<void*> q(n);
  for (uint32_t j = 0; j < n; ++j) {
    p[j] = static_cast<char*>(stripe_data) + static_cast<size_t>(j) * u;
    if (stripe_meta != nullptr) q[j] = static_cast<char*>(stripe_meta) + static_cast<size_t>(j) * mu;
  }
  const uint64_t t = NowNs();
  Encode(&p, u);
  if (stripe_meta != nullptr) Encode(&q, mu);
  encode_ns_ += NowNs() - t;

  uint32_t a = cached_data_len / u;
  const uint32_t g = cached_data_len % u;
  uint32_t off = 0;
  if (g != 0) {
    aioctx->data.append_to(&(*data_shards)[a], u - g, 0);
    off = u - g;
    ++a;
  }
  for (uint32_t j = a; j < n; ++j) {
    if (j < k) {
      aioctx->data.append_to(&(*data_shards)[j], u, off);
      if (stripe_meta != nullptr) aioctx->meta.append_to(&(*meta_shards)[j], mu, off >> kFooterOrder);
      off += u;
    } else {
      PutCodeBytes(p[j], u, j, data_shards, areas_mem);
      if (stripe_meta != nullptr) CopyAppend(&(*meta_shards)[j], q[j], mu);
    }
  }
}

void ECBackend::EncodeInEC(AioAppendChunkContext* aioctx, void* stripe_buf, void* meta_buf, uint32_t data_off,
                           std::vector<common::IOSlice>* data_shards, std::vector<common::IOSlice>* meta_shards,
                           Chunk* /*chunk*/, std::vector<void*>* areas_mem) {
  const uint32_t k = GetDataShardCnt();
  const uint32_t n = GetChunkCnt();
  const uint32_t u = sinfo_.stripe_unit;
  const uint32_t w = sinfo_.stripe_width;
  const uint32_t mu = sinfo_.meta_unit;
  aioctx->data.copy_to(stripe_buf, w, data_off);
  std::vector<void*> p(n);
  for (uint32_t j = 0; j < n; ++j) p[j] = static_cast<char*>(stripe_buf) + static_cast<size_t>(j) * u;
  uint64_t t = NowNs();
  Encode(&p, u);
  encode_ns_ += NowNs() - t;
  std::vector<void*> q(n);
  if (meta_buf != nullptr) {
    aioctx->meta.copy_to(meta_buf, w >> kFooterOrder, data_off >> kFooterOrder);
    for (uint32_t j = 0; j < n; ++j) q[j] = static_cast<char*>(meta_buf) + static_cast<size_t>(j) * mu;
    t = NowNs();
    Encode(&q, mu);
    encode_ns_ += NowNs() - t;
  }
  for (uint32_t j = 0; j < n; ++j) {
    const uint32_t off = data_off + j * u;
    if (j < k) {
      aioctx->data.append_to(&(*data_shards)[j], u, off);
      if (meta_buf != nullptr) aioctx->meta.append_to(&(*meta_shards)[j], mu, off >> kFooterOrder);
    } else {
      PutCodeBytes(p[j], u, j, data_shards, areas_mem);
      if (meta_buf != nullptr) CopyAppend(&(*meta_shards)[j], q[j], mu);
    }
  }
}

void ECBackend::EncodeInRep(AioAppendChunkContext* aioctx, uint32_t data_off,
                            std::vector<common::IOSlice>* data_shards, std::vector<common::IOSlice>* meta_shards,
                            uint32_t cached_data_len, Chunk* chunk, std::vector<void*>* areas_mem) {
  const uint32_t k = GetDataShardCnt();
  const uint32_t n = GetChunkCnt();
  const uint32_t u = sinfo_.stripe_unit;
  const uint32_t mu = sinfo_.meta_unit;
  const bool have_meta = !aioctx->meta.empty();
  const uint32_t rep_len = static_cast<uint32_t>(aioctx->data.size()) - data_off;
  uint32_t first = cached_data_len / u;
  const uint32_t last = (cached_data_len + rep_len) / u;
  const uint32_t tail = (cached_data_len + rep_len) % u;
  uint32_t appended_off = data_off;
  if (first == last) {
    if (rep_len != 0) {
      aioctx->data.append_to(&(*data_shards)[first], rep_len, appended_off);
      appended_off += rep_len;
    }
  } else {
    if (cached_data_len % u != 0) {
      const uint32_t h = u - cached_data_len % u;
      aioctx->data.append_to(&(*data_shards)[first], h, appended_off);
      appended_off += h;
      ++first;
    }
    for (uint32_t j = first; j < last; ++j) {
      aioctx->data.append_to(&(*data_shards)[j], u, appended_off);
      if (have_meta) aioctx->meta.append_to(&(*meta_shards)[j], mu, appended_off >> kFooterOrder);
      appended_off += u;
    }
    if (tail != 0) {
      aioctx->data.append_to(&(*data_shards)[last], tail, appended_off);
      appended_off += tail;
    }
  }
  for (uint32_t j = k; j < n; ++j) {
    if (areas_mem != nullptr && !areas_mem->empty()) {
      char*& area = reinterpret_cast<char*&>((*areas_mem)[j - k]);
      aioctx->data.copy_to(area, rep_len, data_off);
      area += rep_len;
    } else {
      aioctx->data.append_to(&(*data_shards)[j], rep_len, data_off);
    }
    if (have_meta) aioctx->meta.append_to(&(*meta_shards)[j], rep_len >> kFooterOrder, data_off >> kFooterOrder);
  }
  TARN_ASSERT(appended_off == aioctx->data.size());
  TARN_ASSERT(chunk->GetWritingDataCache()->Length() == 0);
  CacheSlice* writing = chunk->GetWritingDataCache();
  aioctx->data.copy_to(writing->data(), rep_len, data_off);
  writing->set_length(rep_len);
  if (have_meta) {
    CacheSlice* writing_meta = chunk->GetWritingMetaCache();
    aioctx->meta.copy_to(writing_meta->data(), rep_len >> kFooterOrder, data_off >> kFooterOrder);
    writing_meta->set_length(rep_len >> kFooterOrder);
  }
}

}  // namespace cc
}  // namespace store
}  // namespace tarn
}  // namespace quarn
