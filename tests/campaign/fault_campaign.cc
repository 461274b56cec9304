// fault_campaign: the masters under faults, with every acknowledged answer and every write checked afterwards.
//
// It starts, in a temporary directory, a three-member etcd on free loopback ports, seeds a small
// cluster (qz_seeder, tarn_sim seed), starts `tarn_sim run` (slot servers, two index servers, GC
// servers, a file-system master) and three `tessaron` masters under a supervisor that restarts a
// master whenever it exits, and runs clients that create regions (CreateRegionBatch of a new entity),
// move entity versions (UpdateEntityVersion; clients in pairs also share entities and update them at
// the same time) and read regions back (GetRegion, QueryRegionVersion), recording every acknowledged
// answer. Meanwhile it injects, in rounds, each after the cluster recovered from the last:
//   kill-master   kill -9 of the leading master
//   pause-master  the leading master stopped (SIGSTOP) for longer than its election lease and less
//                 than its worker pool's watchdog, then continued (SIGCONT): it must find that it
//                 lost its election and stop itself without writing anything
//   kill-etcd     kill -9 of the etcd leader member (started again once the cluster answers)
//   pause-etcd    every etcd member stopped (SIGSTOP) for longer than the election lease, then resumed
//   partition     the leading master cut from etcd while it leads (nftables in a network namespace of
//                 the campaign's own: each master reaches etcd on an address of its own, 127.0.2<k>.1,
//                 and the rule drops that address both ways; healed once another master leads)
// Checks afterwards:
//   - every acknowledged region is in etcd with the version acknowledged (exactly, or, after an
//     update whose answer was lost, at least that version), and every acknowledged version update
//     answered the version the previous acknowledged one had set; on a shared entity no two
//     acknowledged updates answered the same version and the stored version lies between one more
//     than the acknowledged updates and that plus the updates whose answer was lost;
//   - every read of an acknowledged region found it, at no lower version than acknowledged before the
//     read was sent;
//   - no region serial number is held by two region records;
//   - never two masters acting as leader at once: each master's leadership runs from its log line
//     "<name> leads, cluster state restored" to the line of its stop ("need exit and restart to choose
//     leader" or "change from leader to NOT leader") (or to its kill -9 or exit, or, when it was
//     deposed while paused, to the moment it was seen stopped: the campaign waits for the kernel's
//     report that every thread of the process has stopped, as a process goes on running for a while
//     after the SIGSTOP is sent), no two such intervals overlap, and a term line whose
//     time does not parse fails the run; every acknowledged answer was sent after the master that gave
//     it had won its election ("tessaron leader election SUCCESS"); a write's answer was received
//     before its term ended (of a master that stopped itself: before the next master won), a read was
//     sent before its master's stop (of a paused master: before it was seen stopped) and before the
//     next master won, and of a paused master received before it woke;
//   - etcd's history from before the first master started (a watch from that revision): every
//     revision that changed a key under "/tarn/qz/" carries the writer key of one master, which led at
//     that revision by the election keys of the same history; only etcd's own deletions of keys whose
//     lease ended, and the first master's start-up before any campaign, write without one;
//   - at the end every slot server and index server (all keep alive throughout) is registered "normal"
//     and no slot is "down";
//   - every master that stopped itself or was killed was started again and took part in the election
//     again, and at the end all three run and name the same leader.
//
//   fault_campaign [--secs=600] [--clients=4] [--recover_limit_secs=300] [--keep] [--tessaron=<path>]
//   fault_campaign --self_test     the term checks against a hand-made history, no cluster
// The run lasts --secs (at least one round of the five faults). Waits are on conditions (a leader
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
#include "common/cli/localcli_queue.h"
#include "common/cli/localcli_segment.h"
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

