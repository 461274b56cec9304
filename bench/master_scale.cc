// master_scale: the master at the size of a production cluster, on this machine, in one command.
//
// It starts a real etcd (temporary directory, free loopback ports), seeds the cluster as an operator
// would (qz_seeder: slot count, slot servers, pools; tarn_sim seed: space 1 over the N slot servers),
// writes for R regions what CreateRegionBatch stores for them, in the order and the transactions it
// writes it (seeded_region.h: record, serial-number index entry and bound; entities of
// --entity_regions), then starts `tarn_sim run` (N slot servers, each on its own loopback address, two
// GC servers, index servers on the first two slot-server hosts, one file-system master) and three
// `tessaron` processes, and prints one table of these phases:
//   start     seconds from the masters' start to a leader that serves region calls (which it refuses
//             until every slot server has registered) with every slot READY
//   (--create_via_api: the R regions are instead made through the serving leader's CreateRegionBatch
//             here, C clients, one entity a call)
//   rest      etcd writes per second by key prefix (a watch on "/tarn/"), and per master the CPU % of
//             one core, RSS, threads, context switches per second and its threads' wake-ups (voluntary
//             switches from /proc) per second by thread name
//   regions   C clients calling RegionService (mix: 10% CreateRegionBatch of 4 regions on a new
//             entity, 45% GetRegion, 40% QueryRegionVersion, 5% UpdateEntityVersion of one seeded
//             entity's 4 regions): calls/s, p50, p99 per call; against it, with the same C, the
//             coordinator requests those calls make on the leader made straight through the project's
//             etcd client (RawCalls says which, and what it leaves out); a warm-up of each, then
//             --rounds rounds in which the two alternate which runs first
//   failover  kill -9 of the leader: seconds until a new leader answers, until it serves region calls
//             (every slot server registered to it), the durations its restore steps logged and where
//             its region records came from (the standby's read-ahead or a read of etcd); beside each
//             kill, the anchor: the region records read straight from etcd through the project's client
//             (8 key ranges at once, pages of 100000, answers dropped). --failovers rounds alternate
//             which of the two goes first; between rounds the killed master is started again and given
//             until its read-ahead follows the changes
//
//   master_scale [--quick] [--n=256] [--s=16384] [--r=1000000] [--clients=16] [--rest_secs=30]
//                [--regions_secs=20] [--rounds=3] [--entity_regions=65536] [--create_via_api]
//                [--create_clients=1] [--failovers=2] [--index_keepalive_ms=300] [--keep] [--tessaron=<path>]
//                [--master_env=K=V,...]
//   --quick is N = 8, S = 256, R = 10^4 with short phases and 2 rounds (the CI smoke form). Exit
//   status 0 when every phase completed, 1 otherwise (the reason on standard error).
//
// Everything it starts is stopped by pid, and its directory removed, on every way out: a normal end,
// a failure, SIGINT or SIGTERM (children also die with it through their parent-death signal).
// Loopback only: masters on 127.0.0.1, slot servers on 127.<net>.1.1 upwards, GC servers on
// 127.<net>.3.x, the file-system master on 127.<net>.4.1, index servers on the first two slot-server
// addresses (port 9070) (--net, 0 unless given: two runs at once need different ones, the peers'
// ports are fixed).
#include <dirent.h>
#include <fcntl.h>
#include <gflags/gflags.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.h"
#include "seeded_region.h"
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
#include "rpc/endpoint.h"
#include "slotmasterrpc.pb.h"
#include "tarn_log.h"

DEFINE_bool(quick, false, "N = 8, S = 256, R = 10^4, short phases: the smoke form");
DEFINE_int32(n, 256, "slot servers");
DEFINE_int32(s, 16384, "slots");
DEFINE_int64(r, 1000000, "region records seeded");
DEFINE_int32(clients, 16, "concurrent clients of the regions phase");
DEFINE_int32(rest_secs, 30, "length of the rest phase");
DEFINE_int32(regions_secs, 20, "length of the regions phase");
DEFINE_int32(start_limit_secs, 600, "the start phase fails after this long");
DEFINE_bool(keep, false, "keep the working directory (logs) after the run");
DEFINE_int32(settle_secs, 10, "pause between the start phase and the rest phase");
DEFINE_int32(net, 0, "second byte of the simulated peers' loopback addresses (127.<net>.x.y), 0-255");
DEFINE_string(tessaron, TESSARON_PATH, "the master binary to run (another build, to compare two in one sitting)");
DEFINE_int32(entity_regions, 65536,
             "regions per entity, one creation call each (at most 65536, CreateRegionBatch's limit, the default)");
DEFINE_bool(create_via_api, false,
            "create the R regions through CreateRegionBatch once the cluster serves (C clients, one entity a "
            "call) instead of seeding their records before the masters start");
// One: etcd's write rate is the bound, and every concurrent call of 65536 regions shares it within one
// task deadline of the master; 16 at once run out of it (each then fails, and is undone whole), and at
// the default size two at once do.
DEFINE_int32(create_clients, 1, "clients of --create_via_api, each calling for one entity at a time");
DEFINE_int32(rounds, 3, "alternated rounds of the regions phase (the master's calls, the raw etcd requests)");
DEFINE_int32(warmup_secs, 3, "untimed warm-up of each side of the regions phase before its rounds");
DEFINE_string(master_env, "", "environment settings for the masters, comma separated (K=V,...), for profiling");
DEFINE_int32(failovers, 2, "rounds of the failover phase, each beside a raw etcd read of the region records");
// The simulated index servers' heartbeat: the master answers each one with work (a queued slot report and
// a read of the slot's state record), so at 1 x 64 the leader's load at rest follows this period.
DEFINE_int32(index_keepalive_ms, 300,
             "pause between the simulated index servers' heartbeats; 0: a third of the TTL the leader answers, "
             "as the simulated slot servers pace theirs");
DEFINE_int32(hold_secs, 0, "after the rest phase, hold the cluster this long (pids printed) for strace or perf");

