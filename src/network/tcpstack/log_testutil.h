// SyslogCapture: what the stack's log sends to syslog, kept in memory for tests. While it lives it points
// the log's syslog seam at itself and keeps the thresholds; the destructor restores seam and thresholds.
//
// Thread safety: records may arrive from any thread; every member may be called from any thread. One
// capture at a time.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "network/tcpstack/log.h"

namespace quarn::tarn::tcpstack::testutil {

class SyslogCapture {
 public:
  SyslogCapture();
  ~SyslogCapture();
  SyslogCapture(const SyslogCapture&) = delete;
  SyslogCapture& operator=(const SyslogCapture&) = delete;

  struct Record {
    int priority;
    std::string text;  // "USTK NOTICE file:line:func: message"
  };
  std::vector<Record> Records();
  // The messages alone, without the "LEVEL file:line:func: " prefix.
  std::vector<std::string> Messages();
  // How many records contain `needle`.
  int Count(std::string_view needle);
  void Clear();

  static void Sink(int priority, const char* format, ...);

 private:
  ustk_log_syslog_fn saved_sink_;
  int saved_level_;
  int saved_print_level_;
};

}  // namespace quarn::tarn::tcpstack::testutil
