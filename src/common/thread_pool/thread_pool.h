// ThreadPool: the abstract fixed set of worker threads to which callers hand tasks (a function and
// one untyped argument), to any worker in turn or to the worker with a given index, on a normal or a
// high-priority queue. Pools are made with TreadPoolFactory and freed with ThreadPoolDestroy.
//
// Threading: any thread may submit once TPInit has returned true; TPInit, TPStop and the destruction
// come from the owner, never from one of the pool's own workers.
#pragma once

#include <cstdint>

#include "common/thread_pool/thread_pthread.h"

namespace quarn {
namespace tarn {
namespace common {

// Submissions return 0 or one of the kThread* codes of thread_pthread.h: kThreadQueueFull (-2) when
// the worker's queue is full, kThreadInvalidIndex (-4) for an index not below the number of workers,
// kThreadNotRunning (-5) for a pool that is not initialised or has been stopped. A refused task was
// not queued: its argument stays with the caller.
class ThreadPool {
 public:
  using TaskFunc = void (*)(void*);

  ThreadPool() = default;
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  // Any worker, in turn, normal queue.
  virtual int TPSubmitAsync(TaskFunc func, void* arg) = 0;
  // Any worker, in turn, high-priority queue.
  virtual int TPSubmitAsyncHighPri(TaskFunc func, void* arg) = 0;
  // Worker `index`, normal queue: tasks sent to one index run one after another in submission order.
  virtual int TPSubmitAsync(uint32_t index, TaskFunc func, void* arg) = 0;
  // Worker `index`, high-priority queue.
  virtual int TPSubmitAsyncHighPri(uint32_t index, TaskFunc func, void* arg) = 0;
  // Stops every worker; each first runs what it accepted. Returns 0.
  virtual int TPStop() = 0;
  // TPInit with the configured watchdog timeout.
  virtual bool TPInit(uint32_t thread_cnt, uint64_t cpu_mask, bool use_fifo);
  // Creates and starts the workers (one per set bit of a non-zero `cpu_mask`, bound to that CPU, else
  // `thread_cnt` unbound ones) and arms the watchdog. A `timeout_secs` of 0 takes `thread_timeout_secs`
  // of section "global" of the process's configuration file. True on success.
  virtual bool TPInit(uint32_t thread_cnt, uint64_t cpu_mask, uint32_t timeout_secs, bool use_fifo) = 0;
  // Shuts the watchdog down and frees the workers. Owners call TPStop first; a worker still serving
  // is stopped here (after running what it accepted) rather than left running on freed memory.
  virtual ~ThreadPool() = default;

  // A new, not yet initialised pool owned by the caller.
  static ThreadPool* TreadPoolFactory();
  // Frees a pool made by the factory; null is ignored.
  static void ThreadPoolDestroy(ThreadPool* pool);
};

}  // namespace common
}  // namespace tarn
}  // namespace quarn
