// scripts/run-local.sh as an operator runs it: it prints the leader, three masters are listed in etcd;
// a leader killed with SIGKILL is started again and replaced by a standby, which the slot server
// follows; README.md's five-minute tour runs as written; Ctrl-C (SIGINT to its process group, as a
// terminal sends it) or the end of etcd or the simulator leaves none of its processes and none of its
// files behind.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/cli/localcli_queue.h"
#include "common/cli/localcli_segment.h"
#include "kv/tessaron/command_service.h"
#include "tests/integration/master_process_testutil.h"
#include "tests/sim/sim_peer.h"

namespace quarn {
namespace tarn {
namespace integration {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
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
    // The local command queues of its processes: the simulator's is named after etcd's port, each
    // master's (three on one host) after its own.
    queues_ = {"tarn_sim-" + std::to_string(etcd_port_)};
    std::string master_ports;
    for (int i = 0; i < 3; ++i) {
      const std::string master_port = port();
      master_ports += (master_ports.empty() ? "" : " ") + master_port;
      queues_.push_back("tessaron-" + master_port);
    }
    const std::vector<std::string> env = {"BUILD_DIR=" + std::string(TARN_BUILD_DIR),
                                          "HOST_IP=" + Host(),
                                          "SLOT_SERVER=" + Host(),
                                          "FS_MASTER=" + sim::OwnLoopbackIp(2) + ":9399",
                                          "ETCD_CLIENT_PORT=" + std::to_string(etcd_port_),
                                          "ETCD_PEER_PORT=" + port(),
                                          "MASTER_PORTS=" + master_ports};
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

  // A cluster still running is stopped as Ctrl-C stops it, so that its directory goes too; SIGKILL to
  // the group when the script does not end. A process killed (by a test, or here) cannot remove its
  // local command queue: what such a one left is removed here.
  ~RunLocal() {
    if (pid_ > 0) {
      kill(-pid_, SIGINT);
      if (!Wait(seconds(20))) {
        kill(-pid_, SIGKILL);
        Wait(seconds(10));
      }
    }
    if (reader_.joinable()) reader_.join();
    for (const std::string& queue : queues_) common::cli::RemoveQueueOfGoneOwner(common::cli::LocalCliName(queue));
  }

  // The first match of `pattern` in the output from offset `from` on (its first group), waiting at most
  // `timeout`.
  std::optional<std::string> WaitFor(const std::string& pattern, std::chrono::milliseconds timeout,
                                     size_t from = 0) {
    const std::regex re(pattern);
    std::unique_lock<std::mutex> lock(mu_);
    std::smatch match;
    std::string tail;
    const bool found = cv_.wait_for(lock, timeout, [&] {
      tail = out_.substr(std::min(from, out_.size()));
      return std::regex_search(tail, match, re);
    });
    if (!found) return std::nullopt;
    return match.size() > 1 ? match[1].str() : match[0].str();
  }
  // How much has been printed so far: an offset for WaitFor.
  size_t printed() {
    std::lock_guard<std::mutex> lock(mu_);
    return out_.size();
  }

