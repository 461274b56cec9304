// The network layer over the transport library's kernel-TCP transport, end to end in one process: a
// protocol client on its polling thread sends chunk I/O requests over loopback to a serving endpoint on
// another polling thread of the same process, which answers each one through the same library. Each
// endpoint is a transport worker of its own sub-queue, as the layer requires; the process runs one
// transport context (GlobalInit), which serves both.
//
// Cases: requests and their replies, byte-exact; a request refused for the moment (the connection not
// usable yet) and resent, across a reset; a reset of a connection in use, which the transport answers with
// a final refusal (-1719) until it has reconnected; a peer that goes away with requests in flight.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/buffer/ioslice.h"
#include "common/error.h"
#include "common/local_timer.h"
#include "network/common.h"
#include "network/mempool/block_pool.h"
#include "network/messages/message.h"
#include "network/network.h"
#include "network/network_testutil.h"
#include "network/protocol/protocol_client.h"
#include "network/utils/crc_io.h"

namespace quarn {
namespace tarn {
namespace network {
namespace {

using testutil::RecordingDispatcher;

// A safety net for waits on the other thread or the transport, never a pace.
constexpr auto kPatience = std::chrono::seconds(20);

// Both ends in this process on 127.0.0.1 over kernel TCP, both CRCs on. The reply window is long (30 s):
// the tests end requests by it only on the layer's clock (AdvanceUs), so a busy machine never does.
constexpr uint32_t kWindowS = 30;

// The layer's test process option on loopback, with a server domain for the serving endpoint, two
// workers and a region that holds both ends' receive buffers.
InitNetOption LoopbackOption() {
  InitNetOption o = testutil::TcpOption();
  o.ip_addr = "127.0.0.1";
  o.max_io_worker_num = 2;
  o.io_conn_timeout_s = kWindowS;
  o.domains = {DomainOption{YV_SERVICE_CLIENT, 0, 0, 256}, DomainOption{YV_SERVICE_SERVER, 0, 0, 256}};
  o.tcp_mem = 64 << 20;
  return o;
}

// A loopback port nothing listens on now (bound, read and released).
uint16_t FreePort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(a);
  uint16_t port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  close(fd);
  return port;
}

// The serving end: a server worker of its own sub-queue on its own thread, listening on a free loopback
// port, that answers every chunk I/O request with a reply (type 6, the request's seq, result 0) carrying
// the request's data back. Its reply header comes from the thread's head block pool of the layer. It can
// stop polling for a while (Hold: nothing is read or answered) and go away (its listener and the
// connections it accepted close).
class ServingEndpoint {
 public:
  ServingEndpoint() {
    thread_ = std::thread([this] { Main(); });
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [this] { return started_; });
  }
  ~ServingEndpoint() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  ServingEndpoint(const ServingEndpoint&) = delete;
  ServingEndpoint& operator=(const ServingEndpoint&) = delete;

  // 0 when the endpoint could not listen.
  uint16_t port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  int sub_queue() const { return sub_queue_; }
  int received() const { return received_.load(); }
  // While held the thread does not poll: requests stay unread, channels unanswered. Hold(true) returns
  // once the thread's current poll, if any, has ended.
  void Hold(bool hold) {
    std::unique_lock<std::mutex> lock(mu_);
    hold_ = hold;
    cv_.notify_all();
    if (hold) cv_.wait(lock, [this] { return parked_; });
  }
  // Stops listening; the transport closes the connections the listener accepted.
  void GoAway() {
    EntityAddrT addr = Address();
    EXPECT_EQ(TransportInterface::Get()->StopServer(&addr), 0);
  }

 private:
  struct PendingAnswer {
    iovec request[8];
    int request_num = 0;
    void* head = nullptr;
    ServingEndpoint* self = nullptr;
  };

  EntityAddrT Address() const {
    EntityAddrT addr{};
    const in_addr_t ip = htonl(INADDR_LOOPBACK);
    memcpy(addr.ip, &ip, sizeof(ip));
    addr.port = htons(port_);
    return addr;
  }

