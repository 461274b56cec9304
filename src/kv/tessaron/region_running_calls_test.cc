// The region service's bounds on calls that hold threads, as the master serves them beside the slot
// servers' registration, the console and a light client: thousands of StartEntityRollback calls in
// flight, over 1, 8 and 64 connections from as many client addresses, the first one's region read held
// (it holds the entity version lock and every other waits for it), refused ones sent again at once.
// With the waiters unbounded the flood fills the region service's lane, whose threads are its own, so
// the keep-alives and the console are served on theirs; with the waiters bounded (the default) the flood is refused at the
// version lock and leaves the service's running calls to everyone else, a light client's from a new
// address too. Meanwhile each keep-alive and console command is answered within its one-second time-out,
// the heartbeat pass records no fault, and each rollback let in is answered as it always is. The
// loop-thread cap is small, so that the flood would hold every loop without the bounds.
#include <gflags/gflags.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/configs.h"
#include "common/eventually_testutil.h"
#include "errno.pb.h"
#include "kv/tessaron/command_service.h"
#include "kv/tessaron/coordinator_keys.h"
#include "kv/tessaron/kvserver_register_service.h"
#include "kv/tessaron/peer_request.h"
#include "kv/tessaron/proto/master_reply.h"
#include "kv/tessaron/region_service.h"
#include "kv/tessaron/registry_testutil.h"
#include "kv/tessaron/space/slot_view_data.h"
#include "kv/tessaron/tessaron.h"
#include "kv/tessaron/testing/master_settings_testutil.h"
#include "rpc/channel.h"
#include "rpc/closure.h"
#include "rpc/concurrency_limiter.h"
#include "rpc/controller.h"
#include "rpc/flags.h"
#include "rpc/runtime.h"
#include "slotmasterrpc.pb.h"
#include "tarnconsole.pb.h"

namespace quarn {
namespace tarn {
namespace kv {
namespace qz {
namespace {

using common::testutil::Eventually;
using OpKind = testutil::FakeCoordinator::OpKind;

constexpr char kSlotServer[] = "127.0.0.2:9050";
constexpr char kEntity[] = "flood";
constexpr int kRegions = 64;
constexpr int64_t kLeaseMs = 10000;

// `in_flight` StartEntityRollback calls of kEntity naming one region (a wrong count), kept in flight
// over `connections` channels from `addresses` client addresses (127.0.30.1 on); a call refused 2004 (by
// the region lane's queue or at the version lock) is sent again at once until Stop.
class RollbackFlood {
 public:
  // With `host`, every connection comes from that one address instead.
  RollbackFlood(const rpc::EndPoint& server, int connections, int addresses, const std::string& host = "") {
    for (int c = 0; c < connections; ++c) {
      rpc::ChannelOptions options;
      options.timeout_ms = 60000;
      options.connection_group = "rollback" + std::to_string(c);
      const int a = c % addresses;
      const std::string local =
          !host.empty() ? host : "127.0." + std::to_string(30 + a / 250) + "." + std::to_string(a % 250 + 1);
      rpc::str2endpoint(local.c_str(), 0, &options.local_side);
      auto channel = std::make_unique<rpc::Channel>();
      EXPECT_EQ(channel->Init(server, &options), 0);
      channels_.push_back(std::move(channel));
    }
  }
  ~RollbackFlood() {
    Stop();
    EXPECT_TRUE(WaitEnded());
  }

