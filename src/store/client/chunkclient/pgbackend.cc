// Placement-group backends; see pgbackend.h.
#include "store/client/chunkclient/pgbackend.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <type_traits>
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

// Differences of two readings feed the latency counters, and a reading divided by 1000000000 gives
// the second those counters are filed under.
uint64_t NowNs() { return common::PerfClock::FioNow(); }

// The codes are negated so that they fit the rule of the functions below: 0 is success and a value
// other than 0 is a failure that callers pass on or turn into a null group.
constexpr int kNotEnoughShard = -error::kCcNotEnoughChunkShard;
constexpr int kNewObjectMem = -error::kCcNewObjectMemError;

// Number of coming workspace allocations to fail. It is shared by all backends in the process and
// counted down in two places, AllocDecodeWorkspace for reads and EncodeShards for the stripe
// workspace of an append.
int fail_workspace_allocs = 0;  // test seam

}  // namespace

// A backend that does not override this append form builds no group, and nullptr tells the caller
// so.
ChunkGroupIORequest* PGBackend::GenerateChunkIORequest(AioAppendChunkContext* /*ctx*/, Chunk* /*chunk*/) {
  return nullptr;
}

// Rebuilds active_shards_ from the cluster map. Records are first placed in a table by shard index
// and the filled slots are then copied out in order, so the list ends up ascending by shard_idx
// with one entry per index, whatever order the map gave; of two records with the same index the
// later one stays. GetShardInfoById depends on that order. With a shard count of 3 and records for
// shards 2 and 0, the list becomes 0, 2.
void PGBackend::UpdateActiveShardInfo(uint32_t pg_id) {
  // The pool id sits in the bits from 24 upward: pg_id 0x02000005 belongs to pool 2.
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
      // The index comes from the map record and is used to address the table, so one at or above
      // the shard count would write outside it.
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
    // A vdisk id of 0 marks a slot without a shard. Dropping those slots means a position in
    // active_shards_ equals the shard index only while no lower shard is absent.
    if (shard.vdisk_id != 0) active_shards_.push_back(shard);
  }
}

// Linear search that stops early because the list ascends: asking for 1 in the list 0, 2 ends at 2
// with nullptr. The pointer refers into active_shards_ and is void once UpdateActiveShardInfo
// rebuilds the list, so it must not be kept.
const ShardInfoS* PGBackend::GetShardInfoById(uint8_t shard_index) const {
  for (const ShardInfoS& shard : active_shards_) {
    if (shard.shard_idx == shard_index) return &shard;
    if (shard.shard_idx > shard_index) return nullptr;
  }
  return nullptr;
}

// Builds one request per active replica, all for the same range, since each replica holds the
// whole chunk. The caller receives the new group together with the records added to it. With no
// active shard the group comes back empty, not null.
ChunkGroupIORequest* RepBackend::GenerateChunkIORequest(AioReadChunkContext* ctx) {
  auto* group = new RepChunkGroupIORequest;
  group->chunk_id_ = ctx->chunk_id;
  group->op_type_ = OP_READ;
  // Meta is stored per 4 KiB block: only block-aligned reads can ask for it.
  const bool aligned = (ctx->offset & 0xFFF) == 0 && (ctx->length & 0xFFF) == 0;
  // A block of 4096 data bytes has 64 meta bytes, so 8192 bytes read at offset 4096 ask for 128
  // bytes of meta, while the same length read at offset 512 asks for none.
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

// One replica's reply answers the whole read, so its buffers are moved to the caller and not
// copied. The reply is spent afterwards and must not be used to build the data a second time. A
// meta-only read leaves the user's data as it was.
int RepBackend::ConstructReadData(AioReadChunkContext* ctx, SingleChunkIORequest* reply) {
  if ((ctx->io_flag & kIoFlagMetaOnly) == 0) ctx->data.append(std::move(*reply->GetReadbuff()));
  ctx->meta.append(std::move(*reply->GetReadmeta()));
  return 0;
}

// Joins user segments that touch exactly into one range for the wire and sums their lengths into
// expect_len_. Segments (0, 4096), (4096, 4096) and (16384, 4096) become the ranges (0, 8192) and
// (16384, 4096) with expect_len_ 12288. Overlapping or unordered segments are not joined; they go
// out as ranges of their own, so the reply's bytes still follow the user's segments one after the
// other.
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
    // The end is kept in 64 bits so that a segment reaching the top of the 32-bit offset range
    // does not wrap and look adjacent to a segment at a low offset.
    run_end = static_cast<uint64_t>(segment.offset) + segment.length;
    total += segment.length;
  }
  // The loop writes a range out only when the next one starts, so the last range is still pending
  // here.
  if (!ctx->segments.empty()) flush();
  group->expect_len_ = static_cast<uint32_t>(total);
}

// Every replica is asked for the same merged ranges, and each request keeps its own copy of the
// list. The merged list is computed once, before the loop, because it also sets the group's
// expect_len_.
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

