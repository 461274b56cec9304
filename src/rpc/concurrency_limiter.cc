// Concurrency settings and the adaptive limiter.
#include "rpc/concurrency_limiter.h"

#include <algorithm>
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

}  // namespace rpc
}  // namespace tarn
}  // namespace quarn
