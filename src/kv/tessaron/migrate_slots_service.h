// MigrateSlotsService: the master's one slot-migration service. This file holds the record of the one
// move it runs at a time: the task state word with its names and texts, its guarded write, the slot
// and the two servers of the move, the last reply message, the two fault flags, the step timeouts, and
// the admission that keeps a migration run and an entity version update apart.
//
// Admission: a migration run is claimed with ClaimRun and ended with EndRun. An entity version update
// is admitted with AdmitUnlessMigrating. Both take admission_mutex_, and each tests the other's mark
// under it (the run tests the region service's update-version state, the update tests the run's
// claim and the task state), so a run and an update never start over each other. From a run's claim
// to its end IsMigrating is true, whatever the task state says at the moment.
//
// Thread safety: every method may be called from any thread: the thread that runs a move, the
// slot-stream readers that report steps, the registration service's heartbeat threads and the region
// service's RPC workers. The state word and the fault flags are atomic; the slot and the servers are
// published under task_mutex_; the reply message under return_msg_mutex_.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

namespace quarn {
namespace tarn {
namespace kv {
namespace qz {

class RegionServiceImpl;
class SlotServerRegisterService;

class MigrateSlotsService {
 public:
  enum State : int32_t {
    kTaskNotStart = 0,
    kMigrateOutPrepare = 1,
    kMigrateIn = 2,
    kMigrateOut = 3,
    kMigrateInFinal = 4,
    kMigrateSuccess = 5,
    kFromServerNotReady = 6,
    kFromServerLoadSlotFailed = 7,
    kFromServerFault = 8,
    kTargetServerLoadSlotFailed = 9,
    kTargetServerFault = 10,
    kUnloadSlotNoResponse = 11,
    kLoadSlotNoResponse = 12,
    kPersistViewFailed = 13,
    kStopFromServerIOFailed = 14,
  };

  // Timeouts in seconds, from the master's configuration (read once by the process).
  MigrateSlotsService(int32_t step1_timeout, int32_t step2_timeout, int32_t step3_timeout, int32_t step4_timeout,
                      int32_t total_timeout);
  MigrateSlotsService(const MigrateSlotsService&) = delete;
  MigrateSlotsService& operator=(const MigrateSlotsService&) = delete;

  // Not owned; set once at start-up before any move.
  void set_register_service(SlotServerRegisterService* service) { register_service_ = service; }
  void set_region_service(std::shared_ptr<RegionServiceImpl> service) { region_service_ = std::move(service); }
  SlotServerRegisterService* register_service() const { return register_service_; }
  RegionServiceImpl* region_service() const { return region_service_.get(); }

  // ---- fault flags ----
  void SetFromServerFault() { from_server_fault_.store(true); }
  void SetTargetServerFault() { target_server_fault_.store(true); }
  bool CheckFromServerIfFaultInMigrate() const { return from_server_fault_.load(); }
  bool CheckTargetServerIfFaultInMigrate() const { return target_server_fault_.load(); }

  // ---- task state ----
  // The text of a state; any value outside 1..14 gives that of 0.
  static std::string StateToString(State state);
  State GetTaskState() const { return static_cast<State>(task_state_.load()); }
  bool CheckIfDoingMigrateTask() const { return GetTaskState() != kTaskNotStart; }
  // Stores `state` in one atomic step unless it is a failure (6, 7, 8, 9, 13) and the task is not
  // running (state 0: a late report touches no finished task) or already failed (the first failure
  // wins).
  void SetTaskState(State state);

  // ---- the move's slot and servers ----
  void SetTask(int32_t slot, const std::string& from_server, const std::string& target_server);
  int32_t slot() const;
  std::string from_server() const;
  std::string target_server() const;
  // True while a task runs (state not 0) and `slot` is its slot.
  bool CheckSlotIfDoingMigrate(int32_t slot) const;

  // ---- reply message ----
  std::string GetMigrateReturnMsg() const;
  void SetMigrateReturnMsg(const std::string& message);

  // ---- admission of runs and version updates ----
  // Claims the one run: false while another run is claimed or an entity version update runs.
  bool ClaimRun();
  void EndRun();
  // A claimed run, or a task state not 0.
  bool IsMigrating() const;
  // Runs `admit` (which takes the update's mark) under the admission mutex unless IsMigrating; false
  // (and `admit` not run) while migrating.
  bool AdmitUnlessMigrating(const std::function<void()>& admit);

  void set_space_id(uint32_t space_id) { space_id_.store(space_id); }
  uint32_t space_id() const { return space_id_.load(); }
  int32_t step1_timeout() const { return step1_timeout_; }
  int32_t step2_timeout() const { return step2_timeout_; }
  int32_t step3_timeout() const { return step3_timeout_; }
  int32_t step4_timeout() const { return step4_timeout_; }
  int32_t total_timeout() const { return total_timeout_; }

 private:
  static bool IsFailure(int32_t state);
  std::string TaskText() const;

  // Set at start-up, read afterwards.
  SlotServerRegisterService* register_service_ = nullptr;  // not owned
  std::shared_ptr<RegionServiceImpl> region_service_;

  std::atomic<bool> from_server_fault_{false};
  std::atomic<bool> target_server_fault_{false};

  mutable std::mutex task_mutex_;
  int32_t slot_ = 0;           // protected by task_mutex_
  std::string from_server_;    // protected by task_mutex_
  std::string target_server_;  // protected by task_mutex_

  mutable std::shared_mutex return_msg_mutex_;
  std::string return_msg_;  // protected by return_msg_mutex_

  std::atomic<int32_t> task_state_{kTaskNotStart};
  std::atomic<uint32_t> space_id_{0};

  // Held while a run or an update is admitted; run_claimed_ changes only under it.
  std::mutex admission_mutex_;
  std::atomic<bool> run_claimed_{false};

  // Constant after construction.
  const int32_t step1_timeout_;
  const int32_t step2_timeout_;
  const int32_t step3_timeout_;
  const int32_t step4_timeout_;
  const int32_t total_timeout_;
};

}  // namespace qz
}  // namespace kv
}  // namespace tarn
}  // namespace quarn
