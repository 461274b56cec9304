// The master's registry for simulator tests that run an in-process master against simulated peers.
//
// Thread safety: called from the test thread only.
#pragma once

#include <memory>
#include <string>

#include "kv/tessaron/testing/fake_coordinator_testutil.h"

namespace quarn {
namespace tarn {
namespace sim {
namespace testutil {

// The process's registry brought up over `fake`, not leading, with no leader observed and its stop
// signal ignored, the master configuration read (once per process) from an empty file in a temporary
// directory named after `dir_prefix` (removed once read), and space 1 "default" (meta pool 3, data
// pools 4 and 5) stored as an earlier leader would have. Fails the test on any error.
void RegistryOverFake(const std::shared_ptr<kv::qz::testutil::FakeCoordinator>& fake, const std::string& dir_prefix);

}  // namespace testutil
}  // namespace sim
}  // namespace tarn
}  // namespace quarn
