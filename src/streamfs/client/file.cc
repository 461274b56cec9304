// An open file of the stream file-system client and its operation coroutines (read, positional read,
// append, close); see file.h.
#include "streamfs/client/file.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>

#include "common/error.h"
#include "streamfs/client/client.h"
#include "streamfs/client/client_configs.h"
#include "streamfs/client/coroutines/co_client_op.h"
#include "streamfs/client/coroutines/co_mds.h"
#include "streamfs/client/coroutines/co_store.h"
#include "streamfs/client/filesystem.h"
#include "tarn_log.h"

namespace quarn {
namespace tarn {
namespace streamfs {
namespace client {

namespace {

using common::coroutine::CoroutineBase;

// Measured in whole milliseconds and compared with a strict greater-than, so a request that took
// 50.9 ms counts as 50 and is not logged as slow.
constexpr int64_t kSlowIoMs = 50;

// The pointer is looked up again on every use and not stored, so a setting changed at run time is
// seen the next time an operation reads it.
const common::Configs* Configs() { return ClientConfigs::GetInstance()->configs.get(); }

// Saturates instead of cutting off the high bits: a configured 5000000000 becomes 4294967295,
// where a plain cast would give 705032704.
uint32_t ConfiguredU32(uint64_t value) { return static_cast<uint32_t>(std::min<uint64_t>(value, UINT32_MAX)); }

int64_t ElapsedMs(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since).count();
}

// The metadata server's answers that say it is out of reach for now: an inode update waits and tries
// again on them.
bool MdsUnavailable(err_t r) {
  return r == error::kCcConnectFail || r == error::kMdsFsIsBusyPleaseTryLater || r == error::kMdsFsIsLoadingRedoLater;
}

}  // namespace

// ---------------------------------------------------------------------------------------------------
// Operation base

// One file operation: the state check and state changes around each attempt, the completion of the
// context, and the two lookups every file operation needs.
template <typename Ctx>
class CoFileOp : public CoClientOP {
 public:
  // The base is built first, so it reads the client and the file system from the parameters before
  // they are moved from. After that, client_ must come from ctx_, because ctx is already empty by
  // then.
  CoFileOp(std::shared_ptr<Ctx> ctx, std::shared_ptr<File> file)
      : CoClientOP(ctx->client, file->weak_fs()), ctx_(std::move(ctx)), client_(ctx_->client), file_(std::move(file)) {}

  // The lease is checked before the state, so a lost lease is reported even for a busy file. Both
  // early returns skip SetStateFinish on purpose: it would set a file to idle that another
  // operation has marked busy, or end a read that was not counted. From SetStateStart on there is
  // one way out, so start and finish stay paired in each attempt.
  err_t Entry(std::weak_ptr<CoroutineBase> self) override {
    if (const err_t lost = LeaseCheck(); lost != 0) return OnLeaseLost(lost);
    const err_t refused = StateCheck();
    if (refused != 0) return refused;
    SetStateStart();
    const err_t r = OpEntry(std::move(self));
    SetStateFinish();
    return r;
  }

  // The result is stored before the callback runs, so the callback can read it from the context. A
  // context without a callback is allowed; CoRead relies on that for its inner positional read.
  err_t Done(err_t r) override {
    ctx_->ret = r;
    if (ctx_->callback) ctx_->callback(ctx_.get(), ctx_->arg);
    return r;
  }

 protected:
  virtual err_t OpEntry(std::weak_ptr<CoroutineBase> self) = 0;
  // The error that refuses the attempt, 0 to run it: only an idle file without reads in flight.
  virtual err_t StateCheck() {
    // Any state but idle refuses the attempt with the error that StateToError gives for it. Reads
    // do not show in the state, so their count is tested separately; otherwise an append or a
    // close could start under a running read.
    if (file_->state() != kFileIdle) return File::StateToError(file_->state());
    if (file_->reads_in_flight() != 0) return error::kFscFileIsReading;
    return 0;
  }
  virtual void SetStateStart() = 0;
  virtual void SetStateFinish() { file_->set_state(kFileIdle); }
  // The file was opened under a client id the client no longer holds: 12537.
  virtual err_t OnLeaseLost(err_t lost) { return lost; }