// Cuts one replica's reply back into the user's segments. The reply holds the segments' bytes back
// to back without gaps, so `delivered` is both the sum handed out so far and the position of the
// next segment in the reply. For segments of 4096 and 8192 bytes the second is taken from position
// 4096.
int RepBackend::ConstructReadData(AioSparseReadChunkContext* ctx, SparseChunkIORequest* reply) {
  const bool meta_only = (ctx->io_flag & kIoFlagMetaOnly) != 0;
  uint64_t delivered = 0;
  for (SparseReadSegment* segment : ctx->segments) {
    uint64_t copied = 0;
    if (meta_only) {
      // append_to counts meta bytes here; the shift turns them back into the data bytes they stand
      // for, so that `copied` can be compared with the segment length in both modes.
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
    // A short segment means the reply is used up, and the segments after it would start beyond its
    // end.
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
  // The count is left on the group, where it can be set against the group's expect_len_; a short
  // reply is therefore reported through this field and not through the return value, which is 0 in
  // either case.
  reply->group->read_len_ = static_cast<uint32_t>(delivered);
  return 0;
}

// ---- erasure-coded backend ----

ECBackend::ECBackend(Pool* pool, common::ErasureCodeInterfaceRef ec_impl, uint32_t k, uint32_t stripe_unit)
    : PGBackend(pool), ec_impl_(std::move(ec_impl)) {
  // The stripe geometry all later arithmetic uses. With k = 4 data shards and a stripe unit of
  // 4096 bytes, a stripe carries 16384 user bytes and each unit has 64 bytes of meta. The examples
  // in this part of the code use these numbers, with n = 6 shards in all.
  sinfo_.data_shard_cnt = static_cast<uint16_t>(k);
  sinfo_.stripe_unit = stripe_unit;
  sinfo_.stripe_width = stripe_unit * k;
  sinfo_.meta_unit = stripe_unit >> kFooterOrder;
}

ECBackend::~ECBackend() { ec_impl_.reset(); }

// The next `count` workspace allocations fail, after which allocation works again; 0 switches the
// seam off.
void ECBackend::FailWorkspaceAllocForTest(int count) { fail_workspace_allocs = count; }

// All data shards, 0 to k - 1: what a read needs when it covers a stripe or has to be decoded.
void ECBackend::GetWantToReadShards(std::set<int>* want) const {
  for (uint32_t i = 0; i < GetDataShardCnt(); ++i) want->insert(static_cast<int>(i));
}

// Finds the data shards a read touches and returns true when the read is shorter than a stripe, in
// which case it may be served from those shards alone. A read of at least one stripe width touches
// all k and returns false. With k = 4 and u = 4096, offset 4096 and length 8192 give units 1 to 2
// and the set {1, 2}.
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
  // The two sides are the stripe starts of the first and the last byte. Offset 12288 with length
  // 8192 ends at byte 20479, in the next stripe, so begin_idx is 3, end_idx is 0 and the set
  // becomes {3, 0}.
  const bool cross_stripe = (o - o % w) != (last - last % w);
  TARN_LOG(chunkclient_logger, debug) << "chunk_id=" << ctx->chunk_id << " offset=" << o << " length=" << ctx->length
                                      << " begin_idx=" << begin_idx << " end_idx=" << end_idx
                                      << " cross_stripe=" << (cross_stripe ? 1 : 0);
  if (!cross_stripe) {
    for (uint32_t i = begin_idx; i <= end_idx; ++i) want->insert(static_cast<int>(i));
  } else {
    // A read shorter than a stripe that passes a stripe boundary cannot get further than the unit
    // it began in. When both indexes are equal it has gone round into the same shard, and the two
    // loops together cover all k shards.
    TARN_ASSERT(begin_idx >= end_idx);
    for (uint32_t i = begin_idx; i < k; ++i) want->insert(static_cast<int>(i));
    for (uint32_t i = 0; i <= end_idx; ++i) want->insert(static_cast<int>(i));
  }
  return true;
}

// Chooses the shards to read among those that are up, in one of three ways: for a partial read
// exactly the wanted ones, with all_avail every available one, otherwise whatever the erasure code
// names as enough to recover the wanted ones. Shards mocked as down are taken out first, so all
// three ways see them as missing.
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
      // A partial read has no parity to decode with, so one missing shard rules it out. `out` is
      // left untouched on this path, and GenerateChunkIORequest recognises the case by the set
      // being empty.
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

// Fills `down` with the shard ids that the options declare down and returns true, or returns false
// without touching the set when nothing is configured or the settings do not fit this layout. More
// than k data or n - k parity shards could never be drawn, and the loops below would not end, so
// such settings are refused first.
bool ECBackend::GetMockDownInfo(std::set<int>& down) const {
  const ChunkClientOptions* options = ChunkClientOptions::GetInstance();
  const uint32_t d = options->mock_down_data_cnt;
  const uint32_t c = options->mock_down_parity_cnt;
  const std::vector<uint32_t>& listed = options->mock_down_shards;
  const uint32_t k = GetDataShardCnt();
  const uint32_t n = GetChunkCnt();
  if (d + c == 0 && listed.empty()) return false;
  // The listed ids are taken to be in ascending order: only the last one is compared with n.
  if (d > k || c > n - k || (!listed.empty() && listed.back() >= n)) return false;
  uint32_t next = 0;
  // The set drops repeated random draws, so the loop runs until enough different shards are in it
  // and not a fixed number of times. Without the random option the lowest ids are taken: a count
  // of 2 gives 0 and 1.
  while (down.size() < d) {
    down.insert(static_cast<int>(options->mock_down_random ? std::rand() % k : next++));
  }
  next = k;
  // The set already holds d data shards, so the target is d + c. The division by n - k is reached
  // only with c above 0, and c is at most n - k, so the divisor is not zero.
  while (down.size() < d + c) {
    down.insert(static_cast<int>(options->mock_down_random ? k + std::rand() % (n - k) : next++));
  }
  for (uint32_t id : listed) down.insert(static_cast<int>(id));
  for (int id : down) TARN_LOG_LIMIT(chunkclient_logger, info, 60, 30) << "mock down shard id = " << id;
  return true;
}

// Widens the byte range [offset, end) to whole stripes, because decoding works on whole stripes.
// With a stripe width of 16384, offset 5000 and end 25000 give start 0, stripe_end 32768 and 2
// stripes. An end already on a boundary is kept, and an empty range on a boundary gives 0 stripes.
void ECBackend::GetReadBoundary(uint32_t offset, uint32_t end, uint32_t* start, uint32_t* stripe_end,
                                uint32_t* stripe_cnt) const {
  const uint32_t w = sinfo_.stripe_width;
  *start = offset - offset % w;
  *stripe_end = end % w == 0 ? end : end + w - end % w;
  *stripe_cnt = (*stripe_end - *start) / w;
}

// `chunks` holds n pointers to areas of chunk_size bytes: the first k are the data read by the
// code, the remaining n - k receive the parity.
int ECBackend::Encode(std::vector<void*>* chunks, uint32_t chunk_size) { return ec_impl_->encode(*chunks, chunk_size); }

// Decodes into the areas of `out` and appends the k data areas to `result` as a single run
// starting at the first one. The areas must therefore lie back to back in shard order, as the
// workspace areas set up in DecodeInEC do. Entries of `in` for lost shards are null.
int ECBackend::Decode(const std::set<int>& want, const std::vector<void*>& in, std::vector<void*>* out,
                      common::IOSlice* result, uint32_t chunk_size) {
  const uint64_t t = NowNs();
  const int r = ec_impl_->decode(want, in, *out, chunk_size);
  if (r != 0) return r;
  // Time is added up over the calls of one read; DecodeShardsData sets the sum to 0 before its
  // first stripe and reports it after the last.
  decode_ns_ += NowNs() - t;
  if (result->append((*out)[0], static_cast<size_t>(GetDataShardCnt()) * chunk_size) != 0) return kNewObjectMem;
  return 0;
}

// ---- erasure-coded reads: the two kinds of read seen alike by the assembly ----

namespace {

// These overloads give the templates below one set of names for both kinds of group and reply, so
// the assembly is written once although the two record types have different members.
uint32_t CountOf(const ECChunkGroupIORequest* group) { return group->TotalCount(); }
uint32_t CountOf(const ECChunkGroupSparseIORequest* group) { return group->SparseIORequestNum(); }
SingleChunkIORequest* ReplyAt(const ECChunkGroupIORequest* group, uint32_t i) {
  return group->GetSingleChunkIORequest(i);
}
SparseChunkIORequest* ReplyAt(const ECChunkGroupSparseIORequest* group, uint32_t i) {
  return group->GetSparseIORequest(i);
}
uint32_t ShardOf(const SingleChunkIORequest* reply) { return reply->GetShardIndex(); }
uint32_t ShardOf(const SparseChunkIORequest* reply) { return reply->shard_id; }
// The extent is the raw user data of an unfilled last stripe, which a code shard holds after its
// parity units (EncodeInRep puts it there). In a reply it is the last extent_length bytes; what
// comes before it is parity.
uint32_t ExtentOf(const SingleChunkIORequest* reply) { return reply->GetExtentLength(); }
uint32_t ExtentOf(const SparseChunkIORequest* reply) { return reply->extent_length; }

template <typename Reply>
bool MetaOnly(const Reply* reply) {
  return (reply->io_flag & kIoFlagMetaOnly) != 0;
}

// Sizes of slices are 64-bit; a plain cast of a size above 4 GiB would wrap to a small length,
// while clamping keeps it large.
uint32_t Clamp32(uint64_t n) { return static_cast<uint32_t>(std::min<uint64_t>(n, UINT32_MAX)); }

// A reply's data length; for a meta-only read its meta counts 64 data bytes a byte.
template <typename Reply>
uint32_t ReplyLength(const Reply* reply) {
  // For a meta-only reply of 128 meta bytes the length is 8192, so the stripe arithmetic runs on
  // data lengths in both modes.
  return Clamp32(MetaOnly(reply) ? reply->meta.size() << kFooterOrder : reply->data.size());
}

// The reply arrived and the pool has taken it in on this thread.
template <typename Reply>
bool Completed(const Reply* reply) {
  return reply->counted && reply->responded != 0;
}

// Whether a reply's meta, when it carries any, covers the whole unit [off, off + unit) of its data: a
// unit is taken with its meta or not at all, so that the caller's meta stays in step with its data.
template <typename Reply>
bool UnitMetaFits(const Reply* reply, uint32_t off, uint32_t unit) {
  // A reply without meta passes, since there is nothing to keep in step. For the unit at 4096 with
  // u = 4096 the meta must reach (4096 + 4096) / 64 = 128 bytes.
  return reply->meta.empty() || reply->meta.size() >= (static_cast<uint64_t>(off) + unit) >> kFooterOrder;
}

template <typename Reply>
void WarnPartialUnitMeta(const Reply* reply, uint32_t off) {
  TARN_LOG_LIMIT(chunkclient_logger, warning, 60, 20)
      << "chunk_id=" << reply->chunk_id << " shard idx=" << ShardOf(reply) << " ends inside the unit at " << off
      << " but carries meta; the partial unit is taken without meta";
}

template <typename Reply>
void WarnUnitMetaShort(const Reply* reply, uint32_t off) {
  TARN_LOG_LIMIT(chunkclient_logger, warning, 60, 20)
      << "chunk_id=" << reply->chunk_id << " shard idx=" << ShardOf(reply) << " meta len=" << reply->meta.size()
      << " does not cover its unit at " << off << ", stop collect data";
}

ECSingleChunkIORequest* NewShardRead(const AioReadChunkContext* ctx, const ShardInfoS& shard, uint32_t shard_index,
                                     uint32_t offset, uint32_t length, uint32_t meta_length, uint8_t type) {
  auto* request = new ECSingleChunkIORequest(OP_READ);
  request->chunk_id = ctx->chunk_id;
  request->address = ShardAddress(shard);
  request->offset = offset;
  request->data_length = length;
  request->meta_length = meta_length;
  // The planned lengths keep what was asked for, next to the request's own length fields.
  // CollectPartialReadData measures the reply against them to find both surplus and missing bytes.
  request->planned_length = length;
  request->planned_meta_length = meta_length;
  request->shard_index = shard_index;
  request->io_flag = ctx->io_flag;
  request->priority = ctx->service_type;
  request->req_type = type;
  return request;
}

// Meta is stored per 4 KiB block: only block-aligned reads ask for it.
bool MetaWanted(uint32_t offset, uint32_t length) { return (offset & 0xFFF) == 0 && (length & 0xFFF) == 0; }

ECChunkGroupIORequest* NewReadGroup(const AioReadChunkContext* ctx) {
  auto* group = new ECChunkGroupIORequest;
  group->op_type_ = OP_READ;
  group->chunk_id_ = ctx->chunk_id;
  return group;
}

// A read plan is complete: its stage, stripes and success rule (`need` good replies of k data shards).
void FinishReadGroup(ECChunkGroupIORequest* group, uint16_t stage, uint32_t stripe_cnt, uint32_t need, uint32_t k,
                     bool have_code_shard) {
  group->have_code_shard_ = have_code_shard;
  group->stripe_cnt_ = stripe_cnt;
  group->read_stage_ = stage;
  // The success rule of the group: a partial read passes its own request count, because it can
  // spare no reply, while a stripe read passes k, because k shards are enough to rebuild the rest.
  group->need_cnt_ = need;
  group->not_exist_threshold_ = k;
  group->data_shards_num_ = k;
}

}  // namespace

// ---- read entry ----

ChunkGroupIORequest* ECBackend::GenerateChunkIORequest(AioReadChunkContext* ctx) {
  // Picks the read plan. A short read whose shards are all up reads just those. If one of them is
  // down, all active shards are asked, so that the missing one can be rebuilt. A read of a stripe
  // or more asks for the k shards the code chose. With k = 4, n = 6 and shard 1 down, a read
  // wanting {1} gets {0, 2, 3, 4, 5}: five shards, so the all-shards plan.
  const uint32_t k = ec_impl_->get_data_chunk_count();
  std::set<int> want_to_read;
  const bool partial = GetWantToReadShards(ctx, &want_to_read);
  TARN_ASSERT(want_to_read.size() <= k);
  std::set<int> real_to_read;
  // The return value is not looked at: a refused partial read leaves the set empty, and the size
  // of the set decides from here on.
  GetMinAvailToReadShards(want_to_read, false, partial, &real_to_read);
  if (partial) {
    if (!real_to_read.empty()) return GeneratePartialReadRequest(ctx);
    want_to_read.clear();
    GetWantToReadShards(&want_to_read);
    TARN_LOG(chunkclient_logger, debug) << "chunk_id=" << ctx->chunk_id
                                        << " partial shards down, try to read all active shards";
    GetMinAvailToReadShards(want_to_read, true, false, &real_to_read);
  }
  const size_t n = real_to_read.size();
  // With fewer than k shards the data cannot be rebuilt; nullptr tells the caller that no request
  // could be planned.
  if (n < k) {
    TARN_LOG(chunkclient_logger, warning) << "chunk_id=" << ctx->chunk_id << " have not enough shards"
                                          << ", can read shard count=" << n;
    return nullptr;
  }
  // Exactly k shards leave no spare reply, so this is the full-stripe plan even when it was
  // reached through the fallback above.
  if (n == k) return GenerateFullStripeReadRequest(ctx, real_to_read);
  TARN_ASSERT(real_to_read.size() > k);
  return GenerateAllShardsReadRequest(ctx, real_to_read);
}

// ---- stage 1: partial read ----

ChunkGroupIORequest* ECBackend::GeneratePartialReadRequest(AioReadChunkContext* ctx) {
  // Plans one request per touched data shard, in the order of the user's bytes. `c` is the shard,
  // `p` the position inside the stripe, `base` the offset of the stripe within a shard. With k = 4
  // and u = 4096, offset 14336 and length 6144 first ask shard 3 for 2048 bytes at 2048, then, in
  // the next stripe, shard 0 for 4096 bytes at 4096.
  ECChunkGroupIORequest* group = NewReadGroup(ctx);
  const uint32_t k = GetDataShardCnt();
  const uint32_t u = sinfo_.stripe_unit;
  const uint32_t w = sinfo_.stripe_width;
  const uint32_t o = ctx->offset;
  const uint32_t n = ctx->length;
  const uint32_t b = (o % w) / u;
  const uint32_t e = n == 0 ? b : ((o + n - 1) % w) / u;
  // The read starts and ends in the same shard but one stripe apart. On that shard the end of one
  // unit and the start of the next are adjacent, so one request can fetch both pieces.
  const bool merged = b == e && n > u;
  const uint32_t meta_wanted = MetaWanted(o, n);
  uint32_t base = (o / w) * u;
  uint32_t p = o % w;
  uint32_t c = b;
  uint32_t rest = n;
  for (uint32_t planned = 0; rest != 0; ++planned) {
    // No shard is asked twice: the range is shorter than a stripe, and the case where it returns
    // to its first shard is covered by the merged request.
    TARN_ASSERT(planned < k);
    // The caller has checked that every shard of this range is active, which is why a missing
    // entry is an assertion and not an error path.
    const ShardInfoS* info = GetShardInfoById(static_cast<uint8_t>(c));
    TARN_ASSERT(info != nullptr);
    const uint32_t curr_idx = c;
    TARN_ASSERT(curr_idx < k);
    const uint32_t off = p - c * u;
    TARN_ASSERT(off < sinfo_.stripe_unit);
    const bool merged_request = merged && planned == 0;
    // A merged request covers what the other k - 1 shards do not. For offset 1024 and length 16000
    // with k = 4 and u = 4096, it asks for 16000 - 12288 = 3712 bytes: 3072 to the end of the
    // first unit and 640 from the next one.
    const uint32_t length = merged_request ? n - u * (k - 1) : std::min(rest, u - off);
    TARN_LOG(chunkclient_logger, debug) << "partial read chunk_id=" << ctx->chunk_id << ", shard index=" << c
                                        << ", shard_off=" << (base + off) << ", shard_len=" << length;
    group->AddSingleChunkIORequest(NewShardRead(ctx, *info, c, base + off, length,
                                                meta_wanted ? length >> kFooterOrder : 0, kReqTypeECData));
    if (c == k - 1) {
      c = 0;
      p = 0;
      base += u;
    } else {
      // A merged length also counts bytes of the next stripe, so adding it to p would overshoot;
      // the walk goes on at the start of the next unit.
      p = merged_request ? (c + 1) * u : p + length;
      ++c;
    }
    rest -= length;
  }
  // Two stripes are recorded when the range wraps, with end index below begin index or back in the
  // same shard. CollectPartialReadData uses this count to know whether the first reply may contain
  // a tail.
  FinishReadGroup(group, kReadStagePartial, (e < b || merged) ? 2 : 1, group->TotalCount(), k, false);
  return group;
}

// Puts the replies of a partial read together in the user's order: the first reply up to the end
// of its unit, the other replies, then the first reply's tail if it was a merged request. It stops
// at the first reply that is too short, so what has been collected is one unbroken stretch from
// the start of the read. A short result still returns 0, and its length tells the caller.
int ECBackend::CollectPartialReadData(ECChunkGroupIORequest* group, common::IOSlice* data, common::IOSlice* meta) {
  TARN_ASSERT(group->have_code_shard_ == false);
  TARN_ASSERT(group->TotalCount() <= GetDataShardCnt());
  if (group->TotalCount() == 0) return 0;
  const uint32_t u = sinfo_.stripe_unit;
  // What a reply may give: no more than it was asked for (meta alike), and, when it carries meta, no more
  // data than its meta covers.
  auto usable = [&](SingleChunkIORequest* reply) {
    // The cast holds because GeneratePartialReadRequest makes its requests through NewShardRead,
    // which creates this type.
    const auto* request = static_cast<const ECSingleChunkIORequest*>(reply);
    const uint32_t expected = MetaOnly(reply) ? request->planned_meta_length << kFooterOrder
                                              : request->planned_length;
    uint32_t length = ReplyLength(reply);
    // Surplus bytes would be placed in front of the next shard's data and shift everything after
    // them, so they are cut off.
    if (length > expected) {
      TARN_LOG(chunkclient_logger, warning) << "chunk_id=" << group->chunk_id_
                                            << " read shard data len is more than expected, shard_idx="
                                            << reply->GetShardIndex()
                                            << " drop extra read data len=" << (length - expected);
      length = expected;
    }
    if (!MetaOnly(reply) && !reply->meta.empty() && (reply->meta.size() << kFooterOrder) < length) {
      WarnUnitMetaShort(reply, 0);
      length = Clamp32(reply->meta.size() << kFooterOrder);
    }
    return std::make_pair(length, expected);
  };
  auto take = [&](SingleChunkIORequest* reply, uint32_t from, uint32_t length) {
    // `from` is a data offset inside the reply, and the meta position is derived from it, so data
    // and meta advance together.
    if (!MetaOnly(reply)) reply->data.append_to(data, length, from);
    if (!reply->meta.empty()) reply->meta.append_to(meta, length >> kFooterOrder, from >> kFooterOrder);
  };

  SingleChunkIORequest* first = group->GetSingleChunkIORequest(0);
  // Bytes from the start of the first request to the end of its unit. For a request at shard
  // offset 1024 with u = 4096 this is 3072.
  const uint32_t expected_head_len = u - first->offset % u;
  if (first->data.empty() && !MetaOnly(first)) {
    TARN_LOG(chunkclient_logger, warning) << "chunk_id=" << group->chunk_id_
                                          << " read shard data len is null, shard_idx=" << first->GetShardIndex()
                                          << " stop collect data";
    return 0;
  }
  uint32_t head = usable(first).first;
  uint32_t tail = 0;
  // Only a merged request brings more than the head. With 3712 bytes at shard offset 1024, the
  // head is 3072 and the tail 640. In a two-stripe read that was not merged, the first request
  // ends at its unit and the tail is 0.
  if (group->stripe_cnt_ == 2 && head >= expected_head_len) {
    tail = head - expected_head_len;
    head = expected_head_len;
  }
  take(first, 0, head);
  // This is also the normal end of a read lying inside one unit, for example 512 bytes at offset
  // 1024; the warning is therefore limited to reads that have further replies to drop.
  if (head < expected_head_len) {
    if (group->TotalCount() > 1) {
      TARN_LOG(chunkclient_logger, warning) << "chunk_id=" << group->chunk_id_
                                            << " read shard data len is less than expected, shard_idx="
                                            << first->GetShardIndex() << " real read head len=" << head
                                            << " expected_head_len=" << expected_head_len
                                            << " stop collect data, drop read shard data cnt="
                                            << (group->TotalCount() - 1);
    }
    return 0;
  }
  for (uint32_t i = 1; i < group->TotalCount(); ++i) {
    SingleChunkIORequest* reply = group->GetSingleChunkIORequest(i);
    TARN_ASSERT(reply->GetShardIndex() < GetDataShardCnt());
    const auto [read_shard_len, expected] = usable(reply);
    take(reply, 0, read_shard_len);
    // Replies after a short one are dropped although they arrived: their bytes do not follow on
    // from what has been collected.
    if (read_shard_len == 0 || read_shard_len < expected) {
      TARN_LOG(chunkclient_logger, warning) << "chunk_id=" << group->chunk_id_
                                            << " read shard data len is less than expected, shard_idx="
                                            << reply->GetShardIndex() << " stop collect data, drop read shard data cnt="
                                            << (group->TotalCount() - i - 1);
      return 0;
    }
  }
  // The tail belongs to the second stripe and comes after the units of all other shards, so it can
  // be added only now, once they are known to be complete. In the example above the parts are 3072
  // + 3 * 4096 + 640 = 16000 bytes.
  if (tail > 0) take(first, head, tail);
  return 0;
}

// ---- stages 2 and 3: plans ----

ChunkGroupIORequest* ECBackend::GenerateFullStripeReadRequest(AioReadChunkContext* ctx,
                                                              const std::set<int>& real_to_read) {
  // Uses the same planner as the all-shards read; the stage recorded in the group decides later
  // which way the replies are gathered.
  return GenerateStripeReadRequest(ctx, real_to_read, kReadStageFullStripe);
}

ChunkGroupIORequest* ECBackend::GenerateAllShardsReadRequest(AioReadChunkContext* ctx,
                                                             const std::set<int>& real_to_read) {
  return GenerateStripeReadRequest(ctx, real_to_read, kReadStageAllShards);
}

ChunkGroupIORequest* ECBackend::GenerateStripeReadRequest(AioReadChunkContext* ctx, const std::set<int>& real_to_read,
                                                          uint16_t stage) {
  // Asks every chosen shard for the same range, since a stripe takes one unit at the same offset
  // on each shard. With k = 4 and u = 4096, offset 5000 and length 20000 widen to bytes 0 to
  // 32768, so each shard is read at offset 0 for 8192 bytes. FillAioData cuts the surplus off
  // again.
  ECChunkGroupIORequest* group = NewReadGroup(ctx);
  const uint32_t k = GetDataShardCnt();
  const uint32_t u = sinfo_.stripe_unit;
  const uint32_t w = sinfo_.stripe_width;
  const uint32_t o = ctx->offset;
  const uint32_t n = ctx->length;
  uint32_t start = 0, end = 0, stripe_cnt = 0;
  GetReadBoundary(o, o + n, &start, &end, &stripe_cnt);
  if (stage == kReadStageFullStripe) TARN_ASSERT(real_to_read.size() == k);
  const uint32_t shard_off = (start / w) * u;
  const uint32_t shard_len = ((end - start) / w) * u;
  // Whether meta is wanted depends on the user's range, its amount on the widened shard range:
  // 8192 bytes per shard give 128 bytes of meta.
  const uint32_t meta_length = MetaWanted(o, n) ? shard_len >> kFooterOrder : 0;
  TARN_LOG(chunkclient_logger, debug) << (stage == kReadStageFullStripe ? "full stripe read chunk_id="
                                                                         : "all shards read chunk_id=")
                                      << ctx->chunk_id << ", read start=" << o << ", read end=" << (o + n)
                                      << ", read len=" << n << ", real read start=" << start
                                      << ", real read end=" << end << ", total_stripe_cnt=" << stripe_cnt
                                      << ", decode_in_ec=" << 0;
  bool have_code_shard = false;
  for (int index : real_to_read) {
    const ShardInfoS* info = GetShardInfoById(static_cast<uint8_t>(index));
    TARN_ASSERT(info != nullptr);
    const bool code = static_cast<uint32_t>(index) >= k;
    have_code_shard = have_code_shard || code;
    TARN_LOG(chunkclient_logger, debug) << "read chunk_id=" << ctx->chunk_id << ", shard index=" << index
                                        << ", shard_off=" << shard_off << ", shard_len=" << shard_len;
    group->AddSingleChunkIORequest(NewShardRead(ctx, *info, static_cast<uint32_t>(index), shard_off, shard_len,
                                                meta_length, code ? kReqTypeECCode : kReqTypeECData));
  }
  FinishReadGroup(group, stage, stripe_cnt, k, k, have_code_shard);
  return group;
}

// ---- sparse plans ----

ChunkGroupSparseIORequest* ECBackend::GenerateChunkSparseIORequest(AioSparseReadChunkContext* ctx) {
  // Sparse reads have no partial form: whole stripes are read from the smallest set of shards that
  // can deliver the data, or no group is built when fewer than k are available.
  std::set<int> want;
  GetWantToReadShards(&want);
  std::set<int> real_to_read;
  GetMinAvailToReadShards(want, false, false, &real_to_read);
  if (real_to_read.size() < GetDataShardCnt()) {
    TARN_LOG(chunkclient_logger, warning) << "chunk_id=" << ctx->chunk_id
                                          << " have not enough shards, real_to_read.size()=" << real_to_read.size();
    return nullptr;
  }
  return GenerateFullStripeSparseReadRequest(ctx, real_to_read, kReadStageFullStripe);
}

ChunkGroupSparseIORequest* ECBackend::GenerateFullStripeSparseReadRequest(AioSparseReadChunkContext* ctx,
                                                                          const std::set<int>& shards,
                                                                          uint16_t read_stage) {
  // All shards get the same list of shard ranges, because a stripe has the same offset on each of
  // them. Which part of the assembled stripes belongs to which user segment is noted in
  // seg_stripes_, and FillAioData reads it from there.
  auto* group = new ECChunkGroupSparseIORequest;
  group->chunk_id_ = ctx->chunk_id;
  const uint32_t k = GetDataShardCnt();
  std::vector<std::pair<uint32_t, uint32_t>> segs;
  GetSparseReadSegs(ctx, group, &segs);
  for (const auto& [offset, length] : segs) {
    TARN_LOG(chunkclient_logger, debug) << "chunk_id=" << ctx->chunk_id << ", shard seg offset=" << offset
                                        << ", length=" << length;
  }
  for (const SegStripe& seg : group->seg_stripes_) {
    TARN_LOG(chunkclient_logger, debug) << "chunk_id=" << ctx->chunk_id
                                        << ", stripe seg stripe index offset=" << seg.stripe_index_offset_
                                        << ", seg stripe count=" << seg.count_
                                        << ", read ctx offset=" << seg.read_seg_->offset
                                        << ", read ctx length=" << seg.read_seg_->length;
  }
  bool have_code_shard = false;
  for (int index : shards) {
    const ShardInfoS* info = GetShardInfoById(static_cast<uint8_t>(index));
    TARN_ASSERT(info != nullptr);
    have_code_shard = have_code_shard || static_cast<uint32_t>(index) >= k;
    auto* request = new SparseChunkIORequest;
    request->chunk_id = ctx->chunk_id;
    request->address = ShardAddress(*info);
    request->group = group;
    request->segments = segs;
    request->shard_id = static_cast<uint32_t>(index);
    request->is_ec = true;
    request->decode_in_ec = 0;
    request->io_flag = ctx->io_flag;
    TARN_LOG(chunkclient_logger, debug) << "sparse read chunk_id=" << ctx->chunk_id << ", shard index=" << index
                                        << ", io_flag=" << ctx->io_flag << ", decode_in_ec=" << 0;
    group->AddSparseIORequest(request);
  }
  // Decides how CollectFullStripe works: without a code shard the units are just interleaved, with
  // one the replies have to be chosen and decoded.
  group->have_code_shard_ = have_code_shard;
  group->need_cnt_ = k;
  group->not_exist_threshold_ = k;
  group->data_shards_num_ = k;
  group->read_stage_ = read_stage;
  return group;
}

// Widens each user segment to whole stripes, joins ranges that touch or overlap, and notes where
// the segment's first stripe will be in the assembled data. With k = 4 and u = 4096, 100-byte
// segments at 1000, 17000 and 70000 give the shard ranges (0, 8192) and (16384, 4096) and the
// stripe positions 0, 1 and 2. A stripe shared by two segments is read once.
void ECBackend::GetSparseReadSegs(AioSparseReadChunkContext* ctx, ECChunkGroupSparseIORequest* group,
                                  std::vector<std::pair<uint32_t, uint32_t>>* segs) const {
  const uint32_t k = GetDataShardCnt();
  const uint32_t u = sinfo_.stripe_unit;
  const uint32_t w = sinfo_.stripe_width;
  uint32_t pre_start = 0, pre_end = 0, curr_shard_offset = 0, curr_shard_length = 0;
  uint32_t curr_stripe_array_idx = 0, total_stripe_cnt = 0;
  uint64_t total_length = 0;
  // The segments have to come in ascending order. The differences start - pre_start below are
  // unsigned and would wrap for a segment that begins in an earlier stripe than the one before it.
  // At each step curr_stripe_array_idx is the position of the stripe that begins at pre_start.
  for (size_t i = 0; i < ctx->segments.size(); ++i) {
    SparseReadSegment* segment = ctx->segments[i];
    const uint32_t a = segment->offset;
    const uint32_t l = segment->length;
    uint32_t start = 0, end = 0, count = 0;
    GetReadBoundary(a, a + l, &start, &end, &count);
    if (i == 0) {
      pre_start = start;
      pre_end = end;
      // start is a multiple of the stripe width, so dividing by k gives the offset within a shard:
      // stripe start 65536 with k = 4 is shard offset 16384.
      curr_shard_offset = start / k;
      curr_shard_length = u * count;
      curr_stripe_array_idx = 0;
      total_stripe_cnt = count;
    } else {
      const char* rule = "";
      // There is a gap of at least one stripe, so the current shard range is finished and a new
      // one begins. The new stripes follow directly after those counted so far, because the
      // replies contain no gap.
      if (start > pre_end) {
        rule = "pre head < pre tail < curr head < curr tail";
        segs->emplace_back(curr_shard_offset, curr_shard_length);
        curr_shard_offset = start / k;
        curr_shard_length = u * count;
        curr_stripe_array_idx = total_stripe_cnt;
        total_stripe_cnt += count;
        pre_start = start;
        pre_end = end;
      } else if (start == pre_end) {
        rule = "pre head < pre tail = curr head < curr tail";
        // The stripes are adjacent: the shard range grows and no new one is started, yet the
        // segment begins at the first newly added stripe.
        curr_shard_length += u * count;
        curr_stripe_array_idx = total_stripe_cnt;
        total_stripe_cnt += count;
        pre_start = start;
        pre_end = end;
      } else if (end > pre_end) {
        rule = "pre head <= curr head < pre tail < curr tail";
        // Only the stripes beyond pre_end are new. After stripes 0 to 32768, a segment covering
        // 16384 to 49152 adds one stripe and starts at position 1.
        const uint32_t added = (end - pre_end) / w;
        curr_stripe_array_idx += (start - pre_start) / w;
        total_stripe_cnt += added;
        curr_shard_length += u * added;
        pre_start = start;
        pre_end = end;
      } else if (end == pre_end && start > pre_start) {
        rule = "pre head < curr head < curr tail = pre tail";
        // The segment lies within stripes already planned, so nothing is added to the read; just
        // its starting position moves on.
        curr_stripe_array_idx += (start - pre_start) / w;
        pre_start = start;
      } else if (start == pre_start && end == pre_end) {
        rule = "pre head = curr head < curr tail = pre tail";
      } else if (start == pre_start) {
        rule = "pre head = curr head < curr tail < pre tail";
      } else {
        rule = "pre head < curr head < curr tail < pre tail";
        // pre_end stays at the larger end, so that the next segment is compared with everything
        // already covered and not with this shorter one.
        curr_stripe_array_idx += (start - pre_start) / w;
        pre_start = start;
      }
      TARN_LOG(chunkclient_logger, debug) << rule;
      TARN_LOG(chunkclient_logger, debug) << "ctx->offset=" << a << ", ctx->end=" << (a + l)
                                          << ", stripe_seg.start_=" << start << ", stripe_seg.end_=" << end
                                          << ", stripe_seg.count_=" << count << ", pre_start=" << pre_start
                                          << ", pre_end=" << pre_end << ", curr_shard_offset=" << curr_shard_offset
                                          << ", curr_shard_length=" << curr_shard_length
                                          << ", curr_stripe_array_idx=" << curr_stripe_array_idx
                                          << ", total_stripe_cnt=" << total_stripe_cnt;
    }
    SegStripe seg;
    seg.stripe_index_offset_ = curr_stripe_array_idx;
    seg.count_ = count;
    seg.start_ = start;
    seg.end_ = end;
    seg.read_seg_ = segment;
    group->seg_stripes_.push_back(seg);
    total_length += l;
  }
  // The last shard range is still open when the loop ends, because a range is written out only
  // when a gap follows it.
  if (!ctx->segments.empty()) segs->emplace_back(curr_shard_offset, curr_shard_length);
  group->expect_len_ = Clamp32(total_length);
  group->stripe_cnt_ = total_stripe_cnt;
}

// ---- completion ----

int ECBackend::ConstructReadData(AioReadChunkContext* ctx, SingleChunkIORequest* reply) {
  // Any reply of the group will do as the argument: the result is built from all replies of the
  // group, reached through this pointer. A failed decode is reported by decode_failed_ next to a
  // return value of 0, so callers need to look at both.
  auto* group = static_cast<ECChunkGroupIORequest*>(reply->group);
  group->decode_failed_ = false;
  common::IOSlice data;
  common::IOSlice meta;
  int r = 0;
  switch (group->read_stage_) {
    case kReadStagePartial:
      r = CollectPartialReadData(group, &data, &meta);
      break;
    case kReadStageFullStripe:
      r = CollectFullStripeData(group, &data, &meta);
      break;
    default:
      r = CollectAllShardsReadData(group, &data, &meta);
      break;
  }
  // The collected data begins at a stripe boundary, or for a partial read at the user's offset;
  // the stage tells FillAioData which. On an error nothing is handed over and the user's buffers
  // stay as they were.
  if (r == 0) FillAioData(ctx, &data, &meta, group->read_stage_, true);
  TARN_LOG(chunkclient_logger, debug) << "chunk_id=" << group->chunk_id_ << " after construct response data, ret=" << r
                                      << " user data_len=" << ctx->data.size() << " user meta_len=" << ctx->meta.size()
                                      << " user expect data len=" << ctx->length;
  return r;
}

int ECBackend::ConstructReadData(AioSparseReadChunkContext* ctx, SparseChunkIORequest* reply) {
  auto* group = static_cast<ECChunkGroupSparseIORequest*>(reply->group);
  group->decode_failed_ = false;
  common::IOSlice data;
  common::IOSlice meta;
  // The sparse plan built here starts as a full-stripe read; any other stage is gathered like an
  // all-shards read.
  const int r = group->read_stage_ == kReadStageFullStripe ? CollectFullStripeData(group, &data, &meta)
                                                           : CollectAllShardsReadData(group, &data, &meta);
  if (r == 0) FillAioData(ctx, group, &data, &meta);
  TARN_LOG(chunkclient_logger, debug) << "chunk_id=" << group->chunk_id_ << " after construct response data, ret=" << r
                                      << " user real data len=" << group->read_len_
                                      << " user expect data len=" << group->expect_len_;
  return r;
}

// Cuts the user's range out of the collected data. Stages 2 and 3 deliver whole stripes, so the
// first offset % stripe_width bytes are skipped: for offset 5000 and length 20000 the user gets
// bytes 5000 to 25000 of the 32768 collected.
void ECBackend::FillAioData(AioReadChunkContext* ctx, common::IOSlice* data, common::IOSlice* meta, uint16_t stage,
                            bool take) const {
  // Bytes [pos, pos + n) of `from` onto `to`: moved when they are all of it and the caller gives them up.
  auto hand_over = [take](common::IOSlice* from, uint64_t n, uint64_t pos, common::IOSlice* to) {
    // Moving saves taking the pieces one by one, but it is right only when the range covers the
    // whole of `from`; otherwise bytes outside the user's range would come along.
    if (take && pos == 0 && n >= from->size()) {
      to->append(std::move(*from));
    } else {
      from->append_to(to, n, pos);
    }
  };
  const bool meta_only = (ctx->io_flag & kIoFlagMetaOnly) != 0;
  if (stage == kReadStagePartial) {
    // A partial read asked for exactly the user's range, so nothing has to be cut off.
    if (!meta_only && !data->empty()) hand_over(data, data->size(), 0, &ctx->data);
    if (!meta->empty()) hand_over(meta, meta->size(), 0, &ctx->meta);
    return;
  }
  const uint32_t r = ctx->offset % sinfo_.stripe_width;
  uint64_t n = 0;
  if (meta_only) {
    // Without data, the amount is derived from the meta: 64 data bytes for each meta byte, and no
    // more than the user asked for.
    n = std::min<uint64_t>(ctx->length, meta->size() << kFooterOrder);
  } else {
    n = std::min<uint64_t>(data->size(), ctx->length);
    if (!data->empty()) hand_over(data, n, r, &ctx->data);
  }
  if (!meta->empty()) hand_over(meta, n >> kFooterOrder, r >> kFooterOrder, &ctx->meta);
}

// Gives each user segment its part of the assembled stripes. The position is the segment's stripe
// number times the stripe width plus its offset inside the stripe: a segment at 70000 whose stripe
// is number 2 starts at 2 * 16384 + 4464 = 37232.
void ECBackend::FillAioData(AioSparseReadChunkContext* ctx, ECChunkGroupSparseIORequest* group,
                            common::IOSlice* data, common::IOSlice* meta) const {
  const uint32_t w = sinfo_.stripe_width;
  const bool meta_only = (ctx->io_flag & kIoFlagMetaOnly) != 0;
  uint64_t data_total = 0;
  uint64_t meta_total = 0;
  const std::vector<SegStripe> seg_stripes = group->seg_stripes_;
  for (const SegStripe& seg : seg_stripes) {
    SparseReadSegment* s = seg.read_seg_;
    const uint64_t pos = static_cast<uint64_t>(seg.stripe_index_offset_) * w + s->offset % w;
    bool short_walk = false;
    if (!meta_only) {
      const size_t copied = data->append_to(&s->data, s->length, pos);
      data_total += copied;
      if (copied < s->length) {
        TARN_LOG(chunkclient_logger, warning) << "sparse read less than expected, chunk_id=" << ctx->chunk_id
                                              << " ctx offset=" << s->offset << " ctx length=" << s->length
                                              << " real ctx length=" << copied;
        short_walk = true;
      }
    }
    if (!meta->empty()) {
      const size_t mcopied = meta->append_to(&s->meta, s->length >> kFooterOrder, pos >> kFooterOrder);
      meta_total += mcopied;
      if (mcopied < (s->length >> kFooterOrder)) {
        TARN_LOG(chunkclient_logger, warning) << "sparse read less than expected, chunk_id=" << ctx->chunk_id
                                              << " ctx offset=" << s->offset
                                              << " ctx meta length=" << (s->length >> kFooterOrder)
                                              << " real ctx length=" << mcopied;
        short_walk = true;
      }
    }
    // Segments after a short one are left empty, so that the delivered bytes are an unbroken
    // prefix of the request. The bytes copied for the short segment itself are still counted.
    if (short_walk) {
      TARN_LOG(chunkclient_logger, warning) << "sparse read less than expected, chunk_id=" << ctx->chunk_id
                                            << ", need fill data=" << (meta_only ? 0 : 1)
                                            << ", expect data len=" << group->expect_len_
                                            << ", real read data len=" << data_total
                                            << ", real read meta len=" << meta_total;
      break;
    }
  }
  group->read_len_ = Clamp32(meta_only ? meta_total << kFooterOrder : data_total);
}

// ---- stages 2 and 3: gathering ----

int ECBackend::CollectFullStripeData(ECChunkGroupIORequest* group, common::IOSlice* data, common::IOSlice* meta) {
  // This and the sparse overload differ only in the group and reply types they hand to the shared
  // template.
  return CollectFullStripe<ECChunkGroupIORequest, SingleChunkIORequest>(group, data, meta);
}

int ECBackend::CollectFullStripeData(ECChunkGroupSparseIORequest* group, common::IOSlice* data,
                                     common::IOSlice* meta) {
  return CollectFullStripe<ECChunkGroupSparseIORequest, SparseChunkIORequest>(group, data, meta);
}

int ECBackend::CollectAllShardsReadData(ECChunkGroupIORequest* group, common::IOSlice* data, common::IOSlice* meta) {
  CollectAllShards<ECChunkGroupIORequest, SingleChunkIORequest>(group, data, meta);
  return 0;
}

int ECBackend::CollectAllShardsReadData(ECChunkGroupSparseIORequest* group, common::IOSlice* data,
                                        common::IOSlice* meta) {
  CollectAllShards<ECChunkGroupSparseIORequest, SparseChunkIORequest>(group, data, meta);
  return 0;
}

// Gathers a read of exactly k shards. If no code shard was asked, the units are interleaved as
// they are. Otherwise the good replies are selected first: k of them can be decoded, fewer are
// passed to DecodeInRepLess, which takes what can be read without decoding. The error is returned
// only when that yields nothing.
template <typename Group, typename Reply>
int ECBackend::CollectFullStripe(Group* group, common::IOSlice* data, common::IOSlice* meta) {
  const uint32_t k = GetDataShardCnt();
  Responses<Reply> responses;
  bool have_code_shard = false;
  Reply* extent_rsp = nullptr;
  if (group->have_code_shard_) {
    CollectResponseToDecode<Group, Reply>(group, &responses, &have_code_shard, &extent_rsp);
    TARN_LOG(chunkclient_logger, debug) << "curr response cnt=" << responses.size()
                                        << ", have_code_shard=" << have_code_shard;
    if (responses.size() < k) {
      TARN_LOG(chunkclient_logger, warning) << "try to decode data as much as possible, chunk_id=" << group->chunk_id_
                                            << " can decode response cnt=" << responses.size()
                                            << ", have_code_shard=" << have_code_shard
                                            << " curr read stage=" << group->read_stage_;
      if (DecodeInRepLess<Group, Reply>(group, have_code_shard, extent_rsp, data, meta)) return 0;
      TARN_LOG(chunkclient_logger, warning) << "chunk_id=" << group->chunk_id_
                                            << " have not enough shards to decode, valid response cnt="
                                            << responses.size() << " total request cnt=" << CountOf(group)
                                            << " read stage=" << group->read_stage_;
      return kNotEnoughShard;
    }
  }
  TARN_LOG(chunkclient_logger, debug) << "chunk_id=" << group->chunk_id_
                                      << " group_req have code shard=" << group->have_code_shard_
                                      << " decode response have code shard=" << have_code_shard;
  // The local flag is meant, not the group's: it is set when a usable reply came from a code
  // shard.
  if (have_code_shard) {
    DecodeShardsData<Group, Reply>(group, data, meta, responses, extent_rsp);
  } else {
    CombineShardsData<Group, Reply>(group, data, meta);
  }
  return 0;
}

// Gathers a read that asked more shards than needed, so failed or late replies are tolerated as
// long as k good ones are left. With fewer than k good replies no stripe can be decoded, and the
// longest stretch readable from the start, stripe 0, is delivered instead.
template <typename Group, typename Reply>
void ECBackend::CollectAllShards(Group* group, common::IOSlice* data, common::IOSlice* meta) {
  // A stage-3 group normally reads a code shard; one without (every code shard down at the retry) is
  // assembled from its data shards like any other.
  Responses<Reply> responses;
  SellectResponseToDecode<Group, Reply>(group, &responses);
  TARN_LOG(chunkclient_logger, debug) << "curr response cnt=" << responses.size();
  if (responses.size() < GetDataShardCnt()) {
    TARN_LOG(chunkclient_logger, warning) << "try to decode data as much as possible, chunk_id=" << group->chunk_id_
                                          << ", can decode response cnt=" << responses.size()
                                          << ", curr read stage=" << group->read_stage_;
    CombineTailData<Reply>(responses, 0, data, meta);
    return;
  }
  ConstructStripesData<Group, Reply>(group, responses, data, meta);
}

// Checks that a code shard's reply is whole parity units followed by its extent, which the
// decoding arithmetic takes for granted. With u = 4096 and an extent of 2048, a length of 10240
// leaves 8192, two units, and fits; a length of 10000 leaves 7952 and does not. Data shards may
// end anywhere and pass.
template <typename Reply>
bool ECBackend::FitsLayout(const Reply* reply) const {
  if (ShardOf(reply) < GetDataShardCnt()) return true;
  const uint32_t length = ReplyLength(reply);
  const uint32_t extent = ExtentOf(reply);
  if (extent <= length && (length - extent) % sinfo_.stripe_unit == 0) return true;
  TARN_LOG_LIMIT(chunkclient_logger, warning, 60, 20)
      << "chunk_id=" << reply->chunk_id << " shard idx=" << ShardOf(reply) << " code shard reply len=" << length
      << " extent len=" << extent << " is not whole stripe units and its extent, not used";
  return false;
}

// Collects the good replies by shard index and finds the code reply from which the unfilled last
// stripe will be taken. Late, failed and misfitting replies are skipped, so the caller must
// compare the number collected with k.
template <typename Group, typename Reply>
void ECBackend::CollectResponseToDecode(Group* group, Responses<Reply>* responses, bool* have_code_shard,
                                        Reply** extent_rsp) const {
  constexpr bool kSparse = std::is_same<Reply, SparseChunkIORequest>::value;
  const uint32_t k = GetDataShardCnt();
  TARN_ASSERT(k == CountOf(group));
  uint32_t smallest = UINT32_MAX;
  const char* id_key = kSparse ? "chunk_id=" : "chunkid=";
  for (uint32_t i = 0; i < CountOf(group); ++i) {
    Reply* reply = ReplyAt(group, i);
    const uint32_t index = ShardOf(reply);
    if (!Completed(reply)) {
      TARN_LOG(chunkclient_logger, debug) << "chunkid=" << reply->chunk_id
                                          << " shard request is not callback yet, shard idx=" << index;
      continue;
    }
    TARN_LOG(chunkclient_logger, debug) << id_key << reply->chunk_id << " shard_idx=" << index
                                        << " IsDone=" << (reply->responded != 0) << " total read data len="
                                        << ReplyLength(reply) << " total read meta len=" << reply->meta.size()
                                        << " data extent len=" << ExtentOf(reply);
    if (reply->result != 0) {
      TARN_LOG(chunkclient_logger, warning) << "chunkid=" << reply->chunk_id
                                            << " shard response retcode is error, shard idx=" << index
                                            << " errorcode=" << reply->result;
      continue;
    }
    if (!FitsLayout(reply)) continue;
    if (index >= k) {
      const uint32_t tmp_len = ReplyLength(reply) - ExtentOf(reply);
      *have_code_shard = true;
      // The code reply with the least parity wins, the first one on a tie. DecodeShardsData takes
      // its stripe count from this reply, so it does not go beyond the parity that any of the
      // chosen code replies has.
      if (tmp_len < smallest) {
        smallest = tmp_len;
        *extent_rsp = reply;
      }
    }
    responses->emplace(index, reply);
    if (kSparse && responses->size() == k) {
      TARN_LOG(chunkclient_logger, debug) << "chunkid=" << reply->chunk_id << " collect enough responses";
      return;
    }
  }
}

// The selection for the all-shards read: every good reply is kept, even beyond k, because
// ConstructStripesData chooses k of them anew for each stripe. No extent reply is picked here;
// CombineTailData searches for it.
template <typename Group, typename Reply>
void ECBackend::SellectResponseToDecode(Group* group, Responses<Reply>* responses) const {
  const uint32_t count = CountOf(group);
  for (uint32_t i = 0; i < count; ++i) {
    Reply* reply = ReplyAt(group, i);
    if (!Completed(reply)) continue;
    if (reply->result != 0) {
      TARN_LOG_LIMIT(chunkclient_logger, info, 60, 20) << "chunk_id=" << reply->chunk_id
                                                       << ", shard_idx=" << ShardOf(reply)
                                                       << ", ret=" << reply->result;
      continue;
    }
    if (!FitsLayout(reply)) continue;
    responses->emplace(ShardOf(reply), reply);
  }
}

// ---- stage 2: assembly ----

template <typename Group, typename Reply>
void ECBackend::CombineShardsData(Group* group, common::IOSlice* data, common::IOSlice* meta) const {
  // Interleaves the k data shards stripe by stripe and stops at the first shard that ends early,
  // since that is where the chunk ends. For 10000 bytes with k = 4 and u = 4096 the replies are
  // 4096, 4096, 1808 and 0 bytes; they are joined in that order and the walk ends in the third.
  // Reply i has to be shard i, which the assertion checks.
  const uint32_t k = GetDataShardCnt();
  const uint32_t u = sinfo_.stripe_unit;
  if (group->read_stage_ == kReadStageFullStripe) TARN_ASSERT(CountOf(group) == GetDataShardCnt());
  const uint32_t stripes = group->stripe_cnt_;
  bool ended = false;
  for (uint32_t s = 0; s < stripes && !ended; ++s) {
    const uint32_t off = s * u;
    for (uint32_t i = 0; i < k && !ended; ++i) {
      Reply* single_response = ReplyAt(group, i);
      TARN_ASSERT(ShardOf(single_response) == i);
      const uint32_t length = ReplyLength(single_response);
      // The shard has nothing in this stripe, so the data ended exactly at the previous unit.
      if (length <= off) {
        ended = true;
        break;
      }
      const uint32_t rem = length - off;
      const bool have_meta = !single_response->meta.empty();
      // The last, unfilled unit: its bytes are taken, and as nothing can follow an unfilled unit
      // the walk ends.
      if (rem < u) {
        if (have_meta) WarnPartialUnitMeta(single_response, off);
        if (!MetaOnly(single_response)) single_response->data.append_to(data, rem, off);
        ended = true;
        break;
      }
      if (!UnitMetaFits(single_response, off, u)) {
        WarnUnitMetaShort(single_response, off);
        ended = true;
        break;
      }
      if (!MetaOnly(single_response)) single_response->data.append_to(data, u, off);
      if (have_meta) single_response->meta.append_to(meta, u >> kFooterOrder, off >> kFooterOrder);
    }
  }
  TARN_LOG(chunkclient_logger, debug) << "chunk_id=" << group->chunk_id_
                                      << " after combine data shards, collect response data_len=" << data->size()
                                      << " collect response meta_len=" << meta->size();
}

// One block for decoding a stripe: n data units followed by the meta of those units. With n = 6
// and u = 4096 this is 24576 + 384 = 24960 bytes. The size is handed back because
// FreeDecodeWorkspace must receive the same number to bring the engine's counters back to their
// old value.
void* ECBackend::AllocDecodeWorkspace(size_t* size) {
  const size_t area = static_cast<size_t>(GetChunkCnt()) * sinfo_.stripe_unit;
  *size = area + (area >> kFooterOrder);
  void* workspace = nullptr;
  if (fail_workspace_allocs > 0) {
    --fail_workspace_allocs;
  } else {
    workspace = common::AlignedAlloc(64, *size);
  }
  if (workspace == nullptr) return nullptr;
  ChunkClientImpl* engine = pool_ != nullptr ? pool_->engine() : nullptr;
  if (engine != nullptr) {
    ++engine->seg_num_;
    engine->seg_mem_ += *size;
  }
  return workspace;
}

// Counterpart of AllocDecodeWorkspace, to be called once for each workspace obtained, on failure
// paths too; otherwise the engine would go on counting the memory as in use.
void ECBackend::FreeDecodeWorkspace(void* workspace, size_t size) {
  common::AlignedFree(workspace);
  ChunkClientImpl* engine = pool_ != nullptr ? pool_->engine() : nullptr;
  if (engine != nullptr) {
    --engine->seg_num_;
    engine->seg_mem_ -= size;
  }
}

// Rebuilds the full stripes from k replies and then adds the unfilled stripe straight from the
// code shard's extent. For a code reply of 10240 bytes with an extent of 2048 and u = 4096, two
// stripes are decoded and 2048 raw bytes are appended. Failures are reported through
// decode_failed_; stripes finished before the failure stay in `data`.
template <typename Group, typename Reply>
void ECBackend::DecodeShardsData(Group* group, common::IOSlice* data, common::IOSlice* meta,
                                 const Responses<Reply>& responses, Reply* extent_rsp) {
  const uint32_t k = GetDataShardCnt();
  const uint32_t u = sinfo_.stripe_unit;
  TARN_ASSERT(responses.size() == GetDataShardCnt());
  TARN_ASSERT(extent_rsp != nullptr);
  if (ShardOf(extent_rsp) < k) return;
  const uint32_t total = ReplyLength(extent_rsp);
  const uint32_t extent = ExtentOf(extent_rsp);
  const uint32_t full = total - extent;  // whole units: a good reply (FitsLayout)
  // A chunk shorter than one stripe has no parity, only an extent, and then no workspace is
  // needed.
  if (full >= u) {
    size_t size = 0;
    void* workspace = AllocDecodeWorkspace(&size);
    if (workspace == nullptr) {
      TARN_LOG(chunkclient_logger, warning) << "chunk_id=" << group->chunk_id_
                                            << " new object mem error, decode workspace";
      group->decode_failed_ = true;
      return;
    }
    std::set<int> want;
    GetWantToReadShards(&want);
    std::vector<Reply*> replies;
    for (const auto& entry : responses) replies.push_back(entry.second);
    char* data_area = static_cast<char*>(workspace);
    char* meta_area = data_area + static_cast<size_t>(GetChunkCnt()) * u;
    const uint64_t t0 = NowNs();
    decode_ns_ = 0;
    // Cursors remember a position in one particular reply slice. Those left from an earlier read
    // describe other slices and have to be dropped before the first stripe.
    decode_scratch_.cursors.assign(GetChunkCnt(), UnitCursor());
    const uint32_t stripes = full / u;
    for (uint32_t s = 0; s < stripes;) {
      // Stripes whose units lie back to back in every survivor go through the code in one call: its set-up
      // (erasure list, table look-up, pointer tables) per run instead of per stripe.
      const uint32_t run = DecodableRun(replies, s, stripes - s);
      const int r = run != 0 ? DecodeRunInEC(replies, s, run, want, data)
                             : DecodeInEC(replies, true, s, want, data_area, meta_area, data, meta);
      if (r != 0) {
        // The stripe named is the one that failed (a failed run appends none of its stripes: its first).
        TARN_LOG(chunkclient_logger, warning)
            << "DecodeInEC unexpectly stoped, read data may less than expect, chunk_id=" << group->chunk_id_
            << " curr concatenated data length=" << data->size() << " curr concatenated meta length=" << meta->size()
            << " total to decode stripe cnt=" << (full / u) << " curr decode stripe idx=" << s << " ret=" << r;
        FreeDecodeWorkspace(workspace, size);
        group->decode_failed_ = true;
        return;
      }
      // A run of 0 means that one stripe was decoded the ordinary way.
      s += run != 0 ? run : 1;
    }
    const uint64_t t1 = NowNs();
    if (pool_ != nullptr) {
      const int64_t second = static_cast<int64_t>(t1 / 1000000000ULL);
      pool_->engine()->AddECDecodeLat(second, decode_ns_);
      pool_->engine()->AddDecodeLat(second, t1 - t0);
    }
    FreeDecodeWorkspace(workspace, size);
    TARN_LOG(chunkclient_logger, debug) << "chunk_id=" << group->chunk_id_
                                        << " after DecodeInEC, collect response data_len=" << data->size()
                                        << " collect response meta_len=" << meta->size()
                                        << " get extent data from code shard idx=" << ShardOf(extent_rsp)
                                        << " extent data length=" << extent;
  }
  if (extent != 0) {
    // The extent starts after the parity units, at `full`. It is plain user data, so it is
    // appended without decoding and forms the end of the read.
    if (!MetaOnly(extent_rsp)) extent_rsp->data.append_to(data, extent, full);
    if (!extent_rsp->meta.empty()) {
      extent_rsp->meta.append_to(meta, extent >> kFooterOrder, full >> kFooterOrder);
    }
  }
  TARN_LOG(chunkclient_logger, debug) << "chunk_id=" << group->chunk_id_
                                      << " after decode unfull stripe data, collect response data_len=" << data->size()
                                      << " collect response meta_len=" << meta->size();
}

// Decodes a single stripe and appends its k data units and, if every reply has meta, the meta
// units. The areas passed in are those of AllocDecodeWorkspace. With check_length set, a reply not
// reaching the end of the stripe is an error: for stripe 2 and u = 4096 it needs 12288 bytes.
template <typename Reply>
int ECBackend::DecodeInEC(const std::vector<Reply*>& replies, bool check_length, uint32_t stripe,
                          const std::set<int>& want, void* data_area, void* meta_area, common::IOSlice* data,
                          common::IOSlice* meta) {
  const uint32_t n = GetChunkCnt();
  const uint32_t u = sinfo_.stripe_unit;
  const uint32_t mu = sinfo_.meta_unit;
  DecodeScratch& scratch = decode_scratch_;
  std::vector<void*>& all_data = scratch.all_data;
  std::vector<void*>& all_meta = scratch.all_meta;
  std::vector<void*>& in_data = scratch.in_data;
  std::vector<void*>& in_meta = scratch.in_meta;
  all_data.resize(n);
  all_meta.resize(n);
  // Null marks a lost shard for the decoder, so entries of the previous stripe must be cleared;
  // these vectors are kept between calls to avoid allocating them again.
  in_data.assign(n, nullptr);
  in_meta.assign(n, nullptr);
  for (uint32_t i = 0; i < n; ++i) {
    all_data[i] = static_cast<char*>(data_area) + static_cast<size_t>(i) * u;
    all_meta[i] = static_cast<char*>(meta_area) + static_cast<size_t>(i) * mu;
  }
  bool data_wanted = true;
  size_t meta_count = 0;
  const uint64_t data_need = static_cast<uint64_t>(stripe + 1) * u;
  const uint64_t meta_need = static_cast<uint64_t>(stripe + 1) * mu;
  for (Reply* reply : replies) {
    const uint32_t idx = ShardOf(reply);
    // In a meta-only read there is no data to decode, and the whole data part below is left out.
    if (MetaOnly(reply)) data_wanted = false;
    if (check_length && !MetaOnly(reply) && reply->data.size() < data_need) {
      TARN_LOG(chunkclient_logger, warning) << "chunk_id=" << reply->chunk_id << " shard idx=" << idx
                                            << " have not enough data to decode in EC"
                                            << " shard data len=" << reply->data.size()
                                            << " curr stripe_cnt=" << stripe;
      return -EIO;
    }
    if (check_length && !reply->meta.empty() && reply->meta.size() < meta_need) {
      TARN_LOG(chunkclient_logger, warning) << "chunk_id=" << reply->chunk_id << " shard idx=" << idx
                                            << " have not enough meta to decode in EC"
                                            << " shard meta len=" << reply->meta.size()
                                            << " curr stripe_cnt=" << stripe;
      return -EIO;
    }
    // Parity meta is computed over whole meta units, so whole units go through the decode (half a unit and
    // zeros would hand back meta bytes other than the ones written).
    if (!reply->meta.empty()) {
      // Meta is gathered at the shard's own place in the workspace, which also serves as the
      // output area, so that after decoding the k data metas lie back to back, as Decode expects.
      in_meta[idx] = all_meta[idx];
      reply->meta.copy_to(all_meta[idx], mu, static_cast<size_t>(stripe) * mu);
      ++meta_count;
    }
  }
  if (data_wanted) {
    // Survivors' units are decoded from where they lie in the replies (gathered into the workspace only when
    // a unit is cut by a block or off a 16-byte boundary); lost data units are rebuilt straight into blocks
    // of `rebuilt`; the result shares the survivors' blocks and those.
    const uint32_t k = GetDataShardCnt();
    std::vector<void*>& replies_by_shard = scratch.by_shard;
    replies_by_shard.assign(n, nullptr);
    for (Reply* reply : replies) replies_by_shard[ShardOf(reply)] = reply;
    auto by_shard = [&](uint32_t i) { return static_cast<Reply*>(replies_by_shard[i]); };
    const uint64_t pos = static_cast<uint64_t>(stripe) * u;
    std::vector<void*>& units = scratch.units;
    units.assign(all_data.begin(), all_data.end());
    std::vector<void*>& rebuilt_at = scratch.rebuilt_at;
    rebuilt_at.assign(k, nullptr);
    common::IOSlice rebuilt;
    if (scratch.cursors.size() != n) scratch.cursors.assign(n, UnitCursor());
    {
      common::IOSliceArea area(&rebuilt);
      for (uint32_t i = 0; i < n; ++i) {
        if (by_shard(i) != nullptr) {
          UnitCursor* cursor = &scratch.cursors[i];
          // A stripe behind the cursor (a caller that did not reset them) is found from the first block.
          if (pos < cursor->base) *cursor = UnitCursor();
          units[i] = UnitInPlace(by_shard(i)->data, cursor, pos, u, all_data[i]);
          in_data[i] = units[i];
        } else if (i < k) {
          rebuilt_at[i] = area.reserve(u);
          if (rebuilt_at[i] == nullptr) {
            TARN_LOG(chunkclient_logger, warning) << "Decode data failed, r=" << kNewObjectMem;
            return -EIO;
          }
          // The decoder is given 16-byte aligned units. If the reserved block is not aligned, the
          // unit is decoded into the workspace and copied over afterwards.
          if (reinterpret_cast<uintptr_t>(rebuilt_at[i]) % 16 == 0) units[i] = rebuilt_at[i];
        }
      }
    }
    const uint64_t t = NowNs();
    const int r = ec_impl_->decode(want, in_data, units, u);
    if (r != 0) {
      TARN_LOG(chunkclient_logger, warning) << "Decode data failed, r=" << r;
      return -EIO;
    }
    decode_ns_ += NowNs() - t;
    // The lost units were reserved in ascending shard order, and this loop visits them in the same
    // order, so a running offset finds each one in `rebuilt`.
    uint64_t rebuilt_off = 0;
    for (uint32_t i = 0; i < k; ++i) {
      if (by_shard(i) != nullptr) {
        // A reply short of this unit (seen only when lengths are not checked) gives what was decoded from.
        if (by_shard(i)->data.size() >= pos + u) {
          by_shard(i)->data.append_to(data, u, pos);
        } else if (data->append(units[i], u) != 0) {
          TARN_LOG(chunkclient_logger, warning) << "Decode data failed, r=" << kNewObjectMem;
          return -EIO;
        }
        continue;
      }
      // Only needed when the unit had to be decoded in the workspace; otherwise it is already in
      // place.
      if (units[i] != rebuilt_at[i]) std::memcpy(rebuilt_at[i], units[i], u);
      rebuilt.append_to(data, u, rebuilt_off);
      rebuilt_off += u;
    }
  }
  // A single reply without meta makes the meta of the stripe undecodable, and then the stripe is
  // delivered with data only.
  if (meta_count == replies.size()) {
    common::IOSlice stripe_meta;
    const int r = Decode(want, in_meta, &all_meta, &stripe_meta, mu);
    if (r != 0) {
      TARN_LOG(chunkclient_logger, warning) << "Decode meta failed, r=" << r;
      return -EIO;
    }
    // The decoded meta has to cover all k units, or the meta of later stripes would slide out of
    // step with the data.
    if (stripe_meta.size() != static_cast<uint64_t>(GetDataShardCnt()) * mu) {
      TARN_LOG(chunkclient_logger, warning) << "Decode meta failed, r=" << kNewObjectMem;
      return -EIO;
    }
    meta->append(std::move(stripe_meta));
  }
  return 0;
}

// Counts how many stripes from `stripe` on can be decoded in one call, or returns 0 to have the
// caller decode stripe by stripe. In every reply the units must lie in one block, start on a
// 16-byte boundary and carry no meta. If one block has 20000 bytes left and u = 4096, the run is
// at most 4. The cursors are left at the blocks found, and DecodeRunInEC continues from them.
template <typename Reply>
uint32_t ECBackend::DecodableRun(const std::vector<Reply*>& replies, uint32_t stripe, uint32_t most) {
  if (most < 2) return 0;
  const uint32_t u = sinfo_.stripe_unit;
  const uint64_t pos = static_cast<uint64_t>(stripe) * u;
  // The upper limit for a run is set by kDecodeRunBytes but is not allowed below two stripes,
  // since one stripe alone gains nothing from a run.
  uint64_t shortest = std::min<uint64_t>(most, std::max<uint64_t>(2, kDecodeRunBytes / u));
  for (Reply* reply : replies) {
    if (MetaOnly(reply) || !reply->meta.empty()) return 0;
    const uint32_t idx = ShardOf(reply);
    if (idx >= decode_scratch_.cursors.size()) return 0;
    UnitCursor* cursor = &decode_scratch_.cursors[idx];
    // InBlock moves a cursor forward only, so a position before it has to be searched from the
    // first block again.
    if (pos < cursor->base) *cursor = UnitCursor();
    uint64_t avail = 0;
    const char* at = InBlock(reply->data, cursor, pos, &avail);
    if (at == nullptr || reinterpret_cast<uintptr_t>(at) % 16 != 0) return 0;
    shortest = std::min<uint64_t>(shortest, avail / u);
    if (shortest < 2) return 0;
  }
  return static_cast<uint32_t>(shortest);
}

// Decodes `count` stripes at once by treating each shard's run of units as one long unit: 4
// stripes of 4096 bytes make one call with 16384. `data` is extended only after the decode has
// succeeded, so a failure leaves it as it was. It must follow a DecodableRun call for the same
// replies and stripe, whose count it is given.
template <typename Reply>
int ECBackend::DecodeRunInEC(const std::vector<Reply*>& replies, uint32_t stripe, uint32_t count,
                             const std::set<int>& want, common::IOSlice* data) {
  const uint32_t n = GetChunkCnt();
  const uint32_t k = GetDataShardCnt();
  const uint32_t u = sinfo_.stripe_unit;
  const uint64_t pos = static_cast<uint64_t>(stripe) * u;
  const uint64_t len = static_cast<uint64_t>(count) * u;
  TARN_ASSERT(len <= UINT32_MAX);
  DecodeScratch& scratch = decode_scratch_;
  std::vector<void*>& in_data = scratch.in_data;
  std::vector<void*>& units = scratch.units;
  std::vector<void*>& replies_by_shard = scratch.by_shard;
  in_data.assign(n, nullptr);
  units.assign(n, nullptr);
  replies_by_shard.assign(n, nullptr);
  for (Reply* reply : replies) replies_by_shard[ShardOf(reply)] = reply;
  auto by_shard = [&](uint32_t i) { return static_cast<Reply*>(replies_by_shard[i]); };
  common::IOSlice rebuilt;
  {
    common::IOSliceArea area(&rebuilt);
    for (uint32_t i = 0; i < n; ++i) {
      if (by_shard(i) != nullptr) {
        uint64_t avail = 0;
        const char* at = InBlock(by_shard(i)->data, &scratch.cursors[i], pos, &avail);
        // DecodableRun has just established this for the same position; the assertion guards the
        // pairing of the two calls.
        TARN_ASSERT(at != nullptr && avail >= len);
        // Survivors are only read by the code.
        units[i] = in_data[i] = const_cast<char*>(at);
      } else if (want.count(static_cast<int>(i)) != 0) {
        // The whole run of a lost shard is reserved in one go, so that it can later be split into
        // units that share one block.
        units[i] = area.reserve(len);
        if (units[i] == nullptr) {
          TARN_LOG(chunkclient_logger, warning) << "Decode data failed, r=" << kNewObjectMem;
          return -EIO;
        }
      } else {
        TARN_ASSERT(i >= k);  // every data shard is wanted here
        // A lost parity shard needs an output area although nobody reads it. All such shards share
        // this buffer, which grows when needed and is kept for later runs.
        if (scratch.unwanted_size < len) {
          scratch.unwanted.reset(new (std::nothrow) char[len]);
          scratch.unwanted_size = scratch.unwanted != nullptr ? len : 0;
          if (scratch.unwanted == nullptr) {
            TARN_LOG(chunkclient_logger, warning) << "Decode data failed, r=" << kNewObjectMem;
            return -EIO;
          }
        }
        units[i] = scratch.unwanted.get();
      }
    }
  }
  const uint64_t t = NowNs();
  const int r = ec_impl_->decode(want, in_data, units, static_cast<uint32_t>(len));
  if (r != 0) {
    TARN_LOG(chunkclient_logger, warning) << "Decode data failed, r=" << r;
    return -EIO;
  }
  decode_ns_ += NowNs() - t;
  // Each data shard's run lies in one block (a survivor's: DecodableRun; a rebuilt one: its reserve), so the
  // result's units are pieces of k blocks in turn: each block's references are taken once for the run.
  std::vector<common::IOSlice::BlockPiece>& runs = scratch.runs;
  runs.assign(k, common::IOSlice::BlockPiece());
  uint64_t rebuilt_off = 0;  // each lost data shard's run follows the previous one's in `rebuilt`
  bool in_blocks = true;
  for (uint32_t i = 0; i < k && in_blocks; ++i) {
    if (by_shard(i) != nullptr) {
      in_blocks = RunPiece(by_shard(i)->data, pos, len, &runs[i]);
    } else {
      in_blocks = RunPiece(rebuilt, rebuilt_off, len, &runs[i]);
      rebuilt_off += len;
    }
  }
  if (in_blocks) {
    // Each of the count pieces that will point into a block owns one reference, and
    // move_back_piece takes over a reference that already exists. They must therefore be taken
    // before the pieces are added.
    for (uint32_t i = 0; i < k; ++i) runs[i].block->add_refs(static_cast<int32_t>(count));
    for (uint32_t j = 0; j < count; ++j) {
      for (uint32_t i = 0; i < k; ++i) {
        // The runs are ordered by shard, the user's bytes by stripe, so unit j of all k shards is
        // taken before unit j + 1 of any. Unit 2 of a run with u = 4096 starts 8192 bytes after
        // the run.
        data->move_back_piece(common::IOSlice::BlockPiece{runs[i].offset + j * u, u, runs[i].block});
      }
      // The piece array sized once for the run (it exists from the third piece on).
      if (j == 0) data->reserve_pieces(data->piece_count() + static_cast<size_t>(count - 1) * k);
    }
    return 0;
  }
  // The same order, built with append_to because a run is spread over several pieces; rebuilt_off
  // skips a whole run from one lost shard to the next.
  for (uint32_t j = 0; j < count; ++j) {
    const uint64_t at = static_cast<uint64_t>(j) * u;
    rebuilt_off = 0;
    for (uint32_t i = 0; i < k; ++i) {
      if (by_shard(i) != nullptr) {
        by_shard(i)->data.append_to(data, u, pos + at);
      } else {
        rebuilt.append_to(data, u, rebuilt_off + at);
        rebuilt_off += len;
      }
    }
  }
  return 0;
}

// Finds [pos, pos + len) inside a single piece of the slice and describes it in `run`. With two
// pieces of 8192 bytes, position 4096 and length 4096 succeed, while length 8192 crosses into the
// second piece and returns false, as does a position beyond the end. No reference is taken on the
// block; that is left to the caller.
bool ECBackend::RunPiece(const common::IOSlice& slice, uint64_t pos, uint64_t len, common::IOSlice::BlockPiece* run) {
  uint64_t base = 0;
  for (size_t i = 0; i < slice.piece_count(); ++i) {
    const common::IOSlice::BlockPiece& piece = slice.piece_at(i);
    if (pos < base + piece.length) {
      if (pos + len > base + piece.length) return false;
      *run = common::IOSlice::BlockPiece{static_cast<uint32_t>(piece.offset + (pos - base)),
                                         static_cast<uint32_t>(len), piece.block};
      return true;
    }
    base += piece.length;
  }
  return false;
}

// ---- stage 3: assembly ----

template <typename Reply>
int ECBackend::DecodeStripeData(const std::vector<Reply*>& rsps, uint32_t stripe, const std::set<int>& want,
                                void* data_area, void* meta_area, common::IOSlice* data, common::IOSlice* meta) {
  const uint32_t data_shard_cnt = GetDataShardCnt();
  TARN_ASSERT(rsps.size() == data_shard_cnt);
  // Length checks are off because ConstructStripesData has chosen these replies by their length
  // for this very stripe.
  return DecodeInEC(rsps, false, stripe, want, data_area, meta_area, data, meta);
}

// Builds the stripes one at a time and chooses the k replies anew for each, because replies can
// have different lengths. Stripes whose data shards are all present are interleaved, others are
// decoded. The first stripe without k sufficient replies is treated as the unfilled end and
// finishes the walk.
template <typename Group, typename Reply>
void ECBackend::ConstructStripesData(Group* group, const Responses<Reply>& responses, common::IOSlice* data,
                                     common::IOSlice* meta) {
  const uint32_t k = GetDataShardCnt();
  const uint32_t n = GetChunkCnt();
  const uint32_t unit = sinfo_.stripe_unit;
  const uint32_t stripes = group->stripe_cnt_;
  if (stripes == 0) return;
  void* data_in_ec = nullptr;
  size_t size = 0;
  std::set<int> want;
  decode_scratch_.cursors.assign(n, UnitCursor());
  for (uint32_t i = 0;; ++i) {
    const uint64_t need = static_cast<uint64_t>(i + 1) * unit;
    const uint64_t meta_need = need >> kFooterOrder;
    std::vector<Reply*> rsps;
    bool code_mark = false;
    for (const auto& [index, reply] : responses) {
      // The map ascends, so data shards are tried first and the loop stops at k. A code shard is
      // reached only if some data shard is absent or too short, which is exactly when decoding is
      // needed.
      if (index >= k) code_mark = true;
      // The extent of a code reply is raw data, not parity, and must not be used for decoding. A
      // reply of 10240 bytes with an extent of 2048 serves stripes 0 and 1 with u = 4096, but not
      // stripe 2.
      const uint64_t effective = ReplyLength(reply) - (index >= k ? ExtentOf(reply) : 0);
      if (effective >= need && (reply->meta.empty() || reply->meta.size() >= meta_need)) rsps.push_back(reply);
      if (rsps.size() == k) break;
    }
    if (rsps.size() < k) {
      TARN_LOG_LIMIT(chunkclient_logger, info, 60, 30) << "chunk_id=" << group->chunk_id_
                                                       << ", combine tail data, curr_stripe_cnt=" << i
                                                       << ", rsps.size()=" << rsps.size()
                                                       << ", responses.size()=" << responses.size();
      CombineTailData<Reply>(responses, i, data, meta);
      break;
    }
    if (!code_mark) {
      TARN_LOG_LIMIT(chunkclient_logger, info, 60, 30) << "chunk_id=" << group->chunk_id_
                                                       << ", combine stripe data, curr_stripe_cnt=" << i
                                                       << ", rsps.size()=" << rsps.size();
      CombineStripeData<Reply>(rsps, i, data, meta);
    } else {
      TARN_LOG_LIMIT(chunkclient_logger, info, 60, 30) << "chunk_id=" << group->chunk_id_
                                                       << ", need decode in ec, curr_stripe_cnt=" << i
                                                       << ", rsps.size()=" << rsps.size();
      // The workspace is obtained at the first stripe that needs decoding and reused for the later
      // ones, so a read with all data shards present does without it.
      if (data_in_ec == nullptr) {
        data_in_ec = AllocDecodeWorkspace(&size);
        if (data_in_ec == nullptr) {
          TARN_LOG(chunkclient_logger, warning) << "chunk_id=" << group->chunk_id_
                                                << " new object mem error, decode workspace";
          group->decode_failed_ = true;
          break;
        }
        GetWantToReadShards(&want);
      }
      char* data_area = static_cast<char*>(data_in_ec);
      if (DecodeStripeData(rsps, i, want, data_area, data_area + static_cast<size_t>(n) * unit, data, meta) != 0) {
        group->decode_failed_ = true;
        break;
      }
    }
    if (i + 1 >= stripes) break;
  }
  // All ways out of the loop lead here by break, so the workspace is released on success and on
  // failure.
  if (data_in_ec != nullptr) FreeDecodeWorkspace(data_in_ec, size);
}

// Interleaves one complete stripe without decoding. `replies` must be the k data shards in
// ascending order, each long enough for the stripe, as ConstructStripesData has made sure before
// calling.
template <typename Reply>
void ECBackend::CombineStripeData(const std::vector<Reply*>& replies, uint32_t stripe, common::IOSlice* data,
                                  common::IOSlice* meta) const {
  const uint32_t data_shard_cnt = GetDataShardCnt();
  const uint32_t unit = sinfo_.stripe_unit;
  TARN_ASSERT(replies.size() == data_shard_cnt);
  const uint32_t off = stripe * unit;
  const uint32_t shard_end = off + unit;
  for (uint32_t i = 0; i < data_shard_cnt; ++i) {
    Reply* single_response = replies[i];
    TARN_ASSERT(ShardOf(single_response) == i);
    const uint32_t data_len = ReplyLength(single_response);
    TARN_ASSERT(shard_end <= data_len);
    if (!MetaOnly(single_response)) single_response->data.append_to(data, unit, off);
    if (!single_response->meta.empty()) {
      single_response->meta.append_to(meta, unit >> kFooterOrder, off >> kFooterOrder);
    }
  }
}

// Recovers what it can of a stripe that k replies do not cover. One candidate is the unbroken
// stretch of data units starting at shard 0, the other the extent of a code shard; the longer one
// is taken. If shard 0 has a unit of 4096 bytes, shard 1 is missing and a code shard has an extent
// of 10000 for this stripe, the 10000 bytes win.
template <typename Reply>
void ECBackend::CombineTailData(const Responses<Reply>& responses, uint32_t stripe, common::IOSlice* data,
                                common::IOSlice* meta) const {
  if (responses.empty()) return;
  const uint32_t k = GetDataShardCnt();
  const uint32_t unit = sinfo_.stripe_unit;
  const uint32_t off = stripe * unit;
  const uint32_t meta_off = off >> kFooterOrder;
  common::IOSlice data_candidate;
  common::IOSlice meta_candidate;
  const uint64_t chunk_id = responses.begin()->second->chunk_id;
  // The stripe begins with shard 0's unit; without that shard the data units give no stretch that
  // starts at the right place.
  if (responses.begin()->first == 0) {
    uint32_t visited = 0;
    for (const auto& [index, reply] : responses) {
      // A gap in the shard indexes ends the stretch, because the units behind it would be put at
      // the wrong user offset.
      if (index != visited || index >= k) break;
      ++visited;
      const uint32_t length = ReplyLength(reply);
      if (length <= off) break;
      const uint32_t remain = length - off;
      if (remain >= unit) {
        if (!UnitMetaFits(reply, off, unit)) {
          WarnUnitMetaShort(reply, off);
          break;
        }
        if (!MetaOnly(reply)) reply->data.append_to(&data_candidate, unit, off);
        if (!reply->meta.empty()) reply->meta.append_to(&meta_candidate, unit >> kFooterOrder, meta_off);
        continue;
      }
      if (!reply->meta.empty()) WarnPartialUnitMeta(reply, off);
      if (!MetaOnly(reply)) reply->data.append_to(&data_candidate, remain, off);
      break;
    }
  }
  TARN_LOG_LIMIT(chunkclient_logger, info, 60, 20) << "chunk_id=" << chunk_id
                                                   << ", after scan data shards, curr max data len="
                                                   << data_candidate.size()
                                                   << ", curr max meta len=" << meta_candidate.size();
  for (auto it = responses.rbegin(); it != responses.rend() && it->first >= k; ++it) {
    const Reply* reply = it->second;
    const uint32_t ex = ExtentOf(reply);
    const uint32_t len = ReplyLength(reply);
    // The extent belongs to this stripe only if the parity in front of it ends exactly where the
    // stripe begins. For stripe 2 with u = 4096, a reply of 18192 bytes and an extent of 10000
    // leaves 8192 and matches.
    if (ex > len || len - ex != off) continue;
    // Replaced, not added to: both candidates start at the same user byte, so the longer one
    // contains the range of the shorter.
    if (!MetaOnly(reply) && ex > data_candidate.size()) {
      data_candidate.clear();
      reply->data.append_to(&data_candidate, ex, off);
    }
    if (!reply->meta.empty() && (ex >> kFooterOrder) > meta_candidate.size()) {
      meta_candidate.clear();
      reply->meta.append_to(&meta_candidate, ex >> kFooterOrder, meta_off);
    }
  }
  TARN_LOG_LIMIT(chunkclient_logger, info, 60, 20) << "chunk_id=" << chunk_id
                                                   << ", after scan code shards, curr max data len="
                                                   << data_candidate.size()
                                                   << ", curr max meta len=" << meta_candidate.size();
  if (!data_candidate.empty()) data->append(std::move(data_candidate));
  if (!meta_candidate.empty()) meta->append(std::move(meta_candidate));
}

// ---- stage 2 with too few good replies: the replicated form ----

template <typename Group, typename Reply>
bool ECBackend::DecodeInRepLess(Group* group, bool have_code_shard, Reply* extent_rsp, common::IOSlice* data,
                                common::IOSlice* meta) const {
  // Used when fewer than k replies of a full-stripe read are good. It first tries a code shard
  // that holds nothing but its extent, which is then the complete data of the range. Otherwise it
  // walks the data shards from the first stripe to the first gap. It returns false when nothing
  // was gathered, which the caller turns into an error.
  const uint32_t u = sinfo_.stripe_unit;
  const uint32_t mu = sinfo_.meta_unit;
  if (have_code_shard) {
    TARN_ASSERT(extent_rsp != nullptr);
    const uint32_t extent = ExtentOf(extent_rsp);
    bool taken = false;
    if (MetaOnly(extent_rsp)) {
      if ((extent >> kFooterOrder) != 0 && (extent >> kFooterOrder) == extent_rsp->meta.size()) {
        extent_rsp->meta.append_to(meta, extent >> kFooterOrder, 0);
        taken = true;
      }
    } else if (extent != 0 && extent == extent_rsp->data.size()) {
      // The extent equals the whole reply, so there is no parity before it and copying starts at
      // 0.
      extent_rsp->data.append_to(data, extent, 0);
      if (!extent_rsp->meta.empty()) extent_rsp->meta.append_to(meta, extent >> kFooterOrder, 0);
      taken = true;
    }
    if (taken) {
      TARN_LOG_LIMIT(chunkclient_logger, info, 60, 20) << "chunk_id=" << group->chunk_id_
                                                       << ", decode in rep less from code shard, shard idx="
                                                       << ShardOf(extent_rsp) << ", read_data len=" << data->size()
                                                       << ", read_meta len=" << meta->size();
      return true;
    }
  }
  const uint32_t stripes = group->stripe_cnt_;
  if (stripes == 0) return false;
  auto message = [&](uint32_t stripe_cnt) {
    TARN_LOG_LIMIT(chunkclient_logger, info, 60, 20) << "chunk_id=" << group->chunk_id_
                                                     << ", decode in rep less from data shard, stripe_cnt="
                                                     << stripe_cnt
                                                     << ", total_stripe_cnt=" << stripes
                                                     << ", read_data len=" << data->size()
                                                     << ", read_meta len=" << meta->size();
  };
  const uint32_t positions = std::min(CountOf(group), GetDataShardCnt());
  bool gathered = false;
  for (uint32_t s = 0; s < stripes; ++s) {
    const uint32_t off = s * u;
    for (uint32_t i = 0; i < positions; ++i) {
      Reply* reply = ReplyAt(group, i);
      // The request list may contain a code shard in place of a lost data shard, so position and
      // index can differ. With requests for shards 0, 2, 3 and 4, position 1 holds shard 2, and
      // the walk ends after shard 0's unit.
      const bool usable = ShardOf(reply) == i && Completed(reply) && reply->result == 0;
      const uint32_t length = usable ? ReplyLength(reply) : 0;
      if (length <= off) {
        if (gathered) message(s + 1);
        return gathered;
      }
      const uint32_t rem = length - off;
      if (rem < u) {
        if (!reply->meta.empty()) WarnPartialUnitMeta(reply, off);
        if (!MetaOnly(reply)) reply->data.append_to(data, rem, off);
        message(s + 1);
        return true;
      }
      if (!UnitMetaFits(reply, off, u)) {
        WarnUnitMetaShort(reply, off);
        if (gathered) message(s + 1);
        return gathered;
      }
      if (!MetaOnly(reply)) reply->data.append_to(data, u, off);
      if (!reply->meta.empty()) reply->meta.append_to(meta, mu, off >> kFooterOrder);
      // From here on the result is worth delivering even if the next unit is missing.
      gathered = true;
    }
  }
  if (gathered) message(stripes);
  return gathered;
}

// ---- erasure-coded append ----

void ECBackend::CopyAppend(common::IOSlice* slice, const void* bytes, size_t n) {
  // A failed copy is only remembered in alloc_failed_, so the encoding helpers need no error
  // returns; EncodeShards looks at the flag once at its end and rejects the append.
  if (n != 0 && slice->append(bytes, n) != 0) alloc_failed_ = true;
}

void ECBackend::PutCodeBytes(const void* bytes, uint32_t n, uint32_t j, std::vector<common::IOSlice>* data_shards,
                             std::vector<void*>* areas_mem) {
  // Adds bytes to code shard j, numbered from k. With reserved areas, the entry for the shard is a
  // write position that moves forward with each call, so calls have to come in stripe order;
  // without them the bytes are appended to the shard's slice.
  const uint32_t k = GetDataShardCnt();
  if (areas_mem != nullptr && !areas_mem->empty()) {
    char*& area = reinterpret_cast<char*&>((*areas_mem)[j - k]);
    std::memcpy(area, bytes, n);
    area += n;
  } else {
    CopyAppend(&(*data_shards)[j], bytes, n);
  }
}

// Turns an append into one request for each data shard that receives bytes and one for each code
// shard. EncodeShards first distributes and encodes the bytes; the offsets then follow from the
// length written so far. It returns nullptr when encoding fails for want of memory, and otherwise
// passes the group to the caller.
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
  // Offset, within a shard, of the stripe the append starts in. With k = 4, u = 4096 and 22000
  // bytes written, one stripe is full and base is 4096.
  const uint32_t base = static_cast<uint32_t>(length / w) * u;
  std::vector<uint32_t> fill(k);
  uint32_t tmp_len = static_cast<uint32_t>(length % w);
  for (uint32_t i = 0; i < k; ++i) {
    // How much of its unit each data shard already has in that stripe. The 5616 bytes beyond the
    // full stripe give 4096, 1520, 0 and 0, so new bytes for shard 1 go to 4096 + 1520 = 5616.
    fill[i] = std::min(tmp_len, u);
    tmp_len -= fill[i];
  }
  TARN_ASSERT(tmp_len == 0);
  const uint32_t logical = static_cast<uint32_t>(length) + static_cast<uint32_t>(aioctx->data.size());

  auto build = [&](uint32_t i, uint32_t offset, uint8_t type) {
    const ShardInfoS& shard_info = active_shards_[i];
    // The list is addressed by position, which matches the shard index only when no shard up to i
    // is absent; an append therefore needs all n shards active.
    TARN_ASSERT(shard_info.shard_idx == i);
    const uint64_t t = NowNs();
    auto* request = new ECSingleChunkIORequest(OP_APPEND);
    request->chunk_id = aioctx->chunk_id;
    request->address = ShardAddress(shard_info);
    request->offset = offset;
    // The lengths must be read before the slices are moved into the request below.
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
      // Tells the chunk server which stretch of the chunk the raw bytes at the end cover.
      // Appending 20000 bytes to an empty chunk with a stripe width of 16384 leaves an extent of
      // 3616 at chunk offset 16384.
      request->extent_chunk_offset = logical - extent_len;
      request->extent_length = extent_len;
    }
    new_req_ns_ += NowNs() - t;
    group->AddSingleChunkIORequest(request);
  };
  for (uint32_t i = 0; i < k; ++i) {
    // An append may be too small to reach every data shard, and a shard without new bytes gets no
    // request. Code shards below are written in any case.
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
    // Code shards are addressed from the start of the stripe, not from its fill level, because
    // parity for a stripe completed now covers the whole unit.
    build(i, base, kReqTypeECCode);
  }
  group->in_batches_ = in_batchs;
  if (pool_ != nullptr) pool_->engine()->AddNewReqLat(SecondWindow::NowSecond(), new_req_ns_);
  return group.release();
}