namespace {

namespace coord = quarn::tarn::common::coordinator;
namespace rpc = quarn::tarn::rpc;
namespace keys = quarn::tarn::kv::qz::keys;
namespace testutil = quarn::tarn::common::testutil;
using Clock = std::chrono::steady_clock;
using quarn::tarn::kv::qz::ToBytes;

constexpr int kMasters = 3;
constexpr char kSeedPrefix[] = "msb";  // entity ids of the seeded regions: msb<k>
// The raw etcd side of the regions phase writes its creations' keys under this root (the master's key
// after it), so that they never mix with what the masters restore; it is deleted after every raw run.
constexpr char kRawRoot[] = "/bench/raw";

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// ---- the processes it started, stopped on every way out ----

std::mutex g_children_mu;
std::vector<pid_t> g_children;  // running children (masters, tarn_sim); reaped ones leave
std::atomic<bool> g_stop{false};

void AddChild(pid_t pid) {
  std::lock_guard<std::mutex> lock(g_children_mu);
  g_children.push_back(pid);
}

// Reaps `pid` (at most `timeout`); true once it is gone.
bool Reap(pid_t pid, std::chrono::milliseconds timeout) {
  if (!testutil::WaitExit(pid, timeout).has_value()) return false;
  std::lock_guard<std::mutex> lock(g_children_mu);
  g_children.erase(std::remove(g_children.begin(), g_children.end(), pid), g_children.end());
  return true;
}

// SIGTERM to every child, SIGKILL to those still running after 5 s; each is reaped.
void StopChildren() {
  std::vector<pid_t> pids;
  {
    std::lock_guard<std::mutex> lock(g_children_mu);
    pids = g_children;
  }
  for (pid_t pid : pids) kill(pid, SIGTERM);
  for (pid_t pid : pids) {
    if (!Reap(pid, std::chrono::seconds(5))) {
      kill(pid, SIGKILL);
      Reap(pid, std::chrono::seconds(5));
    }
  }
}

// ---- small helpers ----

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

pid_t Start(const std::vector<std::string>& args, const std::vector<std::string>& env, const std::string& log) {
  const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return -1;
  const pid_t pid = testutil::Spawn(args, env, fd, fd, true);
  close(fd);
  if (pid > 0) AddChild(pid);
  return pid;
}

std::unique_ptr<rpc::Channel> ChannelTo(const std::string& address, int timeout_ms = 3000) {
  rpc::ChannelOptions options;
  options.timeout_ms = timeout_ms;
  options.max_retry = 0;
  auto channel = std::make_unique<rpc::Channel>();
  if (channel->Init(address, &options) != 0) return nullptr;
  return channel;
}

// The leader `address` names; "" when it does not answer.
std::string QueryLeader(const std::string& address) {
  std::unique_ptr<rpc::Channel> channel = ChannelTo(address, 1000);
  if (!channel) return "";
  slotmasterpb::QZClusterService_Stub stub(channel.get());
  rpc::Controller cntl;
  slotmasterpb::QueryLeaderRequest request;
  slotmasterpb::QueryLeaderResponse response;
  stub.QueryLeader(&cntl, &request, &response, nullptr);
  if (cntl.Failed() || response.header().err().code() != 0) return "";
  return quarn::tarn::kv::proto::HostToText(response.qz_leader());
}

// 127.<net>.<third>.<fourth>: the simulated peers' addresses.
std::string Peer(int third, int fourth) {
  return "127." + std::to_string(FLAGS_net) + "." + std::to_string(third) + "." + std::to_string(fourth);
}

// GetRegion of the first seeded region: the answer's code (negative: the call failed).
int GetRegionCode(rpc::Channel* channel, const quarn::tarn::bench::RegionSeed& seed) {
  slotmasterpb::RegionService_Stub stub(channel);
  rpc::Controller cntl;
  slotmasterpb::GetRegionRequest request;
  request.set_pool_id(1);
  request.set_region_id(quarn::tarn::bench::SeededRegionId(seed, 0, 0));
  slotmasterpb::GetRegionResponse response;
  stub.GetRegion(&cntl, &request, &response, nullptr);
  if (cntl.Failed()) return -1;
  return response.header().err().code();
}

// ---- /proc figures of one process ----

struct ProcSample {
  double cpu_secs = 0;  // user + system
  int64_t rss_kb = 0;
  int threads = 0;
  int64_t switches = 0;  // voluntary + involuntary, all threads
  // Voluntary switches (the thread's own waits ending: its wake-ups) by thread id, with its name.
  std::map<std::string, std::pair<std::string, int64_t>> thread_wakes;
};

int64_t StatusField(const std::string& status, const std::string& name) {
  const size_t at = status.find(name + ":");
  if (at == std::string::npos) return 0;
  return std::strtoll(status.c_str() + at + name.size() + 1, nullptr, 10);
}

std::optional<ProcSample> Sample(pid_t pid) {
  const std::string base = "/proc/" + std::to_string(pid);
  const std::string stat = ReadFile(base + "/stat");
  const size_t close_paren = stat.rfind(')');
  if (stat.empty() || close_paren == std::string::npos) return std::nullopt;
  std::istringstream fields(stat.substr(close_paren + 2));
  std::vector<std::string> f;
  for (std::string word; fields >> word;) f.push_back(word);
  if (f.size() < 13) return std::nullopt;
  ProcSample sample;
  const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
  sample.cpu_secs = (std::strtod(f[11].c_str(), nullptr) + std::strtod(f[12].c_str(), nullptr)) / tick;
  const std::string status = ReadFile(base + "/status");
  sample.rss_kb = StatusField(status, "VmRSS");
  sample.threads = static_cast<int>(StatusField(status, "Threads"));
  if (DIR* dir = opendir((base + "/task").c_str())) {
    while (dirent* entry = readdir(dir)) {
      if (entry->d_name[0] == '.') continue;
      const std::string task = ReadFile(base + "/task/" + entry->d_name + "/status");
      const int64_t voluntary = StatusField(task, "voluntary_ctxt_switches");
      sample.switches += voluntary + StatusField(task, "nonvoluntary_ctxt_switches");
      std::string name = ReadFile(base + "/task/" + entry->d_name + "/comm");
      while (!name.empty() && name.back() == '\n') name.pop_back();
      sample.thread_wakes[entry->d_name] = {name, voluntary};
    }
    closedir(dir);
  }
  return sample;
}

// ---- the cluster ----

struct Master {
  int port = 0;
  std::string conf;
  std::string log_dir;
  pid_t pid = -1;
  std::string address() const { return "127.0.0.1:" + std::to_string(port); }
};

struct Tally;

class Cluster {
 public:
  Cluster(int n, int s, int64_t r) : n_(n), s_(s), r_(r) {}

  ~Cluster() {
    StopChildren();
    client_.reset();
    etcd_.reset();
    if (!dir_.empty()) {
      if (FLAGS_keep) {
        std::fprintf(stderr, "master_scale: kept %s\n", dir_.c_str());
      } else {
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
      }
    }
  }

  bool Fail(const std::string& why) {
    std::fprintf(stderr, "master_scale: %s\n", why.c_str());
    return false;
  }

  bool Setup();
  void ShapeSeed();
  bool SeedRegions();
  bool CreateRegionsThroughApi();
  bool StartPeersAndMasters();
  bool PhaseStart();
  bool PhaseRest();
  bool PhaseRegions();
  void RunRegionCalls(bool raw, int secs, uint64_t salt, std::vector<Tally>* tallies);
  void SummarizeRegionCalls(const std::string& label, const std::vector<Tally>& tallies, double secs);
  bool PhaseFailover();
  void PrintTable() const;

 private:
  // Index servers on the first two slot-server hosts: a new cluster's index-server view names the
  // initial slot servers' hosts (port 9070), and one that never answers is handled as failed every
  // second, which is not a cluster at rest.
  std::string IndexServers() const {
    std::string list = SlotServer(0);
    if (n_ > 1) list += "," + SlotServer(1);
    return list;
  }
  std::string SlotServer(int i) const {
    // 127.<net>.1.1 upwards, 250 a block: no .0 and no .255.
    return Peer(1 + i / 250, 1 + i % 250);
  }
  int CountReadySlots();
  std::string FindLeader(const std::vector<int>& among);
  bool StartMaster(Master* m);
  double RawRegionRead(int64_t* keys_read);
  bool FailoverOnce(int round, double* serves_after, int* killed_index);

  const int n_;
  const int s_;
  const int64_t r_;
  std::string dir_;
  std::unique_ptr<coord::etcd::testing::EtcdServer> etcd_;
  std::shared_ptr<coord::Client> client_;
  std::vector<Master> masters_;
  int first_slot_ = 0;
  quarn::tarn::bench::RegionSeed seed_;
  int64_t entities_ = 0;
  std::string leader_;  // address
  Clock::time_point masters_started_;

