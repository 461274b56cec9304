// The erasure-coded backend on its own (k = 4, m = 2, stripe unit 4096): shard choice, stripe bounds,
// mock-down, and the append plan shard by shard against the layout it must produce, with parity
// checked against ISA-L itself; then erasure-coded appends through a pool against six simulated chunk
// servers, each shard compared with an independent model of the layout.
#include "store/client/chunkclient/pgbackend.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "common/buffer/block_budget_testutil.h"
#include "common/local_timer.h"
#include "common/log/log_capture_testutil.h"
#include "store/client/chunkclient/chunk.h"
#include "store/client/chunkclient/chunkclient_testutil.h"
#include "store/client/chunkclient/chunkclientimpl.h"
#include "store/client/chunkclient/pool.h"
#include "store/client/chunkclient/ec_testutil.h"
#include "tests/sim/chunk_server_sim.h"

namespace quarn {
namespace tarn {
namespace store {
namespace cc {
namespace {

using testutil::ChunkBytes;
// Checks the erasure-coded backend in two layers. The first group of tests hands a chunk with a
// prepared stripe cache and an append context to the planner and inspects the resulting request
// group without sending it, including offsets, lengths, extents, parity and block sharing. The
// second group appends through a pool to six simulated servers and compares stored shards, caches,
// write counts and return codes. Expected bytes come from position-based patterns and from ISA-L,
// not from the backend. Some tests change process-wide state, such as the options singleton or the
// armed allocation failure, and have to use it up or put it back.
constexpr uint32_t kK = testutil::kEcK;
constexpr uint32_t kM = testutil::kEcM;
constexpr uint32_t kU = testutil::kEcU;
constexpr uint32_t kW = testutil::kEcW;

using testutil::IsaParity;
using TestBackend = testutil::TestECBackend;

// An open chunk at length L whose data cache holds the bytes of its unfull stripe.
class TestChunk : public ECChunk {
 public:
  explicit TestChunk(uint64_t length, bool meta = false) : ECChunk((kK + kM) * kU) {
    Init(nullptr, 1, 64u << 20);
    EXPECT_TRUE(AllocCache());
    writed_length_ = length;
    // The cache holds just the open stripe: at length 54152 three stripes (49152 bytes) are
    // complete and 5000 bytes are cached.
    const uint64_t cached = length % kW;
    ChunkBytes(length - cached, cached).copy(GetDataCache()->data(), cached);
    GetDataCache()->set_length(cached);
    if (meta) {
      // Meta in the planner tests is also drawn from ChunkBytes, indexed by meta position.
      // MakePlan and the checks on it must use the same source.
      ChunkBytes((length - cached) >> 6, cached >> 6).copy(GetMetaCache()->data(), cached >> 6);
      GetMetaCache()->set_length(cached >> 6);
    }
  }
};

// Members are destroyed in reverse order, so the group goes before the context and the chunk it
// was planned from.
struct Plan {
  std::unique_ptr<TestChunk> chunk;
  AioAppendChunkContext ctx;
  std::unique_ptr<ChunkGroupIORequest> group;
};

// The plan lives on the heap so that the addresses of its context and chunk stay the same when it
// is returned. A failed plan shows as a null group, which callers have to check before using it.
std::unique_ptr<Plan> MakePlan(ECBackend* backend, uint64_t length, uint32_t size, bool meta = false) {
  auto plan = std::make_unique<Plan>();
  plan->chunk = std::make_unique<TestChunk>(length, meta);
  plan->ctx.chunk_id = 1;
  EXPECT_EQ(plan->ctx.data.append(ChunkBytes(length, size)), 0);
  if (meta) {
    EXPECT_EQ(plan->ctx.meta.append(ChunkBytes(length >> 6, size >> 6)), 0);
  }
  plan->group.reset(backend->GenerateChunkIORequest(&plan->ctx, plan->chunk.get()));
  return plan;
}

struct Piece {
  uint32_t shard;
  uint32_t offset;
  uint32_t length;
};

// The flag returned is true when the range leaves out at least one data shard. Bytes 12288 to
// 20479 cover unit 3 of one stripe and unit 0 of the next, so shards 3 and 0 are wanted and the
// read is partial. The range of 16384 bytes from 4096 spans a stripe boundary yet touches all four
// shards, so it is not.
TEST(ECBackendTest, WantedShardsAndStripeBounds) {
  TestBackend backend(false);
  AioReadChunkContext ctx;
  struct Case {
    uint32_t offset, length;
    std::set<int> want;
    bool partial;
  };
  for (const Case& c : std::vector<Case>{{0, 4096, {0}, true},
                                          {12288, 8192, {3, 0}, true},
                                          {4096, 16384, {0, 1, 2, 3}, false},
                                          {5000, 100, {1}, true},
                                          {16383, 2, {3, 0}, true}}) {
    ctx.offset = c.offset;
    ctx.length = c.length;
    std::set<int> want;
    EXPECT_EQ(backend.GetWantToReadShards(&ctx, &want), c.partial) << c.offset;
    EXPECT_EQ(want, c.want) << c.offset;
  }
  uint32_t start = 0, end = 0, count = 0;
  // The second argument is the end of the range, not its length: 5000 rounds down to 0 and 30000
  // up to 32768, which makes two stripes.
  backend.GetReadBoundary(5000, 30000, &start, &end, &count);
  EXPECT_EQ(start, 0u);
  EXPECT_EQ(end, 32768u);
  EXPECT_EQ(count, 2u);
  // Bounds already on stripe edges stay as they are, so the end is exclusive and the count is 1.
  backend.GetReadBoundary(16384, 32768, &start, &end, &count);
  EXPECT_EQ(start, 16384u);
  EXPECT_EQ(end, 32768u);
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(backend.GetStripeWidth(), kW);
  EXPECT_EQ(backend.sinfo().meta_unit, 64u);
}

TEST(ECBackendTest, AvailableShardsAndMockDown) {
  TestBackend backend(false);
  backend.SetShard(1, false);
  std::set<int> out;
  // Shard 1 is absent, and this mode does not fall back on other shards to rebuild it: the call
  // fails and leaves the output empty.
  EXPECT_EQ(backend.GetMinAvailToReadShards({1}, false, true, &out), -12301);
  EXPECT_TRUE(out.empty());
  // With the second argument true the answer is every present shard, here five, and not just the
  // four a decode needs.
  EXPECT_EQ(backend.GetMinAvailToReadShards({1}, true, false, &out), 0);
  EXPECT_EQ(out, (std::set<int>{0, 2, 3, 4, 5}));
  out.clear();
  // Three wanted shards are present, and the first code shard fills the place of shard 1 to reach
  // k = 4.
  EXPECT_EQ(backend.GetMinAvailToReadShards({0, 1, 2, 3}, false, false, &out), 0);
  EXPECT_EQ(out, (std::set<int>{0, 2, 3, 4}));

  ChunkClientOptions* options = ChunkClientOptions::GetInstance();
  // The options are a process-wide singleton, so they are copied here and put back at the end. The
  // checks between are EXPECTs, which do not return early and skip the restore.
  const ChunkClientOptions saved = *options;
  struct Case {
    uint32_t data, code;
    std::vector<uint32_t> ids;
    bool on;
    std::set<int> down;
  };
  // Counts take shards from the front of each kind: one data and one code shard give 0 and 4. The
  // mock stays off, with nothing marked down, for 5 data shards (k is 4), 3 code shards (m is 2),
  // an id of 6 (the last is 5), or no setting at all.
  for (const Case& c : std::vector<Case>{{1, 1, {}, true, {0, 4}},
                                          {1, 1, {5}, true, {0, 4, 5}},
                                          {5, 0, {}, false, {}},
                                          {0, 3, {}, false, {}},
                                          {0, 0, {6}, false, {}},
                                          {0, 0, {}, false, {}}}) {
    options->mock_down_data_cnt = c.data;
    options->mock_down_parity_cnt = c.code;
    options->mock_down_shards = c.ids;
    std::set<int> down;
    EXPECT_EQ(backend.GetMockDownInfo(down), c.on) << c.data << " " << c.code;
    EXPECT_EQ(down, c.down) << c.data << " " << c.code;
  }
  // Mock-down shards are not read even though they are present.
  options->mock_down_data_cnt = 1;
  options->mock_down_parity_cnt = 1;
  options->mock_down_shards.clear();
  // Shard 1 is absent and 0 and 4 are mocked down, which leaves three shards. That is fewer than
  // k, but this mode still returns 0. The output set still holds 0 and 4 from the call further up,
  // so the check also requires that old entries are dropped.
  EXPECT_EQ(backend.GetMinAvailToReadShards({}, true, false, &out), 0);
  EXPECT_EQ(out, (std::set<int>{2, 3, 5}));
  *options = saved;
}

TEST(ECBackendTest, EncodeAndTimedDecodeRebuildTheStripe) {
  TestBackend backend(true);
  std::string stripe = ChunkBytes(0, (kK + kM) * kU);
  std::vector<void*> chunks(kK + kM);
  // The last two units start out as pattern bytes, and Encode overwrites them in place with
  // parity.
  for (uint32_t i = 0; i < kK + kM; ++i) chunks[i] = &stripe[i * kU];
  ASSERT_EQ(backend.Encode(&chunks, kU), 0);
  std::string rebuilt((kK + kM) * kU, '\0');
  std::vector<void*> in = chunks;
  // A null pointer marks a lost unit. Two are lost, the most that m = 2 can make good.
  in[1] = nullptr;
  in[3] = nullptr;
  std::vector<void*> out(kK + kM);
  for (uint32_t i = 0; i < kK + kM; ++i) out[i] = &rebuilt[i * kU];
  for (uint32_t i = 0; i < kK + kM; ++i) {
    // Only the survivors are copied over, so units 1 and 3 of the target start as zeros and cannot
    // pass for rebuilt data.
    if (in[i] != nullptr) rebuilt.replace(i * kU, kU, stripe, i * kU, kU);
  }
  common::IOSlice result;
  // The rebuilt bytes cannot all be had (a used-up buffer domain): -12300, and nothing of them appended.
  {
    // The budget ends with this block, so the same decode can succeed right after it.
    const common::testutil::ScopedBlockBudget budget(0);
    common::IOSlice unheld;
    EXPECT_EQ(backend.Decode({0, 1, 2, 3}, in, &out, &unheld, kU), -12300);
    EXPECT_TRUE(unheld.empty());
  }
  ASSERT_EQ(backend.Decode({0, 1, 2, 3}, in, &out, &result, kU), 0);
  EXPECT_EQ(result.to_string(), ChunkBytes(0, kW));
  EXPECT_GT(backend.decode_ns(), 0u);
  // Too few survivors: the code's error, nothing appended.
  in[0] = nullptr;
  common::IOSlice none;
  EXPECT_NE(backend.Decode({0, 1, 2, 3}, in, &out, &none, kU), 0);
  EXPECT_TRUE(none.empty());
}

TEST(ECBackendTest, AppendPlansShardByShard) {
  // The expected plan for one append. Requests for data shards come first, in the order of data,
  // followed by the two code shards, which share one offset and length. code_length counts parity
  // plus extent, extent_offset is a position in the chunk rather than in the shard, and writing is
  // the number of bytes the writing cache must hold.
  struct Case {
    uint64_t length;
    uint32_t size;
    std::vector<Piece> data;
    uint32_t code_offset, code_length, extent_offset, extent_length;
    bool batches;
    uint32_t first_batch;
    uint32_t writing;
  };
  // Take L = 54152 and D = 20000. The open stripe has 5000 bytes, so the append starts 904 bytes
  // into unit 1, at shard offset 3 * 4096 + 904 = 13192. It needs 11384 bytes to fill that stripe
  // and leaves 8616 for the next one. Shard 1 gets 3192 + 4096 = 7288 bytes, and each code shard
  // gets 4096 of parity plus the 8616-byte extent, 12712 in all, from offset 12288. Batches are
  // expected where an append completes a stripe that already holds bytes: there the parity lands
  // where the code shards keep the old extent.
  const std::vector<Case> cases = {
      {0, 1000, {{0, 0, 1000}}, 0, 1000, 0, 1000, false, 0, 1000},
      {54152, 3000, {{1, 13192, 3000}}, 12288, 3000, 54152, 3000, false, 0, 3000},
      {54152, 11384, {{1, 13192, 3192}, {2, 12288, 4096}, {3, 12288, 4096}}, 12288, 4096, 65536, 0, true, 3, 0},
      {54152, 20000, {{0, 16384, 4096}, {1, 13192, 7288}, {2, 12288, 4520}, {3, 12288, 4096}}, 12288, 12712, 65536,
       8616, true, 4, 8616},
      {0, 16384, {{0, 0, 4096}, {1, 0, 4096}, {2, 0, 4096}, {3, 0, 4096}}, 0, 4096, 16384, 0, false, 0, 0},
      {0, 40000, {{0, 0, 12288}, {1, 0, 11328}, {2, 0, 8192}, {3, 0, 8192}}, 0, 15424, 32768, 7232, false, 0, 7232},
      {16384, 100000, {{0, 4096, 26272}, {1, 4096, 24576}, {2, 4096, 24576}, {3, 4096, 24576}}, 4096, 26272, 114688,
       1696, false, 0, 1696},
      {0, 131072, {{0, 0, 32768}, {1, 0, 32768}, {2, 0, 32768}, {3, 0, 32768}}, 0, 32768, 131072, 0, false, 0, 0},
      {1000, 0, {}, 0, 0, 1000, 0, false, 0, 0},
  };
  TestBackend backend(false);
  for (const Case& c : cases) {
    SCOPED_TRACE("L=" + std::to_string(c.length) + " D=" + std::to_string(c.size));
    auto plan = MakePlan(&backend, c.length, c.size);
    ASSERT_NE(plan->group, nullptr);
    ChunkGroupIORequest* group = plan->group.get();
    // The code shards get a request even for an empty append, which has no data pieces but still
    // counts two.
    ASSERT_EQ(group->TotalCount(), c.data.size() + kM);
    EXPECT_EQ(group->op_type_, OP_APPEND);
    EXPECT_EQ(group->in_batches_, c.batches);
    EXPECT_EQ(group->data_shards_num_, c.first_batch);
    EXPECT_EQ(group->read_stage_, kReadStageNone);
    const uint32_t logical = static_cast<uint32_t>(c.length + c.size);
    for (size_t i = 0; i < c.data.size(); ++i) {
      auto* r = static_cast<ECSingleChunkIORequest*>(group->GetSingleChunkIORequest(static_cast<uint32_t>(i)));
      EXPECT_EQ(r->GetShardIndex(), c.data[i].shard) << i;
      EXPECT_EQ(r->offset, c.data[i].offset) << i;
      EXPECT_EQ(r->GetDataLength(), c.data[i].length) << i;
      EXPECT_EQ(r->data.size(), c.data[i].length) << i;
      EXPECT_EQ(r->GetReqType(), kReqTypeECData);
      EXPECT_EQ(r->GetExtentLength(), 0u);
      EXPECT_EQ(r->logical_chunk_size, logical);
      // The disk id and the generation are the ones that SetShard gives each shard.
      EXPECT_EQ(r->address.disk_id, 100u + c.data[i].shard);
      EXPECT_EQ(r->address.shard_ver, 7u);
      EXPECT_EQ(r->GetOp(), OP_APPEND);
    }
    for (uint32_t j = 0; j < kM; ++j) {
      auto* r = static_cast<ECSingleChunkIORequest*>(
          group->GetSingleChunkIORequest(static_cast<uint32_t>(c.data.size()) + j));
      EXPECT_EQ(r->GetShardIndex(), kK + j);
      EXPECT_EQ(r->offset, c.code_offset);
      EXPECT_EQ(r->GetDataLength(), c.code_length);
      EXPECT_EQ(r->GetReqType(), kReqTypeECCode);
      EXPECT_EQ(r->GetExtentChunkOffset(), c.extent_offset);
      EXPECT_EQ(r->GetExtentLength(), c.extent_length);
      // One reserved area holds everything a large code shard receives.
      if (c.code_length >= kCodeShardAreaMin) {
        EXPECT_EQ(r->data.piece_count(), 1u);
      }
    }
    // The writing cache holds only this append's bytes of the stripe left open. At 54152 + 3000
    // that is 3000, not the 8000 bytes the stripe then has.
    EXPECT_EQ(plan->chunk->GetWritingDataCache()->length(), c.writing);
    EXPECT_EQ(std::string(plan->chunk->GetWritingDataCache()->data(), c.writing),
              ChunkBytes(c.length + c.size - c.writing, c.writing));
    EXPECT_EQ(plan->chunk->GetDataCache()->length(), c.length % kW);  // the planner leaves lengths alone
  }
}

// Starting from one full stripe, 8192 bytes fill units 0 and 1 of the next. Each data shard gets
// 4096 bytes with 64 of meta, while both code shards get a copy of all 8192 bytes with 128 of
// meta, since no parity exists until the stripe is full.
TEST(ECBackendTest, AppendWithMetaCarriesWholeUnitsOfMeta) {
  TestBackend backend(false);
  auto plan = MakePlan(&backend, 16384, 8192, true);
  ASSERT_NE(plan->group, nullptr);
  ChunkGroupIORequest* group = plan->group.get();
  ASSERT_EQ(group->TotalCount(), 4u);
  for (uint32_t i = 0; i < 2; ++i) {
    SingleChunkIORequest* r = group->GetSingleChunkIORequest(i);
    EXPECT_EQ(r->GetShardIndex(), i);
    EXPECT_EQ(r->offset, 4096u);
    EXPECT_EQ(r->GetDataLength(), 4096u);
    EXPECT_EQ(r->GetMetaLength(), 64u);
    EXPECT_EQ(r->meta.to_string(), ChunkBytes((16384 + i * 4096) >> 6, 64));
  }
  for (uint32_t i = 2; i < 4; ++i) {
    auto* r = static_cast<ECSingleChunkIORequest*>(group->GetSingleChunkIORequest(i));
    EXPECT_EQ(r->offset, 4096u);
    EXPECT_EQ(r->GetDataLength(), 8192u);
    EXPECT_EQ(r->GetMetaLength(), 128u);
    EXPECT_EQ(r->GetExtentChunkOffset(), 16384u);
    EXPECT_EQ(r->GetExtentLength(), 8192u);
  }
  EXPECT_EQ(plan->chunk->GetWritingMetaCache()->length(), 128u);

  // A stripe completed with meta: the code shards' meta is the parity of the meta units.
  auto full = MakePlan(&backend, 0, kW, true);
  ASSERT_NE(full->group, nullptr);
  // Meta is encoded like data with a unit of 4096 >> 6 = 64 bytes, so a full stripe has 256 bytes
  // of meta.
  const std::vector<std::string> meta_parity = IsaParity(ChunkBytes(0, kW >> 6), false, kU >> 6);
  for (uint32_t j = 0; j < kM; ++j) {
    SingleChunkIORequest* r = full->group->GetSingleChunkIORequest(kK + j);
    EXPECT_EQ(r->meta.to_string(), meta_parity[j]) << j;
  }
}

TEST(ECBackendTest, ParityIsIsaParityUnderBothMatricesAndDataIsShared) {
  for (bool cauchy : {false, true}) {
    SCOPED_TRACE(cauchy ? "cauchy" : "vandermonde");
    TestBackend backend(cauchy);
    // Head stripe completed from the cache, one middle stripe, then a replicated tail.
    const uint64_t length = 54152;
    // The append ends at 90536: it completes the stripes at 49152 and 65536 and leaves 8616 bytes
    // from 81920 on as the tail.
    const uint32_t size = 20000 + kW;
    auto plan = MakePlan(&backend, length, size);
    ASSERT_NE(plan->group, nullptr);
    ChunkGroupIORequest* group = plan->group.get();
    const uint64_t s0 = length - length % kW;
    const std::vector<std::string> p0 = IsaParity(ChunkBytes(s0, kW), cauchy, kU);
    const std::vector<std::string> p1 = IsaParity(ChunkBytes(s0 + kW, kW), cauchy, kU);
    const uint64_t tail_start = s0 + 2 * kW;
    const std::string tail = ChunkBytes(tail_start, length + size - tail_start);
    for (uint32_t j = 0; j < kM; ++j) {
      // Code shards are the last kM requests of the group, however many data shards the append
      // touches.
      SingleChunkIORequest* r = group->GetSingleChunkIORequest(group->TotalCount() - kM + j);
      EXPECT_EQ(r->data.to_string(), p0[j] + p1[j] + tail) << j;
    }
    std::set<const void*> blocks;
    for (size_t i = 0; i < plan->ctx.data.piece_count(); ++i) blocks.insert(plan->ctx.data.piece_at(i).block);
    for (uint32_t i = 0; i < group->TotalCount() - kM; ++i) {
      SingleChunkIORequest* r = group->GetSingleChunkIORequest(i);
      for (size_t p = 0; p < r->data.piece_count(); ++p) {
        // Each piece of a data shard has to point into a block of the append itself. A copy would
        // have a block address that is not in the set.
        EXPECT_EQ(blocks.count(r->data.piece_at(p).block), 1u) << "shard " << r->GetShardIndex();
      }
    }
  }
}

// The encoder reads a data unit where it lies when the unit sits in one block of the append at a 16-byte
// boundary and copies it otherwise; parity and data shards must not depend on which. Each layout cuts the
// appended bytes into user blocks (sizes repeat to the end) starting `skew` bytes past a 64-byte boundary.
TEST(ECBackendTest, ParityAndDataDoNotDependOnTheBlockLayoutOfTheAppend) {
  struct Layout {
    const char* name;
    size_t skew;
    std::vector<size_t> blocks;
  };
  const std::vector<Layout> layouts = {
      // The middle stripes start 11384 bytes into the append: a skew of 8 puts their units at 16-byte
      // boundaries, 0 and 1 do not.
      {"one block, units aligned", 8, {1u << 20}},
      {"one block, units off by eight", 0, {1u << 20}},
      {"one block, units off by one", 1, {1u << 20}},
      {"unit-sized blocks", 8, {kU}},
      {"blocks cutting every unit", 8, {kU - 16}},
      {"blocks cutting every unit, units off by one", 1, {kU - 16}},
      {"odd blocks", 8, {1, 4095, 7, 4097, 30000}},
      {"half units", 8, {kU / 2}},
      {"stripe and a byte", 8, {kW + 1}},
  };
  const uint64_t length = 54152;  // head stripe completed from the cache
  // Then middle stripes and a replicated tail; with eight middle stripes the code shards have areas of
  // their own (at least kCodeShardAreaMin), and whole stripes that lie in one block are encoded in runs.
  for (uint32_t size : {3 * kW + 20000, 8 * kW + 20000}) {
    const std::string bytes = ChunkBytes(length, size);
    for (bool cauchy : {false, true}) {
      TestBackend backend(cauchy);
      for (const Layout& layout : layouts) {
        SCOPED_TRACE(std::string(cauchy ? "cauchy, " : "vandermonde, ") + layout.name + ", " + std::to_string(size) +
                     " bytes");
        // Blocks are kGap bytes of other data apart, so that reading a unit past its block's end shows.
        constexpr size_t kGap = 64;
        // Large enough for the worst case of one-byte blocks, each with its gap, plus the
        // alignment and skew at the front. Declared before the plan so that it outlives the
        // requests that point into it.
        std::vector<char> storage(bytes.size() * 2 + kGap * (bytes.size() + 2), '\xA5');
        // Moves up by 1 to 64 bytes to a 64-byte boundary (a full 64 if already on one), then adds
        // the skew.
        char* next = storage.data() + (64 - reinterpret_cast<uintptr_t>(storage.data()) % 64) + layout.skew;
        Plan plan;
        plan.chunk = std::make_unique<TestChunk>(length);
        plan.ctx.chunk_id = 1;
        size_t pos = 0;
        for (size_t b = 0; pos < bytes.size(); ++b) {
          const size_t n = std::min(layout.blocks[b % layout.blocks.size()], bytes.size() - pos);
          bytes.copy(next, n, pos);
          // The bytes are attached where they lie, with no release function, so that the layout
          // reaches the encoder as built here.
          plan.ctx.data.append_user_data(next, n, nullptr, nullptr);
          pos += n;
          // A gap of 64 keeps the next block at the same distance from a 16-byte boundary whenever
          // n is a multiple of 16, as with the unit, half-unit and kU - 16 layouts.
          next += n + kGap;
        }
        plan.group.reset(backend.GenerateChunkIORequest(&plan.ctx, plan.chunk.get()));
        ASSERT_NE(plan.group, nullptr);
        ChunkGroupIORequest* group = plan.group.get();
        const uint64_t s0 = length - length % kW;
        const uint64_t end = length + size;
        const uint64_t tail_start = end - end % kW;
        std::vector<std::string> want_code(kM);
        // Starts at the head stripe, whose first 5000 bytes come from the chunk's cache and not
        // from the append.
        for (uint64_t s = s0; s < tail_start; s += kW) {
          const std::vector<std::string> parity = IsaParity(ChunkBytes(s, kW), cauchy, kU);
          for (uint32_t j = 0; j < kM; ++j) want_code[j] += parity[j];
        }
        for (uint32_t j = 0; j < kM; ++j) {
          SingleChunkIORequest* r = group->GetSingleChunkIORequest(group->TotalCount() - kM + j);
          // Compared with == inside EXPECT_TRUE so that a mismatch does not print tens of
          // kilobytes of binary data.
          EXPECT_TRUE(r->data.to_string() == want_code[j] + ChunkBytes(tail_start, end - tail_start)) << j;
        }
        // Data shard i gets every unit i of the stripes from the append's first byte on, then its tail bytes.
        for (uint32_t i = 0; i < group->TotalCount() - kM; ++i) {
          SingleChunkIORequest* r = group->GetSingleChunkIORequest(i);
          const uint32_t shard = r->GetShardIndex();
          std::string want;
          for (uint64_t s = s0; s < end; s += kW) {
            // Clips each unit to the appended range. In the head stripe, unit 0 ends at 53248,
            // before the append starts at 54152, and adds nothing; unit 1 runs from 54152 to 57344
            // and adds 3192 bytes.
            const uint64_t from = std::max<uint64_t>(s + shard * kU, length);
            const uint64_t to = std::min<uint64_t>(s + (shard + 1) * kU, end);
            if (from < to) want += ChunkBytes(from, to - from);
          }
          EXPECT_TRUE(r->data.to_string() == want) << "shard " << shard;
        }
      }
    }
  }
}

TEST(ECBackendTest, WorkspaceThatCannotBeHadFailsThePlanWithCachesUnchanged) {
  TestBackend backend(false);
  // Arms a single failure: the first plan uses it up, and the same plan succeeds further down.
  ECBackend::FailWorkspaceAllocForTest(1);
  auto plan = MakePlan(&backend, 54152, 40000);
  EXPECT_EQ(plan->group, nullptr);
  EXPECT_EQ(plan->chunk->GetDataCache()->length(), 54152u % kW);
  // The cached bytes are compared as well as their length, since a planner that wrote into the
  // cache before failing would leave the length unchanged.
  EXPECT_EQ(std::string(plan->chunk->GetDataCache()->data(), 5000), ChunkBytes(3 * kW, 5000));
  EXPECT_EQ(plan->chunk->GetWritingDataCache()->length(), 0u);
  auto again = MakePlan(&backend, 54152, 40000);
  EXPECT_NE(again->group, nullptr);
}

// ---- appends through the pool, against six chunk servers ----

using sim::ChunkServerSim;
using testutil::Pump;

using testutil::LayoutModel;
using ECAppendTest = testutil::ECSimClusterTest;

TEST_F(ECAppendTest, RandomAppendsLeaveEveryShardAsTheLayoutSays) {
  for (uint32_t pool_id : {kVan, kCauchy}) {
    SCOPED_TRACE(pool_id == kVan ? "vandermonde" : "cauchy");
    const uint64_t id = Open(pool_id, 4);  // placement group 0
    Chunk* chunk = pool(pool_id)->GetChunk(id);
    ASSERT_NE(chunk, nullptr);
    LayoutModel model;
    model.cauchy = pool_id == kCauchy;
    // Seeded with the pool id, so a failing sequence comes up again on the next run.
    std::mt19937 random(pool_id);
    // One byte up to three stripes, which mixes appends that stay within a stripe, complete one,
    // or span several.
    std::uniform_int_distribution<uint32_t> sizes(1, 3 * kW);
    for (int i = 0; i < 200; ++i) {
      const uint32_t size = sizes(random);
      ASSERT_EQ(Append(pool_id, id, model.length, size), 0) << i;
      // The model grows only after the append has succeeded, as its length is also the position of
      // the next append.
      model.Grow(size);
      for (uint32_t shard = 0; shard < kK + kM; ++shard) {
        std::string stored;
        // Server i holds shard i on vdisk i + 1. The result of Get is not checked, because a short
        // first append leaves some data shards without any bytes; the model expects an empty
        // string for those.
        servers_[shard]->Get(shard + 1, id, &stored);
        ASSERT_TRUE(stored == model.Expected(shard)) << "append " << i << " shard " << shard;
      }
      ASSERT_EQ(chunk->GetDataCache()->length(), model.length % kW) << i;
      // Once an append completes, its tail has moved to the data cache, so both writing caches
      // must be empty before the next one.
      ASSERT_EQ(chunk->GetWritingDataCache()->length(), 0u) << i;
      ASSERT_EQ(chunk->GetWritingMetaCache()->length(), 0u) << i;
    }
    EXPECT_EQ(chunk->writed_length(), model.length);
  }
  // Each open chunk's four stripe caches are counted in the engine.
  EXPECT_EQ(engine_->seg_num_, 8u);
}

TEST_F(ECAppendTest, DataShardFailureInABatchedAppendSendsNoParity) {
  struct Case {
    int code;
    int expected;
  };
  uint64_t index = 4;
  // The first server code reaches the caller as the general append failure -12306, while the
  // second comes through as its own negative value.
  for (const Case& c : std::vector<Case>{{12104, -12306}, {12107, -12107}}) {
    SCOPED_TRACE(c.code);
    // Removes the failing answer left by the previous case, or the first append of this one would
    // hit it.
    for (int i = 0; i < 6; ++i) Knob(i, "clear");
    const uint64_t id = Open(kVan, index);
    // Steps by 4 to get a fresh chunk that is still in placement group 0, where server i holds
    // shard i.
    index += 4;
    ASSERT_EQ(Append(kVan, id, 0, 5000), 0);
    // Taken after the first append, which did write its extent to the code shards, so that only
    // parity writes of the failing append would change the count.
    const int code_writes = Writes(4);
    Knob(1, "answer=write:" + std::to_string(c.code));
    // 5000 cached bytes + 11384 complete the stripe: data shards 1 to 3 first, parity after them.
    EXPECT_EQ(Append(kVan, id, 5000, 11384), c.expected);
    EXPECT_EQ(Writes(4), code_writes);
    EXPECT_EQ(Writes(5), code_writes);
    Chunk* chunk = pool(kVan)->GetChunk(id);
    EXPECT_EQ(chunk->writed_length(), 5000u);
    EXPECT_EQ(chunk->GetDataCache()->length(), 5000u);
    EXPECT_EQ(chunk->GetWritingDataCache()->length(), 0u);
    int refused = 0;
    Append(kVan, id, 5000, 10, &refused);
    // After a failed append the chunk takes no more: the next one is refused at once, before any
    // callback.
    EXPECT_EQ(refused, -12312);
  }
}

TEST_F(ECAppendTest, CodeShardFailureFailsTheAppendWithTheCachesUnchanged) {
  const uint64_t id = Open(kVan, 4);
  ASSERT_EQ(Append(kVan, id, 0, 1000), 0);
  Knob(5, "answer=write:12104");
  // Bytes 1000 to 2999 stay inside the first stripe, so nothing is batched. Data shard 0 may
  // succeed, but one failing code shard is enough to fail the append.
  EXPECT_EQ(Append(kVan, id, 1000, 2000), -12306);
  Chunk* chunk = pool(kVan)->GetChunk(id);
  EXPECT_EQ(chunk->writed_length(), 1000u);
  EXPECT_EQ(chunk->GetDataCache()->length(), 1000u);
  EXPECT_EQ(std::string(chunk->GetDataCache()->data(), 1000), ChunkBytes(0, 1000));
  EXPECT_EQ(chunk->GetWritingDataCache()->length(), 0u);
}

TEST_F(ECAppendTest, SendFailuresCountAsConnectFail) {
  // Has to exist before the append, as it counts lines logged from here on.
  common::testutil::LogCapture logs;
  const uint64_t id = Open(kNoRoute, 1);  // placement group 1: vdisks 7 to 12
  EXPECT_EQ(Append(kNoRoute, id, 0, 1000), -12306);
  // 1000 bytes: one data shard and the two code shards, each reply a connect failure. (The warning of
  // such a reply is limited to one a minute in the process, which an earlier test may have used up: the
  // reply's own line is counted instead.)
  EXPECT_EQ(logs.Count("ret=-12308 chunk_id=" + std::to_string(id) + " handle response"), 3);
  // The six live servers must see no write, which shows that the append really went to the vdisks
  // without a route.
  EXPECT_EQ(AllWrites(), 0);
  int refused = 0;
  Append(kNoRoute, id, 0, 10, &refused);
  EXPECT_EQ(refused, -12312);
}

TEST_F(ECAppendTest, RefusalsSendNothing) {
  const uint64_t id = Open(kVan, 4);
  ASSERT_EQ(Append(kVan, id, 0, 100), 0);
  const int writes = AllWrites();
  AioAppendChunkContext ctx;
  ctx.chunk_id = id;
  // The refusal is reported by the return value alone. A callback as well would make callers
  // handle the same append twice.
  ctx.callback = [](AioAppendChunkContext*) { ADD_FAILURE() << "a refused append called back"; };
  struct Case {
    uint32_t size;
    uint32_t meta;
    uint32_t service_type;
    int expected;
  };
  // The chunk is 100 bytes long. The first case starts unaligned and ends exactly on 4096, while
  // the second both starts and ends unaligned, at 4196.
  for (const Case& c : std::vector<Case>{{4096 - 100, 63, 0, -12305},   // meta from an unaligned length
                                          {4096, 64, 0, -12305},         // to an unaligned length
                                          {100, 0, 256, -12305}}) {     // no such priority
    // The context is reused, so what the previous case appended has to go first.
    ctx.data.clear();
    ctx.meta.clear();
    EXPECT_EQ(ctx.data.append(ChunkBytes(100, c.size)), 0);
    if (c.meta != 0) {
      EXPECT_EQ(ctx.meta.append(std::string(c.meta, 'm')), 0);
    }
    ctx.service_type = c.service_type;
    EXPECT_EQ(pool(kVan)->AioAppendChunk(&ctx), c.expected) << c.size;
  }
  ctx.meta.clear();
  ctx.service_type = 0;
  // Armed only now, after the argument checks, so that the failure meets an append that completes
  // stripes and needs parity.
  ECBackend::FailWorkspaceAllocForTest(1);
  ctx.data.clear();
  EXPECT_EQ(ctx.data.append(ChunkBytes(100, 3 * kW)), 0);
  EXPECT_EQ(pool(kVan)->AioAppendChunk(&ctx), -12300);
  Chunk* chunk = pool(kVan)->GetChunk(id);
  EXPECT_EQ(chunk->GetDataCache()->length(), 100u);
  EXPECT_EQ(chunk->GetWritingDataCache()->length(), 0u);
  // A flag left set here would block the append that follows.
  EXPECT_FALSE(chunk->is_appending());
  EXPECT_EQ(AllWrites(), writes);
  // The chunk still appends after a refusal.
  EXPECT_EQ(Append(kVan, id, 100, 3 * kW), 0);
  std::string stored;
  ASSERT_TRUE(servers_[0]->Get(1, id, &stored));
  // The chunk is now 100 + 3 * 16384 bytes long: three full units on shard 0, then the first 100
  // bytes of the open stripe.
  EXPECT_EQ(stored.size(), 3 * kU + 100u);
}

}  // namespace
}  // namespace cc
}  // namespace store
}  // namespace tarn
}  // namespace quarn
