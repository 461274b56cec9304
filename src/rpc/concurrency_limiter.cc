// Concurrency settings, the adaptive limiter and the count of running calls.
#include "rpc/concurrency_limiter.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "rpc/log.h"
#include "rpc/string_util.h"

namespace quarn {
namespace tarn {
namespace rpc {

AdaptiveMaxConcurrency& AdaptiveMaxConcurrency::operator=(int max_concurrency) {
  if (max_concurrency <= 0) {
    value_ = "unlimited";
    max_concurrency_ = 0;
  } else {
    value_ = std::to_string(max_concurrency);
    max_concurrency_ = max_concurrency;
  }
  return *this;
}

AdaptiveMaxConcurrency& AdaptiveMaxConcurrency::operator=(const char* value) {
  std::string text = value != nullptr ? value : "";
  int number = 0;
  if (text == "auto") {
    value_ = "auto";
    max_concurrency_ = 0;
  } else if (text == "unlimited" || text.empty()) {
    *this = 0;
  } else if (StringToInt(text, &number)) {
    *this = number;
  } else {
    RPC_LOG(ERROR) << "Invalid max_concurrency `" << text << "', using unlimited";
    *this = 0;
  }
  return *this;
}

AutoConcurrencyLimiter::AutoConcurrencyLimiter(const Options& options)
    : options_(options), limit_(options.initial_limit) {}

bool AutoConcurrencyLimiter::OnRequested(int concurrency) {
  if (concurrency > limit_.load(std::memory_order_relaxed)) return false;
  int peak = peak_concurrency_.load(std::memory_order_relaxed);
  while (concurrency > peak &&
         !peak_concurrency_.compare_exchange_weak(peak, concurrency, std::memory_order_relaxed)) {
  }
  return true;
}

void AutoConcurrencyLimiter::OnResponded(int error_code, int64_t latency_us, int64_t now_us) {
  std::lock_guard<std::mutex> lock(mu_);
  if (window_start_us_ == 0) window_start_us_ = now_us;
  if (error_code == 0) {
    ++successes_;
    latency_sum_us_ += std::max<int64_t>(latency_us, 1);
  }
  UpdateLocked(now_us);
}

void AutoConcurrencyLimiter::UpdateLocked(int64_t now_us) {
  int64_t elapsed = now_us - window_start_us_;
  if (elapsed < options_.min_window_us) return;
  auto reset = [&] {
    window_start_us_ = now_us;
    successes_ = 0;
    latency_sum_us_ = 0;
    peak_concurrency_.store(0, std::memory_order_relaxed);
  };
  if (successes_ < options_.min_samples) {
    if (elapsed >= options_.max_window_us) reset();
    return;
  }
  double latency = static_cast<double>(latency_sum_us_) / static_cast<double>(successes_);
  double qps = static_cast<double>(successes_) * 1e6 / static_cast<double>(elapsed);
  if (probe_windows_ == 2) {
    // The first window at half the limit still sees calls queued before it; let them drain.
    probe_windows_ = 1;
    reset();
    return;
  }
  if (probe_windows_ == 1) {
    // This window ran at half the limit with the queue drained: its latency is the baseline now,
    // higher or lower than before.
    probe_windows_ = 0;
    min_latency_us_ = latency;
  } else if (min_latency_us_ <= 0 || latency < min_latency_us_) {
    min_latency_us_ = latency;
  }
  best_qps_ = qps > best_qps_ ? qps : best_qps_ * 0.9 + qps * 0.1;
  double tolerated = min_latency_us_ * (1 + options_.headroom);
  double gradient = std::max(0.5, std::min(1.0, tolerated / latency));
  int current = limit_.load(std::memory_order_relaxed);
  int next = static_cast<int>(std::ceil(best_qps_ * tolerated / 1e6 * gradient));
  next = std::max(options_.min_limit, std::min(options_.max_limit, next));
  bool limit_was_reached = peak_concurrency_.load(std::memory_order_relaxed) * 5 >= current * 4;
  if (next > current || limit_was_reached) limit_.store(next, std::memory_order_relaxed);
  if (++windows_since_rebaseline_ >= options_.rebaseline_windows && limit_was_reached) {
    // Under load every window carries some queueing, and a service that became slower for good would
    // never show its new baseline: measure it again at half the limit.
    windows_since_rebaseline_ = 0;
    probe_windows_ = 2;
    limit_.store(std::max(options_.min_limit, limit_.load(std::memory_order_relaxed) / 2),
                 std::memory_order_relaxed);
  }
  reset();
}

RunningCalls::RunningCalls()
    : clock_([] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
      }) {}

int RunningCalls::ReserveOf(int total) { return std::max(1, total / 4); }

bool RunningCalls::RefusedLatelyLocked(uint32_t address, int64_t now_ms) const {
  auto it = refused_at_ms_.find(address);
  return it != refused_at_ms_.end() && now_ms - it->second < kRefusalMemoryMs;
}

void RunningCalls::NoteRefusedLocked(uint32_t address, int64_t now_ms) {
  refused_at_ms_[address] = now_ms;
  if (refused_at_ms_.size() < 2 * refused_after_sweep_ + 64) return;
  for (auto it = refused_at_ms_.begin(); it != refused_at_ms_.end();) {
    it = now_ms - it->second >= kRefusalMemoryMs ? refused_at_ms_.erase(it) : std::next(it);
  }
  refused_after_sweep_ = refused_at_ms_.size();
}

RunningCalls::Past RunningCalls::Enter(uint32_t address, int total, int per_address) {
  const int64_t now_ms = clock_();
  std::lock_guard<std::mutex> lock(mu_);
  auto it = per_address_.find(address);
  const int from_address = it == per_address_.end() ? 0 : it->second;
  const bool takes_reserve = from_address == 0 && !RefusedLatelyLocked(address, now_ms);
  Past past = Past::kNone;
  if (total > 0 && total_ >= total && (!takes_reserve || total_ >= total + ReserveOf(total))) {
    past = Past::kTotal;
  } else if (per_address > 0 && from_address >= per_address) {
    past = Past::kPerAddress;
  } else {
    ++total_;
    ++per_address_[address];
    return Past::kNone;
  }
  // One that could take the reserve and found it full is no heavy caller for that: a light client
  // refused once would otherwise be kept out of the reserve for as long as the refusal is remembered.
  if (!takes_reserve) NoteRefusedLocked(address, now_ms);
  return past;
}

void RunningCalls::Leave(uint32_t address) {
  std::lock_guard<std::mutex> lock(mu_);
  --total_;
  auto it = per_address_.find(address);
  if (it != per_address_.end() && --it->second <= 0) per_address_.erase(it);
}

int RunningCalls::running() const {
  std::lock_guard<std::mutex> lock(mu_);
  return total_;
}

int RunningCalls::running_from(uint32_t address) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = per_address_.find(address);
  return it == per_address_.end() ? 0 : it->second;
}

}  // namespace rpc
}  // namespace tarn
}  // namespace quarn
