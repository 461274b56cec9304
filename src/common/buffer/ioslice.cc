// IOSlice blocks, the per-thread block cache, the slice representation, byte operations, IOSliceArea and
// the protobuf zero-copy streams. Threading contract: see ioslice.h.
#include "common/buffer/ioslice.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>

#include <boost/thread/thread.hpp>

#include "common/assertion.h"

// An assertion whose text is a message rather than an expression.
#define TARN_ASSERT_FAIL_TEXT(text)                                                                          \
  ::quarn::tarn::common::assertion::Fail(text, ::quarn::tarn::logger::BaseName(__FILE__), __FILE__, __LINE__, \
                                         __PRETTY_FUNCTION__, __func__)

namespace quarn {
namespace tarn {
namespace common {

namespace {

// These four are statistics and decide nothing, so relaxed ordering is enough. The first two rise
// in create_block and fall when dec_ref frees such a block; the last two only grow. Wrapped user
// memory is not counted.
std::atomic<int64_t> g_block_count{0};
std::atomic<int64_t> g_block_memory{0};
std::atomic<int64_t> g_new_bigview_count{0};
std::atomic<int64_t> g_block_count_hit_tls_threshold{0};

// The setters fill one of alloc and handle_alloc and null the other. The free function is copied
// into each block at creation, so switching allocators leaves existing blocks with the one that
// matches their memory.
struct BlockAllocator {
  void* (*alloc)(size_t);
  void (*free)(void*);
  void* (*handle_alloc)(size_t, void**);
};
BlockAllocator g_block_allocator = {&::malloc, &::free, nullptr};

// The calling thread's cache chain. It holds one reference to each of its blocks; only the head is
// written to while it stays on the chain.
struct TlsBlockChain {
  // Linked through Block::next. A full block may sit on the chain until a share or acquire call
  // meets it and drops it.
  IOSlice::Block* head;
  int32_t num_blocks;
  // Stays true once set, even after the chain has been emptied, so a thread registers its hook
  // once.
  bool exit_hook_registered;
};
thread_local TlsBlockChain g_tls_block = {nullptr, 0, false};

inline void AddRef(IOSlice::Block* b) { b->shared_count.fetch_add(1, std::memory_order_seq_cst); }

// References to take or to drop, gathered per block: the pieces of a long slice often take turns among a few
// blocks (a stripe's units from each shard's reply), and each block's count then changes in one atomic step
// per run of pieces instead of one per piece.
class RefBatch {
 public:
  enum Op { kTake, kDrop };
  explicit RefBatch(Op op) : op_(op) {}
  // The counts change here at the latest, so where the batch's scope closes matters: code that
  // takes references must close it before anything can give one of them back.
  ~RefBatch() { Flush(); }
  RefBatch(const RefBatch&) = delete;
  RefBatch& operator=(const RefBatch&) = delete;

  // A linear search over at most eight distinct blocks. Pieces alternating A, B, A, B end as A=2
  // and B=2, which is two atomic steps instead of four. A ninth distinct block flushes the eight
  // gathered so far.
  void Add(IOSlice::Block* b) {
    for (uint32_t i = 0; i < n_; ++i) {
      if (blocks_[i] == b) {
        ++counts_[i];
        return;
      }
    }
    if (n_ == kBlocks) Flush();
    blocks_[n_] = b;
    counts_[n_++] = 1;
  }
  void Flush() {
    for (uint32_t i = 0; i < n_; ++i) {
      if (op_ == kTake) {
        blocks_[i]->add_refs(counts_[i]);
      } else {
        // This may delete the block; the slot is not read again, because n_ returns to zero below.
        blocks_[i]->dec_ref(counts_[i]);
      }
    }
    n_ = 0;
  }

