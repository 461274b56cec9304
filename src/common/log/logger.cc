// The channel loggers, the process-wide logging switches, the log statement and the start-up of the
// asynchronous file sink from the log settings file.
//
// Thread safety: Init may race with itself (one caller initialises, the others wait). Log
// statements, Flush, SetCoreSeverityLvl and SetEnabled may run on any thread at any time.
#include <errno.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <string>

#include <boost/log/attributes/attribute_name.hpp>
#include <boost/log/attributes/value_extraction.hpp>
#include <boost/log/core.hpp>
#include <boost/log/detail/thread_id.hpp>
#include <boost/log/sources/severity_feature.hpp>
#include <boost/log/keywords/channel.hpp>
#include <boost/log/keywords/severity.hpp>
#include <boost/log/sinks/async_frontend.hpp>
#include <boost/log/sinks/text_file_backend.hpp>
#include <boost/log/sinks/unbounded_fifo_queue.hpp>
#include <boost/log/utility/setup/common_attributes.hpp>
#include <boost/log/utility/setup/filter_parser.hpp>
#include <boost/log/utility/setup/formatter_parser.hpp>
#include <boost/log/utility/setup/settings.hpp>
#include <boost/log/utility/setup/settings_parser.hpp>
#include <boost/make_shared.hpp>

#include "common/configs.h"
#include "rpc/log.h"
#include "common/log/log_limit.h"
#include "common/log/log_settings.h"
#include "common/sysutils.h"
#include "tarn_log.h"

