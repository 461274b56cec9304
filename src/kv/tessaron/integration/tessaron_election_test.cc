// The master's election against a real etcd: the status key under the election lease, a standby while
// another candidate leads (its wait ends at shut-down), winning once the other goes (BecomeLeader runs
// on the election thread), the repeated starts, the leader query before the election exists, the
// write fence armed by the won campaign, and the stops: a lost lease, a write that finds the election
// key gone and a campaign on a lease etcd no longer knows stop the master, an orderly close does not,
// and keep-alive starts that keep failing only let the lease expire.
#include "kv/tessaron/election/tessaron_election.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <regex>
#include <string>
#include <thread>

#include "common/coordinator/builder.h"
#include "common/log/log_capture_testutil.h"
#include "kv/tessaron/coordinator_keys.h"
#include "kv/tessaron/election/leader_fence.h"
#include "kv/tessaron/integration/master_fakes_testutil.h"
#include "kv/tessaron/tessaron.h"

namespace quarn {
namespace tarn {
namespace kv {
namespace qz {
namespace {

namespace coord = common::coordinator;
using common::testutil::LogCapture;
using testutil::Eventually;

constexpr char kName[] = "127.0.0.1:9001";
constexpr int64_t kTtl = 3;

class ElectionTest : public testutil::MasterOverEtcdTest {
 protected:
  void SetUp() override {
    MasterOverEtcdTest::SetUp();
    InitRegistry();
    Tessaron* tessaron = Tessaron::GetInstance();
    tessaron->set_stop_signal([stops = stops_] { ++*stops; });
    if (tessaron->IsLeader()) tessaron->StopOnFault("test set-up: the previous test's leadership ends");
    stops_->store(0);
    tessaron->SetLeaderValue("");
    master_client_ = coord::Builder("etcd", etcd_->endpoint()).NewClient();
    ASSERT_NE(master_client_, nullptr);
  }

  // Observes, keeps the lease and campaigns as the process object's Start does.
  void Start(TessaronElection* election) {
    std::shared_ptr<coord::Election> object;
    ASSERT_TRUE(election->LeaderObserve(master_client_, object, kTtl, kName).Ok());
    ASSERT_TRUE(election->KeepLeaderLeaseStart().Ok());
    election->SetElection(std::move(object), kName);
    ASSERT_TRUE(election->LeaderElectionStart().Ok());
  }

