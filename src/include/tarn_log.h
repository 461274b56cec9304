// The log statement of every module, the channel loggers and the process-wide logging switches.
//
//   TARN_LOG(qz_logger, warning) << "lease lost: " << err;
//   TARN_LOG_LIMIT(common_logger, error, 60, 10) << "heartbeat failed";  // 10 records per 60 s
//
// The first argument names a channel logger of namespace quarn::tarn, the second a level of
// boost::log::trivial (trace, debug, info, warning, error, fatal). A statement checks, cheapest
// first, the process threshold, the stop flag, the core's enable switch and the rate limiter (one
// budget per call site for the whole process); only then is the record opened and the message operands evaluated. The record text
// starts "[tid] [file:line] [func()] " followed, for a limited statement, by "[max/interval:n] ".
//
// Every record, on every channel, limited or not, carries at most kMaxRecordBytes of message, the
// prefix above included (the sink's own fields, time, severity, channel, come on top): a longer text
// keeps its first bytes, cut back to a UTF-8 boundary, and ends "... [<n> bytes cut]", n the bytes
// left out. So the per-call-site limit bounds bytes as well as records, whatever a peer's list holds.
// The text is formatted whole first; it is cut, and its buffer freed, before the record is queued.
//
// Thread safety: statements may run on any thread. The threshold and the stop flag are relaxed
// atomics; the rate limiter counts each call site's calls over all threads.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/log/sources/global_logger_storage.hpp>
#include <boost/log/sources/record_ostream.hpp>
#include <boost/log/sources/severity_channel_logger.hpp>
#include <boost/log/trivial.hpp>

namespace quarn {
namespace tarn {

// Kind of process that logs; names the log files (Logger::Initialize).
enum log_service_type : int32_t {
  TESSARON = 0,
  KVSERVER = 1,
  INDEXSERVER = 2,
  GCSERVER = 3,
  CHUNKMASTER = 4,
  FSMASTER = 5,
  CHUNKSERVER = 6,
  KVCLIENT = 7,
  TARN_CC = 8,
  TARN_FC = 9,
  TARNDB_BENCH = 10,
  MDS = 11,
  DB_CLI = 12,
};

using ChannelLoggerType =
    boost::log::sources::severity_channel_logger_mt<boost::log::trivial::severity_level, std::string>;

BOOST_LOG_GLOBAL_LOGGER(common_logger, ChannelLoggerType)
BOOST_LOG_GLOBAL_LOGGER(coordinator_logger, ChannelLoggerType)
BOOST_LOG_GLOBAL_LOGGER(indexclient_logger, ChannelLoggerType)
BOOST_LOG_GLOBAL_LOGGER(index_logger, ChannelLoggerType)
BOOST_LOG_GLOBAL_LOGGER(chunkmaster_logger, ChannelLoggerType)
BOOST_LOG_GLOBAL_LOGGER(chunkclient_logger, ChannelLoggerType)
BOOST_LOG_GLOBAL_LOGGER(chunkserver_logger, ChannelLoggerType)
BOOST_LOG_GLOBAL_LOGGER(network_logger, ChannelLoggerType)
BOOST_LOG_GLOBAL_LOGGER(kv_logger, ChannelLoggerType)
BOOST_LOG_GLOBAL_LOGGER(kc_logger, ChannelLoggerType)
BOOST_LOG_GLOBAL_LOGGER(qz_logger, ChannelLoggerType)
BOOST_LOG_GLOBAL_LOGGER(gc_logger, ChannelLoggerType)
BOOST_LOG_GLOBAL_LOGGER(fsmaster_logger, ChannelLoggerType)
BOOST_LOG_GLOBAL_LOGGER(slot_logger, ChannelLoggerType)
BOOST_LOG_GLOBAL_LOGGER(store_logger, ChannelLoggerType)
BOOST_LOG_GLOBAL_LOGGER(streamfsclient_logger, ChannelLoggerType)
BOOST_LOG_GLOBAL_LOGGER(chunkmaster_agent_logger, ChannelLoggerType)
BOOST_LOG_GLOBAL_LOGGER(blkclient_logger, ChannelLoggerType)
BOOST_LOG_GLOBAL_LOGGER(streamfsmds_logger, ChannelLoggerType)
BOOST_LOG_GLOBAL_LOGGER(db_logger, ChannelLoggerType)

// Static facade over the process's logging; it has no instances.
class Logger {
 public:
  Logger() = delete;

  // Runs Initialize(type) once per process; later calls do nothing. Throws what Initialize throws
  // (the once flag then stays unset, so a later call tries again).
  static void Init(log_service_type type);
  // Reads log_config_file from the process configuration file (common::ProcessConfigPath(), which
  // must be readable when named explicitly; ReadConfFile throws otherwise), then Initialize(path, type).
  static void Initialize(log_service_type type);
  // Reads the Boost.Log settings file at `path` and installs the asynchronous file sink. Throws on
  // every failure (missing file, no [Core], no Filter, no FileDir, bad values).
  static void Initialize(const std::string& path, log_service_type type);
  // Writes out every queued record and flushes the files.
  static void Flush();
  // Sets the stop flag: every later statement does nothing. Waits (at most a second) for the statements
  // already past the flag to hand their records over, so that the core may be torn down after it.
  static void Deinitialize();

