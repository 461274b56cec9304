// IOSlice: the zero-copy byte buffer. A slice is an ordered sequence of pieces, each a byte range inside a
// reference-counted block; copying, appending and cutting slices move piece descriptions and references,
// never bytes. Also here: the process-wide block allocator, the per-thread cache of partly filled blocks,
// IOSliceArea (write in place into a slice's blocks) and the protobuf zero-copy streams over slices.
//
// Threading: a slice, an area and a stream are used by one thread at a time. Blocks may be shared by
// slices on many threads: reference counts are atomic and the bytes a piece covers never change. New bytes
// are written into a block only by the thread that holds its write end (its thread cache chain or an
// IOSliceArea). The allocator must be installed before blocks are made and not changed while other threads
// make blocks.
//
// Conventions: appending operations return 0 or -1, copying and cutting operations the byte count handled;
// an operation that copies bytes into blocks and cannot have them all (a refusing handle allocator) changes
// nothing and fails; misuse is a fatal assertion.
#pragma once

#include <sys/uio.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include <google/protobuf/io/zero_copy_stream.h>

namespace quarn {
namespace tarn {
namespace common {

// A pointer to bytes and their count: caller memory, or the bytes of one piece. Not owning.
struct IOPiece {
  const char* data = nullptr;
  uint64_t size = 0;

  IOPiece() = default;
  // A null pointer makes an empty piece, whatever n says.
  IOPiece(const void* d, uint64_t n) : data(static_cast<const char*>(d)), size(d != nullptr ? n : 0) {}
};

class IOSliceArea;

// Contract: a slice holds one reference to the block of each of its pieces and releases them when cleared
// or destroyed. A piece never has length 0. The copy constructor and copy assignment share blocks (no bytes
// are copied); the bytes stay valid as long as any slice, area or cache holds their block.
class IOSlice {
 public:
  // A reference-counted run of memory. `size` bytes at `data` are handed out (pieces reference only
  // those); bytes above `size` are written only by the holder of the block's write end.
  struct Block {
    Block* next = nullptr;  // link of a thread's cache chain; null when on no chain
    uint32_t flags = 0;     // kHandleBlock, kUserDataBlock or 0
    std::atomic<int32_t> shared_count{1};
    uint32_t size = 0;
    uint32_t capacity = 0;
    char* data = nullptr;
    void (*deleter)(void*) = nullptr;  // called once when the last reference goes
    void* user_arg = nullptr;          // passed to `deleter` when non-null, else `data` is

    // Drops n references (n > 0); the last one releases the memory and the record.
    void dec_ref(int32_t n = 1);
    // Takes n more references (n > 0) at once, for pieces of this block that the caller then moves into
    // slices (move_back_piece), one reference each.
    void add_refs(int32_t n) { shared_count.fetch_add(n, std::memory_order_seq_cst); }
    uint32_t left_space() const;
    int32_t ref_count() const { return shared_count.load(std::memory_order_acquire); }
  };
  static constexpr uint32_t kHandleBlock = 1;    // memory from the handle allocator; user_arg is its handle
  static constexpr uint32_t kUserDataBlock = 2;  // caller memory; not counted in the statistics

  struct BlockPiece {
    uint32_t offset = 0;
    uint32_t length = 0;
    Block* block = nullptr;
  };

  IOSlice() { reset(); }
  ~IOSlice() { clear(); }
  IOSlice(const IOSlice& other);
  IOSlice(IOSlice&& other) noexcept;
  IOSlice& operator=(const IOSlice& other);
  IOSlice& operator=(IOSlice&& other) noexcept;
  // clear() then the matching append; a failed append leaves the slice empty.
  IOSlice& operator=(const IOPiece& piece);
  IOSlice& operator=(const std::string& s);
  IOSlice& operator=(const char* s);

