// The bridge maker, the proxy over the chunk client and the chunk client's process-wide set-up; see
// chunk_client_wrapper.h.
#include "streamfs/client/chunk_client_wrapper.h"

#include <mutex>

#include "network/network.h"
#include "streamfs/client/client_configs.h"
#include "tarn_log.h"

namespace quarn {
namespace tarn {
namespace streamfs {
namespace client {

namespace {

// Makes the bridge to the chunk store and forwards its calls. CreateInstance asks the installed
// maker, if there is one, and otherwise builds a proxy, which has no chunk client until Init gives
// it one. From then on requests and drive steps pass straight through to that client. Init,
// IdleWaitNs and AwaitsCompletions each ask UseRdmaToChunkStore anew, so its answer has to stay
// the same after Init for them to agree on the transport. This mutex guards the maker, the state
// shared by all threads.
std::mutex g_maker_mu;
// Returns a reference to the shared function, so callers hold g_maker_mu while they use it. The
// object is never deleted and thus stays usable while other statics are being destroyed at exit.
std::function<std::shared_ptr<ChunkClientWrapper>()>& Maker() {
  static auto* maker = new std::function<std::shared_ptr<ChunkClientWrapper>()>();
  return *maker;
}

}  // namespace

std::shared_ptr<ChunkClientWrapper> ChunkClientWrapper::CreateInstance() {
  // The maker is copied under the lock and called after its release, so a maker may itself call
  // SetInstanceMaker or CreateInstance without deadlocking on the non-recursive mutex.
  std::function<std::shared_ptr<ChunkClientWrapper>()> maker;
  {
    std::lock_guard<std::mutex> lock(g_maker_mu);
    maker = Maker();
  }
  // Calling an empty std::function would throw, hence the test. A maker that returns null falls
  // through to the proxy, so the caller never gets a null bridge.
  if (maker) {
    std::shared_ptr<ChunkClientWrapper> made = maker();
    if (made != nullptr) return made;
  }
  return std::make_shared<ChunkClientProxy>();
}

void ChunkClientWrapper::SetInstanceMaker(std::function<std::shared_ptr<ChunkClientWrapper>()> maker) {
  std::lock_guard<std::mutex> lock(g_maker_mu);
  // A CreateInstance that has already copied the old maker still runs it; only later calls see the
  // new one.
  Maker() = std::move(maker);
}

void ChunkClientWrapper::GlobalInit(uint32_t n) {
  // Runs once per process inside the chunk client; its first result stands for every later call.
  const int r = store::cc::ChunkClient::GlobalInit(n);
  // The function returns nothing, so the log line is the only report of a failure here.
  if (r != 0) {
    TARN_LOG(streamfsclient_logger, error) << "The chunk client's process set-up failed with r=" << r
                                           << "; its requests will fail.";
  }
}

void ChunkClientWrapper::GlobalFinit() { store::cc::ChunkClient::GlobalFinit(); }

// The RPC switch wins: with both stream_fsclient_use_rdma and use_brpc set, the answer is false.
bool UseRdmaToChunkStore() {
  const ChunkClientOptionsRef options = ClientConfigs::GetInstance()->cc_options;
  return options->stream_fsclient_use_rdma && !options->use_brpc;
}

// ---------------------------------------------------------------------------------------------------
// Proxy

int ChunkClientProxy::Init() {
  if (UseRdmaToChunkStore()) {
    // The sub-queue id belongs to the calling thread, which is why Init has to run on the thread
    // that will drive the proxy.
    const int sub_queue_id = network::GetTlsSubQueueId();
    chunk_client_ = std::make_unique<store::cc::ChunkClient>(sub_queue_id);
    TARN_LOG(streamfsclient_logger, info) << "streamfsclient use rdma, sub_queue_id=" << sub_queue_id;
  } else {
    chunk_client_ = std::make_unique<store::cc::ChunkClient>(true);
    TARN_LOG(streamfsclient_logger, info) << "streamfsclient use brpc";
  }
  // The client is already stored at this point, so after a failed Init the null checks below pass
  // and later calls get the chunk client's own answers, not -kCcConnectFail.
  return chunk_client_->Init();
}

int ChunkClientProxy::ProcessCompletion(uint32_t max_count) {
  return chunk_client_ != nullptr ? chunk_client_->ProcessCompletion(max_count) : 0;
}

// Kept: the polling thread sleeps until this is due instead of driving the chunk client every turn.
uint64_t ChunkClientProxy::IdleWaitNs(uint64_t cap_ns) {
  // Without a chunk client no drive step has work, so the caller may wait its full cap.
  if (chunk_client_ == nullptr) return cap_ns;
  // The qualified name calls the base version; a plain call would recurse into this override. The
  // base limits the wait to 32 ms: a cap of 100 ms gives 32 ms, a cap of 5 ms stays 5 ms.
  if (UseRdmaToChunkStore()) return ChunkClientWrapper::IdleWaitNs(cap_ns);
  return chunk_client_->IdleNs(cap_ns);
}

bool ChunkClientProxy::AwaitsCompletions() const {
  // The base's count of started requests comes first, so an open request keeps the thread driving
  // whatever the state of the chunk client.
  if (ChunkClientWrapper::AwaitsCompletions()) return true;
  if (chunk_client_ == nullptr) return false;
  return UseRdmaToChunkStore() || chunk_client_->AwaitsCompletions();
}

// Before Init there is no chunk client to forward to: the chunk client's own answer without an engine.
#define TARN_PROXY_FORWARD(call)                                            \
  if (chunk_client_ == nullptr) return -error::kCcConnectFail;             \
  return chunk_client_->call

// Latencies are unsigned, so a negative error code would read as a huge value; 0 is returned
// instead. Like the macro above, this expands to two statements and has to be the whole body of a
// function.
#define TARN_PROXY_FORWARD_LAT(call)              \
  if (chunk_client_ == nullptr) return 0;         \
  return chunk_client_->call

int ChunkClientProxy::AioOpenPool(store::cc::AioOpenPoolContext* ctx) { TARN_PROXY_FORWARD(AioOpenPool(ctx)); }
int ChunkClientProxy::AioAllocChunk(store::cc::AioAllocChunkContext* ctx) { TARN_PROXY_FORWARD(AioAllocChunk(ctx)); }
int ChunkClientProxy::AioSealChunk(store::cc::AioSealChunkContext* ctx) { TARN_PROXY_FORWARD(AioSealChunk(ctx)); }
int ChunkClientProxy::AioQueryChunk(store::cc::AioQueryChunkContext* ctx) { TARN_PROXY_FORWARD(AioQueryChunk(ctx)); }
int ChunkClientProxy::AioReadChunk(store::cc::AioReadChunkContext* ctx) { TARN_PROXY_FORWARD(AioReadChunk(ctx)); }
int ChunkClientProxy::AioAppendChunk(store::cc::AioAppendChunkContext* ctx) {
  TARN_PROXY_FORWARD(AioAppendChunk(ctx));
}
int ChunkClientProxy::ListPoolsInfo(std::vector<store::cc::PoolInfo>* pools) { TARN_PROXY_FORWARD(ListPoolsInfo(pools)); }
// The commas of the forwarded call sit inside its own parentheses, so the macro still receives a
// single argument. Before Init the output parameter is left untouched.
int ChunkClientProxy::GetCapicityInfo(const std::vector<uint32_t>& pool_ids, store::cc::CapicityInfo* info) {
  TARN_PROXY_FORWARD(GetCapicityInfo(pool_ids, info));
}
int ChunkClientProxy::OpenPool(uint64_t pool_id, store::cc::PoolInfo* info) { TARN_PROXY_FORWARD(OpenPool(pool_id, info)); }
int ChunkClientProxy::AllocChunk(uint64_t pool_id, uint32_t count, std::vector<uint64_t>* chunk_ids) {
  TARN_PROXY_FORWARD(AllocChunk(pool_id, count, chunk_ids));
}
int ChunkClientProxy::DeleteChunk(uint64_t chunk_id) { TARN_PROXY_FORWARD(DeleteChunk(chunk_id)); }
int ChunkClientProxy::SealChunk(uint64_t chunk_id, uint32_t length) { TARN_PROXY_FORWARD(SealChunk(chunk_id, length)); }
int ChunkClientProxy::QueryChunk(uint64_t chunk_id, store::cc::ChunkInfo* info) {
  TARN_PROXY_FORWARD(QueryChunk(chunk_id, info));
}
// The move is part of the macro's argument and runs only in the forwarded call, after the null
// check. attrs is this function's own copy, so the caller's map is unaffected.
int ChunkClientProxy::SetChunkAttr(uint64_t chunk_id, std::map<std::string, std::string> attrs) {
  TARN_PROXY_FORWARD(SetChunkAttr(chunk_id, std::move(attrs)));
}
int ChunkClientProxy::ReadChunk(uint64_t chunk_id, uint32_t offset, uint32_t length, bool flag, common::IOSlice* data,
                                common::IOSlice* meta) {
  TARN_PROXY_FORWARD(ReadChunk(chunk_id, offset, length, flag, data, meta));
}
int ChunkClientProxy::AppendChunk(uint64_t chunk_id, const common::IOSlice& data, const common::IOSlice& meta,
                                  uint32_t* length) {
  TARN_PROXY_FORWARD(AppendChunk(chunk_id, data, meta, length));
}
int ChunkClientProxy::AioListPoolsInfo(store::cc::AioListPoolsInfoContext* ctx) {
  TARN_PROXY_FORWARD(AioListPoolsInfo(ctx));
}
int ChunkClientProxy::AioGetPoolsCap(store::cc::AioGetPoolsCapContext* ctx) { TARN_PROXY_FORWARD(AioGetPoolsCap(ctx)); }
int ChunkClientProxy::AioDeleteChunk(store::cc::AioDeleteChunkContext* ctx) { TARN_PROXY_FORWARD(AioDeleteChunk(ctx)); }
int ChunkClientProxy::AioSetChunkAttr(store::cc::AioSetChunkAttrContext* ctx) {
  TARN_PROXY_FORWARD(AioSetChunkAttr(ctx));
}
int ChunkClientProxy::AioBatchReadChunk(store::cc::AioBatchReadChunkContext* ctx) {
  TARN_PROXY_FORWARD(AioBatchReadChunk(ctx));
}
int ChunkClientProxy::AioSparseReadChunk(store::cc::AioSparseReadChunkContext* ctx) {
  TARN_PROXY_FORWARD(AioSparseReadChunk(ctx));
}
// Before Init this answers the negative connect code, unlike the interface's default, which is a
// positive 12614.
int ChunkClientProxy::ClearAllocatedChunk(uint64_t chunk_id) { TARN_PROXY_FORWARD(ClearAllocatedChunk(chunk_id)); }
// A 0 from these getters can also mean that Init has not run yet.
uint64_t ChunkClientProxy::GetSendAppendReqLat() { TARN_PROXY_FORWARD_LAT(GetSendAppendReqLat()); }
uint64_t ChunkClientProxy::GetSendReadReqLat() { TARN_PROXY_FORWARD_LAT(GetSendReadReqLat()); }
uint64_t ChunkClientProxy::GetWaitinCompleteQueueLat() { TARN_PROXY_FORWARD_LAT(GetWaitinCompleteQueueLat()); }
uint64_t ChunkClientProxy::GetCreateAppendReqLat() { TARN_PROXY_FORWARD_LAT(GetCreateAppendReqLat()); }
uint64_t ChunkClientProxy::GetCreateReadReqLat() { TARN_PROXY_FORWARD_LAT(GetCreateReadReqLat()); }

#undef TARN_PROXY_FORWARD
#undef TARN_PROXY_FORWARD_LAT

}  // namespace client
}  // namespace streamfs
}  // namespace tarn
}  // namespace quarn
