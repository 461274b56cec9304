// One worker thread of the thread pool, its two bounded task queues, and the interval rate limiter
// that keeps its backlog report quiet.
//
// Threading contract of a Thread:
// - The owner (the pool) calls Start, Stop and the destructor, never from the worker itself.
// - With the lock-free queue kind any number of threads may call SubmitFuncAsync at once; with the
//   FIFO kind only one thread at a time may push to a given queue.
// - The worker thread is the only consumer of its queues and the only writer of the dequeue counter.
// - The watchdog (another thread) reads the liveness fields and signals the worker only through the
//   accessors that take lock_.
#pragma once

#include <pthread.h>
#include <semaphore.h>
#include <time.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include <boost/lockfree/queue.hpp>
#include <boost/lockfree/spsc_queue.hpp>

namespace quarn {
namespace tarn {
namespace common {

// One task: `func(arg)`. Queues and workers never look at or free `arg`.
struct ThreadWorkerEntryT {
  void (*func)(void*);
  void* arg;
};

// Results of worker and pool operations; every failure is negative.
constexpr int kThreadQueueFull = -2;     // the chosen queue is full; nothing was queued
constexpr int kThreadStartFailed = -3;   // a worker could not be set up, started or bound to its CPU
constexpr int kThreadInvalidIndex = -4;  // worker index not below the number of workers
constexpr int kThreadNotRunning = -5;    // the worker is not serving (never started, stopping or ended)

// Capacity of every worker queue.
constexpr uint32_t kThreadQueueCapacity = 32768;

// Bounded queue of tasks. Every implementation keeps an atomic count of the entries it holds;
// destroying a queue discards what it still holds without running it.
class ThreadWorkQueue {
 public:
  ThreadWorkQueue() = default;
  ThreadWorkQueue(const ThreadWorkQueue&) = delete;
  ThreadWorkQueue& operator=(const ThreadWorkQueue&) = delete;

  // Copies the oldest entry out and removes it; 0, or -2 when the queue is empty.
  virtual int Pop(ThreadWorkerEntryT* entry) = 0;
  // Copies the entry in; 0, or kThreadQueueFull when the queue is full.
  virtual int Push(const ThreadWorkerEntryT& entry) = 0;
  // Entries queued now; may lag concurrent pushes and pops.
  virtual int32_t GetShardCnt() const = 0;
  // Makes the queue empty before first use.
  virtual void reset() = 0;
  virtual ~ThreadWorkQueue() = default;
};

// Allocator of the lock-free queue's nodes: counts the nodes every such queue of the process holds.
template <typename T>
struct CountedNodeAllocator {
  using value_type = T;
  CountedNodeAllocator() = default;
  template <typename U>
  CountedNodeAllocator(const CountedNodeAllocator<U>&) {}  // NOLINT: rebinding is implicit
  T* allocate(std::size_t n);
  void deallocate(T* p, std::size_t n);
  template <typename U>
  bool operator==(const CountedNodeAllocator<U>&) const { return true; }
  template <typename U>
  bool operator!=(const CountedNodeAllocator<U>&) const { return false; }
};

// Nodes held now by all lock-free worker queues of the process, free ones included.
int64_t CasQueueNodesHeld();

// Multi-producer, multi-consumer, lock-free, bounded to kThreadQueueCapacity entries. Its nodes are
// allocated when the queue first needs them and kept for reuse, so a queue holds as many nodes as
// it ever held entries at once (plus one), not its capacity: most workers of a process never queue
// more than a few tasks, and a pool made resident up front cost every idle process 4 MB a worker.
// A push allocates only when the queue holds more entries than it ever did; an allocation that throws
// fails that push with kThreadQueueFull and leaves the queue as it was.
class ThreadWorkCASQueue final : public ThreadWorkQueue {
 public:
  ThreadWorkCASQueue();
  ~ThreadWorkCASQueue() override;

  int Pop(ThreadWorkerEntryT* entry) override;
  int Push(const ThreadWorkerEntryT& entry) override;
  int32_t GetShardCnt() const override { return count_.load(); }
  void reset() override {}

 private:
  boost::lockfree::queue<ThreadWorkerEntryT, boost::lockfree::allocator<CountedNodeAllocator<void>>> queue_;
  // Entries queued plus pushes that have reserved their place; a push reserves before it links its
  // node, so the count never lets the queue grow past its capacity.
  std::atomic<int32_t> count_{0};
};

// Single-producer, single-consumer ring: one pushing and one popping thread at a time.
class ThreadWorkFifo final : public ThreadWorkQueue {
 public:
  ThreadWorkFifo() = default;
  ~ThreadWorkFifo() override;

  int Pop(ThreadWorkerEntryT* entry) override;
  int Push(const ThreadWorkerEntryT& entry) override;
  int32_t GetShardCnt() const override { return count_.load(); }
  void reset() override { queue_.reset(); }

 private:
  boost::lockfree::spsc_queue<ThreadWorkerEntryT, boost::lockfree::capacity<kThreadQueueCapacity>> queue_;
  std::atomic<int32_t> count_{0};
};

// State of one interval rate limiter: at most `burst_` passes per window of `interval_` seconds; the
// calls refused in a window are reported when the next window opens. Guarded by its own spinlock.
struct RatelimitState {
  RatelimitState(int32_t interval, int32_t burst);
  ~RatelimitState();
  RatelimitState(const RatelimitState&) = delete;
  RatelimitState& operator=(const RatelimitState&) = delete;

