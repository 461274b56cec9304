// TimerThread: one thread that runs short callbacks at their deadlines (call time-outs, stream idle
// time-outs, delayed retries of the worker pool). Callbacks must not block: they hand real work to
// the worker pool.
//
// Thread safety: Schedule and Unschedule may be called from any thread, also from a callback.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>

namespace quarn {
namespace tarn {
namespace rpc {

class TimerThread {
 public:
  using Clock = std::chrono::steady_clock;
  using TaskId = uint64_t;

  TimerThread();
  ~TimerThread();  // drops what has not run yet
  TimerThread(const TimerThread&) = delete;
  TimerThread& operator=(const TimerThread&) = delete;

  // Runs `fn` on the timer thread at `when` (at once when it has passed). Never returns 0.
  TaskId Schedule(std::function<void()> fn, Clock::time_point when);
  // True when the task was removed before it started; false when it ran, runs now, or is unknown.
  bool Unschedule(TaskId id);

 private:
  using Key = std::pair<Clock::time_point, TaskId>;

  void Run();

  // Protected by mu_.
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<Key, std::function<void()>> tasks_;
  std::unordered_map<TaskId, Clock::time_point> deadlines_;
  TaskId next_id_ = 1;
  bool stop_ = false;

  std::thread thread_;
};

}  // namespace rpc
}  // namespace tarn
}  // namespace quarn