DEFINE_int32(secs, 600, "length of the campaign (at least one round of the five faults)");
DEFINE_int32(clients, 4, "concurrent region clients");
DEFINE_int32(recover_limit_secs, 300, "each wait for the cluster to recover fails after this long");
DEFINE_bool(keep, false, "keep the working directory (logs) after the run");
DEFINE_string(tessaron, TESSARON_PATH, "the master binary to run (another build, to compare two)");
DEFINE_bool(self_test, false, "check the term checks against a hand-made history and exit (no cluster)");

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
constexpr int kIndexServers = 2;  // on the first slot-server hosts, port 9070
constexpr int kSlots = 64;
constexpr int kRegionsPerEntity = 4;
constexpr int kElectionLeaseSecs = 6;  // qz_keep_lease_for_election's default, written to the configuration
// pause-master: longer than the election lease, so that another master takes over, and shorter than the
// watchdog of the master's worker pool (thread_timeout_secs, 20 s by default), which would end a woken
// master that found a task running for longer.
constexpr int kPauseMasterSecs = kElectionLeaseSecs + 7;
constexpr int kWatchdogSecs = 20;
// Creations sent to the leader while it stands still.
constexpr int kPausedCalls = 8;
static_assert(kPauseMasterSecs < kWatchdogSecs, "a paused master must wake before its watchdog's limit");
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
  double paused = 0;       // when the campaign sent it SIGSTOP (0: never)
  double stopped = 0;      // when the campaign saw every thread of it stopped after that (0: not seen)
  double resumed = 0;      // when it sent SIGCONT after that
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
    for (pid_t pid : pids) {
      kill(pid, SIGCONT);  // a paused one too
      kill(pid, SIGTERM);
    }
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
    // A killed instance leaves its local command queue; the next one of its master takes it over, but
    // the last one may have been killed too. None of them runs now. (A master listed with others names
    // its queue after its port.)
    for (const Master& m : masters_) {
      quarn::tarn::common::cli::RemoveQueueOfGoneOwner(
          quarn::tarn::common::cli::LocalCliName("tessaron-" + std::to_string(m.port)));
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

  // SIGSTOP of master k's running instance (the process stands still, as in a long stall); its pid,
  // or -1 when none runs.
  pid_t Pause(int k) {
    std::lock_guard<std::mutex> lock(mu_);
    Instance* running = RunningLocked(k);
    if (running == nullptr) return -1;
    kill(running->pid, SIGSTOP);
    running->paused = Now();  // after: it may still act until the signal takes hold
    return running->pid;
  }

  // Waits until the instance `pid` that Pause signalled stands still (the kernel reports a stop once
  // every thread of the process has stopped; until then some of them still run) and records when it
  // was seen so; false when it exits first or does not stop within `limit`.
  bool WaitStopped(pid_t pid, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (true) {
      siginfo_t info{};
      // WNOWAIT leaves the report (and an exit) to the reaper in Run.
      if (waitid(P_PID, static_cast<id_t>(pid), &info, WSTOPPED | WEXITED | WNOHANG | WNOWAIT) != 0) return false;
      if (info.si_pid == pid) {
        if (info.si_code != CLD_STOPPED) return false;
        const double seen = Now();
        std::lock_guard<std::mutex> lock(mu_);
        for (Instance& i : instances_) {
          if (i.pid == pid && i.exited == 0) i.stopped = seen;
        }
        return true;
      }
      if (std::chrono::steady_clock::now() >= until || g_stop.load()) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  // SIGCONT of the instance `pid` that Pause stopped.
  void Resume(pid_t pid) {
    std::lock_guard<std::mutex> lock(mu_);
    for (Instance& i : instances_) {
      if (i.pid == pid && i.paused > 0 && i.resumed == 0) {
        i.resumed = Now();  // before: whatever it does once woken comes after this
        kill(pid, SIGCONT);
      }
    }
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
    instance.pid = testutil::Spawn({FLAGS_tessaron, "--conf=" + base + ".conf"}, {"TZ=UTC"}, fd, fd, true);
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
  bool write = false;  // a creation or an update (else a read)
};

// An entity of one client's own: only that client creates, updates and reads it.
struct Entity {
  std::string id;
  bool created = false;    // creation acknowledged
  bool abandoned = false;  // creation answer lost or refused after it may have started: never used
  bool versioned = false;  // a version update was acknowledged
  int64_t version = 0;     // the regions' version set by the last acknowledged update
  bool unsure = false;     // an update after it lost its answer: the version may be higher
};

// An entity two clients update at once (created by either). Every acknowledged update answers the
// version the regions had before it, so no two acknowledgements may answer the same one; the stored
// version ends between 1 + the acknowledged updates and that plus the updates whose answer was lost.
struct SharedEntity {
  std::string id;
  std::vector<int64_t> befores;  // the answers of the acknowledged updates
  int64_t unsure = 0;            // updates whose answer was lost (each may have gone in)
  int64_t floor = 1;             // the highest version an acknowledged update set (1: as created)
};

// The entities a pair of clients shares.
struct SharedBook {
  std::mutex mu;
  std::vector<SharedEntity> entities;  // guarded by mu; only created (acknowledged) ones
};

struct ClientBook {
  std::vector<Entity> entities;
  std::vector<Ack> acks;
  std::vector<std::string> violations;  // seen while running (an answer that contradicts an earlier one)
  int64_t created = 0, updated = 0, refused = 0, lost = 0, reads = 0;
};

// What one call came back with: its code (-1: no answer), when it was sent and answered.
struct Outcome {
  int code = -1;
  double sent = 0;
  double received = 0;
};

template <typename Call>
Outcome Timed(Call&& call) {
  Outcome outcome;
  outcome.sent = Now();
  outcome.code = call();
  outcome.received = Now();
  return outcome;
}

// A creation of the entity's kRegionsPerEntity regions.
Outcome Create(rpc::Channel* channel, const std::string& entity) {
  slotmasterpb::RegionService_Stub stub(channel);
  slotmasterpb::CreateRegionBatchRequest request;
  request.set_pool_id(1);
  request.set_entity_id(entity);
  request.set_region_size(1LL << 30);
  for (int i = 0; i < kRegionsPerEntity; ++i) request.add_region_index(i);
  return Timed([&] {
    rpc::Controller cntl;
    slotmasterpb::CreateRegionBatchResponse response;
    stub.CreateRegionBatch(&cntl, &request, &response, nullptr);
    return cntl.Failed() ? -1 : response.header().err().code();
  });
}

class Clients {
 public:
  Clients(std::vector<std::string> masters, int count)
      : masters_(std::move(masters)), books_(static_cast<size_t>(count)), shared_((static_cast<size_t>(count) + 1) / 2) {}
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
  // When the latest-sent acknowledged call was sent. Sending time, not arrival: an answer on its way
  // when a fault struck (a killed leader's last one) tells nothing of the cluster after it.
  double last_ack() const { return last_ack_.load(); }
  const std::vector<ClientBook>& books() const { return books_; }
  // After Stop.
  const std::vector<SharedBook>& shared() const { return shared_; }

 private:
  std::string FindLeader() {
    for (const std::string& m : masters_) {
      const std::string named = QueryLeader(m);
      if (!named.empty()) return named;
    }
    return "";
  }

  static bool Refused(int code) {
    return code == quarn::tarn::kv::proto::kNotLeaderCode || code == kNotAllRegistered || code == kUpdateRunning ||
           code == kMigrating;
  }

  // An update of the entity's regions; *before is the version they had before it.
  Outcome Update(rpc::Channel* channel, const std::string& entity, int64_t* before) {
    slotmasterpb::RegionService_Stub stub(channel);
    slotmasterpb::UpdateEntityVersionRequest request;
    request.set_pool_id(1);
    request.set_entity_id(entity);
    for (int i = 0; i < kRegionsPerEntity; ++i) request.add_region_indexs(i);
    return Timed([&] {
      rpc::Controller cntl;
      slotmasterpb::UpdateEntityVersionResponse response;
      stub.UpdateEntityVersion(&cntl, &request, &response, nullptr);
      *before = response.entity_version();
      return cntl.Failed() ? -1 : response.header().err().code();
    });
  }

  // One region read of `method`'s request type for `region_id`: the answer's code (-1: no answer).
  template <typename Request, typename Response>
  static int ReadRegion(slotmasterpb::RegionService_Stub* stub,
                        void (slotmasterpb::RegionService_Stub::*method)(google::protobuf::RpcController*, const Request*,
                                                                         Response*, google::protobuf::Closure*),
                        const std::string& region_id, Response* response) {
    rpc::Controller cntl;
    Request request;
    request.set_pool_id(1);
    request.set_region_id(region_id);
    (stub->*method)(&cntl, &request, response, nullptr);
    return cntl.Failed() ? -1 : response->header().err().code();
  }

  // GetRegion or QueryRegionVersion of one region of the entity; *version is the version it answered.
  Outcome Read(rpc::Channel* channel, const std::string& entity, int index, bool whole, int64_t* version) {
    slotmasterpb::RegionService_Stub stub(channel);
    const std::string region_id = "1_" + entity + "_" + std::to_string(index);
    return Timed([&] {
      if (whole) {
        slotmasterpb::GetRegionResponse response;
        const int code = ReadRegion(&stub, &slotmasterpb::RegionService_Stub::GetRegion, region_id, &response);
        *version = response.region_status().region_version();
        return code;
      }
      slotmasterpb::QueryRegionVersionResponse response;
      const int code = ReadRegion(&stub, &slotmasterpb::RegionService_Stub::QueryRegionVersion, region_id, &response);
      *version = response.region_version();
      return code;
    });
  }

  // A read of an acknowledged entity: found, and at no lower version than acknowledged before it was sent.
  void CheckRead(ClientBook& book, const Outcome& read, const std::string& entity, int index, int64_t floor,
                 int64_t version) {
    if (read.code == kRegionNotExists) {
      book.violations.push_back("region 1_" + entity + "_" + std::to_string(index) + " of an acknowledged creation: " +
                                "a read sent at " + Clock(read.sent) + " found no such region");
    } else if (read.code == 0) {
      ++book.reads;
      if (version < floor) {
        book.violations.push_back("region 1_" + entity + "_" + std::to_string(index) + ": a read sent at " +
                                  Clock(read.sent) + " answered version " + std::to_string(version) +
                                  ", below the acknowledged " + std::to_string(floor));
      }
    }
  }

  void Run(int c) {
    ClientBook& book = books_[static_cast<size_t>(c)];
    SharedBook& pair = shared_[static_cast<size_t>(c) / 2];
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
      std::vector<size_t> usable;
      for (size_t e = 0; e < book.entities.size(); ++e) {
        if (book.entities[e].created) usable.push_back(e);
      }
      size_t shared_count = 0;
      {
        std::lock_guard<std::mutex> lock(pair.mu);
        shared_count = pair.entities.size();
      }
      const uint64_t roll = rng() % 100;
      Outcome outcome;
      bool write = true;
      if (usable.empty() || roll < 25) {
        // A creation, of an own entity or (one in four) one the pair shares.
        const bool shared = roll % 4 == 0;
        const std::string id = "fc" + std::to_string(c) + (shared ? "s" : "e") + std::to_string(next_entity++);
        outcome = Create(channel.get(), id);
        if (outcome.code == 0) {
          ++book.created;
          if (shared) {
            std::lock_guard<std::mutex> lock(pair.mu);
            pair.entities.push_back(SharedEntity{id, {}, 0, 1});
          } else {
            Entity entity;
            entity.id = id;
            entity.created = true;
            book.entities.push_back(entity);
          }
        } else if (outcome.code == quarn::tarn::kv::proto::kNotLeaderCode || outcome.code == kNotAllRegistered) {
          ++book.refused;  // refused before anything was written: the entity id stays unused
          --next_entity;
        } else {
          ++book.lost;
          if (!shared) {
            Entity entity;
            entity.id = id;
            entity.abandoned = true;
            book.entities.push_back(entity);
          }
        }
      } else if (roll < 45 || (roll < 65 && shared_count == 0)) {
        Entity& entity = book.entities[usable[rng() % usable.size()]];
        int64_t before = 0;
        outcome = Update(channel.get(), entity.id, &before);
        if (outcome.code == 0) {
          // The answer is the version the regions had before; they now have one more.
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
        } else if (Refused(outcome.code)) {
          ++book.refused;
        } else {
          entity.unsure = true;
          ++book.lost;
        }
      } else if (roll < 65) {
        // An update of an entity the other client of the pair updates too.
        std::string id;
        {
          std::lock_guard<std::mutex> lock(pair.mu);
          id = pair.entities[rng() % pair.entities.size()].id;
        }
        int64_t before = 0;
        outcome = Update(channel.get(), id, &before);
        std::lock_guard<std::mutex> lock(pair.mu);
        for (SharedEntity& entity : pair.entities) {
          if (entity.id != id) continue;
          if (outcome.code == 0) {
            entity.befores.push_back(before);
            entity.floor = std::max(entity.floor, before + 1);
            ++book.updated;
          } else if (Refused(outcome.code)) {
            ++book.refused;
          } else {
            ++entity.unsure;
            ++book.lost;
          }
        }
      } else {
        // A read, of an own entity or one of the pair's, against what was acknowledged before it was sent.
        write = false;
        const bool whole = roll % 2 == 0;
        const int index = static_cast<int>(rng() % kRegionsPerEntity);
        int64_t version = 0;
        if (shared_count > 0 && roll % 3 == 0) {
          std::string id;
          int64_t floor = 1;
          {
            std::lock_guard<std::mutex> lock(pair.mu);
            const SharedEntity& entity = pair.entities[rng() % pair.entities.size()];
            id = entity.id;
            floor = entity.floor;
          }
          outcome = Read(channel.get(), id, index, whole, &version);
          CheckRead(book, outcome, id, index, floor, version);
        } else {
          const Entity& entity = book.entities[usable[rng() % usable.size()]];
          outcome = Read(channel.get(), entity.id, index, whole, &version);
          CheckRead(book, outcome, entity.id, index, entity.versioned ? entity.version : 1, version);
        }
      }
      if (outcome.code == 0) {
        book.acks.push_back(Ack{leader, outcome.sent, outcome.received, write});
        ack_count_.fetch_add(1);
        double latest = last_ack_.load();
        while (outcome.sent > latest && !last_ack_.compare_exchange_weak(latest, outcome.sent)) {
        }
      } else if (outcome.code == -1 || outcome.code == quarn::tarn::kv::proto::kNotLeaderCode) {
        channel.reset();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    }
  }

  static constexpr int kRegionNotExists = 13201;
  static constexpr int kNotAllRegistered = 13205;
  static constexpr int kUpdateRunning = 13228;
  static constexpr int kMigrating = 13230;

  const std::vector<std::string> masters_;
  std::vector<ClientBook> books_;
  std::vector<SharedBook> shared_;
  std::vector<std::thread> threads_;
  std::atomic<bool> done_{false};
  std::atomic<int64_t> ack_count_{0};
  std::atomic<double> last_ack_{0};  // sending time, see last_ack()
};

// ---- the campaign ----

struct Leadership {
  int master = 0;
  int instance = 0;
  double won = 0;  // its "leader election SUCCESS" line: the campaign won, the restore begins
  double start = 0;
  double end = 0;
  std::string ended_by;  // "stopped itself", "kill -9", "exit", "running"; ", paused" when it was
  // The end of its acts as leader (for the overlap of terms), and the last time an answer of its
  // may arrive: for a killed master the next term's start, for one paused and deposed meanwhile the
  // moment it was seen stopped and the moment it was woken; otherwise both are `end`.
  double acting_end = 0;
  double answer_end = 0;
  // The last time an acknowledged write of its may arrive. A master that stopped itself may still
  // answer a write it sent before: the fence let the write through only while the election key was
  // this master's, and the key lasts until the next master wins.
  double write_answer_end = 0;
  // Until when a read it acknowledges may have been sent: before its stop (the moment it was seen
  // stopped, for one deposed while it stood still) and before the next master won. Its answer comes
  // from a linearizable etcd read, so it may reach the client after the stop; only a paused master's
  // must come before it woke.
  double read_sent_end = 0;
  bool deposed_paused = false;
};

// What the masters' logs and the supervisor tell of one master run, for its term.
struct RunTimes {
  int master = 0;
  int instance = 0;
  std::optional<double> won, start, end;  // "leader election SUCCESS", "leads, ...", its stop line
  // 0: never. `stopped`: when it was seen stopped after a SIGSTOP (not the signal's time: the process
  // may act until every thread of it has stopped); `resumed`: when the SIGCONT was sent.
  double killed = 0, exited = 0, stopped = 0, resumed = 0;
};

// The terms of the runs that led, in the order they began, with the times up to which their answers
// count; `checked_at` ends a term still running.
std::vector<Leadership> Terms(const std::vector<RunTimes>& runs, double checked_at) {
  std::vector<Leadership> terms;
  for (const RunTimes& run : runs) {
    if (!run.start) continue;
    Leadership term;
    term.master = run.master;
    term.instance = run.instance;
    term.start = *run.start;
    term.won = run.won.value_or(*run.start);
    if (run.end) {
      term.end = *run.end;
      term.ended_by = "stopped itself";
    } else if (run.killed > 0) {
      term.end = run.killed;
      term.ended_by = "kill -9";
    } else if (run.exited > 0) {
      term.end = run.exited;
      term.ended_by = "exit";
    } else {
      term.end = checked_at;
      term.ended_by = "running";
    }
    term.acting_end = term.end;
    term.answer_end = term.end;
    if (run.stopped > 0 && run.stopped >= term.start && run.stopped <= term.end && term.end >= run.resumed) {
      // Stopped while it led and deposed meanwhile: it acts no more from the stop on; answers that
      // arrive while it stands still were sent before, any later one is a deposed master's. (A master
      // signalled but never seen stopped is judged as one that ran on; the campaign fails it anyway.)
      term.acting_end = run.stopped;
      term.answer_end = run.resumed;
      term.ended_by += ", paused";
      term.deposed_paused = true;
    }
    terms.push_back(term);
  }
  std::sort(terms.begin(), terms.end(), [](const Leadership& a, const Leadership& b) { return a.start < b.start; });
  for (size_t t = 0; t < terms.size(); ++t) {
    const bool last = t + 1 == terms.size();
    // A killed master's last answers may still be on their way: nothing of it can come later than
    // the next term's start.
    if (terms[t].ended_by == "kill -9") terms[t].answer_end = last ? checked_at : terms[t + 1].start;
    terms[t].write_answer_end = terms[t].answer_end;
    if (terms[t].ended_by == "stopped itself") {
      terms[t].write_answer_end = std::max(terms[t].end, last ? checked_at : terms[t + 1].won);
    }
    terms[t].read_sent_end = last ? terms[t].acting_end : std::min(terms[t].acting_end, terms[t + 1].won);
  }
  return terms;
}

// Whether term t began while the term before it still acted: two acting leaders.
bool BeganWhileThePreviousActed(const std::vector<Leadership>& terms, size_t t) {
  return t > 0 && terms[t].start < terms[t - 1].acting_end;
}

// Whether an acknowledgement of master `k` lies within one of its terms: sent once it had won, and a
// write's answer received by the term's write_answer_end, a read sent before its read_sent_end.
bool InsideTerm(const Ack& ack, int k, const std::vector<Leadership>& terms) {
  for (const Leadership& term : terms) {
    if (term.master != k || ack.sent < term.won) continue;
    if (ack.write ? ack.received <= term.write_answer_end
                  : ack.sent < term.read_sent_end && (!term.deposed_paused || ack.received <= term.answer_end)) {
      return true;
    }
  }
  return false;
}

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
  // Reads etcd's history from start_revision_ and checks that each revision that changed the master's
  // state carries the writer key of the master leading at that revision.
  bool CheckWriteHistory();
  // Every slot and index server registered "normal" and no slot "down"; *why lists what is not.
  bool PeersNormal(std::string* why);

  bool KillMaster();
  bool PauseMaster();
  bool KillEtcd();
  bool PauseEtcd();
  bool Partition();

  std::string dir_;
  bool private_net_ = false;
  bool nft_ = false;
  std::string no_partition_why_;
  std::unique_ptr<etcdtest::EtcdCluster> etcd_;
  std::shared_ptr<coord::Client> client_;
  int64_t start_revision_ = 0;  // the first revision after the seeding, before any master ran
  std::vector<std::string> slot_servers_;
  std::vector<std::string> index_servers_;
  std::vector<Master> masters_;
  std::unique_ptr<Supervisor> supervisor_;
  std::unique_ptr<Clients> clients_;
  pid_t sim_ = -1;
  std::vector<std::string> failures_;
  std::map<std::string, int> faults_;  // fault -> times injected
  std::vector<int> partitioned_;       // masters cut while they led
  std::vector<std::pair<int, double>> partition_cuts_;  // master, when cut
  std::vector<std::pair<int, double>> master_pauses_;   // master, when paused
  ClientBook paused_calls_;  // the creations sent to paused masters
  int pause_calls_ = 0;      // numbers their entity ids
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
  // No compaction: the checker reads etcd's history from before the first master started, however long
  // the run lasts (the fixture's periodic compaction would drop it after five minutes).
  etcd_ = std::make_unique<etcdtest::EtcdCluster>(3, etcd_hosts,
                                                  std::vector<std::string>{"--auto-compaction-retention=0"});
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
  std::string ips, servers, index_ips;
  for (int i = 0; i < kSlotServers; ++i) {
    const std::string host = "127.0.1." + std::to_string(i + 1);
    ips += (i ? "," : "") + host;
    servers += (i ? "," : "") + host + ":9050";
    slot_servers_.push_back(host + ":9050");
    if (i < kIndexServers) {
      index_ips += (i ? "," : "") + host;
      index_servers_.push_back(host + ":9070");
    }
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
  // etcd's history is read from here on: every write after this is a master's (or etcd's own).
  try {
    const coord::RangeResult now = client_->kv()->Get(ToBytes(keys::kRoot), {coord::OpOption::WithCountOnly()}).Get();
    if (!now.error.Ok()) return Fail("reading etcd's revision: " + now.error.Message());
    start_revision_ = now.revision + 1;
  } catch (const std::exception& e) {
    return Fail(std::string("reading etcd's revision: ") + e.what());
  }
  const int fd = open((dir_ + "/tarn_sim.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return Fail("cannot open the tarn_sim log");
  sim_ = testutil::Spawn({TARN_SIM_PATH, "run", "--masters=" + list, "--slotservers=" + ips,
                          "--indexservers=" + index_ips, "--gcservers=127.0.3.1,127.0.3.2",
                          "--fsmasters=127.0.4.1:9399",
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

bool Campaign::PauseMaster() {
  int leader = -1;
  if (!WaitFor([&] { return (leader = Leader()) >= 0; })) return Fail("pause-master: no leader");
  Say("pause-master: master " + std::to_string(leader) + " (leader) stopped (SIGSTOP) for " +
      std::to_string(kPauseMasterSecs) + " s, past the election lease of " + std::to_string(kElectionLeaseSecs) + " s");
  const pid_t paused = supervisor_->Pause(leader);
  if (paused <= 0) return Fail("pause-master: master " + std::to_string(leader) + " not running");
  ++faults_["pause-master"];
  // Its acts end once every thread of it stands still, not when the signal was sent.
  const bool stood_still = supervisor_->WaitStopped(paused, std::chrono::seconds(FLAGS_recover_limit_secs));
  master_pauses_.emplace_back(leader, Now());
  if (!stood_still) {
    supervisor_->Resume(paused);
    return Fail("pause-master: master " + std::to_string(leader) + " was not seen stopped");
  }
  if (const std::optional<Instance> now = supervisor_->Running(leader); now && now->pid == paused) {
    Say("pause-master: master " + std::to_string(leader) + " seen stopped " +
        std::to_string(static_cast<int>((now->stopped - now->paused) * 1000)) + " ms after the signal");
  }
  // Calls a client sends to the stopped leader wait in its sockets; it takes them up the moment it
  // wakes, before it has noticed that its lease is gone, as a user's would be.
  std::vector<std::thread> callers;
  std::vector<Outcome> outcomes(kPausedCalls);
  std::vector<std::string> ids;
  for (int c = 0; c < kPausedCalls; ++c) ids.push_back("fcpause" + std::to_string(pause_calls_++));
  for (int c = 0; c < kPausedCalls; ++c) {
    callers.emplace_back([this, leader, c, &outcomes, &ids] {
      std::unique_ptr<rpc::Channel> channel =
          ChannelTo(masters_[static_cast<size_t>(leader)].address(), (kPauseMasterSecs + 10) * 1000);
      if (channel) outcomes[static_cast<size_t>(c)] = Create(channel.get(), ids[static_cast<size_t>(c)]);
    });
  }
  // Resumed whatever ends the wait, so that no stopped master is left behind.
  Pause(kPauseMasterSecs);
  supervisor_->Resume(paused);
  Say("pause-master: master " + std::to_string(leader) + " resumed (SIGCONT)");
  for (std::thread& caller : callers) caller.join();
  int not_leader = 0, acknowledged = 0;
  for (int c = 0; c < kPausedCalls; ++c) {
    const Outcome& outcome = outcomes[static_cast<size_t>(c)];
    Entity entity;
    entity.id = ids[static_cast<size_t>(c)];
    entity.created = outcome.code == 0;
    entity.abandoned = outcome.code != 0;
    paused_calls_.entities.push_back(entity);
    if (outcome.code == 0) {
      ++paused_calls_.created;
      paused_calls_.acks.push_back(
          Ack{masters_[static_cast<size_t>(leader)].address(), outcome.sent, outcome.received, true});
    } else if (outcome.code == quarn::tarn::kv::proto::kNotLeaderCode) {
      ++paused_calls_.refused;
    } else {
      ++paused_calls_.lost;
    }
    not_leader += outcome.code == quarn::tarn::kv::proto::kNotLeaderCode ? 1 : 0;
    acknowledged += outcome.code == 0 ? 1 : 0;
  }
  Say("pause-master: of " + std::to_string(kPausedCalls) + " creations sent to the stopped master, " +
      std::to_string(not_leader) + " answered not leader once it woke, " + std::to_string(acknowledged) +
      " acknowledged, the others had no answer");
  // The woken master finds its lease gone and stops itself; another leads meanwhile.
  const bool moved = WaitFor([&] {
    const std::optional<Instance> now = supervisor_->Running(leader);
    return !(now && now->pid == paused);
  });
  if (!moved) return Fail("pause-master: the woken master " + std::to_string(leader) + " did not stop");
  return WaitHealthy("pause-master");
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
    for (bool (Campaign::*fault)() : {&Campaign::KillMaster, &Campaign::PauseMaster, &Campaign::KillEtcd,
                                      &Campaign::PauseEtcd, &Campaign::Partition}) {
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

  // 1. Leadership intervals from the masters' own logs. A line that names the start or the end of a
  // term but whose time does not parse fails the run: a term dropped would hide an overlap.
  std::vector<RunTimes> runs;
  const std::vector<Instance> instances = supervisor_->Instances();
  for (const Instance& i : instances) {
    RunTimes run{i.master, i.number, std::nullopt, std::nullopt, std::nullopt,
                 i.killed, i.exited, i.stopped, i.resumed};
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(i.log_dir, ec)) {
      std::istringstream log(ReadFile(entry.path().string()));
      for (std::string line; std::getline(log, line);) {
        const bool wins = line.find("tessaron leader election SUCCESS") != std::string::npos;
        const bool starts = line.find(" leads, cluster state restored") != std::string::npos;
        // The reasons a leading master stops itself for: its lease or its election key lost, another
        // master named leader.
        const bool ends = line.find("need exit and restart to choose leader") != std::string::npos ||
                          line.find("change from leader to NOT leader") != std::string::npos;
        if (!wins && !starts && !ends) continue;
        const std::optional<double> at = LogTime(line);
        if (!at) {
          ok = Fail("master " + std::to_string(i.master) + " run " + std::to_string(i.number) +
                    ": a term line whose time does not parse: " + line);
          continue;
        }
        if (wins) run.won = at;
        if (starts) run.start = at;
        if (ends && !run.end) run.end = at;
      }
    }
    runs.push_back(run);
  }
  const std::vector<Leadership> terms = Terms(runs, checked_at);
  std::printf("fault_campaign: leadership (UTC, from each master's log)\n");
  for (size_t t = 0; t < terms.size(); ++t) {
    const Leadership& term = terms[t];
    std::printf("fault_campaign:   master %d run %d: %s .. %s (%s)", term.master, term.instance,
                Clock(term.start).c_str(), Clock(term.end).c_str(), term.ended_by.c_str());
    if (t > 0) std::printf(", %.3f s after the previous term ended", term.start - terms[t - 1].acting_end);
    std::printf("\n");
    if (BeganWhileThePreviousActed(terms, t)) {
      ok = Fail("two acting leaders: master " + std::to_string(term.master) + " led from " + Clock(term.start) +
                " while master " + std::to_string(terms[t - 1].master) + " led until " +
                Clock(terms[t - 1].acting_end));
    }
  }
  // The partitioned and the paused leaders stopped themselves, before the next term began.
  auto stopped_itself = [&](int master, double at, const char* what) {
    bool stopped = false;
    for (const Leadership& term : terms) {
      if (term.master == master && term.start < at && term.end >= at) {
        stopped = term.ended_by.rfind("stopped itself", 0) == 0;
      }
    }
    if (!stopped) {
      ok = Fail(std::string(what) + ": master " + std::to_string(master) + " at " + Clock(at) +
                " did not stop itself as leader");
    }
  };
  for (const auto& [master, cut_at] : partition_cuts_) stopped_itself(master, cut_at, "partition");
  for (const auto& [master, paused_at] : master_pauses_) stopped_itself(master, paused_at, "pause-master");

  // 2. Every acknowledged answer came from a master that held the election when the call was sent (it
  // had won it: a call may reach it while it restores and be served once it leads); a write's answer
  // came while it led, or after it stopped itself before the next master won (see write_answer_end);
  // a read was sent before its stop and before the next master won (see read_sent_end).
  std::vector<const ClientBook*> books;
  for (const ClientBook& book : clients_->books()) books.push_back(&book);
  books.push_back(&paused_calls_);
  int64_t acks = 0;
  for (const ClientBook* book_of : books) {
    const ClientBook& book = *book_of;
    for (const Ack& ack : book.acks) {
      ++acks;
      if (!InsideTerm(ack, MasterOf(ack.master), terms)) {
        ok = Fail("an answer of " + ack.master + (ack.write ? " (a write)" : " (a read)") + " sent " + Clock(ack.sent) +
                  ", received " + Clock(ack.received) +
                  " lies outside its leadership");
        break;
      }
    }
    for (const std::string& v : book.violations) ok = Fail(v);
  }

  // 3. Every write to the master's state is a leader's, inside its term by etcd's own history.
  ok = CheckWriteHistory() && ok;

  // 4. etcd holds every acknowledged region with its acknowledged version; no serial number twice.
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
  auto region_key = [](const std::string& entity, int i) {
    return std::string(keys::kRegions) + "1_1_" + entity + "_" + std::to_string(i);
  };
  int64_t created = 0, updated = 0, refused = 0, lost = 0, checked = 0, reads = 0;
  for (const ClientBook* book_of : books) {
    const ClientBook& book = *book_of;
    created += book.created;
    updated += book.updated;
    refused += book.refused;
    lost += book.lost;
    reads += book.reads;
    for (const Entity& entity : book.entities) {
      if (!entity.created) continue;
      for (int i = 0; i < kRegionsPerEntity; ++i) {
        auto it = regions.find(region_key(entity.id, i));
        if (it == regions.end()) {
          ok = Fail("acknowledged region " + region_key(entity.id, i) + " is not in etcd");
          continue;
        }
        ++checked;
        if (!entity.versioned) continue;
        const int64_t held = it->second.region_version();
        if (entity.unsure ? held < entity.version : held != entity.version) {
          ok = Fail("region " + region_key(entity.id, i) + " holds version " + std::to_string(held) + ", acknowledged " +
                    std::to_string(entity.version) + (entity.unsure ? " (or higher)" : ""));
        }
      }
    }
  }
  // The entities two clients updated at once: no acknowledged update lost, none answered twice.
  int64_t contended = 0;
  for (const SharedBook& pair : clients_->shared()) {
    for (const SharedEntity& entity : pair.entities) {
      std::set<int64_t> answers;
      for (int64_t before : entity.befores) {
        if (!answers.insert(before).second) {
          ok = Fail("entity " + entity.id + ": two acknowledged updates both answered version " + std::to_string(before));
        }
      }
      const int64_t acked = static_cast<int64_t>(entity.befores.size());
      contended += acked;
      for (int i = 0; i < kRegionsPerEntity; ++i) {
        auto it = regions.find(region_key(entity.id, i));
        if (it == regions.end()) {
          ok = Fail("acknowledged region " + region_key(entity.id, i) + " is not in etcd");
          continue;
        }
        ++checked;
        const int64_t held = it->second.region_version();
        if (held < 1 + acked || held > 1 + acked + entity.unsure || held < entity.floor) {
          ok = Fail("region " + region_key(entity.id, i) + " holds version " + std::to_string(held) + " after " +
                    std::to_string(acked) + " acknowledged updates and " + std::to_string(entity.unsure) +
                    " of unknown outcome, the highest acknowledged setting " + std::to_string(entity.floor));
        }
      }
    }
  }
  Say("region calls: " + std::to_string(created) + " creations and " + std::to_string(updated) + " version updates (" +
      std::to_string(contended) + " of them on entities two clients update) acknowledged, " + std::to_string(reads) +
      " reads checked against them, " + std::to_string(refused) + " refused (not leader, not all registered, busy), " +
      std::to_string(lost) + " answers lost; " + std::to_string(checked) + " acknowledged regions found in etcd, " +
      std::to_string(regions.size()) + " region records, serial numbers unique: " +
      (by_sn.size() == regions.size() ? "yes" : "NO"));
  if (acks == 0) ok = Fail("no region call was acknowledged");

  // 5. The peers kept alive throughout: each registered "normal", none of the slots down.
  std::string not_normal;
  if (!WaitFor([&] { return PeersNormal(&not_normal); })) {
    ok = Fail("live peers not all normal at the end: " + not_normal);
  } else {
    Say("peers: " + std::to_string(kSlotServers) + " slot servers and " + std::to_string(kIndexServers) +
        " index servers registered normal, no slot down");
  }

  // 6. Every master that ended was started again and took part in the election again.
  int restarts = 0, stopped_themselves = 0, not_rejoined = 0;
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
    if (i.status == 1) ++stopped_themselves;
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
      std::to_string(stopped_themselves) + " stopped themselves), " +
      (not_rejoined == 0 ? std::string("each followed by a run that rejoined the election")
                         : std::to_string(not_rejoined) + " not followed by a run that rejoined the election"));
  return ok;
}

bool Campaign::PeersNormal(std::string* why) {
  why->clear();
  try {
    for (const auto& [prefix, servers] : std::vector<std::pair<std::string, std::vector<std::string>>>{
             {keys::kRegisterSlotServer, slot_servers_}, {keys::kRegisterIndexServer, index_servers_}}) {
      for (const std::string& server : servers) {
        const coord::RangeResult read = client_->kv()->Get(ToBytes(prefix + server), {}).Get();
        if (!read.error.Ok()) {
          *why = "reading " + prefix + server + ": " + read.error.Message();
          return false;
        }
        const std::string value = read.kvs.empty() ? "(absent)" : read.kvs.front().value.string();
        if (value != "normal") *why += prefix + server + " = " + value + "; ";
      }
    }
    const coord::RangeResult slots =
        client_->kv()->Get(ToBytes(keys::kSlotStates), {coord::OpOption::WithPrefix()}).Get();
    if (!slots.error.Ok()) {
      *why = "reading the slot states: " + slots.error.Message();
      return false;
    }
    for (const coord::KeyValue& kv : slots.kvs) {
      if (kv.value.string() == "down") *why += kv.key.string() + " = down; ";
    }
  } catch (const std::exception& e) {
    *why = e.what();
    return false;
  }
  return why->empty();
}

bool Campaign::CheckWriteHistory() {
  // etcd's history of the cluster's keys from before the masters started up to a key the campaign
  // writes now, outside the master's prefix, as the end mark.
  struct History {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<coord::WatchEvent> events;  // in revision order
    int64_t end = 0;
    bool complete = false;
    bool reset = false;
  };
  auto history = std::make_shared<History>();
  const std::string end_key = "/tarn/fault_campaign/history_end";
  try {
    const coord::PutResult put = client_->kv()->Put(ToBytes(end_key), ToBytes(Clock(Now())), {}).Get();
    if (!put.error.Ok()) return Fail("history: the end mark was not written: " + put.error.Message());
    std::lock_guard<std::mutex> lock(history->mu);
    history->end = put.revision;
  } catch (const std::exception& e) {
    return Fail(std::string("history: the end mark was not written: ") + e.what());
  }
  const int64_t watch = client_->watcher()->Watch(
      ToBytes("/tarn/"),
      [history](coord::WatchResult result) {
        std::lock_guard<std::mutex> lock(history->mu);
        if (result.reset) history->reset = true;
        for (coord::WatchEvent& event : result.events) {
          if (event.kv.mod_revision > history->end) continue;
          history->complete |= event.kv.mod_revision == history->end;
          history->events.push_back(std::move(event));
        }
        history->cv.notify_all();
      },
      {coord::OpOption::WithPrefix(), coord::OpOption::WithRev(start_revision_), coord::OpOption::WithPrevKV()});
  if (watch < 0) return Fail("history: etcd refused the watch from revision " + std::to_string(start_revision_));
  std::vector<coord::WatchEvent> events;
  {
    std::unique_lock<std::mutex> lock(history->mu);
    history->cv.wait_for(lock, std::chrono::seconds(FLAGS_recover_limit_secs),
                         [&] { return history->complete || history->reset; });
    if (history->reset) {
      client_->watcher()->Close(watch);
      return Fail("history: etcd no longer holds the history from revision " + std::to_string(start_revision_));
    }
    if (!history->complete) {
      client_->watcher()->Close(watch);
      return Fail("history: the watch did not reach revision " + std::to_string(history->end));
    }
    events = history->events;
  }
  client_->watcher()->Close(watch);

  const std::string election_prefix = std::string(keys::kLeader) + "/";
  auto starts_with = [](const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; };
  // The campaigns in etcd: the key with the lowest creation revision leads; its term runs from the
  // revision at which it became the lowest to the revision that deleted it.
  struct Candidacy {
    int64_t created = 0;
    std::string name;
  };
  struct EtcdTerm {
    std::string name;
    int64_t start = 0;
    int64_t end = 0;  // 0 while it runs
    int64_t writes = 0;
  };
  std::map<std::string, std::pair<int64_t, Candidacy>> live;  // election key -> lease, candidacy
  std::map<int64_t, EtcdTerm> terms;                         // lease -> its term
  int64_t leader = 0;                                        // lease of the leading key
  int64_t first_term = 0;
  int64_t bootstrap = 0, expiries = 0, revisions = 0;
  bool ok = true;
  for (size_t i = 0; i < events.size();) {
    const int64_t revision = events[i].kv.mod_revision;
    std::set<int64_t> writers;
    std::vector<const coord::WatchEvent*> state;
    for (; i < events.size() && events[i].kv.mod_revision == revision; ++i) {
      const coord::WatchEvent& event = events[i];
      const std::string key = event.kv.key.string();
      if (!starts_with(key, keys::kRoot)) continue;
      if (starts_with(key, election_prefix)) {
        if (event.type == coord::WatchEvent::kDelete) {
          live.erase(key);
        } else if (event.kv.create_revision == event.kv.mod_revision) {
          live[key] = {event.kv.lease, Candidacy{event.kv.create_revision, event.kv.value.string()}};
        }
      } else if (starts_with(key, keys::kLeaderWriter)) {
        if (event.type == coord::WatchEvent::kPut) writers.insert(event.kv.lease);
      } else if (!starts_with(key, keys::kLeaderStatus)) {
        state.push_back(&event);
      }
    }
    int64_t lowest = 0;
    int64_t lowest_created = 0;
    std::string lowest_name;
    for (const auto& [key, held] : live) {
      if (lowest == 0 || held.second.created < lowest_created) {
        lowest = held.first;
        lowest_created = held.second.created;
        lowest_name = held.second.name;
      }
    }
    if (lowest != leader) {
      if (leader != 0) terms[leader].end = revision;
      if (lowest != 0 && terms.count(lowest) == 0) terms[lowest] = EtcdTerm{lowest_name, revision, 0, 0};
      if (first_term == 0 && lowest != 0) first_term = revision;
      leader = lowest;
    }
    if (state.empty()) continue;
    ++revisions;
    std::string keys_text;
    for (const coord::WatchEvent* event : state) {
      keys_text += (keys_text.empty() ? "" : ", ") + std::string(event->type == coord::WatchEvent::kDelete ? "-" : "") +
                   event->kv.key.string();
    }
    if (writers.size() == 1) {
      const int64_t writer = *writers.begin();
      auto term = terms.find(writer);
      if (term == terms.end() || revision < term->second.start ||
          (term->second.end != 0 && revision >= term->second.end)) {
        ok = Fail("history: revision " + std::to_string(revision) + " (" + keys_text + ") was written by the master of lease " +
                  std::to_string(writer) + " outside its term");
      } else {
        ++term->second.writes;
      }
      continue;
    }
    if (writers.size() > 1) {
      ok = Fail("history: revision " + std::to_string(revision) + " names " + std::to_string(writers.size()) + " writers");
      continue;
    }
    bool expired = true;
    for (const coord::WatchEvent* event : state) {
      expired &= event->type == coord::WatchEvent::kDelete && event->prev_kv.lease != 0;
    }
    if (expired) {
      ++expiries;  // keys bound to a lease that ran out or was revoked: etcd's doing
    } else if (first_term == 0) {
      ++bootstrap;  // the first master's start-up, before any campaign
    } else {
      ok = Fail("history: revision " + std::to_string(revision) + " (" + keys_text + ") names no writer");
    }
  }
  std::printf("fault_campaign: writes to the master's state (etcd revisions %lld..%lld, by the writer key of each)\n",
              static_cast<long long>(start_revision_), static_cast<long long>(events.empty() ? 0 : events.back().kv.mod_revision));
  std::vector<std::pair<int64_t, EtcdTerm>> in_order(terms.begin(), terms.end());
  std::sort(in_order.begin(), in_order.end(),
            [](const auto& a, const auto& b) { return a.second.start < b.second.start; });
  int64_t attributed = 0;
  for (const auto& [lease, term] : in_order) {
    attributed += term.writes;
    std::printf("fault_campaign:   %s (lease %lld): revisions %lld..%s, %lld writes\n", term.name.c_str(),
                static_cast<long long>(lease), static_cast<long long>(term.start),
                term.end == 0 ? "running" : std::to_string(term.end - 1).c_str(), static_cast<long long>(term.writes));
  }
  Say("history: " + std::to_string(revisions) + " revisions changed the master's state: " + std::to_string(attributed) +
      " by the leader in its term, " + std::to_string(bootstrap) + " at the first start-up, " + std::to_string(expiries) +
      " lease expiries; " + (ok ? "none outside a term" : "SOME OUTSIDE A TERM OR WITHOUT WRITER"));
  return ok;
}

// The term checks on a hand-made history (seconds). Master 0 leads 100.5-110 and stops itself after
// master 1 won at 109.5 (it noticed its loss late); master 1 leads 111.5-118 and stops itself before
// master 2 wins at 119; master 2 leads from 119.5, is sent SIGSTOP at 120 and seen stopped at 120.004,
// woken at 133 and deposed meanwhile; master 0's second run wins at 126, leads from 126.5 and is killed
// at 140; master 1's second run wins at 146 and still leads when the check runs at 200. Then the overlap
// of terms on small histories of their own.
bool SelfTest() {
  // master, run, won, start, stop line, killed, exited, seen stopped, resumed
  const std::vector<RunTimes> runs = {
      {0, 0, 100.0, 100.5, 110.0},
      {1, 0, 109.5, 111.5, 118.0},
      {2, 0, 119.0, 119.5, 133.2, 0, 0, 120.004, 133.0},
      {0, 1, 126.0, 126.5, std::nullopt, 140.0},
      {1, 1, 146.0, 146.5},
  };
  const std::vector<Leadership> terms = Terms(runs, 200.0);
  struct Case {
    const char* what;
    int master;
    bool write;
    double sent, received;
    bool counts;
  };
  const Case cases[] = {
      {"read received 4 ms after its master's stop line", 0, false, 105.0, 110.004, true},
      {"read received 3 ms after its master's stop line, before the next master won", 1, false, 117.9, 118.003,
       true},
      {"read sent and received while its master led", 0, false, 105.0, 105.01, true},
      {"read sent before its master won", 0, false, 99.9, 100.2, false},
      {"read sent after the next master won, before its own master's stop line", 0, false, 109.7, 109.71, false},
      {"read sent after its master's stop line, before the next master won", 1, false, 118.2, 118.21, false},
      {"read of a paused master answered before its pause", 2, false, 119.9, 119.95, true},
      {"read sent after the stop signal, before its master was seen stopped, answered at once", 2, false, 120.001,
       120.002, true},
      {"read sent once its master was seen stopped, answered before it woke", 2, false, 120.01, 125.0, false},
      {"read of a paused master sent before its pause, answered once it woke", 2, false, 119.9, 133.1, false},
      {"read sent to a paused master while it stood still", 2, false, 125.0, 133.05, false},
      {"read sent to a killed master before its kill, received after it", 0, false, 139.9, 140.1, true},
      {"read sent to a killed master after its kill", 0, false, 140.1, 140.2, false},
      {"read of a master's second term", 1, false, 150.0, 150.01, true},
      {"read answered by a master that does not lead then", 2, false, 150.0, 150.01, false},
      {"write of a paused master received while it stood still", 2, true, 119.6, 125.0, true},
      {"write of a paused master answered once it woke", 2, true, 119.6, 133.1, false},
      {"write answered by its master before its stop line", 0, true, 109.0, 109.9, true},
      {"write answered after its master's stop line and the next win", 0, true, 109.0, 110.1, false},
      {"write answered after its master stopped itself, before the next win", 1, true, 117.5, 118.5, true},
  };
  bool ok = true;
  for (const Case& c : cases) {
    Ack ack;
    ack.sent = c.sent;
    ack.received = c.received;
    ack.write = c.write;
    const bool counts = InsideTerm(ack, c.master, terms);
    std::printf("fault_campaign: self-test: %s: %s%s\n", c.what, counts ? "counts" : "fails the run",
                counts == c.counts ? "" : " (WRONG)");
    ok &= counts == c.counts;
  }
  struct History {
    const char* what;
    std::vector<RunTimes> runs;
    bool two_acting;
  };
  const History histories[] = {
      {"the history above", runs, false},
      {"a master leads from before the paused leader was seen stopped",
       {{0, 0, 100.0, 100.5, 110.0, 0, 0, 105.004, 109.0}, {1, 0, 105.001, 105.002}},
       true},
      {"a master leads once the paused leader was seen stopped",
       {{0, 0, 100.0, 100.5, 110.0, 0, 0, 105.004, 109.0}, {1, 0, 105.005, 105.01}},
       false},
      {"a master leads before the previous leader's stop line", {{0, 0, 100.0, 100.5, 110.0}, {1, 0, 109.5, 109.8}},
       true},
      {"a master leads before the previous leader was killed",
       {{0, 0, 100.0, 100.5, std::nullopt, 110.0}, {1, 0, 109.5, 109.8}},
       true},
  };
  for (const History& h : histories) {
    const std::vector<Leadership> ts = Terms(h.runs, 200.0);
    bool two_acting = false;
    for (size_t t = 0; t < ts.size(); ++t) two_acting |= BeganWhileThePreviousActed(ts, t);
    std::printf("fault_campaign: self-test: %s: %s%s\n", h.what, two_acting ? "two acting leaders" : "one at a time",
                two_acting == h.two_acting ? "" : " (WRONG)");
    ok &= two_acting == h.two_acting;
  }
  std::printf("fault_campaign: self-test %s\n", ok ? "passed" : "FAILED");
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
  if (FLAGS_self_test) return SelfTest() ? 0 : 1;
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
