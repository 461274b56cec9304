// The chunk client engine ChunkClientImpl and the request contexts of chunk I/O messages sent over the
// network layer.
//
// Engine: one engine belongs to one thread, its owner (the thread that ran Init). It owns the
// chunk-master client, the chunk-server client, the chunk distribution map and one Pool per pool it
// knows. Every operation, every reply handler and every callback of a context runs on the owner thread;
// replies that arrive on RPC threads are bound into jobs and pushed onto one of two lock-free queues
// (the thread hops Receive*), which ProcessCompletion drains. ProcessCompletion also polls the network
// layer (unless the engine uses RPC for chunk I/O), asks the chunk masters every
// updatecdmap_interval_ms for the map versions of all pools and fetches the maps that are newer, runs
// the thread's timers and writes the periodic counters.
//
// Results: 0 or a negative code of the error table. An asynchronous operation that returns 0 completes
// its context exactly once through its callback on the owner thread; any other result started nothing.
//
// Calls in flight: every chunk-master and chunk-server RPC call the engine makes goes through its
// CallGate, which counts the call until its completion has queued its job. The destructor refuses new
// work with -1, runs queued jobs and polls until no call is in flight, for about 2 s at most: then the
// chunk-master calls still in flight (a stalled master) are abandoned, each completing its context
// once with -12308, and their answers, should they still come, free their replies and touch nothing
// else. Chunk-server RPC calls are waited for until their own time-outs end them: their completions
// write into the engine's request records, which the RPC runtime cannot be told to leave alone.
// Network-layer calls are not gated: the chunk-server client's shutdown ends them, and the destructor
// then runs the jobs their failures queued, and the jobs those queue, until none is left, so their
// contexts complete once too; no job is discarded unrun.
//
// Request contexts: one context per chunk I/O message, handed to ProtocolClient::Send as the request's
// user pointer and given back, with the reply or the failure, to CCIODispatcher (cc_io_dispatcher.h),
// which hands it to the engine of the polling thread.
// Ownership: the chunk-server client creates a context when it sends; it deletes it itself when Send
// fails, and the reply path deletes it exactly once otherwise. A context never owns the shard request,
// the user argument or the channel.
// The read context keeps a copy of the read call's callback but the reply path never calls it: it runs
// on the engine's own thread already and completes the shard through the pool's read-response handler,
// with the result, the request and user_arg_. Callers other than pools read through the RPC form.
//
// Thread safety: the engine is confined to its owner thread, except the hops, SubmitAsyncJob and
// SubmitAsyncManageJob, which any thread may call. A context is touched by the polling thread that sent
// its message only.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/lockfree/queue.hpp>

#include "chunk_distribution_map.pb.h"
#include "chunk_master.pb.h"
#include "chunk_server.pb.h"
#include "common/clock.h"
#include "common/thread_pool/single_thread_worker.h"
#include "network/messages/chunk_io.h"
#include "network/network.h"
#include "store/chunk_distribution/chunk_distribution_map.h"
#include "store/client/chunkclient/managerequest.h"
#include "store/client/common/chunkmasterclient/chunk_master_client.h"
#include "store/client/common/chunkserverclient/chunk_server_client_impl.h"

#include "store/client/common/chunkserverclient/chunk_server_client.h"

namespace quarn {
namespace tarn {
namespace rpc {
class Controller;
}  // namespace rpc
namespace network {
class ProtocolClient;
}  // namespace network

namespace store {
namespace cc {

constexpr int32_t kRdmaContextAppend = 1;
constexpr int32_t kRdmaContextRead = 2;

class RdmaIORequestContext {
 public:
  RdmaIORequestContext() = default;
  virtual ~RdmaIORequestContext() { user_arg_ = nullptr; }
  RdmaIORequestContext(const RdmaIORequestContext&) = delete;
  RdmaIORequestContext& operator=(const RdmaIORequestContext&) = delete;

