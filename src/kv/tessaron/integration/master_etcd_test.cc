// MasterDB and the view version against a real etcd: paged prefix reads at the page limit, slot
// serial numbers handed out by two processes' worth of clients, stored slot views byte for byte, and
// the compare-and-put of the view version with another writer in between.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "common/coordinator/builder.h"
#include "common/coordinator/client.h"
#include "common/coordinator/etcd/etcd_fixture_testutil.h"
#include "common/log/log_capture_testutil.h"
#include "kv/tessaron/coordinator_keys.h"
#include "kv/tessaron/integration/master_fakes_testutil.h"
#include "kv/tessaron/master_db.h"
#include "kv/tessaron/space/space_types.h"
#include "kv/tessaron/view_version.h"
#include "rpc/string_util.h"
#include "slotmasterrpc.pb.h"
#include "tarn_log.h"

namespace quarn {
namespace tarn {
namespace kv {
namespace qz {
namespace {

namespace coord = common::coordinator;
using Bytes = coord::Slice<unsigned char>;
using common::coordinator::etcd::testing::EtcdServer;
using common::testutil::LogCapture;

// Checks MasterDB and ViewVersion against a running etcd, with another client of the same server
// to stand for a second master. The server is a plain fixture member, so a test starts with an
// empty store and leaves nothing for the next. Tests seed keys through client_, drive the class
// under test, then compare what it returns with what the store holds, often read back through the
// etcdctl command. Races come about in two ways: two threads allocating at once, or
// InterposedClient, whose transactions run a callback just before they commit.
class MasterEtcdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Logger::SetCoreSeverityLvl(3);
    // A fatal failure in SetUp keeps gtest from running the test body, so the tests can use
    // client_ without checking it.
    ASSERT_TRUE(server_.Start()) << server_.last_error();
    client_ = NewClient();
    ASSERT_NE(client_, nullptr);
  }

  // Each call builds another client of the same server, which is how one process plays two
  // masters.
  std::shared_ptr<coord::Client> NewClient() {
    return coord::Builder("etcd", server_.endpoint()).NewClient();
  }

  // A failed ASSERT leaves only this helper: the calling test goes on, with the failure recorded.
  void Put(const std::string& key, const std::string& value) {
    const coord::PutResult put = client_->kv()->Put(ToBytes(key), ToBytes(value), {}).Get();
    ASSERT_TRUE(put.error.Ok()) << put.error;
  }

  // Writes keys prefix + 000000 .. in transactions of 128 puts (etcd's default cap per transaction).
  void PutMany(const std::string& prefix, int count) {
    // 15000 keys take 117 full transactions (14976 puts) and a last one of 24; the min below keeps
    // that last one from running past count.
    for (int first = 0; first < count; first += 128) {
      std::vector<coord::Op> puts;
      for (int i = first; i < std::min(count, first + 128); ++i) {
        char name[16];
        // Zero padding makes byte order equal number order: 000009 sorts before 000010, while a
        // bare 10 would sort before 9. The paged read test relies on this when it expects pair i
        // to hold the value i.
        snprintf(name, sizeof(name), "%06d", i);
        puts.push_back(coord::Op::OpPut(ToBytes(prefix + name), ToBytes(std::to_string(i))));
      }
      const coord::OpResult done = client_->kv()->Do(coord::Op::OpTxn(puts)).Get();
      ASSERT_TRUE(done.GetTxnResult().error.Ok()) << done.GetTxnResult().error;
    }
  }

  // The namespace is spelled out because the bare name would find this member itself, which takes
  // one argument.
  std::string Etcdctl(const std::string& key) { return testutil::Etcdctl(server_.endpoint(), key); }

