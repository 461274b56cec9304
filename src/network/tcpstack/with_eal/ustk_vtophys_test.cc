// Translation maps, counted registrations and the physical map, with an EAL that runs IOVA-as-VA (no
// hugepages): a page's device address is its own address. The maps are process-wide and never torn down, so
// each scenario runs in a forked child.
#include "network/tcpstack/ustk_vtophys.h"

#include <gtest/gtest.h>
#include <rte_eal.h>
#include <rte_malloc.h>
#include <rte_memory.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <vector>

#include "network/tcpstack/log_testutil.h"
#include "network/tcpstack/phbuf_testutil.h"
#include "network/tcpstack/with_eal/eal_testutil.h"

namespace quarn::tarn::tcpstack {
namespace {

using testutil::AlignedRegion;
using testutil::kGiB;
using testutil::kMiB;
using testutil::SyslogCapture;

constexpr uint64_t kPage = 2 * kMiB;
constexpr uint64_t kNone = USTK_VTOPHYS_ERROR;
constexpr uint64_t kTooHigh = 1ULL << 48;

void* Ptr(uint64_t a) { return reinterpret_cast<void*>(a); }

struct Notice {
  int action;
  uint64_t vaddr;
  size_t len;
  uint64_t page_size;
  bool operator==(const Notice& o) const {
    return action == o.action && vaddr == o.vaddr && len == o.len && page_size == o.page_size;
  }
};
std::ostream& operator<<(std::ostream& os, const Notice& n) {
  return os << "{" << n.action << ", 0x" << std::hex << n.vaddr << ", 0x" << n.len << ", 0x" << n.page_size
            << "}";
}

int Record(void* context, ustk_mem_map*, int action, uint64_t vaddr, size_t len, uint64_t page_size) {
  static_cast<std::vector<Notice>*>(context)->push_back({action, vaddr, len, page_size});
  return 0;
}

class VtophysTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_EQ(testutil::StartNullPorts(), 0); }

  // Runs body in a child with both maps created.
  static void WithMaps(const std::function<void()>& body) {
    PHBUF_EXPECT_CHILD_PASSES([&body] {
      ASSERT_EQ(rte_eal_iova_mode(), RTE_IOVA_VA);
      ASSERT_EQ(phtcp_mem_map_init(), 0);
      ASSERT_EQ(phtcp_vtophys_init(), 0);
      body();
    });
  }
};

TEST_F(VtophysTest, NestedRegistrationsKeepPagesTranslatedUntilTheLast) {
  WithMaps([] {
    uint64_t a = AlignedRegion(4 * kMiB);
    ASSERT_NE(a, 0U);
    EXPECT_EQ(phtcp_vtophys(Ptr(a)), kNone);
    ASSERT_EQ(phtcp_mem_register(Ptr(a), 4 * kMiB, 0), 0);
    ASSERT_EQ(phtcp_mem_register(Ptr(a), 4 * kMiB, 0), 0);
    EXPECT_EQ(ustk_mem_map_translate(g_mem_reg_map, a + kPage), 2U);
    ASSERT_EQ(phtcp_mem_unregister(Ptr(a), 4 * kMiB, 0), 0);
    EXPECT_EQ(phtcp_vtophys(Ptr(a + 0x12345)), a + 0x12345);
    EXPECT_EQ(phtcp_vtophys(Ptr(a + kPage + 7)), a + kPage + 7);
    ASSERT_EQ(phtcp_mem_unregister(Ptr(a), 4 * kMiB, 0), 0);
    EXPECT_EQ(phtcp_vtophys(Ptr(a + 0x12345)), kNone);
    EXPECT_EQ(phtcp_vtophys(Ptr(a + kPage + 7)), kNone);
    EXPECT_EQ(ustk_mem_map_translate(g_mem_reg_map, a), 0U);
  });
}

