// The key-value layer status record's JSON and text forms, and the gathering over the in-memory
// coordinator: the masters' list from the configuration file, the index servers' state words, the view
// applied to registered servers only, slot states, and every failure the gathering reports.
#include "kv/tessaron/kvlayer_status_service.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <functional>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "common/configs.h"
#include "kv/tessaron/coordinator_keys.h"
#include "kv/tessaron/proto/master_reply.h"
#include "kv/tessaron/tessaron_conf.h"
#include "kv/tessaron/testing/fake_coordinator_testutil.h"
#include "slotmasterrpc.pb.h"

namespace quarn {
namespace tarn {
namespace kv {
namespace qz {
namespace {

namespace coord = common::coordinator;
using testutil::FakeCoordinator;
using Kind = FakeCoordinator::OpKind;

// Two groups of tests share this setup. The first fills records by hand and compares their JSON
// and text as whole strings, so order, padding and empty values all count. The second uses a
// fixture that writes a real configuration file, loads it into the process-wide MasterConfig and
// gives the service an in-memory FakeCoordinator. Those tests store keys or arm failures, make one
// gathering call and compare the record or the error. Because MasterConfig outlives a test, the
// fixture puts it back at the end.
KVLayerStatusInfo SampleRecord() {
  KVLayerStatusInfo record;
  // Both masters start as "backup", so a later SetLeader shows up as a change in one entry and not
  // in the other.
  record.tessarons_ = {{"10.0.0.1:9001", "backup", "normal"}, {"10.0.0.2:9001", "backup", "fault"}};
  record.index_view_version_ = 7;
  // The slots stand out of numeric order on purpose: the JSON form has to keep 5, 2, 9, while the
  // text form has to sort them. The second server, without slots, covers the count of 0 and the
  // empty list.
  record.indexservers_ = {{"10.0.0.5:9070", "normal", {{5, "ready"}, {2, "down"}, {9, "ready"}}},
                          {"10.0.0.6:9070", "out", {}}};
  record.all_ks_register_to_leader_ = "Not ok";
  return record;
}

std::string Text(const KVLayerStatusInfo& record) {
  std::ostringstream out;
  record.DumpToStream(out);
  return out.str();
}

TEST(KVLayerStatusInfoTest, JsonKeepsMemberOrderAndWritesSlotNumbersAsStrings) {
  KVLayerStatusInfo record = SampleRecord();
  record.SetLeader("10.0.0.1:9001");
  boost::json::object object;
  record.DumpToJson(&object);
  // Comparing the serialised text, rather than looking members up, also pins the order in which
  // DumpToJson adds them, because a boost::json object is written in insertion order.
  EXPECT_EQ(boost::json::serialize(object),
            R"({"tessarons":[{"address":"10.0.0.1:9001","role":"leader","status":"normal"},)"
            R"({"address":"10.0.0.2:9001","role":"backup","status":"fault"}],)"
            R"("indexservers":[{"address":"10.0.0.5:9070","status":"normal","slot_num":3,"slots":)"
            R"([{"slot":"5","status":"ready"},{"slot":"2","status":"down"},{"slot":"9","status":"ready"}]},)"
            R"({"address":"10.0.0.6:9070","status":"out","slot_num":0,"slots":[]}],)"
            R"("index_view_version":7,"all_ks_register_to_leader":"Not ok"})");

  // A member already present keeps its place.
  boost::json::object existing;
  existing["status"] = "first";
  // The old value is a string where the record writes an array, so the expected text proves both
  // that the value is replaced, type included, and that the member stays second, behind the
  // foreign "status".
  existing["tessarons"] = "old";
  // An empty record still has to write its four members, as empty arrays, 0 and an empty string,
  // so a reader of the JSON finds them even when nothing was gathered.
  KVLayerStatusInfo().DumpToJson(&existing);
  EXPECT_EQ(boost::json::serialize(existing),
            R"({"status":"first","tessarons":[],"indexservers":[],"index_view_version":0,)"
            R"("all_ks_register_to_leader":""})");
}

TEST(KVLayerStatusInfoTest, TextGroupsSlotsByStateInAscendingOrder) {
  // Role and state words are padded to ten columns, which is why even the blanks at the line ends
  // belong to the expected text. Slots 5, 2, 9 come out as the group "down" {2} before "ready" {5,
  // 9}: groups sort by state name, numbers within a group by value.
  EXPECT_EQ(Text(SampleRecord()),
            "\n tessaron list:\n"
            "    10.0.0.1:9001 backup     normal    \n"
            "    10.0.0.2:9001 backup     fault     \n"
            "\n index server list, view version: 7\n"
            "    10.0.0.5:9070 normal          3 slots:\n"
            "     down        1 slots: {2}\n"
            "     ready       2 slots: {5, 9}\n"
            "    10.0.0.6:9070 out             0 slots:\n"
            "\n all ks register to leader: Not ok\n");
  EXPECT_EQ(Text(KVLayerStatusInfo()),
            "\n tessaron list:\n\n index server list, view version: 0\n\n all ks register to leader: \n");
}

TEST(KVLayerStatusInfoTest, SetLeaderMarksTheFirstExactMatchOnly) {
  KVLayerStatusInfo record;
  record.tessarons_ = {{"a:1", "backup", "normal"}, {"a:1", "backup", "normal"}};
  // Differs from the entries in letter case alone. No entry matches, and the call then has to
  // leave the roles as they were.
  record.SetLeader("A:1");
  EXPECT_EQ(record.tessarons_[0].role_, "backup");
  record.SetLeader("a:1");
  EXPECT_EQ(record.tessarons_[0].role_, "leader");
  EXPECT_EQ(record.tessarons_[1].role_, "backup");
}

// GoogleTest builds a new fixture object for each test, so the coordinator starts empty and the
// service starts without a client. The configuration is the one piece of state that tests could
// hand on to each other.
class KVLayerStatusServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id in the name keeps test processes that run at the same time from overwriting
    // or removing each other's file.
    path_ = ::testing::TempDir() + "kvlayer_status_" + std::to_string(::getpid()) + ".conf";
    // Mixes both separators and leaves an empty item between two commas, so the list splits into
    // four items, the second of them empty. The file has to be there before Init reads it.
    WriteMasters("10.0.0.1:9001,,10.0.0.2:9001;10.0.0.3:9001");
    common::SetProcessConfigPath(path_);
    ASSERT_TRUE(MasterConfig::GetInstance()->Init("tessaron", &path_).Ok());
    service_.set_client(fake_);
  }
  void TearDown() override {
    common::SetProcessConfigPath("");
    std::remove(path_.c_str());
    const std::string none;
    MasterConfig::GetInstance()->Init("tessaron", &none);  // the defaults again (that path may be absent)
  }

