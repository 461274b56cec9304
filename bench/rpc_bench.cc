// rpc_bench: throughput and latency of the RPC runtime with an echo service.
//
//   rpc_bench --server --port=8200
//   rpc_bench --client --server=127.0.0.1:8200 --connections=1 --concurrency=64 --payload=64 --seconds=10
//   rpc_bench --client --stream --server=127.0.0.1:8200 --connections=1 --payload=1024 --seconds=10
//   rpc_bench --client --idle=100 --server=127.0.0.1:8200 --server_pid=PID --seconds=10
//   rpc_bench --client --anchor --raw_port=P --server=127.0.0.1:8200 --server_pid=PID --connections=1
//             --concurrency=1 --payload=16 --rounds=3
//
// The server echoes the message and the attachment, and also runs the anchor's echo end: a plain kernel-TCP
// listener (its port printed as "raw_port") whose connection threads send back every `payload` bytes they
// read with blocking recv and send. The client keeps `concurrency` calls in flight on each of `connections`
// connections for `seconds` seconds (after a one-second warm-up that is not counted), then prints calls per
// second and latency percentiles. Every latency is taken by the client per call: from just before the call
// is made to the start of its completion (which makes the slot's next call). With --stream, each connection
// opens one stream with an Echo call and writes `payload`-byte messages as fast as flow control allows; the
// server's stream handler counts them; the client prints messages/s and MB/s.
//
// --threads=T: T client threads make synchronous calls in a loop instead (spread over the
// connections; --concurrency is then ignored), each timed around the call. CPU: the client prints the CPU
// time it and, given --server_pid (the server prints its pid), the server spent per call in the measured
// window, from /proc/<pid>/stat (user + system). --idle=N opens N connections, makes one call on each,
// then only measures the CPU both processes spend over --seconds while the connections sit idle.
// --anchor (one connection, one call in flight, --raw_port of the server) alternates, --rounds times, a
// phase of calls with a phase of the anchor: a ping-pong of the same payload between this process and the
// server's echo end over loopback (TCP_NODELAY on both ends), each round trip timed as a call is (just before
// the send to the end of the full echo), each phase with its own one-second warm-up and the same length,
// the CPU of both processes read the same way. Odd rounds run the calls first, even rounds the anchor
// (--anchor_first: the other way round). The client prints each round, then the medians over the rounds
// (calls, percentiles, CPU per call and side for both) and the ratios of the call's percentiles over the
// anchor's. Other --name=value arguments set the runtime's gflags (for example --rpc_event_threads=2).
#include <gflags/gflags.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/tcp.h>
#include <unistd.h>

#include "bench_util.h"
#include "echo.pb.h"
#include "rpc/channel.h"
#include "rpc/closure.h"
#include "rpc/controller.h"
#include "rpc/server.h"
#include "rpc/stream.h"
#include "rpc/string_util.h"