// Splits an append into up to three parts: the stripe begun earlier, whole stripes, and an
// unfilled rest. With k = 4, u = 4096, 5616 bytes cached and 40000 new, the first 10768 bytes
// complete the cached stripe, 16384 form one more, and 12848 are stored raw. If cached and new
// bytes together do not fill a stripe, no parity is computed at all.
int ECBackend::EncodeShards(AioAppendChunkContext* aioctx, std::vector<common::IOSlice>* data_shards,
                            std::vector<common::IOSlice>* meta_shards, uint32_t* extent_len, bool* in_batchs,
                            Chunk* chunk) {
  const uint32_t k = GetDataShardCnt();
  const uint32_t n = GetChunkCnt();
  const uint32_t u = sinfo_.stripe_unit;
  const uint32_t w = sinfo_.stripe_width;
  alloc_failed_ = false;
  const uint32_t cached_data_len = static_cast<uint32_t>(chunk->writed_length() % w);
  // The data cache must hold exactly the bytes of the unfilled stripe, because parity is computed
  // over them together with the new ones.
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

  // Bytes each code shard will receive: one parity unit per completed stripe plus the raw rest. In
  // the example above that is 2 * 4096 + 12848 = 21040, which is also the exact size of a reserved
  // area.
  const uint32_t code_shard_data_len = wait_for_ec_len % w + u * (wait_for_ec_len / w);
  uint32_t rest = wait_for_ec_len - w;
  const uint32_t middle_num = rest / w;
  // Everything that can fail for want of memory is had before the caches are touched.
  void* workspace = nullptr;
  size_t workspace_size = 0;
  // Only whole stripes after the first need the workspace; the first one is encoded in the chunk's
  // cache buffer.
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
  // Long code shard output goes into one reserved stretch per code shard, which keeps the number
  // of pieces small. Below the limit areas_mem stays empty, and the helpers take that as the sign
  // to append instead.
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
  // Counted only after the last early return, so the failures above have nothing to take back.
  if (workspace != nullptr && engine != nullptr) {
    ++engine->seg_num_;
    engine->seg_mem_ += workspace_size;
  }

  // The append completes a stripe that earlier appends began. The group then also counts the data
  // shards that get a request.
  if (cached_data_len != 0) *in_batchs = true;
  const uint64_t start = NowNs();
  uint32_t data_off = w - cached_data_len;
  CacheSlice* data_cache = chunk->GetDataCache();
  CacheSlice* meta_cache = chunk->GetMetaCache();
  // Completes the cached stripe behind the cached bytes. The cache's length is not changed, so if
  // the append is rejected later, the cache still describes the bytes it held before.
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
    UnitCursor data_cursor;
    UnitCursor meta_cursor;
    for (uint32_t s = 0; s < middle_num;) {
      common::IOSlice::BlockPiece in_block;
      // Runs are for appends without meta; with meta, each stripe goes through EncodeInEC, which
      // handles data and meta together.
      const uint32_t run = meta_buf == nullptr ? EncodableRun(aioctx->data, &data_cursor, data_off, middle_num - s,
                                                              areas_mem, &in_block)
                                               : 0;
      if (run != 0) {
        EncodeRunInEC(in_block, run, data_shards, &areas_mem);
      } else {
        EncodeInEC(aioctx, workspace, meta_buf, data_off, data_shards, meta_shards, &data_cursor, &meta_cursor,
                   &areas_mem);
      }
      const uint32_t done = run != 0 ? run : 1;
      s += done;
      // All three counters move by the same stripes: s ends the loop, data_off is the position in
      // the append, and rest is what remains for the raw tail.
      data_off += done * w;
      rest -= done * w;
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
    // The tail starts a new stripe, so the cached length passed on is 0.
    EncodeInRep(aioctx, data_off, data_shards, meta_shards, 0, chunk, &areas_mem);
    *extent_len = rest;
  }
  const uint64_t t1 = NowNs();
  if (engine != nullptr) {
    engine->AddECEncodeLat(static_cast<int64_t>(t1 / 1000000000ULL), encode_ns_);
    engine->AddEncodeLat(static_cast<int64_t>(t1 / 1000000000ULL), t1 - start);
  }
  // Checked last, because the helpers carry on after a failed copy; the shards built so far are
  // then incomplete and must not be sent.
  if (alloc_failed_) return FailAppend(aioctx, chunk);
  return 0;
}

