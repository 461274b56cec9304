// The erasure code of the chunk-store client and the per-thread registry that makes codes by plugin
// name. A code has k data chunks (indexes 0 to k-1, in object order) and m parity chunks (k to k+m-1);
// it computes the parity from the data and rebuilds missing chunks from any k survivors.
//
// Two families of operations:
// - raw buffers: a vector of k + m chunk pointers sharing one chunk size (what the erasure-coded backend
//   uses); the caller owns and sizes every buffer;
// - whole objects in rpc::IOBuf: maps from chunk index to buffer; the object is cut into padded,
//   32-byte aligned, contiguous chunks that share the object's blocks wherever they already qualify.
//
// Results are 0 or the negative of a POSIX error number (-22 bad argument, -12 no memory, -5 too few
// chunks, -17/-2 registry name taken/absent; -1 a decode that cannot be done).
//
// Thread safety: ErasureCode keeps no state; whether one code may serve several threads is up to the
// implementation (the ISA code may). The registry is per thread: instance() returns the calling
// thread's own registry, which, with its plugins, goes when the thread exits or calls destroy().
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "rpc/iobuf.h"

namespace quarn {
namespace tarn {
namespace common {

// Chunk index -> that chunk's bytes.
using ChunkMap = std::map<int, rpc::IOBuf>;

class ErasureCode {
 public:
  // Byte alignment of every chunk buffer the IOBuf operations allocate or rebuild.
  static constexpr uint32_t SIMD_ALIGN = 32;

  virtual ~ErasureCode() = default;

  // Checks the parameters and prepares the tables; may be called again, which changes nothing.
  virtual int init() = 0;
  virtual uint32_t get_chunk_count() const = 0;       // k + m
  virtual uint32_t get_data_chunk_count() const = 0;  // k
  // Size of each of the k chunks that hold an object of `object_size` bytes (padded as the code needs).
  virtual uint32_t get_chunk_size(uint32_t object_size) const = 0;
  // Computes every parity chunk of a map prepared by encode_prepare (`want_to_encode` is not consulted).
  virtual int encode_chunks(const std::set<int>& want_to_encode, ChunkMap* encoded) = 0;
  // Writes the m parity buffers chunks[k..k+m) from the k data buffers, each `chunk_size` bytes.
  virtual int encode_chunks(const std::vector<void*>& chunks, uint32_t chunk_size) = 0;
  // Rebuilds every chunk missing from `chunks` into the buffers `decoded` holds for it (the present
  // chunks are there too, as the IOBuf decode leaves them).
  virtual int decode_chunks(const std::set<int>& want_to_read, const ChunkMap& chunks, ChunkMap* decoded) = 0;
  // Rebuilds into decoded[i] every wanted chunk i whose chunks[i] is null (missing chunks that are not
  // wanted are left as they were: a read that lost a data chunk need not rebuild the parity it did not
  // read); decoded[j] of a present chunk holds its bytes. All k + m decoded buffers hold `chunk_size` bytes.
  virtual int decode_chunks(const std::set<int>& want_to_read, const std::vector<void*>& chunks,
                            const std::vector<void*>& decoded, uint32_t chunk_size) = 0;
  // The chunks to read to obtain `want_to_read` from `available`: the wanted ones when all are
  // available, else the k lowest available (-5 when fewer than k are).
  virtual int _minimum_to_decode(const std::set<int>& want_to_read, const std::set<int>& available,
                                 std::set<int>* minimum);

  // 0 when m >= 1 and k >= 2, else -22.
  int sanity_check_k_m(uint32_t k, uint32_t m) const;

  // Raw buffers. `chunks` holds k data then m parity buffers (-22 when it is not k + m long).
  int encode(const std::vector<void*>& chunks, uint32_t chunk_size);
  // 0 at once, touching nothing, when every wanted chunk is non-null in `chunks`; else rebuilds the
  // wanted missing chunks into `decoded`. -22 when a vector is not k + m long or a wanted index is out of range.
  int decode(const std::set<int>& want_to_read, const std::vector<void*>& chunks,
             const std::vector<void*>& decoded, uint32_t chunk_size);
  int minimum_to_decode(const std::set<int>& want_to_read, const std::set<int>& available,
                        std::set<int>* minimum);

