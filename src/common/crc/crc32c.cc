// CRC-32C wrappers over buffers, block checksums and sampled checksums; every form ends in the back end's
// crc32c, or, once the back end is the hardware routine, in the ISA-L call that routine makes. Lengths above what one back-end call takes (unsigned 32-bit) are fed in parts, so totals of
// 4 GiB or more are never cut short.
#include "common/crc/crc32c.h"

#include <isa-l/crc.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <sstream>

#include "common/assertion.h"
#include "common/crc/crc32c_backend.h"
#include "rpc/string_util.h"

namespace quarn {
namespace tarn {
namespace common {

namespace {

std::once_flag g_crc32_once;

// Set once the back end is known to be the hardware routine. A 4 KiB checksum then goes straight to ISA-L's
// crc32_iscsi: the back end's selection load, its indirect call and its own null and length checks cost a
// few per cent of the call at that size. Relaxed is enough: the flag only says which of two routines
// giving the same value to call, and crc32_iscsi picks its own code for the processor.
std::atomic<bool> g_hardware{false};

// The most crc32_iscsi takes in one call (its length is a signed int), as the back end feeds it.
constexpr uint32_t kDirectRunMax = 1u << 30;

uint32_t SelectedRun(uint32_t seed, const void* data, uint32_t length) {
  const uint32_t crc = ::crc32c(data, length, seed);
  if (crc32c_func_addr() == &crc32c_intel_fast) g_hardware.store(true, std::memory_order_relaxed);
  return crc;
}

// A null pointer (a run of zeros) and runs above what one ISA-L call takes go through the back end.
inline uint32_t Run(uint32_t seed, const void* data, uint32_t length) {
  if (__builtin_expect(g_hardware.load(std::memory_order_relaxed) && data != nullptr && length <= kDirectRunMax,
                       1)) {
    return crc32_iscsi(static_cast<unsigned char*>(const_cast<void*>(data)), static_cast<int>(length), seed);
  }
  return SelectedRun(seed, data, length);
}

uint32_t Crc32cLong(uint32_t seed, const char* data, uint64_t length) {
  constexpr uint64_t kMaxRun = 1ull << 31;
  while (length > kMaxRun) {
    seed = Run(seed, data, static_cast<uint32_t>(kMaxRun));
    data += kMaxRun;
    length -= kMaxRun;
  }
  return Run(seed, data, static_cast<uint32_t>(length));
}

// The contiguous areas of an IOSlice; the same walks serve brpc-style buffers through their own view.
struct SliceAreas {
  const IOSlice& slice;
  size_t count() const { return slice.backing_block_num(); }
  IOPiece at(size_t i) const { return slice.backing_block(i); }
};

struct IOBufAreas {
  const rpc::IOBuf& buf;
  size_t count() const { return buf.backing_block_num(); }
  IOPiece at(size_t i) const {
    const std::string_view a = buf.backing_block(i);
    return IOPiece(a.data(), a.size());
  }
};

// One crc32v per block_size bytes, cut from a sharing copy so that no payload byte is copied.
template <typename Buffer>
size_t Blocks(const Buffer& buf, uint64_t total, uint32_t block_size, std::vector<uint32_t>* out) {
  TARN_ASSERT(block_size > 0);
  out->reserve(out->size() + total / block_size + (total % block_size != 0 ? 1 : 0));
  Buffer rest(buf);
  Buffer block;
  while (!rest.empty()) {
    rest.cutn(&block, block_size);
    out->push_back(crc32v(block));
    block.clear();
  }
  return out->size();
}

template <typename Areas>
uint32_t WholeCrc(uint32_t seed, const Areas& areas) {
  const size_t n = areas.count();
  for (size_t i = 0; i < n; ++i) {
    const IOPiece a = areas.at(i);
    if (a.size != 0) seed = Crc32cLong(seed, a.data, a.size);
  }
  return seed;
}

template <typename Areas>
uint32_t RangeCrc(uint32_t seed, const Areas& areas, uint64_t offset, uint64_t length) {
  const size_t n = areas.count();
  size_t i = 0;
  while (i < n && offset >= areas.at(i).size) offset -= areas.at(i++).size;
  if (i == n || length == 0) return seed;
  for (; i < n && length > 0; ++i) {
    const IOPiece a = areas.at(i);
    const uint64_t take = std::min<uint64_t>(a.size - offset, length);
    seed = Crc32cLong(seed, a.data + offset, take);
    length -= take;
    offset = 0;
  }
  return seed;
}

// Reads ascending byte ranges of a slice without walking it from its start for each one, so sampling a
// slice of many pieces stays linear.
class SliceCursor {
 public:
  explicit SliceCursor(const IOSlice& slice) : slice_(slice), count_(slice.backing_block_num()) {}

  // Calls f(data, length) for each area holding bytes of [offset, offset + n), cut at the end of the slice.
  // offset must not be below the offset of the previous call.
  template <typename F>
  void Visit(uint64_t offset, uint64_t n, F f) {
    while (index_ < count_ && offset >= base_ + slice_.backing_block(index_).size) {
      base_ += slice_.backing_block(index_++).size;
    }
    uint64_t pos = offset - base_;
    for (size_t i = index_; i < count_ && n > 0; ++i) {
      const IOPiece a = slice_.backing_block(i);
      const uint64_t take = std::min<uint64_t>(a.size - pos, n);
      f(a.data + pos, take);
      n -= take;
      pos = 0;
    }
  }

