// Hooks (order, stopping, full lists, repeated priorities, deregistration) and the ring (limits, bursts,
// index wrap, many producers and consumers, allocation).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "network/transport/internal.h"
#include "network/transport/transport_testutil.h"

namespace quarn::tarn::transport {
namespace {

using testutil::LogCapture;

// Appends its priority to the vector passed as first argument; answers Result.
template <int Priority, int Result = YV_HOOK_CONTINUE>
int Rec(void* a, void*, void*, void*, void*) {
  // The first argument must be the vector that HookTest::Run passes; a Rec hook run with nullptr
  // there would crash.
  static_cast<std::vector<int>*>(a)->push_back(Priority);
  return Result;
}

// Gives each test a fresh table without a context, so hooks that a test leaves registered end with
// it.
class HookTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(yv_hooks_init(nullptr), 0); }
  void TearDown() override { yv_hooks_clean(nullptr); }
  // Returns the labels of the hooks that ran, in order; the list's own answer goes to result when
  // one is given.
  std::vector<int> Run(int type, int* result = nullptr) {
    std::vector<int> order;
    int r = yv_hook_run(type, &order, nullptr, nullptr, nullptr, nullptr);
    if (result != nullptr) *result = r;
    return order;
  }
  LogCapture log_;
};

TEST_F(HookTest, HooksRunByDescendingPriorityWhateverTheRegistrationOrder) {
  const yv_hook_t h0 = {Rec<0>, YV_HOOK_TYPE_PRE_RECV_DONE, 0};
  const yv_hook_t h90 = {Rec<90>, YV_HOOK_TYPE_PRE_RECV_DONE, 90};
  const yv_hook_t h100 = {Rec<100>, YV_HOOK_TYPE_PRE_RECV_DONE, 100};
  std::vector<std::vector<yv_hook_t>> orders = {{h0, h100, h90}, {h100, h90, h0}, {h90, h0, h100}};
  for (const auto& records : orders) {
    ASSERT_EQ(yv_hooks_register(records.data(), static_cast<int>(records.size())), 0);
    int result = 0;
    EXPECT_EQ(Run(YV_HOOK_TYPE_PRE_RECV_DONE, &result), (std::vector<int>{100, 90, 0}));
    EXPECT_EQ(result, YV_HOOK_CONTINUE);
    // Needed for the next round: with the priorities still taken, its records would count as
    // repeats and be ignored.
    yv_hooks_deregister(records.data(), static_cast<int>(records.size()));
    EXPECT_TRUE(Run(YV_HOOK_TYPE_PRE_RECV_DONE).empty());
  }
}

TEST_F(HookTest, EmptyListsContinueAndAHandlingHookEndsTheRun) {
  int result = 0;
  EXPECT_TRUE(Run(YV_HOOK_TYPE_RETURN_MEM, &result).empty());
  EXPECT_EQ(result, YV_HOOK_CONTINUE);

  const yv_hook_t hooks[] = {{Rec<100>, YV_HOOK_TYPE_RETURN_MEM, 100},
                             {Rec<0, 7>, YV_HOOK_TYPE_RETURN_MEM, 0},
                             {Rec<50, -1748>, YV_HOOK_TYPE_RETURN_MEM, 50}};
  ASSERT_EQ(yv_hooks_register(hooks, 3), 0);
  EXPECT_EQ(Run(YV_HOOK_TYPE_RETURN_MEM, &result), (std::vector<int>{100, 50}));
  EXPECT_EQ(result, -1748);
  // Other types are untouched.
  EXPECT_TRUE(Run(YV_HOOK_TYPE_POST_RECV_DONE, &result).empty());
  // The first value past the valid types is answered before any list is touched.
  EXPECT_EQ(yv_hook_run(YV_HOOK_TYPE_NUM, nullptr, nullptr, nullptr, nullptr, nullptr), YV_HOOK_CONTINUE);
}

TEST_F(HookTest, AFifthHookIsRefusedAndTheFourBeforeItStay) {
  const yv_hook_t hooks[] = {{Rec<1>, YV_HOOK_TYPE_EXIT, 1},
                             {Rec<2>, YV_HOOK_TYPE_EXIT, 2},
                             {Rec<3>, YV_HOOK_TYPE_EXIT, 3},
                             {Rec<4>, YV_HOOK_TYPE_EXIT, 4},
                             {Rec<5>, YV_HOOK_TYPE_EXIT, 5}};
  // The first four records fill the slots one by one; the fifth finds neither room nor an equal
  // priority.
  EXPECT_EQ(yv_hooks_register(hooks, 5), -1700);
  EXPECT_EQ(log_.Count("Failed to register hook caused not enough memory, type 10.\n"), 1);
  EXPECT_EQ(Run(YV_HOOK_TYPE_EXIT), (std::vector<int>{4, 3, 2, 1}));
}

