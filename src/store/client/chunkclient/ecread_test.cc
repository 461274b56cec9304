// Erasure-coded reads (k = 4, m = 2, stripe unit 4096, W = 16384): the read plans, the read entry's
// choice of stage, the hand-back of the asked range, the assembly of hand-filled replies (hostile ones
// included) and the pool's stage verdicts; then reads and sparse reads of chunks written by the
// erasure-coded appends against six simulated chunk servers, with shards failing, slow or cut short.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/clock.h"
#include "common/eventually_testutil.h"
#include "common/log/log_capture_testutil.h"
#include "common/sync_point.h"
#include "network/network_testutil.h"
#include "store/client/chunkclient/chunkclientimpl.h"
#include "store/client/chunkclient/cc_io_dispatcher.h"
#include "store/client/chunkclient/chunkclient_testutil.h"
#include "store/client/chunkclient/ec_testutil.h"
#include "store/client/chunkclient/pgbackend.h"
#include "store/client/chunkclient/pool.h"

namespace quarn {
namespace tarn {
namespace store {
namespace cc {
namespace {

using testutil::ChunkBytes;
using testutil::LayoutModel;
using testutil::MetaBytes;
using testutil::Pump;
using testutil::TestECBackend;
constexpr uint32_t kK = testutil::kEcK;
constexpr uint32_t kM = testutil::kEcM;
constexpr uint32_t kU = testutil::kEcU;
constexpr uint32_t kW = testutil::kEcW;

AioReadChunkContext ReadOf(uint32_t offset, uint32_t length, uint64_t io_flag = 0) {
  AioReadChunkContext ctx;
  ctx.chunk_id = 1;
  ctx.offset = offset;
  ctx.length = length;
  ctx.io_flag = io_flag;
  ctx.service_type = 3;
  return ctx;
}

// A sparse read of the segments (offset, length), which the context points at.
struct SparseRead {
  std::vector<SparseReadSegment> segments;
  AioSparseReadChunkContext ctx;
  explicit SparseRead(const std::vector<std::pair<uint32_t, uint32_t>>& ranges, uint64_t chunk_id = 1) {
    segments.resize(ranges.size());
    for (size_t i = 0; i < ranges.size(); ++i) {
      segments[i].offset = ranges[i].first;
      segments[i].length = ranges[i].second;
      ctx.segments.push_back(&segments[i]);
    }
    ctx.chunk_id = chunk_id;
  }
};

// A reply filled in as the chunk-server client leaves it; `counted` as the pool marks it once it took it in.
void Fill(SingleChunkIORequest* reply, const std::string& data, const std::string& meta = "", uint32_t extent = 0,
          int result = 0, bool counted = true) {
  reply->data.clear();
  reply->meta.clear();
  EXPECT_EQ(reply->data.append(data), 0);
  EXPECT_EQ(reply->meta.append(meta), 0);
  reply->responded = 1;
  reply->counted = counted;
  reply->result = result;
  reply->SetExtentLength(extent);
}

// Answers every shard request of a plan from the model, as the simulated chunk servers would.
void AnswerAll(ChunkGroupIORequest* group, const LayoutModel& model, bool counted = true) {
  for (uint32_t i = 0; i < group->TotalCount(); ++i) {
    SingleChunkIORequest* r = group->GetSingleChunkIORequest(i);
    std::string data, meta;
    uint32_t extent = 0;
    model.Serve(r->GetShardIndex(), r->offset, r->data_length, r->meta_length != 0, &data, &meta, &extent);
    Fill(r, (r->io_flag & kIoFlagMetaOnly) != 0 ? "" : data, meta, extent, 0, counted);
  }
}

LayoutModel ModelOf(uint64_t length, bool meta = false, bool cauchy = false) {
  LayoutModel model;
  model.meta = meta;
  model.cauchy = cauchy;
  model.Grow(length);
  return model;
}

struct Piece {
  uint32_t shard, offset, length;
};

void ExpectPieces(ChunkGroupIORequest* group, const std::vector<Piece>& pieces, uint32_t meta_per_length) {
  ASSERT_EQ(group->TotalCount(), pieces.size());
  for (size_t i = 0; i < pieces.size(); ++i) {
    auto* r = static_cast<ECSingleChunkIORequest*>(group->GetSingleChunkIORequest(static_cast<uint32_t>(i)));
    EXPECT_EQ(r->GetShardIndex(), pieces[i].shard) << i;
    EXPECT_EQ(r->offset, pieces[i].offset) << i;
    EXPECT_EQ(r->data_length, pieces[i].length) << i;
    EXPECT_EQ(r->meta_length, meta_per_length != 0 ? pieces[i].length >> 6 : 0u) << i;
    EXPECT_EQ(r->GetReqType(), pieces[i].shard < kK ? kReqTypeECData : kReqTypeECCode) << i;
    EXPECT_EQ(r->address.disk_id, 100u + pieces[i].shard) << i;
    EXPECT_EQ(r->GetOp(), OP_READ);
    EXPECT_EQ(r->priority, 3u);
  }
}

// ---- plans ----

TEST(ECReadPlanTest, PartialReadsAskEachDataShardForItsOwnBytes) {
  TestECBackend backend(false);
  struct Case {
    uint32_t offset, length;
    std::vector<Piece> pieces;
    uint32_t stripes;
    bool meta;
  };
  for (const Case& c : std::vector<Case>{
           {9216, 12288, {{2, 1024, 3072}, {3, 0, 4096}, {0, 4096, 4096}, {1, 4096, 1024}}, 2, false},
           // Leaves shard 1 in stripe 0 and comes back to it in stripe 1: one request for both pieces.
           {6144, 16383, {{1, 2048, 4095}, {2, 0, 4096}, {3, 0, 4096}, {0, 4096, 4096}}, 2, false},
           {100, 50, {{0, 100, 50}}, 1, false},
           {4096, 8192, {{1, 0, 4096}, {2, 0, 4096}}, 1, true},
           {12288, 4096, {{3, 0, 4096}}, 1, true},  // ends on the stripe boundary: not merged
           {20480 + 4000, 200, {{1, 4096 + 4000, 96}, {2, 4096, 104}}, 1, false},
       }) {
    SCOPED_TRACE(std::to_string(c.offset) + "+" + std::to_string(c.length));
    AioReadChunkContext ctx = ReadOf(c.offset, c.length);
    std::unique_ptr<ChunkGroupIORequest> group(backend.GeneratePartialReadRequest(&ctx));
    ExpectPieces(group.get(), c.pieces, c.meta ? 1 : 0);
    EXPECT_EQ(group->read_stage_, kReadStagePartial);
    EXPECT_EQ(group->stripe_cnt_, c.stripes);
    EXPECT_EQ(group->need_cnt_, group->TotalCount());
    EXPECT_EQ(group->not_exist_threshold_, kK);
    EXPECT_FALSE(group->have_code_shard_);
  }
}

TEST(ECReadPlanTest, StripePlansReadTheCoveringStripesFromEveryChosenShard) {
  TestECBackend backend(false);
  AioReadChunkContext ctx = ReadOf(20480, 10000);
  std::unique_ptr<ChunkGroupIORequest> full(backend.GenerateFullStripeReadRequest(&ctx, {0, 1, 3, 4}));
  ExpectPieces(full.get(), {{0, 4096, 4096}, {1, 4096, 4096}, {3, 4096, 4096}, {4, 4096, 4096}}, 0);
  EXPECT_TRUE(full->have_code_shard_);
  EXPECT_EQ(full->read_stage_, kReadStageFullStripe);
  EXPECT_EQ(full->stripe_cnt_, 1u);
  EXPECT_EQ(full->need_cnt_, kK);

  ctx = ReadOf(12288, 8192);
  std::unique_ptr<ChunkGroupIORequest> all(backend.GenerateAllShardsReadRequest(&ctx, {0, 1, 2, 3, 4, 5}));
  ExpectPieces(all.get(), {{0, 0, 8192}, {1, 0, 8192}, {2, 0, 8192}, {3, 0, 8192}, {4, 0, 8192}, {5, 0, 8192}}, 1);
  EXPECT_EQ(all->GetSingleChunkIORequest(0)->meta_length, 128u);
  EXPECT_EQ(all->read_stage_, kReadStageAllShards);
  EXPECT_EQ(all->stripe_cnt_, 2u);
  EXPECT_EQ(all->need_cnt_, kK);

  std::unique_ptr<ChunkGroupIORequest> data_only(backend.GenerateAllShardsReadRequest(&ctx, {0, 1, 2, 3}));
  EXPECT_FALSE(data_only->have_code_shard_);
  std::unique_ptr<ChunkGroupIORequest> none(backend.GenerateAllShardsReadRequest(&ctx, {}));
  EXPECT_EQ(none->TotalCount(), 0u);
  EXPECT_FALSE(none->have_code_shard_);
}

TEST(ECReadPlanTest, SparsePlansMergeTheSegmentsStripes) {
  TestECBackend backend(false);
  struct Case {
    std::vector<std::pair<uint32_t, uint32_t>> segments;
    std::vector<SegStripe> stripes;  // index, count, start, end
    std::vector<std::pair<uint32_t, uint32_t>> shard_segments;
    uint32_t total_stripes;
    uint32_t total_length;
  };
  auto seg = [](uint32_t index, uint32_t count, uint32_t start, uint32_t end) {
    SegStripe s;
    s.stripe_index_offset_ = index;
    s.count_ = count;
    s.start_ = start;
    s.end_ = end;
    return s;
  };
  const std::vector<Case> cases = {
      {{{1000, 100}, {2000, 100}, {20000, 30000}, {70000, 10}, {81920, 16384}},
       {seg(0, 1, 0, 16384), seg(0, 1, 0, 16384), seg(1, 3, 16384, 65536), seg(4, 1, 65536, 81920),
        seg(5, 1, 81920, 98304)},
       {{0, 24576}},
       6,
       46594},
      {{{1000, 100}, {2000, 100}, {40000, 10000}, {70000, 10}, {81920, 16384}},
       {seg(0, 1, 0, 16384), seg(0, 1, 0, 16384), seg(1, 2, 32768, 65536), seg(3, 1, 65536, 81920),
        seg(4, 1, 81920, 98304)},
       {{0, 4096}, {8192, 16384}},
       5,
       26594},
      {{{1000, 20000}, {21000, 100}, {30000, 10000}},
       {seg(0, 2, 0, 32768), seg(1, 1, 16384, 32768), seg(1, 2, 16384, 49152)},
       {{0, 12288}},
       3,
       30100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.total_length);
    SparseRead read(c.segments);
    std::unique_ptr<ChunkGroupSparseIORequest> plan(
        backend.GenerateFullStripeSparseReadRequest(&read.ctx, {0, 1, 2, 4}, kReadStageAllShards));
    auto* group = static_cast<ECChunkGroupSparseIORequest*>(plan.get());
    ASSERT_EQ(group->seg_stripes_.size(), c.stripes.size());
    for (size_t i = 0; i < c.stripes.size(); ++i) {
      EXPECT_EQ(group->seg_stripes_[i].stripe_index_offset_, c.stripes[i].stripe_index_offset_) << i;
      EXPECT_EQ(group->seg_stripes_[i].count_, c.stripes[i].count_) << i;
      EXPECT_EQ(group->seg_stripes_[i].start_, c.stripes[i].start_) << i;
      EXPECT_EQ(group->seg_stripes_[i].end_, c.stripes[i].end_) << i;
      EXPECT_EQ(group->seg_stripes_[i].read_seg_, &read.segments[i]) << i;
    }
    EXPECT_EQ(group->stripe_cnt_, c.total_stripes);
    EXPECT_EQ(group->expect_len_, c.total_length);
    EXPECT_EQ(group->read_stage_, kReadStageAllShards);
    EXPECT_EQ(group->need_cnt_, kK);
    EXPECT_TRUE(group->have_code_shard_);
    ASSERT_EQ(group->SparseIORequestNum(), 4u);
    const std::vector<uint32_t> shards = {0, 1, 2, 4};
    for (uint32_t i = 0; i < 4; ++i) {
      SparseChunkIORequest* r = group->GetSparseIORequest(i);
      EXPECT_EQ(r->shard_id, shards[i]);
      EXPECT_TRUE(r->is_ec);
      EXPECT_EQ(r->group, group);
      EXPECT_EQ(r->segments, c.shard_segments);
    }
  }
}

// ---- read entry ----

TEST(ECReadEntryTest, TheStageFollowsTheRangeAndTheReadableShards) {
  struct Case {
    std::set<uint8_t> absent;
    uint32_t offset, length;
    uint16_t stage;  // 0: no plan
    std::set<uint32_t> shards;
    std::string log;
  };
  const std::vector<Case> cases = {
      {{}, 0, 4096, kReadStagePartial, {0}, ""},
      {{}, 12288, 8192, kReadStagePartial, {3, 0}, ""},
      {{}, 4096, 16384, kReadStageFullStripe, {0, 1, 2, 3}, ""},
      {{1}, 4096, 100, kReadStageAllShards, {0, 2, 3, 4, 5}, "partial shards down, try to read all active shards"},
      {{1}, 0, 16384, kReadStageFullStripe, {0, 2, 3, 4}, ""},
      {{1, 2, 5}, 0, 4096, kReadStagePartial, {0}, ""},
      {{1, 2, 5}, 0, 16384, 0, {}, "have not enough shards, can read shard count=0"},
      {{1, 2, 5}, 4096, 100, 0, {}, "have not enough shards, can read shard count=3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.offset) + "+" + std::to_string(c.length) + " absent " +
                 std::to_string(c.absent.size()));
    TestECBackend backend(false);
    for (uint8_t i : c.absent) backend.SetShard(i, false);
    common::testutil::LogCapture logs;
    AioReadChunkContext ctx = ReadOf(c.offset, c.length);
    std::unique_ptr<ChunkGroupIORequest> group(backend.GenerateChunkIORequest(&ctx));
    if (!c.log.empty()) {
      EXPECT_EQ(logs.Count(c.log), 1);
    }
    if (c.stage == 0) {
      EXPECT_EQ(group, nullptr);
      continue;
    }
    ASSERT_NE(group, nullptr);
    EXPECT_EQ(group->read_stage_, c.stage);
    std::set<uint32_t> shards;
    for (uint32_t i = 0; i < group->TotalCount(); ++i) {
      shards.insert(group->GetSingleChunkIORequest(i)->GetShardIndex());
    }
    EXPECT_EQ(shards, c.shards);
  }
  // Sparse reads start at stage 2 from the k shards the code needs.
  TestECBackend backend(false);
  SparseRead read({{100, 10}});
  std::unique_ptr<ChunkGroupSparseIORequest> plan(backend.GenerateChunkSparseIORequest(&read.ctx));
  ASSERT_NE(plan, nullptr);
  EXPECT_EQ(static_cast<ECChunkGroupSparseIORequest*>(plan.get())->read_stage_, kReadStageFullStripe);
  EXPECT_EQ(plan->SparseIORequestNum(), kK);
  for (uint8_t i : {1, 2, 5}) backend.SetShard(i, false);
  common::testutil::LogCapture logs;
  EXPECT_EQ(backend.GenerateChunkSparseIORequest(&read.ctx), nullptr);
  EXPECT_EQ(logs.Count("have not enough shards, real_to_read.size()=0"), 1);  // the code gives no set
}

// ---- hand-back of the asked range ----

TEST(ECReadCompletionTest, TheAskedRangeIsCutFromTheGatheredStripes) {
  TestECBackend backend(false);
  const std::string gathered = ChunkBytes(16384, kW);
  const std::string gathered_meta = MetaBytes(256, kW >> 6);
  common::IOSlice data, meta;
  EXPECT_EQ(data.append(gathered), 0);
  EXPECT_EQ(meta.append(gathered_meta), 0);
  AioReadChunkContext ctx = ReadOf(20000, 1000);
  backend.FillAioData(&ctx, &data, &meta, kReadStageFullStripe);
  EXPECT_EQ(ctx.data.to_string(), gathered.substr(3616, 1000));
  EXPECT_EQ(ctx.meta.to_string(), gathered_meta.substr(56, 15));

  // Stage 1 gathers exactly the range: handed over whole.
  AioReadChunkContext partial = ReadOf(20000, 1000);
  backend.FillAioData(&partial, &data, &meta, kReadStagePartial);
  EXPECT_EQ(partial.data.size(), gathered.size());
  EXPECT_EQ(partial.meta.size(), gathered_meta.size());

  // Meta only: the meta, no data.
  AioReadChunkContext meta_only = ReadOf(0, 4096, kIoFlagMetaOnly);
  common::IOSlice no_data, sixty_four;
  EXPECT_EQ(sixty_four.append(gathered_meta.substr(0, 64)), 0);
  backend.FillAioData(&meta_only, &no_data, &sixty_four, kReadStageAllShards);
  EXPECT_TRUE(meta_only.data.empty());
  EXPECT_EQ(meta_only.meta.to_string(), gathered_meta.substr(0, 64));

  // Gathered data shorter than the range: what exists.
  AioReadChunkContext past = ReadOf(16384 + 16000, 1000);
  backend.FillAioData(&past, &data, &meta, kReadStageFullStripe);
  EXPECT_EQ(past.data.to_string(), gathered.substr(16000));
  // Taken by a caller that drops them: a range cut from the stripes leaves them whole; slices handed over
  // whole are moved, the same bytes, and left empty.
  AioReadChunkContext cut = ReadOf(20000, 1000);
  backend.FillAioData(&cut, &data, &meta, kReadStageFullStripe, true);
  EXPECT_EQ(cut.data.to_string(), gathered.substr(3616, 1000));
  EXPECT_EQ(data.size(), gathered.size());
  AioReadChunkContext whole = ReadOf(16384, 16384);
  backend.FillAioData(&whole, &data, &meta, kReadStageFullStripe, true);
  EXPECT_EQ(whole.data.to_string(), gathered);
  EXPECT_EQ(whole.meta.to_string(), gathered_meta);
  EXPECT_TRUE(data.empty());
  EXPECT_TRUE(meta.empty());
}

TEST(ECReadCompletionTest, SparseSegmentsTakeTheirBytesFromTheirStripes) {
  TestECBackend backend(false);
  SparseRead read({{100, 50}, {40000, 10}, {50000, 10}});
  std::unique_ptr<ChunkGroupSparseIORequest> plan(
      backend.GenerateFullStripeSparseReadRequest(&read.ctx, {0, 1, 2, 3}, kReadStageFullStripe));
  auto* group = static_cast<ECChunkGroupSparseIORequest*>(plan.get());
  ASSERT_EQ(group->stripe_cnt_, 3u);
  // Stripes 0 and 2 of the chunk are read, back to back; the third segment's stripe 3 is missing.
  const std::string gathered = ChunkBytes(0, kW) + ChunkBytes(2 * kW, kW);
  common::IOSlice data, meta;
  EXPECT_EQ(data.append(gathered), 0);
  common::testutil::LogCapture logs;
  backend.FillAioData(&read.ctx, group, &data, &meta);
  EXPECT_EQ(read.segments[0].data.to_string(), gathered.substr(100, 50));
  EXPECT_EQ(read.segments[1].data.to_string(), gathered.substr(16384 + 7232, 10));
  EXPECT_EQ(read.segments[1].data.to_string(), ChunkBytes(40000, 10));
  EXPECT_TRUE(read.segments[2].data.empty());
  EXPECT_EQ(group->read_len_, 60u);
  EXPECT_EQ(logs.Count("sparse read less than expected"), 2);
}

// ---- assembly of hand-filled replies ----

// Every stage of a chunk of three stripes and 5000 bytes rebuilds what was appended, with data shards
// missing (decoded) and replies that do not reach the chunk's end (its tail from data shards or from a
// code shard's extent).
TEST(ECReadAssemblyTest, EveryStageRebuildsTheRange) {
  for (bool cauchy : {false, true}) {
    const LayoutModel model = ModelOf(3 * kW + 5000, false, cauchy);
    struct Case {
      uint32_t offset, length;
      std::set<uint8_t> absent;
      uint16_t stage;
    };
    for (const Case& c : std::vector<Case>{{9216, 12288, {}, kReadStagePartial},
                                           {6144, 16383, {}, kReadStagePartial},
                                           {0, 3 * kW + 5000, {}, kReadStageFullStripe},
                                           {1000, 3 * kW, {2}, kReadStageFullStripe},
                                           {kW + 7, 2 * kW, {0, 3}, kReadStageFullStripe},
                                           {3 * kW + 100, 4000, {0}, kReadStageAllShards},
                                           {3 * kW, 5000, {0, 1}, kReadStageFullStripe},
                                           {100, 5000, {1}, kReadStageAllShards}}) {
      SCOPED_TRACE(std::to_string(c.offset) + "+" + std::to_string(c.length) + (cauchy ? " cauchy" : ""));
      TestECBackend backend(cauchy);
      for (uint8_t i : c.absent) backend.SetShard(i, false);
      AioReadChunkContext ctx = ReadOf(c.offset, c.length);
      std::unique_ptr<ChunkGroupIORequest> group(backend.GenerateChunkIORequest(&ctx));
      ASSERT_NE(group, nullptr);
      EXPECT_EQ(group->read_stage_, c.stage);
      AnswerAll(group.get(), model);
      ASSERT_EQ(backend.ConstructReadData(&ctx, group->GetSingleChunkIORequest(0)), 0);
      EXPECT_FALSE(static_cast<ECChunkGroupIORequest*>(group.get())->decode_failed_);
      EXPECT_TRUE(ctx.data.to_string() == ChunkBytes(c.offset, c.length)) << ctx.data.size();
    }
  }
}

// Replies as a loaded network hands them over: each shard's bytes in many pieces cut anywhere, each piece
// starting at any byte of its block. Units then lie in place, cut by a piece end or off a 16-byte boundary
// in every mix; every stage and every pair of lost shards still rebuilds the range.
TEST(ECReadAssemblyTest, RepliesCutAnywhereRebuildTheRange) {
  std::mt19937 random(79);
  for (bool cauchy : {false, true}) {
    const LayoutModel model = ModelOf(6 * kW + 5000, true, cauchy);
    for (int round = 0; round < 40; ++round) {
      std::set<uint8_t> absent;
      while (absent.size() < static_cast<size_t>(round % 3)) absent.insert(static_cast<uint8_t>(random() % 6));
      const uint32_t offset = static_cast<uint32_t>(random() % (5 * kW));
      const uint32_t length = 1 + static_cast<uint32_t>(random() % (6 * kW + 5000 - offset));
      std::string name = std::to_string(offset) + "+" + std::to_string(length) + (cauchy ? " cauchy" : "") + " lost";
      for (uint8_t i : absent) name += " " + std::to_string(int{i});
      SCOPED_TRACE(name);
      TestECBackend backend(cauchy);
      for (uint8_t i : absent) backend.SetShard(i, false);
      AioReadChunkContext ctx = ReadOf(offset, length);
      std::unique_ptr<ChunkGroupIORequest> group(backend.GenerateChunkIORequest(&ctx));
      ASSERT_NE(group, nullptr);
      AnswerAll(group.get(), model);
      for (uint32_t i = 0; i < group->TotalCount(); ++i) {
        SingleChunkIORequest* r = group->GetSingleChunkIORequest(i);
        const std::string bytes = r->data.to_string();
        common::IOSlice cut;
        for (size_t at = 0; at < bytes.size();) {
          common::IOSlice skew;  // moves the next piece to any byte of the block
          EXPECT_EQ(skew.append(std::string(1 + random() % 15, 's')), 0);
          const size_t n = std::min<size_t>(bytes.size() - at, 1 + random() % (3 * kU));
          EXPECT_EQ(cut.append(bytes.data() + at, n), 0);
          at += n;
        }
        r->data = std::move(cut);
      }
      ASSERT_EQ(backend.ConstructReadData(&ctx, group->GetSingleChunkIORequest(0)), 0);
      EXPECT_FALSE(static_cast<ECChunkGroupIORequest*>(group.get())->decode_failed_);
      EXPECT_TRUE(ctx.data.to_string() == ChunkBytes(offset, length)) << ctx.data.size();
    }
  }
}

// Replies whose units lie back to back in large blocks, as a chunk server's reply buffers hold them: the
// stripes of a run are rebuilt in one call of the code, each lost data shard into one buffer. Blocks cut
// every few units, or starting off a 16-byte boundary, end runs or keep the stripe-by-stripe way; every
// mix gives the same bytes, with one or two lost data shards and a lost code shard beside a lost data one.
TEST(ECReadAssemblyTest, StripesBackToBackInEveryReplyRebuildTheRange) {
  constexpr uint32_t kStripes = 9;
  struct Case {
    std::set<uint8_t> absent;
    uint32_t block_units;  // each reply's bytes in blocks of this many units; 0: one block
    uint32_t skew;         // bytes each block starts past a 64-byte boundary
  };
  for (bool cauchy : {false, true}) {
    const LayoutModel model = ModelOf(kStripes * kW, false, cauchy);
    for (const Case& c : std::vector<Case>{{{1}, 0, 0},
                                           {{0, 3}, 0, 0},
                                           {{1, 4}, 0, 0},
                                           {{2, 5}, 0, 0},
                                           {{2}, 4, 0},
                                           {{0, 1}, 3, 0},
                                           {{3}, 2, 0},
                                           {{2}, 0, 8},
                                           {{1}, 5, 1}}) {
      std::string name = std::string(cauchy ? "cauchy" : "vandermonde") + " blocks of " +
                         std::to_string(c.block_units) + " units, skew " + std::to_string(c.skew) + ", lost";
      for (uint8_t i : c.absent) name += " " + std::to_string(int{i});
      SCOPED_TRACE(name);
      TestECBackend backend(cauchy);
      for (uint8_t i : c.absent) backend.SetShard(i, false);
      AioReadChunkContext ctx = ReadOf(0, kStripes * kW);
      std::unique_ptr<ChunkGroupIORequest> group(backend.GenerateChunkIORequest(&ctx));
      ASSERT_NE(group, nullptr);
      ASSERT_EQ(group->read_stage_, kReadStageFullStripe);
      AnswerAll(group.get(), model);
      // The memory outlives the replies: it is declared before the group goes.
      std::vector<std::unique_ptr<char[]>> memory;
      for (uint32_t i = 0; i < group->TotalCount(); ++i) {
        SingleChunkIORequest* r = group->GetSingleChunkIORequest(i);
        const std::string bytes = r->data.to_string();
        const size_t step = c.block_units == 0 ? bytes.size() : static_cast<size_t>(c.block_units) * kU;
        common::IOSlice blocks;
        for (size_t at = 0; at < bytes.size(); at += step) {
          const size_t n = std::min(step, bytes.size() - at);
          memory.emplace_back(new char[n + 64 + c.skew]);
          char* base = memory.back().get();
          char* place = base + (64 - reinterpret_cast<uintptr_t>(base) % 64) % 64 + c.skew;
          std::memcpy(place, bytes.data() + at, n);
          ASSERT_EQ(blocks.append_user_data(place, n, nullptr, nullptr), 0);
        }
        r->data = std::move(blocks);
      }
      ASSERT_EQ(backend.ConstructReadData(&ctx, group->GetSingleChunkIORequest(0)), 0);
      EXPECT_FALSE(static_cast<ECChunkGroupIORequest*>(group.get())->decode_failed_);
      EXPECT_TRUE(ctx.data.to_string() == ChunkBytes(0, kStripes * kW)) << ctx.data.size();
      ctx.data.clear();
      group.reset();
    }
  }
}

TEST(ECReadAssemblyTest, DecodedMetaIsTheWholeMetaUnit) {
  const LayoutModel model = ModelOf(2 * kW, true);
  for (uint8_t absent : {0, 1, 3}) {
    TestECBackend backend(false);
    backend.SetShard(absent, false);
    AioReadChunkContext ctx = ReadOf(0, 2 * kW);
    std::unique_ptr<ChunkGroupIORequest> group(backend.GenerateChunkIORequest(&ctx));
    ASSERT_EQ(group->read_stage_, kReadStageFullStripe);
    AnswerAll(group.get(), model);
    ASSERT_EQ(backend.ConstructReadData(&ctx, group->GetSingleChunkIORequest(0)), 0);
    EXPECT_TRUE(ctx.data.to_string() == ChunkBytes(0, 2 * kW));
    EXPECT_TRUE(ctx.meta.to_string() == MetaBytes(0, (2 * kW) >> 6)) << "shard " << int{absent};
  }
}

// A stage-2 group with a code shard: the reply at `bad` is replaced by `data` with `extent`.
struct HostileCase {
  std::string name;
  uint32_t length;  // of the chunk
  uint32_t read_offset, read_length;
  uint32_t absent;
  uint32_t bad;
  std::string data;
  uint32_t extent;
  uint32_t delivered;  // what the context gets
  bool decode_failed;
  std::string log;
  std::string stopped;  // the end of the decode's stop warning; empty when the decode does not stop
};

TEST(ECReadAssemblyTest, RepliesThatDoNotFitTheLayoutAreNotUsed) {
  const std::string parity_unit(kU, 'p');
  const std::vector<HostileCase> cases = {
      // A code shard's parity part must be whole units: the reply is not good, the stripe cannot be
      // rebuilt and only shard 0's unit comes from the replicated form.
      {"misaligned extent", kW, 0, kW, 1, 4, parity_unit, 100, kU, false, "is not whole stripe units", ""},
      {"extent past the data", kW, 0, kW, 1, 4, parity_unit, kU + 1, kU, false, "is not whole stripe units", ""},
      // A data shard that cannot give the second stripe: the first is decoded, then the stage is short
      // for want of a shard.
      {"short data shard", 2 * kW, 0, 2 * kW, 1, 0, ChunkBytes(0, kU) + ChunkBytes(kW, kU - 1), 0, kW, true,
       "have not enough data to decode in EC", " total to decode stripe cnt=2 curr decode stripe idx=1 ret=-5"},
  };
  for (const HostileCase& c : cases) {
    SCOPED_TRACE(c.name);
    const LayoutModel model = ModelOf(c.length);
    TestECBackend backend(false);
    backend.SetShard(static_cast<uint8_t>(c.absent), false);
    AioReadChunkContext ctx = ReadOf(c.read_offset, c.read_length);
    std::unique_ptr<ChunkGroupIORequest> group(backend.GenerateChunkIORequest(&ctx));
    ASSERT_EQ(group->read_stage_, kReadStageFullStripe);
    AnswerAll(group.get(), model);
    for (uint32_t i = 0; i < group->TotalCount(); ++i) {
      SingleChunkIORequest* r = group->GetSingleChunkIORequest(i);
      if (r->GetShardIndex() == c.bad) Fill(r, c.data, "", c.extent);
    }
    common::testutil::LogCapture logs;
    EXPECT_EQ(backend.ConstructReadData(&ctx, group->GetSingleChunkIORequest(0)), 0);
    EXPECT_EQ(ctx.data.size(), c.delivered);
    EXPECT_TRUE(ctx.data.to_string() == ChunkBytes(c.read_offset, c.delivered));
    EXPECT_EQ(static_cast<ECChunkGroupIORequest*>(group.get())->decode_failed_, c.decode_failed);
    EXPECT_GE(logs.Count(c.log), 1);
    // The stop names the stripe that failed, the first one not delivered.
    EXPECT_EQ(logs.Count("DecodeInEC unexpectly stoped"), c.stopped.empty() ? 0 : 1);
    if (!c.stopped.empty()) {
      EXPECT_EQ(logs.Count(c.stopped), 1);
    }
  }
}

TEST(ECReadAssemblyTest, PartialUnitsCarryNoMetaAndLongPartialRepliesAreCut) {
  // A chunk of 5000 bytes read whole from its data shards: shard 1's 904 bytes come with meta they
  // cannot have; the data is taken, the meta is not.
  const LayoutModel model = ModelOf(5000);
  TestECBackend backend(false);
  AioReadChunkContext ctx = ReadOf(0, kW);
  std::unique_ptr<ChunkGroupIORequest> group(backend.GenerateChunkIORequest(&ctx));
  ASSERT_EQ(group->read_stage_, kReadStageFullStripe);
  AnswerAll(group.get(), model);
  Fill(group->GetSingleChunkIORequest(0), ChunkBytes(0, kU), MetaBytes(0, 64));
  Fill(group->GetSingleChunkIORequest(1), ChunkBytes(kU, 904), MetaBytes(64, 14));
  common::testutil::LogCapture logs;
  ASSERT_EQ(backend.ConstructReadData(&ctx, group->GetSingleChunkIORequest(0)), 0);
  EXPECT_TRUE(ctx.data.to_string() == ChunkBytes(0, 5000));
  EXPECT_EQ(ctx.meta.to_string(), MetaBytes(0, 64));
  EXPECT_EQ(logs.Count("the partial unit is taken without meta"), 1);

  // A partial read whose replies are longer than asked: cut to the request, meta alike.
  const LayoutModel with_meta = ModelOf(2 * kW, true);
  AioReadChunkContext aligned = ReadOf(4096, 8192);
  std::unique_ptr<ChunkGroupIORequest> partial(backend.GenerateChunkIORequest(&aligned));
  ASSERT_EQ(partial->read_stage_, kReadStagePartial);
  for (uint32_t i = 0; i < partial->TotalCount(); ++i) {
    SingleChunkIORequest* r = partial->GetSingleChunkIORequest(i);
    const uint32_t shard = r->GetShardIndex();
    Fill(r, with_meta.shards[shard].substr(0, 2 * kU), with_meta.metas[shard].substr(0, 128));
    r->data_length = 2 * kU;  // as the RDMA reply path records what the reply announces
    r->meta_length = 128;
  }
  ASSERT_EQ(backend.ConstructReadData(&aligned, partial->GetSingleChunkIORequest(0)), 0);
  EXPECT_TRUE(aligned.data.to_string() == ChunkBytes(4096, 8192));
  EXPECT_EQ(aligned.meta.to_string(), MetaBytes(64, 128));
  EXPECT_EQ(logs.Count("drop extra read data len=4096"), 2);

  // Meta that does not cover its unit: the unit is not taken, so meta stays in step with the data.
  AioReadChunkContext whole = ReadOf(0, 2 * kW);
  std::unique_ptr<ChunkGroupIORequest> stripes(backend.GenerateChunkIORequest(&whole));
  ASSERT_EQ(stripes->read_stage_, kReadStageFullStripe);
  AnswerAll(stripes.get(), with_meta);
  Fill(stripes->GetSingleChunkIORequest(2), with_meta.shards[2], with_meta.metas[2].substr(0, 100));
  ASSERT_EQ(backend.ConstructReadData(&whole, stripes->GetSingleChunkIORequest(0)), 0);
  EXPECT_TRUE(whole.data.to_string() == ChunkBytes(0, kW + 2 * kU));
  EXPECT_EQ(whole.meta.to_string(), MetaBytes(0, (kW + 2 * kU) >> 6));
  EXPECT_EQ(logs.Count("does not cover its unit"), 1);
}

// ---- stage verdicts, replies filled by hand ----

class ECReadStageTest : public testutil::ECSimClusterTest {
 protected:
  ECBackend* Backend(uint64_t chunk_id) {
    CDMAPInterface* map = engine_->cdmap();
    const uint32_t pg = map->GetPGIdByChunkId(chunk_id);
    std::vector<ProtectLevel>* levels = nullptr;
    const uint32_t count = map->GetProtectInfoByPGId(pg, &levels);
    return dynamic_cast<ECBackend*>(pool(kVan)->GetPGBackend(pg, levels, count));
  }
  int Reads() const {
    int n = 0;
    for (const auto& server : servers_) {
      for (const sim::ChunkServerSim::Request& r : server->requests()) n += r.request.type() == ::store::READ;
    }
    return n;
  }
  // A read of the chunk whose completions are counted.
  std::unique_ptr<AioReadChunkContext> Read(uint32_t offset, uint32_t length) {
    auto ctx = std::make_unique<AioReadChunkContext>(ReadOf(offset, length));
    ctx->chunk_id = chunk_;
    ctx->callback = [this](AioReadChunkContext*) { ++calls_; };
    return ctx;
  }