  int32_t type_ = 0;                                 // kRdmaContextAppend or kRdmaContextRead
  network::ProtocolClient* rdma_channel_ = nullptr;  // the message's client; not owned
  std::string address_;                              // appends: the target's address text; reads: empty
  uint32_t disk_id_ = 0;                             // appends: the target disk; reads: 0
  bool is_ec_ = false;                               // the shard belongs to an erasure-coded pool
  void* user_arg_ = nullptr;                         // reads: the read call's argument; appends: null
};

class AioReadIORequestContext : public RdmaIORequestContext {
 public:
  AioReadIORequestContext() { type_ = kRdmaContextRead; }
  ~AioReadIORequestContext() override { request_ = nullptr; }

  SingleChunkIORequest* request_ = nullptr;
  ReadChunkCallback callback_;  // kept, never called (see above)
};

class AioAppendIORequestContext : public RdmaIORequestContext {
 public:
  AioAppendIORequestContext() { type_ = kRdmaContextAppend; }
  ~AioAppendIORequestContext() override { request_ = nullptr; }

  ReplicaChunkIORequest* request_ = nullptr;  // shared by every replica's context
};

class AioAppendECIORequestContext : public RdmaIORequestContext {
 public:
  AioAppendECIORequestContext() {
    type_ = kRdmaContextAppend;
    is_ec_ = true;
  }
  ~AioAppendECIORequestContext() override {
    request_ = nullptr;
    chunk_arg_ = nullptr;
  }

  SingleChunkIORequest* request_ = nullptr;
  void* chunk_arg_ = nullptr;  // the open chunk's argument of the shard send
};

class ChunkClientImpl;
class Chunk;
class Pool;

// Counts the engine's calls in flight and lets a completion reach the engine only while it lives and
// still waits for the call. Completions run on RPC threads: Begin before the call, Deliver from its
// completion (or at once, with a no-op, when the call never went out).
// Two kinds of calls: a call whose completion touches only what it owns (a chunk-master call: the reply
// is the completion's) is begun with an abandon action, which completes the call with a failure on the
// engine's thread when the engine stops waiting for it; a call whose completion writes into the
// engine's request records (a chunk-server call) has none and is waited for until its own time-out.
class CallGate {
 public:
  using Action = std::function<void(ChunkClientImpl*)>;
  explicit CallGate(ChunkClientImpl* engine) : engine_(engine) {}
  CallGate(const CallGate&) = delete;
  CallGate& operator=(const CallGate&) = delete;

  // A call that cannot be abandoned.
  void Begin() { waited_.fetch_add(1, std::memory_order_acq_rel); }
  // Runs deliver(engine) while the engine lives and ends the call's count; false (deliver not run) once
  // the engine has detached.
  bool Deliver(const Action& deliver);
  // A call that can be abandoned: its ticket goes to the ticket form of Deliver.
  uint64_t Begin(Action abandon);
  // Runs deliver(engine) while the engine lives and still waits for the call, then ends its count;
  // false (deliver not run) once the engine has detached or abandoned the call.
  bool Deliver(uint64_t ticket, const Action& deliver);
  // The engine stops waiting for the calls that can be abandoned: they leave the count, their
  // completions run nothing from now on, and their abandon actions are returned for the engine to run
  // on its own thread. Waits for deliveries under way.
  std::vector<Action> Abandon();
  // From now on Deliver runs nothing; waits for deliveries under way.
  void Detach();
  int inflight() const;

 private:
  std::shared_mutex mu_;     // shared while a delivery runs; unique for Abandon and Detach
  ChunkClientImpl* engine_;  // guarded by mu_
  std::atomic<int> waited_{0};
  mutable std::mutex calls_mu_;
  uint64_t next_ticket_ = 0;                          // guarded by calls_mu_
  std::unordered_map<uint64_t, Action> abandonable_;  // guarded by calls_mu_
};

// Sums and counts of samples over the last 15 seconds.
struct LatencyAverager {
  SecondWindow sum;
  SecondWindow cnt;
  void Add(uint32_t second, uint64_t value) {
    sum.Add(value, second);
    cnt.Add(1, second);
  }
  uint64_t Average(uint32_t second) const { return SecondWindow::Average(sum, cnt, second); }
};

// The second a shard's reply came in: its send time plus its reply latency, in whole seconds of the
// engine's clock. A request sent without a send time (over RPC, which records none) counts at the
// current second, not at second 0 where its sample would fall out of every window.
inline int64_t ReplySecond(uint64_t send_time_ns, uint64_t latency_ns) {
  if (send_time_ns == 0) return static_cast<int64_t>(SecondWindow::NowSecond());
  return static_cast<int64_t>((send_time_ns + latency_ns) / 1000000000ULL);
}

// Recycled storage of open-chunk objects: up to 2048 blocks, taken and given back at the front.
class ChunkObjectCache {
 public:
  static constexpr uint32_t kCapacity = 2048;
  ChunkObjectCache() : slots_(new void*[kCapacity]()) {}
  ~ChunkObjectCache();
  ChunkObjectCache(const ChunkObjectCache&) = delete;
  ChunkObjectCache& operator=(const ChunkObjectCache&) = delete;

