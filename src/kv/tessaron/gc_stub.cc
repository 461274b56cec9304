// The master's client of one GC server; see gc_stub.h.
#include "kv/tessaron/gc_stub.h"

#include <pthread.h>

#include <algorithm>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "common/configs.h"
#include "kv/tessaron/gc_task_mgr.h"
#include "kv/tessaron/space/space_mgr.h"
#include "kv/tessaron/tessaron.h"
#include "kv/tessaron/tessaron_conf.h"
#include "rpc/controller.h"
#include "rpc/endpoint.h"
#include "tarn_log.h"

namespace quarn {
namespace tarn {
namespace kv {
namespace qz {

namespace {

// Taken off the configured time-outs in GcStub::Init, so that a call to a GC server gives up
// somewhat earlier than the configured value alone would allow.
constexpr int32_t kConnectMarginMs = 200;
constexpr int32_t kRequestMarginMs = 500;

// Used for log lines only. The static_cast needs pthread_t to be an integer type, as it is on
// Linux; where it is a pointer this does not compile.
int64_t ThreadId() { return static_cast<int64_t>(pthread_self()); }

// The configured time-outs: the master's live configuration when there is one, else the process's
// configuration file (its defaults when the default file is absent).
void ConfiguredTimeouts(int32_t* connect_timeout_ms, int32_t* timeout_ms) {
  MasterConfig* master = MasterConfig::GetInstance();
  {
    // Both values are copied under one shared lock, so a writer that holds the lock exclusively
    // cannot change one of them between the two reads. The early return releases the lock.
    std::shared_lock<std::shared_mutex> guard(master->lock());
    if (master->configs() != nullptr) {
      *connect_timeout_ms = master->configs()->connect_timeout_ms;
      *timeout_ms = master->configs()->timeout_ms;
      return;
    }
  }
  common::Configs configs("tessaron");
  // A configuration file that cannot be read must not keep the client from being set up: the
  // exception ends here, and the values configs holds at that point are used.
  try {
    configs.ReadConfFile(common::ProcessConfigPath());
  } catch (const std::exception& e) {
    TARN_LOG(qz_logger, warning) << "gc server time-outs from the defaults: " << e.what();
  }
  *connect_timeout_ms = configs.connect_timeout_ms;
  *timeout_ms = configs.timeout_ms;
}

std::string Peer(const rpc::Controller& cntl) { return rpc::endpoint2str(cntl.remote_side()); }
std::string Local(const rpc::Controller& cntl) { return rpc::endpoint2str(cntl.local_side()); }

// "ip:port" of the peer's side of a call.
std::string PeerAddressText(const rpc::Controller& cntl) {
  return rpc::ip2str(cntl.remote_side().ip) + ":" + std::to_string(cntl.remote_side().port);
}

}  // namespace

// The count rises inside the same critical section that sets the code, so a reader holding the
// mutex does not see a new code without its count. A later header error replaces the code of an
// earlier one.
void GcBatchContext::RecordHeaderError(int32_t code) {
  std::lock_guard<std::mutex> lock(mutex);
  err_count.fetch_add(1);
  err_code = code;
}

// ---- completions ----

class StopGCTasksBatchDone : public google::protobuf::Closure {
 public:
  void Run() override {
    // Run owns the closure from here on: every path out of it frees the controller, request and
    // response. They stay valid to the end of the body, which the log lines rely on.
    std::unique_ptr<StopGCTasksBatchDone> self(this);
    StopGCTasksBatchContext* ctx = ctx_;
    // The transport result is checked first, because the response carries an answer only when the
    // call itself succeeded.
    if (cntl_.Failed()) {
      TARN_LOG(qz_logger, warning) << "Stop gc task failed: " << cntl_.ErrorText() << ", remote: " << Peer(cntl_)
                                   << ", local: " << Local(cntl_);
      ctx->RecordFailure(cntl_.ErrorCode(), cntl_.ErrorText());
    } else if (response_.header().error_code() != 0) {
      ctx->RecordHeaderError(response_.header().error_code());
      // The context can still be read here: this call has not been counted down yet, so the
      // waiting owner cannot have seen 0 and freed it.
      TARN_LOG(qz_logger, warning) << "StopGCTasksBatch thread_id:" << thread_id_ << ", entity id:" << ctx->entity_id
                                   << " failed, batch count:" << ctx->batch_count.load()
                                   << ", err count:" << ctx->err_count.load() << ", local:" << Local(cntl_)
                                   << ", remote:" << Peer(cntl_)
                                   << ", response err code=" << response_.header().error_code();
    } else {
      TARN_LOG(qz_logger, info) << "StopGCTasksBatch thread_id:" << thread_id_ << ", entity id:" << ctx->entity_id
                                << " success, batch count:" << ctx->batch_count.load()
                                << ", err count:" << ctx->err_count.load() << ", local_side:" << Local(cntl_)
                                << ", remote_side:" << Peer(cntl_) << " OK!";
    }
    // Must stay the last use of ctx. Once the count reaches 0 the owner may destroy the context,
    // so a log line with its counters placed after this would read freed memory.
    ctx->Finish();
  }

