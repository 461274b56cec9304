// ChunkMasterClient: the chunk client's client of the chunk master's service store.ChunkMasterService.
// It keeps one RPC channel and stub per known chunk-master address, remembers which one is current,
// finds the leader by asking every address (DealAskRequest), and carries the management calls: pool
// list, pool capacities, chunk allocation, distribution maps (CDMAP) and cluster information, each
// synchronous (the calling thread waits) or asynchronous (a completion runs on an RPC worker thread
// and calls the caller's callback).
//
// Results are 0 or a negative code: -12305 for an empty master list, -12308 ("connect fail") for
// every transport failure (refused, reset, time-out, undecodable reply; the reply is then not read),
// and -r when the chunk master answers r != 0. The client retries nothing itself: the channels'
// retries (3) and time-outs (cm_rpc_timeout_ms, connecting 3x that) are the only ones. A failed call
// never moves the current master; the owner's periodic AskChunkMaster does.
//
// Ownership: response objects are the caller's; they must be non-null and live until the synchronous
// call returns or the asynchronous callback has run. A completion owns its controller and its copy of
// the callback (and, for leader asks, the reply until it hands it to the callback); it touches no
// member of the client, so the client may be destroyed with calls in flight (the RPC runtime keeps a
// destroyed channel's calls alive until they end).
//
// Thread safety: Init, Shutdown, the calls, SetCMCurMaster and the asks must come from one thread at a
// time (the owning engine's). mutex_ guards only inited_. Callbacks run on RPC worker threads.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "chunk_distribution_map.pb.h"
#include "chunk_master.pb.h"
#include "rpc/channel.h"
#include "store/client/chunkclient/libchunkclient.h"

namespace quarn {
namespace tarn {
namespace store {
namespace cc {

using ListPoolsInfoCallback = std::function<void(int, ::store::PoolListResponse*, void*)>;
using GetPoolsCapCallback = std::function<void(int, ::store::PoolCapacityResponse*, void*)>;
using AllocChunkCallback = std::function<void(int, ::store::ChunkAllocResponse*, void*)>;
using GetCDMAPCallback = std::function<void(int, ::store::ChunkDistributionMapResponse*, void*)>;
using GetClusterInfoCallback = std::function<void(int, ::store::ClusterInfoResponse*, void*)>;
// The leader's reply (ownership passes to the callback) and the address of the master that gave it.
using AskChunkMasterCallback = std::function<void(::store::AskChunkMasterResponse*, std::string)>;

// One chunk master's channel and stub (the name is the product's spelling).
struct CMhannel {
  rpc::Channel channel_;
  std::unique_ptr<::store::ChunkMasterService_Stub> stub_;  // over channel_, once it initialised
};

class ChunkMasterClient {
 public:
  ChunkMasterClient() = default;
  virtual ~ChunkMasterClient();
  ChunkMasterClient(const ChunkMasterClient&) = delete;
  ChunkMasterClient& operator=(const ChunkMasterClient&) = delete;

  // Builds a channel per configured address; the first is current until a leader ask answers. 0;
  // -12305 for an empty list (also on an initialised client); -12308 when an address cannot be set up.
  // On an initialised client: 0 and nothing changes. Otherwise (first call, after a failure or after
  // Shutdown) the address lists are rebuilt from the options, never appended to.
  int Init(ChunkClientOptions* ccoptions);
  // Marks the client not initialised; channels stay usable and calls in flight go on. Always 0.
  int Shutdown();

  // Makes `address` current, adding a channel for an address not known yet. False (current master
  // unchanged) when that new channel cannot be set up.
  bool SetCMCurMaster(const std::string& address);
  // Asks every known master (in address order) without waiting; each reply with success reaches
  // `callback`, in arrival order. Failed asks and other replies are dropped.
  void AskChunkMaster(AskChunkMasterCallback callback);
  // Asks the known masters in address order, one after another, and makes the first that answers
  // success current without asking the rest. None: a warning, the current master stays.
  void AskChunkMasterSync();

  int GetCMChannel_(int index) const { return index; }
  // Unchecked: the index must be valid.
  const std::string& GetCMChannelFIP(int index) const { return cm_addrs_[static_cast<size_t>(index)]; }
  // The current master's address; "" before Init.
  std::string CurrentMaster() const;
  const std::vector<std::string>& addresses() const { return cm_addrs_; }

  int ListPoolsInfo(::store::PoolListResponse* rsp);
  int AioListPoolsInfo(::store::PoolListResponse* rsp, ListPoolsInfoCallback callback, void* user_data);
  int GetCapicityInfo(const std::vector<uint32_t>& pool_ids, ::store::PoolCapacityResponse* rsp);
  int AioGetPoolsCap(const std::vector<uint32_t>& pool_ids, ::store::PoolCapacityResponse* rsp,
                     GetPoolsCapCallback callback, void* user_data);
  int AllocChunk(uint64_t cdmap_ver, uint32_t pool_id, uint32_t count, ::store::ChunkAllocResponse* rsp);
  int AioAllocChunk(uint64_t cdmap_ver, uint32_t pool_id, uint32_t count, ::store::ChunkAllocResponse* rsp,
                    AllocChunkCallback callback, void* user_data);
  // Sends `cdmap_ver` as the version the caller holds.
  int GetCDMAP(uint64_t cdmap_ver, uint32_t pool_id, ::store::ChunkDistributionMapResponse* rsp);
  // Always sends version 0 (asks for the whole map), whatever `cdmap_ver` says.
  int AioGetCDMAP(uint64_t cdmap_ver, uint32_t pool_id, ::store::ChunkDistributionMapResponse* rsp,
                  GetCDMAPCallback callback, void* user_data);
  int AioGetClusterInfo(::store::ClusterInfoResponse* rsp, GetClusterInfoCallback callback, void* user_data);

 private:
  // A channel and stub for `address`; null when the channel cannot be set up.
  std::unique_ptr<CMhannel> NewChannel(const std::string& address) const;
  void ClearChannels();
  ::store::ChunkMasterService_Stub* CurrentStub() const;

  // Touched only by the owning thread (see the file comment).
  std::vector<std::unique_ptr<CMhannel>> cm_channels_;  // one per cm_addrs_ entry, same index
  std::map<std::string, CMhannel*> cm_channel_map_;     // not owning; leader asks walk it in key order
  std::unique_ptr<rpc::ChannelOptions> channel_options_;
  uint64_t timeout_ms_ = 0;
  uint64_t connect_timeout_ms_ = 0;
  uint64_t max_retry_ = 0;
  std::vector<std::string> cm_addrs_;  // the configured list in order, then addresses SetCMCurMaster added
  uint32_t cur_cm_idx_ = 0;

  std::mutex mutex_;
  bool inited_ = false;  // guarded by mutex_
};

}  // namespace cc
}  // namespace store
}  // namespace tarn
}  // namespace quarn
