// Body compression on zlib (gzip and zlib formats) and snappy, reading IOBuf blocks in place; bodies
// this process writes go into IOBuf blocks, decompressed ones into budgeted chunks of their own.
#include "rpc/compress.h"

#include <snappy-sinksource.h>
#include <snappy.h>
#include <sys/mman.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "rpc/flags.h"

namespace quarn {
namespace tarn {
namespace rpc {
namespace internal {
namespace {

// zlib's window bits: 15 is the largest window; +16 asks for the gzip wrapper instead of zlib's.
constexpr int kZlibWindowBits = 15;
constexpr int kGzipWindowBits = 15 + 16;

// Hands the blocks of an IOBuf to zlib's input one by one.
class ZlibInput {
 public:
  explicit ZlibInput(const IOBuf& in) : in_(in), blocks_(in.backing_block_num()) {}

  // Refills the stream's input when it is used up; false once every block has been handed over.
  bool Refill(z_stream* zs) {
    while (zs->avail_in == 0 && next_ < blocks_) {
      const std::string_view b = in_.backing_block(next_++);
      zs->next_in = reinterpret_cast<Bytef*>(const_cast<char*>(b.data()));
      zs->avail_in = static_cast<uInt>(b.size());  // a block never exceeds 4 GiB
    }
    return zs->avail_in != 0;
  }

 private:
  const IOBuf& in_;
  const size_t blocks_;
  size_t next_ = 0;
};

// Hands zlib output space from an IOBuf's own blocks (for bodies this process writes).
class IOBufOutput {
 public:
  explicit IOBufOutput(IOBuf* out) : stream_(out) {}

  void Provide(z_stream* zs) {
    if (zs->avail_out != 0) return;
    void* data = nullptr;
    int size = 0;
    stream_.Next(&data, &size);
    zs->next_out = static_cast<Bytef*>(data);
    zs->avail_out = static_cast<uInt>(size);
  }

  // Returns the space zlib did not fill; the IOBuf then ends with exactly the bytes produced.
  void Finish(const z_stream& zs) { stream_.BackUp(static_cast<int>(zs.avail_out)); }

 private:
  IOBufAsZeroCopyOutputStream stream_;
};

// Bytes of decompressed bodies alive in the process. They live in chunks of their own, each preceded
// by its size, so that the chunk's deleter (run when the last buffer referring to it lets go) gives
// its bytes back. Large chunks are mapped directly: freed heap memory stays with the arena of the
// thread that freed it, so bursts of large bodies on many workers would keep the process large long
// after the budget was given back.
std::atomic<uint64_t> g_decompressed_bytes{0};
constexpr size_t kChunkHeader = 16;  // keeps the bytes 16-byte aligned
constexpr size_t kMappedChunk = 128 * 1024;

void* AllocateChunk(size_t bytes) {
  if (bytes < kMappedChunk) return std::malloc(bytes);
  void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return p == MAP_FAILED ? nullptr : p;
}

void ReleaseChunk(void* p, size_t bytes) {
  if (bytes < kMappedChunk) {
    std::free(p);
  } else {
    munmap(p, bytes);
  }
}

uint64_t Budget() {
  int64_t budget = __atomic_load_n(&FLAGS_rpc_max_decompressing_bytes, __ATOMIC_RELAXED);
  return budget <= 0 ? 0 : static_cast<uint64_t>(budget);
}

bool Charge(uint64_t size, uint64_t budget) {
  uint64_t alive = g_decompressed_bytes.load(std::memory_order_relaxed);
  do {
    if (size > budget || alive > budget - size) return false;
  } while (!g_decompressed_bytes.compare_exchange_weak(alive, alive + size, std::memory_order_relaxed));
  return true;
}

// A chunk of `size` bytes counted against `budget`; null when the budget or memory does not allow it.
char* NewChunk(size_t size, uint64_t budget) {
  if (!Charge(size, budget)) return nullptr;
  char* raw = static_cast<char*>(AllocateChunk(kChunkHeader + size));
  if (raw == nullptr) {
    g_decompressed_bytes.fetch_sub(size, std::memory_order_relaxed);
    return nullptr;
  }
  std::memcpy(raw, &size, sizeof(size));
  return raw + kChunkHeader;
}

void FreeChunk(void* data) {
  char* raw = static_cast<char*>(data) - kChunkHeader;
  size_t size = 0;
  std::memcpy(&size, raw, sizeof(size));
  g_decompressed_bytes.fetch_sub(size, std::memory_order_relaxed);
  ReleaseChunk(raw, kChunkHeader + size);
}

std::string OverBudget(uint64_t budget) {
  return "too many decompressed bytes in flight (at most " + std::to_string(budget) +
         ", rpc_max_decompressing_bytes)";
}

// Hands zlib output space in chunks counted against the budget, never more than `limit` + 1 bytes in
// all, so that going past the limit is seen after one byte too many. Chunks start small (most bodies
// are) and double up to 1 MiB.
class BudgetedOutput {
 public:
  BudgetedOutput(uint64_t limit, uint64_t budget) : limit_(limit), budget_(budget) {}
  ~BudgetedOutput() {
    if (chunk_ != nullptr) FreeChunk(chunk_);
  }
  BudgetedOutput(const BudgetedOutput&) = delete;
  BudgetedOutput& operator=(const BudgetedOutput&) = delete;

