// The chunk-server client facade and its latency windows; see chunk_server_client.h.
#include "store/client/common/chunkserverclient/chunk_server_client.h"

#include <algorithm>
#include <utility>

#include "common/assertion.h"
#include "common/error.h"
#include "common/perf_clock.h"
#include "store/client/common/chunkserverclient/chunk_server_client_impl.h"
#include "tarn_log.h"

namespace quarn {
namespace tarn {
namespace store {
namespace cc {

namespace {

// Doubles as a marker: the synchronous control calls compare their result with it to tell whether
// a reply, and with it a map version, exists at all.
constexpr int kConnectFail = -error::kCcConnectFail;

// The stack request of a control call.
void FillControlRequest(SingleChunkIORequest* request, uint32_t op, uint64_t chunk_id,
                        const LocalDiskAddress& address) {
  // The implementation asserts that the request's operation matches the control call it was handed
  // to, so this must be set before forwarding. Fields not named here keep their constructed values
  // unless the caller sets them afterwards, as the seal calls do with the length.
  request->op_ = op;
  request->chunk_id = chunk_id;
  request->address = address;
}

}  // namespace

// ---- SecondWindow ----

uint32_t SecondWindow::StaleSlots(uint32_t second) const {
  // A clock that went back (it does not) clears everything rather than keeping slots of the future.
  if (second < last_second_) return kSlots;
  // With the last add at second 100, a call at 103 gives 3 and one at 200 gives 15. The cap keeps
  // the clearing loop to one lap of the ring and lets a fully stale window sum to 0.
  return std::min<uint32_t>(second - last_second_, kSlots);
}

// Keeps last_slot_ equal to last_second_ mod 15, which holds from the start as both are 0.
// Example: after an add at second 100 (slot 10), an add at 103 clears slots 11, 12 and 13, then
// stores its value in slot 13.
void SecondWindow::Add(uint64_t value, uint32_t second) {
  const uint32_t stale = StaleSlots(second);
  for (uint32_t i = 1; i <= stale; ++i) slots_[(last_slot_ + i) % kSlots] = 0;
  last_second_ = second;
  const uint32_t slot = second % kSlots;
  // True within the same second, and also when a multiple of 15 seconds has passed. In the second
  // case the loop has just zeroed this slot too, so the addition starts from 0.
  if (slot == last_slot_) {
    slots_[slot] += value;
  } else {
    // A plain store suffices: the slot was among those cleared above, so nothing of the current
    // window is overwritten.
    slots_[slot] = value;
    last_slot_ = slot;
  }
}

// Leaves the slots untouched and skips the stale ones by starting behind them. With last_slot_ 10
// and 3 stale seconds, i runs from 4 to 15 and visits slots 14, 0, 1 and so on up to 10, the
// newest, last. When 15 are stale the loop does not run.
uint64_t SecondWindow::Sum(uint32_t second) const {
  const uint32_t stale = StaleSlots(second);
  uint64_t sum = 0;
  for (uint32_t i = stale + 1; i <= kSlots; ++i) sum += slots_[(last_slot_ + i) % kSlots];
  return sum;
}

// Both windows are read at the same second, so they cover the same span, provided that each sample
// was added to both with one second. Samples of 10, 20 and 25 give 55 / 3 = 18. The test for n
// keeps an idle window from dividing by zero.
uint64_t SecondWindow::Average(const SecondWindow& sum, const SecondWindow& count, uint32_t second) {
  const uint64_t n = count.Sum(second);
  return n == 0 ? 0 : sum.Sum(second) / n;
}

uint32_t SecondWindow::NowSecond() { return static_cast<uint32_t>(common::PerfClock::FioNow() / 1000000000ULL); }

// ---- ChunkServerClient ----

int ChunkServerClient::Init(ChunkClientOptions* ccoptions) {
  TARN_ASSERT(ccoptions != nullptr);
  // A repeated Init keeps the implementation (its disk table and channels); its own Init logs it.
  if (impl_ == nullptr) impl_ = std::make_unique<ChunkServerClientImpl>(static_cast<int>(sub_queue_));
  if (impl_->Init(ccoptions) != 0) {
    TARN_LOG(chunkclient_logger, warning) << "chunkclient_init:chunkserverclient init failed";
    return kConnectFail;
  }
  TARN_LOG(chunkclient_logger, info) << "chunkclient_init:chunkserverclient init successful ";
  return 0;
}

int ChunkServerClient::Shutdown() {
  if (impl_ == nullptr) return 0;
  // This step only marks the implementation uninitialised; the reset below runs its destructor,
  // which drops the disk table and the channels. A later Init therefore starts with an empty
  // table, and calls that look a disk up fail until a distribution map is handed in again.
  impl_->Shutdown();
  impl_.reset();
  return 0;
}

// Has to come before Shutdown: once the implementation is gone the answer is 0, even if calls are
// still in flight and their callbacks are still to run.
size_t ChunkServerClient::CancelRpcCalls() { return impl_ == nullptr ? 0 : impl_->CancelRpcCalls(); }

size_t ChunkServerClient::AbandonRpcCalls() { return impl_ == nullptr ? 0 : impl_->AbandonRpcCalls(); }

// Without an implementation the request is not touched and the callback is dropped uncalled, so
// the caller keeps the request and must finish it itself. The other read and append forwarders
// below behave the same way.
int ChunkServerClient::AioReadChunk(SingleChunkIORequest* request, ReadChunkCallback callback, void* user_data) {
  if (impl_ == nullptr) return kConnectFail;
  return impl_->AioReadChunk(request, std::move(callback), user_data);
}

int ChunkServerClient::AioReadChunkWithRDMA(SingleChunkIORequest* request, ReadChunkCallback callback,
                                            void* user_data) {
  if (impl_ == nullptr) return kConnectFail;
  return impl_->AioReadChunkWithRDMA(request, std::move(callback), user_data);
}

int ChunkServerClient::AioReadChunkWithBrpc(SingleChunkIORequest* request, ReadChunkCallback callback,
                                            void* user_data) {
  if (impl_ == nullptr) return kConnectFail;
  return impl_->AioReadChunkWithBrpc(request, std::move(callback), user_data);
}

int ChunkServerClient::AioSparseReadChunkWithBrpc(SparseChunkIORequest* request, SparseReadChunkCallback callback,
                                                  void* user_data) {
  if (impl_ == nullptr) return kConnectFail;
  return impl_->AioSparseReadChunkWithBrpc(request, std::move(callback), user_data);
}

int ChunkServerClient::SendReplicaAppendChunkRequest(ReplicaChunkIORequest* request, const common::IOSlice& data,
                                                     const common::IOSlice& meta, const LocalDiskAddress& target) {
  if (impl_ == nullptr) return kConnectFail;
  return impl_->SendReplicaAppendChunkRequest(request, data, meta, target);
}

int ChunkServerClient::SendECAppendChunkRequest(SingleChunkIORequest* request, void* user_data) {
  if (impl_ == nullptr) return kConnectFail;
  return impl_->SendECAppendChunkRequest(request, user_data);
}

int ChunkServerClient::SendReplicaAppendChunkRequestWithBrpc(ReplicaChunkIORequest* request,
                                                             const common::IOSlice& data,
                                                             const common::IOSlice& meta,
                                                             const LocalDiskAddress& target,
                                                             AppendChunkCallback callback) {
  if (impl_ == nullptr) return kConnectFail;
  return impl_->SendReplicaAppendChunkRequestWithBrpc(request, data, meta, target, std::move(callback));
}

int ChunkServerClient::SendECAppendChunkRequestWithBrpc(SingleChunkIORequest* request, AppendECChunkCallback callback,
                                                        void* user_data) {
  if (impl_ == nullptr) return kConnectFail;
  return impl_->SendECAppendChunkRequestWithBrpc(request, std::move(callback), user_data);
}

int ChunkServerClient::DeleteChunk(uint64_t chunk_id, const LocalDiskAddress& address, uint64_t* cdmap_ver) {
  if (impl_ == nullptr) return kConnectFail;
  SingleChunkIORequest request;
  FillControlRequest(&request, Chunk_Delete, chunk_id, address);
  const int ret = impl_->DeleteChunk(&request);
  // An error answer from the chunk server updates the version as well; only the connect-fail
  // result leaves the caller's value as it was.
  if (ret != kConnectFail) *cdmap_ver = request.cdmap_ver;
  return ret;
}

int ChunkServerClient::SealChunk(uint64_t chunk_id, uint64_t seal_length, const LocalDiskAddress& address,
                                 uint64_t* cdmap_ver) {
  if (impl_ == nullptr) return kConnectFail;
  SingleChunkIORequest request;
  FillControlRequest(&request, Chunk_Seal, chunk_id, address);
  // The seal length travels in the request's data length, which CreateOPRequest copies into the
  // message. That field has 32 bits, so a seal length must be below 2^32.
  request.data_length = static_cast<uint32_t>(seal_length);
  const int ret = impl_->SealChunk(&request);
  if (ret != kConnectFail) *cdmap_ver = request.cdmap_ver;
  return ret;
}

int ChunkServerClient::QueryChunk(uint64_t chunk_id, const LocalDiskAddress& address, uint64_t* cdmap_ver,
                                  ChunkInfo* info) {
  if (impl_ == nullptr) return kConnectFail;
  SingleChunkIORequest request;
  FillControlRequest(&request, Chunk_Query, chunk_id, address);
  // On success `info` is filled completely; when the chunk server answers with an error only its
  // chunk id is set, and on connect fail it stays untouched.
  const int ret = impl_->QueryChunk(&request, info);
  if (ret != kConnectFail) *cdmap_ver = request.cdmap_ver;
  return ret;
}

int ChunkServerClient::SetChunkAttr(uint64_t chunk_id, const ChunkAttrMap& attrs, const LocalDiskAddress& address,
                                    uint64_t* cdmap_ver) {
  if (impl_ == nullptr) return kConnectFail;
  SingleChunkIORequest request;
  FillControlRequest(&request, Chunk_Attr, chunk_id, address);
  const int ret = impl_->SetChunkAttr(&request, attrs);
  // Nothing answered a refused call: the caller's version stays.
  if (ret != kConnectFail && ret != -error::kIDontSupport) *cdmap_ver = request.cdmap_ver;
  return ret;
}

int ChunkServerClient::AioDeleteChunk(SingleChunkDeleteRequest* record, DeleteChunkCallback callback,
                                      void* user_data) {
  TARN_ASSERT(record != nullptr);
  if (impl_ == nullptr) return kConnectFail;
  // A stack request is enough although the call completes later: the implementation copies it into
  // the RPC message before returning, and the completion works on `record` instead.
  SingleChunkIORequest request;
  FillControlRequest(&request, Chunk_Delete, record->chunk_id, record->address);
  return impl_->AioDeleteChunk(record, &request, std::move(callback), user_data);
}

int ChunkServerClient::AioSealChunk(SingleChunkSealRequest* record, SealChunkCallback callback, void* user_data) {
  TARN_ASSERT(record != nullptr);
  if (impl_ == nullptr) return kConnectFail;
  SingleChunkIORequest request;
  FillControlRequest(&request, Chunk_Seal, record->chunk_id, record->address);
  request.data_length = static_cast<uint32_t>(record->seal_length);
  // Unlike the synchronous seal, the record knows its shard, and the index goes out in the
  // message's lc part.
  request.shard_index = static_cast<uint32_t>(record->shard_index);
  return impl_->AioSealChunk(record, &request, std::move(callback), user_data);
}

int ChunkServerClient::AioQueryChunk(SingleChunkQueryRequest* record, QueryChunkCallback callback, void* user_data) {
  TARN_ASSERT(record != nullptr);
  if (impl_ == nullptr) return kConnectFail;
  SingleChunkIORequest request;
  FillControlRequest(&request, Chunk_Query, record->chunk_id, record->address);
  return impl_->AioQueryChunk(record, &request, std::move(callback), user_data);
}

int ChunkServerClient::AioSetChunkAttr(uint64_t chunk_id, const ChunkAttrMap& attrs, const LocalDiskAddress& address,
                                       SetChunkAttrCallback callback, void* user_data) {
  if (impl_ == nullptr) return kConnectFail;
  // On the heap because there is no caller's record here and the request itself travels to the
  // completion. The implementation owns it from the call on: it frees it when nothing is sent, and
  // otherwise the reply handler does. It must not be touched after the call.
  auto* request = new SingleChunkIORequest(Chunk_Attr);
  FillControlRequest(request, Chunk_Attr, chunk_id, address);
  return impl_->AioSetChunkAttr(request, attrs, std::move(callback), user_data);
}

void ChunkServerClient::GetDataLocalDiskAddr(const ShardInfoS& shard, LocalDiskAddress* address) const {
  // A static function of the implementation, so the address translation also works before Init and
  // after Shutdown.
  ChunkServerClientImpl::GetDataLocalDiskAddr(shard, address);
}

void ChunkServerClient::GetControlLocalDiskAddr(const ShardInfoS& shard, LocalDiskAddress* address) const {
  ChunkServerClientImpl::GetControlLocalDiskAddr(shard, address);
}

void ChunkServerClient::NotifyCDMapChanged(const ::store::ChunkDistributionMapResponse* cdmap) {
  // A map that arrives while there is no implementation is dropped, not kept for a later Init.
  if (impl_ != nullptr) impl_->NotifyCDMapChanged(cdmap);
}

uint64_t ChunkServerClient::CreateAppendReqLatency() const {
  return impl_ == nullptr ? 0 : impl_->CreateAppendReqLatency();
}

uint64_t ChunkServerClient::CreateReadReqLatency() const {
  return impl_ == nullptr ? 0 : impl_->CreateReadReqLatency();
}

// Counts as one more sample of the read window, next to those the implementation takes itself.
void ChunkServerClient::SetCreateReadIOReqLatency(uint64_t latency_ns) {
  if (impl_ != nullptr) impl_->SetCreateReadIOReqLatency(latency_ns);
}

}  // namespace cc
}  // namespace store
}  // namespace tarn
}  // namespace quarn
