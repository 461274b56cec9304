// `tarn <module> <command words> [--option[=value]]...`: hands one command to the local command receiver
// of a process running on this host (for the master: `tarn tessaron log --get_level`) and prints the
// answer. The exit status is the answer's code when it lies in 0..255, else 1. Stopped by SIGINT or
// SIGTERM, it first removes its reply queue and the queue's lock file, then ends by that signal.
#include <limits.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "common/cli/localcli_queue.h"
#include "common/cli/localcli_segment.h"
#include "common/cli/localcli_sender.h"

namespace {

namespace localcli = quarn::tarn::common::cli;

// The reply queue's file and its lock file; written before the handlers are installed, read only by
// them.
char g_reply_queue_path[PATH_MAX];
char g_reply_lock_path[PATH_MAX];

// Only what is safe in a signal handler: the paths are ready, lstat and unlink are plain system calls.
// A file is removed only when it is this user's; the name may have been another user's from the start.
// The queue goes first, while this process still holds the name's lock.
void RemoveReplyQueue(int sig) {
  struct stat st;
  for (const char* path : {g_reply_queue_path, g_reply_lock_path}) {
    if (::lstat(path, &st) == 0 && st.st_uid == ::geteuid()) ::unlink(path);
  }
  // SA_RESETHAND restored the default action; raised again, the signal waits (blocked while this
  // handler runs) and then ends the process as if it had never been caught.
  ::raise(sig);
}

void RemoveReplyQueueOnSignals(const localcli::LocalCliSender& sender) {
  const std::string name = localcli::LocalCliName(sender.reply_name());
  const std::string path = localcli::QueueFilePath(name);
  const std::string lock_path = localcli::QueueLockPath(name);
  if (lock_path.size() >= sizeof(g_reply_lock_path)) return;
  std::memcpy(g_reply_queue_path, path.c_str(), path.size() + 1);
  std::memcpy(g_reply_lock_path, lock_path.c_str(), lock_path.size() + 1);
  struct sigaction action = {};
  action.sa_handler = RemoveReplyQueue;
  action.sa_flags = SA_RESETHAND;
  sigemptyset(&action.sa_mask);
  sigaddset(&action.sa_mask, SIGINT);
  sigaddset(&action.sa_mask, SIGTERM);
  for (int sig : {SIGINT, SIGTERM}) {
    ::sigaction(sig, &action, nullptr);
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Usage texts name the program as the operator typed it, without its directory.
  std::vector<const char*> args(argv, argv + argc);
  if (argc > 0) {
    const char* slash = std::strrchr(argv[0], '/');
    if (slash != nullptr) args[0] = slash + 1;
  }
  localcli::LocalCliSender sender("tarn");
  RemoveReplyQueueOnSignals(sender);
  std::string output;
  const int code = sender.ExecuteCommand(argc, args.data(), &output);
  if (code == localcli::kCliTimedOut) {
    std::fprintf(stderr, "no answer from '%s' in time\n", argc > 1 ? argv[1] : "");
  }
  if (!output.empty()) std::printf("%s\n", output.c_str());
  return code >= 0 && code <= 255 ? code : 1;
}
