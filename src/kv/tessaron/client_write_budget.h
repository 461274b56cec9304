// ClientWriteBudget: how fast clients may make the master write to the coordinator, as token buckets of
// bytes: one per client address and one for all clients together. Each bucket refills continuously at
// its rate and holds at most its burst; a new address starts with a full bucket.
//
// Debt: a charge is taken whole. One larger than a bucket's burst passes whenever that bucket is not in
// debt (when it is full, say) and leaves it in debt, which it repays at its rate before anything else
// passes it. So the bytes charged over any window stay within rate x window + burst, and a window
// that ends in debt holds that debt more (at most the largest charge less the burst): over long
// windows the rate holds whatever the charges' sizes, where cutting a large charge to one burst let a
// call write many times the rate. A refund repays debt as it refills.
//
// Sharing the total: while the total is short, a light client goes first. A client is light for a
// charge when its demand, this charge included, is within its max-min fair share of the total rate:
// when every other client asking less than it is given what it asks and every one asking more is
// given as much as it, all of them together ask no more than the total rate. A client's demand is what
// it asked of the total (charges passed or refused by the total, less what was refunded) over the last
// kDemandSeconds, as a rate over that window, or over the address's age and kYoungSeconds more when it
// is younger: a client that writes a snapshot every few seconds is judged on its average, a new address
// on what it asked so far. So addresses whose calls write nothing, or are given back, lower no one's
// share (counting the addresses that ask would let any number of them split it to nothing); a client
// is light while it asks at most the total rate, less what the clients asking less than it ask, over
// one more than the number of those asking more, however many others ask; and those asking more than
// their share are heavy and share what is left. The other clients' demands are pictured every
// kShareRefreshNs, and the light charges passed since are added to them in full, so that addresses
// arriving together cannot all pass as light on an old picture.
//
// The total's bucket is two parts: a reserve of Limits::reserve_share of its burst, which its refill
// fills first, and the shared rest (the whole bucket when that share is 0, where lightness changes
// nothing). A light charge draws from both (the shared part first) when they hold it; a heavy one (or
// a light one they do not hold) only from the shared part, whose debt is its alone. So while the total
// is short its refill serves the light clients first, and since the light clients together ask about
// the rate at most, a light client is not refused for the total beside heavy ones, however large
// their charges.
//
// A charge passes when the client's bucket and the total (as its lightness allows) both hold it, and is
// then taken from both; a charge refused by either takes nothing from either, so a refused client costs
// the others nothing (a charge the total refused still counts in its client's demand). A charge of 0
// always passes and touches nothing.
//
// The table of addresses holds only what it needs: an address gets an entry when a charge of it reaches
// the total, and once the table has doubled since it was last pruned (and holds more than kPruneAbove),
// the entries of addresses that asked nothing in the current second and the kDemandSeconds before it
// and whose bucket has refilled to its burst are dropped (a new entry starts full and without demand
// all the same). So it holds at most about twice the addresses that asked within those seconds or are
// still repaying their bucket, or kPruneAbove.
//
// Thread safety: every member may be called from any thread; the buckets are guarded by one mutex.
// The clock is set before the first charge.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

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
  // The window of a client's demand (seconds), what a young address's demand is spread over beyond
  // its age, and how often the other clients' demands are taken anew.
  static constexpr int kDemandSeconds = 4;
  static constexpr double kYoungSeconds = 0.25;
  static constexpr int64_t kShareRefreshNs = 100'000'000;

  ClientWriteBudget() = default;
  ClientWriteBudget(const ClientWriteBudget&) = delete;
  ClientWriteBudget& operator=(const ClientWriteBudget&) = delete;

  // Charges `bytes` to `client` and to all clients.
  Outcome Charge(const std::string& client, uint64_t bytes, const Limits& limits);
  // Gives back `bytes` of a passed charge that the call did not write, to the client (its bucket, debt
  // included, and its demand) and to all clients; a bucket never holds more than its burst. Nothing of
  // the client's for an address whose entry has gone (its bucket refilled meanwhile).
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
  struct Client {
    Bucket own;
    int64_t since_ns = 0;  // when the entry was made: a young address's demand is over its age
    int64_t second = 0;    // the whole second (of the clock) that demand[0] counts
    // Bytes asked of the total within `second` (demand[0]) and each second before it.
    std::array<double, kDemandSeconds + 1> demand{};
    // Its demand rate in the picture of epoch `epoch`, and the light charges it passed since (per
    // second of its demand's span).
    uint64_t epoch = 0;
    double pictured = 0;
    double light_since = 0;
  };
  using Clients = std::unordered_map<std::string, Client>;

  // The bucket of all clients: `reserve` holds at most reserve_share of the burst, `shared` the rest;
  // `shared` may be in debt (below 0).
  struct Total {
    double reserve = 0;
    double shared = 0;
    int64_t refilled_ns = 0;
  };
  // Every client's demand rate as of taken_ns, sorted, with prefix sums (sums[k]: of the k smallest),
  // and the light charges passed since (per second of their clients' spans).
  struct Picture {
    uint64_t epoch = 0;
    int64_t taken_ns = 0;
    std::vector<double> rates;
    std::vector<double> sums;
    double light_since = 0;
  };

  static void Refill(Bucket& bucket, int64_t now_ns, double rate, double burst);
  static void Refill(Total& total, int64_t now_ns, const Limits& limits);
  // Adds `bytes` to the total, the reserve first, neither part past its burst.
  static void Credit(Total& total, double bytes, double burst, double reserve_share);
  // Moves the client's demand to the second of `now_ns`.
  static void Roll(Client& client, int64_t now_ns);
  // The seconds the client's demand is spread over: its age and kYoungSeconds more (a first charge is
  // not a rate of its own), at most the window.
  static double Span(const Client& client, int64_t now_ns);
  // The bytes the client asked within the last kDemandSeconds (Roll first).
  static double Demand(const Client& client, int64_t now_ns);
  // Takes a new picture of the clients' demand rates.
  void TakePicture(int64_t now_ns);
  // Whether a client of demand rate `rate` (its charge included) is within its max-min fair share.
  bool Light(const Client& client, double rate, double total_rate) const;
  void Prune(int64_t now_ns, const Limits& limits);

  std::function<int64_t()> clock_;  // set before the first charge

  mutable std::mutex mu_;
  Clients clients_;                   // guarded by mu_
  size_t prune_above_ = kPruneAbove;  // guarded by mu_
  int64_t last_ns_ = 0;               // guarded by mu_; the clock never goes back for the buckets
  std::optional<Total> total_;        // guarded by mu_; empty until the first charge
  Picture picture_;                   // guarded by mu_
};

}  // namespace qz
}  // namespace kv
}  // namespace tarn
}  // namespace quarn
