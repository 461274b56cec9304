// The silence passes' pause guard on a clock the test sets: passes a second apart decide; a pass that
// comes more than the election lease after the last one does not, nor do the passes after it until
// leadership is confirmed, which restarts the clocks at that pass's time; a gap of exactly the lease is
// no pause.
#include "kv/tessaron/pause_guard.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <vector>

namespace quarn {
namespace tarn {
namespace kv {
namespace qz {
namespace {

constexpr int64_t kLease = 6;

TEST(PauseGuardTest, APauseLongerThanTheLeaseHoldsDecisionsUntilLeadershipIsConfirmed) {
  struct Pass {
    int64_t now;
    bool leads;                      // what the confirmation would answer
    bool decides;                    // the pass may take fault decisions
    std::optional<int64_t> restart;  // the clocks restart at this time
  };
  const Pass passes[] = {
      {100, true, true, std::nullopt},           // the first pass
      {101, true, true, std::nullopt},           // a second later
      {101 + kLease, true, true, std::nullopt},  // exactly the lease: a slow pass, not a pause
      {108 + kLease, false, false, std::nullopt},  // a pause; the coordinator does not confirm yet
      {109 + kLease, false, false, std::nullopt},  // no new pause, still unconfirmed: no decision
      {110 + kLease, true, false, 110 + kLease},   // confirmed: the clocks restart, still no decision
      {111 + kLease, true, true, std::nullopt},    // an ordinary pass again
  };
  int confirms = 0;
  bool leads = true;
  PauseGuard guard("test pass");
  guard.set_lease_seconds([] { return kLease; });
  guard.set_confirm([&] {
    ++confirms;
    return leads ? common::Error() : common::Error(error::kQzCurrentTessaronIsNotLeader);
  });
  int expected_confirms = 0;
  for (const Pass& pass : passes) {
    SCOPED_TRACE(pass.now);
    leads = pass.leads;
    std::optional<int64_t> restarted;
    EXPECT_EQ(guard.Admit(pass.now, [&](int64_t at) { restarted = at; }), pass.decides);
    EXPECT_EQ(restarted, pass.restart);
    if (!pass.decides) ++expected_confirms;
    EXPECT_EQ(confirms, expected_confirms);
  }
}

}  // namespace
}  // namespace qz
}  // namespace kv
}  // namespace tarn
}  // namespace quarn
