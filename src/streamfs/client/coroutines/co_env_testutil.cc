// A coroutine environment on a thread of its own; see co_env_testutil.h.
#include "streamfs/client/coroutines/co_env_testutil.h"

#include <future>
#include <utility>

namespace quarn {
namespace tarn {
namespace streamfs {
namespace client {
namespace testutil {

// thread_ is the last member declared, so the mutex, the queues and stop_ exist before Loop first
// touches them; keep it last.
ThreadEnv::ThreadEnv() : thread_([this] { Loop(); }) {}

ThreadEnv::~ThreadEnv() {
  {
    // stop_ changes under the mutex so that Loop cannot test it, miss the notification and then
    // sleep for good. Jobs and timers still queued at this point are dropped, not run.
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

int ThreadEnv::AddTimer(std::function<void()>&& fn, unsigned ms) {
  std::lock_guard<std::mutex> lock(mu_);
  timers_.emplace(std::chrono::steady_clock::now() + std::chrono::milliseconds(ms), std::move(fn));
  cv_.notify_all();
  return 0;
}

int ThreadEnv::Run(std::function<void()>&& fn) {
  std::lock_guard<std::mutex> lock(mu_);
  jobs_.push_back(std::move(fn));
  cv_.notify_all();
  return 0;
}

int ThreadEnv::Call(std::shared_ptr<common::coroutine::CoroutineBase> co) {
  auto done = std::make_shared<std::promise<int>>();
  std::future<int> result = done->get_future();
  Run([this, co, done]() mutable {
    // The promise is shared because std::function needs a copyable callable. Call blocks its
    // caller, so calling it on the environment's own thread would wait forever.
    Spawn(std::move(co), [done](common::coroutine::CoroutineBase*, int r) { done->set_value(r); });
  });
  return result.get();
}

void ThreadEnv::Loop() {
  std::unique_lock<std::mutex> lock(mu_);
  while (!stop_) {
    std::function<void()> fn;
    // A due timer goes before any queued job.
    if (!timers_.empty() && timers_.begin()->first <= std::chrono::steady_clock::now()) {
      fn = std::move(timers_.begin()->second);
      timers_.erase(timers_.begin());
    } else if (!jobs_.empty()) {
      fn = std::move(jobs_.front());
      jobs_.pop_front();
    } else {
      if (timers_.empty()) {
        cv_.wait(lock);
      } else {
        cv_.wait_until(lock, timers_.begin()->first);
      }
      // Every wake-up starts over, since it may mean a stop, a new job, an earlier timer or
      // nothing at all.
      continue;
    }
    // The job runs unlocked because it may call Run or AddTimer, which take the same non-recursive
    // mutex.
    lock.unlock();
    fn();
    lock.lock();
  }
}

int ManualEnv::AddTimer(std::function<void()>&& fn, unsigned /*ms*/) {
  timers_.push_back(std::move(fn));
  return 0;
}

int ManualEnv::Run(std::function<void()>&& fn) {
  if (refuse_run != 0) return refuse_run;
  jobs_.push_back(std::move(fn));
  return 0;
}

void ManualEnv::Drain() {
  while (!jobs_.empty()) {
    auto job = std::move(jobs_.front());
    // The job leaves the queue before it runs, as it may append others; those run in this same
    // loop.
    jobs_.pop_front();
    job();
  }
}

bool ManualEnv::FireTimer() {
  if (timers_.empty()) return false;
  auto timer = std::move(timers_.front());
  timers_.pop_front();
  timer();
  Drain();
  return true;
}

}  // namespace testutil
}  // namespace client
}  // namespace streamfs
}  // namespace tarn
}  // namespace quarn
