// Stackful coroutines: straight-line code that suspends while it waits for a timer, a remote call or a
// child coroutine, and is resumed on its own thread when the awaited event arrives.
//
// Threading: a coroutine belongs to the one thread of its CoroutineEnv. Prepare, Run, Suspend,
// Resume, SleepMs, Call and the environment's AddTimer run on that thread and take no lock. Other
// threads reach a coroutine only through CoroutineEnv::AsyncResume (or Run), which queue work onto the
// environment's thread. GetSign may be called from any thread.
//
// Signs: every suspension is paired with the resumption meant for it by a fresh number (GetSign). A
// Resume whose sign is not the one the coroutine is suspended with (a late timer, a repeated
// completion, a wake-up that arrives before the coroutine has suspended) does nothing.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <utility>

#include <boost/core/noncopyable.hpp>

#include "common/assertion.h"
#include "common/error.h"

namespace quarn {
namespace tarn {
namespace common {
namespace coroutine {

// A fresh sign from one process-wide counter; the first is 1 (the counter wraps after 2^32 values).
unsigned GetSign();

// At most this many stacks of ended coroutines are kept per thread for reuse (see CoroutineBase).
constexpr size_t kCachedStacks = 4;
// How many the calling thread keeps now.
size_t KeptStacks();

class CoroutineEnv;

// Base of every coroutine. Always owned through std::shared_ptr: Prepare and GenResumeCallback throw
// std::bad_weak_ptr otherwise. Each coroutine runs its body (CoEntry) at most once, on a 128 KiB stack of
// its own that lives until the object is destroyed. The stack is mapped with a guard page below it, so
// a body that overflows it dies at once with SIGSEGV instead of corrupting memory. The thread that
// destroys a coroutine keeps its stack, guard page and all, for the next coroutine made on it (up to
// kCachedStacks), and unmaps them as it ends.
//
// Lifetime: whoever may still deliver an event to a coroutine (a resume callable, a job queued by
// Spawn or AsyncResume) holds a strong reference to it, so a suspended coroutine lives as long as an
// event for it is outstanding. A bound coroutine keeps what its environment's Hold returned, so an
// environment that hands out such a hold outlives every coroutine bound to it. Destroying a coroutine
// whose body has not finished unwinds its stack (the destructors of the objects on it run) and logs the
// abnormal state.
//
// Exceptions: an exception that leaves CoEntry or the completion callback ends the body (the state
// stays running, the callback is not called) and is thrown again from the Run or Resume that had
// entered the coroutine.
class CoroutineBase : private boost::noncopyable, public std::enable_shared_from_this<CoroutineBase> {
 public:
  enum State : uint32_t {
    kCreated = 0,
    kPrepared = 1,  // parked at the entry of its body
    kRunning = 2,
    kSuspended = 3,
    kFinished = 4,
  };
  // Called on the environment's thread, still on the coroutine's stack, when the body has returned.
  using Callback = std::function<void(CoroutineBase*, int)>;

  static constexpr size_t kStackSize = 131072;

  CoroutineBase();
  virtual ~CoroutineBase();

  // The body; its value becomes result().
  virtual int CoEntry(std::weak_ptr<CoroutineBase> self) = 0;

  // Binds to `env` and keeps its Hold until the coroutine is destroyed or bound elsewhere.
  void BindEnv(CoroutineEnv* env);
  // Installs `callback` only when none is installed yet.
  void SetCallback(Callback callback);

  // Makes the stack and parks the coroutine at the entry of its body (state prepared). Throws
  // std::bad_weak_ptr when the object is not owned by a shared pointer, std::bad_alloc when the
  // stack cannot be had.
  void Prepare();
  // First entry after Prepare (CoroutineEnv::Spawn arranges it); returns when the body suspends or
  // ends. Does nothing once the body has ended.
  void Run();
  // Called by the body only: parks it under `sign` until a matching Resume.
  void Suspend(unsigned sign);
  // Enters the coroutine when it is suspended under exactly `sign`; returns when it suspends again or
  // finishes. Does nothing in every other case.
  void Resume(unsigned sign);

