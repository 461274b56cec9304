// Buffer domains: chunk size and domain count from the environment, carving, retiring and returning
// chunks, the statistics, exhaustion and concurrent domains.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "network/transport/internal.h"
#include "network/transport/transport_testutil.h"

namespace quarn::tarn::transport {
namespace {

// The fixture owns the memory and its yv_mr. yv_buf_init keeps the pointer to region_, so both
// must stay in place until yv_buf_uninit has run. The two variables are cleared before and after
// each test, because a value left set by one test would be read by the setup of the next.
class BufTest : public testutil::ContextTest {
 protected:
  void SetUp() override {
    ContextTest::SetUp();
    unsetenv("YV_CHUNK_SIZE");
    unsetenv("YV_NUM_DOMAINS");
  }
  void TearDown() override {
    // Unregistering comes before the free, because chunk headers and descriptors live inside mem_
    // and the domains' current chunks point there. The call returns at once for a test that
    // registered nothing or has already unregistered.
    yv_buf_uninit();
    free(mem_);
    unsetenv("YV_CHUNK_SIZE");
    unsetenv("YV_NUM_DOMAINS");
    ContextTest::TearDown();
  }
  // A context, then buffer memory of len bytes with YV_CHUNK_SIZE as given (nullptr: unset).
  void Start(uint64_t len, const char* chunk_size) {
    ASSERT_EQ(InitWith(YV_TRANSPORT_POSIX_MASK), 0);
    if (chunk_size != nullptr) setenv("YV_CHUNK_SIZE", chunk_size, 1);
    // aligned_alloc wants a size that is a multiple of the alignment, so 131172 bytes become
    // 135168. The region below keeps the exact len, since the chunk count comes from dividing
    // that.
    mem_ = aligned_alloc(4096, (len + 4095) & ~uint64_t{4095});
    ASSERT_NE(mem_, nullptr);
    region_ = yv_mr{};
    region_.addr = mem_;
    region_.len = len;
    region_.flags = YV_MR_FLAG_BUF;
    ASSERT_EQ(yv_buf_init(&region_), 0);
  }
  static yv_buf_stats_t Stats() {
    yv_buf_stats_t s{};
    EXPECT_EQ(yv_buf_stats_dump(&s), 0);
    return s;
  }
  void* mem_ = nullptr;
  yv_mr region_{};
};

TEST_F(BufTest, ChunkSizeFromTheEnvironment) {
  // "8G" reads as 8, because G is not a suffix env_size knows, and 8 bytes are below the smallest
  // chunk, as are the 100 of "100". strtoull turns "-1" into the largest 64-bit number, which
  // fails the upper bound instead. "64k" is 64 * 1024 = 65536.
  struct Case {
    const char* value;
    uint64_t chunk;
    bool warns;
  } cases[] = {
      {"1M", 1048576, false},    {"0x10000", 65536, false}, {"64k", 65536, false},  {"131072", 131072, false},
      {nullptr, 4194304, false}, {"0", 4194304, true},      {"abc", 4194304, true}, {"100", 4194304, true},
      {"8G", 4194304, true},     {"-1", 4194304, true},
  };
  ASSERT_EQ(InitWith(YV_TRANSPORT_POSIX_MASK), 0);
  mem_ = aligned_alloc(4096, 8 << 20);
  for (const Case& c : cases) {
    log_.Clear();
    if (c.value != nullptr)
      setenv("YV_CHUNK_SIZE", c.value, 1);
    else
      unsetenv("YV_CHUNK_SIZE");
    region_ = yv_mr{mem_, 8 << 20, 0, YV_MR_FLAG_BUF, 0, 0, {}};
    ASSERT_EQ(yv_buf_init(&region_), 0);
    yv_buf_t* b = yv_buf_get(0, 64, 0);
    ASSERT_NE(b, nullptr) << (c.value ? c.value : "unset");
    // One 64-byte buffer takes a whole chunk from the pool, and the statistics count whole chunks,
    // so cur_used shows the chunk size that was chosen.
    EXPECT_EQ(Stats().cur_used, c.chunk) << (c.value ? c.value : "unset");
    int warnings = 0;
    for (const auto& l : log_.Lines())
      if (l.level == YV_LOG_WARNING && l.text.find("YV_CHUNK_SIZE") != std::string::npos &&
          l.text.find(std::string("\"") + (c.value ? c.value : "") + "\"") != std::string::npos)
        warnings++;
    EXPECT_EQ(warnings, c.warns ? 1 : 0) << (c.value ? c.value : "unset");
    yv_buf_put(b);
    // The next case can register its region only after this, as yv_buf_init refuses a second one
    // with -EEXIST.
    yv_buf_uninit();
  }
}

TEST_F(BufTest, DomainCountFromTheEnvironment) {
  struct Case {
    const char* value;
    int ids;
    bool warns;
  } cases[] = {{"8", 8, false}, {"0x3", 3, false}, {"0", 64, true}, {"none", 64, true}, {nullptr, 64, false}};
  for (const Case& c : cases) {
    log_.Clear();
    if (c.value != nullptr)
      setenv("YV_NUM_DOMAINS", c.value, 1);
    else
      unsetenv("YV_NUM_DOMAINS");
    ASSERT_EQ(InitWith(YV_TRANSPORT_POSIX_MASK), 0);
    // Every worker holds one id from the start.
    const int workers = get_yv_ctx()->worker_num;
    std::vector<int> ids;
    // The allocator answers -1 once its bitmap has no free bit, so this loop takes every id the
    // workers left. YvExit then drops the id table, and the next round builds one with its own
    // count.
    for (int id; (id = yv_domain_id_alloc()) >= 0;) ids.push_back(id);
    EXPECT_EQ(static_cast<int>(ids.size()), c.ids - workers) << (c.value ? c.value : "unset");
    EXPECT_EQ(log_.Contains("YV_NUM_DOMAINS"), c.warns) << (c.value ? c.value : "unset");
    YvExit();
  }
}

TEST_F(BufTest, DomainIdsRunOutAndComeBack) {
  ASSERT_EQ(InitWith(YV_TRANSPORT_POSIX_MASK), 0);
  // The workers hold the first ids.
  const int workers = get_yv_ctx()->worker_num;
  for (int w = 0; w < workers; w++) EXPECT_EQ(get_yv_ctx()->workers[w].buf_domain, w);
  std::vector<int> ids;
  for (int i = workers; i < 64; i++) ids.push_back(yv_domain_id_alloc());
  for (int i = workers; i < 64; i++) EXPECT_EQ(ids[i - workers], i);
  EXPECT_EQ(yv_domain_id_alloc(), -1);
  EXPECT_EQ(yv_domain_id_alloc(), -1);
  // Taking id 63 wrapped the search position to 0, so the next search walks up from there and
  // finds 17, the one bit that is set again.
  yv_domain_id_free(17);
  EXPECT_EQ(yv_domain_id_alloc(), 17);
  EXPECT_EQ(yv_domain_id_alloc(), -1);
  yv_domain_id_free(-1);  // out of range: ignored
  yv_domain_id_free(64);
  EXPECT_EQ(yv_domain_id_alloc(), -1);
  YvExit();
  EXPECT_EQ(yv_domain_id_alloc(), -1);  // no id table without a context
}

TEST_F(BufTest, BuffersAreCarvedInSixtyFourByteSteps) {
  Start(1 << 20, "64k");
  yv_buf_t* one = yv_buf_get(3, 1, 11);
  yv_buf_t* sixty_four = yv_buf_get(3, 64, 12);
  // Sizes round up to 64-byte steps: 1 and 64 take one step each and 65 takes two, so the
  // addresses lie 0, 64, 128 and 256 bytes from the first. len still reports the size asked for.
  yv_buf_t* sixty_five = yv_buf_get(3, 65, 13);
  yv_buf_t* next = yv_buf_get(3, 8, 14);
  ASSERT_TRUE(one && sixty_four && sixty_five && next);
  auto* base = static_cast<char*>(one->addr);
  EXPECT_EQ(static_cast<char*>(sixty_four->addr), base + 64);
  EXPECT_EQ(static_cast<char*>(sixty_five->addr), base + 128);
  EXPECT_EQ(static_cast<char*>(next->addr), base + 256);
  EXPECT_EQ(one->len, 1u);
  EXPECT_EQ(sixty_four->len, 64u);
  EXPECT_EQ(one->user_tag, 11u);
  EXPECT_EQ(sixty_four->domain_id, 3);
  EXPECT_EQ(one->chunk, next->chunk);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(base) % 64, 0u);
  EXPECT_GE(base, static_cast<char*>(mem_));
  EXPECT_LT(base, static_cast<char*>(mem_) + (1 << 20));
}

TEST_F(BufTest, AFullChunkNeverOverlapsItsDescriptors) {
  Start(1 << 20, "64k");
  std::vector<yv_buf_t*> bufs;
  for (;;) {
    yv_buf_t* b = yv_buf_get(0, 64, bufs.size());
    ASSERT_NE(b, nullptr);
    if (!bufs.empty() && b->chunk != bufs[0]->chunk) {
      yv_buf_put(b);
      break;
    }
    // Filling the data would overwrite descriptors if the two ranges met, and the tags and lengths
    // checked below would then differ.
    memset(b->addr, 0xAB, 64);
    bufs.push_back(b);
  }
  EXPECT_GE(bufs.size(), 500u);  // 64 KiB holds more than 500 buffers with their descriptors
  for (size_t i = 0; i < bufs.size(); i++) {
    EXPECT_EQ(bufs[i]->user_tag, i);
    EXPECT_EQ(bufs[i]->len, 64u);
    EXPECT_EQ(bufs[i]->addr, static_cast<char*>(bufs[0]->addr) + 64 * i);
  }
  for (yv_buf_t* b : bufs) yv_buf_put(b);
}

TEST_F(BufTest, TheLastPutOfARetiredChunkReturnsItAndTheMaximumKeepsThePeak) {
  Start(1 << 20, "64k");
  std::vector<yv_buf_t*> first;
  yv_buf_t* b = nullptr;
  for (;;) {
    b = yv_buf_get(0, 1000, 0);
    ASSERT_NE(b, nullptr);
    if (!first.empty() && b->chunk != first[0]->chunk) break;
    first.push_back(b);
  }
  // Two chunks are out: the retired one that holds the buffers in first, and the current one that
  // holds b.
  EXPECT_EQ(Stats().cur_used, 2u * 65536);
  for (yv_buf_t* f : first) yv_buf_put(f);
  yv_buf_stats_t s = Stats();
  EXPECT_EQ(s.cur_used, 65536u);
  EXPECT_EQ(s.max_used, 2u * 65536);
  yv_buf_stats_reset();
  EXPECT_EQ(Stats().max_used, 65536u);
  // The current chunk goes back with its last buffer too, and the domain then takes a fresh one.
  yv_buf_put(b);
  EXPECT_EQ(Stats().cur_used, 0u);
  yv_buf_t* again = yv_buf_get(0, 64, 0);
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->addr, again->chunk->start);
  yv_buf_put(again);
}

