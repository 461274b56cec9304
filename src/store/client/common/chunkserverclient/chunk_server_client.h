// ChunkServerClient: the chunk client engine's handle on the chunk servers. Every engine owns one,
// bound to its working thread's network sub-queue; the pools and the open chunks call it for every
// shard operation. It forwards to its ChunkServerClientImpl and adds the synchronous control calls'
// request records, the translation of the pools' delete, seal and query records, and the latency
// windows of request building.
//
// Results: 0, the negated code a chunk server answered, -12308 ("connect fail") when no channel to the
// shard's disk exists (a disk the distribution maps never named, an address that does not parse) or the
// call failed in transport, and -11003 for attributes (see AioSetChunkAttr). An asynchronous call that
// returns 0 calls its callback exactly once, later, on an RPC worker thread; a non-zero return sent
// nothing and calls nothing back.
//
// Thread safety: no lock. Every call comes from the owner's working thread; callbacks run on RPC
// workers.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "chunk_server.pb.h"
#include "store/chunk_distribution/chunk_distribution_map.h"
#include "store/client/chunkclient/chunkiorequest.h"
#include "store/client/chunkclient/libchunkclient.h"
#include "store/client/chunkclient/managerequest.h"

namespace quarn {
namespace tarn {
namespace rpc {
class Controller;
}  // namespace rpc

namespace store {
namespace cc {

class ChunkServerClientImpl;

using DeleteChunkCallback = std::function<void(int, SingleChunkDeleteRequest*, void*)>;
using SealChunkCallback = std::function<void(int, SingleChunkSealRequest*, void*)>;
using QueryChunkCallback = std::function<void(int, SingleChunkQueryRequest*, void*)>;
// Result, the reply's map version (0 when the call failed in transport), user data.
using SetChunkAttrCallback = std::function<void(int, uint64_t, void*)>;
using ReadChunkCallback = std::function<void(int, SingleChunkIORequest*, void*)>;
using SparseReadChunkCallback = std::function<void(int, SparseChunkIORequest*, void*)>;
using AppendChunkCallback =
    std::function<void(int, ReplicaChunkIORequest*, rpc::Controller*, ::store::ChunkIOResponse*)>;
using AppendECChunkCallback =
    std::function<void(int, rpc::Controller*, SingleChunkIORequest*, ::store::ChunkIOResponse*, void*)>;

using ChunkAttrMap = std::map<std::string, std::string>;

// Sums over the last 15 clock seconds: one slot per second (slot = second mod 15). Adding in a new
// second first clears the slots of the seconds that passed; reading clears them in the sum only.
class SecondWindow {
 public:
  static constexpr uint32_t kSlots = 15;

  void Add(uint64_t value, uint32_t second);
  uint64_t Sum(uint32_t second) const;
  // sum / count over the window, integer division; 0 without samples.
  static uint64_t Average(const SecondWindow& sum, const SecondWindow& count, uint32_t second);
  // The process clock's second (performance clock, nanoseconds / 10^9, kept in 32 bits).
  static uint32_t NowSecond();

 private:
  // How many slots after last_slot_ a read or add at `second` clears (at most all of them).
  uint32_t StaleSlots(uint32_t second) const;

  uint32_t last_second_ = 0;
  uint32_t last_slot_ = 0;
  std::array<uint64_t, kSlots> slots_{};
};

class ChunkServerClient {
 public:
  explicit ChunkServerClient(uint32_t sub_queue) : sub_queue_(sub_queue) {}
  // Frees nothing: the owner calls Shutdown first.
  virtual ~ChunkServerClient() = default;
  ChunkServerClient(const ChunkServerClient&) = delete;
  ChunkServerClient& operator=(const ChunkServerClient&) = delete;

  // Creates the implementation and initialises it from the options (non-null). 0, or -12308 with the
  // implementation kept. A second Init keeps the implementation and changes nothing.
  int Init(ChunkClientOptions* ccoptions);
  // Destroys the implementation (channels included). 0, also when there is none.
  int Shutdown();
  // Ends the asynchronous RPC calls in flight now, each through its callback with -12308, which has run
  // when this returns (see ChunkServerClientImpl::CancelRpcCalls); the number ended, 0 without an
  // implementation.
  size_t CancelRpcCalls();
  // Fails every asynchronous RPC call still in flight through its callback with -12308 at once, also one
  // the cancel could not end (see ChunkServerClientImpl::AbandonRpcCalls); the number failed.
  size_t AbandonRpcCalls();

