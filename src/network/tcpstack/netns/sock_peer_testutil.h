// One end of a TCP connection in a process of its own, written on the socket layer: the user-space stack
// ("phtcp" on an af_packet device or another DPDK virtual device, DPDK's EAL started in the child) or the kernel ("posix"), inside a network
// namespace. The same workload code runs over either table. Used by the two-stack wire test and by
// bench/tcpstack_bench.
//
// A child is forked before anything of DPDK starts in the parent, enters its namespace, brings its end up,
// runs one job and reports through a pipe; it ends by itself when the job ends or its deadline passes, and
// the parent kills it when it overstays.
//
// Threading: create, start and wait from one thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>

namespace quarn::tarn::tcpstack::testutil {

struct SockPeerEnd {
  bool stack = false;  // true: "phtcp" on af_packet over iface (or on vdev); false: "posix"
  std::string ns;      // the namespace the child enters ("": the parent's)
  std::string iface;   // the stack's device
  std::string ip;      // the stack's address (its /24), or the kernel address to listen on
  int cpu = -1;        // the child is pinned here when >= 0
  std::string vdev;    // set: the stack's DPDK device instead of af_packet ("net_memif0,role=server,...")
};

enum class SockWorkload {
  kDuplex,    // both ends send `bytes` of a pattern and check every byte they receive
  kStream,    // the client sends warm_bytes + `bytes` of a pattern in 64 KiB writes; the server checks every
              // byte and answers one byte when it has them all
  kPingPong,  // the client sends warm_rounds + `rounds` messages of `msg_size` bytes, each answered in full
              // before the next
};

struct SockJob {
  SockWorkload workload = SockWorkload::kDuplex;
  bool server = false;
  std::string server_ip;
  uint16_t port = 0;
  uint64_t bytes = 0;
  int rounds = 0;
  int msg_size = 64;
  // Stream and ping-pong: the first warm_bytes or warm_rounds go before the measured part (its time, CPU
  // and latencies), for the connection's windows and the caches to settle.
  uint64_t warm_bytes = 0;
  int warm_rounds = 0;
  std::chrono::seconds deadline{120};
};

struct SockResult {
  bool ok = false;
  char error[240] = "";
  uint64_t bytes = 0;  // received and checked (duplex), or sent (stream)
  double seconds = 0;  // of the data phase (its measured part), at this end
  // CPU time in the data phase's measured part: this process's (a busy-polling stack: all of it; on a
  // kernel without IRQ time accounting it includes the softirq work run in its context), plus, when the end
  // is pinned to a CPU, what that CPU's ksoftirqd thread spent meanwhile (softirq work deferred out of it).
  double cpu_seconds = 0;
  double ksoftirqd_seconds = 0;  // the part of cpu_seconds that was ksoftirqd's
  double p50_us = 0;   // ping-pong round trips
  double p99_us = 0;
};

class SockPeerProcess {
 public:
  SockPeerProcess() = default;
  ~SockPeerProcess();
  SockPeerProcess(const SockPeerProcess&) = delete;
  SockPeerProcess& operator=(const SockPeerProcess&) = delete;

  // Forks the child: false when it cannot.
  bool Start(const SockPeerEnd& end, const SockJob& job);
  // The child's report; a child that did not report within wait is killed and reported as failed.
  SockResult Wait(std::chrono::seconds wait);

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
};

}  // namespace quarn::tarn::tcpstack::testutil
