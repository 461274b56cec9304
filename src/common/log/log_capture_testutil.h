// LogCapture: the one in-memory capture of log records for tests. While it lives it adds a sink to the
// logging core and lowers the threshold to trace; the destructor removes the sink and restores the
// threshold.
//
// Thread safety: records may arrive from any thread; every member may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/log/sinks/unlocked_frontend.hpp>
#include <boost/shared_ptr.hpp>

namespace quarn {
namespace tarn {
namespace common {
namespace testutil {

class LogCapture {
 public:
  // With `echo_to_stderr` every record is also written to stderr at once (death tests match on it).
  explicit LogCapture(bool echo_to_stderr = false);
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // "severity|message" per record, the message without its "[tid] [file:line] [func()] " prefix.
  std::vector<std::string> Records();
  // The messages alone, without that prefix.
  std::vector<std::string> Messages();
  // "severity|channel|message" per record, the message whole (prefix included).
  std::vector<std::string> FullRecords();
  // Records() without those of `channels` (the storage clients' background threads, say).
  std::vector<std::string> RecordsExcept(const std::set<std::string>& channels);
  // How many records ("severity|message") contain `needle`.
  int Count(std::string_view needle);
  // Waits until `count` records contain `needle`; false after `timeout` (a safety net, never a pace).
  bool WaitFor(std::string_view needle, int count = 1,
               std::chrono::milliseconds timeout = std::chrono::seconds(10));

  class Backend;

 private:
  boost::shared_ptr<Backend> backend_;
  boost::shared_ptr<boost::log::sinks::unlocked_sink<Backend>> sink_;
  int32_t saved_threshold_;
};

}  // namespace testutil
}  // namespace common
}  // namespace tarn
}  // namespace quarn