// Empties the writing caches that EncodeInRep may have filled for the rejected append. The next
// append asserts that the writing data cache is empty and would stop there otherwise.
int ECBackend::FailAppend(const AioAppendChunkContext* aioctx, Chunk* chunk) {
  chunk->GetWritingDataCache()->set_length(0);
  chunk->GetWritingMetaCache()->set_length(0);
  TARN_LOG(chunkclient_logger, warning) << "chunk_id=" << aioctx->chunk_id << " new object mem error";
  return kNewObjectMem;
}

// Encodes the stripe completed in the cache. Parity covers the whole stripe, but the data shards
// receive only the new bytes, as the cached ones were sent by earlier appends. With 5616 bytes
// cached and u = 4096, shard 1 gets its missing 2576 bytes and shards 2 and 3 a full unit each.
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
  std::vector<bool> in_area;
  AimParityAtAreas(&p, areas_mem, &in_area);
  const uint64_t t = NowNs();
  Encode(&p, u);
  if (stripe_meta != nullptr) Encode(&q, mu);
  encode_ns_ += NowNs() - t;

  uint32_t a = cached_data_len / u;
  const uint32_t g = cached_data_len % u;
  uint32_t off = 0;
  // The unit was begun earlier; the new bytes fill it up, and the following shards then start on
  // unit boundaries.
  if (g != 0) {
    aioctx->data.append_to(&(*data_shards)[a], u - g, 0);
    off = u - g;
    ++a;
  }
  for (uint32_t j = a; j < k; ++j) {
    aioctx->data.append_to(&(*data_shards)[j], u, off);
    if (stripe_meta != nullptr) aioctx->meta.append_to(&(*meta_shards)[j], mu, off >> kFooterOrder);
    off += u;
  }
  SettleParity(p, in_area, u, data_shards, areas_mem);
  if (stripe_meta != nullptr) {
    for (uint32_t j = k; j < n; ++j) CopyAppend(&(*meta_shards)[j], q[j], mu);
  }
}

