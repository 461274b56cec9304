// A silence pass's guard against its own pauses; see pause_guard.h.
#include "kv/tessaron/pause_guard.h"

#include <algorithm>
#include <utility>

#include "kv/tessaron/tessaron.h"
#include "rpc/runtime.h"
#include "tarn_log.h"

namespace quarn {
namespace tarn {
namespace kv {
namespace qz {

// Admits or refuses one silence pass at a time, from the gap since the previous call and the
// growth of a held-time counter. Admit first banks new held time, then looks for a pause; an
// admitted pass shifts the peers' clocks, a refused one asks for confirmation. The lease,
// confirmation, counter and clock callbacks run while the guard's mutex is held, so none of them
// may call Admit again.
PauseGuard::PauseGuard(std::string what)
    : what_(std::move(what)),
      lease_seconds_([] { return Tessaron::GetInstance()->ElectionLeaseSeconds(); }),
      confirm_([] { return Tessaron::GetInstance()->ConfirmLeadership(); }),
      held_us_([] { return rpc::Runtime::Get().LoopsHeldUs(); }) {}

bool PauseGuard::Admit(int64_t now, const MoveClocks& move_clocks) {
  std::lock_guard<std::mutex> lock(mu_);
  const int64_t held = held_us_();
  // The first pass only records a baseline, and a counter that went backwards adds nothing.
  if (last_held_us_) held_unmoved_us_ += std::max<int64_t>(0, held - *last_held_us_);
  last_held_us_ = held;
  const int64_t lease = lease_seconds_();
  if (last_pass_ && now - *last_pass_ > lease) {
    TARN_LOG(qz_logger, warning) << what_ << " did not run for " << now - *last_pass_
                                 << " s, longer than the election lease of " << lease
                                 << " s: no fault decision before this master confirms it still leads";
    unconfirmed_ = true;
  }
  // Refused passes advance this too, so the next gap looks ordinary; only unconfirmed_ keeps the
  // refusal going.
  last_pass_ = now;
  if (!unconfirmed_) {
    constexpr int64_t kUsPerSecond = 1000000;
    const int64_t seconds = held_unmoved_us_ / kUsPerSecond;
    if (seconds > 0) {
      // From 1,500,000 us one second is taken and 500,000 stay; another 500,000 later yields the
      // next second.
      held_unmoved_us_ -= seconds * kUsPerSecond;
      move_clocks([now, seconds](int64_t last) { return std::min(now, last + seconds); });
      TARN_LOG(qz_logger, warning) << what_ << ": this master's rpc event loops could not read for " << seconds
                                   << " s since the last pass, left out of every peer's silence";
    }
    return true;
  }
  const common::Error confirmed = confirm_();
  if (!confirmed.Ok()) {
    TARN_LOG(qz_logger, warning) << what_ << ": leadership not confirmed after a pause (" << confirmed
                                 << "), no fault decision";
    return false;
  }
  // The restart leaves out everything before now, the time the loops were held among it.
  move_clocks([now](int64_t) { return now; });
  // Keeping the banked time would credit it again on the next admitted pass; last_held_us_ stays
  // as the new baseline.
  held_unmoved_us_ = 0;
  unconfirmed_ = false;
  TARN_LOG(qz_logger, info) << what_ << ": leadership confirmed after a pause, the peers' silence clocks restart";
  return false;
}

}  // namespace qz
}  // namespace kv
}  // namespace tarn
}  // namespace quarn
