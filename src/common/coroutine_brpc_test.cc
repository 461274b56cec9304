// Tests of the RPC-call coroutine against a local server of the RPC runtime: results, failures and
// their records, log ids, per-call settings, and a completion that the environment refuses to queue.
// The test thread is the coroutine environment's thread; completions arrive from RPC worker threads.
#include "common/coroutine_brpc.h"

#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/coroutine_testutil.h"
#include "common/log/log_capture_testutil.h"
#include "coroutine_brpc_test.pb.h"
#include "rpc/endpoint.h"
#include "rpc/server.h"

namespace quarn {
namespace tarn {
namespace common {
namespace coroutine {
namespace {

using testutil::ManualEnv;
using common::testutil::LogCapture;
namespace pb = ::quarn::tarn::common::coroutine::test;

// Answers with the request's code and the log id it saw; keeps `done` of held requests until told.
class CoTestServiceImpl : public pb::CoTestService {
 public:
  void Query(google::protobuf::RpcController* cntl, const pb::CoTestRequest* request,
             pb::CoTestResponse* response, google::protobuf::Closure* done) override {
    Answer(cntl, request, response, done);
  }
  // Probe and Ping answer as Query does. As separate stub methods they give separate coroutine
  // classes, each with its own log id counter, which the log id test needs to see numbers starting
  // from 0.
  void Probe(google::protobuf::RpcController* cntl, const pb::CoTestRequest* request,
             pb::CoTestResponse* response, google::protobuf::Closure* done) override {
    Answer(cntl, request, response, done);
  }
  void Ping(google::protobuf::RpcController* cntl, const pb::CoTestRequest* request,
            pb::CoTestResponse* response, google::protobuf::Closure* done) override {
    Answer(cntl, request, response, done);
  }

  // Counts the closures held now, not those held so far: ReleaseHeld sets the count back to 0.
  // False when `count` is not reached within 120 seconds.
  bool WaitForHeld(size_t count) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(120), [&] { return held_.size() >= count; });
  }
  void ReleaseHeld() {
    std::vector<google::protobuf::Closure*> held;
    {
      std::lock_guard<std::mutex> lock(mu_);
      // The closures are taken out under the lock and run without it, so an Answer on a worker
      // thread is not blocked meanwhile. A second release finds an empty list and does nothing,
      // which lets TearDown release again after a test has done so.
      held.swap(held_);
    }
    for (google::protobuf::Closure* done : held) done->Run();
  }

 private:
  void Answer(google::protobuf::RpcController* cntl, const pb::CoTestRequest* request,
              pb::CoTestResponse* response, google::protobuf::Closure* done) {
    // The response is filled before the hold is decided, so a held request later needs nothing but
    // its closure run.
    response->set_code(request->code());
    response->set_log_id(static_cast<rpc::Controller*>(cntl)->log_id());
    if (request->hold()) {
      std::lock_guard<std::mutex> lock(mu_);
      held_.push_back(done);
      cv_.notify_all();
      // Returning without running `done` leaves the call in flight until ReleaseHeld runs it or
      // the client's time limit expires.
      return;
    }
    done->Run();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<google::protobuf::Closure*> held_;
};

struct CallOptions {
  std::string addr;
  int32_t code = 0;
  bool hold = false;
  int32_t timeout_s = -1;
  int32_t max_retry = -1;
  bool no_channel = false;
  int32_t channel_timeout_ms = 60000;  // far above what a loaded machine delays an answer or a release
  // When false, the response's code is ignored and ret_ keeps the 0 it was constructed with.
  bool store_result = true;
};

// A call coroutine of the test service; its own channel per call.
template <auto kMethod>
class TestCall : public BRPCCallCoroutineBase<kMethod> {
  using Base = BRPCCallCoroutineBase<kMethod>;

 public:
  explicit TestCall(const CallOptions& options)
      : Base(options.addr, options.timeout_s, options.max_retry), options_(options) {}

  void SetRequestParam(pb::CoTestRequest* request) override {
    request->set_code(options_.code);
    request->set_hold(options_.hold);
  }
  void DealRespons(pb::CoTestResponse* response) override {
    server_log_id = response->log_id();
    if (options_.store_result) this->ret_ = response->code();
  }
  std::shared_ptr<rpc::Channel> GetChannel(const std::string& addr) override {
    if (options_.no_channel) return nullptr;
    rpc::ChannelOptions channel_options;
    channel_options.timeout_ms = options_.channel_timeout_ms;
    // With no retries from the channel, a failed attempt ends the call at once. A positive
    // max_retry of the coroutine still takes precedence.
    channel_options.max_retry = 0;
    auto channel = std::make_shared<rpc::Channel>();
    if (channel->Init(addr, &channel_options) != 0) return nullptr;
    return channel;
  }
  // Counts failures of calls that were issued. A missing channel does not count, because the body
  // returns before it reaches the hook.
  void OnBRPCFailed() override { ++failed_hooks; }

