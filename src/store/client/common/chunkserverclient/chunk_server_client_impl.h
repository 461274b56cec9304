// ChunkServerClientImpl: the engine behind ChunkServerClient. It keeps the disk address table (per
// vdisk: control address, data address and sub-queue, and the channels last obtained for them), one
// RPC channel per control address and one network-layer protocol client per data address, builds the
// store.ChunkIORequest of every shard operation and carries the control operations (delete, seal,
// query, attributes) as calls of store.ChunkServerService.DealChunkIORequest.
//
// Address list of a disk (VDiskInfo.io_address): items separated by ',' (runs of ',' and leading or
// trailing ones make no item); the first item is the data address "ip:port", optionally followed by
// '@' and the chunk server's sub-queue (C strtoul base 0: decimal, 0x hex, leading-0 octal, cut to 32
// bits). The control address is the second item when there are exactly two, the whole single item
// when there is one, and empty otherwise (no channel can be made to it).
//
// The reply handlers (HandleAio*) complete one asynchronous call each: they judge the outcome (-12308
// when the controller failed, the chunk server's r negated otherwise), copy what the reply carries into
// the caller's record, log failures on "chunkclient", call the callback once and free the controller
// and the response. A chunk server is outside input: a reply may lie about its lengths or send a
// negative r; nothing it sends ends the process or reads past the attachment, and a negative r is
// passed on as it is (never turned into a positive result).
//
// Thread safety: the table, the channel maps and the latency windows belong to the owner's working
// thread (NotifyCDMapChanged runs there too). channel_mutex_ serialises channel creation with the
// destructor; init_mutex_ serialises Init and Shutdown. The handlers run on RPC workers and touch no
// member. Log ids come from a per-thread counter shared by every call this client makes on a thread.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "chunk_distribution_map.pb.h"
#include "chunk_server.pb.h"
#include "rpc/channel.h"
#include "store/client/common/chunkserverclient/chunk_server_client.h"

namespace quarn {
namespace tarn {
namespace network {
class ProtocolClient;
}  // namespace network

namespace store {
namespace cc {

// The asynchronous RPC calls of one client still in flight, by their call ids, so that a teardown can
// end them instead of waiting for their time-outs. Shared with the completions, which take their call
// off the list first and may run after the client is gone.
class ListedClosure;

class RpcCallList {
 public:
  // Makes the call of `cntl` (not issued yet, completed by `done`) cancellable and lists it; its id for
  // Remove, which `done` calls when it runs.
  uint64_t Add(rpc::Controller* cntl, ListedClosure* done);
  void Remove(uint64_t id);
  // Cancels every listed call. Each cancelled call's completion has run (the call failed, its handler
  // called its callback) before this returns; a call that completed meanwhile is left as it ended.
  // The number cancelled.
  size_t CancelAll();
  // Gives up every listed call whose completion has not begun: each one's handler runs now with a failed
  // call (-12308 for its callback), and its real completion, should it still come, frees only its own
  // controller and response. The number given up.
  size_t AbandonAll();

 private:
  std::mutex mu_;
  std::unordered_map<uint64_t, ListedClosure*> calls_;  // mu_
};

// One control address's RPC channel and stub.
struct CSChannel {
  std::unique_ptr<rpc::Channel> channel;
  std::unique_ptr<::store::ChunkServerService_Stub> stub;  // over channel
  std::shared_ptr<RpcCallList> calls;                      // the client's, shared by all its channels
};

// One data address's protocol client.
struct RdmaChannel {
  std::unique_ptr<network::ProtocolClient> client;
  ~RdmaChannel();
};

struct DiskAddressInfo {
  std::string cntl_addr;
  std::string data_addr;
  uint32_t sub_queue_id = 0;
  RdmaChannel* rdma_channel = nullptr;  // not owned: rdma_channels_ holds it
  CSChannel* cs_channel = nullptr;      // not owned: cs_channels_ holds it
};

// The control address of an address list; `out` unchanged when the list has no item or three or more.
void ParseControlAddress(const char* list, std::string* out);
// One '@'-separated address text: `out` = its first part (unchanged when there is none), `sub_queue` =
// its second part when there is one (unchanged otherwise).
void ParseDataAddress(const char* text, std::string* out, uint32_t* sub_queue);

class ChunkServerClientImpl {
 public:
  explicit ChunkServerClientImpl(int sub_queue);
  virtual ~ChunkServerClientImpl();
  ChunkServerClientImpl(const ChunkServerClientImpl&) = delete;
  ChunkServerClientImpl& operator=(const ChunkServerClientImpl&) = delete;

  // Takes cs_rpc_timeout_ms (clamped to 1..INT32_MAX) for every call, connect time-out 1000 ms, 3
  // retries. A second Init logs and changes nothing. Always 0.
  int Init(ChunkClientOptions* ccoptions);
  // Clears the initialised flag only. Always 0.
  int Shutdown();
  // Ends the asynchronous RPC calls in flight at once, each with its failure (-12308) through its
  // callback, which has run when this returns; the number ended. For a teardown that cannot wait for
  // the calls' time-outs. Any thread; the callbacks run on it.
  size_t CancelRpcCalls();
  // The last resort after CancelRpcCalls: fails every asynchronous RPC call still in flight now through its
  // callback (-12308), whatever becomes of the call (see RpcCallList::AbandonAll); the number failed.
  size_t AbandonRpcCalls();

