// The simulated index server as the master sees it: its knobs, its joining and keeping alive as an
// index server against a fake master, and its GetShardStatus answers.
#include "tests/sim/index_member_sim.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/clock.h"
#include "rpc/channel.h"
#include "rpc/controller.h"
#include "tests/sim/sim_testutil.h"

namespace quarn {
namespace tarn {
namespace sim {
namespace {

using std::chrono::milliseconds;

// The peer is never started, so parsing and showing knobs is checked without a running master.
TEST(IndexMemberSimTest, KnobsOfItsOwnParseAndShow) {
  IndexMemberSim sim("127.0.0.1:9070", {"127.0.0.1:1"}, IndexMemberSim::Options{});
  for (const std::string good : {"hold=7:UP", "hold=8:3", "omit=8", "code=GetShardStatus:5", "pause_keepalive"}) {
    EXPECT_TRUE(sim.SetKnob(good).Ok()) << good;
  }
  // The text follows a fixed order, not the order of setting: pause_keepalive was set last and
  // comes first. Slot 8 was given as the number 3 and shows by its name READY, and it is held and
  // omitted at once, since the two knobs are independent.
  EXPECT_EQ(sim.KnobsText(), "pause_keepalive=on hold=7:UP hold=8:READY omit=8 code=GetShardStatus:5");
  // Among these, code=Register:5 is well formed but refused, because the code knob takes
  // GetShardStatus only.
  for (const std::string bad : {"hold=7", "hold=x:UP", "hold=7:SLEEPY", "omit=a", "code=GetShardStatus:x",
                                "code=Register:5", "down=x", "down=5"}) {
    // down=5 has no stream to report on.
    EXPECT_FALSE(sim.SetKnob(bad).Ok()) << bad;
  }
  EXPECT_TRUE(sim.SetKnob("hold=").Ok());
  EXPECT_TRUE(sim.SetKnob("omit=").Ok());
  EXPECT_TRUE(sim.SetKnob("code=GetShardStatus:0").Ok());
  // The three settings above have already reset hold, omit and code, which leaves pause_keepalive
  // for clear to end.
  EXPECT_TRUE(sim.SetKnob("clear").Ok());
  EXPECT_EQ(sim.KnobsText(), "");
}

TEST(IndexMemberSimTest, RegistersAndKeepsAliveAsAnIndexServerUntilPaused) {
  testutil::FakeMaster master;
  master.set_leader(master.address());
  // The first keep-alive finds the server unknown (ttl 0): it registers again.
  master.registrar().ScriptTtl({0}, 600);
  IndexMemberSim::Options options;
  options.keepalive_period = milliseconds(50);
  IndexMemberSim peer("127.0.0.5:0", {master.address()}, options);
  ASSERT_TRUE(peer.Start().Ok());
  // Besides counting, each pass checks that every recorded call, of whatever method, names this
  // peer as its host.
  auto keepalives = [&] {
    int count = 0;
    for (const testutil::FakeRegistrar::Call& call : master.registrar().calls()) {
      if (call.method == "KeepAlive") ++count;
      EXPECT_EQ(call.host, peer.name());
    }
    return count;
  };
  ASSERT_TRUE(peer.WaitFor([&](const std::vector<SimPeer::Received>&) { return keepalives() >= 3; },
                           std::chrono::seconds(10)));
  std::vector<std::string> methods;
  for (const testutil::FakeRegistrar::Call& call : master.registrar().calls()) methods.push_back(call.method);
  ASSERT_GE(methods.size(), 4u);
  // Only the first four calls are compared, because the loop is still running and may add
  // keep-alives at any moment.
  EXPECT_EQ((std::vector<std::string>(methods.begin(), methods.begin() + 4)),
            (std::vector<std::string>{"Register", "KeepAlive", "Register", "KeepAlive"}));
  ASSERT_TRUE(peer.SetKnob("pause_keepalive").Ok());
  // Two periods of 50 ms let a keep-alive already under way reach the master before the count is
  // taken. The 200 ms that follow would hold about four more if the pause did not work.
  std::this_thread::sleep_for(milliseconds(100));
  const int paused = keepalives();
  std::this_thread::sleep_for(milliseconds(200));
  EXPECT_EQ(keepalives(), paused);
  slotmasterpb::UnregisterResponse left;
  EXPECT_EQ(peer.Unregister(&left), 0);
  EXPECT_EQ(master.registrar().calls().back().method, "Unregister");
  peer.Stop();
}

// Between heartbeats it pauses its fixed period, or with none a third of the TTL the leader answered (as the
// simulated slot servers do): the period a bench's leader is measured against.
TEST(IndexMemberSimTest, KeepsAliveAtItsPeriodOrAThirdOfTheAnsweredTtl) {
  struct Case {
    milliseconds period;
    milliseconds pause;
  };
  // With period 0 the pause comes from the answered TTL, 600 / 3 = 200 ms; a period of 50 ms is
  // used as it is.
  for (const Case& c : {Case{milliseconds(0), milliseconds(200)}, Case{milliseconds(50), milliseconds(50)}}) {
    SCOPED_TRACE(c.period.count());
    testutil::FakeMaster master;
    master.set_leader(master.address());
    // The first keep-alive finds the server unknown (ttl 0): it registers again.
    master.registrar().ScriptTtl({0}, 600);
    // Time moves only through Advance, so the beats can be counted exactly instead of estimated
    // from sleeps.
    auto clock = std::make_shared<common::FakeClock>();
    IndexMemberSim::Options options;
    options.keepalive_period = c.period;
    options.clock = clock;
    IndexMemberSim peer("127.0.0.7:0", {master.address()}, options);
    auto keepalives = [&] {
      int count = 0;
      for (const testutil::FakeRegistrar::Call& call : master.registrar().calls()) count += call.method == "KeepAlive";
      return count;
    };
    // The loop has ended a turn and pauses `left` from the clock's now.
    auto pausing = [&](milliseconds left) {
      // The limit runs on the real clock, since the fake one stands still while this polls.
      const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      // One waiter with a deadline exactly `left` ahead shows that the loop is parked. Advancing
      // before that would let the pause start from the later time and shift every following beat.
      auto done = [&] {
        const std::optional<int64_t> deadline = clock->EarliestWaitNs();
        return clock->Waiters() == 1 && deadline &&
               *deadline - clock->NowNs() == std::chrono::nanoseconds(left).count();
      };
      while (!done() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(milliseconds(1));
      return done();
    };
    ASSERT_TRUE(peer.Start().Ok());
    ASSERT_TRUE(pausing(c.pause));
    // Both came before the first pause: the one answered with ttl 0, and the one after the second
    // registration.
    EXPECT_EQ(keepalives(), 2);
    for (int beat = 3; beat <= 4; ++beat) {
      // One millisecond short of the pause must not cause a beat. For 200 ms the clock moves by
      // 199, the count stays, and the last millisecond brings the next keep-alive.
      clock->Advance(c.pause - milliseconds(1));
      ASSERT_TRUE(pausing(milliseconds(1)));
      EXPECT_EQ(keepalives(), beat - 1);
      clock->Advance(milliseconds(1));
      ASSERT_TRUE(pausing(c.pause));
      EXPECT_EQ(keepalives(), beat);
    }
    peer.Stop();
  }
}

TEST(IndexMemberSimTest, ShardStatusAnswersFollowTheKnobs) {
  IndexMemberSim::Options options;
  options.join = false;
  IndexMemberSim peer("127.0.0.6:0", {"127.0.0.1:1"}, options);
  ASSERT_TRUE(peer.Start().Ok());
  const std::string address = peer.name();
  ASSERT_TRUE(peer.SetKnob("hold=5:UP").Ok());
  ASSERT_TRUE(peer.SetKnob("hold=6:READY").Ok());
  ASSERT_TRUE(peer.SetKnob("omit=6").Ok());
  rpc::Channel channel;
  ASSERT_EQ(channel.Init(address, nullptr), 0);
  indexserverpb::ShardDiscoveryService_Stub stub(&channel);
  // True means that the reply arrived; a refusal in the response header still counts as an arrived
  // reply.
  auto ask = [&](indexserverpb::ShardStatusResponse* response) {
    indexserverpb::ShardStatusRequest request;
    for (int slot : {5, 6, 7}) request.add_shard_id(slot);
    rpc::Controller cntl;
    stub.GetShardStatus(&cntl, &request, response, nullptr);
    return !cntl.Failed();
  };
  indexserverpb::ShardStatusResponse response;
  ASSERT_TRUE(ask(&response));
  EXPECT_EQ(response.header().err().code(), 0);
  // Of the slots asked, 6 is held but omitted and 7 was never held, so 5 alone is answered.
  ASSERT_EQ(response.shard_status_size(), 1);
  EXPECT_EQ(response.shard_status(0).shard_id(), 5);
  EXPECT_EQ(response.shard_status(0).status(), indexserverpb::ShardStatus_Status_UP);
  ASSERT_TRUE(peer.SetKnob("code=GetShardStatus:5").Ok());
  ASSERT_TRUE(ask(&response));
  EXPECT_EQ(response.header().err().code(), 5);
  EXPECT_EQ(response.shard_status_size(), 0);
  // The request answered with code 5 is recorded as well.
  EXPECT_EQ(peer.shard_status_requests().size(), 2u);
  peer.Stop();
}

}  // namespace
}  // namespace sim
}  // namespace tarn
}  // namespace quarn
