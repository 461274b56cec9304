// The chunk client engine against a simulated chunk master: following the master's map versions,
// pool management, the entry checks of chunk operations, reply routing, latencies and teardown.
#include "store/client/chunkclient/chunkclientimpl.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/local_timer.h"
#include "common/log/log_capture_testutil.h"
#include "common/sync_point.h"
#include "rpc/controller.h"
#include "store/chunk_distribution/chunk_distribution_map_testutil.h"
#include "store/client/chunkclient/chunkclient_testutil.h"
#include "store/client/chunkclient/pool.h"

namespace quarn {
namespace tarn {
namespace store {
namespace cc {
namespace {

using sim::ChunkMasterSim;
using testutil::Count;
using testutil::Pump;

constexpr int kMapMethod = 7;
constexpr int kListMethod = 6;

::store::AskChunkMasterResponse* Ask(uint32_t pool_id, uint64_t version) {
  auto* reply = new ::store::AskChunkMasterResponse;
  reply->set_success(true);
  ::store::CDMapInfo* info = reply->add_cdmap_info();
  info->set_pool_id(pool_id);
  info->set_cdmap_ver(version);
  return reply;
}

uint64_t ChunkOf(uint64_t pool_id, uint64_t index) { return (pool_id << 56) | index; }

class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sim_ = testutil::StartChunkMaster(kMaster);
    options_ = testutil::TestOptions(sim_->name());
  }
  std::unique_ptr<ChunkClientImpl> NewEngine() {
    auto engine = std::make_unique<ChunkClientImpl>(options_.cm_addr_list, 0, true);
    EXPECT_EQ(engine->Init(&options_), 0);
    return engine;
  }
  // The first drive step asks the master, which reports every pool: waits until both maps were fetched
  // (pool 42's applied, pool 3's applied or refused).
  void Settle(ChunkClientImpl* engine) {
    ASSERT_TRUE(Pump(engine, [&] {
      return engine->cdmap_state(42).cdmap_ver != 0 && !engine->cdmap_state(3).updating &&
             Count(*sim_, kMapMethod) >= 2;
    }));
  }
  // Hands an ask reply to the engine and drives it until the fetch it may start has ended.
  void AskAndSettle(ChunkClientImpl* engine, uint32_t pool_id, uint64_t version) {
    engine->HandleAskMasterResponse(Ask(pool_id, version), sim_->name());
    ASSERT_TRUE(Pump(engine, [&] { return !engine->cdmap_state(static_cast<uint8_t>(pool_id)).updating; }));
  }

