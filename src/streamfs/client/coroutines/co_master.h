// The stream file-system client's four calls to a file-system master, each one coroutine bound to one
// master address: client-id application, heartbeat, file-system information by name, map fetch. A call
// never picks another master; fanning out and remembering the master that answered are the callers'.
// Result: 0, the master's r, 12308 (no channel or the call failed) or 11301 (no such method). Every
// failed call is logged at warning with its arguments.
//
// Thread safety: run on the client's polling thread; the caller's records (lease, FsInfo, version
// table) must outlive the call.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "master_client.pb.h"
#include "streamfs/client/coroutines/co_brpc_base.h"
#include "streamfs/client/records.h"

namespace quarn {
namespace tarn {
namespace streamfs {
namespace client {

// The lease a master granted: its length in seconds and the client id (a 32-bit grant widened).
struct ClientLeaseInfo {
  uint32_t lease_length = 0;
  uint64_t client_id = 0;
};

template <auto kMethod>
class CoMasterServiceCallBase : public CoStreamFsClientBRPCCallBase<kMethod> {
 public:
  CoMasterServiceCallBase(const std::string& addr, std::string method_name)
      : CoStreamFsClientBRPCCallBase<kMethod>(addr), master_addr_(addr), method_name_(std::move(method_name)) {}

  void PreEntry() override {
    TARN_LOG(streamfsclient_logger, trace) << "Call Master interface '" << method_name_ << "' on host:'"
                                           << master_addr_ << "'. (args: " << LogArguments() << ")";
  }
  void PostEntry(int result) override {
    if (result == 0) return;
    TARN_LOG(streamfsclient_logger, warning) << "Call Master interface '" << method_name_ << "' on host:'"
                                             << master_addr_ << "' failed with r=" << result
                                             << ".(args: " << LogArguments() << ")";
  }
  virtual std::string LogArguments() { return ""; }

 protected:
  std::string master_addr_;
  std::string method_name_;
};

class CoDealApplyClientID_Master
    : public CoMasterServiceCallBase<&::streamfs::ClientToFsMasterService_Stub::DealApplyClientIDRequest> {
 public:
  CoDealApplyClientID_Master(const std::string& addr, const std::string& wwn, ClientLeaseInfo* lease);
  void SetRequestParam(::streamfs::ApplyClientIDRequest* request) override;
  void DealRespons(::streamfs::ApplyClientIDResponse* response) override;
  std::string LogArguments() override { return "wwn=" + wwn_; }

 private:
  std::string wwn_;
  ClientLeaseInfo* lease_;
};

class CoDealClientHeartbeat_Master
    : public CoMasterServiceCallBase<&::streamfs::ClientToFsMasterService_Stub::DealClientHeartbeatRequest> {
 public:
  CoDealClientHeartbeat_Master(const std::string& addr, unsigned long client_id, const std::vector<unsigned int>& fsids,
                               std::map<unsigned int, unsigned long>& versions);
  void SetRequestParam(::streamfs::ClientHeartbeatRequest* request) override;
  // Merges the reported versions whatever r is; an id already in the table keeps its value.
  void DealRespons(::streamfs::ClientHeartbeatResponse* response) override;
  std::string LogArguments() override { return "client_id=" + std::to_string(client_id_); }
  // Heartbeats have time-outs and channels of their own (0 takes the chunk-master time-out).
  ChannelCache& ChanelCache() override;
  int ReqTimeout() override;
  int ConnectTimeout() override;
  int MaxRetry() override;

 private:
  uint64_t client_id_;
  std::vector<unsigned int> fsids_;
  std::map<unsigned int, unsigned long>* versions_;
};

class CoDealGetFSInfo_Master
    : public CoMasterServiceCallBase<&::streamfs::ClientToFsMasterService_Stub::DealGetFSInfoRequest> {
 public:
  CoDealGetFSInfo_Master(const std::string& addr, const std::string& fs_name, FsInfo* info);
  void SetRequestParam(::streamfs::GetFSInfoRequest* request) override;
  void DealRespons(::streamfs::GetFSInfoResponse* response) override;
  std::string LogArguments() override { return "fs_name=" + fs_name_; }

 private:
  std::string fs_name_;
  FsInfo* info_;
};

class CoDealGetFSMap_Master
    : public CoMasterServiceCallBase<&::streamfs::ClientToFsMasterService_Stub::DealGetFSMapRequest> {
 public:
  CoDealGetFSMap_Master(const std::string& addr, unsigned int fsid);
  void SetRequestParam(::streamfs::GetFsMapRequest* request) override;
  void DealRespons(::streamfs::GetFsMapResponse* response) override;
  std::string LogArguments() override { return "fsid=" + std::to_string(fsid_); }
  // The whole answer, for the map update.
  ::streamfs::GetFsMapResponse* response() { return &response_; }

 private:
  uint32_t fsid_;
};

}  // namespace client
}  // namespace streamfs
}  // namespace tarn
}  // namespace quarn
