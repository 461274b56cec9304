// The chunk-store request coroutines against the in-memory chunk store: refusals, completed failures,
// what each request copies out, the background-I/O flag, the byte and latency counters, and completions
// whose hand-over the environment refuses (resumed from a timer, nothing lost or leaked).
#include "streamfs/client/coroutines/co_store.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/buffer/block_budget_testutil.h"
#include "common/log/log_capture_testutil.h"
#include "streamfs/client/client_configs.h"
#include "streamfs/client/coroutines/co_env_testutil.h"
#include "streamfs/client/perf.h"
#include "tests/sim/sim_chunk_store.h"

namespace quarn {
namespace tarn {
namespace streamfs {
namespace client {
namespace {

class CoStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = std::make_shared<sim::SimChunkStore>();
    store::cc::PoolInfo pool;
    pool.pool_id = 3;
    pool.pool_name = "p3";
    store_->AddPool(pool);
  }

  // Runs `co` to its end: starts it, then completes requests until it has ended.
  int Run(std::shared_ptr<common::coroutine::CoroutineBase> co) {
    int result = -999;
    env_.Spawn(std::move(co), [&result](common::coroutine::CoroutineBase*, int r) { result = r; });
    for (int i = 0; i < 100 && result == -999; ++i) {
      env_.Drain();
      store_->ProcessCompletion(10);
      env_.Drain();
      while (env_.FireTimer()) {
      }
    }
    return result;
  }

  uint64_t Samples(const char* counter) { return ThreadPerf::GetInstance()->GetCounter(counter)->Samples(); }