  static int32_t GetCoreSeverityLvl() { return core_severity_level.load(std::memory_order_relaxed); }
  // Stores the threshold and installs the core filter "Severity >= level".
  static void SetCoreSeverityLvl(int32_t level);
  static bool Enabled();
  static void SetEnabled(bool enabled);

  static std::atomic<int32_t> core_severity_level;
};

namespace logger {

extern std::atomic<bool> g_stopped;
// Statements between their stop check and their end: what Deinitialize waits for.
extern std::atomic<int64_t> g_in_flight;

inline bool IsStopped() { return g_stopped.load(std::memory_order_relaxed); }
// Turns "above level" into "at least the next level", never beyond fatal.
inline uint32_t AdvanceLogLevel(uint32_t level) { return level < 5 ? level + 1 : level; }
// Kernel id of the calling thread, cached per thread.
int64_t GetSysTid();

// The text after the last '/' of a compile-time path.
constexpr const char* BaseName(const char* path) {
  const char* base = path;
  for (const char* p = path; *p != '\0'; ++p) {
    if (*p == '/') base = p + 1;
  }
  return base;
}

// Bytes of message one record carries at most before its cut marker (see the top of this file).
inline constexpr size_t kMaxRecordBytes = 4096;
// What the marker "... [<n> bytes cut]" adds at most (n has at most 20 digits).
inline constexpr size_t kMaxCutMarkerBytes = sizeof("... [") - 1 + 20 + sizeof(" bytes cut]") - 1;

// Cuts `text` to at most `max_bytes` (moving back to the first byte of a UTF-8 sequence that the cut
// would split) and appends the marker; a text that fits is left as it is. The cut text gets a buffer
// of its own, so that the long one is freed.
void CutRecordText(std::string* text, size_t max_bytes = kMaxRecordBytes);

// Where a statement stands in the source; every field points to static storage.
struct SourceLocation {
  std::string_view path;  // full compile-time path (rate-limiter key)
  int line;
  const char* base_name;
  const char* function;  // unqualified name
};

// One log statement, driven by the TARN_LOG_LIMIT loop: Open() runs the checks and, when the record
// is accepted, writes the prefix and returns true once; Push() hands the record to the core.
// Nothing is allocated or formatted for a statement that fails a check.
class Statement {
 public:
  Statement(ChannelLoggerType& lg, boost::log::trivial::severity_level sev, const SourceLocation& loc,
            int64_t interval_s, uint64_t max_count)
      : lg_(lg), sev_(sev), loc_(loc), interval_s_(interval_s), max_count_(max_count) {}
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement() {
    if (entered_) Leave();
  }

  // True when the caller's stream insertions should run (at most once per statement). The two
  // plain reads stay inline; the rest lives out of line.
  bool Open() {
    if (tried_) return false;
    tried_ = true;
    if (Logger::GetCoreSeverityLvl() > static_cast<int32_t>(sev_)) return false;
    if (IsStopped()) return false;
    return EnterAndOpen();
  }
  // Hands the opened record to the core; ends the loop.
  void Push();
  // Valid only after Open() returned true.
  boost::log::record_ostream& stream() { return *strm_; }
  // True when Open() accepted the record (the assertion path flushes only then).
  bool pushed() const { return pushed_; }

 private:
  // Counts the statement in flight, checks the stop flag again (the order Deinitialize relies on), then
  // OpenRecord.
  bool EnterAndOpen();
  // Enable switch, rate limiter, record opening and the message prefix.
  bool OpenRecord();
  // Lets go of the record and of the in-flight count.
  void Leave();

  ChannelLoggerType& lg_;
  const boost::log::trivial::severity_level sev_;
  const SourceLocation loc_;
  const int64_t interval_s_;
  const uint64_t max_count_;
  bool tried_ = false;
  bool entered_ = false;
  bool pushed_ = false;
  boost::log::record rec_;
  // Attached to rec_ once the record is open; detached before the record is pushed.
  std::optional<boost::log::record_ostream> strm_;
};

}  // namespace logger
}  // namespace tarn
}  // namespace quarn

// The statement with its severity as a boost::log::trivial::severity_level value.
#define TARN_LOG_STATEMENT_(channel, severity_level, interval_s, max_count)                          \
  for (::quarn::tarn::logger::Statement tarn_log_stmt_(                                             \
           ::quarn::tarn::channel::get(), (severity_level),                                         \
           ::quarn::tarn::logger::SourceLocation{                                                   \
               __FILE__, __LINE__, ::quarn::tarn::logger::BaseName(__FILE__), __func__},            \
           static_cast<int64_t>(interval_s), static_cast<uint64_t>(max_count));                     \
       tarn_log_stmt_.Open(); tarn_log_stmt_.Push())                                                \
  tarn_log_stmt_.stream()

#define TARN_LOG_LIMIT(channel, severity, interval_s, max_count) \
  TARN_LOG_STATEMENT_(channel, ::boost::log::trivial::severity, interval_s, max_count)

#define TARN_LOG(channel, severity) TARN_LOG_LIMIT(channel, severity, 0, 0)

// As TARN_LOG, for a severity known only at run time (a boost::log::trivial::severity_level value).
#define TARN_LOG_AT(channel, severity_level) TARN_LOG_STATEMENT_(channel, severity_level, 0, 0)
