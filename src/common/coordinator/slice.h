// The byte string of the coordinator API: every key, value and range end is a Slice.
//
// A Slice is an immutable view (offset, size) into a byte buffer held by shared ownership, so copies
// are cheap and share bytes; no operation changes the bytes an existing slice shows. Copies of one
// slice may be read on any thread at once (the buffer count is atomic); a single Slice object must
// not be written by two threads at once.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace quarn {
namespace tarn {
namespace common {
namespace coordinator {

template <typename T>
class Slice {
 public:
  using Buffer = std::vector<T>;

  // The empty slice: no buffer; data() still points at a zero byte.
  Slice() = default;

  // Copies n bytes into a new buffer followed by one zero byte that is not part of the slice, so a
  // freshly built slice can be handed on as C text. A null pointer or n <= 0 gives the empty slice
  // (a buffer holding only the zero byte).
  Slice(const char* data, int n) : buffer_(std::make_shared<Buffer>()) {
    if (data == nullptr || n <= 0) {
      buffer_->assign(1, T(0));
      return;
    }
    buffer_->reserve(static_cast<size_t>(n) + 1);
    const T* bytes = reinterpret_cast<const T*>(data);
    buffer_->assign(bytes, bytes + n);
    buffer_->push_back(T(0));
    size_ = n;
  }

  // The same with n = strlen(text); a null pointer gives the empty slice. Not explicit, so that
  // literals can be passed where a key or value is expected.
  Slice(const char* text) : Slice(text, text == nullptr ? 0 : static_cast<int>(Strlen(text))) {}

  Slice(const Slice&) = default;
  Slice& operator=(const Slice&) = default;
  Slice(Slice&& other) noexcept
      : buffer_(std::move(other.buffer_)), offset_(other.offset_), size_(other.size_) {
    other.offset_ = 0;
    other.size_ = 0;
  }
  Slice& operator=(Slice&& other) noexcept {
    if (this != &other) {
      buffer_ = std::move(other.buffer_);
      offset_ = other.offset_;
      size_ = other.size_;
      other.offset_ = 0;
      other.size_ = 0;
    }
    return *this;
  }
  ~Slice() = default;

  // First byte of the slice; never null.
  const T* data() const {
    static const T kZero = T(0);
    return buffer_ ? buffer_->data() + offset_ : &kZero;
  }
  int32_t size() const { return size_; }
  int32_t offset() const { return offset_; }
  bool empty() const { return size_ == 0; }
  std::string string() const { return std::string(reinterpret_cast<const char*>(data()), size_); }

  // The buffer this slice views (null for a default slice); for Append and the tests.
  const std::shared_ptr<Buffer>& buffer() const { return buffer_; }

  // A slice over an existing buffer; the caller guarantees offset + size lies inside it.
  static Slice FromBuffer(std::shared_ptr<Buffer> buffer, int32_t offset, int32_t size) {
    Slice s;
    s.buffer_ = std::move(buffer);
    s.offset_ = offset;
    s.size_ = size;
    return s;
  }

 private:
  static size_t Strlen(const char* text) {
    size_t n = 0;
    while (text[n] != '\0') ++n;
    return n;
  }

  std::shared_ptr<Buffer> buffer_;
  int32_t offset_ = 0;
  int32_t size_ = 0;
};

// The bytes of s followed by the n given bytes. The shared buffer is extended in place only when s
// ends at the end of the buffer's data, its capacity already holds the new bytes (so it does not
// move) and s is the buffer's only holder (so no other thread can be reading or extending it);
// otherwise the result gets a new buffer of exactly size + n bytes with no trailing zero. Either way
// no existing slice changes.
template <typename T>
Slice<T> Append(const Slice<T>& s, const T* bytes, int n) {
  if (n <= 0) return s;
  const std::shared_ptr<typename Slice<T>::Buffer>& buffer = s.buffer();
  const size_t end = static_cast<size_t>(s.offset()) + static_cast<size_t>(s.size());
  if (buffer && buffer.use_count() == 1 && buffer->size() == end &&
      buffer->capacity() >= end + static_cast<size_t>(n)) {
    buffer->insert(buffer->end(), bytes, bytes + n);
    return Slice<T>::FromBuffer(buffer, s.offset(), s.size() + n);
  }
  auto fresh = std::make_shared<typename Slice<T>::Buffer>();
  fresh->reserve(static_cast<size_t>(s.size()) + static_cast<size_t>(n));
  fresh->insert(fresh->end(), s.data(), s.data() + s.size());
  fresh->insert(fresh->end(), bytes, bytes + n);
  return Slice<T>::FromBuffer(std::move(fresh), 0, s.size() + n);
}

// The range end that selects every key beginning with key: the key up to its last byte that is not
// 0xFF, with that byte increased by one (61 62 FF gives 61 63). A key that is empty or all 0xFF gives
// the single byte 00, which etcd reads as "no upper end"; that slice is one shared process-wide
// value.
Slice<unsigned char> GetPrefixEnd(const Slice<unsigned char>& key);

namespace op_util {
// The work of GetPrefixEnd.
Slice<unsigned char> GetPrefix(const Slice<unsigned char>& key);
}  // namespace op_util

}  // namespace coordinator
}  // namespace common
}  // namespace tarn
}  // namespace quarn
