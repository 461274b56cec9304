// IOSlice's block allocator over the transport's buffer domains, and the per-thread hooks.
#include "network/protocol/env.h"

#include <fmt/format.h>

#include <cstdint>
#include <cstdlib>

#include "common/assertion.h"
#include "common/buffer/ioslice.h"
#include "common/error.h"
#include "network/common.h"
#include "network/protocol/allocator.h"
#include "network/utils/conversion.h"
#include "tarn_log.h"

namespace quarn {
namespace tarn {
namespace network {
namespace protocol {

namespace {

// Heap memory is at least 16-byte aligned and a yv_buf_t pointer-aligned: bit 0 marks the heap.
constexpr uintptr_t kHeapMark = 1;

void* HeapBuf(size_t size, void** handle) {
  void* mem = malloc(size);
  if (mem == nullptr) return nullptr;
  *handle = reinterpret_cast<void*>(reinterpret_cast<uintptr_t>(mem) | kHeapMark);
  return mem;
}

}  // namespace

void GlobalRdmaInitialize() { common::ioslice::set_handle_allocator(&AllocateBufDumpStat, &FreeBuf); }

int ThreadInitialize() { return alloc::ThreadInitialize(); }

void ThreadPoll() {
  alloc::ThreadTick();
  ReturnDroppedMessages();
}

void ThreadShutdown() {
  ReturnDroppedMessages();
  alloc::ThreadShutdown();
}

bool IsHeapHandle(const void* handle) { return (reinterpret_cast<uintptr_t>(handle) & kHeapMark) != 0; }

void* AllocateBuf(size_t size, void** handle) {
  TARN_ASSERT(size > 0);
  TARN_ASSERT(size < UINT32_MAX);
  alloc::TlsRdma& tls = alloc::tls_rdma;
  if (BufInterface::Get() != nullptr) {
    if (tls.domain_id == alloc::kNoDomain) {
      if (alloc::init_tls_domain_id() == 0) {
        TARN_LOG(network_logger, warning)
            << fmt::format("alloc buf in non-io thread, domain id: {}", tls.domain_id);
      } else {
        TARN_LOG_LIMIT(network_logger, error, 10, 1)
            << fmt::format("failed to init tls domain id: {}", tls.domain_id);
      }
    } else {
      alloc::ThreadTick();
    }
    if (tls.domain_id >= 0) {
      if (yv_buf_t* buf = tls.alloc_buf(size)) {
        *handle = buf;
        return buf->addr;
      }
      // The thread's registered memory is used up: refused (the slice operation fails for its caller,
      // the process stays).
      TARN_LOG_LIMIT(network_logger, error, 10, 1) << "no transport buffer for " << size
                                                   << " bytes (domain id: " << tls.domain_id
                                                   << "); allocation refused";
      return nullptr;
    }
    // Kept: a thread that can hold no domain (none free, or it shut its buffers down: RPC workers, threads
    // whose network ended) keeps working on heap memory instead of null and the end of the process: there
    // are 64 domain ids, and RPC workers and event-loop hand-overs add threads while handlers wait on peers,
    // so peers' slowness would end the process. Heap blocks never reach an RDMA send unregistered: the
    // send path copies them into registered memory first (conversion.cc).
    TARN_LOG_LIMIT(network_logger, warning, 10, 1)
        << "no transport buffer for " << size << " bytes (domain id: " << tls.domain_id << "); heap memory instead";
  }
  return HeapBuf(size, handle);
}

void FreeBuf(void* handle) {
  if (handle == nullptr) return;
  if (IsHeapHandle(handle)) {
    free(reinterpret_cast<void*>(reinterpret_cast<uintptr_t>(handle) & ~kHeapMark));
    return;
  }
  // Without the facade the transport has exited and its buffer memory is gone.
  if (BufInterface::Get() == nullptr) return;
  alloc::tls_rdma.free_buf(static_cast<yv_buf_t*>(handle));
}

void* AllocateBufDumpStat(size_t size, void** handle) {
  void* mem = AllocateBuf(size, handle);
  if (mem == nullptr) TARN_LOG(network_logger, error) << DumpBufStats();
  return mem;
}

int DumpBuf(yv_buf_stats_t* stats) {
  BufInterface* b = BufInterface::Get();
  return b == nullptr ? -error::kNetIsNotInited : b->DumpBuf(stats);
}

int DumpBuf() {
  yv_buf_stats_t stats = {};
  return DumpBuf(&stats);
}

std::string DumpBufStats() {
  yv_buf_stats_t stats = {};
  DumpBuf(&stats);
  char worker[8192] = {};
  if (TransportInterface* t = TransportInterface::Get()) t->YvDumpWorkerStat(worker, sizeof(worker) - 1);
  return fmt::format(
      "allocate buf failed. IOSlice.memory={}. yv_buf_stats: cur_used={}, max_used={}. "
      "worker_stats: {}.",
      common::IOSlice::block_memory(), stats.cur_used, stats.max_used, worker);
}

}  // namespace protocol
}  // namespace network
}  // namespace tarn
}  // namespace quarn
