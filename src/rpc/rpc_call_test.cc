// Calls between a client and a server of this runtime: results, attachments, concurrency, errors,
// time-outs, retries, connection types and server shut-down.
#include <gtest/gtest.h>

#include <linux/tcp.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "errno.pb.h"
#include "rpc/channel.h"
#include "rpc/closure.h"
#include "rpc/controller.h"
#include "rpc/flags.h"
#include "rpc/server.h"
#include "rpc/test/rpc_testutil.h"

namespace quarn {
namespace tarn {
namespace rpc {
namespace {

using test::EchoRequest;
using test::EchoResponse;
using test::Latch;

constexpr char kEchoService[] = "quarn.tarn.rpc.test.EchoService";

// A refused call must give its concurrency slot back. The slot of a finished call is given back just
// after its response is sent, so the client may be a moment early: a refusal is retried for up to
// two seconds, while a slot that is never given back refuses for ever.
void ExpectNextBlockedCallServed(test::EchoService_Stub* stub) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  EchoRequest request;
  request.set_message("next");
  while (true) {
    Controller cntl;
    EchoResponse response;
    stub->Blocked(&cntl, &request, &response, nullptr);  // released: returns at once
    if (cntl.ErrorCode() == ELIMIT && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      continue;
    }
    EXPECT_FALSE(cntl.Failed()) << cntl.ErrorText();
    EXPECT_EQ("next", response.message());
    return;
  }
}

class RpcCallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(0, server_.AddService(&service_, SERVER_DOESNT_OWN_SERVICE));
    ASSERT_EQ(0, server_.Start("127.0.0.1:0", nullptr));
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

TEST_F(RpcCallTest, SyncCallCarriesMessageAndAttachmentsBothWays) {
  test::EchoService_Stub stub(&channel_);
  Controller cntl;
  cntl.request_attachment().append("attached bytes");
  EchoRequest request;
  request.set_message("hello");
  request.set_echo_attachment(true);
  EchoResponse response;
  stub.Echo(&cntl, &request, &response, nullptr);
  ASSERT_FALSE(cntl.Failed()) << cntl.ErrorText();
  EXPECT_EQ("hello", response.message());
  EXPECT_EQ("attached bytes", cntl.response_attachment().to_string());
  EXPECT_EQ(server_.listen_address(), cntl.remote_side());
  EXPECT_NE(0, cntl.local_side().port);
  EXPECT_GT(cntl.latency_us(), 0);
}

TEST_F(RpcCallTest, LargeAttachmentCrossesIntact) {
  test::EchoService_Stub stub(&channel_);
  std::string big(5 << 20, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 131 + 7);
  Controller cntl;
  cntl.set_timeout_ms(10000);
  cntl.request_attachment().append(big);
  EchoRequest request;
  request.set_message("big");
  request.set_echo_attachment(true);
  EchoResponse response;
  stub.Echo(&cntl, &request, &response, nullptr);
  ASSERT_FALSE(cntl.Failed()) << cntl.ErrorText();
  EXPECT_TRUE(cntl.response_attachment().equals(big));
}

TEST_F(RpcCallTest, ManyThreadsWritingToOneConnectionKeepEveryFrameWhole) {
  // Writers on both sides race for one connection's writer role (requests from the callers,
  // responses from the workers and the event loop); a frame torn, lost or written twice breaks a
  // call or its echo.
  constexpr int kThreads = 16;
  constexpr int kCalls = 300;
  test::EchoService_Stub stub(&channel_);
  std::atomic<int> bad{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kCalls; ++i) {
        std::string body(static_cast<size_t>(1 + (t * 7919 + i * 104729) % 9000),
                         static_cast<char>('a' + (t + i) % 26));
        Controller cntl;
        cntl.request_attachment().append(body);
        EchoRequest request;
        request.set_message(std::to_string(t) + ":" + std::to_string(i));
        request.set_echo_attachment(true);
        EchoResponse response;
        stub.Echo(&cntl, &request, &response, nullptr);
        if (cntl.Failed() || response.message() != request.message() ||
            cntl.response_attachment().to_string() != body) {
          bad.fetch_add(1);
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(0, bad.load());
}

TEST_F(RpcCallTest, HandlerBlockingOnAnEventLoopDoesNotStallTheLoopsOtherConnections) {
  // A lone request runs on the event loop that read it. Eight blocked handlers, each on its own
  // connection, cover every loop (connections are given out in turn); calls on further connections
  // must still be answered while they block.
  constexpr int kBlocked = 8;
  std::vector<std::unique_ptr<Channel>> channels;
  auto connect = [&](const std::string& group) {
    ChannelOptions options;
    options.timeout_ms = 20000;
    options.connection_group = group;
    auto channel = std::make_unique<Channel>();
    EXPECT_EQ(0, channel->Init(endpoint2str(server_.listen_address()), &options));
    channels.push_back(std::move(channel));
    return channels.back().get();
  };
  struct BlockedCall {
    Controller cntl;
    EchoRequest request;
    EchoResponse response;
  };
  std::vector<std::unique_ptr<BlockedCall>> blocked;
  Latch blocked_done(kBlocked);
  for (int i = 0; i < kBlocked; ++i) {
    auto call = std::make_unique<BlockedCall>();
    call->request.set_message("blocked");
    test::EchoService_Stub stub(connect("blocking-" + std::to_string(i)));
    stub.Blocked(&call->cntl, &call->request, &call->response,
                 NewCallback(&blocked_done, &Latch::CountDown));
    blocked.push_back(std::move(call));
  }
  ASSERT_TRUE(service_.WaitBlockedEntered(kBlocked));
  for (int i = 0; i < kBlocked; ++i) {
    test::EchoService_Stub stub(connect("free-" + std::to_string(i)));
    Controller cntl;
    cntl.set_timeout_ms(5000);
    EchoRequest request;
    request.set_message("free");
    EchoResponse response;
    stub.Echo(&cntl, &request, &response, nullptr);
    EXPECT_FALSE(cntl.Failed()) << i << ": " << cntl.ErrorText();
  }
  service_.ReleaseBlocked();
  EXPECT_TRUE(blocked_done.Wait());
}

TEST_F(RpcCallTest, AnswerWrittenBesideABlockedLoopTaskStillGoesOut) {
  // Two requests in one read. The loop runs the last itself, then the other too unless a worker
  // started it first; answers written meanwhile wait for the loop to write them after those tasks.
  // A task that blocks must not keep them: here the client waits for the echo before it would let
  // Blocked go. Blocked first: it is likely taken back by the loop and blocks there after Echo.
  // Blocked last: it blocks on the loop while a worker (or the loop, before it) answers Echo.
  auto frame_of = [](const char* method, int64_t cid) {
    RpcMeta meta;
    meta.mutable_request()->set_service_name(kEchoService);
    meta.mutable_request()->set_method_name(method);
    meta.set_correlation_id(cid);
    EchoRequest request;
    request.set_message(method);
    return test::MakeRpcFrame(meta, request.SerializeAsString());
  };
  for (bool blocked_first : {true, false}) {
    SCOPED_TRACE(blocked_first ? "Blocked, Echo" : "Echo, Blocked");
    test::EchoServiceImpl service;  // Blocked blocks once per service
    Server server;
    ASSERT_EQ(0, server.AddService(&service, SERVER_DOESNT_OWN_SERVICE));
    ASSERT_EQ(0, server.Start("127.0.0.1:0", nullptr));
    struct Release {  // also when an assertion fails: the server's shut-down waits for Blocked
      test::EchoServiceImpl* service;
      ~Release() { service->ReleaseBlocked(); }
    } release{&service};
    test::RawConn conn;
    ASSERT_TRUE(conn.Connect(server.listen_address()));
    ASSERT_TRUE(conn.SendAll(blocked_first ? frame_of("Blocked", 2) + frame_of("Echo", 1)
                                           : frame_of("Echo", 1) + frame_of("Blocked", 2)));
    std::string frame;
    ASSERT_TRUE(conn.ReadFrame(&frame, 5000)) << "the echo stayed behind the blocked task";
    RpcMeta reply;
    std::string body;
    ASSERT_TRUE(test::ParseRpcFrame(frame, &reply, &body));
    EXPECT_EQ(1, reply.correlation_id());
    ASSERT_TRUE(service.WaitBlockedEntered(1));
    service.ReleaseBlocked();
    ASSERT_TRUE(conn.ReadFrame(&frame));
    ASSERT_TRUE(test::ParseRpcFrame(frame, &reply, &body));
    EXPECT_EQ(2, reply.correlation_id());
  }
}

TEST_F(RpcCallTest, ConnectionWhoseLoopTaskBlocksReadsItsNextRequest) {
  // A lone request runs on the loop that read it, and that read's connection reads again only after
  // the task. When the task blocks, the loop moves to a fresh thread: the connection must be read
  // by then, or its next request would wait for the blocked one.
  auto frame_of = [](const char* method, int64_t cid) {
    RpcMeta meta;
    meta.mutable_request()->set_service_name(kEchoService);
    meta.mutable_request()->set_method_name(method);
    meta.set_correlation_id(cid);
    EchoRequest request;
    request.set_message(method);
    return test::MakeRpcFrame(meta, request.SerializeAsString());
  };
  test::EchoServiceImpl service;
  Server server;
  ASSERT_EQ(0, server.AddService(&service, SERVER_DOESNT_OWN_SERVICE));
  ASSERT_EQ(0, server.Start("127.0.0.1:0", nullptr));
  struct Release {  // also when an assertion fails: the server's shut-down waits for Blocked
    test::EchoServiceImpl* service;
    ~Release() { service->ReleaseBlocked(); }
  } release{&service};
  test::RawConn conn;
  ASSERT_TRUE(conn.Connect(server.listen_address()));
  ASSERT_TRUE(conn.SendAll(frame_of("Blocked", 1)));
  ASSERT_TRUE(service.WaitBlockedEntered(1));
  ASSERT_TRUE(conn.SendAll(frame_of("Echo", 2)));
  std::string frame;
  ASSERT_TRUE(conn.ReadFrame(&frame, 5000)) << "the next request stayed behind the blocked task";
  RpcMeta reply;
  std::string body;
  ASSERT_TRUE(test::ParseRpcFrame(frame, &reply, &body));
  EXPECT_EQ(2, reply.correlation_id());
  service.ReleaseBlocked();
  ASSERT_TRUE(conn.ReadFrame(&frame));
  ASSERT_TRUE(test::ParseRpcFrame(frame, &reply, &body));
  EXPECT_EQ(1, reply.correlation_id());
}

// Bytes the kernel has sent so far on this process's TCP socket from `local` to `remote`; -1 when
// no such socket is open.
int64_t BytesSentOnSocket(const EndPoint& local, const EndPoint& remote) {
  for (int fd = 0; fd < 4096; ++fd) {
    sockaddr_in self{};
    sockaddr_in peer{};
    socklen_t self_len = sizeof(self);
    socklen_t peer_len = sizeof(peer);
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&self), &self_len) != 0 || self.sin_family != AF_INET) continue;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_len) != 0) continue;
    if (self.sin_addr.s_addr != local.ip.s_addr || ntohs(self.sin_port) != local.port ||
        peer.sin_addr.s_addr != remote.ip.s_addr || ntohs(peer.sin_port) != remote.port) {
      continue;
    }
    tcp_info info{};
    socklen_t len = sizeof(info);
    if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return -1;
    return static_cast<int64_t>(info.tcpi_bytes_sent);
  }
  return -1;
}

