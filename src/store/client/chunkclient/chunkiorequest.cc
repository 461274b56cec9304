// The request groups of chunk operations; see chunkiorequest.h and managerequest.h.
#include "store/client/chunkclient/chunkiorequest.h"

#include "common/assertion.h"
#include "store/client/chunkclient/managerequest.h"

namespace quarn {
namespace tarn {
namespace store {
namespace cc {

namespace {

template <typename T>
void DeleteAll(std::vector<T*>* list) {
  for (T*& request : *list) {
    delete request;
    request = nullptr;
  }
  list->clear();
  list->shrink_to_fit();
}

}  // namespace

ChunkGroupIORequest::~ChunkGroupIORequest() {
  DeleteAll(&sck_io_req_list_);
  chunk_id_ = 0;
  total_cnt_ = success_cnt_ = fail_cnt_ = not_exist_cnt_ = 0;
}

void ChunkGroupIORequest::AddSingleChunkIORequest(SingleChunkIORequest* request) {
  request->record_index = total_cnt_++;
  request->group = this;
  sck_io_req_list_.push_back(request);
}

SingleChunkIORequest* ChunkGroupIORequest::GetSingleChunkIORequest(uint32_t i) const {
  TARN_ASSERT(i < sck_io_req_list_.size());
  return sck_io_req_list_[i];
}

ChunkGroupSparseIORequest::~ChunkGroupSparseIORequest() { DeleteAll(&sparse_req_list_); }

void ChunkGroupSparseIORequest::AddSparseIORequest(SparseChunkIORequest* request) {
  ++total_cnt_;
  sparse_req_list_.push_back(request);
}

SparseChunkIORequest* ChunkGroupSparseIORequest::GetSparseIORequest(uint32_t i) const {
  TARN_ASSERT(i < sparse_req_list_.size());
  return sparse_req_list_[i];
}

ChunkGroupDeleteRequest::~ChunkGroupDeleteRequest() { DeleteAll(&sck_delete_req_list_); }

void ChunkGroupDeleteRequest::AddSingleChunkDeleteRequest(SingleChunkDeleteRequest* request) {
  ++total_cnt_;
  request->group = this;
  sck_delete_req_list_.push_back(request);
}

SingleChunkDeleteRequest* ChunkGroupDeleteRequest::GetSingleChunkDeleteRequest(uint32_t i) const {
  TARN_ASSERT(i < sck_delete_req_list_.size());
  return sck_delete_req_list_[i];
}

ChunkGroupQueryRequest::~ChunkGroupQueryRequest() { DeleteAll(&sck_query_req_list_); }

void ChunkGroupQueryRequest::AddSingleChunkQueryRequest(SingleChunkQueryRequest* request) {
  request->record_index = total_cnt_++;
  request->group = this;
  sck_query_req_list_.push_back(request);
}

SingleChunkQueryRequest* ChunkGroupQueryRequest::GetSingleChunkQueryRequest(uint32_t i) const {
  TARN_ASSERT(i < sck_query_req_list_.size());
  return sck_query_req_list_[i];
}

ChunkGroupSealRequest::~ChunkGroupSealRequest() { DeleteAll(&sck_seal_req_list_); }

void ChunkGroupSealRequest::AddSingleChunkSealRequest(SingleChunkSealRequest* request) {
  ++total_cnt_;
  request->group = this;
  sck_seal_req_list_.push_back(request);
}

SingleChunkSealRequest* ChunkGroupSealRequest::GetSingleChunkSealRequest(uint32_t i) const {
  TARN_ASSERT(i < sck_seal_req_list_.size());
  return sck_seal_req_list_[i];
}

}  // namespace cc
}  // namespace store
}  // namespace tarn
}  // namespace quarn
