// The POSIX TCP transport over real loopback sockets: one context that is both server and client, and raw
// peers that play either side of a data channel byte by byte.
#include <arpa/inet.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <climits>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "network/transport/internal.h"
#include "network/transport/perf_clock.h"
#include "network/transport/posix_peer_testutil.h"
#include "network/transport/tcp_internal.h"
#include "network/transport/transport_testutil.h"

// With SO_REUSEADDR two processes can both bind one port before either listens; the loser learns it only at
// listen(). This binary's own listen() lets a test play that loser once.
namespace {
std::atomic<int> g_listen_failures{0};
std::atomic<int> g_refused_port{0};
// A test may run a step of its own right after the next successful EPOLL_CTL_ADD on one epoll instance
// (the moment a channel's worker can first see an event of it).
std::atomic<int> g_add_hook_epfd{-1};
std::function<void(epoll_event*)> g_add_hook;
}  // namespace

extern "C" int epoll_ctl(int epfd, int op, int fd, struct epoll_event* ev) {
  using EpollCtlFn = int (*)(int, int, int, struct epoll_event*);
  static EpollCtlFn real = reinterpret_cast<EpollCtlFn>(dlsym(RTLD_NEXT, "epoll_ctl"));
  int ret = real(epfd, op, fd, ev);
  int armed = epfd;
  if (ret == 0 && op == EPOLL_CTL_ADD && epfd >= 0 && g_add_hook_epfd.compare_exchange_strong(armed, -1)) {
    std::function<void(epoll_event*)> hook = std::move(g_add_hook);
    g_add_hook = nullptr;
    hook(ev);
  }
  return ret;
}

extern "C" int listen(int fd, int backlog) {
  using ListenFn = int (*)(int, int);
  static ListenFn real = reinterpret_cast<ListenFn>(dlsym(RTLD_NEXT, "listen"));
  if (g_listen_failures.load() > 0) {
    g_listen_failures--;
    sockaddr_in a{};
    socklen_t len = sizeof(a);
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    g_refused_port = ntohs(a.sin_port);
    errno = EADDRINUSE;
    return -1;
  }
  return real(fd, backlog);
}

namespace quarn::tarn::transport {
namespace {

using testutil::CtrlHeader;
using testutil::CtrlLb;
using testutil::EndpointTest;
using testutil::GoodOptions;
using testutil::kGoodMask;
using testutil::Le16;
using testutil::Le32;
using testutil::RawListener;
using testutil::RawPeer;

constexpr uint32_t kMetaLen = testutil::kPeerMetaLen;

// One message as the receive callback saw it.
struct Got {
  uint64_t conn;
  uint16_t worker;
  std::string meta;
  std::string data;
  int iov_num;
};

std::string Hdr(uint8_t src, uint8_t primary, uint16_t ep_port, uint16_t meta_len, uint32_t data_len,
                uint32_t magic = TCP_MAGIC) {
  TcpIoHdr_t h{src, 0, primary, 0, ep_port, meta_len, data_len, magic};
  return std::string(reinterpret_cast<const char*>(&h), sizeof(h));
}

// A real context with the POSIX transport, its memory registered and every worker initialised on this thread;
// Pump drives the workers' pollers from here.
class PosixTest : public EndpointTest {
 protected:
  void InitReal(int workers = 2, uint16_t service = YV_SERVICE_CLIENT | YV_SERVICE_SERVER,
                const std::vector<uint16_t>& services = {}) {
    InitOptions o = GoodOptions(YV_TRANSPORT_POSIX_MASK);
    o.worker_num = static_cast<uint32_t>(workers);
    o.domains[0].io_depth = 256;
    o.domains[1].io_depth = 256;
    ASSERT_EQ(YvInit(&o, init_mask_), 0);
    ctx_ = get_yv_ctx();
    uint64_t wrs = yv_wr_total_num(ctx_, 0) + yv_wr_total_num(ctx_, 1);
    mem_.assign(wrs * (ctx_->meta_block + ctx_->raw_len) + (16u << 20), 0);
    ASSERT_GE(RegisterMems(mem_.data(), mem_.size()), 0);
    ASSERT_EQ(RegisterReceiveCallback(0, 0xFFFF, &PosixTest::OnRecv), 0);
    ASSERT_EQ(RegisterConnectionRxContext(0, 0xFFFF, this), 0);
    ASSERT_EQ(RegisterSendCallback(0, &PosixTest::OnSend), 0);
    for (int w = 0; w < workers; w++) {
      WorkerInitOptions wo{services.empty() ? service : services[w]};
      ASSERT_EQ(YvWorkerInit(static_cast<uint16_t>(w), &wo), 0);
    }
    g_self = this;
  }
  void TearDown() override {
    if (get_yv_ctx() != nullptr)
      for (uint32_t w = 0; w < ctx_->worker_num; w++) YvWorkerExit(static_cast<uint16_t>(w));
    EndpointTest::TearDown();
    g_self = nullptr;
  }
  uint32_t init_mask_ = kGoodMask;

  void Pump() {
    for (uint32_t w = 0; w < ctx_->worker_num; w++) {
      PollCompletion(static_cast<uint16_t>(w), YV_SERVICE_CLIENT, 0, 128);
      PollCompletion(static_cast<uint16_t>(w), YV_SERVICE_SERVER, 0, 128);
    }
  }
  bool PumpUntil(const std::function<bool()>& pred, int timeout_ms = 5000) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!pred()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      Pump();
    }
    return true;
  }
  TcpWrkPriv_t* Priv(int w) { return tcp_wrk_priv(&ctx_->workers[w], YV_PRIV_KERNEL_TCP); }
  size_t ReceivedCount() {
    std::lock_guard<std::mutex> l(mu_);
    return got_.size();
  }
  std::vector<Got> Received() {
    std::lock_guard<std::mutex> l(mu_);
    return got_;
  }
  std::map<uintptr_t, std::vector<uint32_t>> SendResults() {
    std::lock_guard<std::mutex> l(mu_);
    return sent_;
  }
  size_t SendResultCount() {
    std::lock_guard<std::mutex> l(mu_);
    size_t n = 0;
    for (auto& [k, v] : sent_) n += v.size();
    return n;
  }
  // A client endpoint to this context's own server whose every channel is connected both ways.
  uint64_t OpenLoopback(uint16_t shared = 1) {
    int servers = 0;
    for (uint32_t w = 0; w < ctx_->worker_num; w++)
      if (ctx_->workers[w].service_type & YV_SERVICE_SERVER) servers++;
    uint16_t port = StartLoopbackServer(servers);
    uint64_t conn = Open(port, shared);
    EXPECT_NE(conn, 0u);
    EXPECT_TRUE(PumpUntil([&] {
      std::vector<int> s = Statuses(conn);
      return !s.empty() && s.back() == YV_CONN_AVAILABLE;
    }));
    return conn;
  }
  // Sends one message with kMetaLen bytes of meta naming seq, and data of `len` bytes from the pattern;
  // pumps while the channel's queue is full.
  int Send(uint64_t conn, uint16_t worker, uint16_t remote, uint32_t seq, uint32_t len) {
    if (metas_.size() <= seq) metas_.resize(seq + 1);
    metas_[seq].assign(ctx_->meta_block, 0);
    char* meta = metas_[seq].data();
    testutil::FillPatternMeta(meta, seq, worker, remote);
    iovec iov[2] = {{meta, kMetaLen}, {Pattern(seq), len}};
    BufVectorT msg{iov, len != 0 ? 2 : 1};
    Mode mode{0, 0, remote};
    int sent = 0;
    for (int tries = 0; tries < 100000; tries++) {
      int ret = SendMessage(conn, worker, &msg, 1, &mode, reinterpret_cast<void*>(uintptr_t{seq} + 1), &sent);
      if (ret != YV_ERR_SQ_FULL) return ret;
      Pump();
    }
    return YV_ERR_SQ_FULL;
  }
  static char* Pattern(uint32_t seq) { return const_cast<char*>(testutil::PatternData(seq)); }
  // With the connection thread paused and a channel's request to join ep queued, closes conn and ticks it as
  // the connection thread would before it gets to the join; then lets the join run. The endpoint must stay
  // until then and go once the channel has left it again.
  void CloseAndTickBeforeTheJoin(uint64_t conn, yv_ep* ep) {
    close_connection_internal(ctx_, ep);
    yv_ep_state_timeout_proc(ctx_);
    const bool released = yv_ep_from_handle(ctx_, conn) == nullptr;
    ResumeConnectionThread();  // before any failure: the teardown takes the gate
    ASSERT_FALSE(released) << "endpoint released while a join is queued";
    EXPECT_TRUE(PumpUntil([&] { return Released(conn); })) << "the endpoint outlived its channel";
  }
  // Freed channels of the POSIX transport so far.
  int Freed() {
    int n = 0;
    for (const testutil::LogCapture::Line& l : log_.Lines())
      if (l.text.find(" posix channel ") != std::string::npos && l.text.find("totally free") != std::string::npos) n++;
    return n;
  }

  std::vector<std::string> order_;  // "recv <meta>" and "send <status>" in callback order
  bool hold_ = false;               // keep received messages instead of returning them in the callback
  std::vector<BufVectorT> held_;
  std::vector<std::vector<iovec>> held_iov_;
  std::vector<char> mem_;
  std::vector<std::string> metas_;

