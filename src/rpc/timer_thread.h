// TimerThread: one thread that runs short callbacks at their deadlines (call time-outs, stream idle
// time-outs, delayed retries of the worker pool). Callbacks must not block: they hand real work to
// the worker pool.
//
// Thread safety: Schedule and Unschedule may be called from any thread, also from a callback.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <thread>
#include <utility>

#include "rpc/adaptive_mutex.h"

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

  // Callers are spread over shards by thread, so that the per-call Schedule and Unschedule of
  // concurrent calls rarely meet on one lock. The shard is in the low bits of a TaskId. A shard's lock
  // covers only the links of its two maps: their nodes are made before it and freed after it, and a
  // contended lock spins before it sleeps (every call schedules and unschedules its deadline).
  static constexpr int kShards = 32;
  using Tasks = std::map<Key, std::function<void()>>;
  using Deadlines = std::map<TaskId, Clock::time_point>;
  struct Shard {
    // Protected by mu.
    AdaptiveMutex mu;
    Tasks tasks;
    Deadlines deadlines;
    std::atomic<TaskId> next_seq{1};
  };

  void Run();
  // Takes the earliest task of all shards when it is due; else sets *next to its deadline (max()
  // when there is none).
  bool TakeDue(Clock::time_point now, std::function<void()>* fn, Clock::time_point* next);
  void Wake();

  Shard shards_[kShards];
  std::atomic<uint32_t> next_shard_{0};

  // The thread sleeps on wake_seq_ (a futex word) until sleeping_until_; a Schedule with an earlier
  // deadline bumps wake_seq_ and wakes it. sleeping_until_ is max() while the thread looks at the
  // shards, so that a task added meanwhile always wakes it.
  std::atomic<Clock::rep> sleeping_until_;
  std::atomic<uint32_t> wake_seq_{0};
  std::atomic<bool> stop_{false};

  std::thread thread_;
};

}  // namespace rpc
}  // namespace tarn
}  // namespace quarn
