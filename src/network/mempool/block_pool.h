// BlockPool: a per-thread supply of equal, pre-registered memory blocks for the data path. Each pool owns
// one region, allocated and registered with the transport when its thread sets up the network, cut into
// blocks that go out oldest first and come back to the end of the queue, without locks.
//
// Every IO thread has two pools, made on its first call and kept in thread-local storage:
// - head pool: 8192 blocks of 256 bytes (2 MiB), requests up to 128 bytes, access flags 2; the protocol
//   client takes each request's header segment from it. Only the first 128 bytes of a block are handed
//   out: the transport uses the rest of its 256-byte meta block for its own descriptors.
// - data pool: 8192 blocks of 32768 bytes (256 MiB), access flags 8.
//
// Contract: a block is used by the thread whose pool gave it out and given back to that pool once; the
// pool does not notice a double return. A pool's region stays allocated and registered until Clear, which
// its thread runs before it ends. g_region_vec records the region of every pool between Init and Clear
// with its thread, so that a block given back on the wrong thread can be traced to its owner in the log.
// Clear drops the record with the region: once freed, the memory may become another thread's region, and
// a stale record would name the dead pool's thread as its owner.
#pragma once

#include <cstdint>
#include <deque>
#include <ostream>

#include "common/error.h"
#include "common/shared_spin_lock.h"

namespace quarn {
namespace tarn {
namespace network {
namespace mempool {

struct Region {
  void* start = nullptr;
  uint64_t size = 0;
  int32_t mr_id = 0;
  int64_t tid = 0;  // kernel id of the thread that made the region
  int32_t access_flags = 0;
};

// The regions of the pools that are set up, oldest first. Thread safety: every operation takes the spin
// lock.
class RegionVec {
 public:
  void Push(const Region& region);
  // Drops the record of the region that starts at `start` (regions of live pools never share a start).
  void Remove(const void* start);
  // tid of the oldest record whose range holds addr; 0 when none does.
  int64_t GetTid(const void* addr);
  void Clear();
  size_t Size();

 private:
  common::SharedSpinLock lock_;
  std::deque<Region> regions_;  // guarded by lock_
};

extern RegionVec g_region_vec;

// Written over the first two bytes of a returned block (where a header keeps its magic).
constexpr uint16_t kInitMagic = 0x2516;

class BlockPool {
 public:
  BlockPool(int block_size, int capacity, int max_alloc_size, int access_flags);
  BlockPool(const BlockPool&) = delete;
  BlockPool& operator=(const BlockPool&) = delete;

  // The calling thread's pools, made on its first call.
  static BlockPool* GetHeadPool();
  static BlockPool* GetDataPool();

  // Allocates, registers and queues every block: 0; -11839 without a transport facade; -11001 without
  // memory; -11809 when the transport refuses (memory released). A second Init returns 0.
  int Init();
  // The oldest idle block in *addr, `size` in *len: 0; -11807 before Init; -11810 above the largest
  // request; -11825 when no block is idle. The block is not cleared.
  common::Error GetMem(int64_t size, void** addr, int64_t* len);
  // Queues a block of this pool at the back: 0; -11807 before Init; -11810 for an address that is not a
  // block start of this pool's region (logged with the owner thread of the address).
  common::Error ReturnMem(void* addr);
  // Unregisters (when the transport is still there) and frees the region and drops its record from
  // g_region_vec; blocks still out are forgotten. Init may run again afterwards.
  void Clear();

  uint64_t Size() const { return idle_node_deque_.size(); }
  int Capacity() const { return capacity_; }
  const Region& region() const { return region_; }

  friend std::ostream& operator<<(std::ostream& os, const BlockPool& pool);

 private:
  struct IdleNode {
    void* start;
    int32_t size;
  };

  bool inited_ = false;
  const int32_t block_size_;
  const int32_t capacity_;
  const int32_t max_alloc_size_;
  const int64_t region_size_;
  const int32_t access_flags_;
  Region region_;
  std::deque<IdleNode> idle_node_deque_;
};

}  // namespace mempool
}  // namespace network
}  // namespace tarn
}  // namespace quarn