// The three pages lie where each case puts them, not where mmap happens to: the walk that tells a late map
// of a run must keep it whole also where it crosses into the next GiB, from an even-numbered GiB and from
// an odd-numbered one (their pages use different halves of their tables). IOVA-as-VA: registering needs no
// memory at these addresses.
TEST_F(VtophysTest, OnlyRunsThatChangeStateAreAnnounced) {
  constexpr uint64_t kBase = 16ULL << 40;  // GiB number 16384: even
  const struct {
    const char* name;
    uint64_t a;
  } cases[] = {
      {"inside one GiB", kBase + 64 * kMiB},
      {"across the end of an even-numbered GiB", kBase + kGiB - kPage},
      {"across the end of an odd-numbered GiB", kBase + 2 * kGiB - 2 * kPage},
  };
  WithMaps([&cases] {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      const uint64_t a = c.a;
      std::vector<Notice> seen;
      ustk_mem_map* map = ustk_mem_map_alloc(0, Record, &seen);
      ASSERT_NE(map, nullptr);
      ASSERT_EQ(phtcp_mem_register(Ptr(a + kPage), kPage, kPage), 0);
      seen.clear();
      ASSERT_EQ(phtcp_mem_register(Ptr(a), 3 * kPage, kPage), 0);
      EXPECT_EQ(seen, (std::vector<Notice>{{0, a, kPage, kPage}, {0, a + 2 * kPage, kPage, kPage}}));

      // A map created now hears of what is registered already, as one run, and of its end when it is freed.
      std::vector<Notice> late;
      ustk_mem_map* late_map = ustk_mem_map_alloc(0, Record, &late);
      ASSERT_NE(late_map, nullptr);
      // (DPDK's own memory may be registered too.)
      EXPECT_TRUE(std::find(late.begin(), late.end(), Notice{0, a, 3 * kPage, 0}) != late.end())
          << ::testing::PrintToString(late);
      late.clear();
      ustk_mem_map_free(&late_map);
      EXPECT_EQ(late_map, nullptr);
      EXPECT_TRUE(std::find(late.begin(), late.end(), Notice{1, a, 3 * kPage, 0}) != late.end())
          << ::testing::PrintToString(late);

      seen.clear();
      ASSERT_EQ(phtcp_mem_unregister(Ptr(a), 3 * kPage, 0), 0);
      EXPECT_EQ(seen, (std::vector<Notice>{{1, a, kPage, 0}, {1, a + 2 * kPage, kPage, 0}}));
      seen.clear();
      ASSERT_EQ(phtcp_mem_unregister(Ptr(a + kPage), kPage, 0), 0);
      EXPECT_EQ(seen, (std::vector<Notice>{{1, a + kPage, kPage, 0}}));
      ustk_mem_map_free(&map);
    }
  });
}

TEST_F(VtophysTest, UnregisteringAnUnregisteredPageChangesNothing) {
  WithMaps([] {
    uint64_t a = AlignedRegion(4 * kMiB);
    ASSERT_NE(a, 0U);
    ASSERT_EQ(phtcp_mem_register(Ptr(a), kPage, 0), 0);
    EXPECT_EQ(phtcp_mem_unregister(Ptr(a), 2 * kPage, 0), -EINVAL);
    EXPECT_EQ(ustk_mem_map_translate(g_mem_reg_map, a), 1U);
    EXPECT_EQ(ustk_mem_map_translate(g_mem_reg_map, a + kPage), 0U);
    EXPECT_EQ(phtcp_vtophys(Ptr(a + 1)), a + 1);
  });
}

TEST_F(VtophysTest, AddressesFromTwoToTheFortyEightAreRefusedEverywhere) {
  WithMaps([] {
    SyslogCapture log;
    ustk_mem_map* map = ustk_mem_map_alloc(42, nullptr, nullptr);
    ASSERT_NE(map, nullptr);
    const uint64_t last_page = kTooHigh - kPage;
    struct Case {
      const char* name;
      std::function<int()> call;
    } cases[] = {
        {"register", [] { return phtcp_mem_register(Ptr(kTooHigh), kPage, 0); }},
        {"register across", [&] { return phtcp_mem_register(Ptr(last_page), 2 * kPage, 0); }},
        {"unregister", [] { return phtcp_mem_unregister(Ptr(kTooHigh), kPage, 0); }},
        {"set", [&] { return ustk_mem_map_set_translation(map, kTooHigh, kPage, 1); }},
        {"set across", [&] { return ustk_mem_map_set_translation(map, last_page, 2 * kPage, 1); }},
        {"clear", [&] { return ustk_mem_map_clear_translation(map, kTooHigh, kPage); }},
        {"notify", [&] { return phtcp_vtophys_notify(nullptr, map, 0, kTooHigh, kPage, 0); }},
    };
    for (const Case& c : cases) EXPECT_EQ(c.call(), -EINVAL) << c.name;
    EXPECT_EQ(ustk_mem_map_translate(map, kTooHigh), 42U);
    EXPECT_EQ(phtcp_vtophys(Ptr(kTooHigh)), kNone);
    EXPECT_GE(log.Count("invalid usermode virtual address"), 8);
    // The last valid page works.
    EXPECT_EQ(ustk_mem_map_set_translation(map, last_page, kPage, 7), 0);
    EXPECT_EQ(ustk_mem_map_translate(map, kTooHigh - 1), 7U);
    ustk_mem_map_free(&map);
  });
}

