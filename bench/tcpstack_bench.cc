// The user-space TCP stack against the kernel, all through the socket layer ("phtcp" and "posix"), each end
// in a process of its own and the wire a veth pair between two namespaces made for the run:
//   stack_kernel_veth    the stack (af_packet on one end) and the kernel on the other end
//   stack_kernel_af_xdp  the same with the stack on DPDK's af_xdp device on its veth end (skipped where the
//                        kernel or the device refuses it)
//   stack_stack_veth     two stacks, one on each end (the kernel's end also runs a stack, at 198.18.0.3)
//   stack_stack_memif    two stacks joined by DPDK's memif device (packets in memory shared by the two
//                        processes; no kernel on the path; the socket file in a directory of the run's own)
//   kernel_kernel_veth   the kernel on both ends (the anchor of the veth rows)
//   kernel_loopback      the kernel on both ends of 127.0.0.1 (the anchor of the memif row)
// Throughput: one connection, 64 KiB writes of a pattern, 32 MiB of warm-up and then --mib MiB (2048) from
// client to server, the server checking every byte it receives; MB/s over the measured part, and MB/s per
// core: those bytes over the CPU time both ends spent in it (each process's own, which on a kernel without
// IRQ time accounting includes the softirq work run in its context, plus what the ksoftirqd thread of the
// CPU each end is pinned to spent meanwhile; a busy-polling stack spends its core whatever it does).
// Latency: 64-byte request and answer, 2000 rounds of warm-up, then 20000 timed one by one, p50 and p99.
// Every case runs --rounds times (3), round after round over all cases (the order reversed every other
// round), each run with fresh processes and the two ends on CPUs of their own; the table gives each round
// and the medians, and the ratios the goals compare (stack - stack over memif against the kernel's loopback
// per core, stack - kernel over the veth against kernel - kernel p50), per round and their medians.
// Traffic stays inside the namespaces (and loopback); every process ends by itself. Run by hand as root
// (namespaces, af_packet):
//   build/bench/tcpstack_bench [--rounds=3] [--mib=2048] [--filter=SUBSTRING]
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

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

constexpr uint64_t kWarmBytes = 32ull << 20;
constexpr int kPingPongs = 20000;
constexpr int kWarmPingPongs = 2000;

// Two CPUs apart from each other, so that the two busy-polling ends do not share one.
int Cpu(int n) {
  unsigned cpus = std::thread::hardware_concurrency();
  return cpus >= 4 ? 2 + n : -1;
}

// Runs the job between the two ends of the wire: both ends' results, or an error in *error.
bool RunPair(Wire wire, SockJob job, SockResult* client_result, SockResult* server_result, std::string* error) {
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
  job.deadline = std::chrono::seconds(200);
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
  *client_result = client_proc.Wait(std::chrono::seconds(220));
  SockResult s = server_proc.Wait(std::chrono::seconds(20));
  if (!client_result->ok || !s.ok) {
    *error = std::string("client: ") + client_result->error + "; server: " + s.error;
    return false;
  }
  *server_result = s;
  return true;
}

struct Case {
  const char* name;
  Wire wire;
  SockWorkload workload;
};

const Case kCases[] = {
    {"throughput stack_kernel_veth", Wire::kStackKernel, SockWorkload::kStream},
    {"throughput stack_kernel_af_xdp", Wire::kStackKernelAfXdp, SockWorkload::kStream},
    {"throughput stack_stack_veth", Wire::kStackStack, SockWorkload::kStream},
    {"throughput stack_stack_memif", Wire::kStackStackMemif, SockWorkload::kStream},
    {"throughput kernel_kernel_veth", Wire::kKernelKernel, SockWorkload::kStream},
    {"throughput kernel_loopback", Wire::kKernelLoopback, SockWorkload::kStream},
    {"latency stack_kernel_veth", Wire::kStackKernel, SockWorkload::kPingPong},
    {"latency stack_kernel_af_xdp", Wire::kStackKernelAfXdp, SockWorkload::kPingPong},
    {"latency stack_stack_veth", Wire::kStackStack, SockWorkload::kPingPong},
    {"latency stack_stack_memif", Wire::kStackStackMemif, SockWorkload::kPingPong},
    {"latency kernel_kernel_veth", Wire::kKernelKernel, SockWorkload::kPingPong},
    {"latency kernel_loopback", Wire::kKernelLoopback, SockWorkload::kPingPong},
};

// What one run of a case gave (ok false: skipped or failed, why in error).
struct Run {
  bool ok = false;
  std::string error;
  double mb_per_s = 0;
  double mb_per_core_s = 0;
  double cpu_s = 0;        // both ends
  double ksoftirqd_s = 0;  // of it, the ksoftirqd threads'
  double p50_us = 0;
  double p99_us = 0;
};

