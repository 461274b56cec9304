// The stream file-system client's calls to metadata servers: one coroutine per call, sent to the server
// that the shard descriptor (a copy, taken at construction) names, once. Every request carries the
// descriptor's common header (identities, versions, the shard version with its type); the result is
// the reply's r (0 when the reply has no common part), 12308 or 11301. A failed call is logged at
// warning with its arguments unless quiet_ is set. Every call adds a latency sample to its counter.
//
// Thread safety: run on the client's polling thread; output pointers belong to the waiting caller.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "mds_client.pb.h"
#include "streamfs/client/async_context.h"
#include "streamfs/client/coroutines/co_brpc_base.h"
#include "streamfs/client/records.h"

namespace quarn {
namespace tarn {
namespace streamfs {
namespace client {

// Shared base of the metadata calls. A concrete call fills the request in SetRequestParam and
// takes its outputs and result from the reply in DealRespons, while this class adds the log lines
// around the exchange and the name of the latency counter. CoMDSShardOp below adds the shard
// descriptor, which supplies both the server address and the request header.
template <auto kMethod>
class CoMDSServiceCallBase : public CoStreamFsClientBRPCCallBase<kMethod> {
 public:
  CoMDSServiceCallBase(const std::string& addr, std::string method_name)
      : CoStreamFsClientBRPCCallBase<kMethod>(addr), mds_addr_(addr), method_name_(std::move(method_name)) {}

  void PreEntry() override {
    TARN_LOG(streamfsclient_logger, trace) << "Call MDS interface '" << method_name_ << "' on host:'" << mds_addr_
                                           << "'. (args: " << LogArguments() << ")";
  }
  // Zero is the one value treated as success, so transport failures and server refusals share this
  // line: a stopped server shows up as r=12308, a missing path in an inode query as r=12625.
  void PostEntry(int result) override {
    if (result == 0 || quiet_) return;
    TARN_LOG(streamfsclient_logger, warning) << "Call MDS interface '" << method_name_ << "' on host:'"
                                             << mds_addr_ << "' failed with r=" << result
                                             << ".(args: " << LogArguments() << ")";
  }
  // Virtual so that both hooks above print the arguments of the concrete call. A class that does
  // not override it logs an empty list.
  virtual std::string LogArguments() { return ""; }

  // Must be set before the call is started, since PostEntry reads it when the call ends. It
  // silences the warning alone: the result, the trace line and the latency sample stay as they
  // are.
  bool quiet_ = false;

 protected:
  // Counts one latency sample per call into `counter`.
  void MeasureInto(const char* counter) {
    // The `this->` is required: these fields come from a base that depends on kMethod, so an
    // unqualified name would not be found there.
    this->perf_enabled = true;
    this->perf_counter_name = counter;
  }

  std::string mds_addr_;
  std::string method_name_;
};

template <auto kMethod, typename Shard>
class CoMDSShardOp : public CoMDSServiceCallBase<kMethod> {
 public:
  // The address is taken from the descriptor here and kept by the base, so a call that already
  // exists goes to that server even if the caller's descriptor changes afterwards.
  CoMDSShardOp(const Shard& shard, std::string method_name)
      : CoMDSServiceCallBase<kMethod>(shard.mds_addr, std::move(method_name)), shard_(shard) {}

 protected:
  // The request's common header from the held descriptor.
  template <typename Request>
  void FillInfo(Request* request) {
    // mutable_info() creates the header submessage when it is absent, so the header is present on
    // the wire whatever ToProtoOpComm writes into it.
    shard_.ToProtoOpComm(request->mutable_info());
  }
  // The reply's r; 0 without the common part.
  template <typename Header>
  void TakeResult(bool has_header, const Header& header) {
    // Callers may pass response->response() without checking first, because protobuf returns a
    // default instance for an unset submessage. A reply of r=12627 makes the call end with 12627,
    // and a reply without the common part ends with 0.
    this->ret_ = has_header ? header.r() : 0;
  }

  Shard shard_;
};

// The descriptor type decides how the version is sent. With shard version 40, a names shard sends
// `type: NAME_SHARD_VERSION ver: 40`, whereas an inodes shard sends just `ver: 40`.
template <auto kMethod>
using CoMDSNamesShardOp = CoMDSShardOp<kMethod, NamesShardInfo>;
template <auto kMethod>
using CoMDSInodesShardOp = CoMDSShardOp<kMethod, InodesShardInfo>;

using MdsStub = ::streamfs::ClientToMdsMetaService_Stub;

// Turns a path into the inode number that the inode-shard calls below take. It is addressed by the
// names shard, so opening a file by path takes two calls, possibly with two different descriptors.
class CoDealQueryInodeNoBRPC_MDS : public CoMDSNamesShardOp<&MdsStub::DealQueryInodeNoRequest> {
 public:
  CoDealQueryInodeNoBRPC_MDS(const NamesShardInfo& shard, const std::string& path, uint64_t* inode_no);
  void SetRequestParam(::streamfs::QueryInodeNoRequest* request) override;
  void DealRespons(::streamfs::QueryInodeNoResponse* response) override;
  std::string LogArguments() override { return "path=" + path_; }

