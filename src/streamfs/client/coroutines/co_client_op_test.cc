// The operation coroutine base, driven on the test's thread through a client that was never started:
// the retry loop's pauses, limit, map refreshes and immediate retries, the dead client, and the
// parallel seal and query of unsealed chunks against the in-memory chunk store.
#include "streamfs/client/coroutines/co_client_op.h"

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <memory>
#include <set>
#include <vector>

#include "common/log/log_capture_testutil.h"
#include "streamfs/client/client.h"
#include "streamfs/client/client_configs.h"
#include "streamfs/client/client_testutil.h"
#include "streamfs/client/coroutines/co_store.h"

namespace quarn {
namespace tarn {
namespace streamfs {
namespace client {
namespace {

using common::coroutine::CoroutineBase;
using common::testutil::LogCapture;

// Answers its attempts from a script (0 once it runs out), or runs `body` when one is set.
class ScriptedOp : public CoClientOP {
 public:
  ScriptedOp(std::shared_ptr<Client> client, std::weak_ptr<FileSystem> fs, std::deque<err_t> script)
      : CoClientOP(std::move(client), std::move(fs)), script_(std::move(script)) {}

  err_t Entry(std::weak_ptr<CoroutineBase> /*self*/) override {
    ++attempts;
    if (body) return body(this);
    if (script_.empty()) return 0;
    const err_t r = script_.front();
    script_.pop_front();
    return r;
  }
  void OnReachedMaxRetry(err_t result) override { reached = result; }

  std::function<err_t(ScriptedOp*)> body;
  int attempts = 0;
  err_t reached = -1;

 private:
  std::deque<err_t> script_;
};

class CoClientOPTest : public testutil::ClientTest {
 protected:
  void SetUp() override {
    testutil::ClientTest::SetUp();
    client_ = Client::CreateInstance("h");
  }
  void TearDown() override {
    client_->Stop();
    client_.reset();
    testutil::ClientTest::TearDown();
  }

  // Spawns `op` and drives it to its end; its result.
  int Run(const std::shared_ptr<ScriptedOp>& op) {
    int result = -999;
    client_->co_env()->Spawn(std::shared_ptr<CoroutineBase>(op), [&result](CoroutineBase*, int r) { result = r; });
    EXPECT_TRUE(Drive(client_, [&] { return result != -999; }));
    return result;
  }
  std::shared_ptr<ScriptedOp> Op(std::deque<err_t> script, std::weak_ptr<FileSystem> fs = {}) {
    return std::make_shared<ScriptedOp>(client_, std::move(fs), std::move(script));
  }