  // A cached block, or null when the cache is empty.
  void* Take();
  // Keeps `block` (allocated with operator new) for reuse; false when the cache is full (the caller frees).
  bool Give(void* block);
  uint32_t size() const { return tail_ - head_; }

 private:
  void** slots_;
  uint32_t head_ = 0;
  uint32_t tail_ = 0;
};

// One pool's map refresh state.
struct PoolCDMapState {
  uint32_t pool_id = 0;
  bool updating = false;   // a refresh is in flight
  uint64_t cdmap_ver = 0;  // version last applied by a refresh
};

class ChunkClientImpl {
 public:
  using Job = common::threadpool::detail::Task;
  static constexpr uint32_t kPoolStates = 256;

  ChunkClientImpl(const std::vector<std::string>& cm_addr_list, int sub_queue, bool use_brpc);
  virtual ~ChunkClientImpl();
  ChunkClientImpl(const ChunkClientImpl&) = delete;
  ChunkClientImpl& operator=(const ChunkClientImpl&) = delete;

  // Pool management (see libchunkclient.h for the records).
  virtual int ListPoolsInfo(std::vector<PoolInfo>* pools);
  virtual int GetCapicityInfo(const std::vector<uint32_t>& pool_ids, CapicityInfo* info);
  virtual int OpenPool(uint64_t pool_id, PoolInfo* info);
  virtual int AllocChunk(uint64_t pool_id, uint32_t count, std::vector<uint64_t>* chunk_ids);
  // Chunk operations: routed to the chunk's pool once its map is loaded (else -12310).
  virtual int DeleteChunk(uint64_t chunk_id);
  virtual int SealChunk(uint64_t chunk_id, uint32_t length);
  virtual int QueryChunk(uint64_t chunk_id, ChunkInfo* info);
  virtual int ReadChunk(uint64_t chunk_id, uint32_t offset, uint32_t length, bool meta_only,
                        common::IOSlice* data, common::IOSlice* meta);
  virtual int AppendChunk(uint64_t chunk_id, const common::IOSlice& data, const common::IOSlice& meta,
                          uint32_t* chunk_len);
  virtual int SetChunkAttr(uint64_t chunk_id, std::map<std::string, std::string> attrs);
  virtual int AioListPoolsInfo(AioListPoolsInfoContext* ctx);
  virtual int AioOpenPool(AioOpenPoolContext* ctx);
  virtual int AioAllocChunk(AioAllocChunkContext* ctx);
  virtual int AioGetPoolsCap(AioGetPoolsCapContext* ctx);
  virtual int AioGetClusterInfo(AioGetClusterInfoContext* ctx);
  virtual int AioDeleteChunk(AioDeleteChunkContext* ctx);
  virtual int AioSealChunk(AioSealChunkContext* ctx);
  virtual int AioQueryChunk(AioQueryChunkContext* ctx);
  virtual int AioSetChunkAttr(AioSetChunkAttrContext* ctx);
  virtual int AioReadChunk(AioReadChunkContext* ctx);
  virtual int AioAppendChunk(AioAppendChunkContext* ctx);
  virtual int AioSparseReadChunk(AioSparseReadChunkContext* ctx);
  // Queue a job (owned by the queue from then on) for the owner thread; true once queued.
  virtual bool SubmitAsyncJob(Job* job);
  virtual bool SubmitAsyncManageJob(Job* job);

