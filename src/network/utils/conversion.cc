// Received-message references, slice <-> segment conversion and the per-thread counters.
#include "network/utils/conversion.h"

#include <algorithm>
#include <mutex>

#include "common/assertion.h"
#include "common/error.h"
#include "common/sysutils.h"
#include "network/common.h"
#include "network/protocol/env.h"
#include "tarn_log.h"

namespace quarn {
namespace tarn {
namespace network {
namespace memref {

// The messages of one receiving thread whose last reference went on another thread. Any thread pushes;
// only the receiving thread pops. Once the receiving thread has ended (Close), a push is refused.
class DroppedQueue {
 public:
  // False leaves m with the caller. closed_ is read under the lock Close sets it under, so a
  // message is either queued before the closing, where the last Drain finds it, or refused; none
  // is left in a queue nobody empties.
  bool Push(MemRef* m) {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_) return false;
    items_.push_back(m);
    // Counted while the lock is held, so pending_ equals items_.size() whenever mu_ is free and
    // the subtraction in Drain cannot go below zero.
    pending_.fetch_add(1, std::memory_order_release);
    return true;
  }
  // Receiving thread only.
  void Drain() {
    // Keeps a poll with nothing queued from taking the lock. A push that is just under way may be
    // missed here; the next Drain gets it.
    if (pending_.load(std::memory_order_acquire) == 0) return;
    std::vector<MemRef*> batch;
    {
      std::lock_guard<std::mutex> lock(mu_);
      batch.swap(items_);
      pending_.fetch_sub(batch.size(), std::memory_order_relaxed);
    }
    // Runs after the lock is released: Return calls into the transport, and other threads can go
    // on pushing meanwhile.
    for (MemRef* m : batch) m->Return();
  }
  // Receiving thread, as it ends.
  void Close() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      closed_ = true;
    }
    Drain();
  }