 private:
  static void OnRecv(uint64_t conn, uint16_t sub_queue, uint8_t, BufVectorT* msgs, int count, void* context) {
    auto* self = static_cast<PosixTest*>(context);
    for (int i = 0; i < count; i++) {
      Got g{conn, sub_queue, std::string(static_cast<char*>(msgs[i].iov[0].iov_base), msgs[i].iov[0].iov_len),
            msgs[i].iov_num > 1
                ? std::string(static_cast<char*>(msgs[i].iov[1].iov_base), msgs[i].iov[1].iov_len)
                : std::string(),
            msgs[i].iov_num};
      {
        std::lock_guard<std::mutex> l(self->mu_);
        self->order_.push_back("recv " + g.meta);
        self->got_.push_back(std::move(g));
      }
      if (self->hold_) {
        self->held_iov_.emplace_back(msgs[i].iov, msgs[i].iov + msgs[i].iov_num);
        self->held_.push_back(msgs[i]);
      } else {
        ReturnMem(&msgs[i]);
      }
    }
  }
  static void OnSend(uint64_t, void* ctx, uint32_t ret) {
    std::lock_guard<std::mutex> l(g_self->mu_);
    g_self->sent_[reinterpret_cast<uintptr_t>(ctx)].push_back(ret);
    g_self->order_.push_back("send " + std::to_string(static_cast<int32_t>(ret)));
  }
  static PosixTest* g_self;
  std::mutex mu_;
  std::vector<Got> got_;
  std::map<uintptr_t, std::vector<uint32_t>> sent_;
};

PosixTest* PosixTest::g_self = nullptr;

// ---- end to end ------------------------------------------------------------------------------------------

TEST_F(PosixTest, MessagesOfEverySizeArriveByteExactInPostingOrderPerChannel) {
  InitReal(2);
  uint64_t conn = OpenLoopback();
  const uint32_t sizes[] = {0, 1, 16896, 16897, 65536};
  const uint32_t total = 10000;
  for (uint32_t seq = 0; seq < total; seq++) {
    uint16_t w = static_cast<uint16_t>(seq % 2), r = static_cast<uint16_t>((seq / 2) % 2);
    ASSERT_EQ(Send(conn, w, r, seq, sizes[seq % 5]), 0) << seq;
    if (seq % 16 == 0) Pump();
  }
  ASSERT_TRUE(PumpUntil([&] { return ReceivedCount() == total && SendResultCount() == total; }, 30000))
      << ReceivedCount() << " " << SendResultCount();
  std::map<std::pair<uint16_t, uint16_t>, int64_t> last;
  for (const Got& g : Received()) {
    ASSERT_EQ(g.meta.size(), kMetaLen);
    uint32_t seq;
    uint16_t w, r;
    memcpy(&seq, g.meta.data(), 4);
    memcpy(&w, g.meta.data() + 4, 2);
    memcpy(&r, g.meta.data() + 6, 2);
    EXPECT_EQ(g.worker, r);
    for (uint32_t i = 8; i < kMetaLen; i++) ASSERT_EQ(g.meta[i], static_cast<char>(seq + i)) << seq;
    uint32_t len = sizes[seq % 5];
    ASSERT_EQ(g.iov_num, len != 0 ? 2 : 1);
    ASSERT_EQ(g.data.size(), len);
    ASSERT_EQ(memcmp(g.data.data(), Pattern(seq), len), 0) << seq;
    auto key = std::make_pair(w, r);
    auto it = last.find(key);
    if (it != last.end()) {
      EXPECT_GT(static_cast<int64_t>(seq), it->second);
    }
    last[key] = seq;
  }
  EXPECT_EQ(last.size(), 4u);
  for (const auto& [ctx, results] : SendResults()) EXPECT_EQ(results, std::vector<uint32_t>{0}) << ctx;
  // Every descriptor came back: nothing in flight, nothing borrowed beyond the pools.
  for (int w = 0; w < 2; w++) EXPECT_EQ(Priv(w)->inflight_rx_wr, 0u);
}

TEST_F(PosixTest, TheServerSideSendsBackOnTheChannelsItAccepted) {
  InitReal(2);
  uint64_t conn = OpenLoopback();
  ASSERT_EQ(Send(conn, 0, 1, 1, testutil::CycleLen(1)), 0);
  ASSERT_TRUE(PumpUntil([&] { return ReceivedCount() == 1; }));
  uint64_t server = Received()[0].conn;
  ASSERT_NE(server, conn);
  // Worker 1 received it from client worker 0: its answer goes back to worker 0.
  ASSERT_EQ(Send(server, 1, 0, 2, testutil::CycleLen(2)), 0);
  ASSERT_TRUE(PumpUntil([&] { return ReceivedCount() == 2; }));
  Got back = Received()[1];
  EXPECT_EQ(back.conn, conn);
  EXPECT_EQ(back.worker, 0);
  EXPECT_EQ(back.data, std::string(Pattern(2), testutil::CycleLen(2)));
}

// A close handed to a server channel's worker (destroy_channel, from another thread) while the worker
// closes the channel by itself (its peer left): the channel's free waits for the queued close, whatever
// polls the worker ends before it runs its jobs.
TEST_F(PosixTest, AChannelWithAQueuedCloseIsFreedOnlyOnceTheCloseHasRun) {
  InitReal(2);
  uint64_t conn = OpenLoopback();
  // The first message names the server channel's endpoint: the channel joins it.
  ASSERT_EQ(Send(conn, 0, 1, 1, testutil::CycleLen(1)), 0);
  ASSERT_TRUE(PumpUntil([&] { return ReceivedCount() == 1; }));
  const uint64_t server = Received()[0].conn;
  // The channel joins the endpoint in a job of its own, which may run after the message is delivered.
  TcpSock_t* s = nullptr;
  ASSERT_TRUE(PumpUntil([&] {
    s = Gated([&] {
      yv_ep* ep = yv_ep_from_handle(ctx_, server);
      return ep == nullptr || yv_list_empty(&ep->channels)
                 ? nullptr
                 : reinterpret_cast<TcpSock_t*>(YV_CONTAINER_OF(ep->channels.next, yv_channel, link));
    });
    return s != nullptr;
  })) << "the server endpoint has no channel";
  char text[64];
  snprintf(text, sizeof(text), " posix channel %p totally free", static_cast<void*>(s));
  auto freed = [&] {
    int n = 0;
    for (const testutil::LogCapture::Line& l : log_.Lines()) n += l.text.find(text) != std::string::npos ? 1 : 0;
    return n;
  };
  std::thread([&] {
    rpc_read_lock();
    EXPECT_EQ(tcp_destroy_channel(ctx_, &s->head, s->io), 1) << "queued on the channel's worker";
    rpc_read_unlock();
  }).join();
  s->io->close(ctx_, s);  // the worker's own close (this thread runs every worker)
  ASSERT_TRUE(WaitFor([&] { return tcp_state(s) == YV_CH_STATE_CLOSED; }));
  WaitPasses();  // the free is queued
  const int domain = s->head.domain;
  for (uint32_t w = 0; w < ctx_->worker_num; w++) {
    rcu_reader* reader = &ctx_->workers[w].rcu_readers[domain];
    if (__atomic_load_n(&reader->quiescent, __ATOMIC_ACQUIRE) != 0) rcu_quiescent(ctx_, domain, reader);
  }
  WaitPasses();
  WaitPasses();
  ASSERT_EQ(freed(), 0) << "freed while its close was still queued";
  ASSERT_TRUE(PumpUntil([&] { return freed() == 1; })) << "freed once the close has run";
}

// ---- raw peers ------------------------------------------------------------------------------------------

// A socket to 127.0.0.1:port from the given source address (port chosen by the kernel).
std::unique_ptr<RawPeer> ConnectFrom(const char* src, uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  inet_pton(AF_INET, src, &a.sin_addr);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
    close(fd);
    return nullptr;
  }
  sockaddr_in d{};
  d.sin_family = AF_INET;
  d.sin_port = htons(port);
  d.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&d), sizeof(d)) != 0) {
    close(fd);
    return nullptr;
  }
  return std::make_unique<RawPeer>(fd);
}

// The server is this context; the client is a raw peer that negotiates on a control connection and then
// opens data channels to the workers' listening ports by hand.
class PosixServerTest : public PosixTest {
 protected:
  void SetUp() override {
    PosixTest::SetUp();
    InitReal(2);
    uint16_t port = StartLoopbackServer(2);
    ctrl_ = std::make_unique<RawPeer>(port);
    ASSERT_TRUE(ctrl_->connected());
    ASSERT_TRUE(ctrl_->Send(CtrlLb(peer_type_, 1, 1, 1, YV_TRANSPORT_POSIX_MASK)));
    std::string head = ctrl_->Read(16);
    ASSERT_EQ(head.size(), 16u);
    answer_ = ctrl_->Read(Le32(head, 12) - 16);
    ASSERT_TRUE(WaitFor([&] { return (conn_ = HandleOf(*ctrl_)) != 0; }));
    ASSERT_TRUE(
        WaitFor([&] { return Gated([&] { return yv_ep_from_handle(ctx_, conn_)->ctrl_port; }) != 0; }));
  }
  uint16_t ListenPort(int w) { return Priv(w)->listen_port; }
  // A data channel to worker w's listening port, accepted by the server.
  std::unique_ptr<RawPeer> DataPeer(int w, const char* src = "127.0.0.1") {
    uint32_t flow = Priv(w)->tcp_flow;
    auto p = ConnectFrom(src, ListenPort(w));
    EXPECT_NE(p, nullptr);
    EXPECT_TRUE(PumpUntil([&] { return Priv(w)->tcp_flow == flow + 1; }));
    return p;
  }
  std::string Message(uint16_t ep_port, const std::string& meta, const std::string& data) {
    return Hdr(0, 1, ep_port, static_cast<uint16_t>(meta.size()), static_cast<uint32_t>(data.size())) + meta +
           data;
  }
  uint16_t EpPort() { return ctrl_->local_port(); }
  // Pumps until the peer sees the end of its stream.
  bool PumpUntilClosed(RawPeer& peer) {
    return PumpUntil([&] {
      pollfd p{peer.fd(), POLLIN, 0};
      if (poll(&p, 1, 0) <= 0) return false;
      char b[4096];
      ssize_t n = recv(peer.fd(), b, sizeof(b), MSG_DONTWAIT);
      return n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR);
    });
  }

  uint8_t peer_type_ = YV_TRANSPORT_POSIX;  // what the raw client's negotiation says it runs
  std::unique_ptr<RawPeer> ctrl_;
  std::string answer_;
  uint64_t conn_ = 0;
};

