// The stream file-system client's metadata-server calls; see co_mds.h.
#include "streamfs/client/coroutines/co_mds.h"

#include <sstream>

namespace quarn {
namespace tarn {
namespace streamfs {
namespace client {

namespace {

// Goes through the stream operator of Inode, so the log arguments below show an inode just as any
// other log line does.
std::string InodeText(const Inode& inode) {
  std::ostringstream text;
  text << inode;
  return text.str();
}

}  // namespace

CoDealQueryInodeNoBRPC_MDS::CoDealQueryInodeNoBRPC_MDS(const NamesShardInfo& shard, const std::string& path,
                                                       uint64_t* inode_no)
    : CoMDSShardOp(shard, "DealQueryInodeNo"), path_(path), inode_no_(inode_no) {
  MeasureInto("mds_query_inode_lat");
}

void CoDealQueryInodeNoBRPC_MDS::SetRequestParam(::streamfs::QueryInodeNoRequest* request) {
  FillInfo(request);
  request->set_path(path_);
}

void CoDealQueryInodeNoBRPC_MDS::DealRespons(::streamfs::QueryInodeNoResponse* response) {
  // Protobuf hands out a default record when the field is absent. Passing the presence flag along
  // lets TakeResult tell a missing result from one whose fields are all zero.
  TakeResult(response->has_response(), response->response());
  // ret_ has its value only after TakeResult. On failure the caller's number stays untouched, so
  // it must look at the call's result before using it.
  if (ret_ == 0 && inode_no_ != nullptr) *inode_no_ = response->inode_no();
}

CoDealQueryPathBRPC_MDS::CoDealQueryPathBRPC_MDS(const NamesShardInfo& shard, const std::string& path, bool* exist)
    : CoMDSShardOp(shard, "DealQueryPath"), path_(path), exist_(exist) {
  MeasureInto("mds_query_path_lat");
}

void CoDealQueryPathBRPC_MDS::SetRequestParam(::streamfs::QueryPathRequest* request) {
  FillInfo(request);
  request->set_path(path_);
}

void CoDealQueryPathBRPC_MDS::DealRespons(::streamfs::QueryPathResponse* response) {
  TakeResult(response->has_response(), response->response());
  // Existence is reported apart from the result code: a caller that gets a non-zero result has
  // learned nothing about the path, and *exist_ still holds whatever it held before.
  if (ret_ == 0 && exist_ != nullptr) *exist_ = response->is_exist();
}

CoDealListBRPC_MDS::CoDealListBRPC_MDS(const NamesShardInfo& shard, const std::string& dir_path,
                                       const std::string& start, uint32_t max_count, std::vector<DirEntry>* entries)
    : CoMDSShardOp(shard, "DealList"), dir_path_(dir_path), start_(start), max_count_(max_count), entries_(entries) {
  MeasureInto("mds_list_lat");
}

void CoDealListBRPC_MDS::SetRequestParam(::streamfs::ListRequest* request) {
  FillInfo(request);
  request->set_dir_path(dir_path_);
  request->set_start(start_);
  // The limit is sent as given, 0 included. Nothing on this side replaces it or cuts an answer
  // that is longer.
  request->set_max_count(max_count_);
}

void CoDealListBRPC_MDS::DealRespons(::streamfs::ListResponse* response) {
  TakeResult(response->has_response(), response->response());
  // Unlike the single-value queries, this one does not test ret_: whatever entries the answer
  // carries are taken.
  if (entries_ == nullptr) return;
  for (const ::streamfs::MetaInfo& entry : response->entrys()) {
    // Entries are added behind those already in the vector, which is never cleared here: 2 present
    // and 3 answered give 5. One vector can thus collect several calls, and a caller that repeats
    // a call must clear it first. Each entry is created in place and then filled.
    entries_->emplace_back();
    entries_->back().FromProto(&entry);
  }
}

CoDealOpenInodeBRPC_MDS::CoDealOpenInodeBRPC_MDS(const InodesShardInfo& shard, uint64_t inode_no, FileOpenMode mode,
                                                 Inode* inode)
    : CoMDSShardOp(shard, "DealOpenInode"), inode_no_(inode_no), mode_(mode), inode_(inode) {
  MeasureInto("mds_open_lat");
}

void CoDealOpenInodeBRPC_MDS::SetRequestParam(::streamfs::OpenInodeRequest* request) {
  FillInfo(request);
  request->set_i_no(inode_no_);
  // The mode is cast by number, so both enumerations must keep equal values for equal modes;
  // renumbering just one would silently request a different mode.
  request->set_mode(static_cast<::streamfs::INodeOpenMode>(mode_));
}

void CoDealOpenInodeBRPC_MDS::DealRespons(::streamfs::OpenInodeResponse* response) {
  // In this answer the result travels in metainfo, not in a response field as in the path queries.
  TakeResult(response->has_metainfo(), response->metainfo());
  if (ret_ == 0 && inode_ != nullptr) inode_->FromProto(&response->inode_info());
}

std::string CoDealOpenInodeBRPC_MDS::LogArguments() {
  return "i_no=" + std::to_string(inode_no_) + ", mode=" + std::to_string(static_cast<int>(mode_));
}

CoDealUpdateInodeRequestBRPC_MDS::CoDealUpdateInodeRequestBRPC_MDS(const InodesShardInfo& shard, const Inode& inode)
    : CoMDSShardOp(shard, "DealUpdateInodeRequest"), inode_(inode) {
  MeasureInto("mds_update_lat");
}

void CoDealUpdateInodeRequestBRPC_MDS::SetRequestParam(::streamfs::UpdateInodeRequest* request) {
  FillInfo(request);
  // The number is set on its own beside the full record that ToProto writes, so the request
  // carries the complete inode and not merely what changed.
  request->set_inode_no(inode_.i_no);
  inode_.ToProto(request->mutable_inode_info());
}

void CoDealUpdateInodeRequestBRPC_MDS::DealRespons(::streamfs::UpdateInodeResponse* response) {
  // Nothing but the result is read back; the update never alters the caller's inode.
  TakeResult(response->has_metainfo(), response->metainfo());
}

std::string CoDealUpdateInodeRequestBRPC_MDS::LogArguments() { return "inode=" + InodeText(inode_); }

CoDealCloseFileBRPC_MDS::CoDealCloseFileBRPC_MDS(const InodesShardInfo& shard, const Inode& inode, FileOpenMode mode)
    : CoMDSShardOp(shard, "DealCloseFile"), inode_(&inode), mode_(mode) {
  MeasureInto("mds_close_lat");
}

void CoDealCloseFileBRPC_MDS::SetRequestParam(::streamfs::CloseFileRequest* request) {
  FillInfo(request);
  // Of the whole inode just the number is sent; the remaining fields serve the log text alone.
  // Changes to the inode therefore have to be sent by an update call, not by closing.
  request->set_inode_no(inode_->i_no);
  request->set_mode(static_cast<::streamfs::INodeOpenMode>(mode_));
}

void CoDealCloseFileBRPC_MDS::DealRespons(::streamfs::CloseFileResponse* response) {
  TakeResult(response->has_response(), response->response());
}

std::string CoDealCloseFileBRPC_MDS::LogArguments() {
  return "inode=" + InodeText(*inode_) + ", mode=" + std::to_string(static_cast<int>(mode_));
}

// For callers that hold a number but no Inode. The request has the same type and fields as the
// other close, and no pointer to a caller's record is kept.
CoDealCloseInodeByNumBRPC_MDS::CoDealCloseInodeByNumBRPC_MDS(const InodesShardInfo& shard, inode_no_t inode_no,
                                                             FileOpenMode mode)
    : CoMDSShardOp(shard, "DealCloseFileWithInodeNum"), inode_no_(inode_no), mode_(mode) {
  // Both kinds of close are measured under this one name, so its figures cover them together.
  MeasureInto("mds_close_lat");
}

void CoDealCloseInodeByNumBRPC_MDS::SetRequestParam(::streamfs::CloseFileRequest* request) {
  FillInfo(request);
  request->set_inode_no(inode_no_);
  request->set_mode(static_cast<::streamfs::INodeOpenMode>(mode_));
}

void CoDealCloseInodeByNumBRPC_MDS::DealRespons(::streamfs::CloseFileResponse* response) {
  TakeResult(response->has_response(), response->response());
}

std::string CoDealCloseInodeByNumBRPC_MDS::LogArguments() {
  // The mode is logged as its number, the same value that the request carries.
  return "i_no=" + std::to_string(inode_no_) + ", mode=" + std::to_string(static_cast<int>(mode_));
}

}  // namespace client
}  // namespace streamfs
}  // namespace tarn
}  // namespace quarn
