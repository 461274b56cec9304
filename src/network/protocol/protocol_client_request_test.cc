// Tests of the protocol client's requests: the round trip through a simulated peer, refusals, resends and
// time-outs on the layer's clock, reply checks and dispatch, and that every request ends exactly once
// (reply, time-out, final refusal, the client's destruction).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "common/log/log_capture_testutil.h"
#include "common/sysutils.h"
#include "network/mempool/block_pool.h"
#include "network/network_testutil.h"
#include "network/protocol/protocol_client.h"
#include "network/testing/fake_transport.h"
#include "network/utils/crc_io.h"

namespace quarn {
namespace tarn {
namespace network {
namespace {

using common::testutil::LogCapture;
using testing::FakeMessage;
using testing::FakeTransport;
using testing::Segments;
using testutil::AdvanceUs;
using testutil::FakeNetworkProcess;
using testutil::HeaderOf;
using testutil::kPeer;
using testutil::MakeHeader;
using testutil::MakeReply;
using testutil::RecordingDispatcher;
using testutil::RunOnThread;
using testutil::ScopedWorker;
using testutil::WorkerThread;

constexpr uint32_t kHeaderLen = 124;  // a chunk I/O request: the header and its extension
// The tests take this as the time a request may stay in flight, in microseconds: 5 s. They move
// the clock by it, or by fractions and multiples of it, to reach a time-out.
constexpr uint64_t kWindowUs = 5000000;

// A failed append is reported with EXPECT, since the fatal ASSERT macros cannot be used in a
// function that returns a value.
common::IOSlice SliceOf(const std::string& s) {
  common::IOSlice slice;
  EXPECT_EQ(slice.append(s), 0);
  return slice;
}

// The fake's copies of a posted message as a message vector.
int VerifyPosted(const FakeMessage& m) {
  // The iovecs built below point into this copy, so it has to live until the check has returned.
  std::vector<std::string> segments = m.segments;
  std::vector<iovec> iov;
  for (std::string& s : segments) iov.push_back(testutil::IovOf(s));
  return VerifyCrc32Io(g_net_option.crc_info, BufVectorT{iov.data(), static_cast<int32_t>(iov.size())});
}

// The number is only an identity: it is never dereferenced here, and the tests compare it with the
// ctx that an ended request reports.
void* Ctx(uintptr_t n) { return reinterpret_cast<void*>(n); }

// One client on the test's thread, opened to kPeer, whose replies (type 6) a recording dispatcher takes.
class RequestTest : public ::testing::Test {
 protected:
  // The dispatcher comes first because Send refuses a request whose reply type has no dispatcher
  // (RefusedSendsLeaveNothingInFlight shows this with type 1). A fatal failure here makes gtest
  // skip the test body.
  void SetUp() override {
    dispatcher_ = testutil::AddRecordingDispatcher({kChunkIOReplyType});
    client_ = std::make_unique<ProtocolClient>(worker_.sub_queue());
    ASSERT_TRUE(client_->Open(kPeer, IoChannelOption{"DEDICATED", "kernel-tcp", ""}).Ok());
  }
  // The client goes first, which ends whatever is still in flight. After that only send
  // completions can be outstanding; they are let through and polled until a poll has nothing more
  // to do.
  void TearDown() override {
    client_.reset();
    // Completions still held by the fake free their records.
    t()->HoldSendCompletions(false);
    t()->LoseSendCompletions(false);
    t()->ReleaseSendCompletions();
    while (Poll() > 0) {
    }
  }

  FakeTransport* t() { return process_.transport(); }
  // Polls the test thread's own sub-queue. Clients made on a WorkerThread need PollCompletion on
  // that thread's sub-queue instead.
  int Poll() { return worker_.Poll(); }
  // A type-`type` request with a kHeaderLen-byte header.
  common::Error Send(const std::string& data, void* ctx, uint8_t type = kChunkIORequestType,
                     int priority = 0) {
    // This string is gone when Send returns, while a resend may come much later. The resend tests
    // therefore also depend on the client not going back to the caller's header memory.
    std::string header = MakeHeader(type, kHeaderLen, 0);
    return client_->Send(priority, 3, testutil::IovOf(header), SliceOf(data), ctx);
  }
  // The one request in flight.
  const SendMsgCtx* Pending() {
    // EXPECT records a wrong count but carries on, so the empty map still has to be handled before
    // begin() is dereferenced. The returned record is valid only while its request is in flight.
    EXPECT_EQ(client_->msg_buffer().GetMap().size(), 1u);
    return client_->msg_buffer().GetMap().empty() ? nullptr
                                                  : client_->msg_buffer().GetMap().begin()->second.ctx;
  }
  // The record pools belong to the calling thread, so a test that sends on a WorkerThread has to
  // read these counts inside Run.
  static uint64_t InUse() { return ProtocolClient::GetSendMsgCtxPool()->in_use(); }
  static uint64_t DataInUse() { return ProtocolClient::GetSendDataCtxPool()->in_use(); }

