// Names of the processor architectures.
#include "common/cpu_arch.h"

#include <strings.h>

namespace quarn {
namespace tarn {
namespace common {

// Keeps the names in one table that both conversions search, so the two directions agree.
const std::map<CPUArch, std::string_view>& GetCPUArchMap() {
  static const std::map<CPUArch, std::string_view> table = {
      {CPUArch::kX86_64, "x86_64"},
      {CPUArch::kAArch64, "aarch64"},
      {CPUArch::kPowerPC, "powerpc"},
  };
  return table;
}

std::string_view CPUArchToString(CPUArch arch) {
  const auto& table = GetCPUArchMap();
  auto it = table.find(arch);
  return it == table.end() ? std::string_view() : it->second;
}

CPUArch StringToCPUArch(std::string_view text) {
  for (const auto& [arch, name] : GetCPUArchMap()) {
    // The size test comes first: without it an empty text would compare zero characters and match
    // the first entry, and "x86" would match "x86_64".
    if (name.size() == text.size() && strncasecmp(name.data(), text.data(), text.size()) == 0) return arch;
  }
  return CPUArch::kNone;
}

}  // namespace common
}  // namespace tarn
}  // namespace quarn
