// A mounted stream file system: map, map refresh, free-chunk supply, opened inodes, unmount; see
// filesystem.h.
#include "streamfs/client/filesystem.h"

#include <algorithm>

#include "common/assertion.h"
#include "common/error.h"
#include "streamfs/client/client.h"
#include "streamfs/client/client_configs.h"
#include "streamfs/client/coroutines/co_client_op.h"
#include "streamfs/client/coroutines/co_master.h"
#include "streamfs/client/coroutines/co_mds.h"
#include "streamfs/client/coroutines/co_store.h"
#include "tarn_log.h"

namespace quarn {
namespace tarn {
namespace streamfs {
namespace client {

namespace {

using common::coroutine::CoroutineBase;

// "fs1/a//" becomes "fs1/a". A path of slashes alone and an empty one both become the empty
// string, which the mapping methods take as no path.
std::string TrimTrailingSlashes(const std::string& path) {
  const size_t last = path.find_last_not_of('/');
  return last == std::string::npos ? std::string() : path.substr(0, last + 1);
}

// Read from the configuration at each use, so a changed value applies from the next allocation on.
// Callers take it as a lower bound and ask for more when a waiter needs more.
uint64_t ChunkAllocBatch() { return ClientConfigs::GetInstance()->configs->sfs_client_chunk_alloc_num; }

// Clamps instead of cutting off the upper bits: a configured 4294967296 becomes 4294967295, where
// a plain cast would give 0 and, for instance, no close attempt at all.
uint32_t ConfiguredU32(uint64_t value) { return static_cast<uint32_t>(std::min<uint64_t>(value, UINT32_MAX)); }

}  // namespace

// ---------------------------------------------------------------------------------------------------
// Namespace operation coroutines

std::string FileSystem::FullPath(const std::string& fs_name, const std::string& path) {
  // Builds the name under which the servers know a path: "//a/b/" in "fs1" becomes "fs1/a/b".
  // Slashes inside the path are kept. For "/" or an empty path nothing is added, and the trim at
  // the end also takes away the slash put in here, which leaves "fs1", the root.
  std::string full = fs_name + "/";
  const size_t first = path.find_first_not_of('/');
  if (first != std::string::npos) full += path.substr(first);
  const size_t last = full.find_last_not_of('/');
  if (last != std::string::npos) full.erase(last + 1);
  return full;
}

// One namespace operation of a mounted file system: its context, client and file system, the full
// path and the shard lookups, and the completion of the context.
template <typename Ctx>
class CoFileSystemOp : public CoClientOP {
 public:
  // The base is initialised before ctx is moved from. client_ and fs_ are then read from ctx_,
  // because ctx is empty by that time. Both pointers in the context must be set before
  // construction, as the methods below use them unchecked.
  explicit CoFileSystemOp(std::shared_ptr<Ctx> ctx)
      : CoClientOP(ctx->client, ctx->fs), ctx_(std::move(ctx)), client_(ctx_->client), fs_(ctx_->fs) {}

  // The result goes into the context before the callback runs, so the callback can read it there.
  // ctx_ keeps the context alive during the call, which gets a plain pointer.
  err_t Done(err_t r) override {
    ctx_->ret = r;
    if (ctx_->callback) ctx_->callback(ctx_.get(), ctx_->arg);
    return r;
  }

 protected:
  std::string FullPath(const std::string& path) const { return FileSystem::FullPath(fs_->fs_name(), path); }
  // Taken from the lease at each shard lookup instead of being kept, so a lookup made after a new
  // grant carries the new id.
  uint64_t ClientId() const { return client_->lease_info().client_id; }

  // Finds the server for a full path in the file system's current map. The shard is filled on
  // success alone; when the map has no entry the operation ends with this error, and no map
  // refresh is started here.
  err_t GetNameShardInfo(const std::string& path, NamesShardInfo& shard) {
    PathInfo info;
    if (!fs_->PathMapping(path, info)) {
      TARN_LOG(streamfsclient_logger, warning) << "Get names shard info of path: '" << path << "' failed.";
      return error::kFscGetMdsInfoForParticularNameShardFailed;
    }
    shard.FromMapPathInfo(&info, fs_->fs_id(), ClientId());
    return 0;
  }

  err_t GetNamesShardInfo(const std::string& path, std::vector<NamesShardInfo>& shards) {
    std::vector<PathInfo> infos;
    // This overload returns 1 for found and 0 for not found, the reverse of the error codes
    // elsewhere, so 0 is the failure.
    if (fs_->PathMapping(path, infos) == 0) {
      TARN_LOG(streamfsclient_logger, warning) << "Get names shards info list of path: '" << path << "' failed. ";
      return error::kFscGetMdsInfoForParticularNameShardFailed;
    }
    for (const PathInfo& info : infos) {
      shards.emplace_back();
      shards.back().FromMapPathInfo(&info, fs_->fs_id(), ClientId());
    }
    return 0;
  }