  void swap(IOSlice& other) noexcept;
  // Drops every reference, frees a piece array and leaves the slice empty.
  void clear();
  // Forgets the representation without releasing it: only after it was handed elsewhere.
  void reset() {
    rep_.small.first = BlockPiece();
    rep_.small.second = BlockPiece();
  }

  bool empty() const { return is_big() ? rep_.big.total == 0 : rep_.small.first.block == nullptr; }
  uint64_t size() const;
  size_t piece_count() const;
  size_t backing_block_num() const { return piece_count(); }
  // No bounds test.
  BlockPiece& piece_at(size_t i) { return is_big() ? big_at(i) : (i == 0 ? rep_.small.first : rep_.small.second); }
  const BlockPiece& piece_at(size_t i) const { return const_cast<IOSlice*>(this)->piece_at(i); }
  // Null when i is not below piece_count().
  const BlockPiece* piece_ptr(size_t i) const { return i < piece_count() ? &piece_at(i) : nullptr; }
  BlockPiece& front_piece() { return is_big() ? big_at(0) : rep_.small.first; }
  const BlockPiece& front_piece() const { return const_cast<IOSlice*>(this)->front_piece(); }
  BlockPiece& back_piece();
  const BlockPiece& back_piece() const { return const_cast<IOSlice*>(this)->back_piece(); }
  // The i-th piece's bytes; empty when i is not below piece_count().
  IOPiece backing_block(size_t i) const;

  // Appends a piece taking a new reference on its block (merging with the last piece when it continues
  // it). A zero-length piece is not stored.
  void push_back_piece(const BlockPiece& piece) { add_piece(piece, true); }
  // The same, taking over the caller's reference (dropped when the piece merges or is empty).
  void move_back_piece(const BlockPiece& piece) { add_piece(piece, false); }
  // Room for `n` pieces in all in the piece array, for a slice about to take many pieces one at a time. Only
  // a slice that holds more than two pieces has an array; for the others it does nothing.
  void reserve_pieces(size_t n);
  // 0, or -1 when the slice is empty.
  int pop_front_piece();
  int pop_back_piece();
  // Removes the first piece without dropping its reference, which the caller now owns.
  int moveout_front_piece();

  // Shares every piece of other.
  void append(const IOSlice& other);
  // Takes every piece of other, leaving it empty.
  void append(IOSlice&& other);
  // Shares bytes [pos, pos + n) onto dst; returns the count appended.
  size_t append_to(IOSlice* dst, size_t n = SIZE_MAX, size_t pos = 0) const;
  // Where a walk over ascending positions of a slice has got to: piece `index`, whose first byte is byte
  // `base` of the slice. Valid while the slice's pieces do not change.
  struct Walk {
    size_t index = 0;
    uint64_t base = 0;
  };
  // append_to(dst, n, pos), finding pos from *walk on instead of from the first piece (from the first when
  // pos lies before walk->base); *walk is left at the piece holding pos. For callers that share ascending
  // ranges of one slice in turn, each found without walking the pieces before it again.
  size_t append_to(IOSlice* dst, size_t n, size_t pos, Walk* walk) const;
  // Moves the first min(n, size()) bytes to the end of dst; returns that count.
  size_t cutn(IOSlice* dst, size_t n);
  size_t pop_front(size_t n);
  size_t pop_back(size_t n);

  // Copies bytes into the calling thread's cache blocks. -1 for a null pointer or when not every block can
  // be had: the slice is then as it was before the call.
  [[nodiscard]] int append(const void* data, size_t n);
  [[nodiscard]] int append(const IOPiece& piece) { return append(piece.data, piece.size); }
  [[nodiscard]] int append(const std::string& s) { return append(s.data(), s.size()); }
  [[nodiscard]] int append(const char* s);
  [[nodiscard]] int push_back(char c);
  [[nodiscard]] int appendv(const iovec* vec, size_t n);
  // Shrinks from the back or grows with copies of c (-1, unchanged, when the growth cannot be had).
  [[nodiscard]] int resize(size_t n, char c = '\0');
  // Wraps caller memory as one piece without copying. When the last reference goes, on any thread,
  // deleter(arg) runs, or deleter(data) when arg is null; with a null deleter the caller keeps the memory
  // alive while any slice references it. Zero bytes wrap nothing and run the deleter at once.
  int append_user_data(void* data, size_t size, void (*deleter)(void*), void* arg);

