// FileSystem: the client's view of one mounted stream file system. It owns the cached file-system map
// (which metadata server holds a path or an inode), refreshes it from the client's current file-system
// master behind one fetch for every waiter, keeps the chunks allocated in advance for appends behind
// one allocation request for every waiter, counts the inodes this client holds open, and is the entry
// point of the namespace operations and of the unmount.
//
// Ownership: always held by std::shared_ptr (every asynchronous step keeps a strong reference through
// shared_from_this). The client's table of mounted file systems owns it while mounted; contexts and
// running coroutines prolong its life; open files hold weak references. It holds its client weakly.
//
// Waiters (WaitMapUpdateCtx, WaitChunkAllocCtx) belong to their callers and must stay alive until their
// callback has been called; the file system keeps only pointers and reads nothing from a waiter after
// calling it (a callback may free its waiter).
//
// Thread safety: every method runs on the client's polling thread; nothing here locks (the FSMap has
// its own lock).
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <boost/core/noncopyable.hpp>

#include "master_client.pb.h"
#include "store/client/chunkclient/libchunkclient.h"
#include "streamfs/client/async_context.h"
#include "streamfs/client/chunk_client_wrapper.h"
#include "streamfs/client/records.h"
#include "streamfs/common/fs_map.h"

namespace quarn {
namespace tarn {
namespace streamfs {
namespace client {

class Client;

struct INodeRefCounter {
  uint32_t rw_ref = 0;
  uint32_t ro_ref = 0;
};

class FileSystem : private boost::noncopyable, public std::enable_shared_from_this<FileSystem> {
 public:
  struct WaitMapUpdateCtx {
    uint64_t wanted_version = 0;  // 0: any successful fetch
    // (0, map version, fs version) or (error, 0, 0); called once.
    std::function<void(int r, uint64_t map_version, uint64_t fs_version)> callback;
  };
  struct WaitChunkAllocCtx {
    std::function<void(int r)> callback;  // 0: enough chunks should now be free
    uint64_t chunk_num = 0;
  };

  FileSystem(uint32_t fs_id, const std::string& fs_name, const store::cc::PoolInfo& data_pool,
             const std::weak_ptr<Client>& client, const std::shared_ptr<ChunkClientWrapper>& cc_wrapper);
  virtual ~FileSystem();

  uint32_t fs_id() const { return fs_id_; }
  const std::string& fs_name() const { return fs_name_; }
  const store::cc::PoolInfo& data_pool() const { return data_pool_; }
  const std::shared_ptr<ChunkClientWrapper>& cc_wrapper() const { return cc_wrapper_; }

  // The path the map and the metadata servers know for a caller's path: the file system's name, "/",
  // then the path without its leading and trailing slashes (inner runs of slashes stay).
  static std::string FullPath(const std::string& fs_name, const std::string& path);

  // The client and 0, or an empty reference and 12529 when the client is gone (logged as a bug).
  std::pair<std::shared_ptr<Client>, int> GetClientRef();

  // ---- mapping ----
  // The name shard of `path`; false for the root (nothing but slashes) and for a path not covered.
  bool PathMapping(const std::string& path, PathInfo& info);
  // Every name shard a listing of the directory `path` visits; nonzero when `infos` was filled.
  int PathMapping(const std::string& path, std::vector<PathInfo>& infos);
  // The inode shard of the inode number's upper 32 bits.
  bool InodeNumMapping(inode_no_t ino, PathInfo& info);
  uint64_t GetFsMapVersion();