  // Whole objects. encode_prepare fills entries 0..k+m-1 of `encoded` (replacing what they held) with
  // the object's chunks, padded with zeros to the chunk size, and fresh parity buffers. -22 for an empty
  // object or one longer than 4 GiB - 1; -12 when memory cannot be had.
  int encode_prepare(const rpc::IOBuf& object, ChunkMap* encoded) const;
  // encode_prepare + encode_chunks; keeps only the wanted indexes of the k + m.
  int encode(const std::set<int>& want_to_encode, const rpc::IOBuf& object, ChunkMap* encoded);
  // Every wanted chunk, from `chunks` when present (sharing their blocks), else rebuilt; on a rebuild
  // `decoded` receives all k + m chunks. -22 when `chunks` is empty, its chunks differ in length or are
  // empty, or a wanted index is out of range; -12 when memory cannot be had; -1 when too few survive.
  int decode(const std::set<int>& want_to_read, const ChunkMap& chunks, ChunkMap* decoded);
  // Appends data chunks 0..k-1 to `decoded`: the object followed by its padding (k x chunk size bytes).
  int decode_concat(const ChunkMap& chunks, rpc::IOBuf* decoded);
};

using ErasureCodeInterfaceRef = std::shared_ptr<ErasureCode>;

// True when buf's length is a multiple of `size` (an empty buffer is).
bool IOBuf_SizeAligned(const rpc::IOBuf& buf, uint64_t size);
// True when buf's first byte lies at a multiple of `align` (a power of two; an empty buffer is aligned).
bool IOBuf_MemAligned(const rpc::IOBuf& buf, uint64_t align);
// True when buf's bytes lie in one run of memory.
bool IsContiguous(const rpc::IOBuf& buf);
// Unless buf is empty or already aligned to `align`, a multiple of `size` long and contiguous, replaces it
// by one `align`-aligned block of `size` bytes that starts with buf's bytes (the rest zero) and
// returns true. `align` is a power of two and a multiple of the pointer size. Returns false with buf
// unchanged when no such block can be made: buf longer than `size`, a bad alignment, or no memory.
bool RebuildAlignedSizeAndMemory(rpc::IOBuf& buf, uint64_t size, uint64_t align);

// Makes codes of one family.
class ErasureCodePlugin {
 public:
  virtual ~ErasureCodePlugin() = default;
  // A ready (initialised) code in *out; on failure *out keeps what it held.
  virtual int factory(const std::string& matrix_type, uint32_t k, uint32_t m,
                      ErasureCodeInterfaceRef* out) = 0;
};

// Plugin name -> plugin, one registry per thread. The one built-in plugin is "isa", registered on a
// thread's first request for it. The registry owns every plugin it made, including removed ones, until
// it is destroyed; codes do not depend on it (they share their tables with the plugin).
class ErasureCodePluginRegistry {
 public:
  // The calling thread's registry, created empty on first use.
  static ErasureCodePluginRegistry& instance();
  // Deletes the calling thread's registry and its plugins; the next instance() makes a new, empty one.
  static void destroy();

  virtual ~ErasureCodePluginRegistry();
  ErasureCodePluginRegistry(const ErasureCodePluginRegistry&) = delete;
  ErasureCodePluginRegistry& operator=(const ErasureCodePluginRegistry&) = delete;

  // Registers the built-in plugin `name` and returns it in *plugin: -17 when the name is taken (nothing
  // written), -22 for a name that is not built in here.
  int add(const std::string& name, ErasureCodePlugin** plugin);
  // The plugin registered under `name`, or null.
  ErasureCodePlugin* get(const std::string& name);
  // Unregisters `name` (-2 when absent). The plugin itself lives on with the registry.
  int remove(const std::string& name);
  // A ready code from plugin `plugin_name` (registered on first use).
  int factory(const std::string& plugin_name, const std::string& matrix_type, uint32_t k, uint32_t m,
              ErasureCodeInterfaceRef* out);

 private:
  ErasureCodePluginRegistry() = default;

  // Touched only by the owning thread.
  std::map<std::string, ErasureCodePlugin*> plugin_map;
  std::vector<std::unique_ptr<ErasureCodePlugin>> plugins_;  // every plugin made here, removed ones too
};

}  // namespace common
}  // namespace tarn
}  // namespace quarn
