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

int64_t SteadyNowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

void ClientWriteBudget::Refill(Bucket& bucket, int64_t now_ns, double rate, double burst) {
  const double elapsed_s = static_cast<double>(std::max<int64_t>(now_ns - bucket.refilled_ns, 0)) / 1e9;
  bucket.bytes = std::min(burst, bucket.bytes + elapsed_s * rate);
  bucket.refilled_ns = now_ns;
}

ClientWriteBudget::Outcome ClientWriteBudget::Charge(const std::string& client, uint64_t bytes,
                                                     const Limits& limits) {
  const int64_t now = clock_ ? clock_() : SteadyNowNs();
  std::lock_guard<std::mutex> lock(mu_);
  if (clients_.size() > kPruneAbove) {
    for (auto it = clients_.begin(); it != clients_.end();) {
      Refill(it->second, now, limits.client_rate, limits.client_burst);
      it = it->second.bytes >= limits.client_burst ? clients_.erase(it) : std::next(it);
    }
  }
  auto [it, fresh] = clients_.try_emplace(client, Bucket{limits.client_burst, now});
  Bucket& own = it->second;
  if (!fresh) Refill(own, now, limits.client_rate, limits.client_burst);
  if (!total_) total_ = Bucket{limits.total_burst, now};
  Refill(*total_, now, limits.total_rate, limits.total_burst);
  const double wanted = std::min(static_cast<double>(bytes), limits.client_burst);
  if (wanted > own.bytes) return Outcome::kClientOver;
  const double wanted_total = std::min(static_cast<double>(bytes), limits.total_burst);
  if (wanted_total > total_->bytes) return Outcome::kTotalOver;
  own.bytes -= wanted;
  total_->bytes -= wanted_total;
  return Outcome::kCharged;
}

void ClientWriteBudget::Refund(const std::string& client, uint64_t charged, uint64_t kept, const Limits& limits) {
  if (kept >= charged) return;
  // What Charge took from each bucket, less what the kept bytes would have taken.
  auto taken = [](uint64_t bytes, double burst) { return std::min(static_cast<double>(bytes), burst); };
  std::lock_guard<std::mutex> lock(mu_);
  if (auto it = clients_.find(client); it != clients_.end()) {
    Bucket& own = it->second;
    own.bytes = std::min(limits.client_burst,
                         own.bytes + taken(charged, limits.client_burst) - taken(kept, limits.client_burst));
  }
  if (total_) {
    total_->bytes = std::min(limits.total_burst,
                             total_->bytes + taken(charged, limits.total_burst) - taken(kept, limits.total_burst));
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