 private:
  std::string path_;
  // Borrowed from the caller, and must stay valid until the call has ended.
  uint64_t* inode_no_;
};

// Calls whose request is a path and whose reply carries only its result.
template <auto kMethod, typename Request, typename Response>
class CoMDSPathCall : public CoMDSNamesShardOp<kMethod> {
 public:
  // `arg_name` is kept as a bare pointer and read again whenever the arguments are logged, so it
  // must outlive the call. The classes below pass string literals, which do.
  CoMDSPathCall(const NamesShardInfo& shard, const std::string& path, const char* name, const char* counter,
                const char* arg_name)
      : CoMDSNamesShardOp<kMethod>(shard, name), path_(path), arg_name_(arg_name) {
    this->MeasureInto(counter);
  }
  void SetRequestParam(Request* request) override {
    this->FillInfo(request);
    request->set_path(path_);
  }
  void DealRespons(Response* response) override { this->TakeResult(response->has_response(), response->response()); }
  std::string LogArguments() override { return std::string(arg_name_) + "=" + path_; }

 private:
  std::string path_;
  const char* arg_name_;
};

// Supplies just the stub method, the message types and the strings; the behaviour is
// CoMDSPathCall's. Creating "fs1/x" logs its arguments as "file_path=fs1/x".
class CoDealCreateFileBRPC_MDS
    : public CoMDSPathCall<&MdsStub::DealCreateFileRequest, ::streamfs::CreateFileRequest, ::streamfs::CreateFileResponse> {
 public:
  CoDealCreateFileBRPC_MDS(const NamesShardInfo& shard, const std::string& path)
      : CoMDSPathCall(shard, path, "DealCreateFile", "mds_create_lat", "file_path") {}
};

class CoDealDeleteFileBRPC_MDS
    : public CoMDSPathCall<&MdsStub::DealDeleteFileRequest, ::streamfs::DeleteFileRequest, ::streamfs::DeleteFileResponse> {
 public:
  CoDealDeleteFileBRPC_MDS(const NamesShardInfo& shard, const std::string& path)
      : CoMDSPathCall(shard, path, "DealDeleteFile", "mds_delete_lat", "file_path") {}
};

class CoDealDeleteDirBRPC_MDS
    : public CoMDSPathCall<&MdsStub::DealDeleteDirRequest, ::streamfs::DeleteDirRequest, ::streamfs::DeleteDirResponse> {
 public:
  CoDealDeleteDirBRPC_MDS(const NamesShardInfo& shard, const std::string& path)
      : CoMDSPathCall(shard, path, "DealDeleteDir", "mds_delete_dir_lat", "file_path") {}
};

// Labels its argument dir_path, so a failed creation of "fs1/x" is logged with "(args:
// dir_path=fs1/x)". The label affects the log text alone; the request field is still `path`.
class CoDealCreateDirBRPC_MDS
    : public CoMDSPathCall<&MdsStub::DealCreateDirRequest, ::streamfs::CreateDirRequest, ::streamfs::CreateDirResponse> {
 public:
  CoDealCreateDirBRPC_MDS(const NamesShardInfo& shard, const std::string& path)
      : CoMDSPathCall(shard, path, "DealCreateDir", "mds_create_dir_lat", "dir_path") {}
};

// Existence is reported through exist_, apart from the call's result. A caller has to check the
// result first, because a failed call says nothing about whether the path exists.
class CoDealQueryPathBRPC_MDS : public CoMDSNamesShardOp<&MdsStub::DealQueryPathRequest> {
 public:
  CoDealQueryPathBRPC_MDS(const NamesShardInfo& shard, const std::string& path, bool* exist);
  void SetRequestParam(::streamfs::QueryPathRequest* request) override;
  void DealRespons(::streamfs::QueryPathResponse* response) override;
  std::string LogArguments() override { return "path=" + path_; }

 private:
  std::string path_;
  bool* exist_;
};

// The two renames: old and new path, sent to the old path's shard.
template <auto kMethod, typename Request, typename Response>
class CoMDSRenameCall : public CoMDSNamesShardOp<kMethod> {
 public:
  // One descriptor is held, so the header describes the old path's shard while the new path
  // travels as plain text. The caller must therefore look up the shard by the old path.
  CoMDSRenameCall(const NamesShardInfo& shard, const std::string& old_path, const std::string& new_path,
                  const char* name, const char* counter)
      : CoMDSNamesShardOp<kMethod>(shard, name), old_path_(old_path), new_path_(new_path) {
    this->MeasureInto(counter);
  }
  void SetRequestParam(Request* request) override {
    this->FillInfo(request);
    request->set_old_path(old_path_);
    request->set_new_path(new_path_);
  }
  void DealRespons(Response* response) override { this->TakeResult(response->has_response(), response->response()); }
  std::string LogArguments() override { return "old_path=" + old_path_ + ", new_path=" + new_path_; }

