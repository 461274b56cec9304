// The process-wide event loops, worker pool, timer thread and the watchdog of loops running tasks.
#include "rpc/runtime.h"

#include <boost/asio/executor_work_guard.hpp>

#include <pthread.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <system_error>

#include "rpc/clock.h"
#include "rpc/flags.h"
#include "rpc/log.h"
#include "rpc/loop_watch.h"

namespace quarn {
namespace tarn {
namespace rpc {
namespace {

thread_local bool tls_in_event_loop = false;
thread_local PoolTaskList* tls_read_batch = nullptr;
// On a loop thread: its loop and the generation it owns. tls_running_loop is set while it runs a
// task in RunOnLoop.
thread_local void* tls_loop = nullptr;
thread_local void* tls_running_loop = nullptr;
thread_local uint64_t tls_loop_generation = 0;

// How often the watchdog looks while loops run tasks; a task seen running at two looks in a row
// (so for one to two periods) has its loop handed over. A task that starts while the watchdog sleeps
// sets its timer one period on and counts as seen at its start.
constexpr auto kWatchdogPeriod = std::chrono::milliseconds(5);
// How long a loop goes on running the tasks of its read that no worker started (after its own).
constexpr int64_t kTakeBackBudgetUs = 500;

// Loop-thread starts that tests make fail (FailLoopThreadStartsForTest).
std::atomic<int> g_failing_loop_thread_starts{0};

bool TakeInjectedStartFailure() {
  int n = g_failing_loop_thread_starts.load(std::memory_order_relaxed);
  while (n > 0 && !g_failing_loop_thread_starts.compare_exchange_weak(n, n - 1)) {
  }
  return n > 0;
}

int EventLoopCount() {
  if (FLAGS_rpc_event_threads > 0) return FLAGS_rpc_event_threads;
  int cores = static_cast<int>(std::thread::hardware_concurrency());
  return std::max(1, std::min(4, cores / 4));
}

}  // namespace

Runtime& Runtime::Get() {
  static Runtime* runtime = new Runtime();
  return *runtime;
}

Runtime::Runtime() {
  timer_ = std::make_unique<TimerThread>();
  workers_ = std::make_unique<WorkerPool>(FLAGS_bthread_concurrency,
                                          // Read while tests change it: atomically, as the loop cap.
                                          [] { return __atomic_load_n(&FLAGS_rpc_max_worker_threads, __ATOMIC_RELAXED); });
  const int n = EventLoopCount();
  // A loop without a thread would never read its connections: it is left out, unless none has one.
  std::unique_ptr<Loop> unstarted;
  for (int i = 0; i < n; ++i) {
    auto loop = std::make_unique<Loop>();
    loop->guard = std::make_unique<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>>(
        loop->context.get_executor());
    loop_threads_.fetch_add(1, std::memory_order_acq_rel);
    if (StartLoopThread(loop.get(), 0)) {
      loops_.push_back(std::move(loop));
    } else {
      loop_threads_.fetch_sub(1, std::memory_order_acq_rel);
      unstarted = std::move(loop);
    }
  }
  if (loops_.empty()) {
    RPC_LOG(ERROR) << "no thread for any rpc event loop: this process reads no connection";
    loops_.push_back(std::move(unstarted));
  }
  watchdog_timer_ = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC);
  if (watchdog_timer_ < 0) {
    RPC_LOG(ERROR) << "no timer for the rpc loop watchdog (errno " << errno << "): it polls instead";
  }
  try {
    watchdog_ = std::thread([this] {
      pthread_setname_np(pthread_self(), "rpc_watchdog");
      WatchdogLoop();
    });
    watchdog_.detach();  // the runtime lives until the process ends
  } catch (const std::exception& e) {
    RPC_LOG(ERROR) << "cannot start the rpc loop watchdog (" << e.what()
                   << "): a task that blocks on an event loop keeps it unless it says so first";
  }
}

void Runtime::FailLoopThreadStartsForTest(int n) {
  g_failing_loop_thread_starts.store(n, std::memory_order_relaxed);
}

bool Runtime::StartLoopThread(Loop* loop, uint64_t generation) {
  try {
    if (TakeInjectedStartFailure()) {
      throw std::system_error(EAGAIN, std::generic_category(), "injected by a test");
    }
    std::thread([this, loop, generation] {
      pthread_setname_np(pthread_self(), "rpc_loop");
      // A hand-over starts its thread under this mutex and names the new owner after: wait for it.
      { std::lock_guard<std::mutex> gate(loop->handover_mu); }
      RunLoop(loop, generation);
      loop_threads_.fetch_sub(1, std::memory_order_acq_rel);
    }).detach();
    return true;
  } catch (const std::exception& e) {
    // Out of threads (or memory for one): the caller goes on without it.
    RPC_LOG_LIMITED(ERROR) << "cannot start a thread for an rpc event loop: " << e.what();
    return false;
  }
}

bool Runtime::ReserveLoopThread() {
  const int cap = __atomic_load_n(&FLAGS_rpc_max_loop_threads, __ATOMIC_RELAXED);
  int n = loop_threads_.load(std::memory_order_acquire);
  do {
    if (n >= cap) return false;
  } while (!loop_threads_.compare_exchange_weak(n, n + 1, std::memory_order_acq_rel));
  return true;
}

void Runtime::RunLoop(Loop* loop, uint64_t generation) {
  tls_in_event_loop = true;
  tls_loop = loop;
  tls_loop_generation = generation;
  // run_one, not run: a thread whose loop was handed over must stop after the handler it is in.
  while (loop->owner.load(std::memory_order_acquire) == generation) {
    if (loop->context.run_one() == 0) break;
  }
  tls_in_event_loop = false;
  tls_loop = nullptr;
}

boost::asio::io_context& Runtime::NextLoop() {
  size_t i = next_loop_.fetch_add(1, std::memory_order_relaxed) % loops_.size();
  return loops_[i]->context;
}

bool Runtime::InEventLoop() { return tls_in_event_loop; }

int64_t Runtime::LoopsHeldUs() const {
  std::lock_guard<std::mutex> lock(held_mu_);
  return held_.TotalUs(MonotonicUs());
}

void Runtime::Dispatch(WorkerPool::Task task) {
  if (tls_read_batch != nullptr) {
    tls_read_batch->push_back(WorkerPool::Box(std::move(task)));
  } else {
    workers_->Submit(std::move(task));
  }
}

void Runtime::Dispatch(PoolTask* task) {
  if (tls_read_batch != nullptr) {
    tls_read_batch->push_back(task);
  } else {
    workers_->Submit(task);
  }
}

void Runtime::RunOnLoop(PoolTask* task, AfterTask* after, const WorkerPool::BatchTicket* batch) {
  Loop* loop = static_cast<Loop*>(tls_loop);
  if (loop == nullptr || !tls_in_event_loop) {  // not a loop thread after all: a worker's business
    workers_->Submit(task);
    if (after != nullptr) after->Run();
    return;
  }
  // The slot its hand-over would take is kept from the start: a task that blocks with none left
  // under the cap would hold the loop, and every connection the loop reads, until a loop thread left.
  if (!ReserveLoopThread()) {
    RPC_LOG_LIMITED(WARNING) << loop_threads() << " threads run rpc event loops (rpc_max_loop_threads="
                             << __atomic_load_n(&FLAGS_rpc_max_loop_threads, __ATOMIC_RELAXED)
                             << "): a task goes to the workers instead of being run by its event loop";
    workers_->Submit(task);
    if (after != nullptr) after->Run();
    return;
  }
  // The task may block: it runs as on a worker, and the watchdog watches.
  tls_in_event_loop = false;
  tls_running_loop = loop;
  if (after != nullptr) {
    std::lock_guard<std::mutex> lock(loop->handover_mu);
    loop->after = after;
  }
  const uint64_t seq = loop->task_seq.fetch_add(1, std::memory_order_seq_cst) + 1;
  if (watchdog_asleep_.load(std::memory_order_seq_cst) != 0 && watchdog_asleep_.exchange(0) != 0) {
    // The watchdog looks one period on, not now: a task that is done by then costs it one look, and
    // this thread no wake-up of another.
    loop->armed_seq.store(seq, std::memory_order_release);
    itimerspec at{};
    at.it_value.tv_nsec = std::chrono::duration_cast<std::chrono::nanoseconds>(kWatchdogPeriod).count();
    timerfd_settime(watchdog_timer_, 0, &at, nullptr);
  }
  WorkerPool::RunGuarded(task);
  if (batch != nullptr) {
    // One odd count for all of them: the watchdog hands the loop over when they take too long together.
    // Past a small budget the rest is left to the workers: the loop's other connections wait meanwhile.
    const int64_t deadline_us = MonotonicUs() + kTakeBackBudgetUs;
    while (loop->owner.load(std::memory_order_acquire) == tls_loop_generation) {
      PoolTask* next = workers_->TakeBack(*batch);
      if (next == nullptr) break;
      WorkerPool::RunGuarded(next);
      if (MonotonicUs() > deadline_us) break;
    }
  }
  tls_running_loop = nullptr;
  bool owner;
  AfterTask* claimed = nullptr;
  {
    std::lock_guard<std::mutex> lock(loop->handover_mu);
    owner = loop->owner.load(std::memory_order_relaxed) == tls_loop_generation;
    // A loop handed over had its count closed by HandOver; the new owner counts its own tasks.
    if (owner) {
      loop->task_seq.fetch_add(1, std::memory_order_release);
      claimed = loop->after;
      loop->after = nullptr;
    }
    // Handed over: the hand-over ran `after` already, and loop->after is the new owner's.
  }
  // Not handed over: the slot kept for a hand-over goes back (a hand-over gave it to its thread).
  if (owner) loop_threads_.fetch_sub(1, std::memory_order_acq_rel);
  if (claimed != nullptr) claimed->Run();
  // Still the owner: back to the loop. Handed over: RunLoop sees the new owner and this thread ends.
  tls_in_event_loop = owner;
}

void Runtime::AboutToBlock() {
  Loop* loop = static_cast<Loop*>(tls_running_loop);
  // Refused (no thread): the task blocks with its loop, and the watchdog tries again.
  if (loop != nullptr) Get().HandOver(loop, tls_loop_generation);
}

Runtime::HandOverResult Runtime::HandOver(Loop* loop, uint64_t generation) {
  std::lock_guard<std::mutex> lock(loop->handover_mu);
  // Done already, or the task ended meanwhile.
  if (loop->owner.load(std::memory_order_relaxed) != generation) return HandOverResult::kNotNeeded;
  if ((loop->task_seq.load(std::memory_order_relaxed) & 1) == 0) return HandOverResult::kNotNeeded;
  // The thread first, in the slot the task reserved: one that cannot be made leaves the loop (and
  // the slot) with the task's thread, which, ending its task meanwhile, waits on this lock and then
  // goes on with the loop.
  if (!StartLoopThread(loop, generation + 1)) return HandOverResult::kNoThread;
  loop->owner.store(generation + 1, std::memory_order_release);
  loop->task_seq.fetch_add(1, std::memory_order_release);
  // What follows the task must not wait for it. Run under the lock: the task's thread, returning
  // meanwhile, waits here, so what `after` belongs to stays alive until it is done.
  if (loop->after != nullptr) {
    AfterTask* after = loop->after;
    loop->after = nullptr;
    after->Run();
  }
  return HandOverResult::kHandedOver;
}

void Runtime::WatchdogLoop() {
  internal::LoopWatch watch(loops_.size());
  std::vector<uint64_t> seqs(loops_.size());
  std::vector<uint64_t> armed(loops_.size());
  while (true) {
    for (size_t i = 0; i < loops_.size(); ++i) {
      seqs[i] = loops_[i]->task_seq.load(std::memory_order_acquire);
      armed[i] = loops_[i]->armed_seq.load(std::memory_order_acquire);
    }
    const internal::LoopWatch::Verdict verdict = watch.Look(seqs, armed);
    // A loop whose hand-over was refused stays overdue: it is tried again at every look.
    bool any_held = false;
    for (size_t i : verdict.overdue) {
      Loop* loop = loops_[i].get();
      switch (HandOver(loop, loop->owner.load(std::memory_order_acquire))) {
        case HandOverResult::kHandedOver:
          RPC_LOG_LIMITED(INFO) << "a task ran for over " << kWatchdogPeriod.count()
                                << " ms on an rpc event loop: the loop moves to a new thread";
          break;
        case HandOverResult::kNoThread:  // logged where the thread was refused
          any_held = true;
          break;
        case HandOverResult::kNotNeeded:
          break;
      }
    }
    {
      std::lock_guard<std::mutex> lock(held_mu_);
      held_.Look(MonotonicUs(), any_held);
    }
    // No task runs: asleep until one starts and sets the timer. Tasks that ran since the last look
    // need no further look.
    if (!verdict.running && watchdog_timer_ >= 0) {
      // Pairs with RunOnLoop (seq_cst on both sides): either a starting task sees the flag and sets
      // the timer, or this sees its odd counter.
      watchdog_asleep_.store(1, std::memory_order_seq_cst);
      bool started = false;
      for (auto& l : loops_) started = started || (l->task_seq.load(std::memory_order_seq_cst) & 1) != 0;
      // Not started, or started and took the flag (so it sets the timer): wait for the timer.
      if (!started || watchdog_asleep_.exchange(0) == 0) {
        WaitWatchdogTimer();
        continue;
      }
    }
    std::this_thread::sleep_for(kWatchdogPeriod);
  }
}

void Runtime::WaitWatchdogTimer() {
  uint64_t expirations = 0;
  while (read(watchdog_timer_, &expirations, sizeof(expirations)) < 0) {
    if (errno == EINTR) continue;
    std::this_thread::sleep_for(kWatchdogPeriod);  // cannot happen with a valid timer; never spin
    return;
  }
}

Runtime::ReadBatch::ReadBatch() : outer_(tls_read_batch) { tls_read_batch = &tasks_; }

Runtime::ReadBatch::~ReadBatch() {
  tls_read_batch = outer_;
  if (!tasks_.empty()) Runtime::Get().workers().SubmitBatch(&tasks_);
}

void Runtime::ReadBatch::Submit(WorkerPool::BatchTicket* ticket) {
  Runtime::Get().workers().SubmitBatch(&tasks_, ticket);
}

}  // namespace rpc
}  // namespace tarn
}  // namespace quarn