  int ClearAllocatedChunk(uint64_t chunk_id);
  int GetStripeSizeByChunkId(uint64_t chunk_id);

  // Creates the clients and the map on the calling thread, which becomes the owner; then asks the chunk
  // masters once for the leader. 0, or the failing client's code (-1 for the map).
  int Init(ChunkClientOptions* options);
  // One drive step on the owner thread; the number of jobs run.
  uint32_t ProcessCompletion(uint32_t count);
  // Owner thread: nanoseconds until the drive step has work of its own (a timer of this thread, the
  // chunk-master ask, the record log), at most `cap_ns`; 0 when some is due now or when completions
  // come only from polling the network layer. An owner that sleeps between idle steps sleeps this long.
  uint64_t IdleNs(uint64_t cap_ns) const;
  // Whether a completion may still arrive from another thread: a job queued and not yet run, or a
  // call to a chunk master that waits for its answer.
  bool AwaitsCompletions() const { return queued_jobs_.load() != 0 || gate_->inflight() != 0; }
  // Owner thread, after a drive step that ran nothing: sleeps until a job is queued for this engine or
  // IdleNs(cap_ns) has passed (at once when that is 0), so that a caller waiting for its replies does not
  // spin beside the threads that bring them.
  void WaitForJob(uint64_t cap_ns);
  uint32_t PollingAsyncIOJobs(uint32_t count);
  uint32_t PollingAsyncManageJobs(uint32_t count);

  // Thread hops: any thread; each queues a job that calls the handler of the same name.
  bool ReceiveReplicaAppendReply(int result, ReplicaChunkIORequest* request);
  bool ReceiveReadChunkResponse(int result, SingleChunkIORequest* request, void* user_data);
  bool ReceiveECAppendReply(int result, SingleChunkIORequest* request, void* user_data);
  bool ReceiveSparseReadChunkResponse(int result, SparseChunkIORequest* request, void* user_data);
  bool ReceiveAppendChunkResponse(int result, ReplicaChunkIORequest* request, rpc::Controller* controller,
                                  ::store::ChunkIOResponse* response);
  bool ReceiveAppendECChunkResponse(int result, rpc::Controller* controller, SingleChunkIORequest* request,
                                    ::store::ChunkIOResponse* response, void* user_data);
  bool ReceiveQueryChunkResponse(int result, SingleChunkQueryRequest* request, void* user_data);
  bool ReceiveOpenPoolResponse(int result, ::store::ChunkDistributionMapResponse* reply, void* ctx);
  bool ReceiveGetPoolsCapResponse(int result, ::store::PoolCapacityResponse* reply, void* ctx);
  bool ReceiveAllocChunkResponse(int result, ::store::ChunkAllocResponse* reply, void* ctx);
  bool ReceiveListPoolsInfoResponse(int result, ::store::PoolListResponse* reply, void* ctx);
  bool ReceiveDeleteChunkResponse(int result, SingleChunkDeleteRequest* request, void* user_data);
  bool ReceiveGetCDMAPResponse(int result, ::store::ChunkDistributionMapResponse* reply, void* ctx);
  bool ReceiveGetClusterInfoResponse(int result, ::store::ClusterInfoResponse* reply, void* ctx);
  bool ReceiveMockRmaChunkIOReply(rpc::Controller* controller, ::store::ChunkIORequest* request,
                                  ::store::ChunkIOResponse* response, void* user_data);
  bool ReceiveAskMasterResponse(::store::AskChunkMasterResponse* reply, std::string address);
  bool ReceiveSealChunkResponse(int result, SingleChunkSealRequest* request, void* user_data);

  // Following the chunk master and the maps (owner thread).
  void UpdateChunkMaster();
  void HandleAskMasterResponse(::store::AskChunkMasterResponse* reply, const std::string& address);
  void UpdateCDMAP(uint8_t pool_id);
  void HandleGetCDMAPResponse(int result, ::store::ChunkDistributionMapResponse* reply, void* ctx);
  // Hands a map to the distribution map, then (when taken) to the chunk-server client and the pool.
  bool NotifyCDMapChanged(::store::ChunkDistributionMapResponse* reply);
  bool IsPoolValid(uint64_t pool_id);
  // The pool object, created on first use. Never null.
  Pool* GetPool(uint64_t pool_id);
  // The pool object when it exists.
  Pool* FindPool(uint64_t pool_id) const;