  void Main() {
    sub_queue_ = GetTlsSubQueueId();
    ThreadInitNetOption option{sub_queue_, {YV_SERVICE_SERVER}};
    const bool worker = ThreadLocalInit(option).Ok();
    TransportInterface* t = TransportInterface::Get();
    if (worker && t->RegisterReceiveCallback(0, static_cast<uint16_t>(sub_queue_), &OnRequests) == 0 &&
        t->RegisterConnectionRxContext(0, static_cast<uint16_t>(sub_queue_), this) == 0 &&
        t->RegisterSendCallback(0, &OnAnswered) == 0) {
      // Another process may take the port between FreePort and the listen: the next one then.
      for (int tries = 0; tries < 16 && port_ == 0; ++tries) {
        port_ = FreePort();
        EntityAddrT addr = Address();
        if (t->StartServer(&addr, 1, nullptr, nullptr) != 0) port_ = 0;
      }
    }
    {
      std::lock_guard<std::mutex> lock(mu_);
      started_ = true;
    }
    cv_.notify_all();
    for (;;) {
      {
        std::unique_lock<std::mutex> lock(mu_);
        parked_ = hold_;
        cv_.notify_all();
        cv_.wait(lock, [this] { return stop_ || !hold_; });
        parked_ = false;
        if (stop_) break;
      }
      PollCompletion(static_cast<uint16_t>(sub_queue_), YV_SERVICE_SERVER, 0, 64);
    }
    if (port_ != 0) GoAway();
    // Answers still in the transport complete (failed) once the connections are gone.
    const auto until = std::chrono::steady_clock::now() + kPatience;
    while (outstanding_ > 0 && std::chrono::steady_clock::now() < until) {
      PollCompletion(static_cast<uint16_t>(sub_queue_), YV_SERVICE_SERVER, 0, 64);
    }
    EXPECT_EQ(outstanding_, 0) << "answers the transport never completed";
    if (worker) ThreadLocalClear();
  }

  static void OnRequests(uint64_t conn, uint16_t sub_queue, uint8_t priority, BufVectorT* msgs, int count,
                         void* context) {
    auto* self = static_cast<ServingEndpoint*>(context);
    for (int i = 0; i < count; ++i) self->AnswerRequest(conn, sub_queue, priority, &msgs[i]);
  }

  void AnswerRequest(uint64_t conn, uint16_t sub_queue, uint8_t priority, BufVectorT* msg) {
    ++received_;
    TransportInterface* t = TransportInterface::Get();
    const Message* request = ValidMessage(msg->iov[0]);
    auto* answer = new PendingAnswer;
    answer->self = this;
    answer->request_num = std::min(msg->iov_num, 8);
    std::copy(msg->iov, msg->iov + answer->request_num, answer->request);
    int64_t len = 0;
    if (request == nullptr || request->type != kChunkIORequestType || msg->iov_num > 8 ||
        !mempool::BlockPool::GetHeadPool()->GetMem(sizeof(Message), &answer->head, &len).Ok()) {
      ADD_FAILURE() << "a request the endpoint cannot answer";
      Drop(answer);
      return;
    }
    uint32_t data_len = 0;
    for (int j = 1; j < msg->iov_num; ++j) data_len += static_cast<uint32_t>(msg->iov[j].iov_len);
    std::string header = testutil::MakeHeader(kChunkIOReplyType, sizeof(Message), data_len);
    testutil::HeaderOf(header)->seq = request->seq;
    memcpy(answer->head, header.data(), header.size());
    iovec reply[8];
    reply[0] = iovec{answer->head, sizeof(Message)};
    std::copy(msg->iov + 1, msg->iov + msg->iov_num, reply + 1);
    BufVectorT vec{reply, msg->iov_num};
    CalcCrc32Io(g_net_option.crc_info, vec);
    Mode mode{1, priority, request->subqueue};
    int sent = 0;
    if (t->SendMessage(conn, sub_queue, &vec, 1, &mode, answer, &sent) != 0) {
      Drop(answer);
      return;
    }
    ++outstanding_;
  }

  static void OnAnswered(uint64_t /*conn*/, void* ctx, uint32_t /*ret*/) {
    auto* answer = static_cast<PendingAnswer*>(ctx);
    ServingEndpoint* self = answer->self;
    --self->outstanding_;
    self->Drop(answer);
  }

  void Drop(PendingAnswer* answer) {
    BufVectorT request{answer->request, answer->request_num};
    TransportInterface::Get()->ReturnMem(&request);
    if (answer->head != nullptr) mempool::BlockPool::GetHeadPool()->ReturnMem(answer->head);
    delete answer;
  }

  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool started_ = false;  // guarded by mu_
  bool stop_ = false;     // guarded by mu_
  bool hold_ = false;     // guarded by mu_
  bool parked_ = false;   // guarded by mu_: the thread saw hold_ and polls no more until it is lifted
  // Written by the thread before started_; constant afterwards.
  uint16_t port_ = 0;
  int sub_queue_ = -1;
  int outstanding_ = 0;  // the thread's own: answers posted and not completed
  std::atomic<int> received_{0};  // requests the endpoint took from the transport
};

class NetworkOverTcpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    common::Error err = GlobalInit(LoopbackOption());
    ASSERT_TRUE(err.Ok()) << err;
    dispatcher_ = testutil::AddRecordingDispatcher({kChunkIOReplyType});
    server_ = std::make_unique<ServingEndpoint>();
    ASSERT_NE(server_->port(), 0) << "the serving endpoint could not listen";
    client_thread_ = std::make_unique<testutil::WorkerThread>();
  }
  void TearDown() override {
    if (client_thread_ != nullptr) client_thread_->Run([this] { client_.reset(); });
    client_thread_.reset();
    server_.reset();
    DispatcherQueue::GetDispatcherQueue()->Clear();
    GlobalClear();
    common::LocalTimer::ResetTestOffset();
  }