// Encodes one whole stripe lying entirely in the append. The order of steps matters:
// PlaceStripeUnits points the parity at the workspace, AimParityAtAreas redirects it to the
// reserved areas where possible, and SettleParity comes after the encoding to advance the areas or
// copy the parity out.
void ECBackend::EncodeInEC(AioAppendChunkContext* aioctx, void* stripe_buf, void* meta_buf, uint32_t data_off,
                           std::vector<common::IOSlice>* data_shards, std::vector<common::IOSlice>* meta_shards,
                           UnitCursor* data_cursor, UnitCursor* meta_cursor, std::vector<void*>* areas_mem) {
  const uint32_t k = GetDataShardCnt();
  const uint32_t n = GetChunkCnt();
  const uint32_t u = sinfo_.stripe_unit;
  const uint32_t mu = sinfo_.meta_unit;
  // Kept between stripes: this runs once per stripe of an append.
  std::vector<void*>& p = encode_scratch_.p;
  std::vector<void*>& q = encode_scratch_.q;
  std::vector<bool>& in_area = encode_scratch_.in_area;
  PlaceStripeUnits(aioctx->data, data_cursor, data_off, u, stripe_buf, &p, data_shards);
  AimParityAtAreas(&p, areas_mem, &in_area);
  uint64_t t = NowNs();
  Encode(&p, u);
  encode_ns_ += NowNs() - t;
  if (meta_buf != nullptr) {
    PlaceStripeUnits(aioctx->meta, meta_cursor, data_off >> kFooterOrder, mu, meta_buf, &q, meta_shards);
    t = NowNs();
    Encode(&q, mu);
    encode_ns_ += NowNs() - t;
  }
  SettleParity(p, in_area, u, data_shards, areas_mem);
  if (meta_buf != nullptr) {
    for (uint32_t j = k; j < n; ++j) CopyAppend(&(*meta_shards)[j], q[j], mu);
  }
}

