// The silence passes' pause guard on a clock the test sets: passes a second apart decide; a pass that
// comes more than the election lease after the last one does not, nor do the passes after it until
// leadership is confirmed, which restarts the clocks at that pass's time; a gap of exactly the lease is
// no pause. The time the RPC loops could not read, as a fake counter, moves every clock on by its whole
// seconds, the rest carried, never past the pass's time.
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
  guard.set_held_us([] { return int64_t{0}; });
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
    EXPECT_EQ(guard.Admit(pass.now, [&](const PauseGuard::Move& move) { restarted = move(0); }), pass.decides);
    EXPECT_EQ(restarted, pass.restart);
    if (!pass.decides) ++expected_confirms;
    EXPECT_EQ(confirms, expected_confirms);
  }
}

TEST(PauseGuardTest, TimeTheLoopsCouldNotReadIsLeftOutOfEverySilence) {
  struct Pass {
    int64_t now;
    int64_t held_us;  // the runtime's count of time the loops could not read
    bool decides;
    int64_t clock;  // one peer's silence clock after the pass (it sent nothing since 100)
  };
  const Pass passes[] = {
      {100, 7'000'000, true, 100},    // the first pass: what was held before it says nothing
      {101, 7'000'000, true, 100},    // nothing held since
      {102, 8'500'000, true, 101},    // 1.5 s held: one whole second, half a second carried
      {103, 9'000'000, true, 102},    // the carried half and this one's
      {104, 9'400'000, true, 102},    // under a second: carried
      {110, 19'400'000, true, 110},   // ten seconds, but never past the pass's time
      {111, 19'400'000, true, 110},   // the silence counts again
      {130, 40'000'000, false, 130},  // a pause: the restart leaves out all before it, held time too
      {131, 40'000'000, true, 130},
  };
  PauseGuard guard("test pass");
  guard.set_lease_seconds([] { return kLease; });
  guard.set_confirm([] { return common::Error(); });
  int64_t held_us = 0;
  guard.set_held_us([&] { return held_us; });
  int64_t clock = 100;
  for (const Pass& pass : passes) {
    SCOPED_TRACE(pass.now);
    held_us = pass.held_us;
    EXPECT_EQ(guard.Admit(pass.now, [&](const PauseGuard::Move& move) { clock = move(clock); }), pass.decides);
    EXPECT_EQ(clock, pass.clock);
  }
}

}  // namespace
}  // namespace qz
}  // namespace kv
}  // namespace tarn
}  // namespace quarn
