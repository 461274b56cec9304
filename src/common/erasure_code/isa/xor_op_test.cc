// Tests of the XOR routines: every way of working (AVX-512, AVX2 and SSE2 blocks, 16-byte words, bytes) gives the plain
// XOR for sizes around the block and word boundaries, and unaligned regions never reach the aligned
// loads (which would fault).
#include "common/erasure_code/isa/xor_op.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/crc/arch_probe.h"
#include "common/erasure_code/erasure_code_testutil.h"

namespace quarn {
namespace tarn {
namespace common {
namespace {

using testutil::ChunkSet;

// Sets a processor flag for one scope.
class FlagScope {
 public:
  FlagScope(int* flag, int value) : flag_(flag), saved_(*flag) { *flag = value; }
  ~FlagScope() { *flag_ = saved_; }

 private:
  int* flag_;
  int saved_;
};

std::string PlainXor(const std::vector<unsigned char*>& src, unsigned size) {
  std::string out(size, '\0');
  for (unsigned j = 0; j < size; ++j) {
    unsigned char x = 0;
    for (unsigned char* s : src) x ^= s[j];
    out[j] = static_cast<char>(x);
  }
  return out;
}

TEST(XorOpTest, EveryPathGivesThePlainXor) {
  ASSERT_EQ(tarn_arch_probed, 1);  // the load-time probe ran before main
  ASSERT_EQ(tarn_arch_intel_sse2, 1);  // every x86-64 processor has SSE2
  const int has_avx2 = tarn_xor_avx2;
  const int has_avx512 = tarn_xor_avx512;
  const struct {
    const char* path;
    int sse2;
    int avx2;
    int avx512;
    size_t offset;  // added to the address of source 0, or of the parity when `parity_offset`
    bool parity_offset;
  } paths[] = {
      {"avx512 and avx2", 1, 1, 1, 0, false},
      {"avx2", 1, 1, 0, 0, false},
      {"sse2", 1, 0, 0, 0, false},
      {"sse2, avx512 flag set", 1, 0, 1, 0, false},
      {"16-byte words", 0, 0, 0, 0, false},
      {"16-byte words, avx2 and avx512 flags set", 0, 1, 1, 0, false},
      {"bytes: source 8 bytes off", 1, 1, 1, 8, false},
      {"bytes: parity 1 byte off", 1, 1, 1, 1, true},
      {"bytes without sse2", 0, 0, 0, 8, false},
  };
  for (const auto& path : paths) {
    // A processor without AVX2 or AVX-512 has only the other ways.
    if ((path.avx2 != 0 && has_avx2 == 0) || (path.avx512 != 0 && has_avx512 == 0)) continue;
    FlagScope sse2(&tarn_arch_intel_sse2, path.sse2);
    FlagScope avx2(&tarn_xor_avx2, path.avx2);
    FlagScope avx512(&tarn_xor_avx512, path.avx512);
    // Around the 64-byte and 128-byte blocks: 128-byte blocks alone, then with a 64-byte block after them.
    for (unsigned size : {0u, 1u, 63u, 64u, 100u, 128u, 200u, 448u, 4101u}) {
      for (int n = 1; n <= 5; ++n) {
        ChunkSet buffers(n + 1, size + 16);
        buffers.FillRandom(0, n + 1, size * 7 + n);
        std::vector<unsigned char*> src;
        for (int i = 0; i < n; ++i) {
          src.push_back(buffers[i] + (i == 0 && !path.parity_offset ? path.offset : 0));
        }
        unsigned char* parity = buffers[n] + (path.parity_offset ? path.offset : 0);
        const std::string before(reinterpret_cast<char*>(parity), size);
        region_xor(src.data(), parity, n, size);
        const std::string expected = size == 0 ? before : PlainXor(src, size);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(parity), size), expected)
            << path.path << " size " << size << " sources " << n;
      }
    }
  }
}

TEST(XorOpTest, NothingToDoLeavesTheParity) {
  ChunkSet buffers(2, 64);
  buffers.FillRandom(0, 2, 1);
  const std::string before = buffers.Bytes(1);
  unsigned char* src[] = {buffers[0]};
  region_xor(src, buffers[1], 0, 64);
  region_xor(src, buffers[1], 1, 0);
  EXPECT_EQ(buffers.Bytes(1), before);
}

TEST(XorOpTest, SourceListsBeyondTheSse2ListStillXor) {
  // More sources than the SSE2 routine's address list holds take the word path instead of overrunning it.
  const int n = kEcIsaMaxXorSources + 3;
  ChunkSet buffers(n + 1, 128);
  buffers.FillRandom(0, n, 9);
  std::vector<unsigned char*> src;
  for (int i = 0; i < n; ++i) src.push_back(buffers[i]);
  region_xor(src.data(), buffers[n], n, 128);
  EXPECT_EQ(buffers.Bytes(n), PlainXor(src, 128));
}

}  // namespace
}  // namespace common
}  // namespace tarn
}  // namespace quarn
