// CoStreamFsClientBRPCCallBase: every remote call of the stream file-system client (file-system masters
// and metadata servers) as a coroutine on the client's polling thread. Over the common call coroutine
// it adds the channels (one per server address, kept in a per-thread cache while the
// sfs_client_enable_brpc_channel_cache setting is on), the call frame (PreEntry before, PostEntry after
// with the result) and an optional latency sample in microseconds into a per-thread counter.
//
// Time-outs: sfs_client_brpc_timeout_ms and sfs_client_brpc_connect_timeout_ms; 0 takes the chunk
// client's chunk-master time-out (the RPC runtime reads 0 as "no time-out", and a silent server would
// then hold a call for good); every value is clamped to 1..2^31-1 ms.
//
// Thread safety: the caches are thread-local; a call runs on one thread from start to end.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "common/coroutine_brpc.h"
#include "rpc/channel.h"
#include "streamfs/client/client_configs.h"
#include "streamfs/client/perf.h"
#include "tarn_log.h"

namespace quarn {
namespace tarn {
namespace streamfs {
namespace client {

using ChannelCache = std::map<std::string, std::shared_ptr<rpc::Channel>>;

// The calling thread's cache of channels by server address.
ChannelCache& GetChanelCache();
// A time-out setting as the channel takes it: 0 becomes `fallback_ms`, then 1..2^31-1.
int32_t ChannelTimeoutMs(uint64_t configured_ms, int64_t fallback_ms);
// The chunk client's chunk-master time-out, the fallback of a 0 time-out.
int64_t ChunkMasterTimeoutMs();

template <auto kMethod>
class CoStreamFsClientBRPCCallBase : public common::coroutine::BRPCCallCoroutineBase<kMethod> {
  using Base = common::coroutine::BRPCCallCoroutineBase<kMethod>;

 public:
  explicit CoStreamFsClientBRPCCallBase(const std::string& addr) : Base(addr) {}

  int CoEntry(std::weak_ptr<common::coroutine::CoroutineBase> self) override {
    PreEntry();
    const auto start = std::chrono::steady_clock::now();
    const int result = Base::CoEntry(std::move(self));
    if (perf_enabled) {
      const auto us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
      PerfCounter<uint64_t>* counter = ThreadPerf::GetInstance()->GetCounter(perf_counter_name);
      if (counter != nullptr) counter->Put(static_cast<uint64_t>(us.count()));
    }
    PostEntry(result);
    return result;
  }

  std::shared_ptr<rpc::Channel> GetChannel(const std::string& addr) override {
    const bool cached = ClientConfigs::GetInstance()->configs->sfs_client_enable_brpc_channel_cache;
    if (cached) {
      ChannelCache& cache = ChanelCache();
      const auto found = cache.find(addr);
      if (found != cache.end()) {
        TARN_LOG(streamfsclient_logger, trace) << "BRPC Channel cache matched. addr='" << addr << "'";
        return found->second;
      }
    }
    std::shared_ptr<rpc::Channel> channel = CreateNewChanel(addr);
    if (channel != nullptr && cached) ChanelCache()[addr] = channel;
    return channel;
  }

  std::shared_ptr<rpc::Channel> CreateNewChanel(const std::string& addr) {
    rpc::ChannelOptions options;
    options.connect_timeout_ms = ConnectTimeout();
    options.timeout_ms = ReqTimeout();
    options.max_retry = MaxRetry();
    options.connection_type = "single";
    auto channel = std::make_shared<rpc::Channel>();
    const int r = channel->Init(addr, &options);
    if (r != 0) {
      TARN_LOG(streamfsclient_logger, warning) << "Init BRPC channel failed with r=" << r << ". server_addr=" << addr;
      return nullptr;
    }
    TARN_LOG(streamfsclient_logger, trace) << "Create new BRPC Channel. addr='" << addr << "'";
    return channel;
  }

  virtual void PreEntry() = 0;
  virtual void PostEntry(int result) = 0;
  virtual ChannelCache& ChanelCache() { return GetChanelCache(); }
  virtual int ReqTimeout() {
    return ChannelTimeoutMs(ClientConfigs::GetInstance()->configs->sfs_client_brpc_timeout_ms, ChunkMasterTimeoutMs());
  }
  virtual int ConnectTimeout() {
    return ChannelTimeoutMs(ClientConfigs::GetInstance()->configs->sfs_client_brpc_connect_timeout_ms,
                            ChunkMasterTimeoutMs());
  }
  virtual int MaxRetry() {
    return static_cast<int>(std::min<uint64_t>(ClientConfigs::GetInstance()->configs->sfs_client_brpc_max_retry,
                                               INT32_MAX));
  }

 protected:
  bool perf_enabled = false;
  const char* perf_counter_name = nullptr;
};

}  // namespace client
}  // namespace streamfs
}  // namespace tarn
}  // namespace quarn
