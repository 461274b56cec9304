// Kernel TCP (the transport library's POSIX transport) between two processes on 127.0.0.1: a forked server
// that echoes every message, and this process's client worker polling on the benchmark thread. Stream: as
// many messages in flight as one channel takes (32), messages/s and MB/s of echoed traffic one way.
// RoundTrip: one message in flight, p50 and p99 of the round trip. Message sizes count the 40-byte meta block
// header. Run by hand:
//   build/bench/transport_bench --benchmark_counters_tabular=true
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "network/transport/posix_peer_testutil.h"
#include "network/transport/yv_transport.h"

namespace {

namespace testutil = quarn::tarn::transport::testutil;

constexpr int kWindow = 32;
constexpr int kSlots = 64;

uint16_t FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(a);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

struct Client {
  std::unique_ptr<testutil::ServerPeer> peer;
  std::vector<char> mem;
  std::vector<std::string> metas = std::vector<std::string>(kSlots, std::string(256, '\0'));
  uint64_t conn = 0;
  uint64_t sent_done = 0;
  uint64_t echoed = 0;
  bool ok = false;

  static Client& Get() {
    static Client* c = new Client();
    return *c;
  }
  static Client* current;
  void Pump() { PollCompletion(0, YV_SERVICE_CLIENT, 0, 128); }

 private:
  Client() {
    current = this;  // the callbacks run while this constructor still waits for the first echo
    uint16_t port = FreePort();
    testutil::PeerOptions o;
    o.port = port;
    o.workers = 1;
    o.echo = true;
    peer = std::make_unique<testutil::ServerPeer>(o);
    if (!peer->WaitReady()) return;
    SetNetLogLevels(5);  // a worker idle between benchmarks is reported at level 4
    InitOptions io{};
    io.worker_num = 1;
    io.domain_num = 2;
    io.domains[0] = yv_domain_opt_t{0, 0, YV_SERVICE_CLIENT, 0, 256};
    io.domains[1] = yv_domain_opt_t{0, 0, YV_SERVICE_SERVER, 0, 256};
    io.transport = YV_TRANSPORT_POSIX_MASK;
    io.ip_addr_num = 1;
    inet_pton(AF_INET, "127.0.0.1", io.ip_addr[0]);
    if (YvInit(&io, YV_OPT_WORKER_NUM | YV_OPT_DOMAINS | YV_OPT_TRANSPORT | YV_OPT_IP_ADDR_NUM |
                        YV_OPT_IP_ADDR) != 0)
      return;
    mem.assign(2u * 256 * (256 + 16896) + (64u << 20), 0);
    if (RegisterMems(mem.data(), mem.size()) < 0) return;
    RegisterSendCallback(0, [](uint64_t, void*, uint32_t) { current->sent_done++; });
    RegisterReceiveCallback(0, 0xFFFF, [](uint64_t, uint16_t, uint8_t, BufVectorT* msgs, int count, void*) {
      for (int i = 0; i < count; i++) ReturnMem(&msgs[i]);
      current->echoed += static_cast<uint64_t>(count);
    });
    WorkerInitOptions wo{YV_SERVICE_CLIENT};
    if (YvWorkerInit(0, &wo) != 0) return;
    EntityAddrT to{};
    inet_pton(AF_INET, "127.0.0.1", to.ip);
    to.port = htons(port);
    ConnOptions co{1, YV_TRANSPORT_POSIX_MASK};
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
    ok = echoed == 1;
  }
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

void BM_Stream(benchmark::State& state) {
  Client& c = Client::Get();
  if (!c.ok) {
    state.SkipWithError("no transport connection");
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

void BM_RoundTrip(benchmark::State& state) {
  Client& c = Client::Get();
  if (!c.ok) {
    state.SkipWithError("no transport connection");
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
    state.counters["p50_us"] = us[us.size() / 2];
    state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
  }
  state.SetItemsProcessed(static_cast<int64_t>(seq));
}

BENCHMARK(BM_Stream)->Arg(64)->Arg(4096)->Arg(65536);
BENCHMARK(BM_RoundTrip)->Arg(64)->Arg(4096)->Arg(65536);

}  // namespace

BENCHMARK_MAIN();
