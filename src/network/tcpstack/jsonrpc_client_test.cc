// JSON-RPC client: one pending request, responses checked against the JSON-RPC 2.0 shape, the receive buffer
// that grows, connect failures, and a round trip over TCP to the server.
#include <errno.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "network/tcpstack/jsonrpc.h"
#include "network/tcpstack/jsonrpc_internal.h"
#include "network/tcpstack/jsonrpc_testutil.h"
#include "network/tcpstack/log_testutil.h"

namespace quarn::tarn::tcpstack {
namespace {

using testutil::JsonText;
using testutil::PollThread;
using testutil::SyslogCapture;
using testutil::TempDir;

// A listening Unix socket that plays the server with canned bytes.
class FakeServer {
 public:
  // Listening is complete when the constructor returns, so a client can connect before Accept is
  // called. On failure fd_ stays at -1 and Accept returns false.
  explicit FakeServer(const std::string& path) {
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The zeroed struct and the size less one keep the path NUL-terminated; a longer path would be
    // cut short.
    std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || listen(fd_, 4) != 0) {
      close(fd_);
      fd_ = -1;
    }
  }
  ~FakeServer() {
    if (peer_ >= 0) close(peer_);
    if (fd_ >= 0) close(fd_);
  }
  // The destructor closes the descriptors, so a copy would close them twice.
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

  bool Accept() {
    // Blocks until a connection is queued; the fixture calls it after the client has connected.
    peer_ = accept(fd_, nullptr, nullptr);
    return peer_ >= 0;
  }
  // Loops because send() may take only part of the data. It blocks while the socket buffer is
  // full, so a large text needs a reader on another thread.
  bool Write(const std::string& data) {
    size_t off = 0;
    while (off < data.size()) {
      ssize_t n = send(peer_, data.data() + off, data.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return false;
      off += static_cast<size_t>(n);
    }
    return true;
  }
  void ClosePeer() {
    close(peer_);
    // Keeps the destructor from closing the same descriptor number again.
    peer_ = -1;
  }

 private:
  int fd_ = -1;
  int peer_ = -1;
};

// Polls until something other than "not yet" happens, or ten seconds pass.
int PollUntilDone(ustk_jsonrpc_client* client) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  int rc;
  do {
    // Each wait lasts 20 ms at most, so the deadline is checked often. Any negative result ends
    // the loop at once, -ENOTCONN included; reaching the deadline returns 0, which the callers'
    // expectations then report.
    rc = ustk_jsonrpc_client_poll(client, 20);
  } while (rc == 0 && std::chrono::steady_clock::now() < deadline);
  return rc;
}

// The result belongs to the caller until it is handed to a client. A negative id and a null method
// leave those members out.
ustk_jsonrpc_client_request* NewRequest(int32_t id, const char* method) {
  ustk_jsonrpc_client_request* request = ustk_jsonrpc_client_create_request();
  ustk_json_write_ctx* w = ustk_jsonrpc_begin_request(request, id, method);
  ustk_jsonrpc_end_request(request, w);
  return request;
}

// Gives each test a connected pair, a client and a fake server, over a Unix socket in a temporary
// directory. Tests that need a fresh connection call Connect again.
class JsonRpcClientTest : public ::testing::Test {
 protected:
  void SetUp() override { Connect("fake.sock"); }
  void TearDown() override { ustk_jsonrpc_client_close(client_); }

  // A fresh fake server at dir/name and a client connected to it.
  void Connect(const std::string& name) {
    // The first call, from SetUp, passes null, which the close function ignores.
    ustk_jsonrpc_client_close(client_);
    client_ = nullptr;
    path_ = dir_.File(name);
    // Every call in a test needs a new name: the fake server does not remove its socket file, and
    // bind() fails on a path that exists.
    server_ = std::make_unique<FakeServer>(path_);
    client_ = ustk_jsonrpc_client_connect(path_.c_str(), AF_UNIX);
    ASSERT_NE(client_, nullptr);
    ASSERT_TRUE(server_->Accept());
  }

  TempDir dir_;
  std::string path_;
  std::unique_ptr<FakeServer> server_;
  ustk_jsonrpc_client* client_ = nullptr;
};

TEST_F(JsonRpcClientTest, RequestTextAndOnePendingRequestAtATime) {
  ustk_jsonrpc_client_request* first = ustk_jsonrpc_client_create_request();
  // The parameters are written between begin and end, while the outer object is still open; ending
  // the request closes that object and adds the newline.
  ustk_json_write_ctx* w = ustk_jsonrpc_begin_request(first, 7, "log_set_flag");
  ustk_json_write_named_object_begin(w, "params");
  ustk_json_write_named_string(w, "flag", "rpc");
  ustk_json_write_object_end(w);
  ASSERT_EQ(ustk_jsonrpc_end_request(first, w), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(first->send_buf), first->send_len),
            R"({"jsonrpc":"2.0","id":7,"method":"log_set_flag","params":{"flag":"rpc"}})"
            "\n");