  // Process name -> the pid last printed for it (a restarted master's line comes later).
  std::map<std::string, pid_t> Pids() {
    std::lock_guard<std::mutex> lock(mu_);
    std::map<std::string, pid_t> pids;
    const std::regex re("run-local: (\\S+) pid ([0-9]+)");
    for (auto it = std::sregex_iterator(out_.begin(), out_.end(), re); it != std::sregex_iterator(); ++it) {
      pids[(*it)[1].str()] = std::stoi((*it)[2].str());
    }
    return pids;
  }
  // Master address -> its log folder.
  std::map<std::string, std::string> Masters() {
    std::lock_guard<std::mutex> lock(mu_);
    std::map<std::string, std::string> masters;
    const std::regex re("run-local: master (\\S+)  logs (\\S+)");
    for (auto it = std::sregex_iterator(out_.begin(), out_.end(), re); it != std::sregex_iterator(); ++it) {
      masters[(*it)[1].str()] = (*it)[2].str();
    }
    return masters;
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
  std::vector<std::string> queues_;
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
  // etcd, tarn_sim, three masters, the leader watch and its reader.
  EXPECT_EQ(run->Pids().size(), 7u) << run->out();
  return dir.value_or("");
}

// The log files in `dir` of master process `pid` ("tessaron_<pid>_..."), concatenated.
std::string ReadLogs(const std::string& dir, pid_t pid) {
  std::string text;
  std::error_code ec;
  const std::string prefix = "tessaron_" + std::to_string(pid) + "_";
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    if (entry.path().filename().string().rfind(prefix, 0) != 0) continue;
    std::ifstream in(entry.path());
    text.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return text;
}

std::string PortOf(const std::string& address) { return address.substr(address.rfind(':') + 1); }

// kill -9 of the leader `leader` (an address run-local printed) and the next "run-local: leader" line:
// the new leader. A failover is an order of events, not a number of seconds: the dead leader's election
// key lives until its lease runs out, so the supervisor restarts the dead master (a second after the
// kill) before anyone is named, and the key is gone by then. The wait's bound is a safety net for a
// hung cluster, never a pace.
std::optional<std::string> KillLeader(RunLocal* run, const std::string& leader) {
  const ToolRun oldest = RunTool("/usr/bin/env", {"ETCDCTL_API=3", "etcdctl",
                                                  "--endpoints=" + RunLocal::Host() + ":" +
                                                      std::to_string(run->etcd_port()),
                                                  "get", "/tarn/qz/leader/", "--prefix", "--sort-by=CREATE",
                                                  "--order=ASCEND", "--limit=1", "--keys-only"});
  const std::string dead_key = oldest.out.substr(0, oldest.out.find('\n'));
  EXPECT_FALSE(dead_key.empty()) << oldest.err;
  const std::string name = "tessaron-" + PortOf(leader);
  const size_t mark = run->printed();
  EXPECT_EQ(kill(run->Pids().at(name), SIGKILL), 0);
  const std::optional<std::string> next = run->WaitFor("run-local: leader (\\S+)\n", seconds(60), mark);
  if (!next) {
    ADD_FAILURE() << "no new leader\n" << run->out();
    return next;
  }
  const std::string after = run->out().substr(mark);
  const size_t restarted = after.find("run-local: " + name + " exited (137); restarted\n");
  EXPECT_NE(restarted, std::string::npos) << after;
  EXPECT_LT(restarted, after.find("run-local: leader ")) << after;
  const ToolRun dead = RunTool("/usr/bin/env", {"ETCDCTL_API=3", "etcdctl",
                                                "--endpoints=" + RunLocal::Host() + ":" +
                                                    std::to_string(run->etcd_port()),
                                                "get", dead_key, "--keys-only"});
  EXPECT_EQ(dead.status, 0) << dead.err;
  EXPECT_EQ(dead.out, "") << dead_key;
  return next;
}

// tarn_sim_console asking `masters` (comma-separated) with `words`.
ToolRun Console(const std::string& masters, std::vector<std::string> words) {
  words.insert(words.begin(), masters);
  return RunTool(TARN_SIM_CONSOLE_PATH, words, {}, seconds(60));
}

TEST(RunLocalTest, CtrlCLeavesNoProcessAndNoFile) {
  RunLocal run;
  const auto begin = Clock::now();
  const std::string dir = StartAndCheck(&run);
  ASSERT_FALSE(dir.empty());
  RecordProperty("seconds_to_leader",
                 static_cast<int>(std::chrono::duration_cast<seconds>(Clock::now() - begin).count()));
  const std::map<std::string, pid_t> pids = run.Pids();
  const pid_t group = run.pid();
  kill(-group, SIGINT);
  const std::optional<int> status = run.Wait(seconds(20));
  ASSERT_TRUE(status.has_value()) << run.out();
  for (const auto& [name, pid] : pids) EXPECT_TRUE(Gone(pid)) << name << " " << pid << "\n" << run.out();
  EXPECT_TRUE(Gone(-group));
  EXPECT_FALSE(std::filesystem::exists(dir)) << dir;
  EXPECT_EQ(*status, 130) << run.out();
}

// A master's end is the supervisor's to repair; the simulator's (like etcd's) ends the cluster.
TEST(RunLocalTest, TheSimulatorEndingStopsTheOthers) {
  RunLocal run;
  const std::string dir = StartAndCheck(&run);
  ASSERT_FALSE(dir.empty());
  const std::map<std::string, pid_t> pids = run.Pids();
  ASSERT_TRUE(pids.count("tarn_sim")) << run.out();
  kill(pids.at("tarn_sim"), SIGKILL);
  const std::optional<int> status = run.Wait(seconds(20));
  ASSERT_TRUE(status.has_value()) << run.out();
  EXPECT_NE(*status, 0);
  EXPECT_TRUE(run.WaitFor("run-local: tarn_sim \\(pid [0-9]+\\) exited with status 137; stopping the others",
                          seconds(1)))
      << run.out();
  for (const auto& [name, pid] : pids) EXPECT_TRUE(Gone(pid)) << name << " " << pid;
  EXPECT_FALSE(std::filesystem::exists(dir)) << dir;
}

TEST(RunLocalTest, AKilledLeaderIsReplacedAndComesBackAsAStandby) {
  RunLocal run;
  const std::string dir = StartAndCheck(&run);
  ASSERT_FALSE(dir.empty());
  const std::optional<std::string> leader = run.WaitFor("run-local: leader (\\S+)\n", seconds(1));
  ASSERT_TRUE(leader.has_value()) << run.out();
  const std::string name = "tessaron-" + PortOf(*leader);
  const pid_t killed = run.Pids().at(name);
  const size_t mark = run.printed();
  const std::optional<std::string> next = KillLeader(&run, *leader);
  ASSERT_TRUE(next.has_value());
  ASSERT_TRUE(run.WaitFor("run-local: " + name + " pid [0-9]+\n", seconds(1), mark)) << run.out();
  EXPECT_NE(run.Pids().at(name), killed);

  // Usually a standby leads now and the restarted master stands by. The election may also give the new
  // term to the restarted master: a standby's campaign call ends every few seconds and campaigns anew,
  // so its place in line can be younger than the restarted master's. Either way a master that does not
  // lead names the new leader, to whom the console follows, and the restarted master is listed again.
  std::string standby = *leader;
  if (*next == *leader) {
    for (const auto& [address, logs] : run.Masters()) {
      if (address != *leader) standby = address;
    }
  }
  ToolRun asked;
  EXPECT_TRUE(Eventually(
      [&] {
        asked = Console(standby, {"status", "--format=json"});
        return asked.status == 0 && asked.err.find("answered by " + *next) != std::string::npos &&
               asked.out.find("{\"address\":\"" + *leader + "\",\"role\":\"" +
                              (*next == *leader ? "leader" : "backup") + "\",\"status\":\"normal\"}") !=
                   std::string::npos;
      },
      seconds(30)))
      << asked.status << " " << asked.err << asked.out;
  EXPECT_NE(asked.err.find(standby + " does not lead; leader: " + *next), std::string::npos) << asked.err;
  EXPECT_NE(asked.out.find("{\"address\":\"" + *next + "\",\"role\":\"leader\""), std::string::npos) << asked.out;

  // The simulated slot server found the new leader and joined it: the new leader restored its
  // registration from etcd, so the server keeps alive and opens its slot-exchange stream there (or
  // registers anew when its keep-alive was answered as unknown).
  const std::string slot_server = RunLocal::Host() + ":9050";
  const std::string logs = run.Masters().at(*next);
  const pid_t next_pid = run.Pids().at("tessaron-" + PortOf(*next));
  EXPECT_TRUE(Eventually(
      [&] {
        const std::string text = ReadLogs(logs, next_pid);
        return text.find("slotserver(ip:port):" + slot_server + " finish ExchangeSlots") != std::string::npos ||
               text.find("slotserver(ip:port):" + slot_server + " finish Register space:") != std::string::npos;
      },
      seconds(30)))
      << ReadLogs(logs, next_pid);
}

// ---- README.md's five-minute tour ----

// The tour's commands as README.md writes them: its indented lines that begin with "$ ", in order.
std::vector<std::string> ReadmeCommands() {
  std::ifstream in(std::string(TARN_SOURCE_DIR) + "/README.md");
  std::vector<std::string> commands;
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("    $ ", 0) == 0) commands.push_back(line.substr(6));
  }
  return commands;
}

// One local cluster's words for the README's: its masters, its simulator's queue, its slot server, its
// build folder. The words are split at blanks (the tour quotes nothing but the console's line).
class Tour {
 public:
  Tour(std::string masters, std::string sim_queue)
      : masters_(std::move(masters)), sim_queue_(std::move(sim_queue)) {}

