// The slot moves of MigrateSlotsService: the step commands and their resend loops, the reports that
// advance the task state, the wait that owns the timeouts, the in-place repair of a down slot and the
// smooth migration of a slot list. See migrate_slots_service.h for the threading rules.
#include <chrono>
#include <cstdlib>
#include <set>
#include <thread>

#include "common/sync_point.h"
#include "kv/tessaron/coordinator_keys.h"
#include "kv/tessaron/kvserver_register_service.h"
#include "kv/tessaron/master_db.h"
#include "kv/tessaron/migrate_slots_service.h"
#include "kv/tessaron/region_service.h"
#include "kv/tessaron/space/space_mgr.h"
#include "kv/tessaron/stream_table.h"
#include "kv/tessaron/tessaron.h"
#include "kv/tessaron/tessaron_common.h"
#include "tarn_log.h"

namespace quarn {
namespace tarn {
namespace kv {
namespace qz {

namespace {

using State = slotmasterpb::SlotStatus_State;
// A step-1 answer with this code is handled like code 0: the reported state alone then decides
// whether the move goes on.
constexpr int kCodeSlotInEmigration = -13124;
// Tolerated in step 1 as well, but just logged. The report must still say READ_ONLY_DB before the
// move advances.
constexpr int kCodeSlotNotFound = -13151;
constexpr uint64_t kStepCallId = 0;  // the step commands and the loads
// Kept apart from kStepCallId so that a late answer to a cleanup unload is not taken for the
// answer to a step command. CheckSlotMigratingAndChangeTaskState makes that distinction.
constexpr uint64_t kMigrateUnloadCallId = 2;
// WaitMigrateSlotFinish turns seconds into ticks with a fixed factor of 10, so this value and that
// factor must change together. At 100 ms, a limit of 30 s is 300 ticks.
constexpr int32_t kTickMs = 100;
// Also sets how long a server that cannot be written to stays registered, because SendCommand
// counts failures and pauses this long after each one it retries.
constexpr int32_t kResendPauseMs = 1000;

bool Down(const slotmasterpb::SlotStatus& status) { return status.state() == slotmasterpb::SlotStatus_State_DOWN; }

// A Host naming `server`, as the step commands carry it.
void SetHost(const std::string& server, slotmasterpb::Host* host) {
  // A server string without a usable port gives port 0 here instead of an error, so the command is
  // still built and sent.
  host->set_addr(get_ipv4_uint32_from_ip_port(server));
  host->set_port(get_port_uint32_from_ip_port(server).value_or(0));
}

common::Error NotLeader() {
  return common::Error(error::kQzCurrentTessaronIsNotLeader, "current tessaron not leader");
}

// Compares the magnitude of the error's code, so an error built with either sign matches. The
// `code` argument has to be positive, as a negative one would not match anything.
bool IsCode(const common::Error& e, int code) { return std::abs(e.Code()) == code; }

}  // namespace

// ---- seams ----

void MigrateSlotsService::Stop() {
  {
    // The flag is set under the mutex the waiters use. Otherwise the notify could fall between a
    // waiter's check of the flag and its going to sleep, and the waiter would sleep out its full
    // time.
    std::lock_guard<std::mutex> lock(wake_mutex_);
    stopping_.store(true);
  }
  wake_cv_.notify_all();
}

// An injected lookup takes precedence over the singleton's stream table. A missing table gives the
// same result as an unconnected server, so callers have one case to handle.
rpc::StreamId MigrateSlotsService::StreamIdOf(const std::string& server) const {
  if (stream_lookup_) return stream_lookup_(server);
  StreamTable* table = Tessaron::GetInstance()->stream_table();
  return table == nullptr ? rpc::INVALID_STREAM_ID : table->GetStreamId(server);
}

bool MigrateSlotsService::Leading() const {
  if (leading_) return leading_();
  return Tessaron::GetInstance()->IsLeader();
}

// Sleeps until the time is up or Stop() is called, without telling the caller which, so loops have
// to check stopping_ again afterwards. The widening to int64 matters: 3000 ms is 3,000,000,000 ns,
// which does not fit in 32 bits.
void MigrateSlotsService::Pause(int32_t ms) {
  std::unique_lock<std::mutex> lock(wake_mutex_);
  clock_->WaitUntil(lock, wake_cv_, NowNs() + int64_t{ms} * 1000000, [this] { return stopping_.load(); });
}

// One tick of WaitMigrateSlotFinish. The wait ends early on a stop, on a faulty target, or when
// the task reaches a state that the loop returns for. A change from one waiting step to the next
// does not end it.
void MigrateSlotsService::WaitTick(int32_t ms) {
  std::unique_lock<std::mutex> lock(wake_mutex_);
  clock_->WaitUntil(lock, wake_cv_, NowNs() + int64_t{ms} * 1000000, [this] {
    if (stopping_.load() || CheckTargetServerIfFaultInMigrate()) return true;
    switch (GetTaskState()) {
      // The states listed here must match those on which WaitMigrateSlotFinish keeps looping. If
      // one were missing, the wait would return at once on each pass, and the loop would burn
      // through its ticks without sleeping: a 60 s limit is 600 passes, gone in an instant.
      case kTaskNotStart:
      case kMigrateOutPrepare:
      case kMigrateIn:
      case kMigrateOut:
      case kMigrateInFinal:
      case kUnloadSlotNoResponse:
      case kLoadSlotNoResponse:
        return false;
      default:
        return true;
    }
  });
}

// ---- sending ----

common::Error MigrateSlotsService::SendCommand(const std::string& server, int slot,
                                               const slotmasterpb::ExchangeSlotsResponse& command,
                                               const CommandRule& rule) {
  // Writes one command, trying again until it is written or the rule ends the loop. Success means
  // that the command reached the stream or is no longer wanted, not that the server has acted on
  // it; the answer arrives later through CheckSlotMigratingAndChangeTaskState. The start time is
  // taken once, so the rule's timeout covers the writes and the pauses together.
  const int64_t start_ns = NowNs();
  int failures = 0;
  int attempts = 0;
  while (true) {
    // Tested at the head of the loop because Pause returns early on a stop, which then ends the
    // loop here before another write.
    if (stopping_.load()) return common::Error(-1, "tessaron is stopping");
    if (rule.check_leader && !Leading()) {
      TARN_LOG(qz_logger, warning) << "Current tessaron is not leader now, stop migrate slot:" << slot
                                   << ", stop notfiy slotserver:" << server << " (" << rule.name << ").";
      return NotLeader();
    }
    // The task has left the step this command belongs to, so sending it now could disturb a later
    // step. The result is success, which also means that a caller must set the state before it
    // sends: with the wrong state nothing is written and no error shows. A rule with -1 is tied to
    // no step.
    if (rule.serves_state >= 0 && GetTaskState() != rule.serves_state) {
      TARN_LOG(qz_logger, warning) << "Current migrate slot:" << this->slot() << " from:" << from_server()
                                   << " to:" << target_server() << ", may target slotserver already do next step,"
                                   << " task state:" << GetTaskState();
      return common::Error();
    }
    // Looked up again on each pass, so a server that reconnects under a new stream id during the
    // retries is reached.
    const rpc::StreamId stream = StreamIdOf(server);
    // Under the other rules a missing stream is treated as a failed write (EINVAL below) and
    // retried, which gives the server time to connect.
    if (rule.missing_stream_fails && stream == rpc::INVALID_STREAM_ID) {
      TARN_LOG(qz_logger, error) << "the stream of slotserver: " << server
                                 << " is invalid, maybe slotserver not started or fault!";
      return common::Error(-1, "from slotserver is fault or not started");
    }
    const int written = stream == rpc::INVALID_STREAM_ID ? EINVAL
                        : command_writer_                ? command_writer_(stream, command)
                                                         : WriteExchangeCommand(stream, command);
    if (written == 0) return common::Error();
    ++attempts;
    TARN_LOG(qz_logger, info) << "Notify slotserver:" << server << " " << rule.name << " slot:" << slot
                              << ", stream id:" << stream << ", write stream status:" << written;
    // Looked at after a failed write, so the command is tried at least once even when the server
    // is already marked as faulty. The rule chooses whether the target's or the source's flag
    // counts.
    const bool fault = rule.watch_target ? CheckTargetServerIfFaultInMigrate() : CheckFromServerIfFaultInMigrate();
    if (fault) {
      TARN_LOG(qz_logger, info) << "slotserver: " << server << " is fault, " << rule.name << " stopped, task status:"
                                << GetTaskState();
      return common::Error(-1, rule.fault_message);
    }
    // Tested before the pause, so a rule with one attempt returns without sleeping.
    // WriteMigrateInOnce relies on this when it runs on the pool's queue.
    if (rule.max_attempts > 0 && attempts >= rule.max_attempts) {
      TARN_LOG(qz_logger, warning) << "Notify slotserver:" << server << " " << rule.name << " slot:" << slot
                                   << " gave up after " << attempts << " failed writes.";
      return common::Error(-1, "write stream failed");
    }
    // The time is compared after a failed write and before the next pause. With a timeout of 3 s
    // and writes that fail at once, tries at about 0, 1, 2 and 3 s are made, and the fourth
    // failure ends the loop.
    if (rule.timeout_s > 0 && NowNs() - start_ns >= int64_t{rule.timeout_s} * 1000000000) {
      TARN_LOG(qz_logger, warning) << "Notify slotserver:" << server << " " << rule.name << " slot:" << slot
                                   << " not written within " << rule.timeout_s << "s.";
      return common::Error(-1, "write stream timeout");
    }
    ++failures;
    Pause(kResendPauseMs);
    // Unregistering does not end the loop. The count starts again, and the resends go on until one
    // of the checks above stops them.
    if (rule.unregisters && failures >= kUnregisterAfterFailedWrites) {
      if (register_service_ != nullptr) register_service_->SetSlotserverNotRegistered(server);
      failures = 0;
    }
  }
}

// Runs on the thread that later waits for the move. The task must already be in
// kMigrateOutPrepare, otherwise SendCommand reports success without writing.
common::Error MigrateSlotsService::NotifySlotServerMigrateOutPrepare(const std::string& server, int slot) {
  slotmasterpb::ExchangeSlotsResponse command;
  command.set_call_id(kStepCallId);
  SetHost(server, command.mutable_scale_migrate_out_prepare()->mutable_to());
  command.mutable_scale_migrate_out_prepare()->set_slot_sn(slot);
  TARN_LOG(qz_logger, info) << "Notify slotserver:" << server << " MigrateOutPrepare, that is load slot:" << slot
                            << " by read-only";
  // A source without a stream fails the move at once here instead of being retried. The step-1
  // limit applies to the writing alone; WaitMigrateSlotFinish then counts the same limit afresh
  // for the answer, so this step can last up to about twice step1_timeout_.
  return SendCommand(server, slot, command,
                     {"MigrateOutPrepare", true, false, true, true, kMigrateOutPrepare, step1_timeout_, 0,
                      "from slotserver is fault"});
}

// Makes a single write and records the outcome for later calls. It is called from the view-change
// callback first and then from WaitMigrateSlotFinish while migrate_in_pending_ is set, so the
// failure count lives in a member and not in a loop.
bool MigrateSlotsService::WriteMigrateInOnce(const std::string& server, int slot) {
  slotmasterpb::ExchangeSlotsResponse command;
  command.set_call_id(kStepCallId);
  SetHost(server, command.mutable_scale_migrate_in()->mutable_to());
  command.mutable_scale_migrate_in()->set_slot_sn(slot);
  TARN_LOG(qz_logger, info) << "Notify slotserver:" << server << " Migrate In slot:" << slot
                            << ", that is load slot by read-write";
  // One attempt and no timeout. The rule leaves unregistering off because a single attempt never
  // reaches SendCommand's own count; the count kept below does that work across calls.
  const common::Error e = SendCommand(server, slot, command,
                                      {"Migrate In", true, true, false, false, kMigrateIn, 0, 1,
                                       "target slotserver is fault"});
  // A failed write no longer matters once the task has left kMigrateIn, for example because the
  // target's PRE_READY report came in or the move failed. It then counts as done, so no resend
  // follows.
  const bool written = e.Ok() || GetTaskState() != kMigrateIn;
  if (written) {
    migrate_in_failures_.store(0);
  } else if (migrate_in_failures_.fetch_add(1) + 1 >= kUnregisterAfterFailedWrites) {
    // The count that leads here includes the present failure, since fetch_add returns the value
    // before the addition. It then starts again from 0, so a further run of failures is needed
    // before the next unregistering.
    if (register_service_ != nullptr) register_service_->SetSlotserverNotRegistered(server);
    migrate_in_failures_.store(0);
  }
  // The waiting thread polls this flag, and it is what makes a failed write be repeated.
  migrate_in_pending_.store(!written);
  return written;
}

common::Error MigrateSlotsService::NotifySlotServerMigrateIn(const std::string& server, int slot) {
  return WriteMigrateInOnce(server, slot) ? common::Error() : common::Error(-1, "write stream failed");
}

// Called on the thread that delivers the target's report, after the state has become kMigrateOut.
// A source without a stream is retried here until the fault flag, the step-3 limit or a change of
// state ends the loop.
common::Error MigrateSlotsService::NotifySlotServerMigrateOut(const std::string& server, int slot) {
  slotmasterpb::ExchangeSlotsResponse command;
  command.set_call_id(kStepCallId);
  SetHost(server, command.mutable_scale_migrate_out()->mutable_to());
  command.mutable_scale_migrate_out()->set_slot_sn(slot);
  TARN_LOG(qz_logger, info) << "Notify slotserver:" << server << " MigrateOut, that is stop slot:" << slot << "'s IO";
  return SendCommand(server, slot, command,
                     {"MigrateOut", true, false, true, false, kMigrateOut, step3_timeout_, 0,
                      "from slotserver is fault"});
}

// Also reached when the source is faulty and has not confirmed that its IO is stopped. The loop
// watches the target, since from here on the move depends on it.
common::Error MigrateSlotsService::NotifySlotServerMigrateInFinal(const std::string& server, int slot) {
  slotmasterpb::ExchangeSlotsResponse command;
  command.set_call_id(kStepCallId);
  SetHost(server, command.mutable_scale_migrate_in_final()->mutable_to());
  command.mutable_scale_migrate_in_final()->set_slot_sn(slot);
  TARN_LOG(qz_logger, info) << "Notify slotserver:" << server
                            << " the from server already stop io, Migrate In Final slot:" << slot;
  return SendCommand(server, slot, command,
                     {"Migrate In Final", true, true, true, false, kMigrateInFinal, step4_timeout_, 0,
                      "target slotserver is fault"});
}

// The second half of a reschedule, sent to the server that has just been asked to unload the slot.
// It carries kStepCallId, because the answer to it has to pass the call-id test while the task
// waits in kLoadSlotNoResponse.
common::Error MigrateSlotsService::NotifySlotServerLoadSlot(const std::string& server, int slot) {
  slotmasterpb::ExchangeSlotsResponse command;
  command.set_call_id(kStepCallId);
  SetHost(server, command.mutable_migrate_slot()->mutable_to_server());
  command.mutable_migrate_slot()->add_slot_sn(slot);
  TARN_LOG(qz_logger, info) << "Notify slotserver:" << server << " Load:" << slot << " by normal";
  return SendCommand(server, slot, command,
                     {"load", false, true, true, false, kLoadSlotNoResponse, step2_timeout_, 0,
                      "slotserver is fault"});
}

// Serves both as cleanup after a failed move and as the first half of a reschedule. It is tied to
// no task state, so it still goes out after the move has ended, and it is limited by attempts and
// not by time, so a dead server holds the caller up for a bounded number of pauses.
common::Error MigrateSlotsService::NotifySlotServerUnloadSlot(const std::string& server, int slot) {
  slotmasterpb::ExchangeSlotsResponse command;
  command.set_call_id(kMigrateUnloadCallId);
  command.mutable_migrate_slot()->add_slot_sn(slot);
  TARN_LOG(qz_logger, info) << "Notify slotserver:" << server << " Unload:" << slot << " by normal";
  // The server may be either end of the move, so which fault flag can end the retries is decided
  // here. In a reschedule both ends are the same server and the target's flag is used.
  return SendCommand(server, slot, command,
                     {"Unload", false, server == target_server(), false, false, -1, 0, kCleanupAttempts,
                      "slotserver is fault"});
}

// ---- reports ----

void MigrateSlotsService::CheckSlotMigratingAndChangeTaskState(const std::string& server, int slot,
                                                              const slotmasterpb::SlotStatus& status,
                                                              uint64_t call_id) {
  // Entry point for slot reports. It filters out those that do not belong to the current move and
  // passes the rest to the handler for the current step.
  const State state = GetTaskState();
  if (state == kTaskNotStart) {
    // A target that loaded a slot for a move that has ended must not keep it.
    if (status.state() == slotmasterpb::SlotStatus_State_PRE_READY) NotifySlotServerUnloadSlot(server, slot);
    return;
  }
  // One slot is moved at a time, so a report of another slot says nothing about this task.
  if (slot != this->slot()) {
    TARN_LOG(qz_logger, warning) << "Current input slot:" << slot << " is migrating is:" << this->slot()
                                 << ", task state:" << state << ", msg from:" << server;
    return;
  }
  // The reschedule's close wait takes any report of the slot; every other step waits for the answer to
  // a command with call id 0.
  if (state != kUnloadSlotNoResponse && call_id != kStepCallId) {
    // Example: in kMigrateOut a source report with code 0 counts as "IO stopped". Without this
    // filter, a late answer to an unload with call id 2 could end step 3 before the source has
    // handled the MigrateOut command.
    TARN_LOG(qz_logger, warning) << "Current slot:" << slot << " is migrating, task state:" << state
                                 << ", msg from:" << server << " answers call id:" << call_id
                                 << ", not this step's command, dropped.";
    return;
  }
  TARN_LOG(qz_logger, info) << "Current slot:" << slot << " is migrating, task state:" << state
                            << ", msg from:" << server;
  TaskStateChange(server, status);
}

// Handlers that start a next step set the new state first and send its command second, because
// SendCommand drops a command whose state is not current. States in which the move has ended fall
// to the default, so a late report cannot restart it.
void MigrateSlotsService::TaskStateChange(const std::string& server, const slotmasterpb::SlotStatus& status) {
  switch (GetTaskState()) {
    case kMigrateOutPrepare:
      HandleMigrateOutPrepareRsp(server, status);
      break;
    case kMigrateIn:
      HandleMigrateInRsp(server, status);
      break;
    case kMigrateOut:
      if (CheckStopSlotIORspNormal(server, status)) HandleStopSlotIORsp();
      break;
    case kMigrateInFinal:
      HandleMigrateInFinalRsp(server, status);
      break;
    case kUnloadSlotNoResponse:
      HandleCloseSlotRsp();
      break;
    case kLoadSlotNoResponse:
      HandleOpenSlotRsp(server, status);
      break;
    default:
      break;
  }
}

// Step 1 ends well only when the source itself reports READ_ONLY_DB. Then the new view is stored,
// and step 2 is sent from the callback of that change.
void MigrateSlotsService::HandleMigrateOutPrepareRsp(const std::string& server, const slotmasterpb::SlotStatus& status) {
  const std::string from = from_server();
  const int code = status.code();
  if (server != from) {
    TARN_LOG(qz_logger, warning) << "recieve slot msg from:" << server << ", slot status:" << status.state()
                                 << ", err code:" << code << ",from slotserver:" << from << " maybe fault.";
    return;
  }
  // Falls through to the state tests below. The slot's absence is not an error in itself, but
  // without READ_ONLY_DB the move stays in step 1 until another report or the timeout.
  if (code == kCodeSlotNotFound) {
    TARN_LOG(qz_logger, warning) << "Notify from slotserver:" << from
                                 << " to MigrateOutPrepare (load slot by read only), it return err:" << code
                                 << ", maybe already stop io, so slot not here";
  } else if (code != 0 && code != kCodeSlotInEmigration && !Down(status)) {
    TARN_LOG(qz_logger, warning) << "Notify from slotserver:" << from
                                 << " to MigrateOutPrepare (load slot by read only), it return err:" << code
                                 << ", now can not do migrate slot";
    // The message is set before the state. The state change is what lets the waiting thread
    // return, and it then reads the message, so the reverse order could give it an old or empty
    // text. The other failure branches keep the same order.
    SetMigrateReturnMsg(" load slot by read-only(step 1) failed, return error:" + std::to_string(code));
    SetTaskState(kFromServerNotReady);
    return;
  }
  if (Down(status)) {
    TARN_LOG(qz_logger, warning) << "Notify from slotserver:" << from
                                 << " to MigrateOutPrepare (load slot by read only), it return slot status:" << 1
                                 << ", slot DOWN, err_code:" << code << " need close slot first...";
    // Both ends are told to drop the slot, and the state changes only after the pause. Until then
    // the waiter stays in step 1, so the caller does not get the failure before the two servers
    // have had some time to close the slot.
    NotifySlotServerUnloadSlot(from, slot());
    NotifySlotServerUnloadSlot(target_server(), slot());
    Pause(2000);
    SetMigrateReturnMsg(" load slot by read-only(step 1) failed, return error:" + std::to_string(code));
    SetTaskState(kFromServerLoadSlotFailed);
    return;
  }
  // Another state is not a failure. The task stays in step 1, and a later report can still advance
  // it.
  if (status.state() != slotmasterpb::SlotStatus_State_READ_ONLY_DB) {
    TARN_LOG(qz_logger, warning) << "From slotserver:" << from << " return slot status:" << status.state()
                                 << ", err code:" << code << " slot:" << slot()
                                 << " expect status READ_ONLY_DB, but NOT!.";
    return;
  }
  // Must come before the view change. The callback's command serves kMigrateIn, so with the old
  // state SendCommand would return success without writing, the pending flag would be cleared and
  // the target would not hear of the move.
  SetTaskState(kMigrateIn);
  SpaceMgr* space_mgr = Tessaron::GetInstance()->space_mgr();
  // Without a space manager the view cannot be stored. The move fails as it does on a storing
  // error, with -1 as the code.
  if (space_mgr == nullptr) {
    SetMigrateReturnMsg(" after read-only(step 1) persist view failed, return error:-1");
    SetTaskState(kPersistViewFailed);
    return;
  }
  // Runs on the space's queue of the registry's pool, whose watchdog forbids a resend loop there: the
  // step-2 command is written once and the waiting thread writes it again while that failed.
  space_mgr->MigrateSlotChangeView(space_id(), slot(), ServerAddress(from), ServerAddress(target_server()),
                                   [this](const common::Error& e) {
                                     // The callback holds a bare `this`, so the service has to
                                     // outlive the change it queued. If the view was not stored,
                                     // the target is not told to load the slot.
                                     if (!e.Ok()) {
                                       SetMigrateReturnMsg(" after read-only(step 1) persist view failed, return error:" +
                                                           std::to_string(e.Code()));
                                       SetTaskState(kPersistViewFailed);
                                       return;
                                     }
                                     TARN_SYNC_POINT("MigrateSlotsService::MigrateIn:Write");
                                     WriteMigrateInOnce(target_server(), slot());
                                   });
}

void MigrateSlotsService::HandleMigrateInRsp(const std::string& server, const slotmasterpb::SlotStatus& status) {
  const std::string target = target_server();
  const std::string from = from_server();
  // The state is left as it is: the waiting thread makes its own leadership check on its next pass
  // and returns the error.
  if (!Leading()) {
    TARN_LOG(qz_logger, warning) << "Current tessaron is not leader now, stop migrate slot:" << slot()
                                 << " from:" << from << " to:" << target;
    return;
  }
  if (server != target) {
    TARN_LOG(qz_logger, warning) << "recieve slot msg from:" << server << ", slot:" << status.slot_sn()
                                 << ", slot status:" << status.state() << ", err code:" << status.code()
                                 << ",target slotserver:" << target;
    return;
  }
  const int reported = static_cast<int>(status.slot_sn());
  if (Down(status)) {
    TARN_LOG(qz_logger, warning) << "Target slotserver:" << target << " to do kMigrateIn (load slot:" << reported
                                 << ") failed, it return slot status:" << 1 << ", err code:" << status.code();
    // The source is told to close the slot as well, although the target failed. It was switched to
    // read-only in step 1 and would otherwise go on holding the slot in that mode.
    if (register_service_ != nullptr) {
      register_service_->NotifySlotServerUnloadSlot("DO kMigrateIn failed", target, reported);
      register_service_->NotifySlotServerUnloadSlot("DO kMigrateIn failed notify from server close slot", from,
                                                    reported);
    }
    SetMigrateReturnMsg(" load slot(step 2:kMigrateIn) failed, return error:" + std::to_string(status.code()));
    SetTaskState(kTargetServerLoadSlotFailed);
    return;
  }
  // An intermediate state is logged and the move keeps waiting in step 2. PRE_READY is what shows
  // that the target has loaded the slot far enough for the source to stop its IO.
  if (status.state() != slotmasterpb::SlotStatus_State_PRE_READY) {
    TARN_LOG(qz_logger, warning) << "Target slotserver:" << target << " return slot status:" << status.state()
                                 << ", err code:" << status.code() << " slot:" << slot()
                                 << " expect status PRE_READY, but NOT!.";
    return;
  }
  // The report proves that the target received the command, even if its write was recorded as
  // failed, so the waiting thread has nothing left to resend.
  migrate_in_pending_.store(false);
  SetTaskState(kMigrateOut);
  const common::Error e = NotifySlotServerMigrateOut(from, slot());
  // A faulty source is not waited for.
  if (e.Code() == -1 && CheckFromServerIfFaultInMigrate()) HandleStopSlotIORsp();
}

// Accepts three answers from the source: code 0 in any state, or the state UNDEFINED or DOWN with
// any code. So code -13151 with UNDEFINED passes, while READY with a non-zero code does not. A
// refused report leaves the task in kMigrateOut, where another report or the step-3 limit decides.
bool MigrateSlotsService::CheckStopSlotIORspNormal(const std::string& server, const slotmasterpb::SlotStatus& status) {
  const std::string from = from_server();
  const bool from_source = server == from;
  const bool normal = from_source && (status.code() == 0 || status.state() == slotmasterpb::SlotStatus_State_UNDEFINED ||
                                      Down(status));
  if (normal) {
    TARN_LOG(qz_logger, info) << "migrate step 3 rsp: recieve slot msg from:" << server << ", slot status:"
                              << status.state() << ", err code:" << status.code() << ", from slotserver:" << from
                              << ".";
  } else {
    TARN_LOG(qz_logger, warning) << "migrate step 3 rsp: recieve slot msg from:" << server << ", slot status:"
                                 << status.state() << ", err code:" << status.code()
                                 << (from_source ? ", from slotserver:" : ", not from slotserver:") << from << ".";
  }
  return normal;
}

// Starts step 4, either after the source's confirmation or without it when the source is faulty.
void MigrateSlotsService::HandleStopSlotIORsp() {
  SetTaskState(kMigrateInFinal);
  const common::Error e = NotifySlotServerMigrateInFinal(target_server(), slot());
  // A failure is just logged here. The state remains for WaitMigrateSlotFinish to judge, which
  // ends the move on the target's fault flag or on the step-4 limit.
  if (e.Code() == -1) {
    TARN_LOG(qz_logger, error) << "Migrate slot:" << slot() << " from:" << from_server() << "to " << target_server()
                               << " failed, target slotserver fault, let from slotserver load the slot, task status:"
                               << GetTaskState();
  } else {
    TARN_LOG(qz_logger, info) << "Migrate slot:" << slot() << " notify target slotserver:" << target_server()
                              << " from server:" << from_server() << " already stop io, task status:"
                              << GetTaskState();
  }
}

void MigrateSlotsService::HandleMigrateInFinalRsp(const std::string& server, const slotmasterpb::SlotStatus& status) {
  const std::string target = target_server();
  if (server != target) {
    TARN_LOG(qz_logger, warning) << "recieve slot msg from:" << server << ", slot status:" << status.state()
                                 << ", err code:" << status.code() << ",target slotserver:" << target;
    return;
  }
  const int reported = static_cast<int>(status.slot_sn());
  // Both ends are closed, since by now the source has been asked to stop its IO and the target
  // could not finish the replay. Neither is left holding the slot half open.
  if (Down(status)) {
    TARN_LOG(qz_logger, warning) << "Target slotserver:" << target << " to replay WAL failed, it return slot status:"
                                 << 1 << ", err code:" << status.code();
    if (register_service_ != nullptr) {
      register_service_->NotifySlotServerUnloadSlot("MigrateInFinal failed", target, reported);
      register_service_->NotifySlotServerUnloadSlot("MigrateInFinal failed notify from server close slot",
                                                    from_server(), reported);
    }
    SetMigrateReturnMsg(" Replay WAL(step 4:MigrateInFinal) failed, return error:" + std::to_string(status.code()));
    SetTaskState(kTargetServerLoadSlotFailed);
    return;
  }
  // READY from the target is the one report that completes a move between two servers. The change
  // of state lets the waiting thread return success.
  if (status.state() == slotmasterpb::SlotStatus_State_READY) {
    SetTaskState(kMigrateSuccess);
    TARN_LOG(qz_logger, info) << "Recive target server" << target << " report slot status:" << 3
                              << ", err code:" << status.code() << " already finish replayed WAL, migrate slot:"
                              << slot() << " from:" << from_server() << " to " << target
                              << " finished, task status:" << GetTaskState();
    return;
  }
  // Other states are logged without a change of state, so the target may still report READY within
  // the step-4 limit.
  TARN_LOG(qz_logger, warning) << "Target slotserver:" << target << " to replay WAL finish, it return slot status:"
                               << status.state() << ", err code:" << status.code();
}

// Neither the sender nor the content of the report is looked at: in this state a report of the
// slot is enough to go on to the load. The new state is set first because the load command serves
// kLoadSlotNoResponse.
void MigrateSlotsService::HandleCloseSlotRsp() {
  SetTaskState(kLoadSlotNoResponse);
  // The result is not used. If the load cannot be written or is not answered, the step-2 limit of
  // kLoadSlotNoResponse ends the wait.
  NotifySlotServerLoadSlot(target_server(), slot());
}

// Ends a reschedule. A state other than DOWN counts as reopened, which is a looser test than the
// READY that step 4 asks for.
void MigrateSlotsService::HandleOpenSlotRsp(const std::string& /*server*/, const slotmasterpb::SlotStatus& status) {
  if (Down(status)) {
    TARN_LOG(qz_logger, warning) << "from server:" << from_server() << ", target slotserver:" << target_server()
                                 << " to Reopen slot" << slot() << " failed, it return slot status:" << 1
                                 << ", err code:" << status.code();
    SetMigrateReturnMsg(" reschedule load slot failed, return error:" + std::to_string(status.code()));
    SetTaskState(kTargetServerLoadSlotFailed);
    return;
  }
  TARN_LOG(qz_logger, info) << "RescheduleDownSlot slot: " << slot() << " reopen success, from server:"
                            << from_server() << ", to server:" << target_server();
  SetTaskState(kMigrateSuccess);
}

// ---- faults and slot states ----

void MigrateSlotsService::CheckFaultServerIfMigrateServer(const std::string& server) {
  // Called with a server judged faulty by the heartbeat check. What follows depends on its role
  // and on the step: a source lost in step 1 ends the move, a source lost later is marked, and a
  // lost target is marked for the waiting thread.
  const State state = GetTaskState();
  if (state == kTaskNotStart) return;
  const std::string from = from_server();
  const std::string target = target_server();
  const std::string prefix = "Migrate slot:" + std::to_string(slot()) + " from slotserver:" + from +
                             " to slot server: " + target + ", but heartbeat check think slotserver:" + server +
                             " fault.";
  if (server == from) {
    TARN_LOG(qz_logger, warning) << prefix;
    // Later steps read this flag: a failed write of the step-3 command ends its retries on it, and
    // HandleMigrateInRsp then goes on to step 4.
    SetFromServerFault();
    if (state == kMigrateIn) {
      TARN_LOG(qz_logger, info) << prefix << ", from server already read-only open slot, so can continue to migrate slot.";
      return;
    }
    // Past step 1 the source's fault is only noted: a reschedule's server, source and target at once,
    // is left to the timeout of the state it waits in.
    if (state != kMigrateOutPrepare) return;
    SetTaskState(kFromServerFault);
  }
  if (server == target) {
    TARN_LOG(qz_logger, warning) << prefix;
    // No state is set here. WaitTick's condition and the head of the loop in WaitMigrateSlotFinish
    // both test the flag, and the loop turns it into kTargetServerFault.
    SetTargetServerFault();
  }
}

// Returns true unless the server is known to be normal: a server in no space, a failed query and
// another status all count as faulty. `role` is used for the log alone.
bool MigrateSlotsService::CheckSlotServerIfFault(const std::string& role, const std::string& server) {
  SpaceMgr* space_mgr = Tessaron::GetInstance()->space_mgr();
  SpaceID space = 0;
  if (space_mgr == nullptr || !space_mgr->GetSlotServerSpace(ServerAddress(server), &space)) {
    TARN_LOG(qz_logger, warning) << "slotsever " << server << " is Not in any space, no need to handle.";
    return true;
  }
  ServerState state = kServerState_Undefined;
  const common::Error e = space_mgr->QuerySlotServerStatus(space, ServerAddress(server), &state);
  if (e.Ok() && state == kServerState_Normal) {
    TARN_LOG(qz_logger, info) << "Check migrate slot " << role << ", slotserver:" << server
                              << " status is(normal):" << static_cast<int>(kServerState_Normal);
    return false;
  }
  TARN_LOG(qz_logger, warning) << "The " << role << " slotserver:" << server << " is not normal! Status is:"
                               << static_cast<int>(state);
  return true;
}

// Reads the slot's stored state name from the coordinator. `state` is written on success and left
// untouched on the error paths.
common::Error MigrateSlotsService::GetSlotStatus(int slot, std::string& state) {
  const std::string key = std::string(keys::kSlotStates) + std::to_string(slot);
  std::shared_ptr<common::coordinator::Client> client =
      register_service_ != nullptr ? register_service_->coordinator() : nullptr;
  if (client == nullptr) return common::Error(-1, "no coordinator client");
  // Slot state names are never empty, so an empty value after the read means that the key is absent.
  std::string value;
  const common::Error e = MasterDB(client).Get(key, &value);
  if (!e.Ok()) {
    TARN_LOG(qz_logger, error) << "Get slot: " << slot << ", slotstatus_key:" << key
                               << " status failed, Error: code=" << e.Code() << ", msg=" << e.Message();
    return e;
  }
  if (value.empty()) {
    TARN_LOG(qz_logger, error) << "Get slot: " << slot << ", slotstatus_key:" << key
                               << " is not exist, may be something wrong, or be deleted by someone.";
    return common::Error(-1, "slot not exist in etcd");
  }
  state = value;
  TARN_LOG(qz_logger, info) << "Get slot: " << slot << ", slotstatus_key:" << key << ", the slot status is:" << value;
  return common::Error();
}

// ---- the wait ----

common::Error MigrateSlotsService::FailWith(const std::string& message, State state) {
  TARN_LOG(qz_logger, error) << message << ", task state:" << state;
  return common::Error(-1, message.c_str());
}

common::Error MigrateSlotsService::WaitMigrateSlotFinish() {
  // Indexed by the state's number, so a state that is waited for must have a value below 15. Each
  // step has its own count, while `tick` runs on across the steps.
  int counters[15] = {0};
  // The two reschedule steps borrow limits: loading uses that of step 2 and unloading that of step
  // 3. States not named here get the step-4 limit.
  auto limit_of = [this](State state) {
    switch (state) {
      case kMigrateOutPrepare:
        return step1_timeout_;
      case kMigrateIn:
      case kLoadSlotNoResponse:
        return step2_timeout_;
      case kMigrateOut:
      case kUnloadSlotNoResponse:
        return step3_timeout_;
      default:
        return step4_timeout_;
    }
  };
  // The total limit in ticks of 100 ms, so 60 s gives 600 passes. The value is widened before the
  // multiplication to keep a large setting from overflowing.
  for (int64_t tick = 0; tick < static_cast<int64_t>(total_timeout_) * 10; ++tick) {
    const std::string from = from_server();
    const std::string target = target_server();
    const int moving = slot();
    if (stopping_.load()) {
      TARN_LOG(qz_logger, warning) << "tessaron is stopping, stop waiting for migrate slot:" << moving;
      return common::Error(-1, "tessaron is stopping");
    }
    // Returns without the cleanup unloads that a timeout sends, so a tessaron that has lost the
    // leadership issues no more commands for the slot from here.
    if (!Leading()) {
      TARN_LOG(qz_logger, warning) << "Current tessaron is not leader now, stop migrate slot:" << moving
                                   << " from:" << from << " to:" << target;
      return NotLeader();
    }
    // Done before the state is read, so the target's fault outranks whatever a report has just
    // set, kMigrateSuccess included.
    if (CheckTargetServerIfFaultInMigrate()) SetTaskState(kTargetServerFault);
    const State state = GetTaskState();
    const std::string prefix = "migrate slot:" + std::to_string(moving);
    switch (state) {
      case kTaskNotStart:
        break;
      case kMigrateOutPrepare:
      case kMigrateIn:
      case kMigrateOut:
      case kMigrateInFinal:
      case kUnloadSlotNoResponse:
      case kLoadSlotNoResponse: {
        const int32_t limit = limit_of(state);
        // The count rises before the comparison. With a limit of 30 s the 301st pass in the same
        // state fails, after 300 ticks of waiting. If the total limit is no larger than that, the
        // loop ends first and the total is reported.
        if (++counters[state] > limit * 10) return HandleMigrateFailedOrTimeout(state, limit);
        // The step-2 command's one write from the view change failed: written again once a second.
        if (state == kMigrateIn && migrate_in_pending_.load() && counters[state] % 10 == 0) {
          WriteMigrateInOnce(target, moving);
        }
        break;
      }
      case kMigrateSuccess:
        return common::Error();
      case kFromServerNotReady:
        return FailWith(prefix + ", from slotserver:" + from + " not ready," + GetMigrateReturnMsg(), state);
      case kFromServerLoadSlotFailed:
      case kPersistViewFailed:
      case kStopFromServerIOFailed:
        return FailWith(prefix + ", from slotserver:" + from + GetMigrateReturnMsg(), state);
      case kFromServerFault:
        return FailWith(prefix + ", from slotserver:" + from + " fault", state);
      case kTargetServerLoadSlotFailed:
        return FailWith(prefix + ", target slotserver:" + target + GetMigrateReturnMsg(), state);
      case kTargetServerFault:
        // Just the target is told to unload here, unlike after a timeout, where both ends are. The
        // slot is then recorded as down.
        NotifySlotServerUnloadSlot(target, moving);
        if (register_service_ != nullptr) register_service_->AddDownSlotToMap(moving);
        return FailWith(prefix + ", target slotserver:" + target + " fault", state);
    }
    // At 100 ms a tick this logs about every two seconds.
    if (tick % 20 == 0) {
      TARN_LOG(qz_logger, info) << "Wait slotserver: " << from << " migrate slot:" << moving << " to slotserver:"
                                << target << " Finish, current migrate task state:" << state;
    }
    // A reply that ends the move is acted on at once; any other change waits for the tick, so the
    // counters count ticks only.
    WaitTick(kTickMs);
  }
  // The total ran out while the task was still in a waiting state, so the cleanup is the same as
  // for a single step that timed out.
  return HandleMigrateFailedOrTimeout(GetTaskState(), total_timeout_);
}

// Without an answer it is unknown which end holds the slot, so both are told to unload it, and
// then it is recorded as down. The unloads are best effort: their results are dropped, and the
// caller gets the timeout error. `seconds` is the limit that ran out, for the message.
common::Error MigrateSlotsService::HandleMigrateFailedOrTimeout(State state, int seconds) {
  const std::string from = from_server();
  const std::string target = target_server();
  const int moving = slot();
  NotifySlotServerUnloadSlot(target, moving);
  NotifySlotServerUnloadSlot(from, moving);
  if (register_service_ != nullptr) register_service_->AddDownSlotToMap(moving);
  const std::string message = "migrate slot:" + std::to_string(moving) + " from:" + from + " to slotserver:" +
                              target + ", task state:" + std::to_string(state) + ", and not response " +
                              std::to_string(seconds) + " secods, stuck state: " + StateToString(state);
  TARN_LOG(qz_logger, error) << message;
  return common::Error(-1, message.c_str());
}

common::Error MigrateSlotsService::CheckSlotStatusAndRescheduleDownSlot(int slot, const std::string& server) {
  // The leader's own record of the slot decides: the stored state is written in the background and can
  // lag behind it by a back-off, and a READY that keep-alives confirm is never written at all. Only a
  // slot that nothing has reported to this leader yet is decided from the stored state.
  SpaceMgr* space_mgr = Tessaron::GetInstance()->space_mgr();
  // A missing space manager is treated like a slot without a report, so the stored state is used
  // in that case too.
  const slotmasterpb::SlotStatus_State known =
      space_mgr != nullptr ? space_mgr->GetSlotState(slot).state() : slotmasterpb::SlotStatus_State_UNDEFINED;
  std::string state;
  if (known != slotmasterpb::SlotStatus_State_UNDEFINED) {
    // Converted to its name so that both sources can be compared with "down" below.
    state = SlotStateToString(known);
    TARN_LOG(qz_logger, info) << "Get slot: " << slot << ", the slot status in memory is:" << state;
  } else {
    const common::Error e = GetSlotStatus(slot, state);
    if (!e.Ok()) return e;
  }
  // A slot that is not down needs no work. The error code returned for it is the one
  // DoMigrateSlotsSmoothly recognises as "skip this slot" and does not treat as a failure.
  if (state == "down") return RescheduleDownSlot(slot, server);
  return common::Error(error::kQzMigrateSlotsFromServerAndTargetServerIs,
                       "migrate slot(s) success, skip the slot(s) the from slotserver and target slotserver are the "
                       "same");
}

common::Error MigrateSlotsService::RescheduleDownSlot(int slot, const std::string& server) {
  // Set before the unload is sent, so that a quick report already finds the task waiting for it.
  // That report leads to HandleCloseSlotRsp, which sends the load, and HandleOpenSlotRsp then ends
  // the task while the call below waits.
  SetTaskState(kUnloadSlotNoResponse);
  const common::Error e = NotifySlotServerUnloadSlot(server, slot);
  if (!e.Ok()) {
    TARN_LOG(qz_logger, error) << "RescheduleDownSlot: " << slot << " notify slotserver:" << server
                               << " unload slot failed, from server:" << from_server()
                               << ", to server:" << target_server();
    return e;
  }
  return WaitMigrateSlotFinish();
}

// ---- smooth migration ----

common::Error MigrateSlotsService::DoMigrateSlotsSmoothly(std::vector<int> slots, const std::string& target) {
  // Moves the slots one after another and stops at the first real failure. Slots moved before that
  // stay on the target; nothing is rolled back.
  SpaceMgr* space_mgr = Tessaron::GetInstance()->space_mgr();
  SpaceID space = 0;
  if (space_mgr == nullptr || !space_mgr->GetSlotServerSpace(ServerAddress(target), &space)) {
    const std::string message = "slotsever " + target + " is Not added to any space.";
    TARN_LOG(qz_logger, warning) << message;
    return common::Error(error::kQzServerIndeterminateSpace, message.c_str());
  }
  if (register_service_ != nullptr && register_service_->SpaceExistDownSlot(space)) {
    TARN_LOG(qz_logger, info) << "Current cluster has down slots, for safe, stop DoMigrateSlotsSmoothly.";
    return common::Error(-1, "Current cluster has down slots, for safe, please wait!");
  }
  TARN_LOG(qz_logger, info) << "Now start DoMigrateSlotsSmoothly migrate:" << slots.size()
                            << " slots to target slotserver:" << target << "......";
  const rpc::StreamId stream = StreamIdOf(target);
  if (stream == rpc::INVALID_STREAM_ID) {
    TARN_LOG(qz_logger, warning) << "The stream of target slotserver:" << target
                                 << " is invalid, maybe the slotserver not started";
    return common::Error(-1, "migrate slots target slotserver is not started or fault!");
  }
  // The refusals up to here happen before the run is claimed, so they return without any clean-up.
  if (stopping_.load()) return common::Error(-1, "tessaron is stopping");
  Refusal why = Refusal::kNone;
  // Gives this call sole use of the task fields. From here on each return has to go through
  // end_run, or later runs would be refused.
  if (!ClaimRun(&why)) {
    if (why == Refusal::kUpdating) {
      TARN_LOG(qz_logger, warning) << "gc update region version now or client is doing snap.";
      return common::Error(-1, "gc update region version now or client is doing snap!");
    }
    TARN_LOG(qz_logger, warning) << "Already had migrate slots smoothly task started, to slotserver:" << target
                                 << ", current task state:" << GetTaskState() << ", doing slot:" << slot()
                                 << ", from slotserver:" << from_server() << ", please wait and retry later";
    return common::Error(-1, "already had migrate slots task!");
  }
  set_space_id(space);
  if (register_service_ != nullptr) register_service_->SetMigrating(true);
  // The claim is given up last. If it were released earlier, a new run could start and then have
  // its state overwritten with kTaskNotStart by this one.
  auto end_run = [this] {
    if (register_service_ != nullptr) register_service_->SetMigrating(false);
    SetTaskState(kTaskNotStart);
    EndRun();
  };
  if (!Leading()) {
    TARN_LOG(qz_logger, warning) << "Current tessaron is not leader now, stop migrate slot:" << slot()
                                 << " from:" << from_server() << " to:" << target_server();
    end_run();
    return NotLeader();
  }
  // Stays 0 when the problem is not one particular slot, which selects between the two messages.
  int bad = 0;
  // The whole list is checked before the first move, so a wrong slot near the end does not leave
  // the list half migrated.
  if (!CheckSlotsAndSlotServerSameSpace(slots, target, &bad)) {
    const std::string message = bad == 0 ? "slotserver:" + target + " not added to space or space no slots"
                                         : "slot:" + std::to_string(bad) + " and slotserver:" + target +
                                               " do not belong to same space.";
    TARN_LOG(qz_logger, warning) << message;
    end_run();
    return common::Error(error::kQzSlotserverAndSlotNotInSameSpace, message.c_str());
  }
  common::Error last;
  std::string handled;
  for (int slot : slots) {
    // Needed for each slot: the one before left its final state behind, and the step-1 command is
    // written only in kMigrateOutPrepare.
    SetTaskState(kMigrateOutPrepare);
    handled += std::to_string(slot) + ",";
    common::Error e = MigrateSlotSmoothly(slot, target);
    if (!e.Ok() && !IsCode(e, error::kQzMigrateSlotsFromServerAndTargetServerIs)) {
      end_run();
      TARN_LOG(qz_logger, error) << "Migrate slot:" << slot << " failed, error code:" << e.Code()
                                 << ", error msg:" << e.Message();
      return e;
    }
    // Remembers that a slot was skipped. For slots 5, 6 and 7 with 6 already up on the target, 5
    // and 7 are moved and the call returns the skip code of 6. A slot that was down and has been
    // repaired in place returns success and leaves no trace here.
    if (!e.Ok()) last = e;
    Pause(500);
  }
  end_run();
  TARN_LOG(qz_logger, info) << "Migrate slots:" << handled << " to slotserver:" << target
                            << " successfully, err code:" << last.Code() << ", err msg:" << last.Message();
  return last;
}

common::Error MigrateSlotsService::MigrateSlotSmoothly(int slot, const std::string& target) {
  // Without a register service the owner is unknown, and the slot is refused like one that no
  // server manages.
  const std::string from =
      register_service_ != nullptr ? register_service_->QuerySlotBelongsToWhichSlotServer(slot, true) : "";
  if (from.empty()) {
    SetTask(slot, from_server(), target_server());
    TARN_LOG(qz_logger, error) << "Migrate slot:" << slot << " has no from server.";
    return common::Error(-1, "slot not manage by any slotserver");
  }
  // Must precede the first command, because reports are matched against slot() and their senders
  // against from_server() and target_server().
  SetTask(slot, from, target);
  if (from == target) {
    TARN_LOG(qz_logger, warning) << "Migrate slot:" << slot << " from slotserver:" << from << " to slot server: "
                                 << target << " are the same.";
    // A target flag left over from an earlier move would end the reschedule on the first pass of
    // its wait.
    from_server_fault_.store(false);
    target_server_fault_.store(false);
    return CheckSlotStatusAndRescheduleDownSlot(slot, target);
  }
  TARN_LOG(qz_logger, info) << "Migrate slot:" << slot << " from slotserver:" << from << " to slot server: " << target
                            << ", step1 timeout:" << step1_timeout_ << "s, step2 timeout:" << step2_timeout_
                            << "s, step3 timeout:" << step3_timeout_ << "s, step4 timeout:" << step4_timeout_
                            << "s, total timeout:" << total_timeout_ << "s.";
  if (CheckSlotServerIfFault("from_slotserver", from) || CheckSlotServerIfFault("target_slotserver", target)) {
    const std::string message =
        " from slotserver:" + from + " or target slotserver: " + target + " faulted, cannot do migrate.";
    // Takes the slot out of the task again. The state is still kMigrateOutPrepare at this point,
    // and with slot 0 in the task a report of the refused slot no longer matches and is dropped.
    SetTask(0, from, target);
    TARN_LOG(qz_logger, error) << "Migrate slot:" << slot << message;
    return common::Error(-1, message.c_str());
  }
  // These members outlive a move, so they are reset before the first command. Resetting them after
  // it could wipe out a fault or a failed write that belongs to this move.
  from_server_fault_.store(false);
  target_server_fault_.store(false);
  migrate_in_pending_.store(false);
  migrate_in_failures_.store(0);
  const common::Error sent = NotifySlotServerMigrateOutPrepare(from, slot);
  // No wait is started when the step-1 command could not be delivered. If the state changed during
  // the sending, SendCommand returns success instead, and the wait below reads the outcome from
  // the state.
  if (!sent.Ok()) return sent;
  return WaitMigrateSlotFinish();
}

// Checks the list against the slots of the server's space and stops at the first one outside it.
// `bad_slot` is written in that case alone, so the caller should initialise it. An empty list
// passes if the space has slots.
bool MigrateSlotsService::CheckSlotsAndSlotServerSameSpace(const std::vector<int>& slots, const std::string& server,
                                                           int* bad_slot) {
  SpaceMgr* space_mgr = Tessaron::GetInstance()->space_mgr();
  SpaceID space = 0;
  if (space_mgr == nullptr || !space_mgr->GetSlotServerSpace(ServerAddress(server), &space)) {
    TARN_LOG(qz_logger, warning) << "slotsever " << server << " is Not added to any space.";
    return false;
  }
  std::set<int> space_slots;
  if (!space_mgr->GetSpaceSlots(space, &space_slots)) {
    TARN_LOG(qz_logger, warning) << "space:" << space << " no slots.";
    return false;
  }
  for (int slot : slots) {
    if (space_slots.count(slot) != 0) continue;
    *bad_slot = slot;
    std::string listed;
    for (int s : space_slots) listed += std::to_string(s) + ", ";
    TARN_LOG(qz_logger, warning) << "slot:" << slot << " no belongs to space:" << space
                                 << ", space has these slots:" << listed;
    return false;
  }
  return true;
}

}  // namespace qz
}  // namespace kv
}  // namespace tarn
}  // namespace quarn
