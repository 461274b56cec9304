// TimedExecutorImpl and its factories (see executor.h).
#include <fmt/format.h>

#include "common/assertion.h"
#include "common/executor.h"
#include "common/thread_name.h"
#include "tarn_log.h"

namespace quarn {
namespace tarn {
namespace common {

namespace {

constexpr size_t kDueListReserve = 16;

std::string_view SourceBaseName(std::string_view source) {
  size_t slash = source.rfind('/');
  return slash == std::string_view::npos ? source : source.substr(slash + 1);
}

}  // namespace

std::atomic<uint32_t> TimedExecutorImpl::s_index_{0};

std::unique_ptr<TimedExecutor> NewTimer() { return std::make_unique<TimedExecutorImpl>(nullptr); }

std::unique_ptr<TimedExecutor> NewTimer(Executor* executor) {
  return std::make_unique<TimedExecutorImpl>(executor);
}

TimedExecutorImpl::TimedExecutorImpl(Executor* target) : target_(target) {}

TimedExecutorImpl::~TimedExecutorImpl() { Join(); }

int TimedExecutorImpl::Start() {
  if (thread_.joinable()) return 0;
  thread_ = std::thread(&TimedExecutorImpl::Routine, this);
  return 0;
}

void TimedExecutorImpl::Stop() {
  std::lock_guard<std::mutex> lock(mutex_);
  stop_ = true;
  cond_.notify_all();
}

void TimedExecutorImpl::Join() {
  Stop();
  if (thread_.joinable()) thread_.join();
  std::multimap<TimePoint, Task> dropped;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = false;
    // The id index keeps the dropped ids: a later Cancel of one finds no task and answers false.
    dropped.swap(deadlines_);
  }
  // The callables are destroyed outside the lock: their destructors may call back into this object.
}

uint64_t TimedExecutorImpl::DoExecuteAt(const std::string_view& source, int line, TimePoint when,
                                        std::function<void()>&& fn) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (stop_) return 0;
  uint64_t id = ++last_id_;
  ids_.emplace(id, when);
  Task task;
  task.id = id;
  task.fn = std::move(fn);
  task.source = source;
  task.line = line;
  // A multimap inserts after the entries with an equal key: equal deadlines keep insertion order.
  auto it = deadlines_.emplace(when, std::move(task));
  if (it == deadlines_.begin()) cond_.notify_one();
  return id;
}

bool TimedExecutorImpl::Cancel(uint64_t id) {
  std::function<void()> dropped;
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = ids_.find(id);
  if (found == ids_.end()) return false;
  TimePoint task_time_point = found->second;
  ids_.erase(found);
  auto range = deadlines_.equal_range(task_time_point);
  for (auto it = range.first; it != range.second; ++it) {
    const TimePoint& task_tp = it->first;
    TARN_ASSERT(task_tp == task_time_point);
    if (it->second.id == id) {
      dropped = std::move(it->second.fn);
      deadlines_.erase(it);
      return true;
    }
  }
  return false;
}

void TimedExecutorImpl::GetTimesupCalls(std::vector<Task>* due) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (deadlines_.empty()) {
    while (!stop_) {
      cond_.wait(lock);
      if (!deadlines_.empty()) break;
    }
  } else {
    TimePoint earliest = deadlines_.begin()->first;
    // An earlier task or Stop wakes the thread; a wake-up that changes nothing waits again.
    while (!stop_ && !deadlines_.empty() && deadlines_.begin()->first == earliest) {
      if (cond_.wait_until(lock, earliest) == std::cv_status::timeout) break;
    }
  }
  TimePoint now = std::chrono::steady_clock::now();
  auto it = deadlines_.begin();
  for (; it != deadlines_.end() && it->first <= now; ++it) {
    ids_.erase(it->second.id);
    due->push_back(std::move(it->second));
  }
  deadlines_.erase(deadlines_.begin(), it);
}

void TimedExecutorImpl::Dispatch(Task* task) {
  if (target_ == nullptr) {
    task->fn();
    return;
  }
  if (!target_->DoExecute(task->source, task->line, std::move(task->fn))) {
    TARN_LOG(common_logger, warning) << "timed task " << task->id << " (source: "
                                     << SourceBaseName(task->source) << ":" << task->line
                                     << ") dropped: its executor is not running";
  }
}

void TimedExecutorImpl::Routine() {
  uint32_t serial = s_index_.fetch_add(1) + 1;
  SetCurrentThreadName(fmt::format("exec-timer:{}", serial));
  std::vector<Task> due;
  due.reserve(kDueListReserve);
  for (;;) {
    GetTimesupCalls(&due);
    if (due.empty()) {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stop_) return;
      continue;
    }
    // The mutex is not held here: a task may schedule or cancel on this executor.
    for (Task& task : due) Dispatch(&task);
    due.clear();
  }
}

}  // namespace common
}  // namespace tarn
}  // namespace quarn