  // A callable that resumes this coroutine under a fresh sign, stored through `sign`; empty when
  // `sign` is null. It holds a strong reference to the coroutine.
  std::function<void()> GenResumeCallback(unsigned* sign);
  // The same as a completion callback: it stores the result through `result` (when not null) first.
  Callback GenResumeCallback(unsigned* sign, int* result);

  // Suspends for `ms` milliseconds through the environment's timer; 0 returns at once.
  void SleepMs(unsigned ms);
  // On the environment's thread, from outside the coroutine: ends a SleepMs in progress at once (the
  // body runs on from it until it suspends again or ends). False, doing nothing, when the coroutine is
  // not sleeping. The sleep's timer, firing later, finds its sign stale.
  bool CutSleep();
  // Starts `child` (constructed, never prepared) in this coroutine's environment and waits for its
  // result. When the environment refuses to start it, returns the environment's code at once without
  // suspending.
  int Call(std::shared_ptr<CoroutineBase>&& child);
  // Constructs a Co from `args` and calls it as above.
  template <typename Co, typename... Args>
  int Call(Args&&... args) {
    std::shared_ptr<CoroutineBase> child(new Co(std::forward<Args>(args)...));
    return Call(std::move(child));
  }

  uint32_t state() const { return state_; }
  int result() const { return result_; }
  unsigned sign() const { return sign_; }
  CoroutineEnv* env() const { return env_; }

 private:
  // The entering side of the coroutine pair and the leaving side that the body received.
  struct Handle;

  // Touched only on the environment's thread.
  uint32_t state_;
  std::unique_ptr<Handle> handle_;
  Callback callback_;
  int result_;
  unsigned sign_;
  unsigned sleep_sign_ = 0;  // the sign of the SleepMs in progress, else 0
  CoroutineEnv* env_;  // not owned
  // Released after the destructor has unwound the stack, which may still use the environment.
  std::shared_ptr<void> env_hold_;
};

// The thread that coroutines run on, as its implementer defines it. Run may be called from any thread,
// AddTimer only on the environment's thread.
class CoroutineEnv {
 public:
  virtual ~CoroutineEnv() = default;

  // Runs `fn` on the environment's thread once `ms` milliseconds have passed; returns 0.
  virtual int AddTimer(std::function<void()>&& fn, unsigned ms) = 0;
  // What every coroutine bound to this environment keeps until it is destroyed: an environment owned
  // through a std::shared_ptr returns one to itself, so that no late completion finds it gone. The
  // default, empty, leaves the lifetime to the environment's owner.
  virtual std::shared_ptr<void> Hold() { return nullptr; }
  // Queues `fn` to run on the environment's thread: 0 when accepted, otherwise a non-zero error code
  // (the job is then dropped, with what it holds).
  virtual int Run(std::function<void()>&& fn) = 0;

  // Binds `co` to this environment, installs `callback` when it is not empty, prepares `co` and queues
  // its first entry. Returns Run's code: on refusal the coroutine stays prepared and is dropped.
  int Spawn(std::shared_ptr<CoroutineBase>&& co, CoroutineBase::Callback&& callback);
  // Queues Resume(sign) of `co` onto the environment's thread; Run's code. Safe from any thread.
  int AsyncResume(std::shared_ptr<CoroutineBase>&& co, unsigned sign);
};

// A coroutine whose body is a callable.
class AnonymousCoroutine : public CoroutineBase {
 public:
  using Entry = std::function<int(std::weak_ptr<CoroutineBase>)>;
  explicit AnonymousCoroutine(Entry entry) : entry_(std::move(entry)) {}

  // Keeps itself alive while the entry runs; an empty entry throws std::bad_function_call.
  int CoEntry(std::weak_ptr<CoroutineBase> self) override;

