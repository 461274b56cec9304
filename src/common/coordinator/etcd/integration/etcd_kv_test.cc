// Key-value operations and transactions of the etcd client against a real etcd.
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/coordinator/client.h"
#include "common/error.h"
#include "common/coordinator/etcd/etcd_client.h"
#include "common/coordinator/etcd/etcd_fixture_testutil.h"
#include "common/coordinator/etcd/integration/etcd_cut_proxy.h"

namespace quarn {
namespace tarn {
namespace common {
namespace coordinator {
namespace etcd {
namespace {

using Bytes = Slice<unsigned char>;
using testing::EtcdServer;

// Each test gets its own server and client. Some tests expect exact revisions or the number of
// keys on the whole server, so a key written in SetUp would break them.
class EtcdKVTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.Start()) << server_.last_error();
    ClientConf conf;
    conf.endpoints = server_.endpoint();
    conf.user = "root";
    client_ = NewClient(conf);
    ASSERT_NE(client_, nullptr);
    // Taken from client_ and not deleted here; the fixture holds client_ for as long as tests use
    // the pointer.
    kv_ = client_->kv();
  }

  // Passes explicit lengths, so zero bytes inside a key or value survive. A failed ASSERT leaves
  // only this helper: the test is marked as failed but carries on.
  void PutOk(const std::string& key, const std::string& value) {
    const PutResult result = kv_->Put(Bytes(key.data(), static_cast<int>(key.size())),
                                      Bytes(value.data(), static_cast<int>(value.size())), {})
                                 .Get();
    ASSERT_TRUE(result.error.Ok()) << result.error;
  }