  std::vector<std::string> Words(const std::string& command) const {
    std::string text = command;
    Replace(&text, "$C ", console_);
    Replace(&text, "127.0.0.1:9001,127.0.0.1:9002,127.0.0.1:9003", masters_);
    Replace(&text, "tarn_sim-23790", sim_queue_);
    Replace(&text, "127.0.0.1:9050", RunLocal::Host() + ":9050");
    std::vector<std::string> words;
    std::istringstream split(text);
    for (std::string word; split >> word;) {
      if (word.rfind("build/", 0) == 0) word = std::string(TARN_BUILD_DIR) + word.substr(5);
      words.push_back(word);
    }
    return words;
  }
  // `C="..."`: what $C stands for from now on.
  void Define(const std::string& command) {
    const std::string prefix = "C=\"";
    ASSERT_EQ(command.rfind(prefix, 0), 0u) << command;
    console_ = command.substr(prefix.size(), command.size() - prefix.size() - 1) + " ";
  }
  ToolRun Run(const std::string& command) const {
    std::vector<std::string> words = Words(command);
    const std::string path = words.front();
    words.erase(words.begin());
    return RunTool(path, words, {}, seconds(60));
  }

 private:
  static void Replace(std::string* text, const std::string& from, const std::string& to) {
    for (size_t at = text->find(from); at != std::string::npos; at = text->find(from, at + to.size())) {
      text->replace(at, from.size(), to);
    }
  }