  // On the client's thread.
  void Open() {
    client_ = std::make_unique<ProtocolClient>(client_thread_->sub_queue());
    ASSERT_TRUE(client_->Open(server_->address(), IoChannelOption{"DEDICATED", "kernel-tcp", ""}).Ok());
  }
  // Open, and a first request (ctx 1) answered: the connection is in use.
  void OpenInUse() {
    ASSERT_NO_FATAL_FAILURE(Open());
    ASSERT_TRUE(Send("first", 1).Ok());
    ASSERT_TRUE(PollUntil([&] { return dispatcher_->ended.size() == 1; }));
    ASSERT_EQ(dispatcher_->ended[0].ret, 0);
  }
  common::Error Send(const std::string& data, uintptr_t ctx) {
    std::string header = testutil::MakeHeader(kChunkIORequestType, sizeof(Message), 0);
    common::IOSlice slice;
    EXPECT_EQ(slice.append(data), 0);
    return client_->Send(0, server_->sub_queue(), testutil::IovOf(header), slice, reinterpret_cast<void*>(ctx));
  }
  void Poll() { PollCompletion(static_cast<uint16_t>(client_thread_->sub_queue()), YV_SERVICE_CLIENT, 0, 64); }
  // Polls the client's sub-queue until `done` holds; false after kPatience.
  bool PollUntil(const std::function<bool()>& done) {
    const auto until = std::chrono::steady_clock::now() + kPatience;
    while (!done()) {
      if (std::chrono::steady_clock::now() > until) return false;
      Poll();
    }
    return true;
  }
  // Request i's data: n bytes of a pattern of its own.
  static std::string DataOf(size_t i, size_t n) {
    std::string s = testutil::Pattern(n + i);
    return s.substr(i);
  }

  RecordingDispatcher* dispatcher_ = nullptr;
  std::unique_ptr<ServingEndpoint> server_;
  std::unique_ptr<testutil::WorkerThread> client_thread_;
  std::unique_ptr<ProtocolClient> client_;  // used on the client's thread only
};

// Requests of several sizes, each answered with its own data: every one ends once, with result 0 and its
// bytes, through both CRC checks of the real data path.
TEST_F(NetworkOverTcpTest, RequestsGetTheirOwnDataBackByteExact) {
  const std::vector<size_t> sizes = {1, 100, 4096, 16000, 32768};
  client_thread_->Run([&] {
    ASSERT_NO_FATAL_FAILURE(Open());
    for (size_t i = 0; i < sizes.size(); ++i) ASSERT_TRUE(Send(DataOf(i, sizes[i]), i + 1).Ok()) << i;
    ASSERT_TRUE(PollUntil([&] { return dispatcher_->ended.size() == sizes.size(); }));
    std::vector<int> ends(sizes.size(), 0);
    for (const testutil::Ended& e : dispatcher_->ended) {
      const size_t i = reinterpret_cast<uintptr_t>(e.ctx) - 1;
      ASSERT_LT(i, sizes.size());
      ++ends[i];
      EXPECT_EQ(e.ret, 0) << i;
      EXPECT_EQ(e.type, kChunkIOReplyType) << i;
      EXPECT_TRUE(e.attachment == DataOf(i, sizes[i])) << i;
    }
    EXPECT_EQ(ends, std::vector<int>(sizes.size(), 1));
    EXPECT_TRUE(client_->msg_buffer().GetMap().empty());
    EXPECT_EQ(client_->stats().receive_reply_num, sizes.size());
  });
  EXPECT_EQ(server_->received(), static_cast<int>(sizes.size()));
}

// A request sent before the connection can carry it (the client's thread has not polled since the open:
// no channel of it is connected) is refused for the moment and resent. A reset of the connection while
// the resend is due changes nothing for the request: it goes out once the connection is back.
TEST_F(NetworkOverTcpTest, ARequestRefusedForTheMomentIsResentAcrossAReset) {
  client_thread_->Run([&] {
    ASSERT_NO_FATAL_FAILURE(Open());
    ASSERT_TRUE(Send("early", 1).Ok());
    EXPECT_EQ(client_->stats().send_success, 0u) << "the first post was refused, the request waits";
    ASSERT_EQ(client_->msg_buffer().GetMap().size(), 1u);
    TransportInterface::Get()->ResetConnection(client_->conn());
    ASSERT_TRUE(PollUntil([&] { return !dispatcher_->ended.empty(); }));
    ASSERT_EQ(dispatcher_->ended.size(), 1u);
    EXPECT_EQ(dispatcher_->ended[0].ret, 0);
    EXPECT_EQ(dispatcher_->ended[0].attachment, "early");
    EXPECT_GE(client_->stats().send_retry, 1u);
    EXPECT_EQ(client_->stats().send_success, 1u);
  });
}