  // The controller, request and response live in the closure because the RPC uses them after the
  // issuing method has returned.
  rpc::Controller cntl_;
  gcservicepb::StopGCTasksRequest request_;
  gcservicepb::StopGCTasksResponse response_;
  int64_t thread_id_ = 0;
  // Borrowed from the caller that waits on it; the closure never frees it.
  StopGCTasksBatchContext* ctx_ = nullptr;
};

// Unlike the other completions this one has no context, since nobody waits for it: the answer goes
// straight into the task table.
class ListGCJobsDone : public google::protobuf::Closure {
 public:
  void Run() override {
    std::unique_ptr<ListGCJobsDone> self(this);
    // This text becomes the server's key in the task table, so it has to be spelled like the
    // addresses AddNewGcTask files regions under. A different spelling would make the answer look
    // like that of another server.
    const std::string gc_server = PeerAddressText(cntl_);
    // A failed call leaves the table untouched. In particular the server is not marked as having
    // responded, so an unanswered first listing keeps AddNewGcTask from placing new regions in its
    // space while the server is in normal state.
    if (cntl_.Failed()) {
      TARN_LOG(qz_logger, warning) << "query gcserver gc tasks failed: " << cntl_.ErrorText()
                                   << ", remote: " << Peer(cntl_) << ", local: " << Local(cntl_);
      return;
    }
    TARN_LOG(qz_logger, info) << "query gcserver gc tasks thread_id:" << thread_id_ << ", query_id id:" << query_id_
                              << " success, batch count, local_side:" << Local(cntl_)
                              << ", remote_side:" << Peer(cntl_) << ", space_id:" << response_.space_id()
                              << ", task count:" << response_.task_infos_size();
    // The locked pointer keeps the manager alive for the whole merge. The log line above reads the
    // response, so it has to come before the move.
    if (std::shared_ptr<GcTaskMgr> table = table_.lock()) {
      // The closure ends here: its answer is handed over, not copied (a listing may be tens of MB).
      table->UpdateGcServerTaskInfo(gc_server, std::move(response_), query_id_);
    }
  }

  rpc::Controller cntl_;
  gcservicepb::ListGCJobsRequest request_;
  gcservicepb::ListGCJobsResponse response_;
  int64_t thread_id_ = 0;
  int64_t query_id_ = 0;
  // The table of the manager that asked; a manager replaced meanwhile gets nothing.
  std::weak_ptr<GcTaskMgr> table_;
};

class QueryGcTasksDone : public google::protobuf::Closure {
 public:
  void Run() override {
    std::unique_ptr<QueryGcTasksDone> self(this);
    QueryGcTaskContext* ctx = ctx_;
    {
      // Completions of several servers append to the same context at once, so the rows and the
      // error fields are written under its mutex. Rows therefore stand in the order in which the
      // servers answered, which can differ from one query to the next.
      std::lock_guard<std::mutex> lock(ctx->mutex);
      const std::string gc_server = PeerAddressText(cntl_);
      if (cntl_.Failed()) {
        ctx->err_count.fetch_add(1);
        ctx->err_code = cntl_.ErrorCode();
        ctx->err_msg = cntl_.ErrorText();
        TARN_LOG(qz_logger, warning) << "cmd query gc tasks failed: " << cntl_.ErrorText() << ", remote: " << Peer(cntl_)
                                     << ", local: " << Local(cntl_);
      } else {
        for (const gcservicepb::GcTaskInfo& task : response_.task_infos()) {
          ctx->task_infos.push_back(RetureGcTaskInfo{gc_server, task});
        }
        TARN_LOG(qz_logger, info) << "cmd query gcserver gc tasks thread_id:" << thread_id_
                                  << " success, batch count, local_side:" << Local(cntl_)
                                  << ", remote_side:" << Peer(cntl_) << ", space_id:" << response_.space_id()
                                  << ", return " << response_.task_infos_size() << " gc tasks.";
      }
    }
    // Called after the block above has released the mutex: the mutex is part of the context, and
    // the owner may destroy both as soon as the count reads 0.
    ctx->Finish();
  }

  rpc::Controller cntl_;
  gcservicepb::ListGCJobsRequest request_;
  gcservicepb::ListGCJobsResponse response_;
  QueryGcTaskContext* ctx_ = nullptr;
  int64_t thread_id_ = 0;
};

class StopAllGcDone : public google::protobuf::Closure {
 public:
  // Follows the same order as StopGCTasksBatchDone: record the outcome, log it, and count the call
  // down last.
  void Run() override {
    std::unique_ptr<StopAllGcDone> self(this);
    StopAllGcContext* ctx = ctx_;
    if (cntl_.Failed()) {
      TARN_LOG(qz_logger, warning) << "stop all gc tasks failed: " << cntl_.ErrorText() << ", remote: " << Peer(cntl_)
                                   << ", local: " << Local(cntl_);
      ctx->RecordFailure(cntl_.ErrorCode(), cntl_.ErrorText());
    } else if (response_.header().error_code() != 0) {
      ctx->RecordHeaderError(response_.header().error_code());
      TARN_LOG(qz_logger, warning) << "stop all gc tasks  thread_id:" << thread_id_
                                   << " failed, batch count:" << ctx->batch_count.load()
                                   << ", err count:" << ctx->err_count.load() << ", local:" << Local(cntl_)
                                   << ", remote:" << Peer(cntl_)
                                   << ", response err code=" << response_.header().error_code();
    } else {
      TARN_LOG(qz_logger, info) << "stop all gc tasks thread_id:" << thread_id_
                                << " success, batch count:" << ctx->batch_count.load()
                                << ", err count:" << ctx->err_count.load() << ", local_side:" << Local(cntl_)
                                << ", remote_side:" << Peer(cntl_) << " OK!";
    }
    ctx->Finish();
  }

