// The native backend end to end against simulated masters and index servers: leader search through a
// refusing master, key-value round trips routed to the view's lowest slot, refusal of bad input, a view
// that moves the lowest slot, and the leader search's deadline.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/clock.h"
#include "common/configs.h"
#include "common/coordinator/builder.h"
#include "common/coordinator/tarn_client/tarn_client.h"
#include "common/coordinator/tarn_client/tarn_kv.h"
#include "common/coordinator/tarn_client/tarn_testutil.h"
#include "common/error.h"
#include "common/log/log_capture_testutil.h"
#include "common/log/log_limit.h"

namespace quarn {
namespace tarn {
namespace common {
namespace coordinator {
namespace tarnclient {
namespace {

using std::chrono::milliseconds;
using testutil::Eventually;
using testutil::kPatience;
using testutil::SimCluster;
using common::testutil::LogCapture;

Slice<unsigned char> S(const std::string& s) { return Slice<unsigned char>(s.data(), static_cast<int>(s.size())); }

using TarnKvTest = testutil::TarnTest;

TEST_F(TarnKvTest, RoundTripsThroughTheLeaderToTheLowestSlot) {
  SimCluster cluster(2, {{3, 4}, {9}}, 7);
  // Master a is not the leader: it refuses and names no one; b leads.
  sim::MasterSim a("127.0.0.1:0");
  a.codes().SetStanding("QueryLeader", 13212);
  ASSERT_TRUE(a.Start().Ok());
  std::shared_ptr<Client> client = Builder("tarn", a.name() + "," + cluster.master().name()).NewClient();
  ASSERT_TRUE(client);
  KV* kv = client->kv();

  ASSERT_TRUE(kv->Put(S("/p/a"), S("1"), {}).Get().error.Ok());
  ASSERT_TRUE(kv->Put(S("/p/b"), S("2"), {}).Get().error.Ok());
  PutResult again = kv->Put(S("/p/a"), S("3"), {}).Get();
  ASSERT_TRUE(again.error.Ok());
  EXPECT_EQ(again.prev_kv.value.string(), "1");

  RangeResult range = kv->Get(S("/p/"), {OpOption::WithPrefix(), OpOption::WithLimit(1)}).Get();
  ASSERT_TRUE(range.error.Ok()) << range.error;
  ASSERT_EQ(range.kvs.size(), 1u);
  EXPECT_EQ(range.kvs[0].key.string(), "/p/a");
  EXPECT_EQ(range.kvs[0].value.string(), "3");
  EXPECT_TRUE(range.more);
  EXPECT_EQ(range.count, 2);

  std::vector<KeyValue> batch(2);
  batch[0].key = S("/q/1");
  batch[0].value = S("x");
  batch[1].key = S("/q/2");
  batch[1].value = S("y");
  ASSERT_TRUE(kv->BatchPut(batch, {}).Get().error.Ok());
  BatchGetResult got = kv->BatchGet({S("/q/1"), S("/q/2"), S("/q/none")}, {}).Get();
  ASSERT_TRUE(got.error.Ok());
  ASSERT_EQ(got.kvs.size(), 2u);
  EXPECT_EQ(got.kvs[1].value.string(), "y");

  DeleteRangeResult deleted = kv->Delete(S("/p/"), {OpOption::WithPrefix(), OpOption::WithPrevKV()}).Get();
  ASSERT_TRUE(deleted.error.Ok());
  EXPECT_EQ(deleted.prev_kvs.size(), 2u);
  EXPECT_EQ(kv->Get(S("/p/a"), {}).Get().kvs.size(), 0u);

  const auto routed = cluster.server(0).routed();
  int kv_calls = 0;
  for (const auto& r : routed) {
    if (r.method == "GetShardSubqueueMap") continue;
    ++kv_calls;
    EXPECT_EQ(r.shard_sn, 3) << r.method;
    EXPECT_EQ(r.view_version, 7) << r.method;
  }
  EXPECT_EQ(kv_calls, 8);
  EXPECT_EQ(cluster.server(1).routed().size(), 1u);  // its sub-queue map only
  EXPECT_GE(a.query_leader_calls(), 1);
  a.Stop();
}

TEST_F(TarnKvTest, RefusedInputSendsNothing) {
  SimCluster cluster(1, {{3}}, 1);
  std::shared_ptr<Client> client = cluster.NewClient();
  ASSERT_TRUE(client);
  KV* kv = client->kv();
  cluster.server(0).ClearRouted();
  std::vector<KeyValue> third_empty(3);
  third_empty[0].key = S("a");
  third_empty[1].key = S("b");
  const std::vector<Error> refused = {
      kv->Put(S(""), S("v"), {}).Get().error,       kv->Get(S(""), {}).Get().error,
      kv->Delete(S(""), {}).Get().error,            kv->BatchPut({}, {}).Get().error,
      kv->BatchPut(third_empty, {}).Get().error,    kv->BatchGet({}, {}).Get().error,
      kv->BatchGet({S("a"), S("")}, {}).Get().error,
  };
  for (size_t i = 0; i < refused.size(); ++i) {
    EXPECT_EQ(refused[i].Code(), 13000) << i;
    EXPECT_EQ(refused[i].Message(), "") << i;
  }
  EXPECT_TRUE(cluster.server(0).routed().empty());

  EXPECT_EQ(kv->Compact(1, {}).Get().error.Code(), 1);
  EXPECT_EQ(kv->Compact(1, {}).Get().error.Message(), "Do not implement");
  EXPECT_EQ(kv->GetKeyRevisions(S("a"), 1, {}).Get().error.Code(), 13325);
  EXPECT_NO_THROW(kv->Do(Op::OpGet(S("a"))).Get());
  EXPECT_EQ(kv->BeginTxn(), nullptr);
  EXPECT_EQ(client->NewElection("e", 1), nullptr);
  EXPECT_EQ(client->Completion(0), 0);
  EXPECT_EQ(client->CloseLease().Code(), -1);
}

TEST_F(TarnKvTest, BatchGetSendsKeysWholeAndAnswersTheStoredValues) {
  SimCluster cluster(1, {{3}}, 1);
  const std::string zero_key("k\0tail", 6);
  cluster.server(0).PutValue(zero_key, "v");
  std::shared_ptr<Client> client = cluster.NewClient();
  ASSERT_TRUE(client);
  BatchGetResult got = client->kv()->BatchGet({S(zero_key)}, {}).Get();
  ASSERT_TRUE(got.error.Ok());
  ASSERT_EQ(got.kvs.size(), 1u);
  EXPECT_EQ(got.kvs[0].key.string(), zero_key);
  const auto routed = cluster.server(0).routed();
  ASSERT_EQ(routed.back().method, "Get");
  EXPECT_EQ(routed.back().keys, std::vector<std::string>{zero_key});
}

// Keys are logged as their bytes, escaped: a key holding a line break or a zero byte cannot break the line.
TEST_F(TarnKvTest, KeysAreLoggedEscaped) {
  SimCluster cluster(1, {{3}}, 1);
  std::shared_ptr<Client> client = cluster.NewClient();
  ASSERT_TRUE(client);
  LogCapture logs;
  const std::string key("/k\n\0\\x", 6);
  ASSERT_TRUE(client->kv()->Put(S(key), S("v"), {}).Get().error.Ok());
  ASSERT_TRUE(client->kv()->Get(S(key), {}).Get().error.Ok());
  EXPECT_EQ(logs.Count("debug|KV PUT: key=/k\\x0A\\x00\\\\x"), 1);
  EXPECT_EQ(logs.Count("debug|KV GET: key=/k\\x0A\\x00\\\\x"), 1);
}

TEST_F(TarnKvTest, FailuresReachTheCallerWithTheirCodes) {
  SimCluster cluster(1, {{3}}, 1);
  std::shared_ptr<Client> client = cluster.NewClient();
  ASSERT_TRUE(client);
  KV* kv = client->kv();
  // A server error comes back as sent, its records ignored.
  cluster.server(0).codes().Push("GetRange", 13603);
  cluster.server(0).PutValue("a", "1");
  RangeResult refused = kv->Get(S("a"), {}).Get();
  EXPECT_EQ(refused.error.Code(), 13603);
  EXPECT_TRUE(refused.kvs.empty());
  // A failed call is -12308 "connect fail".
  ASSERT_TRUE(cluster.server(0).knobs().Set("fail=Put:2001").Ok());
  PutResult failed = kv->Put(S("a"), S("2"), {}).Get();
  EXPECT_EQ(failed.error.Code(), -12308);
  EXPECT_EQ(failed.error.Message(), "connect fail");
}

TEST_F(TarnKvTest, KeysStayInTheFirstSlotWhenItLeavesTheView) {
  // The refreshes' spacing and timers on a clock that moves only when the test moves it: a refresh
  // runs then, on this thread.
  auto clock = std::make_shared<FakeClock>();
  TarnTimings timings = testutil::FastTimings();
  timings.clock = clock;
  SetTarnTimings(timings);
  const milliseconds spacing = timings.refresh_spacing;
  SimCluster cluster(2, {{3, 4}, {5, 6}}, 8);
  std::shared_ptr<Client> client = cluster.NewClient();
  ASSERT_TRUE(client);
  KV* kv = client->kv();
  ASSERT_TRUE(kv->Put(S("k"), S("1"), {}).Get().error.Ok());
  // The periodic refresh is the one timer.
  ASSERT_EQ(clock->PendingTimers(), 1u);
  const int calls_before = cluster.master().view_calls();

  // View 9: server A keeps slot 7 only, B serves 5 and 6; slot 3, where every key lives, is in no view
  // any more. A says the view is stale within the spacing of the build's refresh: the refresh it asks
  // for is refused when it runs. Once the spacing has passed, the next stale answer's refresh runs.
  cluster.SetView({{7}, {5, 6}}, 9);
  cluster.server(0).codes().Push("Put", 13331);
  EXPECT_EQ(kv->Put(S("k"), S("2"), {}).Get().error.Code(), 13331);
  ASSERT_TRUE(Eventually([&] { return clock->PendingTimers() == 2; }, kPatience));
  clock->Advance(spacing - milliseconds(1));
  EXPECT_EQ(cluster.master().view_calls(), calls_before);
  EXPECT_EQ(clock->PendingTimers(), 1u);
  clock->Advance(milliseconds(1));
  cluster.server(0).codes().Push("Put", 13331);
  EXPECT_EQ(kv->Put(S("k"), S("2"), {}).Get().error.Code(), 13331);
  ASSERT_TRUE(Eventually([&] { return clock->PendingTimers() == 2; }, kPatience));
  clock->Advance(milliseconds(0));
  EXPECT_EQ(cluster.master().view_calls(), calls_before + 1);
  ASSERT_TRUE(Eventually([&] { return kv->Put(S("k"), S("3"), {}).Get().error.Ok() &&
                                      !cluster.server(0).routed().empty() &&
                                      cluster.server(0).routed().back().view_version == 9; },
                         kPatience));
  const auto last = cluster.server(0).routed().back();
  EXPECT_EQ(last.method, "Put");
  EXPECT_EQ(last.shard_sn, 3);
  // Slot 7 is on A now; the first slot and slot 4 left the view and keep their stubs on A.
  auto* native = dynamic_cast<TarnClient*>(client.get());
  ASSERT_NE(native, nullptr);
  EXPECT_TRUE(Eventually([&] { return native->stub()->GetRpcChannelBySlot(7) != nullptr; }, kPatience));
  EXPECT_NE(native->stub()->GetRpcChannelBySlot(3), nullptr);
  EXPECT_NE(native->stub()->GetRpcChannelBySlot(4), nullptr);
  // What was written before the change is still found, and B never saw a key.
  const RangeResult got = kv->Get(S("k"), {}).Get();
  ASSERT_TRUE(got.error.Ok()) << got.error;
  ASSERT_EQ(got.kvs.size(), 1u);
  EXPECT_EQ(got.kvs[0].value.string(), "3");
  for (const auto& call : cluster.server(1).routed()) EXPECT_NE(call.shard_sn, 3) << call.method;

  // Twenty stale-view answers within the spacing of that refresh ask the master nothing; the first one
  // after the spacing makes exactly one refresh.
  const int calls_mid = cluster.master().view_calls();
  cluster.server(0).codes().Push("Put", 13331, 20);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(kv->Put(S("k"), S("4"), {}).Get().error.Code(), 13331);
  ASSERT_TRUE(Eventually([&] { return clock->PendingTimers() == 21; }, kPatience));
  clock->Advance(milliseconds(0));
  EXPECT_EQ(cluster.master().view_calls(), calls_mid);
  EXPECT_EQ(clock->PendingTimers(), 1u);
  clock->Advance(spacing);
  cluster.server(0).codes().Push("Put", 13331);
  EXPECT_EQ(kv->Put(S("k"), S("4"), {}).Get().error.Code(), 13331);
  ASSERT_TRUE(Eventually([&] { return clock->PendingTimers() == 2; }, kPatience));
  clock->Advance(milliseconds(0));
  EXPECT_EQ(cluster.master().view_calls(), calls_mid + 1);
  EXPECT_EQ(clock->PendingTimers(), 1u);
}

// A stale-view answer within the refresh spacing of the last refresh asks for one, and that request is
// refused when it runs: the master is not asked again.
TEST_F(TarnKvTest, ARefreshAskedForWithinTheSpacingIsRefused) {
  TarnTimings timings = testutil::FastTimings();
  timings.refresh_spacing = std::chrono::hours(1);
  timings.refresh_period = std::chrono::hours(1);  // no periodic refresh to be refused meanwhile
  SetTarnTimings(timings);
  SimCluster cluster(1, {{3}}, 1);
  std::shared_ptr<Client> client = cluster.NewClient();
  ASSERT_TRUE(client);
  // The start-up's first periodic refresh was refused too, and the refusal's line is limited to one a
  // second in the process: the next second's line is this test's.
  const int64_t started_s = LogLimitRecorder::GetTimeS();
  while (LogLimitRecorder::GetTimeS() == started_s) std::this_thread::sleep_for(milliseconds(10));
  LogCapture logs;
  const int calls = cluster.master().view_calls();
  cluster.server(0).codes().Push("Put", 13331);
  EXPECT_EQ(client->kv()->Put(S("k"), S("1"), {}).Get().error.Code(), 13331);
  EXPECT_TRUE(logs.WaitFor("UpdateShardView refuse, The task is executing too frequently(once per second)", 1,
                           kPatience));
  EXPECT_EQ(cluster.master().view_calls(), calls);
  EXPECT_TRUE(client->kv()->Put(S("k"), S("2"), {}).Get().error.Ok());
}

TEST_F(TarnKvTest, AnIndexServerThatFailedAtFirstGetsItsSlotsOnALaterRefresh) {
  SimCluster cluster(1, {{3}}, 1);
  cluster.server(0).codes().Push("GetShardSubqueueMap", 13603);
  std::shared_ptr<Client> client = cluster.NewClient();
  ASSERT_TRUE(client);
  KV* kv = client->kv();
  // Its slot has no channel yet; the failure asks for a refresh, which builds the stub.
  EXPECT_EQ(kv->Put(S("k"), S("v"), {}).Get().error.Code(), -13602);
  EXPECT_TRUE(Eventually([&] { return kv->Put(S("k"), S("v"), {}).Get().error.Ok(); }, kPatience));
}

TEST_F(TarnKvTest, NoMasterAnsweringGivesNoClientAfterTheSearchDeadline) {
  // The search waits 1.1 times the call time-out, once, then gives up.
  testutil::UseClientConfig(testutil::kSilentPeerTimeoutMs);
  const std::string nobody = testutil::FreeAddress("127.0.0.1");
  std::shared_ptr<Client> client;
  EXPECT_EQ(testutil::SearchWaitsUntilBuilt([&] { client = Builder("tarn", nobody).NewClient(); },
                                            testutil::kSilentPeerTimeoutMs),
            1);
  EXPECT_FALSE(client);

  common::Error err;
  EXPECT_EQ(testutil::SearchWaitsUntilBuilt(
                [&] {
                  TarnServiceStub stub;  // takes the pacing when made
                  err = stub.Init("ipv4:" + nobody);
                },
                testutil::kSilentPeerTimeoutMs),
            1);
  EXPECT_EQ(err.Code(), -13213);
  EXPECT_STREQ(err.Message(), "get tessaron leader failed");
}

TEST_F(TarnKvTest, AnUnreadableNamedConfigurationFailsTheClient) {
  SimCluster cluster(1, {{3}}, 1);
  SetProcessConfigPath("/nonexistent/tarn.conf");
  TarnServiceStub stub;
  EXPECT_FALSE(stub.Init(cluster.master().name()).Ok());
  EXPECT_EQ(stub.master_stub(), nullptr);  // no master was asked
  testutil::UseClientConfig(testutil::kHealthyPeerTimeoutMs);
  EXPECT_TRUE(cluster.NewClient());
}

}  // namespace
}  // namespace tarnclient
}  // namespace coordinator
}  // namespace common
}  // namespace tarn
}  // namespace quarn
