// The public face of the chunk client: its records, its process-wide options, the process set-up
// (ChunkClient::GlobalInit / GlobalFinit) and the ChunkClient facade for callers that drive the client
// from a thread of their own (SafeChunkClient, safechunkclientimpl.h, is for callers without one).
//
// Records: a pool's description and the capacities of the cluster and its pools as the chunk master
// reports them, a chunk's query result, latency averages, and the asynchronous contexts that callers
// exchange with the chunk client engine. Contexts belong to the caller, who keeps each alive until its
// callback ran; the client writes every out field and `ret` before it calls `callback`, exactly once,
// and never touches the context afterwards. A submission refused with a non-zero result calls nothing
// back and writes no out field.
//
// Options: one ChunkClientOptions per process, created with the built-in defaults on first use,
// filled once from the configuration by the process initialisation and released by its teardown
// (after which GetInstance starts again from the defaults).
//
// Thread safety: records are plain values. GetInstance and Release may be called from any thread;
// the options are written only by the process initialisation and ChunkClientSetUseBrpc, before any
// chunk client runs, and read without locks afterwards.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "common/buffer/ioslice.h"

namespace quarn {
namespace tarn {
namespace common {
class Configs;
}  // namespace common
namespace network {
struct InitNetOption;
}  // namespace network

namespace store {
namespace cc {

struct PoolInfo {
  uint32_t pool_id = 0;
  uint64_t pool_ver = 0;
  std::string pool_name;
  // Service level, the values of store::PoolSLAType: 1 capacity, 2 efficiency, 3 perform,
  // 4 high-perform, 5 extreme high-perform.
  uint32_t pool_type = 1;
  uint32_t chunk_size = 0;
  uint32_t available_capacity = 0;
  uint32_t total_capacity = 0;
  uint32_t topo_id = 0;
};

struct PoolCapacityInfo {
  uint32_t pool_id = 0;
  uint64_t available_capacity = 0;
  uint64_t total_capacity = 0;
  uint32_t topo_id = 0;
};

struct CapicityInfo {
  uint64_t available_cluster_capacity = 0;
  uint64_t total_cluster_capacity = 0;
  std::vector<PoolCapacityInfo> pool_cap_infos;  // one per pool the master reported, in its order
};

// A chunk as a query reports it; shares only its name with the wire message store::ChunkInfo.
struct ChunkInfo {
  uint64_t chunk_id = 0;
  uint32_t length = 0;  // the chunk's logical size as the chunk server reports it
  bool is_sealed = false;
};

struct ChunkClientLatencies {
  uint64_t send_append_req_lat = 0;
  uint64_t send_read_req_lat = 0;
  uint64_t wait_in_complete_queue_lat = 0;
  uint64_t create_append_req_lat = 0;
  uint64_t create_read_req_lat = 0;
  uint64_t encode_lat = 0;
  uint64_t decode_lat = 0;
  uint64_t ec_encode_lat = 0;
  uint64_t ec_decode_lat = 0;
  uint64_t new_req_lat = 0;
  uint64_t max_shard_append_reply_lat = 0;
  uint64_t max_shard_read_reply_lat = 0;
};

// The append offset that lets an append land at the chunk's current end.
constexpr uint32_t kAppendAnywhere = 0xFFFFFFFFu;
// io_flag bit: the read returns metadata only.
constexpr uint64_t kIoFlagMetaOnly = 2;

// Asynchronous contexts: `ret` first (0 or a negative code), `user_data` handed back untouched, then
// `callback`. Fields marked "in" are the caller's, "out" the client's.
struct AioListPoolsInfoContext {
  int32_t ret = 0;
  std::vector<PoolInfo> pools;  // out
  void* user_data = nullptr;
  std::function<void(AioListPoolsInfoContext*)> callback;
};

struct AioOpenPoolContext {
  int32_t ret = 0;
  uint64_t pool_id = 0;  // in
  PoolInfo pool_info;    // out
  void* user_data = nullptr;
  std::function<void(AioOpenPoolContext*)> callback;
};

struct AioAllocChunkContext {
  int32_t ret = 0;
  uint64_t pool_id = 0;             // in
  uint32_t count = 0;               // in: chunk ids wanted
  std::vector<uint64_t> chunk_ids;  // out
  void* user_data = nullptr;
  std::function<void(AioAllocChunkContext*)> callback;
};

struct AioGetPoolsCapContext {
  int32_t ret = 0;
  std::vector<uint32_t> pool_ids;  // in
  CapicityInfo cap_info;           // out
  void* user_data = nullptr;
  std::function<void(AioGetPoolsCapContext*)> callback;
};

struct AioGetClusterInfoContext {
  int32_t ret = 0;
  std::string wwn;  // out: the cluster's wwn from the chunk master
  void* user_data = nullptr;
  std::function<void(AioGetClusterInfoContext*)> callback;
};

struct AioDeleteChunkContext {
  int32_t ret = 0;
  uint64_t chunk_id = 0;  // in
  void* user_data = nullptr;
  std::function<void(AioDeleteChunkContext*)> callback;
};

struct AioSealChunkContext {
  int32_t ret = 0;
  uint64_t chunk_id = 0;  // in
  uint32_t length = 0;    // in: length to seal at; out: the sealed length
  void* user_data = nullptr;
  std::function<void(AioSealChunkContext*)> callback;
};

struct AioQueryChunkContext {
  int32_t ret = 0;
  uint64_t chunk_id = 0;  // in
  ChunkInfo info;         // out
  void* user_data = nullptr;
  std::function<void(AioQueryChunkContext*)> callback;
};

struct AioSetChunkAttrContext {
  int32_t ret = 0;
  uint64_t chunk_id = 0;                     // in
  std::map<std::string, std::string> attrs;  // in
  void* user_data = nullptr;
  std::function<void(AioSetChunkAttrContext*)> callback;
};

struct AioReadChunkContext {
  int32_t ret = 0;
  uint64_t chunk_id = 0;  // in
  uint32_t offset = 0;    // in
  uint32_t length = 0;    // in
  common::IOSlice data;   // out
  common::IOSlice meta;   // out
  void* user_data = nullptr;
  std::function<void(AioReadChunkContext*)> callback;
  uint64_t io_flag = 0;       // in: the chunk-server request's io_flag
  uint32_t service_type = 0;  // in: selects the network channel priority
};

struct AioAppendChunkContext {
  int32_t ret = 0;
  uint64_t chunk_id = 0;              // in
  common::IOSlice data;               // in
  common::IOSlice meta;               // in
  uint32_t offset = kAppendAnywhere;  // in: where the append must land
  uint32_t chunk_len = 0;             // out: the chunk's length after the append
  void* user_data = nullptr;
  std::function<void(AioAppendChunkContext*)> callback;
  uint64_t io_flag = 0;       // in
  uint32_t service_type = 0;  // in
};

// One segment of a sparse read: offset and length in, the data read for it out.
struct SparseReadSegment {
  uint32_t offset = 0;
  uint32_t length = 0;
  common::IOSlice data;
  common::IOSlice meta;
};

struct AioSparseReadChunkContext {
  uint64_t chunk_id = 0;  // in
  uint64_t io_flag = 0;   // in
  void* user_data = nullptr;
  int32_t ret = 0;
  std::vector<SparseReadSegment*> segments;  // in: offsets and lengths; out: their data
  std::function<void(AioSparseReadChunkContext*)> callback;
};

// A batch takes over the user_data and callback of its items (overwritten at submission) and calls
// its own callback once for the whole batch; `ret` is the last failure.
struct AioBatchReadChunkContext {
  int32_t ret = 0;
  uint32_t success_cnt = 0;
  uint32_t failed_cnt = 0;
  void* user_data = nullptr;
  std::function<void(AioBatchReadChunkContext*)> callback;
  std::vector<AioReadChunkContext*> items;
};

struct AioBatchDeleteChunkContext {
  int32_t ret = 0;
  uint32_t success_cnt = 0;
  uint32_t failed_cnt = 0;
  void* user_data = nullptr;
  std::function<void(AioBatchDeleteChunkContext*)> callback;
  std::vector<AioDeleteChunkContext*> items;
};

// The chunk client's process-wide settings. The built-in defaults below hold until Fill runs; some
// differ from the configuration keys' own defaults (cs_rpc_timeout_ms 10000 against 5000,
// seal_txn_timeout_ms 5000 against 3000, stream_fsclient_use_rdma false against true).
struct ChunkClientOptions {
  int64_t cm_rpc_timeout_ms = 10000;  // every chunk-master call
  int64_t cs_rpc_timeout_ms = 10000;  // every chunk-server call
  // Fault injection of the erasure-coded backend, set only by an embedding program (no configuration
  // key): shards it treats as unavailable. Other code names them mock_down_data_shard_cnt,
  // mock_down_code_shard_cnt and mock_down_shard_ids; these are the same fields.
  uint32_t mock_down_data_cnt = 0;
  uint32_t mock_down_parity_cnt = 0;
  std::vector<uint32_t> mock_down_shards;
  std::vector<std::string> cm_addr_list;  // chunk-master addresses, "ip:port"
  std::vector<std::string> fm_addr_list;  // file-system master addresses, "ip:port"
  bool use_brpc = false;                  // chunk I/O over RPC rather than the RDMA network layer
  bool stream_fsclient_use_rdma = false;
  bool mock_down_random = false;
  bool high_priority_channel = false;
  std::string conn_type;
  std::string channel_transport_type;
  std::string rdma_transport_mode;
  uint64_t chunk_not_append_timeout_ms = 86400000;
  uint64_t seal_txn_timeout_ms = 5000;
  uint32_t max_sparse_io_cnt = 256;
  uint32_t max_sparse_io_size = 2097152;
  uint32_t updatecdmap_interval_ms = 3000;
  uint32_t chunk_cnt_threshold = 2048;
  uint32_t check_chunk_cnt_interval_s = 120;