  void Start(int in_flight) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      in_flight_ = in_flight;
    }
    // A connection's calls all go before the next connection's, as clients that come one after another
    // send them: the first addresses fill what the bound lets all run, and each later one's first call
    // finds none of its own running.
    const size_t per_channel = (static_cast<size_t>(in_flight) + channels_.size() - 1) / channels_.size();
    for (int i = 0; i < in_flight; ++i) Send(new Call{channels_[static_cast<size_t>(i) / per_channel].get()});
  }
  void Stop() { stop_.store(true); }
  bool WaitEnded() {
    std::unique_lock<std::mutex> lock(mu_);
    return ended_.wait_for(lock, std::chrono::seconds(60), [this] { return in_flight_ == 0; });
  }
  // Answered calls by their header code; refusals of the lane's queue and at the version lock;
  // calls that ended otherwise.
  std::vector<int> answered_codes() {
    std::lock_guard<std::mutex> lock(mu_);
    return answered_codes_;
  }
  std::atomic<int64_t> refused{0};
  std::atomic<int64_t> refused_turn{0};
  std::atomic<int64_t> other{0};

 private:
  struct Call {
    rpc::Channel* channel;
    rpc::Controller cntl;
    slotmasterpb::StartEntityRollbackRequest request;
    slotmasterpb::StartEntityRollbackResponse response;
  };

  void Send(Call* call) {
    call->cntl.Reset();
    call->request.set_pool_id(1);
    call->request.set_entity_id(kEntity);
    call->request.clear_region_indexs();
    call->request.add_region_indexs(0);
    slotmasterpb::RegionService_Stub stub(call->channel);
    stub.StartEntityRollback(&call->cntl, &call->request, &call->response,
                             rpc::NewCallback(this, &RollbackFlood::OnDone, call));
  }

  void OnDone(Call* call) {
    const bool limited = call->cntl.Failed() && call->cntl.ErrorCode() == rpc::ELIMIT &&
                         call->cntl.ErrorText().find("qz_region_max_queued_calls") != std::string::npos;
    const slotmasterpb::Error& err = call->response.header().err();
    const bool no_turn = !call->cntl.Failed() && err.code() == rpc::ELIMIT &&
                         err.msg().find("waiting for the entity version lock") != std::string::npos;
    if (limited || no_turn) {
      (limited ? refused : refused_turn).fetch_add(1);
      if (!stop_.load()) return Send(call);
    } else if (call->cntl.Failed()) {
      other.fetch_add(1);
    }
    std::lock_guard<std::mutex> lock(mu_);
    if (!call->cntl.Failed()) answered_codes_.push_back(call->response.header().err().code());
    delete call;
    if (--in_flight_ == 0) ended_.notify_all();
  }

  std::vector<std::unique_ptr<rpc::Channel>> channels_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::condition_variable ended_;
  int in_flight_ = 0;               // guarded by mu_
  std::vector<int> answered_codes_;  // guarded by mu_
};

class RegionRunningCallsTest : public testutil::RegistryOverFakeTest {
 protected:
  void SetUp() override {
    RegistryOverFakeTest::SetUp();
    configs_.qz_keepalive_ttl_ms = kLeaseMs;
    registration_->set_configs(&configs_);
    registration_->set_coordinator(fake_);
    fake_->Set(keys::kAutoBalanceSwitch, "false");  // no balance thread to wait for at the end
    Tessaron::ss_rg_service_ = registration_.get();
    Tessaron::GetInstance()->set_slot_server_fault_recorder(registration_);
    region_->set_register_service(registration_.get());
    Tessaron::GetInstance()->set_region_service(region_);
    for (google::protobuf::Service* service :
         std::initializer_list<google::protobuf::Service*>{registration_.get(), region_.get(), &console_}) {
      ASSERT_EQ(server_.AddService(service, rpc::SERVER_DOESNT_OWN_SERVICE), 0);
    }
    ASSERT_EQ(RegionServiceImpl::AddLanes(&server_), 0);
    ASSERT_EQ(server_.Start("127.0.0.1:0", nullptr), 0);
  }

  void TearDown() override {
    RegistryOverFakeTest::TearDown();
    Tessaron::ss_rg_service_ = nullptr;
    Tessaron::GetInstance()->set_slot_server_fault_recorder(nullptr);
    Tessaron::GetInstance()->set_region_service(nullptr);
    registration_->HeartBeatCheckJoin();
    registration_->StopSlotStateWriter();
  }