namespace {

namespace rpc = quarn::tarn::rpc;

struct Args {
  bool server_mode = false;
  bool client_mode = false;
  bool stream_mode = false;
  bool anchor = false;  // also the raw-socket ping-pong of the same payload, rounds alternated
  bool anchor_first = false;  // odd rounds start with the anchor (and even rounds with the calls)
  int port = 8200;
  int raw_port = 0;   // the server's raw echo port (the anchor)
  int rounds = 1;     // with --anchor: phases of calls and of the anchor, alternated
  std::string server = "127.0.0.1:8200";
  int connections = 1;
  int concurrency = 64;
  int payload = 64;
  int seconds = 10;
  int threads = 0;     // > 0: synchronous callers instead of completion chains
  int server_pid = 0;  // > 0: also report the server's CPU
  int idle = 0;        // > 0: measure idle CPU with this many connections
};

void Usage() {
  std::fprintf(
      stderr,
      "usage: rpc_bench --server --port=P\n"
      "       rpc_bench --client --server=ip:port --connections=N --concurrency=M --payload=B "
      "--seconds=S\n"
      "       rpc_bench --client --stream --server=ip:port --connections=N --payload=B --seconds=S\n"
      "       rpc_bench --client --idle=N --server=ip:port --server_pid=PID --seconds=S\n"
      "       (client options: --threads=T, --server_pid=PID, --anchor --raw_port=P --rounds=N "
      "--anchor_first)\n");
}

bool IntArg(const std::string& arg, const char* name, int* out) {
  std::string prefix = std::string("--") + name + "=";
  if (arg.compare(0, prefix.size(), prefix) != 0) return false;
  if (!rpc::StringToInt(arg.substr(prefix.size()), out) || *out < 0) {
    std::fprintf(stderr, "bad value in %s\n", arg.c_str());
    std::exit(2);
  }
  return true;
}

Args ParseArgs(int argc, char** argv) {
  Args args;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--server") {
      args.server_mode = true;
    } else if (arg == "--client") {
      args.client_mode = true;
    } else if (arg == "--stream") {
      args.stream_mode = true;
    } else if (arg == "--anchor") {
      args.anchor = true;
    } else if (arg == "--anchor_first") {
      args.anchor_first = true;
    } else if (arg.compare(0, 9, "--server=") == 0) {
      args.server = arg.substr(9);
    } else if (IntArg(arg, "port", &args.port) || IntArg(arg, "connections", &args.connections) ||
               IntArg(arg, "concurrency", &args.concurrency) || IntArg(arg, "payload", &args.payload) ||
               IntArg(arg, "seconds", &args.seconds) || IntArg(arg, "threads", &args.threads) ||
               IntArg(arg, "server_pid", &args.server_pid) || IntArg(arg, "idle", &args.idle) ||
               IntArg(arg, "raw_port", &args.raw_port) || IntArg(arg, "rounds", &args.rounds)) {
    } else if (arg.compare(0, 2, "--") == 0 && arg.find('=') != std::string::npos) {
      std::string name = arg.substr(2, arg.find('=') - 2);
      std::string value = arg.substr(arg.find('=') + 1);
      if (google::SetCommandLineOption(name.c_str(), value.c_str()).empty()) {
        std::fprintf(stderr, "unknown option %s\n", arg.c_str());
        std::exit(2);
      }
    } else {
      Usage();
      std::exit(2);
    }
  }
  if (args.server_mode == args.client_mode || args.connections < 1 || args.concurrency < 1 || args.rounds < 1 ||
      (args.anchor && (args.raw_port == 0 || args.connections != 1 || args.concurrency != 1 || args.threads != 0))) {
    Usage();
    std::exit(2);
  }
  return args;
}

// Counts what the streams of the server receive.
class CountingHandler : public rpc::StreamInputHandler {
 public:
  int on_received_messages(rpc::StreamId, rpc::IOBuf* const messages[], size_t size) override {
    size_t bytes = 0;
    for (size_t i = 0; i < size; ++i) bytes += messages[i]->length();
    messages_.fetch_add(size, std::memory_order_relaxed);
    bytes_.fetch_add(bytes, std::memory_order_relaxed);
    return 0;
  }
  void on_idle_timeout(rpc::StreamId) override {}
  void on_closed(rpc::StreamId) override {}

 private:
  std::atomic<uint64_t> messages_{0};
  std::atomic<uint64_t> bytes_{0};
};

class EchoServiceImpl : public example::EchoService {
 public:
  void Echo(google::protobuf::RpcController* cntl_base, const example::EchoRequest* request,
            example::EchoResponse* response, google::protobuf::Closure* done) override {
    rpc::ClosureGuard done_guard(done);
    auto* cntl = static_cast<rpc::Controller*>(cntl_base);
    if (cntl->has_remote_stream()) {
      rpc::StreamOptions options;
      options.handler = &counter_;
      rpc::StreamId id;
      rpc::StreamAccept(&id, *cntl, &options);
    }
    response->set_message(request->message());
    if (!cntl->request_attachment().empty()) cntl->response_attachment().append(cntl->request_attachment());
  }

 private:
  CountingHandler counter_;
};

bool SendAll(int fd, const char* p, size_t n);

