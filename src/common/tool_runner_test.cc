// The test runner of other programs, against /bin/sh and env: the two outputs apart and whole (more
// than a pipe holds, the error side first), the exit status of an exit, a signal and a program that
// cannot start, the kill past the time-out, the extra environment replacing an inherited variable,
// and a child started apart in its own group.
#include "common/tool_runner_testutil.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

namespace quarn {
namespace tarn {
namespace common {
namespace testutil {
namespace {

using std::chrono::milliseconds;

struct Case {
  const char* name;
  std::string path;
  std::vector<std::string> args;
  std::vector<std::string> env;
  milliseconds timeout;
  int status;
  std::string out;
  std::string err;
};

TEST(ToolRunner, RunsToTheEnd) {
  // More than a pipe holds, standard error first: a reader that waits on one side alone stalls.
  const std::string big(300000, 'x');
  const std::string write_big = "head -c 300000 /dev/zero | tr '\\0' x";
  const milliseconds ample(30000);
  const std::vector<Case> cases = {
      {"outputs apart", "/bin/sh", {"-c", "printf out; printf err >&2; exit 3"}, {}, ample, 3, "out", "err"},
      {"outputs whole", "/bin/sh", {"-c", write_big + " >&2; " + write_big}, {}, ample, 0, big, big},
      {"words unchanged", "/bin/sh", {"-c", "printf '%s|' \"$@\"", "sh", "a b", "", "$HOME"}, {}, ample, 0,
       "a b||$HOME|", ""},
      {"ended by a signal", "/bin/sh", {"-c", "kill -TERM $$"}, {}, ample, 128 + SIGTERM, "", ""},
      {"cannot start", "/nonexistent/tool", {}, {}, ample, 127, "", ""},
      {"past the time-out", "/bin/sh", {"-c", "printf begun; exec sleep 60"}, {}, milliseconds(200), -1, "begun",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ToolRun run = RunTool(c.path, c.args, c.env, c.timeout);
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(run.err, c.err);
  }
}

// The extra variables join the inherited ones, each replacing the one of its name (the child sees
// the environment as given: no shell in between folds repeats).
TEST(ToolRunner, ExtraEnvironmentReplacesInheritedVariables) {
  ASSERT_NE(getenv("PATH"), nullptr);
  const ToolRun run = RunTool("/usr/bin/env", {}, {"PATH=/usr/bin:/bin", "TARN_TOOL_RUNNER_TEST=a=b"});
  ASSERT_EQ(run.status, 0) << run.err;
  std::vector<std::string> paths;
  std::vector<std::string> added;
  std::istringstream lines(run.out);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("PATH=", 0) == 0) paths.push_back(line);
    if (line.rfind("TARN_TOOL_RUNNER_TEST=", 0) == 0) added.push_back(line);
  }
  EXPECT_EQ(paths, std::vector<std::string>{"PATH=/usr/bin:/bin"});
  EXPECT_EQ(added, std::vector<std::string>{"TARN_TOOL_RUNNER_TEST=a=b"});
}

// A child started apart runs in its own group until it is waited for; one descriptor for both of its
// outputs keeps their order.
TEST(ToolRunner, SpawnedChildRunsUntilWaitedFor) {
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  const pid_t pid =
      Spawn({"/bin/sh", "-c", "printf a; printf b >&2; printf c; exec sleep 60"}, {}, fds[1], fds[1], true);
  close(fds[1]);
  ASSERT_GT(pid, 0);
  EXPECT_EQ(getpgid(pid), pid);
  std::string got;
  char buf[8];
  while (got.size() < 3) {
    const ssize_t n = read(fds[0], buf, 3 - got.size());
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  close(fds[0]);
  EXPECT_EQ(got, "abc");
  EXPECT_EQ(WaitExit(pid, milliseconds(0)), std::nullopt);
  ASSERT_EQ(kill(pid, SIGTERM), 0);
  EXPECT_EQ(WaitExit(pid, std::chrono::seconds(10)), 128 + SIGTERM);
}

}  // namespace
}  // namespace testutil
}  // namespace common
}  // namespace tarn
}  // namespace quarn