  // 12537 once the id the file was opened under is gone (a lost lease, and maybe a new grant): no request
  // of this file may reach a server under another id, where it would act on another client's open.
  err_t LeaseCheck() {
    const uint64_t now_id = client_->lease_info().client_id;
    if (!client_->dead() && now_id == file_->opened_client_id()) return 0;
    TARN_LOG(streamfsclient_logger, warning) << "Inode " << file_->inode().i_no << " was opened under client id "
                                             << file_->opened_client_id() << ", whose lease is lost (client id now "
                                             << now_id << "); the operation is refused.";
    return error::kFscClientIsAlreadyDead;
  }

  // Callers keep the returned reference in a local, so the file system object stays alive across
  // the requests and sleeps that follow. The error is nonzero exactly when the pointer is null.
  std::pair<std::shared_ptr<FileSystem>, err_t> GetFsRef() {
    std::shared_ptr<FileSystem> fs = file_->fs();
    if (fs == nullptr) {
      TARN_LOG(streamfsclient_logger, warning) << "Filesystem is already unmounted.";
      return {nullptr, error::kFscFilesystemIsNotMounted};
    }
    return {fs, 0};
  }

  err_t GetInodeShardInfo(const std::shared_ptr<FileSystem>& fs, inode_no_t i_no, InodesShardInfo& shard) {
    // Entry has checked the lease already, but an attempt may have slept or waited for a server
    // since then. The check is repeated because the client id read below goes into the request.
    if (const err_t lost = LeaseCheck(); lost != 0) return lost;
    PathInfo info;
    if (!fs->InodeNumMapping(i_no, info)) {
      TARN_LOG(streamfsclient_logger, warning) << "Get inode shard info of i_no: " << i_no << " failed.";
      return error::kFscGetMdsInfoForParticularInodeShardFailed;
    }
    // The shard carries the current client id, which LeaseCheck has just found equal to the one
    // the file was opened under.
    shard.FromMapPathInfo(&info, fs->fs_id(), client_->lease_info().client_id);
    return 0;
  }

  std::shared_ptr<Ctx> ctx_;
  std::shared_ptr<Client> client_;
  std::shared_ptr<File> file_;
};

// ---------------------------------------------------------------------------------------------------
// Reads

class CoPRead : public CoFileOp<PReadAsyncContext> {
 public:
  using CoFileOp::CoFileOp;

  struct Segment {
    uint32_t len = 0;
    uint32_t chunk_ofs = 0;
    FileChunkInfo* chunk = nullptr;
  };

  // The part of the read at file offset `ofs` that one chunk holds, at most `max_len` bytes.
  Segment NextIO(uint64_t ofs, uint32_t max_len) {
    // Example: with chunks of 100 and 50 bytes, offset 120 maps to offset 20 in the second chunk.
    // For max_len 64 the segment is min(64, 50 - 20) = 30 bytes, so it does not cross into a
    // following chunk.
    const auto [chunk_ofs, chunk] = file_->MapFileOfs(ofs);
    if (chunk == nullptr) {
      TARN_LOG(streamfsclient_logger, debug) << "Cannot map offset=" << ofs << " to file(i_no=" << file_->inode().i_no
                                             << ")" << ", return null.";
      // The null chunk in the default Segment is how OpEntry learns that the offset lies at or
      // past the end of the file.
      return {};
    }
    return {std::min(max_len, chunk->chunk_len - chunk_ofs), chunk_ofs, chunk};
  }

 protected:
  // Reads are counted, never written into the state (file.h).
  err_t StateCheck() override { return 0; }
  // The base StateCheck cannot be used for this class: CoRead has already counted itself when it
  // calls its CoPRead child, which would then be refused with kFscFileIsReading.
  void SetStateStart() override { file_->ReadStarted(); }
  void SetStateFinish() override { file_->ReadEnded(); }

