// The leader fence against a real etcd: a master that won its campaign writes, each write in the
// revision of its writer key; once its lease is gone, or another master's campaign has won, it writes
// nothing (error 11909) and reports the loss once, while the new leader's fenced writes go in; the
// caller's transaction (nested in the fenced one) keeps its compare, branches and answers.
#include "kv/tessaron/election/leader_fence.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/coordinator/builder.h"
#include "kv/tessaron/coordinator_keys.h"
#include "kv/tessaron/integration/master_fakes_testutil.h"
#include "kv/tessaron/region_service.h"

namespace quarn {
namespace tarn {
namespace kv {
namespace qz {
namespace {

namespace coord = common::coordinator;

constexpr char kKey[] = "/tarn/qz/register/ks/127.0.1.1:9050";

// One master's client behind its own fence, with its election lease and campaign.
struct FencedMaster {
  std::string name;
  std::shared_ptr<LeaderFence> fence = std::make_shared<LeaderFence>();
  std::shared_ptr<coord::Client> client;
  std::shared_ptr<coord::Election> election;
  int64_t lease = 0;
  std::vector<std::string> lost;
};

class LeaderFenceEtcdTest : public testutil::MasterOverEtcdTest {
 protected:
  // A master that campaigns and wins (no other candidate holds the election then).
  std::unique_ptr<FencedMaster> Win(const std::string& name) {
    auto master = std::make_unique<FencedMaster>();
    master->name = name;
    master->client = coord::Builder("etcd", etcd_->endpoint()).NewClient();
    EXPECT_NE(master->client, nullptr);
    if (!master->client) return master;
    FencedMaster* raw = master.get();
    master->fence->set_on_lost([raw](const std::string& why) { raw->lost.push_back(why); });
    master->client->WrapKV([fence = master->fence](std::unique_ptr<coord::KV> kv) {
      return LeaderFence::Wrap(fence, std::move(kv));
    });
    const coord::LeaseGrantResult lease = client_->Grant(60).Get();
    EXPECT_TRUE(lease.error.Ok()) << lease.error;
    master->lease = lease.id;
    master->election = master->client->NewElection(keys::kLeader, lease.id);
    master->fence->BeginCampaign();
    const coord::CampaignResult won = master->election->Campaign(name).Get();
    EXPECT_TRUE(won.error.Ok()) << won.error;
    EXPECT_TRUE(master->fence->Lead(won.leader, name));
    return master;
  }

  coord::Error PutThrough(FencedMaster* master, const std::string& value) {
    return master->client->kv()->Put(ToBytes(kKey), ToBytes(value), {}).Get().error;
  }