// Answers, then looks at what its connection has sent before the handler returns.
class AnswerThenLookService : public test::EchoService {
 public:
  void Echo(google::protobuf::RpcController* cntl_base, const EchoRequest* request, EchoResponse* response,
            google::protobuf::Closure* done) override {
    auto* cntl = static_cast<Controller*>(cntl_base);
    const EndPoint local = cntl->local_side();
    const EndPoint remote = cntl->remote_side();
    response->set_message(request->message());
    const int64_t before = BytesSentOnSocket(local, remote);
    done->Run();
    const int64_t after = BytesSentOnSocket(local, remote);
    sent_before_return.store(before >= 0 && after > before ? after - before : 0);
    looked.CountDown();
  }
  std::atomic<int64_t> sent_before_return{-1};
  Latch looked{1};
};

TEST(RpcAnswerTest, ALoneRequestsAnswerLeavesBeforeItsHandlerReturns) {
  // One call in flight: the request is the only frame of its read and runs on the loop that read it.
  // Its answer has nothing to wait for, so it must be written when the handler sends it, not held
  // behind whatever the handler does after answering.
  AnswerThenLookService service;
  Server server;
  ASSERT_EQ(0, server.AddService(&service, SERVER_DOESNT_OWN_SERVICE));
  ASSERT_EQ(0, server.Start("127.0.0.1:0", nullptr));
  Channel channel;
  ChannelOptions options;
  ASSERT_EQ(0, channel.Init(endpoint2str(server.listen_address()), &options));
  test::EchoService_Stub stub(&channel);
  Controller cntl;
  EchoRequest request;
  request.set_message("answer first");
  EchoResponse response;
  stub.Echo(&cntl, &request, &response, nullptr);
  ASSERT_FALSE(cntl.Failed()) << cntl.ErrorText();
  EXPECT_EQ("answer first", response.message());
  ASSERT_TRUE(service.looked.Wait());
  EXPECT_GT(service.sent_before_return.load(), 0) << "the answer was still held when the handler returned";
  server.Stop();
  server.Join();
}

