// LocalCliReceiver: the receiving end of the local command channel. A process creates one per module
// name, registers a handler per command word and starts it; its thread ("cli-receiver") owns the
// module's queue LocalCliName(module), reassembles the commands that senders write into it and runs the
// matching handler; a second thread ("cli-reply") sends each cli::Result to its sender's reply queue, so
// that a reply queue that is full, locked or not a queue at all never holds up the commands.
//
// Threading: SetHandler only before Start. Start, Stop and Join may be called from any thread; Stop
// returns at once; the receiver thread leaves within one receive wait (100 ms), or after the handler
// that is running; the reply thread goes on sending the answers waiting, the running handler's one
// included, for a second after Stop (no write waits past that second), then drops the rest and
// leaves. So a handler that gives up its waits at Stop still answers its sender, and Join returns
// about a second after Stop at most, plus what the running handler takes. Handlers run on the
// receiver thread one after another, never concurrently.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "cli.pb.h"
#include "common/error.h"

namespace quarn {
namespace tarn {
namespace common {
namespace cli {

class Queue;

// Only senders of the same user can reach the queue (owner-only permissions, created exclusively). A
// command is answered only when its reply name has the form "name(pid)" (no "/" or parentheses in the
// name); anything else is dropped, since it would name an arbitrary queue. A command word without a
// handler is answered with 22 and the known words, "[expand/shrink/log]"; a handler that throws a
// standard exception with 22 and the exception's text. An answer is dropped (debug log line) when its
// reply queue is gone or fails the checks of OpenPeerQueue (another user's, not one of our queues), when
// that queue stays locked or full for a second, or when kMaxWaitingReplies answers already wait.
// Incomplete commands are dropped 10 seconds after their last segment; see kCommandLimits for the
// other bounds of reassembly.
class LocalCliReceiver {
 public:
  // Takes the command (it may be consumed) and an empty output string; returns the result code.
  using Handler = std::function<int(::cli::Command&& command, std::string* output)>;

  static constexpr size_t kMaxWaitingReplies = 16;

  // Creates nothing and touches no file: Start takes the name.
  explicit LocalCliReceiver(std::string module_name);
  // Stop, Join. The queue this receiver made goes with its thread, name and lock file; a name it did
  // not get (held by a live process or by another user) is left as it is.
  ~LocalCliReceiver();
  LocalCliReceiver(const LocalCliReceiver&) = delete;
  LocalCliReceiver& operator=(const LocalCliReceiver&) = delete;

  // Stores the handler of `word`, replacing an earlier one. Only before Start.
  void SetHandler(const std::string& word, Handler handler);
  // Stores the handler of every command whose first word is `word` and that no SetHandler handler
  // matches exactly (commands that carry their arguments as words: "knob <peer> <k>=<v>"); the handler
  // gets the whole command. Only before Start.
  void SetWordHandler(const std::string& word, Handler handler);
  // Starts the threads and returns once the queue exists (senders can reach it then). The queue is
  // made by CreateOwnQueue: what a process that is gone left under the name is taken over, a name
  // held by a live process is never touched. When the queue cannot be created the error comes back
  // here (code: the system's error number; EBUSY for a live process's name, which then keeps its
  // commands). When the reason is that another user's file holds the name, the file is left alone and
  // the receiver goes on trying every second until Stop (serving once it made its queue): anyone may
  // plant a file under the name, which must not end the process's local commands for good. Otherwise
  // the thread ends. Does nothing while the threads run.
  Error Start();
  void Stop();
  void Join();

  const std::string& queue_name() const { return queue_name_; }

 private:
  // One answer waiting for the reply thread.
  struct Reply {
    int64_t sn = 0;
    std::string cli_name;
    std::string bytes;  // the serialised cli::Result
  };

  // The receiver thread's body; reports through `started` once the queue exists or failed.
  void Run(std::promise<Error>* started);
  void HandleCommand(int64_t sn, ::cli::Command&& command);
  // Hands the answer to the reply thread.
  void Response(int64_t sn, int code, std::string msg, const std::string& cli_name);
  // The reply thread's body.
  void SendReplies();
  void SendReply(const Reply& reply);
  // The wait of one write of an answer: a second, or what is left of the stop's window.
  std::chrono::microseconds ReplyWriteWait();

  // Constant after construction.
  const std::string module_name_;
  const std::string queue_name_;

  // Written only before Start, read only by the receiver thread.
  std::unordered_map<std::string, Handler> handlers_;
  std::unordered_map<std::string, Handler> word_handlers_;
  // Every word with a handler, in the order of registration, for the answer to an unknown word.
  std::vector<std::string> words_;

  // Set by Stop (any thread), read by both threads.
  std::atomic<bool> stop_{false};
  // Set by the receiver thread before Start returns: its queue's name was held by another user's
  // file, and it keeps trying.
  std::atomic<bool> waiting_for_name_{false};

  // The receiver thread's queue while it serves, so that Stop can end its wait with an empty message.
  std::mutex queue_mu_;
  Queue* queue_ = nullptr;  // guarded by queue_mu_

  // Answers waiting to be sent, oldest first; at most kMaxWaitingReplies.
  std::mutex reply_mu_;
  std::condition_variable reply_cv_;
  std::deque<Reply> replies_;  // guarded by reply_mu_
  // Guarded by reply_mu_: Stop was called, and until when answers are still sent; the receiver
  // thread has ended, so no answer comes any more.
  bool stopping_ = false;
  std::chrono::steady_clock::time_point stop_deadline_;
  bool receiver_done_ = false;

  // Touched by Start and Join only (the owner's thread).
  std::thread thread_;
  std::thread reply_thread_;
};

// Whether `cli_name` has the form of a sender's reply name: "name(pid)".
bool IsReplyName(const std::string& cli_name);

}  // namespace cli
}  // namespace common
}  // namespace tarn
}  // namespace quarn