  err_t OpEntry(std::weak_ptr<CoroutineBase> /*self*/) override {
    // A configured size of 0 is raised to 1. Segments of 0 bytes would succeed without lowering
    // len, and the loop would not end.
    const uint32_t limit = std::max<uint32_t>(1, ConfiguredU32(Configs()->sfs_client_max_read_io_size));
    uint32_t len = ctx_->len;
    auto [fs, r] = GetFsRef();
    if (r != 0) return r;
    // Each attempt starts over from the beginning of the request, so bytes counted by an earlier
    // attempt must not stay in the result.
    ctx_->done_len = 0;
    const inode_no_t i_no = file_->inode().i_no;
    // Example: chunks of 100 and 50 bytes, offset 120, length 60, limit above 60. The first
    // segment reads 30 bytes, the next offset 150 maps to no chunk, and the loop ends with
    // done_len 30 and result 0. Reading past the end is a short read, not an error.
    while (len != 0) {
      const Segment seg = NextIO(ctx_->offset + ctx_->done_len, std::min(len, limit));
      if (seg.chunk == nullptr) break;
      const auto start = std::chrono::steady_clock::now();
      uint32_t got = 0;
      r = Call<CoReadChunk_Store>(fs->cc_wrapper(), seg.chunk->chunk_id, seg.chunk_ofs, seg.len,
                                  BufSeek(ctx_->buf, ctx_->done_len), &got);
      const int64_t ms = ElapsedMs(start);
      if (ms > kSlowIoMs) {
        TARN_LOG_LIMIT(streamfsclient_logger, warning, 10, 1)
            << ms << "ms was costed for PREAD. inode_no = " << i_no << " data_length = " << seg.len << " ret = " << r;
      }
      if (r != 0) {
        TARN_LOG(streamfsclient_logger, warning) << "Failed to read " << seg.len << "bytes from "
                                                 << static_cast<const void*>(seg.chunk) << ". offset=" << seg.chunk_ofs;
        // The store's own code appears only in the log above if the request was slow; the caller
        // of this attempt sees the retry code whatever the cause was.
        return error::kFscOpNeedToBeRetried;
      }
      if (got != seg.len) {
        TARN_LOG(streamfsclient_logger, warning) << "Expected to read " << seg.len << " bytes from "
                                                 << static_cast<const void*>(seg.chunk) << " but " << got
                                                 << " bytes returned. offset=" << seg.chunk_ofs;
        // The chunk is recorded as holding these bytes, so fewer of them is an error and not an
        // end of file. The partial segment is not added to done_len.
        return error::kFscBadReadLength;
      }
      ctx_->done_len += got;
      if (got == len) break;
      len -= got;
    }
    TARN_LOG(streamfsclient_logger, debug) << "Read " << ctx_->done_len << " from file(i_no=" << i_no
                                           << "). offset=" << ctx_->offset << ", request_len=" << ctx_->len;
    return 0;
  }
};

class CoRead : public CoFileOp<ReadAsyncContext> {
 public:
  using CoFileOp::CoFileOp;

 protected:
  // A sequential read counts as a read from its start, so that nothing slips in before its positional
  // read has started.
  void SetStateStart() override { file_->ReadStarted(); }
  void SetStateFinish() override { file_->ReadEnded(); }

  err_t OpEntry(std::weak_ptr<CoroutineBase> /*self*/) override {
    // The sequential read runs as a positional read from the current position. The inner context
    // has no callback, so the caller is told once, by the Done of this operation and not by that
    // of the child.
    auto pread = std::make_shared<PReadAsyncContext>(client_);
    ctx_->ToPReadCtx(pread.get(), file_->pos());
    pread->callback = nullptr;
    pread->file = file_;
    auto child = std::make_shared<CoPRead>(pread, file_);
    const err_t r = Call(std::shared_ptr<CoroutineBase>(std::move(child)));
    // The count is copied on failure too, but the position moves only on success, and then by the
    // bytes really read. A failed read can thus be repeated from the same place.
    ctx_->done_len = pread->done_len;
    if (r == 0) file_->set_pos(file_->pos() + pread->done_len);
    return r;
  }
};

// ---------------------------------------------------------------------------------------------------
// Append

class CoAppend : public CoFileOp<AppendAsyncContext> {
 public:
  using CoFileOp::CoFileOp;

 protected:
  void SetStateStart() override { file_->set_state(kFileAppending); }

