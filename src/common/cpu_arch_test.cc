// Tests of the CPU architecture names.
#include "common/cpu_arch.h"

#include <gtest/gtest.h>

namespace quarn {
namespace tarn {
namespace common {
namespace {

// Checks the name lookup in both directions, with near misses that must give kNone and a round
// trip through every named value.
TEST(CPUArchTest, NamesToValues) {
  struct Case {
    std::string_view text;
    CPUArch arch;
  };
  // "x86_64 " and "x86_6" differ from a real name only in length, so they exercise the size
  // comparison.
  const Case cases[] = {
      {"x86_64", CPUArch::kX86_64}, {"X86_64", CPUArch::kX86_64}, {"AArch64", CPUArch::kAArch64},
      {"powerpc", CPUArch::kPowerPC}, {"x86-64", CPUArch::kNone}, {"x86_64 ", CPUArch::kNone},
      {"arm", CPUArch::kNone},        {"", CPUArch::kNone},       {"x86_6", CPUArch::kNone},
  };
  for (const Case& c : cases) EXPECT_EQ(StringToCPUArch(c.text), c.arch) << c.text;
  // Not NUL-terminated: only the view's characters count.
  const char buf[] = {'a', 'a', 'r', 'c', 'h', '6', '4', 'X'};
  EXPECT_EQ(StringToCPUArch(std::string_view(buf, 7)), CPUArch::kAArch64);
}

TEST(CPUArchTest, ValuesToNames) {
  EXPECT_EQ(CPUArchToString(CPUArch::kNone), "");
  // The enum's underlying type is fixed as int32_t, so casting 7 is well defined and simply misses
  // the table.
  EXPECT_EQ(CPUArchToString(static_cast<CPUArch>(7)), "");
  EXPECT_EQ(CPUArchToString(CPUArch::kPowerPC), "powerpc");
  for (CPUArch a : {CPUArch::kX86_64, CPUArch::kAArch64, CPUArch::kPowerPC}) {
    EXPECT_EQ(StringToCPUArch(CPUArchToString(a)), a);
  }
  // Adding a table entry fails here until this count is updated; the loop above needs the new
  // value too.
  EXPECT_EQ(GetCPUArchMap().size(), 3u);
  EXPECT_EQ(GetCPUArch(), CPUArch::kX86_64);
}

}  // namespace
}  // namespace common
}  // namespace tarn
}  // namespace quarn
