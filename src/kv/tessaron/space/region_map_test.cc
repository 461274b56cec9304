// A space's region-to-slot map: slot bookkeeping, restore, deletion and the placement of new regions.
#include "kv/tessaron/space/region_map.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/log/log_capture_testutil.h"
#include "kv/tessaron/registry_testutil.h"

namespace quarn {
namespace tarn {
namespace kv {
namespace qz {
namespace {

using common::testutil::LogCapture;

std::vector<RegionInfo> Batch(const std::vector<int64_t>& sns) {
  std::vector<RegionInfo> batch;
  for (int64_t sn : sns) {
    RegionInfo info;
    info.region_id = "r" + std::to_string(sn);
    info.region_sn = sn;
    info.region_size = sn * 10;
    batch.push_back(info);
  }
  return batch;
}

// The size of a slot's region set, as the map itself reports it when it refuses to delete the slot.
// An empty slot is deleted by the probe.
int RegionsInSlot(RegionMap& map, int32_t slot) {
  LogCapture capture;
  map.DeleteRegionMapSlots({slot});
  const std::string head = "Slot:" + std::to_string(slot) + " contain ";
  for (const std::string& message : capture.Messages()) {
    const size_t at = message.find(head);
    if (at != std::string::npos) return std::stoi(message.substr(at + head.size()));
  }
  return 0;
}

TEST(RegionMapTest, PlacementSkipsDownSlotsAndCountsThemInTheRotation) {
  RegionMap map(1);
  map.AddRegionMapSlots(1, 3);
  map.RestoreRegionMap({{100, 2, 1}, {101, 3, 1}, {102, 3, 1}});  // loads 0, 1, 2
  std::vector<RegionInfo> batch = Batch({1, 2, 3});
  ASSERT_TRUE(map.AssginSlotToRegion({2}, &batch).Ok());
  // Sorted 1, 2, 3: the first region takes slot 1, the second finds 2 down and takes 3, the third
  // comes round to slot 1 again. The batch comes back in the order it was placed.
  ASSERT_EQ(batch.size(), 3u);
  EXPECT_EQ(batch[0].slot_sn, 1);
  EXPECT_EQ(batch[1].slot_sn, 3);
  EXPECT_EQ(batch[2].slot_sn, 1);
  std::set<int64_t> sns;
  for (const RegionInfo& info : batch) sns.insert(info.region_sn);
  EXPECT_EQ(sns, (std::set<int64_t>{1, 2, 3}));
  EXPECT_EQ(map.map_version(), 3);
  for (const RegionInfo& info : batch) {
    int32_t slot = 0;
    ASSERT_TRUE(map.QueryRegionSlot(info.region_sn, &slot));
    EXPECT_EQ(slot, info.slot_sn);
  }
  EXPECT_EQ(RegionsInSlot(map, 1), 2);
  EXPECT_EQ(RegionsInSlot(map, 3), 3);
}

TEST(RegionMapTest, ASmallBatchTakesTheLeastLoadedUpSlotsAmongMany) {
  // Slot s of 1..12 holds 12 - s regions: slot order is the reverse of load order.
  struct Case {
    std::vector<int32_t> down;
    size_t regions;
    std::vector<int32_t> slots;  // in the order placed
  };
  const std::vector<Case> cases = {
      {{}, 3, {12, 11, 10}},
      {{12, 10}, 3, {11, 9, 8}},
      {{9, 11, 12, 10}, 2, {8, 7}},
      {{12, 40}, 1, {11}},  // a down slot the map does not hold changes nothing
  };
  for (const Case& c : cases) {
    RegionMap map(1);
    map.AddRegionMapSlots(1, 12);
    std::vector<RegionSlotInfo> restore;
    int64_t sn = 1000;
    for (int32_t slot = 1; slot <= 12; ++slot) {
      for (int32_t i = 0; i < 12 - slot; ++i) restore.push_back({sn++, slot, 1});
    }
    map.RestoreRegionMap(restore);
    std::vector<int64_t> sns;
    for (size_t i = 0; i < c.regions; ++i) sns.push_back(static_cast<int64_t>(i) + 1);
    std::vector<RegionInfo> batch = Batch(sns);
    ASSERT_TRUE(map.AssginSlotToRegion(c.down, &batch).Ok());
    std::vector<int32_t> placed;
    for (const RegionInfo& info : batch) placed.push_back(info.slot_sn);
    EXPECT_EQ(placed, c.slots) << "down " << c.down.size() << ", regions " << c.regions;
  }
}

TEST(RegionMapTest, EachPlacedRegionAndSkippedSlotIsLoggedAtInfoBesideTheBatchLine) {
  RegionMap map(1);
  map.AddRegionMapSlots(1, 2);
  std::vector<RegionInfo> batch = Batch({1, 2});
  LogCapture capture;
  ASSERT_TRUE(map.AssginSlotToRegion({2}, &batch).Ok());
  EXPECT_EQ(testutil::LinesAt(capture, "info", "Assgin 2 region(s) to 2 slot(s)"), 1);
  for (const RegionInfo& region : batch) {
    EXPECT_EQ(testutil::LinesAt(capture, "info", "Assgin region_sn:" + std::to_string(region.region_sn) + " to slot_sn:1, region size:" +
                                     std::to_string(region.region_size) + ", index:"),
              1);
  }
  // Two slots, one down: every region after the first meets the down slot on its way.
  EXPECT_GE(testutil::LinesAt(capture, "info", "slot_sn:2 was down, skip"), 1);

  LogCapture restored;
  map.RestoreRegionMap({{7, 1, 70}, {8, 2, 80}});
  EXPECT_EQ(testutil::LinesAt(restored, "info", "Restore region_sn:7 slot:1"), 1);
  EXPECT_EQ(testutil::LinesAt(restored, "info", "Restore region_sn:8 slot:2"), 1);
  EXPECT_EQ(testutil::LinesAt(restored, "info", "Restore region map: 2 records, 2 regions in 2 slots"), 1);
}

// A batch or a restore of many regions writes its per-region lines under the rate limit.
TEST(RegionMapTest, PerRegionLinesOfALargeBatchOrRestoreAreRateLimited) {
  RegionMap map(1);
  map.AddRegionMapSlots(1, 3);
  std::vector<int64_t> sns;
  for (int64_t sn = 1; sn <= static_cast<int64_t>(testutil::kFloodCalls); ++sn) sns.push_back(sn);
  std::vector<RegionSlotInfo> records;
  for (int64_t sn : sns) records.push_back({sn + 1000000, static_cast<int32_t>(sn % 3) + 1, 1});
  // Each on a thread of its own, as the calls of peers come; a placement writes both of its lines.
  const auto place = [&] {
    std::thread([&] {
      std::vector<RegionInfo> batch = Batch(sns);
      EXPECT_TRUE(map.AssginSlotToRegion({2}, &batch).Ok());
    }).join();
  };
  const std::vector<testutil::Flood> cases = {
      {"Assgin region_sn:", place},
      {" was down, skip", place},
      {"Restore region_sn:", [&] { std::thread([&] { map.RestoreRegionMap(records); }).join(); }},
  };
  for (const testutil::Flood& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(testutil::RateLimitedFlood(c.line, c.calls), "");
  }
}

TEST(RegionMapTest, FiveRegionsOnTwoEqualSlotsSplitThreeAndTwo) {
  RegionMap map(1);
  map.AddRegionMapSlots(1, 2);
  std::vector<RegionInfo> batch = Batch({1, 2, 3, 4, 5});
  ASSERT_TRUE(map.AssginSlotToRegion({}, &batch).Ok());
  int first = 0;
  for (size_t i = 0; i < batch.size(); ++i) {
    EXPECT_EQ(batch[i].slot_sn, batch[i % 2].slot_sn);
    if (batch[i].slot_sn == batch[0].slot_sn) ++first;
  }
  EXPECT_NE(batch[0].slot_sn, batch[1].slot_sn);
  EXPECT_EQ(first, 3);
  int64_t total = 0;
  EXPECT_EQ(map.CountRegion(&total), 5u);
  EXPECT_EQ(total, 150);
}

TEST(RegionMapTest, NoUpSlotIsAllSlotsDown) {
  struct Case {
    std::set<int32_t> slots;
    std::vector<int32_t> down;
    std::vector<int64_t> batch;
    bool ok;
  };
  const std::vector<Case> cases = {
      {{1, 2}, {1, 2}, {}, false},     {{1, 2}, {2, 1}, {7}, false}, {{}, {}, {7}, false},  // no slot at all
      {{1, 2}, {1, 2, 1}, {7}, false},  // a repeated down slot: the list is longer than the table
      {{1, 2}, {1, 1}, {7, 8}, true},   // as long as the table, but slot 2 is up
      {{1, 2}, {}, {}, true},           // an empty batch with slots up
  };
  for (const Case& c : cases) {
    LogCapture capture;
    RegionMap map(3);
    map.AddRegionMapSlots(c.slots);
    std::vector<RegionInfo> batch = Batch(c.batch);
    const common::Error err = map.AssginSlotToRegion(c.down, &batch);
    if (!c.ok) {
      EXPECT_EQ(err.Code(), -13257);
      EXPECT_STREQ(err.Message(), "space all slots down");
      EXPECT_EQ(capture.Count("This space all slots down, can not assgin slot, down slots: ["), 1);
      EXPECT_EQ(map.map_version(), 0);
      int64_t total = 0;
      EXPECT_EQ(map.CountRegion(&total), 0u);
      continue;
    }
    ASSERT_TRUE(err.Ok());
    for (const RegionInfo& info : batch) EXPECT_EQ(info.slot_sn, 2);
    EXPECT_EQ(map.map_version(), static_cast<int64_t>(c.batch.size()));
  }
}

TEST(RegionMapTest, AKnownRegionPlacedAgainKeepsItsEntry) {
  RegionMap map(1);
  map.AddRegionMapSlots({1, 2});
  map.RestoreRegionMap({{7, 1, 70}});
  std::vector<RegionInfo> batch = Batch({7});
  batch[0].region_size = 5;
  ASSERT_TRUE(map.AssginSlotToRegion({}, &batch).Ok());
  EXPECT_EQ(batch[0].slot_sn, 2);  // slot 2 is the less loaded
  int32_t slot = 0;
  ASSERT_TRUE(map.QueryRegionSlot(7, &slot));
  EXPECT_EQ(slot, 1);
  int64_t total = 0;
  EXPECT_EQ(map.CountRegion(&total), 1u);
  EXPECT_EQ(total, 70);
  EXPECT_EQ(RegionsInSlot(map, 2), 1);
}

TEST(RegionMapTest, SlotRanges) {
  RegionMap map(1);
  map.AddRegionMapSlots(5, 4);
  EXPECT_EQ(map.SlotContainRegions(5), false);  // absent until now: added empty
  map.RestoreRegionMap({{11, 2, 1}, {12, 2, 1}});
  map.AddRegionMapSlots(1, 3);
  EXPECT_TRUE(map.SlotContainRegions(2));
  EXPECT_FALSE(map.SlotContainRegions(1));
  EXPECT_FALSE(map.SlotContainRegions(3));

  // A set of slots empties them; the region table still names slot 2.
  map.AddRegionMapSlots(std::set<int32_t>{2});
  EXPECT_FALSE(map.SlotContainRegions(2));
  int32_t slot = 0;
  ASSERT_TRUE(map.QueryRegionSlot(11, &slot));
  EXPECT_EQ(slot, 2);
}

TEST(RegionMapTest, DeleteSlotsKeepsSlotsThatHoldRegions) {
  LogCapture capture;
  RegionMap map(1);
  map.RestoreRegionMap({{1, 4, 1}, {2, 4, 1}});
  EXPECT_FALSE(map.SlotContainRegions(9));
  map.AddRegionMapSlots(5, 5);
  map.DeleteRegionMapSlots({4, 5, 9, 10});
  EXPECT_EQ(capture.Count("Slot:4 contain 2 regions, can not delete."), 1);
  EXPECT_EQ(capture.Count("contain"), 1);
  EXPECT_TRUE(map.SlotContainRegions(4));
  // 5 and 9 were removed: placing a region now can only use slot 4.
  std::vector<RegionInfo> batch = Batch({3});
  ASSERT_TRUE(map.AssginSlotToRegion({}, &batch).Ok());
  EXPECT_EQ(batch[0].slot_sn, 4);
}

TEST(RegionMapTest, DeleteRegionsRemovesKnownOnes) {
  LogCapture capture;
  RegionMap map(6);
  map.RestoreRegionMap({{8, 1, 80}, {9, 2, 5}});
  map.DeleteRegions({7, 8});
  EXPECT_EQ(capture.Count("space 6, want delete: [7, 8], actually deleted: [8], map version: 1"), 1);
  EXPECT_FALSE(map.QueryRegionSlot(8, nullptr));
  EXPECT_FALSE(map.SlotContainRegions(1));
  // The count and the size total follow the deletion.
  int64_t total = 0;
  EXPECT_EQ(map.CountRegion(&total), 1u);
  EXPECT_EQ(total, 5);
}

TEST(RegionMapTest, RestoreKeepsTheLaterRecordButLeavesSlotSetsFilled) {
  RegionMap map(1);
  map.RestoreRegionMap({{5, 1, 10}, {5, 2, 20}});
  int32_t slot = 0;
  ASSERT_TRUE(map.QueryRegionSlot(5, &slot));
  EXPECT_EQ(slot, 2);
  int64_t total = 0;
  EXPECT_EQ(map.CountRegion(&total), 1u);
  EXPECT_EQ(total, 20);

  map.RestoreRegionMap({{6, 3, 1}});
  EXPECT_FALSE(map.InRegionMap({5}));
  EXPECT_TRUE(map.InRegionMap({6, 5}));
  EXPECT_FALSE(map.InRegionMap({}));
  std::set<int64_t> regions{99};
  map.ListRegions(&regions);
  EXPECT_EQ(regions, std::set<int64_t>{6});
  EXPECT_EQ(RegionsInSlot(map, 1), 1);
  EXPECT_EQ(RegionsInSlot(map, 2), 1);
}

}  // namespace
}  // namespace qz
}  // namespace kv
}  // namespace tarn
}  // namespace quarn
