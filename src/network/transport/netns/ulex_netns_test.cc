// The ulex transport on real wires: two processes, each in a network namespace of its own with its
// user-space stack on its end of a veth pair (net_af_packet), their control connections over kernel addresses
// on a second veth pair between the same namespaces; the same against a server that has only kernel TCP;
// hostile bytes on a ulex listening port; and a client whose control connection finds its own host. Needs
// root; skips otherwise. Each test starts DPDK in its own process (ctest runs each test alone).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pcap/pcap.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "network/transport/internal.h"
#include "network/transport/posix_peer_testutil.h"
#include "network/transport/tcp_internal.h"
#include "network/transport/transport_testutil.h"
#include "network/transport/ulex_testutil.h"
#include "tests/netns/netns_testutil.h"

namespace quarn::tarn::transport {
namespace {

namespace netns = quarn::tarn::testing::netns;
using Clock = std::chrono::steady_clock;

constexpr uint16_t kCtrlPort = 7000;  // inside the test's own namespaces
constexpr uint32_t kWindow = 32;
constexpr const char* kClientStack = "198.18.0.1";
constexpr const char* kServerKernel = "198.18.0.2";  // the data pair's kernel end
constexpr const char* kServerStack = "198.18.0.3";   // shares that end with the kernel
constexpr const char* kClientCtrl = "198.18.1.1";
constexpr const char* kServerCtrl = "198.18.1.2";

EntityAddrT Addr(const char* ip, uint16_t port) {
  EntityAddrT a{};
  inet_pton(AF_INET, ip, a.ip);
  a.port = htons(port);
  return a;
}

// ---- the wire, as libpcap sees it ------------------------------------------------------------------------

uint32_t Sum16(const uint8_t* p, size_t len, uint32_t sum = 0) {
  for (size_t i = 0; i + 1 < len; i += 2) sum += static_cast<uint32_t>(p[i] << 8 | p[i + 1]);
  if (len & 1) sum += static_cast<uint32_t>(p[len - 1] << 8);
  return sum;
}

bool Folds(uint32_t sum) {
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return sum == 0xFFFF;
}

struct WireSummary {
  int tcp_segments = 0;  // IPv4 TCP segments with payload
  int bad_checksums = 0;
  int io_headers = 0;  // io headers (magic A5 A5 5A 5A, 40-byte meta) seen in those payloads
};

// Checks the IPv4 and TCP checksums of every TCP segment with payload and counts the io headers in them.
void Inspect(const uint8_t* f, size_t len, WireSummary* w) {
  if (len < 14 + 20 || f[12] != 0x08 || f[13] != 0x00) return;
  const uint8_t* ip = f + 14;
  size_t ihl = (ip[0] & 0x0F) * 4u;
  size_t total = static_cast<size_t>(ip[2] << 8 | ip[3]);
  if ((ip[0] >> 4) != 4 || ip[9] != IPPROTO_TCP || total > len - 14 || ihl < 20 || total < ihl + 20) return;
  const uint8_t* tcp = ip + ihl;
  size_t tcp_len = total - ihl;
  size_t doff = (tcp[12] >> 4) * 4u;
  if (doff < 20 || doff > tcp_len || doff == tcp_len) return;
  w->tcp_segments++;
  uint32_t pseudo = Sum16(ip + 12, 8) + IPPROTO_TCP + static_cast<uint32_t>(tcp_len);
  if (!Folds(Sum16(ip, ihl)) || !Folds(Sum16(tcp, tcp_len, pseudo))) w->bad_checksums++;
  const uint8_t* pay = tcp + doff;
  size_t n = tcp_len - doff;
  static const uint8_t magic[4] = {0xA5, 0xA5, 0x5A, 0x5A};
  for (size_t i = 12; i + 4 <= n; i++) {
    if (memcmp(pay + i, magic, 4) != 0) continue;
    uint16_t meta = static_cast<uint16_t>(pay[i - 6] | pay[i - 5] << 8);
    if (meta == testutil::kPeerMetaLen) w->io_headers++;
  }
}

// A capture on one interface of a namespace, opened before the traffic it is to see.
class Capture {
 public:
  Capture(const std::string& ns, const std::string& iface) {
    netns::VethPair::RunIn(ns, [&] {
      char err[PCAP_ERRBUF_SIZE] = "";
      pcap_ = pcap_create(iface.c_str(), err);
      if (pcap_ == nullptr) return;
      pcap_set_snaplen(pcap_, 2048);
      pcap_set_immediate_mode(pcap_, 1);
      pcap_set_buffer_size(pcap_, 32 << 20);
      if (pcap_activate(pcap_) < 0 || pcap_setnonblock(pcap_, 1, err) != 0) {
        pcap_close(pcap_);
        pcap_ = nullptr;
      }
    });
  }
  ~Capture() {
    if (pcap_ != nullptr) pcap_close(pcap_);
  }
  bool ok() const { return pcap_ != nullptr; }
  // Everything captured so far (the kernel kept the first 32 MiB).
  WireSummary Drain() {
    WireSummary w;
    pcap_pkthdr* hdr = nullptr;
    const u_char* data = nullptr;
    while (pcap_next_ex(pcap_, &hdr, &data) == 1) Inspect(data, hdr->caplen, &w);
    return w;
  }