  const uint64_t chunk_ = ChunkOf(kVan, 4);
  int calls_ = 0;
};

TEST_F(ECReadStageTest, AllShardsReadCompletesAtTheFourthGoodReplyAndIsReleasedAfterTheSixth) {
  const LayoutModel model = ModelOf(kW);
  auto ctx = Read(0, kW);
  ChunkGroupIORequest* group = Backend(chunk_)->GenerateAllShardsReadRequest(ctx.get(), {0, 1, 2, 3, 4, 5});
  AnswerAll(group, model, false);  // filled as RPC workers do; the pool counts them as they come
  // Shard 3's reply is still being written by its worker: not counted, so not looked at.
  Fill(group->GetSingleChunkIORequest(3), std::string(kU, 'x'), "", 0, 0, false);
  common::testutil::LogCapture logs;
  // Shards 0, 1, 2 and 4 answer first: shard 3 is rebuilt.
  for (uint32_t i : {0, 1, 4}) pool(kVan)->HandleReadChunkResponse(0, group->GetSingleChunkIORequest(i), ctx.get());
  EXPECT_EQ(calls_, 0);
  pool(kVan)->HandleReadChunkResponse(0, group->GetSingleChunkIORequest(2), ctx.get());
  ASSERT_EQ(calls_, 1);
  EXPECT_EQ(ctx->ret, 0);
  EXPECT_TRUE(ctx->data.to_string() == ChunkBytes(0, kW));
  EXPECT_EQ(logs.Count("try to decode early success"), 1);
  // The caller may drop its context once completed: the later replies never look at it.
  AioReadChunkContext* gone = ctx.get();
  ctx.reset();
  pool(kVan)->HandleReadChunkResponse(0, group->GetSingleChunkIORequest(3), gone);
  EXPECT_EQ(logs.Count("is finished"), 0);
  pool(kVan)->HandleReadChunkResponse(0, group->GetSingleChunkIORequest(5), gone);
  EXPECT_EQ(logs.Count("is finished"), 1);
  EXPECT_EQ(calls_, 1);
  EXPECT_EQ(Reads(), 0);
}

TEST_F(ECReadStageTest, EveryShardNotExistingEndsAStageOfKShardsWithTheLastCode) {
  for (int last : {-12102, -12117}) {
    SCOPED_TRACE(last);
    calls_ = 0;
    auto ctx = Read(0, kW);
    ChunkGroupIORequest* group = Backend(chunk_)->GenerateChunkIORequest(ctx.get());
    ASSERT_EQ(group->read_stage_, kReadStageFullStripe);
    for (uint32_t i = 0; i < kK; ++i) {
      SingleChunkIORequest* r = group->GetSingleChunkIORequest(i);
      r->responded = 1;
      pool(kVan)->HandleReadChunkResponse(i + 1 == kK ? last : -12102, r, ctx.get());
    }
    EXPECT_EQ(calls_, 1);
    EXPECT_EQ(ctx->ret, last);
  }
  EXPECT_EQ(Reads(), 0);  // no retry
}

TEST_F(ECReadStageTest, AStageOfFewerThanKShardsNeverSaysNotExist) {
  auto ctx = Read(0, 100);
  ChunkGroupIORequest* group = Backend(chunk_)->GenerateChunkIORequest(ctx.get());
  ASSERT_EQ(group->TotalCount(), 1u);
  common::testutil::LogCapture logs;
  group->GetSingleChunkIORequest(0)->responded = 1;
  pool(kVan)->HandleReadChunkResponse(-12102, group->GetSingleChunkIORequest(0), ctx.get());
  EXPECT_EQ(calls_, 0);
  EXPECT_EQ(logs.Count("retry read EC, chunk_id="), 1);
  // The retry reads every shard, none of which holds the chunk: now it does not exist.
  ASSERT_TRUE(Pump(engine_.get(), [&] { return calls_ > 0; }));
  EXPECT_EQ(ctx->ret, -12102);
  EXPECT_EQ(Reads(), 6);
  Drain();
}

TEST_F(ECReadStageTest, AFailedAllShardsStageEndsWithTheLastFailure) {
  auto ctx = Read(0, kW);
  ChunkGroupIORequest* group = Backend(chunk_)->GenerateAllShardsReadRequest(ctx.get(), {0, 1, 2, 3, 4, 5});
  AnswerAll(group, ModelOf(kW), false);
  const std::vector<int> results = {-12104, 0, -12139, 0, 0, -12103};
  for (uint32_t i = 0; i < 6; ++i) {
    pool(kVan)->HandleReadChunkResponse(results[i], group->GetSingleChunkIORequest(i), ctx.get());
  }
  EXPECT_EQ(calls_, 1);
  EXPECT_EQ(ctx->ret, -12103);
  EXPECT_TRUE(ctx->data.empty());
  EXPECT_EQ(Reads(), 0);
  EXPECT_EQ(pool(kVan)->RetryReadEC(ctx.get(), kReadStageFullStripe), -12305);
}

// ---- against six simulated chunk servers ----

class ECReadTest : public testutil::ECSimClusterTest {
 protected:
  // The process options of an engine whose reads go over the network layer, while it lives.
  class NetworkLayerOptions {
   public:
    NetworkLayerOptions() : saved_(*ChunkClientOptions::GetInstance()) {
      ChunkClientOptions* global = ChunkClientOptions::GetInstance();
      global->use_brpc = false;
      global->conn_type = "DEDICATED";
      global->channel_transport_type = "kernel-tcp";
    }
    ~NetworkLayerOptions() { *ChunkClientOptions::GetInstance() = saved_; }

