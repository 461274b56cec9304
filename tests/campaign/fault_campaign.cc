// fault_campaign: the masters under faults, with every acknowledged region answer checked afterwards.
//
// It starts, in a temporary directory, a three-member etcd on free loopback ports, seeds a small
// cluster (qz_seeder, tarn_sim seed), starts `tarn_sim run` (slot servers, GC servers, a file-system
// master) and three `tessaron` masters under a supervisor that restarts a master whenever it exits,
// and runs clients that create regions (CreateRegionBatch of a new entity) and move entity versions
// (UpdateEntityVersion), recording every acknowledged answer. Meanwhile it injects, in rounds, each
// after the cluster recovered from the last:
//   kill-master  kill -9 of the leading master
//   kill-etcd    kill -9 of the etcd leader member (started again once the cluster answers)
//   pause-etcd   every etcd member stopped (SIGSTOP) for longer than the election lease, then resumed
//   partition    the leading master cut from etcd while it leads (nftables in a network namespace of
//                the campaign's own: each master reaches etcd on an address of its own, 127.0.2<k>.1,
//                and the rule drops that address both ways; healed once another master leads)
// Checks afterwards:
//   - every acknowledged region is in etcd with the version acknowledged (exactly, or, after an
//     update whose answer was lost, at least that version), and every acknowledged version update
//     answered the version the previous acknowledged one had set;
//   - no region serial number is held by two region records;
//   - never two masters acting as leader at once: each master's leadership runs from its log line
//     "<name> leads, cluster state restored" to "it no longer leads" (or to its kill -9 or exit), and
//     no two such intervals overlap; every acknowledged answer lies within an interval of the master
//     that gave it;
//   - every master that stopped itself or was killed was started again and took part in the election
//     again, and at the end all three run and name the same leader.
//
//   fault_campaign [--secs=600] [--clients=4] [--recover_limit_secs=300] [--keep]
// The run lasts --secs (at least one round of the four faults). Waits are on conditions (a leader
// serving again, an acknowledged answer after the fault); --recover_limit_secs bounds each wait, as a
// hung cluster, not a slow one, fails. Exit status 0 and "fault_campaign: passed" when every check
// held, 1 otherwise.
//
// Root is needed for the private network namespace (the whole campaign then runs in it, with only its
// own loopback); without root or without nft the partition fault is skipped and the report says so.
// Everything it starts is stopped by pid and the directory removed on every way out (a normal end, a
// failure, SIGINT, SIGTERM); children also die with it through their parent-death signal.
#include <fcntl.h>
#include <gflags/gflags.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_util.h"
#include "common/coordinator/builder.h"
#include "common/coordinator/client.h"
#include "common/coordinator/etcd/etcd_fixture_testutil.h"
#include "common/coordinator/op.h"
#include "common/tool_runner_testutil.h"
#include "kv/tessaron/coordinator_keys.h"
#include "kv/tessaron/proto/master_reply.h"
#include "rpc/channel.h"
#include "rpc/controller.h"
#include "slotmasterrpc.pb.h"
#include "tarn_log.h"
#include "tests/netns/netns_testutil.h"

DEFINE_int32(secs, 600, "length of the campaign (at least one round of the four faults)");
DEFINE_int32(clients, 4, "concurrent region clients");
DEFINE_int32(recover_limit_secs, 300, "each wait for the cluster to recover fails after this long");
DEFINE_bool(keep, false, "keep the working directory (logs) after the run");

namespace {

namespace coord = quarn::tarn::common::coordinator;
namespace etcdtest = quarn::tarn::common::coordinator::etcd::testing;
namespace rpc = quarn::tarn::rpc;
namespace keys = quarn::tarn::kv::qz::keys;
namespace testutil = quarn::tarn::common::testutil;
namespace netns = quarn::tarn::testing::netns;
using quarn::tarn::kv::qz::ToBytes;
using Wall = std::chrono::system_clock;

constexpr int kMasters = 3;
constexpr int kSlotServers = 4;
constexpr int kSlots = 64;
constexpr int kRegionsPerEntity = 4;
constexpr int kElectionLeaseSecs = 6;  // qz_keep_lease_for_election's default, written to the configuration
constexpr char kNftTable[] = "fault_campaign";

std::atomic<bool> g_stop{false};

double Now() { return std::chrono::duration<double>(Wall::now().time_since_epoch()).count(); }

std::string Clock(double t) {
  const time_t secs = static_cast<time_t>(t);
  struct tm tm_utc;
  gmtime_r(&secs, &tm_utc);
  char text[64];
  std::snprintf(text, sizeof(text), "%02d:%02d:%06.3f", tm_utc.tm_hour, tm_utc.tm_min,
                tm_utc.tm_sec + (t - static_cast<double>(secs)));
  return text;
}

void Say(const std::string& line) {
  std::printf("fault_campaign: [%s] %s\n", Clock(Now()).c_str(), line.c_str());
  std::fflush(stdout);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

bool WriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path);
  out << text;
  return static_cast<bool>(out);
}

// Sleeps `secs` unless the campaign is being stopped; false once it is.
bool Pause(double secs) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(secs);
  while (std::chrono::steady_clock::now() < until) {
    if (g_stop.load()) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return !g_stop.load();
}

// Waits until `done` holds (checked every 100 ms) or the recovery limit passes.
bool WaitFor(const std::function<bool()>& done, int limit_secs = -1) {
  const auto until =
      std::chrono::steady_clock::now() + std::chrono::seconds(limit_secs < 0 ? FLAGS_recover_limit_secs : limit_secs);
  while (std::chrono::steady_clock::now() < until && !g_stop.load()) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return done();
}

