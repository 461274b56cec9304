// The record of one stream file-system client operation: its arguments in, its results out, and the
// completion callback. The synchronous operations and the mount create them; the file layer completes
// them on the client's polling thread, exactly once: outputs and `ret` first, then `callback(ctx, arg)`.
// A context holds its client (and, once running, its file system or open file) alive until the last
// holder lets go.
//
// Every field starts with a defined value. Lengths and counts of one request are 32-bit; file lengths,
// offsets and positions are 64-bit so that they never wrap.
//
// Thread safety: written by the creator before submission, then only on the polling thread until
// completion, then read by the creator; submission and the callback order these accesses.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "streamfs/client/records.h"

namespace quarn {
namespace tarn {
namespace streamfs {
namespace client {

class Client;
class FileSystem;
class File;

// The result of a status query.
struct FileStat {
  uint64_t file_len = 0;     // sum of the final lengths of the file's chunks
  uint64_t modify_time = 0;  // seconds
};

enum FileOpenMode : int32_t { kFileOpenRead = 0, kFileOpenReadWrite = 1 };

class AsyncContext {
 public:
  explicit AsyncContext(std::shared_ptr<Client> owner) : client(std::move(owner)) {}
  virtual ~AsyncContext() = default;

  void* arg = nullptr;
  std::function<void(AsyncContext*, void*)> callback;
  int32_t ret = 0;
  std::shared_ptr<Client> client;
};

class MountFSAsyncContext : public AsyncContext {
 public:
  using AsyncContext::AsyncContext;
  std::string fs_name;
  uint32_t fsid = 0;
};

class FileSystemOpAsyncContext : public AsyncContext {
 public:
  using AsyncContext::AsyncContext;
  std::shared_ptr<FileSystem> fs;
};

class StatFileAsyncContext : public FileSystemOpAsyncContext {
 public:
  using FileSystemOpAsyncContext::FileSystemOpAsyncContext;
  std::string path;
  FileStat stat;
};

class DeleteFileAsyncContext : public FileSystemOpAsyncContext {
 public:
  using FileSystemOpAsyncContext::FileSystemOpAsyncContext;
  std::string path;
};

class OpenFileAsyncContext : public FileSystemOpAsyncContext {
 public:
  using FileSystemOpAsyncContext::FileSystemOpAsyncContext;
  std::string path;
  FileOpenMode mode = kFileOpenRead;
  uint32_t fd = 0;
};

class AccessAsyncContext : public FileSystemOpAsyncContext {
 public:
  using FileSystemOpAsyncContext::FileSystemOpAsyncContext;
  std::string path;
  bool exist = false;
};

class DeleteDirAsyncContext : public FileSystemOpAsyncContext {
 public:
  using FileSystemOpAsyncContext::FileSystemOpAsyncContext;
  std::string path;
};

class CreateFileAsyncContext : public FileSystemOpAsyncContext {
 public:
  using FileSystemOpAsyncContext::FileSystemOpAsyncContext;
  std::string path;
};

class CreateDirAsyncContext : public FileSystemOpAsyncContext {
 public:
  using FileSystemOpAsyncContext::FileSystemOpAsyncContext;
  std::string path;
};

class UnMountFSAsyncContext : public FileSystemOpAsyncContext {
 public:
  using FileSystemOpAsyncContext::FileSystemOpAsyncContext;
};

class RenameFileAsyncContext : public FileSystemOpAsyncContext {
 public:
  using FileSystemOpAsyncContext::FileSystemOpAsyncContext;
  std::string path;
  std::string new_path;
};

class ListDirAsyncContext : public FileSystemOpAsyncContext {
 public:
  using FileSystemOpAsyncContext::FileSystemOpAsyncContext;
  std::string path;
  std::vector<DirEntry> entries;
};

class RenameDirAsyncContext : public FileSystemOpAsyncContext {
 public:
  using FileSystemOpAsyncContext::FileSystemOpAsyncContext;
  std::string path;
  std::string new_path;
};

class FileOpAsyncContext : public AsyncContext {
 public:
  using AsyncContext::AsyncContext;
  std::shared_ptr<File> file;
};

class SeekAsyncContext : public FileOpAsyncContext {
 public:
  using FileOpAsyncContext::FileOpAsyncContext;
  uint64_t offset = 0;  // the new file position
};

class CloseFileAsyncContext : public FileOpAsyncContext {
 public:
  using FileOpAsyncContext::FileOpAsyncContext;
  uint32_t fd = 0;
};

class PReadAsyncContext;

class ReadAsyncContext : public FileOpAsyncContext {
 public:
  using FileOpAsyncContext::FileOpAsyncContext;
  uint32_t len = 0;
  void* buf = nullptr;
  uint32_t done_len = 0;

  // A positional read of this read at `offset`: the common fields are copied (this context keeps its
  // own callback), then offset, len and buf.
  void ToPReadCtx(PReadAsyncContext* to, uint64_t offset) const;
};

class TellAsyncContext : public FileOpAsyncContext {
 public:
  using FileOpAsyncContext::FileOpAsyncContext;
  uint64_t pos = 0;
};

class AppendAsyncContext : public FileOpAsyncContext {
 public:
  using FileOpAsyncContext::FileOpAsyncContext;
  uint32_t len = 0;
  const void* buf = nullptr;
  uint32_t done_len = 0;
};

class PReadAsyncContext : public FileOpAsyncContext {
 public:
  using FileOpAsyncContext::FileOpAsyncContext;
  uint64_t offset = 0;
  uint32_t len = 0;
  void* buf = nullptr;
  uint32_t done_len = 0;
};

}  // namespace client
}  // namespace streamfs
}  // namespace tarn
}  // namespace quarn