  // Synchronous control calls of one shard (RPC only). `cdmap_ver` (non-null) receives the reply's map
  // version unless the result is -12308.
  int DeleteChunk(uint64_t chunk_id, const LocalDiskAddress& address, uint64_t* cdmap_ver);
  int SealChunk(uint64_t chunk_id, uint64_t seal_length, const LocalDiskAddress& address, uint64_t* cdmap_ver);
  int QueryChunk(uint64_t chunk_id, const LocalDiskAddress& address, uint64_t* cdmap_ver, ChunkInfo* info);
  // Attributes have no place in the chunk-server request: a non-empty map is refused with -11003 and
  // nothing is sent; an empty one sends ATTR.
  int SetChunkAttr(uint64_t chunk_id, const ChunkAttrMap& attrs, const LocalDiskAddress& address,
                   uint64_t* cdmap_ver);

  // Asynchronous control calls; the record and `user_data` must live until the callback ran.
  int AioDeleteChunk(SingleChunkDeleteRequest* request, DeleteChunkCallback callback, void* user_data);
  int AioSealChunk(SingleChunkSealRequest* request, SealChunkCallback callback, void* user_data);
  int AioQueryChunk(SingleChunkQueryRequest* request, QueryChunkCallback callback, void* user_data);
  // As SetChunkAttr; reaches the chunk server by `address.addr`.
  int AioSetChunkAttr(uint64_t chunk_id, const ChunkAttrMap& attrs, const LocalDiskAddress& address,
                      SetChunkAttrCallback callback, void* user_data);

  // Shard reads and appends (see chunk_server_client_impl.h): 0 sent, -12308 nothing sent, -12305 an
  // RDMA message whose priority is above 255. The RDMA forms complete through the chunk client's
  // dispatcher of message types 5 and 6, not through a callback; the RPC forms call theirs once.
  int AioReadChunk(SingleChunkIORequest* request, ReadChunkCallback callback, void* user_data);
  int AioReadChunkWithRDMA(SingleChunkIORequest* request, ReadChunkCallback callback, void* user_data);
  int AioReadChunkWithBrpc(SingleChunkIORequest* request, ReadChunkCallback callback, void* user_data);
  int AioSparseReadChunkWithBrpc(SparseChunkIORequest* request, SparseReadChunkCallback callback, void* user_data);
  int SendReplicaAppendChunkRequest(ReplicaChunkIORequest* request, const common::IOSlice& data,
                                    const common::IOSlice& meta, const LocalDiskAddress& target);
  int SendECAppendChunkRequest(SingleChunkIORequest* request, void* user_data);
  int SendReplicaAppendChunkRequestWithBrpc(ReplicaChunkIORequest* request, const common::IOSlice& data,
                                            const common::IOSlice& meta, const LocalDiskAddress& target,
                                            AppendChunkCallback callback);
  int SendECAppendChunkRequestWithBrpc(SingleChunkIORequest* request, AppendECChunkCallback callback,
                                       void* user_data);

  void GetDataLocalDiskAddr(const ShardInfoS& shard, LocalDiskAddress* address) const;
  void GetControlLocalDiskAddr(const ShardInfoS& shard, LocalDiskAddress* address) const;
  // Refreshes the disk address table from a distribution map the engine accepted.
  void NotifyCDMapChanged(const ::store::ChunkDistributionMapResponse* cdmap);

  // Averages over the last 15 seconds, nanoseconds.
  uint64_t CreateAppendReqLatency() const;
  uint64_t CreateReadReqLatency() const;
  void SetCreateReadIOReqLatency(uint64_t latency_ns);

  ChunkServerClientImpl* impl() const { return impl_.get(); }

 private:
  // Before Init and after Shutdown every operation answers -12308.
  std::unique_ptr<ChunkServerClientImpl> impl_;
  const uint32_t sub_queue_;
};

}  // namespace cc
}  // namespace store
}  // namespace tarn
}  // namespace quarn