  EtcdServer server_;
  std::shared_ptr<coord::Client> client_;
};

TEST_F(MasterEtcdTest, PagedPrefixReadAtAndPastThePageLimit) {
  PutMany("/tarn/qz/a/", 15000);
  PutMany("/tarn/qz/b/", 15001);
  // '0' is the byte right after '/', so this key is the first one beyond the prefix. A read that
  // included its end bound would return one pair too many.
  Put("/tarn/qz/b0", "just past the prefix");
  MasterDB db(client_);
  for (const auto& [prefix, count] :
       std::vector<std::pair<std::string, int>>{{"/tarn/qz/a/", 15000}, {"/tarn/qz/b/", 15001}}) {
    SCOPED_TRACE(prefix);
    LogCapture capture;
    MasterDB::KeyValues pairs;
    ASSERT_TRUE(db.GetPrefixKeyValues(prefix, &pairs).Ok());
    ASSERT_EQ(pairs.size(), static_cast<size_t>(count));
    // A page that started again at the last key of the page before would repeat a record: index
    // 15000 would then hold 14999. A skipped key would shift the values in the same way.
    for (int i = 0; i < count; ++i) {
      ASSERT_EQ(pairs[i].second, std::to_string(i));
      if (i > 0) {
        ASSERT_LT(pairs[i - 1].first, pairs[i].first);
      }
    }
    // A read of exactly 15000 keys must finish in one page, without a further empty read; one key
    // more must cost a second page.
    EXPECT_EQ(capture.Count("read count:" + std::to_string(count > 15000 ? 2 : 1)), 1);
  }
}

// All three fields follow from sn, so a record with fields mixed up or taken from another shows.
// For example, sn 13 gives slot 1 and size 91, and sn 14 gives slot 2 and size 98.
std::string StoredRegion(int64_t sn) {
  slotmasterpb::RegionStatus status;
  status.set_region_sn(sn);
  status.set_slot_sn(static_cast<int32_t>(sn % 13) + 1);
  status.set_region_size(sn * 7);
  return status.SerializeAsString();
}

// The region read split into key ranges read at once gives the records of one unsplit read, in key
// order: none lost or read twice where a range starts, also where a range starts at a record's own
// key, where one key is the start of a hundred others, and with key bytes 00 and ff.
TEST_F(MasterEtcdTest, RegionReadInKeyRangesEqualsOneRead) {
  const std::string prefix = keys::kRegions;
  int64_t sn = 0;
  std::vector<std::pair<std::string, std::string>> stored;
  // Serial numbers follow the order of insertion, not key order, and no two records share one, so
  // a lost, repeated or misplaced record can be told by its number.
  auto add = [&](const std::string& tail) {
    ++sn;
    stored.emplace_back(prefix + tail, StoredRegion(sn));
  };
  // 101 keys under "1_1_a" and 101 under "1_1_b", one of them "1_1_b" itself: cut in two, the
  // second range starts at that record's key.
  for (int i = 0; i < 98; ++i) add("1_1_a" + std::to_string(i));
  // The explicit length keeps the zero byte as part of the key; built from the bare literal, the
  // string would end before it.
  add(std::string("1_1_a\0", 6));
  add("1_1_a\xff");
  add("1_1_a\xff\xff");
  add("1_1_b");
  for (int i = 0; i < 100; ++i) add("1_1_b_" + std::to_string(i));
  // The 202 records go in as transactions of 100, 100 and 2 puts, under etcd's default cap of 128.
  for (size_t at = 0; at < stored.size(); at += 100) {
    std::vector<coord::Op> puts;
    for (size_t i = at; i < std::min(stored.size(), at + 100); ++i) {
      puts.push_back(coord::Op::OpPut(ToBytes(stored[i].first), ToBytes(stored[i].second)));
    }
    const coord::OpResult done = client_->kv()->Do(coord::Op::OpTxn(puts)).Get();
    ASSERT_TRUE(done.GetTxnResult().error.Ok()) << done.GetTxnResult().error;
  }
  Put("/tarn/qz/regions.", StoredRegion(9001));  // just before the prefix
  Put("/tarn/qz/regions0", StoredRegion(9002));  // just past it

  MasterDB one(client_);
  // One part means no split, so this read is the reference for the split reads below.
  one.SetRegionReadSplit(1, 0);
  std::vector<RegionSlotInfo> whole;
  ASSERT_TRUE(one.ReadRegionSlotMap(&whole).Ok());
  ASSERT_EQ(whole.size(), stored.size());
  // Tuples compare field by field and vectors element by element, so one equality check covers
  // content, count and order.
  auto fields = [](const std::vector<RegionSlotInfo>& records) {
    std::vector<std::tuple<int64_t, int32_t, int64_t>> out;
    for (const RegionSlotInfo& r : records) out.emplace_back(r.region_sn, r.slot_sn, r.region_size);
    return out;
  };
  std::vector<std::pair<std::string, std::string>> sorted = stored;
  // std::string compares characters as unsigned bytes, as etcd orders its keys: the 00 key sorts
  // ahead of the digits and the ff keys after them.
  std::sort(sorted.begin(), sorted.end());
  std::vector<RegionSlotInfo> expected;
  for (const auto& [key, value] : sorted) {
    slotmasterpb::RegionStatus status;
    ASSERT_TRUE(status.ParseFromString(value));
    expected.push_back(RegionSlotInfo{status.region_sn(), status.slot_sn(), status.region_size()});
  }
  ASSERT_EQ(fields(whole), fields(expected));

  MasterDB halves(client_);
  std::vector<std::string> starts;
  int64_t total = 0;
  ASSERT_TRUE(halves.SplitPrefix(prefix, 2, 1, &starts, &total).Ok());
  EXPECT_EQ(total, static_cast<int64_t>(stored.size()));
  // The first range starts at the bare prefix rather than at the first record's key. With 202 keys
  // the cut falls after the 101 keys of "1_1_a", at index 101, which is "1_1_b".
  EXPECT_EQ(starts, (std::vector<std::string>{prefix, prefix + "1_1_b"}));

  for (int parts : {2, 3, 8, 64}) {
    SCOPED_TRACE(parts);
    MasterDB split(client_);
    ASSERT_TRUE(split.SplitPrefix(prefix, parts, 1, &starts, &total).Ok());
    EXPECT_GT(starts.size(), 1u);
    EXPECT_LE(starts.size(), static_cast<size_t>(parts));
    EXPECT_TRUE(std::is_sorted(starts.begin(), starts.end()));
    // Sorted with no equal neighbours means strictly rising starts. Two equal starts would
    // describe an empty range.
    EXPECT_EQ(std::adjacent_find(starts.begin(), starts.end()), starts.end());
    // The same arguments as in the SplitPrefix call above, so that starts.size() foretells the
    // number of ranges the read logs.
    split.SetRegionReadSplit(parts, 1);
    LogCapture capture;
    std::vector<RegionSlotInfo> read;
    ASSERT_TRUE(split.ReadRegionSlotMap(&read).Ok());
    EXPECT_EQ(fields(read), fields(expected));
    EXPECT_EQ(capture.Count("in " + std::to_string(starts.size()) + " key ranges"), 1);
  }
  // Below the split's minimum the read is one range.
  ASSERT_TRUE(halves.SplitPrefix(prefix, 8, total + 1, &starts, &total).Ok());
  // The minimum passed is 203 for 202 stored keys, so eight parts were asked for and the single
  // start is the prefix itself.
  EXPECT_EQ(starts, std::vector<std::string>{prefix});
}

TEST_F(MasterEtcdTest, ApplyForSlotSnSkipsTheIndexServerSlot) {
  // With 1024 as the highest number in use, the next would be 1025, the one the call is told to
  // leave out. The ten numbers therefore run from 1026 to 1035, both ends included, and 1035
  // becomes the stored maximum.
  Put(keys::kMaxSlot, "1024");
  MasterDB db(client_);
  int begin = 0;
  int end = 0;
  ASSERT_TRUE(db.ApplyForSlotSn(10, &begin, &end, 1025).Ok());
  EXPECT_EQ(begin, 1026);
  EXPECT_EQ(end, 1035);
  EXPECT_EQ(Etcdctl(keys::kMaxSlot), "1035");
}

TEST_F(MasterEtcdTest, TwoMastersGetDisjointSlotRanges) {
  constexpr int kRounds = 100;
  std::shared_ptr<coord::Client> other_client = NewClient();
  ASSERT_NE(other_client, nullptr);
  MasterDB first(client_);
  MasterDB second(other_client);
  // Each thread touches only the elements at its own index, and the main thread reads them after
  // both joins, so no lock is needed.
  std::vector<std::pair<int, int>> ranges[2];
  int failures[2] = {0, 0};
  auto run = [&](MasterDB* db, int who) {
    while (static_cast<int>(ranges[who].size()) < kRounds) {
      int begin = 0;
      int end = 0;
      // A caller that loses every retry to the other master tries again; what matters here is
      // that no number is handed out twice.
      if (!db->ApplyForSlotSn(3, &begin, &end, 0).Ok()) {
        ++failures[who];
        continue;
      }
      ranges[who].emplace_back(begin, end);
    }
  };
  std::thread a(run, &first, 0);
  std::thread b(run, &second, 1);
  a.join();
  b.join();

  std::set<int> numbers;
  int highest = 0;
  for (const auto& list : ranges) {
    for (const auto& [begin, end] : list) {
      // Both ends belong to the range: three numbers from 5 would be 5 to 7, a difference of 2.
      // The set's insert then reports any number that was seen before.
      ASSERT_EQ(end - begin, 2);
      for (int n = begin; n <= end; ++n) ASSERT_TRUE(numbers.insert(n).second) << n << " handed out twice";
      highest = std::max(highest, end);
    }
  }
  // 2 masters, 100 rounds and 3 numbers a round make 600 distinct numbers. The numbers need not be
  // free of gaps, but the stored maximum must be the highest one handed out.
  EXPECT_EQ(numbers.size(), 2u * kRounds * 3);
  EXPECT_EQ(Etcdctl(keys::kMaxSlot), std::to_string(highest));
  // How often an allocation lost out depends on timing, so it is put in the test report and not
  // judged.
  RecordProperty("lost_allocations", failures[0] + failures[1]);
}

TEST_F(MasterEtcdTest, SlotViewIsStoredWithNetworkOrderAddresses) {
  MasterDB db(client_);
  SlotViewData view;
  view.version = 7;
  // The entries cover two ports on one address, an empty hostname and a server without slots,
  // which must come back as an entry of its own.
  for (const auto& [addr, slots, hostname] :
       std::vector<std::tuple<std::string, std::set<int>, std::string>>{{"10.1.2.3:8000", {5, 1}, "node-a"},
                                                                        {"10.0.0.9:9000", {2}, ""},
                                                                        {"10.1.2.3:8001", {}, "node-b"}}) {
    ServerSlots entry;
    entry.server.addr = ServerAddress(addr);
    entry.server.state = kServerState_Fault;
    entry.server.hostname = hostname;
    entry.slots = slots;
    view.servers.push_back(entry);
  }
  ASSERT_TRUE(db.WriteSpaceSlotView(4, view).Ok());

  const coord::RangeResult raw = client_->kv()->Get("/tarn/qz/space/view/4", {}).Get();
  ASSERT_TRUE(raw.error.Ok()) << raw.error;
  ASSERT_EQ(raw.kvs.size(), 1u);
  slotmasterpb::SlotSlotServerViewPb stored;
  ASSERT_TRUE(stored.ParseFromString(raw.kvs[0].value.string()));
  slotmasterpb::Host host = stored.slotservers_slots(0).host();
  host.clear_hostname();
  // The stored bytes are checked directly because a round trip alone would pass with either byte
  // order, as long as writer and reader agreed. The hostname is cleared from a copy first, so only
  // the other fields of the host are compared.
  EXPECT_EQ(rpc::HexEncode(host.SerializeAsString().data(), host.ByteSizeLong()), "08C03E150A010203");

  std::map<uint32_t, SlotViewData> views;
  ASSERT_TRUE(db.ReadSpaceSlotViews(&views).Ok());
  ASSERT_EQ(views.count(4), 1u);
  const SlotViewData& back = views.at(4);
  EXPECT_EQ(back.version, 7);
  ASSERT_EQ(back.servers.size(), view.servers.size());
  // Comparing by index also requires the servers to come back in the order they were written.
  for (size_t i = 0; i < view.servers.size(); ++i) {
    EXPECT_EQ(back.servers[i].server.addr, view.servers[i].server.addr) << i;
    EXPECT_EQ(back.servers[i].server.hostname, view.servers[i].server.hostname) << i;
    EXPECT_EQ(back.servers[i].slots, view.servers[i].slots) << i;
  }

  // The good view of space 4 is still stored, so the empty result below shows that one unreadable
  // view fails the whole read, with no partial answer. The error has to name the key at fault.
  Put("/tarn/qz/space/view/3", "\xff\xfe not a view");
  views.clear();
  const common::Error err = db.ReadSpaceSlotViews(&views);
  EXPECT_EQ(err.Code(), -13203);
  EXPECT_NE(std::string(err.Message()).find("/tarn/qz/space/view/3"), std::string::npos) << err.Message();
  EXPECT_TRUE(views.empty());
}

// Forwards to a real key-value object; a transaction runs `before_commit` first, so a test can change
// the store between a read and the compare that depends on it.
class InterposedKV : public coord::KV {
 public:
  // inner is borrowed, not owned: whoever builds this object must keep the client behind it alive.
  InterposedKV(coord::KV* inner, std::function<void()> before_commit)
      : inner_(inner), before_commit_(std::move(before_commit)) {}

