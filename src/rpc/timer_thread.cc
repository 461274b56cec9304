// TimerThread: sharded deadline maps and the thread that runs what is due.
#include "rpc/timer_thread.h"

#include <pthread.h>

#include <mutex>

#include "rpc/futex.h"

namespace quarn {
namespace tarn {
namespace rpc {
namespace {

thread_local int tls_timer_shard = -1;

}  // namespace

TimerThread::TimerThread() : sleeping_until_(Clock::time_point::max().time_since_epoch().count()) {
  thread_ = std::thread([this] {
    pthread_setname_np(pthread_self(), "rpc_timer");
    Run();
  });
}

TimerThread::~TimerThread() {
  stop_.store(true);
  Wake();
  thread_.join();
}

void TimerThread::Wake() {
  wake_seq_.fetch_add(1, std::memory_order_seq_cst);
  internal::FutexWake(&wake_seq_, 1);
}

TimerThread::TaskId TimerThread::Schedule(std::function<void()> fn, Clock::time_point when) {
  if (tls_timer_shard < 0) {
    tls_timer_shard = static_cast<int>(next_shard_.fetch_add(1, std::memory_order_relaxed) % kShards);
  }
  Shard& shard = shards_[tls_timer_shard];
  const TaskId id = shard.next_seq.fetch_add(1, std::memory_order_relaxed) * kShards +
                    static_cast<TaskId>(tls_timer_shard);
  // The nodes, made here, outside the lock.
  Tasks task;
  task.emplace(Key(when, id), std::move(fn));
  Deadlines deadline;
  deadline.emplace(id, when);
  {
    std::lock_guard<AdaptiveMutex> lock(shard.mu);
    shard.tasks.insert(task.extract(task.begin()));
    shard.deadlines.insert(deadline.extract(deadline.begin()));
  }
  // Woken only when it sleeps past the new deadline: with calls of equal time-outs the thread
  // sleeps until an older deadline anyway (even one already unscheduled) and looks again then.
  if (when.time_since_epoch().count() < sleeping_until_.load(std::memory_order_seq_cst)) Wake();
  return id;
}

bool TimerThread::Unschedule(TaskId id) {
  Shard& shard = shards_[id % kShards];
  // Freed after the lock (the task's function with them).
  Tasks::node_type task;
  Deadlines::node_type deadline;
  std::lock_guard<AdaptiveMutex> lock(shard.mu);
  auto it = shard.deadlines.find(id);
  if (it == shard.deadlines.end()) return false;
  task = shard.tasks.extract(Key(it->second, id));
  deadline = shard.deadlines.extract(it);
  return true;
}

bool TimerThread::TakeDue(Clock::time_point now, std::function<void()>* fn, Clock::time_point* next) {
  Shard* earliest = nullptr;
  Key earliest_key(Clock::time_point::max(), 0);
  for (Shard& shard : shards_) {
    std::lock_guard<AdaptiveMutex> lock(shard.mu);
    if (!shard.tasks.empty() && shard.tasks.begin()->first < earliest_key) {
      earliest = &shard;
      earliest_key = shard.tasks.begin()->first;
    }
  }
  *next = earliest_key.first;
  if (earliest == nullptr || earliest_key.first > now) return false;
  Tasks::node_type task;
  Deadlines::node_type deadline;
  {
    std::lock_guard<AdaptiveMutex> lock(earliest->mu);
    auto it = earliest->tasks.find(earliest_key);
    if (it == earliest->tasks.end()) {  // unscheduled meanwhile
      *next = now;
      return false;
    }
    task = earliest->tasks.extract(it);
    deadline = earliest->deadlines.extract(earliest_key.second);
  }
  *fn = std::move(task.mapped());
  return true;
}

void TimerThread::Run() {
  while (!stop_.load()) {
    uint32_t seen = wake_seq_.load(std::memory_order_seq_cst);
    sleeping_until_.store(Clock::time_point::max().time_since_epoch().count(), std::memory_order_seq_cst);
    Clock::time_point now = Clock::now();
    std::function<void()> fn;
    Clock::time_point next;
    if (TakeDue(now, &fn, &next)) {
      fn();
      continue;
    }
    if (next <= now) continue;
    sleeping_until_.store(next.time_since_epoch().count(), std::memory_order_seq_cst);
    // A task scheduled since `seen` may be earlier than `next`: its Wake changed the word.
    if (next == Clock::time_point::max()) {
      internal::FutexWait(&wake_seq_, seen);
    } else {
      auto wait = std::chrono::duration_cast<std::chrono::nanoseconds>(next - now);
      timespec timeout{static_cast<time_t>(wait.count() / 1000000000),
                       static_cast<long>(wait.count() % 1000000000)};
      internal::FutexWait(&wake_seq_, seen, &timeout);
    }
  }
}

}  // namespace rpc
}  // namespace tarn
}  // namespace quarn
