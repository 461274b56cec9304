// SafeTimer: runs callback objects (Context) at points of the steady clock on a thread of its own.
// The thread pool runs its once-a-second watchdog on one.
//
// Threading: any thread may add and cancel events; every operation on the schedule holds mutex_.
// Callbacks run on the timer thread without mutex_, one at a time and in time order, so a callback may
// add or cancel events of the same timer. ShutDown (and the destructor) must not run from a callback.
// Cancelled contexts are deleted under mutex_: a context's destructor must not call its timer.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <thread>

// Both classes live in the global namespace, as every user of the timer names them.

// A callback of the timer. Handing one to the timer hands over its ownership: the timer deletes it
// after it has run, when it is cancelled, or at once when the timer is shutting down.
class Context {
 public:
  Context() = default;
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  // The work; `r` is the result code handed over by Complete.
  virtual void Finish(int r) = 0;
  virtual ~Context() = default;
  // Runs Finish(r), then deletes this context. An override takes over the deletion.
  virtual void Complete(int r) {
    Finish(r);
    delete this;
  }
};

// Events with equal due times run in the order they were added. A context taken out to run can no
// longer be cancelled. Destroying a timer shuts it down first when its owner did not.
class SafeTimer {
 public:
  using Clock = std::chrono::steady_clock;

  // Starts the timer thread.
  SafeTimer();
  virtual ~SafeTimer();
  SafeTimer(const SafeTimer&) = delete;
  SafeTimer& operator=(const SafeTimer&) = delete;

  // Schedules `ctx` for `when`; returns `ctx`, or null when the timer is shutting down or `ctx` is
  // null (a non-null `ctx` has then been deleted). A context must not be added while it is pending.
  Context* AddEventAt(Clock::time_point when, Context* ctx);
  // AddEventAt(now + ms); a zero or negative delay makes the event due at once.
  Context* AddEventAfter(int32_t ms, Context* ctx);
  // Deletes a pending `ctx` without running it and returns true; false (nothing changed) when it is
  // not pending, also when it has already been taken out to run.
  bool CancelEvent(Context* ctx);
  // Deletes every pending context without running it, in ascending order of their addresses.
  void CancelAllEvents();
  // Stops the timer: from here on pending and newly added events are deleted unrun; joins the timer
  // thread. Later calls do nothing.
  void ShutDown();

 private:
  using Schedule = std::multimap<Clock::time_point, Context*>;

  void TimerThread();
  // Requires mutex_.
  void CancelAllLocked();

  std::mutex mutex_;
  std::condition_variable cond_;
  // Written under mutex_ so that no event can slip in after ShutDown has emptied the schedule.
  bool stop_ = false;

  // Protected by mutex_.
  Schedule schedule_;
  std::map<Context*, Schedule::iterator> events_;

  // Owner only.
  std::thread thread_;
};