TEST_F(PosixServerTest, TheAnswerCarriesTheSetupRecord) {
  // 452 bytes: what every peer's transport writes and expects.
  ASSERT_EQ(answer_.size(), 8u + 452u);
  std::string rec = answer_.substr(8);
  EXPECT_EQ(rec[0], YV_TRANSPORT_POSIX);
  EXPECT_EQ(rec[1], 0);
  EXPECT_EQ(Le16(rec, 2), 452);
  EXPECT_EQ(rec.substr(4, 16), std::string("\x7f\x00\x00\x01", 4) + std::string(12, '\0'));
  EXPECT_EQ(rec.substr(20, 256 - 16), std::string(240, '\0'));
  for (int w = 0; w < 2; w++) {
    EXPECT_EQ(Le16(rec, 260 + 6 * w), ListenPort(w));
    EXPECT_GE(ListenPort(w), 65408);
    EXPECT_EQ(Le16(rec, 262 + 6 * w), w);
    EXPECT_EQ(Le16(rec, 264 + 6 * w), YV_SERVICE_CLIENT | YV_SERVICE_SERVER);
  }
  EXPECT_EQ(rec.substr(272), std::string(TCP_SETUP_LEN - 272, '\0'));
  EXPECT_NE(ListenPort(0), ListenPort(1));
}

TEST_F(PosixServerTest, AHeaderSentOneByteAtATimeIsAssembled) {
  auto data = DataPeer(0);
  std::string meta(kMetaLen, 'm');
  std::string body = "payload!";
  std::string m = Message(EpPort(), meta, body);
  for (size_t i = 0; i < m.size(); i++) {
    ASSERT_TRUE(data->Send(m.substr(i, 1)));
    for (int k = 0; k < 3; k++) Pump();
  }
  ASSERT_TRUE(PumpUntil([&] { return ReceivedCount() == 1; }));
  Got g = Received()[0];
  EXPECT_EQ(g.conn, conn_);
  EXPECT_EQ(g.worker, 0);
  EXPECT_EQ(g.meta, meta);
  EXPECT_EQ(g.data, body);
  EXPECT_EQ(Priv(0)->rx_drop_io_cnt, 0u);
}

TEST_F(PosixServerTest, APollDeliversAtMostSixtyFourMessages) {
  auto data = DataPeer(0);
  std::string all;
  for (int i = 0; i < 300; i++) all += Message(EpPort(), std::string(8, static_cast<char>(i)), "");
  ASSERT_TRUE(data->Send(all));
  // Everything is in the server's socket before the first poll.
  ASSERT_TRUE(WaitFor([&] {
    int queued = 0;
    return ioctl(data->fd(), SIOCOUTQ, &queued) == 0 && queued == 0;
  }));
  int first = 0;
  ASSERT_TRUE(PumpUntil([&] { return (first = PollCompletion(0, YV_SERVICE_SERVER, 0, 128)) != 0; }));
  EXPECT_EQ(first, 64);
  ASSERT_TRUE(PumpUntil([&] { return ReceivedCount() == 300; }));
  std::vector<Got> got = Received();
  for (int i = 0; i < 300; i++) {
    EXPECT_EQ(got[i].meta, std::string(8, static_cast<char>(i)));
    EXPECT_EQ(got[i].iov_num, 1);
  }
}

struct Hostile {
  const char* name;
  const char* src;
  std::function<std::string(uint16_t ep_port)> bytes;
};

class PosixHostileTest : public PosixServerTest, public ::testing::WithParamInterface<Hostile> {};

TEST_P(PosixHostileTest, ClosesTheChannelAndCountsIt) {
  uint64_t drops = Priv(0)->rx_drop_io_cnt;
  uint32_t flow = Priv(0)->tcp_flow;
  auto data = DataPeer(0, GetParam().src);
  ASSERT_TRUE(data->Send(GetParam().bytes(EpPort())));
  ASSERT_TRUE(PumpUntilClosed(*data));
  EXPECT_EQ(Priv(0)->rx_drop_io_cnt, drops + 1);
  EXPECT_EQ(Priv(0)->tcp_flow, flow);
  EXPECT_EQ(ReceivedCount(), 0u);
  // The endpoint itself stays up and takes a good channel afterwards.
  auto good = DataPeer(0);
  ASSERT_TRUE(good->Send(Message(EpPort(), "meta", "data")));
  EXPECT_TRUE(PumpUntil([&] { return ReceivedCount() == 1; }));
}

INSTANTIATE_TEST_SUITE_P(
    Headers, PosixHostileTest,
    ::testing::Values(
        Hostile{"bad_magic", "127.0.0.1", [](uint16_t p) { return Hdr(0, 1, p, 4, 0, 0xA5A55A5A) + "meta"; }},
        Hostile{"meta_over_capacity", "127.0.0.1",
                [](uint16_t p) { return Hdr(0, 1, p, 129, 0) + std::string(129, 'm'); }},
        Hostile{"data_over_a_chunk", "127.0.0.1",
                [](uint16_t p) { return Hdr(0, 1, p, 4, 8u << 20) + "meta"; }},
        Hostile{"unknown_ep_port", "127.0.0.1",
                [](uint16_t p) { return Hdr(0, 1, static_cast<uint16_t>(p + 1), 4, 0) + "meta"; }},
        Hostile{"right_port_other_host", "127.0.0.2",
                [](uint16_t p) { return Hdr(0, 1, p, 4, 0) + "meta"; }}),
    [](const ::testing::TestParamInfo<Hostile>& info) { return std::string(info.param.name); });

// A server that takes ulex peers over POSIX (cross-transport communication): a ulex peer sends its data from
// its user-space stack, not from its control connection's host, so its channels join by the control port
// alone, from any host.
class PosixServerOfUlexPeerTest : public PosixServerTest {
 protected:
  void SetUp() override {
    init_mask_ = kGoodMask | YV_OPT_TCP_CROSS_COMM;
    peer_type_ = YV_TRANSPORT_ULEX;
    PosixServerTest::SetUp();
  }
};

TEST_F(PosixServerOfUlexPeerTest, AChannelFromAnyHostJoinsByTheControlPort) {
  ASSERT_EQ(Gated([&] { return yv_ep_from_handle(ctx_, conn_)->remote_transport_type; }), YV_TRANSPORT_ULEX);
  auto data = DataPeer(0, "127.0.0.2");
  ASSERT_TRUE(data->Send(Message(EpPort(), "from another host", "")));
  ASSERT_TRUE(PumpUntil([&] { return ReceivedCount() == 1; }));
  EXPECT_EQ(Received().back().conn, conn_);
  // A port that names no endpoint still closes the channel.
  uint64_t drops = Priv(0)->rx_drop_io_cnt;
  auto stray = DataPeer(0, "127.0.0.3");
  ASSERT_TRUE(stray->Send(Message(static_cast<uint16_t>(EpPort() + 1), "nobody's", "")));
  EXPECT_TRUE(PumpUntilClosed(*stray));
  EXPECT_EQ(Priv(0)->rx_drop_io_cnt, drops + 1);
  EXPECT_EQ(ReceivedCount(), 1u);
}

TEST_F(PosixServerTest, AMessageWaitsInTheSocketUntilADescriptorComesBack) {
  hold_ = true;
  auto data = DataPeer(0);
  // Worker 0 holds the domain's share of descriptors in its pool; the shared ring is empty.
  ASSERT_EQ(yv_ring_count(ctx_->wr_pools[1]->ring), 0u);
  uint64_t pool = Priv(0)->pools[1].count;
  std::string all;
  for (uint64_t i = 0; i <= pool; i++) all += Message(EpPort(), "m" + std::to_string(i), "");
  ASSERT_TRUE(data->Send(all));
  ASSERT_TRUE(PumpUntil([&] { return ReceivedCount() == pool; }));
  for (int i = 0; i < 200; i++) Pump();
  EXPECT_EQ(ReceivedCount(), pool);
  EXPECT_EQ(Priv(0)->rx_drop_io_cnt, 0u);
  BufVectorT first{held_iov_[0].data(), static_cast<int32_t>(held_iov_[0].size())};
  ReturnMem(&first);
  ASSERT_TRUE(PumpUntil([&] { return ReceivedCount() == pool + 1; }));
  EXPECT_EQ(Received().back().meta, "m" + std::to_string(pool));
  for (size_t i = 1; i < held_iov_.size(); i++) {
    BufVectorT m{held_iov_[i].data(), static_cast<int32_t>(held_iov_[i].size())};
    ReturnMem(&m);
  }
}

