// Per-call-site rate limiting of log statements (TARN_LOG_LIMIT).
//
// A call site is the pair (source file path, line). Its calls are counted for the whole process in
// fixed windows of interval_s whole seconds that open at the first call after the previous window
// ran out; at most max_count calls pass per window, whichever threads make them. One budget per site
// for the process, not per thread: the RPC runtime grows its worker pool to hundreds of threads, and
// a per-thread allowance let a peer's pipelined calls multiply every limited line by that number.
//
// Thread safety: every member may be called from any thread. Finding a known call site reads its
// slot without a lock; a call in an open window is one atomic increment; only the call that opens a
// new window takes the site's mutex. The table holds at most kMaxSites call sites; the sites that
// come after it is full share one overflow budget, so the log stays bounded whatever calls it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace quarn {
namespace tarn {
namespace common {

// State of one call site: the window it counts and the calls counted in it.
struct LogLimitInfo {
  std::atomic<int64_t> window_start_s{0};  // monotonic seconds at which the current window opened
  std::atomic<uint64_t> count{0};          // calls since the window opened, dropped ones included
};

// Call-site counters of the process (or of a test). File keys are views of the call sites' own
// __FILE__ literals (static storage, never copied); equal texts are one key. Sites live as long as
// the recorder.
class LogLimitRecorder {
 public:
  // Source of whole monotonic seconds; tests inject a fake one.
  using ClockFn = int64_t (*)();
  // Distinct call sites with a budget of their own; the build has a few hundred limited statements.
  static constexpr size_t kMaxSites = 2048;

  explicit LogLimitRecorder(ClockFn clock = &GetTimeS, size_t max_sites = kMaxSites);
  ~LogLimitRecorder();
  LogLimitRecorder(const LogLimitRecorder&) = delete;
  LogLimitRecorder& operator=(const LogLimitRecorder&) = delete;

  // True when the call must be dropped. When the call passes with interval_s > 0, *count_out gets
  // its running number: its place in the open window, or, for the call that opens a new window,
  // the number of calls of the window that just ended plus one. With interval_s <= 0 nothing is
  // counted and *count_out is left alone.
  bool ShouldLimit(const std::string_view& file, int32_t line, int64_t interval_s, uint64_t max_count,
                   uint64_t* count_out);

  // Whole seconds of CLOCK_MONOTONIC.
  static int64_t GetTimeS();

 private:
  struct Site {
    std::string_view file;
    int32_t line = 0;
    LogLimitInfo info;
    std::mutex window_mu;  // held by the call that opens a new window
  };

  // The site of (file, line), added on first use; the overflow site once the table is full.
  Site* FindOrAdd(const std::string_view& file, int32_t line);

  // Constant after construction.
  const ClockFn clock_;
  const size_t max_sites_;
  const size_t slot_mask_;
  // Open addressing over twice as many slots as sites, so that probes stay short. A slot goes from
  // null to its site once and never changes again.
  std::unique_ptr<std::atomic<Site*>[]> slots_;
  std::atomic<size_t> site_count_{0};
  Site overflow_;
};

// ShouldLimit on the process's recorder.
bool LogShouldLimit(const std::string_view& file, int32_t line, int64_t interval_s, uint64_t max_count,
                    uint64_t* count_out);

// "[max_count/interval_s:count]" for a limited statement, "" when interval_s <= 0.
std::string MakeLimitStr(int64_t interval_s, uint64_t max_count, uint64_t count);

}  // namespace common
}  // namespace tarn
}  // namespace quarn
