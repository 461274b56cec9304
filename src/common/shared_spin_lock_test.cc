// Tests of SharedSpinLock: writer preference, the word's fields, mutual exclusion under load.
#include "common/shared_spin_lock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

namespace quarn {
namespace tarn {
namespace common {
namespace {

// Drives the spin lock by watching its raw word: a test spins on Value() until the word shows that
// another thread has announced itself, then checks who is inside. This works without sleeps
// because a waiting writer appears in the writer count before it enters. Atomic flags report entry
// between threads, and a final zero word shows that acquisitions and releases balanced. The
// contention test relies instead on plain counters that only the lock protects.
constexpr uint32_t kWriterUnit = SharedSpinLock::kWriterUnit;
constexpr uint32_t kWriterHeld = SharedSpinLock::kWriterHeld;

template <class Pred>
void SpinUntil(Pred pred) {
  while (!pred()) std::this_thread::yield();
}

TEST(SharedSpinLockTest, WordReturnsToZero) {
  SharedSpinLock lock;
  lock.lock();
  EXPECT_EQ(lock.Value(), kWriterUnit | kWriterHeld);
  // The word is 0x80010000 here; adding 0x7FFF0000 carries out of 32 bits and leaves 0.
  lock.unlock();
  EXPECT_EQ(lock.Value(), 0u);
  lock.lock_shared();
  lock.lock_shared();
  EXPECT_EQ(lock.Value(), 2u);
  lock.unlock_shared();
  lock.unlock_shared();
  EXPECT_EQ(lock.Value(), 0u);
}

TEST(SharedSpinLockTest, WriterWaitsForReaderAndBlocksLaterReaders) {
  SharedSpinLock lock;
  std::atomic<bool> writer_in{false};
  std::atomic<bool> reader2_in{false};

  lock.lock_shared();
  std::thread writer([&] {
    lock.lock();
    writer_in = true;
    SpinUntil([&] { return !writer_in.load(); });  // the main thread says when to leave
    lock.unlock();
  });
  SpinUntil([&] { return lock.Value() == (kWriterUnit | 1u); });  // announced, waiting for the reader

  std::thread reader2([&] {
    lock.lock_shared();
    reader2_in = true;
    lock.unlock_shared();
  });
  EXPECT_FALSE(writer_in.load());
  // Holds whether reader2 is already spinning or has not started yet, so no wait is needed before
  // it.
  EXPECT_FALSE(reader2_in.load());

  lock.unlock_shared();
  SpinUntil([&] { return writer_in.load(); });
  // The writer cannot have left: it stays inside until writer_in is cleared below.
  EXPECT_EQ(lock.Value() & kWriterHeld, kWriterHeld);
  EXPECT_FALSE(reader2_in.load());  // writer preference: the later reader is still out

  writer_in = false;  // let the writer unlock
  writer.join();
  reader2.join();
  EXPECT_TRUE(reader2_in.load());
  EXPECT_EQ(lock.Value(), 0u);
}

TEST(SharedSpinLockTest, SecondWriterCountedWhileWaiting) {
  SharedSpinLock lock;
  std::atomic<bool> second_in{false};
  lock.lock();
  std::thread second([&] {
    lock.lock();
    second_in = true;
    lock.unlock();
  });
  SpinUntil([&] { return lock.Value() == (2 * kWriterUnit | kWriterHeld); });
  EXPECT_FALSE(second_in.load());
  // Takes the word from 0x80020000 to 0x00010000: the held bit clears and the second writer
  // remains counted, free to enter.
  lock.unlock();
  second.join();
  EXPECT_TRUE(second_in.load());
  EXPECT_EQ(lock.Value(), 0u);
}

TEST(SharedSpinLockTest, ExcludesUnderContention) {
  SharedSpinLock lock;
  // Two counters that writers always change together; a reader must never see them differ.
  uint64_t a = 0;
  // Deliberately not atomic: the lock alone must order these accesses.
  uint64_t b = 0;
  std::atomic<bool> torn{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20000; ++i) {
        std::lock_guard<SharedSpinLock> guard(lock);
        ++a;
        ++b;
      }
    });
    threads.emplace_back([&] {
      for (int i = 0; i < 20000; ++i) {
        SharedLock<SharedSpinLock> guard(lock);
        if (a != b) torn = true;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_FALSE(torn.load());
  // Four writers times 20000 rounds; a lost increment would leave less.
  EXPECT_EQ(a, 80000u);
  EXPECT_EQ(lock.Value(), 0u);
}

TEST(SharedSpinLockTest, SharedLockGuardRelocks) {
  SharedSpinLock lock;
  {
    SharedLock<SharedSpinLock> guard(lock);
    EXPECT_TRUE(guard.owns_lock());
    guard.lock();  // already held: no second reference
    EXPECT_EQ(lock.Value(), 1u);
    guard.unlock();
    EXPECT_EQ(lock.Value(), 0u);
    guard.lock();
    EXPECT_EQ(lock.Value(), 1u);
  }
  EXPECT_EQ(lock.Value(), 0u);
}

}  // namespace
}  // namespace common
}  // namespace tarn
}  // namespace quarn
