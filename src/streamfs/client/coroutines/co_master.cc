// The stream file-system client's calls to a file-system master; see co_master.h.
#include "streamfs/client/coroutines/co_master.h"

namespace quarn {
namespace tarn {
namespace streamfs {
namespace client {

namespace {

// As the general time-outs: 0 takes the chunk-master time-out (a silent master must not hold the lease
// loop for good).
int32_t AsRead(uint64_t ms) { return ChannelTimeoutMs(ms, ChunkMasterTimeoutMs()); }

}  // namespace

CoDealApplyClientID_Master::CoDealApplyClientID_Master(const std::string& addr, const std::string& wwn,
                                                       ClientLeaseInfo* lease)
    : CoMasterServiceCallBase(addr, "DealApplyClientID"), wwn_(wwn), lease_(lease) {}

void CoDealApplyClientID_Master::SetRequestParam(::streamfs::ApplyClientIDRequest* request) {
  request->set_wwn(wwn_);
}

void CoDealApplyClientID_Master::DealRespons(::streamfs::ApplyClientIDResponse* response) {
  ret_ = response->r();
  // A refusal leaves the caller's lease as it was, so a lease granted earlier is not overwritten
  // by a failed application.
  if (ret_ != 0 || lease_ == nullptr) return;
  lease_->client_id = response->client_id();
  lease_->lease_length = response->lease_length();
}

// The id list is copied, so the caller may change its own afterwards; of the version table only
// the address is kept, and the answer is written straight into it.
CoDealClientHeartbeat_Master::CoDealClientHeartbeat_Master(const std::string& addr, unsigned long client_id,
                                                           const std::vector<unsigned int>& fsids,
                                                           std::map<unsigned int, unsigned long>& versions)
    : CoMasterServiceCallBase(addr, "DealClientHeartbeat"), client_id_(client_id), fsids_(fsids),
      versions_(&versions) {}

void CoDealClientHeartbeat_Master::SetRequestParam(::streamfs::ClientHeartbeatRequest* request) {
  // The request field has 32 bits, so only the low half of the id is sent: (1 << 32) + 7 goes out
  // as 7. Ids granted by a master fit, as they were widened from 32 bits.
  request->set_client_id(static_cast<uint32_t>(client_id_));
  for (unsigned int fsid : fsids_) request->add_fsid_list(fsid);
}

void CoDealClientHeartbeat_Master::DealRespons(::streamfs::ClientHeartbeatResponse* response) {
  ret_ = response->r();
  for (const ::streamfs::FsVersion& version : response->fsversion_list()) {
    // emplace does not overwrite, so the first report of an id wins, within one answer too: 5 with
    // version 8 followed by 5 with version 9 leaves 8. A caller that wants fresh versions has to
    // pass a table without the old ones.
    versions_->emplace(version.fs_id(), version.version());
  }
}

ChannelCache& CoDealClientHeartbeat_Master::ChanelCache() {
  // One cache per thread, shared by every heartbeat made on it, so it needs no lock. It outlives
  // the single call, which is why returning a reference is fine.
  static thread_local ChannelCache heartbeat_cache;
  return heartbeat_cache;
}

int CoDealClientHeartbeat_Master::ReqTimeout() {
  return AsRead(ClientConfigs::GetInstance()->configs->sfs_client_heartbeat_timeout_ms);
}

int CoDealClientHeartbeat_Master::ConnectTimeout() {
  return AsRead(ClientConfigs::GetInstance()->configs->sfs_client_heartbeat_connect_timeout_ms);
}

int CoDealClientHeartbeat_Master::MaxRetry() {
  // The limit is cut in 64 bits before the cast; a configured 2147483648 would otherwise turn into
  // a negative retry count.
  return static_cast<int>(
      std::min<uint64_t>(ClientConfigs::GetInstance()->configs->sfs_client_heartbeat_max_retry, INT32_MAX));
}

CoDealGetFSInfo_Master::CoDealGetFSInfo_Master(const std::string& addr, const std::string& fs_name, FsInfo* info)
    : CoMasterServiceCallBase(addr, "DealGetFSInfo"), fs_name_(fs_name), info_(info) {}

void CoDealGetFSInfo_Master::SetRequestParam(::streamfs::GetFSInfoRequest* request) {
  request->set_fs_name(fs_name_);
}

void CoDealGetFSInfo_Master::DealRespons(::streamfs::GetFSInfoResponse* response) {
  ret_ = response->r();
  // The record is filled as a whole or not at all: after a non-zero r the caller still finds its
  // old values, the name included.
  if (ret_ != 0 || info_ == nullptr) return;
  info_->data_pool = response->data_pool_id();
  info_->meta_pool = response->meta_pool_id();
  info_->fsid = response->fs_id();
  info_->name = response->fs_name();
  info_->fs_ver = response->fs_version();
  info_->map_ver = response->map_version();
}

CoDealGetFSMap_Master::CoDealGetFSMap_Master(const std::string& addr, unsigned int fsid)
    : CoMasterServiceCallBase(addr, "DealGetFSMap"), fsid_(fsid) {}

void CoDealGetFSMap_Master::SetRequestParam(::streamfs::GetFsMapRequest* request) { request->set_fs_id(fsid_); }

// Just the result is taken here. The map stays inside the coroutine, so a caller reading it
// through response() must keep the coroutine alive meanwhile.
void CoDealGetFSMap_Master::DealRespons(::streamfs::GetFsMapResponse* response) { ret_ = response->r(); }

}  // namespace client
}  // namespace streamfs
}  // namespace tarn
}  // namespace quarn