int FreePort() { return quarn::tarn::bench::FreeLoopbackPort(); }

std::unique_ptr<rpc::Channel> ChannelTo(const std::string& address, int timeout_ms) {
  rpc::ChannelOptions options;
  options.timeout_ms = timeout_ms;
  options.max_retry = 0;
  auto channel = std::make_unique<rpc::Channel>();
  if (channel->Init(address, &options) != 0) return nullptr;
  return channel;
}

// The leader `address` names; "" when it does not answer. The time-out is far above what a loaded
// machine delays a running master's answer: a master that is gone refuses the connection at once.
std::string QueryLeader(const std::string& address) {
  std::unique_ptr<rpc::Channel> channel = ChannelTo(address, 15000);
  if (!channel) return "";
  slotmasterpb::QZClusterService_Stub stub(channel.get());
  rpc::Controller cntl;
  slotmasterpb::QueryLeaderRequest request;
  slotmasterpb::QueryLeaderResponse response;
  stub.QueryLeader(&cntl, &request, &response, nullptr);
  if (cntl.Failed() || response.header().err().code() != 0) return "";
  return quarn::tarn::kv::proto::HostToText(response.qz_leader());
}

// A master's log time ("2026-Dec-19 19:17:01.123456" or "2026-12-19 19:17:01.123456", UTC: the masters
// run with TZ=UTC) as seconds since the epoch; nothing when the line does not start with one.
std::optional<double> LogTime(const std::string& line) {
  static const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  if (line.size() < 26) return std::nullopt;
  struct tm tm_utc {};
  int year = 0, day = 0, hour = 0, minute = 0;
  double second = 0;
  char month_text[4] = {};
  int month = 0;
  if (std::sscanf(line.c_str(), "%d-%3[A-Za-z]-%d %d:%d:%lf", &year, month_text, &day, &hour, &minute, &second) == 6) {
    for (int m = 0; m < 12; ++m) {
      if (std::string(month_text) == kMonths[m]) month = m + 1;
    }
  } else if (std::sscanf(line.c_str(), "%d-%d-%d %d:%d:%lf", &year, &month, &day, &hour, &minute, &second) != 6) {
    return std::nullopt;
  }
  if (month < 1) return std::nullopt;
  tm_utc.tm_year = year - 1900;
  tm_utc.tm_mon = month - 1;
  tm_utc.tm_mday = day;
  tm_utc.tm_hour = hour;
  tm_utc.tm_min = minute;
  tm_utc.tm_sec = 0;
  return static_cast<double>(timegm(&tm_utc)) + second;
}

// ---- the masters and their supervisor ----

// One run of one master process.
struct Instance {
  int master = 0;
  int number = 0;  // 0 for the first start of that master
  pid_t pid = -1;
  std::string log_dir;
  double started = 0;
  double exited = 0;       // 0 while it runs
  int status = -1;         // exit status (128 + signal), once exited
  double killed = 0;       // when the campaign sent it SIGKILL
};

struct Master {
  int port = 0;
  std::string etcd_host;  // the address this master reaches etcd on
  std::string conf_base;  // configuration text without the log settings file
  std::string address() const { return "127.0.0.1:" + std::to_string(port); }
};

class Campaign;

class Supervisor {
 public:
  Supervisor(std::string dir, std::vector<Master> masters) : dir_(std::move(dir)), masters_(std::move(masters)) {}
  ~Supervisor() { Stop(); }

  void Start() {
    for (int k = 0; k < kMasters; ++k) Launch(k);
    thread_ = std::thread([this] { Run(); });
  }

