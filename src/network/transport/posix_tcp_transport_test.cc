// The POSIX TCP transport over real loopback sockets: one context that is both server and client, and raw
// peers that play either side of a data channel byte by byte.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "network/transport/internal.h"
#include "network/transport/tcp_internal.h"
#include "network/transport/transport_testutil.h"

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

constexpr uint32_t kMetaLen = 40;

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
    ASSERT_EQ(YvInit(&o, kGoodMask), 0);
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
    memcpy(meta, &seq, 4);
    memcpy(meta + 4, &worker, 2);
    memcpy(meta + 6, &remote, 2);
    for (uint32_t i = 8; i < kMetaLen; i++) meta[i] = static_cast<char>(seq + i);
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
  static char* Pattern(uint32_t seq) {
    static std::vector<char> p = [] {
      std::vector<char> v(65536 + 512);
      for (size_t i = 0; i < v.size(); i++) v[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
      return v;
    }();
    return p.data() + seq % 509;
  }

  bool hold_ = false;  // keep received messages instead of returning them in the callback
  std::vector<BufVectorT> held_;
  std::vector<std::vector<iovec>> held_iov_;
  std::vector<char> mem_;
  std::vector<std::string> metas_;

 private:
  static void OnRecv(uint64_t conn, uint16_t sub_queue, uint8_t, BufVectorT* msgs, int count, void* context) {
    auto* self = static_cast<PosixTest*>(context);
    for (int i = 0; i < count; i++) {
      Got g{conn, sub_queue,
            std::string(static_cast<char*>(msgs[i].iov[0].iov_base), msgs[i].iov[0].iov_len),
            msgs[i].iov_num > 1
                ? std::string(static_cast<char*>(msgs[i].iov[1].iov_base), msgs[i].iov[1].iov_len)
                : std::string(),
            msgs[i].iov_num};
      {
        std::lock_guard<std::mutex> l(self->mu_);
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
    if (it != last.end()) EXPECT_GT(static_cast<int64_t>(seq), it->second);
    last[key] = seq;
  }
  EXPECT_EQ(last.size(), 4u);
  for (const auto& [ctx, results] : SendResults()) EXPECT_EQ(results, std::vector<uint32_t>{0}) << ctx;
  // Every descriptor came back: nothing in flight, nothing borrowed beyond the pools.
  for (int w = 0; w < 2; w++) EXPECT_EQ(Priv(w)->inflight_rx_wr, 0u);
}

}  // namespace
}  // namespace quarn::tarn::transport
