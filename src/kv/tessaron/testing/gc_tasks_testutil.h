// How tests put a GC task into the leader's task table: as the GC server's job list names it, merged as
// the periodic listing merges an answer (status reports only update tasks the table already holds).
#pragma once

#include <cstdint>
#include <string>

#include "gcservicerpc.pb.h"
#include "kv/tessaron/gc_task_mgr.h"

namespace quarn {
namespace tarn {
namespace kv {
namespace qz {
namespace testutil {

// Task `task_id` of `region_sn` on `gc_server`, with the status (0 queueing, 1 doing, 2 done, 3 error),
// level and version given; the server counts as having answered a listing from then on.
inline void ListGcTask(GcTaskMgr* tasks, const std::string& gc_server, int64_t task_id, int64_t region_sn,
                       int status = 1, int level = 0, int64_t version = 0) {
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
