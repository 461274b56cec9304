// The forked POSIX server of posix_peer_testutil.h.
#include "network/transport/posix_peer_testutil.h"

#include <memory>

#include "network/transport/tcp_internal.h"
#include "network/transport/ulex_testutil.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <tuple>
#include <vector>

namespace quarn::tarn::transport::testutil {

void FillPatternMeta(char* meta, uint32_t seq, uint16_t worker, uint16_t remote) {
  memcpy(meta, &seq, 4);
  memcpy(meta + 4, &worker, 2);
  memcpy(meta + 6, &remote, 2);
  for (uint32_t i = 8; i < kPeerMetaLen; i++) meta[i] = static_cast<char>(seq + i);
}

const char* PatternData(uint32_t seq) {
  static const std::vector<char> p = [] {
    std::vector<char> v(65536 + 512);
    for (size_t i = 0; i < v.size(); i++) v[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
    return v;
  }();
  return p.data() + seq % 509;
}

uint32_t CycleLen(uint32_t seq) {
  static const uint32_t sizes[] = {0, 1, 16896, 16897, 65536};
  return sizes[seq % 5];
}

bool CheckPatterned(const BufVectorT& msg, uint32_t* seq, uint16_t* worker, uint16_t* remote) {
  if (msg.iov_num < 1 || msg.iov[0].iov_len != kPeerMetaLen) return false;
  const char* meta = static_cast<const char*>(msg.iov[0].iov_base);
  memcpy(seq, meta, 4);
  memcpy(worker, meta + 4, 2);
  memcpy(remote, meta + 6, 2);
  for (uint32_t i = 8; i < kPeerMetaLen; i++)
    if (meta[i] != static_cast<char>(*seq + i)) return false;
  uint32_t len = CycleLen(*seq);
  if (msg.iov_num != (len != 0 ? 2 : 1)) return false;
  return len == 0 || (msg.iov[1].iov_len == len && memcmp(msg.iov[1].iov_base, PatternData(*seq), len) == 0);
}

namespace {

constexpr const char* kPeerEnv = "TARN_POSIX_PEER";

struct ChildState {
  std::map<std::tuple<uint64_t, uint16_t, uint16_t>, int64_t> last;
  uint64_t ok = 0;
  uint64_t bad = 0;
  uint64_t echoed = 0;
  bool echo = false;
};
ChildState* g_child = nullptr;

struct Held {
  iovec iov[2];
  int num;
};

void ChildOnRecv(uint64_t conn, uint16_t sub_queue, uint8_t, BufVectorT* msgs, int count, void*) {
  for (int i = 0; i < count; i++) {
    uint32_t seq = 0;
    uint16_t w = 0, r = 0;
    bool good = CheckPatterned(msgs[i], &seq, &w, &r) && r == sub_queue;
    auto key = std::make_tuple(conn, w, r);
    auto it = g_child->last.find(key);
    if (good && it != g_child->last.end() && static_cast<int64_t>(seq) <= it->second) good = false;
    g_child->last[key] = seq;
    (good ? g_child->ok : g_child->bad)++;
    if (g_child->echo) {
      auto* held =
          new Held{{msgs[i].iov[0], msgs[i].iov_num > 1 ? msgs[i].iov[1] : iovec{}}, msgs[i].iov_num};
      BufVectorT back{held->iov, held->num};
      Mode mode{0, 0, w};
      int sent = 0;
      if (SendMessage(conn, sub_queue, &back, 1, &mode, held, &sent) == 0) continue;
      g_child->bad++;
      ReturnMem(&back);
      delete held;
      continue;
    }
    ReturnMem(&msgs[i]);
  }
}

void ChildOnSend(uint64_t, void* ctx, uint32_t ret) {
  auto* held = static_cast<Held*>(ctx);
  if (held == nullptr) return;
  (ret != 0 ? g_child->bad : g_child->echoed)++;
  BufVectorT m{held->iov, held->num};
  ReturnMem(&m);
  delete held;
}

void Say(int fd, const std::string& line) {
  fflush(nullptr);  // the library's log lines, before a failing child's _exit
  ssize_t n = write(fd, line.data(), line.size());
  (void)n;
}

constexpr uint32_t kCommandTurns = 256;  // polling turns between two looks at the command pipe

[[noreturn]] void ChildMain(const PeerOptions& o, int cmd, int out) {
  ChildState state;
  state.echo = o.echo;
  g_child = &state;
  // TARN_PEER_LOG in the environment: the peer logs from info up (a failing test's diagnosis).
  SetNetLogLevels(getenv("TARN_PEER_LOG") != nullptr ? 2 : 5);
  std::unique_ptr<UlexStackEnv> stack;
  // A failed start says why and ends; the stack's configuration directory goes first.
  auto fail = [&](const char* line) {
    Say(out, line);
    stack.reset();
    _exit(1);
  };
  if (!o.vdev.empty()) {
    stack = std::make_unique<UlexStackEnv>(std::vector<std::string>{o.vdev}, o.stack_ip, "veth_ustk", kUlexTrafficConf,
                                           512);
    if (stack->eal() != 0 || o.workers != 1) {
      fail("E eal\n");
    }
  }
  // A ulex worker takes the stack core of its thread's CPU.
  if (o.cpu >= 0 && !PinTo(o.cpu)) {
    fail("E cpu\n");
  }
  std::string cores = "[" + std::to_string(o.cpu) + "]";
  InitOptions io{};
  io.worker_num = static_cast<uint32_t>(o.workers);
  io.domain_num = 2;
  io.domains[0] = yv_domain_opt_t{0, 0, YV_SERVICE_CLIENT, 0, 256};
  io.domains[1] = yv_domain_opt_t{0, 0, YV_SERVICE_SERVER, 0, 256};
  io.transport = o.transport;
  io.ip_addr_num = 1;
  inet_pton(AF_INET, (o.dev_ip.empty() ? o.ip : o.dev_ip).c_str(), io.ip_addr[0]);
  io.cpu = cores.c_str();
  io.init_dpdk = 1;
  uint32_t mask = YV_OPT_WORKER_NUM | YV_OPT_DOMAINS | YV_OPT_TRANSPORT | YV_OPT_IP_ADDR_NUM | YV_OPT_IP_ADDR;
  if (o.transport & YV_TRANSPORT_ULEX_MASK) mask |= YV_OPT_ULEX_CPU | YV_OPT_ULEX_INIT_DPDK;
  if (o.cross) mask |= YV_OPT_TCP_CROSS_COMM;
  if (YvInit(&io, mask) != 0) {
    fail("E init\n");
  }
  uint64_t wrs = 2ull * 2 * static_cast<uint64_t>(o.workers) * 256;
  size_t size = wrs * (256 + 16896) + (64u << 20);
  void* mem = calloc(1, size);
  if (mem == nullptr || RegisterMems(mem, size) < 0) {
    fail("E mem\n");
  }
  RegisterReceiveCallback(0, 0xFFFF, ChildOnRecv);
  RegisterSendCallback(0, ChildOnSend);
  for (int w = 0; w < o.workers; w++) {
    WorkerInitOptions wo{YV_SERVICE_SERVER};
    if (YvWorkerInit(static_cast<uint16_t>(w), &wo) != 0) {
      fail("E worker\n");
    }
  }
  EntityAddrT addr{};
  inet_pton(AF_INET, o.ip.c_str(), addr.ip);
  addr.port = htons(o.port);
  if (StartServer(&addr, o.workers, nullptr, nullptr) != 0) {
    fail("E listen\n");
  }
  Say(out, "R\n");
  fcntl(cmd, F_SETFL, fcntl(cmd, F_GETFL) | O_NONBLOCK);
  for (uint32_t turn = 0;; turn++) {
    for (int w = 0; w < o.workers; w++) PollCompletion(static_cast<uint16_t>(w), YV_SERVICE_SERVER, 0, 128);
    // A read of the command pipe is a system call: on every turn it took a fifth of a busy-polling echo's
    // core. Commands wait a few hundred turns at most, microseconds.
    if (turn % kCommandTurns != 0) continue;
    char c;
    ssize_t n = read(cmd, &c, 1);
    if (n == 1 && c == 'q') {
      const TcpWrkPriv_t* tp = tcp_wrk_priv(&get_yv_ctx()->workers[0], YV_PRIV_USER_TCP);
      unsigned port = tp != nullptr ? tp->listen_port : 0;
      unsigned flows = tp != nullptr ? __atomic_load_n(&tp->tcp_flow, __ATOMIC_ACQUIRE) : 0;
      Say(out, std::to_string(state.ok) + " " + std::to_string(state.bad) + " " + std::to_string(state.echoed) + " " +
                   std::to_string(port) + " " + std::to_string(flows) + "\n");
    } else if (n == 0 || (n == 1 && c == 'x')) {
      stack.reset();  // its configuration directory goes with it
      _exit(0);
    }
  }
}

// The longest a child whose command pipe was closed is given to end before SIGKILL.
constexpr int kOrderlyEndMs = 10000;

bool ReadLine(int fd, std::string* line, int timeout_ms) {
  line->clear();
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) <= 0) return false;
    char c;
    if (read(fd, &c, 1) != 1) return false;
    if (c == '\n') return true;
    *line += c;
  }
}

}  // namespace