// Counts the stripes from data_off that can be encoded where they lie, without copying or
// searching. This needs a reserved area for every code shard and a block of the append holding at
// least one whole stripe, all on 16-byte boundaries. Zero sends the caller to EncodeInEC. With
// 40000 bytes left in the block and a stripe width of 16384, the run is 2.
uint32_t ECBackend::EncodableRun(const common::IOSlice& data, UnitCursor* cursor, uint32_t data_off, uint32_t most,
                                 const std::vector<void*>& areas_mem, common::IOSlice::BlockPiece* run) {
  const uint32_t w = sinfo_.stripe_width;
  if (most == 0 || areas_mem.size() != GetChunkCnt() - GetDataShardCnt()) return 0;
  for (void* area : areas_mem) {
    if (reinterpret_cast<uintptr_t>(area) % 16 != 0) return 0;
  }
  uint64_t avail = 0;
  const char* at = InBlock(data, cursor, data_off, &avail);
  if (at == nullptr || reinterpret_cast<uintptr_t>(at) % 16 != 0) return 0;
  const uint64_t stripes = std::min<uint64_t>(most, avail / w);
  if (stripes == 0) return 0;
  // InBlock has left the cursor on the block that contains data_off, so its index names the piece
  // and its base gives the distance into it.
  const common::IOSlice::BlockPiece& piece = data.piece_at(cursor->index);
  *run = common::IOSlice::BlockPiece{static_cast<uint32_t>(piece.offset + (data_off - cursor->base)),
                                     static_cast<uint32_t>(stripes * w), piece.block};
  return static_cast<uint32_t>(stripes);
}