TEST_F(RpcCallTest, AsyncCallRunsDoneOnceOnAWorkerThread) {
  test::EchoService_Stub stub(&channel_);
  Controller cntl;
  EchoRequest request;
  request.set_message("async");
  EchoResponse response;
  Latch latch(1);
  std::atomic<int> runs{0};
  std::thread::id done_thread;
  struct Done {
    static void Run(std::atomic<int>* runs, std::thread::id* id, Latch* latch) {
      *id = std::this_thread::get_id();
      runs->fetch_add(1);
      latch->CountDown();
    }
  };
  stub.Echo(&cntl, &request, &response, NewCallback(&Done::Run, &runs, &done_thread, &latch));
  ASSERT_TRUE(latch.Wait());
  EXPECT_FALSE(cntl.Failed()) << cntl.ErrorText();
  EXPECT_EQ("async", response.message());
  EXPECT_NE(std::this_thread::get_id(), done_thread);
  EXPECT_EQ(1, runs.load());
}

TEST_F(RpcCallTest, TenThousandConcurrentAsyncCallsOnOneConnectionCompleteOnce) {
  constexpr int kCalls = 10000;
  ChannelOptions options;
  options.timeout_ms = 30000;
  options.connection_group = "ten-thousand";  // a connection of its own
  Channel channel;
  ASSERT_EQ(0, channel.Init(endpoint2str(server_.listen_address()), &options));
  test::EchoService_Stub stub(&channel);

  struct Call {
    Controller cntl;
    EchoRequest request;
    EchoResponse response;
    std::atomic<int> runs{0};
  };
  std::vector<std::unique_ptr<Call>> calls(kCalls);
  Latch latch(kCalls);
  struct Done {
    static void Run(Call* call, Latch* latch) {
      call->runs.fetch_add(1);
      latch->CountDown();
    }
  };
  for (int i = 0; i < kCalls; ++i) {
    calls[i] = std::make_unique<Call>();
    calls[i]->request.set_message("m" + std::to_string(i));
    stub.Echo(&calls[i]->cntl, &calls[i]->request, &calls[i]->response,
              NewCallback(&Done::Run, calls[i].get(), &latch));
  }
  ASSERT_TRUE(latch.Wait(std::chrono::seconds(60)));
  int failed = 0;
  for (int i = 0; i < kCalls; ++i) {
    EXPECT_EQ(1, calls[i]->runs.load());
    if (calls[i]->cntl.Failed() || calls[i]->response.message() != "m" + std::to_string(i)) ++failed;
  }
  EXPECT_EQ(0, failed);
  EXPECT_EQ(1u, server_.connection_count());  // the group's connection; the fixture's is unused
}

