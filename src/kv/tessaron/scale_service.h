// ScaleService: the expand and shrink tasks of slot servers, kept only as coordinator records
// ("/tarn/qz/expandtask/" or "/tarn/qz/shrinktask/" + "ip:port" + "/" + task id = status word). The
// local commands "expand" and "shrink" create tasks, run the pending one of a kind and list them.
// Running a task writes the slot server's registration state word ("expand" or "shrink") and moves
// the task "init" -> "doing" -> "done" (or "failed" when the state write failed); it moves no slot.
//
// Nothing is cached: every answer is read from the coordinator when asked. Coordinator failures and
// exceptions never leave the service: each becomes a common::Error (the coordinator's code and
// message, or -1 with the exception's text) or, for a check, the fixed answer documented below, and
// is logged at error level. The service does not ask whether this master leads.
//
// Stop makes every coordinator wait of the service give up (one in flight within 50 ms, later ones at
// once; an answer already there is still taken), each failing like a coordinator exception (-1,
// "tessaron is stopping, coordinator call abandoned"): a command waiting on a coordinator that answers
// nothing must not hold the master's stop.
//
// Thread safety: no lock and no thread of its own; set_client before the first call. Its callers, the
// local commands, run one at a time on the local command channel's thread; Stop may come from any
// thread. A check and the write after it are separate coordinator operations, so runs started on two
// masters at once can overlap.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/coordinator/client.h"
#include "common/error.h"

namespace quarn {
namespace tarn {
namespace kv {
namespace qz {

struct TaskInfo {
  std::string task_id;     // creation time in milliseconds since the epoch, decimal
  std::string slotserver;  // "ip:port" as the operator gave it
  std::string status;      // "init", "doing", "done" or "failed"
};

// The address (token 4) and the task id (token 5) of a task key split at every "/"; a key with fewer
// than six tokens gives "" for both.
std::string get_ip_port_from_task_key(const std::string& key);
std::string get_task_id_from_task_key(const std::string& key);

// "Error: code=<code>, msg=<message>" of a coordinator error, as the scale records' log lines print it.
std::string CoordinatorErrorText(const common::coordinator::Error& error);

class ScaleService {
 public:
  // Milliseconds since the Unix epoch; the wall clock unless a test sets its own.
  using WallClock = std::function<int64_t()>;

  ScaleService();

  void set_client(std::shared_ptr<common::coordinator::Client> client) { client_ = std::move(client); }
  void set_clock_for_testing(WallClock clock) { clock_ = std::move(clock); }
  // For good: the master is stopping.
  void Stop() { stopping_.store(true); }

  // ---- task ids and record writers ----
  // The decimal text of the clock's milliseconds.
  std::string GetTaskId();
  // A plain put.
  common::Error UpdateStatusToCoordinator(const std::string& key, const std::string& value);
  common::Error GenerateExpandTaskToCoordinator(TaskInfo& task);
  common::Error GenerateShrinkTaskToCoordinator(TaskInfo& task);
  // Writes `status` under the task's shrink key; `task` itself is not changed.
  common::Error UpdateShrinkTaskStatus(TaskInfo& task, const std::string& status);
  // Writes `state` under "/tarn/qz/register/ks/" + address.
  common::Error UpdateSlotServerStatus(const std::string& address, const std::string& state);

  // ---- checks (never fail outward) ----
  // A registration record exists (false on a read failure).
  bool CheckSlotServerIfInCluster(const std::string& address);
  // The registration says "shrink", or there is none, or it cannot be read.
  bool CheckIfDoingShrinkTask(const std::string& address);
  // A shrink task of this address is "init" or "doing", or that cannot be ruled out.
  bool CheckShrinkTaskIfExists(const std::string& address);
  // No registration record, or its word contains "fault"; `msg` says which (or the read failure).
  bool CheckSlotServerIfFault(const std::string& address, std::string& msg);
  // Some registered slot server is in fault without its permanent-fault marker, none is registered,
  // or the cluster cannot be judged; `msg` says which.
  bool CheckIfHaveSlotserverTmpFault(std::string& msg);

  // ---- creation ----
  // 0 when an "init" record was written, -1 otherwise (the reason is logged). No check of any kind.
  int CreateExpandTask(std::string& address);
  // Code 0, or -1 with the reason: not registered, a pending shrink task, already "shrink", or the
  // write failed.
  common::Error CreateShrinkTask(std::string& address);

  // ---- running and listing ----
  // Fill `task` with the running task of the kind ("doing": true) or the last "init" one in key order
  // (false; empty when none). True too when the records cannot be read.
  bool CheckIfDoingExpandTask(TaskInfo& task);
  bool CheckIfDoingShrinkTask(TaskInfo& task);
  common::Error DoExpandTask();
  common::Error DoShrinkTask();
  // Append one TaskInfo per record in key order, behind what `tasks` holds.
  common::Error GetAllExpandTasks(std::vector<TaskInfo>& tasks);
  common::Error GetAllShrinkTasks(std::vector<TaskInfo>& tasks);
  common::Error QueryExpandTask(std::vector<TaskInfo>& tasks) { return GetAllExpandTasks(tasks); }
  common::Error QueryShrinkTask(std::vector<TaskInfo>& tasks) { return GetAllShrinkTasks(tasks); }

 private:
  enum class Kind { kExpand, kShrink };

  // Writes a new "init" record under a fresh task id only where no record exists; a clash (two
  // creations in one millisecond) moves on to the next millisecond a few times.
  common::Error CreateTask(Kind kind, const std::string& address);
  bool CheckIfDoingTask(Kind kind, TaskInfo& task);
  common::Error GetAllTasks(Kind kind, std::vector<TaskInfo>& tasks);

  // Set before the first call.
  std::shared_ptr<common::coordinator::Client> client_;
  WallClock clock_;
  // Set by Stop (any thread), read by every coordinator wait.
  std::atomic<bool> stopping_{false};
};

}  // namespace qz
}  // namespace kv
}  // namespace tarn
}  // namespace quarn