  // Reply handlers of pool management (owner thread).
  void HandleListPoolsInfoResponse(int result, ::store::PoolListResponse* reply, void* ctx);
  void HandleGetPoolsCapResponse(int result, ::store::PoolCapacityResponse* reply, void* ctx);
  void HandleOpenPoolResponse(int result, ::store::ChunkDistributionMapResponse* reply, void* ctx);
  void HandleAllocChunkResponse(int result, ::store::ChunkAllocResponse* reply, void* ctx);
  void HandleGetClusterInfoResponse(int result, ::store::ClusterInfoResponse* reply, void* ctx);
  static void GetLocalPoolInfo(const ::store::PoolListResponse& reply, std::vector<PoolInfo>* pools);

  // Reply handlers of chunk operations (owner thread).
  void HandleDeleteChunkResponse(int result, SingleChunkDeleteRequest* request, void* ctx);
  void HandleSealChunkResponse(int result, SingleChunkSealRequest* request, void* ctx);
  void HandleQueryChunkResponse(int result, SingleChunkQueryRequest* request, void* ctx);
  void HandleReadChunkResponse(int result, SingleChunkIORequest* request, void* ctx);
  void HandleSparseReadChunkResponse(int result, SparseChunkIORequest* request, void* ctx);
  void HandleAppendChunkResponse(int result, ReplicaChunkIORequest* request, rpc::Controller* controller,
                                 ::store::ChunkIOResponse* response, uint64_t hop_time);
  void HandleAppendECChunkResponse(int result, SingleChunkIORequest* request, rpc::Controller* controller,
                                   ::store::ChunkIOResponse* response, void* user_arg, uint64_t hop_time);
  // The 80-byte reply the mock RDMA path builds from an RPC response (no lc: size 0, shard index
  // 0xFFFFFFFF; is_sealed and flags are not carried).
  static network::ChunkIOReply MakeMockReply(const ::store::ChunkIOResponse* response);
  void HandleMockRdmaChunkIOReply(rpc::Controller* controller, ::store::ChunkIORequest* request,
                                  ::store::ChunkIOResponse* response, void* request_context);

  // Chunk I/O replies over the network layer (owner thread, inside its poll).
  void HandleChunkIOReply(const network::Controller* cntl, network::ChunkIOReply* reply, void* ctx);
  void HandleReplicaAppendReply(int r, ReplicaChunkIORequest* request);
  void HandleECAppendReply(int r, SingleChunkIORequest* request, void* arg);

  // Latencies (nanoseconds; `second` is the clock's second).
  void AddSendAppendIOReqLat(int64_t second, uint64_t value);
  void AddSendReadIOReqLat(int64_t second, uint64_t value);
  void AddEncodeLat(int64_t second, uint64_t value);
  void AddDecodeLat(int64_t second, uint64_t value);
  void AddECEncodeLat(int64_t second, uint64_t value);
  void AddECDecodeLat(int64_t second, uint64_t value);
  void AddNewReqLat(int64_t second, uint64_t value);
  void AddMaxShardAppendReplyLat(int64_t second, uint64_t value);
  void AddMaxShardReadReplyLat(int64_t second, uint64_t value);
  uint64_t GetCreateAppendReqLat() const;
  uint64_t GetCreateReadReqLat() const;
  void SetCreateReadIOReqLat(uint64_t value);
  void GetChunkClientLatencies(ChunkClientLatencies* out) const;
  uint64_t GetSendAppendReqLat() const { return send_append_io_req_lat_.Average(SecondWindow::NowSecond()); }
  uint64_t GetSendReadReqLat() const { return send_read_io_req_lat_.Average(SecondWindow::NowSecond()); }
  uint64_t GetWaitinCompleteQueueLat() const {
    return wait_in_complete_queue_lat_.Average(SecondWindow::NowSecond());
  }
  uint64_t GetEncodeLat() const { return encode_lat_.Average(SecondWindow::NowSecond()); }
  uint64_t GetDecodeLat() const { return decode_lat_.Average(SecondWindow::NowSecond()); }
  uint64_t GetECEncodeLat() const { return ec_encode_lat_.Average(SecondWindow::NowSecond()); }
  uint64_t GetECDecodeLat() const { return ec_decode_lat_.Average(SecondWindow::NowSecond()); }
  uint64_t GetNewReqLat() const { return new_req_lat_.Average(SecondWindow::NowSecond()); }
  uint64_t GetMaxShardAppendReplyLat() const {
    return max_shard_append_reply_lat_.Average(SecondWindow::NowSecond());
  }
  uint64_t GetMaxShardReadReplyLat() const { return max_shard_read_reply_lat_.Average(SecondWindow::NowSecond()); }

