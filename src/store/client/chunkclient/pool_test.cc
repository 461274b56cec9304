// The pools' chunk operations against a simulated chunk master and three simulated chunk servers on
// loopback, the engine driven on the test thread: allocation, replicated append, delete, query, seal,
// replica reads and sparse reads, and the request groups.
#include "store/client/chunkclient/pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "common/local_timer.h"
#include "common/log/log_capture_testutil.h"
#include "store/chunk_distribution/chunk_distribution_map_testutil.h"
#include "store/client/chunkclient/chunkclient_testutil.h"
#include "store/client/chunkclient/chunkclientimpl.h"
#include "store/client/chunkclient/pgbackend.h"
#include "tests/sim/chunk_master_sim.h"
#include "tests/sim/chunk_server_sim.h"

namespace quarn {
namespace tarn {
namespace store {
namespace cc {
namespace {

using sim::ChunkMasterSim;
using sim::ChunkServerSim;
using testutil::Pump;

constexpr uint32_t kRep = 7;        // 3 replicas, 4 MiB chunks
constexpr uint32_t kTwoLevels = 8;  // two replicated levels
constexpr uint32_t kEC = 9;         // 2 + 1
constexpr uint32_t kNoRoute = 10;   // 3 replicas; odd placement groups on disks no channel reaches
constexpr uint32_t kSmall = 11;     // 3 replicas, 8 KiB chunks
constexpr uint32_t kChunkSize = 4u << 20;
constexpr uint32_t kSmallChunkSize = 8192;
// LocalTimer::AdvanceForTest is given nanoseconds, so Advance multiplies its milliseconds by this:
// 1000 ms become 1,000,000,000.
constexpr uint64_t kMsNs = 1000000ULL;

// The pool id sits in the top byte of a chunk id and the index below it: ChunkOf(7, 900) is
// 0x0700000000000384. The 64-bit parameter is what makes the shift by 56 valid for the 32-bit pool
// constants. An id built here was not allocated, so it is absent from the pool's chunk cache and
// an append to it is refused, while reads, queries and seals go through.
uint64_t ChunkOf(uint64_t pool_id, uint64_t index) { return (pool_id << 56) | index; }

// A repeatable pattern whose bytes also tell their position. Seven times the index alone would
// repeat after 256 bytes; the i / 251 term breaks that period, so with seed 1 byte 0 is 1 and byte
// 256 is 2. Data returned from a wrong offset therefore does not compare equal by accident.
std::string Bytes(size_t n, char seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + i * 7 + i / 251);
  return s;
}

// The append has to return 0 for an empty string as well, since AppendCall passes one as its
// default meta.
common::IOSlice Slice(const std::string& s) {
  common::IOSlice slice;
  EXPECT_EQ(slice.append(s), 0);
  return slice;
}

// Counts over everything the server has recorded, not since the last call. A test that runs two
// operations therefore compares running totals.
int CountType(const ChunkServerSim& server, ::store::ChunkIORequestType type) {
  int n = 0;
  for (const ChunkServerSim::Request& r : server.requests()) n += r.request.type() == type;
  return n;
}

// Fixture with a simulated cluster and one engine. Replies, timers and callbacks are handled while
// the test drives the engine, through Pump, Advance, ProcessCompletion or a synchronous call.
// Between such calls an operation stays in flight, and the tests that expect "busy" results rely
// on that.
class PoolTest : public ::testing::Test {
 protected:
  // The order matters: the chunk servers start first because their names go into the pools' vdisk
  // lists, and ports requested as 0 are known only once bound. The master needs those lists, and
  // the engine needs the master's name.
  void SetUp() override {
    for (int i = 0; i < 3; ++i) {
      const std::string ip = "127.0.45." + std::to_string(i + 1);
      servers_.push_back(std::make_unique<ChunkServerSim>(ip + ":0"));
      ASSERT_TRUE(servers_.back()->Start().Ok());
    }
    // The position in this list gives the vdisk id, counted from 1, so servers_[i] is vdisk i + 1.
    // That is why the tests pass i + 1 to Put and Get.
    std::vector<std::string> disks = {servers_[0]->name(), servers_[1]->name(), servers_[2]->name()};
    auto pool = [&](uint32_t id, std::vector<std::pair<uint32_t, uint32_t>> levels, uint32_t chunk_size,
                    std::vector<std::string> vdisks) {
      ChunkMasterSim::Pool p;
      p.id = id;
      p.pg_count = 4;
      p.levels = std::move(levels);
      p.vdisks = std::move(vdisks);
      p.chunk_size = chunk_size;
      return p;
    };
    // Vdisk ids are the cluster's: vdisks 1 to 3 are the servers in every pool. Pool kNoRoute adds
    // vdisks 4 to 6 with no control address, which its odd placement groups live on.
    const std::string unreachable = "10.9.0.1:1,10.9.0.2:2,10.9.0.3:3";
    std::vector<std::string> with_unreachable = disks;
    with_unreachable.insert(with_unreachable.end(), {unreachable, unreachable, unreachable});
    // Each pair is one protect level: data or replica count, then parity count. {3, 0} is
    // replicated threefold, {2, 1} is erasure coded, and two pairs give a placement group two
    // levels, which the pool refuses to serve.
    std::vector<ChunkMasterSim::Pool> pools = {
        pool(kRep, {{3, 0}}, kChunkSize, disks),
        pool(kTwoLevels, {{3, 0}, {3, 0}}, kChunkSize, disks),
        pool(kEC, {{2, 1}}, kChunkSize, disks),
        pool(kNoRoute, {{3, 0}}, kChunkSize, with_unreachable),
        pool(kSmall, {{3, 0}}, kSmallChunkSize, disks),
    };
    master_ = std::make_unique<ChunkMasterSim>("127.0.45.9:0", pools);
    ASSERT_TRUE(master_->Start().Ok());
    options_ = testutil::TestOptions(master_->name());
    options_.seal_txn_timeout_ms = 3000;  // as the process configuration sets it
    engine_ = std::make_unique<ChunkClientImpl>(options_.cm_addr_list, 0, true);
    ASSERT_EQ(engine_->Init(&options_), 0);
    // The tests dereference pool(id) without a null check, so the engine must know all five pools
    // before a test body starts.
    ASSERT_TRUE(testutil::WaitForMaps(engine_.get(), {kRep, kTwoLevels, kEC, kNoRoute, kSmall}));
  }
  // The engine goes first, while the servers and the master are still alive to answer it. The
  // timers' offset is process-wide state: left in place, the time one test skipped would still
  // apply in the next. A test that destroyed the engine itself loses nothing, as resetting an
  // empty pointer does nothing.
  void TearDown() override {
    engine_.reset();
    common::LocalTimer::ResetTestOffset();
  }

