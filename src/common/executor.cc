// DynamicExecutor and the executor factories (see executor.h).
#include "common/executor.h"

#include <algorithm>
#include <map>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "common/assertion.h"
#include "common/perf_clock.h"
#include "common/thread_name.h"
#include "tarn_log.h"

namespace quarn {
namespace tarn {
namespace common {

namespace {

// Starting node counts, not limits: a boost::lockfree::queue of this kind allocates further nodes
// when they run out.
constexpr size_t kQueuePreallocNodes = 1024;
constexpr size_t kRetiredPreallocNodes = 128;
constexpr uint32_t kMaxWorkersCap = 64;
constexpr auto kManagerTick = std::chrono::seconds(1);

// The view returned points into the argument: "src/common/a.cc" gives "a.cc", and a name without a
// slash comes back whole.
std::string_view SourceBaseName(std::string_view source) {
  size_t slash = source.rfind('/');
  return slash == std::string_view::npos ? source : source.substr(slash + 1);
}

}  // namespace

// Shared by all executors in the process, so the number after the colon in a thread name differs
// between pools.
std::atomic<uint32_t> DynamicExecutor::s_index_{0};

// ---- options and factories ----

void NormalizeDynamicExecutorOptions(DynamicExecutorOptions* _options, unsigned hardware_threads) {
  TARN_ASSERT(_options);
  // Out-of-range values are replaced by defaults, not clamped. With 16 hardware threads, min 20
  // becomes 2 and max 20 becomes 16. If hardware_concurrency() reports 0, the cap is 0, min
  // becomes 2, max becomes 0, and the last step lifts max to 2, so there are at least two workers.
  uint32_t cap = std::min<uint32_t>(hardware_threads, kMaxWorkersCap);
  if (_options->min_workers == 0 || _options->min_workers > cap) _options->min_workers = 2;
  if (_options->max_workers == 0 || _options->max_workers > cap) _options->max_workers = cap;
  if (_options->max_workers < _options->min_workers) _options->max_workers = _options->min_workers;
}

void NormalizeDynamicExecutorOptions(DynamicExecutorOptions* options) {
  NormalizeDynamicExecutorOptions(options, std::thread::hardware_concurrency());
}

DynamicExecutorOptions DefaultDynamicExecutorOptions() { return MinMaxDynamicExecutorOptions(0, 0); }

// For an n from 1 up to the cap both limits stay n, so Start() creates no manager and the pool
// never grows.
DynamicExecutorOptions FixedSizeExecutorOptions(uint32_t n) { return MinMaxDynamicExecutorOptions(n, n); }

DynamicExecutorOptions MinMaxDynamicExecutorOptions(uint32_t min, uint32_t max) {
  DynamicExecutorOptions options;
  options.min_workers = min;
  options.max_workers = max;
  NormalizeDynamicExecutorOptions(&options);
  return options;
}

std::unique_ptr<Executor> NewDefaultExecutor() {
  return std::make_unique<DynamicExecutor>(DefaultDynamicExecutorOptions());
}

std::unique_ptr<Executor> NewFixedSizeExecutor(uint32_t n) {
  return std::make_unique<DynamicExecutor>(FixedSizeExecutorOptions(n));
}

std::unique_ptr<Executor> NewDynamicExecutor(uint32_t min, uint32_t max) {
  return std::make_unique<DynamicExecutor>(MinMaxDynamicExecutorOptions(min, max));
}

// ---- DynamicExecutor ----

DynamicExecutor::DynamicExecutor(const DynamicExecutorOptions& options) : DynamicExecutor(options, Hooks()) {}

DynamicExecutor::DynamicExecutor(const DynamicExecutorOptions& options, Hooks hooks)
    : options_(options), hooks_(std::move(hooks)) {
  // Callers may pass raw options here. Values that are already normalized come out unchanged.
  NormalizeDynamicExecutorOptions(&options_);
}

DynamicExecutor::~DynamicExecutor() {
  Join();
  if (queue_ != nullptr) {
    // Tasks still queued after the workers have ended are deleted without being run.
    Task* task = nullptr;
    while (queue_->pop(task)) delete task;
  }
  FreeRecordPool();
}

// Returns 0 also when already running. After Join() it may be called again: the three queues are
// created once and reused.
int DynamicExecutor::Start() {
  if (started_.load()) return 0;
  TARN_ASSERT(consumer_count_.load() == 0);
  if (queue_ == nullptr) {
    queue_ = std::make_unique<boost::lockfree::queue<Task*>>(kQueuePreallocNodes);
    task_pool_ = std::make_unique<boost::lockfree::queue<Task*>>(kQueuePreallocNodes);
    retired_ = std::make_unique<boost::lockfree::queue<std::thread::id>>(kRetiredPreallocNodes);
  }
  stop_.store(false);
  started_.store(true);
  // The manager runs tasks too and counts as one of the minimum workers: min 2, max 8 starts the
  // manager and one consumer, while min 4, max 4 starts four consumers and no manager.
  uint32_t consumers = options_.min_workers;
  if (options_.min_workers < options_.max_workers) {
    threads_.emplace_back(&DynamicExecutor::ManageRoutine, this);
    consumers = options_.min_workers - 1;
  }
  for (uint32_t i = 0; i < consumers; ++i) threads_.emplace_back(&DynamicExecutor::ConsumeRoutine, this);
  return 0;
}

void DynamicExecutor::Stop() {
  // The exclusive hold keeps the flag from changing between a worker's Idle() check and its wait,
  // where the notification would be lost. The call only signals; workers finish the queued tasks
  // before they leave.
  std::lock_guard<SharedSpinLock> guard(lock_);
  stop_.store(true);
  cond_.notify_all();
}

// Must be called from outside the workers, since a thread cannot join itself. Spares are not in
// threads_; the manager joins them before it ends.
void DynamicExecutor::Join() {
  Stop();
  for (std::thread& thread : threads_) {
    if (thread.joinable()) thread.join();
  }
  threads_.clear();
  // started_ falls before stop_ clears, and DoExecute reads them in the opposite order, so a submission
  // racing with the end of Join is refused rather than queued for no worker.
  started_.store(false);
  consumer_count_.store(0);
  spare_count_.store(0);
  stop_.store(false);
  FreeRecordPool();
}

bool DynamicExecutor::DoExecute(const std::string_view& source, int line, std::function<void()>&& fn) {
  // Raised before the flags are read. A stopping worker sets out from stop_ and then waits for
  // this count to reach zero, so a submission either sees the stop and is refused, or has its task
  // queued before the final drain.
  submitting_.fetch_add(1);
  if (stop_.load() || !started_.load()) {
    submitting_.fetch_sub(1);
    return false;
  }
  Task* task = GetTask();
  task->fn = std::move(fn);
  // Only the view is stored, so the characters behind it must outlive the task.
  task->source = source;
  task->line = line;
  // Without a source the submitter's stack is the only hint to the task's origin, and it must be
  // taken here, on the submitting thread.
  if (source.empty()) task->stack = std::make_unique<boost::stacktrace::stacktrace>();
  bool ok = ProduceOne(task);
  submitting_.fetch_sub(1);
  return ok;
}

DynamicExecutor::Task* DynamicExecutor::GetTask() {
  Task* task = nullptr;
  if (task_pool_->pop(task)) {
    task->fn = nullptr;
    task->source = std::string_view();
    task->line = 0;
    task->stack.reset();
    return task;
  }
  return new Task;
}

void DynamicExecutor::PutTask(Task* task) {
  TARN_ASSERT(task);
  // Cleared now rather than on reuse, so that whatever the callable captured is released as soon
  // as the task is done.
  task->fn = nullptr;
  task->stack.reset();
  if (!task_pool_->push(task)) delete task;
}

void DynamicExecutor::FreeRecordPool() {
  // The pool does not exist before the first Start(), yet Join() and the destructor come here
  // regardless.
  if (task_pool_ == nullptr) return;
  Task* task = nullptr;
  while (task_pool_->pop(task)) delete task;
}

bool DynamicExecutor::ProduceOne(Task* task) {
  if (!queue_->push(task)) {
    PutTask(task);
    return false;
  }
  // Counted after the push, so a quick worker may pop the task and subtract first; pending_ can
  // therefore be negative for a moment.
  pending_.fetch_add(1);
  // Wake a worker whenever one is idle. Relying on an active worker to find the task is not enough:
  // it may be inside a long task (or one that waits for this one) while idle workers sleep. The
  // exclusive hold keeps the wake-up from falling between a worker's look at the queue and its wait.
  if (active_.load() < consumer_count_.load() + spare_count_.load()) {
    std::lock_guard<SharedSpinLock> guard(lock_);
    cond_.notify_one();
  }
  return true;
}

uint64_t DynamicExecutor::NowNs() const { return hooks_.now_ns ? hooks_.now_ns() : PerfClock::FioNow(); }

bool DynamicExecutor::ConsumeOne() {
  Task* task = nullptr;
  if (!queue_->pop(task)) return false;
  // Lowered before the task runs: pending_ counts waiting tasks, not running ones.
  pending_.fetch_sub(1);
  uint64_t start = NowNs();
  // A task must not let an exception out: the worker loops do not catch it, and one leaving a
  // thread function ends the process.
  task->fn();
  uint64_t end = NowNs();
  // Both readings are cut to whole milliseconds first, so 1999999 ns to 2000000 ns counts as 1 ms;
  // the result is less than 1 ms off.
  uint64_t cost_ms = end / 1000000 - start / 1000000;
  // Must come before PutTask(), which drops the stack that the report prints.
  if (cost_ms > kSlowTaskMs) ReportSlowTask(*task, cost_ms);
  PutTask(task);
  return true;
}

void DynamicExecutor::ReportSlowTask(const Task& task, uint64_t cost_ms) {
  TARN_LOG(common_logger, warning) << "task cost " << cost_ms << "ms!";
  if (!task.source.empty()) {
    TARN_LOG(common_logger, warning) << "source: " << SourceBaseName(task.source) << ":" << task.line;
  } else if (task.stack != nullptr) {
    TARN_LOG(common_logger, warning) << "stack:\n" << boost::stacktrace::to_string(*task.stack);
  }
}

// Waiters call this under lock_. It turns false on stop, which releases them even when the queue
// is empty.
bool DynamicExecutor::Idle() const { return queue_->empty() && !stop_.load(); }

void DynamicExecutor::DrainOnStop() {
  while (submitting_.load() != 0) std::this_thread::yield();
  // Tasks submitted by the tasks run here are refused, because stop_ is already set, so the drain
  // comes to an end.
  while (ConsumeOne()) {
  }
}

void DynamicExecutor::ConsumeRoutine() {
  int32_t consumer_no = consumer_count_.fetch_add(1) + 1;
  uint32_t serial = s_index_.fetch_add(1) + 1;
  std::string name = fmt::format("exec-{}:{}", consumer_no, serial);
  SetCurrentThreadName(name);
  TARN_LOG(common_logger, info) << name << " start";
  for (;;) {
    {
      // Workers share the lock while they look and wait; ProduceOne() and Stop() take it
      // exclusively to notify.
      SharedLock<SharedSpinLock> shared(lock_);
      while (Idle()) cond_.wait(shared);
    }
    active_.fetch_add(1);
    while (ConsumeOne()) {
    }
    if (stop_.load()) {
      DrainOnStop();
      active_.fetch_sub(1);
      consumer_count_.fetch_sub(1);
      return;
    }
    // A push made while all workers counted as active sends no notification; the Idle() check at
    // the top of the loop finds that task before sleeping.
    active_.fetch_sub(1);
  }
}

void DynamicExecutor::ManageRoutine() {
  uint32_t serial = s_index_.fetch_add(1) + 1;
  std::string name = fmt::format("exec-mgr:{}", serial);
  SetCurrentThreadName(name);
  TARN_LOG(common_logger, info) << name << " start";
  // The spares this manager started, by thread id; all are joined before the manager ends.
  std::map<std::thread::id, std::thread> spares;
  consumer_count_.fetch_add(1);
  for (;;) {
    {
      SharedLock<SharedSpinLock> shared(lock_);
      // Kept divergence: the one-second turn is there to join retired spares; with none started there
      // is nothing to join, so an idle manager without spares waits for work or the stop alone.
      if (spares.empty()) {
        while (retired_->empty() && Idle()) cond_.wait(shared);
      } else {
        // Fixed once per round, so early wake-ups do not postpone the joining of retired spares.
        auto deadline = std::chrono::steady_clock::now() + kManagerTick;
        while (retired_->empty() && Idle()) {
          if (cond_.wait_until(shared, deadline) == std::cv_status::timeout) break;
        }
      }
    }
    active_.fetch_add(1);
    while (ConsumeOne()) {
      int32_t pending = pending_.load();
      uint32_t workers = static_cast<uint32_t>(consumer_count_.load() + spare_count_.load());
      // The sign test comes before the cast because a negative count would turn into a huge
      // unsigned one. With min 2 and max 8, a spare starts when at least 3 tasks wait and fewer
      // than 8 workers are counted.
      bool backlog = pending > 0 && static_cast<uint32_t>(pending) > options_.min_workers;
      if (workers < options_.max_workers && backlog) {
        // Counted here rather than by the spare itself, so that spares started in quick succession
        // cannot overshoot the maximum before they run.
        int32_t spare_no = spare_count_.fetch_add(1) + 1;
        try {
          std::thread spare(&DynamicExecutor::SpareRoutine, this, spare_no);
          // Read before the move, which leaves the thread object without an id.
          std::thread::id id = spare.get_id();
          spares.emplace(id, std::move(spare));
        } catch (const std::system_error& e) {
          spare_count_.fetch_sub(1);
          TARN_LOG(common_logger, error) << "start spare worker failed: " << e.what();
        }
      }
    }
    std::thread::id retired;
    while (retired_->pop(retired)) {
      auto it = spares.find(retired);
      // The stop path below joins spares without emptying retired_, so ids from an earlier run may
      // turn up here; those without a match are skipped.
      if (it == spares.end()) continue;
      it->second.join();
      spares.erase(it);
    }
    if (stop_.load()) {
      DrainOnStop();
      active_.fetch_sub(1);
      consumer_count_.fetch_sub(1);
      // The manager has already taken itself off consumer_count_, otherwise this would never end.
      // The notification is repeated until the counts reach zero.
      while (spare_count_.load() != 0 || consumer_count_.load() != 0) {
        cond_.notify_all();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      for (auto& spare : spares) {
        if (spare.second.joinable()) spare.second.join();
      }
      return;
    }
    active_.fetch_sub(1);
  }
}

void DynamicExecutor::SpareRoutine(int32_t spare_no) {
  uint32_t serial = s_index_.fetch_add(1) + 1;
  std::string name = fmt::format("exec-spare{}:{}", spare_no, serial);
  SetCurrentThreadName(name);
  TARN_LOG(common_logger, info) << name << " start";
  for (;;) {
    bool idle_too_long = false;
    {
      SharedLock<SharedSpinLock> shared(lock_);
      // Restarted each round, so the idle time runs from the spare's last work, not from its
      // start.
      auto deadline = std::chrono::steady_clock::now() + hooks_.spare_idle;
      while (Idle()) {
        if (cond_.wait_until(shared, deadline) == std::cv_status::timeout) break;
      }
      // Looked at again after a timeout, so a task that arrived at that moment is run instead of
      // the spare retiring.
      idle_too_long = Idle();
    }
    if (idle_too_long) break;
    active_.fetch_add(1);
    while (ConsumeOne()) {
    }
    if (stop_.load()) {
      DrainOnStop();
      active_.fetch_sub(1);
      break;
    }
    active_.fetch_sub(1);
  }
  spare_count_.fetch_sub(1);
  // Nothing is notified here: a waiting manager finds the id on its next wake-up or one-second
  // tick and joins the thread.
  retired_->push(std::this_thread::get_id());
}

}  // namespace common
}  // namespace tarn
}  // namespace quarn
