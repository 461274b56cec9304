// Aligned allocation over the C library's aligned_alloc.
#include "common/buffer/aligned.h"

#include <cstdint>
#include <cstdlib>

#include "common/assertion.h"

namespace quarn {
namespace tarn {
namespace common {

void* AlignedAlloc(size_t alignment, size_t size) {
  TARN_ASSERT(!(alignment & (alignment - 1)));
  TARN_ASSERT(alignment % sizeof(void *) == 0);
  TARN_ASSERT(size > 0);
  // C11 wants the size to be a multiple of the alignment (sanitizers enforce it); glibc does not care.
  // A size that cannot be rounded up is beyond any memory: rounding would wrap to a tiny request.
  if (alignment != 0 && size > SIZE_MAX - (alignment - 1)) return nullptr;
  const size_t request = alignment == 0 ? size : (size + alignment - 1) & ~(alignment - 1);
  void* ptr = aligned_alloc(alignment, request);
  if (ptr != nullptr) TARN_ASSERT(!(reinterpret_cast<uintptr_t>(ptr) & (alignment - 1)));
  return ptr;
}

void AlignedFree(void* p) { free(p); }

BlockMem BlockMem_AllocateAligned(size_t size, size_t alignment) {
  return BlockMem{AlignedAlloc(alignment, size), size, &AlignedFree, 0};
}

}  // namespace common
}  // namespace tarn
}  // namespace quarn
