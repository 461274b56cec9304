// phbuf bound to DPDK, with an EAL on two net_null ports and no hugepages: bring-up on anonymous backing,
// external memory and DMA mappings per device, packet pools in phbuf memory, the one free function, the
// pool registry's limit and embedder memory. phbuf comes up once per process, so each scenario runs in a
// forked child.
#include "network/tcpstack/ustk_phbuf.h"

#include <gtest/gtest.h>
#include <rte_errno.h>
#include <rte_ethdev.h>
#include <rte_mbuf.h>
#include <rte_mempool.h>

#include <string>
#include <vector>

#include "network/tcpstack/dpdk_ext.h"
#include "network/tcpstack/log_testutil.h"
#include "network/tcpstack/phbuf.h"
#include "network/tcpstack/phbuf_internal.h"
#include "network/tcpstack/phbuf_testutil.h"
#include "network/tcpstack/with_eal/eal_testutil.h"

namespace quarn::tarn::tcpstack {
namespace {

using testutil::kGiB;
using testutil::kMiB;
using testutil::SyslogCapture;

// One attempted mapping as the seam saw it. The device is kept by name and the address as an
// integer, so tests can compare them directly with port names and area addresses.
struct DmaMapCall {
  std::string device;
  uint64_t addr;
  uint64_t iova;
  size_t len;
};

std::vector<DmaMapCall> g_maps;
int g_map_errno;  // non-zero: the seam fails with this rte_errno

// Stands in for the real mapping call. The attempt is recorded before the configured failure is
// returned, so g_maps also lists devices whose mapping failed.
int RecordDmaMap(rte_device* dev, void* addr, uint64_t iova, size_t len) {
  g_maps.push_back({rte_dev_name(dev), reinterpret_cast<uint64_t>(addr), iova, len});
  if (g_map_errno != 0) {
    rte_errno = g_map_errno;
    return -1;
  }
  return 0;
}

// Builds the lower-case, unpadded form that the log messages are matched against, for example
// 0x80000000 for 2 GiB.
std::string Hex(uint64_t v) {
  char buf[32];
  snprintf(buf, sizeof(buf), "0x%lx", static_cast<unsigned long>(v));
  return buf;
}

class UstkPhbufTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_EQ(testutil::StartNullPorts(), 0); }
  // The seam is replaced in the parent before a test forks, so a child inherits it along with an
  // empty g_maps. What a child records stays in the child. The reset matters for tests that run in
  // this process and leave calls or an error code behind.
  void SetUp() override {
    g_maps.clear();
    g_map_errno = 0;
    saved_map_ = phtcp_dev_dma_map;
    phtcp_dev_dma_map = RecordDmaMap;
  }
  void TearDown() override { phtcp_dev_dma_map = saved_map_; }

  phtcp_dev_dma_map_fn saved_map_ = nullptr;
};