  // Results, printed by PrintTable.
  std::vector<std::pair<std::string, std::string>> rows_;
  void Row(const std::string& what, const std::string& value) { rows_.emplace_back(what, value); }
};

bool Cluster::Setup() {
  char templ[] = "/tmp/master-scale.XXXXXX";
  if (mkdtemp(templ) == nullptr) return Fail("mkdtemp failed");
  dir_ = templ;
  etcd_ = std::make_unique<coord::etcd::testing::EtcdServer>(
      std::vector<std::string>{"--quota-backend-bytes=8589934592", "--max-txn-ops=128"});
  if (!etcd_->Start()) return Fail("etcd: " + etcd_->last_error() + " (log " + etcd_->log_path() + ")");
  client_ = coord::Builder("etcd", etcd_->endpoint()).NewClient();
  if (!client_) return Fail("no etcd client");

  std::vector<int> ports;
  for (int i = 0; i < kMasters; ++i) ports.push_back(quarn::tarn::bench::FreeLoopbackPort());
  std::string list;
  for (int port : ports) list += (list.empty() ? "" : ",") + std::string("127.0.0.1:") + std::to_string(port);
  for (int port : ports) {
    Master m;
    m.port = port;
    m.log_dir = dir_ + "/logs-" + std::to_string(port);
    mkdir(m.log_dir.c_str(), 0755);
    const std::string log_conf = dir_ + "/log-" + std::to_string(port) + ".conf";
    WriteFile(log_conf, "[Core]\nFilter=\"%Severity% >= info\"\nFileDir=\"" + m.log_dir +
                            "\"\nAutoFlush=true\nFormat=\"%TimeStamp% %Severity% <%Channel%> %Message%\"\n");
    m.conf = dir_ + "/master-" + std::to_string(port) + ".conf";
    WriteFile(m.conf, "[global]\nlog_config_file = \"" + log_conf + "\"\nfm_addr_list = \"" + Peer(4, 1) + ":9399\"\n" +
                          "[tessaron]\nqz_db_addr_list = \"" + etcd_->endpoint() + "\"\nqz_addr_list = \"" + list +
                          "\"\nqz_local_ip = \"127.0.0.1\"\nqz_port = " + std::to_string(port) + "\n" +
                          // Every client of the bench shares one address, whose write budget would refuse
                          // the calls past its rate; the bench measures the region paths, not the budget.
                          "qz_client_write_bytes_per_sec = 1099511627776\n"
                          "qz_client_total_write_bytes_per_sec = 1099511627776\n");
    masters_.push_back(m);
  }

  const std::vector<std::string> env = {"TARN_CONF=" + masters_[0].conf};
  std::string ips;
  std::string servers;
  for (int i = 0; i < n_; ++i) {
    ips += (i ? "," : "") + SlotServer(i);
    servers += (i ? "," : "") + SlotServer(i) + ":9050";
  }
  struct Step {
    std::string path;
    std::vector<std::string> args;
  };
  const std::vector<Step> steps = {
      {QZ_SEEDER_PATH, {"slot_num", "--slot_num=" + std::to_string(s_)}},
      {QZ_SEEDER_PATH, {"slotserver", "--slotservers=" + ips}},
      {QZ_SEEDER_PATH, {"pool", "--pool=1 2"}},
      {TARN_SIM_PATH, {"seed", "--slotservers=" + servers, "--etcd=" + etcd_->endpoint()}},
  };
  std::string seed_report;
  for (const Step& step : steps) {
    const testutil::ToolRun run = testutil::RunTool(step.path, step.args, env, std::chrono::seconds(120));
    if (run.status != 0) return Fail(step.path + " " + step.args[0] + " failed: " + run.err + run.out);
    seed_report = run.out;
  }
  // The two GC servers in space 1, as the space model stores a space's GC servers.
  for (const std::string& gc : {Peer(3, 1) + ":9060", Peer(3, 2) + ":9060"}) {
    const coord::PutResult put =
        client_->kv()->Put(ToBytes(std::string(keys::kSpaceGcServers) + "1/" + gc), ToBytes("normal"), {}).Get();
    if (!put.error.Ok()) return Fail("seeding GC server " + std::string(gc) + ": " + put.error.Message());
  }
  // "<server>: <k> slots from <first>" per server: the space's slots are [lowest first, + S).
  const std::regex from(R"(slots from (\d+))");
  first_slot_ = 0;
  for (std::sregex_iterator it(seed_report.begin(), seed_report.end(), from), end; it != end; ++it) {
    const int first = std::stoi((*it)[1]);
    if (first_slot_ == 0 || first < first_slot_) first_slot_ = first;
  }
  if (first_slot_ == 0) return Fail("tarn_sim seed printed no slots: " + seed_report);
  return true;
}

// The seed's shape: entities "msb<k>" of --entity_regions regions, serial numbers 1..R, region k on
// slot first + k mod S of space 1.
void Cluster::ShapeSeed() {
  seed_.entity_name = kSeedPrefix;
  seed_.regions = r_;
  seed_.entity_regions = std::clamp(FLAGS_entity_regions, 1, quarn::tarn::kv::qz::RegionServiceImpl::kMaxBatchRegions);
  seed_.region_size = 1LL << 30;
  seed_.writers = 8;
  const int first = first_slot_;
  const int slots = s_;
  seed_.slot_of = [first, slots](int64_t sn) { return first + static_cast<int32_t>(sn % slots); };
  seed_.stop = &g_stop;
  entities_ = quarn::tarn::bench::SeededEntities(seed_);
}

// What CreateRegionBatch stores for each of the R regions, written as it writes it (seeded_region.h),
// before the masters start.
bool Cluster::SeedRegions() {
  ShapeSeed();
  if (FLAGS_create_via_api) return true;
  const Clock::time_point start = Clock::now();
  std::string failure;
  if (!quarn::tarn::bench::WriteRegionSeed(client_.get(), seed_, &failure)) return Fail("seeding regions: " + failure);
  const double secs = Seconds(Clock::now() - start);
  char text[300];
  std::snprintf(text, sizeof(text),
                "%lld regions seeded as CreateRegionBatch stores them (record, sn index, sn bound; entities of %d, "
                "8 writers, slot = sn mod S) in %.1f s (%.0f/s)",
                static_cast<long long>(r_), seed_.entity_regions, secs, secs > 0 ? static_cast<double>(r_) / secs : 0.0);
  Row("seed regions", text);
  return true;
}

// The R regions made through the serving leader: C clients, each calling CreateRegionBatch for the next
// entity with all its indexes, until every entity is made.
bool Cluster::CreateRegionsThroughApi() {
  if (!FLAGS_create_via_api) return true;
  const int clients = std::max(1, FLAGS_create_clients);
  std::atomic<int64_t> next{0};
  std::atomic<int64_t> made{0};
  std::mutex mu;
  std::string failure;
  const Clock::time_point start = Clock::now();
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&] {
      // A call of 65536 regions takes seconds: its answer may be long in coming.
      std::unique_ptr<rpc::Channel> channel = ChannelTo(leader_, 600000);
      if (!channel) return;
      slotmasterpb::RegionService_Stub stub(channel.get());
      for (int64_t entity = next.fetch_add(1); entity < entities_ && !g_stop.load(); entity = next.fetch_add(1)) {
        const int64_t first_sn = entity * seed_.entity_regions + 1;
        const int count = static_cast<int>(std::min<int64_t>(seed_.entity_regions, r_ - first_sn + 1));
        slotmasterpb::CreateRegionBatchRequest request;
        request.set_pool_id(1);
        request.set_entity_id(quarn::tarn::bench::SeededEntityId(seed_, entity));
        request.set_region_size(seed_.region_size);
        for (int i = 0; i < count; ++i) request.add_region_index(i);
        slotmasterpb::CreateRegionBatchResponse response;
        rpc::Controller cntl;
        stub.CreateRegionBatch(&cntl, &request, &response, nullptr);
        const int code = cntl.Failed() ? -1 : response.header().err().code();
        if (code != 0) {
          std::lock_guard<std::mutex> lock(mu);
          if (failure.empty()) {
            failure = "entity " + request.entity_id() + ": " +
                      (cntl.Failed() ? cntl.ErrorText()
                                     : std::to_string(code) + " \"" + response.header().err().msg() + "\"");
          }
          g_stop.store(true);
          return;
        }
        made += count;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  if (!failure.empty()) return Fail("creating regions: " + failure);
  if (made.load() != r_) return Fail("creating regions: " + std::to_string(made.load()) + " made");
  const double secs = Seconds(Clock::now() - start);
  char text[300];
  std::snprintf(text, sizeof(text),
                "%lld regions made through CreateRegionBatch once the cluster served (%d clients, entities of %d a "
                "call) in %.1f s (%.0f/s)",
                static_cast<long long>(r_), clients, seed_.entity_regions, secs, static_cast<double>(r_) / secs);
  Row("seed regions", text);
  return true;
}

bool Cluster::StartPeersAndMasters() {
  std::string slot_servers;
  for (int i = 0; i < n_; ++i) slot_servers += (i ? "," : "") + SlotServer(i);
  std::string masters;
  for (const Master& m : masters_) masters += (masters.empty() ? "" : ",") + m.address();
  const pid_t sim = Start({TARN_SIM_PATH, "run", "--masters=" + masters, "--slotservers=" + slot_servers,
                           "--indexservers=" + IndexServers(), "--gcservers=" + Peer(3, 1) + "," + Peer(3, 2),
                           "--fsmasters=" + Peer(4, 1) + ":9399",
                           "--index_keepalive_ms=" + std::to_string(FLAGS_index_keepalive_ms),
                           "--cli_name=tarn_sim_bench_" + std::to_string(getpid())},
                          {"TARN_CONF=" + masters_[0].conf}, dir_ + "/tarn_sim.log");
  if (sim <= 0) return Fail("tarn_sim did not start");
  masters_started_ = Clock::now();
  for (Master& m : masters_) {
    if (!StartMaster(&m)) return false;
  }
  return true;
}

bool Cluster::StartMaster(Master* m) {
  std::vector<std::string> env;
  std::stringstream list(FLAGS_master_env);
  for (std::string item; std::getline(list, item, ',');) {
    if (!item.empty()) env.push_back(item);
  }
  m->pid = Start({FLAGS_tessaron, "--conf=" + m->conf}, env, m->log_dir + "/out.log");
  return m->pid > 0 || Fail("tessaron did not start");
}

int Cluster::CountReadySlots() {
  try {
    const coord::RangeResult states =
        client_->kv()->Get(ToBytes(keys::kSlotStates), {coord::OpOption::WithPrefix()}).Get();
    if (!states.error.Ok()) return -1;
    int ready = 0;
    for (const coord::KeyValue& kv : states.kvs) ready += kv.value.string() == "ready" ? 1 : 0;
    return ready;
  } catch (const std::exception&) {
    return -1;
  }
}

std::string Cluster::FindLeader(const std::vector<int>& among) {
  for (int i : among) {
    const std::string named = QueryLeader(masters_[i].address());
    if (!named.empty()) return named;
  }
  return "";
}

bool Cluster::PhaseStart() {
  const Clock::time_point limit = masters_started_ + std::chrono::seconds(FLAGS_start_limit_secs);
  std::optional<double> leader_at;
  std::optional<double> serving_at;
  std::optional<double> ready_at;
  std::unique_ptr<rpc::Channel> channel;
  while (Clock::now() < limit && !g_stop.load()) {
    const double now = Seconds(Clock::now() - masters_started_);
    if (leader_.empty()) {
      leader_ = FindLeader({0, 1, 2});
      if (!leader_.empty()) {
        leader_at = now;
        channel = ChannelTo(leader_);
      }
    }
    if (channel && !serving_at) {
      // Before regions are made through it, a serving leader answers the seeded region's read with
      // "region not exists".
      const int code = GetRegionCode(channel.get(), seed_);
      if (code == 0 || (FLAGS_create_via_api && code == quarn::tarn::error::kQzRegionNotExists)) serving_at = now;
    }
    if (serving_at && !ready_at && CountReadySlots() >= s_) ready_at = now;
    if (ready_at) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  for (const Master& m : masters_) {
    if (testutil::WaitExit(m.pid, std::chrono::milliseconds(0)).has_value()) {
      return Fail("tessaron " + m.address() + " exited; see " + m.log_dir);
    }
  }
  if (!ready_at) {
    return Fail("start: no serving leader with every slot READY within " + std::to_string(FLAGS_start_limit_secs) +
                " s (leader " + (leader_at ? "found" : "not found") + ", serving " + (serving_at ? "yes" : "no") +
                ", ready slots " + std::to_string(CountReadySlots()) + " of " + std::to_string(s_) + ")");
  }
  char text[160];
  std::snprintf(text, sizeof(text), "leader %.1f s, serving (all %d registered) %.1f s, all %d slots READY %.1f s",
                *leader_at, n_, *serving_at, s_, *ready_at);
  Row("start", text);
  return true;
}

// Wake-ups per second between two samples, summed over the threads of one name (threads that were in
// both), the most first: "name (threads) n/s, ...", those under 0.1/s left out.
std::string WakesByName(const ProcSample& before, const ProcSample& after, double secs) {
  std::map<std::string, std::pair<int, int64_t>> by_name;  // name -> threads, wake-ups
  for (const auto& [tid, entry] : after.thread_wakes) {
    const auto was = before.thread_wakes.find(tid);
    if (was == before.thread_wakes.end()) continue;
    auto& [threads, wakes] = by_name[entry.first.empty() ? "?" : entry.first];
    ++threads;
    wakes += entry.second - was->second.second;
  }
  std::vector<std::pair<int64_t, std::string>> order;
  for (const auto& [name, counts] : by_name) order.emplace_back(counts.second, name);
  std::sort(order.rbegin(), order.rend());
  std::string text;
  for (const auto& [wakes, name] : order) {
    const double rate = static_cast<double>(wakes) / secs;
    if (rate < 0.1) continue;
    char item[120];
    std::snprintf(item, sizeof(item), "%s%s (%d) %.1f/s", text.empty() ? "" : ", ", name.c_str(),
                  by_name[name].first, rate);
    text += item;
  }
  return text.empty() ? "none" : text;
}

bool Cluster::PhaseRest() {
  // Settle: the last servers' slots pass through the repair worker's query and load after the first
  // READY of every slot, and their reports are written in the background.
  std::this_thread::sleep_for(std::chrono::seconds(FLAGS_settle_secs));
  std::mutex mu;
  std::map<std::string, int64_t> writes;  // key prefix -> events
  const int64_t watch = client_->watcher()->Watch(
      ToBytes("/tarn/"),
      [&](coord::WatchResult result) {
        std::lock_guard<std::mutex> lock(mu);
        for (const coord::WatchEvent& event : result.events) {
          std::string key = event.kv.key.string();
          // The prefix: up to the last '/', with a trailing number, id or address dropped.
          const size_t slash = key.rfind('/');
          if (slash != std::string::npos && slash + 1 < key.size()) key = key.substr(0, slash + 1);
          ++writes[key];
        }
      },
      {coord::OpOption::WithPrefix()});
  std::map<int, ProcSample> before;
  for (int i = 0; i < kMasters; ++i) {
    if (auto s = Sample(masters_[i].pid)) before[i] = *s;
  }
  const Clock::time_point start = Clock::now();
  for (int t = 0; t < FLAGS_rest_secs && !g_stop.load(); ++t) std::this_thread::sleep_for(std::chrono::seconds(1));
  const double secs = Seconds(Clock::now() - start);
  std::map<int, ProcSample> after;
  for (int i = 0; i < kMasters; ++i) {
    if (auto s = Sample(masters_[i].pid)) after[i] = *s;
  }
  client_->watcher()->Close(watch);
  if (g_stop.load()) return Fail("stopped");
  if (before.size() != kMasters || after.size() != kMasters) return Fail("rest: a master is gone");
  int64_t total = 0;
  std::string by_prefix;
  {
    std::lock_guard<std::mutex> lock(mu);
    for (const auto& [prefix, count] : writes) {
      total += count;
      char item[200];
      std::snprintf(item, sizeof(item), "%s%s %.2f/s", by_prefix.empty() ? "" : ", ", prefix.c_str(),
                    static_cast<double>(count) / secs);
      by_prefix += item;
    }
  }
  char text[200];
  std::snprintf(text, sizeof(text), "%.2f/s over %.0f s", static_cast<double>(total) / secs, secs);
  Row("rest: etcd writes", text);
  Row("rest: etcd writes by prefix", by_prefix.empty() ? "none" : by_prefix);
  for (int i = 0; i < kMasters; ++i) {
    const bool leads = masters_[i].address() == leader_;
    char line[200];
    std::snprintf(line, sizeof(line), "CPU %.2f%% of a core, RSS %.0f MB, %d threads, %.0f context switches/s",
                  100.0 * (after[i].cpu_secs - before[i].cpu_secs) / secs,
                  static_cast<double>(after[i].rss_kb) / 1024.0, after[i].threads,
                  static_cast<double>(after[i].switches - before[i].switches) / secs);
    Row(std::string("rest: ") + (leads ? "leader " : "standby ") + masters_[i].address(), line);
    Row(std::string("rest: wake-ups by thread name, ") + (leads ? "leader " : "standby ") + masters_[i].address(),
        WakesByName(before[i], after[i], secs));
  }
  if (FLAGS_hold_secs > 0) {
    for (const Master& m : masters_) {
      std::fprintf(stderr, "master_scale: holding; %s %s pid %d\n", m.address() == leader_ ? "leader" : "standby",
                   m.address().c_str(), static_cast<int>(m.pid));
    }
    for (int t = 0; t < FLAGS_hold_secs && !g_stop.load(); ++t) std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  return true;
}

// One call kind of the regions phase.
struct Kind {
  const char* name;
  int weight;  // of 100
};
constexpr Kind kKinds[] = {{"CreateRegionBatch", 10}, {"GetRegion", 45}, {"QueryRegionVersion", 40},
                           {"UpdateEntityVersion", 5}};
constexpr int kKindCount = 4;
constexpr int kCreate = 0;
constexpr int kUpdate = 3;
constexpr int kCallRegions = 4;  // regions of a creation and of a version update

struct Tally {
  std::vector<double> latencies_us[kKindCount];
  int64_t ok[kKindCount] = {};
  int64_t failed[kKindCount] = {};
  std::map<int, int64_t> codes;  // refusal codes seen
};

// One call: its kind and the seeded region it names (a version update: the entity's first regions).
struct Pick {
  int kind = 0;
  int64_t entity = 0;
  int index = 0;
};

Pick PickCall(std::mt19937_64& rng, const quarn::tarn::bench::RegionSeed& seed) {
  Pick pick;
  int roll = static_cast<int>(rng() % 100);
  pick.kind = kKindCount - 1;
  for (int k = 0; k < kKindCount; ++k) {
    if (roll < kKinds[k].weight) {
      pick.kind = k;
      break;
    }
    roll -= kKinds[k].weight;
  }
  if (pick.kind == kUpdate) {
    // An entity that holds all the regions the update names (the last one may hold fewer).
    const int64_t whole = seed.entity_regions >= kCallRegions ? std::max<int64_t>(1, seed.regions / seed.entity_regions) : 1;
    pick.entity = static_cast<int64_t>(rng() % static_cast<uint64_t>(whole));
  } else {
    const int64_t sn = static_cast<int64_t>(rng() % static_cast<uint64_t>(seed.regions));
    pick.entity = sn / seed.entity_regions;
    pick.index = static_cast<int>(sn % seed.entity_regions);
  }
  return pick;
}

double LoadAverage() {
  double load = 0;
  if (std::FILE* file = std::fopen("/proc/loadavg", "r")) {
    if (std::fscanf(file, "%lf", &load) != 1) load = 0;
    std::fclose(file);
  }
  return load;
}

// The coordinator requests each call of the mix makes on the leader, made straight through the
// project's etcd client with the same keys and values:
//   CreateRegionBatch    the read of the new entity's records (a prefix read), the serial-number bound
//                        written whenever a number reaches it, the 4 records in one transaction, the 4
//                        index entries in another (its keys under kRawRoot, the master's key after it)
//   GetRegion, QueryRegionVersion   one read of the record
//   UpdateEntityVersion  the 4 records read one after another, then one transaction of 4 puts of them
//                        at the raised version, each compared with the revision it was read at; one at
//                        a time, a second one refused with the master's code (13228) as the master does
// What it leaves out: the RPC to the master and back, the placement, the creation's calls to the slot
// servers that hold the new regions (in the master's call, not in this one).
class RawCalls {
 public:
  RawCalls(coord::Client* client, const quarn::tarn::bench::RegionSeed& seed) : client_(client), seed_(seed) {}

  int Call(const Pick& pick) {
    try {
      switch (pick.kind) {
        case kCreate:
          return Create();
        case kUpdate:
          return Update(pick.entity);
        default:
          return Read(pick.entity, pick.index);
      }
    } catch (const std::exception&) {
      return -1;
    }
  }

 private:
  static std::string RecordKey(const std::string& region_id) {
    return std::string(keys::kRegions) + "1_" + region_id;
  }

  bool Commit(const std::vector<coord::Cmp>& cmps, const std::vector<quarn::tarn::kv::qz::KeyValue>& kvs,
              bool* succeeded) {
    std::vector<coord::Op> ops;
    for (const auto& kv : kvs) ops.push_back(coord::Op::OpPut(ToBytes(kv.key), ToBytes(kv.value)));
    const coord::OpResult result = client_->Do(coord::Op::OpTxn(cmps, ops, {})).Get();
    if (!result.HasTxnResult() || !result.GetTxnResult().error.Ok()) return false;
    *succeeded = result.GetTxnResult().succeeded;
    return true;
  }

  int Create() {
    const std::string entity = std::string(kSeedPrefix) + "raw" + std::to_string(getpid()) + "x" +
                               std::to_string(next_entity_.fetch_add(1));
    const std::string prefix = kRawRoot + quarn::tarn::kv::qz::EntityKeyPrefix(1, entity);
    if (!client_->kv()->Get(ToBytes(prefix), {coord::OpOption::WithPrefix()}).Get().error.Ok()) return -1;
    std::vector<quarn::tarn::kv::qz::RegionInfo> infos(kCallRegions);
    for (int i = 0; i < kCallRegions; ++i) {
      infos[i].region_id = quarn::tarn::kv::qz::RegionIdOf(entity, i);
      infos[i].region_size = seed_.region_size;
      std::lock_guard<std::mutex> lock(sn_mu_);
      infos[i].region_sn = ++sn_;
      if (infos[i].region_sn >= bound_) {
        bound_ += quarn::tarn::kv::qz::RegionServiceImpl::kRegionSnStep;
        const std::string key = std::string(kRawRoot) + keys::kCurrentMaxRegionSn;
        if (!client_->kv()->Put(ToBytes(key), ToBytes(std::to_string(bound_)), {}).Get().error.Ok()) return -1;
      }
      infos[i].slot_sn = seed_.slot_of(infos[i].region_sn);
    }
    std::vector<quarn::tarn::kv::qz::KeyValue> records;
    std::vector<quarn::tarn::kv::qz::KeyValue> index;
    quarn::tarn::kv::qz::RegionServiceImpl::CreationRecords(infos, 0, &records, &index);
    for (auto* kvs : {&records, &index}) {
      for (auto& kv : *kvs) kv.key = kRawRoot + kv.key;
    }
    bool succeeded = false;
    return Commit({}, records, &succeeded) && Commit({}, index, &succeeded) ? 0 : -1;
  }

  int Read(int64_t entity, int index) {
    const std::string key = RecordKey(quarn::tarn::bench::SeededRegionId(seed_, entity, index));
    const coord::RangeResult result = client_->kv()->Get(ToBytes(key), {}).Get();
    if (!result.error.Ok()) return -1;
    if (result.kvs.empty()) return quarn::tarn::error::kQzRegionNotExists;
    slotmasterpb::RegionStatus status;
    return status.ParseFromString(result.kvs.front().value.string()) ? 0 : quarn::tarn::error::kQzInvalidParameters;
  }

  int Update(int64_t entity) {
    std::unique_lock<std::mutex> one(update_mu_, std::try_to_lock);
    if (!one.owns_lock()) return quarn::tarn::error::kQzTessaronIsDoingUpdateRegionsVersion;
    std::vector<coord::Cmp> cmps;
    std::vector<slotmasterpb::RegionStatus> read(kCallRegions);
    std::vector<std::string> region_keys;
    int64_t max = 0;
    for (int i = 0; i < kCallRegions; ++i) {
      region_keys.push_back(RecordKey(quarn::tarn::bench::SeededRegionId(seed_, entity, i)));
      const coord::RangeResult result = client_->kv()->Get(ToBytes(region_keys.back()), {}).Get();
      if (!result.error.Ok()) return -1;
      if (result.kvs.empty()) return quarn::tarn::error::kQzRegionNotExists;
      if (!read[i].ParseFromString(result.kvs.front().value.string())) return quarn::tarn::error::kQzInvalidParameters;
      max = std::max(max, read[i].region_version());
      cmps.push_back(coord::Compare(coord::Cmp::ModRevision(ToBytes(region_keys.back())), "=",
                                    result.kvs.front().mod_revision));
    }
    std::vector<quarn::tarn::kv::qz::KeyValue> puts;
    for (int i = 0; i < kCallRegions; ++i) {
      slotmasterpb::RegionStatus status;
      quarn::tarn::kv::qz::RegionServiceImpl::ToRegionStatus(
          read[i].region_id(), read[i].region_sn(), read[i].region_size(), read[i].object_size(),
          slotmasterpb::RegionStatus::READY, &status, read[i].slot_sn(), max + 1);
      puts.push_back({region_keys[i], status.SerializeAsString()});
    }
    bool succeeded = false;
    if (!Commit(cmps, puts, &succeeded)) return -1;
    return succeeded ? 0 : quarn::tarn::error::kQzTessaronIsDoingUpdateRegionsVersion;
  }

  coord::Client* const client_;
  const quarn::tarn::bench::RegionSeed& seed_;
  std::atomic<int64_t> next_entity_{0};
  std::mutex update_mu_;  // one version update at a time
  std::mutex sn_mu_;
  // Protected by sn_mu_: the raw side's own serial numbers, apart from the master's, and their bound
  // (the first number reaches it, as the first creation of a new leader writes its bound).
  int64_t sn_ = int64_t{1} << 40;
  int64_t bound_ = sn_;
};

// One run of C clients for `secs` seconds against the leader (raw false) or straight against etcd.
void Cluster::RunRegionCalls(bool raw, int secs, uint64_t salt, std::vector<Tally>* tallies) {
  const int clients = static_cast<int>(tallies->size());
  std::atomic<bool> done{false};
  std::atomic<int64_t> created{0};
  RawCalls raw_calls(client_.get(), seed_);
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      Tally& tally = (*tallies)[c];
      std::mt19937_64 rng(static_cast<uint64_t>(c) * 7919 + salt);
      std::unique_ptr<rpc::Channel> channel = raw ? nullptr : ChannelTo(leader_, 10000);
      std::unique_ptr<slotmasterpb::RegionService_Stub> stub;
      if (channel) stub = std::make_unique<slotmasterpb::RegionService_Stub>(channel.get());
      while (!done.load()) {
        const Pick pick = PickCall(rng, seed_);
        const Clock::time_point t0 = Clock::now();
        int code = 0;
        if (raw) {
          code = raw_calls.Call(pick);
        } else if (!stub) {
          code = -1;
        } else {
          rpc::Controller cntl;
          const std::string entity = quarn::tarn::bench::SeededEntityId(seed_, pick.entity);
          if (pick.kind == kCreate) {
            slotmasterpb::CreateRegionBatchRequest request;
            request.set_pool_id(1);
            request.set_entity_id(std::string(kSeedPrefix) + "new" + std::to_string(getpid()) + "x" +
                                  std::to_string(salt) + "x" + std::to_string(created.fetch_add(1)));
            request.set_region_size(seed_.region_size);
            for (int i = 0; i < kCallRegions; ++i) request.add_region_index(i);
            slotmasterpb::CreateRegionBatchResponse response;
            stub->CreateRegionBatch(&cntl, &request, &response, nullptr);
            code = cntl.Failed() ? -1 : response.header().err().code();
          } else if (pick.kind == kUpdate) {
            slotmasterpb::UpdateEntityVersionRequest request;
            request.set_pool_id(1);
            request.set_entity_id(entity);
            for (int i = 0; i < kCallRegions; ++i) request.add_region_indexs(i);
            slotmasterpb::UpdateEntityVersionResponse response;
            stub->UpdateEntityVersion(&cntl, &request, &response, nullptr);
            code = cntl.Failed() ? -1 : response.header().err().code();
          } else {
            const std::string region_id = quarn::tarn::kv::qz::RegionIdOf(entity, pick.index);
            if (pick.kind == 1) {
              slotmasterpb::GetRegionRequest request;
              request.set_pool_id(1);
              request.set_region_id(region_id);
              slotmasterpb::GetRegionResponse response;
              stub->GetRegion(&cntl, &request, &response, nullptr);
              code = cntl.Failed() ? -1 : response.header().err().code();
            } else {
              slotmasterpb::QueryRegionVersionRequest request;
              request.set_pool_id(1);
              request.set_region_id(region_id);
              slotmasterpb::QueryRegionVersionResponse response;
              stub->QueryRegionVersion(&cntl, &request, &response, nullptr);
              code = cntl.Failed() ? -1 : response.header().err().code();
            }
          }
        }
        const double us = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
        if (code == 0) {
          ++tally.ok[pick.kind];
          tally.latencies_us[pick.kind].push_back(us);
        } else {
          ++tally.failed[pick.kind];
          ++tally.codes[code];
        }
      }
    });
  }
  for (int t = 0; t < secs && !g_stop.load(); ++t) std::this_thread::sleep_for(std::chrono::seconds(1));
  done.store(true);
  for (std::thread& t : threads) t.join();
  if (raw) {
    try {
      client_->kv()->Delete(ToBytes("/bench/"), {coord::OpOption::WithPrefix()}).Get();
    } catch (const std::exception&) {
    }
  }
}

int64_t AllOk(const std::vector<Tally>& tallies) {
  int64_t ok = 0;
  for (const Tally& t : tallies) {
    for (int k = 0; k < kKindCount; ++k) ok += t.ok[k];
  }
  return ok;
}

// Rows of one side over all its rounds: per kind and overall, calls/s, p50, p99, refusals.
void Cluster::SummarizeRegionCalls(const std::string& label, const std::vector<Tally>& tallies, double secs) {
  std::vector<double> all;
  int64_t all_ok = 0;
  for (int k = 0; k < kKindCount; ++k) {
    std::vector<double> lat;
    int64_t ok = 0, failed = 0;
    for (const Tally& t : tallies) {
      ok += t.ok[k];
      failed += t.failed[k];
      lat.insert(lat.end(), t.latencies_us[k].begin(), t.latencies_us[k].end());
    }
    std::sort(lat.begin(), lat.end());
    all.insert(all.end(), lat.begin(), lat.end());
    all_ok += ok;
    char line[200];
    std::snprintf(line, sizeof(line), "%.0f ok/s, %lld refused or failed, p50 %.0f us, p99 %.0f us",
                  static_cast<double>(ok) / secs, static_cast<long long>(failed),
                  quarn::tarn::bench::Percentile(lat, 500), quarn::tarn::bench::Percentile(lat, 990));
    Row(label + " " + kKinds[k].name, line);
  }
  std::sort(all.begin(), all.end());
  std::map<int, int64_t> codes;
  for (const Tally& t : tallies) {
    for (const auto& [code, count] : t.codes) codes[code] += count;
  }
  std::string code_text;
  for (const auto& [code, count] : codes) {
    code_text += (code_text.empty() ? "" : ", ") + std::to_string(code) + " x" + std::to_string(count);
  }
  char line[300];
  std::snprintf(line, sizeof(line), "%.0f calls/s ok, p50 %.0f us, p99 %.0f us%s%s", static_cast<double>(all_ok) / secs,
                quarn::tarn::bench::Percentile(all, 500), quarn::tarn::bench::Percentile(all, 990),
                code_text.empty() ? "" : "; refusals: ", code_text.c_str());
  Row(label + " all", line);
}

bool Cluster::PhaseRegions() {
  const int clients = std::max(1, FLAGS_clients);
  const int rounds = std::max(1, FLAGS_rounds);
  // Warm-up of both sides (connections, caches, etcd's pages), not counted.
  {
    std::vector<Tally> ignored(clients);
    RunRegionCalls(false, FLAGS_warmup_secs, 1000, &ignored);
    std::vector<Tally> ignored_raw(clients);
    RunRegionCalls(true, FLAGS_warmup_secs, 1001, &ignored_raw);
  }
  std::vector<Tally> master_all(clients);
  std::vector<Tally> raw_all(clients);
  double master_secs = 0;
  double raw_secs = 0;
  std::vector<double> ratios;
  std::string per_round;
  for (int round = 0; round < rounds && !g_stop.load(); ++round) {
    // The side that runs first changes every round, so a load swing favours neither.
    const bool raw_first = round % 2 == 1;
    double rate[2] = {0, 0};  // master, raw
    const double load = LoadAverage();
    for (const bool raw : {raw_first, !raw_first}) {
      std::vector<Tally> tallies(clients);
      const Clock::time_point t0 = Clock::now();
      RunRegionCalls(raw, FLAGS_regions_secs, static_cast<uint64_t>(round) * 2 + (raw ? 1 : 0), &tallies);
      const double secs = Seconds(Clock::now() - t0);
      rate[raw ? 1 : 0] = static_cast<double>(AllOk(tallies)) / secs;
      std::vector<Tally>& into = raw ? raw_all : master_all;
      (raw ? raw_secs : master_secs) += secs;
      for (int c = 0; c < clients; ++c) {
        for (int k = 0; k < kKindCount; ++k) {
          into[c].ok[k] += tallies[c].ok[k];
          into[c].failed[k] += tallies[c].failed[k];
          into[c].latencies_us[k].insert(into[c].latencies_us[k].end(), tallies[c].latencies_us[k].begin(),
                                         tallies[c].latencies_us[k].end());
        }
        for (const auto& [code, count] : tallies[c].codes) into[c].codes[code] += count;
      }
    }
    const double ratio = rate[1] > 0 ? rate[0] / rate[1] : 0.0;
    ratios.push_back(ratio);
    char text[200];
    std::snprintf(text, sizeof(text), "%s first: master %.0f calls/s, raw %.0f calls/s, %.2f (load %.1f -> %.1f)",
                  raw_first ? "raw" : "master", rate[0], rate[1], ratio, load, LoadAverage());
    Row("regions round " + std::to_string(round + 1), text);
  }
  if (g_stop.load()) return Fail("stopped");
  const std::string c_text = "(C=" + std::to_string(clients) + ")";
  SummarizeRegionCalls("regions " + c_text, master_all, master_secs);
  SummarizeRegionCalls("raw etcd " + c_text, raw_all, raw_secs);
  std::vector<double> sorted = ratios;
  std::sort(sorted.begin(), sorted.end());
  std::string list;
  for (double r : ratios) {
    char item[32];
    std::snprintf(item, sizeof(item), "%s%.2f", list.empty() ? "" : ", ", r);
    list += item;
  }
  char ratio[200];
  const size_t mid = sorted.size() / 2;
  const double median = sorted.size() % 2 == 1 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
  std::snprintf(ratio, sizeof(ratio), "median %.2f over %zu rounds (%s)", median, sorted.size(), list.c_str());
  Row("regions / raw etcd", ratio);
  if (AllOk(master_all) <= 0) return Fail("regions: no call succeeded");
  return true;
}

// Bytes of every file in a master's log directory, so that a later look reads only what came after.
std::map<std::string, uintmax_t> LogSizes(const std::string& dir) {
  std::map<std::string, uintmax_t> sizes;
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ignored)) {
    sizes[entry.path().string()] = entry.file_size(ignored);
  }
  return sizes;
}

