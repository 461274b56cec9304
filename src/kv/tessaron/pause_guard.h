// PauseGuard: tells a periodic silence pass (the heartbeat checks of slot, index and GC servers) that
// it did not run for a while, or that this process could not read its peers for a while. A pass runs
// about once a second; when its own clock shows that the last pass ran longer ago than the election
// lease, the process was stopped or the machine stalled: every peer looks silent only because nobody
// listened, and the lease may have gone to another master meanwhile. Such a pass takes no fault
// decision. It first confirms that this master still holds its election, then restarts the silence
// clocks of its peers at its own `now`; until a confirmation succeeds (the coordinator may not answer
// at once), every pass skips its decisions and tries again.
// The RPC runtime also counts the time during which one of its event loops could not read (a task
// kept it and no thread could take it over): a peer's keep-alive may have waited unread all that time.
// A pass moves every peer's silence clock on by the whole seconds of it that passed since the last
// pass (the rest carries to the next), never past the pass's `now`, so that no peer is judged silent
// for time this master could not read.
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
  // Microseconds during which this process could not read its peers; only its growth counts.
  using HeldUs = std::function<int64_t()>;
  // A peer's silence clock (its last heartbeat, in the pass's seconds) as the pass moves it.
  using Move = std::function<int64_t(int64_t last)>;
  // Applies a Move to every peer's silence clock.
  using MoveClocks = std::function<void(const Move& move)>;

  // `what` names the pass in the log lines ("slot server heartbeat pass"). The defaults: the registry's
  // ElectionLeaseSeconds and ConfirmLeadership, and the RPC runtime's LoopsHeldUs.
  explicit PauseGuard(std::string what);
  PauseGuard(const PauseGuard&) = delete;
  PauseGuard& operator=(const PauseGuard&) = delete;

  // Tests replace the lease, the confirmation and the held time; before the pass thread starts.
  void set_lease_seconds(LeaseSeconds lease_seconds) { lease_seconds_ = std::move(lease_seconds); }
  void set_confirm(Confirm confirm) { confirm_ = std::move(confirm); }
  void set_held_us(HeldUs held_us) { held_us_ = std::move(held_us); }

  // At the start of every pass, with the pass's own clock in whole seconds. True: the pass may decide,
  // once `move_clocks` has moved the clocks on by the held time (when there was any). False: it must
  // take no fault decision now; `move_clocks` has restarted every clock at `now` when leadership was
  // confirmed after the pause.
  bool Admit(int64_t now, const MoveClocks& move_clocks);

 private:
  const std::string what_;
  // Set before the pass thread starts.
  LeaseSeconds lease_seconds_;
  Confirm confirm_;
  HeldUs held_us_;

  std::mutex mu_;
  std::optional<int64_t> last_pass_;     // guarded by mu_
  bool unconfirmed_ = false;             // guarded by mu_: a pause was seen, leadership not confirmed yet
  std::optional<int64_t> last_held_us_;  // guarded by mu_: the held time the last pass read
  int64_t held_unmoved_us_ = 0;          // guarded by mu_: held time not yet taken out of the clocks
};

}  // namespace qz
}  // namespace kv
}  // namespace tarn
}  // namespace quarn
