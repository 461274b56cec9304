// The space table: first configuration wins, views made on demand and never listed without a
// configuration, the answers for a configuration without a view and for an unknown id, the slot-server
// index that outlives a removal, slot states that a reloaded view does not overwrite, and views that
// outlive ClearTable.
#include "kv/tessaron/space/space_table.h"

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/log/log_capture_testutil.h"

namespace quarn {
namespace tarn {
namespace kv {
namespace qz {
namespace {

using common::testutil::LogCapture;

// Sets the id, the name and the data pools and leaves every other field at its default. AddSpace
// treats id 0 and an empty name as programming errors, so callers pass neither.
SpaceConfig Config(SpaceID id, const std::string& name, std::vector<int32_t> pools = {}) {
  SpaceConfig config;
  config.space_id = id;
  config.space_name = name;
  config.data_pools = std::move(pools);
  return config;
}

// One server holding `slots` in a view of `version`.
SlotViewData View(int64_t version, const std::string& server, std::set<int> slots) {
  SlotViewData data;
  data.version = version;
  ServerSlots entry;
  entry.server.addr = ServerAddress(server);
  entry.slots = slots;
  // Gives each slot a state entry, because AddView takes states from this map and not from the
  // server's slot list. A test that needs other states overwrites the entries afterwards.
  for (int slot : slots) data.slot_states[slot] = slotmasterpb::SlotStatus_State_UNDEFINED;
  data.servers.push_back(entry);
  return data;
}

TEST(SpaceTableTest, FirstConfigurationOfAnIdStays) {
  // Constructed before the table is used, so the message from the repeated AddSpace is captured.
  LogCapture capture;
  SpaceTable table;
  table.AddSpace(Config(3, "first"));
  table.AddSpace(Config(3, "second"));
  // The logged name is that of the refused configuration, "second", while the listing below still
  // shows "first".
  EXPECT_EQ(capture.Count("Space:3 name:second config already add to map."), 1);
  const auto spaces = table.ListSpace();
  ASSERT_EQ(spaces.size(), 1u);
  EXPECT_EQ(spaces[0].second, "first");

  // A change of an id never added inserts it.
  table.ModifySpaceConfig(Config(9, "nine"));
  EXPECT_TRUE(table.ContainsSpace(9));
  EXPECT_EQ(table.ListSpace().size(), 2u);
}

TEST(SpaceTableTest, NamesMatchWholeIgnoringCase) {
  SpaceTable table;
  table.AddSpace(Config(2, "Alpha"));
  struct Case {
    std::string name;
    bool found;
  };
  // "Alph" is one letter short and "alpha2" one character long, so a prefix match in either
  // direction would fail here; the empty name guards against a comparison that accepts zero
  // characters.
  for (const Case& c :
       std::vector<Case>{{"alpha", true}, {"ALPHA", true}, {"Alph", false}, {"", false}, {"alpha2", false}}) {
    // Starts at 0 in each round, so a miss cannot pass with the id 2 left over from an earlier
    // hit.
    uint32_t id = 0;
    EXPECT_EQ(table.GetSpaceID(c.name, &id), c.found) << c.name;
    EXPECT_EQ(id, c.found ? 2u : 0u) << c.name;
  }
}

TEST(SpaceTableTest, ViewWithoutConfigurationIsNeverListedOrSearched) {
  SpaceTable table;
  // Space 4 has no configuration at this point; AddView creates the view by itself and puts slot 7
  // in it.
  table.AddView(4, View(1, "10.0.0.1:80", {7}));
  std::shared_ptr<SpaceView> view;
  EXPECT_TRUE(table.FindSpaceView(4, &view));
  EXPECT_FALSE(table.ContainsSpace(4));
  EXPECT_TRUE(table.ListSpace().empty());
  uint32_t space = 0;
  // The search walks the configurations, so slot 7 is missed even though the view for space 4
  // holds it.
  EXPECT_FALSE(table.QuerySlotSpace(7, &space));
  // Its configuration arriving makes it searchable.
  table.AddSpace(Config(4, "four"));
  EXPECT_TRUE(table.QuerySlotSpace(7, &space));
  EXPECT_EQ(space, 4u);
  ServerAddress owner;
  EXPECT_TRUE(table.QuerySlot(7, &owner));
  EXPECT_EQ(owner.as_str(), "10.0.0.1:80");
}

// What each listing answers for a configured space without a view, and for an id the table lacks.
TEST(SpaceTableTest, ListingsWithoutViewAndForUnknownIds) {
  SpaceTable table;
  table.AddSpace(Config(5, "five"));
  struct Case {
    SpaceID id;
    int slots_code;    // ListAllSlots, ListServerSlots, ListSlotServersSlots
    int servers_code;  // ListSlotServer, ListGcServer, ListSpaceRegions
  };
  // Id 5 has a configuration but no view, id 6 has neither. Code() gives the negated number, so
  // the table's 13250 and 13242 are expected as -13250 and -13242.
  for (const Case& c : std::vector<Case>{{5, -13250, 0}, {6, -13242, -13242}}) {
    SCOPED_TRACE(c.id);
    // Each output starts with one element, so finding it empty proves that the call cleared it,
    // also when it returned an error.
    std::vector<int> slots{1};
    int64_t version = 0;
    EXPECT_EQ(table.ListAllSlots(c.id, &slots, &version).Code(), c.slots_code);
    EXPECT_TRUE(slots.empty());
    // The call before emptied the vector; without a refill the next emptiness check would prove
    // nothing.
    slots = {1};
    EXPECT_EQ(table.ListServerSlots(c.id, ServerAddress("10.0.0.1:80"), &slots, &version).Code(),
              c.slots_code);
    EXPECT_TRUE(slots.empty());
    std::vector<SlotServerSlots> lists(1);
    EXPECT_EQ(table.ListSlotServersSlots(c.id, &lists, &version).Code(), c.slots_code);
    EXPECT_TRUE(lists.empty());
    std::vector<ServerStatus> servers(1);
    EXPECT_EQ(table.ListSlotServer(c.id, &servers, &version).Code(), c.servers_code);
    EXPECT_TRUE(servers.empty());
    servers.resize(1);
    const common::Error gc = table.ListGcServer(c.id, &servers);
    EXPECT_EQ(gc.Code(), c.servers_code);
    EXPECT_TRUE(servers.empty());
    // Only id 6 expects a nonzero code here, which is why the message can be compared with a
    // literal 6.
    if (c.servers_code != 0) {
      EXPECT_STREQ(gc.Message(), "space \"6\" not found");
    }
    std::set<int64_t> regions{1};
    EXPECT_EQ(table.ListSpaceRegions(c.id, &regions).Code(), c.servers_code);
    EXPECT_TRUE(regions.empty());
  }
  SlotViewData data;
  // 77 is a marker: GetViewData succeeds for a space without a view but writes nothing, so the
  // value must survive the call.
  data.version = 77;
  EXPECT_TRUE(table.GetViewData(5, &data).Ok());
  EXPECT_EQ(data.version, 77);
  EXPECT_EQ(table.GetViewData(6, &data).Code(), -13242);
  SpaceStatus status;
  ASSERT_TRUE(table.GetStatus(5, &status).Ok());
  EXPECT_EQ(status.space_id, 5u);
  EXPECT_EQ(status.space_name, "five");
  EXPECT_TRUE(status.view_data.servers.empty());
  EXPECT_EQ(table.GetStatus(6, &status).Code(), -13242);
}

TEST(SpaceTableTest, RemovedSlotServerKeepsItsIndexUntilAnotherViewTakesIt) {
  SpaceTable table;
  table.AddSpace(Config(1, "one"));
  table.AddSpace(Config(2, "two"));
  table.AddView(1, View(3, "10.0.0.1:80", {1, 2}));
  // Removes the server with view version 4 while the view stands at 3. The view then reports 4,
  // yet the address still leads to space 1.
  table.RemoveSlotserverInView(1, ServerAddress("10.0.0.1:80"), 4);
  uint32_t space = 0;
  ASSERT_TRUE(table.GetSlotServerSpace(ServerAddress("10.0.0.1:80"), &space));
  EXPECT_EQ(space, 1u);
  EXPECT_EQ(table.GetViewVersion(1), 4);
  // The index holds one space per address, so adding the same server to space 2 replaces the entry
  // 1 with 2.
  table.AddView(2, View(1, "10.0.0.1:80", {5}));
  ASSERT_TRUE(table.GetSlotServerSpace(ServerAddress("10.0.0.1:80"), &space));
  EXPECT_EQ(space, 2u);
}

TEST(SpaceTableTest, ReloadedViewKeepsSlotStatesSetBefore) {
  SpaceTable table;
  table.AddSpace(Config(1, "one"));
  // Space 1 has no view yet, so the update must make one to keep READY for slot 7 until AddView
  // runs.
  table.UpdateSlotState(1, 7, slotmasterpb::SlotStatus_State_READY);
  SlotViewData data = View(2, "10.0.0.1:80", {7, 8});
  // Slot 7 now has two candidate states, READY in the table and DOWN in the data, and the table's
  // wins. Slot 8 has none in the table, so its UP is taken from the data.
  data.slot_states[7] = slotmasterpb::SlotStatus_State_DOWN;
  data.slot_states[8] = slotmasterpb::SlotStatus_State_UP;
  table.AddView(1, data);
  SlotViewData out;
  ASSERT_TRUE(table.GetViewData(1, &out).Ok());
  EXPECT_EQ(out.slot_states.at(7), AdaptiveSlotState(slotmasterpb::SlotStatus_State_READY));
  EXPECT_EQ(out.slot_states.at(8), AdaptiveSlotState(slotmasterpb::SlotStatus_State_UP));
}

TEST(SpaceTableTest, GcServersAreReplacedAndFoundByAddress) {
  SpaceTable table;
  table.AddSpace(Config(3, "three"));
  ServerStatus gc;
  gc.addr = ServerAddress("10.0.0.9:7000");
  gc.state = kServerState_In;
  ASSERT_TRUE(table.AddGcServer(3, {gc}).Ok());
  gc.state = kServerState_Normal;
  // Same address, new state: the entry is replaced, so the listing has one server in state Normal
  // and not two.
  ASSERT_TRUE(table.AddGcServer(3, {gc}).Ok());
  std::vector<ServerStatus> servers;
  ASSERT_TRUE(table.ListGcServer(3, &servers).Ok());
  ASSERT_EQ(servers.size(), 1u);
  EXPECT_EQ(servers[0].state, kServerState_Normal);
  uint32_t space = 0;
  EXPECT_TRUE(table.GetGcServerSpace(gc.addr, &space));
  EXPECT_EQ(space, 3u);
  EXPECT_TRUE(table.UpdateGcServerState(3, gc.addr, kServerState_Fault));
  ASSERT_TRUE(table.ListGcServer(3, &servers).Ok());
  EXPECT_EQ(servers[0].state, kServerState_Fault);
  // Port 7001 makes this a different address from 7000, so there is no entry to remove and the
  // call must tolerate that; the next call removes the server.
  table.RemoveGcServerInView(3, ServerAddress("10.0.0.9:7001"));
  table.RemoveGcServerInView(3, gc.addr);
  EXPECT_FALSE(table.GetGcServerSpace(gc.addr, &space));
  // A state change that comes after the removal brings nothing back, nor into a space without view.
  EXPECT_FALSE(table.UpdateGcServerState(3, gc.addr, kServerState_Normal));
  EXPECT_FALSE(table.GetGcServerSpace(gc.addr, &space));
  EXPECT_FALSE(table.UpdateGcServerState(4, gc.addr, kServerState_Normal));
  // FindSpaceView never creates, so it can show that the refused update made no view for space 4.
  // GetSpaceView would create one and hide the answer.
  std::shared_ptr<SpaceView> view;
  EXPECT_FALSE(table.FindSpaceView(4, &view));
}

TEST(SpaceTableTest, RegionLookupsAndPoolsOfOtherSpaces) {
  LogCapture capture;
  SpaceTable table;
  table.AddSpace(Config(1, "one", {1, 2}));
  table.AddSpace(Config(2, "two", {3}));
  // The pointer is shared with the table, so regions restored through it are visible to the
  // table's own searches.
  std::shared_ptr<SpaceView> view = table.GetSpaceView(2);
  view->region_map.RestoreRegionMap({RegionSlotInfo{100, 9, 10}});
  int slot = 0;
  uint32_t space = 0;
  ASSERT_TRUE(table.QueryRegionSlot(100, &slot, &space));
  EXPECT_EQ(slot, 9);
  EXPECT_EQ(space, 2u);
  // Null outputs are allowed, and this second hit logs as the first did, hence the count of 2
  // below.
  EXPECT_TRUE(table.QueryRegionSlot(100, nullptr, nullptr));
  EXPECT_EQ(capture.Count("region_sn: 100 slot_sn: 9 space id: 2 space name: \"two\""), 2);
  EXPECT_FALSE(table.QueryRegionSlot(101, &slot, &space));
  EXPECT_EQ(capture.Count("region_sn: 101 slot_sn space id NOT found."), 1);

  EXPECT_EQ(table.GetOtherSpacesPools(1), (std::set<int>{3}));
  // Id 7 has no configuration, so nothing is left out and the pools of both spaces come back; for
  // id 1 only pool 3 of space 2 remains.
  EXPECT_EQ(table.GetOtherSpacesPools(7), (std::set<int>{1, 2, 3}));
  EXPECT_TRUE(table.GetSpacesPoolList(7).empty());
}

TEST(SpaceTableTest, ViewsOutliveClearTable) {
  SpaceTable table;
  table.AddSpace(Config(1, "one"));
  table.AddView(1, View(5, "10.0.0.1:80", {1}));
  // This reference keeps the view alive once the table drops its own in ClearTable.
  std::shared_ptr<SpaceView> held = table.GetSpaceView(1);
  table.ClearTable();
  EXPECT_FALSE(table.ContainsSpace(1));
  uint32_t space = 0;
  EXPECT_FALSE(table.GetSlotServerSpace(ServerAddress("10.0.0.1:80"), &space));
  EXPECT_EQ(held->slot_view.GetViewVersion(), 5);
  std::shared_ptr<SpaceView> fresh = table.GetSpaceView(1);
  // Comparing pointers is sound because the old view is still held, so the new one cannot have
  // been given the same memory.
  EXPECT_NE(fresh, held);
  EXPECT_EQ(fresh->slot_view.GetViewVersion(), 0);
}

TEST(SpaceTableTest, ConcurrentCreationsOfOneViewShareIt) {
  SpaceTable table;
  constexpr int kThreads = 8;
  // Sized before the threads start and indexed by thread, so no two threads write the same element
  // and no lock is needed.
  std::vector<std::shared_ptr<SpaceView>> seen(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) threads.emplace_back([&, i] { seen[i] = table.GetSpaceView(11); });
  // The results may be read only after every thread has been joined.
  for (std::thread& t : threads) t.join();
  for (const auto& view : seen) EXPECT_EQ(view, seen[0]);
}

TEST(SpaceTableTest, EmptyTableWarnsAtMostOncePerInterval) {
  LogCapture capture;
  SpaceTable table;
  // The limit is the process's, and each test runs in a process of its own (ctest): no earlier test
  // has spent it.
  std::thread caller([&] {
    ServerAddress owner;
    // Five rounds of two calls query the empty table ten times but may leave one warning, so the
    // loop has to finish within the ten-second interval.
    for (int i = 0; i < 5; ++i) {
      EXPECT_TRUE(table.ListSpace().empty());
      EXPECT_FALSE(table.QuerySlot(1, &owner));
    }
  });
  // Joined before counting, so that all the thread's logging is done.
  caller.join();
  EXPECT_EQ(capture.Count("no spaces exists."), 1);
}

}  // namespace
}  // namespace qz
}  // namespace kv
}  // namespace tarn
}  // namespace quarn
