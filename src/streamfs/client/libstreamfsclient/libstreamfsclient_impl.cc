// The synchronous facade of the stream file-system client; see libstreamfsclient.h.
#include <chrono>
#include <cstdlib>
#include <functional>
#include <sstream>
#include <thread>

#include "common/error.h"
#include "common/sysutils.h"
#include "streamfs/client/client.h"
#include "streamfs/client/client_configs.h"
#include "streamfs/client/libstreamfsclient/libstreamfsclient.h"
#include "tarn_log.h"

namespace quarn {
namespace tarn {
namespace store {
namespace fc {

namespace {

using streamfs::client::Client;

// In microseconds, so 50 ms. Reads and appends that take longer than this, not exactly this long,
// get a warning besides their usual records.
constexpr int64_t kSlowIoUs = 50000;

// Real elapsed time in whole microseconds. The steady clock does not jump when the system time is
// set, and a clock given by SetClockForTest has no influence on these durations.
int64_t MicrosSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count();
}

// Lengths are 32-bit in the client: a longer one would be cut short without a word.
bool LengthFits(uint64_t length) { return length <= UINT32_MAX; }

// The client's descriptor of a file id (descriptor + 1), computed in unsigned arithmetic: file_id - 1 in int
// has no value for INT_MIN. Ids below 1 give descriptors no open file has.
uint32_t Descriptor(int file_id) { return static_cast<uint32_t>(file_id) - 1u; }

// Starts with a space so that pieces can be strung together: Arg("fs_id", 3) + Arg("dir_path",
// "/a") gives " fs_id = 3 dir_path = /a". Any type that can be written to a stream will do.
template <typename T>
std::string Arg(const char* name, const T& value) {
  std::ostringstream text;
  text << " " << name << " = " << value;
  return text.str();
}

// One operation answered by a status: its records around the client call, `also_success` (when not 0)
// taken as success after the exit record, then the standard rewriting.
int StatusOp(Client* client, const char* op, const std::string& args, int also_success,
             const std::function<int(Client*)>& call) {
  TARN_LOG(streamfsclient_logger, debug) << " " << op << " Begin:" << args;
  const auto start = std::chrono::steady_clock::now();
  // Without a client `call` is not run at all, so the callers' lambdas may use their pointer
  // without a check.
  int ret = client == nullptr ? error::kFscClientIsAlreadyReleased : call(client);
  // The record carries the client's own code, before any rewriting. Creating a file that exists is
  // logged with 12618 while the caller gets 0.
  TARN_LOG(streamfsclient_logger, debug) << " " << op << " End:" << args << " ret = " << ret
                                         << " duration = " << MicrosSince(start) << "us";
  // Compared before the sign is turned, so `also_success` is given as the client's positive code.
  if (also_success != 0 && ret == also_success) ret = 0;
  return StandardizeErrCode(ret);
}

}  // namespace

// Takes codes of either sign: 12625 and -12625 both give -11002. Applying it twice does no harm,
// since -11002 comes out as itself.
int StandardizeErrCode(int code) {
  int magnitude = std::abs(code);
  int standard = magnitude;
  // A missing file and a missing directory become one code, so callers test for a single "not
  // there".
  if (magnitude == error::kMdsFileIsNotExist || magnitude == error::kMdsDiretoryIsNotExist) {
    standard = error::kInfoIsNotExist;
  } else if (magnitude == error::kMdsInodeIsWritingByOtherClient) {
    standard = error::kFscFileIsNotClosed;
  }
  // Written when the number itself was replaced; a mere change of sign leaves no record.
  if (standard != magnitude) {
    TARN_LOG(streamfsclient_logger, trace) << "Error code '" << code << "' was standardized to " << standard;
  }
  return -standard;
}

StreamFSClient::StreamFSClient() = default;

// The instance exists only after Init. After an UnInit this is a second Stop on the same instance.
StreamFSClient::~StreamFSClient() {
  if (client_ != nullptr) client_->Stop();
}

int StreamFSClient::GlobalInitOpt() {
  Client::GlobalInit(1);
  return 0;
}

int StreamFSClient::Init() {
  // UnInit stops the instance but keeps the pointer, so this also holds after it: an Init that
  // follows returns 0 without creating or starting anything.
  if (client_ != nullptr) return 0;
  client_ = Client::CreateInstance(common::GetHostname());
  // Set before Start, so that nothing in the running instance has used the default clock by then.
  if (clock_ != nullptr) client_->SetClockForTest(clock_);
  client_->Start();
  // Bounded: the master's start must not hang on file-system masters it needs only for space creation.
  const std::chrono::milliseconds wait(
      streamfs::client::ClientConfigs::GetInstance()->configs->sfs_client_init_wait_ms);
  // Without a master to ask, no grant can come.
  if (!client_->master_addrs().empty()) {
    // The deadline is an absolute time on the client's clock: a wait of 500 ms adds 500000000 ns
    // to now. A test's clock therefore governs this wait as well. How the wait ended is not asked
    // here; the state below tells.
    client_->WaitForGrant(client_->clock()->NowNs() + std::chrono::nanoseconds(wait).count());
  }
  // One check for both ways of having no grant: the time ran out, or there was no master to ask.
  // It is logged but does not change the result, as the client goes on applying in the background.
  if (client_->state() != 2) {
    TARN_LOG(streamfsclient_logger, error)
        << "No file-system master granted a client id within " << wait.count()
        << " ms (fm_addr_list=" << client_->MasterAddrsText()
        << "). The client keeps applying; file-system lookups fail with 12308 until one does.";
  }
  return 0;
}

void StreamFSClient::UnInit() {
  // The pointer is not reset, so later operations reach the stopped instance, which answers them
  // itself, and a call still running does not lose its client.
  if (client_ != nullptr) client_->Stop();
}

// Handed out as a positive number: this result does not pass through StandardizeErrCode, whereas
// CreateFS and DeleteFS return the same code negated.
int StreamFSClient::GetLeaseTime() { return error::kFscNotSupportedByTheClient; }

// The one client call here whose code is not rewritten. A caller sees exactly what the client
// returned, so a comparison with 11002 or 12505 made for the other operations may not fit.
int StreamFSClient::GetFSInfo(const std::string& fs_name, FSInfo* info) {
  TARN_LOG(streamfsclient_logger, debug) << " GetFSInfo Begin: fs_name = " << fs_name;
  const auto start = std::chrono::steady_clock::now();
  streamfs::client::FsInfo found;
  // Negated by hand, because no StandardizeErrCode follows; a call before Init thus gives -12529
  // as it does elsewhere.
  const int ret = client_ == nullptr ? -error::kFscClientIsAlreadyReleased : client_->GetFsInfo(fs_name, found);
  // `info` may be null; the call then just tells whether the lookup succeeds.
  if (ret == 0 && info != nullptr) {
    info->fsid = found.fsid;
    info->fs_name = found.name;
    info->data_pool_id = found.data_pool;
    info->meta_pool_id = found.meta_pool;
  }
  TARN_LOG(streamfsclient_logger, debug) << " GetFSInfo End: ret = " << ret << " fs_name = " << fs_name
                                         << " fsid = " << found.fsid << " data_pool_id = " << found.data_pool
                                         << " meta_pool_id = " << found.meta_pool << " fs_version = " << found.fs_ver
                                         << " map_version = " << found.map_ver << " duration = " << MicrosSince(start)
                                         << "us";
  return ret;
}

// Answers without touching the client, so the result is -12534 before Init too and not -12529.
// Both records are still written, with a fixed duration of 0.
int StreamFSClient::CreateFS(uint32_t pool_id, const std::string& fs_name) {
  TARN_LOG(streamfsclient_logger, debug) << " CreateFS Begin: pool_id = " << pool_id << " fs_name = " << fs_name;
  const int ret = error::kFscNotSupportedByTheClient;
  TARN_LOG(streamfsclient_logger, debug) << " CreateFS End: pool_id = " << pool_id << " fs_name = " << fs_name
                                         << " ret = " << ret << " duration = 0us";
  return StandardizeErrCode(ret);
}

int StreamFSClient::DeleteFS(uint32_t pool_id, const std::string& fs_name) {
  TARN_LOG(streamfsclient_logger, debug) << " DeleteFS Begin: pool_id = " << pool_id << " fs_name = " << fs_name;
  // As in CreateFS, the answer is fixed and does not depend on the client or on the arguments.
  const int ret = error::kFscNotSupportedByTheClient;
  TARN_LOG(streamfsclient_logger, debug) << " DeleteFS End: pool_id = " << pool_id << " fs_name = " << fs_name
                                         << " ret = " << ret << " duration = 0us";
  return StandardizeErrCode(ret);
}

// `pool_id` goes into the records only; the client finds the file system by its name.
int StreamFSClient::MountFS(uint32_t pool_id, const std::string& fs_name) {
  TARN_LOG(streamfsclient_logger, debug) << " MountFS Begin: pool_id = " << pool_id << " fs_name = " << fs_name;
  const auto start = std::chrono::steady_clock::now();
  uint32_t fsid = 0;
  const int ret = client_ == nullptr ? error::kFscClientIsAlreadyReleased : client_->MountFS(fs_name, fsid);
  TARN_LOG(streamfsclient_logger, debug) << " MountFS End: pool_id = " << pool_id << " fs_name = " << fs_name
                                         << " ret = " << ret << " duration = " << MicrosSince(start) << "us";
  // An id and an error share the return value: on success the id itself, otherwise a negative
  // code. The id is what the other operations expect as `fs_id`.
  return ret == 0 ? static_cast<int>(fsid) : StandardizeErrCode(ret);
}

int StreamFSClient::UnMountFS(int fs_id) {
  // The lambda may capture by reference because StatusOp runs it before returning. A negative
  // `fs_id` is not stopped here: -1 reaches the client as 4294967295.
  return StatusOp(client_.get(), "UnMountFS", Arg("fs_id", fs_id), 0,
                  [&](Client* c) { return c->UnMountFS(static_cast<uint32_t>(fs_id)); });
}

// "Already exists" counts as success, so repeating the call is harmless, but a result of 0 does
// not tell whether this call made the directory.
int StreamFSClient::CreateDirectory(int fs_id, const std::string& dir_path) {
  return StatusOp(client_.get(), "CreateDirectory", Arg("fs_id", fs_id) + Arg("dir_path", dir_path),
                  error::kMdsDiretoryIsAlreadyExist,
                  [&](Client* c) { return c->CreateDir(static_cast<uint32_t>(fs_id), dir_path); });
}

// No second success code here: deleting a directory that is not there is an error, which reaches
// the caller as -11002.
int StreamFSClient::DeleteDirectory(int fs_id, const std::string& dir_path) {
  return StatusOp(client_.get(), "DeleteDirectory", Arg("fs_id", fs_id) + Arg("dir_path", dir_path), 0,
                  [&](Client* c) { return c->DeleteDir(static_cast<uint32_t>(fs_id), dir_path); });
}

// An existing file gives 0, as with directories. A caller that must know whether it was the
// creator cannot learn it here; the client's own CreateFile still returns 12618.
int StreamFSClient::CreateFile(int fs_id, const std::string& file_path) {
  return StatusOp(client_.get(), "CreateFile", Arg("fs_id", fs_id) + Arg("file_path", file_path),
                  error::kMdsFileIsExist,
                  [&](Client* c) { return c->CreateFile(static_cast<uint32_t>(fs_id), file_path); });
}

// Like DeleteDirectory: a missing file is reported as -11002 and not passed over.
int StreamFSClient::DeleteFile(int fs_id, const std::string& file_path) {
  return StatusOp(client_.get(), "DeleteFile", Arg("fs_id", fs_id) + Arg("file_path", file_path), 0,
                  [&](Client* c) { return c->DeleteFile(static_cast<uint32_t>(fs_id), file_path); });
}

// Both paths go to the client as given; cleaning and placing them is its work. The records show
// them in the caller's spelling.
int StreamFSClient::RenameFile(int fs_id, const std::string& old_file_path, const std::string& new_file_path) {
  return StatusOp(client_.get(), "RenameFile",
                  Arg("fs_id", fs_id) + Arg("old_file_path", old_file_path) + Arg("new_file_path", new_file_path), 0,
                  [&](Client* c) { return c->RenameFile(static_cast<uint32_t>(fs_id), old_file_path, new_file_path); });
}

int StreamFSClient::RenameDirectory(int fs_id, const std::string& old_dir_path, const std::string& new_dir_path) {
  return StatusOp(client_.get(), "RenameDirectory",
                  Arg("fs_id", fs_id) + Arg("old_dir_path", old_dir_path) + Arg("new_dir_path", new_dir_path), 0,
                  [&](Client* c) { return c->RenameDir(static_cast<uint32_t>(fs_id), old_dir_path, new_dir_path); });
}

// Turns the client's typed entries into plain names, where a trailing "/" is all that marks a
// directory.
int StreamFSClient::ListDirectory(int fs_id, const std::string& dir_path, std::vector<std::string>* entries) {
  TARN_LOG(streamfsclient_logger, debug) << " ListDirectory Begin: fs_id = " << fs_id << " dir_path = " << dir_path;
  const auto start = std::chrono::steady_clock::now();
  std::vector<streamfs::client::DirEntry> listed;
  const int ret = client_ == nullptr ? error::kFscClientIsAlreadyReleased
                                     : client_->ListDir(static_cast<uint32_t>(fs_id), dir_path, listed);
  // On failure the vector stays as the caller passed it. A null `entries` is accepted and just
  // yields the status.
  if (ret == 0 && entries != nullptr) {
    std::vector<std::string> files;
    // One pass is enough: directories go straight to the result, files wait in `files` and follow
    // at the end. The client's a, b, c with b a directory become "b/", "a", "c". Each group keeps
    // the client's order, and an entry of any other type is left out.
    for (const streamfs::client::DirEntry& entry : listed) {
      if (entry.type == 1) entries->push_back(entry.path + "/");
      if (entry.type == 0) files.push_back(entry.path);
    }
    entries->insert(entries->end(), files.begin(), files.end());
  }
  TARN_LOG(streamfsclient_logger, debug) << " ListDirectory End: fs_id = " << fs_id << " dir_path = " << dir_path
                                         << " dirs/files num = " << (entries == nullptr ? 0 : entries->size())
                                         << " duration = " << MicrosSince(start) << "us";
  return StandardizeErrCode(ret);
}

// Folds two answers into one code: the client's status and, when that is 0, whether the path was
// found.
int StreamFSClient::IsExist(int fs_id, const std::string& path) {
  TARN_LOG(streamfsclient_logger, debug) << " IsExist Begin: fs_id = " << fs_id << " file_path = " << path;
  const auto start = std::chrono::steady_clock::now();
  bool exist = false;
  int ret = client_ == nullptr ? error::kFscClientIsAlreadyReleased
                               : client_->Access(static_cast<uint32_t>(fs_id), path, &exist);
  TARN_LOG(streamfsclient_logger, debug) << " IsExist End: fs_id = " << fs_id << " file_path = " << path
                                         << " ret = " << ret << " existed = " << (exist ? 1 : 0)
                                         << " duration = " << MicrosSince(start) << "us";
  // Done after the record, so a missing path is logged as ret = 0 with existed = 0 while the
  // caller gets -11002. A failed query keeps its own code, so "missing" and "could not tell" stay
  // apart.
  if (ret == 0 && !exist) ret = error::kInfoIsNotExist;
  return StandardizeErrCode(ret);
}

int StreamFSClient::GetFileStat(int fs_id, const std::string& file_path, FileStat* stat) {
  TARN_LOG(streamfsclient_logger, debug) << " GetFileStat Begin: fs_id = " << fs_id << " file_path = " << file_path;
  const auto start = std::chrono::steady_clock::now();
  streamfs::client::FileStat found;
  const int ret = client_ == nullptr ? error::kFscClientIsAlreadyReleased
                                     : client_->Stat(static_cast<uint32_t>(fs_id), file_path, found);
  if (stat != nullptr) {
    stat->file_len = found.file_len;
    stat->last_modify = 0;  // not reported by this interface, whatever the client knows
  }
  // `last_modify` shows the client's value here, although the caller's field is set to 0; the two
  // differing is expected.
  TARN_LOG(streamfsclient_logger, debug) << " GetFileStat End: fs_id = " << fs_id << " file_path = " << file_path
                                         << " ret = " << ret << " file_len = " << found.file_len
                                         << " last_modify = " << found.modify_time
                                         << " duration = " << MicrosSince(start) << "us";
  return StandardizeErrCode(ret);
}

// On success the caller owns the returned id and has to give it to CloseFile, because an open file
// holds back the unmount.
int StreamFSClient::OpenFile(int fs_id, const std::string& file_path, FileAuth auth) {
  TARN_LOG(streamfsclient_logger, debug) << " OpenFile Begin: fs_id = " << fs_id << " file_path = " << file_path
                                         << " file_auth = " << static_cast<int>(auth);
  const auto start = std::chrono::steady_clock::now();
  uint32_t fd = 0;
  // Only an exact 0 opens read-only; a number outside the enum, cast by a caller, opens for
  // writing too.
  const auto mode = auth == kFileAuthRead ? streamfs::client::kFileOpenRead : streamfs::client::kFileOpenReadWrite;
  const int ret = client_ == nullptr ? error::kFscClientIsAlreadyReleased
                                     : client_->OpenFile(static_cast<uint32_t>(fs_id), file_path, fd, mode);
  // Descriptor 0 becomes file id 1, so a valid id is not 0. The 0 chosen on failure serves the
  // record below, whose "fd" is this id and not the client's descriptor.
  const int file_id = ret == 0 ? static_cast<int>(fd + 1) : 0;
  TARN_LOG(streamfsclient_logger, info) << " OpenFile End: fs_id = " << fs_id << " file_path = " << file_path
                                        << " file_auth = " << static_cast<int>(auth) << " ret = " << ret
                                        << " fd = " << file_id << " duration = " << MicrosSince(start) << "us";
  return ret == 0 ? file_id : StandardizeErrCode(ret);
}

int StreamFSClient::CloseFile(int file_id) {
  TARN_LOG(streamfsclient_logger, debug) << " CloseFile Begin: file_id = " << file_id;
  const auto start = std::chrono::steady_clock::now();
  // An id of 0 turns into 4294967295, which no open file has, so the client is left to refuse it.
  const int ret = client_ == nullptr ? error::kFscClientIsAlreadyReleased : client_->CloseFile(Descriptor(file_id));
  TARN_LOG(streamfsclient_logger, info) << " CloseFile End: file_id = " << file_id << " ret = " << ret
                                        << " duration = " << MicrosSince(start) << "us";
  return StandardizeErrCode(ret);
}

// Needs no client and looks at no file: any id, open or not, gets -12534.
int StreamFSClient::ReleaseFileLock(int file_id) {
  TARN_LOG(streamfsclient_logger, debug) << " ReleaseFileLock Begin: file_id = " << file_id;
  const int ret = error::kFscNotSupportedByTheClient;
  TARN_LOG(streamfsclient_logger, debug) << " ReleaseFileLock End: file_id = " << file_id << " ret = " << ret
                                         << " duration = 0us";
  return StandardizeErrCode(ret);
}

// Returns a status and not the new position; Tell reads that back.
int StreamFSClient::Seek(int file_id, uint64_t offset) {
  return StatusOp(client_.get(), "Seek", Arg("file_id", file_id) + Arg("offset", offset), 0,
                  [&](Client* c) { return c->Seek(Descriptor(file_id), offset); });
}

int64_t StreamFSClient::Tell(int file_id) {
  TARN_LOG(streamfsclient_logger, debug) << " Tell Begin: file_id = " << file_id;
  const auto start = std::chrono::steady_clock::now();
  uint64_t pos = 0;
  const int ret = client_ == nullptr ? error::kFscClientIsAlreadyReleased
                                     : client_->Tell(static_cast<int>(Descriptor(file_id)), pos);
  TARN_LOG(streamfsclient_logger, debug) << " Tell End: file_id = " << file_id << " ret = " << ret
                                         << " duration = " << MicrosSince(start) << "us";
  // Position and error share the 64-bit result and are told apart by the sign; the position is not
  // written to the record.
  return ret == 0 ? static_cast<int64_t>(pos) : StandardizeErrCode(ret);
}

int64_t StreamFSClient::Pread(int file_id, uint64_t offset, uint64_t length, void* buf) {
  TARN_LOG(streamfsclient_logger, debug) << " Pread Begin: file_id = " << file_id << " offset = " << offset
                                         << " length = " << length;
  const auto start = std::chrono::steady_clock::now();
  uint32_t done = 0;
  // Stays in force only if neither branch below applies, that is, if a client exists and the
  // length is too long. The missing client is tested first and wins when both are true.
  int ret = error::kFscInputParamNotValid;
  if (client_ == nullptr) {
    ret = error::kFscClientIsAlreadyReleased;
  } else if (LengthFits(length)) {
    // The cast loses nothing after LengthFits: 4294967295 passes whole, while 4294967296 would
    // have become 0 and is refused.
    ret = client_->PRead(Descriptor(file_id), offset, static_cast<uint32_t>(length), buf, &done);
  }
  // Measured once, so the warning and the exit record give the same duration.
  const int64_t d = MicrosSince(start);
  if (d > kSlowIoUs) {
    TARN_LOG_LIMIT(streamfsclient_logger, warning, 10, 1)
        << d << "us was costed for PReading. file_id = " << file_id << " offset = " << offset << " length = " << length
        << " bytes_read = " << done << " ret = " << ret;
  }
  TARN_LOG(streamfsclient_logger, debug) << " Pread End: file_id = " << file_id << " offset = " << offset
                                         << " length = " << length << " bytes_read = " << done << " ret = " << ret
                                         << " duration = " << d << "us";
  // The count may be smaller than `length`, so the caller must go by the result. After an error
  // `done` is not returned and can be found only in the records.
  return ret == 0 ? static_cast<int64_t>(done) : StandardizeErrCode(ret);
}

// Without an offset argument, the read goes by the position the client keeps for the descriptor;
// Pread is the form that names its place. Null client and length are handled as there.
int64_t StreamFSClient::Read(int file_id, uint64_t length, void* buf) {
  TARN_LOG(streamfsclient_logger, debug) << " Read Begin: file_id = " << file_id << " length = " << length;
  const auto start = std::chrono::steady_clock::now();
  uint32_t done = 0;
  int ret = error::kFscInputParamNotValid;
  if (client_ == nullptr) {
    ret = error::kFscClientIsAlreadyReleased;
  } else if (LengthFits(length)) {
    ret = client_->Read(Descriptor(file_id), static_cast<uint32_t>(length), buf, &done);
  }
  const int64_t d = MicrosSince(start);
  if (d > kSlowIoUs) {
    // Written for each slow read, whereas Pread and Append use the limiting form of the macro.
    TARN_LOG(streamfsclient_logger, warning) << d << "us was costed for Reading. file_id = " << file_id
                                             << " length = " << length << " ret = " << ret;
  }
  TARN_LOG(streamfsclient_logger, debug) << " Read End: file_id = " << file_id << " length = " << length
                                         << " ret = " << ret << " duration = " << d << "us";
  return ret == 0 ? static_cast<int64_t>(done) : StandardizeErrCode(ret);
}

// Returns the bytes appended. If the client reports an error, the caller gets the code alone and
// cannot tell from it how much was written before; neither record shows `done`.
int64_t StreamFSClient::Append(int file_id, const void* data, uint64_t length) {
  TARN_LOG(streamfsclient_logger, debug) << " Append Begin: file_id = " << file_id << " data_length = " << length;
  const auto start = std::chrono::steady_clock::now();
  uint32_t done = 0;
  int ret = error::kFscInputParamNotValid;
  if (client_ == nullptr) {
    ret = error::kFscClientIsAlreadyReleased;
  } else if (LengthFits(length)) {
    // The data is passed on without a copy here, so the buffer must stay valid until the call
    // returns.
    ret = client_->Append(Descriptor(file_id), data, static_cast<uint32_t>(length), &done);
  }
  const int64_t d = MicrosSince(start);
  if (d > kSlowIoUs) {
    TARN_LOG_LIMIT(streamfsclient_logger, warning, 10, 1)
        << d << "us was costed for Appending. file_id = " << file_id << " data_length = " << length
        << " ret = " << ret;
  }
  TARN_LOG(streamfsclient_logger, debug) << " Append End: file_id = " << file_id << " data_length = " << length
                                         << " ret = " << ret << " duration = " << d << "us";
  // On success this is the client's own count and not simply `length`.
  return ret == 0 ? static_cast<int64_t>(done) : StandardizeErrCode(ret);
}

}  // namespace fc
}  // namespace store
}  // namespace tarn
}  // namespace quarn
