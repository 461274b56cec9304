// Cancelling a call on the client: the completion runs once, never after CancelCall has returned,
// and a response that races the cancel or comes after it touches nothing of the caller's.
#include <gtest/gtest.h>

#include <cerrno>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "errno.pb.h"
#include "rpc/channel.h"
#include "rpc/closure.h"
#include "rpc/controller.h"
#include "rpc/server.h"
#include "rpc/test/rpc_testutil.h"

namespace quarn {
namespace tarn {
namespace rpc {
namespace {

using test::EchoRequest;
using test::EchoResponse;
using test::Latch;

// What one asynchronous call leaves behind; freed by the test as soon as CancelCall returned.
struct Call {
  Controller cntl;
  EchoRequest request;
  EchoResponse response;
  std::atomic<int> runs{0};
  // What `done` saw, copied on its thread.
  int code_seen = -1;
  std::string message_seen;
  static void Done(Call* call) {
    call->code_seen = call->cntl.ErrorCode();
    call->message_seen = call->response.message();
    call->runs.fetch_add(1);
  }
};

class CallCancelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(0, server_.AddService(&service_, SERVER_DOESNT_OWN_SERVICE));
    ASSERT_EQ(0, server_.Start("127.0.0.1:0", nullptr));
    options_.timeout_ms = 0;  // no deadline: only the cancel ends a call that is not answered
    ASSERT_EQ(0, channel_.Init(endpoint2str(server_.listen_address()), &options_));
  }
  void TearDown() override {
    service_.ReleaseBlocked();
    server_.Stop();
    server_.Join();
  }

