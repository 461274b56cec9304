// Registration of caller-owned memory with the transport, remembered so that it can be unregistered by
// address later.
//
// Thread safety: Register and UnRegister may run on any thread; the record list is guarded by a spin
// lock (UnRegister holds it across its transport call, so unregistrations are serialised).
#pragma once

#include <cstdint>
#include <vector>

namespace quarn {
namespace tarn {
namespace network {
namespace mempool {

struct MRInfo {
  void* addr;
  int64_t len;
  int32_t mr_id;
  int32_t access_flags;
};

// 0; -11839 without a transport facade; -11809 when the transport refuses (nothing recorded). The same
// memory registered twice gives two registrations and two records.
int Register(void* addr, int64_t len, int access_flags);
// Unregisters the oldest record of `addr` with length `len` (any length when len is 0) and forgets it: 0;
// -11839 without a transport facade; -11820 when no record matches.
int UnRegister(void* addr, int64_t len);
// A copy of the records, oldest first.
std::vector<MRInfo> RegisteredMemory();

}  // namespace mempool
}  // namespace network
}  // namespace tarn
}  // namespace quarn