   private:
    const ChunkClientOptions saved_;
  };

  // Dropped calls end at their time-out, so it must be far above what a healthy shard's answer takes on a
  // loaded machine (a sanitizer build beside the whole suite, a stall of the VM): at 500 ms healthy shards
  // timed out there. The tests keep their reads in flight together, so a silent shard costs one time-out.
  void AdjustOptions(ChunkClientOptions* options) override { options->cs_rpc_timeout_ms = 2000; }

  // A teardown test's start: the drain waits on the returned clock, the sync points run from a clean
  // slate, and the call time-outs lie far beyond the drain's bound, so that only the drain's own bound
  // ends a wait. The test clears the sync points and the drain clock at its end.
  std::shared_ptr<common::FakeClock> DrainOnAFakeClock() {
    auto clock = std::make_shared<common::FakeClock>();
    ChunkClientImpl::SetDrainClockForTest(clock);
    common::SyncPoint* sp = common::SyncPoint::Get();
    sp->ClearAll();
    sp->EnableProcessing();
    options_.cm_rpc_timeout_ms = 600000;
    options_.cs_rpc_timeout_ms = 600000;
    return clock;
  }

  struct Written {
    uint32_t pool_id;
    uint64_t id;
    uint64_t length;
    bool meta;
  };

  // A chunk of random appends (whole units when it carries meta) reaching about `target` bytes.
  Written Write(uint32_t pool_id, uint64_t index, bool meta, uint64_t target, std::mt19937* random) {
    Written w{pool_id, Open(pool_id, index), 0, meta};
    std::uniform_int_distribution<uint32_t> sizes(1, 2 * kW);
    std::uniform_int_distribution<uint32_t> units(1, 8);
    while (w.length < target) {
      const uint32_t size = meta ? units(*random) * kU : sizes(*random);
      EXPECT_EQ(Append(pool_id, w.id, w.length, size, nullptr, meta), 0);
      w.length += size;
    }
    return w;
  }