 private:
  pcap_t* pcap_ = nullptr;
};

// ---- the client: this process, inside the stack's namespace ----------------------------------------------

// A ulex client of one worker on a thread pinned to its CPU: it sends `total` patterned messages to remote
// worker 0 and checks the echoes it receives (byte-exact, in order per connection and worker pair).
class EchoClient {
 public:
  EchoClient() { g_self = this; }
  ~EchoClient() { g_self = nullptr; }

  struct Result {
    std::string error;
    size_t send_callbacks = 0;  // one entry per message that was completed
    bool one_callback_each_ok = false;
    uint64_t echoes_ok = 0;
    uint64_t echoes_bad = 0;
    bool exit_drained = false;  // YvExit destroyed the stack context (its channel still open until then)
  };

  // Runs on the calling thread, which must be inside the client's namespace with the stack started.
  Result Run(uint8_t transport, int cpu, uint32_t total) {
    testutil::LogCapture log;
    Result r;
    if (!testutil::PinTo(cpu)) return Fail(&r, "pin");
    if (testutil::UlexYvInit(transport, cpu, kClientStack) != 0) return Fail(&r, "YvInit");
    yv_ctx* ctx = get_yv_ctx();
    std::vector<char> mem((yv_wr_total_num(ctx, 0) + yv_wr_total_num(ctx, 1)) * (ctx->meta_block + ctx->raw_len) +
                          (64u << 20));
    RegisterMems(mem.data(), mem.size());
    RegisterSendCallback(0, &EchoClient::OnSend);
    RegisterReceiveCallback(0, 0xFFFF, &EchoClient::OnRecv);
    WorkerInitOptions wo{YV_SERVICE_CLIENT};
    if (YvWorkerInit(0, &wo) != 0) {
      YvExit();
      return Fail(&r, "YvWorkerInit");
    }
    auto pump = [] { PollCompletion(0, YV_SERVICE_CLIENT, 0, 128); };
    EntityAddrT to = Addr(kServerCtrl, kCtrlPort);
    ConnOptions co{1, transport & YV_TRANSPORT_ULEX_MASK ? uint16_t{YV_TRANSPORT_ULEX_MASK} : uint16_t{YV_TRANSPORT_POSIX_MASK}};
    uint64_t conn = OpenConnection(&to, &co, nullptr, nullptr);
    auto deadline = Clock::now() + std::chrono::seconds(10);
    while (conn != 0 && !(yv_ep_flags(yv_ep_from_handle(ctx, conn)) & YV_EP_USABLE) && Clock::now() < deadline)
      pump();
    if (conn == 0 || !(yv_ep_flags(yv_ep_from_handle(ctx, conn)) & YV_EP_USABLE)) r.error = "no usable connection";
    std::vector<std::string> metas(r.error.empty() ? total : 0, std::string(ctx->meta_block, '\0'));
    deadline = Clock::now() + std::chrono::seconds(60);
    for (uint32_t seq = 0; seq < metas.size() && r.error.empty(); seq++) {
      testutil::FillPatternMeta(metas[seq].data(), seq, 0, 0);
      uint32_t len = testutil::CycleLen(seq);
      iovec iov[2] = {{metas[seq].data(), testutil::kPeerMetaLen},
                      {const_cast<char*>(testutil::PatternData(seq)), len}};
      BufVectorT msg{iov, len != 0 ? 2 : 1};
      Mode mode{0, 0, 0};
      // The server's channel back queues at most 32 echoes: no more in flight than that.
      while (seq >= echoes_ok_ + echoes_bad_ + kWindow && Clock::now() < deadline) pump();
      int ret, n = 0;
      while ((ret = SendMessage(conn, 0, &msg, 1, &mode, reinterpret_cast<void*>(uintptr_t{seq} + 1), &n)) ==
                 YV_ERR_SQ_FULL &&
             Clock::now() < deadline)
        pump();
      if (ret != 0) r.error = "SendMessage " + std::to_string(ret) + " at " + std::to_string(seq);
    }
    while (r.error.empty() && (sent_.size() < total || echoes_ok_ + echoes_bad_ < total) && Clock::now() < deadline)
      pump();
    r.send_callbacks = sent_.size();
    r.one_callback_each_ok = true;
    for (const auto& [c, v] : sent_) r.one_callback_each_ok &= v == std::vector<uint32_t>{0};
    r.echoes_ok = echoes_ok_;
    r.echoes_bad = echoes_bad_;
    YvWorkerExit(0);
    YvExit();
    r.exit_drained = log.Contains("ulex context exit successfully.") &&
                     !log.Contains("stack contexts that still hold sockets");
    return r;
  }