TEST_F(RpcCallTest, ErrorsReachErrorCode) {
  struct Case {
    const char* name;
    int code;
    std::string text;
  };
  test::EchoService_Stub echo(&channel_);
  test::OtherService_Stub other(&channel_);
  {
    SCOPED_TRACE("handler SetFailed");
    Controller cntl;
    EchoRequest request;
    request.set_message("x");
    request.set_fail_code(12345);
    request.set_fail_text("handler said no");
    EchoResponse response;
    echo.Echo(&cntl, &request, &response, nullptr);
    EXPECT_EQ(12345, cntl.ErrorCode());
    EXPECT_EQ("handler said no", cntl.ErrorText());
  }
  {
    SCOPED_TRACE("unknown fully qualified service");
    Controller cntl;
    EchoRequest request;
    request.set_message("x");
    EchoResponse response;
    other.Ping(&cntl, &request, &response, nullptr);
    EXPECT_EQ(ENOMETHOD, cntl.ErrorCode());
    EXPECT_EQ("Fail to find method=quarn.tarn.rpc.test.OtherService/Ping", cntl.ErrorText());
  }
  {
    SCOPED_TRACE("unparsable request");
    Controller cntl;
    test::NotEchoRequest request;
    request.set_message(42);
    EchoResponse response;
    channel_.CallMethod(test::EchoService::descriptor()->FindMethodByName("Echo"), &cntl, &request, &response,
                        nullptr);
    EXPECT_EQ(EREQUEST, cntl.ErrorCode()) << cntl.ErrorText();
  }
  {
    SCOPED_TRACE("request missing required fields");
    Controller cntl;
    EchoRequest request;  // `message` unset
    EchoResponse response;
    echo.Echo(&cntl, &request, &response, nullptr);
    EXPECT_EQ(EREQUEST, cntl.ErrorCode()) << cntl.ErrorText();
  }
}

TEST_F(RpcCallTest, RoutingAndRefusalsOnRawFrames) {
  struct Case {
    const char* service;
    const char* method;
    int compress_type;
    int code;
    const char* text;
  };
  const Case cases[] = {
      {"NoPackage", "Echo", 0, ENOSERVICE, "Fail to find service=NoPackage"},
      {"some.pkg.NoSuchService", "Echo", 0, ENOMETHOD, "Fail to find method=some.pkg.NoSuchService/Echo"},
      {kEchoService, "Nope", 0, ENOMETHOD, "Fail to find method=quarn.tarn.rpc.test.EchoService/Nope"},
      {kEchoService, "Echo", 4, EREQUEST, "Unsupported compress_type=4"},
      {kEchoService, "Echo", 0, 0, ""},
  };
  test::RawConn conn;
  ASSERT_TRUE(conn.Connect(server_.listen_address()));
  int64_t cid = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.service) + "/" + c.method);
    RpcMeta meta;
    meta.mutable_request()->set_service_name(c.service);
    meta.mutable_request()->set_method_name(c.method);
    meta.set_correlation_id(++cid);
    if (c.compress_type != 0) meta.set_compress_type(c.compress_type);
    EchoRequest request;
    request.set_message("raw");
    ASSERT_TRUE(conn.SendAll(test::MakeRpcFrame(meta, request.SerializeAsString())));
    std::string frame;
    ASSERT_TRUE(conn.ReadFrame(&frame));  // the connection stays open after refusals
    RpcMeta reply;
    std::string body;
    ASSERT_TRUE(test::ParseRpcFrame(frame, &reply, &body));
    EXPECT_EQ(cid, reply.correlation_id());
    EXPECT_EQ(c.code, reply.response().error_code());
    EXPECT_EQ(c.text, reply.response().error_text());
    if (c.code == 0) {
      EchoResponse response;
      ASSERT_TRUE(response.ParseFromString(body));
      EXPECT_EQ("raw", response.message());
    }
  }
}

TEST_F(RpcCallTest, TimeoutGives1008AtTheDeadline) {
  test::EchoService_Stub stub(&channel_);
  Controller cntl;
  cntl.set_timeout_ms(100);
  EchoRequest request;
  request.set_message("never answered");
  EchoResponse response;
  stub.Blocked(&cntl, &request, &response, nullptr);
  EXPECT_EQ(ERPCTIMEDOUT, cntl.ErrorCode()) << cntl.ErrorText();
  EXPECT_GE(cntl.latency_us(), 100 * 1000 - 1000);

  // The late response is dropped and the connection keeps serving.
  service_.ReleaseBlocked();
  Controller next;
  EchoRequest again;
  again.set_message("again");
  stub.Echo(&next, &again, &response, nullptr);
  EXPECT_FALSE(next.Failed()) << next.ErrorText();
  EXPECT_EQ("again", response.message());
}

TEST_F(RpcCallTest, AsyncTimeoutRunsDoneOnce) {
  test::EchoService_Stub stub(&channel_);
  Controller cntl;
  cntl.set_timeout_ms(50);
  EchoRequest request;
  request.set_message("never answered");
  EchoResponse response;
  Latch latch(1);
  std::atomic<int> runs{0};
  struct Done {
    static void Run(std::atomic<int>* runs, Latch* latch) {
      runs->fetch_add(1);
      latch->CountDown();
    }
  };
  stub.Blocked(&cntl, &request, &response, NewCallback(&Done::Run, &runs, &latch));
  ASSERT_TRUE(latch.Wait());
  EXPECT_EQ(ERPCTIMEDOUT, cntl.ErrorCode());
  service_.ReleaseBlocked();
  // A response arriving after the time-out must not run done again.
  Controller sync;
  request.set_message("flush");
  stub.Echo(&sync, &request, &response, nullptr);
  EXPECT_EQ(1, runs.load());
}