  // The process's record, created with the defaults on the first call (and on the first call after
  // Release). Never null.
  static ChunkClientOptions* GetInstance();
  // Drops the process's record (the process teardown does); pointers obtained before are dangling.
  static void Release();

  // Sets every configured field from the configuration: the object named "global" for the two address
  // lists (split at commas: empty items are dropped, blanks stay part of an item), "chunkclient" for the
  // rest.
  // The unsigned 32-bit fields take the low 32 bits of their 64-bit keys.
  void Fill(const common::Configs& global, const common::Configs& chunkclient);
};

// The network layer's process options from the chunk client's configuration (the RDMA path of
// GlobalInit). With enable_high_priority_channel it also sets `options->high_priority_channel`.
network::InitNetOption BuildInitNetOption(const common::Configs& chunkclient, uint32_t max_io_worker_num,
                                          ChunkClientOptions* options);

// Chunk I/O travels over RPC from now on; call it before the process initialisation. Nothing sets
// the flag back.
void ChunkClientSetUseBrpc();

// "a, b,,c" -> {"a", "b", "c"}.
std::vector<std::string> SplitAddressList(const std::string& text);

// True exactly for -12310 ("pool is not opened"): retrying such a failure cannot help.
bool IsNoNeedToRetry(int code);
// The pool of a chunk: bits 63 to 56 of its id.
uint64_t GetPoolId(uint64_t chunk_id);

class ChunkClientImpl;

// ChunkClient: the chunk client for a caller that owns a thread of its own (one facade per polling
// thread). GlobalInit once per process, then Init on the thread that will drive the facade; from then
// on every operation, ProcessCompletion and therefore every callback run on that thread. An
// asynchronous operation that returns 0 calls its context back exactly once from ProcessCompletion;
// any other result is the error and nothing is called back. Operations before a successful Init
// answer -12308.
//
// The destructor (on the driving thread) destroys the engine: new work is refused with -1, queued jobs
// run and calls in flight are waited for (bounded by their time-outs), so every accepted context
// completes once.
//
// Thread safety: none; GlobalInit and GlobalFinit may be called from any thread (see each).
class ChunkClient {
 public:
  ChunkClient();
  explicit ChunkClient(bool force_brpc);
  explicit ChunkClient(int sub_queue_id);
  ~ChunkClient();
  ChunkClient(const ChunkClient&) = delete;
  ChunkClient& operator=(const ChunkClient&) = delete;

