// The phbuf allocator over anonymous backing (no hugepages needed): set-up arguments and failures, the
// layout it reports, size classes, the page heap's splitting and merging, thread caches, reference counts,
// out-of-memory paths, misuse, and many threads at once. The allocator is set up once per process, so each
// scenario runs in a child process (phbuf_testutil.h).
#include "network/tcpstack/phbuf.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "network/tcpstack/phbuf_internal.h"
#include "network/tcpstack/phbuf_testutil.h"

namespace quarn::tarn::tcpstack {
namespace {

using testutil::AllSpans;
using testutil::AnythingMapped;
using testutil::ChildResult;
using testutil::FreePages;
using testutil::FreeSpans;
using testutil::kGiB;
using testutil::kMiB;
using testutil::ListCount;
using testutil::RunInChild;
using testutil::SpanOf;
using testutil::SpanView;

constexpr uint64_t kPage = PHBUF_PAGE_SIZE;
// 16384 with the 64 KiB pages in use here, which is exactly two spans of the longest length (8192
// pages). Many expected span lists below rest on that split.
constexpr uint32_t kPagesPerGiB = kGiB / kPage;
// Far beyond any window a test sets up: nothing of the allocator may be mapped here after a failure.
constexpr uint64_t kWindowProbeEnd = PHBUF_VA_BASE + 64 * kGiB;

// Passes no directory, no layout file and no node, and hands back the code of phbuf_init
// unchanged: 0 for done, -1 for refused arguments, -2 for a set-up that failed or had already been
// done.
int InitAnon(uint64_t total) { return phbuf_init(PHBUF_INIT_ANON, total, nullptr, nullptr, -1); }

std::string TempDir() {
  // A writable array, not a pointer to a literal, because mkdtemp replaces the X characters in
  // place.
  char tmpl[] = "/tmp/phbuf_test_XXXXXX";
  char* dir = mkdtemp(tmpl);
  return dir == nullptr ? std::string() : std::string(dir);
}

// Any failure of stat counts as absent, not just a missing file.
bool Exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// ---- set-up ----

struct RefusedCase {
  const char* name;
  uint32_t flags;
  uint64_t total;
  const char* dir;
  // -1 when the arguments are refused outright, -2 when they are acceptable but the directory
  // cannot be used.
  int want;
  // Text that must occur somewhere in the child's error output. The blank after a total ends the
  // number, so "total 0 " cannot match the beginning of a longer one.
  const char* message;
};

TEST(PhbufInitTest, RefusedOrFailedSetUpLeavesNothingBehind) {
  const std::string plain_dir = TempDir();
  ASSERT_FALSE(plain_dir.empty());
  // Kept in a named string because the table below stores only a pointer to its characters.
  const std::string not_hugetlbfs = plain_dir + " is not a hugetlbfs mount";
  const RefusedCase cases[] = {
      {"zero total", PHBUF_INIT_ANON, 0, nullptr, -1, "total 0 "},
      {"1.5 GiB", PHBUF_INIT_ANON, 3 * kGiB / 2, nullptr, -1, "total 1610612736 "},
      // The total is checked before the directory is looked at.
      {"1.5 GiB on a plain directory", 0, 3 * kGiB / 2, plain_dir.c_str(), -1, "total 1610612736 "},
      {"beyond the address space", PHBUF_INIT_ANON, 16384 * kGiB, nullptr, -1, "total 17592186044416 "},
      {"unknown flag", 0x4, kGiB, nullptr, -1, "flags 0x4"},
      {"attach and anonymous", PHBUF_INIT_ATTACH | PHBUF_INIT_ANON, kGiB, nullptr, -1, "flags 0x3"},
      {"plain directory", 0, kGiB, plain_dir.c_str(), -2, not_hugetlbfs.c_str()},
      {"missing directory", 0, kGiB, "/nonexistent/phbuf", -2, "/nonexistent/phbuf, err:"},
  };
  for (const RefusedCase& c : cases) {
    ChildResult r = RunInChild([&] {
      EXPECT_EQ(phbuf_init(c.flags, c.total, c.dir, nullptr, -1), c.want);
      // Has to be asked before the successful set-up further down, which maps memory inside the
      // probed range.
      EXPECT_FALSE(AnythingMapped(PHBUF_VA_BASE, kWindowProbeEnd));
      EXPECT_EQ(phbuf_get_mem_cnt(), 0);
      EXPECT_EQ(phbuf_malloc(64), nullptr);
      // A refused or failed call leaves the allocator free to be set up.
      EXPECT_EQ(InitAnon(kGiB), 0);
      EXPECT_NE(phbuf_malloc(64), nullptr);
    });
    EXPECT_TRUE(r.Passed()) << c.name << ": " << r.error_text;
    EXPECT_NE(r.error_text.find(c.message), std::string::npos) << c.name << ": " << r.error_text;
  }
  rmdir(plain_dir.c_str());
}

struct OomCase {
  const char* name;
  // The allocation to fail is picked by its element size, so each kind of bookkeeping record is
  // told apart by its sizeof.
  size_t element_size;
  // How many matching allocations succeed before the failing one: 2 makes the third span record
  // fail. A 2 GiB heap needs four, so the failure falls in the middle of the cutting and two
  // finished spans have to be undone.
  int skip;
};

TEST(PhbufInitTest, OutOfMemoryWhileSettingUpIsAValue) {
  const OomCase cases[] = {
      {"page heap record", sizeof(phbuf_cache_map) + 2 * kPagesPerGiB * sizeof(phbuf_page*), 0},
      {"area table", sizeof(phbuf_hugepage), 0},
      {"page descriptors", sizeof(phbuf_page), 0},
      {"first span", sizeof(phbuf_span), 0},
      {"third span", sizeof(phbuf_span), 2},
  };
  for (const OomCase& c : cases) {
    ChildResult r = RunInChild([&] {
      testutil::FailMetaCalloc(c.element_size, c.skip);
      EXPECT_EQ(InitAnon(2 * kGiB), -2);
      // The second attempt needs the same allocation that was just made to fail, so the hook has
      // to be gone before it.
      testutil::RestoreMetaCalloc();
      EXPECT_FALSE(AnythingMapped(PHBUF_VA_BASE, kWindowProbeEnd));
      EXPECT_EQ(InitAnon(2 * kGiB), 0);
    });
    EXPECT_TRUE(r.Passed()) << c.name << ": " << r.error_text;
  }
}

TEST(PhbufInitTest, AnonymousBackingFailsWhenTheWindowIsTaken) {
  PHBUF_EXPECT_CHILD_PASSES([] {
    // For a 1 GiB total the window runs from base + 1 GiB to base + 2 GiB, and this single page
    // sits 5 MiB into it. MAP_FIXED_NOREPLACE makes the call fail rather than replace an existing
    // mapping, so the address is certain once the assertion holds.
    void* taken = mmap(reinterpret_cast<void*>(PHBUF_VA_BASE + kGiB + 5 * kMiB), 4096, PROT_NONE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    ASSERT_NE(taken, MAP_FAILED);
    EXPECT_EQ(InitAnon(kGiB), -2);
    // Given back first, so that the probe on the next line sees only what the failed set-up itself
    // left mapped.
    munmap(taken, 4096);
    EXPECT_FALSE(AnythingMapped(PHBUF_VA_BASE, kWindowProbeEnd));
    EXPECT_EQ(InitAnon(kGiB), 0);
    EXPECT_EQ(InitAnon(kGiB), -2);  // once per process
  });
}

TEST(PhbufInitTest, AnonymousBackingIsOneSegmentAtTheFinalWindow) {
  const std::string dir = TempDir();
  const std::string conf = dir + "/phbuf_conf";
  PHBUF_EXPECT_CHILD_PASSES([&] {
    const uint64_t total = 2 * kGiB;
    ASSERT_EQ(phbuf_init(PHBUF_INIT_ANON, total, nullptr, conf.c_str(), 0), 0);
    EXPECT_FALSE(Exists(conf));  // nothing another process could attach to

    ASSERT_EQ(phbuf_get_mem_cnt(), 2);
    phbuf_mem_area areas[3];
    uint64_t area_size = 0;
    // The array length must equal the area count exactly. With two areas both 3 and 0 are refused,
    // as is a missing array.
    EXPECT_EQ(phbuf_get_mem_layout(areas, 3, &area_size), -1);
    EXPECT_EQ(phbuf_get_mem_layout(areas, 0, &area_size), -1);
    EXPECT_EQ(phbuf_get_mem_layout(nullptr, 2, &area_size), -1);
    ASSERT_EQ(phbuf_get_mem_layout(areas, 2, &area_size), 0);
    EXPECT_EQ(area_size, kGiB);
    for (int i = 0; i < 2; i++) {
      // The areas begin one whole total above the base: with 2 GiB they are at base + 2 GiB and
      // base + 3 GiB.
      EXPECT_EQ(areas[i].virt, PHBUF_VA_BASE + total + i * kGiB);
      EXPECT_EQ(areas[i].phys, areas[i].virt);  // device address = virtual address
    }

    // The window is half open: lo is its first byte and hi the first byte past it.
    const auto lo = PHBUF_VA_BASE + total, hi = PHBUF_VA_BASE + 2 * total;
    struct {
      uint64_t addr;
      size_t len;
      bool want;
    } ranges[] = {
        {lo, 1, true},       {lo - 1, 1, false},       {lo - 1, 2, false},    {hi - 1, 1, true},
        {hi - 10, 10, true}, {hi - 10, 11, false},     {hi, 1, false},        {lo, 0, false},
        {lo, hi - lo, true}, {lo, hi - lo + 1, false}, {lo, SIZE_MAX, false}, {0, 1, false},
    };
    // A range must lie wholly inside and have at least one byte. The SIZE_MAX row guards against
    // wrap-around: lo + SIZE_MAX overflows to lo - 1, which a plain comparison of the end with hi
    // would accept.
    for (const auto& c : ranges) {
      EXPECT_EQ(is_phbuf_mem(reinterpret_cast<void*>(c.addr), c.len), c.want)
          << std::hex << c.addr << " +" << c.len;
    }
    EXPECT_EQ(phbuf_get_phy(reinterpret_cast<void*>(lo + 12345)), lo + 12345);
    // Zero is the answer for an address outside the window, tried here one byte below it and at
    // its end.
    EXPECT_EQ(phbuf_get_phy(reinterpret_cast<void*>(lo - 1)), 0u);
    EXPECT_EQ(phbuf_get_phy(reinterpret_cast<void*>(hi)), 0u);

    // One segment, cut into the longest spans.
    std::vector<SpanView> want;
    // 32768 pages give four spans, starting at 0, 8192, 16384 and 24576. Adjacent free spans stay
    // apart here because joining two would exceed the longest length.
    for (uint32_t s = 0; s < 2 * kPagesPerGiB; s += PHBUF_SPAN_MAX_PAGES) {
      want.push_back({s, PHBUF_SPAN_MAX_PAGES, 0, SPAN_IN_PAGE_HEAP});
    }
    EXPECT_EQ(AllSpans(), want);
    EXPECT_EQ(FreeSpans(), want);
    EXPECT_EQ(FreePages(), 2u * kPagesPerGiB);
  });
  rmdir(dir.c_str());
}

// ---- attach mode ----

// A layout file of one 1 GiB area whose file is `area_path`, recorded at the window's final half.
std::string OneAreaLayout(const std::string& area_path, uint64_t phys) {
  // The file is the raw bytes of one header followed directly by one record. Both are zeroed
  // first, so fields not set here do not carry stray values into the file.
  phbuf_hp_conf hdr{};
  hdr.cnt = 1;
  hdr.node = -1;
  hdr.size = kGiB;
  phbuf_hugepage rec{};
  rec.virt = PHBUF_VA_BASE + kGiB;
  rec.phys = phys;
  // snprintf cuts a path that is too long and still terminates it, so this helper cannot by itself
  // produce the unterminated path that a test below builds by hand.
  snprintf(rec.path, sizeof(rec.path), "%s", area_path.c_str());
  return std::string(reinterpret_cast<char*>(&hdr), sizeof(hdr)) +
         std::string(reinterpret_cast<char*>(&rec), sizeof(rec));
}

// A size of 0 leaves the file as long as its bytes. A larger size extends it with a hole that
// reads as zeros, so a 1 GiB area file need not fill the disk. The stream is a temporary, flushed
// and closed at the end of its statement, before truncate runs.
void WriteFile(const std::string& path, const std::string& bytes, uint64_t size) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
  if (size > bytes.size()) {
    ASSERT_EQ(truncate(path.c_str(), static_cast<off_t>(size)), 0);
  }
}

// The area files of a process that set up with hugepages, mapped by another at the recorded addresses. Any
// regular file of the area size stands in for a hugepage file here.
TEST(PhbufAttachTest, MapsTheRecordedAreasAndOnlyTranslates) {
  const std::string dir = TempDir();
  const std::string conf = dir + "/c", area = dir + "/a";
  // The device address is deliberately unlike the virtual one, so the translation check below
  // passes only if the recorded value is used and not the identity that anonymous backing has.
  WriteFile(conf, OneAreaLayout(area, 0x1c0000000), 0);
  WriteFile(area, "", kGiB);
  PHBUF_EXPECT_CHILD_PASSES([&] {
    ASSERT_EQ(phbuf_init(PHBUF_INIT_ATTACH, kGiB, nullptr, conf.c_str(), -1), 0);
    ASSERT_EQ(phbuf_get_mem_cnt(), 1);
    char* virt = reinterpret_cast<char*>(PHBUF_VA_BASE + kGiB);
    EXPECT_EQ(phbuf_get_phy(virt + 12345), 0x1c0000000u + 12345);
    virt[12345] = 'x';  // mapped, shared with the file
    EXPECT_TRUE(is_phbuf_mem(virt, kGiB));
    // An attached process can translate addresses but gets no blocks. One request is of a small
    // class and one (3 MiB) would take whole pages, so both ways into the allocator are tried.
    EXPECT_EQ(phbuf_malloc(100), nullptr);
    EXPECT_EQ(phbuf_malloc(0x300000), nullptr);
  });
  // Read in the parent after the child has ended: the byte is in the file only if the child's
  // mapping was shared, since a private one would have kept the write to itself.
  std::ifstream in(area, std::ios::binary);
  in.seekg(12345);
  EXPECT_EQ(in.get(), 'x');
  unlink(conf.c_str());
  unlink(area.c_str());
  rmdir(dir.c_str());
}

TEST(PhbufAttachTest, BrokenLayoutsAreRefused) {
  const std::string dir = TempDir();
  const std::string conf = dir + "/c", small_area = dir + "/small";
  WriteFile(small_area, "", 4096);
  // Well formed in itself, but its area file has 4096 bytes instead of 1 GiB. It is thus both the
  // template for the damaged variants and the last case of the table.
  const std::string good = OneAreaLayout(small_area, 0x1c0000000);
  std::string other_total = good;
  // The record count is changed without adding a record. The caller asks for 1 GiB, so a layout of
  // two areas does not match the requested total.
  reinterpret_cast<phbuf_hp_conf*>(other_total.data())->cnt = 2;
  std::string unterminated = good;
  // Overwrites the path field to its last byte, leaving no room for a terminator.
  memset(unterminated.data() + sizeof(phbuf_hp_conf) + offsetof(phbuf_hugepage, path), 'a',
         PHBUF_AREA_PATH_SIZE);
  std::string unaligned = good;
  // Moves the recorded address off its 1 GiB boundary by one 4 KiB page.
  reinterpret_cast<phbuf_hugepage*>(unaligned.data() + sizeof(phbuf_hp_conf))->virt += 4096;
  struct {
    const char* name;
    std::string bytes;  // of the layout file; empty: no file
    std::string message;
  } cases[] = {
      {"no file", "", "failed to open zconf:" + conf + ", err:"},
      {"short header", good.substr(0, 10), "failed to read zconf:" + conf + ", err:"},
      {"short records", good.substr(0, sizeof(phbuf_hp_conf) + 10), "failed to read zconf:" + conf + " data"},
      {"another total", other_total, "describes 2 areas of 1073741824 bytes"},
      {"unterminated path", unterminated, "record 0 is malformed"},
      {"unaligned address", unaligned, "record 0 is malformed"},
      {"missing area file", OneAreaLayout(dir + "/none", 0), "failed to open phbuf:" + dir + "/none, err:"},
      {"area file of another size", good, "failed to get phbuf:" + small_area + " size, err:"},
  };
  for (const auto& c : cases) {
    // Removes the previous case's file, which is what leaves the "no file" case without one.
    unlink(conf.c_str());
    if (!c.bytes.empty()) WriteFile(conf, c.bytes, 0);
    ChildResult r = RunInChild([&] {
      // The arguments are valid each time, so the broken file must show up as a failure (-2) and
      // not as a refusal (-1).
      EXPECT_EQ(phbuf_init(PHBUF_INIT_ATTACH, kGiB, nullptr, conf.c_str(), -1), -2);
      EXPECT_FALSE(AnythingMapped(PHBUF_VA_BASE, kWindowProbeEnd));
      EXPECT_EQ(InitAnon(kGiB), 0);
    });
    EXPECT_TRUE(r.Passed()) << c.name << ": " << r.error_text;
    EXPECT_NE(r.error_text.find(c.message), std::string::npos) << c.name << ": " << r.error_text;
  }
  unlink(conf.c_str());
  unlink(small_area.c_str());
  rmdir(dir.c_str());
}

// ---- size classes ----

TEST(PhbufSizeMapTest, ClassesAndLookups) {
  phbuf_size_map_init();  // pure: no other state needed
  // The count includes the unused class 0, so the valid classes are 1 to 108.
  EXPECT_EQ(g_size_map.count, 109u);
  struct {
    // Pages is the length of one span of the class and move the largest batch passed between a
    // thread cache and the central cache. In these rows move is 65536 / size held between 4 and
    // 32: size 2304 gives 28, 11264 gives 5, and 65536 gives 4 instead of 1.
    uint32_t cls, size, pages, move;
  } rows[] = {
      {1, 8, 1, 32},     {2, 16, 1, 32},        {3, 32, 1, 32},         {17, 256, 1, 32},  {33, 1024, 1, 32},
      {41, 2048, 1, 32}, {42, 2304, 1, 28},     {55, 8192, 1, 8},       {58, 11264, 2, 5}, {61, 16384, 1, 4},
      {72, 65536, 4, 4}, {100, 1048576, 64, 4}, {108, 2097152, 128, 4},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(g_size_map.size[r.cls], r.size) << r.cls;
    EXPECT_EQ(g_size_map.pages[r.cls], r.pages) << r.cls;
    EXPECT_EQ(g_size_map.move_num[r.cls], r.move) << r.cls;
  }
  // Every request gets the smallest class that holds it.
  for (uint64_t s = 1; s <= PHBUF_SMALL_MAX; s++) {
    uint32_t c = phbuf_size_class(s);
    // The class must hold the size and the class below it must not; class 1 has no smaller
    // neighbour to compare. A plain condition with FAIL ends the test at the first wrong size,
    // where an expectation per size could report up to two million times.
    if (c < 1 || c >= g_size_map.count || g_size_map.size[c] < s || (c > 1 && g_size_map.size[c - 1] >= s)) {
      FAIL() << "size " << s << " got class " << c << " of " << g_size_map.size[c];
    }
  }
  EXPECT_EQ(phbuf_size_class(1), 1u);
  EXPECT_EQ(phbuf_size_class(8), 1u);
  // Between 1024 and 2048 the classes are 128 bytes apart, so one byte over 1024 costs a block of
  // 1152.
  EXPECT_EQ(g_size_map.size[phbuf_size_class(1025)], 1152u);
  EXPECT_EQ(phbuf_size_class(PHBUF_SMALL_MAX), 108u);
}

// ---- page heap ----

TEST(PhbufPageHeapTest, TakingThreePagesSplitsOneLongestSpan) {
  PHBUF_EXPECT_CHILD_PASSES([] {
    ASSERT_EQ(InitAnon(kGiB), 0);
    ASSERT_EQ(ListCount(PHBUF_SPAN_MAX_PAGES), 2u);
    // 196508 bytes, not a multiple of the page size. The call rounds up to 196608 and writes that
    // back through the pointer.
    uint64_t size = 3 * kPage - 100;
    phbuf_span* span = phbuf_page_heap_get(&size);
    ASSERT_NE(span, nullptr);
    EXPECT_EQ(size, 3 * kPage);
    EXPECT_EQ(span->length, 3u);
    EXPECT_EQ(span->status, SPAN_IN_USE);
    EXPECT_EQ(ListCount(PHBUF_SPAN_MAX_PAGES), 1u);
    // The remainder of the split, 8192 - 3 pages, goes on the list for its own length.
    EXPECT_EQ(ListCount(8189), 1u);
    EXPECT_EQ(FreePages(), kPagesPerGiB - 3);
    std::vector<SpanView> after = {{0, 8192, 0, SPAN_IN_PAGE_HEAP}, {8195, 8189, 0, SPAN_IN_PAGE_HEAP}};
    // The pages are cut from the front of the span that began at 8192, so the remainder begins at
    // 8195.
    EXPECT_EQ(span->start, 8192u);
    EXPECT_EQ(FreeSpans(), after);

    phbuf_page_heap_put(span);
    // 3 + 8189 pages make one longest span again. It stops there: the free span before it is
    // already 8192 pages long, and together they would be too long.
    std::vector<SpanView> fresh = {{0, 8192, 0, SPAN_IN_PAGE_HEAP}, {8192, 8192, 0, SPAN_IN_PAGE_HEAP}};
    EXPECT_EQ(FreeSpans(), fresh);
    EXPECT_EQ(FreePages(), kPagesPerGiB);
  });
}

struct MergeCase {
  const char* name;
  std::vector<uint32_t> takes;                            // pages, in order, from a fresh 1 GiB heap
  std::vector<uint32_t> starts;                           // where first fit puts them
  std::vector<size_t> puts;                               // indices into takes, in order
  std::vector<std::pair<uint32_t, uint32_t>> free_after;  // start, length
};

TEST(PhbufPageHeapTest, ReturnedSpansMergeWithFreeNeighbours) {
  // In the last case the first two takes leave 100 pages at 16284 and 150 at 8042. The next take
  // of 100 uses the exact fit at 16284, the one after cuts the 150, and the take of 50 uses up
  // what is left at 8142. Putting back takes 3 and 0 then makes both neighbours of take 4 free
  // before it returns.
  const MergeCase cases[] = {
      // Both neighbours free and all three fit in one span: one merge each way.
      {"all three", {3, 4}, {8192, 8195}, {0, 1}, {{0, 8192}, {8192, 8192}}},
      {"next alone", {3, 4}, {8192, 8195}, {1}, {{0, 8192}, {8195, 8189}}},
      // 100 free | 50 returned | 8092 free: the previous neighbour joins first, and the grown span (150)
      // no longer fits with the next one, although 50 + 8092 alone would have.
      {"previous first",
       {8092, 8042, 100, 100, 50},
       {8192, 0, 16284, 8042, 8142},
       {3, 0, 4},
       {{8042, 150}, {8192, 8092}}},
  };
  for (const MergeCase& c : cases) {
    ChildResult r = RunInChild([&] {
      ASSERT_EQ(InitAnon(kGiB), 0);
      std::vector<phbuf_span*> taken;
      // Pages still held by the case; what is left of the 1 GiB must be free.
      uint32_t in_use = 0;
      for (size_t i = 0; i < c.takes.size(); i++) {
        uint64_t size = c.takes[i] * kPage;
        phbuf_span* span = phbuf_page_heap_get(&size);
        ASSERT_NE(span, nullptr);
        EXPECT_EQ(span->start, c.starts[i]) << i;
        taken.push_back(span);
        in_use += c.takes[i];
      }
      for (size_t i : c.puts) {
        in_use -= c.takes[i];
        phbuf_page_heap_put(taken[i]);
      }
      std::vector<SpanView> want;
      for (auto [start, length] : c.free_after) want.push_back({start, length, 0, SPAN_IN_PAGE_HEAP});
      EXPECT_EQ(FreeSpans(), want);
      EXPECT_EQ(FreePages(), kPagesPerGiB - in_use);
      // Every page points at the span that holds it.
      for (const SpanView& s : AllSpans()) {
        for (uint32_t p = s.start; p < s.start + s.length; p++) {
          // A SpanView holds copied values and not the span itself, so the span is recognised by
          // its first page. A split or merge that left one page pointing at an old record would
          // show here.
          ASSERT_EQ(__g_cache_map->pages[p]->span->start, s.start) << p;
        }
      }
    });
    EXPECT_TRUE(r.Passed()) << c.name << ": " << r.error_text;
  }
}

TEST(PhbufPageHeapTest, LongestRequestIsOneSpan) {
  PHBUF_EXPECT_CHILD_PASSES([] {
    ASSERT_EQ(InitAnon(kGiB), 0);
    // The longest block is 8192 pages of 64 KiB, or 512 MiB. One more byte would need 8193 pages,
    // which no span can have.
    uint64_t too_long = PHBUF_LARGE_MAX + 1;
    EXPECT_EQ(phbuf_page_heap_get(&too_long), nullptr);
    uint64_t size = PHBUF_LARGE_MAX;
    phbuf_span* a = phbuf_page_heap_get(&size);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->length, 8192u);
    // Set again because the call writes the rounded size back through the pointer.
    size = PHBUF_LARGE_MAX;
    phbuf_span* b = phbuf_page_heap_get(&size);
    ASSERT_NE(b, nullptr);
    // Even one byte needs a whole page, and the two longest spans hold all 16384.
    uint64_t one = 1;
    EXPECT_EQ(phbuf_page_heap_get(&one), nullptr);  // exhausted
    EXPECT_EQ(FreePages(), 0u);
    phbuf_page_heap_put(a);
    phbuf_page_heap_put(b);
    EXPECT_EQ(FreePages(), kPagesPerGiB);
  });
}

// A free span that another thread is merging is on no list for a moment; a search meanwhile waits for the
// move to end instead of reporting the heap exhausted.
TEST(PhbufPageHeapTest, SearchWaitsForASpanBeingMerged) {
  PHBUF_EXPECT_CHILD_PASSES([] {
    ASSERT_EQ(InitAnon(kGiB), 0);
    uint64_t size = PHBUF_LARGE_MAX;
    ASSERT_NE(phbuf_page_heap_get(&size), nullptr);  // one longest span left
    phbuf_span_list* list = &__g_cache_map->lists[PHBUF_SPAN_MAX_PAGES];
    // The list has this one span left, so the node after the head belongs to it. Taking it off
    // makes the heap look empty although its pages are free.
    phbuf_span* hidden = phbuf_container_of(list->head.next, phbuf_span, node);
    phbuf_transit_begin();  // as a merge does before it takes a free neighbour off its list
    phbuf_list_del(&hidden->node);
    list->count--;

    std::atomic<bool> done{false};
    // A plain pointer is enough: it is read only after the join, which orders it after the
    // thread's write.
    phbuf_span* got = nullptr;
    std::thread taker([&] {
      uint64_t want = PHBUF_LARGE_MAX;
      got = phbuf_page_heap_get(&want);
      done = true;
    });
    // A search that gave up early would set done within this time. If the thread starts late the
    // test can only miss such a fault; it cannot fail wrongly.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // let it search and find nothing
    EXPECT_FALSE(done.load());
    // The span has to be on its list before the transit ends. In the other order the searching
    // thread could find no transit in progress and no span either, and report the heap exhausted.
    phbuf_list_add_head(&list->head, &hidden->node);
    list->count++;
    phbuf_transit_end();
    taker.join();
    EXPECT_EQ(got, hidden);
  });
}

// ---- allocation interface ----

TEST(PhbufMallocTest, RefusedRequestsGiveNone) {
  PHBUF_EXPECT_CHILD_PASSES([] {
    EXPECT_EQ(phbuf_malloc(64), nullptr);  // not set up
    ASSERT_EQ(InitAnon(kGiB), 0);
    // Size 0, one byte above the longest block, and flags that do not suit the request. Flag 1 is
    // tried here only with sizes of the small classes, flag 2 also with a 3 MiB block.
    struct {
      size_t size;
      uint32_t flags;
    } refused[] = {{0, 0}, {PHBUF_LARGE_MAX + 1, 0}, {100, 1}, {PHBUF_SMALL_MAX, 1}, {100, 2}, {0x300000, 2}};
    for (const auto& c : refused) EXPECT_EQ(phbuf_malloc_flags(c.size, c.flags), nullptr) << c.size;
    EXPECT_EQ(FreePages(), kPagesPerGiB);
    void* largest = phbuf_malloc(PHBUF_LARGE_MAX);
    ASSERT_NE(largest, nullptr);
    EXPECT_EQ(SpanOf(largest)->length, 8192u);
    // The second longest span is still whole, so a one-byte request can be served from it.
    EXPECT_NE(phbuf_malloc(1), nullptr);
  });
}

TEST(PhbufMallocTest, BlocksAboveTwoMiBTakeWholePages) {
  PHBUF_EXPECT_CHILD_PASSES([] {
    ASSERT_EQ(InitAnon(kGiB), 0);
    char* small = static_cast<char*>(phbuf_malloc(PHBUF_SMALL_MAX));
    ASSERT_NE(small, nullptr);
    EXPECT_EQ(SpanOf(small)->status, SPAN_IN_CENTRAL_CACHE);
    // 128 pages are 8 MiB, cut into four objects of 2 MiB. A block of exactly the small limit
    // still belongs to a class.
    EXPECT_EQ(SpanOf(small)->length, 128u);
    // Measured after the small allocation, so that its 128 pages do not disturb the differences
    // checked below.
    const uint64_t free_before = FreePages();

    char* p = static_cast<char*>(phbuf_malloc(PHBUF_SMALL_MAX + 1));
    ASSERT_NE(p, nullptr);
    phbuf_span* span = SpanOf(p);
    EXPECT_EQ(span->status, SPAN_IN_USE);
    // 2 MiB fill 32 pages, and the one byte beyond them takes a 33rd.
    EXPECT_EQ(span->length, 33u);
    EXPECT_EQ(span->size, 33 * kPage);
    EXPECT_EQ(reinterpret_cast<uint64_t>(p), phbuf_span_virt(span));
    EXPECT_EQ(FreePages(), free_before - 33);
    // The last requested byte is the first byte of the 33rd page, so these two lines check that a
    // lookup from a later page also finds the block.
    EXPECT_EQ(phbuf_get_refcnt(p + PHBUF_SMALL_MAX), 0u);
    EXPECT_EQ(phbuf_addr_aligned(p + PHBUF_SMALL_MAX), p);
    phbuf_free(p);
    EXPECT_EQ(FreePages(), free_before);
    // The pages are back in the page heap, where an address has no count.
    EXPECT_EQ(phbuf_get_refcnt(p), PHBUF_REFCNT_INVALID);

    char* kept = static_cast<char*>(phbuf_malloc_flags(PHBUF_SMALL_MAX + 1, PHBUF_MALLOC_PERMANENT));
    ASSERT_NE(kept, nullptr);
    // Freeing a permanent block has no effect, however often it is done: the span stays in use,
    // its pages stay taken and its count can still be raised.
    phbuf_free(kept);
    phbuf_free(kept);
    EXPECT_EQ(SpanOf(kept)->status, SPAN_IN_USE);
    EXPECT_EQ(FreePages(), free_before - 33);
    EXPECT_EQ(phbuf_add_refcnt(kept), 1u);
  });
}

struct MisuseCase {
  const char* name;
  // The text of the check that stops the process, as it appears in the panic message.
  const char* condition;
};

TEST(PhbufMallocTest, FreeingWhatIsNotAnAllocationStops) {
  const MisuseCase cases[] = {
      {"inside a large block", "(uint64_t)addr == start"},
      {"outside every area", "page != NULL"},
      {"in a free span", "span->status != SPAN_IN_PAGE_HEAP"},
  };
  for (const MisuseCase& c : cases) {
    ChildResult r = RunInChild([&] {
      ASSERT_EQ(InitAnon(kGiB), 0);
      // Takes 48 pages, which leaves the rest of its span free for the last case.
      char* large = static_cast<char*>(phbuf_malloc(0x300000));
      ASSERT_NE(large, nullptr);
      int local = 0;
      const std::string name = c.name;
      if (name == "inside a large block") phbuf_free(large + 4096);
      if (name == "outside every area") phbuf_free(&local);
      // 4 MiB past the start is beyond the end of the 3 MiB block, in the free remainder of the
      // split.
      if (name == "in a free span") phbuf_free(large + 0x400000);
    });
    EXPECT_TRUE(r.Aborted()) << c.name << ": status " << r.status;
    EXPECT_NE(r.error_text.find(std::string("PANIC: phbuf: ")), std::string::npos) << r.error_text;
    // With the colon before it and the line end after it, the condition has to be the whole tail
    // of the message and not a piece of a longer one.
    EXPECT_NE(r.error_text.find(std::string(": ") + c.condition + "\n"), std::string::npos)
        << c.name << ": " << r.error_text;
  }
}

TEST(PhbufMallocTest, OutOfBookkeepingMemoryGivesNoneAndKeepsThePages) {
  struct {
    const char* name;
    // The size of a count selects the reference counts of a new span, the size of a span record
    // the remainder that is left when a longer span is split.
    size_t element_size;
    size_t request;
  } cases[] = {
      {"counts of a new small span", sizeof(uint32_t), 100},
      {"count of a large block", sizeof(uint32_t), 0x300000},
      {"record of a split's remainder", sizeof(phbuf_span), 0x300000},
      {"record of a small span's remainder", sizeof(phbuf_span), 100},
  };
  for (const auto& c : cases) {
    ChildResult r = RunInChild([&] {
      ASSERT_EQ(InitAnon(kGiB), 0);
      const std::vector<SpanView> fresh = FreeSpans();
      // Armed only after the set-up, which needs span records of its own.
      testutil::FailMetaCalloc(c.element_size);
      EXPECT_EQ(phbuf_malloc(c.request), nullptr);
      testutil::RestoreMetaCalloc();
      EXPECT_EQ(FreePages(), kPagesPerGiB);
      // Equal span lists, not just equal page totals: pages that had already been split off must
      // have been merged back.
      EXPECT_EQ(FreeSpans(), fresh);
      EXPECT_NE(phbuf_malloc(c.request), nullptr);
    });
    EXPECT_TRUE(r.Passed()) << c.name << ": " << r.error_text;
  }
}

// ---- reference counts ----

TEST(PhbufRefcntTest, CountsAndObjectStarts) {
  PHBUF_EXPECT_CHILD_PASSES([] {
    ASSERT_EQ(InitAnon(kGiB), 0);
    char* p = static_cast<char*>(phbuf_malloc(256));
    ASSERT_NE(p, nullptr);
    phbuf_span* span = SpanOf(p);
    ASSERT_EQ(span->size, 256u);
    // The object handed out may lie anywhere in its span, so the rounding checks start from the
    // span and not from p.
    char* start = reinterpret_cast<char*>(phbuf_span_virt(span));
    // Offset 611 rounds down to 512, the start of the third object.
    EXPECT_EQ(phbuf_addr_aligned(start + 2 * 256 + 99), start + 2 * 256);
    EXPECT_EQ(phbuf_addr_aligned(start), start);
    EXPECT_EQ(phbuf_addr_aligned(start + 255), start);
    EXPECT_EQ(phbuf_addr_aligned(start + 256), start + 256);
    EXPECT_EQ(phbuf_addr_aligned(start + kPage - 1), start + kPage - 256);

    EXPECT_EQ(phbuf_get_refcnt(p + 17), 0u);
    EXPECT_EQ(phbuf_add_refcnt(p), 1u);
    EXPECT_EQ(phbuf_add_refcnt(p + 255), 2u);  // any byte of the object
    EXPECT_EQ(phbuf_dec_refcnt(p), 1u);
    EXPECT_EQ(phbuf_dec_refcnt(p), 0u);
    // A count of zero cannot be lowered: the call reports it as invalid, and the next line shows
    // that it stays zero.
    EXPECT_EQ(phbuf_dec_refcnt(p), PHBUF_REFCNT_INVALID);
    EXPECT_EQ(phbuf_get_refcnt(p), 0u);

    uint32_t index = static_cast<uint32_t>((p - start) / 256);
    // Set by hand just below the top. The highest count is 0xFFFFFFFE: one more add is refused and
    // leaves it there, so a count never wraps to zero or takes the value that means invalid.
    span->refcnt[index] = 0xFFFFFFFD;
    EXPECT_EQ(phbuf_add_refcnt(p), 0xFFFFFFFEu);
    EXPECT_EQ(phbuf_add_refcnt(p), PHBUF_REFCNT_INVALID);
    EXPECT_EQ(phbuf_get_refcnt(p), 0xFFFFFFFEu);
    EXPECT_EQ(phbuf_dec_refcnt(p), 0xFFFFFFFDu);
    // The object before p, or the one after it when p is the first of its span, so that the
    // address stays inside the span.
    const char* neighbour = p == start ? p + 256 : p - 256;  // counts are per object
    EXPECT_EQ(phbuf_get_refcnt(neighbour), 0u);

    int local = 0;
    const void* nowhere[] = {&local, start + 64 * kPage /* a free span */, nullptr};
    for (const void* a : nowhere) {
      EXPECT_EQ(phbuf_get_refcnt(a), PHBUF_REFCNT_INVALID);
      EXPECT_EQ(phbuf_add_refcnt(a), PHBUF_REFCNT_INVALID);
      EXPECT_EQ(phbuf_dec_refcnt(a), PHBUF_REFCNT_INVALID);
      EXPECT_EQ(phbuf_addr_aligned(a), nullptr);
    }
  });
}

// ---- thread caches ----

// Leaves many free objects of the class of `size` on many spans of the central cache: a helper thread takes
// `spans` spans' worth, keeps one object of each span (so that the span stays carved) and exits, which gives
// the rest back. The kept objects are returned.
std::vector<void*> StockCentralCache(size_t size, uint32_t spans) {
  std::vector<void*> kept;
  // Runs on a thread of its own because its exit is what empties its cache into the central cache.
  // The join then makes the vector complete before it is returned.
  std::thread([&] {
    const uint32_t c = phbuf_size_class(size);
    // Objects in one span: 65536 / 2304 = 28, and for 64 KiB objects four pages give 4.
    const uint32_t per_span = g_size_map.pages[c] * kPage / g_size_map.size[c];
    std::vector<void*> all;
    for (uint32_t i = 0; i < per_span * spans; i++) all.push_back(phbuf_malloc(size));
    std::set<phbuf_span*> seen;
    for (void* p : all) {
      // The insertion succeeds only for the first object seen of a span, so that one is kept and
      // the others are freed.
      if (seen.insert(SpanOf(p)).second) {
        kept.push_back(p);
      } else {
        phbuf_free(p);
      }
    }
  }).join();
  return kept;
}

TEST(PhbufThreadCacheTest, NewThreadRefillsGrowByOneUpToABatch) {
  PHBUF_EXPECT_CHILD_PASSES([] {
    ASSERT_EQ(InitAnon(kGiB), 0);
    // Spans of 8192, 28 and 4 objects: refills of the last two gather objects from several spans.
    for (size_t size : {size_t{8}, size_t{2304}, size_t{65536}}) {
      const uint32_t move = g_size_map.move_num[phbuf_size_class(size)];
      // For 64 KiB objects this stocks 8 spans with 3 free objects each, 24 in all, and the
      // refills below need 1 + 2 + 3 + 4 + 3 * 4 = 22. No span has a full batch of 4 free, so a
      // refill has to gather from several. For 8-byte objects one new span covers all 624.
      if (size > 8) StockCentralCache(size, 2 * move);
      std::vector<uint32_t> fetched;
      std::thread t([&] {
        const uint32_t c = phbuf_size_class(size);
        while (fetched.size() < move + 3) {
          // Looked at before the allocation: only an empty list forces a refill, so the call that
          // follows is the one to measure.
          bool empty = __per_cpu_tc.lists[c].length == 0;
          ASSERT_NE(phbuf_malloc(size), nullptr);
          // The call has already handed out one object of the batch, hence the one added to what
          // is left on the list.
          if (empty) fetched.push_back(__per_cpu_tc.lists[c].length + 1);
        }
      });
      t.join();
      std::vector<uint32_t> want;
      for (uint32_t n = 1; n <= move; n++) want.push_back(n);
      // Three more refills at the full batch show that the growth stops there.
      want.insert(want.end(), 3, move);
      EXPECT_EQ(fetched, want) << size;
    }
  });
}

struct EnvCase {
  const char* name;
  // Counted in KiB: "128" means 131072 bytes. The overall size is counted in MiB, so "3" means
  // 3145728 bytes.
  const char* min;      // PHBUF_MIN_THREAD_CACHE_SIZE, null: unset
  const char* overall;  // PHBUF_OVERALL_THREAD_CACHE_SIZE
  int64_t want_min;
  int64_t want_overall;
  bool warned;
};

TEST(PhbufThreadCacheTest, BudgetsFromTheEnvironment) {
  const int64_t kMin = 65536, kOverall = 100 * kMiB;
  // Only plain digits are taken; anything else leaves the default in force and is reported. The
  // last value fits in 64 bits as a number, but 9000000000000 MiB are about 9.4e18 bytes, more
  // than a signed 64-bit count can hold (about 9.2e18).
  const EnvCase cases[] = {
      {"defaults", nullptr, nullptr, kMin, kOverall, false},
      {"min 128 KiB", "128", nullptr, 131072, kOverall, false},
      {"overall 3 MiB", nullptr, "3", kMin, 3 * kMiB, false},
      {"zero", "0", "0", 0, 0, false},
      {"suffix", "128k", nullptr, kMin, kOverall, true},
      {"empty", "", nullptr, kMin, kOverall, true},
      {"sign", "+128", nullptr, kMin, kOverall, true},
      {"negative", "-1", nullptr, kMin, kOverall, true},
      {"leading space", " 128", nullptr, kMin, kOverall, true},
      {"hexadecimal", nullptr, "0x10", kMin, kOverall, true},
      {"beyond 64 bits", nullptr, "99999999999999999999", kMin, kOverall, true},
      {"bytes overflow", nullptr, "9000000000000", kMin, kOverall, true},
  };
  for (const EnvCase& c : cases) {
    ChildResult r = RunInChild([&] {
      auto set = [](const char* name, const char* value) {
        if (value == nullptr) {
          // Unset explicitly, so that a value from the environment of the test run cannot reach
          // the cases that expect a default.
          unsetenv(name);
        } else {
          setenv(name, value, 1);
        }
      };
      set("PHBUF_MIN_THREAD_CACHE_SIZE", c.min);
      set("PHBUF_OVERALL_THREAD_CACHE_SIZE", c.overall);
      ASSERT_EQ(InitAnon(kGiB), 0);
      EXPECT_EQ(g_tc_stats.overall_thread_cache_size, c.want_overall);
      EXPECT_EQ(g_tc_stats.min_thread_cache_size, c.want_min);
      // The child's main thread has no cache yet, so this thread's claim is the only one. Its
      // cache takes the minimum out of the unclaimed space, and the check after the join shows
      // that its exit returns it.
      std::thread([&] {
        phbuf_thread_cache* tc = phbuf_tc_local();
        EXPECT_EQ(tc->max_size, c.want_min);
        EXPECT_EQ(g_tc_stats.unclaimed_cache_space, c.want_overall - c.want_min);
      }).join();
      EXPECT_EQ(g_tc_stats.unclaimed_cache_space, c.want_overall);
    });
    EXPECT_TRUE(r.Passed()) << c.name << ": " << r.error_text;
    EXPECT_EQ(r.error_text.find("is not a decimal number, ignored") != std::string::npos, c.warned)
        << c.name << ": " << r.error_text;
  }
}

// A thread over its budget first takes from the unclaimed space, then from other threads above the floor.
TEST(PhbufThreadCacheTest, BudgetMovesBetweenThreads) {
  PHBUF_EXPECT_CHILD_PASSES([] {
    // With no overall budget there is nothing unclaimed to take, which leaves other threads as the
    // only source.
    setenv("PHBUF_OVERALL_THREAD_CACHE_SIZE", "0", 1);
    ASSERT_EQ(InitAnon(kGiB), 0);
    const int64_t kMin = g_tc_stats.min_thread_cache_size;
    phbuf_thread_cache* rich = phbuf_tc_local();  // this thread: raised by hand above the floor
    // Four steal steps above the floor are what may be taken from it. This thread then sits in the
    // join, so its own cache does nothing meanwhile.
    rich->max_size = kMin + 4 * PHBUF_TC_STEAL_STEP;
    std::thread([&] {
      // Free enough 64 KiB objects that the cache holds more than its budget: it must rob `rich`.
      std::vector<void*> objs;
      // Eight objects of 64 KiB are 512 KiB, far above the 64 KiB the new cache starts with.
      for (int i = 0; i < 8; i++) objs.push_back(phbuf_malloc(65536));
      for (void* p : objs) phbuf_free(p);
      phbuf_thread_cache* tc = phbuf_tc_local();
      EXPECT_GT(tc->max_size, kMin);
      // Budget is moved and not created: what one cache gains the other loses, so the sum stays
      // the same.
      EXPECT_EQ(rich->max_size + tc->max_size, 2 * kMin + 4 * PHBUF_TC_STEAL_STEP);
    }).join();
    // The helper's cache has left the count at its exit; only that of this thread remains.
    EXPECT_EQ(g_tc_stats.tnum, 1);
  });
}

// ---- diagnostics ----

TEST(PhbufDumpTest, DumpsShowTheState) {
  ChildResult r = RunInChild([] {
    ASSERT_EQ(InitAnon(kGiB), 0);
    ASSERT_NE(phbuf_malloc(8), nullptr);  // one span of class 1, one thread cache
    phbuf_hp_info_dump();
    phbuf_page_info_dump();
    phbuf_page_heap_dump();
    phbuf_size_map_dump();
    phbuf_central_cache_dump();
    phbuf_central_cache_dump_n(1);
    phbuf_tc_stats_dump(false);
  });
  ASSERT_TRUE(r.Passed()) << r.error_text;
  // The figures follow from one 8-byte allocation: one page cut into 8192 objects with 8191 free,
  // a split that leaves 8191 pages from page 8193, and an unclaimed space of 104857600 - 65536 =
  // 104792064. The list length is 0 because the first refill brings one object, which is handed
  // out, and the limit of 2 is ready for the next.
  const std::string lines[] = {
      "phbuf_hp_info_dump\nhugepage size: 1073741824, cnt: 1, node: -1\nhugepage[0]:\n\tvirt addr: "
      "0x666640000000\n"
      "\tphys addr: 0x666640000000\n\tfile path: \n",
      "page[0] phys addr: 0x666640000000 virt addr: 0x666640000000\n",
      "page[16383] phys addr: 0x66667fff0000 virt addr: 0x66667fff0000\ntotal page cnt: 16384, free: 16383\n",
      "phbuf_page_heap_dump\n",
      "i:8191 span start 8193, length: 8191 status:0\ni:8192 span start 0, length: 8192 status:0\n",
      "class id[1] page(1) size(8) move_num(32)\n",
      "class id[108] page(128) size(2097152) move_num(4)\n",
      "class id(1) span_cnt(1) page_cnt(1) elem_cnt(8192) elem_free(8191) size(8)\n",
      "cenral cache page cnt sum(1)\n",
      "class id[1] size(8) span_cnt(1) elem_cnt(8192) elem_free(8191) page_cnt(1)\nempty span\nnonempty "
      "span\n"
      "span cnt(8192) free(8191) size(8)\t\n",
      "phbuf_tc_stats_dump\nphbuf_tc_stats_dump tnum(1)\n"
      "overall_thread_cache_size(104857600) unclaimed_cache_space(104792064)\nkMinThreadCacheSize(65536)\n"
      "thread cache tid(0) size(0) max_size(65536)\n",
      "class id (1) length(0) lowater(0) max_length(2) length_overages(0)\n",
  };
  for (const std::string& want : lines) EXPECT_NE(r.error_text.find(want), std::string::npos) << want;
}

// ---- many threads ----

// A live block, marked at its first 8 bytes and its last byte. The last byte repeats the mark's top byte,
// which is also what an 8-byte block's last byte holds.
struct Block {
  uint64_t* head;
  uint8_t* tail;
  uint64_t tag;
};

// The block needs at least 8 bytes. At exactly 8 the tail is the last byte of the head, and on a
// little-endian machine the second store writes the value already there, so both checks can hold.
void Stamp(Block& b) {
  *b.head = b.tag;
  *b.tail = static_cast<uint8_t>(b.tag >> 56);
}
bool StampHolds(const Block& b) { return *b.head == b.tag && *b.tail == static_cast<uint8_t>(b.tag >> 56); }

TEST(PhbufStressTest, EightThreadsGiveEverythingBack) {
  PHBUF_EXPECT_CHILD_PASSES([] {
    ASSERT_EQ(InitAnon(2 * kGiB), 0);
    // Taken before any thread cache exists, so the value has to come back exactly once all the
    // threads are gone.
    const int64_t unclaimed = g_tc_stats.unclaimed_cache_space;
    const uint64_t total_pages = __g_cache_map->total_pages;
    std::vector<std::thread> threads;
    for (uint64_t t = 0; t < 8; t++) {
      threads.emplace_back([t] {
        // A fixed seed for each thread repeats its choices from run to run; how the threads
        // interleave still varies.
        std::mt19937_64 rng(t * 7919 + 1);
        std::vector<Block> live;
        int large_live = 0;
        for (uint64_t i = 0; i < 20000; i++) {
          // Grows in about two steps of three until 64 blocks are live; at that limit every step
          // frees one.
          if (live.size() < 64 && rng() % 3 != 0) {
            uint64_t kind = rng() % 100;
            // About 70 percent are 8 to 4103 bytes, 25 percent 4097 bytes to 2 MiB, and the rest
            // above that, up to 8 MiB. A thread with four large blocks draws from the middle range
            // instead, so large blocks never need more than 8 * 4 * 8 MiB = 256 MiB of the heap.
            size_t size = kind < 70                      ? 8 + rng() % 4096
                          : kind < 95 || large_live >= 4 ? 4097 + rng() % (PHBUF_SMALL_MAX - 4096)
                                                         : PHBUF_SMALL_MAX + 1 + rng() % (6 * kMiB);
            char* p = static_cast<char*>(phbuf_malloc(size));
            ASSERT_NE(p, nullptr) << size;
            ASSERT_TRUE(is_phbuf_mem(p, size));
            if (size > PHBUF_SMALL_MAX) large_live++;
            Block b{reinterpret_cast<uint64_t*>(p), reinterpret_cast<uint8_t*>(p + size - 1),
                    (i * 0x9E3779B97F4A7C15ULL) ^ t};
            Stamp(b);
            live.push_back(b);
          } else if (!live.empty()) {
            size_t k = rng() % live.size();
            ASSERT_TRUE(StampHolds(live[k])) << "block overwritten by another allocation";
            // Has to be read before the free, after which the span may have been merged away. Only
            // a block of whole pages has this status; spans cut into small objects belong to the
            // central cache.
            if (SpanOf(live[k].head)->status == SPAN_IN_USE) large_live--;
            phbuf_free(live[k].head);
            // Fills the gap with the last block, as the order of live blocks does not matter.
            live[k] = live.back();
            live.pop_back();
          }
        }
        for (const Block& b : live) {
          ASSERT_TRUE(StampHolds(b));
          phbuf_free(b.head);
        }
      });
    }
    for (std::thread& th : threads) th.join();
    // Every block was freed and every thread cache emptied at its thread's exit, so no page may be
    // missing. The main thread never allocated, which is why the number of thread caches is
    // expected to be 0.
    EXPECT_EQ(FreePages(), total_pages);
    EXPECT_EQ(g_tc_stats.unclaimed_cache_space, unclaimed);
    EXPECT_EQ(g_tc_stats.tnum, 0);
    // A span whose objects have all come back returns to the page heap, so a class that still
    // counts one has lost an object on the way.
    for (uint32_t c = 1; c < g_size_map.count; c++) EXPECT_EQ(g_central_cache[c].span_cnt, 0) << c;
  });
}

TEST(PhbufStressTest, AnonymousBackingCostsOnlyWhatIsUsed) {
  PHBUF_EXPECT_CHILD_PASSES([] {
    const uint64_t before = testutil::ResidentBytes();
    ASSERT_EQ(InitAnon(2 * kGiB), 0);
    const uint64_t set_up = testutil::ResidentBytes();
    EXPECT_LT(set_up - before, 8 * kMiB);  // page descriptors and lists only
    for (int i = 0; i < 16; i++) {
      void* p = phbuf_malloc(4 * kMiB);
      ASSERT_NE(p, nullptr);
      // Writes to every page: untouched anonymous memory is not resident, so allocating alone
      // would not show in the measurement.
      memset(p, 0xA5, 4 * kMiB);
    }
    const uint64_t used = testutil::ResidentBytes();
    // 16 blocks of 4 MiB are 64 MiB. The upper bound leaves 16 MiB for anything else the process
    // touches meanwhile, far below the 2 GiB that were mapped.
    EXPECT_GE(used - set_up, 64 * kMiB);
    EXPECT_LT(used - set_up, 80 * kMiB);
  });
}

}  // namespace
}  // namespace quarn::tarn::tcpstack
