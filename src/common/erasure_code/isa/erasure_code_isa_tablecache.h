// Cache of the ISA erasure code's Galois-field matrices and multiplication tables, so that each is
// computed once: encoding coefficient matrices and encoding tables per (matrix type, k, m), decoding
// tables per (matrix type, erasure signature).
//
// Ownership: buffers are malloc'ed by their producers and owned by the cache from the moment they are
// stored; they are freed only by the destructor. Entries are never replaced, evicted or removed, so a
// pointer handed out stays valid while the cache lives. Codes hold the cache by shared ownership (the
// plugin that made them is one more owner), so a code never outlives the tables it points into.
//
// Thread safety: every public operation takes the cache's mutex, so codes made on one thread may be used
// on others. The holder cells are atomic: a holder read outside the lock sees null or a stored buffer.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace quarn {
namespace tarn {
namespace common {

class ErasureCodeIsaTableCache {
 public:
  // A cell holding one cached buffer, null until a buffer is stored.
  using Holder = std::atomic<unsigned char*>;

  ErasureCodeIsaTableCache() = default;
  virtual ~ErasureCodeIsaTableCache();
  ErasureCodeIsaTableCache(const ErasureCodeIsaTableCache&) = delete;
  ErasureCodeIsaTableCache& operator=(const ErasureCodeIsaTableCache&) = delete;

  // The holder of the (k + m) x k coefficient matrix / of the k x m x 32-byte encoding tables of a
  // combination; never null, the same cell on every call (created empty on the first).
  Holder* getEncodingCoefficient(int matrix, int k, int m);
  Holder* getEncodingTable(int matrix, int k, int m);
  // Stores a buffer unless one is cached already, in which case the offered buffer is freed. Returns the
  // buffer now cached.
  unsigned char* setEncodingCoefficient(int matrix, int k, int m, unsigned char* ec);
  unsigned char* setEncodingTable(int matrix, int k, int m, unsigned char* ec_in_table);

  // On a hit stores the cached decoding table in *table and returns true; on a miss returns false and
  // leaves *table alone. k and m are not part of the key: the signature fixes them.
  bool getDecodingTableFromCache(const std::string& signature, unsigned char** table, int matrix, int k,
                                 int m);
  // Takes ownership of `table`. A signature that already has a table keeps it and the offered one is
  // freed at once, so callers stop using a table once they have put it.
  void putDecodingTableToCache(const std::string& signature, unsigned char* table, int matrix, int k, int m);
  // Number of decoding tables held for a matrix type.
  uint64_t getDecodingTableCacheSize(int matrix);

 private:
  using HolderMap = std::map<int, std::map<int, std::map<int, std::unique_ptr<Holder>>>>;

  // The holder of (matrix, k, m) in `map`, created on first use. Caller holds mu_.
  static Holder* HolderNoLock(HolderMap* map, int matrix, int k, int m);
  // Stores `buffer` in an empty holder, else frees it; returns the cached buffer. Caller holds mu_.
  static unsigned char* SetNoLock(HolderMap* map, int matrix, int k, int m, unsigned char* buffer);

  std::mutex mu_;
  // Protected by mu_ (holder contents are written under it and may be read without it).
  std::map<int, std::map<std::string, unsigned char*>> decoding_table_map_;
  HolderMap encoding_table_map_;
  HolderMap encoding_coefficient_map_;
};

}  // namespace common
}  // namespace tarn
}  // namespace quarn