TEST_F(VtophysTest, MisalignedRangesAndPageSizesAreRefused) {
  WithMaps([] {
    uint64_t a = AlignedRegion(4 * kMiB);
    ASSERT_NE(a, 0U);
    ustk_mem_map* map = ustk_mem_map_alloc(kNone, nullptr, nullptr);
    EXPECT_EQ(phtcp_mem_register(Ptr(a + 4096), kPage, 0), -EINVAL);
    EXPECT_EQ(phtcp_mem_register(Ptr(a), kPage + 4096, 0), -EINVAL);
    EXPECT_EQ(ustk_mem_map_set_translation(map, a, 4096, 0), -EINVAL);
    EXPECT_EQ(phtcp_vtophys_notify(nullptr, map, 0, a, kPage, 3 * kMiB), -EINVAL);
    EXPECT_EQ(phtcp_vtophys_notify(nullptr, map, 0, a, kPage, 4 * kMiB), -EINVAL)
        << "len below the page size";
    EXPECT_EQ(ustk_mem_map_translate(map, a), kNone);
    ustk_mem_map_free(&map);
    ustk_mem_map_free(&map);  // a cleared pointer is ignored
    ustk_mem_map_free(nullptr);
  });
}

TEST_F(VtophysTest, OneGigabytePageWritesFiveHundredTwelveEntries) {
  WithMaps([] {
    ustk_mem_map* map = ustk_mem_map_alloc(kNone, nullptr, nullptr);
    ASSERT_NE(map, nullptr);
    const uint64_t va = 5 * kGiB;  // IOVA-as-VA: its device address is itself, aligned to 1 GiB
    ASSERT_EQ(phtcp_vtophys_notify(nullptr, map, 0, va, kGiB, kGiB), 0);
    for (uint64_t k = 0; k < 512; k++) {
      ASSERT_EQ(ustk_mem_map_translate(map, va + k * kPage), va + k * kPage) << k;
    }
    EXPECT_EQ(ustk_mem_map_translate(map, va - kPage), kNone);
    EXPECT_EQ(ustk_mem_map_translate(map, va + kGiB), kNone);
    ASSERT_EQ(phtcp_vtophys_notify(nullptr, map, 1, va, kGiB, kGiB), 0);
    EXPECT_EQ(ustk_mem_map_translate(map, va + 511 * kPage), kNone);
    ustk_mem_map_free(&map);
  });
}

TEST_F(VtophysTest, MemoryEventsRegisterNewHeapSegments) {
  WithMaps([] {
    SyslogCapture log;
    uint64_t b = AlignedRegion(4 * kMiB);
    ASSERT_NE(b, 0U);
    ASSERT_EQ(rte_malloc_heap_create("vtophys_test"), 0);
    ASSERT_EQ(rte_malloc_heap_memory_add("vtophys_test", Ptr(b), 4 * kMiB, nullptr, 2, kPage), 0);
    // Without hugepages DPDK delivers no memory events; the event is handed over as DPDK would.
    phtcp_vtophys_mem_event(RTE_MEM_EVENT_ALLOC, Ptr(b), 4 * kMiB, nullptr);
    EXPECT_EQ(phtcp_vtophys(Ptr(b + 3 * kMiB + 5)), b + 3 * kMiB + 5);
    for (uint64_t off : {uint64_t{0}, kPage}) {
      rte_memseg* ms = rte_mem_virt2memseg(Ptr(b + off), nullptr);
      ASSERT_NE(ms, nullptr);
      EXPECT_NE(ms->flags & RTE_MEMSEG_FLAG_DO_NOT_FREE, 0U) << off;
    }
    phtcp_vtophys_mem_event(RTE_MEM_EVENT_FREE, Ptr(b), 4 * kMiB, nullptr);
    EXPECT_EQ(phtcp_vtophys(Ptr(b + 5)), kNone);
  });
}

TEST_F(VtophysTest, NothingTranslatesBeforeThePhysicalMapExists) {
  PHBUF_EXPECT_CHILD_PASSES([] {
    uint64_t a = AlignedRegion(kPage);
    EXPECT_EQ(phtcp_vtophys(Ptr(a)), kNone);
    EXPECT_EQ(phtcp_mem_register(Ptr(a), kPage, 0), -EINVAL) << "no registration map yet";
    EXPECT_EQ(phtcp_vtophys_init(), -1);
    ASSERT_EQ(phtcp_mem_map_init(), 0);
    ASSERT_EQ(phtcp_mem_register(Ptr(a), kPage, 0), 0);
    ASSERT_EQ(phtcp_vtophys_init(), 0);
    // The physical map hears of what was registered before it existed.
    EXPECT_EQ(phtcp_vtophys(Ptr(a + 9)), a + 9);
    EXPECT_EQ(phtcp_mem_map_init(), 0);
    EXPECT_EQ(phtcp_vtophys_init(), 0);
  });
}

}  // namespace
}  // namespace quarn::tarn::tcpstack
