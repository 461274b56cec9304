// A real etcd server for tests: process control, free ports, readiness probe.
#include "common/coordinator/etcd/etcd_fixture_testutil.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include <grpcpp/grpcpp.h>

#include "etcd_rpc.grpc.pb.h"

namespace quarn {
namespace tarn {
namespace common {
namespace coordinator {
namespace etcd {
namespace testing {

namespace {

// A loopback port that was free a moment ago. Ports are taken from the kernel's ephemeral range, so
// parallel test processes do not pick the same one.
int FreePort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return 0;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  int port = 0;
  socklen_t len = sizeof(addr);
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  close(fd);
  return port;
}

std::string EtcdBinary() {
  const char* configured = std::getenv("TARN_ETCD_BIN");
  return configured != nullptr && configured[0] != '\0' ? configured : "/usr/bin/etcd";
}

std::string EtcdctlBinary() {
  const char* configured = std::getenv("TARN_ETCDCTL_BIN");
  return configured != nullptr && configured[0] != '\0' ? configured : "/usr/bin/etcdctl";
}

std::string MakeTempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "tarn-etcd-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) return std::string();
  return pattern;
}

}  // namespace

// Parallel test processes may pick the same free port; without this check a probe could be answered
// by another test's etcd while ours is still failing to bind.
bool ListensOn(pid_t pid, int port) {
  char local[32];
  std::snprintf(local, sizeof(local), "0100007F:%04X", port);
  std::set<std::string> inodes;
  std::ifstream tcp("/proc/net/tcp");
  std::string line;
  std::getline(tcp, line);  // header
  while (std::getline(tcp, line)) {
    std::istringstream fields(line);
    std::string slot, local_address, remote_address, state, queues, timer, retransmits, uid, timeout, inode;
    fields >> slot >> local_address >> remote_address >> state >> queues >> timer >> retransmits >> uid >>
        timeout >> inode;
    if (local_address == local && state == "0A") inodes.insert("socket:[" + inode + "]");
  }
  if (inodes.empty()) return false;
  std::error_code ec;
  for (const auto& fd : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::error_code link_ec;
    const auto target = std::filesystem::read_symlink(fd.path(), link_ec);
    if (!link_ec && inodes.count(target.string()) != 0) return true;
  }
  return false;
}

EtcdServer::EtcdServer(std::vector<std::string> extra_args) : extra_args_(std::move(extra_args)) {
  base_dir_ = MakeTempDir();
  data_dir_ = base_dir_ + "/data";
  log_path_ = base_dir_ + "/etcd.log";
  client_port_ = FreePort();
  peer_port_ = FreePort();
  while (peer_port_ == client_port_) peer_port_ = FreePort();
}

EtcdServer::~EtcdServer() {
  if (pid_ > 0) {
    kill(pid_, SIGCONT);
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  if (!base_dir_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(base_dir_, ignored);
  }
}

std::string EtcdServer::endpoint() const { return "127.0.0.1:" + std::to_string(client_port_); }

bool EtcdServer::Start(std::chrono::milliseconds timeout) {
  if (pid_ > 0) return true;
  if (started_once_) return StartOnce(timeout);
  // A port that was free a moment ago may be taken by another test process meanwhile: a first start
  // moves to fresh ports and tries again. Later starts keep the ports clients already know.
  for (int attempt = 0; attempt < kFirstStartAttempts; ++attempt) {
    if (attempt > 0) MoveToFreshPorts();
    if (StartOnce(timeout)) {
      started_once_ = true;
      return true;
    }
  }
  return false;
}

void EtcdServer::MoveToFreshPorts() {
  client_port_ = FreePort();
  peer_port_ = FreePort();
  while (peer_port_ == client_port_) peer_port_ = FreePort();
  std::error_code ignored;
  std::filesystem::remove_all(data_dir_, ignored);
}

bool EtcdServer::Launch() {
  if (base_dir_.empty() || client_port_ == 0 || peer_port_ == 0) {
    last_error_ = "no temporary directory or no free port";
    return false;
  }
  const std::string client_url = "http://127.0.0.1:" + std::to_string(client_port_);
  const std::string peer_url = "http://127.0.0.1:" + std::to_string(peer_port_);
  std::string listen_urls = client_url;
  for (const std::string& host : extra_client_hosts_) listen_urls += ",http://" + host + ":" + std::to_string(client_port_);
  std::vector<std::string> args = {EtcdBinary(),
                                   "--name=" + name_,
                                   "--data-dir=" + data_dir_,
                                   "--listen-client-urls=" + listen_urls,
                                   "--advertise-client-urls=" + client_url,
                                   "--listen-peer-urls=" + peer_url,
                                   "--initial-advertise-peer-urls=" + peer_url,
                                   "--initial-cluster=" + (initial_cluster_.empty() ? name_ + "=" + peer_url : initial_cluster_),
                                   "--initial-cluster-state=new",
                                   "--quota-backend-bytes=2147483648",
                                   "--logger=zap",
                                   "--log-outputs=stderr"};
  const bool own_compaction = std::any_of(extra_args_.begin(), extra_args_.end(), [](const std::string& arg) {
    return arg.rfind("--auto-compaction-retention", 0) == 0;
  });
  if (!own_compaction) {
    // As the local cluster and the operations guide run it.
    args.push_back("--auto-compaction-mode=periodic");
    args.push_back("--auto-compaction-retention=5m");
  }
  args.insert(args.end(), extra_args_.begin(), extra_args_.end());
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);

  const int log_fd = open(log_path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (log_fd < 0) {
    last_error_ = "cannot open " + log_path_ + ": " + std::strerror(errno);
    return false;
  }
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid < 0) {
    last_error_ = std::string("fork: ") + std::strerror(errno);
    close(log_fd);
    return false;
  }
  if (pid == 0) {
    // Only async-signal-safe calls until exec. A group of its own: when the caller's group is orphaned
    // (the shell that started a test run in the background exits) while the server is paused, the
    // kernel sends every member of that group SIGHUP, which ends etcd; the caller's death still ends it.
    setpgid(0, 0);
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(127);
    dup2(log_fd, STDOUT_FILENO);
    dup2(log_fd, STDERR_FILENO);
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(log_fd);
  setpgid(pid, pid);  // as the child does, so that it holds whichever runs first
  pid_ = pid;
  return true;
}

bool EtcdServer::StartOnce(std::chrono::milliseconds timeout) {
  if (!Launch()) return false;
  if (!WaitUntilAnswering(timeout)) {
    Stop();
    return false;
  }
  return true;
}

void EtcdServer::SetMember(std::string name, std::string initial_cluster) {
  name_ = std::move(name);
  initial_cluster_ = std::move(initial_cluster);
}

std::string EtcdServer::peer_url() const { return "http://127.0.0.1:" + std::to_string(peer_port_); }

void EtcdServer::Kill() {
  if (pid_ <= 0) return;
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

bool EtcdServer::WaitUntilAnswering(std::chrono::milliseconds timeout) {
  const auto give_up = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < give_up) {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      last_error_ = "etcd exited during start-up; see " + log_path_;
      return false;
    }
    if (!ListensOn(pid_, client_port_)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      continue;
    }
    // A fresh channel with its own subchannel per probe: a channel that met the closed port would
    // sit out gRPC's reconnect back-off, seconds after etcd is up.
    grpc::ChannelArguments args;
    args.SetInt("grpc.use_local_subchannel_pool", 1);
    auto channel = grpc::CreateCustomChannel(endpoint(), grpc::InsecureChannelCredentials(), args);
    auto stub = etcdserverpb::KV::NewStub(channel);
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + std::chrono::milliseconds(500));
    etcdserverpb::RangeRequest request;
    request.set_key("tarn-fixture-probe");
    etcdserverpb::RangeResponse response;
    const grpc::Status answer = stub->Range(&context, request, &response);
    // Any answer from etcd itself counts: with authentication on, the probe is refused for want of
    // a user, which still shows the server is serving.
    if (answer.ok() || (answer.error_code() != grpc::StatusCode::UNAVAILABLE &&
                        answer.error_code() != grpc::StatusCode::DEADLINE_EXCEEDED)) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  last_error_ = "etcd did not answer in time; see " + log_path_;
  return false;
}

void EtcdServer::Stop() {
  if (pid_ <= 0) return;
  kill(pid_, SIGCONT);
  kill(pid_, SIGTERM);
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < give_up) {
    if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
      pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

void EtcdServer::Pause() {
  if (pid_ <= 0) return;
  kill(pid_, SIGSTOP);
  // kill() returns before the stop has taken hold: only the thread chosen for the signal is woken,
  // and until it runs, etcd's other threads go on serving (under load, long enough to answer a
  // request sent after the kill). The stop is complete when waitpid reports it.
  int status = 0;
  while (waitpid(pid_, &status, WUNTRACED) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status) || WIFSIGNALED(status)) pid_ = -1;
}

void EtcdServer::Resume() {
  if (pid_ > 0) kill(pid_, SIGCONT);
}

bool EtcdServer::Restart(std::chrono::milliseconds timeout) {
  Stop();
  return Start(timeout);
}

EtcdCluster::EtcdCluster(int members, std::vector<std::string> extra_client_hosts,
                         std::vector<std::string> extra_args) {
  for (int i = 0; i < members; ++i) {
    members_.push_back(std::make_unique<EtcdServer>(extra_args));
    members_.back()->SetExtraClientHosts(extra_client_hosts);
  }
}

bool EtcdCluster::Start(std::chrono::milliseconds timeout) {
  // As a single server's first start: a member whose port another process took meanwhile exits, and the
  // whole cluster moves to fresh ports (every member's peer URL is in the others' --initial-cluster).
  for (int attempt = 0; attempt < EtcdServer::kFirstStartAttempts; ++attempt) {
    if (attempt > 0) {
      for (auto& member : members_) {
        member->Kill();
        member->MoveToFreshPorts();
      }
    }
    if (StartOnce(timeout)) {
      // A member started again later (after a Kill) keeps the ports the others and the clients know.
      for (auto& member : members_) member->started_once_ = true;
      return true;
    }
  }
  return false;
}

bool EtcdCluster::StartOnce(std::chrono::milliseconds timeout) {
  std::string initial_cluster;
  for (size_t i = 0; i < members_.size(); ++i) {
    if (i > 0) initial_cluster += ",";
    initial_cluster += "m" + std::to_string(i) + "=" + members_[i]->peer_url();
  }
  // Every member is launched before any is waited for: none answers before a quorum runs.
  for (size_t i = 0; i < members_.size(); ++i) {
    members_[i]->SetMember("m" + std::to_string(i), initial_cluster);
    if (!members_[i]->Launch()) {
      last_error_ = "member " + std::to_string(i) + ": " + members_[i]->last_error();
      return false;
    }
  }
  for (size_t i = 0; i < members_.size(); ++i) {
    if (!members_[i]->WaitUntilAnswering(timeout)) {
      last_error_ = "member " + std::to_string(i) + ": " + members_[i]->last_error();
      return false;
    }
  }
  return true;
}

std::string EtcdCluster::endpoints() const {
  std::string text;
  for (const auto& member : members_) text += (text.empty() ? "" : ",") + member->endpoint();
  return text;
}

int EtcdCluster::LeaderIndex() const {
  for (size_t i = 0; i < members_.size(); ++i) {
    if (!members_[i]->running()) continue;
    // etcdctl prints the member's own id and its leader's id as "MemberID" and "Leader" fields.
    const std::string command = EtcdctlBinary() + " --command-timeout=2s --endpoints=" + members_[i]->endpoint() +
                                " endpoint status -w fields 2>/dev/null";
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) continue;
    std::string output;
    char buf[512];
    while (fgets(buf, sizeof(buf), pipe) != nullptr) output += buf;
    pclose(pipe);
    auto field = [&output](const std::string& name) {
      const size_t at = output.find("\"" + name + "\" : ");
      if (at == std::string::npos) return std::string();
      const size_t begin = at + name.size() + 5;
      return output.substr(begin, output.find('\n', begin) - begin);
    };
    const std::string self = field("MemberID");
    if (!self.empty() && self == field("Leader")) return static_cast<int>(i);
  }
  return -1;
}

}  // namespace testing
}  // namespace etcd
}  // namespace coordinator
}  // namespace common
}  // namespace tarn
}  // namespace quarn
