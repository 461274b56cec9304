// LocalCliReceiver: the receiving end of the local command channel. A process creates one per module
// name, registers a handler per command word and starts it; its thread ("cli-receiver") owns the
// module's queue LocalCliName(module), reassembles the commands that senders write into it, runs the
// matching handler and sends the cli::Result to the sender's reply queue.
//
// Threading: SetHandler only before Start. Start, Stop and Join may be called from any thread; Stop
// returns at once and the thread leaves within one receive wait (100 ms), or after the handler that is
// running and its reply. Handlers run on the receiver thread one after another, never concurrently.
#pragma once

#include <atomic>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <unordered_map>

#include "cli.pb.h"
#include "common/error.h"

namespace quarn {
namespace tarn {
namespace common {
namespace cli {

// Only senders of the same user can reach the queue (owner-only permissions). A command is answered
// only when its reply name has the form "name(pid)" (no "/" or parentheses in the name); anything else
// is dropped, since it would name an arbitrary queue. A command word without a handler is answered with
// 22 and the known words, "[expand/shrink/log]"; a handler that throws a standard exception with 22 and
// the exception's text. A reply queue that is gone, or stays full for a second, loses the answer (debug
// log line). Incomplete commands are dropped 10 seconds after their last segment.
class LocalCliReceiver {
 public:
  // Takes the command (it may be consumed) and an empty output string; returns the result code.
  using Handler = std::function<int(::cli::Command&& command, std::string* output)>;

  // Removes a queue of the module's name left behind by an earlier process; creates nothing.
  explicit LocalCliReceiver(std::string module_name);
  // Stop, Join, then removes the queue name.
  ~LocalCliReceiver();
  LocalCliReceiver(const LocalCliReceiver&) = delete;
  LocalCliReceiver& operator=(const LocalCliReceiver&) = delete;

  // Stores the handler of `word`, replacing an earlier one. Only before Start.
  void SetHandler(const std::string& word, Handler handler);
  // Starts the thread and returns once its queue exists (senders can reach it then). When the queue
  // cannot be created the thread ends and the error comes back here (code: the system's error number).
  // Does nothing while the thread runs.
  Error Start();
  void Stop();
  void Join();

  const std::string& queue_name() const { return queue_name_; }

 private:
  // The thread body; reports through `started` once the queue exists or failed.
  void Run(std::promise<Error>* started);
  void HandleCommand(int64_t sn, ::cli::Command&& command);
  void Response(int64_t sn, int code, std::string msg, const std::string& cli_name);

  // Constant after construction.
  const std::string module_name_;
  const std::string queue_name_;

  // Written only before Start, read only by the thread.
  std::unordered_map<std::string, Handler> handlers_;

  // Set by Stop (any thread), read by the thread.
  std::atomic<bool> stop_{false};

  // Touched by Start and Join only (the owner's thread).
  std::thread thread_;
};

// Whether `cli_name` has the form of a sender's reply name: "name(pid)".
bool IsReplyName(const std::string& cli_name);

}  // namespace cli
}  // namespace common
}  // namespace tarn
}  // namespace quarn
