// Start-up reads of the seeded cluster state against the in-memory coordinator: the slot count, the
// initial slot servers, and the index-server view created once (also when another master wins the
// creation) or read back, with stored data that does not parse.
#include "kv/tessaron/cluster_bootstrap.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/log/log_capture_testutil.h"
#include "kv/tessaron/coordinator_keys.h"
#include "kv/tessaron/master_db.h"
#include "kv/tessaron/testing/fake_coordinator_testutil.h"
#include "slotmasterrpc.pb.h"

namespace quarn {
namespace tarn {
namespace kv {
namespace qz {
namespace {

using common::testutil::LogCapture;
using testutil::FakeCoordinator;
using OpKind = FakeCoordinator::OpKind;
namespace coord = common::coordinator;

class ClusterBootstrapTest : public ::testing::Test {
 protected:
  // A stored view with one entry per (address, slots).
  static std::string StoredView(int64_t version,
                                const std::vector<std::pair<std::string, std::vector<int>>>& servers) {
    slotmasterpb::SlotSlotServerViewPb pb;
    pb.set_view_version(version);
    for (const auto& [address, slots] : servers) {
      slotmasterpb::SlotServerSlotsPb* entry = pb.add_slotservers_slots();
      slotmasterpb::Host* host = entry->mutable_host();
      const size_t colon = address.find(':');
      unsigned a = 0, b = 0, c = 0, d = 0;
      sscanf(address.substr(0, colon).c_str(), "%u.%u.%u.%u", &a, &b, &c, &d);
      host->set_addr(a | b << 8 | c << 16 | d << 24);
      host->set_port(std::stoi(address.substr(colon + 1)));
      for (int slot : slots) entry->add_slot_sn(slot);
    }
    return pb.SerializeAsString();
  }