// The client is this context; the server is a raw peer that negotiates with a setup record naming its own
// data listener as worker 0's, and reads (or does not read) the data channel by hand.
std::string SetupRecord(uint16_t port0, int workers = 1, uint16_t service = YV_SERVICE_SERVER) {
  std::string r(TCP_SETUP_LEN, '\0');
  r[0] = YV_TRANSPORT_POSIX;
  uint16_t len = TCP_SETUP_LEN;
  memcpy(&r[2], &len, 2);
  r[4] = 127;
  r[7] = 1;
  for (int w = 0; w < workers; w++) {
    uint16_t f[3] = {static_cast<uint16_t>(port0 + w), static_cast<uint16_t>(w), service};
    memcpy(&r[260 + 6 * w], f, sizeof(f));
  }
  return r;
}

class PosixClientTest : public PosixTest {
 protected:
  void SetUp() override {
    PosixTest::SetUp();
    InitReal(2);
  }
  // Sixteen messages of `big` payload bytes while the peer does not read: the kernel takes what its buffers
  // hold. *accepted: how many of them completed; some, not all. The messages not sent yet still read their
  // metadata, kept in unsent_metas_ until the test ends.
  void SendMoreThanThePeerReads(uint32_t big, size_t* accepted) {
    static std::vector<char> payload(big, 'q');
    std::vector<std::string>& metas = unsent_metas_;
    metas.assign(16, std::string());
    for (uint32_t i = 0; i < 16; i++) {
      metas[i].assign(ctx_->meta_block, static_cast<char>(i));
      iovec iov[2] = {{metas[i].data(), 8}, {payload.data(), big}};
      BufVectorT msg{iov, 2};
      Mode mode{0, 0, 0};
      int sent = 0;
      ASSERT_EQ(SendMessage(conn_, 1, &msg, 1, &mode, reinterpret_cast<void*>(uintptr_t{i} + 1), &sent), 0) << i;
    }
    for (int k = 0; k < 200; k++) Pump();
    *accepted = 0;
    for (const auto& [c, r] : SendResults()) *accepted += r == std::vector<uint32_t>{0} ? 1 : 0;
    ASSERT_GT(*accepted, 0u);
    ASSERT_LT(*accepted, 16u) << "some data must still wait in the kernel";
  }
  std::vector<std::string> unsent_metas_;
  // A dedicated endpoint of worker 1 (the worker this thread was bound to last) whose one channel the raw
  // data listener accepted.
  void Negotiate(const std::string& record) {
    conn_ = Open(ctrl_listener_.port(), 0);
    ASSERT_NE(conn_, 0u);
    ctrl_ = ctrl_listener_.Accept();
    ASSERT_NE(ctrl_, nullptr);
    std::string head = ctrl_->Read(16);
    ASSERT_EQ(head.size(), 16u);
    std::string lb = ctrl_->Read(Le32(head, 12) - 16);
    ASSERT_EQ(lb.size(), 8u);  // the client side writes no setup record
    ASSERT_TRUE(ctrl_->Send(CtrlLb(YV_TRANSPORT_POSIX, 1, 1, 1, YV_TRANSPORT_POSIX_MASK, record)));
  }
  void Connect() {
    Negotiate(SetupRecord(data_listener_.port()));
    data_ = data_listener_.Accept();
    ASSERT_NE(data_, nullptr);
    ASSERT_TRUE(PumpUntil([&] {
      std::vector<int> st = Statuses(conn_);
      return !st.empty() && st.back() == YV_CONN_AVAILABLE;
    }));
  }
  uint16_t ClientCtrlPort() {
    sockaddr_in a{};
    socklen_t len = sizeof(a);
    getpeername(ctrl_->fd(), reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
  }
  TcpSock_t* Channel() {
    return Gated([&]() -> TcpSock_t* {
      yv_ep* ep = yv_ep_from_handle(ctx_, conn_);
      auto* lb = ep != nullptr ? static_cast<yv_lb_data*>(ep->lb_data) : nullptr;
      auto* set =
          lb != nullptr ? static_cast<TcpChSet_t*>(static_cast<void**>(lb->primary)[1 * 32 + 0]) : nullptr;
      return set != nullptr ? set->ch[0][0] : nullptr;
    });
  }

  RawListener ctrl_listener_;
  RawListener data_listener_;
  std::unique_ptr<RawPeer> ctrl_;
  std::unique_ptr<RawPeer> data_;
  uint64_t conn_ = 0;
};

TEST_F(PosixClientTest, TheHeaderOnTheWire) {
  Connect();
  ASSERT_EQ(Send(conn_, 1, 0, 7, 0), 0);
  ASSERT_EQ(Send(conn_, 1, 0, 8, 3), 0);
  ASSERT_TRUE(PumpUntil([&] { return SendResultCount() == 2; }));
  std::string m = data_->Read(TCP_HDR_LEN + kMetaLen);
  ASSERT_EQ(m.size(), TCP_HDR_LEN + kMetaLen);
  uint16_t port = ClientCtrlPort();
  std::string want = {
      1, 0, 1, 0, static_cast<char>(port & 0xFF), static_cast<char>(port >> 8), kMetaLen, 0,
      0, 0, 0, 0, static_cast<char>(0xA5),        static_cast<char>(0xA5),      0x5A,     0x5A};
  EXPECT_EQ(m.substr(0, TCP_HDR_LEN), want);
  EXPECT_EQ(m.substr(TCP_HDR_LEN), metas_[7].substr(0, kMetaLen));
  std::string second = data_->Read(TCP_HDR_LEN + kMetaLen + 3);
  EXPECT_EQ(Le32(second, 8), 3u);
  EXPECT_EQ(second.substr(TCP_HDR_LEN + kMetaLen), std::string(Pattern(8), 3));
  EXPECT_EQ(data_->ReadAvailable(), "");
}

// A peer that writes as soon as it accepts gives the channel a first event with EPOLLIN and EPOLLOUT
// together: that event already says the connect completed, and the channel is connected by it. Waiting for an
// event with EPOLLOUT alone would wait for good while the socket stays readable (level-triggered: a message
// waiting for a receive buffer keeps EPOLLIN set).
TEST_F(PosixClientTest, AFirstEventThatAlsoCarriesDataConnectsTheChannel) {
  Negotiate(SetupRecord(data_listener_.port()));
  data_ = data_listener_.Accept();
  ASSERT_NE(data_, nullptr);
  ASSERT_TRUE(data_->Send(Hdr(0, 1, 0, 1, 0) + "a"));
  TcpSock_t* ch = nullptr;
  ASSERT_TRUE(WaitFor([&] { return (ch = Channel()) != nullptr; }));
  pollfd p{ch->fd, POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 3000), 1) << "the peer's bytes are in the channel's socket";
  ASSERT_EQ(tcp_state(ch), static_cast<uint32_t>(YV_CH_STATE_INIT));
  PosixPollSockGroup(ctx_, &ctx_->workers[1], ch->head.domain, nullptr, 64);
  EXPECT_EQ(tcp_state(ch), static_cast<uint32_t>(YV_CH_STATE_CONNECTED));
  EXPECT_TRUE(ch->tcp_flags & TCPF_CONNECTED);
  EXPECT_EQ(ReceivedCount(), 1u);
}

TEST_F(PosixClientTest, APeerThatStopsReadingHoldsThirtyThreeMessages) {
  Connect();
  const uint32_t big = 1u << 20;
  static std::vector<char> payload(big, 'p');
  std::vector<std::string> metas;
  uint32_t posted = 0;
  int ret = 0;
  // Posting without reading: the socket buffers fill, then the channel's queue.
  for (; posted < 400; posted++) {
    metas.emplace_back(ctx_->meta_block, static_cast<char>(posted));
    iovec iov[2] = {{metas.back().data(), 8}, {payload.data(), big}};
    metas.back().reserve(ctx_->meta_block);
    BufVectorT msg{iov, 2};
    Mode mode{0, 0, 0};
    int sent = 0;
    ret = SendMessage(conn_, 1, &msg, 1, &mode, reinterpret_cast<void*>(uintptr_t{posted} + 1), &sent);
    if (ret != 0) break;
    for (int k = 0; k < 4; k++) Pump();
  }
  ASSERT_EQ(ret, YV_ERR_SQ_FULL);
  EXPECT_EQ(Channel()->pending, 33u);
  EXPECT_EQ(posted - SendResultCount(), 33u);
  // Reading again takes the stream up where it stopped, byte for byte.
  std::string stream;
  size_t want = posted * (TCP_HDR_LEN + 8 + big);
  ASSERT_TRUE(PumpUntil(
      [&] {
        stream += data_->ReadAvailable();
        return stream.size() >= want;
      },
      20000));
  ASSERT_EQ(stream.size(), want);
  for (uint32_t i = 0; i < posted; i++) {
    size_t at = i * (TCP_HDR_LEN + 8 + big);
    ASSERT_EQ(Le32(stream, at + 12), TCP_MAGIC) << i;
    ASSERT_EQ(Le32(stream, at + 8), big) << i;
    ASSERT_EQ(stream[at + TCP_HDR_LEN], static_cast<char>(i)) << i;
    ASSERT_EQ(stream.compare(at + TCP_HDR_LEN + 8, big, payload.data(), big), 0) << i;
  }
  ASSERT_TRUE(PumpUntil([&] { return SendResultCount() == posted; }));
  for (const auto& [c, r] : SendResults()) EXPECT_EQ(r, std::vector<uint32_t>{0});
}