 private:
  static constexpr uint32_t kBlocks = 8;
  const Op op_;
  IOSlice::Block* blocks_[kBlocks];
  int32_t counts_[kBlocks];
  uint32_t n_ = 0;
};

// Without the hook, the references held by an exiting thread's chain would never be dropped and
// its cached blocks would leak.
void RegisterExitHook() {
  g_tls_block.exit_hook_registered = true;
  boost::this_thread::at_thread_exit(&ioslice::remove_tls_block_chain);
}

// Unlinks b (whose predecessor on the chain is prev, null for the head) and returns its successor.
IOSlice::Block* Unlink(IOSlice::Block* prev, IOSlice::Block* b) {
  // The chain's reference is not dropped here. It passes to the caller, who must drop it or hand
  // the block on.
  IOSlice::Block* next = b->next;
  if (prev == nullptr) {
    g_tls_block.head = next;
  } else {
    prev->next = next;
  }
  b->next = nullptr;
  --g_tls_block.num_blocks;
  return next;
}

// A piece at offset 100 with length 50 is continued by one at offset 150 of the same block. The
// sum is made in 64 bits so that it cannot wrap. Neighbouring memory in two different blocks does
// not count, since each piece's reference covers one block.
inline bool Continues(const IOSlice::BlockPiece& last, const IOSlice::BlockPiece& piece) {
  return last.block == piece.block && static_cast<uint64_t>(last.offset) + last.length == piece.offset;
}

inline const char* PieceData(const IOSlice::BlockPiece& p) { return p.block->data + p.offset; }

}  // namespace

// ---- blocks ------------------------------------------------------------------------------------------

void IOSlice::Block::dec_ref(int32_t n) {
  // fetch_sub returns the count before the change, so equality with n means these were the last
  // references. With a count of 3, dropping 3 frees the block, while dropping 2 leaves 1 and
  // returns.
  if (shared_count.fetch_sub(n, std::memory_order_seq_cst) != n) return;
  if (flags != kUserDataBlock) {
    g_block_count.fetch_sub(1, std::memory_order_relaxed);
    g_block_memory.fetch_sub(capacity, std::memory_order_relaxed);
  }
  // A deleter gets user_arg when there is one and the data pointer otherwise. Blocks from the
  // plain allocator have a null handle, so free receives their memory. With a null deleter the
  // memory is left to its owner.
  if (deleter != nullptr) deleter(user_arg != nullptr ? user_arg : data);
  delete this;
}

uint32_t IOSlice::Block::left_space() const {
  // Checked first because the unsigned subtraction would otherwise wrap to a huge amount of room.
  TARN_ASSERT(capacity >= size);
  return capacity - size;
}

int64_t IOSlice::block_count() { return g_block_count.load(std::memory_order_relaxed); }
int64_t IOSlice::block_memory() { return g_block_memory.load(std::memory_order_relaxed); }
int64_t IOSlice::new_bigview_count() { return g_new_bigview_count.load(std::memory_order_relaxed); }
int64_t IOSlice::block_count_hit_tls_threshold() {
  return g_block_count_hit_tls_threshold.load(std::memory_order_relaxed);
}

namespace ioslice {

void set_block_allocator(void* (*alloc)(size_t), void (*free)(void*)) {
  g_block_allocator.alloc = alloc;
  g_block_allocator.free = free;
  // Must be cleared, because create_block prefers handle_alloc whenever it is set.
  g_block_allocator.handle_alloc = nullptr;
}

void set_handle_allocator(void* (*handle_alloc)(size_t, void**), void (*free)(void*)) {
  g_block_allocator.handle_alloc = handle_alloc;
  g_block_allocator.free = free;
  g_block_allocator.alloc = nullptr;
}

void reset_block_allocator() { set_block_allocator(&::malloc, &::free); }

// Returns a block carrying one reference, which belongs to the caller, or null when a handle
// allocator refuses. The size must fit the 32-bit capacity.
Block* create_block(size_t _n) {
  TARN_ASSERT(_n > 0);
  TARN_ASSERT(_n <= UINT32_MAX);
  // One copy serves the whole call, so the memory and the deleter stored with it come from the
  // same setting.
  const BlockAllocator a = g_block_allocator;
  void* mem = nullptr;
  void* handle = nullptr;
  uint32_t flags = 0;
  if (a.handle_alloc != nullptr) {
    mem = a.handle_alloc(_n, &handle);
    flags = IOSlice::kHandleBlock;
  } else if (a.alloc != nullptr) {
    mem = a.alloc(_n);
  }
  if (mem == nullptr) {
    // A handle allocator runs out of its own registered memory under load, which no invariant rules
    // out: the slice operation fails for its caller and the allocator has logged why.
    if (a.handle_alloc != nullptr) return nullptr;
    TARN_ASSERT_FAIL_TEXT("allocate memory failed!");
    return nullptr;
  }
  Block* b = new Block;
  b->flags = flags;
  b->capacity = static_cast<uint32_t>(_n);
  b->data = static_cast<char*>(mem);
  b->deleter = a.free;
  b->user_arg = handle;
  g_block_count.fetch_add(1, std::memory_order_relaxed);
  g_block_memory.fetch_add(static_cast<int64_t>(_n), std::memory_order_relaxed);
  return b;
}

int32_t block_ref_count(const Block* b) { return b == nullptr ? 0 : b->ref_count(); }
// A null block counts as full and as having no room, so callers can treat "no block" and "used-up
// block" alike.
bool block_full(const Block* b) { return b == nullptr || b->size >= b->capacity; }
uint32_t block_left_space(const Block* b) { return b == nullptr ? 0 : b->left_space(); }

// Lends the head of the chain without adding a reference: the chain keeps its own, and a piece
// made over the block must take another. The result is null or has at least one free byte, which
// is what lets the append loops make progress.
Block* share_tls_block() {
  TlsBlockChain& c = g_tls_block;
  Block* b = c.head;
  if (b != nullptr && !block_full(b)) return b;
  // Checking on an empty chain is enough, since blocks enter the chain either below or in
  // release_tls_block, and both see to the hook.
  if (b == nullptr && !c.exit_hook_registered) RegisterExitHook();
  // Drops only the chain's reference to a full block; slices with pieces in it keep it alive.
  while (b != nullptr && block_full(b)) {
    Block* next = Unlink(nullptr, b);
    b->dec_ref();
    b = next;
  }
  if (b != nullptr) return b;
  b = create_block(kDefaultBlockSize);
  // The new block's single reference becomes the chain's. After a refusal the head stays null and
  // the count unchanged, so the next call tries again.
  if (b != nullptr) ++c.num_blocks;
  c.head = b;
  return b;
}

// Unlike share_tls_block, this takes the block off the chain and passes its reference to the
// caller, so other appends on this thread cannot write into it. The caller ends with
// release_tls_block or dec_ref.
Block* acquire_tls_block() {
  while (g_tls_block.head != nullptr) {
    Block* b = g_tls_block.head;
    Unlink(nullptr, b);
    if (!block_full(b)) return b;
    b->dec_ref();
  }
  return create_block(kDefaultBlockSize);
}

// Takes the first cached block with at least n free bytes. For n = 100 and free space of 0, 40 and
// 300 along the chain, the first block is dropped, the second stays cached and the third is
// returned.
Block* acquire_tls_block(size_t n) {
  if (n == 0) n = 1;  // a full block must never be handed out as having room
  Block* prev_block = nullptr;
  Block* b = g_tls_block.head;
  while (b != nullptr) {
    if (block_left_space(b) >= n) {
      if (b != g_tls_block.head) TARN_ASSERT(prev_block);
      Unlink(b == g_tls_block.head ? nullptr : prev_block, b);
      return b;
    }
    if (!block_full(b)) {
      prev_block = b;
      b = b->next;
      continue;
    }
    Block* next = Unlink(b == g_tls_block.head ? nullptr : prev_block, b);
    b->dec_ref();
    b = next;
  }
  // A request above the default size gets a block of exactly n bytes.
  return create_block(std::max<size_t>(n, kDefaultBlockSize));
}

// Consumes the caller's reference on every path: the chain inherits it when the block is linked
// in, and otherwise it is dropped.
void release_tls_block(Block* b) {
  if (b == nullptr) return;
  if (block_full(b)) {
    b->dec_ref();
    return;
  }
  TlsBlockChain& c = g_tls_block;
  // Bounds the memory an idle thread can hold. The block goes back as soon as no slice refers to
  // it.
  if (c.num_blocks >= kMaxTlsBlocks) {
    b->dec_ref();
    g_block_count_hit_tls_threshold.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  // Linking a block that is already on the chain would make the list circular, so the chain is
  // searched first. IOSliceArea::backup can pick up a block that is still cached here.
  for (Block* p = c.head; p != nullptr; p = p->next) {
    if (p == b) {
      // The chain keeps its own reference; the caller's still goes.
      b->dec_ref();
      return;
    }
  }
  b->next = c.head;
  c.head = b;
  ++c.num_blocks;
  if (!c.exit_hook_registered) RegisterExitHook();
}

// Gives up the chain's references; data that slices still point to stays alive through their own.
// Tests and allocator switches call this so that the next block is a new one.
void remove_tls_block_chain() {
  Block* b = g_tls_block.head;
  if (b == nullptr) return;
  g_tls_block.head = nullptr;
  int32_t n = 0;
  while (b != nullptr) {
    // Read before dec_ref, which may delete b.
    Block* next = b->next;
    b->next = nullptr;
    b->dec_ref();
    ++n;
    b = next;
  }
  // Every link and unlink must keep num_blocks in step with the list, because release_tls_block
  // relies on it for its limit.
  TARN_ASSERT(n == g_tls_block.num_blocks);
  g_tls_block.num_blocks = 0;
}

Block* get_tls_block_head() { return g_tls_block.head; }
int32_t get_tls_block_num() { return g_tls_block.num_blocks; }

void reset_block_piece(IOSlice::BlockPiece* p) {
  TARN_ASSERT(p);
  p->offset = 0;
  p->length = 0;
  p->block = nullptr;
}

}  // namespace ioslice

// ---- representation ----------------------------------------------------------------------------------

IOSlice::IOSlice(const IOSlice& other) {
  reset();
  copy_pieces_from(other);
}

IOSlice::IOSlice(IOSlice&& other) noexcept {
  // The references move with the representation. The source is reset rather than cleared, since
  // clearing it would drop references this slice now owns.
  rep_ = other.rep_;
  other.reset();
}

IOSlice& IOSlice::operator=(const IOSlice& other) {
  if (this == &other) return *this;
  // Both rings have the same capacity, so the existing array is reused instead of being freed and
  // allocated again.
  if (is_big() && other.is_big() && rep_.big.mask == other.rep_.big.mask) {
    BigView& b = rep_.big;
    // Old references can go before the new ones are taken: a block that both slices use is still
    // held by other's own reference.
    for (uint32_t i = 0; i < b.count; ++i) big_at(i).block->dec_ref();
    IOSlice& o = const_cast<IOSlice&>(other);
    for (uint32_t i = 0; i < o.rep_.big.count; ++i) {
      b.pieces[i] = o.big_at(i);
      AddRef(b.pieces[i].block);
    }
    // The pieces were laid out from slot 0, whatever start was before. The first loop above still
    // needed the old start and count.
    b.start = 0;
    b.count = o.rep_.big.count;
    b.total = o.rep_.big.total;
    return *this;
  }
  clear();
  copy_pieces_from(other);
  return *this;
}

IOSlice& IOSlice::operator=(IOSlice&& other) noexcept {
  if (this == &other) return *this;
  clear();
  rep_ = other.rep_;
  other.reset();
  return *this;
}

// An assignment has no result: one whose bytes cannot be had leaves the slice empty (see the header).
IOSlice& IOSlice::operator=(const IOPiece& piece) {
  clear();
  static_cast<void>(append(piece));
  return *this;
}

IOSlice& IOSlice::operator=(const std::string& s) {
  clear();
  static_cast<void>(append(s));
  return *this;
}

IOSlice& IOSlice::operator=(const char* s) {
  clear();
  static_cast<void>(append(s));
  return *this;
}

void IOSlice::swap(IOSlice& other) noexcept { std::swap(rep_, other.rep_); }

// Drops the references and frees the ring but leaves rep_ stale, so the caller must reset or
// overwrite it at once, as clear() does.
void IOSlice::release_pieces() {
  if (is_big()) {
    {
      RefBatch drops(RefBatch::kDrop);
      for (uint32_t i = 0; i < rep_.big.count; ++i) drops.Add(big_at(i).block);
    }
    delete[] rep_.big.pieces;
    return;
  }
  if (rep_.small.first.block != nullptr) rep_.small.first.block->dec_ref();
  if (rep_.small.second.block != nullptr) rep_.small.second.block->dec_ref();
}

void IOSlice::clear() {
  release_pieces();
  reset();
}

// This slice is empty and small on entry.
void IOSlice::copy_pieces_from(const IOSlice& other) {
  if (!other.is_big()) {
    rep_.small = other.rep_.small;
    if (rep_.small.first.block != nullptr) AddRef(rep_.small.first.block);
    if (rep_.small.second.block != nullptr) AddRef(rep_.small.second.block);
    return;
  }
  IOSlice& o = const_cast<IOSlice&>(other);
  const BigView& ob = o.rep_.big;
  // Same capacity as the source ring, but unrolled: the logical first piece goes to slot 0, so
  // start is 0 in the copy. The references are added when takes closes; until then other's own
  // keep the blocks alive.
  BlockPiece* pieces = new BlockPiece[ob.mask + 1];
  g_new_bigview_count.fetch_add(1, std::memory_order_relaxed);
  RefBatch takes(RefBatch::kTake);
  for (uint32_t i = 0; i < ob.count; ++i) {
    pieces[i] = o.big_at(i);
    takes.Add(pieces[i].block);
  }
  rep_.big = BigView{kBigViewMarker, 0, pieces, ob.count, ob.mask, ob.total};
}

uint64_t IOSlice::size() const {
  if (is_big()) return rep_.big.total;
  // Widened before adding, since two 32-bit lengths can exceed 32 bits together.
  return static_cast<uint64_t>(rep_.small.first.length) + rep_.small.second.length;
}

// A small slice fills first before second. A big one holds at least three pieces, because the
// remove and pop functions fold it back to small at two.
size_t IOSlice::piece_count() const {
  if (is_big()) return rep_.big.count;
  if (rep_.small.first.block == nullptr) return 0;
  return rep_.small.second.block == nullptr ? 1 : 2;
}

// On an empty small slice this yields the first slot with its null block, so callers check for
// emptiness first.
IOSlice::BlockPiece& IOSlice::back_piece() {
  if (is_big()) return big_at(rep_.big.count - 1);
  return rep_.small.second.block != nullptr ? rep_.small.second : rep_.small.first;
}

IOPiece IOSlice::backing_block(size_t i) const {
  const BlockPiece* p = piece_ptr(i);
  if (p == nullptr) return IOPiece();
  return IOPiece(PieceData(*p), p->length);
}

// Every stored piece owns one reference to its block. With take_ref a new one is added here;
// without it the caller's reference passes in, and is dropped if the piece is merged or empty.
void IOSlice::add_piece(BlockPiece piece, bool take_ref) {
  // Empty pieces are not stored, which the walking code relies on: each piece it visits yields at
  // least one byte.
  if (piece.length == 0) {
    if (!take_ref && piece.block != nullptr) piece.block->dec_ref();
    return;
  }
  BlockPiece* merge_into = nullptr;
  if (!is_big()) {
    SmallView& s = rep_.small;
    if (s.first.block == nullptr) {
      s.first = piece;
    } else if (s.second.block == nullptr) {
      // Consecutive writes to a block merge: 10 bytes at offset 0 followed by 20 at offset 10
      // become one piece of 30, so many small appends do not grow the piece list.
      if (Continues(s.first, piece)) {
        merge_into = &s.first;
      } else {
        s.second = piece;
      }
    } else if (Continues(s.second, piece)) {
      merge_into = &s.second;
    } else {
      BlockPiece* pieces = new BlockPiece[kInitialRingSize];
      g_new_bigview_count.fetch_add(1, std::memory_order_relaxed);
      pieces[0] = s.first;
      pieces[1] = s.second;
      pieces[2] = piece;
      // Summed before rep_.big is written, because s refers to the same representation that the
      // write replaces.
      const uint64_t total = static_cast<uint64_t>(s.first.length) + s.second.length + piece.length;
      rep_.big = BigView{kBigViewMarker, 0, pieces, 3, kInitialRingSize - 1, total};
    }
  } else {
    BigView& b = rep_.big;
    BlockPiece& last = big_at(b.count - 1);
    if (Continues(last, piece)) {
      merge_into = &last;
      b.total += piece.length;
    } else {
      // The ring is full when count equals its capacity. Growing frees the array that last refers
      // to, so last must not be used after this.
      if (b.count == b.mask + 1) grow_ring((b.mask + 1) * 2);
      big_at(b.count) = piece;
      ++b.count;
      b.total += piece.length;
    }
  }
  if (merge_into != nullptr) {
    merge_into->length += piece.length;
    // The piece merged into already holds a reference to this block, so the one passed in is
    // surplus and this drop cannot free the block.
    if (!take_ref) piece.block->dec_ref();
  } else if (take_ref) {
    AddRef(piece.block);
  }
}

// Moves the pieces to a larger ring and unrolls them. With capacity 4 and start 2, slots 2, 3, 0,
// 1 go to 0, 1, 2, 3. Capacity must be a power of two for the mask to work. References move along,
// so no count changes.
void IOSlice::grow_ring(uint32_t capacity) {
  BigView& b = rep_.big;
  BlockPiece* pieces = new BlockPiece[capacity];
  g_new_bigview_count.fetch_add(1, std::memory_order_relaxed);
  for (uint32_t i = 0; i < b.count; ++i) pieces[i] = big_at(i);
  delete[] b.pieces;
  b.pieces = pieces;
  b.start = 0;
  b.mask = capacity - 1;
}

// Capacity doubles until it fits: from 32, a request for 100 goes through 64 to 128. A small slice
// ignores the call.
void IOSlice::reserve_pieces(size_t n) {
  if (!is_big() || n <= rep_.big.mask + 1u) return;
  uint32_t capacity = rep_.big.mask + 1;
  while (capacity < n) capacity *= 2;
  grow_ring(capacity);
}

int IOSlice::remove_front_piece(bool drop_ref) {
  if (!is_big()) {
    SmallView& s = rep_.small;
    if (s.first.block == nullptr) return -1;
    if (drop_ref) s.first.block->dec_ref();
    // Shifting second into first keeps the rule that a small slice has no gap in front.
    s.first = s.second;
    s.second = BlockPiece();
    return 0;
  }
  BigView& b = rep_.big;
  const BlockPiece removed = big_at(0);
  if (drop_ref) removed.block->dec_ref();
  --b.count;
  if (b.count > 2) {
    // The mask wraps the index: in a ring of 8, start 7 moves on to 0.
    b.start = (b.start + 1) & b.mask;
    b.total -= removed.length;
    return 0;
  }
  // start has not moved, so the two survivors are still at logical positions 1 and 2. They are
  // copied out before the ring is freed and rep_ is overwritten. The small form keeps no total, so
  // none is updated.
  const BlockPiece first = big_at(1);
  const BlockPiece second = big_at(2);
  delete[] b.pieces;
  rep_.small = SmallView{first, second};
  return 0;
}

int IOSlice::pop_front_piece() { return remove_front_piece(true); }
// Leaves the reference untouched, for a caller that has already handed it to another slice.
int IOSlice::moveout_front_piece() { return remove_front_piece(false); }

int IOSlice::pop_back_piece() {
  if (!is_big()) {
    SmallView& s = rep_.small;
    if (s.first.block == nullptr) return -1;
    BlockPiece& last = s.second.block != nullptr ? s.second : s.first;
    last.block->dec_ref();
    last = BlockPiece();
    return 0;
  }
  BigView& b = rep_.big;
  const BlockPiece removed = big_at(b.count - 1);
  removed.block->dec_ref();
  --b.count;
  if (b.count > 2) {
    b.total -= removed.length;
    return 0;
  }
  // Here the last piece went, so the survivors are at positions 0 and 1.
  const BlockPiece first = big_at(0);
  const BlockPiece second = big_at(1);
  delete[] b.pieces;
  rep_.small = SmallView{first, second};
  return 0;
}

// n must be below the piece's length, or an empty piece would remain in the slice; callers remove
// the whole piece in that case.
void IOSlice::shrink_front_piece(uint32_t n) {
  BlockPiece& p = front_piece();
  p.offset += n;
  p.length -= n;
  if (is_big()) rep_.big.total -= n;
}

void IOSlice::shrink_back_piece(uint32_t n) {
  // The block's own size stays as it is: other slices may refer to the cut bytes, so their space
  // is not written again.
  back_piece().length -= n;
  if (is_big()) rep_.big.total -= n;
}

// ---- sharing between slices --------------------------------------------------------------------------

void IOSlice::append(const IOSlice& other) {
  // The copy holds its own pieces and references, so the list being read does not change while
  // this one grows.
  if (&other == this) {
    IOSlice copy(other);
    append(std::move(copy));
    return;
  }
  if (empty()) {
    // One piece array of the right size for all of other's pieces.
    clear();
    copy_pieces_from(other);
    return;
  }
  const size_t n = other.piece_count();
  // The references first, gathered per block; each piece then holds one (a piece that continues the last
  // one here gives its reference back).
  {
    RefBatch takes(RefBatch::kTake);
    for (size_t i = 0; i < n; ++i) takes.Add(other.piece_at(i).block);
  }
  for (size_t i = 0; i < n; ++i) move_back_piece(other.piece_at(i));
}

void IOSlice::append(IOSlice&& other) {
  if (&other == this) return;
  if (empty()) {
    swap(other);
    // other now holds this slice's former empty representation.
    other.clear();
    return;
  }
  const size_t n = other.piece_count();
  for (size_t i = 0; i < n; ++i) move_back_piece(other.piece_at(i));
  // The references have moved over, so only the array is freed; clear() would drop them a second
  // time.
  if (other.is_big()) delete[] other.rep_.big.pieces;
  other.reset();
}

size_t IOSlice::append_to(IOSlice* dst, size_t n, size_t pos) const {
  if (dst == this) {
    IOSlice part;
    const size_t done = append_to(&part, n, pos);
    dst->append(std::move(part));
    return done;
  }
  Walk walk;
  return append_to(dst, n, pos, &walk);
}

// walk remembers a piece index and the byte position where that piece starts, so calls with rising
// pos do not rescan. With pieces of 10, 20 and 30 bytes, pos 35 leaves index 2 and base 30. A
// later pos below 30 restarts from the front. The slice must stay unchanged between calls that
// share a walk.
size_t IOSlice::append_to(IOSlice* dst, size_t n, size_t pos, Walk* walk) const {
  TARN_ASSERT(dst != this);
  if (pos == 0 && n >= size() && !empty()) {
    *walk = Walk();
    dst->append(*this);
    return size();
  }
  if (pos < walk->base) *walk = Walk();
  const size_t count = piece_count();
  while (walk->index < count && pos >= walk->base + piece_at(walk->index).length) {
    walk->base += piece_at(walk->index++).length;
  }
  size_t i = walk->index;
  pos -= walk->base;
  if (n == 0 || i == count) return 0;
  // The references first, gathered per block, as append() takes them.
  {
    RefBatch takes(RefBatch::kTake);
    size_t covered = 0;
    // Must visit exactly the pieces the copying loop below visits, so that each moved piece has
    // its reference. For n = 8 and pos = 3 over pieces of 6 and 13 bytes, both take 3 bytes from
    // the first and 5 from the second.
    for (size_t j = i; j < count && covered < n; ++j) {
      takes.Add(piece_at(j).block);
      covered += piece_at(j).length - (j == i ? pos : 0);
    }
  }
  size_t done = 0;
  for (; i < count && done < n; ++i) {
    const BlockPiece& p = piece_at(i);
    const size_t take = std::min<size_t>(p.length - pos, n - done);
    dst->move_back_piece(BlockPiece{static_cast<uint32_t>(p.offset + pos), static_cast<uint32_t>(take), p.block});
    done += take;
    pos = 0;
  }
  return done;
}

size_t IOSlice::cutn(IOSlice* dst, size_t n) {
  // Cutting into itself moves the first n bytes to the back: "abcdef" with n = 2 becomes "cdefab".
  if (dst == this) {
    IOSlice head;
    const size_t done = cutn(&head, n);
    append(std::move(head));
    return done;
  }
  const size_t m = static_cast<size_t>(std::min<uint64_t>(n, size()));
  size_t left = m;
  while (left > 0) {
    const BlockPiece p = front_piece();
    if (p.length > left) {
      // The split piece stays here as well, so the block needs a second reference. The whole
      // pieces below are moved instead, and their reference travels with them.
      dst->push_back_piece(BlockPiece{p.offset, static_cast<uint32_t>(left), p.block});
      shrink_front_piece(static_cast<uint32_t>(left));
      break;
    }
    dst->move_back_piece(p);
    moveout_front_piece();
    left -= p.length;
  }
  return m;
}

size_t IOSlice::pop_front(size_t n) {
  const uint64_t total = size();
  if (n >= total) {
    clear();
    return static_cast<size_t>(total);
  }
  size_t left = n;
  while (left > 0) {
    const BlockPiece& p = front_piece();
    if (p.length > left) {
      shrink_front_piece(static_cast<uint32_t>(left));
      break;
    }
    // p refers into the slice, so its length is used before the piece is removed.
    left -= p.length;
    pop_front_piece();
  }
  return n;
}

size_t IOSlice::pop_back(size_t n) {
  const uint64_t total = size();
  if (n >= total) {
    clear();
    return static_cast<size_t>(total);
  }
  size_t left = n;
  while (left > 0) {
    const BlockPiece& p = back_piece();
    if (p.length > left) {
      shrink_back_piece(static_cast<uint32_t>(left));
      break;
    }
    left -= p.length;
    pop_back_piece();
  }
  return n;
}

// A failed byte operation takes back what it had appended: a caller never holds a prefix it did not ask
// for, and a slice that is sent whole after a failure it ignored still sends what it held before.
int IOSlice::drop_back_to(uint64_t n) {
  // The written bytes stay in the block and their space is not reclaimed; only this slice's pieces
  // over them go.
  pop_back(static_cast<size_t>(size() - n));
  return -1;
}

// ---- byte operations ---------------------------------------------------------------------------------

int IOSlice::append(const void* data, size_t n) {
  // Null data fails even for n = 0, before the test for an empty append.
  if (data == nullptr) return -1;
  if (n == 0) return 0;
  const char* src = static_cast<const char*>(data);
  if (n == 1) return push_back(*src);
  const uint64_t before = size();
  while (n > 0) {
    Block* b = ioslice::share_tls_block();
    if (b == nullptr) return drop_back_to(before);
    const uint32_t k = static_cast<uint32_t>(std::min<size_t>(n, b->left_space()));
    memcpy(b->data + b->size, src, k);
    // The piece is recorded at the old size, before the size moves past the new bytes. It takes
    // its own reference, as the chain keeps the block.
    push_back_piece(BlockPiece{b->size, k, b});
    b->size += k;
    src += k;
    n -= k;
  }
  return 0;
}

int IOSlice::append(const char* s) {
  if (s == nullptr) return -1;
  return append(static_cast<const void*>(s), strlen(s));
}

int IOSlice::push_back(char c) {
  Block* b = ioslice::share_tls_block();
  if (b == nullptr) return -1;
  b->data[b->size] = c;
  push_back_piece(BlockPiece{b->size, 1, b});
  ++b->size;
  return 0;
}

// Fills each block from as many entries as fit and adds them as one piece. Entries of 10, 0 and 20
// bytes become a single 30-byte piece when the block has room.
int IOSlice::appendv(const iovec* vec, size_t n) {
  size_t vi = 0;
  size_t voff = 0;
  const uint64_t before = size();
  for (;;) {
    // Skips empty and finished entries before asking for a block, so input without bytes needs
    // none and copied is above zero when a piece is added.
    while (vi < n && voff == vec[vi].iov_len) {
      ++vi;
      voff = 0;
    }
    if (vi == n) return 0;
    Block* b = ioslice::share_tls_block();
    if (b == nullptr) return drop_back_to(before);
    const uint32_t start = b->size;
    const uint32_t room = b->left_space();
    uint32_t copied = 0;
    while (vi < n && copied < room) {
      const size_t take = std::min<size_t>(vec[vi].iov_len - voff, room - copied);
      // An empty entry may have a null base, which must not reach memcpy.
      if (take > 0) memcpy(b->data + start + copied, static_cast<const char*>(vec[vi].iov_base) + voff, take);
      copied += static_cast<uint32_t>(take);
      voff += take;
      if (voff == vec[vi].iov_len) {
        ++vi;
        voff = 0;
      }
    }
    push_back_piece(BlockPiece{start, copied, b});
    b->size += copied;
  }
}

int IOSlice::resize(size_t n, char c) {
  const uint64_t total = size();
  if (n <= total) {
    // Shrinking gives up pieces from the tail and cannot fail, as it needs no block.
    pop_back(static_cast<size_t>(total - n));
    return 0;
  }
  size_t grow = static_cast<size_t>(n - total);
  while (grow > 0) {
    Block* b = ioslice::share_tls_block();
    if (b == nullptr) return drop_back_to(total);
    const uint32_t k = static_cast<uint32_t>(std::min<size_t>(grow, b->left_space()));
    memset(b->data + b->size, c, k);
    push_back_piece(BlockPiece{b->size, k, b});
    b->size += k;
    grow -= k;
  }
  return 0;
}

int IOSlice::append_user_data(void* data, size_t size, void (*deleter)(void*), void* arg) {
  TARN_ASSERT(size <= UINT32_MAX - 100);
  Block* b = new Block;
  b->flags = kUserDataBlock;
  b->size = static_cast<uint32_t>(size);
  // Size equals capacity, so the block counts as full and the append code cannot write into the
  // caller's memory.
  b->capacity = static_cast<uint32_t>(size);
  b->data = static_cast<char*>(data);
  b->deleter = deleter;
  b->user_arg = arg;
  // An empty wrap stores no piece, so this drops the only reference and the deleter runs now.
  move_back_piece(BlockPiece{0, static_cast<uint32_t>(size), b});
  return 0;
}

size_t IOSlice::copy_to(void* buf, size_t n, size_t pos) const {
  const size_t count = piece_count();
  size_t i = 0;
  while (i < count && pos >= piece_at(i).length) pos -= piece_at(i++).length;
  if (n == 0 || i == count) return 0;
  char* out = static_cast<char*>(buf);
  size_t done = 0;
  for (; i < count && done < n; ++i) {
    const BlockPiece& p = piece_at(i);
    const size_t take = std::min<size_t>(p.length - pos, n - done);
    memcpy(out + done, PieceData(p) + pos, take);
    done += take;
    pos = 0;
  }
  return done;
}

size_t IOSlice::copy_to(std::string* s, size_t n, size_t pos) const {
  const uint64_t total = size();
  // A position at or past the end returns 0 and leaves *s as it was, rather than emptying it.
  if (pos >= total) return 0;
  const size_t m = static_cast<size_t>(std::min<uint64_t>(n, total - pos));
  s->resize(m);
  return copy_to(m == 0 ? nullptr : &(*s)[0], m, pos);
}

size_t IOSlice::append_to(std::string* s, size_t n, size_t pos) const {
  const uint64_t total = size();
  if (pos >= total) return 0;
  const size_t m = static_cast<size_t>(std::min<uint64_t>(n, total - pos));
  const size_t old = s->size();
  s->resize(old + m);
  return copy_to(&(*s)[0] + old, m, pos);
}

size_t IOSlice::copy_to(IOSlice* dst, size_t n, size_t pos) const {
  const uint64_t total = size();
  if (pos >= total || n == 0) return 0;
  // Fixed up front: appending to this very slice may lengthen its last piece.
  n = static_cast<size_t>(std::min<uint64_t>(n, total - pos));
  const size_t count = piece_count();
  size_t i = 0;
  while (i < count && pos >= piece_at(i).length) pos -= piece_at(i++).length;
  const uint64_t before = dst->size();
  size_t done = 0;
  for (; i < count && done < n; ++i) {
    // Copied by value: when dst is this slice, the append may move the pieces to another array.
    const BlockPiece p = piece_at(i);
    const size_t take = std::min<size_t>(p.length - pos, n - done);
    if (dst->append(PieceData(p) + pos, take) != 0) {
      dst->drop_back_to(before);
      return 0;
    }
    done += take;
    pos = 0;
  }
  return done;
}

std::string IOSlice::to_string() const {
  std::string s;
  copy_to(&s);
  return s;
}

// Avoids a copy where it can. With pieces of 4 and 8 bytes, n = 3 returns a pointer into the
// block, while n = 6 gathers the bytes into buf. Null means the slice is empty or shorter than n.
const void* IOSlice::fetch(void* buf, size_t n) const {
  if (empty() || size() < n) return nullptr;
  const BlockPiece& p = front_piece();
  if (p.length >= n) return PieceData(p);
  copy_to(buf, n, 0);
  return buf;
}

const void* IOSlice::fetch1() const { return empty() ? nullptr : PieceData(front_piece()); }

bool IOSlice::equals(const IOSlice& other) const {
  if (this == &other) return true;
  if (size() != other.size()) return false;
  if (empty()) return true;
  const size_t na = piece_count();
  const size_t nb = other.piece_count();
  size_t i = 0, j = 0;
  uint32_t oi = 0, oj = 0;
  while (i < na && j < nb) {
    const BlockPiece& a = piece_at(i);
    const BlockPiece& b = other.piece_at(j);
    // Compares up to the nearer piece end, so the two slices may be cut differently. Pieces of 5
    // and 3 against 2 and 6 are compared in runs of 2, 3 and 3.
    const uint32_t run = std::min(a.length - oi, b.length - oj);
    if (memcmp(PieceData(a) + oi, PieceData(b) + oj, run) != 0) return false;
    oi += run;
    oj += run;
    if (oi == a.length) {
      ++i;
      oi = 0;
    }
    if (oj == b.length) {
      ++j;
      oj = 0;
    }
  }
  return true;
}

bool IOSlice::equals(const IOPiece& piece) const {
  if (size() != piece.size) return false;
  const char* q = piece.data;
  const size_t count = piece_count();
  for (size_t i = 0; i < count; ++i) {
    const BlockPiece& p = piece_at(i);
    if (memcmp(PieceData(p), q, p.length) != 0) return false;
    q += p.length;
  }
  return true;
}

bool IOSlice::contiguous() const {
  const char* end = nullptr;
  const size_t count = piece_count();
  for (size_t i = 0; i < count; ++i) {
    const BlockPiece& p = piece_at(i);
    // Tests addresses, not blocks, so pieces of different blocks that lie end to end pass. An
    // empty slice counts as contiguous.
    if (end != nullptr && PieceData(p) != end) return false;
    end = PieceData(p) + p.length;
  }
  return true;
}

size_t IOSlice::cutn(void* out, size_t n) {
  const size_t m = static_cast<size_t>(std::min<uint64_t>(n, size()));
  char* o = static_cast<char*>(out);
  size_t left = m;
  while (left > 0) {
    const BlockPiece& p = front_piece();
    if (p.length > left) {
      memcpy(o, PieceData(p), left);
      shrink_front_piece(static_cast<uint32_t>(left));
      break;
    }
    // Copied before the piece is popped, since the pop may free the block.
    memcpy(o, PieceData(p), p.length);
    o += p.length;
    left -= p.length;
    pop_front_piece();
  }
  return m;
}

size_t IOSlice::cutn(std::string* out, size_t n) {
  if (n == 0) return 0;
  const size_t m = static_cast<size_t>(std::min<uint64_t>(n, size()));
  const size_t old = out->size();
  out->resize(old + m);
  return cutn(&(*out)[0] + old, m);
}

bool IOSlice::cut1(void* c) {
  if (empty()) return false;
  const BlockPiece& p = front_piece();
  *static_cast<char*>(c) = *PieceData(p);
  // The last byte removes the piece, because shrinking it would leave an empty one.
  if (p.length == 1) {
    pop_front_piece();
  } else {
    shrink_front_piece(1);
  }
  return true;
}

// ---- IOSliceArea -------------------------------------------------------------------------------------

void* IOSliceArea::reserve(size_t n) {
  if (n == 0) return nullptr;
  // The n bytes must be contiguous, so space too small for them is left behind and a block with
  // enough room is fetched. The area holds that block off the chain, which keeps its reservations
  // from mixing with other appends.
  if (cur_block_ == nullptr || cur_block_->left_space() < n) {
    release_block();
    cur_block_ = ioslice::acquire_tls_block(n);
    // The old block has already been released; the slice and reserved_ are unchanged by the
    // refusal.
    if (cur_block_ == nullptr) return nullptr;
  }
  const uint32_t offset = cur_block_->size;
  slice_->push_back_piece(IOSlice::BlockPiece{offset, static_cast<uint32_t>(n), cur_block_});
  cur_block_->size += static_cast<uint32_t>(n);
  reserved_ += n;
  return cur_block_->data + offset;
}

void IOSliceArea::release_block() {
  if (cur_block_ == nullptr) return;
  // Larger blocks are not cached, so one big reservation does not tie up its memory in the
  // thread's chain.
  if (cur_block_->capacity == ioslice::kDefaultBlockSize) {
    ioslice::release_tls_block(cur_block_);
  } else {
    cur_block_->dec_ref();
  }
  cur_block_ = nullptr;
}

void IOSliceArea::backup(size_t n) {
  // Limited to what this area reserved, so bytes the slice held earlier are not given back.
  n = static_cast<size_t>(std::min<uint64_t>(n, reserved_));
  while (n > 0 && !slice_->empty()) {
    IOSlice::BlockPiece& p = slice_->back_piece();
    if (cur_block_ != nullptr) {
      TARN_ASSERT(p.block == cur_block_);
      TARN_ASSERT(p.offset + p.length == cur_block_->size);
    } else if (p.offset + p.length == p.block->size) {
      // The block was released earlier, but its written end is still the end of this piece, so it
      // is taken up again and its size can be lowered. The added reference is the one
      // release_block later gives away.
      cur_block_ = p.block;
      AddRef(cur_block_);
    } else {
      // Other data was written into the block after these bytes: the slice gives them up, the block keeps
      // them.
      TARN_ASSERT(p.block->ref_count() > 1);
      reserved_ -= slice_->pop_back(n);
      return;
    }
    if (n < p.length) {
      slice_->shrink_back_piece(static_cast<uint32_t>(n));
      // Piece and block shrink together, so the next reserve starts where the kept bytes end.
      // Backing up 1000 of 4096 reserved bytes leaves a 3096-byte piece and 1000 bytes to use
      // again.
      cur_block_->size -= static_cast<uint32_t>(n);
      reserved_ -= n;
      return;
    }
    // Kept because p refers into the slice and is gone after the pop. The block's size is lowered
    // before release_block, which would otherwise see a full block and not cache it.
    const uint32_t length = p.length;
    cur_block_->size -= length;
    reserved_ -= length;
    n -= length;
    slice_->pop_back_piece();
    release_block();
  }
}

// ---- protobuf zero-copy streams ----------------------------------------------------------------------

bool IOSliceAsZeroCopyOutputStream::Next(void** data, int* size) {
  // Offers all the remaining room of the current block, or a default-sized stretch when there is
  // none. The writer returns what it did not use through BackUp.
  size_t n = area_.block_space();
  if (n == 0) n = ioslice::kDefaultBlockSize;
  n = std::min<size_t>(n, INT_MAX);
  void* p = area_.reserve(n);
  if (p == nullptr) return false;
  *data = p;
  *size = static_cast<int>(n);
  return true;
}

void IOSliceAsZeroCopyOutputStream::BackUp(int count) {
  // Protobuf never backs up a negative count; widening one would give back everything.
  if (count <= 0) return;
  area_.backup(static_cast<size_t>(count));
}

int64_t IOSliceAsZeroCopyOutputStream::ByteCount() const { return static_cast<int64_t>(area_.reserved_size()); }

namespace {
// Protobuf's sizes are ints; a longer piece is handed out in parts of this size.
constexpr int64_t kMaxInputChunk = 1 << 30;
}  // namespace

bool IOSliceAsZeroCopyInputStream::Next(const void** data, int* size) {
  const IOSlice::BlockPiece* p = slice_->piece_ptr(static_cast<size_t>(piece_index_));
  if (p == nullptr) return false;
  const int64_t left = static_cast<int64_t>(p->length) - piece_offset_;
  *data = PieceData(*p) + piece_offset_;
  if (left > kMaxInputChunk) {
    *size = static_cast<int>(kMaxInputChunk);
    piece_offset_ += kMaxInputChunk;
    byte_count_ += kMaxInputChunk;
    // The index still points at this piece, and BackUp needs to know that. A piece of 2.5 GiB
    // comes out as 1, 1 and 0.5 GiB, and only the last part moves the index on.
    partial_next_ = true;
    return true;
  }
  *size = static_cast<int>(left);
  byte_count_ += left;
  ++piece_index_;
  piece_offset_ = 0;
  partial_next_ = false;
  return true;
}

void IOSliceAsZeroCopyInputStream::BackUp(int _count) {
  if (_count <= 0) return;
  if (partial_next_) {
    partial_next_ = false;
    TARN_ASSERT(_count <= kMaxInputChunk);
    // After a partial chunk the position is still inside the same piece, so only the offset goes
    // back.
    piece_offset_ -= _count;
    byte_count_ -= _count;
    return;
  }
  if (piece_index_ <= 0) return;
  --piece_index_;
  const IOSlice::BlockPiece* p = slice_->piece_ptr(static_cast<size_t>(piece_index_));
  TARN_ASSERT(piece_offset_ == 0 && p->length >= static_cast<uint>(_count));
  // Counted from the piece's end, so it also fits the last part of a split piece. Backing up 30 of
  // a 100-byte piece sets the offset to 70, and Next then returns those 30 bytes.
  piece_offset_ = static_cast<int64_t>(p->length) - _count;
  byte_count_ -= _count;
}

bool IOSliceAsZeroCopyInputStream::Skip(int count) {
  // A backup is meant to follow Next directly, so the mark of a partial chunk does not outlive a
  // skip.
  partial_next_ = false;
  if (count < 0) return false;
  int64_t left_to_skip = count;
  for (;;) {
    // Kept: a skip that ends exactly at the end succeeds, as protobuf's own streams answer and as
    // CodedInputStream::Skip expects; false would fail a read of exactly the bytes that are there.
    if (left_to_skip == 0) return true;
    const IOSlice::BlockPiece* p = slice_->piece_ptr(static_cast<size_t>(piece_index_));
    // Too few bytes were left: the stream stands at its end, and byte_count_ includes those passed
    // on the way.
    if (p == nullptr) return false;
    const int64_t left = static_cast<int64_t>(p->length) - piece_offset_;
    // With pieces of 10 and 20 bytes, Skip(15) from the start uses up the first and stops at
    // offset 5 of the second. A skip ending exactly at a piece's end moves on to the next piece
    // with offset 0.
    if (left_to_skip < left) {
      piece_offset_ += left_to_skip;
      byte_count_ += left_to_skip;
      return true;
    }
    left_to_skip -= left;
    byte_count_ += left;
    piece_offset_ = 0;
    ++piece_index_;
  }
}

int64_t IOSliceAsZeroCopyInputStream::ByteCount() const { return byte_count_; }

}  // namespace common
}  // namespace tarn
}  // namespace quarn
