// The chunk client's process-wide options, its process and thread set-up and the ChunkClient facade;
// see libchunkclient.h.
#include "store/client/chunkclient/libchunkclient.h"

#include <algorithm>
#include <exception>
#include <memory>
#include <mutex>

#include "common/brpc_options.h"
#include "common/configs.h"
#include "common/error.h"
#include "common/perf_clock.h"
#include "network/network.h"
#include "store/client/chunkclient/cc_io_dispatcher.h"
#include "store/client/chunkclient/chunkclientimpl.h"
#include "tarn_log.h"

namespace quarn {
namespace tarn {
namespace store {
namespace cc {

namespace {

// Sets up the process for chunk I/O, over RPC or over the network layer, and then hands callers'
// operations to an engine owned by their facade. Settings flow from the configuration into one
// shared options record, which both the transport choice and Init read. The order is: choose RPC
// if wanted, GlobalInit, Init on the driving thread, then operations and ProcessCompletion on that
// thread, and GlobalFinit last. Batches are built here from single operations: completion
// functions count results on the shared batch context until its items are accounted for.
std::mutex g_options_mu;
// Guarded by g_options_mu. Deliberately not a static object with a destructor: client threads (a
// SafeChunkClient's worker) may still read the options while the process's statics are destroyed.
ChunkClientOptions* g_options = nullptr;

}  // namespace

// The lock covers creating and reading the pointer, not the fields behind it. Callers use the
// returned record unlocked, so field writes must finish before other threads read them.
ChunkClientOptions* ChunkClientOptions::GetInstance() {
  std::lock_guard<std::mutex> lock(g_options_mu);
  if (g_options == nullptr) g_options = new ChunkClientOptions();
  return g_options;
}

// Works when no record exists, since deleting null does nothing. Resetting the pointer under the
// same lock lets a later GetInstance build a fresh record instead of returning a freed one.
void ChunkClientOptions::Release() {
  std::lock_guard<std::mutex> lock(g_options_mu);
  delete g_options;
  g_options = nullptr;
}

// Walks the text one comma at a time. "a,,b" gives "a" at 0, an empty item at 2 that is dropped
// and "b" at 3; then begin becomes 5, past the size of 4, and the loop ends. Empty text gives an
// empty list.
std::vector<std::string> SplitAddressList(const std::string& text) {
  std::vector<std::string> items;
  size_t begin = 0;
  // The bound includes text.size() because a trailing comma leaves begin exactly there; substr
  // accepts that position and yields an empty item. One position further would make substr throw.
  while (begin <= text.size()) {
    size_t end = text.find(',', begin);
    if (end == std::string::npos) end = text.size();
    // Blanks are not trimmed: "a, b" yields "a" and " b" with its leading space.
    std::string item = text.substr(begin, end - begin);
    if (!item.empty()) items.push_back(std::move(item));
    begin = end + 1;
  }
  return items;
}

// Leaves use_brpc, high_priority_channel and the mock_down fields alone. That is why a
// ChunkClientSetUseBrpc call made before the process set-up survives it.
void ChunkClientOptions::Fill(const common::Configs& global, const common::Configs& chunkclient) {
  cm_addr_list = SplitAddressList(global.cm_addr_list);
  fm_addr_list = SplitAddressList(global.fm_addr_list);
  cm_rpc_timeout_ms = chunkclient.cm_rpc_timeout_ms;
  cs_rpc_timeout_ms = chunkclient.cs_rpc_timeout_ms;
  stream_fsclient_use_rdma = chunkclient.cc_fc_use_rdma;
  conn_type = chunkclient.cc_conn_type;
  channel_transport_type = chunkclient.cc_channel_transport_type;
  rdma_transport_mode = chunkclient.rdma_transport_mode;
  chunk_not_append_timeout_ms = chunkclient.cc_chunk_not_append_timeout;
  seal_txn_timeout_ms = chunkclient.cma_seal_txn_timeout_ms;
  // The casts from here on wrap rather than clamp: a configured 4294967552 (2^32 + 256) becomes
  // 256.
  max_sparse_io_cnt = static_cast<uint32_t>(chunkclient.cc_max_sparse_io_cnt);
  max_sparse_io_size = static_cast<uint32_t>(chunkclient.cc_max_sparse_io_size);
  updatecdmap_interval_ms = static_cast<uint32_t>(chunkclient.cc_updatecdmap_intervel_ms);
  chunk_cnt_threshold = static_cast<uint32_t>(chunkclient.cc_chunk_cnt_threshold);
  check_chunk_cnt_interval_s = static_cast<uint32_t>(chunkclient.cc_check_chunk_cnt_intervel_s);
}

// Creates the record if none exists yet, so it can run before GlobalInit. The choice lives in that
// record and is lost with Release.
void ChunkClientSetUseBrpc() { ChunkClientOptions::GetInstance()->use_brpc = true; }

// Expects the negated form that the client's operations return; the positive error constant does
// not match.
bool IsNoNeedToRetry(int code) { return code == -error::kCcPoolIsNotOpened; }

// The shift is unsigned, so no sign bits are dragged in and the result lies between 0 and 255:
// 0x0300000000000012 gives 3.
uint64_t GetPoolId(uint64_t chunk_id) { return chunk_id >> 56; }

// ---- process set-up ----

network::InitNetOption BuildInitNetOption(const common::Configs& cc, uint32_t max_io_worker_num,
                                          ChunkClientOptions* options) {
  network::InitNetOption option;
  option.ip_addr = cc.data_network_addr;
  // The configuration joins network types with '|' ("rdma|kernel-tcp"); the network layer takes ','.
  option.data_network_type = cc.cc_data_network_type;
  // Edits the copy held in option, so the configuration keeps its '|' separators.
  std::replace(option.data_network_type.begin(), option.data_network_type.end(), '|', ',');
  option.rdma_transport_mode = cc.rdma_transport_mode;
  option.max_io_worker_num = max_io_worker_num;
  option.enable_head_crc = cc.enable_head_crc;
  option.enable_data_crc = cc.enable_data_crc;
  option.data_crc_method = cc.data_crc_method;
  option.max_send_sge = static_cast<uint32_t>(cc.max_send_sge);
  option.max_rndv_sge = static_cast<uint32_t>(cc.max_rndv_sge);
  option.io_conn_timeout_s = static_cast<uint32_t>(cc.io_conn_timeout_s);
  option.enable_high_priority_channel = cc.enable_high_priority_channel;
  option.enable_tcp_cross_comm = cc.enable_tcp_cross_comm;
  option.rc_mem = cc.cc_rc_mem;
  option.xrc_mem = cc.cc_xrc_mem;
  option.tcp_mem = cc.cc_tcp_mem;
  option.cpu = "[]";
  const auto io_depth = static_cast<int64_t>(cc.cc_fc_io_depth);
  // With a depth of 128 this adds a domain of depth 64 ahead of the regular one of depth 128; an
  // odd depth rounds down. When the setting is off, the flag in options is left as it was, not
  // cleared.
  if (cc.enable_high_priority_channel) {
    TARN_LOG(chunkclient_logger, info) << "enable rdma high priority channel";
    options->high_priority_channel = true;
    option.domains.push_back({1, 1, 0, static_cast<uint32_t>(io_depth / 2)});
  }
  option.domains.push_back({1, 0, 0, static_cast<uint32_t>(io_depth)});
  return option;
}

namespace internal {

// Reads the configuration, fills the options, then takes exactly one transport branch. It has no
// once-only guard of its own; GlobalInit supplies that.
int GlobalInitInternal(uint32_t max_io_worker_num) {
  common::PerfClock::Init();
  ChunkClientOptions* options = ChunkClientOptions::GetInstance();
  // The address lists come from the object named "global", the rest from the one named "chunkclient".
  common::Configs global("global");
  common::Configs cc("chunkclient");
  // Both objects are read before Fill runs, so a failure in either leaves the options record
  // unchanged.
  try {
    global.ReadConfFile(common::ProcessConfigPath());
    cc.ReadConfFile(common::ProcessConfigPath());
  } catch (const std::exception& e) {
    TARN_LOG(chunkclient_logger, error) << " chunkclient configuration " << common::ProcessConfigPath()
                                        << " not read: " << e.what();
    return -error::kReadConfigFailed;
  }
  TARN_LOG(chunkclient_logger, info) << " Read chunkmaster_list=" << global.cm_addr_list;
  TARN_LOG(chunkclient_logger, info) << " Read fsmaster_list=" << global.fm_addr_list;
  // Must come before the transport branch: Init later takes the chunk-master addresses from this
  // record whichever transport is used.
  options->Fill(global, cc);
  TARN_LOG(chunkclient_logger, info) << " use_brpc=" << (options->use_brpc ? 1 : 0)
                                     << " stream_fsclient_use_rdma=" << (options->stream_fsclient_use_rdma ? 1 : 0);
  if (options->use_brpc) {
    const int r = common::BrpcOptions::GetInstance()->LoadBrpcOption("chunkclient");
    if (r != 0) {
      TARN_LOG(chunkclient_logger, error) << " LoadBrpcOptions failed, r=" << r;
      // Forces the result negative whatever sign the loader used, so 5 and -5 both come back as
      // -5.
      return -std::abs(r);
    }
    // Returns without touching the network layer. Init and GlobalFinit test the same use_brpc
    // flag, so they skip their network steps too.
    return 0;
  }
  const network::InitNetOption option = BuildInitNetOption(cc, max_io_worker_num, options);
  const common::Error r = network::GlobalInit(option);
  if (!r.Ok()) {
    TARN_LOG(chunkclient_logger, warning) << " Rdma NetWork GlobalInit Failed r=" << r;
    // A failed result that carries code 0 is turned into -1; otherwise callers would read the
    // failure as success.
    return r.Code() != 0 ? r.Code() : -1;
  }
  TARN_LOG(chunkclient_logger, info) << " Rdma NetWork GlobalInit success";
  // Registered only after the network layer came up. No pointer is kept here, so the queue is the
  // only way to reach it afterwards, and each further successful run of this function adds another
  // dispatcher.
  auto* dispatcher = new CCIODispatcher;
  network::DispatcherQueue::GetDispatcherQueue()->AddDispatch(dispatcher);
  TARN_LOG(chunkclient_logger, info) << " ip_addr=" << option.ip_addr << " transport_mode="
                                     << option.rdma_transport_mode << " max_send_sge=" << option.max_send_sge
                                     << " max_rndv_sge=" << option.max_rndv_sge
                                     << " conn_timeout_s=" << option.io_conn_timeout_s
                                     << " NetWork GlobalInit Success dispatcher=" << static_cast<void*>(dispatcher);
  return 0;
}

}  // namespace internal

namespace {
// Nothing resets this flag. A GlobalInit after GlobalFinit therefore returns the stored result
// without filling the new options record.
std::once_flag g_global_init_once;
int g_global_init_result = 0;  // written once under g_global_init_once
}  // namespace

int ChunkClient::GlobalInit(uint32_t max_io_worker_num) {
  // Callers that arrive during the first run block until it ends, so reading the result below
  // needs no lock.
  std::call_once(g_global_init_once,
                 [max_io_worker_num] { g_global_init_result = internal::GlobalInitInternal(max_io_worker_num); });
  return g_global_init_result;
}

void ChunkClient::GlobalFinit() {
  // The transport flag has to be read before Release: afterwards GetInstance would create a
  // default record in which use_brpc is false, and an RPC process would go into the network layer.
  if (!ChunkClientOptions::GetInstance()->use_brpc) network::DispatcherQueue::GetDispatcherQueue()->Clear();
  ChunkClientOptions::Release();
}

// ---- the facade ----

ChunkClient::ChunkClient() = default;
// The argument's type picks the constructor: ChunkClient(true) forces RPC, while ChunkClient(1)
// selects sub queue 1.
ChunkClient::ChunkClient(bool force_brpc) : force_brpc_(force_brpc) {}
ChunkClient::ChunkClient(int sub_queue_id) : sub_queue_id_(sub_queue_id) {}
ChunkClient::~ChunkClient() { delete impl_; }

// Needs the options filled beforehand, since the engine receives cm_addr_list here and that list
// is empty by default. Creates the engine, binds the thread, then initialises the engine, stopping
// at the first failure.
int ChunkClient::Init() {
  ChunkClientOptions* options = ChunkClientOptions::GetInstance();
  const bool brpc = options->use_brpc || force_brpc_;
  // A repeated Init discards the previous engine and starts with a new one; on the first call this
  // deletes null.
  delete impl_;
  impl_ = new ChunkClientImpl(options->cm_addr_list, sub_queue_id_, brpc);
  // The process's transport decides: a facade that only forces RPC for itself still binds its thread
  // to the network layer when the process runs it.
  if (!options->use_brpc) {
    network::ThreadInitNetOption thread_option;
    thread_option.sub_queue = network::GetTlsSubQueueId();
    thread_option.service_types = {1};
    const common::Error r = network::ThreadLocalInit(thread_option);
    if (!r.Ok()) {
      TARN_LOG(chunkclient_logger, warning) << " NetWork ThreadLocalInit failed r=" << r;
      return -error::kCcConnectFail;
    }
    TARN_LOG(chunkclient_logger, info) << " NetWork ThreadLocalInit success";
  }
  return impl_->Init(options);
}

// Expands to two statements ending in a return, so it only fits as the whole body of a method.
// Without an engine the call's arguments are not evaluated. The caller writes the final semicolon.
#define TARN_CC_FORWARD(call)                            \
  if (impl_ == nullptr) return -error::kCcConnectFail;  \
  return impl_->call

// Lowers the cap first and lets the engine shorten it further. With a cap of 100 ms and
// completions outstanding, the engine is asked with 32 ms; with none outstanding it is asked with
// the full 100 ms.
uint64_t ChunkClient::IdleNs(uint64_t cap_ns) const {
  if (impl_ == nullptr) return cap_ns;
  if (impl_->AwaitsCompletions()) cap_ns = std::min(cap_ns, kUnsignalledPollNs);
  return impl_->IdleNs(cap_ns);
}

bool ChunkClient::AwaitsCompletions() const { return impl_ != nullptr && impl_->AwaitsCompletions(); }

// Accepted asynchronous operations, batches included, make progress through this call. Without an
// engine it reports 0 completions rather than an error, so a polling loop may call it before Init.
int ChunkClient::ProcessCompletion(uint32_t max) {
  if (impl_ == nullptr) return 0;
  return static_cast<int>(impl_->ProcessCompletion(max));
}
int ChunkClient::ListPoolsInfo(std::vector<PoolInfo>* pools) { TARN_CC_FORWARD(ListPoolsInfo(pools)); }
int ChunkClient::GetCapicityInfo(const std::vector<uint32_t>& pool_ids, CapicityInfo* info) {
  TARN_CC_FORWARD(GetCapicityInfo(pool_ids, info));
}
int ChunkClient::AllocChunk(uint64_t pool_id, uint32_t count, std::vector<uint64_t>* chunk_ids) {
  TARN_CC_FORWARD(AllocChunk(pool_id, count, chunk_ids));
}
int ChunkClient::OpenPool(uint64_t pool_id, PoolInfo* info) { TARN_CC_FORWARD(OpenPool(pool_id, info)); }
int ChunkClient::DeleteChunk(uint64_t chunk_id) { TARN_CC_FORWARD(DeleteChunk(chunk_id)); }
int ChunkClient::SealChunk(uint64_t chunk_id, uint32_t length) { TARN_CC_FORWARD(SealChunk(chunk_id, length)); }
int ChunkClient::QueryChunk(uint64_t chunk_id, ChunkInfo* info) { TARN_CC_FORWARD(QueryChunk(chunk_id, info)); }
int ChunkClient::ReadChunk(uint64_t chunk_id, uint32_t offset, uint32_t length, bool flag, common::IOSlice* data,
                           common::IOSlice* meta) {
  TARN_CC_FORWARD(ReadChunk(chunk_id, offset, length, flag, data, meta));
}
int ChunkClient::AppendChunk(uint64_t chunk_id, const common::IOSlice& data, const common::IOSlice& meta,
                             uint32_t* chunk_len) {
  TARN_CC_FORWARD(AppendChunk(chunk_id, data, meta, chunk_len));
}
// The map is taken by value and moved onward, so the caller's own map stays intact unless it was
// moved in.
int ChunkClient::SetChunkAttr(uint64_t chunk_id, std::map<std::string, std::string> attrs) {
  TARN_CC_FORWARD(SetChunkAttr(chunk_id, std::move(attrs)));
}
int ChunkClient::ClearAllocatedChunk(uint64_t chunk_id) { TARN_CC_FORWARD(ClearAllocatedChunk(chunk_id)); }
int ChunkClient::GetStripeSizeByChunkId(uint64_t chunk_id) { TARN_CC_FORWARD(GetStripeSizeByChunkId(chunk_id)); }
int ChunkClient::AioListPoolsInfo(AioListPoolsInfoContext* ctx) { TARN_CC_FORWARD(AioListPoolsInfo(ctx)); }
int ChunkClient::AioOpenPool(AioOpenPoolContext* ctx) { TARN_CC_FORWARD(AioOpenPool(ctx)); }
int ChunkClient::AioAllocChunk(AioAllocChunkContext* ctx) { TARN_CC_FORWARD(AioAllocChunk(ctx)); }
int ChunkClient::AioGetPoolsCap(AioGetPoolsCapContext* ctx) { TARN_CC_FORWARD(AioGetPoolsCap(ctx)); }
int ChunkClient::AioGetClusterInfo(AioGetClusterInfoContext* ctx) { TARN_CC_FORWARD(AioGetClusterInfo(ctx)); }
int ChunkClient::AioDeleteChunk(AioDeleteChunkContext* ctx) { TARN_CC_FORWARD(AioDeleteChunk(ctx)); }
int ChunkClient::AioSealChunk(AioSealChunkContext* ctx) { TARN_CC_FORWARD(AioSealChunk(ctx)); }
int ChunkClient::AioQueryChunk(AioQueryChunkContext* ctx) { TARN_CC_FORWARD(AioQueryChunk(ctx)); }
int ChunkClient::AioSetChunkAttr(AioSetChunkAttrContext* ctx) { TARN_CC_FORWARD(AioSetChunkAttr(ctx)); }
int ChunkClient::AioReadChunk(AioReadChunkContext* ctx) { TARN_CC_FORWARD(AioReadChunk(ctx)); }
int ChunkClient::AioAppendChunk(AioAppendChunkContext* ctx) { TARN_CC_FORWARD(AioAppendChunk(ctx)); }
int ChunkClient::AioSparseReadChunk(AioSparseReadChunkContext* ctx) { TARN_CC_FORWARD(AioSparseReadChunk(ctx)); }

#undef TARN_CC_FORWARD

namespace {

// Runs once for each accepted read and finds its batch through user_data. The counters are plain
// integers, which relies on all completions of a batch running on the one driving thread.
void BatchReadDone(AioReadChunkContext* item) {
  auto* batch = static_cast<AioBatchReadChunkContext*>(item->user_data);
  if (item->ret == 0) {
    ++batch->success_cnt;
  } else {
    TARN_LOG(chunkclient_logger, warning) << "batch read chunk failed, chunk_id=" << item->chunk_id
                                          << " offset=" << item->offset << " length=" << item->length
                                          << " ret=" << item->ret;
    ++batch->failed_cnt;
    // Successes never write ret, so one failure stays visible however many reads succeed after it.
    batch->ret = item->ret;
  }
  // The sum reaches the item count on the last outstanding read only, because each completion adds
  // one and refused items were counted at submission. The callback comes last, so nothing here
  // touches the batch after its owner gets it back.
  if (batch->success_cnt + batch->failed_cnt == batch->items.size()) batch->callback(batch);
}

// Same counting as for reads. Refused deletes were already added to failed_cnt at submission, so
// this only has to account for the accepted ones.
void BatchDeleteDone(AioDeleteChunkContext* item) {
  auto* batch = static_cast<AioBatchDeleteChunkContext*>(item->user_data);
  if (item->ret == 0) {
    ++batch->success_cnt;
  } else {
    ++batch->failed_cnt;
    batch->ret = item->ret;
    TARN_LOG(chunkclient_logger, warning) << "delete chunk failed, chunk_id=" << item->chunk_id
                                          << ", curr failed cnt=" << batch->failed_cnt << ", ret=" << item->ret;
  }
  if (batch->success_cnt + batch->failed_cnt == batch->items.size()) batch->callback(batch);
}

}  // namespace

// Neither counter is reset here, so a batch must arrive with success_cnt and failed_cnt at 0;
// leftover counts would upset the test that fires its callback.
int ChunkClient::AioBatchReadChunk(AioBatchReadChunkContext* batch) {
  if (batch == nullptr || batch->items.empty()) return -error::kCcWrongParameters;
  for (size_t i = 0; i < batch->items.size(); ++i) {
    AioReadChunkContext* item = batch->items[i];
    // Both fields are set before submission because the completion function finds the batch
    // through them. A refused item has lost its caller's values as well.
    item->user_data = batch;
    item->callback = BatchReadDone;
    const int r = AioReadChunk(item);
    if (r == 0) continue;
    // With the first item refused no read is in flight, so no completion could ever fire the batch
    // callback; the return value is the only report.
    if (i == 0) {
      TARN_LOG(chunkclient_logger, warning) << "batch read failed, chunk_id=" << item->chunk_id << " r=" << r
                                            << " no async callback will be called";
      return r;
    }
    TARN_LOG(chunkclient_logger, warning) << "batch read failed, chunk_id=" << item->chunk_id << " r=" << r
                                          << " i=" << i << " will async callback";
    batch->ret = r;
    // Counts the refused item and those after it, which are never submitted. With 5 items and a
    // refusal at i=2, failed_cnt is 3; the two accepted reads bring the sum to 5 and the second
    // one fires the callback. Plain assignment works because completions are counted later, in
    // ProcessCompletion.
    batch->failed_cnt = static_cast<uint32_t>(batch->items.size() - i);
    return 0;
  }
  return 0;
}

// Unlike the read batch, a refusal does not stop the loop, since each delete stands alone. The
// counters must be 0 on entry here too.
int ChunkClient::AioBatchDeleteChunk(AioBatchDeleteChunkContext* batch) {
  if (batch == nullptr || batch->items.empty()) return -error::kCcWrongParameters;
  for (AioDeleteChunkContext* item : batch->items) {
    item->user_data = batch;
    item->callback = BatchDeleteDone;
    const int r = AioDeleteChunk(item);
    if (r == 0) continue;
    // Counts the refusal now, as no completion will do it. With 3 items and the second refused,
    // failed_cnt is 1, and the two accepted deletes raise the sum to 3, which fires the callback.
    ++batch->failed_cnt;
    batch->ret = r;
    // Records the refusal on the item itself, so the caller can tell which deletes failed when the
    // batch callback runs.
    item->ret = r;
    TARN_LOG(chunkclient_logger, warning) << "delete chunk failed, chunk_id=" << item->chunk_id
                                          << ", curr failed cnt=" << batch->failed_cnt << ", ret=" << r;
  }
  // Nothing accepted: nothing will call back, so the caller learns the failure here.
  if (batch->failed_cnt == batch->items.size()) return batch->ret;
  return 0;
}

// Generates one getter per name that forwards to the engine's method of the same name. Before Init
// it yields 0, the same value as having no samples.
#define TARN_CC_LATENCY(name) \
  uint64_t ChunkClient::name() { return impl_ == nullptr ? 0 : impl_->name(); }
TARN_CC_LATENCY(GetSendAppendReqLat)
TARN_CC_LATENCY(GetSendReadReqLat)
TARN_CC_LATENCY(GetWaitinCompleteQueueLat)
TARN_CC_LATENCY(GetEncodeLat)
TARN_CC_LATENCY(GetDecodeLat)
TARN_CC_LATENCY(GetECEncodeLat)
TARN_CC_LATENCY(GetECDecodeLat)
TARN_CC_LATENCY(GetNewReqLat)
TARN_CC_LATENCY(GetMaxShardAppendReplyLat)
TARN_CC_LATENCY(GetMaxShardReadReplyLat)
TARN_CC_LATENCY(GetCreateAppendReqLat)
TARN_CC_LATENCY(GetCreateReadReqLat)
#undef TARN_CC_LATENCY

void ChunkClient::GetChunkClientLatencies(ChunkClientLatencies* latencies) {
  // Without an engine the caller's record is left as it was, so it shows zeros only if it was
  // freshly constructed.
  if (impl_ != nullptr) impl_->GetChunkClientLatencies(latencies);
}

}  // namespace cc
}  // namespace store
}  // namespace tarn
}  // namespace quarn