  size_t copy_to(void* buf, size_t n = SIZE_MAX, size_t pos = 0) const;
  // Replaces s with the bytes; s is unchanged when pos is at or past the end.
  size_t copy_to(std::string* s, size_t n = SIZE_MAX, size_t pos = 0) const;
  size_t append_to(std::string* s, size_t n = SIZE_MAX, size_t pos = 0) const;
  // Appends copies of the bytes to dst (in the calling thread's blocks); 0, dst unchanged, when they cannot
  // all be had.
  [[nodiscard]] size_t copy_to(IOSlice* dst, size_t n = SIZE_MAX, size_t pos = 0) const;
  std::string to_string() const;
  // n contiguous bytes of the start: inside the first piece when it holds them, else gathered into buf.
  // Null when the slice holds fewer than n bytes or nothing.
  const void* fetch(void* buf, size_t n) const;
  const void* fetch1() const;
  bool equals(const IOSlice& other) const;
  bool equals(const IOPiece& piece) const;
  bool contiguous() const;

  size_t cutn(void* out, size_t n);
  // Appends the bytes to out.
  size_t cutn(std::string* out, size_t n);
  bool cut1(void* c);

  static int64_t block_count();
  static int64_t block_memory();
  static int64_t new_bigview_count();
  static int64_t block_count_hit_tls_threshold();

 private:
  friend class IOSliceArea;

  // The big view's marker lies where the first inline piece's offset lies. A stored piece has length >= 1
  // and ends within a block of at most 4294967295 bytes, so its offset never equals the marker.
  static constexpr uint32_t kBigViewMarker = UINT32_MAX;
  static constexpr uint32_t kInitialRingSize = 32;

  struct SmallView {
    BlockPiece first;
    BlockPiece second;
  };
  struct BigView {
    uint32_t marker;
    uint32_t start;
    BlockPiece* pieces;
    uint32_t count;
    uint32_t mask;
    uint64_t total;
  };
  union Rep {
    Rep() {}  // reset() initialises the small view
    SmallView small;
    BigView big;
  };
  static_assert(sizeof(SmallView) == sizeof(BigView), "both views share one storage");

  bool is_big() const { return rep_.big.marker == kBigViewMarker; }
  BlockPiece& big_at(size_t i) { return rep_.big.pieces[(rep_.big.start + i) & rep_.big.mask]; }
  // By value: a piece its caller has just built arrives in registers (a 16-byte load of a piece written
  // field by field stalls on the stores it waits for).
  void add_piece(BlockPiece piece, bool take_ref);
  // A big view's piece array replaced by one of `capacity` (a power of two, at least the count) pieces.
  void grow_ring(uint32_t capacity);
  int remove_front_piece(bool drop_ref);
  // Shortens the first or last piece by n bytes (less than its length).
  void shrink_front_piece(uint32_t n);
  void shrink_back_piece(uint32_t n);
  void copy_pieces_from(const IOSlice& other);
  // Drops bytes from the back until n are left; returns -1 (the result of the failed operation it ends).
  int drop_back_to(uint64_t n);
  void release_pieces();