  err_t OpEntry(std::weak_ptr<CoroutineBase> self) override {
    // Kept for AllocChunk, which needs an owning pointer to this coroutine. It is weak because a
    // strong reference held by the object itself would keep it alive forever.
    self_ = self;
    const uint32_t limit = std::max<uint32_t>(1, ConfiguredU32(Configs()->sfs_client_max_append_io_size));
    const inode_no_t i_no = file_->inode().i_no;
    TARN_LOG(streamfsclient_logger, debug) << "Start to append inode(id=" << i_no << ").";
    if (file_->mode() != kFileOpenReadWrite) {
      TARN_LOG(streamfsclient_logger, warning) << "Error open mode found when appending inode(id=" << i_no << ").";
      return error::kFscNoWriteAuth;
    }
    // Unlike a read, an append goes on where the last attempt stopped, since those bytes are in
    // the file already. With len 100 and done_len 60, 40 bytes remain and the first segment is
    // taken from buffer offset 60.
    uint32_t remaining = ctx_->len - ctx_->done_len;
    const uint32_t capacity = file_->PoolMaxChunkSize();
    if (remaining != 0 && capacity == 0) {
      // Segments of 0 bytes would take new chunks without end.
      TARN_LOG(streamfsclient_logger, error) << "Data pool " << file_->pool_info().pool_id
                                             << " has chunk size 0. Appending inode(id=" << i_no << ") refused.";
      return error::kFscStreamfsClientInternalError;
    }
    while (remaining != 0) {
      // Bounding a segment by the capacity means that an empty chunk can hold it, which
      // GetWriteAbleChunk asserts and needs in order to finish.
      const uint32_t n = std::min({limit, capacity, remaining});
      const uint32_t ofs = ctx_->len - remaining;
      FileChunkInfo* chunk = nullptr;
      err_t r = GetWriteAbleChunk(&chunk, n);
      if (r != 0) return r;
      r = AppendChunk(chunk, n, BufSeek(ctx_->buf, ofs));
      if (r == 0) {
        TARN_LOG(streamfsclient_logger, trace) << "Append " << n << " bytes of data to " << file_->inode()
                                               << ". ofs=" << ofs << ", " << *chunk;
        remaining -= n;
        file_->mutable_inode().UpdateModifyTime();
        ctx_->done_len += n;
        cont_failures_ = 1;
        // A chunk with room left stays in use for the next segment. Only a full one goes on to be
        // sealed below.
        if (chunk->chunk_len < capacity) continue;
      } else {
        TARN_LOG(streamfsclient_logger, warning) << "Failed to append " << n << " bytes of data to " << file_->inode()
                                                 << " returns r=" << r << ". ofs=" << ofs << ", " << *chunk;
        // The store has no such chunk to append to, so the free chunks that the file system keeps
        // are dropped as well, and later segments get newly allocated ones.
        if (r == error::kCcNoChunkToBeAppended) {
          std::shared_ptr<FileSystem> fs = file_->fs();
          if (fs != nullptr) fs->CleanFreeChunks();
        }
        ++cont_failures_;
      }
      // The chunk is full or failed: seal it so that later segments go to another one.
      const uint32_t max_cont = ConfiguredU32(Configs()->sfs_client_max_cont_retry_of_append);
      TARN_LOG(streamfsclient_logger, trace) << "Append " << n << " bytes of data to " << file_->inode()
                                             << " returns r=" << r
                                             << ". We need to switch another one to append file data." << " ofs="
                                             << ofs << ", " << *chunk;
      const uint32_t before = chunk->chunk_len;
      auto [fs, fs_r] = GetFsRef();
      if (fs_r != 0) return fs_r;
      // The result is not needed to go on. After a successful append the chunk is at capacity, so
      // File::GetWriteAbleChunk skips it whether the seal worked or not; after a failed one the
      // attempt ends below with a retry code.
      TrySealChunk(fs->cc_wrapper(), chunk, 0, true);
      // Example: the chunk held 100 bytes, a segment of 50 failed, and the seal reports 130. Then
      // 30 bytes count as done and the next attempt continues after them, so they are not written
      // twice. The bound by remaining keeps the unsigned subtraction from wrapping.
      if (chunk->chunk_len > before) {
        // Bytes of the failed segment that reached the chunk are part of the file now.
        const uint32_t grown = std::min(chunk->chunk_len - before, remaining);
        ctx_->done_len += grown;
        remaining -= grown;
      }
      // With a limit of 3, a first append that keeps failing returns the immediate code for
      // failures 1 and 2 and the ordinary retry code from the third on. After any success the
      // counter is 1, so only one failure gets the immediate code.
      if (r != 0) {
        return cont_failures_ < max_cont ? error::kFscOpNeedToBeRetriedImmediately : error::kFscOpNeedToBeRetried;
      }
    }
    TARN_LOG(streamfsclient_logger, trace) << "Appending " << ctx_->len << " bytes to inode(id=" << i_no
                                           << ") finished.";
    return 0;
  }

