// Per-thread transport buffer domains behind IOSlice's block memory.
//
// The transport carves buffers from a domain without locking, so a domain is used by one thread at a
// time: the thread that holds its id. Each thread takes an id on its first allocation (or in its network
// set-up) and gives it back when it shuts its buffers down or ends. Every domain id has one return queue,
// made when the id is first handed out and kept for the life of the process: a buffer released on a
// thread that does not hold its domain goes into that queue, and the id's holder gives it back to the
// transport on its next poll, before its next allocation, at shut-down and when it ends. Buffers still
// out when a holder gives its id back wait in the queue for the id's next holder.
//
// Threading: TlsRdma is the calling thread's own state; g_rdma_buf_map is a concurrent map written when
// an id is first handed out and read by releasing threads. Queues are multi-producer, and only the id's
// holder pops.
#pragma once

#include <atomic>
#include <boost/lockfree/queue.hpp>
#include <cstddef>
#include <cstdint>
#include <libcuckoo/cuckoohash_map.hh>
#include <memory>

#include "network/transport/yv_transport.h"

namespace quarn {
namespace tarn {
namespace network {
namespace protocol {
namespace alloc {

// Memory for the return queues' nodes, cache-line aligned; throws std::bad_alloc like the queue's own
// allocator. The queue links its nodes through words that carry a counter in their upper bits, so no
// plain pointer to a node exists anywhere: every node block is also kept in a process-wide set while it
// is allocated, where a leak checker finds it.
void* AllocateQueueNodes(size_t bytes);
void FreeQueueNodes(void* p);

template <typename T>
struct QueueNodeAllocator {
  using value_type = T;
  QueueNodeAllocator() = default;
  template <typename U>
  QueueNodeAllocator(const QueueNodeAllocator<U>&) {}  // NOLINT: allocators convert implicitly
  T* allocate(size_t n) { return static_cast<T*>(AllocateQueueNodes(n * sizeof(T))); }
  void deallocate(T* p, size_t) { FreeQueueNodes(p); }
  template <typename U>
  bool operator==(const QueueNodeAllocator<U>&) const { return true; }
  template <typename U>
  bool operator!=(const QueueNodeAllocator<U>&) const { return false; }
};

// One domain id's return queue and the bytes of its buffers not yet given back to the transport.
struct DomainQueue {
  DomainQueue() : q(1024) {}
  boost::lockfree::queue<yv_buf_t*, boost::lockfree::allocator<QueueNodeAllocator<void>>> q;
  std::atomic<int64_t> pending{0};     // buffers pushed and not yet popped
  std::atomic<int64_t> used_bytes{0};  // changed by the id's holder only
};

using DomainQueueMap = libcuckoo::cuckoohash_map<int, std::shared_ptr<DomainQueue>>;
// Domain id -> its queue. Never shrinks; lives until the process ends.
DomainQueueMap& g_rdma_buf_map();

constexpr int32_t kNoDomain = -1;
constexpr int32_t kShutDown = -2;

// The calling thread's domain. Trivially destructible on purpose: buffer releases may still arrive
// from the thread's own exit hooks after its thread-exit clean-up ran. Constant-initialised (see the
// declaration of tls_rdma).
struct TlsRdma {
  int32_t domain_id;  // kNoDomain, kShutDown, or the held id
  DomainQueue* q;     // the held id's queue (owned by the map)

  // A buffer of at least `size` bytes from the held domain, or null.
  yv_buf_t* alloc_buf(size_t size);
  // Gives the buffer back: to the transport when this thread holds its domain, else to the domain's
  // queue.
  void free_buf(yv_buf_t* buf);
  void free_local_buf(yv_buf_t* buf);
  static void free_domain_buf(int domain, yv_buf_t* buf);
};

// Declared constant-initialised so that other files read it directly rather than through a wrapper that
// first calls a weak thread-local init hook (GCC's null-pointer check on that wrapper's result misfires).
#if defined(__clang__)
#define TARN_TLS_CONSTINIT [[clang::require_constant_initialization]]
#else
#define TARN_TLS_CONSTINIT __constinit
#endif
extern TARN_TLS_CONSTINIT thread_local TlsRdma tls_rdma;

// Takes a domain id, with the id's queue, for the calling thread: 0, or -1 when the thread already has
// one or has shut down, when no id is free, or without a buffer facade.
int init_tls_domain_id();
int ThreadInitialize();
// Gives the queued buffers of the held domain back to the transport.
void ThreadTick();
// Gives the queued buffers and the id back; the thread allocates from the heap afterwards.
void ThreadShutdown();
// Bytes of the held domain's buffers not yet given back to the transport (0 without a domain).
int64_t UsedBytes();

}  // namespace alloc
}  // namespace protocol
}  // namespace network
}  // namespace tarn
}  // namespace quarn
