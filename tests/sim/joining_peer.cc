// What the simulated servers that join the cluster share; see joining_peer.h.
#include "tests/sim/joining_peer.h"

#include <utility>

#include "kv/tessaron/proto/master_reply.h"

namespace quarn {
namespace tarn {
namespace sim {

// Runs a joining peer's loop on its own thread from OnStart until the peer stops or leaves.
// StopRunner raises one of two flags under mu_, wakes Pause and joins the thread; Pause turns
// either flag into the false that ends the loop. Separately, knob text is turned into a slot
// state.
bool ParseKnobSlotState(const std::string& text, slotmasterpb::SlotStatus_State* state) {
  int32_t number = 0;
  // Numbers are cast without a lookup, so one that the enum does not name still passes.
  if (ParseKnobInt32(text, &number)) {
    *state = static_cast<slotmasterpb::SlotStatus_State>(number);
    return true;
  }
  return slotmasterpb::SlotStatus_State_Parse(text, state);
}

JoiningPeer::JoiningPeer(std::string kind, std::string address, std::vector<std::string> masters,
                         int32_t call_timeout_ms, bool join, std::shared_ptr<common::Clock> clock)
    : SimPeer(std::move(kind), std::move(address)),
      join_(join),
      clock_(clock != nullptr ? std::move(clock) : common::Clock::Real()) {
  finder_ = std::make_unique<MasterFinder>(std::move(masters), ChannelOptionsFromHere(call_timeout_ms));
}

slotmasterpb::Host JoiningPeer::ClaimedHost() {
  slotmasterpb::Host host;
  const std::string claimed = knobs().claim_host();
  kv::proto::HostFromText(claimed.empty() ? name() : claimed, &host);
  return host;
}

common::Error JoiningPeer::OnStart() {
  {
    // Cleared before the thread exists; a flag left from an earlier run would make the first Pause
    // return false.
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = false;
    left_ = false;
  }
  if (join_) runner_ = std::thread([this] { Run(); });
  return common::Error();
}

void JoiningPeer::OnStop() { StopRunner(false); }

void JoiningPeer::Leave() { StopRunner(true); }

void JoiningPeer::StopRunner(bool leave) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    (leave ? left_ : stop_) = true;
  }
  cv_.notify_all();
  // Joins outside mu_, which Pause needs to wake up. Run must not get here itself, as a thread
  // cannot join itself.
  if (runner_.joinable()) runner_.join();
}

bool JoiningPeer::Pause(std::chrono::milliseconds pause) {
  std::unique_lock<std::mutex> lock(mu_);
  const int64_t deadline_ns = clock_->NowNs() + std::chrono::nanoseconds(pause).count();
  return !clock_->WaitUntil(lock, cv_, deadline_ns, [this] { return stop_ || left_; });
}

}  // namespace sim
}  // namespace tarn
}  // namespace quarn
