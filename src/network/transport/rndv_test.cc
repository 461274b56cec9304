// Rendezvous transfers over RC and over XRC on the fake device: the size threshold, the READ chain's
// signalling, large messages byte-exact, when the receive WR goes back, retries while the buffer domain is
// empty, and RTS headers that must start no READ. A tap on the verbs table sees (and may change or hold
// back) every send-side work request the library posts.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "network/transport/rdma_loopback_testutil.h"

namespace quarn::tarn::transport {
namespace {

using testutil::Got;
using testutil::kMetaLen;

// Wraps the fake's post_send: records READs, lets a test rewrite an RTS header on its way out, and holds
// back ATS messages until released.
class Tap {
 public:
  // The table starts as a copy of the real one, so verbs other than post_send go straight to the
  // fake. current_ is set before the table is installed because PostSend dereferences it as soon
  // as a post arrives.
  explicit Tap(const yv_verbs_ops* real) : real_(real), ops_(*real) {
    ops_.post_send = &Tap::PostSend;
    current_ = this;
    yv_verbs_install(&ops_);
  }
  // Undoes the constructor in reverse: the real table goes back first, so new posts no longer
  // enter PostSend by the time current_ is null.
  ~Tap() {
    yv_verbs_install(real_);
    current_ = nullptr;
  }
  Tap(const Tap&) = delete;
  Tap& operator=(const Tap&) = delete;

  struct Read {
    uint64_t wr_id;
    int flags;
    uint32_t length;
  };
  // Returns a copy made under the lock, so a test can walk it while later posts append to the
  // original.
  std::vector<std::vector<Read>> chains() {
    std::lock_guard<std::mutex> l(mu_);
    return chains_;
  }
  // Affects later posts only. Messages already held stay held until ReleaseAts, even after
  // HoldAts(false).
  void HoldAts(bool hold) { hold_ats_ = hold; }
  size_t held() {
    std::lock_guard<std::mutex> l(mu_);
    return held_.size();
  }
  // Takes the held messages out under the lock and posts them after dropping it. They go to real_
  // directly, not through PostSend, so they are not caught again even if holding is still on.
  void ReleaseAts() {
    std::vector<Held> held;
    {
      std::lock_guard<std::mutex> l(mu_);
      held.swap(held_);
    }
    for (Held& h : held) {
      // The saved request still points at the library's own scatter entry, which may have been
      // reused since. It is aimed at the copy only now, because growing the vector could have
      // moved that copy earlier.
      h.wr.sg_list = &h.sge;
      ibv_send_wr* bad = nullptr;
      real_->post_send(h.qp, &h.wr, &bad);
    }
  }
  // Called with the address of the message's second gather entry, before the real post, so edits
  // in place are what the peer receives. An empty function leaves every RTS as it is.
  std::function<void(uint8_t* header)> rewrite_rts;

 private:
  struct Held {
    ibv_qp* qp;
    ibv_send_wr wr;
    ibv_sge sge;
  };
  // Static because the verbs table holds plain function pointers; current_ leads back to the
  // object. READs are recorded and RTS messages perhaps edited, and both then go on to the real
  // post. Only a held ATS stops here.
  static int PostSend(ibv_qp* qp, ibv_send_wr* wr, ibv_send_wr** bad) {
    Tap* t = current_;
    // The immediate travels in network byte order. Low four bits equal to 2 pick out an RTS, low
    // nine bits equal to 52 an ATS. The tests cannot overlap: 52 & 0xF is 4.
    uint32_t imm = ntohl(wr->imm_data);
    if (wr->opcode == IBV_WR_RDMA_READ) {
      std::lock_guard<std::mutex> l(t->mu_);
      std::vector<Read> chain;
      // One call to post_send makes one entry in chains_, however many requests are linked in it.
      // Only the length of the first scatter entry of each READ is kept.
      for (ibv_send_wr* r = wr; r != nullptr; r = r->next)
        chain.push_back({r->wr_id, static_cast<int>(r->send_flags), r->sg_list[0].length});
      t->chains_.push_back(chain);
    } else if (wr->opcode == IBV_WR_SEND_WITH_IMM && (imm & 0xF) == 2 && t->rewrite_rts) {
      t->rewrite_rts(reinterpret_cast<uint8_t*>(wr->sg_list[1].addr));
    } else if (wr->opcode == IBV_WR_SEND_WITH_IMM && (imm & 0x1FF) == 52 && t->hold_ats_) {
      std::lock_guard<std::mutex> l(t->mu_);
      // Copies the request and its first scatter entry, as neither has to outlive this call. The 0
      // returned next tells the library that the post succeeded, so it goes on waiting for a
      // completion that cannot come before ReleaseAts.
      t->held_.push_back({qp, *wr, wr->sg_list[0]});
      return 0;
    }
    return t->real_->post_send(qp, wr, bad);
  }

