// The user-space TCP stack against the kernel, all through the socket layer ("phtcp" and "posix"), each end
// in a process of its own and the wire a veth pair between two namespaces made for the run:
//   stack_kernel_veth    the stack (af_packet on one end) and the kernel on the other end
//   stack_stack_veth     two stacks, one on each end (the kernel's end also runs a stack, at 198.18.0.3)
//   kernel_kernel_veth   the kernel on both ends
//   kernel_loopback      the kernel on both ends of 127.0.0.1
// Throughput: one connection, 64 KiB writes, 256 MiB from client to server. Latency: 64-byte request and
// answer, 20000 rounds, p50 and p99. Traffic stays inside the namespaces (and loopback); every process ends
// by itself. Run by hand as root (namespaces, af_packet):
//   build/bench/tcpstack_bench --benchmark_counters_tabular=true
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <thread>

#include "bench_util.h"
#include "network/tcpstack/netns/sock_peer_testutil.h"
#include "tests/netns/netns_testutil.h"

namespace {

namespace netns = ::quarn::tarn::testing::netns;
using quarn::tarn::tcpstack::testutil::SockJob;
using quarn::tarn::tcpstack::testutil::SockPeerProcess;
using quarn::tarn::tcpstack::testutil::SockPeerEnd;
using quarn::tarn::tcpstack::testutil::SockResult;
using quarn::tarn::tcpstack::testutil::SockWorkload;

enum class Wire { kStackKernel, kStackStack, kKernelKernel, kKernelLoopback };

constexpr uint64_t kStreamBytes = 256ull << 20;
constexpr int kRounds = 20000;

// Two CPUs apart from each other, so that the two busy-polling ends do not share one.
int Cpu(int n) {
  unsigned cpus = std::thread::hardware_concurrency();
  return cpus >= 4 ? 2 + n : -1;
}

// Runs the job between the two ends of the wire: the client's result, or an error in *error.
bool RunPair(Wire wire, SockJob job, SockResult* client_result, std::string* error) {
  std::unique_ptr<netns::VethPair> pair;
  SockPeerEnd server{}, client{};
  if (wire == Wire::kKernelLoopback) {
    job.server_ip = "127.0.0.1";
    job.port = quarn::tarn::bench::FreeLoopbackPort();
    server.ip = client.ip = "127.0.0.1";
  } else {
    if (!netns::Available(error)) return false;
    pair = netns::VethPair::Create("198.18.0.2/24", error);
    if (pair == nullptr) return false;
    job.port = 31000;
    server.ns = pair->kernel_ns();
    client.ns = pair->stack_ns();
    client.stack = wire != Wire::kKernelKernel;
    client.iface = pair->stack_if();
    client.ip = "198.18.0.1";
    server.stack = wire == Wire::kStackStack;
    server.iface = pair->kernel_if();
    server.ip = server.stack ? "198.18.0.3" : "198.18.0.2";
    job.server_ip = server.ip;
    if (wire == Wire::kKernelKernel && netns::RunProgram({"ip", "-n", pair->stack_ns(), "addr", "add", "198.18.0.1/24",
                                                          "dev", pair->stack_if()}) != 0) {
      *error = "cannot address the client's end";
      return false;
    }
  }
  server.cpu = Cpu(0);
  client.cpu = Cpu(1);
  job.deadline = std::chrono::seconds(100);
  SockPeerProcess server_proc, client_proc;
  job.server = true;
  if (!server_proc.Start(server, job)) {
    *error = "fork";
    return false;
  }
  job.server = false;
  if (!client_proc.Start(client, job)) {
    *error = "fork";
    return false;
  }
  *client_result = client_proc.Wait(std::chrono::seconds(120));
  SockResult s = server_proc.Wait(std::chrono::seconds(20));
  if (!client_result->ok || !s.ok) {
    *error = std::string("client: ") + client_result->error + "; server: " + s.error;
    return false;
  }
  return true;
}

// One run of the workload between the two ends of the wire: MB/s of a stream, or the round trips.
void RunWire(benchmark::State& state, Wire wire, SockWorkload workload) {
  for (auto _ : state) {
    SockJob job;
    job.workload = workload;
    job.bytes = kStreamBytes;
    job.rounds = kRounds;
    job.msg_size = 64;
    SockResult r;
    std::string error;
    if (!RunPair(wire, job, &r, &error)) {
      state.SkipWithError(error.c_str());
      return;
    }
    state.SetIterationTime(r.seconds);
    if (workload == SockWorkload::kStream) {
      state.counters["MB_per_s"] = static_cast<double>(r.bytes) / r.seconds / 1e6;
    } else {
      state.counters["p50_us"] = r.p50_us;
      state.counters["p99_us"] = r.p99_us;
    }
  }
}

void BM_Throughput(benchmark::State& state, Wire wire) { RunWire(state, wire, SockWorkload::kStream); }

void BM_Latency(benchmark::State& state, Wire wire) { RunWire(state, wire, SockWorkload::kPingPong); }

#define TCPSTACK_BENCH(fn, name, wire) \
  BENCHMARK_CAPTURE(fn, name, wire)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond)

TCPSTACK_BENCH(BM_Throughput, stack_kernel_veth, Wire::kStackKernel);
TCPSTACK_BENCH(BM_Throughput, stack_stack_veth, Wire::kStackStack);
TCPSTACK_BENCH(BM_Throughput, kernel_kernel_veth, Wire::kKernelKernel);
TCPSTACK_BENCH(BM_Throughput, kernel_loopback, Wire::kKernelLoopback);
TCPSTACK_BENCH(BM_Latency, stack_kernel_veth, Wire::kStackKernel);
TCPSTACK_BENCH(BM_Latency, stack_stack_veth, Wire::kStackStack);
TCPSTACK_BENCH(BM_Latency, kernel_kernel_veth, Wire::kKernelKernel);
TCPSTACK_BENCH(BM_Latency, kernel_loopback, Wire::kKernelLoopback);

}  // namespace

BENCHMARK_MAIN();