TEST_F(RpcCallTest, MethodMaxConcurrencyGives2004BeforeTheHandlerThenServesTheNextCall) {
  test::EchoServiceImpl service;
  Server server;
  ASSERT_EQ(0, server.AddService(&service, SERVER_DOESNT_OWN_SERVICE));
  server.MaxConcurrencyOf(kEchoService, "Blocked") = 1;
  EXPECT_EQ("1", server.MaxConcurrencyOf(std::string(kEchoService) + ".Blocked").value());
  ASSERT_EQ(0, server.Start("127.0.0.1:0", nullptr));
  Channel channel;
  ChannelOptions options;
  options.timeout_ms = 20000;
  ASSERT_EQ(0, channel.Init(endpoint2str(server.listen_address()), &options));
  test::EchoService_Stub stub(&channel);

  Controller first;
  EchoRequest request;
  request.set_message("first");
  EchoResponse first_response;
  Latch first_done(1);
  stub.Blocked(&first, &request, &first_response, NewCallback(&first_done, &Latch::CountDown));
  ASSERT_TRUE(service.WaitBlockedEntered(1));

  Controller second;
  EchoResponse second_response;
  stub.Blocked(&second, &request, &second_response, nullptr);
  EXPECT_EQ(ELIMIT, second.ErrorCode()) << second.ErrorText();

  // Other methods are not limited.
  Controller echo;
  EchoResponse echo_response;
  stub.Echo(&echo, &request, &echo_response, nullptr);
  EXPECT_FALSE(echo.Failed()) << echo.ErrorText();

  service.ReleaseBlocked();
  ASSERT_TRUE(first_done.Wait());
  EXPECT_FALSE(first.Failed()) << first.ErrorText();
  EXPECT_EQ(1, service.blocked_entered());  // the refused call never reached the handler
  ExpectNextBlockedCallServed(&stub);
}

TEST_F(RpcCallTest, AutoConcurrencyStartsAtItsInitialLimit) {
  test::EchoServiceImpl service;
  Server server;
  ASSERT_EQ(0, server.AddService(&service, SERVER_DOESNT_OWN_SERVICE));
  server.MaxConcurrencyOf(kEchoService, "Echo") = "auto";
  ASSERT_EQ(0, server.Start("127.0.0.1:0", nullptr));
  EXPECT_EQ(AutoConcurrencyLimiter::Options().initial_limit,
            server.CurrentMaxConcurrencyOf(kEchoService, "Echo"));
  Channel channel;
  ASSERT_EQ(0, channel.Init(endpoint2str(server.listen_address()), nullptr));
  test::EchoService_Stub stub(&channel);
  Controller cntl;
  EchoRequest request;
  request.set_message("auto");
  EchoResponse response;
  stub.Echo(&cntl, &request, &response, nullptr);
  EXPECT_FALSE(cntl.Failed()) << cntl.ErrorText();
}

TEST_F(RpcCallTest, ServerMaxConcurrencyGives2004ThenServesTheNextCall) {
  test::EchoServiceImpl service;
  Server server;
  ASSERT_EQ(0, server.AddService(&service, SERVER_DOESNT_OWN_SERVICE));
  ServerOptions server_options;
  server_options.max_concurrency = 1;
  ASSERT_EQ(0, server.Start("127.0.0.1:0", &server_options));
  Channel channel;
  ChannelOptions options;
  options.timeout_ms = 20000;
  ASSERT_EQ(0, channel.Init(endpoint2str(server.listen_address()), &options));
  test::EchoService_Stub stub(&channel);
  Controller first;
  EchoRequest request;
  request.set_message("first");
  EchoResponse response;
  Latch first_done(1);
  stub.Blocked(&first, &request, &response, NewCallback(&first_done, &Latch::CountDown));
  ASSERT_TRUE(service.WaitBlockedEntered(1));
  Controller second;
  EchoResponse second_response;
  stub.Echo(&second, &request, &second_response, nullptr);
  EXPECT_EQ(ELIMIT, second.ErrorCode());
  service.ReleaseBlocked();
  ASSERT_TRUE(first_done.Wait());
  ExpectNextBlockedCallServed(&stub);
}

TEST_F(RpcCallTest, HandlerCompletingDoneFromAnotherThreadOneSecondLater) {
  test::EchoService_Stub stub(&channel_);
  Controller cntl;
  cntl.set_timeout_ms(5000);
  EchoRequest request;
  request.set_message("later");
  request.set_done_later_ms(1000);
  EchoResponse response;
  stub.Echo(&cntl, &request, &response, nullptr);
  ASSERT_FALSE(cntl.Failed()) << cntl.ErrorText();
  EXPECT_EQ("later", response.message());
  EXPECT_GE(cntl.latency_us(), 1000 * 1000);
}

TEST_F(RpcCallTest, RequestIsSerializedBeforeCallMethodReturns) {
  test::EchoService_Stub stub(&channel_);
  auto cntl = std::make_unique<Controller>();
  auto request = std::make_unique<EchoRequest>();
  request->set_message("original");
  request->set_echo_attachment(true);
  cntl->request_attachment().append("original attachment");
  EchoResponse response;
  Latch latch(1);
  stub.Echo(cntl.get(), request.get(), &response, NewCallback(&latch, &Latch::CountDown));
  request->set_message("changed");
  request.reset();
  ASSERT_TRUE(latch.Wait());
  EXPECT_FALSE(cntl->Failed()) << cntl->ErrorText();
  EXPECT_EQ("original", response.message());
  EXPECT_EQ("original attachment", cntl->response_attachment().to_string());
}

