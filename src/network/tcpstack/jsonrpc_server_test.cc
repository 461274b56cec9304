// JSON-RPC server: requests framed on a stream, the envelope's errors, the pool of 64 connections, responses
// finished from other threads, the response size limit, and hostile peers.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "network/tcpstack/jsonrpc.h"
#include "network/tcpstack/jsonrpc_internal.h"
#include "network/tcpstack/jsonrpc_testutil.h"
#include "network/tcpstack/log_testutil.h"

namespace quarn::tarn::tcpstack {
namespace {

using testutil::ErrorText;
using testutil::PollThread;
using testutil::RawConn;
using testutil::RequestText;
using testutil::SyslogCapture;
using testutil::TempDir;

// Requests of the method "hold", parked for the test to finish from its own thread.
std::mutex g_held_mu;
std::vector<ustk_jsonrpc_request*> g_held;  // guarded by g_held_mu

// "echo" answers its params (null without), "hold" parks the request, "big" answers a string of params[0]
// bytes; any other method gets -32601.
void TestHandler(ustk_jsonrpc_request* request, const ustk_json_val* method, const ustk_json_val* params) {
  if (ustk_json_strequal(method, "echo")) {
    testutil::AnswerWithParams(request, params);
  } else if (ustk_json_strequal(method, "hold")) {
    std::lock_guard<std::mutex> lock(g_held_mu);
    g_held.push_back(request);
  } else if (ustk_json_strequal(method, "big")) {
    uint64_t size = 0;
    ustk_json_number_to_uint64(ustk_json_array_first(const_cast<ustk_json_val*>(params)), &size);
    std::string text(size, 'x');
    ustk_json_write_ctx* w = ustk_jsonrpc_begin_result(request);
    ustk_json_write_string(w, text.c_str());
    ustk_jsonrpc_end_result(request, w);
  } else {
    ustk_jsonrpc_server_handle_error(request, USTK_JSONRPC_ERROR_METHOD_NOT_FOUND);
  }
}

std::string Result(int id, const std::string& result) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"result":)" + result + "}\n";
}

std::string Error(const std::string& id, int code, const std::string& message) {
  return R"({"jsonrpc":"2.0","id":)" + id + R"(,"error":)" + ErrorText(code, message) + "}\n";
}

const std::string kInvalidRequest = Error("null", USTK_JSONRPC_ERROR_INVALID_REQUEST, "Invalid request");

class JsonRpcServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.File("rpc.sock");
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path_.c_str(), sizeof(addr.sun_path) - 1);
    server_ =
        ustk_jsonrpc_server_listen(AF_UNIX, 0, reinterpret_cast<sockaddr*>(&addr), sizeof(addr), TestHandler);
    ASSERT_NE(server_, nullptr);
    StartPolling();
  }

  void TearDown() override {
    poller_.reset();
    ustk_jsonrpc_server_shutdown(server_);
    std::lock_guard<std::mutex> lock(g_held_mu);
    g_held.clear();
  }

  void StartPolling() {
    poller_ = std::make_unique<PollThread>([this] { ustk_jsonrpc_server_poll(server_); });
  }

  // Stops polling so that the records can be read: how many are on the free list.
  int StopAndCountFree() {
    poller_->Stop();
    int n = 0;
    ustk_jsonrpc_server_conn* conn;
    TAILQ_FOREACH(conn, &server_->free_conns, link) n++;
    return n;
  }

  // Polls until `count` requests are parked, or gives up after about ten seconds.
  std::vector<ustk_jsonrpc_request*> WaitHeld(size_t count) {
    for (int i = 0; i < 50000; i++) {
      {
        std::lock_guard<std::mutex> lock(g_held_mu);
        if (g_held.size() >= count) return g_held;
      }
      poller_->WaitPasses(1);
    }
    return {};
  }

  TempDir dir_;
  std::string path_;
  ustk_jsonrpc_server* server_ = nullptr;
  std::unique_ptr<PollThread> poller_;
};

