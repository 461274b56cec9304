// Per-method concurrency limits of the server: AdaptiveMaxConcurrency (the setting: unlimited, a
// number, or "auto") and AutoConcurrencyLimiter (the adaptive limit behind "auto"); and RunningCalls,
// a bound on calls under way, in all and per caller address (the region service's waiters for its
// version lock).
//
// The adaptive limit follows Little's law: the concurrency a method can usefully take is its best
// throughput times its latency without queueing. Each sampling window measures the throughput and
// the mean latency of successful calls. The lowest window latency stands for the latency without
// queueing (measured again every half minute under load, in windows at half the limit, so that
// a service that became slower for good is learnt);
// the limit becomes best throughput x that latency x (1 + headroom), scaled down by the ratio of the
// tolerated latency (baseline x (1 + headroom)) to the measured one when the latter is higher. So:
// while the limit holds throughput back, latency stays at the baseline and the limit grows by the
// headroom each window; once queueing sets in, throughput stalls, latency rises, and the limit
// settles where the queueing stays within the headroom. Windows in which the load stayed well below
// the limit say nothing about capacity and never shrink it.
//
// Thread safety: AutoConcurrencyLimiter and RunningCalls may be used from any thread.
// AdaptiveMaxConcurrency is a plain value, set before the server starts.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>

namespace quarn {
namespace tarn {
namespace rpc {

class AdaptiveMaxConcurrency {
 public:
  AdaptiveMaxConcurrency() : value_("unlimited"), max_concurrency_(0) {}
  AdaptiveMaxConcurrency(int max_concurrency) { *this = max_concurrency; }  // NOLINT
  AdaptiveMaxConcurrency(const char* value) { *this = value; }              // NOLINT
  AdaptiveMaxConcurrency(const std::string& value) { *this = value.c_str(); }  // NOLINT

  // <= 0 means unlimited.
  AdaptiveMaxConcurrency& operator=(int max_concurrency);
  // "auto", "unlimited", or a decimal number; anything else is logged and means unlimited.
  AdaptiveMaxConcurrency& operator=(const char* value);
  AdaptiveMaxConcurrency& operator=(const std::string& value) { return *this = value.c_str(); }

  bool is_auto() const { return value_ == "auto"; }
  // The number when constant, else 0.
  int max_concurrency() const { return max_concurrency_; }
  // "unlimited", "auto", or the number in decimal.
  const std::string& value() const { return value_; }

 private:
  std::string value_;
  int max_concurrency_;
};

class AutoConcurrencyLimiter {
 public:
  struct Options {
    int initial_limit = 40;
    int min_limit = 8;
    int max_limit = 10000;
    double headroom = 0.3;
    int64_t min_window_us = 200000;
    int64_t max_window_us = 1000000;  // a window with too few samples by then is dropped
    int min_samples = 20;
    int rebaseline_windows = 150;  // about half a minute of windows
  };

  AutoConcurrencyLimiter() : AutoConcurrencyLimiter(Options()) {}
  explicit AutoConcurrencyLimiter(const Options& options);
  AutoConcurrencyLimiter(const AutoConcurrencyLimiter&) = delete;
  AutoConcurrencyLimiter& operator=(const AutoConcurrencyLimiter&) = delete;

  // `concurrency` counts the request being admitted. False: refuse it.
  bool OnRequested(int concurrency);
  // A request admitted before has finished. `now_us` is a monotonic clock reading.
  void OnResponded(int error_code, int64_t latency_us, int64_t now_us);
  int max_concurrency() const { return limit_.load(std::memory_order_relaxed); }

 private:
  void UpdateLocked(int64_t now_us);

  // Constant after construction.
  const Options options_;

  std::atomic<int> limit_;
  std::atomic<int> peak_concurrency_{0};  // highest admitted concurrency of the current window

  // Protected by mu_.
  std::mutex mu_;
  int64_t window_start_us_ = 0;
  int64_t successes_ = 0;
  int64_t latency_sum_us_ = 0;
  double min_latency_us_ = 0;
  double best_qps_ = 0;
  int windows_since_rebaseline_ = 0;
  int probe_windows_ = 0;  // windows left at half the limit to measure the baseline (drain, measure)
};

// Calls under way (entered and not yet left), over all callers and per caller address. Entries per address exist only while their count is not zero; addresses refused
// within the last kRefusalMemoryMs are remembered apart, dropped once older.
class RunningCalls {
 public:
  enum class Past { kNone, kTotal, kPerAddress };
  // Milliseconds of a monotonic clock.
  using Clock = std::function<int64_t()>;

  // An address refused within this long is taken for one of the heavy callers.
  static constexpr int64_t kRefusalMemoryMs = 1000;

  RunningCalls();
  explicit RunningCalls(Clock clock) : clock_(std::move(clock)) {}
  RunningCalls(const RunningCalls&) = delete;
  RunningCalls& operator=(const RunningCalls&) = delete;

  // Counts one more call from `address` (an IPv4 address in network order) and returns kNone, unless
  // the call would pass `total` or `per_address` (each <= 0: no bound): then nothing is counted, the
  // address is remembered as refused, and the bound it would pass is returned (the total first). An
  // address with no call running that was not refused within kRefusalMemoryMs may pass the total by
  // ReserveOf(total) calls, so that heavy callers holding the total, from however many addresses (each
  // is refused again and again), never refuse a light client its one call. Such an address refused
  // because the reserve is full is not remembered: a light client is refused only while the reserve is
  // full, not for as long as the refusal would be remembered.
  Past Enter(uint32_t address, int total, int per_address);
  // The end of a call that Enter counted.
  void Leave(uint32_t address);
  int running() const;
  int running_from(uint32_t address) const;
  // The calls past `total` kept for addresses that have none running: a quarter of it, at least one.
  static int ReserveOf(int total);

 private:
  bool RefusedLatelyLocked(uint32_t address, int64_t now_ms) const;
  void NoteRefusedLocked(uint32_t address, int64_t now_ms);

  Clock clock_;

  mutable std::mutex mu_;
  int total_ = 0;                                  // guarded by mu_
  std::unordered_map<uint32_t, int> per_address_;  // guarded by mu_
  // When each address was last refused; swept of old entries whenever it doubled since the last sweep.
  std::unordered_map<uint32_t, int64_t> refused_at_ms_;  // guarded by mu_
  size_t refused_after_sweep_ = 0;                       // guarded by mu_
};

}  // namespace rpc
}  // namespace tarn
}  // namespace quarn