// What a master logged after `since` (LogSizes), every file of its directory.
std::string LogSince(const std::string& dir, const std::map<std::string, uintmax_t>& since) {
  std::string text;
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ignored)) {
    const std::string log = ReadFile(entry.path().string());
    const auto it = since.find(entry.path().string());
    const size_t from = it == since.end() ? 0 : std::min<size_t>(log.size(), it->second);
    text += log.substr(from);
  }
  return text;
}

// The anchor of a restore: every key under "/tarn/qz/regions/" read straight through the project's etcd
// client as the master's own cold read issues it at its best (up to 8 key ranges at once, cut at entity
// boundaries, which the seed's shape gives without counting; pages of 100000, the next page asked for
// before the last one is looked at), the answers counted and dropped. Seconds, or -1 on a failure.
double Cluster::RawRegionRead(int64_t* keys_read) {
  std::vector<std::string> entity_starts;
  for (int64_t e = 0; e < entities_; ++e) {
    entity_starts.push_back(quarn::tarn::kv::qz::EntityKeyPrefix(1, quarn::tarn::bench::SeededEntityId(seed_, e)) + "_");
  }
  std::sort(entity_starts.begin(), entity_starts.end());
  const size_t ranges = std::min<size_t>(8, std::max<size_t>(1, entity_starts.size()));
  std::vector<std::string> starts = {keys::kRegions};
  for (size_t i = 1; i < ranges; ++i) starts.push_back(entity_starts[i * entity_starts.size() / ranges]);
  const std::string end = coord::GetPrefixEnd(ToBytes(keys::kRegions)).string();
  std::atomic<int64_t> total{0};
  std::atomic<bool> failed{false};
  const Clock::time_point t0 = Clock::now();
  auto read_range = [&](size_t at) {
    const std::string stop = at + 1 < starts.size() ? starts[at + 1] : end;
    auto request = [&](const std::string& from) {
      return client_->kv()->Get(ToBytes(from), {coord::OpOption::WithLimit(100000), coord::OpOption::WithRange(ToBytes(stop))});
    };
    try {
      auto next = request(starts[at]);
      for (;;) {
        coord::RangeResult page = next.Get();
        if (!page.error.Ok()) {
          failed.store(true);
          return;
        }
        if (page.kvs.empty()) return;
        const bool more = page.more;
        if (more) next = request(page.kvs.back().key.string() + std::string(1, '\0'));
        total += static_cast<int64_t>(page.kvs.size());
        if (!more) return;
      }
    } catch (const std::exception&) {
      failed.store(true);
    }
  };
  std::vector<std::thread> readers;
  for (size_t at = 0; at < starts.size(); ++at) readers.emplace_back(read_range, at);
  for (std::thread& reader : readers) reader.join();
  const double secs = Seconds(Clock::now() - t0);
  *keys_read = total.load();
  return failed.load() ? -1.0 : secs;
}

