// The transport library between two processes, in one run: kernel TCP (the POSIX transport) on 127.0.0.1,
// then the ulex transport over the user-space stack, each process in a network namespace of its own with its
// stack on its end of a veth pair (af_packet) and the control connection on a second pair. A forked server
// (the tests' peer program) echoes every message; this process's client worker polls on the benchmark
// thread. Stream: as many messages in flight as one channel takes (32), messages/s and MB/s of echoed traffic
// one way. RoundTrip: one message in flight, p50 and p99 of the round trip. Message sizes count the 40-byte
// meta block header. ulex_memif: the same with both stacks on DPDK's memif device (packets in memory the two
// processes share) instead of af_packet on the veth. Run by hand, as root for the ulex part (which is skipped otherwise):
//   build/bench/transport_bench --benchmark_counters_tabular=true --benchmark_filter=-ulex_memif
//   build/bench/transport_bench --benchmark_counters_tabular=true --benchmark_filter='posix|ulex_memif'
// (the EAL starts once per process, so one ulex wire per run).
#include <arpa/inet.h>
#include <errno.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench_util.h"
#include "network/transport/posix_peer_testutil.h"
#include "network/transport/ulex_testutil.h"
#include "network/transport/yv_transport.h"
#include "tests/netns/netns_testutil.h"

namespace {

namespace testutil = quarn::tarn::transport::testutil;
namespace netns = quarn::tarn::testing::netns;

constexpr int kWindow = 32;
constexpr int kSlots = 64;
constexpr uint16_t kUlexCtrlPort = 7000;  // inside the run's own namespaces
constexpr const char* kClientStack = "198.18.0.1";
constexpr const char* kServerKernel = "198.18.0.2";
constexpr const char* kServerStack = "198.18.0.3";
constexpr const char* kClientCtrl = "198.18.1.1";
constexpr const char* kServerCtrl = "198.18.1.2";

enum class Wire { kPosixLoopback, kUlexVeth, kUlexMemif };

EntityAddrT Addr(const char* ip, uint16_t port) {
  EntityAddrT a{};
  inet_pton(AF_INET, ip, a.ip);
  a.port = htons(port);
  return a;
}

// The client side of one wire: its context, its server and its connection. One at a time (the library has
// one context per process): asking for the other wire ends this one.
struct Client {
  Wire wire;
  std::unique_ptr<netns::VethPair> pair;  // the ulex wire's namespaces
  std::unique_ptr<testutil::UlexStackEnv> stack;
  std::unique_ptr<testutil::ServerPeer> peer;
  std::vector<char> mem;
  std::vector<std::string> metas = std::vector<std::string>(kSlots, std::string(256, '\0'));
  uint64_t conn = 0;
  uint64_t sent_done = 0;
  uint64_t echoed = 0;
  std::string error;

  static Client* current;
  static Client& Get(Wire wire) {
    if (current != nullptr && current->wire == wire) return *current;
    delete current;
    current = new Client(wire);
    return *current;
  }
  static void End() {
    delete current;
    current = nullptr;
  }
  bool ok() const { return error.empty(); }
  void Pump() { PollCompletion(0, YV_SERVICE_CLIENT, 0, 128); }

  ~Client() {
    if (inited_) {
      YvWorkerExit(0);
      YvExit();
    }
    peer.reset();
    if (wire != Wire::kPosixLoopback) netns::VethPair::Enter("");
    pair.reset();
    if (!memif_dir_.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(memif_dir_, ec);
    }
  }

