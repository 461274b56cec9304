// Tests of aligned allocation: alignment of the results, the BlockMem record and the fatal misuse checks.
#include "common/buffer/aligned.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace quarn {
namespace tarn {
namespace common {
namespace {

TEST(AlignedTest, ResultsAreAligned) {
  const struct {
    size_t alignment;
    size_t size;
  } cases[] = {{64, 1}, {4096, 10000}, {8, 3}, {512, 512}};
  for (const auto& c : cases) {
    void* p = AlignedAlloc(c.alignment, c.size);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % c.alignment, 0u) << c.alignment;
    memset(p, 0xAB, c.size);
    AlignedFree(p);
  }
}

// Rounding such a size up to the alignment must not wrap into a tiny allocation.
void ExpectSizesBeyondMemoryGiveNull() {
  for (size_t size : {SIZE_MAX, SIZE_MAX - 10, SIZE_MAX - 4095}) {
    EXPECT_EQ(AlignedAlloc(64, size), nullptr) << size;
    EXPECT_EQ(AlignedAlloc(4096, size), nullptr) << size;
  }
  EXPECT_EQ(BlockMem_AllocateAligned(SIZE_MAX - 10, 64).data, nullptr);
}

TEST(AlignedTest, SizesBeyondMemoryGiveNull) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // A sanitizer ends the process on such a request unless it is told to answer null as the C library
  // does; the checks run in a child (a fresh run of this binary) that is told so.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
#if defined(__SANITIZE_ADDRESS__)
  const char* kOptions = "ASAN_OPTIONS";
#else
  const char* kOptions = "TSAN_OPTIONS";
#endif
  const char* asan_env = getenv(kOptions);
  const std::string asan_options = asan_env == nullptr ? "" : asan_env;
  setenv(kOptions, (asan_options + ":allocator_may_return_null=1").c_str(), 1);
  EXPECT_EXIT(
      {
        ExpectSizesBeyondMemoryGiveNull();
        _exit(::testing::Test::HasFailure() ? 1 : 0);
      },
      ::testing::ExitedWithCode(0), "");
  if (asan_env == nullptr) {
    unsetenv(kOptions);
  } else {
    setenv(kOptions, asan_options.c_str(), 1);
  }
#else
  ExpectSizesBeyondMemoryGiveNull();
#endif
}

TEST(AlignedTest, BlockMemDescribesTheMemory) {
  BlockMem m = BlockMem_AllocateAligned(1000, 512);
  ASSERT_NE(m.data, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(m.data) % 512, 0u);
  EXPECT_EQ(m.size, 1000u);
  EXPECT_EQ(m.deleter, &AlignedFree);
  EXPECT_EQ(m.reserved, 0u);
  m.deleter(m.data);
}

TEST(AlignedDeathTest, MisuseIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const struct {
    size_t alignment;
    size_t size;
    const char* text;
  } cases[] = {
      {12, 8, "alignment & \\(alignment - 1\\)"},
      {4, 8, "alignment % sizeof\\(void \\*\\) == 0"},
      {64, 0, "size > 0"},
  };
  for (const auto& c : cases) {
    EXPECT_DEATH(
        {
          dup2(2, 1);
          AlignedAlloc(c.alignment, c.size);
        },
        c.text);
  }
}

}  // namespace
}  // namespace common
}  // namespace tarn
}  // namespace quarn
