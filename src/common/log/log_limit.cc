// Per-thread rate limiter of log statements; see log_limit.h.
#include "common/log/log_limit.h"

#include <time.h>

#include <fmt/format.h>

namespace quarn {
namespace tarn {
namespace common {

thread_local LogLimitRecorder pl_recorder;

int64_t LogLimitRecorder::GetTimeS() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) + static_cast<int64_t>(ts.tv_nsec) / 1000000000;
}

bool LogLimitRecorder::ShouldLimit(const std::string_view& file, int32_t line, int64_t interval_s,
                                   uint64_t max_count, uint64_t* count_out) {
  if (interval_s <= 0) return false;
  LogLimitInfo& info = sites_[file][line];
  const int64_t now = clock_();
  if (now - info.window_start_s < interval_s) {
    const uint64_t prev = info.count;
    info.count = prev + 1;
    // max_count 0 still lets the call that opens a window through (the branch below).
    if (prev >= max_count) return true;
    *count_out = prev + 1;
    return false;
  }
  *count_out = info.count + 1;
  info.window_start_s = now;
  info.count = 1;
  return false;
}

bool LogShouldLimit(const std::string_view& file, int32_t line, int64_t interval_s, uint64_t max_count,
                    uint64_t* count_out) {
  // Unlimited statements (almost all) never touch the thread-local recorder.
  if (interval_s <= 0) return false;
  return pl_recorder.ShouldLimit(file, line, interval_s, max_count, count_out);
}

std::string MakeLimitStr(int64_t interval_s, uint64_t max_count, uint64_t count) {
  if (interval_s <= 0) return std::string();
  return fmt::format("[{}/{}:{}]", max_count, interval_s, count);
}

}  // namespace common
}  // namespace tarn
}  // namespace quarn