Run RunCase(const Case& c, uint64_t stream_bytes) {
  SockJob job;
  job.workload = c.workload;
  job.bytes = stream_bytes;
  job.warm_bytes = kWarmBytes;
  job.rounds = kPingPongs;
  job.warm_rounds = kWarmPingPongs;
  job.msg_size = 64;
  SockResult client, server;
  Run run;
  if (!RunPair(c.wire, job, &client, &server, &run.error)) return run;
  run.ok = true;
  run.cpu_s = client.cpu_seconds + server.cpu_seconds;
  run.ksoftirqd_s = client.ksoftirqd_seconds + server.ksoftirqd_seconds;
  if (c.workload == SockWorkload::kStream) {
    run.mb_per_s = static_cast<double>(client.bytes) / client.seconds / 1e6;
    run.mb_per_core_s = static_cast<double>(client.bytes) / run.cpu_s / 1e6;
  } else {
    run.p50_us = client.p50_us;
    run.p99_us = client.p99_us;
  }
  return run;
}

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 == 1 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// The figure of every good run, round by round ("-" for a failed one), then their median.
template <typename Figure>
std::string Cell(const std::vector<Run>& runs, Figure figure, const char* format) {
  std::string cell;
  std::vector<double> good;
  char buf[64];
  for (const Run& r : runs) {
    if (!cell.empty()) cell += " / ";
    if (!r.ok) {
      cell += "-";
      continue;
    }
    good.push_back(figure(r));
    std::snprintf(buf, sizeof(buf), format, good.back());
    cell += buf;
  }
  std::snprintf(buf, sizeof(buf), format, Median(good));
  return cell + " (median " + buf + ")";
}

// Per round, a figure of one case over the same figure of another (the goals' comparisons), and their median.
template <typename Figure>
void PrintRatio(const char* label, const std::vector<Run>& num, const std::vector<Run>& den, Figure figure) {
  std::vector<double> ratios;
  std::printf("%s:", label);
  for (size_t i = 0; i < std::min(num.size(), den.size()); i++) {
    if (!num[i].ok || !den[i].ok || figure(den[i]) <= 0) {
      std::printf(" -");
      continue;
    }
    ratios.push_back(figure(num[i]) / figure(den[i]));
    std::printf(" %.2f", ratios.back());
  }
  std::printf(" (median %.2f)\n", Median(ratios));
}

int Main(int argc, char** argv) {
  int rounds = 3;
  uint64_t mib = 2048;
  std::string filter;
  for (int i = 1; i < argc; i++) {
    const std::string arg = argv[i];
    if (arg.rfind("--rounds=", 0) == 0) {
      rounds = std::max(1, std::atoi(arg.c_str() + 9));
    } else if (arg.rfind("--mib=", 0) == 0) {
      mib = std::max<uint64_t>(1, std::strtoull(arg.c_str() + 6, nullptr, 10));
    } else if (arg.rfind("--filter=", 0) == 0) {
      filter = arg.substr(9);
    } else {
      std::fprintf(stderr, "usage: tcpstack_bench [--rounds=N] [--mib=M] [--filter=SUBSTRING]\n");
      return 2;
    }
  }
  std::vector<const Case*> cases;
  for (const Case& c : kCases) {
    if (filter.empty() || std::string(c.name).find(filter) != std::string::npos) cases.push_back(&c);
  }
  quarn::tarn::bench::PrintLoad("before");
  std::map<std::string, std::vector<Run>> runs;
  for (int r = 1; r <= rounds; r++) {
    std::vector<const Case*> order = cases;
    if (r % 2 == 0) std::reverse(order.begin(), order.end());
    for (const Case* c : order) {
      Run run = RunCase(*c, mib << 20);
      if (!run.ok) {
        std::printf("round %d %s: %s\n", r, c->name, run.error.c_str());
      } else if (c->workload == SockWorkload::kStream) {
        std::printf("round %d %s: MB/s=%.0f MB/s_per_core=%.0f cpu_s=%.3f ksoftirqd_s=%.3f\n", r, c->name,
                    run.mb_per_s, run.mb_per_core_s, run.cpu_s, run.ksoftirqd_s);
      } else {
        std::printf("round %d %s: p50_us=%.1f p99_us=%.1f\n", r, c->name, run.p50_us, run.p99_us);
      }
      std::fflush(stdout);
      runs[c->name].push_back(std::move(run));
    }
  }
  quarn::tarn::bench::PrintLoad("after");
  std::printf("\n| case | MB/s (rounds, median) | MB/s per core | CPU s of both ends (ksoftirqd) | p50 us | p99 us |\n"
              "|---|---|---|---|---|---|\n");
  for (const Case* c : cases) {
    const std::vector<Run>& v = runs[c->name];
    if (c->workload == SockWorkload::kStream) {
      std::printf("| %s | %s | %s | %s (%s) | | |\n", c->name,
                  Cell(v, [](const Run& r) { return r.mb_per_s; }, "%.0f").c_str(),
                  Cell(v, [](const Run& r) { return r.mb_per_core_s; }, "%.0f").c_str(),
                  Cell(v, [](const Run& r) { return r.cpu_s; }, "%.2f").c_str(),
                  Cell(v, [](const Run& r) { return r.ksoftirqd_s; }, "%.2f").c_str());
    } else {
      std::printf("| %s | | | | %s | %s |\n", c->name, Cell(v, [](const Run& r) { return r.p50_us; }, "%.1f").c_str(),
                  Cell(v, [](const Run& r) { return r.p99_us; }, "%.1f").c_str());
    }
  }
  auto per_core = [](const Run& r) { return r.mb_per_core_s; };
  auto p50 = [](const Run& r) { return r.p50_us; };
  PrintRatio("stack - stack memif / kernel loopback, MB/s per core", runs["throughput stack_stack_memif"],
             runs["throughput kernel_loopback"], per_core);
  PrintRatio("stack - kernel veth (af_packet) / kernel - kernel veth, p50", runs["latency stack_kernel_veth"],
             runs["latency kernel_kernel_veth"], p50);
  PrintRatio("stack - kernel veth (af_xdp) / kernel - kernel veth, p50", runs["latency stack_kernel_af_xdp"],
             runs["latency kernel_kernel_veth"], p50);
  return 0;
}

}  // namespace

int main(int argc, char** argv) { return Main(argc, argv); }
