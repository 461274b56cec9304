// Simulated slot and GC servers that only serve (they join no master), each on a free port of its own
// loopback address, for the master's etcd tests.
//
// Thread safety: called from the test thread; the peers answer on their own threads.
#pragma once

#include <memory>
#include <string>

#include "tests/sim/gc_server_sim.h"
#include "tests/sim/slot_server_sim.h"

namespace quarn {
namespace tarn {
namespace kv {
namespace qz {
namespace testutil {

// Started; the test fails when a peer cannot start.
std::unique_ptr<sim::SlotServerSim> ServingSlotServer(const std::string& ip);
std::unique_ptr<sim::GcServerSim> ServingGcServer(const std::string& ip);

}  // namespace testutil
}  // namespace qz
}  // namespace kv
}  // namespace tarn
}  // namespace quarn
