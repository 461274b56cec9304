// How tests put a GC task into the leader's task table: as the GC server's job list names it, merged as
// the periodic listing merges an answer (status reports only update tasks the table already holds),
// for a region the space model holds (the table keeps tasks of no other region).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "gcservicerpc.pb.h"
#include "kv/tessaron/gc_task_mgr.h"
#include "kv/tessaron/space/region_map.h"
#include "kv/tessaron/space/space_mgr.h"
#include "kv/tessaron/tessaron.h"

namespace quarn {
namespace tarn {
namespace kv {
namespace qz {

// How a test's failure shows a table size.
inline void PrintTo(const GcTaskMgr::TableSize& size, std::ostream* out) {
  *out << "{rings " << size.rings << ", records " << size.records << ", servers " << size.servers << "}";
}

namespace testutil {

// Gives every region of `region_sns` that the space model does not hold yet a place in the region map
// of the leader's first space, as a region's creation does (slot 1 joins the map when absent, so that
// there is a slot to place on). Fails the test when there is no space.
inline void HoldRegions(const std::vector<int64_t>& region_sns) {
  SpaceMgr* spaces = Tessaron::GetInstance()->space_mgr();
  const std::vector<std::pair<uint32_t, std::string>> listed =
      spaces != nullptr ? spaces->ListSpace() : std::vector<std::pair<uint32_t, std::string>>();
  if (listed.empty()) {
    ADD_FAILURE() << "no space to hold regions in";
    return;
  }
  std::vector<RegionInfo> regions;
  for (int64_t region_sn : region_sns) {
    if (GcTaskMgr::RegionHeld(region_sn)) continue;
    RegionInfo region;
    region.region_id = "gc_test_" + std::to_string(region_sn);
    region.region_sn = region_sn;
    regions.push_back(region);
  }
  if (regions.empty()) return;
  spaces->AddRegionMapSlots(listed.front().first, 1, 1);
  const common::Error placed = spaces->AssginSlotToRegion(listed.front().first, {}, &regions);
  EXPECT_TRUE(placed.Ok()) << placed;
}

// Task `task_id` of `region_sn` on `gc_server`, with the status (0 queueing, 1 doing, 2 done, 3 error),
// level and version given; the region is held first (HoldRegions), and the server counts as having
// answered a listing from then on.
inline void ListGcTask(GcTaskMgr* tasks, const std::string& gc_server, int64_t task_id, int64_t region_sn,
                       int status = 1, int level = 0, int64_t version = 0) {
  HoldRegions({region_sn});
  gcservicepb::ListGCJobsResponse jobs;
  gcservicepb::GcTaskInfo* task = jobs.add_task_infos();
  task->set_task_id(task_id);
  task->set_region_sn(region_sn);
  task->set_status(static_cast<gcservicepb::GcTaskInfo::Status>(status));
  task->set_gc_level(static_cast<gcservicepb::JobLevel>(level));
  task->set_version(version);
  tasks->UpdateGcServerTaskInfo(gc_server, jobs, 0);
}

}  // namespace testutil
}  // namespace qz
}  // namespace kv
}  // namespace tarn
}  // namespace quarn
