// Process-wide rate limiter of log statements; see log_limit.h.
#include "common/log/log_limit.h"

#include <time.h>

#include <functional>
#include <new>

#include <fmt/format.h>

namespace quarn {
namespace tarn {
namespace common {

namespace {

size_t SlotCountFor(size_t max_sites) {
  size_t slots = 2;
  while (slots < 2 * max_sites) slots *= 2;
  return slots;
}

size_t SiteHash(const std::string_view& file, int32_t line) {
  const uint64_t h = std::hash<std::string_view>{}(file) ^ (static_cast<uint64_t>(static_cast<uint32_t>(line)) *
                                                             0x9E3779B97F4A7C15ULL);
  return static_cast<size_t>(h ^ (h >> 29));
}

// Never destroyed: threads may still log while the process exits.
LogLimitRecorder& ProcessRecorder() {
  static LogLimitRecorder* recorder = new LogLimitRecorder();
  return *recorder;
}

}  // namespace

LogLimitRecorder::LogLimitRecorder(ClockFn clock, size_t max_sites)
    : clock_(clock),
      max_sites_(max_sites),
      slot_mask_(SlotCountFor(max_sites) - 1),
      slots_(new std::atomic<Site*>[slot_mask_ + 1]) {
  for (size_t i = 0; i <= slot_mask_; ++i) slots_[i].store(nullptr, std::memory_order_relaxed);
}

LogLimitRecorder::~LogLimitRecorder() {
  for (size_t i = 0; i <= slot_mask_; ++i) delete slots_[i].load(std::memory_order_acquire);
}

int64_t LogLimitRecorder::GetTimeS() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) + static_cast<int64_t>(ts.tv_nsec) / 1000000000;
}

LogLimitRecorder::Site* LogLimitRecorder::FindOrAdd(const std::string_view& file, int32_t line) {
  size_t i = SiteHash(file, line) & slot_mask_;
  for (size_t probes = 0; probes <= slot_mask_; ++probes, i = (i + 1) & slot_mask_) {
    Site* site = slots_[i].load(std::memory_order_acquire);
    if (site == nullptr) {
      // Sites are never removed, so an empty slot ends the search: the site is new.
      if (site_count_.fetch_add(1) >= max_sites_) {
        site_count_.fetch_sub(1);
        return &overflow_;
      }
      Site* fresh = new (std::nothrow) Site();
      if (fresh == nullptr) {
        site_count_.fetch_sub(1);
        return &overflow_;
      }
      fresh->file = file;
      fresh->line = line;
      if (slots_[i].compare_exchange_strong(site, fresh, std::memory_order_acq_rel)) return fresh;
      // Another thread filled the slot first; `site` is what it put there.
      delete fresh;
      site_count_.fetch_sub(1);
    }
    if (site->line == line && site->file == file) return site;
  }
  return &overflow_;
}

bool LogLimitRecorder::ShouldLimit(const std::string_view& file, int32_t line, int64_t interval_s,
                                   uint64_t max_count, uint64_t* count_out) {
  if (interval_s <= 0) return false;
  Site* site = FindOrAdd(file, line);
  LogLimitInfo& info = site->info;
  const int64_t now = clock_();
  if (now - info.window_start_s.load(std::memory_order_acquire) >= interval_s) {
    std::lock_guard<std::mutex> lock(site->window_mu);
    // One call opens the window; the others that saw it run out count in the new one.
    if (now - info.window_start_s.load(std::memory_order_relaxed) >= interval_s) {
      // The count first: a call that sees the new window must not add to the old window's count.
      *count_out = info.count.exchange(1) + 1;
      info.window_start_s.store(now, std::memory_order_release);
      return false;
    }
  }
  const uint64_t prev = info.count.fetch_add(1);
  // max_count 0 still lets the call that opens a window through (the branch above).
  if (prev >= max_count) return true;
  *count_out = prev + 1;
  return false;
}

bool LogShouldLimit(const std::string_view& file, int32_t line, int64_t interval_s, uint64_t max_count,
                    uint64_t* count_out) {
  // Unlimited statements (almost all) never touch the recorder.
  if (interval_s <= 0) return false;
  return ProcessRecorder().ShouldLimit(file, line, interval_s, max_count, count_out);
}

std::string MakeLimitStr(int64_t interval_s, uint64_t max_count, uint64_t count) {
  if (interval_s <= 0) return std::string();
  return fmt::format("[{}/{}:{}]", max_count, interval_s, count);
}

}  // namespace common
}  // namespace tarn
}  // namespace quarn
