// Makes a std::mutex of glibc adaptive: a contended lock() spins briefly before it sleeps. The hot
// locks of the runtime (worker queue, timers, connection write queues) are held for a few dozen
// instructions, so sleeping and being woken costs far more than waiting. The mutex stays a
// std::mutex, usable with std::condition_variable.
//
// Call before the mutex is first used (in the owner's constructor).
#pragma once

#include <pthread.h>

#include <mutex>

namespace quarn {
namespace tarn {
namespace rpc {

inline void MakeAdaptive(std::mutex* mu) {
#if defined(__GLIBC__) && defined(PTHREAD_ADAPTIVE_MUTEX_INITIALIZER_NP)
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ADAPTIVE_NP);
  pthread_mutex_init(mu->native_handle(), &attr);
  pthread_mutexattr_destroy(&attr);
#else
  (void)mu;
#endif
}

}  // namespace rpc
}  // namespace tarn
}  // namespace quarn
