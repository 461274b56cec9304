// Helpers for tests of the local command channel: queue files planted or spoilt by hand, as another
// process (or another user) could leave them under a queue name, and a raw writer of commands.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>

#include <boost/interprocess/ipc/message_queue.hpp>

namespace quarn {
namespace tarn {
namespace common {
namespace cli {

// The library's header of a queue file, reached through its own type.
using LibraryQueueHeader = boost::interprocess::ipcdetail::mq_hdr_t<boost::interprocess::offset_ptr<void>>;

// The file of queue `name` in the shared-memory directory.
std::string ShmPath(const std::string& name);
// "tarnlocalcli-" + base + "-<pid>-<counter>": a queue name no other test uses.
std::string UniqueQueueName(const std::string& base);
// A real queue of the channel's parameters made by the library itself, with file mode `mode`.
void MakeLibraryQueue(const std::string& name, unsigned mode = 0600);
// A file of `bytes` under the queue name, with file mode `mode`.
void PlantFile(const std::string& name, const std::string& bytes, unsigned mode = 0600);
// `n` bytes that are not a queue.
std::string RandomBytes(size_t n);
// Runs `change` on the library header of queue `name`, mapped for the occasion.
void SpoilQueue(const std::string& name, const std::function<void(LibraryQueueHeader*)>& change);
// Holds the lock of queue `name` from a thread of its own, as a process stopped inside the library would,
// from construction (which returns once the lock is held) until Release or destruction. Release may be
// called from any thread, more than once.
class QueueLockHolder {
 public:
  explicit QueueLockHolder(const std::string& name);
  ~QueueLockHolder();
  QueueLockHolder(const QueueLockHolder&) = delete;
  QueueLockHolder& operator=(const QueueLockHolder&) = delete;

  void Release();

 private:
  std::once_flag released_;
  std::promise<void> release_;
  std::thread thread_;
};

// Writes a cli::Command with reply name `cli_name` into the queue of `module`, as any process of this
// user could. False when the queue cannot be opened or stays full.
bool SendRawCommand(const std::string& module, const std::string& cli_name, const std::string& cmd,
                    int64_t sn);
// Messages waiting in queue `name`, read with the library alone; -1 when it cannot be opened.
long QueuedMessages(const std::string& name);

}  // namespace cli
}  // namespace common
}  // namespace tarn
}  // namespace quarn