  static Tap* current_;
  const yv_verbs_ops* real_;
  yv_verbs_ops ops_;
  std::mutex mu_;
  std::vector<std::vector<Read>> chains_;
  std::vector<Held> held_;
  bool hold_ats_ = false;
};

Tap* Tap::current_ = nullptr;

class RndvTest : public testutil::RdmaLoopbackTest, public ::testing::WithParamInterface<uint8_t> {
 protected:
  // The tap is installed after both ends report connected, so it sees the test's own traffic and
  // nothing of connection set-up.
  void SetUp() override {
    RdmaLoopbackTest::SetUp();
    InitRdma(2, GetParam());
    conn_ = OpenLoopback();
    ASSERT_TRUE(PumpUntil([&] { return ServerConn() != 0 && Gated([&] { return AllConnected(); }); }));
    tap_ = std::make_unique<Tap>(fake_.ops());
    // Patterned data for large messages, away from the meta slots.
    char* big = static_cast<char*>(tx_mem_.addr) + kBigOffset;
    // i * 7 alone repeats every 256 bytes; adding i / 251 breaks that period. Byte 0 is 0 while
    // byte 256 is 1792 + 1, which is 1 after truncation, so a segment landing 256 bytes off is
    // noticed.
    for (uint32_t i = 0; i < kBigLen; i++) big[i] = static_cast<char>(i * 7 + i / 251);
  }
  // The tap goes first, so the real verbs table is back in place before the base fixture takes
  // anything down.
  void TearDown() override {
    tap_.reset();
    RdmaLoopbackTest::TearDown();
  }
  // Looks at both ends of the connection. A missing endpoint, or one without channels, counts as
  // not connected, so the check cannot pass on an empty list.
  bool AllConnected() {
    for (uint64_t c : {conn_, ServerConn()}) {
      yv_ep* ep = yv_ep_from_handle(ctx_, c);
      if (ep == nullptr || ep->channel_count == 0) return false;
      for (yv_list* p = ep->channels.next; p != &ep->channels; p = p->next)
        if (YV_CONTAINER_OF(p, yv_channel, link)->state != YV_CH_STATE_CONNECTED) return false;
    }
    return true;
  }
  // Sends a message whose data segments have these lengths, cut one after the other from the big pattern.
  int SendSegments(uint32_t seq, const std::vector<uint32_t>& lens, uint16_t worker = 0, uint16_t remote = 1) {
    char* meta = TxMeta(seq % kMetaSlots);
    testutil::FillPatternMeta(meta, seq, worker, remote);
    // The meta is the first segment and the data segments follow it. With no lengths given the
    // message is meta alone.
    std::vector<iovec> iov{{meta, kMetaLen}};
    uint64_t off = 0;
    for (uint32_t len : lens) {
      iov.push_back({static_cast<char*>(tx_mem_.addr) + kBigOffset + off, len});
      off += len;
    }
    BufVectorT msg{iov.data(), static_cast<int>(iov.size())};
    Mode mode{0, 0, remote};
    int sent = 0;
    // The context is seq + 1 so that message 0 does not carry a null pointer.
    return SendMessage(conn_, worker, &msg, 1, &mode, reinterpret_cast<void*>(uintptr_t{seq} + 1), &sent);
  }
  // SendSegments cuts its segments back to back from the start of the pattern, so the expected
  // data of a message is simply the first len bytes, wherever the cuts were.
  std::string Big(uint64_t len) { return std::string(static_cast<char*>(tx_mem_.addr) + kBigOffset, len); }
  // A rendezvous counter summed over the workers, from their statistics dumps.
  uint32_t Stat(const std::string& name) {
    uint32_t sum = 0;
    std::vector<char> buf(65536);
    for (uint32_t w = 0; w < ctx_->worker_num; w++) {
      int n = dump_worker_stat(ctx_, &ctx_->workers[w], buf.data(), static_cast<int>(buf.size()));
      std::string text(buf.data(), static_cast<size_t>(n));
      // Finds the name followed by a blank and parses the number after it: "send_rts 3" adds 3. A
      // worker whose dump lacks the name adds nothing.
      size_t p = text.find(name + " ");
      if (p != std::string::npos) sum += static_cast<uint32_t>(std::stoul(text.substr(p + name.size() + 1)));
    }
    return sum;
  }
  // Every receive WR of every queue is free or posted: none is held by a message or a rendezvous.
  bool AllBack() {
    return Gated([&] {
      std::vector<rdma_rx_info> infos;
      // Over RC each channel answers for its own receive queue, so the channels of both ends are
      // asked. Over XRC the question goes to each worker and domain instead.
      if (GetParam() == YV_TRANSPORT_RC_MASK) {
        for (uint64_t c : {conn_, ServerConn()}) {
          yv_ep* ep = yv_ep_from_handle(ctx_, c);
          for (yv_list* p = ep->channels.next; p != &ep->channels; p = p->next) {
            yv_channel* ch = YV_CONTAINER_OF(p, yv_channel, link);
            rdma_rx_info info;
            if (ch->ops->ch_ctrl(ctx_, 4, ch, &info) == 0) infos.push_back(info);
          }
        }
      } else {
        const yv_transport_ops* xrc = ctx_->transports[YV_TRANSPORT_XRC];
        for (uint32_t w = 0; w < ctx_->worker_num; w++)
          for (int d = 0; d < ctx_->domain_num; d++) {
            // Byte 0 passes the domain in, and the answer is read from offset 2. That offset is
            // not aligned for the struct, hence the memcpy. The worker's address is passed in the
            // channel argument.
            std::vector<uint8_t> arg(2 + sizeof(rdma_rx_info));
            arg[0] = static_cast<uint8_t>(d);
            if (xrc->ch_ctrl(ctx_, 4, reinterpret_cast<yv_channel*>(&ctx_->workers[w]), arg.data()) != 0) continue;
            rdma_rx_info info;
            memcpy(&info, arg.data() + 2, sizeof(info));
            infos.push_back(info);
          }
      }
      for (const rdma_rx_info& i : infos)
        if (!rdma_rx_all_back(&i)) return false;
      // No answer at all counts as failure; otherwise queries that fail everywhere would look like
      // a full set of returned WRs.
      return !infos.empty();
    });
  }