// One kill -9 of the leader: the row of when the next one answered and served, what its restore logged
// and its RSS; the killed master is left stopped (`*killed_index`). False when no master served.
bool Cluster::FailoverOnce(int round, double* serves_after, int* killed_index) {
  int old = -1;
  for (int i = 0; i < kMasters; ++i) {
    if (masters_[i].address() == leader_) old = i;
  }
  if (old < 0) return Fail("failover: the leader " + leader_ + " is none of the masters");
  std::vector<int> others;
  for (int i = 0; i < kMasters; ++i) {
    if (i != old) others.push_back(i);
  }
  std::map<int, std::map<std::string, uintmax_t>> logged;
  for (int i : others) logged[i] = LogSizes(masters_[i].log_dir);
  const Clock::time_point killed = Clock::now();
  kill(masters_[old].pid, SIGKILL);
  Reap(masters_[old].pid, std::chrono::seconds(10));
  masters_[old].pid = -1;
  // A killed process leaves its local command queue (a master listed with others names it after its
  // port); it stays stopped, so the queue goes now.
  quarn::tarn::common::cli::RemoveQueueOfGoneOwner(
      quarn::tarn::common::cli::LocalCliName("tessaron-" + std::to_string(masters_[old].port)));
  *killed_index = old;
  std::optional<double> answers_at;
  std::optional<double> serving_at;
  std::string next;
  std::unique_ptr<rpc::Channel> channel;
  const Clock::time_point limit = killed + std::chrono::seconds(FLAGS_start_limit_secs);
  while (Clock::now() < limit && !g_stop.load()) {
    const double now = Seconds(Clock::now() - killed);
    if (!answers_at) {
      const std::string named = FindLeader(others);
      if (!named.empty() && named != leader_) {
        next = named;
        channel = ChannelTo(next);
      }
      // A leader answers region calls with something other than "not leader" once it leads (until every
      // slot server has registered, "not all registered").
      if (channel) {
        const int code = GetRegionCode(channel.get(), seed_);
        if (code >= 0 && code != quarn::tarn::kv::proto::kNotLeaderCode) answers_at = now;
        if (code == 0) serving_at = now;
      }
    } else if (!serving_at && GetRegionCode(channel.get(), seed_) == 0) {
      serving_at = now;
    }
    if (serving_at) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (!serving_at) return Fail("failover: no new leader served within " + std::to_string(FLAGS_start_limit_secs) + " s");
  *serves_after = *serving_at;
  const std::string label = "failover " + std::to_string(round + 1);
  char text[200];
  std::snprintf(text, sizeof(text), "new leader %s answers %.2f s, serves (all %d registered) %.2f s after kill -9",
                next.c_str(), *answers_at, n_, *serving_at);
  Row(label, text);
  // Its restore steps, as it logged them since the kill, and where its region records came from.
  std::string steps;
  for (int i : others) {
    if (masters_[i].address() != next) continue;
    const std::string log = LogSince(masters_[i].log_dir, logged[i]);
    const std::regex step(R"(BecomeLeader (step (.+?) took|restore took) (\d+) ms)");
    for (std::sregex_iterator it(log.begin(), log.end(), step), end; it != end; ++it) {
      const std::string name = (*it)[2].matched ? (*it)[2].str() : "whole restore";
      steps += (steps.empty() ? "" : "; ") + name + " " + (*it)[3].str() + " ms";
    }
    std::smatch source;
    if (std::regex_search(log, source, std::regex(R"(region records from the read-ahead: (\d+) records)"))) {
      steps += "; region records from the standby's read-ahead (" + source[1].str() + ")";
    } else if (std::regex_search(log, source, std::regex(R"(region read-ahead not used: ([^\n]*))"))) {
      steps += "; region records read from etcd (read-ahead not used: " + source[1].str() + ")";
    }
    if (auto s = Sample(masters_[i].pid)) {
      char rss[120];
      std::snprintf(rss, sizeof(rss), "%.0f MB, %d threads", static_cast<double>(s->rss_kb) / 1024.0, s->threads);
      Row(label + ": new leader RSS", rss);
    }
  }
  Row(label + ": restore steps", steps.empty() ? "(none logged)" : steps);
  leader_ = next;
  return true;
}

// --failovers rounds of a kill -9 of the leader, each beside one raw read of the region records (the
// anchor: what etcd takes to hand them over), the two alternating which goes first. Between rounds the
// killed master is started again and given until its region read-ahead follows the changes, so that
// every round finds two standbys as the first did.
bool Cluster::PhaseFailover() {
  const int rounds = std::max(1, FLAGS_failovers);
  std::vector<double> serves;
  std::vector<double> raws;
  for (int round = 0; round < rounds && !g_stop.load(); ++round) {
    const bool raw_first = round % 2 == 0;
    const double load = LoadAverage();
    int64_t keys_read = 0;
    double raw = 0;
    double serve = 0;
    int killed = -1;
    if (raw_first) raw = RawRegionRead(&keys_read);
    if (!FailoverOnce(round, &serve, &killed)) return false;
    if (!raw_first) raw = RawRegionRead(&keys_read);
    if (raw < 0) return Fail("failover: the raw read of the region records failed");
    serves.push_back(serve);
    raws.push_back(raw);
    char text[220];
    std::snprintf(text, sizeof(text),
                  "%s first: %lld keys under %s in %.2f s (8 key ranges at once, pages of 100000) (load %.1f -> %.1f)",
                  raw_first ? "raw read" : "failover", static_cast<long long>(keys_read), keys::kRegions, raw, load,
                  LoadAverage());
    Row("failover " + std::to_string(round + 1) + ": raw etcd read", text);
    if (round + 1 == rounds) break;
    Master& again = masters_[killed];
    const std::map<std::string, uintmax_t> before = LogSizes(again.log_dir);
    if (!StartMaster(&again)) return false;
    // A build without the read-ahead (--tessaron) never logs it: then the restarted master is given the
    // wait's whole length, and the row says so.
    const Clock::time_point limit = Clock::now() + std::chrono::seconds(std::min(FLAGS_start_limit_secs, 120));
    bool live = false;
    while (!live && Clock::now() < limit && !g_stop.load()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      live = LogSince(again.log_dir, before).find("region read-ahead: following the changes") != std::string::npos;
    }
    if (testutil::WaitExit(again.pid, std::chrono::milliseconds(0)).has_value()) {
      return Fail("failover: the restarted master " + again.address() + " exited; see " + again.log_dir);
    }
    if (!live) Row("failover " + std::to_string(round + 1) + ": restarted master", again.address() + " logged no read-ahead");
    // Its copy has been read; a moment for the changes made while it read to come in.
    std::this_thread::sleep_for(std::chrono::seconds(2));
  }
  if (g_stop.load()) return Fail("stopped");
  std::string list;
  for (size_t i = 0; i < serves.size(); ++i) {
    char item[64];
    std::snprintf(item, sizeof(item), "%s%.2f / %.2f s", i ? ", " : "", serves[i], raws[i]);
    list += item;
  }
  Row("failover: serves after kill -9 / raw read, by round", list);
  return true;
}

void Cluster::PrintTable() const {
  size_t width = 0;
  for (const auto& [what, value] : rows_) width = std::max(width, what.size());
  const std::string index_beat =
      FLAGS_index_keepalive_ms > 0 ? std::to_string(FLAGS_index_keepalive_ms) + " ms" : "a third of the TTL";
  std::printf("master_scale: N=%d slot servers, S=%d slots, R=%lld regions, C=%d clients, index-server heartbeat %s\n",
              n_, s_, static_cast<long long>(r_), FLAGS_clients, index_beat.c_str());
  for (const auto& [what, value] : rows_) {
    std::printf("| %-*s | %s |\n", static_cast<int>(width), what.c_str(), value.c_str());
  }
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  gflags::SetUsageMessage("the master at scale on this machine; see the source header");
  gflags::ParseCommandLineFlags(&argc, &argv, true);
  // Warnings and worse of this process's own clients reach standard error; the table is the output.
  quarn::tarn::Logger::SetCoreSeverityLvl(3);
  if (FLAGS_net < 0 || FLAGS_net > 255) {
    std::fprintf(stderr, "master_scale: --net must be 0-255\n");
    return 1;
  }
  if (FLAGS_quick) {
    FLAGS_n = 8;
    FLAGS_s = 256;
    FLAGS_r = 10000;
    FLAGS_rest_secs = 10;
    FLAGS_settle_secs = 5;
    FLAGS_regions_secs = 5;
    FLAGS_rounds = 2;
    FLAGS_warmup_secs = 1;
    FLAGS_clients = std::min(FLAGS_clients, 8);
    FLAGS_start_limit_secs = std::min(FLAGS_start_limit_secs, 40);
  }
  if (FLAGS_n < 1 || FLAGS_n > 1000 || FLAGS_s < FLAGS_n || FLAGS_r < 1) {
    std::fprintf(stderr, "master_scale: need 1 <= n <= 1000, s >= n, r >= 1\n");
    return 22;
  }
  if (FLAGS_index_keepalive_ms < 0) {
    std::fprintf(stderr, "master_scale: --index_keepalive_ms must be 0 or more\n");
    return 22;
  }
  // SIGINT and SIGTERM go to one thread, which stops the children; the phases then fail and the cluster
  // is taken down on the way out of main.
  sigset_t quit;
  sigemptyset(&quit);
  sigaddset(&quit, SIGINT);
  sigaddset(&quit, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &quit, nullptr);
  std::thread([quit] {
    int signal = 0;
    sigwait(&quit, &signal);
    g_stop.store(true);
    StopChildren();
  }).detach();

  const Clock::time_point start = Clock::now();
  bool ok = false;
  {
    Cluster cluster(FLAGS_n, FLAGS_s, FLAGS_r);
    ok = cluster.Setup() && cluster.SeedRegions() && cluster.StartPeersAndMasters() && cluster.PhaseStart() &&
         cluster.CreateRegionsThroughApi() && cluster.PhaseRest() && cluster.PhaseRegions() && cluster.PhaseFailover();
    cluster.PrintTable();
  }
  std::printf("master_scale: %s in %.0f s\n", ok ? "every phase completed" : "FAILED", Seconds(Clock::now() - start));
  return ok ? 0 : 1;
}