  Rep rep_;
};

namespace ioslice {

constexpr uint32_t kDefaultBlockSize = 32768;
constexpr int32_t kMaxTlsBlocks = 8;

using Block = IOSlice::Block;

// Installs a plain allocator (and clears the handle allocator). Blocks keep the free function that was
// installed when they were made.
void set_block_allocator(void* (*alloc)(size_t), void (*free)(void*));
// Installs a registered-memory allocator that may store a handle; free then receives the handle when one
// was stored, else the memory.
void set_handle_allocator(void* (*handle_alloc)(size_t, void**), void (*free)(void*));
void reset_block_allocator();

// A new block of n bytes (1 to 4294967295) with one reference. A failing plain allocator is fatal; a
// handle allocator that refuses gives null (the slice operations then fail with -1).
Block* create_block(size_t _n);

int32_t block_ref_count(const Block* b);
bool block_full(const Block* b);
uint32_t block_left_space(const Block* b);

// The calling thread's current writable block, or null when none can be made. The reference stays with
// the chain: use it only until the next call into the cache.
Block* share_tls_block();
// A block the caller now owns (one reference): from the chain, or new.
Block* acquire_tls_block();
// The same with at least n bytes left; a new block has max(n, kDefaultBlockSize) bytes.
Block* acquire_tls_block(size_t n);
// Hands an owned reference back to the calling thread's chain, or drops it.
void release_tls_block(Block* b);
// Empties the calling thread's chain; the thread-exit hook.
void remove_tls_block_chain();
Block* get_tls_block_head();
int32_t get_tls_block_num();

void reset_block_piece(IOSlice::BlockPiece* p);

}  // namespace ioslice

// Writable memory inside a slice's blocks: reserve() appends n bytes to the slice and returns them for the
// caller to fill; backup() gives back the most recent reserved bytes. The slice must outlive the area and
// is extended only through it while bytes may still be backed up; bytes that were shared with another slice
// since they were reserved must not be backed up.
class IOSliceArea {
 public:
  explicit IOSliceArea(IOSlice* slice) : slice_(slice) {}
  ~IOSliceArea() { release_block(); }
  IOSliceArea(const IOSliceArea&) = delete;
  IOSliceArea& operator=(const IOSliceArea&) = delete;

  // n contiguous writable bytes already appended to the slice; null when n is 0 or no block can be had.
  [[nodiscard]] void* reserve(size_t n);
  // Gives back up to n of the most recently reserved bytes.
  void backup(size_t n);
  uint64_t reserved_size() const { return reserved_; }
  uint32_t block_space() const { return ioslice::block_left_space(cur_block_); }
  // Gives up the current block; reserved bytes stay in the slice.
  void release_block();

 private:
  IOSlice* slice_;
  IOSlice::Block* cur_block_ = nullptr;  // one reference held by the area
  uint64_t reserved_ = 0;
};

// Serialises protobuf messages straight into a slice's blocks. The slice must outlive the stream.
class IOSliceAsZeroCopyOutputStream : public google::protobuf::io::ZeroCopyOutputStream {
 public:
  explicit IOSliceAsZeroCopyOutputStream(IOSlice* slice) : area_(slice) {}
  ~IOSliceAsZeroCopyOutputStream() override = default;

  bool Next(void** data, int* size) override;
  void BackUp(int count) override;
  int64_t ByteCount() const override;

 private:
  IOSliceArea area_;
};

// Parses protobuf messages from a slice's pieces without copying. The slice must outlive the stream and
// stay unchanged.
class IOSliceAsZeroCopyInputStream : public google::protobuf::io::ZeroCopyInputStream {
 public:
  explicit IOSliceAsZeroCopyInputStream(const IOSlice& slice) : slice_(&slice) {}
  ~IOSliceAsZeroCopyInputStream() override = default;

  bool Next(const void** data, int* size) override;
  void BackUp(int count) override;
  bool Skip(int count) override;
  int64_t ByteCount() const override;

 private:
  const IOSlice* slice_;
  int32_t piece_index_ = 0;
  // Bytes of the piece at piece_index_ already consumed. 64-bit: a wrapped user block may exceed 2 GiB.
  int64_t piece_offset_ = 0;
  int64_t byte_count_ = 0;
  // The last Next handed out only part of a piece longer than protobuf's int sizes allow.
  bool partial_next_ = false;
};

}  // namespace common
}  // namespace tarn
}  // namespace quarn