// Bytes of the peer left unread at the close would make the kernel reset the connection and drop what it still
// holds for the peer: a close right after the sends completed must still deliver all they took.
TEST_F(PosixClientTest, ACloseRightAfterTheSendsCompletedDeliversEveryAcceptedByte) {
  Connect();
  const uint32_t big = 1u << 20;
  size_t accepted = 0;
  ASSERT_NO_FATAL_FAILURE(SendMoreThanThePeerReads(big, &accepted));
  ASSERT_TRUE(data_->Send(std::string(64, 'z')));
  ASSERT_TRUE(WaitFor([&] {
    int queued = 0;
    return ioctl(data_->fd(), SIOCOUTQ, &queued) == 0 && queued == 0;
  }));
  TcpSock_t* ch = Channel();
  ASSERT_NE(ch, nullptr);
  PosixCloseChannel(ctx_, ch);
  std::string stream;
  for (;;) {
    std::string part = data_->Read(big, 3000);
    if (part.empty()) break;
    stream += part;
  }
  EXPECT_GE(stream.size(), accepted * (TCP_HDR_LEN + 8 + big));
}

// A peer that keeps sending while the channel closes: the close does not reset the connection, so the peer
// reads every byte the sends handed to the kernel and then the channel's end; the socket lingers, dropping
// what the peer sends, until the peer ends its side too, or, with a peer that never does, until its deadline.
TEST_F(PosixClientTest, APeerThatKeepsSendingDuringTheCloseStillReceivesEverything) {
  Connect();
  const uint32_t big = 1u << 20;
  size_t accepted = 0;
  ASSERT_NO_FATAL_FAILURE(SendMoreThanThePeerReads(big, &accepted));

  const int fd = data_->fd();
  std::atomic<bool> sending{true};
  std::atomic<uint64_t> pushed{0};
  std::thread sender([&] {
    const std::string chunk(64 * 1024, 'p');
    while (sending.load()) {
      const ssize_t n = send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) pushed += static_cast<uint64_t>(n);
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) break;
      if (n < 0) std::this_thread::yield();
    }
  });
  ASSERT_TRUE(WaitFor([&] { return pushed.load() > (4u << 20); })) << "the peer sends more than a drain reads";
  TcpSock_t* ch = Channel();
  ASSERT_NE(ch, nullptr);
  PosixCloseChannel(ctx_, ch);
  uint64_t got = 0;
  int read_error = 0;
  std::vector<char> buf(big);
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 10000) <= 0) break;
    const ssize_t n = recv(fd, buf.data(), buf.size(), 0);
    if (n > 0) {
      got += static_cast<uint64_t>(n);
      continue;
    }
    if (n < 0) read_error = errno;
    break;
  }
  EXPECT_EQ(read_error, 0) << "the peer read " << got << " bytes, then: " << strerror(read_error);
  EXPECT_GE(got, accepted * (TCP_HDR_LEN + 8 + big));
  EXPECT_EQ(Gated([&] { return ctx_->linger_count; }), 1u) << "the socket waits for the peer's end";

  // Past the deadline the socket goes although the peer still sends.
  yv_clock_set_test_offset_ns(static_cast<int64_t>(YV_LINGER_CLOSE_MS + 1000) * 1000000);
  EXPECT_TRUE(WaitFor([&] { return Gated([&] { return ctx_->linger_count; }) == 0u; }));
  yv_clock_set_test_offset_ns(0);
  sending = false;
  sender.join();
}

// A peer that ends its side after the close lets the lingering socket go at once.
TEST_F(PosixClientTest, ALingeringSocketGoesWhenThePeerEndsItsSide) {
  Connect();
  TcpSock_t* ch = Channel();
  ASSERT_NE(ch, nullptr);
  ASSERT_TRUE(data_->Send(std::string(1000, 'u')));  // unread at the close
  ASSERT_TRUE(WaitFor([&] {
    int queued = 0;
    return ioctl(data_->fd(), SIOCOUTQ, &queued) == 0 && queued == 0;
  }));
  PosixCloseChannel(ctx_, ch);
  EXPECT_TRUE(data_->WaitClosed());
  EXPECT_EQ(Gated([&] { return ctx_->linger_count; }), 1u);
  shutdown(data_->fd(), SHUT_WR);
  EXPECT_TRUE(WaitFor([&] { return Gated([&] { return ctx_->linger_count; }) == 0u; }));
}

TEST_F(PosixClientTest, APeerResetFailsTheWriteBeforeTheClose) {
  Connect();
  uint32_t flow = Priv(1)->tcp_flow;
  data_->Reset();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_EQ(Send(conn_, 1, 0, 1, 100), 0);
  ASSERT_TRUE(PumpUntil([&] { return SendResultCount() == 1; }));
  EXPECT_EQ(SendResults()[2], std::vector<uint32_t>{static_cast<uint32_t>(YV_ERR_TCP_WRITE)});
  EXPECT_TRUE(PumpUntil([&] { return Priv(1)->tcp_flow == flow - 1; }));
  EXPECT_EQ(Priv(1)->tx_drop_io_cnt, 1u);
}

TEST_F(PosixClientTest, AShortSetupRecordIsRefused) {
  std::string rec = SetupRecord(data_listener_.port());
  uint16_t len = TCP_SETUP_LEN - 1;
  memcpy(&rec[2], &len, 2);
  rec.resize(TCP_SETUP_LEN - 1);
  Negotiate(rec);
  EXPECT_TRUE(WaitFor([&] {
    return log_.Contains("Ulex tcp receive wrong lb msg, expected msg len 452, actually msg len 451.");
  }));
  EXPECT_EQ(data_listener_.Accept(200), nullptr);
}

// A data channel's first header names an accepted endpoint whose peer then closes the control connection.
// The worker queues the channel's join; the connection thread finds the close in a pass that has already
// handled its ring, and ticks the closed endpoint before the join runs.
TEST_F(PosixServerTest, AClosedEndpointWaitsForTheJoinOfAChannelItsHeaderNamed) {
  auto data = DataPeer(0);
  yv_ep* ep = Gated([&] { return yv_ep_from_handle(ctx_, conn_); });
  ASSERT_NE(ep, nullptr);
  PauseConnectionThread();  // this thread is the connection thread from here on
  ASSERT_TRUE(data->Send(Message(EpPort(), "first", "")));
  ASSERT_TRUE(PumpUntil([&] { return ReceivedCount() == 1; }));
  ASSERT_TRUE(yv_list_empty(&ep->channels)) << "the join waits";
  CloseAndTickBeforeTheJoin(conn_, ep);
}

// ---- close and reconnect ---------------------------------------------------------------------------------

TEST_F(PosixServerTest, ACloseDeliversWhatArrivedAndCancelsWhatWasQueued) {
  auto data = DataPeer(0);
  ASSERT_TRUE(data->Send(Message(EpPort(), "first", "")));
  ASSERT_TRUE(PumpUntil([&] { return ReceivedCount() == 1; }));
  TcpSock_t* ch = static_cast<TcpSock_t*>(
      static_cast<TcpChSet_t*>(
          static_cast<void**>(static_cast<yv_lb_data*>(yv_ep_from_handle(ctx_, conn_)->lb_data)->primary)[0])
          ->ch[0][0]);
  ASSERT_NE(ch, nullptr);
  ASSERT_TRUE(
      data->Send(Message(EpPort(), "a", "") + Message(EpPort(), "b", "x") + Message(EpPort(), "c", "")));
  ASSERT_TRUE(WaitFor([&] {
    int queued = 0;
    return ioctl(data->fd(), SIOCOUTQ, &queued) == 0 && queued == 0;
  }));
  // A budget of 0 reads the three messages without delivering them.
  ASSERT_TRUE(PumpUntil([&] {
    PollCompletion(0, YV_SERVICE_SERVER, 0, 0);
    return Priv(0)->rx_io_queued_cnt == 4;
  }));
  ASSERT_EQ(Send(conn_, 0, 0, 10, 0), 0);
  ASSERT_EQ(Send(conn_, 0, 0, 11, 0), 0);
  order_.clear();
  uint32_t flow = Priv(0)->tcp_flow;
  PosixCloseChannel(ctx_, ch);
  EXPECT_EQ(order_, (std::vector<std::string>{"recv a", "recv b", "recv c", "send -1729", "send -1729"}));
  EXPECT_EQ(Priv(0)->tcp_flow, flow - 1);
  EXPECT_TRUE(PumpUntilClosed(*data));
  PosixCloseChannel(ctx_, ch);  // a second close finds the channel closed
  EXPECT_EQ(order_.size(), 5u);
}