  // Declared before client_, so the client is destroyed while the server object still exists.
  EtcdServer server_;
  std::shared_ptr<Client> client_;
  KV* kv_ = nullptr;
};

TEST_F(EtcdKVTest, PutGetDeleteSingleKey) {
  const PutResult put = kv_->Put("k1", "v1", {}).Get();
  ASSERT_TRUE(put.error.Ok()) << put.error;
  // An empty etcd store stands at revision 1, so the first write gets a higher one.
  EXPECT_GT(put.revision, 1);

  const RangeResult got = kv_->Get("k1", {}).Get();
  ASSERT_TRUE(got.error.Ok()) << got.error;
  ASSERT_EQ(got.count, 1);
  EXPECT_EQ(got.kvs[0].key.string(), "k1");
  EXPECT_EQ(got.kvs[0].value.string(), "v1");
  EXPECT_EQ(got.kvs[0].mod_revision, put.revision);
  // After a single write the creation and the last change are the same revision, and the version
  // counts that one write.
  EXPECT_EQ(got.kvs[0].create_revision, put.revision);
  EXPECT_EQ(got.kvs[0].version, 1);
  // No write came between, so the store's revision in the answer is still that of the put.
  EXPECT_EQ(got.revision, put.revision);

  const PutResult second = kv_->Put("k1", "v2", {OpOption::WithPrevKV()}).Get();
  ASSERT_TRUE(second.error.Ok()) << second.error;
  // The revision belongs to the store and grows by one with this write, which holds because
  // nothing else writes to this server.
  EXPECT_EQ(second.revision, put.revision + 1);
  EXPECT_EQ(second.prev_kv.value.string(), "v1");

  const DeleteRangeResult deleted = kv_->Delete("k1", {OpOption::WithPrevKV()}).Get();
  ASSERT_TRUE(deleted.error.Ok()) << deleted.error;
  EXPECT_EQ(deleted.deleted, 1);
  ASSERT_EQ(deleted.prev_kvs.size(), 1u);
  EXPECT_EQ(deleted.prev_kvs[0].value.string(), "v2");

  const RangeResult gone = kv_->Get("k1", {}).Get();
  ASSERT_TRUE(gone.error.Ok()) << gone.error;
  // A missing key is no error: the call succeeds with a count of 0.
  EXPECT_EQ(gone.count, 0);
  EXPECT_TRUE(gone.kvs.empty());
}

TEST_F(EtcdKVTest, EmptyValueAndBinaryBytes) {
  // The length counts "bin", the zero byte and "key", 3 + 1 + 3 = 7; without it the string would
  // end at the zero.
  const std::string key("bin\0key", 7);
  const std::string value("\x00\xff\x01", 3);
  PutOk(key, value);
  PutOk("empty", "");
  const RangeResult got = kv_->Get(Bytes(key.data(), 7), {}).Get();
  ASSERT_EQ(got.count, 1);
  EXPECT_EQ(got.kvs[0].value.string(), value);
  const RangeResult empty = kv_->Get("empty", {}).Get();
  // A count of 1 with a value of size 0 tells a key holding nothing from a key that is absent.
  ASSERT_EQ(empty.count, 1);
  EXPECT_EQ(empty.kvs[0].value.size(), 0);
}

TEST_F(EtcdKVTest, PrefixGetAndDelete) {
  for (int i = 0; i < 5; ++i) PutOk("a/" + std::to_string(i), "x");
  PutOk("a0", "outside");  // the key just past the prefix range
  PutOk("b/1", "other");
  // The prefix becomes the half-open range from "a/" up to "a0", because '0' is the byte after
  // '/'. The key "a0" is thus the first one that must stay out.
  const RangeResult prefix = kv_->Get("a/", {OpOption::WithPrefix()}).Get();
  ASSERT_TRUE(prefix.error.Ok()) << prefix.error;
  EXPECT_EQ(prefix.count, 5);
  ASSERT_EQ(prefix.kvs.size(), 5u);
  EXPECT_EQ(prefix.kvs.front().key.string(), "a/0");
  EXPECT_EQ(prefix.kvs.back().key.string(), "a/4");

  // An empty key with the prefix option spans the whole store: 5 keys under "a/", plus "a0" and
  // "b/1", make 7.
  const RangeResult every = kv_->Get("", {OpOption::WithPrefix(), OpOption::WithCountOnly()}).Get();
  ASSERT_TRUE(every.error.Ok()) << every.error;
  EXPECT_EQ(every.count, 7);

  const DeleteRangeResult deleted = kv_->Delete("a/", {OpOption::WithPrefix()}).Get();
  ASSERT_TRUE(deleted.error.Ok()) << deleted.error;
  EXPECT_EQ(deleted.deleted, 5);
  EXPECT_EQ(kv_->Get("a0", {}).Get().count, 1);
  EXPECT_EQ(kv_->Get("b/", {OpOption::WithPrefix()}).Get().count, 1);
}

TEST_F(EtcdKVTest, LimitPagesWithMore) {
  for (int i = 0; i < 10; ++i) PutOk("p/" + std::to_string(i), std::to_string(i));
  // The end stays fixed for all pages while the start moves forward.
  const Bytes end = GetPrefixEnd("p/");
  std::vector<std::string> seen;
  Bytes from("p/");
  int pages = 0;
  while (true) {
    const RangeResult page = kv_->Get(from, {OpOption::WithRange(end), OpOption::WithLimit(4)}).Get();
    ASSERT_TRUE(page.error.Ok()) << page.error;
    ++pages;
    for (const KeyValue& kv : page.kvs) seen.push_back(kv.key.string());
    if (!page.more) break;
    // Checked before back() is used below, which needs at least one element.
    ASSERT_FALSE(page.kvs.empty());
    EXPECT_EQ(page.kvs.size(), 4u);
    const unsigned char zero = 0;
    // Appending a zero byte gives the smallest key greater than the last one. After "p/3" the next
    // page starts at "p/3" plus zero, which sorts before "p/4", so no key is skipped or read
    // twice.
    from = Append(page.kvs.back().key, &zero, 1);  // the key right after the last one read
    // Ends the test if the start ever stops advancing, instead of looping forever.
    ASSERT_LT(pages, 10);
  }
  // Ten keys at four a page come as 4, 4 and 2; the last page reports no more.
  EXPECT_EQ(pages, 3);
  ASSERT_EQ(seen.size(), 10u);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(seen[i], "p/" + std::to_string(i));
  const RangeResult first = kv_->Get("p/", {OpOption::WithPrefix(), OpOption::WithLimit(4)}).Get();
  EXPECT_TRUE(first.more);
  // The count covers the whole range and ignores the limit: 10, though at most 4 keys come back.
  EXPECT_EQ(first.count, 10);
}

TEST_F(EtcdKVTest, RevisionsAndKeyHistory) {
  std::vector<int64_t> revisions;
  for (int i = 1; i <= 5; ++i) {
    const PutResult put = kv_->Put("hist", std::to_string(i).c_str(), {}).Get();
    ASSERT_TRUE(put.error.Ok()) << put.error;
    revisions.push_back(put.revision);
  }
  for (size_t i = 1; i < revisions.size(); ++i) EXPECT_GT(revisions[i], revisions[i - 1]);

  // Index 1 is the second put, which wrote "2"; later puts must not show through a read at that
  // revision.
  const RangeResult at_second = kv_->Get("hist", {OpOption::WithRev(revisions[1])}).Get();
  ASSERT_EQ(at_second.count, 1);
  EXPECT_EQ(at_second.kvs[0].value.string(), "2");

  const RangeResult three = kv_->GetKeyRevisions("hist", 3, {}).Get();
  ASSERT_TRUE(three.error.Ok()) << three.error;
  ASSERT_EQ(three.count, 3);
  // The history comes newest first: of the values 1 to 5, the last three are 5, 4 and 3.
  EXPECT_EQ(three.kvs[0].value.string(), "5");
  EXPECT_EQ(three.kvs[1].value.string(), "4");
  EXPECT_EQ(three.kvs[2].value.string(), "3");
  // Asking for more revisions than exist returns the 5 there are, and asking for 0 returns none.
  EXPECT_EQ(kv_->GetKeyRevisions("hist", 10, {}).Get().count, 5);
  EXPECT_EQ(kv_->GetKeyRevisions("hist", 0, {}).Get().count, 0);
  const RangeResult none = kv_->GetKeyRevisions("no-such-key", 3, {}).Get();
  EXPECT_TRUE(none.error.Ok());
  EXPECT_EQ(none.count, 0);
  // A revision in the future is refused by etcd with OUT_OF_RANGE.
  const RangeResult future_rev = kv_->Get("hist", {OpOption::WithRev(revisions.back() + 100)}).Get();
  EXPECT_EQ(future_rev.error.Code(), 11);
}

TEST_F(EtcdKVTest, CreateIfAbsentSucceedsOnce) {
  auto create = [&](const char* value) {
    std::unique_ptr<Txn> txn = kv_->BeginTxn();
    // etcd gives a key that does not exist version 0, so the comparison means "absent". Comparison
    // and put are one atomic step, so of several callers at most one creates the key.
    txn->If(Compare(Cmp::Version("leader"), "=", 0)).Then(Op::OpPut("leader", value));
    return txn->Commit().Get();
  };
  const TxnResult first = create("one");
  ASSERT_TRUE(first.error.Ok()) << first.error;
  EXPECT_TRUE(first.succeeded);
  ASSERT_EQ(first.responses.size(), 1u);
  EXPECT_TRUE(first.responses[0].HasPutResult());
  EXPECT_GT(first.responses[0].GetPutResult().revision, 0);

  const TxnResult second = create("two");
  ASSERT_TRUE(second.error.Ok()) << second.error;
  // The key now has version 1 and the comparison fails. That is an answer, not an error: error
  // stays Ok and succeeded alone tells the loser.
  EXPECT_FALSE(second.succeeded);
  EXPECT_EQ(kv_->Get("leader", {}).Get().kvs.at(0).value.string(), "one");
}

TEST_F(EtcdKVTest, CompareAndPut) {
  PutOk("version", "old");
  auto replace = [&](const char* expected, const char* value) {
    std::unique_ptr<Txn> txn = kv_->BeginTxn();
    // The else branch reads the key, so a caller whose expectation is stale learns the current
    // value from the same request.
    txn->FillElseOps({Op::OpGet("version")});
    txn->If(Compare(Cmp::Value("version"), "=", Bytes(expected))).Then(Op::OpPut("version", value));
    return txn->Commit().Get();
  };
  const TxnResult swapped = replace("old", "new");
  ASSERT_TRUE(swapped.error.Ok()) << swapped.error;
  EXPECT_TRUE(swapped.succeeded);
  // The key holds "new" by now, so "old" no longer matches; the single response is the else
  // branch's read.
  const TxnResult stale = replace("old", "newer");
  ASSERT_TRUE(stale.error.Ok()) << stale.error;
  EXPECT_FALSE(stale.succeeded);
  ASSERT_EQ(stale.responses.size(), 1u);
  ASSERT_TRUE(stale.responses[0].HasRangeResult());
  EXPECT_EQ(stale.responses[0].GetRangeResult().kvs.at(0).value.string(), "new");
}

TEST_F(EtcdKVTest, CommitOnceAndAfterTheTransactionIsGone) {
  std::unique_ptr<Txn> txn = kv_->BeginTxn();
  // A key that was never written has mod revision 0, which is below the bound, so the put runs.
  txn->If(Compare(Cmp::ModRevision("m"), "<", 1000000)).Then(Op::OpPut("m", "1"));
  future::Future<TxnResult> pending = txn->Commit();
  // A second Commit yields a future without a result to wait for; callers must test Valid() before
  // Get().
  EXPECT_FALSE(txn->Commit().Valid());
  // Destroyed with the commit possibly still in flight: the pending future must complete without
  // the transaction object.
  txn.reset();
  const TxnResult result = pending.Get();
  ASSERT_TRUE(result.error.Ok()) << result.error;
  EXPECT_TRUE(result.succeeded);
}

TEST_F(EtcdKVTest, DoRunsATransactionOp) {
  // The operations of a branch run in order, so the read after the put sees "x" within the same
  // transaction.
  const Op op = Op::OpTxn({Compare(Cmp::Version("do"), "=", 0)}, {Op::OpPut("do", "x"), Op::OpGet("do")},
                          {Op::OpDelete("do")});
  const OpResult first = client_->Do(op).Get();
  ASSERT_TRUE(first.HasTxnResult());
  ASSERT_TRUE(first.GetTxnResult().error.Ok()) << first.GetTxnResult().error;
  EXPECT_TRUE(first.GetTxnResult().succeeded);
  ASSERT_EQ(first.GetTxnResult().responses.size(), 2u);
  EXPECT_EQ(first.GetTxnResult().responses[1].GetRangeResult().kvs.at(0).value.string(), "x");
  // The same op again: "do" now exists with version 1, so the else branch runs and deletes that
  // one key.
  const OpResult second = client_->Do(op).Get();
  EXPECT_FALSE(second.GetTxnResult().succeeded);
  EXPECT_EQ(second.GetTxnResult().responses.at(0).GetDeleteRangeResult().deleted, 1);
}

TEST_F(EtcdKVTest, LocalAnswers) {
  // These answers are compared by exact text or code, so changing either in the client must be
  // matched here.
  EXPECT_EQ(kv_->Compact(1, {}).Get().error.Message(), "Do not implement");
  EXPECT_EQ(kv_->BatchGet({"a"}, {}).Get().error.Code(), 11834);
  // An empty list gets the same code as a list with a key.
  EXPECT_EQ(kv_->BatchPut({}, {}).Get().error.Code(), 11834);
}

TEST_F(EtcdKVTest, StoppedServerFailsWithinDeadlineAndRestartRecovers) {
  PutOk("survivor", "1");
  server_.Stop();
  // Times the Get alone. The limit of 30 seconds leaves slack above one 15-second deadline, yet
  // lies well below the 75 seconds that five attempts would take with a deadline each.
  const auto start = std::chrono::steady_clock::now();
  const RangeResult down = kv_->Get("survivor", {}).Get();
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(down.error.HasError());
  EXPECT_EQ(down.error.Code(), 14) << down.error;  // UNAVAILABLE, as gRPC reports it
  // One deadline of 15 seconds for all the attempts, not one per attempt (five of them).
  EXPECT_LT(waited, std::chrono::seconds(30));
  const PutResult put_down = kv_->Put("survivor", "2", {}).Get();
  EXPECT_TRUE(put_down.error.HasError());

  ASSERT_TRUE(server_.Restart()) << server_.last_error();
  RangeResult up;
  // The channel reconnects on its own (gRPC's own retry of UNAVAILABLE normally carries the first
  // call across); allow for a reconnect that is still under way.
  for (int i = 0; i < 3; ++i) {
    up = kv_->Get("survivor", {}).Get();
    if (up.error.Ok()) break;
  }
  ASSERT_TRUE(up.error.Ok()) << up.error;
  // "1" shows two things: the data outlived the restart, and the put that failed while etcd was
  // down was not applied later.
  EXPECT_EQ(up.kvs.at(0).value.string(), "1");
  PutOk("survivor", "3");
}

TEST_F(EtcdKVTest, PausedServerFailsWithinDeadline) {
  PutOk("paused", "1");
  // Unlike Stop, this leaves the process and its connections in place, so the client sees silence
  // rather than a refused connection.
  server_.Pause();
  const auto start = std::chrono::steady_clock::now();
  const RangeResult stuck = kv_->Get("paused", {}).Get();
  const auto waited = std::chrono::steady_clock::now() - start;
  // A server that holds the connection but answers nothing: keep-alive notices it, and the call
  // ends with gRPC's error by its 15-second deadline, not after one deadline per attempt (five of them).
  EXPECT_TRUE(stuck.error.HasError());
  EXPECT_LT(waited, std::chrono::seconds(30));
  server_.Resume();
  RangeResult up = kv_->Get("paused", {}).Get();
  // With the read above this makes up to three attempts, as the connection may still be
  // recovering.
  for (int i = 0; i < 2 && !up.error.Ok(); ++i) up = kv_->Get("paused", {}).Get();
  ASSERT_TRUE(up.error.Ok()) << up.error;
  EXPECT_EQ(up.kvs.at(0).value.string(), "1");
}

TEST_F(EtcdKVTest, ConcurrentCallersShareTheClient) {
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([this, t] {
      // The futures are gathered first and awaited afterwards, so up to 50 puts of each thread are
      // in flight together.
      std::vector<future::Future<PutResult>> pending;
      for (int i = 0; i < 50; ++i) {
        // The thread number keeps the keys apart; no put overwrites another, and 4 threads with 50
        // keys each leave exactly 200.
        const std::string key = "c/" + std::to_string(t) + "/" + std::to_string(i);
        pending.push_back(kv_->Put(Bytes(key.data(), static_cast<int>(key.size())), "v", {}));
      }
      for (auto& f : pending) EXPECT_TRUE(f.Get().error.Ok());
    });
  }
  for (auto& w : writers) w.join();
  EXPECT_EQ(kv_->Get("c/", {OpOption::WithPrefix(), OpOption::WithCountOnly()}).Get().count, 200);
}

// Writes whose answer is lost after etcd applied them. A delete, a transaction and a put that asks for
// the previous value must not be applied a second time (neither by the client nor by gRPC's retries):
// the caller is told that the outcome is unknown.
class EtcdKVLostAnswerTest : public EtcdKVTest {
 protected:
  void SetUp() override {
    EtcdKVTest::SetUp();
    // Read after the server has started, because a first start can move it to another port.
    proxy_ = std::make_unique<testing::CutProxy>(server_.client_port());
    ASSERT_TRUE(proxy_->Start());
    ClientConf conf;
    conf.endpoints = proxy_->endpoint();
    conf.user = "root";
    cut_client_ = NewClient(conf);
    ASSERT_NE(cut_client_, nullptr);
    // The connection through the relay is open before the cut.
    ASSERT_TRUE(cut_client_->kv()->Get("warm-up", {}).Get().error.Ok());
  }

