// The process-wide machinery shared by every server, channel and stream of the RPC runtime: the
// event-loop threads (one Boost.Asio io_context each) that accept, connect and read sockets, the
// worker pool that runs handlers and completions, and the timer thread. Created on first use and
// kept until the process ends (threads of a runtime that was torn down at exit could still be
// running a peer's request).
//
// The tasks one read of an event loop produces (requests, completions, stream deliveries) go to
// the worker pool, except the last: the loop runs that one itself, once it is done with the
// connection, which saves two thread hand-offs per call when calls come one at a time; then it runs
// those of the others that no worker has started yet (a woken worker takes longer than a quick
// handler), so that one write carries the answers to a whole read. Such a task
// may block; a watchdog thread then hands the loop over: a fresh thread takes over the io_context,
// and the blocked one leaves once its task returns (it touches no loop state after the task). A
// task about to wait for a synchronous call hands the loop over at once (AboutToBlock). The watchdog
// looks every few milliseconds while loops run such tasks and sleeps when none runs; a task starting
// then sets its timer, so a task done before that costs it one look and no immediate wake-up.
//
// Threads that run loops, the blocked ones that still finish a task included, are at most
// rpc_max_loop_threads: a peer whose calls block could otherwise make a thread per call. A loop runs a
// task itself only with a thread slot kept in reserve for it, the one its hand-over would take; with
// none left under the cap the task goes to the workers instead and the loop reads on, so that no
// caller's blocked calls can hold the loop, and with it the other connections it serves. A thread the
// system will not make leaves the task with its loop (the loop's other connections wait) and the
// watchdog tries again at each look; the time during which some loop was so held is counted
// (LoopsHeldUs), so that whoever judges peers by their silence can leave out the time this process
// did not read.
//
// Thread safety: every member may be used from any thread.
#pragma once

#include <boost/asio/io_context.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "rpc/loop_watch.h"
#include "rpc/timer_thread.h"
#include "rpc/worker_pool.h"

namespace quarn {
namespace tarn {
namespace rpc {

class Runtime {
 public:
  static Runtime& Get();

  // Event loops are handed out round-robin; all work of one connection stays on its loop.
  boost::asio::io_context& NextLoop();
  WorkerPool& workers() { return *workers_; }
  // Hands a task to the worker pool. While an event loop delivers the frames of one read (inside a
  // ReadBatch), tasks are collected and handed over together when the read is done.
  void Dispatch(WorkerPool::Task task);
  void Dispatch(PoolTask* task);

  // Scope of one read's deliveries on an event-loop thread. What was dispatched inside goes to the
  // workers when the scope ends, except what TakeLast took.
  class ReadBatch {
   public:
    ReadBatch();
    ~ReadBatch();
    ReadBatch(const ReadBatch&) = delete;
    ReadBatch& operator=(const ReadBatch&) = delete;
    // The last task dispatched in this scope, for RunOnLoop; null when none.
    PoolTask* TakeLast() { return tasks_.pop_back(); }
    // Nothing is left for the workers (after TakeLast: the read produced one task at most).
    bool lone() const { return tasks_.empty(); }
    // Hands the other tasks to the workers now, with a ticket for RunOnLoop.
    void Submit(WorkerPool::BatchTicket* ticket);

   private:
    PoolTaskList tasks_;
    PoolTaskList* outer_;
  };
  TimerThread& timer() { return *timer_; }
  // True on one of the event-loop threads (where blocking is not allowed).
  static bool InEventLoop();
  // What must follow an inline task at once, and must not wait for it when it blocks: Run is called
  // exactly once, by the task's thread right after the task, or by the hand-over of a loop whose
  // task blocks (on the thread handing over, while the task still runs). It must not block.
  class AfterTask {
   public:
    virtual void Run() = 0;

   protected:
    ~AfterTask() = default;
  };
  // On an event-loop thread, as its last act in a handler: runs `task` as a worker would, under the
  // watchdog, then the tasks of `batch` (may be null) that no worker has started yet, then `after`
  // (may be null; see AfterTask). The handler must return right after without touching loop state.
  // Taking back the batch's waiting tasks saves their wake-ups, and their answers join the task's in
  // one write; it stops after half a millisecond or when the loop is handed over.
  void RunOnLoop(PoolTask* task, AfterTask* after = nullptr, const WorkerPool::BatchTicket* batch = nullptr);
  // Called before a wait that may be long: when this thread runs a task in RunOnLoop, its loop is
  // handed over to a fresh thread now instead of when the watchdog notices.
  static void AboutToBlock();

  // Threads that run event loops now, those still in a task whose loop was handed over included, plus
  // the slot kept in reserve for each loop that runs a task itself.
  int loop_threads() const { return loop_threads_.load(std::memory_order_acquire); }
  // Microseconds, since the process started, during which at least one event loop could not read:
  // its task had run past the watchdog's period and no thread could take the loop over. Grows while
  // a loop is so held (the span under way counts up to now); monotonic.
  int64_t LoopsHeldUs() const;
  size_t event_loop_count() const { return loops_.size(); }
  // Tests: the next `n` loop threads the runtime tries to start fail as pthread_create does when the
  // process may make no more threads.
  static void FailLoopThreadStartsForTest(int n);

  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

 private:
  Runtime();

  struct Loop {
    boost::asio::io_context context;
    std::unique_ptr<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guard;
    // The generation of the thread that owns the loop; a thread whose generation is stale leaves
    // after its current handler.
    std::atomic<uint64_t> owner{0};
    // Odd while the owner runs a task in RunOnLoop; bumped at its start and its end.
    std::atomic<uint64_t> task_seq{0};
    // task_seq when its task set the watchdog's timer: that task counts as seen at its start.
    std::atomic<uint64_t> armed_seq{0};
    // Orders a hand-over against the end of the task it is for (both change owner / task_seq).
    std::mutex handover_mu;
    // The running task's AfterTask until one side claims it. Protected by handover_mu.
    AfterTask* after = nullptr;
  };

  // Starts a thread that runs `loop` as `generation`, counted in loop_threads_ already; false (and
  // logged) when the thread cannot be made.
  bool StartLoopThread(Loop* loop, uint64_t generation);
  static void RunLoop(Loop* loop, uint64_t generation);
  enum class HandOverResult { kNotNeeded, kHandedOver, kNoThread };
  // A fresh thread takes `loop` over from one blocked in a task (once per generation), in the slot
  // the task's start reserved, unless no thread can be made: then the task keeps the loop and its
  // slot.
  HandOverResult HandOver(Loop* loop, uint64_t generation);
  // Counts one more loop thread unless that would pass rpc_max_loop_threads.
  bool ReserveLoopThread();
  void WatchdogLoop();
  // Until the timer a starting task set has run out.
  void WaitWatchdogTimer();

  std::vector<std::unique_ptr<Loop>> loops_;  // constant after construction
  // Threads running loops: counted before one starts, uncounted when it leaves.
  std::atomic<int> loop_threads_{0};
  // 1 while the watchdog sleeps with no timer set; the task start that takes it sets the timer.
  std::atomic<uint32_t> watchdog_asleep_{0};
  int watchdog_timer_ = -1;  // timerfd, set in the constructor and never closed (the runtime stays)
  std::thread watchdog_;
  std::atomic<size_t> next_loop_{0};
  // The spans in which some loop was held, kept by the watchdog at its looks.
  mutable std::mutex held_mu_;
  internal::HeldClock held_;  // guarded by held_mu_
  std::unique_ptr<WorkerPool> workers_;
  std::unique_ptr<TimerThread> timer_;
};

}  // namespace rpc
}  // namespace tarn
}  // namespace quarn
