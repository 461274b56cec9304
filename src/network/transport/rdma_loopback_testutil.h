// A context on the fake RDMA device whose client endpoint connects to its own server over a 127.0.0.1 control
// connection: registered memory, patterned sends, the messages and send results the callbacks saw, and a
// pump that polls every worker. Shared by the tests of the RDMA transports, rendezvous and flow control.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/uio.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "common/temp_dir_testutil.h"
#include "network/transport/fake_verbs_testutil.h"
#include "network/transport/internal.h"
#include "network/transport/posix_peer_testutil.h"
#include "network/transport/rdma_internal.h"
#include "network/transport/transport_testutil.h"

namespace quarn::tarn::transport::testutil {

constexpr uint32_t kMetaLen = kPeerMetaLen;  // 40

struct Mapping {
  explicit Mapping(uint64_t len) : len(len) {
    addr = mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  }
  ~Mapping() {
    if (addr != MAP_FAILED) munmap(addr, len);
  }
  void* addr;
  uint64_t len;
};

struct Got {
  uint64_t conn;
  uint16_t worker;
  std::string meta;
  std::string data;
  int iov_num;
};

// The RC channel's fields after the common RDMA head, as the transport lays them out.
struct RcView {
  yv_rdma_channel rdma;
  uint32_t local[4];
  uint8_t reserved[8];
  uint8_t local_gid[16];
  uint32_t remote[4];
  uint8_t remote_reserved[8];
  uint8_t remote_gid[16];
  uint32_t path_mtu;
  uint32_t destroy_retries;
  ibv_qp* qp;
  rdma_rx_info* rx;
};

class RdmaLoopbackTest : public EndpointTest {
 protected:
  void SetUp() override {
    EndpointTest::SetUp();
    g_self = this;
    fake_.AddDevice("mlx5_0", {{FakeVerbs::GoodPort(),
                                {{FakeVerbs::FullGid("fe80::1"), "RoCE v2"},
                                 {FakeVerbs::MappedGid("127.0.0.1"), "RoCE v2"}}}});
    fake_.WriteSysfs(sys_);
    // The XRC transport's host-wide domain file, of this test's own.
    yv_xrc_set_domain_path(xrc_dir_.File("xrc_domain").c_str());
  }
  void TearDown() override {
    // A failure shows the library's warnings and errors that led to it.
    if (HasFailure())
      for (const auto& l : log_.Lines())
        if (l.level >= YV_LOG_WARNING || l.text.find("secondary") != std::string::npos)
          fprintf(stderr, "  [%d] %s:%d %s", l.level, l.file.c_str(), l.line, l.text.c_str());
    if (get_yv_ctx() != nullptr)
      for (uint32_t w = 0; w < ctx_->worker_num; w++) YvWorkerExit(static_cast<uint16_t>(w));
    EndpointTest::TearDown();
    yv_xrc_set_domain_path(nullptr);
    g_self = nullptr;
  }

