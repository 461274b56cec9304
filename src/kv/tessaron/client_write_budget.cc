// The token buckets of the client write budgets; see client_write_budget.h.
#include "kv/tessaron/client_write_budget.h"

#include <algorithm>
#include <chrono>
#include <iterator>

namespace quarn {
namespace tarn {
namespace kv {
namespace qz {

namespace {

constexpr int64_t kSecondNs = 1'000'000'000;

int64_t SteadyNowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Whether `held` bytes let a charge of `bytes` pass from a bucket of at most `burst`: it fits, or it is
// larger than the burst and the bucket is not in debt (it then leaves the bucket in debt). Not "only
// when full": smaller charges that keep a bucket from ever refilling whole would hold a large one out
// for good.
bool Holds(double held, double burst, double bytes) { return held >= bytes || (bytes > burst && held >= 0); }

}  // namespace

void ClientWriteBudget::Refill(Bucket& bucket, int64_t now_ns, double rate, double burst) {
  const double elapsed_s = static_cast<double>(std::max<int64_t>(now_ns - bucket.refilled_ns, 0)) / 1e9;
  bucket.bytes = std::min(burst, bucket.bytes + elapsed_s * rate);
  bucket.refilled_ns = now_ns;
}

void ClientWriteBudget::Credit(Total& total, double bytes, double burst, double reserve_share) {
  // The reserve is filled first, so that what the light clients drew comes back before the others
  // may draw again.
  const double reserve_burst = reserve_share * burst;
  const double to_reserve = std::clamp(reserve_burst - total.reserve, 0.0, bytes);
  total.reserve += to_reserve;
  total.shared = std::min(burst - reserve_burst, total.shared + bytes - to_reserve);
}

void ClientWriteBudget::Refill(Total& total, int64_t now_ns, const Limits& limits) {
  const double elapsed_s = static_cast<double>(std::max<int64_t>(now_ns - total.refilled_ns, 0)) / 1e9;
  total.refilled_ns = now_ns;
  Credit(total, elapsed_s * limits.total_rate, limits.total_burst, limits.reserve_share);
}

void ClientWriteBudget::Roll(Client& client, int64_t now_ns) {
  const int64_t moved = now_ns / kSecondNs - client.second;
  if (moved <= 0) return;
  for (int i = kDemandSeconds; i >= 0; --i) client.demand[i] = i >= moved ? client.demand[i - moved] : 0;
  client.second += moved;
}

double ClientWriteBudget::Span(const Client& client, int64_t now_ns) {
  const double age_s = static_cast<double>(now_ns - client.since_ns) / 1e9;
  return std::min(age_s + kYoungSeconds, static_cast<double>(kDemandSeconds));
}

double ClientWriteBudget::Demand(const Client& client, int64_t now_ns) {
  // The oldest second counts for the part of it still within the window.
  const double into_second = static_cast<double>(now_ns % kSecondNs) / kSecondNs;
  double bytes = client.demand[kDemandSeconds] * (1 - into_second);
  for (int i = 0; i < kDemandSeconds; ++i) bytes += client.demand[i];
  return bytes;
}

void ClientWriteBudget::TakePicture(int64_t now_ns) {
  ++picture_.epoch;
  picture_.taken_ns = now_ns;
  picture_.light_since = 0;
  picture_.rates.clear();
  for (auto& [address, client] : clients_) {
    Roll(client, now_ns);
    client.epoch = picture_.epoch;
    client.pictured = Demand(client, now_ns) / Span(client, now_ns);
    client.light_since = 0;
    if (client.pictured > 0) picture_.rates.push_back(client.pictured);
  }
  std::sort(picture_.rates.begin(), picture_.rates.end());
  picture_.sums.assign(1, 0.0);
  for (const double rate : picture_.rates) picture_.sums.push_back(picture_.sums.back() + rate);
}

bool ClientWriteBudget::Light(const Client& client, double rate, double total_rate) const {
  // What the others ask when none is given more than `rate`: those below it what they ask, the rest
  // `rate` each; and the light charges passed since the picture, in full.
  const std::vector<double>& rates = picture_.rates;
  const size_t below = static_cast<size_t>(std::lower_bound(rates.begin(), rates.end(), rate) - rates.begin());
  double others = picture_.sums[below] + rate * static_cast<double>(rates.size() - below) + picture_.light_since;
  if (client.epoch == picture_.epoch) others -= std::min(client.pictured, rate) + client.light_since;
  return others + rate <= total_rate;
}

void ClientWriteBudget::Prune(int64_t now_ns, const Limits& limits) {
  for (auto it = clients_.begin(); it != clients_.end();) {
    Client& client = it->second;
    Refill(client.own, now_ns, limits.client_rate, limits.client_burst);
    Roll(client, now_ns);
    const bool quiet = std::all_of(client.demand.begin(), client.demand.end(), [](double d) { return d == 0; });
    it = quiet && client.own.bytes >= limits.client_burst ? clients_.erase(it) : std::next(it);
  }
  prune_above_ = std::max(kPruneAbove, 2 * clients_.size());
}

ClientWriteBudget::Outcome ClientWriteBudget::Charge(const std::string& client, uint64_t bytes,
                                                     const Limits& limits) {
  if (bytes == 0) return Outcome::kCharged;
  std::lock_guard<std::mutex> lock(mu_);
  const int64_t now = std::max(last_ns_, clock_ ? clock_() : SteadyNowNs());
  last_ns_ = now;
  if (clients_.size() > prune_above_) Prune(now, limits);

  // A new address starts full; it gets an entry once it asks the total.
  Client fresh;
  fresh.own = Bucket{limits.client_burst, now};
  fresh.since_ns = now;
  fresh.second = now / kSecondNs;
  auto found = clients_.find(client);
  Client& own = found != clients_.end() ? found->second : fresh;
  Refill(own.own, now, limits.client_rate, limits.client_burst);
  Roll(own, now);
  const double wanted = static_cast<double>(bytes);
  if (!Holds(own.own.bytes, limits.client_burst, wanted)) return Outcome::kClientOver;

  const double reserve_burst = limits.reserve_share * limits.total_burst;
  if (!total_) total_ = Total{reserve_burst, limits.total_burst - reserve_burst, now};
  Refill(*total_, now, limits);
  const bool shares = reserve_burst > 0;
  if (shares && (picture_.epoch == 0 || now - picture_.taken_ns >= kShareRefreshNs)) TakePicture(now);
  if (own.epoch != picture_.epoch) {  // an address new since the picture: in it with nothing
    own.epoch = picture_.epoch;
    own.pictured = 0;
    own.light_since = 0;
  }
  const double span = Span(own, now);
  const bool light = shares && Light(own, (Demand(own, now) + wanted) / span, limits.total_rate);
  bool passed = false;
  if (light) {
    // Drawn from the shared part first; only what it lacks comes from the reserve, which never goes
    // into debt: a light charge that both parts do not hold is tried as a heavy one.
    const double shared = std::max(total_->shared, 0.0);
    if (shared + total_->reserve >= wanted) {
      const double from_shared = std::min(shared, wanted);
      total_->shared -= from_shared;
      total_->reserve -= wanted - from_shared;
      own.light_since += wanted / span;
      picture_.light_since += wanted / span;
      passed = true;
    }
  }
  if (!passed && Holds(total_->shared, limits.total_burst - reserve_burst, wanted)) {
    total_->shared -= wanted;
    passed = true;
  }
  if (passed) own.own.bytes -= wanted;
  // A charge the total refused counts in its client's demand all the same: else a client refused for
  // asking too much would look light again and draw the reserve.
  own.demand[0] += wanted;
  if (found == clients_.end()) clients_.emplace(client, std::move(fresh));
  return passed ? Outcome::kCharged : Outcome::kTotalOver;
}

void ClientWriteBudget::Refund(const std::string& client, uint64_t bytes, const Limits& limits) {
  if (bytes == 0) return;
  const double given = static_cast<double>(bytes);
  std::lock_guard<std::mutex> lock(mu_);
  const int64_t now = std::max(last_ns_, clock_ ? clock_() : SteadyNowNs());
  last_ns_ = now;
  if (auto it = clients_.find(client); it != clients_.end()) {
    Client& own = it->second;
    Refill(own.own, now, limits.client_rate, limits.client_burst);
    own.own.bytes = std::min(limits.client_burst, own.own.bytes + given);
    Roll(own, now);
    // Off its demand, the newest seconds first.
    double left = given;
    for (double& asked : own.demand) {
      const double off = std::min(asked, left);
      asked -= off;
      left -= off;
    }
  }
  if (total_) {
    Refill(*total_, now, limits);
    Credit(*total_, given, limits.total_burst, limits.reserve_share);
  }
}

size_t ClientWriteBudget::clients() const {
  std::lock_guard<std::mutex> lock(mu_);
  return clients_.size();
}

}  // namespace qz
}  // namespace kv
}  // namespace tarn
}  // namespace quarn
