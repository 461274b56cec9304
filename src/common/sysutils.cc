// Small system functions: thread id.
#include "common/sysutils.h"

#include <sys/syscall.h>
#include <unistd.h>

namespace quarn {
namespace tarn {
namespace common {
namespace sysutils {

namespace {
thread_local int t_cached_tid = 0;
}  // namespace

int GetTid() {
  if (t_cached_tid > 0) return t_cached_tid;
  t_cached_tid = static_cast<int>(syscall(SYS_gettid));
  return t_cached_tid;
}

}  // namespace sysutils
}  // namespace common
}  // namespace tarn
}  // namespace quarn
