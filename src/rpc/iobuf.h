// IOBuf: a byte sequence made of references to shared, reference-counted memory blocks, so that
// slicing, appending one buffer to another and handing received bytes to a parser copy nothing.
// Also the zero-copy protobuf streams over it.
//
// Thread safety: one IOBuf is used by one thread at a time (like std::string). Different IOBufs that
// share blocks may be used on different threads at once: the bytes a buffer refers to never change,
// and block reference counts are atomic. Small appends fill a per-thread block that many buffers share.
#pragma once

#include <google/protobuf/io/zero_copy_stream.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace google {
namespace protobuf {
class Message;
}  // namespace protobuf
}  // namespace google

namespace quarn {
namespace tarn {
namespace rpc {

namespace internal {

// A block of memory with an atomic reference count. `size` (bytes written so far) is touched only by
// the block's single appender: the thread whose per-thread block it is, a zero-copy output stream,
// or a socket reader. Bytes below `size` that some buffer refers to never change.
struct IOBlock {
  std::atomic<int32_t> refs;
  uint32_t capacity;
  uint32_t size;
  char* data;
  void (*deleter)(void*);  // user data: releases `data`; null when data follows this header
};

IOBlock* NewBlock(size_t capacity);
inline void IncRef(IOBlock* b) { b->refs.fetch_add(1, std::memory_order_relaxed); }
void DecRef(IOBlock* b);

constexpr size_t kDefaultBlockSize = 8192;  // header included

}  // namespace internal

class IOBuf {
 public:
  static constexpr size_t npos = static_cast<size_t>(-1);

  IOBuf() = default;
  IOBuf(const IOBuf& other);  // shares other's blocks
  IOBuf(IOBuf&& other) noexcept;
  IOBuf& operator=(const IOBuf& other);
  IOBuf& operator=(IOBuf&& other) noexcept;
  ~IOBuf() { clear(); }

  // Appends copies of bytes.
  void append(const void* data, size_t n);
  void append(std::string_view s) { append(s.data(), s.size()); }
  void append(const std::string& s) { append(s.data(), s.size()); }
  void append(const char* s);
  void push_back(char c) { append(&c, 1); }
  // Appends references to `other`'s blocks (no byte is copied).
  void append(const IOBuf& other);
  void append(IOBuf&& other);
  // Appends a block over caller memory without copying: `deleter(data)` runs when the last buffer
  // referring to it goes away. 0, or -1 when `size` does not fit a block (4 GiB).
  int append_user_data(void* data, size_t size, void (*deleter)(void*));

  // Appends to `target` references to `n` bytes starting at `pos` (clipped to what exists).
  // Returns the number of bytes appended.
  size_t append_to(IOBuf* target, size_t n = npos, size_t pos = 0) const;

  // Moves the first `n` bytes (clipped to length()) to the end of `out`; returns how many.
  size_t cutn(IOBuf* out, size_t n);
  size_t cutn(void* out, size_t n);
  size_t cutn(std::string* out, size_t n);
  bool cut1(void* c) { return cutn(c, 1) == 1; }
  // Drops bytes from the front / back; returns how many were dropped.
  size_t pop_front(size_t n);
  size_t pop_back(size_t n);

  // Copies up to `n` bytes starting at `pos` into `buf`; returns how many.
  size_t copy_to(void* buf, size_t n = npos, size_t pos = 0) const;
  size_t copy_to(std::string* s, size_t n = npos, size_t pos = 0) const;
  // Pointer to the first `n` bytes: into the first block when they lie there, else copied into
  // `aux` (which must hold `n` bytes). Null when the buffer is shorter than `n`.
  const void* fetch(void* aux, size_t n) const;
  // Pointer to the first byte, or null when empty.
  const void* fetch1() const;

  // The contiguous areas of the buffer, in order.
  size_t backing_block_num() const { return refs_.size() - head_; }
  std::string_view backing_block(size_t i) const;