  // ---- namespace operations ----
  // Each runs as one operation coroutine (filesystem.cc) and returns 0; the context is completed exactly
  // once, with the metadata server's code unchanged. A path the map cannot place ends with 12533 (name
  // shard) or 12532 (inode shard) before any request.
  int CreateFileAsync(const std::shared_ptr<CreateFileAsyncContext>& ctx);
  int DeleteFileAsync(const std::shared_ptr<DeleteFileAsyncContext>& ctx);
  int RenameFileAsync(const std::shared_ptr<RenameFileAsyncContext>& ctx);
  int CreateDirAsync(const std::shared_ptr<CreateDirAsyncContext>& ctx);
  int DeleteDirAsync(const std::shared_ptr<DeleteDirAsyncContext>& ctx);
  int RenameDirAsync(const std::shared_ptr<RenameDirAsyncContext>& ctx);
  int AccessAsync(const std::shared_ptr<AccessAsyncContext>& ctx);
  int OpenFileAsync(const std::shared_ptr<OpenFileAsyncContext>& ctx);
  int StatFileAsync(const std::shared_ptr<StatFileAsyncContext>& ctx);
  int ListDirAsync(const std::shared_ptr<ListDirAsyncContext>& ctx);
  // 12505 while an inode is open (nothing changes); else fails every waiter with 12504, leaves the
  // client's table and answers 0. The context is completed before it returns.
  int UnMountFSAsync(const std::shared_ptr<UnMountFSAsyncContext>& ctx);

  // ---- map refresh ----
  // Queues the waiter behind the fetch in flight, or starts one; the error of starting it otherwise
  // (then the waiter is not queued).
  int UpdateMapAsync(WaitMapUpdateCtx* ctx);
  // Starts one fetch from the client's current master without queueing anybody; 0, 12529 or 12530.
  int SubmitUpdateMapAsync();
  void UpdateMapCB(int r, ::streamfs::GetFsMapResponse* response);
  // True when a waiter wants a newer version than `map_version` (nobody is called then).
  bool UpdateMapWaitQueueWakeUp(uint64_t map_version, uint64_t fs_version);
  void DrainUpdateMapWaitQueue(int r);

  // ---- free-chunk supply ----
  // Moves `count` free chunk ids (lowest first) into `chunks`; 12511 when fewer are free.
  int GetFreeChunk(std::set<uint64_t>& chunks, uint64_t count);
  int AllocChunkAsync(WaitChunkAllocCtx* ctx);
  int SubmitAllocChunkReq(uint64_t count);
  void AllocChunkCB(int r, const std::vector<uint64_t>& chunk_ids);
  // Wakes the waiters `available` chunks can serve; what the others still need.
  uint64_t AllocWaitQueueWakeUp(uint64_t available);
  void DrainAllocWaitQueue(int r);
  void CleanFreeChunks();
  size_t free_chunk_count() const { return free_chunks_.size(); }

  // ---- opened inodes ----
  void AddOpenedInode(inode_no_t ino, FileOpenMode mode);
  void RemoveOpenedInode(inode_no_t ino, FileOpenMode mode);
  uint32_t GetInodeRWRefCount(inode_no_t ino);
  bool HasOpenedInodes() const { return !opened_inodes_.empty(); }

 private:
  // Stores the file system in the context and spawns the operation's coroutine; a refused spawn (or a
  // client gone) completes the context with that code.
  template <typename Co, typename Ctx>
  int StartOp(const std::shared_ptr<Ctx>& ctx);
  // After a fetch older than a waiter wants: the next fetch after a pause, or the waiters fail.
  void RetryMapFetchLater();

  // Constant after construction.
  const std::weak_ptr<Client> client_;
  const uint32_t fs_id_;
  const std::string fs_name_;
  std::unique_ptr<FSMap> fs_map_;
  const store::cc::PoolInfo data_pool_;
  const std::shared_ptr<ChunkClientWrapper> cc_wrapper_;

  // Touched only on the polling thread.
  std::map<inode_no_t, INodeRefCounter> opened_inodes_;
  std::set<uint64_t> free_chunks_;
  std::list<WaitChunkAllocCtx*> alloc_wait_queue_;
  bool allocating_ = false;
  std::list<WaitMapUpdateCtx*> update_map_wait_queue_;
  bool updating_map_ = false;
  uint64_t map_refetches_ = 0;  // consecutive fetches that came back older than a waiter wanted
};

}  // namespace client
}  // namespace streamfs
}  // namespace tarn
}  // namespace quarn