  // Space 1 with the one slot server, which has registered; the entity's regions stored.
  void Lead() {
    SlotViewData view;
    view.version = 7;
    view.servers.push_back(ServerSlots{ServerStatus{ServerAddress(kSlotServer)}, {1, 2, 3}});
    LeadSpaceOne(view, {4, 5});
    fake_->Set(std::string(keys::kRegisterSlotServer) + kSlotServer, "normal");
    ASSERT_TRUE(registration_->UpdateSlotServerHeartBeatTimeInMem(MonotonicSeconds()));
    ASSERT_TRUE(registration_->all_slotservers_registered());
    for (int i = 0; i < kRegions; ++i) {
      const std::string id = std::string("1_") + kEntity + "_" + std::to_string(i);
      slotmasterpb::RegionStatus status;
      status.set_region_id(id);
      status.set_region_sn(100 + i);
      fake_->Set(std::string(keys::kRegions) + "1_" + id, status.SerializeAsString());
    }
  }

  std::unique_ptr<rpc::Channel> Within(const std::string& local_ip, int timeout_ms) {
    std::unique_ptr<rpc::Channel> channel = ChannelFrom(local_ip);
    rpc::ChannelOptions options = channel->options();
    options.timeout_ms = timeout_ms;
    options.max_retry = 0;
    channel = std::make_unique<rpc::Channel>();
    EXPECT_EQ(channel->Init(server_.listen_address(), &options), 0);
    return channel;
  }

  // A small loop-thread cap (the flood would hold every loop without the bounds); the bystanders'
  // channels, each call to be answered within a second.
  void BeforeTheFlood() {
    FLAGS_rpc_max_loop_threads = static_cast<int>(rpc::Runtime::Get().event_loop_count()) + 8;
    FLAGS_rpc_max_worker_threads = 256;
    peer_ = Within("127.0.0.2", 1000);
    console_channel_ = Within("127.0.0.1", 1000);
    light_client_ = Within("127.0.0.95", 1000);
  }

  // One round of the bystanders: the slot server's keep-alive and the console's `status --help`
  // answered in time; with `light`, a light client's GetRegion from an address of its own too.
  void BystandersAnswered(bool light) {
    slotmasterpb::RegisterService_Stub keepalive_stub(peer_.get());
    slotmasterpb::KeepAliveRequest request;
    proto::HostFromText(kSlotServer, request.mutable_host());
    request.set_role(slotmasterpb::slot_server);
    slotmasterpb::KeepAliveResponse response;
    rpc::Controller cntl;
    keepalive_stub.KeepAlive(&cntl, &request, &response, nullptr);
    ASSERT_FALSE(cntl.Failed()) << "keep-alive: " << cntl.ErrorText();
    EXPECT_EQ(response.header().err().code(), 0);
    EXPECT_EQ(response.ttl_ms(), kLeaseMs);  // in time

    ::console::CommandService_Stub console_stub(console_channel_.get());
    ::console::CommandRequest command;
    command.add_command("status");
    command.add_command("--help");
    ::console::CommandResponse answer;
    rpc::Controller console_cntl;
    console_stub.DealCommand(&console_cntl, &command, &answer, nullptr);
    ASSERT_FALSE(console_cntl.Failed()) << "console: " << console_cntl.ErrorText();
    EXPECT_EQ(answer.result(), "cmd: tarn tessaron status {--format=json}");

    if (!light) return;
    slotmasterpb::RegionService_Stub region_stub(light_client_.get());
    slotmasterpb::GetRegionRequest get;
    get.set_pool_id(1);
    get.set_region_id(std::string("5_") + kEntity + "_3");
    slotmasterpb::GetRegionResponse got;
    rpc::Controller get_cntl;
    region_stub.GetRegion(&get_cntl, &get, &got, nullptr);
    ASSERT_FALSE(get_cntl.Failed()) << "light client: " << get_cntl.ErrorText();
    EXPECT_EQ(got.header().err().code(), 0) << got.header().err().msg();
  }

