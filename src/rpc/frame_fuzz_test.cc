// Malformed and hostile input: broken frames close only their own connection, the server keeps
// serving, and every connection it accepted is released. The client side closes a connection whose
// peer answers garbage and fails the calls on it.
#include <gtest/gtest.h>

#include <gflags/gflags.h>
#include <sys/socket.h>

#include <random>
#include <string>
#include <thread>

#include "errno.pb.h"
#include "rpc/channel.h"
#include "rpc/controller.h"
#include "rpc/flags.h"
#include "rpc/log.h"
#include "rpc/server.h"
#include "rpc/test/rpc_testutil.h"

namespace quarn {
namespace tarn {
namespace rpc {
namespace {

using test::EchoRequest;
using test::EchoResponse;

// Sends broken, split and random frames over raw sockets to a live echo server, and garbage from a
// raw peer to a client channel. Be32 and ValidRequest build the bytes, and the fixture starts the
// server that they are sent to. The tests on broken input then check that the connection closes,
// and on the server side ExpectServing proves with a new connection that calls are still answered.
// WaitFor covers what the server finishes a little later, such as dropping its connection count to
// 0.
std::string Be32(uint32_t v) {
  std::string s;
  for (int shift = 24; shift >= 0; shift -= 8) s.push_back(static_cast<char>((v >> shift) & 0xFF));
  return s;
}

// Builds a complete Echo call that the server should answer with error code 0. The tests send it
// whole as the control case, or cut and alter it to get damage close to a real frame.
std::string ValidRequest(int64_t cid, const std::string& message) {
  RpcMeta meta;
  meta.mutable_request()->set_service_name("quarn.tarn.rpc.test.EchoService");
  meta.mutable_request()->set_method_name("Echo");
  meta.set_correlation_id(cid);
  EchoRequest request;
  request.set_message(message);
  return test::MakeRpcFrame(meta, request.SerializeAsString());
}

// Polls every millisecond for up to 20 s. The predicate is tested before the deadline, so a
// condition that already holds passes without a sleep.
template <typename Pred>
bool WaitFor(Pred pred) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// gtest builds a new fixture for each test, so every test has its own server and connection count.
// service_ is declared before server_ and so is destroyed after it, which matters because the
// server uses the service without owning it.
class FrameFuzzTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Bad frames are logged as warnings; keep the test output readable.
    SetLogSink([](int, const char*, int, const std::string&) {}, RPC_LOG_ERROR);
    ASSERT_EQ(0, server_.AddService(&service_, SERVER_DOESNT_OWN_SERVICE));
    // Port 0 lets the kernel pick a free port; the tests read the real one from listen_address().
    ASSERT_EQ(0, server_.Start("127.0.0.1:0", nullptr));
  }
  void TearDown() override { SetLogSink(nullptr); }

  // The server still answers a proper call on a new connection.
  void ExpectServing() {
    // A failed ASSERT here leaves only this helper: the calling test is marked failed but goes on.
    test::RawConn conn;
    ASSERT_TRUE(conn.Connect(server_.listen_address()));
    ASSERT_TRUE(conn.SendAll(ValidRequest(99, "still here")));
    std::string frame;
    ASSERT_TRUE(conn.ReadFrame(&frame));
    RpcMeta meta;
    std::string body;
    ASSERT_TRUE(test::ParseRpcFrame(frame, &meta, &body));
    EXPECT_EQ(0, meta.response().error_code());
  }