  // Same lookup by inode number, for the calls that go to the inode's server. That server may
  // differ from the one that holds the file's name, so an operation may need both lookups.
  err_t GetInodesShardInfo(inode_no_t i_no, InodesShardInfo& shard) {
    PathInfo info;
    if (!fs_->InodeNumMapping(i_no, info)) {
      TARN_LOG(streamfsclient_logger, warning) << "Get inodes shard info of inode_no: '" << i_no << "' failed.";
      return error::kFscGetMdsInfoForParticularInodeShardFailed;
    }
    shard.FromMapPathInfo(&info, fs_->fs_id(), ClientId());
    return 0;
  }

  // ctx_ has to stay the first of the three: members are initialised in the order of declaration,
  // and the constructor reads the other two out of it.
  std::shared_ptr<Ctx> ctx_;
  std::shared_ptr<Client> client_;
  std::shared_ptr<FileSystem> fs_;
};

// The operations that are one call to the name shard of their (old) path.
template <typename Ctx, typename Call>
class CoOnePathCall : public CoFileSystemOp<Ctx> {
 public:
  using CoFileSystemOp<Ctx>::CoFileSystemOp;

  err_t Entry(std::weak_ptr<CoroutineBase> /*self*/) override {
    const std::string path = this->FullPath(this->ctx_->path);
    NamesShardInfo shard;
    const err_t r = this->GetNameShardInfo(path, shard);
    if (r != 0) return r;
    // The first Call is the inherited method and the one in brackets the template parameter.
    // Because the base depends on a template parameter, this-> and the word template are needed
    // for the line to parse.
    return this->template Call<Call>(shard, path);
  }
};

template <typename Ctx, typename Call>
class CoRenameCall : public CoFileSystemOp<Ctx> {
 public:
  using CoFileSystemOp<Ctx>::CoFileSystemOp;

  // Sent to the old path's shard only, whichever shard the new path lies in.
  err_t Entry(std::weak_ptr<CoroutineBase> /*self*/) override {
    const std::string old_path = this->FullPath(this->ctx_->path);
    // The new path gets the same treatment as the old one, so it too carries this file system's
    // name in front: a rename to "/b" in "fs1" is sent as "fs1/b".
    const std::string new_path = this->FullPath(this->ctx_->new_path);
    NamesShardInfo shard;
    const err_t r = this->GetNameShardInfo(old_path, shard);
    if (r != 0) return r;
    return this->template Call<Call>(shard, old_path, new_path);
  }
};

// The six classes down to CoRenameDir pair a context with its server call. They inherit the
// constructor because StartOp creates each of them from the context alone. An inherited
// constructor keeps the access it has in the base, so the using-declaration may stand in the
// private part.
class CoCreateFile : public CoOnePathCall<CreateFileAsyncContext, CoDealCreateFileBRPC_MDS> {
  using CoOnePathCall::CoOnePathCall;
};
class CoDeleteFile : public CoOnePathCall<DeleteFileAsyncContext, CoDealDeleteFileBRPC_MDS> {
  using CoOnePathCall::CoOnePathCall;
};
class CoCreateDir : public CoOnePathCall<CreateDirAsyncContext, CoDealCreateDirBRPC_MDS> {
  using CoOnePathCall::CoOnePathCall;
};
class CoDeleteDir : public CoOnePathCall<DeleteDirAsyncContext, CoDealDeleteDirBRPC_MDS> {
  using CoOnePathCall::CoOnePathCall;
};
class CoRenameFile : public CoRenameCall<RenameFileAsyncContext, CoDealRenameFileBRPC_MDS> {
  using CoRenameCall::CoRenameCall;
};
class CoRenameDir : public CoRenameCall<RenameDirAsyncContext, CoDealRenameDirBRPC_MDS> {
  using CoRenameCall::CoRenameCall;
};

class CoAccess : public CoFileSystemOp<AccessAsyncContext> {
 public:
  using CoFileSystemOp::CoFileSystemOp;

  err_t Entry(std::weak_ptr<CoroutineBase> /*self*/) override {
    const std::string path = FullPath(ctx_->path);
    NamesShardInfo shard;
    err_t r = GetNameShardInfo(path, shard);
    if (r != 0) return r;
    bool exist = false;
    // The answer goes into a local first, and the context's exist is written on success alone. A
    // caller has to look at the return code before it trusts that field.
    r = Call<CoDealQueryPathBRPC_MDS>(shard, path, &exist);
    if (r == 0) ctx_->exist = exist;
    return r;
  }
};

class CoStatFile : public CoFileSystemOp<StatFileAsyncContext> {
 public:
  using CoFileSystemOp::CoFileSystemOp;

