// ChunkClientWrapper: the stream file-system client's one road to the chunk store. The file layer and its
// coroutines hold only this interface; ChunkClientProxy, over the chunk client, sits behind it in a
// running process (and chooses RDMA or RPC transport in one place, its Init), tests put an in-memory
// chunk store there. Aio* operations start a request and return at once (non-zero: refused, no callback
// will come); the implementation completes the context later from ProcessCompletion on the same thread.
// Codes are the chunk client's (negative). Operations an implementation does not offer answer -12614
// "op is not support, illeagal parameter"; ClearAllocatedChunk's and Init's own defaults answer 12614.
//
// CreateInstance makes the bridge the client's polling thread uses: a proxy without a chunk client,
// unless a maker was installed (tests install the in-memory store). GlobalInit / GlobalFinit forward to
// the chunk client's process-wide set-up and teardown (GlobalInit, once per process, fills the chunk
// client's options from the process's configuration: file-system master list, RDMA switch).
//
// Thread safety: an instance belongs to the thread that called Init and drives ProcessCompletion.
// CreateInstance, SetInstanceMaker, GlobalInit and GlobalFinit may be called from any thread.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/error.h"
#include "store/client/chunkclient/libchunkclient.h"

namespace quarn {
namespace tarn {
namespace streamfs {
namespace client {

class ChunkClientWrapper {
 public:
  virtual ~ChunkClientWrapper() = default;

  static std::shared_ptr<ChunkClientWrapper> CreateInstance();
  // Replaces the maker of CreateInstance; an empty one restores the default.
  static void SetInstanceMaker(std::function<std::shared_ptr<ChunkClientWrapper>()> maker);
  static void GlobalInit(uint32_t n);
  static void GlobalFinit();

  // The interface's own Init does nothing and answers 12614.
  virtual int Init() { return error::kMdsOpIsNotSupportIlleagalParameter; }
  // One drive step: completes up to `max_count` finished requests (their callbacks run here). The
  // interface's own does nothing.
  virtual int ProcessCompletion(uint32_t /*max_count*/) { return 0; }
  // On the driving thread: how long, at most `cap_ns`, it may wait before a drive step has work of
  // its own; completions do not wake it. The interface's own cannot tell, so it is driven at least
  // every 32 ms.
  virtual uint64_t IdleWaitNs(uint64_t cap_ns) { return std::min<uint64_t>(cap_ns, 32000000); }
  // On the driving thread: whether a completion may still come that nothing announces to the driver,
  // so that it must keep driving to notice it. The interface's own: while a request of the client's is
  // in flight (RequestStarted without its RequestEnded).
  virtual bool AwaitsCompletions() const { return requests_in_flight_ != 0; }
  // On the driving thread, by the client's request coroutines: from a request's submission until its
  // coroutine has been resumed with the completion (or destroyed without it).
  void RequestStarted() { ++requests_in_flight_; }
  void RequestEnded() { --requests_in_flight_; }

  // What the client's coroutines use.
  virtual int AioOpenPool(store::cc::AioOpenPoolContext* ctx) = 0;
  virtual int AioAllocChunk(store::cc::AioAllocChunkContext* ctx) = 0;
  virtual int AioSealChunk(store::cc::AioSealChunkContext* ctx) = 0;
  virtual int AioQueryChunk(store::cc::AioQueryChunkContext* ctx) = 0;
  virtual int AioReadChunk(store::cc::AioReadChunkContext* ctx) = 0;
  virtual int AioAppendChunk(store::cc::AioAppendChunkContext* ctx) = 0;

