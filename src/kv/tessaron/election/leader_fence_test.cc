// The leader fence over the in-memory coordinator: what each stage does with each kind of write (sent
// as it is, refused without a request, sent under the election key with the writer key beside it); a
// master whose election key is gone or another's writes nothing, stops once and refuses from then on;
// the caller's own transaction keeps its meaning inside the fenced one; an answer of unknown outcome
// is not taken for a lost election; the confirmation read.
#include "kv/tessaron/election/leader_fence.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kv/tessaron/coordinator_keys.h"
#include "kv/tessaron/testing/fake_coordinator_testutil.h"

namespace quarn {
namespace tarn {
namespace kv {
namespace qz {
namespace {

namespace coord = common::coordinator;
using testutil::FakeCoordinator;
using OpKind = FakeCoordinator::OpKind;
using Stage = LeaderFence::Stage;

constexpr char kName[] = "127.0.0.1:9001";
constexpr char kElectionKey[] = "/tarn/qz/leader/694d7c0a1b2c3d4e";
constexpr int64_t kLease = 7587869451234567L;
constexpr char kKey[] = "/tarn/qz/register/ks/127.0.1.1:9050";

class LeaderFenceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fence_->set_on_lost([this](const std::string& why) { lost_.push_back(why); });
    fake_->WrapKV([this](std::unique_ptr<coord::KV> inner) { return LeaderFence::Wrap(fence_, std::move(inner)); });
  }

  // The election key this master's campaign created, and the won key naming it.
  coord::LeaderKey Campaign() {
    fake_->Set(kElectionKey, kName);
    coord::LeaderKey won;
    won.name = keys::kLeader;
    won.key = kElectionKey;
    won.revision = CreateRevision(kElectionKey);
    won.lease = kLease;
    return won;
  }

  int64_t CreateRevision(const std::string& key) {
    const coord::RangeResult read = fake_->kv()->Get(ToBytes(key), {}).Get();
    return read.kvs.empty() ? 0 : read.kvs.front().create_revision;
  }

  void MoveTo(Stage stage) {
    if (stage == Stage::kStartUp) return;
    fence_->BeginCampaign();
    if (stage == Stage::kCandidate) return;
    ASSERT_TRUE(fence_->Lead(Campaign(), kName));
    if (stage == Stage::kDeposed) fence_->Depose();
  }

  std::string WriterKey() const { return keys::kLeaderWriter + std::to_string(kLease); }

