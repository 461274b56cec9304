// The failure path of TARN_ASSERT: report on stdout, stderr and the log, then end the process.
#include "common/assertion.h"

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <boost/stacktrace.hpp>

namespace quarn {
namespace tarn {
namespace common {
namespace assertion {

bool g_raise_abort = true;

namespace {

// `trace` is taken by the public entry point, so that its first frame is that entry point.
[[noreturn]] void Report(bool abort_mode, const boost::stacktrace::stacktrace& trace, const char* expr,
                         const char* base_name, const char* path, int line, const char* signature,
                         const char* function) {
  const char* words = abort_mode ? "tarn abort" : "tarn fatal";

  printf("%s `%s' failed at %s:%d: %s.\n", words, expr, base_name, line, signature);
  // When stdout is a pipe or a file its buffer would die with the process; the line must survive.
  fflush(stdout);

  std::string trace_text = boost::stacktrace::to_string(trace);
  fprintf(stderr, "%s\n", trace_text.c_str());

  {
    logger::Statement stmt(common_logger::get(), boost::log::trivial::fatal,
                           logger::SourceLocation{path, line, base_name, function}, 0, 0);
    if (stmt.Open()) {
      stmt.stream() << words << " `" << expr << "':\n" << trace;
      stmt.Push();
    }
    if (stmt.pushed()) Logger::Flush();
  }

  raise(abort_mode ? SIGABRT : SIGKILL);
  // Only reached when SIGABRT is caught by a handler that returns, or blocked: the process must end
  // anyway, and abort() restores the default disposition before it raises again.
  abort();
}

}  // namespace

void Fail(const char* expr, const char* base_name, const char* path, int line, const char* signature,
          const char* function) {
  boost::stacktrace::stacktrace trace;
  Report(RaiseAbort(), trace, expr, base_name, path, line, signature, function);
}

void FailFatal(const char* expr, const char* base_name, const char* path, int line, const char* signature,
               const char* function) {
  boost::stacktrace::stacktrace trace;
  Report(false, trace, expr, base_name, path, line, signature, function);
}

}  // namespace assertion
}  // namespace common
}  // namespace tarn
}  // namespace quarn