 private:
  // A chunk with room for `write_len` bytes, taking and recording a new one when none has.
  err_t GetWriteAbleChunk(FileChunkInfo** out, uint32_t write_len) {
    TARN_ASSERT(write_len <= file_->PoolMaxChunkSize());
    // Each round either returns a chunk, returns an error, or changes the inode and looks again:
    // it seals a chunk that cannot be used or adds a new one, which the next round then finds.
    while (true) {
      if (FileChunkInfo* oversized = file_->GetOversizedChunk(); oversized != nullptr) {
        // A peer recorded more bytes than a chunk holds: nothing may be appended to it.
        TARN_LOG(streamfsclient_logger, warning) << *oversized << " is longer than the chunk size "
                                                 << file_->PoolMaxChunkSize() << ". It is sealed and passed over.";
        auto [fs, r] = GetFsRef();
        if (r != 0) return r;
        r = TrySealChunk(fs->cc_wrapper(), oversized, oversized->chunk_len, false);
        if (r != 0) return r;
        continue;
      }
      FileChunkInfo* chunk = file_->GetWriteAbleChunk();
      if (chunk != nullptr) {
        // The subtraction cannot wrap, as File::GetWriteAbleChunk returns only chunks shorter than
        // the maximum. Example: maximum 64, chunk length 50, segment 20: only 14 bytes are free,
        // so the chunk is sealed at 50 and the search goes on.
        if (file_->PoolMaxChunkSize() - chunk->chunk_len >= write_len) {
          if (out != nullptr) *out = chunk;
          return 0;
        }
        // Too little room: the rest of the chunk stays empty.
        auto [fs, r] = GetFsRef();
        if (r != 0) return r;
        r = TrySealChunk(fs->cc_wrapper(), chunk, chunk->chunk_len, false);
        if (r != 0) return r;
        continue;
      }
      // The new chunk is first added to a copy, and the metadata server must accept that copy
      // before the file's own inode changes. On failure the file does not list a chunk that the
      // server has not recorded.
      Inode grown = file_->inode();
      auto [fs, r] = GetFsRef();
      if (r != 0) return r;
      std::set<uint64_t> ids;
      r = GetFreeChunks(fs, ids, 1);
      if (r != 0) return r;
      grown.AppendChunks(ids);
      r = TryUpdateInode(grown);
      if (r != 0) {
        if (MdsUnavailable(r)) TARN_LOG(streamfsclient_logger, error) << "Update inode timeout";
        return r;
      }
      TARN_LOG(streamfsclient_logger, info) << "New chunks have appended and inode has updated to mds. inode:" << grown;
      file_->AppendChunksToInode(ids);
    }
  }

  err_t AppendChunk(FileChunkInfo* chunk, uint32_t len, const void* data) {
    const auto start = std::chrono::steady_clock::now();
    auto [fs, r] = GetFsRef();
    if (r != 0) return r;
    // The recorded chunk length is the offset of the append, so it must match the length in the
    // store.
    r = Call<CoAppendChunk_Store>(fs->cc_wrapper(), chunk->chunk_id, chunk->chunk_len, len, data);
    const int64_t ms = ElapsedMs(start);
    if (ms > kSlowIoMs) {
      TARN_LOG_LIMIT(streamfsclient_logger, warning, 10, 1)
          << ms << "ms was costed for APPEND. inode_no = " << file_->inode().i_no << " data_length = " << len
          << " ret = " << r;
    }
    // The chunk pointer refers into the file's inode, so this also lengthens the file for later
    // reads. A chunk found sealed is marked so that it is not picked again.
    if (r == 0) chunk->chunk_len += len;
    if (r == error::kCsChunkIsAlreadySealed) chunk->is_sealed = true;
    return r;
  }

  err_t TrySealChunk(const cc_wrapper_ref_t& cc, FileChunkInfo* chunk, uint32_t len, bool take_sealed_len) {
    const uint32_t attempts = ConfiguredU32(Configs()->sfs_client_max_close_retry);
    const uint32_t pause = ConfiguredU32(Configs()->sfs_client_op_retry_period_ms);
    // A pause follows every failed try, the last one included. With a configured count of 0 no
    // seal is tried and the error is returned.
    for (uint32_t i = 0; i < attempts; ++i) {
      if (SealChunk(cc, chunk, len, take_sealed_len) == 0) return 0;
      SleepMs(pause);
    }
    TARN_LOG(streamfsclient_logger, error) << "Failed to seal " << *chunk << " after " << attempts << " attempts.";
    return error::kFscStreamfsClientInternalError;
  }

