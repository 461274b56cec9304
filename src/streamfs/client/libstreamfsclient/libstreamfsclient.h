// StreamFSClient: the synchronous programming interface of the stream file-system client, and its
// public records. It owns the process's client instance and turns each operation into one blocking call
// of it, with plain integer results: 0 (or an id, a position, a byte count) on success, otherwise a
// negative error code. Three codes are rewritten on the way (12625 and 12627 to 11002 "info is not
// exist", 12628 to 12505 "file is not closed"); GetFSInfo returns the client's code unchanged.
//
// File ids are the client's descriptors plus one, so 0 names no file. Lengths of 2^32 bytes or more
// are refused with -12525 ("input param not valid"); offsets pass whole. Every call writes an entry and
// an exit record (debug; OpenFile and CloseFile exit at info) with its arguments, result and duration.
//
// Calling order: GlobalInitOpt once per process, Init, then any operation; UnInit and destruction last.
// Before Init and after UnInit the operations answer -12529 ("Client is already released.").
//
// Thread safety: any number of threads may call the operations at once; Init, UnInit and destruction
// are for one thread and must not overlap other calls. Never call from the client's polling thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace quarn {
namespace tarn {
namespace common {
class Clock;
}  // namespace common
namespace streamfs {
namespace client {
class Client;
}  // namespace client
}  // namespace streamfs

namespace store {
namespace fc {

struct FSInfo {
  uint32_t fsid = 0;
  std::string fs_name;
  uint32_t data_pool_id = 0;
  uint32_t meta_pool_id = 0;
};

struct FileStat {
  uint64_t file_len = 0;
  uint64_t last_modify = 0;  // always 0 from GetFileStat
};

// 0 opens read-only, any other value read-write.
enum FileAuth : int32_t { kFileAuthRead = 0, kFileAuthReadWrite = 1 };

class StreamFSClient {
 public:
  StreamFSClient();
  ~StreamFSClient();
  StreamFSClient(const StreamFSClient&) = delete;
  StreamFSClient& operator=(const StreamFSClient&) = delete;

  // The client library's process-wide set-up; 0.
  static int GlobalInitOpt();

  // Creates and starts the instance and waits (at most sfs_client_init_wait_ms, ended by the grant
  // itself) until a master granted it a client id; 0. When none did in time, an error record names the
  // masters and the instance keeps applying (lookups answer 12308 until a grant). A second Init keeps
  // the first instance.
  int Init();
  // Stops the instance; waiting calls end with -12529.
  void UnInit();
  // Not supported: 12534.
  int GetLeaseTime();
  // The client's code unchanged; `info` written only on success.
  int GetFSInfo(const std::string& fs_name, FSInfo* info);

  int CreateFS(uint32_t pool_id, const std::string& fs_name);
  int DeleteFS(uint32_t pool_id, const std::string& fs_name);
  // The file-system id, or a negative code.
  int MountFS(uint32_t pool_id, const std::string& fs_name);
  int UnMountFS(int fs_id);
  int CreateDirectory(int fs_id, const std::string& dir_path);
  int DeleteDirectory(int fs_id, const std::string& dir_path);
  int CreateFile(int fs_id, const std::string& file_path);
  int DeleteFile(int fs_id, const std::string& file_path);
  int RenameFile(int fs_id, const std::string& old_file_path, const std::string& new_file_path);
  int RenameDirectory(int fs_id, const std::string& old_dir_path, const std::string& new_dir_path);
  // Appends directory names (each with "/") and then file names to `entries`.
  int ListDirectory(int fs_id, const std::string& dir_path, std::vector<std::string>* entries);
  // 0 when the path exists, -11002 when it does not.
  int IsExist(int fs_id, const std::string& path);
  // `stat`, when given, is written whatever the result.
  int GetFileStat(int fs_id, const std::string& file_path, FileStat* stat);
  // The file id (descriptor + 1), or a negative code.
  int OpenFile(int fs_id, const std::string& file_path, FileAuth auth);
  int CloseFile(int file_id);
  int ReleaseFileLock(int file_id);
  int Seek(int file_id, uint64_t offset);
  int64_t Tell(int file_id);
  int64_t Pread(int file_id, uint64_t offset, uint64_t length, void* buf);
  int64_t Read(int file_id, uint64_t length, void* buf);
  int64_t Append(int file_id, const void* data, uint64_t length);

  // The instance (null before Init), for tools and tests that look inside.
  const std::shared_ptr<streamfs::client::Client>& client() const { return client_; }
  // Tests: the time base of Init's wait and of the instance it makes; set before Init.
  void SetClockForTest(std::shared_ptr<common::Clock> clock) { clock_ = std::move(clock); }

 private:
  std::shared_ptr<streamfs::client::Client> client_;
  std::shared_ptr<common::Clock> clock_;  // null: the instance's own (the process's steady clock)
};

// The facade's rewriting of a client code: 12625 and 12627 become 11002, 12628 becomes 12505; the
// result is the negated magnitude (0 stays 0).
int StandardizeErrCode(int code);

}  // namespace fc
}  // namespace store
}  // namespace tarn
}  // namespace quarn
