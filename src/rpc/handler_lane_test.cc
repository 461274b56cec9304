// HandlerLane: who runs next (the lightest caller, equals in turn), the queue's bounds (the caller or
// the heaviest caller's newest call refused), the running bound per address, the reserve for light
// callers, waiting calls past their deadline, decaying usage, and the lane's end; on a fake clock that
// each call moves on by what it takes, one lane thread held by a gate where order matters. Then a
// server whose flooded service runs on a lane: thousands of calls waiting on a mutex the test holds,
// over 1, 8 and 64 connections and as many addresses, refused ones sent again at once, while a caller
// of another service (a peer's keep-alive) is answered within its one-second time-out; and slow calls
// from many addresses, one each in flight, beside a light client that is answered within a second.
#include "rpc/handler_lane.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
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

uint32_t Ip(const char* dotted) { return inet_addr(dotted); }

constexpr int64_t kMs = 1000;

// What the calls of a lane did, in order, and the fake clock they move on.
class Journal {
 public:
  std::atomic<int64_t> clock{1};

  void Add(const std::string& event) {
    std::lock_guard<std::mutex> lock(mu_);
    events_.push_back(event);
    cv_.notify_all();
  }
  bool WaitFor(size_t n, std::chrono::milliseconds within = std::chrono::seconds(20)) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, within, [&] { return events_.size() >= n; });
  }
  std::vector<std::string> events() {
    std::lock_guard<std::mutex> lock(mu_);
    return events_;
  }
  HandlerLane::Clock Clock() {
    return [this] { return clock.load(); };
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> events_;
};

