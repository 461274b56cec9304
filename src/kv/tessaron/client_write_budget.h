// ClientWriteBudget: how fast clients may make the master write to the coordinator, as token buckets of
// bytes: one per client address and one for all clients together. Each bucket refills continuously at
// its rate and holds at most its burst; a new address starts with a full bucket.
//
// Debt: a charge is taken whole. One larger than a bucket's burst passes whenever that bucket is not in
// debt (when it is full, say) and leaves it in debt, which it repays at its rate before anything else
// passes it. So the bytes charged
// over any window stay within rate x window + burst, and a window that ends in debt holds that debt
// more (at most the largest charge less the burst): over long windows the rate holds whatever the
// charges' sizes, where cutting a large charge to one burst let a call write many times the rate.
//
// Sharing the total: a client is light when what it was charged over the last second, this charge
// included, stays within an equal share of the total rate: the total rate over the addresses that asked
// the total in that second, itself counted (refused or not: counting only those served would let them
// split the whole rate among themselves and hold the others out for good). The total's bucket is two
// parts: a reserve of Limits::reserve_share of its burst, which its refill fills first, and the shared
// rest (the whole bucket when that share is 0, where lightness changes nothing). A
// light client draws from both (the shared part first); the others draw only from the shared part, and
// their debt is the shared part's alone. So while the total is short its refill serves the light
// clients first: a client that keeps within its share is not refused for the total beside heavy ones,
// however large their charges, since the light clients together (each within its share) ask about the
// rate at most. A client's use of the last second is estimated from whole seconds: its bytes of this
// second, and those of the second before in proportion to the part of it still within the last second.
//
// A charge passes when the client's bucket and the total (as its lightness allows) both hold it, and is
// then taken from both; a charge refused by either takes nothing from either, so a refused client costs
// the others nothing. A charge of 0 always passes and touches nothing.
//
// The table of addresses holds only what it needs: an address gets an entry when a charge of it reaches
// the total, and once the table has doubled since it was last pruned (and holds more than kPruneAbove),
// the entries of addresses that did not ask within the last second and whose bucket has refilled to its
// burst are dropped (a new entry starts full all the same). So it holds at most about twice the addresses
// that asked within the last second or are still repaying their bucket, or kPruneAbove.
//
// Thread safety: every member may be called from any thread; the buckets are guarded by one mutex.
// The clock is set before the first charge.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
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
    // The part of the total's burst that only light clients may draw (0 to 1).
    double reserve_share = 0;
  };
  enum class Outcome {
    kCharged,     // both buckets held it; taken from both
    kClientOver,  // the client's bucket is short; nothing taken
    kTotalOver,   // the client's bucket holds it, the total's is short (for this client); nothing taken
  };
  // Address entries kept before quiet ones are dropped.
  static constexpr size_t kPruneAbove = 1024;
  // The reserve share that keeps the total fair between clients.
  static constexpr double kFairReserveShare = 0.5;

  ClientWriteBudget() = default;
  ClientWriteBudget(const ClientWriteBudget&) = delete;
  ClientWriteBudget& operator=(const ClientWriteBudget&) = delete;

  // Charges `bytes` to `client` and to all clients.
  Outcome Charge(const std::string& client, uint64_t bytes, const Limits& limits);
  // Gives back `bytes` of a passed charge that the call did not write, to the client (its bucket and
  // its use of the second) and to all clients; a bucket never holds more than its burst. Nothing of the
  // client's for an address whose entry has gone (its bucket refilled meanwhile).
  void Refund(const std::string& client, uint64_t bytes, const Limits& limits);
  // Steady-clock nanoseconds; the real steady clock when none is set. Tests move it.
  void set_clock(std::function<int64_t()> now) { clock_ = std::move(now); }
  // Address entries held now (for tests and diagnostics).
  size_t clients() const;

 private:
  struct Bucket {
    double bytes = 0;
    int64_t refilled_ns = 0;
  };
  struct Client;
  using Clients = std::unordered_map<std::string, Client>;
  // The entries that asked the total within the last second, oldest first; pointers into clients_, whose
  // elements stay where they are until erased (only inactive ones are).
  using Active = std::list<Clients::value_type*>;
  struct Client {
    Bucket own;
    int64_t second = 0;        // the whole second (of the clock) that `used_now` counts
    double used_now = 0;       // bytes charged within `second`
    double used_before = 0;    // bytes charged within the second before `second`
    int64_t asked_ns = 0;      // the last charge that reached the total, passed or not
    std::optional<Active::iterator> active;  // its place in active_ while it asked within the last second
  };

  // The bucket of all clients: `reserve` holds at most reserve_share of the burst, `shared` the rest;
  // either may be in debt (below 0).
  struct Total {
    double reserve = 0;
    double shared = 0;
    int64_t refilled_ns = 0;
  };
  static void Refill(Bucket& bucket, int64_t now_ns, double rate, double burst);
  static void Refill(Total& total, int64_t now_ns, const Limits& limits);
  // Adds `bytes` to the total, the reserve first, neither part past its burst.
  static void Credit(Total& total, double bytes, double burst, double reserve_share);
  // Moves the client's use to the second of `now_ns`.
  static void Roll(Client& client, int64_t now_ns);
  // What the client was charged over the last second (Roll first).
  static double UsedLastSecond(const Client& client, int64_t now_ns);
  // Drops from active_ the entries that did not ask within the last second.
  void Expire(int64_t now_ns);
  void Prune(int64_t now_ns, const Limits& limits);

  std::function<int64_t()> clock_;  // set before the first charge

  mutable std::mutex mu_;
  Clients clients_;                  // guarded by mu_
  Active active_;                    // guarded by mu_
  size_t prune_above_ = kPruneAbove;  // guarded by mu_
  int64_t last_ns_ = 0;              // guarded by mu_; the clock never goes back for the buckets
  std::optional<Total> total_;       // guarded by mu_; empty until the first charge
};

}  // namespace qz
}  // namespace kv
}  // namespace tarn
}  // namespace quarn
