// Tessaron: the master's process-wide registry. It owns the long-lived components of the master (the
// worker thread pool, the configuration object, MasterDB, the StreamTable, the chunk and file-system
// facades, the SpaceMgr), holds the services the process object creates, and keeps what every request
// handler consults: the leader flag, the leader's name, the five persistent switches and the report
// interval. Handlers and background threads reach all of it through GetInstance().
//
// Persistent switches: each lives in memory here (read without a lock) and in one coordinator key
// (docs/coordinator-keys.md), which carries the exact text the setter was given; memory holds whether
// that text equals the switch's true word, compared exactly. A setter writes the key first and changes
// memory only when the write succeeded; a mutex per switch spans the write and the memory change, so
// concurrent setters of one switch leave memory equal to the key. The restorers read the keys back
// when this master becomes leader; an absent key gives the switch's default.
//
// Leadership: BecomeLeader runs on the election thread, the observation callback on a thread of the
// coordinator client; either may stop the process (StopOnFault), as may the election's keep-alive.
//
// Thread safety: Init, the service, stream-table-factory and fault-recorder setters,
// set_stop_signal and SetIndexserverSlot run on the start-up thread before the RPC server starts;
// afterwards the component pointers are only read. Switches, the leader flag and the report interval
// are atomics; the leader's name is guarded by leader_mutex_. Destroy and the destructor run at
// process exit.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/log/trivial.hpp>

#include "common/clock.h"
#include "common/configs.h"
#include "common/coordinator/client.h"
#include "common/coordinator/result.h"
#include "common/error.h"
#include "common/thread_pool/thread_pool.h"

namespace quarn {
namespace tarn {
namespace kv {
namespace qz {

class MasterDB;
class SpaceMgr;
class StreamTable;
namespace chunk {
class ChunkMgr;
}  // namespace chunk
namespace fs {
class FsMgr;
}  // namespace fs

// Services that the process object creates and hands to the registry.
class RegionServiceImpl;
class ScaleService;
class MigrateSlotsService;
class KVLayerStatusService;
class TessaronElection;
class SlotServerRegisterService;
class GCServerServiceImpl;
class GcTaskMgr;
class LeaderFence;

// What the space model needs of the slot-server registration when a slot server lost its heartbeat:
// the fault recorded (the server's registration record marked fault, its slots down) before its slots
// are handed to other servers. The registration service implements it.
class SlotServerFaultRecorder {
 public:
  virtual ~SlotServerFaultRecorder() = default;
  // An error only when the fault could not be recorded; value1 is recorded for the server, value2 is
  // the number of seconds without heartbeat.
  virtual common::Error HandleSpaceFaultSlotServer(uint32_t space_id, const std::string& address,
                                                   const std::string& fault_text, int64_t value1,
                                                   int64_t value2) = 0;
};

class Tessaron {
 public:
  using StreamTableFactory = std::function<std::shared_ptr<StreamTable>()>;

  static constexpr int kDefaultReportInterval = 60;
  static constexpr int64_t kDefaultElectionLeaseSeconds = 6;

  static Tessaron* GetInstance();

  // Initial values only; creates nothing.
  Tessaron();
  ~Tessaron();
  Tessaron(const Tessaron&) = delete;
  Tessaron& operator=(const Tessaron&) = delete;

  // Starts the worker pool (once: a later Init keeps it), then creates the configuration object,
  // MasterDB over `client`, the StreamTable, the chunk and file-system facades (each initialised), the
  // SpaceMgr and the GcTaskMgr, replacing what an earlier Init created. False at the first failure;
  // the components created before it stay.
  bool Init(std::shared_ptr<common::coordinator::Client> client);
  // Stops (once) and frees the worker pool; the other components stay.
  void Destroy();

