// A silence pass's guard against its own pauses; see pause_guard.h.
#include "kv/tessaron/pause_guard.h"

#include <utility>

#include "kv/tessaron/tessaron.h"
#include "tarn_log.h"

namespace quarn {
namespace tarn {
namespace kv {
namespace qz {

PauseGuard::PauseGuard(std::string what)
    : what_(std::move(what)),
      lease_seconds_([] { return Tessaron::GetInstance()->ElectionLeaseSeconds(); }),
      confirm_([] { return Tessaron::GetInstance()->ConfirmLeadership(); }) {}

bool PauseGuard::Admit(int64_t now, const std::function<void(int64_t now)>& restart) {
  std::lock_guard<std::mutex> lock(mu_);
  const int64_t lease = lease_seconds_();
  if (last_pass_ && now - *last_pass_ > lease) {
    TARN_LOG(qz_logger, warning) << what_ << " did not run for " << now - *last_pass_
                                 << " s, longer than the election lease of " << lease
                                 << " s: no fault decision before this master confirms it still leads";
    unconfirmed_ = true;
  }
  last_pass_ = now;
  if (!unconfirmed_) return true;
  const common::Error confirmed = confirm_();
  if (!confirmed.Ok()) {
    TARN_LOG(qz_logger, warning) << what_ << ": leadership not confirmed after a pause (" << confirmed
                                 << "), no fault decision";
    return false;
  }
  restart(now);
  unconfirmed_ = false;
  TARN_LOG(qz_logger, info) << what_ << ": leadership confirmed after a pause, the peers' silence clocks restart";
  return false;
}

}  // namespace qz
}  // namespace kv
}  // namespace tarn
}  // namespace quarn
