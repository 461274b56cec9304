// File: one open file of the stream file-system client, registered under its descriptor in the client's
// table. It keeps a copy of the inode it was opened with, its open mode and its position; it holds the
// client and its file system weakly (the client's tables own files and file systems).
//
// Seek and Tell complete at once. Reads, positional reads, appends and the close need the file
// coroutines, which this client does not carry yet: they complete with 12534 ("not supported by the
// client") and change nothing.
//
// Thread safety: every method runs on the client's polling thread.
#pragma once

#include <cstdint>
#include <memory>

#include <boost/core/noncopyable.hpp>

#include "streamfs/client/async_context.h"
#include "streamfs/client/records.h"

namespace quarn {
namespace tarn {
namespace streamfs {
namespace client {

class Client;
class FileSystem;

class File : private boost::noncopyable, public std::enable_shared_from_this<File> {
 public:
  File(const std::weak_ptr<Client>& client, const std::shared_ptr<FileSystem>& fs, const Inode& inode);

  void set_mode(FileOpenMode mode) { mode_ = mode; }
  FileOpenMode mode() const { return mode_; }
  const Inode& inode() const { return inode_; }
  std::shared_ptr<FileSystem> fs() const { return fs_.lock(); }
  uint64_t pos() const { return pos_; }

  int ReadAsync(const std::shared_ptr<ReadAsyncContext>& ctx);
  int PReadAsync(const std::shared_ptr<PReadAsyncContext>& ctx);
  int AppendAsync(const std::shared_ptr<AppendAsyncContext>& ctx);
  int CloseAsync(const std::shared_ptr<CloseFileAsyncContext>& ctx);
  // Sets the position to the context's offset; completes with 0.
  int Seek(const std::shared_ptr<SeekAsyncContext>& ctx);
  // Reports the position; completes with 0.
  int Tell(const std::shared_ptr<TellAsyncContext>& ctx);

 private:
  int CompleteUnsupported(const std::shared_ptr<FileOpAsyncContext>& ctx, const char* op);

  // Constant after construction.
  const std::weak_ptr<Client> client_;
  const std::weak_ptr<FileSystem> fs_;
  // Touched only on the polling thread.
  Inode inode_;
  FileOpenMode mode_ = kFileOpenRead;
  uint64_t pos_ = 0;
};

}  // namespace client
}  // namespace streamfs
}  // namespace tarn
}  // namespace quarn
