// Tests of IOSlice: blocks and the thread cache, the piece representation, byte operations, IOSliceArea and
// the protobuf zero-copy streams. Every test starts and ends with an empty thread chain and checks that the
// live block count is back where it started, so a leaked or doubly dropped reference fails the test.
#include "common/buffer/ioslice.h"

#include <sys/uio.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <google/protobuf/descriptor.pb.h>

#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/buffer/block_budget_testutil.h"

namespace quarn {
namespace tarn {
namespace common {
namespace {

using Block = IOSlice::Block;
using BlockPiece = IOSlice::BlockPiece;
namespace ios = ioslice;

// Fixture for the tests that count blocks. The block counters are process-wide, so the tests
// compare them with the values read in SetUp rather than with absolute numbers.
class IOSliceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The chain is emptied before the counters are read. A block still cached by this thread would
    // otherwise be part of the baseline and then vanish when TearDown empties the chain, making
    // the counts differ by one.
    ios::remove_tls_block_chain();
    baseline_blocks_ = IOSlice::block_count();
    baseline_memory_ = IOSlice::block_memory();
  }
  void TearDown() override {
    // The test body's slices are already destroyed here, so what this thread still holds are the
    // chain's references. They have to go before the comparison, or a partly filled block cached
    // by a plain append would look like a leak.
    ios::remove_tls_block_chain();
    EXPECT_EQ(IOSlice::block_count(), baseline_blocks_);
    EXPECT_EQ(IOSlice::block_memory(), baseline_memory_);
  }

  // A block with `written` bytes handed out, filled with a pattern.
  static Block* WrittenBlock(uint32_t capacity, uint32_t written) {
    // The caller owns the single reference and must drop it with dec_ref(), hand it to a slice
    // with move_back_piece(), or release it to the chain. `written` must not exceed `capacity`,
    // since the loop writes without a bounds test.
    Block* b = ios::create_block(capacity);
    for (uint32_t i = 0; i < written; ++i) b->data[i] = static_cast<char>('a' + i % 26);
    // Pieces may reference only bytes below `size`, so it is raised once the pattern is in place.
    b->size = written;
    return b;
  }