  std::shared_ptr<Client> client_;
};

TEST_F(CoClientOPTest, TransientFailuresArePausedAndRetriedUpToTheLimit) {
  LogCapture logs;
  auto op = Op({12535, 12535, 12535});
  EXPECT_EQ(Run(op), 0);
  EXPECT_EQ(op->attempts, 4);
  EXPECT_EQ(logs.Count("Op returns r=12535. (retry="), 3);
  EXPECT_EQ(op->reached, -1);

  ClientConfigs::GetInstance()->configs->sfs_client_op_max_retry = 2;
  op = Op({12535, 12535, 12535});
  EXPECT_EQ(Run(op), 12535);
  EXPECT_EQ(op->attempts, 2);
  EXPECT_EQ(op->reached, 12535);
}

TEST_F(CoClientOPTest, UnlistedCodesEndAfterOneAttempt) {
  ClientConfigs::GetInstance()->configs->sfs_client_op_max_retry = 5;
  auto op = Op({12504});
  EXPECT_EQ(Run(op), 12504);
  EXPECT_EQ(op->attempts, 1);
  EXPECT_EQ(op->reached, -1);
}

TEST_F(CoClientOPTest, ImmediateRetryDoesNotSuspend) {
  auto op = Op({12538});
  int result = -999;
  client_->co_env()->Spawn(std::shared_ptr<CoroutineBase>(op), [&result](CoroutineBase*, int r) { result = r; });
  client_->work_queue()->Process(1);  // the start alone: no timer, no second job
  EXPECT_EQ(result, 0);
  EXPECT_EQ(op->attempts, 2);
}

TEST_F(CoClientOPTest, DeadClientEndsBeforeAnyAttempt) {
  client_->SetDead(true);
  auto op = Op({});
  EXPECT_EQ(Run(op), 12537);
  EXPECT_EQ(op->attempts, 0);
}

TEST_F(CoClientOPTest, StaleMapIsRefreshedWithoutUsingAnAttempt) {
  sim::FsMasterSim* master = AddMaster(5);
  client_->SetCurrentMaster(master->name());
  auto fs = std::make_shared<FileSystem>(1, "fs1", store::cc::PoolInfo(), client_, store_);
  ClientConfigs::GetInstance()->configs->sfs_client_op_max_retry = 2;
  LogCapture logs;
  auto op = Op({12613}, fs);
  EXPECT_EQ(Run(op), 0);
  EXPECT_EQ(op->attempts, 2);
  EXPECT_EQ(master->map_fetches(), 1u);
  EXPECT_EQ(logs.Count("Op returns r=12613. We will update map and retry."), 1);
  EXPECT_EQ(fs->GetFsMapVersion(), 7u);

  // Without a file system to refresh, the refresh fails with 12504 and the operation ends.
  op = Op({12607});
  EXPECT_EQ(Run(op), 12504);
  EXPECT_EQ(op->attempts, 1);
}

TEST_F(CoClientOPTest, ParallelSealCollectsEveryChildBeforeItAnswers) {
  // Chunks the store never saw: 12102 seals the one without data and fails the other.
  FileChunkInfo empty{(3ull << 56) | 100, 0, false};
  FileChunkInfo written{(3ull << 56) | 101, 10, false};
  FileChunkInfo sealed{(3ull << 56) | 102, 5, true};
  auto op = Op({});
  err_t sealed_result = -1;
  op->body = [&](ScriptedOp* self) {
    sealed_result = self->SealChunkParallel(store_, {&empty, &written, &sealed}, true);
    return 0;
  };
  EXPECT_EQ(Run(op), 0);
  EXPECT_EQ(sealed_result, 12535);
  EXPECT_TRUE(empty.is_sealed);
  EXPECT_FALSE(written.is_sealed);
  EXPECT_EQ(store_->pending(), 0u);  // no child left behind

  // Allocated chunks seal with their stored length; all sealed: nothing is sent.
  auto alloc = std::make_shared<CoAllocChunk_Store>(store_, 3, 2);
  int allocated = -999;
  client_->co_env()->Spawn(std::shared_ptr<CoroutineBase>(alloc), [&](CoroutineBase*, int r) { allocated = r; });
  ASSERT_TRUE(Drive(client_, [&] { return allocated != -999; }));
  ASSERT_EQ(allocated, 0);
  Inode inode;
  inode.AppendChunks(std::set<uint64_t>(alloc->chunk_ids().begin(), alloc->chunk_ids().end()));
  op = Op({});
  op->body = [&](ScriptedOp* self) {
    sealed_result = self->SealAllUnsealedChunks(store_, inode, true);
    if (sealed_result != 0) return sealed_result;
    return self->SealAllUnsealedChunks(store_, inode, true);
  };
  EXPECT_EQ(Run(op), 0);
  EXPECT_TRUE(inode.chunks[0].is_sealed);
  EXPECT_TRUE(inode.chunks[1].is_sealed);
}

TEST_F(CoClientOPTest, ParallelQueryTakesAMissingChunkAsEmpty) {
  FileChunkInfo missing{(3ull << 56) | 200, 9, false};
  auto op = Op({});
  err_t queried = -1;
  op->body = [&](ScriptedOp* self) {
    queried = self->QueryChunkParallel(store_, {&missing});
    return 0;
  };
  EXPECT_EQ(Run(op), 0);
  EXPECT_EQ(queried, 0);
  EXPECT_EQ(missing.chunk_len, 0u);
  EXPECT_FALSE(missing.is_sealed);

  // No child can be started: the refusal is collected like a failed child.
  ASSERT_TRUE(store_->SetKnob("refuse=SealChunk:-12310").Ok());
  FileChunkInfo chunk{(3ull << 56) | 201, 0, false};
  err_t sealed_result = -1;
  op = Op({});
  op->body = [&](ScriptedOp* self) {
    sealed_result = self->SealChunkParallel(store_, {&chunk}, false);
    return 0;
  };
  EXPECT_EQ(Run(op), 0);
  EXPECT_EQ(sealed_result, 12535);
  EXPECT_FALSE(chunk.is_sealed);
}

}  // namespace
}  // namespace client
}  // namespace streamfs
}  // namespace tarn
}  // namespace quarn
