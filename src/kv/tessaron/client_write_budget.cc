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
  const int64_t second = now_ns / kSecondNs;
  if (second == client.second) return;
  client.used_before = second == client.second + 1 ? client.used_now : 0;
  client.used_now = 0;
  client.second = second;
}

double ClientWriteBudget::UsedLastSecond(const Client& client, int64_t now_ns) {
  const double into_second = static_cast<double>(now_ns % kSecondNs) / kSecondNs;
  return client.used_now + client.used_before * (1 - into_second);
}

void ClientWriteBudget::Expire(int64_t now_ns) {
  while (!active_.empty() && active_.front()->second.asked_ns <= now_ns - kSecondNs) {
    active_.front()->second.active.reset();
    active_.pop_front();
  }
}

void ClientWriteBudget::Prune(int64_t now_ns, const Limits& limits) {
  for (auto it = clients_.begin(); it != clients_.end();) {
    Client& client = it->second;
    Refill(client.own, now_ns, limits.client_rate, limits.client_burst);
    it = !client.active && client.own.bytes >= limits.client_burst ? clients_.erase(it) : std::next(it);
  }
  prune_above_ = std::max(kPruneAbove, 2 * clients_.size());
}

ClientWriteBudget::Outcome ClientWriteBudget::Charge(const std::string& client, uint64_t bytes,
                                                     const Limits& limits) {
  if (bytes == 0) return Outcome::kCharged;
  std::lock_guard<std::mutex> lock(mu_);
  const int64_t now = std::max(last_ns_, clock_ ? clock_() : SteadyNowNs());
  last_ns_ = now;
  Expire(now);
  if (clients_.size() > prune_above_) Prune(now, limits);

  // A new address starts full; it gets an entry once it asks the total.
  Client fresh;
  fresh.own = Bucket{limits.client_burst, now};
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
  const size_t asking = active_.size() + (own.active ? 0 : 1);
  const double share = limits.total_rate / static_cast<double>(asking);
  const bool light = UsedLastSecond(own, now) + wanted <= share;
  bool passed = false;
  if (light) {
    // Drawn from the shared part first; only what it lacks comes from the reserve.
    const double shared = std::max(total_->shared, 0.0);
    passed = Holds(shared + total_->reserve, limits.total_burst, wanted);
    if (passed) {
      const double from_shared = std::min(shared, wanted);
      total_->shared -= from_shared;
      total_->reserve -= wanted - from_shared;
    }
  } else {
    passed = Holds(total_->shared, limits.total_burst - reserve_burst, wanted);
    if (passed) total_->shared -= wanted;
  }
  if (passed) {
    own.own.bytes -= wanted;
    own.used_now += wanted;
  }
  // A client the total refused counts among those asking all the same: else the clients served would
  // split the whole rate among themselves and hold the refused ones out for good.
  own.asked_ns = now;
  Clients::value_type* entry =
      found != clients_.end() ? &*found : &*clients_.emplace(client, std::move(fresh)).first;
  if (entry->second.active) active_.erase(*entry->second.active);
  entry->second.active = active_.insert(active_.end(), entry);
  return passed ? Outcome::kCharged : Outcome::kTotalOver;
}

void ClientWriteBudget::Refund(const std::string& client, uint64_t bytes, const Limits& limits) {
  if (bytes == 0) return;
  double given = static_cast<double>(bytes);
  std::lock_guard<std::mutex> lock(mu_);
  if (auto it = clients_.find(client); it != clients_.end()) {
    Client& own = it->second;
    own.own.bytes = std::min(limits.client_burst, own.own.bytes + given);
    Roll(own, last_ns_);
    const double from_now = std::min(own.used_now, given);
    own.used_now -= from_now;
    own.used_before = std::max(0.0, own.used_before - (given - from_now));
  }
  if (total_) Credit(*total_, given, limits.total_burst, limits.reserve_share);
}

size_t ClientWriteBudget::clients() const {
  std::lock_guard<std::mutex> lock(mu_);
  return clients_.size();
}

}  // namespace qz
}  // namespace kv
}  // namespace tarn
}  // namespace quarn