  int64_t baseline_blocks_ = 0;
  int64_t baseline_memory_ = 0;
};

// Wraps each chunk of `text` as its own user-data block, so no two pieces merge.
IOSlice SplitSlice(const std::string& text, const std::vector<size_t>& chunk_sizes) {
  // The slice points into `text` and nothing frees or copies those bytes, so `text` must be a
  // variable that outlives the slice and its copies. A temporary string would leave the pieces
  // dangling.
  IOSlice s;
  size_t pos = 0;
  for (size_t n : chunk_sizes) {
    s.append_user_data(const_cast<char*>(text.data()) + pos, n, nullptr, nullptr);
    pos += n;
  }
  // The chunk sizes must add up to the whole text. This is EXPECT and not ASSERT because a fatal
  // gtest assertion can't be used in a function that returns a value.
  EXPECT_EQ(pos, text.size());
  return s;
}

// ---- blocks and the thread cache ---------------------------------------------------------------------

TEST_F(IOSliceTest, NullBlockQueries) {
  // A null block reads as full, with no space and no references. IOSliceArea::block_space()
  // depends on this, because it passes its current block on without a test and that block is null
  // until something is reserved.
  EXPECT_TRUE(ios::block_full(nullptr));
  EXPECT_EQ(ios::block_ref_count(nullptr), 0);
  EXPECT_EQ(ios::block_left_space(nullptr), 0u);
}

TEST_F(IOSliceTest, FreshBlockIsCountedOnceAndUserDataNever) {
  Block* b = ios::create_block(1000);
  EXPECT_EQ(b->ref_count(), 1);
  EXPECT_EQ(b->size, 0u);
  EXPECT_EQ(b->capacity, 1000u);
  EXPECT_EQ(IOSlice::block_count(), baseline_blocks_ + 1);
  // Memory is counted by capacity, not by bytes written: the block is still empty and already adds
  // 1000.
  EXPECT_EQ(IOSlice::block_memory(), baseline_memory_ + 1000);
  b->dec_ref();
  EXPECT_EQ(IOSlice::block_count(), baseline_blocks_);

  // Wrapped caller memory also gets a Block record with a reference count, but it enters neither
  // counter.
  char buf[64];
  IOSlice s;
  s.append_user_data(buf, sizeof(buf), nullptr, nullptr);
  EXPECT_EQ(IOSlice::block_count(), baseline_blocks_);
  EXPECT_EQ(IOSlice::block_memory(), baseline_memory_);
}

// Handle allocator for the test below. Its state is static because the allocator is installed as
// plain function pointers. Free records its argument and frees nothing, so the test can see which
// pointer arrived and must free the memory itself.
struct HandleCalls {
  static void* handle_to_store;
  static void* freed;
  static void* Alloc(size_t n, void** handle) {
    *handle = handle_to_store;
    return malloc(n);
  }
  static void Free(void* p) { freed = p; }
};
void* HandleCalls::handle_to_store = nullptr;
void* HandleCalls::freed = nullptr;

TEST_F(IOSliceTest, HandleAllocatorDeleterGetsHandleWhenStoredElseMemory) {
  ios::set_handle_allocator(&HandleCalls::Alloc, &HandleCalls::Free);
  HandleCalls::handle_to_store = nullptr;
  Block* no_handle = ios::create_block(16);
  EXPECT_EQ(no_handle->flags, IOSlice::kHandleBlock);
  // The data pointer is saved first because dropping the last reference also releases the Block
  // record, after which `no_handle->data` can't be read.
  void* memory = no_handle->data;
  no_handle->dec_ref();
  EXPECT_EQ(HandleCalls::freed, memory);
  free(memory);

  // Only the address of `token` matters. It is a pointer that differs from the block's memory, so
  // the check can tell the two possible arguments apart.
  static int token;
  HandleCalls::handle_to_store = &token;
  Block* with_handle = ios::create_block(16);
  memory = with_handle->data;
  with_handle->dec_ref();
  EXPECT_EQ(HandleCalls::freed, &token);
  free(memory);

  // A block keeps the free function of its allocator after the allocator changes.
  HandleCalls::handle_to_store = nullptr;
  Block* old = ios::create_block(16);
  memory = old->data;
  // This also puts the default allocator back for the tests that follow, so it has to run before
  // the test ends.
  ios::reset_block_allocator();
  // `freed` still holds &token from the case before. Clearing it makes sure that the next
  // comparison sees a call made by this dec_ref().
  HandleCalls::freed = nullptr;
  old->dec_ref();
  EXPECT_EQ(HandleCalls::freed, memory);
  free(memory);
}

TEST_F(IOSliceTest, ReleaseToChain) {
  std::vector<Block*> blocks;
  // Seven blocks leave one free place in a chain of eight. The pointers kept in `blocks` own
  // nothing after the release; they stay valid because the chain holds the references.
  for (int i = 0; i < ios::kMaxTlsBlocks - 1; ++i) {
    blocks.push_back(ios::create_block(ios::kDefaultBlockSize));
    ios::release_tls_block(blocks.back());
  }
  // Releasing a block that is already on the chain keeps the chain as it is but still drops the caller's
  // reference.
  Block* chained = blocks[3];
  // This extra reference plays the part of a caller that owns a block which is also on the chain.
  // The count goes from 2 back to 1 on release. Linking the block a second time would corrupt the
  // chain, and returning without a dec_ref would leak.
  chained->shared_count.fetch_add(1);
  ios::release_tls_block(chained);
  EXPECT_EQ(chained->ref_count(), 1);
  EXPECT_EQ(ios::get_tls_block_num(), ios::kMaxTlsBlocks - 1);

  blocks.push_back(ios::create_block(ios::kDefaultBlockSize));
  ios::release_tls_block(blocks.back());
  EXPECT_EQ(ios::get_tls_block_num(), ios::kMaxTlsBlocks);
  // A released block goes to the front of the chain, so the most recently used block is the first
  // candidate for the next append.
  EXPECT_EQ(ios::get_tls_block_head(), blocks.back());

  // A ninth block is dropped and counted.
  const int64_t hits = IOSlice::block_count_hit_tls_threshold();
  ios::release_tls_block(ios::create_block(ios::kDefaultBlockSize));
  EXPECT_EQ(IOSlice::block_count_hit_tls_threshold(), hits + 1);
  // Eight blocks remain, not nine: the surplus block was freed and not merely left off the chain.
  EXPECT_EQ(IOSlice::block_count(), baseline_blocks_ + ios::kMaxTlsBlocks);

  ios::remove_tls_block_chain();
  EXPECT_EQ(ios::get_tls_block_num(), 0);
  EXPECT_EQ(ios::get_tls_block_head(), nullptr);
  EXPECT_EQ(IOSlice::block_count(), baseline_blocks_);

  // A full block is dropped without touching the counter or the chain.
  Block* full = WrittenBlock(8, 8);
  // Size equals capacity, so the block has no room for an append and caching it would be useless.
  // The threshold counter is meant for blocks refused by a full chain, which is why it stays at
  // hits + 1.
  ios::release_tls_block(full);
  EXPECT_EQ(IOSlice::block_count_hit_tls_threshold(), hits + 1);
  EXPECT_EQ(ios::get_tls_block_num(), 0);
  // Releasing null is accepted and does nothing.
  ios::release_tls_block(nullptr);
}

TEST_F(IOSliceTest, AcquireBySize) {
  Block* a = WrittenBlock(ios::kDefaultBlockSize, ios::kDefaultBlockSize - 50);  // 50 bytes left
  Block* b = WrittenBlock(ios::kDefaultBlockSize, 1000);
  // Releases push to the front, so b goes first to end up behind a. The walk must then pass the
  // nearly full a before it reaches b.
  ios::release_tls_block(b);
  ios::release_tls_block(a);  // chain: a, b
  ASSERT_EQ(ios::get_tls_block_num(), 2);

  // Neither block can hold 40000 bytes (50 and 31768 are left), so a new one is made with
  // max(40000, 32768) = 40000 bytes. The chain keeps both of its blocks.
  Block* big = ios::acquire_tls_block(40000);
  EXPECT_EQ(big->capacity, 40000u);
  EXPECT_EQ(ios::get_tls_block_num(), 2);
  big->dec_ref();

  // a does not fit 100 bytes and stays; b is taken off the chain.
  Block* got = ios::acquire_tls_block(100);
  EXPECT_EQ(got, b);
  // The link has to be cleared when a block leaves the chain. A stale `next` would still lead to
  // blocks that the chain may since have freed.
  EXPECT_EQ(got->next, nullptr);
  EXPECT_EQ(ios::get_tls_block_num(), 1);
  EXPECT_EQ(ios::get_tls_block_head(), a);
  got->dec_ref();

  // A block that became full on the chain is dropped by the walk.
  a->size = a->capacity;
  Block* fresh = ios::acquire_tls_block(10);
  EXPECT_EQ(fresh->size, 0u);
  EXPECT_EQ(ios::get_tls_block_num(), 0);
  // The one block left is `fresh`: b went with got->dec_ref() and a was freed by the walk.
  EXPECT_EQ(IOSlice::block_count(), baseline_blocks_ + 1);
  fresh->dec_ref();
}

TEST_F(IOSliceTest, ShareSkipsFullBlocksAndCreatesOne) {
  // The reference stays with the chain, so the test must not drop it. A second call returns the
  // same block while it has room.
  Block* shared = ios::share_tls_block();
  ASSERT_NE(shared, nullptr);
  EXPECT_EQ(ios::share_tls_block(), shared);
  EXPECT_EQ(ios::get_tls_block_num(), 1);
  shared->size = shared->capacity;
  Block* next = ios::share_tls_block();
  // `next` is not compared with `shared`. The full block has been released by then, and its
  // address may be given out again for the new one.
  EXPECT_NE(next, nullptr);
  EXPECT_EQ(ios::get_tls_block_num(), 1);
  EXPECT_EQ(IOSlice::block_count(), baseline_blocks_ + 1);

  // Unlike sharing, acquiring takes the block off the chain together with its reference. The
  // caller then has to pass it to release_tls_block() or dec_ref().
  Block* owned = ios::acquire_tls_block();
  EXPECT_EQ(owned, next);
  EXPECT_EQ(ios::get_tls_block_num(), 0);
  ios::release_tls_block(owned);
  EXPECT_EQ(ios::get_tls_block_num(), 1);
}

TEST_F(IOSliceTest, ThreadExitReleasesItsChain) {
  int64_t during = 0;
  std::thread t([&] {
    // The chain belongs to one thread, so a new thread starts with an empty one whatever the main
    // thread has cached.
    EXPECT_EQ(ios::get_tls_block_num(), 0);
    for (int i = 0; i < 3; ++i) ios::release_tls_block(ios::create_block(ios::kDefaultBlockSize));
    during = IOSlice::block_count();
  });
  // `during` is written by the thread and read after join(), which orders the two accesses. The
  // counters are read after it too, once the thread's exit hook has run.
  t.join();
  EXPECT_EQ(during, baseline_blocks_ + 3);
  EXPECT_EQ(IOSlice::block_count(), baseline_blocks_);
}

TEST_F(IOSliceTest, BytesAppendedOnAnotherThreadOutliveIt) {
  IOSlice s;
  // The slice is used by one thread at a time: the new thread appends, and join() hands the slice
  // back to this one.
  std::thread t([&] { EXPECT_EQ(s.append(std::string(100, 'z')), 0); });
  t.join();
  // The thread's chain dropped its reference; the slice keeps the block alive.
  EXPECT_EQ(IOSlice::block_count(), baseline_blocks_ + 1);
  EXPECT_EQ(s.to_string(), std::string(100, 'z'));
}

// ---- representation and piece operations -------------------------------------------------------------

TEST_F(IOSliceTest, AdjacentPiecesOfOneBlockMerge) {
  Block* b = WrittenBlock(100, 15);
  {
    IOSlice s;
    s.push_back_piece(BlockPiece{0, 10, b});
    // The first piece ends at 0 + 10 = 10, where this one starts in the same block, so the two
    // become {0, 15}. The merged piece needs a single reference, hence a count of 2: the test's
    // and the slice's.
    s.push_back_piece(BlockPiece{10, 5, b});
    EXPECT_EQ(s.piece_count(), 1u);
    EXPECT_EQ(s.size(), 15u);
    EXPECT_EQ(b->ref_count(), 2);
    // A piece that does not continue the last one stays separate and takes its own reference.
    s.push_back_piece(BlockPiece{0, 5, b});
    EXPECT_EQ(s.piece_count(), 2u);
    EXPECT_EQ(b->ref_count(), 3);
  }
  EXPECT_EQ(b->ref_count(), 1);
  b->dec_ref();
}

TEST_F(IOSliceTest, ZeroLengthPiecesAreNeverStored) {
  Block* b = WrittenBlock(100, 10);
  IOSlice s;
  // push_back_piece() takes no reference for an empty piece, so the count stays at 1.
  s.push_back_piece(BlockPiece{3, 0, b});
  EXPECT_TRUE(s.empty());
  EXPECT_EQ(s.piece_count(), 0u);
  EXPECT_EQ(b->ref_count(), 1);
  // Makes the reference that move_back_piece() is about to take over. If an empty piece returned
  // early without dropping it, the block would never be freed.
  b->shared_count.fetch_add(1);
  s.move_back_piece(BlockPiece{3, 0, b});  // the handed-over reference is dropped
  EXPECT_EQ(b->ref_count(), 1);
  EXPECT_TRUE(s.empty());
  EXPECT_EQ(s.fetch1(), nullptr);
  char c;
  EXPECT_FALSE(s.cut1(&c));
  b->dec_ref();
}

// A reserved piece array takes that many pieces without another one, keeps the pieces it had (also when the
// ring had wrapped), and a slice without an array is left as it is.
TEST_F(IOSliceTest, ReservedPiecesNeedNoOtherArray) {
  Block* b = WrittenBlock(1000, 1000);
  IOSlice small;
  small.push_back_piece(BlockPiece{0, 1, b});
  // The array counter only grows, so the tests compare it with a value read just before the step
  // they examine.
  const int64_t arrays = IOSlice::new_bigview_count();
  small.reserve_pieces(100);
  EXPECT_EQ(IOSlice::new_bigview_count(), arrays);
  EXPECT_EQ(small.piece_count(), 1u);
  IOSlice s;
  // Every other byte, so no two pieces merge; the front pops move the ring's start past its first slot.
  for (uint32_t i = 0; i < 8; ++i) s.push_back_piece(BlockPiece{i * 2, 1, b});
  for (int i = 0; i < 3; ++i) ASSERT_EQ(s.pop_front_piece(), 0);
  // After three pops 5 pieces are left, starting at slot 3 of 32. Adding 26 gives 31 pieces, which
  // run to slot 31 and continue in slots 0 and 1. The array is not full, but its content has
  // wrapped.
  for (uint32_t i = 8; i < 34; ++i) s.push_back_piece(BlockPiece{i * 2, 1, b});
  ASSERT_EQ(s.piece_count(), 31u);
  const int64_t before = IOSlice::new_bigview_count();
  // Moving to the larger array must copy the pieces in logical order, starting from the ring's
  // start. Copying the old array slot by slot would put the two wrapped pieces first.
  s.reserve_pieces(300);
  EXPECT_EQ(IOSlice::new_bigview_count(), before + 1);
  for (uint32_t i = 34; i < 303; ++i) s.push_back_piece(BlockPiece{i * 2, 1, b});
  EXPECT_EQ(IOSlice::new_bigview_count(), before + 1);
  ASSERT_EQ(s.piece_count(), 300u);
  // The three popped pieces shift the numbering: piece 0 has offset 6 and piece 299 has offset
  // 604.
  for (uint32_t i = 0; i < 300; ++i) EXPECT_EQ(s.piece_at(i).offset, (i + 3) * 2) << i;
  s.reserve_pieces(10);  // already room
  EXPECT_EQ(IOSlice::new_bigview_count(), before + 1);
  s.clear();
  small.clear();
  EXPECT_EQ(b->ref_count(), 1);
  b->dec_ref();
}

TEST_F(IOSliceTest, BigViewGrowsAndShrinksBackToSmall) {
  Block* b = WrittenBlock(1000, 1000);
  const int64_t arrays = IOSlice::new_bigview_count();
  IOSlice s;
  // Every other byte, so no two pieces merge.
  for (uint32_t i = 0; i < 2; ++i) s.push_back_piece(BlockPiece{i * 2, 1, b});
  EXPECT_EQ(IOSlice::new_bigview_count(), arrays);
  // Two pieces fit inline in the slice, so the third is the first one to need an array.
  s.push_back_piece(BlockPiece{4, 1, b});
  EXPECT_EQ(IOSlice::new_bigview_count(), arrays + 1);
  for (uint32_t i = 3; i < 32; ++i) s.push_back_piece(BlockPiece{i * 2, 1, b});
  EXPECT_EQ(IOSlice::new_bigview_count(), arrays + 1);
  s.push_back_piece(BlockPiece{64, 1, b});  // the 33rd piece doubles the ring
  EXPECT_EQ(IOSlice::new_bigview_count(), arrays + 2);
  EXPECT_EQ(s.piece_count(), 33u);
  EXPECT_EQ(s.size(), 33u);
  // 33 references for the pieces, which share one block but did not merge, plus the test's own.
  EXPECT_EQ(b->ref_count(), 34);
  EXPECT_EQ(s.front_piece().offset, 0u);
  EXPECT_EQ(s.back_piece().offset, 64u);

  // Popping down to two pieces from either end returns to the small view; the next third piece
  // allocates a ring again.
  while (s.piece_count() > 3) ASSERT_EQ(s.pop_front_piece(), 0);
  EXPECT_EQ(s.front_piece().offset, 60u);
  ASSERT_EQ(s.pop_back_piece(), 0);
  EXPECT_EQ(s.piece_count(), 2u);
  EXPECT_EQ(s.size(), 2u);
  EXPECT_EQ(s.piece_at(0).offset, 60u);
  EXPECT_EQ(s.piece_at(1).offset, 62u);
  s.push_back_piece(BlockPiece{100, 1, b});
  EXPECT_EQ(IOSlice::new_bigview_count(), arrays + 3);
  // The same return to the inline form, this time by a pop from the front: 60 goes, 62 and 100
  // stay.
  ASSERT_EQ(s.pop_front_piece(), 0);
  EXPECT_EQ(s.piece_count(), 2u);
  EXPECT_EQ(s.piece_at(0).offset, 62u);
  EXPECT_EQ(s.piece_at(1).offset, 100u);
  s.clear();
  EXPECT_EQ(s.pop_front_piece(), -1);
  EXPECT_EQ(s.pop_back_piece(), -1);
  EXPECT_EQ(s.moveout_front_piece(), -1);
  EXPECT_EQ(b->ref_count(), 1);
  b->dec_ref();
}

TEST_F(IOSliceTest, CopyOfBigViewSharesEveryBlock) {
  std::vector<Block*> blocks;
  IOSlice s;
  for (int i = 0; i < 40; ++i) {
    blocks.push_back(WrittenBlock(10, 10));
    // The block's first reference moves into the slice, so `blocks` keeps bare pointers that are
    // valid only while some slice holds the blocks.
    s.move_back_piece(BlockPiece{0, 10, blocks.back()});
  }
  // Rotate the ring so the copy has to reorder it.
  IOSlice head;
  // Cuts two whole blocks and 5 bytes of the third. Appending them at the back gives 41 pieces: 38
  // that remained and 3 that came back. The third block has its first half at the end and its
  // second half at the front.
  s.cutn(&head, 25);
  s.append(std::move(head));
  // Every reference now belongs to s (the cut piece's block is named by two of its pieces).
  std::vector<int32_t> refs;
  for (Block* b : blocks) refs.push_back(b->ref_count());
  const int64_t arrays = IOSlice::new_bigview_count();
  {
    IOSlice copy(s);
    EXPECT_EQ(IOSlice::new_bigview_count(), arrays + 1);
    // A copy takes one reference for each piece, so every count doubles: from 1 to 2 for most
    // blocks, and from 2 to 4 for the block named by two pieces.
    for (size_t i = 0; i < blocks.size(); ++i) EXPECT_EQ(blocks[i]->ref_count(), 2 * refs[i]);
    EXPECT_TRUE(copy.equals(s));
    ASSERT_EQ(copy.piece_count(), s.piece_count());
    for (size_t i = 0; i < s.piece_count(); ++i) {
      EXPECT_EQ(copy.piece_at(i).block, s.piece_at(i).block);
      EXPECT_EQ(copy.piece_at(i).offset, s.piece_at(i).offset);
    }
    // Assigning between big views of the same capacity reuses the ring.
    IOSlice other(s);
    // Of 41 pieces 31 are left, so `other` is still a big view with its array in place when it is
    // assigned to.
    other.pop_back(100);
    const int64_t before = IOSlice::new_bigview_count();
    other = copy;
    EXPECT_EQ(IOSlice::new_bigview_count(), before);
    EXPECT_TRUE(other.equals(s));
  }
  for (size_t i = 0; i < blocks.size(); ++i) EXPECT_EQ(blocks[i]->ref_count(), refs[i]);
}

TEST_F(IOSliceTest, PopFrontAndBack) {
  struct Case {
    size_t pop;
    bool front;
    size_t returned;
    std::string left;
  };
  // The pieces hold "ab", "cde" and "fghij". The counts end inside a piece (3 and 7 from either
  // end), exactly on a piece boundary (5), at the full size (10) and past it, where the result is
  // limited to 10.
  const Case cases[] = {
      {0, true, 0, "abcdefghij"},  {3, true, 3, "defghij"},   {5, true, 5, "fghij"}, {7, true, 7, "hij"},
      {10, true, 10, ""},          {11, true, 10, ""},        {0, false, 0, "abcdefghij"},
      {3, false, 3, "abcdefg"},    {7, false, 7, "abc"},      {20, false, 10, ""},
  };
  const std::string text = "abcdefghij";
  for (const Case& c : cases) {
    IOSlice s = SplitSlice(text, {2, 3, 5});
    EXPECT_EQ(c.front ? s.pop_front(c.pop) : s.pop_back(c.pop), c.returned) << c.pop << c.front;
    EXPECT_EQ(s.to_string(), c.left) << c.pop << c.front;
    EXPECT_EQ(s.size(), c.left.size());
  }
  IOSlice empty;
  EXPECT_EQ(empty.pop_front(5), 0u);
  EXPECT_EQ(empty.pop_back(0), 0u);
}

TEST_F(IOSliceTest, AppendToSharesARange) {
  const std::string text(100, 'q');
  IOSlice s = SplitSlice(text, {30, 70});
  IOSlice dst;
  // A start at or past the end shares nothing and returns 0.
  EXPECT_EQ(s.append_to(&dst, 100, s.size()), 0u);
  EXPECT_TRUE(dst.empty());
  EXPECT_EQ(s.append_to(&dst, 100, s.size() - 10), 10u);
  EXPECT_EQ(dst.size(), 10u);
  EXPECT_EQ(s.append_to(&dst, 0, 0), 0u);
  dst.clear();
  // Takes 10 bytes from offset 20 of the first piece and the first 30 of the second. The pieces
  // name the source's blocks, so the bytes are shared and not copied.
  EXPECT_EQ(s.append_to(&dst, 40, 20), 40u);
  EXPECT_EQ(dst.piece_count(), 2u);
  EXPECT_EQ(dst.piece_at(0).block, s.piece_at(0).block);
  EXPECT_EQ(dst.piece_at(0).offset, 20u);
  EXPECT_EQ(dst.piece_at(1).length, 30u);
}

// One walk carried across calls, as a caller sharing ranges in turn does: ranges ascending, touching,
// inside one piece, across piece ends, past the end, and one behind the walk (found again from the start).
TEST_F(IOSliceTest, AppendToWithAWalkSharesWhatThePlainFormShares) {
  const std::string text = "abcdefghijklmnopqrstuvwxyz0123";
  // The pieces start at bytes 0, 4, 11, 12 and 21 of 30. The range {6, 10}, for instance, covers
  // three pieces, one of them a single byte long.
  const IOSlice s = SplitSlice(text, {4, 7, 1, 9, 9});
  const struct {
    size_t pos, n;
  } ranges[] = {{0, 3}, {3, 1}, {4, 2}, {6, 10}, {16, 0}, {16, 1}, {17, 5}, {21, 100}, {2, 20}, {5, 3},
                {29, 1}, {30, 4}, {40, 4}, {0, 30}};
  // The same walk is passed to every call. After {21, 100} its base is 21, so {2, 20} lies before
  // it and must be searched for from the first piece again.
  IOSlice::Walk walk;
  for (const auto& r : ranges) {
    IOSlice plain, walked;
    const size_t expected = s.append_to(&plain, r.n, r.pos);
    EXPECT_EQ(s.append_to(&walked, r.n, r.pos, &walk), expected) << r.pos << "+" << r.n;
    EXPECT_EQ(walked.to_string(), plain.to_string()) << r.pos << "+" << r.n;
    // The model is checked as well as the plain form, so an error common to both would show. The
    // minimum is needed because substr() throws when the position lies past the end, as it does
    // for 40.
    EXPECT_EQ(walked.to_string(), text.substr(std::min(r.pos, text.size()), r.n)) << r.pos << "+" << r.n;
  }
}

TEST_F(IOSliceTest, CutnSharesTheHeadOfASplitPiece) {
  Block* first = WrittenBlock(10, 10);
  Block* second = WrittenBlock(10, 10);
  IOSlice s;
  // The slice takes over the references from create_block(), so the counts checked below are those
  // held by the slices alone.
  s.move_back_piece(BlockPiece{0, 10, first});
  s.move_back_piece(BlockPiece{0, 10, second});
  IOSlice dst;
  EXPECT_EQ(s.cutn(&dst, 14), 14u);
  EXPECT_EQ(dst.size(), 14u);
  EXPECT_EQ(s.size(), 6u);
  EXPECT_EQ(first->ref_count(), 1);   // moved whole
  EXPECT_EQ(second->ref_count(), 2);  // shared by both slices
  EXPECT_EQ(s.front_piece().offset, 4u);
  // The remaining piece is bytes 4 to 9 of the second block, and dst ends with bytes 0 to 3 of it.
  // They join into one piece, and one of the two references has to be dropped.
  EXPECT_EQ(s.cutn(&dst, 100), 6u);
  EXPECT_TRUE(s.empty());
  EXPECT_EQ(dst.size(), 20u);
  EXPECT_EQ(dst.piece_count(), 2u);  // the two parts of the second block merge again
}

TEST_F(IOSliceTest, AppendByMoveTakesTheRepresentation) {
  const std::string text(64, 'm');
  std::vector<size_t> chunks(8, 8);
  IOSlice src = SplitSlice(text, chunks);
  // Eight pieces mean that src already owns an array. An empty dst can take it over as it stands,
  // so no new one is counted.
  const int64_t arrays = IOSlice::new_bigview_count();
  IOSlice dst;
  dst.append(std::move(src));
  EXPECT_EQ(IOSlice::new_bigview_count(), arrays);
  // Reading src after the move is allowed here: append(IOSlice&&) promises to leave its argument
  // empty.
  EXPECT_TRUE(src.empty());
  EXPECT_EQ(dst.size(), 64u);

  IOSlice more = SplitSlice(text, chunks);
  // dst now has pieces of its own, so these are moved over one after another. 8 + 8 = 16 fit in
  // the array of 32. No pieces merge, because each chunk was wrapped as a separate block.
  dst.append(std::move(more));
  EXPECT_TRUE(more.empty());
  EXPECT_EQ(dst.piece_count(), 16u);
  EXPECT_EQ(dst.to_string(), text + text);
}

TEST_F(IOSliceTest, OutOfRangePieceQueries) {
  IOSlice s;
  EXPECT_EQ(s.append("hello"), 0);
  EXPECT_EQ(s.piece_ptr(s.piece_count()), nullptr);
  EXPECT_EQ(s.backing_block(s.piece_count()).data, nullptr);
  EXPECT_EQ(s.backing_block(s.piece_count()).size, 0u);
  EXPECT_EQ(std::string(s.backing_block(0).data, s.backing_block(0).size), "hello");
}

// A piece of a block larger than 2 GiB can sit at an offset of 2^31 or more in the first inline place; the
// slice must still read as a small view. The wrapped memory is never touched.
TEST_F(IOSliceTest, OffsetsPastTwoGiBStaySmallView) {
  // An address that is stored and compared but never read through, so no 3 GiB of memory is
  // needed. Nothing in this test may copy bytes out of the slice.
  char* fake = reinterpret_cast<char*>(uintptr_t{1} << 40);
  const size_t three_gib = size_t{3} << 30;
  IOSlice s;
  s.append_user_data(fake, three_gib, nullptr, nullptr);
  EXPECT_EQ(s.pop_front((size_t{5} << 29)), size_t{5} << 29);  // 2.5 GiB
  EXPECT_EQ(s.piece_count(), 1u);
  EXPECT_EQ(s.size(), size_t{1} << 29);
  // The offset is 2684354560, above 2147483648, so it would be negative as a signed 32-bit number.
  // The view test must therefore compare with the exact marker 4294967295 and not look at the sign
  // or the top bit.
  EXPECT_EQ(s.front_piece().offset, uint32_t{5} << 29);
  EXPECT_EQ(s.backing_block(0).data, fake + (size_t{5} << 29));
  IOSlice copy(s);
  EXPECT_EQ(copy.size(), size_t{1} << 29);
  EXPECT_EQ(copy.piece_count(), 1u);
  // The same address wrapped again is a different block, so it becomes a second piece and does not
  // merge.
  s.append_user_data(fake, 100, nullptr, nullptr);
  EXPECT_EQ(s.piece_count(), 2u);
  EXPECT_EQ(s.size(), (size_t{1} << 29) + 100);
}

// Random operations against a std::string model, across small and big views.
TEST_F(IOSliceTest, RandomOperationsMatchAStringModel) {
  // The seed is fixed, so a failure recurs with the same sequence, and the step number printed
  // below identifies the operation.
  std::mt19937 rng(12345);
  IOSlice s;
  std::string model;
  std::vector<std::string> keep;  // memory wrapped as user data
  // There is at most one string per step, 3000 in all, so the vector never reallocates. Moving the
  // strings would break the slice's pointers, because a short string keeps its bytes inside the
  // string object itself.
  keep.reserve(4000);
  auto rand_text = [&](size_t n) {
    std::string t(n, '\0');
    for (char& c : t) c = static_cast<char>('A' + rng() % 50);
    return t;
  };
  for (int step = 0; step < 3000; ++step) {
    const size_t n = rng() % 300;
    switch (rng() % 8) {
      case 0: {
        const std::string t = rand_text(n);
        ASSERT_EQ(s.append(t), 0);
        model += t;
        break;
      }
      case 1: {
        // The length is 1 to 40, never 0, so the pointer to the first character refers to a real
        // byte.
        keep.push_back(rand_text(n % 40 + 1));
        s.append_user_data(&keep.back()[0], keep.back().size(), nullptr, nullptr);
        model += keep.back();
        break;
      }
      case 2: {
        const size_t k = s.pop_front(n);
        ASSERT_EQ(k, std::min(n, model.size()));
        model.erase(0, k);
        break;
      }
      case 3: {
        const size_t k = s.pop_back(n / 3);
        // k never exceeds the model's size, and erasing from the very end when k is 0 changes
        // nothing.
        model.erase(model.size() - k);
        break;
      }
      case 4: {
        IOSlice part;
        const size_t k = s.cutn(&part, n);
        ASSERT_EQ(part.to_string(), model.substr(0, k));
        model.erase(0, k);
        // Appends by sharing, so `part` still has its bytes when the model reads them on the next
        // line.
        s.append(part);
        model += part.to_string();
        break;
      }
      case 5: {
        const size_t pos = model.empty() ? 0 : rng() % model.size();
        IOSlice part;
        const size_t k = s.append_to(&part, n, pos);
        ASSERT_EQ(part.to_string(), model.substr(pos, k));
        // Here the slice receives pieces of its own blocks by move, while the cut case above adds
        // them by copy. Both overloads are thus run against small and big views.
        s.append(std::move(part));
        model += model.substr(pos, k);
        break;
      }
      case 6: {
        IOSlice copy(s);
        // Both sides hold the same blocks at this point. The assignment must not lose the last
        // reference to a block that it is about to keep.
        s = copy;
        ASSERT_TRUE(s.equals(copy));
        break;
      }
      case 7: {
        // Keeps the content bounded, since the sharing case above can add up to 299 bytes each
        // time without removing any.
        if (model.size() > 20000) {
          s.clear();
          model.clear();
        }
        const size_t pos = model.empty() ? 0 : rng() % model.size();
        std::string out;
        // With an empty model the position is 0 and the expected count is 0 as well.
        ASSERT_EQ(s.copy_to(&out, n, pos), std::min(n, model.size() - std::min(pos, model.size())));
        break;
      }
    }
    ASSERT_EQ(s.size(), model.size()) << step;
    ASSERT_EQ(s.empty(), model.empty());
  }
  EXPECT_EQ(s.to_string(), model);
}

// ---- byte operations ---------------------------------------------------------------------------------

TEST_F(IOSliceTest, SmallAppendsExtendOnePiece) {
  IOSlice s;
  ASSERT_EQ(s.append("abc", 3), 0);
  // The thread's current block still has room, so these bytes land right behind the first three,
  // and the new piece merges with the last one.
  ASSERT_EQ(s.append("de", 2), 0);
  ASSERT_EQ(s.push_back('f'), 0);
  EXPECT_EQ(s.piece_count(), 1u);
  EXPECT_EQ(s.to_string(), "abcdef");
}

TEST_F(IOSliceTest, AppendResults) {
  IOSlice s;
  EXPECT_EQ(s.append(nullptr, 5), -1);
  // A null pointer is refused even with length 0, whereas a valid pointer with length 0 succeeds
  // and stores nothing.
  EXPECT_EQ(s.append(nullptr, 0), -1);
  EXPECT_EQ(s.append(static_cast<const char*>(nullptr)), -1);
  // The IOPiece constructor turns this into a null pointer with size 0, and append still reports
  // the null.
  EXPECT_EQ(s.append(IOPiece(nullptr, 3)), -1);
  EXPECT_EQ(s.append("x", 0), 0);
  EXPECT_EQ(s.append(std::string()), 0);
  EXPECT_EQ(s.append(""), 0);
  EXPECT_TRUE(s.empty());
  EXPECT_EQ(s.append(IOPiece("hey", 3)), 0);
  EXPECT_EQ(s.append(std::string("!")), 0);
  EXPECT_EQ(s.to_string(), "hey!");
  s = "reset";
  EXPECT_EQ(s.to_string(), "reset");
  s = std::string("again");
  EXPECT_EQ(s.to_string(), "again");
  s = IOPiece("p", 1);
  EXPECT_EQ(s.to_string(), "p");
}

// An operation that needs more blocks than can be had fails and leaves the slice as it was, so that no
// caller holds (and sends) a prefix of what it asked to append.
TEST_F(IOSliceTest, AByteOperationThatCannotHaveItsBlocksChangesNothing) {
  const std::string big(3 * ios::kDefaultBlockSize, 'b');
  std::string a(ios::kDefaultBlockSize, 'a');
  // Both entries point at the same string. The bytes are copied on append, so one buffer can serve
  // for two blocks' worth of data.
  iovec vec[] = {{&a[0], a.size()}, {&a[0], a.size()}};
  IOSlice source;
  // The source is filled before a budget is in force. The lambdas hold it, `big` and `vec` by
  // reference, so these must live as long as `cases`.
  ASSERT_EQ(source.append(big), 0);
  struct Case {
    const char* name;
    int blocks;  // blocks the allocator still gives
    std::function<int(IOSlice*)> op;
  };
  const Case cases[] = {
      {"append of three blocks' worth with one block", 1, [&](IOSlice* s) { return s->append(big); }},
      {"append with none", 0, [&](IOSlice* s) { return s->append(big.data(), 2); }},
      {"push_back with none", 0, [](IOSlice* s) { return s->push_back('x'); }},
      {"appendv of two blocks' worth with one", 1, [&](IOSlice* s) { return s->appendv(vec, 2); }},
      {"resize by three blocks with two", 2,
       [](IOSlice* s) { return s->resize(s->size() + 3 * ios::kDefaultBlockSize, 'r'); }},
      {"copy_to of three blocks with one", 1,
       [&](IOSlice* s) { return source.copy_to(s) == big.size() ? 0 : -1; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    IOSlice s;
    // The existing content is wrapped memory and needs nothing from the allocator. It gives the
    // failed operation something to preserve.
    s.append_user_data(const_cast<char*>("kept"), 4, nullptr, nullptr);
    int r = 0;
    {
      // The inner scope ends the budget right after the operation, before the results are
      // examined.
      const testutil::ScopedBlockBudget budget(c.blocks);
      r = c.op(&s);
    }
    EXPECT_EQ(r, -1);
    EXPECT_EQ(s.size(), 4u);
    EXPECT_TRUE(s.to_string() == "kept");
    EXPECT_EQ(s.piece_count(), 1u);
  }
  ios::remove_tls_block_chain();
  // With the blocks there, the same operations succeed.
  IOSlice s;
  // The operations accumulate on one slice, so each one after the first also starts from a slice
  // that already has data.
  for (const Case& c : cases) EXPECT_EQ(c.op(&s), 0) << c.name;
}

TEST_F(IOSliceTest, LargeAppendSpillsIntoANewSharedBlock) {
  const std::string data(40000, 'L');
  IOSlice s;
  ASSERT_EQ(s.append(data), 0);
  ASSERT_EQ(s.piece_count(), 2u);
  // The chain starts empty, so the first piece fills a new block of 32768 bytes and the remaining
  // 40000 - 32768 = 7232 go into a second one. The full block leaves the cache; the second stays
  // as its head for the next append.
  EXPECT_EQ(s.piece_at(0).length, 32768u);
  EXPECT_EQ(s.piece_at(1).length, 7232u);
  EXPECT_EQ(ios::get_tls_block_head(), s.piece_at(1).block);
  EXPECT_EQ(ios::get_tls_block_num(), 1);
  EXPECT_EQ(s.to_string(), data);
}

TEST_F(IOSliceTest, AppendvGathersIntoOnePiecePerBlock) {
  std::string a(20000, 'a'), b(20000, 'b'), c(3, 'c');
  // A null entry of length 0 is skipped, unlike append(nullptr, 0), which fails. The 40003 bytes
  // split by block and not by entry: 32768 in the first piece and 7235 in the second.
  iovec vec[] = {{&a[0], a.size()}, {nullptr, 0}, {&b[0], b.size()}, {&c[0], c.size()}};
  IOSlice s;
  ASSERT_EQ(s.appendv(vec, 4), 0);
  EXPECT_EQ(s.piece_count(), 2u);
  EXPECT_EQ(s.to_string(), a + b + c);
  IOSlice empty;
  iovec none[] = {{nullptr, 0}, {&a[0], 0}};
  EXPECT_EQ(empty.appendv(none, 2), 0);
  EXPECT_EQ(empty.appendv(none, 0), 0);
  EXPECT_TRUE(empty.empty());
  EXPECT_EQ(empty.piece_count(), 0u);
}

TEST_F(IOSliceTest, Resize) {
  IOSlice s;
  EXPECT_EQ(s.append("hello"), 0);
  ASSERT_EQ(s.resize(2), 0);
  EXPECT_EQ(s.to_string(), "he");
  ASSERT_EQ(s.resize(7, 'x'), 0);
  EXPECT_EQ(s.to_string(), "hexxxxx");
  ASSERT_EQ(s.resize(9), 0);
  // The default fill is a zero byte. The explicit length 9 is needed because the literal would
  // otherwise end at its first zero.
  EXPECT_EQ(s.to_string(), std::string("hexxxxx\0\0", 9));
}

// Counts deleter calls and keeps the last argument. It is static because a deleter is a plain
// function pointer, so each case must reset it.
struct DeleterLog {
  static int calls;
  static void* last;
  static void Record(void* p) {
    ++calls;
    last = p;
  }
};
int DeleterLog::calls = 0;
void* DeleterLog::last = nullptr;

TEST_F(IOSliceTest, UserDataDeleterRunsOnceWhenTheLastSliceGoes) {
  static char memory[32];
  static int arg;
  struct Case {
    void* arg;
    size_t size;
    void* expected;
  };
  // The deleter receives `arg` when there is one and the data pointer otherwise, and this holds
  // for zero bytes as well.
  const Case cases[] = {{&arg, 32, &arg}, {nullptr, 32, memory}, {&arg, 0, &arg}, {nullptr, 0, memory}};
  for (const Case& c : cases) {
    DeleterLog::calls = 0;
    DeleterLog::last = nullptr;
    {
      IOSlice s;
      ASSERT_EQ(s.append_user_data(memory, c.size, &DeleterLog::Record, c.arg), 0);
      EXPECT_EQ(s.piece_count(), c.size == 0 ? 0u : 1u);
      IOSlice copy(s);
      IOSlice part;
      // `part` takes a reference of its own on the same block. With s and copy cleared it is the
      // last holder, so the deleter has to wait for the end of the scope.
      copy.cutn(&part, 5);
      s.clear();
      copy.clear();
      // For zero bytes no piece was made, and the deleter already ran inside append_user_data().
      EXPECT_EQ(DeleterLog::calls, c.size == 0 ? 1 : 0);
    }
    EXPECT_EQ(DeleterLog::calls, 1) << c.size;
    EXPECT_EQ(DeleterLog::last, c.expected);
  }
}

// Copies take and cleared slices give back their references per block: pieces that take turns among a few
// blocks, and among more than are gathered at once, shared by a copy and by a range of them; each block is
// released once, when its last piece goes.
TEST_F(IOSliceTest, InterleavedBlocksAreEachReleasedOnceWithTheirLastReference) {
  constexpr int kMostBlocks = 11;
  constexpr int kRounds = 16;
  static int releases[kMostBlocks];
  static char memory[kMostBlocks][4 * kRounds];
  // The subtraction counts in rows of 64 bytes, so it yields the block's index. The lambda
  // captures nothing, which lets it convert to a function pointer; both arrays are static so that
  // it can still reach them.
  auto record = [](void* arg) { ++releases[static_cast<char(*)[4 * kRounds]>(arg) - memory]; };
  for (int blocks : {3, kMostBlocks}) {
    for (int& r : releases) r = 0;
    std::vector<IOSlice> owners(static_cast<size_t>(blocks));
    for (int b = 0; b < blocks; ++b) {
      ASSERT_EQ(owners[b].append_user_data(memory[b], sizeof(memory[b]), record, memory[b]), 0);
    }
    IOSlice s;
    for (int round = 0; round < kRounds; ++round) {
      // Neighbouring pieces come from different blocks, so none merge and s gets blocks * 16
      // pieces of 4 bytes. Two pieces of one block are never next to each other.
      for (int b = 0; b < blocks; ++b) owners[b].append_to(&s, 4, static_cast<size_t>(round) * 4);
    }
    ASSERT_EQ(s.piece_count(), static_cast<size_t>(kRounds * blocks));
    IOSlice copy(s);
    IOSlice rest;  // the last two rounds but the first block's last piece
    const size_t from = 4 * static_cast<size_t>(blocks) * (kRounds - 2);
    // With 3 blocks this shares bytes 168 to 187 of 192, which are five pieces: the last block
    // appears once and the others twice. The blocks thus have unequal reference counts in `rest`.
    ASSERT_EQ(s.append_to(&rest, 4 * blocks * 2 - 4, from), 4u * blocks * 2 - 4);
    // From here on the blocks live through s, copy and rest. The first two clears may release
    // nothing, because `copy` still refers to all of them.
    for (IOSlice& owner : owners) owner.clear();
    s.clear();
    for (int b = 0; b < blocks; ++b) EXPECT_EQ(releases[b], 0) << blocks << " blocks, block " << b;
    rest.clear();
    for (int b = 0; b < blocks; ++b) EXPECT_EQ(releases[b], 0) << blocks << " blocks, block " << b;
    copy.clear();
    for (int b = 0; b < blocks; ++b) EXPECT_EQ(releases[b], 1) << blocks << " blocks, block " << b;
  }
}

TEST_F(IOSliceTest, UserDataLengthLimitIsAccepted) {
  IOSlice s;
  char* fake = reinterpret_cast<char*>(uintptr_t{1} << 40);
  // 4294967195 is UINT32_MAX - 100, the largest length accepted. The address is never read
  // through.
  EXPECT_EQ(s.append_user_data(fake, 4294967195u, nullptr, nullptr), 0);
  EXPECT_EQ(s.size(), 4294967195u);
}

TEST_F(IOSliceTest, CopyOut) {
  const std::string text = "0123456789";
  IOSlice s = SplitSlice(text, {3, 3, 4});
  char buf[16] = {0};
  // Bytes 2 to 6 touch all three pieces: one byte, then three, then one.
  EXPECT_EQ(s.copy_to(buf, 5, 2), 5u);
  EXPECT_EQ(std::string(buf, 5), "23456");
  EXPECT_EQ(s.copy_to(buf, 100, 8), 2u);
  EXPECT_EQ(s.copy_to(buf, 0, 0), 0u);
  EXPECT_EQ(s.copy_to(buf, 5, 10), 0u);

  std::string str = "keep";
  // A start at the end returns 0 and leaves the string alone, while a successful copy replaces the
  // old content.
  EXPECT_EQ(s.copy_to(&str, 3, s.size()), 0u);
  EXPECT_EQ(str, "keep");
  EXPECT_EQ(s.copy_to(&str, 4, 5), 4u);
  EXPECT_EQ(str, "5678");
  EXPECT_EQ(s.append_to(&str, 100, 8), 2u);
  EXPECT_EQ(str, "567889");

  const std::string abcd = "abcd";
  IOSlice four = SplitSlice(abcd, {4});
  EXPECT_EQ(four.copy_to(&str, 10, 0), 4u);
  EXPECT_EQ(str, "abcd");

  IOSlice dst;
  EXPECT_EQ(s.copy_to(&dst, 4, 4), 4u);
  EXPECT_EQ(dst.to_string(), "4567");
  EXPECT_NE(dst.piece_at(0).block, s.piece_at(1).block);  // copied, not shared
  // The source is also the destination. Exactly the four bytes present at the call are appended; a
  // loop that followed the growing slice would not end there.
  EXPECT_EQ(dst.copy_to(&dst), 4u);
  EXPECT_EQ(dst.to_string(), "45674567");
}

TEST_F(IOSliceTest, Fetch) {
  const std::string text = "abcdefghij";
  char buf[8] = {0};
  IOSlice two_first = SplitSlice(text, {2, 8});
  // The first piece has 2 bytes and 3 are wanted, so they are gathered and the result is the
  // buffer.
  EXPECT_EQ(two_first.fetch(buf, 3), buf);
  EXPECT_EQ(std::string(buf, 3), "abc");

  IOSlice eight_first = SplitSlice(text, {8, 2});
  memset(buf, 0, sizeof(buf));
  const void* p = eight_first.fetch(buf, 3);
  // The first piece holds all 3 bytes, so the result points into the wrapped text. The buffer was
  // zeroed beforehand to show that it stays untouched.
  EXPECT_EQ(p, text.data());
  EXPECT_EQ(buf[0], 0);
  EXPECT_EQ(eight_first.fetch(buf, 11), nullptr);
  EXPECT_EQ(*static_cast<const char*>(eight_first.fetch1()), 'a');

  IOSlice empty;
  EXPECT_EQ(empty.fetch(buf, 0), nullptr);
  EXPECT_EQ(empty.fetch1(), nullptr);
}

TEST_F(IOSliceTest, EqualsIgnoresPieceBoundaries) {
  // Separate strings, so equality has to come from the bytes and not from shared addresses. The
  // third differs in its last byte, which is reached only after crossing piece boundaries.
  const std::string a = "abcdef", b = "abcdef", c = "abcdeX";
  IOSlice two_four = SplitSlice(a, {2, 4});
  IOSlice three_three = SplitSlice(b, {3, 3});
  IOSlice other = SplitSlice(c, {3, 3});
  EXPECT_TRUE(two_four.equals(three_three));
  EXPECT_TRUE(two_four.equals(two_four));
  EXPECT_FALSE(two_four.equals(other));
  EXPECT_TRUE(two_four.equals(IOPiece("abcdef", 6)));
  EXPECT_FALSE(two_four.equals(IOPiece("abcde", 5)));
  EXPECT_FALSE(two_four.equals(IOPiece("abcdeY", 6)));
  IOSlice e1, e2;
  EXPECT_TRUE(e1.equals(e2));
  EXPECT_TRUE(e1.equals(IOPiece()));
}

TEST_F(IOSliceTest, Contiguous) {
  char buf[64];
  char other[32];
  IOSlice adjacent;
  adjacent.append_user_data(buf, 32, nullptr, nullptr);
  adjacent.append_user_data(buf + 32, 32, nullptr, nullptr);
  EXPECT_EQ(adjacent.piece_count(), 2u);
  // Contiguity is a matter of addresses, not of blocks: the two halves were wrapped separately and
  // stay two pieces, yet the second starts where the first ends.
  EXPECT_TRUE(adjacent.contiguous());
  IOSlice apart;
  apart.append_user_data(buf, 32, nullptr, nullptr);
  apart.append_user_data(other, 32, nullptr, nullptr);
  EXPECT_FALSE(apart.contiguous());
  EXPECT_TRUE(IOSlice().contiguous());
}

TEST_F(IOSliceTest, CutBytesOut) {
  IOSlice one;
  one.append_user_data(const_cast<char*>("z"), 1, nullptr, nullptr);
  char c = 0;
  EXPECT_TRUE(one.cut1(&c));
  EXPECT_EQ(c, 'z');
  EXPECT_TRUE(one.empty());
  EXPECT_FALSE(one.cut1(&c));

  const std::string text = "0123456789";
  IOSlice s = SplitSlice(text, {4, 6});
  std::string out = ">";
  EXPECT_EQ(s.cutn(&out, 0), 0u);
  EXPECT_TRUE(s.cut1(&c));
  EXPECT_EQ(c, '0');
  // Takes three bytes from the first piece and two from the second, behind the text already in the
  // string. "6789" remains, which limits the next cut to 4 bytes.
  EXPECT_EQ(s.cutn(&out, 5), 5u);
  EXPECT_EQ(out, ">12345");
  char buf[8];
  EXPECT_EQ(s.cutn(buf, 8), 4u);
  EXPECT_EQ(std::string(buf, 4), "6789");
  EXPECT_TRUE(s.empty());
}

// ---- IOSliceArea and the zero-copy streams -----------------------------------------------------------

TEST_F(IOSliceTest, AreaReservesAdjacentMemory) {
  IOSlice s;
  {
    IOSliceArea area(&s);
    EXPECT_EQ(area.reserve(0), nullptr);
    EXPECT_TRUE(s.empty());
    char* a = static_cast<char*>(area.reserve(100));
    char* b = static_cast<char*>(area.reserve(100));
    ASSERT_NE(a, nullptr);
    // Both reservations come from the same block, so the second starts right behind the first and
    // one memset covers them.
    EXPECT_EQ(b, a + 100);
    memset(a, 'r', 200);
    EXPECT_EQ(s.piece_count(), 1u);
    EXPECT_EQ(s.size(), 200u);
    EXPECT_EQ(area.reserved_size(), 200u);
    EXPECT_EQ(area.block_space(), ios::kDefaultBlockSize - 200);
  }
  // The area gave its block back to the chain; the reserved bytes stay in the slice.
  EXPECT_EQ(ios::get_tls_block_num(), 1);
  EXPECT_EQ(s.to_string(), std::string(200, 'r'));
}

TEST_F(IOSliceTest, LargeReservationGetsABlockOfItsOwn) {
  IOSlice s;
  IOSliceArea area(&s);
  ASSERT_NE(area.reserve(100000), nullptr);
  // More than the default size is asked for, so the block gets exactly 100000 bytes and is full at
  // once. Releasing it therefore drops the area's reference and puts nothing on the chain.
  EXPECT_EQ(s.front_piece().block->capacity, 100000u);
  area.release_block();
  EXPECT_EQ(ios::get_tls_block_num(), 0);
  EXPECT_EQ(IOSlice::block_count(), baseline_blocks_ + 1);
  s.clear();
  EXPECT_EQ(IOSlice::block_count(), baseline_blocks_);
}

TEST_F(IOSliceTest, AreaBackupIsLimitedToWhatWasReserved) {
  IOSlice s;
  EXPECT_EQ(s.append(std::string(50, 'p')), 0);  // not the area's bytes
  IOSliceArea area(&s);
  EXPECT_NE(area.reserve(100), nullptr);
  area.backup(1000);
  // The request is cut down to the 100 bytes reserved through this area. The 50 bytes appended
  // directly to the slice are not its to give back.
  EXPECT_EQ(area.reserved_size(), 0u);
  EXPECT_EQ(s.size(), 50u);
  EXPECT_EQ(s.to_string(), std::string(50, 'p'));
}

TEST_F(IOSliceTest, AreaBackupAcrossBlocks) {
  IOSlice s;
  IOSliceArea area(&s);
  char* first = static_cast<char*>(area.reserve(32000));
  ASSERT_NE(area.reserve(1000), nullptr);  // does not fit: a second block
  EXPECT_EQ(s.piece_count(), 2u);
  // Takes back the whole second piece of 1000 bytes and then 500 of the first, leaving 32000 - 500
  // = 31500.
  area.backup(1500);
  EXPECT_EQ(s.size(), 31500u);
  EXPECT_EQ(area.reserved_size(), 31500u);
  // The first block's space came back: the next reservation continues it.
  EXPECT_EQ(area.reserve(10), first + 31500);
  EXPECT_EQ(s.piece_count(), 1u);
}

// An area whose block went back to the thread chain and is then taken up again by backup() holds a
// reference to a block that is also on the chain; releasing it again must drop that reference.
TEST_F(IOSliceTest, AreaReleasingABlockAlreadyOnTheChainLeaksNothing) {
  IOSlice s;
  {
    IOSliceArea area(&s);
    ASSERT_NE(area.reserve(100), nullptr);
    Block* b = s.back_piece().block;
    // The area's reference passes to the chain. The area still remembers the 100 bytes as
    // reserved, so they can be backed up later.
    area.release_block();
    EXPECT_EQ(ios::get_tls_block_head(), b);
    area.backup(50);
    EXPECT_EQ(s.size(), 50u);
    EXPECT_EQ(b->size, 50u);
    EXPECT_EQ(b->ref_count(), 3);  // chain, slice, area
  }
  EXPECT_EQ(s.back_piece().block->ref_count(), 2);  // chain, slice
  EXPECT_EQ(ios::get_tls_block_num(), 1);
}

TEST_F(IOSliceTest, AreaBackupAfterOtherDataDropsOnlyFromTheSlice) {
  IOSlice s;
  IOSliceArea area(&s);
  ASSERT_NE(area.reserve(100), nullptr);
  Block* b = s.back_piece().block;
  area.release_block();
  // Another slice writes into the same block after the reservation.
  IOSlice other;
  EXPECT_EQ(other.append(std::string(10, 'o')), 0);
  ASSERT_EQ(other.front_piece().block, b);
  area.backup(30);
  EXPECT_EQ(s.size(), 70u);
  EXPECT_EQ(area.reserved_size(), 70u);
  // Bytes 70 to 99 are no longer the last ones written in the block, since the other slice has 100
  // to 109. Lowering `size` would let a later append overwrite those, so the block keeps 110 and
  // only the slice gets shorter.
  EXPECT_EQ(b->size, 110u);
  EXPECT_EQ(other.to_string(), std::string(10, 'o'));
}

TEST_F(IOSliceTest, OutputStreamBackUpReturnsSpaceToTheNextNext) {
  IOSlice s;
  IOSliceAsZeroCopyOutputStream out(&s);
  void* data = nullptr;
  int size = 0;
  // Next() hands out whatever space the current block has left, here a whole new block because the
  // chain is empty.
  ASSERT_TRUE(out.Next(&data, &size));
  EXPECT_EQ(size, 32768);
  out.BackUp(32000);
  EXPECT_EQ(s.size(), 768u);
  EXPECT_EQ(out.ByteCount(), 768);
  void* again = nullptr;
  ASSERT_TRUE(out.Next(&again, &size));
  // The 32000 bytes given back are offered again, directly behind the 768 that were kept.
  EXPECT_EQ(size, 32000);
  EXPECT_EQ(again, static_cast<char*>(data) + 768);
  out.BackUp(-1);  // ignored
  EXPECT_EQ(out.ByteCount(), 32768);
}

TEST_F(IOSliceTest, InputStreamNextBackUpSkip) {
  const std::string text(30, 'i');
  IOSlice s = SplitSlice(text, {10, 20});
  IOSliceAsZeroCopyInputStream in(s);
  in.BackUp(5);  // before any Next: nothing
  const void* data = nullptr;
  int size = 0;
  ASSERT_TRUE(in.Next(&data, &size));
  EXPECT_EQ(size, 10);
  EXPECT_EQ(data, text.data());
  in.BackUp(4);
  EXPECT_EQ(in.ByteCount(), 6);
  ASSERT_TRUE(in.Next(&data, &size));
  EXPECT_EQ(size, 4);
  EXPECT_EQ(data, text.data() + 6);
  // Only 20 bytes are left. The call fails but still moves to the end, as the byte count of 30
  // shows.
  EXPECT_FALSE(in.Skip(25));
  EXPECT_EQ(in.ByteCount(), 30);
  EXPECT_FALSE(in.Next(&data, &size));
}

TEST_F(IOSliceTest, InputStreamSkipToTheEndSucceeds) {
  const std::string text(30, 'i');
  IOSlice s = SplitSlice(text, {10, 20});
  IOSliceAsZeroCopyInputStream in(s);
  EXPECT_TRUE(in.Skip(10));  // exactly the first piece
  const void* data = nullptr;
  int size = 0;
  ASSERT_TRUE(in.Next(&data, &size));
  EXPECT_EQ(data, text.data() + 10);
  EXPECT_EQ(size, 20);
  in.BackUp(20);
  // Reaching the end exactly counts as success. At the end a skip of 0 still succeeds, and one
  // more byte fails.
  EXPECT_TRUE(in.Skip(20));  // exactly to the end of the stream
  EXPECT_EQ(in.ByteCount(), 30);
  EXPECT_TRUE(in.Skip(0));
  EXPECT_FALSE(in.Skip(1));
}

google::protobuf::FileDescriptorProto BigMessage() {
  google::protobuf::FileDescriptorProto file;
  file.set_name("big.proto");
  // The size is computed anew on each pass, and the loop stops at the first message of at least
  // 102400 bytes. That is more than three default blocks (98304), so the serialised form has to
  // span several of them.
  for (int i = 0; file.ByteSizeLong() < 100 * 1024; ++i) {
    auto* m = file.add_message_type();
    m->set_name("Message" + std::to_string(i));
    for (int f = 0; f < 5; ++f) {
      auto* field = m->add_field();
      field->set_name("field_" + std::to_string(i) + "_" + std::to_string(f));
      field->set_number(f + 1);
    }
  }
  return file;
}

TEST_F(IOSliceTest, ProtobufRoundTripThroughTheStreams) {
  const google::protobuf::FileDescriptorProto message = BigMessage();
  const std::string expected = message.SerializeAsString();
  ASSERT_GE(expected.size(), 100u * 1024);

  IOSlice s;
  EXPECT_EQ(s.append("prefix"), 0);  // the stream continues a slice that already has data
  // The prefix is removed before the stream is made, so the sizes compared below are those of the
  // message alone.
  s.pop_front(6);
  {
    IOSliceAsZeroCopyOutputStream out(&s);
    ASSERT_TRUE(message.SerializeToZeroCopyStream(&out));
    EXPECT_EQ(out.ByteCount(), static_cast<int64_t>(expected.size()));
  }
  // Equal sizes require that the unused end of the last block was given back through BackUp().
  ASSERT_EQ(s.size(), expected.size());
  EXPECT_EQ(s.to_string(), expected);

  google::protobuf::FileDescriptorProto parsed;
  {
    IOSliceAsZeroCopyInputStream in(s);
    ASSERT_TRUE(parsed.ParseFromZeroCopyStream(&in));
  }
  EXPECT_EQ(parsed.SerializeAsString(), expected);

  // The same bytes in many small pieces.
  std::vector<size_t> chunks;
  // The lengths run from 1 to 97 and start over, with a shorter last chunk if needed. That makes
  // more than 2000 pieces, so the parser meets values that are split between them.
  for (size_t left = expected.size(), n = 1; left > 0; n = n % 97 + 1) {
    chunks.push_back(std::min(n, left));
    left -= chunks.back();
  }
  IOSlice split = SplitSlice(expected, chunks);
  parsed.Clear();
  {
    IOSliceAsZeroCopyInputStream in(split);
    ASSERT_TRUE(parsed.ParseFromZeroCopyStream(&in));
  }
  EXPECT_EQ(parsed.SerializeAsString(), expected);
}

// ---- fatal misuse ------------------------------------------------------------------------------------

class IOSliceDeathTest : public ::testing::Test {
 protected:
  // In this style the child process runs the test binary again instead of continuing from a fork,
  // which matters in a program whose tests start threads. The misuse happens in that child.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// The assertion line goes to stdout; the child sends it to stderr where the death test looks.
#define EXPECT_ASSERTION(statement, text) \
  EXPECT_DEATH(                           \
      {                                   \
        dup2(2, 1);                       \
        statement;                        \
      },                                  \
      text)

TEST_F(IOSliceDeathTest, BlockSizeOutOfRange) {
  // The expected text is the asserted expression itself, so renaming the parameter `_n` would
  // break this test.
  EXPECT_ASSERTION(ios::create_block(0), "_n > 0");
  // 2^32 is one more than the largest size, and it would become 0 if it were cut to 32 bits before
  // the check.
  EXPECT_ASSERTION(ios::create_block(size_t{1} << 32), "_n <= UINT32_MAX");
}

TEST_F(IOSliceDeathTest, UserDataTooLong) {
  char* fake = reinterpret_cast<char*>(uintptr_t{1} << 40);
  // One byte more than the longest length that UserDataLengthLimitIsAccepted wraps.
  EXPECT_ASSERTION(IOSlice().append_user_data(fake, 4294967196u, nullptr, nullptr), "size <= UINT32_MAX - 100");
}

TEST_F(IOSliceDeathTest, InputStreamBackUpMoreThanNextGave) {
  const std::string text(10, 'x');
  IOSlice s = SplitSlice(text, {10});
  // Next() gives the 10 bytes of the only piece, so backing up 11 asks for one byte from before
  // the start of the stream.
  EXPECT_ASSERTION(
      {
        IOSliceAsZeroCopyInputStream in(s);
        const void* d;
        int n;
        in.Next(&d, &n);
        in.BackUp(11);
      },
      "piece_offset_ == 0");
}

}  // namespace
}  // namespace common
}  // namespace tarn
}  // namespace quarn