  // Works in two steps at possibly two servers: the name shard turns the path into an inode
  // number, then the inode's shard delivers the inode.
  err_t Entry(std::weak_ptr<CoroutineBase> /*self*/) override {
    const std::string path = FullPath(ctx_->path);
    err_t r = GetNameShardInfo(path, names_shard_);
    if (r != 0) return r;
    uint64_t inode_no = 0;
    r = Call<CoDealQueryInodeNoBRPC_MDS>(names_shard_, path, &inode_no);
    if (r != 0) return r;
    TARN_LOG(streamfsclient_logger, trace) << "INode number of file: " << path << " is " << inode_no << ".";
    r = GetInodesShardInfo(inode_no, inodes_shard_);
    if (r != 0) return r;
    // The query mode reads the inode without opening it; nothing is closed afterwards.
    Inode inode;
    r = Call<CoDealOpenInodeBRPC_MDS>(inodes_shard_, inode_no, static_cast<FileOpenMode>(::streamfs::MODE_QUERY),
                                      &inode);
    if (r != 0) return r;
    // The server's record may lack what was appended to a chunk that is still unsealed, so those
    // lengths are fetched from the store before FileLen() adds them up. A file just written may be
    // recorded there with length 0.
    r = QueryMetaForUnsealedChunks(fs_->cc_wrapper(), inode);
    if (r != 0) return r;
    ctx_->stat.modify_time = inode.modify_time;
    ctx_->stat.file_len = inode.FileLen();
    return 0;
  }

 private:
  NamesShardInfo names_shard_;
  InodesShardInfo inodes_shard_;
};

class CoOpenFile : public CoFileSystemOp<OpenFileAsyncContext> {
 public:
  using CoFileSystemOp::CoFileSystemOp;

  // Every road after OpenFilePrepare ends in OpenFileFinish or OpenFileAbort; should one be dropped
  // part-way, the client's guard on the path lapses after 5 s.
  err_t Entry(std::weak_ptr<CoroutineBase> /*self*/) override {
    const std::string path = FullPath(ctx_->path);
    // Every mode other than read-write is treated as a read-only open, so an unknown value cannot
    // create a file or seal chunks.
    const FileOpenMode mode = ctx_->mode == kFileOpenReadWrite ? kFileOpenReadWrite : kFileOpenRead;
    err_t r = GetNameShardInfo(path, names_shard_);
    if (r != 0) return r;
    // From here on the path is guarded, and each failure up to OpenFileFinish has to go through
    // Abort. The returns above and the one for a refused guard must not: this open holds nothing
    // yet.
    r = client_->OpenFilePrepare(path);
    if (r != 0) return r;
    inode_no_t inode_no = 0;
    r = QueryOrCreate(path, mode, &inode_no);
    if (r != 0) return Abort(path, r);
    TARN_LOG(streamfsclient_logger, trace) << "INode number of file: " << path << " is " << inode_no << ".";
    // Needs the inode number, hence its place behind the lookup. It stops a second read-write open
    // by this client before the server is asked, so there is no server-side open to undo.
    if (mode == kFileOpenReadWrite && fs_->GetInodeRWRefCount(inode_no) != 0) {
      TARN_LOG(streamfsclient_logger, warning) << "Inode(id:" << inode_no << ") is already opened with RW mode.";
      return Abort(path, error::kFscCanNotOpenAInodeWithRwMode);
    }
    r = GetInodesShardInfo(inode_no, inodes_shard_);
    if (r != 0) return Abort(path, r);
    Inode inode;
    r = Call<CoDealOpenInodeBRPC_MDS>(inodes_shard_, inode_no, mode, &inode);
    if (r != 0) {
      // A lost reply may hide an open the server did record.
      if (r == error::kCcConnectFail) TryCloseInode(inode_no, mode, inodes_shard_);
      return Abort(path, r);
    }
    // A writer seals what earlier writers left open, which fixes the lengths before new data goes
    // behind them. A reader must not do that, since another client may still be appending; it just
    // asks for the present lengths.
    r = mode == kFileOpenReadWrite ? SealAllUnsealedChunks(fs_->cc_wrapper(), inode, true)
                                   : QueryMetaForUnsealedChunks(fs_->cc_wrapper(), inode);
    if (r != 0) {
      TryCloseInode(inode.i_no, mode, inodes_shard_);
      return Abort(path, r);
    }
    uint32_t fd = 0;
    std::weak_ptr<File> file;
    r = client_->OpenFileFinish(path, inode, fs_, mode, &fd, &file);
    if (r != 0) {
      // The server has recorded the open by now, so it has to be undone there. Abort is not
      // called, because OpenFileFinish ends the guard on the path even when it fails.
      TryCloseInode(inode.i_no, mode, inodes_shard_);
      return r;
    }
    ctx_->fd = fd;
    TARN_LOG(streamfsclient_logger, info) << "Open file: " << path << " finished. inode:" << inode << ", mode"
                                          << static_cast<int>(mode);
    // Counted after the file is registered, and with the same mode that RemoveOpenedInode has to
    // be given later. The count makes UnMountFSAsync refuse and blocks a second read-write open.
    fs_->AddOpenedInode(inode.i_no, mode);
    return 0;
  }