TEST_F(UstkPhbufTest, AreasAreRegisteredAsExternalMemoryAndMappedOnTheNamedDevice) {
  PHBUF_EXPECT_CHILD_PASSES([] {
    SyslogCapture log;
    // 2 GiB comes up as two areas of 1 GiB, the smallest layout in which joining neighbours can be
    // observed.
    ASSERT_EQ(phtcp_phbuf_init(2 * kGiB, nullptr), 0);
    ASSERT_EQ(phbuf_get_mem_cnt(), 2);
    phbuf_mem_area areas[2];
    uint64_t size = 0;
    ASSERT_EQ(phbuf_get_mem_layout(areas, 2, &size), 0);
    EXPECT_EQ(size, kGiB);
    EXPECT_EQ(areas[0].phys, areas[0].virt) << "anonymous backing: device address = virtual address";
    int count = 0;
    const uint64_t* registered = rte_eal_get_phbuf_mem(&count);
    ASSERT_EQ(count, 2);
    EXPECT_EQ(registered[0], areas[0].virt);
    EXPECT_EQ(registered[1], areas[1].virt);

    // The filter holds two device options. One names the first null port, the other matches
    // neither port, so net_null1 has to be skipped with a message while net_null0 is mapped.
    ASSERT_EQ(phtcp_phbuf_post_init("-a net_null0 -a 0000:3b:00.0"), 0);
    // Both areas are one physically contiguous run: one registration, one mapping on the named device.
    ASSERT_EQ(g_maps.size(), 1U);
    EXPECT_EQ(g_maps[0].device, testutil::kNullPort0);
    EXPECT_EQ(g_maps[0].addr, areas[0].virt);
    EXPECT_EQ(g_maps[0].iova, areas[0].phys);
    EXPECT_EQ(g_maps[0].len, 2 * kGiB);
    EXPECT_EQ(log.Count("pci device net_null1 isn't in the white list, ignore it."), 1);
    EXPECT_EQ(log.Count("pci device net_null0"), 0);
    // The second area is logged as joined to the run, and the registration line then carries the
    // first area's address with the combined size, 2 * 0x40000000 = 0x80000000.
    EXPECT_EQ(log.Count("contig phbuf memory: v:" + Hex(areas[1].virt) + " p:" + Hex(areas[1].phys)), 1);
    EXPECT_EQ(log.Count("register phbuf memory: v:" + Hex(areas[0].virt) + " size:0x80000000"), 1);

    for (const phbuf_mem_area& area : areas) {
      // The lookup uses an address inside the area, not its start. For the second area it falls
      // into the shared run at 1 GiB + 12345, which must select page 1 and so give that area's own
      // device address.
      const rte_memseg_list* msl = rte_mem_virt2memseg_list(reinterpret_cast<void*>(area.virt + 12345));
      ASSERT_NE(msl, nullptr);
      EXPECT_TRUE(msl->external);
      EXPECT_EQ(msl->page_sz, kGiB);
      const rte_memseg* ms = rte_mem_virt2memseg(reinterpret_cast<void*>(area.virt + 12345), msl);
      ASSERT_NE(ms, nullptr);
      EXPECT_EQ(ms->iova, area.phys);
    }
    // Registering the same range once more must fail with EEXIST, which shows that the whole 2 GiB
    // run is already known to DPDK.
    EXPECT_EQ(rte_extmem_register(reinterpret_cast<void*>(areas[0].virt), 2 * kGiB, nullptr, 0, kGiB), -1);
    EXPECT_EQ(rte_errno, EEXIST);
  });
}

// One run of the post-init step: the device filter and the mapping error go in, the return value,
// the devices tried and a log message are checked.
struct MappingCase {
  const char* name;
  const char* filter;
  int map_errno;
  int want;
  std::vector<std::string> mapped;  // devices the mapping was tried on
  const char* message;              // logged once
};

TEST_F(UstkPhbufTest, DevicesWithoutFilterOrWithNothingToMap) {
  // ENOTSUP counts as nothing to map, so the walk goes on to the second port and still returns 0.
  // EINVAL ends the walk at the first port with -1. A filter that matches no port maps nothing,
  // yet that is a success too.
  const MappingCase cases[] = {
      {"no filter maps every device", nullptr, 0, 0, {"net_null0", "net_null1"}, nullptr},
      {"a bus with nothing to map",
       nullptr,
       ENOTSUP,
       0,
       {"net_null0", "net_null1"},
       "device net_null1 has nothing to map, skip it."},
      {"a failed mapping", nullptr, EINVAL, -1, {"net_null0"}, "failed to map extmem"},
      {"a filter naming no device", "0000:3b:00.0", 0, 0, {}, "pci device net_null0 isn't in the white list"},
  };
  for (const MappingCase& c : cases) {
    SCOPED_TRACE(c.name);
    PHBUF_EXPECT_CHILD_PASSES([&c] {
      SyslogCapture log;
      ASSERT_EQ(phtcp_phbuf_init(kGiB, nullptr), 0);
      // Set inside the child, so the parent's value stays 0 and the next case starts clean.
      g_map_errno = c.map_errno;
      EXPECT_EQ(phtcp_phbuf_post_init(c.filter), c.want);
      std::vector<std::string> mapped;
      for (const DmaMapCall& call : g_maps) mapped.push_back(call.device);
      EXPECT_EQ(mapped, c.mapped);
      if (c.message != nullptr) {
        EXPECT_EQ(log.Count(c.message), 1);
      }
    });
  }
}

