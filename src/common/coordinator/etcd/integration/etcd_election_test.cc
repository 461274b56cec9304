// Elections of the etcd client against a real etcd: campaigns, leadership hand-over when the leader's
// lease goes, and the observation of leaders across an etcd restart.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/coordinator/etcd/etcd_fixture_testutil.h"
#include "common/coordinator/etcd/integration/etcd_test_client.h"
#include "common/sync_point.h"

namespace quarn {
namespace tarn {
namespace common {
namespace coordinator {
namespace etcd {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::EtcdServer;
using testing::GetWithin;
using testing::ObjectsClient;
using LeaderRecorder = testing::Recorder<LeaderResult>;
using LeaderEntries = std::vector<LeaderRecorder::Entry>;

constexpr char kName[] = "/tarn/test/leader";

// The values of the successful deliveries, in order.
std::vector<std::string> Values(const LeaderEntries& entries) {
  std::vector<std::string> values;
  for (const auto& entry : entries) {
    if (entry.value.error.Ok()) values.push_back(entry.value.kv.value.string());
  }
  return values;
}

bool LastValueIs(const LeaderEntries& entries, const std::string& value) {
  const std::vector<std::string> values = Values(entries);
  return !values.empty() && values.back() == value;
}

class EtcdElectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.Start()) << server_.last_error();
    for (auto& client : clients_) client = std::make_unique<ObjectsClient>(server_.endpoint());
  }

  // A lease of ttl seconds, kept alive by client i.
  int64_t KeptLease(int i, int64_t ttl) {
    const LeaseGrantResult granted = clients_[i]->Grant(ttl).Get();
    EXPECT_TRUE(granted.error.Ok()) << granted.error;
    EXPECT_TRUE(clients_[i]->KeepAlive(granted.id, [](const LeaseKeepAliveResult&) {}).Ok());
    return granted.id;
  }

