// Lease grants and keep-alives of the etcd client against a real etcd: a short lease stays alive,
// and every way of losing a lease reaches each receiver exactly once with its code.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/coordinator/etcd/etcd_client.h"
#include "common/coordinator/etcd/etcd_fixture_testutil.h"
#include "common/coordinator/etcd/integration/etcd_cut_proxy.h"
#include "common/coordinator/etcd/integration/etcd_test_client.h"

namespace quarn {
namespace tarn {
namespace common {
namespace coordinator {
namespace etcd {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::EtcdServer;
using testing::ObjectsClient;
using KeepAliveRecorder = testing::Recorder<LeaseKeepAliveResult>;
using Entries = std::vector<KeepAliveRecorder::Entry>;

size_t Losses(const Entries& entries) {
  size_t n = 0;
  for (const auto& entry : entries) n += entry.value.error.HasError() ? 1 : 0;
  return n;
}

size_t Renewals(const Entries& entries) { return entries.size() - Losses(entries); }

// The loss results, in order.
std::vector<LeaseKeepAliveResult> LossesOf(const Entries& entries) {
  std::vector<LeaseKeepAliveResult> losses;
  for (const auto& entry : entries) {
    if (entry.value.error.HasError()) losses.push_back(entry.value);
  }
  return losses;
}

class EtcdLeaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.Start()) << server_.last_error();
    client_ = std::make_unique<ObjectsClient>(server_.endpoint());
  }

  int64_t GrantOk(ObjectsClient* client, int64_t ttl) {
    const LeaseGrantResult granted = client->Grant(ttl).Get();
    EXPECT_TRUE(granted.error.Ok()) << granted.error;
    EXPECT_NE(granted.id, 0);
    return granted.id;
  }

