// GcStub: the master's client of one GC server's gcservicepb.GCService. Every call is asynchronous:
// the issuing operation fills the request, starts the call and returns at once; a completion of the
// call's own kind runs exactly once on an RPC worker thread (also on connection failure and on
// time-out), records the outcome and frees itself.
//
// A caller that waits for several GC servers hands in a context: it sets batch_count to the number of
// calls it will count before starting any, and waits until batch_count is no longer above 0. Each
// completion decrements batch_count as its last touch of the context, so the owner may free it as
// soon as it reads 0. A failure (transport error, or a reply whose header error_code is not 0) adds 1
// to err_count and is recorded under the context's mutex.
//
// Time-outs come from the master's configuration ([tessaron] connect_timeout_ms less 200 ms and
// timeout_ms less 500 ms, at least 1 ms each), so every call, and every wait on a context, ends; the
// console's task listing allows 60 s.
//
// Thread safety: one stub serves any number of threads at once; Init runs once, before any call.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/error.h"
#include "gcservicerpc.pb.h"
#include "kv/tessaron/ks_stub.h"
#include "rpc/channel.h"

namespace quarn {
namespace tarn {
namespace kv {
namespace qz {

class GcTaskMgr;

// What every GC fan-out context carries beyond the common counters: the thread that created it, for
// the owner's and the completions' log lines.
struct GcBatchContext : BatchContextBase {
  int64_t thread_id = 0;

  // A reply's header error: err_count + 1 and err_code replaced; err_msg keeps what it held.
  void RecordHeaderError(int32_t code);
};

struct StopGCTasksBatchContext : GcBatchContext {
  std::string entity_id;
};

struct StopAllGcContext : GcBatchContext {};

// One row of the console's live task listing.
struct RetureGcTaskInfo {
  std::string gc_server;  // the answering peer's "ip:port"
  gcservicepb::GcTaskInfo task_info;
};

struct QueryGcTaskContext : GcBatchContext {
  std::vector<RetureGcTaskInfo> task_infos;  // guarded by mutex
};

class GcStub {
 public:
  // The console's task listing may take long on a busy GC server.
  static constexpr int32_t kQueryTasksTimeoutMs = 60000;

  explicit GcStub(std::string gc_server) : gc_server_(std::move(gc_server)) {}
  GcStub(const GcStub&) = delete;
  GcStub& operator=(const GcStub&) = delete;

  // Opens the channel with `options`, whose time-outs are replaced (and stay replaced) by the
  // configured ones; the channel's non-zero result as the error.
  common::Error Init(const std::string& gc_server, rpc::ChannelOptions& options);
  const std::string& gc_server() const { return gc_server_; }

  // One StopGCTasks for the regions of one pool, one entry per region in the given order. A region that
  // the space model does not place in a slot keeps its entry with slot 0 and region 0.
  void StopGCTasksBatch(int32_t pool_id, std::vector<int64_t>& region_sns, StopGCTasksBatchContext* ctx);
  // One ListGCJobs whose answer is merged into `table` (when it still exists).
  void QueryGcServerTasks(int64_t query_id, std::weak_ptr<GcTaskMgr> table);
  // One ListGCJobs whose rows go into `ctx`.
  void QueryGcTasks(QueryGcTaskContext* ctx);
  void StopGcServerAllGc(StopAllGcContext* ctx);

 private:
  std::shared_ptr<gcservicepb::GCService_Stub> stub_;
  std::string gc_server_;
  rpc::Channel channel_;
};

}  // namespace qz
}  // namespace kv
}  // namespace tarn
}  // namespace quarn