  std::shared_ptr<FakeCoordinator> fake_ = std::make_shared<FakeCoordinator>();
  MasterDB db_{fake_};
};

TEST_F(ClusterBootstrapTest, SlotCount) {
  struct Case {
    const char* stored;  // null: no key
    int result;
    int32_t count;
    const char* logged;
  };
  const Case cases[] = {
      {"256", 0, 256, "Get slot num is:256, from etcd etcd-here"},
      {"256abc", 0, 256, "Get slot num is:256"},
      {"1", 0, 1, "Get slot num is:1"},
      {"abc", -1, 7, "Get slot num from coordinatoretcd-here exception: the value of /tarn/qz/all_slot_num"},
      // Any count that is a number is taken, zero and negative ones too.
      {"0", 0, 0, "Get slot num is:0"},
      {"-5", 0, -5, "Get slot num is:-5"},
      {"99999999999", -1, 7, "is not a number"},
      {nullptr, -1, 7, "Please init slot num para before starting Tessaron!"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored ? c.stored : "(absent)");
    auto fake = std::make_shared<FakeCoordinator>();
    if (c.stored != nullptr) fake->Set(keys::kAllSlotNum, c.stored);
    LogCapture capture;
    int32_t count = 7;
    EXPECT_EQ(ReadSlotCount(fake->kv(), "etcd-here", &count), c.result);
    EXPECT_EQ(count, c.count);
    EXPECT_EQ(capture.Count(c.logged), 1);
  }
}

TEST_F(ClusterBootstrapTest, SlotCountReadFailures) {
  int32_t count = 7;
  fake_->FailNext(OpKind::kGet, 1, coord::Error(14, "unavailable"));
  LogCapture capture;
  EXPECT_EQ(ReadSlotCount(fake_->kv(), "etcd-here", &count), -1);
  EXPECT_EQ(capture.Count("Get slot -> slotserver view from coordinator:etcd-here failed, Error: code=14, "
                          "msg=unavailable"),
            1);
  fake_->BreakNext(OpKind::kGet, 1);
  EXPECT_EQ(ReadSlotCount(fake_->kv(), "etcd-here", &count), -1);
  EXPECT_EQ(capture.Count("Get slot num from coordinatoretcd-here exception: "), 1);
  EXPECT_EQ(count, 7);
}

// Every key under the prefix names an initial slot server by its tail, whatever the tail holds.
TEST_F(ClusterBootstrapTest, InitialSlotServersAreEveryKeysTailInKeyOrder) {
  fake_->Set(std::string(keys::kInitSlotServers) + "10.0.0.2", "in");
  fake_->Set(std::string(keys::kInitSlotServers) + "10.0.0.1", "in");
  fake_->Set(std::string(keys::kInitSlotServers) + "10.0.0.1/x", "in");
  fake_->Set(std::string(keys::kInitSlotServers) + "host-a", "in");
  fake_->Set(std::string(keys::kInitSlotServers), "in");
  LogCapture capture;
  std::vector<std::string> ips = {"kept"};
  ASSERT_EQ(ReadInitSlotServers(fake_->kv(), "etcd-here", &ips), 0);
  EXPECT_EQ(ips, (std::vector<std::string>{"kept", "", "10.0.0.1", "10.0.0.1/x", "10.0.0.2", "host-a"}));
  EXPECT_EQ(capture.Count("Get 5 init slotservers, is:,10.0.0.1,10.0.0.1/x,10.0.0.2,host-a,, from coordinator "
                          "etcd-here"),
            1);
  EXPECT_EQ(IndexServersOf({"10.0.0.1", "10.0.0.2", "host-a"}),
            (std::vector<std::string>{"10.0.0.1:9070", "10.0.0.2:9070", "0.0.0.0:9070"}));
}

TEST_F(ClusterBootstrapTest, NoInitialSlotServerKeyFailsStartUp) {
  std::vector<std::string> ips;
  LogCapture capture;
  EXPECT_EQ(ReadInitSlotServers(fake_->kv(), "etcd-here", &ips), -1);
  EXPECT_EQ(capture.Count("Please init slotservers list para before starting Tessaron!"), 1);
  fake_->FailNext(OpKind::kGet, 1, coord::Error(14, "unavailable"));
  EXPECT_EQ(ReadInitSlotServers(fake_->kv(), "etcd-here", &ips), -1);
  EXPECT_TRUE(ips.empty());
}

TEST_F(ClusterBootstrapTest, FreshClusterGivesTheFirstIndexServerOneAllocatedSlot) {
  IndexServerView view;
  ASSERT_EQ(LoadOrCreateIndexServerView(fake_->kv(), &db_, {"10.0.0.1:9070", "10.0.0.2:9070"}, &view), 0);
  EXPECT_EQ(view.version, 1);
  EXPECT_EQ(view.slot, 1);
  ASSERT_EQ(view.servers.size(), 1u);
  EXPECT_EQ(view.servers[0].address, "10.0.0.1:9070");
  EXPECT_EQ(view.servers[0].slots, std::vector<int>{1});
  EXPECT_EQ(fake_->Value(keys::kIndexServerView), StoredView(1, {{"10.0.0.1:9070", {1}}}));
  EXPECT_EQ(fake_->Value(keys::kMaxSlot), "1");

  // A later start reads the same view back and allocates nothing.
  IndexServerView again;
  ASSERT_EQ(LoadOrCreateIndexServerView(fake_->kv(), &db_, {"10.0.0.9:9070"}, &again), 0);
  EXPECT_EQ(again.slot, 1);
  ASSERT_EQ(again.servers.size(), 1u);
  EXPECT_EQ(again.servers[0].address, "10.0.0.1:9070");
  EXPECT_EQ(fake_->Value(keys::kMaxSlot), "1");
}

// A stored view is read back; one that does not parse is taken as far as it parsed and start-up goes
// on: every master reads it at start-up, and refusing it would leave the cluster without a master.
TEST_F(ClusterBootstrapTest, StoredViewsAreReadBackAsFarAsTheyParse) {
  struct Case {
    const char* name;
    std::string stored;
    int64_t version;
    int32_t slot;
    std::vector<std::string> servers;
  };
  const Case cases[] = {
      {"last slot of the last listing entry",
       StoredView(4, {{"10.0.0.1:9070", {7, 9}}, {"10.0.0.2:9070", {}}}), 4, 9, {"10.0.0.1:9070", "10.0.0.2:9070"}},
      {"no entries", StoredView(3, {}), 3, 0, {}},
      {"garbage after a whole entry", StoredView(6, {{"10.0.0.1:9070", {7, 9}}}) + "\xff\xff\xff garbage", 6, 9,
       {"10.0.0.1:9070"}},
      {"garbage only", "\xff\xff\xff garbage", 0, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake_->Set(keys::kIndexServerView, c.stored);
    IndexServerView view;
    ASSERT_EQ(LoadOrCreateIndexServerView(fake_->kv(), &db_, {"10.0.0.1:9070"}, &view), 0);
    EXPECT_EQ(view.version, c.version);
    EXPECT_EQ(view.slot, c.slot);
    std::vector<std::string> servers;
    for (const SlotServerSlots& server : view.servers) servers.push_back(server.address);
    EXPECT_EQ(servers, c.servers);
    EXPECT_EQ(fake_->Value(keys::kIndexServerView), c.stored);
    EXPECT_EQ(fake_->Value(keys::kMaxSlot), std::nullopt);
  }
}

TEST_F(ClusterBootstrapTest, LoserOfTheCreationTakesTheWinnersView) {
  const std::string winners = StoredView(1, {{"10.0.0.7:9070", {5}}});
  fake_->SetBeforeTxnHook([&] {
    // Another master stores its view between this master's read and its transaction; only the
    // creation's transaction is raced (the slot allocation's comes first).
    if (fake_->Value(keys::kMaxSlot) && !fake_->Value(keys::kIndexServerView)) {
      fake_->Set(keys::kIndexServerView, winners);
    }
  });
  IndexServerView view;
  ASSERT_EQ(LoadOrCreateIndexServerView(fake_->kv(), &db_, {"10.0.0.1:9070"}, &view), 0);
  EXPECT_EQ(fake_->Value(keys::kIndexServerView), winners);
  EXPECT_EQ(view.slot, 5);
  ASSERT_EQ(view.servers.size(), 1u);
  EXPECT_EQ(view.servers[0].address, "10.0.0.7:9070");
}

TEST_F(ClusterBootstrapTest, ViewFailures) {
  IndexServerView view;
  fake_->FailNext(OpKind::kGet, 1, coord::Error(14, "unavailable"));
  LogCapture capture;
  EXPECT_EQ(LoadOrCreateIndexServerView(fake_->kv(), &db_, {"10.0.0.1:9070"}, &view), -1);
  EXPECT_EQ(capture.Count("Get slot -> indexserver view failed, Error: code=14, msg=unavailable"), 1);

  // The slot allocation's failure is handed on as it came.
  fake_->FailKey(OpKind::kGet, keys::kMaxSlot, coord::Error(14, "unavailable"));
  EXPECT_EQ(LoadOrCreateIndexServerView(fake_->kv(), &db_, {"10.0.0.1:9070"}, &view), -14);
  fake_->FailKey(OpKind::kGet, keys::kMaxSlot, coord::Error());

  // The creation's transaction, the one after the allocation's, fails.
  fake_->SetBeforeTxnHook([&] {
    if (!fake_->Value(keys::kMaxSlot)) fake_->FailNext(OpKind::kTxn, 1, coord::Error(14, "unavailable"));
  });
  EXPECT_EQ(LoadOrCreateIndexServerView(fake_->kv(), &db_, {"10.0.0.1:9070"}, &view), -1);
  EXPECT_EQ(capture.Count("Put slot -> indexserver view failed, Error: code=14, msg=unavailable"), 1);
  EXPECT_EQ(fake_->Value(keys::kIndexServerView), std::nullopt);
}

}  // namespace
}  // namespace qz
}  // namespace kv
}  // namespace tarn
}  // namespace quarn
