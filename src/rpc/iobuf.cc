// IOBuf, its block management and the zero-copy streams.
#include "rpc/iobuf.h"

#include <google/protobuf/message.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>

namespace quarn {
namespace tarn {
namespace rpc {
namespace internal {

// Stores a byte string as an ordered list of references to reference-counted blocks, so copying,
// cutting and joining buffers mostly adjusts references instead of moving bytes. Small appends
// fill one block per thread, shared by the buffers written on that thread; big appends and
// caller-supplied memory get blocks of their own. Bytes below a block's size may be visible to
// several buffers, so new data goes in only past that size, by the block's single current
// appender. The protobuf streams at the end read and write these blocks directly, and the output
// stream borrows the thread's block while it works.
IOBlock* NewBlock(size_t capacity) {
  void* mem = std::malloc(sizeof(IOBlock) + capacity);
  if (mem == nullptr) throw std::bad_alloc();
  IOBlock* b = static_cast<IOBlock*>(mem);
  new (&b->refs) std::atomic<int32_t>(1);
  b->capacity = static_cast<uint32_t>(capacity);
  b->size = 0;
  b->data = reinterpret_cast<char*>(b + 1);
  b->deleter = nullptr;
  return b;
}

// Drops one reference and destroys the block when it was the last. A deleter marks caller-supplied
// memory, whose header came from new; without one, header and bytes are a single malloc
// allocation, so the two kinds must be released differently. The acquire-release decrement makes
// other threads' earlier use of the block happen before it is freed.
void DecRef(IOBlock* b) {
  if (b->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  if (b->deleter != nullptr) {
    b->deleter(b->data);
    delete b;
  } else {
    b->refs.~atomic();
    std::free(b);
  }
}

}  // namespace internal

namespace {

using internal::IOBlock;

constexpr size_t kTlsBlockData = internal::kDefaultBlockSize - sizeof(IOBlock);
// Appends at least this big that do not fit the per-thread block get a block of their own.
constexpr size_t kLargeAppend = 65536;
constexpr size_t kMaxOwnBlock = 4 << 20;

// The per-thread block that small appends of every buffer on this thread fill. The slot holds one
// reference; this thread is the block's only appender while it sits in the slot.
struct TlsBlock {
  IOBlock* block = nullptr;
  ~TlsBlock() {
    if (block != nullptr) internal::DecRef(block);
  }
};
thread_local TlsBlock tls_block;

// Returns a block with at least one free byte, which guarantees progress in the append loop.
// Replacing a full block drops just the slot's reference; buffers that point into it keep it
// alive.
IOBlock* TlsBlockWithSpace() {
  IOBlock*& b = tls_block.block;
  if (b != nullptr && b->size < b->capacity) return b;
  if (b != nullptr) internal::DecRef(b);
  b = internal::NewBlock(kTlsBlockData);
  return b;
}

// The caller becomes the block's appender and owner of the slot's reference.
IOBlock* TakeTlsBlock() {
  IOBlock* b = TlsBlockWithSpace();
  // Emptying the slot keeps ordinary appends on this thread from writing into the block while the
  // caller fills it; they start another block instead.
  tls_block.block = nullptr;
  return b;
}

// Gives up the caller's reference, either to the slot or by dropping it. The block is kept for
// reuse only if the slot is empty, since a nested append may have filled it meanwhile, and if
// there is still room.
void ReturnBlock(IOBlock* b) {
  if (tls_block.block == nullptr && b->deleter == nullptr && b->size < b->capacity) {
    tls_block.block = b;
  } else {
    internal::DecRef(b);
  }
}

}  // namespace

IOBuf::IOBuf(const IOBuf& other) { append(other); }

IOBuf::IOBuf(IOBuf&& other) noexcept { swap(other); }

IOBuf& IOBuf::operator=(const IOBuf& other) {
  if (this != &other) {
    clear();
    append(other);
  }
  return *this;
}

IOBuf& IOBuf::operator=(IOBuf&& other) noexcept {
  if (this != &other) {
    clear();
    swap(other);
  }
  return *this;
}

void IOBuf::swap(IOBuf& other) noexcept {
  refs_.swap(other.refs_);
  std::swap(head_, other.head_);
  std::swap(length_, other.length_);
}

// Releases references from head_ on; entries before it were already released by drop_front_refs.
void IOBuf::clear() {
  for (size_t i = head_; i < refs_.size(); ++i) internal::DecRef(refs_[i].block);
  refs_.clear();
  head_ = 0;
  length_ = 0;
}

// Takes over a reference the caller already holds, so the count is not raised here. share_ref is
// the variant that adds its own.
void IOBuf::push_ref(IOBlock* block, uint32_t offset, uint32_t length) {
  if (head_ > 0 && head_ == refs_.size()) {
    refs_.clear();
    head_ = 0;
  }
  refs_.push_back(BlockRef{offset, length, block});
  length_ += length;
}

void IOBuf::share_ref(IOBlock* block, uint32_t offset, uint32_t length) {
  if (length == 0) return;
  if (refs_.size() > head_) {
    BlockRef& last = refs_.back();
    // A range that continues the last one in the same block extends that entry and needs no extra
    // reference. Two small appends of 10 and 20 bytes at offsets 0 and 10 thus become one entry of
    // length 30.
    if (last.block == block && last.offset + last.length == offset) {
      last.length += length;
      length_ += length;
      return;
    }
  }
  internal::IncRef(block);
  push_ref(block, offset, length);
}

// Releases the first count entries but leaves length_ alone, so callers must subtract the bytes
// themselves.
void IOBuf::drop_front_refs(size_t count) {
  for (size_t i = 0; i < count; ++i) internal::DecRef(refs_[head_ + i].block);
  head_ += count;
  if (head_ == refs_.size()) {
    refs_.clear();
    // Dead entries are erased once there are at least 16 and they make up half the vector, which
    // keeps repeated front cuts cheap. With 40 entries, head_ at 16 leaves them in place, while 20
    // moves the remaining 20 down.
    head_ = 0;
  } else if (head_ >= 16 && head_ * 2 >= refs_.size()) {
    refs_.erase(refs_.begin(), refs_.begin() + static_cast<std::ptrdiff_t>(head_));
    head_ = 0;
  }
}

void IOBuf::append(const void* data, size_t n) {
  const char* src = static_cast<const char*>(data);
  while (n > 0) {
    IOBlock* tls = tls_block.block;
    size_t tls_free = (tls != nullptr) ? tls->capacity - tls->size : 0;
    // Data that fits the thread's block goes there whatever its size. Otherwise large input is
    // split into exactly sized blocks of at most 4 MiB: 10 MiB becomes 4, 4 and 2. A remainder
    // under 64 KiB falls through to the thread's block.
    if (n >= kLargeAppend && n > tls_free) {
      size_t m = std::min(n, kMaxOwnBlock);
      IOBlock* b = internal::NewBlock(m);
      std::memcpy(b->data, src, m);
      b->size = static_cast<uint32_t>(m);
      push_ref(b, 0, static_cast<uint32_t>(m));
      src += m;
      n -= m;
      continue;
    }
    IOBlock* b = TlsBlockWithSpace();
    size_t m = std::min(n, static_cast<size_t>(b->capacity - b->size));
    std::memcpy(b->data + b->size, src, m);
    // The range must be shared before size advances, because the old size is the offset of the
    // bytes just copied.
    share_ref(b, b->size, static_cast<uint32_t>(m));
    b->size += static_cast<uint32_t>(m);
    src += m;
    n -= m;
  }
}

void IOBuf::append(const char* s) {
  if (s != nullptr) append(s, std::strlen(s));
}

void IOBuf::append(const IOBuf& other) {
  if (&other == this) {
    // Appending to itself would grow the list being walked, so a temporary copy holds the
    // references first. The content ends up doubled.
    IOBuf copy(other);
    append(std::move(copy));
    return;
  }
  for (size_t i = 0; i < other.backing_block_num(); ++i) {
    const BlockRef& r = other.ref_at(i);
    share_ref(r.block, r.offset, r.length);
  }
}

void IOBuf::append(IOBuf&& other) {
  if (&other == this) {
    IOBuf copy(other);
    append(std::move(copy));
    return;
  }
  if (empty()) {
    clear();
    swap(other);
    return;
  }
  // Each reference moves over with its count unchanged. When a range merges into the last entry,
  // one entry now covers both, so the surplus reference is dropped. This buffer is not empty here,
  // so back() is valid.
  for (size_t i = other.head_; i < other.refs_.size(); ++i) {
    const BlockRef& r = other.refs_[i];
    BlockRef& last = refs_.back();
    if (last.block == r.block && last.offset + last.length == r.offset) {
      last.length += r.length;
      length_ += r.length;
      internal::DecRef(r.block);
    } else {
      push_ref(r.block, r.offset, r.length);
    }
  }
  other.refs_.clear();
  other.head_ = 0;
  other.length_ = 0;
}

// Wraps caller memory without copying; deleter runs on data when the last reference goes. A return
// of -1 means ownership was not taken and deleter will not run. A null deleter is refused because
// DecRef uses it to recognise malloc blocks.
int IOBuf::append_user_data(void* data, size_t size, void (*deleter)(void*)) {
  if (size > std::numeric_limits<uint32_t>::max() || deleter == nullptr) return -1;
  IOBlock* b = new IOBlock;
  new (&b->refs) std::atomic<int32_t>(1);
  b->capacity = static_cast<uint32_t>(size);
  b->size = static_cast<uint32_t>(size);
  b->data = static_cast<char*>(data);
  b->deleter = deleter;
  // An empty range is never stored, so the deleter runs at once, before this call returns.
  if (size == 0) {
    internal::DecRef(b);
    return 0;
  }
  push_ref(b, 0, static_cast<uint32_t>(size));
  return 0;
}

size_t IOBuf::append_to(IOBuf* target, size_t n, size_t pos) const {
  if (pos >= length_) return 0;
  n = std::min(n, length_ - pos);
  size_t done = 0;
  for (size_t i = 0; i < backing_block_num() && done < n; ++i) {
    const BlockRef& r = ref_at(i);
    // Skips whole entries before pos, then pos applies to one entry only. With entries of 5 and 8
    // bytes and pos 7, the first is skipped and reading starts at offset 2 of the second.
    if (pos >= r.length) {
      pos -= r.length;
      continue;
    }
    size_t take = std::min(static_cast<size_t>(r.length) - pos, n - done);
    target->share_ref(r.block, static_cast<uint32_t>(r.offset + pos), static_cast<uint32_t>(take));
    done += take;
    pos = 0;
  }
  return done;
}

// Cuts up to n bytes from the front into out without copying them. With entries of 10 and 20 bytes
// and n 15, out receives the first entry and 5 bytes of the second, which stays here with 15.
// Shared entries gain a reference for out before drop_front_refs releases this buffer's own.
size_t IOBuf::cutn(IOBuf* out, size_t n) {
  n = std::min(n, length_);
  size_t left = n;
  size_t whole = 0;
  while (left > 0) {
    BlockRef& r = refs_[head_ + whole];
    if (r.length <= left) {
      // Moves this reference as it is.
      out->share_ref(r.block, r.offset, r.length);
      left -= r.length;
      ++whole;
    } else {
      out->share_ref(r.block, r.offset, static_cast<uint32_t>(left));
      r.offset += static_cast<uint32_t>(left);
      r.length -= static_cast<uint32_t>(left);
      left = 0;
    }
  }
  length_ -= n;
  drop_front_refs(whole);
  return n;
}

size_t IOBuf::cutn(void* out, size_t n) {
  n = copy_to(out, n, 0);
  pop_front(n);
  return n;
}

size_t IOBuf::cutn(std::string* out, size_t n) {
  n = std::min(n, length_);
  size_t old = out->size();
  out->resize(old + n);
  return cutn(&(*out)[old], n);
}

size_t IOBuf::pop_front(size_t n) {
  n = std::min(n, length_);
  size_t left = n;
  size_t whole = 0;
  while (left > 0) {
    BlockRef& r = refs_[head_ + whole];
    if (r.length <= left) {
      left -= r.length;
      ++whole;
    } else {
      r.offset += static_cast<uint32_t>(left);
      r.length -= static_cast<uint32_t>(left);
      left = 0;
    }
  }
  length_ -= n;
  drop_front_refs(whole);
  return n;
}

// Trims from the tail by shortening or releasing entries. The block's size is untouched, since
// other buffers may still refer to those bytes.
size_t IOBuf::pop_back(size_t n) {
  n = std::min(n, length_);
  size_t left = n;
  while (left > 0) {
    BlockRef& r = refs_.back();
    if (r.length <= left) {
      left -= r.length;
      internal::DecRef(r.block);
      refs_.pop_back();
    } else {
      r.length -= static_cast<uint32_t>(left);
      left = 0;
    }
  }
  length_ -= n;
  if (head_ == refs_.size()) {
    refs_.clear();
    head_ = 0;
  }
  return n;
}

size_t IOBuf::copy_to(void* buf, size_t n, size_t pos) const {
  if (pos >= length_) return 0;
  n = std::min(n, length_ - pos);
  char* dst = static_cast<char*>(buf);
  size_t done = 0;
  for (size_t i = 0; i < backing_block_num() && done < n; ++i) {
    const BlockRef& r = ref_at(i);
    if (pos >= r.length) {
      pos -= r.length;
      continue;
    }
    size_t take = std::min(static_cast<size_t>(r.length) - pos, n - done);
    std::memcpy(dst + done, r.block->data + r.offset + pos, take);
    done += take;
    pos = 0;
  }
  return done;
}

size_t IOBuf::copy_to(std::string* s, size_t n, size_t pos) const {
  if (pos >= length_) {
    s->clear();
    return 0;
  }
  n = std::min(n, length_ - pos);
  s->resize(n);
  return copy_to(&(*s)[0], n, pos);
}

// Gives a contiguous view of the first n bytes without consuming them. The result points into the
// first block when that holds enough, otherwise to aux, which must have room for n bytes. Null
// means the buffer is shorter than n.
const void* IOBuf::fetch(void* aux, size_t n) const {
  if (n > length_) return nullptr;
  if (n == 0) return aux;
  const BlockRef& first = ref_at(0);
  if (first.length >= n) return first.block->data + first.offset;
  copy_to(aux, n, 0);
  return aux;
}

const void* IOBuf::fetch1() const {
  if (empty()) return nullptr;
  const BlockRef& first = ref_at(0);
  return first.block->data + first.offset;
}

std::string_view IOBuf::backing_block(size_t i) const {
  if (i >= backing_block_num()) return std::string_view();
  const BlockRef& r = ref_at(i);
  return std::string_view(r.block->data + r.offset, r.length);
}

std::string IOBuf::to_string() const {
  std::string s;
  copy_to(&s);
  return s;
}

bool IOBuf::equals(std::string_view s) const {
  if (s.size() != length_) return false;
  size_t pos = 0;
  for (size_t i = 0; i < backing_block_num(); ++i) {
    std::string_view b = backing_block(i);
    if (s.compare(pos, b.size(), b) != 0) return false;
    pos += b.size();
  }
  return true;
}

// ---- IOBlockFiller

IOBlockFiller::~IOBlockFiller() {
  if (block_ != nullptr) internal::DecRef(block_);
}

char* IOBlockFiller::space() {
  // A nearly full block would make reads tiny; start a fresh one instead.
  if (block_ == nullptr || block_->capacity - block_->size < 1024) {
    // The filler's reference goes, but ranges already committed hold theirs, so the old block
    // lives as long as they do.
    if (block_ != nullptr) internal::DecRef(block_);
    block_ = internal::NewBlock(block_size_);
  }
  return block_->data + block_->size;
}

size_t IOBlockFiller::space_size() const { return block_ == nullptr ? 0 : block_->capacity - block_->size; }

// Publishes n bytes written at the pointer from space(), which must have been called first; n must
// not exceed space_size(). Consecutive commits to one buffer merge into one entry.
void IOBlockFiller::commit(size_t n, IOBuf* buf) {
  if (n == 0) return;
  buf->share_ref(block_, block_->size, static_cast<uint32_t>(n));
  block_->size += static_cast<uint32_t>(n);
}

// ---- zero-copy streams

bool IOBufAsZeroCopyInputStream::Next(const void** data, int* size) {
  if (block_ >= buf_.backing_block_num()) return false;
  std::string_view b = buf_.backing_block(block_);
  *data = b.data() + offset_;
  *size = static_cast<int>(b.size() - offset_);
  byte_count_ += *size;
  offset_ = 0;
  ++block_;
  return true;
}

void IOBufAsZeroCopyInputStream::BackUp(int count) {
  if (count <= 0 || block_ == 0) return;
  --block_;
  // Re-exposes the last count bytes of the block Next just returned. For a 100-byte block and
  // count 30, the following Next starts at offset 70.
  offset_ = buf_.backing_block(block_).size() - static_cast<size_t>(count);
  byte_count_ -= count;
}

bool IOBufAsZeroCopyInputStream::Skip(int count) {
  const void* data;
  int size;
  while (count > 0) {
    if (!Next(&data, &size)) return false;
    if (size > count) {
      BackUp(size - count);
      return true;
    }
    count -= size;
  }
  return true;
}

IOBufAsZeroCopyOutputStream::~IOBufAsZeroCopyOutputStream() {
  if (block_ != nullptr) ReturnBlock(block_);
}

bool IOBufAsZeroCopyOutputStream::Next(void** data, int* size) {
  if (block_ != nullptr && block_->size == block_->capacity) {
    internal::DecRef(block_);
    block_ = nullptr;
  }
  if (block_ == nullptr) block_ = TakeTlsBlock();
  uint32_t offset = block_->size;
  uint32_t n = block_->capacity - offset;
  // The whole free tail joins the buffer before protobuf has written to it, and the block is
  // marked full. BackUp later trims what was not used, so the buffer's length is right only after
  // that call.
  buf_->share_ref(block_, offset, n);
  block_->size = block_->capacity;
  *data = block_->data + offset;
  *size = static_cast<int>(n);
  byte_count_ += n;
  return true;
}

void IOBufAsZeroCopyOutputStream::BackUp(int count) {
  if (count <= 0 || block_ == nullptr) return;
  // The unused bytes must still be the tail of the buffer, so nothing else may append to it while
  // the stream is in use. Lowering size makes the space writable again for the next Next or for
  // the thread's slot.
  buf_->pop_back(static_cast<size_t>(count));
  block_->size -= static_cast<uint32_t>(count);
  byte_count_ -= count;
}

bool SerializeToIOBuf(const google::protobuf::Message& msg, IOBuf* buf) {
  if (!msg.IsInitialized()) return false;
  size_t n = msg.ByteSizeLong();
  if (n == 0) return true;
  // The quarter limit bounds waste: a block is replaced only when its free space is below n, so
  // less than a quarter of it is abandoned.
  if (n <= kTlsBlockData / 4) {
    // Small message: serialize straight into the per-thread block.
    IOBlock*& tls = tls_block.block;
    if (tls == nullptr || tls->capacity - tls->size < n) {
      if (tls != nullptr) internal::DecRef(tls);
      tls = internal::NewBlock(kTlsBlockData);
    }
    uint8_t* start = reinterpret_cast<uint8_t*>(tls->data + tls->size);
    // Relies on the sizes cached by ByteSizeLong above, so the message must not change between the
    // two calls. It writes exactly n bytes, which the check above made room for.
    msg.SerializeWithCachedSizesToArray(start);
    buf->share_ref(tls, tls->size, static_cast<uint32_t>(n));
    tls->size += static_cast<uint32_t>(n);
    return true;
  }
  IOBufAsZeroCopyOutputStream out(buf);
  return msg.SerializePartialToZeroCopyStream(&out);
}

bool ParseFromIOBuf(google::protobuf::Message* msg, const IOBuf& buf) {
  // One block or none can be parsed as a flat array without the stream. An empty buffer gives an
  // empty view, which parses as a message with no fields set and succeeds unless required fields
  // are missing.
  if (buf.backing_block_num() <= 1) {
    std::string_view b = buf.backing_block(0);
    if (b.size() > static_cast<size_t>(std::numeric_limits<int>::max())) return false;
    // Partial parse and our own check: a bad peer message is the caller's to report, not protobuf's
    // to log.
    return msg->ParsePartialFromArray(b.data(), static_cast<int>(b.size())) && msg->IsInitialized();
  }
  IOBufAsZeroCopyInputStream in(buf);
  return msg->ParsePartialFromZeroCopyStream(&in) && msg->IsInitialized();
}

}  // namespace rpc
}  // namespace tarn
}  // namespace quarn