 private:
  explicit Client(Wire w) : wire(w) {
    current = this;  // the callbacks run while this constructor still waits for the first echo
    SetNetLogLevels(5);  // a worker idle between benchmarks is reported at level 4
    if (wire == Wire::kPosixLoopback ? !StartPosix() : !StartUlex()) return;
    inited_ = true;
    mem.assign(2u * 256 * (256 + 16896) + (64u << 20), 0);
    if (RegisterMems(mem.data(), mem.size()) < 0) {
      Fail("RegisterMems");
      return;
    }
    RegisterSendCallback(0, [](uint64_t, void*, uint32_t) { current->sent_done++; });
    RegisterReceiveCallback(0, 0xFFFF, [](uint64_t, uint16_t, uint8_t, BufVectorT* msgs, int count, void*) {
      for (int i = 0; i < count; i++) ReturnMem(&msgs[i]);
      current->echoed += static_cast<uint64_t>(count);
    });
    WorkerInitOptions wo{YV_SERVICE_CLIENT};
    if (YvWorkerInit(0, &wo) != 0) {
      Fail("YvWorkerInit");
      return;
    }
    EntityAddrT to = wire == Wire::kPosixLoopback ? Addr("127.0.0.1", posix_port_) : Addr(kServerCtrl, kUlexCtrlPort);
    ConnOptions co{1, wire == Wire::kPosixLoopback ? uint16_t{YV_TRANSPORT_POSIX_MASK} : uint16_t{YV_TRANSPORT_ULEX_MASK}};
    conn = OpenConnection(&to, &co, nullptr, nullptr);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    iovec probe[1] = {{metas[0].data(), testutil::kPeerMetaLen}};
    BufVectorT msg{probe, 1};
    Mode mode{0, 0, 0};
    int sent = 0;
    // The connection is usable once a message is taken.
    while (std::chrono::steady_clock::now() < deadline) {
      Pump();
      if (SendMessage(conn, 0, &msg, 1, &mode, nullptr, &sent) == 0) break;
    }
    while (sent == 1 && echoed == 0 && std::chrono::steady_clock::now() < deadline) Pump();
    if (echoed != 1) Fail("no echo");
  }
  void Fail(const char* what) {
    if (error.empty()) error = what;
  }
  bool StartPosix() {
    posix_port_ = quarn::tarn::bench::FreeLoopbackPort();
    testutil::PeerOptions o;
    o.port = posix_port_;
    o.workers = 1;
    o.echo = true;
    peer = std::make_unique<testutil::ServerPeer>(o);
    if (!peer->WaitReady()) return Fail("server"), false;
    InitOptions io{};
    io.worker_num = 1;
    io.domain_num = 2;
    io.domains[0] = yv_domain_opt_t{0, 0, YV_SERVICE_CLIENT, 0, 256};
    io.domains[1] = yv_domain_opt_t{0, 0, YV_SERVICE_SERVER, 0, 256};
    io.transport = YV_TRANSPORT_POSIX_MASK;
    io.ip_addr_num = 1;
    inet_pton(AF_INET, "127.0.0.1", io.ip_addr[0]);
    if (YvInit(&io, YV_OPT_WORKER_NUM | YV_OPT_DOMAINS | YV_OPT_TRANSPORT | YV_OPT_IP_ADDR_NUM | YV_OPT_IP_ADDR) != 0)
      return Fail("YvInit"), false;
    return true;
  }
  // The server's stack on the kernel end's namespace, this process's on the stack end's; each end on a CPU
  // of its own.
  bool StartUlex() {
    std::string why;
    if (!netns::Available(&why)) return Fail("needs root, iproute2 and ethtool"), false;
    std::vector<int> cpus = testutil::AllowedCpus();
    if (cpus.size() < 2) return Fail("needs two CPUs"), false;
    std::string err;
    pair = netns::VethPair::Create(std::string(kServerKernel) + "/24", &err);
    if (pair == nullptr || !pair->AddLink(std::string(kClientCtrl) + "/24", std::string(kServerCtrl) + "/24", &err))
      return Fail("namespaces"), false;
    testutil::PeerOptions o;
    o.ip = kServerCtrl;
    o.port = kUlexCtrlPort;
    o.workers = 1;
    o.echo = true;
    o.transport = YV_TRANSPORT_ULEX_MASK | YV_TRANSPORT_POSIX_MASK;
    o.dev_ip = kServerStack;
    std::string client_vdev = "net_af_packet0,iface=" + pair->stack_if();
    o.vdev = "net_af_packet0,iface=" + pair->kernel_if();
    if (wire == Wire::kUlexMemif) {
      // The socket file is reached by path from both namespaces; the packets go through the memory the
      // two processes share, never through the veth.
      char tmpl[] = "/tmp/transport_memif_XXXXXX";
      if (mkdtemp(tmpl) == nullptr) return Fail("mkdtemp"), false;
      memif_dir_ = tmpl;
      std::string common = ",id=0,socket=" + memif_dir_ + "/memif.sock,socket-abstract=no";
      o.vdev = "net_memif0,role=server,mac=02:00:00:00:02:02" + common;
      client_vdev = "net_memif0,role=client,mac=02:00:00:00:02:01" + common;
    }
    o.stack_ip = kServerStack;
    o.cpu = cpus[1];
    const std::string ns = pair->kernel_ns();
    peer = std::make_unique<testutil::ServerPeer>(o, [ns] { netns::VethPair::Enter(ns); });
    if (!peer->WaitReady(20000)) return Fail("server"), false;
    // DPDK's af_packet device opens its socket in the namespace of the thread that starts the EAL, and
    // the context's threads inherit it: the benchmark thread moves there for good.
    if (netns::VethPair::Enter(pair->stack_ns()) != 0) return Fail("namespace"), false;
    stack = std::make_unique<testutil::UlexStackEnv>(std::vector<std::string>{client_vdev},
                                                     kClientStack, "veth_ustk", testutil::kUlexTrafficConf, 512);
    if (stack->eal() == -EALREADY) {
      // The EAL starts once per process, with the devices of the first ulex wire.
      return Fail("the EAL runs the other ulex wire's device: run one ulex wire per process "
                  "(--benchmark_filter='posix|ulex_memif')"), false;
    }
    if (stack->eal() != 0) return Fail("EAL"), false;
    if (!testutil::PinTo(cpus[0])) return Fail("pin"), false;
    if (testutil::UlexYvInit(YV_TRANSPORT_ULEX_MASK | YV_TRANSPORT_POSIX_MASK, cpus[0], kClientStack) != 0)
      return Fail("YvInit"), false;
    return true;
  }