  int32_t interval_;       // seconds; 0 disables limiting
  int32_t burst_;          // passes per window
  int32_t passed_ = 0;     // passes in the current window
  int32_t suppressed_ = 0; // refusals since the last report
  int64_t window_start_ = 0;  // monotonic seconds; 0 = no window yet
  pthread_spinlock_t lock_;
};

// True when the caller may go ahead. `name` and `line` label the suppression report only.
bool RatelimitRS(RatelimitState& state, const char* name, int line);
// RatelimitRS at a given monotonic second (the clock seam of the above).
bool RatelimitRSAt(RatelimitState& state, const char* name, int line, int64_t now_secs);

// A worker: one OS thread draining a high-priority and a normal queue between waits on a semaphore,
// optionally bound to one CPU, recording when it last showed it was alive.
//
// Lifecycle: constructed (acquires nothing) -> Start -> serving -> Stop -> ended -> destroyed. A
// submission is accepted only while the worker serves; every accepted task runs before the worker
// ends, so success is never reported for a task that will not run. Stop returns at once for a
// worker whose start failed, and the destructor stops a worker that is still serving.
class Thread {
 public:
  Thread();
  ~Thread();
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;

  // Sets up the queues, semaphores and lock and starts the OS thread; returns once the thread has
  // bound itself (when asked to) and named itself. 0, or kThreadStartFailed (also when the thread
  // cannot be bound to its CPU: it then ends without serving). Call once.
  int Start(bool use_fifo);
  int Start(bool use_fifo, uint32_t cpu);
  // Creates both queues of the chosen kind (true: FIFO, false: lock-free); always 0.
  int QueueInit(bool use_fifo);

  // Queues func(arg) on the high-priority queue when `high`, else on the normal one. 0;
  // kThreadQueueFull when that queue is full; kThreadNotRunning when the worker is not serving.
  int SubmitFuncAsync(void (*func)(void*), void* arg, bool high);

  // Takes the next task: high-priority first, except every 16th take, which looks at the normal
  // queue first so that normal work is never held back forever.
  bool GetFuncEntry(ThreadWorkerEntryT* entry);
  bool ThreadDequeueInPriority(ThreadWorkQueue* first, ThreadWorkQueue* second, ThreadWorkerEntryT* entry);
  uint32_t GetTaskCnt() const;

  // Waits for work; the worker counts as waiting (see waiting()) until its next FeedWatchdog.
  void WaitTimeout();
  void NotifyWork();
  void NotifyQuit();
  // Asks the worker to end and waits until it has: it first runs every task it accepted.
  void Stop();
  // Refreshes last_running_time_ and ends the waiting state.
  void FeedWatchdog();

  // Watchdog accessors; all under lock_.
  void last_running_time(struct timespec* ts);
  // Whether the worker is waiting for work (inside WaitTimeout, not yet fed after it): such a worker
  // is not stuck in a task, however long ago it last ran one.
  bool waiting();
  uint32_t pid();
  void SetPid(uint32_t pid);
  void thread_id(pthread_t* tid);
  // Whether the OS thread is alive and serving (false before Start, after a failed binding and once
  // it has ended).
  bool serving();
  // Sends `signo` to the worker when it is still serving; false (nothing sent) otherwise. The check
  // and the signal happen under lock_, so an ended thread's handle is never signalled.
  bool KillIfServing(int signo);

  int32_t cpu_idx() const { return cpu_idx_; }
  bool should_stop() const { return should_stop_.load(); }

 private:
  static void* ThreadProcess(void* self);
  // Binds (when asked) and names the calling worker thread; false when binding failed.
  bool BindAndName();
  // Runs every task queued, feeding the watchdog after each.
  void Drain();
  void SetServing(bool serving);

  // Constant after Start.
  std::unique_ptr<ThreadWorkQueue> high_queue_;
  std::unique_ptr<ThreadWorkQueue> normal_queue_;
  int32_t cpu_idx_ = -1;

  // Protected by lock_.
  pthread_t handle_{};
  uint32_t pid_ = 0;
  struct timespec last_running_time_ = {0, 0};
  bool serving_ = false;
  bool waiting_ = false;

  sem_t work_sem_;
  sem_t quit_sem_;
  // Posted by the worker once it has bound and named itself (or failed to bind).
  sem_t ready_sem_;
  pthread_spinlock_t lock_;

  // Touched only by the owner.
  bool work_sem_ok_ = false;
  bool quit_sem_ok_ = false;
  bool ready_sem_ok_ = false;
  bool lock_ok_ = false;
  bool thread_created_ = false;
  bool quit_seen_ = false;

  // Written by the worker before it posts ready_sem_, read by Start after the wait.
  bool bind_ok_ = false;

  // Touched only by the worker thread.
  uint32_t dequeue_cnt_ = 1;

  std::atomic<bool> should_stop_{false};
  // Submissions are accepted while set; submitting_ counts those between their check and their push,
  // so that the ending worker can wait for them and run what they queued.
  std::atomic<bool> accepting_{false};
  std::atomic<int32_t> submitting_{0};
};

}  // namespace common
}  // namespace tarn
}  // namespace quarn