 private:
  std::mutex mu_;
  std::vector<MemRef*> items_;  // guarded by mu_
  bool closed_ = false;         // guarded by mu_
  std::atomic<size_t> pending_{0};
};

namespace {

// The calling thread's queue, made on first use and closed when the thread ends.
struct TlsDroppedQueue {
  std::shared_ptr<DroppedQueue> q;
  ~TlsDroppedQueue() {
    if (q != nullptr) q->Close();
  }
};
thread_local TlsDroppedQueue tls_dropped;

const std::shared_ptr<DroppedQueue>& OwnQueue() {
  if (tls_dropped.q == nullptr) tls_dropped.q = std::make_shared<DroppedQueue>();
  return tls_dropped.q;
}

}  // namespace

thread_local BufStat MemRef::tls_stat;

// Copies the segment descriptors, not the bytes, with the header in slot 0, the order in which
// Return hands them back. A 44-byte header with data of 100, 200 and 300 bytes gives buf_num 4 and
// total_bytes 644. Must run on the receiving thread, because the thread id, the queue and the
// counters are taken from the calling one.
MemRef::MemRef(const iovec* data_iov, int data_iov_num, const iovec* header_iov) {
  alloc_tid = common::sysutils::GetTid();
  TARN_ASSERT(header_iov != nullptr);
  bufs[0] = *header_iov;
  buf_num = 1;
  total_bytes = header_iov->iov_len;
  if (data_iov != nullptr) {
    // The cast turns a negative count into a huge one, so it fails too. At most 15 passes, which
    // leaves slot 0 for the header.
    TARN_ASSERT(static_cast<uint32_t>(data_iov_num) < sizeof(bufs) / sizeof(bufs[0]));
    for (int i = 0; i < data_iov_num; ++i) {
      bufs[1 + i] = data_iov[i];
      total_bytes += data_iov[i].iov_len;
    }
    buf_num += data_iov_num;
  }
  // Shared ownership lets a message that outlives its receiving thread still reach the queue,
  // whose Push then answers false.
  owner_queue_ = OwnQueue();
  tls_stat.received_count += 1;
  tls_stat.received_bytes += total_bytes;
}

void MemRef::DecRef() {
  // fetch_sub gives the count before the drop, so 1 means this was the last reference. The
  // acquire-release order makes what other threads did before their drops visible to the one that
  // ends the message.
  if (ref_count.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  if (common::sysutils::GetTid() == alloc_tid) {
    Return();
    return;
  }
  // The transport takes its receive buffers back only on the receiving thread.
  DroppedQueue* q = owner_queue_.get();
  // Once Push has accepted the message, the receiving thread may drain and delete it at any
  // moment, so no member is read after a true result.
  if (q->Push(this)) return;
  TARN_LOG_LIMIT(network_logger, warning, 10, 1)
      << "receiving thread " << alloc_tid << " has ended; its message of " << total_bytes
      << " bytes cannot be handed back";
  delete this;
}

void MemRef::Dec(void* ref) {
  if (ref != nullptr) static_cast<MemRef*>(ref)->DecRef();
}

void MemRef::AssertStat() {
  TARN_ASSERT(tls_stat.received_count >= tls_stat.returned_count);
  TARN_ASSERT(tls_stat.received_bytes >= tls_stat.returned_bytes);
}

// Counts on the same thread that counted the reception, which is what lets AssertStat hold per
// thread. msg points into bufs, so the delete has to come after ReturnMem.
void MemRef::Return() {
  tls_stat.returned_count += 1;
  tls_stat.returned_bytes += total_bytes;
  AssertStat();
  if (TransportInterface* t = TransportInterface::Get()) {
    BufVectorT msg{bufs, buf_num};
    t->ReturnMem(&msg);
  }
  delete this;
}

MemRefHold& MemRefHold::operator=(MemRefHold&& other) noexcept {
  if (this != &other) {
    Release();
    ref_ = other.ref_;
    other.ref_ = nullptr;
  }
  return *this;
}

void MemRefHold::Release() {
  // The member is cleared first, so a second Release, or the destructor after one, drops nothing.
  MemRef* ref = ref_;
  ref_ = nullptr;
  MemRef::Dec(ref);
}

// Takes over a reference that has already been counted; it does not add one.
void MemRefHold::Reset(MemRef* ref) {
  Release();
  ref_ = ref;
}

}  // namespace memref

common::IOSlice IoVecToIoSlice(const iovec* iov, int n) {
  common::IOSlice slice;
  if (iov == nullptr || n <= 0) return slice;
  for (int i = 0; i < n; ++i) slice.append_user_data(iov[i].iov_base, iov[i].iov_len, nullptr, nullptr);
  return slice;
}

common::IOSlice IoVecToIoSlice(const iovec* data, int n, const iovec* header) {
  return IoVecToIoSlice(data, n, header, nullptr);
}

common::IOSlice IoVecToIoSlice(const iovec* data, int n, const iovec* header, memref::MemRefHold* hold) {
  if (header == nullptr) return IoVecToIoSlice(data, n);
  // Null data or a negative count is treated as a message that has a header only.
  if (data == nullptr || n < 0) n = 0;
  constexpr int kMaxData = memref::MemRef::kMaxSegments - 1;
  // Has to come before the MemRef is made, whose constructor asserts on more than 15 data
  // segments. A refused message is therefore never counted as received or returned.
  if (n > kMaxData) {
    TARN_LOG(network_logger, error) << "received message has " << n << " data segments, more than "
                                    << kMaxData << "; returned unread";
    if (TransportInterface* t = TransportInterface::Get()) {
      std::vector<iovec> segs;
      segs.reserve(static_cast<size_t>(n) + 1);
      segs.push_back(*header);
      segs.insert(segs.end(), data, data + n);
      BufVectorT msg{segs.data(), static_cast<int32_t>(segs.size())};
      t->ReturnMem(&msg);
    }
    return common::IOSlice();
  }
  auto* ref = new memref::MemRef(data, n, header);
  // One reference per piece, and the caller's own, taken before any piece can drop one: an empty
  // piece drops its reference at once.
  const int32_t refs = (n > 0 ? n : 1) + (hold != nullptr ? 1 : 0);
  // The constructor already counts one. Three data segments and a hold need 4, so 3 are added; a
  // header alone without a hold needs 1, so none is.
  ref->AddRef(refs - 1);
  if (hold != nullptr) hold->Reset(ref);
  common::IOSlice slice;
  if (n == 0) {
    // The empty piece exists to give up the data side's reference: without a hold, the message
    // goes back within this call.
    slice.append_user_data(nullptr, 0, &memref::MemRef::Dec, ref);
    return slice;
  }
  for (int i = 0; i < n; ++i)
    slice.append_user_data(data[i].iov_base, data[i].iov_len, &memref::MemRef::Dec, ref);
  return slice;
}

bool CopySlice(const common::IOSlice& src, common::IOSlice* dst) {
  const uint64_t size = src.size();
  if (size == 0) return true;
  common::IOSliceArea area(dst);
  void* p = area.reserve(static_cast<size_t>(size));
  if (p == nullptr) return false;
  src.copy_to(p, static_cast<size_t>(size), 0);
  return true;
}

// Merges only neighbours in slice order. Areas of 10 bytes at offset 0, 20 at 10 and 5 at 40 of
// one buffer become two pieces, of 30 and 5 bytes.
void MergeContiguousPieces(const common::IOSlice& slice, std::vector<common::IOPiece>* pieces) {
  pieces->clear();
  const size_t count = slice.backing_block_num();
  pieces->reserve(count);
  for (size_t i = 0; i < count; ++i) {
    const common::IOPiece area = slice.backing_block(i);
    if (area.size == 0) continue;
    if (!pieces->empty() && pieces->back().data + pieces->back().size == area.data) {
      pieces->back().size += area.size;
    } else {
      pieces->push_back(area);
    }
  }
}

namespace {

// A block of heap memory that the handle allocator gave a thread without a buffer domain: not
// registered with the transport. Caller memory (user-data blocks) is the caller's to register.
bool HasHeapBlock(const common::IOSlice& slice) {
  // Walks the slice's own pieces, since merged areas no longer tell which block they came from.
  const size_t count = slice.piece_count();
  for (size_t i = 0; i < count; ++i) {
    const common::IOSlice::Block* block = slice.piece_at(i).block;
    // The flag is tested first because user_arg of a user-data block is the caller's pointer, not
    // a handle.
    if (block != nullptr && (block->flags & common::IOSlice::kHandleBlock) != 0 &&
        protocol::IsHeapHandle(block->user_arg)) {
      return true;
    }
  }
  return false;
}

}  // namespace

int IOSliceToIoVec(common::IOSlice* slice, std::vector<iovec>* out) {
  const uint64_t size = slice->size();
  if (size == 0) return 0;
  // Clamped before narrowing: a size of 4294967297 would otherwise wrap to 1 and be given the
  // limit for a tiny message.
  const int io_max_sge = GetIoMaxSge(static_cast<uint32_t>(std::min<uint64_t>(size, UINT32_MAX)));
  TARN_ASSERT(io_max_sge >= 0);
  thread_local std::vector<common::IOPiece> scratch;
  MergeContiguousPieces(*slice, &scratch);
  const bool heap = HasHeapBlock(*slice);
  // Heap memory forces the copy even when the number of areas fits. With a limit of 0, every slice
  // that gets here is copied.
  if (heap || scratch.size() > static_cast<size_t>(io_max_sge)) {
    if (scratch.size() > static_cast<size_t>(io_max_sge)) {
      TARN_LOG_LIMIT(network_logger, info, 10, 1)
          << "io_size: " << size << ", sge_num > io_max_sge (" << scratch.size() << " > " << io_max_sge << ")";
    } else {
      TARN_LOG_LIMIT(network_logger, info, 10, 1)
          << "io_size: " << size << ", heap memory of a thread without a transport buffer domain: copied";
    }
    common::IOSlice copy;
    // The copy is built aside, so a failure leaves the caller's slice as it was.
    if (!CopySlice(*slice, &copy)) return -error::kNetBlockPoolIsEmpty;
    *slice = std::move(copy);
    // scratch still names the areas of the replaced slice, so it is rebuilt from the copy.
    MergeContiguousPieces(*slice, &scratch);
  }
  for (const common::IOPiece& p : scratch) {
    out->push_back(iovec{const_cast<char*>(p.data), static_cast<size_t>(p.size)});
  }
  return 0;
}

memref::BufStat GetTlsBufStat() {
  memref::MemRef::AssertStat();
  return memref::MemRef::tls_stat;
}

void ResetTlsBufStat() {
  memref::MemRef::AssertStat();
  memref::BufStat& s = memref::MemRef::tls_stat;
  if (s.returned_count != 0) {
    // Five received and three returned become two and zero. AssertStat has just ruled out an
    // underflow.
    s.received_count -= s.returned_count;
    s.returned_count = 0;
  }
  if (s.returned_bytes != 0) {
    s.received_bytes -= s.returned_bytes;
    s.returned_bytes = 0;
  }
}

void ReturnDroppedMessages() {
  // A thread that never wrapped a message has no queue, and none is made for it here.
  if (memref::tls_dropped.q != nullptr) memref::tls_dropped.q->Drain();
}

}  // namespace network
}  // namespace tarn
}  // namespace quarn
