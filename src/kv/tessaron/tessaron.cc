// The master's registry and its persistent switches; see tessaron.h.
#include "kv/tessaron/tessaron.h"

#include <time.h>

#include <chrono>
#include <csignal>
#include <exception>

#include "common/coordinator/future.h"
#include "common/thread_pool/single_thread_worker.h"
#include "common/thread_pool/thread_pool_pthread.h"
#include "kv/tessaron/chunk_mgr.h"
#include "kv/tessaron/coordinator_keys.h"
#include "kv/tessaron/election/leader_fence.h"
#include "kv/tessaron/election/tessaron_election.h"
#include "kv/tessaron/fs_mgr.h"
#include "kv/tessaron/gc_server_service.h"
#include "kv/tessaron/gc_task_mgr.h"
#include "kv/tessaron/indexserver_register_service.h"
#include "kv/tessaron/kvserver_register_service.h"
#include "kv/tessaron/master_db.h"
#include "kv/tessaron/region_service.h"
#include "kv/tessaron/space/space_mgr.h"
#include "kv/tessaron/stream_table.h"
#include "tarn_log.h"

namespace quarn {
namespace tarn {
namespace kv {
namespace qz {

namespace coord = common::coordinator;

SlotServerRegisterService* Tessaron::ss_rg_service_ = nullptr;
GCServerServiceImpl* Tessaron::gcs_rg_service_ = nullptr;

namespace {

// The fixed facts of one switch: its key, the word that means true, its default, and its texts.
struct SwitchTexts {
  const char* key;
  const char* true_word;
  bool default_value;
  const char* set_ok_prefix;  // + value + set_ok_suffix, at info
  const char* set_ok_suffix;
  const char* set_failed_prefix;  // + value + set_failed_suffix, at error
  const char* set_failed_suffix;
  const char* set_failed_message;  // the returned error's message
  const char* get_failed_text;     // + code + ", msg=" + message, at error
  const char* exception_text;      // + the exception's message, at error
};

constexpr SwitchTexts kSwitches[] = {
    {keys::kGcSwitch, "on", true, "set GC switch value:", " write to etcd success.",
     "set GC switch value:", " write to etcd failed.", "set GC switch value, write etcd failed",
     "get GC switch value failed, Error: code=", "RecoverGcSwitch exception: "},
    {keys::kControlSwitch, "on", true, "set control op switch value:", " write to etcd success.",
     "set control switch value:", " write to etcd failed.", "set control switch value, write etcd failed",
     "get control switch value failed, Error: code=", "RecoverControlSwitch exception: "},
    {keys::kServerIoSwitch, "on", true, "set slotserver IO switch value:", " write to etcd success.",
     "set slotserver IO switch value:", " write to etcd failed.",
     "set slotserver IO switch value, write etcd failed",
     "get slotserver IO switch value failed, Error: code=", "RecoverServerIoSwitch exception: "},
    {keys::kStopIoSwitch, "true", false, "set stop IO switch value:", " write to etcd success.",
     "stop io switch value:", " write to etcd failed.", "stop io switch value, write etcd failed",
     "get stop io switch value failed, Error: code=", "RecoverStopIoSwitch exception: "},
    {keys::kDirectReadChunk, "true", false, "set direct read chunk:", ",write to etcd success.",
     "set direct read chunk:", " to etcd failed.", "set direct read chunk flag, write etcd failed",
     "get direct read chunk flag failed, Error: code=", "recover direct read chunk flag exception: "},
};

}  // namespace

Tessaron* Tessaron::GetInstance() {
  static Tessaron instance;
  return &instance;
}

Tessaron::Tessaron() : stop_signal_([] { std::raise(SIGTERM); }) {}

Tessaron::~Tessaron() { StopPool(); }

bool Tessaron::Init(std::shared_ptr<coord::Client> client) {
  if (!thread_pool_) {
    auto handle = std::make_unique<PoolHandle>();
    handle->pool = common::ThreadPool::TreadPoolFactory();
    // Zeros: no CPU binding, and the watchdog timeout of the configuration.
    if (handle->pool == nullptr || !handle->pool->TPInit(static_cast<uint32_t>(thread_num_), 0, 0, false)) {
      if (handle->pool != nullptr) {
        handle->pool->TPStop();
        common::ThreadPool::ThreadPoolDestroy(handle->pool);
      }
      return false;
    }
    thread_pool_ = std::move(handle);
    auto* watched = dynamic_cast<common::ThreadPoolPthread*>(thread_pool_->pool);
    if (watched != nullptr && watched->timeout_secs() > 0) {
      task_call_budget_ns_.store(static_cast<int64_t>(watched->timeout_secs()) * 1'000'000'000LL / 3);
    }
  }
  configs_ = std::make_shared<common::Configs>("tessaron");
  client_ = client;
  master_db_ = std::make_shared<MasterDB>(std::move(client));
  stream_table_ = stream_table_factory_ ? stream_table_factory_() : std::make_shared<StreamTable>();
  chunk_mgr_ = std::make_shared<chunk::ChunkMgr>();
  if (chunk_mgr_->Initialize() != 0) return false;
  fs_mgr_ = std::make_shared<fs::FsMgr>();
  if (fs_mgr_->Initialize() != 0) return false;
  space_mgr_ = std::make_unique<SpaceMgr>(master_db_, stream_table_, chunk_mgr_, fs_mgr_);
  gc_task_mgr_ = std::make_shared<GcTaskMgr>();
  gc_task_mgr_->set_coordinator_client(client_);
  space_mgr_->SetIndexserverSlot(indexserver_slot_.load());
  return true;
}

void Tessaron::StopPool() {
  if (!thread_pool_) return;
  if (!thread_pool_->stopped) {
    thread_pool_->pool->TPStop();
    thread_pool_->stopped = true;
  }
  common::ThreadPool::ThreadPoolDestroy(thread_pool_->pool);
  thread_pool_.reset();
}

void Tessaron::Destroy() { StopPool(); }

int Tessaron::SubmitTask(uint64_t index, std::function<void()> job) {
  common::ThreadPool* pool = thread_pool();
  if (pool == nullptr) return common::kThreadNotRunning;
  auto* task = new common::threadpool::detail::Task{[this, job = std::move(job)] { RunUnderTaskDeadline(job); }};
  const int refused =
      pool->TPSubmitAsync(static_cast<uint32_t>(index % thread_num_), &common::threadpool::detail::Task::Run, task);
  if (refused != 0) delete task;
  return refused;
}

std::shared_ptr<common::Clock> Tessaron::TaskClock() const {
  std::lock_guard<std::mutex> lock(task_clock_mutex_);
  return task_clock_ ? task_clock_ : common::Clock::Real();
}

void Tessaron::RunUnderTaskDeadline(const std::function<void()>& job) const {
  std::shared_ptr<common::Clock> clock = TaskClock();
  const int64_t deadline_ns = clock->NowNs() + task_call_budget_ns();
  common::coordinator::future::CallDeadline deadline(std::move(clock), deadline_ns);
  job();
}

void Tessaron::RunUnderOwnTaskDeadline(const std::function<void()>& job) const {
  std::shared_ptr<common::Clock> clock = TaskClock();
  const int64_t deadline_ns = clock->NowNs() + task_call_budget_ns();
  common::coordinator::future::CallDeadline deadline(std::move(clock), deadline_ns,
                                                     common::coordinator::future::CallDeadline::OwnBudget{});
  job();
}

void Tessaron::set_task_clock_for_testing(std::shared_ptr<common::Clock> clock) {
  std::lock_guard<std::mutex> lock(task_clock_mutex_);
  task_clock_ = std::move(clock);
}

std::string Tessaron::GetLeaderValue() const {
  std::lock_guard<std::mutex> lock(leader_mutex_);
  return leader_value_;
}

void Tessaron::SetLeaderValue(const std::string& value) {
  std::lock_guard<std::mutex> lock(leader_mutex_);
  leader_value_ = value;
}

void Tessaron::SetIndexserverSlot(int slot) {
  indexserver_slot_.store(slot);
  // The space model applies for slot numbers around this one; it must know it before any slot server
  // is added.
  if (space_mgr_) space_mgr_->SetIndexserverSlot(slot);
}

// ---- leadership ----

int Tessaron::BecomeLeader(const std::string& name, std::optional<uint64_t> stops_seen) {
  const uint64_t stops_before = stops_seen.value_or(stop_count_.load());
  // Each step logs its duration, so that a slow failover shows where its time went.
  const auto restore_start = std::chrono::steady_clock::now();
  auto step_start = restore_start;
  auto step_done = [&step_start](const char* step) {
    const auto now = std::chrono::steady_clock::now();
    TARN_LOG(qz_logger, info) << "BecomeLeader step " << step << " took "
                              << std::chrono::duration_cast<std::chrono::milliseconds>(now - step_start).count()
                              << " ms";
    step_start = now;
  };
  // The slot-server registration first: the start of leadership, the pool version (a failure stops
  // the process), then its sets of registered servers, servers to check and reported slot states
  // start empty (the leader flag is still false here).
  SlotServerRegisterService* registration = ss_rg_service_;
  if (registration != nullptr) {
    registration->SetStartTimePoint();
    if (registration->InitPoolVersion(name) != 0) {
      StopOnFault("Leader tessaron :" + name + " init pool version failed, need exit to restart...");
      return -1;
    }
    registration->ClearRegisteredSet();
    registration->ClearCheckSlotserversSet();
    registration->ClearSlotServerReportSlotStatus();
    // The first space whose slot servers all open their streams gets its whole view pushed.
    registration->SetFirstAllocPending();
  }
  step_done("pool version and registration sets");
  TARN_LOG(qz_logger, info) << "Now tessaron :" << name << " is Leader, need load spaces view in mem...";
  const common::Error loaded =
      space_mgr_ ? space_mgr_->Load() : common::Error(-1, "registry not initialised");
  if (!loaded.Ok()) {
    StopOnFault("Leader tessaron :" + name +
                " load spaces view failed, err code:" + std::to_string(loaded.Code()) +
                ", err msg:" + loaded.Message() + ", need exit to restart...");
    return -1;
  }
  step_done("spaces, views and regions");
  // The index-server registry queues the loading of the stored slot-to-index-server view (a view
  // that cannot be read stops the process; one that does not parse is loaded as far as it parses); then the slot servers' heartbeat clocks restart from the
  // monotonic clock in whole seconds (a failed read keeps the tables and is logged there), and the
  // index servers' clocks and fault table are rebuilt after the view, on the registry's worker.
  IndexServerRegisterService* index_registry = registration != nullptr ? registration->idxs_rg_service() : nullptr;
  if (index_registry != nullptr && index_registry->RenewEntireIndexServerViewFromCoordinator() != 0) {
    StopOnFault("Leader tessaron :" + name + " renew entire indexserver view failed, need exit to restart...");
    return -1;
  }
  if (registration != nullptr) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    registration->UpdateSlotServerHeartBeatTimeInMem(static_cast<int64_t>(ts.tv_sec));
  }
  if (index_registry != nullptr) index_registry->RestoreIndexServerHeartBeatInfo(index_registry->NowSeconds());
  step_done("index-server view and heartbeat clocks");
  TARN_LOG(qz_logger, info) << "===Now tessaron:" << name << " is leader, updating memory data...";
  // Then the region service restores the last region serial number, the GC task manager the last GC
  // task id (each failure stops the process), and automatic slot balance starts unless switched off.
  if (region_service_ && !region_service_->RestoreRegionSn()) {
    StopOnFault("===Now tessaron:" + name + " is leader, updating memory region_sn failed");
    return -1;
  }
  if (gc_task_mgr_ && !gc_task_mgr_->RestoreGcTaskId()) {
    StopOnFault("===Now tessaron:" + name + " is leader, updating memory gc task id failed");
    return -1;
  }
  step_done("region serial number and GC task id");
  if (ss_rg_service_ != nullptr) {
    if (ss_rg_service_->IfStartAutoSlotBalance()) {
      ss_rg_service_->AutoSlotsBalanceStart();
    } else {
      TARN_LOG(qz_logger, info) << "current tessaron:" << name
                                << " no need to start auto slot balance, maye be shut by someone when update service OR etcd "
                                   "fault...";
    }
  }
  using Recover = int (Tessaron::*)();
  for (Recover recover :
       {&Tessaron::RecoverStopIoSwitch, &Tessaron::RecoverDirectReadChunkFlag,
        &Tessaron::RecoverControlSwitch, &Tessaron::RecoverGcSwitch, &Tessaron::RecoverServerIoSwitch}) {
    if ((this->*recover)() != 0) {
      StopOnFault("");  // the restorer has logged why
      return -1;
    }
  }
  step_done("balance start and switches");
  // Then the GC-server registry rebuilds its tables and clocks from the registration keys (a failed
  // read keeps them and is logged there).
  if (gcs_rg_service_ != nullptr) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    gcs_rg_service_->RestoreGCServerHeartBeatInfo(static_cast<int64_t>(ts.tv_sec));
  }
  step_done("GC-server tables");

