// Task executors: Executor runs submitted callables on worker threads, TimedExecutor runs them when a
// point of the steady clock has been reached. DynamicExecutor grows its workers under a backlog
// between a minimum and a maximum; TimedExecutorImpl waits on one timer thread and runs due tasks there
// or hands them to a target Executor.
//
// Threading: any thread may submit (DoExecute, DoExecuteAt, Cancel, Stop). The owner calls Start, Join
// and the destructor, never from one of the executor's own threads. Submission text views are not
// copied: pass text that outlives the task (a literal such as __FILE__).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include <boost/lockfree/queue.hpp>
#include <boost/stacktrace.hpp>

#include "common/shared_spin_lock.h"

namespace quarn {
namespace tarn {
namespace common {

// Runs callables on worker threads.
//
// `source` and `line` name the submitting place; they appear only in the report of a task that runs
// longer than 800 ms. An empty `source` makes the executor capture the submitter's stack instead.
class Executor {
 public:
  virtual ~Executor() = default;
  // Starts the workers; 0 on success.
  virtual int Start() = 0;
  // Asks the workers to finish what was accepted and end; returns at once. Submissions are refused
  // from here on.
  virtual void Stop() = 0;
  // Stop, then waits for the workers.
  virtual void Join() = 0;
  // Queues `fn`. False when the executor is not running (not started, stopping or joined): `fn` is then
  // left untouched. Every accepted task runs before the executor's workers end.
  virtual bool DoExecute(const std::string_view& source, int line, std::function<void()>&& fn) = 0;
};

struct DynamicExecutorOptions {
  uint32_t min_workers = 0;  // permanent workers; 0 asks for the default (2)
  uint32_t max_workers = 0;  // all workers at most; 0 asks for the default (hardware threads, <= 64)
};

// Brings options into range for a machine with `hardware_threads` hardware threads (cap = the smaller
// of that and 64): a min of 0 or above cap becomes 2, a max of 0 or above cap becomes cap, and a max
// below the min is raised to the min.
void NormalizeDynamicExecutorOptions(DynamicExecutorOptions* options, unsigned hardware_threads);
// The same for this machine. A null pointer is an assertion failure.
void NormalizeDynamicExecutorOptions(DynamicExecutorOptions* options);
// {0, 0} normalized: 2 permanent workers, up to the machine's hardware threads (64 at most).
DynamicExecutorOptions DefaultDynamicExecutorOptions();
DynamicExecutorOptions FixedSizeExecutorOptions(uint32_t n);
DynamicExecutorOptions MinMaxDynamicExecutorOptions(uint32_t min, uint32_t max);

// New executors, not started.
std::unique_ptr<Executor> NewDefaultExecutor();
std::unique_ptr<Executor> NewFixedSizeExecutor(uint32_t n);
std::unique_ptr<Executor> NewDynamicExecutor(uint32_t min, uint32_t max);

// An executor whose worker count follows the load.
//
// With min < max one permanent worker is a manager: after each task it ran itself it starts a spare
// worker while (permanent + spare workers) < max and more than min tasks are pending; a spare retires
// after a minute without work and the manager joins it. With min == max there are exactly min
// consumers. Every task is timed; one that runs more than 800 ms is reported as a warning with its
// submitting place (or captured stack).
//
// Lifecycle: created (no threads) -> Start -> running -> Stop -> stopping (workers drain the queue
// and end) -> Join -> joined (no threads; Start may run it again) -> destroyed (Join runs first).
class DynamicExecutor : public Executor {
 public:
  // One queued task; records are reused through a pool.
  struct Task {
    std::function<void()> fn;
    std::string_view source;  // not copied
    int line = 0;
    std::unique_ptr<boost::stacktrace::stacktrace> stack;  // captured when `source` is empty
  };

  // Seams for tests; production code uses the defaults.
  struct Hooks {
    // Nanoseconds of a monotonic clock used to time tasks; PerfClock::FioNow when empty.
    std::function<uint64_t()> now_ns;
    // How long a spare waits for work before it retires.
    std::chrono::milliseconds spare_idle{60000};
  };

  // Reports longer than this many milliseconds.
  static constexpr uint64_t kSlowTaskMs = 800;

  // `options` are normalized here.
  explicit DynamicExecutor(const DynamicExecutorOptions& options);
  DynamicExecutor(const DynamicExecutorOptions& options, Hooks hooks);
  ~DynamicExecutor() override;
  DynamicExecutor(const DynamicExecutor&) = delete;
  DynamicExecutor& operator=(const DynamicExecutor&) = delete;

  // Starts the workers; a running executor starts nothing. Always 0.
  int Start() override;
  void Stop() override;
  // Throws std::system_error (resource deadlock) when called from one of the executor's threads.
  void Join() override;
  bool DoExecute(const std::string_view& source, int line, std::function<void()>&& fn) override;

  const DynamicExecutorOptions& options() const { return options_; }

  // The warnings for a task that cost `cost_ms` (callers check the threshold).
  static void ReportSlowTask(const Task& task, uint64_t cost_ms);

