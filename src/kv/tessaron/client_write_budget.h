// ClientWriteBudget: how fast clients may make the master write to the coordinator, as token buckets of
// bytes: one per client address and one for all clients together. Each bucket refills continuously at
// its rate and holds at most its burst; a new address starts with a full bucket. A charge passes when
// both buckets hold it and is then taken from both; a charge refused by either takes nothing from
// either, so a refused client costs the others nothing. A charge larger than a burst is taken as one
// burst (it passes whenever the bucket is full).
//
// The table of addresses holds only what it needs: once it passes kPruneAbove entries, those whose
// bucket has refilled to its burst (a client quiet for a burst's worth of time) are dropped, since a
// new entry starts full all the same. So it holds about as many entries as addresses that wrote within
// the last burst's worth of time, plus kPruneAbove.
//
// Thread safety: every member may be called from any thread; the buckets are guarded by one mutex.
// The clock is set before the first charge.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

namespace quarn {
namespace tarn {
namespace kv {
namespace qz {

class ClientWriteBudget {
 public:
  // The rates (bytes per second) and bursts (bytes) of one charge; callers read them from the
  // settings at each charge, so a change applies at once.
  struct Limits {
    double client_rate = 0;
    double client_burst = 0;
    double total_rate = 0;
    double total_burst = 0;
  };
  enum class Outcome {
    kCharged,     // both buckets held it; taken from both
    kClientOver,  // the client's bucket is short; nothing taken
    kTotalOver,   // the client's bucket holds it, the total's is short; nothing taken
  };
  // Address entries kept before quiet ones are dropped.
  static constexpr size_t kPruneAbove = 1024;

  ClientWriteBudget() = default;
  ClientWriteBudget(const ClientWriteBudget&) = delete;
  ClientWriteBudget& operator=(const ClientWriteBudget&) = delete;

  // Charges `bytes` (at most one burst of each bucket) to `client` and to all clients.
  Outcome Charge(const std::string& client, uint64_t bytes, const Limits& limits);
  // Gives back what a charge of `charged` bytes took beyond what `kept` bytes would have taken, for a
  // call that wrote less than it was charged for; a bucket never holds more than its burst. Nothing
  // for a client whose entry has gone (its bucket refilled meanwhile).
  void Refund(const std::string& client, uint64_t charged, uint64_t kept, const Limits& limits);
  // Steady-clock nanoseconds; the real steady clock when none is set. Tests move it.
  void set_clock(std::function<int64_t()> now) { clock_ = std::move(now); }
  // Address entries held now (for tests and diagnostics).
  size_t clients() const;

 private:
  struct Bucket {
    double bytes = 0;
    int64_t refilled_ns = 0;
  };
  static void Refill(Bucket& bucket, int64_t now_ns, double rate, double burst);

  std::function<int64_t()> clock_;  // set before the first charge

  mutable std::mutex mu_;
  std::unordered_map<std::string, Bucket> clients_;  // guarded by mu_
  std::optional<Bucket> total_;                      // guarded by mu_; empty until the first charge
};

}  // namespace qz
}  // namespace kv
}  // namespace tarn
}  // namespace quarn
