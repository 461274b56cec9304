// Controller: settings and outcome of one call.
#include "rpc/controller.h"

#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>

#include "errno.pb.h"
#include "rpc/clock.h"

namespace quarn {
namespace tarn {
namespace rpc {

// Holds one call's settings and outcome and runs the closure registered for its end. Construction
// and reuse both go through Reset(), which first runs a pending closure, so cancel_callback_ must
// be null before the constructor calls it. The SetFailed overloads all end in the one taking a
// code and a string, which writes the error fields.
Controller::Controller() : cancel_callback_(nullptr) { Reset(); }

Controller::~Controller() { RunCancelCallback(); }

void Controller::Reset() {
  RunCancelCallback();
  timeout_ms_ = -1;
  has_timeout_ = false;
  max_retry_ = 0;
  has_max_retry_ = false;
  log_id_ = 0;
  has_log_id_ = false;
  call_id_ = 0;
  error_code_ = 0;
  error_text_.clear();
  remote_side_ = EndPoint();
  local_side_ = EndPoint();
  begin_us_ = MonotonicUs();
  end_us_ = 0;
  request_attachment_.clear();
  response_attachment_.clear();
  request_stream_ = static_cast<uint64_t>(-1);
  has_remote_stream_ = false;
  remote_stream_id_ = -1;
  remote_need_feedback_ = false;
  remote_writable_ = false;
  server_conn_.reset();
  server_ = nullptr;
  accepted_stream_ = static_cast<uint64_t>(-1);
}

uint64_t Controller::call_id() {
  static std::atomic<uint64_t> next_call_id{1};
  // Ids start at 1 because 0 in call_id_ means not yet asked. Relaxed order is enough, as the
  // counter only has to give out distinct numbers.
  if (call_id_ == 0) call_id_ = next_call_id.fetch_add(1, std::memory_order_relaxed);
  return call_id_;
}

void Controller::RunCancelCallback() {
  google::protobuf::Closure* cb = cancel_callback_;
  // Cleared before Run(), so a closure that resets this controller finds null and is not run
  // twice.
  cancel_callback_ = nullptr;
  if (cb != nullptr) cb->Run();
}

void Controller::NotifyOnCancel(google::protobuf::Closure* callback) {
  // A closure registered earlier runs now instead of being lost when the pointer is replaced.
  RunCancelCallback();
  cancel_callback_ = callback;
}

void Controller::SetFailed(const std::string& reason) { SetFailed(EINTERNAL, reason); }

void Controller::SetFailed(int error_code, const std::string& text) {
  // Failed() tests for a nonzero code, so a failure reported with code 0 is stored as EINTERNAL.
  error_code_ = error_code == 0 ? EINTERNAL : error_code;
  error_text_ = text;
}

void Controller::SetFailed(int error_code, const char* fmt, ...) {
  char buf[1024];
  va_list ap;
  va_start(ap, fmt);
  int n = std::vsnprintf(buf, sizeof(buf), fmt, ap);
  va_end(ap);
  if (n < 0) n = 0;
  // vsnprintf returns the full length without the terminator: 1023 fits buf, while 1024 takes the
  // second pass with 1025 bytes.
  if (static_cast<size_t>(n) < sizeof(buf)) {
    SetFailed(error_code, std::string(buf, static_cast<size_t>(n)));
    return;
  }
  std::string text(static_cast<size_t>(n) + 1, '\0');
  // The first pass used up ap, so it is started afresh.
  va_start(ap, fmt);
  std::vsnprintf(&text[0], text.size(), fmt, ap);
  va_end(ap);
  text.resize(static_cast<size_t>(n));
  SetFailed(error_code, text);
}

void Controller::set_timeout_ms(int64_t timeout_ms) {
  timeout_ms_ = timeout_ms;
  has_timeout_ = true;
}

void Controller::set_max_retry(int max_retry) {
  max_retry_ = max_retry;
  has_max_retry_ = true;
}

void Controller::set_log_id(uint64_t log_id) {
  log_id_ = log_id;
  has_log_id_ = true;
}

int64_t Controller::latency_us() const { return (end_us_ != 0 ? end_us_ : MonotonicUs()) - begin_us_; }

}  // namespace rpc
}  // namespace tarn
}  // namespace quarn