  test::EchoServiceImpl service_;
  Server server_;
};

TEST_F(FrameFuzzTest, BrokenFramesCloseTheirConnection) {
  // Parses as a valid meta but carries no request part, so it names no service or method to call.
  RpcMeta response_only;
  response_only.mutable_response()->set_error_code(0);
  response_only.set_correlation_id(1);
  // Every 0xFF byte has the varint continuation bit set, so the first protobuf tag never ends
  // within the 8 bytes and parsing must fail.
  const std::string garbage_meta(8, '\xFF');
  struct Case {
    const char* name;
    std::string bytes;
  };
  // A header is 12 bytes: a 4-byte magic, then body_size and meta_size in big-endian order. The
  // oversized case sends the header alone, so the server has to refuse it on the declared size
  // without waiting for a body. In the last case a good frame comes first, which shows that the
  // magic is checked on later frames too.
  const Case cases[] = {
      {"wrong magic", "HTTP/1.1 GET /\r\n\r\n"},
      {"meta_size larger than body_size", "PRPC" + Be32(4) + Be32(9) + "abcd"},
      {"body over max_body_size", "PRPC" + Be32(64u * 1024 * 1024 + 1) + Be32(4)},
      {"meta that does not parse", "PRPC" + Be32(8) + Be32(8) + garbage_meta},
      {"stream meta that does not parse", "STRM" + Be32(8) + Be32(8) + garbage_meta},
      {"call without request meta", test::MakeRpcFrame(response_only, "")},
      {"good frame then wrong magic", ValidRequest(1, "a") + "XXXX" + Be32(0) + Be32(0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::RawConn conn;
    ASSERT_TRUE(conn.Connect(server_.listen_address()));
    ASSERT_TRUE(conn.SendAll(c.bytes));
    // The client has not shut down its side, so the close has to come from the server's verdict on
    // the bytes.
    EXPECT_TRUE(conn.WaitClosedByPeer());
  }
  ExpectServing();
  // The peer can see the close before the server has released the connection, hence the polling.
  EXPECT_TRUE(WaitFor([&] { return server_.connection_count() == 0; }));
}

TEST_F(FrameFuzzTest, BodyOfExactlyMaxBodySizeIsServedOneByteMoreClosesTheConnection) {
  const std::string request = ValidRequest(1, std::string(2048, 'x'));
  const uint64_t body_size = request.size() - 12;  // what the header declares: meta + payload
  struct Case {
    uint64_t limit;
    bool served;
  };
  // Both cases send the same bytes and differ only in the limit: body_size is served, body_size -
  // 1 is refused.
  for (const Case& c : {Case{body_size, true}, Case{body_size - 1, false}}) {
    SCOPED_TRACE("max_body_size=" + std::to_string(c.limit) + ", body " + std::to_string(body_size));
    test::FlagGuard<uint64_t> limit(&FLAGS_max_body_size, c.limit);
    test::RawConn conn;
    ASSERT_TRUE(conn.Connect(server_.listen_address()));
    ASSERT_TRUE(conn.SendAll(request));
    if (c.served) {
      std::string frame;
      ASSERT_TRUE(conn.ReadFrame(&frame));
      RpcMeta meta;
      std::string body;
      ASSERT_TRUE(test::ParseRpcFrame(frame, &meta, &body));
      EXPECT_EQ(0, meta.response().error_code()) << meta.response().error_text();
    } else {
      EXPECT_TRUE(conn.WaitClosedByPeer());
    }
  }
  ExpectServing();
}

TEST_F(FrameFuzzTest, FramesSplitAnywhereAreReassembled) {
  // The fixed seed repeats the same cuts on each run with the same standard library, so a failure
  // can be reproduced.
  std::mt19937 rng(7);
  test::RawConn conn;
  ASSERT_TRUE(conn.Connect(server_.listen_address()));
  std::string stream;
  for (int i = 0; i < 20; ++i) stream += ValidRequest(i, "piece " + std::to_string(i));
  // Pieces of 1 to 40 bytes can cut through the 12-byte header as well as the body. substr stops
  // at the end of the string: with 10 bytes left and n = 40 it sends 10, and pos then runs past
  // the size and ends the loop.
  for (size_t pos = 0; pos < stream.size();) {
    size_t n = std::uniform_int_distribution<size_t>(1, 40)(rng);
    ASSERT_TRUE(conn.SendAll(stream.substr(pos, n)));
    pos += n;
  }
  // Counts 20 replies and checks their codes but not their correlation ids, so the test does not
  // depend on the order of the replies.
  for (int i = 0; i < 20; ++i) {
    std::string frame;
    ASSERT_TRUE(conn.ReadFrame(&frame));
    RpcMeta meta;
    std::string body;
    ASSERT_TRUE(test::ParseRpcFrame(frame, &meta, &body));
    EXPECT_EQ(0, meta.response().error_code());
  }
}

TEST_F(FrameFuzzTest, RandomAndTruncatedFramesNeverHurtTheServer) {
  std::mt19937 rng(20240611);
  // The four kinds of damage take turns, 75 rounds each.
  for (int round = 0; round < 300; ++round) {
    std::string bytes = ValidRequest(round, "fuzz " + std::to_string(round));
    switch (round % 4) {
      case 0:  // truncated anywhere, then the peer goes away mid-frame
        // The upper bound of size - 1 means at least one byte is missing; 0 sends nothing at all.
        bytes.resize(std::uniform_int_distribution<size_t>(0, bytes.size() - 1)(rng));
        break;
      case 1:  // a few bytes flipped (header, meta or message)
        // The XOR value is never 0, so each flip changes its byte, though two flips may land on
        // the same position.
        for (int k = 0; k < 3; ++k) {
          bytes[std::uniform_int_distribution<size_t>(0, bytes.size() - 1)(rng)] ^=
              static_cast<char>(std::uniform_int_distribution<int>(1, 255)(rng));
        }
        break;
      case 2: {  // a plausible header over random bytes
        size_t n = std::uniform_int_distribution<size_t>(0, 300)(rng);
        std::string body(n, '\0');
        for (char& ch : body) ch = static_cast<char>(rng());
        // meta_size never exceeds the body size n, so the frame gets past that check and the
        // random bytes reach the meta parser.
        uint32_t meta_size = std::uniform_int_distribution<uint32_t>(0, static_cast<uint32_t>(n))(rng);
        bytes = (rng() % 2 ? "PRPC" : "STRM") + Be32(static_cast<uint32_t>(n)) + Be32(meta_size) + body;
        break;
      }
      default: {  // pure noise
        size_t n = std::uniform_int_distribution<size_t>(1, 200)(rng);
        bytes.assign(n, '\0');
        for (char& ch : bytes) ch = static_cast<char>(rng());
        break;
      }
    }
    test::RawConn conn;
    ASSERT_TRUE(conn.Connect(server_.listen_address()));
    // The result is ignored because the server may close on bad bytes before all of them are sent.
    conn.SendAll(bytes);
    ::shutdown(conn.fd(), SHUT_WR);  // whatever the server made of it, it now sees the end
    // Some rounds leave a frame that is still valid or one that waits for more bytes. The shutdown
    // above gives those an end too, so a close is expected in every round.
    EXPECT_TRUE(conn.WaitClosedByPeer()) << "round " << round;
  }
  ExpectServing();
  EXPECT_TRUE(WaitFor([&] { return server_.connection_count() == 0; }));
}

TEST(ClientFuzzTest, GarbageResponseClosesTheConnectionAndFailsTheCall) {
  SetLogSink([](int, const char*, int, const std::string&) {}, RPC_LOG_ERROR);
  test::RawListener listener;
  std::thread peer([&] {
    test::RawConn conn = listener.Accept();
    std::string header;
    // Waiting for the request's header makes sure that the garbage arrives while the call is in
    // progress.
    if (!conn.ReadExactly(12, &header)) return;
    conn.SendAll("PRPC" + Be32(3) + Be32(9) + "xyz");  // meta_size > body_size
    // Keeps the socket open until the client closes it; otherwise the call could fail because the
    // peer left and not because of the garbage.
    conn.WaitClosedByPeer();
  });
  ChannelOptions options;
  // The peer thread accepts a single connection, so a retry would find nobody to answer it.
  options.max_retry = 0;
  options.timeout_ms = 10000;
  Channel channel;
  ASSERT_EQ(0, channel.Init(endpoint2str(listener.endpoint()), &options));
  test::EchoService_Stub stub(&channel);
  Controller cntl;
  EchoRequest request;
  request.set_message("x");
  EchoResponse response;
  // With a null closure the call is synchronous, so cntl can be read on the next line.
  stub.Echo(&cntl, &request, &response, nullptr);
  EXPECT_EQ(EFAILEDSOCKET, cntl.ErrorCode()) << cntl.ErrorText();
  // The thread uses listener by reference and must end before that goes out of scope.
  peer.join();
  // This test has no fixture to restore the log sink, so it does so itself.
  SetLogSink(nullptr);
}

}  // namespace
}  // namespace rpc
}  // namespace tarn
}  // namespace quarn