  // The shard's disk id and index and its data (with the sub-queue, kept when the item has none) or
  // control address (sub-queue 0); shard_ver is left alone.
  static void GetDataLocalDiskAddr(const ShardInfoS& shard, LocalDiskAddress* address);
  static void GetControlLocalDiskAddr(const ShardInfoS& shard, LocalDiskAddress* address);
  void NotifyCDMapChanged(const ::store::ChunkDistributionMapResponse* cdmap);

  // The channel of a control address, created on first use; `out` may be null. 0 or -12308.
  int CreateChannel(const std::string& address, CSChannel** out);
  // The channel of a disk's control address, cached in its table entry; null for an unknown disk or an
  // address no channel can be made to.
  CSChannel* GetOrCreateCSChannel(uint32_t disk_id);
  // The protocol client of a data address, opened on first use. 0 or -12308.
  int GetOrCreateRdmaChannel(const std::string& address, RdmaChannel** out);
  // The protocol client of a disk's data address with the disk's sub-queue; null for an unknown disk or
  // a failed open (the sub-queue is then left alone).
  RdmaChannel* GetOrCreateRdmaChannel(uint32_t disk_id, uint32_t* sub_queue_id);

  // Request building. The request record must carry the builder's operation codes.
  int CreateIORequest(::store::ChunkIORequest* out, SingleChunkIORequest* iorequest) const;
  int CreateOPRequest(::store::ChunkIORequest* out, SingleChunkEventRequest* iorequest) const;
  int CreateSparseIORequest(::store::ChunkIORequest* out, SparseChunkIORequest* request) const;

  // Control operations; see chunk_server_client.h for the results.
  int DeleteChunk(SingleChunkIORequest* chunkrequest);
  int SealChunk(SingleChunkIORequest* chunkrequest);
  int QueryChunk(SingleChunkIORequest* chunkrequest, ChunkInfo* info);
  int SetChunkAttr(SingleChunkIORequest* chunkrequest, const ChunkAttrMap& attrs);
  int AioDeleteChunk(SingleChunkDeleteRequest* record, SingleChunkIORequest* chunkrequest,
                     DeleteChunkCallback callback, void* context);
  int AioSealChunk(SingleChunkSealRequest* record, SingleChunkIORequest* chunkrequest, SealChunkCallback callback,
                   void* context);
  int AioSealChunkWithBrpc(SingleChunkSealRequest* record, SingleChunkIORequest* chunkrequest,
                           SealChunkCallback callback, void* context);
  int AioQueryChunk(SingleChunkQueryRequest* record, SingleChunkIORequest* chunkrequest,
                    QueryChunkCallback callback, void* context);
  int AioQueryChunkWithBrpc(SingleChunkQueryRequest* record, SingleChunkIORequest* chunkrequest,
                            QueryChunkCallback callback, void* context);
  // Takes ownership of `chunkrequest` (heap, op Chunk_Attr) on every path.
  int AioSetChunkAttr(SingleChunkIORequest* chunkrequest, const ChunkAttrMap& attrs, SetChunkAttrCallback callback,
                      void* context);

  // Reads. Every form returns 0 when the request went out, -12308 when nothing was sent (no channel, or
  // the network layer refused the message) and -12305 when an RDMA read's priority is above 255. An RPC
  // read completes through HandleAioRead / HandleAioSparseRead; an RDMA read through the dispatcher of
  // message types 5 and 6 with its AioReadIORequestContext (the callback is kept there, never called).
  // AioReadChunk takes RPC when the options say use_brpc, else RDMA; a sparse read always takes RPC.
  int AioReadChunk(SingleChunkIORequest* iorequest, ReadChunkCallback callback, void* argument);
  int AioReadChunkWithRDMA(SingleChunkIORequest* iorequest, ReadChunkCallback callback, void* argument);
  int AioReadChunkWithBrpc(SingleChunkIORequest* iorequest, ReadChunkCallback callback, void* argument);
  int AioSparseReadChunkWithBrpc(SparseChunkIORequest* iorequest, SparseReadChunkCallback callback,
                                 void* argument);

  // Appends, with the same results. A replica append is sent once per replica with the same record and
  // slices and that replica's address; an erasure-coded append once per shard with the shard's record.
  // The RDMA forms complete through the dispatcher (AioAppendIORequestContext,
  // AioAppendECIORequestContext), the RPC forms through HandleAioAppend.
  int SendReplicaAppendChunkRequest(ReplicaChunkIORequest* replica_req, const common::IOSlice& data,
                                    const common::IOSlice& meta, const LocalDiskAddress& target);
  int SendECAppendChunkRequest(SingleChunkIORequest* ec_req, void* argument);
  int SendReplicaAppendChunkRequestWithBrpc(ReplicaChunkIORequest* replica_req, const common::IOSlice& data,
                                            const common::IOSlice& meta, const LocalDiskAddress& target,
                                            AppendChunkCallback callback);
  int SendECAppendChunkRequestWithBrpc(SingleChunkIORequest* ec_req, AppendECChunkCallback callback,
                                       void* argument);

