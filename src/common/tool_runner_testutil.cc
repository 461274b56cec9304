// Other programs run from tests; see tool_runner_testutil.h.
#include "common/tool_runner_testutil.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

extern char** environ;

namespace quarn {
namespace tarn {
namespace common {
namespace testutil {

namespace {

using Clock = std::chrono::steady_clock;

// A null-terminated pointer array over `words`, built before fork: the child of a process that runs
// other threads may only make async-signal-safe calls.
std::vector<char*> Pointers(std::vector<std::string>* words) {
  std::vector<char*> pointers;
  for (std::string& word : *words) pointers.push_back(word.data());
  pointers.push_back(nullptr);
  return pointers;
}

// Reads both descriptors until each reaches end of file; false once `deadline` has passed first.
bool Drain(int out_fd, int err_fd, Clock::time_point deadline, std::string* out, std::string* err) {
  struct pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  std::string* sinks[2] = {out, err};
  int open = 2;
  while (open > 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    if (poll(fds, 2, static_cast<int>(left)) < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      const ssize_t n = read(fds[i].fd, buf, sizeof(buf));
      if (n > 0) {
        sinks[i]->append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        fds[i].fd = -1;
        --open;
      }
    }
  }
  return true;
}

}  // namespace

pid_t Spawn(std::vector<std::string> args, const std::vector<std::string>& env, int out_fd, int err_fd,
            bool own_group) {
  std::vector<char*> argv = Pointers(&args);
  std::vector<std::string> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string inherited = *entry;
    const std::string name = inherited.substr(0, inherited.find('=') + 1);
    const bool replaced =
        std::any_of(env.begin(), env.end(), [&](const std::string& e) { return e.rfind(name, 0) == 0; });
    if (!replaced) environment.push_back(inherited);
  }
  environment.insert(environment.end(), env.begin(), env.end());
  std::vector<char*> envp = Pointers(&environment);
  const pid_t pid = fork();
  if (pid == 0) {
    if (own_group) setpgid(0, 0);
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // A program starts with no signal blocked, whatever the starting thread blocks (a test that waits
    // for SIGINT with sigwait blocks it): a blocked mask would survive the exec and keep the child's
    // own SIGTERM handling from ever running.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    dup2(out_fd, STDOUT_FILENO);
    dup2(err_fd, STDERR_FILENO);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  // Both sides set the group, so it exists whichever runs first.
  if (pid > 0 && own_group) setpgid(pid, pid);
  return pid;
}

std::optional<int> WaitExit(pid_t pid, std::chrono::milliseconds timeout) {
  const auto end = Clock::now() + timeout;
  while (true) {
    int status = 0;
    const pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (done < 0 || Clock::now() >= end) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

ToolRun RunTool(const std::string& path, const std::vector<std::string>& args, const std::vector<std::string>& env,
                std::chrono::milliseconds timeout) {
  ToolRun run;
  std::vector<std::string> all = {path};
  all.insert(all.end(), args.begin(), args.end());
  int out_pipe[2];
  int err_pipe[2];
  if (pipe2(out_pipe, O_CLOEXEC) != 0) return run;
  if (pipe2(err_pipe, O_CLOEXEC) != 0) {
    close(out_pipe[0]);
    close(out_pipe[1]);
    return run;
  }
  const Clock::time_point deadline = Clock::now() + timeout;
  const pid_t pid = Spawn(std::move(all), env, out_pipe[1], err_pipe[1], false);
  close(out_pipe[1]);
  close(err_pipe[1]);
  const bool drained = pid > 0 && Drain(out_pipe[0], err_pipe[0], deadline, &run.out, &run.err);
  close(out_pipe[0]);
  close(err_pipe[0]);
  if (pid <= 0) return run;
  std::optional<int> status;
  // A child may close its outputs before it ends; it still has the rest of its time.
  if (drained) {
    status = WaitExit(pid, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
  }
  if (!status) {
    kill(pid, SIGKILL);
    WaitExit(pid, std::chrono::seconds(5));
  }
  run.status = status.value_or(-1);
  return run;
}

}  // namespace testutil
}  // namespace common
}  // namespace tarn
}  // namespace quarn