  // Closes the inode at its server after a failed open, with bounded attempts; 0 once the server no
  // longer counts this client's open.
  err_t TryCloseInode(inode_no_t inode_no, FileOpenMode mode, const InodesShardInfo& shard) {
    // Starts from the shard the open used and looks it up again before each attempt, since the
    // inode may have moved to another server. If the lookup fails, the last known shard is used.
    // Entry ignores the result, so the caller of the open sees the error that made it fail.
    InodesShardInfo target = shard;
    const uint32_t attempts = ConfiguredU32(ClientConfigs::GetInstance()->configs->sfs_client_max_close_retry);
    const uint32_t pause = ConfiguredU32(ClientConfigs::GetInstance()->configs->sfs_client_op_retry_period_ms);
    for (uint32_t i = 0; i < attempts; ++i) {
      InodesShardInfo fresh;
      if (GetInodesShardInfo(inode_no, fresh) == 0) target = fresh;
      const err_t r = Call<CoDealCloseInodeByNumBRPC_MDS>(target, inode_no, mode);
      // An inode that is gone, or one that no longer lists this client, holds no open to release.
      // Both count as closed, which also covers a close that worked but whose reply was lost.
      if (r == 0 || r == error::kMdsInodeIsNotExist || r == error::kMdsTheClientIdIsNotInTheRefs) return 0;
      SleepMs(pause);
    }
    TARN_LOG(streamfsclient_logger, fatal) << "Inode lock may be legacied.";
    return error::kFscStreamfsClientInternalError;
  }

 private:
  err_t Abort(const std::string& path, err_t r) {
    client_->OpenFileAbort(path);
    return r;
  }

  // The inode number of `path`; a read-write open creates a missing file first. The creations are
  // bounded: a server that answers "missing" to the query after every create would hold the open.
  err_t QueryOrCreate(const std::string& path, FileOpenMode mode, inode_no_t* inode_no) {
    // At least one creation is allowed even when the configured value is 0, since a read-write
    // open of a missing file could not succeed otherwise.
    const uint32_t limit =
        std::max<uint32_t>(1, ConfiguredU32(ClientConfigs::GetInstance()->configs->sfs_client_op_max_retry));
    uint32_t creates = 0;
    while (true) {
      auto query = std::make_shared<CoDealQueryInodeNoBRPC_MDS>(names_shard_, path, inode_no);
      // A missing file is an ordinary answer on this road. The coroutine is built by hand here so
      // that the flag is set before it runs.
      query->quiet_ = true;
      err_t r = Call(std::shared_ptr<CoroutineBase>(std::move(query)));
      if (r == 0) return 0;
      if (r != error::kMdsFileIsNotExist || mode != kFileOpenReadWrite) return r;
      // The query comes first in each round, so the last creation is still looked up. With a limit
      // of 3 there are up to 3 creations and 4 queries; the fourth "missing" ends the open.
      if (creates++ == limit) {
        TARN_LOG(streamfsclient_logger, warning) << "File:'" << path << "' is still missing after " << limit
                                                 << " creations.";
        return error::kFscOpNeedToBeRetried;
      }
      r = Call<CoDealCreateFileBRPC_MDS>(names_shard_, path);
      // Another client may have created the file between the query and this call. That is no
      // failure: the next query finds its inode number.
      if (r != 0 && r != error::kMdsFileIsExist) return r;
    }
  }

  NamesShardInfo names_shard_;
  InodesShardInfo inodes_shard_;
};

class CoListDir : public CoFileSystemOp<ListDirAsyncContext> {
 public:
  // The page size is read once per listing. MergePage takes a page shorter than this number as the
  // last one, so the number must not change between the request and that test.
  explicit CoListDir(std::shared_ptr<ListDirAsyncContext> ctx)
      : CoFileSystemOp(std::move(ctx)), max_list_count_(PageSize()) {}

  err_t Entry(std::weak_ptr<CoroutineBase> self) override {
    // Kept weak, because a shared pointer to itself would keep the coroutine alive for good.
    self_ = self;
    full_path_ = FullPath(ctx_->path);
    std::vector<NamesShardInfo> shards;
    const err_t r = GetNamesShardInfo(full_path_, shards);
    if (r != 0) return r;
    // Entries left in the context from an earlier use are dropped. After a failure the list may
    // hold the pages merged so far, unsorted, so it counts only when the operation returns 0.
    ctx_->entries.clear();
    return ListAndMerge(shards, ctx_->entries);
  }

