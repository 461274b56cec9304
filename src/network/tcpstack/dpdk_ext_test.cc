// The additions beside DPDK that need no DPDK environment: the area registry, the packet-dump filter hook and
// the mlx5 fork-safety switch. The pools over caller memory are tested with a running EAL
// (with_eal/dpdk_ext_pool_test.cc).
#include "network/tcpstack/dpdk_ext.h"

#include <gtest/gtest.h>
#include <rte_errno.h>
#include <stdlib.h>

#include <optional>
#include <string>

namespace quarn::tarn::tcpstack {
namespace {

// The registry is shared by the whole process and cannot be emptied. This test needs it empty and
// leaves it full, so another test that registers areas belongs in another process.
TEST(PhbufAreaRegistryTest, HoldsSixtyFourAreasInOrder) {
  int count = -1;
  rte_eal_get_phbuf_mem(&count);
  ASSERT_EQ(count, 0) << "nothing else registers areas in this process";
  for (uint64_t i = 0; i < RTE_PHBUF_MEM_MAX; i++) {
    ASSERT_EQ(rte_eal_register_phbuf_mem(0x1000 * (i + 1)), 0) << i;
  }
  // The 65th address is refused, and the checks below show that the last slot still holds the
  // 64th, 0x40000.
  EXPECT_EQ(rte_eal_register_phbuf_mem(0xdead000), -1);
  const uint64_t* areas = rte_eal_get_phbuf_mem(&count);
  ASSERT_EQ(count, RTE_PHBUF_MEM_MAX);
  EXPECT_EQ(areas[0], 0x1000U);
  EXPECT_EQ(areas[RTE_PHBUF_MEM_MAX - 1], 0x1000U * RTE_PHBUF_MEM_MAX);
}

// Neither filter is called here; only their addresses matter.
int KeepAll(const void*, const rte_mbuf*) { return 1; }
int KeepNone(const void*, const rte_mbuf*) { return 0; }

TEST(PdumpExtFilterTest, FirstFilterStaysForTheProcess) {
  EXPECT_EQ(rte_pdump_get_ext_filter(), nullptr);
  // Cleared so that the EINVAL below can only come from the null registration.
  rte_errno = 0;
  EXPECT_EQ(rte_pdump_register_ext_filter(nullptr), -1);
  EXPECT_EQ(rte_errno, EINVAL);
  EXPECT_EQ(rte_pdump_register_ext_filter(KeepAll), 0);
  EXPECT_EQ(rte_pdump_register_ext_filter(KeepNone), -1);
  EXPECT_EQ(rte_errno, EEXIST);
  EXPECT_EQ(rte_pdump_get_ext_filter(), &KeepAll);
}

// Sets or unsets an environment variable and puts the old value back.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    const char* old = getenv(name);
    // Copies the text at once, since the setenv or unsetenv below may invalidate the pointer
    // getenv returned.
    if (old != nullptr) old_ = old;
    if (value) {
      setenv(name, value->c_str(), 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  // Not copied, so the name must outlive the object; the callers here pass string literals.
  const char* name_;
  // Empty when the variable was unset before, which makes the destructor unset it again.
  std::optional<std::string> old_;
};

TEST(Mlx5ForkSafetyTest, AnyValueButZeroTurnsForkSupportOn) {
  struct Case {
    std::optional<std::string> need;
    // "00" is the case that tells a string comparison from a numeric one.
    bool fork_safe;
  } cases[] = {{std::nullopt, false}, {"0", false}, {"00", true}, {"1", true}, {"", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.need ? "\"" + *c.need + "\"" : "unset");
    ScopedEnv need("KW_STACK_NEED_FORK_SAFE", c.need);
    // This guard and the next start both variables unset, so a value found below was set by the
    // call under test and not inherited. They also undo its writes before the next case.
    ScopedEnv hugepages_safe("RDMAV_HUGEPAGES_SAFE", std::nullopt);
    ScopedEnv fatal_cleanup("MLX5_DEVICE_FATAL_CLEANUP", std::nullopt);
    EXPECT_EQ(mlx5_glue_constructor(), 0);
    const char* safe = getenv("RDMAV_HUGEPAGES_SAFE");
    if (c.fork_safe) {
      EXPECT_STREQ(safe, "1");
    } else {
      EXPECT_EQ(safe, nullptr);
    }
    EXPECT_STREQ(getenv("MLX5_DEVICE_FATAL_CLEANUP"), "1");
  }
}

}  // namespace
}  // namespace quarn::tarn::tcpstack
