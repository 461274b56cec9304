// qz_seeder's actions over the fake coordinator: argument reading, refused numbers and what each
// action writes, the region listing, and the move to the space layout with its undo.
#include "kv/tessaron/initcli/init_cliservice.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "kv/tessaron/coordinator_keys.h"
#include "kv/tessaron/initcli/initcli_testutil.h"
#include "kv/tessaron/space/space_config.h"
#include "kv/tessaron/testing/fake_coordinator_testutil.h"
#include "slotmasterrpc.pb.h"
#include "tarn_log.h"

namespace quarn {
namespace tarn {
namespace kv {
namespace qz {
namespace initcli {
namespace {

namespace coord = common::coordinator;
using qz::testutil::FakeCoordinator;
using testutil::OlderView;
using testutil::Range;
using testutil::RegionRecord;
using OpKind = FakeCoordinator::OpKind;
using Store = std::map<std::string, std::string>;

// Reads a stored region record back for the slot checks. The checks here are EXPECT and not ASSERT
// because gtest's ASSERT macros need a function that returns void. For a missing key the test is
// marked failed and a default record comes back, so the caller's own comparison still runs without
// dereferencing an empty optional.
slotmasterpb::RegionStatus ParseRegion(const std::optional<std::string>& bytes) {
  slotmasterpb::RegionStatus record;
  EXPECT_TRUE(bytes.has_value());
  if (bytes) {
    EXPECT_TRUE(record.ParseFromString(*bytes));
  }
  return record;
}

// Runs LocalCli inside the test process over an in-memory store. A test seeds fake_, arms failures
// on it if it needs them, and calls Run; the return code, result_ (the final message), out_ (the
// printed text), pauses_ and Dump() are then the five things to check.
class LocalCliTest : public ::testing::Test {
 protected:
  // Table-driven tests call this again for each case, so it must leave nothing of the case before:
  // the new FakeCoordinator starts with an empty store and no armed failures. out_ is not reset
  // here because Run clears it.
  void SetUp() override {
    Logger::SetCoreSeverityLvl(5);
    pauses_.clear();
    result_.clear();
    fake_ = std::make_shared<FakeCoordinator>();
    // The command's waits go to this callback, which records them and returns at once. The tests
    // can therefore check how long a run would have waited without waiting themselves.
    cli_ = std::make_unique<LocalCli>(fake_, &out_,
                                      [this](std::chrono::milliseconds pause) { pauses_.push_back(pause); });
  }

  // One run with the argument `arg` after the action word.
  int Run(const std::string& arg) {
    // The arguments that are read start at index 2, so "word" only fills the place of the action.
    // The pointer from arg.c_str() stays valid because `arg` outlives the call.
    const char* argv[] = {"qz_seeder", "word", arg.c_str()};
    // Without this the text of earlier runs would stay in front, and tests that compare the whole
    // output, or check that a line is absent, would see it.
    out_.str("");
    return cli_->ExecuteCommand(3, argv, &result_);
  }

  // A copy of the whole store, not a live view, so a snapshot taken before a run can be compared
  // with one taken after it. Comparing whole maps also catches keys that a run wrote unexpectedly.
  // Dereferencing Value(key) relies on the key having just come from Keys().
  Store Dump() const {
    Store store;
    for (const std::string& key : fake_->Keys()) store[key] = *fake_->Value(key);
    return store;
  }

  // An older cluster: two normal slot servers holding slots 1..4096, the slot count, two GC servers
  // and the GC region view.
  void SeedOlderCluster() {
    fake_->Set("/tarn/qz/register/ks/10.0.0.1:9050", "normal");
    fake_->Set("/tarn/qz/register/ks/10.0.0.2:9050", "normal");
    // The server with the higher address and slots comes first on purpose: a run that sorted the
    // servers would be noticed, since the move has to keep this order.
    fake_->Set(keys::kSlotSlotServerView,
               OlderView(7, {{"10.0.0.2:9050", Range(2049, 4096)}, {"10.0.0.1:9050", Range(1, 2048)}}));
    fake_->Set(keys::kAllSlotNum, "4096");
    fake_->Set("/tarn/qz/register/gcs/10.0.1.1:9070", "normal");
    // A GC server in state "fault" does not stop the move, unlike a slot server in that state; its
    // status is copied as it is.
    fake_->Set("/tarn/qz/register/gcs/10.0.1.2:9070", "fault");
    // The length is given because the value holds a NUL byte: 2 + 1 + 4 = 7 bytes. Built from the
    // bare literal, the string would end after "gc" and the test could not show that the view is
    // copied byte for byte.
    fake_->Set(keys::kGcServersView, std::string("gc\0view", 7));
  }