  // Process set-up, once per process (later calls return the first call's result whatever their
  // argument): fills the options from the process's configuration file (address lists from the object
  // "global", the rest from "chunkclient": [global] then [chunkclient]); over RPC (ChunkClientSetUseBrpc ran before) it applies the RPC
  // options, otherwise it sets up the network layer with max_io_worker_num polling threads and
  // registers the chunk I/O dispatcher. 0, or the first failure: -11203 for an unreadable or bad
  // configuration or RPC options, the network layer's code otherwise.
  static int GlobalInit(uint32_t max_io_worker_num);
  // Process teardown, when no thread uses the chunk client any more: removes the dispatchers (network
  // layer only) and releases the options.
  static void GlobalFinit();
  // On the driving thread: creates the engine, binds the thread to the network layer (unless the
  // process chose RPC; a facade that forces RPC for itself still binds it) and initialises the engine.
  // 0, -12308 when the network layer refuses the thread, or the engine's code.
  int Init();
  // One drive step; the number of completions processed.
  int ProcessCompletion(uint32_t max);
  // On the driving thread: how long, at most `cap_ns`, it may go without a drive step. Completions do
  // not wake the driver: while one may still arrive (ChunkClientImpl::AwaitsCompletions) at most
  // kUnsignalledPollNs; otherwise until the engine's next due work (ChunkClientImpl::IdleNs). `cap_ns`
  // before Init.
  uint64_t IdleNs(uint64_t cap_ns) const;
  static constexpr uint64_t kUnsignalledPollNs = 32000000;
  // On the driving thread: whether a completion may still arrive without a drive step noticing it at
  // once (ChunkClientImpl::AwaitsCompletions); false before Init.
  bool AwaitsCompletions() const;