TEST_F(JsonRpcServerTest, TwoRequestsInOneWriteAreAnsweredInOrder) {
  RawConn c(path_);
  ASSERT_TRUE(c.connected());
  ASSERT_TRUE(c.Write(RequestText("echo", 1, "[1]") + RequestText("echo", 2, R"({"a":"b"})")));
  EXPECT_EQ(c.ReadLines(2), Result(1, "[1]") + Result(2, R"({"a":"b"})"));
}

TEST_F(JsonRpcServerTest, SplitRequestIsAnsweredOnceWhole) {
  RawConn c(path_);
  ASSERT_TRUE(c.connected());
  std::string request = RequestText("echo", 1, R"(["split"])");
  ASSERT_TRUE(c.Write(request.substr(0, 20)));
  poller_->WaitPasses(2);
  EXPECT_EQ(c.ReadAvailable(), "");

  // The next answer after the split request's own is the following request's: it was answered once.
  ASSERT_TRUE(c.Write(request.substr(20) + RequestText("echo", 2)));
  EXPECT_EQ(c.ReadLines(2), Result(1, R"(["split"])") + Result(2, "null"));
}

TEST_F(JsonRpcServerTest, RequestLongerThanTheReceiveBufferClosesTheConnection) {
  const std::string head = R"({"jsonrpc":"2.0","method":"echo","id":1,"params":[")";
  const std::string tail = R"("]})";
  for (size_t size : {size_t{32768}, size_t{32769}}) {
    SCOPED_TRACE(size);
    std::string pad(size - head.size() - tail.size(), 'x');
    RawConn c(path_);
    ASSERT_TRUE(c.connected());
    ASSERT_TRUE(c.Write(head + pad + tail));
    if (size <= USTK_JSONRPC_RECV_BUF_SIZE) {
      EXPECT_EQ(c.ReadLines(1), Result(1, "[\"" + pad + "\"]"));
    } else {
      std::string received;
      EXPECT_TRUE(c.WaitClosed(&received));
      EXPECT_EQ(received, "");
    }
  }
}

TEST_F(JsonRpcServerTest, EnvelopeErrorsAreAnsweredAndTheConnectionStays) {
  struct Case {
    const char* request;
    std::string answer;
  } cases[] = {
      {R"({"jsonrpc":"2.0","id":1})", kInvalidRequest},
      {R"({"jsonrpc":"1.0","method":"echo","id":1})", kInvalidRequest},
      {R"({"jsonrpc":2.0,"method":"echo","id":1})", kInvalidRequest},
      {R"({"jsonrpc":"2.0","method":5,"id":1})", kInvalidRequest},
      {R"({"jsonrpc":"2.0","method":"echo","id":{"a":1}})", kInvalidRequest},
      {R"({"jsonrpc":"2.0","method":"echo","id":1,"extra":1})", kInvalidRequest},
      {R"({"jsonrpc":"2.0","method":"echo","method":"echo","id":1})", kInvalidRequest},
      {R"([{"jsonrpc":"2.0","method":"echo","id":1}])", kInvalidRequest},
      {R"("text")", kInvalidRequest},
      {R"({"jsonrpc":"2.0","method":"echo","params":5,"id":7})",
       Error("7", USTK_JSONRPC_ERROR_INVALID_REQUEST, "Invalid request")},
      {R"({"jsonrpc":"2.0","method":"echo","params":"p","id":"x"})",
       Error("\"x\"", USTK_JSONRPC_ERROR_INVALID_REQUEST, "Invalid request")},
      {R"({"jsonrpc":"2.0","method":"nosuch","id":3})",
       Error("3", USTK_JSONRPC_ERROR_METHOD_NOT_FOUND, "Method not found")},
      // "jsonrpc" may be left out; an id is written back as it came, escapes included.
      {R"({"method":"echo","id":"a\"b\u00e9"})", R"({"jsonrpc":"2.0","id":"a\"b\u00E9","result":null})"
                                                 "\n"},
      {R"({"jsonrpc":"2.0","method":"echo","params":null,"id":-2.5})",
       R"({"jsonrpc":"2.0","id":-2.5,"result":null})"
       "\n"},
  };
  RawConn c(path_);
  ASSERT_TRUE(c.connected());
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.request);
    ASSERT_TRUE(c.Write(tc.request));
    EXPECT_EQ(c.ReadLines(1), tc.answer);
  }
}

