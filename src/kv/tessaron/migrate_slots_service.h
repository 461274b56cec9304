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
// Moves: DoMigrateSlotsSmoothly moves a list of slots to one target, one slot at a time, each in four
// steps written on the slot-exchange streams (source read-only, target read-write, source stops IO,
// target replays its log); the reports come back through CheckSlotMigratingAndChangeTaskState on the
// stream readers' threads and advance the state word, and the thread that started the run polls it in
// WaitMigrateSlotFinish, which owns every step's timeout. Every resend loop ends on success, its fault
// flag, a state that left the step it serves, loss of leadership, its step's timeout or Stop; clean-up
// unloads give up after kCleanupAttempts. No resend runs on a registry-pool queue: the view change's
// completion writes the step-2 command once and the waiting thread writes it again while it failed.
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
#include <condition_variable>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/error.h"
#include "rpc/stream.h"
#include "slotmasterrpc.pb.h"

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

  // Attempts of a clean-up unload (a failed move, a stray PRE_READY) before the slot is left to the
  // down-slot repair.
  static constexpr int kCleanupAttempts = 3;
  // Failed writes of one command after which the server is taken out of the registered set.
  static constexpr int kUnregisterAfterFailedWrites = 20;

  // Test seams; the defaults are the stream table with StreamWrite, Tessaron::IsLeader and the real
  // clock. Every interval (the wait's 100 ms tick, the 1 s resend pause, the 500 ms between slots, the
  // 2 s after a DOWN in step 1, the step bounds of the resend loops) is measured on the clock, and every
  // pause ends early on Stop. Set before any move.
  using StreamLookup = std::function<rpc::StreamId(const std::string& server)>;
  using CommandWriter = std::function<int(rpc::StreamId stream, const slotmasterpb::ExchangeSlotsResponse& command)>;
  void set_stream_lookup(StreamLookup lookup) { stream_lookup_ = std::move(lookup); }
  void set_command_writer(CommandWriter writer) { command_writer_ = std::move(writer); }
  void set_leading(std::function<bool()> leading) { leading_ = std::move(leading); }
  void set_clock(std::shared_ptr<common::Clock> clock) { clock_ = std::move(clock); }

  // Shutdown: every wait and resend loop ends at its next test (within one pause); later runs refuse.
  void Stop();
  bool stopping() const { return stopping_.load(); }

  // Not owned; set once at start-up before any move.
  void set_register_service(SlotServerRegisterService* service) { register_service_ = service; }
  void set_region_service(std::shared_ptr<RegionServiceImpl> service) { region_service_ = std::move(service); }
  SlotServerRegisterService* register_service() const { return register_service_; }
  RegionServiceImpl* region_service() const { return region_service_.get(); }

  // ---- fault flags ----
  void SetFromServerFault() { from_server_fault_.store(true); }
  // Also wakes the wait, which turns the flag into state 10.
  void SetTargetServerFault();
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

  // ---- smooth migration (the console and the automatic balance) ----
  // Moves `slots` one after another to `target` ("ip:port"): 0, 13229 when the last skipped slot was
  // already on the target, or the first error that stopped the run (refusals before any message:
  // 13248, -1, 13212, 13253).
  common::Error DoMigrateSlotsSmoothly(std::vector<int> slots, const std::string& target);
  common::Error MigrateSlotSmoothly(int slot, const std::string& target);
  bool CheckSlotsAndSlotServerSameSpace(const std::vector<int>& slots, const std::string& server, int* bad_slot);

  // ---- the wait, its failures and the in-place repair ----
  void CheckFaultServerIfMigrateServer(const std::string& server);
  bool CheckSlotServerIfFault(const std::string& role, const std::string& server);
  common::Error GetSlotStatus(int slot, std::string& state);
  common::Error WaitMigrateSlotFinish();
  common::Error HandleMigrateFailedOrTimeout(State state, int seconds);
  common::Error CheckSlotStatusAndRescheduleDownSlot(int slot, const std::string& server);
  common::Error RescheduleDownSlot(int slot, const std::string& server);

  // ---- the step protocol (reports arrive on the stream readers' threads) ----
  // `call_id` is that of the stream message that carried `status`: a server echoes the call id of the
  // command it answers. Step commands and loads carry 0 and unloads 1 or 2, so while a step's answer
  // is awaited only reports with call id 0 are taken; an unload's answer that arrives late (a failed
  // move's clean-up, answered during the next move) is no step answer.
  void CheckSlotMigratingAndChangeTaskState(const std::string& server, int slot,
                                            const slotmasterpb::SlotStatus& status, uint64_t call_id);
  void TaskStateChange(const std::string& server, const slotmasterpb::SlotStatus& status);
  common::Error NotifySlotServerMigrateOutPrepare(const std::string& server, int slot);
  common::Error NotifySlotServerMigrateIn(const std::string& server, int slot);
  common::Error NotifySlotServerMigrateOut(const std::string& server, int slot);
  common::Error NotifySlotServerMigrateInFinal(const std::string& server, int slot);
  common::Error NotifySlotServerLoadSlot(const std::string& server, int slot);
  common::Error NotifySlotServerUnloadSlot(const std::string& server, int slot);
  void HandleMigrateOutPrepareRsp(const std::string& server, const slotmasterpb::SlotStatus& status);
  void HandleMigrateInRsp(const std::string& server, const slotmasterpb::SlotStatus& status);
  bool CheckStopSlotIORspNormal(const std::string& server, const slotmasterpb::SlotStatus& status);
  void HandleStopSlotIORsp();
  void HandleMigrateInFinalRsp(const std::string& server, const slotmasterpb::SlotStatus& status);
  void HandleCloseSlotRsp();
  void HandleOpenSlotRsp(const std::string& server, const slotmasterpb::SlotStatus& status);

  // Why ClaimRun refused.
  enum class Refusal { kNone, kUpdating, kRunning };
  bool ClaimRun(Refusal* why);

  void set_space_id(uint32_t space_id) { space_id_.store(space_id); }
  uint32_t space_id() const { return space_id_.load(); }
  int32_t step1_timeout() const { return step1_timeout_; }
  int32_t step2_timeout() const { return step2_timeout_; }
  int32_t step3_timeout() const { return step3_timeout_; }
  int32_t step4_timeout() const { return step4_timeout_; }
  int32_t total_timeout() const { return total_timeout_; }

 private:
  // One command and how its resend loop ends.
  struct CommandRule {
    const char* name;           // operation name, for the logs
    bool check_leader;          // loss of leadership ends the loop with 13212
    bool watch_target;          // the target's fault flag ends it (else the source's)
    bool unregisters;           // every kUnregisterAfterFailedWrites failures unregister the server
    bool missing_stream_fails;  // no stream: -1 "from slotserver is fault or not started" at once
    int32_t serves_state;       // the loop ends (success) once the state left it; -1: no such test
    int32_t timeout_s;          // the loop ends (-1) after this long; 0: no time bound
    int max_attempts;           // 0: unbounded by count
    const char* fault_message;
  };
  common::Error SendCommand(const std::string& server, int slot, const slotmasterpb::ExchangeSlotsResponse& command,
                            const CommandRule& rule);
  // One write of the step-2 command; false when it failed (the waiting thread writes it again).
  bool WriteMigrateInOnce(const std::string& server, int slot);
  bool Leading() const;
  // The server's slot-exchange stream, or rpc::INVALID_STREAM_ID.
  rpc::StreamId StreamIdOf(const std::string& server) const;
  int64_t NowNs() const { return clock_->NowNs(); }
  void Pause(int32_t ms);
  // One tick of the wait: until `ms` have passed on the clock, Stop, or the state left the running
  // ones (a reply ended the move, or the target's fault flag was set); what came first is seen by the
  // caller's next look.
  void WaitTick(int32_t ms);
  // Wakes the tick and the pauses (after a change they look at).
  void Wake();
  common::Error FailWith(const std::string& message, State state);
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
  // The step-2 command is still to be written (its one write from the view change failed).
  std::atomic<bool> migrate_in_pending_{false};
  std::atomic<int> migrate_in_failures_{0};

  StreamLookup stream_lookup_;
  CommandWriter command_writer_;
  std::function<bool()> leading_;
  std::shared_ptr<common::Clock> clock_ = common::Clock::Real();
  std::atomic<bool> stopping_{false};
  std::mutex wake_mutex_;
  // With wake_mutex_: wakes the pauses on Stop, and the tick also on a change of the state or of the
  // target's fault flag.
  std::condition_variable wake_cv_;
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
