// The process region handed to the transport.
#include "network/mempool/proxy_pool.h"

#include "common/buffer/aligned.h"
#include "common/error.h"
#include "network/common.h"
#include "tarn_log.h"

namespace quarn {
namespace tarn {
namespace network {
namespace mempool {

// Keeps one page-aligned allocation for the process and passes it to the transport as a single
// address and size. The calls go in the order Init, RegisterMemory, UnRegisterMemory, Clear, and
// inited_ gates each of them. RegisterMemory leaves its id in mr_id_, which is what
// UnRegisterMemory later gives back. Clear does not unregister by itself.
ProxyPool* ProxyPool::Get() {
  static ProxyPool pool;
  return &pool;
}

int ProxyPool::Init(int64_t size) {
  // Checked before the size, so a repeated call returns 0 even with a size that a first call would
  // refuse.
  if (inited_) {
    TARN_LOG(network_logger, info) << "hava inited already. please do not init repeatly"
                                   << ", pool size: " << pool_size_;
    return 0;
  }
  if (size < 1) {
    TARN_LOG(network_logger, error) << "invalid pool size: " << size;
    return -error::kNetParameterIsWrong;
  }
  pool_size_ = size;
  region_base_ = common::AlignedAlloc(4096, static_cast<size_t>(size));
  if (region_base_ == nullptr) {
    TARN_LOG(network_logger, error) << "malloc failed, pool size: " << size;
    return -error::kNoMemoryAvailable;
  }
  // Set only once the memory is there, so after a failed allocation Init can be tried again,
  // perhaps with a smaller size.
  inited_ = true;
  TARN_LOG(network_logger, info) << "malloc success, region_base_: " << region_base_
                                 << ", pool size: " << size;
  return 0;
}

int ProxyPool::RegisterMemory() {
  if (!inited_) {
    TARN_LOG(network_logger, info) << "the proxy is not inited yet.";
    return -error::kNetProxyPoolIsNotInitYet;
  }
  TransportInterface* t = TransportInterface::Get();
  if (t == nullptr) {
    TARN_LOG(network_logger, error) << "transport not initialized!";
    return -error::kNetIsNotInited;
  }
  mr_id_ = t->RegisterMems(region_base_, static_cast<uint64_t>(pool_size_));
  // A refusal leaves inited_ and the region as they were: RegisterMemory may be called again
  // without another Init, and Clear still frees the memory.
  if (mr_id_ < 0) {
    TARN_LOG(network_logger, error) << "register failed, region_base_:" << region_base_
                                    << ", pool size: " << pool_size_;
    return -error::kNetRegisterMemoryFailed;
  }
  TARN_LOG(network_logger, info) << "register success, region_base_:" << region_base_
                                 << ", pool size:" << pool_size_ << ", mr id:" << mr_id_;
  return 0;
}

void ProxyPool::UnRegisterMemory() {
  if (!inited_) {
    TARN_LOG(network_logger, info) << "the proxy is not inited yet.";
    return;
  }
  TransportInterface* t = TransportInterface::Get();
  if (t == nullptr) {
    TARN_LOG(network_logger, error) << "transport not initialized!";
    return;
  }
  t->UnRegisterMems(mr_id_);
  TARN_LOG(network_logger, info) << "unregister success, mr id:" << mr_id_;
}

void ProxyPool::Clear() {
  if (!inited_) {
    TARN_LOG(network_logger, info) << "hava clear already or not init yet.";
    return;
  }
  TARN_LOG(network_logger, info) << "free success, region_base_: " << region_base_
                                 << ", pool size: " << pool_size_;
  if (region_base_ != nullptr) {
    common::AlignedFree(region_base_);
    region_base_ = nullptr;
  }
  // pool_size_ and mr_id_ keep their last values, so inited() tells whether they describe a live
  // region.
  inited_ = false;
}

}  // namespace mempool
}  // namespace network
}  // namespace tarn
}  // namespace quarn
