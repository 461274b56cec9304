// Helpers of the multi-process tests; see master_process_testutil.h.
#include "tests/integration/master_process_testutil.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include <boost/interprocess/ipc/message_queue.hpp>

#include "cli.pb.h"
#include "common/cli/localcli_segment.h"
#include "common/cli/localcli_sender.h"
#include "common/coordinator/builder.h"
#include "kv/tessaron/cmd/cli_service.h"
#include "kv/tessaron/coordinator_keys.h"
#include "kv/tessaron/coordinator_keys.h"
#include "kv/tessaron/proto/master_reply.h"
#include "rpc/channel.h"
#include "rpc/controller.h"
#include "tarn_log.h"

namespace quarn {
namespace tarn {
namespace integration {

namespace coord = common::coordinator;
namespace localcli = common::cli;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Listed beside a lone master: nothing listens there, and the master gets a queue name of its own.
constexpr char kNobodysPort[] = "1";
// Bounds the sender in LocalCommand and, in QueryInFlight, both the opening of the master's queue
// and the sending of each segment.
constexpr auto kLocalCommandWait = std::chrono::seconds(3);

// A file that cannot be opened reads as empty text, so Logs() can still return the rest.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

// Binding port 0 lets the kernel choose; getsockname then tells which port it was. The socket is
// closed before returning, so nothing reserves the port: another process may take it before the
// master binds it, which is one reason StartMaster may move to a fresh one. Returns 0 when no port
// could be had.
int FreePort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  close(fd);
  return port;
}

// ---- MasterProcess ----

MasterProcess::MasterProcess(std::string conf_path, std::string log_dir, int port, std::string module)
    : conf_path_(std::move(conf_path)), log_dir_(std::move(log_dir)), port_(port), module_(std::move(module)) {}

// A killed master cannot clear up after itself, so its queue is removed here, and only after the
// wait, because the removal is for a queue whose owner is gone. After a successful WaitExit pid_
// is -1 and the kill is skipped, so a process id reused by the system is not hit.
MasterProcess::~MasterProcess() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    common::testutil::WaitExit(pid_, std::chrono::seconds(5));
  }
  localcli::RemoveQueueOfGoneOwner(localcli::LocalCliName(module_));
}

// Standard output and error both go to out.log inside log_dir_, where Logs() finds them beside the
// logger's own files. The file is opened for appending: a second master on the same port, as in a
// restart, adds to the first one's output, so Logs() then shows both runs.
bool MasterProcess::Start(const std::vector<std::string>& extra_args) {
  fs::create_directories(log_dir_);
  std::vector<std::string> all = {TESSARON_PATH, "--conf=" + conf_path_};
  all.insert(all.end(), extra_args.begin(), extra_args.end());
  const std::string out_path = log_dir_ + "/out.log";
  const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (out < 0) return false;
  const pid_t pid = Spawn(all, {}, out, out, false);
  close(out);
  if (pid < 0) return false;
  pid_ = pid;
  return true;
}

