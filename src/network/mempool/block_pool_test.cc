// Tests of the per-thread block pools: order of blocks, limits, returns from the wrong place, life
// cycle, and the record of regions.
#include "network/mempool/block_pool.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>
#include <vector>

#include "common/log/log_capture_testutil.h"
#include "network/network_testutil.h"
#include "network/testing/fake_transport.h"

namespace quarn {
namespace tarn {
namespace network {
namespace mempool {
namespace {

using network::testing::ScopedFakeNetwork;
using network::testutil::RunOnThread;

// Each test runs its pools on fresh threads: pools are per thread and live as long as it.
TEST(BlockPoolTest, HeadPoolHandsOutBlocksInOrderUntilEmpty) {
  ScopedFakeNetwork net;
  RunOnThread([&] {
    BlockPool* pool = BlockPool::GetHeadPool();
    ASSERT_EQ(pool->Init(), 0);
    EXPECT_EQ(pool->Size(), 8192u);
    EXPECT_EQ(pool->Capacity(), 8192);
    const auto regions = net.transport->regions();
    ASSERT_EQ(regions.size(), 1u);
    EXPECT_EQ(regions.begin()->second.len, 2u * 1024 * 1024);
    EXPECT_EQ(regions.begin()->second.flags, 2);

    char* start = static_cast<char*>(pool->region().start);
    for (int i = 0; i < 8192; ++i) {
      void* addr = nullptr;
      int64_t len = 0;
      ASSERT_TRUE(pool->GetMem(44, &addr, &len).Ok()) << i;
      ASSERT_EQ(addr, start + 256 * i);
      ASSERT_EQ(len, 44);
    }
    common::testutil::LogCapture logs;
    void* addr = nullptr;
    int64_t len = 0;
    EXPECT_EQ(pool->GetMem(44, &addr, &len).Code(), -error::kNetBlockPoolIsEmpty);
    EXPECT_EQ(logs.Count("warning|block pool is empty. "), 1);
    pool->Clear();
  });
}

TEST(BlockPoolTest, RequestSizeLimits) {
  ScopedFakeNetwork net;
  RunOnThread([&] {
    BlockPool* head = BlockPool::GetHeadPool();
    ASSERT_EQ(head->Init(), 0);
    void* addr = nullptr;
    int64_t len = -1;
    EXPECT_TRUE(head->GetMem(128, &addr, &len).Ok());
    EXPECT_EQ(head->GetMem(129, &addr, &len).Code(), -error::kNetParameterIsWrong);
    EXPECT_TRUE(head->GetMem(0, &addr, &len).Ok());
    EXPECT_EQ(len, 0);
    EXPECT_EQ(head->Size(), 8190u);

    BlockPool* data = BlockPool::GetDataPool();
    ASSERT_EQ(data->Init(), 0);
    EXPECT_TRUE(data->GetMem(32768, &addr, &len).Ok());
    EXPECT_EQ(data->GetMem(32769, &addr, &len).Code(), -error::kNetParameterIsWrong);
    EXPECT_EQ(net.transport->regions().size(), 2u);
    data->Clear();
    head->Clear();
    EXPECT_TRUE(net.transport->regions().empty());
  });
}

TEST(BlockPoolTest, ReturnedBlockIsMarkedAndComesBackLast) {
  ScopedFakeNetwork net;
  RunOnThread([&] {
    BlockPool* pool = BlockPool::GetHeadPool();
    ASSERT_EQ(pool->Init(), 0);
    void* first = nullptr;
    int64_t len = 0;
    ASSERT_TRUE(pool->GetMem(44, &first, &len).Ok());
    memset(first, 0xAB, 44);
    ASSERT_TRUE(pool->ReturnMem(first).Ok());
    EXPECT_EQ(static_cast<uint8_t*>(first)[0], 0x16);
    EXPECT_EQ(static_cast<uint8_t*>(first)[1], 0x25);
    // The 8191 blocks idle before it come out first.
    for (int i = 0; i < 8191; ++i) {
      void* addr = nullptr;
      ASSERT_TRUE(pool->GetMem(44, &addr, &len).Ok());
      ASSERT_NE(addr, first) << i;
    }
    void* again = nullptr;
    ASSERT_TRUE(pool->GetMem(44, &again, &len).Ok());
    EXPECT_EQ(again, first);
    pool->Clear();
  });
}

TEST(BlockPoolTest, ForeignAddressesAreRefused) {
  ScopedFakeNetwork net;
  void* other_block = nullptr;
  int64_t other_tid = 0;
  std::promise<void> other_ready, test_done;
  // Another thread's pool, kept until this test is done with it.
  std::thread other([&] {
    BlockPool* pool = BlockPool::GetHeadPool();
    ASSERT_EQ(pool->Init(), 0);
    int64_t len = 0;
    ASSERT_TRUE(pool->GetMem(44, &other_block, &len).Ok());
    other_tid = pool->region().tid;
    other_ready.set_value();
    test_done.get_future().wait();
    pool->Clear();
  });
  other_ready.get_future().wait();
  RunOnThread([&] {
    BlockPool* pool = BlockPool::GetHeadPool();
    ASSERT_EQ(pool->Init(), 0);
    char* start = static_cast<char*>(pool->region().start);
    common::testutil::LogCapture logs;
    EXPECT_EQ(pool->ReturnMem(start + 100).Code(), -error::kNetParameterIsWrong);
    EXPECT_EQ(logs.Count("thread id is not match"), 0);
    EXPECT_EQ(logs.Count("the buf address is not belong to region, return addr : "), 1);

    EXPECT_EQ(pool->ReturnMem(other_block).Code(), -error::kNetParameterIsWrong);
    const auto records = logs.Messages();
    ASSERT_EQ(records.size(), 3u);
    ASSERT_NE(other_tid, pool->region().tid);
    EXPECT_EQ(records[1], "thread id is not match. return's buf tid: " + std::to_string(other_tid) +
                              " now tid: " + std::to_string(pool->region().tid));
    EXPECT_EQ(records[2].find("the buf address is not belong to region"), 0u) << records[2];
    EXPECT_EQ(pool->Size(), 8192u);
    pool->Clear();
  });
  test_done.set_value();
  other.join();
}

TEST(BlockPoolTest, LifeCycle) {
  ScopedFakeNetwork net;
  RunOnThread([&] {
    BlockPool* pool = BlockPool::GetHeadPool();
    void* addr = nullptr;
    int64_t len = 0;
    EXPECT_EQ(pool->GetMem(44, &addr, &len).Code(), -error::kNetBlockPoolIsNotInitYet);
    EXPECT_EQ(pool->ReturnMem(addr).Code(), -error::kNetBlockPoolIsNotInitYet);

    const size_t records = g_region_vec.Size();
    ASSERT_EQ(pool->Init(), 0);
    void* region = pool->region().start;
    ASSERT_EQ(pool->Init(), 0);  // kept
    EXPECT_EQ(pool->region().start, region);
    EXPECT_EQ(net.transport->regions().size(), 1u);
    EXPECT_EQ(g_region_vec.Size(), records + 1);
    EXPECT_EQ(g_region_vec.GetTid(region), pool->region().tid);
    EXPECT_TRUE(pool->GetMem(44, &addr, &len).Ok());
    EXPECT_EQ(pool->Size(), 8191u);

    pool->Clear();
    EXPECT_EQ(pool->GetMem(44, &addr, &len).Code(), -error::kNetBlockPoolIsNotInitYet);
    EXPECT_EQ(net.transport->unregistered().size(), 1u);
    EXPECT_EQ(g_region_vec.Size(), records);  // the freed region names no owner any more
    ASSERT_EQ(pool->Init(), 0);  // a fresh registration and its record
    EXPECT_EQ(pool->Size(), 8192u);
    EXPECT_EQ(g_region_vec.Size(), records + 1);
    pool->Clear();
    EXPECT_EQ(g_region_vec.Size(), records);
  });
}

// A pool's memory is freed on Clear and may come back as another thread's region; a refused return
// must then name that thread, never the one whose pool is gone.
TEST(BlockPoolTest, ReusedMemoryIsTracedToItsCurrentOwner) {
  ScopedFakeNetwork net;
  int64_t first_tid = 0;
  void* first_region = nullptr;
  RunOnThread([&] {
    BlockPool* pool = BlockPool::GetHeadPool();
    ASSERT_EQ(pool->Init(), 0);
    first_tid = pool->region().tid;
    first_region = pool->region().start;
    pool->Clear();
  });
  EXPECT_EQ(g_region_vec.GetTid(first_region), 0);

  // Another pool's region over the same memory, as a reusing allocator would place it; its owner is a
  // thread id no test thread has.
  const Region reused{first_region, 2u * 1024 * 1024, 7, 1, 2};
  g_region_vec.Push(reused);
  RunOnThread([&] {
    BlockPool* pool = BlockPool::GetHeadPool();
    ASSERT_EQ(pool->Init(), 0);
    common::testutil::LogCapture logs;
    EXPECT_EQ(pool->ReturnMem(static_cast<char*>(first_region) + 100).Code(), -error::kNetParameterIsWrong);
    EXPECT_EQ(logs.Count("thread id is not match. return's buf tid: 1 "), 1);
    EXPECT_EQ(logs.Count("return's buf tid: " + std::to_string(first_tid) + " "), 0);
    pool->Clear();
  });
  g_region_vec.Remove(first_region);
}

TEST(BlockPoolTest, InitFailures) {
  RunOnThread([] {
    EXPECT_EQ(BlockPool::GetHeadPool()->Init(), -error::kNetIsNotInited);  // no transport facade
    ScopedFakeNetwork net;
    net.transport->ScriptRegisterResults({-1709});
    common::testutil::LogCapture logs;
    EXPECT_EQ(BlockPool::GetHeadPool()->Init(), -error::kNetRegisterMemoryFailed);
    EXPECT_EQ(logs.Count("register mem failed! error no: -1709"), 1);
    // The pool stays unset and may be set up later.
    EXPECT_EQ(BlockPool::GetHeadPool()->Init(), 0);
    BlockPool::GetHeadPool()->Clear();
  });
}

TEST(BlockPoolTest, ClearAfterTheTransportWentFreesWithoutIt) {
  auto* net = new ScopedFakeNetwork;
  RunOnThread([&] {
    BlockPool* pool = BlockPool::GetHeadPool();
    ASSERT_EQ(pool->Init(), 0);
    delete net;
    pool->Clear();
    void* addr = nullptr;
    int64_t len = 0;
    EXPECT_EQ(pool->GetMem(44, &addr, &len).Code(), -error::kNetBlockPoolIsNotInitYet);
  });
}

TEST(RegionVecTest, OldestRecordHoldingTheAddressWins) {
  RegionVec v;
  char mem[400];
  v.Push(Region{mem, 100, 1, 11, 2});
  v.Push(Region{mem, 50, 2, 22, 2});  // a later region over the same memory
  v.Push(Region{mem + 200, 100, 3, 33, 2});
  EXPECT_EQ(v.GetTid(mem + 10), 11);
  EXPECT_EQ(v.GetTid(mem + 99), 11);
  EXPECT_EQ(v.GetTid(mem + 100), 0);
  EXPECT_EQ(v.GetTid(mem + 200), 33);
  EXPECT_EQ(v.GetTid(mem + 300), 0);
  v.Clear();
  EXPECT_EQ(v.GetTid(mem), 0);
}

TEST(RegionVecTest, RemoveDropsOnlyTheRecordStartingThere) {
  RegionVec v;
  char mem[400];
  v.Push(Region{mem, 100, 1, 11, 2});
  v.Push(Region{mem + 200, 100, 3, 33, 2});
  v.Remove(mem + 10);  // inside a region, not its start
  v.Remove(mem + 100);
  EXPECT_EQ(v.Size(), 2u);
  v.Remove(mem);
  EXPECT_EQ(v.GetTid(mem + 10), 0);
  EXPECT_EQ(v.GetTid(mem + 200), 33);
  v.Push(Region{mem, 100, 4, 44, 2});  // the memory comes back to another thread
  EXPECT_EQ(v.GetTid(mem + 10), 44);
}

}  // namespace
}  // namespace mempool
}  // namespace network
}  // namespace tarn
}  // namespace quarn
