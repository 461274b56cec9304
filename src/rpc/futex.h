// Thin wrappers over the futex system call on a 32-bit atomic word, private to the runtime: a waiter
// parks in the kernel only while the word still holds the value it saw, so a wake-up between its
// check and its sleep is never lost.
#pragma once

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <ctime>

namespace quarn {
namespace tarn {
namespace rpc {
namespace internal {

static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t), "futex words are plain 32-bit words");

// Sleeps while *word == expected, at most `timeout` (null: no limit). Returns on a wake-up, a
// changed word, a signal or the time-out; callers re-check their condition.
inline void FutexWait(std::atomic<uint32_t>* word, uint32_t expected, const timespec* timeout = nullptr) {
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAIT_PRIVATE, expected, timeout, nullptr, 0);
}

inline void FutexWake(std::atomic<uint32_t>* word, int count) {
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAKE_PRIVATE, count, nullptr, nullptr, 0);
}

}  // namespace internal
}  // namespace rpc
}  // namespace tarn
}  // namespace quarn
