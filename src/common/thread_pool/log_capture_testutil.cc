// LogCapture (see log_capture_testutil.h).
#include "common/thread_pool/log_capture_testutil.h"

#include <iostream>

#include <boost/log/attributes/value_extraction.hpp>
#include <boost/log/core.hpp>
#include <boost/log/sinks/basic_sink_backend.hpp>
#include <boost/make_shared.hpp>

#include "tarn_log.h"

namespace quarn {
namespace tarn {
namespace common {
namespace testutil {

// Locks for itself, so it sits behind the unlocked frontend.
class LogCapture::Backend
    : public boost::log::sinks::basic_sink_backend<boost::log::sinks::concurrent_feeding> {
 public:
  explicit Backend(bool echo) : echo_(echo) {}

  // The first "()] " ends the prefix: in "[Run()] x" it is found at 4, so substr(8) keeps "x". A
  // text without it is kept whole, and a record without a string "Message" is stored as an empty
  // entry.
  void consume(const boost::log::record_view& rec) {
    auto message = boost::log::extract<std::string>("Message", rec);
    std::string text = message ? *message : std::string();
    // Echoed before the cut, so stderr shows the prefix that the stored copy lacks.
    if (echo_) std::cerr << text << std::endl;
    size_t prefix_end = text.find("()] ");
    if (prefix_end != std::string::npos) text = text.substr(prefix_end + 4);
    // The unlocked frontend lets several logging threads in here at once; this lock alone guards
    // messages_.
    std::lock_guard<std::mutex> lock(mutex_);
    messages_.push_back(std::move(text));
    cond_.notify_all();
  }

  std::vector<std::string> Messages() {
    std::lock_guard<std::mutex> lock(mutex_);
    return messages_;
  }

  // The caller holds mutex_. Counts messages, not occurrences: one message with the needle twice
  // adds 1.
  int CountLocked(std::string_view needle) {
    int n = 0;
    for (const std::string& m : messages_) {
      if (m.find(needle) != std::string::npos) ++n;
    }
    return n;
  }

  bool WaitFor(std::string_view needle, int count, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    // The predicate is tested before the first sleep, so messages recorded before the call count
    // too. After a timeout the result is the predicate's last value.
    return cond_.wait_for(lock, timeout, [&] { return CountLocked(needle) >= count; });
  }

  int Count(std::string_view needle) {
    std::lock_guard<std::mutex> lock(mutex_);
    return CountLocked(needle);
  }

 private:
  const bool echo_;
  std::mutex mutex_;
  std::condition_variable cond_;
  std::vector<std::string> messages_;
};

// The threshold is saved in the initialiser list, before the body sets it to 0; the destructor
// puts it back.
LogCapture::LogCapture(bool echo_to_stderr) : saved_threshold_(Logger::GetCoreSeverityLvl()) {
  backend_ = boost::make_shared<Backend>(echo_to_stderr);
  // The sink shares backend_, so what the core feeds it is what Messages, Count and WaitFor read.
  sink_ = boost::make_shared<boost::log::sinks::unlocked_sink<Backend>>(backend_);
  boost::log::core::get()->add_sink(sink_);
  Logger::SetCoreSeverityLvl(0);
}

LogCapture::~LogCapture() {
  boost::log::core::get()->remove_sink(sink_);
  Logger::SetCoreSeverityLvl(saved_threshold_);
}

std::vector<std::string> LogCapture::Messages() { return backend_->Messages(); }

int LogCapture::Count(std::string_view needle) { return backend_->Count(needle); }

bool LogCapture::WaitFor(std::string_view needle, int count, std::chrono::milliseconds timeout) {
  return backend_->WaitFor(needle, count, timeout);
}

}  // namespace testutil
}  // namespace common
}  // namespace tarn
}  // namespace quarn