  test::EchoServiceImpl service_;
  Server server_;
  ChannelOptions options_;
  Channel channel_;
};

TEST_F(CallCancelTest, UnansweredCallCompletesOnceWithECANCELEDBeforeCancelReturns) {
  test::EchoService_Stub stub(&channel_);
  auto call = std::make_unique<Call>();
  call->request.set_message("held");
  const uint64_t id = call->cntl.call_id();
  stub.Blocked(&call->cntl, &call->request, &call->response, NewCallback(&Call::Done, call.get()));
  ASSERT_TRUE(service_.WaitBlockedEntered(1));
  EXPECT_EQ(0, call->runs.load());

  EXPECT_TRUE(CancelCall(id));
  EXPECT_EQ(1, call->runs.load());
  EXPECT_EQ(ECANCELED, call->code_seen);
  EXPECT_TRUE(call->cntl.Failed());
  EXPECT_FALSE(CancelCall(id));  // over: nothing more to cancel
  EXPECT_EQ(1, call->runs.load());

  // The held answer now goes out after the caller freed everything the call had.
  call.reset();
  service_.ReleaseBlocked();
  Controller flush;
  EchoRequest request;
  request.set_message("flush");
  EchoResponse response;
  stub.Echo(&flush, &request, &response, nullptr);  // the connection still serves calls
  EXPECT_FALSE(flush.Failed()) << flush.ErrorText();
  EXPECT_EQ("flush", response.message());
}

TEST_F(CallCancelTest, CallThatCompletedOnItsOwnIsNotCancelled) {
  test::EchoService_Stub stub(&channel_);
  Call call;
  call.request.set_message("answered");
  const uint64_t id = call.cntl.call_id();
  Latch latch(1);
  struct Done {
    static void Run(Call* call, Latch* latch) {
      Call::Done(call);
      latch->CountDown();
    }
  };
  stub.Echo(&call.cntl, &call.request, &call.response, NewCallback(&Done::Run, &call, &latch));
  ASSERT_TRUE(latch.Wait());
  EXPECT_FALSE(CancelCall(id));
  EXPECT_EQ(1, call.runs.load());
  EXPECT_EQ(0, call.code_seen);
  EXPECT_EQ("answered", call.message_seen);
  EXPECT_FALSE(CancelCall(0));  // a controller never asked for an id names no call
}

TEST_F(CallCancelTest, CompletionCancellingItsOwnCallReturnsAtOnce) {
  test::EchoService_Stub stub(&channel_);
  Call call;
  call.request.set_message("self");
  const uint64_t id = call.cntl.call_id();
  Latch latch(1);
  std::atomic<int> cancelled{-1};
  struct Done {
    static void Run(Call* call, uint64_t id, std::atomic<int>* cancelled, Latch* latch) {
      cancelled->store(CancelCall(id) ? 1 : 0);  // must not wait for itself
      Call::Done(call);
      latch->CountDown();
    }
  };
  stub.Echo(&call.cntl, &call.request, &call.response, NewCallback(&Done::Run, &call, id, &cancelled, &latch));
  ASSERT_TRUE(latch.Wait());
  EXPECT_EQ(0, cancelled.load());
  EXPECT_EQ(0, call.code_seen);
  EXPECT_EQ(1, call.runs.load());
}

TEST_F(CallCancelTest, SynchronousCallerWakesWithECANCELED) {
  test::EchoService_Stub stub(&channel_);
  Controller cntl;
  const uint64_t id = cntl.call_id();
  std::thread canceller([&] {
    if (!service_.WaitBlockedEntered(1)) {
      ADD_FAILURE() << "the call never reached the server";
      service_.ReleaseBlocked();
      return;
    }
    EXPECT_TRUE(CancelCall(id));
  });
  EchoRequest request;
  request.set_message("sync");
  EchoResponse response;
  stub.Blocked(&cntl, &request, &response, nullptr);
  canceller.join();
  EXPECT_EQ(ECANCELED, cntl.ErrorCode()) << cntl.ErrorText();
}

// The answer and the cancel are let go at the same moment, round after round, on calls whose
// controller and response are freed the moment CancelCall returns (a late write would be a use after
// free under the sanitizers). Whichever wins, `done` ran exactly once before CancelCall returned,
// with the outcome CancelCall reports.
TEST(CallCancelRaceTest, AnswerRacingTheCancelCompletesOnceWithTheOutcomeReported) {
  test::RawListener listener;
  ChannelOptions options;
  options.timeout_ms = 0;
  options.max_retry = 0;
  Channel channel;
  ASSERT_EQ(0, channel.Init(endpoint2str(listener.endpoint()), &options));
  test::EchoService_Stub stub(&channel);

  constexpr int kRounds = 2000;
  std::atomic<int> go{0};        // round number the answer may be sent for
  std::atomic<int> answered{0};  // rounds whose answer was sent
  std::atomic<bool> server_ok{true};
  std::thread server([&] {
    test::RawConn conn = listener.Accept();
    if (conn.fd() < 0) {
      server_ok = false;
      return;
    }
    for (int round = 1; round <= kRounds; ++round) {
      std::string frame;
      RpcMeta meta;
      std::string body;
      EchoRequest request;
      if (!conn.ReadFrame(&frame) || !test::ParseRpcFrame(frame, &meta, &body) ||
          !request.ParseFromString(body)) {
        server_ok = false;
        return;
      }
      RpcMeta answer;
      answer.set_correlation_id(meta.correlation_id());
      answer.mutable_response()->set_error_code(0);
      EchoResponse response;
      response.set_message(request.message());
      std::string reply = test::MakeRpcFrame(answer, response.SerializeAsString());
      while (go.load(std::memory_order_acquire) < round) {
      }
      if (!conn.SendAll(reply)) {
        server_ok = false;
        return;
      }
      answered.store(round, std::memory_order_release);
    }
  });

  for (int round = 1; round <= kRounds && server_ok.load(); ++round) {
    auto call = std::make_unique<Call>();
    call->request.set_message("round " + std::to_string(round));
    const uint64_t id = call->cntl.call_id();
    stub.Echo(&call->cntl, &call->request, &call->response, NewCallback(&Call::Done, call.get()));
    go.store(round, std::memory_order_release);
    // A third of the rounds cancels at once (the answer is not even sent); the others once the answer
    // is on its way, after a pause of varying length, so that the cancel meets the reply while it is
    // read, parsed, completing or done.
    if (round % 3 != 0) {
      while (answered.load(std::memory_order_acquire) < round && server_ok.load()) {
      }
      for (int spin = 0; spin < (round % 3 == 2 ? (round % 64) * 400 : 0); ++spin) {
        std::atomic_signal_fence(std::memory_order_seq_cst);
      }
    }
    const bool was_cancelled = CancelCall(id);
    ASSERT_EQ(1, call->runs.load()) << "round " << round;
    if (was_cancelled) {
      EXPECT_EQ(ECANCELED, call->code_seen) << "round " << round;
    } else {
      EXPECT_EQ(0, call->code_seen) << "round " << round;
      EXPECT_EQ("round " + std::to_string(round), call->message_seen);
    }
    EXPECT_FALSE(CancelCall(id));
    call.reset();
    // The next request must not overtake this answer in the server's loop.
    while (answered.load(std::memory_order_acquire) < round && server_ok.load()) std::this_thread::yield();
  }
  server.join();
  EXPECT_TRUE(server_ok.load());
}

}  // namespace
}  // namespace rpc
}  // namespace tarn
}  // namespace quarn