// Areas are joined only if they follow each other in both address spaces. Shifting the third area
// by 4 GiB in either one must give two runs: areas 0 and 1 as 2 GiB, area 2 alone as 1 GiB.
TEST_F(UstkPhbufTest, AreasApartPhysicallyOrVirtuallyAreRegisteredApart) {
  struct Case {
    const char* name;
    uint64_t phys_shift, virt_shift;  // moves the third area away from the second
  } cases[] = {{"physical gap", 4 * kGiB, 0}, {"virtual gap", 0, 4 * kGiB}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PHBUF_EXPECT_CHILD_PASSES([&c] {
      ASSERT_EQ(phtcp_phbuf_init(3 * kGiB, nullptr), 0);
      // Only the layout is read from here on; where the kernel put an area is what is being imitated.
      g_hugepages[2].phys += c.phys_shift;
      // The shift has to come after the areas are set up and before the post-init step, which
      // builds its runs from this layout.
      g_hugepages[2].virt += c.virt_shift;
      ASSERT_EQ(phtcp_phbuf_post_init(testutil::kNullPort0), 0);
      ASSERT_EQ(g_maps.size(), 2U);
      EXPECT_EQ(g_maps[0].addr, g_hugepages[0].virt);
      EXPECT_EQ(g_maps[0].len, 2 * kGiB);
      EXPECT_EQ(g_maps[1].addr, g_hugepages[2].virt);
      EXPECT_EQ(g_maps[1].iova, g_hugepages[2].phys);
      EXPECT_EQ(g_maps[1].len, kGiB);
      const rte_memseg_list* msl = rte_mem_virt2memseg_list(reinterpret_cast<void*>(g_hugepages[2].virt));
      ASSERT_NE(msl, nullptr);
      // A 1 GiB run with 1 GiB pages has exactly one segment. A longer table would mean the area
      // had been joined to its neighbours.
      EXPECT_EQ(msl->memseg_arr.len, 1U);
      const rte_memseg* ms = rte_mem_virt2memseg(reinterpret_cast<void*>(g_hugepages[2].virt + 5), msl);
      ASSERT_NE(ms, nullptr);
      EXPECT_EQ(ms->iova, g_hugepages[2].phys);
    });
  }
}

TEST_F(UstkPhbufTest, SixtyFiveAreasAreRefused) {
  PHBUF_EXPECT_CHILD_PASSES([] {
    SyslogCapture log;
    EXPECT_EQ(phtcp_phbuf_init(65 * kGiB, nullptr), -1);
    EXPECT_EQ(phbuf_get_mem_cnt(), 65) << "the allocator came up; only the binding refuses it";
    EXPECT_EQ(log.Count("phbuf has 65 areas, 1 to 64 can be used"), 1);
    // Starts at -1 so that the 0 checked below must have been written by the call. With no areas
    // bound, the post-init step has to fail as well.
    int count = -1;
    rte_eal_get_phbuf_mem(&count);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(phtcp_phbuf_post_init(nullptr), -1);
  });
}

TEST_F(UstkPhbufTest, PacketPoolElementsAlignToTheirSizeAndFreeThroughAnyDataAddress) {
  PHBUF_EXPECT_CHILD_PASSES([] {
    SyslogCapture log;
    ASSERT_EQ(phtcp_phbuf_init(kGiB, nullptr), 0);
    rte_mempool* mp = phtcp_phbuf_mempool_create("mbuf_pool_rx-0-0", 4096, 2304, 64);
    ASSERT_NE(mp, nullptr);
    // All 4096, although DPDK runs on 4 KiB pages here: elements may cross its pages.
    EXPECT_EQ(mp->populated_size, 4096U);
    EXPECT_EQ(mp->flags & RTE_MEMPOOL_F_NON_IO, 0U) << "the pool is usable for DMA";
    // The stride from one element to the next, including DPDK's header and trailer. When starts
    // are multiples of it, an inner address leads back to its element by a remainder: with a
    // stride of 2368, address 4836 leaves 100, so the element starts at 4736.
    const uint64_t elt = mp->header_size + mp->elt_size + mp->trailer_size;
    std::vector<uint64_t> starts = testutil::ElementStarts(mp);
    ASSERT_EQ(starts.size(), 4096U);
    for (uint64_t start : starts) ASSERT_EQ(start % elt, 0U) << std::hex << start;
    EXPECT_EQ(log.Count("phbuf add pool pktmbuf: addr:"), 1);
    // The requested element size includes the rte_mbuf structure itself, so the data room is what
    // remains: 2304 - 128 = 2176 bytes, headroom included.
    EXPECT_EQ(rte_pktmbuf_data_room_size(mp), 2304 - sizeof(rte_mbuf));

    rte_mbuf* m = rte_pktmbuf_alloc(mp);
    ASSERT_NE(m, nullptr);
    // The device address stored in the packet buffer must agree with phbuf's own translation,
    // because drivers hand buf_iova to the hardware.
    EXPECT_EQ(m->buf_iova, phbuf_get_phy(m->buf_addr));
    char* data = rte_pktmbuf_mtod(m, char*) + 100;
    EXPECT_EQ(phbuf_get_mbuf(data), m);
    EXPECT_EQ(phbuf_get_mbuf(m), m);
    // The available count includes DPDK's per-core caches, so a returned buffer shows up at once
    // even if it stops in a cache.
    unsigned avail = rte_mempool_avail_count(mp);
    phtcp_phbuf_free(data);
    EXPECT_EQ(rte_mempool_avail_count(mp), avail + 1);

    // A chain goes back whole, each segment to its pool.
    rte_mbuf* head = rte_pktmbuf_alloc(mp);
    rte_mbuf* tail = rte_pktmbuf_alloc(mp);
    ASSERT_EQ(rte_pktmbuf_chain(head, tail), 0);
    // Taken after both allocations, so the rise by two proves that freeing through the head's data
    // also returned the tail.
    avail = rte_mempool_avail_count(mp);
    phtcp_phbuf_free(rte_pktmbuf_mtod(head, char*) + 1);
    EXPECT_EQ(rte_mempool_avail_count(mp), avail + 2);

    // Anything else goes back to phbuf.
    uint64_t free_pages = testutil::FreePages();
    // Large enough to change the free page count. The address belongs to no registered pool, so
    // the lookup gives null and the same free function has to return the block to the allocator.
    void* block = phtcp_phbuf_malloc(3 * kMiB);
    ASSERT_NE(block, nullptr);
    EXPECT_LT(testutil::FreePages(), free_pages);
    EXPECT_EQ(phbuf_get_mbuf(block), nullptr);
    phtcp_phbuf_free(block);
    EXPECT_EQ(testutil::FreePages(), free_pages);
    phtcp_phbuf_free(nullptr);
  });
}