  struct Outcome {
    std::unique_ptr<AioReadChunkContext> read;
    std::unique_ptr<SparseRead> sparse;
    int calls = 0;
  };

  // `reads` random plain reads and as many sparse reads of each chunk, all of them in flight at once (so
  // that a silent shard costs one time-out for all); each is checked against its chunk's bytes and meta.
  void ReadAndCheck(const std::vector<Written>& chunks, int reads, std::mt19937* random,
                    const std::string& scenario) {
    std::vector<std::pair<const Written*, std::unique_ptr<Outcome>>> outcomes;
    for (const Written& w : chunks) Issue(w, reads, random, &outcomes);
    ASSERT_TRUE(Pump(engine_.get(), [&] {
      for (const auto& o : outcomes) {
        if (o.second->calls < 2) return false;
      }
      return true;
    })) << scenario;
    for (const auto& [chunk, o] : outcomes) {
      const Written& w = *chunk;
      const std::string name = scenario + (w.pool_id == kVan ? " vandermonde" : " cauchy") + (w.meta ? " meta" : "");
      const AioReadChunkContext& r = *o->read;
      EXPECT_EQ(o->calls, 2) << name;
      ASSERT_EQ(r.ret, 0) << name << " read " << r.offset << "+" << r.length;
      ASSERT_TRUE(r.data.to_string() == ChunkBytes(r.offset, r.length))
          << name << " read " << r.offset << "+" << r.length << " got " << r.data.size();
      const bool meta_asked = w.meta && r.offset % kU == 0 && r.length % kU == 0;
      ASSERT_TRUE(r.meta.to_string() == (meta_asked ? MetaBytes(r.offset >> 6, r.length >> 6) : ""))
          << name << " meta of " << r.offset << "+" << r.length << " got " << r.meta.size();
      std::string segments;
      for (const SparseReadSegment& s : o->sparse->segments) {
        segments += " " + std::to_string(s.offset) + "+" + std::to_string(s.length);
      }
      ASSERT_EQ(o->sparse->ctx.ret, 0) << name << " chunk of " << w.length << " sparse read" << segments;
      for (const SparseReadSegment& s : o->sparse->segments) {
        ASSERT_TRUE(s.data.to_string() == ChunkBytes(s.offset, s.length))
            << name << " segment " << s.offset << "+" << s.length << " got " << s.data.size();
        ASSERT_TRUE(s.meta.to_string() == (w.meta ? MetaBytes(s.offset >> 6, s.length >> 6) : ""))
            << name << " segment meta " << s.offset << "+" << s.length;
      }
    }
    Drain();
  }