  size_t length() const { return length_; }
  size_t size() const { return length_; }
  bool empty() const { return length_ == 0; }
  void clear();
  std::string to_string() const;
  bool equals(std::string_view s) const;
  void swap(IOBuf& other) noexcept;

 private:
  friend class IOBufAsZeroCopyOutputStream;
  friend class IOBlockFiller;
  friend bool SerializeToIOBuf(const google::protobuf::Message& msg, IOBuf* buf);

  struct BlockRef {
    uint32_t offset;
    uint32_t length;
    internal::IOBlock* block;
  };

  const BlockRef& ref_at(size_t i) const { return refs_[head_ + i]; }
  // Takes over one reference to `block` held by the caller.
  void push_ref(internal::IOBlock* block, uint32_t offset, uint32_t length);
  // Adds a reference (or extends the last one when it ends exactly at `offset` of the same block).
  void share_ref(internal::IOBlock* block, uint32_t offset, uint32_t length);
  void drop_front_refs(size_t count);

  std::vector<BlockRef> refs_;
  size_t head_ = 0;  // refs_ before head_ were popped and hold no reference
  size_t length_ = 0;
};

// Fills blocks of its own (e.g. from a socket) and hands the filled bytes to buffers. One owner
// thread at a time.
class IOBlockFiller {
 public:
  explicit IOBlockFiller(size_t block_size = 65536) : block_size_(block_size) {}
  ~IOBlockFiller();
  IOBlockFiller(const IOBlockFiller&) = delete;
  IOBlockFiller& operator=(const IOBlockFiller&) = delete;

  // Writable space at the end of the current block (a fresh block when little is left).
  char* space();
  size_t space_size() const;
  // The first `n` bytes written at space() join the end of `buf`.
  void commit(size_t n, IOBuf* buf);

 private:
  size_t block_size_;
  internal::IOBlock* block_ = nullptr;
};

// Reads an IOBuf's bytes in place. The IOBuf must outlive the stream and stay unchanged.
class IOBufAsZeroCopyInputStream : public google::protobuf::io::ZeroCopyInputStream {
 public:
  explicit IOBufAsZeroCopyInputStream(const IOBuf& buf) : buf_(buf) {}

  bool Next(const void** data, int* size) override;
  void BackUp(int count) override;
  bool Skip(int count) override;
  int64_t ByteCount() const override { return byte_count_; }

 private:
  const IOBuf& buf_;
  size_t block_ = 0;   // next block to return
  size_t offset_ = 0;  // bytes of block_ already returned (after a BackUp)
  int64_t byte_count_ = 0;
};

// Appends to an IOBuf through block space handed out directly. The IOBuf must outlive the stream
// and must not be changed otherwise while the stream lives.
class IOBufAsZeroCopyOutputStream : public google::protobuf::io::ZeroCopyOutputStream {
 public:
  explicit IOBufAsZeroCopyOutputStream(IOBuf* buf) : buf_(buf) {}
  ~IOBufAsZeroCopyOutputStream() override;
  IOBufAsZeroCopyOutputStream(const IOBufAsZeroCopyOutputStream&) = delete;
  IOBufAsZeroCopyOutputStream& operator=(const IOBufAsZeroCopyOutputStream&) = delete;

  bool Next(void** data, int* size) override;
  void BackUp(int count) override;
  int64_t ByteCount() const override { return byte_count_; }

 private:
  IOBuf* buf_;
  internal::IOBlock* block_ = nullptr;  // the block whose tail this stream hands out
  int64_t byte_count_ = 0;
};

// Serializes `msg` to the end of `buf`; false when the message is missing required fields.
bool SerializeToIOBuf(const google::protobuf::Message& msg, IOBuf* buf);
// Parses the whole of `buf` into `msg`; false when it does not parse.
bool ParseFromIOBuf(google::protobuf::Message* msg, const IOBuf& buf);

}  // namespace rpc
}  // namespace tarn
}  // namespace quarn
