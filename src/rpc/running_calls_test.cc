// The bound on a service's running calls: what a call's entry counts and when it is refused, as a
// table of cases; and a flood of calls that all wait on one mutex the test holds (as calls that
// rewrite versions wait on theirs), thousands in flight over 1, 8 and 64 connections and as many
// addresses, refused ones sent again at once as an attacker would, while a caller of another service
// (a peer's keep-alive) is answered within its one-second time-out and every flood call ends with its
// answer or 2004. The loop and worker thread caps are small, so the flood would take every thread
// there is without the bound.
#include "rpc/concurrency_limiter.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/eventually_testutil.h"
#include "errno.pb.h"
#include "rpc/channel.h"
#include "rpc/closure.h"
#include "rpc/controller.h"
#include "rpc/flags.h"
#include "rpc/runtime.h"
#include "rpc/server.h"
#include "rpc/test/rpc_testutil.h"

namespace quarn {
namespace tarn {
namespace rpc {
namespace {

using common::testutil::Eventually;
using test::EchoRequest;
using test::EchoResponse;
using Past = RunningCalls::Past;

uint32_t Ip(const char* dotted) { return inet_addr(dotted); }

TEST(RunningCallsTest, ACallPastEitherBoundIsNotCountedUnlessExempt) {
  const uint32_t a = Ip("10.0.0.1");
  const uint32_t b = Ip("10.0.0.2");
  const uint32_t other = Ip("10.0.0.3");
  struct Case {
    const char* name;
    int total;
    int per_address;
    std::vector<uint32_t> running;  // calls under way before, by address
    uint32_t from;
    std::optional<bool> exempt;  // what the exemption answers; none: no exemption
    Past past;
    bool asked;       // the exemption was asked
    int total_after;  // running calls after, in all and from `from`
    int from_after;
  };
  const Case cases[] = {
      {"no bounds", 0, 0, {a, a, b}, a, std::nullopt, Past::kNone, false, 4, 3},
      {"one under the total", 3, 0, {a, b}, a, std::nullopt, Past::kNone, false, 3, 2},
      {"at the total", 2, 0, {a, b}, a, std::nullopt, Past::kTotal, false, 2, 1},
      {"at the total, an address with none running takes the reserve", 4, 0, {a, a, a, a}, b, std::nullopt,
       Past::kNone, false, 5, 1},
      {"at the total and its reserve", 4, 0, {a, a, a, a, other}, b, std::nullopt, Past::kTotal, false, 5, 0},
      {"one under the address's bound", 0, 2, {a, b, b}, a, std::nullopt, Past::kNone, false, 4, 2},
      {"at the address's bound", 0, 2, {a, a}, a, std::nullopt, Past::kPerAddress, false, 2, 2},
      {"another address beside one at its bound", 0, 2, {a, a}, b, std::nullopt, Past::kNone, false, 3, 1},
      {"past both: the total is named", 3, 2, {a, a, b}, a, std::nullopt, Past::kTotal, false, 3, 2},
      {"under both: the exemption is not asked", 4, 2, {a}, a, false, Past::kNone, false, 2, 2},
      {"exempt past the total", 2, 0, {a, b}, a, true, Past::kNone, true, 3, 2},
      {"exempt past the address's bound", 0, 1, {a}, a, true, Past::kNone, true, 2, 2},
      {"not exempt past a bound", 0, 1, {a}, a, false, Past::kPerAddress, true, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunningCalls calls;
    for (uint32_t address : c.running) ASSERT_EQ(calls.Enter(address, 0, 0, {}), Past::kNone);
    bool asked = false;
    std::function<bool()> exempt;
    if (c.exempt) {
      exempt = [&asked, answer = *c.exempt] {
        asked = true;
        return answer;
      };
    }
    EXPECT_EQ(calls.Enter(c.from, c.total, c.per_address, exempt), c.past);
    EXPECT_EQ(asked, c.asked);
    EXPECT_EQ(calls.running(), c.total_after);
    EXPECT_EQ(calls.running_from(c.from), c.from_after);
  }
}

// The reserve past the total is for light callers: an address refused within the last second is one
// of the heavy ones, however few calls it has running when it asks again; one refused only because
// the reserve was full is not.
TEST(RunningCallsTest, AnAddressRefusedLatelyDoesNotTakeTheReserve) {
  const uint32_t heavy = Ip("10.0.0.1");
  const uint32_t light = Ip("10.0.0.2");
  const uint32_t filler = Ip("10.0.0.3");
  int64_t now_ms = 0;
  RunningCalls calls([&now_ms] { return now_ms; });
  for (int i = 0; i < 4; ++i) ASSERT_EQ(calls.Enter(filler, 4, 0, {}), Past::kNone);
  ASSERT_EQ(calls.Enter(heavy, 4, 0, {}), Past::kNone);  // the reserve's one call
  EXPECT_EQ(calls.Enter(light, 4, 0, {}), Past::kTotal);  // the reserve is full
  ASSERT_EQ(calls.Enter(heavy, 4, 0, {}), Past::kTotal);
  calls.Leave(heavy);
  // None running now, but refused a moment ago.
  now_ms += RunningCalls::kRefusalMemoryMs - 1;
  EXPECT_EQ(calls.Enter(heavy, 4, 0, {}), Past::kTotal);
  EXPECT_EQ(calls.Enter(light, 4, 0, {}), Past::kNone);
  calls.Leave(light);
  // Its last refusal (just now) is remembered from then on; once that is old, it is light again.
  now_ms += RunningCalls::kRefusalMemoryMs;
  EXPECT_EQ(calls.Enter(heavy, 4, 0, {}), Past::kNone);
  EXPECT_EQ(calls.running_from(heavy), 1);
}

TEST(RunningCallsTest, ACallThatLeavesMakesRoomForTheNext) {
  const uint32_t a = Ip("10.0.0.1");
  RunningCalls calls;
  ASSERT_EQ(calls.Enter(a, 1, 1, {}), Past::kNone);
  EXPECT_EQ(calls.Enter(a, 1, 1, {}), Past::kTotal);
  calls.Leave(a);
  EXPECT_EQ(calls.running_from(a), 0);
  EXPECT_EQ(calls.Enter(a, 1, 1, {}), Past::kNone);
  calls.Leave(a);
  EXPECT_EQ(calls.running(), 0);
}

// A channel to `server` from the loopback address `local`, whose calls are sent once.
std::unique_ptr<Channel> ChannelFrom(const EndPoint& server, const char* local, int timeout_ms) {
  ChannelOptions options;
  options.timeout_ms = timeout_ms;
  options.max_retry = 0;
  str2endpoint(local, 0, &options.local_side);
  auto channel = std::make_unique<Channel>();
  if (channel->Init(server, &options) != 0) return nullptr;
  return channel;
}

constexpr char kFloodService[] = "quarn.tarn.rpc.test.EchoService";

// Answers at once, then keeps its thread until the test lets it go, as a handler's last destructors
// or a thread descheduled just after the answer would.
class LingeringService : public test::EchoService {
 public:
  void Echo(google::protobuf::RpcController*, const EchoRequest* request, EchoResponse* response,
            google::protobuf::Closure* done) override {
    response->set_message(request->message());
    done->Run();
    std::unique_lock<std::mutex> lock(mu_);
    ++lingering_;
    cv_.notify_all();
    cv_.wait(lock, [this] { return released_; });
    --lingering_;
    cv_.notify_all();
  }
  int lingering() {
    std::lock_guard<std::mutex> lock(mu_);
    return lingering_;
  }
  void Release() {
    std::unique_lock<std::mutex> lock(mu_);
    released_ = true;
    cv_.notify_all();
    cv_.wait(lock, [this] { return lingering_ == 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
  int lingering_ = 0;
};

// A caller that has its answer no longer has its call counted, even while the handler's thread has not
// returned: a client calling one at a time never finds its own last call running, and so is neither
// refused for it nor taken for a heavy caller kept out of the reserve.
TEST(RunningCallsServerTest, ACallLeavesTheCountWithItsAnswer) {
  LingeringService service;
  Server server;
  ASSERT_EQ(server.AddService(&service, SERVER_DOESNT_OWN_SERVICE), 0);
  RunningCallsBound bound;
  bound.total = [] { return 1; };
  bound.per_address = [] { return 1; };
  ASSERT_EQ(server.BoundRunningCalls(kFloodService, std::move(bound)), 0);
  ASSERT_EQ(server.Start("127.0.0.1:0", nullptr), 0);
  const std::unique_ptr<Channel> channel = ChannelFrom(server.listen_address(), "127.0.9.3", 5000);
  ASSERT_NE(channel, nullptr);
  test::EchoService_Stub stub(channel.get());
  for (int i = 0; i < 3; ++i) {
    Controller cntl;
    EchoRequest request;
    request.set_message("one at a time");
    EchoResponse response;
    stub.Echo(&cntl, &request, &response, nullptr);
    EXPECT_FALSE(cntl.Failed()) << "call " << i << ": " << cntl.ErrorText();
    EXPECT_EQ(server.RunningCallsOf(kFloodService), 0) << "after call " << i;
  }
  // Every handler that was let in still holds its thread.
  EXPECT_TRUE(Eventually([&] { return service.lingering() == 3; }));
  service.Release();
}

// Every Echo waits for the mutex the test holds, as calls that rewrite versions wait for theirs.
class MutexService : public test::EchoService {
 public:
  void Echo(google::protobuf::RpcController*, const EchoRequest* request, EchoResponse* response,
            google::protobuf::Closure* done) override {
    ClosureGuard guard(done);
    response->set_message(request->message());
    // A light client's call that takes no lock: what it shows is whether the bound let it in.
    if (request->message() == "light") return;
    entered.fetch_add(1);
    std::lock_guard<std::mutex> lock(version_mu);
  }
  std::mutex version_mu;
  std::atomic<int> entered{0};
};

// A light client of the flooded service: `calls` calls one at a time from an address of its own,
// each sent once the service runs at most `running_at_most` calls, `pause` apart. A call refused 2004
// is sent again 10 ms later, as a client does with the busy code, for as long as `resend_for` from its
// first sending leaves room (none by default); one not answered so is refused. How many were refused,
// the first refusal's text, and how many sendings were repeated.
struct LightRefusals {
  int refused = 0;
  std::string first;
  int resent = 0;
};
LightRefusals LightCalls(Server* server, int calls, int running_at_most, std::chrono::milliseconds pause,
                         std::chrono::milliseconds resend_for = std::chrono::milliseconds(0)) {
  constexpr std::chrono::milliseconds kResendPause(10);
  LightRefusals out;
  auto refuse = [&out](const std::string& why) {
    if (out.refused++ == 0) out.first = why;
  };
  // Whether it gets in, not how fast: room for a sanitizer's pace.
  const std::unique_ptr<Channel> light = ChannelFrom(server->listen_address(), "127.0.9.2", 10000);
  if (light == nullptr) {
    refuse("no channel");
    return out;
  }
  test::EchoService_Stub stub(light.get());
  for (int i = 0; i < calls; ++i) {
    if (!Eventually([&] { return server->RunningCallsOf(kFloodService) <= running_at_most; })) {
      refuse("call " + std::to_string(i) + ": the last one still running");
      continue;
    }
    const auto first_sent = std::chrono::steady_clock::now();
    for (;;) {
      Controller cntl;
      EchoRequest request;
      request.set_message("light");
      EchoResponse response;
      stub.Echo(&cntl, &request, &response, nullptr);
      if (!cntl.Failed()) break;
      if (cntl.ErrorCode() == ELIMIT && std::chrono::steady_clock::now() + kResendPause - first_sent < resend_for) {
        ++out.resent;
        std::this_thread::sleep_for(kResendPause);
        continue;
      }
      refuse("call " + std::to_string(i) + ": " + cntl.ErrorText());
      break;
    }
    std::this_thread::sleep_for(pause);
  }
  return out;
}

// The bystander: a peer's keep-alive, answered at once.
class KeepAliveService : public test::OtherService {
 public:
  void Ping(google::protobuf::RpcController*, const EchoRequest* request, EchoResponse* response,
            google::protobuf::Closure* done) override {
    ClosureGuard guard(done);
    response->set_message(request->message());
  }
};

// `in_flight` calls of the mutex service kept in flight over `connections` channels, from `addresses`
// loopback addresses (127.0.20.1 on), each refused call (with `again`, each answered one too) sent
// again at once until Stop.
class Flood {
 public:
  Flood(const EndPoint& server, int connections, int addresses, bool again = false) : again_(again) {
    for (int c = 0; c < connections; ++c) {
      ChannelOptions options;
      options.timeout_ms = 60000;
      options.connection_group = "flood" + std::to_string(c);
      const int a = c % addresses;
      const std::string local = "127.0." + std::to_string(20 + a / 250) + "." + std::to_string(a % 250 + 1);
      str2endpoint(local.c_str(), 0, &options.local_side);
      auto channel = std::make_unique<Channel>();
      EXPECT_EQ(channel->Init(server, &options), 0);
      channels_.push_back(std::move(channel));
    }
  }
  ~Flood() {
    Stop();
    EXPECT_TRUE(WaitEnded());
  }

  void Start(int in_flight) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      in_flight_ = in_flight;
    }
    for (int i = 0; i < in_flight; ++i) Send(new Call{this, channels_[i % channels_.size()].get()});
  }
  void Stop() { stop_.store(true); }
  bool WaitEnded() {
    std::unique_lock<std::mutex> lock(mu_);
    return ended_.wait_for(lock, std::chrono::seconds(60), [this] { return in_flight_ == 0; });
  }

  std::atomic<int64_t> answered{0};
  std::atomic<int64_t> limited{0};
  std::atomic<int64_t> other{0};
  std::string other_text;  // the first call that ended otherwise; guarded by mu_

 private:
  struct Call {
    Flood* flood;
    Channel* channel;
    Controller cntl;
    EchoRequest request;
    EchoResponse response;
  };

  void Send(Call* call) {
    call->cntl.Reset();
    call->request.set_message("rollback");
    test::EchoService_Stub stub(call->channel);
    stub.Echo(&call->cntl, &call->request, &call->response, NewCallback(this, &Flood::OnDone, call));
  }

  void OnDone(Call* call) {
    if (!call->cntl.Failed()) {
      answered.fetch_add(1);
      if (again_ && !stop_.load()) return Send(call);
    } else if (call->cntl.ErrorCode() == ELIMIT && call->cntl.ErrorText().rfind("Reached ", 0) == 0) {
      limited.fetch_add(1);
      if (!stop_.load()) return Send(call);
    } else {
      other.fetch_add(1);
      std::lock_guard<std::mutex> lock(mu_);
      if (other_text.empty()) other_text = std::to_string(call->cntl.ErrorCode()) + " " + call->cntl.ErrorText();
    }
    delete call;
    std::lock_guard<std::mutex> lock(mu_);
    if (--in_flight_ == 0) ended_.notify_all();
  }

  const bool again_;
  std::vector<std::unique_ptr<Channel>> channels_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::condition_variable ended_;
  int in_flight_ = 0;  // guarded by mu_
};

TEST(RunningCallsFloodTest, CallsWaitingOnAMutexNeverKeepAnotherServicesCallerWaiting) {
  const int loops = static_cast<int>(Runtime::Get().event_loop_count());
  test::FlagGuard<int32_t> loop_cap(&FLAGS_rpc_max_loop_threads, loops + 8);
  test::FlagGuard<int32_t> worker_cap(&FLAGS_rpc_max_worker_threads, 64);
  constexpr int kTotal = 32;
  constexpr int kPerAddress = 8;
  constexpr int kInFlight = 3000;
  const struct {
    int connections;
    int addresses;
  } cases[] = {{1, 1}, {8, 1}, {8, 8}, {64, 64}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.connections) + " connections from " + std::to_string(c.addresses) +
                 " addresses");
    MutexService flooded;
    KeepAliveService keepalive;
    Server server;
    ASSERT_EQ(server.AddService(&flooded, SERVER_DOESNT_OWN_SERVICE), 0);
    ASSERT_EQ(server.AddService(&keepalive, SERVER_DOESNT_OWN_SERVICE), 0);
    RunningCallsBound bound;
    bound.total = [] { return kTotal; };
    bound.per_address = [] { return kPerAddress; };
    ASSERT_EQ(server.BoundRunningCalls(kFloodService, std::move(bound)), 0);
    ASSERT_EQ(server.Start("127.0.0.1:0", nullptr), 0);
    // The flood's addresses fill the total, and those of them left with none running enter the reserve.
    const int running = std::min(kTotal, kPerAddress * c.addresses);
    const int most = kPerAddress * c.addresses > kTotal ? kTotal + RunningCalls::ReserveOf(kTotal) : running;

    Flood flood(server.listen_address(), c.connections, c.addresses);
    std::unique_lock<std::mutex> held(flooded.version_mu);  // released before the flood's end is awaited
    flood.Start(kInFlight);
    // Under way: the handlers wait on the mutex, as many as can get a thread, and the rest are refused
    // and sent again (with the bound: as many as it lets in, and every other call refused at least once).
    ASSERT_TRUE(Eventually([&] {
      return flooded.entered.load() > most || (flooded.entered.load() >= running && flood.limited.load() > kInFlight);
    }));

    // The peer's keep-alive must be answered within a second.
    const std::unique_ptr<Channel> peer = ChannelFrom(server.listen_address(), "127.0.9.1", 1000);
    ASSERT_NE(peer, nullptr);
    test::OtherService_Stub stub(peer.get());
    for (int i = 0; i < 20; ++i) {
      Controller cntl;
      EchoRequest request;
      request.set_message("keepalive");
      EchoResponse response;
      stub.Ping(&cntl, &request, &response, nullptr);
      ASSERT_FALSE(cntl.Failed()) << "keep-alive " << i << ": " << cntl.ErrorText();
    }
    EXPECT_GE(flooded.entered.load(), running);
    EXPECT_LE(flooded.entered.load(), most);
    EXPECT_LE(server.RunningCallsOf(kFloodService), most);

    // A light client of the flooded service, one call at a time from an address of its own, gets in
    // while the flood holds the total, as long as the flood's addresses leave the reserve a call: each
    // address takes at most one of it.
    if (c.addresses <= RunningCalls::ReserveOf(kTotal)) {
      const LightRefusals light = LightCalls(&server, 20, server.RunningCallsOf(kFloodService),
                                             std::chrono::milliseconds(0));
      EXPECT_EQ(light.refused, 0) << "the first: " << light.first;
    }

    flood.Stop();
    held.unlock();
    ASSERT_TRUE(flood.WaitEnded());
    // Each call that got in was answered; every other one was refused with 2004, and nothing else.
    EXPECT_GE(flood.answered.load(), running);
    EXPECT_EQ(flood.other.load(), 0) << flood.other_text;
    // Every call has had its answer, and a call leaves the count before its answer goes.
    EXPECT_TRUE(Eventually([&] { return server.RunningCallsOf(kFloodService) == 0; }));
  }
}

// Heavy callers from many addresses whose calls end and come again at once: each of their addresses,
// between two calls, has none running, but they were refused a moment ago, so the reserve stays the
// light client's.
TEST(RunningCallsFloodTest, ALightClientGetsInBesideHeavyCallersOfManyAddresses) {
  const int loops = static_cast<int>(Runtime::Get().event_loop_count());
  test::FlagGuard<int32_t> loop_cap(&FLAGS_rpc_max_loop_threads, loops + 8);
  test::FlagGuard<int32_t> worker_cap(&FLAGS_rpc_max_worker_threads, 64);
  constexpr int kTotal = 32;
  constexpr int kPerAddress = 8;
  MutexService flooded;
  Server server;
  ASSERT_EQ(server.AddService(&flooded, SERVER_DOESNT_OWN_SERVICE), 0);
  RunningCallsBound bound;
  bound.total = [] { return kTotal; };
  bound.per_address = [] { return kPerAddress; };
  ASSERT_EQ(server.BoundRunningCalls(kFloodService, std::move(bound)), 0);
  ASSERT_EQ(server.Start("127.0.0.1:0", nullptr), 0);

  // The mutex is held a few milliseconds at a time, as one rewrite after another holds it: the calls
  // waiting for it pass in turns and their callers send the next ones.
  std::atomic<bool> pulsing{true};
  std::thread pulse([&] {
    while (pulsing.load()) {
      {
        std::lock_guard<std::mutex> lock(flooded.version_mu);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      // The waiting calls' turn to take it.
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  Flood flood(server.listen_address(), 64, 64, /*again=*/true);
  flood.Start(3000);
  ASSERT_TRUE(Eventually([&] { return flood.limited.load() > 3000 && flood.answered.load() > 1000; }));
  // What the flood's addresses took of the reserve in their first moment, before any was refused, is
  // given back as those calls pass the mutex (on a loaded machine that takes a while); from then on
  // they stay out of it.
  ASSERT_TRUE(Eventually([&] { return server.RunningCallsOf(kFloodService) <= kTotal; }, std::chrono::seconds(30)));

  // Each call is answered within a second of its first sending. On a loaded machine a flood address
  // whose calls are read one at a time looks light until it is refused with one running, and may hold
  // the reserve just as the light client asks: that call is refused and sent again.
  const LightRefusals light = LightCalls(&server, 50, std::numeric_limits<int>::max(), std::chrono::milliseconds(10),
                                         std::chrono::seconds(1));
  EXPECT_EQ(light.refused, 0) << "the first: " << light.first;
  std::printf("the light client sent %d of its calls again\n", light.resent);

  flood.Stop();
  pulsing.store(false);
  pulse.join();
  ASSERT_TRUE(flood.WaitEnded());
  EXPECT_EQ(flood.other.load(), 0) << flood.other_text;
  EXPECT_TRUE(Eventually([&] { return server.RunningCallsOf(kFloodService) == 0; }));
}

}  // namespace
}  // namespace rpc
}  // namespace tarn
}  // namespace quarn
