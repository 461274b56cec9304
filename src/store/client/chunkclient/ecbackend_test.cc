// The erasure-coded backend on its own (k = 4, m = 2, stripe unit 4096): shard choice, stripe bounds,
// mock-down, and the append plan shard by shard against the layout it must produce, with parity
// checked against ISA-L itself.
#include "store/client/chunkclient/pgbackend.h"

#include <gtest/gtest.h>
#include <isa-l/erasure_code.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "store/client/chunkclient/chunk.h"

namespace quarn {
namespace tarn {
namespace store {
namespace cc {
namespace {

constexpr uint32_t kK = 4;
constexpr uint32_t kM = 2;
constexpr uint32_t kU = 4096;
constexpr uint32_t kW = kK * kU;

// The chunk's bytes: byte x is a function of x alone, so any range can be rebuilt by the model.
std::string ChunkBytes(uint64_t from, uint64_t n) {
  std::string s(n, '\0');
  for (uint64_t i = 0; i < n; ++i) {
    const uint64_t x = from + i;
    s[i] = static_cast<char>(x * 131 + (x >> 8) * 7 + 3);
  }
  return s;
}

// The parity units of one full stripe (k units of U bytes) as ISA-L computes them.
std::vector<std::string> IsaParity(const std::string& stripe, bool cauchy, uint32_t unit) {
  std::vector<unsigned char> matrix((kK + kM) * kK);
  if (cauchy) {
    gf_gen_cauchy1_matrix(matrix.data(), kK + kM, kK);
  } else {
    gf_gen_rs_matrix(matrix.data(), kK + kM, kK);
  }
  std::vector<unsigned char> tables(kK * kM * 32);
  ec_init_tables(kK, kM, &matrix[kK * kK], tables.data());
  std::vector<std::string> data(kK), parity(kM, std::string(unit, '\0'));
  std::vector<unsigned char*> in(kK), out(kM);
  for (uint32_t i = 0; i < kK; ++i) {
    data[i] = stripe.substr(i * unit, unit);
    in[i] = reinterpret_cast<unsigned char*>(&data[i][0]);
  }
  for (uint32_t i = 0; i < kM; ++i) out[i] = reinterpret_cast<unsigned char*>(&parity[i][0]);
  ec_encode_data(static_cast<int>(unit), kK, kM, tables.data(), in.data(), out.data());
  return parity;
}

class TestBackend : public ECBackend {
 public:
  explicit TestBackend(bool cauchy) : ECBackend(nullptr, MakeCode(cauchy), kK, kU) {
    for (uint8_t i = 0; i < kK + kM; ++i) SetShard(i, true);
  }
  void SetShard(uint8_t index, bool present) {
    std::vector<ShardInfoS> shards;
    std::set<uint8_t> have;
    for (const ShardInfoS& s : active_shards_) have.insert(s.shard_idx);
    if (present) {
      have.insert(index);
    } else {
      have.erase(index);
    }
    for (uint8_t i : have) {
      ShardInfoS s;
      s.shard_idx = i;
      s.vdisk_id = 100 + i;
      s.shard_gen = 7;
      shards.push_back(s);
    }
    active_shards_ = shards;
  }

