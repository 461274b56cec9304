// XOR of equal-length source regions into one parity region: the erasure code's fast path for a single
// parity chunk and for the rebuilds that plain XOR serves.
//
// Thread safety: the routines touch only the caller's buffers and their own stack; any number of threads
// may run them at once. They read the processor flags tarn_arch_intel_sse2 and tarn_xor_avx2, which the
// load-time probes (common/crc/arch_probe.h, below) set before main.
#pragma once

#include <cstdint>

namespace quarn {
namespace tarn {
namespace common {

// One 16-byte vector word: two 64-bit lanes, XORed lane by lane. It may alias the byte buffers it walks.
typedef long long vector_op_t __attribute__((vector_size(16), may_alias));

// Width and alignment of one vector word.
#define EC_ISA_VECTOR_OP_WORDSIZE 16
// Block size of the SSE2 routine; its sizes are multiples of it.
#define EC_ISA_VECTOR_SSE2_WORDSIZE 64
// Most sources the SSE2 routine keeps in its address list; longer lists take the vector or byte path.
constexpr int kEcIsaMaxXorSources = 256;

// parity[0, size) = src[0] ^ src[1] ^ ... ^ src[n - 1] over [0, size). Every source and the parity span
// `size` bytes and the parity overlaps no source. n <= 0 or size 0 leaves the parity unchanged.
// All addresses 16-byte aligned: 128-byte AVX-512 and 64-byte AVX2 or SSE2 blocks when the processor has
// them, else 16-byte words;
// the tail and unaligned regions go byte by byte. Every way gives the same bytes.
void region_xor(unsigned char** src, unsigned char* parity, int n, unsigned size);

// 1 when the processor has AVX2 (probed at load time): region_xor then takes the AVX2 way for its 64-byte
// blocks. Tests set it to 0 to reach the SSE2 way; nothing else writes it.
extern int tarn_xor_avx2;
// 1 when the processor has AVX-512F (probed at load time): with tarn_xor_avx2 also set, region_xor takes the
// AVX-512 way for its 128-byte blocks and AVX2 for the 64-byte block after them. Tests set it to 0 to reach
// the AVX2 way alone; nothing else writes it.
extern int tarn_xor_avx512;

// The SSE2 way: size a multiple of 64, every address 16-byte aligned, 1 <= n <= 256 (asserted).
void region_sse2_xor(char** src, char* parity, int n, unsigned size);
// The AVX2 way, same contract; only with tarn_xor_avx2 set (asserted).
void region_avx2_xor(char** src, char* parity, int n, unsigned size);
// The AVX-512 way: size a multiple of 128, 1 <= n <= 256; only with tarn_xor_avx512 set (asserted).
void region_avx512_xor(char** src, char* parity, int n, unsigned size);
// *dw ^= *cw word by word while cw < ew; all three 16-byte aligned (asserted).
void vector_xor(vector_op_t* cw, vector_op_t* dw, vector_op_t* ew);
// *d ^= *c byte by byte while c < e.
void byte_xor(unsigned char* c, unsigned char* d, unsigned char* e);

}  // namespace common
}  // namespace tarn
}  // namespace quarn
