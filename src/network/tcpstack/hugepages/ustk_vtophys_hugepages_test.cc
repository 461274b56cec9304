// The physical map over DPDK on real 2 MiB hugepages (TARN_TEST_HUGETLBFS, as for the phbuf tests): DPDK
// grows its heap page by page and announces each new segment through its memory events, which register the
// segment so that phtcp_vtophys translates it. Needs root (DPDK reads physical addresses from
// /proc/self/pagemap); skips and says why otherwise. The EAL runs in a forked child, so the process's other
// tests see no EAL.
#include <gtest/gtest.h>
#include <linux/magic.h>
#include <rte_eal.h>
#include <rte_malloc.h>
#include <rte_memory.h>
#include <stdlib.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "network/tcpstack/phbuf_testutil.h"
#include "network/tcpstack/testing/eal_env.h"
#include "network/tcpstack/ustk_vtophys.h"

namespace quarn::tarn::tcpstack {
namespace {

using testutil::kMiB;

constexpr long kPagesNeeded = 64;

long FreeHugepages() {
  std::ifstream in("/sys/kernel/mm/hugepages/hugepages-2048kB/free_hugepages");
  long n = -1;
  in >> n;
  return n;
}

TEST(VtophysHugepagesTest, NewHeapSegmentsAreRegisteredThroughMemoryEvents) {
  const char* mount = getenv("TARN_TEST_HUGETLBFS");
  if (mount == nullptr || *mount == '\0') {
    GTEST_SKIP()
        << "TARN_TEST_HUGETLBFS is not set: no hugetlbfs to test on (scripts/test.sh mounts one when "
           "run as root)";
  }
  struct statfs st;
  if (statfs(mount, &st) != 0 || static_cast<unsigned long>(st.f_type) != HUGETLBFS_MAGIC ||
      static_cast<uint64_t>(st.f_bsize) != 2 * kMiB) {
    GTEST_SKIP() << mount << " is not a hugetlbfs of 2 MiB pages";
  }
  if (geteuid() != 0) GTEST_SKIP() << "DPDK needs root to read physical addresses";
  if (FreeHugepages() < kPagesNeeded) GTEST_SKIP() << "only " << FreeHugepages() << " free 2 MiB hugepages";

  PHBUF_EXPECT_CHILD_PASSES([mount] {
    testing::EalOptions options;
    options.huge_dir = mount;
    ASSERT_EQ(testing::StartEal(options), 0);
    const std::string runtime_dir = rte_eal_get_runtime_dir();
    ASSERT_EQ(phtcp_mem_map_init(), 0);
    ASSERT_EQ(phtcp_vtophys_init(), 0);

    // Far more than DPDK holds after start-up: the heap must grow, one memory event per new run of pages.
    char* p = static_cast<char*>(rte_malloc("vtophys_hugepages", 32 * kMiB, 2 * kMiB));
    ASSERT_NE(p, nullptr);
    for (uint64_t off = 0; off < 32 * kMiB; off += 2 * kMiB) {
      const void* addr = p + off + 4321;
      rte_iova_t iova = rte_mem_virt2iova(addr);
      ASSERT_NE(iova, RTE_BAD_IOVA);
      EXPECT_EQ(phtcp_vtophys(addr), iova) << off;
    }
    // The last page is certainly new (the first may have been there with room to spare).
    const rte_memseg* ms = rte_mem_virt2memseg(p + 31 * kMiB, nullptr);
    ASSERT_NE(ms, nullptr);
    EXPECT_NE(ms->flags & RTE_MEMSEG_FLAG_DO_NOT_FREE, 0U) << "a device may hold the segment's address";
    rte_free(p);
    rte_eal_cleanup();
    std::error_code ec;
    std::filesystem::remove_all(runtime_dir, ec);
  });
}

}  // namespace
}  // namespace quarn::tarn::tcpstack