  static constexpr uint64_t kBigOffset = 8ull << 20;
  // Must cover the longest message any test cuts from the pattern, 5 MiB at present. The transmit
  // memory has to reach at least 14 MiB: the 8 MiB offset plus these 6.
  static constexpr uint32_t kBigLen = 6u << 20;
  uint64_t conn_ = 0;
  std::unique_ptr<Tap> tap_;
};

// The threshold applies to the total, not to a segment: 16896 bytes go the ordinary way and 16897
// by rendezvous, also when cut as 8448 + 8449. The last case adds up to 1048577 bytes in uneven
// pieces.
TEST_P(RndvTest, MessagesAboveTheThresholdGoByRtsAndArriveByteExact) {
  struct Case {
    std::vector<uint32_t> lens;
    bool rndv;
  } cases[] = {
      {{16896}, false},          {{16897}, true},        {{8448, 8449}, true},
      {{8448, 8448}, false},     {{}, false},            {{1u << 20}, true},
      {{100, 300000, 748476, 1}, true},
  };
  uint32_t seq = 0, rts = 0;
  for (const Case& c : cases) {
    ASSERT_EQ(SendSegments(seq, c.lens), 0) << seq;
    ASSERT_TRUE(PumpUntil([&] { return ReceivedCount() == seq + 1 && SendResults().size() == seq + 1; }))
        << seq;
    if (c.rndv) rts++;
    EXPECT_EQ(Stat("send_rts"), rts) << seq;
    EXPECT_EQ(Stat("recv_rts"), rts) << seq;
    Got g = Received()[seq];
    uint64_t total = 0;
    for (uint32_t len : c.lens) total += len;
    EXPECT_EQ(g.worker, 1);
    // Data arrives as one segment behind the meta however it was cut for sending, so even the
    // four-segment case gives 2.
    EXPECT_EQ(g.iov_num, total != 0 ? 2 : 1) << seq;
    ASSERT_EQ(g.data.size(), total) << seq;
    EXPECT_TRUE(g.data == Big(total)) << seq;
    EXPECT_EQ(SendResults()[seq], 0u) << seq;
    seq++;
  }
  EXPECT_EQ(Stat("send_ats"), rts);
  EXPECT_EQ(Stat("comp_rts"), rts);
  // The receiver's own ATS completion and the return of its WR may come after the sender has its
  // result, so these are waited for rather than checked at once.
  EXPECT_TRUE(PumpUntil([&] { return Stat("comp_ats") == rts && AllBack(); }));
}

TEST_P(RndvTest, ElevenSegmentsAreElevenReadsWithTheEighthAndLastSignalledAndOnlyTheLastNamingTheWr) {
  // 11 segments of 1600 bytes are 17600 bytes, just over the 16896 byte threshold, so the message
  // goes by READ.
  ASSERT_EQ(SendSegments(1, std::vector<uint32_t>(11, 1600)), 0);
  ASSERT_TRUE(PumpUntil([&] { return ReceivedCount() == 1; }));
  std::vector<std::vector<Tap::Read>> chains = tap_->chains();
  ASSERT_EQ(chains.size(), 1u);
  ASSERT_EQ(chains[0].size(), 11u);
  // The last READ carries the plain identifier, whose lowest bit must be clear, since the other
  // ten carry the same value with that bit set as a mark.
  uint64_t wr = chains[0][10].wr_id;
  EXPECT_EQ(wr & 1, 0u);
  for (int i = 0; i < 11; i++) {
    bool signalled = i == 7 || i == 10;
    EXPECT_EQ((chains[0][i].flags & IBV_SEND_SIGNALED) != 0, signalled) << i;
    EXPECT_EQ(chains[0][i].wr_id, i == 10 ? wr : (wr | 1)) << i;
    EXPECT_EQ(chains[0][i].length, 1600u) << i;
  }
  EXPECT_TRUE(Received()[0].data == Big(11 * 1600));
}

TEST_P(RndvTest, TheReceiveWrGoesBackOnlyAfterBothReturnAndAtsCompletionInEitherOrder) {
  hold_ = true;
  // The application returns the message first; the ATS completes later.
  tap_->HoldAts(true);
  ASSERT_EQ(SendSegments(1, {40000}), 0);
  ASSERT_TRUE(PumpUntil([&] { return ReceivedCount() == 1 && tap_->held() == 1; }));
  ReturnHeld();
  // Extra rounds give the library the chance to return the WR too early; without them the checks
  // below could pass merely because nothing had run yet.
  for (int i = 0; i < 20; i++) Pump();
  EXPECT_FALSE(AllBack());
  EXPECT_TRUE(SendResults().empty());
  tap_->HoldAts(false);
  tap_->ReleaseAts();
  ASSERT_TRUE(PumpUntil([&] { return SendResults().size() == 1 && AllBack(); }));
  EXPECT_EQ(SendResults()[0], 0u);

  // The ATS completes first; the application returns the message later.
  ASSERT_EQ(SendSegments(2, {40000}), 0);
  ASSERT_TRUE(PumpUntil([&] { return ReceivedCount() == 2 && SendResults().size() == 2 && Stat("comp_ats") == 2; }));
  for (int i = 0; i < 20; i++) Pump();
  EXPECT_FALSE(AllBack());
  ReturnHeld();
  // Checked without pumping: the application's return is the last of the two events, so it must
  // give the WR back by itself.
  EXPECT_TRUE(AllBack());
  EXPECT_TRUE(Received()[1].data == Big(40000));
}

TEST_P(RndvTest, WithNoBufferTheRtsIsRetriedAndTheRetryIsLoggedOnTheFirstAndEveryTenThousandth) {
  // Take every chunk of buffer memory.
  std::vector<yv_buf_t*> taken;
  // SendSegments addresses worker 1 by default, so it is that worker's buffer domain that has to
  // be empty.
  int domain = ctx_->workers[1].buf_domain;
  for (;;) {
    yv_buf_t* b = yv_buf_get(domain, static_cast<uint32_t>(yv_buf_max_size()), 0);
    if (b == nullptr) break;
    taken.push_back(b);
  }
  ASSERT_FALSE(taken.empty());
  ASSERT_EQ(SendSegments(1, {20000}), 0);
  // Polls the receiving worker alone, so the loops below control how often the waiting RTS is
  // tried.
  auto poll_receiver = [&] { PollCompletion(1, YV_SERVICE_SERVER, 0, 128); };
  const std::string prefix = "RTS retry ";
  auto retry_lines = [&] {
    std::vector<std::string> out;
    for (const auto& l : log_.Lines())
      if (l.text.find(prefix) != std::string::npos) out.push_back(l.text.substr(l.text.find(prefix)));
    return out;
  };
  // The first failed attempt logs its retry at once (the "no buffer" line has a budget of its own).
  ASSERT_TRUE(PumpUntil([&] { return !retry_lines().empty(); }));
  // These polls must stop short of retry 10000 and so add no line; the next loop has up to 20 more
  // to reach it.
  for (int i = 0; i < 9990; i++) poll_receiver();
  ASSERT_EQ(retry_lines().size(), 1u) << retry_lines().back();
  EXPECT_EQ(retry_lines()[0].rfind("RTS retry 0, qp state ", 0), 0u);
  for (int i = 0; i < 20 && retry_lines().size() < 2; i++) poll_receiver();
  ASSERT_EQ(retry_lines().size(), 2u);
  EXPECT_EQ(retry_lines()[1].rfind("RTS retry 10000, qp state ", 0), 0u);
  EXPECT_EQ(ReceivedCount(), 0u);
  // The test sends nothing again: once buffers are back, the waiting RTS has to finish by itself.
  for (yv_buf_t* b : taken) yv_buf_put(b);
  ASSERT_TRUE(PumpUntil([&] { return ReceivedCount() == 1 && SendResults().size() == 1; }));
  EXPECT_TRUE(Received()[0].data == Big(20000));
  EXPECT_EQ(SendResults()[0], 0u);
}

TEST_P(RndvTest, AnRtsThatCannotBeReadSafelyStartsNoReadAndTheSendCompletesWith1729) {
  struct Case {
    const char* name;
    std::function<void(uint8_t*)> rewrite;
    // The first four cases damage a good header on its way out. The last leaves the header alone,
    // its null function making rewrite_rts empty, and relies on the 5 MiB length being refused.
    std::vector<uint32_t> lens;
  } cases[] = {
      {"segments add up to more than length", [](uint8_t* h) { h[24] -= 1; }, {30000}},
      {"segments add up to less than length", [](uint8_t* h) { h[24] += 1; }, {30000}},
      {"no segment", [](uint8_t* h) { memset(h + 28, 0, 4); }, {30000}},
      {"more segments than arrived", [](uint8_t* h) { h[28] += 1; }, {30000}},
      {"more than a buffer holds", nullptr, {5u << 20}},
  };
  uint32_t seq = 0;
  for (const Case& c : cases) {
    tap_->rewrite_rts = c.rewrite;
    ASSERT_EQ(SendSegments(seq, c.lens), 0) << c.name;
    ASSERT_TRUE(PumpUntil([&] { return SendResults().size() == seq + 1; }, 10000)) << c.name;
    EXPECT_EQ(SendResults()[seq], 1729u) << c.name;
    // The record covers the whole test so far, so this also shows that no earlier case started a
    // READ late.
    EXPECT_TRUE(tap_->chains().empty()) << c.name;
    EXPECT_EQ(ReceivedCount(), 0u) << c.name;
    // Cleared before the reconnect, so the rewrite of one case cannot touch what is posted
    // afterwards.
    tap_->rewrite_rts = nullptr;
    // The channel reconnects, and the next message goes through.
    ASSERT_TRUE(PumpUntil([&] { return Gated([&] { return AllConnected(); }); }, 10000)) << c.name;
    seq++;
  }
  EXPECT_TRUE(log_.Contains("Refused rts"));
  ASSERT_EQ(SendSegments(seq, {30000}), 0);
  // One message received after all the cases means that none of the refused ones was delivered
  // late.
  ASSERT_TRUE(PumpUntil([&] { return ReceivedCount() == 1 && SendResults().size() == seq + 1; }, 10000));
  EXPECT_EQ(SendResults()[seq], 0u);
}

TEST_P(RndvTest, AnAtsNamingNoSendInFlightIsIgnored) {
  // A completed send's identifier and a made-up one, delivered as ATS messages to the sending worker.
  ASSERT_EQ(SendSegments(1, {20000}), 0);
  ASSERT_TRUE(PumpUntil([&] { return SendResults().size() == 1; }));
  uint32_t before = Stat("recv_ats");
  tap_->rewrite_rts = [](uint8_t* h) { memset(h, 0x5A, 8); };  // orig_wr names nothing of the sender
  ASSERT_EQ(SendSegments(2, {20000}), 0);
  // The ATS is counted as received although it matches no send. The sender's results must then
  // stay at one, while the data of the second message has still arrived.
  ASSERT_TRUE(PumpUntil([&] { return Stat("recv_ats") == before + 1; }));
  for (int i = 0; i < 50; i++) Pump();
  EXPECT_EQ(SendResults().size(), 1u);
  EXPECT_EQ(ReceivedCount(), 2u);
}

// Runs each test once per transport; the mask is what GetParam returns and the suffix Rc or Xrc
// ends the test's name.
INSTANTIATE_TEST_SUITE_P(Transports, RndvTest, ::testing::Values(YV_TRANSPORT_RC_MASK, YV_TRANSPORT_XRC_MASK),
                         [](const ::testing::TestParamInfo<uint8_t>& info) {
                           return std::string(info.param == YV_TRANSPORT_RC_MASK ? "Rc" : "Xrc");
                         });

}  // namespace
}  // namespace quarn::tarn::transport
