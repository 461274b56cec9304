// One-shot futures and promises through which every coordinator operation answers.
//
// A Promise<T> and any number of Future<T> copies share one FutureState<T>. The backend completes the
// state once (a value, or a break when the promise goes away without one), from whichever thread it
// runs on; the caller either blocks in Get() or attaches one continuation with Then(), which runs on
// the completing thread before blocked Get() callers wake. Misuse throws std::runtime_error with the
// texts "Invalid Future.", "Result of Future retrieved already." and "Broken promise"; these are the
// only exceptions of the coordinator results.
//
// Thread safety: every member may be called from any thread. Only one Get() per state succeeds.
// A continuation may call Get() on the future it receives and may start further coordinator calls,
// but must not block for long: it holds up the backend's completion thread.
//
// Call deadlines: while a CallDeadline is in scope on a thread, a Get() on that thread waits for a
// pending state only until the deadline and then throws "coordinator call deadline passed" (the
// operation goes on in the backend; its answer is dropped). A task that makes several calls in a row
// on a pool whose watchdog ends the process takes one deadline for all of them, so that a stalled
// coordinator fails the task instead of ending the process.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <stdexcept>
#include <utility>

#include "common/clock.h"

namespace quarn {
namespace tarn {
namespace common {
namespace coordinator {
namespace future {

template <typename T>
class Future;

// The text of the exception a Get() throws once the thread's call deadline has passed.
inline constexpr char kCallDeadlinePassed[] = "coordinator call deadline passed";

// One deadline for the coordinator waits of the current thread, for as long as the object lives (it
// must die on the thread that made it). Scopes nest; an inner one never extends the outer's deadline,
// except one made with OwnBudget.
class CallDeadline {
 public:
  // Marks a scope that takes its own deadline even where an outer one is earlier or has passed.
  struct OwnBudget {};

  CallDeadline(std::shared_ptr<Clock> clock, int64_t deadline_ns)
      : clock_(std::move(clock)), deadline_ns_(deadline_ns), outer_(current_) {
    if (outer_ != nullptr && outer_->deadline_ns_ < deadline_ns_) {
      clock_ = outer_->clock_;
      deadline_ns_ = outer_->deadline_ns_;
    }
    current_ = this;
  }
  // For the undoing of work that an outer deadline cut short: that work must still get its time.
  CallDeadline(std::shared_ptr<Clock> clock, int64_t deadline_ns, OwnBudget)
      : clock_(std::move(clock)), deadline_ns_(deadline_ns), outer_(current_) {
    current_ = this;
  }
  ~CallDeadline() { current_ = outer_; }
  CallDeadline(const CallDeadline&) = delete;
  CallDeadline& operator=(const CallDeadline&) = delete;

  // The deadline in force on this thread, or null.
  static const CallDeadline* Current() { return current_; }
  // Nanoseconds left of the deadline in force (0 once it has passed); `otherwise` without one.
  static int64_t RemainingNs(int64_t otherwise) {
    if (current_ == nullptr) return otherwise;
    return std::max<int64_t>(current_->deadline_ns_ - current_->clock_->NowNs(), 0);
  }

  Clock& clock() const { return *clock_; }
  int64_t deadline_ns() const { return deadline_ns_; }

  // While one lives, the time it lasts does not count against the deadlines in force on this thread:
  // for a wait that its own time-out bounds (a fan-out to servers), so that the calls after it keep
  // their share.
  class Excluded {
   public:
    Excluded() : start_ns_(current_ != nullptr ? current_->clock_->NowNs() : 0) {}
    ~Excluded() {
      if (current_ == nullptr) return;
      const int64_t spent = current_->clock_->NowNs() - start_ns_;
      for (CallDeadline* deadline = current_; deadline != nullptr; deadline = deadline->outer_) {
        deadline->deadline_ns_ += spent;
      }
    }
    Excluded(const Excluded&) = delete;
    Excluded& operator=(const Excluded&) = delete;

   private:
    const int64_t start_ns_;
  };

 private:
  std::shared_ptr<Clock> clock_;
  int64_t deadline_ns_;
  CallDeadline* const outer_;
  static inline thread_local CallDeadline* current_ = nullptr;
};

template <typename T>
class FutureState : public std::enable_shared_from_this<FutureState<T>> {
 public:
  enum Status : int32_t { kPending = 0, kValue = 1, kBroken = 2 };

  FutureState() = default;
  FutureState(const FutureState&) = delete;
  FutureState& operator=(const FutureState&) = delete;

  // Only the first completion (value or break) has an effect.
  void SetResult(const T& value) {
    std::call_once(once_, [&] { Complete(kValue, [&] { result_ = value; }); });
  }
  void SetResult(T&& value) {
    std::call_once(once_, [&] { Complete(kValue, [&] { result_ = std::move(value); }); });
  }
  void BreakPromise() {
    std::call_once(once_, [&] { Complete(kBroken, [] {}); });
  }

  // Drops a continuation that was stored but never ran (the promise is going away).
  void DropContinuation() {
    std::function<void()> dropped;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      dropped.swap(continuation_);
    }
  }

 private:
  friend class Future<T>;

  template <typename Store>
  void Complete(Status status, Store store) {
    std::function<void()> continuation;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      store();
      status_ = status;
      completer_ = std::this_thread::get_id();
      continuation.swap(continuation_);
    }
    if (continuation) continuation();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      delivered_ = true;
    }
    cv_.notify_all();
  }

