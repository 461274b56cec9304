// Tests of the CRC-32C back ends: reference values through every routine, agreement of the hardware and
// table routines over every length and alignment, zero runs, and the once-per-process selection.
#include "common/crc/crc32c_backend.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <vector>

#include "common/crc/arch_probe.h"

namespace {

// Runs the same vectors through three interchangeable routines, then checks which of them the
// process selects. The value tests call each routine directly, with the bytewise or table routine
// as reference, so their results don't depend on the selection. The selection tests run in child
// processes, because the chosen routine is process-wide state, and they report the failing step
// through the exit code.
struct Routine {
  const char* name;
  crc32c_func_t f;
};
const Routine kRoutines[] = {
    {"table", &crc32c_soft_sctp}, {"sse42", &crc32c_intel_fast}, {"bytewise", &crc32c_bytewise}};

TEST(Crc32cBackendTest, ReferenceValues) {
  // A fatal assertion, so the hardware routine is not entered on a processor without the
  // instructions. The flag is read without a probe call here, so it must be set before the test
  // starts.
  ASSERT_TRUE(tarn_arch_intel_sse42) << "the hardware routine needs SSE4.2";
  for (const Routine& r : kRoutines) {
    SCOPED_TRACE(r.name);
    // 0x1CF96D7C is the bitwise complement of 0xE3069283, so a routine that inverted its result
    // would fail both this line and the next.
    EXPECT_EQ(r.f(0xFFFFFFFF, "123456789", 9), 0x1CF96D7Cu);
    EXPECT_EQ(~r.f(0xFFFFFFFF, "123456789", 9), 0xE3069283u);
    EXPECT_EQ(r.f(0, "abc", 3), 0x562F9CCDu);
    EXPECT_EQ(r.f(0x12345678, "abc", 0), 0x12345678u);
    EXPECT_EQ(r.f(0x12345678, nullptr, 0), 0x12345678u);
    EXPECT_EQ(r.f(0xFFFFFFFF, nullptr, 32), 0x756EC955u);
    // A zero register stays zero over zero bytes, whatever the length; only the non-zero seed on
    // the line above shows that a null run advances the register.
    EXPECT_EQ(r.f(0, nullptr, 1000), 0u);
  }
  EXPECT_EQ(crc32_table_iscsi_base[1], 0xF26B8303u);
  EXPECT_EQ(sctp_crc_tableil8_o32[1], 0xF26B8303u);
  // Tk[i] is T(k-1)[i] run through one more zero byte.
  const uint32_t* tables[] = {sctp_crc_tableil8_o32, sctp_crc_tableil8_o40, sctp_crc_tableil8_o48,
                              sctp_crc_tableil8_o56, sctp_crc_tableil8_o64, sctp_crc_tableil8_o72,
                              sctp_crc_tableil8_o80, sctp_crc_tableil8_o88};
  // With k = 1 and i = 1, prev is 0xF26B8303, so T1[1] must equal 0x00F26B83 ^ T0[3].
  for (int k = 1; k < 8; ++k) {
    for (uint32_t i = 0; i < 256; ++i) {
      const uint32_t prev = tables[k - 1][i];
      ASSERT_EQ(tables[k][i], (prev >> 8) ^ tables[0][prev & 0xFF]) << k << " " << i;
    }
  }
}

TEST(Crc32cBackendTest, RoutinesAgreeOverLengthsAndAlignments) {
  // The 16 spare bytes keep the longest run in bounds: alignment 15 plus 4096 bytes ends at 4111
  // of 4112.
  std::vector<unsigned char> buf(4096 + 16);
  std::mt19937 rng(7);
  for (auto& b : buf) b = static_cast<unsigned char>(rng());
  std::vector<uint32_t> lengths;
  for (uint32_t n = 0; n <= 64; ++n) lengths.push_back(n);
  for (uint32_t n : {127u, 128u, 129u, 1000u, 4095u, 4096u}) lengths.push_back(n);
  for (uint32_t seed : {0u, 0xFFFFFFFFu, 0x9E3779B9u}) {
    for (size_t align = 0; align < 16; ++align) {
      for (uint32_t n : lengths) {
        const unsigned char* p = buf.data() + align;
        const uint32_t expected = crc32c_bytewise(seed, p, n);
        ASSERT_EQ(crc32c_soft_sctp(seed, p, n), expected) << align << " " << n;
        ASSERT_EQ(crc32c_intel_fast(seed, p, n), expected) << align << " " << n;
      }
    }
  }
}

// The hardware routine switches between folding widths by length and alignment; every length up to a
// page at every start offset within a word must give the table routine's value.
TEST(Crc32cBackendTest, HardwareRoutineEqualsTableAtEveryLengthAndOffset) {
  // Offset 7 plus 4096 bytes ends at 4103, inside the 4104 allocated.
  std::vector<unsigned char> buf(4096 + 8);
  std::mt19937 rng(11);
  for (auto& b : buf) b = static_cast<unsigned char>(rng());
  for (size_t offset = 0; offset < 8; ++offset) {
    for (uint32_t n = 0; n <= 4096; ++n) {
      const unsigned char* p = buf.data() + offset;
      ASSERT_EQ(crc32c_intel_fast(0xFFFFFFFF, p, n), crc32c_soft_sctp(0xFFFFFFFF, p, n))
          << offset << " " << n;
    }
  }
}

TEST(Crc32cBackendTest, ZeroRunsReadNoMemory) {
  std::vector<unsigned char> zeros(100000, 0);
  for (uint64_t n : {0ull, 1ull, 7ull, 8ull, 15ull, 16ull, 17ull, 4096ull, 99999ull}) {
    for (uint32_t seed : {0u, 0xFFFFFFFFu, 0xDEADBEEFu}) {
      const uint32_t expected = crc32c_bytewise(seed, zeros.data(), static_cast<uint32_t>(n));
      EXPECT_EQ(crc32_iscsi_zero_00(nullptr, n, seed), expected) << n;
      EXPECT_EQ(crc32c_soft_sctp(seed, nullptr, static_cast<uint32_t>(n)), expected) << n;
      EXPECT_EQ(crc32c_intel_fast(seed, nullptr, static_cast<uint32_t>(n)), expected) << n;
    }
  }
  // Zero runs chain like any other bytes.
  const uint64_t big = (1ull << 33) + 5;
  // The run of 2^33 + 5 zeros is cut into 2^32 and then 2^32 + 5, with the first register seeding
  // the second call. Such lengths need the 64-bit parameter that the other routines lack.
  EXPECT_EQ(crc32_iscsi_zero_00(nullptr, big, 0xFFFFFFFF),
            crc32_iscsi_zero_00(nullptr, big - (1ull << 32), crc32_iscsi_zero_00(nullptr, 1ull << 32, 0xFFFFFFFF)));
}

TEST(Crc32cBackendTest, ArmEntryPointsAreStubs) {
  EXPECT_EQ(has_crc32c_intel_fast(), 1);
  EXPECT_EQ(crc32c_arm(), 0);
  EXPECT_EQ(has_crc32c_arm(), 0);
  EXPECT_EQ(crc32c_arm_hw(), 0);
  EXPECT_EQ(has_crc32c_arm_hw(), 0);
  EXPECT_EQ(tarn_arch_probe(), 1);
  EXPECT_EQ(tarn_arch_probed, 1);
  EXPECT_EQ(tarn_arch_intel_sse2, 1);
}

// Selection state is process-wide, so these run in fresh child processes.
TEST(Crc32cBackendDeathTest, SelectionPicksTheHardwareRoutine) {
  // The threadsafe style starts the test binary again for the child instead of only forking, so no
  // selection made earlier in the parent is inherited.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        if (crc32c_func_addr() != nullptr) std::exit(1);
        crc32_init();
        if (crc32c_func_addr() != &crc32c_intel_fast) std::exit(2);
        if (crc32c("123456789", 9, 0xFFFFFFFF) != 0x1CF96D7Cu) std::exit(3);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(Crc32cBackendDeathTest, WithoutSse42TheTableRoutineStays) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The flag is cleared before the first init, and only in the child, so the parent keeps its real
  // value. The second init checks that repeating the call leaves the table routine selected.
  EXPECT_EXIT(
      {
        tarn_arch_intel_sse42 = 0;
        crc32_init();
        if (crc32c_func_addr() != &crc32c_soft_sctp) std::exit(1);
        crc32_init();
        if (crc32c_func_addr() != &crc32c_soft_sctp) std::exit(2);
        if (crc32c("123456789", 9, 0xFFFFFFFF) != 0x1CF96D7Cu) std::exit(3);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(Crc32cBackendDeathTest, AChecksumBeforeInitSelectsFirst) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // No init call comes first: the checksum itself has to make the selection, which the second
  // check then observes.
  EXPECT_EXIT(
      {
        if (crc32c("abc", 3, 0) != 0x562F9CCDu) std::exit(1);
        if (crc32c_func_addr() != &crc32c_intel_fast) std::exit(2);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