  void WriteMasters(const std::string& list) {
    // Opening for output truncates, so the file afterwards holds this list and no other key. The
    // stream's destructor flushes and closes it before the caller goes on to a status call.
    std::ofstream file(path_);
    file << "[tessaron]\nqz_addr_list = " << list << "\n";
  }
  void Set(const std::string& key, const std::string& value) {
    std::string err;
    EXPECT_TRUE(MasterConfig::GetInstance()->ConfigSetValue(key, value, &err)) << err;
  }

  // The stored index-server view: each entry's server and slots.
  void StoreView(int64_t version, const std::vector<std::pair<std::string, std::vector<int>>>& servers) {
    slotmasterpb::SlotSlotServerViewPb view;
    view.set_view_version(version);
    for (const auto& server : servers) {
      slotmasterpb::SlotServerSlotsPb* entry = view.add_slotservers_slots();
      proto::HostFromText(server.first, entry->mutable_host());
      // A repeated field keeps insertion order, so the order given by the test is the view order
      // that the record has to show later.
      for (int slot : server.second) entry->add_slot_sn(slot);
    }
    fake_->Set(keys::kIndexServerView, view.SerializeAsString());
  }

  std::string path_;
  std::shared_ptr<FakeCoordinator> fake_ = std::make_shared<FakeCoordinator>();
  KVLayerStatusService service_;
};

TEST_F(KVLayerStatusServiceTest, MastersComeFromTheFileAndLiveStatusKeys) {
  // The address is the value of the key; the suffixes "1" and "2" merely keep the two keys apart
  // under the prefix.
  fake_->Set(std::string(keys::kLeaderStatus) + "1", "10.0.0.2:9001");
  // This address is missing from the configured list. A live master that is not configured must
  // not be appended, so the result still has four entries.
  fake_->Set(std::string(keys::kLeaderStatus) + "2", "10.0.0.9:9001");
  KVLayerStatusInfo record;
  ASSERT_TRUE(service_.GetTessaronsStatus(&record).Ok());
  std::vector<std::string> seen;
  for (const TessaronInfo& master : record.tessarons_) {
    seen.push_back(master.address_ + "|" + master.role_ + "|" + master.status_);
  }
  // The empty item is kept as a master with an empty address, and it is "fault" since no status
  // key holds that value. The roles all stay "backup" because this call does not pick a leader;
  // SetLeader does that separately.
  EXPECT_EQ(seen, (std::vector<std::string>{"10.0.0.1:9001|backup|fault", "|backup|fault",
                                            "10.0.0.2:9001|backup|normal", "10.0.0.3:9001|backup|fault"}));
}

// Each status call reads the file again into the running configuration: a key the file holds takes
// its value there (a "config set" of it is undone), a key it does not hold keeps its running value.
TEST_F(KVLayerStatusServiceTest, StatusReadsTheFileAgainIntoTheRunningConfiguration) {
  MasterConfig* config = MasterConfig::GetInstance();
  Set("qz_addr_list", "10.0.0.7:9001");
  Set("qz_keepalive_ttl_ms", "5000");
  WriteMasters("10.0.0.8:9001");
  fake_->Set(std::string(keys::kLeaderStatus) + "1", "10.0.0.8:9001");
  KVLayerStatusInfo record;
  ASSERT_TRUE(service_.GetTessaronsStatus(&record).Ok());
  ASSERT_EQ(record.tessarons_.size(), 1u);
  EXPECT_EQ(record.tessarons_[0].address_, "10.0.0.8:9001");
  EXPECT_EQ(record.tessarons_[0].status_, "normal");
  // The re-reading has a lasting effect: after the call the running configuration itself holds the
  // file's list, not just the record.
  EXPECT_EQ(config->Setting(&common::Configs::qz_addr_list), "10.0.0.8:9001");
  EXPECT_EQ(config->Setting(&common::Configs::qz_keepalive_ttl_ms), 5000);
}

TEST_F(KVLayerStatusServiceTest, UnreadableFileFallsBackToTheRunningConfiguration) {
  Set("qz_addr_list", "10.0.0.7:9001");
  std::remove(path_.c_str());
  fake_->Set(std::string(keys::kLeaderStatus) + "1", "10.0.0.7:9001");
  KVLayerStatusInfo record;
  // The missing file is not an error of the call. It answers from the list set above, so a status
  // request still works without the file.
  ASSERT_TRUE(service_.GetTessaronsStatus(&record).Ok());
  ASSERT_EQ(record.tessarons_.size(), 1u);
  EXPECT_EQ(record.tessarons_[0].address_, "10.0.0.7:9001");
  EXPECT_EQ(record.tessarons_[0].status_, "normal");
}

TEST_F(KVLayerStatusServiceTest, MasterFailures) {
  KVLayerStatusInfo none;
  common::Error err = service_.GetTessaronsStatus(&none);
  EXPECT_EQ(err.Code(), -1);
  EXPECT_STREQ(err.Message(), "all tessaron fault.");
  // The masters are appended before the missing status keys are reported, so a caller that gets
  // this error can still show all four entries.
  EXPECT_EQ(none.tessarons_.size(), 4u);

  fake_->FailNext(Kind::kGet, 1, coord::Error(14, "unavailable"));
  KVLayerStatusInfo unreadable;
  err = service_.GetTessaronsStatus(&unreadable);
  // A coordinator error comes back with its code negated, 14 as -14, and with its message
  // unchanged.
  EXPECT_EQ(err.Code(), -14);
  EXPECT_STREQ(err.Message(), "unavailable");

  // Unlike FailNext above, this makes the read end in an exception. The service has to catch it
  // and answer -1 with its own fixed text.
  fake_->BreakNext(Kind::kGet, 1);
  KVLayerStatusInfo broken;
  err = service_.GetTessaronsStatus(&broken);
  EXPECT_EQ(err.Code(), -1);
  EXPECT_STREQ(err.Message(), "get all tessaron status exception");
}

TEST_F(KVLayerStatusServiceTest, IndexServersWithStateWordsViewAndSlotStates) {
  // "was fault@x" has to read as "fault", so the word is looked for inside the value. "NORMAL" has
  // to read as "out", so letter case counts and an unknown word falls back to "out".
  const std::vector<std::pair<std::string, std::string>> registrations = {
      {"10.0.0.1:9070", "in"},     {"10.0.0.2:9070", "was fault@x"}, {"10.0.0.3:9070", "normal"},
      {"10.0.0.4:9070", "expand"}, {"10.0.0.5:9070", "shrink"},      {"10.0.0.6:9070", "NORMAL"},
      {"10.0.0.7:9070", "out"}};
  for (const auto& entry : registrations) fake_->Set(keys::kRegisterIndexServer + entry.first, entry.second);
  // 10.0.0.9 is in the view but not registered; 10.0.0.2 is registered but not in the view.
  StoreView(12, {{"10.0.0.1:9070", {5, 2, 9}}, {"10.0.0.9:9070", {4}}, {"10.0.0.3:9070", {7}}});
  fake_->Set(std::string(keys::kSlotStates) + "5", "ready");
  fake_->Set(std::string(keys::kSlotStates) + "2", "down");
  fake_->Set(std::string(keys::kSlotStates) + "7", "up");
  fake_->Set(std::string(keys::kSlotStates) + "4", "ready");  // nobody registered serves it

  KVLayerStatusInfo record;
  ASSERT_TRUE(service_.GetIndexServersStatus(&record).Ok());
  EXPECT_EQ(record.index_view_version_, 12);
  std::vector<std::string> seen;
  for (const SlotServerInfo& server : record.indexservers_) {
    std::string text = server.address_ + "|" + server.status_ + "|";
    for (const SlotInfo& slot : server.slots_) text += std::to_string(slot.slot_) + "=" + slot.status_ + ",";
    seen.push_back(text);
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"10.0.0.1:9070|in|5=ready,2=down,9=down,", "10.0.0.2:9070|fault|",
                                            "10.0.0.3:9070|normal|7=up,", "10.0.0.4:9070|expand|",
                                            "10.0.0.5:9070|shrink|", "10.0.0.6:9070|out|", "10.0.0.7:9070|out|"}));
}

TEST_F(KVLayerStatusServiceTest, IndexServerFailures) {
  struct Case {
    const char* name;
    std::function<void(FakeCoordinator*)> arrange;
    int code;
    std::string message;
  };
  const std::string registration = std::string(keys::kRegisterIndexServer) + "10.0.0.1:9070";
  const std::vector<Case> cases = {
      {"registrations unreadable",
       [](FakeCoordinator* fake) { fake->FailNext(Kind::kGet, 1, coord::Error(14, "down")); }, -14, "down"},
      {"no view", [](FakeCoordinator*) {}, -1, "no indexserver-slots view exist"},
      {"view unreadable",
       [](FakeCoordinator* fake) {
         // The failure is tied to the view's key, so the earlier read of the registrations
         // succeeds and the call gets as far as the view.
         fake->FailKey(Kind::kGet, keys::kIndexServerView, coord::Error(14, "view down"));
         fake->Set(keys::kIndexServerView, "x");
       },
       -14, "view down"},
      {"slot state key without a number",
       [this](FakeCoordinator* fake) {
         // A valid view for the registered server is needed first; without it the call would end
         // with the missing-view error before it reached the slot states.
         StoreView(1, {{"10.0.0.1:9070", {1}}});
         fake->Set(std::string(keys::kSlotStates) + "x1", "ready");
       },
       -1, "get all indexservers status exception"},
      {"exception", [](FakeCoordinator* fake) { fake->BreakNext(Kind::kGet, 1); }, -1,
       "get all indexservers status exception"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new coordinator per case keeps stored keys and armed failures from reaching the next case.
    // The service holds its own pointer to the client, so it has to be given the new one as well.
    fake_ = std::make_shared<FakeCoordinator>();
    service_.set_client(fake_);
    // Without a registered server the call returns success before it needs the view, and the view
    // and slot-state cases would test nothing.
    fake_->Set(registration, "normal");
    c.arrange(fake_.get());
    KVLayerStatusInfo record;
    const common::Error err = service_.GetIndexServersStatus(&record);
    EXPECT_EQ(err.Code(), c.code);
    EXPECT_EQ(err.Message(), c.message);
  }
}

// A stored view that does not parse is shown as far as it parsed.
TEST_F(KVLayerStatusServiceTest, AViewThatDoesNotParseIsShownAsFarAsItParsed) {
  fake_->Set(std::string(keys::kRegisterIndexServer) + "10.0.0.1:9070", "normal");
  StoreView(7, {{"10.0.0.1:9070", {5}}});
  // The extra bytes follow a complete message, so parsing fails after version 7 and the entry with
  // slot 5 have been read. Those values still have to reach the record, and the slot state is
  // still looked up.
  fake_->Set(keys::kIndexServerView, *fake_->Value(keys::kIndexServerView) + "\xff\xff\xff");
  fake_->Set(std::string(keys::kSlotStates) + "5", "ready");
  KVLayerStatusInfo record;
  ASSERT_TRUE(service_.GetIndexServersStatus(&record).Ok());
  EXPECT_EQ(record.index_view_version_, 7);
  ASSERT_EQ(record.indexservers_.size(), 1u);
  ASSERT_EQ(record.indexservers_[0].slots_.size(), 1u);
  EXPECT_EQ(record.indexservers_[0].slots_[0].slot_, 5);
  EXPECT_EQ(record.indexservers_[0].slots_[0].status_, "ready");
}

TEST_F(KVLayerStatusServiceTest, NoRegistrationIsSuccessWithoutIndexServers) {
  StoreView(5, {{"10.0.0.1:9070", {1}}});
  KVLayerStatusInfo record;
  ASSERT_TRUE(service_.GetIndexServersStatus(&record).Ok());
  EXPECT_TRUE(record.indexservers_.empty());
  // The stored view has version 5, yet the record keeps 0: with no server registered the call
  // returns before it applies the view.
  EXPECT_EQ(record.index_view_version_, 0);
}

TEST_F(KVLayerStatusServiceTest, SlotServerViewGoesToTheSlotServerEntries) {
  KVLayerStatusInfo record;
  // The entry has to exist beforehand, since a view attaches slots to servers already in the
  // record and adds no servers of its own.
  record.slotservers_.push_back({"10.0.0.1:9050", "normal", {}});
  slotmasterpb::SlotSlotServerViewPb view;
  view.set_view_version(3);
  slotmasterpb::SlotServerSlotsPb* entry = view.add_slotservers_slots();
  proto::HostFromText("10.0.0.1:9050", entry->mutable_host());
  entry->add_slot_sn(8);
  service_.ParseSlotServerSlotInfo(view.SerializeAsString(), &record);
  EXPECT_EQ(record.slotserver_view_version_, 3);
  ASSERT_EQ(record.slotservers_[0].slots_.size(), 1u);
  EXPECT_EQ(record.slotservers_[0].slots_[0].status_, "down");
  // The index servers' version stays 0, which shows that the two parse methods write to separate
  // parts of the record.
  EXPECT_EQ(record.index_view_version_, 0);
  // Nothing parses: the version read is 0 and no entry changes.
  service_.ParseSlotServerSlotInfo("\xff\xff\xff", &record);
  EXPECT_EQ(record.slotserver_view_version_, 0);
  EXPECT_EQ(record.slotservers_[0].slots_.size(), 1u);
}

}  // namespace
}  // namespace qz
}  // namespace kv
}  // namespace tarn
}  // namespace quarn
