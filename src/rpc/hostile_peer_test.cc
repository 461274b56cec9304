// A server against peers that do not play by the rules: idle and half-sent connections, and a soak
// of every kind of hostile peer at once while a normal client keeps calling.
//
// The soak runs for RPC_SOAK_SECONDS (default 3) seconds; by hand, for a minute:
//   RPC_SOAK_SECONDS=60 build/src/rpc/rpc_test --gtest_filter='HostilePeerTest.Soak*'
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "errno.pb.h"
#include "rpc/channel.h"
#include "rpc/clock.h"
#include "rpc/closure.h"
#include "rpc/compress.h"
#include "rpc/connection.h"
#include "rpc/controller.h"
#include "rpc/flags.h"
#include "rpc/log.h"
#include "rpc/server.h"
#include "rpc/stream.h"
#include "rpc/stream_impl.h"
#include "rpc/test/rpc_testutil.h"

namespace quarn {
namespace tarn {
namespace rpc {
namespace {

using test::EchoRequest;
using test::EchoResponse;

// Accepts every stream offered and drops what arrives on it.
class DropStreamHandler : public StreamInputHandler {
 public:
  int on_received_messages(StreamId, IOBuf* const[], size_t) override { return 0; }
  void on_idle_timeout(StreamId) override {}
  void on_closed(StreamId) override {}
};

class SoakService : public test::EchoService {
 public:
  void Echo(google::protobuf::RpcController* cntl_base, const EchoRequest* request, EchoResponse* response,
            google::protobuf::Closure* done) override {
    ClosureGuard done_guard(done);
    Controller* cntl = static_cast<Controller*>(cntl_base);
    if (cntl->has_remote_stream()) {
      StreamOptions options;
      options.handler = &handler_;
      StreamId id;
      if (StreamAccept(&id, *cntl, &options) == 0) {
        IOBuf early;
        early.append(std::string(64 << 10, 'e'));
        StreamWrite(id, early);
      }
    }
    if (request->echo_attachment()) cntl->response_attachment().append(cntl->request_attachment());
    response->set_message(request->message());
    // "[park ]reply <n>": a reply of n bytes of attachment to a call of a few bytes.
    std::string message = request->message();
    const bool park = message == "park" || message.rfind("park ", 0) == 0;
    if (message.rfind("park ", 0) == 0) message = message.substr(5);
    if (message.rfind("reply ", 0) == 0) {
      cntl->response_attachment().append(std::string(std::stoul(message.substr(6)), 'r'));
    }
    if (park) {
      std::lock_guard<std::mutex> lock(mu_);
      parked_.push_back(done_guard.release());
    }
  }

  size_t Parked() {
    std::lock_guard<std::mutex> lock(mu_);
    return parked_.size();
  }
  // Answers every parked call.
  void Unpark() {
    std::vector<google::protobuf::Closure*> parked;
    {
      std::lock_guard<std::mutex> lock(mu_);
      parked.swap(parked_);
    }
    for (google::protobuf::Closure* done : parked) done->Run();
  }

 private:
  DropStreamHandler handler_;
  std::mutex mu_;
  std::vector<google::protobuf::Closure*> parked_;
};

std::string EchoCall(int64_t cid, const std::string& attachment, bool open_stream, int64_t stream_id = 1,
                     const std::string& message = "hi") {
  RpcMeta meta;
  meta.mutable_request()->set_service_name("quarn.tarn.rpc.test.EchoService");
  meta.mutable_request()->set_method_name("Echo");
  meta.set_correlation_id(cid);
  if (open_stream) {
    meta.mutable_stream_settings()->set_stream_id(stream_id);
    meta.mutable_stream_settings()->set_need_feedback(true);
  }
  EchoRequest request;
  request.set_message(message);
  request.set_echo_attachment(!attachment.empty());
  meta.set_attachment_size(static_cast<int32_t>(attachment.size()));
  return test::MakeRpcFrame(meta, request.SerializeAsString() + attachment);
}

// A raw connection from the loopback address `local_ip`; fd -1 when it cannot be made.
test::RawConn ConnectFrom(const char* local_ip, const EndPoint& server) {
  test::RawConn conn;
  if (!conn.Connect(server, local_ip)) conn.Close();
  return conn;
}

class HostilePeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(0, server_.AddService(&service_, SERVER_DOESNT_OWN_SERVICE));
    ASSERT_EQ(0, server_.Start("127.0.0.1:0", nullptr));
  }
  void TearDown() override {
    service_.Unpark();
    server_.Stop();
    server_.Join();
  }

