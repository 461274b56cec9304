// WorkerPool: per-worker queues with stealing, futex parking, and the monitor that adds workers on
// starvation.
#include "rpc/worker_pool.h"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <exception>

#include "rpc/futex.h"
#include "rpc/log.h"

namespace quarn {
namespace tarn {
namespace rpc {
namespace {

// Guards one worker's queue: held for a few pointer moves, by the owner and the odd stealer.
class SpinLock {
 public:
  void lock() {
    while (locked_.exchange(true, std::memory_order_acquire)) {
      for (int n = 0; locked_.load(std::memory_order_relaxed); ++n) {
        if (n < 128) {
          __builtin_ia32_pause();
        } else {
          sched_yield();  // the holder was descheduled
        }
      }
    }
  }
  void unlock() { locked_.store(false, std::memory_order_release); }

 private:
  std::atomic<bool> locked_{false};
};

// A std::function submitted through the boxed interface.
class FunctionTask final : public PoolTask {
 public:
  explicit FunctionTask(WorkerPool::Task fn) : fn_(std::move(fn)) {}
  void Run() override {
    std::unique_ptr<FunctionTask> self(this);  // also when fn_ throws
    fn_();
  }

 private:
  WorkerPool::Task fn_;
};

}  // namespace

void WorkerPool::RunGuarded(PoolTask* task) {
  try {
    task->Run();
  } catch (const std::exception& e) {
    RPC_LOG_LIMITED(ERROR) << "task of the rpc worker pool threw: " << e.what();
  } catch (...) {
    RPC_LOG_LIMITED(ERROR) << "task of the rpc worker pool threw";
  }
}

struct alignas(64) WorkerPool::Worker {
  SpinLock mu;
  // Protected by mu.
  PoolTask* head = nullptr;
  PoolTask* tail = nullptr;
  bool active = false;  // a thread owns this slot
  // Written under mu, read without it by stealers deciding where to look.
  std::atomic<int64_t> size{0};
  // Futex word: 1 while the owner is parked (or about to park) on it, 0 once woken.
  std::atomic<uint32_t> parked{0};
  // Tasks the owner ran: written by the owner only, summed by the monitor.
  std::atomic<uint64_t> taken{0};
};

// The pool and the slot of the worker running on this thread (null elsewhere).
thread_local WorkerPool::Worker* WorkerPool::tls_worker_ = nullptr;
thread_local const WorkerPool* WorkerPool::tls_pool_ = nullptr;

PoolTask* PoolTaskList::pop_back() {
  if (head_ == nullptr) return nullptr;
  PoolTask* last = tail_;
  if (head_ == tail_) {
    head_ = tail_ = nullptr;
  } else {
    PoolTask* p = head_;
    while (p->next_ != tail_) p = p->next_;
    p->next_ = nullptr;
    tail_ = p;
  }
  --size_;
  last->next_ = nullptr;
  return last;
}

WorkerPool::WorkerPool(int min_threads, std::function<int()> max_threads,
                       std::chrono::milliseconds stall_window, std::chrono::seconds idle_exit)
    : min_threads_(std::max(1, std::min(min_threads, kMaxSlots))),
      max_threads_(std::move(max_threads)),
      stall_window_(stall_window),
      idle_exit_(idle_exit),
      slots_(new std::atomic<Worker*>[kMaxSlots]) {
  for (int i = 0; i < kMaxSlots; ++i) slots_[i].store(nullptr, std::memory_order_relaxed);
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (int i = 0; i < min_threads_; ++i) StartWorker();
  }
  monitor_ = std::thread([this] {
    pthread_setname_np(pthread_self(), "rpc_pool_mon");
    MonitorLoop();
  });
}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_.store(true, std::memory_order_seq_cst);
    monitor_cv_.notify_all();
  }
  WakeAll();
  {
    std::unique_lock<std::mutex> lock(mu_);
    exit_cv_.wait(lock, [this] { return live_ == 0; });
  }
  monitor_.join();
  for (int i = 0; i < slot_count_.load(); ++i) delete slots_[i].load();
}

// Called with mu_ held.
void WorkerPool::StartWorker() {
  Worker* slot = nullptr;
  int count = slot_count_.load(std::memory_order_acquire);
  for (int i = 0; i < count && slot == nullptr; ++i) {
    Worker* w = slots_[i].load(std::memory_order_acquire);
    std::lock_guard<SpinLock> lock(w->mu);
    if (!w->active) {
      w->active = true;
      slot = w;
    }
  }
  if (slot == nullptr) {
    if (count >= kMaxSlots) return;
    slot = new Worker();
    slot->active = true;
    slots_[count].store(slot, std::memory_order_release);
    slot_count_.store(count + 1, std::memory_order_release);
  }
  threads_.fetch_add(1, std::memory_order_acq_rel);
  ++live_;
  // Workers are detached: they leave on their own when idle, and the destructor waits for the count.
  std::thread([this, slot] {
    pthread_setname_np(pthread_self(), "rpc_worker");
    tls_worker_ = slot;
    tls_pool_ = this;
    WorkerLoop(slot);
  }).detach();
}

