// ScaleTask: one expand or shrink task of a slot server, loaded from and written back to the same
// coordinator records ScaleService keeps ("/tarn/qz/expandtask/" or "/tarn/qz/shrinktask/" + "ip:port"
// + "/" + task id = status word). A check operation loads the current task of an address; a perform
// operation writes a new status for it (and, for a finished expand, the slot server's "normal" state;
// for a shrink, clears the shrink's two temporary keys). The master creates one at start-up; nothing in
// the master calls it yet.
//
// Coordinator failures come back as common::Error from the writers and are only logged by the perform
// operations; the doing checks answer false on every failure, the shrink-state check true.
//
// Thread safety: none; the current task is plain strings. One caller at a time.
#pragma once

#include <memory>
#include <string>

#include "common/coordinator/client.h"
#include "common/error.h"

namespace quarn {
namespace tarn {
namespace kv {
namespace qz {

// The address (field 4) and task id (field 5) of a task key split at every "/"; "" for a key with
// fewer than six fields.
std::string GetSlotServerFromTaskKey(const std::string& key);
std::string GetTaskIdFromTaskKey(const std::string& key);

class ScaleTask {
 public:
  explicit ScaleTask(std::shared_ptr<common::coordinator::Client>& client);

  common::Error DeleteItemFromCoordinator(const std::string& key);
  // Deletes the shrink's "doing_slot" and "export_slots" keys of the address.
  common::Error ClearShrinkTaskTempStatus(const std::string& ip_port);
  common::Error UpdateStatusToCoordinator(const std::string& key, const std::string& value);
  common::Error UpdateSlotServerStatusToCoordinator(const std::string& key, const std::string& status);
  common::Error UpdateExpandTaskStatusToCoordinator(const std::string& key, const std::string& status);
  common::Error UpdateShrinkTaskStatusToCoordinator(const std::string& key, const std::string& status);

  // Act on the task the last check loaded; an address other than the loaded one writes nothing.
  void PerformShrinkTask(const std::string& ip_port, const std::string& status);
  void PerformExpandTask(const std::string& ip_port, const std::string& status);

  // The registration says "shrink", is absent, or cannot be read.
  bool CheckSlotServerIfInShrinkStatus(const std::string& ip_port);
  // Load the address's tasks of the kind: true when one is "doing" (that one stays loaded); otherwise
  // the last one examined stays loaded.
  bool CheckIfDoingExpandTask(const std::string& ip_port);
  bool CheckIfDoingShrinkTask(const std::string& ip_port);

  const std::string& task_id() const { return task_id_; }
  const std::string& ip_port() const { return ip_port_; }
  const std::string& status() const { return status_; }

 private:
  bool CheckIfDoingTask(bool expand, const std::string& ip_port);

  std::shared_ptr<common::coordinator::Client> client_;
  std::string task_id_;
  std::string ip_port_;
  std::string status_;
};

}  // namespace qz
}  // namespace kv
}  // namespace tarn
}  // namespace quarn
