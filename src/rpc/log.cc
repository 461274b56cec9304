// The installed log sink of the RPC runtime and its stderr default.
#include "rpc/log.h"

#include <atomic>
#include <cstdio>
#include <ctime>
#include <memory>
#include <mutex>

namespace quarn {
namespace tarn {
namespace rpc {
namespace {

// Routes each record to the installed sink or to stderr, and decides beforehand whether a record
// is wanted. The sink pointer is guarded by the mutex, while the severity threshold and the
// limiter counters are relaxed atomics, so a disabled or dropped record takes no lock.
struct SinkState {
  std::mutex mu;
  std::shared_ptr<const LogSink> sink;  // null: the stderr default
};

SinkState& State() {
  static SinkState* state = new SinkState();  // outlives every thread that may still log at exit
  return *state;
}

std::atomic<int> g_min_severity{RPC_LOG_WARNING};

const char* SeverityName(int severity) {
  switch (severity) {
    case RPC_LOG_INFO:
      return "INFO";
    case RPC_LOG_WARNING:
      return "WARNING";
    case RPC_LOG_ERROR:
      return "ERROR";
    default:
      return "FATAL";
  }
}

}  // namespace

// Both values change under the lock, so concurrent calls cannot pair one caller's sink with
// another's threshold. An empty sink ignores min_severity.
void SetLogSink(LogSink sink, int min_severity) {
  SinkState& state = State();
  std::lock_guard<std::mutex> lock(state.mu);
  if (sink) {
    state.sink = std::make_shared<const LogSink>(std::move(sink));
    g_min_severity.store(min_severity, std::memory_order_relaxed);
  } else {
    state.sink.reset();
    g_min_severity.store(RPC_LOG_WARNING, std::memory_order_relaxed);
  }
}

namespace internal {

// With 13 calls in one second on a fresh limiter, ten return 1 and three return 0; the next
// second's first call returns 4, meaning three were dropped.
uint64_t LogLimiter::Pass() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
  int64_t window = window_s_.load(std::memory_order_relaxed);
  // Only the thread that wins the exchange resets the count.
  if (now.tv_sec != window && window_s_.compare_exchange_strong(window, now.tv_sec)) {
    count_.store(0, std::memory_order_relaxed);
  }
  if (count_.fetch_add(1, std::memory_order_relaxed) >= kLogLimitPerSecond) {
    dropped_.fetch_add(1, std::memory_order_relaxed);
    return 0;
  }
  return 1 + dropped_.exchange(0, std::memory_order_relaxed);
}

bool LogEnabled(int severity) { return severity >= g_min_severity.load(std::memory_order_relaxed); }

void EmitLog(int severity, const char* file, int line, const std::string& msg) {
  // The copy keeps the sink alive if it is replaced meanwhile, and calling it unlocked lets a sink
  // log or call SetLogSink itself without deadlock.
  std::shared_ptr<const LogSink> sink;
  {
    SinkState& state = State();
    std::lock_guard<std::mutex> lock(state.mu);
    sink = state.sink;
  }
  if (sink) {
    (*sink)(severity, file, line, msg);
    return;
  }
  const char* base = file;
  for (const char* p = file; *p != '\0'; ++p) {
    if (*p == '/') base = p + 1;
  }
  std::fprintf(stderr, "rpc %s [%s:%d] %s\n", SeverityName(severity), base, line, msg.c_str());
}

}  // namespace internal
}  // namespace rpc
}  // namespace tarn
}  // namespace quarn
