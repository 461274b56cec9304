// Tests of the `tarn` program: it is run as a child process against a receiver in the test process.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>

#include <gtest/gtest.h>

#include "common/cli/localcli_queue.h"
#include "common/cli/localcli_receiver.h"
#include "common/cli/localcli_segment.h"

namespace quarn {
namespace tarn {
namespace common {
namespace cli {
namespace {

using namespace std::chrono_literals;

bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

pid_t RunTarn(const std::string& module, const std::string& word) {
  const pid_t pid = fork();
  if (pid == 0) {
    execl(TARN_CLI_PATH, "tarn", module.c_str(), word.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  return pid;
}

// A `tarn` stopped by SIGINT or SIGTERM while it waits for its answer leaves no reply queue and no lock
// file behind, and still ends by that signal; one that gets its answer leaves none either.
TEST(TarnCli, ReplyQueueIsRemovedWhenInterrupted) {
  for (int sig : {0, SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig == 0 ? "answered" : strsignal(sig));
    const std::string module = "tarncli-" + std::to_string(getpid()) + "-" + std::to_string(sig);
    std::promise<void> entered;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    LocalCliReceiver receiver(module);
    receiver.SetHandler("wait", [&entered, released](::cli::Command&&, std::string* out) {
      entered.set_value();
      released.wait();
      *out = "done";
      return 0;
    });
    ASSERT_TRUE(receiver.Start().Ok());

    const pid_t pid = RunTarn(module, "wait");
    ASSERT_GT(pid, 0);
    // The reply queue exists before the command is sent.
    ASSERT_EQ(entered.get_future().wait_for(10s), std::future_status::ready);
    const std::string reply_name = LocalCliName("tarn(" + std::to_string(pid) + ")");
    const std::string reply_queue = QueueFilePath(reply_name);
    const std::string reply_lock = QueueLockPath(reply_name);
    EXPECT_TRUE(Exists(reply_queue));
    EXPECT_TRUE(Exists(reply_lock));
    if (sig != 0) {
      ASSERT_EQ(kill(pid, sig), 0);
    }
    release.set_value();
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    if (sig == 0) {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    } else {
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << status;
    }
    EXPECT_FALSE(Exists(reply_queue));
    EXPECT_FALSE(Exists(reply_lock));
  }
}

}  // namespace
}  // namespace cli
}  // namespace common
}  // namespace tarn
}  // namespace quarn
