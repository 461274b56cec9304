// A run of simulated peers: knobs given at start and turned later through the local command channel
// (`tarn tarn_sim knob <peer> <k>=<v>`), with the refusals of unknown peers and knobs.
#include "tests/sim/sim.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "common/cli/localcli_sender.h"
#include "tests/sim/sim_testutil.h"

namespace quarn {
namespace tarn {
namespace sim {
namespace {

class SimTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Named in the options before it starts: a host of this process's own, where the port stays free.
    peer_ = OwnLoopbackIp(6) + ":9050";
    options_.masters = {"127.0.0.1:1"};
    options_.slot_servers = {peer_};
    options_.cli_module = "tarn_sim_test-" + std::to_string(getpid());
  }

  int Tarn(const std::vector<std::string>& words, std::string* out) {
    std::vector<const char*> argv = {"tarn", options_.cli_module.c_str()};
    for (const std::string& w : words) argv.push_back(w.c_str());
    common::cli::LocalCliSender sender("tarn");
    return sender.ExecuteCommand(static_cast<int>(argv.size()), argv.data(), out);
  }

  std::string peer_;
  SimOptions options_;
};

TEST_F(SimTest, KnobsFromTheStartAndFromTheLocalCommandChannel) {
  options_.knobs = {peer_ + " pause_keepalive"};
  Sim simulation(options_);
  ASSERT_TRUE(simulation.Start().Ok());
  SimPeer* peer = simulation.Find(peer_);
  ASSERT_NE(peer, nullptr);
  EXPECT_TRUE(peer->knobs().pause_keepalive());

  std::string out;
  EXPECT_EQ(Tarn({"knob", peer_, "fail=GetSpaceConfig:13203"}, &out), 0);
  EXPECT_EQ(out, peer_ + " knobs: fail=GetSpaceConfig:13203 pause_keepalive=on");
  EXPECT_EQ(peer->knobs().FailCode("GetSpaceConfig"), 13203);
  EXPECT_EQ(Tarn({"knob", peer_}, &out), 0);
  EXPECT_EQ(out, peer_ + " knobs: fail=GetSpaceConfig:13203 pause_keepalive=on");

  EXPECT_EQ(Tarn({"knob", peer_, "slow=1"}, &out), 22);
  EXPECT_NE(out.find("unknown knob 'slow'"), std::string::npos) << out;
  EXPECT_EQ(Tarn({"knob", "127.0.0.9:9050", "clear"}, &out), 22);
  EXPECT_NE(out.find("no peer '127.0.0.9:9050'; peers: " + peer_), std::string::npos) << out;
  EXPECT_EQ(Tarn({"knob"}, &out), 22);
  simulation.Stop();
}

TEST_F(SimTest, BadStartingKnobStartsNothing) {
  options_.knobs = {peer_ + " slow=1"};
  Sim simulation(options_);
  const common::Error err = simulation.Start();
  EXPECT_EQ(err.Code(), -22);
  EXPECT_EQ(simulation.Find(peer_), nullptr);
}

}  // namespace
}  // namespace sim
}  // namespace tarn
}  // namespace quarn