 private:
  Task* GetTask();
  void PutTask(Task* task);
  bool ProduceOne(Task* task);
  bool ConsumeOne();
  void ManageRoutine();
  void ConsumeRoutine();
  void SpareRoutine(int32_t spare_no);
  // On stop: waits until no submission is between its check and its push, then runs the queue dry.
  void DrainOnStop();
  void FreeRecordPool();
  uint64_t NowNs() const;
  // True while a worker should keep waiting (nothing queued, no stop).
  bool Idle() const;

  // Constant after construction.
  DynamicExecutorOptions options_;
  Hooks hooks_;

  // Created by the first Start, kept until destruction; lock-free, safe for concurrent use.
  std::unique_ptr<boost::lockfree::queue<Task*>> queue_;
  std::unique_ptr<boost::lockfree::queue<Task*>> task_pool_;
  std::unique_ptr<boost::lockfree::queue<std::thread::id>> retired_;

  std::atomic<bool> stop_{false};
  // Set by Start, cleared by Join; submissions are accepted only while set and stop_ is clear.
  std::atomic<bool> started_{false};
  // Submissions between their acceptance check and their push.
  std::atomic<int32_t> submitting_{0};

  // Held shared by workers while they check the queue and enter the wait; exclusively by Stop and by a
  // producer that wakes a fully idle executor, so that neither wake-up can be lost.
  SharedSpinLock lock_;
  std::condition_variable_any cond_;

  // Owner only.
  std::vector<std::thread> threads_;

  std::atomic<int32_t> pending_{0};         // pushed and not yet taken
  std::atomic<int32_t> active_{0};          // workers taking or running tasks
  std::atomic<int32_t> consumer_count_{0};  // permanent workers alive, the manager included
  std::atomic<int32_t> spare_count_{0};     // spare workers started and not yet retired

  // Serial number of every worker thread of every dynamic executor, in the order they begin to run.
  static std::atomic<uint32_t> s_index_;
};

// Runs callables at points of the steady clock. Every accepted task has an id (from 1, never reused by
// the object, growing across Join and a new Start) by which it can be cancelled while it is pending.
class TimedExecutor {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  virtual ~TimedExecutor() = default;
  // Starts the timer thread (unless it runs); 0.
  virtual int Start() = 0;
  // Asks the timer thread to finish: it still runs or hands over what is due at its next pass, then
  // ends. Returns at once. Submissions are refused from here on.
  virtual void Stop() = 0;
  // Stop, then waits for the timer thread and drops the tasks still pending; clears the stop mark, so
  // that tasks may be added again and Start may start a new thread.
  virtual void Join() = 0;
  // Removes a pending task without running it; false when `id` is not pending.
  virtual bool Cancel(uint64_t id) = 0;
  // Schedules `fn` for `when` and returns its id; 0 (and `fn` untouched) while the timer is stopping
  // (between Stop and the end of Join). A task added before Start or after Join waits until a timer
  // thread runs. A time point in the past is due at once.
  virtual uint64_t DoExecuteAt(const std::string_view& source, int line, TimePoint when,
                               std::function<void()>&& fn) = 0;
};

// Without a target executor due tasks run on the timer thread; with one they are handed to it with
// their source text and line, and a task the target refuses is logged as a warning and dropped.
// Tasks with equal deadlines run in the order they were added.
class TimedExecutorImpl : public TimedExecutor {
 public:
  struct Task {
    uint64_t id = 0;
    std::function<void()> fn;
    std::string_view source;  // not copied
    int line = 0;
  };

  // `target` (may be null) is not owned and must outlive this object's Join.
  explicit TimedExecutorImpl(Executor* target);
  ~TimedExecutorImpl() override;
  TimedExecutorImpl(const TimedExecutorImpl&) = delete;
  TimedExecutorImpl& operator=(const TimedExecutorImpl&) = delete;

  int Start() override;
  void Stop() override;
  // Throws std::system_error (resource deadlock) when called on the timer thread.
  void Join() override;
  bool Cancel(uint64_t id) override;
  uint64_t DoExecuteAt(const std::string_view& source, int line, TimePoint when,
                       std::function<void()>&& fn) override;

 private:
  // Waits for the earliest deadline (or a stop) and moves every due task into `due`, earliest first.
  void GetTimesupCalls(std::vector<Task>* due);
  void Routine();
  void Dispatch(Task* task);

  // Constant after construction.
  Executor* const target_;

  std::mutex mutex_;
  std::condition_variable cond_;
  // Protected by mutex_.
  uint64_t last_id_ = 0;
  std::multimap<TimePoint, Task> deadlines_;
  std::unordered_map<uint64_t, TimePoint> ids_;
  bool stop_ = false;

  // Owner only.
  std::thread thread_;

  // Serial number of timer threads of the process, in the order they begin to run.
  static std::atomic<uint32_t> s_index_;
};

std::unique_ptr<TimedExecutor> NewTimer();
std::unique_ptr<TimedExecutor> NewTimer(Executor* executor);

}  // namespace common
}  // namespace tarn
}  // namespace quarn