 private:
  const IOSlice& slice_;
  const size_t count_;
  size_t index_ = 0;  // area holding the last offset visited
  uint64_t base_ = 0;  // slice offset of that area's first byte
};

// Calls f(offset) for every sample of a slice of `total` bytes, in order; requires sample_len < total.
template <typename F>
void ForEachSample(uint64_t total, size_t sample_len, size_t stride, F f) {
  for (uint64_t off = 0; off + sample_len < total; off += stride) f(off);
  f(total - sample_len);
}

}  // namespace

void crc32_init() { std::call_once(g_crc32_once, [] { ::crc32_init(); }); }

uint32_t crc32c(uint32_t seed, const void* data, uint32_t length) { return Run(seed, data, length); }
uint32_t crc32v(const void* data, uint32_t length) { return Run(0, data, length); }
uint32_t crc32v(const std::string& s) { return Crc32cLong(0, s.data(), s.size()); }
uint32_t crc32c(uint32_t seed, const IOPiece& piece) { return Crc32cLong(seed, piece.data, piece.size); }
uint32_t crc32v(const IOPiece& piece) { return Crc32cLong(0, piece.data, piece.size); }

uint32_t crc32c(uint32_t seed, const IOSlice& slice) { return WholeCrc(seed, SliceAreas{slice}); }
uint32_t crc32v(const IOSlice& slice) { return WholeCrc(0, SliceAreas{slice}); }

uint32_t crc32c(uint32_t seed, const IOSlice& slice, uint32_t offset, uint32_t length) {
  return RangeCrc(seed, SliceAreas{slice}, offset, length);
}

uint32_t crc32v(const IOSlice& slice, uint32_t offset, uint32_t length) {
  return RangeCrc(0, SliceAreas{slice}, offset, length);
}

uint32_t crc32c(uint32_t seed, std::string_view piece) { return Crc32cLong(seed, piece.data(), piece.size()); }

uint32_t crc32c(uint32_t seed, const rpc::IOBuf& buf) { return WholeCrc(seed, IOBufAreas{buf}); }
uint32_t crc32v(const rpc::IOBuf& buf) { return WholeCrc(0, IOBufAreas{buf}); }

uint32_t crc32c(uint32_t seed, const rpc::IOBuf& buf, uint32_t offset, uint32_t length) {
  return RangeCrc(seed, IOBufAreas{buf}, offset, length);
}

uint32_t crc32v(const rpc::IOBuf& buf, uint32_t offset, uint32_t length) {
  return RangeCrc(0, IOBufAreas{buf}, offset, length);
}

size_t CRC32Blocks(const IOSlice& slice, uint32_t block_size, std::vector<uint32_t>* out) {
  return Blocks(slice, slice.size(), block_size, out);
}

size_t CRC32Blocks(const rpc::IOBuf& buf, uint32_t block_size, std::vector<uint32_t>* out) {
  return Blocks(buf, buf.length(), block_size, out);
}

uint32_t SampleCrc32c(uint32_t seed, const IOSlice& slice, size_t sample_len, size_t stride) {
  TARN_ASSERT(stride > 0);
  const uint64_t total = slice.size();
  if (total == 0) return 0;
  if (sample_len >= total) return RangeCrc(seed, SliceAreas{slice}, 0, total);
  uint32_t crc = seed;
  SliceCursor cursor(slice);
  ForEachSample(total, sample_len, stride, [&](uint64_t off) {
    cursor.Visit(off, sample_len, [&](const char* p, uint64_t n) { crc = Crc32cLong(crc, p, n); });
  });
  return crc;
}

uint32_t SampleCrc32c2(uint32_t seed, const IOSlice& slice, size_t sample_len, size_t stride) {
  TARN_ASSERT(stride > 0);
  const uint64_t total = slice.size();
  if (total == 0) return 0;
  if (sample_len >= total) return RangeCrc(seed, SliceAreas{slice}, 0, total);
  const uint64_t room = static_cast<uint64_t>(sample_len) * (total / stride + 2);
  std::unique_ptr<char[]> gathered(new (std::nothrow) char[std::max<uint64_t>(room, 1)]);
  // Without scratch memory the samples are read in place, which gives the same value.
  if (gathered == nullptr) return SampleCrc32c(seed, slice, sample_len, stride);
  uint64_t used = 0;
  SliceCursor cursor(slice);
  ForEachSample(total, sample_len, stride, [&](uint64_t off) {
    cursor.Visit(off, sample_len, [&](const char* p, uint64_t n) {
      memcpy(gathered.get() + used, p, n);
      used += n;
    });
  });
  return Crc32cLong(seed, gathered.get(), used);
}

std::string GetSampleData(const IOSlice& slice, size_t sample_len, size_t stride) {
  TARN_ASSERT(stride > 0);
  const uint64_t total = slice.size();
  std::ostringstream os;
  os << " len: " << total << ", data: \"";
  if (total == 0) return os.str();
  if (sample_len >= total) {
    const std::string all = slice.to_string();
    os << rpc::HexEncode(all.data(), all.size());
    os << '"';
    return os.str();
  }
  std::string sample(sample_len, '\0');
  const uint64_t last = total - sample_len;
  SliceCursor cursor(slice);
  ForEachSample(total, sample_len, stride, [&](uint64_t off) {
    size_t filled = 0;
    cursor.Visit(off, sample_len, [&](const char* p, uint64_t n) {
      memcpy(&sample[filled], p, n);
      filled += n;
    });
    os << rpc::HexEncode(sample.data(), sample_len);
    // The end sample is told apart by its offset; a periodic sample never starts there.
    os << (off == last ? '"' : ' ');
  });
  return os.str();
}

}  // namespace common
}  // namespace tarn
}  // namespace quarn