  Pool* pool(uint32_t id) { return engine_->GetPool(id); }
  // One allocated chunk of the pool.
  uint64_t Alloc(uint32_t pool_id = kRep) {
    // Unlike ChunkOf, this yields a chunk the pool has cached and can append to. ASSERT_EQ cannot
    // be used in a function that returns a value, so a failed allocation is recorded and the test
    // goes on with id 0.
    std::vector<uint64_t> ids;
    EXPECT_EQ(pool(pool_id)->AllocChunk(1, &ids), 0);
    return ids.empty() ? 0 : ids[0];
  }
  // A failed ASSERT here leaves this helper, not the calling test. Settings persist: a new answer
  // for the same operation replaces the old one, and "clear" removes what was set. Codes are
  // written positive in the setting and come back negative from the pool.
  void Knob(int server, const std::string& setting) { ASSERT_TRUE(servers_[server]->SetKnob(setting).Ok()) << setting; }
  // Writes straight into the servers' stores, bypassing the client, so the chunk exists on all
  // three replicas without being in the pool's cache.
  void PutAll(uint64_t chunk_id, const std::string& data, const std::string& meta = "") {
    for (uint32_t i = 0; i < 3; ++i) servers_[i]->Put(i + 1, chunk_id, data, meta);
  }
  // Drives the engine with the timers' clock moved forward.
  void Advance(uint64_t ms) {
    // Only the timers' clock jumps; the servers' delays still pass in real time. The
    // ProcessCompletion after it is what lets the expired timers run, on this thread.
    common::LocalTimer::AdvanceForTest(ms * kMsNs);
    engine_->ProcessCompletion(10);
  }

  std::vector<std::unique_ptr<ChunkServerSim>> servers_;
  std::unique_ptr<ChunkMasterSim> master_;
  // Init receives a pointer to this object. Declared before engine_, it is destroyed after the
  // engine.
  ChunkClientOptions options_;
  std::unique_ptr<ChunkClientImpl> engine_;
};

// An asynchronous append whose completion is recorded.
struct AppendCall {
  AioAppendChunkContext ctx;
  int calls = 0;
  AppendCall(uint64_t chunk_id, const std::string& data, const std::string& meta = "") {
    ctx.chunk_id = chunk_id;
    ctx.data = Slice(data);
    ctx.meta = Slice(meta);
    // The callback holds this object's address, so an AppendCall must stay where it is, neither
    // copied nor moved, until its append has completed.
    ctx.callback = [this](AioAppendChunkContext*) { ++calls; };
  }
};

// ---- allocation ----

TEST_F(PoolTest, AsyncAllocationShufflesAndCachesEveryId) {
  AioAllocChunkContext ctx;
  int calls = 0;
  ctx.pool_id = kRep;
  ctx.count = 8;
  ctx.callback = [&](AioAllocChunkContext*) { ++calls; };
  ASSERT_EQ(engine_->AioAllocChunk(&ctx), 0);
  ASSERT_TRUE(Pump(engine_.get(), [&] { return calls == 1; }));
  EXPECT_EQ(ctx.ret, 0);
  ASSERT_EQ(ctx.chunk_ids.size(), 8u);
  // Each id handed to the caller must already be open for appending when the callback has run.
  for (uint64_t id : ctx.chunk_ids) EXPECT_NE(pool(kRep)->GetChunk(id), nullptr);
  std::vector<uint64_t> sorted = ctx.chunk_ids;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted.back() - sorted.front(), 7u);  // the master's 8 consecutive ids