  // ---- components (null before Init) ----
  SpaceMgr* space_mgr() const { return space_mgr_.get(); }
  MasterDB* master_db() const { return master_db_.get(); }
  StreamTable* stream_table() const { return stream_table_.get(); }
  common::Configs* GetConfigs() const { return configs_.get(); }
  // The pool on which the space model and the region service queue work, by key modulo thread_num().
  common::ThreadPool* thread_pool() const { return thread_pool_ ? thread_pool_->pool : nullptr; }
  uint64_t thread_num() const { return thread_num_; }
  // Queues `job` on the pool's queue `index` (modulo the pool's size) to run under RunUnderTaskDeadline.
  // 0, or the pool's refusal (kThreadNotRunning without a pool); a refused job never runs.
  int SubmitTask(uint64_t index, std::function<void()> job);
  // Runs `job` on this thread with one call deadline (coordinator/future.h) of task_call_budget_ns()
  // for all its coordinator waits. The pools' watchdog ends the process once a task runs for
  // thread_timeout_secs: a task that makes several calls in a row against a stalled coordinator must
  // fail before that, not take the process with it.
  void RunUnderTaskDeadline(const std::function<void()>& job) const;
  // The same with a fresh task budget on this thread, whatever deadline is in force: for the undoing of
  // writes that the task's own deadline cut short (their leftovers must not stay behind). A task that
  // needs it spends up to two budgets on coordinator waits, two thirds of the watchdog's time-out.
  void RunUnderOwnTaskDeadline(const std::function<void()>& job) const;
  // A third of the pool's thread_timeout_secs (10 s while the pool does not exist or never times out):
  // the region creation's slot-server fan-out, bounded by its own time-out, comes on top of it.
  int64_t task_call_budget_ns() const { return task_call_budget_ns_.load(); }
  // The clock of the task deadlines; tests drive a fake one. Null restores the real clock.
  void set_task_clock_for_testing(std::shared_ptr<common::Clock> clock);
  GcTaskMgr* gc_task_mgr() const { return gc_task_mgr_.get(); }
  // For holders that may outlive a later Init (completions on RPC threads).
  std::shared_ptr<GcTaskMgr> gc_task_mgr_shared() const { return gc_task_mgr_; }
  // Makes the StreamTable of the next Init (a plain one when empty); tests record the slot notices.
  void set_stream_table_factory(StreamTableFactory factory) { stream_table_factory_ = std::move(factory); }
  // Null until the registration service sets itself; a fault cannot be recorded without it.
  void set_slot_server_fault_recorder(std::shared_ptr<SlotServerFaultRecorder> recorder) {
    slot_server_fault_recorder_ = std::move(recorder);
  }
  SlotServerFaultRecorder* slot_server_fault_recorder() const { return slot_server_fault_recorder_.get(); }

  // ---- services the process object creates and shares with the registry ----
  void set_region_service(std::shared_ptr<RegionServiceImpl> s) { region_service_ = std::move(s); }
  void set_scale_service(std::shared_ptr<ScaleService> s) { scale_service_ = std::move(s); }
  void set_migrate_slots_service(std::shared_ptr<MigrateSlotsService> s) {
    migrate_slots_service_ = std::move(s);
  }
  void set_kvlayer_status_service(std::shared_ptr<KVLayerStatusService> s) {
    kvlayer_status_service_ = std::move(s);
  }
  void set_election(std::shared_ptr<TessaronElection> e) { election_ = std::move(e); }
  RegionServiceImpl* region_service() const { return region_service_.get(); }
  ScaleService* scale_service() const { return scale_service_.get(); }
  MigrateSlotsService* migrate_slots_service() const { return migrate_slots_service_.get(); }
  // For work that outlives the call that starts it (the console's migration thread).
  std::shared_ptr<MigrateSlotsService> shared_migrate_slots_service() const { return migrate_slots_service_; }
  KVLayerStatusService* kvlayer_status_service() const { return kvlayer_status_service_.get(); }
  TessaronElection* election() const { return election_.get(); }
  // Owned by the process object; never freed here.
  static SlotServerRegisterService* ss_rg_service_;
  static GCServerServiceImpl* gcs_rg_service_;