TEST_F(HookTest, ARepeatedPriorityWarnsAndIsIgnoredTheNextRecordsStillRegister) {
  const yv_hook_t hooks[] = {{Rec<90>, YV_HOOK_TYPE_PRE_SEND_DONE, 90},
                             {Rec<91>, YV_HOOK_TYPE_PRE_SEND_DONE, 90},
                             {Rec<0>, YV_HOOK_TYPE_PRE_SEND_DONE, 0}};
  EXPECT_EQ(yv_hooks_register(hooks, 3), 0);
  EXPECT_EQ(log_.Count("Hook 5 priority 90 double register.\n"), 1);
  EXPECT_EQ(Run(YV_HOOK_TYPE_PRE_SEND_DONE), (std::vector<int>{90, 0}));
}

TEST_F(HookTest, ANewPriorityTakesTheSlotOfADeregisteredMiddleHook) {
  const yv_hook_t three[] = {{Rec<100>, YV_HOOK_TYPE_PRE_RECV_DONE, 100},
                             {Rec<90>, YV_HOOK_TYPE_PRE_RECV_DONE, 90},
                             {Rec<0>, YV_HOOK_TYPE_PRE_RECV_DONE, 0}};
  ASSERT_EQ(yv_hooks_register(three, 3), 0);
  // Leaves 100 and 0 with the gap between them closed, so two slots are free at the end.
  yv_hooks_deregister(&three[1], 1);
  EXPECT_EQ(Run(YV_HOOK_TYPE_PRE_RECV_DONE), (std::vector<int>{100, 0}));

  const yv_hook_t more[] = {{Rec<50>, YV_HOOK_TYPE_PRE_RECV_DONE, 50},
                            {Rec<7>, YV_HOOK_TYPE_PRE_RECV_DONE, 7}};
  ASSERT_EQ(yv_hooks_register(more, 2), 0);  // four live hooks fit again
  EXPECT_EQ(Run(YV_HOOK_TYPE_PRE_RECV_DONE), (std::vector<int>{100, 50, 7, 0}));
  // Deregistration needs function and priority both.
  const yv_hook_t wrong = {Rec<50>, YV_HOOK_TYPE_PRE_RECV_DONE, 49};
  // The function matches but 49 is not its priority, so all four hooks stay.
  yv_hooks_deregister(&wrong, 1);
  EXPECT_EQ(Run(YV_HOOK_TYPE_PRE_RECV_DONE).size(), 4u);
}

TEST_F(HookTest, ATypeOutOfRangeIsRefused) {
  const yv_hook_t bad = {Rec<1>, YV_HOOK_TYPE_NUM, 1};
  EXPECT_EQ(yv_hooks_register(&bad, 1), -1741);
  // With a count of 0 the bad record is not looked at.
  EXPECT_EQ(yv_hooks_register(&bad, 0), 0);
}

// Uses no fixture because it needs the table to be absent; HookTest's TearDown removes it after
// each of its tests.
TEST(HookTableTest, RegisteringWithoutATableFailsAndRunningContinues) {
  LogCapture log;
  const yv_hook_t h = {Rec<1>, YV_HOOK_TYPE_EXIT, 1};
  EXPECT_EQ(yv_hooks_register(&h, 1), -1700);
  EXPECT_EQ(yv_hook_run(YV_HOOK_TYPE_EXIT, nullptr, nullptr, nullptr, nullptr, nullptr), YV_HOOK_CONTINUE);
}

struct RingDeleter {
  void operator()(yv_ring* r) const { yv_ring_free(r); }
};
using RingPtr = std::unique_ptr<yv_ring, RingDeleter>;

// Makes a recognisable pointer from a number. The ring only stores and returns it, and it must not
// be dereferenced.
void* Value(uintptr_t v) { return reinterpret_cast<void*>(v); }

TEST(RingTest, HoldsExactlyItsCapacity) {
  RingPtr ring(yv_ring_create(4096));
  ASSERT_NE(ring, nullptr);
  // Twice as many slots as entries allowed: the capacity sets the limit, not the size.
  EXPECT_EQ(ring->size, 8192u);
  EXPECT_EQ(ring->mask, 8191u);
  for (uintptr_t i = 1; i <= 4096; i++) ASSERT_EQ(yv_ring_enqueue(ring.get(), Value(i)), 0) << i;
  EXPECT_EQ(yv_ring_enqueue(ring.get(), Value(4097)), -1);
  EXPECT_EQ(yv_ring_count(ring.get()), 4096u);
  void* out = nullptr;
  ASSERT_EQ(yv_ring_dequeue(ring.get(), &out), 0);
  EXPECT_EQ(out, Value(1));
  // One entry taken out makes room for exactly one more.
  EXPECT_EQ(yv_ring_enqueue(ring.get(), Value(4097)), 0);
  EXPECT_EQ(yv_ring_enqueue(ring.get(), Value(4098)), -1);
}