PoolTask* WorkerPool::Box(Task task) { return new FunctionTask(std::move(task)); }

void WorkerPool::Submit(Task task) { Submit(new FunctionTask(std::move(task))); }

void WorkerPool::SubmitBatch(std::vector<Task>* tasks) {
  if (tasks->empty()) return;
  PoolTaskList list;
  for (Task& t : *tasks) list.push_back(new FunctionTask(std::move(t)));
  tasks->clear();
  SubmitBatch(&list);
}

void WorkerPool::Submit(PoolTask* task) {
  task->next_ = nullptr;
  task->batch_ = 0;
  Push(task, task, 1);
}

void WorkerPool::SubmitBatch(PoolTaskList* tasks) {
  if (tasks->empty()) return;
  Push(tasks->head_, tasks->tail_, tasks->size_);
  *tasks = PoolTaskList();
}

void WorkerPool::SubmitBatch(PoolTaskList* tasks, BatchTicket* ticket) {
  *ticket = BatchTicket();
  if (tasks->empty()) return;
  uint64_t id = next_batch_.fetch_add(1, std::memory_order_relaxed);
  for (PoolTask* t = tasks->head_; t != nullptr; t = t->next_) t->batch_ = id;
  ticket->id = id;
  // The queue is known before the tasks are visible to workers, who may finish them at once.
  ticket->queue = Push(tasks->head_, tasks->tail_, tasks->size_);
  *tasks = PoolTaskList();
}

PoolTask* WorkerPool::TakeBack(const BatchTicket& ticket) {
  auto* w = static_cast<Worker*>(ticket.queue);
  if (w == nullptr || w->size.load(std::memory_order_acquire) <= 0) return nullptr;
  std::lock_guard<SpinLock> lock(w->mu);
  PoolTask* task = w->head;
  // Tasks of one batch sit together and leave from the front: if the front is not one of them,
  // they are gone (or others queued before them wait for the same workers).
  if (task == nullptr || task->batch_ != ticket.id) return nullptr;
  w->head = task->next_;
  if (w->head == nullptr) w->tail = nullptr;
  w->size.store(w->size.load(std::memory_order_relaxed) - 1, std::memory_order_release);
  queued_.fetch_sub(1, std::memory_order_seq_cst);
  task->next_ = nullptr;
  return task;
}

WorkerPool::Worker* WorkerPool::Push(PoolTask* head, PoolTask* tail, size_t n) {
  // Counted before they are visible: a worker that sees the count and not yet the tasks looks again
  // instead of parking.
  queued_.fetch_add(static_cast<int64_t>(n), std::memory_order_seq_cst);
  Worker* target = tls_pool_ == this ? tls_worker_ : nullptr;
  Worker* pushed_to = nullptr;
  bool pushed = false;
  for (int attempt = 0; !pushed && attempt < 2 * kMaxSlots; ++attempt) {
    if (target == nullptr) {
      int count = std::max(1, slot_count_.load(std::memory_order_acquire));
      target = slots_[next_queue_.fetch_add(1, std::memory_order_relaxed) % count].load(
          std::memory_order_acquire);
    }
    std::lock_guard<SpinLock> lock(target->mu);
    // A slot without a thread is skipped, but as a last resort used anyway: stealers look into
    // every slot, and the monitor wakes or adds workers for tasks nobody takes.
    if (target->active || attempt + 1 == 2 * kMaxSlots) {
      if (target->tail == nullptr) {
        target->head = head;
      } else {
        target->tail->next_ = head;
      }
      target->tail = tail;
      target->size.store(target->size.load(std::memory_order_relaxed) + static_cast<int64_t>(n),
                         std::memory_order_release);
      pushed = true;
      pushed_to = target;
    }
    target = nullptr;
  }
  MaybeWake();
  MaybeWakeMonitor();
  return pushed_to;
}

void WorkerPool::MaybeWake() {
  // Pairs with Park: either the parking worker sees queued_ or this sees it parked (seq_cst both).
  if (searching_.load(std::memory_order_seq_cst) > 0) return;
  if (num_idle_.load(std::memory_order_seq_cst) == 0) return;
  WakeOne();
}