  err_t TryUpdateInode(const Inode& inode) {
    uint32_t left = ConfiguredU32(Configs()->sfs_client_op_max_retry);
    const uint32_t pause = ConfiguredU32(Configs()->sfs_client_op_retry_period_ms);
    auto [fs, r] = GetFsRef();
    if (r != 0) return r;
    // The shard is looked up anew in each round, which also repeats the lease check after the
    // sleep. A retry setting of 3 gives up to 4 requests, as left is tested before it is lowered.
    // Any answer other than an unavailable server, success included, ends the loop.
    while (true) {
      InodesShardInfo shard;
      r = GetInodeShardInfo(fs, inode.i_no, shard);
      if (r != 0) return r;
      r = Call<CoDealUpdateInodeRequestBRPC_MDS>(shard, inode);
      if (!MdsUnavailable(r)) return r;
      SleepMs(pause);
      if (left == 0) return r;
      --left;
    }
  }

  err_t GetFreeChunks(const std::shared_ptr<FileSystem>& fs, std::set<uint64_t>& ids, uint32_t count) {
    err_t r = fs->GetFreeChunk(ids, count);
    // The allocation reports only a result code; the ids come from GetFreeChunk alone. If the
    // cache is empty again by the time this coroutine resumes, another allocation is requested.
    while (r == error::kFscNoChunkInMetacache) {
      r = AllocChunk(fs, count);
      if (r != 0) return r;
      r = fs->GetFreeChunk(ids, count);
    }
    if (r != 0) {
      TARN_LOG(streamfsclient_logger, error) << "GetFreeChunk returns unexpected value";
      return r;
    }
    return 0;
  }

  // Waits for the file system's allocation. The waiter holds the coroutine until the file system calls
  // it; the resumption is queued, and the coroutine drops the callback (with that hold) once it runs.
  err_t AllocChunk(const std::shared_ptr<FileSystem>& fs, uint32_t count) {
    std::shared_ptr<CoroutineBase> me = self_.lock();
    if (me == nullptr) throw std::bad_weak_ptr();
    // The sign is taken before the request goes out, so the callback resumes exactly the wait that
    // starts in Suspend below.
    wait_sign_ = common::coroutine::GetSign();
    const unsigned sign = wait_sign_;
    alloc_wait_.chunk_num = count;
    alloc_wait_.callback = [this, me, sign](int r) mutable {
      alloc_result_ = r;
      // A copy is moved into AsyncResume and the captured pointer stays, so the coroutine is still
      // held while the callback runs.
      std::shared_ptr<CoroutineBase> co = me;
      co->env()->AsyncResume(std::move(co), sign);
    };
    me.reset();
    // While the coroutine waits, other operations on the file are refused with
    // kFscInAllocatingChunks instead of kFscFileIsAppending.
    file_->set_state(kFileAllocating);
    err_t r = fs->AllocChunkAsync(&alloc_wait_);
    if (r == 0) {
      Suspend(wait_sign_);
      file_->set_state(kFileAppending);
      r = alloc_result_;
    }
    // The coroutine owns alloc_wait_, and the callback in it owns the coroutine. Clearing it
    // breaks that cycle, also when the allocation was refused and no callback will come.
    alloc_wait_.callback = nullptr;
    return r;
  }

  // A member and not a local of AllocChunk, because the file system is given its address and uses
  // it until the callback.
  FileSystem::WaitChunkAllocCtx alloc_wait_;
  uint32_t wait_sign_ = 0;
  err_t alloc_result_ = 0;
  // 0 at first, 1 after every appended segment, one more after every failed one; kept across attempts.
  uint32_t cont_failures_ = 0;
  std::weak_ptr<CoroutineBase> self_;
};

// ---------------------------------------------------------------------------------------------------
// Close

class CoClose : public CoFileOp<CloseFileAsyncContext> {
 public:
  using CoFileOp::CoFileOp;

  uint32_t MaxRetries() override { return ConfiguredU32(Configs()->sfs_client_max_close_retry); }
  void OnReachedMaxRetry(err_t /*r*/) override {
    TARN_LOG(streamfsclient_logger, error) << "Close failed. It's may casuse a deadlock of inode.";
  }

 protected:
  void SetStateStart() override { file_->set_state(kFileClosing); }
  // final_state_ stays idle until the server has released the open, so a failed close leaves the
  // file usable and the close can be tried again.
  void SetStateFinish() override { file_->set_state(final_state_); }
  // The servers forgot the open with the lost id: the descriptor is given back here, nothing is sent.
  err_t OnLeaseLost(err_t lost) override {
    // Entry returns right after this method without calling SetStateFinish, so the closed state
    // has to be set here.
    file_->set_state(kFileClosed);
    client_->RemoveOpenedFile(ctx_->fd);
    if (std::shared_ptr<FileSystem> mounted = file_->fs(); mounted != nullptr) {
      mounted->RemoveOpenedInode(file_->inode().i_no, file_->mode());
    }
    return lost;
  }