  // Pages every shard, one page per unfinished shard per pass, all of a pass in flight together. A
  // failing page ends the listing once the pass's other pages are in (none outlives its slot).
  err_t ListAndMerge(const std::vector<NamesShardInfo>& shards, std::vector<DirEntry>& out) {
    // Sized once and not grown afterwards: the pages in flight write through pointers to the
    // entries of these slots, which a reallocation would leave dangling.
    std::vector<ListCtx> slots(shards.size());
    for (size_t i = 0; i < shards.size(); ++i) slots[i].shard = shards[i];
    size_t finished = 0;
    while (finished < slots.size()) {
      std::shared_ptr<CoroutineBase> me = self_.lock();
      if (me == nullptr) throw std::bad_weak_ptr();
      auto collector = common::coroutine::Collector<size_t>::Create(me);
      // Gives up the strong reference before the coroutine waits in Collect, so that its own frame
      // does not keep it alive while it is suspended.
      me.reset();
      size_t added = 0;
      for (size_t i = 0; i < slots.size(); ++i) {
        ListCtx& slot = slots[i];
        if (slot.finished) continue;
        auto page = std::make_shared<CoDealListBRPC_MDS>(slot.shard, full_path_, slot.start, max_list_count_,
                                                          &slot.entries);
        TARN_LOG(streamfsclient_logger, trace) << "Send ListDir(path=" << full_path_ << ") to shard" << slot.shard
                                               << ".";
        collector->AddTarget(std::move(page), i, 0);
        ++added;
      }
      err_t failure = 0;
      // Pages arrive in any order, and i tells which slot one belongs to. After the first failure
      // the rest are still collected but no longer merged, because they write into slots that end
      // with this method.
      for (size_t k = 0; k < added; ++k) {
        int r = 0;
        // Starts as an index outside the slots, so a Collect that delivers no target is recognised
        // by the check below and does not touch a slot.
        size_t i = slots.size();
        collector->Collect(r, i);
        if (i >= slots.size()) break;
        ListCtx& slot = slots[i];
        if (failure == 0) failure = MergePage(r, slot, out, &finished);
        slot.entries.clear();
      }
      if (failure != 0) return failure;
    }
    TARN_LOG(streamfsclient_logger, trace) << "List dir(path=" << full_path_ << ") succeed. count=" << out.size();
    // The shards' pages are interleaved in the order of their arrival, so the order by name has to
    // be made here, over the whole result.
    std::sort(out.begin(), out.end(), [](const DirEntry& a, const DirEntry& b) { return a.path < b.path; });
    return 0;
  }

 private:
  // Progress of one shard. The empty start asks for the first page, and entries holds a page just
  // until it is merged.
  struct ListCtx {
    NamesShardInfo shard;
    bool finished = false;
    std::string start;  // full path of the last entry received
    std::vector<DirEntry> entries;
  };

  static uint32_t PageSize() {
    const uint32_t configured = ConfiguredU32(ClientConfigs::GetInstance()->configs->sfs_client_max_list_count);
    // A page size of 0 cannot be used: no page would be shorter than it, so no shard would ever
    // finish, and MergePage would read the last entry of an empty page.
    if (configured != 0) return configured;
    TARN_LOG(streamfsclient_logger, warning) << "sfs_client_max_list_count is 0; pages of 4096 entries are asked.";
    return 4096;
  }

  // One page into `out`; the listing's error when the page failed or cannot be trusted.
  err_t MergePage(int r, ListCtx& slot, std::vector<DirEntry>& out, size_t* finished) {
    if (r != 0) {
      TARN_LOG(streamfsclient_logger, warning) << "List dir(path=" << full_path_ << ") from shard" << slot.shard
                                               << " failed. r=" << r;
      return r;
    }
    const size_t n = slot.entries.size();
    TARN_LOG(streamfsclient_logger, trace) << "List dir(path=" << full_path_ << ") from shard" << slot.shard
                                           << " succeed. count=" << n;
    // The slash is part of the comparison, so "fs1/ab" is not taken for an entry of "fs1/a". The
    // length test below also refuses an entry with nothing behind the slash. The whole page is
    // checked before any of it is merged, so a bad page adds nothing to the result.
    const std::string prefix = full_path_ + "/";
    for (const DirEntry& entry : slot.entries) {
      if (entry.path.size() <= prefix.size() || entry.path.compare(0, prefix.size(), prefix) != 0) {
        TARN_LOG(streamfsclient_logger, warning) << "List dir(path=" << full_path_ << ") from shard" << slot.shard
                                                 << " returned '" << entry.path << "', which is not in the directory.";
        return error::kFscStreamfsClientInternalError;
      }
    }
    // A short page is the shard's last. With pages of 4096, a shard with 5000 entries sends 4096
    // and 904. One with exactly 4096 is asked once more and finishes with an empty page.
    if (n < max_list_count_) {
      slot.finished = true;
      ++*finished;
    } else {
      const std::string& last = slot.entries.back().path;
      if (last <= slot.start) {
        // The shard does not advance: asking again would bring the same page for good.
        TARN_LOG(streamfsclient_logger, warning) << "List dir(path=" << full_path_ << ") from shard" << slot.shard
                                                 << " returned a full page ending at '" << last
                                                 << "', not after its start '" << slot.start << "'.";
        return error::kFscStreamfsClientInternalError;
      }
      // Copies the string: last refers into the entries, which ListAndMerge clears after this
      // call.
      slot.start = last;
    }
    for (const DirEntry& entry : slot.entries) {
      DirEntry named;
      named.type = entry.type;
      // The caller gets names relative to the directory: "fs1/d/x" listed under "fs1/d" becomes
      // "x".
      named.path = entry.path.substr(prefix.size());
      out.push_back(std::move(named));
    }
    return 0;
  }