bool WorkerPool::WakeOne() {
  Worker* w = nullptr;
  {
    std::lock_guard<std::mutex> lock(idle_mu_);
    if (idle_.empty()) return false;
    w = idle_.back();
    idle_.pop_back();
    num_idle_.fetch_sub(1, std::memory_order_seq_cst);
    // Counted for it now, so that other submitters do not wake a second one meanwhile.
    searching_.fetch_add(1, std::memory_order_seq_cst);
    w->parked.store(0, std::memory_order_release);
  }
  // Slots are never freed while the pool lives, so waking one whose owner has left is harmless.
  internal::FutexWake(&w->parked, 1);
  return true;
}

void WorkerPool::WakeAll() {
  while (WakeOne()) {
  }
}

void WorkerPool::MaybeWakeMonitor() {
  if (monitor_armed_.load(std::memory_order_seq_cst) && monitor_armed_.exchange(false)) {
    std::lock_guard<std::mutex> lock(mu_);
    monitor_cv_.notify_one();
  }
}

PoolTask* WorkerPool::PopFrom(Worker* w) {
  if (w->size.load(std::memory_order_acquire) <= 0) return nullptr;
  std::lock_guard<SpinLock> lock(w->mu);
  PoolTask* task = w->head;
  if (task == nullptr) return nullptr;
  w->head = task->next_;
  if (w->head == nullptr) w->tail = nullptr;
  w->size.store(w->size.load(std::memory_order_relaxed) - 1, std::memory_order_release);
  queued_.fetch_sub(1, std::memory_order_seq_cst);
  task->next_ = nullptr;
  return task;
}

PoolTask* WorkerPool::FindTask(Worker* self) {
  if (PoolTask* task = PopFrom(self)) return task;
  int count = slot_count_.load(std::memory_order_acquire);
  // Start at a different queue each time, so that stealers spread out.
  int start = static_cast<int>(next_queue_.fetch_add(1, std::memory_order_relaxed) % count);
  for (int i = 0; i < count; ++i) {
    Worker* w = slots_[(start + i) % count].load(std::memory_order_acquire);
    if (w == self) continue;
    if (PoolTask* task = PopFrom(w)) return task;
  }
  return nullptr;
}

bool WorkerPool::Park(Worker* self, bool* counted_down) {
  {
    std::lock_guard<std::mutex> lock(idle_mu_);
    self->parked.store(1, std::memory_order_relaxed);
    idle_.push_back(self);
    num_idle_.fetch_add(1, std::memory_order_seq_cst);
  }
  searching_.fetch_sub(1, std::memory_order_seq_cst);
  bool timed_out = false;
  if (queued_.load(std::memory_order_seq_cst) <= 0 && !stop_.load(std::memory_order_seq_cst)) {
    bool extra = threads_.load(std::memory_order_acquire) > min_threads_;
    timespec timeout{static_cast<time_t>(idle_exit_.count()), 0};
    auto parked_at = std::chrono::steady_clock::now();
    while (self->parked.load(std::memory_order_acquire) == 1) {
      internal::FutexWait(&self->parked, 1, extra ? &timeout : nullptr);
      if (extra && std::chrono::steady_clock::now() - parked_at >= idle_exit_) {
        timed_out = true;
        break;
      }
    }
  }
  {
    std::lock_guard<std::mutex> lock(idle_mu_);
    auto it = std::find(idle_.begin(), idle_.end(), self);
    if (it != idle_.end()) {
      // Not woken by anyone: leave the list and count itself as searching again.
      idle_.erase(it);
      num_idle_.fetch_sub(1, std::memory_order_seq_cst);
      self->parked.store(0, std::memory_order_relaxed);
      searching_.fetch_add(1, std::memory_order_seq_cst);
    }
  }
  if (stop_.load(std::memory_order_seq_cst) && queued_.load(std::memory_order_seq_cst) <= 0) return false;
  if (timed_out) {
    // Leaves only while above the minimum, counted down here so that two leaving at once cannot
    // both take the pool below it.
    int threads = threads_.load(std::memory_order_acquire);
    while (threads > min_threads_ && !threads_.compare_exchange_weak(threads, threads - 1)) {
    }
    if (threads > min_threads_) {
      std::lock_guard<SpinLock> lock(self->mu);
      if (self->head == nullptr) {
        self->active = false;
        *counted_down = true;
        return false;
      }
      threads_.fetch_add(1, std::memory_order_acq_rel);  // tasks arrived meanwhile: stay
    }
  }
  return true;
}

