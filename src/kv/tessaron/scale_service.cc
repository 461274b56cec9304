// Expand and shrink tasks of slot servers; see scale_service.h.
#include "kv/tessaron/scale_service.h"

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include "kv/tessaron/coordinator_keys.h"
#include "kv/tessaron/peer_request.h"
#include "kv/tessaron/tessaron_common.h"
#include "tarn_log.h"

namespace quarn {
namespace tarn {
namespace kv {
namespace qz {

namespace coord = common::coordinator;

namespace {

// Two creations in one millisecond clash on the key; the later one moves on this many times at most.
constexpr int kCreateAttempts = 5;

// Picks the key prefix of one kind of task. Both prefixes end in "/", so TaskKey can append the
// address directly, and a prefix read of either one lists that kind alone.
const char* Prefix(bool expand) { return expand ? keys::kExpandTask : keys::kShrinkTask; }

std::string TaskKey(const char* prefix, const std::string& address, const std::string& task_id) {
  return prefix + address + "/" + task_id;
}

// Token `index` of `key` split at every "/", empty tokens kept; "" when the key has fewer than six.
std::string TaskKeyToken(const std::string& key, size_t index) {
  std::vector<std::string> tokens;
  size_t begin = 0;
  while (true) {
    const size_t slash = key.find('/', begin);
    // A key that ends in "/" yields a last empty token, so "/tarn/qz/expandtask//" counts six
    // tokens, with both address and id empty. Callers therefore test for empty strings, not for a
    // token count.
    tokens.push_back(key.substr(begin, slash == std::string::npos ? std::string::npos : slash - begin));
    if (slash == std::string::npos) break;
    begin = slash + 1;
  }
  return tokens.size() < 6 ? std::string() : tokens[index];
}

// The answer of `future`; throws what the future throws, and gives up once the service stops.
template <typename T>
T Await(const coord::future::Future<T>& future, const std::atomic<bool>& stopping) {
  std::optional<T> result = coord::future::GetUnlessStopping(future, stopping);
  // An abandoned wait becomes an exception so that the catch blocks which handle a failing
  // coordinator handle the stop too. Code that calls Await or GetNow outside a try block would let
  // it escape from the service.
  if (!result) throw std::runtime_error("tessaron is stopping, coordinator call abandoned");
  return std::move(*result);
}

// The answer of a range read; throws what Await throws.
coord::RangeResult GetNow(coord::Client* client, const std::string& key, bool prefix,
                          const std::atomic<bool>& stopping) {
  if (prefix) return Await(client->kv()->Get(ToBytes(key), {coord::OpOption::WithPrefix()}), stopping);
  return Await(client->kv()->Get(ToBytes(key), {}), stopping);
}

}  // namespace

std::string CoordinatorErrorText(const coord::Error& error) {
  return "Error: code=" + std::to_string(error.Code()) + ", msg=" + error.Message();
}

std::string get_ip_port_from_task_key(const std::string& key) { return TaskKeyToken(key, 4); }

std::string get_task_id_from_task_key(const std::string& key) { return TaskKeyToken(key, 5); }

// The default clock is the system clock, which may be set back or read twice within a millisecond.
// Ids drawn from it are therefore not unique by themselves; CreateTask gets uniqueness from its
// transaction.
ScaleService::ScaleService()
    : clock_([] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
            .count();
      }) {}

// Reserves nothing: two calls within one millisecond return the same text. CreateTask reads the
// clock itself because it has to count on from the value after a clash.
std::string ScaleService::GetTaskId() { return std::to_string(clock_()); }

// Overwrites whatever the key holds, without comparing the old value. A failure can come back in
// two ways: as an error inside the answer, whose code is passed on, or as an exception, including
// the one Await throws on a stop, which becomes -1.
common::Error ScaleService::UpdateStatusToCoordinator(const std::string& key, const std::string& value) {
  try {
    const coord::PutResult result = Await(client_->kv()->Put(ToBytes(key), ToBytes(value), {}), stopping_);
    if (!result.error.Ok()) {
      TARN_LOG_LIMIT(qz_logger, error, kRequestLogWindowS, kRequestLogLines)
          << "Record key: " << key << ", value:" << value << ", to coordinator, " << CoordinatorErrorText(result.error);
      return common::Error(result.error.Code(), result.error.Message().c_str());
    }
  } catch (const std::exception& e) {
    TARN_LOG_LIMIT(qz_logger, error, kRequestLogWindowS, kRequestLogLines)
        << "Record key:" << key << " value:" << value << ", exception:" << e.what();
    return common::Error(-1, e.what());
  }
  TARN_LOG(qz_logger, debug) << "Record key: " << key << " value:" << value << " to coordinator success";
  return common::Error();
}

// Writes the status the task carries at that moment, so the caller sets `task.status` first. The
// key is rebuilt from the address and id, which must still be the ones read from the record;
// otherwise a second record appears and the first keeps its old status.
common::Error ScaleService::GenerateExpandTaskToCoordinator(TaskInfo& task) {
  return UpdateStatusToCoordinator(TaskKey(keys::kExpandTask, task.slotserver, task.task_id), task.status);
}

common::Error ScaleService::GenerateShrinkTaskToCoordinator(TaskInfo& task) {
  return UpdateStatusToCoordinator(TaskKey(keys::kShrinkTask, task.slotserver, task.task_id), task.status);
}

// Takes the new status separately, so after DoShrinkTask writes "done" or "failed" this way its
// local task still says "doing".
common::Error ScaleService::UpdateShrinkTaskStatus(TaskInfo& task, const std::string& status) {
  return UpdateStatusToCoordinator(TaskKey(keys::kShrinkTask, task.slotserver, task.task_id), status);
}

common::Error ScaleService::UpdateSlotServerStatus(const std::string& address, const std::string& state) {
  return UpdateStatusToCoordinator(keys::kRegisterSlotServer + address, state);
}

// An unreadable registration counts as not registered. CreateShrinkTask relies on that direction:
// when in doubt it refuses, and the operator then sees the "NOT in cluster" text even if the cause
// was a failed read, which only the log tells apart.
bool ScaleService::CheckSlotServerIfInCluster(const std::string& address) {
  try {
    const coord::RangeResult result = GetNow(client_.get(), keys::kRegisterSlotServer + address, false, stopping_);
    if (!result.error.Ok()) {
      TARN_LOG_LIMIT(qz_logger, error, kRequestLogWindowS, kRequestLogLines)
          << "Check slotserver: " << address << " if in cluster failed, " << CoordinatorErrorText(result.error);
      return false;
    }
    if (result.kvs.empty()) {
      TARN_LOG_LIMIT(qz_logger, warning, kRequestLogWindowS, kRequestLogLines)
          << "The slotserver:" << address << " NOT in this cluster.";
      return false;
    }
    return true;
  } catch (const std::exception& e) {
    TARN_LOG_LIMIT(qz_logger, error, kRequestLogWindowS, kRequestLogLines)
        << "check slotserver " << address << " if in cluster exception: " << e.what();
    return false;
  }
}

// Here doubt leads to true, the opposite of CheckSlotServerIfInCluster, yet with the same effect:
// CreateShrinkTask creates nothing while the state is unknown.
bool ScaleService::CheckIfDoingShrinkTask(const std::string& address) {
  try {
    const coord::RangeResult result = GetNow(client_.get(), keys::kRegisterSlotServer + address, false, stopping_);
    if (!result.error.Ok()) {
      TARN_LOG_LIMIT(qz_logger, error, kRequestLogWindowS, kRequestLogLines)
          << "Check slotserver: " << address << " if in cluster failed, " << CoordinatorErrorText(result.error);
      return true;
    }
    if (result.kvs.empty()) {
      TARN_LOG_LIMIT(qz_logger, error, kRequestLogWindowS, kRequestLogLines)
          << "The slotserver:" << address << " NOT in this cluster, no need to shrink this slotserver.";
      // CreateShrinkTask has already seen a registration when it calls this, so on that path an
      // empty result means the record vanished between the two reads.
      return true;
    }
    // The whole word must match, unlike the search for "fault" in the other checks. The empty
    // check above has to come first, since front() needs an element.
    return result.kvs.front().value.string() == "shrink";
  } catch (const std::exception& e) {
    TARN_LOG_LIMIT(qz_logger, error, kRequestLogWindowS, kRequestLogLines)
        << "check slotserver " << address << " if in cluster exception: " << e.what();
    return true;
  }
}

bool ScaleService::CheckShrinkTaskIfExists(const std::string& address) {
  try {
    // With the "/" a server never sees the tasks of another whose address begins with its own
    // (10.0.0.1:80 and 10.0.0.1:8080).
    const coord::RangeResult result = GetNow(client_.get(), keys::kShrinkTask + address + "/", true, stopping_);
    if (!result.error.Ok()) {
      TARN_LOG_LIMIT(qz_logger, error, kRequestLogWindowS, kRequestLogLines)
          << "Get all shrink tasks of " << address << " failed, " << CoordinatorErrorText(result.error);
      return true;
    }
    if (result.kvs.empty()) {
      TARN_LOG_LIMIT(qz_logger, info, kRequestLogWindowS, kRequestLogLines)
          << "No shrink task of slotserver" << address << " exists.";
      return false;
    }
    for (const coord::KeyValue& kv : result.kvs) {
      const std::string value = kv.value.string();
      // Finished tasks, "done" or "failed", do not count, so a server can get a new shrink task
      // after an earlier one ended. Any other word is passed over as well.
      if (value == "init" || value == "doing") {
        TARN_LOG_LIMIT(qz_logger, info, kRequestLogWindowS, kRequestLogLines)
            << "Shrink task of " << address << " is already exist, status:" << value;
        return true;
      }
    }
    return false;
  } catch (const std::exception& e) {
    TARN_LOG_LIMIT(qz_logger, error, kRequestLogWindowS, kRequestLogLines)
        << "Get all shrink tasks exception:" << e.what();
    return true;
  }
}

// A missing record is a fault but a failed read is not. `msg` is written in both of these cases
// and left alone for a healthy server, so the caller's earlier text survives; DoShrinkTask builds
// its log line on that.
bool ScaleService::CheckSlotServerIfFault(const std::string& address, std::string& msg) {
  try {
    const coord::RangeResult result = GetNow(client_.get(), keys::kRegisterSlotServer + address, false, stopping_);
    if (!result.error.Ok()) {
      msg = "Get slotservers:" + address + " status failed, " + CoordinatorErrorText(result.error);
      TARN_LOG_LIMIT(qz_logger, error, kRequestLogWindowS, kRequestLogLines) << msg;
      return false;
    }
    if (result.kvs.empty()) {
      msg = "slotserver " + address + " NOT exists.";
      TARN_LOG_LIMIT(qz_logger, warning, kRequestLogWindowS, kRequestLogLines) << msg;
      return true;
    }
    // A substring search, because the word may carry more than the state, as in
    // "fault@1700000000".
    if (result.kvs.front().value.string().find("fault") != std::string::npos) {
      msg = "slotserver " + address + " status: fault.";
      TARN_LOG_LIMIT(qz_logger, info, kRequestLogWindowS, kRequestLogLines) << msg;
      return true;
    }
    return false;
  } catch (const std::exception& e) {
    msg = "Get all slotservers exception";
    TARN_LOG_LIMIT(qz_logger, error, kRequestLogWindowS, kRequestLogLines)
        << "Get all slotservers exception:" << e.what();
    return false;
  }
}

// True tells DoExpandTask to hold off, and `msg` becomes the text of its refusal. The search ends
// at the first server that blocks, so further faulty servers show up only after that one is dealt
// with.
bool ScaleService::CheckIfHaveSlotserverTmpFault(std::string& msg) {
  try {
    const coord::RangeResult all = GetNow(client_.get(), keys::kRegisterSlotServer, true, stopping_);
    if (!all.error.Ok()) {
      msg = "Get all slotservers failed, " + CoordinatorErrorText(all.error);
      TARN_LOG_LIMIT(qz_logger, error, kRequestLogWindowS, kRequestLogLines) << msg;
      return true;
    }
    if (all.kvs.empty()) {
      msg = "Current system no slotserver exists.";
      TARN_LOG_LIMIT(qz_logger, info, kRequestLogWindowS, kRequestLogLines) << msg;
      return true;
    }
    for (const coord::KeyValue& kv : all.kvs) {
      // Servers not in fault cost no further read; each one in fault costs one lookup of its
      // marker.
      if (kv.value.string().find("fault") == std::string::npos) continue;
      const std::string address = get_ip_port_from_key(kv.key.string()).value_or("");
      const coord::RangeResult marker = GetNow(client_.get(), keys::kPermanentFailure + address, false, stopping_);
      if (!marker.error.Ok()) {
        msg = "Get slotserver " + address + " if permanent fault failed, " + CoordinatorErrorText(marker.error);
        TARN_LOG_LIMIT(qz_logger, error, kRequestLogWindowS, kRequestLogLines) << msg;
        return true;
      }
      // Only the marker's existence counts, not its value. A server in fault that has one is
      // treated as permanently lost and does not block an expansion.
      if (marker.kvs.empty()) {
        msg = "Slotserver " + address + " tmp fault, please retry after fixing the problem";
        TARN_LOG_LIMIT(qz_logger, info, kRequestLogWindowS, kRequestLogLines) << msg;
        return true;
      }
    }
    return false;
  } catch (const std::exception& e) {
    msg = "Get all slotservers exception";
    TARN_LOG_LIMIT(qz_logger, error, kRequestLogWindowS, kRequestLogLines)
        << "Get all slotservers exception:" << e.what();
    return true;
  }
}

// Returns at the first success or the first real failure; only a taken key leads to another round.
// With the clock at 1700000000123 the five rounds try the ids ending in 123 to 127. The clock is
// read once and the id counted up locally, so a clock that stands still cannot offer the same id
// twice.
common::Error ScaleService::CreateTask(Kind kind, const std::string& address) {
  const char* prefix = Prefix(kind == Kind::kExpand);
  int64_t millis = clock_();
  common::Error err;
  for (int attempt = 0; attempt < kCreateAttempts; ++attempt, ++millis) {
    const std::string key = TaskKey(prefix, address, std::to_string(millis));
    try {
      std::unique_ptr<coord::Txn> txn = client_->kv()->BeginTxn();
      if (!txn) return common::Error(-1, "the coordinator has no transactions");
      // Version 0 means that the key does not exist. Comparison and put are one atomic
      // transaction, so of two creators with the same key just one writes; a separate read and put
      // would let the second overwrite the first one's task.
      txn->If(coord::Compare(coord::Cmp::Version(ToBytes(key)), "=", 0))
          .Then(coord::Op::OpPut(ToBytes(key), ToBytes("init")));
      // Giving up this wait does not tell whether the coordinator carried out the transaction, so
      // a -1 after a stop is no proof that the record is absent.
      const coord::TxnResult result = Await(txn->Commit(), stopping_);
      if (!result.error.Ok()) {
        TARN_LOG_LIMIT(qz_logger, error, kRequestLogWindowS, kRequestLogLines)
            << "Record key: " << key << ", value:init, to coordinator, " << CoordinatorErrorText(result.error);
        return common::Error(result.error.Code(), result.error.Message().c_str());
      }
      // `succeeded` is separate from `error`: a comparison that does not hold is a normal answer
      // without an error, and it is what sends the loop to the next millisecond.
      if (result.succeeded) {
        TARN_LOG(qz_logger, debug) << "Record key: " << key << " value:init to coordinator success";
        return common::Error();
      }
      TARN_LOG_LIMIT(qz_logger, info, kRequestLogWindowS, kRequestLogLines)
          << "task key " << key << " is taken, try the next millisecond";
    } catch (const std::exception& e) {
      TARN_LOG_LIMIT(qz_logger, error, kRequestLogWindowS, kRequestLogLines)
          << "Record key:" << key << " value:init, exception:" << e.what();
      return common::Error(-1, e.what());
    }
  }
  return common::Error(-1, ("no free task id for slotserver " + address).c_str());
}

int ScaleService::CreateExpandTask(std::string& address) {
  if (!CreateTask(Kind::kExpand, address).Ok()) {
    TARN_LOG_LIMIT(qz_logger, error, kRequestLogWindowS, kRequestLogLines)
        << "tessaron Create expand task failed, slotserver:" << address;
    return -1;
  }
  TARN_LOG_LIMIT(qz_logger, info, kRequestLogWindowS, kRequestLogLines)
      << "tessaron Create expand task success, slotserver:" << address;
  return 0;
}

// The order of the checks decides which reason the operator reads when several apply. While a
// shrink runs, for instance, both the task record and the registration can say so, and the task
// record is reported.
common::Error ScaleService::CreateShrinkTask(std::string& address) {
  auto refuse = [](const std::string& text) {
    TARN_LOG_LIMIT(qz_logger, info, kRequestLogWindowS, kRequestLogLines) << text;
    return common::Error(-1, text.c_str());
  };
  if (!CheckSlotServerIfInCluster(address)) {
    return refuse("slotserver:" + address + " NOT in cluster, no need to shrink this slotserver");
  }
  if (CheckShrinkTaskIfExists(address)) return refuse("slotserver:" + address + "'s shrink task already exist");
  // The string argument selects the overload that reads this server's registration; the overload
  // taking a TaskInfo looks through all shrink tasks instead.
  if (CheckIfDoingShrinkTask(address)) {
    return refuse("slotserver:" + address + " is doing shrink task or already done shrink...");
  }
  if (!CreateTask(Kind::kShrink, address).Ok()) {
    const std::string text = "tessaron Create shrink task failed, slotserver:" + address;
    TARN_LOG_LIMIT(qz_logger, error, kRequestLogWindowS, kRequestLogLines) << text;
    return common::Error(-1, text.c_str());
  }
  TARN_LOG_LIMIT(qz_logger, info, kRequestLogWindowS, kRequestLogLines)
      << "tessaron Create shrink task success, slotserver:" << address;
  return common::Error();
}

// The caller needs both results: true means do not start anything, while false with an empty
// `task_id` means there is nothing to start. Only false with a filled task gives one to run.
bool ScaleService::CheckIfDoingTask(Kind kind, TaskInfo& task) {
  const char* name = kind == Kind::kExpand ? "expand" : "shrink";
  // Clearing first keeps a task from an earlier call from being taken for a pending one. It also
  // means that after a failed read the result is true with an empty address, so the refusal text
  // names no server.
  task = TaskInfo();
  try {
    const coord::RangeResult result = GetNow(client_.get(), Prefix(kind == Kind::kExpand), true, stopping_);
    if (!result.error.Ok()) {
      TARN_LOG_LIMIT(qz_logger, error, kRequestLogWindowS, kRequestLogLines)
          << "Get all " << name << " tasks failed, " << CoordinatorErrorText(result.error);
      return true;
    }
    if (result.kvs.empty()) {
      TARN_LOG_LIMIT(qz_logger, info, kRequestLogWindowS, kRequestLogLines) << "No " << name << " task exists.";
      return false;
    }
    for (const coord::KeyValue& kv : result.kvs) {
      const std::string key = kv.key.string();
      const std::string value = kv.value.string();
      const std::string address = get_ip_port_from_task_key(key);
      const std::string task_id = get_task_id_from_task_key(key);
      // A key without address and id cannot be run; listings still show it.
      if (address.empty() || task_id.empty()) continue;
      // A running task wins over pending ones wherever it stands in the key order, replacing an
      // "init" task noted earlier. One running task blocks its whole kind, not just its own
      // address.
      if (value == "doing") {
        task = TaskInfo{task_id, address, "doing"};
        TARN_LOG_LIMIT(qz_logger, info, kRequestLogWindowS, kRequestLogLines)
            << "Now " << name << " task: " << key << " is doing.";
        return true;
      }
      // The loop goes on after a match, since a "doing" record may still follow, and later matches
      // replace earlier ones. Keys sort by address before id, so with several addresses the pick
      // is the last address's task, not necessarily the newest.
      if (value == "init") {
        task = TaskInfo{task_id, address, "init"};
        TARN_LOG(qz_logger, debug) << "Now get a " << name << " task: " << key << " task_id:" << task_id
                                   << ", slotserver:" << address;
      }
    }
    return false;
  } catch (const std::exception& e) {
    TARN_LOG_LIMIT(qz_logger, error, kRequestLogWindowS, kRequestLogLines)
        << "Get all " << name << " tasks exception:" << e.what();
    return true;
  }
}

bool ScaleService::CheckIfDoingExpandTask(TaskInfo& task) { return CheckIfDoingTask(Kind::kExpand, task); }

bool ScaleService::CheckIfDoingShrinkTask(TaskInfo& task) { return CheckIfDoingTask(Kind::kShrink, task); }

// The fault check comes before any task is read, so one temporary fault, or a cluster with no
// registered server, leaves pending tasks at "init" for a later run.
common::Error ScaleService::DoExpandTask() {
  std::string text;
  if (CheckIfHaveSlotserverTmpFault(text)) return common::Error(-1, text.c_str());
  TaskInfo task;
  if (CheckIfDoingExpandTask(task)) {
    return common::Error(-1, ("now doing a expand task:" + task.slotserver + ", please wait...").c_str());
  }
  if (task.task_id.empty()) return common::Error(-1, "no expand task need to excute");
  const std::string& address = task.slotserver;
  task.status = "doing";
  // "doing" is recorded before the registration is touched, so another run that reads the tasks
  // from here on refuses. If this write fails the run ends with the registration unchanged.
  if (!GenerateExpandTaskToCoordinator(task).Ok()) {
    text = "Record doing expand task failed, slotserver: " + address;
    TARN_LOG_LIMIT(qz_logger, error, kRequestLogWindowS, kRequestLogLines) << text;
    return common::Error(-1, text.c_str());
  }
  TARN_LOG_LIMIT(qz_logger, info, kRequestLogWindowS, kRequestLogLines)
      << "Record doing expand task success, slotserver: " << address;
  // The put also creates the record when the server was not registered before, which is how an
  // expansion brings in a new address.
  const bool added = UpdateSlotServerStatus(address, "expand").Ok();
  // The run finishes the task it started: a task left "doing" would refuse every later run.
  task.status = added ? "done" : "failed";
  // A failure of this write is logged but does not alter the result, which depends on `added`
  // alone.
  if (!GenerateExpandTaskToCoordinator(task).Ok()) {
    TARN_LOG_LIMIT(qz_logger, error, kRequestLogWindowS, kRequestLogLines)
        << "Record expand task " << task.task_id << " of slotserver: " << address << " as " << task.status << " failed";
  }
  if (!added) {
    TARN_LOG_LIMIT(qz_logger, error, kRequestLogWindowS, kRequestLogLines)
        << "Add slotserver to cluster failed, slotserver: " << address;
    return common::Error(-1, ("Record doing expand task success, slotserver: " + address +
                              ", add slotserver to cluster failed, slotserver: " + address)
                                 .c_str());
  }
  TARN_LOG_LIMIT(qz_logger, info, kRequestLogWindowS, kRequestLogLines)
      << "Add slotserver to cluster success, slotserver: " << address;
  return common::Error();
}

// Unlike DoExpandTask this does not ask for temporary faults, so a server can be shrunk while it
// or another one is in fault.
common::Error ScaleService::DoShrinkTask() {
  TaskInfo task;
  if (CheckIfDoingShrinkTask(task)) {
    return common::Error(-1, ("now doing a shrink task:" + task.slotserver + ", please wait...").c_str());
  }
  if (task.task_id.empty()) return common::Error(-1, "no shrink task need to excute");
  const std::string address = task.slotserver;
  task.status = "doing";
  std::string text;
  if (!GenerateShrinkTaskToCoordinator(task).Ok()) {
    text = "Record doing shrink task failed, slotserver: " + address;
    TARN_LOG_LIMIT(qz_logger, error, kRequestLogWindowS, kRequestLogLines) << text;
    return common::Error(-1, text.c_str());
  }
  text = "Record doing shrink task success, slotserver: " + address;
  TARN_LOG_LIMIT(qz_logger, info, kRequestLogWindowS, kRequestLogLines) << text;
  // Must run before the state write below: that write replaces the word "fault" with "shrink", and
  // the fault could no longer be seen. `text` is replaced if the server is in fault, missing or
  // unreadable, and otherwise keeps the sentence set above.
  const bool fault = CheckSlotServerIfFault(address, text);
  const common::Error state = UpdateSlotServerStatus(address, "shrink");
  if (!state.Ok()) {
    // The result is dropped on purpose of the return below: the caller gets the error of the state
    // write, the first thing that went wrong.
    UpdateShrinkTaskStatus(task, "failed");
    return state;
  }
  text += ", shrink slotserver  success, slotserver: " + address;
  TARN_LOG_LIMIT(qz_logger, info, kRequestLogWindowS, kRequestLogLines)
      << "Shrink slotserver success, slotserver: " << address;
  // The two endings differ in one point: for a server in fault or without a record, the outcome of
  // the last write is the outcome of the run, while for a healthy one that failure is only logged.
  if (fault) {
    TARN_LOG_LIMIT(qz_logger, info, kRequestLogWindowS, kRequestLogLines)
        << text << ", no need to do something else, now change shrink task status to 'done'.";
    return UpdateShrinkTaskStatus(task, "done");
  }
  // The run finishes the task it started (see DoExpandTask); a failed finishing write is only logged.
  if (!UpdateShrinkTaskStatus(task, "done").Ok()) {
    TARN_LOG_LIMIT(qz_logger, error, kRequestLogWindowS, kRequestLogLines)
        << "Record shrink task " << task.task_id << " of slotserver: " << address << " as done failed";
  }
  return common::Error();
}

// Unlike CheckIfDoingTask this keeps records with malformed keys, with empty address and id, and
// passes unknown status words through. A failed read returns before the loop, so `tasks` then
// stays as it was.
common::Error ScaleService::GetAllTasks(Kind kind, std::vector<TaskInfo>& tasks) {
  const char* name = kind == Kind::kExpand ? "expand" : "shrink";
  try {
    const coord::RangeResult result = GetNow(client_.get(), Prefix(kind == Kind::kExpand), true, stopping_);
    if (!result.error.Ok()) {
      TARN_LOG_LIMIT(qz_logger, error, kRequestLogWindowS, kRequestLogLines)
          << "Get all " << name << " tasks failed, " << CoordinatorErrorText(result.error);
      return common::Error(result.error.Code(), result.error.Message().c_str());
    }
    for (const coord::KeyValue& kv : result.kvs) {
      const std::string key = kv.key.string();
      // The values follow the field order id, address, status. All three are strings, so a changed
      // order in TaskInfo would still compile and mix them up.
      TaskInfo task{get_task_id_from_task_key(key), get_ip_port_from_task_key(key), kv.value.string()};
      TARN_LOG(qz_logger, debug) << "Query get a " << name << " task: " << key << " task_id:" << task.task_id
                                 << ", slotserver:" << task.slotserver << ", task status:" << task.status;
      tasks.push_back(std::move(task));
    }
    return common::Error();
  } catch (const std::exception& e) {
    TARN_LOG_LIMIT(qz_logger, error, kRequestLogWindowS, kRequestLogLines)
        << "Get all " << name << " tasks exception:" << e.what();
    return common::Error(-1, e.what());
  }
}

common::Error ScaleService::GetAllExpandTasks(std::vector<TaskInfo>& tasks) {
  return GetAllTasks(Kind::kExpand, tasks);
}

common::Error ScaleService::GetAllShrinkTasks(std::vector<TaskInfo>& tasks) {
  return GetAllTasks(Kind::kShrink, tasks);
}

}  // namespace qz
}  // namespace kv
}  // namespace tarn
}  // namespace quarn
