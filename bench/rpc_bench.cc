// rpc_bench: throughput and latency of the RPC runtime with an echo service.
//
//   rpc_bench --server --port=8200
//   rpc_bench --client --server=127.0.0.1:8200 --connections=1 --concurrency=64 --payload=64 --seconds=10
//   rpc_bench --client --stream --server=127.0.0.1:8200 --connections=1 --payload=1024 --seconds=10
//   rpc_bench --client --idle=100 --server=127.0.0.1:8200 --server_pid=PID --seconds=10
//   rpc_bench --client --anchor --server=127.0.0.1:8200 --connections=1 --concurrency=1 --payload=16
//
// The server echoes the message and the attachment. The client keeps `concurrency` calls in flight on
// each of `connections` connections for `seconds` seconds (after a one-second warm-up that is not
// counted), then prints calls per second and latency percentiles. With --stream, each connection
// opens one stream with an Echo call and writes `payload`-byte messages as fast as flow control
// allows; the server's stream handler counts them; the client prints messages/s and MB/s.
//
// --threads=T: T client threads make synchronous calls in a loop instead (spread over the
// connections; --concurrency is then ignored). CPU: the client prints the CPU time it and, given
// --server_pid (the server prints its pid), the server spent per call in the measured window, from
// /proc/<pid>/stat (user + system). --idle=N opens N connections, makes one call on each, then only
// measures the CPU both processes spend over --seconds while the connections sit idle. --anchor
// (with one connection and one call in flight) then runs, in the same process for the same time, a
// kernel-TCP ping-pong of the same payload between two threads on loopback (blocking send and recv,
// TCP_NODELAY) and prints its percentiles beside the runtime's, with the ratio of the medians. Other
// --name=value arguments set the runtime's gflags (for example --rpc_event_threads=2).
#include <gflags/gflags.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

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
  bool anchor = false;  // also the raw-socket ping-pong of the same payload
  int port = 8200;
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
      "       (client options: --threads=T, --server_pid=PID, --anchor)\n");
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
    } else if (arg.compare(0, 9, "--server=") == 0) {
      args.server = arg.substr(9);
    } else if (IntArg(arg, "port", &args.port) || IntArg(arg, "connections", &args.connections) ||
               IntArg(arg, "concurrency", &args.concurrency) || IntArg(arg, "payload", &args.payload) ||
               IntArg(arg, "seconds", &args.seconds) || IntArg(arg, "threads", &args.threads) ||
               IntArg(arg, "server_pid", &args.server_pid) || IntArg(arg, "idle", &args.idle)) {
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
  if (args.server_mode == args.client_mode || args.connections < 1 || args.concurrency < 1) {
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

int RunServer(const Args& args) {
  EchoServiceImpl service;
  rpc::Server server;
  if (server.AddService(&service, rpc::SERVER_DOESNT_OWN_SERVICE) != 0) return 1;
  if (server.Start(args.port, nullptr) != 0) return 1;
  std::printf("rpc_bench server listening on port %d, pid %d\n", server.listen_address().port,
              static_cast<int>(getpid()));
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
  std::vector<uint32_t> latencies_us;
  uint64_t errors = 0;
};

std::atomic<bool> g_measuring{false};
std::atomic<bool> g_stopping{false};
std::atomic<int> g_running{0};

void Issue(Slot* slot);

void OnDone(Slot* slot) {
  if (g_measuring.load(std::memory_order_relaxed)) {
    if (slot->cntl.Failed()) {
      ++slot->errors;
    } else {
      slot->latencies_us.push_back(static_cast<uint32_t>(slot->cntl.latency_us()));
    }
  }
  if (g_stopping.load(std::memory_order_relaxed)) {
    g_running.fetch_sub(1);
    return;
  }
  Issue(slot);
}

void Issue(Slot* slot) {
  slot->cntl.Reset();
  slot->stub->Echo(&slot->cntl, &slot->request, &slot->response, rpc::NewCallback(&OnDone, slot));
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
  std::this_thread::sleep_for(std::chrono::seconds(1));  // warm-up
  CpuWindow cpu(args.server_pid);
  auto start = std::chrono::steady_clock::now();
  cpu.Start();
  g_measuring.store(true);
  std::this_thread::sleep_for(std::chrono::seconds(args.seconds));
  g_measuring.store(false);
  cpu.Stop();
  double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  g_stopping.store(true);
  for (auto& t : writers) t.join();
  uint64_t total = 0;
  for (uint64_t w : written) total += w;
  for (rpc::StreamId id : streams) rpc::StreamClose(id);
  double per_second = static_cast<double>(total) / elapsed;
  std::printf("stream connections=%d payload=%dB seconds=%.1f messages=%llu\n"
              "messages/s=%.0f MB/s=%.1f\n",
              args.connections, args.payload, elapsed, static_cast<unsigned long long>(total), per_second,
              per_second * args.payload / 1e6);
  std::printf("cpu_us_per_message: client=%.2f", total > 0 ? cpu.client_s() * 1e6 / total : 0.0);
  if (cpu.server_s() >= 0 && total > 0) std::printf(" server=%.2f", cpu.server_s() * 1e6 / total);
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

// The anchor: one byte stream between two threads of this process over loopback, the echo thread
// sending back every `payload` bytes it reads, the other timing each send-to-full-echo round trip.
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

// Round-trip latencies (us, sorted) of the ping-pong over `seconds` after a one-second warm-up;
// `*cpu_s`: the CPU time this process spent in that window (both threads; the runtime's sit idle).
std::vector<uint32_t> RawPingPong(int payload, int seconds, double* cpu_s) {
  *cpu_s = 0;
  std::vector<uint32_t> latencies;
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      ::listen(listener, 1) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    std::perror("anchor listener");
    if (listener >= 0) ::close(listener);
    return latencies;
  }
  const size_t n = static_cast<size_t>(std::max(payload, 1));
  std::thread echo([listener, n] {
    int fd = ::accept(listener, nullptr, nullptr);
    if (fd < 0) return;
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    std::vector<char> buf(n);
    while (RecvAll(fd, buf.data(), n) && SendAll(fd, buf.data(), n)) {
    }
    ::close(fd);
  });
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    std::perror("anchor connect");
  } else {
    std::vector<char> out(n, 'x');
    std::vector<char> in(n);
    latencies.reserve(1 << 20);
    const auto warm_end = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    const auto end = warm_end + std::chrono::seconds(seconds);
    double cpu_start = -1;
    while (true) {
      auto t0 = std::chrono::steady_clock::now();
      if (t0 >= end) break;
      if (cpu_start < 0 && t0 >= warm_end) cpu_start = ProcessCpuSeconds(0);
      if (!SendAll(fd, out.data(), n) || !RecvAll(fd, in.data(), n)) break;
      auto t1 = std::chrono::steady_clock::now();
      if (t0 >= warm_end) {
        latencies.push_back(
            static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::microseconds>(t1 - t0).count()));
      }
    }
    if (cpu_start >= 0) *cpu_s = ProcessCpuSeconds(0) - cpu_start;
  }
  ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
  echo.join();
  ::close(listener);
  std::sort(latencies.begin(), latencies.end());
  return latencies;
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
  std::string payload(static_cast<size_t>(args.payload), 'x');
  std::vector<std::unique_ptr<Slot>> slots;
  for (int c = 0; c < args.connections; ++c) {
    for (int m = 0; m < args.concurrency; ++m) {
      auto slot = std::make_unique<Slot>();
      slot->stub = stubs[c].get();
      slot->request.set_message(payload);
      slot->latencies_us.reserve(1 << 16);
      slots.push_back(std::move(slot));
    }
  }
  std::vector<std::thread> callers;
  if (args.threads > 0) {
    // Synchronous callers: each thread is one call in flight, on connection (thread % connections).
    slots.clear();
    for (int t = 0; t < args.threads; ++t) {
      auto slot = std::make_unique<Slot>();
      slot->stub = stubs[t % args.connections].get();
      slot->request.set_message(payload);
      slot->latencies_us.reserve(1 << 16);
      slots.push_back(std::move(slot));
    }
    for (auto& slot : slots) {
      Slot* s = slot.get();
      callers.emplace_back([s] {
        while (!g_stopping.load(std::memory_order_relaxed)) {
          s->cntl.Reset();
          s->stub->Echo(&s->cntl, &s->request, &s->response, nullptr);
          if (!g_measuring.load(std::memory_order_relaxed)) continue;
          if (s->cntl.Failed()) {
            ++s->errors;
          } else {
            s->latencies_us.push_back(static_cast<uint32_t>(s->cntl.latency_us()));
          }
        }
      });
    }
  } else {
    g_running.store(static_cast<int>(slots.size()));
    for (auto& slot : slots) Issue(slot.get());
  }

  std::this_thread::sleep_for(std::chrono::seconds(1));  // warm-up: connections, pools, caches
  CpuWindow cpu(args.server_pid);
  auto start = std::chrono::steady_clock::now();
  cpu.Start();
  g_measuring.store(true);
  std::this_thread::sleep_for(std::chrono::seconds(args.seconds));
  g_measuring.store(false);
  cpu.Stop();
  double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  g_stopping.store(true);
  for (auto& t : callers) t.join();
  while (g_running.load() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));

  std::vector<uint32_t> all;
  uint64_t errors = 0;
  for (auto& slot : slots) {
    all.insert(all.end(), slot->latencies_us.begin(), slot->latencies_us.end());
    errors += slot->errors;
  }
  std::sort(all.begin(), all.end());
  auto pct = [&all](size_t per_mille) { return quarn::tarn::bench::Percentile(all, per_mille); };
  double sum = 0;
  for (uint32_t v : all) sum += v;
  std::printf(
      "connections=%d concurrency=%d threads=%d payload=%dB seconds=%.1f calls=%zu errors=%llu\n"
      "qps=%.0f latency_us: avg=%.0f p50=%u p90=%u p99=%u p999=%u max=%u\n",
      args.connections, args.concurrency, args.threads, args.payload, elapsed, all.size(),
      static_cast<unsigned long long>(errors), static_cast<double>(all.size()) / elapsed,
      all.empty() ? 0.0 : sum / static_cast<double>(all.size()), pct(500), pct(900), pct(990), pct(999),
      all.empty() ? 0 : all.back());
  PrintCpuPerCall(cpu, static_cast<double>(all.size() + errors));
  if (args.anchor) {
    double raw_cpu_s = 0;
    std::vector<uint32_t> raw = RawPingPong(args.payload, args.seconds, &raw_cpu_s);
    const uint32_t raw_p50 = quarn::tarn::bench::Percentile(raw, 500);
    const uint32_t raw_p99 = quarn::tarn::bench::Percentile(raw, 990);
    const double raw_cpu_us = raw.empty() ? 0.0 : raw_cpu_s * 1e6 / static_cast<double>(raw.size());
    // The anchor's CPU covers both ends (one process); compare it with client + server above.
    std::printf("anchor kernel-tcp ping-pong payload=%dB round_trips=%zu latency_us: p50=%u p99=%u "
                "cpu_us_per_round_trip=%.1f\n"
                "ratio rpc/anchor p50=%.2f p99=%.2f\n",
                args.payload, raw.size(), raw_p50, raw_p99, raw_cpu_us,
                raw_p50 > 0 ? static_cast<double>(pct(500)) / raw_p50 : 0.0,
                raw_p99 > 0 ? static_cast<double>(pct(990)) / raw_p99 : 0.0);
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