 private:
  static common::ErasureCodeInterfaceRef MakeCode(bool cauchy) {
    common::ErasureCodeInterfaceRef code;
    EXPECT_EQ(common::ErasureCodePluginRegistry::instance().factory("isa", cauchy ? "cauchy" : "reed_sol_van", kK,
                                                                    kM, &code),
              0);
    return code;
  }
};

// An open chunk at length L whose data cache holds the bytes of its unfull stripe.
class TestChunk : public ECChunk {
 public:
  explicit TestChunk(uint64_t length, bool meta = false) : ECChunk((kK + kM) * kU) {
    Init(nullptr, 1, 64u << 20);
    EXPECT_TRUE(AllocCache());
    writed_length_ = length;
    const uint64_t cached = length % kW;
    ChunkBytes(length - cached, cached).copy(GetDataCache()->data(), cached);
    GetDataCache()->set_length(cached);
    if (meta) {
      ChunkBytes((length - cached) >> 6, cached >> 6).copy(GetMetaCache()->data(), cached >> 6);
      GetMetaCache()->set_length(cached >> 6);
    }
  }
};

struct Plan {
  std::unique_ptr<TestChunk> chunk;
  AioAppendChunkContext ctx;
  std::unique_ptr<ChunkGroupIORequest> group;
};

std::unique_ptr<Plan> MakePlan(ECBackend* backend, uint64_t length, uint32_t size, bool meta = false) {
  auto plan = std::make_unique<Plan>();
  plan->chunk = std::make_unique<TestChunk>(length, meta);
  plan->ctx.chunk_id = 1;
  plan->ctx.data.append(ChunkBytes(length, size));
  if (meta) plan->ctx.meta.append(ChunkBytes(length >> 6, size >> 6));
  plan->group.reset(backend->GenerateChunkIORequest(&plan->ctx, plan->chunk.get()));
  return plan;
}

struct Piece {
  uint32_t shard;
  uint32_t offset;
  uint32_t length;
};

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
  backend.GetReadBoundary(5000, 30000, &start, &end, &count);
  EXPECT_EQ(start, 0u);
  EXPECT_EQ(end, 32768u);
  EXPECT_EQ(count, 2u);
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
  EXPECT_EQ(backend.GetMinAvailToReadShards({1}, false, true, &out), -12301);
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(backend.GetMinAvailToReadShards({1}, true, false, &out), 0);
  EXPECT_EQ(out, (std::set<int>{0, 2, 3, 4, 5}));
  out.clear();
  EXPECT_EQ(backend.GetMinAvailToReadShards({0, 1, 2, 3}, false, false, &out), 0);
  EXPECT_EQ(out, (std::set<int>{0, 2, 3, 4}));

  ChunkClientOptions* options = ChunkClientOptions::GetInstance();
  const ChunkClientOptions saved = *options;
  struct Case {
    uint32_t data, code;
    std::vector<uint32_t> ids;
    bool on;
    std::set<int> down;
  };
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
  EXPECT_EQ(backend.GetMinAvailToReadShards({}, true, false, &out), 0);
  EXPECT_EQ(out, (std::set<int>{2, 3, 5}));
  *options = saved;
}

TEST(ECBackendTest, AppendPlansShardByShard) {
  struct Case {
    uint64_t length;
    uint32_t size;
    std::vector<Piece> data;
    uint32_t code_offset, code_length, extent_offset, extent_length;
    bool batches;
    uint32_t first_batch;
    uint32_t writing;
  };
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
      if (c.code_length >= kCodeShardAreaMin) EXPECT_EQ(r->data.piece_count(), 1u);
    }
    EXPECT_EQ(plan->chunk->GetWritingDataCache()->length(), c.writing);
    EXPECT_EQ(std::string(plan->chunk->GetWritingDataCache()->data(), c.writing),
              ChunkBytes(c.length + c.size - c.writing, c.writing));
    EXPECT_EQ(plan->chunk->GetDataCache()->length(), c.length % kW);  // the planner leaves lengths alone
  }
}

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
      SingleChunkIORequest* r = group->GetSingleChunkIORequest(group->TotalCount() - kM + j);
      EXPECT_EQ(r->data.to_string(), p0[j] + p1[j] + tail) << j;
    }
    std::set<const void*> blocks;
    for (size_t i = 0; i < plan->ctx.data.piece_count(); ++i) blocks.insert(plan->ctx.data.piece_at(i).block);
    for (uint32_t i = 0; i < group->TotalCount() - kM; ++i) {
      SingleChunkIORequest* r = group->GetSingleChunkIORequest(i);
      for (size_t p = 0; p < r->data.piece_count(); ++p) {
        EXPECT_EQ(blocks.count(r->data.piece_at(p).block), 1u) << "shard " << r->GetShardIndex();
      }
    }
  }
}

TEST(ECBackendTest, WorkspaceThatCannotBeHadFailsThePlanWithCachesUnchanged) {
  TestBackend backend(false);
  ECBackend::FailWorkspaceAllocForTest(1);
  auto plan = MakePlan(&backend, 54152, 40000);
  EXPECT_EQ(plan->group, nullptr);
  EXPECT_EQ(plan->chunk->GetDataCache()->length(), 54152u % kW);
  EXPECT_EQ(std::string(plan->chunk->GetDataCache()->data(), 5000), ChunkBytes(3 * kW, 5000));
  EXPECT_EQ(plan->chunk->GetWritingDataCache()->length(), 0u);
  auto again = MakePlan(&backend, 54152, 40000);
  EXPECT_NE(again->group, nullptr);
}

}  // namespace
}  // namespace cc
}  // namespace store
}  // namespace tarn
}  // namespace quarn
