// Simulated peers: a slot server on its own loopback address records what it serves in order and
// answers through its knobs; it finds the leading master as real peers do, following refusals, and
// its calls come from its own address.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <string>
#include <vector>

#include "common/clock.h"
#include "rpc/controller.h"
#include "slotserverrpc.pb.h"
#include "tests/sim/sim_testutil.h"
#include "tests/sim/slot_server_sim.h"

namespace quarn {
namespace tarn {
namespace sim {
namespace {

using Received = SimPeer::Received;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// Nothing listens here: peers that ask it get no answer.
const std::vector<std::string> kNoMasters = {"127.0.0.1:1"};

// An address on `ip` whose port the kernel picks when the peer starts.
std::string Address(const std::string& ip) { return ip + ":0"; }

TEST(SimPeerTest, PortZeroNamesTheBoundPortAndKeepsItAcrossARestart) {
  SlotServerSim peer(Address("127.0.0.2"), kNoMasters);
  ASSERT_TRUE(peer.Start().Ok());
  ASSERT_NE(peer.port(), 0);
  const std::string name = peer.name();
  EXPECT_EQ(name, "127.0.0.2:" + std::to_string(peer.port()));
  // The named port is the one held: a second peer cannot listen there.
  SlotServerSim other(name, kNoMasters);
  EXPECT_FALSE(other.Start().Ok());
  peer.Stop();
  ASSERT_TRUE(peer.Start().Ok());
  EXPECT_EQ(peer.name(), name);
  SlotServerSim again(name, kNoMasters);
  EXPECT_FALSE(again.Start().Ok());
}

TEST(SimPeerTest, ServedRequestsAreRecordedInOrderAndGoThroughTheKnobs) {
  SlotServerSim peer(Address("127.0.0.2"), kNoMasters);
  ASSERT_TRUE(peer.Start().Ok());
  ASSERT_TRUE(peer.knobs().Set("fail=DeleteRegion:1234").Ok());
  ASSERT_TRUE(peer.knobs().Set("silent=QueryServerConfig").Ok());

  rpc::ChannelOptions options;
  options.timeout_ms = 60000;  // far above what a loaded machine delays an answer
  options.max_retry = 0;
  rpc::Channel channel;
  ASSERT_EQ(channel.Init(peer.name(), &options), 0);
  slotserverpb::RegionService_Stub stub(&channel);
  {
    rpc::Controller cntl;
    slotserverpb::NewRegionRequest request;
    slotserverpb::NewRegionResponse response;
    stub.NewRegion(&cntl, &request, &response, nullptr);
    // The region service is not simulated yet: its base answers "not implemented".
    EXPECT_TRUE(cntl.Failed());
    EXPECT_NE(cntl.ErrorCode(), 1234);
  }
  {
    rpc::Controller cntl;
    slotserverpb::DeleteRegionRequest request;
    slotserverpb::DeleteRegionResponse response;
    stub.DeleteRegion(&cntl, &request, &response, nullptr);
    EXPECT_EQ(cntl.ErrorCode(), 1234);
  }
  {
    rpc::Controller cntl;
    slotserverpb::QueryServerConfigRequest request;
    slotserverpb::QueryServerConfigResponse response;
    // Only the call held unanswered needs a short time-out: it ends with the caller's time-out.
    cntl.set_timeout_ms(300);
    stub.QueryServerConfig(&cntl, &request, &response, nullptr);
    EXPECT_EQ(cntl.ErrorCode(), 1008);
  }
  auto requests = [](const std::vector<Received>& received) {
    std::vector<std::string> methods;
    for (const Received& r : received) {
      if (r.kind == Received::Kind::kRequest) methods.push_back(r.method);
    }
    return methods;
  };
  // The held call's time-out may come before the peer has even read it.
  EXPECT_TRUE(peer.WaitFor([&](const std::vector<Received>& received) { return requests(received).size() >= 3; },
                           seconds(120)));
  const std::vector<std::string> methods = requests(peer.received());
  EXPECT_EQ(methods, (std::vector<std::string>{"NewRegion", "DeleteRegion", "QueryServerConfig"}));
  peer.Stop();
}

TEST(SimPeerTest, AnAddressThatCannotBeBoundFailsStart) {
  SlotServerSim peer("192.0.2.1:9050", kNoMasters);
  EXPECT_FALSE(peer.Start().Ok());
  EXPECT_EQ(SlotServerSim::FullAddress("127.0.0.5"), "127.0.0.5:9050");
}

TEST(SimPeerTest, SlotServerFollowsTheRefusalToTheLeaderAndCallsFromItsAddress) {
  testutil::FakeMaster stale;
  testutil::FakeMaster leader;
  slotmasterpb::SpaceConfig config;
  config.set_space_id(1);
  config.set_space_name("default");
  leader.set_space(config);
  // The first master believes it leads, then refuses naming the real leader.
  stale.set_leader(stale.address());
  stale.set_refuse_naming(leader.address());
  leader.set_leader(leader.address());

  SlotServerSim peer(Address("127.0.0.3"), {"127.0.0.1:1", stale.address(), leader.address()});
  ASSERT_TRUE(peer.Start().Ok());
  ASSERT_TRUE(peer.WaitFor(
      [](const std::vector<Received>& received) {
        for (const Received& r : received) {
          if (r.kind == Received::Kind::kReply && r.method == "GetSpaceConfig" && r.rpc_code == 0)
            return true;
        }
        return false;
      },
      seconds(10)));
  slotmasterpb::SpaceConfig got;
  ASSERT_TRUE(peer.space_config(&got));
  EXPECT_EQ(got.SerializeAsString(), config.SerializeAsString());
  // Then it registers: only the calls up to the configuration count here.
  const std::vector<std::string> stale_calls = stale.calls();
  ASSERT_GE(stale_calls.size(), 2u);
  EXPECT_EQ(std::vector<std::string>(stale_calls.begin(), stale_calls.begin() + 2),
            (std::vector<std::string>{"QueryLeader from 127.0.0.3", "GetSpaceConfig from 127.0.0.3"}));
  const std::vector<std::string> leader_calls = leader.calls();
  ASSERT_GE(leader_calls.size(), 1u);
  EXPECT_EQ(leader_calls.front(), "GetSpaceConfig from 127.0.0.3");
  peer.Stop();
}

TEST(SimPeerTest, SlotServerRegistersKeepsAliveAtAThirdOfTheLeaseAndLeavesOnCommand) {
  testutil::FakeMaster master;
  master.set_leader(master.address());
  // The first keep-alive finds the server unknown (ttl 0): it registers again.
  master.registrar().ScriptTtl({0}, 600);
  // Its pauses are on a clock that moves only when the test moves it.
  auto clock = std::make_shared<common::FakeClock>();
  SlotServerSim::Options options;
  options.clock = clock;
  SlotServerSim peer(Address("127.0.0.6"), {master.address()}, options);
  slotmasterpb::SlotStatus ready;
  ready.set_slot_sn(3);
  ready.set_state(slotmasterpb::SlotStatus_State_READY);
  peer.SetSlotStates({ready});
  auto count = [&](const std::string& method) {
    int n = 0;
    for (const testutil::FakeRegistrar::Call& call : master.registrar().calls()) n += call.method == method;
    return n;
  };
  auto eventually = [](const std::function<bool()>& done) {
    const auto end = std::chrono::steady_clock::now() + seconds(10);
    while (!done() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(milliseconds(1));
    return done();
  };
  // The loop has ended a turn and pauses `left` from the clock's now.
  auto pausing = [&](milliseconds left) {
    return eventually([&] {
      const std::optional<int64_t> deadline = clock->EarliestWaitNs();
      return clock->Waiters() == 1 && deadline && *deadline - clock->NowNs() == nanoseconds(left).count();
    });
  };
  ASSERT_TRUE(peer.Start().Ok());
  // Registered twice, then a pause of a third of the 600 ms lease before the next keep-alive.
  ASSERT_TRUE(pausing(milliseconds(200)));
  EXPECT_EQ(count("Register"), 2);
  EXPECT_EQ(count("KeepAlive"), 2);
  EXPECT_TRUE(peer.registered());
  // Short of the pause nothing is sent; each whole pause brings exactly one keep-alive.
  for (int beat = 3; beat <= 5; ++beat) {
    clock->Advance(milliseconds(199));
    ASSERT_TRUE(pausing(milliseconds(1)));
    EXPECT_EQ(count("KeepAlive"), beat - 1);
    clock->Advance(milliseconds(1));
    ASSERT_TRUE(pausing(milliseconds(200)));
    EXPECT_EQ(count("KeepAlive"), beat);
  }
  for (const auto& call : master.registrar().calls()) EXPECT_EQ(call.host, peer.name());

  // Paused, it is silent through whole periods; another claimed host shows in its requests.
  ASSERT_TRUE(peer.knobs().Set("pause_keepalive").Ok());
  for (int period = 0; period < 3; ++period) {
    clock->Advance(milliseconds(200));
    ASSERT_TRUE(pausing(milliseconds(200)));
  }
  EXPECT_EQ(count("KeepAlive"), 5);
  ASSERT_TRUE(peer.knobs().Set("claim_host=10.1.1.1:9050").Ok());
  ASSERT_TRUE(peer.knobs().Set("pause_keepalive=off").Ok());
  clock->Advance(milliseconds(200));
  ASSERT_TRUE(pausing(milliseconds(200)));
  EXPECT_EQ(count("KeepAlive"), 6);
  EXPECT_EQ(master.registrar().calls().back().host, "10.1.1.1:9050");
  ASSERT_TRUE(peer.knobs().Set("claim_host=").Ok());

  // Unregistered, its loop has ended: no pause waits any more, and time brings no keep-alive.
  slotmasterpb::UnregisterResponse left;
  ASSERT_EQ(peer.Unregister(&left), 0);
  EXPECT_EQ(left.header().err().code(), 0);
  EXPECT_EQ(clock->Waiters(), 0u);
  clock->Advance(seconds(5));
  EXPECT_EQ(count("KeepAlive"), 6);
  EXPECT_EQ(count("Unregister"), 1);
  EXPECT_EQ(master.registrar().calls().back().method, "Unregister");
  EXPECT_FALSE(peer.registered());
  peer.Stop();
}

TEST(SimPeerTest, SlotServerKnobsOfItsOwnParseAndShow) {
  SlotServerSim sim("127.0.0.1:9050", {"127.0.0.1:1"}, SlotServerSim::Options{});
  for (const std::string good : {"hold=7:DOWN", "hold=8:3", "stale_call_id", "reopen", "forget=7", "drop_stream"}) {
    EXPECT_TRUE(sim.SetKnob(good).Ok()) << good;
  }
  // forget ended the claim on 7; reopen is an action, not a state.
  EXPECT_EQ(sim.KnobsText(), "hold=8:READY stale_call_id=on drop_stream=on");
  const std::vector<slotmasterpb::SlotStatus> listed = sim.slot_states();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].slot_sn(), 8);
  for (const std::string bad : {"hold=7", "hold=x:DOWN", "hold=7:SLEEPY", "hold=-1:UP", "forget=", "forget=a",
                                "stale_call_id=maybe", "reopen=1"}) {
    EXPECT_FALSE(sim.SetKnob(bad).Ok()) << bad;
  }
  EXPECT_TRUE(sim.SetKnob("hold=").Ok());
  EXPECT_TRUE(sim.SetKnob("clear").Ok());
  EXPECT_EQ(sim.KnobsText(), "");

