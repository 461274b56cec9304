// The space commands end to end: tarn_sim_console sends the words to the console service of a
// leading master in this process (real etcd, fake chunk and file-system managers) and prints the
// answer, which is what an operator sees.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "kv/tessaron/cmd/space_command_dispatch.h"
#include "kv/tessaron/command_service.h"
#include "kv/tessaron/integration/space_mgr_testutil.h"
#include "kv/tessaron/tessaron.h"
#include "rpc/server.h"

extern char** environ;

namespace quarn {
namespace tarn {
namespace kv {
namespace qz {
namespace {

using testutil::SpaceMgrFixture;

struct ToolRun {
  int status = -1;
  std::string out;
};

// Runs the tool with `args` (no shell: the words reach it as they are) and collects its output.
ToolRun RunTool(const std::vector<std::string>& args) {
  ToolRun run;
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) return run;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
  std::vector<char*> argv;
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(pipe_fds[1]);
  if (spawned == 0) {
    char buf[4096];
    for (;;) {
      const ssize_t n = read(pipe_fds[0], buf, sizeof(buf));
      if (n > 0) {
        run.out.append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        break;
      }
    }
    int status = 0;
    if (waitpid(pid, &status, 0) == pid && WIFEXITED(status)) run.status = WEXITSTATUS(status);
  }
  close(pipe_fds[0]);
  return run;
}

class SpaceConsoleTest : public SpaceMgrFixture {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(SpaceMgrFixture::SetUp());
    Tessaron* tessaron = Tessaron::GetInstance();
    tessaron->set_stop_signal([] {});
    if (tessaron->IsLeader()) tessaron->StopOnFault("test set-up: the previous test's leadership ends");
    // Leadership restores only what this test set up.
    tessaron->set_region_service(nullptr);
    tessaron->set_migrate_slots_service(nullptr);
    tessaron->set_scale_service(nullptr);
    service_ = std::make_unique<TessaronCommandServiceImpl>();
    ASSERT_EQ(server_.AddService(service_.get(), rpc::SERVER_DOESNT_OWN_SERVICE), 0);
    ASSERT_EQ(server_.Start("127.0.0.1:0", nullptr), 0);
    address_ = rpc::endpoint2str(server_.listen_address());
    ASSERT_EQ(tessaron->BecomeLeader(address_), 0);
  }

  void TearDown() override {
    if (server_.IsRunning()) {
      server_.Stop();
      server_.Join();
    }
    Tessaron* tessaron = Tessaron::GetInstance();
    if (tessaron->IsLeader()) tessaron->StopOnFault("test tear-down");
    SpaceMgrFixture::TearDown();
  }

  // The console's answer to one command line, as the tool prints it (with its line feed).
  std::string Console(const std::vector<std::string>& words) {
    std::vector<std::string> args = {TARN_SIM_CONSOLE_PATH, address_};
    args.insert(args.end(), words.begin(), words.end());
    const ToolRun run = RunTool(args);
    EXPECT_EQ(run.status, 0) << run.out;
    return run.out;
  }

  rpc::Server server_;
  std::unique_ptr<TessaronCommandServiceImpl> service_;
  std::string address_;
};

TEST_F(SpaceConsoleTest, OperatorsSpaceSession) {
  const std::string usage = cmd::SpaceCommandDispatch().usage();
  EXPECT_EQ(Console({"space", "foo"}), usage + "\n");
  EXPECT_EQ(Console({"space", "create", "pool1", "--meta-fs=fs1", "--help"}), usage + "\n");
  EXPECT_TRUE(spaces()->ListSpace().empty());

  EXPECT_EQ(Console({"space", "create", "pool1", "--meta-fs=fs1"}), "1\n\n");
  EXPECT_EQ(Console({"space", "create", "pool1", "--meta-fs=fs1"}), "error code:-13241, space alreay exists\n");
  EXPECT_EQ(Console({"space", "ls", "--format=json"}), "[{\"space-name\":\"pool1\",\"space-id\":1}]\n");

  const int64_t version = Stored(1).version;
  EXPECT_EQ(Console({"space", "server", "add", "--space-id=1", "--servers=127.0.0.1:9000"}), "\n");
  const SlotViewData view = Stored(1);
  EXPECT_EQ(view.version, version + 1);
  ASSERT_EQ(view.servers.size(), 1u);
  EXPECT_EQ(view.servers[0].server.addr.as_str(), "127.0.0.1:9000");
  EXPECT_EQ(view.servers[0].slots.size(), 24u);
  EXPECT_EQ(Console({"space", "server", "add", "--space-id=1", "--servers=127.0.0.1:9070"}),
            "error code:-13203, slotserver '127.0.0.1:9070' address is invalid.\n");
  EXPECT_EQ(Stored(1).version, version + 1);

  chunks_->topology_of = {{1, 1}, {2, 2}, {3, 1}};
  EXPECT_EQ(Console({"space", "set", "--space-id=1", "--topo-limit=1"}), "\n");
  EXPECT_EQ(Console({"space", "pool", "add", "--space-id=1", "--pools=1,,2;3"}),
            "error code:-13247, Space pools are mapped to 2 topologies, while Space only allows manage 1 "
            "topologies. Use '--topo-limit=2' to relax this restriction.\n");
  EXPECT_EQ(Console({"space", "pool", "add", "--space-id=1", "--pools=1,,2;3", "--topo-limit=2"}), "\n");
  SpaceConfig config;
  ASSERT_TRUE(spaces()->GetSpaceConfig(1, &config).Ok());
  EXPECT_EQ(config.data_pools, (std::vector<int32_t>{1, 2, 3}));
  EXPECT_EQ(config.topo_limit, 1);
}

}  // namespace
}  // namespace qz
}  // namespace kv
}  // namespace tarn
}  // namespace quarn
