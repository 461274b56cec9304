// A mutex whose contended lock() spins briefly before it sleeps (glibc's adaptive kind). The locks of
// the runtime taken on every call or stream frame (a client connection's call map, a stream's state,
// the stream registry, a connection's close status) are held for a few dozen instructions, so
// sleeping and being woken costs far more than waiting.
//
// AdaptiveMutex owns its pthread_mutex_t and initializes it exactly once, with the adaptive attribute,
// in its constructor. It is Lockable (std::lock_guard, std::unique_lock, std::scoped_lock) and waits
// with std::condition_variable_any. Where glibc has no adaptive kind it is a plain mutex.
//
// Threading: lock, try_lock and unlock may be called from any thread; the usual mutex rules hold (only
// the owner unlocks, no recursive locking).
#pragma once

#include <pthread.h>

#include <system_error>

namespace quarn {
namespace tarn {
namespace rpc {

class AdaptiveMutex {
 public:
  AdaptiveMutex() noexcept {
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
#if defined(__GLIBC__) && defined(PTHREAD_ADAPTIVE_MUTEX_INITIALIZER_NP)
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ADAPTIVE_NP);
#endif
    pthread_mutex_init(&mu_, &attr);
    pthread_mutexattr_destroy(&attr);
  }
  ~AdaptiveMutex() { pthread_mutex_destroy(&mu_); }

  AdaptiveMutex(const AdaptiveMutex&) = delete;
  AdaptiveMutex& operator=(const AdaptiveMutex&) = delete;

  // Throws std::system_error only where std::mutex would (a deadlock the library detects).
  void lock() {
    int rc = pthread_mutex_lock(&mu_);
    if (rc != 0) throw std::system_error(rc, std::generic_category(), "AdaptiveMutex::lock");
  }
  bool try_lock() noexcept { return pthread_mutex_trylock(&mu_) == 0; }
  void unlock() noexcept { pthread_mutex_unlock(&mu_); }

  pthread_mutex_t* native_handle() noexcept { return &mu_; }

 private:
  pthread_mutex_t mu_;
};

}  // namespace rpc
}  // namespace tarn
}  // namespace quarn
