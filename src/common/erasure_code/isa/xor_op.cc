// XOR routines: AVX-512, AVX2 or SSE2 blocks, 16-byte words, and bytes for tails and unaligned regions.
#include "common/erasure_code/isa/xor_op.h"

#include <emmintrin.h>
#include <immintrin.h>

#include <cstdint>
#include <cstring>

#include "common/assertion.h"
#include "common/crc/arch_probe.h"

namespace quarn {
namespace tarn {
namespace common {

namespace {

int probe_avx2() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") ? 1 : 0;
}

int probe_avx512() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx512f") ? 1 : 0;
}

// Bytes of one AVX-512 block: two 64-byte words per source, the loads of one source back to back (four
// words per block ran a tenth slower on 256 KiB regions than ISA-L's xor_gen, which takes two).
constexpr unsigned kAvx512Block = 128;

bool is_aligned(const void* p, uintptr_t align) {
  return (reinterpret_cast<uintptr_t>(p) & (align - 1)) == 0;
}

// Copies src[0]'s bytes [from, to) into the parity and XORs the other sources' bytes over them.
void tail_xor(unsigned char** src, unsigned char* parity, int n, unsigned from, unsigned to) {
  if (from >= to) return;
  memcpy(parity + from, src[0] + from, to - from);
  for (int i = 1; i < n; ++i) byte_xor(src[i] + from, parity + from, src[i] + to);
}

}  // namespace

int tarn_xor_avx2 = probe_avx2();
int tarn_xor_avx512 = probe_avx512();

void byte_xor(unsigned char* c, unsigned char* d, unsigned char* e) {
  while (c < e) *d++ ^= *c++;
}

void vector_xor(vector_op_t* cw, vector_op_t* dw, vector_op_t* ew) {
  TARN_ASSERT(is_aligned(cw, EC_ISA_VECTOR_OP_WORDSIZE));
  TARN_ASSERT(is_aligned(dw, EC_ISA_VECTOR_OP_WORDSIZE));
  TARN_ASSERT(is_aligned(ew, EC_ISA_VECTOR_OP_WORDSIZE));
  while (cw < ew) *dw++ ^= *cw++;
}

void region_sse2_xor(char** src, char* parity, int n, unsigned size) {
  TARN_ASSERT(!(size % EC_ISA_VECTOR_SSE2_WORDSIZE));
  TARN_ASSERT(n >= 1 && n <= kEcIsaMaxXorSources);
  // A local copy of the addresses lets the compiler keep them out of memory it must assume aliased.
  char* list[kEcIsaMaxXorSources];
  for (int j = 0; j < n; ++j) list[j] = src[j];
  for (unsigned i = 0; i < size; i += EC_ISA_VECTOR_SSE2_WORDSIZE) {
    const __m128i* s = reinterpret_cast<const __m128i*>(list[0] + i);
    __m128i w0 = _mm_load_si128(s);
    __m128i w1 = _mm_load_si128(s + 1);
    __m128i w2 = _mm_load_si128(s + 2);
    __m128i w3 = _mm_load_si128(s + 3);
    for (int j = 1; j < n; ++j) {
      s = reinterpret_cast<const __m128i*>(list[j] + i);
      w0 = _mm_xor_si128(w0, _mm_load_si128(s));
      w1 = _mm_xor_si128(w1, _mm_load_si128(s + 1));
      w2 = _mm_xor_si128(w2, _mm_load_si128(s + 2));
      w3 = _mm_xor_si128(w3, _mm_load_si128(s + 3));
    }
    // Plain stores: the rebuilt unit is read again soon (checked, sent, copied out), so it belongs in the
    // cache; non-temporal stores took longer here than the whole table-driven rebuild of the same bytes.
    __m128i* d = reinterpret_cast<__m128i*>(parity + i);
    _mm_store_si128(d, w0);
    _mm_store_si128(d + 1, w1);
    _mm_store_si128(d + 2, w2);
    _mm_store_si128(d + 3, w3);
  }
}

__attribute__((target("avx2"))) void region_avx2_xor(char** src, char* parity, int n, unsigned size) {
  TARN_ASSERT(!(size % EC_ISA_VECTOR_SSE2_WORDSIZE));
  TARN_ASSERT(n >= 1 && n <= kEcIsaMaxXorSources);
  TARN_ASSERT(tarn_xor_avx2 != 0);
  char* list[kEcIsaMaxXorSources];
  for (int j = 0; j < n; ++j) list[j] = src[j];
  // Unaligned loads and stores: the callers' regions are 16-byte aligned, not 32.
  for (unsigned i = 0; i < size; i += EC_ISA_VECTOR_SSE2_WORDSIZE) {
    const __m256i* s = reinterpret_cast<const __m256i*>(list[0] + i);
    __m256i w0 = _mm256_loadu_si256(s);
    __m256i w1 = _mm256_loadu_si256(s + 1);
    for (int j = 1; j < n; ++j) {
      s = reinterpret_cast<const __m256i*>(list[j] + i);
      w0 = _mm256_xor_si256(w0, _mm256_loadu_si256(s));
      w1 = _mm256_xor_si256(w1, _mm256_loadu_si256(s + 1));
    }
    __m256i* d = reinterpret_cast<__m256i*>(parity + i);
    _mm256_storeu_si256(d, w0);
    _mm256_storeu_si256(d + 1, w1);
  }
}

__attribute__((target("avx512f"))) void region_avx512_xor(char** src, char* parity, int n, unsigned size) {
  TARN_ASSERT(!(size % kAvx512Block));
  TARN_ASSERT(n >= 1 && n <= kEcIsaMaxXorSources);
  TARN_ASSERT(tarn_xor_avx512 != 0);
  char* list[kEcIsaMaxXorSources];
  for (int j = 0; j < n; ++j) list[j] = src[j];
  for (unsigned i = 0; i < size; i += kAvx512Block) {
    const char* s = list[0] + i;
    __m512i w0 = _mm512_loadu_si512(s);
    __m512i w1 = _mm512_loadu_si512(s + 64);
    for (int j = 1; j < n; ++j) {
      s = list[j] + i;
      w0 = _mm512_xor_si512(w0, _mm512_loadu_si512(s));
      w1 = _mm512_xor_si512(w1, _mm512_loadu_si512(s + 64));
    }
    char* d = parity + i;
    _mm512_storeu_si512(d, w0);
    _mm512_storeu_si512(d + 64, w1);
  }
}

void region_xor(unsigned char** src, unsigned char* parity, int n, unsigned size) {
  if (n <= 0 || size == 0) return;
  if (n == 1) {
    memcpy(parity, src[0], size);
    return;
  }
  bool aligned = is_aligned(parity, EC_ISA_VECTOR_OP_WORDSIZE);
  for (int i = 0; aligned && i < n; ++i) aligned = is_aligned(src[i], EC_ISA_VECTOR_OP_WORDSIZE);
  if (!aligned) {
    tail_xor(src, parity, n, 0, size);
    return;
  }
  if (tarn_arch_intel_sse2 && n <= kEcIsaMaxXorSources) {
    const unsigned blocks = size - size % EC_ISA_VECTOR_SSE2_WORDSIZE;
    // The AVX-512 way takes the 128-byte blocks, AVX2 the 64-byte rest.
    const unsigned wide = tarn_xor_avx512 != 0 && tarn_xor_avx2 != 0 ? blocks - blocks % kAvx512Block : 0;
    if (wide > 0) region_avx512_xor(reinterpret_cast<char**>(src), reinterpret_cast<char*>(parity), n, wide);
    if (blocks > wide) {
      char** from = reinterpret_cast<char**>(src);
      char* list[kEcIsaMaxXorSources];
      if (wide > 0) {
        for (int i = 0; i < n; ++i) list[i] = from[i] + wide;
        from = list;
      }
      if (tarn_xor_avx2 != 0) {
        region_avx2_xor(from, reinterpret_cast<char*>(parity) + wide, n, blocks - wide);
      } else {
        region_sse2_xor(from, reinterpret_cast<char*>(parity) + wide, n, blocks - wide);
      }
    }
    tail_xor(src, parity, n, blocks, size);
    return;
  }
  const unsigned words = size - size % EC_ISA_VECTOR_OP_WORDSIZE;
  memcpy(parity, src[0], words);
  for (int i = 1; i < n; ++i) {
    vector_xor(reinterpret_cast<vector_op_t*>(src[i]), reinterpret_cast<vector_op_t*>(parity),
               reinterpret_cast<vector_op_t*>(src[i] + words));
  }
  tail_xor(src, parity, n, words, size);
}

}  // namespace common
}  // namespace tarn
}  // namespace quarn