  void Issue(const Written& w, int reads, std::mt19937* random,
             std::vector<std::pair<const Written*, std::unique_ptr<Outcome>>>* outcomes) {
    std::uniform_int_distribution<uint64_t> offsets(0, w.length - 1);
    auto aligned = [&](uint64_t x) { return x - x % kU; };
    for (int i = 0; i < reads; ++i) {
      auto outcome = std::make_unique<Outcome>();
      uint64_t offset = offsets(*random);
      uint64_t length = 1 + (*random)() % std::min<uint64_t>(w.length - offset, 3 * kW);
      if (w.meta && i % 2 == 0) {  // blocks of 4 KiB: with meta
        offset = aligned(offset);
        length = std::max<uint64_t>(kU, aligned(std::min(length, w.length - offset)));
      }
      outcome->read = std::make_unique<AioReadChunkContext>(ReadOf(static_cast<uint32_t>(offset),
                                                                    static_cast<uint32_t>(length)));
      outcome->read->chunk_id = w.id;
      Outcome* o = outcome.get();
      outcome->read->callback = [o](AioReadChunkContext*) { ++o->calls; };
      EXPECT_EQ(pool(w.pool_id)->AioReadChunk(outcome->read.get()), 0);

      std::vector<std::pair<uint32_t, uint32_t>> segments;
      uint64_t at = offsets(*random) / 2;
      const int count = 1 + static_cast<int>((*random)() % 4);
      for (int s = 0; s < count && at < w.length; ++s) {
        const uint64_t len = 1 + (*random)() % std::min<uint64_t>(w.length - at, kW + 100);
        segments.emplace_back(static_cast<uint32_t>(at), static_cast<uint32_t>(len));
        at += len + (*random)() % (2 * kW);
      }
      outcome->sparse = std::make_unique<SparseRead>(segments, w.id);
      outcome->sparse->ctx.callback = [o](AioSparseReadChunkContext*) { ++o->calls; };
      EXPECT_EQ(pool(w.pool_id)->AioSparseReadChunk(&outcome->sparse->ctx), 0);
      outcomes->emplace_back(&w, std::move(outcome));
    }
  }