  // The smallest envelope: id -1 and no method leave only the version member.
  ustk_jsonrpc_client_request* second = NewRequest(-1, nullptr);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(second->send_buf), second->send_len),
            "{\"jsonrpc\":\"2.0\"}\n");
  EXPECT_EQ(ustk_jsonrpc_client_send_request(client_, first), 0);
  // A refused request stays with the caller, which is why second is freed by hand and first is
  // not.
  EXPECT_EQ(ustk_jsonrpc_client_send_request(client_, second), -ENOSPC);
  ustk_jsonrpc_client_free_request(second);
  // The pending request is the client's: closing it frees the request too.
}

TEST_F(JsonRpcClientTest, ResponsesAreCheckedAgainstTheJsonRpcShape) {
  // The rejected cases stop at different checks: a missing required member, the version text, the
  // type of the id, an unknown member, the top-level type, and the JSON syntax itself.
  struct {
    const char* text;
    int rc;
  } cases[] = {
      {R"({"jsonrpc":"2.0","id":1,"result":[1]})", 1},
      {R"({"jsonrpc":"2.0","id":"a","error":{"code":-32600,"message":"Invalid request"}})", 1},
      // The server's answer to a request whose id it could not read.
      {R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid request"}})", 1},
      {R"({"id":1,"result":true})", -EINVAL},
      {R"({"jsonrpc":"1.0","id":1,"result":true})", -EINVAL},
      {R"({"jsonrpc":"2.0","id":[1],"result":true})", -EINVAL},
      {R"({"jsonrpc":"2.0","id":1,"result":true,"extra":1})", -EINVAL},
      {R"([{"jsonrpc":"2.0","id":1}])", -EINVAL},
      {R"({"jsonrpc":"2.0",])", -EINVAL},
  };
  SyslogCapture capture;
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // A rejected text stays in the client's receive buffer and would be parsed again, so each case
    // gets its own connection.
    Connect("case" + std::to_string(n++));
    ASSERT_TRUE(server_->Write(std::string(c.text) + "\n"));
    EXPECT_EQ(PollUntilDone(client_), c.rc);
    // Null after a rejection, as nothing was stored; freeing null below is allowed.
    ustk_jsonrpc_client_response* resp = ustk_jsonrpc_client_get_response(client_);
    EXPECT_EQ(resp != nullptr, c.rc == 1);
    if (resp != nullptr) {
      EXPECT_EQ(JsonText(resp->version), "\"2.0\"");
    }
    ustk_jsonrpc_client_free_response(resp);
  }
}

TEST_F(JsonRpcClientTest, ServerClosingGivesEio) {
  // The closed peer wakes the poll, recv() returns 0, and that becomes -EIO.
  server_->ClosePeer();
  EXPECT_EQ(PollUntilDone(client_), -EIO);
}

TEST_F(JsonRpcClientTest, ResponseArrivingBeforeTheLastIsCollectedWaits) {
  ASSERT_TRUE(server_->Write(R"({"jsonrpc":"2.0","id":1,"result":1})"
                             "\n"));
  ASSERT_EQ(PollUntilDone(client_), 1);
  ASSERT_TRUE(server_->Write(R"({"jsonrpc":"2.0","id":2,"result":2})"
                             "\n"));
  // The second text is complete but the slot is taken. It is refused before the decoding pass, so
  // it stays intact in the buffer.
  EXPECT_EQ(PollUntilDone(client_), -ENOSPC);

  ustk_jsonrpc_client_response* first = ustk_jsonrpc_client_get_response(client_);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(JsonText(first->id), "1");
  // With timeout 0 and no new bytes on the socket, a result of 1 can only come from the text
  // buffered earlier.
  EXPECT_EQ(ustk_jsonrpc_client_poll(client_, 0), 1);
  ustk_jsonrpc_client_response* second = ustk_jsonrpc_client_get_response(client_);
  ASSERT_NE(second, nullptr);
  // Both responses are held at the same time here; each has its own buffer, so collecting the
  // second leaves the first usable.
  EXPECT_EQ(JsonText(second->result), "2");
  EXPECT_EQ(ustk_jsonrpc_client_get_response(client_), nullptr);
  ustk_jsonrpc_client_free_response(first);
  ustk_jsonrpc_client_free_response(second);
}

TEST_F(JsonRpcClientTest, ReceiveBufferGrowsForALargeResponse) {
  // More than three times the initial size, so one doubling is not enough and the buffer has to
  // grow at least twice.
  const std::string big(3 * USTK_JSONRPC_RECV_BUF_SIZE + 5, 'r');
  // Written from a second thread, because the server blocks once the socket buffer is full and
  // this thread has to drain it. The join must come after the polling for the same reason.
  std::thread writer([&] { server_->Write(R"({"jsonrpc":"2.0","id":1,"result":")" + big + "\"}\n"); });
  EXPECT_EQ(PollUntilDone(client_), 1);
  writer.join();
  ustk_jsonrpc_client_response* resp = ustk_jsonrpc_client_get_response(client_);
  ASSERT_NE(resp, nullptr);
  EXPECT_EQ(JsonText(resp->result), "\"" + big + "\"");
  ustk_jsonrpc_client_free_response(resp);
}

