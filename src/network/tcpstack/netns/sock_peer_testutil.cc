/*
 * Runs one end of a TCP connection in a forked child and hands its SockResult back through a pipe.
 * Start forks, and the child pins itself, enters its namespace, brings up the chosen stack and
 * lets RunJob connect or accept before running one workload. A Conn carries the function table,
 * context, socket, deadline and CPU meter through those steps. Loops that wait on the socket call
 * Pump between attempts and give up once the deadline has passed. In the parent, Wait collects the
 * report and reaps the child.
 */
#include "network/tcpstack/netns/sock_peer_testutil.h"

#include <errno.h>
#include <rte_ethdev.h>
#include <sched.h>
#include <signal.h>
#include <sys/select.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "network/tcpstack/core_testutil.h"
#include "network/tcpstack/sock.h"
#include "network/tcpstack/testing/eal_env.h"
#include "network/tcpstack/ustk_phbuf.h"
#include "tests/netns/netns_testutil.h"

namespace quarn::tarn::tcpstack::testutil {

namespace {

using Clock = std::chrono::steady_clock;

// Also the size of the receive buffers in Duplex and Stream, so no single read there is longer
// than the pattern's spare tail.
constexpr size_t kChunk = 65536;
// The stream's bytes repeat every kStreamPeriod bytes (a prime, so no shift by whole segments or writes
// leaves them in place): sender and receiver each hold the pattern once plus a write's length.
constexpr size_t kStreamPeriod = 65521;

// The byte at stream position i: for i = 2 and salt 1 it is 262 + 0 + 1 = 263, cut to 7. The
// product alone repeats every 256 bytes; the shifted term moves the values on by one every 8192
// bytes. Different salts keep the two directions of a duplex run distinguishable.
char PeerPattern(uint64_t i, int salt) {
  return static_cast<char>((i * 131 + (i >> 13) + static_cast<uint64_t>(salt)) & 0xFF);
}

// The last kChunk bytes repeat the beginning, so a slice starting at any offset below the period
// is contiguous. The worst case, offset 65520 plus 65536 bytes, ends at 131056 of 131057.
std::vector<char> StreamPattern() {
  std::vector<char> p(kStreamPeriod + kChunk);
  for (size_t i = 0; i < p.size(); i++) p[i] = PeerPattern(i % kStreamPeriod, 3);
  return p;
}

// Prints errno as it stands on entry, so call this before anything that could overwrite it. After
// a timeout the number is just what an earlier call left behind.
void Fail(SockResult* r, const char* what) {
  r->ok = false;
  snprintf(r->error, sizeof(r->error), "%s (errno %d)", what, errno);
}

double Seconds(Clock::time_point from) { return std::chrono::duration<double>(Clock::now() - from).count(); }

// The process clock adds up all threads, so threads the stack's libraries start are counted too.
double CpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// The pid of the ksoftirqd thread of `cpu`, or -1.
pid_t KsoftirqdOf(int cpu) {
  if (cpu < 0) return -1;
  const std::string want = "ksoftirqd/" + std::to_string(cpu);
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    // Only all-digit names are processes; this also keeps std::stol below from being given
    // anything else.
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream comm(entry.path() / "comm");
    std::string line;
    if (std::getline(comm, line) && line == want) return static_cast<pid_t>(std::stol(name));
  }
  return -1;
}

// User + system seconds of a process from /proc/<pid>/stat; 0 when unknown.
double ProcessCpuSeconds(pid_t pid) {
  if (pid <= 0) return 0;
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return 0;
  // The command name sits in parentheses and may itself hold spaces or parentheses, so fields are
  // counted from the last closing one.
  const size_t close = line.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(line.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  // The first field after the name is number 3, which makes 14 and 15 the user and system ticks.
  for (int i = 3; i <= 15 && rest >> field; i++) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  // Ticks to seconds: at 100 ticks per second, 250 ticks give 2.5. Shorter stretches than a tick
  // don't show.
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The CPU an end spends over the measured part of its data phase (SockResult::cpu_seconds).
class CpuMeter {
 public:
  // The thread is looked up once here, which keeps the walk through /proc out of the measured
  // part. Without a pinned CPU the pid is -1 and the thread's share stays 0.
  explicit CpuMeter(int cpu) : ksoftirqd_(KsoftirqdOf(cpu)) {}
  void Start() {
    own_ = CpuSeconds();
    kernel_ = ProcessCpuSeconds(ksoftirqd_);
  }
  // Needs Start first, because it subtracts the readings taken there. If the process went from 1.5
  // to 4.0 s and ksoftirqd from 2.0 to 2.3 s, the result is 2.5 + 0.3 = 2.8 s.
  void Stop(SockResult* r) const {
    r->ksoftirqd_seconds = ProcessCpuSeconds(ksoftirqd_) - kernel_;
    r->cpu_seconds = CpuSeconds() - own_ + r->ksoftirqd_seconds;
  }

 private:
  const pid_t ksoftirqd_;
  double own_ = 0;
  double kernel_ = 0;
};

// The end's table, context and socket; every wait drives the implementation's stack.
struct Conn {
  const net_impl* impl = nullptr;
  void* ctx = nullptr;
  sock* s = nullptr;
  Clock::time_point deadline;
  CpuMeter* meter = nullptr;

  void Pump() { sock_run_stack(impl, ctx); }
  bool Late() const { return Clock::now() > deadline; }
  // Only the return code matters: getting both addresses counts as being connected, and the
  // addresses are thrown away.
  bool Connected() {
    char a[64], b[64];
    return sock_getaddr(s, a, sizeof(a), nullptr, b, sizeof(b), nullptr) == 0;
  }
};

bool Accept(Conn* c, const SockJob& job, SockResult* r) {
  sock* l = sock_listen(c->impl, job.server_ip.c_str(), job.port, c->ctx);
  if (l == nullptr) {
    Fail(r, "listen");
    return false;
  }
  while ((c->s = sock_accept(l)) == nullptr) {
    if (c->Late()) {
      Fail(r, "nobody connected");
      sock_close(l);
      return false;
    }
    c->Pump();
  }
  // One connection is all a job uses, so the listener goes as soon as c->s holds it.
  sock_close(l);
  return true;
}

// The server may not listen yet: each attempt gets half a second.
bool Connect(Conn* c, const SockJob& job, SockResult* r) {
  while (!c->Late()) {
    c->s = sock_connect(c->impl, job.server_ip.c_str(), job.port, nullptr, c->ctx);
    // A null socket ends the job at once; only attempts that started but did not complete are
    // retried.
    if (c->s == nullptr) {
      Fail(r, "connect");
      return false;
    }
    auto give_up = Clock::now() + std::chrono::milliseconds(500);
    while (Clock::now() < give_up) {
      c->Pump();
      if (c->Connected()) return true;
    }
    sock_close(c->s);
    c->s = nullptr;
    // Gives the stack some turns to process the close before the next attempt begins.
    for (int i = 0; i < 100; i++) c->Pump();
  }
  Fail(r, "no connection");
  return false;
}

// Writes what the socket takes now of buf[off, len): the new offset, or -1 on a failure.
int64_t WriteSome(Conn* c, const char* buf, size_t len, size_t off) {
  iovec iov{const_cast<char*>(buf) + off, len - off};
  ssize_t w = sock_writev(c->s, &iov, 1);
  if (w > 0) return static_cast<int64_t>(off) + w;
  // "Not now" and "not connected yet" return the old offset, so the caller pumps and retries. With
  // off = 100, a write that takes 50 bytes returns 150.
  if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOTCONN)) return static_cast<int64_t>(off);
  return -1;
}

// Reads what is there: bytes (0 when none yet), or -1 at the end of the peer's stream or on a failure.
ssize_t ReadSome(Conn* c, char* buf, size_t len) {
  // The meaning of 0 is turned round: sock_recv's 0 (end of stream) becomes -1, and "nothing yet"
  // becomes 0. Callers therefore cannot tell a finished stream from an error.
  ssize_t r = sock_recv(c->s, buf, len, 0);
  if (r > 0) return r;
  if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return 0;
  return -1;
}

void Duplex(Conn* c, const SockJob& job, SockResult* r) {
  // Each end sends with its own salt and checks with the other's, so data looped back to its
  // sender fails the check.
  int mine = job.server ? 1 : 2, theirs = job.server ? 2 : 1;
  std::vector<char> out(kChunk), in(kChunk);
  uint64_t sent = 0, got = 0;
  size_t off = 0, fill = 0;
  auto start = Clock::now();
  c->meter->Start();
  while (sent < job.bytes || got < job.bytes) {
    if (c->Late()) return Fail(r, "duplex: out of time");
    c->Pump();
    if (sent < job.bytes) {
      // A new chunk is made only when the last one is fully taken, since the bytes depend on their
      // stream position. For 100000 bytes the chunks are 65536 and 34464.
      if (off == fill) {
        fill = static_cast<size_t>(std::min<uint64_t>(kChunk, job.bytes - sent));
        for (size_t i = 0; i < fill; i++) out[i] = PeerPattern(sent + i, mine);
        off = 0;
      }
      int64_t n = WriteSome(c, out.data(), fill, off);
      if (n < 0) return Fail(r, "duplex: write");
      // WriteSome returns an offset, not a count, so the bytes just taken are the difference.
      sent += static_cast<uint64_t>(n) - off;
      off = static_cast<size_t>(n);
    }
    ssize_t n;
    while ((n = ReadSome(c, in.data(), in.size())) > 0) {
      for (ssize_t i = 0; i < n; i++) {
        if (in[i] != PeerPattern(got + static_cast<uint64_t>(i), theirs)) return Fail(r, "duplex: a byte differs");
      }
      got += static_cast<uint64_t>(n);
    }
    // The peer may finish and close first; an end of stream is an error only while bytes are still
    // owed.
    if (n < 0 && got < job.bytes) return Fail(r, "duplex: the stream ended early");
  }
  r->bytes = got;
  r->seconds = Seconds(start);
  c->meter->Stop(r);
  r->ok = true;
}

void Stream(Conn* c, const SockJob& job, SockResult* r) {
  const std::vector<char> pattern = StreamPattern();
  const uint64_t total = job.warm_bytes + job.bytes;
  Clock::time_point start = Clock::now();
  bool measuring = false;
  // The measured part starts once the warm-up's bytes have passed this end.
  auto measure_from = [&](uint64_t done) {
    // Takes effect once. The calls before the loops make a job without warm-up start its clock and
    // meter before any data moves.
    if (measuring || done < job.warm_bytes) return;
    measuring = true;
    start = Clock::now();
    c->meter->Start();
  };
  if (job.server) {
    std::vector<char> buf(kChunk);
    uint64_t got = 0;
    measure_from(got);
    while (got < total) {
      if (c->Late()) return Fail(r, "stream: out of time");
      c->Pump();
      ssize_t n = ReadSome(c, buf.data(), buf.size());
      if (n < 0) return Fail(r, "stream: ended early");
      // The comparison stays inside the pattern because n is at most kChunk and the start is below
      // the period.
      if (n > 0 && std::memcmp(buf.data(), &pattern[got % kStreamPeriod], static_cast<size_t>(n)) != 0) {
        return Fail(r, "stream: a byte differs");
      }
      got += static_cast<uint64_t>(n);
      measure_from(got);
    }
    while (WriteSome(c, "k", 1, 0) == 0) {
      if (c->Late()) return Fail(r, "stream: answer");
      c->Pump();
    }
    r->bytes = got - job.warm_bytes;
  } else {
    uint64_t sent = 0;
    const char* write = nullptr;  // the current 64 KiB write, off of it sent
    size_t len = 0, off = 0;
    measure_from(sent);
    while (sent < total) {
      if (c->Late()) return Fail(r, "stream: out of time");
      c->Pump();
      if (off == len) {  // one 64 KiB write after another (the last one shorter)
        write = &pattern[sent % kStreamPeriod];
        len = static_cast<size_t>(std::min<uint64_t>(kChunk, total - sent));
        off = 0;
      }
      int64_t n = WriteSome(c, write, len, off);
      if (n < 0) return Fail(r, "stream: write");
      sent += static_cast<uint64_t>(n) - off;
      off = static_cast<size_t>(n);
      measure_from(sent);
    }
    char k;
    ssize_t n;
    // Waiting for the server's byte makes the client's time run until the data has been received
    // and checked, not merely accepted for sending.
    while ((n = ReadSome(c, &k, 1)) == 0) {
      if (c->Late()) return Fail(r, "stream: no answer");
      c->Pump();
    }
    if (n < 0) return Fail(r, "stream: no answer");
    r->bytes = sent - job.warm_bytes;
  }
  r->seconds = Seconds(start);
  c->meter->Stop(r);
  r->ok = true;
}

// msg_size bytes in full, written or read.
bool Exchange(Conn* c, char* buf, size_t len, bool write) {
  // Carries partial progress across passes, so a message may take any number of reads or writes.
  // False covers a passed deadline, a failure and an end of stream alike.
  size_t done = 0;
  while (done < len) {
    if (c->Late()) return false;
    c->Pump();
    if (write) {
      int64_t n = WriteSome(c, buf, len, done);
      if (n < 0) return false;
      done = static_cast<size_t>(n);
    } else {
      ssize_t n = ReadSome(c, buf + done, len - done);
      if (n < 0) return false;
      done += static_cast<size_t>(n);
    }
  }
  return true;
}

void PingPong(Conn* c, const SockJob& job, SockResult* r) {
  std::vector<char> msg(static_cast<size_t>(job.msg_size), 'p');
  auto start = Clock::now();
  if (job.server) {
    // Without warm-up rounds the meter starts here, because the check in the loop skips round 0.
    if (job.warm_rounds == 0) c->meter->Start();
    // The server keeps no round limit: it answers until the client's stream ends.
    for (int answered = 0;; answered++) {
      if (answered == job.warm_rounds && answered > 0) {
        start = Clock::now();
        c->meter->Start();
      }
      size_t done = 0;
      while (done < msg.size()) {
        if (c->Late()) return Fail(r, "ping-pong: out of time");
        c->Pump();
        ssize_t n = ReadSome(c, msg.data() + done, msg.size() - done);
        if (n < 0) {
          // The client closes after its last round.
          r->ok = done == 0;
          if (!r->ok) Fail(r, "ping-pong: a message cut short");
          r->seconds = Seconds(start);
          c->meter->Stop(r);
          return;
        }
        done += static_cast<size_t>(n);
      }
      if (!Exchange(c, msg.data(), msg.size(), true)) return Fail(r, "ping-pong: answer");
      if (answered >= job.warm_rounds) r->bytes += msg.size();
    }
  }
  std::vector<double> rtt;
  rtt.reserve(static_cast<size_t>(job.rounds));
  for (int i = 0; i < job.warm_rounds + job.rounds; i++) {
    if (i == job.warm_rounds) {
      start = Clock::now();
      c->meter->Start();
    }
    auto t0 = Clock::now();
    if (!Exchange(c, msg.data(), msg.size(), true) || !Exchange(c, msg.data(), msg.size(), false)) {
      return Fail(r, "ping-pong: round");
    }
    if (i >= job.warm_rounds) rtt.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  std::sort(rtt.begin(), rtt.end());
  // Picks from the sorted samples without interpolating: with 200 rounds the median is index 100
  // and p99 is index 198.
  r->p50_us = rtt.empty() ? 0 : rtt[rtt.size() / 2];
  r->p99_us = rtt.empty() ? 0 : rtt[std::min(rtt.size() - 1, rtt.size() * 99 / 100)];
  r->bytes = static_cast<uint64_t>(job.rounds) * msg.size();
  r->seconds = Seconds(start);
  c->meter->Stop(r);
  r->ok = true;
}

void RunJob(Conn* c, const SockJob& job, SockResult* r) {
  // Both leave c->s null when they fail, so there is no connection to close here.
  if (!(job.server ? Accept(c, job, r) : Connect(c, job, r))) return;
  switch (job.workload) {
    case SockWorkload::kDuplex:
      Duplex(c, job, r);
      break;
    case SockWorkload::kStream:
      Stream(c, job, r);
      break;
    case SockWorkload::kPingPong:
      PingPong(c, job, r);
      break;
  }
  sock_close(c->s);
  c->s = nullptr;
  // Let the close go out and finish; the stack's loop answers 0 once its core holds no stream.
  auto until = Clock::now() + std::chrono::seconds(3);
  // Bounded to three seconds, so a stream that lingers cannot hold the child's report back for
  // long.
  while (sock_run_stack(c->impl, c->ctx) > 0 && Clock::now() < until) {
  }
}

// The steps build on each other: EAL, packet buffers, library, context. The configuration
// directory is handed to the caller so that it outlasts this function.
bool StartStack(const SockPeerEnd& end, std::unique_ptr<StackConfDir>* conf, Conn* c, SockResult* r) {
  testing::EalOptions options;
  options.memory_mib = 512;
  std::string vdev = end.vdev.empty() ? "net_af_packet0,iface=" + end.iface : end.vdev;
  // The stack may keep the name it was given: one per (child) process.
  static std::string device;
  // The device name is what precedes the first comma: "net_memif0,role=server" gives "net_memif0".
  // Without a comma the whole string is used.
  device = vdev.substr(0, vdev.find(','));
  options.vdevs = {vdev};
  options.shared_config = device.rfind("net_memif", 0) == 0;
  if (testing::StartEal(options) != 0) {
    Fail(r, "EAL");
    return false;
  }
  if (phtcp_phbuf_init(1ULL << 30, nullptr) != 0) {
    Fail(r, "phbuf");
    return false;
  }
  *conf =
      std::make_unique<StackConfDir>(end.ip, 24, "veth_ustk",
                                     "  txmbuf_pool_size = 8192;\n  sock_rcv_seg = 8192;\n  rxmbuf_pool_size = 4096;\n"
                                     "  tcp_timewait = 1;\n  sndbuf = 262144;\n  rcvbuf = 262144;\n");
  ustk_init_params params = (*conf)->Params({0}, device.c_str());
  params.no_tx_data_pool = 0;
  c->impl = sock_library_init("phtcp", &params);
  if (c->impl == nullptr) {
    Fail(r, "phtcp init");
    return false;
  }
  c->ctx = create_sock_context(c->impl, 0);
  if (c->ctx == nullptr) {
    Fail(r, "phtcp context");
    return false;
  }
  // A memif link comes up only once the two processes have met on its socket: connecting before that
  // fails at once.
  int port = testing::PortOf(device);
  rte_eth_link link{};
  // A device whose link is already up passes straight through, and a failed query ends the wait
  // without an error.
  while (port >= 0 && rte_eth_link_get_nowait(static_cast<uint16_t>(port), &link) == 0 && !link.link_status) {
    if (c->Late()) {
      Fail(r, "the link stayed down");
      return false;
    }
    c->Pump();
  }
  return true;
}

[[noreturn]] void RunChild(const SockPeerEnd& end, const SockJob& job, int fd) {
  SockResult r;
  // Done before any stack starts, because threads created later inherit the CPU mask.
  if (end.cpu >= 0) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(end.cpu, &set);
    sched_setaffinity(0, sizeof(set), &set);
  }
  CpuMeter meter(end.cpu);
  Conn c;
  // The deadline starts before the stack does, so start-up time comes out of the same allowance as
  // the job.
  c.deadline = Clock::now() + job.deadline;
  c.meter = &meter;
  std::unique_ptr<StackConfDir> conf;
  if (!end.ns.empty() && ::quarn::tarn::testing::netns::VethPair::Enter(end.ns) != 0) {
    Fail(&r, "namespace");
  } else if (end.stack ? StartStack(end, &conf, &c, &r) : (c.impl = sock_library_init("posix", nullptr)) != nullptr) {
    // StartStack has already made the context for the other case.
    if (!end.stack) c.ctx = create_sock_context(c.impl, 0);
    RunJob(&c, job, &r);
  }
  // The context goes before the library it belongs to, and this also runs when the job itself
  // failed.
  if (end.stack && c.ctx != nullptr) {
    destroy_sock_context(c.impl, c.ctx);
    sock_library_fini(c.impl);
  }
  conf.reset();  // exit() unwinds no frame: the stack's configuration directory goes here
  // The raw struct can cross the pipe because both ends are the same program and SockResult holds
  // no pointers.
  ssize_t w = write(fd, &r, sizeof(r));
  close(fd);
  exit(w == static_cast<ssize_t>(sizeof(r)) ? 0 : 1);
}

}  // namespace

