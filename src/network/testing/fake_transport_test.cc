// Tests of the fake transport itself: the behaviours of the real library that other tests rely on it to
// reproduce.
#include "network/testing/fake_transport.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/sysutils.h"
#include "network/network_testutil.h"

namespace quarn {
namespace tarn {
namespace network {
namespace testing {
namespace {

using network::testutil::RunOnThread;

EntityAddrT Addr(const char* ip, uint16_t port) {
  EntityAddrT a = {};
  const uint32_t v = inet_addr(ip);
  memcpy(a.ip, &v, sizeof(v));
  a.port = htons(port);
  return a;
}

// What the callbacks below saw, in delivery order. `last` is a shallow copy: its iov still points
// into memory the fake owns, so it may be read only until ReturnMem is called on it.
struct Recorder {
  std::vector<std::pair<void*, uint32_t>> completions;
  std::vector<int> statuses;
  std::vector<std::string> replies;
  std::vector<int> reply_tids;
  BufVectorT last = {};
};
// The callbacks are plain function pointers and cannot capture the fixture, so they reach its
// recorder through this global. It is set only between SetUp and TearDown, and the callbacks
// dereference it unchecked, so a poll that delivers events must happen in that span.
Recorder* g_rec = nullptr;

void OnSend(uint64_t, void* ctx, uint32_t ret) { g_rec->completions.emplace_back(ctx, ret); }
int OnStatus(void*, uint64_t, int status) {
  g_rec->statuses.push_back(status);
  return 0;
}
// Joins the segments of each message into one string using iov_len, since the bytes carry no
// terminator to rely on. Segment boundaries are lost: {"re:head", "data"} is recorded as
// "re:headdata".
void OnReceive(uint64_t, uint16_t, uint8_t, BufVectorT* msgs, int count, void*) {
  for (int i = 0; i < count; ++i) {
    std::string all;
    for (int s = 0; s < msgs[i].iov_num; ++s) {
      all.append(static_cast<const char*>(msgs[i].iov[s].iov_base), msgs[i].iov[s].iov_len);
    }
    g_rec->replies.push_back(all);
    g_rec->reply_tids.push_back(common::sysutils::GetTid());
    g_rec->last = msgs[i];
  }
}

class FakeTransportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_rec = &rec_;
    InitOptions opts = {};
    opts.worker_num = 2;
    ASSERT_EQ(t_.YvInit(&opts, YV_OPT_WORKER_NUM | YV_OPT_DOMAINS), 0);
    // Connection 0 stands for the default callbacks, used by connections that register none of
    // their own; sub-queue 0xFFFF covers every worker. Tests therefore only pass a status
    // callback, which is given per connection.
    ASSERT_EQ(t_.RegisterSendCallback(0, &OnSend), 0);
    ASSERT_EQ(t_.RegisterReceiveCallback(0, 0xFFFF, &OnReceive), 0);
  }
  void TearDown() override { g_rec = nullptr; }

  // Posts one message built from `segments`. They are taken by value because iov_base needs
  // writable memory; that storage dies when this returns, which works because the fake keeps
  // copies of the bytes.
  int Send(uint64_t conn, uint16_t worker, std::vector<std::string> segments, void* ctx, int* sent) {
    std::vector<iovec> iov;
    for (std::string& s : segments) iov.push_back(iovec{&s[0], s.size()});
    BufVectorT msg{iov.data(), static_cast<int32_t>(iov.size())};
    Mode mode{1, 0, 0};
    return t_.SendMessage(conn, worker, &msg, 1, &mode, ctx, sent);
  }