  // ---- leadership ----
  // Run on the election thread once this master has won the campaign (at most once per process):
  // restores the cluster state from the coordinator in a fixed order, deletes the entity locks left
  // by earlier leaders with the master's client, and only then sets the leader flag, so that no
  // request meets half-restored state. Any failure ends the process through StopOnFault and leaves
  // the flag false. 0 on success, -1 after a failure.
  // `stops_seen`: stop_count() when the caller began the campaign that led here (the election passes
  // the count it read when it started); a stop since then, or during the restore, means this master
  // stopped itself and must not lead: -1 and the flag stays false. Unset: the count at the call.
  int BecomeLeader(const std::string& name, std::optional<uint64_t> stops_seen = std::nullopt);
  // Every leader value the election observes, `name` being this master's: records the leader's name
  // for the leader guard; a master that leads and sees another master named stops through
  // StopOnFault. An error result is logged and changes nothing.
  void tessaron_election_observe_callback(common::coordinator::LeaderResult result, const std::string& name);
  // The only way leadership ends: clears the leader flag, logs `why` at the caller's `level` and
  // nothing else (nothing at all when `why` is empty: the failure was logged where it happened), notes
  // that the master stopped itself (its exit status becomes 1) and raises SIGTERM, which the main loop
  // treats like an operator's stop.
  void StopOnFault(const std::string& why,
                   boost::log::trivial::severity_level level = boost::log::trivial::error);
  bool stopped_on_fault() const { return stopped_on_fault_.load(); }
  // How often StopOnFault has run in this process.
  uint64_t stop_count() const { return stop_count_.load(); }
  // What StopOnFault raises; tests replace the SIGTERM.
  void set_stop_signal(std::function<void()> raise_stop) { stop_signal_ = std::move(raise_stop); }
  bool IsLeader() const { return is_leader_.load(); }
  // The fence on this master's coordinator writes (null when none was set, as in most tests); set at
  // start-up and cleared by the process object's end. StopOnFault deposes it, so that nothing is
  // written once leadership ends.
  void set_leader_fence(std::shared_ptr<LeaderFence> fence);
  std::shared_ptr<LeaderFence> leader_fence() const;
  // For work that was admitted as leader and is about to write, or that has not run for a while: 13212
  // "current tessaron is not leader" unless this master leads and, with a fence, its election key is
  // still the one it won with (a read of the coordinator; a key found gone stops the master, a read
  // that fails answers its own error). Success otherwise.
  common::Error ConfirmLeadership() const;
  // The election lease's TTL in seconds: as granted, else `qz_keep_lease_for_election`'s default.
  int64_t ElectionLeaseSeconds() const;
  // The leader's name ("ip:port") as last observed; "" before the first observation.
  std::string GetLeaderValue() const;
  void SetLeaderValue(const std::string& value);

  // ---- the index-server slot: the registry's and the space model's ----
  int GetIndexserverSlot() const { return indexserver_slot_.load(); }
  void SetIndexserverSlot(int slot);

  // ---- switches ----
  bool GetStopIoSwitch() const { return stop_io_switch_.load(); }
  bool GetDirectReadChunkFlag() const { return direct_read_chunk_flag_.load(); }
  bool GetControlSwitch() const { return control_switch_.load(); }
  bool GetGcSwitch() const { return gc_switch_.load(); }
  bool GetServerIoSwitch() const { return server_io_switch_.load(); }
  // Each stores `value` as it is; 13207 with the setter's message when the write fails (memory
  // unchanged). SetGcSwitch("off") first stops the GC servers' work and returns that failure unchanged,
  // writing nothing.
  common::Error SetGcSwitch(const std::string& value);
  common::Error SetControlSwitch(const std::string& value);
  common::Error SetServerIoSwitch(const std::string& value);
  common::Error SetStopIoSwitch(const std::string& value);
  common::Error SetDirectReadChunkFlag(const std::string& value);
  // 0, or -13207 when the read fails (the switch keeps its value). An absent key restores the default.
  int RecoverGcSwitch();
  int RecoverControlSwitch();
  int RecoverServerIoSwitch();
  int RecoverStopIoSwitch();
  int RecoverDirectReadChunkFlag();