  int ListPoolsInfo(std::vector<PoolInfo>* pools);
  int GetCapicityInfo(const std::vector<uint32_t>& pool_ids, CapicityInfo* info);
  int AllocChunk(uint64_t pool_id, uint32_t count, std::vector<uint64_t>* chunk_ids);
  int OpenPool(uint64_t pool_id, PoolInfo* info);
  int DeleteChunk(uint64_t chunk_id);
  int SealChunk(uint64_t chunk_id, uint32_t length);
  int QueryChunk(uint64_t chunk_id, ChunkInfo* info);
  int ReadChunk(uint64_t chunk_id, uint32_t offset, uint32_t length, bool flag, common::IOSlice* data,
                common::IOSlice* meta);
  int AppendChunk(uint64_t chunk_id, const common::IOSlice& data, const common::IOSlice& meta,
                  uint32_t* chunk_len);
  int SetChunkAttr(uint64_t chunk_id, std::map<std::string, std::string> attrs);
  int ClearAllocatedChunk(uint64_t chunk_id);
  int GetStripeSizeByChunkId(uint64_t chunk_id);

  int AioListPoolsInfo(AioListPoolsInfoContext* ctx);
  int AioOpenPool(AioOpenPoolContext* ctx);
  int AioAllocChunk(AioAllocChunkContext* ctx);
  int AioGetPoolsCap(AioGetPoolsCapContext* ctx);
  int AioGetClusterInfo(AioGetClusterInfoContext* ctx);
  int AioDeleteChunk(AioDeleteChunkContext* ctx);
  int AioSealChunk(AioSealChunkContext* ctx);
  int AioQueryChunk(AioQueryChunkContext* ctx);
  int AioSetChunkAttr(AioSetChunkAttrContext* ctx);
  int AioReadChunk(AioReadChunkContext* ctx);
  int AioAppendChunk(AioAppendChunkContext* ctx);
  int AioSparseReadChunk(AioSparseReadChunkContext* ctx);

  // Batches: -12305 for a null batch or one without items. A read batch stops at its first refused
  // item: refused first item -> that code and no callback; later -> 0, and the batch callback runs once
  // the submitted reads are done, with failed_cnt counting every item not submitted. A delete batch
  // submits every item: when all are refused it returns the last refusal and calls nothing back;
  // otherwise 0 and the batch callback runs once every accepted delete is done.
  int AioBatchReadChunk(AioBatchReadChunkContext* batch);
  int AioBatchDeleteChunk(AioBatchDeleteChunkContext* batch);

  // Averages (nanoseconds) over the last 15 seconds; 0 without samples.
  uint64_t GetSendAppendReqLat();
  uint64_t GetSendReadReqLat();
  uint64_t GetWaitinCompleteQueueLat();
  uint64_t GetEncodeLat();
  uint64_t GetDecodeLat();
  uint64_t GetECEncodeLat();
  uint64_t GetECDecodeLat();
  uint64_t GetNewReqLat();
  uint64_t GetMaxShardAppendReplyLat();
  uint64_t GetMaxShardReadReplyLat();
  uint64_t GetCreateAppendReqLat();
  uint64_t GetCreateReadReqLat();
  void GetChunkClientLatencies(ChunkClientLatencies* latencies);

  ChunkClientImpl* impl() const { return impl_; }

 private:
  ChunkClientImpl* impl_ = nullptr;  // owned; created by Init
  int32_t sub_queue_id_ = 0;
  bool force_brpc_ = false;
};

namespace internal {
// The body of ChunkClient::GlobalInit, run on every call (tests drive both transports through it).
int GlobalInitInternal(uint32_t max_io_worker_num);
}  // namespace internal

}  // namespace cc
}  // namespace store
}  // namespace tarn
}  // namespace quarn
