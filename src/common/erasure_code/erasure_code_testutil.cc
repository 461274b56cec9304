// Helpers of the erasure-code tests (see erasure_code_testutil.h).
#include "common/erasure_code/erasure_code_testutil.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <random>

namespace quarn {
namespace tarn {
namespace common {
namespace testutil {

// Builds chunk buffers, runs an erasure code over them and compares bytes. MakeIsaCode yields an
// initialised code, EncodedStripe lets a code write parity behind seeded data chunks, and
// ExpectRebuilt decodes a damaged copy of such a stripe. Equal seeds and sizes give equal bytes,
// so a failing case can be repeated.
ChunkSet::ChunkSet(int count, size_t size) : size_(size) {
  for (int i = 0; i < count; ++i) {
    // One spare alignment unit keeps a 0-byte set valid for aligned_alloc.
    void* p = aligned_alloc(32, (size + 32) / 32 * 32);
    // The request is the next multiple of 32 strictly above size: 0 asks for 32 bytes, 33 for 64.
    // Bytes past size stay uninitialised.
    memset(p, 0, size);
    bufs_.push_back(p);
  }
}

ChunkSet::~ChunkSet() {
  for (void* p : bufs_) free(p);
}

// One generator runs through the buffers in order, so a buffer's bytes depend on first and the
// chunk size as well as the seed.
void ChunkSet::FillRandom(int first, int last, uint32_t seed) {
  std::mt19937 rng(seed);
  for (int i = first; i < last; ++i) {
    for (size_t j = 0; j < size_; ++j) (*this)[i][j] = static_cast<unsigned char>(rng());
  }
}

// Example: buffer 1, byte 2 is 29 + 28 + 1 = 58; buffer 9, byte 0 is 262, which wraps to 6.
void ChunkSet::FillPattern(int k) {
  for (int i = 0; i < k; ++i) {
    for (size_t j = 0; j < size_; ++j) {
      (*this)[i][j] = static_cast<unsigned char>((i * 29 + j * j * 7 + 1) % 256);
    }
  }
}

std::shared_ptr<ErasureCodeIsaDefault> MakeIsaCode(int matrix, int k, int m,
                                                   std::shared_ptr<ErasureCodeIsaTableCache> cache) {
  if (!cache) cache = std::make_shared<ErasureCodeIsaTableCache>();
  auto code = std::make_shared<ErasureCodeIsaDefault>(cache, matrix);
  // k and m must be set before init, which checks them and sizes the matrix and tables from them.
  code->k = k;
  code->m = m;
  const int r = code->init();
  EXPECT_EQ(r, 0) << "matrix " << matrix << " k " << k << " m " << m;
  return r == 0 ? code : nullptr;
}

std::unique_ptr<ChunkSet> EncodedStripe(ErasureCode* code, size_t chunk_size, uint32_t seed) {
  const int k = static_cast<int>(code->get_data_chunk_count());
  auto stripe = std::make_unique<ChunkSet>(static_cast<int>(code->get_chunk_count()), chunk_size);
  stripe->FillRandom(0, k, seed);
  EXPECT_EQ(code->encode(stripe->Pointers(), static_cast<uint32_t>(chunk_size)), 0);
  return stripe;
}

void ExpectRebuilt(ErasureCode* code, const ChunkSet& stripe, const std::set<int>& lost) {
  const int n = stripe.count();
  ChunkSet work(n, stripe.size());
  // A null entry marks a chunk as missing; work.Pointers() still supplies a destination for it.
  std::vector<void*> chunks(n, nullptr);
  for (int i = 0; i < n; ++i) {
    if (lost.count(i) != 0) {
      // Filler bytes make a decode that leaves this buffer untouched show up in the comparison.
      memset(work[i], 0xEE, stripe.size());
    } else {
      memcpy(work[i], stripe[i], stripe.size());
      chunks[i] = work[i];
    }
  }
  std::string name;
  for (int e : lost) name += " " + std::to_string(e);
  ASSERT_EQ(code->decode(lost, chunks, work.Pointers(), static_cast<uint32_t>(stripe.size())), 0)
      << "missing" << name;
  // Survivors are compared too, which catches a decode that writes over its sources.
  for (int i = 0; i < n; ++i) {
    EXPECT_TRUE(work.Bytes(i) == stripe.Bytes(i)) << "chunk " << i << " missing" << name;
  }
}

std::string Hex(const void* data, size_t n) {
  static const char digits[] = "0123456789abcdef";
  const unsigned char* p = static_cast<const unsigned char*>(data);
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out += digits[p[i] >> 4];
    out += digits[p[i] & 15];
  }
  return out;
}

std::string RandomBytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

rpc::IOBuf BlocksOf(const std::vector<std::string>& parts) {
  rpc::IOBuf buf;
  for (const std::string& part : parts) {
    // Separate heap allocations are never adjacent: the allocator keeps a header between them.
    void* p = malloc(part.size() + 1);
    // The extra byte keeps the request non-zero for an empty part, since malloc(0) may return
    // null.
    memcpy(p, part.data(), part.size());
    EXPECT_EQ(buf.append_user_data(p, part.size(), &free), 0);
  }
  return buf;
}

}  // namespace testutil
}  // namespace common
}  // namespace tarn
}  // namespace quarn