 private:
  static Result Fail(Result* r, const char* what) {
    r->error = what;
    return *r;
  }
  static void OnSend(uint64_t, void* c, uint32_t ret) { g_self->sent_[reinterpret_cast<uintptr_t>(c)].push_back(ret); }
  static void OnRecv(uint64_t conn, uint16_t sub_queue, uint8_t, BufVectorT* msgs, int count, void*) {
    for (int i = 0; i < count; i++) {
      uint32_t seq = 0;
      uint16_t w = 0, r = 0;
      bool good = testutil::CheckPatterned(msgs[i], &seq, &w, &r) && w == sub_queue;
      auto key = std::make_tuple(conn, w, r);
      auto it = g_self->last_.find(key);
      if (good && it != g_self->last_.end() && static_cast<int64_t>(seq) <= it->second) good = false;
      g_self->last_[key] = seq;
      (good ? g_self->echoes_ok_ : g_self->echoes_bad_)++;
      ReturnMem(&msgs[i]);
    }
  }

  static EchoClient* g_self;
  std::map<uintptr_t, std::vector<uint32_t>> sent_;
  std::map<std::tuple<uint64_t, uint16_t, uint16_t>, int64_t> last_;
  uint64_t echoes_ok_ = 0;
  uint64_t echoes_bad_ = 0;
};
EchoClient* EchoClient::g_self = nullptr;

class UlexNetnsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!netns::Available(&why)) GTEST_SKIP() << why;
    cpus_ = testutil::AllowedCpus();
    if (cpus_.size() < 2) GTEST_SKIP() << "needs two CPUs";
    std::string error;
    pair_ = netns::VethPair::Create(std::string(kServerKernel) + "/24", &error);
    ASSERT_NE(pair_, nullptr) << error;
    ASSERT_TRUE(pair_->AddLink(std::string(kClientCtrl) + "/24", std::string(kServerCtrl) + "/24", &error)) << error;
  }
  void TearDown() override { pair_.reset(); }

  // The server's options: one worker in the kernel end's namespace, its control connections at kServerCtrl.
  testutil::PeerOptions ServerOptions() const {
    testutil::PeerOptions o;
    o.ip = kServerCtrl;
    o.port = kCtrlPort;
    o.workers = 1;
    o.echo = true;
    return o;
  }
  std::unique_ptr<testutil::ServerPeer> StartPeer(const testutil::PeerOptions& o) {
    const std::string ns = pair_->kernel_ns();
    auto peer = std::make_unique<testutil::ServerPeer>(o, [ns] { netns::VethPair::Enter(ns); });
    EXPECT_TRUE(peer->WaitReady(20000));
    return peer;
  }
  // The client in this process, in the stack end's namespace with its stack at kClientStack.
  EchoClient::Result RunClient(uint8_t transport, uint32_t total) {
    EchoClient::Result r;
    EchoClient client;
    const std::string iface = pair_->stack_if();
    bool entered = netns::VethPair::RunIn(pair_->stack_ns(), [&] {
      testutil::UlexStackEnv env({"net_af_packet0,iface=" + iface}, kClientStack, "veth_ustk",
                                 testutil::kUlexTrafficConf, 512);
      if (env.eal() != 0) {
        r.error = "EAL " + std::to_string(env.eal());
        return;
      }
      r = client.Run(transport, cpus_[0], total);
    });
    if (!entered) r.error = "namespace";
    return r;
  }

  std::vector<int> cpus_;
  std::unique_ptr<netns::VethPair> pair_;
};