class PosixReconnectTest : public PosixClientTest {
 protected:
  void SetUp() override {
    PosixClientTest::SetUp();
    Connect();
  }
  // Runs worker 1's message poller n times.
  void Runs(int n) {
    for (int i = 0; i < n; i++) PosixThreadMsgRunBatch(ctx_, &ctx_->workers[1], 0, nullptr, 64);
  }
  bool Reconnected(int timeout_ms = 100) {
    auto p = data_listener_.Accept(timeout_ms);
    if (p == nullptr) return false;
    data_ = std::move(p);
    return true;
  }
  // The library clock stops ms_after_creation after the channel was created, which then closes: the
  // reconnect's second is a second of that clock however long the steps after take for real.
  void CloseAt(TcpSock_t* ch, uint64_t ms_after_creation) {
    SetFrozenClock(static_cast<int64_t>(ch->created + ms_after_creation * 1000000u));
    PosixCloseChannel(ctx_, ch);
  }
  // Destroys the endpoint's one channel and waits until it has left the endpoint and been freed: the endpoint
  // and the channel's domain, for connects of the test's own.
  void DropTheChannel(yv_ep** ep, int* domain) {
    TcpSock_t* ch = Channel();
    ASSERT_NE(ch, nullptr);
    *domain = ch->head.domain;
    *ep = Gated([&] { return yv_ep_from_handle(ctx_, conn_); });
    ASSERT_EQ(ch->head.ops->destroy_channel(ctx_, &ch->head), 0);
    ASSERT_TRUE(PumpUntil([&] {
      WaitPasses();
      return Freed() == 1;
    })) << "the channel has left the endpoint";
  }
  // Closes the young channel ch, whose reconnect then waits on worker 1, lets the channel leave the endpoint
  // and closes the connection; the deferred frees that were due by then have run.
  void CloseBehindAWaitingReconnect(TcpSock_t* ch) {
    CloseAt(ch, 200);
    ASSERT_FALSE(yv_list_empty(&Priv(1)->reconnects)) << "the reconnect waits";
    WaitPasses();  // the channel's request to leave its endpoint queues its free
    Pump();        // which the workers' polls let through
    WaitPasses();
    ASSERT_EQ(Freed(), 1) << "the channel has left the endpoint";
    ASSERT_EQ(CloseConnection(conn_), 0);
    WaitPasses();  // the closed endpoint's ticks
    Pump();
    WaitPasses();  // deferred frees whose grace period those polls ended
  }
};

TEST_F(PosixReconnectTest, AYoungChannelReconnectsAfterASecondAndAThousandRuns) {
  TcpSock_t* ch = Channel();
  uint64_t created = ch->created;
  CloseAt(ch, 200);
  EXPECT_FALSE(Reconnected(50));
  ASSERT_EQ(Channel(), nullptr);
  Runs(1002);  // the 1002nd run finds the second not yet over and starts the count again
  EXPECT_FALSE(Reconnected(50));
  SetFrozenClock(static_cast<int64_t>(created + 1001000000u));
  Runs(1001);  // a second has passed, but a thousand runs more are needed first
  EXPECT_FALSE(Reconnected(50));
  Runs(1);
  ASSERT_TRUE(Reconnected());
  TcpSock_t* again = Channel();
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->retries, 1);
  // One closed two seconds after it was created reconnects inside the close.
  CloseAt(again, 2000);
  ASSERT_TRUE(Reconnected());
  EXPECT_EQ(Channel()->retries, 2);
}

TEST_F(PosixReconnectTest, TheTwentyFirstCloseAsksForAKeepaliveInstead) {
  TcpSock_t* ch = Channel();
  ch->retries = 20;
  CloseAt(ch, 2000);
  EXPECT_FALSE(Reconnected(100));
  EXPECT_TRUE(Priv(1)->reconnects.next == &Priv(1)->reconnects);
  // The endpoint's health check sends the keepalive on the control connection.
  std::string head = ctrl_->Read(16, 3000);
  ASSERT_EQ(head.size(), 16u);
  EXPECT_EQ(Le32(head, 8), static_cast<uint32_t>(YV_CTRL_KEEPALIVE));
}

TEST_F(PosixReconnectTest, ADestroyedChannelIsNotReconnected) {
  TcpSock_t* ch = Channel();
  yv_clock_set_test_offset_ns(2000000000);
  EXPECT_EQ(ch->head.ops->destroy_channel(ctx_, &ch->head), 0);
  EXPECT_GE(tcp_state(ch), static_cast<uint32_t>(YV_CH_STATE_DISCONNECTED));
  Runs(2000);
  EXPECT_FALSE(Reconnected(100));
  EXPECT_EQ(ch->head.ops->destroy_channel(ctx_, &ch->head), 0);  // already closing
}

// A young channel closes, and its reconnect waits on the worker for a second and a thousand runs; the
// application closes the connection meanwhile. The closed channel leaves the endpoint, which then has none,
// but the waiting reconnect reads the endpoint when its time comes: the endpoint stays until then, connects
// nothing, and goes once the reconnect has been dropped.
TEST_F(PosixReconnectTest, AWaitingReconnectKeepsItsEndpointUntilItRuns) {
  TcpSock_t* ch = Channel();
  ASSERT_NE(ch, nullptr);
  const uint64_t created = ch->created;
  const uint32_t flow = Priv(1)->tcp_flow;
  ASSERT_NO_FATAL_FAILURE(CloseBehindAWaitingReconnect(ch));
  EXPECT_FALSE(Released(conn_)) << "the endpoint went while a reconnect that names it waits";
  SetFrozenClock(static_cast<int64_t>(created + 1001000000u));
  Runs(1002);
  EXPECT_TRUE(yv_list_empty(&Priv(1)->reconnects));
  EXPECT_EQ(Priv(1)->tcp_flow, flow - 1) << "a closing endpoint is not reconnected";
  WaitPasses();
  EXPECT_TRUE(Released(conn_)) << "the endpoint outlived the reconnect";
}

// The same reconnect is dropped instead, by the exit of its worker, which no longer polls: the endpoint stays
// until then, and goes after it.
TEST_F(PosixReconnectTest, AWaitingReconnectKeepsItsEndpointUntilItsWorkerDropsIt) {
  TcpSock_t* ch = Channel();
  ASSERT_NE(ch, nullptr);
  ASSERT_NO_FATAL_FAILURE(CloseBehindAWaitingReconnect(ch));
  EXPECT_FALSE(Released(conn_)) << "the endpoint went while a reconnect that names it waits";
  ASSERT_EQ(YvWorkerExit(1), 0);
  EXPECT_TRUE(yv_list_empty(&Priv(1)->reconnects));
  WaitPasses();
  EXPECT_TRUE(Released(conn_)) << "the dropped reconnect still holds the endpoint";
}

// The connection thread connects a new channel of an endpoint whose channel has gone, and the application
// closes the connection before the join the connection thread queued for itself has run: a pass whose events
// leave out the eventfd (more descriptors ready than a pass takes) ticks the closed endpoint first.
TEST_F(PosixReconnectTest, AClosedEndpointWaitsForTheJoinOfAChannelTheConnectionThreadConnected) {
  int domain = 0;
  yv_ep* ep = nullptr;
  ASSERT_NO_FATAL_FAILURE(DropTheChannel(&ep, &domain));
  PauseConnectionThread();  // this thread is the connection thread from here on
  ASSERT_NE(PosixConnectChannel(ctx_, nullptr, ep, yv_ep_generation(ep), 0, 1, 0, domain, 1), nullptr);
  ASSERT_TRUE(yv_list_empty(&ep->channels)) << "the join waits";
  CloseAndTickBeforeTheJoin(conn_, ep);
}

// The connection thread connects a new channel and the peer resets it at once: the channel's worker sees the
// reset as soon as the socket is polled, closes the channel, and the connection thread runs the channel's
// leave and its deferred free before it gets back to the connect. The close must find a channel that has
// already joined its endpoint and been counted and stamped: its leave comes behind its join, its worker's
// count stays right, a reconnect waits out the young channel's second, and nothing reads the freed record.
TEST_F(PosixReconnectTest, AChannelResetAsSoonAsItIsPolledHasJoinedItsEndpointBeforeItsClose) {
  int domain = 0;
  yv_ep* ep = nullptr;
  ASSERT_NO_FATAL_FAILURE(DropTheChannel(&ep, &domain));
  const uint32_t flow = Priv(1)->tcp_flow;
  bool ran = false;
  g_add_hook = [&](epoll_event* ev) {
    ran = true;
    auto* s = static_cast<TcpSock_t*>(ev->data.ptr);
    std::unique_ptr<RawPeer> peer = data_listener_.Accept();
    ASSERT_NE(peer, nullptr);
    peer->Reset();
    ASSERT_TRUE(PumpUntil([&] { return tcp_state(s) >= YV_CH_STATE_DISCONNECTED; })) << "the reset is seen";
    EXPECT_EQ(Priv(1)->tcp_flow, flow) << "the close found a channel not yet counted";
    EXPECT_FALSE(yv_list_empty(&Priv(1)->reconnects)) << "a channel reset at its creation reconnected at once";
    ResumeConnectionThread();
    EXPECT_TRUE(PumpUntil([&] {
      WaitPasses();
      return Freed() == 2;
    })) << "the channel's leave and free ran";
    PauseConnectionThread();
  };
  PauseConnectionThread();  // this thread is the connection thread from here on
  g_add_hook_epfd = Priv(1)->epfd[domain];
  EXPECT_NE(PosixConnectChannel(ctx_, nullptr, ep, yv_ep_generation(ep), 0, 1, 0, domain, 1), nullptr);
  g_add_hook_epfd = -1;
  ResumeConnectionThread();
  ASSERT_TRUE(ran);
  WaitPasses();
  EXPECT_EQ(Gated([&] { return ep->channel_count; }), 0u) << "the channel left the endpoint it joined";
  EXPECT_EQ(Priv(1)->tcp_flow, flow);
}

