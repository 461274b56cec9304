// Helpers of the erasure-code tests: owned, aligned chunk buffers, the pinned data pattern, ready ISA
// codes over a cache of their own, and hex text of bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "common/erasure_code/isa/erasure_code_isa.h"
#include "rpc/iobuf.h"

namespace quarn {
namespace tarn {
namespace common {
namespace testutil {

// `count` buffers of `size` bytes each, 32-byte aligned, zeroed; freed with the set.
class ChunkSet {
 public:
  ChunkSet(int count, size_t size);
  ~ChunkSet();
  ChunkSet(const ChunkSet&) = delete;
  ChunkSet& operator=(const ChunkSet&) = delete;

  unsigned char* operator[](int i) const { return static_cast<unsigned char*>(bufs_[i]); }
  const std::vector<void*>& Pointers() const { return bufs_; }
  int count() const { return static_cast<int>(bufs_.size()); }
  size_t size() const { return size_; }
  std::string Bytes(int i) const { return std::string(reinterpret_cast<const char*>((*this)[i]), size_); }
  // Buffers [first, last) get bytes of a generator seeded with `seed`.
  void FillRandom(int first, int last, uint32_t seed);
  // Buffer i (i < k) gets byte j = (i x 29 + j x j x 7 + 1) mod 256: the pattern the golden parity of
  // this code was pinned with.
  void FillPattern(int k);

 private:
  std::vector<void*> bufs_;
  size_t size_;
};

// A ready ISA code of the matrix type (ErasureCodeIsaDefault::kVandermonde / kCauchy), over `cache` or a
// new cache of its own. Fails the test (and returns null) when init does not return 0.
std::shared_ptr<ErasureCodeIsaDefault> MakeIsaCode(int matrix, int k, int m,
                                                   std::shared_ptr<ErasureCodeIsaTableCache> cache = nullptr);

// A stripe of `code`: random data chunks (from `seed`) followed by the parity the code computed for them.
std::unique_ptr<ChunkSet> EncodedStripe(ErasureCode* code, size_t chunk_size, uint32_t seed);
// Decodes a copy of `stripe` with the chunks `lost` missing (their buffers scribbled over) through the raw
// decode, and expects every chunk to equal the stripe's.
void ExpectRebuilt(ErasureCode* code, const ChunkSet& stripe, const std::set<int>& lost);

// Lower-case hex of n bytes.
std::string Hex(const void* data, size_t n);
// n bytes of a generator seeded with `seed`.
std::string RandomBytes(size_t n, uint32_t seed);
// An IOBuf of the given parts, each in a block of its own (blocks not adjacent in memory).
rpc::IOBuf BlocksOf(const std::vector<std::string>& parts);

}  // namespace testutil
}  // namespace common
}  // namespace tarn
}  // namespace quarn