  rpc::Controller cntl_;
  gcservicepb::StopAllGCTasksRequest request_;
  gcservicepb::StopAllGCTasksResponse response_;
  StopAllGcContext* ctx_ = nullptr;
  int64_t thread_id_ = 0;
};

// ---- the stub ----

common::Error GcStub::Init(const std::string& gc_server, rpc::ChannelOptions& options) {
  int32_t connect_timeout_ms = 0;
  int32_t timeout_ms = 0;
  ConfiguredTimeouts(&connect_timeout_ms, &timeout_ms);
  // With a configured connect time-out of 1000 this gives 800. A configured request time-out of
  // 300 would give -200 in the next line and is raised to 1, so neither value can become zero or
  // negative.
  options.connect_timeout_ms = std::max<int32_t>(1, connect_timeout_ms - kConnectMarginMs);
  options.timeout_ms = std::max<int32_t>(1, timeout_ms - kRequestMarginMs);
  TARN_LOG(qz_logger, info) << "set connect gcserver " << gc_server << "[ , timeout_ms: " << options.timeout_ms
                            << ", connect_timeout_ms: " << options.connect_timeout_ms << " ]";
  const int opened = channel_.Init(gc_server, &options);
  // On this path stub_ stays null, so a GcStub whose Init failed must not be used for calls.
  if (opened != 0) return common::Error(opened, ("channel to gc server " + gc_server + " not opened").c_str());
  // The service stub keeps a plain pointer to channel_, so it must not outlive this object.
  stub_ = std::make_shared<gcservicepb::GCService_Stub>(&channel_);
  return common::Error();
}

// The caller must have counted this call in ctx->batch_count already, because the completion may
// count it down before this method returns.
void GcStub::StopGCTasksBatch(int32_t pool_id, std::vector<int64_t>& region_sns, StopGCTasksBatchContext* ctx) {
  auto* done = new StopGCTasksBatchDone();
  done->request_.set_pool_id(pool_id);
  done->thread_id_ = ThreadId();
  done->ctx_ = ctx;
  SpaceMgr* space_mgr = Tessaron::GetInstance()->space_mgr();
  for (int64_t region_sn : region_sns) {
    // The entry is added before the slot is looked up, so the request keeps one entry per given
    // region. For regions 5 and 9 of which only 5 has a slot, the second entry keeps its default
    // values.
    gcservicepb::SlotRegionInfo* info = done->request_.add_slot_region_info();
    int slot = 0;
    if (space_mgr == nullptr || !space_mgr->QueryRegionSlot(region_sn, &slot)) {
      TARN_LOG(qz_logger, warning) << "Stop gc task region: " << region_sn << " maybe already deleted";
      continue;
    }
    info->set_region_sn(region_sn);
    info->set_slot_sn(slot);
  }
  // From here the closure belongs to the RPC. It may have run and deleted itself before this call
  // returns, so done must not be touched afterwards.
  stub_->StopGCTasks(&done->cntl_, &done->request_, &done->response_, done);
}

void GcStub::QueryGcServerTasks(int64_t query_id, std::weak_ptr<GcTaskMgr> table) {
  auto* done = new ListGCJobsDone();
  done->thread_id_ = ThreadId();
  done->query_id_ = query_id;
  done->table_ = std::move(table);
  // Sends the same request as QueryGcTasks; the two differ in the closure, which decides whether
  // the answer goes into the table or into a waiting caller's context.
  stub_->ListGCJobs(&done->cntl_, &done->request_, &done->response_, done);
}

void GcStub::QueryGcTasks(QueryGcTaskContext* ctx) {
  auto* done = new QueryGcTasksDone();
  done->thread_id_ = ThreadId();
  done->ctx_ = ctx;
  // Set on the controller, so it replaces the channel's time-out for this one call only.
  done->cntl_.set_timeout_ms(kQueryTasksTimeoutMs);
  stub_->ListGCJobs(&done->cntl_, &done->request_, &done->response_, done);
}

void GcStub::StopGcServerAllGc(StopAllGcContext* ctx) {
  auto* done = new StopAllGcDone();
  done->thread_id_ = ThreadId();
  done->ctx_ = ctx;
  stub_->StopAllGCTasks(&done->cntl_, &done->request_, &done->response_, done);
}

}  // namespace qz
}  // namespace kv
}  // namespace tarn
}  // namespace quarn