  // The rest of the chunk client, which the proxy forwards; -12614 elsewhere.
  virtual int ListPoolsInfo(std::vector<store::cc::PoolInfo>* /*pools*/) { return NotOffered(); }
  virtual int GetCapicityInfo(const std::vector<uint32_t>& /*pool_ids*/, store::cc::CapicityInfo* /*info*/) {
    return NotOffered();
  }
  virtual int OpenPool(uint64_t /*pool_id*/, store::cc::PoolInfo* /*info*/) { return NotOffered(); }
  virtual int AllocChunk(uint64_t /*pool_id*/, uint32_t /*count*/, std::vector<uint64_t>* /*chunk_ids*/) {
    return NotOffered();
  }
  virtual int DeleteChunk(uint64_t /*chunk_id*/) { return NotOffered(); }
  virtual int SealChunk(uint64_t /*chunk_id*/, uint32_t /*length*/) { return NotOffered(); }
  virtual int QueryChunk(uint64_t /*chunk_id*/, store::cc::ChunkInfo* /*info*/) { return NotOffered(); }
  virtual int SetChunkAttr(uint64_t /*chunk_id*/, std::map<std::string, std::string> /*attrs*/) {
    return NotOffered();
  }
  virtual int ReadChunk(uint64_t /*chunk_id*/, uint32_t /*offset*/, uint32_t /*length*/, bool /*flag*/,
                        common::IOSlice* /*data*/, common::IOSlice* /*meta*/) {
    return NotOffered();
  }
  virtual int AppendChunk(uint64_t /*chunk_id*/, const common::IOSlice& /*data*/, const common::IOSlice& /*meta*/,
                          uint32_t* /*length*/) {
    return NotOffered();
  }
  virtual int AioListPoolsInfo(store::cc::AioListPoolsInfoContext* /*ctx*/) { return NotOffered(); }
  virtual int AioGetPoolsCap(store::cc::AioGetPoolsCapContext* /*ctx*/) { return NotOffered(); }
  virtual int AioDeleteChunk(store::cc::AioDeleteChunkContext* /*ctx*/) { return NotOffered(); }
  virtual int AioSetChunkAttr(store::cc::AioSetChunkAttrContext* /*ctx*/) { return NotOffered(); }
  virtual int AioBatchReadChunk(store::cc::AioBatchReadChunkContext* /*ctx*/) { return NotOffered(); }
  virtual int AioSparseReadChunk(store::cc::AioSparseReadChunkContext* /*ctx*/) { return NotOffered(); }
  // The interface's own default answers 12614, positive (the close path compares magnitudes).
  virtual int ClearAllocatedChunk(uint64_t /*chunk_id*/) { return error::kMdsOpIsNotSupportIlleagalParameter; }
  // The chunk client's latency averages; 0 elsewhere.
  virtual uint64_t GetSendAppendReqLat() { return 0; }
  virtual uint64_t GetSendReadReqLat() { return 0; }
  virtual uint64_t GetWaitinCompleteQueueLat() { return 0; }
  virtual uint64_t GetCreateAppendReqLat() { return 0; }
  virtual uint64_t GetCreateReadReqLat() { return 0; }

 protected:
  static int NotOffered() { return -error::kMdsOpIsNotSupportIlleagalParameter; }

 private:
  uint64_t requests_in_flight_ = 0;  // driving thread only
};

using cc_wrapper_ref_t = std::shared_ptr<ChunkClientWrapper>;

// True when the polling thread's bridge takes the RDMA road: "stream_fsclient_use_rdma" is set and the
// process has not forced the RPC path (store::cc::ChunkClientSetUseBrpc).
bool UseRdmaToChunkStore();

// The bridge over the chunk client: it owns one (none until Init) and forwards every operation to it
// unchanged, without checks, retries or translation. Operations before Init answer the chunk client's
// "connect fail" (-12308) or nothing (ProcessCompletion 0, latencies 0).
class ChunkClientProxy : public ChunkClientWrapper {
 public:
  ChunkClientProxy() = default;
  ~ChunkClientProxy() override = default;

  // On the thread that will drive the proxy: chooses the transport (UseRdmaToChunkStore: the thread's
  // sub-queue, "streamfsclient use rdma, sub_queue_id=<id>"; otherwise RPC, "streamfsclient use brpc"),
  // replaces the chunk client with a new one and returns its Init code (kept even when it failed).
  int Init() override;
  int ProcessCompletion(uint32_t max_count) override;
  // Over RPC: the chunk client's own (ChunkClient::IdleNs). Over RDMA completions are noticed only by
  // polling the network layer: the interface's own.
  uint64_t IdleWaitNs(uint64_t cap_ns) override;
  // Besides the client's requests: over RPC, the chunk client's own calls and queued completions
  // (ChunkClient::AwaitsCompletions); over RDMA always (completions come only from polling).
  bool AwaitsCompletions() const override;