TEST(RingTest, ABurstTakesWhatIsThereInOrder) {
  RingPtr ring(yv_ring_create(128));
  void* out[64];
  EXPECT_EQ(yv_ring_dequeue_burst(ring.get(), out, 64), 0u);
  void* one = nullptr;
  EXPECT_EQ(yv_ring_dequeue(ring.get(), &one), -1);
  for (uintptr_t i = 1; i <= 10; i++) ASSERT_EQ(yv_ring_enqueue(ring.get(), Value(i)), 0);
  // Asking for 64 with 10 present gives 10 and does not wait for more.
  ASSERT_EQ(yv_ring_dequeue_burst(ring.get(), out, 64), 10u);
  for (uintptr_t i = 0; i < 10; i++) EXPECT_EQ(out[i], Value(i + 1));
  EXPECT_EQ(yv_ring_count(ring.get()), 0u);
}

TEST(RingTest, IndicesWrapAroundTheSlotsAndTheirThirtyTwoBits) {
  RingPtr ring(yv_ring_create(3));
  ASSERT_EQ(ring->size, 4u);
  // Start just below the 32-bit wrap of the free-running indices.
  ring->prod_head = ring->prod_tail = ring->cons_head = ring->cons_tail = 0xFFFFFFF0u;
  uintptr_t next_in = 1, next_out = 1;
  for (int round = 0; round < 100; round++) {
    while (yv_ring_enqueue(ring.get(), Value(next_in)) == 0) next_in++;
    ASSERT_EQ(yv_ring_count(ring.get()), 3u);
    void* out[2];
    uint32_t n = yv_ring_dequeue_burst(ring.get(), out, 2);
    ASSERT_EQ(n, 2u);
    // Order is checked across the wrap too: differences of unsigned indices stay right, and the
    // size of 4 divides 2^32, so the masked slots follow on without a jump.
    for (uint32_t i = 0; i < n; i++) EXPECT_EQ(out[i], Value(next_out++));
  }
  EXPECT_LT(ring->prod_head, 0xFFFFFFF0u);  // the indices did wrap
}

TEST(RingTest, FourProducersAndFourConsumersPassEveryValueOnce) {
  constexpr uint32_t kValues = 1000000;
  constexpr int kThreads = 4;
  RingPtr ring(yv_ring_create(1024));
  std::vector<std::atomic<uint8_t>> seen(kValues);
  std::atomic<uint32_t> consumed{0};
  std::vector<std::thread> threads;
  for (int p = 0; p < kThreads; p++) {
    threads.emplace_back([&, p] {
      // Each producer takes every fourth number from its own start, so no value is sent twice. The
      // ring gets v + 1, which keeps 0 from becoming a null pointer.
      for (uint32_t v = p; v < kValues; v += kThreads) {
        while (yv_ring_enqueue(ring.get(), Value(v + 1)) != 0) std::this_thread::yield();
      }
    });
  }
  for (int c = 0; c < kThreads; c++) {
    threads.emplace_back([&, c] {
      void* out[8];
      // Bursts of 1 to 4 mix single and grouped claims of the head.
      uint32_t burst = 1 + c;
      // An empty ring does not mean the end, as producers may still be running; only the shared
      // total does.
      while (consumed.load() < kValues) {
        uint32_t n = yv_ring_dequeue_burst(ring.get(), out, burst);
        if (n == 0) {
          std::this_thread::yield();
          continue;
        }
        for (uint32_t i = 0; i < n; i++) seen[reinterpret_cast<uintptr_t>(out[i]) - 1]++;
        // Added after the values are marked, so a total of kValues means that every mark is made.
        consumed += n;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(consumed.load(), kValues);
  uint32_t wrong = 0;
  // Counts lost values (0) and repeated ones (2 or more) alike.
  for (uint32_t v = 0; v < kValues; v++) wrong += seen[v].load() == 1 ? 0 : 1;
  EXPECT_EQ(wrong, 0u);
}

TEST(RingTest, AllocationChecksTheAlignmentAndTheCapacity) {
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(yv_alloc_ring_aligned(100, 3), nullptr);
  // The capacity check refuses this before any size is worked out.
  EXPECT_EQ(yv_ring_create(1u << 31), nullptr);
  std::string out = ::testing::internal::GetCapturedStdout();
  // Both messages go straight to standard output, not through the log handler, hence the capture.
  EXPECT_EQ(out, "yv_alloc_ring_aligned(): Invalid alignment: 3\nCannot reserve memory\n");
  for (unsigned align : {0u, 64u, 4096u}) {
    void* mem = yv_alloc_ring_aligned(100, align);
    ASSERT_NE(mem, nullptr);
    // 0 falls back to 64, so the expected alignment is never below a cache line.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(mem) % std::max(align, 64u), 0u);
    // The block comes from posix_memalign, so plain free releases it.
    free(mem);
  }
  RingPtr zero(yv_ring_create(0));
  ASSERT_NE(zero, nullptr);
  // Capacity 0 gives one slot, but the ring is full from the start: 0 entries in use already equal
  // the capacity.
  EXPECT_EQ(yv_ring_enqueue(zero.get(), Value(1)), -1);
}

}  // namespace
}  // namespace quarn::tarn::transport