// Fills the connection thread's queue (ring and overflow) with requests that do nothing; how many it took.
int FillTheConnectionQueue(yv_ctx* ctx, int most = INT_MAX) {
  static int filler;
  int queued = 0;
  while (queued < most && tcp_conn_thread_call(ctx, &filler, [](void*, uint8_t) {}, 0) == 0) queued++;
  return queued;
}

// A channel whose request to join its endpoint cannot be queued (the connection thread's queue is full) is
// not kept: it would name an endpoint that never lists it and that may be freed while the channel still
// reads it. The connect fails as any connect does, and the endpoint goes without waiting for the channel.
TEST_F(PosixReconnectTest, AChannelWhoseJoinCannotBeQueuedIsNotKept) {
  int domain = 0;
  yv_ep* ep = nullptr;
  ASSERT_NO_FATAL_FAILURE(DropTheChannel(&ep, &domain));
  const uint32_t flow = Priv(1)->tcp_flow;
  PauseConnectionThread();  // this thread is the connection thread from here on
  ASSERT_GT(FillTheConnectionQueue(ctx_), 4096) << "the queue took more than its ring";
  EXPECT_EQ(PosixConnectChannel(ctx_, nullptr, ep, yv_ep_generation(ep), 0, 1, 0, domain, 1), nullptr);
  EXPECT_EQ(Priv(1)->tcp_flow, flow);
  EXPECT_EQ(ep->holds, 0u) << "the hold for the join was not given back";
  ResumeConnectionThread();
  EXPECT_EQ(Channel(), nullptr) << "the channel stayed in its endpoint's set";
  // The connect reached the peer, which sees the channel's socket closed.
  std::unique_ptr<RawPeer> peer = data_listener_.Accept();
  ASSERT_NE(peer, nullptr);
  EXPECT_TRUE(peer->WaitClosed());
  ASSERT_TRUE(PumpUntil([&] {
    WaitPasses();
    return Freed() == 2;
  })) << "the discarded channel is freed";
  ASSERT_EQ(CloseConnection(conn_), 0);
  EXPECT_TRUE(PumpUntil([&] {
    WaitPasses();
    return Released(conn_);
  })) << "the endpoint waited for a channel it never listed";
}

// A release that cannot be queued is given back at once, and only then: the endpoint's holds are back where
// they were, and stay there once the queue has run.
TEST_F(PosixReconnectTest, AReleaseThatCannotBeQueuedIsGivenBackOnce) {
  yv_ep* ep = Gated([&] { return yv_ep_from_handle(ctx_, conn_); });
  PauseConnectionThread();
  const uint32_t holds = ep->holds;
  tcp_ep_hold(ep);
  ASSERT_GT(FillTheConnectionQueue(ctx_), 4096);
  tcp_ep_release(ctx_, ep);
  EXPECT_EQ(ep->holds, holds);
  ResumeConnectionThread();
  WaitPasses();
  EXPECT_EQ(Gated([&] { return ep->holds; }), holds);
}

// A join that takes the queue's last place gives its hold back itself, once the channel is on the endpoint's
// list: until then the hold keeps the endpoint, and afterwards none is left over.
TEST_F(PosixReconnectTest, AJoinInTheQueuesLastPlaceGivesItsHoldBackBehindItself) {
  int domain = 0;
  yv_ep* ep = nullptr;
  ASSERT_NO_FATAL_FAILURE(DropTheChannel(&ep, &domain));
  PauseConnectionThread();
  const int room = FillTheConnectionQueue(ctx_);
  ResumeConnectionThread();
  WaitPasses();
  PauseConnectionThread();
  ASSERT_EQ(FillTheConnectionQueue(ctx_, room - 1), room - 1);
  const uint32_t holds = ep->holds;
  ASSERT_NE(PosixConnectChannel(ctx_, nullptr, ep, yv_ep_generation(ep), 0, 1, 0, domain, 1), nullptr);
  EXPECT_EQ(ep->holds, holds + 1) << "the queued join is covered";
  ResumeConnectionThread();
  WaitPasses();
  EXPECT_EQ(Gated([&] { return ep->holds; }), holds);
  EXPECT_EQ(Gated([&] { return ep->channel_count; }), 1u);
  ASSERT_EQ(CloseConnection(conn_), 0);
  EXPECT_TRUE(PumpUntil([&] {
    WaitPasses();
    return Released(conn_);
  })) << "a hold was left on the endpoint";
}

// ---- the exit with work left on the workers ----------------------------------------------------------------

// A worker reconnects a channel while the application closes the connection: the new channel reaches an
// endpoint that is already closing, and its close waits in the worker's ring. The workers then stop polling
// and the library exits without YvWorkerExit: that close runs while the endpoint still exists, and the
// endpoint and both channels are freed.
TEST_F(PosixReconnectTest, TheExitRunsAQueuedCloseBeforeItFreesTheEndpoint) {
  TcpSock_t* ch = Channel();
  ASSERT_NE(ch, nullptr);
  yv_ep* ep = Gated([&] { return yv_ep_from_handle(ctx_, conn_); });
  PauseConnectionThread();  // the new channel's request to join its endpoint waits
  CloseAt(ch, 2000);        // reconnects inside the close
  ASSERT_TRUE(Reconnected());
  close_connection_internal(ctx_, ep);
  ResumeConnectionThread();
  WaitPasses();
  EXPECT_EQ(yv_ring_count(Priv(1)->msg_ring), 1u) << "the new channel's close waits for worker 1";
  YvExit();
  EXPECT_EQ(log_.Count("posix context exit successfully.\n"), 1);
  EXPECT_FALSE(log_.Contains("worker->priv[YV_PRIV_KERNEL_TCP] is null")) << "the close found no worker state";
  EXPECT_EQ(Freed(), 2);
  EXPECT_FALSE(log_.Contains("still has channels at exit"));
  EXPECT_FALSE(log_.Contains("calls queued"));
}

// The library exits while its workers, which never exited, still hold connected channels: the closes the
// connection thread asks of them run before the endpoints go, so nothing is left behind.
TEST_F(PosixTest, TheExitClosesTheChannelsOfWorkersThatNeverExited) {
  InitReal(2);
  OpenLoopback();
  YvExit();
  EXPECT_EQ(log_.Count("posix context exit successfully.\n"), 1);
  EXPECT_FALSE(log_.Contains("worker->priv[YV_PRIV_KERNEL_TCP] is null")) << "a close found no worker state";
  EXPECT_FALSE(log_.Contains("still has channels at exit"));
  EXPECT_FALSE(log_.Contains("calls queued"));
}

// ---- channel sets, dumps, routes -------------------------------------------------------------------------

class ChannelSetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    block_.fill(nullptr);
    lb_.primary = block_.data();
    ep_.lb_data = &lb_;
    for (int d = 0; d < 2; d++) devs_[d].idx = static_cast<uint8_t>(d);
  }
  void TearDown() override {
    for (void* e : block_) free(e);
  }
  TcpSock_t* Make(int dev) {
    auto s = std::make_unique<TcpSock_t>();
    memset(s.get(), 0, sizeof(TcpSock_t));
    s->head.ep = &ep_;
    s->head.dev = &devs_[dev];
    s->head.tp_byte = 1;
    s->local_wrk = 1;
    s->remote_wrk = 2;
    socks_.push_back(std::move(s));
    return socks_.back().get();
  }
  TcpChSet_t* Set() { return static_cast<TcpChSet_t*>(block_[1 * 32 + 2]); }
  TcpSock_t* Pick() {
    return reinterpret_cast<TcpSock_t*>(tcp_select_channel(nullptr, nullptr, &ep_, Set()));
  }

  std::array<void*, YV_LB_BLOCK_ENTRIES> block_;
  yv_lb_data lb_{};
  yv_ep ep_{};
  yv_dev devs_[2]{};
  std::vector<std::unique_ptr<TcpSock_t>> socks_;
};

TEST_F(ChannelSetTest, ModesFollowTheDevicesThatHaveChannels) {
  TcpSock_t* a = Make(0);
  TcpSock_t* b = Make(0);
  ASSERT_EQ(tcp_chset_update(a, true), 0);
  EXPECT_EQ(Set()->mode, 1u);
  EXPECT_EQ(Pick(), a);
  ASSERT_EQ(tcp_chset_update(b, true), 0);
  EXPECT_EQ(Set()->mode, 3u);
  TcpSock_t* first = Pick();
  EXPECT_NE(Pick(), first);
  EXPECT_EQ(Pick(), first);
  TcpSock_t* c = Make(1);
  ASSERT_EQ(tcp_chset_update(c, true), 0);
  EXPECT_EQ(Set()->mode, 4u);
  TcpSock_t* p1 = Pick();
  TcpSock_t* p2 = Pick();
  EXPECT_TRUE((p1 == c) != (p2 == c)) << "devices alternate";
  // Device 0 loses its channels: one device left still serves.
  ASSERT_EQ(tcp_chset_update(a, false), 0);
  ASSERT_EQ(tcp_chset_update(b, false), 0);
  EXPECT_EQ(Set()->mode, 3u);
  EXPECT_EQ(Pick(), c);
  EXPECT_EQ(Pick(), c);
  ASSERT_EQ(tcp_chset_update(c, false), 0);
  EXPECT_EQ(Set()->mode, 0u);
  EXPECT_EQ(Pick(), nullptr);
}