TEST_F(UstkPhbufTest, The257thPoolIsRefusedAndLeavesNothingBehind) {
  PHBUF_EXPECT_CHILD_PASSES([] {
    SyslogCapture log;
    ASSERT_EQ(phtcp_phbuf_init(kGiB, nullptr), 0);
    // Fills the registry with made-up ranges, each 0x1000 long and 1 MiB apart so that they do not
    // overlap. No memory backs them, so a pointer looked up from them may be compared but not
    // dereferenced.
    for (int i = 0; i < PHBUF_MEMPOOL_MAX; i++) {
      ASSERT_EQ(phbuf_mempool_add(0x100000 * (i + 1), 0x1000, 2368, 64, 0, "pktmbuf"), 0) << i;
    }
    const uint64_t refused = 0x100000 * (PHBUF_MEMPOOL_MAX + 1);
    EXPECT_EQ(phbuf_mempool_add(refused, 0x1000, 2368, 64, 0, "pktmbuf"), -1);
    // The refused range must not resolve, while the last accepted one, starting at 0x10000000,
    // still must.
    EXPECT_EQ(phbuf_get_mbuf(reinterpret_cast<void*>(refused + 10)), nullptr);
    EXPECT_NE(phbuf_get_mbuf(reinterpret_cast<void*>(0x100000 * PHBUF_MEMPOOL_MAX + 10)), nullptr);

    // Baseline for the rollback check: 1024 elements of 2304 bytes are 2359296 bytes, more than 2
    // MiB. A failed creation must return that block and also release the pool's name in DPDK.
    uint64_t free_pages = testutil::FreePages();
    // Over 2 MiB of elements: one large phbuf block, whose return shows in the free pages.
    EXPECT_EQ(phtcp_phbuf_mempool_create("late_pool", 1024, 2304, 0), nullptr);
    EXPECT_EQ(rte_mempool_lookup("late_pool"), nullptr);
    EXPECT_EQ(testutil::FreePages(), free_pages);
    // One message from the direct registration and one from the pool creation.
    EXPECT_EQ(log.Count("phbuf pool registry is full, pool pktmbuf refused"), 2);
  });
}

// The limits on both sides: one byte less than an rte_mbuf is refused, and so is a data room of
// 65536, since DPDK keeps that size in 16 bits. Exactly one rte_mbuf is accepted and leaves a data
// room of 0.
TEST_F(UstkPhbufTest, PoolsRefuseElementsWithoutRoomForAPacketBuffer) {
  PHBUF_EXPECT_CHILD_PASSES([] {
    ASSERT_EQ(phtcp_phbuf_init(kGiB, nullptr), 0);
    EXPECT_EQ(phtcp_phbuf_mempool_create("tiny", 16, sizeof(rte_mbuf) - 1, 0), nullptr);
    EXPECT_EQ(phtcp_phbuf_mempool_create("huge", 16, sizeof(rte_mbuf) + 65536, 0), nullptr);
    rte_mempool* mp = phtcp_phbuf_mempool_create("bare", 16, sizeof(rte_mbuf), 0);
    ASSERT_NE(mp, nullptr);
    EXPECT_EQ(rte_pktmbuf_data_room_size(mp), 0);
  });
}