  // Declared before cut_client_, so the client goes first and its connections end before the relay
  // is torn down.
  std::unique_ptr<testing::CutProxy> proxy_;
  std::shared_ptr<Client> cut_client_;
};

TEST_F(EtcdKVLostAnswerTest, WritesAreNotResentAndReportOutcomeUnknown) {
  // write runs through the relay and loses its answer; check gets kv_, which talks to etcd
  // directly and is untouched by the cut.
  struct Case {
    const char* name;
    std::function<Error(KV*)> write;
    std::function<void(KV*)> check;  // the write was applied exactly once
  };
  const Case cases[] = {
      {"delete",
       [](KV* kv) {
         const DeleteRangeResult deleted = kv->Delete("lost/d", {}).Get();
         // A resent delete would find nothing and report deleted=0 as a success.
         if (deleted.error.Ok()) {
           EXPECT_EQ(deleted.deleted, 1);
         }
         return deleted.error;
       },
       [](KV* kv) { EXPECT_EQ(kv->Get("lost/d", {}).Get().count, 0); }},
      {"put with previous value",
       [](KV* kv) {
         const PutResult put = kv->Put("lost/p", "second", {OpOption::WithPrevKV()}).Get();
         // A resent put would report its own value as the previous one.
         if (put.error.Ok()) {
           EXPECT_EQ(put.prev_kv.value.string(), "first");
         }
         return put.error;
       },
       [](KV* kv) {
         const RangeResult got = kv->Get("lost/p", {}).Get();
         ASSERT_EQ(got.count, 1);
         EXPECT_EQ(got.kvs[0].value.string(), "second");
         // The seeding put made version 1 and the lost one version 2; a resent put would have made
         // it 3.
         EXPECT_EQ(got.kvs[0].version, 2);
       }},
      {"transaction",
       [](KV* kv) {
         std::unique_ptr<Txn> txn = kv->BeginTxn();
         txn->If(Compare(Cmp::Value("lost/t"), "=", Bytes("first"))).Then(Op::OpPut("lost/t", "second"));
         return txn->Commit().Get().error;
       },
       [](KV* kv) {
         const RangeResult got = kv->Get("lost/t", {}).Get();
         ASSERT_EQ(got.count, 1);
         EXPECT_EQ(got.kvs[0].value.string(), "second");
         // The version cannot reveal a resend here: a second run would find "second", fail its
         // comparison and write nothing. It would, however, return without an error, which the
         // check of the error code catches.
         EXPECT_EQ(got.kvs[0].version, 2);
       }},
  };
  // Seeded over the direct client before the first cut, so each key starts at version 1.
  PutOk("lost/d", "first");
  PutOk("lost/p", "first");
  PutOk("lost/t", "first");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Long enough for etcd to apply the write before the connection is reset.
    proxy_->Cut(std::chrono::milliseconds(700));
    const Error error = c.write(cut_client_->kv());
    // The error must say that the outcome is unknown; a plain failure would suggest that nothing
    // was written, though etcd applied it.
    EXPECT_EQ(error.Code(), error::kCoordOutcomeUnknown) << error;
    c.check(kv_);
    // The client is usable again through a fresh connection.
    RangeResult after;
    // The first read may still meet the connection that was reset, hence up to three tries.
    for (int i = 0; i < 3; ++i) {
      after = cut_client_->kv()->Get("lost/", {OpOption::WithPrefix()}).Get();
      if (after.error.Ok()) break;
    }
    EXPECT_TRUE(after.error.Ok()) << after.error;
  }
}

// A plain put whose answer is lost is resent: the key holds its value either way, and the read-back
// confirms it, so the caller hears success rather than an unknown outcome.
TEST_F(EtcdKVLostAnswerTest, PlainPutIsResentAndConfirmedByItsReadBack) {
  PutOk("lost/plain", "first");
  proxy_->Cut(std::chrono::milliseconds(700));
  // Asks for no previous value, so a repeat cannot return a misleading one; with that option the
  // client must not resend, as the cases above show.
  const PutResult put = cut_client_->kv()->Put("lost/plain", "second", {}).Get();
  EXPECT_TRUE(put.error.Ok()) << put.error;
  const RangeResult got = kv_->Get("lost/plain", {}).Get();
  ASSERT_EQ(got.count, 1);
  // The version is left unchecked, because it depends on how often the put was applied: 2 for
  // once, 3 for twice.
  EXPECT_EQ(got.kvs[0].value.string(), "second");
}

}  // namespace
}  // namespace etcd
}  // namespace coordinator
}  // namespace common
}  // namespace tarn
}  // namespace quarn