  std::string masters_;
  std::string sim_queue_;
  std::string console_;
};

// Runs `command` of the tour until its output holds `text` or `limit` has passed; the last run.
ToolRun RunUntil(const Tour& tour, const std::string& command, const std::string& text, seconds limit) {
  ToolRun last;
  Eventually(
      [&] {
        last = tour.Run(command);
        return last.out.find(text) != std::string::npos;
      },
      limit);
  return last;
}

// The tour as these tests run it; README.md must show exactly these commands.
const std::vector<std::string>& TourCommands() {
  static const std::vector<std::string> commands = {
      "scripts/run-local.sh",
      "C=\"build/tests/sim/tarn_sim_console 127.0.0.1:9001,127.0.0.1:9002,127.0.0.1:9003\"",
      "$C help",
      "$C status",
      "$C space create tour --meta-fs=fs1",
      "$C space ls",
      "$C config get --qz_keepalive_ttl_ms",
      "kill -9 <pid of the leader>",
      "$C status",
      "build/src/tools/tarn_cli/tarn tarn_sim-23790 knob 127.0.0.1:9050 pause_keepalive=on",
      "$C status",
      "build/src/tools/tarn_cli/tarn tarn_sim-23790 knob 127.0.0.1:9050 pause_keepalive=off",
      "$C status",
  };
  return commands;
}

// The tour's first two commands on `run`'s cluster: the script started and checked, $C named with its
// masters. Sets `tour` and `leader`, the leader the script printed.
void StartTour(RunLocal* run, std::unique_ptr<Tour>* tour, std::string* leader) {
  ASSERT_EQ(ReadmeCommands(), TourCommands());
  const std::string dir = StartAndCheck(run);
  ASSERT_FALSE(dir.empty());
  std::string masters;
  for (const auto& [address, logs] : run->Masters()) masters += (masters.empty() ? "" : ",") + address;
  const std::optional<std::string> sim_queue = run->WaitFor("queue tarnlocalcli-(tarn_sim-[0-9]+)", seconds(1));
  ASSERT_TRUE(sim_queue.has_value()) << run->out();
  EXPECT_EQ(*sim_queue, "tarn_sim-" + std::to_string(run->etcd_port()));
  *tour = std::make_unique<Tour>(masters, *sim_queue);
  ASSERT_NO_FATAL_FAILURE((*tour)->Define(TourCommands()[1]));
  *leader = run->WaitFor("run-local: leader (\\S+)\n", seconds(1)).value_or("");
}

// The tour runs on two clusters of its own at once, so that its two long waits (the dead leader's
// election lease; the silent slot server's lease and 3 s more) come side by side, not one after the
// other: this test takes the console's commands and the leader's kill, the next one the slot server's
// keep-alive pause. Each command's answer is checked against what README.md shows for it.
TEST(RunLocalTest, TheReadmeTourConsoleAndFailover) {
  RunLocal run;
  std::unique_ptr<Tour> tour;
  std::string leader;
  ASSERT_NO_FATAL_FAILURE(StartTour(&run, &tour, &leader));
  const std::vector<std::string>& expected = TourCommands();

  SCOPED_TRACE(run.out());
  // help: the dispatch's command list, one usage line each.
  const ToolRun help = tour->Run(expected[2]);
  EXPECT_EQ(help.status, 0) << help.err;
  for (const kv::qz::ConsoleCommand& command : kv::qz::TessaronCommandServiceImpl().CommandList()) {
    EXPECT_NE(help.out.find("  " + command.usage + "\n"), std::string::npos) << command.usage << "\n" << help.out;
  }
  const ToolRun status = tour->Run(expected[3]);
  EXPECT_EQ(status.status, 0) << status.err;
  EXPECT_NE(status.err.find("answered by " + leader), std::string::npos) << status.err;

  EXPECT_NE(status.out.find(leader + " leader "), std::string::npos) << status.out;
  // The index server the seed names on the slot server's host runs too: it registers and holds a slot
  // (65 on a quiet machine; once, beside another suite's run, 66: the number is the registry's).
  const std::string index_server =
      RunLocal::Host() + ":9070 normal          1 slots:\n     ready       1 slots: {6";
  const ToolRun indexed = RunUntil(*tour, expected[3], index_server, seconds(30));
  EXPECT_NE(indexed.out.find(index_server), std::string::npos) << indexed.out;
  const ToolRun created = tour->Run(expected[4]);
  EXPECT_EQ(created.out, "2\n\n") << created.err;
  const ToolRun spaces = tour->Run(expected[5]);
  EXPECT_NE(spaces.out.find("| tour       |        2 |"), std::string::npos) << spaces.out << spaces.err;
  const ToolRun ttl = tour->Run(expected[6]);
  EXPECT_EQ(ttl.out, "qz_keepalive_ttl_ms=12000\n\n") << ttl.err;

  // kill -9 of the leader: another master leads once the lease has run out, and the console follows it.
  const std::optional<std::string> next = KillLeader(&run, leader);
  ASSERT_TRUE(next.has_value());
  ToolRun after;
  EXPECT_TRUE(Eventually(
      [&] {
        after = tour->Run(expected[8]);
        return after.status == 0 && after.err.find("answered by " + *next) != std::string::npos &&
               after.out.find("all ks register to leader: Ok") != std::string::npos;
      },
      seconds(30)))
      << after.err << after.out;
  EXPECT_NE(after.out.find(*next + " leader "), std::string::npos) << after.out;
}

TEST(RunLocalTest, TheReadmeTourSilentSlotServer) {
  RunLocal run;
  std::unique_ptr<Tour> tour;
  std::string leader;
  ASSERT_NO_FATAL_FAILURE(StartTour(&run, &tour, &leader));
  const std::vector<std::string>& expected = TourCommands();
  const std::string slot_server = RunLocal::Host() + ":9050";

  SCOPED_TRACE(run.out());
  // The slot server has joined the leader, as it has by the time the tour comes to its pause.
  const ToolRun joined = RunUntil(*tour, expected[3], "all ks register to leader: Ok", seconds(30));
  EXPECT_NE(joined.err.find("answered by " + leader), std::string::npos) << joined.err;
  EXPECT_NE(joined.out.find(slot_server + " normal "), std::string::npos) << joined.out << joined.err;

  // A slot server that stops its keep-alives is recorded as failed once its lease and 3 s have passed;
  // keeping alive again, it is normal again.
  const ToolRun paused = tour->Run(expected[9]);
  EXPECT_EQ(paused.status, 0) << paused.out << paused.err;
  EXPECT_EQ(paused.out, slot_server + " knobs: pause_keepalive=on\n");
  const ToolRun failed = RunUntil(*tour, expected[10], slot_server + " fault ", seconds(40));
  EXPECT_NE(failed.out.find(slot_server + " fault "), std::string::npos) << failed.out << failed.err;
  const ToolRun resumed = tour->Run(expected[11]);
  EXPECT_EQ(resumed.status, 0) << resumed.out << resumed.err;
  const ToolRun healthy = RunUntil(*tour, expected[12], slot_server + " normal ", seconds(30));
  EXPECT_NE(healthy.out.find(slot_server + " normal "), std::string::npos) << healthy.out << healthy.err;
}

}  // namespace
}  // namespace integration
}  // namespace tarn
}  // namespace quarn