  uint64_t CreateAppendReqLatency() const;
  uint64_t CreateReadReqLatency() const;
  void SetCreateReadIOReqLatency(uint64_t latency_ns);

  // For tests and dumps: what the table holds for a disk (null when unknown), channels made so far.
  const DiskAddressInfo* FindDisk(uint32_t disk_id) const;
  uint64_t channel_count() const { return channel_count_; }
  uint64_t timeout_ms() const { return timeout_ms_; }

 private:
  // The channel of an address text (the attribute calls name their chunk server by address).
  CSChannel* ChannelOfAddress(const std::string& address);
  // Checks a control record (present, of operation `op`), finds its channel and builds its wire
  // request; null, with nothing built, when there is no channel.
  CSChannel* PrepareControl(SingleChunkIORequest* chunkrequest, uint32_t op, ::store::ChunkIORequest* request);

  std::unordered_map<std::string, std::unique_ptr<CSChannel>> cs_channels_;      // channel_mutex_
  std::unordered_map<std::string, std::unique_ptr<RdmaChannel>> rdma_channels_;  // owner's thread
  std::unordered_map<uint32_t, DiskAddressInfo> disks_;                          // owner's thread
  std::unique_ptr<rpc::ChannelOptions> channel_options_;                         // set by Init
  uint64_t timeout_ms_ = 0;
  uint64_t connect_timeout_ms_ = 0;
  uint64_t max_retry_ = 0;
  uint64_t channel_count_ = 0;
  bool inited_ = false;  // init_mutex_
  const std::shared_ptr<RpcCallList> rpc_calls_ = std::make_shared<RpcCallList>();
  const int sub_queue_;
  // An RDMA message's priority check (the header holds 8 bits); false, with a warning, above 255.
  bool RdmaPriorityFits(uint32_t priority, uint64_t chunk_id, uint32_t shard_index) const;
  void AddReadSample(uint64_t start_ns);
  void AddAppendSample(uint64_t start_ns);

  std::mutex init_mutex_;
  std::mutex channel_mutex_;
  // Wire types of reads, appends and sparse reads.
  const std::vector<uint32_t> op_type_table_{::store::READ, ::store::WRITE, ::store::SPARSE_READ};
  // Owner's thread.
  SecondWindow append_latency_sum_;
  SecondWindow append_latency_count_;
  SecondWindow read_latency_sum_;
  SecondWindow read_latency_count_;
};

// Completions of the asynchronous calls; each frees `cntl` and `response` (null allowed on a transport
// failure) and calls its callback once.
void HandleAioDelete(rpc::Controller* cntl, ::store::ChunkIOResponse* response, DeleteChunkCallback callback,
                     SingleChunkDeleteRequest* chunkrequest, void* context);
void HandleAioSeal(rpc::Controller* cntl, ::store::ChunkIOResponse* response, SealChunkCallback callback,
                   SingleChunkSealRequest* chunkrequest, void* context);
void HandleAioQuery(rpc::Controller* cntl, ::store::ChunkIOResponse* response, QueryChunkCallback callback,
                    SingleChunkQueryRequest* chunkrequest, void* context);
// Also deletes `chunkrequest`, after the callback.
void HandleAioAttr(rpc::Controller* cntl, ::store::ChunkIOResponse* response, SetChunkAttrCallback callback,
                   SingleChunkIORequest* chunkrequest, void* context);
// Reads: data then meta from the response attachment into the record's buffers, each at most the
// reply's length and at most what the attachment holds (a short attachment gives short data with
// result 0; the pools judge short reads).
void HandleAioRead(rpc::Controller* cntl, ::store::ChunkIOResponse* response, ReadChunkCallback callback,
                   SingleChunkIORequest* iorequest, void* argument);
void HandleAioSparseRead(rpc::Controller* cntl, ::store::ChunkIOResponse* response,
                         SparseReadChunkCallback callback, SparseChunkIORequest* iorequest, void* argument);
// Appends: the callback takes over `cntl` and `response`. The replicas' completions of one record may
// run at once on several workers: they store cdmap_ver and rpc_latency_ns relaxed, the last one wins.
void HandleAioAppend(rpc::Controller* cntl, ::store::ChunkIOResponse* response, AppendChunkCallback callback,
                     ReplicaChunkIORequest* iorequest);
void HandleAioAppend(rpc::Controller* cntl, ::store::ChunkIOResponse* response, AppendECChunkCallback callback,
                     SingleChunkIORequest* iorequest, void* argument);

}  // namespace cc
}  // namespace store
}  // namespace tarn
}  // namespace quarn
