// Helpers of the erasure-coded chunk tests; see ec_testutil.h.
#include "store/client/chunkclient/ec_testutil.h"

#include <isa-l/erasure_code.h>

#include <algorithm>
#include <set>
#include <utility>

#include "common/local_timer.h"
#include "store/client/chunkclient/chunkclient_testutil.h"

namespace quarn {
namespace tarn {
namespace store {
namespace cc {
namespace testutil {

// Generates chunk bytes and meta from their position alone, models what each shard must hold after
// a run of appends, and drives a client engine against simulated servers. The model shares no
// state with the backend: it rebuilds contents from positions and takes parity straight from
// ISA-L, so a test can append through the engine, grow the model by the same size and compare the
// two. The cluster fixture starts the chunk servers first, then the master that lists them, then
// the engine, whose completions arrive only while a test pumps it.
std::string ChunkBytes(uint64_t from, uint64_t n) {
  std::string s(n, '\0');
  for (uint64_t i = 0; i < n; ++i) {
    const uint64_t x = from + i;
    // The x >> 8 term tells units apart: x * 131 alone repeats every 256 bytes, so a misplaced
    // unit would compare equal. With it, bytes 0, 4096, 8192 and 12288 are 3, 115, 227 and 83. The
    // pattern as a whole repeats after 65536 bytes.
    s[i] = static_cast<char>(x * 131 + (x >> 8) * 7 + 3);
  }
  return s;
}

// Uses other constants than ChunkBytes, so that data sent in place of meta shows: byte 0 is 101
// here and 3 there.
std::string MetaBytes(uint64_t from, uint64_t n) {
  std::string s(n, '\0');
  for (uint64_t i = 0; i < n; ++i) {
    const uint64_t j = from + i;
    s[i] = static_cast<char>(j * 37 + (j >> 5) * 11 + 101);
  }
  return s;
}

std::vector<std::string> IsaParity(const std::string& stripe, bool cauchy, uint32_t unit) {
  std::vector<unsigned char> matrix((kEcK + kEcM) * kEcK);
  if (cauchy) {
    gf_gen_cauchy1_matrix(matrix.data(), kEcK + kEcM, kEcK);
  } else {
    gf_gen_rs_matrix(matrix.data(), kEcK + kEcM, kEcK);
  }
  std::vector<unsigned char> tables(kEcK * kEcM * 32);
  // The generated matrix opens with a kEcK by kEcK identity, so the parity rows start at entry 16.
  // Only their 8 coefficients are expanded, at 32 table bytes each.
  ec_init_tables(kEcK, kEcM, &matrix[kEcK * kEcK], tables.data());
  std::vector<std::string> data(kEcK), parity(kEcM, std::string(unit, '\0'));
  std::vector<unsigned char*> in(kEcK), out(kEcM);
  for (uint32_t i = 0; i < kEcK; ++i) {
    data[i] = stripe.substr(i * unit, unit);
    in[i] = reinterpret_cast<unsigned char*>(&data[i][0]);
  }
  for (uint32_t i = 0; i < kEcM; ++i) out[i] = reinterpret_cast<unsigned char*>(&parity[i][0]);
  ec_encode_data(static_cast<int>(unit), kEcK, kEcM, tables.data(), in.data(), out.data());
  return parity;
}

// Works byte by byte on purpose, trading speed for a layout that is easy to check by eye. The
// field length must keep its old value until the loop ends, as each position is derived from it.
void LayoutModel::Grow(uint64_t size) {
  const std::string bytes = ChunkBytes(length, size);
  for (uint64_t i = 0; i < size; ++i) {
    const uint64_t x = length + i;
    shards[(x % kEcW) / kEcU].push_back(bytes[i]);
    // Meta is added when a unit's last byte arrives. For x = 8191 that is shard 1 and the 64 meta
    // bytes from 64 on.
    if (meta && (x + 1) % kEcU == 0) metas[(x % kEcW) / kEcU] += MetaBytes((x + 1 - kEcU) >> 6, kEcU >> 6);
    if ((x + 1) % kEcW == 0) {
      const uint64_t start = x + 1 - kEcW;
      // The stripe is rebuilt from its start, since its first bytes may have come with an earlier
      // call.
      const std::vector<std::string> parity = IsaParity(ChunkBytes(start, kEcW), cauchy, kEcU);
      for (uint32_t j = 0; j < kEcM; ++j) shards[kEcK + j] += parity[j];
      if (meta) {
        const std::vector<std::string> meta_parity = IsaParity(MetaBytes(start >> 6, kEcW >> 6), cauchy, kEcU >> 6);
        for (uint32_t j = 0; j < kEcM; ++j) metas[kEcK + j] += meta_parity[j];
      }
    }
  }
  length += size;
}

std::string LayoutModel::Expected(uint32_t shard) const {
  if (shard < kEcK) return shards[shard];
  // At length 20000 the open stripe has 3616 bytes, so a code shard is 4096 parity bytes followed
  // by those 3616. On a stripe boundary the extent is empty.
  return shards[shard] + ChunkBytes(length - length % kEcW, length % kEcW);  // the extent
}

void LayoutModel::Serve(uint32_t shard, uint32_t offset, uint32_t length_asked, bool want_meta, std::string* data,
                        std::string* meta_out, uint32_t* extent) const {
  const std::string& stored = shards[shard];
  const std::string& stored_meta = metas[shard];
  // Summed in 64 bits so that a large offset plus length cannot wrap.
  const uint64_t end = static_cast<uint64_t>(offset) + length_asked;
  // Clamped because substr throws when its start lies past the end of the string.
  const size_t meta_from = std::min<size_t>(offset >> 6, stored_meta.size());
  *extent = 0;
  // A read of a code shard that passes its parity gets the whole extent, even where that is more
  // than was asked for. A read that ends within the parity reports an extent of 0.
  if (shard >= kEcK && end > stored.size()) {
    const uint64_t tail = length % kEcW;
    *data = stored.substr(std::min<size_t>(offset, stored.size())) + ChunkBytes(length - tail, tail);
    *meta_out = stored_meta.substr(meta_from) + (meta ? MetaBytes((length - tail) >> 6, tail >> 6) : "");
    *extent = static_cast<uint32_t>(tail);
  } else {
    *data = offset < stored.size() ? stored.substr(offset, length_asked) : std::string();
    *meta_out = stored_meta.substr(meta_from, length_asked >> 6);
  }
  if (!want_meta) meta_out->clear();
}

namespace {

common::ErasureCodeInterfaceRef MakeCode(bool cauchy) {
  common::ErasureCodeInterfaceRef code;
  // EXPECT rather than ASSERT, because a function that returns a value cannot use the fatal form.
  EXPECT_EQ(common::ErasureCodePluginRegistry::instance().factory("isa", cauchy ? "cauchy" : "reed_sol_van", kEcK,
                                                                  kEcM, &code),
            0);
  return code;
}

}  // namespace

TestECBackend::TestECBackend(bool cauchy) : ECBackend(nullptr, MakeCode(cauchy), kEcK, kEcU) {
  for (uint8_t i = 0; i < kEcK + kEcM; ++i) SetShard(i, true);
}

// Rebuilds the list through an ordered set, so shards stay sorted by index and setting one twice
// adds no duplicate.
void TestECBackend::SetShard(uint8_t index, bool present) {
  std::set<uint8_t> have;
  for (const ShardInfoS& s : active_shards_) have.insert(s.shard_idx);
  if (present) {
    have.insert(index);
  } else {
    have.erase(index);
  }
  std::vector<ShardInfoS> shards;
  for (uint8_t i : have) {
    ShardInfoS s;
    s.shard_idx = i;
    s.vdisk_id = 100 + i;
    s.shard_gen = 7;
    shards.push_back(s);
  }
  active_shards_ = shards;
}

void ECSimClusterTest::SetUp() {
  std::vector<std::string> disks;
  for (int i = 0; i < 6; ++i) {
    const std::string ip = "127.0.47." + std::to_string(i + 1);
    servers_.push_back(std::make_unique<sim::ChunkServerSim>(ip + ":0"));
    ASSERT_TRUE(servers_.back()->Start().Ok());
    // The name is read after Start, and the master and the pools below refer to the server by it.
    disks.push_back(servers_.back()->name());
  }
  auto pool = [&](uint32_t id, uint32_t ec_type, std::vector<std::string> vdisks) {
    sim::ChunkMasterSim::Pool p;
    p.id = id;
    p.pg_count = 4;
    p.levels = {{kEcK, kEcM}};
    p.stripe_unit = kEcU;
    p.ec_type = ec_type;
    p.vdisks = std::move(vdisks);
    return p;
  };
  std::vector<std::string> with_unreachable = disks;
  for (int i = 0; i < 6; ++i) with_unreachable.push_back("10.9.0." + std::to_string(i + 1) + ":1");
  std::vector<sim::ChunkMasterSim::Pool> pools = {pool(kVan, 0, disks), pool(kCauchy, 1, disks),
                                                  pool(kNoRoute, 0, with_unreachable)};
  master_ = std::make_unique<sim::ChunkMasterSim>("127.0.47.9:0", pools);
  ASSERT_TRUE(master_->Start().Ok());
  options_ = TestOptions(master_->name());
  // Has to run before the engine is built and initialised from these options.
  AdjustOptions(&options_);
  engine_ = std::make_unique<ChunkClientImpl>(options_.cm_addr_list, 0, true);
  ASSERT_EQ(engine_->Init(&options_), 0);
  ASSERT_TRUE(WaitForMaps(engine_.get(), {kVan, kCauchy, kNoRoute}));
}

// The engine goes while the servers and the master still exist. The timer offset is static, so it
// would otherwise carry over into the next test.
void ECSimClusterTest::TearDown() {
  engine_.reset();
  common::LocalTimer::ResetTestOffset();
}

uint64_t ECSimClusterTest::Open(uint32_t pool_id, uint64_t index) {
  std::vector<uint64_t> ids = {ChunkOf(pool_id, index)};
  EXPECT_EQ(pool(pool_id)->AddChunk(&ids), 0);
  return ids[0];
}

int ECSimClusterTest::Append(uint32_t pool_id, uint64_t chunk_id, uint64_t from, uint32_t size, int* refused,
                             bool with_meta) {
  AioAppendChunkContext ctx;
  int calls = 0;
  ctx.chunk_id = chunk_id;
  EXPECT_EQ(ctx.data.append(ChunkBytes(from, size)), 0);
  if (with_meta) {
    EXPECT_EQ(ctx.meta.append(MetaBytes(from >> kFooterOrder, size >> kFooterOrder)), 0);
  }
  ctx.callback = [&](AioAppendChunkContext*) { ++calls; };
  const int r = pool(pool_id)->AioAppendChunk(&ctx);
  if (refused != nullptr) *refused = r;
  // A refused append returns here without waiting, as no callback is to come.
  if (r != 0) return r;
  // ctx and calls live on this stack frame, so the function must not return before the callback
  // has run.
  EXPECT_TRUE(Pump(engine_.get(), [&] { return calls > 0; }));
  EXPECT_EQ(calls, 1);
  if (ctx.ret == 0) {
    // Holds only if from is the chunk's length before the append.
    EXPECT_EQ(ctx.chunk_len, from + size);
  }
  return ctx.ret;
}

int ECSimClusterTest::Writes(int server) const {
  int n = 0;
  for (const sim::ChunkServerSim::Request& r : servers_[server]->requests()) n += r.request.type() == ::store::WRITE;
  return n;
}

int ECSimClusterTest::AllWrites() const {
  int n = 0;
  for (int i = 0; i < 6; ++i) n += Writes(i);
  return n;
}

void ECSimClusterTest::Knob(int server, const std::string& setting) {
  ASSERT_TRUE(servers_[server]->SetKnob(setting).Ok()) << setting;
}

void ECSimClusterTest::Drain() {
  EXPECT_TRUE(Pump(engine_.get(), [&] { return engine_->call_gate()->inflight() == 0; }));
  // The bound of 1000 rounds keeps a queue that never empties from hanging the test.
  for (int i = 0; i < 1000 && engine_->ProcessCompletion(10) != 0; ++i) {
  }
}

}  // namespace testutil
}  // namespace cc
}  // namespace store
}  // namespace tarn
}  // namespace quarn