namespace quarn {
namespace tarn {

namespace logging = boost::log;
namespace keywords = boost::log::keywords;
namespace sinks = boost::log::sinks;
namespace trivial = boost::log::trivial;

BOOST_LOG_GLOBAL_LOGGER_CTOR_ARGS(common_logger, ChannelLoggerType, (keywords::channel = "common"))
BOOST_LOG_GLOBAL_LOGGER_CTOR_ARGS(coordinator_logger, ChannelLoggerType, (keywords::channel = "coordinator"))
BOOST_LOG_GLOBAL_LOGGER_CTOR_ARGS(indexclient_logger, ChannelLoggerType, (keywords::channel = "indexclient"))
BOOST_LOG_GLOBAL_LOGGER_CTOR_ARGS(index_logger, ChannelLoggerType, (keywords::channel = "indexserver"))
BOOST_LOG_GLOBAL_LOGGER_CTOR_ARGS(chunkmaster_logger, ChannelLoggerType, (keywords::channel = "chunkmaster"))
BOOST_LOG_GLOBAL_LOGGER_CTOR_ARGS(chunkclient_logger, ChannelLoggerType, (keywords::channel = "chunkclient"))
BOOST_LOG_GLOBAL_LOGGER_CTOR_ARGS(chunkserver_logger, ChannelLoggerType, (keywords::channel = "chunkserver"))
BOOST_LOG_GLOBAL_LOGGER_CTOR_ARGS(network_logger, ChannelLoggerType, (keywords::channel = "network"))
BOOST_LOG_GLOBAL_LOGGER_CTOR_ARGS(kv_logger, ChannelLoggerType, (keywords::channel = "kv"))
BOOST_LOG_GLOBAL_LOGGER_CTOR_ARGS(kc_logger, ChannelLoggerType, (keywords::channel = "kvclient"))
BOOST_LOG_GLOBAL_LOGGER_CTOR_ARGS(qz_logger, ChannelLoggerType, (keywords::channel = "tessaron"))
BOOST_LOG_GLOBAL_LOGGER_CTOR_ARGS(gc_logger, ChannelLoggerType, (keywords::channel = "gcserver"))
BOOST_LOG_GLOBAL_LOGGER_CTOR_ARGS(fsmaster_logger, ChannelLoggerType, (keywords::channel = "fsmaster"))
BOOST_LOG_GLOBAL_LOGGER_CTOR_ARGS(slot_logger, ChannelLoggerType, (keywords::channel = "slotserver"))
BOOST_LOG_GLOBAL_LOGGER_CTOR_ARGS(store_logger, ChannelLoggerType, (keywords::channel = "store"))
BOOST_LOG_GLOBAL_LOGGER_CTOR_ARGS(streamfsclient_logger, ChannelLoggerType,
                                  (keywords::channel = "streamfsclient"))
BOOST_LOG_GLOBAL_LOGGER_CTOR_ARGS(chunkmaster_agent_logger, ChannelLoggerType,
                                  (keywords::channel = "chunkmasteragent"))
BOOST_LOG_GLOBAL_LOGGER_CTOR_ARGS(blkclient_logger, ChannelLoggerType, (keywords::channel = "blkclient"))
BOOST_LOG_GLOBAL_LOGGER_CTOR_ARGS(streamfsmds_logger, ChannelLoggerType, (keywords::channel = "mds"))
BOOST_LOG_GLOBAL_LOGGER_CTOR_ARGS(db_logger, ChannelLoggerType, (keywords::channel = "tarndb"))

std::atomic<int32_t> Logger::core_severity_level{0};

namespace logger {

std::atomic<bool> g_stopped{false};
std::atomic<int64_t> g_in_flight{0};

int64_t GetSysTid() { return static_cast<int64_t>(common::sysutils::GetTid()); }

// Threads the process never joins (the RPC runtime's workers, detached timers) may log while exit()
// destroys Boost.Log's core and its thread-local slots; a record opened then terminates the process.
// The handler is registered once a record has gone all the way through, after every lazily built part of
// the core on that path (the core, its thread slots, the stream pool) exists, so it runs before they are
// destroyed and every later statement does nothing.
void StopAtExit() {
  static const bool registered = std::atexit([] { Logger::Deinitialize(); }) == 0;
  (void)registered;
}

// The process may also exit before any record went through, while threads nobody joins make their first
// statements. So at load, every part a statement reaches before it checks the stop (the core, the
// logger repository and each channel's logger, the thread slots, the attribute names) is built,
// and a stop registered after them: it runs before any of them is destroyed. The one StopAtExit
// registers later runs first.
[[maybe_unused]] const bool g_stop_registered_at_load = [] {
  logging::core::get();
  // The thread slots of the thread id and of the severity loggers' level, which a thread's first record
  // would otherwise make.
  logging::aux::this_thread::get_id();
  logging::sources::aux::get_severity_level();
  logging::attribute_name("Severity");
  logging::attribute_name("Channel");
  common_logger::get();
  coordinator_logger::get();
  indexclient_logger::get();
  index_logger::get();
  chunkmaster_logger::get();
  chunkclient_logger::get();
  chunkserver_logger::get();
  network_logger::get();
  kv_logger::get();
  kc_logger::get();
  qz_logger::get();
  gc_logger::get();
  fsmaster_logger::get();
  slot_logger::get();
  store_logger::get();
  streamfsclient_logger::get();
  chunkmaster_agent_logger::get();
  blkclient_logger::get();
  streamfsmds_logger::get();
  db_logger::get();
  return std::atexit([] { Logger::Deinitialize(); }) == 0;
}();

bool Statement::EnterAndOpen() {
  entered_ = true;
  g_in_flight.fetch_add(1, std::memory_order_seq_cst);
  if (g_stopped.load(std::memory_order_seq_cst)) return false;
  return OpenRecord();
}

void Statement::Leave() {
  strm_.reset();
  rec_.reset();
  g_in_flight.fetch_sub(1, std::memory_order_release);
}

bool Statement::OpenRecord() {
  if (!Logger::Enabled()) return false;
  uint64_t n = 0;
  if (common::LogShouldLimit(loc_.path, loc_.line, interval_s_, max_count_, &n)) return false;
  const int64_t tid = GetSysTid();
  const std::string limit = common::MakeLimitStr(interval_s_, max_count_, n);
  rec_ = lg_.open_record(keywords::severity = sev_);
  if (!rec_) return false;
  strm_.emplace(rec_);
  *strm_ << '[' << tid << "] [" << loc_.base_name << ':' << loc_.line << "] [" << loc_.function << "()] ";
  if (!limit.empty()) *strm_ << limit << ' ';
  pushed_ = true;
  return true;
}

void CutRecordText(std::string* text, size_t max_bytes) {
  if (text->size() <= max_bytes) return;
  // A UTF-8 sequence is at most four bytes: at most three continuation bytes lead back to its start.
  // Bytes that are not UTF-8 there are cut at the bound itself.
  const auto continuation = [text](size_t i) {
    return (static_cast<unsigned char>((*text)[i]) & 0xC0) == 0x80;
  };
  size_t kept = max_bytes;
  while (kept > 0 && max_bytes - kept < 3 && continuation(kept)) --kept;
  if (continuation(kept)) kept = max_bytes;
  const std::string marker = "... [" + std::to_string(text->size() - kept) + " bytes cut]";
  std::string cut;
  cut.reserve(kept + marker.size());
  cut.append(*text, 0, kept).append(marker);
  text->swap(cut);
}

void Statement::Push() {
  if (!strm_) return;
  // The stream writes into the record's message; it must let go before the record travels to the
  // sink's feeding thread.
  strm_->flush();
  // One comparison for a short record; only a long one is copied.
  if (std::string* text = strm_->rdbuf()->storage(); text->size() > kMaxRecordBytes) {
    CutRecordText(text);
  }
  strm_.reset();
  lg_.push_record(std::move(rec_));
  StopAtExit();
}

}  // namespace logger

namespace {

using FileSink = sinks::asynchronous_sink<sinks::text_file_backend, sinks::unbounded_fifo_queue>;

constexpr uint64_t kDefaultRotationSize = 4294967295ULL;

// The value of key in [Core], if the key is there.
boost::optional<std::string> CoreValue(const logging::settings::section& core, const char* key) {
  return core.property_tree().get_optional<std::string>(
      boost::property_tree::ptree::path_type(key, '\0'));
}

boost::log::trivial::severity_level FromRpcSeverity(int severity) {
  switch (severity) {
    case rpc::RPC_LOG_INFO:
      return boost::log::trivial::info;
    case rpc::RPC_LOG_WARNING:
      return boost::log::trivial::warning;
    case rpc::RPC_LOG_ERROR:
      return boost::log::trivial::error;
    default:
      return boost::log::trivial::fatal;
  }
}

// The RPC runtime knows nothing of this logger; once the file sink is up, its records join the
// "common" channel with their own source location, through the same checks as any statement.
void InstallRpcLogSink() {
  rpc::SetLogSink([](int severity, const char* file, int line, const std::string& msg) {
    const auto sev = FromRpcSeverity(severity);
    if (Logger::GetCoreSeverityLvl() > static_cast<int32_t>(sev) || logger::IsStopped()) return;
    logger::Statement stmt(common_logger::get(), sev,
                           logger::SourceLocation{file, line, logger::BaseName(file), "rpc"}, 0, 0);
    for (; stmt.Open(); stmt.Push()) stmt.stream() << msg;
  });
}

void SleepOneMillisecond() {
  struct timespec req = {0, 1000000};
  struct timespec rem;
  while (nanosleep(&req, &rem) != 0 && errno == EINTR) req = rem;
}

}  // namespace

void Logger::SetCoreSeverityLvl(int32_t level) {
  core_severity_level.store(level, std::memory_order_relaxed);
  auto core = logging::core::get();
  if (!core) return;
  // Compared as integers so that any stored level, even one outside the trivial range, filters sanely.
  // The name is looked up here, once: a lookup by text goes through Boost.Log's name repository, which the
  // process's exit destroys while threads nobody joins may still be logging.
  const logging::attribute_name severity("Severity");
  core->set_filter([level, severity](const logging::attribute_value_set& attrs) {
    auto sev = logging::extract<trivial::severity_level>(severity, attrs);
    return sev && static_cast<int32_t>(*sev) >= level;
  });
}

bool Logger::Enabled() {
  auto core = logging::core::get();
  return core ? core->get_logging_enabled() : false;
}

void Logger::SetEnabled(bool enabled) {
  auto core = logging::core::get();
  if (core) core->set_logging_enabled(enabled);
}

void Logger::Flush() {
  auto core = logging::core::get();
  if (core) core->flush();
}

void Logger::Deinitialize() {
  logger::g_stopped.store(true, std::memory_order_seq_cst);
  // A statement blocked inside a sink must not hold the process's exit for ever.
  for (int waited_ms = 0; waited_ms < 1000; ++waited_ms) {
    if (logger::g_in_flight.load(std::memory_order_seq_cst) == 0) return;
    SleepOneMillisecond();
  }
}

void Logger::Init(log_service_type type) {
  // A mutex rather than std::call_once: a throwing Initialize must leave the flag unset so that a
  // later Init tries again, and the waiting callers must see the outcome of the one that ran.
  static std::mutex mu;
  static std::atomic<bool> done{false};
  if (done.load(std::memory_order_acquire)) return;
  std::lock_guard<std::mutex> lock(mu);
  if (done.load(std::memory_order_relaxed)) return;
  Initialize(type);
  done.store(true, std::memory_order_release);
}

void Logger::Initialize(log_service_type type) {
  // The process's configuration file only tells where the log settings are. A file named for the
  // process that cannot be read throws from ReadConfFile; only the default path may be absent.
  common::Configs configs("global");
  configs.ReadConfFile(common::ProcessConfigPath());
  Initialize(configs.log_config_file, type);
}

void Logger::Initialize(const std::string& path, log_service_type type) {
  auto core = logging::core::get();
  logging::add_common_attributes();
  logging::register_simple_formatter_factory<trivial::severity_level, char>("Severity");
  logging::register_simple_filter_factory<trivial::severity_level, char>("Severity");

  std::ifstream file(path);
  const logging::settings settings = logging::parse_settings(file);
  if (!settings.has_section("Core")) throw std::runtime_error("No Core section specified in settings");
  const logging::settings::section core_section = settings["Core"];

  const auto filter = CoreValue(core_section, "Filter");
  if (!filter) throw std::runtime_error("No Filter specified in settings");
  core_severity_level.store(ThresholdFromFilter(*filter), std::memory_order_relaxed);

  const auto disable = CoreValue(core_section, "DisableLogging");
  SetEnabled(disable ? !ParseSwitch("DisableLogging", *disable) : true);

  const auto file_dir = CoreValue(core_section, "FileDir");
  if (!file_dir) throw std::runtime_error("No FileDir specified in settings");

  uint64_t rotation_size = kDefaultRotationSize;
  if (const auto v = CoreValue(core_section, "RotationSize")) {
    rotation_size = param_cast_to_int<uint64_t>("RotationSize", *v);
  }

  const auto& services = ServiceNameTable();
  const auto service = services.find(type);
  if (service == services.end()) {
    throw std::invalid_argument("unknown log service type " + std::to_string(static_cast<int32_t>(type)));
  }
  const std::string file_name = *file_dir + "/" + service->second + "_" + std::to_string(getpid()) +
                                "_%Y%m%d_%H%M%S_%N.log";

  auto backend = boost::make_shared<sinks::text_file_backend>(keywords::file_name = file_name,
                                                               keywords::rotation_size = rotation_size);
  auto sink = boost::make_shared<FileSink>(backend);
  if (const auto v = CoreValue(core_section, "Format")) sink->set_formatter(logging::parse_formatter(*v));

  SetCoreSeverityLvl(core_severity_level.load(std::memory_order_relaxed));

  if (const auto v = CoreValue(core_section, "AutoFlush")) backend->auto_flush(ParseSwitch("AutoFlush", *v));
  if (const auto v = CoreValue(core_section, "RotationTimePoint")) {
    backend->set_time_based_rotation(param_cast_to_rotation_time_point("RotationTimePoint", *v));
  }
  if (const auto target = CoreValue(core_section, "Target")) {
    uint64_t max_size = std::numeric_limits<uint64_t>::max();
    uint64_t min_free_space = 0;
    if (const auto v = CoreValue(core_section, "MaxSize")) max_size = param_cast_to_int<uint64_t>("MaxSize", *v);
    if (const auto v = CoreValue(core_section, "MinFreeSpace")) {
      min_free_space = param_cast_to_int<uint64_t>("MinFreeSpace", *v);
    }
    backend->set_file_collector(sinks::file::make_collector(
        keywords::target = *target, keywords::max_size = max_size, keywords::min_free_space = min_free_space,
        keywords::max_files = std::numeric_limits<uintmax_t>::max()));
    // Numbering continues after the files of earlier runs.
    backend->scan_for_files();
  }

  if (core) core->add_sink(sink);
  InstallRpcLogSink();
}

}  // namespace tarn
}  // namespace quarn