 private:
  std::string old_path_;
  std::string new_path_;
};

class CoDealRenameDirBRPC_MDS
    : public CoMDSRenameCall<&MdsStub::DealRenameDirRequest, ::streamfs::RenameDirRequest, ::streamfs::RenameDirResponse> {
 public:
  CoDealRenameDirBRPC_MDS(const NamesShardInfo& shard, const std::string& old_path, const std::string& new_path)
      : CoMDSRenameCall(shard, old_path, new_path, "DealRenameDir", "mds_rename_dir_lat") {}
};

// Counted in mds_rename_lat, apart from the directory renames in mds_rename_dir_lat, so the two
// latencies can be read separately.
class CoDealRenameFileBRPC_MDS
    : public CoMDSRenameCall<&MdsStub::DealRenameFileRequest, ::streamfs::RenameFileRequest, ::streamfs::RenameFileResponse> {
 public:
  CoDealRenameFileBRPC_MDS(const NamesShardInfo& shard, const std::string& old_path, const std::string& new_path)
      : CoMDSRenameCall(shard, old_path, new_path, "DealRenameFile", "mds_rename_lat") {}
};

// Lists a directory one page at a time. The path of the last entry received serves as the next
// `start`: with files a, b and c and max_count 2, the first call yields a and b, and a second call
// starting at b yields c.
class CoDealListBRPC_MDS : public CoMDSNamesShardOp<&MdsStub::DealListRequest> {
 public:
  CoDealListBRPC_MDS(const NamesShardInfo& shard, const std::string& dir_path, const std::string& start,
                     uint32_t max_count, std::vector<DirEntry>* entries);
  void SetRequestParam(::streamfs::ListRequest* request) override;
  // Appends every listed entry whatever the result.
  void DealRespons(::streamfs::ListResponse* response) override;

 private:
  std::string dir_path_;
  std::string start_;
  uint32_t max_count_;
  // Grows across calls, which lets the pages of one listing gather in a single vector. The caller
  // clears it before starting a listing afresh.
  std::vector<DirEntry>* entries_;
};

// Opens by number on the inode's shard and fills the caller's Inode. The same mode is handed to
// the close call later, so the caller has to remember it.
class CoDealOpenInodeBRPC_MDS : public CoMDSInodesShardOp<&MdsStub::DealOpenInodeRequest> {
 public:
  CoDealOpenInodeBRPC_MDS(const InodesShardInfo& shard, uint64_t inode_no, FileOpenMode mode, Inode* inode);
  void SetRequestParam(::streamfs::OpenInodeRequest* request) override;
  void DealRespons(::streamfs::OpenInodeResponse* response) override;
  std::string LogArguments() override;

 private:
  uint64_t inode_no_;
  FileOpenMode mode_;
  Inode* inode_;
};

class CoDealUpdateInodeRequestBRPC_MDS : public CoMDSInodesShardOp<&MdsStub::DealUpdateInodeRequest> {
 public:
  // The inode is sent as it is now (copied).
  CoDealUpdateInodeRequestBRPC_MDS(const InodesShardInfo& shard, const Inode& inode);
  void SetRequestParam(::streamfs::UpdateInodeRequest* request) override;
  void DealRespons(::streamfs::UpdateInodeResponse* response) override;
  std::string LogArguments() override;

 private:
  // An own copy, in contrast to the pointer held by CoDealCloseFileBRPC_MDS: the caller may change
  // or drop its inode once this call is constructed.
  Inode inode_;
};

class CoDealCloseFileBRPC_MDS : public CoMDSInodesShardOp<&MdsStub::DealCloseFileRequest> {
 public:
  // The inode's number is read when the request is filled.
  CoDealCloseFileBRPC_MDS(const InodesShardInfo& shard, const Inode& inode, FileOpenMode mode);
  void SetRequestParam(::streamfs::CloseFileRequest* request) override;
  void DealRespons(::streamfs::CloseFileResponse* response) override;
  std::string LogArguments() override;

 private:
  // Points at the caller's inode although the constructor takes a reference. The inode must
  // outlive the call, and a temporary must not be passed.
  const Inode* inode_;
  FileOpenMode mode_;
};

// Sends the same CloseFileRequest as CoDealCloseFileBRPC_MDS but holds the number by value, so it
// suits callers that have no Inode object able to outlive the call.
class CoDealCloseInodeByNumBRPC_MDS : public CoMDSInodesShardOp<&MdsStub::DealCloseFileRequest> {
 public:
  CoDealCloseInodeByNumBRPC_MDS(const InodesShardInfo& shard, inode_no_t inode_no, FileOpenMode mode);
  void SetRequestParam(::streamfs::CloseFileRequest* request) override;
  void DealRespons(::streamfs::CloseFileResponse* response) override;
  std::string LogArguments() override;

 private:
  inode_no_t inode_no_;
  FileOpenMode mode_;
};

}  // namespace client
}  // namespace streamfs
}  // namespace tarn
}  // namespace quarn
