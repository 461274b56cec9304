// ErasureCode's operations over raw buffers and whole objects, the IOBuf alignment helpers, and the
// per-thread plugin registry.
#include "common/erasure_code/erasure_code.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <utility>

#include "common/assertion.h"
#include "common/buffer/aligned.h"
#include "common/erasure_code/isa/erasure_code_isa.h"
#include "tarn_log.h"

namespace quarn {
namespace tarn {
namespace common {

namespace {

// Turns objects and chunk maps into aligned, contiguous blocks of equal size and hands them to the
// coder's encode_chunks and decode_chunks, which do the arithmetic. Encoding cuts the object into
// k data chunks, pads with zeros, adds uninitialised parity blocks and afterwards drops the chunks
// nobody asked for. Decoding skips the coder when all wanted chunks are present; otherwise it
// aligns the survivors and allocates blocks for the rest. The registry at the end creates coder
// plugins by name on first use, one registry per thread, so its maps need no lock.
bool ValidAlignment(uint64_t align) {
  return align != 0 && (align & (align - 1)) == 0 && align % sizeof(void*) == 0;
}

// Appends one fresh `align`-aligned block of `size` bytes to buf; *data (when given) gets its address.
// The first `zero_from` bytes are left as they are, the rest cleared: padding must not carry whatever
// the heap held before, since it is stored with the chunk.
int AppendAlignedBlock(rpc::IOBuf* buf, uint64_t size, uint64_t zero_from, void** data) {
  if (size == 0 || size > std::numeric_limits<uint32_t>::max()) return -EINVAL;
  BlockMem mem = BlockMem_AllocateAligned(size, ErasureCode::SIMD_ALIGN);
  if (mem.data == nullptr) return -ENOMEM;
  // With size 4096 and zero_from 100, bytes 100 to 4095 are cleared and the caller must fill the
  // first 100. Passing zero_from equal to size clears nothing.
  if (zero_from < size) memset(static_cast<char*>(mem.data) + zero_from, 0, size - zero_from);
  if (buf->append_user_data(mem.data, size, mem.deleter) != 0) {
    // The block belongs to buf only once the append has succeeded, so until then it has to be
    // released here.
    mem.deleter(mem.data);
    return -ENOMEM;
  }
  if (data != nullptr) *data = mem.data;
  return 0;
}

// RebuildAlignedSizeAndMemory with the failure told apart: 0 kept, 1 rebuilt, -22 cannot be rebuilt
// into `size` bytes, -12 no memory. buf is unchanged unless 1 is returned.
int RebuildAligned(rpc::IOBuf& buf, uint64_t size, uint64_t align) {
  // An empty buffer counts as fine and stays empty; it is not padded up to size.
  if (buf.empty()) return 0;
  // A buffer that already fits is kept without a copy. Its length may be any multiple of size, not
  // just size itself.
  if (IOBuf_MemAligned(buf, align) && IOBuf_SizeAligned(buf, size) && IsContiguous(buf)) return 0;
  if (buf.length() > size || size > std::numeric_limits<uint32_t>::max() || !ValidAlignment(align)) {
    return -EINVAL;
  }
  BlockMem mem = BlockMem_AllocateAligned(size, align);
  if (mem.data == nullptr) return -ENOMEM;
  // Copying flattens scattered blocks into one, and the tail up to size is zeroed.
  const size_t used = buf.copy_to(mem.data, buf.length());
  memset(static_cast<char*>(mem.data) + used, 0, size - used);
  rpc::IOBuf fresh;
  if (fresh.append_user_data(mem.data, size, mem.deleter) != 0) {
    mem.deleter(mem.data);
    return -ENOMEM;
  }
  // The new block is built aside and swapped in last, which is what keeps buf unchanged on every
  // error path. The old contents go away with fresh.
  buf.swap(fresh);
  return 1;
}

}  // namespace

bool IOBuf_SizeAligned(const rpc::IOBuf& buf, uint64_t size) {
  // Handled apart because the remainder below would divide by zero.
  if (size == 0) return buf.empty();
  return static_cast<uint64_t>(buf.length()) % size == 0;
}

bool IOBuf_MemAligned(const rpc::IOBuf& buf, uint64_t align) {
  const void* first = buf.fetch1();
  if (first == nullptr) return true;
  // The mask works only for a power of two. Only the first byte's address is tested, so callers
  // that need one aligned run must check IsContiguous as well.
  return (reinterpret_cast<uintptr_t>(first) & (align - 1)) == 0;
}

// Contiguity is judged by address, not by block count: several blocks pass when each starts where
// the previous one ended. Empty blocks are skipped.
bool IsContiguous(const rpc::IOBuf& buf) {
  const size_t blocks = buf.backing_block_num();
  if (blocks <= 1) return true;
  std::string_view first = buf.backing_block(0);
  const char* start = first.data();
  size_t length = first.size();
  for (size_t i = 1; i < blocks; ++i) {
    std::string_view area = buf.backing_block(i);
    if (area.empty()) continue;
    if (area.data() != start + length) return false;
    length += area.size();
  }
  return true;
}

// True means the buffer was replaced. False covers both a buffer that already fitted and a failed
// rebuild, so it can't be used as an error check.
bool RebuildAlignedSizeAndMemory(rpc::IOBuf& buf, uint64_t size, uint64_t align) {
  return RebuildAligned(buf, size, align) == 1;
}

int ErasureCode::sanity_check_k_m(uint32_t k, uint32_t m) const {
  if (m == 0 || k < 2) return -EINVAL;
  return 0;
}

int ErasureCode::_minimum_to_decode(const std::set<int>& want_to_read, const std::set<int>& available,
                                    std::set<int>* minimum) {
  // std::includes needs sorted ranges, which std::set provides. When everything wanted is
  // available, nothing else has to be read.
  if (std::includes(available.begin(), available.end(), want_to_read.begin(), want_to_read.end())) {
    *minimum = want_to_read;
    return 0;
  }
  const uint32_t k = get_data_chunk_count();
  // With fewer than k chunks left, the missing ones can't be rebuilt.
  if (available.size() < k) return -EIO;
  auto it = available.begin();
  // The k lowest available ids are taken, whether wanted or not. With k = 4, chunk 1 wanted and
  // {0, 2, 3, 4, 5} available, the choice is {0, 2, 3, 4}.
  for (uint32_t i = 0; i < k; ++i, ++it) minimum->insert(*it);
  return 0;
}

int ErasureCode::minimum_to_decode(const std::set<int>& want_to_read, const std::set<int>& available,
                                   std::set<int>* minimum) {
  return _minimum_to_decode(want_to_read, available, minimum);
}

int ErasureCode::encode(const std::vector<void*>& chunks, uint32_t chunk_size) {
  if (chunks.size() != get_chunk_count()) return -EINVAL;
  return encode_chunks(chunks, chunk_size);
}

int ErasureCode::decode(const std::set<int>& want_to_read, const std::vector<void*>& chunks,
                        const std::vector<void*>& decoded, uint32_t chunk_size) {
  const int size = static_cast<int>(chunks.size());
  bool all_present = true;
  for (int w : want_to_read) {
    // A null pointer marks a missing chunk.
    if (w < 0 || w >= size || chunks[w] == nullptr) {
      all_present = false;
      break;
    }
  }
  // Nothing is written to decoded in this case; the caller finds the wanted data in chunks.
  if (all_present) return 0;
  const int n = static_cast<int>(get_chunk_count());
  if (size != n || static_cast<int>(decoded.size()) != n) return -EINVAL;
  for (int w : want_to_read) {
    if (w >= n) return -EINVAL;
  }
  return decode_chunks(want_to_read, chunks, decoded, chunk_size);
}

int ErasureCode::encode_prepare(const rpc::IOBuf& object, ChunkMap* encoded_out) const {
  ChunkMap& encoded = *encoded_out;
  const uint32_t k = get_data_chunk_count();
  const uint32_t n = get_chunk_count();
  const size_t length = object.length();
  if (length == 0 || length > std::numeric_limits<uint32_t>::max()) return -EINVAL;
  const uint32_t object_size = static_cast<uint32_t>(length);
  const uint32_t chunk_size = get_chunk_size(object_size);
  if (chunk_size == 0) return -EINVAL;
  // Number of chunks the object fills completely. For k = 4, 10000 bytes and a chunk size of 4096,
  // full is 2, chunk 2 gets the remaining 1808 bytes plus zeros, and chunk 3 is all zeros.
  const uint32_t full = object_size / chunk_size;
  if (full > k) return -EINVAL;

  // The map is an output: what its entries held would otherwise end up in front of the chunks.
  for (uint32_t i = 0; i < n; ++i) encoded[i].clear();
  for (uint32_t i = 0; i < full; ++i) {
    rpc::IOBuf& chunk = encoded[i];
    object.append_to(&chunk, chunk_size, static_cast<size_t>(i) * chunk_size);
    // Copies only when the piece is misaligned or scattered over several blocks.
    const int r = RebuildAligned(chunk, chunk_size, SIMD_ALIGN);
    if (r < 0) return r;
    TARN_ASSERT(IsContiguous(chunk) == true);
  }
  if (full != k) {
    // Zero when the object ends on a chunk border; the block is then entirely padding.
    const uint32_t remainder = object_size - full * chunk_size;
    void* data = nullptr;
    int r = AppendAlignedBlock(&encoded[full], chunk_size, remainder, &data);
    if (r < 0) return r;
    object.copy_to(data, remainder, static_cast<size_t>(full) * chunk_size);
    for (uint32_t i = full + 1; i < k; ++i) {
      r = AppendAlignedBlock(&encoded[i], chunk_size, 0, nullptr);
      if (r < 0) return r;
      TARN_ASSERT(IsContiguous(encoded[i]) == true);
    }
  }
  for (uint32_t i = k; i < n; ++i) {
    // Parity is written over the whole block; nothing to clear.
    const int r = AppendAlignedBlock(&encoded[i], chunk_size, chunk_size, nullptr);
    if (r < 0) return r;
    TARN_ASSERT(IsContiguous(encoded[i]) == true);
  }
  return 0;
}

int ErasureCode::encode(const std::set<int>& want_to_encode, const rpc::IOBuf& object, ChunkMap* encoded) {
  const int n = static_cast<int>(get_chunk_count());
  int r = encode_prepare(object, encoded);
  if (r != 0) return r;
  r = encode_chunks(want_to_encode, encoded);
  if (r != 0) return r;
  // Unwanted chunks are dropped only after coding, because encode_chunks is handed the complete
  // set of n buffers.
  for (int i = 0; i < n; ++i) {
    if (want_to_encode.count(i) == 0) encoded->erase(i);
  }
  return 0;
}

int ErasureCode::decode(const std::set<int>& want_to_read, const ChunkMap& chunks, ChunkMap* decoded) {
  bool all_present = true;
  for (int w : want_to_read) {
    if (chunks.count(w) == 0) {
      all_present = false;
      break;
    }
  }
  if (all_present) {
    // The wanted chunks are passed on as they came, with no check of length or alignment.
    for (int w : want_to_read) (*decoded)[w] = chunks.at(w);
    return 0;
  }
  const int n = static_cast<int>(get_chunk_count());
  for (int w : want_to_read) {
    if (w < 0 || w >= n) return -EINVAL;
  }
  if (chunks.empty()) return -EINVAL;
  // The first chunk sets the block size, and every other chunk given must have the same length.
  const size_t block_size = chunks.begin()->second.length();
  if (block_size == 0 || block_size > std::numeric_limits<uint32_t>::max()) return -EINVAL;
  for (const auto& entry : chunks) {
    if (entry.second.length() != block_size) return -EINVAL;
  }

  // decoded gets an entry for every id, wanted or not, so decode_chunks finds a buffer at each
  // position.
  for (int i = 0; i < n; ++i) {
    auto present = chunks.find(i);
    if (present == chunks.end()) {
      rpc::IOBuf& missing = (*decoded)[i];
      missing.clear();  // the rebuilt bytes are written at the buffer's first byte
      const int r = AppendAlignedBlock(&missing, block_size, block_size, nullptr);
      if (r < 0) return r;
    } else {
      rpc::IOBuf& chunk = (*decoded)[i];
      chunk = present->second;
      // Works on the entry in decoded, so a rebuild swaps that buffer and leaves the caller's map
      // as it was.
      const int r = RebuildAligned(chunk, block_size, SIMD_ALIGN);
      if (r < 0) return r;
      TARN_LOG(common_logger, debug) << "exist chunk idx=" << i << " need rebuild=" << (r == 1 ? 1 : 0);
    }
    TARN_ASSERT(IsContiguous((*decoded)[i]) == true);
  }
  return decode_chunks(want_to_read, chunks, decoded);
}

int ErasureCode::decode_concat(const ChunkMap& chunks, rpc::IOBuf* decoded) {
  const int k = static_cast<int>(get_data_chunk_count());
  std::set<int> want_to_read;
  for (int i = 0; i < k; ++i) want_to_read.insert(i);
  ChunkMap decoded_map;
  const int r = decode(want_to_read, chunks, &decoded_map);
  if (r == 0) {
    for (int i = 0; i < k; ++i) {
      auto it = decoded_map.find(i);
      // Appends in id order after whatever decoded already holds. Zero padding added by encoding
      // is not trimmed, so the caller must know the object's length.
      if (it != decoded_map.end()) decoded->append(it->second);
    }
  }
  return r;
}

// ---- registry ----

namespace {
// The calling thread's registry; destroyed with the thread.
thread_local std::unique_ptr<ErasureCodePluginRegistry> t_registry;
}  // namespace

// The reference is valid until destroy() or the end of the calling thread; a call after destroy()
// starts an empty registry.
ErasureCodePluginRegistry& ErasureCodePluginRegistry::instance() {
  if (!t_registry) t_registry.reset(new ErasureCodePluginRegistry());
  return *t_registry;
}

void ErasureCodePluginRegistry::destroy() { t_registry.reset(); }

ErasureCodePluginRegistry::~ErasureCodePluginRegistry() = default;

int ErasureCodePluginRegistry::add(const std::string& name, ErasureCodePlugin** plugin) {
  if (plugin_map.count(name) != 0) return -EEXIST;
  if (name == "isa") {
    // plugins_ owns the object, while plugin_map only holds a plain pointer to it.
    plugins_.push_back(std::make_unique<ErasureCodePluginIsa>());
    *plugin = plugins_.back().get();
    plugin_map[name] = *plugin;
    return 0;
  }
  if (name == "ksa") {
    TARN_LOG(common_logger, error) << "ksa only support arm platform";
    return -EINVAL;
  }
  TARN_LOG(common_logger, error) << "invalid name " << name;
  return -EINVAL;
}

ErasureCodePlugin* ErasureCodePluginRegistry::get(const std::string& name) {
  auto it = plugin_map.find(name);
  return it == plugin_map.end() ? nullptr : it->second;
}

int ErasureCodePluginRegistry::remove(const std::string& name) {
  // Only the name is forgotten. The plugin stays in plugins_, so pointers handed out earlier
  // remain valid until the registry is destroyed, and adding the name again creates a second
  // object.
  return plugin_map.erase(name) == 1 ? 0 : -ENOENT;
}

int ErasureCodePluginRegistry::factory(const std::string& plugin_name, const std::string& matrix_type,
                                       uint32_t k, uint32_t m, ErasureCodeInterfaceRef* out) {
  TARN_LOG_LIMIT(common_logger, info, 60, 1)
      << "plugin_name is " << plugin_name << ", matrix_type is " << matrix_type;
  ErasureCodePlugin* plugin = get(plugin_name);
  if (plugin == nullptr) {
    const int r = add(plugin_name, &plugin);
    if (r != 0) {
      TARN_LOG(common_logger, error) << "add plugin fail, r = " << r;
      return r;
    }
  }
  // A failure here leaves the plugin registered, so the next call with that name reuses it.
  const int r = plugin->factory(matrix_type, k, m, out);
  if (r != 0) {
    TARN_LOG(common_logger, error) << "factory fail, plugin_name=" << plugin_name;
    return r;
  }
  return 0;
}

}  // namespace common
}  // namespace tarn
}  // namespace quarn