TEST_F(ChannelSetTest, TwoDevicesLeftPickAmongBoth) {
  TcpSock_t* a = Make(0);
  TcpSock_t* b = Make(1);
  ASSERT_EQ(tcp_chset_update(a, true), 0);
  ASSERT_EQ(tcp_chset_update(b, true), 0);
  devs_[1].idx = 1;
  TcpSock_t* c = Make(0);
  c->head.dev = &devs_[0];
  TcpSock_t* extra = Make(1);
  extra->head.dev = &devs_[0];
  extra->head.dev = nullptr;  // device index 0
  ASSERT_EQ(tcp_chset_update(extra, true), 0);
  ASSERT_EQ(tcp_chset_update(extra, false), 0);
  EXPECT_EQ(Set()->mode, 4u);
  // A third device that comes and goes leaves two: mode 5 picks round robin over them.
  yv_dev third{};
  third.idx = 5;
  TcpSock_t* t = Make(0);
  t->head.dev = &third;
  ASSERT_EQ(tcp_chset_update(t, true), 0);
  ASSERT_EQ(tcp_chset_update(t, false), 0);
  EXPECT_EQ(Set()->mode, 5u);
  TcpSock_t* p1 = Pick();
  TcpSock_t* p2 = Pick();
  EXPECT_NE(p1, p2);
  EXPECT_TRUE((p1 == a || p1 == b) && (p2 == a || p2 == b));
}

TEST_F(ChannelSetTest, ADeviceTakesAtMost128Channels) {
  for (int i = 0; i < TCP_MAX_CH_PER_DEV; i++) ASSERT_EQ(tcp_chset_update(Make(0), true), 0) << i;
  EXPECT_EQ(tcp_chset_update(Make(0), true), -4);
  EXPECT_EQ(tcp_chset_update(Make(1), true), 0);
  ep_.lb_data = nullptr;
  EXPECT_EQ(tcp_chset_update(Make(0), true), -2);
  ep_.lb_data = &lb_;
  TcpSock_t* secondary = Make(0);
  secondary->head.tp_byte = 0;
  EXPECT_EQ(tcp_chset_update(secondary, true), -3);
}

TEST(TcpLatencyTest, BucketBounds) {
  const std::pair<uint64_t, int> cases[] = {{0, 0},        {5000, 0},     {5001, 1},
                                            {20000, 2},    {1500000, 11}, {1500001, 12},
                                            {2000000, 12}, {2000001, 13}, {~0ull, 13}};
  for (auto [ns, bucket] : cases) EXPECT_EQ(tcp_lat_bucket(ns), bucket) << ns;
}

TEST_F(PosixTest, TheWorkerDumpHasThePosixSection) {
  InitReal(1);
  char buf[4096];
  int cap = sizeof(buf), used = 0;
  EXPECT_EQ(yv_hook_run(YV_HOOK_TYPE_DUMP_WORKER_STAT, &ctx_->workers[0], buf, &cap, &used, nullptr),
            YV_HOOK_CONTINUE);
  std::string text(buf, used);
  EXPECT_EQ(text.rfind("\nwork[0] posix tcp_flow:0,borrow_wr_cnt:0,", 0), 0u) << text;
  EXPECT_NE(text.find("\nrx_done:       0,"), std::string::npos) << text;
  // A full buffer is left alone; a short one is cut, never overrun.
  int small_cap = 20;
  used = 0;
  buf[20] = 'X';
  yv_hook_run(YV_HOOK_TYPE_DUMP_WORKER_STAT, &ctx_->workers[0], buf, &small_cap, &used, nullptr);
  EXPECT_EQ(used, 19);
  EXPECT_EQ(buf[20], 'X');
}

TEST_F(PosixTest, ARouteOfEth1SaysNothingAboutEth10) {
  sys_.Write("/proc/net/route",
             "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
             "eth1\t0012A8C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n"
             "eth2\t0013A8C0\t00000000\t0000\t0\t0\t0\t00FFFFFF\t0\t0\t0\n");
  uint32_t in_eth1, in_eth2;
  inet_pton(AF_INET, "192.168.18.7", &in_eth1);
  inet_pton(AF_INET, "192.168.19.7", &in_eth2);
  EXPECT_TRUE(PosixGetRouteOutIf("eth1", in_eth1));
  EXPECT_FALSE(PosixGetRouteOutIf("eth10", in_eth1));
  EXPECT_FALSE(PosixGetRouteOutIf("eth", in_eth1));
  EXPECT_FALSE(PosixGetRouteOutIf("eth2", in_eth2)) << "a route that is not up";
  EXPECT_FALSE(PosixGetRouteOutIf("eth1", in_eth2));
  // The loopback subnet comes from the interface's own address, not from the routing table.
  uint32_t lo;
  inet_pton(AF_INET, "127.0.0.1", &lo);
  EXPECT_TRUE(PosixGetRouteOutIf("lo", lo));
}

TEST_F(PosixTest, APortTakenBetweenBindAndListenIsPassedOver) {
  g_listen_failures = 1;
  InitReal(1, YV_SERVICE_SERVER);
  ASSERT_GE(g_refused_port.load(), 65408);
  EXPECT_EQ(g_listen_failures.load(), 0);
  EXPECT_GT(Priv(0)->listen_port, g_refused_port.load());
}

TEST_F(PosixTest, WorkersOfTheServerKindListenAndOthersDoNot) {
  InitReal(3, 0, {YV_SERVICE_SERVER, YV_SERVICE_CLIENT, YV_SERVICE_CLIENT | YV_SERVICE_SERVER});
  EXPECT_GE(Priv(0)->listen_port, 65408);
  EXPECT_EQ(Priv(1)->listen_port, 0);
  EXPECT_GE(Priv(2)->listen_port, 65408);
  EXPECT_NE(Priv(0)->listen_port, Priv(2)->listen_port);
  EXPECT_EQ(Priv(1)->listen[0], nullptr);
  // Every client worker connects to the two listening workers only.
  uint64_t conn = OpenLoopback();
  void** block = static_cast<void**>(
      Gated([&] { return static_cast<yv_lb_data*>(yv_ep_from_handle(ctx_, conn)->lb_data)->primary; }));
  for (int w = 0; w < 3; w++) {
    EXPECT_NE(block[w * 32 + 0], nullptr) << w;
    EXPECT_EQ(block[w * 32 + 1], nullptr) << w;
    EXPECT_NE(block[w * 32 + 2], nullptr) << w;
  }
}

// ---- a server in another process --------------------------------------------------------------------------

class PosixPeerTest : public PosixTest {
 protected:
  bool WaitStatus(uint64_t conn, int status, int timeout_ms = 10000) {
    return PumpUntil(
        [&] {
          std::vector<int> st = Statuses(conn);
          return !st.empty() && st.back() == status;
        },
        timeout_ms);
  }
};

TEST_F(PosixPeerTest, AServerInAnotherProcessGetsEveryMessageByteExactInOrder) {
  uint16_t port = testutil::RefusedPort();
  testutil::ServerPeer peer({"127.0.0.1", port, 3, false});
  ASSERT_TRUE(peer.WaitReady());
  InitReal(2, YV_SERVICE_CLIENT);
  uint64_t conn = Open(port);
  ASSERT_TRUE(WaitStatus(conn, YV_CONN_AVAILABLE));
  const uint32_t total = 10000;
  for (uint32_t seq = 0; seq < total; seq++) {
    ASSERT_EQ(Send(conn, static_cast<uint16_t>(seq % 2), static_cast<uint16_t>((seq / 2) % 3), seq,
                   testutil::CycleLen(seq)),
              0)
        << seq;
    if (seq % 16 == 0) Pump();
  }
  ASSERT_TRUE(PumpUntil([&] { return SendResultCount() == total; }, 30000)) << SendResultCount();
  for (const auto& [c, r] : SendResults()) EXPECT_EQ(r, std::vector<uint32_t>{0}) << c;
  testutil::PeerReport report;
  ASSERT_TRUE(WaitFor([&] { return peer.Report(&report) && report.ok + report.bad == total; }, 10000))
      << report.ok << " " << report.bad;
  EXPECT_EQ(report.ok, total);
  EXPECT_EQ(report.bad, 0u);
}

TEST_F(PosixPeerTest, ARestartedServerMakesTheConnectionUnavailableThenAvailable) {
  uint16_t port = testutil::RefusedPort();
  auto peer = std::make_unique<testutil::ServerPeer>(testutil::PeerOptions{"127.0.0.1", port, 1, false});
  ASSERT_TRUE(peer->WaitReady());
  InitReal(1, YV_SERVICE_CLIENT);
  uint64_t conn = Open(port);
  ASSERT_TRUE(WaitStatus(conn, YV_CONN_AVAILABLE));
  peer->Kill();
  ASSERT_TRUE(WaitStatus(conn, YV_CONN_UNAVAILABLE));
  peer = std::make_unique<testutil::ServerPeer>(testutil::PeerOptions{"127.0.0.1", port, 1, false});
  ASSERT_TRUE(peer->WaitReady());
  ASSERT_TRUE(WaitStatus(conn, YV_CONN_AVAILABLE, 20000));
  ASSERT_EQ(Send(conn, 0, 0, 1, testutil::CycleLen(1)), 0);
  testutil::PeerReport report;
  EXPECT_TRUE(PumpUntil([&] { return peer->Report(&report, 100) && report.ok == 1; }));
}

}  // namespace
}  // namespace quarn::tarn::transport
