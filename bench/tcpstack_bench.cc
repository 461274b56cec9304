// The user-space TCP stack against the kernel, all through the socket layer ("phtcp" and "posix"), each end
// in a process of its own and the wire a veth pair between two namespaces made for the run:
//   stack_kernel_veth    the stack (af_packet on one end) and the kernel on the other end
//   stack_kernel_af_xdp  the same with the stack on DPDK's af_xdp device on its veth end (skipped where the
//                        kernel or the device refuses it)
//   stack_stack_veth     two stacks, one on each end (the kernel's end also runs a stack, at 198.18.0.3)
//   stack_stack_memif    two stacks joined by DPDK's memif device (packets in memory shared by the two
//                        processes; no kernel on the path; the socket file in a directory of the run's own)
//   kernel_kernel_veth   the kernel on both ends
//   kernel_loopback      the kernel on both ends of 127.0.0.1
// Throughput: one connection, 64 KiB writes, 256 MiB from client to server; MB_per_s, and MB_per_core_s:
// the bytes over the CPU time both processes spent in the data phase (a busy-polling stack spends a core
// whatever it does). Latency: 64-byte request and answer, 20000 rounds, p50 and p99. Traffic stays inside the namespaces (and loopback); every process ends
// by itself. Run by hand as root (namespaces, af_packet):
//   build/bench/tcpstack_bench --benchmark_counters_tabular=true
#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <filesystem>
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

enum class Wire { kStackKernel, kStackKernelAfXdp, kStackStack, kStackStackMemif, kKernelKernel, kKernelLoopback };

constexpr uint64_t kStreamBytes = 256ull << 20;
constexpr int kRounds = 20000;

// Two CPUs apart from each other, so that the two busy-polling ends do not share one.
int Cpu(int n) {
  unsigned cpus = std::thread::hardware_concurrency();
  return cpus >= 4 ? 2 + n : -1;
}

// Runs the job between the two ends of the wire: the client's result, or an error in *error.
// *server_cpu: the server's CPU time in the data phase.
bool RunPair(Wire wire, SockJob job, SockResult* client_result, double* server_cpu, std::string* error) {
  std::unique_ptr<netns::VethPair> pair;
  std::unique_ptr<char, void (*)(char*)> memif_dir(nullptr, [](char* d) {
    std::error_code ec;
    std::filesystem::remove_all(d, ec);
    free(d);
  });
  SockPeerEnd server{}, client{};
  if (wire == Wire::kKernelLoopback) {
    job.server_ip = "127.0.0.1";
    job.port = quarn::tarn::bench::FreeLoopbackPort();
    server.ip = client.ip = "127.0.0.1";
  } else if (wire == Wire::kStackStackMemif) {
    // Both ends in this namespace: no packet reaches a kernel device; the stacks' addresses are their own.
    char tmpl[] = "/tmp/tcpstack_memif_XXXXXX";
    if (mkdtemp(tmpl) == nullptr) {
      *error = "mkdtemp";
      return false;
    }
    memif_dir.reset(strdup(tmpl));
    std::string common = std::string(",id=0,socket=") + tmpl + "/memif.sock,socket-abstract=no";
    job.port = 31000;
    server.stack = client.stack = true;
    server.ip = "198.18.2.2";
    client.ip = "198.18.2.1";
    server.vdev = "net_memif0,role=server,mac=02:00:00:00:02:02" + common;
    client.vdev = "net_memif0,role=client,mac=02:00:00:00:02:01" + common;
    job.server_ip = server.ip;
  } else {
    if (!netns::Available(error)) return false;
    pair = netns::VethPair::Create("198.18.0.2/24", error);
    if (pair == nullptr) return false;
    job.port = 31000;
    server.ns = pair->kernel_ns();
    client.ns = pair->stack_ns();
    client.stack = wire != Wire::kKernelKernel;
    client.iface = pair->stack_if();
    if (wire == Wire::kStackKernelAfXdp) client.vdev = "net_af_xdp0,iface=" + pair->stack_if();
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
  if (wire == Wire::kStackStackMemif) {
    // DPDK's memif client tries the socket once, when its device starts: the server's must be there.
    std::string sock = std::string(memif_dir.get()) + "/memif.sock";
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (access(sock.c_str(), F_OK) != 0 && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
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
  *server_cpu = s.cpu_seconds;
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
    double server_cpu = 0;
    std::string error;
    if (!RunPair(wire, job, &r, &server_cpu, &error)) {
      state.SkipWithError(error.c_str());
      return;
    }
    state.SetIterationTime(r.seconds);
    if (workload == SockWorkload::kStream) {
      state.counters["MB_per_s"] = static_cast<double>(r.bytes) / r.seconds / 1e6;
      state.counters["MB_per_core_s"] = static_cast<double>(r.bytes) / (r.cpu_seconds + server_cpu) / 1e6;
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
TCPSTACK_BENCH(BM_Throughput, stack_kernel_af_xdp, Wire::kStackKernelAfXdp);
TCPSTACK_BENCH(BM_Throughput, stack_stack_veth, Wire::kStackStack);
TCPSTACK_BENCH(BM_Throughput, stack_stack_memif, Wire::kStackStackMemif);
TCPSTACK_BENCH(BM_Throughput, kernel_kernel_veth, Wire::kKernelKernel);
TCPSTACK_BENCH(BM_Throughput, kernel_loopback, Wire::kKernelLoopback);
TCPSTACK_BENCH(BM_Latency, stack_kernel_veth, Wire::kStackKernel);
TCPSTACK_BENCH(BM_Latency, stack_kernel_af_xdp, Wire::kStackKernelAfXdp);
TCPSTACK_BENCH(BM_Latency, stack_stack_veth, Wire::kStackStack);
TCPSTACK_BENCH(BM_Latency, stack_stack_memif, Wire::kStackStackMemif);
TCPSTACK_BENCH(BM_Latency, kernel_kernel_veth, Wire::kKernelKernel);
TCPSTACK_BENCH(BM_Latency, kernel_loopback, Wire::kKernelLoopback);

}  // namespace

BENCHMARK_MAIN();
