// Small system functions shared by every module: the calling thread's kernel id, host name, local
// addresses and address parsing.
//
// Thread safety: every function may be called from any thread; GetTid touches only thread-local state.
#pragma once

namespace quarn {
namespace tarn {
namespace common {
namespace sysutils {

// Kernel id of the calling thread. The system call runs once per thread; later calls return the
// cached value.
int GetTid();

}  // namespace sysutils
}  // namespace common
}  // namespace tarn
}  // namespace quarn