  // Shared with cli_, so the tests can seed the store and arm failures while the command holds the
  // same object.
  std::shared_ptr<FakeCoordinator> fake_;
  std::ostringstream out_;
  std::vector<std::chrono::milliseconds> pauses_;
  // Declared after out_ and pauses_, which it reaches through a pointer and a callback. Members
  // are destroyed in reverse order, so cli_ goes before the things it refers to.
  std::unique_ptr<LocalCli> cli_;
  std::string result_;
};

// Any number that fits 32 bits is stored, zero and negative ones too; what is not one is refused.
TEST_F(LocalCliTest, SlotCountIsStoredAsDecimalOrRefusedBeforeAnyWrite) {
  struct Case {
    std::string arg;
    std::optional<std::string> stored;  // nothing: refused
  };
  // The leading zero of "010" does not mean octal, which would give 8; the stored text is the
  // parsed number written out again, so "+7" loses its sign. Parsing stops at the first character
  // that is no digit, so "12abc" gives 12, while "abc" has no digits to start with. 2147483647 is
  // the largest signed 32-bit number and one more is refused.
  for (const Case& c : std::vector<Case>{{"--slot_num=010", "10"},
                                         {"--slot_num=+7", "7"},
                                         {"--slot_num=12abc", "12"},
                                         {"--slot_num=2147483647", "2147483647"},
                                         {"--slot_num=1", "1"},
                                         {"--slot_num=0", "0"},
                                         {"--slot_num=-3", "-3"},
                                         {"--slot_num=abc", std::nullopt},
                                         {"--slot_num=2147483648", std::nullopt},
                                         {"--slot_num=", std::nullopt},
                                         {"--slot_num", std::nullopt}}) {
    SCOPED_TRACE(c.arg);
    // An empty store for each case; otherwise the value stored by an accepted case would still be
    // there when a refused one expects nothing.
    SetUp();
    const int code = Run(c.arg);
    // "--slot_num=" has 11 characters, so the value starts at index 11. The bare "--slot_num" has
    // only 10, and substr(11) on it would throw, hence the length check.
    const std::string value = c.arg.size() > 11 ? c.arg.substr(11) : "";
    // The key and value are echoed as typed, before the value is judged, so refused values show up
    // here too.
    EXPECT_EQ(out_.str(), "key: slot_num, value:" + value + "\n");
    if (c.stored) {
      EXPECT_EQ(code, 0);
      EXPECT_EQ(result_, "Init slot_num success!");
      // The extra parentheses keep the commas inside the braces from splitting the macro's
      // arguments.
      EXPECT_EQ(Dump(), (Store{{keys::kAllSlotNum, *c.stored}}));
    } else {
      EXPECT_EQ(code, -1);
      EXPECT_EQ(result_, "Init slot num failed: input slot_num invalid");
      EXPECT_TRUE(Dump().empty());
    }
  }
}

TEST_F(LocalCliTest, KeysThatNoActionHasGiveTheUsage) {
  // Key names must match exactly: a missing underscore or a capital letter is enough to miss the
  // action, and "--" gives an empty key.
  for (const std::string arg : {"--", "--=1", "--slotnum=10", "--Slot_num=10"}) {
    SCOPED_TRACE(arg);
    EXPECT_EQ(Run(arg), -1);
    // The expected text comes from BuildUsage(), so this checks that the usage is attached, not
    // how it is worded. The wording itself is spelled out in qz_seeder_etcd_test.cc.
    EXPECT_EQ(result_, "Not support this command\n  " + BuildUsage());
  }
  // One check after the loop is enough because the store is not reset between the arguments; a
  // write by any of them would still be there.
  EXPECT_TRUE(Dump().empty());
}

TEST_F(LocalCliTest, OnlyArgumentsFromTheThirdOnAreRead) {
  // The action word is never an argument; later words fill a pending key.
  const char* argv[] = {"qz_seeder", "--slot_num=5", "--slot_num", "8"};
  // The value may stand in a word of its own: "--slot_num" leaves its key waiting, and "8"
  // completes it.
  EXPECT_EQ(cli_->ExecuteCommand(4, argv, &result_), 0);
  // Value returns an optional, so a missing key compares unequal and fails the check without being
  // dereferenced.
  EXPECT_EQ(fake_->Value(keys::kAllSlotNum), "8");
  // "plain" has no dashes and no key is waiting for it, so no action runs, and that counts as
  // success. result_ still holds the message of the run above, so the empty string also shows that
  // a run replaces what was there.
  const char* none[] = {"qz_seeder", "word", "plain"};
  EXPECT_EQ(cli_->ExecuteCommand(3, none, &result_), 0);
  EXPECT_EQ(result_, "");
}

// This action has no undo: addresses are written one after another, and those in front of the bad
// one stay stored although the run fails.
TEST_F(LocalCliTest, SlotServersAreWrittenUntilTheFirstBadAddress) {
  struct Case {
    std::string list;
    std::vector<std::string> written;
    bool ok;
  };
  for (const Case& c : std::vector<Case>{{"1.2.3.4;1.2.3.5", {"1.2.3.4", "1.2.3.5"}, true},
                                         {"1.2.3.4,5.6.7", {"1.2.3.4"}, false},
                                         {"1.2.3.4,,1.2.3.5", {"1.2.3.4"}, false},
                                         {"1.2.3.4.5", {}, false},
                                         {"", {}, false}}) {
    SCOPED_TRACE(c.list);
    SetUp();
    const int code = Run("--slotservers=" + c.list);
    Store expected;
    for (const std::string& ip : c.written) expected[keys::kInitSlotServers + ip] = "in";
    EXPECT_EQ(Dump(), expected);
    EXPECT_EQ(code, c.ok ? 0 : -1);
    EXPECT_EQ(result_,
              c.ok ? "Init slotservers success!" : "Init slotserver ips failed: input invalid, not ip");
  }
}

TEST_F(LocalCliTest, PoolIdsAreCheckedAndWrittenInOrder) {
  struct Case {
    std::string value;
    Store written;
    std::string result;
  };
  const std::string usage_hint = "please input like this '1 2,3' ";
  // The word before the space is the meta pool id, the list after it the data pools. Ids are
  // stored as typed, so "03" gives a key ending in 03. A second space, as in "1 2, 3", makes three
  // words and is refused before any write. The data pool ids, however, are checked while writing:
  // "1 2,x,3" leaves the meta id and pool 2 stored and does not reach 3.
  for (const Case& c : std::vector<Case>{
           {"1 2,3",
            {{keys::kMetaPoolId, "1"}, {"/tarn/qz/data_pool/2", "2"}, {"/tarn/qz/data_pool/3", "3"}},
            "Init pool success!"},
           {"01 2;03",
            {{keys::kMetaPoolId, "01"}, {"/tarn/qz/data_pool/2", "2"}, {"/tarn/qz/data_pool/03", "03"}},
            "Init pool success!"},
           {"1 2, 3", {}, "Record pool ids failed: input pool ids invalid, " + usage_hint},
           {"1", {}, "Record pool ids failed: input pool ids invalid, " + usage_hint},
           {"a 2", {}, "Record pool ids failed: input meta pool id invalid, " + usage_hint},
           {"-1 2", {}, "Record pool ids failed: input meta pool id invalid, " + usage_hint},
           {"1 2,x,3",
            {{keys::kMetaPoolId, "1"}, {"/tarn/qz/data_pool/2", "2"}},
            "Record pool ids failed: input invalid, input not num"},
       }) {
    SCOPED_TRACE(c.value);
    SetUp();
    Run("--pool=" + c.value);
    EXPECT_EQ(result_, c.result);
    EXPECT_EQ(Dump(), c.written);
  }
}

TEST_F(LocalCliTest, FailedSeedWritesKeepTheirCode) {
  // The coordinator's error code comes back negated: 14 becomes -14. The message is the
  // coordinator's own text behind the action's prefix.
  fake_->FailNext(OpKind::kPut, 1, coord::Error(14, "unavailable"));
  EXPECT_EQ(Run("--slot_num=10"), -14);
  EXPECT_EQ(result_, "Init slot num failed: unavailable");
  // An exception while waiting for a write.
  fake_->BreakNext(OpKind::kPut, 1);
  EXPECT_EQ(Run("--slotservers=1.2.3.4"), -13207);
  EXPECT_EQ(result_, "Init slotserver ips failed: tessaron put data from coodinator exception.");
  // Neither run got a write through, so one check covers both.
  EXPECT_TRUE(Dump().empty());
}

TEST_F(LocalCliTest, UpdateRegionRewritesTheStoredRecord) {
  const std::string key = "/tarn/qz/regions/1_r1";
  // The stored id differs from the one on the command line, so the check below can tell which of
  // the two ends up in the rewritten record: it is the "r1" from the argument.
  fake_->Set(key, RegionRecord(42, 17, "stored-id"));
  EXPECT_EQ(Run("--update_region=1 r1 666"), 0);
  EXPECT_EQ(result_, "Init update_region success!");
  EXPECT_NE(
      out_.str().find("Get region info success, key:/tarn/qz/regions/1_r1, region_id:r1, region_size:4096, "
                      "object_size:512, region_sn:42, origin region_version:3\n"),
      std::string::npos)
      << out_.str();
  // What changes is the id, the version (3 to 666) and the state (UP to READY); the serial number,
  // both sizes and the slot are carried over.
  slotmasterpb::RegionStatus expected;
  expected.set_region_id("r1");
  expected.set_region_sn(42);
  expected.set_region_size(4096);
  expected.set_object_size(512);
  expected.set_region_version(666);
  expected.set_state(slotmasterpb::RegionStatus::READY);
  // Marks the host as present though empty. RegionRecord sets no host, but the rewritten record
  // carries one, and an empty submessage that is present still takes bytes, so the comparison of
  // serialized records would fail without this line.
  expected.mutable_host();
  expected.set_slot_sn(17);
  EXPECT_EQ(fake_->Value(key), expected.SerializeAsString());
}

TEST_F(LocalCliTest, UpdateRegionRefusesBeforeAnyWrite) {
  const std::string bad_record = "/tarn/qz/regions/1_bad";
  // Three bytes with the continuation bit set and nothing after them are an unfinished varint, so
  // protobuf cannot parse the value.
  fake_->Set(bad_record, "\xff\xff\xff");
  const Store before = Dump();
  struct Case {
    std::string value;
    std::string result;
  };
  const std::string prefix = "UpdateRegion version failed: ";
  // The value must be exactly three words: pool id, region id, version. 99999999999 has only
  // digits but does not fit 32 bits, and the twenty nines do not fit 64. "1 r1 666" is well formed
  // and fails because no such record is stored. The store is not reset between cases, since none
  // of them may change it.
  for (const Case& c : std::vector<Case>{
           {"1 r1 666", prefix + "GetRegionInfoFromEtcd failed "},
           {"1 bad 666", prefix + "stored region record does not parse"},
           {"1 r1", prefix + "UpdateRegion version input error"},
           {"1 r1 6 6", prefix + "UpdateRegion version input error"},
           {"x r1 666", prefix + "input pool id invalid"},
           {"99999999999 r1 666", prefix + "input pool id invalid"},
           {"1 r1 v1", prefix + "input version invalid"},
           {"1 r1 99999999999999999999", prefix + "input version invalid"},
       }) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(Run("--update_region=" + c.value), -1);
    EXPECT_EQ(result_, c.result);
  }
  // A failed read gives the same result as a missing record. Only the printed line tells them
  // apart, and there the code appears as 14, not negated.
  fake_->FailNext(OpKind::kGet, 1, coord::Error(14, "unavailable"));
  EXPECT_EQ(Run("--update_region=1 r1 666"), -1);
  EXPECT_EQ(result_, prefix + "GetRegionInfoFromEtcd failed ");
  EXPECT_NE(out_.str().find("Get region info:/tarn/qz/regions/1_r1,failed,code=14,msg=unavailable\n"),
            std::string::npos)
      << out_.str();
  EXPECT_EQ(Dump(), before);
}

TEST_F(LocalCliTest, ScanListsOneEntitysRegionsSorted) {
  fake_->Set("/tarn/qz/regions/1_1_e_2", RegionRecord(9, 1));
  fake_->Set("/tarn/qz/regions/1_1_e_1", RegionRecord(7, 1));
  fake_->Set("/tarn/qz/regions/1_1_e2_1", RegionRecord(11, 1));
  // This key begins with the prefix of entity "e" but is no region record. It has to be left out,
  // which is why the count below is 2 and not 3.
  fake_->Set("/tarn/qz/regions/1_1_e_lease", "lease record");
  // Here "lease" is the name of the entity, not the end of the key, so this one is an ordinary
  // region and must be listed.
  fake_->Set("/tarn/qz/regions/1_1_lease_1", RegionRecord(5, 1));
  fake_->Set("/tarn/qz/regions/2_2_e_1", RegionRecord(13, 1));
  const std::string rule(54, '=');
  const std::string gap = "\n\n\n\n\n\n";
  struct Case {
    std::string value;
    std::string prefix;
    std::string json;
  };
  // The prefix ends in an underscore, so "e" does not pick up the regions of "e2". The pool id is
  // parsed as a number and printed again: "02" searches under 2_2_, unlike the pool action, which
  // keeps leading zeros.
  for (const Case& c : std::vector<Case>{
           {"1 e", "/tarn/qz/regions/1_1_e_", R"({"count":"2","region_sns":[7,9]})"},
           {"1 lease", "/tarn/qz/regions/1_1_lease_", R"({"count":"1","region_sns":[5]})"},
           {"02 e", "/tarn/qz/regions/2_2_e_", R"({"count":"1","region_sns":[13]})"},
       }) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(Run("--scan=" + c.value), 0);
    EXPECT_EQ(result_, "Init scan success!");
    const std::string entity = c.value.substr(c.value.find(' ') + 1);
    EXPECT_EQ(out_.str(),
              "key: scan, value:" + c.value + "\nReceived ScanRegionSns request , entity_id:" + entity +
                  ", entity_key:" + c.prefix + "\n" + gap + rule + "\n" + c.json + "\n" + rule + "\n" + gap);
  }
}

TEST_F(LocalCliTest, ScanFailures) {
  fake_->Set("/tarn/qz/regions/1_1_e_1", RegionRecord(7, 1));
  struct Case {
    std::string value;
    std::string result;
  };
  // An entity without regions is an error and not an empty list. The value must be exactly two
  // words, the first of them a number.
  for (const Case& c : std::vector<Case>{{"1 x", "Scan regions failed: entity not exist!!!"},
                                         {"1", "Scan regions failed: ScanRegions input para error"},
                                         {"1 e 2", "Scan regions failed: ScanRegions input para error"},
                                         {"p e", "Scan regions failed: input pool id invalid"}}) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(Run("--scan=" + c.value), -1);
    EXPECT_EQ(result_, c.result);
  }
  // A failed read has its own message, so it is not mistaken for an entity that does not exist.
  fake_->FailNext(OpKind::kGet, 1, coord::Error(14, "unavailable"));
  EXPECT_EQ(Run("--scan=1 e"), -1);
  EXPECT_EQ(result_, "Scan regions failed: coordinator error, please retry!!!");
}

TEST_F(LocalCliTest, MoveToSpacesWritesTheDefaultSpace) {
  SeedOlderCluster();
  // Slot 0 stands for "no slot yet". With slots 1..4096 the expected slot is the serial number
  // modulo 4096, plus 1: 1000 gives 1001, 4096 wraps round to 1, and 4097 gives 2. The region with
  // slot 5 already has one and must stay as it is.
  fake_->Set("/tarn/qz/regions/1_1_e_1", RegionRecord(1000, 0));
  fake_->Set("/tarn/qz/regions/1_1_e_2", RegionRecord(4096, 0));
  fake_->Set("/tarn/qz/regions/1_1_e_3", RegionRecord(1000, 5));
  fake_->Set("/tarn/qz/regions/1_1_release_1", RegionRecord(4097, 0));
  fake_->Set("/tarn/qz/regions/1_1_e_lease", "lease record");
  ASSERT_EQ(Run("--update=space"), 0) << result_ << "\n" << out_.str();
  EXPECT_EQ(result_, "Init update success!");

  std::vector<SpaceConfig> configs;
  // The result is read back through MasterDB, which shows that the written configuration and view
  // can be decoded again, not merely that some bytes exist.
  MasterDB db(fake_);
  ASSERT_TRUE(db.ReadSpaceConfigs(&configs).Ok());
  // ASSERT, because configs[0] below would read past the end of an empty vector.
  ASSERT_EQ(configs.size(), 1u);
  const SpaceConfig& config = configs[0];
  EXPECT_EQ(config.space_id, 1u);
  EXPECT_EQ(config.space_name, "default");
  EXPECT_EQ(config.version, 1);
  EXPECT_EQ(config.create_time, 0);
  EXPECT_EQ(config.cpu_arch.text, "x86_64");
  EXPECT_EQ(config.meta_fs, "DBFS");
  // The older cluster was seeded without pool keys, so the pool ids checked here come from the run
  // itself.
  EXPECT_EQ(config.meta_pool_id, 1);
  EXPECT_EQ(config.data_pools, std::vector<int32_t>{1});
  EXPECT_EQ(config.topo_limit, 3);
  EXPECT_EQ(config.ss_worker_slot, 24);
  EXPECT_EQ(config.ss_slot_limit, 48);

  std::map<uint32_t, SlotViewData> views;
  ASSERT_TRUE(db.ReadSpaceSlotViews(&views).Ok());
  // Checked before views[1] is used: operator[] would silently add an empty entry for a missing
  // space.
  ASSERT_EQ(views.count(1), 1u);
  EXPECT_EQ(views[1].version, 7);
  ASSERT_EQ(views[1].servers.size(), 2u);
  // The stored order of the older view is kept.
  EXPECT_EQ(views[1].servers[0].server.addr.as_str(), "10.0.0.2:9050");
  EXPECT_EQ(views[1].servers[0].slots.size(), 2048u);
  EXPECT_EQ(*views[1].servers[0].slots.begin(), 2049);
  EXPECT_EQ(views[1].servers[1].server.addr.as_str(), "10.0.0.1:9050");
  EXPECT_EQ(cli_->slot_num(), 4096);

  // Taken over from the slot count stored under kAllSlotNum.
  EXPECT_EQ(fake_->Value(keys::kMaxSlot), "4096");
  EXPECT_EQ(fake_->Value("/tarn/qz/space/gcs/1/10.0.1.1:9070"), "normal");
  EXPECT_EQ(fake_->Value("/tarn/qz/space/gcs/1/10.0.1.2:9070"), "fault");
  EXPECT_EQ(fake_->Value("/tarn/qz/view/gcservers/space/1"), std::string("gc\0view", 7));

  EXPECT_EQ(ParseRegion(fake_->Value("/tarn/qz/regions/1_1_e_1")).slot_sn(), 1001);
  EXPECT_EQ(ParseRegion(fake_->Value("/tarn/qz/regions/1_1_e_2")).slot_sn(), 1);
  // The whole value is compared, so this region was not rewritten at all.
  EXPECT_EQ(fake_->Value("/tarn/qz/regions/1_1_e_3"), RegionRecord(1000, 5));
  // An entity whose name holds "lease" is a region like any other.
  EXPECT_EQ(ParseRegion(fake_->Value("/tarn/qz/regions/1_1_release_1")).slot_sn(), 2);
  EXPECT_EQ(fake_->Value("/tarn/qz/regions/1_1_e_lease"), "lease record");
  // One pause of 20 ms for each of the three regions that got a slot. The region with slot 5 and
  // the lease key add none.
  EXPECT_EQ(pauses_, std::vector<std::chrono::milliseconds>(3, std::chrono::milliseconds(20)));
  EXPECT_NE(out_.str().find("Transfer meta data for space feature success.\n"), std::string::npos);

  // Once is enough.
  const Store after = Dump();
  EXPECT_EQ(Run("--update=space"), -1);
  EXPECT_EQ(result_, "Prepare Update for space failed: current cluster already is space feature.");
  EXPECT_EQ(Dump(), after);
}

TEST_F(LocalCliTest, MoveToSpacesIsRefusedBeforeAnyWrite) {
  struct Case {
    std::string name;
    std::function<void(FakeCoordinator*)> setup;
    std::string result;
    std::string printed;
    // Most refusals return -1, so only the configuration that does not parse has to name a code of
    // its own.
    int code = -1;
  };
  const std::string prefix = "Prepare Update for space failed: ";
  for (const Case& c : std::vector<Case>{
           {"space exists",
            [](FakeCoordinator* f) {
              slotmasterpb::SpaceConfig stored;
              stored.set_space_id(4);
              stored.set_space_name("four");
              f->Set("/tarn/qz/space/config/4", stored.SerializeAsString());
            },
            prefix + "current cluster already is space feature.",
            "current cluster already is space feature, no need execute this\n"},
           {"fault servers",
            [](FakeCoordinator* f) {
              f->Set("/tarn/qz/register/ks/10.0.0.1:9050", "fault@2024-01-01T00:00:00");
              f->Set("/tarn/qz/register/ks/10.0.0.3:9050", "in");
            },
            prefix + "current cluster has fault slotserver(s), please fix it!",
            "current cluster has fault slotserver(s):10.0.0.1:9050, 10.0.0.3:9050, , please fix it!\n"},
           {"no slot server",
            [](FakeCoordinator* f) {
              // Deletes by prefix, so both seeded slot servers go.
              f->kv()->Delete(ToBytes(keys::kRegisterSlotServer), {coord::OpOption::WithPrefix()}).Get();
            },
            prefix + "No slotserver record in coordinator",
            "No slotserver record in coordinator, please check coordinator\n"},
           {"unparsable space config", [](FakeCoordinator* f) { f->Set("/tarn/qz/space/config/1", "\xff"); },
            prefix + "stored space configuration does not parse: /tarn/qz/space/config/1",
            "ReadSpaceConfigs failed:", -13203},
           {"type", nullptr, prefix + "can not support this type, now only for space feature.", ""},
       }) {
    SCOPED_TRACE(c.name);
    SetUp();
    SeedOlderCluster();
    if (c.setup) c.setup(fake_.get());
    // Taken after the case's setup, so that what the setup changed is not mistaken for something
    // the run wrote.
    const Store before = Dump();
    // An empty setup doubles as the mark of the case with the unknown type "spaces".
    EXPECT_EQ(Run(c.setup ? "--update=space" : "--update=spaces"), c.code);
    EXPECT_EQ(result_, c.result);
    // An empty `printed` is found in any output, so cases without a fixed line pass here.
    EXPECT_NE(out_.str().find(c.printed), std::string::npos) << out_.str();
    EXPECT_EQ(Dump(), before);
    // A run that gets as far as writing and then fails asks for a pause of one second, so an empty
    // list also shows that no undo was started.
    EXPECT_TRUE(pauses_.empty());
  }
}

TEST_F(LocalCliTest, MoveToSpacesUndoesWhatItWroteWhenAStepFails) {
  const coord::Error unavailable(14, "unavailable");
  struct Case {
    std::string name;
    std::function<void(FakeCoordinator*)> setup;
    int code;
    std::string message;
    std::string printed;
  };
  // Get() waits for the delete to finish, so the key is gone before the snapshot is taken.
  const auto del = [](FakeCoordinator* f, const std::string& key) {
    f->kv()->Delete(ToBytes(key), {}).Get();
  };
  for (
      const Case& c : std::vector<Case>{
          {"config write fails",
           [&](FakeCoordinator* f) { f->FailKey(OpKind::kPut, "/tarn/qz/space/config/1", unavailable); }, -14,
           "unavailable", "WriteSpaceConfig failed:{code: -14, message: \"unavailable\"}\n"},
          {"no older view", [&](FakeCoordinator* f) { del(f, keys::kSlotSlotServerView); }, -1,
           "key /tarn/qz/view/slot_slotserver not exist",
           "Key /tarn/qz/view/slot_slotserver not exist! Maybe some delete view in coordinator!\n"},
          {"older view read fails",
           [&](FakeCoordinator* f) { f->FailKey(OpKind::kGet, keys::kSlotSlotServerView, unavailable); }, -1,
           "read /tarn/qz/view/slot_slotserver: unavailable",
           "Get entire view info from coordinator failed, Error: code=14, msg=unavailable\n"},
          {"older view does not parse", [](FakeCoordinator* f) { f->Set(keys::kSlotSlotServerView, "\xff"); },
           -1, "key /tarn/qz/view/slot_slotserver does not parse as a slot view", ""},
          {"space view write fails",
           [&](FakeCoordinator* f) {
             // The failure armed for this key hits each later put to it. If the stale view were
             // still stored, the undo would have to put it back and would fail too; with the key
             // absent there is nothing to put back. The max slot case below does the same.
             del(f, "/tarn/qz/space/view/1");
             f->FailKey(OpKind::kPut, "/tarn/qz/space/view/1", unavailable);
           },
           -14, "unavailable", "WriteSpaceSlotView failed:"},
          {"no slot count", [&](FakeCoordinator* f) { del(f, keys::kAllSlotNum); }, -1,
           "key /tarn/qz/all_slot_num holds no slot count above 0: ''", "Current cluster max slot_sn:\n"},
          {"slot count not a number", [](FakeCoordinator* f) { f->Set(keys::kAllSlotNum, "many"); }, -1,
           "key /tarn/qz/all_slot_num holds no slot count above 0: 'many'", ""},
          {"slot count 0", [](FakeCoordinator* f) { f->Set(keys::kAllSlotNum, "0"); }, -1,
           "key /tarn/qz/all_slot_num holds no slot count above 0: '0'", ""},
          {"slot count read fails",
           [&](FakeCoordinator* f) { f->FailKey(OpKind::kGet, keys::kAllSlotNum, unavailable); }, -14,
           "unavailable", "Get cluseter max slot_sn failed:"},
          {"max slot write fails",
           [&](FakeCoordinator* f) {
             del(f, keys::kMaxSlot);
             f->FailKey(OpKind::kPut, keys::kMaxSlot, unavailable);
           },
           -14, "unavailable", ""},
          {"GC server write fails",
           [&](FakeCoordinator* f) {
             f->FailKey(OpKind::kPut, "/tarn/qz/space/gcs/1/10.0.1.2:9070", unavailable);
           },
           -14, "write space:1 gcserver '10.0.1.2:9070' status: 'fault' to DB failed.",
           "write space:1 gcserver '10.0.1.2:9070' status: 'fault' to DB failed.\n"},
          {"GC servers read fails",
           [&](FakeCoordinator* f) { f->FailKey(OpKind::kGet, keys::kRegisterGcServer, unavailable); }, -14,
           "unavailable", "Get gcservers failed, error code=14, msg=unavailable\n"},
          {"GC view write fails",
           [&](FakeCoordinator* f) {
             f->FailKey(OpKind::kPut, "/tarn/qz/view/gcservers/space/1", unavailable);
           },
           -14, "unavailable", "TransferGcRegionsViewToSpace failed:"},
          {"region without slot and no slot in the older view",
           [](FakeCoordinator* f) {
             // The server is listed but holds no slots, so there is none to give to the region
             // seeded on the next line.
             f->Set(keys::kSlotSlotServerView, OlderView(7, {{"10.0.0.1:9050", {}}}));
             f->Set("/tarn/qz/regions/1_1_e_1", RegionRecord(1000, 0));
           },
           -1,
           "region record /tarn/qz/regions/1_1_e_1 has no slot and the view at /tarn/qz/view/slot_slotserver "
           "holds no slot",
           ""},
          {"region record does not parse",
           [](FakeCoordinator* f) {
             // This first record is valid and has no slot, yet it must stay unchanged: the store
             // is compared as a whole below, so a broken record later in the list has to be found
             // before any region is rewritten.
             f->Set("/tarn/qz/regions/1_1_e_1", RegionRecord(1000, 0));
             f->Set("/tarn/qz/regions/1_1_e_2", "\xff\xff");
           },
           -1, "region record /tarn/qz/regions/1_1_e_2 does not parse",
           "parse ret:0, key:/tarn/qz/regions/1_1_e_2\n"},
          {"regions read fails",
           [&](FakeCoordinator* f) { f->FailKey(OpKind::kGet, keys::kRegions, unavailable); }, -1,
           "read /tarn/qz/regions/: unavailable", ""},
      }) {
    SCOPED_TRACE(c.name);
    SetUp();
    SeedOlderCluster();
    // Keys the run replaces or must leave alone.
    fake_->Set(keys::kMaxSlot, "77");
    fake_->Set("/tarn/qz/space/view/1", "stale view");
    fake_->Set("/tarn/qz/space/view/9", "unrelated");
    c.setup(fake_.get());
    const Store before = Dump();
    EXPECT_EQ(Run("--update=space"), c.code);
    EXPECT_EQ(result_, "Prepare Update for space failed: " + c.message);
    EXPECT_NE(out_.str().find(c.printed), std::string::npos) << out_.str();
    EXPECT_NE(out_.str().find("Handle update for space error success...\n"), std::string::npos) << out_.str();
    // Undoing means restoring, not just deleting: "77" and "stale view" must be back, keys that
    // were absent must be gone, and the view of space 9 must still be there.
    EXPECT_EQ(Dump(), before);
    // The one-second pause stands alone. There is no 20 ms pause beside it, so none of these runs
    // got as far as rewriting a region.
    EXPECT_EQ(pauses_, std::vector<std::chrono::milliseconds>{std::chrono::seconds(1)});
  }
}

// The undo covers the space keys but not region records: a region that got its slot before the
// failure keeps it.
TEST_F(LocalCliTest, RegionsRewrittenBeforeAFailedWriteKeepTheirSlot) {
  SeedOlderCluster();
  const std::string first = "/tarn/qz/regions/1_1_e_1";
  const std::string second = "/tarn/qz/regions/1_1_e_2";
  fake_->Set(first, RegionRecord(1000, 0));
  fake_->Set(second, RegionRecord(2000, 0));
  const Store before = Dump();
  fake_->FailKey(OpKind::kPut, second, coord::Error(14, "unavailable"));
  EXPECT_EQ(Run("--update=space"), -14);
  EXPECT_NE(out_.str().find("put:" + second + " failed.\n"), std::string::npos) << out_.str();
  Store expected = before;
  // The first region's new bytes are taken from the store itself, so the comparison covers all the
  // other keys; its slot is checked separately below.
  expected[first] = Dump()[first];
  EXPECT_EQ(Dump(), expected);
  EXPECT_EQ(ParseRegion(fake_->Value(first)).slot_sn(), 1001);

  // The next run rewrites only the region that still has no slot.
  fake_->FailKey(OpKind::kPut, second, coord::Error());
  // The run is accepted again only because the undo removed the space configuration; a stored one
  // would have it refused.
  ASSERT_EQ(Run("--update=space"), 0) << out_.str();
  const std::string printed = out_.str();
  // The comma ends the number, so a longer number starting with the same digits would not match.
  EXPECT_EQ(printed.find("get region_sn:1000,"), std::string::npos) << printed;
  EXPECT_NE(printed.find("get region_sn:2000,"), std::string::npos) << printed;
  EXPECT_EQ(ParseRegion(fake_->Value(second)).slot_sn(), 2001);
}

TEST_F(LocalCliTest, AFailedUndoIsReportedAndTheRestIsUndone) {
  SeedOlderCluster();
  fake_->Set(keys::kMaxSlot, "77");
  fake_->Set(keys::kAllSlotNum, "4096");
  // Fails a late step, so the configuration, the space view, the max slot and the GC servers are
  // already written and have to be undone.
  fake_->FailKey(OpKind::kPut, "/tarn/qz/view/gcservers/space/1", coord::Error(14, "unavailable"));
  fake_->FailKey(OpKind::kDelete, "/tarn/qz/space/config/1", coord::Error(14, "unavailable"));
  Store expected = Dump();
  EXPECT_EQ(Run("--update=space"), -14);
  // The result still names the step that failed. The trouble during the undo appears only in the
  // printed text.
  EXPECT_EQ(result_, "Prepare Update for space failed: unavailable");
  EXPECT_NE(out_.str().find("Roll back /tarn/qz/space/config/1 failed, Error: code=-14, msg=unavailable\n"),
            std::string::npos)
      << out_.str();
  EXPECT_EQ(out_.str().find("Handle update for space error success..."), std::string::npos);
  // The configuration that could not be deleted is the one leftover allowed. All other keys must
  // be back, with the max slot at "77" again.
  expected["/tarn/qz/space/config/1"] = *fake_->Value("/tarn/qz/space/config/1");
  EXPECT_EQ(Dump(), expected);
}

TEST_F(LocalCliTest, MoveToSpacesWithoutGcServersOrRegions) {
  SeedOlderCluster();
  // Without GC servers and their view the move still succeeds, whereas a missing slot view makes
  // it fail.
  for (const std::string key :
       {"/tarn/qz/register/gcs/10.0.1.1:9070", "/tarn/qz/register/gcs/10.0.1.2:9070", keys::kGcServersView}) {
    fake_->kv()->Delete(ToBytes(key), {}).Get();
  }
  ASSERT_EQ(Run("--update=space"), 0) << result_;
  EXPECT_NE(
      out_.str().find("Key /tarn/qz/view/gcservers not exist! Maybe some delete view in coordinator!\n"),
      std::string::npos);
  EXPECT_NE(out_.str().find("no region need transfer...\n"), std::string::npos);
  for (const std::string& key : fake_->Keys()) {
    // rfind with position 0 looks only at the start of the key, so npos means that the key does
    // not begin with this prefix.
    EXPECT_EQ(key.rfind("/tarn/qz/space/gcs/", 0), std::string::npos) << key;
    EXPECT_NE(key, "/tarn/qz/view/gcservers/space/1");
  }
  EXPECT_EQ(fake_->Value(keys::kMaxSlot), "4096");
}

TEST_F(LocalCliTest, ExceptionsWhileWaitingBecomeFailures) {
  SeedOlderCluster();
  const Store before = Dump();
  // The first read, of the space configurations.
  fake_->BreakNext(OpKind::kGet, 1);
  EXPECT_EQ(Run("--update=space"), -1);
  EXPECT_EQ(result_, "Prepare Update for space failed: Broken promise");
  // Scanning, like updating a region below, reports a broken wait with the same message as an
  // ordinary read error.
  fake_->BreakNext(OpKind::kGet, 1);
  EXPECT_EQ(Run("--scan=1 e"), -1);
  EXPECT_EQ(result_, "Scan regions failed: coordinator error, please retry!!!");
  fake_->BreakNext(OpKind::kGet, 1);
  EXPECT_EQ(Run("--update_region=1 r1 5"), -1);
  EXPECT_EQ(result_, "UpdateRegion version failed: GetRegionInfoFromEtcd failed ");
  EXPECT_EQ(Dump(), before);
}

}  // namespace
}  // namespace initcli
}  // namespace qz
}  // namespace kv
}  // namespace tarn
}  // namespace quarn