  void PrintRecordLog();

  // For the pools, open chunks and tests of the owner thread.
  ChunkMasterClient* cm_client() const { return cm_client_.get(); }
  // The options Init was given; null before.
  const ChunkClientOptions* options() const { return options_; }
  ChunkServerClient* cs_client() const { return cs_client_.get(); }
  CDMAPInterface* cdmap() const { return cdmap_.get(); }
  const PoolCDMapState& cdmap_state(uint8_t pool_id) const { return cdmap_states_[pool_id]; }
  const std::shared_ptr<CallGate>& call_gate() const { return gate_; }
  int local_sub_queue() const { return local_sub_queue_; }
  bool use_brpc() const { return use_brpc_; }
  bool exiting() const { return exiting_; }

  ChunkObjectCache rep_chunk_cache_;
  uint64_t rep_num_ = 0;
  ChunkObjectCache ec_chunk_cache_;
  uint64_t ec_num_ = 0;
  uint64_t seg_num_ = 0;
  uint64_t seg_mem_ = 0;

  // Test seam: engines make their pool objects with `maker` from now on (empty: the built-in Pool).
  // Set it while no engine runs.
  using PoolMaker = std::function<Pool*(uint64_t pool_id, ChunkClientImpl* engine)>;
  static void SetPoolMakerForTest(PoolMaker maker);
  // Test seam: the clock the teardown's drain measures its bounds on (null: the real clock). Set it
  // while no engine runs.
  static void SetDrainClockForTest(std::shared_ptr<common::Clock> clock);
  // How long the teardown waits for calls in flight before it abandons the chunk-master calls.
  static constexpr uint64_t kDrainWaitMs = 2000;

  // The engine of the calling thread (set by Init), null elsewhere.
  static thread_local ChunkClientImpl* p_instance;

 protected:
  Pool* NewPool(uint64_t pool_id);
  // The destructor's drain: sets exiting_, runs queued jobs and polls until no call is in flight. After
  // kDrainWaitMs it abandons the chunk-master calls still in flight and cancels the chunk-server RPC
  // calls (each completes with -12308 through its hop; RDMA calls end at the chunk-server client's
  // shutdown); past DrainDeadlineMs it fails, through their callbacks, the chunk-server calls that still
  // did not end, and their answers are dropped; then it detaches the gate. Every call's callback runs once.
  // Idempotent; subclasses call it first in their own destructor so that their jobs still find them.
  void Drain();
  // A job that runs `handler` on the owner thread; for the hops.
  template <typename F>
  bool Hop(bool manage, F&& handler) {
    auto* job = new Job;
    job->job = std::forward<F>(handler);
    return manage ? SubmitAsyncManageJob(job) : SubmitAsyncJob(job);
  }