  std::string memif_dir_;  // the memif wire's socket file lives here
  uint16_t posix_port_ = 0;
  bool inited_ = false;  // YvInit succeeded
};

Client* Client::current = nullptr;

// Posts message seq of `size` bytes (meta included); false when the channel's queue is full.
bool Post(Client& c, uint64_t seq, uint32_t size) {
  std::string& meta = c.metas[seq % kSlots];
  testutil::FillPatternMeta(meta.data(), static_cast<uint32_t>(seq), 0, 0);
  uint32_t data = size - testutil::kPeerMetaLen;
  iovec iov[2] = {{meta.data(), testutil::kPeerMetaLen}, {const_cast<char*>(testutil::PatternData(0)), data}};
  BufVectorT msg{iov, data != 0 ? 2 : 1};
  Mode mode{0, 0, 0};
  int sent = 0;
  return SendMessage(c.conn, 0, &msg, 1, &mode, nullptr, &sent) == 0;
}

void BM_Stream(benchmark::State& state, Wire wire) {
  Client& c = Client::Get(wire);
  if (!c.ok()) {
    state.SkipWithError(c.error.c_str());
    return;
  }
  uint32_t size = static_cast<uint32_t>(state.range(0));
  uint64_t posted = 0;
  uint64_t echoed_at_start = c.echoed;
  for (auto _ : state) {
    while (posted - (c.echoed - echoed_at_start) >= kWindow || !Post(c, posted, size)) c.Pump();
    posted++;
  }
  while (c.echoed - echoed_at_start < posted) c.Pump();
  state.SetItemsProcessed(static_cast<int64_t>(posted));
  state.SetBytesProcessed(static_cast<int64_t>(posted) * size);
}

void BM_RoundTrip(benchmark::State& state, Wire wire) {
  Client& c = Client::Get(wire);
  if (!c.ok()) {
    state.SkipWithError(c.error.c_str());
    return;
  }
  uint32_t size = static_cast<uint32_t>(state.range(0));
  std::vector<double> us;
  uint64_t seq = 0;
  for (auto _ : state) {
    uint64_t want = c.echoed + 1;
    auto start = std::chrono::steady_clock::now();
    while (!Post(c, seq, size)) c.Pump();
    while (c.echoed < want) c.Pump();
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    seq++;
  }
  std::sort(us.begin(), us.end());
  if (!us.empty()) {
    state.counters["p50_us"] = quarn::tarn::bench::Percentile(us, 500);
    state.counters["p99_us"] = quarn::tarn::bench::Percentile(us, 990);
  }
  state.SetItemsProcessed(static_cast<int64_t>(seq));
}

// Registration order is run order: every kernel-TCP case, then every ulex case.
BENCHMARK_CAPTURE(BM_Stream, posix_loopback, Wire::kPosixLoopback)->Arg(64)->Arg(4096)->Arg(65536);
BENCHMARK_CAPTURE(BM_RoundTrip, posix_loopback, Wire::kPosixLoopback)->Arg(64)->Arg(4096)->Arg(65536);
BENCHMARK_CAPTURE(BM_Stream, ulex_veth, Wire::kUlexVeth)->Arg(64)->Arg(4096)->Arg(65536);
BENCHMARK_CAPTURE(BM_RoundTrip, ulex_veth, Wire::kUlexVeth)->Arg(64)->Arg(4096)->Arg(65536);
BENCHMARK_CAPTURE(BM_Stream, ulex_memif, Wire::kUlexMemif)->Arg(64)->Arg(4096)->Arg(65536);
BENCHMARK_CAPTURE(BM_RoundTrip, ulex_memif, Wire::kUlexMemif)->Arg(64)->Arg(4096)->Arg(65536);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  Client::End();  // the namespaces go, the servers end
  benchmark::Shutdown();
  return 0;
}
