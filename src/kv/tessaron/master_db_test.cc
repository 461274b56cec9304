// MasterDB against the in-memory coordinator: single keys, paged and unpaged prefix reads, slot serial
// numbers, and the stored space records, with coordinator failures and stored garbage.
#include "kv/tessaron/master_db.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "common/log/log_capture_testutil.h"
#include "kv/tessaron/coordinator_keys.h"
#include "kv/tessaron/testing/fake_coordinator_testutil.h"

namespace quarn {
namespace tarn {
namespace kv {
namespace qz {
namespace {

using common::testutil::LogCapture;
using testutil::FakeCoordinator;
using OpKind = FakeCoordinator::OpKind;
namespace coord = common::coordinator;

// GoogleTest builds a new fixture object for each test, so a test starts with an empty coordinator
// and a MasterDB that has not yet cached a slot maximum. Tests that loop over cases build a local
// fake and MasterDB per case for the same reason: keys, request counts and the cached maximum
// would otherwise carry over from one case to the next.
class MasterDBTest : public ::testing::Test {
 protected:
  // Declared before db_ because members are initialised in declaration order and db_ takes this
  // pointer in its initialiser. The tests keep the shared pointer to plant keys, inject failures
  // and count requests behind MasterDB's back.
  std::shared_ptr<FakeCoordinator> fake_ = std::make_shared<FakeCoordinator>();
  MasterDB db_{fake_};
};

// Zero-pads to six digits so that the byte order of the keys equals the order of the numbers: 9
// gives "000009", which sorts before "000010", while a bare "10" would sort before "9". The tests
// that compare entry i with number i depend on this. Six digits are enough for the largest number
// used here, 100001.
std::string Padded(int i) {
  char buf[16];
  snprintf(buf, sizeof(buf), "%06d", i);
  return buf;
}

TEST_F(MasterDBTest, SingleKeys) {
  LogCapture capture;
  // Seeded so that the read of the missing key can be told apart from one that clears the output.
  std::string value = "kept";
  ASSERT_TRUE(db_.Get("/k", &value).Ok());
  EXPECT_EQ(value, "kept");
  ASSERT_TRUE(db_.Put("/k", "v1").Ok());
  ASSERT_TRUE(db_.Get("/k", &value).Ok());
  EXPECT_EQ(value, "v1");
  ASSERT_TRUE(db_.Delete("/k").Ok());
  // The second delete finds no key and must still succeed, with the same success line in the log,
  // hence the count of 2 below.
  ASSERT_TRUE(db_.Delete("/k").Ok());
  EXPECT_EQ(capture.Count("Delete DB Key: /k success"), 2);
  EXPECT_EQ(fake_->Value("/k"), std::nullopt);
}

// A coordinator code comes back negated, so 14 is seen as -14, while the message passes through
// unchanged. The log lines checked here give the size of a value and not its bytes.
TEST_F(MasterDBTest, CoordinatorFailuresComeBackAsValues) {
  LogCapture capture;
  fake_->FailNext(OpKind::kPut, 1, coord::Error(14, "unavailable"));
  common::Error err = db_.Put("/k", "v");
  EXPECT_EQ(err.Code(), -14);
  EXPECT_STREQ(err.Message(), "unavailable");
  EXPECT_EQ(capture.Count("Write DB: /k value:1 bytes err:{code: -14"), 1);

  fake_->FailNext(OpKind::kDelete, 1, coord::Error(4, "deadline"));
  EXPECT_EQ(db_.Delete("/k").Code(), -4);
  EXPECT_EQ(capture.Count("Delete DB key: /k err:"), 1);

  // Here no answer arrives at all: the promise is dropped and the wait throws. Get has to catch
  // that, return -1 with the exception's text, and leave the caller's value alone.
  fake_->BreakNext(OpKind::kGet, 1);
  std::string value = "kept";
  err = db_.Get("/k", &value);
  EXPECT_EQ(err.Code(), -1);
  EXPECT_STREQ(err.Message(), "Broken promise");
  EXPECT_EQ(value, "kept");
  EXPECT_EQ(capture.Count("read key: /k err:{code: -1, message: \"Broken promise\"}"), 1);
}

TEST_F(MasterDBTest, PutRetry) {
  LogCapture capture;
  // A count of zero or below must send nothing; the request count checked next proves it for 0 and
  // for -2.
  db_.PutRetry("/k", "v", 0);
  db_.PutRetry("/k", "v", -2);
  EXPECT_EQ(fake_->Requests(OpKind::kPut), 0);

  // As many failures as there are attempts: each of the three is logged, the key stays absent, and
  // no fourth request goes out.
  fake_->FailNext(OpKind::kPut, 3, coord::Error(14, "unavailable"));
  db_.PutRetry("/k", "v", 3);
  EXPECT_EQ(fake_->Requests(OpKind::kPut), 3);
  EXPECT_EQ(capture.Count("Put key: /k value:1 bytes failed, Error: code=-14, msg=unavailable"), 3);
  EXPECT_EQ(fake_->Value("/k"), std::nullopt);

  // A broken promise costs one attempt, like an error answer. The request count is cumulative: 3
  // from the round above, 1 broken and 1 that succeeds make 5, so the third permitted attempt is
  // not used.
  fake_->BreakNext(OpKind::kPut, 1);
  db_.PutRetry("/k", "v", 3);
  EXPECT_EQ(fake_->Requests(OpKind::kPut), 5);
  EXPECT_EQ(fake_->Value("/k"), "v");
}

// The two counts sit on either side of the page boundary. With exactly 15000 keys the first answer
// says that nothing follows, so there must be no second, empty read; with 15001 the last key needs
// a second page.
TEST_F(MasterDBTest, PagedPrefixReadAtAndPastThePageLimit) {
  for (const int count :
       {static_cast<int>(MasterDB::kPageLimit), static_cast<int>(MasterDB::kPageLimit) + 1}) {
    SCOPED_TRACE(count);
    auto fake = std::make_shared<FakeCoordinator>();
    MasterDB db(fake);
    for (int i = 0; i < count; ++i) fake->Set("/p/" + Padded(i), std::to_string(i));
    fake->Set("/q", "outside");
    LogCapture capture;
    // The stale pair must be gone afterwards: the read replaces the output and does not append to
    // it.
    MasterDB::KeyValues pairs{{"stale", "stale"}};
    ASSERT_TRUE(db.GetPrefixKeyValues("/p/", &pairs).Ok());
    ASSERT_EQ(pairs.size(), static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
      ASSERT_EQ(pairs[i].first, "/p/" + Padded(i));
      ASSERT_EQ(pairs[i].second, std::to_string(i));
    }
    const std::vector<coord::Op> requests = fake->GetRequests();
    const int reads = count > MasterDB::kPageLimit ? 2 : 1;
    ASSERT_EQ(requests.size(), static_cast<size_t>(reads));
    EXPECT_EQ(requests[0].Limit(), MasterDB::kPageLimit);
    if (reads == 2) {
      // With 15001 keys the first page holds numbers 0 to 14999, so its last key is number count -
      // 2. The next page starts at that key plus a zero byte, the smallest string above it, so no
      // key is repeated or skipped.
      EXPECT_EQ(requests[1].Key().string(), "/p/" + Padded(count - 2) + std::string(1, '\0'));
      // The end of the range is exclusive and is the prefix with its last byte raised by one: '/'
      // is followed by '0' in ASCII, so "/p/" ends at "/p0". The planted "/q" lies beyond it.
      EXPECT_EQ(requests[1].Range().string(), "/p0");
    }
    EXPECT_EQ(capture.Count("read count:" + std::to_string(reads)), 1);
  }
}

TEST_F(MasterDBTest, ABoundedPagedReadStopsOnePairPastItsBound) {
  struct Case {
    int keys;
    size_t max_pairs;
    // Expected *more_than_max. It is false when the keys exactly fill the bound and also when
    // there is no bound.
    bool more;
    size_t held;
    std::vector<int64_t> limits;  // of each read, in order
  };
  const int64_t page = MasterDB::kPageLimit;
  // A bounded read asks for one pair more than the bound, since only that extra pair proves that
  // the bound is exceeded: bound 3 gives limit 4. When the bound is a full page, 15001 pairs are
  // wanted, so the first request is capped at 15000 and the second asks for the 1 still missing,
  // although two keys are left. A bound of 0 means no bound, and the plain page limit is sent.
  const Case cases[] = {
      {3, 3, false, 3, {4}},
      {4, 3, true, 4, {4}},
      {10, 3, true, 4, {4}},
      {static_cast<int>(page) + 2, static_cast<size_t>(page), true, static_cast<size_t>(page) + 1, {page, 1}},
      {5, 0, false, 5, {page}},  // no bound
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.keys) + " keys, bound " + std::to_string(c.max_pairs));
    auto fake = std::make_shared<FakeCoordinator>();
    MasterDB db(fake);
    for (int i = 0; i < c.keys; ++i) fake->Set("/p/" + Padded(i), std::to_string(i));
    MasterDB::KeyValues pairs;
    // Starts as the opposite of the expected answer, so a read that forgets to set the flag fails
    // in the false cases too.
    bool more = !c.more;
    ASSERT_TRUE(db.GetPrefixKeyValues("/p/", &pairs, c.max_pairs, &more).Ok());
    EXPECT_EQ(more, c.more);
    EXPECT_EQ(pairs.size(), c.held);
    std::vector<int64_t> limits;
    // The count that decides whether the read is split is no page.
    for (const coord::Op& op : fake->GetRequests()) {
      if (!op.IsCountOnly()) limits.push_back(op.Limit());
    }
    EXPECT_EQ(limits, c.limits);
  }
}

TEST_F(MasterDBTest, PagedPrefixReadEdges) {
  LogCapture capture;
  // Even a prefix without keys has to clear what the caller passed in. It costs one request, and
  // the finishing log line is left out.
  MasterDB::KeyValues pairs{{"stale", "stale"}};
  ASSERT_TRUE(db_.GetPrefixKeyValues("/p/", &pairs).Ok());
  EXPECT_TRUE(pairs.empty());
  EXPECT_EQ(fake_->GetRequests().size(), 1u);
  EXPECT_EQ(capture.Count("finish read prefix: "), 0);

  // A page without pairs that says more follow would start the next page at the same key.
  fake_->Set("/p/1", "a");
  // The hook changes the answer the fake has prepared before MasterDB sees it, which gives pages
  // that contradict themselves. It stays in place until the next SetRangeHook call.
  fake_->SetRangeHook([](const coord::Op&, coord::RangeResult* answer) {
    answer->kvs.clear();
    answer->more = true;
  });
  common::Error err = db_.GetPrefixKeyValues("/p/", &pairs);
  EXPECT_EQ(err.Code(), -13207);
  EXPECT_EQ(fake_->GetRequests().size(), 2u);

  // A page that repeats the last page's keys would never end the read.
  fake_->SetRangeHook([](const coord::Op&, coord::RangeResult* answer) {
    coord::KeyValue same;
    same.key = ToBytes("/p/0");
    answer->kvs = {same};
    answer->more = true;
  });
  fake_->Set("/p/0", "z");
  // The first page is accepted because there is no earlier key to compare with. The second brings
  // "/p/0" again, which is not above the last key, and ends the read. That is two requests, taking
  // the cumulative count from 2 to 4.
  err = db_.GetPrefixKeyValues("/p/", &pairs);
  EXPECT_EQ(err.Code(), -13207);
  EXPECT_EQ(fake_->GetRequests().size(), 4u);

  // A later page that fails leaves the pairs of the pages before it.
  fake_->Set("/p/2", "b");
  fake_->SetRangeHook([](const coord::Op& request, coord::RangeResult* answer) {
    // The first request starts at the prefix itself, while later ones start just above the last
    // key received. Comparing the start key is therefore enough to tell the first page from the
    // others.
    if (request.Key().string() == "/p/") {  // the first page: cut to one pair, "/p/0"
      answer->kvs.resize(1);
      answer->more = true;
    } else {
      answer->error = coord::Error(14, "unavailable");
    }
  });
  err = db_.GetPrefixKeyValues("/p/", &pairs);
  EXPECT_EQ(err.Code(), -14);
  ASSERT_EQ(pairs.size(), 1u);
  EXPECT_EQ(pairs[0].first, "/p/0");
  EXPECT_EQ(capture.Count("read prefix: /p/ err:{code: -14"), 1);
}

TEST_F(MasterDBTest, UnpagedPrefixReads) {
  fake_->Set("/p/b", "2");
  fake_->Set("/p/a", "1");
  // Shares only "/p" with the prefix. As 'z' sorts after '0', it falls outside the range from
  // "/p/" to "/p0".
  fake_->Set("/pz", "no");
  std::vector<std::string> out{"stale"};
  ASSERT_TRUE(db_.GetPrefix("/p/", &out).Ok());
  EXPECT_EQ(out, (std::vector<std::string>{"1", "2"}));
  ASSERT_TRUE(db_.GetPrefixKeys("/p/", &out).Ok());
  EXPECT_EQ(out, (std::vector<std::string>{"/p/a", "/p/b"}));
  // A limit of 0 asks the coordinator for everything in one answer.
  EXPECT_EQ(fake_->GetRequests().back().Limit(), 0);

  // Unlike the paged read, which keeps the pages it already has, a failed unpaged read leaves the
  // output exactly as it was, here the keys from the call before.
  fake_->FailNext(OpKind::kGet, 1, coord::Error(14, "unavailable"));
  EXPECT_EQ(db_.GetPrefix("/p/", &out).Code(), -14);
  EXPECT_EQ(out, (std::vector<std::string>{"/p/a", "/p/b"}));
}

TEST_F(MasterDBTest, MaxSlotSnText) {
  LogCapture capture;
  int number = 7;
  // The writer stores a negative number as it stands, and it is the reader that turns it into 0.
  // "-3" is a valid decimal int, so no conversion failure is logged.
  ASSERT_TRUE(db_.WriteMaxSlotSn("/m", -3).Ok());
  EXPECT_EQ(fake_->Value("/m"), "-3");
  ASSERT_TRUE(db_.ReadMaxSlotSn("/m", &number).Ok());
  EXPECT_EQ(number, 0);
  EXPECT_EQ(capture.Count("failed to convert value"), 0);

  // The whole text must be a number. Leading digits do not count, so this reads as 0 and not as
  // 12.
  fake_->Set("/m", "12ab");
  ASSERT_TRUE(db_.ReadMaxSlotSn("/m", &number).Ok());
  EXPECT_EQ(number, 0);
  EXPECT_EQ(capture.Count("failed to convert value: '12ab' to slot sn."), 1);

  // A missing key is read as empty text: the call succeeds with 0, but the failed conversion is
  // logged with ''.
  ASSERT_TRUE(db_.ReadMaxSlotSn("/missing", &number).Ok());
  EXPECT_EQ(number, 0);
  EXPECT_EQ(capture.Count("failed to convert value: '' to slot sn."), 1);

  fake_->Set("/m", "2048");
  ASSERT_TRUE(db_.ReadMaxSlotSn("/m", &number).Ok());
  EXPECT_EQ(number, 2048);
}

TEST_F(MasterDBTest, ApplyForSlotSnRanges) {
  struct Case {
    // Without a value the key is left unset, which is the state before the first allocation.
    std::optional<std::string> stored;
    int apply_num;
    int indexserver_slot;
    int want_begin;
    int want_end;
  };
  // The range starts one above the stored maximum and moves only if it would contain the
  // index-server slot. From 1020, ten numbers would be 1021 to 1030, which holds 1025, so the
  // range becomes 1026 to 1035 and 1021 to 1024 are given up. From 1030 the slot is already
  // behind, so nothing moves. Absent, negative and unreadable maxima all count as 0. The last case
  // ends exactly on 2147483647, the largest number allowed.
  const std::vector<Case> cases = {
      {"1024", 10, 1025, 1026, 1035},
      {"1024", 10, 0, 1025, 1034},
      {"1020", 10, 1025, 1026, 1035},  // the index-server slot inside the range moves it past
      {"1020", 5, 1025, 1026, 1030},   // ... also when it would be the range's last number
      {"1030", 10, 1025, 1031, 1040},
      {std::nullopt, 3, 0, 1, 3},
      {"-5", 3, 0, 1, 3},
      {"junk", 2, 0, 1, 2},
      {"2147483637", 10, 0, 2147483638, 2147483647},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored.value_or("(absent)") + " +" + std::to_string(c.apply_num));
    auto fake = std::make_shared<FakeCoordinator>();
    if (c.stored) fake->Set(keys::kMaxSlot, *c.stored);
    MasterDB db(fake);
    int begin = 0;
    int end = 0;
    ASSERT_TRUE(db.ApplyForSlotSn(c.apply_num, &begin, &end, c.indexserver_slot).Ok());
    EXPECT_EQ(begin, c.want_begin);
    EXPECT_EQ(end, c.want_end);
    // The stored maximum has to equal the end of the range, since the next allocation, in this
    // process or another, starts from it.
    EXPECT_EQ(fake->Value(keys::kMaxSlot), std::to_string(c.want_end));
  }
}

TEST_F(MasterDBTest, ApplyForSlotSnLogsTheIndexServerSlotAndTrustsItsCache) {
  LogCapture capture;
  fake_->Set(keys::kMaxSlot, "1024");
  int begin = 0;
  int end = 0;
  ASSERT_TRUE(db_.ApplyForSlotSn(10, &begin, &end, 1025).Ok());
  EXPECT_EQ(capture.Count("indexserver use slot: 1025, update current max_slot_sn:1025"), 1);
  // The first call left 1035 as the cached maximum. The second must work from that without another
  // read and hand out 1036 and 1037; the index-server slot 1025 now lies below the range and has
  // no effect.
  const int gets = fake_->Requests(OpKind::kGet);
  ASSERT_TRUE(db_.ApplyForSlotSn(2, &begin, &end, 1025).Ok());
  EXPECT_EQ(fake_->Requests(OpKind::kGet), gets);
  EXPECT_EQ(begin, 1036);
  EXPECT_EQ(end, 1037);
}

TEST_F(MasterDBTest, ApplyForSlotSnRefusesARangePastTheLargestNumberWithoutWriting) {
  // 2147483640 + 8 is 2147483648, one past the largest int. The range must be refused before a
  // transaction is sent, because a maximum stored past the limit would affect every process that
  // reads it.
  fake_->Set(keys::kMaxSlot, "2147483640");
  int begin = -7;
  int end = -7;
  EXPECT_EQ(db_.ApplyForSlotSn(8, &begin, &end, 0).Code(), -13203);
  EXPECT_EQ(fake_->Requests(OpKind::kTxn), 0);
  EXPECT_EQ(begin, -7);
  EXPECT_EQ(end, -7);
  EXPECT_EQ(fake_->Value(keys::kMaxSlot), "2147483640");
}

// A count below 1 is no caller's request: the process stops on it.
TEST_F(MasterDBTest, ApplyForSlotSnAssertsACountAboveZero) {
  // In this style GoogleTest starts the test program afresh for the child process instead of
  // continuing in a plain fork, which matters when other threads may be running.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  int begin = 0;
  int end = 0;
  for (const int apply_num : {0, -1}) {
    // EXPECT_DEATH matches only what the child writes to stderr, so the child first points stdout
    // there; the assertion text is then found whichever of the two streams it goes to.
    EXPECT_DEATH(
        {
          dup2(STDERR_FILENO, STDOUT_FILENO);
          db_.ApplyForSlotSn(apply_num, &begin, &end, 0);
        },
        "apply_num > 0")
        << apply_num;
  }
}

TEST_F(MasterDBTest, ApplyForSlotSnRereadsWhenAnotherWriterTookNumbers) {
  LogCapture capture;
  fake_->Set(keys::kMaxSlot, "100");
  int begin = 0;
  int end = 0;
  ASSERT_TRUE(db_.ApplyForSlotSn(5, &begin, &end, 0).Ok());
  EXPECT_EQ(end, 105);
  // Another process hands out 106..120 between our cached maximum and our write.
  bool once = true;
  // Runs just before the fake handles a transaction, so the other writer slips in after the range
  // has been computed. The flag limits this to one time, which lets the retry win.
  fake_->SetBeforeTxnHook([&] {
    if (once) fake_->Set(keys::kMaxSlot, "120");
    once = false;
  });
  ASSERT_TRUE(db_.ApplyForSlotSn(5, &begin, &end, 0).Ok());
  // The first attempt works from the cached 105 and would hand out 106 to 110, but its compare
  // against "105" fails because the key holds "120". After reading that back, the range is 121 to
  // 125.
  EXPECT_EQ(begin, 121);
  EXPECT_EQ(end, 125);
  EXPECT_EQ(fake_->Value(keys::kMaxSlot), "125");
  // One transaction for the first allocation, one that lost its compare and one retry that
  // succeeded.
  EXPECT_EQ(fake_->Requests(OpKind::kTxn), 3);
  EXPECT_EQ(capture.Count("no longer holds '105'"), 1);
}

TEST_F(MasterDBTest, ApplyForSlotSnGivesUpAfterTenLostCompares) {
  fake_->Set(keys::kMaxSlot, "100");
  int n = 100;
  // The stored number changes before each transaction, so even a maximum that was read a moment
  // ago is out of date when it is compared, and no attempt can win.
  fake_->SetBeforeTxnHook([&] { fake_->Set(keys::kMaxSlot, std::to_string(++n)); });
  int begin = -7;
  int end = -7;
  common::Error err = db_.ApplyForSlotSn(5, &begin, &end, 0);
  EXPECT_EQ(err.Code(), -1);
  EXPECT_NE(std::string(err.Message()).find(keys::kMaxSlot), std::string::npos) << err.Message();
  // The first attempt plus ten retries, 11 transactions in all. The hook has then counted n from
  // 100 up to 111.
  EXPECT_EQ(fake_->Requests(OpKind::kTxn), MasterDB::kSlotSnRetries + 1);
  EXPECT_EQ(begin, -7);
  // The key still holds the other writer's last number: no lost attempt wrote anything.
  EXPECT_EQ(fake_->Value(keys::kMaxSlot), std::to_string(n));

  // The next allocation reads the stored maximum afresh.
  fake_->SetBeforeTxnHook(nullptr);
  ASSERT_TRUE(db_.ApplyForSlotSn(5, &begin, &end, 0).Ok());
  EXPECT_EQ(begin, n + 1);
}

TEST_F(MasterDBTest, ApplyForSlotSnFailures) {
  int begin = -7;
  int end = -7;
  fake_->FailNext(OpKind::kGet, 1, coord::Error(14, "unavailable"));
  EXPECT_EQ(db_.ApplyForSlotSn(5, &begin, &end, 0).Code(), -14);
  // Unlike 11907, a plain failure is not settled by reading the key back. It goes straight to the
  // caller and is not retried.
  fake_->FailNext(OpKind::kTxn, 1, coord::Error(4, "deadline"));
  EXPECT_EQ(db_.ApplyForSlotSn(5, &begin, &end, 0).Code(), -4);
  fake_->BreakNext(OpKind::kTxn, 1);
  EXPECT_EQ(db_.ApplyForSlotSn(5, &begin, &end, 0).Code(), -1);
  EXPECT_EQ(begin, -7);
  EXPECT_EQ(fake_->Value(keys::kMaxSlot), std::nullopt);
  // None of the three failures may use up numbers or leave a wrong maximum in the cache. The key
  // is still absent, so the numbers start at 1.
  ASSERT_TRUE(db_.ApplyForSlotSn(5, &begin, &end, 0).Ok());
  EXPECT_EQ(begin, 1);
  EXPECT_EQ(end, 5);
}

// Builds a record that equals its own stored and reread form, so SpaceConfigs can compare whole
// configurations with ==. A field that changes on its way through storage has to be given its
// reread value here.
SpaceConfig Config(SpaceID id, const std::string& name) {
  SpaceConfig config;
  config.space_id = id;
  config.space_name = name;
  config.create_init();
  config.cpu_arch.text = "x86_64";  // what an empty text comes back as
  config.data_pools = {3, 1};
  return config;
}

// A space without an id or a name is no caller's record (the space model refuses a nameless one
// first): the process stops on it, and nothing is written.
TEST_F(MasterDBTest, WriteSpaceConfigAssertsAnIdAndAName) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // One record for each half of the assertion: a valid name with id 0, then a valid id with an
  // empty name.
  for (const SpaceConfig& bad : {Config(0, "zero"), Config(2, "")}) {
    EXPECT_DEATH(
        {
          dup2(STDERR_FILENO, STDOUT_FILENO);
          db_.WriteSpaceConfig(bad);
        },
        "config.space_id > 0 && !config.space_name.empty\\(\\)")
        << bad.space_id;
  }
  EXPECT_EQ(fake_->Requests(OpKind::kPut), 0);
}

TEST_F(MasterDBTest, SpaceConfigs) {

  const SpaceConfig two = Config(2, "beta");
  const SpaceConfig ten = Config(10, "alpha");
  ASSERT_TRUE(db_.WriteSpaceConfig(ten).Ok());
  ASSERT_TRUE(db_.WriteSpaceConfig(two).Ok());
  ASSERT_TRUE(fake_->Value("/tarn/qz/space/config/2").has_value());
  std::vector<SpaceConfig> configs;
  ASSERT_TRUE(db_.ReadSpaceConfigs(&configs).Ok());
  ASSERT_EQ(configs.size(), 2u);
  EXPECT_EQ(configs[0], ten);  // key order: ".../10" before ".../2"
  EXPECT_EQ(configs[1], two);

  // Key order is by bytes, ".../10", ".../2", ".../7", so two good records are read before the bad
  // one. The output must still be untouched, which means results may be handed over only once
  // every record has parsed.
  fake_->Set("/tarn/qz/space/config/7", "\xff\xff garbage");
  std::vector<SpaceConfig> untouched{two};
  common::Error err = db_.ReadSpaceConfigs(&untouched);
  EXPECT_EQ(err.Code(), -13203);
  EXPECT_NE(std::string(err.Message()).find("/tarn/qz/space/config/7"), std::string::npos);
  ASSERT_EQ(untouched.size(), 1u);
}

ServerSlots Server(const std::string& addr, std::set<int> slots, const std::string& hostname) {
  ServerSlots entry;
  entry.server.addr = ServerAddress(addr);
  // Set to Normal on purpose: states are not stored, so the round trip must bring this back as
  // Undefined.
  entry.server.state = kServerState_Normal;
  entry.server.hostname = hostname;
  entry.slots = std::move(slots);
  return entry;
}

TEST_F(MasterDBTest, SlotViewsRoundTrip) {
  SlotViewData view;
  view.version = 12;
  view.servers = {Server("10.0.0.20:80", {4, 2}, "h20"), Server("10.0.0.3:81", {2, 9}, "")};
  ASSERT_TRUE(db_.WriteSpaceSlotView(3, view).Ok());
  SlotViewData other;
  other.version = 1;
  ASSERT_TRUE(db_.WriteSpaceSlotView(11, other).Ok());

  // The entry for space 99 must be gone after a successful read; the size of 2 checked below shows
  // that the map is replaced and not merged into.
  std::map<uint32_t, SlotViewData> views{{99, SlotViewData()}};
  ASSERT_TRUE(db_.ReadSpaceSlotViews(&views).Ok());
  ASSERT_EQ(views.size(), 2u);
  const SlotViewData& back = views.at(3);
  EXPECT_EQ(back.version, 12);
  ASSERT_EQ(back.servers.size(), 2u);
  // Servers keep the order in which they were written, while the slots of one server, held in a
  // std::set, come back ascending: {4, 2} is read as {2, 4}.
  EXPECT_EQ(back.servers[0].server.addr.as_str(), "10.0.0.20:80");
  EXPECT_EQ(back.servers[0].server.hostname, "h20");
  EXPECT_EQ(back.servers[0].server.state, kServerState_Undefined);
  EXPECT_EQ(back.servers[0].slots, (std::set<int>{2, 4}));
  EXPECT_EQ(back.servers[1].server.addr.as_str(), "10.0.0.3:81");
  EXPECT_EQ(back.servers[1].slots, (std::set<int>{2, 9}));
  // The servers hold {2, 4} and {2, 9}, which together give slots 2, 4 and 9.
  EXPECT_EQ(back.slot_states.size(), 3u);  // slot 2 is held twice and listed once
  for (const auto& [slot, state] : back.slot_states) {
    EXPECT_EQ(state.state(), slotmasterpb::SlotStatus_State_UNDEFINED) << slot;
  }
  EXPECT_EQ(views.at(11).version, 1);
  EXPECT_TRUE(views.at(11).servers.empty());
}

TEST_F(MasterDBTest, SlotViewsWithBadKeysOrValuesFailNamingTheKey) {
  SlotViewData view;
  view.version = 1;
  ASSERT_TRUE(db_.WriteSpaceSlotView(1, view).Ok());
  // The first four are refused for the tail of their key: zero, not a number, 2^32 (one past the
  // largest uint32_t) and negative. The last has a valid id, but its value is a lone 0xff byte,
  // the start of a varint that never ends.
  const std::vector<std::pair<std::string, std::string>> bad = {
      {"/tarn/qz/space/view/0", ""},          {"/tarn/qz/space/view/x", ""},
      {"/tarn/qz/space/view/4294967296", ""}, {"/tarn/qz/space/view/-3", ""},
      {"/tarn/qz/space/view/3", "\xff"},
  };
  for (const auto& [key, value] : bad) {
    SCOPED_TRACE(key);
    auto fake = std::make_shared<FakeCoordinator>();
    MasterDB db(fake);
    ASSERT_TRUE(db.WriteSpaceSlotView(1, view).Ok());
    fake->Set(key, value);
    std::map<uint32_t, SlotViewData> views{{99, SlotViewData()}};
    common::Error err = db.ReadSpaceSlotViews(&views);
    EXPECT_EQ(err.Code(), -13203);
    EXPECT_NE(std::string(err.Message()).find(key), std::string::npos) << err.Message();
    // A refused read leaves the caller's map alone, even though a valid record for space 1 was
    // stored beside the bad one.
    ASSERT_EQ(views.size(), 1u);
    EXPECT_EQ(views.count(99), 1u);
  }
}

// Also sets a version, a field the region read does not carry into RegionSlotInfo, so the bytes
// hold more than what the tests look for.
std::string RegionRecord(int64_t sn, int32_t slot, int64_t size) {
  slotmasterpb::RegionStatus status;
  status.set_region_sn(sn);
  status.set_slot_sn(slot);
  status.set_region_size(size);
  status.set_region_version(3);
  return status.SerializeAsString();
}

TEST_F(MasterDBTest, RegionSlotMapSkipsLeaseKeysOnly) {
  // The region's name contains "lease" without being a lease key. Skipping by a mere search for
  // that word would lose this region.
  fake_->Set("/tarn/qz/regions/1_1_release1_0", RegionRecord(1, 5, 100));
  fake_->Set("/tarn/qz/regions/1_2_vol_0", RegionRecord(2, 6, 200));
  fake_->Set("/tarn/qz/regions/1_1_e_lease", "lease bytes that are no region record");
  std::vector<RegionSlotInfo> regions{{9, 9, 9}};
  ASSERT_TRUE(db_.ReadRegionSlotMap(&regions).Ok());
  ASSERT_EQ(regions.size(), 2u);
  EXPECT_EQ(regions[0].region_sn, 1);
  EXPECT_EQ(regions[0].slot_sn, 5);
  EXPECT_EQ(regions[0].region_size, 100);
  EXPECT_EQ(regions[1].region_sn, 2);

  // A record that does not parse is kept with what the parse filled, 0 for the rest.
  fake_->Set("/tarn/qz/regions/1_3_vol_0", "\xff");
  const std::string cut = RegionRecord(4, 7, 300);
  // Losing the last byte damages only the field encoded last. The checks below show that this is
  // slot_sn, since region_sn and region_size survive; a change in the order of the encoded fields
  // would change which of them reads as 0.
  fake_->Set("/tarn/qz/regions/1_4_vol_0", cut.substr(0, cut.size() - 1));
  ASSERT_TRUE(db_.ReadRegionSlotMap(&regions).Ok());
  ASSERT_EQ(regions.size(), 4u);
  EXPECT_EQ(regions[2].region_sn, 0);
  EXPECT_EQ(regions[2].slot_sn, 0);
  EXPECT_EQ(regions[3].region_sn, 4);
  EXPECT_EQ(regions[3].region_size, 300);
  EXPECT_EQ(regions[3].slot_sn, 0);  // the field the cut went through
}

// A new leader reads the region records in pages of kRegionPageLimit and keeps every record across
// a page's end, each parsed as its page came.
TEST_F(MasterDBTest, RegionSlotMapReadsInRegionPagesAndKeepsEveryRecord) {
  for (const int64_t count : {MasterDB::kRegionPageLimit, MasterDB::kRegionPageLimit + 1}) {
    SCOPED_TRACE(count);
    auto fake = std::make_shared<FakeCoordinator>();
    MasterDB db(fake);
    for (int64_t sn = 1; sn <= count; ++sn) {
      // The slot is between 1 and 7 and never 0, so a record whose parse failed, which would leave
      // 0, cannot pass for a good one.
      fake->Set("/tarn/qz/regions/1_e_" + Padded(static_cast<int>(sn)), RegionRecord(sn, static_cast<int32_t>(sn % 7) + 1, sn));
    }
    // This key is exactly the exclusive end of the prefix's range, '0' being the byte after '/',
    // so a range that included its end would return one record too many.
    fake->Set("/tarn/qz/regions0", RegionRecord(count + 1, 1, 1));  // past the prefix
    std::vector<RegionSlotInfo> regions;
    ASSERT_TRUE(db.ReadRegionSlotMap(&regions).Ok());
    ASSERT_EQ(regions.size(), static_cast<size_t>(count));
    for (int64_t sn = 1; sn <= count; ++sn) {
      const RegionSlotInfo& record = regions[static_cast<size_t>(sn - 1)];
      ASSERT_EQ(record.region_sn, sn);
      ASSERT_EQ(record.slot_sn, static_cast<int32_t>(sn % 7) + 1);
      ASSERT_EQ(record.region_size, sn);
    }
    std::vector<int64_t> limits;
    // The count that decides whether the read is split is no page.
    for (const coord::Op& op : fake->GetRequests()) {
      if (!op.IsCountOnly()) limits.push_back(op.Limit());
    }
    // Both counts are below kRegionSplitMin (200000), so the keys are read as one range. 100000
    // records fit in one page; 100001 need a second, which asks for the full page limit again
    // because this read has no bound.
    const std::vector<int64_t> expected =
        count > MasterDB::kRegionPageLimit ? std::vector<int64_t>{MasterDB::kRegionPageLimit, MasterDB::kRegionPageLimit}
                                           : std::vector<int64_t>{MasterDB::kRegionPageLimit};
    EXPECT_EQ(limits, expected);
  }
}

// Stored bytes from anywhere (another version, an operator, a broken tool) never stop a reader: each
// read either succeeds or refuses the record with 13203 (region records are always read).
TEST_F(MasterDBTest, RandomStoredBytesAreReadOrRefused) {
  // A fixed seed makes the 300 rounds identical on every run, so a failing round can be repeated.
  std::mt19937 random(20240305);
  for (int round = 0; round < 300; ++round) {
    std::string bytes(random() % 40, '\0');
    for (char& c : bytes) c = static_cast<char>(random());
    auto fake = std::make_shared<FakeCoordinator>();
    MasterDB db(fake);
    fake->Set("/tarn/qz/space/config/1", bytes);
    // The id is 0, 1 or 2. Id 0 is refused for its key whatever the bytes are, while the other two
    // leave the decision to the value.
    fake->Set("/tarn/qz/space/view/" + std::to_string(random() % 3), bytes);
    fake->Set("/tarn/qz/regions/1_" + std::to_string(round) + "_e_0", bytes);
    std::vector<SpaceConfig> configs;
    std::map<uint32_t, SlotViewData> views;
    std::vector<RegionSlotInfo> regions;
    for (const common::Error& err :
         {db.ReadSpaceConfigs(&configs), db.ReadSpaceSlotViews(&views), db.ReadRegionSlotMap(&regions)}) {
      EXPECT_TRUE(err.Ok() || err.Code() == -13203) << err;
    }
  }
}

// A write answered with 11907 may or may not have been applied: the key read back decides.
TEST_F(MasterDBTest, AWriteOfUnknownOutcomeIsSettledByReadingTheKeyBack) {
  const coord::Error unknown(11907, "outcome unknown, the request may have been applied");
  // ApplyThenFailNext carries out the write and then answers with the error, whereas FailNext
  // answers without writing. MasterDB receives the same answer from both, so only the key read
  // back can tell them apart.
  fake_->ApplyThenFailNext(FakeCoordinator::OpKind::kPut, 1, unknown);
  EXPECT_TRUE(db_.Put("/tarn/qz/switch", "on").Ok());
  // The key still holds "on" when "off" is expected, so the read-back cannot confirm the write and
  // 11907 goes to the caller.
  fake_->FailNext(FakeCoordinator::OpKind::kPut, 1, unknown);
  common::Error err = db_.Put("/tarn/qz/switch", "off");
  EXPECT_EQ(std::abs(err.Code()), 11907);
  EXPECT_NE(std::string(err.Message()).find("/tarn/qz/switch"), std::string::npos) << err;
  EXPECT_EQ(fake_->Value("/tarn/qz/switch"), "on");
  // For a delete the proof is absence. Here the key is still there, so the outcome stays 11907; in
  // the next step it is gone and the delete counts as done.
  fake_->FailNext(FakeCoordinator::OpKind::kDelete, 1, unknown);
  EXPECT_EQ(std::abs(db_.Delete("/tarn/qz/switch").Code()), 11907);
  fake_->ApplyThenFailNext(FakeCoordinator::OpKind::kDelete, 1, unknown);
  EXPECT_TRUE(db_.Delete("/tarn/qz/switch").Ok());
  // A read-back that fails leaves the outcome unknown.
  fake_->ApplyThenFailNext(FakeCoordinator::OpKind::kPut, 1, unknown);
  // The put was applied, but the read that would prove it fails. The caller must hear 11907 and
  // not the error of the read, since that would hide that the write may have happened.
  fake_->FailNext(FakeCoordinator::OpKind::kGet, 1, coord::Error(-5, "unavailable"));
  EXPECT_EQ(std::abs(db_.Put("/tarn/qz/switch", "on").Code()), 11907);
}

// The slot numbers' compare-and-put answered 11907: applied, the range is handed out (a repeat would
// have found its own write and taken another range); not applied, the caller hears 11907 naming the
// key and the next allocation starts where the stored maximum stands.
TEST_F(MasterDBTest, ASlotNumberAllocationOfUnknownOutcomeIsSettledByTheStoredMaximum) {
  const coord::Error unknown(11907, "outcome unknown, the request may have been applied");
  int begin = 0, end = 0;
  fake_->ApplyThenFailNext(FakeCoordinator::OpKind::kTxn, 1, unknown);
  ASSERT_TRUE(db_.ApplyForSlotSn(4, &begin, &end, 0).Ok());
  EXPECT_EQ(begin, 1);
  EXPECT_EQ(end, 4);
  EXPECT_EQ(fake_->Value(keys::kMaxSlot), "4");
  // From the cached maximum 4 this attempt would store "6". The key still reads "4" afterwards, so
  // nothing was taken, the outputs keep their old values, and the next call hands out 5 and 6.
  fake_->FailNext(FakeCoordinator::OpKind::kTxn, 1, unknown);
  const common::Error err = db_.ApplyForSlotSn(2, &begin, &end, 0);
  EXPECT_EQ(std::abs(err.Code()), 11907);
  EXPECT_NE(std::string(err.Message()).find(keys::kMaxSlot), std::string::npos) << err;
  EXPECT_EQ(begin, 1);
  ASSERT_TRUE(db_.ApplyForSlotSn(2, &begin, &end, 0).Ok());
  EXPECT_EQ(begin, 5);
  EXPECT_EQ(end, 6);
}

TEST_F(MasterDBTest, GcServerRecords) {
  // The key carries both the space id and the server's address, so one read of the common prefix
  // returns the servers of every space, and telling them apart is left to the caller.
  fake_->Set("/tarn/qz/space/gcs/1/10.0.0.1:7000", "in");
  fake_->Set("/tarn/qz/space/gcs/2/10.0.0.2:7000", "normal");
  MasterDB::KeyValues pairs;
  ASSERT_TRUE(db_.ReadSpaceGcServers(&pairs).Ok());
  ASSERT_EQ(pairs.size(), 2u);
  EXPECT_EQ(pairs[1], (std::pair<std::string, std::string>{"/tarn/qz/space/gcs/2/10.0.0.2:7000", "normal"}));

  GCServersRegionsView view;
  view.version = 4;
  // Deliberately not in ascending order: region serial numbers are stored in the order given, so
  // the first one read back is 5.
  view.servers = {{"10.0.0.1:7000", {5, 3}}};
  ASSERT_TRUE(db_.WriteGCServersRegionsView(2, view).Ok());
  slotmasterpb::GCServersRegionsViewPb stored;
  ASSERT_TRUE(stored.ParseFromString(fake_->Value("/tarn/qz/view/gcservers/space/2").value()));
  EXPECT_EQ(stored.region_view_version(), 4);
  ASSERT_EQ(stored.slotservers_slots_size(), 1);
  // The record holds the address as a number and a port, not as text. Both are put back into a
  // ServerAddress to show that they still give the original "ip:port".
  ServerAddress host;
  host.set_n_ip(stored.slotservers_slots(0).host().addr());
  host.port = static_cast<uint16_t>(stored.slotservers_slots(0).host().port());
  EXPECT_EQ(host.as_str(), "10.0.0.1:7000");
  EXPECT_EQ(stored.slotservers_slots(0).region_sn_size(), 2);
  EXPECT_EQ(stored.slotservers_slots(0).region_sn(0), 5);

  // No cache entry exists for this key, so the call has to cope with having nothing to remove.
  db_.RemoveSpaceCache("/tarn/qz/space/1");
}

// A GC server's address is "ip:port" wherever a view is built; one without a port stops the process.
TEST_F(MasterDBTest, WriteGCServersRegionsViewAssertsIpPort) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  GCServersRegionsView view;
  view.version = 4;
  // The first server is well formed and only the second lacks a port, which shows that the check
  // covers more than the first entry.
  view.servers = {{"10.0.0.1:7000", {5}}, {"10.0.0.2", {1}}};
  EXPECT_DEATH(
      {
        dup2(STDERR_FILENO, STDOUT_FILENO);
        db_.WriteGCServersRegionsView(3, view);
      },
      "port.has_value\\(\\)");
  EXPECT_EQ(fake_->Value("/tarn/qz/view/gcservers/space/3"), std::nullopt);
}

}  // namespace
}  // namespace qz
}  // namespace kv
}  // namespace tarn
}  // namespace quarn
