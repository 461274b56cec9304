// A mounted stream file system: map, map refresh, free-chunk supply, opened inodes, unmount; see
// filesystem.h.
#include "streamfs/client/filesystem.h"

#include <algorithm>

#include "common/assertion.h"
#include "common/error.h"
#include "streamfs/client/client.h"
#include "streamfs/client/client_configs.h"
#include "streamfs/client/coroutines/co_master.h"
#include "streamfs/client/coroutines/co_store.h"
#include "tarn_log.h"

namespace quarn {
namespace tarn {
namespace streamfs {
namespace client {

namespace {

using common::coroutine::CoroutineBase;

std::string TrimTrailingSlashes(const std::string& path) {
  const size_t last = path.find_last_not_of('/');
  return last == std::string::npos ? std::string() : path.substr(0, last + 1);
}

uint64_t ChunkAllocBatch() { return ClientConfigs::GetInstance()->configs->sfs_client_chunk_alloc_num; }

}  // namespace

FileSystem::FileSystem(uint32_t fs_id, const std::string& fs_name, const store::cc::PoolInfo& data_pool,
                       const std::weak_ptr<Client>& client, const std::shared_ptr<ChunkClientWrapper>& cc_wrapper)
    : client_(client),
      fs_id_(fs_id),
      fs_name_(fs_name),
      fs_map_(std::make_unique<FSMap>()),
      data_pool_(data_pool),
      cc_wrapper_(cc_wrapper) {}

FileSystem::~FileSystem() = default;

std::pair<std::shared_ptr<Client>, int> FileSystem::GetClientRef() {
  std::shared_ptr<Client> client = client_.lock();
  if (client == nullptr) {
    TARN_LOG(streamfsclient_logger, error) << "[BUG] client is already release. It's unexpected.";
    return {nullptr, error::kFscClientIsAlreadyReleased};
  }
  return {client, 0};
}

// ---- mapping ----

bool FileSystem::PathMapping(const std::string& path, PathInfo& info) {
  if (TrimTrailingSlashes(path).empty()) return false;
  return fs_map_->QueryMdsByPath(path, &info);
}

int FileSystem::PathMapping(const std::string& path, std::vector<PathInfo>& infos) {
  const std::string trimmed = TrimTrailingSlashes(path);
  if (trimmed.empty()) return 0;
  return fs_map_->QueryMdsByPathForList(trimmed, &infos) ? 1 : 0;
}

bool FileSystem::InodeNumMapping(inode_no_t ino, PathInfo& info) {
  return fs_map_->QueryMdsByInode(static_cast<uint32_t>(ino >> 32), &info);
}

uint64_t FileSystem::GetFsMapVersion() { return fs_map_->GetMapVersion(); }

// ---- namespace operations ----

int FileSystem::CompleteUnsupported(const std::shared_ptr<FileSystemOpAsyncContext>& ctx, const char* op) {
  ctx->fs = shared_from_this();
  TARN_LOG(streamfsclient_logger, warning) << op << " is not supported by this client. fs_name=" << fs_name_;
  ctx->ret = error::kFscNotSupportedByTheClient;
  if (ctx->callback) ctx->callback(ctx.get(), ctx->arg);
  return 0;
}

int FileSystem::CreateFileAsync(const std::shared_ptr<CreateFileAsyncContext>& ctx) {
  return CompleteUnsupported(ctx, "CreateFile");
}
int FileSystem::DeleteFileAsync(const std::shared_ptr<DeleteFileAsyncContext>& ctx) {
  return CompleteUnsupported(ctx, "DeleteFile");
}
int FileSystem::RenameFileAsync(const std::shared_ptr<RenameFileAsyncContext>& ctx) {
  return CompleteUnsupported(ctx, "RenameFile");
}
int FileSystem::CreateDirAsync(const std::shared_ptr<CreateDirAsyncContext>& ctx) {
  return CompleteUnsupported(ctx, "CreateDir");
}
int FileSystem::DeleteDirAsync(const std::shared_ptr<DeleteDirAsyncContext>& ctx) {
  return CompleteUnsupported(ctx, "DeleteDir");
}
int FileSystem::RenameDirAsync(const std::shared_ptr<RenameDirAsyncContext>& ctx) {
  return CompleteUnsupported(ctx, "RenameDir");
}
int FileSystem::AccessAsync(const std::shared_ptr<AccessAsyncContext>& ctx) {
  return CompleteUnsupported(ctx, "Access");
}
int FileSystem::OpenFileAsync(const std::shared_ptr<OpenFileAsyncContext>& ctx) {
  return CompleteUnsupported(ctx, "OpenFile");
}
int FileSystem::StatFileAsync(const std::shared_ptr<StatFileAsyncContext>& ctx) {
  return CompleteUnsupported(ctx, "StatFile");
}
int FileSystem::ListDirAsync(const std::shared_ptr<ListDirAsyncContext>& ctx) {
  return CompleteUnsupported(ctx, "ListDir");
}

int FileSystem::UnMountFSAsync(const std::shared_ptr<UnMountFSAsyncContext>& ctx) {
  if (!opened_inodes_.empty()) {
    TARN_LOG(streamfsclient_logger, warning) << "Opened files are found when unmount fs. fs_name=" << fs_name_
                                             << ", fsid=" << fs_id_;
    ctx->ret = error::kFscFileIsNotClosed;
    if (ctx->callback) ctx->callback(ctx.get(), ctx->arg);
    return error::kFscFileIsNotClosed;
  }
  DrainAllocWaitQueue(error::kFscFilesystemIsNotMounted);
  DrainUpdateMapWaitQueue(error::kFscFilesystemIsNotMounted);
  auto [client, r] = GetClientRef();
  if (r == 0) client->ReleaseFileSystem(fs_id_);
  TARN_LOG(streamfsclient_logger, debug) << "Filesystem with fs_name=" << fs_name_ << " and fsid=" << fs_id_
                                         << " was unmounted.";
  ctx->ret = 0;
  if (ctx->callback) ctx->callback(ctx.get(), ctx->arg);
  return 0;
}

// ---- map refresh ----

int FileSystem::UpdateMapAsync(WaitMapUpdateCtx* ctx) {
  if (!updating_map_) {
    const int r = SubmitUpdateMapAsync();
    if (r != 0) return r;
  } else {
    TARN_LOG(streamfsclient_logger, trace) << "FSMap of fs with id:" << fs_id_ << " is updating. Add CTX to queue";
  }
  update_map_wait_queue_.push_back(ctx);
  return 0;
}

int FileSystem::SubmitUpdateMapAsync() {
  std::shared_ptr<FileSystem> self = shared_from_this();
  auto [client, r] = GetClientRef();
  if (r != 0) return r;
  auto fetch = std::make_shared<CoDealGetFSMap_Master>(client->current_master(), fs_id_);
  r = client->co_env()->Spawn(fetch, [self](CoroutineBase* co, int result) {
    self->UpdateMapCB(result, static_cast<CoDealGetFSMap_Master*>(co)->response());
  });
  if (r != 0) return r;
  updating_map_ = true;
  TARN_LOG(streamfsclient_logger, debug) << "Submit GetFsMap for fs(" << fs_name_ << ").";
  return 0;
}

void FileSystem::UpdateMapCB(int r, ::streamfs::GetFsMapResponse* response) {
  updating_map_ = false;
  const uint64_t map_version = response->has_fsmap_info() ? response->fsmap_info().map_version() : 0;
  const uint64_t fs_version = response->has_fsmap_info() ? response->fsmap_info().fs_version() : 0;
  if (r == 0) {
    fs_map_->DecodeFsMap(response);
    TARN_LOG(streamfsclient_logger, info) << "Update fsmap for fs with id:" << fs_id_
                                          << " succeed. fsmap_ver=" << map_version;
    if (!UpdateMapWaitQueueWakeUp(map_version, fs_version)) {
      map_refetches_ = 0;
      return;
    }
    RetryMapFetchLater();
    return;
  }
  TARN_LOG(streamfsclient_logger, warning) << "Update fsmap for fs with id:" << fs_id_ << " failed. r=" << r;
  map_refetches_ = 0;
  DrainUpdateMapWaitQueue(r);
}

void FileSystem::RetryMapFetchLater() {
  const common::Configs* configs = ClientConfigs::GetInstance()->configs.get();
  const uint64_t limit = configs->sfs_client_op_max_retry;
  if (limit != 0 && map_refetches_ >= limit) {
    TARN_LOG(streamfsclient_logger, warning) << "FSMap of fs with id:" << fs_id_ << " stays older than wanted after "
                                             << map_refetches_ << " refetches. Waiters fail.";
    map_refetches_ = 0;
    DrainUpdateMapWaitQueue(error::kFscOpNeedToBeRetried);
    return;
  }
  auto [client, r] = GetClientRef();
  if (r != 0) {
    DrainUpdateMapWaitQueue(r);
    return;
  }
  ++map_refetches_;
  // New waiters queue behind the pending fetch meanwhile.
  updating_map_ = true;
  std::shared_ptr<FileSystem> self = shared_from_this();
  const uint32_t pause = static_cast<uint32_t>(std::min<uint64_t>(configs->sfs_client_op_retry_period_ms, UINT32_MAX));
  client->co_env()->AddTimer(
      [self] {
        self->updating_map_ = false;
        const int submitted = self->SubmitUpdateMapAsync();
        if (submitted != 0) {
          self->map_refetches_ = 0;
          self->DrainUpdateMapWaitQueue(submitted);
        }
      },
      pause);
}

bool FileSystem::UpdateMapWaitQueueWakeUp(uint64_t map_version, uint64_t fs_version) {
  for (const WaitMapUpdateCtx* waiter : update_map_wait_queue_) {
    if (waiter->wanted_version > map_version) {
      TARN_LOG(streamfsclient_logger, debug) << "A Newer version of fsmap for fs with id:" << fs_id_
                                             << " found. We need retry update fsmap.";
      return true;
    }
  }
  std::list<WaitMapUpdateCtx*> waiters;
  waiters.swap(update_map_wait_queue_);
  for (WaitMapUpdateCtx* waiter : waiters) waiter->callback(0, map_version, fs_version);
  return false;
}

void FileSystem::DrainUpdateMapWaitQueue(int r) {
  std::list<WaitMapUpdateCtx*> waiters;
  waiters.swap(update_map_wait_queue_);
  for (WaitMapUpdateCtx* waiter : waiters) waiter->callback(r, 0, 0);
}

// ---- free-chunk supply ----

int FileSystem::GetFreeChunk(std::set<uint64_t>& chunks, uint64_t count) {
  if (free_chunks_.size() < count) return error::kFscNoChunkInMetacache;
  for (uint64_t i = 0; i < count; ++i) {
    chunks.insert(*free_chunks_.begin());
    free_chunks_.erase(free_chunks_.begin());
  }
  return 0;
}

int FileSystem::AllocChunkAsync(WaitChunkAllocCtx* ctx) {
  if (!allocating_) {
    const int r = SubmitAllocChunkReq(std::max<uint64_t>(ctx->chunk_num, ChunkAllocBatch()));
    if (r != 0) return r;
  } else {
    TARN_LOG(streamfsclient_logger, trace) << "Free chunks of fs with id:" << fs_id_ << " is allocing. Add CTX to queue";
  }
  alloc_wait_queue_.push_back(ctx);
  return 0;
}

int FileSystem::SubmitAllocChunkReq(uint64_t count) {
  std::shared_ptr<FileSystem> self = shared_from_this();
  auto [client, r] = GetClientRef();
  if (r != 0) return r;
  const uint32_t wanted = static_cast<uint32_t>(std::min<uint64_t>(count, UINT32_MAX));
  auto alloc = std::make_shared<CoAllocChunk_Store>(cc_wrapper_, data_pool_.pool_id, wanted);
  r = client->co_env()->Spawn(alloc, [self](CoroutineBase* co, int result) {
    self->AllocChunkCB(result, static_cast<CoAllocChunk_Store*>(co)->chunk_ids());
  });
  if (r != 0) return r;
  allocating_ = true;
  TARN_LOG(streamfsclient_logger, debug) << "Submit alloc chunk for fs with id:" << fs_id_ << ". count=" << wanted;
  return 0;
}

void FileSystem::AllocChunkCB(int r, const std::vector<uint64_t>& chunk_ids) {
  allocating_ = false;
  if (r == 0 && chunk_ids.empty()) {
    // Nothing to hand out: the waiters would wake only to wait again without a request behind them.
    r = error::kCmAllocChunksFails;
  }
  if (r == 0) {
    TARN_LOG(streamfsclient_logger, debug) << "Alloced " << chunk_ids.size() << " chunks for fs with id:" << fs_id_
                                           << ".";
    free_chunks_.insert(chunk_ids.begin(), chunk_ids.end());
    const uint64_t left = AllocWaitQueueWakeUp(free_chunks_.size());
    if (left == 0) return;
    r = SubmitAllocChunkReq(std::max<uint64_t>(left, ChunkAllocBatch()));
    if (r == 0) return;
  } else {
    TARN_LOG(streamfsclient_logger, warning) << "Alloc chunks for fs with id:" << fs_id_ << " failed. r=" << r;
  }
  DrainAllocWaitQueue(r);
}

uint64_t FileSystem::AllocWaitQueueWakeUp(uint64_t available) {
  uint64_t still_needed = 0;
  std::vector<WaitChunkAllocCtx*> woken;
  for (auto it = alloc_wait_queue_.begin(); it != alloc_wait_queue_.end();) {
    WaitChunkAllocCtx* waiter = *it;
    if (waiter->chunk_num > available) {
      still_needed += waiter->chunk_num;
      ++it;
      continue;
    }
    available -= waiter->chunk_num;
    woken.push_back(waiter);
    it = alloc_wait_queue_.erase(it);
  }
  for (WaitChunkAllocCtx* waiter : woken) waiter->callback(0);
  return still_needed;
}

void FileSystem::DrainAllocWaitQueue(int r) {
  std::list<WaitChunkAllocCtx*> waiters;
  waiters.swap(alloc_wait_queue_);
  for (WaitChunkAllocCtx* waiter : waiters) waiter->callback(r);
}

void FileSystem::CleanFreeChunks() { free_chunks_.clear(); }

// ---- opened inodes ----

void FileSystem::AddOpenedInode(inode_no_t ino, FileOpenMode mode) {
  TARN_LOG(streamfsclient_logger, trace) << "inode with id:" << ino << " is opened.";
  INodeRefCounter& counter = opened_inodes_[ino];
  if (mode == kFileOpenReadWrite) {
    ++counter.rw_ref;
  } else if (mode == kFileOpenRead) {
    ++counter.ro_ref;
  } else {
    TARN_ASSERT(!"Unknown open mode.");
  }
}

void FileSystem::RemoveOpenedInode(inode_no_t ino, FileOpenMode mode) {
  TARN_LOG(streamfsclient_logger, trace) << "inode with id:" << ino << " is removed.";
  const auto it = opened_inodes_.find(ino);
  if (it == opened_inodes_.end()) return;
  INodeRefCounter& c = it->second;
  if (mode == kFileOpenReadWrite) {
    TARN_ASSERT(c.rw_ref);
    --c.rw_ref;
  } else if (mode == kFileOpenRead) {
    TARN_ASSERT(c.ro_ref);
    --c.ro_ref;
  } else {
    TARN_ASSERT(!"Unknown open mode.");
  }
  if (c.rw_ref == 0 && c.ro_ref == 0) opened_inodes_.erase(it);
}

uint32_t FileSystem::GetInodeRWRefCount(inode_no_t ino) {
  const auto it = opened_inodes_.find(ino);
  return it == opened_inodes_.end() ? 0 : it->second.rw_ref;
}

}  // namespace client
}  // namespace streamfs
}  // namespace tarn
}  // namespace quarn