// A reset of a connection in use takes its channels. The request it caught in flight (posted, unread by
// the peer) is lost with them and ends once, by its time-out. Until the transport has connected new
// channels, a request meets none and is refused at once (-1719, final), leaving nothing in flight; once it
// has, requests are carried again. Each request ends at most once.
TEST_F(NetworkOverTcpTest, AResetEndsTheRequestItCaughtAndRefusesOrCarriesTheNextOnes) {
  client_thread_->Run([&] {
    ASSERT_NO_FATAL_FAILURE(OpenInUse());

    server_->Hold(true);
    ASSERT_TRUE(Send("caught", 2).Ok());
    ASSERT_TRUE(PollUntil([&] { return client_->stats().send_done_success == 2; })) << "handed to the kernel";
    TransportInterface::Get()->ResetConnection(client_->conn());
    server_->Hold(false);

    uintptr_t next = 3;
    ASSERT_TRUE(PollUntil([&] {
      const common::Error sent = Send("after", next);
      if (sent.Ok()) return true;
      EXPECT_EQ(sent.Code(), -1719) << next;
      EXPECT_EQ(client_->msg_buffer().GetMap().size(), 1u) << "only the caught request is in flight";
      ++next;
      return false;
    }));
    ASSERT_TRUE(PollUntil([&] { return dispatcher_->ended.size() == 2; }));
    EXPECT_EQ(dispatcher_->ended[1].ctx, reinterpret_cast<void*>(next));
    EXPECT_EQ(dispatcher_->ended[1].ret, 0);
    EXPECT_EQ(dispatcher_->ended[1].attachment, "after");

    testutil::AdvanceUs(uint64_t{kWindowS} * 1000000 + 1);
    ASSERT_TRUE(PollUntil([&] { return dispatcher_->ended.size() == 3; }));
    EXPECT_EQ(dispatcher_->ended[2].ctx, reinterpret_cast<void*>(2));
    EXPECT_EQ(dispatcher_->ended[2].ret, -error::kNetMessageTimeout);
    for (int i = 0; i < 100; ++i) Poll();
    EXPECT_EQ(dispatcher_->ended.size(), 3u);
    EXPECT_TRUE(client_->msg_buffer().GetMap().empty());
  });
}

// The peer goes away (its listener and the connection it accepted close) with requests it never read: the
// client learns the connection is unavailable, a request sent then ends at once or once, and every request
// in flight ends exactly once, by the reply time-out, when the window has passed on the layer's clock.
TEST_F(NetworkOverTcpTest, APeerThatGoesAwayEndsEachRequestInFlightOnce) {
  constexpr uintptr_t kInFlight = 4;
  client_thread_->Run([&] {
    ASSERT_NO_FATAL_FAILURE(OpenInUse());

    server_->Hold(true);
    for (uintptr_t i = 0; i < kInFlight; ++i) ASSERT_TRUE(Send(DataOf(i, 1000), 10 + i).Ok());
    // Posted and handed to the kernel: the sends complete, no reply comes.
    ASSERT_TRUE(PollUntil([&] { return client_->stats().send_done_success == 1 + kInFlight; }));
    server_->GoAway();
    ASSERT_TRUE(PollUntil([&] { return client_->conn_status() != 0; }));
    const bool late_in_flight = Send("late", 20).Ok();
    EXPECT_EQ(dispatcher_->ended.size(), 1u) << "nothing ends before its time";

    testutil::AdvanceUs(uint64_t{kWindowS} * 1000000 + 1);
    const size_t expected = 1 + kInFlight + (late_in_flight ? 1 : 0);
    ASSERT_TRUE(PollUntil([&] { return dispatcher_->ended.size() >= expected; }));
    for (size_t i = 1; i < dispatcher_->ended.size(); ++i) {
      const testutil::Ended& e = dispatcher_->ended[i];
      EXPECT_NE(e.ret, 0) << e.ctx;
      if (e.ctx != reinterpret_cast<void*>(20)) {
        EXPECT_EQ(e.ret, -error::kNetMessageTimeout) << e.ctx;
      }
    }
    // Each once: more polls after the window end nothing else.
    for (int i = 0; i < 100; ++i) Poll();
    EXPECT_EQ(dispatcher_->ended.size(), expected);
    EXPECT_TRUE(client_->msg_buffer().GetMap().empty());
  });
  EXPECT_EQ(server_->received(), 1) << "the peer read nothing after the first request";
}

}  // namespace
}  // namespace network
}  // namespace tarn
}  // namespace quarn