// Covers a child that Wait never collected: it is killed, then reaped so no zombie stays behind.
SockPeerProcess::~SockPeerProcess() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (fd_ >= 0) close(fd_);
}

bool SockPeerProcess::Start(const SockPeerEnd& end, const SockJob& job) {
  int fds[2];
  if (pipe(fds) != 0) return false;
  // Empties the stdio buffers before the fork; otherwise the child's exit() would print its copy
  // of pending output again.
  fflush(nullptr);
  pid_t pid = fork();
  if (pid < 0) {
    close(fds[0]);
    close(fds[1]);
    return false;
  }
  if (pid == 0) {
    close(fds[0]);
    RunChild(end, job, fds[1]);
  }
  // With the parent's copy of the write end closed, a child that dies unreported shows up as end
  // of file in Wait.
  close(fds[1]);
  pid_ = pid;
  fd_ = fds[0];
  return true;
}

SockResult SockPeerProcess::Wait(std::chrono::seconds wait) {
  SockResult r;
  auto deadline = Clock::now() + wait;
  size_t got = 0;
  while (got < sizeof(r) && Clock::now() < deadline) {
    // The set and timeout are rebuilt on every pass because select changes them. The 100 ms limit
    // lets the loop look at its deadline again.
    fd_set set;
    FD_ZERO(&set);
    FD_SET(fd_, &set);
    timeval tv{0, 100000};
    if (select(fd_ + 1, &set, nullptr, nullptr, &tv) <= 0) continue;
    ssize_t n = read(fd_, reinterpret_cast<char*>(&r) + got, sizeof(r) - got);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  if (got < sizeof(r)) {
    // Drops whatever part of a report had arrived, so the caller never sees a half-filled result.
    r = SockResult{};
    snprintf(r.error, sizeof(r.error), "the peer process did not report");
    kill(pid_, SIGKILL);
  }
  waitpid(pid_, nullptr, 0);
  // The pid may be reused once reaped, so clearing it keeps the destructor from killing a
  // stranger.
  pid_ = -1;
  return r;
}

}  // namespace quarn::tarn::tcpstack::testutil
