// One setup helper for the native backend's tests: a simulated cluster (masters and index servers on
// their own loopback addresses), a client configuration, and short pacing so that retry windows and
// back-offs run in well under a second.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "common/coordinator/client.h"
#include "common/coordinator/tarn_client/tarn_stub.h"
#include "common/perf_clock.h"
#include "tests/sim/index_server_sim.h"
#include "tests/sim/master_sim.h"

namespace quarn {
namespace tarn {
namespace common {
namespace coordinator {
namespace tarnclient {
namespace testutil {

// "ip:port" with a port nobody listens on now.
std::string FreeAddress(const std::string& ip);

// Names a configuration file whose section "kvclient" sets both channel time-outs to `timeout_ms`.
void UseClientConfig(int timeout_ms);

// Channel time-outs for calls to peers that answer: far past anything a loaded machine or a sanitizer
// build makes a simulated master or index server take, so that only a peer that never answers meets it.
constexpr int kHealthyPeerTimeoutMs = 10000;
// Channel time-outs of the tests that wait one out against a peer that never answers (or refuses).
constexpr int kSilentPeerTimeoutMs = 500;

// Pacing for tests: spacing and windows in tens and hundreds of milliseconds. The watch streams keep
// the production idle period: a stream closes after three periods without a frame, and a busy machine
// can hold a healthy server's frames back for a second; the tests about a silent server shorten it.
TarnTimings FastTimings();

// A master on 127.0.0.1 and `index_servers` index servers on 127.0.0.3, .4, ...; server i serves the
// slots listed in `slots[i]` under view version `version` (1024 slots in all).
class SimCluster {
 public:
  SimCluster(int index_servers, const std::vector<std::vector<int32_t>>& slots, int64_t version);
  ~SimCluster();

  sim::MasterSim& master() { return *master_; }
  sim::IndexServerSim& server(size_t i) { return *servers_[i]; }
  // Publishes a new view: server i serves `slots[i]`.
  void SetView(const std::vector<std::vector<int32_t>>& slots, int64_t version);
  std::shared_ptr<Client> NewClient();

 private:
  std::unique_ptr<sim::MasterSim> master_;
  std::vector<std::unique_ptr<sim::IndexServerSim>> servers_;
};

// Base of the backend's fixtures: the client configuration (time-outs for healthy peers) and FastTimings
// for the test, production pacing again afterwards.
class TarnTest : public ::testing::Test {
 protected:
  void SetUp() override {
    UseClientConfig(kHealthyPeerTimeoutMs);
    SetTarnTimings(FastTimings());
    // The builder calibrates the process clock on first use; tests that time a client start pay it here.
    PerfClock::Init();
  }
  void TearDown() override { SetTarnTimings(TarnTimings()); }
};

// How long a test waits for what a healthy peer or the client does on its own: long enough that only a
// fault, never a busy machine, reaches it (a wait that is met returns at once).
constexpr std::chrono::milliseconds kPatience{10000};

// Polls `done` every 10 ms for up to `timeout`.
bool Eventually(const std::function<bool()>& done, std::chrono::milliseconds timeout);

// Runs `build` (which builds a client or a stub that finds no leader) on a thread of its own with the
// leader search on a fake clock, and moves the clock each time the search waits, onto its deadline. Each
// wait's deadline must lie 1.1 call time-outs (`timeout_ms`) ahead. How many times the search waited.
int SearchWaitsUntilBuilt(const std::function<void()>& build, int timeout_ms);

}  // namespace testutil
}  // namespace tarnclient
}  // namespace coordinator
}  // namespace common
}  // namespace tarn
}  // namespace quarn