// The same answers through the client library, which takes id null from the server.
TEST_F(JsonRpcServerTest, ClientGetsInvalidRequestWithIdNull) {
  ustk_jsonrpc_client* client = ustk_jsonrpc_client_connect(path_.c_str(), AF_UNIX);
  ASSERT_NE(client, nullptr);
  ustk_jsonrpc_client_request* request = ustk_jsonrpc_client_create_request();
  ustk_jsonrpc_end_request(request, ustk_jsonrpc_begin_request(request, 5, nullptr));  // no "method"
  testutil::RpcReply reply = testutil::Exchange(client, request);
  EXPECT_EQ(reply.rc, 1);
  EXPECT_EQ(reply.id, "null");
  EXPECT_EQ(reply.error, ErrorText(USTK_JSONRPC_ERROR_INVALID_REQUEST, "Invalid request"));

  reply = testutil::Call(client, "echo", "5", 6);
  EXPECT_EQ(reply.id, "6");
  EXPECT_EQ(reply.error, ErrorText(USTK_JSONRPC_ERROR_INVALID_REQUEST, "Invalid request"));
  ustk_jsonrpc_client_close(client);
}

TEST_F(JsonRpcServerTest, NotificationsGetNoAnswerUnlessTheyFail) {
  RawConn c(path_);
  ASSERT_TRUE(c.connected());
  ASSERT_TRUE(c.Write(RequestText("echo", -1, "[1]") + R"({"jsonrpc":"2.0","method":"echo","id":null})" +
                      RequestText("echo", -1, "5") + RequestText("echo", 9)));
  EXPECT_EQ(c.ReadLines(2), kInvalidRequest + Result(9, "null"));
}

std::string Nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// A request whose params array holds n numbers: n + 11 value records in all.
std::string RequestWithValues(size_t n) {
  std::string params = "[0";
  for (size_t i = 1; i < n; i++) params += ",0";
  return RequestText("echo", 1, params + "]");
}

TEST_F(JsonRpcServerTest, TextsThatCannotBeRequestsCloseTheConnectionUnanswered) {
  // A request at the value limit is taken; the same one value past it is not.
  {
    RawConn c(path_);
    ASSERT_TRUE(c.connected());
    std::string request = RequestWithValues(1013);
    ASSERT_TRUE(c.Write(request));
    std::string params = request.substr(request.find('['), request.rfind(']') - request.find('[') + 1);
    EXPECT_EQ(c.ReadLines(1), Result(1, params));
  }
  const std::string cases[] = {
      R"({"jsonrpc":})",
      "}",
      "[1,]",
      std::string("\0\xff garbage", 10),
      RequestText("echo", 1, Nested(USTK_JSON_PARSE_MAX_DEPTH)),
      RequestWithValues(1014),
  };
  for (const std::string& text : cases) {
    SCOPED_TRACE(text.substr(0, 60));
    RawConn c(path_);
    ASSERT_TRUE(c.connected());
    ASSERT_TRUE(c.Write(text));
    std::string received;
    EXPECT_TRUE(c.WaitClosed(&received));
    EXPECT_EQ(received, "");
  }
}

TEST_F(JsonRpcServerTest, SixtyFifthClientIsServedOnceOneOfTheSixtyFourCloses) {
  std::vector<std::unique_ptr<RawConn>> conns;
  for (int i = 0; i < USTK_JSONRPC_MAX_CONNS; i++) {
    conns.push_back(std::make_unique<RawConn>(path_));
    ASSERT_TRUE(conns.back()->Write(RequestText("echo", i)));
    ASSERT_EQ(conns.back()->ReadLines(1), Result(i, "null"));
  }
  RawConn extra(path_);
  ASSERT_TRUE(extra.connected());  // waiting in the listen backlog
  ASSERT_TRUE(extra.Write(RequestText("echo", 65)));
  poller_->WaitPasses(3);
  EXPECT_EQ(extra.ReadAvailable(), "");

  conns[10]->Close();
  EXPECT_EQ(extra.ReadLines(1), Result(65, "null"));
}