// Registering and unregistering can be repeated: the second call of each kind returns 0 without
// doing the work again, which the single log line for each confirms.
TEST_F(UstkPhbufTest, EmbedderMemoryRegistersOnceAndUnregistersOnce) {
  PHBUF_EXPECT_CHILD_PASSES([] {
    SyslogCapture log;
    uint64_t addr = testutil::AlignedRegion(4 * kMiB);
    ASSERT_NE(addr, 0U);
    EXPECT_EQ(phtcp_ext_buf_register(addr, 4 * kMiB, 2 * kMiB), 0);
    const rte_memseg_list* msl = rte_mem_virt2memseg_list(reinterpret_cast<void*>(addr + 3 * kMiB));
    ASSERT_NE(msl, nullptr);
    EXPECT_TRUE(msl->external);
    EXPECT_EQ(phtcp_ext_buf_register(addr, 4 * kMiB, 2 * kMiB), 0) << "already registered";
    EXPECT_EQ(log.Count("ustk external buf region registerd"), 1);
    EXPECT_EQ(phtcp_ext_buf_unregister(addr, 4 * kMiB), 0);
    EXPECT_EQ(rte_mem_virt2memseg_list(reinterpret_cast<void*>(addr)), nullptr);
    EXPECT_EQ(phtcp_ext_buf_unregister(addr, 4 * kMiB), 0) << "not registered";
    EXPECT_EQ(log.Count("ustk external buf region unregisterd"), 1);

    // A page size of 0 is refused, and so is a length that is not a whole number of pages, here 3
    // MiB with 2 MiB pages.
    EXPECT_EQ(phtcp_ext_buf_register(addr, 4 * kMiB, 0), -1);
    EXPECT_EQ(phtcp_ext_buf_register(addr, 3 * kMiB, 2 * kMiB), -1);
    // A range DPDK refuses (not aligned to its pages) is unregistered again and reported.
    EXPECT_EQ(phtcp_ext_buf_register(addr + 4096, 4 * kMiB, 2 * kMiB), -1);
    // One message for three refusals: the two calls before the misaligned one were turned down
    // without reaching this error.
    EXPECT_EQ(log.Count("failed to register dpdk external memory with ret -1"), 1);
    EXPECT_EQ(rte_mem_virt2memseg_list(reinterpret_cast<void*>(addr + 4096)), nullptr);
  });
}

// Needs no phbuf, so it runs in the test process itself with the recording seam.
TEST_F(UstkPhbufTest, EmbedderDmaMappingsCheckTheirArguments) {
  SyslogCapture log;
  EXPECT_EQ(phtcp_ext_dma_map(0, 4096, 0, 0), -1);
  EXPECT_EQ(phtcp_ext_dma_map(0x200000, 0, 0, 0), -1);
  // The size is logged in hexadecimal without a prefix, so 4096 appears as 1000. The call with
  // size 0 does not match this text, hence a count of 1.
  EXPECT_EQ(log.Count("phtcp: parameters is wrong, host_user_addr is 0, size is 1000."), 1);
  EXPECT_EQ(phtcp_ext_dma_map(0x200000, 4096, 0x200000, 7), -1);
  EXPECT_EQ(log.Count("failed to get ether dev 0"), 1);

  // The last argument selects the port. The device address differs from the memory address, so
  // passing one in place of the other would be noticed.
  EXPECT_EQ(phtcp_ext_dma_map(0x200000, 4096, 0x300000, 1), 0);
  // A single entry also shows that the three refused calls above never reached the mapping seam.
  ASSERT_EQ(g_maps.size(), 1U);
  EXPECT_EQ(g_maps[0].device, testutil::kNullPort1);
  EXPECT_EQ(g_maps[0].iova, 0x300000U);
  g_map_errno = EINVAL;
  EXPECT_EQ(phtcp_ext_dma_map(0x200000, 4096, 0x300000, 1), -1);
  EXPECT_EQ(log.Count("failed to map dma addr for addr 200000"), 1);
}

}  // namespace
}  // namespace quarn::tarn::tcpstack
