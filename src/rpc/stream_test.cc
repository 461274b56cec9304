// Streams between a client and a server of this runtime: ordered delivery, flow control, closing
// from either side and by connection loss, idle time-outs, declined and failed calls, interleaved
// streams, and the frames pinned byte for byte against a raw peer.
#include "rpc/stream.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "errno.pb.h"
#include "rpc/channel.h"
#include "rpc/clock.h"
#include "rpc/closure.h"
#include "rpc/flags.h"
#include "rpc/server.h"
#include "rpc/stream_impl.h"
#include "rpc/test/rpc_testutil.h"

namespace quarn {
namespace tarn {
namespace rpc {
namespace {

using test::EchoRequest;
using test::EchoResponse;

// Records what a stream end receives. Messages are kept per stream id.
class Collector : public StreamInputHandler {
 public:
  int on_received_messages(StreamId id, IOBuf* const messages[], size_t size) override {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [this] { return !blocked_; });
    for (size_t i = 0; i < size; ++i) messages_[id].push_back(messages[i]->to_string());
    max_batch_ = std::max(max_batch_, size);
    ++calls_in_order_;
    cv_.notify_all();
    return 0;
  }
  void on_idle_timeout(StreamId) override {
    std::lock_guard<std::mutex> lock(mu_);
    ++idle_;
    cv_.notify_all();
  }
  void on_closed(StreamId id) override {
    std::lock_guard<std::mutex> lock(mu_);
    ++closed_[id];
    cv_.notify_all();
  }

  void Block(bool blocked) {
    std::lock_guard<std::mutex> lock(mu_);
    blocked_ = blocked;
    cv_.notify_all();
  }
  bool WaitMessages(StreamId id, size_t n) {
    return WaitFor([&] { return messages_[id].size() >= n; });
  }
  bool WaitClosed(StreamId id) {
    return WaitFor([&] { return closed_[id] >= 1; });
  }
  bool WaitIdle(int n) {
    return WaitFor([&] { return idle_ >= n; });
  }
  std::vector<std::string> messages(StreamId id) {
    std::lock_guard<std::mutex> lock(mu_);
    return messages_[id];
  }
  int closed(StreamId id) {
    std::lock_guard<std::mutex> lock(mu_);
    return closed_[id];
  }
  size_t max_batch() {
    std::lock_guard<std::mutex> lock(mu_);
    return max_batch_;
  }

 private:
  template <typename Pred>
  bool WaitFor(Pred pred) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(20), pred);
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<StreamId, std::vector<std::string>> messages_;
  std::map<StreamId, int> closed_;
  int idle_ = 0;
  size_t max_batch_ = 0;
  int calls_in_order_ = 0;
  bool blocked_ = false;
};

// Echo that accepts (or declines) the stream the request carries, as the test sets it up.
class StreamService : public test::EchoService {
 public:
  void Echo(google::protobuf::RpcController* cntl_base, const EchoRequest* request, EchoResponse* response,
            google::protobuf::Closure* done) override {
    Serve(cntl_base, request, response, done);
    // `done` has run: the response was written, or dropped with its stream closed.
    std::lock_guard<std::mutex> lock(mu);
    ++answered;
    answered_cv.notify_all();
  }

  // Waits (far longer than any load delays a handler) until `n` calls have been answered.
  bool WaitAnswered(int n) {
    std::unique_lock<std::mutex> lock(mu);
    return answered_cv.wait_for(lock, std::chrono::seconds(120), [&] { return answered >= n; });
  }

  void Serve(google::protobuf::RpcController* cntl_base, const EchoRequest* request, EchoResponse* response,
             google::protobuf::Closure* done) {
    ClosureGuard done_guard(done);
    Controller* cntl = static_cast<Controller*>(cntl_base);
    {
      std::lock_guard<std::mutex> lock(mu);
      offered.push_back(cntl->has_remote_stream());
    }
    if (before_accept) before_accept();
    if (accept) {
      StreamOptions options = server_options;
      options.handler = &collector;
      StreamId id;
      if (StreamAccept(&id, *cntl, &options) == 0) {
        {
          std::lock_guard<std::mutex> lock(mu);
          accepted.push_back(id);
        }
        if (!write_before_response.empty()) {
          IOBuf early;
          early.append(write_before_response);
          EXPECT_EQ(0, StreamWrite(id, early));
        }
      }
    }
    if (request->fail_code() != 0) {
      cntl->SetFailed(request->fail_code(), "failed on purpose");
      return;
    }
    if (request->sleep_ms() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(request->sleep_ms()));
    response->set_message(request->message());
  }

  std::vector<bool> offered_so_far() {
    std::lock_guard<std::mutex> lock(mu);
    return offered;
  }

  StreamId last_accepted() {
    std::lock_guard<std::mutex> lock(mu);
    return accepted.empty() ? INVALID_STREAM_ID : accepted.back();
  }