  SoakService service_;
  Server server_;
};

TEST_F(HostilePeerTest, IdleAndStalledConnectionsAreClosed) {
  // Time moves on the runtime's clock, 5 s a step; a step's real time only adds to it, and would have
  // to pass 15 s before the busy connection looked idle.
  test::FlagGuard<int32_t> idle(&FLAGS_rpc_idle_timeout_s, 20);
  test::FlagGuard<int32_t> half(&FLAGS_rpc_half_frame_timeout_s, 10);
  test::RawConn idle_conn;
  ASSERT_TRUE(idle_conn.Connect(server_.listen_address()));
  test::RawConn half_conn;
  ASSERT_TRUE(half_conn.Connect(server_.listen_address()));
  ASSERT_TRUE(half_conn.SendAll(EchoCall(1, "", false).substr(0, 7)));
  test::RawConn busy_conn;  // a call every step: never idle
  ASSERT_TRUE(busy_conn.Connect(server_.listen_address()));
  bool idle_closed = false;
  bool half_closed = false;
  for (int step = 1; step <= 200 && !(idle_closed && half_closed); ++step) {
    AdvanceCoarseClockForTest(5000);
    std::string frame;
    ASSERT_TRUE(busy_conn.SendAll(EchoCall(step, "", false))) << step;
    ASSERT_TRUE(busy_conn.ReadFrame(&frame, 30000)) << step;
    half_closed = half_closed || half_conn.WaitClosedByPeer(50);
    idle_closed = idle_closed || idle_conn.WaitClosedByPeer(50);
    // The idle one has its 20 s: 10 s of the runtime's clock (and the real time of two steps) are not
    // enough.
    if (step <= 2) {
      EXPECT_FALSE(idle_closed) << step;
    }
  }
  EXPECT_TRUE(half_closed);
  EXPECT_TRUE(idle_closed);
}

TEST_F(HostilePeerTest, AFrameSentAByteAtATimeIsClosedAtItsDeadline) {
  // Each byte comes well inside the time-out, but the frame as a whole outlasts it many times.
  test::FlagGuard<int32_t> idle(&FLAGS_rpc_idle_timeout_s, 0);
  test::FlagGuard<int32_t> half(&FLAGS_rpc_half_frame_timeout_s, 2);
  test::RawConn conn;
  ASSERT_TRUE(conn.Connect(server_.listen_address()));
  const std::string call = EchoCall(1, std::string(200, 'a'), false);
  // A byte every half second of the runtime's clock (and every tenth of real time, as the server's
  // sweep runs every real second) until the server gives up on the frame.
  bool closed = false;
  for (size_t i = 0; i + 1 < call.size() && !closed; ++i) {
    if (!conn.SendAll(call.substr(i, 1))) break;
    AdvanceCoarseClockForTest(500);
    closed = conn.WaitClosedByPeer(100);
  }
  EXPECT_TRUE(closed);
}

// Waits (far longer than any load delays a read) until the server holds `n` bytes of unfinished
// frames.
bool WaitPartialFrameBytes(int64_t n) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (Connection::partial_frame_bytes() < n) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

TEST_F(HostilePeerTest, UnfinishedFramesOfAllConnectionsShareOneBudget) {
  // Each connection stays far under max_body_size; together they pass the process's budget, and
  // the one whose frame stopped coming goes.
  test::FlagGuard<int64_t> budget(&FLAGS_rpc_max_partial_frame_bytes, 10000);
  const std::string call = EchoCall(1, std::string(8000, 'a'), false);
  test::RawConn first;
  ASSERT_TRUE(first.Connect(server_.listen_address()));
  ASSERT_TRUE(first.SendAll(call.substr(0, 6000)));
  ASSERT_TRUE(WaitPartialFrameBytes(6000));
  AdvanceCoarseClockForTest(100);
  test::RawConn second;
  ASSERT_TRUE(second.Connect(server_.listen_address()));
  ASSERT_TRUE(second.SendAll(call.substr(0, 6000)));
  EXPECT_TRUE(first.WaitClosedByPeer(30000));
  // The second one's frame is still whole when its end comes.
  ASSERT_TRUE(second.SendAll(call.substr(6000)));
  std::string frame;
  ASSERT_TRUE(second.ReadFrame(&frame, 30000));
  RpcMeta meta;
  std::string body;
  ASSERT_TRUE(test::ParseRpcFrame(frame, &meta, &body));
  EXPECT_EQ(0, meta.response().error_code());
}

// Waits until the server holds no unfinished frame any more.
bool WaitNoPartialFrameBytes() {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (Connection::partial_frame_bytes() != 0) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

TEST_F(HostilePeerTest, PastTheFrameBudgetTheFramesWaitingLongestGoFirst) {
  // Each connection (from an address of its own) sends the first bytes of one call, step by step, on
  // the runtime's clock; the last step passes the budget. The connections expected closed are; the
  // others finish their calls and are answered.
  struct Step {
    int conn;
    size_t bytes;      // the next bytes of its call
    int64_t then_ms;   // the runtime's clock moves on by this much after
  };
  struct Case {
    const char* name;
    int64_t budget;
    std::vector<size_t> attachments;  // of each connection's call
    std::vector<Step> steps;
    std::vector<bool> closed;
  };
  const std::vector<Case> cases = {
      {"squatters of many addresses lose to one large call whose address holds the most",
       10000,
       {3000, 3000, 3000, 3000, 6000},
       {{0, 2000, 100}, {1, 2000, 100}, {2, 2000, 100}, {3, 2000, 100}, {4, 5000, 0}},
       {true, true, false, false, false}},
      {"a byte now and then does not pass for moving",
       10000,
       {4000, 4000, 6000},
       {{0, 3000, 100}, {1, 3000, 100}, {0, 1, 100}, {0, 1, 100}, {0, 1, 100}, {2, 5000, 0}},
       {true, false, false}},
      {"a frame whose bytes keep coming keeps its place, however early it began",
       2300000,
       {2200000, 200000, 200000},
       {{0, 100000, 100}, {1, 100000, 1000}, {0, 2000000, 0}, {2, 150000, 0}},
       {false, true, false}},
      {"an early burst buys no credit for later",
       2200000,
       {2100000, 200000, 200000},
       {{0, 2000000, 1000}, {1, 100000, 1000}, {2, 150000, 0}},
       {true, false, false}},
  };
  test::FlagGuard<int32_t> half(&FLAGS_rpc_half_frame_timeout_s, 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(WaitNoPartialFrameBytes());
    test::FlagGuard<int64_t> budget(&FLAGS_rpc_max_partial_frame_bytes, c.budget);
    std::vector<std::string> calls;
    std::vector<size_t> sent(c.attachments.size(), 0);
    std::vector<test::RawConn> conns;
    for (size_t i = 0; i < c.attachments.size(); ++i) {
      calls.push_back(EchoCall(static_cast<int64_t>(i + 1), std::string(c.attachments[i], 'a'), false));
      const std::string ip = "127.0.0." + std::to_string(i + 2);
      conns.push_back(ConnectFrom(ip.c_str(), server_.listen_address()));
      ASSERT_NE(-1, conns.back().fd());
    }
    int64_t held = 0;
    for (size_t k = 0; k < c.steps.size(); ++k) {
      const Step& step = c.steps[k];
      ASSERT_TRUE(conns[step.conn].SendAll(calls[step.conn].substr(sent[step.conn], step.bytes)));
      sent[step.conn] += step.bytes;
      held += static_cast<int64_t>(step.bytes);
      if (k + 1 < c.steps.size()) {
        ASSERT_TRUE(WaitPartialFrameBytes(held)) << "step " << k;
      }
      AdvanceCoarseClockForTest(step.then_ms);
    }
    for (size_t i = 0; i < conns.size(); ++i) {
      if (c.closed[i]) {
        EXPECT_TRUE(conns[i].WaitClosedByPeer(30000)) << "connection " << i;
      }
    }
    // The rest of the calls must not pass the budget again.
    __atomic_store_n(&FLAGS_rpc_max_partial_frame_bytes, INT64_MAX, __ATOMIC_RELAXED);
    for (size_t i = 0; i < conns.size(); ++i) {
      if (c.closed[i]) continue;
      std::string frame;
      RpcMeta meta;
      std::string body;
      ASSERT_TRUE(conns[i].SendAll(calls[i].substr(sent[i])));
      ASSERT_TRUE(conns[i].ReadFrame(&frame, 30000)) << "connection " << i;
      ASSERT_TRUE(test::ParseRpcFrame(frame, &meta, &body));
      EXPECT_EQ(0, meta.response().error_code()) << "connection " << i;
    }
  }
}

TEST_F(HostilePeerTest, CompressedBodiesWaitingCountAsBeingDecompressed) {
  // The budget is nearly taken (as by bodies in flight): a compressed request is refused with 1011
  // before its body is kept, though what it decompresses to would fit; with room again it is served.
  constexpr int64_t kBudget = 1 << 20;
  test::FlagGuard<int64_t> budget(&FLAGS_rpc_max_decompressing_bytes, kBudget);
  RpcMeta meta;
  meta.mutable_request()->set_service_name("quarn.tarn.rpc.test.EchoService");
  meta.mutable_request()->set_method_name("Echo");
  meta.set_compress_type(1);
  EchoRequest request;
  std::mt19937 random(7);
  std::string noise(200, '\0');
  for (char& c : noise) c = static_cast<char>(random());
  request.set_message(noise);  // does not compress: the body on the wire is the larger
  std::string body;
  ASSERT_TRUE(test::LibraryCompress(1, request.SerializeAsString(), &body));
  ASSERT_GT(body.size(), request.ByteSizeLong());
  const uint64_t taken = kBudget - body.size() + 1 - internal::DecompressedBytesInFlight();
  ASSERT_TRUE(internal::ChargeDecompressing(taken));
  test::RawConn conn;
  ASSERT_TRUE(conn.Connect(server_.listen_address()));
  std::string frame;
  std::string reply;
  RpcMeta reply_meta;
  meta.set_correlation_id(1);
  ASSERT_TRUE(conn.SendAll(test::MakeRpcFrame(meta, body)));
  ASSERT_TRUE(conn.ReadFrame(&frame, 30000));
  ASSERT_TRUE(test::ParseRpcFrame(frame, &reply_meta, &reply));
  EXPECT_EQ(EOVERCROWDED, reply_meta.response().error_code()) << reply_meta.response().error_text();
  internal::ReleaseDecompressing(taken);
  meta.set_correlation_id(2);
  ASSERT_TRUE(conn.SendAll(test::MakeRpcFrame(meta, body)));
  ASSERT_TRUE(conn.ReadFrame(&frame, 30000));
  ASSERT_TRUE(test::ParseRpcFrame(frame, &reply_meta, &reply));
  EXPECT_EQ(0, reply_meta.response().error_code()) << reply_meta.response().error_text();
}

TEST_F(HostilePeerTest, RequestsHeldByCallsInProgressShareOneBudget) {
  // Handlers that keep their calls keep the parsed requests: past the budget a request is refused
  // with 1011 (however it is encoded), and served again once the calls in progress gave theirs back.
  test::FlagGuard<int64_t> budget(&FLAGS_rpc_max_request_bytes_in_flight, 300 * 1024);
  const std::string big(200 * 1024, 'b');
  auto reply_code = [](test::RawConn* conn, int64_t* cid_out) {
    std::string frame;
    std::string body;
    RpcMeta meta;
    if (!conn->ReadFrame(&frame, 30000) || !test::ParseRpcFrame(frame, &meta, &body)) return -1;
    *cid_out = meta.correlation_id();
    return meta.response().error_code();
  };
  test::RawConn parked;
  ASSERT_TRUE(parked.Connect(server_.listen_address()));
  ASSERT_TRUE(parked.SendAll(EchoCall(1, big, false, 1, "park")));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (service_.Parked() < 1 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(1u, service_.Parked());
  test::RawConn other;
  ASSERT_TRUE(other.Connect(server_.listen_address()));
  int64_t cid = 0;
  ASSERT_TRUE(other.SendAll(EchoCall(2, big, false)));
  EXPECT_EQ(EOVERCROWDED, reply_code(&other, &cid));
  EXPECT_EQ(2, cid);
  // Small requests still fit beside the parked one.
  ASSERT_TRUE(other.SendAll(EchoCall(3, std::string(1024, 's'), false)));
  EXPECT_EQ(0, reply_code(&other, &cid));
  service_.Unpark();
  EXPECT_EQ(0, reply_code(&parked, &cid));
  EXPECT_EQ(1, cid);
  ASSERT_TRUE(other.SendAll(EchoCall(4, big, false)));
  EXPECT_EQ(0, reply_code(&other, &cid));
  EXPECT_EQ(4, cid);
}

// Whether an Echo call on `conn` is answered (the server kept the connection).
bool Served(test::RawConn* conn) {
  std::string frame;
  return conn->fd() >= 0 && conn->SendAll(EchoCall(1, "", false)) && conn->ReadFrame(&frame, 30000);
}

// A call answered with `reply_bytes` of attachment, at once or when the test unparks it.
std::string ReplyCall(int64_t cid, size_t reply_bytes, bool park) {
  return EchoCall(cid, "", false, 1, std::string(park ? "park " : "") + "reply " + std::to_string(reply_bytes));
}

// Waits until `cond` holds; false after a minute (a safety net far beyond any delay of load).
template <typename Cond>
bool WaitUntil(Cond cond) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// The bytes waiting on the server's connections once the sockets of peers that do not read are full:
// the total has not moved for 200 polls in a row.
int64_t SettledUnwrittenBytes() {
  int64_t last = -1;
  int same = 0;
  WaitUntil([&] {
    const int64_t now = Connection::accepted_unwritten_bytes();
    same = now == last ? same + 1 : 0;
    last = now;
    return same >= 200;
  });
  return last;
}

// The replies a peer reads: each frame whole, answered without error, of `frame_bytes` (when not 0).
bool ReadsReplies(test::RawConn* conn, int count, size_t frame_bytes = 0) {
  for (int i = 0; i < count; ++i) {
    std::string frame;
    RpcMeta meta;
    std::string body;
    if (!conn->ReadFrame(&frame, 30000) || !test::ParseRpcFrame(frame, &meta, &body)) return false;
    if (meta.response().error_code() != 0 || (frame_bytes != 0 && frame.size() != frame_bytes)) return false;
  }
  return true;
}

TEST_F(HostilePeerTest, PastTheUnwrittenBudgetTheBiggestNonReaderGoesFirst) {
  // Three peers from addresses of their own send cheap calls with replies of kReply bytes and never
  // read: 3, 2 and 1 of them. Once their sockets are full and they have not read for a while, a peer
  // that reads makes a call whose reply takes the bytes waiting on all connections past the budget,
  // set from what waits then. The non-readers expected closed are, biggest first; the reader gets its
  // answer whatever it holds, and the non-readers kept get theirs once they read.
  constexpr size_t kReply = 8 << 20;
  const std::vector<int> replies = {3, 2, 1};
  struct Case {
    const char* name;
    int closed;           // of the non-readers, the first this many must go
    size_t reader_reply;  // of the call that passes the budget
  };
  const std::vector<Case> cases = {
      {"at exactly the budget every connection is kept", 0, 1024},
      {"one byte past it the biggest non-reader goes", 1, 1024},
      {"a reader holding more than any non-reader is not the one closed", 1, 3 * kReply + 1024},
      {"one byte more than the biggest holds: the next biggest goes too", 2, 1024},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::FlagGuard<int64_t> budget(&FLAGS_rpc_max_unwritten_bytes, 0);
    ASSERT_TRUE(WaitUntil([] { return Connection::accepted_unwritten_bytes() == 0; }));
    // The reader's reply frame, by the same call made once with no budget.
    test::RawConn reader = ConnectFrom("127.0.0.1", server_.listen_address());
    ASSERT_TRUE(reader.SendAll(ReplyCall(1, c.reader_reply, false)));
    std::string frame;
    ASSERT_TRUE(reader.ReadFrame(&frame, 30000));
    const size_t reader_frame = frame.size();
    // One non-reader after the other, each answered and settled, so that what each holds is known.
    std::vector<test::RawConn> non_readers;
    std::vector<int64_t> held;
    int64_t waiting = 0;
    for (size_t i = 0; i < replies.size(); ++i) {
      const std::string ip = "127.0.0." + std::to_string(i + 2);
      non_readers.push_back(ConnectFrom(ip.c_str(), server_.listen_address()));
      ASSERT_NE(-1, non_readers.back().fd());
      for (int k = 0; k < replies[i]; ++k) ASSERT_TRUE(non_readers.back().SendAll(ReplyCall(k + 1, kReply, true)));
      ASSERT_TRUE(WaitUntil([&] { return service_.Parked() == static_cast<size_t>(replies[i]); }));
      service_.Unpark();
      const int64_t now_waiting = SettledUnwrittenBytes();
      held.push_back(now_waiting - waiting);
      waiting = now_waiting;
    }
    ASSERT_GT(held[0], held[1]);
    ASSERT_GT(held[1], held[2]);
    ASSERT_GT(held[2], 0) << "the sockets took a whole reply";
    AdvanceCoarseClockForTest(2000);  // the non-readers' sockets have taken nothing for two seconds
    // Closing the first `closed - 1` leaves the total one byte over.
    int64_t past = c.closed > 0 ? 1 : 0;
    for (int i = 0; i + 1 < c.closed; ++i) past += held[i];
    const int64_t max = waiting + static_cast<int64_t>(reader_frame) - past;
    __atomic_store_n(&FLAGS_rpc_max_unwritten_bytes, max, __ATOMIC_RELAXED);
    ASSERT_TRUE(reader.SendAll(ReplyCall(1, c.reader_reply, false)));
    EXPECT_TRUE(ReadsReplies(&reader, 1, reader_frame));
    EXPECT_TRUE(WaitUntil([&] { return Connection::accepted_unwritten_bytes() <= max; }))
        << Connection::accepted_unwritten_bytes() << " bytes wait, over " << max;
    for (int i = 0; i < c.closed; ++i) EXPECT_TRUE(non_readers[i].WaitClosedByPeer(30000)) << "non-reader " << i;
    __atomic_store_n(&FLAGS_rpc_max_unwritten_bytes, 0, __ATOMIC_RELAXED);
    for (size_t i = c.closed; i < non_readers.size(); ++i) {
      EXPECT_TRUE(ReadsReplies(&non_readers[i], replies[i])) << "non-reader " << i;
    }
    EXPECT_TRUE(Served(&reader));
  }
}

TEST_F(HostilePeerTest, ABodyThatParsesToManyTimesItsSizeIsChargedWhatItTakes) {
  // Some 48 KiB of snappy that decompress to 1 MiB of two-byte unknown fields, which parse to some
  // 16 MiB: refused against a budget of 4 MiB before anything is parsed; an ordinary call still passes.
  test::FlagGuard<int64_t> budget(&FLAGS_rpc_max_request_bytes_in_flight, 4 << 20);
  EchoRequest request;
  request.set_message("bomb");
  std::string fields;
  for (int i = 0; i < (1 << 19); ++i) fields += std::string("\x78\x00", 2);
  const std::string plain = request.SerializeAsString() + fields;
  std::string body;
  ASSERT_TRUE(test::LibraryCompress(1, plain, &body));
  ASSERT_LT(body.size(), plain.size() / 20);
  RpcMeta meta;
  meta.mutable_request()->set_service_name("quarn.tarn.rpc.test.EchoService");
  meta.mutable_request()->set_method_name("Echo");
  meta.set_compress_type(1);
  meta.set_correlation_id(1);
  test::RawConn conn;
  ASSERT_TRUE(conn.Connect(server_.listen_address()));
  ASSERT_TRUE(conn.SendAll(test::MakeRpcFrame(meta, body)));
  std::string frame;
  std::string reply;
  RpcMeta reply_meta;
  ASSERT_TRUE(conn.ReadFrame(&frame, 30000));
  ASSERT_TRUE(test::ParseRpcFrame(frame, &reply_meta, &reply));
  EXPECT_EQ(EOVERCROWDED, reply_meta.response().error_code()) << reply_meta.response().error_text();
  EXPECT_TRUE(Served(&conn));
}

int64_t RssBytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atoll(line.c_str() + 6) * 1024;
  }
  return 0;
}

#if !defined(TARN_ASAN) && !defined(TARN_TSAN)
// The process's resident bytes once its heap gave back what it can, as a running server's sweep
// does every 10 s.
int64_t TrimmedRssBytes() {
  malloc_trim(0);
  return RssBytes();
}
#endif

TEST_F(HostilePeerTest, SnappyBombsLeaveNoFreedHeapBehind) {
#if defined(TARN_ASAN) || defined(TARN_TSAN)
  GTEST_SKIP() << "the sanitizer's allocator serves malloc, not glibc's heap";
#else
  // Snappy bodies of some 100 to 800 KiB that decompress to 16, 14, ..., 2 MiB of one unknown field,
  // the largest first: each parses into a string of that size, freed when its call is answered. Sent
  // by 8 connections at once, two at a time each, they are parsed and freed on several of the
  // server's threads. Once every call is answered and the heap trimmed, the process is resident
  // within one body of what it was before the bombs: the freed strings went back to the system
  // instead of staying in the arenas of the threads that freed them.
  constexpr int kConns = 8;
  constexpr int kBombs = 8;  // per connection
  constexpr size_t kLargest = size_t{16} << 20;
  std::vector<std::string> frames;
  for (int b = 0; b < kBombs; ++b) {
    const size_t field = kLargest - b * (size_t{2} << 20);
    EchoRequest request;
    request.set_message("bomb");
    std::string plain = request.SerializeAsString();
    plain += std::string("\xa2\x06", 2);  // field 100, length-delimited: unknown to EchoRequest
    for (size_t n = field; n != 0; n >>= 7) {  // its length, a varint
      plain.push_back(static_cast<char>((n & 0x7f) | (n >= 0x80 ? 0x80 : 0)));
    }
    plain.append(field, 'b');
    std::string body;
    ASSERT_TRUE(test::LibraryCompress(1, plain, &body));
    RpcMeta meta;
    meta.mutable_request()->set_service_name("quarn.tarn.rpc.test.EchoService");
    meta.mutable_request()->set_method_name("Echo");
    meta.set_compress_type(1);
    meta.set_correlation_id(b + 1);
    frames.push_back(test::MakeRpcFrame(meta, body));
  }
  std::vector<test::RawConn> conns;
  for (int c = 0; c < kConns; ++c) {
    conns.emplace_back();
    ASSERT_TRUE(conns.back().Connect(server_.listen_address()));
    ASSERT_TRUE(Served(&conns.back()));  // the server's end of the connection is set up
  }
  const int64_t before = TrimmedRssBytes();
  std::atomic<int> answered{0};
  std::vector<std::thread> peers;
  for (int c = 0; c < kConns; ++c) {
    peers.emplace_back([&, c] {
      std::string frame;
      RpcMeta meta;
      std::string reply;
      for (int b = 0; b < kBombs; b += 2) {
        if (!conns[c].SendAll(frames[b]) || !conns[c].SendAll(frames[b + 1])) return;
        for (int i = 0; i < 2; ++i) {
          if (!conns[c].ReadFrame(&frame, 30000) || !test::ParseRpcFrame(frame, &meta, &reply)) return;
          if (meta.response().error_code() == 0) ++answered;
        }
      }
    });
  }
  for (std::thread& t : peers) t.join();
  ASSERT_EQ(kConns * kBombs, answered.load());
  const int64_t after = TrimmedRssBytes();
  EXPECT_LT(after - before, static_cast<int64_t>(kLargest))
      << "resident " << (before >> 10) << " KiB before the bombs, " << (after >> 10) << " KiB after";
#endif
}

TEST_F(HostilePeerTest, ConnectionsFromOneAddressAreCapped) {
  test::FlagGuard<int32_t> per_ip(&FLAGS_rpc_max_connections_per_ip, 3);
  std::vector<test::RawConn> first;
  for (int i = 0; i < 3; ++i) {
    first.push_back(ConnectFrom("127.0.0.1", server_.listen_address()));
    ASSERT_TRUE(Served(&first.back())) << i;
  }
  test::RawConn one_more = ConnectFrom("127.0.0.1", server_.listen_address());
  ASSERT_GE(one_more.fd(), 0);
  EXPECT_TRUE(one_more.WaitClosedByPeer(30000));
  test::RawConn other_address = ConnectFrom("127.0.0.2", server_.listen_address());
  EXPECT_TRUE(Served(&other_address));
  // A closed connection gives its place back.
  first.front().Close();
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (server_.connection_count() > 3 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  test::RawConn again = ConnectFrom("127.0.0.1", server_.listen_address());
  EXPECT_TRUE(Served(&again));
}

TEST(ConnectionReserveTest, KnownPeersGetInPastTheOthersCap) {
  test::FlagGuard<int32_t> max(&FLAGS_rpc_max_connections, 2);
  SoakService service;
  Server server;
  ASSERT_EQ(0, server.AddService(&service, SERVER_DOESNT_OWN_SERVICE));
  ServerOptions options;
  options.is_known_peer = [](const EndPoint& remote) { return endpoint2str(remote).rfind("127.0.0.9:", 0) == 0; };
  ASSERT_EQ(0, server.Start("127.0.0.1:0", &options));
  test::RawConn a = ConnectFrom("127.0.0.1", server.listen_address());
  test::RawConn b = ConnectFrom("127.0.0.2", server.listen_address());
  ASSERT_TRUE(Served(&a));
  ASSERT_TRUE(Served(&b));
  test::RawConn stranger = ConnectFrom("127.0.0.3", server.listen_address());
  ASSERT_GE(stranger.fd(), 0);
  EXPECT_TRUE(stranger.WaitClosedByPeer(30000));
  test::RawConn known = ConnectFrom("127.0.0.9", server.listen_address());
  EXPECT_TRUE(Served(&known));
  server.Stop();
  server.Join();
}

// Anyone on the host can connect from any loopback address: loopback peers use the reserve only for
// a small share, even where the hook names every loopback address known (as the console's rule does).
TEST(ConnectionReserveTest, LoopbackPeersUseTheReserveForASmallShareOnly) {
  test::FlagGuard<int32_t> max(&FLAGS_rpc_max_connections, 2);
  test::FlagGuard<int32_t> share(&FLAGS_rpc_reserved_fds_loopback, 3);
  SoakService service;
  Server server;
  ASSERT_EQ(0, server.AddService(&service, SERVER_DOESNT_OWN_SERVICE));
  ServerOptions options;
  options.is_known_peer = [](const EndPoint& remote) { return (ntohl(remote.ip.s_addr) >> 24) == 127; };
  ASSERT_EQ(0, server.Start("127.0.0.1:0", &options));
  test::RawConn a = ConnectFrom("127.0.0.1", server.listen_address());
  test::RawConn b = ConnectFrom("127.0.0.2", server.listen_address());
  ASSERT_TRUE(Served(&a));
  ASSERT_TRUE(Served(&b));
  // Past the others' cap: the third loopback connection is within the share, the fourth is not.
  test::RawConn third = ConnectFrom("127.0.0.3", server.listen_address());
  EXPECT_TRUE(Served(&third));
  test::RawConn fourth = ConnectFrom("127.0.0.4", server.listen_address());
  ASSERT_GE(fourth.fd(), 0);
  EXPECT_TRUE(fourth.WaitClosedByPeer(30000));
  // A loopback connection that goes gives its share back.
  third.Close();
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (server.connection_count() > 2 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  test::RawConn again = ConnectFrom("127.0.0.5", server.listen_address());
  EXPECT_TRUE(Served(&again));
  server.Stop();
  server.Join();
}

TEST_F(HostilePeerTest, DroppedRepliesAreLoggedAtALimitedRate) {
  test::FlagGuard<int64_t> unwritten(&FLAGS_socket_max_unwritten_bytes, int64_t{1} << 20);
  std::atomic<int> drop_records{0};
  SetLogSink([&](int, const char*, int, const std::string& msg) {
    if (msg.find("Drop response") != std::string::npos) drop_records.fetch_add(1);
  });
  test::RawConn conn;  // never reads
  ASSERT_TRUE(conn.Connect(server_.listen_address()));
  const std::string attachment(64 << 10, 'a');
  std::string calls;
  for (int k = 0; k < 2000; ++k) calls += EchoCall(k, attachment, false);  // 128 MiB of replies
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(conn.SendAll(calls));
  // However slowly the server gets to the calls: once it drops replies, 200 ms more of them.
  auto deadline = start + std::chrono::seconds(60);
  while (drop_records.load() == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  SetLogSink(LogSink());
  EXPECT_GT(drop_records.load(), 0);
  EXPECT_LE(drop_records.load(), 10 * (static_cast<int>(seconds) + 2));
}

void SetSendTimeout(int fd, int ms) {
  struct timeval tv = {ms / 1000, (ms % 1000) * 1000};
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
}

void Reset(test::RawConn* conn) {
  struct linger reset = {1, 0};
  setsockopt(conn->fd(), SOL_SOCKET, SO_LINGER, &reset, sizeof(reset));
  conn->Close();
}

TEST_F(HostilePeerTest, SoakOfHostilePeersWhileANormalClientIsServed) {
  const char* env = std::getenv("RPC_SOAK_SECONDS");
  const int seconds = env != nullptr && std::atoi(env) > 0 ? std::atoi(env) : 3;
  test::FlagGuard<int32_t> idle(&FLAGS_rpc_idle_timeout_s, 2);
  test::FlagGuard<int32_t> half(&FLAGS_rpc_half_frame_timeout_s, 1);
  test::FlagGuard<int64_t> unwritten(&FLAGS_socket_max_unwritten_bytes, int64_t{16} << 20);
  const EndPoint server = server_.listen_address();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  auto running = [&] { return std::chrono::steady_clock::now() < deadline; };
  // The normal client, connected before the flood (a connect during it may wait for the kernel's SYN
  // retries once the listen queue is full); below, one call every 10 ms, each must succeed.
  Channel channel;
  ChannelOptions options;
#if defined(TARN_TSAN)
  // ThreadSanitizer slows the runtime many times over: under the flood a normal call was seen to take
  // seconds there. What is checked is that every call succeeds.
  options.timeout_ms = 20000;
#else
  options.timeout_ms = 3000;
#endif
  ASSERT_EQ(0, channel.Init(endpoint2str(server).c_str(), &options));
  test::EchoService_Stub stub(&channel);
  {
    Controller cntl;
    EchoRequest request;
    request.set_message("connect");
    EchoResponse response;
    stub.Echo(&cntl, &request, &response, nullptr);
    ASSERT_FALSE(cntl.Failed()) << cntl.ErrorText();
  }
  std::atomic<int64_t> random_frames{0}, resets{0}, never_read{0}, idle_or_half{0};
  std::vector<std::thread> peers;

  // Random frames: garbage, and headers of both kinds with random metas and bodies.
  for (int t = 0; t < 2; ++t) {
    peers.emplace_back([&, t] {
      std::mt19937_64 rng(1234 + t);
      while (running()) {
        test::RawConn conn;
        if (!conn.Connect(server)) continue;
        SetSendTimeout(conn.fd(), 500);
        std::string bytes;
        int kind = static_cast<int>(rng() % 3);
        if (kind > 0) bytes = kind == 1 ? "PRPC" : "STRM";
        size_t meta = rng() % 64, body = meta + rng() % 256;
        if (rng() % 8 == 0) body = rng() % (256u << 20);  // claims a huge body it never sends
        for (uint32_t v : {static_cast<uint32_t>(body), static_cast<uint32_t>(meta)}) {
          for (int shift = 24; shift >= 0; shift -= 8) bytes.push_back(static_cast<char>((v >> shift) & 0xFF));
        }
        size_t n = std::min<size_t>(body, 300);
        for (size_t i = 0; i < n; ++i) bytes.push_back(static_cast<char>(rng()));
        conn.SendAll(bytes);
        if (rng() % 2) Reset(&conn);
        random_frames.fetch_add(1);
      }
    });
  }
  // Stream opens whose connections are reset at once.
  for (int t = 0; t < 2; ++t) {
    peers.emplace_back([&] {
      while (running()) {
        test::RawConn conn;
        if (!conn.Connect(server)) continue;
        SetSendTimeout(conn.fd(), 500);
        std::string calls;
        for (int k = 0; k < 8; ++k) calls += EchoCall(k, "", true, 100 + k);
        conn.SendAll(calls);
        Reset(&conn);
        resets.fetch_add(1);
      }
    });
  }
  // Clients that never read: calls with big responses and stream opens, pipelined.
  for (int t = 0; t < 2; ++t) {
    peers.emplace_back([&] {
      const std::string attachment(64 << 10, 'a');
      while (running()) {
        test::RawConn conn;
        if (!conn.Connect(server)) continue;
        SetSendTimeout(conn.fd(), 500);
        for (int k = 0; k < 2000 && running(); ++k) {
          if (!conn.SendAll(EchoCall(k, attachment, k % 4 == 0, 1000 + k))) break;
        }
        never_read.fetch_add(1);
      }
    });
  }
  // Idle connections and half-sent frames, 50 of each at a time.
  peers.emplace_back([&] {
    std::vector<test::RawConn> held;
    while (running()) {
      for (int k = 0; k < 100; ++k) {
        test::RawConn conn;
        if (!conn.Connect(server)) continue;
        if (k % 2 == 1) conn.SendAll(EchoCall(k, "", false).substr(0, 5 + k % 20));
        held.push_back(std::move(conn));
        idle_or_half.fetch_add(1);
      }
      for (int i = 0; i < 30 && running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      held.clear();
    }
  });

  int64_t calls = 0, failures = 0, max_rss = 0;
  int64_t max_latency_us = 0;
  std::string first_failure;
  while (running()) {
    Controller cntl;
    EchoRequest request;
    request.set_message("normal");
    EchoResponse response;
    stub.Echo(&cntl, &request, &response, nullptr);
    ++calls;
    if (cntl.Failed()) {
      if (failures++ == 0) first_failure = cntl.ErrorText();
    } else {
      max_latency_us = std::max<int64_t>(max_latency_us, cntl.latency_us());
    }
    int64_t rss = RssBytes();
    max_rss = std::max(max_rss, rss);
    if (calls % 500 == 0) {
      std::printf("soak: %lld calls, RSS %lld MB, %zu connections, %zu streams\n",
                  static_cast<long long>(calls), static_cast<long long>(rss >> 20), server_.connection_count(),
                  internal::StreamRegistry::Get().size());
      std::fflush(stdout);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  for (auto& p : peers) p.join();
  max_rss = std::max(max_rss, RssBytes());
  std::printf(
      "soak %ds: random-frame peers %lld, reset stream openers %lld, never-read clients %lld, idle/half "
      "connections %lld; normal calls %lld, failed %lld, max latency %lld us; max RSS %lld MB\n",
      seconds, static_cast<long long>(random_frames.load()), static_cast<long long>(resets.load()),
      static_cast<long long>(never_read.load()), static_cast<long long>(idle_or_half.load()),
      static_cast<long long>(calls), static_cast<long long>(failures), static_cast<long long>(max_latency_us),
      static_cast<long long>(max_rss >> 20));
  EXPECT_EQ(0, failures) << first_failure;
  EXPECT_GT(calls, 0);
#if !defined(TARN_ASAN) && !defined(TARN_TSAN)
  // (AddressSanitizer keeps freed memory in quarantine, ThreadSanitizer adds its shadow and history
  // memory: no bound on RSS there.)
  EXPECT_LT(max_rss, int64_t{256} << 20);
#endif
}

}  // namespace
}  // namespace rpc
}  // namespace tarn
}  // namespace quarn