  std::shared_ptr<coord::Client> master_client_;
  std::shared_ptr<std::atomic<int>> stops_ = std::make_shared<std::atomic<int>>(0);
};

TEST_F(ElectionTest, StandbyWhileAnotherLeadsThenLeadsOnceItGoes) {
  // Another master leads: a campaign of its own on the election name.
  const coord::LeaseGrantResult other_lease = client_->Grant(30).Get();
  ASSERT_TRUE(other_lease.error.Ok()) << other_lease.error;
  std::shared_ptr<coord::Election> other = client_->NewElection(keys::kLeader, other_lease.id);
  ASSERT_TRUE(other->Campaign("127.0.0.1:9002").Get().error.Ok());

  TessaronElection election;
  LogCapture capture;
  Start(&election);
  const std::string status_key = keys::kLeaderStatus + std::to_string(election.lease_id());
  EXPECT_EQ(Etcdctl(status_key), kName);
  std::string leader = "unchanged";
  ASSERT_TRUE(election.GetLeader(leader).Ok());
  EXPECT_EQ(leader, "127.0.0.1:9002");
  Tessaron* tessaron = Tessaron::GetInstance();
  EXPECT_TRUE(Eventually([&] { return tessaron->GetLeaderValue() == "127.0.0.1:9002"; }));
  EXPECT_FALSE(tessaron->IsLeader());

  // The other goes: this master wins and restores the cluster state on the election thread.
  ASSERT_TRUE(client_->Revoke(other_lease.id).Get().error.Ok());
  ASSERT_TRUE(Eventually([&] { return tessaron->IsLeader(); }));
  EXPECT_TRUE(Eventually([&] { return tessaron->GetLeaderValue() == kName; }));
  ASSERT_TRUE(election.GetLeader(leader).Ok());
  EXPECT_EQ(leader, kName);
  EXPECT_EQ(capture.Count("tessaron leader election SUCCESS. Campaign ret leader key:/tarn/qz/leader/"), 1);

  election.KeepLeaderLeaseJoin();
  election.LeaderElectionJoin();
  EXPECT_EQ(capture.Count("User exit tessaron, code=11903"), 1);
  EXPECT_EQ(stops_->load(), 0);
  // Closing keeps the lease until its TTL: the status key goes with it, not at once.
  EXPECT_EQ(Etcdctl(status_key), kName);
  EXPECT_TRUE(Eventually([&] { return Etcdctl(status_key).empty(); }, std::chrono::seconds(kTtl + 3)));
}

// The other candidate's lease lasts a minute, hundreds of times a prompt join: a join that waited for the
// other to go would find this master's key leading.
TEST_F(ElectionTest, ShutDownEndsAStandbysWait) {
  const coord::LeaseGrantResult other_lease = client_->Grant(60).Get();
  ASSERT_TRUE(other_lease.error.Ok());
  std::shared_ptr<coord::Election> other = client_->NewElection(keys::kLeader, other_lease.id);
  ASSERT_TRUE(other->Campaign("127.0.0.1:9002").Get().error.Ok());
  TessaronElection election;
  LogCapture capture;
  Start(&election);
  ASSERT_TRUE(capture.WaitFor("participate in the election of the leader"));
  // Its campaign waits: its key stands behind the other's. (A join before the campaign was sent would
  // end no attempt, and log no failed one.)
  const std::string campaigns = std::string(keys::kLeader) + "/";
  ASSERT_TRUE(Eventually([&] {
    return client_->kv()->Get(ToBytes(campaigns), {coord::OpOption::WithPrefix()}).Get().kvs.size() == 2;
  }));
  election.KeepLeaderLeaseJoin();
  election.LeaderElectionJoin();
  const coord::LeaderResult after = other->Leader(keys::kLeader).Get();
  ASSERT_TRUE(after.error.Ok());
  EXPECT_EQ(after.kv.value.string(), "127.0.0.1:9002") << "the join waited for the other candidate to go";
  EXPECT_EQ(capture.Count("tessaron won the election while stopping"), 0);
  EXPECT_FALSE(Tessaron::GetInstance()->IsLeader());
  EXPECT_EQ(stops_->load(), 0);
  // The attempt that the join ended failed; its line carries the campaign result's fields and nothing else.
  const std::regex failed(
      "warning\\|tessaron leader election FAILED\\. Campaign ret leader key:[^,]*, Campaign ret leader lease:-?[0-9]+"
      ", Campaign ret leader name:[^,]*, Campaign ret leader rev:-?[0-9]+");
  int failures = 0;
  for (const std::string& record : capture.Records()) {
    if (record.find("tessaron leader election FAILED. ") == std::string::npos) continue;
    ++failures;
    EXPECT_TRUE(std::regex_match(record, failed)) << record;
  }
  EXPECT_GE(failures, 1);
  std::string leader = "unchanged";
  EXPECT_EQ(election.GetLeader(leader).Code(), -13212);
  EXPECT_EQ(leader, "unchanged");
  client_->Revoke(other_lease.id).Get();
}

TEST_F(ElectionTest, RepeatedStartsAndTheLeaderQueryBeforeTheElectionExists) {
  TessaronElection election;
  std::string leader = "unchanged";
  common::Error err = election.GetLeader(leader);
  EXPECT_EQ(err.Code(), -13212);
  EXPECT_STREQ(err.Message(), "tessaron not finish init, please wait..");
  EXPECT_EQ(leader, "unchanged");

  Start(&election);
  LogCapture capture;
  EXPECT_EQ(election.KeepLeaderLeaseStart().Code(), -13211);
  EXPECT_EQ(capture.Count("tessaron keep leader lease already started."), 1);
  EXPECT_EQ(election.LeaderElectionStart().Code(), -13210);
  ASSERT_TRUE(Eventually([] { return Tessaron::GetInstance()->IsLeader(); }));
}

TEST_F(ElectionTest, LostLeaseStopsTheLeader) {
  TessaronElection election;
  Start(&election);
  Tessaron* tessaron = Tessaron::GetInstance();
  ASSERT_TRUE(Eventually([&] { return tessaron->IsLeader(); }));
  LogCapture capture;
  // Another process revokes the lease: etcd no longer knows it.
  ASSERT_TRUE(client_->Revoke(election.lease_id()).Get().error.Ok());
  ASSERT_TRUE(Eventually([&] { return stops_->load() > 0; }));
  EXPECT_FALSE(tessaron->IsLeader());
  // At warning level, and the stop's only line.
  EXPECT_EQ(capture.Count("warning|tessaron keep leader lease Error: code=11904"), 1);
  EXPECT_EQ(capture.Count(", need exit and restart to choose leader"), 1);
  EXPECT_EQ(capture.Count("no longer leads"), 0);
}

// The won campaign arms the write fence: the master's writes go in under its election key, each with its
// writer key. Its key then goes while the keep-alive has not told (as when the lease ran out while the
// master stood still): the next write changes nothing and stops the master.
TEST_F(ElectionTest, TheWonCampaignArmsTheFenceAndAWriteAfterTheKeyIsGoneStopsTheMaster) {
  auto fence = std::make_shared<LeaderFence>();
  fence->set_on_lost([](const std::string& why) {
    Tessaron::GetInstance()->StopOnFault("tessaron write fenced: " + why);
  });
  master_client_->WrapKV([fence](std::unique_ptr<coord::KV> kv) { return LeaderFence::Wrap(fence, std::move(kv)); });
  Tessaron* tessaron = Tessaron::GetInstance();
  tessaron->set_leader_fence(fence);
  LogCapture capture;
  TessaronElection election;
  Start(&election);
  ASSERT_TRUE(Eventually([&] { return tessaron->IsLeader(); }));
  EXPECT_EQ(fence->stage(), LeaderFence::Stage::kLeading);
  EXPECT_EQ(Etcdctl(keys::kLeaderStatus + std::to_string(election.lease_id())), kName);
  const std::string key = std::string(keys::kRegisterSlotServer) + "127.0.1.1:9050";
  ASSERT_TRUE(master_client_->kv()->Put(ToBytes(key), ToBytes("normal"), {}).Get().error.Ok());
  EXPECT_EQ(Etcdctl(keys::kLeaderWriter + std::to_string(election.lease_id())), kName);

  const coord::RangeResult campaigns =
      client_->kv()->Get(ToBytes(std::string(keys::kLeader) + "/"), {coord::OpOption::WithPrefix()}).Get();
  ASSERT_EQ(campaigns.kvs.size(), 1u);
  ASSERT_TRUE(client_->kv()->Delete(campaigns.kvs.front().key, {}).Get().error.Ok());
  const coord::PutResult refused = master_client_->kv()->Put(ToBytes(key), ToBytes("fault@now"), {}).Get();
  EXPECT_TRUE(IsFenced(refused.error.Code())) << refused.error;
  EXPECT_EQ(Etcdctl(key), "normal");
  EXPECT_TRUE(Eventually([&] { return stops_->load() > 0; }));
  EXPECT_FALSE(tessaron->IsLeader());
  EXPECT_EQ(capture.Count("tessaron write fenced: its election key " + campaigns.kvs.front().key.string()), 1);
  election.KeepLeaderLeaseJoin();
  election.LeaderElectionJoin();
  tessaron->set_leader_fence(nullptr);
  client_->Revoke(election.lease_id()).Get();
}

// The lease ran out while etcd was away and the keep-alive has not told yet (here: it never started).
// etcd refuses every campaign with the lease ("requested lease not found"): the master must stop, as a
// lost lease stops it, rather than campaign with it for ever.
TEST_F(ElectionTest, ACampaignWithALeaseEtcdNoLongerKnowsStopsTheMaster) {
  TessaronElection election;
  std::shared_ptr<coord::Election> object;
  ASSERT_TRUE(election.LeaderObserve(master_client_, object, kTtl, kName).Ok());
  ASSERT_TRUE(client_->Revoke(election.lease_id()).Get().error.Ok());
  LogCapture capture;
  election.SetElection(std::move(object), kName);
  ASSERT_TRUE(election.LeaderElectionStart().Ok());
  ASSERT_TRUE(Eventually([&] { return stops_->load() > 0; }));
  EXPECT_EQ(capture.Count("warning|tessaron leader election Error: code=11904, msg=etcdserver: requested lease "
                          "not found, need exit and restart to choose leader"),
            1);
  // The campaign thread is over: one attempt, no further one.
  election.LeaderElectionJoin();
  EXPECT_EQ(capture.Count("participate in the election of the leader"), 1);
  EXPECT_EQ(stops_->load(), 1);
  EXPECT_FALSE(Tessaron::GetInstance()->IsLeader());
  election.KeepLeaderLeaseJoin();
}

// Three failed starts end the keep-alive thread and nothing else: no stop is raised, and the lease
// runs out on etcd, taking the status key with it.
TEST_F(ElectionTest, KeepAliveThatCannotStartLetsTheLeaseExpireWithoutAStop) {
  TessaronElection election;
  std::shared_ptr<coord::Election> object;
  ASSERT_TRUE(election.LeaderObserve(master_client_, object, 1, kName).Ok());
  const std::string status_key = keys::kLeaderStatus + std::to_string(election.lease_id());
  ASSERT_EQ(Etcdctl(status_key), kName);
  // A closed lease object refuses every keep-alive.
  master_client_->CloseLease();
  LogCapture capture;
  ASSERT_TRUE(election.KeepLeaderLeaseStart().Ok());
  ASSERT_TRUE(capture.WaitFor("tessaron keep leader lease failed, reach max retry counts:3"));
  EXPECT_EQ(capture.Count("tessaron keep leader lease failed, wait for retry....."), 3);
  EXPECT_TRUE(Eventually([&] { return Etcdctl(status_key).empty(); }, std::chrono::seconds(5)));
  EXPECT_EQ(stops_->load(), 0);
  election.KeepLeaderLeaseJoin();
}

}  // namespace
}  // namespace qz
}  // namespace kv
}  // namespace tarn
}  // namespace quarn