// The anchor's echo end: a loopback listener on a free port; each connection's thread sends back whatever
// it reads, with blocking recv and send (TCP_NODELAY), until the peer closes.
class RawEcho {
 public:
  RawEcho() = default;
  ~RawEcho() {
    stopping_.store(true);
    if (listener_ >= 0) ::shutdown(listener_, SHUT_RDWR);
    if (acceptor_.joinable()) acceptor_.join();
    {
      std::lock_guard<std::mutex> lock(mu_);
      for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : threads_) t.join();
    if (listener_ >= 0) ::close(listener_);
  }
  RawEcho(const RawEcho&) = delete;
  RawEcho& operator=(const RawEcho&) = delete;

  // Listens and starts accepting; the port, or 0 when it cannot listen.
  int Start() {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
        ::listen(listener_, 16) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      std::perror("raw echo listener");
      return 0;
    }
    acceptor_ = std::thread([this] { Accept(); });
    return ntohs(addr.sin_port);
  }

 private:
  void Accept() {
    while (!stopping_.load()) {
      int fd = ::accept(listener_, nullptr, nullptr);
      if (fd < 0) {
        if (errno == EINTR) continue;
        return;
      }
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
      std::lock_guard<std::mutex> lock(mu_);
      fds_.push_back(fd);
      threads_.emplace_back([fd] {
        std::vector<char> buf(1 << 16);
        for (;;) {
          ssize_t r = ::recv(fd, buf.data(), buf.size(), 0);
          if (r <= 0 || !SendAll(fd, buf.data(), static_cast<size_t>(r))) break;
        }
      });
    }
  }

  int listener_ = -1;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;  // joined by the destructor
  std::mutex mu_;
  std::vector<int> fds_;              // guarded by mu_; closed by the destructor
  std::vector<std::thread> threads_;  // guarded by mu_ until the acceptor is joined
};

int RunServer(const Args& args) {
  EchoServiceImpl service;
  rpc::Server server;
  if (server.AddService(&service, rpc::SERVER_DOESNT_OWN_SERVICE) != 0) return 1;
  if (server.Start(args.port, nullptr) != 0) return 1;
  RawEcho raw;
  const int raw_port = raw.Start();
  std::printf("rpc_bench server listening on port %d, pid %d, raw_port=%d\n", server.listen_address().port,
              static_cast<int>(getpid()), raw_port);
  std::fflush(stdout);
  server.RunUntilAskedToQuit();
  return 0;
}