  int AioOpenPool(store::cc::AioOpenPoolContext* ctx) override;
  int AioAllocChunk(store::cc::AioAllocChunkContext* ctx) override;
  int AioSealChunk(store::cc::AioSealChunkContext* ctx) override;
  int AioQueryChunk(store::cc::AioQueryChunkContext* ctx) override;
  int AioReadChunk(store::cc::AioReadChunkContext* ctx) override;
  int AioAppendChunk(store::cc::AioAppendChunkContext* ctx) override;

  int ListPoolsInfo(std::vector<store::cc::PoolInfo>* pools) override;
  int GetCapicityInfo(const std::vector<uint32_t>& pool_ids, store::cc::CapicityInfo* info) override;
  int OpenPool(uint64_t pool_id, store::cc::PoolInfo* info) override;
  int AllocChunk(uint64_t pool_id, uint32_t count, std::vector<uint64_t>* chunk_ids) override;
  int DeleteChunk(uint64_t chunk_id) override;
  int SealChunk(uint64_t chunk_id, uint32_t length) override;
  int QueryChunk(uint64_t chunk_id, store::cc::ChunkInfo* info) override;
  int SetChunkAttr(uint64_t chunk_id, std::map<std::string, std::string> attrs) override;
  int ReadChunk(uint64_t chunk_id, uint32_t offset, uint32_t length, bool flag, common::IOSlice* data,
                common::IOSlice* meta) override;
  int AppendChunk(uint64_t chunk_id, const common::IOSlice& data, const common::IOSlice& meta,
                  uint32_t* length) override;
  int AioListPoolsInfo(store::cc::AioListPoolsInfoContext* ctx) override;
  int AioGetPoolsCap(store::cc::AioGetPoolsCapContext* ctx) override;
  int AioDeleteChunk(store::cc::AioDeleteChunkContext* ctx) override;
  int AioSetChunkAttr(store::cc::AioSetChunkAttrContext* ctx) override;
  int AioBatchReadChunk(store::cc::AioBatchReadChunkContext* ctx) override;
  int AioSparseReadChunk(store::cc::AioSparseReadChunkContext* ctx) override;
  int ClearAllocatedChunk(uint64_t chunk_id) override;
  uint64_t GetSendAppendReqLat() override;
  uint64_t GetSendReadReqLat() override;
  uint64_t GetWaitinCompleteQueueLat() override;
  uint64_t GetCreateAppendReqLat() override;
  uint64_t GetCreateReadReqLat() override;

  // The owned chunk client (null before Init), for tests.
  store::cc::ChunkClient* chunk_client() const { return chunk_client_.get(); }

 private:
  std::unique_ptr<store::cc::ChunkClient> chunk_client_;
};

// The bridge of a process without a chunk client: nothing can be initialised or submitted.
class UnavailableChunkClientWrapper : public ChunkClientWrapper {
 public:
  int Init() override { return -error::kMdsOpIsNotSupportIlleagalParameter; }
  int ProcessCompletion(uint32_t /*max_count*/) override { return 0; }
  uint64_t IdleWaitNs(uint64_t cap_ns) override { return cap_ns; }  // nothing ever completes
  int AioOpenPool(store::cc::AioOpenPoolContext*) override { return Init(); }
  int AioAllocChunk(store::cc::AioAllocChunkContext*) override { return Init(); }
  int AioSealChunk(store::cc::AioSealChunkContext*) override { return Init(); }
  int AioQueryChunk(store::cc::AioQueryChunkContext*) override { return Init(); }
  int AioReadChunk(store::cc::AioReadChunkContext*) override { return Init(); }
  int AioAppendChunk(store::cc::AioAppendChunkContext*) override { return Init(); }
};

// The chunk client's read and append flag that marks background I/O.
inline constexpr uint64_t kIoBackground = 0x10;

}  // namespace client
}  // namespace streamfs
}  // namespace tarn
}  // namespace quarn
