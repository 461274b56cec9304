// Serving-only simulated peers; see sim_peers_testutil.h.
#include "kv/tessaron/integration/sim_peers_testutil.h"

#include <gtest/gtest.h>

#include <vector>

#include "kv/tessaron/integration/master_fakes_testutil.h"

namespace quarn {
namespace tarn {
namespace kv {
namespace qz {
namespace testutil {

// Builds the peer on port 0, where the platform picks a free port, with an empty string list and
// joining switched off. The start is checked with EXPECT because ASSERT cannot be used in a
// function that returns a value.
std::unique_ptr<sim::SlotServerSim> ServingSlotServer(const std::string& ip) {
  sim::SlotServerSim::Options options;
  options.join = false;
  auto server = std::make_unique<sim::SlotServerSim>(ip + ":0",
                                                     std::vector<std::string>{}, options);
  EXPECT_TRUE(server->Start().Ok());
  return server;
}

// As with the slot server, a failed start marks the test failed but still returns the object.
std::unique_ptr<sim::GcServerSim> ServingGcServer(const std::string& ip) {
  sim::GcServerSim::Options options;
  options.join = false;
  auto server =
      std::make_unique<sim::GcServerSim>(ip + ":0", std::vector<std::string>{}, options);
  EXPECT_TRUE(server->Start().Ok());
  return server;
}

}  // namespace testutil
}  // namespace qz
}  // namespace kv
}  // namespace tarn
}  // namespace quarn
