// The master's registry and its persistent switches; see tessaron.h.
#include "kv/tessaron/tessaron.h"

#include <exception>

#include "kv/tessaron/chunk_mgr.h"
#include "kv/tessaron/coordinator_keys.h"
#include "kv/tessaron/fs_mgr.h"
#include "kv/tessaron/master_db.h"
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

// No GC server exists until the GC coordination is built, so there is no GC work to stop.
class NoGcServers : public GcTaskStopper {
 public:
  common::Error StopAllGcServersGcTasks() override { return common::Error(); }
};

// The fixed facts of one switch: its key, the word that means true, its default, and its texts.
struct SwitchSpec {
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

constexpr SwitchSpec kSwitches[] = {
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

Tessaron::Tessaron() = default;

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
  gc_task_stopper_ = std::make_shared<NoGcServers>();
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
  const SwitchSpec& spec = kSwitches[static_cast<int>(kind)];
  std::lock_guard<std::mutex> lock(switch_mutexes_[static_cast<int>(kind)]);
  if (kind == SwitchKind::kGc && value == "off" && gc_task_stopper_) {
    common::Error stopped = gc_task_stopper_->StopAllGcServersGcTasks();
    if (!stopped.Ok()) return stopped;
  }
  const common::Error written =
      master_db_
          ? master_db_->Put(spec.key, value)
          : common::Error(error::kQzTessaronGetWriteDataFromCoodinatorException, "registry not initialised");
  if (!written.Ok()) {
    TARN_LOG(qz_logger, error) << spec.set_failed_prefix << value << spec.set_failed_suffix;
    return common::Error(error::kQzTessaronGetWriteDataFromCoodinatorException, spec.set_failed_message);
  }
  SwitchFlag(kind).exchange(value == spec.true_word);
  TARN_LOG(qz_logger, info) << spec.set_ok_prefix << value << spec.set_ok_suffix;
  return common::Error();
}

int Tessaron::RecoverSwitch(SwitchKind kind) {
  const SwitchSpec& spec = kSwitches[static_cast<int>(kind)];
  constexpr int kFailed = -error::kQzTessaronGetWriteDataFromCoodinatorException;
  if (!client_) {
    TARN_LOG(qz_logger, error) << spec.get_failed_text << kFailed << ", msg=registry not initialised";
    return kFailed;
  }
  try {
    const coord::RangeResult result = client_->kv()->Get(ToBytes(spec.key), {}).Get();
    if (!result.error.Ok()) {
      TARN_LOG(qz_logger, error) << spec.get_failed_text << result.error.Code()
                                 << ", msg=" << result.error.Message();
      return kFailed;
    }
    const bool on =
        result.kvs.empty() ? spec.default_value : result.kvs.front().value.string() == spec.true_word;
    SwitchFlag(kind).store(on);
  } catch (const std::exception& e) {
    TARN_LOG(qz_logger, error) << spec.exception_text << e.what();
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