  err_t OpEntry(std::weak_ptr<CoroutineBase> /*self*/) override {
    const uint32_t fd = ctx_->fd;
    const inode_no_t i_no = file_->inode().i_no;
    auto [fs, r] = GetFsRef();
    if (r != 0) return r;
    InodesShardInfo shard;
    r = GetInodeShardInfo(fs, i_no, shard);
    if (r != 0) return r;
    const FileOpenMode mode = file_->mode();
    if (mode == kFileOpenReadWrite) {
      // Sealing at close fixes the chunk lengths and stores them with the metadata server; the
      // other way leaves the chunks unsealed. Files opened in another mode skip both.
      r = Configs()->sfs_client_seal_at_close ? SealAndStore(fs, shard) : ReleaseUnsealed(fs);
      if (r != 0) return r;
    }
    r = Call<CoDealCloseFileBRPC_MDS>(shard, file_->inode(), mode);
    // If the inode is gone or the client is not among its references, the server holds no open to
    // release, and the close counts as done.
    if (r != 0 && r != error::kMdsInodeIsNotExist && r != error::kMdsTheClientIdIsNotInTheRefs) return r;
    final_state_ = kFileClosed;
    client_->RemoveOpenedFile(fd);
    if (std::shared_ptr<FileSystem> mounted = file_->fs(); mounted != nullptr) mounted->RemoveOpenedInode(i_no, mode);
    TARN_LOG(streamfsclient_logger, info) << "Close inode: " << file_->inode() << " finished.";
    return 0;
  }

 private:
  err_t SealAndStore(const std::shared_ptr<FileSystem>& fs, const InodesShardInfo& shard) {
    // The seal comes first because it can change the chunk lengths in the inode, and the update
    // below must send the final ones.
    err_t r = SealAllUnsealedChunks(fs->cc_wrapper(), file_->mutable_inode(), true);
    if (r != 0) return r;
    r = Call<CoDealUpdateInodeRequestBRPC_MDS>(shard, file_->inode());
    // When another client is already writing the inode, its update is given up and the close
    // continues.
    return r == error::kMdsInodeIsWritingByOtherClient ? 0 : r;
  }

  // Lets the chunk client forget the unsealed chunks; they stay unsealed in the store, and the next
  // open learns their ends from there.
  err_t ReleaseUnsealed(const std::shared_ptr<FileSystem>& fs) {
    const uint32_t tries = ConfiguredU32(Configs()->sfs_client_clean_chunk_retry_count);
    const uint32_t pause = ConfiguredU32(Configs()->sfs_client_clean_chunk_retry_period_ms);
    for (const FileChunkInfo& chunk : file_->inode().chunks) {
      // With 0 tries configured, no chunk is released and the method succeeds.
      if (chunk.is_sealed || tries == 0) continue;
      err_t r = 0;
      for (uint32_t i = 0; i < tries; ++i) {
        // The chunk client returns negative codes while the error constants are positive, hence
        // the absolute value. Only a chunk with I/O still in flight is worth waiting for; any
        // other answer ends the tries at once.
        r = std::abs(fs->cc_wrapper()->ClearAllocatedChunk(chunk.chunk_id));
        if (r != error::kCcChunkHaveInflightingIo) break;
        SleepMs(pause);
      }
      if (r != 0) {
        TARN_LOG(streamfsclient_logger, warning) << "Failed to clean " << chunk << ". r=" << r;
        return r;
      }
    }
    return 0;
  }