  bool accept = true;
  std::function<void()> before_accept;
  std::string write_before_response;
  StreamOptions server_options;
  Collector collector;
  std::mutex mu;
  std::vector<StreamId> accepted;
  std::vector<bool> offered;  // has_remote_stream() of each call, in arrival order
  std::condition_variable answered_cv;
  int answered = 0;  // under mu: calls whose `done` has run
};

class StreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(0, server_.AddService(&service_, SERVER_DOESNT_OWN_SERVICE));
    ASSERT_EQ(0, server_.Start("127.0.0.1:0", nullptr));
    ChannelOptions options;
    options.timeout_ms = 60000;  // far above what a loaded machine delays an answer
    ASSERT_EQ(0, channel_.Init(endpoint2str(server_.listen_address()), &options));
  }
  void TearDown() override {
    // Join closes the connections and waits for the server's streams; the client's close when their
    // connection goes. Every on_closed must have run before the handlers go away with the fixture.
    server_.Stop();
    server_.Join();
    // Join waits for every call's `done`, not for its handler to return: Echo still touches the service
    // after its `done` ran, so wait for that tail before the fixture goes.
    EXPECT_TRUE(service_.WaitAnswered(static_cast<int>(service_.offered_so_far().size())));
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (internal::StreamRegistry::Get().size() > 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(0u, internal::StreamRegistry::Get().size());
  }

  // Opens a stream with an Echo call; returns the call's controller outcome.
  int Open(StreamId* id, StreamOptions options = StreamOptions(), int fail_code = 0, int timeout_ms = -1,
           int sleep_ms = 0) {
    options.handler = &client_;
    Controller cntl;
    if (timeout_ms > 0) cntl.set_timeout_ms(timeout_ms);
    EXPECT_EQ(0, StreamCreate(id, cntl, &options));
    EchoRequest request;
    request.set_message("open");
    request.set_fail_code(fail_code);
    request.set_sleep_ms(sleep_ms);
    EchoResponse response;
    test::EchoService_Stub stub(&channel_);
    stub.Echo(&cntl, &request, &response, nullptr);
    return cntl.ErrorCode();
  }

  static int WriteBlocking(StreamId id, const std::string& text) {
    IOBuf message;
    message.append(text);
    while (true) {
      int rc = StreamWrite(id, message);
      if (rc != EAGAIN) return rc;
      rc = StreamWait(id, nullptr);
      if (rc != 0) return rc;
    }
  }

  StreamService service_;
  Server server_;
  Channel channel_;
  Collector client_;
};

TEST_F(StreamTest, OrderedDeliveryOf100000Messages) {
  StreamId id;
  ASSERT_EQ(0, Open(&id));
  constexpr int kMessages = 100000;
  for (int i = 0; i < kMessages; ++i) ASSERT_EQ(0, WriteBlocking(id, std::to_string(i)));
  StreamId server_id = service_.last_accepted();
  ASSERT_TRUE(service_.collector.WaitMessages(server_id, kMessages));
  std::vector<std::string> got = service_.collector.messages(server_id);
  ASSERT_EQ(static_cast<size_t>(kMessages), got.size());
  for (int i = 0; i < kMessages; ++i) {
    if (got[i] != std::to_string(i)) {
      FAIL() << "message " << i << " is " << got[i];
    }
  }
  EXPECT_LE(service_.collector.max_batch(), 128u);
  EXPECT_EQ(0, StreamClose(id));
}

TEST_F(StreamTest, WriterBlocksAtMaxBufSizeAndFeedbackResumesIt) {
  service_.collector.Block(true);  // the server consumes nothing for now
  StreamOptions options;
  options.max_buf_size = 1000;
  StreamId id;
  ASSERT_EQ(0, Open(&id, options));
  std::string hundred(100, 'x');
  IOBuf message;
  message.append(hundred);
  int written = 0;
  while (StreamWrite(id, message) == 0) ++written;
  EXPECT_EQ(10, written);
  EXPECT_EQ(EAGAIN, StreamWrite(id, message));
  timespec soon;
  clock_gettime(CLOCK_REALTIME, &soon);
  soon.tv_nsec += 50 * 1000 * 1000;
  if (soon.tv_nsec >= 1000000000) {
    soon.tv_sec += 1;
    soon.tv_nsec -= 1000000000;
  }
  EXPECT_EQ(ETIMEDOUT, StreamWait(id, &soon));

  service_.collector.Block(false);  // consumption is reported back and room returns
  EXPECT_EQ(0, StreamWait(id, nullptr));
  EXPECT_EQ(0, StreamWrite(id, message));
  EXPECT_TRUE(service_.collector.WaitMessages(service_.last_accepted(), 11));
}

TEST_F(StreamTest, EitherSideOrConnectionLossClosesBothEndsOnce) {
  enum class Closer { kClient, kServer, kConnectionLoss };
  for (Closer closer : {Closer::kClient, Closer::kServer, Closer::kConnectionLoss}) {
    SCOPED_TRACE(static_cast<int>(closer));
    StreamId id;
    ASSERT_EQ(0, Open(&id));
    StreamId server_id = service_.last_accepted();
    ASSERT_NE(INVALID_STREAM_ID, server_id);
    switch (closer) {
      case Closer::kClient:
        EXPECT_EQ(0, StreamClose(id));
        break;
      case Closer::kServer:
        EXPECT_EQ(0, StreamClose(server_id));
        break;
      case Closer::kConnectionLoss:
        server_.Stop();
        server_.Join();
        break;
    }
    EXPECT_TRUE(client_.WaitClosed(id));
    EXPECT_TRUE(service_.collector.WaitClosed(server_id));
    EXPECT_EQ(EINVAL, WriteBlocking(id, "after close"));
    EXPECT_EQ(EINVAL, StreamWrite(server_id, IOBuf()));
    StreamClose(id);  // closing again changes nothing
    EXPECT_EQ(1, client_.closed(id));
    EXPECT_EQ(1, service_.collector.closed(server_id));
  }
}

TEST_F(StreamTest, IdleTimeoutRepeatsWhileNothingArrives) {
  StreamOptions options;
  options.idle_timeout_ms = 30;
  StreamId id;
  ASSERT_EQ(0, Open(&id, options));
  EXPECT_TRUE(client_.WaitIdle(3));
  StreamClose(id);
  EXPECT_TRUE(client_.WaitClosed(id));
}

TEST_F(StreamTest, HandlerSeesWhetherTheRequestOfferedAStream) {
  StreamId id;
  ASSERT_EQ(0, Open(&id));
  test::EchoService_Stub stub(&channel_);
  Controller cntl;
  EchoRequest request;
  request.set_message("no stream");
  EchoResponse response;
  stub.Echo(&cntl, &request, &response, nullptr);
  ASSERT_FALSE(cntl.Failed()) << cntl.ErrorText();
  EXPECT_EQ((std::vector<bool>{true, false}), service_.offered_so_far());
}

TEST_F(StreamTest, DeclinedStreamIsClosedAfterTheCall) {
  service_.accept = false;
  StreamId id;
  EXPECT_EQ(0, Open(&id));  // the call itself succeeds
  EXPECT_EQ(EINVAL, StreamWrite(id, IOBuf()));  // but the stream is closed once it returned
  EXPECT_TRUE(client_.WaitClosed(id));
}

TEST_F(StreamTest, FailedOrTimedOutCallClosesTheStream) {
  StreamId id;
  EXPECT_EQ(2222, Open(&id, StreamOptions(), 2222));
  EXPECT_TRUE(client_.WaitClosed(id));
  StreamId server_id = service_.last_accepted();
  EXPECT_TRUE(service_.collector.WaitClosed(server_id));  // accepted, but the call failed

  StreamId late;
  EXPECT_EQ(ERPCTIMEDOUT, Open(&late, StreamOptions(), 0, /*timeout_ms=*/50, /*sleep_ms=*/300));
  EXPECT_TRUE(client_.WaitClosed(late));
  // The server's end, accepted for a call the client gave up, is reset when its response arrives.
  StreamId server_late = INVALID_STREAM_ID;
  for (int i = 0; i < 2000 && (server_late = service_.last_accepted()) == server_id; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_NE(server_id, server_late);
  EXPECT_TRUE(service_.collector.WaitClosed(server_late));
}

TEST_F(StreamTest, StreamAcceptedAfterTheClientLeftIsClosed) {
  // The handler accepts only once the client's connection is gone: the stream must still close
  // (and the server's Join in TearDown must not wait for it forever).
  test::Latch gone(1);
  service_.before_accept = [&] {
    for (int i = 0; i < 10000 && server_.connection_count() > 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    gone.CountDown();
  };
  test::RawConn conn;
  ASSERT_TRUE(conn.Connect(server_.listen_address()));
  RpcMeta meta;
  meta.mutable_request()->set_service_name("quarn.tarn.rpc.test.EchoService");
  meta.mutable_request()->set_method_name("Echo");
  meta.set_correlation_id(1);
  meta.mutable_stream_settings()->set_stream_id(42);
  EchoRequest request;
  request.set_message("open");
  ASSERT_TRUE(conn.SendAll(test::MakeRpcFrame(meta, request.SerializeAsString())));
  conn.Close();
  ASSERT_TRUE(gone.Wait());
  StreamId server_id = INVALID_STREAM_ID;
  for (int i = 0; i < 10000 && (server_id = service_.last_accepted()) == INVALID_STREAM_ID; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_NE(INVALID_STREAM_ID, server_id);
  EXPECT_TRUE(service_.collector.WaitClosed(server_id));
  EXPECT_EQ(EINVAL, StreamWrite(server_id, IOBuf()));
}

TEST_F(StreamTest, ResponseReachingAClosedStreamBeforeItsOnClosedResetsTheServerEnd) {
  // The call times out; the client's on_closed is held back, so the stream is closed but still
  // known when the response arrives. The server's end, accepted for nothing, must still be reset.
  class HeldClose : public StreamInputHandler {
   public:
    int on_received_messages(StreamId, IOBuf* const[], size_t) override { return 0; }
    void on_idle_timeout(StreamId) override {}
    void on_closed(StreamId) override { release.Wait(); }
    test::Latch release{1};
  } held;
  StreamOptions options;
  options.handler = &held;
  Controller cntl;
  cntl.set_timeout_ms(50);
  StreamId id;
  ASSERT_EQ(0, StreamCreate(&id, cntl, &options));
  // Lets on_closed finish, and waits until it has, before `held` goes away (also on failure).
  struct Release {
    test::Latch* latch;
    StreamId id;
    ~Release() {
      latch->CountDown();
      for (int i = 0; i < 20000 && internal::StreamRegistry::Get().Find(id) != nullptr; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
  } release_at_exit{&held.release, id};
  EchoRequest request;
  request.set_message("open");
  request.set_sleep_ms(300);
  EchoResponse response;
  test::EchoService_Stub stub(&channel_);
  stub.Echo(&cntl, &request, &response, nullptr);
  ASSERT_EQ(ERPCTIMEDOUT, cntl.ErrorCode());
  StreamId server_id = INVALID_STREAM_ID;
  for (int i = 0; i < 10000 && (server_id = service_.last_accepted()) == INVALID_STREAM_ID; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_NE(INVALID_STREAM_ID, server_id);
  EXPECT_TRUE(service_.collector.WaitClosed(server_id));
}

TEST_F(StreamTest, WritesBeforeTheResponseAreQueuedBehindIt) {
  service_.write_before_response = "server spoke first";
  StreamOptions options;
  options.handler = &client_;
  Controller cntl;
  StreamId id;
  ASSERT_EQ(0, StreamCreate(&id, cntl, &options));
  IOBuf early;
  early.append("client spoke early");
  EXPECT_EQ(0, StreamWrite(id, early));  // queued until the call opens the stream
  EchoRequest request;
  request.set_message("open");
  EchoResponse response;
  test::EchoService_Stub stub(&channel_);
  stub.Echo(&cntl, &request, &response, nullptr);
  ASSERT_FALSE(cntl.Failed()) << cntl.ErrorText();
  ASSERT_TRUE(client_.WaitMessages(id, 1));
  EXPECT_EQ("server spoke first", client_.messages(id)[0]);
  ASSERT_TRUE(service_.collector.WaitMessages(service_.last_accepted(), 1));
  EXPECT_EQ("client spoke early", service_.collector.messages(service_.last_accepted())[0]);
}

TEST_F(StreamTest, ControllerReusedWithoutResetLeavesItsOpenStreamAlone) {
  StreamOptions options;
  options.handler = &client_;
  Controller cntl;
  StreamId id;
  ASSERT_EQ(0, StreamCreate(&id, cntl, &options));
  EchoRequest request;
  request.set_message("open");
  EchoResponse response;
  test::EchoService_Stub stub(&channel_);
  stub.Echo(&cntl, &request, &response, nullptr);
  ASSERT_FALSE(cntl.Failed()) << cntl.ErrorText();
  StreamId first_server = service_.last_accepted();
  stub.Echo(&cntl, &request, &response, nullptr);  // same controller, no Reset: no stream this time
  ASSERT_FALSE(cntl.Failed()) << cntl.ErrorText();
  EXPECT_EQ(first_server, service_.last_accepted());
  ASSERT_EQ(0, WriteBlocking(id, "still open"));
  EXPECT_TRUE(service_.collector.WaitMessages(first_server, 1));
}

TEST_F(StreamTest, TwoStreamsOnOneConnectionInterleave) {
  StreamId a;
  StreamId b;
  ASSERT_EQ(0, Open(&a));
  StreamId server_a = service_.last_accepted();
  ASSERT_EQ(0, Open(&b));
  StreamId server_b = service_.last_accepted();
  ASSERT_NE(server_a, server_b);
  for (int i = 0; i < 1000; ++i) {
    ASSERT_EQ(0, WriteBlocking(a, "a" + std::to_string(i)));
    ASSERT_EQ(0, WriteBlocking(b, "b" + std::to_string(i)));
  }
  ASSERT_TRUE(service_.collector.WaitMessages(server_a, 1000));
  ASSERT_TRUE(service_.collector.WaitMessages(server_b, 1000));
  auto got_a = service_.collector.messages(server_a);
  auto got_b = service_.collector.messages(server_b);
  for (int i = 0; i < 1000; ++i) {
    ASSERT_EQ("a" + std::to_string(i), got_a[i]);
    ASSERT_EQ("b" + std::to_string(i), got_b[i]);
  }
  EXPECT_EQ(1u, server_.connection_count());
}

TEST_F(StreamTest, StreamsWrittenInLoopsShareTheirConnectionWithCalls) {
  // Producers writing back to back leave their writes to the event loop, while calls on the same
  // connection write theirs inline and their answers arrive on it: every message arrives once and in
  // order, and every call is answered.
  constexpr int kProducers = 3;
  constexpr int kMessages = 20000;
  std::vector<StreamId> ids(kProducers);
  std::vector<StreamId> server_ids(kProducers);
  for (int p = 0; p < kProducers; ++p) {
    ASSERT_EQ(0, Open(&ids[p]));
    server_ids[p] = service_.last_accepted();
  }
  auto text = [](int p, int i) { return std::to_string(p) + ":" + std::to_string(i); };
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < kMessages; ++i) {
        int rc = WriteBlocking(ids[p], text(p, i));
        if (rc != 0) {
          ADD_FAILURE() << text(p, i) << ": " << rc;
          return;
        }
      }
    });
  }
  test::EchoService_Stub stub(&channel_);
  for (int i = 0; i < 200; ++i) {
    Controller cntl;
    EchoRequest request;
    request.set_message("call " + std::to_string(i));
    EchoResponse response;
    stub.Echo(&cntl, &request, &response, nullptr);
    EXPECT_FALSE(cntl.Failed()) << cntl.ErrorText();
    EXPECT_EQ(request.message(), response.message());
  }
  for (auto& producer : producers) producer.join();
  for (int p = 0; p < kProducers; ++p) {
    ASSERT_TRUE(service_.collector.WaitMessages(server_ids[p], kMessages));
    std::vector<std::string> got = service_.collector.messages(server_ids[p]);
    ASSERT_EQ(static_cast<size_t>(kMessages), got.size());
    for (int i = 0; i < kMessages; ++i) {
      if (got[i] != text(p, i)) FAIL() << "message " << text(p, i) << " is " << got[i];
    }
  }
  EXPECT_EQ(1u, server_.connection_count());
}

TEST_F(StreamTest, LargeMessagesKeepTheirBoundaries) {
  StreamOptions options;
  options.max_buf_size = 0;  // unlimited
  StreamId id;
  ASSERT_EQ(0, Open(&id, options));
  std::string big(3 * 1024 * 1024 + 17, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  ASSERT_EQ(0, WriteBlocking(id, big));
  ASSERT_EQ(0, WriteBlocking(id, "small"));
  StreamId server_id = service_.last_accepted();
  ASSERT_TRUE(service_.collector.WaitMessages(server_id, 2));
  auto got = service_.collector.messages(server_id);
  EXPECT_TRUE(got[0] == big);
  EXPECT_EQ("small", got[1]);
}

// ---- frames against a raw peer

std::string FromHex(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

std::string StreamFrame(const StreamFrameMeta& meta, const std::string& payload) {
  std::string meta_bytes = meta.SerializeAsString();
  std::string frame = "STRM";
  for (uint32_t v : {static_cast<uint32_t>(meta_bytes.size() + payload.size()),
                     static_cast<uint32_t>(meta_bytes.size())}) {
    for (int shift = 24; shift >= 0; shift -= 8) frame.push_back(static_cast<char>((v >> shift) & 0xFF));
  }
  return frame + meta_bytes + payload;
}

StreamFrameMeta Meta(int64_t stream_id, int64_t source, FrameType type, bool continuation = false) {
  StreamFrameMeta meta;
  meta.set_stream_id(stream_id);
  meta.set_source_stream_id(source);
  meta.set_frame_type(type);
  if (type == FRAME_TYPE_DATA) meta.set_has_continuation(continuation);
  return meta;
}

TEST_F(StreamTest, FramesArePinnedAgainstARawPeer) {
  service_.write_before_response = "hello";
  internal::StreamRegistry::Get().SetNextIdForTest(146);
  test::RawConn conn;
  ASSERT_TRUE(conn.Connect(server_.listen_address()));

  // Request with correlation id 7 offering stream 42.
  RpcMeta meta;
  meta.mutable_request()->set_service_name("quarn.tarn.rpc.test.EchoService");
  meta.mutable_request()->set_method_name("Echo");
  meta.set_correlation_id(7);
  meta.mutable_stream_settings()->set_stream_id(42);
  meta.mutable_stream_settings()->set_need_feedback(true);
  meta.mutable_stream_settings()->set_writable(true);
  EchoRequest request;
  request.set_message("twenty-three characters");
  request.mutable_message()->resize(23);
  ASSERT_TRUE(conn.SendAll(test::MakeRpcFrame(meta, request.SerializeAsString())));

  // The response inside the stream: STRM, body 61, meta 9, {stream 42, source 146, DATA, no
  // continuation}, then the 52-byte PRPC response {response{error_code 0}, correlation_id 7,
  // stream_settings{146, need_feedback, writable}} and the 25-byte EchoResponse.
  const std::string golden_response = FromHex(
      "5354524d0000003d00000009"
      "082a1092011803" "2000"
      "50525043" "00000028" "0000000f"
      "12020800" "2007" "42070892011001" "1801"
      "0a17") + request.message();
  std::string frame;
  ASSERT_TRUE(conn.ReadFrame(&frame));
  EXPECT_EQ(test::HexEncode(golden_response), test::HexEncode(frame));

  // What the handler wrote before its response, right behind it: one DATA frame.
  ASSERT_TRUE(conn.ReadFrame(&frame));
  EXPECT_EQ("5354524D0000000E00000009082A10920118032000" + test::HexEncode("hello"), test::HexEncode(frame));

  // Data to the server's stream is consumed and reported: FEEDBACK {42, 146, consumed 4}.
  ASSERT_TRUE(conn.SendAll(StreamFrame(Meta(146, 42, FRAME_TYPE_DATA), "ping")));
  ASSERT_TRUE(conn.ReadFrame(&frame));
  EXPECT_EQ("5354524D0000000B0000000B082A10920118042A020804", test::HexEncode(frame));

  // A message in two pieces arrives whole.
  ASSERT_TRUE(conn.SendAll(StreamFrame(Meta(146, 42, FRAME_TYPE_DATA, true), "ab") +
                           StreamFrame(Meta(146, 42, FRAME_TYPE_DATA, false), "cd")));
  ASSERT_TRUE(conn.ReadFrame(&frame));
  StreamFrameMeta feedback;
  ASSERT_TRUE(feedback.ParseFromString(frame.substr(12)));
  EXPECT_EQ(8, feedback.feedback().consumed_size());
  EXPECT_EQ((std::vector<std::string>{"ping", "abcd"}), service_.collector.messages(146));

  // Unknown streams: feedback is dropped, data is answered with RST to its source.
  StreamFrameMeta unknown_feedback = Meta(999, 77, FRAME_TYPE_FEEDBACK);
  unknown_feedback.mutable_feedback()->set_consumed_size(5);
  ASSERT_TRUE(conn.SendAll(StreamFrame(unknown_feedback, "")));
  ASSERT_TRUE(conn.SendAll(StreamFrame(Meta(999, 77, FRAME_TYPE_DATA), "lost")));
  ASSERT_TRUE(conn.ReadFrame(&frame));
  EXPECT_EQ("5354524D00000007000000070" "84D10E7071801", test::HexEncode(frame));

  // CLOSE ends the server's stream.
  ASSERT_TRUE(conn.SendAll(StreamFrame(Meta(146, 42, FRAME_TYPE_CLOSE), "")));
  EXPECT_TRUE(service_.collector.WaitClosed(146));

  // A stream frame without a type is garbage: the connection is closed.
  StreamFrameMeta typeless;
  typeless.set_stream_id(146);
  ASSERT_TRUE(conn.SendAll(StreamFrame(typeless, "")));
  EXPECT_TRUE(conn.WaitClosedByPeer());
}

TEST_F(StreamTest, MessageInPiecesOverTheBodyLimitClosesTheConnection) {
  test::FlagGuard<uint64_t> limit(&FLAGS_max_body_size, 4096);
  internal::StreamRegistry::Get().SetNextIdForTest(146);
  test::RawConn conn;
  ASSERT_TRUE(conn.Connect(server_.listen_address()));
  RpcMeta meta;
  meta.mutable_request()->set_service_name("quarn.tarn.rpc.test.EchoService");
  meta.mutable_request()->set_method_name("Echo");
  meta.set_correlation_id(7);
  meta.mutable_stream_settings()->set_stream_id(42);
  EchoRequest request;
  request.set_message("open");
  ASSERT_TRUE(conn.SendAll(test::MakeRpcFrame(meta, request.SerializeAsString())));
  std::string frame;
  ASSERT_TRUE(conn.ReadFrame(&frame));  // the call's response: the stream is open
  const std::string piece(3000, 'p');
  ASSERT_TRUE(conn.SendAll(StreamFrame(Meta(146, 42, FRAME_TYPE_DATA, true), piece)));  // within the limit
  ASSERT_TRUE(conn.SendAll(StreamFrame(Meta(146, 42, FRAME_TYPE_DATA, true), piece)));  // 6000 in all
  EXPECT_TRUE(conn.WaitClosedByPeer());
  EXPECT_TRUE(service_.collector.WaitClosed(146));
  EXPECT_TRUE(service_.collector.messages(146).empty());
}

TEST_F(StreamTest, FeedbackAndCloseReachAPeerThatWasSlowToRead) {
  // The raw peer reads nothing at first, so the server's connection has unwritten bytes, and its
  // write queue is over the limit. Feedback and CLOSE must still go out once the peer reads again:
  // its writer would otherwise wait forever for room, and its stream would never end.
  test::FlagGuard<int64_t> limit(&FLAGS_socket_max_unwritten_bytes, 1);
  service_.write_before_response = std::string(16 << 20, 'x');
  service_.server_options.max_buf_size = 0;
  internal::StreamRegistry::Get().SetNextIdForTest(146);
  test::RawConn conn;
  ASSERT_TRUE(conn.Connect(server_.listen_address()));
  RpcMeta meta;
  meta.mutable_request()->set_service_name("quarn.tarn.rpc.test.EchoService");
  meta.mutable_request()->set_method_name("Echo");
  meta.set_correlation_id(7);
  meta.mutable_stream_settings()->set_stream_id(42);
  meta.mutable_stream_settings()->set_need_feedback(true);
  EchoRequest request;
  request.set_message("open");
  ASSERT_TRUE(conn.SendAll(test::MakeRpcFrame(meta, request.SerializeAsString())));
  std::string frame;
  ASSERT_TRUE(conn.ReadFrame(&frame));  // the call's response; 16 MiB of data wait behind it
  ASSERT_TRUE(conn.SendAll(StreamFrame(Meta(146, 42, FRAME_TYPE_DATA), "ping")));
  ASSERT_TRUE(service_.collector.WaitMessages(146, 1));
  // The feedback for a batch is sent before the next batch reaches the handler.
  ASSERT_TRUE(conn.SendAll(StreamFrame(Meta(146, 42, FRAME_TYPE_DATA), "pong")));
  ASSERT_TRUE(service_.collector.WaitMessages(146, 2));
  ASSERT_EQ(0, StreamClose(146));

  bool feedback = false;
  bool closed = false;
  while (!(feedback && closed) && conn.ReadFrame(&frame, 30000)) {
    StreamFrameMeta frame_meta;
    ASSERT_TRUE(frame_meta.ParseFromArray(frame.data() + 12, frame[11]));
    if (frame_meta.frame_type() == FRAME_TYPE_FEEDBACK) {
      EXPECT_GE(frame_meta.feedback().consumed_size(), 4);
      feedback = true;
    }
    if (frame_meta.frame_type() == FRAME_TYPE_CLOSE) closed = true;
  }
  EXPECT_TRUE(feedback);
  EXPECT_TRUE(closed);
}

// ---- hostile peers

// The bytes of an Echo call that offers the peer's stream `stream_id`.
std::string StreamOpeningCall(int64_t cid, int64_t stream_id, bool need_feedback = false) {
  RpcMeta meta;
  meta.mutable_request()->set_service_name("quarn.tarn.rpc.test.EchoService");
  meta.mutable_request()->set_method_name("Echo");
  meta.set_correlation_id(cid);
  meta.mutable_stream_settings()->set_stream_id(stream_id);
  meta.mutable_stream_settings()->set_need_feedback(need_feedback);
  EchoRequest request;
  request.set_message("open");
  return test::MakeRpcFrame(meta, request.SerializeAsString());
}

TEST_F(StreamTest, PeersResettingRightAfterStreamOpeningCallsDoNotCrashTheServer) {
  // The connection's reset closes the accepted stream while its response is being sent: the response
  // must not touch the connection the closed stream let go.
  std::atomic<bool> stop{false};
  std::vector<std::thread> peers;
  for (int t = 0; t < 4; ++t) {
    peers.emplace_back([&, t] {
      for (int i = 0; i < 400 && !stop.load(); ++i) {
        test::RawConn conn;
        if (!conn.Connect(server_.listen_address())) continue;
        std::string calls;
        for (int k = 0; k < 8; ++k) calls += StreamOpeningCall(k, 1000 * t + k);
        conn.SendAll(calls);
        if (i % 2 == 1) std::this_thread::sleep_for(std::chrono::microseconds(50 * (i % 7)));
        struct linger reset = {1, 0};
        setsockopt(conn.fd(), SOL_SOCKET, SO_LINGER, &reset, sizeof(reset));
        conn.Close();
      }
    });
  }
  for (auto& p : peers) p.join();
  StreamId id;
  EXPECT_EQ(0, Open(&id));  // still serving
  EXPECT_EQ(0, StreamClose(id));
}

TEST_F(StreamTest, ResponsesOpeningStreamsHonourTheUnwrittenLimit) {
  // A peer that opens streams and never reads: the responses (with the data queued behind them)
  // beyond socket_max_unwritten_bytes are dropped and their streams closed, instead of piling up.
  test::FlagGuard<int64_t> limit(&FLAGS_socket_max_unwritten_bytes, 1 << 20);
  service_.write_before_response = std::string(1 << 20, 'x');
  service_.server_options.max_buf_size = 0;
  internal::StreamRegistry::Get().SetNextIdForTest(5000);
  test::RawConn conn;
  ASSERT_TRUE(conn.Connect(server_.listen_address()));
  constexpr int kCalls = 64;  // 64 MiB of responses, far beyond what the sockets hold
  std::string calls;
  for (int k = 0; k < kCalls; ++k) calls += StreamOpeningCall(k, 100 + k);
  ASSERT_TRUE(conn.SendAll(calls));
  // Once every call is answered, each stream is settled: open (its response went out) or closed (it
  // was dropped). However slowly the handlers ran, the sockets hold only a few responses.
  ASSERT_TRUE(service_.WaitAnswered(kCalls));
  int closed = 0;
  for (StreamId id = 5000; id < 5000 + kCalls; ++id) {
    std::shared_ptr<internal::Stream> stream = internal::StreamRegistry::Get().Find(id);
    closed += stream == nullptr || stream->closed() ? 1 : 0;
  }
  EXPECT_GE(closed, kCalls / 2);
}

TEST_F(StreamTest, OneFeedbackPerStreamWaitsWhileThePeerDoesNotRead) {
  // The consumed count is cumulative: while the peer reads nothing, a stream keeps one FEEDBACK
  // waiting (the latest count), not one per delivered batch.
  service_.write_before_response = std::string(16 << 20, 'x');  // fills the sockets
  service_.server_options.max_buf_size = 0;
  internal::StreamRegistry::Get().SetNextIdForTest(146);
  test::RawConn conn;
  ASSERT_TRUE(conn.Connect(server_.listen_address()));
  ASSERT_TRUE(conn.SendAll(StreamOpeningCall(7, 42, /*need_feedback=*/true)));
  std::string frame;
  ASSERT_TRUE(conn.ReadFrame(&frame));  // the call's response; 16 MiB wait behind it
  constexpr int kMessages = 2000;
  for (int i = 1; i <= kMessages; ++i) {
    ASSERT_TRUE(conn.SendAll(StreamFrame(Meta(146, 42, FRAME_TYPE_DATA), "m")));
    ASSERT_TRUE(service_.collector.WaitMessages(146, i));  // one batch, one feedback each
  }
  int feedbacks = 0;
  int64_t last = 0;
  // Until the feedback for the last message, however late it comes.
  while (last < kMessages && conn.ReadFrame(&frame, 30000)) {
    StreamFrameMeta frame_meta;
    if (frame.compare(0, 4, "STRM") != 0) continue;
    ASSERT_TRUE(frame_meta.ParseFromArray(frame.data() + 12, static_cast<unsigned char>(frame[11])));
    if (frame_meta.frame_type() == FRAME_TYPE_FEEDBACK) {
      ++feedbacks;
      last = frame_meta.feedback().consumed_size();
    }
  }
  EXPECT_EQ(kMessages, last);
  EXPECT_LT(feedbacks, 50);
}

TEST_F(StreamTest, UnfinishedMessagesShareOneBudgetPerConnection) {
  // Each stream stays under max_body_size, but together they pass the connection's budget.
  test::FlagGuard<int64_t> budget(&FLAGS_rpc_max_partial_bytes_per_connection, 10000);
  service_.server_options.max_buf_size = 0;
  internal::StreamRegistry::Get().SetNextIdForTest(146);
  test::RawConn conn;
  ASSERT_TRUE(conn.Connect(server_.listen_address()));
  std::string frame;
  for (int k = 0; k < 3; ++k) {
    ASSERT_TRUE(conn.SendAll(StreamOpeningCall(k, 42 + k)));
    ASSERT_TRUE(conn.ReadFrame(&frame));
  }
  const std::string piece(4000, 'p');
  for (int k = 0; k < 2; ++k) {
    ASSERT_TRUE(conn.SendAll(StreamFrame(Meta(146 + k, 42 + k, FRAME_TYPE_DATA, true), piece)));
  }
  // 8000 held: a finished message gives its share back.
  ASSERT_TRUE(conn.SendAll(StreamFrame(Meta(146, 42, FRAME_TYPE_DATA), "end")));
  ASSERT_TRUE(service_.collector.WaitMessages(146, 1));
  ASSERT_TRUE(conn.SendAll(StreamFrame(Meta(148, 44, FRAME_TYPE_DATA, true), piece)));
  EXPECT_FALSE(conn.WaitClosedByPeer(300));
  // 12000 held now.
  ASSERT_TRUE(conn.SendAll(StreamFrame(Meta(146, 42, FRAME_TYPE_DATA, true), piece)));
  EXPECT_TRUE(conn.WaitClosedByPeer(30000));
}

TEST_F(StreamTest, UnfinishedMessagesOfAllConnectionsShareOneBudget) {
  // Each connection stays under its own budget; together they pass the process's. The connection that
  // goes is the largest of the address holding the most: the one whose piece passed it when both are
  // of one address and hold alike, the other when that one's address holds most of the budget.
  test::FlagGuard<int64_t> budget(&FLAGS_rpc_max_partial_stream_bytes, 10000);
  service_.server_options.max_buf_size = 0;
  struct Case {
    const char* name;
    const char* first_ip;
    const char* second_ip;
    size_t first_bytes;
    size_t second_bytes;
    bool second_goes;
  };
  const Case cases[] = {
      {"one address", "127.0.0.1", "127.0.0.1", 6000, 6000, true},
      {"a squatting address", "127.0.0.2", "127.0.0.3", 8000, 3000, false},
  };
  StreamId first_stream = 146;  // ids of the case before may not be free yet: each case has its own
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(Connection::partial_stream_bytes(), 0);
    const StreamId second_stream = first_stream + 1;
    internal::StreamRegistry::Get().SetNextIdForTest(first_stream);
    test::RawConn first;
    test::RawConn second;
    std::string frame;
    ASSERT_TRUE(first.Connect(server_.listen_address(), c.first_ip));
    ASSERT_TRUE(first.SendAll(StreamOpeningCall(1, 42)));
    ASSERT_TRUE(first.ReadFrame(&frame));  // first_stream
    ASSERT_TRUE(second.Connect(server_.listen_address(), c.second_ip));
    ASSERT_TRUE(second.SendAll(StreamOpeningCall(1, 42)));
    ASSERT_TRUE(second.ReadFrame(&frame));  // second_stream
    const std::string first_piece(c.first_bytes, 'f');
    const std::string second_piece(c.second_bytes, 's');
    ASSERT_TRUE(first.SendAll(StreamFrame(Meta(first_stream, 42, FRAME_TYPE_DATA, true), first_piece)));
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (Connection::partial_stream_bytes() < static_cast<int64_t>(c.first_bytes) &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_GE(Connection::partial_stream_bytes(), static_cast<int64_t>(c.first_bytes));
    ASSERT_TRUE(second.SendAll(StreamFrame(Meta(second_stream, 42, FRAME_TYPE_DATA, true), second_piece)));
    test::RawConn& gone = c.second_goes ? second : first;
    test::RawConn& kept = c.second_goes ? first : second;
    const StreamId kept_stream = c.second_goes ? first_stream : second_stream;
    EXPECT_TRUE(gone.WaitClosedByPeer(30000));
    ASSERT_TRUE(kept.SendAll(StreamFrame(Meta(kept_stream, 42, FRAME_TYPE_DATA), "end")));
    ASSERT_TRUE(service_.collector.WaitMessages(kept_stream, 1));
    EXPECT_EQ((c.second_goes ? first_piece : second_piece) + "end", service_.collector.messages(kept_stream)[0]);
    kept.Close();
    ASSERT_TRUE(service_.collector.WaitClosed(first_stream));
    ASSERT_TRUE(service_.collector.WaitClosed(second_stream));
    first_stream += 100;
  }
}

TEST_F(StreamTest, AStreamMessageLeftUnfinishedIsClosedAtItsDeadline) {
  test::FlagGuard<int32_t> idle(&FLAGS_rpc_idle_timeout_s, 0);
  test::FlagGuard<int32_t> timeout(&FLAGS_rpc_partial_stream_timeout_s, 2);
  service_.server_options.max_buf_size = 0;
  internal::StreamRegistry::Get().SetNextIdForTest(146);
  test::RawConn conn;
  std::string frame;
  ASSERT_TRUE(conn.Connect(server_.listen_address()));
  ASSERT_TRUE(conn.SendAll(StreamOpeningCall(1, 42)));
  ASSERT_TRUE(conn.ReadFrame(&frame));  // stream 146
  // Whole messages never count; a piece of one that never ends does, however quiet the rest is.
  ASSERT_TRUE(conn.SendAll(StreamFrame(Meta(146, 42, FRAME_TYPE_DATA), "whole")));
  ASSERT_TRUE(service_.collector.WaitMessages(146, 1));
  AdvanceCoarseClockForTest(5000);
  EXPECT_FALSE(conn.WaitClosedByPeer(1500));
  ASSERT_TRUE(conn.SendAll(StreamFrame(Meta(146, 42, FRAME_TYPE_DATA, true), "piece")));
  bool closed = false;
  for (int i = 0; i < 20 && !closed; ++i) {
    AdvanceCoarseClockForTest(500);
    closed = conn.WaitClosedByPeer(300);
  }
  EXPECT_TRUE(closed);
  EXPECT_TRUE(service_.collector.WaitClosed(146));
}

TEST_F(StreamTest, StreamsPerConnectionAreCapped) {
  test::FlagGuard<int32_t> cap(&FLAGS_rpc_max_streams_per_connection, 2);
  test::RawConn conn;
  ASSERT_TRUE(conn.Connect(server_.listen_address()));
  int opened = 0;
  for (int k = 0; k < 4; ++k) {
    ASSERT_TRUE(conn.SendAll(StreamOpeningCall(k, 42 + k)));
    std::string frame;
    ASSERT_TRUE(conn.ReadFrame(&frame));
    StreamFrameMeta frame_meta;
    ASSERT_TRUE(frame_meta.ParseFromArray(frame.data() + 12, static_cast<unsigned char>(frame[11])));
    if (frame_meta.source_stream_id() >= 0) ++opened;
  }
  EXPECT_EQ(2, opened);
  // Another connection has its own allowance.
  StreamId id;
  EXPECT_EQ(0, Open(&id));
  EXPECT_EQ(0, StreamClose(id));
}

TEST_F(StreamTest, StreamsPerConnectionStayCappedWhenHandlersAcceptAtOnce) {
  // Every handler of a connection reaches StreamAccept at the same moment: none may slip past the cap
  // between counting the connection's streams and adding its own. A round on a fresh connection each.
  constexpr int kCap = 4;
  constexpr int kCalls = 32;
  constexpr int kRounds = 10;
  test::FlagGuard<int32_t> cap(&FLAGS_rpc_max_streams_per_connection, kCap);
  std::unique_ptr<test::Latch> all_in;
  service_.before_accept = [&] {
    all_in->CountDown();
    all_in->Wait();
  };
  for (int round = 0; round < kRounds; ++round) {
    all_in = std::make_unique<test::Latch>(kCalls);
    test::RawConn conn;
    ASSERT_TRUE(conn.Connect(server_.listen_address()));
    std::string calls;
    for (int k = 0; k < kCalls; ++k) calls += StreamOpeningCall(k, 42 + k);
    ASSERT_TRUE(conn.SendAll(calls));
    int opened = 0;
    for (int k = 0; k < kCalls; ++k) {
      std::string frame;
      ASSERT_TRUE(conn.ReadFrame(&frame, 60000));
      StreamFrameMeta frame_meta;
      ASSERT_TRUE(frame_meta.ParseFromArray(frame.data() + 12, static_cast<unsigned char>(frame[11])));
      if (frame_meta.source_stream_id() >= 0) ++opened;
    }
    ASSERT_EQ(kCap, opened) << "round " << round;
  }
  // A handler counts its call after its answer went out: the service must outlive every count.
  ASSERT_TRUE(service_.WaitAnswered(kRounds * kCalls));
}

}  // namespace
}  // namespace rpc
}  // namespace tarn
}  // namespace quarn
