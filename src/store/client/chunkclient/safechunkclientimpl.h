// SafeChunkClient: the chunk client for callers without a thread of their own to give it (the master's
// pool-metadata service, whose requests come from RPC and pool threads). It owns one
// SafeChunkClientImpl, an engine (chunkclientimpl.h) with a working thread of its own: every operation,
// from any thread, becomes a job on a lock-free queue; the working thread runs the jobs and drives the
// engine; callbacks of asynchronous operations run on the working thread; synchronous operations wait
// until their callback has run. Chunk I/O always goes over RPC.
//
// Results: asynchronous operations return 0 when their job was queued (the callback then runs exactly
// once, on the working thread) and -1 when it was refused (no callback): the client is stopping or the
// queue cannot grow. Synchronous operations return the operation's code and copy their outputs out only
// on success; -1 when refused or when called on the working thread itself (from a callback), where
// waiting would never end. Setting attributes is not supported (-1).
//
// Lifecycle: Init starts the working thread and returns 0 at once; the engine initialises on that thread
// (the leader ask included), and operations submitted meanwhile wait in the queue. An engine whose Init
// failed stays up and refuses every operation with -12308 (logged once).
// The destructor refuses new work with -1 and drops the queued operations (each context completes once
// with -1, nothing is sent), waits for the calls in flight (chunk-master calls about 2 s, then they
// complete with -12308; chunk-server calls until their time-outs), then stops and joins the thread:
// every accepted context completes once.
//
// Thread safety: every public operation may be called from any thread, concurrently; Init and the
// destructor from one owner thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/lockfree/queue.hpp>

#include "store/client/chunkclient/chunkclientimpl.h"
#include "store/client/chunkclient/libchunkclient.h"

namespace quarn {
namespace tarn {
namespace store {
namespace cc {

class SafeChunkClientImpl : public ChunkClientImpl {
 public:
  // Starts the working thread, which initialises the engine with the process's options.
  explicit SafeChunkClientImpl(const std::vector<std::string>& cm_addr_list);
  ~SafeChunkClientImpl() override;

  int ListPoolsInfo(std::vector<PoolInfo>* pools) override;
  int GetCapicityInfo(const std::vector<uint32_t>& pool_ids, CapicityInfo* info) override;
  int OpenPool(uint64_t pool_id, PoolInfo* info) override;
  int AllocChunk(uint64_t pool_id, uint32_t count, std::vector<uint64_t>* chunk_ids) override;
  int DeleteChunk(uint64_t chunk_id) override;
  int SealChunk(uint64_t chunk_id, uint32_t length) override;
  int SealChunk(uint64_t chunk_id, uint32_t length, uint32_t* sealed_length);
  int QueryChunk(uint64_t chunk_id, ChunkInfo* info) override;
  int ReadChunk(uint64_t chunk_id, uint32_t offset, uint32_t length, bool meta_only, common::IOSlice* data,
                common::IOSlice* meta) override;
  int AppendChunk(uint64_t chunk_id, const common::IOSlice& data, const common::IOSlice& meta,
                  uint32_t* chunk_len) override;
  int SetChunkAttr(uint64_t chunk_id, std::map<std::string, std::string> attrs) override;
  int AioListPoolsInfo(AioListPoolsInfoContext* ctx) override;
  int AioOpenPool(AioOpenPoolContext* ctx) override;
  int AioAllocChunk(AioAllocChunkContext* ctx) override;
  int AioGetPoolsCap(AioGetPoolsCapContext* ctx) override;
  int AioDeleteChunk(AioDeleteChunkContext* ctx) override;
  int AioSealChunk(AioSealChunkContext* ctx) override;
  int AioQueryChunk(AioQueryChunkContext* ctx) override;
  int AioSetChunkAttr(AioSetChunkAttrContext* ctx) override;
  int AioReadChunk(AioReadChunkContext* ctx) override;
  int AioAppendChunk(AioAppendChunkContext* ctx) override;
  bool SubmitAsyncJob(Job* job) override;
  bool SubmitAsyncManageJob(Job* job) override;