  FakeTransport t_;
  Recorder rec_;
};

TEST_F(FakeTransportTest, InitIsRecordedAndLimitsFollowTheOptions) {
  EXPECT_EQ(t_.init_calls(), 1);
  EXPECT_EQ(t_.init_mask(), YV_OPT_WORKER_NUM | YV_OPT_DOMAINS);
  EXPECT_EQ(t_.init_options().worker_num, 2u);
  TransInfo info = {};
  ASSERT_EQ(t_.GetTransInfo(&info), 0);
  EXPECT_EQ(info.max_send_sge, 6);
  EXPECT_EQ(info.max_seg_num, 105);
  EXPECT_EQ(info.raw_len, 16896u);
  InitOptions again = {};
  // The same code, -1700, answers a second YvInit while running and a GetTransInfo after YvExit.
  EXPECT_EQ(t_.YvInit(&again, 0), -1700);  // already running
  t_.YvExit();
  EXPECT_EQ(t_.GetTransInfo(&info), -1700);
}

TEST_F(FakeTransportTest, SharedConnectionsAreCountedDedicatedOnesAreNew) {
  EntityAddrT peer = Addr("10.0.0.9", 8001);
  // The first field decides sharing: with 1, a second open to the same address returns the
  // existing id and adds a reference; with 0, each open makes a new connection.
  ConnOptions shared{1, YV_TRANSPORT_RC_MASK}, dedicated{0, YV_TRANSPORT_RC_MASK};
  const uint64_t a = t_.OpenConnection(&peer, &shared, nullptr, nullptr);
  const uint64_t b = t_.OpenConnection(&peer, &shared, nullptr, nullptr);
  const uint64_t c = t_.OpenConnection(&peer, &dedicated, nullptr, nullptr);
  EXPECT_EQ(a, b);
  EXPECT_NE(a, c);
  EXPECT_EQ(t_.refs(a), 2);
  t_.CloseConnection(a);
  EXPECT_EQ(t_.refs(a), 1);
  t_.CloseConnection(a);
  // A closed connection is still known, so refs gives 0 and not the -1 of an unknown id, while
  // GetConnInfo already refuses it.
  EXPECT_EQ(t_.refs(a), 0);
  ConnInfo info;
  EXPECT_EQ(t_.GetConnInfo(a, &info), -1);
  EXPECT_EQ(t_.GetConnInfo(c, &info), 0);
  t_.FailNextOpens(1);
  EXPECT_EQ(t_.OpenConnection(&peer, &shared, nullptr, nullptr), 0u);
  // The failed open counts too: three successes and one failure.
  EXPECT_EQ(t_.open_calls(), 4);
}

TEST_F(FakeTransportTest, PeersAnswerAndEventsArriveAtTheSendersNextPoll) {
  EntityAddrT peer = Addr("10.0.0.9", 8001);
  ConnOptions opts{0, YV_TRANSPORT_RC_MASK};
  const uint64_t conn = t_.OpenConnection(&peer, &opts, &OnStatus, nullptr);
  // Echoes both segments with a prefix on the header. It indexes segments[1], so each request sent
  // to this peer needs at least two segments.
  t_.SetPeer("10.0.0.9:8001", [](const FakeMessage& request) {
    return std::vector<Segments>{{"re:" + request.segments[0], request.segments[1]}};
  });
  int sent = -1;
  int ctx = 0;
  ASSERT_EQ(Send(conn, 1, {"head", "data"}, &ctx, &sent), 0);
  EXPECT_EQ(sent, 1);
  ASSERT_EQ(t_.sent().size(), 1u);
  EXPECT_EQ(t_.sent()[0].segments, (Segments{"head", "data"}));
  // Nothing is delivered from inside SendMessage; the completion waits for a poll.
  EXPECT_TRUE(rec_.completions.empty());

  EXPECT_EQ(t_.PollCompletion(0, 1, 0, 64), 0);  // another worker: nothing for it
  // Two events, both for the sending worker 1: the send completion and the peer's reply.
  EXPECT_EQ(t_.PollCompletion(1, 1, 0, 64), 2);
  ASSERT_EQ(rec_.completions.size(), 1u);
  EXPECT_EQ(rec_.completions[0].first, &ctx);
  EXPECT_EQ(rec_.completions[0].second, 0u);
  EXPECT_EQ(rec_.replies, std::vector<std::string>{"re:headdata"});

  EXPECT_EQ(t_.undelivered_messages(), 1);  // until it is given back
  t_.ReturnMem(&rec_.last);
  EXPECT_EQ(t_.undelivered_messages(), 0);
  ASSERT_EQ(t_.returns().size(), 1u);
  EXPECT_EQ(t_.returns()[0].segments, 2);
  // The message was already given back, so this second return matches nothing outstanding and is
  // counted as bad.
  t_.ReturnMem(&rec_.last);
  EXPECT_EQ(t_.bad_returns(), 1);

  t_.InjectStatus(conn, YV_CONN_UNAVAILABLE);
  t_.PollCompletion(0, 1, 0, 64);  // the opener is no worker: any worker delivers it
  EXPECT_EQ(rec_.statuses, std::vector<int>{YV_CONN_UNAVAILABLE});
}

TEST_F(FakeTransportTest, ScriptedRefusalsPostNothing) {
  EntityAddrT peer = Addr("10.0.0.9", 8001);
  ConnOptions opts{0, YV_TRANSPORT_RC_MASK};
  const uint64_t conn = t_.OpenConnection(&peer, &opts, nullptr, nullptr);
  // The first two sends consume these results in order; the third finds none left and succeeds. A
  // refused call also writes 0 to `sent`, replacing the initial -1.
  t_.ScriptSendResults({-1739, -1748});
  int sent = -1;
  EXPECT_EQ(Send(conn, 0, {"h"}, nullptr, &sent), -1739);
  EXPECT_EQ(sent, 0);
  EXPECT_EQ(Send(conn, 0, {"h"}, nullptr, &sent), -1748);
  EXPECT_EQ(Send(conn, 0, {"h"}, nullptr, &sent), 0);
  EXPECT_EQ(Send(12345, 0, {"h"}, nullptr, &sent), -1706);  // no such connection
  EXPECT_EQ(Send(conn, 2, {"h"}, nullptr, &sent), -1706);   // no such worker
  EXPECT_EQ(Send(conn, 0, {"h"}, nullptr, nullptr), -1706);
  const auto sends = t_.sends();
  // Rejected calls are recorded as well, so all six appear here, but only the third posted a
  // message and so only one completion is polled below.
  ASSERT_EQ(sends.size(), 6u);
  EXPECT_EQ(sends[0].result, -1739);
  EXPECT_TRUE(sends[0].messages.empty());
  EXPECT_EQ(t_.sent().size(), 1u);
  EXPECT_EQ(t_.PollCompletion(0, 1, 0, 64), 1);
}

// A held completion stays back while polls return 0. The reset releases it as a failure even
// though holding is still on, and it arrives through the next poll, not from within
// ResetConnection.
TEST_F(FakeTransportTest, ResetFailsHeldCompletions) {
  EntityAddrT peer = Addr("10.0.0.9", 8001);
  ConnOptions opts{0, YV_TRANSPORT_RC_MASK};
  const uint64_t conn = t_.OpenConnection(&peer, &opts, nullptr, nullptr);
  t_.HoldSendCompletions(true);
  int sent = 0;
  ASSERT_EQ(Send(conn, 0, {"h"}, nullptr, &sent), 0);
  EXPECT_EQ(t_.PollCompletion(0, 1, 0, 64), 0);
  t_.ResetConnection(conn);
  EXPECT_EQ(t_.resets(conn), 1);
  EXPECT_EQ(t_.PollCompletion(0, 1, 0, 64), 1);
  ASSERT_EQ(rec_.completions.size(), 1u);
  EXPECT_EQ(rec_.completions[0].second, FakeTransport::kResetStatus);
}

TEST_F(FakeTransportTest, WorkersAndRegistrations) {
  WorkerInitOptions w{YV_SERVICE_CLIENT};
  // With worker_num 2 the valid workers are 0 and 1.
  EXPECT_EQ(t_.YvWorkerInit(2, &w), -1741);
  // A worker belongs to the thread that initialised it, so the dump finds worker 1 here, whereas
  // the same call on the test's own thread writes nothing and returns 0.
  RunOnThread([&] {
    EXPECT_EQ(t_.YvWorkerInit(1, &w), 0);
    char text[64] = {};
    EXPECT_GT(t_.YvDumpWorkerStat(text, sizeof(text)), 0);
    EXPECT_STREQ(text, "=== worker 1 ===\n");
    EXPECT_EQ(t_.YvWorkerExit(1), 0);
  });
  char text[64] = {};
  EXPECT_EQ(t_.YvDumpWorkerStat(text, sizeof(text)), 0);

  std::vector<char> mem(3 << 20);
  EXPECT_EQ(t_.RegisterMem(mem.data(), 4095, 2), -1710);
  EXPECT_EQ(t_.RegisterMem(nullptr, 8192, 2), -1710);
  const int id = t_.RegisterMem(mem.data(), 8192, 2);
  EXPECT_EQ(id, 0);
  // The 3 MiB range is split into three registrations with ids 1 to 3, and the first id is
  // returned. With id 0 from above that makes four regions; UnRegisterMems(1) later releases all
  // three pieces.
  EXPECT_EQ(t_.RegisterMems(mem.data(), mem.size()), 1);
  EXPECT_EQ(t_.regions().size(), 4u);
  t_.UnRegisterMems(1);
  t_.UnRegisterMem(id);
  EXPECT_EQ(t_.unregistered(), (std::vector<int>{1, 2, 3, 0}));
  t_.ScriptRegisterResults({-1709});
  EXPECT_EQ(t_.RegisterMem(mem.data(), 8192, 2), -1709);
}

TEST(FakeBufTest, DomainsBuffersAndForeignUse) {
  FakeBuf buf(2);
  EXPECT_EQ(buf.AllocDomainId(), 0);
  EXPECT_EQ(buf.AllocDomainId(), 1);
  EXPECT_EQ(buf.AllocDomainId(), -1);
  // A freed id is handed out again, even though the limit of 2 had been reached.
  buf.FreeDomainId(0);
  EXPECT_EQ(buf.AllocDomainId(), 0);

  yv_buf_t* b = buf.GetBuf(0, 1, 7);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->len, 1u);
  EXPECT_EQ(b->user_tag, 7u);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(b->addr) % 64, 0u);
  yv_buf_stats_t stats = {};
  buf.DumpBuf(&stats);
  EXPECT_EQ(stats.cur_used, 64u);  // rounded up like the transport's

