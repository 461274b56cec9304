// Test helpers for coroutines (see coroutine_testutil.h).
#include "common/coroutine_testutil.h"

#include <boost/log/attributes/value_extraction.hpp>
#include <boost/log/core.hpp>
#include <boost/log/sinks/basic_sink_backend.hpp>
#include <boost/log/trivial.hpp>
#include <boost/make_shared.hpp>

#include "tarn_log.h"

namespace quarn {
namespace tarn {
namespace common {
namespace coroutine {
namespace testutil {

int ManualEnv::AddTimer(std::function<void()>&& fn, unsigned ms) {
  delays_.push_back(ms);
  timers_.emplace(std::make_pair(now_ms_ + ms, seq_++), std::move(fn));
  return 0;
}

int ManualEnv::Run(std::function<void()>&& fn) {
  std::unique_lock<std::mutex> lock(mu_);
  if (refuse_code_ != 0) {
    int code = refuse_code_;
    ++refused_;
    cv_.notify_all();
    lock.unlock();
    fn = nullptr;  // drops what the job holds, as a refusing environment does
    return code;
  }
  jobs_.push_back(std::move(fn));
  cv_.notify_all();
  return 0;
}

void ManualEnv::Refuse(int code) {
  std::lock_guard<std::mutex> lock(mu_);
  refuse_code_ = code;
}

int ManualEnv::RunPending() {
  int ran = 0;
  for (;;) {
    std::function<void()> job;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (jobs_.empty()) return ran;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    job();
    ++ran;
  }
}

bool ManualEnv::WaitAndRunOne(std::chrono::milliseconds timeout) {
  std::function<void()> job;
  {
    std::unique_lock<std::mutex> lock(mu_);
    if (!cv_.wait_for(lock, timeout, [this] { return !jobs_.empty(); })) return false;
    job = std::move(jobs_.front());
    jobs_.pop_front();
  }
  job();
  return true;
}

bool ManualEnv::WaitForRefusals(int count, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return refused_ >= count; });
}

void ManualEnv::AdvanceMs(unsigned ms) {
  now_ms_ += ms;
  while (!timers_.empty() && timers_.begin()->first.first <= now_ms_) {
    std::function<void()> fn = std::move(timers_.begin()->second);
    timers_.erase(timers_.begin());
    fn();
  }
}

class RecordCapture::Backend
    : public boost::log::sinks::basic_sink_backend<boost::log::sinks::concurrent_feeding> {
 public:
  void consume(const boost::log::record_view& rec) {
    auto message = boost::log::extract<std::string>("Message", rec);
    auto severity = boost::log::extract<boost::log::trivial::severity_level>("Severity", rec);
    std::string text = message ? *message : std::string();
    size_t prefix_end = text.find("()] ");
    if (prefix_end != std::string::npos) text = text.substr(prefix_end + 4);
    std::string level = severity ? boost::log::trivial::to_string(*severity) : "";
    std::lock_guard<std::mutex> lock(mu_);
    records_.push_back(level + "|" + text);
  }

  std::vector<std::string> Records() {
    std::lock_guard<std::mutex> lock(mu_);
    return records_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> records_;
};

RecordCapture::RecordCapture() : saved_threshold_(Logger::GetCoreSeverityLvl()) {
  backend_ = boost::make_shared<Backend>();
  sink_ = boost::make_shared<boost::log::sinks::unlocked_sink<Backend>>(backend_);
  boost::log::core::get()->add_sink(sink_);
  Logger::SetCoreSeverityLvl(0);
}

RecordCapture::~RecordCapture() {
  boost::log::core::get()->remove_sink(sink_);
  Logger::SetCoreSeverityLvl(saved_threshold_);
}

std::vector<std::string> RecordCapture::Records() { return backend_->Records(); }

int RecordCapture::Count(std::string_view needle) {
  int n = 0;
  for (const std::string& r : Records()) {
    if (r.find(needle) != std::string::npos) ++n;
  }
  return n;
}

}  // namespace testutil
}  // namespace coroutine
}  // namespace common
}  // namespace tarn
}  // namespace quarn
