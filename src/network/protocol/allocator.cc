// Per-thread buffer domains and their return queues.
#include "network/protocol/allocator.h"

#include <cstdlib>
#include <mutex>
#include <new>
#include <unordered_set>

#include "common/assertion.h"
#include "common/buffer/ioslice.h"
#include "network/common.h"
#include "tarn_log.h"

namespace quarn {
namespace tarn {
namespace network {
namespace protocol {
namespace alloc {

TARN_TLS_CONSTINIT thread_local TlsRdma tls_rdma = {kNoDomain, nullptr};

DomainQueueMap& g_rdma_buf_map() {
  // Never destroyed: releases may come from threads that outlive static destruction.
  static DomainQueueMap* map = new DomainQueueMap();
  return *map;
}

namespace {

constexpr size_t kCacheLine = 64;

struct NodeBlocks {
  std::mutex mu;
  std::unordered_set<void*> blocks;  // guarded by mu
};

NodeBlocks& AllNodeBlocks() {
  // Never destroyed, like the queues whose nodes it holds.
  static NodeBlocks* blocks = new NodeBlocks();
  return *blocks;
}

}  // namespace

void* AllocateQueueNodes(size_t bytes) {
  const size_t rounded = (bytes + kCacheLine - 1) / kCacheLine * kCacheLine;
  void* p = aligned_alloc(kCacheLine, rounded);
  if (p == nullptr) throw std::bad_alloc();
  NodeBlocks& all = AllNodeBlocks();
  try {
    std::lock_guard<std::mutex> lock(all.mu);
    all.blocks.insert(p);
  } catch (...) {
    free(p);
    throw;
  }
  return p;
}

void FreeQueueNodes(void* p) {
  if (p == nullptr) return;
  NodeBlocks& all = AllNodeBlocks();
  {
    std::lock_guard<std::mutex> lock(all.mu);
    all.blocks.erase(p);
  }
  free(p);
}

namespace {

// The id's queue, made the first time the id is handed out.
DomainQueue* QueueOf(int id) {
  DomainQueueMap& map = g_rdma_buf_map();
  std::shared_ptr<DomainQueue> q;
  if (map.find(id, q)) return q.get();
  map.insert(id, std::make_shared<DomainQueue>());
  map.find(id, q);
  return q.get();
}

// Pops every queued buffer of the held domain and gives it back.
void DrainHeld() {
  DomainQueue* q = tls_rdma.q;
  yv_buf_t* buf = nullptr;
  while (q->q.pop(buf)) {
    q->pending.fetch_sub(1, std::memory_order_relaxed);
    tls_rdma.free_local_buf(buf);
  }
}

// Gives the thread's domain up when the thread ends. The thread's cached slice blocks go back first,
// while it still holds their domain.
struct ThreadExitGuard {
  ~ThreadExitGuard() {
    if (tls_rdma.domain_id < 0) return;
    common::ioslice::remove_tls_block_chain();
    ThreadShutdown();
  }
};

}  // namespace

yv_buf_t* TlsRdma::alloc_buf(size_t size) {
  TARN_ASSERT(domain_id >= 0);
  const uint64_t user_tag = static_cast<uint32_t>(domain_id);
  yv_buf_t* buf = BufInterface::Get()->GetBuf(domain_id, static_cast<uint32_t>(size), user_tag);
  if (buf == nullptr) return nullptr;
  TARN_ASSERT(buf->len >= size);
  TARN_ASSERT(buf->user_tag == user_tag);
  q->used_bytes.fetch_add(buf->len, std::memory_order_relaxed);
  return buf;
}

void TlsRdma::free_buf(yv_buf_t* buf) {
  const int32_t buf_domain = static_cast<int32_t>(static_cast<uint32_t>(buf->user_tag));
  TARN_ASSERT(buf_domain >= 0);
  if (buf_domain == domain_id) {
    free_local_buf(buf);
  } else {
    free_domain_buf(buf_domain, buf);
  }
}

void TlsRdma::free_local_buf(yv_buf_t* buf) {
  TARN_ASSERT(buf);
  const uint32_t len = buf->len;
  BufInterface::Get()->PutBuf(buf);
  q->used_bytes.fetch_sub(len, std::memory_order_relaxed);
}

void TlsRdma::free_domain_buf(int domain, yv_buf_t* buf) {
  std::shared_ptr<DomainQueue> q;
  if (!g_rdma_buf_map().find(domain, q)) {
    // Every id that tagged a buffer got its queue when it was handed out.
    TARN_LOG_LIMIT(network_logger, error, 10, 1)
        << "no return queue for domain " << domain << "; buffer " << buf << " is not given back";
    return;
  }
  q->pending.fetch_add(1, std::memory_order_release);
  q->q.push(buf);
}

int init_tls_domain_id() {
  if (tls_rdma.domain_id != kNoDomain) return -1;
  BufInterface* b = BufInterface::Get();
  if (b == nullptr) return -1;
  const int id = b->AllocDomainId();
  if (id < 0) return -1;
  tls_rdma.q = QueueOf(id);
  tls_rdma.domain_id = id;
  thread_local ThreadExitGuard exit_guard;
  (void)exit_guard;
  return 0;
}

int ThreadInitialize() { return init_tls_domain_id(); }

void ThreadTick() {
  if (tls_rdma.domain_id < 0) return;
  if (tls_rdma.q->pending.load(std::memory_order_acquire) <= 0) return;
  if (BufInterface::Get() == nullptr) return;
  DrainHeld();
}

void ThreadShutdown() {
  if (tls_rdma.domain_id < 0) return;
  if (BufInterface* b = BufInterface::Get()) {
    DrainHeld();
    b->FreeDomainId(tls_rdma.domain_id);
  }
  tls_rdma.domain_id = kShutDown;
  tls_rdma.q = nullptr;
}

int64_t UsedBytes() {
  return tls_rdma.q == nullptr ? 0 : tls_rdma.q->used_bytes.load(std::memory_order_relaxed);
}

}  // namespace alloc
}  // namespace protocol
}  // namespace network
}  // namespace tarn
}  // namespace quarn
