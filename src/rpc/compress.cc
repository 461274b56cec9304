// Body compression on zlib (gzip and zlib formats) and snappy, reading and writing IOBuf blocks in place.
#include "rpc/compress.h"

#include <snappy-sinksource.h>
#include <snappy.h>
#include <zlib.h>

#include <algorithm>
#include <memory>
#include <new>
#include <string_view>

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

// Hands zlib output space taken from an IOBuf's blocks, never more than `limit` + 1 bytes in all, so
// that going past the limit is seen after at most one byte too many.
class ZlibOutput {
 public:
  ZlibOutput(IOBuf* out, uint64_t limit) : stream_(out), limit_(limit) {}

  // Gives the stream fresh space when it has none.
  void Provide(z_stream* zs) {
    if (zs->avail_out != 0) return;
    if (left_ == 0) {
      void* data = nullptr;
      int size = 0;
      stream_.Next(&data, &size);
      chunk_ = static_cast<char*>(data);
      left_ = static_cast<size_t>(size);
    }
    const uint64_t budget = limit_ + 1 - given_;
    const size_t give = static_cast<size_t>(std::min<uint64_t>({left_, budget, 1u << 30}));
    zs->next_out = reinterpret_cast<Bytef*>(chunk_);
    zs->avail_out = static_cast<uInt>(give);
    chunk_ += give;
    left_ -= give;
    given_ += give;
  }

  // Returns the space zlib did not fill; the IOBuf then ends with exactly the bytes produced.
  void Finish(const z_stream& zs) { stream_.BackUp(static_cast<int>(zs.avail_out + left_)); }

 private:
  IOBufAsZeroCopyOutputStream stream_;
  const uint64_t limit_;
  char* chunk_ = nullptr;  // the part of the last block from the stream not yet given to zlib
  size_t left_ = 0;
  uint64_t given_ = 0;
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
    ZlibOutput output(&result, UINT64_MAX - 1);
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

bool ZlibDecompress(const IOBuf& in, int window_bits, uint64_t max_size, IOBuf* out, std::string* why) {
  z_stream zs{};
  if (inflateInit2(&zs, window_bits) != Z_OK) {
    *why = "fail to start inflating";
    return false;
  }
  IOBuf result;
  bool ok = false;
  {
    ZlibInput input(in);
    ZlibOutput output(&result, max_size);
    while (true) {
      const bool more = input.Refill(&zs);
      output.Provide(&zs);
      const int rc = inflate(&zs, Z_NO_FLUSH);
      if (zs.total_out > max_size) {
        *why = "decompressed body larger than max_body_size=" + std::to_string(max_size);
        break;
      }
      if (rc == Z_STREAM_END) {
        // One compressed stream is the whole body; bytes after it are not part of any message.
        ok = !input.Refill(&zs);
        if (!ok) *why = "bytes after the end of the compressed body";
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
    output.Finish(zs);
  }
  inflateEnd(&zs);
  if (ok) out->append(std::move(result));
  return ok;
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

void DeleteArray(void* p) { delete[] static_cast<char*>(p); }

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

bool SnappyDecompress(const IOBuf& in, uint64_t max_size, IOBuf* out, std::string* why) {
  uint32_t length = 0;
  {
    IOBufSource header(in);
    if (!snappy::GetUncompressedLength(&header, &length)) {
      *why = "corrupt compressed body: no snappy length";
      return false;
    }
  }
  if (length > max_size) {
    *why = "decompressed body larger than max_body_size=" + std::to_string(max_size);
    return false;
  }
  // The claimed length is only allocated for once the whole body was checked to produce exactly it.
  {
    IOBufSource check(in);
    if (!snappy::IsValidCompressed(&check)) {
      *why = "corrupt or truncated snappy body";
      return false;
    }
  }
  if (length == 0) return true;
  std::unique_ptr<char[]> data(new (std::nothrow) char[length]);
  if (data == nullptr) {
    *why = "no memory for a decompressed body of " + std::to_string(length) + " bytes";
    return false;
  }
  IOBufSource source(in);
  if (!snappy::RawUncompress(&source, data.get())) {
    *why = "corrupt or truncated snappy body";
    return false;
  }
  out->append_user_data(data.release(), length, &DeleteArray);
  return true;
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

bool DecompressBody(int type, const IOBuf& in, uint64_t max_size, IOBuf* out, std::string* why) {
  switch (type) {
    case kCompressNone:
      if (in.length() > max_size) {
        *why = "body larger than max_body_size=" + std::to_string(max_size);
        return false;
      }
      out->append(in);
      return true;
    case kCompressSnappy:
      return SnappyDecompress(in, max_size, out, why);
    case kCompressGzip:
      return ZlibDecompress(in, kGzipWindowBits, max_size, out, why);
    case kCompressZlib:
      return ZlibDecompress(in, kZlibWindowBits, max_size, out, why);
    default:
      *why = "unsupported compress_type=" + std::to_string(type);
      return false;
  }
}

}  // namespace internal
}  // namespace rpc
}  // namespace tarn
}  // namespace quarn