  void TearDownHeldSparseReads(bool cancel_ends_nothing);

  void Fail(int server, const std::string& how) {
    if (how == "error") {
      Knob(server, "answer=*:12104");
    } else if (how == "drop") {
      Knob(server, "drop=*");
    } else if (how == "delay") {
      Knob(server, "delay=*:20");
    } else if (how == "short") {
      Knob(server, "short=read");
      Knob(server, "short=sparse_read");
    }
  }
  void Heal() {
    for (int i = 0; i < 6; ++i) Knob(i, "clear");
  }
};

TEST_F(ECReadTest, ReadsAndSparseReadsEqualWhatWasAppendedWithShardsFailing) {
  std::mt19937 random(46);
  uint64_t index = 4;
  std::vector<Written> chunks;
  for (uint32_t pool_id : {kVan, kCauchy}) {
    for (bool meta : {false, true}) {
      chunks.push_back(Write(pool_id, index, meta, 6 * kW + 5000, &random));
      index += 4;
    }
  }
  struct Scenario {
    std::vector<std::string> faults;  // one per failing shard
  };
  for (const Scenario& s : std::vector<Scenario>{{{}},
                                                 {{"error"}},
                                                 {{"drop"}},
                                                 {{"delay"}},
                                                 {{"short"}},
                                                 {{"error", "error"}},
                                                 {{"drop", "error"}},
                                                 {{"delay", "drop"}}}) {
    for (int round = 0; round < 2; ++round) {  // two placements of the faults among the shards
      std::vector<int> shards = {0, 1, 2, 3, 4, 5};
      std::shuffle(shards.begin(), shards.end(), random);
      std::string name;
      for (size_t i = 0; i < s.faults.size(); ++i) {
        Fail(shards[i], s.faults[i]);
        name += " " + s.faults[i] + "@" + std::to_string(shards[i]);
      }
      ReadAndCheck(chunks, 8, &random, name.empty() ? "healthy" : name);
      Heal();
    }
  }
}

TEST_F(ECReadTest, MoreFailuresThanParityFailTheReadNeverShortenIt) {
  std::mt19937 random(7);
  const Written w = Write(kVan, 4, false, 4 * kW, &random);
  struct Case {
    std::vector<std::pair<int, std::string>> faults;
    int expected;
  };
  for (const Case& c : std::vector<Case>{{{{0, "error"}, {2, "error"}, {5, "error"}}, -12104},
                                         {{{1, "error"}, {4, "error"}, {2, "short"}}, -12301},
                                         {{{4, "error"}, {5, "error"}, {0, "short"}}, -12301},
                                         {{{0, "drop"}, {1, "error"}, {3, "short"}}, -12301}}) {
    for (const auto& [server, how] : c.faults) Fail(server, how);
    // Every read in flight at once: a silent shard costs one time-out.
    const std::vector<uint32_t> offsets = {0u, kW, 2 * kW + 100};
    std::vector<std::unique_ptr<AioReadChunkContext>> reads;
    std::vector<std::unique_ptr<SparseRead>> sparses;
    int calls = 0;
    for (uint32_t offset : offsets) {
      reads.push_back(std::make_unique<AioReadChunkContext>(ReadOf(offset, kW + 5000)));
      reads.back()->chunk_id = w.id;
      reads.back()->callback = [&](AioReadChunkContext*) { ++calls; };
      ASSERT_EQ(pool(kVan)->AioReadChunk(reads.back().get()), 0);
      sparses.push_back(std::make_unique<SparseRead>(std::vector<std::pair<uint32_t, uint32_t>>{{offset, 100},
                                                                                                {offset + kW, 5000}},
                                                     w.id));
      sparses.back()->ctx.callback = [&](AioSparseReadChunkContext*) { ++calls; };
      ASSERT_EQ(pool(kVan)->AioSparseReadChunk(&sparses.back()->ctx), 0);
    }
    ASSERT_TRUE(Pump(engine_.get(), [&] { return calls == static_cast<int>(2 * offsets.size()); }));
    for (size_t i = 0; i < offsets.size(); ++i) {
      EXPECT_EQ(reads[i]->ret, c.expected) << offsets[i];
      EXPECT_TRUE(reads[i]->data.empty());
      EXPECT_EQ(sparses[i]->ctx.ret, c.expected) << offsets[i];
    }
    Drain();
    Heal();
  }
}

TEST_F(ECReadTest, AStageTwoDecodeThatMeetsAShortDataReplyGoesOnToAllShards) {
  std::mt19937 random(3);
  const Written w = Write(kCauchy, 4, false, 3 * kW, &random);
  ChunkClientOptions* options = ChunkClientOptions::GetInstance();
  const std::vector<uint32_t> saved = options->mock_down_shards;
  options->mock_down_shards = {1};  // stage 2 reads 0, 2, 3 and 4 and decodes shard 1
  Fail(0, "short");
  common::testutil::LogCapture logs;
  AioReadChunkContext ctx = ReadOf(0, 3 * kW);
  ctx.chunk_id = w.id;
  int calls = 0;
  ctx.callback = [&](AioReadChunkContext*) { ++calls; };
  ASSERT_EQ(pool(kCauchy)->AioReadChunk(&ctx), 0);
  ASSERT_TRUE(Pump(engine_.get(), [&] { return calls > 0; }));
  options->mock_down_shards = saved;
  EXPECT_EQ(ctx.ret, 0);
  EXPECT_TRUE(ctx.data.to_string() == ChunkBytes(0, 3 * kW));
  EXPECT_GE(logs.Count("DecodeInEC unexpectly stoped"), 1);
  EXPECT_EQ(logs.Count("retry read EC, chunk_id="), 1);
  Drain();
}

TEST_F(ECReadTest, StripesThatCannotBeRebuiltFailTheReadAtAllShards) {
  std::mt19937 random(4);
  const Written w = Write(kVan, 4, false, 2 * kW, &random);
  ChunkClientOptions* options = ChunkClientOptions::GetInstance();
  const std::vector<uint32_t> saved = options->mock_down_shards;
  options->mock_down_shards = {2};  // every stage decodes shard 2
  ECBackend::FailWorkspaceAllocForTest(1000);  // and no assembly gets a decode workspace
  AioReadChunkContext ctx = ReadOf(0, 2 * kW);
  ctx.chunk_id = w.id;
  int calls = 0;
  ctx.callback = [&](AioReadChunkContext*) { ++calls; };
  ASSERT_EQ(pool(kVan)->AioReadChunk(&ctx), 0);
  ASSERT_TRUE(Pump(engine_.get(), [&] { return calls > 0; }));
  options->mock_down_shards = saved;
  ECBackend::FailWorkspaceAllocForTest(0);
  EXPECT_EQ(ctx.ret, -12301);  // every shard answered, yet the data is short for want of a rebuild
  EXPECT_TRUE(ctx.data.empty());
  EXPECT_EQ(engine_->seg_num_, 4u);  // the open chunk's four caches only: no workspace is left counted
  Drain();
}

TEST_F(ECReadTest, ReadsPastTheChunksEndAreShortWithoutAnError) {
  std::mt19937 random(5);
  const Written w = Write(kVan, 4, false, kW + 5000, &random);
  AioReadChunkContext ctx = ReadOf(static_cast<uint32_t>(w.length - 100), 1000);
  ctx.chunk_id = w.id;
  int calls = 0;
  ctx.callback = [&](AioReadChunkContext*) { ++calls; };
  ASSERT_EQ(pool(kVan)->AioReadChunk(&ctx), 0);
  ASSERT_TRUE(Pump(engine_.get(), [&] { return calls > 0; }));
  EXPECT_EQ(ctx.ret, 0);
  EXPECT_TRUE(ctx.data.to_string() == ChunkBytes(w.length - 100, 100));
  Drain();
}

TEST_F(ECReadTest, ASparseReadOnAnRdmaEngineGoesOverRpc) {
  std::mt19937 random(9);
  const Written w = Write(kVan, 4, false, 2 * kW + 300, &random);
  engine_.reset();
  const NetworkLayerOptions options;
  {
    network::testutil::FakeNetworkProcess process;
    network::DispatcherQueue::GetDispatcherQueue()->AddDispatch(new CCIODispatcher);
    network::testutil::ScopedWorker worker;
    ChunkClientImpl rdma(options_.cm_addr_list, worker.sub_queue(), false);
    ASSERT_EQ(rdma.Init(&options_), 0);
    ASSERT_TRUE(testutil::WaitForMaps(&rdma, {kVan}));
    ASSERT_FALSE(rdma.GetPool(kVan)->UseBrpc());
    SparseRead sparse({{100, 5000}, {kW + 7, 2 * kU}, {2 * kW, 300}}, w.id);
    int calls = 0;
    sparse.ctx.callback = [&](AioSparseReadChunkContext*) { ++calls; };
    ASSERT_EQ(rdma.GetPool(kVan)->AioSparseReadChunk(&sparse.ctx), 0);
    ASSERT_TRUE(Pump(&rdma, [&] { return calls > 0; }));
    EXPECT_EQ(sparse.ctx.ret, 0);
    for (const SparseReadSegment& s : sparse.segments) {
      EXPECT_TRUE(s.data.to_string() == ChunkBytes(s.offset, s.length)) << s.offset;
    }
    int rpc_sparse = 0;
    for (const auto& server : servers_) {
      for (const sim::ChunkServerSim::Request& r : server->requests()) {
        rpc_sparse += r.request.type() == ::store::SPARSE_READ && !r.rdma;
      }
    }
    EXPECT_EQ(rpc_sparse, static_cast<int>(kK));

    // A plain read of the same engine goes over the network layer, and its replies are judged against
    // what was asked although that path records the lengths the replies announce.
    for (const auto& server : servers_) process.transport()->SetPeer(server->name(), server->RdmaPeer());
    Knob(1, "short=read");
    common::testutil::LogCapture logs;
    AioReadChunkContext ctx = ReadOf(kW + 100, 2 * kU);
    ctx.chunk_id = w.id;
    ctx.callback = [&](AioReadChunkContext*) { ++calls; };
    ASSERT_EQ(rdma.GetPool(kVan)->AioReadChunk(&ctx), 0);
    ASSERT_TRUE(Pump(&rdma, [&] { return calls > 1; }));
    EXPECT_EQ(ctx.ret, 0);
    EXPECT_TRUE(ctx.data.to_string() == ChunkBytes(kW + 100, 2 * kU));
    int rdma_reads = 0;
    for (const auto& server : servers_) {
      for (const sim::ChunkServerSim::Request& r : server->requests()) {
        rdma_reads += r.request.type() == ::store::READ && r.rdma;
      }
    }
    EXPECT_EQ(rdma_reads, 3 + 6);  // shards 0 to 2, then every shard after shard 1's short reply
    // Both stages' groups are released once their last replies are in.
    EXPECT_TRUE(Pump(&rdma, [&] { return logs.Count("is finished") == 2; }));
    EXPECT_TRUE(Pump(&rdma, [&] { return rdma.call_gate()->inflight() == 0; }));
  }
}

// An engine destroyed while a read over the network layer waits for silent chunk servers: the read's
// callback still runs, once, with a failure.
TEST_F(ECReadTest, AReadInFlightOverTheNetworkLayerCompletesOnceWhenTheEngineGoes) {
  std::mt19937 random(11);
  const Written w = Write(kVan, 5, false, kW, &random);
  engine_.reset();
  const NetworkLayerOptions options;
  int calls = 0;
  AioReadChunkContext ctx = ReadOf(0, kU);
  {
    network::testutil::FakeNetworkProcess process;
    network::DispatcherQueue::GetDispatcherQueue()->AddDispatch(new CCIODispatcher);
    network::testutil::ScopedWorker worker;
    for (const auto& server : servers_) process.transport()->SetPeer(server->name(), server->RdmaPeer());
    for (size_t i = 0; i < servers_.size(); ++i) Knob(static_cast<int>(i), "rdma=silent");
    {
      ChunkClientImpl rdma(options_.cm_addr_list, worker.sub_queue(), false);
      ASSERT_EQ(rdma.Init(&options_), 0);
      ASSERT_TRUE(testutil::WaitForMaps(&rdma, {kVan}));
      ASSERT_FALSE(rdma.GetPool(kVan)->UseBrpc());
      ctx.chunk_id = w.id;
      ctx.callback = [&](AioReadChunkContext*) { ++calls; };
      ASSERT_EQ(rdma.GetPool(kVan)->AioReadChunk(&ctx), 0);
      ASSERT_TRUE(Pump(&rdma, [&] {
        int rdma_reads = 0;
        for (const auto& server : servers_) {
          for (const sim::ChunkServerSim::Request& r : server->requests()) rdma_reads += r.rdma;
        }
        return rdma_reads > 0;
      }));
      EXPECT_EQ(calls, 0);
    }
    EXPECT_EQ(calls, 1);
    EXPECT_NE(ctx.ret, 0);
  }
}

// A teardown while a read waits on silent chunk servers over the network layer, a sparse read over RPC
// is on its way back and the chunk master holds a listing and an allocation unanswered: the drain
// waits its bound (driven on a fake clock), then fails the master's calls with -12308 and cancels the
// sparse read unless its answer came first; every callback runs once, the destructor returns while
// the master still holds both calls, and their late answers touch nothing.
TEST_F(ECReadTest, TeardownCompletesEveryCallOnceAndLeavesAStalledMasterBehind) {
  if (!common::SyncPoint::Compiled()) GTEST_SKIP() << "needs sync points";
  std::mt19937 random(13);
  const Written w = Write(kVan, 6, false, 2 * kW + 300, &random);
  engine_.reset();
  const std::shared_ptr<common::FakeClock> clock = DrainOnAFakeClock();
  common::SyncPoint* sp = common::SyncPoint::Get();
  const NetworkLayerOptions options;
  AioReadChunkContext read = ReadOf(0, kU);
  SparseRead sparse({{100, 5000}}, w.id);
  AioListPoolsInfoContext list;
  AioAllocChunkContext alloc;
  std::atomic<int> read_calls{0}, sparse_calls{0}, list_calls{0}, alloc_calls{0};
  std::weak_ptr<CallGate> gate;
  {
    network::testutil::FakeNetworkProcess process;
    network::DispatcherQueue::GetDispatcherQueue()->AddDispatch(new CCIODispatcher);
    network::testutil::ScopedWorker worker;
    for (const auto& server : servers_) process.transport()->SetPeer(server->name(), server->RdmaPeer());
    for (size_t i = 0; i < servers_.size(); ++i) {
      Knob(static_cast<int>(i), "rdma=silent");
      Knob(static_cast<int>(i), "delay=sparse_read:1000");
    }
    auto rdma = std::make_unique<ChunkClientImpl>(options_.cm_addr_list, worker.sub_queue(), false);
    ASSERT_EQ(rdma->Init(&options_), 0);
    ASSERT_TRUE(testutil::WaitForMaps(rdma.get(), {kVan}));
    ASSERT_FALSE(rdma->GetPool(kVan)->UseBrpc());
    gate = rdma->call_gate();
    ASSERT_TRUE(master_->SetKnob("silent=DealPoolListRequest").Ok());
    ASSERT_TRUE(master_->SetKnob("silent=DealChunkAllocRequest").Ok());
    read.chunk_id = w.id;
    read.callback = [&](AioReadChunkContext*) { ++read_calls; };
    sparse.ctx.callback = [&](AioSparseReadChunkContext*) { ++sparse_calls; };
    list.callback = [&](AioListPoolsInfoContext*) { ++list_calls; };
    alloc.pool_id = kVan;
    alloc.count = 1;
    alloc.callback = [&](AioAllocChunkContext*) { ++alloc_calls; };
    ASSERT_EQ(rdma->GetPool(kVan)->AioReadChunk(&read), 0);
    ASSERT_EQ(rdma->GetPool(kVan)->AioSparseReadChunk(&sparse.ctx), 0);
    ASSERT_EQ(rdma->AioListPoolsInfo(&list), 0);
    ASSERT_EQ(rdma->AioAllocChunk(&alloc), 0);
    ASSERT_TRUE(Pump(rdma.get(), [&] {
      int rdma_reads = 0;
      for (const auto& server : servers_) {
        for (const sim::ChunkServerSim::Request& r : server->requests()) rdma_reads += r.rdma;
      }
      return rdma_reads > 0 && master_->held_calls() == 2;
    }));
    EXPECT_EQ(read_calls + list_calls + alloc_calls, 0);
    // The drain's bound passes on the fake clock once the drain has begun.
    std::thread mover([&] {
      EXPECT_TRUE(sp->WaitForCount("ChunkClientImpl::Drain:Start", 1));
      clock->Advance(std::chrono::milliseconds(ChunkClientImpl::kDrainWaitMs + 1));
    });
    rdma.reset();
    mover.join();
    EXPECT_EQ(sp->Count("ChunkClientImpl::Drain:Abandoned"), 1);
    EXPECT_EQ(master_->held_calls(), 2u);  // the destructor did not wait for the master
    EXPECT_EQ(read_calls.load(), 1);
    EXPECT_NE(read.ret, 0);
    EXPECT_EQ(sparse_calls.load(), 1);
    if (sparse.ctx.ret == 0) {
      EXPECT_TRUE(sparse.segments[0].data.to_string() == ChunkBytes(100, 5000));
    } else {
      EXPECT_EQ(sparse.ctx.ret, -12308);  // cancelled
    }
    EXPECT_EQ(list_calls.load(), 1);
    EXPECT_EQ(list.ret, -12308);
    EXPECT_EQ(alloc_calls.load(), 1);
    EXPECT_NE(alloc.ret, 0);
    EXPECT_TRUE(alloc.chunk_ids.empty());
  }
  // The master answers at last: the answers find their calls abandoned and free their replies.
  master_->ReleaseHeld();
  EXPECT_TRUE(common::testutil::Eventually([&] { return gate.expired(); }));
  EXPECT_EQ(list_calls.load(), 1);
  EXPECT_EQ(alloc_calls.load(), 1);
  ASSERT_TRUE(master_->SetKnob("silent=").Ok());
  sp->DisableProcessing();
  sp->ClearAll();
  ChunkClientImpl::SetDrainClockForTest(nullptr);
}

// A teardown while two sparse reads over RPC wait on chunk servers that hold every call unanswered, with call
// time-outs far beyond the drain's bound; the drain runs on a fake clock. Past its wait the drain cancels the
// chunk-server calls; with `cancel_ends_nothing` the cancellation is left out, and past the drain's deadline
// the calls still in flight are failed through their callbacks instead. Either way the destructor returns
// while the servers still hold the calls, each read's callback has run once with -12308, and the answers that
// come later touch nothing.
void ECReadTest::TearDownHeldSparseReads(bool cancel_ends_nothing) {
  if (!common::SyncPoint::Compiled()) GTEST_SKIP() << "needs sync points";
  std::mt19937 random(17);
  const Written w = Write(kVan, 6, false, 2 * kW + 300, &random);
  engine_.reset();
  const std::shared_ptr<common::FakeClock> clock = DrainOnAFakeClock();
  common::SyncPoint* sp = common::SyncPoint::Get();
  if (cancel_ends_nothing) {
    sp->SetCallback("ChunkClientImpl::Drain:Cancel", [](void* arg) { *static_cast<bool*>(arg) = false; });
  }
  const NetworkLayerOptions options;
  SparseRead first({{100, 5000}}, w.id);
  SparseRead second({{kW, 700}}, w.id);
  std::atomic<int> first_calls{0}, second_calls{0};
  std::weak_ptr<CallGate> gate;
  {
    network::testutil::FakeNetworkProcess process;
    network::DispatcherQueue::GetDispatcherQueue()->AddDispatch(new CCIODispatcher);
    network::testutil::ScopedWorker worker;
    for (const auto& server : servers_) process.transport()->SetPeer(server->name(), server->RdmaPeer());
    for (size_t i = 0; i < servers_.size(); ++i) Knob(static_cast<int>(i), "silent=DealChunkIORequest");
    auto engine = std::make_unique<ChunkClientImpl>(options_.cm_addr_list, worker.sub_queue(), false);
    ASSERT_EQ(engine->Init(&options_), 0);
    ASSERT_TRUE(testutil::WaitForMaps(engine.get(), {kVan}));
    gate = engine->call_gate();
    first.ctx.callback = [&](AioSparseReadChunkContext*) { ++first_calls; };
    second.ctx.callback = [&](AioSparseReadChunkContext*) { ++second_calls; };
    ASSERT_EQ(engine->GetPool(kVan)->AioSparseReadChunk(&first.ctx), 0);
    ASSERT_EQ(engine->GetPool(kVan)->AioSparseReadChunk(&second.ctx), 0);
    auto held = [&] {
      size_t n = 0;
      for (const auto& server : servers_) n += server->held_calls();
      return n;
    };
    ASSERT_TRUE(Pump(engine.get(), [&] { return held() >= 2; }));
    EXPECT_EQ(first_calls + second_calls, 0);
    // The drain's deadline: twice the longest call time-out and a second.
    const uint64_t deadline_ms =
        2 * static_cast<uint64_t>(std::max(options_.cm_rpc_timeout_ms, options_.cs_rpc_timeout_ms)) + 1000;
    std::thread mover([&] {
      EXPECT_TRUE(sp->WaitForCount("ChunkClientImpl::Drain:Start", 1));
      clock->Advance(std::chrono::milliseconds(ChunkClientImpl::kDrainWaitMs + 1));
      if (!cancel_ends_nothing) return;
      EXPECT_TRUE(sp->WaitForCount("ChunkClientImpl::Drain:Abandoned", 1));
      clock->Advance(std::chrono::milliseconds(deadline_ms));
    });
    engine.reset();
    mover.join();
    EXPECT_EQ(sp->Count("ChunkClientImpl::Drain:Cancelled") >= 1, !cancel_ends_nothing);
    EXPECT_EQ(sp->Count("ChunkClientImpl::Drain:GivenUp") >= 1, cancel_ends_nothing);
    EXPECT_GE(held(), 2u);  // the destructor did not wait for the chunk servers
    EXPECT_EQ(first_calls.load(), 1);
    EXPECT_EQ(first.ctx.ret, -12308);
    EXPECT_EQ(second_calls.load(), 1);
    EXPECT_EQ(second.ctx.ret, -12308);
  }
  // The servers answer at last (also the retries that reached them after the teardown): the calls that
  // were cancelled or given up drop the answers.
  for (size_t i = 0; i < servers_.size(); ++i) Knob(static_cast<int>(i), "silent=");
  for (const auto& server : servers_) server->ReleaseHeld();
  EXPECT_TRUE(common::testutil::Eventually([&] { return gate.expired(); }));
  EXPECT_EQ(first_calls.load(), 1);
  EXPECT_EQ(second_calls.load(), 1);
  sp->DisableProcessing();
  sp->ClearAll();
  ChunkClientImpl::SetDrainClockForTest(nullptr);
}

TEST_F(ECReadTest, TeardownCancelsChunkServerCallsThatNeverAnswer) { TearDownHeldSparseReads(false); }

TEST_F(ECReadTest, TeardownFailsCallsThatOutliveTheirCancellationThroughTheirCallbacks) {
  TearDownHeldSparseReads(true);
}

}  // namespace
}  // namespace cc
}  // namespace store
}  // namespace tarn
}  // namespace quarn
