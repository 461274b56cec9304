// File: one open file of the stream file-system client, registered under its descriptor in the client's
// table. It keeps its own copy of the inode it was opened with (the ordered chunk list, grown by its
// appends), a copy of the data pool's description, its open mode, the position of the next sequential
// read and the operation in progress; it holds the client and its file system weakly (the client's
// tables own files and file systems).
//
// Seek and Tell complete at once. Reads, positional reads, appends and the close each run as an
// operation coroutine (file.cc) that completes the caller's context exactly once. The file's state keeps
// the operations of one file apart: an append, a close or a sequential read is refused while another
// operation of the file is in flight, with that operation's error. Positional reads never write the
// state: each file counts the reads in flight (sequential ones included), and an append, a close or a
// sequential read that finds the count above 0 is refused with 12517, so that a read that ends during
// an append never makes the file look idle.
//
// Offsets, lengths of the file and the read position are 64-bit and never wrap.
//
// Thread safety: every method runs on the client's polling thread.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <utility>

#include <boost/core/noncopyable.hpp>

#include "common/coroutine.h"
#include "store/client/chunkclient/libchunkclient.h"
#include "streamfs/client/async_context.h"
#include "streamfs/client/records.h"

namespace quarn {
namespace tarn {
namespace streamfs {
namespace client {

class Client;
class FileSystem;

enum FileState : int32_t {
  kFileIdle = 0,
  kFileAllocating = 1,  // an append waits for new chunks
  kFileAppending = 2,
  kFileReading = 3,  // not entered by reads any more (they are counted); kept for its error
  kFileClosing = 4,
  kFileClosed = 5,
};

// The buffer address advanced by `n` bytes.
inline void* BufSeek(void* buf, uint64_t n) { return static_cast<char*>(buf) + n; }
inline const void* BufSeek(const void* buf, uint64_t n) { return static_cast<const char*>(buf) + n; }

class File : private boost::noncopyable, public std::enable_shared_from_this<File> {
 public:
  // Copies the file system's data-pool description and the inode with its whole chunk list.
  File(const std::weak_ptr<Client>& client, const std::shared_ptr<FileSystem>& fs, const Inode& inode);

  // The client id under which the file was opened (0 without a client). The metadata servers know the
  // open under that id only: once the client holds another id, the file's operations are refused.
  uint64_t opened_client_id() const { return opened_client_id_; }
  void set_mode(FileOpenMode mode) { mode_ = mode; }
  FileOpenMode mode() const { return mode_; }
  const Inode& inode() const { return inode_; }
  Inode& mutable_inode() { return inode_; }
  std::weak_ptr<FileSystem> weak_fs() const { return fs_; }
  std::shared_ptr<FileSystem> fs() const { return fs_.lock(); }
  uint64_t pos() const { return pos_; }
  void set_pos(uint64_t pos) { pos_ = pos; }
  FileState state() const { return state_; }
  void set_state(FileState state) { state_ = state; }
  uint32_t reads_in_flight() const { return reads_in_flight_; }
  void ReadStarted() { ++reads_in_flight_; }
  void ReadEnded() { --reads_in_flight_; }
  const store::cc::PoolInfo& pool_info() const { return pool_info_; }
  // The most bytes one chunk of the file may hold (the pool's chunk size).
  uint32_t PoolMaxChunkSize() const { return pool_info_.chunk_size; }

  // Each starts one operation coroutine and returns 0; the context is completed later. Throws
  // std::bad_weak_ptr when no shared pointer owns the file.
  int ReadAsync(const std::shared_ptr<ReadAsyncContext>& ctx);
  int PReadAsync(const std::shared_ptr<PReadAsyncContext>& ctx);
  int AppendAsync(const std::shared_ptr<AppendAsyncContext>& ctx);
  int CloseAsync(const std::shared_ptr<CloseFileAsyncContext>& ctx);
  // Sets the position to the context's offset (beyond the end too); completes with 0.
  int Seek(const std::shared_ptr<SeekAsyncContext>& ctx);
  // Reports the position; completes with 0.
  int Tell(const std::shared_ptr<TellAsyncContext>& ctx);

  // {offset inside the chunk, the chunk of the inode copy holding file offset `ofs`}; {0, null} at or
  // beyond the end. Chunks of length 0 hold nothing.
  std::pair<uint32_t, FileChunkInfo*> MapFileOfs(uint64_t ofs);
  uint64_t GetFileLength() const;
  // The first chunk, in list order, neither sealed nor full; null when there is none.
  FileChunkInfo* GetWriteAbleChunk();
  // The first unsealed chunk longer than the chunk size (a peer's record); null when there is none.
  FileChunkInfo* GetOversizedChunk();
  // One new unsealed, empty chunk per id, in ascending id order, behind the chunks held.
  void AppendChunksToInode(const std::set<uint64_t>& chunk_ids);
  // The error an operation refused by `state` gets; 0 for idle, 12526 for a value outside the table.
  static int32_t StateToError(int32_t state);

 private:
  // Stores the file in the context and spawns `co` on the client's environment; a refused spawn (or a
  // client gone) completes the context with that code.
  template <typename Ctx>
  int Start(const std::shared_ptr<Ctx>& ctx, std::shared_ptr<common::coroutine::CoroutineBase> co);

  // Constant after construction.
  const std::weak_ptr<Client> client_;
  const std::weak_ptr<FileSystem> fs_;
  const store::cc::PoolInfo pool_info_;
  const uint64_t opened_client_id_;
  // Touched only on the polling thread.
  FileState state_ = kFileIdle;
  FileOpenMode mode_ = kFileOpenRead;
  Inode inode_;
  uint64_t pos_ = 0;
  uint32_t reads_in_flight_ = 0;
};

}  // namespace client
}  // namespace streamfs
}  // namespace tarn
}  // namespace quarn
