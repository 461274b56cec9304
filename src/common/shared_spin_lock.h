// SharedSpinLock: a one-word reader/writer spin lock for short critical sections (a hash-table
// lookup or insertion), with writer preference. SharedLock: a scope guard holding it shared.
//
// Thread safety: every operation may run on any thread. The lock is not recursive and has no owner
// check: a thread must not request it in either mode while holding it exclusively, nor request it
// exclusively while holding it shared. Never hold it across anything that blocks.
#pragma once

#include <atomic>
#include <cstdint>

namespace quarn {
namespace tarn {
namespace common {

// The word holds three fields:
//   bits 0..15   threads holding the lock shared
//   bits 16..30  threads wanting it exclusively (waiting ones plus the holder)
//   bit 31       set while a thread holds it exclusively
// A writer announces itself before waiting, which keeps new readers out, and enters once the last
// reader has left. Waiting is a pure compare-and-swap loop: no sleeping, no yielding, no timeout.
// At most 65535 simultaneous readers and 32767 simultaneous writers; nothing comes close.
class SharedSpinLock {
 public:
  static constexpr uint32_t kReaderMask = 0x0000FFFFu;
  static constexpr uint32_t kWriterUnit = 0x00010000u;
  static constexpr uint32_t kWriterCountMask = 0x7FFF0000u;
  static constexpr uint32_t kWriterHeld = 0x80000000u;

  SharedSpinLock() = default;
  SharedSpinLock(const SharedSpinLock&) = delete;
  SharedSpinLock& operator=(const SharedSpinLock&) = delete;

  void lock_shared() {
    for (;;) {
      uint32_t cur = word_.load(std::memory_order_seq_cst);
      if ((cur & (kWriterCountMask | kWriterHeld)) != 0) continue;
      // The swap succeeds only from a word with no writer, so one that announced itself in between
      // sends this reader back to spinning.
      if (word_.compare_exchange_weak(cur, cur + 1, std::memory_order_seq_cst)) return;
    }
  }

  void unlock_shared() { word_.fetch_sub(1, std::memory_order_seq_cst); }

  void lock() {
    word_.fetch_add(kWriterUnit, std::memory_order_seq_cst);
    for (;;) {
      uint32_t cur = word_.load(std::memory_order_seq_cst);
      if ((cur & (kReaderMask | kWriterHeld)) != 0) continue;
      if (word_.compare_exchange_weak(cur, cur | kWriterHeld, std::memory_order_seq_cst)) return;
    }
  }

  // Adding 0x7FFF0000 clears bit 31 and takes one off the writer count in a single operation.
  void unlock() { word_.fetch_add(kWriterCountMask, std::memory_order_seq_cst); }

  // The raw word, for diagnostics and tests.
  uint32_t Value() const { return word_.load(std::memory_order_seq_cst); }

 private:
  std::atomic<uint32_t> word_{0};
};

// Scope guard holding a lock shared. lock()/unlock() make it usable with
// std::condition_variable_any, which releases and retakes it around a wait.
template <class Lock>
class SharedLock {
 public:
  SharedLock() = default;
  explicit SharedLock(Lock& lock) : lock_(&lock) { this->lock(); }
  SharedLock(const SharedLock&) = delete;
  SharedLock& operator=(const SharedLock&) = delete;
  ~SharedLock() { unlock(); }

  void lock() {
    if (lock_ != nullptr && !owns_) {
      lock_->lock_shared();
      owns_ = true;
    }
  }

  void unlock() {
    if (owns_) {
      lock_->unlock_shared();
      owns_ = false;
    }
  }

  bool owns_lock() const { return owns_; }

 private:
  Lock* lock_ = nullptr;
  bool owns_ = false;
};

}  // namespace common
}  // namespace tarn
}  // namespace quarn
