// Worker thread, work queues and the interval rate limiter (see thread_pthread.h).
#include "common/thread_pool/thread_pthread.h"

#include <errno.h>
#include <sched.h>
#include <signal.h>

#include <cstdlib>
#include <exception>
#include <new>
#include <string>

#include "common/assertion.h"
#include "common/sync_point.h"
#include "common/sysutils.h"
#include "common/thread_name.h"
#include "tarn_log.h"

namespace quarn {
namespace tarn {
namespace common {

namespace {

// The backlog report of every worker of the process shares one limiter: one record a minute at most.
RatelimitState& BacklogState() {
  static RatelimitState state(60, 1);
  return state;
}

// The line number that labels the backlog limiter's suppression report; kept fixed so that the
// report reads the same whatever this file looks like.
constexpr int kBacklogReportLine = 198;

// Number of CPUs a binding set can name.
constexpr uint32_t kMaxBindableCpus = 1024;

bool ReadMonotonic(struct timespec* ts) { return clock_gettime(CLOCK_MONOTONIC, ts) == 0; }

void WaitSemaphore(sem_t* sem) {
  while (sem_wait(sem) != 0 && errno == EINTR) {
  }
}

}  // namespace

// ---- queues ----

namespace {
std::atomic<int64_t> g_cas_nodes_held{0};
}  // namespace

template <typename T>
T* CountedNodeAllocator<T>::allocate(std::size_t n) {
#if defined(TARN_SYNC_POINTS)
  // Tests make the allocation throw by handing back an exception here.
  std::exception_ptr injected;
  TARN_SYNC_POINT_ARG("CountedNodeAllocator::allocate", &injected);
  if (injected) std::rethrow_exception(injected);
#endif
  // Nodes are cache-line aligned; over-aligned new keeps that alignment. Throws bad_alloc.
  T* p = static_cast<T*>(::operator new(n * sizeof(T), std::align_val_t(alignof(T))));
  g_cas_nodes_held.fetch_add(static_cast<int64_t>(n));
  return p;
}

template <typename T>
void CountedNodeAllocator<T>::deallocate(T* p, std::size_t n) {
  ::operator delete(p, std::align_val_t(alignof(T)));
  g_cas_nodes_held.fetch_sub(static_cast<int64_t>(n));
}

int64_t CasQueueNodesHeld() { return g_cas_nodes_held.load(); }

// No node is made up front beyond the one the queue always holds.
ThreadWorkCASQueue::ThreadWorkCASQueue() : queue_(0) {}

ThreadWorkCASQueue::~ThreadWorkCASQueue() { count_.store(0); }

int ThreadWorkCASQueue::Pop(ThreadWorkerEntryT* entry) {
  if (!queue_.pop(*entry)) return -2;
  count_.fetch_sub(1);
  return 0;
}

int ThreadWorkCASQueue::Push(const ThreadWorkerEntryT& entry) {
  if (count_.fetch_add(1) >= static_cast<int32_t>(kThreadQueueCapacity)) {
    count_.fetch_sub(1);
    return kThreadQueueFull;
  }
  bool pushed = false;
  try {
    pushed = queue_.push(entry);
  } catch (...) {
    // Only the node's allocation throws, before the queue changes: the push fails as a full queue's
    // would, and no exception reaches the submitter.
    pushed = false;
  }
  if (!pushed) {
    count_.fetch_sub(1);
    return kThreadQueueFull;
  }
  return 0;
}

ThreadWorkFifo::~ThreadWorkFifo() { count_.store(0); }

int ThreadWorkFifo::Pop(ThreadWorkerEntryT* entry) {
  if (!queue_.pop(*entry)) return -2;
  count_.fetch_sub(1);
  return 0;
}

int ThreadWorkFifo::Push(const ThreadWorkerEntryT& entry) {
  if (!queue_.push(entry)) return kThreadQueueFull;
  count_.fetch_add(1);
  return 0;
}

// ---- rate limiter ----

RatelimitState::RatelimitState(int32_t interval, int32_t burst) : interval_(interval), burst_(burst) {
  pthread_spin_init(&lock_, PTHREAD_PROCESS_PRIVATE);
}

RatelimitState::~RatelimitState() { pthread_spin_destroy(&lock_); }

bool RatelimitRS(RatelimitState& state, const char* name, int line) {
  struct timespec now;
  int64_t now_secs = ReadMonotonic(&now) ? static_cast<int64_t>(now.tv_sec) : 0;
  return RatelimitRSAt(state, name, line, now_secs);
}

bool RatelimitRSAt(RatelimitState& state, const char* name, int line, int64_t now_secs) {
  pthread_spin_lock(&state.lock_);
  if (state.interval_ == 0) {
    pthread_spin_unlock(&state.lock_);
    return true;
  }
  if (state.window_start_ == 0) state.window_start_ = now_secs;
  int32_t suppressed = 0;
  if (now_secs > state.window_start_ + state.interval_) {
    suppressed = state.suppressed_;
    state.suppressed_ = 0;
    state.window_start_ = now_secs;
    state.passed_ = 0;
  }
  bool pass = false;
  if (state.burst_ != 0 && state.passed_ < state.burst_) {
    ++state.passed_;
    pass = true;
  } else {
    ++state.suppressed_;
  }
  pthread_spin_unlock(&state.lock_);
  // Logged outside the spinlock: a log statement may block on the sink.
  if (suppressed != 0) {
    TARN_LOG(common_logger, info) << name << ":" << line << " " << suppressed << " callbacks suppressed.";
  }
  return pass;
}

// ---- worker ----

Thread::Thread() = default;

Thread::~Thread() {
  // A worker destroyed while it serves would touch freed memory; stop it first.
  if (thread_created_ && !quit_seen_) Stop();
  high_queue_.reset();
  normal_queue_.reset();
  if (work_sem_ok_) sem_destroy(&work_sem_);
  if (quit_sem_ok_) sem_destroy(&quit_sem_);
  if (ready_sem_ok_) sem_destroy(&ready_sem_);
  if (lock_ok_) pthread_spin_destroy(&lock_);
}

int Thread::QueueInit(bool use_fifo) {
  if (use_fifo) {
    high_queue_ = std::make_unique<ThreadWorkFifo>();
    normal_queue_ = std::make_unique<ThreadWorkFifo>();
  } else {
    high_queue_ = std::make_unique<ThreadWorkCASQueue>();
    normal_queue_ = std::make_unique<ThreadWorkCASQueue>();
  }
  high_queue_->reset();
  normal_queue_->reset();
  return 0;
}

int Thread::Start(bool use_fifo, uint32_t cpu) {
  cpu_idx_ = static_cast<int32_t>(cpu);
  return Start(use_fifo);
}

int Thread::Start(bool use_fifo) {
  int ret = QueueInit(use_fifo);
  if (ret != 0) return ret;
  if (sem_init(&work_sem_, 0, 0) != 0) {
    TARN_LOG(common_logger, error) << "Init semaphore failed.";
    return kThreadStartFailed;
  }
  work_sem_ok_ = true;
  if (sem_init(&quit_sem_, 0, 0) != 0) {
    TARN_LOG(common_logger, error) << "Init semaphore failed.";
    return kThreadStartFailed;
  }
  quit_sem_ok_ = true;
  if (sem_init(&ready_sem_, 0, 0) != 0) {
    TARN_LOG(common_logger, error) << "Init semaphore failed.";
    return kThreadStartFailed;
  }
  ready_sem_ok_ = true;
  if (pthread_spin_init(&lock_, PTHREAD_PROCESS_PRIVATE) != 0) {
    TARN_LOG(common_logger, error) << "Init spinlock failed.";
    return kThreadStartFailed;
  }
  lock_ok_ = true;
  if (!ReadMonotonic(&last_running_time_)) {
    TARN_LOG(common_logger, error) << "Clock_gettime failed.";
    exit(1);
  }
  pthread_t handle;
  if (pthread_create(&handle, nullptr, &Thread::ThreadProcess, this) != 0) {
    TARN_LOG(common_logger, error) << "create thread failed.";
    return kThreadStartFailed;
  }
  pthread_spin_lock(&lock_);
  handle_ = handle;
  pthread_spin_unlock(&lock_);
  thread_created_ = true;
  WaitSemaphore(&ready_sem_);
  // A thread that could not bind has ended: reported as started, its tasks would be taken and never run.
  if (!bind_ok_) return kThreadStartFailed;
  accepting_.store(true);
  return 0;
}

bool Thread::BindAndName() {
  std::string name = "tarn_t_all";
  if (cpu_idx_ != -1) {
    uint32_t cpu = static_cast<uint32_t>(cpu_idx_);
    cpu_set_t* set = CPU_ALLOC(kMaxBindableCpus);
    size_t set_size = CPU_ALLOC_SIZE(kMaxBindableCpus);
    int rc = -1;
    if (set != nullptr) {
      CPU_ZERO_S(set_size, set);
      if (cpu < kMaxBindableCpus) CPU_SET_S(cpu, set_size, set);
      rc = pthread_setaffinity_np(pthread_self(), set_size, set);
      CPU_FREE(set);
    }
    if (rc != 0) {
      TARN_LOG(common_logger, error) << "Bond thread to CPU#" << cpu_idx_ << " failed.";
      return false;
    }
    TARN_LOG(common_logger, debug) << "Bond thread to CPU#" << cpu_idx_ << " success.";
    name = "tarn_t_" + std::to_string(cpu_idx_);
  }
  SetCurrentThreadName(name);
  return true;
}

void* Thread::ThreadProcess(void* arg) {
  Thread* self = static_cast<Thread*>(arg);
  pthread_detach(pthread_self());
  self->SetPid(static_cast<uint32_t>(sysutils::GetTid()));
  if (!self->BindAndName()) {
    self->bind_ok_ = false;
    sem_post(&self->ready_sem_);
    // Start has returned by now, but the owner waits for the quit post before it frees this worker.
    self->NotifyQuit();
    return nullptr;
  }
  self->SetServing(true);
  self->bind_ok_ = true;
  sem_post(&self->ready_sem_);

  while (!self->should_stop()) {
    self->Drain();
    self->WaitTimeout();
    self->FeedWatchdog();
  }
  // Submissions that passed their check before accepting_ fell are still pushing; wait for them so
  // that every task reported as queued runs.
  self->accepting_.store(false);
  while (self->submitting_.load() != 0) sched_yield();
  self->Drain();
  self->SetServing(false);
  // The last touch of *self: the owner may free it as soon as the post lands.
  self->NotifyQuit();
  return nullptr;
}

void Thread::Drain() {
  ThreadWorkerEntryT entry;
  while (GetFuncEntry(&entry)) {
    if (GetTaskCnt() != 0 && RatelimitRS(BacklogState(), "ThreadProcess", kBacklogReportLine)) {
      TARN_LOG(common_logger, info) << "Thread#" << pid() << " task cnt: " << GetTaskCnt() << " exceed.";
    }
    entry.func(entry.arg);
    FeedWatchdog();
  }
}

int Thread::SubmitFuncAsync(void (*func)(void*), void* arg, bool high) {
  // Lowered on every way out, an exception's too: the ending worker waits until no submission is
  // left half-way.
  struct Submitting {
    explicit Submitting(std::atomic<int32_t>* count) : count_(count) { count_->fetch_add(1); }
    ~Submitting() { count_->fetch_sub(1); }
    std::atomic<int32_t>* count_;
  } submitting(&submitting_);
  // Refused, not queued with 0: no thread would ever run the task. Its own code tells it from a full queue.
  if (!accepting_.load()) return kThreadNotRunning;
  ThreadWorkQueue* queue = high ? high_queue_.get() : normal_queue_.get();
  const int ret = queue->Push(ThreadWorkerEntryT{func, arg});
  if (ret == 0) NotifyWork();
  return ret == 0 ? 0 : kThreadQueueFull;
}

bool Thread::GetFuncEntry(ThreadWorkerEntryT* entry) {
  if ((dequeue_cnt_ & 0xF) == 0) {
    return ThreadDequeueInPriority(normal_queue_.get(), high_queue_.get(), entry);
  }
  return ThreadDequeueInPriority(high_queue_.get(), normal_queue_.get(), entry);
}

bool Thread::ThreadDequeueInPriority(ThreadWorkQueue* first, ThreadWorkQueue* second,
                                     ThreadWorkerEntryT* entry) {
  if (first->Pop(entry) == 0 || second->Pop(entry) == 0) {
    ++dequeue_cnt_;
    return true;
  }
  return false;
}

uint32_t Thread::GetTaskCnt() const {
  return static_cast<uint32_t>(normal_queue_->GetShardCnt()) +
         static_cast<uint32_t>(high_queue_->GetShardCnt());
}

void Thread::WaitTimeout() {
  pthread_spin_lock(&lock_);
  waiting_ = true;
  pthread_spin_unlock(&lock_);
  WaitSemaphore(&work_sem_);
}

void Thread::NotifyWork() { sem_post(&work_sem_); }

void Thread::NotifyQuit() { sem_post(&quit_sem_); }

void Thread::Stop() {
  accepting_.store(false);
  should_stop_.store(true);
  if (!thread_created_ || quit_seen_) return;
  NotifyWork();
  WaitSemaphore(&quit_sem_);
  quit_seen_ = true;
}

void Thread::FeedWatchdog() {
  pthread_spin_lock(&lock_);
  bool ok = ReadMonotonic(&last_running_time_);
  waiting_ = false;
  pthread_spin_unlock(&lock_);
  if (!ok) {
    TARN_LOG(common_logger, error) << "Clock_gettime failed.";
    exit(1);
  }
}

void Thread::last_running_time(struct timespec* ts) {
  pthread_spin_lock(&lock_);
  *ts = last_running_time_;
  pthread_spin_unlock(&lock_);
}

bool Thread::waiting() {
  if (!lock_ok_) return false;
  pthread_spin_lock(&lock_);
  bool waiting = waiting_;
  pthread_spin_unlock(&lock_);
  return waiting;
}

uint32_t Thread::pid() {
  pthread_spin_lock(&lock_);
  uint32_t pid = pid_;
  pthread_spin_unlock(&lock_);
  return pid;
}

void Thread::SetPid(uint32_t pid) {
  pthread_spin_lock(&lock_);
  pid_ = pid;
  pthread_spin_unlock(&lock_);
}

void Thread::thread_id(pthread_t* tid) {
  TARN_ASSERT(tid != nullptr);
  pthread_spin_lock(&lock_);
  *tid = handle_;
  pthread_spin_unlock(&lock_);
}

bool Thread::serving() {
  if (!lock_ok_) return false;
  pthread_spin_lock(&lock_);
  bool serving = serving_;
  pthread_spin_unlock(&lock_);
  return serving;
}

void Thread::SetServing(bool serving) {
  pthread_spin_lock(&lock_);
  serving_ = serving;
  pthread_spin_unlock(&lock_);
}

bool Thread::KillIfServing(int signo) {
  if (!lock_ok_) return false;
  pthread_spin_lock(&lock_);
  bool serving = serving_;
  if (serving) pthread_kill(handle_, signo);
  pthread_spin_unlock(&lock_);
  return serving;
}

}  // namespace common
}  // namespace tarn
}  // namespace quarn
