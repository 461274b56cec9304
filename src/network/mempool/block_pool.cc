// Per-thread registered block pools and the record of their regions.
#include "network/mempool/block_pool.h"

#include <cstring>
#include <mutex>

#include "common/assertion.h"
#include "common/buffer/aligned.h"
#include "common/sysutils.h"
#include "network/common.h"
#include "tarn_log.h"

namespace quarn {
namespace tarn {
namespace network {
namespace mempool {

RegionVec g_region_vec;

void RegionVec::Push(const Region& region) {
  std::lock_guard<common::SharedSpinLock> lock(lock_);
  regions_.push_back(region);
}

void RegionVec::Remove(const void* start) {
  std::lock_guard<common::SharedSpinLock> lock(lock_);
  for (auto it = regions_.begin(); it != regions_.end(); ++it) {
    if (it->start == start) {
      regions_.erase(it);
      return;
    }
  }
}

int64_t RegionVec::GetTid(const void* addr) {
  const char* p = static_cast<const char*>(addr);
  std::lock_guard<common::SharedSpinLock> lock(lock_);
  for (const Region& r : regions_) {
    const char* start = static_cast<const char*>(r.start);
    if (p >= start && p < start + r.size) return r.tid;
  }
  return 0;
}

void RegionVec::Clear() {
  std::lock_guard<common::SharedSpinLock> lock(lock_);
  regions_.clear();
}

size_t RegionVec::Size() {
  std::lock_guard<common::SharedSpinLock> lock(lock_);
  return regions_.size();
}

BlockPool::BlockPool(int block_size, int capacity, int max_alloc_size, int access_flags)
    : block_size_(block_size),
      capacity_(capacity),
      max_alloc_size_(max_alloc_size),
      region_size_(static_cast<int64_t>(block_size) * capacity),
      access_flags_(access_flags) {}

BlockPool* BlockPool::GetHeadPool() {
  thread_local BlockPool pool(256, 8192, 128, 2);
  return &pool;
}

BlockPool* BlockPool::GetDataPool() {
  thread_local BlockPool pool(32768, 8192, 32768, 8);
  return &pool;
}

int BlockPool::Init() {
  if (inited_) {
    TARN_LOG(network_logger, info) << "the pool is inited already. please do not init repeatly.";
    return 0;
  }
  TransportInterface* t = TransportInterface::Get();
  if (t == nullptr) {
    TARN_LOG(network_logger, error) << "transport not initialized!";
    return -error::kNetIsNotInited;
  }
  void* start = common::AlignedAlloc(4096, static_cast<size_t>(region_size_));
  if (start == nullptr) {
    TARN_LOG(network_logger, error) << "Memory not enough!";
    return -error::kNoMemoryAvailable;
  }
  const int rc = t->RegisterMem(start, static_cast<uint64_t>(region_size_), access_flags_);
  if (rc < 0) {
    TARN_LOG(network_logger, error) << "register mem failed! error no: " << rc << ", mem addr: " << start
                                    << ", region_size: " << region_size_
                                    << ", access_flags: " << access_flags_;
    common::AlignedFree(start);
    return -error::kNetRegisterMemoryFailed;
  }
  region_ = Region{start, static_cast<uint64_t>(region_size_), rc, common::sysutils::GetTid(), access_flags_};
  g_region_vec.Push(region_);
  int64_t i = 0;
  for (; i < capacity_; ++i) {
    idle_node_deque_.push_back(IdleNode{static_cast<char*>(start) + i * block_size_, block_size_});
  }
  TARN_ASSERT(i * block_size_ == region_size_);
  TARN_LOG(network_logger, info) << "init block success. info: " << *this;
  inited_ = true;
  return 0;
}

common::Error BlockPool::GetMem(int64_t size, void** addr, int64_t* len) {
  if (!inited_) {
    TARN_LOG(network_logger, error) << "the pool is not inited! ";
    return common::Error(error::kNetBlockPoolIsNotInitYet);
  }
  if (size > max_alloc_size_) {
    TARN_LOG(network_logger, error) << "alloc failed! size: " << size
                                    << " is larger than block size: " << max_alloc_size_;
    return common::Error(error::kNetParameterIsWrong);
  }
  if (idle_node_deque_.empty()) {
    TARN_LOG(network_logger, warning) << "block pool is empty. ";
    return common::Error(error::kNetBlockPoolIsEmpty);
  }
  const IdleNode node = idle_node_deque_.front();
  TARN_ASSERT(node.start >= static_cast<char*>(region_.start));
  TARN_ASSERT(node.start < static_cast<char*>(region_.start) + region_.size);
  idle_node_deque_.pop_front();
  *addr = node.start;
  TARN_LOG(network_logger, debug) << "alloc success. addr : " << node.start << ", len : " << size
                                  << ", now block pool info : " << *this;
  *len = size;
  return common::Error();
}

common::Error BlockPool::ReturnMem(void* addr) {
  if (!inited_) {
    TARN_LOG(network_logger, error) << "the pool is not inited! ";
    return common::Error(error::kNetBlockPoolIsNotInitYet);
  }
  const uintptr_t a = reinterpret_cast<uintptr_t>(addr);
  const uintptr_t start = reinterpret_cast<uintptr_t>(region_.start);
  if (a < start || a >= start + region_.size || (a - start) % static_cast<uintptr_t>(block_size_) != 0) {
    const int64_t owner = g_region_vec.GetTid(addr);
    if (owner != region_.tid) {
      TARN_LOG(network_logger, error)
          << "thread id is not match. return's buf tid: " << owner << " now tid: " << region_.tid;
    }
    TARN_LOG(network_logger, error) << "the buf address is not belong to region, return addr : " << addr
                                    << " region addr: " << region_.start << " region size: " << region_.size;
    return common::Error(error::kNetParameterIsWrong);
  }
  const uint16_t magic = kInitMagic;
  memcpy(addr, &magic, sizeof(magic));
  idle_node_deque_.push_back(IdleNode{addr, block_size_});
  TARN_LOG(network_logger, debug) << "return head mem success. addr : " << addr
                                  << ", now block pool info : " << *this;
  return common::Error();
}

void BlockPool::Clear() {
  if (!inited_) {
    TARN_LOG(network_logger, error) << "the pool is not inited! ";
    return;
  }
  TARN_LOG(network_logger, info) << "clear region pool. mr_id : " << region_.mr_id
                                 << ", addr : " << region_.start;
  if (TransportInterface* t = TransportInterface::Get()) {
    t->UnRegisterMem(region_.mr_id);
  } else {
    TARN_LOG(network_logger, warning)
        << "transport already gone; region " << region_.mr_id << " not unregistered";
  }
  // The record goes with the memory: a record left behind would map addresses into a freed region.
  g_region_vec.Remove(region_.start);
  common::AlignedFree(region_.start);
  region_.start = nullptr;
  idle_node_deque_.clear();
  inited_ = false;
}

std::ostream& operator<<(std::ostream& os, const BlockPool& pool) {
  return os << " head region { addr: " << pool.region_.start << ", len: " << pool.region_.size
            << ", mr_id: " << pool.region_.mr_id << ", thread id: " << pool.region_.tid
            << ", access_flags: " << pool.region_.access_flags
            << ", idle_node_deque size: " << pool.idle_node_deque_.size() << " } " << std::endl;
}

}  // namespace mempool
}  // namespace network
}  // namespace tarn
}  // namespace quarn