  uint32_t max_list_count_;
  std::string full_path_;
  std::weak_ptr<CoroutineBase> self_;
};

FileSystem::FileSystem(uint32_t fs_id, const std::string& fs_name, const store::cc::PoolInfo& data_pool,
                       const std::weak_ptr<Client>& client, const std::shared_ptr<ChunkClientWrapper>& cc_wrapper)
    : client_(client),
      fs_id_(fs_id),
      fs_name_(fs_name),
      fs_map_(std::make_unique<FSMap>()),
      data_pool_(data_pool),
      cc_wrapper_(cc_wrapper) {}

FileSystem::~FileSystem() = default;

// Turns the weak reference into a shared one that keeps the client alive while the caller uses it.
// Callers must check the code first, as the pointer is null when it is not 0.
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
  // A path of slashes alone names no file system, so it is refused before the map is asked.
  if (TrimTrailingSlashes(path).empty()) return false;
  return fs_map_->QueryMdsByPath(path, &info);
}

int FileSystem::PathMapping(const std::string& path, std::vector<PathInfo>& infos) {
  const std::string trimmed = TrimTrailingSlashes(path);
  // Returns 1 when the map gave a list and 0 otherwise; GetNamesShardInfo relies on this.
  if (trimmed.empty()) return 0;
  return fs_map_->QueryMdsByPathForList(trimmed, &infos) ? 1 : 0;
}

bool FileSystem::InodeNumMapping(inode_no_t ino, PathInfo& info) {
  // The upper 32 bits of an inode number select its shard: 0x0000000300000007 is looked up with 3.
  // The lower half plays no part in the choice of server.
  return fs_map_->QueryMdsByInode(static_cast<uint32_t>(ino >> 32), &info);
}

uint64_t FileSystem::GetFsMapVersion() { return fs_map_->GetMapVersion(); }

// ---- namespace operations ----

template <typename Co, typename Ctx>
int FileSystem::StartOp(const std::shared_ptr<Ctx>& ctx) {
  // Has to be set before the coroutine is made, whose constructor copies it. The shared pointer
  // also keeps the file system alive while the operation runs. The context's client is not filled
  // in here, so it must already be there.
  ctx->fs = shared_from_this();
  auto [client, r] = GetClientRef();
  if (r == 0) r = client->co_env()->Spawn(std::make_shared<Co>(ctx), nullptr);
  // A coroutine that did not start cannot complete the context, so it is done here. The return
  // value stays 0 even then: the error reaches the caller through the context alone.
  if (r != 0) {
    ctx->ret = r;
    if (ctx->callback) ctx->callback(ctx.get(), ctx->arg);
  }
  return 0;
}

int FileSystem::CreateFileAsync(const std::shared_ptr<CreateFileAsyncContext>& ctx) {
  return StartOp<CoCreateFile>(ctx);
}
int FileSystem::DeleteFileAsync(const std::shared_ptr<DeleteFileAsyncContext>& ctx) {
  return StartOp<CoDeleteFile>(ctx);
}
int FileSystem::RenameFileAsync(const std::shared_ptr<RenameFileAsyncContext>& ctx) {
  return StartOp<CoRenameFile>(ctx);
}
int FileSystem::CreateDirAsync(const std::shared_ptr<CreateDirAsyncContext>& ctx) {
  return StartOp<CoCreateDir>(ctx);
}
int FileSystem::DeleteDirAsync(const std::shared_ptr<DeleteDirAsyncContext>& ctx) {
  return StartOp<CoDeleteDir>(ctx);
}
int FileSystem::RenameDirAsync(const std::shared_ptr<RenameDirAsyncContext>& ctx) {
  return StartOp<CoRenameDir>(ctx);
}
int FileSystem::AccessAsync(const std::shared_ptr<AccessAsyncContext>& ctx) { return StartOp<CoAccess>(ctx); }
int FileSystem::OpenFileAsync(const std::shared_ptr<OpenFileAsyncContext>& ctx) { return StartOp<CoOpenFile>(ctx); }
int FileSystem::StatFileAsync(const std::shared_ptr<StatFileAsyncContext>& ctx) { return StartOp<CoStatFile>(ctx); }
int FileSystem::ListDirAsync(const std::shared_ptr<ListDirAsyncContext>& ctx) { return StartOp<CoListDir>(ctx); }

int FileSystem::UnMountFSAsync(const std::shared_ptr<UnMountFSAsyncContext>& ctx) {
  // Refused before anything is changed, so the file system stays usable and the unmount can be
  // repeated after the files are closed. This refusal is reported both in the context and as the
  // return value.
  if (!opened_inodes_.empty()) {
    TARN_LOG(streamfsclient_logger, warning) << "Opened files are found when unmount fs. fs_name=" << fs_name_
                                             << ", fsid=" << fs_id_;
    ctx->ret = error::kFscFileIsNotClosed;
    if (ctx->callback) ctx->callback(ctx.get(), ctx->arg);
    return error::kFscFileIsNotClosed;
  }
  // The waiters are answered first, since their contexts are plain pointers in the queues and
  // nobody would call them after the release.
  DrainAllocWaitQueue(error::kFscFilesystemIsNotMounted);
  DrainUpdateMapWaitQueue(error::kFscFilesystemIsNotMounted);
  auto [client, r] = GetClientRef();
  // The client's tables own file systems, so the caller needs a shared pointer of its own for the
  // members read after this. With the client already gone there is nothing to release, and the
  // unmount still succeeds.
  if (r == 0) client->ReleaseFileSystem(fs_id_);
  TARN_LOG(streamfsclient_logger, debug) << "Filesystem with fs_name=" << fs_name_ << " and fsid=" << fs_id_
                                         << " was unmounted.";
  ctx->ret = 0;
  if (ctx->callback) ctx->callback(ctx.get(), ctx->arg);
  return 0;
}

// ---- map refresh ----

int FileSystem::UpdateMapAsync(WaitMapUpdateCtx* ctx) {
  // While a fetch is pending, the caller just joins the queue. On a return other than 0 the
  // context was not queued and its callback will not run, so the caller must handle the code
  // itself. After a 0 the context has to stay valid until its callback.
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
  // The callback below holds this pointer, so the file system outlives the fetch even if it is
  // unmounted meanwhile.
  std::shared_ptr<FileSystem> self = shared_from_this();
  auto [client, r] = GetClientRef();
  if (r != 0) return r;
  auto fetch = std::make_shared<CoDealGetFSMap_Master>(client->current_master(), fs_id_);
  r = client->co_env()->Spawn(fetch, [self](CoroutineBase* co, int result) {
    self->UpdateMapCB(result, static_cast<CoDealGetFSMap_Master*>(co)->response());
  });
  if (r != 0) return r;
  // Set after the spawn succeeded. A refused fetch must not leave the flag on, or later callers
  // would queue behind a request that does not exist.
  updating_map_ = true;
  TARN_LOG(streamfsclient_logger, debug) << "Submit GetFsMap for fs(" << fs_name_ << ").";
  return 0;
}

void FileSystem::UpdateMapCB(int r, ::streamfs::GetFsMapResponse* response) {
  // Cleared before any waiter is called, so that a callback asking for the map again starts a
  // fetch of its own.
  updating_map_ = false;
  // A response without a map counts as version 0. Waiters that want any higher version then cause
  // another fetch instead of being woken with nothing new.
  const uint64_t map_version = response->has_fsmap_info() ? response->fsmap_info().map_version() : 0;
  const uint64_t fs_version = response->has_fsmap_info() ? response->fsmap_info().fs_version() : 0;
  if (r == 0) {
    fs_map_->DecodeFsMap(response);
    TARN_LOG(streamfsclient_logger, info) << "Update fsmap for fs with id:" << fs_id_
                                          << " succeed. fsmap_ver=" << map_version;
    // True means that a waiter wants a newer map than this one. The counter goes back to 0 on
    // success and on failure, so it counts the refetches of one unbroken series.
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
  // A limit of 0 means no bound. With 3, the first fetch and three refetches may bring too old a
  // map; then all waiters fail with an error that tells them to try again.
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
        // SubmitUpdateMapAsync turns the flag on again when it succeeds. When it is refused, the
        // flag has to be off and the waiters answered, as no fetch is coming that would wake them.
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
  // All waiters are woken or none. With version 7 fetched and waiters for 5 and 9, both stay
  // queued until a map of version 9 or later arrives or the refetches run out.
  for (const WaitMapUpdateCtx* waiter : update_map_wait_queue_) {
    if (waiter->wanted_version > map_version) {
      TARN_LOG(streamfsclient_logger, debug) << "A Newer version of fsmap for fs with id:" << fs_id_
                                             << " found. We need retry update fsmap.";
      return true;
    }
  }
  // The queue is emptied into a local list before the first callback. A callback that queues a new
  // context then neither disturbs this loop nor is answered with the present result.
  std::list<WaitMapUpdateCtx*> waiters;
  waiters.swap(update_map_wait_queue_);
  for (WaitMapUpdateCtx* waiter : waiters) waiter->callback(0, map_version, fs_version);
  return false;
}

void FileSystem::DrainUpdateMapWaitQueue(int r) {
  std::list<WaitMapUpdateCtx*> waiters;
  // Same detour through a local list as in the wake-up. Waiters get the error with both versions
  // 0.
  waiters.swap(update_map_wait_queue_);
  for (WaitMapUpdateCtx* waiter : waiters) waiter->callback(r, 0, 0);
}

// ---- free-chunk supply ----

int FileSystem::GetFreeChunk(std::set<uint64_t>& chunks, uint64_t count) {
  // All or nothing: with too few chunks the supply and the caller's set stay untouched. Otherwise
  // the lowest ids leave the supply, so no chunk is handed out twice. A count of 0 succeeds and
  // adds nothing.
  if (free_chunks_.size() < count) return error::kFscNoChunkInMetacache;
  for (uint64_t i = 0; i < count; ++i) {
    chunks.insert(*free_chunks_.begin());
    free_chunks_.erase(free_chunks_.begin());
  }
  return 0;
}

int FileSystem::AllocChunkAsync(WaitChunkAllocCtx* ctx) {
  if (!allocating_) {
    // Asks for a whole batch even when less is wanted, so later requests find chunks ready: with a
    // batch of 16, a waiter for 2 leaves 14 over. A larger need raises the request. As in
    // UpdateMapAsync, a context whose request was refused is not queued.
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
  // Off before anything else, because both the waiters' callbacks and the request for the rest
  // below may start a new allocation.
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
    // Chunks came, but not enough for everybody. The next request covers the sum of what the
    // remaining waiters want. If it cannot be started, they fall through to the drain below and
    // get its error, instead of waiting for nothing.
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
    // The woken waiters take their chunks later, in their callbacks, so available is reduced here
    // as if they had done so already. With 5 available and waiters for 3, 4 and 2, the first and
    // third are woken and 4 is returned. A small request may thus overtake a larger one that came
    // earlier.
    if (waiter->chunk_num > available) {
      still_needed += waiter->chunk_num;
      ++it;
      continue;
    }
    available -= waiter->chunk_num;
    woken.push_back(waiter);
    it = alloc_wait_queue_.erase(it);
  }
  // Called after the walk is over, since a callback may queue a new waiter and change the list.
  for (WaitChunkAllocCtx* waiter : woken) waiter->callback(0);
  return still_needed;
}

void FileSystem::DrainAllocWaitQueue(int r) {
  // The queue is empty before the first callback runs, so a waiter that asks again from its
  // callback is not failed in the same round.
  std::list<WaitChunkAllocCtx*> waiters;
  waiters.swap(alloc_wait_queue_);
  for (WaitChunkAllocCtx* waiter : waiters) waiter->callback(r);
}

// Forgets the ids and sends nothing to the store. Chunks already handed out by GetFreeChunk are
// not affected.
void FileSystem::CleanFreeChunks() { free_chunks_.clear(); }

// ---- opened inodes ----

void FileSystem::AddOpenedInode(inode_no_t ino, FileOpenMode mode) {
  TARN_LOG(streamfsclient_logger, trace) << "inode with id:" << ino << " is opened.";
  // The first open of an inode creates its entry here. Reads and writes are counted apart, because
  // just the read-write count decides whether another read-write open is allowed.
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
  // An inode that is not in the table is passed over without an error, so removing it once more
  // after its last reference is harmless.
  if (it == opened_inodes_.end()) return;
  INodeRefCounter& c = it->second;
  if (mode == kFileOpenReadWrite) {
    // A release must match an open of the same mode; a read-only close must not take away a
    // writer's count.
    TARN_ASSERT(c.rw_ref);
    --c.rw_ref;
  } else if (mode == kFileOpenRead) {
    TARN_ASSERT(c.ro_ref);
    --c.ro_ref;
  } else {
    TARN_ASSERT(!"Unknown open mode.");
  }
  // The entry has to go with its last reference, since UnMountFSAsync takes any entry left in the
  // table for an open file.
  if (c.rw_ref == 0 && c.ro_ref == 0) opened_inodes_.erase(it);
}

uint32_t FileSystem::GetInodeRWRefCount(inode_no_t ino) {
  // Uses find and not the index operator, which would insert an empty entry for the inode asked
  // about and make a later unmount fail.
  const auto it = opened_inodes_.find(ino);
  return it == opened_inodes_.end() ? 0 : it->second.rw_ref;
}

}  // namespace client
}  // namespace streamfs
}  // namespace tarn
}  // namespace quarn