// Encodes `count` stripes of one block, reading the data in place and writing parity into the
// reserved areas. The code is called per stripe, because within the append a shard's units are a
// stripe width apart and not adjacent. Each data shard then gets its units as pieces of the same
// block.
void ECBackend::EncodeRunInEC(const common::IOSlice::BlockPiece& run, uint32_t count,
                              std::vector<common::IOSlice>* data_shards, std::vector<void*>* areas_mem) {
  const uint32_t k = GetDataShardCnt();
  const uint32_t n = GetChunkCnt();
  const uint32_t u = sinfo_.stripe_unit;
  const uint32_t w = sinfo_.stripe_width;
  std::vector<void*>& p = encode_scratch_.p;
  p.resize(n);
  const uint64_t t = NowNs();
  for (uint32_t s = 0; s < count; ++s) {
    char* stripe = run.block->data + run.offset + static_cast<size_t>(s) * w;
    for (uint32_t j = 0; j < k; ++j) p[j] = stripe + static_cast<size_t>(j) * u;
    // Parity of successive stripes is adjacent in the area, so stripe s is written s units after
    // the current position. The position itself is moved once, after the loop.
    for (uint32_t j = k; j < n; ++j) p[j] = static_cast<char*>((*areas_mem)[j - k]) + static_cast<size_t>(s) * u;
    Encode(&p, u);
  }
  // The time in the code, read once per run (the few unit shares below are not in it).
  encode_ns_ += NowNs() - t;
  // Every unit is a piece of the run's block: its references are taken once for the run.
  run.block->add_refs(static_cast<int32_t>(count * k));
  for (uint32_t s = 0; s < count; ++s) {
    for (uint32_t j = 0; j < k; ++j) {
      (*data_shards)[j].move_back_piece(common::IOSlice::BlockPiece{run.offset + s * w + j * u, u, run.block});
    }
  }
  for (void*& area : *areas_mem) area = static_cast<char*>(area) + static_cast<size_t>(count) * u;
}