  std::shared_ptr<LeaderFence> fence_ = std::make_shared<LeaderFence>();
  std::shared_ptr<FakeCoordinator> fake_ = std::make_shared<FakeCoordinator>();
  std::vector<std::string> lost_;
};

// One write of each kind the master makes, answering its error.
struct Write {
  const char* kind;
  std::function<coord::Error(coord::Client*)> run;
};

const std::vector<Write>& Writes() {
  static const std::vector<Write> writes = {
      {"put", [](coord::Client* c) { return c->kv()->Put(ToBytes(kKey), ToBytes("fault@now"), {}).Get().error; }},
      {"delete", [](coord::Client* c) { return c->kv()->Delete(ToBytes(kKey), {}).Get().error; }},
      {"transaction",
       [](coord::Client* c) {
         std::unique_ptr<coord::Txn> txn = c->BeginTxn();
         txn->Then(coord::Op::OpPut(ToBytes(kKey), ToBytes("fault@now")));
         return txn->Commit().Get().error;
       }},
      {"do", [](coord::Client* c) {
         return c->Do(coord::Op::OpTxn({coord::Op::OpPut(ToBytes(kKey), ToBytes("fault@now"))})).Get().GetTxnResult().error;
       }}};
  return writes;
}

TEST_F(LeaderFenceTest, EachStageTreatsEachWriteAsItShould) {
  struct Case {
    Stage stage;
    bool sent;     // a request reached the coordinator
    bool fenced;   // refused with 11909
    bool marked;   // the writer key was put beside the write
  };
  const Case cases[] = {
      {Stage::kStartUp, true, false, false},
      {Stage::kCandidate, false, true, false},
      {Stage::kLeading, true, false, true},
      {Stage::kDeposed, false, true, false},
  };
  for (const Case& c : cases) {
    for (const Write& write : Writes()) {
      SCOPED_TRACE(std::string(write.kind) + " in stage " + std::to_string(static_cast<int>(c.stage)));
      fence_ = std::make_shared<LeaderFence>();
      fake_ = std::make_shared<FakeCoordinator>();
      SetUp();
      fake_->Set(kKey, "normal");
      MoveTo(c.stage);
      const int64_t before = fake_->revision();
      const coord::Error err = write.run(fake_.get());
      EXPECT_EQ(IsFenced(err.Code()), c.fenced) << err;
      if (!c.fenced) {
        EXPECT_TRUE(err.Ok()) << err;
      }
      EXPECT_EQ(fake_->revision() != before, c.sent);
      EXPECT_EQ(fake_->Value(WriterKey()).has_value(), c.marked);
      if (c.marked) {
        EXPECT_EQ(fake_->Value(WriterKey()), kName);
      }
      EXPECT_TRUE(lost_.empty());
    }
  }
}

TEST_F(LeaderFenceTest, AMasterWhoseElectionKeyIsGoneOrAnothersWritesNothingAndStopsOnce) {
  const std::vector<std::pair<const char*, std::function<void(FakeCoordinator*)>>> losses = {
      {"lease ran out", [](FakeCoordinator* f) { f->Erase(kElectionKey); }},
      {"key taken by a later campaign with the same name",
       [](FakeCoordinator* f) {
         f->Erase(kElectionKey);
         f->Set(kElectionKey, "127.0.0.1:9002");
       }},
  };
  for (const auto& [what, lose] : losses) {
    SCOPED_TRACE(what);
    fence_ = std::make_shared<LeaderFence>();
    fake_ = std::make_shared<FakeCoordinator>();
    lost_.clear();
    SetUp();
    fake_->Set(kKey, "normal");
    MoveTo(Stage::kLeading);
    ASSERT_TRUE(fake_->kv()->Put(ToBytes(kKey), ToBytes("normal"), {}).Get().error.Ok());
    // Lost while the master did not look: its election key is no longer the one it won with.
    fence_->set_on_lost([this](const std::string& why) { lost_.push_back(why); });
    lose(fake_.get());
    const std::optional<std::string> writer_before = fake_->Value(WriterKey());
    for (const Write& write : Writes()) {
      SCOPED_TRACE(write.kind);
      const coord::Error err = write.run(fake_.get());
      EXPECT_TRUE(IsFenced(err.Code())) << err;
      EXPECT_EQ(fake_->Value(kKey), "normal");
    }
    EXPECT_EQ(fake_->Value(WriterKey()), writer_before);
    EXPECT_EQ(fence_->stage(), Stage::kDeposed);
    ASSERT_EQ(lost_.size(), 1u);
    EXPECT_NE(lost_.front().find(kElectionKey), std::string::npos) << lost_.front();
    // The first refused write asked the coordinator; the later ones were refused at once.
    EXPECT_EQ(fake_->Requests(OpKind::kTxn), 2);
  }
}

TEST_F(LeaderFenceTest, TheCallersTransactionKeepsItsMeaningInsideTheFence) {
  MoveTo(Stage::kLeading);
  // A create-if-absent with a read-back in its else branch, twice: created, then found.
  auto create = [this](const std::string& value) {
    std::unique_ptr<coord::Txn> txn = fake_->BeginTxn();
    txn->If(coord::Compare(coord::Cmp::Version(ToBytes(kKey)), "=", 0)).Then(coord::Op::OpPut(ToBytes(kKey), ToBytes(value)));
    txn->FillElseOps({coord::Op::OpGet(ToBytes(kKey))});
    return txn->Commit().Get();
  };
  const coord::TxnResult created = create("first");
  ASSERT_TRUE(created.error.Ok()) << created.error;
  EXPECT_TRUE(created.succeeded);
  ASSERT_EQ(created.responses.size(), 1u);
  EXPECT_TRUE(created.responses.front().HasPutResult());
  EXPECT_EQ(created.revision, fake_->revision());
  EXPECT_EQ(fake_->Value(WriterKey()), kName);

  const int64_t before = fake_->revision();
  const coord::TxnResult found = create("second");
  ASSERT_TRUE(found.error.Ok()) << found.error;
  EXPECT_FALSE(found.succeeded);
  ASSERT_EQ(found.responses.size(), 1u);
  ASSERT_TRUE(found.responses.front().HasRangeResult());
  EXPECT_EQ(found.responses.front().GetRangeResult().kvs.front().value.string(), "first");
  // A branch that only reads writes nothing, the writer key neither.
  EXPECT_EQ(fake_->revision(), before);
  EXPECT_EQ(fake_->Value(kKey), "first");
  EXPECT_TRUE(lost_.empty());
  EXPECT_EQ(fence_->stage(), Stage::kLeading);
}

TEST_F(LeaderFenceTest, APlainBatchAnswersItsOwnOperationsInTheWritersRevision) {
  MoveTo(Stage::kLeading);
  std::vector<coord::Op> puts;
  for (const char* key : {"/tarn/qz/a", "/tarn/qz/b", "/tarn/qz/c"}) puts.push_back(coord::Op::OpPut(ToBytes(key), ToBytes("v")));
  const coord::TxnResult batch = fake_->Do(coord::Op::OpTxn(puts)).Get().GetTxnResult();
  ASSERT_TRUE(batch.error.Ok()) << batch.error;
  EXPECT_TRUE(batch.succeeded);
  ASSERT_EQ(batch.responses.size(), 3u);
  for (const coord::OpResult& put : batch.responses) EXPECT_TRUE(put.HasPutResult());
  const coord::RangeResult writer = fake_->kv()->Get(ToBytes(WriterKey()), {}).Get();
  const coord::RangeResult written = fake_->kv()->Get(ToBytes("/tarn/qz/c"), {}).Get();
  ASSERT_EQ(writer.kvs.size(), 1u);
  ASSERT_EQ(written.kvs.size(), 1u);
  EXPECT_EQ(writer.kvs.front().mod_revision, written.kvs.front().mod_revision);
  EXPECT_EQ(writer.kvs.front().lease, kLease);
}

TEST_F(LeaderFenceTest, AnAnswerOfUnknownOutcomeIsPassedOnNotTakenForALostElection) {
  MoveTo(Stage::kLeading);
  fake_->ApplyThenFailNext(OpKind::kTxn, 1, coord::Error(error::kCoordOutcomeUnknown, "outcome unknown"));
  const coord::PutResult put = fake_->kv()->Put(ToBytes(kKey), ToBytes("normal"), {}).Get();
  EXPECT_EQ(put.error.Code(), error::kCoordOutcomeUnknown);
  EXPECT_EQ(fake_->Value(kKey), "normal");
  EXPECT_EQ(fence_->stage(), Stage::kLeading);
  EXPECT_TRUE(lost_.empty());
}

TEST_F(LeaderFenceTest, ReadsPassInEveryStage) {
  fake_->Set(kKey, "normal");
  for (Stage stage : {Stage::kStartUp, Stage::kCandidate, Stage::kLeading, Stage::kDeposed}) {
    if (stage == Stage::kCandidate) fence_->BeginCampaign();
    if (stage == Stage::kLeading) {
      ASSERT_TRUE(fence_->Lead(Campaign(), kName));
    }
    if (stage == Stage::kDeposed) fence_->Depose();
    const coord::RangeResult read = fake_->kv()->Get(ToBytes(kKey), {}).Get();
    ASSERT_TRUE(read.error.Ok()) << read.error;
    ASSERT_EQ(read.kvs.size(), 1u);
    std::unique_ptr<coord::Txn> txn = fake_->BeginTxn();
    txn->Then(coord::Op::OpGet(ToBytes(kKey)));
    EXPECT_TRUE(txn->Commit().Get().error.Ok());
  }
}

TEST_F(LeaderFenceTest, StagesOnlyMoveForward) {
  EXPECT_FALSE(fence_->Lead(Campaign(), kName)) << "led before campaigning";
  fence_->BeginCampaign();
  fence_->Depose();
  fence_->BeginCampaign();
  EXPECT_FALSE(fence_->Lead(Campaign(), kName)) << "a deposed master led";
  EXPECT_EQ(fence_->stage(), Stage::kDeposed);
}

TEST_F(LeaderFenceTest, ConfirmReadsTheElectionKey) {
  MoveTo(Stage::kLeading);
  EXPECT_TRUE(fence_->Confirm(fake_->kv()).Ok());
  // A read that fails says nothing about the election.
  fake_->FailNext(OpKind::kGet, 1, coord::Error(14, "unavailable"));
  EXPECT_EQ(fence_->Confirm(fake_->kv()).Code(), -14);
  EXPECT_EQ(fence_->stage(), Stage::kLeading);
  EXPECT_TRUE(lost_.empty());
  // The key gone: lost, once.
  fake_->Erase(kElectionKey);
  EXPECT_TRUE(IsFenced(fence_->Confirm(fake_->kv()).Code()));
  EXPECT_TRUE(IsFenced(fence_->Confirm(fake_->kv()).Code()));
  EXPECT_EQ(fence_->stage(), Stage::kDeposed);
  EXPECT_EQ(lost_.size(), 1u);
}

}  // namespace
}  // namespace qz
}  // namespace kv
}  // namespace tarn
}  // namespace quarn