  const rpc::Controller& cntl() const { return this->cntl_; }

  // All ones until a response has been dealt with, so an unanswered call cannot pass for one that
  // carried log id 0.
  uint64_t server_log_id = ~0ull;
  int failed_hooks = 0;

 private:
  const CallOptions options_;
};

using QueryCall = TestCall<&pb::CoTestService_Stub::Query>;
using ProbeCall = TestCall<&pb::CoTestService_Stub::Probe>;
using PingCall = TestCall<&pb::CoTestService_Stub::Ping>;
using UnservedCall = TestCall<&pb::CoUnservedService_Stub::Query>;

// A loopback port on which nothing listens.
int UnusedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 makes the kernel choose a free port at bind; getsockname then reads the choice back.
  // The socket never listens, so a connection to that port is refused.
  addr.sin_port = 0;
  socklen_t len = sizeof(addr);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// The completion closure drops its reference on its worker thread just after handing the resumption
// over, possibly after the coroutine has finished; waits for that release.
bool ReleasedSoon(const std::weak_ptr<CoroutineBase>& weak) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!weak.expired() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  // Looks once more after the loop, so a release that coincides with the deadline still counts.
  return weak.expired();
}

class CoroutineBrpcTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The service is a member of the fixture, so the server must not delete it. It is registered
    // before the server starts.
    ASSERT_EQ(server_.AddService(&service_, rpc::SERVER_DOESNT_OWN_SERVICE), 0);
    ASSERT_EQ(server_.Start("127.0.0.1:0", nullptr), 0);
    // The server was started on port 0, so the real port is known only now and has to be read from
    // the server.
    addr_ = rpc::endpoint2str(server_.listen_address());
  }
  void TearDown() override {
    // The timeout test can end with its request still held on the server. Its closure must run
    // before the server is stopped and joined, as a request is complete only once its closure has
    // run.
    service_.ReleaseHeld();
    server_.Stop();
    server_.Join();
  }

  CallOptions Options(int32_t code = 0) {
    CallOptions options;
    options.addr = addr_;
    options.code = code;
    return options;
  }

  // Starts `co` in the environment and drives the environment until the body has returned.
  int RunCall(const std::shared_ptr<CoroutineBase>& co) {
    // Spawn consumes the pointer it is given, so it gets a copy; the caller keeps `co` to read the
    // result and the controller afterwards.
    EXPECT_EQ(env_.Spawn(std::shared_ptr<CoroutineBase>(co), nullptr), 0);
    env_.RunPending();
    // A body that ended during RunPending, as with a missing channel, skips this loop. Otherwise
    // the loop runs queued jobs until the completion's hand-over has resumed the body to its end.
    while (co->state() != CoroutineBase::kFinished) {
      if (!env_.WaitAndRunOne()) {
        ADD_FAILURE() << "the call did not complete";
        return -1;
      }
    }
    return co->result();
  }