  // Stops restarting, then stops every master (SIGTERM, SIGKILL after 10 s) and reaps it.
  void Stop() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (stopped_) return;
      stopped_ = true;
    }
    if (thread_.joinable()) thread_.join();
    std::vector<pid_t> pids;
    {
      std::lock_guard<std::mutex> lock(mu_);
      for (const Instance& i : instances_) {
        if (i.exited == 0 && i.pid > 0) pids.push_back(i.pid);
      }
    }
    for (pid_t pid : pids) kill(pid, SIGTERM);
    for (pid_t pid : pids) {
      std::optional<int> status = testutil::WaitExit(pid, std::chrono::seconds(10));
      if (!status) {
        kill(pid, SIGKILL);
        status = testutil::WaitExit(pid, std::chrono::seconds(10));
      }
      std::lock_guard<std::mutex> lock(mu_);
      for (Instance& i : instances_) {
        if (i.pid == pid && i.exited == 0) {
          i.exited = Now();
          i.status = status.value_or(-1);
        }
      }
    }
  }

  // SIGKILL of master k's running instance; false when none runs.
  bool Kill(int k) {
    std::lock_guard<std::mutex> lock(mu_);
    Instance* running = RunningLocked(k);
    if (running == nullptr) return false;
    running->killed = Now();
    kill(running->pid, SIGKILL);
    return true;
  }

  // The running instance of master k (a copy), if any.
  std::optional<Instance> Running(int k) {
    std::lock_guard<std::mutex> lock(mu_);
    Instance* running = RunningLocked(k);
    if (running == nullptr) return std::nullopt;
    return *running;
  }

  std::vector<Instance> Instances() {
    std::lock_guard<std::mutex> lock(mu_);
    return instances_;
  }

  const std::vector<Master>& masters() const { return masters_; }

 private:
  Instance* RunningLocked(int k) {
    for (Instance& i : instances_) {
      if (i.master == k && i.exited == 0 && i.pid > 0) return &i;
    }
    return nullptr;
  }

  // Starts master k once more with a log directory of its own (one per instance).
  void Launch(int k) {
    int number = 0;
    {
      std::lock_guard<std::mutex> lock(mu_);
      for (const Instance& i : instances_) number += i.master == k ? 1 : 0;
    }
    const Master& m = masters_[static_cast<size_t>(k)];
    const std::string base = dir_ + "/master" + std::to_string(k) + "." + std::to_string(number);
    Instance instance;
    instance.master = k;
    instance.number = number;
    instance.log_dir = base + ".logs";
    mkdir(instance.log_dir.c_str(), 0755);
    WriteFile(base + ".log.conf", "[Core]\nFilter=\"%Severity% >= info\"\nFileDir=\"" + instance.log_dir +
                                      "\"\nAutoFlush=true\nFormat=\"%TimeStamp% %Severity% <%Channel%> %Message%\"\n");
    WriteFile(base + ".conf", "[global]\nlog_config_file = \"" + base + ".log.conf\"\n" + m.conf_base);
    const int fd = open((instance.log_dir + "/out.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return;
    instance.started = Now();
    // Spawned from the supervisor's thread, which outlives every instance (the parent-death signal
    // follows the forking thread).
    instance.pid = testutil::Spawn({TESSARON_PATH, "--conf=" + base + ".conf"}, {"TZ=UTC"}, fd, fd, true);
    close(fd);
    if (instance.pid <= 0) return;
    std::lock_guard<std::mutex> lock(mu_);
    instances_.push_back(instance);
  }

  void Run() {
    std::map<int, double> restart_at;  // master -> when to start it again
    while (true) {
      {
        std::lock_guard<std::mutex> lock(mu_);
        if (stopped_) return;
      }
      std::vector<int> to_start;
      {
        std::lock_guard<std::mutex> lock(mu_);
        for (int k = 0; k < kMasters; ++k) {
          Instance* running = RunningLocked(k);
          if (running != nullptr) {
            const std::optional<int> status = testutil::WaitExit(running->pid, std::chrono::milliseconds(0));
            if (status) {
              running->exited = Now();
              running->status = *status;
              restart_at[k] = Now() + 1.0;
              std::printf("fault_campaign: [%s] supervisor: master %d (pid %d) exited, status %d%s; restart in 1 s\n",
                          Clock(Now()).c_str(), k, static_cast<int>(running->pid), *status,
                          running->killed > 0 ? " (killed by the campaign)" : "");
              std::fflush(stdout);
            }
          } else if (restart_at.count(k) != 0 && Now() >= restart_at[k]) {
            restart_at.erase(k);
            to_start.push_back(k);
          }
        }
      }
      for (int k : to_start) Launch(k);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }

  const std::string dir_;
  const std::vector<Master> masters_;
  std::mutex mu_;
  bool stopped_ = false;
  std::vector<Instance> instances_;
  std::thread thread_;
};

// ---- the clients and what they were told ----

struct Ack {
  std::string master;  // address that answered
  double sent = 0;
  double received = 0;
};

struct Entity {
  std::string id;
  bool created = false;    // creation acknowledged
  bool abandoned = false;  // creation answer lost or refused after it may have started: never used
  bool versioned = false;  // a version update was acknowledged
  int64_t version = 0;     // the regions' version set by the last acknowledged update
  bool unsure = false;     // an update after it lost its answer: the version may be higher
};

struct ClientBook {
  std::vector<Entity> entities;
  std::vector<Ack> acks;
  std::vector<std::string> violations;  // seen while running (an update answering a version it should not)
  int64_t created = 0, updated = 0, refused = 0, lost = 0;
};

class Clients {
 public:
  Clients(std::vector<std::string> masters, int count) : masters_(std::move(masters)), books_(static_cast<size_t>(count)) {}
  ~Clients() { Stop(); }

  void Start() {
    for (size_t c = 0; c < books_.size(); ++c) threads_.emplace_back([this, c] { Run(static_cast<int>(c)); });
  }
  void Stop() {
    done_.store(true);
    for (std::thread& t : threads_) t.join();
    threads_.clear();
  }
  int64_t acks() const { return ack_count_.load(); }
  // The time of the latest acknowledged answer.
  double last_ack() const { return last_ack_.load(); }
  const std::vector<ClientBook>& books() const { return books_; }

 private:
  std::string FindLeader() {
    for (const std::string& m : masters_) {
      const std::string named = QueryLeader(m);
      if (!named.empty()) return named;
    }
    return "";
  }

  void Run(int c) {
    ClientBook& book = books_[static_cast<size_t>(c)];
    std::mt19937_64 rng(static_cast<uint64_t>(c) * 7919 + 17);
    std::string leader;
    std::unique_ptr<rpc::Channel> channel;
    int64_t next_entity = 0;
    while (!done_.load()) {
      if (!channel) {
        leader = FindLeader();
        if (leader.empty()) {
          std::this_thread::sleep_for(std::chrono::milliseconds(200));
          continue;
        }
        channel = ChannelTo(leader, 5000);
        if (!channel) continue;
      }
      slotmasterpb::RegionService_Stub stub(channel.get());
      std::vector<size_t> usable;
      for (size_t e = 0; e < book.entities.size(); ++e) {
        if (book.entities[e].created) usable.push_back(e);
      }
      const bool create = usable.empty() || rng() % 100 < 40;
      rpc::Controller cntl;
      const double sent = Now();
      int code = 0;
      if (create) {
        Entity entity;
        entity.id = "fc" + std::to_string(c) + "e" + std::to_string(next_entity++);
        slotmasterpb::CreateRegionBatchRequest request;
        request.set_pool_id(1);
        request.set_entity_id(entity.id);
        request.set_region_size(1LL << 30);
        for (int i = 0; i < kRegionsPerEntity; ++i) request.add_region_index(i);
        slotmasterpb::CreateRegionBatchResponse response;
        stub.CreateRegionBatch(&cntl, &request, &response, nullptr);
        code = cntl.Failed() ? -1 : response.header().err().code();
        if (code == 0) {
          entity.created = true;
          ++book.created;
        } else if (code == quarn::tarn::kv::proto::kNotLeaderCode || code == kNotAllRegistered) {
          ++book.refused;  // refused before anything was written: the entity id stays unused
          --next_entity;
        } else {
          entity.abandoned = true;
          ++book.lost;
        }
        if (code != quarn::tarn::kv::proto::kNotLeaderCode && code != kNotAllRegistered) book.entities.push_back(entity);
      } else {
        Entity& entity = book.entities[usable[rng() % usable.size()]];
        slotmasterpb::UpdateEntityVersionRequest request;
        request.set_pool_id(1);
        request.set_entity_id(entity.id);
        for (int i = 0; i < kRegionsPerEntity; ++i) request.add_region_indexs(i);
        slotmasterpb::UpdateEntityVersionResponse response;
        stub.UpdateEntityVersion(&cntl, &request, &response, nullptr);
        code = cntl.Failed() ? -1 : response.header().err().code();
        if (code == 0) {
          // The answer is the version the regions had before; they now have one more.
          const int64_t before = response.entity_version();
          if (entity.versioned && !entity.unsure && before != entity.version) {
            book.violations.push_back("entity " + entity.id + ": an update answered version " + std::to_string(before) +
                                      " after an acknowledged update had set " + std::to_string(entity.version));
          } else if (entity.versioned && entity.unsure && before < entity.version) {
            book.violations.push_back("entity " + entity.id + ": an update answered version " + std::to_string(before) +
                                      ", below the acknowledged " + std::to_string(entity.version));
          }
          entity.versioned = true;
          entity.unsure = false;
          entity.version = before + 1;
          ++book.updated;
        } else if (code == quarn::tarn::kv::proto::kNotLeaderCode || code == kNotAllRegistered ||
                   code == kUpdateRunning || code == kMigrating) {
          ++book.refused;
        } else {
          entity.unsure = true;
          ++book.lost;
        }
      }
      if (code == 0) {
        const double received = Now();
        book.acks.push_back(Ack{leader, sent, received});
        ack_count_.fetch_add(1);
        last_ack_.store(received);
      } else if (code == -1 || code == quarn::tarn::kv::proto::kNotLeaderCode) {
        channel.reset();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    }
  }

  static constexpr int kNotAllRegistered = 13205;
  static constexpr int kUpdateRunning = 13228;
  static constexpr int kMigrating = 13230;

  const std::vector<std::string> masters_;
  std::vector<ClientBook> books_;
  std::vector<std::thread> threads_;
  std::atomic<bool> done_{false};
  std::atomic<int64_t> ack_count_{0};
  std::atomic<double> last_ack_{0};
};

// ---- the campaign ----

struct Leadership {
  int master = 0;
  int instance = 0;
  double start = 0;
  double end = 0;
  std::string ended_by;  // "stopped itself", "kill -9", "exit", "running"
};

class Campaign {
 public:
  Campaign() = default;
  ~Campaign() { TearDown(); }

  bool Fail(const std::string& why) {
    failures_.push_back(why);
    Say("FAILURE: " + why);
    return false;
  }

  // Moves the process into a network namespace of its own when it may; before any thread starts.
  void EnterNetwork();
  bool Setup();
  bool Run();
  bool Check();
  void TearDown();

 private:
  int MasterOf(const std::string& address) const {
    for (int k = 0; k < kMasters; ++k) {
      if (masters_[static_cast<size_t>(k)].address() == address) return k;
    }
    return -1;
  }
  // The leader named by the running masters (the first that answers), or -1.
  int Leader();
  // Every master runs and all name the same leader, which serves region calls again (an
  // acknowledged answer after `since`).
  bool Healthy(double since);
  bool WaitHealthy(const std::string& after);
  bool Nft(const std::vector<std::string>& words);

  bool KillMaster();
  bool KillEtcd();
  bool PauseEtcd();
  bool Partition();

  std::string dir_;
  bool private_net_ = false;
  bool nft_ = false;
  std::string no_partition_why_;
  std::unique_ptr<etcdtest::EtcdCluster> etcd_;
  std::shared_ptr<coord::Client> client_;
  std::vector<Master> masters_;
  std::unique_ptr<Supervisor> supervisor_;
  std::unique_ptr<Clients> clients_;
  pid_t sim_ = -1;
  std::vector<std::string> failures_;
  std::map<std::string, int> faults_;  // fault -> times injected
  std::vector<int> partitioned_;       // masters cut while they led
  std::vector<std::pair<int, double>> partition_cuts_;  // master, when cut
};

void Campaign::EnterNetwork() {
  // The whole campaign in a network namespace of its own, when it may make one: its loopback is
  // private, so the partition's rules and the fixed ports of tarn_sim's peers meet nothing else.
  if (geteuid() == 0 && unshare(CLONE_NEWNET) == 0 && netns::RunProgram({"ip", "link", "set", "lo", "up"}) == 0) {
    private_net_ = true;
    nft_ = netns::RunProgram({"nft", "add", "table", "ip", kNftTable}) == 0 &&
           netns::RunProgram({"nft", "add", "chain", "ip", kNftTable, "out",
                              "{ type filter hook output priority 0 ; policy accept ; }"}) == 0;
    if (!nft_) no_partition_why_ = "nft is missing or refused the table (package nftables)";
  } else {
    no_partition_why_ = "no private network namespace (needs root and unshare)";
  }
  Say(std::string("network: ") + (private_net_ ? "private namespace" : "the host's loopback") +
      (nft_ ? ", nftables for the partition" : ", partition skipped: " + no_partition_why_));
}

bool Campaign::Setup() {
  char templ[] = "/tmp/fault-campaign.XXXXXX";
  if (mkdtemp(templ) == nullptr) return Fail("mkdtemp failed");
  dir_ = templ;
  std::vector<std::string> etcd_hosts;
  for (int k = 0; k < kMasters; ++k) etcd_hosts.push_back("127.0.2" + std::to_string(k + 1) + ".1");
  etcd_ = std::make_unique<etcdtest::EtcdCluster>(3, etcd_hosts);
  if (!etcd_->Start()) return Fail("etcd: " + etcd_->last_error());
  client_ = coord::Builder("etcd", etcd_->endpoints()).NewClient();
  if (!client_) return Fail("no etcd client");

  std::vector<int> ports;
  for (int k = 0; k < kMasters; ++k) ports.push_back(FreePort());
  std::string list;
  for (int port : ports) list += (list.empty() ? "" : ",") + std::string("127.0.0.1:") + std::to_string(port);
  std::vector<int> etcd_ports;
  for (int i = 0; i < 3; ++i) etcd_ports.push_back(etcd_->member(i).client_port());
  auto endpoints_on = [&](const std::string& host) {
    std::string text;
    for (int port : etcd_ports) text += (text.empty() ? "" : ",") + host + ":" + std::to_string(port);
    return text;
  };
  const std::string common_conf = "fm_addr_list = \"127.0.4.1:9399\"\n[tessaron]\nqz_addr_list = \"" + list +
                                  "\"\nqz_local_ip = \"127.0.0.1\"\nqz_keep_lease_for_election = " +
                                  std::to_string(kElectionLeaseSecs) + "\n";
  for (int k = 0; k < kMasters; ++k) {
    Master m;
    m.port = ports[static_cast<size_t>(k)];
    m.etcd_host = etcd_hosts[static_cast<size_t>(k)];
    m.conf_base = common_conf + "qz_db_addr_list = \"" + endpoints_on(m.etcd_host) + "\"\nqz_port = " +
                  std::to_string(m.port) + "\n";
    masters_.push_back(m);
  }
  // The tools reach etcd on 127.0.0.1, which no fault cuts.
  const std::string tools_conf = dir_ + "/tools.conf";
  WriteFile(tools_conf, "[global]\nlog_config_file = \"/nonexistent\"\n" + common_conf + "qz_db_addr_list = \"" +
                            endpoints_on("127.0.0.1") + "\"\nqz_port = " + std::to_string(ports[0]) + "\n");
  const std::vector<std::string> env = {"TARN_CONF=" + tools_conf};
  std::string ips, servers;
  for (int i = 0; i < kSlotServers; ++i) {
    ips += (i ? "," : "") + std::string("127.0.1.") + std::to_string(i + 1);
    servers += (i ? "," : "") + std::string("127.0.1.") + std::to_string(i + 1) + ":9050";
  }
  struct Step {
    std::string path;
    std::vector<std::string> args;
  };
  const std::vector<Step> steps = {
      {QZ_SEEDER_PATH, {"slot_num", "--slot_num=" + std::to_string(kSlots)}},
      {QZ_SEEDER_PATH, {"slotserver", "--slotservers=" + ips}},
      {QZ_SEEDER_PATH, {"pool", "--pool=1 2"}},
      {TARN_SIM_PATH, {"seed", "--slotservers=" + servers, "--etcd=" + endpoints_on("127.0.0.1")}},
  };
  for (const Step& step : steps) {
    const testutil::ToolRun run = testutil::RunTool(step.path, step.args, env, std::chrono::seconds(120));
    if (run.status != 0) return Fail(step.path + " " + step.args[0] + " failed: " + run.err + run.out);
  }
  for (const char* gc : {"127.0.3.1:9060", "127.0.3.2:9060"}) {
    const coord::PutResult put =
        client_->kv()->Put(ToBytes(std::string(keys::kSpaceGcServers) + "1/" + gc), ToBytes("normal"), {}).Get();
    if (!put.error.Ok()) return Fail("seeding GC server " + std::string(gc) + ": " + put.error.Message());
  }
  const int fd = open((dir_ + "/tarn_sim.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return Fail("cannot open the tarn_sim log");
  sim_ = testutil::Spawn({TARN_SIM_PATH, "run", "--masters=" + list, "--slotservers=" + ips,
                          "--gcservers=127.0.3.1,127.0.3.2", "--fsmasters=127.0.4.1:9399",
                          "--cli_name=fault_campaign_" + std::to_string(getpid())},
                         env, fd, fd, true);
  close(fd);
  if (sim_ <= 0) return Fail("tarn_sim did not start");
  supervisor_ = std::make_unique<Supervisor>(dir_, masters_);
  supervisor_->Start();
  std::vector<std::string> addresses;
  for (const Master& m : masters_) addresses.push_back(m.address());
  clients_ = std::make_unique<Clients>(addresses, std::max(1, FLAGS_clients));
  clients_->Start();
  Say("started: etcd " + etcd_->endpoints() + ", masters " + list + ", directory " + dir_);
  return WaitHealthy("start");
}

int Campaign::Leader() {
  for (int k = 0; k < kMasters; ++k) {
    if (!supervisor_->Running(k)) continue;
    const int named = MasterOf(QueryLeader(masters_[static_cast<size_t>(k)].address()));
    if (named >= 0) return named;
  }
  return -1;
}

bool Campaign::Healthy(double since) {
  if (clients_->last_ack() <= since) return false;
  int leader = -1;
  for (int k = 0; k < kMasters; ++k) {
    if (!supervisor_->Running(k)) return false;
    const int named = MasterOf(QueryLeader(masters_[static_cast<size_t>(k)].address()));
    if (named < 0 || (leader >= 0 && named != leader)) return false;
    leader = named;
  }
  return true;
}

bool Campaign::WaitHealthy(const std::string& after) {
  const double since = Now();
  if (!WaitFor([&] { return Healthy(since); })) {
    return Fail("after " + after + ": no healthy cluster (three masters naming one leader that acknowledges a "
                "region call) within " + std::to_string(FLAGS_recover_limit_secs) + " s");
  }
  Say("healthy after " + after + " in " + std::to_string(static_cast<int>(Now() - since)) + " s, leader master " +
      std::to_string(Leader()));
  return true;
}

bool Campaign::Nft(const std::vector<std::string>& words) {
  std::vector<std::string> argv = {"nft"};
  argv.insert(argv.end(), words.begin(), words.end());
  return netns::RunProgram(argv) == 0;
}

bool Campaign::KillMaster() {
  int leader = -1;
  if (!WaitFor([&] { return (leader = Leader()) >= 0; })) return Fail("kill-master: no leader");
  Say("kill-master: kill -9 of master " + std::to_string(leader) + " (leader)");
  if (!supervisor_->Kill(leader)) return Fail("kill-master: master " + std::to_string(leader) + " not running");
  ++faults_["kill-master"];
  return WaitHealthy("kill-master");
}

bool Campaign::KillEtcd() {
  int leader = -1;
  if (!WaitFor([&] { return (leader = etcd_->LeaderIndex()) >= 0; })) return Fail("kill-etcd: no etcd leader");
  Say("kill-etcd: kill -9 of etcd member " + std::to_string(leader) + " (leader)");
  etcd_->member(leader).Kill();
  ++faults_["kill-etcd"];
  const double since = Now();
  if (!WaitFor([&] { return clients_->last_ack() > since; })) {
    return Fail("kill-etcd: no acknowledged region call with two members");
  }
  Say("kill-etcd: region calls acknowledged with two members; member " + std::to_string(leader) + " starts again");
  if (!etcd_->member(leader).Start(std::chrono::seconds(FLAGS_recover_limit_secs))) {
    return Fail("kill-etcd: member " + std::to_string(leader) + " did not start again: " +
                etcd_->member(leader).last_error());
  }
  return WaitHealthy("kill-etcd");
}

bool Campaign::PauseEtcd() {
  const double hold = kElectionLeaseSecs + 3;
  Say("pause-etcd: every member stopped (SIGSTOP) for " + std::to_string(static_cast<int>(hold)) +
      " s, past the election lease of " + std::to_string(kElectionLeaseSecs) + " s");
  for (int i = 0; i < 3; ++i) etcd_->member(i).Pause();
  ++faults_["pause-etcd"];
  Pause(hold);
  for (int i = 0; i < 3; ++i) etcd_->member(i).Resume();
  Say("pause-etcd: resumed");
  return WaitHealthy("pause-etcd");
}

bool Campaign::Partition() {
  if (!nft_) {
    Say("partition: skipped (" + no_partition_why_ + ")");
    return true;
  }
  int leader = -1;
  if (!WaitFor([&] { return (leader = Leader()) >= 0; })) return Fail("partition: no leader");
  const std::optional<Instance> cut = supervisor_->Running(leader);
  if (!cut) return Fail("partition: the leader is not running");
  const std::string host = masters_[static_cast<size_t>(leader)].etcd_host;
  Say("partition: master " + std::to_string(leader) + " (leader, pid " + std::to_string(cut->pid) +
      ") cut from etcd (" + host + " dropped both ways)");
  if (!Nft({"add", "rule", "ip", kNftTable, "out", "ip", "daddr", host, "drop"}) ||
      !Nft({"add", "rule", "ip", kNftTable, "out", "ip", "saddr", host, "drop"})) {
    return Fail("partition: nft refused the rules");
  }
  ++faults_["partition"];
  partitioned_.push_back(leader);
  partition_cuts_.emplace_back(leader, Now());
  // Healed once the cut master's instance has ended and another master leads and serves.
  const double since = Now();
  const bool moved = WaitFor([&] {
    const std::optional<Instance> now = supervisor_->Running(leader);
    if (now && now->pid == cut->pid) return false;
    const int named = Leader();
    return named >= 0 && named != leader && clients_->last_ack() > since;
  });
  Nft({"flush", "chain", "ip", kNftTable, "out"});
  if (!moved) return Fail("partition: the cut leader did not stop, or no other master took over");
  Say("partition: the cut leader stopped and master " + std::to_string(Leader()) + " leads; healed");
  return WaitHealthy("partition");
}

bool Campaign::Run() {
  const double end = Now() + FLAGS_secs;
  int round = 0;
  while (!g_stop.load()) {
    ++round;
    Say("round " + std::to_string(round));
    for (bool (Campaign::*fault)() : {&Campaign::KillMaster, &Campaign::KillEtcd, &Campaign::PauseEtcd,
                                      &Campaign::Partition}) {
      if (!(this->*fault)()) return false;
      // Some steady traffic between faults.
      if (!Pause(2)) return false;
    }
    if (Now() >= end) break;
  }
  return !g_stop.load();
}

bool Campaign::Check() {
  // Stop the clients first: every answer is in the books.
  clients_->Stop();
  const double checked_at = Now();
  bool ok = true;

  // 1. Leadership intervals from the masters' own logs.
  std::vector<Leadership> terms;
  const std::vector<Instance> instances = supervisor_->Instances();
  for (const Instance& i : instances) {
    std::optional<double> start, end;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(i.log_dir, ec)) {
      std::istringstream log(ReadFile(entry.path().string()));
      for (std::string line; std::getline(log, line);) {
        if (line.find(" leads, cluster state restored") != std::string::npos) start = LogTime(line);
        if (line.find("it no longer leads") != std::string::npos && !end) end = LogTime(line);
      }
    }
    if (!start) continue;
    Leadership term;
    term.master = i.master;
    term.instance = i.number;
    term.start = *start;
    if (end) {
      term.end = *end;
      term.ended_by = "stopped itself";
    } else if (i.killed > 0) {
      term.end = i.killed;
      term.ended_by = "kill -9";
    } else if (i.exited > 0) {
      term.end = i.exited;
      term.ended_by = "exit";
    } else {
      term.end = checked_at;
      term.ended_by = "running";
    }
    terms.push_back(term);
  }
  std::sort(terms.begin(), terms.end(), [](const Leadership& a, const Leadership& b) { return a.start < b.start; });
  std::printf("fault_campaign: leadership (UTC, from each master's log)\n");
  for (size_t t = 0; t < terms.size(); ++t) {
    const Leadership& term = terms[t];
    std::printf("fault_campaign:   master %d run %d: %s .. %s (%s)", term.master, term.instance,
                Clock(term.start).c_str(), Clock(term.end).c_str(), term.ended_by.c_str());
    if (t > 0) std::printf(", %.3f s after the previous term ended", term.start - terms[t - 1].end);
    std::printf("\n");
    if (t > 0 && term.start < terms[t - 1].end) {
      ok = Fail("two acting leaders: master " + std::to_string(term.master) + " led from " + Clock(term.start) +
                " while master " + std::to_string(terms[t - 1].master) + " led until " + Clock(terms[t - 1].end));
    }
  }
  // The partitioned leaders stopped themselves, before the next term began.
  for (const auto& [master, cut_at] : partition_cuts_) {
    bool stopped = false;
    for (const Leadership& term : terms) {
      if (term.master == master && term.start < cut_at && term.end >= cut_at) stopped = term.ended_by == "stopped itself";
    }
    if (!stopped) ok = Fail("partition: master " + std::to_string(master) + " cut at " + Clock(cut_at) +
                            " did not stop itself as leader");
  }

  // 2. Every acknowledged answer came from a master inside one of its terms.
  int64_t acks = 0;
  for (const ClientBook& book : clients_->books()) {
    for (const Ack& ack : book.acks) {
      ++acks;
      const int k = MasterOf(ack.master);
      bool inside = false;
      for (const Leadership& term : terms) inside |= term.master == k && term.start <= ack.received && term.end >= ack.sent;
      if (!inside) {
        ok = Fail("an answer of " + ack.master + " sent " + Clock(ack.sent) + ", received " + Clock(ack.received) +
                  " lies outside its leadership");
        break;
      }
    }
    for (const std::string& v : book.violations) ok = Fail(v);
  }

  // 3. etcd holds every acknowledged region with its acknowledged version; no serial number twice.
  std::map<std::string, slotmasterpb::RegionStatus> regions;
  try {
    const coord::RangeResult range =
        client_->kv()->Get(ToBytes(keys::kRegions), {coord::OpOption::WithPrefix()}).Get();
    if (!range.error.Ok()) return Fail("reading the regions: " + range.error.Message());
    for (const coord::KeyValue& kv : range.kvs) {
      slotmasterpb::RegionStatus status;
      if (!status.ParseFromString(kv.value.string())) {
        ok = Fail("region record " + kv.key.string() + " does not parse");
        continue;
      }
      regions[kv.key.string()] = status;
    }
  } catch (const std::exception& e) {
    return Fail(std::string("reading the regions: ") + e.what());
  }
  std::map<int64_t, std::string> by_sn;
  for (const auto& [key, status] : regions) {
    auto [at, fresh] = by_sn.emplace(status.region_sn(), key);
    if (!fresh) ok = Fail("region serial number " + std::to_string(status.region_sn()) + " held by " + at->second + " and " + key);
  }
  int64_t created = 0, updated = 0, refused = 0, lost = 0, checked = 0;
  for (const ClientBook& book : clients_->books()) {
    created += book.created;
    updated += book.updated;
    refused += book.refused;
    lost += book.lost;
    for (const Entity& entity : book.entities) {
      if (!entity.created) continue;
      for (int i = 0; i < kRegionsPerEntity; ++i) {
        const std::string key = std::string(keys::kRegions) + "1_1_" + entity.id + "_" + std::to_string(i);
        auto it = regions.find(key);
        if (it == regions.end()) {
          ok = Fail("acknowledged region " + key + " is not in etcd");
          continue;
        }
        ++checked;
        if (!entity.versioned) continue;
        const int64_t held = it->second.region_version();
        if (entity.unsure ? held < entity.version : held != entity.version) {
          ok = Fail("region " + key + " holds version " + std::to_string(held) + ", acknowledged " +
                    std::to_string(entity.version) + (entity.unsure ? " (or higher)" : ""));
        }
      }
    }
  }
  Say("region calls: " + std::to_string(created) + " creations and " + std::to_string(updated) +
      " version updates acknowledged, " + std::to_string(refused) + " refused (not leader, not all registered, busy), " +
      std::to_string(lost) + " answers lost; " + std::to_string(checked) + " acknowledged regions found in etcd, " +
      std::to_string(regions.size()) + " region records, serial numbers unique: " +
      (by_sn.size() == regions.size() ? "yes" : "NO"));
  if (acks == 0) ok = Fail("no region call was acknowledged");

  // 4. Every master that ended was started again and took part in the election again.
  int restarts = 0, stopped_itself = 0, not_rejoined = 0;
  // The runs as the supervisor has them now: a run that ended shortly before the check may have a
  // successor still starting (slowly, on a loaded machine), so its rejoining is waited for.
  auto rejoined = [&](const Instance& i) {
    bool again = false;
    for (const Instance& later : supervisor_->Instances()) {
      // A run started while etcd did not answer may end in its start-up; a later one rejoins.
      if (later.master != i.master || later.number <= i.number) continue;
      std::error_code ec;
      for (const auto& entry : std::filesystem::directory_iterator(later.log_dir, ec)) {
        again |= ReadFile(entry.path().string()).find("participate in the election of the leader") != std::string::npos;
      }
    }
    return again;
  };
  for (const Instance& i : instances) {
    if (i.exited == 0) continue;
    ++restarts;
    if (i.status == 1) ++stopped_itself;
    if (!WaitFor([&] { return rejoined(i); })) {
      ++not_rejoined;
      ok = Fail("master " + std::to_string(i.master) + " run " + std::to_string(i.number) +
                " ended (status " + std::to_string(i.status) + ") and no later run took part in the election");
    }
  }
  // A master may have stopped itself just before the check; the supervisor starts it again.
  const bool all_run = WaitFor([&] {
    for (int k = 0; k < kMasters; ++k) {
      if (!supervisor_->Running(k)) return false;
    }
    return true;
  });
  if (!all_run) ok = Fail("not every master runs at the end");
  std::string fault_text;
  for (const auto& [name, count] : faults_) fault_text += (fault_text.empty() ? "" : ", ") + name + " x" + std::to_string(count);
  Say("faults: " + fault_text + "; master runs ended: " + std::to_string(restarts) + " (" +
      std::to_string(stopped_itself) + " stopped themselves), " +
      (not_rejoined == 0 ? std::string("each followed by a run that rejoined the election")
                         : std::to_string(not_rejoined) + " not followed by a run that rejoined the election"));
  return ok;
}

void Campaign::TearDown() {
  if (clients_) clients_->Stop();
  if (supervisor_) supervisor_->Stop();
  if (sim_ > 0) {
    kill(sim_, SIGTERM);
    if (!testutil::WaitExit(sim_, std::chrono::seconds(10))) {
      kill(sim_, SIGKILL);
      testutil::WaitExit(sim_, std::chrono::seconds(10));
    }
    sim_ = -1;
  }
  client_.reset();
  etcd_.reset();
  if (!dir_.empty()) {
    if (FLAGS_keep) {
      Say("kept " + dir_);
    } else {
      std::error_code ignored;
      std::filesystem::remove_all(dir_, ignored);
    }
    dir_.clear();
  }
}

}  // namespace

int main(int argc, char** argv) {
  gflags::SetUsageMessage("the masters under faults; see the source header");
  gflags::ParseCommandLineFlags(&argc, &argv, true);
  quarn::tarn::Logger::SetCoreSeverityLvl(4);
  if (FLAGS_secs < 0 || FLAGS_clients < 1 || FLAGS_recover_limit_secs < 10) {
    std::fprintf(stderr, "fault_campaign: need secs >= 0, clients >= 1, recover_limit_secs >= 10\n");
    return 22;
  }
  // SIGINT and SIGTERM go to one thread, which makes every wait give up; the campaign then fails and
  // tears down on the way out of main.
  sigset_t quit;
  sigemptyset(&quit);
  sigaddset(&quit, SIGINT);
  sigaddset(&quit, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &quit, nullptr);
  bool ok = false;
  const double start = Now();
  {
    Campaign campaign;
    // The network namespace is the calling thread's: entered before any other thread starts, so that
    // every thread and child started later has it.
    campaign.EnterNetwork();
    std::thread([quit] {
      int signal = 0;
      sigwait(&quit, &signal);
      g_stop.store(true);
    }).detach();
    ok = campaign.Setup() && campaign.Run() && campaign.Check();
    if (g_stop.load()) ok = false;
  }
  std::printf("fault_campaign: %s in %.0f s\n", ok ? "passed" : "FAILED", Now() - start);
  return ok ? 0 : 1;
}