TEST_F(BufTest, WithoutBufferMemoryNothingIsHandedOut) {
  ASSERT_EQ(InitWith(YV_TRANSPORT_POSIX_MASK), 0);
  EXPECT_EQ(yv_buf_get(0, 64, 0), nullptr);
  EXPECT_EQ(log_.Count("[0] Failed to get chunk(0).\n"), 1);
  EXPECT_EQ(log_.Count("[0] Failed to get buffer (64B).\n"), 1);
  // The fields start at 1 to show that the dump writes zeros over them.
  yv_buf_stats_t s{1, 1};
  EXPECT_EQ(yv_buf_stats_dump(&s), 0);
  EXPECT_EQ(s.cur_used, 0u);
  EXPECT_EQ(s.max_used, 0u);
  EXPECT_EQ(yv_buf_get(-1, 64, 0), nullptr);
  EXPECT_EQ(yv_buf_get(64, 64, 0), nullptr);
  yv_buf_put(nullptr);
}

TEST_F(BufTest, ExhaustionFailsNewChunksAndLeavesExistingBuffersAlone) {
  Start(2 * 65536 + 100, "64k");  // the remainder is not a chunk
  yv_buf_t* a = yv_buf_get(0, 64, 0);
  yv_buf_t* b = yv_buf_get(1, 64, 0);
  ASSERT_TRUE(a && b);
  memset(a->addr, 1, 64);
  EXPECT_EQ(yv_buf_get(2, 64, 0), nullptr);
  EXPECT_EQ(log_.Count("[2] Failed to get chunk(2).\n"), 1);
  EXPECT_EQ(yv_buf_get(0, 64, 0)->chunk, a->chunk);  // domains with a chunk go on
  EXPECT_EQ(static_cast<unsigned char*>(a->addr)[63], 1);
  log_.Clear();
  yv_buf_stats_dump(nullptr);
  // Both chunks are taken, so bits 0 and 1 are clear; the other 62 bits of the word stand for no
  // chunk and were never set.
  EXPECT_EQ(log_.Count("bitmap: 0000000000000000.\n"), 1);
}