  // Starts `flood`'s 3000 calls, the first one's region read held (it holds the version mutex); then,
  // from the start until ten rounds after `at_bound` first held, each round checks `during` and the
  // bystanders (a light client too with `light`); then the heartbeat pass records no fault.
  void FloodRounds(RollbackFlood& flood, const std::function<bool()>& at_bound, const std::function<void()>& during,
                   bool light) {
    fake_->HoldNext(OpKind::kGet, 1);
    flood.Start(3000);
    ASSERT_TRUE(Eventually([&] { return fake_->HeldRequests() == 1; }));
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    for (int round = 0, at_bound_rounds = 0; at_bound_rounds < 10; ++round) {
      SCOPED_TRACE("round " + std::to_string(round));
      ASSERT_LT(std::chrono::steady_clock::now(), give_up) << "the flood did not reach its bound";
      if (at_bound()) ++at_bound_rounds;
      during();
      ASSERT_NO_FATAL_FAILURE(BystandersAnswered(light));
    }
    registration_->HeartBeatPass(MonotonicSeconds(), "flood");
    EXPECT_EQ(fake_->Value(std::string(keys::kRegisterSlotServer) + kSlotServer), "normal");
  }

  // Ends the flood: stopped, the held read released, every call answered; nothing else went wrong.
  void EndFlood(RollbackFlood& flood) {
    flood.Stop();
    fake_->ReleaseHeld();
    ASSERT_TRUE(flood.WaitEnded());
    EXPECT_EQ(flood.other.load(), 0);
  }

  // Of the rollbacks let in, the held read's call fails with what the read gave; every other one is
  // refused for its count, as without a flood, and nothing is written. Returns how many were let in.
  int RollbacksAnsweredAsAlways(RollbackFlood& flood) {
    std::vector<int> codes = flood.answered_codes();
    codes.erase(std::remove(codes.begin(), codes.end(), static_cast<int>(rpc::ELIMIT)), codes.end());
    EXPECT_EQ(std::count(codes.begin(), codes.end(), -1), 1);
    EXPECT_EQ(std::count(codes.begin(), codes.end(), 13258), static_cast<long>(codes.size()) - 1);
    EXPECT_EQ(fake_->Value(std::string(keys::kEntityStatus) + kEntity), std::nullopt);
    return static_cast<int>(codes.size());
  }