// Opens once; calls that wait on it hold their lane thread until then.
class Gate {
 public:
  void Enter() {
    std::unique_lock<std::mutex> lock(mu_);
    ++entered_;
    cv_.notify_all();
    cv_.wait(lock, [this] { return open_; });
  }
  bool WaitEntered(int n) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(20), [&] { return entered_ >= n; });
  }
  void Open() {
    std::lock_guard<std::mutex> lock(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int entered_ = 0;
  bool open_ = false;
};

// A call that takes `cost_us` of the journal's clock (after its gate, if any) and writes "<name>" when
// it ran, "<name> refused: <why>" when it was refused.
class Recorded final : public LaneCall {
 public:
  Recorded(Journal* journal, std::string name, int64_t cost_us, Gate* gate = nullptr, int64_t deadline_us = 0)
      : journal_(journal), name_(std::move(name)), cost_us_(cost_us), gate_(gate), deadline_us_(deadline_us) {}
  void Run() override {
    if (gate_ != nullptr) gate_->Enter();
    journal_->clock.fetch_add(cost_us_);
    journal_->Add(name_);
    delete this;
  }
  void Refuse(const std::string& text) override {
    journal_->Add(name_ + " refused: " + text);
    delete this;
  }
  int64_t deadline_us() const override { return deadline_us_; }

 private:
  Journal* const journal_;
  const std::string name_;
  const int64_t cost_us_;
  Gate* const gate_;
  const int64_t deadline_us_;
};

HandlerLaneOptions Options(int threads, int running_per_address = 0, int queued = 0, int queued_per_address = 0) {
  HandlerLaneOptions options;
  options.name = "test";
  options.what = "service test.Service";
  options.threads = [threads] { return threads; };
  options.running_per_address = [running_per_address] { return running_per_address; };
  options.queued = [queued] { return queued; };
  options.queued_per_address = [queued_per_address] { return queued_per_address; };
  options.queued_name = "queued_setting";
  options.queued_per_address_name = "queued_per_address_setting";
  return options;
}

// Runs one call of `address` that takes `cost_us`, and waits for it: the address's and the lane's
// history.
void Teach(HandlerLane* lane, Journal* journal, uint32_t address, int64_t cost_us) {
  const size_t before = journal->events().size();
  lane->Push(address, new Recorded(journal, "history", cost_us));
  ASSERT_TRUE(journal->WaitFor(before + 1));
  ASSERT_TRUE(Eventually([&] { return lane->running() == 0; }));
}

// Calls of no cost from an address of their own, until the lane's mean call takes next to nothing: then
// no caller is lighter than it, so the reserve stays shut and the one thread serves the calls in order.
void ShutTheReserve(HandlerLane* lane, Journal* journal) {
  for (int i = 0; i < 96; ++i) ASSERT_NO_FATAL_FAILURE(Teach(lane, journal, Ip("10.9.9.9"), 0));
}

// The events after the first `skip`.
std::vector<std::string> After(Journal* journal, size_t skip) {
  std::vector<std::string> events = journal->events();
  return std::vector<std::string>(events.begin() + static_cast<std::ptrdiff_t>(std::min(skip, events.size())),
                                  events.end());
}

TEST(HandlerLaneTest, TheLightestCallerRunsFirst) {
  Journal journal;
  HandlerLane lane(Options(1), journal.Clock());
  const uint32_t heavy = Ip("10.0.0.1"), light = Ip("10.0.0.2"), fresh = Ip("10.0.0.3"), holder = Ip("10.0.0.9");
  ASSERT_NO_FATAL_FAILURE(Teach(&lane, &journal, heavy, 400 * kMs));
  ASSERT_NO_FATAL_FAILURE(Teach(&lane, &journal, light, 2 * kMs));
  ASSERT_NO_FATAL_FAILURE(ShutTheReserve(&lane, &journal));
  const size_t skip = journal.events().size();
  Gate gate;
  lane.Push(holder, new Recorded(&journal, "held", 0, &gate));
  ASSERT_TRUE(gate.WaitEntered(1));
  // The heavy caller came first, the light one last; the fresh one is charged a call of the lane's,
  // which takes next to nothing now.
  lane.Push(heavy, new Recorded(&journal, "heavy 1", 400 * kMs));
  lane.Push(heavy, new Recorded(&journal, "heavy 2", 400 * kMs));
  lane.Push(fresh, new Recorded(&journal, "fresh", 2 * kMs));
  lane.Push(light, new Recorded(&journal, "light", 2 * kMs));
  EXPECT_EQ(lane.queued(), 4);
  gate.Open();
  ASSERT_TRUE(journal.WaitFor(skip + 5));
  EXPECT_EQ(After(&journal, skip), (std::vector<std::string>{"held", "fresh", "light", "heavy 1", "heavy 2"}));
}

// Callers whose calls take alike are served in turns, each as many as the others, in the order they came.
TEST(HandlerLaneTest, EqualCallersTakeTurns) {
  Journal journal;
  HandlerLane lane(Options(1), journal.Clock());
  const uint32_t a = Ip("10.0.0.1"), b = Ip("10.0.0.2"), holder = Ip("10.0.0.9");
  ASSERT_NO_FATAL_FAILURE(Teach(&lane, &journal, a, 10 * kMs));
  ASSERT_NO_FATAL_FAILURE(Teach(&lane, &journal, b, 10 * kMs));
  ASSERT_NO_FATAL_FAILURE(ShutTheReserve(&lane, &journal));
  const size_t skip = journal.events().size();
  Gate gate;
  lane.Push(holder, new Recorded(&journal, "held", 0, &gate));
  ASSERT_TRUE(gate.WaitEntered(1));
  for (const char* name : {"a1", "a2", "a3"}) lane.Push(a, new Recorded(&journal, name, 10 * kMs));
  for (const char* name : {"b1", "b2", "b3"}) lane.Push(b, new Recorded(&journal, name, 10 * kMs));
  gate.Open();
  ASSERT_TRUE(journal.WaitFor(skip + 7));
  const std::vector<std::string> order = After(&journal, skip);
  // b's history is younger (taught after a's call, which moved the clock on), so b weighs a little
  // more: a starts, then they alternate.
  EXPECT_EQ(order, (std::vector<std::string>{"held", "a1", "b1", "a2", "b2", "a3", "b3"}));
}

// Past its address's bound a call is refused; past the total, a lighter caller's call takes the place
// of the heaviest caller's newest, and the heaviest caller's own is refused.
TEST(HandlerLaneTest, AFullQueueRefusesTheHeaviestCaller) {
  Journal journal;
  HandlerLane lane(Options(1, 0, /*queued=*/3, /*queued_per_address=*/2), journal.Clock());
  const uint32_t heavy = Ip("10.0.0.1"), light = Ip("10.0.0.2"), holder = Ip("10.0.0.9");
  ASSERT_NO_FATAL_FAILURE(Teach(&lane, &journal, heavy, 400 * kMs));
  ASSERT_NO_FATAL_FAILURE(Teach(&lane, &journal, light, 1 * kMs));
  ASSERT_NO_FATAL_FAILURE(ShutTheReserve(&lane, &journal));
  const size_t skip = journal.events().size();
  Gate gate;
  lane.Push(holder, new Recorded(&journal, "held", 0, &gate));
  ASSERT_TRUE(gate.WaitEntered(1));
  lane.Push(heavy, new Recorded(&journal, "heavy 1", 400 * kMs));
  lane.Push(heavy, new Recorded(&journal, "heavy 2", 400 * kMs));
  lane.Push(heavy, new Recorded(&journal, "heavy 3", 400 * kMs));  // past its own two
  lane.Push(light, new Recorded(&journal, "light 1", 1 * kMs));    // the third: the total is full
  lane.Push(light, new Recorded(&journal, "light 2", 1 * kMs));    // takes heavy 2's place
  lane.Push(heavy, new Recorded(&journal, "heavy 4", 400 * kMs));  // the heaviest: refused
  EXPECT_EQ(lane.queued(), 3);
  gate.Open();
  ASSERT_TRUE(journal.WaitFor(skip + 7));
  EXPECT_EQ(After(&journal, skip),
            (std::vector<std::string>{
                "heavy 3 refused: Reached 2 waiting calls of service test.Service from 10.0.0.1 "
                "(queued_per_address_setting)",
                "heavy 2 refused: Reached 3 waiting calls of service test.Service (queued_setting): a lighter "
                "caller's call took this one's place",
                "heavy 4 refused: Reached 3 waiting calls of service test.Service (queued_setting)", "held",
                "light 1", "light 2", "heavy 1"}));
}

// An address at its running bound waits while the others' calls run beside it.
TEST(HandlerLaneTest, AnAddressAtItsRunningBoundWaitsWhileOthersRun) {
  Journal journal;
  HandlerLane lane(Options(4, /*running_per_address=*/1), journal.Clock());
  const uint32_t a = Ip("10.0.0.1"), b = Ip("10.0.0.2");
  Gate first, second, other;
  lane.Push(a, new Recorded(&journal, "a1", 0, &first));
  lane.Push(a, new Recorded(&journal, "a2", 0, &second));
  lane.Push(b, new Recorded(&journal, "b1", 0, &other));
  ASSERT_TRUE(first.WaitEntered(1));
  ASSERT_TRUE(other.WaitEntered(1));
  EXPECT_EQ(lane.running_from(a), 1);
  EXPECT_EQ(lane.queued(), 1);
  first.Open();
  ASSERT_TRUE(second.WaitEntered(1));
  EXPECT_EQ(lane.running_from(a), 1);
  second.Open();
  other.Open();
  ASSERT_TRUE(journal.WaitFor(3));
}

// With every thread held by slow callers, a light caller's call runs at once on the reserve, one at a
// time; a heavy or a fresh caller's waits.
TEST(HandlerLaneTest, TheReserveIsForLightCallers) {
  Journal journal;
  HandlerLane lane(Options(2), journal.Clock());
  ASSERT_EQ(HandlerLane::ReserveOf(2), 1);
  const uint32_t slow1 = Ip("10.0.0.1"), slow2 = Ip("10.0.0.2"), light = Ip("10.0.0.3"), fresh = Ip("10.0.0.4");
  ASSERT_NO_FATAL_FAILURE(Teach(&lane, &journal, slow1, 400 * kMs));
  ASSERT_NO_FATAL_FAILURE(Teach(&lane, &journal, light, 1 * kMs));
  Gate slow_gate;
  lane.Push(slow1, new Recorded(&journal, "slow 1", 400 * kMs, &slow_gate));
  lane.Push(slow2, new Recorded(&journal, "slow 2", 400 * kMs, &slow_gate));
  ASSERT_TRUE(slow_gate.WaitEntered(2));
  lane.Push(slow1, new Recorded(&journal, "slow 3", 400 * kMs));
  lane.Push(fresh, new Recorded(&journal, "fresh", 1 * kMs));
  Gate light_gate;
  lane.Push(light, new Recorded(&journal, "light 1", 1 * kMs, &light_gate));
  ASSERT_TRUE(light_gate.WaitEntered(1));
  EXPECT_EQ(lane.running(), 3);
  // The reserve is taken: the light caller's next waits like the others.
  lane.Push(light, new Recorded(&journal, "light 2", 1 * kMs));
  EXPECT_EQ(lane.queued(), 3);
  EXPECT_EQ(lane.running(), 3);
  light_gate.Open();
  ASSERT_TRUE(Eventually([&] { return lane.queued() == 2; }));
  slow_gate.Open();
  ASSERT_TRUE(journal.WaitFor(2 + 6));
}

// What makes a call of the lane is what its calls typically take, not a mean that a few long waits
// (rewrites held on a lock) raise past every quick call: a caller whose 1 ms calls are the lane's usual
// ones is not light beside one 1,000 ms call and waits for a thread; one that takes a tenth of that
// still is.
TEST(HandlerLaneTest, AFewLongCallsMakeNoQuickCallerLight) {
  Journal journal;
  HandlerLane lane(Options(1), journal.Clock());
  const uint32_t quick = Ip("10.0.0.1"), waiter = Ip("10.0.0.2"), lighter = Ip("10.0.0.3");
  for (int i = 0; i < 32; ++i) ASSERT_NO_FATAL_FAILURE(Teach(&lane, &journal, quick, 1 * kMs));
  ASSERT_NO_FATAL_FAILURE(Teach(&lane, &journal, lighter, kMs / 10));
  ASSERT_NO_FATAL_FAILURE(Teach(&lane, &journal, waiter, 1000 * kMs));
  Gate held;
  lane.Push(waiter, new Recorded(&journal, "held", 0, &held));
  ASSERT_TRUE(held.WaitEntered(1));
  const size_t before = journal.events().size();
  lane.Push(quick, new Recorded(&journal, "quick", 1 * kMs));
  Gate lighter_gate;
  lane.Push(lighter, new Recorded(&journal, "lighter", kMs / 10, &lighter_gate));
  ASSERT_TRUE(lighter_gate.WaitEntered(1));  // on the reserve, beside the held call
  EXPECT_EQ(lane.queued(), 1);
  lighter_gate.Open();
  ASSERT_TRUE(journal.WaitFor(before + 1));
  EXPECT_EQ(lane.queued(), 1);  // the quick caller's still waits for the held one
  held.Open();
  ASSERT_TRUE(journal.WaitFor(before + 3));
  const std::vector<std::string> events = journal.events();
  EXPECT_EQ(std::vector<std::string>(events.begin() + static_cast<std::ptrdiff_t>(before), events.end()),
            (std::vector<std::string>{"lighter", "held", "quick"}));
}

// While the lane's calls are quick, a call that comes is left to a thread whose call began just now;
// beside calls that have run long (held on a lock) it gets an idle thread at once.
TEST(HandlerLaneTest, ACallBesideLongRunningOnesGetsAThreadAtOnce) {
  Journal journal;
  HandlerLane lane(Options(4), journal.Clock());
  ASSERT_NO_FATAL_FAILURE(ShutTheReserve(&lane, &journal));  // the lane's calls take next to nothing
  Gate held;
  lane.Push(Ip("10.0.0.1"), new Recorded(&journal, "held 1", 0, &held));
  lane.Push(Ip("10.0.0.2"), new Recorded(&journal, "held 2", 0, &held));
  ASSERT_TRUE(held.WaitEntered(2));
  journal.clock.fetch_add(static_cast<int64_t>(10 * HandlerLane::kWakeForCallsOverUs));
  // Each call beside the held ones runs while they are held: the first on a new thread, the second
  // on that thread, idle again by then.
  for (const char* name : {"beside 1", "beside 2"}) {
    const size_t before = journal.events().size();
    lane.Push(Ip("10.0.0.4"), new Recorded(&journal, name, 0));
    // Well before an idle thread's own time-out would find it.
    ASSERT_TRUE(journal.WaitFor(before + 1, std::chrono::milliseconds(HandlerLane::kIdleExitUs / 4000))) << name;
    EXPECT_EQ(journal.events().back(), name);
    ASSERT_TRUE(Eventually([&] { return lane.running() == 2; }));
  }
  const size_t before = journal.events().size();
  held.Open();
  ASSERT_TRUE(journal.WaitFor(before + 2));
}

TEST(HandlerLaneTest, ACallWhoseCallerGaveUpIsRefusedNotRun) {
  Journal journal;
  HandlerLane lane(Options(1), journal.Clock());
  Gate gate;
  lane.Push(Ip("10.0.0.9"), new Recorded(&journal, "held", 0, &gate));
  ASSERT_TRUE(gate.WaitEntered(1));
  const int64_t now = journal.clock.load();
  lane.Push(Ip("10.0.0.1"), new Recorded(&journal, "gave up", 0, nullptr, now + 1000));
  lane.Push(Ip("10.0.0.2"), new Recorded(&journal, "waits", 0, nullptr, now + 5000));
  journal.clock.fetch_add(2000);
  gate.Open();
  ASSERT_TRUE(journal.WaitFor(3));
  const std::vector<std::string> events = journal.events();
  EXPECT_EQ(events[1], "gave up refused: its caller's time-out passed while it waited for lane test");
  EXPECT_EQ(events[2], "waits");
}

// An address's lead over the lane's virtual time shrinks as others' calls start: a 1000 ms call leads
// by 1000 ms, and by 600 ms once another caller's four calls of 100 ms each have started after its own.
TEST(HandlerLaneTest, ALeadShrinksAsOthersAreServed) {
  Journal journal;
  HandlerLane lane(Options(1), journal.Clock());
  const uint32_t a = Ip("10.0.0.1"), b = Ip("10.0.0.2");
  ASSERT_NO_FATAL_FAILURE(Teach(&lane, &journal, a, 1000 * kMs));
  EXPECT_NEAR(lane.lead_of(a), 1000 * kMs, 1);
  for (int i = 0; i < 5; ++i) ASSERT_NO_FATAL_FAILURE(Teach(&lane, &journal, b, 100 * kMs));
  EXPECT_NEAR(lane.lead_of(a), 600 * kMs, 1);
}

// Addresses idle for kForgetAfterUs are forgotten when a new one comes: the table holds the callers of
// late, not every address ever seen.
TEST(HandlerLaneTest, IdleAddressesAreForgotten) {
  Journal journal;
  HandlerLane lane(Options(1), journal.Clock());
  for (int i = 0; i < 100; ++i) {
    ASSERT_NO_FATAL_FAILURE(Teach(&lane, &journal, Ip(("10.1.0." + std::to_string(i + 1)).c_str()), kMs));
  }
  EXPECT_GE(lane.addresses_kept(), 100u);
  journal.clock.fetch_add(HandlerLane::kForgetAfterUs);
  ASSERT_NO_FATAL_FAILURE(Teach(&lane, &journal, Ip("10.2.0.1"), kMs));
  EXPECT_EQ(lane.addresses_kept(), 1u);
  EXPECT_EQ(lane.lead_of(Ip("10.1.0.1")), 0);
}

TEST(HandlerLaneTest, TheEndRefusesWhatWaitsAndJoinsTheThreads) {
  Journal journal;
  auto lane = std::make_unique<HandlerLane>(Options(1), journal.Clock());
  Gate gate;
  lane->Push(Ip("10.0.0.9"), new Recorded(&journal, "held", 0, &gate));
  ASSERT_TRUE(gate.WaitEntered(1));
  lane->Push(Ip("10.0.0.1"), new Recorded(&journal, "waiting", 0));
  std::thread end([&] { lane.reset(); });
  ASSERT_TRUE(journal.WaitFor(1));
  EXPECT_EQ(journal.events()[0], "waiting refused: lane test is stopping");
  gate.Open();
  end.join();
  EXPECT_EQ(journal.events().size(), 2u);
}

// ---- a server with a lane

constexpr char kFloodService[] = "quarn.tarn.rpc.test.EchoService";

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

// Every Echo but a light client's waits for the mutex the test holds, as calls that rewrite versions
// wait for theirs.
class MutexService : public test::EchoService {
 public:
  void Echo(google::protobuf::RpcController*, const EchoRequest* request, EchoResponse* response,
            google::protobuf::Closure* done) override {
    ClosureGuard guard(done);
    response->set_message(request->message());
    if (request->message() == "light") return;
    entered.fetch_add(1);
    std::lock_guard<std::mutex> lock(version_mu);
    const int hold_us = hold_us_each.load();
    if (hold_us > 0) std::this_thread::sleep_for(std::chrono::microseconds(hold_us));
  }
  std::mutex version_mu;
  std::atomic<int> entered{0};
  // How long each call holds the mutex, as one rewrite after another holds it.
  std::atomic<int> hold_us_each{0};
};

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

// The flooded service's lane: small, so that the flood fills it many times over.
constexpr int kLaneThreads = 32;
constexpr int kLanePerAddress = 8;
constexpr int kLaneQueued = 512;
constexpr int kLaneQueuedPerAddress = 64;

void AddFloodLane(Server* server, int threads = kLaneThreads) {
  ASSERT_EQ(server->AddHandlerLane(kFloodService, {},
                                   Options(threads, kLanePerAddress, kLaneQueued, kLaneQueuedPerAddress)),
            0);
}

// Calls waiting on a mutex hold only their lane's threads: a caller of another service (a peer's
// keep-alive) is answered within its time-out, the lane runs and queues no more than its
// bounds, and every flood call ends with its answer or 2004.
TEST(HandlerLaneServerTest, CallsWaitingOnAMutexNeverKeepAnotherServicesCallerWaiting) {
  const int loops = static_cast<int>(Runtime::Get().event_loop_count());
  test::FlagGuard<int32_t> loop_cap(&FLAGS_rpc_max_loop_threads, loops + 8);
  test::FlagGuard<int32_t> worker_cap(&FLAGS_rpc_max_worker_threads, 64);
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
    ASSERT_NO_FATAL_FAILURE(AddFloodLane(&server));
    ASSERT_EQ(server.Start("127.0.0.1:0", nullptr), 0);
    const HandlerLane* lane = server.LaneOf(kFloodService, "Echo");
    ASSERT_NE(lane, nullptr);
    const int running = std::min(kLaneThreads, kLanePerAddress * c.addresses);

    Flood flood(server.listen_address(), c.connections, c.addresses);
    std::unique_lock<std::mutex> held(flooded.version_mu);  // released before the flood's end is awaited
    flood.Start(kInFlight);
    // Under way: as many handlers wait on the mutex as the lane runs, as many calls wait for them as
    // it queues, and the others are refused and sent again.
    ASSERT_TRUE(Eventually([&] { return flooded.entered.load() >= running && flood.limited.load() > kInFlight; }));

#if defined(TARN_TSAN)
    // ThreadSanitizer slows the runtime many times over, and the flood's own clients share it here: a
    // keep-alive beside 3,000 refused calls sent again took over a second there. Without the lane it is
    // never answered (every runtime thread waits on the mutex); what is checked is that it is.
    constexpr int kKeepAliveTimeoutMs = 10000;
#else
    constexpr int kKeepAliveTimeoutMs = 1000;
#endif
    const std::unique_ptr<Channel> peer = ChannelFrom(server.listen_address(), "127.0.9.1", kKeepAliveTimeoutMs);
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
    // No flood address is light (none of their calls ended): the reserve stays unused.
    EXPECT_EQ(flooded.entered.load(), running);
    EXPECT_LE(lane->running(), kLaneThreads);
    EXPECT_LE(lane->queued(), std::min(kLaneQueued, kLaneQueuedPerAddress * c.addresses));
    EXPECT_LE(lane->threads(), kLaneThreads + HandlerLane::ReserveOf(kLaneThreads));

    flood.Stop();
    held.unlock();
    ASSERT_TRUE(flood.WaitEnded());
    EXPECT_GE(flood.answered.load(), running);
    EXPECT_EQ(flood.other.load(), 0) << flood.other_text;
    EXPECT_TRUE(Eventually([&] { return lane->running() == 0 && lane->queued() == 0; }));
  }
}

