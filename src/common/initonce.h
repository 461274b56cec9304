// InitOnce: a process-wide initialisation and its teardown, shared by several holders. The first
// Initialize runs DoInit and later ones reuse its result (a failure too: it is remembered, not
// retried); the Shutdown that releases the last hold runs DoShutdown. From a count of 0 a new
// Initialize starts a new cycle. InitOnceFunctional takes the two steps as function objects.
//
// Thread safety: Initialize and Shutdown may be called from any thread; one mutex serialises them and
// DoInit / DoShutdown run under it, so concurrent Initialize callers wait for the first DoInit and all
// return its result. The steps must not call Initialize or Shutdown of the same object (the mutex is
// not recursive).
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>

namespace quarn {
namespace tarn {
namespace common {

class InitOnce {
 public:
  InitOnce() = default;
  InitOnce(const InitOnce&) = delete;
  InitOnce& operator=(const InitOnce&) = delete;

  // The result of the cycle's first DoInit.
  virtual int Initialize();
  virtual void Shutdown();

  // Holders not yet released; for tests and logs.
  int32_t count() const;

 protected:
  // Both run under mutex_, called only by Initialize and Shutdown.
  virtual int DoInit() = 0;
  virtual void DoShutdown() = 0;
  // Not virtual: holders are statics of their concrete type, never deleted through the base.
  ~InitOnce() = default;

 private:
  mutable std::mutex mutex_;
  int32_t init_ret_ = 0;    // guarded by mutex_
  int32_t init_count_ = 0;  // guarded by mutex_; never below 0
};

class InitOnceFunctional final : public InitOnce {
 public:
  // Neither function may be empty: calling an empty one throws std::bad_function_call to the caller of
  // Initialize or Shutdown, with the count unchanged.
  InitOnceFunctional(std::function<int()> init_func, std::function<void()> shutdown_func)
      : init_func_(std::move(init_func)), shutdown_func_(std::move(shutdown_func)) {}
  // Runs neither function: a static still held at exit does not tear down.
  ~InitOnceFunctional() = default;

 protected:
  int DoInit() override { return init_func_(); }
  void DoShutdown() override { shutdown_func_(); }

 private:
  const std::function<int()> init_func_;
  const std::function<void()> shutdown_func_;
};

}  // namespace common
}  // namespace tarn
}  // namespace quarn