  // A context of the transport mask on the fake device with memory registered, callbacks set and every worker
  // initialised.
  // tweak changes the options and mask before YvInit.
  void InitRdma(int workers, uint8_t transport, bool high_domain = false,
                const std::function<void(InitOptions&, uint32_t&)>& tweak = nullptr) {
    mask_ = transport & (YV_TRANSPORT_RC_MASK | YV_TRANSPORT_XRC_MASK);
    InitOptions o = testutil::GoodOptions(transport);
    o.worker_num = static_cast<uint32_t>(workers);
    if (high_domain) {
      o.domain_num = 4;
      o.domains[1] = yv_domain_opt_t{1, 0, YV_SERVICE_CLIENT, 0, 1024};
      o.domains[2] = yv_domain_opt_t{0, 0, YV_SERVICE_SERVER, 0, 1024};
      o.domains[3] = yv_domain_opt_t{1, 0, YV_SERVICE_SERVER, 0, 1024};
    }
    uint32_t mask = kGoodMask;
    if (tweak) tweak(o, mask);
    ASSERT_EQ(YvInit(&o, mask), 0);
    ctx_ = get_yv_ctx();
    ASSERT_NE(rx_mem_.addr, MAP_FAILED);
    ASSERT_GE(RegisterMems(rx_mem_.addr, rx_mem_.len), 0);
    ASSERT_GE(RegisterMem(tx_mem_.addr, tx_mem_.len, YV_MR_META_TX | YV_MR_RAW_TX), 0);
    memcpy(tx_mem_.addr, testutil::PatternData(0), 65536 + 509);
    ASSERT_EQ(RegisterReceiveCallback(0, 0xFFFF, &RdmaLoopbackTest::OnRecv), 0);
    ASSERT_EQ(RegisterConnectionRxContext(0, 0xFFFF, this), 0);
    ASSERT_EQ(RegisterSendCallback(0, &RdmaLoopbackTest::OnSend), 0);
    for (int w = 0; w < workers; w++) {
      WorkerInitOptions wo{YV_SERVICE_CLIENT | YV_SERVICE_SERVER};
      ASSERT_EQ(YvWorkerInit(static_cast<uint16_t>(w), &wo), 0);
    }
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
  uint64_t OpenLoopback() {
    uint16_t port = StartLoopbackServer(static_cast<int>(ctx_->worker_num));
    uint64_t conn = Open(port, 1, mask_);
    EXPECT_NE(conn, 0u);
    EXPECT_TRUE(PumpUntil([&] {
      std::vector<int> s = Statuses(conn);
      return !s.empty() && s.back() == YV_CONN_AVAILABLE;
    }));
    return conn;
  }
  // The channels of an endpoint, under the gate.
  template <typename View>
  std::vector<View*> ChannelsAs(uint64_t conn) {
    return Gated([&] {
      std::vector<View*> out;
      yv_ep* ep = yv_ep_from_handle(ctx_, conn);
      if (ep == nullptr) return out;
      pthread_spin_lock(&ep->lock);
      for (yv_list* p = ep->channels.next; p != &ep->channels; p = p->next)
        out.push_back(reinterpret_cast<View*>(YV_CONTAINER_OF(p, yv_channel, link)));
      pthread_spin_unlock(&ep->lock);
      return out;
    });
  }
  uint64_t ServerConn() {
    std::vector<uint64_t> a = Accepted();
    return a.empty() ? 0 : a.back();
  }

  char* TxData(uint32_t seq) { return static_cast<char*>(tx_mem_.addr) + seq % 509; }
  char* TxMeta(uint32_t slot) {
    return static_cast<char*>(tx_mem_.addr) + (1u << 20) + uint64_t{slot} * ctx_->meta_block;
  }
  // One message with kMetaLen bytes of meta naming seq and `len` bytes of patterned data; the meta block is
  // the seq's own, as a send descriptor lives in it until the completion.
  int Send(uint64_t conn, uint16_t worker, uint16_t remote, uint32_t seq, uint32_t len,
           uint32_t meta_len = kMetaLen) {
    char* meta = TxMeta(seq % kMetaSlots);
    testutil::FillPatternMeta(meta, seq, worker, remote);
    iovec iov[2] = {{meta, meta_len}, {TxData(seq), len}};
    BufVectorT msg{iov, len != 0 ? 2 : 1};
    Mode mode{0, 0, remote};
    int sent = 0;
    return SendMessage(conn, worker, &msg, 1, &mode, reinterpret_cast<void*>(uintptr_t{seq} + 1), &sent);
  }
  size_t ReceivedCount() {
    std::lock_guard<std::mutex> l(mu_);
    return got_.size();
  }
  std::vector<Got> Received() {
    std::lock_guard<std::mutex> l(mu_);
    return got_;
  }
  std::vector<uint32_t> SendResults() {
    std::lock_guard<std::mutex> l(mu_);
    return sent_;
  }

  static void OnRecv(uint64_t conn, uint16_t sub_queue, uint8_t, BufVectorT* msgs, int count, void* context) {
    auto* self = static_cast<RdmaLoopbackTest*>(context);
    std::lock_guard<std::mutex> l(self->mu_);
    self->callbacks_++;
    for (int i = 0; i < count; i++) {
      self->got_.push_back(
          {conn, sub_queue, std::string(static_cast<char*>(msgs[i].iov[0].iov_base), msgs[i].iov[0].iov_len),
           msgs[i].iov_num > 1
               ? std::string(static_cast<char*>(msgs[i].iov[1].iov_base), msgs[i].iov[1].iov_len)
               : std::string(),
           msgs[i].iov_num});
      if (self->hold_)
        self->held_.push_back(msgs[i].iov[0]);
      else
        ReturnMem(&msgs[i]);
    }
  }
  static void OnSend(uint64_t, void*, uint32_t ret) {
    std::lock_guard<std::mutex> l(g_self->mu_);
    g_self->sent_.push_back(ret);
  }
  // Gives back the first n held messages (all by default).
  void ReturnHeld(size_t n = SIZE_MAX) {
    std::vector<iovec> held;
    {
      std::lock_guard<std::mutex> l(mu_);
      size_t k = n < held_.size() ? n : held_.size();
      held.assign(held_.begin(), held_.begin() + static_cast<long>(k));
      held_.erase(held_.begin(), held_.begin() + static_cast<long>(k));
    }
    for (iovec& v : held) {
      BufVectorT m{&v, 1};
      ReturnMem(&m);
    }
  }

  static constexpr uint32_t kMetaSlots = 16384;
  static RdmaLoopbackTest* g_self;
  uint8_t mask_ = YV_TRANSPORT_RC_MASK;
  FakeVerbs fake_;
  common::testutil::TempDir xrc_dir_{"xrc_test"};
  Mapping rx_mem_{16ull << 30};
  Mapping tx_mem_{64ull << 20};
  std::mutex mu_;
  std::vector<Got> got_;
  std::vector<uint32_t> sent_;
  int callbacks_ = 0;
  bool hold_ = false;
  std::vector<iovec> held_;
};



}  // namespace quarn::tarn::transport::testutil