TEST_F(BufTest, ARequestNoChunkCanHoldTakesNoChunk) {
  Start(1 << 20, "64k");
  EXPECT_EQ(yv_buf_get(0, 65536, 0), nullptr);
  // The size is rounded up in 64 bits, so UINT32_MAX becomes 4294967296 instead of wrapping to 0,
  // and it is refused like the 65536 above.
  EXPECT_EQ(yv_buf_get(0, UINT32_MAX, 0), nullptr);
  EXPECT_EQ(Stats().cur_used, 0u);
  yv_buf_t* small = yv_buf_get(0, 64, 0);
  ASSERT_NE(small, nullptr);
  yv_domain_id_free(0);
  yv_buf_put(small);  // the chunk comes back although the domain let it go
  log_.Clear();
  EXPECT_EQ(Stats().cur_used, 0u);
  EXPECT_EQ(log_.Count("bitmap: 000000000000ffff.\n"), 1);
}

TEST_F(BufTest, UnregisteredMemoryHandsOutNothingAndASecondRegionIsRefused) {
  Start(1 << 20, "64k");
  yv_mr other{mem_, 1 << 20, 0, YV_MR_FLAG_BUF, 1, 0, {}};
  EXPECT_LT(yv_buf_init(&other), 0);
  ASSERT_NE(yv_buf_get(0, 64, 0), nullptr);
  yv_buf_uninit();
  EXPECT_EQ(yv_buf_get(0, 64, 0), nullptr);  // not from the stale current chunk
  EXPECT_TRUE(log_.Contains("Uninit buf_mr.\n"));
}

TEST_F(BufTest, DomainsOnTheirOwnThreadsShareThePool) {
  Start(64 * 65536, "64k");
  std::vector<std::thread> threads;
  for (int d = 0; d < 4; d++) {
    threads.emplace_back([d] {
      std::vector<yv_buf_t*> held;
      for (int i = 0; i < 20000; i++) {
        yv_buf_t* b = yv_buf_get(d, 100 + (i % 900), i);
        // Each thread keeps to its own domain, because a domain's cursors have no lock; what the
        // threads share is the pool of chunks.
        ASSERT_NE(b, nullptr);
        held.push_back(b);
        if (held.size() == 64) {
          for (yv_buf_t* h : held) yv_buf_put(h);
          held.clear();
        }
      }
      for (yv_buf_t* h : held) yv_buf_put(h);
    });
  }
  for (auto& t : threads) t.join();
  yv_buf_stats_t s = Stats();
  EXPECT_EQ(s.cur_used, 0u);
  EXPECT_LE(s.max_used, 64u * 65536);
}

}  // namespace
}  // namespace quarn::tarn::transport
