// scripts/run-local.sh as an operator runs it: it prints the leader, three masters are listed in etcd,
// and Ctrl-C (SIGINT to its process group, as a terminal sends it) or the death of one of its
// processes leaves none of its processes and none of its files behind.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tests/integration/master_process_testutil.h"
#include "tests/sim/sim_peer.h"

namespace quarn {
namespace tarn {
namespace integration {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::seconds;

// One run of the script in a process group of its own, its output collected line by line.
class RunLocal {
 public:
  RunLocal() {
    // Everything listens on addresses of this process's own: the ports chosen here stay free until the
    // script's processes bind them seconds later, and another local cluster (an operator's, another
    // checkout's test) holds none of the simulated hosts' fixed ports.
    auto port = [] { return std::to_string(sim::FreeLoopbackPort(Host())); };
    etcd_port_ = sim::FreeLoopbackPort(Host());
    const std::vector<std::string> env = {"BUILD_DIR=" + std::string(TARN_BUILD_DIR),
                                          "HOST_IP=" + Host(),
                                          "SLOT_SERVER=" + Host(),
                                          "FS_MASTER=" + sim::OwnLoopbackIp(2) + ":9399",
                                          "ETCD_CLIENT_PORT=" + std::to_string(etcd_port_),
                                          "ETCD_PEER_PORT=" + port(),
                                          "MASTER_PORTS=" + port() + " " + port() + " " + port()};
    int fds[2];
    EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
    pid_ = Spawn({"/bin/bash", std::string(TARN_SOURCE_DIR) + "/scripts/run-local.sh"}, env, fds[1], fds[1], true);
    close(fds[1]);
    reader_ = std::thread([this, fd = fds[0]] {
      char buf[4096];
      ssize_t n = 0;
      while ((n = read(fd, buf, sizeof(buf))) > 0) {
        std::lock_guard<std::mutex> lock(mu_);
        out_.append(buf, static_cast<size_t>(n));
        cv_.notify_all();
      }
      close(fd);
    });
  }

  ~RunLocal() {
    if (pid_ > 0) {
      kill(-pid_, SIGKILL);
      Wait(seconds(10));
    }
    if (reader_.joinable()) reader_.join();
  }

  // The first match of `pattern` in the output (its first group), waiting at most `timeout`.
  std::optional<std::string> WaitFor(const std::string& pattern, std::chrono::milliseconds timeout) {
    const std::regex re(pattern);
    std::unique_lock<std::mutex> lock(mu_);
    std::smatch match;
    const bool found = cv_.wait_for(lock, timeout, [&] { return std::regex_search(out_, match, re); });
    if (!found) return std::nullopt;
    return match.size() > 1 ? match[1].str() : match[0].str();
  }

  std::vector<pid_t> Pids() {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<pid_t> pids;
    const std::regex re("run-local: \\S+ pid ([0-9]+)");
    for (auto it = std::sregex_iterator(out_.begin(), out_.end(), re); it != std::sregex_iterator(); ++it) {
      pids.push_back(std::stoi((*it)[1].str()));
    }
    return pids;
  }

  std::optional<int> Wait(std::chrono::milliseconds timeout) {
    const auto end = Clock::now() + timeout;
    while (Clock::now() < end) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return std::nullopt;
  }

  std::string out() {
    std::lock_guard<std::mutex> lock(mu_);
    return out_;
  }
  pid_t pid() const { return pid_; }
  int etcd_port() const { return etcd_port_; }
  // The address of etcd and the masters.
  static std::string Host() { return sim::OwnLoopbackIp(1); }
  // Host() as a regular expression.
  static std::string HostPattern() { return std::regex_replace(Host(), std::regex("\\."), "\\."); }

 private:
  int etcd_port_ = 0;
  pid_t pid_ = -1;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string out_;
};

bool Gone(pid_t pid) { return kill(pid, 0) != 0 && errno == ESRCH; }

// Starts the script and checks what a running local cluster shows; returns its directory.
std::string StartAndCheck(RunLocal* run) {
  // Building what it needs comes first; with an up-to-date tree that is a check.
  if (!run->WaitFor("run-local: etcd " + RunLocal::HostPattern(), seconds(120))) {
    ADD_FAILURE() << "no local cluster: " << run->out();
    return "";
  }
  // The leader line comes first.
  EXPECT_TRUE(run->WaitFor("run-local: leader " + RunLocal::HostPattern() + ":[0-9]+\n", seconds(1)))
      << run->out();
  const std::optional<std::string> dir =
      run->WaitFor("data and log in (/tmp/tarn-local\\.[A-Za-z0-9]+)", seconds(1));
  EXPECT_TRUE(dir.has_value());
  EXPECT_TRUE(run->WaitFor("Ctrl-C stops everything", seconds(5))) << run->out();
  const ToolRun keys = RunTool("/usr/bin/env", {"ETCDCTL_API=3", "etcdctl",
                                                "--endpoints=" + RunLocal::Host() + ":" +
                                                    std::to_string(run->etcd_port()),
                                                "get", "/tarn/qz/status/leader/", "--prefix", "--keys-only"});
  EXPECT_EQ(keys.status, 0) << keys.err;
  const std::regex status_key("/tarn/qz/status/leader/[0-9]+\n");
  EXPECT_EQ(std::distance(std::sregex_iterator(keys.out.begin(), keys.out.end(), status_key),
                          std::sregex_iterator()),
            3)
      << keys.out;
  EXPECT_EQ(run->Pids().size(), 5u) << run->out();
  return dir.value_or("");
}

TEST(RunLocalTest, CtrlCLeavesNoProcessAndNoFile) {
  RunLocal run;
  const auto begin = Clock::now();
  const std::string dir = StartAndCheck(&run);
  ASSERT_FALSE(dir.empty());
  RecordProperty("seconds_to_leader",
                 static_cast<int>(std::chrono::duration_cast<seconds>(Clock::now() - begin).count()));
  const std::vector<pid_t> pids = run.Pids();
  const pid_t group = run.pid();
  kill(-group, SIGINT);
  ASSERT_TRUE(run.Wait(seconds(20)).has_value()) << run.out();
  for (pid_t pid : pids) EXPECT_TRUE(Gone(pid)) << pid;
  EXPECT_TRUE(Gone(-group));
  EXPECT_FALSE(std::filesystem::exists(dir)) << dir;
}

TEST(RunLocalTest, DyingChildStopsTheOthers) {
  RunLocal run;
  const std::string dir = StartAndCheck(&run);
  ASSERT_FALSE(dir.empty());
  const std::vector<pid_t> pids = run.Pids();
  ASSERT_EQ(pids.size(), 5u);
  // The last one listed is a master.
  kill(pids.back(), SIGKILL);
  const std::optional<int> status = run.Wait(seconds(20));
  ASSERT_TRUE(status.has_value()) << run.out();
  EXPECT_NE(*status, 0);
  EXPECT_TRUE(run.WaitFor("exited with status 137; stopping the others", seconds(1))) << run.out();
  for (pid_t pid : pids) EXPECT_TRUE(Gone(pid)) << pid;
  EXPECT_FALSE(std::filesystem::exists(dir)) << dir;
}

}  // namespace
}  // namespace integration
}  // namespace tarn
}  // namespace quarn
