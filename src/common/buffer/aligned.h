// Heap memory with a power-of-two alignment, and a record describing it that a buffer can adopt with its
// own release function. Any thread.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quarn {
namespace tarn {
namespace common {

// Aligned memory and how to release it.
struct BlockMem {
  void* data;
  uint64_t size;
  void (*deleter)(void*);  // always AlignedFree
  uint64_t reserved;       // always 0
};

// `size` bytes aligned to `alignment` (a power of two and a multiple of the pointer size; size > 0: both
// are fatal assertions), or null when memory is exhausted.
void* AlignedAlloc(size_t alignment, size_t size);
void AlignedFree(void* p);
// Note the order: size first.
BlockMem BlockMem_AllocateAligned(size_t size, size_t alignment);

}  // namespace common
}  // namespace tarn
}  // namespace quarn
