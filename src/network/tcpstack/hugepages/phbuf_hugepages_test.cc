// phbuf on real hugepages: a hugetlbfs with 2 MiB pages named by TARN_TEST_HUGETLBFS (scripts/test.sh mounts
// one when run as root) with at least 512 free pages. Physical addresses are checked against
// /proc/self/pagemap, which shows frame numbers to privileged processes only. Without any of these the tests
// skip and say why. They run one at a time (ctest label and lock "hugepages"): each takes 512 pages.
#include <dirent.h>
#include <gtest/gtest.h>
#include <linux/magic.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "network/tcpstack/phbuf.h"
#include "network/tcpstack/phbuf_internal.h"
#include "network/tcpstack/phbuf_testutil.h"

namespace quarn::tarn::tcpstack {
namespace {

using testutil::AllSpans;
using testutil::kGiB;
using testutil::kMiB;
using testutil::RunInChild;
using testutil::SpanView;

constexpr uint64_t kAreaSize = 2 * kMiB;
constexpr int kAreas = kGiB / kAreaSize;
constexpr uint32_t kPagesPerArea = kAreaSize / PHBUF_PAGE_SIZE;
constexpr uint64_t kLo = PHBUF_VA_BASE + kGiB;  // the final window of a 1 GiB allocator
constexpr uint64_t kHi = PHBUF_VA_BASE + 2 * kGiB;

long FreeHugepages() {
  std::ifstream in("/sys/kernel/mm/hugepages/hugepages-2048kB/free_hugepages");
  long n = -1;
  in >> n;
  return n;
}

struct LayoutFile {
  phbuf_hp_conf header{};
  std::vector<phbuf_hugepage> records;
  size_t bytes = 0;
};

LayoutFile ReadLayout(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  LayoutFile f;
  f.bytes = data.size();
  if (data.size() < sizeof(f.header)) return f;
  memcpy(&f.header, data.data(), sizeof(f.header));
  for (size_t off = sizeof(f.header); off + sizeof(phbuf_hugepage) <= data.size();
       off += sizeof(phbuf_hugepage)) {
    phbuf_hugepage rec;
    memcpy(&rec, data.data() + off, sizeof(rec));
    f.records.push_back(rec);
  }
  return f;
}

class PhbufHugetlbfsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* mount = getenv("TARN_TEST_HUGETLBFS");
    if (mount == nullptr || *mount == '\0') {
      GTEST_SKIP() << "TARN_TEST_HUGETLBFS is not set: no hugetlbfs to test on (scripts/test.sh mounts one "
                      "when run as root)";
    }
    struct statfs st;
    if (statfs(mount, &st) != 0 || static_cast<unsigned long>(st.f_type) != HUGETLBFS_MAGIC) {
      GTEST_SKIP() << mount << " is not a hugetlbfs mount";
    }
    if (static_cast<uint64_t>(st.f_bsize) != kAreaSize) GTEST_SKIP() << mount << " has no 2 MiB pages";
    if (FreeHugepages() < kAreas) {
      GTEST_SKIP() << "only " << FreeHugepages() << " free 2 MiB hugepages, " << kAreas << " needed";
    }
    volatile int probe = 0;
    if (phbuf_virt2phy(const_cast<int*>(&probe)) == UINT64_MAX) {
      GTEST_SKIP() << "/proc/self/pagemap shows no frame numbers to this process";
    }
    std::string tmpl = std::string(mount) + "/XXXXXX";
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    if (dir_.size() + strlen("/phbuf_511") >= PHBUF_AREA_PATH_SIZE) {
      GTEST_SKIP() << dir_ << " is too long for area file names";
    }
    char conf_tmpl[] = "/tmp/phbuf_hp_XXXXXX";
    ASSERT_NE(mkdtemp(conf_tmpl), nullptr);
    conf_dir_ = conf_tmpl;
    conf_ = conf_dir_ + "/phbuf_conf";
  }

  // The area files hold their hugepages until they are removed.
  void TearDown() override {
    if (!dir_.empty()) {
      for (int i = 0; i < kAreas; i++) unlink(AreaPath(i).c_str());
      rmdir(dir_.c_str());
    }
    if (!conf_dir_.empty()) {
      unlink(conf_.c_str());
      rmdir(conf_dir_.c_str());
    }
  }

  std::string AreaPath(int i) const { return dir_ + "/phbuf_" + std::to_string(i); }
  int Init() const { return phbuf_init(0, kGiB, dir_.c_str(), conf_.c_str(), -1); }

  std::string dir_, conf_dir_, conf_;
};

std::vector<phbuf_mem_area> Layout() {
  std::vector<phbuf_mem_area> areas(kAreas);
  uint64_t size = 0;
  if (phbuf_get_mem_layout(areas.data(), kAreas, &size) != 0 || size != kAreaSize) areas.clear();
  return areas;
}

