// Caller memory registrations and their records.
#include "network/mempool/memory_register.h"

#include <mutex>

#include "common/error.h"
#include "common/shared_spin_lock.h"
#include "network/common.h"
#include "tarn_log.h"

namespace quarn {
namespace tarn {
namespace network {
namespace mempool {

namespace {
// Constructed on first use and never destroyed: a registration may come from a thread still running at
// process exit.
struct MRRecords {
  common::SharedSpinLock spin;
  std::vector<MRInfo> infos;  // guarded by spin, in registration order
};
// The static pointer is initialised once even when several threads make the first call together,
// so they all share one list and one lock.
MRRecords& Records() {
  static MRRecords* records = new MRRecords;
  return *records;
}
}  // namespace

// The transport is called before the lock is taken, so only the append is serialised. When two
// threads register at once, their records may stand in the other order than their ids.
int Register(void* addr, int64_t len, int access_flags) {
  TransportInterface* t = TransportInterface::Get();
  if (t == nullptr) {
    TARN_LOG(network_logger, error) << "transport not initialized! register mem addr: " << addr
                                    << " , len: " << len;
    return -error::kNetIsNotInited;
  }
  const int id = t->RegisterMem(addr, static_cast<uint64_t>(len), access_flags);
  // Zero is a valid id, so only a negative result counts as a refusal.
  if (id < 0) {
    TARN_LOG(network_logger, error) << "register mem failed, addr: " << addr << " , len: " << len
                                    << " , access_flags: " << access_flags;
    return -error::kNetRegisterMemoryFailed;
  }
  TARN_LOG(network_logger, info) << "register mem success, addr: " << addr << " , len: " << len
                                 << ", mr_id: " << id << " , access_flags: " << access_flags;
  MRRecords& r = Records();
  std::lock_guard<common::SharedSpinLock> lock(r.spin);
  r.infos.push_back(MRInfo{addr, len, id, access_flags});
  return 0;
}

int UnRegister(void* addr, int64_t len) {
  TransportInterface* t = TransportInterface::Get();
  if (t == nullptr) {
    TARN_LOG(network_logger, error) << "transport not initialized! unregister mem addr: " << addr
                                    << " , len: " << len;
    return -error::kNetIsNotInited;
  }
  MRRecords& r = Records();
  std::lock_guard<common::SharedSpinLock> lock(r.spin);
  for (auto it = r.infos.begin(); it != r.infos.end(); ++it) {
    // `addr` must be the registered start, not an address inside the range. With records (A, 8192)
    // and (A, 4096), a length of 4096 passes over the first and takes the second, while 0 takes
    // the first.
    if (it->addr != addr || (len != 0 && it->len != len)) continue;
    TARN_LOG(network_logger, info) << "unregister mem success, addr: " << addr << " , len: " << len
                                   << ", mr_id: " << it->mr_id << " , access_flags: " << it->access_flags;
    t->UnRegisterMem(it->mr_id);
    // Erasing invalidates `it`, so the loop must end here; the log line above reads the record
    // while it still exists.
    r.infos.erase(it);
    return 0;
  }
  TARN_LOG(network_logger, error) << "unregister mem failed, out of bounds. addr: " << addr
                                  << " , len: " << len;
  return -error::kNetMemoryIsOutofBounds;
}

std::vector<MRInfo> RegisteredMemory() {
  MRRecords& r = Records();
  std::lock_guard<common::SharedSpinLock> lock(r.spin);
  // The copy is made before the lock is released, so a caller can walk it and call UnRegister for
  // each entry without deadlock.
  return r.infos;
}

}  // namespace mempool
}  // namespace network
}  // namespace tarn
}  // namespace quarn
