// The processor architecture a space is meant for and the one this build was made for, and their
// names ("x86_64", "aarch64", "powerpc").
//
// Thread safety: the name table is built once on first use and only read afterwards; every function
// may be called from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace quarn {
namespace tarn {
namespace common {

enum class CPUArch : int32_t {
  kNone = 0,  // no name
  kX86_64 = 1,
  kAArch64 = 2,
  kPowerPC = 3,
};

// An architecture together with the text it was set from, exactly as given.
struct AdaptiveCPUArch {
  CPUArch arch = CPUArch::kNone;
  std::string text;
};

// The architecture of the running build, fixed at compile time.
constexpr CPUArch GetCPUArch() {
#if defined(__x86_64__)
  return CPUArch::kX86_64;
#elif defined(__aarch64__)
  return CPUArch::kAArch64;
#elif defined(__powerpc__) || defined(__powerpc64__)
  return CPUArch::kPowerPC;
#else
  return CPUArch::kNone;
#endif
}

// Values 1 to 3 and their names; the views point at constant strings.
const std::map<CPUArch, std::string_view>& GetCPUArchMap();
// The name of `arch`; an empty view for a value without one (kNone included).
std::string_view CPUArchToString(CPUArch arch);
// The value whose name equals `text` ignoring ASCII letter case (lengths must agree); kNone when none
// does. `text` need not be NUL-terminated.
CPUArch StringToCPUArch(std::string_view text);

}  // namespace common
}  // namespace tarn
}  // namespace quarn