  // Gives the stream a fresh chunk when the last one is full; false when the budget allows none.
  bool Provide(z_stream* zs) {
    if (zs->avail_out != 0) return true;
    if (chunk_ != nullptr) {
      filled_.append_user_data(chunk_, size_, &FreeChunk);
      produced_ += size_;
      chunk_ = nullptr;
    }
    const size_t size = static_cast<size_t>(std::min<uint64_t>(next_size_, limit_ + 1 - produced_));
    next_size_ = std::min<size_t>(next_size_ * 2, kMaxChunk);
    chunk_ = NewChunk(size, budget_);
    if (chunk_ == nullptr) return false;
    size_ = size;
    zs->next_out = reinterpret_cast<Bytef*>(chunk_);
    zs->avail_out = static_cast<uInt>(size);
    return true;
  }

  // Moves the bytes produced to the end of `out`.
  void Finish(const z_stream& zs, IOBuf* out) {
    if (chunk_ != nullptr) {
      const size_t used = size_ - zs.avail_out;
      if (used != 0) {
        filled_.append_user_data(chunk_, used, &FreeChunk);
      } else {
        FreeChunk(chunk_);
      }
      chunk_ = nullptr;
    }
    out->append(std::move(filled_));
  }

 private:
  static constexpr size_t kMaxChunk = 1 << 20;

  const uint64_t limit_;
  const uint64_t budget_;
  IOBuf filled_;             // full chunks
  char* chunk_ = nullptr;    // the chunk zlib is filling
  size_t size_ = 0;          // its size
  size_t next_size_ = 4096;
  uint64_t produced_ = 0;    // bytes in filled_
};

bool ZlibCompress(const IOBuf& in, int window_bits, IOBuf* out) {
  z_stream zs{};
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return false;
  }
  IOBuf result;
  bool ok = false;
  {
    ZlibInput input(in);
    IOBufOutput output(&result);
    while (true) {
      const bool more = input.Refill(&zs);
      output.Provide(&zs);
      const int rc = deflate(&zs, more ? Z_NO_FLUSH : Z_FINISH);
      if (rc == Z_STREAM_END) {
        ok = true;
        break;
      }
      if (rc != Z_OK && rc != Z_BUF_ERROR) break;
    }
    output.Finish(zs);
  }
  deflateEnd(&zs);
  if (ok) out->append(std::move(result));
  return ok;
}

DecompressStatus ZlibDecompress(const IOBuf& in, int window_bits, uint64_t max_size, IOBuf* out,
                                std::string* why) {
  z_stream zs{};
  if (inflateInit2(&zs, window_bits) != Z_OK) {
    *why = "fail to start inflating";
    return DecompressStatus::kOverBudget;  // zlib could not get its own memory
  }
  const uint64_t budget = Budget();
  DecompressStatus status = DecompressStatus::kBadInput;
  {
    ZlibInput input(in);
    BudgetedOutput output(max_size, budget);
    IOBuf result;
    while (true) {
      const bool more = input.Refill(&zs);
      if (!output.Provide(&zs)) {
        status = DecompressStatus::kOverBudget;
        *why = OverBudget(budget);
        break;
      }
      const int rc = inflate(&zs, Z_NO_FLUSH);
      if (zs.total_out > max_size) {
        *why = "decompressed body larger than max_body_size=" + std::to_string(max_size);
        break;
      }
      if (rc == Z_STREAM_END) {
        // One compressed stream is the whole body; bytes after it are not part of any message.
        if (input.Refill(&zs)) {
          *why = "bytes after the end of the compressed body";
          break;
        }
        output.Finish(zs, &result);
        out->append(std::move(result));
        status = DecompressStatus::kOk;
        break;
      }
      if (rc == Z_BUF_ERROR && !more) {
        *why = "compressed body is truncated";
        break;
      }
      if (rc != Z_OK && rc != Z_BUF_ERROR) {
        *why = std::string("corrupt compressed body: ") + (zs.msg != nullptr ? zs.msg : zError(rc));
        break;
      }
    }
  }
  inflateEnd(&zs);
  return status;
}

// Reads an IOBuf's blocks in place for snappy.
class IOBufSource : public snappy::Source {
 public:
  explicit IOBufSource(const IOBuf& buf) : buf_(buf), left_(buf.length()) {}