TEST_F(JsonRpcServerTest, ResponseFinishedOnAnotherThreadIsSent) {
  RawConn c(path_);
  ASSERT_TRUE(c.Write(RequestText("hold", 5)));
  std::vector<ustk_jsonrpc_request*> held = WaitHeld(1);
  ASSERT_EQ(held.size(), 1u);

  std::thread([request = held[0]] {
    ustk_json_write_ctx* w = ustk_jsonrpc_begin_result(request);
    ustk_json_write_string(w, "late");
    ustk_jsonrpc_end_result(request, w);
  }).join();
  EXPECT_EQ(c.ReadLines(1), Result(5, R"("late")"));
}

std::atomic<int> g_closed_calls{0};
ustk_jsonrpc_server_conn* g_closed_conn = nullptr;

void OnConnClosed(ustk_jsonrpc_server_conn* conn, void* ctx) {
  g_closed_conn = conn;
  static_cast<std::atomic<int>*>(ctx)->fetch_add(1);
}

void OtherOnConnClosed(ustk_jsonrpc_server_conn*, void*) {}

// The server closes a connection (here for a text that is not JSON) while a handler still holds one of its
// requests: the close callback runs once, and the record comes back once the handler finishes.
TEST_F(JsonRpcServerTest, RequestFinishedAfterItsConnectionClosedGivesTheRecordBack) {
  RawConn c(path_);
  ASSERT_TRUE(c.Write(RequestText("hold", 6)));
  std::vector<ustk_jsonrpc_request*> held = WaitHeld(1);
  ASSERT_EQ(held.size(), 1u);
  ustk_jsonrpc_server_conn* conn = ustk_jsonrpc_get_conn(held[0]);

  g_closed_calls = 0;
  EXPECT_EQ(ustk_jsonrpc_conn_add_close_cb(conn, OnConnClosed, &g_closed_calls), 0);
  EXPECT_EQ(ustk_jsonrpc_conn_add_close_cb(conn, OnConnClosed, &g_closed_calls), -EEXIST);
  EXPECT_EQ(ustk_jsonrpc_conn_add_close_cb(conn, OtherOnConnClosed, nullptr), -ENOSPC);
  EXPECT_EQ(ustk_jsonrpc_conn_del_close_cb(conn, OtherOnConnClosed, nullptr), -ENOENT);

  ASSERT_TRUE(c.Write("}"));
  std::string received;
  EXPECT_TRUE(c.WaitClosed(&received));
  for (int i = 0; i < 1000 && g_closed_calls == 0; i++) poller_->WaitPasses(1);
  EXPECT_EQ(g_closed_calls, 1);
  EXPECT_EQ(g_closed_conn, conn);

  poller_->WaitPasses(2);
  std::thread([request = held[0]] {
    ustk_json_write_ctx* w = ustk_jsonrpc_begin_result(request);
    ustk_json_write_bool(w, true);
    ustk_jsonrpc_end_result(request, w);
  }).join();
  poller_->WaitPasses(2);
  EXPECT_EQ(StopAndCountFree(), USTK_JSONRPC_MAX_CONNS);
  EXPECT_EQ(g_closed_calls, 1);
}

// A peer that stops sending while a handler holds its request still gets the answer; the connection
// closes once nothing is outstanding.
TEST_F(JsonRpcServerTest, PeerThatStopsSendingStillGetsItsAnswers) {
  RawConn c(path_);
  ASSERT_TRUE(c.Write(RequestText("hold", 7)));
  std::vector<ustk_jsonrpc_request*> held = WaitHeld(1);
  ASSERT_EQ(held.size(), 1u);
  ASSERT_EQ(shutdown(c.fd(), SHUT_WR), 0);
  poller_->WaitPasses(2);

  ustk_json_write_ctx* w = ustk_jsonrpc_begin_result(held[0]);
  ustk_json_write_bool(w, true);
  ustk_jsonrpc_end_result(held[0], w);
  std::string received;
  EXPECT_TRUE(c.WaitClosed(&received));
  EXPECT_EQ(received, Result(7, "true"));
  poller_->WaitPasses(2);
  EXPECT_EQ(StopAndCountFree(), USTK_JSONRPC_MAX_CONNS);
}