constexpr uint32_t kMessages = 10000;

// Two stacks: every message and its echo byte-exact and in order, one send callback each on both sides, and
// on the data wire TCP segments with valid checksums that carry io headers.
TEST_F(UlexNetnsTest, TenThousandMessagesEachWayBetweenTwoStacks) {
  Capture wire(pair_->stack_ns(), pair_->stack_if());
  ASSERT_TRUE(wire.ok());
  testutil::PeerOptions o = ServerOptions();
  o.transport = YV_TRANSPORT_ULEX_MASK | YV_TRANSPORT_POSIX_MASK;
  o.dev_ip = kServerStack;
  o.vdev = "net_af_packet0,iface=" + pair_->kernel_if();
  o.stack_ip = kServerStack;
  o.cpu = cpus_[1];
  auto peer = StartPeer(o);
  EchoClient::Result r = RunClient(YV_TRANSPORT_ULEX_MASK | YV_TRANSPORT_POSIX_MASK, kMessages);
  ASSERT_EQ(r.error, "");
  EXPECT_EQ(r.send_callbacks, kMessages);
  EXPECT_TRUE(r.one_callback_each_ok);
  EXPECT_EQ(r.echoes_ok, kMessages);
  EXPECT_EQ(r.echoes_bad, 0u);
  EXPECT_TRUE(r.exit_drained);
  testutil::PeerReport report;
  ASSERT_TRUE(peer->Report(&report));
  EXPECT_EQ(report.ok, kMessages);
  EXPECT_EQ(report.bad, 0u);
  EXPECT_EQ(report.echoed, kMessages);
  WireSummary w = wire.Drain();
  RecordProperty("segments", w.tcp_segments);
  RecordProperty("io_headers", w.io_headers);
  EXPECT_GT(w.tcp_segments, 100);
  EXPECT_GT(w.io_headers, 10);
  EXPECT_EQ(w.bad_checksums, 0);
}

// A ulex client and a server with kernel TCP only: with cross-transport on, the server answers a ulex
// client over POSIX, and the client's stack connects to the server's kernel.
TEST_F(UlexNetnsTest, AUlexClientAndAKernelOnlyServerWithCrossTransport) {
  testutil::PeerOptions o = ServerOptions();
  o.transport = YV_TRANSPORT_POSIX_MASK;
  o.cross = true;
  o.dev_ip = kServerKernel;
  auto peer = StartPeer(o);
  EchoClient::Result r = RunClient(YV_TRANSPORT_ULEX_MASK, kMessages);
  ASSERT_EQ(r.error, "");
  EXPECT_EQ(r.send_callbacks, kMessages);
  EXPECT_TRUE(r.one_callback_each_ok);
  EXPECT_EQ(r.echoes_ok, kMessages);
  EXPECT_EQ(r.echoes_bad, 0u);
  EXPECT_TRUE(r.exit_drained);
  testutil::PeerReport report;
  ASSERT_TRUE(peer->Report(&report));
  EXPECT_EQ(report.ok, kMessages);
  EXPECT_EQ(report.bad, 0u);
  EXPECT_EQ(report.echoed, kMessages);
}

// ---- hostile bytes on a ulex listening port ----------------------------------------------------------------

