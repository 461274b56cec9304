// LogCapture (see log_capture_testutil.h).
#include "common/log/log_capture_testutil.h"

#include <condition_variable>
#include <iostream>
#include <mutex>

#include <boost/log/attributes/value_extraction.hpp>
#include <boost/log/core.hpp>
#include <boost/log/sinks/basic_sink_backend.hpp>
#include <boost/log/trivial.hpp>
#include <boost/make_shared.hpp>

#include "tarn_log.h"

namespace quarn {
namespace tarn {
namespace common {
namespace testutil {

namespace {

struct Captured {
  std::string severity;
  std::string channel;
  std::string text;  // the whole message, prefix included

  // The message after the "[tid] [file:line] [func()] " prefix (all of it when there is none).
  std::string Message() const {
    const size_t prefix_end = text.find("()] ");
    return prefix_end == std::string::npos ? text : text.substr(prefix_end + 4);
  }
  std::string Record() const { return severity + "|" + Message(); }
};

}  // namespace

// Locks for itself, so it sits behind the unlocked frontend.
class LogCapture::Backend
    : public boost::log::sinks::basic_sink_backend<boost::log::sinks::concurrent_feeding> {
 public:
  explicit Backend(bool echo) : echo_(echo) {}

  // The names are looked up once, here: a lookup by text goes through Boost.Log's name repository, which
  // the process's exit destroys while threads nobody joins may still be logging.
  void consume(const boost::log::record_view& rec) {
    Captured c;
    if (auto message = boost::log::extract<std::string>(message_, rec)) c.text = *message;
    if (auto channel = boost::log::extract<std::string>(channel_, rec)) c.channel = *channel;
    if (auto severity = boost::log::extract<boost::log::trivial::severity_level>(severity_, rec)) {
      c.severity = boost::log::trivial::to_string(*severity);
    }
    if (echo_) std::cerr << c.text << std::endl;
    std::lock_guard<std::mutex> lock(mutex_);
    records_.push_back(std::move(c));
    cond_.notify_all();
  }

  template <typename F>
  std::vector<std::string> Map(F f) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> out;
    out.reserve(records_.size());
    for (const Captured& c : records_) out.push_back(f(c));
    return out;
  }

  int Count(std::string_view needle) {
    std::lock_guard<std::mutex> lock(mutex_);
    return CountLocked(needle);
  }

  bool WaitFor(std::string_view needle, int count, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    // Each wake-up looks only at the records that came since the last, under the lock every logging
    // thread waits for: rescanning them all on every record made a long capture stall the very
    // threads being waited for.
    size_t seen = 0;
    int n = 0;
    return cond_.wait_for(lock, timeout, [&] {
      for (; seen < records_.size(); ++seen) {
        if (records_[seen].Record().find(needle) != std::string::npos) ++n;
      }
      return n >= count;
    });
  }

 private:
  int CountLocked(std::string_view needle) const {
    int n = 0;
    for (const Captured& c : records_) {
      if (c.Record().find(needle) != std::string::npos) ++n;
    }
    return n;
  }

  const bool echo_;
  const boost::log::attribute_name message_{"Message"};
  const boost::log::attribute_name channel_{"Channel"};
  const boost::log::attribute_name severity_{"Severity"};
  std::mutex mutex_;
  std::condition_variable cond_;
  std::vector<Captured> records_;
};

LogCapture::LogCapture(bool echo_to_stderr) : saved_threshold_(Logger::GetCoreSeverityLvl()) {
  backend_ = boost::make_shared<Backend>(echo_to_stderr);
  sink_ = boost::make_shared<boost::log::sinks::unlocked_sink<Backend>>(backend_);
  boost::log::core::get()->add_sink(sink_);
  Logger::SetCoreSeverityLvl(0);
}

LogCapture::~LogCapture() {
  boost::log::core::get()->remove_sink(sink_);
  Logger::SetCoreSeverityLvl(saved_threshold_);
}

std::vector<std::string> LogCapture::Records() {
  return backend_->Map([](const Captured& c) { return c.Record(); });
}

std::vector<std::string> LogCapture::Messages() {
  return backend_->Map([](const Captured& c) { return c.Message(); });
}

std::vector<std::string> LogCapture::FullRecords() {
  return backend_->Map([](const Captured& c) { return c.severity + "|" + c.channel + "|" + c.text; });
}

std::vector<std::string> LogCapture::RecordsExcept(const std::set<std::string>& channels) {
  std::vector<std::string> kept;
  for (std::string& record : backend_->Map([&channels](const Captured& c) {
         return channels.count(c.channel) != 0 ? std::string() : c.Record();
       })) {
    if (!record.empty()) kept.push_back(std::move(record));
  }
  return kept;
}

int LogCapture::Count(std::string_view needle) { return backend_->Count(needle); }

bool LogCapture::WaitFor(std::string_view needle, int count, std::chrono::milliseconds timeout) {
  return backend_->WaitFor(needle, count, timeout);
}

}  // namespace testutil
}  // namespace common
}  // namespace tarn
}  // namespace quarn
