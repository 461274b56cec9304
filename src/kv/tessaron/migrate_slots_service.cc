// The record of the master's one slot move; see migrate_slots_service.h.
#include "kv/tessaron/migrate_slots_service.h"

#include "common/sync_point.h"
#include "kv/tessaron/peer_request.h"
#include "kv/tessaron/region_service.h"
#include "tarn_log.h"

namespace quarn {
namespace tarn {
namespace kv {
namespace qz {

// Holds the state of the one slot move and decides which changes to it are taken. The state word
// and fault flags are atomics, the slot with its two servers sits under one mutex and the reply
// text under another, so a reader of one never waits for a writer of another. State changes and
// the target's fault flag are stored first and then announced through Wake. A run is bracketed by
// ClaimRun and EndRun; a nonzero state word blocks new runs and updates as well, so the word must
// also be back at 0 before the next claim succeeds.
MigrateSlotsService::MigrateSlotsService(int32_t step1_timeout, int32_t step2_timeout, int32_t step3_timeout,
                                         int32_t step4_timeout, int32_t total_timeout)
    : step1_timeout_(step1_timeout),
      step2_timeout_(step2_timeout),
      step3_timeout_(step3_timeout),
      step4_timeout_(step4_timeout),
      total_timeout_(total_timeout) {}

std::string MigrateSlotsService::StateToString(State state) {
  switch (state) {
    case kMigrateOutPrepare:
      return "step 1(load slot read_only mode) maybe from slotserver fault or handle migrate out prepare timeout.";
    case kMigrateIn:
      return "step 2(load slot read write mode) maybe target slotserver fault or timeout";
    case kMigrateOut:
      return "step 3(stop IO), maybe from slotserver fault or stop io timeout";
    case kMigrateInFinal:
      return "step 4(replay WAL) timeout, maybe target slotserver fault";
    case kMigrateSuccess:
      return "migrate success.";
    case kFromServerNotReady:
      return "from slotserver not ready.";
    case kFromServerLoadSlotFailed:
      return "from slotserver load slot failed.";
    case kFromServerFault:
      return "from slotserver fault.";
    case kTargetServerLoadSlotFailed:
      return "target slotserver load slot failed.";
    case kTargetServerFault:
      return "target slotserver fault.";
    case kUnloadSlotNoResponse:
      return "server unload slot no response, maybe fault";
    case kLoadSlotNoResponse:
      return "server load slot no response, maybe fault";
    case kPersistViewFailed:
      return "after read-only(step 1) persist view failed";
    case kStopFromServerIOFailed:
      return "stop from server IO(close slot) failed";
    default:
      return "task not start";
  }
}

// States 10, 11, 12 and 14 also have fault texts but are not in this set, so SetTaskState stores
// them even over 0 or an earlier failure.
bool MigrateSlotsService::IsFailure(int32_t state) {
  return state == kFromServerNotReady || state == kFromServerLoadSlotFailed || state == kFromServerFault ||
         state == kTargetServerLoadSlotFailed || state == kPersistViewFailed;
}

// Takes task_mutex_, which is not recursive, so a caller must not already hold it. One lock covers
// all three fields, so the text never mixes two moves.
std::string MigrateSlotsService::TaskText() const {
  std::lock_guard<std::mutex> lock(task_mutex_);
  return "Migrate slot:" + std::to_string(slot_) + " from server:" + from_server_ +
         " target slotserver:" + target_server_;
}

void MigrateSlotsService::SetTaskState(State state) {
  int32_t current = task_state_.load();
  // The test and the store are one step: a failure report racing the driver's reset to 0, or another
  // failure, never overwrites what the test saw.
  while (true) {
    // A failure arriving while the word is 0 belongs to no running task; storing it would make
    // CheckIfDoingMigrateTask true and block the next ClaimRun.
    if (IsFailure(state) && current == kTaskNotStart) {
      TARN_LOG_LIMIT(qz_logger, info, kRequestLogWindowS, kRequestLogLines)
          << TaskText() << " already finished:" << current << ", don't set the state:" << state;
      return;
    }
    // The first failure stays: with 6 stored, a report of 8 is dropped. A state outside the
    // failure set, such as 0, passes both tests, which is how a failed task can be reset.
    if (IsFailure(state) && IsFailure(current)) {
      TARN_LOG_LIMIT(qz_logger, info, kRequestLogWindowS, kRequestLogLines)
          << TaskText() << " already set status failed:" << current << ", don't set the state:" << state;
      return;
    }
    // On a mismatch the exchange reloads current, and the loop repeats both tests on the new
    // value. Example: current was read as 2 and state is 8; if another thread stores 0 in between,
    // the exchange fails, current becomes 0 and the report is dropped. The weak form may also fail
    // spuriously, which costs one more pass.
    if (task_state_.compare_exchange_weak(current, state)) break;
  }
  // Reached only after a store; the dropped reports above return without waking anyone.
  Wake();
}

void MigrateSlotsService::SetTargetServerFault() {
  target_server_fault_.store(true);
  Wake();
}

void MigrateSlotsService::Wake() {
  // Under the mutex: a waiter between its test and its wait cannot miss it.
  std::lock_guard<std::mutex> lock(wake_mutex_);
  wake_cv_.notify_all();
}

// Publishes the three values together but leaves the state word alone, so CheckSlotIfDoingMigrate
// stays false for this slot until a nonzero state is stored.
void MigrateSlotsService::SetTask(int32_t slot, const std::string& from_server, const std::string& target_server) {
  std::lock_guard<std::mutex> lock(task_mutex_);
  slot_ = slot;
  from_server_ = from_server;
  target_server_ = target_server;
}

int32_t MigrateSlotsService::slot() const {
  std::lock_guard<std::mutex> lock(task_mutex_);
  return slot_;
}

std::string MigrateSlotsService::from_server() const {
  std::lock_guard<std::mutex> lock(task_mutex_);
  return from_server_;
}

std::string MigrateSlotsService::target_server() const {
  std::lock_guard<std::mutex> lock(task_mutex_);
  return target_server_;
}

bool MigrateSlotsService::CheckSlotIfDoingMigrate(int32_t slot) const {
  const State state = GetTaskState();
  // The parameter hides the accessor of the same name, hence this->slot(). While the state is 0
  // the test short-circuits and task_mutex_ is not taken.
  if (state == kTaskNotStart || slot != this->slot()) return false;
  TARN_LOG_LIMIT(qz_logger, info, kRequestLogWindowS, kRequestLogLines)
      << "Current slot:" << slot << " is migrating, task state:" << state << ".";
  return true;
}

std::string MigrateSlotsService::GetMigrateReturnMsg() const {
  std::string message;
  {
    // Readers share the lock, and the text is copied inside it so that logging happens after
    // release.
    std::shared_lock<std::shared_mutex> lock(return_msg_mutex_);
    message = return_msg_;
  }
  TARN_LOG_LIMIT(qz_logger, info, kRequestLogWindowS, kRequestLogLines) << "GetMigrateReturnMsg:" << message;
  return message;
}

void MigrateSlotsService::SetMigrateReturnMsg(const std::string& message) {
  {
    std::unique_lock<std::shared_mutex> lock(return_msg_mutex_);
    return_msg_ = message;
  }
  TARN_LOG_LIMIT(qz_logger, info, kRequestLogWindowS, kRequestLogLines) << "SetMigrateReturnMsg:" << message;
}

bool MigrateSlotsService::ClaimRun() { return ClaimRun(nullptr); }

bool MigrateSlotsService::ClaimRun(Refusal* why) {
  TARN_SYNC_POINT("MigrateSlotsService::ClaimRun:Start");
  Refusal refusal = Refusal::kNone;
  {
    // The tests and the claim form one step under this mutex. Of several threads claiming at once,
    // one sets run_claimed_ and the others then find it true.
    std::lock_guard<std::mutex> lock(admission_mutex_);
    // Without a region service no update counts as running. The update is tested before the run,
    // so when both hold the reason given is kUpdating.
    const bool updating = region_service_ != nullptr && region_service_->GetUpdateVersionState() != 0;
    if (updating) {
      refusal = Refusal::kUpdating;
    } else if (run_claimed_.load() || CheckIfDoingMigrateTask()) {
      refusal = Refusal::kRunning;
    } else {
      run_claimed_.store(true);
    }
  }
  if (refusal != Refusal::kNone) {
    TARN_LOG_LIMIT(qz_logger, info, kRequestLogWindowS, kRequestLogLines)
        << "slot migration refused: "
        << (refusal == Refusal::kUpdating ? "an entity version update runs" : "another migration runs");
  }
  if (why != nullptr) *why = refusal;
  TARN_SYNC_POINT("MigrateSlotsService::ClaimRun:Done");
  return refusal == Refusal::kNone;
}

// Drops the claim but does not touch the task state; if that is still nonzero, IsMigrating stays
// true and ClaimRun keeps refusing with kRunning.
void MigrateSlotsService::EndRun() {
  std::lock_guard<std::mutex> lock(admission_mutex_);
  run_claimed_.store(false);
}

// Takes no lock, which lets AdmitUnlessMigrating call it while holding admission_mutex_.
bool MigrateSlotsService::IsMigrating() const { return run_claimed_.load() || CheckIfDoingMigrateTask(); }

bool MigrateSlotsService::AdmitUnlessMigrating(const std::function<void()>& admit) {
  TARN_SYNC_POINT("MigrateSlotsService::AdmitUnlessMigrating:Start");
  std::lock_guard<std::mutex> lock(admission_mutex_);
  TARN_SYNC_POINT("MigrateSlotsService::AdmitUnlessMigrating:Locked");
  if (IsMigrating()) return false;
  // Runs with admission_mutex_ held, so the callback must not call ClaimRun, EndRun or
  // AdmitUnlessMigrating on this service: the mutex is not recursive. The update's mark has to be
  // set before the callback returns, or a ClaimRun right after the release would not see it.
  admit();
  return true;
}

}  // namespace qz
}  // namespace kv
}  // namespace tarn
}  // namespace quarn