 private:
  Entry entry_;
};

// Fan-out from a running coroutine (the parent): starts child coroutines in the parent's environment
// and hands their result codes back one at a time, in the order in which the children finish, each
// with the tag the parent gave its target. It applies no stop rule and no time limit: the parent takes
// results until it has what it needs or Collect reports kCoroutineCollectorEmpty.
//
// Only the parent calls AddTarget and Collect, from its own body. Every child's completion handler
// holds the parent and the collector, so both outlive the children that are still to report. All of
// it runs on the environment's one thread.
template <typename T>
class Collector : public std::enable_shared_from_this<Collector<T>> {
 public:
  static std::shared_ptr<Collector> Create(const std::shared_ptr<CoroutineBase>& parent) {
    return std::shared_ptr<Collector>(new Collector(parent));
  }

  Collector(const Collector&) = delete;
  Collector& operator=(const Collector&) = delete;

  // Starts `child` (constructed, never prepared) for the target `tag`. 0 when it was started; else the
  // code with which the environment refused it, which also becomes that target's result. The last
  // argument has no effect.
  int AddTarget(std::shared_ptr<CoroutineBase>&& child, const T& tag, unsigned int /*unused*/) {
    unsigned child_sign = GetSign();
    std::shared_ptr<CoroutineBase> parent = parent_.lock();
    TARN_ASSERT(parent != nullptr);
    std::shared_ptr<Collector> self = this->shared_from_this();
    CoroutineBase::Callback handler = [child_sign, parent, self](CoroutineBase*, int code) {
      self->OnChildDone(child_sign, code, parent.get());
    };
    int ret = parent->env()->Spawn(std::move(child), std::move(handler));
    if (ret != 0) {
      results_.emplace_back(ret, tag);
      return ret;
    }
    running_.emplace(child_sign, tag);
    spawned_.fetch_add(1);
    return 0;
  }

  // The next finished target's code into `ret` and tag into `tag`, suspending the parent while none
  // is ready but children still run. Returns how many results are still to come after this one.
  // When nothing is left: `ret` is -kCoroutineCollectorEmpty, `tag` untouched, 0 returned.
  int Collect(int& ret, T& tag) {
    if (spawned_.load() != finished_.load()) {
      // A raw pointer: a strong one on the parent's own stack would keep it alive from within.
      CoroutineBase* parent = parent_.lock().get();
      TARN_ASSERT(parent != nullptr);
      while (results_.empty()) parent->Suspend(sign_);
    } else if (results_.empty()) {
      ret = -error::kCoroutineCollectorEmpty;
      return 0;
    }
    ret = results_.front().first;
    tag = results_.front().second;
    results_.pop_front();
    return static_cast<int>(results_.size() + spawned_.load() - finished_.load());
  }

 private:
  explicit Collector(const std::shared_ptr<CoroutineBase>& parent) : parent_(parent), sign_(GetSign()) {}

  // On the environment's thread, at the end of a child's body.
  void OnChildDone(unsigned child_sign, int code, CoroutineBase* parent) {
    auto it = running_.find(child_sign);
    if (it == running_.end()) return;
    results_.emplace_back(code, it->second);
    finished_.fetch_add(1);
    running_.erase(it);
    // Takes effect only while the parent waits inside Collect; otherwise the result waits here.
    parent->Resume(sign_);
  }

  const std::weak_ptr<CoroutineBase> parent_;
  // Touched only on the environment's thread.
  std::map<uint32_t, T> running_;                // child's sign -> tag
  std::deque<std::pair<int32_t, T>> results_;    // finished, not yet taken, in completion order
  std::atomic<uint64_t> finished_{0};            // moved from running_ to results_
  std::atomic<uint64_t> spawned_{0};             // children started
  const uint32_t sign_;                          // the parent's wait inside Collect
};

}  // namespace coroutine
}  // namespace common
}  // namespace tarn
}  // namespace quarn
