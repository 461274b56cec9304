// Table cache of the ISA erasure code: three maps of malloc'ed buffers under one mutex.
#include "common/erasure_code/isa/erasure_code_isa_tablecache.h"

#include <cstdlib>

#include "tarn_log.h"

namespace quarn {
namespace tarn {
namespace common {

// Keeps one buffer per key and hands out bare pointers to it. For encoding data, a code's
// prepare() fetches an atomic cell, loads it without the lock, and on null builds a buffer and
// offers it through a set call. Decoding tables, keyed by signature, follow a get, a build on a
// miss, and a put. When two threads build the same entry, the first one stored wins. The
// destructor takes no lock, so no other thread may still be using the cache.
ErasureCodeIsaTableCache::~ErasureCodeIsaTableCache() {
  for (HolderMap* map : {&encoding_coefficient_map_, &encoding_table_map_}) {
    for (auto& by_k : *map) {
      for (auto& by_m : by_k.second) {
        // A cell may still be null, for instance when prepare() ran out of memory after fetching
        // it; free(nullptr) does nothing.
        for (auto& cell : by_m.second) free(cell.second->load());
      }
    }
  }
  for (auto& by_matrix : decoding_table_map_) {
    for (auto& entry : by_matrix.second) free(entry.second);
  }
}

ErasureCodeIsaTableCache::Holder* ErasureCodeIsaTableCache::HolderNoLock(HolderMap* map, int matrix, int k,
                                                                         int m) {
  // Indexing creates missing map levels. The cell is a separate heap object, so its address holds
  // after the lock is released and while other keys are added.
  std::unique_ptr<Holder>& cell = (*map)[matrix][k][m];
  if (!cell) cell = std::make_unique<Holder>(nullptr);
  return cell.get();
}

unsigned char* ErasureCodeIsaTableCache::SetNoLock(HolderMap* map, int matrix, int k, int m,
                                                   unsigned char* buffer) {
  Holder* holder = HolderNoLock(map, matrix, k, m);
  // Relaxed is enough here because stores happen under the same mutex.
  unsigned char* cached = holder->load(std::memory_order_relaxed);
  if (cached != nullptr) {
    // The offered pointer is dead after this, so callers must continue with the returned one, as
    // prepare() does.
    free(buffer);
    return cached;
  }
  // Release pairs with the acquire load in prepare(): a thread that sees the pointer also sees the
  // finished contents.
  holder->store(buffer, std::memory_order_release);
  return buffer;
}

ErasureCodeIsaTableCache::Holder* ErasureCodeIsaTableCache::getEncodingCoefficient(int matrix, int k, int m) {
  std::lock_guard<std::mutex> guard(mu_);
  return HolderNoLock(&encoding_coefficient_map_, matrix, k, m);
}

ErasureCodeIsaTableCache::Holder* ErasureCodeIsaTableCache::getEncodingTable(int matrix, int k, int m) {
  std::lock_guard<std::mutex> guard(mu_);
  return HolderNoLock(&encoding_table_map_, matrix, k, m);
}

unsigned char* ErasureCodeIsaTableCache::setEncodingCoefficient(int matrix, int k, int m, unsigned char* ec) {
  std::lock_guard<std::mutex> guard(mu_);
  return SetNoLock(&encoding_coefficient_map_, matrix, k, m, ec);
}

unsigned char* ErasureCodeIsaTableCache::setEncodingTable(int matrix, int k, int m,
                                                          unsigned char* ec_in_table) {
  std::lock_guard<std::mutex> guard(mu_);
  return SetNoLock(&encoding_table_map_, matrix, k, m, ec_in_table);
}

// Example: a Cauchy code with k=4, m=2 that lost chunk 1 asks for "+0+2+3+4-1", the k source
// chunks and then the rebuilt ones.
bool ErasureCodeIsaTableCache::getDecodingTableFromCache(const std::string& signature, unsigned char** table,
                                                         int matrix, int /*k*/, int /*m*/) {
  TARN_LOG(common_logger, debug) << "[ get table    ] = " << signature;
  std::lock_guard<std::mutex> guard(mu_);
  // find, unlike indexing, adds no empty map for a matrix type on a miss.
  auto by_matrix = decoding_table_map_.find(matrix);
  if (by_matrix == decoding_table_map_.end()) return false;
  auto entry = by_matrix->second.find(signature);
  if (entry == by_matrix->second.end()) return false;
  *table = entry->second;
  return true;
}

void ErasureCodeIsaTableCache::putDecodingTableToCache(const std::string& signature, unsigned char* table,
                                                       int matrix, int /*k*/, int /*m*/) {
  TARN_LOG(common_logger, debug) << "[ put table    ] = " << signature;
  std::lock_guard<std::mutex> guard(mu_);
  // Two threads sharing a code may both miss and build the same table; the first one stored stays,
  // because the other thread may be decoding with it right now.
  auto inserted = decoding_table_map_[matrix].emplace(signature, table);
  // emplace takes nothing when the signature exists, so the duplicate would leak without this.
  if (!inserted.second) free(table);
}

// Counts distinct signatures over all k and m of the matrix type; a duplicate put does not raise
// it.
uint64_t ErasureCodeIsaTableCache::getDecodingTableCacheSize(int matrix) {
  std::lock_guard<std::mutex> guard(mu_);
  auto by_matrix = decoding_table_map_.find(matrix);
  return by_matrix == decoding_table_map_.end() ? 0 : by_matrix->second.size();
}

}  // namespace common
}  // namespace tarn
}  // namespace quarn