 private:
  struct GetCDMAPContext {
    uint8_t pool_id = 0;
    uint64_t cdmap_ver = 0;
  };
  // Entry check shared by the chunk operations: -12310 (with its warning) for a pool without a map.
  int CheckPool(uint64_t chunk_id, const char* prefix);
  // CheckPool, then the placement group must be readable: -12122 (with its warning) otherwise.
  int CheckReadable(uint64_t chunk_id);
  bool PushJob(boost::lockfree::queue<Job*>* queue, Job* job);
  uint32_t RunJobs(boost::lockfree::queue<Job*>* queue, uint32_t count);
  // A map reply: applied when the map was taken (its version is the map's now); false otherwise.
  bool ApplyMap(uint8_t pool_id, ::store::ChunkDistributionMapResponse* reply);
  void OpenPoolFromMap(uint64_t pool_id, const ::store::ChunkDistributionMapResponse& reply, PoolInfo* info);
  // An open's reply: a map is applied as ApplyMap does; a reply without one opens the pool from an empty
  // description. False for a pool id past the state table or a map that was not taken.
  bool ApplyOpenReply(uint64_t pool_id, ::store::ChunkDistributionMapResponse* reply);
  // The completion of a chunk-master call made for `ctx`: hops to `receive` through the gate, or frees
  // the reply. Abandoned at teardown, the call hops to `receive` with -12308 and no reply instead.
  // `*ticket` is the call's ticket on the gate.
  template <typename Reply>
  std::function<void(int, Reply*, void*)> GatedCompletion(bool (ChunkClientImpl::*receive)(int, Reply*, void*),
                                                          void* ctx, uint64_t* ticket);
  uint64_t DrainDeadlineMs() const;
  // -1 once the engine is going, -12308 before Init succeeded, else 0.
  int Refusal() const;
  // The open chunk of an append reply; null (logged) when its pool or the chunk is gone.
  Chunk* FindOpenChunk(uint64_t chunk_id, const char* what);
  // The same in a pool already looked up (null: none, logged by the look-up).
  Chunk* OpenChunkIn(Pool* pool, uint64_t chunk_id, const char* what);
  void AddQueueWait(uint64_t hop_time);
  void TakeReadReply(const network::Controller& cntl, const network::ChunkIOReply& reply,
                     SingleChunkIORequest* request, bool is_ec);
  void HandleRepAppendChunkIOReply(network::ChunkIOReply* reply, AioAppendIORequestContext* ctx);
  void HandleECAppendChunkIOReply(network::ChunkIOReply* reply, AioAppendECIORequestContext* ctx);

  // Constant after construction.
  const std::vector<std::string> cm_addr_list_;
  const int local_sub_queue_;
  const bool use_brpc_;
  const std::shared_ptr<CallGate> gate_;

  // Owner thread only.
  ChunkClientOptions* options_ = nullptr;
  std::unique_ptr<ChunkMasterClient> cm_client_;
  std::unique_ptr<ChunkServerClient> cs_client_;
  std::unique_ptr<ChunkDistributionMap> cdmap_;
  std::unordered_map<uint64_t, Pool*> pools_;  // owned
  PoolCDMapState cdmap_states_[kPoolStates];
  LatencyAverager send_append_io_req_lat_;
  LatencyAverager send_read_io_req_lat_;
  LatencyAverager wait_in_complete_queue_lat_;
  LatencyAverager encode_lat_;
  LatencyAverager decode_lat_;
  LatencyAverager ec_encode_lat_;
  LatencyAverager ec_decode_lat_;
  LatencyAverager new_req_lat_;
  LatencyAverager max_shard_append_reply_lat_;
  LatencyAverager max_shard_read_reply_lat_;
  uint64_t last_ask_master_ms_ = 0;
  bool asked_master_ = false;  // UpdateChunkMaster asked at least once
  uint64_t last_record_log_s_ = 0;
  bool exiting_ = false;
  bool drained_ = false;
  bool inited_ = false;

  // Any thread pushes, the owner pops.
  boost::lockfree::queue<Job*> io_jobs_;
  boost::lockfree::queue<Job*> manage_jobs_;
  // Jobs pushed and not yet popped (both queues), and owners asleep in WaitForJob: a pusher that sees a
  // sleeper wakes it under idle_mu_; a sleeper that sees a job does not sleep.
  std::atomic<uint64_t> queued_jobs_{0};
  std::atomic<uint32_t> idle_waiters_{0};
  std::mutex idle_mu_;
  std::condition_variable idle_cv_;
};

}  // namespace cc
}  // namespace store
}  // namespace tarn
}  // namespace quarn