  testutil::ManualEnv env_;
  std::shared_ptr<sim::SimChunkStore> store_;
};

TEST_F(CoStoreTest, OpenAllocateAppendSealQueryRead) {
  store::cc::PoolInfo info;
  ASSERT_EQ(Run(std::make_shared<CoOpenPool_Store>(store_, 3, &info)), 0);
  EXPECT_EQ(info.pool_name, "p3");
  auto alloc = std::make_shared<CoAllocChunk_Store>(store_, 3, 2);
  ASSERT_EQ(Run(alloc), 0);
  ASSERT_EQ(alloc->chunk_ids().size(), 2u);
  const uint64_t chunk = alloc->chunk_ids()[0];
  EXPECT_EQ(chunk >> 56, 3u);

  const std::string bytes = "hello world";
  ASSERT_EQ(Run(std::make_shared<CoAppendChunk_Store>(store_, chunk, 0, bytes.size(), bytes.data())), 0);
  // Not at the chunk's length: refused by the store, the code's sign turned.
  EXPECT_EQ(Run(std::make_shared<CoAppendChunk_Store>(store_, chunk, 3, 1, "x")), 12101);

  char dest[5] = {};
  uint32_t got = 0;
  ASSERT_EQ(Run(std::make_shared<CoReadChunk_Store>(store_, chunk, 6, 5, dest, &got)), 0);
  EXPECT_EQ(std::string(dest, 5), "world");
  EXPECT_EQ(got, 5u);
  ASSERT_TRUE(store_->SetKnob("short=2").Ok());
  ASSERT_EQ(Run(std::make_shared<CoReadChunk_Store>(store_, chunk, 0, 5, nullptr, &got)), 0);
  EXPECT_EQ(got, 2u);

  uint32_t sealed_length = 0;
  ASSERT_EQ(Run(std::make_shared<CoSealChunk_Store>(store_, chunk, 11, &sealed_length)), 0);
  EXPECT_EQ(sealed_length, 11u);
  uint32_t length = 0;
  bool sealed = false;
  ASSERT_EQ(Run(std::make_shared<CoQueryChunk_Store>(store_, chunk, 11, &length, &sealed)), 0);
  EXPECT_EQ(length, 11u);
  EXPECT_TRUE(sealed);
}

TEST_F(CoStoreTest, RefusedAndFailedRequests) {
  common::testutil::LogCapture logs;
  const uint64_t before = Samples("cc_open_pool_lat");
  ASSERT_TRUE(store_->SetKnob("refuse=OpenPool:-12310").Ok());
  store::cc::PoolInfo info;
  info.pool_name = "kept";
  EXPECT_EQ(Run(std::make_shared<CoOpenPool_Store>(store_, 3, &info)), 12310);
  EXPECT_EQ(logs.Count("Failed to submit 'OpenPool' request to ChunkClient with r=-12310"), 1);
  EXPECT_EQ(info.pool_name, "kept");
  EXPECT_EQ(Samples("cc_open_pool_lat"), before);

  ASSERT_TRUE(store_->SetKnob("fail=ReadChunk:-12302").Ok());
  const uint64_t read_bytes = Samples("cc_read");
  uint32_t got = 7;
  EXPECT_EQ(Run(std::make_shared<CoReadChunk_Store>(store_, 99, 0, 10, nullptr, &got)), 12302);
  EXPECT_EQ(got, 0u);  // the (empty) data of the failed read
  EXPECT_EQ(Samples("cc_read"), read_bytes + 1);
  EXPECT_EQ(logs.Count("Failed to call ChunkClient interface 'ReadChunk' with r=-12302"), 1);
}

// An append whose bytes cannot all be copied into the request (the buffer domain of the thread is used
// up) ends with 12300 and submits nothing: no prefix reaches the chunk.
TEST_F(CoStoreTest, AnAppendWhoseBytesCannotBeCopiedSendsNothing) {
  common::testutil::LogCapture logs;
  auto alloc = std::make_shared<CoAllocChunk_Store>(store_, 3, 1);
  ASSERT_EQ(Run(alloc), 0);
  const uint64_t chunk = alloc->chunk_ids()[0];
  const std::string bytes(3 * common::ioslice::kDefaultBlockSize, 'w');
  const uint64_t appended = Samples("cc_append");
  {
    const common::testutil::ScopedBlockBudget budget(1);
    EXPECT_EQ(Run(std::make_shared<CoAppendChunk_Store>(store_, chunk, 0, bytes.size(), bytes.data())), 12300);
  }
  EXPECT_EQ(logs.Count("Failed to prepare 'AppendChunk' request for ChunkClient with r=-12300"), 1);
  EXPECT_EQ(Samples("cc_append"), appended);
  uint32_t length = 7;
  bool sealed = true;
  ASSERT_EQ(Run(std::make_shared<CoQueryChunk_Store>(store_, chunk, 0, &length, &sealed)), 0);
  EXPECT_EQ(length, 0u);
  // With the blocks there, the whole append lands.
  ASSERT_EQ(Run(std::make_shared<CoAppendChunk_Store>(store_, chunk, 0, bytes.size(), bytes.data())), 0);
  ASSERT_EQ(Run(std::make_shared<CoQueryChunk_Store>(store_, chunk, 0, &length, &sealed)), 0);
  EXPECT_EQ(length, bytes.size());
}

TEST_F(CoStoreTest, BackgroundFlagOnReadsAndAppendsOnly) {
  auto alloc = std::make_shared<CoAllocChunk_Store>(store_, 3, 1);
  ASSERT_EQ(Run(alloc), 0);
  const uint64_t chunk = alloc->chunk_ids()[0];
  ASSERT_EQ(Run(std::make_shared<CoAppendChunk_Store>(store_, chunk, 0, 1, "a")), 0);
  ASSERT_EQ(Run(std::make_shared<CoReadChunk_Store>(store_, chunk, 0, 1, nullptr, nullptr)), 0);
  ClientConfigs::GetInstance()->configs->sfs_client_use_backgroud_io = false;
  ASSERT_EQ(Run(std::make_shared<CoReadChunk_Store>(store_, chunk, 0, 1, nullptr, nullptr)), 0);
  ClientConfigs::GetInstance()->configs->sfs_client_use_backgroud_io = true;
  EXPECT_EQ(store_->io_flags(), (std::vector<uint64_t>{kIoBackground, kIoBackground, 0}));
}

TEST_F(CoStoreTest, RefusedHandOversResumeFromATimer) {
  auto alloc = std::make_shared<CoAllocChunk_Store>(store_, 3, 1);
  int result = -999;
  env_.Spawn(alloc, [&result](common::coroutine::CoroutineBase*, int r) { result = r; });
  env_.Drain();
  env_.refuse_run = 12530;  // the work queue is full
  store_->ProcessCompletion(10);
  EXPECT_EQ(result, -999);
  env_.refuse_run = 0;
  ASSERT_TRUE(env_.FireTimer());
  EXPECT_EQ(result, 0);
  EXPECT_EQ(alloc->chunk_ids().size(), 1u);
}

// The bridge counts a request as awaited from its submission until its coroutine has taken the
// completion, a hand-over the environment refused included; a refused submission is not awaited after.
TEST_F(CoStoreTest, ARequestIsAwaitedUntilItsCoroutineHasTakenTheCompletion) {
  auto alloc = std::make_shared<CoAllocChunk_Store>(store_, 3, 1);
  int result = -999;
  env_.Spawn(alloc, [&result](common::coroutine::CoroutineBase*, int r) { result = r; });
  EXPECT_FALSE(store_->AwaitsCompletions());
  env_.Drain();
  EXPECT_TRUE(store_->AwaitsCompletions());
  env_.refuse_run = 12530;  // the work queue is full: the resumption waits for a timer
  store_->ProcessCompletion(10);
  env_.refuse_run = 0;
  EXPECT_TRUE(store_->AwaitsCompletions());
  ASSERT_TRUE(env_.FireTimer());
  EXPECT_EQ(result, 0);
  EXPECT_FALSE(store_->AwaitsCompletions());

  common::testutil::LogCapture logs;
  ASSERT_TRUE(store_->SetKnob("refuse=OpenPool:-12310").Ok());
  store::cc::PoolInfo info;
  EXPECT_EQ(Run(std::make_shared<CoOpenPool_Store>(store_, 3, &info)), 12310);
  EXPECT_FALSE(store_->AwaitsCompletions());
}

}  // namespace
}  // namespace client
}  // namespace streamfs
}  // namespace tarn
}  // namespace quarn
