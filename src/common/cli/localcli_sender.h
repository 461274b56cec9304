// LocalCliSender: the sending end of the local command channel. It takes a command line in argument-
// vector form (program, module, command words and options), hands it as one cli::Command to the
// module's receiver on this host (LocalCliReceiver), waits for the cli::Result and returns its code and
// text.
//
// Threading: an instance is used by one thread at a time. Instances with different names may run
// commands concurrently, in one process or in several.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace quarn {
namespace tarn {
namespace common {
namespace cli {

// Result codes of ExecuteCommand besides the receiver's own.
inline constexpr int kCliInvalid = 22;      // bad arguments (also a receiver's "no such command word")
inline constexpr int kCliTimedOut = 110;    // no answer within the reply wait
inline constexpr int kCliUnreachable = -1;  // the receiver's queue cannot be reached or written

// The reply name of an instance is `name` followed by "(pid)"; its reply queue is
// LocalCliName(reply name), created on the first command (by CreateOwnQueue: exclusively, owner-only,
// after removing what a gone process of this user left under that name) and removed when the
// instance is destroyed. When another user's file holds that name (anyone may plant files named for
// the next process ids), the file is left alone and the reply name becomes `name`, ".", 16 random
// hexadecimal digits and "(pid)" instead, chosen at construction (or, for a file planted later, when
// the queue is made); so it does when another instance of this process holds the name. The
// receiver's queue is used only when it passes the checks of OpenPeerQueue: another user's queue under
// the receiver's name is refused, never written to.
// Two instances of one process must not share a name while both are in use (they would share the reply
// queue).
//
// Sequence numbers are unique to the instance on this host (process id and instance number in the high
// bits, the command count below), so a receiver never mixes the segments of two senders, and an answer
// that arrives late for an earlier command is recognised and skipped.
class LocalCliSender {
 public:
  static constexpr std::chrono::milliseconds kDefaultReplyWait{20000};

  // `reply_wait` bounds each wait for the next reply message and each wait for room in the receiver's
  // queue.
  explicit LocalCliSender(const std::string& name, std::chrono::milliseconds reply_wait = kDefaultReplyWait);
  ~LocalCliSender();
  LocalCliSender(const LocalCliSender&) = delete;
  LocalCliSender& operator=(const LocalCliSender&) = delete;

  // argv[0] names the program in usage texts, argv[1] the receiver's module, argv[2..] the command words
  // and options. Returns the result code and sets `*output`:
  //   22  fewer than 3 arguments (usage text), words that do not parse ("Invalid parameter format."),
  //       or the receiver's 22 (usage prefix and the receiver's text);
  //   -1  the receiver's queue cannot be opened, fails the checks of OpenPeerQueue or cannot be
  //       written, or the reply queue cannot be created (its name held by another user, for one); a line
  //       on standard error, `*output` unchanged;
  //   110 no reply message within the reply wait; `*output` unchanged;
  //   otherwise the receiver's code, `*output` its text.
  int ExecuteCommand(int argc, const char* const argv[], std::string* output);

  // Changes the wait for later commands.
  void set_reply_wait(std::chrono::milliseconds reply_wait);

  const std::string& reply_name() const;
  // The sequence number of the latest command (0 before the first).
  int64_t last_sn() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace cli
}  // namespace common
}  // namespace tarn
}  // namespace quarn
