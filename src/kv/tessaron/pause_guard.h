// PauseGuard: tells a periodic silence pass (the heartbeat checks of slot, index and GC servers) that
// it did not run for a while. A pass runs about once a second; when its own clock shows that the last
// pass ran longer ago than the election lease, the process was stopped or the machine stalled: every
// peer looks silent only because nobody listened, and the lease may have gone to another master
// meanwhile. Such a pass takes no fault decision. It first confirms that this master still holds its
// election, then restarts the silence clocks of its peers at its own `now`; until a confirmation
// succeeds (the coordinator may not answer at once), every pass skips its decisions and tries again.
//
// Thread safety: Admit is called by the one thread of a pass; the guard locks its own state anyway,
// so that tests may drive it from theirs.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "common/error.h"

namespace quarn {
namespace tarn {
namespace kv {
namespace qz {

class PauseGuard {
 public:
  // Seconds of the election lease, read at every pass.
  using LeaseSeconds = std::function<int64_t()>;
  // Success while this master holds its election (Tessaron::ConfirmLeadership).
  using Confirm = std::function<common::Error()>;

  // `what` names the pass in the log lines ("slot server heartbeat pass"). The defaults: the registry's
  // ElectionLeaseSeconds and ConfirmLeadership.
  explicit PauseGuard(std::string what);
  PauseGuard(const PauseGuard&) = delete;
  PauseGuard& operator=(const PauseGuard&) = delete;

  // Tests replace the lease and the confirmation; before the pass thread starts.
  void set_lease_seconds(LeaseSeconds lease_seconds) { lease_seconds_ = std::move(lease_seconds); }
  void set_confirm(Confirm confirm) { confirm_ = std::move(confirm); }

  // At the start of every pass, with the pass's own clock in whole seconds. True: the pass may decide.
  // False: it must take no fault decision now; `restart(now)` has run when leadership was confirmed
  // after the pause.
  bool Admit(int64_t now, const std::function<void(int64_t now)>& restart);

 private:
  const std::string what_;
  // Set before the pass thread starts.
  LeaseSeconds lease_seconds_;
  Confirm confirm_;

  std::mutex mu_;
  std::optional<int64_t> last_pass_;  // guarded by mu_
  bool unconfirmed_ = false;          // guarded by mu_: a pause was seen, leadership not confirmed yet
};

}  // namespace qz
}  // namespace kv
}  // namespace tarn
}  // namespace quarn
