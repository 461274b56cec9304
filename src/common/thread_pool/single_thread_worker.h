// SingleThreadWorker: a worker with exactly one thread, on a thread pool of one unbound worker. All
// jobs submitted to it run on that thread, one at a time, in the order the pool's queue delivers them
// (first in, first out per submitter), so its owner needs no locking among them.
//
// Threading: Init and the destructor come from the owner, never from the worker's own thread (both
// wait for it). Submit may be called from any thread.
#pragma once

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <tuple>
#include <utility>

#include "common/thread_pool/thread_pool.h"

namespace quarn {
namespace tarn {
namespace common {
namespace threadpool {

namespace detail {

// One job handed to a pool. Created with new by the submitter; once the pool accepts it (status 0) the
// pool thread owns it and Run frees it after running it; a refused task stays with the submitter.
struct Task {
  std::function<void()> job;

  // The pool-side function: TPSubmitAsync(Task::Run, task). Throws std::bad_function_call for an empty
  // job.
  static void Run(void* task);
};

}  // namespace detail

// The start handshake between Init and the worker's thread.
struct ThreadSignal {
  std::mutex mutex;
  std::condition_variable cond;
  bool started = false;
};

class SingleThreadWorker {
 public:
  SingleThreadWorker() = default;
  ~SingleThreadWorker();
  SingleThreadWorker(const SingleThreadWorker&) = delete;
  SingleThreadWorker& operator=(const SingleThreadWorker&) = delete;

  // Makes the pool (once) and waits until its thread has run the start job. False when the pool could
  // not be made or initialised; the worker then has no pool and Submit refuses work.
  bool Init();
  // The start job; runs on the worker's thread.
  void HandleStart(ThreadSignal* signal);

  // Runs callable(args...) on the worker's thread, with copies of the arguments. Returns 0 when queued,
  // else the pool's refusal (kThreadNotRunning when Init has not succeeded); a refused job never runs.
  template <typename F, typename... Args>
  int Submit(F&& callable, Args&&... args) {
    auto* task = new detail::Task;
    task->job = [fn = std::forward<F>(callable),
                 bound = std::make_tuple(std::forward<Args>(args)...)]() mutable { std::apply(fn, bound); };
    int ret = SubmitTask(task);
    if (ret != 0) delete task;
    return ret;
  }

  // The worker's thread; 0 until Init has succeeded.
  pthread_t thread_id() const { return thread_id_.load(); }

 private:
  struct PoolHandle {
    ThreadPool* pool = nullptr;
    bool stopped = false;
  };

  int SubmitTask(detail::Task* task);

  std::unique_ptr<PoolHandle> handle_;
  std::atomic<pthread_t> thread_id_{0};
};

}  // namespace threadpool
}  // namespace common
}  // namespace tarn
}  // namespace quarn