TEST_F(JsonRpcClientTest, RequestOverTheSizeLimitFails) {
  SyslogCapture capture;
  ustk_jsonrpc_client_request* request = ustk_jsonrpc_client_create_request();
  ustk_json_write_ctx* w = ustk_jsonrpc_begin_request(request, 1, "echo");
  // The value alone is as long as the limit, so together with the envelope around it the request
  // cannot fit.
  std::string big(USTK_JSONRPC_SEND_BUF_SIZE_MAX, 'x');
  ustk_json_write_named_string(w, "params", big.c_str());
  // The failed write above is not checked where it happens; its error is kept and reported here.
  // The single log line expected below means that closing the object does not log the overflow
  // again.
  EXPECT_EQ(ustk_jsonrpc_end_request(request, w), -1);
  EXPECT_EQ(capture.Count("Send buf exceeded maximum size (33554432)"), 1);
  // A failed request was never handed to a client and is still the test's to free.
  ustk_jsonrpc_client_free_request(request);
}

TEST(JsonRpcClientConnectTest, UnixPathLengthLimit) {
  TempDir dir;
  std::string prefix = dir.path() + "/";
  // Pads the path to exactly 107 characters: a 20-character prefix gets 87 more. The subtraction
  // is unsigned, so the prefix must not be longer than 107.
  std::string longest = prefix + std::string(107 - prefix.size(), 'c');
  SyslogCapture capture;

  // Cleared first, so the value checked afterwards must come from this call.
  errno = 0;
  EXPECT_EQ(ustk_jsonrpc_client_connect((longest + "c").c_str(), AF_UNIX), nullptr);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(capture.Count("RPC Listen address Unix socket path too long"), 1);

  // At the limit the path is taken; nothing listens there.
  errno = 0;
  EXPECT_EQ(ustk_jsonrpc_client_connect(longest.c_str(), AF_UNIX), nullptr);
  // ENOENT comes from connect(), which shows that the path got past the length check.
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(capture.Count("could not connect to JSON-RPC server: No such file or directory"), 1);
}

TEST(JsonRpcClientConnectTest, BadInetAddressesFailWithEinval) {
  SyslogCapture capture;
  // The first address fails while it is being split into host and port, the second in the lookup.
  // The expected text for the second ends before the resolver's code and message, so the test does
  // not depend on them.
  struct {
    const char* addr;
    const char* log;
  } cases[] = {
      {"[::1", "Invalid listen address '[::1'"},
      {"127.0.0.1:notaport", "Unable to look up RPC connnect address '127.0.0.1:notaport'"},
  };
  for (const auto& c : cases) {
    errno = 0;
    EXPECT_EQ(ustk_jsonrpc_client_connect(c.addr, AF_INET), nullptr) << c.addr;
    EXPECT_EQ(errno, EINVAL) << c.addr;
    EXPECT_EQ(capture.Count(c.log), 1) << c.addr;
  }
}

void Echo(ustk_jsonrpc_request* request, const ustk_json_val*, const ustk_json_val* params) {
  testutil::AnswerWithParams(request, params);
}

TEST(JsonRpcClientConnectTest, RoundTripOverLoopbackTcp) {
  // The port stays 0, which lets the kernel pick a free one; getsockname() below reads back the
  // number chosen.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ustk_jsonrpc_server* server = ustk_jsonrpc_server_listen(
      AF_INET, IPPROTO_TCP, reinterpret_cast<sockaddr*>(&addr), sizeof(addr), Echo);
  ASSERT_NE(server, nullptr);
  socklen_t len = sizeof(addr);
  ASSERT_EQ(getsockname(server->sockfd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  // The server is polled on its own thread, as the call below waits for the answer on this one.
  PollThread poller([server] { ustk_jsonrpc_server_poll(server); });

  // The port is in network byte order and has to be converted before it is printed.
  std::string target = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  ustk_jsonrpc_client* client = ustk_jsonrpc_client_connect(target.c_str(), AF_INET);
  ASSERT_NE(client, nullptr);
  testutil::RpcReply reply = testutil::Call(client, "echo", R"({"over":"tcp"})", 3);
  EXPECT_EQ(reply.rc, 1);
  EXPECT_EQ(reply.id, "3");
  EXPECT_EQ(reply.result, R"({"over":"tcp"})");
  ustk_jsonrpc_client_close(client);
  // Polling must have stopped before the shutdown frees the server, or the poller thread would use
  // freed memory.
  poller.Stop();
  ustk_jsonrpc_server_shutdown(server);
}

}  // namespace
}  // namespace quarn::tarn::tcpstack