  // Members are destroyed in reverse order, so the simulated process, declared first, outlives the
  // worker and the client that use its transport.
  FakeNetworkProcess process_;
  ScopedWorker worker_;
  RecordingDispatcher* dispatcher_ = nullptr;
  std::unique_ptr<ProtocolClient> client_;
};

// ---- round trip ------------------------------------------------------------------------------------------

TEST_F(RequestTest, RoundTripThroughThePeer) {
  t()->SetPeer(kPeer, testutil::EchoPeer(kChunkIOReplyType, "reply-data"));
  WorkerThread thread;  // a fresh thread: its first request is number 1
  thread.Run([&] {
    ProtocolClient c(thread.sub_queue());
    ASSERT_TRUE(c.Open(kPeer, IoChannelOption{"DEDICATED", "kernel-tcp", ""}).Ok());
    const std::string data = testutil::Pattern(3000);
    std::string header = MakeHeader(kChunkIORequestType, kHeaderLen, 0);
    // The priority in the header and the channel priority passed to Send are separate values: 7
    // must reach the peer unchanged while the message is posted on channel 0.
    HeaderOf(header)->SetPriority(7);
    ASSERT_TRUE(c.Send(0, 3, testutil::IovOf(header), SliceOf(data), Ctx(42)).Ok());

    ASSERT_EQ(t()->sent().size(), 1u);
    // h points into this copy, so the copy has to stay alive through the checks below.
    const FakeMessage m = t()->sent()[0];
    const Message* h = HeaderOf(m.segments[0]);
    // The braces make a temporary copy of the field, because the EXPECT macros bind their
    // arguments by reference.
    EXPECT_EQ(uint64_t{h->seq}, 1u);
    EXPECT_EQ(h->subqueue, thread.sub_queue());
    EXPECT_EQ(h->header_len, kHeaderLen);
    EXPECT_EQ(uint32_t{h->data_len}, data.size());
    EXPECT_EQ(h->priority, 7);
    EXPECT_NE(uint32_t{h->head_crc}, 0u);
    EXPECT_NE(uint32_t{h->data_crc}, 0u);
    EXPECT_EQ(VerifyPosted(m), 0) << "both CRCs verify at the peer";
    EXPECT_EQ(m.mode.priority, 0);
    EXPECT_EQ(m.mode.remote_sub_queue, 3);
    // io_depth counts posts whose send completion is still to come, not requests waiting for a
    // reply; ReplyBeforeTheSendCompletion separates the two.
    EXPECT_EQ(c.io_depth(), 1);

    const uint64_t poll_ns = NetNowNs();
    // The fixture's Poll would serve the test thread's sub-queue, not this one. This single call
    // takes both the send completion and the reply, hence io_depth 0 and one ended request
    // afterwards.
    PollCompletion(static_cast<uint16_t>(thread.sub_queue()), 1, 0, 64);
    ASSERT_EQ(dispatcher_->ended.size(), 1u);
    const testutil::Ended& e = dispatcher_->ended[0];
    EXPECT_EQ(e.ret, 0);
    EXPECT_EQ(e.ctx, Ctx(42));
    EXPECT_EQ(e.type, kChunkIOReplyType);
    EXPECT_EQ(e.conn, c.conn());
    EXPECT_EQ(e.attachment, "reply-data");
    EXPECT_EQ(c.io_depth(), 0);
    EXPECT_TRUE(c.msg_buffer().GetMap().empty());
    const ProtocolClient::MsgStats s = c.stats();
    EXPECT_EQ(s.send_msg_num, 1u);
    EXPECT_EQ(s.send_success, 1u);
    EXPECT_EQ(s.send_done_success, 1u);
    EXPECT_EQ(s.receive_reply_num, 1u);
    EXPECT_EQ(InUse(), 0u);
    EXPECT_EQ(DataInUse(), 0u);
    EXPECT_EQ(perf_logger().point(kPerfReply)->count, 1u);
    // The reply time is measured from the record's send_time_ns, which lies before poll_ns. The
    // extra 1000000000 ns (1 s) covers the stretch between the post and the poll.
    EXPECT_LE(perf_logger().point(kPerfReply)->max, NetNowNs() - poll_ns + 1000000000);
  });
  EXPECT_EQ(t()->returns().size(), 1u) << "the reply's buffers go back once dispatched";
  EXPECT_EQ(t()->undelivered_messages(), 0);
}

TEST_F(RequestTest, KeptAttachmentReturnsWhenReleasedOnAnotherThread) {
  t()->SetPeer(kPeer, testutil::EchoPeer(kChunkIOReplyType, "kept"));
  common::IOSlice kept;
  dispatcher_->on_dispatch = [&](Controller* cntl, const iovec*, void*) {
    // This keeps a reference to the reply's data beyond the dispatch. MsDispatch drops its own
    // hold and slice when it is done with the message, so kept is then the last thing that keeps
    // the buffers from going back.
    kept = cntl->ResponseAttachment();
  };
  ASSERT_TRUE(Send("x", Ctx(1)).Ok());
  Poll();
  ASSERT_EQ(dispatcher_->ended.size(), 1u);
  EXPECT_TRUE(t()->returns().empty()) << "the dispatcher still holds the reply's data";
  // The last reference is dropped on a thread that did not receive the message. The buffers must
  // not be returned from there, only by the next poll of the receiving thread.
  RunOnThread([&] { kept.clear(); });
  EXPECT_TRUE(t()->returns().empty()) << "the receiving thread gives it back";
  Poll();
  ASSERT_EQ(t()->returns().size(), 1u);
  EXPECT_EQ(t()->returns()[0].tid, common::sysutils::GetTid());
  // The header and the data go back together as one message, although only the data was kept.
  EXPECT_EQ(t()->returns()[0].segments, 2);
}

TEST_F(RequestTest, HeaderOnlyReplyAndEmptyRequest) {
  t()->SetPeer(kPeer, testutil::EchoPeer(kChunkIOReplyType, ""));
  // A request without data always takes the high-priority channel and keeps data_crc 0.
  ASSERT_TRUE(Send("", Ctx(5), kChunkIORequestType, 0).Ok());
  const FakeMessage m = t()->sent().back();
  EXPECT_EQ(m.segments.size(), 1u);
  EXPECT_EQ(m.mode.priority, 1);
  EXPECT_EQ(uint32_t{HeaderOf(m.segments[0])->data_crc}, 0u);
  EXPECT_EQ(uint32_t{HeaderOf(m.segments[0])->data_len}, 0u);
  Poll();
  ASSERT_EQ(dispatcher_->ended.size(), 1u);
  EXPECT_EQ(dispatcher_->ended[0].ret, 0);
  // The dispatcher is told the priority that MsDispatch was called with: the reply came on channel
  // 1, where the request was posted, not on the 0 passed to Send.
  EXPECT_EQ(dispatcher_->ended[0].priority, 1);
  EXPECT_EQ(dispatcher_->ended[0].attachment, "");
  EXPECT_EQ(t()->returns().size(), 1u);
}

// ---- refusals: nothing in flight, nothing dispatched ------------------------------------------------------

TEST_F(RequestTest, RefusedSendsLeaveNothingInFlight) {
  ASSERT_TRUE(Send("x", Ctx(9)).Ok());  // no peer answers: it stays in flight
  const uint64_t first_seq = HeaderOf(t()->sent().back().segments[0])->seq;
  // A reference, not a copy, so the comparison further down sees what the Sends in between have
  // added.
  const common::PerfPoint& send_point = *perf_logger().point(kPerfSend);
  LogCapture log;
  std::string bad = MakeHeader(kChunkIORequestType, kHeaderLen, 0);
  HeaderOf(bad)->magic = 0x1234;
  // The header check comes before a sequence number is taken, so this refusal leaves no gap in the
  // numbering. The same holds for the missing dispatcher and the unopened client.
  EXPECT_EQ(client_->Send(0, 0, testutil::IovOf(bad), SliceOf("x"), Ctx(1)).Code(),
            -error::kNetMessageHeaderMagicIsWrong);
  // Type 1 expects type 2, which no dispatcher takes.
  EXPECT_EQ(Send("x", Ctx(2), 1).Code(), -error::kNetParameterIsWrong);
  EXPECT_EQ(log.Count("can not find msg dispatch, msg type: 2"), 1);
  // The transport's final refusal of the first post is Send's result.
  t()->ScriptSendResults({-1706});
  EXPECT_EQ(Send("x", Ctx(3)).Code(), -1706);
  ProtocolClient unopened(worker_.sub_queue());
  std::string header = MakeHeader(kChunkIORequestType, kHeaderLen, 0);
  EXPECT_EQ(unopened.Send(0, 0, testutil::IovOf(header), SliceOf("x"), Ctx(4)).Code(),
            -error::kNetFailedToOpenNetworkConnection);

  // Only the request with Ctx(9) is left. The pool counts below show that the refused ones gave
  // back both of their records.
  EXPECT_EQ(client_->msg_buffer().GetMap().size(), 1u);
  EXPECT_EQ(InUse(), 1u);
  EXPECT_EQ(DataInUse(), 1u);
  // Each refused Send recorded its duration as it ended.
  EXPECT_EQ(send_point.count, send_point.issued);
  // Of the refusals only the transport's came after the sequence number was taken.
  ASSERT_TRUE(Send("x", Ctx(5)).Ok());
  // If the first request had number 1, the one refused with -1706 used up 2 and this one gets 3.
  EXPECT_EQ(uint64_t{HeaderOf(t()->sent().back().segments[0])->seq}, first_seq + 2);
  // Two windows are past the end of both requests, including the one sent just now, so anything a
  // refused Send had left behind would have ended as well.
  AdvanceUs(2 * kWindowUs);
  Poll();
  ASSERT_EQ(dispatcher_->ended.size(), 2u) << "the refused requests never end";
  EXPECT_EQ(dispatcher_->ended[0].ctx, Ctx(9));
  EXPECT_EQ(dispatcher_->ended[1].ctx, Ctx(5));
}

TEST_F(RequestTest, NoHeadBlockLeftRefusesWithTheStatistics) {
  t()->HoldSendCompletions(true);  // each posted request keeps its head block until its completion
  // With completions held, this many posts take up the whole head pool, and the next Send finds no
  // block.
  const int blocks = mempool::BlockPool::GetHeadPool()->Capacity();
  for (int i = 0; i < blocks; ++i) ASSERT_TRUE(Send("x", Ctx(1)).Ok()) << i;
  const uint64_t last_seq = HeaderOf(t()->sent().back().segments[0])->seq;
  LogCapture log;
  EXPECT_EQ(Send("x", Ctx(2)).Code(), -error::kNetBlockPoolIsEmpty);
  EXPECT_EQ(log.Count("build data failed: msg_stat:"), 1);
  // The statistics list every request in flight: the record stops at the log's bound per record, before
  // the worker dump that follows them.
  EXPECT_EQ(log.Count("[no reply msg]"), 1);
  EXPECT_EQ(log.Count(" bytes cut]"), 1);
  // The refused request is not in the map, although it did use up a sequence number.
  EXPECT_EQ(client_->msg_buffer().GetMap().size(), static_cast<size_t>(blocks));
  // Each completion gives a head block back, so once io_depth is 0 a Send can succeed again. The
  // requests themselves stay in flight, as no peer answers them.
  t()->ReleaseSendCompletions();
  while (client_->io_depth() > 0) Poll();
  ASSERT_TRUE(Send("x", Ctx(3)).Ok());
  EXPECT_EQ(uint64_t{HeaderOf(t()->sent().back().segments[0])->seq}, last_seq + 2)
      << "the refused one took a number";
}

TEST_F(RequestTest, MessageBeyondTheTransportsSegmentsIsRefused) {
  WorkerThread thread;  // a thread that has not asked the transport for its limits yet
  TransInfo info = {1, 105, 16896};
  // The limits must be in place before the thread's client first asks for them, so they are set
  // before Run.
  t()->SetTransInfo(info);
  thread.Run([&] {
    ProtocolClient c(thread.sub_queue());
    ASSERT_TRUE(c.Open(kPeer, IoChannelOption{"DEDICATED", "kernel-tcp", ""}).Ok());
    std::string header = MakeHeader(kChunkIORequestType, kHeaderLen, 0);
    // A message with data is posted as a header segment followed by its data, so it needs more
    // than one segment. The refusal comes from Send itself, before anything reaches the transport.
    EXPECT_EQ(c.Send(0, 0, testutil::IovOf(header), SliceOf("data"), Ctx(1)).Code(),
              -error::kNetParameterIsWrong);
    EXPECT_TRUE(c.msg_buffer().GetMap().empty());
    EXPECT_EQ(InUse(), 0u);
  });
  EXPECT_TRUE(t()->sent().empty());
  EXPECT_TRUE(dispatcher_->ended.empty());
}

// ---- resends and time-outs ----------------------------------------------------------------------------

TEST_F(RequestTest, EndpointNotReadyResendsWithDoublingIntervalsUntilTheWindowEnds) {
  // 25 posts happen before the window ends, so 100 scripted refusals are enough that none of them
  // succeeds.
  t()->ScriptSendResults(std::vector<int>(100, -1739));
  ASSERT_TRUE(Send("x", Ctx(9)).Ok()) << "a transient refusal is not the caller's business";
  std::vector<uint64_t> intervals = {Pending()->timeout};
  uint64_t elapsed = 0;
  // The bound on elapsed ends the loop when the request never does; the assertion after the loop
  // then fails instead of the test hanging.
  while (dispatcher_->ended.empty() && elapsed < 2 * kWindowUs) {
    const size_t posts = t()->sends().size();
    // The clock moves by exactly the interval the timer was armed with, so each round makes one
    // firing due.
    AdvanceUs(intervals.back());
    elapsed += intervals.back();
    Poll();
    if (!dispatcher_->ended.empty()) break;
    EXPECT_EQ(t()->sends().size(), posts + 1) << "one resend per firing";
    // After a refused resend the record holds the next interval. It is read only while the request
    // is in flight, since the record is freed when the request ends, hence the break above.
    intervals.push_back(Pending()->timeout);
  }
  ASSERT_EQ(dispatcher_->ended.size(), 1u);
  EXPECT_EQ(dispatcher_->ended[0].ret, -error::kNetMessageTimeout);
  EXPECT_EQ(dispatcher_->ended[0].ctx, Ctx(9));
  EXPECT_GT(elapsed, kWindowUs - 100000) << "the window, less the test's own time";
  // 10, 20, 40 ... 327680, then 500,000 while the window allows, then what is left of it.
  std::vector<uint64_t> expect;
  for (uint64_t v = 10; v < 500000; v *= 2) expect.push_back(v);
  // The 16 doubling steps add up to 655,350 us. Eight steps of 500,000 bring that to 4,655,350,
  // and a ninth would pass 5,000,000, so expect holds 24 intervals.
  while (std::accumulate(expect.begin(), expect.end(), uint64_t{0}) + 500000 <= kWindowUs)
    expect.push_back(500000);
  ASSERT_EQ(intervals.size(), expect.size() + 1);
  for (size_t i = 0; i < expect.size(); ++i) EXPECT_EQ(intervals[i], expect[i]) << i;
  // 5,000,000 - 4,655,350 leaves 344,650 us. The last interval is cut to what remains on the
  // client's clock, which also includes the real time the test has used, so it is checked as a
  // range and not as an exact value.
  const uint64_t rest = kWindowUs - std::accumulate(expect.begin(), expect.end(), uint64_t{0});
  EXPECT_LE(intervals.back(), rest);
  EXPECT_GT(intervals.back(), rest - 100000) << "the window's rest, less the test's own time";
  // Each interval but the last ended in a resend, 24 in all; the last one ended in the time-out.
  EXPECT_EQ(client_->stats().send_retry, intervals.size() - 1);
  EXPECT_EQ(client_->stats().send_timeout, 1u);
  EXPECT_TRUE(client_->msg_buffer().GetMap().empty());
  EXPECT_EQ(InUse(), 0u);
  EXPECT_EQ(DataInUse(), 0u);
}

TEST_F(RequestTest, FirstResendIntervalFollowsTheRefusal) {
  t()->SetPeer(kPeer, testutil::EchoPeer(kChunkIOReplyType, "ok"));
  // Pairs of the transport's result for the first post and the interval in microseconds expected
  // before the resend.
  const std::vector<std::pair<int, uint64_t>> cases = {
      {-1748, 5000}, {-1753, 20000}, {-1742, 5000}, {-1739, 10}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first);
    dispatcher_->ended.clear();
    // Only one result is scripted, so the first post is refused and the resend goes through to the
    // peer.
    t()->ScriptSendResults({c.first});
    ASSERT_TRUE(Send("x", Ctx(1)).Ok());
    EXPECT_EQ(Pending()->timeout, c.second);
    EXPECT_EQ(Pending()->ret, c.first);
    // For the 10 us interval the test's own running time could already exceed half of it, so only
    // the longer ones can be checked for not firing early.
    if (c.second >= 5000) {
      AdvanceUs(c.second / 2);
      Poll();
      EXPECT_EQ(t()->sends().back().result, c.first) << "not before its interval";
    }
    AdvanceUs(c.second);
    Poll();  // resent, and the peer answers the post
    // The request is still in flight here: this poll resent it, and the reply is taken by the next
    // one. That leaves a moment to look at the record with its new window.
    EXPECT_EQ(Pending()->ret, 0);
    EXPECT_EQ(Pending()->timeout, kWindowUs) << "a full window from the resend";
    Poll();
    ASSERT_EQ(dispatcher_->ended.size(), 1u);
    EXPECT_EQ(dispatcher_->ended[0].ret, 0);
  }
}

TEST_F(RequestTest, WindowRestartsAtTheSuccessfulResend) {
  t()->ScriptSendResults({-1753});
  ASSERT_TRUE(Send("x", Ctx(1)).Ok());
  AdvanceUs(20000);
  Poll();                        // resent; no peer answers
  AdvanceUs(kWindowUs - 10000);  // 5.01 s after Send, 4.99 s after the resend
  Poll();
  // A window counted from Send would have ended 10,000 us ago; the one counted from the resend has
  // 10,000 us left.
  EXPECT_TRUE(dispatcher_->ended.empty());
  AdvanceUs(10000);
  Poll();
  ASSERT_EQ(dispatcher_->ended.size(), 1u);
  EXPECT_EQ(dispatcher_->ended[0].ret, -error::kNetMessageTimeout);
}

TEST_F(RequestTest, FinalRefusalOfAResendReachesTheDispatcher) {
  // The first result is transient, so Send succeeds and arms a 10 us timer. The second one meets
  // the resend and is final.
  t()->ScriptSendResults({-1739, -1751});
  LogCapture log;
  ASSERT_TRUE(Send("x", Ctx(7)).Ok());
  AdvanceUs(10);
  Poll();
  // The timer that fired is spent (id 0); the interval is the one it was armed with.
  EXPECT_EQ(log.Count(", send_ret: -1751, timer_id: 0, and start timer timeout: 10 us."), 1);
  ASSERT_EQ(dispatcher_->ended.size(), 1u);
  // Send has already returned Ok, so the dispatcher is the only way left to tell the caller about
  // the refusal.
  EXPECT_EQ(dispatcher_->ended[0].ret, -1751);
  EXPECT_EQ(dispatcher_->ended[0].ctx, Ctx(7));
  EXPECT_EQ(client_->stats().send_failed, 1u);
  EXPECT_EQ(InUse(), 0u);
  EXPECT_EQ(DataInUse(), 0u);
}

TEST_F(RequestTest, NoReplyEndsWithTimeoutAndALateReplyIsDropped) {
  ASSERT_TRUE(Send("x", Ctx(3)).Ok());
  // Kept so that a matching reply, with the right sequence number, can still be built after the
  // request has ended.
  const FakeMessage request = t()->sent().back();
  Poll();  // the send completes
  // The completed send matters: a request whose send never completed goes through connection
  // resets first, as MissingSendCompletionResetsThenTimesOut shows.
  EXPECT_EQ(client_->msg_buffer().GetMap().begin()->second.state, kMsgSendDone);
  AdvanceUs(kWindowUs - 50000);
  Poll();
  EXPECT_TRUE(dispatcher_->ended.empty());
  AdvanceUs(50000);
  Poll();
  ASSERT_EQ(dispatcher_->ended.size(), 1u);
  EXPECT_EQ(dispatcher_->ended[0].ret, -error::kNetMessageTimeout);

  LogCapture log;
  BufVectorT late = t()->NewReceivedMessage(MakeReply(request, kChunkIOReplyType, "late"));
  // The connection still has a client, but none of its requests has this number. FindOwner
  // therefore returns null and sets only any_client, and the message is counted, logged and
  // dropped.
  ProtocolClient::MsDispatch(client_->conn(), static_cast<uint16_t>(worker_.sub_queue()), 0, &late, 1,
                             client_.get());
  EXPECT_EQ(log.Count("come back, but it is not exist in buffer"), 1);
  EXPECT_EQ(dispatcher_->ended.size(), 1u);
  EXPECT_EQ(t()->undelivered_messages(), 0) << "a dropped reply goes back to the transport";
}

TEST_F(RequestTest, MissingSendCompletionResetsThenTimesOut) {
  struct Case {
    const char* name;
    bool lose;  // the transport lost the completion: resets do not bring it back
    int resets;
  };
  for (const Case& c : {Case{"reset fails the post", false, 1}, Case{"completion lost", true, 3}}) {
    SCOPED_TRACE(c.name);
    dispatcher_->ended.clear();
    // Held completions still exist, so a reset turns the post into a failed completion and one
    // reset is enough. Lost completions never arrive, and the request ends only after three
    // resets.
    t()->HoldSendCompletions(!c.lose);
    t()->LoseSendCompletions(c.lose);
    LogCapture log;
    ASSERT_TRUE(Send("x", Ctx(1)).Ok());
    // The fake counts resets per connection over the whole test, so each case compares against the
    // count at its start.
    const int resets_before = t()->resets(client_->conn());
    AdvanceUs(kWindowUs);
    // Ten rounds are a bound, not an expected number: a request that never ends fails the
    // assertion below instead of looping forever.
    for (int i = 0; i < 10 && dispatcher_->ended.empty(); ++i) {
      Poll();
      Poll();  // a failed completion arrives at the poll after the reset
      if (dispatcher_->ended.empty()) AdvanceUs(50000);
    }
    ASSERT_EQ(dispatcher_->ended.size(), 1u);
    EXPECT_EQ(dispatcher_->ended[0].ret, -error::kNetMessageTimeout);
    EXPECT_EQ(t()->resets(client_->conn()) - resets_before, c.resets);
    if (c.lose) {
      // The send's record, and with it the header, is still there: the header is shown.
      EXPECT_EQ(log.Count("the send never completed. "), 1);
      EXPECT_GE(log.Count(", io info:  HEAD: {magic: "), 1);
      EXPECT_EQ(log.Count(", resets: 3"), 1);
    } else {
      EXPECT_EQ(log.Count("has not get reply from server. "), 1);
      EXPECT_EQ(log.Count(", io info: type "), 1);
      EXPECT_EQ(log.Count(", resets: "), 0);
    }
    t()->HoldSendCompletions(false);
    t()->LoseSendCompletions(false);
  }
  // Only the first case brought a failed completion; in the second no completion arrived at all,
  // so nothing was counted there.
  EXPECT_EQ(client_->stats().send_done_failed, 1u);
}

// ---- replies ------------------------------------------------------------------------------------------

TEST_F(RequestTest, ReplyChecks) {
  struct Case {
    const char* name;
    std::function<void(Segments*)> spoil;  // applied to a good reply, whose head CRC is then signed again
    bool change_data_after_send;
    int ret;  // 1: dropped, the request stays in flight
  };
  // A positive value cannot be mistaken for an expected result, since the other cases expect 0 or
  // a negative error code.
  const int kDropped = 1;
  // A wrong data CRC still ends the request, with an error, because the header and its seq could
  // be relied on. Failures that leave the header or its match with a request in doubt only drop
  // the message, and the request waits for its time-out.
  const std::vector<Case> cases = {
      {"good", [](Segments*) {}, false, 0},
      {"bad data CRC", [](Segments* r) { (*r)[1][0] ^= 1; }, false, -error::kNetReplyDataCrcIsWrong},
      {"peer found the request's CRC wrong", [](Segments* r) { HeaderOf((*r)[0])->ret = 3; }, false,
       -error::kNetSendDataCrcIsWrong},
      {"peer's result wins over a bad data CRC",
       [](Segments* r) {
         // MsDispatch applies the peer's result after its own CRC check, so the peer's error
         // replaces the one found for the data.
         HeaderOf((*r)[0])->ret = 3;
         (*r)[1][0] ^= 1;
       },
       false, -error::kNetSendDataCrcIsWrong},
      {"request data changed after Send", [](Segments* r) { HeaderOf((*r)[0])->ret = 3; }, true,
       -error::kNetDataIsModifiedInSending},
      {"peer's unknown result", [](Segments* r) { HeaderOf((*r)[0])->ret = 9; }, false,
       -error::kNetUnknownError},
      {"bad head CRC", [](Segments* r) { HeaderOf((*r)[0])->head_crc ^= 1; }, false, kDropped},
      {"wrong reply type", [](Segments* r) { HeaderOf((*r)[0])->type = 4; }, false, kDropped},
      {"bad magic", [](Segments* r) { HeaderOf((*r)[0])->magic = 1; }, false, kDropped},
      {"unknown seq", [](Segments* r) { HeaderOf((*r)[0])->seq += 1000; }, false, kDropped},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dispatcher_->ended.clear();
    t()->SetPeer(kPeer, [&c](const FakeMessage& request) {
      Segments reply = MakeReply(request, kChunkIOReplyType, "reply");
      const uint32_t head_crc = HeaderOf(reply[0])->head_crc;
      c.spoil(&reply);
      // Unless the case spoils the head CRC itself, the header is signed again. Otherwise the head
      // CRC check would drop the reply before the spoiled field was looked at.
      if (HeaderOf(reply[0])->head_crc == head_crc) {
        std::vector<iovec> iov;
        for (std::string& seg : reply) iov.push_back(testutil::IovOf(seg));
        // Only the head CRC is renewed. With a fresh data CRC the flipped data byte would go
        // unnoticed and the bad data CRC case would look like a good reply.
        CalcCrc32Io(CrcInfo{true, false, kCrcMethodSample},
                    BufVectorT{iov.data(), static_cast<int32_t>(iov.size())});
      }
      return std::vector<Segments>{reply};
    });
    // The request's data lies in the caller's memory, shared by the slice.
    std::string data(2048, 'd');
    common::IOSlice slice;
    // The slice refers to the string and is given no release function, so the string must outlive
    // the request. Each case ends its request before the iteration does, by the reply or by the
    // time-out.
    slice.append_user_data(&data[0], data.size(), nullptr, nullptr);
    std::string header = MakeHeader(kChunkIORequestType, kHeaderLen, 0);
    LogCapture log;
    // The client lives through all cases and its counters keep growing, so each case checks the
    // difference.
    const uint64_t received = client_->stats().receive_reply_num;
    ASSERT_TRUE(client_->Send(0, 0, testutil::IovOf(header), slice, Ctx(11)).Ok());
    // The peer works on the fake's copy of the message, so this changes only the data the request
    // still refers to. When HandleData computes the CRC again it differs from the recorded one,
    // and the result becomes kNetDataIsModifiedInSending.
    if (c.change_data_after_send) data[0] = 'X';
    Poll();
    EXPECT_EQ(client_->stats().receive_reply_num, received + 1) << "every message received counts, dropped or not";
    // Both results log ret: -11836, because HandleData writes that line before it compares the
    // CRCs and possibly changes ret.
    if (c.ret == -error::kNetSendDataCrcIsWrong || c.ret == -error::kNetDataIsModifiedInSending) {
      // The request data as a buffer vector: one element, the caller's 2048 bytes.
      EXPECT_EQ(log.Count(" failed to send the message to server. ret: -11836"), 1);
      EXPECT_GE(log.Count(", msg info: element: 0, addr: "), 1);
      EXPECT_EQ(log.Count(", 2048] , recorded crc: "), 1);
    }
    if (c.ret == kDropped) {
      EXPECT_TRUE(dispatcher_->ended.empty());
      EXPECT_EQ(client_->msg_buffer().GetMap().size(), 1u) << "the request stays in flight";
      // The poll above has already taken the send completion, so the elapsed window ends the
      // request at once, without a reset.
      AdvanceUs(kWindowUs);
      Poll();
      ASSERT_EQ(dispatcher_->ended.size(), 1u);
      EXPECT_EQ(dispatcher_->ended[0].ret, -error::kNetMessageTimeout);
    } else {
      ASSERT_EQ(dispatcher_->ended.size(), 1u);
      EXPECT_EQ(dispatcher_->ended[0].ret, c.ret);
      EXPECT_EQ(dispatcher_->ended[0].ctx, Ctx(11));
    }
    EXPECT_TRUE(client_->msg_buffer().GetMap().empty());
    EXPECT_EQ(t()->undelivered_messages(), 0);
  }
  EXPECT_EQ(InUse(), 0u);
}

TEST_F(RequestTest, SecondReplyIsDropped) {
  t()->SetPeer(kPeer, [](const FakeMessage& request) {
    // Both replies carry the same sequence number and arrive in one poll. The first one takes the
    // request out of the buffer, so the second finds no owner.
    return std::vector<Segments>{MakeReply(request, kChunkIOReplyType, "one"),
                                 MakeReply(request, kChunkIOReplyType, "two")};
  });
  LogCapture log;
  ASSERT_TRUE(Send("x", Ctx(1)).Ok());
  Poll();
  ASSERT_EQ(dispatcher_->ended.size(), 1u);
  EXPECT_EQ(dispatcher_->ended[0].attachment, "one");
  EXPECT_EQ(log.Count("come back, but it is not exist in buffer"), 1);
  EXPECT_EQ(t()->returns().size(), 2u);
}

TEST_F(RequestTest, EachMessageOfOneDeliveryStandsAlone) {
  ASSERT_TRUE(Send("a", Ctx(1)).Ok());
  ASSERT_TRUE(Send("b", Ctx(2)).Ok());
  const std::vector<FakeMessage> sent = t()->sent();
  ASSERT_EQ(sent.size(), 2u);
  Segments bad = MakeReply(sent[0], kChunkIOReplyType, "bad");
  // Version 0 fails the header check, so this message is dropped before its sequence number is
  // looked at.
  HeaderOf(bad[0])->version = 0;
  // The replies come in the opposite order to the requests, with the bad message between them.
  // They are matched by sequence number alone, and the drop in the middle must not stop the loop
  // over the delivery.
  std::vector<BufVectorT> delivery = {t()->NewReceivedMessage(MakeReply(sent[1], kChunkIOReplyType, "B")),
                                      t()->NewReceivedMessage(bad),
                                      t()->NewReceivedMessage(MakeReply(sent[0], kChunkIOReplyType, "A"))};
  ProtocolClient::MsDispatch(client_->conn(), static_cast<uint16_t>(worker_.sub_queue()), 0, delivery.data(),
                             3, client_.get());
  ASSERT_EQ(dispatcher_->ended.size(), 2u);
  EXPECT_EQ(dispatcher_->ended[0].ctx, Ctx(2));
  EXPECT_EQ(dispatcher_->ended[0].attachment, "B");
  EXPECT_EQ(dispatcher_->ended[1].ctx, Ctx(1));
  EXPECT_EQ(dispatcher_->ended[1].attachment, "A");
  EXPECT_EQ(t()->returns().size(), 3u);
  EXPECT_EQ(client_->stats().receive_reply_num, 3u);
}

// Garbage from the peer: random header segments, some made to pass the header check, with and without
// data; some carry the request's seq with consistent lengths (a corrupted reply: the head CRC catches it).
// Each is dropped and given back; the request in flight still gets its own reply.
TEST_F(RequestTest, GarbageFromThePeerIsDroppedAndGivenBack) {
  ASSERT_TRUE(Send("a", Ctx(1)).Ok());
  const FakeMessage request = t()->sent().back();
  // The fixed seed makes each run produce the same messages, so a failure can be repeated.
  std::mt19937 rng(7);
  for (int i = 0; i < 2000; ++i) {
    // Lengths run from 0 to 139 bytes, which includes an empty header segment and ones too short
    // to hold a Message.
    Segments msg(1, std::string(rng() % 140, '\0'));
    for (char& c : msg[0]) c = static_cast<char>(rng());
    if (i % 2 == 0 && msg[0].size() >= sizeof(Message)) {
      Message* m = HeaderOf(msg[0]);
      m->magic = kMessageMagic;
      m->version = kMessageVersion;
      m->type = kChunkIOReplyType;
      // Keeps a random header from naming the pending request by chance; these messages are meant
      // to be dropped for an unknown seq or a bad CRC.
      if (m->seq == HeaderOf(request.segments[0])->seq) m->seq += 1;
    }
    if (i % 3 == 0) msg.push_back(std::string(rng() % 5000, 'g'));
    // A multiple of 4 is also even, so magic, version and type are already valid here. With the
    // request's own seq and matching lengths, only the random head CRC still gives the message
    // away. For i = 12 it has a data segment too, for i = 4 it has none.
    if (i % 4 == 0 && msg[0].size() >= sizeof(Message)) {
      Message* m = HeaderOf(msg[0]);
      m->seq = HeaderOf(request.segments[0])->seq;
      // The segment is at most 139 bytes long, so its size fits the one-byte field.
      m->header_len = static_cast<uint8_t>(msg[0].size());
      m->data_len = msg.size() > 1 ? static_cast<uint32_t>(msg[1].size()) : 0;
    }
    BufVectorT vec = t()->NewReceivedMessage(msg);
    ProtocolClient::MsDispatch(client_->conn(), static_cast<uint16_t>(worker_.sub_queue()), 0, &vec, 1,
                               client_.get());
  }
  EXPECT_EQ(t()->undelivered_messages(), 0);
  EXPECT_TRUE(dispatcher_->ended.empty());
  BufVectorT reply = t()->NewReceivedMessage(MakeReply(request, kChunkIOReplyType, "good"));
  ProtocolClient::MsDispatch(client_->conn(), static_cast<uint16_t>(worker_.sub_queue()), 0, &reply, 1,
                             client_.get());
  ASSERT_EQ(dispatcher_->ended.size(), 1u);
  EXPECT_EQ(dispatcher_->ended[0].ret, 0);
  EXPECT_EQ(dispatcher_->ended[0].attachment, "good");
}

TEST_F(RequestTest, ReplyOnAConnectionWithoutClientGoesBack) {
  ASSERT_TRUE(Send("a", Ctx(1)).Ok());
  const FakeMessage request = t()->sent().back();
  // Copied before the reset, since the client that knows the connection is about to be destroyed.
  const uint64_t conn = client_->conn();
  client_.reset();
  // Destroying the client ended the request through the dispatcher. That entry is removed so the
  // check below sees only what the reply causes.
  dispatcher_->ended.clear();
  BufVectorT reply = t()->NewReceivedMessage(MakeReply(request, kChunkIOReplyType, "x"));
  // No client of this thread is left on the connection, so FindOwner finds neither an owner nor
  // one to count the message with. The null context makes no difference, as MsDispatch ignores
  // that argument.
  ProtocolClient::MsDispatch(conn, static_cast<uint16_t>(worker_.sub_queue()), 0, &reply, 1, nullptr);
  EXPECT_TRUE(dispatcher_->ended.empty());
  EXPECT_EQ(t()->undelivered_messages(), 0);
}

TEST_F(RequestTest, ReplyBeforeTheSendCompletion) {
  t()->SetPeer(kPeer, testutil::EchoPeer(kChunkIOReplyType, "r"));
  t()->HoldSendCompletions(true);
  ASSERT_TRUE(Send("x", Ctx(1)).Ok());
  Poll();
  ASSERT_EQ(dispatcher_->ended.size(), 1u);
  // The request has ended, but its post is still with the transport, so the transport-side record
  // has to stay until the completion arrives.
  EXPECT_EQ(client_->io_depth(), 1);
  t()->ReleaseSendCompletions();
  Poll();
  EXPECT_EQ(client_->io_depth(), 0);
  EXPECT_EQ(client_->stats().send_done_success, 1u);
  // The late completion lowers the depth and frees its record, but must not end the request a
  // second time.
  EXPECT_EQ(dispatcher_->ended.size(), 1u);
  EXPECT_EQ(DataInUse(), 0u);
}

// ---- the client's end ------------------------------------------------------------------------------------

TEST_F(RequestTest, DestroyingTheClientEndsEachRequestOnce) {
  // The client lives in storage the test keeps, so that what touches it after its end shows.
  alignas(ProtocolClient) unsigned char storage[sizeof(ProtocolClient)];
  auto* c = new (storage) ProtocolClient(worker_.sub_queue());
  ASSERT_TRUE(c->Open("10.0.0.7:9000", IoChannelOption{"DEDICATED", "kernel-tcp", ""}).Ok());
  t()->HoldSendCompletions(true);
  // The first request leaves a completion outstanding and the second an armed resend timer: two
  // things that could come back to the client after its end.
  t()->ScriptSendResults({0, -1748});  // one posted, one waiting for its resend
  for (uintptr_t i : {1, 2}) {
    std::string header = MakeHeader(kChunkIORequestType, kHeaderLen, 0);
    ASSERT_TRUE(c->Send(0, 0, testutil::IovOf(header), SliceOf("x"), Ctx(i)).Ok());
  }
  // An object made by placement new has its destructor called by hand, and only once; the storage
  // itself stays valid for the checks below.
  c->~ProtocolClient();
  // A later write through a stale pointer into the client would change this pattern, which the
  // count at the end checks byte by byte.
  memset(storage, 0x5A, sizeof(storage));
  ASSERT_EQ(dispatcher_->ended.size(), 2u);
  for (const testutil::Ended& e : dispatcher_->ended) EXPECT_EQ(e.ret, -error::kNetMessageTimeout);
  // Two ends with different contexts mean that each request ended once, and not one of them twice.
  EXPECT_NE(dispatcher_->ended[0].ctx, dispatcher_->ended[1].ctx);
  EXPECT_EQ(InUse(), 0u);
  EXPECT_EQ(DataInUse(), 1u) << "the transport still holds the posted one";
  t()->ReleaseSendCompletions();
  Poll();  // the late completion only frees its record
  AdvanceUs(2 * kWindowUs);
  Poll();  // no timer is left
  EXPECT_EQ(dispatcher_->ended.size(), 2u);
  EXPECT_EQ(DataInUse(), 0u);
  EXPECT_EQ(std::count(storage, storage + sizeof(storage), 0x5A), static_cast<long>(sizeof(storage)))
      << "something reached the destroyed client";
}

// A dispatcher that destroys the client while the timer pass that fired one request still holds the
// next one: that one ends once, with the client, and its own firing finds nothing to do.
TEST_F(RequestTest, ClientDestroyedFromInsideATimerPass) {
  ASSERT_TRUE(Send("a", Ctx(1)).Ok());
  ASSERT_TRUE(Send("b", Ctx(2)).Ok());
  Poll();  // both sends complete
  // Destroying the client ends the second request, which calls this function again from inside the
  // first reset. unique_ptr clears its pointer before it deletes, so the inner reset finds null
  // and does nothing.
  dispatcher_->on_dispatch = [&](Controller*, const iovec*, void*) { client_.reset(); };
  LogCapture log;
  AdvanceUs(kWindowUs);
  Poll();
  EXPECT_EQ(log.Count("can't find seq in buffer"), 0) << "a firing reached the destroyed client";
  ASSERT_EQ(dispatcher_->ended.size(), 2u);
  for (const testutil::Ended& e : dispatcher_->ended) EXPECT_EQ(e.ret, -error::kNetMessageTimeout);
  EXPECT_NE(dispatcher_->ended[0].ctx, dispatcher_->ended[1].ctx);
  // The second request's timer had already been taken out by the running pass, so its record was
  // kept until that firing. The count reaches 0 only when the firing has freed it.
  EXPECT_EQ(InUse(), 0u);
  AdvanceUs(kWindowUs);
  Poll();
  EXPECT_EQ(dispatcher_->ended.size(), 2u);
}

TEST_F(RequestTest, MoreRequestsInFlightThanThePoolHolds) {
  // One more than the pool keeps, so the last record has to come from outside the pool's stock.
  const uint32_t n = SendCtxPool::kCapacity + 1;
  for (uint32_t i = 0; i < n; ++i) ASSERT_TRUE(Send("x", Ctx(i + 1)).Ok()) << i;
  EXPECT_EQ(InUse(), n);
  while (client_->io_depth() > 0) Poll();  // every send completes
  AdvanceUs(kWindowUs);
  // The time-outs may be spread over several polls; 20 is only an upper bound that keeps the loop
  // finite.
  for (int i = 0; i < 20 && dispatcher_->ended.size() < n; ++i) Poll();
  EXPECT_EQ(dispatcher_->ended.size(), n);
  EXPECT_EQ(InUse(), 0u);
  // kCapacity + 1 records were in use, but the pool keeps no more than kCapacity of them when they
  // come back.
  EXPECT_EQ(ProtocolClient::GetSendMsgCtxPool()->free_count(), SendCtxPool::kCapacity);
}

}  // namespace
}  // namespace network
}  // namespace tarn
}  // namespace quarn