// CPU seconds (user + system) a process has used so far; -1 when it cannot be read.
double ProcessCpuSeconds(int pid) {
  std::ifstream in("/proc/" + (pid > 0 ? std::to_string(pid) : std::string("self")) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return -1;
  // The command name (field 2) may hold spaces: count fields after its closing parenthesis.
  size_t close = line.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream rest(line.substr(close + 2));
  std::string field;
  unsigned long long utime = 0;
  unsigned long long stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// CPU used by the client and (when its pid is known) the server over a measured window.
class CpuWindow {
 public:
  explicit CpuWindow(int server_pid) : server_pid_(server_pid) {}
  void Start() {
    client_ = ProcessCpuSeconds(0);
    server_ = server_pid_ > 0 ? ProcessCpuSeconds(server_pid_) : -1;
  }
  void Stop() {
    client_ = ProcessCpuSeconds(0) - client_;
    server_ = server_pid_ > 0 && server_ >= 0 ? ProcessCpuSeconds(server_pid_) - server_ : -1;
  }
  double client_s() const { return client_; }
  double server_s() const { return server_; }  // < 0: unknown

 private:
  const int server_pid_;
  double client_ = 0;
  double server_ = -1;
};

void PrintCpuPerCall(const CpuWindow& cpu, double calls) {
  if (calls <= 0) return;
  std::printf("cpu_us_per_call: client=%.1f", cpu.client_s() * 1e6 / calls);
  if (cpu.server_s() >= 0) std::printf(" server=%.1f", cpu.server_s() * 1e6 / calls);
  std::printf("\n");
}

// One chain of calls: the completion of a call issues the next, so a slot always has one call in
// flight. Only its own chain touches it, one completion at a time.
struct Slot {
  example::EchoService_Stub* stub = nullptr;
  rpc::Controller cntl;
  example::EchoRequest request;
  example::EchoResponse response;
  std::chrono::steady_clock::time_point sent;  // just before the call in flight was made
  std::vector<double> latencies_us;
  uint64_t errors = 0;
};

std::atomic<bool> g_measuring{false};
std::atomic<bool> g_stopping{false};
std::atomic<int> g_running{0};

void Issue(Slot* slot);

// The slot's call, made at `sent`, ends: its latency is counted (in the measured window) and, unless the
// phase is stopping, the next call is made.
void Finish(Slot* slot) {
  const auto now = std::chrono::steady_clock::now();
  if (g_measuring.load(std::memory_order_relaxed)) {
    if (slot->cntl.Failed()) {
      ++slot->errors;
    } else {
      slot->latencies_us.push_back(std::chrono::duration<double, std::micro>(now - slot->sent).count());
    }
  }
}

void OnDone(Slot* slot) {
  Finish(slot);
  if (g_stopping.load(std::memory_order_relaxed)) {
    g_running.fetch_sub(1);
    return;
  }
  Issue(slot);
}

void Issue(Slot* slot) {
  slot->cntl.Reset();
  slot->sent = std::chrono::steady_clock::now();
  slot->stub->Echo(&slot->cntl, &slot->request, &slot->response, rpc::NewCallback(&OnDone, slot));
}

// What one measured phase gave: the latencies (us, sorted), failures, its length and the CPU both
// processes spent in it.
struct Phase {
  std::vector<double> latencies_us;
  uint64_t errors = 0;
  double seconds = 0;
  double client_cpu_s = 0;
  double server_cpu_s = -1;  // < 0: unknown

  double per_second() const { return seconds > 0 ? static_cast<double>(latencies_us.size()) / seconds : 0; }
  double pct(size_t per_mille) const { return quarn::tarn::bench::Percentile(latencies_us, per_mille); }
  double avg() const {
    double sum = 0;
    for (double v : latencies_us) sum += v;
    return latencies_us.empty() ? 0 : sum / static_cast<double>(latencies_us.size());
  }
  double cpu_us(double cpu_s) const {
    const double n = static_cast<double>(latencies_us.size() + errors);
    return n > 0 && cpu_s >= 0 ? cpu_s * 1e6 / n : -1;
  }
};

// Runs `work` (which counts only while g_measuring is set) through a one-second warm-up and `seconds`
// measured, the CPU of both processes read around the measured window; `stop` then ends the work.
template <typename Stop>
Phase Measure(const Args& args, Stop stop) {
  std::this_thread::sleep_for(std::chrono::seconds(1));  // warm-up: connections, pools, caches
  Phase phase;
  CpuWindow cpu(args.server_pid);
  auto start = std::chrono::steady_clock::now();
  cpu.Start();
  g_measuring.store(true);
  std::this_thread::sleep_for(std::chrono::seconds(args.seconds));
  g_measuring.store(false);
  cpu.Stop();
  phase.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  phase.client_cpu_s = cpu.client_s();
  phase.server_cpu_s = cpu.server_s();
  stop();
  return phase;
}

int RunStreamClient(const Args& args) {
  std::vector<std::unique_ptr<rpc::Channel>> channels;
  std::vector<rpc::StreamId> streams;
  for (int c = 0; c < args.connections; ++c) {
    rpc::ChannelOptions options;
    options.timeout_ms = 10000;
    options.connection_group = "bench-stream-" + std::to_string(c);
    auto channel = std::make_unique<rpc::Channel>();
    if (channel->Init(args.server, &options) != 0) return 1;
    rpc::Controller cntl;
    rpc::StreamId id;
    rpc::StreamOptions stream_options;
    if (rpc::StreamCreate(&id, cntl, &stream_options) != 0) return 1;
    example::EchoService_Stub stub(channel.get());
    example::EchoRequest request;
    request.set_message("open");
    example::EchoResponse response;
    stub.Echo(&cntl, &request, &response, nullptr);
    if (cntl.Failed()) {
      std::fprintf(stderr, "stream call failed: %s\n", cntl.ErrorText().c_str());
      return 1;
    }
    streams.push_back(id);
    channels.push_back(std::move(channel));
  }
  rpc::IOBuf message;
  message.append(std::string(static_cast<size_t>(args.payload), 'x'));
  std::vector<uint64_t> written(streams.size(), 0);
  std::vector<std::thread> writers;
  for (size_t i = 0; i < streams.size(); ++i) {
    writers.emplace_back([&, i] {
      while (!g_stopping.load(std::memory_order_relaxed)) {
        int rc = rpc::StreamWrite(streams[i], message);
        if (rc == 0) {
          if (g_measuring.load(std::memory_order_relaxed)) ++written[i];
          continue;
        }
        if (rc != EAGAIN) break;
        timespec due;
        clock_gettime(CLOCK_REALTIME, &due);
        due.tv_sec += 1;
        rpc::StreamWait(streams[i], &due);
      }
    });
  }
  const Phase phase = Measure(args, [&writers] {
    g_stopping.store(true);
    for (auto& t : writers) t.join();
  });
  const double elapsed = phase.seconds;
  uint64_t total = 0;
  for (uint64_t w : written) total += w;
  for (rpc::StreamId id : streams) rpc::StreamClose(id);
  double per_second = static_cast<double>(total) / elapsed;
  std::printf("stream connections=%d payload=%dB seconds=%.1f messages=%llu\n"
              "messages/s=%.0f MB/s=%.1f\n",
              args.connections, args.payload, elapsed, static_cast<unsigned long long>(total), per_second,
              per_second * args.payload / 1e6);
  std::printf("cpu_us_per_message: client=%.2f", total > 0 ? phase.client_cpu_s * 1e6 / total : 0.0);
  if (phase.server_cpu_s >= 0 && total > 0) std::printf(" server=%.2f", phase.server_cpu_s * 1e6 / total);
  std::printf("\n");
  return 0;
}

// Opens the connections, makes one call on each, then measures what both sides spend while idle.
int RunIdleClient(const Args& args) {
  std::vector<std::unique_ptr<rpc::Channel>> channels;
  for (int c = 0; c < args.idle; ++c) {
    rpc::ChannelOptions options;
    options.timeout_ms = 10000;
    options.connection_group = "bench-idle-" + std::to_string(c);
    auto channel = std::make_unique<rpc::Channel>();
    if (channel->Init(args.server, &options) != 0) return 1;
    example::EchoService_Stub stub(channel.get());
    rpc::Controller cntl;
    example::EchoRequest request;
    request.set_message("hello");
    example::EchoResponse response;
    stub.Echo(&cntl, &request, &response, nullptr);
    if (cntl.Failed()) {
      std::fprintf(stderr, "call failed: %s\n", cntl.ErrorText().c_str());
      return 1;
    }
    channels.push_back(std::move(channel));
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));  // let the pools settle
  CpuWindow cpu(args.server_pid);
  auto start = std::chrono::steady_clock::now();
  cpu.Start();
  std::this_thread::sleep_for(std::chrono::seconds(args.seconds));
  cpu.Stop();
  double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("idle connections=%d seconds=%.1f cpu_percent_of_one_core: client=%.2f", args.idle, elapsed,
              cpu.client_s() * 100 / elapsed);
  if (cpu.server_s() >= 0) std::printf(" server=%.2f", cpu.server_s() * 100 / elapsed);
  std::printf("\n");
  return 0;
}

// The anchor's ends: blocking writes and reads of whole buffers.
bool SendAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

bool RecvAll(int fd, char* p, size_t n) {
  while (n > 0) {
    ssize_t r = ::recv(fd, p, n, 0);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

// A phase of calls over the stubs' connections: chains of `concurrency` calls per connection, or `threads`
// synchronous callers.
Phase RpcPhase(const Args& args, const std::vector<std::unique_ptr<example::EchoService_Stub>>& stubs) {
  const std::string payload(static_cast<size_t>(args.payload), 'x');
  std::vector<std::unique_ptr<Slot>> slots;
  const int count = args.threads > 0 ? args.threads : args.connections * args.concurrency;
  for (int i = 0; i < count; ++i) {
    auto slot = std::make_unique<Slot>();
    // Chains: `concurrency` per connection; threads: thread i on connection (i % connections).
    slot->stub = stubs[args.threads > 0 ? i % args.connections : i / args.concurrency].get();
    slot->request.set_message(payload);
    slot->latencies_us.reserve(1 << 16);
    slots.push_back(std::move(slot));
  }
  g_stopping.store(false);
  std::vector<std::thread> callers;
  if (args.threads > 0) {
    for (auto& slot : slots) {
      Slot* s = slot.get();
      callers.emplace_back([s] {
        while (!g_stopping.load(std::memory_order_relaxed)) {
          s->cntl.Reset();
          s->sent = std::chrono::steady_clock::now();
          s->stub->Echo(&s->cntl, &s->request, &s->response, nullptr);
          Finish(s);
        }
      });
    }
  } else {
    g_running.store(static_cast<int>(slots.size()));
    for (auto& slot : slots) Issue(slot.get());
  }
  Phase phase = Measure(args, [&callers] {
    g_stopping.store(true);
    for (auto& t : callers) t.join();
    while (g_running.load() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  });
  for (auto& slot : slots) {
    phase.latencies_us.insert(phase.latencies_us.end(), slot->latencies_us.begin(), slot->latencies_us.end());
    phase.errors += slot->errors;
  }
  std::sort(phase.latencies_us.begin(), phase.latencies_us.end());
  return phase;
}

// A phase of the anchor: one connection to the server's raw echo end, `payload` bytes sent and their echo
// read in full, again and again, each round trip timed from just before the send to the end of the echo.
Phase RawPhase(const Args& args, const std::string& host) {
  Phase phase;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(args.raw_port));
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  if (::inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    std::perror("anchor connect");
    ::close(fd);
    phase.errors = 1;
    return phase;
  }
  const size_t n = static_cast<size_t>(std::max(args.payload, 1));
  std::atomic<bool> stop{false};
  std::vector<double> latencies;
  latencies.reserve(1 << 20);
  uint64_t errors = 0;
  std::thread pinger([&] {
    std::vector<char> out(n, 'x');
    std::vector<char> in(n);
    while (!stop.load(std::memory_order_relaxed)) {
      const auto sent = std::chrono::steady_clock::now();
      if (!SendAll(fd, out.data(), n) || !RecvAll(fd, in.data(), n)) {
        ++errors;
        break;
      }
      const auto now = std::chrono::steady_clock::now();
      if (g_measuring.load(std::memory_order_relaxed)) {
        latencies.push_back(std::chrono::duration<double, std::micro>(now - sent).count());
      }
    }
  });
  phase = Measure(args, [&] {
    stop.store(true);
    pinger.join();
  });
  ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
  phase.latencies_us = std::move(latencies);
  phase.errors = errors;
  std::sort(phase.latencies_us.begin(), phase.latencies_us.end());
  return phase;
}

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The median over the phases of one figure.
template <typename Figure>
double MedianOf(const std::vector<Phase>& phases, Figure figure) {
  std::vector<double> v;
  for (const Phase& p : phases) v.push_back(figure(p));
  return Median(v);
}

void PrintRound(int round, const char* what, const Phase& p) {
  std::printf("round %d %s: per_s=%.0f p50=%.1f p99=%.1f errors=%llu cpu_us client=%.1f server=%.1f\n", round, what,
              p.per_second(), p.pct(500), p.pct(990), static_cast<unsigned long long>(p.errors),
              p.cpu_us(p.client_cpu_s), p.cpu_us(p.server_cpu_s));
}

int RunClient(const Args& args) {
  std::vector<std::unique_ptr<rpc::Channel>> channels;
  std::vector<std::unique_ptr<example::EchoService_Stub>> stubs;
  for (int c = 0; c < args.connections; ++c) {
    rpc::ChannelOptions options;
    options.timeout_ms = 10000;
    options.connection_group = "bench-" + std::to_string(c);  // one connection per channel
    auto channel = std::make_unique<rpc::Channel>();
    if (channel->Init(args.server, &options) != 0) return 1;
    stubs.push_back(std::make_unique<example::EchoService_Stub>(channel.get()));
    channels.push_back(std::move(channel));
  }
  const std::string host = args.server.substr(0, args.server.rfind(':'));
  std::vector<Phase> calls, raw;
  for (int r = 1; r <= args.rounds; ++r) {
    // Odd rounds: calls, then the anchor; even rounds the other way round (--anchor_first: the reverse).
    const bool anchor_leads = (r % 2 == 0) != args.anchor_first;
    for (int turn = 0; turn < (args.anchor ? 2 : 1); ++turn) {
      const bool anchor_turn = args.anchor && (turn == 0) == anchor_leads;
      if (anchor_turn) {
        raw.push_back(RawPhase(args, host));
        PrintRound(r, "anchor", raw.back());
      } else {
        calls.push_back(RpcPhase(args, stubs));
        PrintRound(r, "rpc", calls.back());
      }
    }
  }
  // The figures below are medians over the rounds (one round: that round's).
  uint64_t errors = 0;
  size_t total = 0;
  for (const Phase& p : calls) {
    errors += p.errors;
    total += p.latencies_us.size();
  }
  auto med = [&calls](auto figure) { return MedianOf(calls, figure); };
  const double p50 = med([](const Phase& p) { return p.pct(500); });
  const double p99 = med([](const Phase& p) { return p.pct(990); });
  std::printf(
      "connections=%d concurrency=%d threads=%d payload=%dB seconds=%d rounds=%d calls=%zu errors=%llu\n"
      "qps=%.0f latency_us: avg=%.1f p50=%.1f p90=%.1f p99=%.1f p999=%.1f max=%.1f\n",
      args.connections, args.concurrency, args.threads, args.payload, args.seconds, args.rounds, total,
      static_cast<unsigned long long>(errors), med([](const Phase& p) { return p.per_second(); }),
      med([](const Phase& p) { return p.avg(); }), p50, med([](const Phase& p) { return p.pct(900); }), p99,
      med([](const Phase& p) { return p.pct(999); }),
      med([](const Phase& p) { return p.latencies_us.empty() ? 0.0 : p.latencies_us.back(); }));
  std::printf("cpu_us_per_call: client=%.1f", med([](const Phase& p) { return p.cpu_us(p.client_cpu_s); }));
  if (args.server_pid > 0) std::printf(" server=%.1f", med([](const Phase& p) { return p.cpu_us(p.server_cpu_s); }));
  std::printf("\n");
  if (args.anchor) {
    for (const Phase& p : raw) errors += p.errors;
    auto raw_med = [&raw](auto figure) { return MedianOf(raw, figure); };
    const double raw_p50 = raw_med([](const Phase& p) { return p.pct(500); });
    const double raw_p99 = raw_med([](const Phase& p) { return p.pct(990); });
    // Ratios per round, then their median: each pair ran back to back.
    std::vector<double> ratios;
    for (size_t i = 0; i < std::min(calls.size(), raw.size()); ++i) {
      if (raw[i].pct(500) > 0) ratios.push_back(calls[i].pct(500) / raw[i].pct(500));
    }
    std::printf("anchor kernel-tcp ping-pong payload=%dB latency_us: p50=%.1f p99=%.1f "
                "cpu_us_per_round_trip: anchor_client=%.1f anchor_server=%.1f\n"
                "ratio rpc/anchor p50=%.2f p99=%.2f median_of_round_p50_ratios=%.2f\n",
                args.payload, raw_p50, raw_p99, raw_med([](const Phase& p) { return p.cpu_us(p.client_cpu_s); }),
                raw_med([](const Phase& p) { return p.cpu_us(p.server_cpu_s); }), raw_p50 > 0 ? p50 / raw_p50 : 0.0,
                raw_p99 > 0 ? p99 / raw_p99 : 0.0, Median(ratios));
  }
  return errors == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  Args args = ParseArgs(argc, argv);
  if (args.server_mode) return RunServer(args);
  if (args.idle > 0) return RunIdleClient(args);
  return args.stream_mode ? RunStreamClient(args) : RunClient(args);
}