  coord::future::Future<coord::PutResult> Put(const Bytes& key, const Bytes& value,
                                              std::initializer_list<coord::OpOption> options) override {
    return inner_->Put(key, value, options);
  }
  coord::future::Future<coord::RangeResult> Get(const Bytes& key,
                                                std::initializer_list<coord::OpOption> options) override {
    return inner_->Get(key, options);
  }
  coord::future::Future<coord::RangeResult> GetKeyRevisions(
      const Bytes& key, int count, std::initializer_list<coord::OpOption> options) override {
    return inner_->GetKeyRevisions(key, count, options);
  }
  coord::future::Future<coord::DeleteRangeResult> Delete(
      const Bytes& key, std::initializer_list<coord::OpOption> options) override {
    return inner_->Delete(key, options);
  }
  coord::future::Future<coord::CompactResult> Compact(
      int revision, std::initializer_list<coord::CompactOption> options) override {
    return inner_->Compact(revision, options);
  }
  // A transaction sent as an operation passes straight through; before_commit runs only for those
  // started with BeginTxn.
  coord::future::Future<coord::OpResult> Do(const coord::Op& op) override { return inner_->Do(op); }
  std::unique_ptr<coord::Txn> BeginTxn() override {
    // Each transaction gets a copy of the callback. Copies of a lambda that captures by reference
    // still share the captured variables, so a flag set in one attempt is seen by the next.
    return std::make_unique<InterposedTxn>(inner_->BeginTxn(), before_commit_);
  }