  static constexpr const char* kMaster = "127.0.43.1";
  std::unique_ptr<ChunkMasterSim> sim_;
  ChunkClientOptions options_;
};

TEST_F(EngineTest, AskRepliesFetchOnlyNewerMapsAndFailedFetchesRetry) {
  ASSERT_TRUE(sim_->SetKnob("map_version=3:7").Ok());
  auto engine = NewEngine();
  common::testutil::LogCapture logs;
  Settle(engine.get());  // the report {pool 3, version 7} of the first ask
  const int before = Count(*sim_, kMapMethod) - 1;
  EXPECT_EQ(before, 1);  // pool 42's map
  EXPECT_EQ(logs.Count("UpdateCDMap Success pool_id=3 new version=7"), 1);
  EXPECT_EQ(engine->cdmap_state(3).cdmap_ver, 7u);
  EXPECT_TRUE(engine->IsPoolValid(3));
  ASSERT_NE(engine->FindPool(3), nullptr);
  EXPECT_EQ(engine->FindPool(3)->pool_info().pool_name(), "pool3");

  AskAndSettle(engine.get(), 3, 7);  // same version: nothing to fetch
  AskAndSettle(engine.get(), 3, 6);
  EXPECT_EQ(Count(*sim_, kMapMethod), before + 1);

  ASSERT_TRUE(sim_->SetKnob("map_version=3:8").Ok());
  AskAndSettle(engine.get(), 3, 8);
  EXPECT_EQ(Count(*sim_, kMapMethod), before + 2);
  EXPECT_EQ(engine->cdmap_state(3).cdmap_ver, 8u);

  // A failed fetch clears the mark and keeps the version; the next report retries.
  ASSERT_TRUE(sim_->SetKnob("fail=7:12203").Ok());
  ASSERT_TRUE(sim_->SetKnob("map_version=3:9").Ok());
  AskAndSettle(engine.get(), 3, 9);
  EXPECT_EQ(Count(*sim_, kMapMethod), before + 3);
  EXPECT_EQ(engine->cdmap_state(3).cdmap_ver, 8u);
  ASSERT_TRUE(sim_->SetKnob("fail=7:0").Ok());
  AskAndSettle(engine.get(), 3, 9);
  EXPECT_EQ(Count(*sim_, kMapMethod), before + 4);
  EXPECT_EQ(engine->cdmap_state(3).cdmap_ver, 9u);
}

TEST_F(EngineTest, ARefreshInFlightBlocksFurtherFetchesAndOutOfRangePoolsAreSkipped) {
  auto engine = NewEngine();
  Settle(engine.get());
  ASSERT_TRUE(sim_->SetKnob("map_version=42:5").Ok());
  common::testutil::LogCapture logs;
  const int before = Count(*sim_, kMapMethod);
  engine->HandleAskMasterResponse(Ask(42, 5), sim_->name());
  engine->HandleAskMasterResponse(Ask(42, 5), sim_->name());
  engine->HandleAskMasterResponse(Ask(256, 5), sim_->name());
  engine->HandleAskMasterResponse(Ask(300, 5), sim_->name());
  ASSERT_TRUE(Pump(engine.get(), [&] { return engine->cdmap_state(42).cdmap_ver == 5; }));
  EXPECT_EQ(Count(*sim_, kMapMethod), before + 1);
  EXPECT_EQ(logs.Count("reports pool_id=256 outside"), 1);
  EXPECT_EQ(logs.Count("reports pool_id=300 outside"), 1);
  EXPECT_FALSE(engine->cdmap_state(0).updating);  // 256 did not land on pool 0
}

TEST_F(EngineTest, MalformedMapIsNotApplied) {
  ASSERT_TRUE(sim_->SetKnob("malformed=3:pg_cnt").Ok());
  auto engine = NewEngine();
  Settle(engine.get());
  AskAndSettle(engine.get(), 3, 2);
  EXPECT_FALSE(engine->IsPoolValid(3));
  EXPECT_EQ(engine->cdmap_state(3).cdmap_ver, 0u);
  EXPECT_EQ(engine->FindPool(3), nullptr);
  PoolInfo info;
  EXPECT_EQ(engine->OpenPool(3, &info), -12122);
  EXPECT_FALSE(engine->IsPoolValid(3));
}

// An open answered without a map succeeds with an empty description: zero values, service level 1.
TEST_F(EngineTest, OpenReplyWithoutAMapOpensFromAnEmptyDescription) {
  ASSERT_TRUE(sim_->SetKnob("malformed=3:nomap").Ok());
  auto engine = NewEngine();
  Settle(engine.get());
  PoolInfo info;
  info.chunk_size = 77;
  ASSERT_EQ(engine->OpenPool(3, &info), 0);
  EXPECT_EQ(info.pool_id, 3u);
  EXPECT_EQ(info.pool_type, 1u);
  EXPECT_EQ(info.chunk_size, 0u);
  EXPECT_EQ(info.total_capacity, 0u);
  EXPECT_NE(engine->FindPool(3), nullptr);
  EXPECT_FALSE(engine->IsPoolValid(3));
  AioOpenPoolContext ctx;
  ctx.pool_id = 3;
  int calls = 0;
  ctx.callback = [&](AioOpenPoolContext*) { ++calls; };
  ASSERT_EQ(engine->AioOpenPool(&ctx), 0);
  ASSERT_TRUE(Pump(engine.get(), [&] { return calls == 1; }));
  EXPECT_EQ(ctx.ret, 0);
  EXPECT_EQ(ctx.pool_info.pool_type, 1u);
}

TEST_F(EngineTest, ProcessCompletionFollowsTheMasterByItself) {
  options_.updatecdmap_interval_ms = 0;
  auto engine = NewEngine();
  ASSERT_TRUE(Pump(engine.get(), [&] { return engine->IsPoolValid(3) && engine->IsPoolValid(42); }));
  EXPECT_GE(Count(*sim_, 10), 2);  // the synchronous ask of Init, then the periodic ones
}

// What an owner may sleep between idle drive steps: until the ask, the record log or a timer of
// the thread is due, whichever comes first.
TEST_F(EngineTest, IdleTimeEndsAtTheNextAskRecordLogOrTimer) {
  struct Noop : common::LocalTimerContext {
    void Run(uint64_t) override {}
    void Cancel(uint64_t) override {}
  } noop;
  constexpr uint64_t kSecond = 1000ULL * 1000 * 1000;
  options_.check_chunk_cnt_interval_s = 120;  // the ask's interval is an hour (test options)
  auto engine = NewEngine();
  EXPECT_EQ(engine->IdleNs(3600 * kSecond), 0u);  // the first drive step asks the chunk master
  engine->ProcessCompletion(10);
  const uint64_t quiet = engine->IdleNs(3600 * kSecond);
  EXPECT_GT(quiet, 100 * kSecond);
  EXPECT_LE(quiet, 121 * kSecond);
  EXPECT_EQ(engine->IdleNs(1000), 1000u);

  common::LocalTimer* timers = common::LocalTimer::GetInstance();
  const uint64_t id = timers->StartTimer(50, &noop);
  EXPECT_LE(engine->IdleNs(3600 * kSecond), 50 * kSecond / 1000);
  common::LocalTimer::AdvanceForTest(50 * kSecond / 1000 + 1);
  EXPECT_EQ(engine->IdleNs(3600 * kSecond), 0u);
  common::LocalTimer::ResetTestOffset();
  timers->CancelTimer(id);
  EXPECT_GT(engine->IdleNs(3600 * kSecond), 50 * kSecond / 1000);
}

// An owner that completions do not wake keeps driving the engine while one may still arrive: a job
// queued and not yet run, or a chunk-master call waiting for its answer.
TEST_F(EngineTest, AwaitsCompletionsWhileAJobOrAMasterCallIsOutstanding) {
  auto engine = NewEngine();
  Settle(engine.get());
  ASSERT_TRUE(Pump(engine.get(), [&] { return !engine->AwaitsCompletions(); }));
  ASSERT_TRUE(engine->SubmitAsyncManageJob(new ChunkClientImpl::Job{[] {}}));
  EXPECT_TRUE(engine->AwaitsCompletions());
  EXPECT_EQ(engine->PollingAsyncManageJobs(UINT32_MAX), 1u);
  EXPECT_FALSE(engine->AwaitsCompletions());
  AioOpenPoolContext ctx;
  ctx.pool_id = 3;
  int calls = 0;
  ctx.callback = [&](AioOpenPoolContext*) { ++calls; };
  ASSERT_EQ(engine->AioOpenPool(&ctx), 0);
  EXPECT_EQ(calls, 0);  // callbacks run only in the owner's drive steps
  EXPECT_TRUE(engine->AwaitsCompletions());
  ASSERT_TRUE(Pump(engine.get(), [&] { return calls == 1 && !engine->AwaitsCompletions(); }));
}

TEST_F(EngineTest, PoolManagementSyncAndAsync) {
  auto engine = NewEngine();
  Settle(engine.get());
  std::vector<PoolInfo> pools;
  ASSERT_EQ(engine->ListPoolsInfo(&pools), 0);
  ASSERT_EQ(pools.size(), 2u);
  EXPECT_EQ(pools[0].pool_id, 3u);
  EXPECT_EQ(pools[0].pool_name, "pool3");
  EXPECT_EQ(pools[1].pool_id, 42u);

  AioListPoolsInfoContext list;
  int calls = 0;
  list.callback = [&](AioListPoolsInfoContext*) { ++calls; };
  ASSERT_EQ(engine->AioListPoolsInfo(&list), 0);
  ASSERT_TRUE(Pump(engine.get(), [&] { return calls == 1; }));
  EXPECT_EQ(list.ret, 0);
  EXPECT_EQ(list.pools.size(), 2u);

  CapicityInfo cap;
  ASSERT_EQ(engine->GetCapicityInfo({42, 3}, &cap), 0);
  ASSERT_EQ(cap.pool_cap_infos.size(), 2u);
  EXPECT_EQ(cap.pool_cap_infos[0].pool_id, 42u);
  EXPECT_EQ(cap.available_cluster_capacity, 2ULL << 40);

  AioGetPoolsCapContext caps;
  caps.pool_ids = {3};
  caps.callback = [&](AioGetPoolsCapContext*) { ++calls; };
  ASSERT_EQ(engine->AioGetPoolsCap(&caps), 0);
  ASSERT_TRUE(Pump(engine.get(), [&] { return calls == 2; }));
  ASSERT_EQ(caps.cap_info.pool_cap_infos.size(), 1u);

  // Opening applies the map but leaves the refresh state: the next report fetches the map again.
  PoolInfo info;
  info.pool_name = "kept";
  ASSERT_EQ(engine->OpenPool(3, &info), 0);
  EXPECT_EQ(info.pool_id, 3u);
  EXPECT_EQ(info.pool_type, 1u);
  EXPECT_EQ(info.chunk_size, 64u << 20);
  EXPECT_EQ(info.pool_name, "kept");
  EXPECT_TRUE(engine->IsPoolValid(3));
  EXPECT_EQ(engine->cdmap_state(3).cdmap_ver, 1u);  // what the refresh applied, not the open

  AioOpenPoolContext open;
  open.pool_id = 42;
  open.callback = [&](AioOpenPoolContext*) { ++calls; };
  ASSERT_EQ(engine->AioOpenPool(&open), 0);
  ASSERT_TRUE(Pump(engine.get(), [&] { return calls == 3; }));
  EXPECT_EQ(open.ret, 0);
  EXPECT_EQ(open.pool_info.pool_id, 42u);
  EXPECT_TRUE(engine->IsPoolValid(42));

  AioGetClusterInfoContext cluster;
  cluster.callback = [&](AioGetClusterInfoContext*) { ++calls; };
  ASSERT_EQ(engine->AioGetClusterInfo(&cluster), 0);
  ASSERT_TRUE(Pump(engine.get(), [&] { return calls == 4; }));
  EXPECT_EQ(cluster.ret, 0);
  EXPECT_FALSE(cluster.wwn.empty());

  // The chunk master's failures reach the caller negated; outputs stay untouched.
  ASSERT_TRUE(sim_->SetKnob("fail=6:12204").Ok());
  pools.clear();
  EXPECT_EQ(engine->ListPoolsInfo(&pools), -12204);
  EXPECT_TRUE(pools.empty());
  AioListPoolsInfoContext failed;
  failed.callback = [&](AioListPoolsInfoContext*) { ++calls; };
  ASSERT_EQ(engine->AioListPoolsInfo(&failed), 0);
  ASSERT_TRUE(Pump(engine.get(), [&] { return calls == 5; }));
  EXPECT_EQ(failed.ret, -12204);
  EXPECT_TRUE(failed.pools.empty());
}

TEST(EngineConversionTest, ListedServiceLevels) {
  ::store::PoolListResponse reply;
  const std::vector<std::pair<int, uint32_t>> cases = {{0, 2}, {1, 1}, {2, 2}, {3, 3}, {4, 4}, {5, 5}, {9, 2}};
  for (const auto& c : cases) reply.add_pool_infos()->set_pool_type(static_cast<::store::PoolSLAType>(c.first));
  std::vector<PoolInfo> pools(1);  // appended to, never cleared
  ChunkClientImpl::GetLocalPoolInfo(reply, &pools);
  ASSERT_EQ(pools.size(), cases.size() + 1);
  for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(pools[i + 1].pool_type, cases[i].second) << cases[i].first;
}

// A map of pool 3 with PG 0 ACTIVE, 1 DEGRADE, 2 UNCERTAIN and 3 RECONSTRUCTION.
::store::ChunkDistributionMapResponse StatusMap(bool uncertain_read) {
  ::store::ChunkDistributionMapResponse map = store::testutil::MakeMap(3, 11, 4, {{2, 1}}, 3);
  auto* pgs = map.mutable_cdmap()->mutable_pgs_set()->mutable_pgs();
  pgs->Mutable(1)->set_pg_status(::store::PG_STATUS_DEGRADE);
  pgs->Mutable(2)->set_pg_status(::store::PG_STATUS_UNCERTAIN);
  pgs->Mutable(3)->set_pg_status(::store::PG_STATUS_RECONSTRUCTION);
  map.mutable_cdmap()->mutable_pool()->set_uncertain_read_flag(uncertain_read ? 1 : 0);
  return map;
}

// A pool that answers kRouted to every operation the engine routes to it.
constexpr int kRouted = -11004;
class ProbePool : public Pool {
 public:
  using Pool::Pool;
  int AioAllocChunk(AioAllocChunkContext*) override { return kRouted; }
  int AioDeleteChunk(AioDeleteChunkContext*) override { return kRouted; }
  int AioReadChunk(AioReadChunkContext*) override { return kRouted; }
  int AioAppendChunk(AioAppendChunkContext*) override { return kRouted; }
};

TEST_F(EngineTest, EntryChecksOfChunkOperations) {
  ChunkClientImpl::SetPoolMakerForTest(
      [](uint64_t pool_id, ChunkClientImpl* engine) -> Pool* { return new ProbePool(pool_id, engine); });
  auto engine = NewEngine();
  Settle(engine.get());
  common::testutil::LogCapture logs;

  // A pool without a map: -12310, and no pool object.
  const uint64_t unopened = ChunkOf(5, 1);
  AioReadChunkContext read;
  read.chunk_id = unopened;
  AioAllocChunkContext alloc;
  alloc.pool_id = 5;
  int calls = 0;
  alloc.callback = [&](AioAllocChunkContext*) { ++calls; };
  EXPECT_EQ(engine->AioReadChunk(&read), -12310);
  EXPECT_EQ(engine->DeleteChunk(unopened), -12310);
  EXPECT_EQ(engine->ClearAllocatedChunk(unopened), -12310);
  EXPECT_EQ(engine->GetStripeSizeByChunkId(unopened), -12310);
  EXPECT_EQ(engine->AioAllocChunk(&alloc), -12310);
  EXPECT_EQ(engine->FindPool(5), nullptr);
  EXPECT_GE(logs.Count("pool_id=5 Not Update CDMap Success yet"), 5);

  ::store::ChunkDistributionMapResponse map = StatusMap(false);
  ASSERT_TRUE(engine->NotifyCDMapChanged(&map));

  struct Case {
    const char* name;
    uint64_t pg;
    std::function<int(uint64_t)> op;
    int want;
  };
  auto aio_read = [&](uint64_t id) {
    AioReadChunkContext c;
    c.chunk_id = id;
    return engine->AioReadChunk(&c);
  };
  auto aio_append = [&](uint64_t id) {
    AioAppendChunkContext c;
    c.chunk_id = id;
    return engine->AioAppendChunk(&c);
  };
  auto aio_delete = [&](uint64_t id) {
    AioDeleteChunkContext c;
    c.chunk_id = id;
    return engine->AioDeleteChunk(&c);
  };
  auto sync_read = [&](uint64_t id) { return engine->ReadChunk(id, 0, 4096, false, nullptr, nullptr); };
  const std::vector<Case> cases = {
      {"append ACTIVE", 0, aio_append, kRouted},      {"append DEGRADE", 1, aio_append, -12122},
      {"append UNCERTAIN", 2, aio_append, -12122},    {"read DEGRADE", 1, aio_read, kRouted},
      {"read UNCERTAIN", 2, aio_read, -12122},        {"read RECONSTRUCTION", 3, aio_read, kRouted},
      {"delete ACTIVE", 0, aio_delete, kRouted},      {"delete UNCERTAIN", 2, aio_delete, -12301},
      {"delete RECONSTRUCTION", 3, aio_delete, -12301}, {"sync read UNCERTAIN", 2, sync_read, kRouted},
  };
  for (const Case& c : cases) EXPECT_EQ(c.op(ChunkOf(3, 8 + c.pg)), c.want) << c.name;
  EXPECT_GE(logs.Count("can not be writted, please seal and try other chunk"), 2);
  EXPECT_GE(logs.Count("chunk can not be delete now"), 2);

  // With the pool's uncertain_read_flag an UNCERTAIN placement group is read.
  map = StatusMap(true);
  map.mutable_cdmap()->set_cdmap_ver(12);
  ASSERT_TRUE(engine->NotifyCDMapChanged(&map));
  EXPECT_EQ(aio_read(ChunkOf(3, 10)), kRouted);

  EXPECT_EQ(engine->AioAllocChunk(&(alloc.pool_id = 3, alloc)), kRouted);
  EXPECT_EQ(calls, 0);
  engine.reset();
  ChunkClientImpl::SetPoolMakerForTest(nullptr);
}

TEST_F(EngineTest, BrpcAppendRepliesGoToTheOpenChunkAndFreeTheirObjects) {
  testutil::ScopedRecordingPools pools;
  auto engine = NewEngine();
  Settle(engine.get());
  ::store::ChunkDistributionMapResponse map = StatusMap(false);
  ASSERT_TRUE(engine->NotifyCDMapChanged(&map));
  testutil::RecordingChunk chunk;
  const uint64_t id = ChunkOf(3, 4);
  auto* pool = static_cast<testutil::RecordingPool*>(engine->GetPool(3));
  pool->SetChunk(id, &chunk);

  ReplicaChunkIORequest replica;
  replica.chunk_id = id;
  const uint64_t now = common::PerfClock::FioNow();
  engine->HandleAppendChunkResponse(-12107, &replica, new rpc::Controller, new ::store::ChunkIOResponse, now - 1000);
  engine->HandleAppendChunkResponse(0, &replica, new rpc::Controller, nullptr, now + 1000000000ULL);
  EXPECT_EQ(chunk.results, (std::vector<int>{-12107, 0}));
  EXPECT_GE(engine->GetWaitinCompleteQueueLat(), 1000u);  // one sample; the future hop time added none

  ECSingleChunkIORequest shard;
  shard.chunk_id = id;
  int arg = 0;
  engine->HandleAppendECChunkResponse(0, &shard, new rpc::Controller, new ::store::ChunkIOResponse, &arg, now);
  EXPECT_EQ(chunk.args.back(), &arg);

  // The open chunk is gone: logged, the controller and the response are still freed (ASan).
  common::testutil::LogCapture logs;
  pool->SetChunk(id, nullptr);
  engine->HandleAppendChunkResponse(0, &replica, new rpc::Controller, new ::store::ChunkIOResponse, now);
  EXPECT_EQ(logs.Count("whose open chunk is gone"), 1);
  EXPECT_EQ(chunk.results.size(), 3u);
}

TEST(LatencyAveragerTest, FifteenSecondWindow) {
  LatencyAverager avg;
  const uint32_t now = 1000;
  EXPECT_EQ(avg.Average(now), 0u);
  avg.Add(now - 20, 999);  // too old to count at `now`
  avg.Add(now - 3, 100);
  avg.Add(now, 200);
  avg.Add(now, 300);
  EXPECT_EQ(avg.Average(now), 200u);
  EXPECT_EQ(avg.Average(now + 15), 0u);
}

// A shard reply's sample counts at the second it came in (send time plus latency), whenever it is
// handled; one sent over RPC (no send time) counts at the current second.
TEST(LatencyAveragerTest, ShardRepliesCountAtTheirArrivalSecond) {
  LatencyAverager avg;
  const uint64_t sent = 100ULL * 1000000000ULL + 500000000ULL;  // second 100.5
  const int64_t arrived = ReplySecond(sent, 2700000000ULL);      // 2.7 s later
  EXPECT_EQ(arrived, 103);
  avg.Add(static_cast<uint32_t>(arrived), 5);
  EXPECT_EQ(avg.Average(103), 5u);
  EXPECT_EQ(avg.Average(103 + 15), 0u);
  const uint32_t before = SecondWindow::NowSecond();
  const int64_t rpc = ReplySecond(0, 2700000000ULL);
  EXPECT_GE(rpc, static_cast<int64_t>(before));
  EXPECT_LE(rpc, static_cast<int64_t>(SecondWindow::NowSecond()));
}

TEST(CallGateTest, ACompletionAfterDetachReachesNothing) {
  CallGate gate(reinterpret_cast<ChunkClientImpl*>(0x1));
  gate.Begin();
  gate.Begin();
  int delivered = 0;
  EXPECT_TRUE(gate.Deliver([&](ChunkClientImpl*) { ++delivered; }));
  gate.Detach();
  EXPECT_FALSE(gate.Deliver([&](ChunkClientImpl*) { ++delivered; }));
  EXPECT_EQ(delivered, 1);
  EXPECT_EQ(gate.inflight(), 0);
}

// Abandoning hands back the actions of the calls that have one, once; their completions then reach
// nothing, while calls without one stay counted and still deliver.
TEST(CallGateTest, AbandonedCallsLeaveTheCountAndTheirLateCompletionsReachNothing) {
  auto* engine = reinterpret_cast<ChunkClientImpl*>(0x1);
  CallGate gate(engine);
  int abandoned = 0;
  int delivered = 0;
  const uint64_t answered = gate.Begin([&](ChunkClientImpl*) { abandoned += 100; });
  const uint64_t stalled_a = gate.Begin([&](ChunkClientImpl* e) { abandoned += e == engine; });
  const uint64_t stalled_b = gate.Begin([&](ChunkClientImpl* e) { abandoned += e == engine; });
  gate.Begin();  // a call that cannot be abandoned
  EXPECT_EQ(gate.inflight(), 4);
  EXPECT_TRUE(gate.Deliver(answered, [&](ChunkClientImpl*) { ++delivered; }));
  EXPECT_FALSE(gate.Deliver(answered, [&](ChunkClientImpl*) { ++delivered; }));  // answered once only
  std::vector<CallGate::Action> actions = gate.Abandon();
  ASSERT_EQ(actions.size(), 2u);
  for (const CallGate::Action& action : actions) action(engine);
  EXPECT_EQ(abandoned, 2);
  EXPECT_EQ(gate.inflight(), 1);
  EXPECT_TRUE(gate.Abandon().empty());
  EXPECT_FALSE(gate.Deliver(stalled_a, [&](ChunkClientImpl*) { ++delivered; }));
  EXPECT_FALSE(gate.Deliver(stalled_b, [&](ChunkClientImpl*) { ++delivered; }));
  EXPECT_TRUE(gate.Deliver([&](ChunkClientImpl*) { ++delivered; }));
  EXPECT_EQ(delivered, 2);
  EXPECT_EQ(gate.inflight(), 0);
}

TEST_F(EngineTest, TeardownWaitsForCallsInFlightAndRefusesNewWork) {
  ASSERT_TRUE(sim_->SetKnob("delay=300").Ok());
  auto engine = NewEngine();
  ASSERT_TRUE(sim_->SetKnob("delay=300").Ok());
  std::vector<std::unique_ptr<AioListPoolsInfoContext>> contexts;
  std::atomic<int> calls{0};
  int refused = 0;
  ChunkClientImpl* raw = engine.get();
  for (int i = 0; i < 4; ++i) {
    contexts.push_back(std::make_unique<AioListPoolsInfoContext>());
    contexts.back()->callback = [&, raw](AioListPoolsInfoContext* ctx) {
      ++calls;
      EXPECT_EQ(ctx->ret, 0);
      AioListPoolsInfoContext late;
      refused += raw->AioListPoolsInfo(&late) == -1;  // new work during teardown is refused
    };
    ASSERT_EQ(engine->AioListPoolsInfo(contexts.back().get()), 0);
  }
  engine.reset();
  EXPECT_EQ(calls.load(), 4);
  EXPECT_EQ(refused, 4);
  EXPECT_EQ(Count(*sim_, kListMethod), 4);
}

// A read whose failure goes through a chain of retries, one hop each, alternating between the IO and
// the manage queue; its callback runs at the chain's end.
struct RetryChain {
  int steps_left = 0;
  int calls = 0;
  AioReadChunkContext ctx;
  SingleChunkIORequest read;
  SingleChunkQueryRequest query;
};

// A pool that carries each RetryChain it is handed as the reply's context one step further.
class RetryChainPool : public Pool {
 public:
  using Pool::Pool;
  void HandleReadChunkResponse(int result, SingleChunkIORequest*, void* context) override { Step(result, context); }
  void HandleQueryChunkResponse(int result, SingleChunkQueryRequest*, void* context) override {
    Step(result, context);
  }