int RunPeerMain() {
  const char* settings = getenv(kPeerEnv);
  if (settings == nullptr) return 2;
  char ip[64], dev_ip[64], vdev[256], stack_ip[64];
  unsigned port = 0, transport = 0;
  int workers = 0, echo = 0, cmd = -1, out = -1, cross = 0, cpu = -1;
  if (sscanf(settings, "%63s %u %d %d %d %d %u %d %d %63s %255s %63s", ip, &port, &workers, &echo, &cmd, &out,
             &transport, &cross, &cpu, dev_ip, vdev, stack_ip) != 12)
    _exit(2);
  unsetenv(kPeerEnv);
  auto text = [](const char* s) { return strcmp(s, "-") == 0 ? std::string() : std::string(s); };
  PeerOptions o;
  o.ip = ip;
  o.port = static_cast<uint16_t>(port);
  o.workers = workers;
  o.echo = echo != 0;
  o.transport = static_cast<uint8_t>(transport);
  o.cross = cross != 0;
  o.cpu = cpu;
  o.dev_ip = text(dev_ip);
  o.vdev = text(vdev);
  o.stack_ip = text(stack_ip);
  ChildMain(o, cmd, out);
}

ServerPeer::ServerPeer(const PeerOptions& options, const std::function<void()>& in_child) {
  int to_child[2], from_child[2];
  if (pipe(to_child) != 0) return;
  if (pipe(from_child) != 0) {
    close(to_child[0]);
    close(to_child[1]);
    return;
  }
  // The child runs the peer program afresh: a forked copy of a process that has a context would inherit it.
  auto word = [](const std::string& s) { return s.empty() ? std::string("-") : s; };
  char settings[768];
  snprintf(settings, sizeof(settings), "%s %u %d %d %d %d %u %d %d %s %s %s", options.ip.c_str(),
           static_cast<unsigned>(options.port), options.workers, options.echo ? 1 : 0, to_child[0], from_child[1],
           static_cast<unsigned>(options.transport), options.cross ? 1 : 0, options.cpu, word(options.dev_ip).c_str(),
           word(options.vdev).c_str(), word(options.stack_ip).c_str());
  pid_ = fork();
  if (pid_ == 0) {
    close(to_child[1]);
    close(from_child[0]);
    if (in_child) in_child();
    setenv(kPeerEnv, settings, 1);
    char program[] = TARN_TRANSPORT_PEER;
    char* argv[] = {program, nullptr};
    execv(program, argv);
    _exit(127);
  }
  close(to_child[0]);
  close(from_child[1]);
  // A peer started later must not hold this one's pipes open.
  fcntl(to_child[1], F_SETFD, FD_CLOEXEC);
  fcntl(from_child[0], F_SETFD, FD_CLOEXEC);
  cmd_ = to_child[1];
  out_ = from_child[0];
}

