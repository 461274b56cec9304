// One expand or shrink task of a slot server; see scale_task.h.
#include "kv/tessaron/scale_task.h"

#include <exception>
#include <utility>
#include <vector>

#include "kv/tessaron/coordinator_keys.h"
#include "kv/tessaron/scale_service.h"
#include "tarn_log.h"

namespace quarn {
namespace tarn {
namespace kv {
namespace qz {

namespace coord = common::coordinator;

// The key is split at every "/", and the leading "/" makes field 0 empty:
// "/tarn/qz/expandtask/ip:port/42" gives "", "tarn", "qz", "expandtask", "ip:port", "42", so field
// 4 is the address and field 5, read by the next function, is the task id.
std::string GetSlotServerFromTaskKey(const std::string& key) { return get_ip_port_from_task_key(key); }

std::string GetTaskIdFromTaskKey(const std::string& key) { return get_task_id_from_task_key(key); }

// Copies the shared_ptr, so the task shares ownership of the client. It must not be null, because
// the coordinator operations dereference it directly.
ScaleTask::ScaleTask(std::shared_ptr<coord::Client>& client) : client_(client) {}

// Blocks until the coordinator answers. A refusal keeps the coordinator's own code, while an
// exception is turned into code -1, so callers only have to test the returned Error. The number of
// keys deleted is not looked at.
common::Error ScaleTask::DeleteItemFromCoordinator(const std::string& key) {
  try {
    const coord::DeleteRangeResult result = client_->kv()->Delete(ToBytes(key), {}).Get();
    if (!result.error.Ok()) {
      TARN_LOG(qz_logger, error) << "Delete key: " << key << " from coordinator failed, "
                                 << CoordinatorErrorText(result.error);
      return common::Error(result.error.Code(), result.error.Message().c_str());
    }
  } catch (const std::exception& e) {
    TARN_LOG(qz_logger, error) << "Delete key:" << key << " exception:" << e.what();
    return common::Error(-1, e.what());
  }
  TARN_LOG(qz_logger, debug) << "Delete key: " << key << " from coordinator success";
  return common::Error();
}

common::Error ScaleTask::ClearShrinkTaskTempStatus(const std::string& ip_port) {
  // Both keys lie under the same shrink prefix as the address's task records, so they are deleted
  // one by one by full key; deleting by that prefix would take the task records too.
  const std::string doing_slot = keys::kShrinkTask + ip_port + "/doing_slot";
  const std::string export_slots = keys::kShrinkTask + ip_port + "/export_slots";
  common::Error err = DeleteItemFromCoordinator(doing_slot);
  // Stops at the first failure, leaving "export_slots" in place; a repeated call starts again with
  // "doing_slot".
  if (!err.Ok()) return err;
  err = DeleteItemFromCoordinator(export_slots);
  if (!err.Ok()) return err;
  TARN_LOG(qz_logger, info) << "Clear slotsever:" << ip_port << ", doing slot info :" << doing_slot
                            << " and need migrate slots info " << export_slots << " ok.";
  return common::Error();
}

// A put without options: it replaces the value without comparing it to the old one, and the loaded
// status_ is not changed by it.
common::Error ScaleTask::UpdateStatusToCoordinator(const std::string& key, const std::string& value) {
  try {
    const coord::PutResult result = client_->kv()->Put(ToBytes(key), ToBytes(value), {}).Get();
    if (!result.error.Ok()) {
      TARN_LOG(qz_logger, error) << "Update key: " << key << ", value:" << value << ", to coordinator, "
                                 << CoordinatorErrorText(result.error);
      return common::Error(result.error.Code(), result.error.Message().c_str());
    }
  } catch (const std::exception& e) {
    TARN_LOG(qz_logger, error) << "Update key:" << key << " value:" << value << ", exception:" << e.what();
    return common::Error(-1, e.what());
  }
  TARN_LOG(qz_logger, debug) << "Update key: " << key << " value:" << value << " to coordinator success";
  return common::Error();
}

// This and the two wrappers below share one put. The caller builds the full key, and the status
// word is not checked against any list.
common::Error ScaleTask::UpdateSlotServerStatusToCoordinator(const std::string& key, const std::string& status) {
  return UpdateStatusToCoordinator(key, status);
}

common::Error ScaleTask::UpdateExpandTaskStatusToCoordinator(const std::string& key, const std::string& status) {
  return UpdateStatusToCoordinator(key, status);
}

common::Error ScaleTask::UpdateShrinkTaskStatusToCoordinator(const std::string& key, const std::string& status) {
  return UpdateStatusToCoordinator(key, status);
}

void ScaleTask::PerformShrinkTask(const std::string& ip_port, const std::string& status) {
  // Only the address loaded by the last check is accepted, because task_id_ belongs to that
  // address and would otherwise be joined to the wrong one in the key.
  if (ip_port != ip_port_) {
    TARN_LOG(qz_logger, warning) << "Shrink task NOT right, task_id:" << task_id_ << ", ip port:" << ip_port_
                                 << ", status:" << status_ << ", and the input slotserver is:" << ip_port;
    return;
  }
  common::Error err =
      UpdateShrinkTaskStatusToCoordinator(keys::kShrinkTask + ip_port + "/" + task_id_, status);
  if (!err.Ok()) {
    TARN_LOG(qz_logger, error) << "Update shrink task:" << ip_port_ << " status failed:" << err.Message();
    return;
  }
  // The temporary keys go only after the new status is stored, so a failed status write leaves
  // them untouched. If clearing fails, the new status stays written.
  err = ClearShrinkTaskTempStatus(ip_port);
  if (!err.Ok()) {
    TARN_LOG(qz_logger, error) << "Clear slotserver:" << ip_port_ << " shrink task status failed:"
                               << err.Message();
    return;
  }
  TARN_LOG(qz_logger, info) << "Shrink task:" << task_id_ << ", slotserver:" << ip_port_ << " task status "
                            << status << " finished.";
}

void ScaleTask::PerformExpandTask(const std::string& ip_port, const std::string& status) {
  if (ip_port != ip_port_) {
    TARN_LOG(qz_logger, warning) << "Expand task NOT right, task_id:" << task_id_ << ", ip port:" << ip_port_
                                 << ", status:" << status_ << ", and the input slotserver is:" << ip_port;
    return;
  }
  // The registration becomes "normal" before the task record says "done". If this first write
  // fails, the record keeps its old status, so a task still "doing" is found again by the next
  // check. Other status words leave the registration alone.
  if (status == "done") {
    const common::Error err = UpdateSlotServerStatusToCoordinator(keys::kRegisterSlotServer + ip_port, "normal");
    if (!err.Ok()) {
      TARN_LOG(qz_logger, error) << "Update slotserver:" << ip_port_ << " status failed:" << err.Message();
      return;
    }
  }
  const common::Error err =
      UpdateExpandTaskStatusToCoordinator(keys::kExpandTask + ip_port + "/" + task_id_, status);
  if (!err.Ok()) {
    TARN_LOG(qz_logger, error) << "Update expand task:" << ip_port_ << " status failed:" << err.Message();
    return;
  }
  TARN_LOG(qz_logger, info) << "Expand task:" << task_id_ << ", slotserver:" << ip_port_ << " task status "
                            << status << " finished.";
}

// Returns false only when the registration was read and holds something other than "shrink"; a
// true answer therefore does not prove that a shrink is under way.
bool ScaleTask::CheckSlotServerIfInShrinkStatus(const std::string& ip_port) {
  try {
    const coord::RangeResult result = client_->kv()->Get(ToBytes(keys::kRegisterSlotServer + ip_port), {}).Get();
    if (!result.error.Ok()) {
      TARN_LOG(qz_logger, error) << "Get slotserver:" << ip_port << " status failed, "
                                 << CoordinatorErrorText(result.error);
      return true;
    }
    if (result.kvs.empty()) {
      TARN_LOG(qz_logger, warning) << "Slotserver: " << ip_port << " not exists!";
      return true;
    }
    if (result.kvs.front().value.string() == "shrink") {
      TARN_LOG(qz_logger, info) << "Slotserver: " << ip_port << " is shrink status";
      return true;
    }
    return false;
  } catch (const std::exception& e) {
    TARN_LOG(qz_logger, error) << "Get all shrink tasks exception:" << e.what();
    return true;
  }
}

bool ScaleTask::CheckIfDoingTask(bool expand, const std::string& ip_port) {
  const char* name = expand ? "expand" : "shrink";
  try {
    // With the "/" a server never loads the tasks of another whose address begins with its own.
    const std::string prefix = (expand ? keys::kExpandTask : keys::kShrinkTask) + ip_port + "/";
    const coord::RangeResult result =
        client_->kv()->Get(ToBytes(prefix), {coord::OpOption::WithPrefix()}).Get();
    if (!result.error.Ok()) {
      TARN_LOG(qz_logger, error) << "Get slotserver:" << ip_port << ", " << name << " tasks failed, "
                                 << CoordinatorErrorText(result.error);
      // Returns before the loaded fields are touched, so they keep their earlier values. The
      // caller cannot tell this false from "no task is doing"; only the log shows the difference.
      return false;
    }
    for (const coord::KeyValue& kv : result.kvs) {
      const std::string key = kv.key.string();
      // The fields are set before the status is tested. With records 7 "done", 8 "doing", 9 "done"
      // returned in that order, the loop ends at 8 with true and 9 is not examined; were 8 also
      // "done", the result would be false with 9 loaded.
      status_ = kv.value.string();
      task_id_ = GetTaskIdFromTaskKey(key);
      ip_port_ = GetSlotServerFromTaskKey(key);
      if (status_ == "doing") {
        TARN_LOG(qz_logger, debug) << "Slotserver: " << ip_port_ << " doing " << name
                                   << " task, task_id:" << task_id_ << ", task status:" << status_;
        return true;
      }
    }
    return false;
  } catch (const std::exception& e) {
    TARN_LOG(qz_logger, error) << "Get all " << name << " tasks exception:" << e.what();
    return false;
  }
}

// The kind of the loaded task is not stored, so this check must be followed by PerformExpandTask;
// PerformShrinkTask would put the expand task's id under the shrink prefix.
bool ScaleTask::CheckIfDoingExpandTask(const std::string& ip_port) { return CheckIfDoingTask(true, ip_port); }

// Shares the loaded fields with the expand check, so each check that finds records replaces what
// the other loaded. Perform the task before checking the other kind.
bool ScaleTask::CheckIfDoingShrinkTask(const std::string& ip_port) { return CheckIfDoingTask(false, ip_port); }

}  // namespace qz
}  // namespace kv
}  // namespace tarn
}  // namespace quarn