 private:
  // Queues a job for the working thread: 0, or -1 (job freed, never run).
  int SubmitJob(Job* job);
  // Runs a deal operation of `ctx` on the working thread.
  template <typename Ctx>
  int Submit(void (SafeChunkClientImpl::*deal)(Ctx*), Ctx* ctx);
  // Runs every queued job, then one engine step; the work done.
  uint32_t Process();
  void WorkingLoop();
  // Wakes the working thread when it announced that it may sleep.
  void Wake();
  // True (after an error log) when called on the working thread, where a synchronous wait never ends.
  bool OnWorkingThread(const char* operation) const;

  template <typename Ctx>
  void Deal(int r, Ctx* ctx);
  void DealAioListPoolsInfo(AioListPoolsInfoContext* ctx);
  void DealAioOpenPool(AioOpenPoolContext* ctx);
  void DealAioAllocChunk(AioAllocChunkContext* ctx);
  void DealAioGetPoolsCap(AioGetPoolsCapContext* ctx);
  void DealAioDeleteChunk(AioDeleteChunkContext* ctx);
  void DealAioSealChunk(AioSealChunkContext* ctx);
  void DealAioQueryChunk(AioQueryChunkContext* ctx);
  void DealAioReadChunk(AioReadChunkContext* ctx);
  void DealAioAppendChunk(AioAppendChunkContext* ctx);
  void DealAioSetChunkAttr(AioSetChunkAttrContext* ctx);

  // Any thread pushes, the working thread pops.
  boost::lockfree::queue<Job*> jobs_;
  std::atomic<bool> is_stoped_{true};
  std::atomic<bool> accepting_{true};     // false once the working thread stops taking jobs
  std::atomic<bool> dropping_{false};     // queued operations complete with -1 instead of running
  std::atomic<int32_t> submitting_{0};    // submitters between their accepting_ check and their push
  std::atomic<int32_t> has_job_{0};

  std::mutex job_mutex_;  // guards the has_job_ changes tied to a wait or a signal
  std::condition_variable job_cond_;

  std::thread worker_;  // started last by the constructor
  std::atomic<std::thread::id> worker_id_{};
};

class SafeChunkClient {
 public:
  SafeChunkClient() = default;
  // Stops the client (see the file comment).
  ~SafeChunkClient();
  SafeChunkClient(const SafeChunkClient&) = delete;
  SafeChunkClient& operator=(const SafeChunkClient&) = delete;

  // Starts the engine over the process options' chunk-master addresses and returns 0 without waiting
  // for it (see SafeChunkClientImpl).
  int Init();

  int ListPoolsInfo(std::vector<PoolInfo>* pools);
  int GetCapicityInfo(const std::vector<uint32_t>& pool_ids, CapicityInfo* info);
  int AllocChunk(uint64_t pool_id, uint32_t count, std::vector<uint64_t>* chunk_ids);
  int OpenPool(uint64_t pool_id, PoolInfo* info);
  int OpenPool(uint64_t pool_id);
  int DeleteChunk(uint64_t chunk_id);
  int SealChunk(uint64_t chunk_id, uint32_t length);
  // On success also the sealed length; untouched otherwise.
  int SealChunk(uint64_t chunk_id, uint32_t length, uint32_t* sealed_length);
  int QueryChunk(uint64_t chunk_id, ChunkInfo* info);
  int ReadChunk(uint64_t chunk_id, uint32_t offset, uint32_t length, bool flag, common::IOSlice* data,
                common::IOSlice* meta);
  int AppendChunk(uint64_t chunk_id, const common::IOSlice& data, const common::IOSlice& meta,
                  uint32_t* chunk_len);
  int SetChunkAttr(uint64_t chunk_id, std::map<std::string, std::string> attrs);

  int AioListPoolsInfo(AioListPoolsInfoContext* ctx);
  int AioOpenPool(AioOpenPoolContext* ctx);
  int AioAllocChunk(AioAllocChunkContext* ctx);
  int AioGetPoolsCap(AioGetPoolsCapContext* ctx);
  int AioDeleteChunk(AioDeleteChunkContext* ctx);
  int AioSealChunk(AioSealChunkContext* ctx);
  int AioQueryChunk(AioQueryChunkContext* ctx);
  int AioSetChunkAttr(AioSetChunkAttrContext* ctx);
  int AioReadChunk(AioReadChunkContext* ctx);
  int AioAppendChunk(AioAppendChunkContext* ctx);

 private:
  SafeChunkClientImpl* impl_ = nullptr;  // owned; created by Init
};

}  // namespace cc
}  // namespace store
}  // namespace tarn
}  // namespace quarn
