// Other programs run from tests: a child started with this process's environment plus chosen
// variables, its standard output and standard error captured apart, its exit status, and a time-out
// after which it is killed. Every test that runs a tool, a seeder or a master process starts it here.
//
// Thread safety: the calls share no state; each may be made from any thread. A child is made to die
// with the thread that started it (PR_SET_PDEATHSIG follows the forking thread, not the process), so
// a long-lived child (Spawn) is started from a thread that outlives it, such as the test's own.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace quarn {
namespace tarn {
namespace common {
namespace testutil {

// What a program run to completion gave.
struct ToolRun {
  // The exit status; 128 + the signal's number when a signal ended it; -1 when it could not be
  // started or was killed for running past the time-out.
  int status = -1;
  std::string out;  // standard output, as written
  std::string err;  // standard error, as written
};

// Starts args[0] (a path; no shell, so the words reach it as they are) with `args` as its argv and
// this process's environment plus `env` ("NAME=value", each replacing an inherited variable of the
// same name); its standard output goes to `out_fd`, its standard error to `err_fd` (the same
// descriptor for both keeps their order), with no signal blocked. In a process group of its own when
// `own_group`. Returns the child's pid, -1 when it cannot fork; a program that cannot be executed
// exits with 127.
pid_t Spawn(std::vector<std::string> args, const std::vector<std::string>& env, int out_fd, int err_fd,
            bool own_group);

// The exit status of child `pid` (as in ToolRun) once it has ended within `timeout`, reaping it;
// nothing when it still runs (or is no child of this process).
std::optional<int> WaitExit(pid_t pid, std::chrono::milliseconds timeout);

// Runs `path` with `args` after it and the extra environment `env`, collecting both outputs until it
// ends; SIGKILL once `timeout` has passed.
ToolRun RunTool(const std::string& path, const std::vector<std::string>& args,
                const std::vector<std::string>& env = {},
                std::chrono::milliseconds timeout = std::chrono::seconds(30));

}  // namespace testutil
}  // namespace common
}  // namespace tarn
}  // namespace quarn
