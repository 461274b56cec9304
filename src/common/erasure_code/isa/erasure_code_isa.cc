// The ISA-L erasure code: parameter checks, matrix and table preparation through the table cache,
// encoding, and decoding with XOR shortcuts and cached decoding tables.
#include "common/erasure_code/isa/erasure_code_isa.h"

#include <isa-l/erasure_code.h>

#include <algorithm>
#include <cstdlib>
#include <cerrno>
#include <cstring>
#include <limits>
#include <utility>

#include "common/assertion.h"
#include "common/crc/arch_probe.h"
#include "common/erasure_code/isa/xor_op.h"
#include "tarn_log.h"

namespace quarn {
namespace tarn {
namespace common {

namespace {

// GF(2^8) has 256 elements: Cauchy rows need k + m distinct ones, and the XOR source list holds 256.
constexpr uint64_t kMaxChunkCount = 256;

bool BlockSizeFits(uint64_t block_size) { return block_size <= static_cast<uint64_t>(INT32_MAX); }

// Appends sign and index in decimal (a chunk index, 0 to 255): "+12", "-5". Formatting by hand, because a
// decode at 4 KiB chunks spent a quarter of its time in snprintf.
void AppendSignatureTerm(char sign, int index, std::string* signature) {
  char digits[12];
  int n = 0;
  unsigned value = static_cast<unsigned>(index);
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  signature->push_back(sign);
  while (n > 0) signature->push_back(digits[--n]);
}

}  // namespace

// ---- ErasureCodeIsa ----

int ErasureCodeIsa::init() {
  tarn_arch_probe();
  int r = parse();
  if (r == 0) r = prepare();
  return r;
}

uint32_t ErasureCodeIsa::get_chunk_count() const {
  return static_cast<uint32_t>(k) + static_cast<uint32_t>(m);
}

uint32_t ErasureCodeIsa::get_data_chunk_count() const { return static_cast<uint32_t>(k); }

uint32_t ErasureCodeIsa::get_chunk_size(uint32_t object_size) const {
  if (k <= 0) return 0;
  const uint64_t alignment = get_alignment();
  // 64-bit arithmetic: near 4 GiB the 32-bit sum would wrap into a chunk size too small for the object.
  uint64_t chunk_size = (static_cast<uint64_t>(object_size) + k - 1) / static_cast<uint64_t>(k);
  if (chunk_size % alignment != 0) {
    const uint64_t padded = chunk_size + alignment - chunk_size % alignment;
    TARN_LOG(common_logger, debug) << "get_chunk_size: " << chunk_size << " padded to " << padded;
    chunk_size = padded;
  }
  // k >= 2 for any code that passed parse, so this fits.
  return static_cast<uint32_t>(chunk_size);
}

int ErasureCodeIsa::MapPointers(ChunkMap* map, size_t block_size, unsigned char** ptrs) {
  const int n = k + m;
  for (int i = 0; i < n; ++i) {
    const rpc::IOBuf& chunk = (*map)[i];
    if (chunk.length() != block_size || !IsContiguous(chunk)) return -EINVAL;
    // The chunk buffers were made for this code (fresh aligned blocks or rebuilt copies); writing the
    // parity or the rebuilt bytes into them is what they are for.
    ptrs[i] = static_cast<unsigned char*>(const_cast<void*>(chunk.fetch1()));
  }
  return 0;
}

int ErasureCodeIsa::encode_chunks(const std::set<int>& /*want_to_encode*/, ChunkMap* encoded) {
  unsigned char* ptrs[kMaxChunkCount];
  const size_t block_size = (*encoded)[0].length();
  if (!BlockSizeFits(block_size)) return -EINVAL;
  const int r = MapPointers(encoded, block_size, ptrs);
  if (r != 0) return r;
  if (block_size == 0) return 0;
  isa_encode(ptrs, ptrs + k, static_cast<int>(block_size));
  return 0;
}

int ErasureCodeIsa::encode_chunks(const std::vector<void*>& chunks, uint32_t chunk_size) {
  const int n = k + m;
  if (static_cast<int>(chunks.size()) != n || !BlockSizeFits(chunk_size)) return -EINVAL;
  if (chunk_size == 0) return 0;
  unsigned char* ptrs[kMaxChunkCount];
  for (int i = 0; i < n; ++i) ptrs[i] = static_cast<unsigned char*>(chunks[i]);
  isa_encode(ptrs, ptrs + k, static_cast<int>(chunk_size));
  return 0;
}

int ErasureCodeIsa::decode_chunks(const std::set<int>& /*want_to_read*/, const ChunkMap& chunks,
                                  ChunkMap* decoded) {
  if (chunks.empty()) return -EINVAL;
  const size_t block_size = chunks.begin()->second.length();
  if (!BlockSizeFits(block_size)) return -EINVAL;
  const int n = k + m;
  std::vector<int> erasures(n + 1, 0);
  int erasures_count = 0;
  for (int i = 0; i < n; ++i) {
    if (chunks.count(i) == 0) erasures[erasures_count++] = i;
  }
  erasures[erasures_count] = -1;
  TARN_ASSERT(erasures_count > 0);
  unsigned char* ptrs[kMaxChunkCount];
  const int r = MapPointers(decoded, block_size, ptrs);
  if (r != 0) return r;
  return isa_decode(std::move(erasures), ptrs, ptrs + k, static_cast<int>(block_size), nullptr);
}

int ErasureCodeIsa::decode_chunks(const std::set<int>& want_to_read, const std::vector<void*>& chunks,
                                  const std::vector<void*>& decoded, uint32_t chunk_size) {
  const int n = k + m;
  if (static_cast<int>(chunks.size()) != n || static_cast<int>(decoded.size()) != n ||
      !BlockSizeFits(chunk_size)) {
    return -EINVAL;
  }
  std::vector<int> erasures(n + 1, 0);
  int erasures_count = 0;
  unsigned char* ptrs[kMaxChunkCount];
  for (int j = 0; j < n; ++j) {
    if (chunks[j] == nullptr) erasures[erasures_count++] = j;
    if (decoded[j] == nullptr) return -EINVAL;
    ptrs[j] = static_cast<unsigned char*>(decoded[j]);
  }
  erasures[erasures_count] = -1;
  TARN_ASSERT(erasures_count > 0);
  return isa_decode(std::move(erasures), ptrs, ptrs + k, static_cast<int>(chunk_size), &want_to_read);
}

// ---- ErasureCodeIsaDefault ----

int ErasureCodeIsaDefault::parse() {
  int r = sanity_check_k_m(static_cast<uint32_t>(k), static_cast<uint32_t>(m));
  if (r != 0) {
    TARN_LOG(common_logger, error) << "k or m invalid, k=" << k << " m=" << m;
    return r;
  }
  const uint64_t n = static_cast<uint64_t>(static_cast<uint32_t>(k)) + static_cast<uint32_t>(m);
  if (n > kMaxChunkCount) {
    TARN_LOG(common_logger, error) << "k+m=" << n << " should be at most " << kMaxChunkCount;
    return -EINVAL;
  }
  if (matrixtype != kVandermonde) return 0;
  // Beyond these bounds the Vandermonde matrix is no longer MDS: some sets of k survivors would not
  // invert.
  if (k > 32) {
    TARN_LOG(common_logger, error) << "Vandermonde: k=" << k
                                   << " should be less/equal than 32 : revert to k=32";
    k = 32;
    r = -EINVAL;
  }
  if (m > 4) {
    TARN_LOG(common_logger, error) << "Vandermonde: m=" << m
                                   << " should be less than 5 to guarantee an MDS codec:" << " revert to m=4";
    m = 4;
    r = -EINVAL;
  }
  if (m == 4 && k > 21) {
    TARN_LOG(common_logger, error) << "Vandermonde: k=" << k << " should be less than 22 to guarantee an MDS"
                                   << " codec with m=4: revert to k=21";
    k = 21;
    r = -EINVAL;
  }
  return r;
}

int ErasureCodeIsaDefault::prepare() {
  TARN_ASSERT((matrixtype == kVandermonde) || (matrixtype == kCauchy));
  ErasureCodeIsaTableCache::Holder* table_holder = table_cache->getEncodingTable(matrixtype, k, m);
  ErasureCodeIsaTableCache::Holder* coeff_holder = table_cache->getEncodingCoefficient(matrixtype, k, m);

  unsigned char* coefficients = coeff_holder->load(std::memory_order_acquire);
  if (coefficients == nullptr) {
    TARN_LOG(common_logger, debug) << "[ cache tables ] creating coeff for k=" << k << " m=" << m;
    coefficients = static_cast<unsigned char*>(malloc(static_cast<size_t>(k) * (k + m)));
    if (coefficients == nullptr) return -ENOMEM;
    if (matrixtype == kVandermonde) {
      gf_gen_rs_matrix(coefficients, k + m, k);
    } else {
      gf_gen_cauchy1_matrix(coefficients, k + m, k);
    }
    coefficients = table_cache->setEncodingCoefficient(matrixtype, k, m, coefficients);
  }
  encode_coefficients = coefficients;

  unsigned char* tables = table_holder->load(std::memory_order_acquire);
  if (tables == nullptr) {
    TARN_LOG(common_logger, debug) << "[ cache tables ] creating tables for k=" << k << " m=" << m;
    tables = static_cast<unsigned char*>(malloc(static_cast<size_t>(k) * (k + m) * 32));
    if (tables == nullptr) return -ENOMEM;
    ec_init_tables(k, m, encode_coefficients + k * k, tables);
    tables = table_cache->setEncodingTable(matrixtype, k, m, tables);
  }
  encode_tables = tables;
  return 0;
}

void ErasureCodeIsaDefault::isa_encode(unsigned char** data, unsigned char** coding, int blocksize) {
  if (m == 1) {
    region_xor(data, coding[0], k, static_cast<unsigned>(blocksize));
    return;
  }
  ec_encode_data(blocksize, k, m, encode_tables, data, coding);
}

bool ErasureCodeIsaDefault::erasure_contains(const std::vector<int>& erasures, int i) const {
  for (int e : erasures) {
    if (e == -1) return false;
    if (e == i) return true;
  }
  return false;
}

int ErasureCodeIsaDefault::isa_decode(std::vector<int> erasures, unsigned char** data, unsigned char** coding,
                                      int blocksize, const std::set<int>* want) {
  int missing = 0;
  while (missing < static_cast<int>(erasures.size()) && erasures[missing] != -1) ++missing;
  // Checked before the single-parity path too: two lost chunks of a one-parity code are a lost
  // stripe to report, not a broken invariant.
  if (missing > m) return -1;
  // From here `erasures` lists the chunks to rebuild; `lost` still tells every missing chunk, which no
  // source may be.
  const int n = k + m;
  // On the stack and cleared only over the n chunks of this code: this runs once per decode call of a
  // degraded read, where clearing all kMaxChunkCount entries cost a tenth of the time.
  bool lost[kMaxChunkCount];
  std::fill_n(lost, n, false);
  for (int i = 0; i < missing; ++i) lost[erasures[i]] = true;
  // Kept: only wanted chunks are rebuilt; the one caller (EC reads) reads only data chunks, all wanted.
  if (want != nullptr) {
    int kept = 0;
    for (int i = 0; i < missing; ++i) {
      if (want->count(erasures[i]) != 0) erasures[kept++] = erasures[i];
    }
    erasures[kept] = -1;
    if (kept == 0) return 0;
  }
  int nerrs = 0;
  while (erasures[nerrs] != -1) ++nerrs;

  unsigned char* sources[kMaxChunkCount];
  unsigned char* targets[kMaxChunkCount];
  int r = 0;
  int s = 0;
  for (int i = 0; i < n && (r < k || s < nerrs); ++i) {
    unsigned char* chunk = i < k ? data[i] : coding[i - k];
    if (erasure_contains(erasures, i)) {
      if (s < m) targets[s++] = chunk;
    } else if (!lost[i] && r < k) {
      sources[r++] = chunk;
    }
  }

  if (m == 1) {
    TARN_ASSERT(1 == nerrs);
    TARN_LOG(common_logger, trace) << "isa_decode: single parity decoding, reconstruct using region xor ["
                                   << erasures[0] << "]";
    region_xor(sources, targets[0], k, static_cast<unsigned>(blocksize));
    return 0;
  }

  // Parity row 0 of the Vandermonde matrix is all ones, so one lost data chunk or parity 0 is the XOR of
  // the k survivors, when those are the other chunks of 0..k (nothing else of them missing).
  bool others_of_row0_present = true;
  for (int i = 0; i <= k && i < n; ++i) {
    if (lost[i] && i != erasures[0]) others_of_row0_present = false;
  }
  if (matrixtype == kVandermonde && nerrs == 1 && erasures[0] < k + 1 && others_of_row0_present) {
    TARN_LOG(common_logger, trace) << "isa_decode: reconstruct using region xor [" << erasures[0] << "]";
    const int k_ = k;
    TARN_ASSERT(1 == s);
    TARN_ASSERT(k_ == r);
    region_xor(sources, targets[0], k, static_cast<unsigned>(blocksize));
    return 0;
  }

  int decode_index[kMaxChunkCount];
  std::string signature;
  signature.reserve(4 * (k + nerrs));
  r = 0;
  for (int i = 0; i < k; ++i, ++r) {
    while (lost[r]) ++r;
    decode_index[i] = r;
    AppendSignatureTerm('+', r, &signature);
  }
  for (int p = 0; p < nerrs; ++p) AppendSignatureTerm('-', erasures[p], &signature);

  unsigned char* table = nullptr;
  if (table_cache->getDecodingTableFromCache(signature, &table, matrixtype, k, m)) {
    ec_encode_data(blocksize, k, nerrs, table, sources, targets);
    return 0;
  }

  table = static_cast<unsigned char*>(malloc(static_cast<size_t>(n) * k * 32));
  if (table == nullptr) return -ENOMEM;
  // Only built on a miss; on the heap, since k x k bytes can be large for a caller's small stack.
  std::vector<unsigned char> b(static_cast<size_t>(k) * k);
  std::vector<unsigned char> d(static_cast<size_t>(k) * k);
  std::vector<unsigned char> c(static_cast<size_t>(nerrs) * k);
  for (int i = 0; i < k; ++i) {
    memcpy(&b[static_cast<size_t>(k) * i], &encode_coefficients[static_cast<size_t>(k) * decode_index[i]], k);
  }
  // ISA-L reports a singular matrix with a non-zero result of either sign.
  if (gf_invert_matrix(b.data(), d.data(), k) != 0) {
    TARN_LOG(common_logger, error) << "isa_decode: bad matrix";
    free(table);
    return -1;
  }
  for (int p = 0; p < nerrs; ++p) {
    const int e = erasures[p];
    if (e < k) {
      memcpy(&c[static_cast<size_t>(k) * p], &d[static_cast<size_t>(k) * e], k);
      continue;
    }
    for (int i = 0; i < k; ++i) {
      unsigned char sum = 0;
      for (int j = 0; j < k; ++j) {
        sum ^= gf_mul(d[static_cast<size_t>(k) * j + i], encode_coefficients[static_cast<size_t>(k) * e + j]);
      }
      c[static_cast<size_t>(k) * p + i] = sum;
    }
  }
  ec_init_tables(k, nerrs, c.data(), table);
  ec_encode_data(blocksize, k, nerrs, table, sources, targets);
  // Stored only after use: should another thread have stored the same signature meanwhile, the cache
  // keeps that one and frees this one.
  table_cache->putDecodingTableToCache(signature, table, matrixtype, k, m);
  return 0;
}

// ---- ErasureCodePluginIsa ----

int ErasureCodePluginIsa::factory(const std::string& matrix_type, uint32_t k, uint32_t m,
                                  ErasureCodeInterfaceRef* out) {
  int matrix = ErasureCodeIsaDefault::kVandermonde;
  if (matrix_type == "cauchy") {
    matrix = ErasureCodeIsaDefault::kCauchy;
  } else {
    TARN_ASSERT(matrix_type == "reed_sol_van");
  }
  auto code = std::make_shared<ErasureCodeIsaDefault>(table_cache, matrix);
  code->k = static_cast<int>(k);
  code->m = static_cast<int>(m);
  const int r = code->init();
  if (r != 0) return r;
  *out = std::move(code);
  return 0;
}

}  // namespace common
}  // namespace tarn
}  // namespace quarn