// A light client of the flooded service, one call at a time from an address of its own, `calls` calls
// `pause` apart: how many were refused or answered later than a second, and the first such.
struct LightAnswers {
  int late_or_refused = 0;
  std::string first;
};
LightAnswers LightCalls(Server* server, int calls, std::chrono::milliseconds pause) {
  LightAnswers out;
  // The one-second time-out is the test: a call answered later fails.
  const std::unique_ptr<Channel> light = ChannelFrom(server->listen_address(), "127.0.9.2", 1000);
  if (light == nullptr) {
    out.late_or_refused = calls;
    out.first = "no channel";
    return out;
  }
  test::EchoService_Stub stub(light.get());
  for (int i = 0; i < calls; ++i) {
    Controller cntl;
    EchoRequest request;
    request.set_message("light");
    EchoResponse response;
    stub.Echo(&cntl, &request, &response, nullptr);
    if (cntl.Failed() && out.late_or_refused++ == 0) out.first = "call " + std::to_string(i) + ": " + cntl.ErrorText();
    std::this_thread::sleep_for(pause);
  }
  return out;
}

// Slow callers from more addresses than the lane has threads, one call each in flight and sent again at
// once: each call holds the mutex a few milliseconds, as one rewrite after another holds it, so they
// pass one at a time and those of 512 addresses take two seconds to come round. A light client that
// called before is answered within a second every time, never refused: it goes before them.
TEST(HandlerLaneServerTest, ALightClientIsServedBesideSlowCallersOfManyAddresses) {
  const int loops = static_cast<int>(Runtime::Get().event_loop_count());
  test::FlagGuard<int32_t> loop_cap(&FLAGS_rpc_max_loop_threads, loops + 8);
  test::FlagGuard<int32_t> worker_cap(&FLAGS_rpc_max_worker_threads, 64);
  for (const int addresses : {64, 512}) {
    SCOPED_TRACE(std::to_string(addresses) + " slow callers");
    MutexService flooded;
    flooded.hold_us_each.store(4000);
    Server server;
    ASSERT_EQ(server.AddService(&flooded, SERVER_DOESNT_OWN_SERVICE), 0);
    ASSERT_NO_FATAL_FAILURE(AddFloodLane(&server, 8));
    ASSERT_EQ(server.Start("127.0.0.1:0", nullptr), 0);
    // The light client's history, before the flood, as a client's that has been calling all along.
    const LightAnswers before = LightCalls(&server, 5, std::chrono::milliseconds(0));
    ASSERT_EQ(before.late_or_refused, 0) << before.first;

    Flood flood(server.listen_address(), addresses, addresses, /*again=*/true);
    flood.Start(addresses);
    ASSERT_TRUE(Eventually([&] { return flood.answered.load() > addresses; }, std::chrono::seconds(60)));

    const LightAnswers light = LightCalls(&server, 50, std::chrono::milliseconds(10));
    EXPECT_EQ(light.late_or_refused, 0) << "the first: " << light.first;

    flood.Stop();
    ASSERT_TRUE(flood.WaitEnded());
    EXPECT_EQ(flood.other.load(), 0) << flood.other_text;
  }
}

}  // namespace
}  // namespace rpc
}  // namespace tarn
}  // namespace quarn