TEST_F(JsonRpcServerTest, ResponseOverTheSizeLimitBecomesAnInternalError) {
  SyslogCapture capture;
  RawConn c(path_);
  ASSERT_TRUE(c.Write(RequestText("big", 4, "[33554432]")));
  EXPECT_EQ(c.ReadLines(1, std::chrono::seconds(60)),
            Error("4", USTK_JSONRPC_ERROR_INTERNAL_ERROR, "Internal error"));
  EXPECT_EQ(capture.Count("Send buf exceeded maximum size (33554432)"), 1);

  // The connection serves on.
  ASSERT_TRUE(c.Write(RequestText("echo", 5)));
  EXPECT_EQ(c.ReadLines(1), Result(5, "null"));
}

// Garbage, a request cut off by a close, a client that pipelines without reading and a full pool of idle
// clients: a well-behaved client is still served, the pipeliner is held to its limit, and every record
// comes back once they are gone.
TEST_F(JsonRpcServerTest, HostilePeersLeaveTheServerResponsiveAndBounded) {
  SyslogCapture capture;
  RawConn garbage(path_);
  ASSERT_TRUE(garbage.Write(std::string("\x01\xfe{{{ not json", 14)));
  {
    RawConn truncated(path_);
    ASSERT_TRUE(truncated.Write(R"({"jsonrpc":"2.0","method":"ec)"));
  }

  RawConn pipeliner(path_);
  ASSERT_TRUE(pipeliner.connected());
  const std::string one = RequestText("echo", 1, "[\"" + std::string(200, 'p') + "\"]");
  std::string batch;
  for (int i = 0; i < 100; i++) batch += one;
  const size_t total = 10000 * one.size();
  size_t sent = 0;
  size_t offset = 0;
  for (int stalled = 0; sent < total && stalled < 50;) {
    ssize_t n =
        send(pipeliner.fd(), batch.data() + offset, batch.size() - offset, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      offset = (offset + static_cast<size_t>(n)) % batch.size();
      stalled = 0;
    } else {
      poller_->WaitPasses(1);
      stalled++;
    }
  }
  EXPECT_LT(sent, total) << "the server kept reading from a client that never reads";

  ustk_jsonrpc_client* client = ustk_jsonrpc_client_connect(path_.c_str(), AF_UNIX);
  ASSERT_NE(client, nullptr);
  testutil::RpcReply reply = testutil::Call(client, "echo", "[\"fine\"]", 2);
  EXPECT_EQ(reply.rc, 1);
  EXPECT_EQ(reply.result, R"(["fine"])");
  std::string received;
  EXPECT_TRUE(garbage.WaitClosed(&received));

  poller_->Stop();
  ustk_jsonrpc_server_conn* conn;
  TAILQ_FOREACH(conn, &server_->conns, link) {
    EXPECT_LE(conn->outstanding_requests, uint32_t{USTK_JSONRPC_MAX_OUTSTANDING});
  }
  StartPolling();

  pipeliner.Close();
  ustk_jsonrpc_client_close(client);
  poller_->WaitPasses(3);
  EXPECT_EQ(StopAndCountFree(), USTK_JSONRPC_MAX_CONNS);
  StartPolling();

  // A full pool of clients that say nothing: passes keep running, the next client waits in the backlog
  // and is served when one of them leaves.
  std::vector<std::unique_ptr<RawConn>> idle;
  for (int i = 0; i < USTK_JSONRPC_MAX_CONNS; i++) idle.push_back(std::make_unique<RawConn>(path_));
  poller_->WaitPasses(USTK_JSONRPC_MAX_CONNS + 2);
  RawConn waiting(path_);
  ASSERT_TRUE(waiting.Write(RequestText("echo", 3)));
  poller_->WaitPasses(3);
  EXPECT_EQ(waiting.ReadAvailable(), "");
  idle[0]->Close();
  EXPECT_EQ(waiting.ReadLines(1), Result(3, "null"));

  idle.clear();
  waiting.Close();
  poller_->WaitPasses(USTK_JSONRPC_MAX_CONNS + 2);
  EXPECT_EQ(StopAndCountFree(), USTK_JSONRPC_MAX_CONNS);
}

}  // namespace
}  // namespace quarn::tarn::tcpstack