  // The recorders outlive the clients, whose lease objects call them until destruction.
  KeepAliveRecorder first_;
  KeepAliveRecorder second_;
  EtcdServer server_;
  std::unique_ptr<ObjectsClient> client_;
};

TEST_F(EtcdLeaseTest, KeepsALeaseAlivePastItsTtlThenRevokeTellsOnce) {
  // A TTL of 10 leaves 8 s between an answer and the local deadline: renewals still go out about once a
  // second, and a process that a loaded machine stalls for a second or two keeps its lease (with TTL 3
  // the deadline is one second after each answer). The short-TTL timings have fake-clock tests; this
  // one shows etcd itself keeping the lease past its TTL, which takes longer than the TTL.
  const auto granted = std::chrono::steady_clock::now();
  const int64_t id = GrantOk(client_.get(), 10);
  ASSERT_TRUE(client_->KeepAlive(id, first_.Callback()).Ok());

  // Renewals answered for more than the TTL and a second since the grant (about one a second), none lost.
  ASSERT_TRUE(first_.WaitFor(
      [&](const Entries& e) { return Losses(e) > 0 || std::chrono::steady_clock::now() - granted > seconds(11); },
      seconds(60)));
  const Entries kept = first_.entries();
  EXPECT_EQ(Losses(kept), 0u);
  EXPECT_GE(Renewals(kept), 7u);
  for (const auto& entry : kept) {
    EXPECT_EQ(entry.value.id, id);
    EXPECT_GE(entry.value.ttl, 10);
  }
  const LeaseTimeToLiveResult alive = client_->TimeToLive(id).Get();
  ASSERT_TRUE(alive.error.Ok()) << alive.error;
  EXPECT_GT(alive.ttl, 0);

  const LeaseRevokeResult revoked = client_->Revoke(id).Get();
  ASSERT_TRUE(revoked.error.Ok()) << revoked.error;
  ASSERT_TRUE(first_.WaitFor([](const Entries& e) { return Losses(e) >= 1; }, seconds(2)));
  std::this_thread::sleep_for(milliseconds(500));
  const std::vector<LeaseKeepAliveResult> losses = LossesOf(first_.entries());
  ASSERT_EQ(losses.size(), 1u);
  EXPECT_EQ(losses[0].error.Code(), 11905);
  EXPECT_EQ(losses[0].error.Message(), "Lease close by user revoke.");
  EXPECT_EQ(losses[0].ttl, 0);
  EXPECT_EQ(client_->etcd_lease()->KeepAliveCount(), 0u);
  // etcd reports a lease it does not know with TTL -1.
  EXPECT_LT(client_->TimeToLive(id).Get().ttl, 0);
}

TEST_F(EtcdLeaseTest, CloseTellsEveryLeaseOnceAndRefusesLaterCalls) {
  const int64_t a = GrantOk(client_.get(), 10);
  const int64_t b = GrantOk(client_.get(), 10);
  ASSERT_TRUE(client_->KeepAlive(a, first_.Callback()).Ok());
  ASSERT_TRUE(client_->KeepAlive(b, second_.Callback()).Ok());
  ASSERT_TRUE(first_.WaitForCount(1, seconds(3)));
  ASSERT_TRUE(second_.WaitForCount(1, seconds(3)));

  ASSERT_TRUE(client_->CloseLease().Ok());
  ASSERT_TRUE(client_->CloseLease().Ok());  // a second close changes nothing
  for (KeepAliveRecorder* recorder : {&first_, &second_}) {
    const std::vector<LeaseKeepAliveResult> losses = LossesOf(recorder->entries());
    ASSERT_EQ(losses.size(), 1u);
    EXPECT_EQ(losses[0].error.Code(), 11903);
  }
  const LeaseGrantResult refused = client_->Grant(5).Get();
  EXPECT_EQ(refused.error.Code(), 1);
  EXPECT_EQ(refused.error.Message(), "Grant operation not permitted");
  EXPECT_EQ(client_->Revoke(a).Get().error.Message(), "Revoke operation not permitted");
  EXPECT_EQ(client_->KeepAlive(a, first_.Callback()).Code(), 1);
  std::this_thread::sleep_for(milliseconds(300));
  EXPECT_EQ(LossesOf(first_.entries()).size(), 1u);
}

TEST_F(EtcdLeaseTest, DestroyingTheClientTellsReceivers) {
  const int64_t id = GrantOk(client_.get(), 10);
  ASSERT_TRUE(client_->KeepAlive(id, first_.Callback()).Ok());
  ASSERT_TRUE(client_->KeepAlive(id, second_.Callback()).Ok());  // joins the first keep-alive
  EXPECT_EQ(client_->etcd_lease()->KeepAliveCount(), 1u);
  ASSERT_TRUE(second_.WaitForCount(1, seconds(3)));
  client_.reset();
  for (KeepAliveRecorder* recorder : {&first_, &second_}) {
    const std::vector<LeaseKeepAliveResult> losses = LossesOf(recorder->entries());
    ASSERT_EQ(losses.size(), 1u);
    EXPECT_EQ(losses[0].error.Code(), 11903);
  }
}

TEST_F(EtcdLeaseTest, PausedEtcdExpiresLeaseOnceBeforeEtcdWouldAndGrantsWorkAfterResume) {
  constexpr int64_t kTtl = 3;
  const int64_t id = GrantOk(client_.get(), kTtl);
  ASSERT_TRUE(client_->KeepAlive(id, first_.Callback()).Ok());
  ASSERT_TRUE(first_.WaitForCount(2, seconds(5)));

  server_.Pause();
  ASSERT_TRUE(first_.WaitFor([](const Entries& e) { return Losses(e) >= 1; }, seconds(kTtl + 3)));
  // Nothing more comes while etcd stays paused.
  std::this_thread::sleep_for(seconds(2));
  const Entries entries = first_.entries();
  server_.Resume();

  const std::vector<LeaseKeepAliveResult> losses = LossesOf(entries);
  ASSERT_EQ(losses.size(), 1u);
  EXPECT_EQ(losses[0].error.Code(), 11904) << losses[0].error;
  // etcd renewed the lease no earlier than it sent its last good answer, so its own expiry lies at
  // least a TTL after that answer; the local loss comes well before.
  const auto last_good = entries[entries.size() - 2].at;
  const auto loss_at = entries.back().at;
  EXPECT_LT(loss_at - last_good, seconds(kTtl) - milliseconds(200));
  EXPECT_GT(loss_at - last_good, seconds(1));

  const LeaseGrantResult again = client_->Grant(5).Get();
  ASSERT_TRUE(again.error.Ok()) << again.error;
  ASSERT_TRUE(client_->KeepAlive(again.id, second_.Callback()).Ok());
  ASSERT_TRUE(second_.WaitForCount(1, seconds(5)));
  EXPECT_TRUE(second_.entries().front().value.error.Ok());
}

TEST_F(EtcdLeaseTest, LeaseRevokedElsewhereIsReportedNotRenewedOnce) {
  ObjectsClient other(server_.endpoint());
  const int64_t id = GrantOk(&other, 10);  // granted by another client: this one keeps it only
  ASSERT_TRUE(client_->KeepAlive(id, first_.Callback()).Ok());
  ASSERT_TRUE(first_.WaitForCount(1, seconds(3)));
  EXPECT_TRUE(first_.entries().front().value.error.Ok());
  EXPECT_EQ(first_.entries().front().value.ttl, 10);

  ASSERT_TRUE(other.Revoke(id).Get().error.Ok());
  ASSERT_TRUE(first_.WaitFor([](const Entries& e) { return Losses(e) >= 1; }, seconds(6)));
  std::this_thread::sleep_for(milliseconds(500));
  const std::vector<LeaseKeepAliveResult> losses = LossesOf(first_.entries());
  ASSERT_EQ(losses.size(), 1u);
  EXPECT_EQ(losses[0].error.Code(), 11904);
  EXPECT_EQ(losses[0].error.Message(), "Lease close expired because the lease was not renewed.");
}

TEST_F(EtcdLeaseTest, StoppedEtcdLosesLeaseOnceWithinItsTtl) {
  constexpr int64_t kTtl = 4;
  const int64_t id = GrantOk(client_.get(), kTtl);
  ASSERT_TRUE(client_->KeepAlive(id, first_.Callback()).Ok());
  ASSERT_TRUE(first_.WaitForCount(1, seconds(3)));
  const auto stopped_at = std::chrono::steady_clock::now();
  server_.Stop();
  ASSERT_TRUE(first_.WaitFor([](const Entries& e) { return Losses(e) >= 1; }, seconds(kTtl + 2)));
  std::this_thread::sleep_for(seconds(1));
  const Entries entries = first_.entries();
  const std::vector<LeaseKeepAliveResult> losses = LossesOf(entries);
  ASSERT_EQ(losses.size(), 1u);
  EXPECT_EQ(losses[0].error.Code(), 11904) << losses[0].error;
  EXPECT_LT(entries.back().at - stopped_at, seconds(kTtl));
}

TEST_F(EtcdLeaseTest, UnaryCallsAnswer) {
  const int64_t id = GrantOk(client_.get(), 20);
  const LeaseTimeToLiveResult ttl = client_->TimeToLive(id).Get();
  ASSERT_TRUE(ttl.error.Ok()) << ttl.error;
  EXPECT_EQ(ttl.id, id);
  EXPECT_EQ(ttl.granted_ttl, 20);
  EXPECT_TRUE(ttl.keys.empty());
  const LeaseLeasesResult leases = client_->Leases().Get();
  ASSERT_TRUE(leases.error.Ok()) << leases.error;
  ASSERT_EQ(leases.leases.size(), 1u);
  EXPECT_EQ(leases.leases[0].id, id);
  // A revoke of an unknown lease is etcd's error, delivered without retry.
  const LeaseRevokeResult unknown = client_->Revoke(id + 12345).Get();
  EXPECT_TRUE(unknown.error.HasError());
}

TEST(EtcdFactoryClientTest, ClientFromTheFactoryKeepsLeasesLocksAndElects) {
  KeepAliveRecorder renewals;
  EtcdServer server;
  ASSERT_TRUE(server.Start()) << server.last_error();
  ClientConf conf;
  conf.endpoints = server.endpoint();
  conf.user = "root";
  std::shared_ptr<Client> client = NewClient(conf);
  ASSERT_NE(client, nullptr);
  ASSERT_NE(client->watcher(), nullptr);

  const LeaseGrantResult granted = client->Grant(5).Get();
  ASSERT_TRUE(granted.error.Ok()) << granted.error;
  ASSERT_TRUE(client->KeepAlive(granted.id, renewals.Callback()).Ok());
  ASSERT_TRUE(renewals.WaitForCount(1, seconds(3)));
  EXPECT_TRUE(renewals.entries().front().value.error.Ok());

  const LockResult held = client->AcquireLock("/factory/lock", 5, nullptr).Get();
  ASSERT_TRUE(held.error.Ok()) << held.error;
  EXPECT_TRUE(client->Unlock(held.key).Get().error.Ok());

  std::shared_ptr<Election> election = client->NewElection("/factory/leader", granted.id);
  ASSERT_NE(election, nullptr);
  EXPECT_TRUE(election->Campaign("me").Get().error.Ok());
  EXPECT_EQ(election->Leader("/factory/leader").Get().kv.value.string(), "me");
}

// A keep-alive started on the lease object's completion thread (as the lock does from a grant's
// continuation) just when the token has to be renewed, with etcd's authentication answer stalled for
// 3 s: the renewal must not hold up the answers of the lease already kept (2 s TTL), which would run
// out locally and be reported lost (a false 11904). The new keep-alive starts once the token is back.
TEST(EtcdLeaseSlowTokenTest, TokenRenewalNeverHoldsUpKeepAliveAnswers) {
  EtcdServer server;
  ASSERT_TRUE(server.Start()) << server.last_error();
  testing::CutProxy auth_path(server.client_port());
  ASSERT_TRUE(auth_path.Start());
  AuthToken::Options options;
  options.enable = true;
  options.user = "root";
  options.pass = "Slow-Token-Pa55";
  auto token = std::make_shared<AuthToken>(
      grpc::CreateChannel(auth_path.endpoint(), grpc::InsecureChannelCredentials()), options);
  ASSERT_TRUE(token->EnableAuth().Ok());
  ASSERT_TRUE(token->auth_enabled());

  KeepAliveRecorder kept;
  KeepAliveRecorder added;
  testing::Recorder<Error> registered;
  {
    EtcdLease lease(
        etcdserverpb::Lease::NewStub(grpc::CreateChannel(server.endpoint(), grpc::InsecureChannelCredentials())),
        token);
    const LeaseGrantResult first = lease.Grant(2).Get();
    ASSERT_TRUE(first.error.Ok()) << first.error;
    ASSERT_TRUE(lease.KeepAlive(first.id, kept.Callback()).Ok());
    ASSERT_TRUE(kept.WaitForCount(2, seconds(5)));

    auth_path.Stall(milliseconds(3000));
    lease.Grant(10).Then([&lease, &token, &added, &registered](future::Future<LeaseGrantResult> granted) {
      const LeaseGrantResult second = GetOrError(granted);
      token->Reset();  // the token runs out just now
      registered.Add(lease.KeepAlive(second.id, added.Callback()));
    });
    ASSERT_TRUE(registered.WaitForCount(1, seconds(10)));
    EXPECT_TRUE(registered.entries()[0].value.Ok()) << registered.entries()[0].value;
    // The new lease's first renewal follows the stall's end, so the kept lease has lived through all of it.
    EXPECT_TRUE(added.WaitFor([](const Entries& e) { return Renewals(e) >= 1; }, seconds(10)));
    const std::vector<LeaseKeepAliveResult> lost = LossesOf(kept.entries());
    EXPECT_TRUE(lost.empty()) << lost[0].error;
    EXPECT_EQ(Losses(added.entries()), 0u);
  }
}

}  // namespace
}  // namespace etcd
}  // namespace coordinator
}  // namespace common
}  // namespace tarn
}  // namespace quarn