  size_t Available() const override { return left_; }

  const char* Peek(size_t* len) override {
    while (block_ < buf_.backing_block_num()) {
      const std::string_view b = buf_.backing_block(block_);
      if (offset_ < b.size()) {
        *len = b.size() - offset_;
        return b.data() + offset_;
      }
      ++block_;
      offset_ = 0;
    }
    *len = 0;
    return nullptr;
  }

  void Skip(size_t n) override {
    left_ -= n;
    offset_ += n;
  }

 private:
  const IOBuf& buf_;
  size_t left_;
  size_t block_ = 0;
  size_t offset_ = 0;  // bytes of block_ already consumed (may pass its end until the next Peek)
};

class IOBufSink : public snappy::Sink {
 public:
  explicit IOBufSink(IOBuf* out) : out_(out) {}
  void Append(const char* bytes, size_t n) override { out_->append(bytes, n); }

 private:
  IOBuf* const out_;
};

bool SnappyCompress(const IOBuf& in, IOBuf* out) {
  // snappy frames its input in blocks of its own; inputs over 4 GiB do not occur (max_body_size).
  if (in.length() > UINT32_MAX) return false;
  IOBufSource source(in);
  IOBuf result;
  IOBufSink sink(&result);
  snappy::Compress(&source, &sink);
  out->append(std::move(result));
  return true;
}

DecompressStatus SnappyDecompress(const IOBuf& in, uint64_t max_size, IOBuf* out, std::string* why) {
  uint32_t length = 0;
  {
    IOBufSource header(in);
    if (!snappy::GetUncompressedLength(&header, &length)) {
      *why = "corrupt compressed body: no snappy length";
      return DecompressStatus::kBadInput;
    }
  }
  if (length > max_size) {
    *why = "decompressed body larger than max_body_size=" + std::to_string(max_size);
    return DecompressStatus::kBadInput;
  }
  // The claimed length is only allocated for once the whole body was checked to produce exactly it.
  {
    IOBufSource check(in);
    if (!snappy::IsValidCompressed(&check)) {
      *why = "corrupt or truncated snappy body";
      return DecompressStatus::kBadInput;
    }
  }
  if (length == 0) return DecompressStatus::kOk;
  const uint64_t budget = Budget();
  char* data = NewChunk(length, budget);
  if (data == nullptr) {
    *why = OverBudget(budget);
    return DecompressStatus::kOverBudget;
  }
  IOBufSource source(in);
  if (!snappy::RawUncompress(&source, data)) {
    FreeChunk(data);
    *why = "corrupt or truncated snappy body";
    return DecompressStatus::kBadInput;
  }
  out->append_user_data(data, length, &FreeChunk);
  return DecompressStatus::kOk;
}

}  // namespace

bool IsSupportedCompressType(int type) {
  return type == kCompressNone || type == kCompressSnappy || type == kCompressGzip || type == kCompressZlib;
}

bool CompressBody(int type, const IOBuf& in, IOBuf* out) {
  switch (type) {
    case kCompressNone:
      out->append(in);
      return true;
    case kCompressSnappy:
      return SnappyCompress(in, out);
    case kCompressGzip:
      return ZlibCompress(in, kGzipWindowBits, out);
    case kCompressZlib:
      return ZlibCompress(in, kZlibWindowBits, out);
    default:
      return false;
  }
}

DecompressStatus DecompressBody(int type, const IOBuf& in, uint64_t max_size, IOBuf* out, std::string* why) {
  switch (type) {
    case kCompressNone:
      if (in.length() > max_size) {
        *why = "body larger than max_body_size=" + std::to_string(max_size);
        return DecompressStatus::kBadInput;
      }
      out->append(in);
      return DecompressStatus::kOk;
    case kCompressSnappy:
      return SnappyDecompress(in, max_size, out, why);
    case kCompressGzip:
      return ZlibDecompress(in, kGzipWindowBits, max_size, out, why);
    case kCompressZlib:
      return ZlibDecompress(in, kZlibWindowBits, max_size, out, why);
    default:
      *why = "unsupported compress_type=" + std::to_string(type);
      return DecompressStatus::kBadInput;
  }
}

uint64_t DecompressedBytesInFlight() { return g_decompressed_bytes.load(std::memory_order_relaxed); }

bool ChargeDecompressing(uint64_t n) { return Charge(n, Budget()); }

void ReleaseDecompressing(uint64_t n) { g_decompressed_bytes.fetch_sub(n, std::memory_order_relaxed); }

}  // namespace internal
}  // namespace rpc
}  // namespace tarn
}  // namespace quarn
