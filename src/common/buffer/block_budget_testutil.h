// ScopedBlockBudget: while it lives, new IOSlice blocks come from an allocator that gives `blocks` more
// blocks and then refuses, as a thread whose transport buffer domain is used up does; the appending
// operations then fail. It empties the calling thread's block cache first, so that the next block this
// thread needs is a new one; other threads' caches keep their room. At its end the plain heap allocator
// is installed again. Blocks keep the release function they were made with, so they may outlive it.
//
// Thread safety: one budget at a time in a process; the budget itself may be spent from any thread.
#pragma once

#include <atomic>
#include <cstdlib>

#include "common/buffer/ioslice.h"

namespace quarn {
namespace tarn {
namespace common {
namespace testutil {

class ScopedBlockBudget {
 public:
  explicit ScopedBlockBudget(int blocks) {
    Left().store(blocks);
    ioslice::remove_tls_block_chain();
    ioslice::set_handle_allocator(&Alloc, &Free);
  }
  ~ScopedBlockBudget() { ioslice::reset_block_allocator(); }
  ScopedBlockBudget(const ScopedBlockBudget&) = delete;
  ScopedBlockBudget& operator=(const ScopedBlockBudget&) = delete;

  // Blocks the allocator still gives before it refuses.
  static void Set(int blocks) { Left().store(blocks); }

 private:
  static std::atomic<int>& Left() {
    static std::atomic<int> left{0};
    return left;
  }
  static void* Alloc(size_t n, void** /*handle*/) { return Left().fetch_sub(1) > 0 ? malloc(n) : nullptr; }
  static void Free(void* memory) { free(memory); }
};

}  // namespace testutil
}  // namespace common
}  // namespace tarn
}  // namespace quarn