TEST_F(RpcCallTest, ChannelDestroyedWithCallInFlightStillRunsDoneOnce) {
  auto channel = std::make_unique<Channel>();
  ChannelOptions options;
  options.connection_group = "destroyed";
  ASSERT_EQ(0, channel->Init(endpoint2str(server_.listen_address()), &options));
  auto stub = std::make_unique<test::EchoService_Stub>(channel.get());
  Controller cntl;
  EchoRequest request;
  request.set_message("in flight");
  request.set_done_later_ms(100);
  EchoResponse response;
  Latch latch(1);
  std::atomic<int> runs{0};
  struct Done {
    static void Run(std::atomic<int>* runs, Latch* latch) {
      runs->fetch_add(1);
      latch->CountDown();
    }
  };
  stub->Echo(&cntl, &request, &response, NewCallback(&Done::Run, &runs, &latch));
  stub.reset();
  channel.reset();
  ASSERT_TRUE(latch.Wait());
  EXPECT_FALSE(cntl.Failed()) << cntl.ErrorText();
  EXPECT_EQ("in flight", response.message());
  EXPECT_EQ(1, runs.load());
}

TEST_F(RpcCallTest, ConnectionTypesServeConcurrentCalls) {
  for (const char* type : {"single", "pooled", "short"}) {
    SCOPED_TRACE(type);
    ChannelOptions options;
    options.connection_type = type;
    options.timeout_ms = 10000;
    options.connection_group = std::string("types-") + type;
    Channel channel;
    ASSERT_EQ(0, channel.Init(endpoint2str(server_.listen_address()), &options));
    test::EchoService_Stub stub(&channel);
    constexpr int kCalls = 50;
    std::vector<Controller> cntls(kCalls);
    std::vector<EchoRequest> requests(kCalls);
    std::vector<EchoResponse> responses(kCalls);
    Latch latch(kCalls);
    for (int i = 0; i < kCalls; ++i) {
      requests[i].set_message(std::to_string(i));
      stub.Echo(&cntls[i], &requests[i], &responses[i], NewCallback(&latch, &Latch::CountDown));
    }
    ASSERT_TRUE(latch.Wait());
    for (int i = 0; i < kCalls; ++i) {
      EXPECT_FALSE(cntls[i].Failed()) << cntls[i].ErrorText();
      EXPECT_EQ(std::to_string(i), responses[i].message());
    }
  }
}

TEST(RpcConnectTest, RefusedConnectionReachesErrorCodeAfterRetries) {
  for (bool async : {false, true}) {
    SCOPED_TRACE(async ? "async" : "sync");
    ChannelOptions options;
    options.max_retry = 2;
    options.timeout_ms = 5000;
    Channel channel;
    ASSERT_EQ(0, channel.Init(endpoint2str(test::UnusedEndpoint()), &options));
    test::EchoService_Stub stub(&channel);
    Controller cntl;
    EchoRequest request;
    request.set_message("nobody there");
    EchoResponse response;
    if (async) {
      Latch latch(1);
      stub.Echo(&cntl, &request, &response, NewCallback(&latch, &Latch::CountDown));
      ASSERT_TRUE(latch.Wait());
    } else {
      stub.Echo(&cntl, &request, &response, nullptr);
    }
    EXPECT_EQ(ECONNREFUSED, cntl.ErrorCode()) << cntl.ErrorText();
  }
}

TEST(RpcConnectTest, ResetConnectionIsRetriedThenGives1009) {
  test::RawListener listener;
  std::atomic<int> accepted{0};
  std::atomic<bool> stop{false};
  std::thread resetter([&] {
    while (!stop.load()) {
      test::RawConn conn = listener.Accept(100);
      if (conn.fd() < 0) continue;
      accepted.fetch_add(1);
      std::string header;
      conn.ReadExactly(12, &header, 5000);  // the request arrived; now break the connection
      struct linger lg = {1, 0};
      setsockopt(conn.fd(), SOL_SOCKET, SO_LINGER, &lg, sizeof(lg));
    }
  });
  ChannelOptions options;
  options.max_retry = 2;
  options.timeout_ms = 10000;
  Channel channel;
  ASSERT_EQ(0, channel.Init(endpoint2str(listener.endpoint()), &options));
  test::EchoService_Stub stub(&channel);
  Controller cntl;
  EchoRequest request;
  request.set_message("reset me");
  EchoResponse response;
  stub.Echo(&cntl, &request, &response, nullptr);
  stop.store(true);
  resetter.join();
  EXPECT_EQ(EFAILEDSOCKET, cntl.ErrorCode()) << cntl.ErrorText();
  EXPECT_EQ(3, accepted.load());
}

TEST(RpcConnectTest, ConnectTimeoutFailsTheCall) {
  // A listener whose backlog is full never completes new handshakes: fill it with raw connections.
  // Routable but black-holed addresses are not available everywhere, so this is the portable way.
  test::RawListener listener;  // backlog 128; connections beyond it hang in SYN_SENT
  std::vector<test::RawConn> fillers;
  ChannelOptions options;
  options.connect_timeout_ms = 50;
  options.timeout_ms = 3000;
  options.max_retry = 0;
  options.connection_type = "short";
  for (int i = 0; i < 300; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    fillers.emplace_back(fd);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr = listener.endpoint().ip;
    addr.sin_port = htons(static_cast<uint16_t>(listener.endpoint().port));
    ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  }
  Channel channel;
  ASSERT_EQ(0, channel.Init(endpoint2str(listener.endpoint()), &options));
  test::EchoService_Stub stub(&channel);
  Controller cntl;
  EchoRequest request;
  request.set_message("slow connect");
  EchoResponse response;
  stub.Echo(&cntl, &request, &response, nullptr);
  ASSERT_TRUE(cntl.Failed());
  // Either the handshake hung (connect time-out) or, where the kernel completes it anyway, the
  // unanswered call reached its own deadline.
  EXPECT_TRUE(cntl.ErrorCode() == ETIMEDOUT || cntl.ErrorCode() == ERPCTIMEDOUT) << cntl.ErrorText();
}

