// Conversion between the transport's segment vectors (iovec, BufVectorT) and IOSlice, without copying
// where it can:
//
// - received messages: the receive buffers become slice pieces that keep the message alive through one
//   reference-counted memref::MemRef; when the last reference goes, the whole message (header segment
//   first) goes back to the transport with one ReturnMem, on the thread that received it;
// - outgoing messages: a slice becomes segments with adjacent pieces merged, after copying it into one
//   piece when it has more pieces than the transport takes;
// - plain views: segments wrapped as pieces that own nothing.
//
// Threading: slices made here may be shared and dropped on any thread. The transport takes a received
// message back only on the thread that received it (its worker): a last reference dropped elsewhere
// queues the message for that thread, which returns it in ReturnDroppedMessages (its poll and clean-up
// hooks run it) or when it ends. The counters and the conversion scratch space are per thread.
#pragma once

#include <sys/uio.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "common/buffer/ioslice.h"

namespace quarn {
namespace tarn {
namespace network {
namespace memref {

// Per-thread counters of received message memory.
struct BufStat {
  uint64_t received_count = 0;  // messages wrapped on this thread
  uint64_t returned_count = 0;  // messages handed back on this thread
  uint64_t received_bytes = 0;
  uint64_t returned_bytes = 0;
};

class DroppedQueue;

// One received message, shared by the slice pieces over its data segments. Made by IoVecToIoSlice on
// the receiving thread, deleted by its last DecRef (or, when that runs on another thread, by the
// receiving thread's next ReturnDroppedMessages).
class MemRef {
 public:
  static constexpr int kMaxSegments = 16;  // the header and at most 15 data segments

  // Count 1. header_iov must not be null; at most 15 data segments.
  MemRef(const iovec* data_iov, int data_iov_num, const iovec* header_iov);
  MemRef(const MemRef&) = delete;
  MemRef& operator=(const MemRef&) = delete;

  void AddRef(int32_t n) { ref_count.fetch_add(n, std::memory_order_relaxed); }
  // Drops one reference; the last one hands the message back (now, or queued for the receiving thread).
  void DecRef();
  // DecRef of `ref` when it is not null: the release function of the slice pieces.
  static void Dec(void* ref);
  // The calling thread's counters never show more returned than received.
  static void AssertStat();

  iovec bufs[kMaxSegments] = {};  // the header segment, then the data segments, as delivered
  int32_t buf_num = 0;
  uint64_t total_bytes = 0;
  std::atomic<int32_t> ref_count{1};
  int32_t alloc_tid = 0;  // kernel id of the receiving thread

  static thread_local BufStat tls_stat;

 private:
  friend class DroppedQueue;
  // On the receiving thread: counts, hands the segments to the transport and deletes this.
  void Return();

  std::shared_ptr<DroppedQueue> owner_queue_;  // the receiving thread's queue
};

// The receive path's own reference to a message: keeps it (its header above all) readable until
// released, whatever becomes of the data slice, which may be empty or dropped at once. Move-only;
// releasing on another thread than the receiving one is allowed.
class MemRefHold {
 public:
  MemRefHold() = default;
  ~MemRefHold() { Release(); }
  MemRefHold(MemRefHold&& other) noexcept : ref_(other.ref_) { other.ref_ = nullptr; }
  MemRefHold& operator=(MemRefHold&& other) noexcept;
  MemRefHold(const MemRefHold&) = delete;
  MemRefHold& operator=(const MemRefHold&) = delete;

  void Release();
  // Null when the message was refused (and returned at once) or the hold was released.
  MemRef* get() const { return ref_; }
  void Reset(MemRef* ref);

 private:
  MemRef* ref_ = nullptr;
};

}  // namespace memref

// A view of n segments as pieces that own nothing: the caller keeps the memory alive and unchanged
// while the slice or anything shared from it lives. Empty for a null iov or n <= 0.
common::IOSlice IoVecToIoSlice(const iovec* iov, int n);
// The data segments of a received message as a slice that owns the whole message (header included):
// the message goes back to the transport when the slice and every slice shared from it are gone. With
// a null header the plain view above. A message of more than 15 data segments is logged and returned
// to the transport at once; the slice is then empty.
common::IOSlice IoVecToIoSlice(const iovec* data, int n, const iovec* header);
// The same, with a reference of the caller's own in *hold (left empty for a refused message).
common::IOSlice IoVecToIoSlice(const iovec* data, int n, const iovec* header, memref::MemRefHold* hold);

// Appends one contiguous copy of src to *dst (nothing for an empty src); false when the copy's memory
// cannot be had (the transport's buffers are used up).
bool CopySlice(const common::IOSlice& src, common::IOSlice* dst);
// Appends the slice's areas, adjacent ones merged, to *out, behind what it holds. When they are more
// than the transport takes for one message (GetIoMaxSge), or when a block of the slice is heap memory
// (made by a thread without a transport buffer domain, which the transport cannot read), *slice is
// first replaced by one contiguous copy in the calling thread's buffers. The segments point into
// *slice, which must stay alive and unchanged while they are used.
// 0, or -11825 when the copy cannot have its memory (*slice and *out then untouched).
int IOSliceToIoVec(common::IOSlice* slice, std::vector<iovec>* out);
// The slice's non-empty areas in order, each joined to the previous one when it starts where that ends.
void MergeContiguousPieces(const common::IOSlice& slice, std::vector<common::IOPiece>* pieces);

memref::BufStat GetTlsBufStat();
// Folds the returned counters into the received ones: afterwards the received counters tell what the
// thread holds and has not handed back.
void ResetTlsBufStat();
// Hands back the calling thread's received messages whose last reference was dropped on other threads.
void ReturnDroppedMessages();

}  // namespace network
}  // namespace tarn
}  // namespace quarn
