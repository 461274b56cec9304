// A space's slot view: the version rule, changes, queries and the stored form.
#include "kv/tessaron/space/slot_view.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include "common/log/log_capture_testutil.h"
#include "rpc/string_util.h"

namespace quarn {
namespace tarn {
namespace kv {
namespace qz {
namespace {

using common::testutil::LogCapture;

// Drives SlotView through its public operations and compares slots, states, versions and log lines
// with expected values. Small builders make the input records, and most tests start from AddView
// on a fresh view, which accepts any positive version. One test checks the slot queries after
// several kinds of change against a plain search of the server list, and the last ones pass views
// through the stored message.
ServerSlots Server(const std::string& addr, std::set<int> slots, ServerState state = kServerState_Normal,
                   const std::string& hostname = "") {
  ServerSlots entry;
  entry.server.addr = ServerAddress(addr);
  entry.server.state = state;
  entry.server.hostname = hostname;
  entry.slots = std::move(slots);
  return entry;
}

SlotViewData View(int64_t version, std::vector<ServerSlots> servers) {
  SlotViewData data;
  data.version = version;
  data.servers = std::move(servers);
  return data;
}

// The state defaults to undefined, which ModifyView reads as "leave the state alone"; Server above
// defaults to normal instead.
ModifiableServerView Change(const std::string& addr, std::set<int> add, std::set<int> del,
                            ServerState state = kServerState_Undefined) {
  ModifiableServerView change;
  change.server.addr = ServerAddress(addr);
  change.server.state = state;
  change.add_slots = std::move(add);
  change.del_slots = std::move(del);
  return change;
}

// An absent server and one without slots both give an empty list, since the return value is
// dropped.
std::vector<int> Slots(const SlotView& view, const std::string& addr) {
  std::vector<int> slots;
  view.ListServerSlots(ServerAddress(addr), &slots, nullptr);
  return slots;
}

TEST(SlotViewTest, ANewViewIsEmpty) {
  SlotView view;
  // Starts at -1 so that the 0 checked below must have been written by the call.
  int64_t version = -1;
  EXPECT_EQ(view.GetViewVersion(), 0);
  EXPECT_TRUE(view.IsEmpty());
  EXPECT_TRUE(view.ListServer(&version).empty());
  EXPECT_EQ(version, 0);
  slotmasterpb::SlotSlotServerViewPb pb;
  // A stale version in the message shows that Dump clears it even when it returns false.
  pb.set_view_version(3);
  EXPECT_FALSE(view.Dump(&pb));
  EXPECT_EQ(pb.view_version(), 0);
}

TEST(SlotViewTest, AddViewVersionRule) {
  SlotView view;
  view.AddView(View(7, {}));
  EXPECT_EQ(view.GetViewVersion(), 7);
  view.AddView(View(8, {}));
  EXPECT_EQ(view.GetViewVersion(), 8);
  view.AddView(View(8, {}));
  EXPECT_EQ(view.GetViewVersion(), 8);
  // Version 0 still adds the server; it just leaves the view at 8.
  view.AddView(View(0, {Server("10.0.0.1:80", {1})}));
  EXPECT_EQ(view.GetViewVersion(), 8);
  EXPECT_EQ(view.CountSlot(), 1u);
}

TEST(SlotViewDeathTest, VersionsOutsideTheRuleStopTheProcess) {
  // This style runs the test again in a fresh process for each death check, which suits a binary
  // that may have other threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  SlotView view;
  view.AddView(View(5, {Server("10.0.0.1:80", {1})}));
  // EXPECT_DEATH matches what the child writes to stderr, so stdout is redirected there in case
  // the assertion text goes to stdout. The death happens in the child, so the view here stays at
  // version 5 for the checks that follow.
  EXPECT_DEATH(
      {
        dup2(STDERR_FILENO, STDOUT_FILENO);
        view.AddView(View(7, {}));
      },
      "add_view.version == view_version_");
  ModifiableSlotViewData mod;
  mod.version = 7;
  EXPECT_DEATH(
      {
        dup2(STDERR_FILENO, STDOUT_FILENO);
        view.ModifyView(mod);
      },
      "mod_view.version == view_version_");
  // 4 lies below the current 5: going back is refused just like skipping ahead.
  EXPECT_DEATH(
      {
        dup2(STDERR_FILENO, STDOUT_FILENO);
        view.RemoveSlotserverInView(ServerAddress("10.0.0.1:80"), 4);
      },
      "view_version == view_version_");
}

TEST(SlotViewTest, AddViewMergesIntoAKnownServer) {
  SlotView view;
  view.AddView(View(1, {Server("10.0.0.1:80", {1, 2}, kServerState_Normal, "host-a")}));
  // The undefined state and the second host name must both be ignored, while slot 3 joins {1, 2}.
  view.AddView(View(2, {Server("10.0.0.1:80", {3}, kServerState_Undefined, "other")}));
  const SlotViewData data = view.GetViewData();
  ASSERT_EQ(data.servers.size(), 1u);
  EXPECT_EQ(data.servers[0].server.state, kServerState_Normal);
  EXPECT_EQ(data.servers[0].server.hostname, "host-a");
  EXPECT_EQ(data.servers[0].slots, (std::set<int>{1, 2, 3}));
  EXPECT_TRUE(data.slot_states.empty());

  // An entry without slots changes the state alone and removes nothing.
  view.AddView(View(0, {Server("10.0.0.1:80", {}, kServerState_Fault)}));
  EXPECT_EQ(view.GetViewData().servers[0].server.state, kServerState_Fault);
}

TEST(SlotViewTest, ModifyViewAppliesEntriesInOrderAndSkipsUnknownServers) {
  LogCapture capture;
  SlotView view;
  view.set_space_id(4);
  view.AddView(View(3, {Server("10.0.0.1:80", {1, 2}), Server("10.0.0.2:80", {5})}));
  ModifiableSlotViewData mod;
  mod.version = 3;
  // The unknown server comes first to show that the entries after it still apply. On the first
  // server {1, 2} gains 3 and 4, then loses 4 and 1, leaving {2, 3}. Deleting 9 from a server that
  // never held it has no effect.
  mod.servers = {Change("10.0.0.9:80", {7}, {}), Change("10.0.0.1:80", {3, 4}, {4, 1}, kServerState_Fault),
                 Change("10.0.0.2:80", {6}, {9})};
  view.ModifyView(mod);
  EXPECT_EQ(view.GetViewVersion(), 3);
  EXPECT_EQ(Slots(view, "10.0.0.1:80"), (std::vector<int>{2, 3}));
  EXPECT_EQ(Slots(view, "10.0.0.2:80"), (std::vector<int>{5, 6}));
  EXPECT_EQ(view.GetSlotServer(3, nullptr).state, kServerState_Fault);
  EXPECT_EQ(capture.Count("<space=4, view version=3> server: '10.0.0.9:80' not found"), 1);

  mod.version = 4;
  // With no entries left, the request only raises the version.
  mod.servers.clear();
  view.ModifyView(mod);
  EXPECT_EQ(view.GetViewVersion(), 4);
}

TEST(SlotViewTest, MoveSlotRaisesTheVersionWheneverBothServersExist) {
  LogCapture capture;
  SlotView view;
  view.AddView(View(1, {Server("10.0.0.1:80", {1}), Server("10.0.0.2:80", {2})}));
  // Slot 9 was held by nobody, yet the target gains it and the version goes from 1 to 2.
  EXPECT_TRUE(view.MoveSlot(9, ServerAddress("10.0.0.1:80"), ServerAddress("10.0.0.2:80")));
  EXPECT_EQ(view.GetViewVersion(), 2);
  EXPECT_EQ(Slots(view, "10.0.0.2:80"), (std::vector<int>{2, 9}));
  EXPECT_TRUE(view.MoveSlot(1, ServerAddress("10.0.0.1:80"), ServerAddress("10.0.0.2:80")));
  EXPECT_EQ(Slots(view, "10.0.0.1:80"), std::vector<int>{});
  EXPECT_EQ(capture.Count("move slot=1 from '10.0.0.1:80' to '10.0.0.2:80'"), 1);

  EXPECT_FALSE(view.MoveSlot(2, ServerAddress("10.0.0.2:80"), ServerAddress("10.0.0.3:80")));
  EXPECT_FALSE(view.MoveSlot(2, ServerAddress("10.0.0.3:80"), ServerAddress("10.0.0.2:80")));
  // Two successful moves took the version from 1 to 3; the two refused ones added nothing.
  EXPECT_EQ(view.GetViewVersion(), 3);
  EXPECT_EQ(Slots(view, "10.0.0.2:80"), (std::vector<int>{1, 2, 9}));
  EXPECT_EQ(capture.Count("to server: '10.0.0.3:80' not found"), 1);
  EXPECT_EQ(capture.Count("from server: '10.0.0.3:80' not found"), 1);
}

TEST(SlotViewTest, RemoveServer) {
  SlotView view;
  view.AddView(View(2, {Server("10.0.0.1:80", {1}), Server("10.0.0.2:80", {2})}));
  // An unknown server with version 0 changes neither the servers nor the version.
  view.RemoveSlotserverInView(ServerAddress("10.0.0.7:80"), 0);
  EXPECT_EQ(view.GetViewVersion(), 2);
  EXPECT_EQ(view.CountSlot(), 2u);
  view.RemoveSlotserverInView(ServerAddress("10.0.0.1:80"), 3);
  EXPECT_EQ(view.GetViewVersion(), 3);
  EXPECT_EQ(view.CountServerSlot(ServerAddress("10.0.0.1:80")), 0u);
  EXPECT_EQ(view.CountSlot(), 1u);
}

TEST(SlotViewTest, QueriesFollowAddressOrder) {
  SlotView view;
  // 10.0.0.10 sorts after 10.0.0.9 (numeric order); both hold slot 4.
  view.AddView(View(6, {Server("10.0.0.10:80", {4, 8}), Server("10.0.0.9:80", {4, 1})}));
  ServerAddress holder;
  int64_t version = 0;
  ASSERT_TRUE(view.QuerySlot(4, &holder, &version));
  EXPECT_EQ(holder.as_str(), "10.0.0.9:80");
  EXPECT_EQ(version, 6);
  EXPECT_FALSE(view.QuerySlot(5, &holder, &version));
  EXPECT_EQ(view.GetSlotServer(8, nullptr).addr.as_str(), "10.0.0.10:80");
  // Reset so that the 6 checked below proves the version is written even when no server holds the
  // slot.
  version = 0;
  const ServerStatus none = view.GetSlotServer(5, &version);
  EXPECT_EQ(none.addr, ServerAddress());
  EXPECT_EQ(none.state, kServerState_Undefined);
  EXPECT_EQ(version, 6);
  // Slot 4 counts once for each of its two holders.
  EXPECT_EQ(view.CountSlot(), 4u);

  // The 99 must survive, because this call appends; further down, ListServerSlots must replace the
  // same value.
  std::vector<int> all{99};
  view.ListAllSlots(&all, nullptr);
  EXPECT_EQ(all, (std::vector<int>{99, 1, 4, 4, 8}));
  // Starts with one default entry, so the appended servers are found at indexes 1 and 2.
  std::vector<SlotServerSlots> flat(1);
  view.ListSlotServersSlots(&flat, nullptr);
  ASSERT_EQ(flat.size(), 3u);
  EXPECT_EQ(flat[1].address, "10.0.0.9:80");
  EXPECT_EQ(flat[2].slots, (std::vector<int>{4, 8}));
  std::vector<int> replaced{99};
  EXPECT_TRUE(view.ListServerSlots(ServerAddress("10.0.0.9:80"), &replaced, nullptr));
  EXPECT_EQ(replaced, (std::vector<int>{1, 4}));
  EXPECT_FALSE(view.ListServerSlots(ServerAddress("10.0.0.8:80"), &replaced, nullptr));
  EXPECT_EQ(replaced, (std::vector<int>{1, 4}));
}

// The holder of every slot after each kind of change, checked against the first holder in address
// order of the view's own server list.
TEST(SlotViewTest, SlotQueriesFollowEveryChange) {
  SlotView view;
  // Finds the first holder by walking a copy of the server list, without the slot index, so an
  // index that missed a change shows up as a mismatch.
  auto expect_holders = [&view](const std::string& step) {
    const SlotViewData data = view.GetViewData();
    // The range takes in 0 and 12, which no step assigns, so misses are checked too.
    for (int slot = 0; slot <= 12; ++slot) {
      std::string first;
      for (const ServerSlots& entry : data.servers) {
        if (entry.slots.count(slot) != 0) {
          first = entry.server.addr.as_str();
          break;
        }
      }
      ServerAddress holder;
      int64_t version = 0;
      const bool found = view.QuerySlot(slot, &holder, &version);
      EXPECT_EQ(found ? holder.as_str() : "", first) << step << ", slot " << slot;
      EXPECT_EQ(view.GetSlotServer(slot, nullptr).addr.as_str(), found ? first : ServerAddress().as_str())
          << step << ", slot " << slot;
    }
  };
  view.AddView(View(1, {Server("10.0.0.2:80", {1, 2, 3}), Server("10.0.0.3:80", {3, 4})}));
  expect_holders("first AddView");
  view.AddView(View(2, {Server("10.0.0.1:80", {3, 5}), Server("10.0.0.3:80", {6})}));
  expect_holders("AddView merging");
  ModifiableSlotViewData mod;
  mod.version = 3;
  mod.servers = {Change("10.0.0.1:80", {7, 8}, {3, 8}), Change("10.0.0.2:80", {}, {1}),
                 Change("10.0.0.9:80", {9}, {})};
  view.ModifyView(mod);
  expect_holders("ModifyView");
  EXPECT_TRUE(view.MoveSlot(3, ServerAddress("10.0.0.2:80"), ServerAddress("10.0.0.1:80")));
  EXPECT_TRUE(view.MoveSlot(10, ServerAddress("10.0.0.3:80"), ServerAddress("10.0.0.2:80")));
  // A move onto the same server must leave slot 4 where it was.
  EXPECT_TRUE(view.MoveSlot(4, ServerAddress("10.0.0.3:80"), ServerAddress("10.0.0.3:80")));
  expect_holders("MoveSlot");
  view.RemoveSlotserverInView(ServerAddress("10.0.0.1:80"), 0);
  expect_holders("RemoveSlotserverInView");
  slotmasterpb::SlotSlotServerViewPb pb;
  pb.set_view_version(8);
  ServerSlotsToPb(Server("10.0.0.4:80", {11, 2}), pb.add_slotservers_slots());
  ASSERT_TRUE(view.Load(pb));
  expect_holders("Load");
  ServerAddress holder;
  int64_t version = 0;
  EXPECT_FALSE(view.QuerySlot(6, &holder, &version));
}

TEST(SlotViewTest, RecoverServer) {
  SlotView view;
  view.AddView(View(2, {Server("10.0.0.1:80", {1}), Server("10.0.0.2:80", {}, kServerState_Fault)}));
  EXPECT_FALSE(view.RecoverServer(ServerAddress("10.0.0.3:80")));
  // A server that is not faulty counts as success even though it still holds a slot.
  EXPECT_TRUE(view.RecoverServer(ServerAddress("10.0.0.1:80")));
  EXPECT_TRUE(view.RecoverServer(ServerAddress("10.0.0.2:80")));
  int64_t version = 0;
  const std::vector<ServerStatus> servers = view.ListServer(&version);
  EXPECT_EQ(servers[1].state, kServerState_Normal);
  EXPECT_EQ(version, 2);
}

TEST(SlotViewTest, StoredFormCarriesTheAddressInNetworkOrder) {
  SlotView view;
  // The slots are given unsorted and the state is set to fault, to show that storing sorts the
  // former and loses the latter.
  view.AddView(View(5, {Server("10.1.2.3:8000", {3, 1}, kServerState_Fault, "node-1")}));
  slotmasterpb::SlotSlotServerViewPb pb;
  ASSERT_TRUE(view.Dump(&pb));
  EXPECT_EQ(pb.view_version(), 5);
  ASSERT_EQ(pb.slotservers_slots_size(), 1);
  const slotmasterpb::SlotServerSlotsPb& element = pb.slotservers_slots(0);
  EXPECT_EQ(element.host().hostname(), "node-1");
  EXPECT_EQ(std::vector<int>(element.slot_sn().begin(), element.slot_sn().end()), (std::vector<int>{1, 3}));
  slotmasterpb::Host bare = element.host();
  // Without the host name the encoded bytes cover just the port and the address.
  bare.clear_hostname();
  EXPECT_EQ(rpc::HexEncode(bare.SerializeAsString().data(), bare.ByteSizeLong()), "08C03E150A010203");

  SlotView loaded;
  ASSERT_TRUE(loaded.Load(pb));
  const SlotViewData data = loaded.GetViewData();
  EXPECT_EQ(data.version, 5);
  ASSERT_EQ(data.servers.size(), 1u);
  EXPECT_EQ(data.servers[0].server.addr.as_str(), "10.1.2.3:8000");
  EXPECT_EQ(data.servers[0].server.hostname, "node-1");
  EXPECT_EQ(data.servers[0].server.state, kServerState_Undefined);
  EXPECT_EQ(data.servers[0].slots, (std::set<int>{1, 3}));
}

TEST(SlotViewTest, LoadReplacesTheViewAndRefusesVersionZero) {
  LogCapture capture;
  SlotView view;
  view.set_space_id(2);
  view.AddView(View(9, {Server("10.0.0.7:80", {7})}));

  slotmasterpb::SlotSlotServerViewPb pb;
  pb.set_view_version(0);
  EXPECT_FALSE(view.Load(pb));
  EXPECT_EQ(capture.Count("[space 2] invalid view version: 0"), 1);
  EXPECT_EQ(view.GetViewVersion(), 9);

  // Lower than the current 9 and still accepted: Load does not apply the version rule of the other
  // changes.
  pb.set_view_version(3);
  slotmasterpb::SlotServerSlotsPb* first = pb.add_slotservers_slots();
  first->mutable_host()->set_addr(ServerAddress("10.0.0.1:0").n_ip());
  // 65617 does not fit a port; its low 16 bits are 81.
  first->mutable_host()->set_port(65536 + 81);
  first->add_slot_sn(2);
  first->add_slot_sn(2);
  slotmasterpb::SlotServerSlotsPb* twice = pb.add_slotservers_slots();
  *twice->mutable_host() = first->host();
  // This element repeats the first address, so its slot 5 must not appear; the slot 2 given twice
  // above collapses to one.
  twice->add_slot_sn(5);
  EXPECT_TRUE(view.Load(pb));
  EXPECT_EQ(view.GetViewVersion(), 3);
  const SlotViewData data = view.GetViewData();
  ASSERT_EQ(data.servers.size(), 1u);
  EXPECT_EQ(data.servers[0].server.addr.as_str(), "10.0.0.1:81");
  EXPECT_EQ(data.servers[0].slots, std::set<int>{2});
}

}  // namespace
}  // namespace qz
}  // namespace kv
}  // namespace tarn
}  // namespace quarn
