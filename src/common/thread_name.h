// Naming of the calling thread for ps, top and debuggers.
//
// Thread safety: names only the calling thread.
#pragma once

#include <pthread.h>

#include <string>
#include <string_view>

namespace quarn {
namespace tarn {
namespace common {

// The kernel keeps at most 15 characters of a thread name and refuses longer ones outright, which would
// leave the inherited name in place; cutting keeps the recognisable prefix. Failures are ignored: a
// name is a diagnostic aid only.
inline void SetCurrentThreadName(std::string_view name) {
  constexpr size_t kMaxThreadNameLen = 15;
  std::string cut(name.substr(0, kMaxThreadNameLen));
  pthread_setname_np(pthread_self(), cut.c_str());
}

}  // namespace common
}  // namespace tarn
}  // namespace quarn