ServerPeer::~ServerPeer() {
  // At the end of its command pipe the child removes its stack's directory and exits; the end of its output
  // says it is gone (no other process holds either pipe's end: they are closed at exec). Kill is for a child
  // that never comes to read it (a hung one): the bound is a safety net, not a pace.
  if (pid_ > 0 && cmd_ >= 0) {
    close(cmd_);
    cmd_ = -1;
    std::string line;
    while (ReadLine(out_, &line, kOrderlyEndMs)) {
    }
  }
  Kill();
  if (cmd_ >= 0) close(cmd_);
  if (out_ >= 0) close(out_);
}

bool ServerPeer::WaitReady(int timeout_ms) {
  std::string line;
  return pid_ > 0 && ReadLine(out_, &line, timeout_ms) && line == "R";
}

bool ServerPeer::Report(PeerReport* report, int timeout_ms) {
  if (pid_ <= 0 || write(cmd_, "q", 1) != 1) return false;
  std::string line;
  if (!ReadLine(out_, &line, timeout_ms)) return false;
  unsigned long long ok = 0, bad = 0, echoed = 0;
  unsigned port = 0, flows = 0;
  if (sscanf(line.c_str(), "%llu %llu %llu %u %u", &ok, &bad, &echoed, &port, &flows) != 5) return false;
  report->ok = ok;
  report->bad = bad;
  report->echoed = echoed;
  report->ulex_port = static_cast<uint16_t>(port);
  report->ulex_flows = flows;
  return true;
}

void ServerPeer::Kill() {
  if (pid_ <= 0) return;
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

}  // namespace quarn::tarn::transport::testutil