  // ---- report interval (memory only) ----
  int GetReportInterval() const { return report_interval_.load(); }
  void SetReportInterval(int interval) { report_interval_.store(interval); }

 private:
  enum class SwitchKind : int { kGc = 0, kControl, kServerIo, kStopIo, kDirectReadChunk, kCount };

  // The pool and whether it has been stopped, so that it is stopped at most once.
  struct PoolHandle {
    common::ThreadPool* pool = nullptr;
    bool stopped = false;
  };

  std::atomic<bool>& SwitchFlag(SwitchKind kind);
  common::Error SetSwitch(SwitchKind kind, const std::string& value);
  // Deletes every key under the entity-lock prefix with the master's client.
  common::Error DeleteEntityLocks();
  int RecoverSwitch(SwitchKind kind);
  void StopPool();
  // The task deadlines' clock: the test's, else the real one.
  std::shared_ptr<common::Clock> TaskClock() const;

  const uint64_t thread_num_ = 30;
  // Made by the first Init, freed by Destroy or the destructor.
  std::unique_ptr<PoolHandle> thread_pool_;
  std::atomic<int64_t> task_call_budget_ns_{10'000'000'000LL};
  mutable std::mutex task_clock_mutex_;
  std::shared_ptr<common::Clock> task_clock_;  // protected by task_clock_mutex_

  std::atomic<bool> stop_io_switch_{false};
  std::atomic<bool> direct_read_chunk_flag_{false};
  std::atomic<bool> control_switch_{true};
  std::atomic<bool> gc_switch_{true};
  std::atomic<bool> server_io_switch_{true};
  // One per switch, held by its setter from the write to the memory change.
  std::mutex switch_mutexes_[static_cast<int>(SwitchKind::kCount)];
  std::atomic<int> report_interval_{kDefaultReportInterval};

  std::unique_ptr<SpaceMgr> space_mgr_;

  mutable std::mutex leader_mutex_;
  std::string leader_value_;  // protected by leader_mutex_

  // Held by StopOnFault while it clears the flag and counts the stop, and by BecomeLeader while it
  // checks the count and sets the flag: a stop is never followed by a leader flag set.
  std::mutex leadership_mutex_;
  std::atomic<bool> is_leader_{false};
  std::atomic<bool> stopped_on_fault_{false};
  std::atomic<uint64_t> stop_count_{0};
  // Set before the election starts; called by whichever thread stops the process.
  std::function<void()> stop_signal_;

  std::shared_ptr<RegionServiceImpl> region_service_;
  std::shared_ptr<ScaleService> scale_service_;
  std::shared_ptr<MigrateSlotsService> migrate_slots_service_;
  std::shared_ptr<KVLayerStatusService> kvlayer_status_service_;
  std::shared_ptr<TessaronElection> election_;
  mutable std::mutex fence_mutex_;
  std::shared_ptr<LeaderFence> leader_fence_;  // protected by fence_mutex_

  std::atomic<int> indexserver_slot_{0};

  // Set by Init (start-up thread), read afterwards.
  std::shared_ptr<common::coordinator::Client> client_;
  std::shared_ptr<MasterDB> master_db_;
  std::shared_ptr<chunk::ChunkMgr> chunk_mgr_;
  std::shared_ptr<fs::FsMgr> fs_mgr_;
  std::shared_ptr<StreamTable> stream_table_;
  std::shared_ptr<GcTaskMgr> gc_task_mgr_;
  std::shared_ptr<common::Configs> configs_;
  StreamTableFactory stream_table_factory_;
  std::shared_ptr<SlotServerFaultRecorder> slot_server_fault_recorder_;
};

}  // namespace qz
}  // namespace kv
}  // namespace tarn
}  // namespace quarn
