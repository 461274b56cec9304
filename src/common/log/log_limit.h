// Per-call-site rate limiting of log statements (TARN_LOG_LIMIT).
//
// A call site is the pair (source file path, line). Each thread counts its own calls per call site
// in fixed windows of interval_s whole seconds that open at the first call after the previous
// window ran out; at most max_count calls pass per window. No locks: every thread owns its
// recorder, so N threads on one call site may emit up to N * max_count records per window.
//
// Thread safety: a LogLimitRecorder is used by one thread only. LogShouldLimit may be called from
// any thread; it works on the calling thread's recorder.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>

namespace quarn {
namespace tarn {
namespace common {

// State of one call site in one thread.
struct LogLimitInfo {
  int64_t window_start_s = 0;  // monotonic seconds at which the current window opened
  uint64_t count = 0;          // calls since the window opened, dropped ones included
};

// Call-site counters of one thread. File keys are views of the call sites' own __FILE__ literals
// (static storage, never copied); equal texts are one key. Entries live as long as the recorder.
class LogLimitRecorder {
 public:
  // Source of whole monotonic seconds; tests inject a fake one.
  using ClockFn = int64_t (*)();

  explicit LogLimitRecorder(ClockFn clock = &GetTimeS) : clock_(clock) {}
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
  const ClockFn clock_;
  std::map<std::string_view, std::unordered_map<int32_t, LogLimitInfo>, std::less<>> sites_;
};

// ShouldLimit on the calling thread's recorder (pl_recorder).
bool LogShouldLimit(const std::string_view& file, int32_t line, int64_t interval_s, uint64_t max_count,
                    uint64_t* count_out);

// "[max_count/interval_s:count]" for a limited statement, "" when interval_s <= 0.
std::string MakeLimitStr(int64_t interval_s, uint64_t max_count, uint64_t count);

}  // namespace common
}  // namespace tarn
}  // namespace quarn
