// The ISA-L erasure code: Reed-Solomon over GF(2^8) with a Vandermonde or Cauchy encoding matrix, and the
// plugin "isa" that makes it.
//
// A code is made by ErasureCodePluginIsa::factory: k, m and the matrix type are set, then init() checks
// them (parse) and takes the encoding matrix and tables from the plugin's table cache, computing them on
// the first code of a (matrix type, k, m). The code shares ownership of that cache, so the tables it
// points into live as long as the code.
//
// Thread safety: after init a code's own members do not change; encode touches only the caller's
// buffers, decode also the table cache, which locks. So one code may serve several threads at once.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "common/erasure_code/erasure_code.h"
#include "common/erasure_code/isa/erasure_code_isa_tablecache.h"

namespace quarn {
namespace tarn {
namespace common {

// Encoding and decoding with ISA-L over chunk buffers; the matrix work is left to the subclass.
class ErasureCodeIsa : public ErasureCode {
 public:
  // Set by the plugin before init; parse may revert them (and then refuses the code).
  int k = 0;
  int m = 0;
  // Shared with the plugin that made the code and every other code it made.
  std::shared_ptr<ErasureCodeIsaTableCache> table_cache;
  const char* code_name;

  ErasureCodeIsa(const char* name, std::shared_ptr<ErasureCodeIsaTableCache> cache)
      : table_cache(std::move(cache)), code_name(name) {}
  ErasureCodeIsa(const ErasureCodeIsa&) = delete;
  ErasureCodeIsa& operator=(const ErasureCodeIsa&) = delete;

  // Probes the processor, parse(), then prepare(): 0, parse's -22, or prepare's -12.
  int init() override;
  uint32_t get_chunk_count() const override;
  uint32_t get_data_chunk_count() const override;
  // The smallest multiple of get_alignment() that is at least object_size / k rounded up.
  uint32_t get_chunk_size(uint32_t object_size) const override;

  // All four need every buffer to exist with the block size, and return -22 when the containers do not
  // have the k + m entries, or a block size beyond 2 GiB - 1. The map forms also check that every
  // buffer is contiguous and of the block size.
  int encode_chunks(const std::set<int>& want_to_encode, ChunkMap* encoded) override;
  int encode_chunks(const std::vector<void*>& chunks, uint32_t chunk_size) override;
  int decode_chunks(const std::set<int>& want_to_read, const ChunkMap& chunks, ChunkMap* decoded) override;
  int decode_chunks(const std::set<int>& want_to_read, const std::vector<void*>& chunks,
                    const std::vector<void*>& decoded, uint32_t chunk_size) override;

  // Parity coding[0..m) from data[0..k).
  virtual void isa_encode(unsigned char** data, unsigned char** coding, int blocksize) = 0;
  // Rebuilds the chunks listed in `erasures` (ascending, ended by -1: every missing chunk) in place, or
  // only those of them in `want` when it is not null: 0, -1 when it cannot (more erasures than m, or the
  // surviving rows do not invert), -12 when memory cannot be had.
  virtual int isa_decode(std::vector<int> erasures, unsigned char** data, unsigned char** coding, int blocksize,
                         const std::set<int>* want) = 0;
  virtual uint32_t get_alignment() const = 0;
  // Fills the encoding matrix and tables: 0 or -12.
  virtual int prepare() = 0;
  // Checks k and m: 0 or -22.
  virtual int parse() = 0;

 private:
  // Collects the first bytes of map entries 0..k+m-1 into ptrs, creating absent entries. -22 when an
  // entry is not contiguous or not `block_size` long.
  int MapPointers(ChunkMap* map, size_t block_size, unsigned char** ptrs);
};

class ErasureCodeIsaDefault : public ErasureCodeIsa {
 public:
  enum MatrixType : int { kVandermonde = 0, kCauchy = 1 };

  // Fixed when the code is made.
  int matrixtype;
  // (k + m) x k coefficients and the k x m x 32-byte multiplication tables of the parity rows; owned by
  // the table cache, null until prepare.
  unsigned char* encode_coefficients = nullptr;
  unsigned char* encode_tables = nullptr;

  ErasureCodeIsaDefault(std::shared_ptr<ErasureCodeIsaTableCache> cache, int matrix = kVandermonde)
      : ErasureCodeIsa("default", std::move(cache)), matrixtype(matrix) {}
  // Frees nothing: the matrix and tables belong to the cache.
  ~ErasureCodeIsaDefault() override = default;

  void isa_encode(unsigned char** data, unsigned char** coding, int blocksize) override;
  int isa_decode(std::vector<int> erasures, unsigned char** data, unsigned char** coding, int blocksize,
                 const std::set<int>* want) override;
  uint32_t get_alignment() const override { return 32; }
  int prepare() override;
  int parse() override;

  // True when `i` comes before the terminating -1 of `erasures`.
  bool erasure_contains(const std::vector<int>& erasures, int i) const;
};

// The plugin "isa": makes ErasureCodeIsaDefault codes that share this plugin's table cache.
class ErasureCodePluginIsa : public ErasureCodePlugin {
 public:
  std::shared_ptr<ErasureCodeIsaTableCache> table_cache = std::make_shared<ErasureCodeIsaTableCache>();

  // matrix_type "reed_sol_van" (Vandermonde) or "cauchy"; any other text is a broken invariant of the
  // callers (asserted). On failure the code is dropped and *out keeps what it held.
  int factory(const std::string& matrix_type, uint32_t k, uint32_t m, ErasureCodeInterfaceRef* out) override;
};

}  // namespace common
}  // namespace tarn
}  // namespace quarn