 private:
  void Step(int result, void* context) {
    auto* chain = static_cast<RetryChain*>(context);
    if (--chain->steps_left == 0) {
      chain->ctx.ret = result;
      chain->ctx.callback(&chain->ctx);
    } else if (chain->steps_left % 2 == 0) {
      engine()->ReceiveReadChunkResponse(result, &chain->read, chain);
    } else {
      engine()->ReceiveQueryChunkResponse(result, &chain->query, chain);
    }
  }
};

// Failures that reach the engine after its clients have shut down start retry chains, short and long
// (far longer than any real retry takes, each step on the other queue than the last): the destructor runs
// every chain to its end, so each read's callback runs once, with the failure, while its pool still exists.
TEST_F(EngineTest, TeardownRunsEveryRetryChainToItsCallback) {
  if (!common::SyncPoint::Compiled()) GTEST_SKIP() << "needs sync points";
  ChunkClientImpl::SetPoolMakerForTest(
      [](uint64_t pool_id, ChunkClientImpl* engine) -> Pool* { return new RetryChainPool(pool_id, engine); });
  auto engine = NewEngine();
  Settle(engine.get());
  ChunkClientImpl* raw = engine.get();
  ASSERT_NE(raw->GetPool(42), nullptr);
  std::vector<std::unique_ptr<RetryChain>> chains;
  for (int steps : {1, 2, 3, 1000, 1001}) {
    chains.push_back(std::make_unique<RetryChain>());
    RetryChain* chain = chains.back().get();
    chain->steps_left = steps;
    chain->read.chunk_id = ChunkOf(42, 5);
    chain->query.chunk_id = ChunkOf(42, 5);
    chain->ctx.callback = [chain](AioReadChunkContext*) { ++chain->calls; };
  }
  common::SyncPoint* sp = common::SyncPoint::Get();
  common::SyncPointScope scope;
  sp->SetCallback("ChunkClientImpl::~ChunkClientImpl:ClientsShutDown", [&](void*) {
    for (const auto& chain : chains) EXPECT_TRUE(raw->ReceiveReadChunkResponse(-12308, &chain->read, chain.get()));
  });
  engine.reset();
  for (const auto& chain : chains) {
    EXPECT_EQ(chain->steps_left, 0);
    EXPECT_EQ(chain->calls, 1);
    EXPECT_EQ(chain->ctx.ret, -12308);
  }
  ChunkClientImpl::SetPoolMakerForTest(nullptr);
}

TEST_F(EngineTest, OperationsBeforeInitAreRefused) {
  ChunkClientImpl engine(options_.cm_addr_list, 0, true);
  std::vector<PoolInfo> pools;
  EXPECT_EQ(engine.ListPoolsInfo(&pools), -12308);
  AioReadChunkContext read;
  EXPECT_EQ(engine.AioReadChunk(&read), -12308);
  EXPECT_EQ(engine.ProcessCompletion(10), 0u);
}

// An engine that has queued nothing holds no job nodes: an idle process carries several engines.
// Jobs still go through both queues; their nodes come when the jobs do.
TEST(EngineMemoryTest, AnIdleEngineHoldsNoJobNodesAndJobsStillRun) {
  const size_t before = mallinfo2().uordblks;
  auto engine = std::make_unique<ChunkClientImpl>(std::vector<std::string>{"127.0.43.9:9210"}, 0, true);
  const size_t held = mallinfo2().uordblks - before;
  EXPECT_LT(held, size_t{1} << 20) << held << " bytes held by an engine that has queued nothing";
  std::atomic<int> ran{0};
  for (int i = 0; i < 1000; ++i) {
    ASSERT_TRUE(engine->SubmitAsyncJob(new ChunkClientImpl::Job{[&ran] { ran.fetch_add(1); }}));
    ASSERT_TRUE(engine->SubmitAsyncManageJob(new ChunkClientImpl::Job{[&ran] { ran.fetch_add(1); }}));
  }
  EXPECT_EQ(engine->PollingAsyncIOJobs(UINT32_MAX), 1000u);
  EXPECT_EQ(engine->PollingAsyncManageJobs(UINT32_MAX), 1000u);
  EXPECT_EQ(ran.load(), 2000);
}

TEST(EngineInitTest, EmptyMasterListFailsInit) {
  ChunkClientOptions options;
  ChunkClientImpl engine({}, 0, true);
  EXPECT_EQ(engine.Init(&options), -12305);
  EXPECT_EQ(ChunkClientImpl::p_instance, nullptr);
}

// A caller waiting for its replies sleeps in WaitForJob; a reply queued by another thread after the
// owner found the queues empty must end that sleep (the wait's own bound here is an hour).
TEST(EngineWaitTest, AJobQueuedWhileTheOwnerSleepsWakesIt) {
  if (!common::SyncPoint::Compiled()) GTEST_SKIP() << "needs sync points";
  ChunkClientImpl engine({}, 0, true);
  common::SyncPoint* sp = common::SyncPoint::Get();
  sp->LoadDependency({{"ChunkClientImpl::WaitForJob:Asleep", "EngineWaitTest:Push"}});
  common::SyncPointScope scope;
  std::atomic<bool> ran{false};
  std::thread replier([&] {
    TARN_SYNC_POINT("EngineWaitTest:Push");
    auto* job = new ChunkClientImpl::Job;
    job->job = [&ran] { ran = true; };
    engine.SubmitAsyncJob(job);
  });
  engine.WaitForJob(3600ULL * 1000 * 1000 * 1000);
  replier.join();
  EXPECT_EQ(engine.ProcessCompletion(10), 1u);
  EXPECT_TRUE(ran);
}

}  // namespace
}  // namespace cc
}  // namespace store
}  // namespace tarn
}  // namespace quarn
