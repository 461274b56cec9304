// The operation coroutine base of the stream file-system client; see co_client_op.h.
#include "streamfs/client/coroutines/co_client_op.h"

#include <algorithm>

#include "common/error.h"
#include "streamfs/client/client.h"
#include "streamfs/client/client_configs.h"
#include "streamfs/client/coroutines/co_store.h"
#include "tarn_log.h"

namespace quarn {
namespace tarn {
namespace streamfs {
namespace client {

namespace {

// Clamps instead of truncating: 4294967296 cast directly would become 0, which CoEntry takes as
// "no retry limit".
uint32_t ConfiguredU32(uint64_t value) { return static_cast<uint32_t>(std::min<uint64_t>(value, UINT32_MAX)); }

// One chunk of a parallel seal: the record to update and the length the store reports.
struct SealChunkCtx {
  FileChunkInfo* chunk = nullptr;
  uint32_t sealed_len = 0;
};

}  // namespace

// The client is held strongly but the file system only weakly, so a waiting operation does not by
// itself keep the file system alive; SubmitUpdateMapAndWait has to lock it.
CoClientOP::CoClientOP(std::shared_ptr<Client> client, std::weak_ptr<FileSystem> map_fs)
    : map_fs_(std::move(map_fs)), owner_client_(std::move(client)) {}

CoClientOP::~CoClientOP() = default;

uint32_t CoClientOP::RetryPeriodMs() {
  return ConfiguredU32(ClientConfigs::GetInstance()->configs->sfs_client_op_retry_period_ms);
}

uint32_t CoClientOP::MaxRetries() {
  return ConfiguredU32(ClientConfigs::GetInstance()->configs->sfs_client_op_max_retry);
}

// CoEntry tests these results before NeedRetry; they make it refresh the map before it runs Entry
// again.
bool CoClientOP::NeedUpdateMapAndRetry(err_t result) {
  return result == error::kMdsShardIsNotExistInMds || result == error::kMdsReceiveShardVersionIsDifferentMdsShardVer ||
         result == error::kMdsClientInodeShardVersionIsDifferentMdsShard;
}

// Gives the pause in milliseconds and whether to retry at all. A result not listed here ends the
// operation, so a new transient error must be added to be retried.
std::pair<uint32_t, bool> CoClientOP::NeedRetry(err_t result) {
  switch (result) {
    case error::kCsChunkServerAcquireVerifyRecoveryTransactionFail:
      return {ConfiguredU32(ClientConfigs::GetInstance()->configs->cma_seal_txn_timeout_ms), true};
    case error::kCmAllocChunksFails:
    case error::kCmCmaBusy:
    case error::kCcConnectFail:
    case error::kFscOpNeedToBeRetried:
    case error::kMdsWriteInodeToChunkFailedRetryPlease:
    case error::kMdsQueueIsFullRetryLater:
    case error::kMdsCantWriteToAllLogChunkShouldRetry:
    case error::kMdsFsIsLoadingRedoLater:
    case error::kMdsFsIsBusyPleaseTryLater:
    case error::kMdsGetAClientIdNotExitInThe:
      return {RetryPeriodMs(), true};
    case error::kFscOpNeedToBeRetriedImmediately:
      return {0, true};
    default:
      return {0, false};
  }
}

// Runs Entry until it succeeds, fails for good or uses up the limit. Failed map updates count like
// failed Entry calls, and the limit counts attempts, not extra retries: with a limit of 3 and a
// retryable error each time, Entry runs three times. A limit of 0 retries without end.
int CoClientOP::CoEntry(std::weak_ptr<CoroutineBase> self) {
  self_ = self;
  const uint32_t limit = MaxRetries();
  uint32_t failed = 0;
  err_t r = 0;
  bool gave_up = false;
  while (true) {
    // Checked on every turn, so a client that dies during a pause or a map update stops the
    // operation before its next attempt. This exit skips OnReachedMaxRetry.
    if (owner_client_ != nullptr && owner_client_->dead()) return Done(error::kFscClientIsAlreadyDead);
    if (need_update_map_) {
      r = SubmitUpdateMapAndWait();
      if (r == 0) {
        need_update_map_ = false;
        if (limit != 0 && failed >= limit) {
          gave_up = true;
          break;
        }
        // A successful update is not counted as a failure and goes straight on to Entry without a
        // pause.
        continue;
      }
    } else {
      r = Entry(self);
      if (r == 0) return Done(0);
    }
    ++failed;
    uint32_t pause = 0;
    if (NeedUpdateMapAndRetry(r)) {
      TARN_LOG(streamfsclient_logger, warning) << "Op returns r=" << r << ". We will update map and retry.";
      // Stays set until an update succeeds, so a retryable update failure leads to another update
      // and not to Entry with the old map.
      need_update_map_ = true;
      pause = RetryPeriodMs();
    } else {
      const auto [period, retry] = NeedRetry(r);
      if (!retry) {
        gave_up = failed >= limit;
        break;
      }
      pause = period;
    }
    TARN_LOG(streamfsclient_logger, debug) << "Op returns r=" << r << ". (retry=" << failed << ")";
    SleepMs(pause);
    if (limit != 0 && failed >= limit) {
      gave_up = true;
      break;
    }
  }
  if (r != 0 && gave_up) OnReachedMaxRetry(r);
  return Done(r);
}

// Registers a callback with the file system, suspends, and is resumed by that callback. The local
// fs pointer keeps the file system alive for the whole wait, since it holds a pointer to
// map_wait_ctx_.
err_t CoClientOP::SubmitUpdateMapAndWait() {
  std::shared_ptr<FileSystem> fs = map_fs_.lock();
  if (fs == nullptr) return error::kFscFilesystemIsNotMounted;
  std::shared_ptr<CoroutineBase> me = self_.lock();
  if (me == nullptr) throw std::bad_weak_ptr();
  // Taken before the callback is registered, because the callback and Suspend must use the same
  // sign for the resumption to match this wait.
  map_wait_sign_ = common::coroutine::GetSign();
  map_wait_ctx_.wanted_version = WantMapVer();
  const unsigned sign = map_wait_sign_;
  // The waiter holds the coroutine until the file system calls it (nothing else may); the resumption
  // is queued, and the coroutine drops the callback (and with it that hold) once it runs again.
  map_wait_ctx_.callback = [this, me, sign](int r, uint64_t, uint64_t) mutable {
    map_wait_result_ = r;
    std::shared_ptr<CoroutineBase> co = me;
    co->env()->AsyncResume(std::move(co), sign);
  };
  // Leaves the callback's copy as the hold on the coroutine; this local would otherwise live on
  // the coroutine's own stack for the whole suspension.
  me.reset();
  err_t r = fs->UpdateMapAsync(&map_wait_ctx_);
  // Suspend only if the update was accepted; after an error the function returns that code without
  // waiting. The callback stores its result before it queues the resumption, so map_wait_result_
  // is set on waking.
  if (r == 0) {
    Suspend(map_wait_sign_);
    r = map_wait_result_;
  }
  // Also needed when the update was refused: the callback is a member of the coroutine it holds,
  // and that cycle would keep the coroutine alive.
  map_wait_ctx_.callback = nullptr;
  return r;
}

err_t CoClientOP::SealChunk(const cc_wrapper_ref_t& cc, FileChunkInfo* chunk, uint32_t length, bool take_sealed_len) {
  uint32_t sealed_len = 0;
  const err_t r = Call<CoSealChunk_Store>(cc, chunk->chunk_id, length, &sealed_len);
  // An already sealed chunk counts as success, so repeating a seal that had taken effect is
  // harmless. On any other error the record is left unchanged.
  if (r != 0 && r != error::kCsChunkIsAlreadySealed12132) return r;
  if (take_sealed_len) chunk->chunk_len = sealed_len;
  chunk->is_sealed = true;
  return 0;
}

// Starts all the seals, then collects every result even after a failure. Chunks that succeeded are
// marked sealed, so a retry with the same records seals only the rest.
err_t CoClientOP::SealChunkParallel(const cc_wrapper_ref_t& cc, const std::vector<FileChunkInfo*>& chunks,
                                    bool take_sealed_len) {
  std::shared_ptr<CoroutineBase> self = self_.lock();
  if (self == nullptr) throw std::bad_weak_ptr();
  auto collector = common::coroutine::Collector<SealChunkCtx*>::Create(self);
  // Owned here until every child has reported: a child writes its sealed length into its context.
  std::vector<std::unique_ptr<SealChunkCtx>> contexts;
  for (FileChunkInfo* chunk : chunks) {
    if (chunk->is_sealed) continue;
    contexts.push_back(std::make_unique<SealChunkCtx>());
    // The children keep this pointer; it stays valid as the vector grows because each context is
    // its own heap object.
    SealChunkCtx* ctx = contexts.back().get();
    ctx->chunk = chunk;
    collector->AddTarget(std::make_shared<CoSealChunk_Store>(cc, chunk->chunk_id, chunk->chunk_len, &ctx->sealed_len),
                         ctx, 0);
  }
  if (contexts.empty()) return 0;
  err_t failure = 0;
  for (size_t i = 0; i < contexts.size(); ++i) {
    int r = 0;
    SealChunkCtx* ctx = nullptr;
    collector->Collect(r, ctx);
    if (ctx == nullptr) break;
    FileChunkInfo* chunk = ctx->chunk;
    // A missing chunk is accepted only if its recorded length is 0, as there is no data to lose.
    // With a recorded length of 4096 the same result is a failure.
    const bool never_written = (r == error::kCsChunkIsNotExist || r == error::kCsFoundPartiallyPurgedChunkWhichCantBeFixed) &&
                               chunk->chunk_len == 0;
    if (r == 0 || r == error::kCsChunkIsAlreadySealed12132 || never_written) {
      if (take_sealed_len) chunk->chunk_len = ctx->sealed_len;
      chunk->is_sealed = true;
      TARN_LOG(streamfsclient_logger, trace) << "Seal " << *chunk << " with length:" << chunk->chunk_len
                                             << " succeed. final_len=" << chunk->chunk_len;
      continue;
    }
    TARN_LOG(streamfsclient_logger, warning) << "Seal " << *chunk << " with length:" << chunk->chunk_len
                                             << " failed. r=" << r;
    if (failure == 0) {
      // The first failure collected decides the result. The transaction error keeps its code, for
      // which NeedRetry has a longer configured pause; any other becomes kFscOpNeedToBeRetried, so
      // CoEntry retries it whatever the store reported.
      failure = r == error::kCsChunkServerAcquireVerifyRecoveryTransactionFail ? r : error::kFscOpNeedToBeRetried;
    }
  }
  return failure;
}

// The pointers go into inode.chunks, so the list must not be resized or replaced while this call
// is suspended.
err_t CoClientOP::SealAllUnsealedChunks(const cc_wrapper_ref_t& cc, Inode& inode, bool take_sealed_len) {
  std::vector<FileChunkInfo*> unsealed;
  for (FileChunkInfo& chunk : inode.chunks) {
    if (!chunk.is_sealed) unsealed.push_back(&chunk);
  }
  return unsealed.empty() ? 0 : SealChunkParallel(cc, unsealed, take_sealed_len);
}

// The children write length and sealed state straight into the chunk records, so those must
// outlive the call. Sealed chunks are skipped, and one failure does not stop the others from being
// updated.
err_t CoClientOP::QueryChunkParallel(const cc_wrapper_ref_t& cc, const std::vector<FileChunkInfo*>& chunks) {
  std::shared_ptr<CoroutineBase> self = self_.lock();
  if (self == nullptr) throw std::bad_weak_ptr();
  auto collector = common::coroutine::Collector<FileChunkInfo*>::Create(self);
  size_t added = 0;
  for (FileChunkInfo* chunk : chunks) {
    if (chunk->is_sealed) continue;
    collector->AddTarget(
        std::make_shared<CoQueryChunk_Store>(cc, chunk->chunk_id, chunk->chunk_len, &chunk->chunk_len, &chunk->is_sealed),
        chunk, 0);
    ++added;
  }
  err_t failure = 0;
  for (size_t i = 0; i < added; ++i) {
    int r = 0;
    FileChunkInfo* chunk = nullptr;
    collector->Collect(r, chunk);
    if (chunk == nullptr) break;
    if (r == error::kCsChunkIsNotExist) {
      // Allocated but never written.
      chunk->chunk_len = 0;
      chunk->is_sealed = false;
      r = 0;
    }
    if (r == 0) {
      TARN_LOG(streamfsclient_logger, trace) << "Query " << *chunk << " succeed. final_len=" << chunk->chunk_len
                                             << ", is_sealed=" << chunk->is_sealed;
      continue;
    }
    TARN_LOG(streamfsclient_logger, warning) << "Query " << *chunk << " failed. r=" << r;
    // Unlike the parallel seal, this returns the store's first error as it is, so NeedRetry judges
    // the real code.
    if (failure == 0) failure = r;
  }
  return failure;
}

// Refreshes the inode's own records in place; with no unsealed chunk it succeeds without asking
// the store.
err_t CoClientOP::QueryMetaForUnsealedChunks(const cc_wrapper_ref_t& cc, Inode& inode) {
  std::vector<FileChunkInfo*> unsealed;
  for (FileChunkInfo& chunk : inode.chunks) {
    if (!chunk.is_sealed) unsealed.push_back(&chunk);
  }
  return unsealed.empty() ? 0 : QueryChunkParallel(cc, unsealed);
}

}  // namespace client
}  // namespace streamfs
}  // namespace tarn
}  // namespace quarn