  FileState final_state_ = kFileIdle;
};

// ---------------------------------------------------------------------------------------------------
// File

namespace {
// Returns 0 when the client is already gone. The constructor keeps the value for the life of the
// file, and LeaseCheck compares it with the current id.
uint64_t CurrentClientId(const std::weak_ptr<Client>& client) {
  std::shared_ptr<Client> held = client.lock();
  return held == nullptr ? 0 : held->lease_info().client_id;
}
}  // namespace

File::File(const std::weak_ptr<Client>& client, const std::shared_ptr<FileSystem>& fs, const Inode& inode)
    : client_(client),
      fs_(fs),
      pool_info_(fs != nullptr ? fs->data_pool() : store::cc::PoolInfo()),
      opened_client_id_(CurrentClientId(client)),
      inode_(inode) {}

// Returns 0 even when nothing could be started. The error then goes into the context and through
// the callback, as Done would deliver it, so callers have one place to look for results.
template <typename Ctx>
int File::Start(const std::shared_ptr<Ctx>& ctx, std::shared_ptr<CoroutineBase> co) {
  std::shared_ptr<Client> client = ctx->client;
  const int r = client == nullptr ? error::kFscClientIsAlreadyReleased : client->co_env()->Spawn(std::move(co), nullptr);
  if (r != 0) {
    ctx->ret = r;
    if (ctx->callback) ctx->callback(ctx.get(), ctx->arg);
  }
  return 0;
}

// The file must be owned by a shared_ptr. The context and the coroutine both hold it, so it
// outlives the operation even if the caller drops its own reference.
int File::ReadAsync(const std::shared_ptr<ReadAsyncContext>& ctx) {
  ctx->file = shared_from_this();
  return Start(ctx, std::make_shared<CoRead>(ctx, ctx->file));
}

int File::PReadAsync(const std::shared_ptr<PReadAsyncContext>& ctx) {
  ctx->file = shared_from_this();
  return Start(ctx, std::make_shared<CoPRead>(ctx, ctx->file));
}

int File::AppendAsync(const std::shared_ptr<AppendAsyncContext>& ctx) {
  ctx->file = shared_from_this();
  return Start(ctx, std::make_shared<CoAppend>(ctx, ctx->file));
}

int File::CloseAsync(const std::shared_ptr<CloseFileAsyncContext>& ctx) {
  ctx->file = shared_from_this();
  return Start(ctx, std::make_shared<CoClose>(ctx, ctx->file));
}

// Runs the callback before returning, without a coroutine. The offset is not compared with the
// file length: a sequential read from past the end succeeds with 0 bytes.
int File::Seek(const std::shared_ptr<SeekAsyncContext>& ctx) {
  pos_ = ctx->offset;
  ctx->ret = 0;
  if (ctx->callback) ctx->callback(ctx.get(), ctx->arg);
  return 0;
}

int File::Tell(const std::shared_ptr<TellAsyncContext>& ctx) {
  ctx->pos = pos_;
  ctx->ret = 0;
  if (ctx->callback) ctx->callback(ctx.get(), ctx->arg);
  return 0;
}

// Walks the chunks and takes each length off the offset. With lengths 100, 0 and 50, offset 100
// gives {0, third chunk} and offset 150 gives a null chunk. The cast loses nothing, since ofs is
// below a 32-bit length there.
std::pair<uint32_t, FileChunkInfo*> File::MapFileOfs(uint64_t ofs) {
  for (FileChunkInfo& chunk : inode_.chunks) {
    if (chunk.chunk_len == 0) continue;
    if (ofs < chunk.chunk_len) return {static_cast<uint32_t>(ofs), &chunk};
    ofs -= chunk.chunk_len;
  }
  return {0, nullptr};
}

uint64_t File::GetFileLength() const { return inode_.FileLen(); }

// Returns the first match, as a pointer into the inode, so what the caller changes is changed in
// the file. A chunk of exactly the maximum size is found neither here nor by GetOversizedChunk: it
// is full but valid.
FileChunkInfo* File::GetWriteAbleChunk() {
  for (FileChunkInfo& chunk : inode_.chunks) {
    if (!chunk.is_sealed && chunk.chunk_len < PoolMaxChunkSize()) return &chunk;
  }
  return nullptr;
}

FileChunkInfo* File::GetOversizedChunk() {
  for (FileChunkInfo& chunk : inode_.chunks) {
    if (!chunk.is_sealed && chunk.chunk_len > PoolMaxChunkSize()) return &chunk;
  }
  return nullptr;
}

void File::AppendChunksToInode(const std::set<uint64_t>& chunk_ids) { inode_.AppendChunks(chunk_ids); }

int32_t File::StateToError(int32_t state) {
  switch (state) {
    case kFileIdle:
      return 0;
    case kFileAllocating:
      return error::kFscInAllocatingChunks;
    case kFileAppending:
      return error::kFscFileIsAppending;
    case kFileReading:
      return error::kFscFileIsReading;
    case kFileClosing:
      return error::kFscFileIsClosing;
    case kFileClosed:
      return error::kFscFileIsNotOpened;
    default:
      return error::kFscStreamfsClientInternalError;
  }
}

}  // namespace client
}  // namespace streamfs
}  // namespace tarn
}  // namespace quarn