// Every span's pages follow one another physically.
void ExpectSpansPhysicallyContiguous() {
  for (const SpanView& s : AllSpans()) {
    for (uint32_t p = s.start; p + 1 < s.start + s.length; p++) {
      ASSERT_EQ(__g_cache_map->pages[p + 1]->phys, __g_cache_map->pages[p]->phys + PHBUF_PAGE_SIZE)
          << "span " << s.start << "+" << s.length << " crosses a physical gap after page " << p;
    }
  }
}

TEST_F(PhbufHugetlbfsTest, AreasInPhysicalOrderAndTranslated) {
  PHBUF_EXPECT_CHILD_PASSES([&] {
    ASSERT_EQ(phbuf_init(0, kGiB, dir_.c_str(), conf_.c_str(), 0), 0);  // taken from NUMA node 0
    ASSERT_EQ(phbuf_get_mem_cnt(), kAreas);
    std::vector<phbuf_mem_area> more(kAreas + 1);
    uint64_t size = 0;
    EXPECT_EQ(phbuf_get_mem_layout(more.data(), kAreas + 1, &size), -1);
    std::vector<phbuf_mem_area> areas = Layout();
    ASSERT_EQ(areas.size(), static_cast<size_t>(kAreas));
    int runs = 1;
    for (int i = 0; i < kAreas; i++) {
      EXPECT_EQ(areas[i].virt, kLo + i * kAreaSize) << i;
      EXPECT_EQ(phbuf_virt2phy(reinterpret_cast<void*>(areas[i].virt)), areas[i].phys) << i;
      if (i == 0) continue;
      EXPECT_GT(areas[i].phys, areas[i - 1].phys) << i;
      if (areas[i].phys != areas[i - 1].phys + kAreaSize) runs++;
    }
    std::set<uint32_t> segments;
    for (const SpanView& s : AllSpans()) segments.insert(s.segment);
    EXPECT_EQ(segments.size(), static_cast<size_t>(runs));
    ExpectSpansPhysicallyContiguous();

    std::mt19937_64 rng(5);
    for (int i = 0; i < 2000; i++) {
      uint64_t a = kLo + rng() % kGiB;
      ASSERT_EQ(phbuf_get_phy(reinterpret_cast<void*>(a)), phbuf_virt2phy(reinterpret_cast<void*>(a))) << a;
    }
    // Blocks are physically contiguous, as a device reading them expects: the first is the longest free
    // span (several physically consecutive areas), the others random sizes that still fit somewhere.
    std::vector<char*> blocks;
    for (int i = 0; i < 24; i++) {
      uint64_t longest = 0;
      for (const SpanView& s : testutil::FreeSpans()) longest = std::max<uint64_t>(longest, s.length);
      longest *= PHBUF_PAGE_SIZE;
      if (longest <= PHBUF_SMALL_MAX + 1) break;
      size_t len = i == 0 ? longest : PHBUF_SMALL_MAX + 1 + rng() % (longest - PHBUF_SMALL_MAX);
      char* p = static_cast<char*>(phbuf_malloc(len));
      ASSERT_NE(p, nullptr) << len;
      blocks.push_back(p);
      const uint64_t phys = phbuf_get_phy(p);
      for (uint64_t off = 0; off < len; off += 4096) {
        ASSERT_EQ(phbuf_virt2phy(p + off), phys + off) << "block of " << len << " at offset " << off;
      }
    }
    ExpectSpansPhysicallyContiguous();
    // Returned blocks merge with their free neighbours, but never across a physical gap.
    for (char* p : blocks) phbuf_free(p);
    ExpectSpansPhysicallyContiguous();
    EXPECT_EQ(testutil::FreePages(), __g_cache_map->total_pages);

    EXPECT_TRUE(is_phbuf_mem(reinterpret_cast<void*>(kHi - 100), 100));
    EXPECT_FALSE(is_phbuf_mem(reinterpret_cast<void*>(kHi - 100), 101));
    EXPECT_EQ(phbuf_get_phy(reinterpret_cast<void*>(kHi)), 0u);
  });

  LayoutFile f = ReadLayout(conf_);
  EXPECT_EQ(f.bytes, 24u + kAreas * 64u);
  EXPECT_EQ(f.header.cnt, kAreas);
  EXPECT_EQ(f.header.node, 0);
  EXPECT_EQ(f.header.size, kAreaSize);
  ASSERT_EQ(f.records.size(), static_cast<size_t>(kAreas));
  std::set<std::string> paths;
  for (int i = 0; i < kAreas; i++) {
    const phbuf_hugepage& r = f.records[i];
    EXPECT_EQ(r.index, i);
    EXPECT_EQ(r.virt, kLo + i * kAreaSize);
    EXPECT_EQ(r.tmp_virt, 0u);
    if (i > 0) {
      EXPECT_GT(r.phys, f.records[i - 1].phys);
    }
    paths.insert(r.path);
  }
  std::set<std::string> want_paths;
  for (int i = 0; i < kAreas; i++) want_paths.insert(AreaPath(i));
  EXPECT_EQ(paths, want_paths);
  struct stat st;
  ASSERT_EQ(stat(conf_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(AreaPath(0).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// A place in the window that is already taken: that area goes elsewhere and is a segment of its own, so no
// span spans the virtual gap, although the area is physically next to both its neighbours.
TEST_F(PhbufHugetlbfsTest, AreaOutsideTheWindowIsASegmentOfItsOwn) {
  // A first set-up tells where the areas lie physically; the files keep their pages for the second.
  PHBUF_EXPECT_CHILD_PASSES([&] { ASSERT_EQ(Init(), 0); });
  LayoutFile f = ReadLayout(conf_);
  ASSERT_EQ(f.records.size(), static_cast<size_t>(kAreas));
  int k = -1;
  for (int i = 1; i + 1 < kAreas && k < 0; i++) {
    if (f.records[i].phys == f.records[i - 1].phys + kAreaSize &&
        f.records[i + 1].phys == f.records[i].phys + kAreaSize) {
      k = i;
    }
  }
  if (k < 0) GTEST_SKIP() << "no three physically consecutive hugepages";

  testutil::ChildResult r = RunInChild([&] {
    void* taken = mmap(reinterpret_cast<void*>(kLo + k * kAreaSize), 4096, PROT_NONE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    ASSERT_NE(taken, MAP_FAILED);
    ASSERT_EQ(Init(), 0);
    std::vector<phbuf_mem_area> areas = Layout();
    ASSERT_EQ(areas.size(), static_cast<size_t>(kAreas));
    for (int i = 0; i < kAreas; i++) {
      if (i != k) {
        EXPECT_EQ(areas[i].virt, kLo + i * kAreaSize) << i;
      }
    }
    const phbuf_mem_area moved = areas[k];
    EXPECT_EQ(moved.phys, f.records[k].phys);
    EXPECT_TRUE(moved.virt < kLo || moved.virt >= kHi) << std::hex << moved.virt;
    EXPECT_EQ(moved.virt % kAreaSize, 0u);
    EXPECT_FALSE(is_phbuf_mem(reinterpret_cast<void*>(moved.virt), 1));
    EXPECT_EQ(phbuf_virt2phy(reinterpret_cast<void*>(moved.virt)), moved.phys);
    EXPECT_EQ(phbuf_get_phy(reinterpret_cast<void*>(moved.virt + 100)), moved.phys + 100);

    const uint32_t first = k * kPagesPerArea;
    bool own = false;
    for (const SpanView& s : AllSpans()) {
      EXPECT_FALSE(s.start < first && s.start + s.length > first) << s.start << "+" << s.length;
      EXPECT_FALSE(s.start < first + kPagesPerArea && s.start + s.length > first + kPagesPerArea)
          << s.start << "+" << s.length;
      if (s.start == first && s.length == kPagesPerArea) own = true;
    }
    EXPECT_TRUE(own);
    ExpectSpansPhysicallyContiguous();
  });
  EXPECT_TRUE(r.Passed()) << r.error_text;
  EXPECT_NE(r.error_text.find("is mapped outside the window"), std::string::npos) << r.error_text;
}

// Another process maps the same files at the recorded addresses and sees the same physical memory.
TEST_F(PhbufHugetlbfsTest, AttachedProcessTranslatesLikeTheCreator) {
  PHBUF_EXPECT_CHILD_PASSES([&] { ASSERT_EQ(Init(), 0); });
  LayoutFile f = ReadLayout(conf_);
  ASSERT_EQ(f.records.size(), static_cast<size_t>(kAreas));
  PHBUF_EXPECT_CHILD_PASSES([&] {
    ASSERT_EQ(phbuf_init(PHBUF_INIT_ATTACH, kGiB, nullptr, conf_.c_str(), -1), 0);
    std::vector<phbuf_mem_area> areas = Layout();
    ASSERT_EQ(areas.size(), static_cast<size_t>(kAreas));
    for (int i = 0; i < kAreas; i++) {
      EXPECT_EQ(areas[i].virt, f.records[i].virt);
      EXPECT_EQ(areas[i].phys, f.records[i].phys);
      volatile char* a = reinterpret_cast<char*>(areas[i].virt) + 123;
      EXPECT_EQ(phbuf_get_phy(const_cast<char*>(a)), areas[i].phys + 123);
      (void)*a;  // mapped without faulting in: touch before asking the page map
      EXPECT_EQ(phbuf_virt2phy(const_cast<char*>(a)), areas[i].phys + 123);  // the files kept their pages
    }
    EXPECT_EQ(phbuf_malloc(100), nullptr);
  });
}

}  // namespace
}  // namespace quarn::tarn::tcpstack