  CoTestServiceImpl service_;
  rpc::Server server_;
  std::string addr_;
  ManualEnv env_;
};

TEST_F(CoroutineBrpcTest, SuccessReturnsWhatTheResponseCarries) {
  LogCapture capture;
  // Zero, positive and negative codes must all pass unchanged. For 42, Answer copies it from
  // request to response, DealRespons stores it in ret_, and CoEntry returns it as the result.
  for (int32_t code : {0, 42, -13242}) {
    auto co = std::make_shared<QueryCall>(Options(code));
    EXPECT_EQ(RunCall(co), code);
    EXPECT_EQ(co->failed_hooks, 0);
    EXPECT_EQ(co->server_log_id, co->cntl().log_id());
  }
  EXPECT_EQ(capture.Count("error|"), 0);
}

TEST_F(CoroutineBrpcTest, SuccessWithNothingStoredReturnsZero) {
  CallOptions options = Options(99);
  options.store_result = false;
  EXPECT_EQ(RunCall(std::make_shared<QueryCall>(options)), 0);
}

// The fixture registers only CoTestService, so the peer is reachable but does not know the stub's
// method. That is the one failure reported as 11301 instead of 12308.
TEST_F(CoroutineBrpcTest, UnknownMethodGivesNoMethod) {
  LogCapture capture;
  auto co = std::make_shared<UnservedCall>(Options(1));
  EXPECT_EQ(RunCall(co), 11301);
  EXPECT_EQ(co->cntl().ErrorCode(), rpc::ENOMETHOD);
  EXPECT_EQ(co->failed_hooks, 1);
  EXPECT_EQ(capture.Count("error|Send BRPC Request failed! err=" + co->cntl().ErrorText()), 1);
}

TEST_F(CoroutineBrpcTest, NoListenerGivesConnectFail) {
  LogCapture capture;
  CallOptions options = Options(1);
  options.addr = "127.0.0.1:" + std::to_string(UnusedPort());
  auto co = std::make_shared<QueryCall>(options);
  // The hook count of 1 below shows that a channel was obtained and that the call itself failed;
  // without a channel the code would also be 12308, but the count 0.
  EXPECT_EQ(RunCall(co), 12308);
  EXPECT_EQ(co->failed_hooks, 1);
  EXPECT_EQ(capture.Count("error|Send BRPC Request failed! err=" + co->cntl().ErrorText()), 1);
}

TEST_F(CoroutineBrpcTest, TimeoutGivesConnectFail) {
  LogCapture capture;
  CallOptions options = Options(1);
  options.hold = true;
  // The coroutine's own limit is in whole seconds, so the 100 ms limit is set on the channel;
  // timeout_s stays at -1 and does not override it.
  options.channel_timeout_ms = 100;
  auto co = std::make_shared<QueryCall>(options);
  EXPECT_EQ(RunCall(co), 12308);
  EXPECT_EQ(co->cntl().ErrorCode(), rpc::ERPCTIMEDOUT);
  EXPECT_EQ(capture.Count("error|Send BRPC Request failed! err=" + co->cntl().ErrorText()), 1);
}

TEST_F(CoroutineBrpcTest, MissingChannelGivesConnectFailAndIsLoggedUnlessSilent) {
  for (bool silent : {false, true}) {
    LogCapture capture;
    CallOptions options = Options(1);
    options.no_channel = true;
    auto co = std::make_shared<QueryCall>(options);
    co->silent_channel_failure_ = silent;
    std::weak_ptr<CoroutineBase> weak = co;
    EXPECT_EQ(RunCall(co), 12308);
    EXPECT_EQ(co->failed_hooks, 0);
    EXPECT_EQ(env_.PendingTimers(), 0u);  // nothing was sent, nothing waits for it
    std::vector<std::string> expected;
    if (!silent) expected.push_back("warning|Failed to get BRPC Channel for addr=" + addr_ + ".");
    // Compares the whole list of records, so an additional message fails the test too, and the
    // silent case must log nothing at all.
    EXPECT_EQ(capture.Records(), expected);
    co.reset();
    // No completion closure was made on this path, so `co` was the last reference and the object
    // is gone at once, without waiting for a worker thread.
    EXPECT_TRUE(weak.expired());
  }
}

// Construction alone takes an id. The two kinds are interleaved to show separate counters: Probe
// gets 0, 1, 2 and Ping 0, 1. The counters last as long as the process, so no other test here may
// construct a ProbeCall or PingCall.
TEST_F(CoroutineBrpcTest, LogIdsCountPerMethodFromZero) {
  auto p0 = std::make_shared<ProbeCall>(Options());
  auto p1 = std::make_shared<ProbeCall>(Options());
  auto g0 = std::make_shared<PingCall>(Options());
  auto p2 = std::make_shared<ProbeCall>(Options());
  auto g1 = std::make_shared<PingCall>(Options());
  EXPECT_EQ(p0->cntl().log_id(), 0u);
  EXPECT_EQ(p1->cntl().log_id(), 1u);
  EXPECT_EQ(g0->cntl().log_id(), 0u);
  EXPECT_EQ(p2->cntl().log_id(), 2u);
  EXPECT_EQ(g1->cntl().log_id(), 1u);
  RunCall(p1);
  EXPECT_EQ(p1->server_log_id, 1u);  // the id travels with the request
}

TEST_F(CoroutineBrpcTest, PerCallSettingsOverrideTheChannelOnlyWhenPositive) {
  // Supplies the values a controller has when nobody sets them, which the cases with -1 and 0 must
  // still show after the call. In the last case 30 seconds become 30000 ms.
  const rpc::Controller untouched;
  struct Case {
    int32_t timeout_s;
    int32_t max_retry;
    int64_t want_timeout_ms;
    int want_max_retry;
  };
  for (const Case& c : {Case{-1, -1, untouched.timeout_ms(), untouched.max_retry()},
                        Case{0, 0, untouched.timeout_ms(), untouched.max_retry()},
                        Case{30, 2, 30000, 2}}) {
    CallOptions options = Options(5);
    options.timeout_s = c.timeout_s;
    options.max_retry = c.max_retry;
    auto co = std::make_shared<QueryCall>(options);
    EXPECT_EQ(RunCall(co), 5);
    EXPECT_EQ(co->cntl().timeout_ms(), c.want_timeout_ms) << c.timeout_s;
    EXPECT_EQ(co->cntl().max_retry(), c.want_max_retry) << c.max_retry;
  }
}

TEST_F(CoroutineBrpcTest, FinishedCallIsNotKeptAliveByItsCompletionWatch) {
  auto co = std::make_shared<QueryCall>(Options(3));
  std::weak_ptr<CoroutineBase> weak = co;
  EXPECT_EQ(RunCall(co), 3);
  // The timer armed when the call was issued is still waiting. It holds only a weak reference, so
  // the coroutine can be destroyed before it fires.
  EXPECT_EQ(env_.PendingTimers(), 1u);
  co.reset();
  EXPECT_TRUE(ReleasedSoon(weak));
  env_.AdvanceMs(QueryCall::kCompletionCheckMs);  // the watch finds nothing to do
}

TEST_F(CoroutineBrpcTest, RefusedResumptionCompletesTheCallWithTheRefusalCode) {
  LogCapture capture;
  CallOptions options = Options(7);
  options.hold = true;
  auto co = std::make_shared<QueryCall>(options);
  std::weak_ptr<CoroutineBase> weak = co;
  ASSERT_EQ(env_.Spawn(std::shared_ptr<CoroutineBase>(co), nullptr), 0);
  env_.RunPending();
  // Once the server holds the request, the call cannot complete before ReleaseHeld, so the checks
  // below really see it in flight.
  ASSERT_TRUE(service_.WaitForHeld(1));
  ASSERT_EQ(co->state(), CoroutineBase::kSuspended);

  // While the call is in flight the watch only re-arms itself, and foreign signs do nothing.
  env_.AdvanceMs(QueryCall::kCompletionCheckMs);
  // The timer that fired found no refusal code and armed one successor; a count of 0 would mean
  // that the watch had stopped and a later refusal would go unnoticed.
  EXPECT_EQ(env_.PendingTimers(), 1u);
  co->Resume(co->sign() + 1);
  EXPECT_EQ(co->state(), CoroutineBase::kSuspended);

  // Refusal is switched on before the release, so that the completion's attempt to queue the
  // resumption is turned down.
  env_.Refuse(12530);
  service_.ReleaseHeld();
  // Refusal may be lifted only after it has hit the completion; lifted earlier, the resumption
  // could be queued normally and the call would end with 7.
  ASSERT_TRUE(env_.WaitForRefusals(1));
  env_.Refuse(0);
  // The closure publishes the refusal just after the environment turned it down; the watch picks it
  // up on one of its next checks.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (co->state() != CoroutineBase::kFinished && std::chrono::steady_clock::now() < deadline) {
    // Each step is one check interval. A check that comes before the code is published arms the
    // next one, so the loop repeats until the body has ended.
    env_.AdvanceMs(QueryCall::kCompletionCheckMs);
    std::this_thread::yield();
  }
  ASSERT_EQ(co->state(), CoroutineBase::kFinished);
  EXPECT_EQ(co->result(), 12530);
  EXPECT_EQ(co->failed_hooks, 1);
  // The record continues with the controller's error text, so only its beginning is given here.
  EXPECT_EQ(capture.Count("error|BRPC call completed but its resumption was refused, code=12530"), 1);
  co.reset();
  EXPECT_TRUE(ReleasedSoon(weak));  // the reference parked by the refused closure is gone too
}

TEST_F(CoroutineBrpcTest, CallRunsAsAChildOfAnotherCoroutine) {
  int got = 0;
  const std::string addr = addr_;
  auto parent = testutil::MakeCo([&got, addr](CoroutineBase* self) {
    CallOptions options;
    options.addr = addr;
    options.code = 21;
    // Suspends the parent until the child has ended, then yields the child's result. The parent
    // cannot finish first, so waiting for the parent alone in RunCall is enough.
    got = self->Call<QueryCall>(options);
    return 0;
  });
  RunCall(parent);
  EXPECT_EQ(got, 21);
}

}  // namespace
}  // namespace coroutine
}  // namespace common
}  // namespace tarn
}  // namespace quarn