// Prepares the pointers for encoding one stripe and hands the units to their data shards. Data
// pointers lead into the append where possible, parity pointers to their places in the scratch
// area. The shards share the append's bytes even if a unit had to be gathered into the scratch
// area for the code.
void ECBackend::PlaceStripeUnits(const common::IOSlice& slice, UnitCursor* cursor, uint64_t first, uint32_t unit,
                                 void* scratch, std::vector<void*>* ptrs, std::vector<common::IOSlice>* shards) const {
  const uint32_t k = GetDataShardCnt();
  const uint32_t n = GetChunkCnt();
  ptrs->resize(n);
  for (uint32_t j = 0; j < n; ++j) {
    char* own = static_cast<char*>(scratch) + static_cast<size_t>(j) * unit;
    if (j >= k) {
      (*ptrs)[j] = own;
      continue;
    }
    const uint64_t off = first + static_cast<uint64_t>(j) * unit;
    (*ptrs)[j] = UnitInPlace(slice, cursor, off, unit, own);
    // Shared from where the unit was just found, not by walking the append from its first block.
    slice.append_to(&(*shards)[j], unit, off, cursor);
  }
}

// Finds the block containing `pos` and how many bytes it has from there on. The cursor keeps the
// block and its starting offset, so walking forward does not begin at the first block each time.
// `pos` must not lie before cursor->base. With blocks of 8192 and 16384 bytes, position 12288 is
// in the second, with 12288 bytes available. Beyond the end it returns nullptr and leaves avail
// unset.
const char* ECBackend::InBlock(const common::IOSlice& slice, UnitCursor* cursor, uint64_t pos, uint64_t* avail) {
  const size_t count = slice.backing_block_num();
  while (cursor->index < count && pos >= cursor->base + slice.backing_block(cursor->index).size) {
    cursor->base += slice.backing_block(cursor->index++).size;
  }
  if (cursor->index >= count) return nullptr;
  const common::IOPiece block = slice.backing_block(cursor->index);
  *avail = cursor->base + block.size - pos;
  return block.data + (pos - cursor->base);
}

// Returns the n bytes at `pos` where they lie if they are in one block and on a 16-byte boundary,
// otherwise a copy in `scratch`. The result may point into shared data despite its type, so
// callers must only read from it.
unsigned char* ECBackend::UnitInPlace(const common::IOSlice& slice, UnitCursor* cursor, uint64_t pos, uint32_t n,
                                      void* scratch) {
  uint64_t avail = 0;
  const char* unit = InBlock(slice, cursor, pos, &avail);
  if (unit != nullptr && avail >= n && reinterpret_cast<uintptr_t>(unit) % 16 == 0) {
    return reinterpret_cast<unsigned char*>(const_cast<char*>(unit));
  }
  slice.copy_to(scratch, n, pos);
  return static_cast<unsigned char*>(scratch);
}

// Lets the code write parity directly into the reserved areas and notes for which shards it does.
// An area whose current position is off a 16-byte boundary is passed over: its parity goes to the
// workspace and SettleParity copies it.
void ECBackend::AimParityAtAreas(std::vector<void*>* p, std::vector<void*>* areas_mem,
                                 std::vector<bool>* in_area) const {
  const uint32_t k = GetDataShardCnt();
  const uint32_t n = GetChunkCnt();
  in_area->assign(n - k, false);
  if (areas_mem == nullptr || areas_mem->empty()) return;
  for (uint32_t j = k; j < n; ++j) {
    void* area = (*areas_mem)[j - k];
    if (reinterpret_cast<uintptr_t>(area) % 16 != 0) continue;
    (*p)[j] = area;
    (*in_area)[j - k] = true;
  }
}

// Finishes what AimParityAtAreas began: parity already in its area just moves the write position
// by one unit, other parity is copied or appended by PutCodeBytes. Either way an area has advanced
// by n bytes, which keeps the next stripe's parity directly behind it.
void ECBackend::SettleParity(const std::vector<void*>& p, const std::vector<bool>& in_area, uint32_t n,
                             std::vector<common::IOSlice>* data_shards, std::vector<void*>* areas_mem) {
  const uint32_t k = GetDataShardCnt();
  for (uint32_t j = k; j < GetChunkCnt(); ++j) {
    if (in_area[j - k]) {
      char*& area = reinterpret_cast<char*&>((*areas_mem)[j - k]);
      area += n;
    } else {
      PutCodeBytes(p[j], n, j, data_shards, areas_mem);
    }
  }
}

// Stores bytes of an unfilled stripe without parity: the data shards get them by position, and
// each code shard gets a full raw copy, so that the bytes survive the loss of a data shard. With
// 5616 bytes cached, u = 4096 and 5000 new bytes, shard 1 gets 2576, shard 2 gets 2424 and every
// code shard all 5000.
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
  // All new bytes fall into one unit without completing it. Nothing is added for an empty append.
  if (first == last) {
    if (rep_len != 0) {
      aioctx->data.append_to(&(*data_shards)[first], rep_len, appended_off);
      appended_off += rep_len;
    }
  } else {
    // Fills the unit that earlier bytes began; after that the loop deals in whole units, and a
    // remainder goes to the next shard.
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
  // The bytes go to the writing cache and not behind those in the data cache, so the state that
  // the next append is computed from is not changed by an append whose outcome is still open.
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