void WorkerPool::WorkerLoop(Worker* self) {
  searching_.fetch_add(1, std::memory_order_seq_cst);
  bool searching = true;
  int empty_scans = 0;
  bool counted_down = false;
  while (true) {
    PoolTask* task = FindTask(self);
    if (task == nullptr) {
      if (!searching) {
        searching = true;
        searching_.fetch_add(1, std::memory_order_seq_cst);
      }
      // Tasks counted but not found are being pushed right now: look again, briefly.
      if (queued_.load(std::memory_order_seq_cst) > 0 && ++empty_scans < 64) {
        __builtin_ia32_pause();
        continue;
      }
      empty_scans = 0;
      if (!Park(self, &counted_down)) break;
      continue;
    }
    empty_scans = 0;
    if (searching) {
      searching = false;
      // The last searcher found work: when more waits, pass the search on to a parked worker.
      if (searching_.fetch_sub(1, std::memory_order_seq_cst) == 1 &&
          queued_.load(std::memory_order_seq_cst) > 0) {
        MaybeWake();
      }
    }
    self->taken.store(self->taken.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    RunGuarded(task);
  }
  searching_.fetch_sub(1, std::memory_order_seq_cst);
  tls_worker_ = nullptr;
  tls_pool_ = nullptr;
  std::lock_guard<std::mutex> lock(mu_);
  if (!counted_down) threads_.fetch_sub(1, std::memory_order_acq_rel);
  --live_;
  exit_cv_.notify_all();
}

uint64_t WorkerPool::TotalTaken() const {
  uint64_t total = 0;
  int count = slot_count_.load(std::memory_order_acquire);
  for (int i = 0; i < count; ++i) total += slots_[i].load(std::memory_order_acquire)->taken.load();
  return total;
}

void WorkerPool::MonitorLoop() {
  std::unique_lock<std::mutex> lock(mu_);
  int quiet = 0;
  uint64_t taken = TotalTaken();
  while (!stop_.load()) {
    if (quiet >= kMonitorQuietLooks) {
      // Quiet for a while: sleep until a submitter wakes it (and disarms it, so that it is woken once
      // per quiet spell, not once per task); the time-out is a safety net.
      // Pairs with Push (seq_cst on both sides): either the submitter sees the flag and signals, or the
      // predicate sees its task counted, so no task waits for the safety net.
      monitor_armed_.store(true, std::memory_order_seq_cst);
      bool woken = monitor_cv_.wait_for(lock, kMonitorSafetyNet, [this] {
        return stop_.load() || !monitor_armed_.load() || queued_.load(std::memory_order_seq_cst) > 0;
      });
      monitor_armed_.store(false);
      // Past the safety net with nothing waiting: stay asleep (an idle pool costs nothing).
      if (woken || queued_.load() > 0) quiet = 0;
      taken = TotalTaken();
      continue;
    }
    // Busy: one look per stall window, on its own timer, so that submitters never signal it.
    bool waiting = queued_.load() > 0;
    monitor_cv_.wait_for(lock, stall_window_);
    if (stop_.load()) return;
    uint64_t seen = taken;
    taken = TotalTaken();
    if (!waiting && queued_.load() <= 0) {
      quiet = taken == seen ? quiet + 1 : 0;
      continue;
    }
    quiet = 0;
    // Tasks waited a whole window and none was taken: the busy workers are blocked (or this process
    // was descheduled, which more threads would not cure).
    if (!waiting || queued_.load() <= 0 || taken != seen) continue;
    if (num_idle_.load() > 0) {
      // Tasks were left to busy workers: parked ones take them now, as many as there are tasks (each
      // woken one passes the search on while more wait).
      int64_t n = std::max<int64_t>(1, queued_.load());
      lock.unlock();
      while (n-- > 0 && WakeOne()) {
      }
      lock.lock();
      continue;
    }
    int cap = max_threads_ ? max_threads_() : threads_.load();
    int threads = threads_.load();
    // A few at a time: a stall may also be this process being descheduled, which more threads
    // would not cure. A long stall grows the pool window after window.
    int add = std::min({static_cast<int>(queued_.load()), cap - threads, kMaxGrowth});
    for (int i = 0; i < add; ++i) StartWorker();
    if (add > 0) {
      RPC_LOG(INFO) << "rpc worker pool grew by " << add << " to " << threads_.load() << " threads";
    } else {
      // At the cap: nothing to do but wait for a worker, so look again less often.
      monitor_cv_.wait_for(lock, stall_window_ * 50);
      taken = TotalTaken();
    }
  }
}

}  // namespace rpc
}  // namespace tarn
}  // namespace quarn