 private:
  class InterposedTxn : public coord::Txn {
   public:
    InterposedTxn(std::unique_ptr<coord::Txn> inner, std::function<void()> before_commit)
        : inner_(std::move(inner)), before_commit_(std::move(before_commit)) {}
    coord::future::Future<coord::TxnResult> Commit() override {
      // Runs on the committing thread and must finish its write before it returns; only then is
      // the change in the store when etcd evaluates the compare.
      before_commit_();
      return inner_->Commit();
    }
    void FillCmps(std::initializer_list<coord::Cmp> cmps) override { inner_->FillCmps(cmps); }
    void FillThenOps(std::initializer_list<coord::Op> ops) override { inner_->FillThenOps(ops); }
    void FillElseOps(std::initializer_list<coord::Op> ops) override { inner_->FillElseOps(ops); }

   private:
    std::unique_ptr<coord::Txn> inner_;
    std::function<void()> before_commit_;
  };

  coord::KV* inner_;
  std::function<void()> before_commit_;
};

class InterposedClient : public coord::Client {
 public:
  InterposedClient(std::shared_ptr<coord::Client> inner, std::function<void()> before_commit)
      : inner_(std::move(inner)) {
    // inner has been moved from, so the member is used. Holding inner_ keeps the wrapped key-value
    // object alive; inner_ is released before the base class's kv_, so InterposedKV's destructor
    // must not use its pointer.
    kv_ = std::make_unique<InterposedKV>(inner_->kv(), std::move(before_commit));
  }
  std::shared_ptr<coord::Election> NewElection(const std::string& name, int64_t lease) override {
    return inner_->NewElection(name, lease);
  }

