// ThreadPoolPthread and the pool factory (see thread_pool_pthread.h).
#include "common/thread_pool/thread_pool_pthread.h"

#include <fcntl.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <exception>
#include <string>

#include "common/assertion.h"
#include "common/configs.h"
#include "tarn_log.h"

namespace quarn {
namespace tarn {
namespace common {

namespace {

constexpr int32_t kWatchdogIntervalMs = 1000;
constexpr size_t kKernelStackMaxBytes = 4096;

}  // namespace

// ---- ThreadPool ----

bool ThreadPool::TPInit(uint32_t thread_cnt, uint64_t cpu_mask, bool use_fifo) {
  return TPInit(thread_cnt, cpu_mask, 0, use_fifo);
}

ThreadPool* ThreadPool::TreadPoolFactory() { return new ThreadPoolPthread(); }

void ThreadPool::ThreadPoolDestroy(ThreadPool* pool) { delete pool; }

// ---- ThreadPoolPthread ----

ThreadPoolPthread::ThreadPoolPthread() = default;

ThreadPoolPthread::~ThreadPoolPthread() {
  // The watchdog goes first: it must not visit workers that are being freed.
  timer_.ShutDown();
  threads_.reset();
}

bool ThreadPoolPthread::ConfiguredTimeout(uint64_t* timeout_secs) {
  // The process's own file (--conf), as every other reader: a bound set there and ignored here would let the
  // watchdog abort the process at another bound. A named file that cannot be read fails, as it does elsewhere.
  std::string path = ProcessConfigPath();
  try {
    Configs configs("global");
    configs.ReadConfFile(path);
    *timeout_secs = configs.thread_timeout_secs;
    return true;
  } catch (const std::exception& e) {
    TARN_LOG(common_logger, error) << "Read thread_timeout_secs from " << path << " failed: " << e.what();
    return false;
  }
}

bool ThreadPoolPthread::TPInit(uint32_t thread_cnt, uint64_t cpu_mask, uint32_t timeout_secs, bool use_fifo) {
  if (cpu_mask == 0 && thread_cnt == 0) {
    TARN_LOG(common_logger, info) << "Invalid Param, cpu-mask:0 and 0 thread_cnt.";
    return false;
  }
  if (threads_ != nullptr) {
    TARN_LOG(common_logger, error) << "Thread pool already initialised.";
    return false;
  }
  timeout_secs_ = timeout_secs;
  if (timeout_secs_ == 0 && !ConfiguredTimeout(&timeout_secs_)) return false;
  use_fifo_ = use_fifo;
  cpu_mask_ = cpu_mask;

  uint32_t count = cpu_mask != 0 ? static_cast<uint32_t>(__builtin_popcountll(cpu_mask)) : thread_cnt;
  threads_.reset(new Thread[count]);
  bool ok = true;
  uint64_t mask = cpu_mask;
  for (uint32_t i = 0; i < count; ++i) {
    if (cpu_mask != 0) {
      uint32_t cpu = static_cast<uint32_t>(__builtin_ctzll(mask));
      int ret = threads_[i].Start(use_fifo, cpu);
      if (ret != 0) {
        TARN_LOG(common_logger, error) << "Start Thread#" << i << " on CPU#" << cpu << " failed.";
        ok = false;
        break;
      }
      TARN_LOG(common_logger, debug) << "Starting Thread#" << i << " on CPU#" << cpu << ".";
      mask &= mask - 1;
    } else if (threads_[i].Start(use_fifo) != 0) {
      TARN_LOG(common_logger, error) << "Start Thread#" << i << " failed.";
      ok = false;
      break;
    }
  }
  // Published even after a failure, so that TPStop reaches the workers that did start; those that did
  // not refuse submissions.
  thread_cnt_.store(count, std::memory_order_release);
  if (!ok) return false;
  ArmWatchdog();
  return true;
}

void ThreadPoolPthread::ArmWatchdog() {
  timer_.AddEventAfter(kWatchdogIntervalMs, new ThreadPoolWatchdogContext(this));
}

int ThreadPoolPthread::Submit(uint32_t index, TaskFunc func, void* arg, bool high) {
  uint32_t count = thread_cnt_.load(std::memory_order_acquire);
  if (index >= count) {
    TARN_LOG(common_logger, error) << "Invalid Param.";
    return kThreadInvalidIndex;
  }
  return threads_[index].SubmitFuncAsync(func, arg, high);
}

int ThreadPoolPthread::SubmitAny(TaskFunc func, void* arg, bool high) {
  uint32_t count = thread_cnt_.load(std::memory_order_acquire);
  if (count == 0) return kThreadNotRunning;
  uint32_t index = next_thread_.fetch_add(1, std::memory_order_relaxed) % count;
  return threads_[index].SubmitFuncAsync(func, arg, high);
}

int ThreadPoolPthread::TPSubmitAsync(TaskFunc func, void* arg) { return SubmitAny(func, arg, false); }

int ThreadPoolPthread::TPSubmitAsyncHighPri(TaskFunc func, void* arg) { return SubmitAny(func, arg, true); }

int ThreadPoolPthread::TPSubmitAsync(uint32_t index, TaskFunc func, void* arg) {
  return Submit(index, func, arg, false);
}

int ThreadPoolPthread::TPSubmitAsyncHighPri(uint32_t index, TaskFunc func, void* arg) {
  return Submit(index, func, arg, true);
}

int ThreadPoolPthread::TPStop() {
  uint32_t count = thread_cnt_.load(std::memory_order_acquire);
  for (uint32_t i = 0; i < count; ++i) threads_[i].Stop();
  return 0;
}

void ThreadPoolPthread::WatchDog() {
  InspectWorkers(nullptr);
  ArmWatchdog();
}

uint32_t ThreadPoolPthread::InspectWorkers(const struct timespec* now_for_test) {
  uint32_t count = thread_cnt_.load(std::memory_order_acquire);
  uint32_t posted = 0;
  for (uint32_t i = 0; i < count; ++i) {
    Thread& worker = threads_[i];
    // Workers that never started or have ended are not watched: their handles may name other threads.
    if (!worker.serving()) continue;
    // Kept apart from posting every worker each pass so that an idle one refreshes its time: a worker
    // waiting for work is in no task, so it cannot be stuck in one; posting it only woke each idle
    // worker once a second (31 wake-ups a second in an idle master). It is fed when it wakes for work.
    if (worker.waiting()) continue;
    struct timespec last;
    worker.last_running_time(&last);
    struct timespec now;
    if (now_for_test != nullptr) {
      now = *now_for_test;
    } else {
      int ret = clock_gettime(CLOCK_MONOTONIC, &now);
      TARN_ASSERT(ret == 0);
    }
    // Whole seconds of the true interval: comparing the seconds fields alone would count a few
    // milliseconds across a second boundary as a full second.
    int64_t elapsed_ns = (static_cast<int64_t>(now.tv_sec) - last.tv_sec) * 1000000000LL +
                         (static_cast<int64_t>(now.tv_nsec) - last.tv_nsec);
    uint64_t elapsed = elapsed_ns > 0 ? static_cast<uint64_t>(elapsed_ns / 1000000000LL) : 0;
    if (elapsed > timeout_secs_ - 1) {
      uint32_t tid = worker.pid();
      TARN_LOG(common_logger, error) << "Thread#" << tid << " block for " << elapsed << " secs";
      StackTrace(tid);
      Logger::Flush();
      worker.KillIfServing(SIGABRT);
    }
    worker.NotifyWork();
    ++posted;
  }
  return posted;
}

bool ThreadPoolPthread::WorkerWaiting(uint32_t index) {
  if (index >= thread_cnt_.load(std::memory_order_acquire)) return false;
  return threads_[index].serving() && threads_[index].waiting();
}

void ThreadPoolPthread::StackTrace(uint64_t tid) {
  std::string path = "/proc/" + std::to_string(tid) + "/stack";
  int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) return;
  char buf[kKernelStackMaxBytes];
  ssize_t n = read(fd, buf, sizeof(buf));
  if (n > 0) {
    TARN_LOG(common_logger, error) << "\n" << std::string(buf, static_cast<size_t>(n));
  }
  close(fd);
}

}  // namespace common
}  // namespace tarn
}  // namespace quarn
