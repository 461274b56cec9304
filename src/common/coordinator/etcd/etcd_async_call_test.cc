// Tests of the call machinery: ids, pauses on the completion queue, closing, the attempt bounds and
// the error results of retry chains (no server), the token step against a fake etcd Auth service, and
// what the completion thread can find of a unary call while it starts, against a fake etcd KV service.
#include "common/coordinator/etcd/etcd_async_call.h"

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/coordinator/etcd/etcd_fake_server_testutil.h"
#include "common/log/log_capture_testutil.h"
#include "etcd_rpc.grpc.pb.h"

namespace quarn {
namespace tarn {
namespace common {
namespace coordinator {
namespace etcd {
namespace {

using Window = AsyncCallWindow<etcdserverpb::KV::Stub>;
using std::chrono::milliseconds;

// A window with its completion thread, as a backend object has one.
class WindowWithThread {
 public:
  explicit WindowWithThread(std::unique_ptr<etcdserverpb::KV::Stub> stub = nullptr)
      : window(std::make_shared<Window>(std::move(stub))), thread([this] { window->RunCompletionLoop(); }) {}
  ~WindowWithThread() {
    window->Close();
    thread.join();
  }
  std::shared_ptr<Window> window;
  std::thread thread;
};

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// The token step asks again at once after an error worth a retry, four times in all; the pause that
// would make a busy cluster's token step slow shows as the step's own "slow op" warning.
TEST(TokenStepTest, RetriesAtOnceAndAtMostThreeTimes) {
  const grpc::Status busy(grpc::StatusCode::UNKNOWN, "etcdserver: request timed out");
  const grpc::Status denied(grpc::StatusCode::UNKNOWN, "etcdserver: authentication failed");
  struct Case {
    const char* name;
    int failures;
    grpc::Status refusal;
    int authenticates;
    bool ok;
  };
  const Case cases[] = {
      {"three busy answers, then the token", 3, busy, 4, true},
      {"busy every time", 100, busy, 4, false},
      {"an error not worth a retry", 100, denied, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::RefusingAuthService auth(c.failures, c.refusal);
    testutil::FakeEtcdServer server({&auth});
    auto token = std::make_shared<AuthToken>(server.channel(), AuthToken::Options{});
    ASSERT_TRUE(token->EnableAuth().Ok());  // also connects the channel
    ASSERT_TRUE(token->auth_enabled());
    common::testutil::LogCapture logs;
    grpc::ClientContext context;
    const Error error = AddTokenToContextRetry<3>(token, &context);
    EXPECT_EQ(error.Ok(), c.ok) << error;
    if (!c.ok) {
      EXPECT_EQ(error.Message(), c.refusal.error_message());
    }
    EXPECT_EQ(auth.authenticates(), c.authenticates);
    // Under a sanitizer four local gRPC calls alone pass the step's 20 ms mark.
    if (!kSanitized) {
      EXPECT_EQ(logs.Count("slow op: "), 0);
    }
  }
}

TEST(AsyncCallWindowTest, IdsCountFromOneAndRemoveOnce) {
  Window window(nullptr);
  const uint64_t first = window.ReserveCallId();
  const uint64_t second = window.ReserveCallId();
  EXPECT_EQ(first, 1u);
  EXPECT_EQ(second, 2u);
  std::shared_ptr<AsyncCall> call;
  EXPECT_FALSE(window.RemoveCall(first, &call)) << "an id is registered only by RegisterCall";
  window.RegisterCall(first, std::make_shared<AsyncCall>());
  EXPECT_TRUE(window.RemoveCall(first, &call));
  EXPECT_NE(call, nullptr);
  std::shared_ptr<AsyncCall> untouched;
  EXPECT_FALSE(window.RemoveCall(first, &untouched));
  EXPECT_EQ(untouched, nullptr);
}

TEST(AsyncCallWindowTest, PauseFiresOnCompletionThread) {
  WindowWithThread owner;
  future::Promise<std::thread::id> fired;
  ASSERT_TRUE(owner.window->ScheduleAfter(
      milliseconds(1), [&] { fired.SetResult(std::this_thread::get_id()); }, [] {}));
  EXPECT_EQ(fired.GetFuture().Get(), owner.thread.get_id());
}

TEST(AsyncCallWindowTest, CloseCancelsPendingPauseAndRefusesNewWork) {
  auto owner = std::make_unique<WindowWithThread>();
  std::atomic<int> fired{0};
  std::atomic<int> cancelled{0};
  ASSERT_TRUE(owner->window->ScheduleAfter(
      std::chrono::hours(1), [&] { fired++; }, [&] { cancelled++; }));
  std::shared_ptr<Window> window = owner->window;
  const auto start = std::chrono::steady_clock::now();
  owner.reset();  // closes, and the completion thread ends only once the pause is delivered
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(fired.load(), 0);
  EXPECT_EQ(cancelled.load(), 1);
  EXPECT_FALSE(window->ScheduleAfter(milliseconds(1), [] {}, [] {}));
  bool started = false;
  EXPECT_FALSE(window->StartIfOpen([&] { started = true; }));
  EXPECT_FALSE(started);
}

// The completion thread runs the handler of whatever call it finds under an event's tag, so it must
// never find a unary call before that handler is set. At each step of the start that a hook shows,
// the registry holds the call only with its handler (or not at all), and the call gets its answer.
TEST(UnaryCallTest, TheCompletionThreadFindsACallOnlyWithItsHandler) {
  testutil::FixedValueKVService kv("stored");
  testutil::FakeEtcdServer server({&kv});
  WindowWithThread owner(etcdserverpb::KV::NewStub(server.channel()));
  std::vector<std::string> found_without_handler;
  auto look = [&](const char* step) {
    return [&, step](uint64_t call_id) {
      // Taken out and put back at once: the RPC is not started yet, so its event cannot come meanwhile.
      std::shared_ptr<AsyncCall> found;
      if (!owner.window->RemoveCall(call_id, &found)) return;
      if (!found->on_success) found_without_handler.push_back(step);
      owner.window->RegisterCall(call_id, found);
    };
  };
  UnaryCallHooks hooks;
  hooks.reserved = look("before the token step");
  hooks.before_send = look("before the send");
  auto request = std::make_shared<etcdserverpb::RangeRequest>();
  request->set_key("k");
  using Response = AsyncResponse<etcdserverpb::RangeResponse, RangeResult>;
  future::Future<RangeResult> answer = StartUnaryCall<etcdserverpb::KV::Stub, etcdserverpb::RangeResponse, RangeResult>(
      owner.window, server.NoAuth(), std::chrono::system_clock::now() + std::chrono::seconds(10),
      [request](etcdserverpb::KV::Stub* stub, grpc::ClientContext* context, grpc::CompletionQueue* cq) {
        return stub->AsyncRange(context, *request, cq);
      },
      [](const std::shared_ptr<Response>& response, uint64_t) {
        response->promise.SetResult(util::FromEtcd(response->status, response->response));
      },
      nullptr, hooks);
  EXPECT_EQ(found_without_handler, std::vector<std::string>{});
  const RangeResult result = answer.Get();
  ASSERT_TRUE(result.error.Ok()) << result.error;
  ASSERT_EQ(result.kvs.size(), 1u);
  EXPECT_EQ(result.kvs[0].value.string(), "stored");
  EXPECT_EQ(kv.ranges(), 1);
}

TEST(CallAttemptTest, BackoffDoublesUpToCapAndAttemptsAreBounded) {
  const RetryPolicy policy{5, milliseconds(100), milliseconds(1000)};
  CallAttempt attempt = CallAttempt::First(std::chrono::seconds(60));
  const milliseconds expected[] = {milliseconds(100), milliseconds(200), milliseconds(400),
                                   milliseconds(800)};
  for (const milliseconds& pause : expected) {
    EXPECT_TRUE(attempt.MayRetry(policy)) << attempt.number;
    EXPECT_EQ(attempt.Backoff(policy), pause) << attempt.number;
    attempt = attempt.Next();
  }
  EXPECT_EQ(attempt.number, 5);
  EXPECT_FALSE(attempt.MayRetry(policy));
  EXPECT_EQ((CallAttempt{9, attempt.deadline}.Backoff(policy)), milliseconds(1000));
}

TEST(CallAttemptTest, NoRetryPastTheDeadline) {
  const RetryPolicy policy{5, milliseconds(100), milliseconds(1000)};
  EXPECT_FALSE(CallAttempt::First(milliseconds(50)).MayRetry(policy));
  const CallAttempt first = CallAttempt::First(std::chrono::seconds(10));
  EXPECT_EQ(first.Next().deadline, first.deadline);
}

TEST(RetryChainTest, CompleteOrRetryRepeatsThenDelivers) {
  WindowWithThread owner;
  auto token = std::make_shared<AuthToken>(nullptr, AuthToken::Options{});
  const RetryPolicy fast{3, milliseconds(1), milliseconds(1)};
  std::atomic<int> attempts{0};
  // Every attempt answers a connection error; the third one is the last allowed.
  std::function<future::Future<PutResult>(const CallAttempt&)> issue;
  issue = [&](const CallAttempt& attempt) {
    attempts++;
    auto response = std::make_shared<AsyncResponse<etcdserverpb::PutResponse, PutResult>>();
    auto f = response->promise.GetFuture();
    PutResult result;
    result.error = Error(14, "Connection reset by peer");
    CompleteOrRetry<etcdserverpb::KV::Stub, etcdserverpb::PutResponse, PutResult>(
        owner.window, token, response, result, true, attempt, issue, fast);
    return f;
  };
  const PutResult final_result = issue(CallAttempt::First()).Get();
  EXPECT_EQ(attempts.load(), 3);
  EXPECT_EQ(final_result.error.Message(), "Connection reset by peer");
}

TEST(RetryChainTest, BrokenRepetitionBecomesAnError) {
  future::Future<PutResult> broken = future::Promise<PutResult>().GetFuture();
  const PutResult result = GetOrError(broken);
  EXPECT_EQ(result.error.Code(), -1);
  EXPECT_EQ(result.error.Message(), "Broken promise");
  const OpResult op = GetOrError(future::Future<OpResult>());
  EXPECT_EQ(ErrorOf(op).Message(), "Invalid Future.");
}

}  // namespace
}  // namespace etcd
}  // namespace coordinator
}  // namespace common
}  // namespace tarn
}  // namespace quarn