// Answers every Echo call that arrives on `conn` with the request's message, until the connection ends.
void AnswerEchoCalls(test::RawConn* conn) {
  std::string frame;
  while (conn->ReadFrame(&frame, 10000)) {
    RpcMeta meta;
    std::string body;
    EchoRequest request;
    if (!test::ParseRpcFrame(frame, &meta, &body) ||
        !request.ParseFromArray(body.data(), static_cast<int>(body.size()) - meta.attachment_size())) {
      return;
    }
    RpcMeta answer;
    answer.set_correlation_id(meta.correlation_id());
    answer.mutable_response()->set_error_code(0);
    EchoResponse response;
    response.set_message(request.message());
    if (!conn->SendAll(test::MakeRpcFrame(answer, response.SerializeAsString()))) return;
  }
}

TEST(RpcBackPressureTest, PeerThatNeverReadsGives1011PastTheUnwrittenLimitUntilItReads) {
  test::FlagGuard<int64_t> limit(&FLAGS_socket_max_unwritten_bytes, int64_t{1} << 20);
  test::RawListener listener;  // its connection reads nothing until accepted below
  ChannelOptions options;
  options.timeout_ms = 20000;
  options.max_retry = 0;
  Channel channel;
  ASSERT_EQ(0, channel.Init(endpoint2str(listener.endpoint()), &options));
  test::EchoService_Stub stub(&channel);

  struct Call {
    Controller cntl;
    EchoRequest request;
    EchoResponse response;
    Latch done{1};
  };
  // 32 MiB of requests: far beyond what the two sockets' kernel buffers take, so the connection's
  // own queue passes the limit and the later calls are refused at once.
  constexpr int kCalls = 32;
  std::vector<std::unique_ptr<Call>> calls;
  for (int i = 0; i < kCalls; ++i) {
    calls.push_back(std::make_unique<Call>());
    Call* call = calls.back().get();
    call->request.set_message("call " + std::to_string(i));
    call->cntl.request_attachment().append(std::string(1 << 20, 'a'));
    stub.Echo(&call->cntl, &call->request, &call->response, NewCallback(&call->done, &Latch::CountDown));
  }
  // A refused call completes without the peer; a queued one waits for its answer. (Completions run
  // on the workers: however late they come, some come before the peer reads anything.)
  auto completed = [&] {
    int n = 0;
    for (auto& call : calls) n += call->done.Wait(std::chrono::milliseconds(0)) ? 1 : 0;
    return n;
  };
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (completed() == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_GT(completed(), 0);

  // The peer starts reading and answers every call it gets.
  test::RawConn peer = listener.Accept();
  ASSERT_GE(peer.fd(), 0);
  std::thread answerer(AnswerEchoCalls, &peer);
  struct Join {
    test::RawConn* peer;
    std::thread* thread;
    ~Join() {
      ::shutdown(peer->fd(), SHUT_RDWR);
      thread->join();
    }
  } join{&peer, &answerer};
  // Every call either was refused with EOVERCROWDED or is answered.
  int refused_count = 0;
  for (int i = 0; i < kCalls; ++i) {
    ASSERT_TRUE(calls[i]->done.Wait());
    if (calls[i]->cntl.ErrorCode() == EOVERCROWDED) {
      EXPECT_NE(0, i) << "an empty queue takes a call of any size";
      ++refused_count;
      continue;
    }
    EXPECT_FALSE(calls[i]->cntl.Failed()) << calls[i]->cntl.ErrorText();
    EXPECT_EQ(calls[i]->request.message(), calls[i]->response.message());
  }
  EXPECT_GT(refused_count, 0);
  // The queue drained: the same connection takes big calls again.
  Controller cntl;
  EchoRequest request;
  request.set_message("after the peer read");
  EchoResponse response;
  cntl.request_attachment().append(std::string(1 << 20, 'b'));
  stub.Echo(&cntl, &request, &response, nullptr);
  EXPECT_FALSE(cntl.Failed()) << cntl.ErrorText();
  EXPECT_EQ("after the peer read", response.message());
  EXPECT_LT(listener.Accept(0).fd(), 0);  // on the same connection
}

TEST(RpcServerTest, StopRefusesNewRequestsAndJoinWaitsForThoseInProgress) {
  test::EchoServiceImpl service;
  Server server;
  ASSERT_EQ(0, server.AddService(&service, SERVER_DOESNT_OWN_SERVICE));
  ASSERT_EQ(0, server.Start("127.0.0.1:0", nullptr));
  test::RawConn conn;
  ASSERT_TRUE(conn.Connect(server.listen_address()));
  RpcMeta meta;
  meta.mutable_request()->set_service_name(kEchoService);
  meta.mutable_request()->set_method_name("Blocked");
  meta.set_correlation_id(1);
  EchoRequest request;
  request.set_message("in progress");
  ASSERT_TRUE(conn.SendAll(test::MakeRpcFrame(meta, request.SerializeAsString())));
  ASSERT_TRUE(service.WaitBlockedEntered(1));

  server.Stop();
  meta.mutable_request()->set_method_name("Echo");
  meta.set_correlation_id(2);
  ASSERT_TRUE(conn.SendAll(test::MakeRpcFrame(meta, request.SerializeAsString())));
  std::string frame;
  ASSERT_TRUE(conn.ReadFrame(&frame));
  RpcMeta reply;
  std::string body;
  ASSERT_TRUE(test::ParseRpcFrame(frame, &reply, &body));
  EXPECT_EQ(2, reply.correlation_id());
  EXPECT_EQ(ELOGOFF, reply.response().error_code());

  std::thread joiner([&] { server.Join(); });
  service.ReleaseBlocked();
  ASSERT_TRUE(conn.ReadFrame(&frame));
  ASSERT_TRUE(test::ParseRpcFrame(frame, &reply, &body));
  EXPECT_EQ(1, reply.correlation_id());
  EXPECT_EQ(0, reply.response().error_code());
  joiner.join();
  EXPECT_TRUE(conn.WaitClosedByPeer());
  EXPECT_EQ(0u, server.connection_count());
}

TEST(RpcServerTest, AddServiceRefusesDuplicatesAndOwnedServicesAreDeleted) {
  Server server;
  auto* owned = new test::EchoServiceImpl();
  EXPECT_EQ(0, server.AddService(owned, SERVER_OWNS_SERVICE));
  test::EchoServiceImpl duplicate;
  EXPECT_EQ(-1, server.AddService(&duplicate, SERVER_DOESNT_OWN_SERVICE));
  EXPECT_EQ(-1, server.AddService(nullptr, SERVER_DOESNT_OWN_SERVICE));
  EXPECT_EQ(1u, server.service_count());
  EXPECT_EQ(owned, server.FindServiceByFullName(kEchoService));
  EXPECT_EQ(-1, server.Start("not an address", nullptr));
}

TEST(RpcServerTest, RunUntilAskedToQuitReturnsOnSigterm) {
  test::EchoServiceImpl service;
  Server server;
  ASSERT_EQ(0, server.AddService(&service, SERVER_DOESNT_OWN_SERVICE));
  ASSERT_EQ(0, server.Start(0, nullptr));
  Server::IsAskedToQuit();  // installs the handlers before the signal can arrive
  std::thread killer([] { ::raise(SIGTERM); });
  server.RunUntilAskedToQuit();
  killer.join();
  EXPECT_TRUE(Server::IsAskedToQuit());
  EXPECT_FALSE(server.IsRunning());
}

// Answers with the address the request came from, as the server sees it.
class PeerAddressService : public test::OtherService {
 public:
  void Ping(google::protobuf::RpcController* cntl, const EchoRequest*, EchoResponse* response,
            google::protobuf::Closure* done) override {
    ClosureGuard guard(done);
    response->set_message(ip2str(static_cast<Controller*>(cntl)->remote_side().ip));
  }
};

TEST(RpcChannelTest, LocalSideIsTheAddressTheServerSees) {
  PeerAddressService service;
  Server server;
  ASSERT_EQ(0, server.AddService(&service, SERVER_DOESNT_OWN_SERVICE));
  ASSERT_EQ(0, server.Start("127.0.0.1:0", nullptr));
  // One call over a fresh channel: the caller's address as the server saw it, and the call's outcome.
  auto ping = [&server](const ChannelOptions& options, Controller* cntl) {
    Channel channel;
    EXPECT_EQ(0, channel.Init(endpoint2str(server.listen_address()), &options));
    test::OtherService_Stub stub(&channel);
    EchoRequest request;
    request.set_message("x");
    EchoResponse response;
    stub.Ping(cntl, &request, &response, nullptr);
    return response.message();
  };
  // Channels of one connection group with different local addresses must not share a connection.
  for (const char* type : {"single", "pooled", "short"}) {
    for (const std::string local : {"", "127.0.0.2", "127.0.0.3"}) {
      SCOPED_TRACE(std::string(type) + " from " + local);
      ChannelOptions options;
      options.connection_type = type;
      options.timeout_ms = 10000;
      if (!local.empty()) {
        ASSERT_EQ(0, str2endpoint(local.c_str(), 0, &options.local_side));
      }
      Controller cntl;
      const std::string seen = ping(options, &cntl);
      ASSERT_FALSE(cntl.Failed()) << cntl.ErrorText();
      EXPECT_EQ(local.empty() ? "127.0.0.1" : local, seen);
      if (!local.empty()) {
        EXPECT_EQ(local, ip2str(cntl.local_side().ip));
      }
    }
  }

  // An address of no interface here cannot be bound: the call fails with the system's reason.
  ChannelOptions options;
  options.max_retry = 0;
  ASSERT_EQ(0, str2endpoint("192.0.2.1", 0, &options.local_side));
  Controller cntl;
  ping(options, &cntl);
  EXPECT_EQ(EADDRNOTAVAIL, cntl.ErrorCode()) << cntl.ErrorText();
  server.Stop();
  server.Join();
}

TEST(RpcChannelTest, InitRefusesBadAddressesAndOptions) {
  Channel channel;
  EXPECT_EQ(-1, channel.Init("no-port", nullptr));
  EXPECT_EQ(-1, channel.Init("127.0.0.1:99999", nullptr));
  ChannelOptions options;
  options.protocol = "http";
  EXPECT_EQ(-1, channel.Init("127.0.0.1:80", &options));
  options.protocol = PROTOCOL_BAIDU_STD;
  options.connection_type = "bogus";
  EXPECT_EQ(-1, channel.Init("127.0.0.1:80", &options));
  EXPECT_EQ(-1, channel.Init("127.0.0.1:80", "rr", nullptr));
  EXPECT_EQ(0, channel.Init("127.0.0.1", 80, nullptr));

  Channel uninitialized;
  test::EchoService_Stub stub(&uninitialized);
  Controller cntl;
  EchoRequest request;
  request.set_message("x");
  EchoResponse response;
  stub.Echo(&cntl, &request, &response, nullptr);
  EXPECT_EQ(EINVAL, cntl.ErrorCode());
}

}  // namespace
}  // namespace rpc
}  // namespace tarn
}  // namespace quarn