  // 64 ids in the master's (ascending) order would be a failed shuffle once in 64! draws.
  AioAllocChunkContext many = ctx;
  // The copied context brings the pool id and the callback along, and that callback still counts
  // in the same variable, hence the wait for 2 below.
  many.count = 64;
  many.chunk_ids = {1, 2, 3};  // replaced, not appended to
  ASSERT_EQ(engine_->AioAllocChunk(&many), 0);
  ASSERT_TRUE(Pump(engine_.get(), [&] { return calls == 2; }));
  ASSERT_EQ(many.chunk_ids.size(), 64u);
  EXPECT_FALSE(std::is_sorted(many.chunk_ids.begin(), many.chunk_ids.end()));
  // The engine counts its cached replicated chunks over both calls: 8 + 64 = 72.
  EXPECT_EQ(engine_->rep_num_, 72u);
}

// A reply can carry an error and ids together. The master is set to answer 12208 with 3 of the 8
// ids asked for: the caller sees -12208 and 3 ids, and those 3 are cached like any others.
// Dropping them would lose chunks the master has already handed out.
TEST_F(PoolTest, AllocationErrorsKeepTheIdsTheMasterSent) {
  ASSERT_TRUE(master_->SetKnob("alloc=12208:3").Ok());
  AioAllocChunkContext ctx;
  int calls = 0;
  ctx.pool_id = kRep;
  ctx.count = 8;
  ctx.callback = [&](AioAllocChunkContext*) { ++calls; };
  ASSERT_EQ(engine_->AioAllocChunk(&ctx), 0);
  ASSERT_TRUE(Pump(engine_.get(), [&] { return calls == 1; }));
  EXPECT_EQ(ctx.ret, -12208);
  ASSERT_EQ(ctx.chunk_ids.size(), 3u);
  for (uint64_t id : ctx.chunk_ids) EXPECT_NE(pool(kRep)->GetChunk(id), nullptr);

  // The synchronous form keeps the master's order.
  ASSERT_TRUE(master_->SetKnob("alloc=off").Ok());
  std::vector<uint64_t> ids;
  ASSERT_EQ(pool(kRep)->AllocChunk(5, &ids), 0);
  ASSERT_EQ(ids.size(), 5u);
  EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
  // The 3 chunks from the failed call plus the 5 from this one.
  EXPECT_EQ(pool(kRep)->cached_chunks(), 8u);

  // A call that fails in transport: -12308, nothing cached.
  ASSERT_TRUE(master_->SetKnob("silent=DealChunkAllocRequest").Ok());
  AioAllocChunkContext failed = ctx;
  // The copy still holds the three ids of the first reply. They are removed so that the empty list
  // checked below speaks for the failed call alone.
  failed.chunk_ids.clear();
  ASSERT_EQ(engine_->AioAllocChunk(&failed), 0);
  ASSERT_TRUE(Pump(engine_.get(), [&] { return calls == 2; }));
  EXPECT_EQ(failed.ret, -12308);
  EXPECT_TRUE(failed.chunk_ids.empty());
  EXPECT_EQ(pool(kRep)->cached_chunks(), 8u);
}

TEST_F(PoolTest, AddChunkCachesOnceAndSkipsGroupsItDoesNotServe) {
  // A duplicate is no error: the first 900 is cached, the second is kept out with a warning, the
  // result stays 0 and the engine's counter rises once. Counting it twice would leave the counter
  // above zero after the chunk is given back.
  std::vector<uint64_t> twice = {ChunkOf(kRep, 900), ChunkOf(kRep, 900)};
  common::testutil::LogCapture logs;
  EXPECT_EQ(pool(kRep)->AddChunk(&twice), 0);
  EXPECT_EQ(pool(kRep)->cached_chunks(), 1u);
  EXPECT_EQ(engine_->rep_num_, 1u);
  EXPECT_EQ(logs.Count("is cached already, kept"), 1);

  // The pool id inside the chunk id decides: a chunk of kSmall is skipped by kRep, and the skip
  // shows in the result.
  std::vector<uint64_t> foreign = {ChunkOf(kSmall, 1)};
  EXPECT_EQ(pool(kRep)->AddChunk(&foreign), -12301);
  EXPECT_EQ(pool(kRep)->GetChunk(ChunkOf(kSmall, 1)), nullptr);

  std::vector<uint64_t> ids;
  // The allocation itself succeeded at the master, so the caller gets both ids, but a group with
  // two protect levels is not served and neither id is cached. The -12301 comes from the caching
  // step.
  EXPECT_EQ(pool(kTwoLevels)->AllocChunk(2, &ids), -12301);
  EXPECT_EQ(ids.size(), 2u);
  EXPECT_EQ(pool(kTwoLevels)->cached_chunks(), 0u);
  // Emptied so that ids[0] below is the erasure-coded chunk and not one left from the two-level
  // pool.
  ids.clear();
  EXPECT_EQ(pool(kEC)->AllocChunk(1, &ids), 0);  // an erasure-coded chunk is cached as such
  ASSERT_EQ(pool(kEC)->cached_chunks(), 1u);
  EXPECT_EQ(pool(kEC)->GetChunk(ids[0])->GetType(), 1);
  EXPECT_EQ(engine_->ec_num_, 1u);
  // Its level names no stripe unit, so it has no erasure code: the append is refused, nothing sent.
  AppendCall append(ids[0], Bytes(100, 1));
  EXPECT_EQ(pool(kEC)->AioAppendChunk(&append.ctx), -12301);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(CountType(*servers_[i], ::store::WRITE), 0);
  // Giving the chunk back lowers the erasure-coded counter and puts the object on the engine's
  // free list for that kind, which holds one entry afterwards.
  pool(kEC)->ClearChunk(ids[0]);
  EXPECT_EQ(engine_->ec_num_, 0u);
  EXPECT_EQ(engine_->ec_chunk_cache_.size(), 1u);
}

TEST_F(PoolTest, StripeWidthAndClearAllocatedChunk) {
  // A placement-group id carries the pool id in its top byte, so kEC << 24 is group 0 of pool 9. A
  // width of 0 is a valid answer here and differs from the negative code for a group the map does
  // not have.
  EXPECT_EQ(pool(kEC)->GetStripeWidth(kEC << 24), 0);  // the simulator's levels carry no stripe unit
  EXPECT_EQ(pool(kRep)->GetStripeWidth(0x7F000000u), -12301);  // a group the map does not know
  const uint64_t id = Alloc();
  AppendCall append(id, Bytes(4096, 1));
  ASSERT_EQ(pool(kRep)->AioAppendChunk(&append.ctx), 0);
  // No engine call lies between the append and this line, so the append is certain to be in flight
  // however fast the servers answer. The chunk must survive the refusal, because the append's
  // replies still need it.
  EXPECT_EQ(pool(kRep)->ClearAllocatedChunk(id), -12307);
  EXPECT_NE(pool(kRep)->GetChunk(id), nullptr);
  ASSERT_TRUE(Pump(engine_.get(), [&] { return append.calls == 1; }));
  common::testutil::LogCapture logs;
  EXPECT_EQ(pool(kRep)->ClearAllocatedChunk(id), 0);
  EXPECT_EQ(pool(kRep)->GetChunk(id), nullptr);
  EXPECT_EQ(pool(kRep)->ClearAllocatedChunk(id), 0);
  // Its own record, without the leading blank of ClearChunk's.
  const std::vector<std::string> records = logs.Records();
  EXPECT_EQ(std::count(records.begin(), records.end(), "debug|clear chunk=" + std::to_string(id)), 1);
  EXPECT_EQ(logs.Count(" clear chunk="), 0);
}

// ---- append ----

TEST_F(PoolTest, AppendCompletesAfterEveryReplicaAndCountsDataOnly) {
  // The 64 bytes of meta match 4096 bytes of data, one per 64. They do not count towards the
  // length: chunk_len is 4096, not 4160, and the next 100 bytes end at 4196.
  const uint64_t id = Alloc();
  AppendCall first(id, Bytes(4096, 1), Bytes(64, 2));
  ASSERT_EQ(pool(kRep)->AioAppendChunk(&first.ctx), 0);
  ASSERT_TRUE(Pump(engine_.get(), [&] { return first.calls > 0; }));
  EXPECT_EQ(first.ctx.ret, 0);
  EXPECT_EQ(first.ctx.chunk_len, 4096u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(CountType(*servers_[i], ::store::WRITE), 1);

  uint32_t length = 0;
  EXPECT_EQ(pool(kRep)->AppendChunk(id, Slice(Bytes(100, 3)), common::IOSlice(), &length), 0);
  EXPECT_EQ(length, 4196u);
  // The second append drove the engine further, and still the first context was not completed
  // again.
  EXPECT_EQ(first.calls, 1);
  std::string stored;
  for (uint32_t i = 0; i < 3; ++i) {
    ASSERT_TRUE(servers_[i]->Get(i + 1, id, &stored));
    EXPECT_EQ(stored, Bytes(4096, 1) + Bytes(100, 3));
  }
}

// One failing replica out of three fails the append, and the chunk accepts no more appends
// afterwards, because its replicas may now differ in length. Code 12107 reaches the caller
// unchanged, while 12104 and a dropped request both turn into -12306.
TEST_F(PoolTest, AppendFailuresMarkTheChunkFailed) {
  struct Case {
    std::string knob;  // on server 1
    int expected;
  };
  for (const Case& c : std::vector<Case>{{"answer=write:12107", -12107}, {"answer=write:12104", -12306},
                                         {"drop=write", -12306}}) {
    // The previous case's setting would otherwise remain beside the new one. Each case also needs
    // a chunk of its own, since the last one is marked failed.
    Knob(1, "clear");
    Knob(1, c.knob);
    const uint64_t id = Alloc();
    AppendCall call(id, Bytes(4096, 4));
    ASSERT_EQ(pool(kRep)->AioAppendChunk(&call.ctx), 0) << c.knob;
    ASSERT_TRUE(Pump(engine_.get(), [&] { return call.calls > 0; })) << c.knob;
    EXPECT_EQ(call.ctx.ret, c.expected) << c.knob;
    EXPECT_EQ(call.calls, 1);
    std::string stored;
    EXPECT_TRUE(servers_[0]->Get(1, id, &stored)) << c.knob;  // the others were written
    EXPECT_TRUE(servers_[2]->Get(3, id, &stored)) << c.knob;
    AppendCall later(id, Bytes(10, 5));
    EXPECT_EQ(pool(kRep)->AioAppendChunk(&later.ctx), -12312) << c.knob;
  }
}

TEST_F(PoolTest, AppendRefusals) {
  const uint64_t id = Alloc();
  AppendCall wrong_offset(id, Bytes(10, 1));
  // An offset given explicitly must equal the chunk's current length. The chunk is still empty, so
  // 5 is refused here and 0 is accepted further down.
  wrong_offset.ctx.offset = 5;
  EXPECT_EQ(pool(kRep)->AioAppendChunk(&wrong_offset.ctx), -12305);
  AppendCall empty(id, "");
  EXPECT_EQ(pool(kRep)->AioAppendChunk(&empty.ctx), -12305);

  AppendCall first(id, Bytes(10, 1));
  first.ctx.offset = 0;
  ASSERT_EQ(pool(kRep)->AioAppendChunk(&first.ctx), 0);
  AppendCall second(id, Bytes(10, 1));
  // One append per chunk may be in flight. The second is turned away at once rather than queued,
  // and its callback does not run, as the count of 0 confirms after the first has completed.
  EXPECT_EQ(pool(kRep)->AioAppendChunk(&second.ctx), -12303);
  ASSERT_TRUE(Pump(engine_.get(), [&] { return first.calls > 0; }));
  EXPECT_EQ(second.calls, 0);

  common::testutil::LogCapture logs;
  AppendCall uncached(ChunkOf(kRep, 12345), Bytes(10, 1));
  EXPECT_EQ(pool(kRep)->AioAppendChunk(&uncached.ctx), -12302);
  EXPECT_EQ(logs.Count("chunk info not cached"), 1);

  // The chunk size is a limit the append may reach.
  const uint64_t small = Alloc(kSmall);
  uint32_t length = 0;
  // With 8192-byte chunks, 8191 bytes fit. Two more would end at 8193 and are refused, one more
  // ends exactly at 8192 and is taken. The refusal in between leaves the chunk usable, unlike an
  // append that was sent and failed.
  EXPECT_EQ(pool(kSmall)->AppendChunk(small, Slice(Bytes(kSmallChunkSize - 1, 2)), common::IOSlice(), &length), 0);
  EXPECT_EQ(pool(kSmall)->AppendChunk(small, Slice(Bytes(2, 2)), common::IOSlice(), &length), -12304);
  EXPECT_EQ(pool(kSmall)->AppendChunk(small, Slice(Bytes(1, 2)), common::IOSlice(), &length), 0);
  EXPECT_EQ(length, kSmallChunkSize);
}

TEST_F(PoolTest, IdleTimerDuringAnAppendRearmsAndTheAppendCompletes) {
  const uint64_t id = Alloc();
  // The replies are held back in real time, so the append is still pending when the idle timer
  // expires in the shifted clock.
  for (int i = 0; i < 3; ++i) Knob(i, "delay=write:300");
  AppendCall call(id, Bytes(4096, 6));
  ASSERT_EQ(pool(kRep)->AioAppendChunk(&call.ctx), 0);
  // The idle timer fires during the append. It must start a new period instead of giving the chunk
  // back, since the append's replies would otherwise meet a recycled object.
  Advance(options_.chunk_not_append_timeout_ms + 1);
  EXPECT_NE(pool(kRep)->GetChunk(id), nullptr);
  ASSERT_TRUE(Pump(engine_.get(), [&] { return call.calls > 0; }));
  EXPECT_EQ(call.ctx.ret, 0);
  EXPECT_NE(pool(kRep)->GetChunk(id), nullptr);
  // Idle for the whole period now: recycled.
  common::testutil::LogCapture logs;
  Advance(options_.chunk_not_append_timeout_ms + 1);
  EXPECT_EQ(pool(kRep)->GetChunk(id), nullptr);
  EXPECT_EQ(logs.Count("not append for 24 hours, will recycle it"), 1);
  EXPECT_EQ(engine_->rep_num_, 0u);
}

TEST_F(PoolTest, SealCompletingDuringAnAppendClearsTheChunkAfterTheAppend) {
  const uint64_t id = Alloc();
  // Allocation creates nothing on the chunk servers. An empty chunk is stored on the first one so
  // that the seal, which asks that shard first, has something to seal.
  servers_[0]->Put(1, id, "");
  AioSealChunkContext seal;
  int sealed = 0;
  seal.chunk_id = id;
  seal.callback = [&](AioSealChunkContext*) { ++sealed; };
  ASSERT_EQ(pool(kRep)->AioSealChunk(&seal), 0);
  // Set after the seal was sent and for writes alone, so the seal's answer arrives well before the
  // append's.
  for (int i = 0; i < 3; ++i) Knob(i, "delay=write:200");
  AppendCall call(id, Bytes(10, 1));
  ASSERT_EQ(pool(kRep)->AioAppendChunk(&call.ctx), 0);
  ASSERT_TRUE(Pump(engine_.get(), [&] { return sealed > 0; }));
  EXPECT_NE(pool(kRep)->GetChunk(id), nullptr);  // its append is still in flight
  // Completing the seal only marked the chunk, because an append was in flight. The append's
  // completion is what gives it back.
  ASSERT_TRUE(Pump(engine_.get(), [&] { return call.calls > 0; }));
  EXPECT_EQ(pool(kRep)->GetChunk(id), nullptr);
}

TEST_F(PoolTest, AttributesAreNotSupported) {
  const uint64_t id = Alloc();
  EXPECT_EQ(pool(kRep)->SetChunkAttr(id, {{"k", "v"}}), -11003);
  AioSetChunkAttrContext ctx;
  ctx.chunk_id = id;
  // Should the refused call complete its context all the same, this fails the test; the
  // ProcessCompletion below gives it the chance to.
  ctx.callback = [](AioSetChunkAttrContext*) { FAIL(); };
  EXPECT_EQ(pool(kRep)->AioSetChunkAttr(&ctx), -11003);
  engine_->ProcessCompletion(10);
  // Allocation talks to the master alone, so an empty request record proves that neither attribute
  // call reached a chunk server.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(servers_[i]->requests().empty());
}

TEST_F(PoolTest, EngineTeardownCompletesCallsInFlight) {
  const uint64_t id = Alloc();
  for (int i = 0; i < 3; ++i) Knob(i, "delay=write:200");
  AppendCall call(id, Bytes(4096, 1));
  ASSERT_EQ(pool(kRep)->AioAppendChunk(&call.ctx), 0);
  // Destroying the engine with replies outstanding must complete the append exactly once. The
  // result is 0, the servers' real answer, so the teardown waits for the replies rather than
  // cancelling the call.
  engine_.reset();
  EXPECT_EQ(call.calls, 1);
  EXPECT_EQ(call.ctx.ret, 0);
}

// ---- delete ----

TEST_F(PoolTest, DeleteNeedsEveryShardAndEmptiesTheCache) {
  // Two shards fail with different codes. The delay puts server 2's answer last, which makes the
  // expected result definite: the code of the last failure, -12104. The chunk leaves the cache
  // although the delete failed.
  const uint64_t id = Alloc();
  Knob(1, "answer=purge:12103");
  Knob(2, "answer=purge:12104");
  Knob(2, "delay=purge:300");  // arrives last
  EXPECT_EQ(pool(kRep)->DeleteChunk(id), -12104);
  EXPECT_EQ(pool(kRep)->GetChunk(id), nullptr);

  for (int i = 0; i < 3; ++i) {
    Knob(i, "clear");
    // Code 12117 from a shard counts as a successful delete, so with all three answering it the
    // whole operation returns 0.
    Knob(i, "answer=purge:12117");
  }
  EXPECT_EQ(pool(kRep)->DeleteChunk(Alloc()), 0);

  // Nothing can be sent: accepted, then completed with the send's code.
  AioDeleteChunkContext ctx;
  int calls = 0;
  ctx.chunk_id = ChunkOf(kNoRoute, 1);  // placement group 1: vdisks 4 to 6
  ctx.callback = [&](AioDeleteChunkContext*) { ++calls; };
  // A call that returns 0 must complete later, not from inside itself, even if no shard could be
  // reached. The count is still 0 right after the call, and -12308 arrives once the engine is
  // driven.
  ASSERT_EQ(pool(kNoRoute)->AioDeleteChunk(&ctx), 0);
  EXPECT_EQ(calls, 0);
  ASSERT_TRUE(Pump(engine_.get(), [&] { return calls > 0; }));
  EXPECT_EQ(ctx.ret, -12308);
}

TEST_F(PoolTest, DeleteOfAnAppendingChunkIsRefused) {
  const uint64_t id = Alloc();
  AppendCall call(id, Bytes(10, 1));
  ASSERT_EQ(pool(kRep)->AioAppendChunk(&call.ctx), 0);
  AioDeleteChunkContext ctx;
  ctx.chunk_id = id;
  ctx.callback = [](AioDeleteChunkContext*) { FAIL(); };
  EXPECT_EQ(pool(kRep)->AioDeleteChunk(&ctx), -12307);
  ASSERT_TRUE(Pump(engine_.get(), [&] { return call.calls > 0; }));
  // The refusal is final: the delete is not remembered and sent after the append completes.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(CountType(*servers_[i], ::store::PURGE), 0);
}

// ---- query ----

TEST_F(PoolTest, QueryAsksShardsInOrderUntilOneAnswers) {
  ChunkInfo info;
  const uint64_t missing = ChunkOf(kRep, 77);
  // Code 12102 is an answer in its own right and ends the query at the first shard. Code 12104,
  // set further down, makes the query move on to the next.
  EXPECT_EQ(pool(kRep)->QueryChunk(missing, &info), -12102);
  EXPECT_EQ(CountType(*servers_[0], ::store::QUERY), 1);
  EXPECT_EQ(CountType(*servers_[1], ::store::QUERY), 0);

  const uint64_t id = ChunkOf(kRep, 78);
  PutAll(id, Bytes(5000, 1));
  Knob(0, "answer=query:12104");
  common::testutil::LogCapture logs;
  EXPECT_EQ(pool(kRep)->QueryChunk(id, &info), 0);
  EXPECT_EQ(info.chunk_id, id);
  EXPECT_EQ(info.length, 5000u);
  EXPECT_FALSE(info.is_sealed);
  EXPECT_EQ(logs.Count("send query request again, next_index=1"), 1);
  EXPECT_EQ(CountType(*servers_[2], ::store::QUERY), 0);
}

// ---- seal ----

struct SealCall {
  // The length is both input and output: the length asked for before the call, and the chunk's
  // sealed length afterwards if a shard reported one.
  AioSealChunkContext ctx;
  int calls = 0;
  SealCall(uint64_t chunk_id, uint32_t length) {
    ctx.chunk_id = chunk_id;
    ctx.length = length;
    ctx.callback = [this](AioSealChunkContext*) { ++calls; };
  }
};

// The shards are asked one after another, each once, and the caller gets the last one's code. With
// a requested length other than 0 the next shard follows without the timers' clock being moved. No
// shard reported a length, so the caller's 4096 stays.
TEST_F(PoolTest, SealTriesEachShardOnceAndKeepsTheLengthOnFailure) {
  Knob(0, "answer=seal:12104");
  Knob(1, "answer=seal:12104");
  Knob(2, "answer=seal:12139");
  SealCall call(ChunkOf(kRep, 5), 4096);
  common::testutil::LogCapture logs;
  ASSERT_EQ(pool(kRep)->AioSealChunk(&call.ctx), 0);
  ASSERT_TRUE(Pump(engine_.get(), [&] { return call.calls > 0; }));
  EXPECT_EQ(call.ctx.ret, -12139);
  EXPECT_EQ(call.ctx.length, 4096u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(CountType(*servers_[i], ::store::SEAL), 1);
  // Each reply's hop is traced with its job.
  EXPECT_EQ(logs.Count(" job=0x"), 3);
}

TEST_F(PoolTest, SealOfLengthZeroWaitsBeforeTheNextShard) {
  const uint64_t id = ChunkOf(kRep, 6);
  PutAll(id, Bytes(300, 1));
  Knob(0, "answer=seal:12104");
  common::testutil::LogCapture logs;
  SealCall call(id, 0);
  ASSERT_EQ(pool(kRep)->AioSealChunk(&call.ctx), 0);
  ASSERT_TRUE(Pump(engine_.get(), [&] { return logs.Count("will retry seal at next shard after 1000ms") == 1; }));
  // A further round of the engine, so that a seal sent to the next shard too early would show up
  // in the count below.
  engine_->ProcessCompletion(10);
  EXPECT_EQ(CountType(*servers_[1], ::store::SEAL), 0);
  Advance(Pool::kSealZeroNextShardMs);
  ASSERT_TRUE(Pump(engine_.get(), [&] { return call.calls > 0; }));
  EXPECT_EQ(call.ctx.ret, 0);
  // The second shard's length, 300, replaces the 0 that was asked for, and its success ends the
  // seal before the third shard.
  EXPECT_EQ(call.ctx.length, 300u);
  EXPECT_EQ(CountType(*servers_[2], ::store::SEAL), 0);
}

// Code 12141 is retried at the same shard after seal_txn_timeout_ms instead of moving on. There is
// one such retry: its failure ends the seal, even with 12104, a code that sends a first attempt on
// to the next shard.
TEST_F(PoolTest, RecoveryTransactionFailureRetriesTheSameShardOnce) {
  Knob(0, "answer=seal:12141");
  common::testutil::LogCapture logs;
  SealCall call(ChunkOf(kRep, 7), 4096);
  ASSERT_EQ(pool(kRep)->AioSealChunk(&call.ctx), 0);
  ASSERT_TRUE(Pump(engine_.get(), [&] { return logs.Count("get recovery txn failed") == 1; }));
  EXPECT_EQ(logs.Count("retry internal_ms=3000"), 1);
  // Changed during the wait, so the final -12104 can only come from the second request to this
  // shard.
  Knob(0, "answer=seal:12104");
  // At 2900 of the 3000 ms nothing may have been sent yet; the next 100 ms complete the interval.
  // The margin also absorbs the real time that passes between the two steps.
  Advance(options_.seal_txn_timeout_ms - 100);
  EXPECT_EQ(CountType(*servers_[0], ::store::SEAL), 1);
  Advance(100);
  ASSERT_TRUE(Pump(engine_.get(), [&] { return call.calls > 0; }));
  EXPECT_EQ(call.ctx.ret, -12104);
  EXPECT_EQ(CountType(*servers_[0], ::store::SEAL), 2);
  EXPECT_EQ(CountType(*servers_[1], ::store::SEAL), 0);
  EXPECT_EQ(CountType(*servers_[2], ::store::SEAL), 0);
}

TEST_F(PoolTest, AlreadySealedEndsTheSealWithTheReportedLength) {
  const uint64_t id = Alloc();
  // The answer carries a length next to its code. An already sealed chunk ends the seal at this
  // shard: the code is passed on, the reported 777 replaces the requested 4096, and the chunk
  // leaves the cache because it can take no more appends.
  Knob(0, "answer=seal:12132:777");
  SealCall call(id, 4096);
  ASSERT_EQ(pool(kRep)->AioSealChunk(&call.ctx), 0);
  ASSERT_TRUE(Pump(engine_.get(), [&] { return call.calls > 0; }));
  EXPECT_EQ(call.ctx.ret, -12132);
  EXPECT_EQ(call.ctx.length, 777u);
  EXPECT_EQ(CountType(*servers_[1], ::store::SEAL), 0);
  EXPECT_EQ(pool(kRep)->GetChunk(id), nullptr);
}

TEST_F(PoolTest, PoolDestroyedWithARetryPendingCompletesTheSeal) {
  Knob(0, "answer=seal:12141");
  common::testutil::LogCapture logs;
  SealCall call(ChunkOf(kRep, 8), 4096);
  ASSERT_EQ(pool(kRep)->AioSealChunk(&call.ctx), 0);
  ASSERT_TRUE(Pump(engine_.get(), [&] { return logs.Count("get recovery txn failed") == 1; }));
  // The retry is waiting on a timer that will not run any more. Destruction has to complete the
  // seal itself, with the last error it got, or the caller would wait forever.
  engine_.reset();
  EXPECT_EQ(call.calls, 1);
  EXPECT_EQ(call.ctx.ret, -12141);
}

// ---- reads ----

TEST_F(PoolTest, ReadMovesFromReplicaToReplica) {
  const uint64_t id = ChunkOf(kRep, 20);
  const std::string data = Bytes(8192, 3);
  // Only the third replica holds the chunk, so the read succeeds after two moves, one for each
  // failure code.
  servers_[2]->Put(3, id, data, Bytes(128, 4));
  Knob(0, "answer=read:12104");
  Knob(1, "answer=read:12103");
  common::testutil::LogCapture logs;
  common::IOSlice got, meta;
  EXPECT_EQ(pool(kRep)->ReadChunk(id, 0, 8192, false, &got, &meta), 0);
  EXPECT_EQ(got.to_string(), data);
  EXPECT_EQ(meta.to_string(), Bytes(128, 4));
  EXPECT_EQ(logs.Count("retry read replica chunk, cur_index=1"), 1);
  EXPECT_EQ(logs.Count("retry read replica chunk, cur_index=2"), 1);

  // Every replica failing: the last one's code.
  Knob(2, "answer=read:12139");
  EXPECT_EQ(pool(kRep)->ReadChunk(id, 0, 8192, false, &got, &meta), -12139);
}

// The first replica returns half of the data. The read goes to the next replica and must empty the
// caller's slices first; otherwise the result would be 2048 stale bytes followed by the full 4096.
TEST_F(PoolTest, ShortReadRetriesWithEmptySlices) {
  const uint64_t id = ChunkOf(kRep, 21);
  const std::string data = Bytes(4096, 5);
  PutAll(id, data, Bytes(64, 6));
  Knob(0, "short=read");
  common::IOSlice got, meta;
  EXPECT_EQ(pool(kRep)->ReadChunk(id, 0, 4096, false, &got, &meta), 0);
  EXPECT_EQ(got.to_string(), data);  // not the short half in front
  EXPECT_EQ(meta.to_string(), Bytes(64, 6));
  EXPECT_EQ(CountType(*servers_[1], ::store::READ), 1);
  EXPECT_EQ(CountType(*servers_[2], ::store::READ), 0);
}

TEST_F(PoolTest, MetaOnlyReadIsJudgedByItsMeta) {
  const uint64_t id = ChunkOf(kRep, 22);
  PutAll(id, Bytes(4096, 1), Bytes(64, 2));
  common::IOSlice got, meta;
  // For 4096 bytes of data 64 bytes of meta are due, and that number decides whether the reply is
  // complete. The empty data slice must not make it look short, so the second replica is not
  // asked.
  EXPECT_EQ(pool(kRep)->ReadChunk(id, 0, 4096, true, &got, &meta), 0);
  EXPECT_TRUE(got.empty());
  EXPECT_EQ(meta.size(), 64u);
  EXPECT_EQ(CountType(*servers_[1], ::store::READ), 0);

  PutAll(id, Bytes(4096, 1), Bytes(63, 2));
  common::testutil::LogCapture logs;
  EXPECT_EQ(pool(kRep)->ReadChunk(id, 0, 4096, true, &got, &meta), 0);  // short on every replica
  EXPECT_EQ(meta.size(), 63u);
  EXPECT_EQ(logs.Count("read less but is finished"), 1);
  // The first server served both reads, the others just the second one, which went through all
  // replicas before the short meta was accepted.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(CountType(*servers_[i], ::store::READ), i == 0 ? 2 : 1);
}

TEST_F(PoolTest, ReadRangeChecks) {
  const uint64_t id = ChunkOf(kRep, 23);
  common::IOSlice got, meta;
  // The range ends exactly at the chunk size and is therefore sent. The result is left unchecked
  // because no server holds this chunk; what counts is that a request went out.
  pool(kRep)->ReadChunk(id, kChunkSize - 4096, 4096, false, &got, &meta);
  EXPECT_EQ(CountType(*servers_[0], ::store::READ), 1);  // sent
  EXPECT_EQ(pool(kRep)->ReadChunk(id, kChunkSize - 4096, 4097, false, &got, &meta), -12304);
  // In 32 bits this end would wrap around to 1 and look valid, so the check must not add offset
  // and length in that width.
  EXPECT_EQ(pool(kRep)->ReadChunk(id, UINT32_MAX, 2, false, &got, &meta), -12304);
  EXPECT_EQ(pool(kRep)->ReadChunk(id, 0, 0, false, &got, &meta), -12305);
  EXPECT_EQ(CountType(*servers_[0], ::store::READ), 1);

  AioReadChunkContext ctx;
  ctx.chunk_id = id;
  ctx.length = 4096;
  ctx.service_type = 256;
  ctx.callback = [](AioReadChunkContext*) { FAIL(); };
  EXPECT_EQ(pool(kRep)->AioReadChunk(&ctx), -12305);
  ctx.chunk_id = ChunkOf(kEC, 1);
  // Back to an accepted value, so that the two calls below are refused for their pools: kEC has no
  // erasure code without a stripe unit, and kTwoLevels has two protect levels.
  ctx.service_type = 0;
  EXPECT_EQ(pool(kEC)->AioReadChunk(&ctx), -12301);
  ctx.chunk_id = ChunkOf(kTwoLevels, 1);
  EXPECT_EQ(pool(kTwoLevels)->AioReadChunk(&ctx), -12301);
}

// ---- sparse reads ----

struct Sparse {
  // The context holds plain pointers to the segments. Separate heap objects keep their addresses
  // while this vector grows, and a Sparse must live until its read completes.
  std::vector<std::unique_ptr<SparseReadSegment>> owned;
  AioSparseReadChunkContext ctx;
  explicit Sparse(uint64_t chunk_id, const std::vector<std::pair<uint32_t, uint32_t>>& segments) {
    ctx.chunk_id = chunk_id;
    for (const auto& [offset, length] : segments) {
      owned.push_back(std::make_unique<SparseReadSegment>());
      owned.back()->offset = offset;
      owned.back()->length = length;
      ctx.segments.push_back(owned.back().get());
    }
  }
};

TEST_F(PoolTest, SparseSegmentChecks) {
  std::vector<std::pair<uint32_t, uint32_t>> max_count, over_count;
  // One-byte segments at 0, 2, 4 and so on: in order and with gaps, so the number of segments is
  // the one limit they can exceed.
  for (uint32_t i = 0; i < 257; ++i) over_count.emplace_back(i * 2, 1);
  max_count.assign(over_count.begin(), over_count.begin() + 256);
  struct Case {
    std::vector<std::pair<uint32_t, uint32_t>> segments;
    int expected;
    std::string log;
  };
  // The limits are tested from both sides: 256 segments, 2097152 bytes in total, and an end at the
  // chunk size all pass, while one more fails. Touching segments pass. A start of 4095 after an
  // end of 4096 is an overlap, and a second start of 10 breaks the order, each with its own
  // message. The last case is an empty list.
  const std::vector<Case> cases = {
      {max_count, 0, ""},
      {over_count, -12305, "sparse read io count is more than 256"},
      {{{0, 1048576}, {1048576, 1048576}}, 0, ""},
      {{{0, 1048576}, {1048576, 1048577}}, -12305, "sparse read io size is more than 2097152"},
      {{{0, 4096}, {4096, 4096}}, 0, ""},
      {{{0, 4096}, {4095, 10}}, -12305, "not allow to recover, chunk_id=" + std::to_string(ChunkOf(kRep, 1)) +
                                            ", pre_end=4096, offset=4095"},
      {{{10, 1}, {10, 5}}, -12305, "sparse read context offset is not in order"},
      {{{0, 10}, {20, 10}, {40, 0}}, -12305, "sparse read context length is not allow 0"},
      {{{kChunkSize - 4096, 4096}}, 0, ""},
      {{{kChunkSize - 4096, 4097}}, -12304, "sparse read is exceed chunk max size"},
      {{}, -12305, ""},
  };
  for (const Case& c : cases) {
    Sparse sparse(ChunkOf(kRep, 1), c.segments);
    common::testutil::LogCapture logs;
    EXPECT_EQ(pool(kRep)->CheckSparseReadContext(&sparse.ctx), c.expected) << c.log;
    if (!c.log.empty()) {
      EXPECT_EQ(logs.Count(c.log), 1) << c.log;
    }
  }
}

TEST_F(PoolTest, SparseReadMergesTouchingSegmentsAndFillsEach) {
  const uint64_t id = ChunkOf(kRep, 30);
  const std::string data = Bytes(32768, 9);
  const std::string meta = Bytes(512, 3);
  PutAll(id, data, meta);
  // The first replica fails, so the merged request must be built correctly for the second one too,
  // where it is inspected.
  Knob(0, "answer=sparse_read:12104");
  Sparse sparse(id, {{0, 4096}, {4096, 4096}, {16384, 8192}});
  int calls = 0;
  sparse.ctx.callback = [&](AioSparseReadChunkContext*) { ++calls; };
  ASSERT_EQ(pool(kRep)->AioSparseReadChunk(&sparse.ctx), 0);
  ASSERT_TRUE(Pump(engine_.get(), [&] { return calls > 0; }));
  EXPECT_EQ(sparse.ctx.ret, 0);
  const std::vector<ChunkServerSim::Request> requests = servers_[1]->requests();
  ASSERT_EQ(requests.size(), 1u);
  // The first two segments touch at 4096 and travel as one range of 8192 bytes; the third stands
  // apart. The reply's two ranges are then divided over the three segments the caller passed.
  ASSERT_EQ(requests[0].request.read_segs_size(), 2);
  EXPECT_EQ(requests[0].request.read_segs(0).offset(), 0u);
  EXPECT_EQ(requests[0].request.read_segs(0).length(), 8192u);
  EXPECT_EQ(requests[0].request.read_segs(1).offset(), 16384u);
  EXPECT_EQ(requests[0].request.read_segs(1).length(), 8192u);
  for (const auto& segment : sparse.owned) {
    EXPECT_EQ(segment->data.to_string(), data.substr(segment->offset, segment->length)) << segment->offset;
    // One byte of meta covers 64 bytes of data, hence the shift by 6: the segment at 16384 with
    // 8192 bytes takes 128 bytes of meta from position 256.
    EXPECT_EQ(segment->meta.to_string(), meta.substr(segment->offset >> 6, segment->length >> 6)) << segment->offset;
  }
}

TEST_F(PoolTest, ShortSparseReplyRetriesWithEmptySegments) {
  const uint64_t id = ChunkOf(kRep, 31);
  const std::string data = Bytes(8192, 2);
  PutAll(id, data, Bytes(128, 1));
  Knob(0, "short=sparse_read");
  Sparse sparse(id, {{0, 4096}, {6144, 2048}});
  int calls = 0;
  sparse.ctx.callback = [&](AioSparseReadChunkContext*) { ++calls; };
  ASSERT_EQ(pool(kRep)->AioSparseReadChunk(&sparse.ctx), 0);
  ASSERT_TRUE(Pump(engine_.get(), [&] { return calls > 0; }));
  EXPECT_EQ(sparse.ctx.ret, 0);
  // Anything kept from the short first reply would stand in front of the second replica's data and
  // break these comparisons.
  EXPECT_EQ(sparse.owned[0]->data.to_string(), data.substr(0, 4096));
  EXPECT_EQ(sparse.owned[1]->data.to_string(), data.substr(6144, 2048));
  EXPECT_EQ(CountType(*servers_[2], ::store::SPARSE_READ), 0);

  // Without a callback the read completes all the same.
  Sparse quiet(id, {{0, 64}});
  ASSERT_EQ(pool(kRep)->AioSparseReadChunk(&quiet.ctx), 0);
  // With no callback to count, the data arriving in the segment is the sign of completion.
  ASSERT_TRUE(Pump(engine_.get(), [&] { return !quiet.owned[0]->data.empty(); }));
}

TEST_F(PoolTest, SparseReplyThatDisagreesWithItsSegmentsIsShort) {
  const uint64_t id = ChunkOf(kRep, 32);
  PutAll(id, Bytes(8192, 4));  // no meta: every reply lacks the 64 meta bytes its segment takes
  Sparse sparse(id, {{0, 4096}});
  int calls = 0;
  sparse.ctx.callback = [&](AioSparseReadChunkContext*) { ++calls; };
  common::testutil::LogCapture logs;
  ASSERT_EQ(pool(kRep)->AioSparseReadChunk(&sparse.ctx), 0);
  ASSERT_TRUE(Pump(engine_.get(), [&] { return calls > 0; }));
  EXPECT_EQ(sparse.ctx.ret, 0);
  // Each of the three replies is counted short and leads to the next replica. After the last one
  // the read is accepted with 0, as in a plain read.
  EXPECT_EQ(logs.Count("counted short"), 3);
  EXPECT_EQ(logs.Count("read less but is finished"), 1);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(CountType(*servers_[i], ::store::SPARSE_READ), 1);
}

// ---- backends ----

TEST_F(PoolTest, ReplicatedBackendListsPresentShardsInIndexOrder) {
  constexpr uint32_t kPool = 12;
  ::store::ChunkDistributionMapResponse map = store::testutil::MakeMap(kPool, 5, 1, {{6, 0}}, 6);
  auto* shards = map.mutable_cdmap()->mutable_pgs_set()->mutable_pgs(0)->mutable_init_set();
  // A vdisk id of 0 marks a shard that is absent. Indexes and positions drift apart from here on,
  // which the checks below depend on.
  shards->Mutable(3)->set_vdisk_id(0);  // index 3 has no shard
  shards->SwapElements(0, 4);           // the records arrive out of order
  ASSERT_TRUE(engine_->NotifyCDMapChanged(&map));
  std::vector<ProtectLevel>* levels = nullptr;
  const uint32_t pg_id = kPool << 24;
  const uint32_t level_cnt = engine_->cdmap()->GetProtectInfoByPGId(pg_id, &levels);
  PGBackend* backend = pool(kPool)->GetPGBackend(pg_id, levels, level_cnt);
  ASSERT_NE(backend, nullptr);
  // The second call returns the cached backend, not a new one.
  EXPECT_EQ(pool(kPool)->GetPGBackend(pg_id, levels, level_cnt), backend);
  std::vector<uint32_t> indexes;
  for (const ShardInfoS& shard : backend->active_shards()) indexes.push_back(shard.shard_idx);
  EXPECT_EQ(indexes, (std::vector<uint32_t>{0, 1, 2, 4, 5}));
  EXPECT_EQ(backend->GetShardInfoById(3), nullptr);
  ASSERT_NE(backend->GetShardInfoById(4), nullptr);
  // Lookup goes by shard index, not by position: shard 4 is the fourth present shard, at position
  // 3. The pointer leads into the backend's own list and is not the caller's to free.
  EXPECT_EQ(backend->GetShardInfoById(4), &backend->active_shards()[3]);

  struct Case {
    uint32_t offset, length, meta_length;
  };
  // Meta is asked for when the range falls on whole 64-byte units: 4096 bytes at 8192 take 4096 /
  // 64 = 64. An offset or a length of 100 does not divide evenly, so none is requested.
  for (const Case& c : std::vector<Case>{{8192, 4096, 64}, {100, 4096, 0}, {0, 100, 0}}) {
    AioReadChunkContext ctx;
    ctx.chunk_id = ChunkOf(kPool, 0);
    ctx.offset = c.offset;
    ctx.length = c.length;
    std::unique_ptr<ChunkGroupIORequest> plan(backend->GenerateChunkIORequest(&ctx));
    // One request for each present shard, five and not six; the request at position 3 is addressed
    // to shard 4.
    ASSERT_EQ(plan->total_cnt_, 5u);
    EXPECT_EQ(plan->GetSingleChunkIORequest(0)->meta_length, c.meta_length) << c.offset << " " << c.length;
    EXPECT_EQ(plan->GetSingleChunkIORequest(3)->address.shard_idx, 4u);
    EXPECT_EQ(plan->GetSingleChunkIORequest(3)->shard_index, kReplicaShardIndex);
  }
}

// ---- request groups ----

TEST(RequestGroupTest, SuccessRulesAndNumbering) {
  ECChunkGroupIORequest read;
  read.op_type_ = OP_READ;
  read.need_cnt_ = 4;
  // The group takes ownership of the requests added to it, links each back to itself and numbers
  // them from 0 in the order they are added.
  for (int i = 0; i < 6; ++i) read.AddSingleChunkIORequest(new ECSingleChunkIORequest(OP_READ));
  EXPECT_EQ(read.GetSingleChunkIORequest(5)->record_index, 5u);
  EXPECT_EQ(read.GetSingleChunkIORequest(5)->group, &read);
  // A read needs need_cnt_ successes: with 4 of 6 shards it succeeds in spite of two failures.
  read.success_cnt_ = 4;
  read.fail_cnt_ = 2;
  EXPECT_TRUE(read.IsSuccess());
  ECChunkGroupIORequest append;
  append.op_type_ = OP_APPEND;
  append.need_cnt_ = 4;
  append.total_cnt_ = 6;
  // An append needs all of its shards: 5 of 6 fail it although need_cnt_ is 4.
  append.success_cnt_ = 5;
  EXPECT_FALSE(append.IsSuccess());
  RepChunkGroupIORequest rep;
  for (int i = 0; i < 3; ++i) rep.AddSingleChunkIORequest(new SingleChunkIORequest(OP_READ));
  rep.success_cnt_ = 2;
  rep.fail_cnt_ = 1;
  // A replicated group also counts successes against its total. Two successes and one failure make
  // it finished, 2 + 1 = 3, but not successful.
  EXPECT_FALSE(rep.IsSuccess());
  EXPECT_TRUE(rep.IsFinished());
  // The request is freed by hand, so its slot has to be cleared or the group's destructor would
  // free it a second time.
  delete rep.sck_io_req_list_[1];
  rep.sck_io_req_list_[1] = nullptr;  // destruction skips empty slots

  ChunkGroupQueryRequest query(1);
  for (int i = 0; i < 3; ++i) query.AddSingleChunkQueryRequest(new SingleChunkQueryRequest);
  EXPECT_EQ(query.GetSingleChunkQueryRequest(2)->record_index, 2u);
  ChunkGroupDeleteRequest del(1);
  auto* record = new SingleChunkDeleteRequest;
  // A delete group keeps the record index its caller set, unlike the groups above, which assign
  // one by position. The lookup still goes by position: record 7 is found at 0.
  record->record_index = 7;
  del.AddSingleChunkDeleteRequest(record);
  EXPECT_EQ(del.GetSingleChunkDeleteRequest(0)->record_index, 7u);
  EXPECT_EQ(del.total_cnt_, 1u);
}

}  // namespace
}  // namespace cc
}  // namespace store
}  // namespace tarn
}  // namespace quarn
