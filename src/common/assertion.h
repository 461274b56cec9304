// TARN_ASSERT: the invariant check of every module, active in every build.
//
// A failed assertion prints "tarn abort `expr' failed at file:line: signature." on stdout, the stack
// trace on stderr, logs at fatal severity on the "common" channel, flushes the log and raises
// SIGABRT (or SIGKILL when SetRaiseAbort(false)). TARN_FATAL_ASSERT always takes the second way
// ("tarn fatal", SIGKILL). Assertions guard invariants that no input can break; input from peers and
// operators is validated and refused, never asserted on.
#pragma once

#include "tarn_log.h"

namespace quarn {
namespace tarn {
namespace common {
namespace assertion {

extern bool g_raise_abort;

inline bool RaiseAbort() { return g_raise_abort; }
inline void SetRaiseAbort(bool raise_abort) { g_raise_abort = raise_abort; }

// The failure path of TARN_ASSERT; never returns.
[[noreturn]] void Fail(const char* expr, const char* base_name, const char* path, int line,
                       const char* signature, const char* function);
// The failure path of TARN_FATAL_ASSERT: as Fail in kill mode ("tarn fatal", SIGKILL) whatever the mode.
[[noreturn]] void FailFatal(const char* expr, const char* base_name, const char* path, int line,
                            const char* signature, const char* function);

}  // namespace assertion
}  // namespace common
}  // namespace tarn
}  // namespace quarn

#define TARN_ASSERT(expression)                                                                    \
  do {                                                                                             \
    if (__builtin_expect(!(expression), 0)) {                                                      \
      ::quarn::tarn::common::assertion::Fail(#expression, ::quarn::tarn::logger::BaseName(__FILE__), \
                                             __FILE__, __LINE__, __PRETTY_FUNCTION__, __func__);  \
    }                                                                                              \
  } while (0)

#define TARN_FATAL_ASSERT(expression)                                                                   \
  do {                                                                                                  \
    if (__builtin_expect(!(expression), 0)) {                                                           \
      ::quarn::tarn::common::assertion::FailFatal(#expression, ::quarn::tarn::logger::BaseName(__FILE__), \
                                                  __FILE__, __LINE__, __PRETTY_FUNCTION__, __func__);  \
    }                                                                                                   \
  } while (0)
