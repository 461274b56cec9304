// SyslogCapture: the stack log's syslog records in memory.
#include "network/tcpstack/log_testutil.h"

#include <cstdarg>
#include <cstdio>

namespace quarn::tarn::tcpstack::testutil {
namespace {

std::mutex g_mu;
std::vector<SyslogCapture::Record> g_records;  // guarded by g_mu

}  // namespace

void SyslogCapture::Sink(int priority, const char* format, ...) {
  char buf[4096];
  va_list args;
  va_start(args, format);
  vsnprintf(buf, sizeof(buf), format, args);
  va_end(args);
  std::lock_guard<std::mutex> lock(g_mu);
  g_records.push_back({priority, buf});
}

SyslogCapture::SyslogCapture()
    : saved_sink_(ustk_log_syslog),
      saved_level_(ustk_log_get_level()),
      saved_print_level_(ustk_log_get_print_level()) {
  Clear();
  ustk_log_syslog = &SyslogCapture::Sink;
}

SyslogCapture::~SyslogCapture() {
  ustk_log_syslog = saved_sink_;
  ustk_log_set_level(saved_level_);
  ustk_log_set_print_level(saved_print_level_);
  Clear();
}

std::vector<SyslogCapture::Record> SyslogCapture::Records() {
  std::lock_guard<std::mutex> lock(g_mu);
  return g_records;
}

std::vector<std::string> SyslogCapture::Messages() {
  std::vector<std::string> out;
  for (const Record& r : Records()) {
    size_t file_end = r.text.find(':');
    size_t line_end = r.text.find(':', file_end + 1);
    size_t func_end = r.text.find(": ", line_end + 1);
    out.push_back(func_end == std::string::npos ? r.text : r.text.substr(func_end + 2));
  }
  return out;
}

int SyslogCapture::Count(std::string_view needle) {
  std::lock_guard<std::mutex> lock(g_mu);
  int n = 0;
  for (const Record& r : g_records) {
    if (r.text.find(needle) != std::string::npos) n++;
  }
  return n;
}

void SyslogCapture::Clear() {
  std::lock_guard<std::mutex> lock(g_mu);
  g_records.clear();
}

}  // namespace quarn::tarn::tcpstack::testutil