  common::Configs configs_{"tessaron"};
  std::shared_ptr<SlotServerRegisterService> registration_ = std::make_shared<SlotServerRegisterService>();
  std::shared_ptr<RegionServiceImpl> region_ = std::make_shared<RegionServiceImpl>(fake_);
  TessaronCommandServiceImpl console_;
  std::unique_ptr<rpc::Channel> peer_;
  std::unique_ptr<rpc::Channel> console_channel_;
  std::unique_ptr<rpc::Channel> light_client_;
};

// Releases the held read when the case ends, also on an assertion: the flood's calls drain before the
// flood goes.
struct ReleaseHeld {
  testutil::FakeCoordinator* fake;
  ~ReleaseHeld() { fake->ReleaseHeld(); }
};

struct FloodCase {
  int connections;
  int addresses;
  const char* host;  // the one address of every connection, when set
};
// The last one from the slot server's own host: no host is trusted for being a space server's.
constexpr FloodCase kFloods[] = {{1, 1, ""}, {8, 8, ""}, {64, 64, ""}, {8, 1, "127.0.0.2"}};

TEST_F(RegionRunningCallsTest, AFloodOnTheVersionMutexLeavesKeepAlivesAndTheConsoleAnswered) {
  gflags::FlagSaver saver;
  // Every rollback of the flood waits at the version lock: the service's bound alone holds it.
  testutil::MasterSettings settings;
  settings.Set("qz_region_version_max_waiting_calls", "0");
  BeforeTheFlood();
  Lead();
  const int total = static_cast<int>(configs_.qz_region_max_running_calls);
  const int per_client = static_cast<int>(configs_.qz_region_max_running_calls_per_client);
  const rpc::HandlerLane* lane =
      server_.LaneOf(slotmasterpb::RegionService::descriptor()->full_name(), "StartEntityRollback");
  ASSERT_NE(lane, nullptr);

  for (const FloodCase& c : kFloods) {
    SCOPED_TRACE(std::to_string(c.connections) + " connections from " + std::to_string(c.addresses) + " addresses " +
                 c.host);
    // At least as many as the lane runs for the addresses, and at most the reserve more: the addresses
    // of an earlier case, whose calls ended quickly, may be light enough for it.
    const int running = std::min(total, per_client * c.addresses);
    const int at_most = std::min(total + rpc::HandlerLane::ReserveOf(total), per_client * c.addresses);
    RollbackFlood flood(server_.listen_address(), c.connections, c.addresses, c.host);
    ReleaseHeld release{fake_.get()};
    // At its bound: as many calls as the lane runs wait, more wait in its queue, and the others were
    // refused and sent again.
    ASSERT_NO_FATAL_FAILURE(FloodRounds(
        flood, [&] { return lane->running() >= running && flood.refused > 3000; }, [] {}, false));
    EXPECT_GE(lane->running(), running);
    EXPECT_LE(lane->running(), at_most);
    EXPECT_LE(lane->queued(), static_cast<int>(configs_.qz_region_max_queued_calls));
    EXPECT_EQ(flood.refused_turn.load(), 0);

    ASSERT_NO_FATAL_FAILURE(EndFlood(flood));
    EXPECT_GE(RollbacksAnsweredAsAlways(flood), running);
    EXPECT_TRUE(Eventually([&] { return lane->running() == 0 && lane->queued() == 0; }));
  }
}

// With the version lock's waiters bounded, the same floods hold no more of the service's running calls
// than the lock lets wait: a light client from an address of its own (with none running, but the
// flood's first calls from 64 addresses could take the whole reserve meanwhile) is served beside them.
TEST_F(RegionRunningCallsTest, AFloodOnTheVersionMutexIsRefusedAtItsWaitersAndLeavesALightClientServed) {
  gflags::FlagSaver saver;
  BeforeTheFlood();
  Lead();
  const int waiters = static_cast<int>(configs_.qz_region_version_max_waiting_calls);
  ASSERT_GT(waiters, 0);
  const int per_client = rpc::RunningCalls::ReserveOf(waiters);

  for (const FloodCase& c : kFloods) {
    SCOPED_TRACE(std::to_string(c.connections) + " connections from " + std::to_string(c.addresses) + " addresses " +
                 c.host);
    const int waiting = std::min(waiters, per_client * c.addresses);
    const int at_most = std::min(waiters + rpc::RunningCalls::ReserveOf(waiters), per_client * c.addresses);
    RollbackFlood flood(server_.listen_address(), c.connections, c.addresses, c.host);
    ReleaseHeld release{fake_.get()};
    ASSERT_NO_FATAL_FAILURE(FloodRounds(
        flood, [&] { return region_->VersionLockCalls() >= waiting && flood.refused_turn > 3000; },
        [&] { EXPECT_LE(region_->VersionLockCalls(), at_most); }, true));

    ASSERT_NO_FATAL_FAILURE(EndFlood(flood));
    EXPECT_GE(RollbacksAnsweredAsAlways(flood), waiting);
    EXPECT_TRUE(Eventually([&] { return region_->VersionLockCalls() == 0; }));
  }
}

}  // namespace
}  // namespace qz
}  // namespace kv
}  // namespace tarn
}  // namespace quarn
