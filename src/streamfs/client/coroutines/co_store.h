// The stream file-system client's chunk-store requests, one short-lived coroutine each: fill the chunk
// client's request record, submit it through the bridge, suspend until the completion resumes the
// coroutine (always as a queued job, never inside the callback), copy the results out, record the
// latency. Result: 0, or the chunk client's code with its sign turned (-12310 ends as 12310). A refused
// submission, or a request that cannot be filled (an append whose bytes cannot all be copied: 12300), ends at
// once with that code, nothing submitted, no latency recorded, the outputs untouched.
//
// A completion whose hand-over the environment refuses (its queue full) is resumed from an environment
// timer instead, so no completion is lost and each completion token is freed once.
//
// Thread safety: run on the client's polling thread, which also drives the bridge's completions.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/coroutine.h"
#include "streamfs/client/chunk_client_wrapper.h"
#include "tarn_log.h"

namespace quarn {
namespace tarn {
namespace streamfs {
namespace client {

template <typename Ctx, int (ChunkClientWrapper::*kSubmit)(Ctx*)>
class CoChunkClientFuncBase : public common::coroutine::CoroutineBase {
 public:
  CoChunkClientFuncBase(const cc_wrapper_ref_t& bridge, const std::string& name) : bridge_(bridge), name_(name) {}

  int CoEntry(std::weak_ptr<CoroutineBase> self) override;
  // 0, or the chunk client's (negative) code that ends the request before it is submitted.
  virtual int SetRequestParams(Ctx* /*ctx*/) { return 0; }
  virtual void DealResponse(Ctx* /*ctx*/) {}
  virtual std::string LogArguments() { return ""; }

  // The chunk client's completion callback.
  static void AioCallBack(Ctx* ctx);

 protected:
  cc_wrapper_ref_t bridge_;
  std::string name_;
  bool record_latency_ = false;
  const char* latency_counter_ = nullptr;
  unsigned sign_ = 0;
  Ctx ctx_;
  int result_ = 0;
};

class CoOpenPool_Store : public CoChunkClientFuncBase<store::cc::AioOpenPoolContext, &ChunkClientWrapper::AioOpenPool> {
 public:
  CoOpenPool_Store(const cc_wrapper_ref_t& bridge, uint32_t pool_id, store::cc::PoolInfo* info);
  int SetRequestParams(store::cc::AioOpenPoolContext* ctx) override;
  void DealResponse(store::cc::AioOpenPoolContext* ctx) override;
  std::string LogArguments() override { return "pool_id=" + std::to_string(pool_id_); }

 private:
  uint32_t pool_id_;
  store::cc::PoolInfo* info_;
};

class CoAllocChunk_Store
    : public CoChunkClientFuncBase<store::cc::AioAllocChunkContext, &ChunkClientWrapper::AioAllocChunk> {
 public:
  CoAllocChunk_Store(const cc_wrapper_ref_t& bridge, uint32_t pool_id, uint32_t count);
  int SetRequestParams(store::cc::AioAllocChunkContext* ctx) override;
  void DealResponse(store::cc::AioAllocChunkContext* ctx) override;
  std::string LogArguments() override;
  const std::vector<uint64_t>& chunk_ids() const { return chunk_ids_; }

 private:
  uint32_t pool_id_;
  uint32_t count_;
  std::vector<uint64_t> chunk_ids_;
};

class CoSealChunk_Store
    : public CoChunkClientFuncBase<store::cc::AioSealChunkContext, &ChunkClientWrapper::AioSealChunk> {
 public:
  CoSealChunk_Store(const cc_wrapper_ref_t& bridge, uint64_t chunk_id, uint32_t length, uint32_t* sealed_length);
  int SetRequestParams(store::cc::AioSealChunkContext* ctx) override;
  void DealResponse(store::cc::AioSealChunkContext* ctx) override;
  std::string LogArguments() override;

 private:
  uint64_t chunk_id_;
  uint32_t length_;
  uint32_t* sealed_length_;
};

class CoQueryChunk_Store
    : public CoChunkClientFuncBase<store::cc::AioQueryChunkContext, &ChunkClientWrapper::AioQueryChunk> {
 public:
  CoQueryChunk_Store(const cc_wrapper_ref_t& bridge, uint64_t chunk_id, uint32_t known_length, uint32_t* length,
                     bool* sealed);
  int SetRequestParams(store::cc::AioQueryChunkContext* ctx) override;
  void DealResponse(store::cc::AioQueryChunkContext* ctx) override;
  std::string LogArguments() override { return "chunk_id=" + std::to_string(chunk_id_); }

 private:
  uint64_t chunk_id_;
  uint32_t known_length_;
  uint32_t* length_;
  bool* sealed_;
};

class CoReadChunk_Store
    : public CoChunkClientFuncBase<store::cc::AioReadChunkContext, &ChunkClientWrapper::AioReadChunk> {
 public:
  CoReadChunk_Store(const cc_wrapper_ref_t& bridge, uint64_t chunk_id, uint32_t offset, uint32_t length, void* dest,
                    uint32_t* read_length);
  int SetRequestParams(store::cc::AioReadChunkContext* ctx) override;
  // Copies at most the requested length; reports the bytes the chunk client returned.
  void DealResponse(store::cc::AioReadChunkContext* ctx) override;
  std::string LogArguments() override;

 private:
  uint64_t chunk_id_;
  uint32_t offset_;
  uint32_t length_;
  void* dest_;
  uint32_t* read_length_;
};

class CoAppendChunk_Store
    : public CoChunkClientFuncBase<store::cc::AioAppendChunkContext, &ChunkClientWrapper::AioAppendChunk> {
 public:
  // `offset` is the chunk length the creator knows: the data must land there.
  CoAppendChunk_Store(const cc_wrapper_ref_t& bridge, uint64_t chunk_id, uint32_t offset, uint32_t length,
                      const void* data);
  int SetRequestParams(store::cc::AioAppendChunkContext* ctx) override;
  void DealResponse(store::cc::AioAppendChunkContext* ctx) override;
  std::string LogArguments() override;

 private:
  uint64_t chunk_id_;
  uint32_t offset_;
  uint32_t length_;
  const void* data_;
};

}  // namespace client
}  // namespace streamfs
}  // namespace tarn
}  // namespace quarn