  // Locks of entities that earlier leaders held die with them; they go before any request is served.
  common::Error purged = DeleteEntityLocks();
  if (!purged.Ok()) {
    StopOnFault("Leader tessaron :" + name + " delete prefix key:" + keys::kEntityLock +
                " failed, err code:" + std::to_string(purged.Code()) + ", msg:" + purged.Message());
    return -1;
  }
  step_done("entity locks");
  {
    std::lock_guard<std::mutex> lock(leadership_mutex_);
    if (stop_count_.load() != stops_before) {
      // The lease was lost (or another fault stopped this master) while it campaigned or restored:
      // the process is on its way out and its lease is no longer kept alive.
      TARN_LOG(qz_logger, warning) << "Tessaron:" << name
                                   << " won the election after it stopped itself; it does not lead";
      return -1;
    }
    is_leader_.store(true);
  }
  TARN_LOG(qz_logger, info) << "Tessaron:" << name << " leads, cluster state restored";
  TARN_LOG(qz_logger, info) << "BecomeLeader restore took "
                            << std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now() - restore_start)
                                   .count()
                            << " ms";
  // The GC task manager starts and asks the GC servers for their tasks; a timer that does not start
  // leaves the table unfilled (logged there), and GC work is then refused, never wrong.
  if (gc_task_mgr_ && gc_task_mgr_->Start().Ok()) gc_task_mgr_->QueryAllGcServersGcTasks();
  return 0;
}

common::Error Tessaron::DeleteEntityLocks() {
  if (!client_) return common::Error(-1, "registry not initialised");
  try {
    const coord::DeleteRangeResult deleted =
        client_->kv()->Delete(ToBytes(keys::kEntityLock), {coord::OpOption::WithPrefix()}).Get();
    if (!deleted.error.Ok()) {
      return common::Error(deleted.error.Code(), deleted.error.Message().c_str());
    }
    TARN_LOG(qz_logger, info) << "Deleted " << deleted.deleted << " entity locks under " << keys::kEntityLock;
  } catch (const std::exception& e) {
    return common::Error(-1, e.what());
  }
  return common::Error();
}

void Tessaron::set_leader_fence(std::shared_ptr<LeaderFence> fence) {
  std::lock_guard<std::mutex> lock(fence_mutex_);
  leader_fence_ = std::move(fence);
}

std::shared_ptr<LeaderFence> Tessaron::leader_fence() const {
  std::lock_guard<std::mutex> lock(fence_mutex_);
  return leader_fence_;
}

common::Error Tessaron::ConfirmLeadership() const {
  if (!IsLeader()) return common::Error(error::kQzCurrentTessaronIsNotLeader);
  const std::shared_ptr<LeaderFence> fence = leader_fence();
  if (!fence || !client_) return common::Error();
  const common::Error confirmed = fence->Confirm(client_->kv());
  if (IsFenced(confirmed.Code())) return common::Error(error::kQzCurrentTessaronIsNotLeader);
  return confirmed;
}

int64_t Tessaron::ElectionLeaseSeconds() const {
  const int64_t granted = election_ ? election_->lease_ttl() : 0;
  return granted > 0 ? granted : kDefaultElectionLeaseSeconds;
}

void Tessaron::tessaron_election_observe_callback(coord::LeaderResult result, const std::string& name) {
  TARN_LOG(qz_logger, debug) << "observe_callback header ok=" << (result.error.Ok() ? 1 : 0)
                             << ", current tessaron leader election value:" << name;
  if (!result.error.Ok()) {
    TARN_LOG(qz_logger, error) << "tessaron_election_observe error code:" << result.error.Code()
                               << ",err msg:" << result.error.Message();
    return;
  }
  const coord::KeyValue& leader = result.kv;
  const std::string value = leader.value.string();
  TARN_LOG(qz_logger, info) << "------tessaron_election_observe_callback leader key=" << leader.key.string()
                            << ", tessaron_election_observe_callback leader value=" << value
                            << ", leader create_revision=" << leader.create_revision
                            << ", leader mod_revision=" << leader.mod_revision
                            << ", leader version=" << leader.version << ", leader lease=" << leader.lease
                            << "-----";
  SetLeaderValue(value);
  if (value == name) {
    TARN_LOG(qz_logger, info) << "========tessaron:" << name << " become leader ===========";
    return;
  }
  TARN_LOG(qz_logger, info) << "========Election result tessaron:" << name << " is NOT leader =============";
  if (is_leader_.load()) {
    StopOnFault("========Current tessaron:" + name + " change from leader to NOT leader =============",
                boost::log::trivial::warning);
  }
}

void Tessaron::StopOnFault(const std::string& why, boost::log::trivial::severity_level level) {
  // A master that stops itself must not answer as leader while it winds down, nor write what it had
  // queued.
  {
    std::lock_guard<std::mutex> lock(leadership_mutex_);
    is_leader_.store(false);
    stop_count_.fetch_add(1);
  }
  if (std::shared_ptr<LeaderFence> fence = leader_fence()) fence->Depose();
  if (!why.empty()) TARN_LOG_AT(qz_logger, level) << why;
  stopped_on_fault_.store(true);
  stop_signal_();
}

// ---- switches ----

std::atomic<bool>& Tessaron::SwitchFlag(SwitchKind kind) {
  switch (kind) {
    case SwitchKind::kGc:
      return gc_switch_;
    case SwitchKind::kControl:
      return control_switch_;
    case SwitchKind::kServerIo:
      return server_io_switch_;
    case SwitchKind::kStopIo:
      return stop_io_switch_;
    case SwitchKind::kDirectReadChunk:
    case SwitchKind::kCount:
      break;
  }
  return direct_read_chunk_flag_;
}

common::Error Tessaron::SetSwitch(SwitchKind kind, const std::string& value) {
  const SwitchTexts& texts = kSwitches[static_cast<int>(kind)];
  std::lock_guard<std::mutex> lock(switch_mutexes_[static_cast<int>(kind)]);
  if (kind == SwitchKind::kGc && value == "off" && gc_task_mgr_) {
    common::Error stopped = gc_task_mgr_->StopAllGcServersGcTasks();
    if (!stopped.Ok()) return stopped;
  }
  const common::Error written =
      master_db_
          ? master_db_->Put(texts.key, value)
          : common::Error(error::kQzTessaronGetWriteDataFromCoodinatorException, "registry not initialised");
  if (!written.Ok()) {
    TARN_LOG(qz_logger, error) << texts.set_failed_prefix << value << texts.set_failed_suffix;
    return common::Error(error::kQzTessaronGetWriteDataFromCoodinatorException, texts.set_failed_message);
  }
  SwitchFlag(kind).exchange(value == texts.true_word);
  TARN_LOG(qz_logger, info) << texts.set_ok_prefix << value << texts.set_ok_suffix;
  return common::Error();
}

int Tessaron::RecoverSwitch(SwitchKind kind) {
  const SwitchTexts& texts = kSwitches[static_cast<int>(kind)];
  constexpr int kFailed = -error::kQzTessaronGetWriteDataFromCoodinatorException;
  if (!client_) {
    TARN_LOG(qz_logger, error) << texts.get_failed_text << kFailed << ", msg=registry not initialised";
    return kFailed;
  }
  try {
    const coord::RangeResult result = client_->kv()->Get(ToBytes(texts.key), {}).Get();
    if (!result.error.Ok()) {
      TARN_LOG(qz_logger, error) << texts.get_failed_text << result.error.Code()
                                 << ", msg=" << result.error.Message();
      return kFailed;
    }
    const bool on =
        result.kvs.empty() ? texts.default_value : result.kvs.front().value.string() == texts.true_word;
    SwitchFlag(kind).store(on);
  } catch (const std::exception& e) {
    TARN_LOG(qz_logger, error) << texts.exception_text << e.what();
    return kFailed;
  }
  return 0;
}

common::Error Tessaron::SetGcSwitch(const std::string& value) { return SetSwitch(SwitchKind::kGc, value); }
common::Error Tessaron::SetControlSwitch(const std::string& value) {
  return SetSwitch(SwitchKind::kControl, value);
}
common::Error Tessaron::SetServerIoSwitch(const std::string& value) {
  return SetSwitch(SwitchKind::kServerIo, value);
}
common::Error Tessaron::SetStopIoSwitch(const std::string& value) {
  return SetSwitch(SwitchKind::kStopIo, value);
}
common::Error Tessaron::SetDirectReadChunkFlag(const std::string& value) {
  return SetSwitch(SwitchKind::kDirectReadChunk, value);
}

int Tessaron::RecoverGcSwitch() { return RecoverSwitch(SwitchKind::kGc); }
int Tessaron::RecoverControlSwitch() { return RecoverSwitch(SwitchKind::kControl); }
int Tessaron::RecoverServerIoSwitch() { return RecoverSwitch(SwitchKind::kServerIo); }
int Tessaron::RecoverStopIoSwitch() { return RecoverSwitch(SwitchKind::kStopIo); }
int Tessaron::RecoverDirectReadChunkFlag() { return RecoverSwitch(SwitchKind::kDirectReadChunk); }

}  // namespace qz
}  // namespace kv
}  // namespace tarn
}  // namespace quarn