  coord::KeyValue Read(const std::string& key) {
    const coord::RangeResult read = client_->kv()->Get(ToBytes(key), {}).Get();
    EXPECT_TRUE(read.error.Ok()) << read.error;
    return read.kvs.empty() ? coord::KeyValue() : read.kvs.front();
  }
};

TEST_F(LeaderFenceEtcdTest, ALeaderWritesUntilItsLeaseIsGoneThenNothing) {
  std::unique_ptr<FencedMaster> a = Win("127.0.0.1:9001");
  const coord::PutResult put = a->client->kv()->Put(ToBytes(kKey), ToBytes("normal"), {}).Get();
  ASSERT_TRUE(put.error.Ok()) << put.error;
  const coord::KeyValue written = Read(kKey);
  EXPECT_EQ(put.revision, written.mod_revision);
  const coord::KeyValue writer = Read(keys::kLeaderWriter + std::to_string(a->lease));
  EXPECT_EQ(written.value.string(), "normal");
  // The write and its writer share one revision; the writer key goes with the master's lease.
  EXPECT_EQ(writer.mod_revision, written.mod_revision);
  EXPECT_EQ(writer.value.string(), "127.0.0.1:9001");
  EXPECT_EQ(writer.lease, a->lease);

  ASSERT_TRUE(client_->Revoke(a->lease).Get().error.Ok());
  const coord::Error refused = PutThrough(a.get(), "fault@now");
  EXPECT_TRUE(IsFenced(refused.Code())) << refused;
  EXPECT_EQ(Read(kKey).value.string(), "normal");
  EXPECT_EQ(Read(kKey).mod_revision, written.mod_revision);
  EXPECT_EQ(a->lost.size(), 1u);
  EXPECT_EQ(a->fence->stage(), LeaderFence::Stage::kDeposed);
}

TEST_F(LeaderFenceEtcdTest, ADeposedLeaderWritesNothingWhileTheNewOneDoes) {
  std::unique_ptr<FencedMaster> a = Win("127.0.0.1:9001");
  ASSERT_TRUE(PutThrough(a.get(), "normal").Ok());
  // A's key taken from it (its lease ran out while it was stopped), and B wins the election.
  ASSERT_TRUE(client_->Revoke(a->lease).Get().error.Ok());
  std::unique_ptr<FencedMaster> b = Win("127.0.0.1:9002");
  ASSERT_TRUE(PutThrough(b.get(), "normal").Ok());
  const int64_t b_wrote = Read(kKey).mod_revision;

  for (const char* kind : {"put", "delete", "transaction"}) {
    SCOPED_TRACE(kind);
    coord::Error err;
    if (std::string(kind) == "put") {
      err = PutThrough(a.get(), "fault@now");
    } else if (std::string(kind) == "delete") {
      err = a->client->kv()->Delete(ToBytes(keys::kRegisterSlotServer), {coord::OpOption::WithPrefix()}).Get().error;
    } else {
      std::unique_ptr<coord::Txn> txn = a->client->BeginTxn();
      txn->Then(coord::Op::OpPut(ToBytes(kKey), ToBytes("fault@now")));
      err = txn->Commit().Get().error;
    }
    EXPECT_TRUE(IsFenced(err.Code())) << err;
    EXPECT_EQ(Read(kKey).value.string(), "normal");
    EXPECT_EQ(Read(kKey).mod_revision, b_wrote);
  }
  EXPECT_EQ(a->lost.size(), 1u);
  EXPECT_TRUE(b->lost.empty());
  ASSERT_TRUE(PutThrough(b.get(), "fault@later").Ok());
  EXPECT_EQ(Read(kKey).value.string(), "fault@later");
  client_->Revoke(b->lease).Get();
}

TEST_F(LeaderFenceEtcdTest, TheCallersTransactionKeepsItsCompareAndBranches) {
  std::unique_ptr<FencedMaster> a = Win("127.0.0.1:9001");
  auto create = [&](const std::string& value) {
    std::unique_ptr<coord::Txn> txn = a->client->BeginTxn();
    txn->If(coord::Compare(coord::Cmp::Version(ToBytes(kKey)), "=", 0))
        .Then(coord::Op::OpPut(ToBytes(kKey), ToBytes(value)), coord::Op::OpGet(ToBytes(kKey)));
    txn->FillElseOps({coord::Op::OpGet(ToBytes(kKey))});
    return txn->Commit().Get();
  };
  const coord::TxnResult created = create("first");
  ASSERT_TRUE(created.error.Ok()) << created.error;
  EXPECT_TRUE(created.succeeded);
  ASSERT_EQ(created.responses.size(), 2u);
  EXPECT_TRUE(created.responses[0].HasPutResult());
  ASSERT_TRUE(created.responses[1].HasRangeResult());
  EXPECT_EQ(created.responses[1].GetRangeResult().kvs.front().value.string(), "first");
  const int64_t created_at = Read(kKey).mod_revision;
  EXPECT_EQ(Read(keys::kLeaderWriter + std::to_string(a->lease)).mod_revision, created_at);

  const coord::TxnResult found = create("second");
  ASSERT_TRUE(found.error.Ok()) << found.error;
  EXPECT_FALSE(found.succeeded);
  ASSERT_EQ(found.responses.size(), 1u);
  ASSERT_TRUE(found.responses[0].HasRangeResult());
  EXPECT_EQ(found.responses[0].GetRangeResult().kvs.front().value.string(), "first");
  // The read-only branch wrote nothing, its writer key neither.
  EXPECT_EQ(Read(keys::kLeaderWriter + std::to_string(a->lease)).mod_revision, created_at);
  EXPECT_EQ(Read(kKey).mod_revision, created_at);
  EXPECT_TRUE(a->lost.empty());
  client_->Revoke(a->lease).Get();
}

// etcd takes at most 128 operations per list of a transaction, a nested one's share included: the
// region service's largest batches (plain puts, and puts each compared with its record) still go in
// whole through the fence.
TEST_F(LeaderFenceEtcdTest, TheRegionServicesLargestBatchesGoInWhole) {
  std::unique_ptr<FencedMaster> a = Win("127.0.0.1:9001");
  for (size_t n : {RegionServiceImpl::kMaxTxnOps, RegionServiceImpl::kMaxTxnOps + 1}) {
    std::vector<coord::Op> puts;
    std::vector<coord::Cmp> cmps;
    for (size_t i = 0; i < n; ++i) {
      const std::string key = std::string(keys::kRegions) + "1_1_big_" + std::to_string(n) + "_" + std::to_string(i);
      puts.push_back(coord::Op::OpPut(ToBytes(key), ToBytes("r")));
      cmps.push_back(coord::Compare(coord::Cmp::Version(ToBytes(key)), "=", 0));
    }
    const coord::TxnResult batch = a->client->Do(coord::Op::OpTxn(puts)).Get().GetTxnResult();
    const coord::TxnResult compared = a->client->Do(coord::Op::OpTxn(cmps, puts, {})).Get().GetTxnResult();
    SCOPED_TRACE(n);
    if (n == RegionServiceImpl::kMaxTxnOps) {
      ASSERT_TRUE(batch.error.Ok()) << batch.error;
      EXPECT_EQ(batch.responses.size(), n);
      ASSERT_TRUE(compared.error.Ok()) << compared.error;
      EXPECT_FALSE(compared.succeeded);  // the batch before created the keys
    } else {
      // One more compared put would be refused by etcd itself, as too many operations.
      EXPECT_FALSE(compared.error.Ok());
    }
  }
  EXPECT_TRUE(a->lost.empty());
  client_->Revoke(a->lease).Get();
}

}  // namespace
}  // namespace qz
}  // namespace kv
}  // namespace tarn
}  // namespace quarn