  // The limit counts rounded sizes and includes what is already out: b takes 64 bytes and c
  // another 64, which fills 128. One more byte would round up to 64 and reach 192, so that request
  // gets null.
  buf.SetDomainByteLimit(128);
  yv_buf_t* c = buf.GetBuf(0, 64, 0);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(buf.GetBuf(0, 1, 0), nullptr);
  buf.PutBuf(c);
  RunOnThread([&] { buf.PutBuf(b); });  // not the holder of domain 0
  // Only b's put counts, as c was returned by the thread holding domain 0. The foreign put still
  // frees the buffer, so nothing stays outstanding.
  EXPECT_EQ(buf.foreign_domain_uses(), 1);
  EXPECT_EQ(buf.outstanding(), 0);
  buf.PutBuf(nullptr);
  EXPECT_EQ(buf.bad_puts(), 0);
  buf.DumpBuf(&stats);
  EXPECT_EQ(stats.cur_used, 0u);
  // The peak survives the puts: 64 + 64 bytes were out together.
  EXPECT_EQ(stats.max_used, 128u);
}

// Folds line, level and formatted text into the return value, so one number shows that the
// arguments arrived and that Log passes the handler's result back.
int CountingHandler(const char*, const char*, int line, int level, const char* format, va_list args) {
  char text[64];
  vsnprintf(text, sizeof(text), format, args);
  return line + level + static_cast<int>(strlen(text));
}

TEST(FakeLoggerTest, RecordsSwitchesAndCallsTheHandler) {
  FakeLogger logger;
  EXPECT_EQ(logger.Log("f", "x.c", 1, 2, "%d", 5), -1);
  logger.EnableNetLog(true);
  logger.SetNetLogLevels(3);
  logger.SetNetLogHandler(&CountingHandler);
  logger.SetNetLogHandler(nullptr);  // keeps the handler, like the library
  EXPECT_TRUE(logger.enabled());
  EXPECT_EQ(logger.level(), 3);
  // 10 + 2 + 5, the last being the length of "12345".
  EXPECT_EQ(logger.Log("f", "x.c", 10, 2, "%d", 12345), 17);
}

}  // namespace
}  // namespace testing
}  // namespace network
}  // namespace tarn
}  // namespace quarn
