// ProxyPool: the one large memory region that the network layer allocates at process set-up and hands
// to the transport as a whole (RegisterMems). The transport lays its receive header buffers, receive
// data buffers and its own buffer area over it; the network layer never carves it itself.
//
// Thread safety: none; only process set-up and clean-up drive it, one thread at a time.
#pragma once

#include <cstdint>

namespace quarn {
namespace tarn {
namespace network {
namespace mempool {

class ProxyPool {
 public:
  // The process's instance; never null.
  static ProxyPool* Get();

  // Allocates `size` bytes (4096-aligned, untouched). 0; -11810 for a size below 1; -11001 when memory
  // is short. A second Init keeps the first region and returns 0.
  int Init(int64_t size);
  // Registers the whole region with the transport: 0; -11808 before Init; -11839 without a transport
  // facade; -11809 when the transport refuses (mr_id() then holds its code).
  int RegisterMemory();
  // Unregisters the region's three transport regions; logs only when there is nothing to unregister.
  void UnRegisterMemory();
  // Frees the region (unregister it first).
  void Clear();

  void* region_base() const { return region_base_; }
  int32_t mr_id() const { return mr_id_; }
  int64_t pool_size() const { return pool_size_; }
  bool inited() const { return inited_; }

 private:
  void* region_base_ = nullptr;
  int32_t mr_id_ = 0;
  int64_t pool_size_ = 0;
  bool inited_ = false;
};

}  // namespace mempool
}  // namespace network
}  // namespace tarn
}  // namespace quarn
