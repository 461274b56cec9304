// The in-memory coordinator that master tests run against answers like etcd where those tests rely
// on it: ranges with limit and `more`, revisions and versions, and transaction compares; and faults
// bound to one key.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kv/tessaron/testing/fake_coordinator_testutil.h"

namespace quarn {
namespace tarn {
namespace kv {
namespace qz {
namespace {

using testutil::FakeCoordinator;
namespace coord = common::coordinator;
using coord::Cmp;
using coord::Op;
using coord::OpOption;

// Keeps the order of the result's pairs, so comparing with a literal vector also checks that a
// range comes back sorted by key.
std::vector<std::string> Keys(const coord::RangeResult& result) {
  std::vector<std::string> keys;
  for (const coord::KeyValue& kv : result.kvs) keys.push_back(kv.key.string());
  return keys;
}

TEST(FakeCoordinatorTest, Ranges) {
  FakeCoordinator fake;
  // "/a" and "/q" lie on either side of the "/p/" keys, so a range that reaches too far at either
  // end shows up in the expected lists.
  for (const char* key : {"/a", "/p/1", "/p/2", "/p/3", "/q"}) fake.Set(key, "v");
  coord::KV* kv = fake.kv();

  EXPECT_EQ(Keys(kv->Get("/p/2", {}).Get()), std::vector<std::string>{"/p/2"});
  // Without WithPrefix the key is matched exactly, and no pair was set under "/p/" itself.
  EXPECT_TRUE(kv->Get("/p/", {}).Get().kvs.empty());
  // Three keys match and the limit is 2: the page holds the first two, `more` is true, and `count`
  // is the 3 matches, not the 2 returned pairs.
  coord::RangeResult page = kv->Get("/p/", {OpOption::WithLimit(2), OpOption::WithPrefix()}).Get();
  EXPECT_EQ(Keys(page), (std::vector<std::string>{"/p/1", "/p/2"}));
  EXPECT_TRUE(page.more);
  EXPECT_EQ(page.count, 3);
  // The boundary case: a limit equal to the number of matches cuts nothing off, so `more` must be
  // false.
  page = kv->Get("/p/", {OpOption::WithLimit(3), OpOption::WithPrefix()}).Get();
  EXPECT_FALSE(page.more);
  // A from-key range has no upper end and so leaves the "/p/" prefix, while WithRange below is
  // half-open: its end key "/p/2" is not returned.
  EXPECT_EQ(Keys(kv->Get("/p/2", {OpOption::WithFromKey()}).Get()),
            (std::vector<std::string>{"/p/2", "/p/3", "/q"}));
  EXPECT_EQ(Keys(kv->Get("/a", {OpOption::WithRange("/p/2")}).Get()), (std::vector<std::string>{"/a", "/p/1"}));

  const coord::DeleteRangeResult deleted = kv->Delete("/p/", {OpOption::WithPrefix()}).Get();
  EXPECT_EQ(deleted.deleted, 3);
  EXPECT_EQ(fake.Keys(), (std::vector<std::string>{"/a", "/q"}));
}

TEST(FakeCoordinatorTest, RevisionsAndVersions) {
  FakeCoordinator fake;
  coord::KV* kv = fake.kv();
  // Revisions are compared relative to this one, so the test does not depend on the revision a new
  // fake begins with.
  const int64_t start = fake.revision();
  kv->Put("/k", "1", {}).Get();
  kv->Put("/k", "2", {}).Get();
  // Deleting a key that does not exist changes nothing and must not use up a revision; the last
  // expectation, start + 2, counts the two puts alone.
  kv->Delete("/none", {}).Get();
  const coord::RangeResult got = kv->Get("/k", {}).Get();
  ASSERT_EQ(got.kvs.size(), 1u);
  // The version counts the writes of this key, while create_revision stays at the first put and
  // mod_revision follows the second.
  EXPECT_EQ(got.kvs[0].version, 2);
  EXPECT_EQ(got.kvs[0].create_revision, start + 1);
  EXPECT_EQ(got.kvs[0].mod_revision, start + 2);
  EXPECT_EQ(fake.revision(), start + 2);
}

TEST(FakeCoordinatorTest, TransactionCompares) {
  FakeCoordinator fake;
  fake.Set("/k", "7");
  struct Case {
    Cmp cmp;
    bool want;
  };
  // A missing key has version 0 but no value, so a version compare can match it while a value
  // compare fails whichever operator is used.
  const std::vector<Case> cases = {
      {coord::Compare(Cmp::Value("/k"), "=", "7"), true},
      {coord::Compare(Cmp::Value("/k"), "!=", "7"), false},
      {coord::Compare(Cmp::Value("/k"), ">", "6"), true},
      {coord::Compare(Cmp::Value("/missing"), "=", ""), false},  // etcd: value on a missing key fails
      {coord::Compare(Cmp::Value("/missing"), "!=", "x"), false},
      {coord::Compare(Cmp::Version("/missing"), "=", 0), true},
      {coord::Compare(Cmp::Version("/k"), "=", 1), true},
      {coord::Compare(Cmp::Version("/k"), "<", 1), false},
  };
  for (const Case& c : cases) {
    std::unique_ptr<coord::Txn> txn = fake.kv()->BeginTxn();
    // The put goes to "/then", not "/k", so a case that succeeds leaves value "7" and version 1 in
    // place for the cases after it.
    txn->If(c.cmp).Then(Op::OpPut("/then", "x"));
    txn->FillElseOps({Op::OpGet("/k")});
    const coord::TxnResult result = txn->Commit().Get();
    ASSERT_TRUE(result.error.Ok());
    EXPECT_EQ(result.succeeded, c.want) << c.cmp.Key().string();
    // Both branches hold one operation, so the number of responses is the same either way and the
    // kind of response tells which branch ran.
    ASSERT_EQ(result.responses.size(), 1u);
    EXPECT_EQ(result.responses[0].HasPutResult(), c.want);
    if (!c.want) {
      EXPECT_EQ(result.responses[0].GetRangeResult().kvs[0].value.string(), "7");
    }
  }
}


// A fault bound to a key fails only requests of its kind on exactly that key, changes nothing, and
// ends when it is set to success.
TEST(FakeCoordinatorTest, KeyFaults) {
  FakeCoordinator fake;
  coord::KV* kv = fake.kv();
  fake.Set("/k", "old");
  fake.FailKey(FakeCoordinator::OpKind::kPut, "/k", coord::Error(14, "unavailable"));
  fake.FailKey(FakeCoordinator::OpKind::kDelete, "/k", coord::Error(14, "unavailable"));
  EXPECT_EQ(kv->Put("/k", "new", {}).Get().error.Code(), 14);
  EXPECT_EQ(kv->Delete("/k", {}).Get().error.Code(), 14);
  // The stored value shows that both failed requests left the key as it was.
  EXPECT_EQ(fake.Value("/k"), "old");
  // Another key, and below it another kind of request on the same key, must not meet the faults.
  EXPECT_TRUE(kv->Put("/k2", "v", {}).Get().error.Ok());
  EXPECT_EQ(kv->Get("/k", {}).Get().kvs.size(), 1u);

  fake.FailKey(FakeCoordinator::OpKind::kPut, "/k", coord::Error());
  EXPECT_TRUE(kv->Put("/k", "new", {}).Get().error.Ok());
  EXPECT_EQ(fake.Value("/k"), "new");
  // Clearing the put fault leaves the delete fault on the same key in force.
  EXPECT_EQ(kv->Delete("/k", {}).Get().error.Code(), 14);
}

}  // namespace
}  // namespace qz
}  // namespace kv
}  // namespace tarn
}  // namespace quarn