// Asks whether this very process listens on the port, so a stranger's listener on the same port
// does not count. Returns false as soon as the process has exited, without sitting out the
// time-out.
bool MasterProcess::WaitListening(std::chrono::milliseconds timeout) {
  const auto end = Clock::now() + timeout;
  while (pid_ > 0 && Clock::now() < end) {
    if (common::coordinator::etcd::testing::ListensOn(pid_, port_)) return true;
    siginfo_t info = {};
    // WNOWAIT: an exit is seen here and reaped by WaitExit.
    if (waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid_) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

void MasterProcess::Signal(int sig) {
  if (pid_ > 0) kill(pid_, sig);
}

// An empty result means either that the time ran out or that there is no process left to wait for.
// The status is handed out once: reaping sets pid_ to -1, so a second call returns nullopt and
// Signal() becomes a no-op.
std::optional<int> MasterProcess::WaitExit(std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return std::nullopt;
  std::optional<int> status = common::testutil::WaitExit(pid_, timeout);
  if (status) pid_ = -1;
  return status;
}

// Files are joined in order of path, not of time, so the position of two messages from different
// files says nothing about which came first. A missing directory gives an empty string.
std::string MasterProcess::Logs() const {
  std::vector<std::string> files;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(log_dir_, ec)) files.push_back(entry.path().string());
  std::sort(files.begin(), files.end());
  std::string text;
  for (const std::string& file : files) text += ReadFile(file);
  return text;
}

// ---- local commands ----

std::string LocalCommand(const std::string& module, const std::vector<std::string>& words) {
  localcli::LocalCliSender sender("tarn", kLocalCommandWait);
  // The array borrows the characters of module and words, which outlive the call below.
  std::vector<const char*> argv = {"tarn", module.c_str()};
  for (const std::string& word : words) argv.push_back(word.c_str());
  std::string out;
  const int code = sender.ExecuteCommand(static_cast<int>(argv.size()), argv.data(), &out);
  // Code and text are joined so that one comparison checks both: code 0 with the text "info" gives
  // "0:info".
  return std::to_string(code) + ":" + out;
}

// The thread starts in the constructor's body, when stop_ and sent_ already exist, and owns its
// copy of the module names.
QueryLoop::QueryLoop(std::vector<std::string> modules) {
  thread_ = std::thread([this, modules = std::move(modules)] {
    while (!stop_.load()) {
      for (const std::string& module : modules) {
        LocalCommand(module, {"expand", "--query"});
        // Counts commands that have returned, whatever their result. With two modules, a count of
        // 2 means that each was asked once.
        sent_.fetch_add(1);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  });
}

// stop_ is looked at between rounds only, so the join lasts until the current round, its pause
// included, is over. The thread uses members of this object and must end before they do.
QueryLoop::~QueryLoop() {
  stop_.store(true);
  thread_.join();
}

// Does by hand what LocalCommand does in one call, so that a test can act between the sending and
// the answer. The reply queue is made first, because the command carries its name; the process id
// in that name keeps test processes running side by side apart. If either queue is not to be had,
// it returns before anything is marked as sent.
QueryInFlight::QueryInFlight(const std::string& module) : queue_name_(localcli::LocalCliName(module)) {
  const std::string reply_name = "itest(" + std::to_string(getpid()) + ")";
  if (!localcli::CreateOwnQueue(localcli::LocalCliName(reply_name), &reply_).Ok()) return;
  std::unique_ptr<localcli::Queue> queue;
  if (!localcli::OpenPeerQueue(queue_name_, kLocalCommandWait, &queue).Ok()) return;
  ::cli::Command command;
  command.set_cli_name(reply_name);
  command.set_cmd("expand");
  (*command.mutable_args())["query"] = "";
  const std::string bytes = command.SerializeAsString();
  // Starts true and is and-ed with the result of each segment: after one failure the remaining
  // segments are not sent, and sent_ stays false.
  sent_ = true;
  localcli::SegmentSend(1, bytes.data(), static_cast<int32_t>(bytes.size()), localcli::kSegmentPayloadSize,
                        [&](const char* data, int32_t len) {
                          sent_ = sent_ && queue->Send(data, static_cast<size_t>(len), kLocalCommandWait).Ok();
                        });
}

// An empty queue means that the master has picked the command up, not that it has answered. A
// queue that does not exist throws on opening and counts as not taken, so Eventually goes on
// asking.
bool QueryInFlight::Taken() const {
  try {
    boost::interprocess::message_queue queue(boost::interprocess::open_only, queue_name_.c_str());
    return queue.get_num_msg() == 0;
  } catch (const boost::interprocess::interprocess_exception&) {
    return false;
  }
}

// Returns "code:text" like LocalCommand, or an empty string if no complete answer came in time. A
// real answer holds at least the colon, so emptiness can serve as the loop's condition.
std::string QueryInFlight::Answer(std::chrono::milliseconds wait) {
  if (!reply_) return "";
  std::string answer;
  localcli::SegmentReceiveCache<::cli::Result> results(
      [&](int64_t, ::cli::Result&& result) { answer = std::to_string(result.code()) + ":" + result.msg(); },
      localcli::kResultLimits);
  std::vector<char> buffer(localcli::kQueueMaxMessageSize);
  const auto end = Clock::now() + wait;
  while (answer.empty() && Clock::now() < end) {
    size_t n = 0;
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(end - Clock::now());
    // The deadline may pass between the loop's check and the subtraction, leaving zero or less;
    // the wait is therefore at least one microsecond. A failed receive is no error here: the loop
    // ends by the clock.
    if (!reply_->Receive(buffer.data(), &n, std::max(left, std::chrono::microseconds(1))).Ok()) continue;
    results.Receive(buffer.data(), n);
  }
  return answer;
}

// ---- MasterClusterTest ----

common::coordinator::etcd::testing::EtcdServer* MasterClusterTest::etcd_ = nullptr;

// One etcd serves all tests of a suite, which is why SetUp wipes the keys before each. Whether it
// really runs is checked in SetUp, where a failure is reported with the test.
void MasterClusterTest::SetUpTestSuite() {
  etcd_ = new common::coordinator::etcd::testing::EtcdServer();
  etcd_->Start();
}

void MasterClusterTest::TearDownTestSuite() {
  delete etcd_;
  etcd_ = nullptr;
}

void MasterClusterTest::SetUp() {
  Logger::SetCoreSeverityLvl(3);
  ASSERT_TRUE(etcd_->running()) << etcd_->last_error();
  client_ = coord::Builder("etcd", etcd_->endpoint()).NewClient();
  ASSERT_NE(client_, nullptr);
  // Status keys, views or locks left by an earlier test would otherwise be read as this test's
  // own.
  const coord::DeleteRangeResult wiped =
      client_->kv()->Delete(kv::qz::ToBytes("/tarn/"), {coord::OpOption::WithPrefix()}).Get();
  ASSERT_TRUE(wiped.error.Ok()) << wiped.error;
  std::string pattern = fs::temp_directory_path().string() + "/tessaron-it.XXXXXX";
  // mkdtemp replaces the X's in place, so pattern holds the real directory name afterwards.
  ASSERT_NE(mkdtemp(pattern.data()), nullptr);
  dir_ = pattern;
}

// The masters go first: their destructors end the processes and remove their queues while the lock
// on the name is still held and the log directory still exists. Closing the descriptor then
// releases the lock to others.
void MasterClusterTest::TearDown() {
  masters_.clear();
  if (lone_name_lock_ >= 0) close(lone_name_lock_);
  lone_name_lock_ = -1;
  if (HasFailure()) {
    std::fprintf(stderr, "test files kept in %s\n", dir_.c_str());
  } else {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
}

// File names derive from the port, so a restart on the same port rewrites the configuration and
// keeps the log directory. An empty list of ports gives an empty qz_addr_list, which is what
// Seed() uses.
std::string MasterClusterTest::WriteConf(int port, const std::vector<int>& ports,
                                         const std::vector<std::string>& extra) {
  const std::string base = dir_ + "/master-" + std::to_string(port);
  const std::string log_dir = base + "-logs";
  fs::create_directories(log_dir);
  {
    std::ofstream settings(base + "-log.conf");
    settings << "[Core]\nFilter=\"%Severity% >= info\"\nFileDir=\"" << log_dir << "\"\nAutoFlush=true\n";
  }
  std::string masters;
  for (const std::string& master : MasterList(ports)) masters += (masters.empty() ? "" : ",") + master;
  const std::string conf_path = base + ".conf";
  std::ofstream conf(conf_path);
  // No file-system master: one named that never answers would hold each start for a client-id grant
  // (sfs_client_init_wait_ms).
  conf << "[global]\nlog_config_file = \"" << base << "-log.conf\"\nfm_addr_list = \"\"\n"
       << "[tessaron]\nqz_db_addr_list = \"" << etcd_->endpoint() << "\"\nqz_addr_list = \"" << masters
       << "\"\nqz_port = " << port << "\n";
  // These lines land in the [tessaron] section, the last one opened, so extra can only hold
  // settings of that section unless it opens another.
  for (const std::string& line : extra) conf << line << "\n";
  return conf_path;
}

std::vector<std::string> MasterClusterTest::MasterList(const std::vector<int>& ports) const {
  std::vector<std::string> masters;
  for (int p : ports) {
    // One look-up is enough even after several moves, because StartMaster keeps each entry
    // pointing at the newest port.
    const auto moved = moved_ports_.find(p);
    if (moved != moved_ports_.end()) p = moved->second;
    masters.push_back("127.0.0.1:" + std::to_string(p));
  }
  if (masters.size() == 1 && lone_name_lock_ < 0) masters.push_back(std::string("127.0.0.1:") + kNobodysPort);
  return masters;
}

// Waits for the start line before judging, since an earlier look could miss the refusal. If that
// line does not come in time, the logs are judged as they stand. Both phrases must be there: a
// queue not started for another reason does not count as a taken name.
bool MasterClusterTest::QueueNameTaken(const MasterProcess& master, const std::string& address) {
  const std::string started = "tessaron:" + address + " started, local commands on ";
  Eventually([&] { return master.Logs().find(started) != std::string::npos; }, std::chrono::seconds(20));
  const std::string logs = master.Logs();
  return logs.find("tessaron local command queue " + localcli::LocalCliName(master.module()) + " not started: ") !=
             std::string::npos &&
         logs.find("is held by a running process") != std::string::npos;
}

// Returns an empty string when the name is held, else the reason, ready for GTEST_SKIP. Call it
// before StartMaster, since MasterList reads lone_name_lock_ to decide whether a single master
// stays alone. Calling it again while holding the name changes nothing.
std::string MasterClusterTest::HoldLoneMasterName() {
  if (lone_name_lock_ >= 0) return "";
  // Read-only: the file may be another user's, made by whoever took the lock first.
  const int fd = open(kLocalClusterLock, O_RDONLY | O_CREAT | O_CLOEXEC, 0666);
  // Unlike a name held by someone else, which only makes the test skip, a lock file that cannot be
  // opened fails the test.
  if (fd < 0) {
    const std::string why = std::string(kLocalClusterLock) + ": " + strerror(errno);
    ADD_FAILURE() << why;
    return why;
  }
  // Never waited for: the suite's own tests of the name run one at a time (ctest's RESOURCE_LOCK), so
  // whoever holds the lock is from outside the suite and may keep it for hours (a local cluster runs
  // under it for as long as its user wants).
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    close(fd);
    return std::string(kLocalClusterLock) +
           " is held: a local cluster runs under it, or another checkout's suite runs a test of the name "
           "\"tessaron\"";
  }
  // A cluster started without the lock (scripts/run-local.sh as the README runs it), or a master started
  // by hand, holds the queue name itself; what a gone owner left under it is removed here.
  const common::Error name = localcli::RemoveQueueOfGoneOwner(localcli::LocalCliName("tessaron"));
  // The lock is given back as well, and lone_name_lock_ stays unset, so MasterList goes on adding
  // the second address.
  if (!name.Ok()) {
    close(fd);
    return std::string(name.Message()) + ": a local cluster's first master, or a master started by hand, has it";
  }
  lone_name_lock_ = fd;
  return "";
}

// Tries up to three times, moving to a fresh port when a stranger has the port or the queue name.
// Callers must therefore use the returned master's address(), not the port they passed. masters_
// owns the process; the pointer holds until TearDown.
MasterProcess* MasterClusterTest::StartMaster(int port, const std::vector<int>& ports,
                                              const std::vector<std::string>& extra) {
  for (int attempt = 1;; ++attempt) {
    const std::string conf = WriteConf(port, ports, extra);
    const std::string address = "127.0.0.1:" + std::to_string(port);
    // Worked out from the same list that WriteConf puts in the file, and anew for each attempt,
    // because a moved port can change the name.
    const std::string module = kv::qz::cli::CliService::ModuleName(address, MasterList(ports));
    masters_.push_back(
        std::make_unique<MasterProcess>(conf, dir_ + "/master-" + std::to_string(port) + "-logs", port, module));
    MasterProcess* master = masters_.back().get();
    EXPECT_TRUE(master->Start());
    const bool listening = master->WaitListening(std::chrono::seconds(20));
    // The third attempt is returned in whatever state it is. With the lone name held, a refused
    // queue is not a reason to move: the test of two lone masters wants exactly that.
    if (attempt == 3 || (listening && (lone_name_lock_ >= 0 || !QueueNameTaken(*master, address)))) return master;
    if (listening) {
      // Its port is its own on 127.0.0.1 only: a process on another address may hold the same port, and
      // with it the queue name.
      master->Signal(SIGTERM);
    } else {
      // A port this process holds is taken on purpose; any other failure is the test's to see.
      const std::string taken = "tessaron server " + address + " start failed";
      if (master->Logs().find(taken) == std::string::npos ||
          common::coordinator::etcd::testing::ListensOn(getpid(), port)) {
        return master;
      }
    }
    master->WaitExit(std::chrono::seconds(5));
    // Its status key outlives it until its lease's time-to-live: the tests count their own masters'.
    for (const coord::KeyValue& status : GetPrefix(kv::qz::keys::kLeaderStatus)) {
      // Other masters' status keys share the prefix, so the address picks out this one's. Revoking
      // the lease makes etcd delete the keys attached to it; lease 0 means that the key has none.
      if (status.value.string() == address && status.lease != 0) client_->Revoke(status.lease).Get();
    }
    masters_.pop_back();
    const int fresh = FreePort();
    // Earlier moves that ended at the abandoned port must follow it. If 7001 moved to 7002 and
    // 7002 now moves to 7003, the map ends with 7001 and 7002 both leading to 7003, so the
    // caller's original list still resolves.
    for (auto& [from, to] : moved_ports_) {
      if (to == port) to = fresh;
    }
    moved_ports_[port] = fresh;
    port = fresh;
  }
}

// done is asked repeatedly and must bear that. The last call after the deadline catches a
// condition that came true during the final sleep, and makes a limit of zero mean one check.
bool Eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return done();
}

// Needs the running etcd, whose endpoint WriteConf puts in the file. The port only names the files
// here; no master is started on it.
void MasterClusterTest::Seed() {
  const std::string conf = WriteConf(FreePort(), {});
  for (const char* arg : {"--slot_num=64", "--slotservers=127.0.0.1", "--pool=3 4,5"}) {
    const ToolRun run = RunTool(QZ_SEEDER_PATH, {"seed", arg}, {"TARN_CONF=" + conf});
    ASSERT_EQ(run.status, 0) << arg << ": " << run.out << run.err;
  }
}

namespace {

// Binding the local side to from_ip makes the master see that address as the caller's. Retries are
// off because the waiting helpers poll by themselves; one call can still take up to 3 s and so
// outlast their time-out.
std::unique_ptr<rpc::Channel> ChannelTo(const std::string& address, const std::string& from_ip) {
  rpc::ChannelOptions options;
  options.timeout_ms = 3000;
  options.max_retry = 0;
  rpc::str2endpoint(from_ip.c_str(), 0, &options.local_side);
  auto channel = std::make_unique<rpc::Channel>();
  if (channel->Init(address, &options) != 0) return nullptr;
  return channel;
}

}  // namespace

// Tells whom this master names as leader, not whether it leads. An unreachable master and an error
// answer both give an empty string.
std::string MasterClusterTest::QueryLeader(const MasterProcess& master) {
  std::unique_ptr<rpc::Channel> channel = ChannelTo(master.address(), "127.0.0.1");
  if (!channel) return "";
  slotmasterpb::QZClusterService_Stub stub(channel.get());
  rpc::Controller cntl;
  slotmasterpb::QueryLeaderRequest request;
  slotmasterpb::QueryLeaderResponse response;
  stub.QueryLeader(&cntl, &request, &response, nullptr);
  if (cntl.Failed() || response.header().err().code() != 0) return "";
  return kv::proto::HostToText(response.qz_leader());
}

// from_ip is the address the call really comes from, host the one the request claims; a test
// passes two different ones to see the mismatch refused.
slotmasterpb::GetSpaceConfigResponse MasterClusterTest::GetSpaceConfig(const MasterProcess& master,
                                                                       const std::string& from_ip,
                                                                       const std::string& host,
                                                                       slotmasterpb::RequestRole role) {
  slotmasterpb::GetSpaceConfigResponse response;
  std::unique_ptr<rpc::Channel> channel = ChannelTo(master.address(), from_ip);
  if (!channel) return response;
  slotmasterpb::QZClusterService_Stub stub(channel.get());
  rpc::Controller cntl;
  slotmasterpb::GetSpaceConfigRequest request;
  kv::proto::HostFromText(host, request.mutable_host());
  request.set_role(role);
  stub.GetSpaceConfig(&cntl, &request, &response, nullptr);
  // An RPC failure is stored negated, so error 110 reads as -110 and cannot be mistaken for a code
  // the master itself answered.
  if (cntl.Failed()) kv::proto::SetError(-cntl.ErrorCode(), cntl.ErrorText(), response.mutable_header());
  return response;
}

slotmasterpb::QueryPoolInfoResponse MasterClusterTest::QueryPoolInfo(const MasterProcess& master) {
  slotmasterpb::QueryPoolInfoResponse response;
  std::unique_ptr<rpc::Channel> channel = ChannelTo(master.address(), "127.0.0.1");
  if (!channel) return response;
  slotmasterpb::QZClusterService_Stub stub(channel.get());
  rpc::Controller cntl;
  slotmasterpb::QueryPoolInfoRequest request;
  kv::proto::HostFromText("127.0.0.1:9050", request.mutable_host());
  stub.QueryPoolInfo(&cntl, &request, &response, nullptr);
  if (cntl.Failed()) kv::proto::SetError(-cntl.ErrorCode(), cntl.ErrorText(), response.mutable_header());
  return response;
}

// All the masters must name the same leader within one round: answers A, A, B put two names in the
// set and the round is repeated, as does one master without an answer. Agreement does not prove
// that the leader already serves requests; WaitUntilLeads checks that.
std::string MasterClusterTest::WaitForLeader(const std::vector<MasterProcess*>& masters,
                                             std::chrono::milliseconds timeout) {
  const auto end = Clock::now() + timeout;
  while (Clock::now() < end) {
    std::set<std::string> named;
    bool all = true;
    for (MasterProcess* master : masters) {
      const std::string leader = QueryLeader(*master);
      if (leader.empty()) all = false;
      named.insert(leader);
    }
    if (all && named.size() == 1) return *named.begin();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return "";
}

bool MasterClusterTest::WaitUntilLeads(const MasterProcess& master, std::chrono::milliseconds timeout) {
  const auto end = Clock::now() + timeout;
  while (Clock::now() < end) {
    const int32_t code =
        GetSpaceConfig(master, "127.0.0.1", "127.0.0.1:9050", slotmasterpb::slot_server).header().err().code();
    // A failed call reads as a negative code.
    if (code >= 0 && code != kv::proto::kNotLeaderCode) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

void MasterClusterTest::Put(const std::string& key, const std::string& value) {
  const coord::PutResult put = client_->kv()->Put(kv::qz::ToBytes(key), kv::qz::ToBytes(value), {}).Get();
  ASSERT_TRUE(put.error.Ok()) << put.error;
}

// A missing key and a failed read both give nullopt; a key stored with an empty value gives an
// empty string.
std::optional<std::string> MasterClusterTest::Get(const std::string& key) {
  const coord::RangeResult got = client_->kv()->Get(kv::qz::ToBytes(key), {}).Get();
  if (!got.error.Ok() || got.kvs.empty()) return std::nullopt;
  return got.kvs.front().value.string();
}

// Returns whole key-value records, so callers can also use the lease and the revision; the keys
// still carry the prefix.
std::vector<coord::KeyValue> MasterClusterTest::GetPrefix(const std::string& prefix) {
  return client_->kv()->Get(kv::qz::ToBytes(prefix), {coord::OpOption::WithPrefix()}).Get().kvs;
}

}  // namespace integration
}  // namespace tarn
}  // namespace quarn