  LeaderRecorder observed_;
  EtcdServer server_;
  std::unique_ptr<ObjectsClient> clients_[3];
};

TEST_F(EtcdElectionTest, OneCampaignerWinsTheOtherWaitsAndWinsWhenTheLeadersLeaseIsRevoked) {
  const int64_t lease_a = KeptLease(0, 10);
  const int64_t lease_b = KeptLease(1, 10);
  std::shared_ptr<Election> a = clients_[0]->NewElection(kName, lease_a);
  std::shared_ptr<Election> b = clients_[1]->NewElection(kName, lease_b);

  CampaignResult won;
  ASSERT_TRUE(GetWithin(a->Campaign("master-a"), seconds(5), &won));
  ASSERT_TRUE(won.error.Ok()) << won.error;
  EXPECT_EQ(won.leader.name, kName);
  EXPECT_EQ(won.leader.lease, lease_a);

  auto waiting = testing::Track(b->Campaign("master-b"));
  // Longer than one campaign attempt: the waiting side retries without winning.
  EXPECT_FALSE(waiting->WaitForCount(1, seconds(4)));
  const LeaderResult leader = a->Leader(kName).Get();
  ASSERT_TRUE(leader.error.Ok()) << leader.error;
  EXPECT_EQ(leader.kv.value.string(), "master-a");

  // a's lease is kept: only the revoke lets b win (the limit is a safety net).
  ASSERT_TRUE(clients_[0]->Revoke(lease_a).Get().error.Ok());
  ASSERT_TRUE(waiting->WaitForCount(1, seconds(10)));
  const CampaignResult second = waiting->entries().front().value;
  ASSERT_TRUE(second.error.Ok()) << second.error;
  EXPECT_EQ(second.leader.lease, lease_b);
  EXPECT_EQ(b->Leader(kName).Get().kv.value.string(), "master-b");
}

TEST_F(EtcdElectionTest, ObserveDeliversEveryLeaderInOrderAndSurvivesAnEtcdRestart) {
  // Declared before the elections, so that it outlives the receiver the watcher calls.
  LeaderRecorder second;
  // Long leases: etcd keeps them across its restart even while nobody renews them.
  const int64_t lease_a = KeptLease(0, 30);
  const int64_t lease_b = KeptLease(1, 30);
  std::shared_ptr<Election> a = clients_[0]->NewElection(kName, lease_a);
  std::shared_ptr<Election> b = clients_[1]->NewElection(kName, lease_b);
  std::shared_ptr<Election> watcher = clients_[2]->NewElection(kName, 0);

  ASSERT_TRUE(a->Campaign("master-a").Get().error.Ok());
  ASSERT_TRUE(watcher->Observe(kName, [this](LeaderResult result) { observed_.Add(result); }).Ok());
  ASSERT_TRUE(
      observed_.WaitFor([](const LeaderEntries& e) { return LastValueIs(e, "master-a"); }, seconds(5)));
  // A second receiver of an observed name is added without a new stream.
  ASSERT_TRUE(watcher->Observe(kName, [&second](LeaderResult result) { second.Add(result); }).Ok());

  future::Future<CampaignResult> waiting = b->Campaign("master-b");
  ASSERT_TRUE(clients_[0]->Revoke(lease_a).Get().error.Ok());
  CampaignResult won;
  ASSERT_TRUE(GetWithin(waiting, seconds(5), &won));
  ASSERT_TRUE(won.error.Ok()) << won.error;
  ASSERT_TRUE(
      observed_.WaitFor([](const LeaderEntries& e) { return LastValueIs(e, "master-b"); }, seconds(5)));
  ASSERT_TRUE(second.WaitFor([](const LeaderEntries& e) { return LastValueIs(e, "master-b"); }, seconds(5)));
  EXPECT_EQ(Values(second.entries()), (std::vector<std::string>{"master-b"}));

  // Counted before the restart: the new stream may announce the leader before Restart returns.
  const size_t before = Values(observed_.entries()).size();
  ASSERT_TRUE(server_.Restart()) << server_.last_error();
  // The new stream announces the current leader first; then a proclaimed value follows.
  ASSERT_TRUE(
      observed_.WaitFor([before](const LeaderEntries& e) { return Values(e).size() > before; }, seconds(10)));
  ProclaimResult proclaimed;
  for (int attempt = 0; attempt < 20; ++attempt) {
    proclaimed = b->Proclaim(won.leader, "master-b2").Get();
    if (proclaimed.error.Ok()) break;
    std::this_thread::sleep_for(milliseconds(250));
  }
  ASSERT_TRUE(proclaimed.error.Ok()) << proclaimed.error;
  ASSERT_TRUE(
      observed_.WaitFor([](const LeaderEntries& e) { return LastValueIs(e, "master-b2"); }, seconds(10)));

  // In order: a, then b (repeated by the new stream after the restart), then b2; nothing else.
  const std::vector<std::string> values = Values(observed_.entries());
  ASSERT_GE(values.size(), 3u);
  EXPECT_EQ(values.front(), "master-a");
  EXPECT_EQ(values.back(), "master-b2");
  for (size_t i = 1; i + 1 < values.size(); ++i) EXPECT_EQ(values[i], "master-b") << i;
}

TEST_F(EtcdElectionTest, ObservationOfAStoppedEtcdDeliversNoErrorAndRecovers) {
  const int64_t lease_a = KeptLease(0, 30);
  std::shared_ptr<Election> a = clients_[0]->NewElection(kName, lease_a);
  std::shared_ptr<Election> watcher = clients_[2]->NewElection(kName, 0);
  ASSERT_TRUE(a->Campaign("master-a").Get().error.Ok());
  ASSERT_TRUE(watcher->Observe(kName, [this](LeaderResult result) { observed_.Add(result); }).Ok());
  ASSERT_TRUE(observed_.WaitForCount(1, seconds(5)));

  if (!SyncPoint::Compiled()) GTEST_SKIP() << "built without TARN_SYNC_POINTS";
  SyncPointScope points;
  server_.Stop();
  // The stream's end and three failed replacement streams (their pauses 100, 200 and 400 ms).
  ASSERT_TRUE(SyncPoint::Get()->WaitForCount("EtcdElection::ObserveRetry", 4));
  ASSERT_TRUE(server_.Start()) << server_.last_error();
  ASSERT_TRUE(observed_.WaitForCount(2, seconds(10)));
  EXPECT_EQ(observed_.entries().back().value.kv.value.string(), "master-a");
  // The failures in between reached the log only, never a receiver.
  for (const auto& entry : observed_.entries()) EXPECT_TRUE(entry.value.error.Ok()) << entry.value.error;
}

TEST_F(EtcdElectionTest, LeaderResignAndErrors) {
  const int64_t lease_a = KeptLease(0, 10);
  std::shared_ptr<Election> a = clients_[0]->NewElection(kName, lease_a);
  // No leader yet: etcd's error, delivered without retry.
  const LeaderResult none = a->Leader(kName).Get();
  EXPECT_TRUE(none.error.HasError());

  const CampaignResult won = a->Campaign("master-a").Get();
  ASSERT_TRUE(won.error.Ok()) << won.error;
  ASSERT_TRUE(a->Proclaim(won.leader, "master-a2").Get().error.Ok());
  EXPECT_EQ(a->Leader(kName).Get().kv.value.string(), "master-a2");
  ASSERT_TRUE(a->Resign(won.leader).Get().error.Ok());
  EXPECT_TRUE(a->Leader(kName).Get().error.HasError());
}

TEST_F(EtcdElectionTest, DestroyingAnElectionEndsItsPendingCampaign) {
  const int64_t lease_a = KeptLease(0, 10);
  const int64_t lease_b = KeptLease(1, 10);
  std::shared_ptr<Election> a = clients_[0]->NewElection(kName, lease_a);
  std::shared_ptr<Election> b = clients_[1]->NewElection(kName, lease_b);
  ASSERT_TRUE(a->Campaign("master-a").Get().error.Ok());
  ASSERT_TRUE(b->Observe(kName, [this](LeaderResult result) { observed_.Add(result); }).Ok());
  future::Future<CampaignResult> waiting = b->Campaign("master-b");
  std::this_thread::sleep_for(milliseconds(300));

  // a's lease is kept: nothing but the destruction ends b's campaign, and the bounds are safety nets.
  const auto start = std::chrono::steady_clock::now();
  b.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, seconds(10));
  CampaignResult ended;
  ASSERT_TRUE(GetWithin(waiting, seconds(10), &ended));
  EXPECT_TRUE(ended.error.HasError());
}

}  // namespace
}  // namespace etcd
}  // namespace coordinator
}  // namespace common
}  // namespace tarn
}  // namespace quarn
