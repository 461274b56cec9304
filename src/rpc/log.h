// Logging of the RPC runtime. The runtime depends on nothing of the system, so it does not use the
// process's logger directly: it hands every record to a sink that the process installs at start-up
// (common's logger does). Until a sink is installed, warnings and worse go to stderr.
//
//   RPC_LOG(WARNING) << "closing connection to " << peer << ": " << why;
//   RPC_LOG_LIMITED(WARNING) << "drop response to " << peer;  // on per-call paths
//
// RPC_LOG_LIMITED passes at most kLogLimitPerSecond records per call site and second, over all
// threads; the first record after a dropped stretch says how many were dropped. Paths that run once
// per call or per frame use it: a peer that misbehaves on every call must not flood the log (nor spend
// the process's time on it).
//
// Thread safety: SetLogSink and RPC_LOG may run on any thread; a sink must be callable from several
// threads at once. Records are built only when their severity passes the sink's threshold.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <sstream>
#include <string>

namespace quarn {
namespace tarn {
namespace rpc {

enum LogSeverity : int {
  RPC_LOG_INFO = 0,
  RPC_LOG_WARNING = 1,
  RPC_LOG_ERROR = 2,
  RPC_LOG_FATAL = 3,  // still only a record: the runtime never ends its process
};

using LogSink = std::function<void(int severity, const char* file, int line, const std::string& msg)>;

// Installs `sink` for every later record, or restores the stderr default when `sink` is empty.
// `min_severity`: records below it are not built at all.
void SetLogSink(LogSink sink, int min_severity = RPC_LOG_INFO);

namespace internal {

bool LogEnabled(int severity);
void EmitLog(int severity, const char* file, int line, const std::string& msg);

constexpr uint32_t kLogLimitPerSecond = 10;

// The budget of one RPC_LOG_LIMITED call site: a one-second window and the records counted in it.
// Lock-free; two threads opening a new window at once may let a few records more through.
class LogLimiter {
 public:
  // 0 when the record is to be dropped, else 1 + the number of records dropped before it.
  uint64_t Pass();

 private:
  std::atomic<int64_t> window_s_{0};
  std::atomic<uint32_t> count_{0};
  std::atomic<uint64_t> dropped_{0};
};

// Collects one record and hands it to the sink when the statement ends.
class LogRecord {
 public:
  LogRecord(int severity, const char* file, int line, uint64_t dropped = 0)
      : severity_(severity), file_(file), line_(line), dropped_(dropped) {}
  ~LogRecord() {
    if (dropped_ != 0) stream_ << " [" << dropped_ << " similar records dropped]";
    EmitLog(severity_, file_, line_, stream_.str());
  }
  LogRecord(const LogRecord&) = delete;
  LogRecord& operator=(const LogRecord&) = delete;
  std::ostream& stream() { return stream_; }

 private:
  int severity_;
  const char* file_;
  int line_;
  uint64_t dropped_;
  std::ostringstream stream_;
};

// Lets the macro below be a single expression whose operands are skipped when disabled.
struct LogVoidify {
  void operator&(std::ostream&) {}
};

}  // namespace internal
}  // namespace rpc
}  // namespace tarn
}  // namespace quarn

#define RPC_LOG(severity)                                                                       \
  !::quarn::tarn::rpc::internal::LogEnabled(::quarn::tarn::rpc::RPC_LOG_##severity)             \
      ? (void)0                                                                                 \
      : ::quarn::tarn::rpc::internal::LogVoidify() &                                            \
            ::quarn::tarn::rpc::internal::LogRecord(::quarn::tarn::rpc::RPC_LOG_##severity,     \
                                                    __FILE__, __LINE__)                         \
                .stream()

// The lambda gives every call site its own limiter; the loop runs at most once.
#define RPC_LOG_LIMITED(severity)                                                                      \
  for (uint64_t rpc_log_pass_ =                                                                        \
           ::quarn::tarn::rpc::internal::LogEnabled(::quarn::tarn::rpc::RPC_LOG_##severity)            \
               ? []() -> ::quarn::tarn::rpc::internal::LogLimiter& {                                   \
                   static ::quarn::tarn::rpc::internal::LogLimiter limiter;                            \
                   return limiter;                                                                     \
                 }()                                                                                   \
                     .Pass()                                                                           \
               : 0;                                                                                    \
       rpc_log_pass_ != 0; rpc_log_pass_ = 0)                                                          \
  ::quarn::tarn::rpc::internal::LogRecord(::quarn::tarn::rpc::RPC_LOG_##severity, __FILE__, __LINE__,  \
                                          rpc_log_pass_ - 1)                                           \
      .stream()