 private:
  std::shared_ptr<coord::Client> inner_;
};

TEST_F(MasterEtcdTest, ViewVersion) {
  LogCapture capture;
  ViewVersion version;
  version.set_client(client_);
  // On an empty store Init creates the key with 0. The second Init finds 41 and must leave it
  // alone, which is why the success line is expected only once.
  EXPECT_EQ(version.Init(), 0);
  EXPECT_EQ(Etcdctl(keys::kViewVersion), "0");
  Put(keys::kViewVersion, "41");
  EXPECT_EQ(version.Init(), 0);
  EXPECT_EQ(Etcdctl(keys::kViewVersion), "41");
  EXPECT_EQ(capture.Count("Tessaron init view version: /tarn/qz/view/version, value:0 success"), 1);

  ASSERT_TRUE(version.UpdateViewVersion().Ok());
  EXPECT_EQ(Etcdctl(keys::kViewVersion), "42");

  // Another master raises 42 to 43 after this one read 42: the compare fails, this one reads 43 and
  // commits 44.
  bool once = true;
  auto interposed = std::make_shared<InterposedClient>(client_, [&] {
    // The write goes through client_, not the interposed client, so it cannot set off the callback
    // again. The flag lets the retry commit undisturbed; without it every attempt that read
    // another value than 43 would conflict.
    if (once) Put(keys::kViewVersion, "43");
    once = false;
  });
  ViewVersion racing;
  racing.set_client(interposed);
  // Shortens the wait between the conflict and the retry to keep the test quick.
  racing.set_conflict_pause(std::chrono::milliseconds(1));
  ASSERT_TRUE(racing.UpdateViewVersion().Ok());
  EXPECT_EQ(capture.Count("Update view version to etcd conflict, version:42, will retry later"), 1);
  EXPECT_EQ(Etcdctl(keys::kViewVersion), "44");
  // racing never ran Init, so its number comes from the update alone: the value it committed, not
  // the 42 or 43 it read on the way.
  EXPECT_EQ(racing.GetViewVersion(), 44);
}

}  // namespace
}  // namespace qz
}  // namespace kv
}  // namespace tarn
}  // namespace quarn