  // The migration steps' and the balance query's knobs.
  for (const std::string good : {"answer=scale_migrate_in:DOWN:-7", "answer=scale_migrate_out_prepare:UP",
                                 "answer=migrate_slot:1:-5", "drop_at=scale_migrate_out", "balance_out=4,2",
                                 "balance_out_delay=300"}) {
    EXPECT_TRUE(sim.SetKnob(good).Ok()) << good;
  }
  EXPECT_EQ(sim.KnobsText(),
            "answer=migrate_slot:DOWN:-5 answer=scale_migrate_in:DOWN:-7 answer=scale_migrate_out_prepare:UP:0 "
            "drop_at=scale_migrate_out balance_out=4,2 balance_out_delay=300");
  for (const std::string bad : {"answer=scale_migrate_in", "answer=update_slot_view:UP", "answer=scale_migrate_in:NAP",
                                "answer=scale_migrate_in:DOWN:x", "balance_out=4,,2", "balance_out=a",
                                "balance_out_delay=60001", "balance_out_delay=-1"}) {
    EXPECT_FALSE(sim.SetKnob(bad).Ok()) << bad;
  }
  for (const std::string off : {"answer=", "drop_at=", "balance_out=", "balance_out_delay=0"}) {
    EXPECT_TRUE(sim.SetKnob(off).Ok()) << off;
  }
  EXPECT_EQ(sim.KnobsText(), "");
}

TEST(SimPeerTest, SlotServerKeepsAskingWhileNoMasterAnswers) {
  SlotServerSim::Options options;
  options.ask_pause = std::chrono::milliseconds(10);
  SlotServerSim peer(Address("127.0.0.4"), kNoMasters, options);
  ASSERT_TRUE(peer.Start().Ok());
  ASSERT_TRUE(
      peer.WaitFor([](const std::vector<Received>& received) { return received.size() >= 3; }, seconds(10)));
  for (const Received& r : peer.received()) {
    EXPECT_EQ(r.method, "GetSpaceConfig");
    EXPECT_NE(r.rpc_code, 0);
  }
  slotmasterpb::SpaceConfig got;
  EXPECT_FALSE(peer.space_config(&got));
  peer.Stop();
}

}  // namespace
}  // namespace sim
}  // namespace tarn
}  // namespace quarn