// A blocking kernel TCP connection from the calling thread's namespace; null when it cannot connect.
std::unique_ptr<testutil::RawPeer> ConnectTcp(const char* ip, uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  timeval tv{5, 0};  // a connect that finds nobody gives up
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, ip, &a.sin_addr);
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
    if (fd >= 0) close(fd);
    return nullptr;
  }
  return std::make_unique<testutil::RawPeer>(fd);
}

uint16_t LocalPort(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof(a);
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

std::string IoHdr(uint16_t ep_port, uint16_t meta_len, uint32_t data_len, uint32_t magic = TCP_MAGIC) {
  TcpIoHdr_t h{0, 0, 1, 0, ep_port, meta_len, data_len, magic};
  return std::string(reinterpret_cast<const char*>(&h), sizeof(h));
}

// Message seq as a client writes it on a data channel of the endpoint whose control port is ep_port.
std::string Patterned(uint16_t ep_port, uint32_t seq) {
  std::string meta(testutil::kPeerMetaLen, '\0');
  testutil::FillPatternMeta(meta.data(), seq, 0, 0);
  uint32_t len = testutil::CycleLen(seq);
  return IoHdr(ep_port, testutil::kPeerMetaLen, len) + meta + std::string(testutil::PatternData(seq), len);
}

struct Hostile {
  const char* name;
  // What the raw data connection writes; then it closes (FIN), resets, or waits for the server to close.
  std::function<std::string(uint16_t ep_port, uint32_t* seq)> bytes;
  enum { kServerCloses, kPeerFin, kPeerReset } end;
  int delivered;  // good messages among the bytes
};

// The server is a ulex peer on the kernel end's namespace; this process plays raw kernel-TCP clients from
// the stack end's namespace: one control connection that negotiates an endpoint, then data connections to
// the server's ulex port that misbehave. Each misbehaving channel is closed and nothing false is delivered;
// the server keeps serving, and every channel it opened is closed again.
TEST_F(UlexNetnsTest, HostileBytesOnAUlexPortCloseOnlyTheirChannel) {
  ASSERT_EQ(netns::RunProgram({"ip", "-n", pair_->stack_ns(), "addr", "add", std::string(kClientStack) + "/24", "dev",
                               pair_->stack_if()}),
            0);
  // This end's frames reach a stack, which takes no partial checksums.
  ASSERT_EQ(netns::RunProgram({"ip", "netns", "exec", pair_->stack_ns(), "ethtool", "-K", pair_->stack_if(), "tx", "off",
                               "tso", "off", "gso", "off"}),
            0);
  testutil::PeerOptions o = ServerOptions();
  o.echo = false;
  o.transport = YV_TRANSPORT_ULEX_MASK | YV_TRANSPORT_POSIX_MASK;
  o.dev_ip = kServerStack;
  o.vdev = "net_af_packet0,iface=" + pair_->kernel_if();
  o.stack_ip = kServerStack;
  o.cpu = cpus_[1];
  auto peer = StartPeer(o);
  testutil::PeerReport report;
  ASSERT_TRUE(peer->Report(&report));
  const uint16_t data_port = report.ulex_port;
  ASSERT_NE(data_port, 0);

  const std::vector<Hostile> cases = {
      {"bad magic", [](uint16_t p, uint32_t*) { return IoHdr(p, 40, 0, 0x12345678); }, Hostile::kServerCloses, 0},
      {"no such endpoint", [](uint16_t p, uint32_t*) { return IoHdr(static_cast<uint16_t>(p + 1), 40, 0); },
       Hostile::kServerCloses, 0},
      {"meta past its block", [](uint16_t p, uint32_t*) { return IoHdr(p, 60000, 0); }, Hostile::kServerCloses, 0},
      {"data past any buffer", [](uint16_t p, uint32_t*) { return IoHdr(p, 40, 0xFFFFFFFFu); },
       Hostile::kServerCloses, 0},
      {"body cut by a FIN", [](uint16_t p, uint32_t* seq) { return Patterned(p, (*seq)++ * 5 + 3).substr(0, 16 + 60); },
       Hostile::kPeerFin, 0},
      {"body cut by a reset", [](uint16_t p, uint32_t* seq) { return Patterned(p, (*seq)++ * 5 + 4).substr(0, 16 + 30); },
       Hostile::kPeerReset, 0},
      {"a message, then garbage",
       [](uint16_t p, uint32_t* seq) { return Patterned(p, (*seq)++ * 5 + 2) + std::string(16, '\x5A'); },
       Hostile::kServerCloses, 1},
      {"a message, then a FIN", [](uint16_t p, uint32_t* seq) { return Patterned(p, (*seq)++ * 5 + 2); },
       Hostile::kPeerFin, 1},
  };
  int delivered = 0;
  ASSERT_TRUE(netns::VethPair::RunIn(pair_->stack_ns(), [&] {
    auto ctrl = ConnectTcp(kServerCtrl, kCtrlPort);
    ASSERT_NE(ctrl, nullptr);
    ASSERT_TRUE(ctrl->Send(testutil::CtrlLb(YV_TRANSPORT_ULEX, 1, 1, 1, YV_TRANSPORT_ULEX_MASK | YV_TRANSPORT_POSIX_MASK)));
    std::string answer = ctrl->Read(16);
    ASSERT_EQ(answer.size(), 16u) << "the server answers the negotiation";
    const uint16_t ep_port = LocalPort(ctrl->fd());
    uint32_t seq = 1;
    for (const Hostile& c : cases) {
      auto data = ConnectTcp(kServerStack, data_port);
      ASSERT_NE(data, nullptr) << c.name;
      ASSERT_TRUE(data->Send(c.bytes(ep_port, &seq))) << c.name;
      delivered += c.delivered;
      if (c.end == Hostile::kServerCloses) {
        EXPECT_TRUE(data->WaitClosed(5000)) << c.name << ": the server keeps the channel";
      } else if (c.end == Hostile::kPeerFin) {
        shutdown(data->fd(), SHUT_WR);
        EXPECT_TRUE(data->WaitClosed(5000)) << c.name << ": the server keeps the channel";
      } else {
        data->Reset();
      }
    }
  }));
  auto deadline = Clock::now() + std::chrono::seconds(10);
  do {
    ASSERT_TRUE(peer->Report(&report));
  } while ((report.ulex_flows != 0 || report.ok < static_cast<uint64_t>(delivered)) && Clock::now() < deadline);
  EXPECT_EQ(report.ok, static_cast<uint64_t>(delivered));
  EXPECT_EQ(report.bad, 0u);
  EXPECT_EQ(report.ulex_flows, 0u) << "a channel was left open";
}

// ---- a client endpoint to its own host -----------------------------------------------------------------

// Server and client in one process whose kernel and stack share the device address (the stack on net_null,
// where nothing answers): the client's control connection finds its own host, so the endpoint runs over
// POSIX and its load-balance message says so.
TEST(UlexLoopbackTest, AClientToItsOwnHostRunsOverPosix) {
  std::string why;
  if (!netns::Available(&why)) GTEST_SKIP() << why;
  std::string error;
  auto pair = netns::VethPair::Create(std::string(kServerKernel) + "/24", &error);
  ASSERT_NE(pair, nullptr) << error;
  ASSERT_EQ(netns::RunProgram({"ip", "-n", pair->stack_ns(), "addr", "add", std::string(kClientStack) + "/24", "dev",
                               pair->stack_if()}),
            0);
  // Connections to the host's own address go over its loopback device.
  ASSERT_EQ(netns::RunProgram({"ip", "-n", pair->stack_ns(), "link", "set", "lo", "up"}), 0);
  const int cpu = testutil::AllowedCpus().at(0);
  struct Got {
    std::mutex mu;
    std::vector<std::string> metas;
  } static got;
  got.metas.clear();
  testutil::LogCapture log;
  ASSERT_TRUE(netns::VethPair::RunIn(pair->stack_ns(), [&] {
    testutil::UlexStackEnv env({"net_null0"}, kClientStack, "net_null0");
    ASSERT_EQ(env.eal(), 0);
    ASSERT_TRUE(testutil::PinTo(cpu));
    ASSERT_EQ(testutil::UlexYvInit(YV_TRANSPORT_ULEX_MASK | YV_TRANSPORT_POSIX_MASK, cpu, kClientStack), 0);
    yv_ctx* ctx = get_yv_ctx();
    std::vector<char> mem((yv_wr_total_num(ctx, 0) + yv_wr_total_num(ctx, 1)) * (ctx->meta_block + ctx->raw_len) +
                          (16u << 20));
    ASSERT_GE(RegisterMems(mem.data(), mem.size()), 0);
    RegisterReceiveCallback(0, 0xFFFF, [](uint64_t, uint16_t, uint8_t, BufVectorT* msgs, int count, void*) {
      std::lock_guard<std::mutex> l(got.mu);
      for (int i = 0; i < count; i++) {
        got.metas.emplace_back(static_cast<char*>(msgs[i].iov[0].iov_base), msgs[i].iov[0].iov_len);
        ReturnMem(&msgs[i]);
      }
    });
    WorkerInitOptions wo{YV_SERVICE_CLIENT | YV_SERVICE_SERVER};
    ASSERT_EQ(YvWorkerInit(0, &wo), 0);
    EntityAddrT addr = Addr(kClientStack, kCtrlPort);
    ASSERT_EQ(StartServer(&addr, 1, nullptr, nullptr), 0);
    ConnOptions co{1, YV_TRANSPORT_ULEX_MASK};
    uint64_t conn = OpenConnection(&addr, &co, nullptr, nullptr);
    ASSERT_NE(conn, 0u);
    auto pump = [] {
      PollCompletion(0, YV_SERVICE_CLIENT, 0, 128);
      PollCompletion(0, YV_SERVICE_SERVER, 0, 128);
    };
    auto deadline = Clock::now() + std::chrono::seconds(10);
    while (!(yv_ep_flags(yv_ep_from_handle(ctx, conn)) & YV_EP_USABLE) && Clock::now() < deadline) pump();
    if (!(yv_ep_flags(yv_ep_from_handle(ctx, conn)) & YV_EP_USABLE))
      for (const testutil::LogCapture::Line& l : log.Lines()) fprintf(stderr, "%s", l.text.c_str());
    ASSERT_TRUE(yv_ep_flags(yv_ep_from_handle(ctx, conn)) & YV_EP_USABLE);
    EXPECT_EQ(yv_ep_from_handle(ctx, conn)->transport_type, YV_TRANSPORT_POSIX);
    std::vector<std::string> metas(20, std::string(ctx->meta_block, '\0'));
    for (uint32_t seq = 0; seq < metas.size(); seq++) {
      testutil::FillPatternMeta(metas[seq].data(), seq, 0, 0);
      iovec iov[1] = {{metas[seq].data(), testutil::kPeerMetaLen}};
      BufVectorT msg{iov, 1};
      Mode mode{0, 0, 0};
      int n = 0;
      ASSERT_EQ(SendMessage(conn, 0, &msg, 1, &mode, nullptr, &n), 0);
    }
    deadline = Clock::now() + std::chrono::seconds(10);
    for (;;) {
      pump();
      std::lock_guard<std::mutex> l(got.mu);
      if (got.metas.size() >= metas.size() || Clock::now() > deadline) break;
    }
    TcpWrkPriv_t* posix = tcp_wrk_priv(&ctx->workers[0], YV_PRIV_KERNEL_TCP);
    TcpWrkPriv_t* ulex = tcp_wrk_priv(&ctx->workers[0], YV_PRIV_USER_TCP);
    EXPECT_EQ(__atomic_load_n(&posix->tcp_flow, __ATOMIC_ACQUIRE), 2u) << "its channel and the accepted one";
    EXPECT_EQ(__atomic_load_n(&ulex->tcp_flow, __ATOMIC_ACQUIRE), 0u);
    YvWorkerExit(0);
    YvExit();
  }));
  ASSERT_EQ(got.metas.size(), 20u);
  for (uint32_t seq = 0; seq < 20; seq++) {
    uint32_t at = 0;
    memcpy(&at, got.metas[seq].data(), 4);
    EXPECT_EQ(at, seq);
  }
  bool lb_posix = false;
  for (const testutil::LogCapture::Line& l : log.Lines())
    lb_posix |= l.text.find("send lb msg,") != std::string::npos &&
                l.text.find("local transport_type 3,") != std::string::npos;
  EXPECT_TRUE(lb_posix) << "the client's load-balance message names POSIX";
}

}  // namespace
}  // namespace quarn::tarn::transport