  T Get() {
    std::unique_lock<std::mutex> lock(mutex_);
    // A Get() that arrives while the continuation runs waits for it too, except on the completing thread
    // itself (a continuation may Get() the future it receives).
    auto done = [this] { return status_ != kPending && (delivered_ || completer_ == std::this_thread::get_id()); };
    if (const CallDeadline* deadline = CallDeadline::Current()) {
      if (!deadline->clock().WaitUntil(lock, cv_, deadline->deadline_ns(), done)) {
        throw std::runtime_error(kCallDeadlinePassed);
      }
    } else {
      cv_.wait(lock, done);
    }
    uint8_t expected = 0;
    if (!retrieved_.compare_exchange_strong(expected, 1)) {
      throw std::runtime_error("Result of Future retrieved already.");
    }
    if (status_ == kBroken) throw std::runtime_error("Broken promise");
    return result_;
  }

  // Runs callback at once when the state is already complete (a broken state included, so that
  // continuation chains learn of every outcome); otherwise stores it unless one is stored already.
  void Then(std::function<void(Future<T>)> callback) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (status_ != kPending) {
      lock.unlock();
      callback(Future<T>(this->shared_from_this()));
      return;
    }
    if (continuation_) return;
    std::weak_ptr<FutureState<T>> weak = this->weak_from_this();
    continuation_ = [weak, callback = std::move(callback)] {
      if (auto state = weak.lock()) callback(Future<T>(std::move(state)));
    };
  }

  std::once_flag once_;
  std::atomic<uint8_t> retrieved_{0};
  std::mutex mutex_;
  std::condition_variable cv_;
  // Protected by mutex_.
  Status status_ = kPending;
  // Set once the continuation (if any) has returned; completer_ is the thread that ran it.
  bool delivered_ = false;
  std::thread::id completer_;
  T result_{};
  std::function<void()> continuation_;
};

template <typename T>
class Future {
 public:
  // An invalid future: Get() throws "Invalid Future.", Then() does nothing.
  Future() = default;
  explicit Future(std::shared_ptr<FutureState<T>> state) : state_(std::move(state)) {}

  bool Valid() const { return state_ != nullptr; }

  // Blocks until the state completes (or the thread's call deadline passes: see CallDeadline), then
  // returns a copy of the result. Succeeds once per state.
  T Get() const {
    if (!state_) throw std::runtime_error("Invalid Future.");
    return state_->Get();
  }

  // Arranges for callback to receive a future on this state once it is complete: at once on this
  // thread when it already is (with a value or broken), else on the completing thread. A state keeps
  // at most one continuation; a second Then() while one is stored is ignored.
  void Then(std::function<void(Future<T>)> callback) const {
    if (state_) state_->Then(std::move(callback));
  }

 private:
  std::shared_ptr<FutureState<T>> state_;
};

template <typename T>
class Promise {
 public:
  Promise() : state_(std::make_shared<FutureState<T>>()) {}
  Promise(const Promise&) = delete;
  Promise& operator=(const Promise&) = delete;
  Promise(Promise&&) noexcept = default;
  Promise& operator=(Promise&& other) noexcept {
    if (this != &other) {
      Abandon();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  // Breaks the state when no value was set, so waiters learn "Broken promise".
  ~Promise() { Abandon(); }

  Future<T> GetFuture() const { return Future<T>(state_); }
  void SetResult(const T& value) { state_->SetResult(value); }
  void SetResult(T&& value) { state_->SetResult(std::move(value)); }

 private:
  void Abandon() {
    if (!state_) return;
    state_->BreakPromise();
    state_->DropContinuation();
    state_.reset();
  }

  std::shared_ptr<FutureState<T>> state_;
};

// Waits for the result of future like Get() (a failure is rethrown, and the thread's call deadline
// bounds the wait: kCallDeadlinePassed), but returns nothing once stopping is set, which it looks at
// every 50 ms. The answer arrives through a box that outlives this wait: a call abandoned at shut-down
// completes into it later. For a service's own thread whose stop must not wait for a coordinator that
// was cut off without a reset and answers nothing for minutes. Takes the future's one continuation.
template <typename T>
std::optional<T> GetUnlessStopping(const Future<T>& future, const std::atomic<bool>& stopping) {
  if (!future.Valid()) throw std::runtime_error("Invalid Future.");
  struct Box {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<T> result;
    std::exception_ptr failure;
  };
  auto box = std::make_shared<Box>();
  future.Then([box](Future<T> done) {
    std::lock_guard<std::mutex> lock(box->mu);
    try {
      box->result = done.Get();
    } catch (...) {
      box->failure = std::current_exception();
    }
    box->cv.notify_all();
  });
  std::unique_lock<std::mutex> lock(box->mu);
  while (!box->result && !box->failure) {
    if (stopping.load()) return std::nullopt;
    if (CallDeadline::RemainingNs(1) == 0) throw std::runtime_error(kCallDeadlinePassed);
    box->cv.wait_for(lock, std::chrono::milliseconds(50));
  }
  if (box->failure) std::rethrow_exception(box->failure);
  return std::move(box->result);
}

// A future that is already complete with value.
template <typename T>
Future<T> MakeReadyFuture(T value) {
  Promise<T> promise;
  promise.SetResult(std::move(value));
  return promise.GetFuture();
}

}  // namespace future
}  // namespace coordinator
}  // namespace common
}  // namespace tarn
}  // namespace quarn
